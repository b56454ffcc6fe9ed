/*
 * Covers the small pieces that the run's phases are built from: candidate ids, stopper snapshots,
 * the moves between cursor phases and the candidates' own state machine. The first two are called
 * directly on plain values. The rest go through PhaseMovesTest, which opens a run and keeps a
 * state with a hand-set cursor; its tests make a move and then read back the cursor saved in the
 * workspace or the rows of the transition log. What was stored is thus checked, not just what
 * changed in memory.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run.hpp"
#include "platform/fsm.hpp"
#include "support/gepa_run_fixture.hpp"
#include "support/outcome.hpp"

namespace {

using quarn_gepa::GepaCursorPhase;
using quarn_gepa::GepaRunContext;
using quarn_gepa::GepaRunState;
using quarn_gepa::machines::CandidateState;
using quarn_gepa::machines::CandidateTrigger;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::GepaRunFixture;
namespace fsm = quarn_optimizer_platform::fsm;
namespace stopper = quarn_optimizer_platform::stopper;
namespace state_machine = quarn_optimizer_platform::state_machine;
using state_machine::OptimizerRunState;
using state_machine::OptimizerTransitionTrigger;

// The same two entries in either order give one id, while a single changed character ("." to "!")
// gives another.
TEST(CandidateIdTest, DependsOnThePayloadEntriesOnly) {
  quarn_gepa::engine::CandidatePayload forward;
  forward.emplace("system", "Answer briefly.");
  forward.emplace("user", "{question}");
  const quarn_gepa::engine::CandidatePayload backward{{"user", "{question}"},
                                                      {"system", "Answer briefly."}};
  const quarn_gepa::engine::CandidatePayload changed{{"system", "Answer briefly!"},
                                                     {"user", "{question}"}};
  const std::string id = quarn_gepa::candidate_id(forward);
  EXPECT_EQ(id, quarn_gepa::candidate_id(backward));
  EXPECT_NE(id, quarn_gepa::candidate_id(changed));
  EXPECT_EQ(id.size(), 17u);
  EXPECT_EQ(id.rfind("gepa_", 0), 0u);
  // The first digits of the SHA-256 of "{}".
  EXPECT_EQ(quarn_gepa::candidate_id({}), "gepa_44136fa355b3");
}

// The recorded rollout maximum is the total cap plus both split caps, with a missing cap counted
// as 0: 100 + 256 = 356, and 4 + 10 = 14.
TEST(StopperSnapshotTest, RecordsTheConfiguredMaximaWithConsecutiveSequenceNumbers) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> train;
    std::optional<std::uint64_t> heldout;
    std::uint64_t total;
    std::uint64_t expected;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Case kCases[] = {
      {"train cap only", 100, std::nullopt, 256, 356},
      {"no split caps", std::nullopt, std::nullopt, 256, 256},
      {"held-out cap only", std::nullopt, 4, 10, 14},
      {"saturating", kMax, 5, 10, kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
    config.gepa.max_train_rollouts = c.train;
    config.gepa.max_heldout_rollouts = c.heldout;
    config.gepa.max_total_rollouts = c.total;
    config.gepa.max_cost_usd = 3.0;
    std::vector<stopper::StopperStateRecord> states;
    // Holds the last number used and is passed by reference. The call raises it before storing it,
    // so starting from 4 the two snapshots get 5 and 6.
    std::uint64_t sequence = 4;
    stopper::StopperStateInput input;
    input.status = "within_budget";
    input.reason = "run initialized within budget";
    input.evaluation_stage = "run_start";
    input.rollout_count = 2;
    quarn_gepa::push_stopper_snapshot(states, sequence, config, input);
    // The same input again still adds a record; equal snapshots are not merged.
    quarn_gepa::push_stopper_snapshot(states, sequence, config, input);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].sequence_number, 5u);
    EXPECT_EQ(states[1].sequence_number, 6u);
    EXPECT_EQ(sequence, 6u);
    EXPECT_EQ(states[0].max_total_rollouts, c.expected);
    EXPECT_EQ(states[0].max_cost_usd, 3.0);
    EXPECT_EQ(states[0].status, "within_budget");
    EXPECT_EQ(states[0].evaluation_stage, "run_start");
    EXPECT_EQ(states[0].rollout_count, 2u);
  }
}

// SetUp is also called from within a test body, so it must work when a context is already there:
// emplace destroys the old one and puts the new one in its place.
class PhaseMovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = run_.open();
    ASSERT_OK(opened);
    context_.emplace(std::move(opened).value());
    state_.cursor = quarn_gepa::GepaCursor::new_cursor("run-test");
    // A generation other than 0, so that a test can tell that the number was taken from the
    // cursor.
    state_.cursor.generation = 4;
  }

  GepaRunContext& context() { return *context_; }

  // Walks the run-level machine to `target` along the usual path.
  void move_run_to(OptimizerRunState target) {
    // The moves are made one after another, and the order matters because the machine refuses
    // moves it does not allow. A target that is not listed leaves the run at the last entry,
    // Evaluating.
    const std::pair<OptimizerRunState, OptimizerTransitionTrigger> kPath[] = {
        {OptimizerRunState::Ready, OptimizerTransitionTrigger::ContainerReady},
        {OptimizerRunState::RolloutQueueing, OptimizerTransitionTrigger::RolloutsQueued},
        {OptimizerRunState::RolloutRunning, OptimizerTransitionTrigger::RolloutsStarted},
        {OptimizerRunState::Evaluating, OptimizerTransitionTrigger::RolloutsFinished},
    };
    for (const auto& [state, trigger] : kPath) {
      // A failed ASSERT only leaves this helper, not the test that called it, so the caller checks
      // the state it arrived at.
      ASSERT_OK(quarn_gepa::transition_run(context(), state, trigger, "walk"));
      if (state == target) return;
    }
  }

  // Reads the cursor back from the workspace rather than from state_, so a move that forgot to
  // save would be noticed. On failure it records the error and returns a null value, without
  // touching an empty cursor.
  Json stored_cursor() {
    auto cursor = quarn_gepa::load_gepa_cursor_from_workspace(context().workspace, "run-test");
    EXPECT_TRUE(cursor.ok() && cursor->has_value());
    return cursor.ok() && cursor->has_value() ? (*cursor)->to_json() : Json();
  }

  GepaRunFixture run_;
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
  quarn_gepa::GepaStepResources resources_ = quarn_test::empty_step_resources();
};

TEST_F(PhaseMovesTest, GenerationStartClearsTheActiveEvaluationAndPendingIds) {
  // Fills whatever the move has to clear, so that the empty values found afterwards are its doing
  // and not the defaults.
  state_.active_evaluation = quarn_gepa::engine::GepaActiveEvaluation{};
  state_.active_evaluation->stage = "seed_full_train";
  state_.cursor.pending_job_id = "job-1";
  state_.cursor.pending_effect_id = "effect-1";
  state_.cursor.pending_reservation_ids = {"reservation-1"};
  ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::move_to_generation_start(
                                         context(), state_, resources_, "seed evaluated"));
  EXPECT_EQ(outcome.action,
            quarn_gepa::GepaTickAction::stage_entered("run-test", "generation_start"));
  EXPECT_EQ(outcome.message, "seed evaluated");
  EXPECT_FALSE(outcome.finished);
  EXPECT_FALSE(outcome.result.has_value());

  const Json cursor = stored_cursor();
  EXPECT_EQ(cursor["phase"], "generation_start");
  EXPECT_TRUE(cursor["pending_job_id"].is_null());
  EXPECT_TRUE(cursor["pending_effect_id"].is_null());
  EXPECT_EQ(cursor["pending_reservation_ids"], Json::array());
  // The evaluation was set on the state and not on the cursor, yet its clearing has to show in the
  // stored cursor as well.
  EXPECT_TRUE(cursor["active_evaluation"].is_null());
}

// The run-level move is made only from Evaluating. From the other two states the cursor still goes
// on to proposer_waiting, and the run stays where it was.
TEST_F(PhaseMovesTest, ProposerWaitingMovesAnEvaluatingRunOnly) {
  struct Case {
    const char* name;
    OptimizerRunState start;
    OptimizerRunState end;
  };
  const Case kCases[] = {
      {"evaluating", OptimizerRunState::Evaluating, OptimizerRunState::RolloutQueueing},
      {"rollout running", OptimizerRunState::RolloutRunning, OptimizerRunState::RolloutRunning},
      {"ready", OptimizerRunState::Ready, OptimizerRunState::Ready},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already called this once. Calling it per case replaces the context and the
    // cursor, so the walk does not go on from the previous case's machine.
    SetUp();
    move_run_to(c.start);
    ASSERT_EQ(context().state_machine.state, c.start);
    // Unlike the move to generation_start, this one has to keep the pending job id.
    state_.cursor.pending_job_id = "job-kept";
    ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::move_to_proposer_waiting(
                                           context(), state_, resources_, "candidate rejected"));
    EXPECT_EQ(outcome.action,
              quarn_gepa::GepaTickAction::stage_entered("run-test", "proposer_waiting"));
    EXPECT_EQ(context().state_machine.state, c.end);
    const Json cursor = stored_cursor();
    EXPECT_EQ(cursor["phase"], "proposer_waiting");
    EXPECT_EQ(cursor["pending_job_id"], "job-kept");
    // Only this case makes a run-level move, so only here is the last history entry the one under
    // test. Its generation, 4, comes from the cursor.
    if (c.start == OptimizerRunState::Evaluating) {
      const auto& last = context().state_machine.history.back();
      EXPECT_EQ(last.message, "Candidate evaluation finished");
      EXPECT_EQ(last.details.at("generation"), 4);
    }
  }
}

TEST_F(PhaseMovesTest, CandidateTransitionsFollowTheCandidateMachine) {
  auto seed = quarn_test::test_candidate({{"system", "Seed."}});
  ASSERT_OK(quarn_gepa::record_candidate_registered(context(), seed, std::nullopt,
                                                    Json{{"source", "seed"}}));
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  // The generation is unsigned here but signed in the log. The largest unsigned value does not
  // fit, so the row must hold the largest signed one instead of a wrapped, negative number.
  ASSERT_OK(quarn_gepa::record_candidate_transition(
      context(), seed.candidate_id, std::nullopt, kHuge, CandidateState::FullTrainEvaluating,
      CandidateTrigger::EvaluationStarted, Json::object()));
  // Registering twice is not a move the machine allows.
  const auto again = quarn_gepa::record_candidate_registered(context(), seed, 1, Json::object());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::StateTransition) << again.error().to_string();

  auto child = quarn_test::test_candidate({{"system", "Child."}}, "reflector:x");
  // The parent is set on the candidate itself, and registration copies it into the log row.
  child.parent_id = seed.candidate_id;
  ASSERT_OK(quarn_gepa::record_candidate_registered(context(), child, 2, Json::object()));

  auto rows = fsm::TransitionLog::read_run_dir(run_.run_dir());
  ASSERT_OK(rows);
  std::vector<fsm::TransitionRow> candidate_rows;
  for (const auto& row : *rows) {
    if (row.entity_type == "candidate") candidate_rows.push_back(row);
  }
  // Three rows: the seed's registration, its move to evaluation and the child's registration. The
  // refused second registration left none.
  ASSERT_EQ(candidate_rows.size(), 3u);
  EXPECT_EQ(candidate_rows[0].to_state, "registered");
  EXPECT_EQ(candidate_rows[0].trigger, "registered");
  EXPECT_FALSE(candidate_rows[0].generation.has_value());
  EXPECT_FALSE(candidate_rows[0].parent_id.has_value());
  EXPECT_EQ(candidate_rows[0].metadata["source"], "seed");
  EXPECT_EQ(candidate_rows[1].from_state, "registered");
  EXPECT_EQ(candidate_rows[1].to_state, "full_train_evaluating");
  EXPECT_EQ(candidate_rows[1].generation, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(candidate_rows[2].entity_id, child.candidate_id);
  EXPECT_EQ(candidate_rows[2].parent_id, seed.candidate_id);
  EXPECT_EQ(candidate_rows[2].generation, 2);
}

}  // namespace
