#pragma once

// Per-run listings of whole tables, decoded, in a fixed order. A view
// borrows an open store and never writes, caches or changes it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/artifacts.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/limits.hpp"
#include "platform/rollouts.hpp"
#include "platform/runtime_records.hpp"
#include "platform/sensors.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_optimizer_platform::workspace {

class WorkspaceView {
 public:
  explicit WorkspaceView(WorkspaceStore& store) : store_(&store) {}

  Result<std::vector<artifacts::ArtifactRef>> artifact_refs(std::string_view run_id) const;
  Result<std::vector<sensors::SensorFrame>> sensor_frames(std::string_view run_id) const;
  // The frames as the run holds them, in the order they were first stored,
  // which is the order a candidate's frames were evaluated in (a frame's row
  // is only ever updated in place): a restored candidate gets its frames back
  // as the live one held them. A frame whose row holds its metadata
  // compacted while the run goes on is read from the full form kept beside
  // it; the others (and every frame of a workspace written before such rows
  // were) from their rows.
  Result<std::vector<sensors::SensorFrame>> sensor_frames_as_recorded(std::string_view run_id) const;
  Result<std::vector<rollouts::RolloutRecord>> rollout_records(std::string_view run_id) const;
  Result<std::vector<json::Json>> candidate_records(std::string_view run_id) const;
  // The one candidate stored under `candidate_id`; none when there is none.
  Result<std::optional<json::Json>> candidate_record(std::string_view run_id,
                                                     std::string_view candidate_id) const;
  // The rollouts stored under `id` as their record id or their rollout id,
  // in the order of `rollout_records`.
  Result<std::vector<rollouts::RolloutRecord>> rollout_records_with_id(std::string_view run_id,
                                                                       std::string_view id) const;
  // The rollouts stored under one candidate, in the order of
  // `rollout_records`.
  Result<std::vector<rollouts::RolloutRecord>> candidate_rollout_records(
      std::string_view run_id, std::string_view candidate_id) const;
  Result<std::vector<limits::RunLimitsRecord>> run_limit_records(std::string_view run_id) const;
  // Whether the run has any run-limit record, reading none of them.
  Result<bool> has_run_limit_records(std::string_view run_id) const;
  Result<std::vector<limits::BudgetCommitRecord>> budget_commit_records(
      std::string_view run_id) const;
  Result<std::vector<runtime_records::RuntimeEffectRecord>> runtime_effect_records(
      std::string_view run_id) const;
  Result<std::vector<runtime_records::RunPhaseTimingRecord>> run_phase_timing_records(
      std::string_view run_id) const;
  // The same records in the same order, each with only what a summary of
  // the proposer and rollout lanes reads (lane, finish, wall seconds, item
  // count), taken from their columns; the other lanes are left out.
  Result<std::vector<runtime_records::RunPhaseTimingRecord>> lane_timing_summary_records(
      std::string_view run_id) const;
  Result<std::vector<limits::BudgetReservationRecord>> budget_reservation_records(
      std::string_view run_id) const;
  // The stored per-seed rewards; when none are stored, one record derived
  // from each sensor frame (nothing is written back).
  Result<std::vector<json::Json>> candidate_seed_reward_records(std::string_view run_id) const;
  Result<std::vector<limits::RuntimeEffectAdmissionRecord>> runtime_effect_admission_records(
      std::string_view run_id) const;
  // `rollout_id` may be the container's id of the rollout or its record id.
  Result<std::vector<rollouts::RolloutEventRecord>> rollout_event_records_for_rollout(
      std::string_view run_id, std::string_view rollout_id) const;

 private:
  WorkspaceStore* store_;
};

// What a run's document takes from its own workspace's run row: its usage
// and its rollout count.
struct RunRowFacts {
  json::Json usage;
  std::uint64_t rollouts = 0;
};

// Two indexed reads instead of the run's whole status report, which counts
// every table of the run and rewrites its health rows: a read route writes
// nothing, and its cost does not grow with the run. Absent when the
// workspace has no row for the run yet.
Result<std::optional<RunRowFacts>> run_row_facts(WorkspaceStore& run_workspace,
                                                 std::string_view run_id);

}  // namespace quarn_optimizer_platform::workspace
