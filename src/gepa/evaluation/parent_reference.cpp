#include "gepa/evaluation.hpp"

#include <iterator>
#include <string>

namespace quarn_gepa {

Result<GepaAdvanceOutcome> finalize_parent_minibatch_reference(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    engine::GepaActiveEvaluation evaluation, engine::CandidateEvaluation tally) {
  if (!evaluation.candidate_index) {
    return OptimizerError::invariant("parent minibatch reference missing parent candidate index");
  }
  const std::uint64_t index = *evaluation.candidate_index;
  if (index >= state.candidates.size()) {
    return OptimizerError::invariant("parent minibatch reference index " + std::to_string(index) +
                                     " is outside candidate registry");
  }
  // Only the parent's frames grow: its status, rewards and frontier standing
  // belong to its own evaluations.
  auto& parent = state.candidates[static_cast<std::size_t>(index)];
  parent.sensor_frames.insert(parent.sensor_frames.end(),
                              std::make_move_iterator(tally.sensor_frames.begin()),
                              std::make_move_iterator(tally.sensor_frames.end()));
  QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), parent));
  QUARN_CHECK(context.events.emit(
      "parent_minibatch_reference.completed", "Parent minibatch reference completed",
      Json{{"candidate_id", parent.candidate_id},
           {"generation", evaluation.generation},
           {"proposal_index", evaluation.proposal_index},
           {"reward", quarn_optimizer_platform::json::finite_or_null(tally.mean_reward)},
           {"row_count", evaluation.row_ids.size()}}));
  // Its totals are already in the run's; left active, a later step would
  // finalize (and count) the same reference again.
  state.active_evaluation.reset();
  return move_to_proposer_waiting(context, state, resources, "parent minibatch reference evaluated");
}

}  // namespace quarn_gepa
