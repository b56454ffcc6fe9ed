// The equivalence index must answer exactly as the namespace scan: the same
// row, hit for hit and miss for miss. The scan is reached through a read-only
// opening of a copy of the file with the index removed.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cache.hpp"
#include "platform/cache/equivalence.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/system.hpp"
#include "platform/base/text.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace cache = quarn_optimizer_platform::cache;
namespace sqlite = quarn_optimizer_platform::sqlite;
namespace system_ = quarn_optimizer_platform::system;
using cache::CacheMode;
using cache::RequestCache;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;

namespace {

constexpr const char* kDropIndex =
    "DROP TRIGGER IF EXISTS request_cache_equivalence_after_insert;"
    "DROP TRIGGER IF EXISTS request_cache_equivalence_after_update;"
    "DROP TRIGGER IF EXISTS request_cache_equivalence_after_delete;"
    "DROP TABLE IF EXISTS request_cache_equivalence;"
    "DROP TABLE IF EXISTS request_cache_equivalence_coverage;"
    "DROP TRIGGER IF EXISTS request_cache_request_hashes_after_insert;"
    "DROP TRIGGER IF EXISTS request_cache_request_hashes_after_update;"
    "DROP TRIGGER IF EXISTS request_cache_request_hashes_after_delete;"
    "DROP TABLE IF EXISTS request_cache_request_hashes;"
    "DROP TABLE IF EXISTS request_cache_request_hash_coverage;"
    "DROP TABLE IF EXISTS request_cache_request_hash_writes;";

const char* const kProfiles[] = {"generic",       " rollout_request ", "gepa_workspace",
                                 "gepa_proposer", " gepa_proposer",    "subagent_invocation",
                                 "custom"};
const char* const kNamespaces[] = {"gepa:run:rollout", "gepa:run:proposer"};

// Requests built from a small pool, so that many are equivalent under some
// profiles and not under others.
class RequestMaker {
 public:
  explicit RequestMaker(unsigned seed) : random_(seed) {}

  Json make() {
    Json request = Json::object();
    request["task_id"] = "t" + std::to_string(pick(8));
    request["prompt"] = pick(3) == 0 ? Json("p") : Json("q");
    switch (pick(7)) {
      case 0: request["score"] = 1; break;
      case 1: request["score"] = 1.0; break;
      case 2: request["score"] = -0.0; break;
      case 3: request["score"] = 0.0; break;
      case 4: request["score"] = 0; break;
      case 5: request["score"] = std::numeric_limits<double>::quiet_NaN(); break;
      default: request["score"] = static_cast<std::uint64_t>(1); break;
    }
    if (pick(2) == 0) request["run_id"] = "run-" + std::to_string(pick(1000));
    if (pick(3) == 0) request["Authorization"] = "Bearer " + std::to_string(pick(1000));
    if (pick(3) == 0) request["nested"] = {{"api_key", pick(1000)}, {"created_at", pick(9)}};
    if (pick(3) == 0) request["trace_dir"] = "/runs/" + std::to_string(pick(2));
    if (pick(3) == 0) request["context"] = "c" + std::to_string(pick(2));
    if (pick(4) == 0) request["run_artifact_dir"] = "/a/" + std::to_string(pick(2));
    if (pick(4) == 0) {
      Json events = Json::array();
      if (pick(2) == 0) events.push_back({{"kind", " PLATFORM_CACHE_HIT "}});
      events.push_back({{"kind", "step"}, {"n", pick(2)}});
      request["history"] = std::move(events);
    }
    if (pick(5) == 0) {
      // Written in another key order; the value is the same.
      request["options"] = Json::parse(pick(2) == 0 ? R"({"b": 2, "a": [1, 2.0]})"
                                                    : R"({"a": [1, 2.0], "b": 2})");
    }
    return request;
  }

  std::size_t pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }

 private:
  std::mt19937 random_;
};

class EquivalenceIndexTest : public ::testing::Test {
 protected:
  std::string indexed_path() const { return dir_.file("indexed.sqlite"); }
  std::string scanned_path() const { return dir_.file("scanned.sqlite"); }

  RequestCache open(const std::string& path, CacheMode mode) {
    auto opened = RequestCache::open_with_max_bytes(path, mode, 0, {&clock_});
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return std::move(opened).value();
  }

  void exec(const std::string& path, const std::string& sql) {
    auto connection = sqlite::Connection::open(path);
    ASSERT_OK(connection);
    ASSERT_OK(connection->exec(sql));
  }

  // A copy of the indexed file without its index, so that a read-only
  // opening can only scan. Called while no cache holds the file open, so the
  // log has been folded into it.
  void copy_for_scan() {
    std::filesystem::remove(scanned_path());
    std::filesystem::copy_file(indexed_path(), scanned_path());
    exec(scanned_path(), kDropIndex);
  }

  void write_some(RequestCache& store, RequestMaker& maker, std::size_t count,
                  std::size_t& counter) {
    for (std::size_t i = 0; i < count; ++i) {
      const char* ns = kNamespaces[maker.pick(2)];
      const char* profile = kProfiles[maker.pick(std::size(kProfiles))];
      const Json request = maker.make();
      const Json response = {{"write", ++counter}};
      // Several times in a while the clock stands still, so rows share an
      // update time and the order among them is the file's.
      if (maker.pick(3) != 0) clock_.advance(std::chrono::milliseconds(1));
      switch (maker.pick(5)) {
        case 0:
          ASSERT_OK(store.put(ns, RequestCache::cache_key(ns, request), request, response));
          break;
        case 4:
          // The same request under two keys at the same moment: a tie that
          // only the order of the rows in the file settles.
          ASSERT_OK(store.put(ns, RequestCache::cache_key(ns, request), request, response));
          ASSERT_OK(store.put_with_metadata(
              ns, RequestCache::cache_key_with_profile(ns, request, profile), request,
              Json{{"tie", counter}}, profile, Json::object()));
          break;
        case 1:
          // A key shared by different requests: rewrites change the text.
          ASSERT_OK(store.put_with_metadata(ns, "shared-" + std::to_string(maker.pick(5)),
                                            request, response, profile, Json::object()));
          break;
        default:
          ASSERT_OK(store.put_with_metadata(
              ns, RequestCache::cache_key_with_profile(ns, request, profile), request, response,
              profile, Json::object()));
      }
    }
  }

  // Every lookup of the indexed caches returns the row the scan returns.
  void compare_lookups(RequestMaker& maker, std::size_t count) {
    copy_for_scan();
    auto indexed = open(indexed_path(), CacheMode::ReadWrite);
    auto scanned = open(scanned_path(), CacheMode::ReadOnly);
    ASSERT_TRUE(scanned.has_store());
    for (std::size_t i = 0; i < count; ++i) {
      const char* ns = kNamespaces[maker.pick(2)];
      const char* profile = kProfiles[maker.pick(std::size(kProfiles))];
      const Json request = maker.make();
      SCOPED_TRACE(std::string(ns) + " [" + profile + "] " + request.dump());
      const auto expected = scanned.find_equivalent(ns, request, profile);
      const auto found = indexed.find_equivalent(ns, request, profile);
      ASSERT_OK(found);
      if (!expected.ok()) {
        ASSERT_EQ(expected.error().kind(), ErrorKind::CacheMiss) << expected.error().to_string();
        EXPECT_FALSE(found->has_value()) << (*found)->cache_key;
        ++misses_;
        continue;
      }
      ASSERT_TRUE(expected->has_value());
      ASSERT_TRUE(found->has_value()) << "the scan found " << (*expected)->cache_key;
      EXPECT_EQ((*found)->cache_key, (*expected)->cache_key);
      EXPECT_EQ((*found)->response, (*expected)->response);
      EXPECT_EQ((*found)->request.dump(), (*expected)->request.dump());
      // The hit's record carries the hashes of what was read, however the
      // row was found.
      const auto& found_access = indexed.accesses().back();
      const auto& expected_access = scanned.accesses().back();
      EXPECT_EQ(found_access.request_hash, expected_access.request_hash);
      EXPECT_EQ(found_access.response_hash, expected_access.response_hash);
      EXPECT_EQ(found_access.metadata, expected_access.metadata);
      ++hits_;
    }
    // The read-only opening of the indexed file uses the index where the
    // read-write lookups left it complete, and scans elsewhere.
    auto reader = open(indexed_path(), CacheMode::ReadOnly);
    for (std::size_t i = 0; i < count / 4; ++i) {
      const char* ns = kNamespaces[maker.pick(2)];
      const char* profile = kProfiles[maker.pick(std::size(kProfiles))];
      const Json request = maker.make();
      SCOPED_TRACE(std::string("read-only ") + ns + " [" + profile + "] " + request.dump());
      const auto expected = scanned.find_equivalent(ns, request, profile);
      const auto found = reader.find_equivalent(ns, request, profile);
      ASSERT_EQ(found.ok(), expected.ok());
      if (found.ok()) {
        EXPECT_EQ((*found)->cache_key, (*expected)->cache_key);
      }
    }
  }

  quarn_test::ScratchDir dir_{"request_cache_index_test"};
  system_::ManualClock clock_;
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
};

TEST_F(EquivalenceIndexTest, IndexedLookupsReturnTheRowsOfTheScan) {
  RequestMaker maker(20261215);
  std::size_t counter = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      auto store = open(indexed_path(), CacheMode::ReadWrite);
      write_some(store, maker, 300, counter);
      if (HasFatalFailure()) return;
      // Lookups between writes leave namespaces indexed that later writes
      // must keep complete.
      for (int i = 0; i < 50; ++i) {
        ASSERT_OK(store.find_equivalent(kNamespaces[maker.pick(2)], maker.make(),
                                        kProfiles[maker.pick(std::size(kProfiles))]));
      }
    }
    compare_lookups(maker, 400);
    if (HasFatalFailure()) return;
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(hits_, 250u);
  EXPECT_GT(misses_, 250u);
}

TEST_F(EquivalenceIndexTest, RowsWrittenWithoutTheIndexAreFoundAfterReopening) {
  RequestMaker maker(7);
  std::size_t counter = 0;
  {
    auto store = open(indexed_path(), CacheMode::ReadWrite);
    write_some(store, maker, 400, counter);
    ASSERT_FALSE(HasFatalFailure());
  }
  // An older cache file: the same rows and no index at all.
  exec(indexed_path(), kDropIndex);
  compare_lookups(maker, 400);
  ASSERT_FALSE(HasFatalFailure());

  // A writer that knows nothing of the index: new rows, a rewrite of a row's
  // request and a replacement that skips the delete trigger.
  {
    auto store = open(indexed_path(), CacheMode::ReadWrite);
    for (int i = 0; i < 30; ++i) {
      ASSERT_OK(store.find_equivalent(kNamespaces[i % 2], maker.make(),
                                      kProfiles[i % std::size(kProfiles)]));
    }
  }
  for (int i = 0; i < 40; ++i) {
    const Json request = cache::normalize_for_cache_profile(maker.make(), "generic");
    const std::string text = cache::stable_json(request);
    const std::string ns = kNamespaces[i % 2];
    clock_.advance(std::chrono::milliseconds(1));
    const std::string time = std::to_string(1'800'000'000 + i);
    std::string sql;
    switch (i % 3) {
      case 0:
        sql = "INSERT INTO request_response_cache (namespace, cache_key, request_json, "
              "response_json, created_at, updated_at) VALUES ('" + ns + "', 'foreign-" +
              std::to_string(i) + "', '" + text + "', '\"foreign\"', " + time + ", " + time + ")";
        break;
      case 1:
        sql = "UPDATE request_response_cache SET request_json = '" + text + "', updated_at = " +
              time + " WHERE rowid = (SELECT MAX(rowid) FROM request_response_cache "
              "WHERE namespace = '" + ns + "')";
        break;
      default:
        sql = "INSERT OR REPLACE INTO request_response_cache (namespace, cache_key, request_json, "
              "response_json, created_at, updated_at) SELECT namespace, cache_key, '" + text +
              "', '\"replaced\"', created_at, " + time + " FROM request_response_cache "
              "WHERE namespace = '" + ns + "' ORDER BY rowid LIMIT 1";
    }
    ASSERT_NE(text.find('\''), 0u);
    exec(indexed_path(), sql);
  }
  compare_lookups(maker, 400);
}

// The index of earlier versions: each hash kept by row and again for lookups,
// with triggers that dropped a row's hashes by its key.
constexpr const char* kFormerIndex =
    "CREATE TABLE request_cache_equivalence (namespace TEXT NOT NULL, "
    "cache_key TEXT NOT NULL, rule_set TEXT NOT NULL, request_hash INTEGER NOT NULL, "
    "row_updated_at REAL NOT NULL, PRIMARY KEY (namespace, cache_key, rule_set)) WITHOUT ROWID;"
    "CREATE INDEX idx_request_cache_equivalence_hash "
    "ON request_cache_equivalence(namespace, rule_set, request_hash);"
    "CREATE TABLE request_cache_equivalence_coverage (namespace TEXT NOT NULL, "
    "rule_set TEXT NOT NULL, PRIMARY KEY (namespace, rule_set)) WITHOUT ROWID;"
    "CREATE TRIGGER request_cache_equivalence_after_insert "
    "AFTER INSERT ON request_response_cache BEGIN "
    "DELETE FROM request_cache_equivalence WHERE namespace = new.namespace "
    "AND cache_key = new.cache_key AND row_updated_at IS NOT new.updated_at; "
    "DELETE FROM request_cache_equivalence_coverage WHERE namespace = new.namespace "
    "AND rule_set NOT IN (SELECT rule_set FROM request_cache_equivalence "
    "WHERE namespace = new.namespace AND cache_key = new.cache_key); END;"
    "CREATE TRIGGER request_cache_equivalence_after_update "
    "AFTER UPDATE OF namespace, cache_key, request_json ON request_response_cache "
    "WHEN old.namespace IS NOT new.namespace OR old.cache_key IS NOT new.cache_key "
    "OR old.request_json IS NOT new.request_json BEGIN "
    "DELETE FROM request_cache_equivalence "
    "WHERE namespace = old.namespace AND cache_key = old.cache_key; "
    "DELETE FROM request_cache_equivalence_coverage WHERE namespace = new.namespace; END;"
    "CREATE TRIGGER request_cache_equivalence_after_delete "
    "AFTER DELETE ON request_response_cache BEGIN "
    "DELETE FROM request_cache_equivalence "
    "WHERE namespace = old.namespace AND cache_key = old.cache_key; END;";

TEST_F(EquivalenceIndexTest, FileWithTheFormerIndexMigratesAndAnswersAsTheScan) {
  RequestMaker maker(11);
  std::size_t counter = 0;
  {
    auto store = open(indexed_path(), CacheMode::ReadWrite);
    write_some(store, maker, 300, counter);
    ASSERT_FALSE(HasFatalFailure());
  }
  exec(indexed_path(), kDropIndex);
  exec(indexed_path(), kFormerIndex);
  // Hashes of the former index, one of them for a row it no longer matches.
  exec(indexed_path(),
       "INSERT INTO request_cache_equivalence SELECT namespace, cache_key, 'generic', 0, "
       "updated_at FROM request_response_cache;"
       "INSERT INTO request_cache_equivalence_coverage VALUES ('gepa:run:rollout', 'generic')");
  compare_lookups(maker, 400);
  ASSERT_FALSE(HasFatalFailure());

  auto connection = sqlite::Connection::open(indexed_path());
  ASSERT_OK(connection);
  auto former = connection->prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'request_cache_equivalence%' "
      "OR name = 'idx_request_cache_equivalence_hash'");
  ASSERT_OK(former);
  ASSERT_TRUE(former->step().value());
  EXPECT_EQ(former->column_int64(0).value(), 0);
}

// Each way a writer that knows nothing of the index can change a row, while a
// cache holds the namespace indexed: the next lookup finds what the rows hold.
TEST_F(EquivalenceIndexTest, ForeignChangesToAnIndexedNamespaceAreSeen) {
  const Json wanted = {{"task_id", "wanted"}};
  const Json other = {{"task_id", "other"}};
  const std::string wanted_text =
      cache::stable_json(cache::normalize_for_cache_profile(wanted, "generic"));
  struct Case {
    const char* name;
    std::string sql;
    std::optional<std::string> found_key;  // of the lookup of `wanted`
  };
  const Case cases[] = {
      {"insert",
       "INSERT INTO request_response_cache (namespace, cache_key, request_json, response_json, "
       "created_at, updated_at) VALUES ('ns', 'foreign', '" + wanted_text + "', '1', 9e9, 9e9)",
       "foreign"},
      {"replace",
       "INSERT OR REPLACE INTO request_response_cache (namespace, cache_key, request_json, "
       "response_json, created_at, updated_at) VALUES ('ns', 'b', '" + wanted_text +
           "', '1', 9e9, 9e9)",
       "b"},
      {"rewrite of the request alone",
       "UPDATE request_response_cache SET request_json = '" + wanted_text +
           "' WHERE cache_key = 'b'",
       "b"},
      {"move from another namespace",
       "UPDATE request_response_cache SET namespace = 'ns', request_json = '" + wanted_text +
           "', updated_at = 9e9 WHERE cache_key = 'elsewhere'",
       "elsewhere"},
      {"delete", "DELETE FROM request_response_cache WHERE cache_key = 'a'", std::nullopt},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("foreign/" + std::to_string(++round) + ".sqlite");
    auto store = open(path, CacheMode::ReadWrite);
    ASSERT_OK(store.put("ns", "a", wanted, Json("a")));
    clock_.advance(std::chrono::seconds(1));
    ASSERT_OK(store.put("ns", "b", other, Json("b")));
    ASSERT_OK(store.put("ns2", "elsewhere", other, Json("e")));
    // Both lookups index the namespace.
    const auto before = store.find_equivalent("ns", wanted, "generic");
    ASSERT_OK(before);
    ASSERT_TRUE(before->has_value());
    EXPECT_EQ((*before)->cache_key, "a");
    exec(path, c.sql);
    const auto after = store.find_equivalent("ns", wanted, "generic");
    ASSERT_OK(after);
    ASSERT_EQ(after->has_value(), c.found_key.has_value());
    if (c.found_key) {
      EXPECT_EQ((*after)->cache_key, *c.found_key);
    }
  }
}

// A hit on a row storing the canonical text of the request is taken on that
// text; rows storing the same request otherwise written must be found, and
// recorded, exactly as that one.
TEST_F(EquivalenceIndexTest, HitsRecordTheSameAccessWhateverTextTheRowStores) {
  const Json request = Json::parse(
      R"({"task_id": "t1", "prompt": "p", "score": 1.5, "n": 2, "run_id": "r1",
          "options": {"b": [true, null], "a": "x"}})");
  const Json response = Json::parse(R"({"reward": 0.5, "output": "o"})");
  struct Case {
    const char* name;
    std::optional<std::string> request_text;  // written by the cache when absent
    const char* response_text;
  };
  const Case cases[] = {
      {"written by the cache", std::nullopt, nullptr},
      {"the canonical text, written by another",
       R"({"n":2,"options":{"a":"x","b":[true,null]},"prompt":"p","score":1.5,"task_id":"t1"})",
       R"({"output":"o","reward":0.5})"},
      {"spaces", R"({ "n" : 2, "options" : { "a" : "x", "b" : [ true, null ] }, "prompt" : "p",)"
                 R"( "score" : 1.5, "task_id" : "t1" })",
       R"({ "reward" : 0.5, "output" : "o" })"},
      {"another key order",
       R"({"task_id":"t1","score":1.5,"prompt":"p","options":{"b":[true,null],"a":"x"},"n":2})",
       R"({"reward":0.5,"output":"o"})"},
      {"escapes and exponents",
       R"({"n":2,"options":{"a":"\u0078","b":[true,null]},"prompt":"\u0070","score":15e-1,)"
       R"("task_id":"t\u0031"})",
       R"({"output":"\u006f","reward":5e-1})"},
  };
  std::optional<cache::CacheAccessRecord> first;
  std::optional<Json> first_request;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("texts/" + std::to_string(++round) + ".sqlite");
    auto store = open(path, CacheMode::ReadWrite);
    const std::string key = RequestCache::cache_key_with_profile("ns", request, "rollout_request");
    if (!c.request_text) {
      ASSERT_OK(store.put_with_metadata("ns", key, request, response, "rollout_request",
                                        Json::object()));
    } else {
      exec(path,
           "INSERT INTO request_response_cache (namespace, cache_key, request_json, "
           "response_json, metadata_json, created_at, updated_at) VALUES ('ns', '" + key +
               "', '" + *c.request_text + "', '" + c.response_text +
               "', '{\"cache_profile\":\"rollout_request\"}', 1, 1)");
    }
    Json resumed = request;
    resumed["run_id"] = "r2";
    const auto found = store.find_equivalent("ns", resumed, "rollout_request");
    ASSERT_OK(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->response, response);
    const cache::CacheAccessRecord& access = store.accesses().back();
    EXPECT_EQ(access.action, "hit");
    if (!first) {
      first = access;
      first_request = (*found)->request;
      continue;
    }
    EXPECT_EQ((*found)->request.dump(), first_request->dump());
    EXPECT_EQ(access.cache_key, first->cache_key);
    EXPECT_EQ(access.request_hash, first->request_hash);
    EXPECT_EQ(access.response_hash, first->response_hash);
    EXPECT_EQ(access.metadata, first->metadata);
  }
  EXPECT_EQ(first->request_hash,
            cache::stable_value_hash(cache::normalize_for_cache_profile(request, "rollout_request")));
}

// Rewrites that change a row's request take the former request's hashes out:
// every listed namespace and rule set holds one hash per row, no more.
TEST_F(EquivalenceIndexTest, RewrittenRowsKeepOneHashEach) {
  RequestMaker maker(23);
  std::size_t counter = 0;
  auto store = open(indexed_path(), CacheMode::ReadWrite);
  for (int round = 0; round < 3; ++round) {
    for (const char* ns : kNamespaces) {
      for (const char* profile : kProfiles) {
        ASSERT_OK(store.find_equivalent(ns, maker.make(), profile));
      }
    }
    write_some(store, maker, 200, counter);
    ASSERT_FALSE(HasFatalFailure());
  }
  auto connection = sqlite::Connection::open(indexed_path());
  ASSERT_OK(connection);
  auto counts = connection->prepare(
      "SELECT c.namespace, c.rule_set, "
      "(SELECT COUNT(*) FROM request_cache_request_hashes h "
      "WHERE h.namespace = c.namespace AND h.rule_set = c.rule_set), "
      "(SELECT COUNT(*) FROM request_response_cache r WHERE r.namespace = c.namespace) "
      "FROM request_cache_request_hash_coverage c");
  ASSERT_OK(counts);
  int listings = 0;
  while (counts->step().value()) {
    ++listings;
    SCOPED_TRACE(counts->column_text(0).value() + " " + counts->column_text(1).value());
    EXPECT_EQ(counts->column_int64(2).value(), counts->column_int64(3).value());
  }
  // Both namespaces under the five rule sets stay listed through our writes.
  EXPECT_EQ(listings, 10);
}

// The namespaces and rule sets listed as hashed whole, one text per listing.
std::vector<std::string> listings(const std::string& path) {
  std::vector<std::string> found;
  auto connection = sqlite::Connection::open(path);
  EXPECT_OK(connection);
  auto rows = connection->prepare(
      "SELECT namespace || ' ' || rule_set FROM request_cache_request_hash_coverage "
      "ORDER BY 1");
  EXPECT_OK(rows);
  while (rows->step().value()) found.push_back(rows->column_text(0).value());
  return found;
}

std::int64_t count_of(const std::string& path, const std::string& query) {
  auto connection = sqlite::Connection::open(path);
  EXPECT_OK(connection);
  auto counted = connection->prepare(query);
  EXPECT_OK(counted);
  EXPECT_TRUE(counted->step().value());
  return counted->column_int64(0).value();
}

// Our writers list nothing in the file, and the triggers still tell them from
// writers of earlier versions (which list their rows) and from writers that
// know nothing of the index: only the last take the namespace's listing away.
TEST_F(EquivalenceIndexTest, WritersAreToldApartWithoutListingOurs) {
  const Json wanted = {{"task_id", "wanted"}};
  const Json other = {{"task_id", "other"}};
  const std::string wanted_text =
      cache::stable_json(cache::normalize_for_cache_profile(wanted, "generic"));
  const std::string wanted_hash = std::to_string(
      cache::equality_hash(cache::normalize_for_cache_profile(wanted, "generic")));
  enum class Writer { ThisVersion, Sql };
  struct Case {
    const char* name;
    Writer writer;
    std::string sql;
    bool listing_kept;
    const char* found_key;  // of the lookup of `wanted`
  };
  // A writer of an earlier version: the row listed, stored with its hash, and
  // taken out of the list again, in one transaction.
  const auto earlier = [&](const std::string& write) {
    return "BEGIN IMMEDIATE;"
           "INSERT OR REPLACE INTO request_cache_request_hash_writes VALUES ('ns', 'c', NULL);" +
           write +
           ";INSERT OR IGNORE INTO request_cache_request_hashes VALUES ('ns', 'generic', " +
           wanted_hash + ", 'c');"
           "DELETE FROM request_cache_request_hash_writes; COMMIT";
  };
  const Case cases[] = {
      {"this version, a new row", Writer::ThisVersion, "", true, "c"},
      {"earlier version, a new row", Writer::Sql,
       earlier("INSERT INTO request_response_cache (namespace, cache_key, request_json, "
               "response_json, created_at, updated_at) VALUES ('ns', 'c', '" + wanted_text +
               "', '1', 9e9, 9e9)"),
       true, "c"},
      {"earlier version, a rewritten request", Writer::Sql,
       earlier("INSERT INTO request_response_cache (namespace, cache_key, request_json, "
               "response_json, created_at, updated_at) VALUES ('ns', 'c', '{}', '1', 9e9, 9e9);"
               "UPDATE request_response_cache SET request_json = '" + wanted_text +
               "' WHERE cache_key = 'c'"),
       true, "c"},
      {"unaware writer, a new row", Writer::Sql,
       "INSERT INTO request_response_cache (namespace, cache_key, request_json, response_json, "
       "created_at, updated_at) VALUES ('ns', 'c', '" + wanted_text + "', '1', 9e9, 9e9)",
       false, "c"},
      {"unaware writer, a rewritten request", Writer::Sql,
       "UPDATE request_response_cache SET request_json = '" + wanted_text +
           "', updated_at = 9e9 WHERE cache_key = 'b'",
       false, "b"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("writers/" + std::to_string(++round) + ".sqlite");
    auto store = open(path, CacheMode::ReadWrite);
    ASSERT_OK(store.put("ns", "a", wanted, Json("a")));
    ASSERT_OK(store.put("ns", "b", other, Json("b")));
    ASSERT_OK(store.find_equivalent("ns", wanted, "generic"));
    ASSERT_EQ(listings(path), std::vector<std::string>{"ns generic"});
    clock_.advance(std::chrono::seconds(1));
    if (c.writer == Writer::ThisVersion) {
      // Another cache on the same file, as a second process would hold it.
      auto writer = open(path, CacheMode::ReadWrite);
      ASSERT_OK(writer.put("ns", "c", wanted, Json("c")));
    } else {
      exec(path, c.sql);
    }
    EXPECT_EQ(listings(path).size(), c.listing_kept ? 1u : 0u);
    EXPECT_EQ(count_of(path, "SELECT COUNT(*) FROM request_cache_request_hash_writes"), 0);
    const auto found = store.find_equivalent("ns", wanted, "generic");
    ASSERT_OK(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->cache_key, c.found_key);
    EXPECT_EQ(listings(path), std::vector<std::string>{"ns generic"});
  }
}

// The triggers of the version before, which told our writers by their listing
// alone. A read-write opening puts the present ones in their place.
constexpr const char* kListingOnlyTriggers =
    "DROP TRIGGER request_cache_request_hashes_after_insert;"
    "DROP TRIGGER request_cache_request_hashes_after_update;"
    "DROP TRIGGER request_cache_request_hashes_after_delete;"
    "CREATE TRIGGER request_cache_request_hashes_after_insert "
    "AFTER INSERT ON request_response_cache "
    "WHEN NOT EXISTS (SELECT 1 FROM request_cache_request_hash_writes "
    "WHERE namespace = new.namespace AND cache_key = new.cache_key) BEGIN "
    "DELETE FROM request_cache_request_hash_coverage WHERE namespace = new.namespace; "
    "END;"
    "CREATE TRIGGER request_cache_request_hashes_after_update "
    "AFTER UPDATE OF namespace, cache_key, request_json ON request_response_cache "
    "WHEN old.namespace IS NOT new.namespace OR old.cache_key IS NOT new.cache_key "
    "OR old.request_json IS NOT new.request_json BEGIN "
    "DELETE FROM request_cache_request_hash_coverage WHERE namespace = new.namespace "
    "AND NOT EXISTS (SELECT 1 FROM request_cache_request_hash_writes "
    "WHERE namespace = new.namespace AND cache_key = new.cache_key); "
    "UPDATE request_cache_request_hash_writes SET replaced_request_json = old.request_json "
    "WHERE namespace = new.namespace AND cache_key = new.cache_key; "
    "END;"
    "CREATE TRIGGER request_cache_request_hashes_after_delete "
    "AFTER DELETE ON request_response_cache "
    "WHEN NOT EXISTS (SELECT 1 FROM request_cache_request_hash_writes "
    "WHERE namespace = old.namespace AND cache_key = old.cache_key) BEGIN "
    "DELETE FROM request_cache_request_hash_coverage WHERE namespace = old.namespace; "
    "END;";

TEST_F(EquivalenceIndexTest, ListingOnlyTriggersAreReplacedAndTheIndexKept) {
  RequestMaker maker(31);
  std::size_t counter = 0;
  {
    auto store = open(indexed_path(), CacheMode::ReadWrite);
    write_some(store, maker, 200, counter);
    ASSERT_FALSE(HasFatalFailure());
    for (const char* ns : kNamespaces) ASSERT_OK(store.find_equivalent(ns, maker.make(), "generic"));
  }
  exec(indexed_path(), kListingOnlyTriggers);
  const std::string marked =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
      "AND instr(sql, 'quarn_request_cache_writer') > 0";
  ASSERT_EQ(count_of(indexed_path(), marked), 0);
  {
    // A read-only opening leaves the file as it is.
    auto reader = open(indexed_path(), CacheMode::ReadOnly);
    ASSERT_TRUE(reader.has_store());
    (void)reader.find_equivalent(kNamespaces[0], maker.make(), "generic");
  }
  EXPECT_EQ(count_of(indexed_path(), marked), 0);
  {
    auto store = open(indexed_path(), CacheMode::ReadWrite);
    EXPECT_EQ(count_of(indexed_path(), marked), 3);
    // The listings made under the former triggers stay, and our writes keep
    // them.
    EXPECT_EQ(listings(indexed_path()).size(), 2u);
    write_some(store, maker, 100, counter);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(listings(indexed_path()).size(), 2u);
  }
  // Opening again changes nothing.
  const std::int64_t version = count_of(indexed_path(), "PRAGMA schema_version");
  { auto store = open(indexed_path(), CacheMode::ReadWrite); }
  EXPECT_EQ(count_of(indexed_path(), "PRAGMA schema_version"), version);
  compare_lookups(maker, 400);
}

// Our connections answer `sqlite_compileoption_used` as SQLite does for every
// name but our writer's, also inside triggers of the file other than ours.
TEST_F(EquivalenceIndexTest, OwnWriterOptionIsAnsweredOnlyForOurWriters) {
  const char* const names[] = {"quarn_request_cache_writer", "THREADSAFE", "SQLITE_THREADSAFE",
                               "ENABLE_FTS5", "no_such_option", "QUARN_REQUEST_CACHE_WRITER"};
  std::string logged = "CREATE TABLE logged (writer TEXT, name TEXT, used);"
                       "CREATE TRIGGER log_writes AFTER INSERT ON request_response_cache BEGIN ";
  for (const char* name : names) {
    logged += fmt::format("INSERT INTO logged VALUES (new.cache_key, '{0}', "
                          "sqlite_compileoption_used('{0}'));",
                          name);
  }
  logged += "INSERT INTO logged VALUES (new.cache_key, 'null', sqlite_compileoption_used(NULL));"
            "END";
  { auto store = open(indexed_path(), CacheMode::ReadWrite); }
  exec(indexed_path(), logged);
  {
    auto store = open(indexed_path(), CacheMode::ReadWrite);
    ASSERT_OK(store.put("ns", "ours", Json{{"a", 1}}, Json("r")));
  }
  exec(indexed_path(),
       "INSERT INTO request_response_cache (namespace, cache_key, request_json, response_json, "
       "created_at, updated_at) VALUES ('ns', 'theirs', '{}', '1', 1, 1)");
  auto connection = sqlite::Connection::open(indexed_path());
  ASSERT_OK(connection);
  auto rows = connection->prepare(
      "SELECT o.name, o.used IS t.used, o.used FROM logged o JOIN logged t "
      "ON o.writer = 'ours' AND t.writer = 'theirs' AND o.name = t.name ORDER BY o.rowid");
  ASSERT_OK(rows);
  int compared = 0;
  while (rows->step().value()) {
    ++compared;
    const std::string name = rows->column_text(0).value();
    SCOPED_TRACE(name);
    if (name == "quarn_request_cache_writer") {
      EXPECT_EQ(rows->column_int64(1).value(), 0);
      EXPECT_EQ(rows->column_int64(2).value(), 1);
    } else {
      EXPECT_EQ(rows->column_int64(1).value(), 1);
    }
  }
  EXPECT_EQ(compared, static_cast<int>(std::size(names)) + 1);
}

// Every row of the file's tables, as text, in the order of the rows.
std::vector<std::string> dump_rows(const std::string& path) {
  std::vector<std::string> rows;
  auto connection = sqlite::Connection::open(path);
  EXPECT_OK(connection);
  for (const char* query :
       {"SELECT quote(rowid) || quote(namespace) || quote(cache_key) || quote(request_json) || "
        "quote(response_json) || quote(metadata_json) || quote(created_at) || "
        "quote(updated_at) || quote(last_accessed_at) || quote(hit_count) "
        "FROM request_response_cache ORDER BY rowid",
        "SELECT quote(namespace) || quote(rule_set) || quote(request_hash) || quote(cache_key) "
        "FROM request_cache_request_hashes",
        "SELECT quote(namespace) || quote(rule_set) FROM request_cache_request_hash_coverage",
        "SELECT quote(COUNT(*)) FROM request_cache_request_hash_writes"}) {
    auto statement = connection->prepare(query);
    EXPECT_OK(statement);
    while (statement->step().value()) rows.push_back(statement->column_text(0).value());
  }
  return rows;
}

// A rollout's write that takes the digest of its lookup leaves the rows and
// access records of the write that works everything out again: across
// profiles and namespaces, with digests that belong to another key, after a
// write the file refuses, and after the caches are opened again.
TEST_F(EquivalenceIndexTest, DigestedWritesLeaveTheRowsAndRecordsOfFullOnes) {
  const std::string full_path = dir_.file("digest/full.sqlite");
  const std::string digested_path = dir_.file("digest/digested.sqlite");
  const std::string refusal =
      "CREATE TRIGGER refuse BEFORE INSERT ON request_response_cache "
      "WHEN new.response_json LIKE '%refused%' BEGIN SELECT RAISE(ABORT, 'refused'); END";
  RequestMaker maker(41);
  std::size_t counter = 0;
  std::size_t digested_writes = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto full = open(full_path, CacheMode::ReadWrite);
    auto digested = open(digested_path, CacheMode::ReadWrite);
    if (round == 0) {
      exec(full_path, refusal);
      exec(digested_path, refusal);
    }
    for (int i = 0; i < 150; ++i) {
      const char* ns = kNamespaces[maker.pick(2)];
      const char* profile = kProfiles[maker.pick(std::size(kProfiles))];
      const Json request = maker.make();
      const Json response =
          maker.pick(10) == 0 ? Json{{"refused", ++counter}} : Json{{"write", ++counter}};
      const Json metadata = maker.pick(2) == 0 ? Json::object() : Json{{"candidate_id", "c"}};
      SCOPED_TRACE(std::string(ns) + " [" + profile + "] " + request.dump());
      if (maker.pick(3) != 0) clock_.advance(std::chrono::milliseconds(1));
      cache::RequestDigest digest;
      const auto expected = full.find_equivalent(ns, request, profile);
      const auto found = digested.find_equivalent(ns, request, profile, digest);
      ASSERT_OK(expected);
      ASSERT_OK(found);
      ASSERT_EQ(found->has_value(), expected->has_value());
      if (expected->has_value()) {
        EXPECT_EQ((*found)->cache_key, (*expected)->cache_key);
        continue;
      }
      std::string key = RequestCache::cache_key_with_profile(ns, request, profile);
      EXPECT_EQ(digest.cache_key, key);
      // Now and then the write goes under another key than the lookup's.
      if (maker.pick(6) == 0) key = "shared-" + std::to_string(maker.pick(3));
      const auto written = full.put_with_metadata(ns, key, request, response, profile, metadata);
      const auto digested_written =
          digested.put_with_metadata(ns, key, request, response, profile, metadata, digest);
      ASSERT_EQ(digested_written.ok(), written.ok());
      if (written.ok()) {
        if (key == digest.cache_key) ++digested_writes;
      } else {
        ++refused;
        EXPECT_EQ(digested_written.error().to_string(),
                  written.error().to_string().replace(written.error().to_string().find(full_path),
                                                      full_path.size(), digested_path));
      }
    }
    ASSERT_EQ(digested.accesses().size(), full.accesses().size());
    for (std::size_t i = 0; i < full.accesses().size(); ++i) {
      EXPECT_EQ(digested.accesses()[i].to_json(), full.accesses()[i].to_json()) << i;
    }
    EXPECT_EQ(digested.writes(), full.writes());
    EXPECT_EQ(dump_rows(digested_path), dump_rows(full_path));
  }
  EXPECT_GT(digested_writes, 200u);
  EXPECT_GT(refused, 10u);
}

// A write that takes the digest of its response, worked out beforehand, leaves
// the rows and access records of the write that works it out itself: for
// answers the generic rules change (credentials, volatile keys) and answers
// whose text reads back as another value, under digests of the lookup that
// fit and that do not, and for a write the file refuses.
TEST_F(EquivalenceIndexTest, WritesWithTheResponseDigestLeaveTheRowsAndRecordsOfFullOnes) {
  const std::string full_path = dir_.file("answered/full.sqlite");
  const std::string answered_path = dir_.file("answered/answered.sqlite");
  const std::string refusal =
      "CREATE TRIGGER refuse BEFORE INSERT ON request_response_cache "
      "WHEN new.response_json LIKE '%refused%' BEGIN SELECT RAISE(ABORT, 'refused'); END";
  const auto responses = [](std::size_t n) {
    return std::vector<Json>{
        Json{{"write", n}},
        Json{{"refused", n}},
        Json{{"write", n}, {"api_key", "secret"}},
        Json{{"write", n}, {"Authorization", "Bearer x"}, {"created_at", 3}},
        Json{{"write", n}, {"nested", Json::array({Json{{"token", "t"}}, 1})}},
        Json{{"write", n}, {"run_id", "r"}, {"trace_dir", "/tmp/t"}},
        Json{{"write", n}, {"score", std::numeric_limits<double>::quiet_NaN()}},
        Json{{"write", n}, {"text", "\xc3\xa9\xe2\x82\xac"}},
        Json{{"write", n}, {"bad", std::string("\xff\xfe")}},
        Json("plain text"),
        Json::array({n, -0.0, nullptr}),
    };
  };
  RequestMaker maker(43);
  std::size_t counter = 0;
  std::size_t refused = 0;
  std::size_t written_count = 0;
  auto full = open(full_path, CacheMode::ReadWrite);
  auto answered = open(answered_path, CacheMode::ReadWrite);
  exec(full_path, refusal);
  exec(answered_path, refusal);
  for (int i = 0; i < 200; ++i) {
    const char* ns = kNamespaces[maker.pick(2)];
    const char* profile = kProfiles[maker.pick(std::size(kProfiles))];
    const Json request = maker.make();
    const auto choices = responses(++counter);
    const Json& response = choices[maker.pick(choices.size())];
    SCOPED_TRACE(std::string(ns) + " [" + profile + "] " + request.dump() + " -> " +
                 response.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (maker.pick(3) != 0) clock_.advance(std::chrono::milliseconds(1));
    cache::RequestDigest digest;
    const auto expected = full.find_equivalent(ns, request, profile);
    const auto found = answered.find_equivalent(ns, request, profile, digest);
    ASSERT_OK(expected);
    ASSERT_OK(found);
    ASSERT_EQ(found->has_value(), expected->has_value());
    if (expected->has_value()) continue;
    std::string key = digest.cache_key;
    if (maker.pick(6) == 0) key = "shared-" + std::to_string(maker.pick(3));
    const auto written = full.put_with_metadata(ns, key, request, response, profile,
                                                Json::object());
    const auto answer_digest = cache::response_digest(response);
    const auto answered_written = answered.put_with_metadata(
        ns, key, request, response, profile, Json::object(), digest, &answer_digest);
    ASSERT_EQ(answered_written.ok(), written.ok());
    if (written.ok()) {
      ++written_count;
    } else {
      ++refused;
      EXPECT_EQ(answered_written.error().to_string(),
                written.error().to_string().replace(written.error().to_string().find(full_path),
                                                    full_path.size(), answered_path));
    }
  }
  ASSERT_EQ(answered.accesses().size(), full.accesses().size());
  for (std::size_t i = 0; i < full.accesses().size(); ++i) {
    EXPECT_EQ(answered.accesses()[i].to_json(), full.accesses()[i].to_json()) << i;
  }
  EXPECT_EQ(answered.writes(), full.writes());
  EXPECT_EQ(dump_rows(answered_path), dump_rows(full_path));
  EXPECT_GT(written_count, 50u);
  EXPECT_GT(refused, 3u);
}

// A clock that, the first time it is read after being armed, runs a change
// from another connection first. A hit reads the clock to stamp its count
// after its lookup has read the row, so the change lands in between.
class InterposingClock final : public system_::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    if (change_) std::exchange(change_, nullptr)();
    return inner_.now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return inner_.steady_now();
  }
  void sleep_for(std::chrono::nanoseconds duration) const override { inner_.sleep_for(duration); }
  void advance(std::chrono::nanoseconds duration) { inner_.advance(duration); }
  void arm(std::function<void()> change) { change_ = std::move(change); }
  bool armed() const { return static_cast<bool>(change_); }

 private:
  system_::ManualClock inner_;
  mutable std::function<void()> change_;
};

// A lookup, equivalent or keyed, reads without the write lock and takes it
// only to count a hit. Another connection that writes between the read and
// the count must leave the answer, the rows and the access records of a
// lookup made after its write: for writers of this version and for writers
// that know nothing of the index, whether the change rewrites, outdates,
// removes or counts the row the read found.
TEST_F(EquivalenceIndexTest, WritesLandingWithinALookupLeaveTheAnswerOfALaterLookup) {
  const Json wanted = {{"task_id", "wanted"}};
  const Json other = {{"task_id", "other"}};
  struct Case {
    const char* name;
    std::function<void(const std::string& path, InterposingClock& clock)> change;
    const char* found_key;
    const char* keyed_found_key;  // of the lookup of key "a"; null for a miss
  };
  const auto by_cache = [&](const char* key, const char* response) {
    return [&wanted, key, response](const std::string& path, InterposingClock& clock) {
      auto opened = RequestCache::open_with_max_bytes(path, CacheMode::ReadWrite, 0, {&clock});
      ASSERT_OK(opened);
      ASSERT_OK(opened->put("ns", key, wanted, Json(response)));
    };
  };
  const auto by_sql = [](const char* sql) {
    return [sql](const std::string& path, InterposingClock&) {
      auto connection = sqlite::Connection::open(path);
      ASSERT_OK(connection);
      ASSERT_OK(connection->exec(sql));
    };
  };
  const Case cases[] = {
      {"another cache rewrites the row found", by_cache("a", "a rewritten"), "a", "a"},
      {"another cache writes a newer equivalent row", by_cache("c", "c"), "c", "a"},
      {"an unaware writer removes the row found",
       by_sql("DELETE FROM request_response_cache WHERE cache_key = 'a'"), "a0", nullptr},
      {"an unaware writer counts hits on the row found",
       by_sql("UPDATE request_response_cache SET hit_count = hit_count + 5 "
              "WHERE cache_key = 'a'"),
       "a", "a"},
  };
  int round = 0;
  for (const bool keyed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keyed ? ", keyed" : ", equivalent"));
      ++round;
      std::vector<std::vector<std::string>> rows;
      std::vector<std::vector<Json>> records;
      std::vector<Json> answers;
      for (const bool within : {false, true}) {
        InterposingClock clock;
        const std::string path =
            dir_.file(fmt::format("within/{}-{}.sqlite", round, within ? "within" : "before"));
        auto opened = RequestCache::open_with_max_bytes(path, CacheMode::ReadWrite, 0, {&clock});
        ASSERT_OK(opened);
        RequestCache& store = *opened;
        ASSERT_OK(store.put("ns", "a0", wanted, Json("a0")));
        clock.advance(std::chrono::seconds(1));
        ASSERT_OK(store.put("ns", "a", wanted, Json("a")));
        ASSERT_OK(store.put("ns", "b", other, Json("b")));
        // Hashes the namespace, so that the next lookup reads without the lock.
        ASSERT_OK(store.find_equivalent("ns", other, "generic"));
        clock.advance(std::chrono::seconds(1));
        if (within) {
          clock.arm([&] { c.change(path, clock); });
        } else {
          c.change(path, clock);
        }
        const auto found = keyed ? store.get_entry_or_miss("ns", "a")
                                 : store.find_equivalent("ns", wanted, "generic");
        ASSERT_OK(found);
        const char* expected_key = keyed ? c.keyed_found_key : c.found_key;
        EXPECT_FALSE(clock.armed());
        if (expected_key == nullptr) {
          EXPECT_FALSE(found->has_value());
          answers.push_back(Json(nullptr));
        } else {
          ASSERT_TRUE(found->has_value());
          EXPECT_EQ((*found)->cache_key, expected_key);
          answers.push_back(Json{{"key", (*found)->cache_key},
                                 {"response", (*found)->response},
                                 {"hit_count", (*found)->hit_count}});
        }
        records.emplace_back();
        for (const auto& record : store.accesses()) records.back().push_back(record.to_json());
        rows.push_back(dump_rows(path));
      }
      EXPECT_EQ(answers[1], answers[0]);
      EXPECT_EQ(records[1], records[0]);
      EXPECT_EQ(rows[1], rows[0]);
    }
  }
}

// A miss, equivalent or keyed, writes nothing and takes no lock: it answers
// at once while another connection holds the write lock with a change not yet
// committed, and a hit on a row another connection wrote since is counted.
TEST_F(EquivalenceIndexTest, MissesAnswerWhileAnotherConnectionHoldsTheWriteLock) {
  const Json wanted = {{"task_id", "wanted"}};
  const std::string path = dir_.file("locked/cache.sqlite");
  auto store = open(path, CacheMode::ReadWrite);
  ASSERT_OK(store.put("ns", "b", Json{{"task_id", "other"}}, Json("b")));
  ASSERT_OK(store.find_equivalent("ns", Json{{"task_id", "other"}}, "generic"));
  auto writer = open(path, CacheMode::ReadWrite);
  auto holder = sqlite::Connection::open(path);
  ASSERT_OK(holder);
  ASSERT_OK(holder->exec(
      "BEGIN IMMEDIATE; UPDATE request_response_cache SET response_json = '\"b2\"'"));
  const auto missed = store.find_equivalent("ns", wanted, "generic");
  ASSERT_OK(missed);
  EXPECT_FALSE(missed->has_value());
  const auto keyed_miss = store.get_or_miss("ns", "w");
  ASSERT_OK(keyed_miss);
  EXPECT_FALSE(keyed_miss->has_value());
  ASSERT_OK(holder->exec("COMMIT"));
  ASSERT_OK(writer.put("ns", "w", wanted, Json("w")));
  const auto hit = store.find_equivalent("ns", wanted, "generic");
  ASSERT_OK(hit);
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->cache_key, "w");
  EXPECT_EQ(count_of(path, "SELECT hit_count FROM request_response_cache WHERE cache_key = 'w'"),
            1);
  EXPECT_EQ(store.misses(), 2u);
  EXPECT_EQ(store.hits(), 2u);
}

// A lookup that misses works the key out from the request's text; it must
// be the key of `cache_key_with_profile` for namespaces and profiles whose
// text needs escapes or trimming, whether the cache is off or not.
TEST_F(EquivalenceIndexTest, DigestsOfMissesHoldTheKeyOfTheRequest) {
  const char* const namespaces[] = {"gepa:run:rollout", "quote\"and\\slash", "\xc3\xa9t\xc3\xa9\n"};
  const char* const profiles[] = {"generic", " rollout_request ", "", "gepa_proposer",
                                  "tab\there"};
  // The second request holds members only the rollout rules remove.
  const Json requests[] = {
      {{"task_id", "t"}, {"run_id", "r"}, {"score", -0.0},
       {"text", "caf\xc3\xa9 \"q\""}, {"nan", std::nan("")}},
      {{"task_id", "t"}, {"usage", {{"n", 1}}}, {"context", "c"}, {"trace_dir", "/t"},
       {"api_key", "k"}, {"text", "bad \xff"}},
  };
  for (const CacheMode mode : {CacheMode::Off, CacheMode::ReadWrite}) {
    auto store = open(dir_.file("digests.sqlite"), mode);
    for (const Json& request : requests) {
      for (const char* ns : namespaces) {
        for (const char* profile : profiles) {
          SCOPED_TRACE(fmt::format("{} [{}] {} {}", ns, profile, cache::cache_mode_name(mode),
                                   cache::stable_json(request)));
          cache::RequestDigest digest;
          const auto found = store.find_equivalent(ns, request, profile, digest);
          ASSERT_OK(found);
          ASSERT_FALSE(found->has_value());
          EXPECT_EQ(digest.cache_key, RequestCache::cache_key_with_profile(ns, request, profile));
          // Asked whether it could answer (the namespace indexed by the lookup), the cache
          // that cannot gives the same key.
          std::string key;
          const auto answers = store.may_answer(ns, request, profile, &key);
          ASSERT_OK(answers);
          EXPECT_FALSE(*answers);
          EXPECT_EQ(key, digest.cache_key);
          // The miss's record carries the request's content hash.
          if (mode == CacheMode::ReadWrite) {
            ASSERT_TRUE(digest.request_hash.has_value());
            EXPECT_EQ(*digest.request_hash, cache::stable_value_hash(request));
            ASSERT_FALSE(store.accesses().empty());
            EXPECT_EQ(store.accesses().back().request_hash, cache::stable_value_hash(request));
          }
        }
      }
    }
  }
}

// Keys are written from the request's normalized text, never from a
// normalized copy; they must be the hash of the identity built as a value
// (schema version, namespace, trimmed profile, the request normalized as a
// value) for texts that need escapes or repairs, numbers of every kind,
// requests that are not objects, and normalizations that remove, redact,
// filter events or prepare a proposer's request.
TEST(RequestCacheKeyTest, KeysOfTheTextAreThoseOfTheIdentityValue) {
  const auto identity_key = [](std::string_view ns, const Json& request,
                               std::string_view profile) {
    const std::string_view trimmed = quarn_optimizer_platform::text::trim_whitespace(profile);
    Json identity = Json::object();
    identity["schema_version"] = cache::kRequestCacheSchemaVersion;
    identity["namespace"] = ns;
    identity["profile"] = trimmed.empty() ? std::string("generic") : std::string(trimmed);
    identity["request"] = cache::normalize_for_cache_profile(request, profile);
    return cache::stable_json_hash(identity);
  };
  Json deep = Json{{"leaf", -0.0}};
  for (int i = 0; i < 60; ++i) deep = Json{{"d", std::move(deep)}, {"run_id", i}};
  const Json requests[] = {
      Json{{"task_id", "t"}, {"run_id", "r"}, {"score", -0.0}, {"text", "caf\xc3\xa9 \"q\"\\"},
           {"nan", std::nan("")}, {"inf", -HUGE_VAL}},
      Json{{"bad text", "caf\xe9"}, {"k\xff", 1}, {"controls", "\x01\x1f\x7f\n\t"}},
      Json{{"Authorization", "Bearer x"},
           {"nested", {{"API_KEY", 1}, {"created_at", 2}, {"refresh_token", "t"}}},
           {"usage", {{"prompt_tokens", 3}}},
           {"trace_path", "/x"},
           {"context", "c"},
           {"submission_mode", "sync"},
           {"candidate", {{"submission_mode", "nested"}}}},
      Json{{"history", Json::array({Json{{"kind", " PLATFORM_CACHE_HIT "}},
                                    Json{{"type", "evaluation_cache_hit"}}, Json{{"kind", 7}},
                                    Json{{"kind", "step"}, {"n", 1}}})}},
      Json{{"run_artifact_dir", "/a"},
           {"proposal_artifact_dir", "/b"},
           {"rollout_trace_artifact_refs", Json::array({Json{{"path", "/p"}, {"id", 1}}, 3})},
           {"merge_evidence_artifacts",
            Json::array({Json{{"kind", "workspace_sqlite"}, {"path", "/w"}},
                         Json{{"kind", "frontier"}, {"path", "/f"}}, "x"})}},
      Json{{"numbers", Json::array({1, 1.0, std::numeric_limits<std::uint64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min(), 1e300, 5e-324,
                                    0.1})}},
      Json{{"deep", deep}},
      Json::array({1, "a", Json{{"cost_usd", 1}}}),
      Json("text"),
      Json(nullptr),
      Json(2.5),
  };
  const char* const namespaces[] = {"gepa:run:rollout", "quote\"and\\slash", "\xc3\xa9t\xc3\xa9\n"};
  const char* const profiles[] = {"generic",        " rollout_request ",   "",
                                  "gepa_proposer",  " gepa_proposer",      "gepa_workspace",
                                  "subagent_invocation", "custom",         "tab\there"};
  for (const Json& request : requests) {
    for (const char* ns : namespaces) {
      for (const char* profile : profiles) {
        SCOPED_TRACE(fmt::format("{} [{}] {}", ns, profile,
                                 request.dump(-1, ' ', false, Json::error_handler_t::replace)));
        EXPECT_EQ(RequestCache::cache_key_with_profile(ns, request, profile),
                  identity_key(ns, request, profile));
      }
    }
  }
}

// A digested write takes the hash the lookup made of the request where the
// stored text reads back as that request, and reads the text back elsewhere:
// requests whose text reads back as another value (a float that is not
// finite, text that is not UTF-8, nesting past the reader's limit) and rows
// listed under other rule sets must leave the rows of the full write.
TEST_F(EquivalenceIndexTest, DigestedWritesOfRequestsThatReadBackOtherwiseLeaveTheRowsOfFullOnes) {
  Json deep = Json{{"leaf", 1}};
  for (int i = 0; i < 140; ++i) deep = Json{{"d", std::move(deep)}};
  Json fairly_deep = Json{{"leaf", 1}};
  for (int i = 0; i < 60; ++i) fairly_deep = Json{{"d", std::move(fairly_deep)}};
  const Json requests[] = {
      Json{{"task_id", "plain"}, {"x", 0.5}},
      Json{{"task_id", "nan"}, {"x", std::nan("")}},
      Json{{"task_id", "infinite"}, {"x", Json::array({1, HUGE_VAL})}},
      Json{{"task_id", "bad text"}, {"x", "caf\xe9"}},
      Json{{"task_id", "bad key"}, {"k\xff", 1}},
      Json{{"task_id", "deep"}, {"x", deep}},
      Json{{"task_id", "fairly deep"}, {"x", fairly_deep}},
      Json{{"task_id", "negative zero"}, {"x", -0.0}, {"run_id", "r"}, {"context", "c"}},
  };
  const std::string full_path = dir_.file("readback/full.sqlite");
  const std::string digested_path = dir_.file("readback/digested.sqlite");
  auto full = open(full_path, CacheMode::ReadWrite);
  auto digested = open(digested_path, CacheMode::ReadWrite);
  for (const char* profile : kProfiles) {
    // Lists the namespace under the profile's rule set.
    ASSERT_OK(full.find_equivalent("ns", Json{{"task_id", "seed"}}, profile));
    ASSERT_OK(digested.find_equivalent("ns", Json{{"task_id", "seed"}}, profile));
  }
  for (const char* profile : kProfiles) {
    for (const Json& request : requests) {
      SCOPED_TRACE(std::string(profile) + " " + request["task_id"].get<std::string>());
      clock_.advance(std::chrono::milliseconds(1));
      cache::RequestDigest digest;
      ASSERT_OK(full.find_equivalent("ns", request, profile));
      const auto found = digested.find_equivalent("ns", request, profile, digest);
      ASSERT_OK(found);
      if (found->has_value()) continue;
      ASSERT_OK(full.put_with_metadata("ns", digest.cache_key, request, Json("r"), profile,
                                       Json::object()));
      ASSERT_OK(digested.put_with_metadata("ns", digest.cache_key, request, Json("r"), profile,
                                           Json::object(), digest));
    }
  }
  EXPECT_EQ(dump_rows(digested_path), dump_rows(full_path));
  ASSERT_EQ(digested.accesses().size(), full.accesses().size());
  for (std::size_t i = 0; i < full.accesses().size(); ++i) {
    EXPECT_EQ(digested.accesses()[i].to_json(), full.accesses()[i].to_json()) << i;
  }
  // Every request is found again, through the hashes either write left.
  for (const char* profile : kProfiles) {
    for (const Json& request : requests) {
      SCOPED_TRACE(std::string("again ") + profile + " " + request["task_id"].get<std::string>());
      const auto expected = full.find_equivalent("ns", request, profile);
      const auto found = digested.find_equivalent("ns", request, profile);
      ASSERT_OK(expected);
      ASSERT_OK(found);
      ASSERT_EQ(found->has_value(), expected->has_value());
      if (found->has_value()) {
        EXPECT_EQ((*found)->cache_key, (*expected)->cache_key);
      }
    }
  }
}

TEST(EqualityHashTest, EqualValuesShareAHash) {
  struct Case {
    const char* name;
    Json left;
    Json right;
    bool equal;
  };
  const Case cases[] = {
      {"minus zero", Json(-0.0), Json(0.0), true},
      {"NaN", Json(std::nan("")), Json(-std::nan("")), true},
      {"signed and unsigned", Json(static_cast<std::int64_t>(5)),
       Json(static_cast<std::uint64_t>(5)), true},
      {"integer and float", Json(1), Json(1.0), false},
      {"text and number", Json("1"), Json(1), false},
      {"nested", Json::parse(R"({"a": [1, {"b": -0.0}]})"), Json::parse(R"({"a": [1, {"b": 0.0}]})"),
       true},
      {"key against value", Json::parse(R"({"ab": ""})"), Json::parse(R"({"a": "b"})"), false},
      {"array split", Json::parse(R"([["a"], []])"), Json::parse(R"([[], ["a"]])"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quarn_optimizer_platform::json::same_value(c.left, c.right), c.equal);
    EXPECT_EQ(cache::equality_hash(c.left) == cache::equality_hash(c.right), c.equal);
  }
}

// The forms written in one walk over a request are those of its normalized
// copy: the canonical text, the hash and the readback, under every rule set
// (the proposer's preparation included), for requests each rule reaches and
// values no JSON text parses to.
TEST(NormalizedFormsTest, FormsAreThoseOfTheNormalizedCopy) {
  const auto nested = [](Json leaf, int levels, bool arrays) {
    for (int i = 0; i < levels; ++i) {
      leaf = arrays && i % 2 == 0 ? Json::array({std::move(leaf)}) : Json{{"d", std::move(leaf)}};
    }
    return leaf;
  };
  std::vector<Json> requests = {
      Json(nullptr), Json("top"), Json(std::nan("")), Json::array(), Json::object(),
      Json{{"x", HUGE_VAL}, {"y", -HUGE_VAL}, {"z", -0.0}},
      Json{{"bad text", "caf\xe9"}, {"k\xff", 1}, {"run_id", "\xff gone"}},
      Json{{"API_Key", "\xff"}, {"Token", Json::array({1})}, {"password_hint", nullptr}},
      Json{{"events", Json::array({Json{{"kind", "platform_cache_hit"}}, Json{{"type", " Evaluation_Cache_Hit "}},
                                   Json{{"kind", 3}}, Json{{"event_type", "x"}}, "s"})},
           {"usage", {{"n", 1}}}, {"trace_dir", "/t"}, {"submission_mode", "async"}},
      // Nesting about the readback's limit: the last level to read back,
      // the first not to, and a credential's stand-in on either side of it.
      nested(Json{{"leaf", 1}}, 63, true), nested(Json{{"leaf", 1}}, 64, false),
      nested(Json{{"api_key", "s"}}, 63, false), nested(Json{{"api_key", "s"}}, 64, true),
      nested(Json{{"run_id", "gone"}}, 64, false), nested(Json::array({std::nan("")}), 40, true),
      nested(Json{{"leaf", 1}}, 200, true),
      Json{{"u", std::uint64_t{18446744073709551615ULL}}, {"i", std::int64_t{-5}}, {"f", 1e300}},
  };
  // What the proposer's preparation reaches: the folders at the top only,
  // the paths of the two reference lists' object elements only (a "Path" is
  // another key), the database's evidence reference by its exact kind, and
  // the lists only when they are lists.
  const Json ref_list = Json::array(
      {Json{{"path", "/a"}, {"sha256", "s"}, {"Path", "/b"}}, Json{{"kind", "workspace_sqlite"}, {"path", "/x"}},
       "plain", Json::array({Json{{"path", "/nested"}}}), Json{{"bytes", 3}}});
  const Json merge_list = Json::array(
      {Json{{"kind", "workspace_sqlite"}, {"path", "/db"}, {"bytes", 9}},
       Json{{"kind", "Workspace_SQLite"}, {"path", "/other"}}, Json{{"kind", 7}, {"path", "/p"}},
       Json{{"kind", "frontier"}, {"path", "/f"}, {"sha256", "h"}}, "plain", nullptr});
  requests.push_back(Json{{"run_artifact_dir", "/r"}, {"proposal_artifact_dir", "/p"},
                          {"rollout_trace_artifact_refs", ref_list},
                          {"merge_evidence_artifacts", merge_list}, {"generation", 3},
                          {"workspace_root", "/w"}, {"api_key", "k"}});
  requests.push_back(Json{{"rollout_trace_artifact_refs", Json{{"path", "/not a list"}}},
                          {"merge_evidence_artifacts", "not a list"},
                          {"nested", Json{{"run_artifact_dir", "/kept below the top"},
                                          {"rollout_trace_artifact_refs", ref_list}}}});
  requests.push_back(Json{{"rollout_trace_artifact_refs", Json::array()},
                          {"merge_evidence_artifacts", Json::array({merge_list[0]})}});
  requests.push_back(Json{{"candidates", Json::array({Json{{"candidate_id", "c"}, {"path", "/kept"}}})},
                          {"minibatch_failures", Json::array()}});
  requests.push_back(Json::array({Json{{"run_artifact_dir", "/in a list"}}}));
  requests.push_back(Json{
      {"candidates", Json::array({Json{{"candidate_id", "a"}, {"run_id", "gone"}, {"api_key", "k"},
                                       {"path", "/kept"}, {"scores", Json::array({0.5, -0.0, 1e300})}},
                                  "plain", Json::array({Json{{"ts", 1}}}), nullptr, Json::object()})},
      {"parent", Json{{"candidate_id", "a"}}}, {"run_artifact_dir", "/r"}});
  requests.push_back(Json{{"candidates", Json{{"not", "a list"}}}});
  requests.push_back(Json{{"merge_evidence_artifacts", Json::array({Json{{"path", HUGE_VAL}}})},
                          {"rollout_trace_artifact_refs", Json::array({Json{{"path", "\xff"}, {"k", "\xff"}}})}});
  RequestMaker maker(11);
  for (int i = 0; i < 300; ++i) requests.push_back(maker.make());
  for (const char* profile : {"generic", "rollout_request", " rollout_request ", "gepa_workspace",
                              "subagent_invocation", "gepa_proposer", " gepa_proposer", "",
                              "other"}) {
    for (const Json& request : requests) {
      SCOPED_TRACE(std::string("'") + profile + "' " +
                   quarn_optimizer_platform::json::write_compact(request).substr(0, 120));
      const Json normalized = cache::normalize_for_cache_profile(request, profile);
      const cache::NormalizedForms forms = cache::normalized_forms(request, profile);
      EXPECT_EQ(forms.text, cache::stable_json(normalized));
      EXPECT_EQ(cache::equality_form::hash(forms.equality_form), cache::equality_hash(normalized));
      EXPECT_EQ(forms.reads_back, cache::reads_back_whole(normalized));
      EXPECT_EQ(forms.generic_text_same,
                forms.text == cache::normalized_cache_text(request, "generic"));
      if (std::string_view(profile) != "gepa_proposer") continue;
      // Written with the candidates' texts known, each or some of them.
      for (const std::size_t every : {std::size_t{1}, std::size_t{2}}) {
        std::vector<std::string> known;
        const std::string text = cache::proposer_request_text(
            request, [&](std::size_t index, const Json& element) -> const std::string* {
              if (index % every != 0) return nullptr;
              known.push_back(cache::proposer_candidate_text(element));
              return &known.back();
            });
        EXPECT_EQ(text, forms.text) << "every " << every;
      }
    }
  }
}

TEST(NormalizationRuleSetTest, ProfilesWithTheSameRulesNormalizeAlike) {
  struct Case {
    const char* profile;
    const char* rule_set;
  };
  const Case cases[] = {
      {"generic", "generic"},           {"", "generic"},
      {"custom", "generic"},            {" gepa_proposer", "generic"},
      {"gepa_proposer", "gepa_proposer"}, {" rollout_request ", "rollout_request"},
      {"gepa_workspace", "gepa_workspace"}, {"subagent_invocation", "subagent_invocation"},
      {"Rollout_Request", "generic"},
  };
  RequestMaker maker(3);
  std::vector<Json> requests;
  for (int i = 0; i < 200; ++i) requests.push_back(maker.make());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(cache::normalization_rule_set(c.profile), c.rule_set);
    for (const Json& request : requests) {
      ASSERT_TRUE(quarn_optimizer_platform::json::same_value(
          cache::normalize_for_cache_profile(request, c.profile),
          cache::normalize_for_cache_profile(request, c.rule_set)));
    }
  }
}

// The index hash is the number spelled by the first 16 hex digits of the
// form's SHA-256, as a signed 64-bit value: forms whose digest starts with a
// set top bit give negative hashes.
TEST(EqualityFormHash, IsTheLeadingHexDigitsOfTheDigestAsSignedNumber) {
  bool saw_negative = false;
  bool saw_positive = false;
  std::vector<std::string> forms = {"", std::string(1, '\0'), std::string(64, '\xff')};
  for (int i = 0; i < 64; ++i) forms.push_back(std::string(static_cast<std::size_t>(i), 'a' + i % 26));
  for (const std::string& form : forms) {
    const std::uint64_t leading =
        std::stoull(quarn_optimizer_platform::digest::sha256_hex(form).substr(0, 16), nullptr, 16);
    const std::int64_t hash = cache::equality_form::hash(form);
    EXPECT_EQ(hash, static_cast<std::int64_t>(leading)) << form.size();
    (hash < 0 ? saw_negative : saw_positive) = true;
  }
  EXPECT_TRUE(saw_negative);
  EXPECT_TRUE(saw_positive);
}

}  // namespace
