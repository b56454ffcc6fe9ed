// The read routes through the route table, on a service workspace holding
// four fixture runs: one completed with candidates, rollouts and artifacts,
// one queued without a workspace, one failed, one pipelined with queues in
// its cursor.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/planner/cursor.hpp"
#include "gepa/service/handlers.hpp"
#include "gepa/service/read_models.hpp"
#include "gepa/service/routes.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/checkpoints.hpp"
#include "platform/fsm.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace service = quarn_gepa::service;
namespace workspace = quarn_optimizer_platform::workspace;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::json::write_compact;
using workspace::WorkspaceRunRequestStatus;
using workspace::WorkspaceStore;

// Builds one service workspace with four fixture runs and checks the exact answers the read routes
// give about them. SetUp drives each run through the workspace API, submitting it and, except for
// the last, claiming and starting it, then fills the run directories with files, rows, transitions
// and a checkpoint. The tests send GET requests through route_request without a network socket and
// compare status, content type and body. Most expectations trace back to literals in the two build
// functions, so a fixture value and the tests that read it must change together.
Json routes_json(std::string_view text) {
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

// Creates the parent directories first, so callers may name nested paths. The temporary stream is
// closed at the end of its statement, so the text is on disk when the function returns. Binary
// mode keeps the newlines of the feeds byte for byte.
void write_fixture_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Makes a completed rollout whose score, token and latency values are the same for each record:
// reward 0.75, 42 tokens and 120 ms. The rollout test expects these numbers in the route's answer.
// An empty rollout_id is allowed and tests the fallback to the record id.
quarn_optimizer_platform::rollouts::RolloutRecord route_rollout(std::string record_id,
                                                          std::optional<std::string> rollout_id,
                                                          std::string candidate, std::string task,
                                                          std::string stage) {
  quarn_optimizer_platform::rollouts::RolloutRecord record;
  record.schema_version = "rollout_record.v1";
  record.rollout_record_id = std::move(record_id);
  record.rollout_id = std::move(rollout_id);
  record.candidate_id = std::move(candidate);
  // Reads the id back from the record because record_id was moved from above.
  record.sensor_frame_id = "frame-" + record.rollout_record_id;
  record.example_id = "e1";
  record.task_id = std::move(task);
  record.split = "train";
  record.evaluation_stage = std::move(stage);
  record.status = "completed";
  record.reward = 0.75;
  record.usage = {{"total_tokens", 42}};
  record.metadata = {{"latency_ms", 120}};
  return record;
}

// Fixture shared by the route tests. GoogleTest makes a fresh object and runs SetUp for each test,
// so a test may add files or delete rows without disturbing the others.
class ReadRoutesTest : public ::testing::Test {
 protected:
  // Where the service workspace and the run directories are made.
  virtual fs::path fixture_root() const { return dir_.path(); }

  // Each run is submitted and claimed before the next is submitted, so the claim finds just one
  // waiting request and the lease goes to the intended run. run-queued comes last and is never
  // claimed, which keeps it queued and without a workspace.
  void SetUp() override {
    // The virtual call reaches an override here because SetUp runs after construction, which lets
    // the fixture writer redirect the whole tree.
    root_ = fixture_root();
    runtime_.config.db_path = (root_ / "service.sqlite").string();
    auto opened = WorkspaceStore::open(runtime_.config.db_path);
    ASSERT_OK(opened);
    service_.emplace(std::move(opened).value());

    done_ = submit("run-done");
    claim_and_start("lease-done");
    build_completed_run();
    failed_ = submit("run-failed");
    claim_and_start("lease-failed");
    // The recorded error_code is container_http_status, but the state route is expected to report
    // the kind container_unreachable, so this literal exercises the mapping between the two.
    ASSERT_OK(workspace::mark_run_request_failed_for_lease(
        *service_, failed_.request_id, "lease-failed",
        routes_json(R"({"error_code":"container_http_status","message":"x"})")));
    pipe_ = submit("run-pipe");
    claim_and_start("lease-pipe");
    build_pipelined_run();
    queued_ = submit("run-queued");
  }

  // Returns the request as it stood at submission, so its status does not follow later claims. The
  // tests rely on its request_id, run_id and run_dir. The error text is evaluated only when the
  // expectation fails, since GoogleTest skips the streamed part on success.
  WorkspaceRunRequestStatus submit(const std::string& run_id) {
    auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
    config.run.run_id = run_id;
    config.run.output_dir = (root_ / "runs").string();
    auto submitted = workspace::submit_run_config_with_identity(
        *service_, config.to_json(), "cfg.toml", 0, false, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(submitted.ok()) << submitted.error().to_string();
    return submitted.ok() ? submitted->request : WorkspaceRunRequestStatus{};
  }

  // Takes the next waiting request under the given lease and marks it started with that same
  // lease. It does not name a run, so it depends on the submit order in SetUp. It returns void
  // because the ASSERT macros need that; helpers that return a value use EXPECT instead.
  void claim_and_start(const std::string& lease) {
    auto claim = workspace::claim_next_run_request(*service_, lease, std::string("worker-1"), 600);
    ASSERT_TRUE(claim.ok() && claim->has_value());
    ASSERT_OK(workspace::mark_run_request_started_for_lease(*service_, (*claim)->request_id, lease, 600));
  }

  // Reads the request again by run id instead of using the argument directly, because the stored
  // copy dates from before the claim. ensure_run_workspace therefore gets the current state of the
  // request.
  WorkspaceStore run_workspace(const WorkspaceRunRequestStatus& request) {
    auto request_now = workspace::run_request_by_run_id(*service_, request.run_id);
    EXPECT_TRUE(request_now.ok() && request_now->has_value());
    auto opened = service::ensure_run_workspace(*service_, **request_now);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return std::move(opened).value();
  }

  // Gives run-done its candidates, rollouts, feed, artifacts and transitions, and only then
  // records the result and marks the run completed. Both closing calls carry lease-done, the lease
  // under which SetUp claimed the run.
  void build_completed_run() {
    auto store = run_workspace(done_);
    const fs::path run_dir = done_.run_dir;
    // Rollout rows name only what the routes read, not the frames and jobs a
    // real run writes first.
    quarn_test::exec_sql(store.connection(), "PRAGMA foreign_keys = OFF");
    // cand-b is passed before its parent cand-a and beats it on train reward, 0.5 to 0.25, so a
    // descending sort by train_score must put cand-b first. Only cand-b is accepted, which makes
    // it the single row of the accepted filter.
    ASSERT_OK(workspace::persist_candidate_registry(
        store, "run-done",
        {routes_json(R"({"candidate_id":"cand-b","run_id":"run-done","status":"accepted","generation":1,
                   "payload":{"instructions":"Be brief."},"train_reward":0.5,"heldout_reward":0.8,
                   "parent_id":"cand-a"})"),
         routes_json(R"({"candidate_id":"cand-a","run_id":"run-done","status":"rejected","generation":0,
                   "payload":{"instructions":"Seed."},"train_reward":0.25})")}));
    // The records are deliberately out of order: rec-2 is inserted before rec-1, yet the rollouts
    // route must list rec-1 first. rec-3 belongs to cand-a and must not show up among the two
    // rollouts of cand-b.
    for (const auto& record : {route_rollout("rec-2", "ro-2", "cand-b", "t2", "candidate_minibatch"),
                               route_rollout("rec-1", std::nullopt, "cand-b", "t1", "candidate_minibatch"),
                               route_rollout("rec-3", "ro-3", "cand-a", "t1", "seed_full_train")}) {
      // The rollout_id column falls back to the record id, so the record without a rollout id is
      // stored and later fetched as rec-1. The JSON column is written from the record itself,
      // without that fallback.
      quarn_test::insert_row(store.connection(), "rollouts",
                             {{"run_id", "run-done"},
                              {"rollout_record_id", record.rollout_record_id},
                              {"rollout_id", record.rollout_id.value_or(record.rollout_record_id)},
                              {"candidate_id", record.candidate_id},
                              {"example_id", record.example_id},
                              {"evaluation_stage", record.evaluation_stage},
                              {"rollout_json", write_compact(record.to_json())}});
    }
    // Three events, with sequence 1 and 3 in the run lane and 2 in the proposer lane, so a lane
    // filter has something to drop. The run_dir field of the first must not appear in the answer.
    // The last newline matters: the concurrent writer test appends to this file and needs to start
    // on a new line.
    write_fixture_file(run_dir / "events.jsonl",
               R"({"fields":{"run_dir":"/secret","generation":0},"lane":"run","message":"started","sequence_number":1,"ts":"2026-01-01T00:00:00Z","type":"gepa.run.started"})"
               "\n"
               R"({"fields":{"candidate_id":"cand-b"},"lane":"proposer","message":"proposed","sequence_number":2,"ts":"2026-01-01T00:00:01Z","type":"proposer.completed"})"
               "\n"
               R"({"fields":{},"lane":"run","message":"done","sequence_number":3,"ts":"2026-01-01T00:00:02Z","type":"gepa.run.completed"})"
               "\n");
    write_fixture_file(run_dir / "result_manifest.json", R"({"status":"completed"})");
    write_fixture_file(run_dir / "frontier.json", R"({"frontier":[]})");
    write_fixture_file(run_dir / "score_chart.svg", "<svg/>");
    write_fixture_file(run_dir / "rollout_traces" / "trace.txt", "trace");
    write_fixture_file(run_dir / "notes.PNG", "png");
    // Lies outside the run directory, so its content must never be served as an artifact of the
    // run.
    write_fixture_file(root_ / "outside.json", "secret");
    std::vector<quarn_optimizer_platform::artifacts::ArtifactRef> refs(4);
    // The four refs cover the ways a path can be recorded: relative inside the run, absolute
    // inside the run, relative climbing out, and absolute outside. The first two are served by
    // their file name; the last two share the name outside.json and must give 404.
    refs[0] = {"rollout_traces/trace.txt", "rollout_trace", "0", 5, "keep"};
    refs[1] = {(run_dir / "notes.PNG").string(), "note", "0", 3, "keep"};
    refs[2] = {"../outside.json", "escape", "0", 6, "keep"};
    refs[3] = {(root_ / "outside.json").string(), "absolute", "0", 6, "keep"};
    ASSERT_OK(workspace::record_artifact_refs(store, "run-done", refs));

    auto log = quarn_optimizer_platform::fsm::TransitionLog::open(run_dir);
    ASSERT_OK(log);
    // Timestamps are in milliseconds and give the durations the stats test expects: the run takes
    // 4000 - 0 = 4.0 seconds and rollout rec-1 takes 2500 - 1000 = 1.5 seconds. The four rows are
    // also the expected transition_count.
    for (const auto& [type, id, to, ts] :
         std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>>{
             {"run", "run-done", "running", 0},
             {"rollout", "rec-1", "running", 1000},
             {"rollout", "rec-1", "completed", 2500},
             {"run", "run-done", "completed", 4000}}) {
      quarn_optimizer_platform::fsm::TransitionRecord row;
      row.ts_unix_ms = ts;
      row.entity_type = type;
      row.entity_id = id;
      row.to_state = to;
      row.trigger = "test";
      ASSERT_OK(log->sink().record(row));
    }

    // Paths as a finished run records them. gone.json is never written, so candidate_registry.json
    // tests a recorded path whose file does not exist.
    Json result = {{"manifest_path", (run_dir / "result_manifest.json").string()},
                   {"event_feed_path", (run_dir / "events.jsonl").string()},
                   {"frontier_path", (run_dir / "frontier.json").string()},
                   {"score_chart_path", (run_dir / "score_chart.svg").string()},
                   {"candidate_registry_path", (run_dir / "gone.json").string()},
                   {"stopped_by", {{"kind", "max_generations"}}}};
    ASSERT_OK(workspace::record_run_request_result_for_lease(*service_, done_.request_id, "lease-done",
                                                             result));
    ASSERT_OK(workspace::mark_run_request_completed_for_lease(*service_, done_.request_id, "lease-done"));
  }

  // Leaves run-pipe started but not finished, with a checkpoint whose snapshot is a cursor holding
  // queued work. The state route's answer for this run is checked against the values set here.
  void build_pipelined_run() {
    auto store = run_workspace(pipe_);
    auto cursor = quarn_gepa::planner::GepaCursor::new_cursor("run-pipe");
    cursor.phase = quarn_gepa::planner::GepaCursorPhase::CandidateMinibatch;
    cursor.generation = 2;
    cursor.checkpoint_sequence = 7;
    // An object where a list is expected. The state route must pass it through unchanged as items
    // and count it as 0.
    cursor.proposal_queue = {{"not", "a list"}};
    cursor.pending_reservation_ids = {"res-1"};
    cursor.rollout_task_id = "task-9";
    quarn_gepa::planner::GepaAsyncLaneWorkItem item;
    item.item_id = "item-1";
    item.lane = "rollout";
    item.stage = "candidate_minibatch";
    item.generation = 2;
    // The list holds copies, so the changes to item below do not reach this queue. The same item
    // appears twice on purpose: the expected count is 2, so the route does not merge duplicates.
    cursor.pipeline_state.rollout_queue = {item, item};
    item.item_id = "item-2";
    item.lane = "propose";
    cursor.pipeline_state.propose_queue = {item};
    // Longer than the state document carries of them.
    cursor.usage_ledger = Json::array();
    // Numbering the entries from 0 lets the tests tell which end of the list was kept and where a
    // page begins.
    for (int entry = 0; entry < kLedgerEntries; ++entry) {
      cursor.usage_ledger.push_back(Json{{"entry", entry}});
    }
    cursor.state_history = Json::array();
    for (int entry = 0; entry < kHistoryEntries; ++entry) {
      cursor.state_history.push_back(Json{{"entry", entry}});
    }

    // The sequence number 7 matches the cursor's checkpoint_sequence, and the id is derived from
    // the same sequence, kind and status as the fields beside it. Change them together, or the
    // record contradicts itself.
    quarn_optimizer_platform::checkpoints::CheckpointRecord checkpoint;
    checkpoint.schema_version = "checkpoint_record.v1";
    checkpoint.sequence_number = 7;
    checkpoint.checkpoint_kind = "gepa_cursor";
    checkpoint.checkpoint_id = quarn_optimizer_platform::checkpoints::CheckpointRecord::checkpoint_id_for(
        7, "gepa_cursor", "committed");
    checkpoint.status = "committed";
    checkpoint.run_state = "running";
    // The snapshot is taken here, so any further cursor field has to be set before this line to
    // reach the checkpoint.
    checkpoint.snapshot = cursor.to_json();
    checkpoint.created_at = "2026-01-01T00:00:00Z";
    ASSERT_OK(workspace::record_checkpoint(store, "run-pipe", checkpoint));
  }

  // Passes the target on as written, including the query string and percent escapes, so parsing
  // them is part of what is tested.
  service::HttpResponse get(const std::string& target) {
    service::HttpRequest request;
    request.method = "GET";
    request.target = target;
    return service::route_request(runtime_, request);
  }

  // Checks status and content type before parsing, and refusals go through it too by passing their
  // status, since errors are JSON as well. The body is printed on a status mismatch, which usually
  // shows the cause.
  Json get_json(const std::string& target, std::uint16_t status = 200) {
    const auto response = get(target);
    EXPECT_EQ(response.status, status) << target << "\n" << response.body;
    EXPECT_EQ(response.content_type, "application/json") << target;
    return routes_json(response.body);
  }

  // Both lengths must stay above 50, the number of entries the state document carries and the size
  // of a default page. With 50 or fewer there would be nothing cut off and no second page to test.
  // They differ so that mixing up the two lists is noticed.
  static constexpr int kLedgerEntries = 60;
  static constexpr int kHistoryEntries = 55;

  // Declared first and so destroyed last: by default the service database lies in this directory,
  // and the store in service_ has to go before it.
  quarn_test::ScratchDir dir_;
  fs::path root_;
  service::GepaServiceRuntime runtime_;
  // Optional because a store exists only once open has succeeded in SetUp.
  std::optional<WorkspaceStore> service_;
  WorkspaceRunRequestStatus done_;
  WorkspaceRunRequestStatus failed_;
  WorkspaceRunRequestStatus pipe_;
  WorkspaceRunRequestStatus queued_;
};

TEST_F(ReadRoutesTest, UnknownRunsAnswerTheShared404) {
  // The whole body is compared as text, so indentation and key order count, and each run route
  // must give the very same answer.
  const std::string body =
      "{\n  \"error\": {\n    \"code\": \"run_not_found\",\n    \"detail\": null,\n"
      "    \"message\": \"no Run with id \\\"nope\\\"\"\n  }\n}";
  // The last target also has a bad sort key. It still answers 404, so the run is looked up before
  // the sort is checked; for the known run-queued the same key gives 422.
  for (const char* target :
       {"/runs/nope/state", "/runs/nope/stats", "/runs/nope/limits", "/runs/nope/events",
        "/runs/nope/timings", "/runs/nope/candidates", "/runs/nope/candidates/c",
        "/runs/nope/candidates/c/rollouts", "/runs/nope/candidates/c/seed-rewards",
        "/runs/nope/candidate-seed-rewards", "/runs/nope/rollouts/r", "/runs/nope/artifacts/events.jsonl",
        "/runs/nope/optimizer-events", "/runs/nope/candidates?sort=bad"}) {
    SCOPED_TRACE(target);
    const auto response = get(target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, body);
  }
  // Missing items of a known run look like a missing run.
  for (const char* target : {"/runs/run-done/candidates/none", "/runs/run-done/rollouts/none",
                             "/runs/run-queued/limits", "/runs/run-queued/rollouts/rec-1"}) {
    SCOPED_TRACE(target);
    const auto response = get(target);
    EXPECT_EQ(response.status, 404);
    EXPECT_NE(response.body.find("no Run with id \\\""), std::string::npos);
  }
  // A missing artifact of a known run is named as such, not as a missing run.
  struct Missing {
    const char* target;
    const char* message;
  };
  const Missing kMissing[] = {
      {"/runs/run-done/artifacts/none.json", "run \"run-done\" has no artifact \"none.json\""},
      {"/runs/run-queued/artifacts/frontier.json",
       "run \"run-queued\" has no artifact \"frontier.json\""},
      {"/runs/run-done/artifacts/score_chart.png",
       "run \"run-done\" has no artifact \"score_chart.png\"; its score chart is an SVG image, "
       "served as \"score_chart.svg\""},
  };
  for (const auto& c : kMissing) {
    SCOPED_TRACE(c.target);
    const auto response = get(c.target);
    EXPECT_EQ(response.status, 404);
    const Json body = routes_json(response.body);
    EXPECT_EQ(body["error"]["code"], "artifact_not_found");
    EXPECT_EQ(body["error"]["message"], c.message);
  }
}

// A known run that has not started yet is not an error. Its list routes answer 200 with empty
// pages, and its state document keeps its shape with null or zero values.
TEST_F(ReadRoutesTest, QueuedRunHasEmptyForms) {
  EXPECT_EQ(get_json("/runs/run-queued/events"), routes_json(R"({"events":[],"run_id":"run-queued"})"));
  EXPECT_EQ(get_json("/runs/run-queued/candidates"), routes_json(R"({"items":[],"next_cursor":null})"));
  EXPECT_EQ(get_json("/runs/run-queued/candidates/c/rollouts"), routes_json(R"({"items":[],"next_cursor":null})"));
  EXPECT_EQ(get_json("/runs/run-queued/candidate-seed-rewards"), routes_json(R"({"items":[],"next_cursor":null})"));
  const Json timings = get_json("/runs/run-queued/timings");
  EXPECT_EQ(timings["timings"], Json::array());
  EXPECT_EQ(timings["summary"]["rollout_count"], 0);
  EXPECT_EQ(get_json("/runs/run-queued/stats")["source"]["exists"], false);

  EXPECT_EQ(get_json("/runs/run-queued/state/history"),
            routes_json(R"({"count":0,"items":[],"next_cursor":null})"));
  EXPECT_EQ(get_json("/runs/run-queued/state/usage-ledger"),
            routes_json(R"({"count":0,"items":[],"next_cursor":null})"));

  const Json state = get_json("/runs/run-queued/state");
  // Pins the number of top-level keys, so adding or removing one in the state document breaks this
  // test on purpose. The pipelined run, which has a cursor, is expected to have 25.
  EXPECT_EQ(state.size(), 21u);
  EXPECT_EQ(state["state_history_count"], 0);
  EXPECT_EQ(state["cursor"], nullptr);
  EXPECT_EQ(state["phase"], nullptr);
  EXPECT_EQ(state["status"], "queued");
  EXPECT_EQ(state["pending"], routes_json(R"({"effect_id":null,"job_id":null,"reservation_ids":[]})"));
  EXPECT_EQ(state["queues"]["rollout"], routes_json(R"({"count":0,"items":[]})"));
  EXPECT_FALSE(state.contains("usage_ledger"));
  EXPECT_EQ(state["run"]["status"], "queued");
  // Reading must leave no trace: none of the requests above may create a workspace for a run that
  // has none.
  EXPECT_FALSE(fs::exists(fs::path(queued_.run_dir) / "workspace.sqlite"));
}

// Follows the cursor written by build_pipelined_run through its checkpoint into the state
// document, where the lane queues appear as a count with items and also unchanged under pipeline.
TEST_F(ReadRoutesTest, PipelinedRunStateCarriesItsQueues) {
  const Json state = get_json("/runs/run-pipe/state");
  EXPECT_EQ(state.size(), 25u);
  EXPECT_EQ(state["phase"], "candidate_minibatch");
  EXPECT_EQ(state["generation"], 2);
  EXPECT_EQ(state["checkpoint_sequence"], 7);
  EXPECT_EQ(state["status"], "running");
  EXPECT_EQ(state["queues"]["rollout"]["count"], 2);
  EXPECT_EQ(state["queues"]["rollout"]["items"][0]["item_id"], "item-1");
  EXPECT_EQ(state["queues"]["propose"]["count"], 1);
  EXPECT_EQ(state["queues"]["evaluate"], routes_json(R"({"count":0,"items":[]})"));
  EXPECT_EQ(state["queues"]["proposal"], routes_json(R"({"count":0,"items":{"not":"a list"}})"));
  EXPECT_EQ(state["pending"]["rollout_task_id"], "task-9");
  EXPECT_EQ(state["pending"]["reservation_ids"], routes_json(R"(["res-1"])"));
  EXPECT_EQ(state["pipeline"]["rollout_queue"].size(), 2u);
  EXPECT_EQ(state["cursor"]["run_id"], "run-pipe");
  EXPECT_EQ(state["run"]["phase"], "candidate_minibatch");
}

TEST_F(ReadRoutesTest, RunStateCarriesTheLatestOfItsLongListsAndTheirRoutesTheWhole) {
  const Json state = get_json("/runs/run-pipe/state");
  struct List {
    const char* name;
    const char* route;
    int entries;
  };
  const List kLists[] = {{"usage_ledger", "/runs/run-pipe/state/usage-ledger", kLedgerEntries},
                         {"state_history", "/runs/run-pipe/state/history", kHistoryEntries}};
  constexpr int kCarried = 50;
  for (const auto& list : kLists) {
    SCOPED_TRACE(list.name);
    EXPECT_EQ(state[std::string(list.name) + "_count"], list.entries);
    // The latest entries, in the document and in its cursor alike.
    for (const Json* carried : {&state[list.name], &state["cursor"][list.name]}) {
      ASSERT_EQ(carried->size(), static_cast<std::size_t>(kCarried));
      EXPECT_EQ((*carried)[0]["entry"], list.entries - kCarried);
      EXPECT_EQ(carried->back()["entry"], list.entries - 1);
    }
    // The route pages through all of them, oldest first.
    const Json first = get_json(list.route);
    EXPECT_EQ(first["count"], list.entries);
    ASSERT_EQ(first["items"].size(), 50u);
    EXPECT_EQ(first["items"][0]["entry"], 0);
    EXPECT_EQ(first["next_cursor"], "50");
    // The cursor is the offset of the next entry. From 50 there remain 10 ledger or 5 history
    // entries, fewer than the limit of 200, so this page is the last and next_cursor is null.
    const Json rest = get_json(std::string(list.route) + "?cursor=50&limit=200");
    ASSERT_EQ(rest["items"].size(), static_cast<std::size_t>(list.entries - 50));
    EXPECT_EQ(rest["items"].back()["entry"], list.entries - 1);
    EXPECT_EQ(rest["next_cursor"], nullptr);
  }
  EXPECT_EQ(get(std::string("/runs/run-none/state/history")).status, 404);
}

// A failed run counts as terminal even though it has no event feed, so a client that polls for
// events can stop. The running run-pipe must not be reported as terminal.
TEST_F(ReadRoutesTest, FailedRunAndTerminalFlags) {
  const Json state = get_json("/runs/run-failed/state");
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["run"]["outcome"],
            routes_json(R"({"error":{"kind":"container_unreachable","message":"x"},"result":"failed"})"));
  const Json page = get_json("/runs/run-failed/optimizer-events");
  EXPECT_EQ(page["terminal"], true);
  EXPECT_EQ(page["events"], Json::array());
  EXPECT_EQ(get_json("/runs/run-pipe/optimizer-events")["terminal"], false);
  // Here the query is checked before the run is looked up: an unknown run with a bad limit gives
  // 422, not 404.
  const auto bad = get("/runs/nope/optimizer-events?limit=-1");
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.body.find("limit must be a non-negative integer"), std::string::npos);
}

TEST_F(ReadRoutesTest, EventsOfACompletedRun) {
  // The lane filter drops event 2. Both run events are expected although the query says limit=1,
  // so that parameter does not shorten this route's answer.
  const auto response = get("/runs/run-done/events?lane=run&limit=1");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"({
  "events": [
    {
      "kind": "run.status_changed",
      "lane": "run",
      "payload": {
        "generation": 0,
        "message": "started",
        "source_event_type": "gepa.run.started"
      },
      "seq": 1,
      "ts": "2026-01-01T00:00:00Z"
    },
    {
      "kind": "run.terminal",
      "lane": "run",
      "payload": {
        "message": "done",
        "source_event_type": "gepa.run.completed"
      },
      "seq": 3,
      "ts": "2026-01-01T00:00:02Z"
    }
  ],
  "run_id": "run-done"
})");
  EXPECT_EQ(get_json("/runs/run-done/events")["events"].size(), 3u);
}

// Checks how stored names map to the answer: train_reward becomes train_score, heldout_reward
// becomes heldout_score, and the instructions of the payload become the program.
TEST_F(ReadRoutesTest, CandidatesOfACompletedRun) {
  const auto response = get("/runs/run-done/candidates?accepted=yes");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"({
  "items": [
    {
      "accepted": true,
      "candidate_id": "cand-b",
      "generation": 1,
      "heldout_score": 0.8,
      "parent_id": "cand-a",
      "program": "Be brief.",
      "rejection_reason": null,
      "run_id": "run-done",
      "seed_counts": {},
      "seed_rewards": {},
      "train_score": 0.5
    }
  ],
  "next_cursor": null
})");
  // The minus sign asks for descending order. With two candidates and a limit of 1, one is left,
  // so next_cursor is the offset 1.
  const Json sorted = get_json("/runs/run-done/candidates?sort=-train_score&limit=1");
  EXPECT_EQ(sorted["items"][0]["candidate_id"], "cand-b");
  EXPECT_EQ(sorted["next_cursor"], "1");
  EXPECT_EQ(get_json("/runs/run-done/candidates/cand-a")["program"], "Seed.");
  // Sort keys are case-sensitive: Generation is refused although generation is valid, and the
  // message repeats the key as given.
  const Json refused = get_json("/runs/run-done/candidates?sort=Generation", 422);
  EXPECT_EQ(refused["error"]["code"], "invalid_config");
  EXPECT_EQ(refused["error"]["message"],
            "configuration error: candidate sort must be candidate_id, generation, train_score, or "
            "heldout_score; got \"Generation\"");
  EXPECT_EQ(get_json("/runs/run-queued/candidates?sort=bad", 422)["error"]["code"], "invalid_config");
}

// The rollout stored without an id of its own is listed and fetched as rec-1, next to ro-2, which
// keeps its own id.
TEST_F(ReadRoutesTest, RolloutsOfACompletedRun) {
  const Json page = get_json("/runs/run-done/candidates/cand-b/rollouts");
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["rollout_id"], "rec-1");
  EXPECT_EQ(page["items"][1]["rollout_id"], "ro-2");
  // The include value is case-sensitive. Trajectory is not recognized and leaves the field null,
  // while trajectory yields a list, here an empty one.
  const auto one = get("/runs/run-done/rollouts/ro-2?include=Trajectory");
  EXPECT_EQ(one.body, R"({
  "candidate_id": "cand-b",
  "latency_ms": 120,
  "rollout_id": "ro-2",
  "score": 0.75,
  "task_id": "t2",
  "tokens": 42,
  "trajectory": null
})");
  EXPECT_EQ(get_json("/runs/run-done/rollouts/rec-1?include=trajectory")["trajectory"], Json::array());
}

TEST_F(ReadRoutesTest, ArtifactsOfACompletedRun) {
  // A null body means that only status and content type are compared. The run defaults to
  // run-done, so only the rows for run-failed name one.
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* content_type;
    const char* body;
    const char* run = "run-done";
  };
  // A failed run records no result paths; its run directory holds its
  // manifest and feed under their own names all the same.
  const fs::path failed_dir = failed_.run_dir;
  write_fixture_file(failed_dir / "result_manifest.json", R"({"status":"failed"})");
  write_fixture_file(failed_dir / "events.jsonl", "{\"type\":\"gepa.run.failed\"}\n");
  // Names are matched by case, so Events.jsonl is not found although events.jsonl exists.
  // manifest.json and result_manifest.json lead to the same file. For run-failed the files are
  // found without any recorded result path.
  const Case kCases[] = {
      {"manifest.json", 200, "application/json", R"({"status":"completed"})"},
      {"result_manifest.json", 200, "application/json", R"({"status":"completed"})"},
      {"frontier.json", 200, "application/json", R"({"frontier":[]})"},
      {"score_chart.png", 404, "application/json", nullptr},  // the chart is an SVG
      {"score_chart.svg", 200, "image/svg+xml", "<svg/>"},
      {"trace.txt", 200, "application/octet-stream", "trace"},
      {"notes.PNG", 200, "application/octet-stream", "png"},
      {"Events.jsonl", 404, "application/json", nullptr},
      {"candidate_registry.json", 404, "application/json", nullptr},  // recorded file gone
      {"outside.json", 404, "application/json", nullptr},             // refused: leaves the run
      {"manifest.json", 200, "application/json", R"({"status":"failed"})", "run-failed"},
      {"result_manifest.json", 200, "application/json", R"({"status":"failed"})", "run-failed"},
      {"events.jsonl", 200, "application/x-ndjson", "{\"type\":\"gepa.run.failed\"}\n",
       "run-failed"},
      {"frontier.json", 404, "application/json", nullptr, "run-failed"},  // never written
      {"score_chart.png", 404, "application/json", nullptr, "run-failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.run) + " " + c.name);
    const auto response = get(std::string("/runs/") + c.run + "/artifacts/" + c.name);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, c.content_type);
    if (c.body != nullptr) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  const auto feed = get("/runs/run-done/artifacts/events.jsonl");
  EXPECT_EQ(feed.content_type, "application/x-ndjson");
  EXPECT_EQ(feed.body, quarn_test::read_file(fs::path(done_.run_dir) / "events.jsonl"));
  // The file is served as trace.txt, but not by its path: an encoded slash in the name gives 404.
  EXPECT_EQ(get("/runs/run-done/artifacts/rollout_traces%2Ftrace.txt").status, 404);
}

TEST_F(ReadRoutesTest, StatsTimingsAndSeedRewards) {
  const Json stats = get_json("/runs/run-done/stats");
  EXPECT_EQ(stats["source"]["exists"], true);
  EXPECT_EQ(stats["transition_count"], 4);
  EXPECT_EQ(stats["run"]["duration_seconds"], 4.0);
  // The transition log says completed, while the routes speak of succeeded.
  EXPECT_EQ(stats["run"]["status"], "succeeded");
  EXPECT_EQ(stats["rollout"]["duration_seconds"]["total"], 1.5);

  const Json limits = get_json("/runs/run-done/limits");
  EXPECT_EQ(limits["run_id"], "run-done");
  EXPECT_EQ(limits["schema_version"], "limit_engine.v1");
  // Without a run-limit record the snapshot cannot be made, while the Run
  // record just shows no limits.
  {
    // The inner block ends the test's own store before the routes are asked about the run again.
    auto store = run_workspace(pipe_);
    quarn_test::exec_sql(store.connection(), "DELETE FROM run_limits");
  }
  const Json refused = get_json("/runs/run-pipe/limits", 500);
  EXPECT_EQ(refused["error"]["code"], "internal");
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("has no run_limits record"), std::string::npos);
  EXPECT_EQ(get_json("/runs/run-pipe")["limits"], nullptr);

  // Unlike the candidate route itself, seed rewards of an unknown candidate in a known run are an
  // empty page, not a 404.
  EXPECT_EQ(get_json("/runs/run-done/candidates/none/seed-rewards"), routes_json(R"({"items":[],"next_cursor":null})"));
  EXPECT_EQ(get_json("/runs/run-done/timings")["run_id"], "run-done");
}

TEST_F(ReadRoutesTest, RunListFiltersAndPages) {
  const Json all = get_json("/runs");
  ASSERT_EQ(all["items"].size(), 4u);
  EXPECT_EQ(all["next_cursor"], nullptr);
  const Json running = get_json("/runs?status=running");
  ASSERT_EQ(running["items"].size(), 1u);
  EXPECT_EQ(running["items"][0]["run_id"], "run-pipe");
  // The filter takes the status names the routes give out, so succeeded finds run-done and the
  // workspace's completed finds nothing.
  EXPECT_EQ(get_json("/runs?status=succeeded")["items"][0]["run_id"], "run-done");
  EXPECT_EQ(get_json("/runs?status=completed")["items"].size(), 0u);
  // An empty until is not read as a missing filter: it excludes all four runs, while an empty
  // since keeps them all.
  EXPECT_EQ(get_json("/runs?until=")["items"].size(), 0u);
  EXPECT_EQ(get_json("/runs?since=")["items"].size(), 4u);
  EXPECT_EQ(get_json("/runs?since=9999")["items"].size(), 0u);
  // Four runs with a limit of 3 leave one, which the cursor 3 then fetches.
  const Json first = get_json("/runs?limit=3");
  EXPECT_EQ(first["next_cursor"], "3");
  EXPECT_EQ(get_json("/runs?limit=3&cursor=3")["items"].size(), 1u);
}

// An unknown campaign is not an error but answers zero runs. The cost is null, not 0, so an
// unknown cost cannot be taken for a free one.
TEST_F(ReadRoutesTest, CampaignUsageOfAnUnknownCampaign) {
  const Json usage = get_json("/campaigns/none/usage");
  EXPECT_EQ(usage["terminal_run_count"], 0);
  EXPECT_EQ(usage["runs"], Json::array());
  EXPECT_EQ(usage["cost_usd"], nullptr);
}

// run-outside is never submitted to the service and is known only through the index file in home.
// Calling optimizer_events_document directly lets the test pass its own home directory.
TEST_F(ReadRoutesTest, IndexedRunOutsideTheService) {
  const fs::path home = dir_.path() / "home";
  const fs::path run_dir = dir_.path() / "elsewhere";
  write_fixture_file(home / "index.jsonl",
             write_compact(Json{{"schema", "quarn.gepa_run_index.v1"},
                                {"run_id", "run-outside"},
                                {"event_feed_path", (run_dir / "events.jsonl").string()},
                                {"run_dir", run_dir.string()}}) +
                 "\n");
  // No feed is written for this run and its index row has no status, so terminal can only come
  // from this manifest. The capital C checks that the status is compared without regard to case.
  write_fixture_file(run_dir / "result_manifest.json", R"({"status":"Completed"})");
  ASSERT_OK_AND_ASSIGN(const Json page, service::optimizer_events_document(
                                            runtime_.config.db_path, "run-outside", {}, home));
  EXPECT_EQ(page["terminal"], true);
  EXPECT_EQ(page["run_id"], "run-outside");
  const auto missing =
      service::optimizer_events_document(runtime_.config.db_path, "run-unknown", {}, home);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "configuration error: run not found: run-unknown");
  // With no service database the call must fail and must not create the file as a side effect of
  // opening it.
  const auto no_service = service::optimizer_events_document(dir_.file("none.sqlite"), "x", {}, home);
  EXPECT_FALSE(no_service.ok());
  EXPECT_FALSE(fs::exists(dir_.file("none.sqlite")));
}

TEST_F(ReadRoutesTest, ReadersMeetAFeedBeingWritten) {
  // The writer appends each line in two writes, so readers catch lines cut
  // in the middle: they must answer 200 and never lose an event they saw.
  const fs::path feed = fs::path(done_.run_dir) / "events.jsonl";
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::ofstream out(feed, std::ios::binary | std::ios::app);
    for (int index = 0; index < 300; ++index) {
      // Numbers start at 100 to stay clear of the fixture's 1 to 3. Each half is flushed on its
      // own, so a reader can really find an unfinished last line.
      const std::string line =
          R"({"type":"usage_tick","lane":"run","sequence_number":)" + std::to_string(100 + index) + "}\n";
      out << line.substr(0, line.size() / 2) << std::flush;
      out << line.substr(line.size() / 2) << std::flush;
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  // Each reader does 15 rounds: 5 ask for candidates and 10 for events. The feed only grows, so
  // the event count one reader sees may stay the same or rise; a fall means an event was lost.
  // Failures are counted in an atomic because three threads report them.
  for (int reader = 0; reader < 3; ++reader) {
    readers.emplace_back([&] {
      std::size_t seen = 0;
      for (int round = 0; round < 15; ++round) {
        service::HttpRequest request;
        request.method = "GET";
        request.target = round % 3 == 0 ? "/runs/run-done/candidates" : "/runs/run-done/events";
        const auto response = service::route_request(runtime_, request);
        if (response.status != 200) {
          ++failures;
          continue;
        }
        if (round % 3 == 0) continue;
        const Json document = routes_json(response.body);
        const std::size_t count = document["events"].size();
        if (count < seen) ++failures;
        seen = count;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  writer.join();
  EXPECT_FALSE(writing);
  EXPECT_EQ(failures.load(), 0);
  // The 3 fixture events and the 300 appended ones must all be there once the writer is done.
  EXPECT_EQ(get_json("/runs/run-done/events")["events"].size(), 303u);
}

// Writes the four fixture runs into $QUARN_READ_MODELS_FIXTURE_DIR and
// keeps them, for the contract test of tests/python that serves them.
class ReadRoutesFixtureWriter : public ReadRoutesTest {
 protected:
  // Without the environment variable it falls back to the scratch directory, so running this test
  // by accident writes nothing outside it.
  fs::path fixture_root() const override {
    const char* directory = std::getenv("QUARN_READ_MODELS_FIXTURE_DIR");
    return directory != nullptr ? fs::path(directory) : dir_.path();
  }
};

// SetUp does the writing; the request only confirms that the result can be served. The DISABLED_
// prefix keeps it out of normal runs, so it has to be started with
// --gtest_also_run_disabled_tests.
TEST_F(ReadRoutesFixtureWriter, DISABLED_WriteFixtureRuns) {
  EXPECT_EQ(get("/runs").status, 200);
}

}  // namespace
