#pragma once

// The run invariants: the row counts of one run, the report that checks them
// against each other, and the stored reports.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/invariants.hpp"

namespace quarn_optimizer_platform::workspace {

// Row counts of one run. A field named after a table counts that table's rows
// of the run; the others are filled by their own query.
struct RunHealthCounts {
  std::uint64_t resolved_run_configs = 0;
  std::uint64_t container_contract_snapshots = 0;
  std::uint64_t prompt_program_snapshots = 0;
  std::uint64_t taskset_snapshots = 0;
  std::uint64_t run_limits = 0;
  std::uint64_t rendered_optimizer_states = 0;
  std::uint64_t runtime_effects = 0;
  std::uint64_t runtime_effect_admissions = 0;
  std::uint64_t budget_reservations = 0;
  std::uint64_t budget_commits = 0;
  std::uint64_t budget_releases = 0;
  std::uint64_t active_budget_reservations = 0;
  std::uint64_t candidates = 0;
  std::uint64_t parented_candidates = 0;
  std::uint64_t train_frontier_candidates = 0;
  std::uint64_t candidate_seed_rewards = 0;
  std::uint64_t candidate_payloads = 0;
  std::uint64_t candidate_deltas = 0;
  std::uint64_t acceptance_decisions = 0;
  std::uint64_t frontier_cells = 0;
  std::uint64_t plan_links = 0;
  std::uint64_t cache_profiles = 0;
  std::uint64_t cache_accesses = 0;
  std::uint64_t materializations = 0;
  std::uint64_t evaluation_cache = 0;
  std::uint64_t evaluation_cache_expected = 0;
  std::uint64_t cache_profile_access_total = 0;
  std::uint64_t event_stream_events = 0;
  std::uint64_t usage_ledger = 0;
  std::uint64_t usage_ledger_expected = 0;
  std::uint64_t stopper_states = 0;
  std::uint64_t checkpoints = 0;
  std::uint64_t rollout_jobs = 0;
  std::uint64_t sensor_frames = 0;
  std::uint64_t rollouts = 0;
  std::uint64_t rollout_events = 0;
  std::uint64_t objective_sets = 0;
  std::uint64_t objectives = 0;
  std::uint64_t scores = 0;
  std::uint64_t score_vector_sources = 0;
  std::uint64_t score_vectors = 0;
  std::uint64_t pareto_comparisons = 0;
  std::uint64_t trace_annotations = 0;
  std::uint64_t evidence_frames = 0;
  std::uint64_t verifier_jobs = 0;
  std::uint64_t subagent_invocations = 0;
  std::uint64_t manifests = 0;
  std::uint64_t state_transitions = 0;
  std::uint64_t active_resource_leases = 0;

  friend bool operator==(const RunHealthCounts&, const RunHealthCounts&) = default;
};

// One field of `RunHealthCounts` and how it is counted: `table` for a plain
// count of the run's rows, else `sql` with the run id bound as ?1.
struct RunHealthCountField {
  std::string_view name;
  std::uint64_t RunHealthCounts::*member;
  std::string_view table;
  std::string_view sql;
};

// The 49 fields in declared order.
std::span<const RunHealthCountField> run_health_count_fields();

// Every field by its query, in field order.
Result<RunHealthCounts> fill_run_health_counts(sqlite::Connection& connection,
                                               std::string_view run_id);

// "failed", "completed" and "cancelled" exactly.
bool is_terminal_run_state(std::string_view state);

// The 40 run checks in order; pure.
invariants::InvariantReport build_run_invariant_report(std::string_view run_id,
                                                       std::string_view state,
                                                       std::optional<std::string> best_candidate_id,
                                                       const RunHealthCounts& counts,
                                                       std::string_view checked_at);

// Replaces the report row of the report's run id and its violation rows.
Status upsert_invariant_report(sqlite::Connection& connection,
                               const invariants::InvariantReport& report);
// The newest stored report of the run id, absent when there is none.
Result<std::optional<invariants::InvariantReport>> invariant_report_for_run(
    sqlite::Connection& connection, std::string_view run_id);

}  // namespace quarn_optimizer_platform::workspace
