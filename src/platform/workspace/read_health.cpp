/*
 * Recomputes the health records of a workspace: how far derived tables keep up with the tables
 * they come from, and which invariants are broken. A refresh first handles the queue of run
 * requests under a reserved run id, then goes through the runs one at a time. For each run, one
 * set of counts feeds both the table-driven freshness records and the invariant report. Old
 * freshness rows are deleted before new ones are stored, and readers get the records back from
 * their stored JSON text.
 */
#include "platform/workspace/read_health.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/cache.hpp"
#include "platform/invariants.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/run_request_status.hpp"
#include "platform/workspace/run_requests.hpp"

namespace quarn_optimizer_platform::workspace {

using invariants::InvariantReport;
using invariants::InvariantViolation;
using invariants::InvariantViolationInput;
using projections::ProjectionFreshnessRecord;

namespace {

using C = RunHealthCounts;

// The lambdas capture nothing, so a table row can hold its expected count as a plain callable.
// QUARN_FIELD reads one count of the run; QUARN_FIXED ignores the counts and gives a constant, for
// rows expected once per run whatever else it holds. Both macros are undefined again after the
// tables.
#define QUARN_FIELD(name) [](const RunHealthCounts& c) -> std::uint64_t { return c.name; }
#define QUARN_FIXED(value) [](const RunHealthCounts&) -> std::uint64_t { return value; }

constexpr FreshnessRule kExact = FreshnessRule::Exact;
constexpr FreshnessRule kDerived = FreshnessRule::Derived;

// Checked for a run in any state. Each row gives the rule, the name, the source label with the
// callable for its count, then the projected table with a pointer to the member that holds its
// count. Labels are only recorded, so they may name a column or a derived figure, such as
// "candidates.parent_id"; the numbers come from `RunHealthCounts`. A new row needs its counts
// filled there first.
const RunProjection kRunProjections[] = {
    {"resolved_config_from_run_start", kDerived, "optimization_runs", QUARN_FIXED(1),
     "resolved_run_configs", &C::resolved_run_configs},
    {"run_limits_from_run_start", kDerived, "optimization_runs", QUARN_FIXED(1), "run_limits",
     &C::run_limits},
    {"runtime_effect_admissions_from_runtime_effects", kExact, "runtime_effects",
     QUARN_FIELD(runtime_effects), "runtime_effect_admissions", &C::runtime_effect_admissions},
    {"budget_releases_from_budget_commits", kExact, "budget_commits", QUARN_FIELD(budget_commits),
     "budget_releases", &C::budget_releases},
    {"candidate_payloads_from_candidates", kExact, "candidates", QUARN_FIELD(candidates),
     "candidate_payloads", &C::candidate_payloads},
    {"candidate_deltas_from_parented_candidates", kExact, "candidates.parent_id",
     QUARN_FIELD(parented_candidates), "candidate_deltas", &C::candidate_deltas},
    {"acceptance_decisions_from_candidates", kExact, "candidates", QUARN_FIELD(candidates),
     "acceptance_decisions", &C::acceptance_decisions},
    {"plan_links_from_candidates", kDerived, "candidates", QUARN_FIELD(candidates), "plan_links",
     &C::plan_links},
    {"cache_accesses_from_cache_profile", kExact, "cache_profile.total_accesses",
     QUARN_FIELD(cache_profile_access_total), "cache_accesses", &C::cache_accesses},
    {"materializations_from_sensor_frames", kExact, "sensor_frames", QUARN_FIELD(sensor_frames),
     "materializations", &C::materializations},
    {"candidate_seed_rewards_from_sensor_frames", kExact, "sensor_frames",
     QUARN_FIELD(sensor_frames), "candidate_seed_rewards", &C::candidate_seed_rewards},
    {"evaluation_cache_from_materialization_cache_keys", kExact,
     "materializations.distinct_cache_key", QUARN_FIELD(evaluation_cache_expected),
     "evaluation_cache", &C::evaluation_cache},
    {"event_stream_events_cover_state_transitions", kDerived, "optimizer_state_history",
     QUARN_FIELD(state_transitions), "event_stream_events", &C::event_stream_events},
    {"rendered_states_from_state_transitions", kExact, "optimizer_state_history",
     QUARN_FIELD(state_transitions), "rendered_optimizer_states", &C::rendered_optimizer_states},
    {"usage_ledger_from_external_calls", kExact, "sensor_frames_plus_proposer_events",
     QUARN_FIELD(usage_ledger_expected), "usage_ledger", &C::usage_ledger},
    {"frontier_cells_from_train_frontier", kExact, "candidates.train_reward.max",
     QUARN_FIELD(train_frontier_candidates), "frontier_cells", &C::frontier_cells},
    {"rollout_jobs_from_sensor_frames", kExact, "sensor_frames", QUARN_FIELD(sensor_frames),
     "rollout_jobs", &C::rollout_jobs},
    {"rollouts_from_sensor_frames", kExact, "sensor_frames", QUARN_FIELD(sensor_frames),
     "rollouts", &C::rollouts},
    {"rollout_events_from_rollouts", kDerived, "rollouts", QUARN_FIELD(rollouts),
     "rollout_events", &C::rollout_events},
    {"scores_from_sensor_frames", kDerived, "sensor_frames", QUARN_FIELD(sensor_frames), "scores",
     &C::scores},
    {"score_vectors_from_scores", kExact, "distinct_score_candidate_split_stage",
     QUARN_FIELD(score_vector_sources), "score_vectors", &C::score_vectors},
    // A single score vector has nothing to be compared with.
    {"pareto_comparisons_from_score_vectors", kDerived, "score_vectors",
     [](const RunHealthCounts& c) -> std::uint64_t {
       // The source count is the number of vectors, not of pairs: 4 vectors give 4, not 6, and 0
       // or 1 gives 0.
       return c.score_vectors >= 2 ? c.score_vectors : 0;
     },
     "pareto_comparisons", &C::pareto_comparisons},
    {"trace_annotations_from_sensor_frames", kExact, "sensor_frames", QUARN_FIELD(sensor_frames),
     "trace_annotations", &C::trace_annotations},
    {"evidence_frames_from_sensor_frames", kDerived, "sensor_frames", QUARN_FIELD(sensor_frames),
     "evidence_frames", &C::evidence_frames},
    {"verifier_jobs_from_sensor_frames", kExact, "sensor_frames", QUARN_FIELD(sensor_frames),
     "verifier_jobs", &C::verifier_jobs},
    {"subagent_invocations_from_sensor_frames", kExact, "sensor_frames",
     QUARN_FIELD(sensor_frames), "subagent_invocations", &C::subagent_invocations},
};

// A label for the source of the rows below, not a table to query: their source counts are
// constants.
constexpr std::string_view kTerminal = "optimization_runs.terminal";

// Added only once the run's state is terminal. A run still under way gets no record for these, so
// a manifest it has not written yet does not show as lag.
const RunProjection kTerminalProjections[] = {
    {"contract_snapshot_from_terminal_run", kDerived, kTerminal, QUARN_FIXED(1),
     "container_contract_snapshots", &C::container_contract_snapshots},
    {"prompt_program_snapshot_from_terminal_run", kDerived, kTerminal, QUARN_FIXED(1),
     "prompt_program_snapshots", &C::prompt_program_snapshots},
    // Train and held-out: two snapshots.
    {"taskset_snapshots_from_terminal_run", kDerived, kTerminal, QUARN_FIXED(2),
     "taskset_snapshots", &C::taskset_snapshots},
    {"objective_set_from_terminal_run", kDerived, kTerminal, QUARN_FIXED(1), "objective_sets",
     &C::objective_sets},
    {"cache_profile_from_terminal_run", kExact, kTerminal, QUARN_FIXED(1), "cache_profiles",
     &C::cache_profiles},
    {"stopper_state_from_terminal_run", kDerived, kTerminal, QUARN_FIXED(1), "stopper_states",
     &C::stopper_states},
    {"checkpoint_from_terminal_run", kDerived, kTerminal, QUARN_FIXED(1), "checkpoints",
     &C::checkpoints},
    {"manifest_from_terminal_run", kDerived, kTerminal, QUARN_FIXED(1), "manifests",
     &C::manifests},
};

#undef QUARN_FIELD
#undef QUARN_FIXED

// Turns one table row and its two counts into a record. The rule only picks the factory; both take
// the same arguments in the same order, source before projected, so swapping the counts would
// still compile.
ProjectionFreshnessRecord freshness(FreshnessRule rule, std::string_view run_id,
                                    std::string_view name, std::string_view source_table,
                                    std::uint64_t source_count, std::string_view projected_table,
                                    std::uint64_t projected_count, std::string_view checked_at) {
  return rule == FreshnessRule::Exact
             ? ProjectionFreshnessRecord::exact_count(run_id, name, source_table, source_count,
                                                      projected_table, projected_count, checked_at)
             : ProjectionFreshnessRecord::derived_count(run_id, name, source_table, source_count,
                                                        projected_table, projected_count,
                                                        checked_at);
}

// A queue invariant of the workspace: it fires when its count is above 0.
struct WorkspaceInvariant {
  std::string_view invariant_id;
  // An owned string, because the status sets are formatted into it at run time; the other fields
  // view string literals. It must take no parameters, as it is run through `scalar_count`.
  std::string count_sql;
  std::string_view message;
  std::string_view repair_hint;
  // The JSON key under which the count is stored in the violation's details.
  std::string_view details_key;
  std::string_view subject_type;
};

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. In the last query the LEFT JOIN keeps leases whose request does not exist. Their request
// status is NULL, for which NOT IN is not true, so the separate `request.request_id IS NULL` test
// is what counts them.
const std::vector<WorkspaceInvariant>& workspace_invariants() {
  static const std::vector<WorkspaceInvariant> invariants = {
    {"active_requests_have_lease",
     fmt::format("SELECT COUNT(*) FROM run_requests WHERE status IN {} AND lease_id IS NULL",
                 active_status_set_sql()),
     "active run requests must have a lease id",
     "recover expired requests or reclaim them with a lease id", "active_without_lease",
     "run_requests"},
    // Whatever the lease's subject type: a lease naming a finished request is held for nothing.
    {"terminal_requests_release_leases",
     fmt::format("SELECT COUNT(*) FROM resource_leases AS lease JOIN run_requests AS request ON "
                 "request.request_id = lease.subject_id WHERE lease.status = 'active' AND "
                 "request.status IN {}",
                 terminal_status_set_sql()),
     "terminal run requests must not keep active resource leases",
     "release or expire active leases for terminal requests", "terminal_active_leases",
     "resource_leases"},
    {"active_leases_point_to_active_requests",
     fmt::format("SELECT COUNT(*) FROM resource_leases AS lease LEFT JOIN run_requests AS "
                 "request ON request.request_id = lease.subject_id WHERE lease.status = 'active' "
                 "AND lease.subject_type = 'run_request' AND (request.request_id IS NULL OR "
                 "request.status NOT IN {})",
                 active_status_set_sql()),
     "active resource leases must point to leased or running requests",
     "recover expired requests and expire orphan leases", "orphan_active_leases",
     "resource_leases"},
  };
  return invariants;
}

struct RunRow {
  std::string run_id;
  std::string state;
  // Absent when the column is NULL; it is handed on to the run's invariant report in that form.
  std::optional<std::string> best_candidate_id;
};

// Clears every freshness row of one run id. The upsert replaces only the projections it is given,
// so without this a row would outlive its projection, for example after one is renamed or dropped
// from the tables. Deleting for a run without rows changes nothing.
Status delete_freshness(sqlite::Connection& connection, std::string_view run_id) {
  QUARN_TRY(auto remove, prepare_bound(connection,
                                       "DELETE FROM projection_freshness WHERE run_id = ?1",
                                       {run_id}));
  return remove.run();
}

// Stores the results that belong to no single run. They share the tables of the per-run results,
// kept apart by the reserved `kWorkspaceRunId`.
Status refresh_workspace_rows(sqlite::Connection& connection, std::string_view checked_at) {
  const std::string_view run_id = invariants::kWorkspaceRunId;
  QUARN_CHECK(delete_freshness(connection, run_id));
  QUARN_TRY(const auto requests, scalar_count(connection, "SELECT COUNT(*) FROM run_requests"));
  QUARN_TRY(const auto submits,
            scalar_count(connection,
                         "SELECT COUNT(*) FROM operations WHERE operation_type = "
                         "'submit_run_request'"));
  // Each run request is expected to have one submit operation, so 5 requests with 4 submits are
  // recorded as source count 5 and projected count 4.
  QUARN_CHECK(upsert_projection_freshness(
      connection, ProjectionFreshnessRecord::exact_count(
                      run_id, "run_request_submit_operations", "run_requests", requests,
                      "operations.submit_run_request", submits, checked_at)));

  std::vector<InvariantViolation> violations;
  for (const auto& invariant : workspace_invariants()) {
    QUARN_TRY(const auto count, scalar_count(connection, invariant.count_sql));
    if (count == 0) continue;
    // The details carry the count under the invariant's own key: 2 active requests without a lease
    // give {"active_without_lease": 2}.
    Json details = Json::object();
    details[std::string(invariant.details_key)] = count;
    InvariantViolationInput input;
    input.run_id = run_id;
    input.invariant_id = invariant.invariant_id;
    input.severity = "error";
    input.subject_type = invariant.subject_type;
    // One violation stands for all rows its query counted, so the subject is this fixed word and
    // not the id of a request or lease.
    input.subject_id = "active";
    input.message = std::string(invariant.message);
    input.repair_hint = std::string(invariant.repair_hint);
    input.details = std::move(details);
    violations.push_back(InvariantViolation::create(std::move(input)));
  }
  Json summary = Json::object();
  summary["run_requests"] = requests;
  summary["submit_operations"] = submits;
  // Written even when no invariant fired, with an empty list of violations, so a repaired
  // workspace gets a fresh report too.
  return upsert_invariant_report(
      connection,
      InvariantReport::create(run_id, checked_at, std::move(violations), std::move(summary)));
}

// Reads the whole list before returning, so the caller's deletes and upserts for each run do not
// interleave with stepping this query. The order by run id makes the refresh go through the runs
// in the same order each time.
Result<std::vector<RunRow>> list_runs(sqlite::Connection& connection) {
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT run_id, state, best_candidate_id FROM optimization_runs ORDER BY "
                          "run_id",
                          {}));
  std::vector<RunRow> runs;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    RunRow row;
    QUARN_TRY(row.run_id, statement.column_text(0));
    QUARN_TRY(row.state, statement.column_text(1));
    QUARN_TRY(row.best_candidate_id, statement.column_optional_text(2));
    runs.push_back(std::move(row));
  }
  return runs;
}

}  // namespace

// Gives only the rows checked in any state; those for terminal runs are not in the span. It views
// a static array and so stays valid.
std::span<const RunProjection> run_projections() { return kRunProjections; }

// Pure computation: it reads no database and takes `counts` as already filled for this very run. A
// record is made for each table row, also when both counts are 0.
std::vector<ProjectionFreshnessRecord> build_run_projection_freshness(
    std::string_view run_id, std::string_view state, const RunHealthCounts& counts,
    std::string_view checked_at) {
  std::vector<ProjectionFreshnessRecord> records;
  const auto add = [&](std::span<const RunProjection> table) {
    for (const auto& projection : table) {
      // `source_count` is called with the counts, whereas `projected_count` is a member pointer
      // applied to them. For 3 candidates and 2 payloads, the candidate payload row yields source
      // 3 and projected 2.
      records.push_back(freshness(projection.rule, run_id, projection.projection_name,
                                  projection.source_label, projection.source_count(counts),
                                  projection.projected_table, counts.*projection.projected_count,
                                  checked_at));
    }
  };
  add(kRunProjections);
  if (is_terminal_run_state(state)) add(kTerminalProjections);
  return records;
}

// Stores one record under the pair of run id and projection id; a second write with the same pair
// overwrites the other columns. The whole record is also kept as JSON in `record_json`, the column
// `projection_freshness_for_run` reads, so the single columns and that text must be written
// together. A field added to the table has to appear in the column list, the values, the update
// part and the binds below.
Status upsert_projection_freshness(sqlite::Connection& connection,
                                   const ProjectionFreshnessRecord& record) {
  // Held in locals so that both texts live until the statement has run.
  const std::string details_json = cache::stable_json(record.details);
  const std::string record_json = cache::stable_json(record.to_json());
  QUARN_TRY(auto upsert,
            connection.prepare(
                "INSERT INTO projection_freshness (run_id, projection_id, projection_name, status, "
                "source_table, source_count, projected_table, projected_count, lag_count, "
                "checked_at, details_json, record_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                "?6, ?7, ?8, ?9, ?10, ?11, ?12, datetime('now')) ON CONFLICT(run_id, "
                "projection_id) DO UPDATE SET projection_name = excluded.projection_name, status "
                "= excluded.status, source_table = excluded.source_table, source_count = "
                "excluded.source_count, projected_table = excluded.projected_table, "
                "projected_count = excluded.projected_count, lag_count = excluded.lag_count, "
                "checked_at = excluded.checked_at, details_json = excluded.details_json, "
                "record_json = excluded.record_json, updated_at = datetime('now')"));
  QUARN_CHECK(upsert.bind_text(1, record.run_id));
  QUARN_CHECK(upsert.bind_text(2, record.projection_id));
  QUARN_CHECK(upsert.bind_text(3, record.projection_name));
  QUARN_CHECK(upsert.bind_text(4, record.status));
  QUARN_CHECK(upsert.bind_text(5, record.source_table));
  // SQLite integers are signed 64-bit, hence the casts; counts up to 9223372036854775807 keep
  // their value.
  QUARN_CHECK(upsert.bind_int64(6, static_cast<std::int64_t>(record.source_count)));
  QUARN_CHECK(upsert.bind_text(7, record.projected_table));
  QUARN_CHECK(upsert.bind_int64(8, static_cast<std::int64_t>(record.projected_count)));
  QUARN_CHECK(upsert.bind_int64(9, static_cast<std::int64_t>(record.lag_count)));
  QUARN_CHECK(upsert.bind_text(10, record.checked_at));
  QUARN_CHECK(upsert.bind_text(11, details_json));
  QUARN_CHECK(upsert.bind_text(12, record_json));
  return upsert.run();
}

// Rebuilds the records from their JSON text and not from the single columns. They come sorted by
// projection name, not in the order they were built. A run without rows gives an empty list, while
// one text that cannot be read fails the whole call.
Result<std::vector<ProjectionFreshnessRecord>> projection_freshness_for_run(
    sqlite::Connection& connection, std::string_view run_id) {
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT record_json FROM projection_freshness WHERE run_id = ?1 ORDER BY "
                          "projection_name",
                          {run_id}));
  std::vector<ProjectionFreshnessRecord> records;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(const auto text, statement.column_text(0));
    QUARN_TRY(auto record, ProjectionFreshnessRecord::from_json_text(text));
    records.push_back(std::move(record));
  }
  return records;
}

// The queue comes first, then each run; the first failure ends the refresh, and later runs keep
// their earlier rows. This function begins no transaction itself, so whether the writes made
// before a failure remain depends on the caller's.
Status refresh_workspace_health(sqlite::Connection& connection, std::string_view checked_at) {
  QUARN_CHECK(refresh_workspace_rows(connection, checked_at));
  QUARN_TRY(const auto runs, list_runs(connection));
  for (const auto& run : runs) {
    // Counted once per run and used for both the freshness records and the invariant report, so
    // the two rest on the same numbers. Counting also comes before the delete: if it fails, this
    // run's old rows have not been touched.
    QUARN_TRY(const auto counts, fill_run_health_counts(connection, run.run_id));
    const auto records =
        build_run_projection_freshness(run.run_id, run.state, counts, checked_at);
    // Must come before the upserts, or it would remove the rows just stored. It also drops the
    // terminal-only rows of a run whose state is no longer terminal.
    QUARN_CHECK(delete_freshness(connection, run.run_id));
    for (const auto& record : records) QUARN_CHECK(upsert_projection_freshness(connection, record));
    QUARN_CHECK(upsert_invariant_report(
        connection, build_run_invariant_report(run.run_id, run.state, run.best_candidate_id,
                                               counts, checked_at)));
  }
  return ok_status();
}

Status refresh_workspace_health(sqlite::Connection& connection) {
  // The time is taken once, so every row and report of one refresh carries the same `checked_at`.
  return refresh_workspace_health(connection, now_rfc3339());
}

}  // namespace quarn_optimizer_platform::workspace
