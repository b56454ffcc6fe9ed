/*
 * Small steps for closing an evaluation stage, working in place on the caller's run state and
 * keeping none of their own. A stopper snapshot reads the rollout and cost totals as they stand,
 * so a stage's usage shows in it only if added beforehand. Releasing the active evaluation ends
 * its lifetime in the run state, so whatever is still needed must be copied or moved out first.
 */
#include "gepa/evaluation/stage_finalization_internal.hpp"

#include <limits>
#include <string>
#include <utility>

#include "gepa/evaluation.hpp"
#include "gepa/evaluation/stage_finalization.hpp"
#include "platform/base/json.hpp"
#include "platform/base/parallel.hpp"
#include "platform/stopper.hpp"

namespace quarn_gepa {

void advance_proposal_index(const QuarnOptimizerConfig& config, GepaRunState& state,
                            ProposalAdvance advance) {
  // An unset mode counts as serial, so the index moves under a default configuration too.
  const auto mode =
      config.gepa.pipeline.mode.value_or(quarn_optimizer_platform::config::GepaPipelineMode::SyncSerial);
  if (mode != quarn_optimizer_platform::config::GepaPipelineMode::SyncSerial) return;
  if (advance == ProposalAdvance::Next) {
    state.cursor.proposal_index += 1;
  } else {
    // One past the last proposal: with four queued and the index at 1, this gives 4, where `Next`
    // gives 2.
    state.cursor.proposal_index = state.proposal_queue.size();
  }
}

}  // namespace quarn_gepa

namespace quarn_gepa::stage_finalization {

GepaAdvanceOutcome phase_outcome(const GepaRunContext& context, GepaCursorPhase phase,
                                 std::string_view message) {
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::stage_entered(context.run_id(), std::string(planner::as_str(phase)));
  outcome.message = std::string(message);
  outcome.finished = false;
  return outcome;
}

Status candidate_transition(GepaRunContext& context, std::string_view candidate_id,
                            const std::optional<std::string>& parent_id, std::uint64_t generation,
                            machines::CandidateState state, machines::CandidateTrigger trigger,
                            Json metadata) {
  // The view borrows the caller's string, so `parent_id` must outlive the call below; no parent
  // stays absent rather than becoming an empty id.
  std::optional<std::string_view> parent;
  if (parent_id) parent = *parent_id;
  return record_candidate_transition(context, candidate_id, parent, generation, state, trigger,
                                     std::move(metadata));
}

void push_stage_stopper_snapshot(GepaRunContext& context, GepaRunState& state,
                                 const StageStopperSnapshot& snapshot) {
  const std::string status = budget_status(context, state.rollout_count, state.cost_usd);
  quarn_optimizer_platform::stopper::Metadata metadata;
  metadata["stage"] = std::string(snapshot.stage);
  // Without a generation the key is left out, not written as null.
  if (snapshot.generation) metadata["generation"] = *snapshot.generation;
  metadata["rollout_delta"] = snapshot.rollout_delta;
  // JSON has no NaN or infinity, so a non-finite mean is stored as null.
  metadata["average_reward"] = quarn_optimizer_platform::json::finite_or_null(snapshot.average_reward);
  quarn_optimizer_platform::stopper::StopperStateInput input;
  input.generation = snapshot.generation;
  input.status = status;
  input.reason = snapshot.reason;
  input.candidate_id = snapshot.candidate_id;
  input.evaluation_stage = snapshot.stage;
  input.rollout_count = state.rollout_count;
  input.cost_usd = state.cost_usd;
  input.metadata = std::move(metadata);
  push_stopper_snapshot(state.stopper_states, state.stopper_sequence, context.config,
                        std::move(input));
}

void release_active_evaluation(GepaRunState& state) {
  if (!state.active_evaluation) return;
  // Frames may sit on the evaluation or on its grouped candidates, so both are counted: 0 on top
  // with entries of 3 and 5 gives 8, which takes the background path.
  std::size_t frames = state.active_evaluation->sensor_frames.size();
  for (const auto& entry : state.active_evaluation->candidate_evaluations) {
    frames += entry.sensor_frames.size();
  }
  if (frames == 0) {
    state.active_evaluation.reset();
    return;
  }
  quarn_optimizer_platform::parallel::free_in_background(std::move(*state.active_evaluation));
  // Moving the value out leaves the optional engaged; without this reset the state would still
  // seem to have an active evaluation.
  state.active_evaluation.reset();
}

}  // namespace quarn_gepa::stage_finalization
