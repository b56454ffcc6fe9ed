/*
 * Drives the held-out stage in steps that can be resumed: each call of advance_heldout does one
 * piece of work and returns. A call plans more rollouts, finalizes a finished evaluation, starts
 * the stage or picks the winner, depending on the active evaluation and the held-out index kept in
 * GepaRunState. Starting depends on the rollout budget, and a budget too small for the required
 * candidates ends the run as failed. A measured candidate gets its held-out reward only with full
 * row coverage, and the selection at the end considers only candidates that have one. The phase
 * then moves on to finalizing.
 */
#include "gepa/evaluation.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "gepa/machines/machines.hpp"
#include "gepa/engine/scoring.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/evaluation/stage_finalization.hpp"
#include "gepa/run/durable_step.hpp"

namespace quarn_gepa {

namespace {

using quarn_optimizer_platform::state_machine::OptimizerRunState;
using quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger;

// leave_heldout_phase uses its reason twice, as the persisted reason and as the outcome message,
// so these texts appear in both.
constexpr std::string_view kHeldoutSkipped = "heldout evaluation skipped";
constexpr std::string_view kHeldoutCompletedMessage = "heldout evaluation completed";

bool contains(const std::vector<std::uint64_t>& indices, std::uint64_t index) {
  return std::find(indices.begin(), indices.end(), index) != indices.end();
}

// An absent reward and a non-finite one both come out as null, so a reader of the event cannot
// tell them apart.
Json optional_reward(const std::optional<double>& reward) {
  return reward ? quarn_optimizer_platform::json::finite_or_null(*reward) : Json(nullptr);
}

// Reports the phase as entered and leaves `finished` at its default; only the budget failure below
// sets it to true.
GepaAdvanceOutcome phase_outcome(const GepaRunContext& context, std::string_view phase,
                                 std::string_view message) {
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::stage_entered(context.run_id(), std::string(phase));
  outcome.message = std::string(message);
  return outcome;
}

// When no candidate is eligible, the best one alone stands in. The result is empty only if there
// is no best candidate either, which advance_heldout treats as a reason to skip the stage.
std::vector<std::uint64_t> eligible_heldout_candidates(const GepaRunState& state) {
  std::vector<std::uint64_t> eligible =
      heldout_eligible_candidate_indices(state.candidates, state.best_candidate_index);
  if (eligible.empty() && state.best_candidate_index) eligible.push_back(*state.best_candidate_index);
  return eligible;
}

// Common exit for a skipped stage and for a finished selection. The run state is moved only if
// rollouts are running, because a stage skipped at the start never made that move. The active
// evaluation is cleared before the state is persisted, so the stored Finalizing cursor carries
// none.
Result<GepaAdvanceOutcome> leave_heldout_phase(GepaRunContext& context, GepaRunState& state,
                                               const GepaStepResources& resources,
                                               std::string_view reason) {
  if (context.state_machine.state == OptimizerRunState::RolloutRunning) {
    QUARN_CHECK(transition_run(context, OptimizerRunState::Evaluating,
                               OptimizerTransitionTrigger::RolloutsFinished,
                               "Heldout rollouts finished", Json{{"stage", engine::kStageHeldout}}));
  }
  state.active_evaluation.reset();
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Finalizing,
                                     "completed", reason, Json::object()));
  return phase_outcome(context, "finalizing", reason);
}

// The budget that held the evaluation back: a breached limit, else the
// held-out allowance, which is the run's one rollout pool when no split
// limit is set.
using quarn_optimizer_platform::limits::BudgetLimitBreach;

std::string heldout_budget_name(const quarn_optimizer_platform::config::GepaConfig& gepa,
                                const std::optional<BudgetLimitBreach>& breach) {
  if (breach) return breach->limit;
  if (gepa.max_heldout_rollouts) return "gepa.max_heldout_rollouts";
  return "gepa.max_total_rollouts";
}

// Ends the run when held-out rows exist but the budget cannot cover them. It records a stopper
// snapshot, emits the skip event and then writes the terminal state. The caller receives a
// finished outcome with action "failed", not an error; an error is returned only if one of these
// writes fails.
Result<GepaAdvanceOutcome> fail_heldout_for_budget(
    GepaRunContext& context, GepaRunState& state, std::uint64_t required, std::uint64_t available,
    std::uint64_t candidate_count, std::uint64_t row_count,
    const std::optional<BudgetLimitBreach>& breach) {
  // Falls back to candidate 0 when no best is set. With an empty registry the id stays an empty
  // string, so the failure can still be reported.
  const std::size_t named = static_cast<std::size_t>(state.best_candidate_index.value_or(0));
  const std::string candidate_id =
      named < state.candidates.size() ? state.candidates[named].candidate_id : std::string();
  quarn_optimizer_platform::stopper::StopperStateInput input;
  input.generation = state.cursor.generation;
  input.status = "heldout_skipped_limit_reached";
  input.reason = "insufficient rollout budget for heldout evaluation";
  input.candidate_id = candidate_id;
  input.evaluation_stage = engine::kStageHeldout;
  input.rollout_count = state.rollout_count;
  input.cost_usd = state.cost_usd;
  input.metadata = {{"stage", engine::kStageHeldout},
                    {"required_rollouts", required},
                    {"available_rollouts", available}};
  // Pushed before the run is made terminal, so the state handed to that step already includes this
  // snapshot.
  push_stopper_snapshot(state.stopper_states, state.stopper_sequence, context.config,
                        std::move(input), *context.services.clock);
  QUARN_CHECK(context.events.emit("heldout.skipped", "Heldout skipped due to limits",
                                  Json{{"best_candidate_id", candidate_id},
                                       {"required_rollouts", required},
                                       {"available_rollouts", available}}));
  // With a held-out limit set, no breach, 25 rollouts left and 2 candidates on 20 rows, the text
  // reads "gepa.max_heldout_rollouts leaves 25 rollouts for the held-out evaluation, which needs
  // 40 (2 candidates on 20 held-out rows)". It goes into both the summary and the terminal reason.
  const std::string shortfall = fmt::format(
      "{} leaves {} rollouts for the held-out evaluation, which needs {} ({} candidates on {} "
      "held-out rows)",
      heldout_budget_name(context.config.gepa, breach), available, required, candidate_count,
      row_count);
  const Json summary{
      {"schema_version", "gepa_terminal_heldout_required.v1"},
      {"error_code", "gepa_terminal_heldout_not_evaluated"},
      {"message", "GEPA cannot complete with a train-only best candidate when heldout rows are "
                  "configured: " + shortfall},
      {"best_candidate_id", candidate_id},
      {"required_rollouts", required},
      {"available_rollouts", available}};
  QUARN_CHECK(terminalize_gepa_run_state(context, state, GepaCursorPhase::Failed, "failed",
                                         "Heldout required but skipped due to limits: " + shortfall,
                                         summary));
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::terminal(context.run_id(), "failed");
  outcome.message = "heldout required but skipped due to limits";
  outcome.finished = true;
  return outcome;
}

// Decides whether the challenger replaces the champion. Held-out rows come first, and train rows
// are consulted only when the held-out result is exactly "tie". A tie on train as well returns
// false, so the champion keeps its place.
Result<bool> challenger_wins(const GepaRunContext& context, const GepaStepResources& resources,
                             const engine::CandidateRecord& challenger,
                             const engine::CandidateRecord& champion) {
  const auto& taskset = context.config.taskset;
  // Shared by both rounds so that they follow the same rules. It returns the full preference and
  // not a bool, because the caller must tell a tie from a loss.
  const auto compare = [&](const std::vector<Json>& rows, std::string_view split,
                           const std::vector<std::string>& stages,
                           std::string_view label) -> Result<engine::ScoreVectorPreference> {
    // Held-out rows are complete for both (a candidate is measured on every
    // one); train rows one of them failed for good are left out for both.
    QUARN_TRY(const auto compared,
              engine::rows_scored_by_both(resources.objective_set, rows, split, challenger,
                                          stages, champion, stages));
    // Rows exist but none was scored by both sides, so there is nothing to build vectors from. An
    // empty row list does not stop here and goes on to the comparison.
    if (compared.empty() && !rows.empty()) {
      return engine::preference_without_shared_rows(resources.objective_set);
    }
    const std::vector<Json>& used = compared.size() == rows.size() ? rows : compared;
    QUARN_TRY(const auto challenger_vector,
              engine::score_vector_for_candidate(resources.objective_set, challenger, used, split,
                                                 stages, label));
    QUARN_TRY(const auto champion_vector,
              engine::score_vector_for_candidate(resources.objective_set, champion, used, split,
                                                 stages, label));
    // Filled by position, so the order matters: the nullopt is the acceptance criterion, the
    // nullptr the objective acceptance and 0.0 the margin. Unlike the full-train decision, this
    // comparison is not given the configured criteria.
    return engine::compare_score_vectors(engine::ScoreVectorComparisonRequest{
        resources.objective_set, split, label, challenger_vector, champion_vector, std::nullopt,
        nullptr, 0.0});
  };
  QUARN_TRY(const auto heldout,
            compare(resources.heldout_rows, taskset.heldout_split,
                    {std::string(engine::kStageHeldout)}, "heldout_final_selection"));
  if (heldout.accepted) return true;
  if (heldout.comparison_result != "tie") return false;
  // Either side may be the seed or a later candidate, whose train scores lie under different
  // stages, so both stage names are passed.
  QUARN_TRY(const auto train,
            compare(resources.train_rows, taskset.train_split,
                    {std::string(engine::kStageSeedFullTrain),
                     std::string(engine::kStageCandidateFullTrain)},
                    "heldout_train_tiebreak"));
  return train.accepted;
}

// Finds the winner in one pass: each measured candidate meets the current champion once, and the
// winner goes on. With working candidates 0, 2 and 4 and 2 preferred, 0 challenges 2 and then 4
// challenges whichever won. If none has a held-out reward, no best is stored, yet the phase still
// completes.
Result<GepaAdvanceOutcome> select_heldout_best(GepaRunContext& context, GepaRunState& state,
                                               const GepaStepResources& resources,
                                               const std::vector<std::uint64_t>& working) {
  std::optional<std::uint64_t> champion;
  // The optimization's own selection starts as champion, with the best index as fallback. Since a
  // challenger must win outright, ties leave this choice in place.
  const auto preferred = state.optimization_selected_candidate_index
                             ? state.optimization_selected_candidate_index
                             : state.best_candidate_index;
  // The range test must come before the subscript. An index out of range is only passed over here,
  // but as it is also in `working`, the loop below reports it as an error.
  if (preferred && contains(working, *preferred) && *preferred < state.candidates.size() &&
      state.candidates[static_cast<std::size_t>(*preferred)].heldout_reward) {
    champion = *preferred;
  }
  for (const auto index : working) {
    if (index >= state.candidates.size()) {
      return OptimizerError::invariant("heldout candidate index " + std::to_string(index) +
                                       " is outside candidate registry");
    }
    const auto& candidate = state.candidates[static_cast<std::size_t>(index)];
    // Without a held-out reward a candidate can neither challenge nor become champion.
    if (!candidate.heldout_reward) continue;
    // Reached only when the preferred candidate could not open as champion; the first measured one
    // then does.
    if (!champion) {
      champion = index;
      continue;
    }
    if (*champion == index) continue;
    if (*champion >= state.candidates.size()) {
      return OptimizerError::invariant("best heldout candidate index " + std::to_string(*champion) +
                                       " is outside candidate registry");
    }
    QUARN_TRY(const bool wins,
              challenger_wins(context, resources, candidate,
                              state.candidates[static_cast<std::size_t>(*champion)]));
    if (wins) champion = index;
  }
  // Cleared first, so an earlier choice cannot outlive a pass that finds no champion.
  state.heldout_best_candidate_index.reset();
  if (champion) state.heldout_best_candidate_index = static_cast<std::size_t>(*champion);
  return leave_heldout_phase(context, state, resources, kHeldoutCompletedMessage);
}

}  // namespace

// Passes only if no row failed and the scored count equals the row count; a row count of 0 passes
// as long as nothing failed. Otherwise it emits a blocking event with the counts and returns an
// error, which keeps finalize_heldout_candidate from storing a reward.
Status require_complete_heldout_coverage(GepaRunContext& context, std::string_view candidate_id,
                                         const engine::CandidateEvaluation& tally) {
  const std::uint64_t required = tally.row_count;
  const std::uint64_t scored = tally.rollout_count;
  const std::uint64_t failed = tally.failed_attempts.size();
  if (failed == 0 && (scored == required || required == 0)) {
    return quarn_optimizer_platform::ok_status();
  }
  // With 20 required, 17 scored and 2 failed, `done` is 19 and 1 is missing. If the sum reaches or
  // exceeds the required count, missing is 0, since the unsigned subtraction would wrap around.
  const std::uint64_t done = saturating_add(scored, failed);
  QUARN_CHECK(context.events.emit("heldout.blocked", "Heldout evidence is incomplete",
                                  Json{{"candidate_id", candidate_id},
                                       {"required", required},
                                       {"scored", scored},
                                       {"failed", failed},
                                       {"missing", done < required ? required - done : 0},
                                       {"promotion_eligible", false},
                                       {"reason", "incomplete_heldout_coverage"}}));
  return OptimizerError::failed("heldout coverage incomplete for candidate " +
                                std::string(candidate_id) + ": scored=" + std::to_string(scored) +
                                " failed=" + std::to_string(failed) +
                                " required=" + std::to_string(required));
}

namespace {

// Serves both the active evaluation and its per-candidate entries, which have the same field
// names. It drops failed attempts whose example has no score, making those rows open again, and
// returns how many it dropped. A failure whose example does have a score stays listed.
template <class Evaluation>
std::size_t reopen_failed_rows(Evaluation& evaluation) {
  const auto before = evaluation.failed_attempts.size();
  std::erase_if(evaluation.failed_attempts, [&](const engine::FailedRolloutAttempt& attempt) {
    return !rollout_scores_contain_example(evaluation.scores, attempt.example_id);
  });
  const std::size_t reopened = before - evaluation.failed_attempts.size();
  if (reopened != 0) {
    // The set of done ids is started afresh so that no reopened row lingers in it. The next row
    // index is then worked out from the scores and the failures that remain, which is why this
    // comes after the erase.
    evaluation.done_ids = engine::DoneExampleIds();
    evaluation.next_row_index = evaluation.done_ids.next_unscored(
        evaluation.row_ids, evaluation.scores, evaluation.failed_attempts);
  }
  return reopened;
}

}  // namespace

// Gives failed held-out rows another attempt and returns how many were reopened; it is 0 when no
// held-out evaluation is active. Both the evaluation's own list and those of its candidate entries
// are covered. Only memory changes here, so persisting the state is left to the caller.
std::size_t reopen_failed_heldout_rows(GepaRunState& state) {
  if (!state.active_evaluation || state.active_evaluation->stage != engine::kStageHeldout) {
    return 0;
  }
  auto& active = *state.active_evaluation;
  std::size_t reopened = reopen_failed_rows(active);
  for (auto& entry : active.candidate_evaluations) reopened += reopen_failed_rows(entry);
  if (reopened != 0) {
    // Raised once per call, however many rows were reopened: 5 rows across 2 candidates take round
    // 1 to 2. An unset round counts as 0. A call that reopens nothing leaves the round alone.
    active.measurement_round = saturating_add(active.measurement_round.value_or(0), 1);
  }
  return reopened;
}

// Stores one candidate's held-out result, then records it outward in order: candidate snapshot,
// event, transition and finally the run state with its cursor. The index and coverage checks come
// before any change to the candidate.
Result<GepaAdvanceOutcome> finalize_heldout_candidate(GepaRunContext& context,
                                                      GepaRunState& state,
                                                      const GepaStepResources& resources,
                                                      engine::GepaActiveEvaluation evaluation,
                                                      engine::CandidateEvaluation tally) {
  if (!evaluation.candidate_index) {
    return OptimizerError::invariant("heldout evaluation missing candidate index");
  }
  const std::uint64_t index = *evaluation.candidate_index;
  if (index >= state.candidates.size()) {
    return OptimizerError::invariant("heldout candidate index " + std::to_string(index) +
                                     " is outside candidate registry");
  }
  auto& candidate = state.candidates[static_cast<std::size_t>(index)];
  // select_heldout_best takes the presence of a held-out reward as proof of measurement, so a
  // partly covered candidate must be stopped before the reward is set.
  QUARN_CHECK(require_complete_heldout_coverage(context, candidate.candidate_id, tally));
  candidate.heldout_reward = tally.mean_reward;
  candidate.sensor_frames.insert(candidate.sensor_frames.end(),
                                 std::make_move_iterator(tally.sensor_frames.begin()),
                                 std::make_move_iterator(tally.sensor_frames.end()));
  QUARN_CHECK(persist_candidate_snapshot(context, state.candidates, static_cast<std::size_t>(index)));
  const Json fields{{"candidate_id", candidate.candidate_id},
                    {"train_reward", optional_reward(candidate.train_reward)},
                    {"heldout_reward", quarn_optimizer_platform::json::finite_or_null(tally.mean_reward)}};
  QUARN_CHECK(context.events.emit("heldout.completed", "Heldout evaluation completed", fields));
  Json metadata = fields;
  metadata["stage"] = engine::kStageHeldout;
  // A view into the record's own string; it stays valid because the record is not changed before
  // the call.
  std::optional<std::string_view> parent_id;
  if (candidate.parent_id) parent_id = *candidate.parent_id;
  QUARN_CHECK(record_candidate_transition(context, candidate.candidate_id, parent_id,
                                          evaluation.generation,
                                          machines::CandidateState::HeldoutScored,
                                          machines::CandidateTrigger::HeldoutFinished,
                                          std::move(metadata)));
  // The index moves and the active evaluation is cleared before the state is persisted, so a run
  // resumed from it goes on with the next candidate and does not repeat this one.
  state.heldout_candidate_index = saturating_add(state.heldout_candidate_index, 1);
  state.active_evaluation.reset();
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Heldout,
                                     "completed", "heldout candidate evaluation completed",
                                     Json::object()));
  return phase_outcome(context, "heldout", "heldout candidate evaluation completed");
}

namespace {

// Tells the subset notice and moves the run to running rollouts (when the
// stage begins here), then plans the evaluation of the candidates of
// `working` from the cursor's held-out index on and stores it.
Result<GepaAdvanceOutcome> start_heldout_evaluation(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    const std::vector<std::uint64_t>& working,
                                                    const std::optional<Json>& partial_fields,
                                                    const std::optional<Json>& started_fields) {
  // Both field sets are filled only when the held-out index is 0, so a start further into the
  // stage repeats neither the notice nor the transition.
  if (partial_fields) {
    QUARN_CHECK(context.events.emit("heldout.partial",
                                    "Heldout limited to budgeted candidate subset",
                                    *partial_fields));
  }
  if (started_fields) {
    QUARN_CHECK(
        transition_to_rollout_running(context, "Heldout rollouts started", *started_fields));
  }
  std::vector<engine::GepaActiveCandidateEvaluation> entries;
  // Resumes at the cursor: with index 1 and working candidates 0, 3 and 5, entries are made for 3
  // and 5 at positions 1 and 2.
  for (std::size_t position = static_cast<std::size_t>(state.heldout_candidate_index);
       position < working.size(); ++position) {
    const std::uint64_t index = working[position];
    if (index >= state.candidates.size()) {
      return OptimizerError::invariant("heldout candidate index " + std::to_string(index) +
                                       " is outside candidate registry");
    }
    QUARN_TRY(auto entry, engine::new_active_candidate_evaluation(
                              state.candidates[static_cast<std::size_t>(index)].candidate_id,
                              index, resources.heldout_rows, state.cursor.generation, 0,
                              position));
    entries.push_back(std::move(entry));
  }
  // The remaining candidates become one group evaluation. It is placed in the state before the
  // persist below, so the stored "planned" cursor comes with its plan.
  state.active_evaluation = engine::new_rollout_group_evaluation(
      engine::kStageHeldout, std::move(entries), state.cursor.generation);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Heldout,
                                     "planned", "heldout candidate evaluation started",
                                     Json::object()));
  return phase_outcome(context, "heldout", "heldout candidate evaluation started");
}

}  // namespace

// Call repeatedly while the run is in the held-out phase. An active held-out evaluation is carried
// on first, then a new one is started if candidates remain, and otherwise the winner is selected.
Result<GepaAdvanceOutcome> advance_heldout(GepaRunContext& context, GepaRunState& state,
                                           const GepaStepResources& resources) {
  // Checked first because the start further down would replace the evaluation under way. A
  // complete one is finalized and an incomplete one gets its next batch.
  if (state.active_evaluation && state.active_evaluation->stage == engine::kStageHeldout) {
    if (rollout_evaluation_complete(*state.active_evaluation)) {
      return finalize_active_rollout_evaluation(context, state, resources);
    }
    return plan_next_rollout_batch(context, state, resources);
  }
  const std::vector<std::uint64_t> eligible = eligible_heldout_candidates(state);
  const std::vector<std::uint64_t> evaluated =
      already_heldout_candidate_indices(state.candidates, eligible);
  // Once candidates have been measured, only those count. If 0, 2 and 5 are eligible and the
  // budget admitted 0 and 5, then after both are measured the list is 0 and 5, and a held-out
  // index of 2 leads to selection between them.
  std::vector<std::uint64_t> working = evaluated.empty() ? eligible : evaluated;
  const std::uint64_t row_count = resources.heldout_rows.size();
  // Having nothing to measure is no failure: the phase is left as skipped. A lack of budget, in
  // contrast, fails the run.
  if (eligible.empty() || row_count == 0) {
    return leave_heldout_phase(context, state, resources, kHeldoutSkipped);
  }

  // What the stage's start tells and records when it begins the evaluation:
  // the subset notice and the move to running rollouts, made in its step.
  std::optional<Json> partial_fields;
  std::optional<Json> started_fields;
  // The budget is judged only at the start of the stage. At a later index the list above is used
  // as it is, with no notice or transition.
  if (state.heldout_candidate_index == 0) {
    QUARN_TRY(const std::uint64_t capacity,
              remaining_heldout_rollout_capacity(context.workspace, context.config.gepa,
                                                         context.run_id(), state.candidates,
                                                         *context.services.clock));
    QUARN_TRY(const auto breach, next_rollout_budget_breach(context.workspace, context, true));
    // With a breached limit the list is not cut to size, since the check below fails the run in
    // any case; its length then only feeds the figures reported.
    if (!breach) {
      working = budgeted_heldout_candidate_indices(state.candidates, eligible,
                                                   state.best_candidate_index, capacity, row_count);
    }
    const std::uint64_t chosen = working.size();
    const std::uint64_t minimum =
        minimum_terminal_heldout_candidate_count(eligible, state.best_candidate_index);
    // Requires room for at least the minimum number of candidates, even if fewer were chosen. On
    // 20 rows with a minimum of 2, capacity 50 covers the 40 needed, while capacity 30 fails the
    // run although one candidate would fit. Saturating keeps a huge product from wrapping to a
    // small number that would pass.
    const std::uint64_t required =
        saturating_mul(std::max(chosen, minimum), row_count);
    // The test for 0 chosen is needed on its own: with a minimum of 0 as well, the requirement
    // would be 0 and any capacity would satisfy it.
    if (breach || chosen == 0 || capacity < required) {
      return fail_heldout_for_budget(context, state, required, capacity,
                                     std::max(chosen, minimum), row_count, breach);
    }
    // A notice is prepared only when the budget left some eligible candidates out.
    if (chosen < eligible.size()) {
      partial_fields = Json{{"candidate_count", chosen},
                            {"total_candidate_count", eligible.size()},
                            {"available_rollouts", capacity},
                            {"required_rollouts", required}};
    }
    started_fields = Json{{"stage", engine::kStageHeldout},
                          {"row_count", row_count},
                          {"candidate_count", chosen},
                          {"rollout_count", required}};
  }

  if (state.heldout_candidate_index < working.size()) {
    // The start is one durable step: its events, the run's state rows and
    // the cursor holding the planned evaluation go in one synced commit. As
    // writes of their own, each was a commit or a sync of the feeds that
    // queued behind the fold of the log the stage before had just filled; a
    // kill before the commit leaves none of them, and the resumed run starts
    // the stage anew. Where it fails part way, what it wrote stands.
    DurableStep step(context, &state, &resources);
    QUARN_CHECK(step.begin());
    // The start runs while the argument is evaluated, so its writes fall between begin and
    // finish_after. Its result, success or error, is passed on to finish_after.
    return step.finish_after(start_heldout_evaluation(context, state, resources, working,
                                                      partial_fields, started_fields));
  }
  // The index has reached the end of the list, so no candidate is left to measure.
  return select_heldout_best(context, state, resources, working);
}

}  // namespace quarn_gepa
