#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "gepa/run/projections.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/system.hpp"
#include "platform/checkpoints.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/writers.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_gepa::service {
namespace {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::config::QuarnOptimizerConfig;

class RunRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = WorkspaceStore::open(scratch_.path() / "service.sqlite");
    ASSERT_OK(store);
    store_.emplace(std::move(store).value());
    config_ = QuarnOptimizerConfig::default_value();
    config_.run.output_dir = (scratch_.path() / "runs").string();
    config_.container.url = "http://127.0.0.1:9";
    auto queued = workspace::submit_run_config_with_identity(
        *store_, config_.to_json(), "http:gepa-service-v1", 0, false, Json::object(), std::nullopt,
        std::string(64, 'a'));
    ASSERT_OK(queued);
    request_ = queued->request;
  }

  Json project(const WorkspaceRunRequestStatus& request) {
    auto document = project_run(*store_, request);
    EXPECT_TRUE(document.ok()) << document.error().to_string();
    return document.ok() ? document.value() : Json();
  }

  quarn_test::ScratchDir scratch_{"run-record"};
  std::optional<WorkspaceStore> store_;
  QuarnOptimizerConfig config_;
  WorkspaceRunRequestStatus request_;
};

TEST(RequestStatusProjection, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"queued", "queued"},      {"leased", "running"},  {"running", "running"},
      {"paused", "paused"},      {"completed", "succeeded"}, {"cancelled", "cancelled"},
      {"failed", "failed"},      {"Queued", "failed"},   {"queued ", "failed"},
      {"", "failed"},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(project_request_status(status), expected);
  }
}

TEST_F(RunRecordTest, AQueuedRunWithoutWorkspace) {
  const Json document = project(request_);
  EXPECT_EQ(document.size(), 22u);
  EXPECT_TRUE(document["waiting_for"].is_null());
  EXPECT_EQ(document["status"], "queued");
  EXPECT_EQ(document["run_id"], config_.run.run_id);
  EXPECT_EQ(document["submitted_at"], request_.submitted_at);
  EXPECT_EQ(document["usage"], (Json{{"cost_usd", nullptr}, {"input_tokens", 0}, {"output_tokens", 0}}));
  EXPECT_EQ(document["totals"], (Json{{"generations", 0}, {"rollouts", 0}}));
  EXPECT_TRUE(document["phase"].is_null());
  EXPECT_TRUE(document["limits"].is_null());
  EXPECT_TRUE(document["outcome"].is_null());
  EXPECT_TRUE(document["checkpoint_sequence"].is_null());
  EXPECT_EQ(document["candidate_count"], 0);
  EXPECT_TRUE(document["correlation"].is_null());

  auto with_cost = request_;
  with_cost.cost_usd = 1.25;
  EXPECT_EQ(project(with_cost)["usage"]["cost_usd"], 1.25);

  // What a waiting run waits for, without the service's count of tries; an
  // ended run waits for nothing, whatever its request last noted.
  auto waiting = request_;
  waiting.waiting_for = quarn_optimizer_platform::workspace::RunRequestWait{
      "container", "http://127.0.0.1:9", "2026-01-02T03:04:05Z", "2026-01-02T03:04:09Z", 3};
  EXPECT_EQ(project(waiting)["waiting_for"],
            (Json{{"reason", "container"},
                  {"detail", "http://127.0.0.1:9"},
                  {"since", "2026-01-02T03:04:05Z"},
                  {"next_try_at", "2026-01-02T03:04:09Z"}}));
  waiting.status = "failed";
  EXPECT_TRUE(project(waiting)["waiting_for"].is_null());
}

TEST_F(RunRecordTest, AMissingWorkspaceFileIsNotCreated) {
  auto running = request_;
  running.status = "running";
  const Json document = project(running);
  EXPECT_EQ(document["status"], "running");
  EXPECT_TRUE(document["phase"].is_null());
  EXPECT_FALSE(std::filesystem::exists(run_workspace_path(running)));
  EXPECT_EQ(run_workspace_path(running), std::filesystem::path(running.run_dir) / "workspace.sqlite");
  running.run_workspace_db_path = (scratch_.path() / "elsewhere.sqlite").string();
  EXPECT_EQ(run_workspace_path(running), scratch_.path() / "elsewhere.sqlite");
  ASSERT_OK_AND_ASSIGN(const auto none, run_workspace_store(running));
  EXPECT_FALSE(none.has_value());
}

TEST_F(RunRecordTest, UsageTakesTheFirstTokenCountOfItsKind) {
  auto request = request_;
  request.usage = Json::parse(R"({"prompt_tokens": 12, "input_tokens": 3.5, "completion": 7,
                                  "output_tokens": -2, "cost_usd": 4})");
  const Json usage = project(request)["usage"];
  EXPECT_EQ(usage["input_tokens"], 12);
  EXPECT_EQ(usage["output_tokens"], 7);
  EXPECT_EQ(usage["cost_usd"], 4.0);
}

TEST_F(RunRecordTest, Outcomes) {
  struct Case {
    const char* name;
    const char* status;
    const char* error;
    const char* result;
    std::optional<std::string> best;
    const char* expected;
  };
  const Case cases[] = {
      {"container failure", "failed", R"({"kind": "container_http_status", "message": "x"})",
       "null", std::nullopt,
       R"({"error":{"kind":"container_unreachable","message":"x"},"result":"failed"})"},
      {"numeric code wins", "failed", R"({"error_code": 5, "kind": "budget"})", "null",
       std::nullopt, R"({"error":{"kind":"internal","message":"run failed"},"result":"failed"})"},
      {"budget", "failed", R"({"error_code": "quarn_optimizer_budget_exceeded", "error": "b"})",
       "null", std::nullopt,
       R"({"error":{"kind":"budget_exhausted","message":"b"},"result":"failed"})"},
      {"config", "failed", R"({"error_code": "quarn_optimizer_config_error"})", "null",
       std::nullopt, R"({"error":{"kind":"invalid_config","message":"run failed"},"result":"failed"})"},
      {"service crash", "failed",
       R"({"cause": "service_crash", "reason": "stale_heartbeat", "message": "m"})", "null",
       std::nullopt, R"({"error":{"kind":"service_crash","message":"m"},"result":"failed"})"},
      {"proposer", "failed", R"({"error_code": "proposer", "message": "key missing"})", "null",
       std::nullopt,
       R"({"error":{"kind":"proposer_failed","message":"key missing"},"result":"failed"})"},
      {"seed unscored", "failed", R"({"error_code": "gepa_seed_unscored", "message": "s"})",
       "null", std::nullopt,
       R"({"error":{"kind":"rollouts_failed","message":"s"},"result":"failed"})"},
      {"pause timeout", "cancelled", R"({"reason": "pause_timeout"})", "null", std::nullopt,
       R"({"reason":"pause_timeout","result":"cancelled"})"},
      {"cancelled", "cancelled", R"({"reason": "other"})", "null", std::nullopt,
       R"({"reason":"cancelled_by_user","result":"cancelled"})"},
      {"succeeded without best", "completed", "null", R"({"best_candidate": {"heldout_reward": 1}})",
       std::nullopt,
       R"({"best":null,"result":"succeeded","stopped_by":{"kind":"max_generations"}})"},
      {"succeeded with best", "completed", "null",
       R"({"best_candidate": {"heldout_reward": 0.5}, "stopped_by": {"kind": "external_signal"}})",
       std::string("c1"),
       R"({"best":{"candidate_id":"c1","heldout_score":0.5},"result":"succeeded","stopped_by":{"kind":"external_signal"}})"},
      {"running", "leased", "null", "null", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_;
    request.status = c.status;
    request.error = Json::parse(c.error);
    request.result = Json::parse(c.result);
    request.best_candidate_id = c.best;
    EXPECT_EQ(project(request)["outcome"].dump(), c.expected);
  }
}

// A failed job's summary names the generic run failure; its cause lies in
// the failure it nests, and in the one that failure nests in turn.
TEST(FailureOutcome, TheKindOfTheEnginesSummaryIsFoundThreeLevelsDeep) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"failure_type": "proposer_turn_failed"})", "proposer_failed"},
      {R"({"error_code": "gepa_runtime_job_failed",
           "failure": {"reason_code": "container_http_status"}})",
       "container_unreachable"},
      {R"({"error_code": "gepa_runtime_job_failed",
           "failure": {"reason_code": "runtime_job_failed",
                       "failure": {"failure_type": "proposer_turn_failed"}}})",
       "proposer_failed"},
      {R"({"error_code": "gepa_runtime_job_failed",
           "failure": {"failure": {"failure": {"failure_type": "proposer_turn_failed"}}}})",
       "internal"},
      {R"({"error_code": "gepa_runtime_job_failed", "failure": "proposer"})", "internal"},
  };
  for (const auto& [summary, kind] : cases) {
    SCOPED_TRACE(summary);
    const Json outcome = failure_outcome_of_error(Json{{"message", "m"}}, Json::parse(summary));
    EXPECT_EQ(outcome, (Json{{"error", {{"kind", kind}, {"message", "m"}}}, {"result", "failed"}}));
  }
  // The error's own kind comes before the summary's.
  EXPECT_EQ(failure_outcome_of_error(Json{{"kind", "budget"}},
                                     Json{{"failure_type", "proposer_turn_failed"}})["error"]["kind"],
            "budget_exhausted");
}

TEST_F(RunRecordTest, APreparedWorkspaceFillsTheEngineSide) {
  ASSERT_OK_AND_ASSIGN(auto run_workspace, ensure_run_workspace(*store_, request_));
  // A second preparation keeps the run's state.
  ASSERT_OK_AND_ASSIGN(auto again, ensure_run_workspace(*store_, request_));
  EXPECT_TRUE(std::filesystem::exists(run_workspace_path(request_)));
  ASSERT_OK_AND_ASSIGN(const auto cursor, load_gepa_cursor(again, request_.run_id));
  EXPECT_FALSE(cursor.has_value());
  ASSERT_OK_AND_ASSIGN(const auto store, run_workspace_store(request_));
  EXPECT_TRUE(store.has_value());
  const Json document = project(request_);
  // The initial snapshots record the run's limits, so the snapshot is projected.
  ASSERT_TRUE(document["limits"].is_object()) << document.dump();
  EXPECT_EQ(document["limits"]["run_id"], request_.run_id);
  EXPECT_TRUE(document["phase"].is_null());
  EXPECT_EQ(document["totals"]["rollouts"], 0);
}

// A step that stores a newer cursor checkpoint drops the segments only the
// older one used, and a long run's steps checkpoint faster than its cursor
// is read. A read of the cursor held between its statements (a progress
// hook of the reading connection, which stores a newer checkpoint each time
// it is called, as such steps do) reads the run as it stood at one moment,
// whole, rather than finding a segment gone at each reading.
TEST_F(RunRecordTest, ACursorReadWhileNewerCheckpointsAreStoredReadsOneStateOfTheRun) {
  namespace checkpoints = quarn_optimizer_platform::checkpoints;
  ASSERT_OK_AND_ASSIGN(auto writer, ensure_run_workspace(*store_, request_));
  quarn_optimizer_platform::system::ManualClock clock;
  std::uint64_t sequence = 0;
  const auto store_newer = [&]() -> quarn_optimizer_platform::Status {
    ++sequence;
    auto cursor = planner::GepaCursor::new_cursor(request_.run_id);
    cursor.checkpoint_sequence = sequence;
    cursor.generation = sequence;
    Json snapshot = cursor.to_json();
    snapshot["candidates"] = Json::array();
    // A segment of this checkpoint's alone.
    const std::string text = R"([{"candidate_id":"c)" + std::to_string(sequence) + R"("}])";
    workspace::SegmentIdPages ids;
    ids.push_back(workspace::checkpoint_segment_id(text));
    workspace::CheckpointSegments segments;
    segments.arrays.push_back({"/candidates", &ids});
    segments.texts.push_back({ids.ids()[0], text});
    segments.snapshot_bytes = text.size() - 2;
    checkpoints::CheckpointInput input;
    input.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
    input.status = "running";
    input.run_state = "running";
    input.sequence_number = sequence;
    input.generation = sequence;
    input.snapshot = std::move(snapshot);
    clock.advance(std::chrono::milliseconds(1));
    return workspace::record_checkpoint_compacting_previous(
        writer, request_.run_id, checkpoints::CheckpointRecord::from_input(std::move(input), clock),
        &segments);
  };
  ASSERT_OK(store_newer());

  ASSERT_OK_AND_ASSIGN(auto reader, WorkspaceStore::open_existing(run_workspace_path(request_)));
  struct Hook {
    std::function<quarn_optimizer_platform::Status()> store_newer;
    std::vector<std::string> failures;
    int calls = 0;
  } hook{store_newer, {}, 0};
  sqlite3_progress_handler(
      reader.connection().handle(), 1,
      [](void* context) -> int {
        auto& held = *static_cast<Hook*>(context);
        if (held.calls++ < 1000) {
          auto stored = held.store_newer();
          if (!stored.ok()) held.failures.push_back(stored.error().to_string());
        }
        return 0;
      },
      &hook);
  auto read = load_gepa_cursor(reader, request_.run_id);
  sqlite3_progress_handler(reader.connection().handle(), 0, nullptr, nullptr);
  EXPECT_TRUE(hook.failures.empty()) << hook.failures.front();
  // Newer checkpoints were stored while the read went on.
  EXPECT_GT(hook.calls, 2);
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  const auto& cursor = **read;
  ASSERT_EQ(cursor.candidates.size(), 1u);
  EXPECT_EQ(cursor.candidates[0]["candidate_id"], "c" + std::to_string(cursor.generation));
  EXPECT_LT(cursor.generation, sequence);
}

// The ids of a limits view's events that are not readings of the moment
// (those are stamped with the time of their read).
std::vector<std::string> stored_event_ids(const Json& events) {
  std::vector<std::string> ids;
  for (const Json& event : events) {
    const std::string kind = event.value("source_kind", "");
    if (kind == "budget_ledger_snapshot" || kind == "gepa_cursor") continue;
    ids.push_back(event.value("event_id", ""));
  }
  return ids;
}

TEST_F(RunRecordTest, TheLimitsViewFollowsTheRunFromReadToRead) {
  ASSERT_OK_AND_ASSIGN(auto run_workspace, ensure_run_workspace(*store_, request_));
  // Reads between the run's checkpoints carry the view forward; each one
  // shows what the whole projection shows at that point.
  std::size_t longest_history = 0;
  for (std::uint64_t sequence = 1; sequence <= 14; ++sequence) {
    SCOPED_TRACE("after checkpoint " + std::to_string(sequence));
    quarn_optimizer_platform::checkpoints::CheckpointRecord checkpoint;
    checkpoint.schema_version = "checkpoint_record.v1";
    checkpoint.sequence_number = sequence;
    checkpoint.checkpoint_kind = "generation_boundary";
    checkpoint.checkpoint_id =
        quarn_optimizer_platform::checkpoints::CheckpointRecord::checkpoint_id_for(
            sequence, "generation_boundary", "committed");
    checkpoint.status = "committed";
    checkpoint.run_state = "running";
    checkpoint.generation = sequence;
    checkpoint.candidate_count = sequence + 1;
    checkpoint.snapshot = Json::object();
    checkpoint.created_at = "2026-01-01T00:00:" + std::string(sequence < 10 ? "0" : "") +
                            std::to_string(sequence) + "Z";
    ASSERT_OK(workspace::record_checkpoint(run_workspace, request_.run_id, checkpoint));

    const Json limits = project(request_)["limits"];
    ASSERT_TRUE(limits.is_object()) << limits.dump();
    ASSERT_OK_AND_ASSIGN(const auto whole,
                         project_gepa_limit_snapshot_for_config(
                             run_workspace, config_, quarn_optimizer_platform::system::real_clock(),
                             load_gepa_cursor_counts_from_workspace));
    EXPECT_EQ(limits["event_count"], whole.events.size());
    // The record keeps the latest ten, not fewer: once the run has more,
    // exactly ten.
    ASSERT_EQ(limits["events"].size(), std::min<std::size_t>(whole.events.size(), 10u));
    longest_history = whole.events.size();
    Json latest = Json::array();
    for (std::size_t index = whole.events.size() - limits["events"].size();
         index < whole.events.size(); ++index) {
      latest.push_back(whole.events[index].to_json());
    }
    EXPECT_EQ(stored_event_ids(limits["events"]), stored_event_ids(latest));
  }
  // The run outgrew the record's events, so the cut was seen.
  EXPECT_GT(longest_history, 10u);
}

TEST_F(RunRecordTest, TheConfigurationViewShowsNoPolicySecret) {
  auto config = config_;
  config.policy.config["policy_io"] = Json{{"format", "json"}, {"nested", {{"api_key", "sk-view-1"}}}};
  config.container.headers = {{"Authorization", "Bearer sk-view-2"}};
  ASSERT_OK_AND_ASSIGN(const auto queued,
                       workspace::submit_run_config_with_identity(
                           *store_, config.to_json(), "http:gepa-service-v1", 0, false,
                           Json::object(), std::nullopt, std::string(64, 'b')));
  const std::string document = project(queued.request).dump();
  EXPECT_EQ(document.find("sk-view-1"), std::string::npos) << document;
  EXPECT_EQ(document.find("sk-view-2"), std::string::npos) << document;
  // The stored request copy keeps what the run needs.
  ASSERT_OK_AND_ASSIGN(const Json stored,
                       workspace::run_request_config_json(*store_, queued.request.request_id));
  EXPECT_EQ(stored["container"]["headers"]["Authorization"], "Bearer sk-view-2");
}

TEST_F(RunRecordTest, EventFeedPath) {
  auto request = request_;
  request.result = Json{{"event_feed_path", "/abs/feed.jsonl"}};
  EXPECT_EQ(event_feed_path_for_request(request), "/abs/feed.jsonl");
  for (const Json& result : {Json{{"event_feed_path", 5}}, Json::object(), Json::array(), Json()}) {
    request.result = result;
    EXPECT_EQ(event_feed_path_for_request(request),
              std::filesystem::path(request.run_dir) / "events.jsonl");
  }
}

TEST(ResultResponse, MapsRunNotFound) {
  const auto found = result_response(Json{{"a", 1}});
  EXPECT_EQ(found.status, 200);
  const auto missing = result_response(
      quarn_optimizer_platform::OptimizerError::config("run not found: run-9 "));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("no Run with id \\\"run-9\\\""), std::string::npos) << missing.body;
  const auto other = result_response(
      quarn_optimizer_platform::OptimizerError::config("x run not found: run-9"));
  EXPECT_EQ(other.status, 422);
}

}  // namespace
}  // namespace quarn_gepa::service
