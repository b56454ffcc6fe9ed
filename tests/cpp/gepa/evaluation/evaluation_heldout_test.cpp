/*
 * Checks the held-out phase of a GEPA run, which scores the best candidates on rows kept out of
 * training and then names a final best. Most tests set candidates and rows and call advance(),
 * where one call makes one step: skip the phase, start a group evaluation, plan its first batch,
 * fail on a small budget, or pick the winner once the candidates are scored. Two others call the
 * coverage check and the finalizing of one candidate directly. Because the order of commits and
 * events matters here, some tests also watch the event feed and the SQLite connection.
 */
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "gepa/machines/machines.hpp"
#include "gepa/evaluation.hpp"
#include "platform/base/files.hpp"
#include "platform/checkpoints.hpp"
#include "platform/workspace/read_history.hpp"
#include "support/evaluation_run.hpp"

namespace {

using namespace quarn_evaluation_test;
using quarn_gepa::GepaCursorPhase;
using quarn_optimizer_platform::state_machine::OptimizerRunState;
using quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger;
using CS = quarn_gepa::machines::CandidateState;
using CT = quarn_gepa::machines::CandidateTrigger;

// The reward is given both as the mean and as the score of the one row t0, so the two agree. The
// status is just text on the record; no state machine transition is made.
engine::CandidateRecord trained(const std::string& id, const std::string& source,
                                const std::string& status, double reward) {
  auto candidate = candidate_record(id, source, status);
  candidate.train_reward = reward;
  candidate.train_scores = {{"t0", "t0", reward}};
  return candidate;
}

class HeldoutTest : public EvaluationRunFixture {
 protected:
  // Starting the stage moves the run on to queueing and running rollouts, so the run is brought to
  // Ready first. The cursor is set straight to Heldout, which skips the training phases.
  void SetUp() override {
    EvaluationRunFixture::SetUp();
    ASSERT_OK(quarn_gepa::transition_run(context(), OptimizerRunState::Ready,
                                         OptimizerTransitionTrigger::ContainerReady, "ready"));
    state().cursor.phase = GepaCursorPhase::Heldout;
  }

  // The seed, an accepted candidate below the best, a full-train rejection
  // tied with the best within 2^-52, and the best at index 3.
  void four_candidates() {
    const double best = 0.8;
    state().candidates = {trained("seed", "seed", "full_train_evaluated", 0.5),
                          trained("lower", "reflector:x", "accepted", 0.4),
                          trained("tied", "reflector:x", "rejected_full_train", best - 0x1p-54),
                          trained("best", "reflector:x", "accepted", best)};
    // Has to stay in step with the order above: index 3 is "best", and the budget tests expect it
    // to be picked by this index.
    state().best_candidate_index = 3;
    for (const auto& candidate : state().candidates) {
      // Filling the vector changes memory alone. Registering goes through the context and gives
      // each candidate its recorded starting point, from which
      // FinalizedCandidateGetsItsHeldoutReward moves "best" on.
      ASSERT_OK(quarn_gepa::record_candidate_registered(context(), candidate, 0, Json::object()));
    }
  }

  quarn_optimizer_platform::Result<quarn_gepa::GepaAdvanceOutcome> advance() {
    return quarn_gepa::advance_heldout(context(), state(), resources());
  }
};

// The fixture's held-out rows are left as they are, with none configured. The phase then passes
// directly to finalizing and tells no held-out event, so a run without such rows is not a failure.
TEST_F(HeldoutTest, NoHeldoutRowsSkipsThePhase) {
  four_candidates();
  ASSERT_OK_AND_ASSIGN(const auto outcome, advance());
  EXPECT_EQ(outcome.message, "heldout evaluation skipped");
  EXPECT_EQ(outcome.action.second, "finalizing");
  EXPECT_EQ(state().cursor.phase, GepaCursorPhase::Finalizing);
  EXPECT_TRUE(event_types("heldout.").empty());
}

TEST_F(HeldoutTest, BudgetLimitsTheCandidatesToTheBestAndTheSeed) {
  four_candidates();
  resources().heldout_rows = task_rows("h", 20, "heldout");
  // Three candidates are eligible and would need 3 x 20 = 60 rollouts. A budget of 45 covers two
  // in full, 40 rollouts, and the 5 left over are not spent on part of a third.
  context().config.gepa.max_heldout_rollouts = 45;
  ASSERT_OK_AND_ASSIGN(const auto outcome, advance());
  EXPECT_EQ(outcome.message, "heldout candidate evaluation started");
  EXPECT_EQ(outcome.action.second, "heldout");
  const auto partial = events("heldout.partial");
  ASSERT_EQ(partial.size(), 1U);
  EXPECT_EQ(partial[0].message, "Heldout limited to budgeted candidate subset");
  EXPECT_EQ(partial[0].fields.dump(),
            R"({"available_rollouts":45,"candidate_count":2,"required_rollouts":40,"total_candidate_count":3})");
  ASSERT_TRUE(state().active_evaluation);
  const auto& group = *state().active_evaluation;
  EXPECT_EQ(group.stage, "heldout");
  ASSERT_EQ(group.candidate_evaluations.size(), 2U);
  // The best comes before the seed when the budget cuts the list, and "tied" is dropped. Without a
  // cut the entries follow the candidates' own order instead.
  EXPECT_EQ(group.candidate_evaluations[0].candidate_id, "best");
  // This is the position within the held-out group, not the index 3 that "best" has among the
  // candidates.
  EXPECT_EQ(group.candidate_evaluations[0].heldout_candidate_index, 0U);
  EXPECT_EQ(group.candidate_evaluations[1].candidate_id, "seed");
  EXPECT_EQ(group.candidate_evaluations[1].row_ids.size(), 20U);
  EXPECT_EQ(context().state_machine.state, OptimizerRunState::RolloutRunning);
  // Starting the stage does not plan a job yet. That is left to the next advance(), as
  // TheFirstBatchIsPlannedInOneCommit shows.
  EXPECT_FALSE(state().cursor.pending_job_id);
}

// An event feed door that looks at what the workspace holds when the first
// line naming `marker` is appended.
class LookingFeed final : public quarn_optimizer_platform::files::PosixFileSystem {
 public:
  LookingFeed(std::filesystem::path feed, std::string marker, std::function<void()> look)
      : feed_(std::move(feed)), marker_(std::move(marker)), look_(std::move(look)) {}

  quarn_optimizer_platform::Result<std::unique_ptr<quarn_optimizer_platform::files::AppendFile>>
  open_append(const std::filesystem::path& path) const override {
    // Opens the real file first and passes on its error, so the wrapper below has a working file
    // to forward to.
    QUARN_TRY(auto file, PosixFileSystem::open_append(path));
    // Other paths get the plain file, so the marker is looked for in the feed alone.
    if (path != feed_) return file;
    return std::unique_ptr<quarn_optimizer_platform::files::AppendFile>(
        new Looking(std::move(file), *this));
  }

 private:
  class Looking final : public quarn_optimizer_platform::files::AppendFile {
   public:
    // Holds the door by reference, since the flag and the callback are shared by the files it
    // opens. The door must therefore be alive whenever one of them appends.
    Looking(std::unique_ptr<AppendFile> file, const LookingFeed& door)
        : file_(std::move(file)), door_(door) {}
    quarn_optimizer_platform::Status append(std::string_view text) override {
      if (!door_.looked_ && text.find(door_.marker_) != std::string_view::npos) {
        // Set before the callback runs, so an append made from inside it could not start a second
        // look.
        door_.looked_ = true;
        door_.look_();
      }
      // The text is forwarded after the look, so the callback sees the workspace as it is before
      // the line reaches the feed.
      return file_->append(text);
    }
    quarn_optimizer_platform::Status sync_data() override { return file_->sync_data(); }

   private:
    std::unique_ptr<AppendFile> file_;
    const LookingFeed& door_;
  };

  std::filesystem::path feed_;
  std::string marker_;
  std::function<void()> look_;
  // Mutable because open_append is const and the files hold a const reference, yet the first match
  // has to be remembered.
  mutable bool looked_ = false;
};

// The stage's start is told once it is committed: when the line of its move
// to running rollouts goes out, the cursor holding the planned evaluation
// and the event rows of both moves are stored already. Told before (each
// transition on its own), a kill ahead of the cursor left the start told
// for a stage the resumed run starts, and tells, again.
TEST_F(HeldoutTest, TheStartIsToldOnceItsCursorAndEventsAreCommitted) {
  four_candidates();
  resources().heldout_rows = task_rows("h", 2, "heldout");
  namespace workspace = quarn_optimizer_platform::workspace;
  std::optional<std::string> cursor_at_line;
  std::vector<std::string> stored_at_line;
  bool looked = false;
  const LookingFeed door(feed_path_, "Heldout rollouts started", [&] {
    looked = true;
    auto cursor = workspace::latest_checkpoint_id(
        context().workspace, kRunId, quarn_optimizer_platform::checkpoints::kGepaCursorKind);
    // A failed or empty lookup leaves the optional unset, and the check after advance() reports
    // it. The same goes for the stored events, whose list then stays empty.
    if (cursor.ok()) cursor_at_line = *cursor;
    auto stored = workspace::event_stream_after(context().workspace.connection(), kRunId, 0);
    if (!stored.ok()) return;
    for (const auto& record : *stored) {
      // The stream holds other events too, such as those of the registrations. The filter leaves
      // the run's moves, kept as message and target state.
      if (record.event_type == "optimizer.state.transitioned") {
        stored_at_line.push_back(record.message + " " + record.fields.value("to", ""));
      }
    }
  });
  // The fixture's writer was opened without the door, so the same feed is opened again through it
  // and the new writer takes the old one's place.
  quarn_optimizer_platform::events::EventWriterContext writer_context;
  writer_context.file_system = &door;
  ASSERT_OK_AND_ASSIGN(
      auto writer,
      quarn_optimizer_platform::events::EventWriter::open(
          feed_path_, true, kRunId, quarn_optimizer_platform::observability::OptimizerAlgorithm::Gepa,
          writer_context));
  context().events = std::move(writer);
  // The count has to match the writer just swapped in: the records it already holds are taken as
  // stored, and what follows counts as new.
  context().stored_events = context().events.records().size();

  ASSERT_OK_AND_ASSIGN(const auto outcome, advance());
  EXPECT_EQ(outcome.message, "heldout candidate evaluation started");
  // Without this a feed that never carried the marker would look like a workspace with nothing
  // stored.
  ASSERT_TRUE(looked);
  EXPECT_TRUE(cursor_at_line.has_value());
  // One step makes both moves under the same message, so the target state is what tells them
  // apart, and their order matters.
  EXPECT_EQ(stored_at_line,
            (std::vector<std::string>{"Heldout rollouts started rollout_queueing",
                                      "Heldout rollouts started rollout_running"}));
  EXPECT_EQ(context().state_machine.state, OptimizerRunState::RolloutRunning);
}

// The stage's first batch, planned at the step after its start, is one
// commit: its candidates' starts, its job and the cursor naming the job go
// in together. As commits of their own, each waited behind the fold of the
// log the stage before had filled, and a kill between them left a job the
// cursor did not name, planned again by the resumed run.
TEST_F(HeldoutTest, TheFirstBatchIsPlannedInOneCommit) {
  // The seed, evaluated and accepted as the seed path leaves it.
  state().candidates = {trained("seed", "seed", "full_train_evaluated", 0.5)};
  state().best_candidate_index = 0;
  ASSERT_OK(quarn_gepa::record_candidate_registered(context(), state().candidates[0], 0,
                                                    Json::object()));
  // The moves are recorded one by one because the state machine goes from state to state:
  // evaluating, evaluated, then accepted.
  for (const auto& [to, trigger] :
       {std::pair{CS::FullTrainEvaluating, CT::EvaluationStarted},
        std::pair{CS::FullTrainEvaluated, CT::EvaluationFinished},
        std::pair{CS::Accepted, CT::FullTrainAccepted}}) {
    ASSERT_OK(quarn_gepa::record_candidate_transition(context(), "seed", std::nullopt, 0, to,
                                                      trigger, Json::object()));
  }
  resources().heldout_rows = task_rows("h", 2, "heldout");
  // This step starts the stage and makes commits of its own, so it runs before the counter is
  // installed.
  ASSERT_OK_AND_ASSIGN(const auto started, advance());
  ASSERT_EQ(started.message, "heldout candidate evaluation started");

  sqlite3* const handle = context().workspace.connection().handle();
  int commits = 0;
  sqlite3_commit_hook(
      handle,
      [](void* counter) {
        ++*static_cast<int*>(counter);
        // Zero lets the commit go ahead. SQLite turns a commit into a rollback when its hook
        // returns anything else.
        return 0;
      },
      &commits);
  auto planned = advance();
  // Removed before any assertion can leave the test. The hook points at the local counter, which
  // would be gone by the time a later commit used it.
  sqlite3_commit_hook(handle, nullptr, nullptr);
  ASSERT_OK(planned);
  // Makes sure the step really planned a job; otherwise a single commit would prove nothing about
  // the batch.
  ASSERT_TRUE(state().cursor.pending_job_id.has_value()) << planned->message;
  EXPECT_EQ(commits, 1);
}

TEST_F(HeldoutTest, BudgetTooSmallFailsTheRun) {
  four_candidates();
  resources().heldout_rows = task_rows("h", 20, "heldout");
  // The best and the seed need 2 x 20 = 40 rollouts. A budget of 30 would cover one of them, but
  // the comparison needs both, so the run fails instead of scoring the best alone.
  context().config.gepa.max_heldout_rollouts = 30;
  ASSERT_OK_AND_ASSIGN(const auto outcome, advance());
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.message, "heldout required but skipped due to limits");
  EXPECT_EQ(outcome.action.kind, quarn_gepa::GepaTickAction::Kind::Terminal);
  EXPECT_EQ(outcome.action.second, "failed");
  const auto skipped = events("heldout.skipped");
  ASSERT_EQ(skipped.size(), 1U);
  EXPECT_EQ(skipped[0].fields.dump(),
            R"({"available_rollouts":30,"best_candidate_id":"best","required_rollouts":40})");
  ASSERT_FALSE(state().stopper_states.empty());
  bool found = false;
  // The list can hold other stoppers as well, so the status is searched for and not expected at a
  // fixed place.
  for (const auto& stopper : state().stopper_states) {
    found = found || stopper.status == "heldout_skipped_limit_reached";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(state().cursor.phase, GepaCursorPhase::Failed);
  // What the run's failure says: the budget and the counts.
  const std::string said =
      "GEPA cannot complete with a train-only best candidate when heldout rows are "
      "configured: gepa.max_heldout_rollouts leaves 30 rollouts for the held-out "
      "evaluation, which needs 40 (2 candidates on 20 held-out rows)";
  // Looks for the sentence anywhere in the summary's JSON text, so the test does not depend on
  // which field carries it. The sentence has no quotes or backslashes that the dump would escape.
  EXPECT_NE(state().cursor.error_summary.dump().find(said), std::string::npos)
      << state().cursor.error_summary.dump();
}

// The seed stays in although its 0.5 is below the best, as the baseline. "tied" stays in despite
// its rejected status because its train reward matches the best, and "lower", accepted but at 0.4,
// is left out.
TEST_F(HeldoutTest, UnlimitedBudgetEvaluatesEveryEligibleCandidate) {
  four_candidates();
  resources().heldout_rows = task_rows("h", 2, "heldout");
  ASSERT_OK(advance());
  EXPECT_TRUE(events("heldout.partial").empty());
  const auto& entries = state().active_evaluation->candidate_evaluations;
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].candidate_id, "seed");
  EXPECT_EQ(entries[1].candidate_id, "tied");
  EXPECT_EQ(entries[2].candidate_id, "best");
}

TEST_F(HeldoutTest, LoneEvaluatedSeedBecomesTheHeldoutBest) {
  auto seed = trained("seed", "seed", "full_train_evaluated", 0.5);
  seed.heldout_reward = 0.6;
  state().candidates = {seed};
  state().best_candidate_index = 0;
  // One candidate and a position of 1 mean that the list is finished, so advance() goes to the
  // final choice instead of starting an evaluation.
  state().heldout_candidate_index = 1;
  resources().heldout_rows = task_rows("h", 2, "heldout");
  ASSERT_OK_AND_ASSIGN(const auto outcome, advance());
  EXPECT_EQ(outcome.message, "heldout evaluation completed");
  EXPECT_EQ(state().heldout_best_candidate_index, 0U);
  EXPECT_EQ(state().cursor.phase, GepaCursorPhase::Finalizing);
}

// Frames of one candidate on rows, through the container response path.
std::vector<quarn_optimizer_platform::sensors::SensorFrame> frames_for(
    const std::string& candidate, const std::vector<Json>& rows, const std::string& stage,
    double reward) {
  std::vector<quarn_optimizer_platform::sensors::SensorFrame> frames;
  for (const auto& row : rows) {
    auto frame = quarn_optimizer_platform::sensors::SensorFrame::from_rollout_response(
        candidate, row, stage, rollout_response("r-" + candidate, reward));
    // The function returns a value, so a fatal assertion cannot be used here. A bad frame is
    // reported and left out, and the rest are still built.
    EXPECT_TRUE(frame.ok()) << frame.error().to_string();
    if (frame.ok()) frames.push_back(std::move(frame).value());
  }
  return frames;
}

TEST_F(HeldoutTest, HeldoutTieIsBrokenOnTrainScores) {
  struct Case {
    const char* name;
    std::optional<std::size_t> selected;
    double seed_train;
    double other_train;
    std::size_t heldout_best;
  };
  // Both candidates score 0.5 on the held-out rows, so train decides. In the first case the seed
  // is champion and loses 0.4 to 0.6. With no selection the expected winner is
  // best_candidate_index, 1. In the last, 0.5 against 0.5 settles nothing and the selected seed
  // stays.
  const Case kCases[] = {
      {"challenger wins the train tie-break", 0, 0.4, 0.6, 1},
      {"champion already ahead on train", std::nullopt, 0.4, 0.6, 1},
      {"neither accepted: the champion stays", 0, 0.5, 0.5, 0},
  };
  quarn_optimizer_platform::scores::ObjectiveSpec spec;
  spec.name = "outcome_reward";
  // The direction makes the higher outcome_reward win; the expected winners below depend on it.
  spec.direction = "maximize";
  resources().objective_set = quarn_optimizer_platform::scores::ObjectiveSetRecord::from_specs(
      "outcome_reward", "per_example", {spec}, Json::object());
  resources().heldout_rows = task_rows("h", 2, "test");
  resources().train_rows = task_rows("t", 2, "train");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto seed = trained("seed", "seed", "accepted", c.seed_train);
    auto other = trained("other", "reflector:x", "accepted", c.other_train);
    for (auto* candidate : {&seed, &other}) {
      const double train = candidate == &seed ? c.seed_train : c.other_train;
      // The seed's training ran under a stage name of its own, so its frames have to carry that
      // name to match what a real run leaves behind.
      const auto stage = candidate == &seed ? "seed_full_train" : "candidate_full_train";
      candidate->sensor_frames = frames_for(candidate->candidate_id, resources().train_rows, stage, train);
      // Held-out frames join the train frames in one list, where the stage keeps them apart.
      for (auto& frame : frames_for(candidate->candidate_id, resources().heldout_rows, "heldout", 0.5)) {
        candidate->sensor_frames.push_back(std::move(frame));
      }
      candidate->heldout_reward = 0.5;
    }
    state().candidates = {seed, other};
    state().best_candidate_index = 1;
    state().optimization_selected_candidate_index = c.selected;
    // Past both candidates, so this call chooses the winner and starts no rollouts.
    state().heldout_candidate_index = 2;
    // The case before left the cursor at Finalizing, so it is put back for each one.
    state().cursor.phase = GepaCursorPhase::Heldout;
    ASSERT_OK_AND_ASSIGN(const auto outcome, advance());
    EXPECT_EQ(outcome.message, "heldout evaluation completed");
    EXPECT_EQ(state().heldout_best_candidate_index, c.heldout_best);
  }
}

TEST_F(HeldoutTest, IncompleteCoverageBlocksTheCandidate) {
  engine::CandidateEvaluation tally;
  tally.row_count = 20;
  tally.rollout_count = 19;
  // 19 scored and 1 failed account for all 20 rows, so nothing is missing, yet the candidate is
  // blocked. A failed row does not count as covered.
  tally.failed_attempts.resize(1);
  const auto result = quarn_gepa::require_complete_heldout_coverage(context(), "cand", tally);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error_code(), "quarn_optimizer_failed");
  EXPECT_EQ(result.error().message(),
            "heldout coverage incomplete for candidate cand: scored=19 failed=1 required=20");
  const auto blocked = events("heldout.blocked");
  ASSERT_EQ(blocked.size(), 1U);
  EXPECT_EQ(blocked[0].fields.dump(),
            R"({"candidate_id":"cand","failed":1,"missing":0,"promotion_eligible":false,"reason":"incomplete_heldout_coverage","required":20,"scored":19})");
  tally.failed_attempts.clear();
  tally.rollout_count = 20;
  EXPECT_OK(quarn_gepa::require_complete_heldout_coverage(context(), "cand", tally));
  // A tally without a row count passes too; the check does not demand that scored and required be
  // equal.
  tally.row_count = 0;
  tally.rollout_count = 3;
  EXPECT_OK(quarn_gepa::require_complete_heldout_coverage(context(), "cand", tally));
}

TEST_F(HeldoutTest, FinalizedCandidateGetsItsHeldoutReward) {
  four_candidates();
  // Finalizing moves the candidate to heldout_scored, so it is first walked through the states
  // that lead to HeldoutEvaluating.
  for (auto [target, trigger] : {std::pair{CS::FullTrainEvaluating, CT::EvaluationStarted},
                                 std::pair{CS::FullTrainEvaluated, CT::EvaluationFinished},
                                 std::pair{CS::Accepted, CT::FullTrainAccepted},
                                 std::pair{CS::HeldoutEvaluating, CT::HeldoutStarted}}) {
    ASSERT_OK(quarn_gepa::record_candidate_transition(context(), "best", std::nullopt, 0, target,
                                                      trigger, Json::object()));
  }
  resources().heldout_rows = task_rows("h", 2, "heldout");
  auto evaluation = engine::new_rollout_evaluation("heldout", 3, resources().heldout_rows, 0, 0);
  ASSERT_OK(evaluation);
  // The state gets a copy, because finalizing clears the active evaluation while the original is
  // still passed as an argument.
  state().active_evaluation = *evaluation;
  engine::CandidateEvaluation tally;
  tally.row_count = 2;
  tally.rollout_count = 2;
  tally.mean_reward = 0.7;
  // The frames are built by hand instead of from a container response, so the fields that name
  // candidate, row, stage and status are filled in below.
  tally.sensor_frames.resize(2);
  for (std::size_t i = 0; i < 2; ++i) {
    auto& frame = tally.sensor_frames[i];
    frame.schema_version = "sensor_frame.v1";
    frame.candidate_id = "best";
    frame.example_id = frame.task_id = "h" + std::to_string(i);
    frame.evaluation_stage = frame.split = "heldout";
    frame.status = "completed";
    frame.sensor_frame_id = "sensor_h" + std::to_string(i);
  }
  ASSERT_OK_AND_ASSIGN(const auto outcome, quarn_gepa::finalize_heldout_candidate(
                                               context(), state(), resources(), *evaluation, tally));
  EXPECT_EQ(outcome.message, "heldout candidate evaluation completed");
  EXPECT_EQ(state().candidates[3].heldout_reward, 0.7);
  EXPECT_EQ(state().candidates[3].sensor_frames.size(), 2U);
  // Counts finished candidates of the held-out list, so it goes to 1 although "best" has index 3.
  EXPECT_EQ(state().heldout_candidate_index, 1U);
  EXPECT_FALSE(state().active_evaluation);
  const auto completed = events("heldout.completed");
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_EQ(completed[0].fields.dump(),
            R"({"candidate_id":"best","heldout_reward":0.7,"train_reward":0.8})");
  auto latest = context().transitions.latest_state("candidate", "best");
  ASSERT_OK(latest);
  // Two dereferences: one for the result of the lookup, one for the optional state inside it.
  EXPECT_EQ(**latest, "heldout_scored");

  // A default evaluation has no candidate index, so there is nobody to give the reward to and the
  // call fails.
  engine::GepaActiveEvaluation missing;
  EXPECT_EQ(quarn_gepa::finalize_heldout_candidate(context(), state(), resources(), missing, tally)
                .error()
                .message(),
            "heldout evaluation missing candidate index");
}

}  // namespace
