/*
 * Turns the database rows of one run into a list of broken consistency rules and keeps the
 * resulting reports. The rules are data: constant tables name a count by member pointer, so adding
 * a rule mostly means adding a table row. Control runs in three separate steps that the caller
 * joins: fill the counts from SQLite, build the report from those counts without touching the
 * database, then store it. A stored report is read back from its own JSON text, not put together
 * again from the violation rows.
 */
#include "platform/workspace/read_invariants.hpp"

#include <array>
#include <utility>
#include <vector>

#include "platform/cache.hpp"
#include "platform/state_machine.hpp"
#include "platform/base/text.hpp"
#include "platform/workspace/read_counts.hpp"

namespace quarn_optimizer_platform::workspace {

using invariants::InvariantReport;
using invariants::InvariantViolation;
using invariants::InvariantViolationInput;

namespace {

using C = RunHealthCounts;

// Each entry sets either a table name or a query and leaves the other empty; the fill loop picks
// by that. The entries follow the declaration order of RunHealthCounts. Keep the array size equal
// to the number of entries: a surplus entry fails to compile, but a size set too large leaves
// zeroed entries whose member pointer is null and which the fill loop would still visit.
constexpr std::array<RunHealthCountField, 49> kCountFields = {{
    {"resolved_run_configs", &C::resolved_run_configs, "resolved_run_configs", ""},
    {"container_contract_snapshots", &C::container_contract_snapshots,
     "container_contract_snapshots", ""},
    {"prompt_program_snapshots", &C::prompt_program_snapshots, "prompt_program_snapshots", ""},
    {"taskset_snapshots", &C::taskset_snapshots, "taskset_snapshots", ""},
    {"run_limits", &C::run_limits, "run_limits", ""},
    {"rendered_optimizer_states", &C::rendered_optimizer_states, "rendered_optimizer_states", ""},
    {"runtime_effects", &C::runtime_effects, "runtime_effects", ""},
    {"runtime_effect_admissions", &C::runtime_effect_admissions, "runtime_effect_admissions", ""},
    {"budget_reservations", &C::budget_reservations, "budget_reservations", ""},
    {"budget_commits", &C::budget_commits, "budget_commits", ""},
    {"budget_releases", &C::budget_releases, "budget_releases", ""},
    {"active_budget_reservations", &C::active_budget_reservations, "",
     "SELECT COUNT(*) FROM budget_reservations WHERE run_id = ?1 AND status IN ('reserved', "
     "'planned', 'active', 'leased', 'running')"},
    {"candidates", &C::candidates, "candidates", ""},
    {"parented_candidates", &C::parented_candidates, "",
     "SELECT COUNT(*) FROM candidates WHERE run_id = ?1 AND parent_id IS NOT NULL"},
    // Every candidate tied at the best train reward is on the train frontier.
    {"train_frontier_candidates", &C::train_frontier_candidates, "",
     "SELECT COUNT(*) FROM candidates WHERE run_id = ?1 AND train_reward IS NOT NULL AND "
     "train_reward = (SELECT MAX(train_reward) FROM candidates WHERE run_id = ?1)"},
    {"candidate_seed_rewards", &C::candidate_seed_rewards, "candidate_seed_rewards", ""},
    {"candidate_payloads", &C::candidate_payloads, "candidate_payloads", ""},
    {"candidate_deltas", &C::candidate_deltas, "candidate_deltas", ""},
    {"acceptance_decisions", &C::acceptance_decisions, "acceptance_decisions", ""},
    {"frontier_cells", &C::frontier_cells, "frontier_cells", ""},
    {"plan_links", &C::plan_links, "plan_links", ""},
    {"cache_profiles", &C::cache_profiles, "cache_profiles", ""},
    {"cache_accesses", &C::cache_accesses, "cache_accesses", ""},
    {"materializations", &C::materializations, "materializations", ""},
    {"evaluation_cache", &C::evaluation_cache, "evaluation_cache", ""},
    {"evaluation_cache_expected", &C::evaluation_cache_expected, "",
     "SELECT COUNT(DISTINCT COALESCE(platform_cache_key, cache_key)) FROM materializations "
     "WHERE run_id = ?1"},
    {"cache_profile_access_total", &C::cache_profile_access_total, "",
     "SELECT COALESCE(MAX(total_accesses), 0) FROM cache_profiles WHERE run_id = ?1"},
    {"event_stream_events", &C::event_stream_events, "event_stream_events", ""},
    {"usage_ledger", &C::usage_ledger, "usage_ledger", ""},
    {"usage_ledger_expected", &C::usage_ledger_expected, "",
     "SELECT (SELECT COUNT(*) FROM sensor_frames WHERE run_id = ?1) + (SELECT COUNT(*) FROM "
     "event_stream_events WHERE run_id = ?1 AND event_type = 'proposer.completed')"},
    {"stopper_states", &C::stopper_states, "stopper_states", ""},
    {"checkpoints", &C::checkpoints, "checkpoints", ""},
    {"rollout_jobs", &C::rollout_jobs, "rollout_jobs", ""},
    {"sensor_frames", &C::sensor_frames, "sensor_frames", ""},
    {"rollouts", &C::rollouts, "rollouts", ""},
    {"rollout_events", &C::rollout_events, "rollout_events", ""},
    {"objective_sets", &C::objective_sets, "objective_sets", ""},
    {"objectives", &C::objectives, "objectives", ""},
    {"scores", &C::scores, "scores", ""},
    {"score_vector_sources", &C::score_vector_sources, "",
     "SELECT COUNT(*) FROM (SELECT DISTINCT candidate_id, split, evaluation_stage FROM scores "
     "WHERE run_id = ?1)"},
    {"score_vectors", &C::score_vectors, "score_vectors", ""},
    {"pareto_comparisons", &C::pareto_comparisons, "pareto_comparisons", ""},
    {"trace_annotations", &C::trace_annotations, "trace_annotations", ""},
    {"evidence_frames", &C::evidence_frames, "evidence_frames", ""},
    {"verifier_jobs", &C::verifier_jobs, "verifier_jobs", ""},
    {"subagent_invocations", &C::subagent_invocations, "subagent_invocations", ""},
    {"manifests", &C::manifests, "manifests", ""},
    {"state_transitions", &C::state_transitions, "optimizer_state_history", ""},
    {"active_resource_leases", &C::active_resource_leases, "",
     "SELECT COUNT(*) FROM resource_leases WHERE run_id = ?1 AND status = 'active'"},
}};

// Scans the field table for the name, so the summary can list counts as plain strings. An unknown
// name yields 0 instead of an error, which makes it look like a real count of zero; names passed
// here must match kCountFields exactly.
std::uint64_t count_named(const RunHealthCounts& counts, std::string_view name) {
  for (const auto& field : kCountFields) {
    if (field.name == name) return counts.*field.member;
  }
  return 0;
}

// Every violation built in this file carries this one severity.
constexpr std::string_view kError = "error";

// A derived table checked against its source by row counts: "equal" fires
// when they differ, "cover" when the derived rows are fewer.
struct CountCheck {
  // The stable name of the rule. It goes into the report and into the stored violation row, so
  // renaming it separates new violations from stored ones.
  std::string_view invariant_id;
  std::string_view source_label;
  // A function and not a member pointer, because a source may also be a constant: the first two
  // checks compare against a fixed 1, which no field of the counts holds.
  std::uint64_t (*source_count)(const RunHealthCounts&);
  std::string_view derived_table;
  std::uint64_t RunHealthCounts::*derived_count;
  // Only "equal" is tested for by the builder; any other text behaves as "cover". The same text is
  // also handed to the violation.
  std::string_view comparator;
};

// Both macros expand to lambdas without captures, which is what lets them convert to the plain
// function pointer in CountCheck. They are undefined again right after the table.
#define QUARN_FIELD(name) [](const RunHealthCounts& c) -> std::uint64_t { return c.name; }
#define QUARN_FIXED(value) [](const RunHealthCounts&) -> std::uint64_t { return value; }

// Violations are reported in the order of this table. A fixed source of 1 with "cover" means at
// least one row: 0 rows of resolved_run_configs fire the check, while 1 or 3 rows pass. Checks
// against sensor_frames use "equal" where one derived row per frame is expected and "cover" where
// a frame may have several, as with scores and evidence_frames.
const CountCheck kCountChecks[] = {
    {"run_has_resolved_config", "optimization_runs", QUARN_FIXED(1), "resolved_run_configs",
     &C::resolved_run_configs, "cover"},
    {"run_has_run_limits", "optimization_runs", QUARN_FIXED(1), "run_limits", &C::run_limits,
     "cover"},
    {"runtime_effect_admissions_match_runtime_effects", "runtime_effects",
     QUARN_FIELD(runtime_effects), "runtime_effect_admissions", &C::runtime_effect_admissions,
     "equal"},
    {"budget_releases_match_budget_commits", "budget_commits", QUARN_FIELD(budget_commits),
     "budget_releases", &C::budget_releases, "equal"},
    {"candidate_payloads_match_candidates", "candidates", QUARN_FIELD(candidates),
     "candidate_payloads", &C::candidate_payloads, "equal"},
    {"candidate_deltas_match_parented_candidates", "candidates.parent_id",
     QUARN_FIELD(parented_candidates), "candidate_deltas", &C::candidate_deltas, "equal"},
    {"acceptance_decisions_match_candidates", "candidates", QUARN_FIELD(candidates),
     "acceptance_decisions", &C::acceptance_decisions, "equal"},
    {"plan_links_cover_candidates", "candidates", QUARN_FIELD(candidates), "plan_links",
     &C::plan_links, "cover"},
    {"cache_accesses_match_cache_profile_total", "cache_profile.total_accesses",
     QUARN_FIELD(cache_profile_access_total), "cache_accesses", &C::cache_accesses, "equal"},
    {"candidate_seed_rewards_match_sensor_frames", "sensor_frames", QUARN_FIELD(sensor_frames),
     "candidate_seed_rewards", &C::candidate_seed_rewards, "equal"},
    {"materializations_match_sensor_frames", "sensor_frames", QUARN_FIELD(sensor_frames),
     "materializations", &C::materializations, "equal"},
    {"evaluation_cache_matches_materialization_cache_keys", "materializations.distinct_cache_key",
     QUARN_FIELD(evaluation_cache_expected), "evaluation_cache", &C::evaluation_cache, "equal"},
    {"event_stream_events_cover_state_transitions", "optimizer_state_history",
     QUARN_FIELD(state_transitions), "event_stream_events", &C::event_stream_events, "cover"},
    {"rendered_states_match_state_transitions", "optimizer_state_history",
     QUARN_FIELD(state_transitions), "rendered_optimizer_states", &C::rendered_optimizer_states,
     "equal"},
    {"usage_ledger_matches_external_calls", "sensor_frames_plus_proposer_events",
     QUARN_FIELD(usage_ledger_expected), "usage_ledger", &C::usage_ledger, "equal"},
    {"frontier_cells_match_train_frontier", "candidates.train_reward.max",
     QUARN_FIELD(train_frontier_candidates), "frontier_cells", &C::frontier_cells, "equal"},
    {"rollout_jobs_match_sensor_frames", "sensor_frames", QUARN_FIELD(sensor_frames),
     "rollout_jobs", &C::rollout_jobs, "equal"},
    {"rollouts_match_sensor_frames", "sensor_frames", QUARN_FIELD(sensor_frames), "rollouts",
     &C::rollouts, "equal"},
    {"rollout_events_cover_rollouts", "rollouts", QUARN_FIELD(rollouts), "rollout_events",
     &C::rollout_events, "cover"},
    {"scores_cover_sensor_frames", "sensor_frames", QUARN_FIELD(sensor_frames), "scores",
     &C::scores, "cover"},
    {"score_vectors_match_score_groups", "distinct_score_candidate_split_stage",
     QUARN_FIELD(score_vector_sources), "score_vectors", &C::score_vectors, "equal"},
    {"trace_annotations_match_sensor_frames", "sensor_frames", QUARN_FIELD(sensor_frames),
     "trace_annotations", &C::trace_annotations, "equal"},
    {"evidence_frames_cover_sensor_frames", "sensor_frames", QUARN_FIELD(sensor_frames),
     "evidence_frames", &C::evidence_frames, "cover"},
    {"verifier_jobs_match_sensor_frames", "sensor_frames", QUARN_FIELD(sensor_frames),
     "verifier_jobs", &C::verifier_jobs, "equal"},
    {"subagent_invocations_match_sensor_frames", "sensor_frames", QUARN_FIELD(sensor_frames),
     "subagent_invocations", &C::subagent_invocations, "equal"},
};

#undef QUARN_FIELD
#undef QUARN_FIXED

// A score row needs the objectives it scores.
struct ObjectiveCheck {
  std::string_view invariant_id;
  // The check fires when this count is exactly 0, and it is looked at only once the run has at
  // least one score row.
  std::uint64_t RunHealthCounts::*count;
  // Used twice by the builder: as the key of the count in the violation's details and as the
  // violation's subject id.
  std::string_view count_key;
  std::string_view message;
  std::string_view repair_hint;
};

const ObjectiveCheck kObjectiveChecks[] = {
    {"scores_have_objectives", &C::objectives, "objectives",
     "score rows require at least one objective row", "rebuild objective rows from sensor frames"},
    {"scores_have_objective_set", &C::objective_sets, "objective_sets",
     "score rows require a declared objective set row",
     "rebuild the run objective set from the prompt program and objective config"},
};

// What a run that has ended must have recorded (or released). A check fires
// when its count is below `at_least`, or, with `at_most_zero`, above 0.
struct TerminalCheck {
  // Violations of these checks name the run itself as their subject id, whatever the subject type
  // says.
  std::string_view invariant_id;
  std::uint64_t RunHealthCounts::*count;
  std::string_view count_key;
  // Not read when at_most_zero is set, so the release checks simply put 0 here.
  std::uint64_t at_least;
  // Selects which way the comparison goes. With false, a count of 1 against at_least 2 fires; with
  // true, a count of 1 fires because anything above 0 does.
  bool at_most_zero;
  std::string_view message;
  std::string_view repair_hint;
  std::string_view subject_type;
};

// Evidence that must exist once a run has ended, in any of the terminal states. Nearly all entries
// need a single row; taskset_snapshots needs two, one for train and one for heldout, so a run with
// only one snapshot is reported.
const TerminalCheck kRecordedChecks[] = {
    {"terminal_run_has_container_contract_snapshot", &C::container_contract_snapshots,
     "container_contract_snapshots", 1, false,
     "terminal runs must record the validated container contract snapshot",
     "rebuild the contract snapshot from /metadata evidence", "optimization_runs"},
    {"terminal_run_has_prompt_program_snapshot", &C::prompt_program_snapshots,
     "prompt_program_snapshots", 1, false, "terminal runs must record the prompt program snapshot",
     "rebuild the prompt program snapshot from /program", "optimization_runs"},
    {"terminal_run_has_taskset_snapshots", &C::taskset_snapshots, "taskset_snapshots", 2, false,
     "terminal runs must record train and heldout taskset snapshots",
     "rebuild taskset snapshots from requested splits, task ids, and tasks", "optimization_runs"},
    {"terminal_run_has_objective_set", &C::objective_sets, "objective_sets", 1, false,
     "terminal runs must declare the objective set used for evaluation",
     "rebuild the objective set from the prompt program and run config", "optimization_runs"},
    {"terminal_run_has_cache_profile", &C::cache_profiles, "cache_profiles", 1, false,
     "terminal runs must have a cache profile row",
     "import or rewrite the cache profile for this run", "optimization_runs"},
    {"terminal_run_has_event_stream", &C::event_stream_events, "event_stream_events", 1, false,
     "terminal runs must have event stream rows",
     "import or rewrite the event stream rows for this run", "optimization_runs"},
    {"terminal_run_has_usage_ledger", &C::usage_ledger, "usage_ledger", 1, false,
     "terminal runs must have usage ledger rows",
     "rebuild usage ledger rows from rollout sensors and proposer events", "optimization_runs"},
    {"terminal_run_has_stopper_state", &C::stopper_states, "stopper_states", 1, false,
     "terminal runs must have stopper/budget state rows",
     "rebuild stopper state rows from run budget snapshots", "optimization_runs"},
    {"terminal_run_has_checkpoint", &C::checkpoints, "checkpoints", 1, false,
     "terminal runs must have checkpoint rows", "rebuild checkpoint rows from run snapshots",
     "optimization_runs"},
    {"terminal_run_has_manifest", &C::manifests, "manifests", 1, false,
     "terminal runs must have a result manifest row",
     "import or rewrite the result manifest for this run", "optimization_runs"},
};

// Kept apart from the recorded checks because the builder places the best candidate check between
// the two tables, and merging them would change the order of violations in the report.
const TerminalCheck kReleasedChecks[] = {
    {"terminal_run_releases_resource_leases", &C::active_resource_leases,
     "active_resource_leases", 0, true, "terminal runs must not have active resource leases",
     "release or expire active resource leases for this run", "resource_leases"},
    {"terminal_run_releases_budget_reservations", &C::active_budget_reservations,
     "active_budget_reservations", 0, true,
     "terminal runs must not have active budget reservations",
     "commit, release, fail, or cancel active budget reservations for this run",
     "budget_reservations"},
};

// One named section of the report summary. The field names are resolved through count_named when
// the summary is written.
struct SummaryGroup {
  std::string_view key;
  std::vector<std::string_view> fields;
};

// Built on the first call and shared afterwards; the groups differ in length and hold vectors,
// hence a function-local static instead of a constexpr table like the one above. A new count does
// not show up in the summary until it is listed here. active_resource_leases is in no group, so it
// reaches the report only through the lease check of an ended run.
const std::vector<SummaryGroup>& summary_groups() {
  static const std::vector<SummaryGroup> groups = {
      {"snapshots",
       {"resolved_run_configs", "container_contract_snapshots", "prompt_program_snapshots",
        "taskset_snapshots", "run_limits"}},
      {"runtime",
       {"runtime_effects", "runtime_effect_admissions", "budget_reservations", "budget_commits",
        "budget_releases", "active_budget_reservations", "rendered_optimizer_states",
        "event_stream_events", "usage_ledger", "usage_ledger_expected", "stopper_states",
        "checkpoints", "state_transitions"}},
      {"candidates",
       {"candidates", "parented_candidates", "train_frontier_candidates", "candidate_seed_rewards",
        "candidate_payloads", "candidate_deltas", "acceptance_decisions", "frontier_cells",
        "plan_links"}},
      {"evaluation",
       {"cache_profiles", "cache_accesses", "materializations", "evaluation_cache",
        "evaluation_cache_expected", "cache_profile_access_total", "sensor_frames",
        "rollout_jobs", "rollouts", "rollout_events"}},
      {"objectives",
       {"objective_sets", "objectives", "scores", "score_vector_sources", "score_vectors",
        "pareto_comparisons"}},
      {"evidence",
       {"trace_annotations", "evidence_frames", "verifier_jobs", "subagent_invocations",
        "manifests"}},
  };
  return groups;
}

// Builds the violations that are not a comparison of two row counts; those go through
// InvariantViolation::count_mismatch. The caller supplies the details object, which is moved into
// the result.
InvariantViolation state_violation(std::string_view run_id, std::string_view invariant_id,
                                   std::string_view message, std::string_view repair_hint,
                                   Json details, std::string_view subject_type,
                                   std::string_view subject_id) {
  InvariantViolationInput input;
  input.run_id = run_id;
  input.invariant_id = invariant_id;
  input.severity = kError;
  input.subject_type = subject_type;
  input.subject_id = subject_id;
  input.message = std::string(message);
  input.repair_hint = std::string(repair_hint);
  input.details = std::move(details);
  return InvariantViolation::create(std::move(input));
}

}  // namespace

// The span points at a constant with static storage, so callers may keep it for as long as the
// program runs.
std::span<const RunHealthCountField> run_health_count_fields() { return kCountFields; }

// Runs one query per field, 49 in all, and stores each number through the field's member pointer.
// The first query that fails ends the call with its error, so a caller never receives a
// half-filled set of counts.
Result<RunHealthCounts> fill_run_health_counts(sqlite::Connection& connection,
                                               std::string_view run_id) {
  RunHealthCounts counts;
  for (const auto& field : kCountFields) {
    // An empty table name is the sign that the entry brings its own query, in which the run id is
    // bound as ?1.
    if (!field.table.empty()) {
      QUARN_TRY(counts.*field.member, count_where(connection, field.table, run_id));
    } else {
      QUARN_TRY(counts.*field.member, count_run_query(connection, field.sql, run_id));
    }
  }
  return counts;
}

// Goes through the state machine's own name lookup, so this file holds no second list of terminal
// names. A name the lookup does not know counts as not terminal, which means the checks for ended
// runs are skipped for it.
bool is_terminal_run_state(std::string_view state) {
  const auto known = state_machine::run_state_from_name(state);
  // The test of known must come first: it keeps the empty optional from being dereferenced.
  return known && state_machine::is_terminal(*known);
}

// Works only on its arguments, so the same counts can be checked without a database. Violations
// are appended in a fixed order: count checks, objective checks, recorded checks, the best
// candidate check, then release checks. No check stops the others, so one report can list many
// violations.
InvariantReport build_run_invariant_report(std::string_view run_id, std::string_view state,
                                           std::optional<std::string> best_candidate_id,
                                           const RunHealthCounts& counts,
                                           std::string_view checked_at) {
  std::vector<InvariantViolation> violations;
  for (const auto& check : kCountChecks) {
    const std::uint64_t source = check.source_count(counts);
    const std::uint64_t derived = counts.*check.derived_count;
    // With 4 candidates and 3 payload rows, "equal" fires because 3 differs from 4, and it would
    // fire at 5 as well. With 4 candidates and 6 plan links, "cover" stays quiet because 6 is not
    // fewer than 4.
    const bool fires = check.comparator == "equal" ? derived != source : derived < source;
    if (!fires) continue;
    // Both numbers go into the violation, so a reader of the report sees the size of the gap and
    // not only that there is one.
    violations.push_back(InvariantViolation::count_mismatch(
        run_id, check.invariant_id, kError, check.source_label, check.derived_table,
        check.comparator, source, derived));
  }
  // A run that has scored nothing yet owes no objectives, so both checks wait for the first score
  // row.
  if (counts.scores > 0) {
    for (const auto& check : kObjectiveChecks) {
      if (counts.*check.count != 0) continue;
      Json details = Json::object();
      // For a run with 12 scores and no objectives the details read scores 12, objectives 0.
      details["scores"] = counts.scores;
      details[std::string(check.count_key)] = counts.*check.count;
      violations.push_back(state_violation(run_id, check.invariant_id, check.message,
                                           check.repair_hint, std::move(details), "scores",
                                           check.count_key));
    }
  }
  // A run still in progress may well lack a manifest or hold leases, so these checks apply only
  // after it has ended.
  if (is_terminal_run_state(state)) {
    // Shared by both terminal tables. It captures by reference and writes into violations, so it
    // must not outlive this call.
    const auto add_terminal = [&](const TerminalCheck& check) {
      const std::uint64_t count = counts.*check.count;
      const bool fires = check.at_most_zero ? count > 0 : count < check.at_least;
      if (!fires) return;
      Json details = Json::object();
      details["state"] = state;
      // The count is stored under the check's own key next to the state, so the details of a lease
      // violation and a manifest violation differ in their second key.
      details[std::string(check.count_key)] = count;
      violations.push_back(state_violation(run_id, check.invariant_id, check.message,
                                           check.repair_hint, std::move(details),
                                           check.subject_type, run_id));
    };
    for (const auto& check : kRecordedChecks) add_terminal(check);
    // Applies to completed runs alone, since a failed or cancelled run may have ended before any
    // candidate was chosen. An id made of nothing but whitespace counts as missing.
    if (state == "completed" &&
        (!best_candidate_id || text::trim_whitespace(*best_candidate_id).empty())) {
      Json details = Json::object();
      details["state"] = state;
      violations.push_back(state_violation(
          run_id, "completed_run_has_best_candidate", "completed runs must record a best candidate id",
          "repair the final selection and manifest import", std::move(details), "optimization_runs",
          run_id));
    }
    // Comes after the best candidate check to keep the order of the report fixed.
    for (const auto& check : kReleasedChecks) add_terminal(check);
  }

  // Written whether or not a check fired, so a report without violations still carries the counts
  // it was based on.
  Json summary = Json::object();
  summary["state"] = state;
  for (const auto& group : summary_groups()) {
    Json members = Json::object();
    // Each group becomes a nested object of name and number, looked up again by name from the same
    // counts the checks used.
    for (const auto name : group.fields) members[std::string(name)] = count_named(counts, name);
    summary[std::string(group.key)] = std::move(members);
  }
  return InvariantReport::create(run_id, checked_at, std::move(violations), std::move(summary));
}

// Stores in three steps: drop the old violation rows, write the report row, insert the current
// violations. No transaction is opened here, so a caller that needs all three to land together has
// to hold one around the call.
Status upsert_invariant_report(sqlite::Connection& connection, const InvariantReport& report) {
  {
    // Upserting alone would only touch violations that are still present. If the stored report had
    // violations A and B and the new one has only A, the row of B would stay behind without this
    // delete.
    QUARN_TRY(auto remove,
              prepare_bound(connection,
                            "DELETE FROM invariant_violations WHERE run_id = ?1 AND report_id = ?2",
                            {report.run_id, report.report_id}));
    QUARN_CHECK(remove.run());
  }
  {
    // Declared before the statement, so both texts are still alive when the statement is run and
    // destroyed.
    const std::string summary_json = cache::stable_json(report.summary);
    const std::string report_json = cache::stable_json(report.to_json());
    // The pair of run id and report id identifies a report, so a run can hold several. Storing the
    // same report id again updates the existing row in place; the two key columns are left out of
    // the update list because they are what matched.
    QUARN_TRY(auto upsert,
              connection.prepare(
                  "INSERT INTO invariant_reports (run_id, report_id, status, violation_count, "
                  "checked_at, summary_json, report_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                  "?6, ?7, datetime('now')) ON CONFLICT(run_id, report_id) DO UPDATE SET status = "
                  "excluded.status, violation_count = excluded.violation_count, checked_at = "
                  "excluded.checked_at, summary_json = excluded.summary_json, report_json = "
                  "excluded.report_json, updated_at = datetime('now')"));
    QUARN_CHECK(upsert.bind_text(1, report.run_id));
    QUARN_CHECK(upsert.bind_text(2, report.report_id));
    QUARN_CHECK(upsert.bind_text(3, report.status));
    // SQLite integers are signed 64-bit, hence the cast.
    QUARN_CHECK(upsert.bind_int64(4, static_cast<std::int64_t>(report.violation_count)));
    QUARN_CHECK(upsert.bind_text(5, report.checked_at));
    QUARN_CHECK(upsert.bind_text(6, summary_json));
    QUARN_CHECK(upsert.bind_text(7, report_json));
    QUARN_CHECK(upsert.run());
  }
  for (const auto& violation : report.violations) {
    // The full violation is kept as JSON beside the separate columns, so a new column in the table
    // needs a change here but a new JSON member does not.
    const std::string details_json = cache::stable_json(violation.details);
    const std::string violation_json = cache::stable_json(violation.to_json());
    // The old rows of this report were deleted above, so the conflict branch matters when two
    // violations of one report share an id; the later one then overwrites the earlier.
    QUARN_TRY(auto insert,
              connection.prepare(
                  "INSERT INTO invariant_violations (run_id, report_id, violation_id, "
                  "invariant_id, severity, subject_type, subject_id, message, repair_hint, "
                  "details_json, violation_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                  "?8, ?9, ?10, ?11, datetime('now')) ON CONFLICT(run_id, report_id, "
                  "violation_id) DO UPDATE SET invariant_id = excluded.invariant_id, severity = "
                  "excluded.severity, subject_type = excluded.subject_type, subject_id = "
                  "excluded.subject_id, message = excluded.message, repair_hint = "
                  "excluded.repair_hint, details_json = excluded.details_json, violation_json = "
                  "excluded.violation_json, updated_at = datetime('now')"));
    // The run id comes from the violation but the report id from the report. The delete above
    // searches by the report's run id, so the two run ids must agree for a later store to find and
    // replace these rows.
    QUARN_CHECK(insert.bind_text(1, violation.run_id));
    QUARN_CHECK(insert.bind_text(2, report.report_id));
    QUARN_CHECK(insert.bind_text(3, violation.violation_id));
    QUARN_CHECK(insert.bind_text(4, violation.invariant_id));
    QUARN_CHECK(insert.bind_text(5, violation.severity));
    QUARN_CHECK(insert.bind_text(6, violation.subject_type));
    QUARN_CHECK(insert.bind_text(7, violation.subject_id));
    QUARN_CHECK(insert.bind_text(8, violation.message));
    // The one column here bound as optional, because a violation may come without a hint.
    QUARN_CHECK(insert.bind_optional_text(9, violation.repair_hint));
    QUARN_CHECK(insert.bind_text(10, details_json));
    QUARN_CHECK(insert.bind_text(11, violation_json));
    QUARN_CHECK(insert.run());
  }
  return ok_status();
}

// Newest means the greatest checked_at. That value is bound as text when stored, so the order
// follows time only while all timestamps use one format that sorts by time. No stored report is a
// successful, empty result; a query failure or undecodable JSON is an error.
Result<std::optional<InvariantReport>> invariant_report_for_run(sqlite::Connection& connection,
                                                                std::string_view run_id) {
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT report_json FROM invariant_reports WHERE run_id = ?1 ORDER BY "
                          "checked_at DESC LIMIT 1",
                          {run_id}));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<InvariantReport>();
  QUARN_TRY(const auto text, statement.column_text(0));
  // Only report_json is decoded, so edits made directly to the other columns or to the violation
  // rows do not show up here.
  QUARN_TRY(auto report, InvariantReport::from_json_text(text));
  return std::optional<InvariantReport>(std::move(report));
}

}  // namespace quarn_optimizer_platform::workspace
