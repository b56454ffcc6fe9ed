/*
 * Builds the status report of a workspace: one entry per row of optimization_runs, then the
 * request queue, workspace-wide groupings and workspace-level health. status() first recovers
 * expired requests and refreshes the health data, and only then reads, so the report shows the
 * state after both steps. For each run, fill_run walks constant tables that pair a table name or a
 * query with the member receiving its result, so most new counts need only a new table entry and a
 * field. The first failing read ends the whole report, with one exception for a run's budget.
 * current_optimizer_state picks a single run out of the same full report.
 */
#include "platform/workspace/status.hpp"

#include <utility>

#include "platform/base/text.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/read_health.hpp"
#include "platform/workspace/read_invariants.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/schema.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

using R = WorkspaceRunStatus;

// Each entry pairs a table with the WorkspaceRunStatus member that takes its row count for one
// run. fill_run loops over the list and run_table_counts hands it to other code, so an entry added
// here reaches both.
constexpr TableCount kTableCounts[] = {
    {"resolved_run_configs", &R::resolved_run_configs_count},
    {"container_contract_snapshots", &R::container_contract_snapshots_count},
    {"prompt_program_snapshots", &R::prompt_program_snapshots_count},
    {"taskset_snapshots", &R::taskset_snapshots_count},
    {"run_limits", &R::run_limits_count},
    {"rendered_optimizer_states", &R::rendered_optimizer_states_count},
    {"runtime_effects", &R::runtime_effects_count},
    {"runtime_effect_admissions", &R::runtime_effect_admissions_count},
    {"budget_reservations", &R::budget_reservations_count},
    {"budget_commits", &R::budget_commits_count},
    {"budget_releases", &R::budget_releases_count},
    {"candidates", &R::candidates_count},
    {"candidate_seed_rewards", &R::candidate_seed_rewards_count},
    {"candidate_payloads", &R::candidate_payloads_count},
    {"candidate_deltas", &R::candidate_deltas_count},
    {"acceptance_decisions", &R::acceptance_decisions_count},
    {"frontier_cells", &R::frontier_cells_count},
    {"plan_links", &R::plan_links_count},
    {"cache_profiles", &R::cache_profiles_count},
    {"cache_accesses", &R::cache_accesses_count},
    {"materializations", &R::materializations_count},
    {"evaluation_cache", &R::evaluation_cache_count},
    {"event_stream_events", &R::event_stream_events_count},
    {"usage_ledger", &R::usage_ledger_count},
    {"stopper_states", &R::stopper_states_count},
    {"checkpoints", &R::checkpoints_count},
    {"optimizer_jobs", &R::optimizer_jobs_count},
    {"rollout_jobs", &R::rollout_jobs_count},
    {"rollouts", &R::rollouts_count},
    {"rollout_events", &R::rollout_events_count},
    {"operations", &R::operations_count},
    {"resource_leases", &R::resource_leases_count},
    {"objective_sets", &R::objective_sets_count},
    {"objectives", &R::objectives_count},
    {"scores", &R::scores_count},
    {"score_vectors", &R::score_vectors_count},
    {"pareto_comparisons", &R::pareto_comparisons_count},
    {"sensor_frames", &R::sensor_frames_count},
    {"trace_annotations", &R::trace_annotations_count},
    {"evidence_frames", &R::evidence_frames_count},
    {"verifier_jobs", &R::verifier_jobs_count},
    {"subagent_invocations", &R::subagent_invocations_count},
    {"projection_freshness", &R::projection_freshness_count},
    {"invariant_reports", &R::invariant_reports_count},
    {"invariant_violations", &R::invariant_violations_count},
    {"optimizer_state_history", &R::optimizer_state_history_count},
    {"artifact_refs", &R::artifact_refs_count},
    {"manifests", &R::manifests_count},
};

// One grouped count of a run: the query takes the run id as ?1 and yields a group key and its
// count, and the member pointer says which map receives them.
struct RunGrouping {
  CountMap WorkspaceRunStatus::*counts;
  std::string_view sql;
};

// Position matters here, because fill_run reads this array in index ranges around its other reads.
// Moving an entry across a range boundary changes when it is read, and so which error is reported
// first, but not where its result lands, since the entry carries its own target. The failure_class
// query leaves out NULLs, which GROUP BY would otherwise collect into a group of their own for
// effects without a failure class.
const RunGrouping kRunGroupings[] = {
    {&R::candidates_by_status,
     "SELECT status, COUNT(*) FROM candidates WHERE run_id = ?1 GROUP BY status"},
    {&R::candidate_deltas_by_operation_kind,
     "SELECT operation_kind, COUNT(*) FROM candidate_deltas WHERE run_id = ?1 GROUP BY operation_kind"},
    {&R::acceptance_decisions_by_decision,
     "SELECT decision, COUNT(*) FROM acceptance_decisions WHERE run_id = ?1 GROUP BY decision"},
    {&R::plan_links_by_relation,
     "SELECT relation, COUNT(*) FROM plan_links WHERE run_id = ?1 GROUP BY relation"},
    {&R::frontier_cells_by_status,
     "SELECT status, COUNT(*) FROM frontier_cells WHERE run_id = ?1 GROUP BY status"},
    {&R::cache_accesses_by_action,
     "SELECT action, COUNT(*) FROM cache_accesses WHERE run_id = ?1 GROUP BY action"},
    {&R::cache_accesses_by_boundary,
     "SELECT boundary, COUNT(*) FROM cache_accesses WHERE run_id = ?1 GROUP BY boundary"},
    {&R::event_stream_events_by_event_type,
     "SELECT event_type, COUNT(*) FROM event_stream_events WHERE run_id = ?1 GROUP BY event_type"},
    {&R::usage_ledger_by_boundary,
     "SELECT boundary, COUNT(*) FROM usage_ledger WHERE run_id = ?1 GROUP BY boundary"},
    {&R::stopper_states_by_status,
     "SELECT status, COUNT(*) FROM stopper_states WHERE run_id = ?1 GROUP BY status"},
    {&R::checkpoints_by_status,
     "SELECT status, COUNT(*) FROM checkpoints WHERE run_id = ?1 GROUP BY status"},
    {&R::checkpoints_by_checkpoint_kind,
     "SELECT checkpoint_kind, COUNT(*) FROM checkpoints WHERE run_id = ?1 GROUP BY checkpoint_kind"},
    {&R::optimizer_jobs_by_status,
     "SELECT status, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY status"},
    {&R::optimizer_jobs_by_kind,
     "SELECT kind, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY kind"},
    {&R::optimizer_jobs_by_lease_state,
     kOptimizerJobsByLeaseStateSql},
    {&R::rollout_jobs_by_status,
     "SELECT status, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY status"},
    {&R::rollout_jobs_by_evaluation_stage,
     "SELECT evaluation_stage, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY evaluation_stage"},
    {&R::rollouts_by_status,
     "SELECT status, COUNT(*) FROM rollouts WHERE run_id = ?1 GROUP BY status"},
    {&R::rollouts_by_evaluation_stage,
     "SELECT evaluation_stage, COUNT(*) FROM rollouts WHERE run_id = ?1 GROUP BY evaluation_stage"},
    {&R::rollout_events_by_event_type,
     "SELECT event_type, COUNT(*) FROM rollout_events WHERE run_id = ?1 GROUP BY event_type"},
    {&R::operations_by_status,
     "SELECT status, COUNT(*) FROM operations WHERE run_id = ?1 GROUP BY status"},
    {&R::resource_leases_by_status,
     "SELECT status, COUNT(*) FROM resource_leases WHERE run_id = ?1 GROUP BY status"},
    {&R::resource_leases_by_resource_kind,
     "SELECT resource_kind, COUNT(*) FROM resource_leases WHERE run_id = ?1 GROUP BY resource_kind"},
    {&R::scores_by_objective,
     "SELECT objective, COUNT(*) FROM scores WHERE run_id = ?1 GROUP BY objective"},
    {&R::scores_by_evaluation_stage,
     "SELECT evaluation_stage, COUNT(*) FROM scores WHERE run_id = ?1 GROUP BY evaluation_stage"},
    {&R::trace_annotations_by_status,
     "SELECT status, COUNT(*) FROM trace_annotations WHERE run_id = ?1 GROUP BY status"},
    {&R::evidence_frames_by_kind,
     "SELECT kind, COUNT(*) FROM evidence_frames WHERE run_id = ?1 GROUP BY kind"},
    {&R::verifier_jobs_by_status,
     "SELECT status, COUNT(*) FROM verifier_jobs WHERE run_id = ?1 GROUP BY status"},
    {&R::subagent_invocations_by_status,
     "SELECT status, COUNT(*) FROM subagent_invocations WHERE run_id = ?1 GROUP BY status"},
    {&R::invariant_violations_by_severity,
     "SELECT severity, COUNT(*) FROM invariant_violations WHERE run_id = ?1 GROUP BY severity"},
    {&R::rendered_optimizer_states_by_run_phase,
     "SELECT run_phase, COUNT(*) FROM rendered_optimizer_states WHERE run_id = ?1 GROUP BY run_phase"},
    {&R::runtime_effects_by_status,
     "SELECT status, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY status"},
    {&R::runtime_effects_by_lane,
     "SELECT lane, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY lane"},
    {&R::runtime_effects_by_failure_class,
     "SELECT failure_class, COUNT(*) FROM runtime_effects WHERE run_id = ?1 AND failure_class IS "
     "NOT NULL GROUP BY failure_class"},
    {&R::runtime_effect_admissions_by_status,
     "SELECT status, COUNT(*) FROM runtime_effect_admissions WHERE run_id = ?1 GROUP BY status"},
    {&R::budget_reservations_by_status,
     "SELECT status, COUNT(*) FROM budget_reservations WHERE run_id = ?1 GROUP BY status"},
};

// Unlike RunGrouping, the query has no parameter and the target is a member of the whole report.
struct WorkspaceGrouping {
  CountMap WorkspaceStatus::*counts;
  std::string_view sql;
};

// These count rows across all runs, whether or not a run has a row in optimization_runs. With
// three operations of one status under one run and two under another, the run maps show 3 and 2
// while the map here shows 5.
const WorkspaceGrouping kWorkspaceGroupings[] = {
    {&WorkspaceStatus::run_requests_by_status,
     "SELECT status, COUNT(*) FROM run_requests GROUP BY status"},
    {&WorkspaceStatus::operations_by_status,
     "SELECT status, COUNT(*) FROM operations GROUP BY status"},
    {&WorkspaceStatus::resource_leases_by_status,
     "SELECT status, COUNT(*) FROM resource_leases GROUP BY status"},
    {&WorkspaceStatus::resource_leases_by_resource_kind,
     "SELECT resource_kind, COUNT(*) FROM resource_leases GROUP BY resource_kind"},
    {&WorkspaceStatus::projection_freshness_by_status,
     "SELECT status, COUNT(*) FROM projection_freshness GROUP BY status"},
    {&WorkspaceStatus::invariant_reports_by_status,
     "SELECT status, COUNT(*) FROM invariant_reports GROUP BY status"},
    {&WorkspaceStatus::invariant_violations_by_severity,
     "SELECT severity, COUNT(*) FROM invariant_violations GROUP BY severity"},
};

// Maps 1 to 29 come before the health reads, 30 and 31 between them, and the
// rest after the manifest count.
constexpr std::size_t kMapsBeforeHealth = 29;

// Fills the maps of the half-open, zero-based range from first up to but not including end.
// run.run_id must be set already, and end must not pass the size of kRunGroupings, as neither is
// checked. On a failure the maps filled so far keep their values.
Status fill_maps(sqlite::Connection& connection, WorkspaceRunStatus& run, std::size_t first,
                 std::size_t end) {
  for (std::size_t index = first; index < end; ++index) {
    const auto& grouping = kRunGroupings[index];
    // grouping.counts is a pointer to a member, so this assigns to whichever map of run the entry
    // names.
    QUARN_TRY(run.*grouping.counts, group_counts(connection, grouping.sql, run.run_id));
  }
  return ok_status();
}

// Expects row to stand on a current row of the SELECT in status(), whose columns are read by
// position. That statement stays open while the other queries run on the same connection, which
// SQLite allows.
Status fill_run(sqlite::Connection& connection, const sqlite::Statement& row,
                WorkspaceRunStatus& run) {
  // The run id comes first because the queries below are all keyed by it.
  QUARN_TRY(run.run_id, row.column_text(0));
  QUARN_TRY(const auto usage_text, row.column_optional_text(9));
  for (const auto& table : kTableCounts) {
    QUARN_TRY(run.*table.count, count_where(connection, table.table, run.run_id));
  }
  // Covers indexes 0 to 28, from candidates_by_status to subagent_invocations_by_status.
  QUARN_CHECK(fill_maps(connection, run, 0, kMapsBeforeHealth));
  QUARN_TRY(run.projection_freshness, projection_freshness_for_run(connection, run.run_id));
  QUARN_TRY(run.invariant_report, invariant_report_for_run(connection, run.run_id));
  // Reads index 29 alone, the invariant violations by severity, next to the invariant report it
  // belongs with.
  QUARN_CHECK(fill_maps(connection, run, kMapsBeforeHealth, kMapsBeforeHealth + 1));
  QUARN_TRY(run.latest_transition, latest_transition(connection, run.run_id));
  QUARN_TRY(run.latest_rendered_state, latest_rendered_state(connection, run.run_id));
  // Reads index 30 alone, the rendered states by run phase, right after the latest rendered state.
  QUARN_CHECK(fill_maps(connection, run, kMapsBeforeHealth + 1, kMapsBeforeHealth + 2));
  {
    // A run admitted but not yet started has no limits: its budget is unknown,
    // which must not make the report of the whole workspace fail.
    auto budget = rendered_budget_status(connection, run.run_id);
    if (budget.ok()) {
      run.budget_status = std::move(budget).value();
    } else if (budget.error().kind() == ErrorKind::Invariant) {
      // Every error of kind Invariant counts as an unknown budget, whatever its message; errors of
      // other kinds still end the report.
      run.budget_status = nullptr;
    } else {
      return std::move(budget).error();
    }
  }
  // The loop above has already put this count in manifests_count; here it is only reduced to a
  // flag, so 0 gives false and 1 or more gives true.
  QUARN_TRY(const auto manifests, count_where(connection, "manifests", run.run_id));
  run.has_manifest = manifests > 0;
  // Takes the rest, from index 31 to the end of the array, so an entry appended there is picked up
  // without a change here.
  QUARN_CHECK(fill_maps(connection, run, kMapsBeforeHealth + 2, std::size(kRunGroupings)));
  // Counts the same table as budget_releases_count in kTableCounts; the report has both a singular
  // and a plural field, and each needs filling.
  QUARN_TRY(run.budget_release_count, count_where(connection, "budget_releases", run.run_id));
  // The numbers follow the column list of the SELECT in status(): state is 1 and updated_at is 12.
  // A column inserted in the middle of that list shifts every later number, including the 9 used
  // for usage_json at the top. best_candidate_id, cost_usd, usage_json and completed_at go through
  // the optional readers, as a run may lack them.
  QUARN_TRY(run.state, row.column_text(1));
  QUARN_TRY(run.cache_mode, row.column_text(2));
  QUARN_TRY(run.cache_namespace, row.column_text(3));
  QUARN_TRY(run.output_dir, row.column_text(4));
  QUARN_TRY(run.run_dir, row.column_text(5));
  QUARN_TRY(run.manifest_path, row.column_text(6));
  QUARN_TRY(run.best_candidate_id, row.column_optional_text(7));
  QUARN_TRY(run.cost_usd, row.column_optional_double(8));
  QUARN_TRY(run.started_at, row.column_text(10));
  QUARN_TRY(run.completed_at, row.column_optional_text(11));
  QUARN_TRY(run.updated_at, row.column_text(12));
  // The result is assigned without an error check, so usage text that does not parse does not end
  // the report.
  run.usage = parse_json_or_null(usage_text);
  return ok_status();
}

}  // namespace

// The span points at a constant of static storage, so callers may keep it as long as the program
// runs.
std::span<const TableCount> run_table_counts() { return kTableCounts; }

Result<WorkspaceStatus> status(WorkspaceStore& store) {
  sqlite::Connection& connection = store.connection();
  // The requests it hands back are not part of the report: the queue is read whole below.
  QUARN_CHECK(recover_expired_run_requests(store));
  // Has to come before the reads, since the freshness and invariant sections and the counts below
  // are meant to reflect the refreshed health data.
  QUARN_CHECK(refresh_workspace_health(connection));

  WorkspaceStatus report;
  report.schema_version = schema::stored_schema_version(connection);
  {
    // Runs that started at the same time are ordered by run_id, which keeps the report's order
    // stable between calls. The enclosing block drops this statement before the workspace-wide
    // reads begin.
    QUARN_TRY(auto rows,
              prepare_bound(connection,
                            "SELECT run_id, state, cache_mode, cache_namespace, output_dir, "
                            "run_dir, manifest_path, best_candidate_id, cost_usd, usage_json, "
                            "started_at, completed_at, updated_at FROM optimization_runs ORDER BY "
                            "started_at, run_id",
                            {}));
    // With no runs, the loop ends at the first step and report.runs stays empty, while the
    // workspace-wide sections are still filled.
    while (true) {
      QUARN_TRY(const bool has_row, rows.step());
      if (!has_row) break;
      WorkspaceRunStatus run;
      // The run must be filled before the next step, because fill_run reads its columns from the
      // row the statement stands on.
      QUARN_CHECK(fill_run(connection, rows, run));
      report.runs.push_back(std::move(run));
    }
  }
  // A file path may hold bytes that are not valid UTF-8, so it is converted before it goes into
  // the report.
  report.db_path = text::to_valid_utf8(store.path().string());
  QUARN_TRY(report.run_requests, run_requests(store));
  for (const auto& grouping : kWorkspaceGroupings) {
    QUARN_TRY(report.*grouping.counts, global_group_counts(connection, grouping.sql));
  }
  // Workspace-level health uses the same readers as a single run, with the reserved id
  // kWorkspaceRunId in place of a run id.
  QUARN_TRY(report.projection_freshness,
            projection_freshness_for_run(connection, invariants::kWorkspaceRunId));
  QUARN_TRY(report.invariant_report,
            invariant_report_for_run(connection, invariants::kWorkspaceRunId));
  return report;
}

// Costs as much as status() and has the same effects, including the recovery of expired requests,
// and a failing read for another run fails this call too. An unknown run_id is not an error: it
// gives an empty optional.
Result<std::optional<WorkspaceRunStatus>> current_optimizer_state(WorkspaceStore& store,
                                                                  std::string_view run_id) {
  QUARN_TRY(auto report, status(store));
  for (auto& run : report.runs) {
    if (run.run_id == run_id) return std::optional<WorkspaceRunStatus>(std::move(run));
  }
  return std::optional<WorkspaceRunStatus>();
}

}  // namespace quarn_optimizer_platform::workspace
