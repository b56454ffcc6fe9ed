#include "platform/fsm.hpp"

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/machines/machines.hpp"
#include "platform/base/sqlite.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fsm = quarn_optimizer_platform::fsm;
namespace sm = quarn_optimizer_platform::state_machine;
namespace machines = quarn_gepa::machines;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::system::ManualClock;
using quarn_test::ScratchDir;

class TransitionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = fsm::TransitionLog::open(dir_.path() / "runs" / "run-1", clock_);
    ASSERT_OK(log);
    log_.emplace(std::move(log).value());
  }
  fsm::TransitionSink sink() { return log_->sink(); }

  ScratchDir dir_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123))};
  std::optional<fsm::TransitionLog> log_;
};

TEST_F(TransitionLogTest, FirstEntityRowAndRefusals) {
  ASSERT_OK_AND_ASSIGN(auto first,
                       sink().transition_entity_at<machines::RolloutEntity>(
                           std::nullopt, "r1", machines::RolloutState::Queued,
                           machines::RolloutTrigger::CacheHit, 3, "cand-1", Json::object()));
  EXPECT_FALSE(first.from_state.has_value());
  EXPECT_EQ(first.to_state, "queued");
  EXPECT_EQ(first.trigger, "cache_hit");
  EXPECT_EQ(first.ts_unix_ms, 1'700'000'000'123);
  EXPECT_EQ(first.generation, 3);

  const auto missing = sink().transition_entity_at<machines::RolloutEntity>(
      std::nullopt, "r2", machines::RolloutState::Running, machines::RolloutTrigger::Started,
      std::nullopt, std::nullopt, Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "invalid optimizer state transition <missing> -> running for trigger started");

  ASSERT_OK_AND_ASSIGN(auto second,
                       sink().transition_entity_at<machines::RolloutEntity>(
                           5, "r1", machines::RolloutState::Running,
                           machines::RolloutTrigger::Started, std::nullopt, std::nullopt,
                           Json::object()));
  EXPECT_EQ(second.from_state, "queued");
  EXPECT_EQ(second.ts_unix_ms, 5);
  EXPECT_GT(second.seq, first.seq);
  const auto wrong = sink().transition_entity_at<machines::RolloutEntity>(
      std::nullopt, "r1", machines::RolloutState::Completed, machines::RolloutTrigger::Failed,
      std::nullopt, std::nullopt, Json::object());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::StateTransition);
  EXPECT_EQ(wrong.error().to_string(),
            "invalid optimizer state transition running -> completed for trigger failed");

  ASSERT_OK_AND_ASSIGN(auto rows, fsm::TransitionLog::read_run_dir(dir_.path() / "runs" / "run-1"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[1], second);
}

TEST_F(TransitionLogTest, ARepeatedStepFindsItsMovesDoneButAWrongMoveIsStillRefused) {
  using machines::RolloutEntity;
  using machines::RolloutState;
  using machines::RolloutTrigger;
  const auto step = [&] {
    for (const auto& [to, trigger] :
         {std::pair{RolloutState::Queued, RolloutTrigger::Scheduled},
          std::pair{RolloutState::Running, RolloutTrigger::Started},
          std::pair{RolloutState::Completed, RolloutTrigger::Succeeded}}) {
      ASSERT_OK(sink().transition_entity_once_at<RolloutEntity>(std::nullopt, "r1", to, trigger, 2,
                                                                "cand-1", Json::object()));
    }
  };
  step();
  step();  // the step again, as after a crash before the run's checkpoint
  ASSERT_OK_AND_ASSIGN(auto rows, fsm::TransitionLog::read_run_dir(dir_.path() / "runs" / "run-1"));
  EXPECT_EQ(rows.size(), 3u);

  // Moves the log does not hold (another generation, another target) are
  // refused as before.
  const auto other_generation = sink().transition_entity_once_at<RolloutEntity>(
      std::nullopt, "r1", RolloutState::Running, RolloutTrigger::Started, 3, std::nullopt,
      Json::object());
  ASSERT_FALSE(other_generation.ok());
  EXPECT_EQ(other_generation.error().kind(), ErrorKind::StateTransition);
  const auto never = sink().transition_entity_once_at<RolloutEntity>(
      std::nullopt, "r1", RolloutState::Failed, RolloutTrigger::Failed, 2, std::nullopt,
      Json::object());
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().to_string(),
            "invalid optimizer state transition completed -> failed for trigger failed");
}

// The moves of one rollout span: queued, running, completed.
void write_span(const auto& log, std::string_view entity_id) {
  using machines::RolloutEntity;
  using machines::RolloutState;
  using machines::RolloutTrigger;
  for (const auto& [to, trigger] : {std::pair{RolloutState::Queued, RolloutTrigger::Scheduled},
                                    std::pair{RolloutState::Running, RolloutTrigger::Started},
                                    std::pair{RolloutState::Completed, RolloutTrigger::Succeeded}}) {
    ASSERT_OK(log.template transition_entity_once_at<RolloutEntity>(
        std::nullopt, entity_id, to, trigger, 2, "cand-1", Json{{"n", entity_id}}));
  }
}

TEST_F(TransitionLogTest, ABatchStoresTheRowsTheSinkStoresMoveByMove) {
  write_span(sink(), "r1");
  write_span(sink(), "r2");
  ASSERT_OK_AND_ASSIGN(auto by_move, fsm::TransitionLog::read_run_dir(dir_.path() / "runs" / "run-1"));

  auto other = fsm::TransitionLog::open(dir_.path() / "runs" / "run-2", clock_);
  ASSERT_OK(other);
  {
    ASSERT_OK_AND_ASSIGN(auto batch, other.value().sink().begin_batch());
    write_span(batch, "r1");
    // The batch reads its own rows: the second span checks against them.
    ASSERT_OK_AND_ASSIGN(auto state, batch.latest_state("rollout", "r1"));
    EXPECT_EQ(state, "completed");
    write_span(batch, "r2");
    ASSERT_OK(batch.commit());
    const auto again = batch.record(fsm::TransitionRecord{});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), "optimizer invariant violated: transition batch is already committed");
  }
  ASSERT_OK_AND_ASSIGN(auto batched, fsm::TransitionLog::read_run_dir(dir_.path() / "runs" / "run-2"));
  EXPECT_EQ(batched, by_move);
  ASSERT_EQ(batched.size(), 6u);

  // A repeated step in a batch finds its moves done and adds nothing.
  {
    ASSERT_OK_AND_ASSIGN(auto batch, other.value().sink().begin_batch());
    write_span(batch, "r2");
    ASSERT_OK(batch.commit());
  }
  ASSERT_OK_AND_ASSIGN(auto repeated, fsm::TransitionLog::read_run_dir(dir_.path() / "runs" / "run-2"));
  EXPECT_EQ(repeated, by_move);
}

TEST_F(TransitionLogTest, ABatchLeftUncommittedStoresNoneOfItsMoves) {
  using machines::RolloutEntity;
  using machines::RolloutState;
  using machines::RolloutTrigger;
  write_span(sink(), "r1");
  ASSERT_OK_AND_ASSIGN(auto before, fsm::TransitionLog::read_run_dir(dir_.path() / "runs" / "run-1"));
  {
    ASSERT_OK_AND_ASSIGN(auto batch, sink().begin_batch());
    write_span(batch, "r2");
    // Refused half-way: the batch is dropped with its earlier moves.
    const auto refused = batch.transition_entity_once_at<RolloutEntity>(
        std::nullopt, "r1", RolloutState::Failed, RolloutTrigger::Failed, 2, std::nullopt,
        Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::StateTransition);
  }
  ASSERT_OK_AND_ASSIGN(auto after, fsm::TransitionLog::read_run_dir(dir_.path() / "runs" / "run-1"));
  EXPECT_EQ(after, before);
  ASSERT_OK_AND_ASSIGN(auto r2, sink().latest_state("rollout", "r2"));
  EXPECT_FALSE(r2.has_value());

  // The log takes the step again, whole, afterwards.
  write_span(sink(), "r2");
  ASSERT_OK_AND_ASSIGN(auto rows, fsm::TransitionLog::read_run_dir(dir_.path() / "runs" / "run-1"));
  EXPECT_EQ(rows.size(), 6u);
}

TEST_F(TransitionLogTest, LatestStateIsPerTypeAndId) {
  ASSERT_OK(sink().transition_entity_at<machines::RolloutEntity>(
      std::nullopt, "x", machines::RolloutState::Queued, machines::RolloutTrigger::Scheduled,
      std::nullopt, std::nullopt, Json::object()));
  ASSERT_OK(sink().transition_entity_at<machines::CandidateEntity>(
      std::nullopt, "x", machines::CandidateState::Registered,
      machines::CandidateTrigger::Registered, 0, std::nullopt, Json::object()));
  ASSERT_OK_AND_ASSIGN(auto rollout, sink().latest_state("rollout", "x"));
  EXPECT_EQ(rollout, "queued");
  ASSERT_OK_AND_ASSIGN(auto other, sink().latest_state("rollout", "y"));
  EXPECT_FALSE(other.has_value());
  ASSERT_OK_AND_ASSIGN(auto candidate, sink().latest_state("candidate", "x"));
  EXPECT_EQ(candidate, "registered");
}

TEST_F(TransitionLogTest, UnknownStoredStateStopsTheNextTransition) {
  fsm::TransitionRecord odd;
  odd.entity_type = "candidate";
  odd.entity_id = "c1";
  odd.to_state = "limbo\"x";
  odd.trigger = "registered";
  ASSERT_OK(sink().record(odd));
  const auto next = sink().transition_entity_at<machines::CandidateEntity>(
      std::nullopt, "c1", machines::CandidateState::Archived, machines::CandidateTrigger::Archived,
      std::nullopt, std::nullopt, Json::object());
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().kind(), ErrorKind::Invariant);
  EXPECT_EQ(next.error().to_string(),
            "optimizer invariant violated: transition log contains unknown candidate state "
            "\"limbo\\\"x\" for entity c1");
  ASSERT_OK_AND_ASSIGN(auto rows, fsm::TransitionLog::read_path(log_->path()));
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(TransitionLogTest, RecordTimesAndCompactMetadata) {
  Json nested = Json::object();
  nested["d"] = 1;
  nested["c"] = 2;
  Json metadata = Json::object();
  metadata["b"] = true;
  metadata["a"] = nested;
  for (const std::optional<std::int64_t> at : {std::optional<std::int64_t>(),
                                               std::optional<std::int64_t>(0),
                                               std::optional<std::int64_t>(-42)}) {
    fsm::TransitionRecord record;
    record.ts_unix_ms = at;
    record.entity_type = "run";
    record.entity_id = "run-1";
    record.to_state = "ready";
    record.trigger = "container_ready";
    record.metadata = metadata;
    ASSERT_OK_AND_ASSIGN(auto row, sink().record(record));
    EXPECT_EQ(row.ts_unix_ms, at.value_or(1'700'000'000'123));
  }
  auto connection = quarn_optimizer_platform::sqlite::Connection::open(log_->path().string());
  ASSERT_OK(connection);
  auto statement = connection->prepare("SELECT metadata, ts_unix_ms FROM transitions ORDER BY seq");
  ASSERT_OK(statement);
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(*statement->column_text(0), "{\"a\":{\"c\":2,\"d\":1},\"b\":true}");
  ASSERT_OK_AND_ASSIGN(auto rows, fsm::TransitionLog::read_path(log_->path()));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].metadata, metadata);
  EXPECT_EQ(rows[2].ts_unix_ms, -42);
}

TEST_F(TransitionLogTest, RunTransitionRows) {
  sm::RadizararItateMachine machine("run-1");
  ASSERT_OK_AND_ASSIGN(auto transition,
                       machine.transition(sm::OptimizerRunState::Initializing,
                                          sm::OptimizerTransitionTrigger::RunStarted, "go",
                                          {{"generation", 4}, {"k", "v"}}));
  ASSERT_OK_AND_ASSIGN(auto row, sink().record(fsm::run_transition_record(transition)));
  EXPECT_EQ(row.entity_type, "run");
  EXPECT_EQ(row.entity_id, "run-1");
  EXPECT_EQ(row.from_state, "created");
  EXPECT_EQ(row.to_state, "initializing");
  EXPECT_EQ(row.trigger, "run_started");
  EXPECT_EQ(row.generation, 4);
  EXPECT_FALSE(row.parent_id.has_value());
  EXPECT_EQ(row.metadata, (Json{{"generation", 4}, {"k", "v"}, {"message", "go"},
                                {"at", transition.at}}));

  ASSERT_OK_AND_ASSIGN(auto text_generation,
                       machine.transition(sm::OptimizerRunState::Ready,
                                          sm::OptimizerTransitionTrigger::ContainerReady, "",
                                          {{"generation", "4"}}));
  EXPECT_FALSE(fsm::run_transition_record(text_generation).generation.has_value());
}

// A batch's moves of one entity in one call store what the same moves made
// one by one store, rows and refusals alike, from whatever the log already
// holds for the entity (rows a crash left, another entity type under the
// same id, a state the machine does not know).
TEST_F(TransitionLogTest, MovesInOneCallStoreWhatTheSameMovesOneByOneStore) {
  using machines::RolloutEntity;
  using machines::RolloutState;
  using machines::RolloutTrigger;
  using Move = fsm::EntityMove<RolloutEntity>;
  struct Held {
    std::string entity_type;
    std::string to_state;
    std::string trigger;
    std::optional<std::int64_t> generation;
  };
  const Move queued{100, RolloutState::Queued, RolloutTrigger::Scheduled};
  const Move running{100, RolloutState::Running, RolloutTrigger::Started};
  const Move completed{250, RolloutState::Completed, RolloutTrigger::Succeeded};
  const Move cached{250, RolloutState::Cached, RolloutTrigger::CacheHit};
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::vector<Move> moves;
    std::optional<std::int64_t> generation;
    std::optional<std::string> parent_id;
  };
  const std::vector<Case> cases = {
      {"fresh span", {}, {queued, running, completed}, 2, "cand-1"},
      {"fresh cached span", {}, {queued, cached}, 2, "cand-1"},
      {"no generation, no parent, times from the clock",
       {},
       {{std::nullopt, RolloutState::Queued, RolloutTrigger::Scheduled},
        {std::nullopt, RolloutState::Running, RolloutTrigger::Started}},
       std::nullopt,
       std::nullopt},
      {"first move already held", {{"rollout", "queued", "scheduled", 2}},
       {queued, running, completed}, 2, "cand-1"},
      {"two moves already held",
       {{"rollout", "queued", "scheduled", 2}, {"rollout", "running", "started", 2}},
       {queued, running, completed}, 2, "cand-1"},
      {"whole span already held",
       {{"rollout", "queued", "scheduled", 2},
        {"rollout", "running", "started", 2},
        {"rollout", "completed", "succeeded", 2}},
       {queued, running, completed}, 2, "cand-1"},
      {"held in another generation",
       {{"rollout", "queued", "scheduled", 1},
        {"rollout", "running", "started", 1},
        {"rollout", "completed", "succeeded", 1}},
       {queued, running, completed}, 2, "cand-1"},
      {"held without a generation, moved without one",
       {{"rollout", "queued", "scheduled", std::nullopt},
        {"rollout", "running", "started", std::nullopt},
        {"rollout", "completed", "succeeded", std::nullopt}},
       {queued, running, completed}, std::nullopt, "cand-1"},
      {"refused after a move written", {}, {queued, completed, running}, 2, "cand-1"},
      {"cached after running", {}, {queued, running, cached}, 2, "cand-1"},
      {"moved twice to one state", {}, {queued, running, running}, 2, "cand-1"},
      {"other entity type under the id", {{"candidate", "registered", "registered", 2}},
       {queued, running, completed}, 2, "cand-1"},
      {"unknown stored state", {{"rollout", "limbo", "scheduled", 2}},
       {queued, running, completed}, 2, "cand-1"},
      {"no moves over an unknown stored state", {{"rollout", "limbo", "scheduled", 2}}, {}, 2,
       "cand-1"},
      {"no moves", {}, {}, 2, "cand-1"},
  };
  const Json metadata = {{"job_id", "job-1"}, {"note", "caf\xC3\xA9 \"quoted\""}, {"n", 1.5}};
  const std::string metadata_text = quarn_optimizer_platform::json::write_compact(metadata);
  int run = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<fsm::TransitionRow> rows[2];
    std::string outcome[2];
    for (int way = 0; way < 2; ++way) {
      const auto dir = dir_.path() / "cases" / std::to_string(run++);
      ASSERT_OK_AND_ASSIGN(auto log, fsm::TransitionLog::open(dir, clock_));
      for (const auto& held : test.held) {
        fsm::TransitionRecord record;
        record.ts_unix_ms = 7;
        record.entity_type = held.entity_type;
        record.entity_id = "r1";
        record.to_state = held.to_state;
        record.trigger = held.trigger;
        record.generation = held.generation;
        record.metadata = Json{{"held", true}};
        ASSERT_OK(log.sink().record(record));
      }
      ASSERT_OK_AND_ASSIGN(auto batch, log.sink().begin_batch());
      quarn_optimizer_platform::Status status;
      if (way == 0) {
        for (const Move& move : test.moves) {
          status = batch.transition_entity_once_at<RolloutEntity>(
              move.at, "r1", move.to, move.trigger, test.generation, test.parent_id, metadata);
          if (!status.ok()) break;
        }
      } else {
        std::optional<std::string_view> parent_id;
        if (test.parent_id) parent_id = *test.parent_id;
        status = batch.transition_entity_once_each_at<RolloutEntity>(
            "r1", std::span<const Move>(test.moves), test.generation, parent_id, metadata_text);
      }
      outcome[way] = status.ok() ? "ok" : status.error().to_string();
      // Committed even after a refusal, so the rows written before it show.
      ASSERT_OK(batch.commit());
      ASSERT_OK_AND_ASSIGN(rows[way], fsm::TransitionLog::read_run_dir(dir));
    }
    EXPECT_EQ(outcome[1], outcome[0]);
    EXPECT_EQ(rows[1], rows[0]);
  }
}

TEST(TransitionLogFiles, MissingLogReadsEmptyAndCreatesNothing) {
  ScratchDir dir;
  ASSERT_OK_AND_ASSIGN(auto rows, fsm::TransitionLog::read_run_dir(dir.path() / "run"));
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "run"));
}

TEST(TransitionLogFiles, ReopeningKeepsRowsAndAppends) {
  ScratchDir dir;
  {
    ASSERT_OK_AND_ASSIGN(auto log, fsm::TransitionLog::open(dir.path()));
    ASSERT_OK(log.sink().transition_entity_at<machines::ProposerRoundEntity>(
        std::nullopt, "p1", machines::ProposerRoundState::Requested,
        machines::ProposerRoundTrigger::Requested, std::nullopt, std::nullopt, Json::object()));
  }
  ASSERT_OK_AND_ASSIGN(auto log, fsm::TransitionLog::open(dir.path()));
  EXPECT_EQ(log.path(), dir.path() / "transitions.sqlite");
  ASSERT_OK(log.sink().transition_entity_at<machines::ProposerRoundEntity>(
      std::nullopt, "p1", machines::ProposerRoundState::Dispatched,
      machines::ProposerRoundTrigger::Dispatched, std::nullopt, std::nullopt, Json::object()));
  ASSERT_OK_AND_ASSIGN(auto rows, fsm::TransitionLog::read_run_dir(dir.path()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].from_state, "requested");
}

// The log's writes go through the frame-joining VFS; a copy of its files
// taken after any move, as a crash would leave them, reads back every move.
// The run directory's name holds bytes a URI gives a meaning to.
TEST(TransitionLogFiles, CopiesTakenAfterEachMoveReadBackEveryRow) {
  ScratchDir dir;
  const std::filesystem::path run_dir = dir.path() / "run 1?mode=ro#x";
  ASSERT_OK_AND_ASSIGN(auto log, fsm::TransitionLog::open(run_dir));
  for (int move = 1; move <= 5; ++move) {
    SCOPED_TRACE(move);
    ASSERT_OK(log.sink().transition_entity_at<machines::ProposerRoundEntity>(
        std::nullopt, "p" + std::to_string(move), machines::ProposerRoundState::Requested,
        machines::ProposerRoundTrigger::Requested, std::nullopt, std::nullopt,
        Json{{"note", std::string(move * 1500, 'n')}}));
    const std::filesystem::path copy_dir = dir.path() / ("copy" + std::to_string(move));
    std::filesystem::create_directories(copy_dir);
    for (const char* suffix : {"", "-wal"}) {
      const auto from = run_dir / (std::string("transitions.sqlite") + suffix);
      if (std::filesystem::exists(from)) {
        std::filesystem::copy_file(from, copy_dir / (std::string("transitions.sqlite") + suffix));
      }
    }
    ASSERT_OK_AND_ASSIGN(auto live, fsm::TransitionLog::read_run_dir(run_dir));
    ASSERT_OK_AND_ASSIGN(auto copied, fsm::TransitionLog::read_run_dir(copy_dir));
    ASSERT_EQ(live.size(), static_cast<std::size_t>(move));
    ASSERT_EQ(copied.size(), live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(copied[i].entity_id, live[i].entity_id);
      EXPECT_EQ(copied[i].metadata, live[i].metadata);
    }
  }
}

TEST(TransitionLogFiles, MalformedMetadataFailsTheWholeRead) {
  ScratchDir dir;
  {
    ASSERT_OK_AND_ASSIGN(auto log, fsm::TransitionLog::open(dir.path()));
    fsm::TransitionRecord record;
    record.entity_type = "run";
    record.entity_id = "r";
    record.to_state = "ready";
    record.trigger = "t";
    ASSERT_OK(log.sink().record(record));
  }
  auto connection = quarn_optimizer_platform::sqlite::Connection::open(
      (dir.path() / "transitions.sqlite").string());
  ASSERT_OK(connection);
  ASSERT_OK(connection->exec("UPDATE transitions SET metadata = '{'"));
  const auto rows = fsm::TransitionLog::read_run_dir(dir.path());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), ErrorKind::Json);
}

}  // namespace
