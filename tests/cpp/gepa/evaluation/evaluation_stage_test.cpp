/*
 * Drives rollout evaluations through a workspace-backed run and checks what the stage functions
 * leave behind. A typical test registers candidates, supplies task rows, then either lets advance
 * open the evaluation or installs one in state().active_evaluation. Advancing plans a batch of
 * open rows and notes its job in the cursor; consume feeds results back in; a finished or
 * unaffordable evaluation is finalized or deferred. Expectations are read from the in-memory
 * state, the recorded events and the stored effects and cursor, which have to agree. Registration
 * must come first, since evaluations refer to candidates by their index.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/machines/machines.hpp"
#include "gepa/evaluation.hpp"
#include "platform/workspace/read_budget.hpp"
#include "support/evaluation_run.hpp"

namespace {

using namespace quarn_evaluation_test;
using quarn_gepa::GepaCursorPhase;
using quarn_optimizer_platform::state_machine::OptimizerRunState;
using quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger;
using machines_state = quarn_gepa::machines::CandidateState;
using machines_trigger = quarn_gepa::machines::CandidateTrigger;

// Wraps the stage functions so that a test names only the stage, example and reward. The context,
// state and resources come from the base fixture and are shared by the helpers, so a change made
// through one is seen by the next.
class StageTest : public EvaluationRunFixture {
 protected:
  void SetUp() override {
    // The base has to be set up first, because the transition below already uses context().
    EvaluationRunFixture::SetUp();
    ASSERT_OK(quarn_gepa::transition_run(context(), OptimizerRunState::Ready,
                                         OptimizerTransitionTrigger::ContainerReady, "ready"));
  }

  // Records the candidates in the workspace and then makes them the registry in state(). Their
  // order becomes their index: in these tests "seed" is registered first and so has index 0.
  void register_candidates(std::vector<engine::CandidateRecord> candidates) {
    for (const auto& candidate : candidates) {
      ASSERT_OK(quarn_gepa::record_candidate_registered(context(), candidate, 0, Json::object()));
    }
    // Moved only after the loop, which still reads the records.
    state().candidates = std::move(candidates);
  }

  // Records transitions for one candidate in the given order. It receives no state(), so the
  // status held in state().candidates stays as it was; tests that need a particular status set it
  // when they build the record.
  void move_candidate(const std::string& id,
                      std::vector<std::pair<machines_state, machines_trigger>> moves) {
    for (const auto& [target, trigger] : moves) {
      ASSERT_OK(quarn_gepa::record_candidate_transition(context(), id, std::nullopt, 0, target,
                                                        trigger, Json::object()));
    }
  }

  std::string latest_candidate_state(const std::string& id) {
    auto latest = context().transitions.latest_state("candidate", id);
    // Not a fatal assertion, because those need a function returning void; the fallback value lets
    // the caller continue to its own check.
    EXPECT_TRUE(latest.ok());
    return latest.ok() && *latest ? **latest : "<none>";
  }

  // The example refs of the effect planned for the cursor's pending job.
  Json pending_effect_refs() {
    auto effect = quarn_optimizer_platform::workspace::runtime_effect(
        context().workspace.connection(), kRunId, state().cursor.pending_effect_id.value_or(""));
    EXPECT_TRUE(effect.ok()) << effect.error().to_string();
    return effect.ok() ? effect->payload["example_refs"] : Json();
  }

  quarn_optimizer_platform::Result<quarn_gepa::GepaAdvanceOutcome> advance(const std::string& stage) {
    return quarn_gepa::advance_rollout_stage(context(), state(), resources(), stage);
  }

  // Feeds one successful rollout into the active evaluation. The response and cache ids are
  // derived from the example, so "t0" becomes "roll-t0" and "key-t0", and two candidates given the
  // same example use the same key. The candidate is left out for an evaluation of one candidate
  // and named for a group, where several entries can hold the same example.
  quarn_optimizer_platform::Status consume(const std::string& example, double reward,
                                           const std::string& stage,
                                           std::optional<std::string> candidate = std::nullopt) {
    quarn_gepa::RolloutOutcomeInput input;
    input.candidate_id = std::move(candidate);
    input.response = rollout_response("roll-" + example, reward);
    input.reward = reward;
    input.cache_key = "key-" + example;
    input.stage = stage;
    input.example_id = example;
    return quarn_gepa::consume_rollout_outcome(context(), state(), resources(), input);
  }
};

TEST_F(StageTest, SeedAlreadyEvaluatedGoesToGenerationStart) {
  auto seed = candidate_record("seed", "seed");
  // The stored train reward is what ends the stage early: rows are available, yet no job is
  // planned and the seed becomes the best candidate.
  seed.train_reward = 0.5;
  register_candidates({seed});
  resources().train_rows = task_rows("t", 3);
  ASSERT_OK_AND_ASSIGN(const auto outcome, advance("seed_full_train"));
  EXPECT_EQ(outcome.message, "seed already evaluated");
  EXPECT_EQ(state().best_candidate_index, 0U);
  EXPECT_EQ(state().cursor.phase, GepaCursorPhase::GenerationStart);
  EXPECT_FALSE(state().cursor.pending_job_id);
}

// The seed needs its ten rows in full, so a shortfall is an error here and not a deferral. The
// refusal comes before an evaluation is opened, which leaves the state fit for the next case.
TEST_F(StageTest, SeedRefusedWhenTheTrainBudgetCannotCoverIt) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> train;
    std::optional<std::uint64_t> heldout;
    std::uint64_t total;
    const char* message;
  };
  // The available count is 8 from the train limit, then 6 and 7 from the total. In the last case
  // the held-out limit of 4 is not taken off the 7, but its presence changes the limit named in
  // the message.
  const Case kCases[] = {
      {"train limit", 8, std::nullopt, 256,
       "budget exceeded run_id=run-eval limit=max_train_rollouts requested=10 available=8"},
      {"total limit", std::nullopt, std::nullopt, 6,
       "budget exceeded run_id=run-eval limit=max_total_rollouts requested=10 available=6"},
      {"held-out limit names the train limit", std::nullopt, 4, 7,
       "budget exceeded run_id=run-eval limit=max_train_rollouts requested=10 available=7"},
  };
  register_candidates({candidate_record("seed", "seed")});
  resources().train_rows = task_rows("t", 10);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one context, so the three limits are written each time, including the unset
    // ones, to keep an earlier case from showing through.
    auto& gepa = context().config.gepa;
    gepa.max_train_rollouts = c.train;
    gepa.max_heldout_rollouts = c.heldout;
    gepa.max_total_rollouts = c.total;
    const auto outcome = advance("seed_full_train");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().error_code(), "quarn_optimizer_budget_exceeded");
    EXPECT_EQ(outcome.error().to_string(), c.message);
    EXPECT_FALSE(state().active_evaluation);
  }
}

TEST_F(StageTest, SeedStagePlansChunksUntilEveryRowIsIn) {
  register_candidates({candidate_record("seed", "seed")});
  resources().train_rows = task_rows("t", 3);
  // Three rows in chunks of two need a batch of two and then a batch of one.
  context().config.gepa.rollout_chunk_size = 2;

  ASSERT_OK_AND_ASSIGN(const auto planned, advance("seed_full_train"));
  EXPECT_EQ(planned.action.kind, quarn_gepa::GepaTickAction::Kind::RuntimeJobPlanned);
  EXPECT_EQ(planned.message, "planned rollout batch job");
  ASSERT_TRUE(state().active_evaluation);
  // A reference into the optional in state(), valid while that evaluation stays in place; it is
  // used only up to the checks below.
  const auto& active = *state().active_evaluation;
  EXPECT_EQ(active.stage, "seed_full_train");
  EXPECT_EQ(active.row_ids, (std::vector<std::string>{"t0", "t1", "t2"}));
  EXPECT_EQ(active.candidate_id, "seed");
  EXPECT_EQ(active.planned_job_id, state().cursor.pending_job_id);
  // One reservation covers the whole batch, although the effect holds two rows.
  EXPECT_EQ(state().cursor.pending_reservation_ids.size(), 1U);
  EXPECT_EQ(planned.action.second, *state().cursor.pending_job_id);
  EXPECT_EQ(context().state_machine.state, OptimizerRunState::RolloutRunning);
  EXPECT_EQ(latest_candidate_state("seed"), "full_train_evaluating");
  EXPECT_EQ(pending_effect_refs().size(), 2U);
  // The transitions happen once although the seed path asks twice.
  EXPECT_EQ(events("optimizer.state.transitioned").size(), 4U);

  // A step repeated before any outcome plans the same job again.
  const std::string first_job = *state().cursor.pending_job_id;
  // Calls the planner directly, without the stage entry. No outcome has arrived, so the same two
  // rows are open and the job id must repeat; the counts of 1 below show that no second effect or
  // job was stored.
  ASSERT_OK_AND_ASSIGN(const auto again, quarn_gepa::plan_next_rollout_batch(context(), state(), resources()));
  EXPECT_EQ(*state().cursor.pending_job_id, first_job);
  EXPECT_EQ(row_count("runtime_effects"), "1");
  EXPECT_EQ(row_count("optimizer_jobs"), "1");
  // Read back from the workspace to show that the phase and the pending job are persisted and not
  // merely held in state().
  auto cursor = quarn_gepa::load_gepa_cursor_from_workspace(context().workspace, kRunId);
  ASSERT_OK(cursor);
  ASSERT_TRUE(*cursor);
  EXPECT_EQ((*cursor)->phase, GepaCursorPhase::SeedFullTrain);
  EXPECT_EQ((*cursor)->pending_job_id, first_job);

  // Two rows in (one of them failed), the next batch holds the last row.
  ASSERT_OK(consume("t0", 0.5, "seed_full_train"));
  engine::FailedRolloutAttempt failed;
  failed.example_id = "t1";
  // Added straight to the evaluation, since consume reports successes. For planning, a failed row
  // is as done as a scored one.
  state().active_evaluation->failed_attempts.push_back(failed);
  // Empties the cursor's job, so the id read after the next advance must have been put there by
  // new planning.
  state().cursor.pending_job_id.reset();
  ASSERT_OK(advance("seed_full_train"));
  EXPECT_NE(*state().cursor.pending_job_id, first_job);
  const Json refs = pending_effect_refs();
  ASSERT_EQ(refs.size(), 1U);
  // "t0" is scored and "t1" failed, so a chunk of two finds only "t2" left.
  EXPECT_EQ(refs[0]["example_id"], "t2");
}

// Goes through the refusals one by one, first without an evaluation and then with ones that are
// progressively less incomplete. The same local object is edited and copied into state() again
// before each further call, so its stage carries over to the index cases.
TEST_F(StageTest, StageErrors) {
  register_candidates({candidate_record("seed", "seed")});
  EXPECT_EQ(advance("candidate_minibatch").error().message(),
            "phase candidate_minibatch has no active candidate evaluation");
  // "heldout" is refused by this entry point; tests of that stage go through advance_heldout.
  EXPECT_EQ(advance("heldout").error().message(), "unsupported rollout stage heldout");
  EXPECT_EQ(quarn_gepa::plan_next_rollout_batch(context(), state(), resources()).error().message(),
            "cannot plan rollout batch without active evaluation");
  engine::GepaActiveEvaluation odd;
  odd.stage = "warmup";
  state().active_evaluation = odd;
  EXPECT_EQ(quarn_gepa::plan_next_rollout_batch(context(), state(), resources()).error().message(),
            "active evaluation stage warmup is not a rollout stage");
  odd.stage = "candidate_full_train";
  state().active_evaluation = odd;
  EXPECT_EQ(advance("candidate_full_train").error().message(),
            "active evaluation stage candidate_full_train has no candidate_index");
  // One candidate is registered, so 0 is the last valid index and 4 lies outside.
  odd.candidate_index = 4;
  state().active_evaluation = odd;
  EXPECT_EQ(advance("candidate_full_train").error().message(),
            "active evaluation candidate index 4 is outside candidate registry");
}

// The chunk limit applies to the group as a whole and not to each candidate. With five rows each,
// ten are open; a chunk of 8 takes all five of "cand-a" and the first entry's surplus of three
// goes to "cand-b".
TEST_F(StageTest, GroupBatchSharesOneChunk) {
  register_candidates({candidate_record("seed", "seed"), candidate_record("cand-a", "reflector:x"),
                       candidate_record("cand-b", "reflector:x")});
  resources().train_rows = task_rows("t", 5);
  context().config.gepa.rollout_chunk_size = 8;
  std::vector<engine::GepaActiveCandidateEvaluation> entries;
  // Starts at 1, because index 0 is the seed, which takes no part in the group.
  for (std::uint64_t index : {1, 2}) {
    auto entry = engine::new_active_candidate_evaluation(state().candidates[index].candidate_id,
                                                         index, resources().train_rows, 1, 0,
                                                         std::nullopt);
    ASSERT_OK(entry);
    entries.push_back(std::move(entry).value());
  }
  // Brings both candidates to the accepted minibatch, the state from which the advance below moves
  // them to their full-train evaluation.
  for (const auto* id : {"cand-a", "cand-b"}) {
    move_candidate(id, {{machines_state::MinibatchEvaluating, machines_trigger::EvaluationStarted},
                        {machines_state::MinibatchEvaluated, machines_trigger::EvaluationFinished},
                        {machines_state::AcceptedMinibatch, machines_trigger::MinibatchAccepted}});
  }
  state().active_evaluation =
      engine::new_rollout_group_evaluation("candidate_full_train", std::move(entries), 1);
  ASSERT_OK_AND_ASSIGN(const auto planned, advance("candidate_full_train"));
  EXPECT_EQ(planned.message, "planned rollout group batch job");
  const Json refs = pending_effect_refs();
  ASSERT_EQ(refs.size(), 8U);
  int a = 0;
  int b = 0;
  // The conditional yields a reference to one of the two counters, which is then incremented.
  for (const auto& ref : refs) (ref["candidate_id"] == "cand-a" ? a : b)++;
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(latest_candidate_state("cand-a"), "full_train_evaluating");
  EXPECT_EQ(latest_candidate_state("cand-b"), "full_train_evaluating");
  // A group names its candidates in its entries, so the single-candidate field stays empty.
  EXPECT_FALSE(state().active_evaluation->candidate_id);
  EXPECT_EQ(context().state_machine.state, OptimizerRunState::RolloutRunning);
}

// An evaluation under way that can no longer afford its next chunk is closed early: what it has
// gathered is kept, the candidate is marked, and the cursor moves on instead of the run failing.
TEST_F(StageTest, ChunkBeyondTheCapacityDefersTheCandidate) {
  register_candidates({candidate_record("seed", "seed"), candidate_record("cand", "reflector:x")});
  resources().minibatch_rows = task_rows("m", 8);
  auto& gepa = context().config.gepa;
  gepa.minibatch_size = 8;
  gepa.rollout_chunk_size = 4;
  gepa.max_train_rollouts = 8;
  // Three queued proposals make the final cursor position meaningful: the deferral moves
  // proposal_index to 3, the end of this queue.
  state().proposal_queue.resize(3);
  state().cursor.phase = GepaCursorPhase::CandidateMinibatch;
  auto evaluation = engine::new_rollout_evaluation("candidate_minibatch", 1,
                                                   resources().minibatch_rows, 0, 0);
  ASSERT_OK(evaluation);
  state().active_evaluation = std::move(evaluation).value();
  move_candidate("cand", {{machines_state::MinibatchEvaluating, machines_trigger::EvaluationStarted}});
  ASSERT_OK(quarn_gepa::transition_run(context(), OptimizerRunState::RolloutRunning,
                                       OptimizerTransitionTrigger::RolloutsStarted, "running"));
  for (const char* id : {"m0", "m1", "m2"}) ASSERT_OK(consume(id, 1.0, "candidate_minibatch"));
  engine::FailedRolloutAttempt failed;
  failed.example_id = "m3";
  state().active_evaluation->failed_attempts.push_back(failed);
  // The evaluation's own rollouts join the run's count only when it ends.
  state().rollout_count = 5;

  // Three rows are scored and one failed, so four are open and a full chunk of 4 is requested. The
  // train limit of 8 less the 5 counted rollouts leaves 3, which is too few.
  ASSERT_OK_AND_ASSIGN(const auto outcome, advance("candidate_minibatch"));
  EXPECT_EQ(outcome.message, "active rollout evaluation deferred by budget");
  const auto deferred = events("candidate.deferred");
  ASSERT_EQ(deferred.size(), 1U);
  EXPECT_EQ(deferred[0].message, "Candidate deferred by rollout budget");
  // Compared as text, which fixes the field names and values together. The failed row is not among
  // the completed rollouts, so that number is 3 and not 4.
  EXPECT_EQ(deferred[0].fields.dump(),
            R"({"available_rollouts":3,"candidate_id":"cand","completed_rollouts":3,"generation":0,"requested_rollouts":4,"required_rollouts":8,"stage":"candidate_minibatch"})");
  EXPECT_EQ(state().candidates[1].status, "deferred_budget");
  EXPECT_EQ(state().candidates[1].sensor_frames.size(), 3U);
  // The 3 scored rollouts are added to the earlier 5 when the evaluation closes.
  EXPECT_EQ(state().rollout_count, 8U);
  EXPECT_EQ(state().usage_ledger.size(), 3U);
  EXPECT_FALSE(state().active_evaluation);
  EXPECT_EQ(state().cursor.proposal_index, 3U);
  EXPECT_EQ(state().cursor.phase, GepaCursorPhase::ProposerWaiting);
  EXPECT_FALSE(state().cursor.pending_job_id);
  // The log also holds the earlier transitions, so the message is searched for and not expected at
  // a fixed position.
  bool stopped = false;
  for (const auto& event : events("optimizer.state.transitioned")) {
    stopped = stopped || event.message == "Rollouts stopped by budget";
  }
  EXPECT_TRUE(stopped);
}

// An unfinished group with no row to plan must still come to an end, or advancing would leave it
// active without a pending job.
TEST_F(StageTest, GroupWithNothingLeftToPlanIsDeferred) {
  register_candidates({candidate_record("seed", "seed"), candidate_record("cand", "reflector:x")});
  resources().heldout_rows = task_rows("h", 2, "heldout");
  engine::GepaActiveCandidateEvaluation empty;
  empty.candidate_id = "cand";
  empty.candidate_index = 1;
  // Every row scored, yet no row ids: never complete, nothing to plan.
  empty.scores = {{"h0", "h0", 1.0}, {"h1", "h1", 1.0}};
  state().active_evaluation = engine::new_rollout_group_evaluation("heldout", {empty}, 0);
  state().cursor.phase = GepaCursorPhase::Heldout;
  ASSERT_OK_AND_ASSIGN(const auto outcome, quarn_gepa::advance_heldout(context(), state(), resources()));
  EXPECT_EQ(outcome.message, "active rollout evaluation deferred by budget");
  const auto deferred = events("candidate.deferred");
  ASSERT_EQ(deferred.size(), 1U);
  // The deferral asks for one rollout with none available, although the real number of plannable
  // rows is zero.
  EXPECT_EQ(deferred[0].fields["requested_rollouts"], 1);
  EXPECT_EQ(deferred[0].fields["available_rollouts"], 0);
  // Held-out deferral keeps the status.
  EXPECT_EQ(state().candidates[1].status, "registered");
}

// Deferring a group treats its entries separately: those with every row in are finalized, the
// others are deferred. Here "c1" has one of two rows, "c2" has both and "c3" has none.
TEST_F(StageTest, GroupDeferralFinalizesTheFinishedEntries) {
  std::vector<engine::CandidateRecord> candidates = {candidate_record("seed", "seed")};
  for (const char* id : {"c1", "c2", "c3"}) candidates.push_back(candidate_record(id, "reflector:x", "accepted"));
  register_candidates(candidates);
  for (const char* id : {"c1", "c2", "c3"}) {
    // Walks each candidate through full-train acceptance to the held-out evaluation, which is
    // where the group finds them.
    move_candidate(id, {{machines_state::FullTrainEvaluating, machines_trigger::EvaluationStarted},
                        {machines_state::FullTrainEvaluated, machines_trigger::EvaluationFinished},
                        {machines_state::Accepted, machines_trigger::FullTrainAccepted},
                        {machines_state::HeldoutEvaluating, machines_trigger::HeldoutStarted}});
  }
  resources().heldout_rows = task_rows("h", 2, "heldout");
  std::vector<engine::GepaActiveCandidateEvaluation> entries;
  for (std::uint64_t index : {1, 2, 3}) {
    auto entry = engine::new_active_candidate_evaluation(state().candidates[index].candidate_id,
                                                         index, resources().heldout_rows, 0, 0,
                                                         index - 1);
    ASSERT_OK(entry);
    entries.push_back(std::move(entry).value());
  }
  state().active_evaluation = engine::new_rollout_group_evaluation("heldout", std::move(entries), 0);
  state().cursor.phase = GepaCursorPhase::Heldout;
  // The candidate must be named, because "h0" belongs to all three entries.
  ASSERT_OK(consume("h0", 1.0, "heldout", "c1"));
  ASSERT_OK(consume("h0", 0.5, "heldout", "c2"));
  ASSERT_OK(consume("h1", 0.25, "heldout", "c2"));

  // Called directly, so no limits have to be arranged to reach the deferral.
  ASSERT_OK_AND_ASSIGN(const auto outcome, quarn_gepa::defer_active_rollout_evaluation_for_budget(
                                               context(), state(), resources(), 2, 1));
  // One finished entry is enough for the group to end as completed; the group without a finished
  // entry in the test above reports a deferral.
  EXPECT_EQ(outcome.message, "heldout candidate group completed");
  const auto deferred = events("candidate.deferred");
  ASSERT_EQ(deferred.size(), 2U);
  EXPECT_EQ(deferred[0].fields["candidate_id"], "c1");
  EXPECT_EQ(deferred[1].fields["candidate_id"], "c3");
  // "c1" keeps the frame of its one rollout but gets no held-out reward, as a mean over part of
  // the rows would not be comparable.
  EXPECT_EQ(state().candidates[1].sensor_frames.size(), 1U);
  EXPECT_FALSE(state().candidates[1].heldout_reward);
  // The mean over both rows of "c2": (0.5 + 0.25) / 2 = 0.375.
  EXPECT_EQ(state().candidates[2].heldout_reward, 0.375);
  EXPECT_EQ(state().heldout_candidate_index, 2U);
  EXPECT_EQ(events("heldout.completed").size(), 1U);
  // One rollout from "c1" and two from "c2": work of deferred entries counts as well.
  EXPECT_EQ(state().rollout_count, 3U);
}

TEST_F(StageTest, DeferralWithoutActiveEvaluation) {
  EXPECT_EQ(quarn_gepa::defer_active_rollout_evaluation_for_budget(context(), state(), resources(), 1, 0)
                .error()
                .message(),
            "cannot defer without active evaluation");
}

TEST_F(StageTest, ParentMinibatchReferenceKeepsTheFrames) {
  register_candidates({candidate_record("seed", "seed")});
  resources().minibatch_rows = task_rows("m", 2);
  // The last two arguments are the generation, 2, and the proposal index, 1, which reappear in the
  // completed event.
  auto evaluation = engine::new_rollout_evaluation("parent_minibatch_reference", 0,
                                                   resources().minibatch_rows, 2, 1);
  ASSERT_OK(evaluation);
  state().active_evaluation = *evaluation;
  ASSERT_OK(consume("m0", 0.5, "parent_minibatch_reference"));
  ASSERT_OK(consume("m1", 1.0, "parent_minibatch_reference"));
  // The tally is built by hand, because the finalizer is called directly: 0.75 is the mean of the
  // rewards 0.5 and 1.0.
  engine::CandidateEvaluation tally;
  tally.sensor_frames = state().active_evaluation->sensor_frames;
  tally.mean_reward = 0.75;
  tally.rollout_count = 2;
  ASSERT_OK_AND_ASSIGN(const auto outcome,
                       quarn_gepa::finalize_parent_minibatch_reference(
                           context(), state(), resources(), *state().active_evaluation, tally));
  EXPECT_EQ(outcome.message, "parent minibatch reference evaluated");
  // The parent gains the two frames while its status stays as registered, so a reference run does
  // not count as a decision about the candidate.
  EXPECT_EQ(state().candidates[0].sensor_frames.size(), 2U);
  EXPECT_EQ(state().candidates[0].status, "registered");
  EXPECT_EQ(state().cursor.phase, GepaCursorPhase::ProposerWaiting);
  const auto completed = events("parent_minibatch_reference.completed");
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_EQ(completed[0].fields.dump(),
            R"({"candidate_id":"seed","generation":2,"proposal_index":1,"reward":0.75,"row_count":2})");

  // The finalizer judges the evaluation passed to it, so a local one without an index is enough to
  // reach the first error, and index 9 with one registered candidate reaches the second.
  engine::GepaActiveEvaluation missing;
  EXPECT_EQ(quarn_gepa::finalize_parent_minibatch_reference(context(), state(), resources(), missing, {})
                .error()
                .message(),
            "parent minibatch reference missing parent candidate index");
  missing.candidate_index = 9;
  EXPECT_EQ(quarn_gepa::finalize_parent_minibatch_reference(context(), state(), resources(), missing, {})
                .error()
                .message(),
            "parent minibatch reference index 9 is outside candidate registry");
}

}  // namespace
