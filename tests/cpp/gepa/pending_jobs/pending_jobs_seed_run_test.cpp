// The seed's full-train job from plan to consumption with the engine's own
// consumers, against the fake task container.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/evaluation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/run.hpp"
#include "gepa/runtime.hpp"
#include "platform/base/parallel.hpp"
#include "platform/base/system.hpp"
#include "platform/events.hpp"
#include "platform/fsm.hpp"
#include "platform/http.hpp"
#include "platform/workspace.hpp"
#include "support/evaluation_run.hpp"
#include "support/fake_task_container.hpp"
#include "support/killing_feed.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"

namespace {

using quarn_evaluation_test::EvaluationRunFixture;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::testing::FakeTaskContainer;
using quarn_optimizer_platform::testing::KillingFeed;
namespace events = quarn_optimizer_platform::events;
namespace pending = quarn_gepa::pending_jobs;

class PendingSeedRunTest : public EvaluationRunFixture {
 protected:
  void configure(quarn_optimizer_platform::config::QuarnOptimizerConfig& config) override {
    config.gepa.rollout_submission_mode = "sync";
    config.gepa.pipeline.workers.rollout = 2;
  }

  void SetUp() override {
    EvaluationRunFixture::SetUp();
    ASSERT_OK_AND_ASSIGN(fake_, FakeTaskContainer::start());
    ASSERT_OK(quarn_optimizer_platform::testing::answer_rollouts_with_a_stream(*fake_));
    ASSERT_OK_AND_ASSIGN(auto client,
                         quarn_optimizer_platform::http::ContainerClient::for_url(fake_->url()));
    resources().container_client = std::move(client);
    resources().train_rows = quarn_evaluation_test::task_rows("train-", 3);
    state().candidates = {quarn_evaluation_test::candidate_record("gepa_seed", "seed")};
    state().cursor.phase = quarn_gepa::GepaCursorPhase::SeedFullTrain;
    ASSERT_OK(quarn_gepa::record_candidate_registered(context(), state().candidates[0], 0,
                                                      Json::object()));
  }

  std::vector<std::string> checkpoint_reasons() {
    auto history = quarn_optimizer_platform::workspace::checkpoint_history(
        context().workspace.connection(), context().run_id(), std::string("gepa_cursor"));
    EXPECT_TRUE(history.ok()) << history.error().to_string();
    std::vector<std::string> out;
    if (!history.ok()) return out;
    for (const auto& record : *history) {
      out.push_back(record.status + " / " + record.reason.value_or(""));
    }
    return out;
  }

  std::unique_ptr<FakeTaskContainer> fake_;
};

TEST_F(PendingSeedRunTest, PlanExecuteConsume) {
  ASSERT_OK_AND_ASSIGN(auto planned, quarn_gepa::advance_rollout_stage(
                                         context(), state(), resources(), "seed_full_train"));
  ASSERT_TRUE(state().cursor.pending_job_id.has_value()) << planned.message;
  const std::string job_id = *state().cursor.pending_job_id;

  ASSERT_OK_AND_ASSIGN(auto executed,
                       pending::advance_pending_runtime_job(context(), state(), resources(), job_id));
  EXPECT_EQ(executed.message, "executed GEPA runtime job");
  ASSERT_OK_AND_ASSIGN(auto consumed,
                       pending::advance_pending_runtime_job(context(), state(), resources(), job_id));
  EXPECT_EQ(consumed.message, "consumed GEPA runtime outcome");
  EXPECT_FALSE(state().cursor.pending_job_id.has_value());
  ASSERT_TRUE(state().active_evaluation.has_value());
  EXPECT_EQ(state().active_evaluation->scores.size(), 3u);

  const auto completed = events("runtime.job.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].fields["runtime_kind"], "rollout_batch");
  EXPECT_EQ(completed[0].fields["rollout_count"], 3);
  EXPECT_EQ(completed[0].fields["stage"], "seed_full_train");
  EXPECT_EQ(events("optimizer.evaluation_result.received").size() >= 3u, true);

  const auto reasons = checkpoint_reasons();
  ASSERT_GE(reasons.size(), 5u);
  const std::vector<std::string> tail(reasons.end() - 5, reasons.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"running / executed GEPA runtime job",
                                            "running / persisted child rollout outcome",
                                            "running / persisted child rollout outcome",
                                            "running / persisted child rollout outcome",
                                            "completed / consumed GEPA runtime outcome"}));
}

// Where a process executing the job is killed: at the append of the job's
// end to the event feed or to the optimizer feed, before it or after it; or,
// with `logged`, once the job's rollouts are in the run's transition log
// (which commits on its own, first), before its completion is committed.
struct JobEndKill {
  const char* name;
  bool optimizer_feed;
  bool after;
  bool logged = false;
};

// A clock for the event writer that kills the process at its first reading
// once the run's transition log holds a rollout: the time stamped on the
// first event told after the log's commit.
class KillingOnceLogged final : public quarn_optimizer_platform::system::Clock {
 public:
  explicit KillingOnceLogged(std::filesystem::path run_dir) : run_dir_(std::move(run_dir)) {}
  std::chrono::system_clock::time_point now() const override {
    auto rows = quarn_optimizer_platform::fsm::TransitionLog::read_run_dir(run_dir_);
    if (!rows.ok()) _exit(4);
    for (const auto& row : *rows) {
      if (row.entity_type == "rollout") raise(SIGKILL);
    }
    return quarn_optimizer_platform::system::real_clock().now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return quarn_optimizer_platform::system::real_clock().steady_now();
  }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    quarn_optimizer_platform::system::real_clock().sleep_for(duration);
  }

 private:
  std::filesystem::path run_dir_;
};

void PrintTo(const JobEndKill& kill, std::ostream* out) { *out << kill.name; }

class PendingSeedRunKillTest : public PendingSeedRunTest,
                               public ::testing::WithParamInterface<JobEndKill> {};

// A process killed as it tells the end of a job it executed, and the run
// taken up again as a run is: it consumes the completed job without running
// it, and every feed and the stored event stream tell the job's end once.
// Killed before the job's completion was committed, the run releases the
// job its dead process held and runs it again, its rows' answers read back
// from the request cache; the rollouts the transition log holds from the
// first run stand as they were told, once each.
TEST_P(PendingSeedRunKillTest, AKillAtAJobsEndLeavesItsEventInEachFeedOnce) {
#if defined(__SANITIZE_THREAD__)
  // The child executes the job on threads of its own, forked from a process
  // with threads (the fake container's): ThreadSanitizer ends such a child.
  // The other builds run it.
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
  const JobEndKill& kill = GetParam();
  ASSERT_OK_AND_ASSIGN(auto planned, quarn_gepa::advance_rollout_stage(
                                         context(), state(), resources(), "seed_full_train"));
  ASSERT_TRUE(state().cursor.pending_job_id.has_value()) << planned.message;
  const std::string job_id = *state().cursor.pending_job_id;
  const std::filesystem::path optimizer_feed = events::optimizer_event_feed_path_for(feed_path_);
  const auto resumed_writer = [this](events::EventWriterContext writer_context) {
    return events::EventWriter::open(
        feed_path_, true, quarn_evaluation_test::kRunId,
        quarn_optimizer_platform::observability::OptimizerAlgorithm::Gepa, writer_context, {},
        [this](std::uint64_t sequence_number) {
          return quarn_optimizer_platform::workspace::event_stream_after(
              context().workspace.connection(), quarn_evaluation_test::kRunId, sequence_number);
        });
  };

  // The child goes on working: no release of this process may be freeing

  // (and so hold the allocator) at the fork.
  quarn_optimizer_platform::parallel::wait_for_background_releases();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const KillingFeed door(kill.optimizer_feed ? optimizer_feed : feed_path_,
                           "runtime.job.completed", kill.after);
    const KillingOnceLogged clock(context().artifact_paths.run_dir());
    events::EventWriterContext writer_context;
    if (kill.logged) {
      writer_context.clock = &clock;
    } else {
      writer_context.file_system = &door;
    }
    auto writer = resumed_writer(writer_context);
    if (!writer.ok()) _exit(2);
    context().events = std::move(*writer);
    (void)pending::advance_pending_runtime_job(context(), state(), resources(), job_id);
    _exit(3);  // the kill point was never reached
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) << wait_status;

  ASSERT_OK_AND_ASSIGN(auto resumed, resumed_writer({}));
  context().events = std::move(resumed);
  context().stored_events = 0;
  if (kill.logged) {
    ASSERT_OK(quarn_optimizer_platform::workspace::release_worker_optimizer_jobs(
        context().workspace, context().run_id(), quarn_gepa::runtime::kInlineExecutorWorkerId));
    ASSERT_OK_AND_ASSIGN(auto executed, pending::advance_pending_runtime_job(
                                            context(), state(), resources(), job_id));
    ASSERT_OK_AND_ASSIGN(auto job, quarn_optimizer_platform::workspace::optimizer_job(
                                       context().workspace, context().run_id(), job_id));
    ASSERT_EQ(executed.message, "executed GEPA runtime job")
        << (job.failure ? job.failure->message : std::string("no failure stored"));
  }
  ASSERT_OK_AND_ASSIGN(auto consumed,
                       pending::advance_pending_runtime_job(context(), state(), resources(), job_id));
  EXPECT_EQ(consumed.message, "consumed GEPA runtime outcome");
  // Each row was sent once, by the first process.
  ASSERT_OK_AND_ASSIGN(auto requests, fake_->requests());
  std::size_t rollouts_sent = 0;
  for (const auto& request : requests) {
    if (request["method"] == "POST" && request["path"] == "/rollout") ++rollouts_sent;
  }
  EXPECT_EQ(rollouts_sent, 3u);
  ASSERT_OK_AND_ASSIGN(auto logged,
                       quarn_optimizer_platform::fsm::TransitionLog::read_run_dir(
                           context().artifact_paths.run_dir()));
  std::vector<std::string> moves;
  for (const auto& row : logged) {
    if (row.entity_type == "rollout") moves.push_back(row.entity_id + " " + row.to_state);
  }
  std::vector<std::string> expected;
  for (int index = 0; index < 3; ++index) {
    for (const char* to : {"queued", "running", "completed"}) {
      expected.push_back(job_id + ":rollout:000" + std::to_string(index) + " " + to);
    }
  }
  EXPECT_EQ(moves, expected);

  for (const auto& path : {feed_path_, optimizer_feed}) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path);
    std::string line;
    std::uint64_t number = 0;
    std::size_t ends = 0;
    while (std::getline(in, line)) {
      const Json event = Json::parse(line);
      EXPECT_EQ(event["sequence_number"], ++number);
      if (event["type"] == "runtime.job.completed") ++ends;
    }
    EXPECT_EQ(ends, 1u);
  }
  EXPECT_EQ(quarn_writers_test::one(context().workspace.connection(),
                                    "SELECT COUNT(*) FROM event_stream_events WHERE event_type = "
                                    "'runtime.job.completed'"),
            "1");
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, PendingSeedRunKillTest,
    ::testing::Values(JobEndKill{"BeforeAnyLine", false, false},
                      JobEndKill{"AfterTheEventFeedsLineBeforeTheOptimizerFeeds", false, true},
                      JobEndKill{"AfterTheLineIsInBothFeeds", true, true},
                      JobEndKill{"AfterItsRolloutsAreLoggedBeforeItsEndIsCommitted", false,
                                 false, true}),
    [](const ::testing::TestParamInfo<JobEndKill>& info) { return std::string(info.param.name); });

}  // namespace
