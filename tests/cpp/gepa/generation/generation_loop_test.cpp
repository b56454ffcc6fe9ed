/*
 * Checks the two ends of the optimization loop: the start of a generation, which either stops the
 * loop and heads for held-out or plans a proposer job, and the boundary, which closes a generation
 * and moves the cursor on. The last fixture joins them with the proposer outcome and the intake
 * step to run whole generations. In memory, the cursor, the active evaluation and the state
 * machine carry control from one handler to the next; what must outlive the step is checked
 * through the stored cursor, checkpoints, events and the transition log. Each test opens its run
 * itself, after its config is set.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/generation.hpp"
#include "platform/fsm.hpp"
#include "support/generation_run_fixture.hpp"

namespace quarn_gepa {
namespace {

using quarn_optimizer_platform::state_machine::OptimizerRunState;
using Fixture = quarn_test::GenerationRunFixture;

class GenerationStartTest : public Fixture {};

TEST_F(GenerationStartTest, EachStopRuleEndsTheLoopBeforeHeldout) {
  struct Case {
    const char* name;
    // Runs before open_run, so the run is opened with the changed config; prepare runs after it
    // and changes the state of the open run. Swapping the two would hand prepare a state that
    // open_run has yet to set up.
    std::function<void(QuarnOptimizerConfig&)> configure;
    std::function<void(GepaRunState&)> prepare;
  };
  const Case kCases[] = {
      {"generation limit 0", [](auto& c) { c.gepa.max_generations = 0; }, [](auto&) {}},
      {"generation equal to the limit", [](auto& c) { c.gepa.max_generations = 2; },
       [](auto& s) { s.cursor.generation = 2; }},
      {"train rollout limit replaces a smaller total",
       [](auto& c) {
         c.gepa.max_total_rollouts = 10;
         c.gepa.max_train_rollouts = 40;
       },
       [](auto& s) { s.rollout_count = 40; }},
      {"cost entry without a cost",
       [](auto& c) { c.gepa.max_cost_usd = 5.0; },
       [](auto& s) { s.usage_ledger.emplace_back(); }},
      {"heldout threshold met by the train reward",
       [](auto& c) { c.gepa.score_threshold_value = 0.5; }, [](auto&) {}},
      {"no improvement",
       [](auto& c) { c.gepa.no_improvement_generations = 1; },
       [](auto& s) {
         auto child = s.candidates[0];
         child.candidate_id = "gepa_child";
         child.source = "reflector:x";
         child.parent_id = s.candidates[0].candidate_id;
         child.acceptance_metadata = Json{{"generation", 1}};
         child.train_reward = 0.4;
         s.candidates.push_back(child);
         s.cursor.generation = 2;
       }},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config = base_config();
    c.configure(config);
    open_run("case" + std::to_string(run++));
    c.prepare(state);
    // The index 4 and the empty evaluation are leftovers that the step has to replace. The run has
    // no candidate 4, so an index that survived would point past the list; the checks below want
    // it to be 0, the best candidate, and the evaluation to be gone.
    state.best_candidate_index = 0;
    state.heldout_candidate_index = 4;
    state.active_evaluation = engine::GepaActiveEvaluation{};

    ASSERT_OK_AND_ASSIGN(auto outcome, advance_generation_start(*context, state, *resources));
    EXPECT_EQ(outcome.action, GepaTickAction::stage_entered(config.run.run_id, "pre_heldout"));
    EXPECT_EQ(outcome.message, "optimization loop completed before heldout");
    // Stopping the loop does not finish the run. The step only fixes the selected candidate and
    // moves the cursor, and the held-out stage still has to produce the result.
    EXPECT_FALSE(outcome.finished);
    EXPECT_FALSE(outcome.result.has_value());
    EXPECT_EQ(state.optimization_selected_candidate_index, std::optional<std::size_t>(0));
    EXPECT_EQ(state.heldout_candidate_index, 0u);
    EXPECT_FALSE(state.active_evaluation.has_value());

    const auto stored = stored_cursor();
    ASSERT_TRUE(stored.has_value());
    // The stored phase is Heldout while the action and the checkpoint are called "pre_heldout":
    // the checkpoint marks the way into the phase that the cursor already names.
    EXPECT_EQ(stored->phase, GepaCursorPhase::Heldout);
    const auto pre_heldout = checkpoint("pre_heldout");
    ASSERT_TRUE(pre_heldout.has_value());
    EXPECT_EQ(pre_heldout->reason, "optimization loop completed before heldout");
    EXPECT_EQ(pre_heldout->best_candidate_id, state.candidates[0].candidate_id);
    EXPECT_EQ(pre_heldout->evaluation_stage, "pre_heldout");
    EXPECT_EQ(pre_heldout->metadata, (Json{{"stage", "pre_heldout"}, {"heldout_rows", 1}}));
    EXPECT_TRUE(event_fields("proposer.completed").empty());
  }
}

TEST_F(GenerationStartTest, NoRuleHoldsWithoutLimitsReached) {
  // Disabled cost rule: the ledger entry without a cost does not stop the loop.
  config.gepa.max_cost_usd = 0.0;
  config.gepa.score_threshold_value = 0.9;
  config.gepa.score_threshold_metric = "accuracy";  // unknown: never met
  // The cursor is set to 3 below, exactly at this number and not above it, so the rule must not
  // hold yet. At 4 the generation would be high enough for it.
  config.gepa.no_improvement_generations = 3;
  config.gepa.max_generations = 10;
  open_run();
  state.cursor.generation = 3;  // must exceed N for the no-improvement rule
  state.usage_ledger.emplace_back();
  EXPECT_FALSE(no_improvement_reached(*context, state));
  const auto outcome = advance_generation_start(*context, state, *resources);
  // The loop goes on to plan the proposer job; whatever planning answers, the
  // run was not sent to held-out.
  if (outcome.ok()) {
    EXPECT_NE(outcome.value().action.second, "pre_heldout");
  }
  EXPECT_FALSE(checkpoint("pre_heldout").has_value());
}

TEST_F(GenerationStartTest, PlansTheProposerRoundFromReady) {
  open_run();
  // The step has to make the change from Ready to Proposing itself; the next test covers a run
  // that is already there.
  context->state_machine.state = OptimizerRunState::Ready;
  // No candidate has full-train scores yet: the best index is left as it was.
  state.best_candidate_index = 0;
  ASSERT_OK_AND_ASSIGN(auto outcome, advance_generation_start(*context, state, *resources));
  // Checked before the optional is read, since the job id is the key for everything below: the
  // action, the round, the stored cursor and the transition log must all name the same job.
  ASSERT_TRUE(state.cursor.pending_job_id.has_value());
  const std::string job_id = *state.cursor.pending_job_id;
  EXPECT_EQ(outcome.action, GepaTickAction::runtime_job_planned(config.run.run_id, job_id));
  EXPECT_EQ(outcome.message, "planned proposer job");
  EXPECT_EQ(context->state_machine.state, OptimizerRunState::Proposing);
  EXPECT_EQ(state.best_candidate_index, std::optional<std::size_t>(0));

  ASSERT_TRUE(state.active_evaluation.has_value());
  // The proposer round uses the same record as an evaluation, filled with the parent as its
  // candidate and with no rows. Its job, effect and reservation ids must equal the cursor's
  // pending ones, or the two would speak of different work.
  const auto& round = *state.active_evaluation;
  EXPECT_EQ(round.stage, "proposer");
  EXPECT_EQ(round.candidate_index, std::optional<std::uint64_t>(0));
  EXPECT_EQ(round.candidate_id, state.candidates[0].candidate_id);
  EXPECT_EQ(round.planned_job_id, job_id);
  EXPECT_EQ(round.effect_id, state.cursor.pending_effect_id);
  ASSERT_EQ(state.cursor.pending_reservation_ids.size(), 1u);
  EXPECT_EQ(round.reservation_id, state.cursor.pending_reservation_ids[0]);
  EXPECT_TRUE(round.row_ids.empty());
  EXPECT_EQ(state.cursor.pipeline_state.parent_candidate_id, state.candidates[0].candidate_id);
  // The round notes which pool version its parent was taken from. At planning time that is the
  // current version, so the two are equal here.
  EXPECT_EQ(state.cursor.pipeline_state.parent_pool_version,
            std::optional<std::uint64_t>(state.cursor.pipeline_state.pool_version));

  const auto stored = stored_cursor();
  ASSERT_TRUE(stored.has_value());
  // The cursor is stored as waiting before any proposer result exists. A run picked up from it
  // finds the pending job and does not plan a second one.
  EXPECT_EQ(stored->phase, GepaCursorPhase::ProposerWaiting);
  EXPECT_EQ(stored->pending_job_id, job_id);

  ASSERT_OK_AND_ASSIGN(auto rows, quarn_optimizer_platform::fsm::TransitionLog::read_run_dir(
                                      context->artifact_paths.run_dir()));
  std::vector<std::string> round_states;
  for (const auto& row : rows) {
    // The log holds the transitions of other entities too, so only the rows of this job's round
    // are kept. They are compared in log order.
    if (row.entity_type != "proposer_round" || row.entity_id != job_id) continue;
    round_states.push_back(row.to_state);
    EXPECT_EQ(row.metadata["parent_candidate_id"], state.candidates[0].candidate_id);
    EXPECT_EQ(row.metadata["model"], "gpt-test");
    EXPECT_EQ(row.metadata["provider"], "openai");
  }
  // All three states are written by the planning step itself; the round is already "generating"
  // when the step returns.
  EXPECT_EQ(round_states, (std::vector<std::string>{"requested", "dispatched", "generating"}));
}

TEST_F(GenerationStartTest, AlreadyProposingPlansWithoutASecondTransition) {
  open_run();
  context->state_machine.state = OptimizerRunState::Proposing;
  // The length is taken after the state is set by hand, so the comparison below shows only what
  // the step adds: no history entry and no event.
  const auto history = context->state_machine.history.size();
  ASSERT_OK(advance_generation_start(*context, state, *resources));
  EXPECT_EQ(context->state_machine.state, OptimizerRunState::Proposing);
  EXPECT_EQ(context->state_machine.history.size(), history);
  EXPECT_TRUE(event_fields("optimizer.state.transitioned").empty());
}

class GenerationBoundaryTest : public Fixture {};

TEST_F(GenerationBoundaryTest, ClosesTheGenerationAndClearsThePendingJob) {
  open_run();
  // The boundary moves the state machine to Ready only from here. The next test starts in another
  // state, which must stay as it is.
  context->state_machine.state = OptimizerRunState::RolloutQueueing;
  state.cursor.phase = GepaCursorPhase::ProposerWaiting;
  state.cursor.generation = 2;
  state.cursor.proposal_index = 1;
  state.proposal_queue.resize(1);
  state.best_candidate_index = 0;
  state.active_evaluation = engine::GepaActiveEvaluation{};
  // The ids of a job that is already done. They have to disappear from memory and from the stored
  // cursor alike, or generation 3 would begin with a job that still looks pending.
  state.cursor.pending_job_id = "job-finished";
  state.cursor.pending_effect_id = "effect-finished";
  state.cursor.pending_reservation_ids = {"reservation-finished"};

  ASSERT_OK_AND_ASSIGN(auto outcome, complete_generation_boundary(*context, state, *resources));
  EXPECT_EQ(outcome.action, GepaTickAction::stage_entered(config.run.run_id, "generation_boundary"));
  EXPECT_EQ(outcome.message, "generation evaluation completed");
  EXPECT_FALSE(outcome.finished);
  EXPECT_EQ(context->state_machine.state, OptimizerRunState::Ready);

  EXPECT_EQ(state.cursor.generation, 3u);
  EXPECT_EQ(state.cursor.proposal_index, 0u);
  EXPECT_TRUE(state.proposal_queue.empty());
  EXPECT_FALSE(state.active_evaluation.has_value());
  EXPECT_FALSE(state.cursor.pending_job_id.has_value());
  EXPECT_FALSE(state.cursor.pending_effect_id.has_value());
  EXPECT_TRUE(state.cursor.pending_reservation_ids.empty());

  const auto stored = stored_cursor();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->phase, GepaCursorPhase::GenerationStart);
  // The stored cursor names the generation to start next, 3, while the boundary checkpoint below
  // names the one just closed, 2.
  EXPECT_EQ(stored->generation, 3u);
  EXPECT_FALSE(stored->pending_job_id.has_value());
  EXPECT_FALSE(stored->pending_effect_id.has_value());
  EXPECT_TRUE(stored->pending_reservation_ids.empty());

  const auto boundary = checkpoint("generation_boundary");
  ASSERT_TRUE(boundary.has_value());
  EXPECT_EQ(boundary->generation, std::optional<std::uint64_t>(2));
  EXPECT_EQ(boundary->best_candidate_id, state.candidates[0].candidate_id);
  EXPECT_EQ(boundary->candidate_id, state.candidates[0].candidate_id);
  EXPECT_EQ(boundary->evaluation_stage, "generation_complete");
  EXPECT_EQ(boundary->metadata, (Json{{"generation", 2}, {"stage", "generation_complete"}}));
  const auto cursor_checkpoint = checkpoint("gepa_cursor");
  ASSERT_TRUE(cursor_checkpoint.has_value());
  // The boundary checkpoint comes first and the cursor checkpoint directly after it, with no other
  // in between. A checkpoint added between the two would break this line.
  EXPECT_EQ(cursor_checkpoint->sequence_number, boundary->sequence_number + 1);

  const auto snapshots = event_fields("frontier.snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(snapshots[0].is_object());
  const auto transitions = event_fields("optimizer.state.transitioned");
  EXPECT_EQ(transitions.size(), 1u);
}

TEST_F(GenerationBoundaryTest, WithoutBestCandidateOrQueueingStateStillRecords) {
  open_run();
  context->state_machine.state = OptimizerRunState::Evaluating;
  // Generation 0 is a real generation and not a missing one: the checkpoint must hold the number
  // 0, and the cursor moves on to 1.
  state.cursor.generation = 0;
  state.best_candidate_index.reset();
  ASSERT_OK(complete_generation_boundary(*context, state, *resources));
  EXPECT_EQ(context->state_machine.state, OptimizerRunState::Evaluating);
  EXPECT_TRUE(event_fields("optimizer.state.transitioned").empty());
  EXPECT_EQ(event_fields("frontier.snapshot").size(), 1u);
  const auto boundary = checkpoint("generation_boundary");
  ASSERT_TRUE(boundary.has_value());
  // Without a best candidate both ids are left out of the checkpoint, and the boundary still
  // completes. The frontier snapshot is recorded all the same.
  EXPECT_FALSE(boundary->candidate_id.has_value());
  EXPECT_FALSE(boundary->best_candidate_id.has_value());
  EXPECT_EQ(boundary->generation, std::optional<std::uint64_t>(0));
  EXPECT_EQ(state.cursor.generation, 1u);
}

class GenerationLoopFlowTest : public Fixture {
 protected:
  // One generation through the engine's own handlers; the evaluation stages in
  // between are stood in for by what their finalizers leave behind.
  void run_generation(const std::string& proposed_text, std::vector<std::string>& job_ids) {
    const std::uint64_t generation = state.cursor.generation;
    ASSERT_OK_AND_ASSIGN(auto planned, advance_generation_start(*context, state, *resources));
    ASSERT_EQ(planned.action.kind, GepaTickAction::Kind::RuntimeJobPlanned);
    const std::string job_id = planned.action.second;
    job_ids.push_back(job_id);

    engine::ProposedCandidate proposed;
    proposed.payload = {{"system", proposed_text}};
    // Hands the planned job's result in under the id of that job. It fills the proposal queue and
    // brings the state machine from Proposing to RolloutQueueing, the state from which the
    // boundary can later return to Ready.
    ASSERT_OK(consume_proposer_outcome(*context, state, job_id, Json::object(), 0.0, {proposed},
                                       engine::UsageTotals{}, "codex_app_server", std::nullopt));
    // The runtime-job bookkeeping clears the consumed job and checkpoints.
    state.cursor.pending_job_id.reset();
    state.cursor.pending_effect_id.reset();
    state.cursor.pending_reservation_ids.clear();
    EXPECT_EQ(context->state_machine.state, OptimizerRunState::RolloutQueueing);

    ASSERT_OK_AND_ASSIGN(auto started, advance_proposer_waiting(*context, state, *resources));
    // Taken only when the parent has no reference yet. The frames cover all training rows and stay
    // with the seed, so a later generation can go straight to the candidate minibatch.
    if (started.action.second == "parent_minibatch_reference") {
      give_parent_reference_frames(0, resources->train_rows, 0.5);
      state.active_evaluation.reset();
      state.cursor.phase = GepaCursorPhase::ProposerWaiting;
      // Assigns to the existing variable instead of declaring a new one, so the check after the
      // block holds for either path.
      ASSERT_OK_AND_ASSIGN(started, advance_proposer_waiting(*context, state, *resources));
    }
    ASSERT_EQ(started.action.second, "candidate_minibatch");
    ASSERT_TRUE(state.active_evaluation.has_value());
    const auto candidate_index = state.active_evaluation->candidate_evaluations.at(0).candidate_index;
    auto& candidate = state.candidates.at(candidate_index);
    // A rejected candidate with a reward of 0.2, below the parent's 0.5, leaves the seed as the
    // best one. The reward also marks the candidate as evaluated.
    candidate.status = "rejected_minibatch";
    candidate.minibatch_reward = 0.2;
    state.active_evaluation.reset();
    state.cursor.phase = GepaCursorPhase::ProposerWaiting;

    // The same handler as before, now with the queue used up: it closes the generation, so the
    // flow needs no separate call to the boundary.
    ASSERT_OK_AND_ASSIGN(auto closed, advance_proposer_waiting(*context, state, *resources));
    EXPECT_EQ(closed.action.second, "generation_boundary");
    EXPECT_EQ(state.cursor.generation, generation + 1);
    EXPECT_FALSE(state.cursor.pending_job_id.has_value());
    EXPECT_EQ(context->state_machine.state, OptimizerRunState::Ready);
  }
};

TEST_F(GenerationLoopFlowTest, TwoGenerationsThenHeldout) {
  config.gepa.max_generations = 2;
  open_run();
  context->state_machine.state = OptimizerRunState::Ready;
  state.best_candidate_index = 0;
  std::vector<std::string> job_ids;
  // The two texts must differ. A repeated text would be a duplicate of the first generation's
  // evaluated candidate, and no minibatch would start for it.
  run_generation("Answer with the number only.", job_ids);
  run_generation("Show the working, then the number.", job_ids);
  ASSERT_EQ(job_ids.size(), 2u);
  // Each generation needs a job id of its own; with a shared one the second round could be taken
  // for the first.
  EXPECT_NE(job_ids[0], job_ids[1]);

  // Generations 0 and 1 are closed and the cursor stands at 2, equal to the limit, so this third
  // start plans nothing and goes to held-out.
  ASSERT_OK_AND_ASSIGN(auto stopped, advance_generation_start(*context, state, *resources));
  EXPECT_EQ(stopped.action.second, "pre_heldout");
  EXPECT_EQ(stored_cursor()->phase, GepaCursorPhase::Heldout);
  EXPECT_EQ(state.candidates.size(), 3u);
  EXPECT_EQ(event_fields("frontier.snapshot").size(), 2u);
  EXPECT_EQ(event_fields("proposer.completed").size(), 2u);
  // Two boundary checkpoints were written; the one read back is the later, for generation 1, the
  // last that was closed.
  EXPECT_EQ(checkpoint("generation_boundary")->generation, std::optional<std::uint64_t>(1));
}

}  // namespace
}  // namespace quarn_gepa
