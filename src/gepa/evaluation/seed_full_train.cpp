/*
 * Closes the seed candidate's evaluation over the train rows once its rollouts have been tallied.
 * A seed without a single score ends the run as failed. Otherwise the result is stored on the
 * seed, which becomes the best candidate, then saved in a snapshot and a checkpoint, and announced
 * through events and candidate transitions. The active evaluation is released only after all of
 * these, so an error on the way returns before the release; last, the run goes back to ready and
 * on to the start of a generation.
 */
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gepa/engine/scoring.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/run/projections.hpp"
#include "gepa/evaluation/stage_finalization.hpp"
#include "gepa/evaluation/stage_finalization_internal.hpp"
#include "platform/state_machine.hpp"

namespace quarn_gepa {

namespace {

using quarn_optimizer_platform::json::finite_or_null;
using quarn_optimizer_platform::state_machine::OptimizerRunState;
using quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger;

// Shared by the stopper snapshot, the checkpoint and the move to the generation start, so all
// three give the same reason.
constexpr std::string_view kSeedReason = "seed full-train evaluation completed";

// A seed none of whose train rows was scored gives the proposer no evidence
// and every later candidate nothing to be compared with: the run ends here,
// before a proposer is paid, naming the first failure (the cause to mend).
Result<GepaAdvanceOutcome> fail_unscored_seed(GepaRunContext& context, GepaRunState& state,
                                              const std::string& seed_id,
                                              const engine::CandidateEvaluation& tally) {
  std::string message = fmt::format(
      "seed candidate {} has no scored train row: all {} of its rollouts failed", seed_id,
      tally.failed_attempts.size());
  // Failures with an empty message are passed over, so the one quoted is the first that says
  // something. If none does, the message ends after the count.
  for (const auto& attempt : tally.failed_attempts) {
    if (attempt.failure.message.empty()) continue;
    message += "; first failure: " + attempt.failure.message;
    break;
  }
  Json failure = Json::object();
  failure["error_code"] = "gepa_seed_unscored";
  failure["message"] = message;
  // The failed state is recorded before the terminal outcome is returned; if recording fails, the
  // caller gets that error and no terminal action.
  QUARN_CHECK(terminalize_gepa_run_state(context, state, GepaCursorPhase::Failed, "failed",
                                         message, failure));
  return GepaAdvanceOutcome{GepaTickAction::terminal(context.run_id(), "failed"), std::nullopt,
                            message, true};
}

}  // namespace

Result<GepaAdvanceOutcome> finalize_seed_full_train(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    engine::GepaActiveEvaluation evaluation,
                                                    engine::CandidateEvaluation tally) {
  // Without an index the seed is taken to be at position 0, where start_seed_full_train also looks
  // for it.
  const std::size_t seed_index = evaluation.candidate_index.value_or(0);
  if (seed_index >= state.candidates.size()) {
    return OptimizerError::invariant(fmt::format("seed candidate index {} is missing", seed_index));
  }
  auto& seed = state.candidates[seed_index];
  // Tested before anything is written to the seed, so an unscored one keeps its status and does
  // not become the best candidate. Partial failure passes: one score beside nine failures is
  // enough to go on.
  if (tally.scores.empty()) return fail_unscored_seed(context, state, seed.candidate_id, tally);
  seed.status = std::string(engine::kStatusFullTrainEvaluated);
  seed.train_reward = tally.mean_reward;
  seed.train_scores = tally.scores;
  // The frames are moved out of `tally`, so nothing below may read them; its reward and rollout
  // count stay usable.
  seed.sensor_frames.insert(seed.sensor_frames.end(),
                            std::make_move_iterator(tally.sensor_frames.begin()),
                            std::make_move_iterator(tally.sensor_frames.end()));
  // The snapshot is given the registry and an index, not the tally, so the new fields must be on
  // the seed before this call.
  QUARN_CHECK(persist_candidate_snapshot(context, state.candidates, seed_index));
  // Set without comparing rewards, which holds only while no other candidate has been evaluated.
  state.best_candidate_index = seed_index;
  const std::string seed_id = seed.candidate_id;

  // The delta covers this stage's rollouts alone, whereas the checkpoint below takes the run's
  // total from `state`.
  stage_finalization::push_stage_stopper_snapshot(
      context, state,
      {.reason = kSeedReason,
       .generation = std::nullopt,
       .candidate_id = seed_id,
       .stage = engine::kStageSeedFullTrain,
       .rollout_delta = tally.rollout_count,
       .average_reward = tally.mean_reward});

  auto members = engine::frontier_members(state.candidates);
  // Taken now because `members` is moved into the checkpoint call below, after which its size can
  // no longer be relied on.
  const std::uint64_t frontier_count = members.size();
  quarn_optimizer_platform::checkpoints::CheckpointInput checkpoint;
  checkpoint.checkpoint_kind = "evaluation_boundary";
  checkpoint.status = "completed";
  checkpoint.reason = std::string(kSeedReason);
  checkpoint.candidate_id = seed_id;
  checkpoint.evaluation_stage = std::string(engine::kStageSeedFullTrain);
  checkpoint.best_candidate_id = seed_id;
  checkpoint.candidate_count = state.candidates.size();
  checkpoint.frontier_count = frontier_count;
  checkpoint.rollout_count = state.rollout_count;
  checkpoint.cost_usd = state.cost_usd;
  checkpoint.usage = state.usage.to_json();
  checkpoint.metadata = Json::object({{"stage", std::string(engine::kStageSeedFullTrain)}});
  QUARN_CHECK(record_checkpoint_snapshot(context, state.checkpoint_sequence, std::move(checkpoint),
                                         {.best_idx = state.best_candidate_index,
                                          .frontier = std::move(members),
                                          .config = context.config,
                                          .candidates = state.candidates,
                                          .state_machine = context.state_machine,
                                          .usage = state.usage,
                                          .rollout_count = state.rollout_count,
                                          .cost_usd = state.cost_usd}));

  Json fields = Json::object();
  fields["candidate_id"] = seed_id;
  // JSON has no NaN or infinity, so a mean that is not finite is written as null.
  fields["train_reward"] = finite_or_null(tally.mean_reward);
  QUARN_CHECK(context.events.emit("candidate.evaluated", "Seed candidate evaluated", fields));

  // The payloads build on one another: the event carries id and reward, this one adds the stage,
  // and the accepted one adds the seed flag.
  Json evaluated = fields;
  evaluated["stage"] = std::string(engine::kStageSeedFullTrain);
  QUARN_CHECK(stage_finalization::candidate_transition(
      context, seed_id, std::nullopt, evaluation.generation,
      machines::CandidateState::FullTrainEvaluated, machines::CandidateTrigger::EvaluationFinished,
      evaluated));
  Json accepted = evaluated;
  accepted["seed"] = true;
  // Acceptance follows at once, with no reward threshold or parent comparison. It must come
  // second, as the candidate is first recorded as evaluated.
  QUARN_CHECK(stage_finalization::candidate_transition(
      context, seed_id, std::nullopt, evaluation.generation, machines::CandidateState::Accepted,
      machines::CandidateTrigger::FullTrainAccepted, std::move(accepted)));

  // Every member of the seed's frontier is new.
  QUARN_TRY(Json frontier,
            frontier_snapshot_value(state.candidates, resources.train_rows,
                                    state.best_candidate_index, std::nullopt, "seed_full_train",
                                    seed_id, std::optional<std::set<std::string>>(std::in_place)));
  QUARN_CHECK(context.events.emit("frontier.updated", "Frontier updated", std::move(frontier)));

  // Must precede the move to the next generation: advance_rollout_stage would find a completed
  // evaluation still active for this stage and finalize it a second time.
  stage_finalization::release_active_evaluation(state);
  // Ready is one of the two states from which transition_to_rollout_running can queue the next
  // rollouts.
  QUARN_CHECK(transition_run_from(context, OptimizerRunState::Evaluating, OptimizerRunState::Ready,
                                  OptimizerTransitionTrigger::EvaluationFinished,
                                  "Seed candidate evaluation finished",
                                  Json::object({{"candidate_id", seed_id}})));
  return move_to_generation_start(context, state, resources, kSeedReason);
}

}  // namespace quarn_gepa
