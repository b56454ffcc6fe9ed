/*
 * Settles candidates whose minibatch rollouts have finished. Each one is compared with its
 * parent's stored reference scores over the same rows, then rejected, deferred for lack of budget,
 * or passed on to full-train evaluation. The single and the grouped path share the judgement and
 * the transition helpers, and differ in how they treat the budget and the proposal index. Judging
 * comes first, since it puts the new frames on the candidate and fills the decision that the later
 * steps extend. The run state's active evaluation is then either cleared on the way back to the
 * proposer or replaced by the full-train evaluation before the state is persisted.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/engine/scoring.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "gepa/evaluation/stage_finalization.hpp"
#include "gepa/evaluation/stage_finalization_internal.hpp"
#include "platform/base/numbers.hpp"

namespace quarn_gepa {

namespace {

using quarn_optimizer_platform::ok_status;
using engine::AcceptanceDecision;
using engine::CandidateEvaluation;
using quarn_optimizer_platform::json::finite_or_null;
using quarn_optimizer_platform::scores::ScoreVectorRecord;

// The values written to a candidate's `status` here. There is none for acceptance: a candidate
// that passes keeps the evaluated status, and its acceptance shows in the transition.
constexpr std::string_view kStatusMinibatchEvaluated = "minibatch_evaluated";
constexpr std::string_view kStatusRejectedMinibatch = "rejected_minibatch";
constexpr std::string_view kStatusDeferredBudget = "deferred_budget";
// The reason given to the stopper snapshot, unrelated to the reason in the acceptance decision.
constexpr std::string_view kMinibatchReason = "candidate minibatch evaluation completed";

// Where one candidate's minibatch comparison leaves it.
struct MinibatchJudgement {
  // Leaves the comparison without a reason. Rejection and deferral fill one in; an accepted
  // candidate takes the decision on to full-train as it is.
  AcceptanceDecision decision;
  // The same value as the decision's parent reward, kept apart so that it can be handed to the
  // full-train evaluation.
  double parent_reward = 0.0;
  bool accepted = false;
  // The comparison's reason, given to the decision only on rejection.
  std::string comparison_reason;
};

// What the single and the grouped finalization share per candidate: the
// result on the candidate, both score vectors over the same rows, the
// comparison with the parent's reference, and its report (candidate
// snapshot, stopper snapshot, event, candidate transition).
Result<MinibatchJudgement> judge_minibatch_candidate(GepaRunContext& context, GepaRunState& state,
                                                     const GepaStepResources& resources,
                                                     std::uint64_t candidate_index,
                                                     std::size_t parent_index,
                                                     std::uint64_t generation,
                                                     std::uint64_t proposal_index,
                                                     const CandidateEvaluation& tally) {
  const auto& gepa = context.config.gepa;
  const std::string& split = context.config.taskset.train_split;
  // The rows are worked out from the sampler settings, the generation and the proposal index, not
  // read from the evaluation. Callers must pass the numbers that belong to this evaluation, or the
  // scores are looked up for other rows.
  const std::vector<Json> rows =
      minibatch_rows(resources.minibatch_rows, gepa.batch_sampler, gepa.minibatch_size, generation,
                     proposal_index, gepa.proposals_per_generation);
  // A copy, since it is used in messages, events and the decision long after the registry entry
  // has been looked up.
  const std::string parent_id = state.candidates[parent_index].candidate_id;
  QUARN_TRY(const auto parent_covers_rows,
            parent_minibatch_reward_for_rows(state.candidates[parent_index].sensor_frames, rows,
                                             split));
  // Checked before the candidate is touched, so this failure leaves the run state as it was.
  if (!parent_covers_rows) {
    return OptimizerError::invariant(fmt::format(
        "parent candidate {} is missing minibatch reference scores for generation {}", parent_id,
        generation));
  }
  // The grouped path can arrive with an index outside the registry, because it may take the parent
  // from the entry; the single path has already checked its index.
  if (candidate_index >= state.candidates.size()) {
    return OptimizerError::invariant(fmt::format(
        "candidate minibatch index {} is outside candidate registry", candidate_index));
  }
  {
    // The frames must be on the candidate before the comparison below, which takes the candidate
    // itself and not the tally. They are appended to those of earlier stages, so a second call for
    // the same evaluation would add them twice.
    auto& candidate = state.candidates[candidate_index];
    candidate.status = std::string(kStatusMinibatchEvaluated);
    candidate.minibatch_reward = tally.mean_reward;
    candidate.minibatch_scores = tally.scores;
    candidate.sensor_frames.insert(candidate.sensor_frames.end(), tally.sensor_frames.begin(),
                                   tally.sensor_frames.end());
  }
  const auto& candidate = state.candidates[candidate_index];
  const auto& parent = state.candidates[parent_index];
  // The two sides were scored under different stages, so each needs its own stage list when its
  // scores are looked up.
  const std::vector<std::string> candidate_stages{std::string(engine::kStageCandidateMinibatch)};
  const std::vector<std::string> parent_stages{
      std::string(engine::kStageParentMinibatchReference)};
  // The parent's reference covers every row: the candidate's rows that
  // failed for good are left out on both sides, and the parent's reward is
  // taken over the rows compared.
  QUARN_TRY(const std::vector<Json> compared,
            engine::rows_scored_by_both(resources.objective_set, rows, split, candidate,
                                        candidate_stages, parent, parent_stages));
  QUARN_TRY(const auto parent_reference,
            parent_minibatch_reward_for_rows(parent.sensor_frames, compared, split));
  // With no shared rows the parent's reward over the whole minibatch stands in, and it also serves
  // when the shared rows yield no value. The reported parent reward is thus present in every case.
  const double parent_reward =
      compared.empty() ? *parent_covers_rows : parent_reference.value_or(*parent_covers_rows);
  Json candidate_task_ids = Json::array();
  Json parent_task_ids = Json::array();
  // Alignment is taken over the full minibatch, including rows that the comparison leaves out.
  QUARN_TRY(Json alignment, minibatch_reflection_alignment(rows, resources.reflection_rows));
  // The outcome when no row was scored on both sides. It is overwritten below as soon as there is
  // something to compare.
  engine::ScoreVectorPreference preference =
      engine::preference_without_shared_rows(resources.objective_set);
  if (!compared.empty()) {
    // Both vectors are built from `compared`, not `rows`, so that a row that failed for the
    // candidate does not count on the parent's side alone.
    QUARN_TRY(ScoreVectorRecord candidate_vector,
              engine::score_vector_for_candidate(resources.objective_set, candidate, compared,
                                                 split, candidate_stages,
                                                 engine::kStageCandidateMinibatch));
    QUARN_TRY(ScoreVectorRecord parent_vector,
              engine::score_vector_for_candidate(resources.objective_set, parent, compared, split,
                                                 parent_stages,
                                                 engine::kStageParentMinibatchReference));
    // Comes before the comparison, so vectors that do not pair up end the call instead of
    // producing a preference.
    QUARN_CHECK(ensure_paired_minibatch_score_vectors(candidate_vector, parent_vector));
    candidate_task_ids = candidate_vector.task_ids;
    parent_task_ids = parent_vector.task_ids;
    QUARN_TRY(preference, engine::compare_score_vectors({
                              .objective_set = resources.objective_set,
                              .split = split,
                              .evaluation_stage = engine::kStageCandidateMinibatch,
                              .challenger = candidate_vector,
                              .incumbent = parent_vector,
                              .acceptance_criterion = gepa.minibatch_acceptance_criterion,
                              .objective_acceptance = &gepa.objective_acceptance,
                              .margin = gepa.minibatch_accept_margin,
                          }));
  }

  // Without a best candidate yet, the parent takes its place. If the chosen one has no train
  // reward, the decision reports negative infinity. The value is recorded in the decision and
  // plays no part in the minibatch comparison.
  const std::size_t best_index = state.best_candidate_index.value_or(parent_index);
  double best_train_reward = -std::numeric_limits<double>::infinity();
  if (best_index < state.candidates.size() && state.candidates[best_index].train_reward) {
    best_train_reward = *state.candidates[best_index].train_reward;
  }
  MinibatchJudgement judgement;
  judgement.parent_reward = parent_reward;
  judgement.accepted = preference.accepted;
  auto& decision = judgement.decision;
  decision.candidate_id = candidate.candidate_id;
  decision.parent_id = parent_id;
  decision.accepted_minibatch = preference.accepted;
  // Full-train has not run at this point, so this starts out false even for a candidate that
  // passes here.
  decision.accepted_full_train = false;
  decision.candidate_minibatch_reward = tally.mean_reward;
  decision.parent_minibatch_reward = parent_reward;
  decision.best_train_reward = best_train_reward;
  decision.comparison_result = preference.comparison_result;
  decision.score = preference.decision_score;
  judgement.comparison_reason = preference.reason;

  {
    // The score and metadata are set before the snapshot so that the stored candidate includes
    // them. Rejection and deferral change the status afterwards and store the candidate again.
    auto& changed = state.candidates[candidate_index];
    changed.acceptance_score = preference.decision_score;
    changed.replace_acceptance_metadata(preference.metadata);
    QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), changed));
  }
  const std::string candidate_id = candidate.candidate_id;
  stage_finalization::push_stage_stopper_snapshot(
      context, state,
      {.reason = kMinibatchReason,
       .generation = generation,
       .candidate_id = candidate_id,
       .stage = engine::kStageCandidateMinibatch,
       .rollout_delta = tally.rollout_count,
       .average_reward = tally.mean_reward});

  Json fields = Json::object();
  fields["candidate_id"] = candidate_id;
  fields["parent_id"] = parent_id;
  // JSON has no infinity or NaN, so a reward that is not finite is written as null.
  fields["minibatch_reward"] = finite_or_null(tally.mean_reward);
  fields["parent_minibatch_reward"] = finite_or_null(parent_reward);
  // Positive when the candidate's reward is higher: 0.75 against 0.5 gives 0.25. It is there for
  // the report; whether the candidate passed comes from the preference, so the two may disagree.
  fields["minibatch_delta"] = finite_or_null(tally.mean_reward - parent_reward);
  fields["accepted_minibatch"] = preference.accepted;
  fields["candidate_minibatch_task_ids"] = std::move(candidate_task_ids);
  fields["parent_minibatch_task_ids"] = std::move(parent_task_ids);
  // Copied here on purpose: the transition gets the shared fields plus its stage, while the source
  // stage and the alignment added to `fields` next go to the event alone. The copy must also come
  // before `fields` is moved into the event.
  Json details = fields;
  details["stage"] = std::string(engine::kStageCandidateMinibatch);
  fields["parent_minibatch_source_stage"] = std::string(engine::kStageParentMinibatchReference);
  fields["reflection_alignment"] = std::move(alignment);
  QUARN_CHECK(context.events.emit("candidate.minibatch_evaluated", "Candidate minibatch evaluated",
                                  std::move(fields)));
  QUARN_CHECK(stage_finalization::candidate_transition(
      context, candidate_id, parent_id, generation, machines::CandidateState::MinibatchEvaluated,
      machines::CandidateTrigger::EvaluationFinished, std::move(details)));
  return judgement;
}

// Linear search that returns the first match. It gives an index and not a reference, so the caller
// can look the parent up again after the state has changed.
Result<std::size_t> parent_index_of(const GepaRunState& state, const std::string& parent_id) {
  for (std::size_t index = 0; index < state.candidates.size(); ++index) {
    if (state.candidates[index].candidate_id == parent_id) return index;
  }
  return OptimizerError::invariant(fmt::format("parent candidate {} is missing", parent_id));
}

// Records the rejection in three places: the transition, the event and the stored candidate. It
// does not touch the proposal index or the active evaluation, which are the caller's to settle.
Status reject_at_minibatch(GepaRunContext& context, GepaRunState& state,
                           std::uint64_t candidate_index, std::uint64_t generation,
                           const MinibatchJudgement& judgement) {
  auto& candidate = state.candidates[candidate_index];
  candidate.status = std::string(kStatusRejectedMinibatch);
  // The judgement is const, so the reason goes on a copy; the transition and the event then carry
  // the same JSON.
  AcceptanceDecision rejected = judgement.decision;
  rejected.reason = judgement.comparison_reason;
  const Json decision = rejected.to_json();
  QUARN_CHECK(stage_finalization::candidate_transition(
      context, candidate.candidate_id, judgement.decision.parent_id, generation,
      machines::CandidateState::RejectedMinibatch, machines::CandidateTrigger::MinibatchRejected,
      decision));
  QUARN_CHECK(
      context.events.emit("candidate.rejected", "Candidate rejected at minibatch", decision));
  // Stored last, replacing the snapshot from the judgement, which still had the evaluated status.
  return persist_candidate_snapshot(context.workspace, context.run_id(), candidate);
}

// The deferral state and its transition; the caller stores the candidate and
// decides whether the deferral is announced.
Result<Json> mark_deferred(GepaRunContext& context, GepaRunState& state,
                           std::uint64_t candidate_index, std::uint64_t generation,
                           MinibatchJudgement& judgement, std::string_view reason) {
  // Both callers have recorded the minibatch acceptance by now, so the decision keeps
  // `accepted_minibatch` true. A deferred candidate is one that passed but could not be paid for.
  auto& candidate = state.candidates[candidate_index];
  candidate.status = std::string(kStatusDeferredBudget);
  judgement.decision.reason = std::string(reason);
  // Made after the reason is set, and returned so that a caller that announces the deferral sends
  // the same JSON as the transition.
  Json decision = judgement.decision.to_json();
  QUARN_CHECK(stage_finalization::candidate_transition(
      context, candidate.candidate_id, judgement.decision.parent_id, generation,
      machines::CandidateState::DeferredBudget, machines::CandidateTrigger::DeferredBudget,
      decision));
  return decision;
}

// Records the transition and nothing else: no status change, event or snapshot, hence the const
// state.
Status accept_at_minibatch(GepaRunContext& context, const GepaRunState& state,
                           std::uint64_t candidate_index, std::uint64_t generation,
                           const MinibatchJudgement& judgement) {
  return stage_finalization::candidate_transition(
      context, state.candidates[candidate_index].candidate_id, judgement.decision.parent_id,
      generation, machines::CandidateState::AcceptedMinibatch,
      machines::CandidateTrigger::MinibatchAccepted, judgement.decision.to_json());
}

using quarn_optimizer_platform::numbers::saturating_add;

}  // namespace

// Settles a single candidate and decides the next phase: back to the proposer after a rejection or
// a deferral, on to full-train otherwise.
Result<GepaAdvanceOutcome> finalize_candidate_minibatch(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        const GepaStepResources& resources,
                                                        engine::GepaActiveEvaluation evaluation,
                                                        engine::CandidateEvaluation tally) {
  if (!evaluation.candidate_index) {
    return OptimizerError::invariant("candidate minibatch missing candidate index");
  }
  const std::uint64_t index = *evaluation.candidate_index;
  // The bounds test has to come first, as the second half indexes the registry. A candidate
  // without a parent has nothing to be compared with and is an error, not a rejection.
  if (index >= state.candidates.size() || !state.candidates[index].parent_id) {
    return OptimizerError::invariant("candidate minibatch missing parent");
  }
  QUARN_TRY(const std::size_t parent_index,
            parent_index_of(state, *state.candidates[index].parent_id));
  const std::uint64_t generation = evaluation.generation;
  QUARN_TRY(auto judgement,
            judge_minibatch_candidate(context, state, resources, index, parent_index, generation,
                                      evaluation.proposal_index, tally));

  // A rejection uses up just this proposal, so the index moves to the next one and the generation
  // goes on.
  if (!judgement.accepted) {
    QUARN_CHECK(reject_at_minibatch(context, state, index, generation, judgement));
    advance_proposal_index(context.config, state, ProposalAdvance::Next);
    state.active_evaluation.reset();
    return move_to_proposer_waiting(context, state, resources, "candidate rejected at minibatch");
  }

  // Recorded before the budget is looked at, so a deferral shows up as a step after acceptance.
  QUARN_CHECK(accept_at_minibatch(context, state, index, generation, judgement));
  QUARN_TRY(const std::uint64_t capacity,
            remaining_train_rollout_capacity(context.workspace, context, state.rollout_count));
  constexpr std::string_view kDeferred = "candidate deferred before full-train";
  // Full-train needs one rollout for each train row. With 40 rows, a capacity of 39 defers the
  // candidate and 40 lets it through to the next check.
  if (capacity < resources.train_rows.size()) {
    QUARN_TRY(Json decision,
              mark_deferred(context, state, index, generation, judgement,
                            "insufficient rollout budget for full-train evaluation"));
    QUARN_CHECK(persist_candidate_snapshot(context, state.candidates, index));
    QUARN_CHECK(context.events.emit("candidate.deferred", "Candidate deferred before full-train",
                                    std::move(decision)));
    // The rest of the generation's proposals cannot be paid for either.
    advance_proposal_index(context.config, state, ProposalAdvance::RestOfGeneration);
    // Cleared before returning to the proposer, so the finished minibatch is not left as the
    // active evaluation.
    state.active_evaluation.reset();
    return move_to_proposer_waiting(context, state, resources, kDeferred);
  }
  // A second check: enough rollouts may remain while a budget limit would still be breached by the
  // next rollout.
  QUARN_TRY(auto breach, next_rollout_budget_breach(context.workspace, context));
  if (breach) {
    // This deferral is not announced: the breach is kept on the candidate.
    QUARN_CHECK(mark_deferred(context, state, index, generation, judgement,
                              "insufficient budget for full-train evaluation"));
    // Replaces the comparison's metadata, set during the judgement, with the limit that was hit.
    // It has to precede the snapshot below, or the stored candidate would lack the breach.
    state.candidates[index].replace_acceptance_metadata(Json::object(
        {{"limit", breach->limit}, {"requested", breach->requested}, {"available", breach->available}}));
    QUARN_CHECK(persist_candidate_snapshot(context, state.candidates, index));
    advance_proposal_index(context.config, state, ProposalAdvance::RestOfGeneration);
    state.active_evaluation.reset();
    return move_to_proposer_waiting(context, state, resources, kDeferred);
  }

  // Keeps the generation and proposal index of the minibatch. The index is not advanced on this
  // path, as the proposal is still being evaluated.
  QUARN_TRY(auto full_train,
            engine::new_rollout_evaluation(engine::kStageCandidateFullTrain, index,
                                           resources.train_rows, generation,
                                           evaluation.proposal_index));
  full_train.candidate_id = state.candidates[index].candidate_id;
  // Read from the decision before the decision is moved out below.
  full_train.parent_id = judgement.decision.parent_id;
  full_train.parent_minibatch_reward = judgement.parent_reward;
  // The full-train stage completes the decision, reason included.
  full_train.decision = std::move(judgement.decision);
  // Set before the state is persisted, so that the saved cursor phase and the active evaluation
  // agree.
  state.active_evaluation = std::move(full_train);
  constexpr std::string_view kAccepted = "candidate minibatch accepted";
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::CandidateFullTrain,
                                     "completed", kAccepted, Json::object()));
  return stage_finalization::phase_outcome(context, GepaCursorPhase::CandidateFullTrain, kAccepted);
}

// Settles the pairs in order, and each accepted candidate leaves less budget for those after it,
// so the order decides who is deferred. A rejection or deferral does not stop the loop. Unlike the
// single path, this one leaves the proposal index alone, and the accepted candidates enter
// full-train together as one group.
Result<GepaAdvanceOutcome> finalize_candidate_minibatch_group(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    engine::GepaActiveEvaluation evaluation, std::vector<CandidateEvaluationPair> pairs) {
  std::vector<engine::GepaActiveCandidateEvaluation> accepted;
  // Rollouts promised to the candidates accepted before in this group.
  std::uint64_t reserved_rollouts = 0;
  for (auto& pair : pairs) {
    const auto& entry = pair.entry;
    const std::uint64_t index = entry.candidate_index;
    std::optional<std::string> parent_id;
    // The registry's parent is preferred and the entry's is the fallback. An index outside the
    // registry can therefore get past this point, and is then caught by the check inside the
    // judgement.
    if (index < state.candidates.size()) parent_id = state.candidates[index].parent_id;
    if (!parent_id) parent_id = entry.parent_id;
    if (!parent_id) return OptimizerError::invariant("candidate minibatch missing parent");
    QUARN_TRY(const std::size_t parent_index, parent_index_of(state, *parent_id));
    QUARN_TRY(auto judgement,
              judge_minibatch_candidate(context, state, resources, index, parent_index,
                                        entry.generation, entry.proposal_index, pair.tally));
    if (!judgement.accepted) {
      QUARN_CHECK(reject_at_minibatch(context, state, index, entry.generation, judgement));
      continue;
    }
    // As in the single path, acceptance is recorded ahead of the budget checks, so a deferral
    // follows it.
    QUARN_CHECK(accept_at_minibatch(context, state, index, entry.generation, judgement));
    QUARN_TRY(const std::uint64_t remaining,
              remaining_train_rollout_capacity(context.workspace, context, state.rollout_count));
    // The remaining capacity does not yet reflect candidates accepted earlier in this loop, since
    // their rollouts have not run. With 100 remaining and 40 train rows, the first sees 100, the
    // second 60 and the third 20, which is too few, so it is deferred. The test before subtracting
    // keeps the unsigned value from wrapping to a huge capacity.
    const std::uint64_t capacity = remaining > reserved_rollouts ? remaining - reserved_rollouts : 0;
    bool defer = capacity < resources.train_rows.size();
    // The breach check is skipped when capacity already falls short, as the outcome is the same.
    if (!defer) {
      QUARN_TRY(auto breach, next_rollout_budget_breach(context.workspace, context));
      defer = breach.has_value();
    }
    if (defer) {
      // Both causes share one reason here, and both are announced. The details of a breach are not
      // kept on the candidate, so its metadata stays that of the comparison.
      QUARN_TRY(Json decision, mark_deferred(context, state, index, entry.generation, judgement,
                                             "insufficient budget for full-train evaluation"));
      QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(),
                                             state.candidates[index]));
      QUARN_CHECK(context.events.emit("candidate.deferred", "Candidate deferred before full-train",
                                      std::move(decision)));
      continue;
    }
    QUARN_TRY(auto full_train,
              engine::new_active_candidate_evaluation(
                  state.candidates[index].candidate_id, index, resources.train_rows,
                  entry.generation, entry.proposal_index, std::nullopt));
    // Uses the parent resolved above, which may have come from the entry and not the registry.
    full_train.parent_id = *parent_id;
    full_train.parent_minibatch_reward = judgement.parent_reward;
    // The last use of the judgement, so the decision can be moved; the parent reward has been read
    // by now.
    full_train.decision = std::move(judgement.decision);
    accepted.push_back(std::move(full_train));
    // Saturates at the maximum instead of wrapping: a wrapped sum would be small and make spent
    // capacity look free again.
    reserved_rollouts = saturating_add(reserved_rollouts, resources.train_rows.size());
  }

  // An empty group would leave full-train with nothing to run, so the run goes back to the
  // proposer, whether the candidates were rejected or deferred.
  if (accepted.empty()) {
    state.active_evaluation.reset();
    return move_to_proposer_waiting(context, state, resources, "candidate minibatch group finished");
  }
  // The group takes the evaluation's generation, while each entry keeps its own generation and
  // proposal index from its minibatch.
  state.active_evaluation = engine::new_rollout_group_evaluation(
      engine::kStageCandidateFullTrain, std::move(accepted), evaluation.generation);
  constexpr std::string_view kAccepted = "candidate minibatch group accepted";
  // Persisted once for the whole group, after the new active evaluation is in place.
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::CandidateFullTrain,
                                     "completed", kAccepted, Json::object()));
  return stage_finalization::phase_outcome(context, GepaCursorPhase::CandidateFullTrain, kAccepted);
}

}  // namespace quarn_gepa
