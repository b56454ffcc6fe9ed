#include <set>
#include <string>

#include "gepa/engine/scoring.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/generation.hpp"
#include "gepa/run/projections.hpp"
#include "platform/base/system.hpp"

namespace quarn_gepa {

namespace state_machine = quarn_optimizer_platform::state_machine;
using state_machine::OptimizerRunState;
using state_machine::OptimizerTransitionTrigger;

namespace {
constexpr std::string_view kGenerationCompleted = "generation evaluation completed";
constexpr std::string_view kGenerationCompleteStage = "generation_complete";
}  // namespace

Result<GepaAdvanceOutcome> complete_generation_boundary(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        GepaStepResources& resources) {
  const std::uint64_t generation = state.cursor.generation;
  QUARN_CHECK(transition_run_from(context, OptimizerRunState::RolloutQueueing,
                                  OptimizerRunState::Ready,
                                  OptimizerTransitionTrigger::EvaluationFinished,
                                  "Generation evaluation finished", Json{{"generation", generation}}));

  QUARN_TRY(Json frontier_snapshot,
            frontier_snapshot_value(state.candidates, resources.train_rows,
                                    state.best_candidate_index, generation,
                                    kGenerationCompleteStage, std::nullopt,
                                    std::set<std::string>{}));
  QUARN_CHECK(context.events.emit("frontier.snapshot", "Frontier generation snapshot",
                                  std::move(frontier_snapshot)));

  auto frontier = engine::frontier_members(state.candidates);
  const std::uint64_t frontier_count = frontier.size();

  std::optional<std::string> best_id;
  if (state.best_candidate_index && *state.best_candidate_index < state.candidates.size()) {
    best_id = state.candidates[*state.best_candidate_index].candidate_id;
  }

  quarn_optimizer_platform::checkpoints::CheckpointInput input;
  input.checkpoint_kind = "generation_boundary";
  input.status = "completed";
  input.reason = std::string(kGenerationCompleted);
  // The generation that just ended; the cursor checkpoint below carries the next one.
  input.generation = generation;
  input.candidate_id = best_id;
  input.best_candidate_id = best_id;
  input.evaluation_stage = std::string(kGenerationCompleteStage);
  input.candidate_count = state.candidates.size();
  input.frontier_count = frontier_count;
  input.rollout_count = state.rollout_count;
  input.cost_usd = state.cost_usd;
  input.usage = state.usage.to_json();
  input.metadata = Json{{"generation", generation}, {"stage", kGenerationCompleteStage}};
  QUARN_CHECK(record_checkpoint_snapshot(
      context, state.checkpoint_sequence, std::move(input),
      CheckpointSnapshotState{state.best_candidate_index, std::move(frontier), context.config,
                              state.candidates, context.state_machine, state.usage,
                              state.rollout_count, state.cost_usd}));

  state.cursor.generation = generation + 1;
  state.cursor.proposal_index = 0;
  state.proposal_queue.clear();
  state.active_evaluation.reset();
  // As on every move to "generation_start": a pending id left behind would
  // make every later step advance the finished job again and the run wait
  // for ever.
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();

  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::GenerationStart,
                                     "completed", kGenerationCompleted));
  // What the generation's steps built and freed (texts, row batches, replies)
  // the allocator keeps for reuse in every thread's arena; handed back once a
  // generation, the process holds what the live run does, not the sum of
  // each arena's peak.
  quarn_optimizer_platform::system::release_free_memory();
  return GepaAdvanceOutcome{
      GepaTickAction::stage_entered(context.run_id(), "generation_boundary"), std::nullopt,
      std::string(kGenerationCompleted), false};
}

}  // namespace quarn_gepa
