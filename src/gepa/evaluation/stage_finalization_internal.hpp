#pragma once

// What the stage finalizers share: the step outcome of a phase, the
// candidate-entity transition and the stopper snapshot of a finished stage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gepa/machines/machines.hpp"
#include "gepa/engine/records.hpp"
#include "gepa/run.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa::stage_finalization {

// No run result, the phase (or stage) entered, not finished.
GepaAdvanceOutcome phase_outcome(const GepaRunContext& context, GepaCursorPhase phase,
                                 std::string_view message);

Status candidate_transition(GepaRunContext& context, std::string_view candidate_id,
                            const std::optional<std::string>& parent_id, std::uint64_t generation,
                            machines::CandidateState state, machines::CandidateTrigger trigger,
                            Json metadata);

// The stopper snapshot taken when a stage is finalized: the run's budget
// status with its rollout count and cost, the stage's rollout delta and mean
// reward in the metadata.
struct StageStopperSnapshot {
  std::string_view reason;
  std::optional<std::uint64_t> generation;
  std::string_view candidate_id;
  std::string_view stage;
  std::uint64_t rollout_delta = 0;
  double average_reward = 0.0;
};
void push_stage_stopper_snapshot(GepaRunContext& context, GepaRunState& state,
                                 const StageStopperSnapshot& snapshot);

// Clears the run's active evaluation of a finished stage. Its frames (a
// full train's thousand) are freed on a worker thread, while the run goes on
// to plan the next stage.
void release_active_evaluation(GepaRunState& state);

}  // namespace quarn_gepa::stage_finalization
