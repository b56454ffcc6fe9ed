/*
 * Settles candidates whose full-train rollouts have finished: the tally goes into the candidate
 * record, the record is compared with the current best on the train rows both have scored, and the
 * candidate is marked accepted or rejected. The single and the group entry point feed the same
 * decision routine, then move the proposal index, release the active evaluation and hand the run
 * back to the proposer. Decisions are linked through GepaRunState, since an accepted candidate
 * becomes the best index that the next decision reads. Events and transitions follow only once the
 * record has been updated and persisted.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/engine/scoring.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/evaluation/stage_finalization.hpp"
#include "gepa/evaluation/stage_finalization_internal.hpp"

namespace quarn_gepa {

namespace {

using quarn_optimizer_platform::ok_status;
using engine::AcceptanceDecision;
using engine::CandidateEvaluation;
using quarn_optimizer_platform::json::finite_or_null;
using quarn_optimizer_platform::json::optional_number;
using quarn_optimizer_platform::json::optional_text;

constexpr std::string_view kFullTrainReason = "candidate full-train evaluation completed";

// What a full-train decision reads of its evaluation: a single evaluation
// and an entry of a grouped one carry the same four values.
struct FullTrainEntry {
  // Position in state.candidates, range-checked before it is used as a subscript.
  std::uint64_t candidate_index = 0;
  // Labels the stopper snapshot, the transitions and the frontier snapshot; it has no part in the
  // comparison.
  std::uint64_t generation = 0;
  // Read only when `decision` is empty; if absent there too, the built decision records 0.0.
  std::optional<double> parent_minibatch_reward;
  // A decision begun before full-train. Its ids and minibatch values are kept, while its
  // full-train result, reason and score are overwritten.
  std::optional<AcceptanceDecision> decision;
};

// Decides one candidate against the best full-train candidate so far. The
// reference is taken afresh for every candidate, so in a group a candidate
// accepted earlier is the bar for those after it.
Status decide_full_train_candidate(GepaRunContext& context, GepaRunState& state,
                                   const GepaStepResources& resources, FullTrainEntry entry,
                                   const CandidateEvaluation& tally) {
  const std::size_t best = state.best_candidate_index.value_or(0);
  // Taken before the record below receives its train scores, so the frontier snapshot at the end
  // can be given the members as they stood before this candidate.
  const std::set<std::string> earlier_members =
      engine::frontier_member_ids(engine::frontier_members(state.candidates));
  // Both indices are checked before the first write, so a bad one leaves the candidates untouched.
  if (entry.candidate_index >= state.candidates.size()) {
    return OptimizerError::invariant(fmt::format(
        "candidate full-train index {} is outside candidate registry", entry.candidate_index));
  }
  if (best >= state.candidates.size()) {
    return OptimizerError::invariant(
        fmt::format("best candidate index {} is outside candidate registry", best));
  }
  const std::size_t index = entry.candidate_index;
  // The reference's train reward before this candidate changes anything.
  const std::optional<double> best_train_reward = state.candidates[best].train_reward;

  // The scores must be in the record before the comparison, because the scoring calls below are
  // handed the record and not the tally.
  auto& candidate = state.candidates[index];
  candidate.status = std::string(engine::kStatusFullTrainEvaluated);
  candidate.train_reward = tally.mean_reward;
  candidate.train_scores = tally.scores;
  // Appended, so frames gathered in earlier stages stay in the record.
  candidate.sensor_frames.insert(candidate.sensor_frames.end(), tally.sensor_frames.begin(),
                                 tally.sensor_frames.end());

  const auto& gepa = context.config.gepa;
  const std::string& split = context.config.taskset.train_split;
  const std::vector<std::string> candidate_stages{std::string(engine::kStageCandidateFullTrain)};
  // The reference may be the seed, scored under the seed stage, or a candidate accepted later,
  // scored under the candidate stage, so both stages count for it. The challenger is judged on its
  // candidate full-train scores alone.
  const std::vector<std::string> reference_stages{std::string(engine::kStageSeedFullTrain),
                                                  std::string(engine::kStageCandidateFullTrain)};
  // The rows either side failed for good are left out for both.
  QUARN_TRY(const std::vector<Json> compared,
            engine::rows_scored_by_both(resources.objective_set, resources.train_rows.list(),
                                        split, candidate, candidate_stages, state.candidates[best],
                                        reference_stages));
  // This starting value is the verdict when train rows exist but none is shared. With 8 rows, 4
  // scored only by the candidate and the other 4 only by the reference, the block below is skipped
  // and no vectors are built.
  engine::ScoreVectorPreference preference =
      engine::preference_without_shared_rows(resources.objective_set);
  if (!compared.empty() || resources.train_rows.empty()) {
    // Both vectors must cover the same rows. With 10 train rows and 9 shared, each is built over
    // those 9; with all 10 shared, the full list serves.
    const std::vector<Json>& rows =
        compared.size() == resources.train_rows.size() ? resources.train_rows.list() : compared;
    QUARN_TRY(auto candidate_vector,
              engine::score_vector_for_candidate(resources.objective_set, candidate, rows,
                                                 split, candidate_stages,
                                                 engine::kStageCandidateFullTrain));
    QUARN_TRY(auto reference_vector,
              engine::score_vector_for_candidate(resources.objective_set, state.candidates[best],
                                                 rows, split, reference_stages,
                                                 "best_full_train_reference"));
    // Margin 0 and no credit for equality: a tie is not an improvement.
    QUARN_TRY(preference, engine::compare_score_vectors({
                              .objective_set = resources.objective_set,
                              .split = split,
                              .evaluation_stage = engine::kStageCandidateFullTrain,
                              .challenger = candidate_vector,
                              .incumbent = reference_vector,
                              .acceptance_criterion = gepa.acceptance_criterion,
                              .objective_acceptance = &gepa.objective_acceptance,
                              .margin = 0.0,
                          }));
  }

  auto& decided = state.candidates[index];
  AcceptanceDecision decision;
  if (entry.decision) {
    // The minibatch part is carried over as it stands; the assignments after the branch replace
    // the full-train part.
    decision = std::move(*entry.decision);
  } else {
    decision.candidate_id = decided.candidate_id;
    decision.parent_id = decided.parent_id.value_or("");
    decision.accepted_minibatch = true;
    decision.accepted_full_train = false;
    decision.candidate_minibatch_reward = decided.minibatch_reward.value_or(0.0);
    decision.parent_minibatch_reward = entry.parent_minibatch_reward.value_or(0.0);
    // Minus infinity lies below any finite reward, so an unmeasured reference cannot look better
    // than a negative reward, as 0.0 would.
    decision.best_train_reward =
        best_train_reward.value_or(-std::numeric_limits<double>::infinity());
  }
  // Set for both branches. The verdict comes from the score vector comparison; the two mean train
  // rewards are recorded beside it and are not compared here.
  decision.candidate_train_reward = tally.mean_reward;
  decision.accepted_full_train = preference.accepted;
  decision.reason = preference.reason;
  decision.comparison_result = preference.comparison_result;
  decision.score = preference.decision_score;

  // The record mirrors the verdict before it is persisted, so the snapshot carries the final
  // status and not the interim one set above.
  decided.acceptance_score = preference.decision_score;
  decided.replace_acceptance_metadata(preference.metadata);
  decided.status = preference.accepted ? std::string(engine::kStatusAccepted) : "rejected_full_train";
  QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), decided));

  // Copies, so the ids stay valid whatever the later calls do with the candidate list in `state`.
  const std::string candidate_id = decided.candidate_id;
  const std::optional<std::string> parent_id = decided.parent_id;
  stage_finalization::push_stage_stopper_snapshot(
      context, state,
      {.reason = kFullTrainReason,
       .generation = entry.generation,
       .candidate_id = candidate_id,
       .stage = engine::kStageCandidateFullTrain,
       .rollout_delta = tally.rollout_count,
       .average_reward = tally.mean_reward});

  // JSON has no NaN or infinity, hence the conversion of the mean reward. The same fields are
  // reused for the transition below, with stage and verdict added.
  Json fields = Json::object();
  fields["candidate_id"] = candidate_id;
  fields["parent_id"] = optional_text(parent_id);
  fields["train_reward"] = finite_or_null(tally.mean_reward);
  fields["best_train_reward"] = optional_number(best_train_reward);
  QUARN_CHECK(context.events.emit("candidate.full_train_evaluated",
                                  "Candidate full train evaluated", fields));

  Json evaluated = fields;
  evaluated["stage"] = std::string(engine::kStageCandidateFullTrain);
  evaluated["accepted_full_train"] = preference.accepted;
  // A candidate passes through FullTrainEvaluated before its verdict, so one decision records two
  // transitions, in this order.
  QUARN_CHECK(stage_finalization::candidate_transition(
      context, candidate_id, parent_id, entry.generation,
      machines::CandidateState::FullTrainEvaluated, machines::CandidateTrigger::EvaluationFinished,
      std::move(evaluated)));

  const Json decision_json = decision.to_json();
  QUARN_CHECK(stage_finalization::candidate_transition(
      context, candidate_id, parent_id, entry.generation,
      preference.accepted ? machines::CandidateState::Accepted
                          : machines::CandidateState::RejectedFullTrain,
      preference.accepted ? machines::CandidateTrigger::FullTrainAccepted
                          : machines::CandidateTrigger::FullTrainRejected,
      decision_json));
  if (preference.accepted) {
    QUARN_CHECK(context.events.emit("candidate.accepted", "Candidate accepted", decision_json));
  } else {
    QUARN_CHECK(context.events.emit("candidate.rejected", "Candidate rejected", decision_json));
  }

  if (preference.accepted) {
    // Must precede the snapshot, which is given the best index. In a group it also moves the bar:
    // with best 0 and candidates 3 and 5, accepting 3 means 5 is compared with 3, while rejecting
    // 3 leaves 5 to face 0.
    state.best_candidate_index = index;
    QUARN_TRY(Json frontier,
              frontier_snapshot_value(state.candidates, resources.train_rows,
                                      state.best_candidate_index, entry.generation,
                                      "candidate_accepted", candidate_id, earlier_members));
    QUARN_CHECK(context.events.emit("frontier.updated", "Frontier updated", std::move(frontier)));
  }
  return ok_status();
}

}  // namespace

// Settles one evaluation. A missing index or a failed decision returns before the proposal index
// moves and before the active evaluation is released.
Result<GepaAdvanceOutcome> finalize_candidate_full_train(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources,
                                                         engine::GepaActiveEvaluation evaluation,
                                                         engine::CandidateEvaluation tally) {
  if (!evaluation.candidate_index) {
    return OptimizerError::invariant("candidate full-train missing candidate index");
  }
  QUARN_CHECK(decide_full_train_candidate(
      context, state, resources,
      {.candidate_index = *evaluation.candidate_index,
       .generation = evaluation.generation,
       .parent_minibatch_reward = evaluation.parent_minibatch_reward,
       .decision = std::move(evaluation.decision)},
      tally));
  advance_proposal_index(context.config, state, ProposalAdvance::Next);
  stage_finalization::release_active_evaluation(state);
  return move_to_proposer_waiting(context, state, resources,
                                  "candidate full-train evaluation finished");
}

// Settles the pairs in the order given, which can change the outcome because each accepted
// candidate is the next one's reference. A failure returns at once and keeps the changes already
// made to `state` for earlier pairs.
Result<GepaAdvanceOutcome> finalize_candidate_full_train_group(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    std::vector<CandidateEvaluationPair> pairs) {
  for (auto& pair : pairs) {
    QUARN_CHECK(decide_full_train_candidate(
        context, state, resources,
        {.candidate_index = pair.entry.candidate_index,
         .generation = pair.entry.generation,
         .parent_minibatch_reward = pair.entry.parent_minibatch_reward,
         .decision = std::move(pair.entry.decision)},
        pair.tally));
  }
  // The group was started with every queued proposal of the generation.
  advance_proposal_index(context.config, state, ProposalAdvance::RestOfGeneration);
  // One active evaluation stands for the whole group, so it is released once, after the last
  // decision.
  stage_finalization::release_active_evaluation(state);
  return move_to_proposer_waiting(context, state, resources, "candidate full-train group finished");
}

}  // namespace quarn_gepa
