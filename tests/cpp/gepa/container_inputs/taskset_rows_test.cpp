/*
 * Checks how task rows are read through the request cache, validated, recorded as a snapshot and
 * identified. The fixture joins a fake container, an HTTP client and a cache file; load() sends a
 * read through all three, and the tests compare the container's request count with the cache's
 * write count to tell where an answer came from. The last two tests need no fixture and cover the
 * helpers that derive ids from rows, programs and the config.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/container_inputs.hpp"
#include "platform/cache.hpp"
#include "platform/http.hpp"
#include "support/fake_task_container.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"

namespace {

namespace cache = quarn_optimizer_platform::cache;
namespace http = quarn_optimizer_platform::http;
namespace contract = quarn_optimizer_platform::container_contract;
using quarn_gepa::cached_call;
using quarn_gepa::load_rows;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::testing::FakeTaskContainer;

class TasksetRowsTest : public quarn_writers_test::WorkspaceFixture {
 protected:
  // The base SetUp has to be called by hand and first, because open_cache needs its scratch
  // directory. client_ and cache_ are optional since they can only be built once the fake has an
  // address and the directory exists.
  void SetUp() override {
    WorkspaceFixture::SetUp();
    ASSERT_OK_AND_ASSIGN(fake_, FakeTaskContainer::start());
    ASSERT_OK_AND_ASSIGN(auto client, http::ContainerClient::for_url(fake_->url()));
    client_.emplace(std::move(client));
    open_cache(cache::CacheMode::ReadWrite);
  }

  // Opens the same file each time, so a test can switch modes halfway and keep the entries already
  // written. The old handle is released first, so that two never hold the file at once.
  void open_cache(cache::CacheMode mode) {
    cache_.reset();
    // The limit is 1 << 28 = 268435456 bytes, far more than these small answers need, so size
    // plays no part in the results.
    auto opened = cache::RequestCache::open_with_max_bytes(dir_.file("cache.sqlite"), mode,
                                                          1 << 28);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    cache_.emplace(std::move(opened).value());
  }

  // Namespace and filters are fixed, so two calls are the same cached request exactly when split
  // and ids agree, including the order of the ids.
  Result<contract::TasksetTasksResponse> load(const std::vector<std::string>& ids,
                                              const std::string& split = "train") {
    return load_rows(*client_, *cache_, "gepa:run-1", split, ids, Json::object());
  }

  // Counts over the whole test, as nothing here clears the log; expected values are running
  // totals, not counts per call.
  std::size_t row_requests() {
    auto requests = fake_->requests();
    EXPECT_TRUE(requests.ok());
    std::size_t count = 0;
    if (!requests.ok()) return count;
    for (const auto& request : *requests) {
      if (request["path"] == "/taskset/tasks") ++count;
    }
    return count;
  }

  std::unique_ptr<FakeTaskContainer> fake_;
  std::optional<http::ContainerClient> client_;
  std::optional<cache::RequestCache> cache_;
};

TEST_F(TasksetRowsTest, RowsAreFetchedOnceThenServedFromTheCache) {
  ASSERT_OK_AND_ASSIGN(auto first, load({"train-1", "train-0"}));
  ASSERT_EQ(first.tasks.size(), 2u);
  EXPECT_EQ(first.tasks[0]["task_id"], "train-1");
  ASSERT_OK_AND_ASSIGN(auto second, load({"train-1", "train-0"}));
  EXPECT_EQ(second.tasks, first.tasks);
  // Two equal loads, one request: the second answer came from the cache.
  EXPECT_EQ(row_requests(), 1u);

  // The same ids in another order are another request.
  ASSERT_OK_AND_ASSIGN(auto reordered, load({"train-0", "train-1"}));
  EXPECT_EQ(reordered.tasks[0]["task_id"], "train-0");
  EXPECT_EQ(row_requests(), 2u);
}

TEST_F(TasksetRowsTest, BadAnswersFailWithTheirMessage) {
  struct Case {
    const char* name;
    Json tasks;
    const char* message;
  };
  // Task numbers in the messages start at 0, so "task 1" is the second row. The last case shows
  // that "task_id" and "id" name the same identity: one "train-0" under each is a duplicate.
  const Case kCases[] = {
      {"one task short", Json::parse(R"([{"task_id":"train-0"}])"),
       "/taskset/tasks returned 1 tasks for 2 requested task ids on split \"train\""},
      {"not an object", Json::parse(R"([{"task_id":"train-0"}, 7])"),
       "/taskset/tasks task 1 must be an object"},
      {"no identity", Json::parse(R"([{"task_id":"train-0"}, {"question":"q"}])"),
       "/taskset/tasks task 1 must include stable task_id"},
      {"duplicate identity", Json::parse(R"([{"task_id":"train-0"}, {"id":"train-0"}])"),
       "/taskset/tasks task 1 has duplicate stable task identity \"train-0\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(fake_->script("POST /taskset/tasks",
                            Json{{"json", {{"tasks", c.tasks}, {"metadata", Json::object()}}}},
                            true));
    // Every case asks for the same split and ids. That works only because a refused answer is not
    // stored; otherwise the second case would meet the first one's reply.
    auto loaded = load({"train-0", "train-1"});
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), quarn_optimizer_platform::ErrorKind::Container);
    EXPECT_NE(loaded.error().to_string().find(c.message), std::string::npos)
        << loaded.error().to_string();
  }
}

// A bad answer must not be kept: one wrong reply would otherwise fail every
// later read of the same request until the cache entry was removed.
TEST_F(TasksetRowsTest, BadAnswerIsNotStoredAndTheNextReadFetchesAgain) {
  // Without "sticky" the scripted reply serves one request, so the second load below gets the
  // fake's normal rows.
  ASSERT_OK(fake_->script("POST /taskset/tasks",
                          Json{{"json", {{"tasks", Json::parse(R"([{"task_id":"train-0"}])")},
                                         {"metadata", Json::object()}}}},
                          true));
  ASSERT_FALSE(load({"train-0", "train-1"}).ok());
  EXPECT_EQ(cache_->writes(), 0u);

  ASSERT_OK_AND_ASSIGN(auto good, load({"train-0", "train-1"}));
  EXPECT_EQ(good.tasks.size(), 2u);
  // One request for the refused answer and one for the good one, but a single write: the check
  // runs before the answer is stored.
  EXPECT_EQ(row_requests(), 2u);
  EXPECT_EQ(cache_->writes(), 1u);
}

TEST_F(TasksetRowsTest, OffModeReadsEveryTimeAndReadonlyMissFails) {
  open_cache(cache::CacheMode::Off);
  ASSERT_OK(load({"train-0"}));
  ASSERT_OK(load({"train-0"}));
  EXPECT_EQ(row_requests(), 2u);

  // "train-2" was not loaded earlier in this test, so the miss does not depend on what Off mode
  // did with "train-0".
  open_cache(cache::CacheMode::ReadOnly);
  auto missed = load({"train-2"});
  ASSERT_FALSE(missed.ok());
  EXPECT_EQ(missed.error().kind(), quarn_optimizer_platform::ErrorKind::CacheMiss);
  // Still 2: a miss in read-only mode is reported as an error and does not fall through to the
  // container.
  EXPECT_EQ(row_requests(), 2u);
}

TEST_F(TasksetRowsTest, CachedCallStoresNothingWhenTheFetchOrTheCheckFails) {
  // All calls below use this one request and namespace, so anything stored by a failed call would
  // surface in the later ones.
  const Json request{{"url", "u"}, {"route", "/program"}};
  int fetches = 0;
  auto failing = cached_call(*cache_, "ns", request, [&]() -> Result<Json> {
    ++fetches;
    return OptimizerError::container("down");
  });
  EXPECT_FALSE(failing.ok());
  // Here the fetch succeeds and the optional check refuses its value, which must prevent the write
  // just as a failed fetch does.
  auto refused = cached_call(
      *cache_, "ns", request,
      [&]() -> Result<Json> {
        ++fetches;
        return Json(1);
      },
      [](const Json&) -> quarn_optimizer_platform::Status {
        return OptimizerError::json("not an answer");
      });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(cache_->writes(), 0u);

  for (int round = 0; round < 2; ++round) {
    ASSERT_OK_AND_ASSIGN(auto value, cached_call(*cache_, "ns", request, [&]() -> Result<Json> {
                                       ++fetches;
                                       return Json{{"answer", 2}};
                                     }));
    EXPECT_EQ(value["answer"], 2);
  }
  // One fetch that failed, one whose value was refused, and one in the first round; the second
  // round is served from the cache.
  EXPECT_EQ(fetches, 3);
}

TEST_F(TasksetRowsTest, SnapshotRecordsTheRowsAndTheirSource) {
  ASSERT_OK_AND_ASSIGN(auto answer, load({"train-0", "train-1"}));
  const std::vector<std::string> ids{"train-0", "train-1"};
  const Json filters = Json::object();
  const Json taskset{{"taskset_id", "fake_taskset"}};
  ASSERT_OK(quarn_gepa::record_taskset_snapshot(
      store(), quarn_gepa::GepaTasksetSnapshotInput{"run-1", "fake_taskset", "train", ids,
                                                    filters, answer, taskset}));
  // Joining the columns with || turns the count into text, so one string covers split, taskset id
  // and the two rows of the answer.
  EXPECT_EQ(quarn_writers_test::one(db(), "SELECT split || ':' || taskset_id || ':' || task_count "
                                          "FROM taskset_snapshots"),
            "train:fake_taskset:2");
}

TEST(TasksetRowIdentity, TaskIdsExampleIdsAndRolloutTaskId) {
  // A number becomes text (17 gives "17"), blanks around an id are trimmed (" b " gives "b"), and
  // a row with neither key is listed as "unknown".
  const std::vector<Json> rows{Json{{"task_id", 17}}, Json{{"id", " b "}}, Json{{"text", "x"}}};
  EXPECT_EQ(quarn_gepa::row_task_ids(rows), (std::vector<std::string>{"17", "b", "unknown"}));
  EXPECT_EQ(quarn_gepa::row_task_id_set(rows).size(), 3u);
  // Stricter than row_task_ids: a row without an id fails the whole call instead of becoming
  // "unknown".
  auto example_ids = quarn_gepa::row_example_ids(rows);
  ASSERT_FALSE(example_ids.ok());
  EXPECT_NE(example_ids.error().to_string().find("task must include stable task_id"),
            std::string::npos);
  // "b" is passed twice and appears once in the set; the repeat is not an error here, unlike in a
  // loaded answer.
  ASSERT_OK_AND_ASSIGN(auto ids, quarn_gepa::row_example_id_set({rows[1], rows[0], rows[1]}));
  EXPECT_EQ(ids, (std::set<std::string>{"17", "b"}));

  struct Case {
    const char* name;
    Json metadata;
    const char* expected;
  };
  // The metadata's task_id counts only if it is text with something besides blanks; otherwise the
  // program id is used. Row ids are treated differently: there 17 is converted and blanks are
  // trimmed, while here 3 is ignored and " a b " is kept as it stands.
  const Case kCases[] = {
      {"text task id", Json{{"task_id", "task-a"}}, "task-a"},
      {"blanks only", Json{{"task_id", "   "}}, "prog"},
      {"kept with its blanks", Json{{"task_id", " a b "}}, " a b "},
      {"not a text", Json{{"task_id", 3}}, "prog"},
      {"absent", Json::object(), "prog"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    quarn_optimizer_platform::prompt_program::PromptProgram program;
    program.program_id = "prog";
    program.metadata = c.metadata;
    EXPECT_EQ(quarn_gepa::rollout_task_id(program), c.expected);
  }
}

TEST(TasksetRowIdentity, TaskPoolsCopyTheConfiguredLists) {
  quarn_optimizer_platform::config::QuarnOptimizerConfig config;
  config.gepa.task_pools.pareto = {"a", "b"};
  config.gepa.task_pools.minibatch = {"b"};
  config.gepa.task_pools.reflection = {"a"};
  config.gepa.task_pools.heldout = {"h"};
  const auto pools = quarn_gepa::effective_gepa_task_pool_ids(config);
  // Checked first, so that a fifth pool would be noticed and the lookups below have their four
  // entries.
  ASSERT_EQ(pools.size(), 4u);
  EXPECT_EQ(pools.at("pareto"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pools.at("minibatch"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(pools.at("reflection"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(pools.at("heldout"), (std::vector<std::string>{"h"}));
}

}  // namespace
