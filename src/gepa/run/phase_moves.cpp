/*
 * Holds the shared steps that move a run into its next phase, and the bookkeeping for stopper
 * snapshots. Both moves persist the run state under the new cursor phase before they build the
 * outcome that reports the stage as entered. The stopper part stamps each record with a running
 * sequence number and the configured rollout and cost limits.
 */
#include "gepa/run.hpp"
#include "platform/base/numbers.hpp"

namespace quarn_gepa {

namespace state_machine = quarn_optimizer_platform::state_machine;
namespace stopper = quarn_optimizer_platform::stopper;

Result<GepaAdvanceOutcome> move_to_generation_start(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    std::string_view message) {
  // The finished evaluation and the pending ids are cleared before the persist, so the state
  // handed to it no longer points at work from the previous phase.
  state.active_evaluation.reset();
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::GenerationStart,
                                     "completed", message));
  return GepaAdvanceOutcome{
      GepaTickAction::stage_entered(context.run_id(),
                                    std::string(planner::as_str(GepaCursorPhase::GenerationStart))),
      std::nullopt, std::string(message), false};
}

Result<GepaAdvanceOutcome> move_to_proposer_waiting(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    std::string_view message) {
  // The run state machine leaves Evaluating before the cursor is persisted as waiting for the
  // proposer. Unlike the move above, this one leaves the active evaluation and the pending ids as
  // they are.
  QUARN_CHECK(transition_run_from(context, state_machine::OptimizerRunState::Evaluating,
                                  state_machine::OptimizerRunState::RolloutQueueing,
                                  state_machine::OptimizerTransitionTrigger::EvaluationFinished,
                                  "Candidate evaluation finished",
                                  Json{{"generation", state.cursor.generation}}));
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::ProposerWaiting,
                                     "completed", message));
  return GepaAdvanceOutcome{
      GepaTickAction::stage_entered(context.run_id(),
                                    std::string(planner::as_str(GepaCursorPhase::ProposerWaiting))),
      std::nullopt, std::string(message), false};
}

std::uint64_t configured_max_total_rollouts(
    const quarn_optimizer_platform::config::GepaConfig& gepa) {
  // Once either split limit is set, the other defaults to the whole total: a total of 100 with
  // only a train limit of 60 gives 60 + 100 = 160. The sum saturates instead of wrapping to a
  // small limit.
  if (!gepa.max_train_rollouts && !gepa.max_heldout_rollouts) return gepa.max_total_rollouts;
  return quarn_optimizer_platform::numbers::saturating_add(
      gepa.max_train_rollouts.value_or(gepa.max_total_rollouts),
      gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts));
}

void push_stopper_snapshot(std::vector<stopper::StopperStateRecord>& stopper_states,
                           std::uint64_t& stopper_sequence, const QuarnOptimizerConfig& config,
                           stopper::StopperStateInput input,
                           const quarn_optimizer_platform::system::Clock& clock) {
  // Raised before use, so a counter at 0 gives the first record number 1. The caller owns the
  // counter and must pass the same one each time to keep the numbers rising; whatever `input` held
  // in the three fields set here is overwritten.
  ++stopper_sequence;
  input.sequence_number = stopper_sequence;
  input.max_total_rollouts = configured_max_total_rollouts(config.gepa);
  input.max_cost_usd = config.gepa.max_cost_usd;
  stopper_states.push_back(stopper::StopperStateRecord::from_input(std::move(input), clock));
}

}  // namespace quarn_gepa
