/*
 * Declares the data that a workspace report is made of and the two calls that produce it. `status`
 * fills one `WorkspaceStatus`, which owns one `WorkspaceRunStatus` for each run;
 * `current_optimizer_state` hands back a single run's entry. The plain row counts are driven by a
 * table: `run_table_counts` pairs a database table's name with the field that receives its count.
 * Both calls take the store by mutable reference because reporting also writes, so neither suits a
 * caller that needs the database left untouched.
 */
#pragma once

// The workspace status report: everything the workspace database says about
// itself and each of its runs, computed afresh (after recovering expired
// run-request leases and refreshing the health rows) on every call.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/invariants.hpp"
#include "platform/projections.hpp"
#include "platform/runtime_records.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/read_state.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_optimizer_platform::workspace {

// A copy of values, with no handle on the database, so it stays usable after the store is closed
// but does not follow later writes. The counts start at 0, so one that was never filled looks the
// same as an empty table.
struct WorkspaceRunStatus {
  std::string run_id;
  std::string state;
  std::string cache_mode;
  std::string cache_namespace;
  std::string output_dir;
  std::string run_dir;
  // The run's start already records this path, so its presence does not show that a manifest was
  // stored.
  std::string manifest_path;
  // Optional because a run can fail or be cancelled before any candidate is best; the writers for
  // those two endings accept none.
  std::optional<std::string> best_candidate_id;
  // Absent means no cost is known, which differs from a known cost of 0.0; keep the two apart when
  // adding up runs.
  std::optional<double> cost_usd;
  Json usage;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::string updated_at;

  // Rows of the run in each per-run table.
  std::uint64_t resolved_run_configs_count = 0;
  std::uint64_t container_contract_snapshots_count = 0;
  std::uint64_t prompt_program_snapshots_count = 0;
  std::uint64_t taskset_snapshots_count = 0;
  std::uint64_t run_limits_count = 0;
  std::uint64_t rendered_optimizer_states_count = 0;
  std::uint64_t runtime_effects_count = 0;
  std::uint64_t runtime_effect_admissions_count = 0;
  std::uint64_t budget_reservations_count = 0;
  std::uint64_t budget_commits_count = 0;
  std::uint64_t budget_releases_count = 0;
  std::uint64_t candidates_count = 0;
  std::uint64_t candidate_seed_rewards_count = 0;
  std::uint64_t candidate_payloads_count = 0;
  std::uint64_t candidate_deltas_count = 0;
  std::uint64_t acceptance_decisions_count = 0;
  std::uint64_t frontier_cells_count = 0;
  std::uint64_t plan_links_count = 0;
  std::uint64_t cache_profiles_count = 0;
  std::uint64_t cache_accesses_count = 0;
  // Trails the work done while rollout rows are deferred: they sit in the writing store's memory
  // until its next checkpoint, and only then become rows to count. The same holds for
  // `evaluation_cache_count` and for deferred usage ledger rows.
  std::uint64_t materializations_count = 0;
  std::uint64_t evaluation_cache_count = 0;
  std::uint64_t event_stream_events_count = 0;
  std::uint64_t usage_ledger_count = 0;
  std::uint64_t stopper_states_count = 0;
  // Writes inside an open durable group show on other connections only once the group commits, so
  // this can jump by several at once.
  std::uint64_t checkpoints_count = 0;
  std::uint64_t optimizer_jobs_count = 0;
  std::uint64_t rollout_jobs_count = 0;
  std::uint64_t rollouts_count = 0;
  std::uint64_t rollout_events_count = 0;
  std::uint64_t operations_count = 0;
  std::uint64_t resource_leases_count = 0;
  std::uint64_t objective_sets_count = 0;
  std::uint64_t objectives_count = 0;
  std::uint64_t scores_count = 0;
  std::uint64_t score_vectors_count = 0;
  std::uint64_t pareto_comparisons_count = 0;
  std::uint64_t sensor_frames_count = 0;
  std::uint64_t trace_annotations_count = 0;
  std::uint64_t evidence_frames_count = 0;
  std::uint64_t verifier_jobs_count = 0;
  std::uint64_t subagent_invocations_count = 0;
  std::uint64_t projection_freshness_count = 0;
  std::uint64_t invariant_reports_count = 0;
  std::uint64_t invariant_violations_count = 0;
  std::uint64_t optimizer_state_history_count = 0;
  std::uint64_t artifact_refs_count = 0;
  std::uint64_t manifests_count = 0;

  // The maps are read after the plain counts, so a map's sum need not equal its table's count:
  // with 10 candidates counted and one more committed before the map is read, the map adds up to
  // 11.
  CountMap candidates_by_status;
  CountMap candidate_deltas_by_operation_kind;
  CountMap acceptance_decisions_by_decision;
  CountMap plan_links_by_relation;
  CountMap frontier_cells_by_status;
  CountMap cache_accesses_by_action;
  CountMap cache_accesses_by_boundary;
  CountMap event_stream_events_by_event_type;
  CountMap usage_ledger_by_boundary;
  CountMap stopper_states_by_status;
  CountMap checkpoints_by_status;
  CountMap checkpoints_by_checkpoint_kind;
  CountMap optimizer_jobs_by_status;
  CountMap optimizer_jobs_by_kind;
  CountMap optimizer_jobs_by_lease_state;
  CountMap rollout_jobs_by_status;
  CountMap rollout_jobs_by_evaluation_stage;
  CountMap rollouts_by_status;
  CountMap rollouts_by_evaluation_stage;
  CountMap rollout_events_by_event_type;
  CountMap operations_by_status;
  CountMap resource_leases_by_status;
  CountMap resource_leases_by_resource_kind;
  CountMap scores_by_objective;
  CountMap scores_by_evaluation_stage;
  CountMap trace_annotations_by_status;
  CountMap evidence_frames_by_kind;
  CountMap verifier_jobs_by_status;
  CountMap subagent_invocations_by_status;
  CountMap invariant_violations_by_severity;
  CountMap rendered_optimizer_states_by_run_phase;
  CountMap runtime_effects_by_status;
  CountMap runtime_effects_by_lane;
  CountMap runtime_effects_by_failure_class;
  CountMap runtime_effect_admissions_by_status;
  CountMap budget_reservations_by_status;

  // Counted again after the maps: equal to budget_releases_count unless a
  // release was recorded in between.
  std::uint64_t budget_release_count = 0;
  bool has_manifest = false;
  std::vector<projections::ProjectionFreshnessRecord> projection_freshness;
  std::optional<invariants::InvariantReport> invariant_report;
  std::optional<WorkspaceStateTransitionStatus> latest_transition;
  // A rendered state is inserted once and never changed, so it shows the run as of its transition,
  // while the counts above may already include later rows.
  std::optional<runtime_records::RenderedRadizararItateRecord> latest_rendered_state;
  Json budget_status;
};

struct WorkspaceStatus {
  std::string schema_version;
  std::string db_path;
  // The whole queue by submission time, then request id.
  std::vector<WorkspaceRunRequestStatus> run_requests;
  std::vector<projections::ProjectionFreshnessRecord> projection_freshness;
  std::vector<WorkspaceRunStatus> runs;
  std::optional<invariants::InvariantReport> invariant_report;
  // Over every row of the table, the workspace rows included.
  CountMap run_requests_by_status;
  // Adding up the runs' own maps can give less than these: runs with 2 and 3 rows plus 1 row of
  // the workspace itself make 6 here, not 5.
  CountMap operations_by_status;
  CountMap resource_leases_by_status;
  CountMap resource_leases_by_resource_kind;
  CountMap projection_freshness_by_status;
  CountMap invariant_reports_by_status;
  CountMap invariant_violations_by_severity;
};

// The per-run tables counted for each run, in report order.
struct TableCount {
  // A view, not a copy: the name must outlive the entry, as a string literal does.
  std::string_view table;
  // A pointer to member, applied as `run.*entry.count = rows`. It can only name a `std::uint64_t`
  // field, so the maps and optional records have to be filled another way. A new per-run table
  // needs both a field and an entry, or its count stays 0.
  std::uint64_t WorkspaceRunStatus::*count;
};
// The span does not own its entries, so their array must outlive every use of it.
std::span<const TableCount> run_table_counts();

// The report. It writes: expired run-request leases are recovered and the
// health rows rewritten first.
Result<WorkspaceStatus> status(WorkspaceStore& store);
// The run's entry of a fresh report; absent when the workspace has no such run.
Result<std::optional<WorkspaceRunStatus>> current_optimizer_state(WorkspaceStore& store,
                                                                  std::string_view run_id);

}  // namespace quarn_optimizer_platform::workspace
