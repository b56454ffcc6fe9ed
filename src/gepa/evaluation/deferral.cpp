/*
 * Ends an active rollout evaluation that the rollout budget cannot finish. A run still marked as
 * running rollouts first moves to evaluating; then the work splits by whether a group or a single
 * candidate is active. Complete evaluations go to the usual finalizers, while incomplete ones have
 * their partial tally folded into the run totals and their candidate stored and announced as
 * deferred. When nothing was complete, the rest of the generation's proposals are skipped, the
 * active evaluation is cleared and the run goes back to waiting for the proposer.
 */
#include "gepa/evaluation.hpp"

#include <string>
#include <vector>

#include "gepa/evaluation/stage_finalization.hpp"

namespace quarn_gepa {

namespace {

using quarn_optimizer_platform::state_machine::OptimizerRunState;
using quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger;

constexpr std::string_view kDeferredBudgetStatus = "deferred_budget";

// The two rollout counts go no further than the event, as completed and required rollouts; the
// index is the part that selects the registry entry to change.
struct DeferredPart {
  std::uint64_t candidate_index = 0;
  std::uint64_t generation = 0;
  std::uint64_t rollout_count = 0;
  std::uint64_t required_rollouts = 0;
};

// Marks (in the minibatch and full-train stages), keeps the partial frames
// on, stores and announces one deferred candidate.
Status defer_candidate(GepaRunContext& context, GepaRunState& state, std::string_view stage,
                       const DeferredPart& part,
                       const std::vector<quarn_optimizer_platform::sensors::SensorFrame>& frames,
                       std::uint64_t requested, std::uint64_t available) {
  // The element access below is unchecked, so an index past the registry has to be turned into an
  // error first.
  if (part.candidate_index >= state.candidates.size()) {
    return OptimizerError::invariant("budget-deferred candidate index " +
                                     std::to_string(part.candidate_index) +
                                     " is outside candidate registry");
  }
  auto& candidate = state.candidates[static_cast<std::size_t>(part.candidate_index)];
  // In other stages the candidate keeps the status it had, and only its frames and the event
  // record the deferral.
  if (stage == engine::kStageCandidateMinibatch || stage == engine::kStageCandidateFullTrain) {
    candidate.status = std::string(kDeferredBudgetStatus);
  }
  // Appended rather than assigned, so frames gathered in earlier stages stay with the candidate.
  // This has to precede the snapshot, which would otherwise lack the partial frames.
  candidate.sensor_frames.insert(candidate.sensor_frames.end(), frames.begin(), frames.end());
  QUARN_CHECK(persist_candidate_snapshot(context, state.candidates,
                                         static_cast<std::size_t>(part.candidate_index)));
  return context.events.emit("candidate.deferred", "Candidate deferred by rollout budget",
                             Json{{"available_rollouts", available},
                                  {"candidate_id", candidate.candidate_id},
                                  {"completed_rollouts", part.rollout_count},
                                  {"generation", part.generation},
                                  {"requested_rollouts", requested},
                                  {"required_rollouts", part.required_rollouts},
                                  {"stage", stage}});
}

}  // namespace

Result<GepaAdvanceOutcome> defer_active_rollout_evaluation_for_budget(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    std::uint64_t requested_rollouts, std::uint64_t available_rollouts) {
  if (!state.active_evaluation) {
    return OptimizerError::invariant("cannot defer without active evaluation");
  }
  // A copy, because the grouped branch cuts it down to the finished entries before writing it back
  // to the state.
  engine::GepaActiveEvaluation active = *state.active_evaluation;
  const std::string stage = active.stage;
  // Skipped when the run has already left the running state, since there is then no rollout phase
  // to close.
  if (context.state_machine.state == OptimizerRunState::RolloutRunning) {
    QUARN_CHECK(transition_run(context, OptimizerRunState::Evaluating,
                               OptimizerTransitionTrigger::RolloutsFinished,
                               "Rollouts stopped by budget",
                               Json{{"stage", stage},
                                    {"requested_rollouts", requested_rollouts},
                                    {"available_rollouts", available_rollouts}}));
  }

  if (active.is_grouped()) {
    std::vector<engine::GepaActiveCandidateEvaluation> finished;
    for (const auto& entry : active.candidate_evaluations) {
      if (rollout_entry_complete(entry)) {
        finished.push_back(entry);
        continue;
      }
      // Rollouts already spent on an unfinished entry still count in the run totals, although its
      // evaluation is not decided here.
      const engine::CandidateEvaluation tally = engine::evaluation_from_active_candidate(entry);
      fold_evaluation_into_run_totals(state, tally);
      QUARN_CHECK(defer_candidate(context, state, stage,
                                  DeferredPart{entry.candidate_index, entry.generation,
                                               entry.rollout_count, entry.row_ids.size()},
                                  tally.sensor_frames, requested_rollouts, available_rollouts));
    }
    if (!finished.empty()) {
      // The finished candidates are decided as usual, on their own rows.
      active.row_ids.clear();
      // The row list is rebuilt from the finished entries so that it matches them. Two finished
      // entries of 3 and 5 rows give 8 ids and a next row index of 8, which leaves no row to send.
      for (const auto& entry : finished) {
        active.row_ids.insert(active.row_ids.end(), entry.row_ids.begin(), entry.row_ids.end());
      }
      active.next_row_index = active.row_ids.size();
      active.candidate_evaluations = std::move(finished);
      // The state must hold the reduced group before finalization, or it would still list the
      // candidates deferred above. It is assigned by copy because the local value is moved into
      // the call that follows.
      state.active_evaluation = active;
      return finalize_active_rollout_group(context, state, resources, std::move(active));
    }
  } else {
    // The last rollouts may have completed the evaluation, in which case there is nothing to defer
    // and it is decided normally.
    if (rollout_evaluation_complete(active)) {
      return finalize_active_rollout_evaluation(context, state, resources);
    }
    const engine::CandidateEvaluation tally = candidate_evaluation_from_active(active);
    fold_evaluation_into_run_totals(state, tally);
    // An evaluation without a candidate index has no registry entry to mark, so its partial work
    // shows in the run totals alone.
    if (active.candidate_index) {
      QUARN_CHECK(defer_candidate(context, state, stage,
                                  DeferredPart{*active.candidate_index, active.generation,
                                               active.rollout_count, active.row_ids.size()},
                                  tally.sensor_frames, requested_rollouts, available_rollouts));
    }
  }

  // The rest of the generation's proposals would meet the same budget.
  advance_proposal_index(context.config, state, ProposalAdvance::RestOfGeneration);
  state.active_evaluation.reset();
  return move_to_proposer_waiting(context, state, resources,
                                  "active rollout evaluation deferred by budget");
}

}  // namespace quarn_gepa
