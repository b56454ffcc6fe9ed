// The seed's full-train job from plan to consumption with the engine's own
// consumers, against the fake task container.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/evaluation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/run.hpp"
#include "platform/http.hpp"
#include "platform/workspace.hpp"
#include "support/evaluation_run.hpp"
#include "support/fake_task_container.hpp"
#include "support/outcome.hpp"

namespace {

using quarn_evaluation_test::EvaluationRunFixture;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::testing::FakeTaskContainer;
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

}  // namespace
