// The reads that page and look up in the store (the run list, a candidate, a
// candidate's rollouts, one rollout) against the full scans they replace
// (the rollouts' task ids are their records', not their columns'):
// the list built whole, filtered, sorted and cut in memory, on a fixture
// workspace whose statuses, submission times and run ids collide where the
// orders have to break ties.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/service/read_models.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/config.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "support/workspace_rows.hpp"

namespace quarn_read_queries_test {

namespace service = quarn_gepa::service;
namespace workspace = quarn_optimizer_platform::workspace;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::json::write_compact;
using service::QueryMap;
using workspace::WorkspaceRunRequestStatus;
using workspace::WorkspaceStore;

// Bad text fails the current test without stopping it, and the caller then gets a default Json to
// go on with. The failure message carries the text itself.
Json parse(std::string_view text) {
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

// Each test gets a fresh service store in a scratch directory. Writes go through service_, while
// the reads under test are handed db_path_ and reach the data by path, so what a test writes has
// to be in the database file before it calls them.
class ReadQueriesTest : public ::testing::Test {
 protected:
  // A failed open ends SetUp with a fatal failure, and gtest then skips the test body, so the
  // tests may dereference service_ without checking it.
  void SetUp() override {
    db_path_ = (dir_.path() / "service.sqlite").string();
    auto opened = WorkspaceStore::open(db_path_);
    ASSERT_OK(opened);
    service_.emplace(std::move(opened).value());
  }

  // Submits a default config under the given run id and returns the stored request. Calling it
  // twice with one run id is intended: the run list test depends on requests that share a run id
  // and differ in request_id.
  WorkspaceRunRequestStatus submit(const std::string& run_id) {
    auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
    config.run.run_id = run_id;
    config.run.output_dir = (dir_.path() / "runs").string();
    auto submitted = workspace::submit_run_config_with_identity(
        *service_, config.to_json(), "cfg.toml", 0, false, std::nullopt, std::nullopt,
        std::nullopt);
    // EXPECT is used because gtest's ASSERT macros work only in functions returning void. The
    // error is streamed only when the expectation fails, so error() is not touched on success.
    EXPECT_TRUE(submitted.ok()) << submitted.error().to_string();
    return submitted.ok() ? submitted->request : WorkspaceRunRequestStatus{};
  }

  // A failed statement leaves only this helper with a fatal failure; the calling test carries on
  // with its next line.
  void exec(const std::string& sql) { ASSERT_OK(service_->connection().exec(sql)); }

  // What GET /runs answered when it read every request: the status report's
  // order, the filters, a stable sort by submission and run id, one page.
  Json full_scan_runs(const QueryMap& query) {
    auto requests = workspace::run_requests(*service_);
    EXPECT_TRUE(requests.ok());
    // Returns null for an absent parameter and a pointer into the query otherwise, so a parameter
    // sent as an empty string still filters.
    auto parameter = [&](const char* name) -> const std::string* {
      const auto found = query.find(name);
      return found == query.end() ? nullptr : &found->second;
    };
    std::vector<Json> runs;
    for (const auto& request : *requests) {
      // The filter compares the projected status, not the stored one, so several stored statuses
      // can answer to one public name.
      if (const auto* status = parameter("status");
          status != nullptr && service::project_request_status(request.status) != *status) {
        continue;
      }
      // Both bounds are inclusive and compared as text, which orders these fixed-width timestamps
      // by time. An empty since lets every request through, while an empty until drops every
      // request with a submission time.
      if (const auto* since = parameter("since"); since != nullptr && request.submitted_at < *since) {
        continue;
      }
      if (const auto* until = parameter("until"); until != nullptr && request.submitted_at > *until) {
        continue;
      }
      auto run = service::project_run(*service_, request);
      EXPECT_TRUE(run.ok()) << run.error().to_string();
      runs.push_back(*run);
    }
    // Ties on both keys keep the order run_requests gave, which is why the sort must be stable.
    // Run ids compare as text, so at equal times run-10 comes before run-2.
    std::stable_sort(runs.begin(), runs.end(), [](const Json& left, const Json& right) {
      const auto submitted = left["submitted_at"].get<std::string>() <=>
                             right["submitted_at"].get<std::string>();
      if (submitted != 0) return submitted < 0;
      return left["run_id"].get<std::string>() < right["run_id"].get<std::string>();
    });
    // The page is cut last, so limit and cursor apply to the filtered and sorted list and not to
    // the stored requests.
    return service::paginate(std::move(runs), query);
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file. Keep dir_ declared first.
  quarn_test::ScratchDir dir_;
  std::string db_path_;
  std::optional<WorkspaceStore> service_;
};

// Limits and cursors the page rule reads, usable and not.
const std::vector<std::pair<const char*, const char*>> kPages = {
    {nullptr, nullptr}, {"3", nullptr}, {"3", "3"},   {"3", "31"},     {"0", "5"},
    {"7", "30"},        {"x", "2"},     {"200", "1"}, {"+4", "+8"},    {nullptr, "36"},
    {"5", "37"},        {"5", "1000"},  {"5", "9223372036854775808"}, {"5", "18446744073709551615"},
    {"5", "-1"},
};

TEST_F(ReadQueriesTest, RunListPagesAsTheFullScan) {
  // Statuses of every public kind and two that project to "failed"; a few
  // submission times shared by several requests, and run ids shared by two
  // requests, so that every tie of the order is met.
  const char* kStatuses[] = {"queued", "leased",   "running", "paused", "completed",
                             "cancelled", "failed", "Completed", "broken"};
  const char* kSubmitted[] = {"2024-01-01 00:00:00", "2024-01-01 00:00:05", "2024-01-02 10:00:00",
                              "2024-01-03 00:00:00"};
  // The strides mix the collisions. Since 7 and 23 share no factor, i and i + 23 get the same run
  // id, giving 23 ids of which 13 are used twice; i = 0 and i = 23 are both run-0. Each status
  // falls on four requests and each submission time on nine.
  for (int i = 0; i < 36; ++i) {
    const std::string run_id = "run-" + std::to_string((i * 7) % 23);
    const auto request = submit(run_id);
    // The row is picked by request_id because a run id may match two requests. Writing the columns
    // directly sets statuses and times that a plain submission would not give.
    exec("UPDATE run_requests SET status = '" + std::string(kStatuses[i % 9]) +
         "', submitted_at = '" + kSubmitted[(i * 5) % 4] + "' WHERE request_id = '" +
         request.request_id + "'");
  }
  const std::vector<const char*> statuses = {nullptr,     "queued",    "running", "paused",
                                             "succeeded", "cancelled", "failed",  "completed",
                                             ""};
  // The fourth window has a date-only until. As text, "2024-01-02 10:00:00" is greater than
  // "2024-01-02", so that request is dropped, and since drops "2024-01-01 00:00:00"; only the
  // requests at 00:00:05 remain.
  const std::vector<std::pair<const char*, const char*>> windows = {
      {nullptr, nullptr},
      {"2024-01-01 00:00:05", nullptr},
      {nullptr, "2024-01-02 10:00:00"},
      {"2024-01-01 00:00:01", "2024-01-02"},
      {"", nullptr},
      {nullptr, ""}};
  // Nine statuses, six windows and fifteen pages make 810 queries, each answered by both paths. A
  // null entry leaves its parameter out of the query, which is a different case from an empty
  // string.
  for (const char* status : statuses) {
    for (const auto& [since, until] : windows) {
      for (const auto& [limit, cursor] : kPages) {
        QueryMap query;
        if (status != nullptr) query["status"] = status;
        if (since != nullptr) query["since"] = since;
        if (until != nullptr) query["until"] = until;
        if (limit != nullptr) query["limit"] = limit;
        if (cursor != nullptr) query["cursor"] = cursor;
        SCOPED_TRACE(write_compact(Json(query)));
        ASSERT_OK_AND_ASSIGN(const auto paged, service::list_runs(db_path_, query));
        EXPECT_EQ(paged, full_scan_runs(query));
      }
    }
  }
}

// Builds one rollout whose ids are meant to be awkward. Record ids count down from rec-100, so
// text order differs from insertion order: rec-100 is followed by rec-61, the last one inserted.
quarn_optimizer_platform::rollouts::RolloutRecord rollout(int index, std::string candidate,
                                                          std::string task, std::string stage,
                                                          std::string example) {
  quarn_optimizer_platform::rollouts::RolloutRecord record;
  record.schema_version = "rollout_record.v1";
  record.rollout_record_id = "rec-" + std::to_string(100 - index);
  // Every third record has no rollout id, and the others share eleven. Indexes 1, 23 and 34 all
  // become ro-1, while index 12 would have too but is a multiple of 3 and gets none.
  if (index % 3 != 0) record.rollout_id = "ro-" + std::to_string(index % 11);
  record.candidate_id = std::move(candidate);
  record.sensor_frame_id = "frame-" + record.rollout_record_id;
  record.example_id = std::move(example);
  record.task_id = std::move(task);
  record.split = "train";
  record.evaluation_stage = std::move(stage);
  record.status = "completed";
  record.reward = 0.125 * index;
  record.usage = {{"total_tokens", index}};
  record.metadata = {{"latency_ms", 10 * index}};
  return record;
}

TEST_F(ReadQueriesTest, CandidateAndRolloutReadsAnswerAsTheFullScan) {
  const auto request = submit("run-r");
  ASSERT_OK_AND_ASSIGN(auto store, service::ensure_run_workspace(*service_, request));
  // The rollouts below name cand-a to cand-c, while the registry is given only cand-0 to cand-8,
  // so references must not be enforced. SQLite keeps this setting per connection and ignores a
  // change made inside a transaction.
  quarn_test::exec_sql(store.connection(), "PRAGMA foreign_keys = OFF");
  std::vector<Json> candidates;
  // Multiplying by 4 modulo 9 visits each id once but out of order: 0, 4, 8, 3, 7, 2, 6, 1, 5. A
  // lookup that relied on insertion order would therefore return the wrong payload.
  for (int i = 0; i < 9; ++i) {
    candidates.push_back(parse(R"({"candidate_id":"cand-)" + std::to_string((i * 4) % 9) +
                               R"(","status":"accepted","generation":)" + std::to_string(i % 3) +
                               R"(,"payload":{"instructions":"p)" + std::to_string(i) + R"("}})"));
  }
  ASSERT_OK(workspace::persist_candidate_registry(store, "run-r", candidates));

  const char* kCandidates[] = {"cand-a", "cand-b", "cand-c"};
  const char* kTasks[] = {"t2", "t1", "t10", "t1"};
  const char* kStages[] = {"seed_full_train", "candidate_minibatch", "candidate_full_train"};
  const char* kExamples[] = {"e2", "e1"};
  // The divisors differ so that candidate, task, stage and example repeat at different rates and
  // many rollouts tie on some of them. Candidate and rollout id share the modulus 3: all fourteen
  // rollouts of cand-a lack a rollout id, and the shared ids fall to cand-b and cand-c.
  for (int i = 0; i < 40; ++i) {
    const auto record = rollout(i, kCandidates[i % 3], kTasks[(i / 3) % 4],
                                kStages[(i / 4) % 3], kExamples[(i / 2) % 2]);
    // A record without a rollout id stores its record id in the rollout_id column, while
    // rollout_json is written from the record as it stands.
    quarn_test::insert_row(
        store.connection(), "rollouts",
        {{"run_id", "run-r"},
         {"rollout_record_id", record.rollout_record_id},
         {"rollout_id", record.rollout_id.value_or(record.rollout_record_id)},
         {"candidate_id", record.candidate_id},
         {"example_id", record.example_id},
         {"evaluation_stage", record.evaluation_stage},
         {"rollout_json", write_compact(record.to_json())}});
  }
  const workspace::WorkspaceView view(store);
  // Both lists are read after the last insert and serve as the expected side for all comparisons
  // below.
  ASSERT_OK_AND_ASSIGN(const auto all_rollouts, view.rollout_records("run-r"));
  ASSERT_OK_AND_ASSIGN(const auto all_candidates, view.candidate_records("run-r"));

  // One candidate: the first of the list sorted by id, as the scan found it.
  const auto by_id = service::candidates_by_id("run-r", all_candidates);
  // The last three ids match no candidate; "cand" is a prefix of every real id, so it would expose
  // a lookup by prefix.
  for (const std::string id : {"cand-0", "cand-4", "cand-8", "cand-9", "cand", ""}) {
    SCOPED_TRACE(id);
    const auto looked_up = service::candidate_document(db_path_, "run-r", id);
    const Json* scanned = nullptr;
    for (const auto& candidate : by_id) {
      if (candidate["candidate_id"] == id) {
        scanned = &candidate;
        break;
      }
    }
    if (scanned == nullptr) {
      ASSERT_FALSE(looked_up.ok());
      // An unknown candidate is answered with the same message as an unknown run, although run-r
      // exists.
      EXPECT_EQ(looked_up.error().message(), "run not found: run-r");
    } else {
      ASSERT_OK(looked_up);
      EXPECT_EQ(*looked_up, *scanned);
    }
  }

  // A candidate's rollouts, page by page.
  for (const std::string candidate : {"cand-a", "cand-b", "cand-c", "cand-none"}) {
    // Unlike the single lookup, an unknown candidate such as cand-none must give a successful page
    // here, equal to the one cut from the full list.
    for (const auto& [limit, cursor] : kPages) {
      QueryMap query;
      if (limit != nullptr) query["limit"] = limit;
      if (cursor != nullptr) query["cursor"] = cursor;
      SCOPED_TRACE(candidate + " " + write_compact(Json(query)));
      ASSERT_OK_AND_ASSIGN(const auto paged, service::list_rollouts(db_path_, "run-r", candidate, query));
      EXPECT_EQ(paged, service::rollout_list_page(all_rollouts, candidate, query));
    }
  }

  // One rollout by either id, shared ids included.
  for (int i = -1; i < 45; ++i) {
    for (const auto& id : {"rec-" + std::to_string(100 - i), "ro-" + std::to_string(i)}) {
      SCOPED_TRACE(id);
      const auto looked_up = service::rollout_document(db_path_, "run-r", id, {});
      // Where several rollouts share an id, the scan decides which one is meant, and the lookup
      // has to pick the same one.
      const auto* scanned = service::find_rollout(all_rollouts, id);
      if (scanned == nullptr) {
        ASSERT_FALSE(looked_up.ok());
        EXPECT_EQ(looked_up.error().message(), "run not found: run-r");
      } else {
        ASSERT_OK(looked_up);
        EXPECT_EQ(*looked_up, service::project_rollout(*scanned, std::nullopt));
      }
    }
  }
}

TEST_F(ReadQueriesTest, RunRecordTimingSummaryReadsTheColumns) {
  const auto request = submit("run-t");
  ASSERT_OK_AND_ASSIGN(auto store, service::ensure_run_workspace(*service_, request));
  struct Timing {
    const char* id;
    const char* lane;
    const char* started;
    std::optional<const char*> finished;
    std::optional<double> seconds;
    std::optional<std::uint64_t> items;
  };
  // Equal finishes (the first read stays latest), a lane of another name,
  // missing seconds and counts, sums that depend on their order.
  const Timing kTimings[] = {
      {"t1", "rollout", "2024-01-01T00:00:03Z", "2024-01-01T00:00:09Z", 0.1, 3},
      {"t2", "proposer", "2024-01-01T00:00:01Z", "2024-01-01T00:00:02Z", 1e16, std::nullopt},
      {"t3", "rollout", "2024-01-01T00:00:02Z", "2024-01-01T00:00:09Z", 0.2, 4},
      {"t4", "proposer", "2024-01-01T00:00:04Z", std::nullopt, 1.0, 2},
      {"t5", "proposer", "2024-01-01T00:00:05Z", "2024-01-01T00:00:06Z", std::nullopt, 1},
      {"t6", "evaluate", "2024-01-01T00:00:00Z", "2024-01-01T00:00:10Z", 5.0, 9},
      {"t7", "rollout", "2024-01-01T00:00:02Z", "2024-01-01T00:00:08Z", 0.3, std::nullopt},
      {"t8", "proposer", "2024-01-01T00:00:06Z", "2024-01-01T00:00:07Z", 1.0, 1},
  };
  for (const auto& timing : kTimings) {
    quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord record;
    record.schema_version = "run_phase_timing.v1";
    record.run_id = "run-t";
    record.timing_id = timing.id;
    record.lane = timing.lane;
    record.kind = "batch";
    record.subject_type = "generation";
    record.subject_id = timing.id;
    record.status = "completed";
    record.started_at = timing.started;
    // t4 leaves finished_at unset though its status is completed, so the summary meets a timing
    // without a finish.
    if (timing.finished) record.finished_at = *timing.finished;
    record.wall_seconds = timing.seconds;
    record.item_count = timing.items;
    record.source_effect_id = std::string("effect-") + timing.id;
    ASSERT_OK(workspace::record_run_phase_timing(store, record));
  }
  ASSERT_OK_AND_ASSIGN(const auto records,
                       workspace::WorkspaceView(store).run_phase_timing_records("run-t"));
  // Guards the comparison below: if rows were lost or merged on writing, both sides could still
  // agree on a shorter list.
  ASSERT_EQ(records.size(), std::size(kTimings));
  ASSERT_OK_AND_ASSIGN(auto latest, workspace::run_request_by_run_id(*service_, "run-t"));
  ASSERT_OK_AND_ASSIGN(const auto run, service::project_run(*service_, *latest));
  // Comparing the written text makes the digits of the sums count, so a different order of
  // addition shows up.
  EXPECT_EQ(write_compact(run["timing_summary"]),
            write_compact(service::timing_summary_from_records(records)));
}

// An artifact larger than an answer may hold is refused by name and size,
// before anything of it is read into the answer.
TEST_F(ReadQueriesTest, ArtifactAboveTheBoundIsRefused) {
  const auto request = submit("run-a");
  const fs::path run_dir = request.run_dir;
  fs::create_directories(run_dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads its size.
  std::ofstream(run_dir / "frontier.json", std::ios::binary) << std::string(10, 'x');
  ASSERT_OK(workspace::record_run_request_result(*service_, request.request_id,
                                                 Json{{"frontier_path", (run_dir / "frontier.json").string()}}));
  // The bound is inclusive: ten bytes under a limit of 10 come back whole, and the same file under
  // a limit of 9 gives no bytes and reports its size of 10 instead.
  ASSERT_OK_AND_ASSIGN(const auto whole, service::artifact_file(db_path_, "run-a", "frontier.json", 10));
  EXPECT_EQ(whole.bytes, std::string(10, 'x'));
  EXPECT_FALSE(whole.refused_bytes.has_value());
  ASSERT_OK_AND_ASSIGN(const auto refused, service::artifact_file(db_path_, "run-a", "frontier.json", 9));
  EXPECT_EQ(refused.bytes, "");
  EXPECT_EQ(refused.refused_bytes, 10u);
  const auto answer = service::artifact_too_large_response("frontier.json", 10, 9);
  EXPECT_EQ(answer.status, 422);
  // Both bodies are parsed before comparing, so spacing and the line break in the expected text do
  // not matter.
  EXPECT_EQ(parse(answer.body),
            parse(R"({"error":{"code":"artifact_too_large","detail":{"bytes":10,"max_bytes":9},
                     "message":"artifact \"frontier.json\" is 10 bytes; an artifact answer holds at most 9 bytes"}})"));
}

}  // namespace quarn_read_queries_test
