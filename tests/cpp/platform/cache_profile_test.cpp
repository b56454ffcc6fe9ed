/*
 * Checks the bookkeeping of the request cache: the counters it keeps while open, the access
 * records that lookups and writes append, and the JSON forms of both. The tests that need a cache
 * open one on a scratch database through the fixture, drive it with puts and lookups, and compare
 * profile() and accesses() with counts worked out by hand. Others build a profile directly or call
 * the helpers, so ids, totals and metadata rules are checked without a database. The last two
 * write the profile file, first for its exact bytes and then with faults injected into the file
 * system.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/cache.hpp"
#include "platform/base/system.hpp"
#include "support/scratch_dir.hpp"

namespace cache = quarn_optimizer_platform::cache;
using cache::CacheMode;
using cache::RequestCache;
using quarn_optimizer_platform::Json;

namespace {

// GoogleTest builds a new fixture for each test, so no database or counter carries over. A cache
// is handed the address of clock_, so it must not outlive the fixture; the tests keep it as a
// local of the test body, which is destroyed first.
class CacheProfileTest : public ::testing::Test {
 protected:
  std::string db_path() const { return dir_.file("request_cache.sqlite"); }

  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
  // function that returns one. A failed open is therefore reported, and value() is still called
  // afterwards.
  RequestCache open(CacheMode mode, std::uint64_t max_bytes = 0) {
    auto opened = RequestCache::open_with_max_bytes(db_path(), mode, max_bytes, {&clock_});
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return std::move(opened).value();
  }

  quarn_test::ScratchDir dir_{"cache_profile_test"};
  quarn_optimizer_platform::system::ManualClock clock_;
};

// The seven calls give one miss, three writes, two hits and one more miss. The second put to key_b
// replaces its row, which is why writes reaches 3 while entries stays at 2.
TEST_F(CacheProfileTest, ProfileCountsEntriesAndAccesses) {
  auto cache = open(CacheMode::ReadWrite, 1u << 30);
  const Json request_a = {{"prompt", "a"}};
  const Json request_b = {{"prompt", "b"}};
  const std::string key_a = RequestCache::cache_key("gepa:run", request_a);
  const std::string key_b = RequestCache::cache_key("gepa:run", request_b);
  ASSERT_FALSE(cache.get_or_miss("gepa:run", key_a).value().has_value());      // miss
  ASSERT_TRUE(cache.put("gepa:run", key_a, request_a, Json("A")).ok());          // write
  ASSERT_TRUE(cache.put("gepa:run", key_b, request_b, Json("B")).ok());          // write
  ASSERT_TRUE(cache.put("gepa:run", key_b, request_b, Json("B2")).ok());         // write, same row
  ASSERT_TRUE(cache.get_or_miss("gepa:run", key_a).value().has_value());       // hit
  ASSERT_TRUE(cache.find_equivalent("gepa:run", request_b, "generic").value());  // hit
  // Nothing equivalent to prompt "c" is stored, so this search is the second miss; a failed
  // find_equivalent counts just as a failed get_or_miss does.
  ASSERT_FALSE(cache.find_equivalent("gepa:run", Json{{"prompt", "c"}}, "generic").value());

  const auto profile = cache.profile();
  ASSERT_TRUE(profile.ok()) << profile.error().to_string();
  EXPECT_EQ(profile->mode, "readwrite");
  EXPECT_EQ(profile->path, db_path());
  EXPECT_EQ(profile->entries, 2u);
  EXPECT_EQ(profile->hits, 2u);
  EXPECT_EQ(profile->misses, 2u);
  EXPECT_EQ(profile->writes, 3u);
  EXPECT_EQ(profile->max_bytes, 1u << 30);
  // The database with its write-ahead log and the log's index.
  std::uintmax_t files = 0;
  // Measured while the cache is still open, because SQLite normally removes the log and its index
  // when the last connection closes. The existence check lets a file that is not there count as
  // zero.
  for (const std::string& file : {db_path(), db_path() + "-wal", db_path() + "-shm"}) {
    if (std::filesystem::exists(file)) files += std::filesystem::file_size(file);
  }
  EXPECT_EQ(profile->size_bytes, files);
  EXPECT_TRUE(std::filesystem::exists(db_path() + "-wal"));
  EXPECT_GT(profile->size_bytes, 0u);
  EXPECT_EQ(cache.accesses().size(), 7u);

  const auto record = cache::CacheProfileRecord::from_profile(*profile);
  EXPECT_EQ(record.total_accesses, 7u);
  EXPECT_EQ(record.entries, 2u);
  // The id is made from the path and the mode, in that order, and from none of the counters.
  EXPECT_EQ(record.cache_profile_id,
            cache::stable_id("cacheprofile", {db_path(), "readwrite"}));
  const Json written = record.to_json();
  EXPECT_EQ(written["schema_version"], "cache_profile_record.v1");
  EXPECT_EQ(written["profile"], profile->to_json());
  // The member count catches a field that is added to or dropped from the JSON form without this
  // test being updated.
  EXPECT_EQ(written.size(), 10u);
}

TEST_F(CacheProfileTest, ProfileRecordTotalsAndIdentity) {
  // The members run mode, path, size_bytes, max_bytes, entries, hits, misses, writes. Total
  // accesses are then 3 + 2 + 4 = 9; the 5 entries do not count.
  cache::CacheProfile profile{"readonly", "/runs/r1/request_cache.sqlite", 10, 0, 5, 3, 2, 4};
  const auto record = cache::CacheProfileRecord::from_profile(profile);
  EXPECT_EQ(record.total_accesses, 9u);
  EXPECT_EQ(record.mode, "readonly");
  // Changed counters must leave the id alone, so profiles taken at different moments of one cache
  // share it. Changing the mode must give another id.
  cache::CacheProfile busier = profile;
  busier.hits = 100;
  busier.entries = 50;
  EXPECT_EQ(cache::CacheProfileRecord::from_profile(busier).cache_profile_id,
            record.cache_profile_id);
  busier.mode = "readwrite";
  EXPECT_NE(cache::CacheProfileRecord::from_profile(busier).cache_profile_id,
            record.cache_profile_id);
}

TEST_F(CacheProfileTest, OffCacheProfileMeasuresWhateverFilesExist) {
  auto cache = open(CacheMode::Off);
  // With mode Off, opening leaves nothing on disk to measure, so the files written below account
  // for the whole size.
  EXPECT_EQ(cache.profile()->size_bytes, 0u);
  {
    // The inner scope closes both streams, which flushes them before the sizes are read. The
    // contents need not be a valid log, since only the lengths count: 123 + 7 = 130, with no main
    // database file present.
    std::ofstream wal(db_path() + "-wal", std::ios::binary);
    wal << std::string(123, 'w');
    std::ofstream shm(db_path() + "-shm", std::ios::binary);
    shm << std::string(7, 's');
  }
  const auto profile = cache.profile();
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->mode, "off");
  EXPECT_EQ(profile->entries, 0u);
  EXPECT_EQ(profile->hits + profile->misses + profile->writes, 0u);
  EXPECT_EQ(profile->size_bytes, 130u);
}

TEST_F(CacheProfileTest, AccessRecordsCarrySequenceIdsAndHashes) {
  auto cache = open(CacheMode::ReadWrite);
  const std::string ns = "gepa:run-1:rollout";
  const Json request = {{"prompt", "p"}, {"run_id", "r"}};
  const std::string key = RequestCache::cache_key(ns, request);
  ASSERT_FALSE(cache.get_or_miss(ns, key).value().has_value());
  // The profile argument differs from the cache_profile in the metadata on purpose, to show which
  // of the two is recorded.
  ASSERT_TRUE(cache.put_with_metadata(ns, key, request, Json("out"), " rollout_request ",
                                      Json{{"cache_profile", "x"}, {"note", 1}})
                  .ok());
  ASSERT_TRUE(cache.get_or_miss(ns, key).value().has_value());

  const auto& accesses = cache.accesses();
  ASSERT_EQ(accesses.size(), 3u);
  const auto& miss = accesses[0];
  EXPECT_EQ(miss.schema_version, "cache_access_record.v1");
  EXPECT_EQ(miss.sequence_number, 1u);
  // The sequence number is hashed as text ahead of the namespace, key and action, so repeated
  // accesses to one key still get different ids.
  EXPECT_EQ(miss.cache_access_id, cache::stable_id("cacheaccess", {"1", ns, key, "miss"}));
  EXPECT_EQ(miss.boundary, "rollout");
  EXPECT_EQ(miss.mode, "readwrite");
  EXPECT_EQ(miss.status, "completed");
  // get_or_miss receives a key and no request, so a miss has nothing to hash.
  EXPECT_FALSE(miss.request_hash.has_value());
  EXPECT_FALSE(miss.response_hash.has_value());
  EXPECT_EQ(miss.metadata, Json::object());

  const auto& write = accesses[1];
  EXPECT_EQ(write.sequence_number, 2u);
  EXPECT_EQ(write.action, "write");
  // A metadata object that names its profile keeps it.
  EXPECT_EQ(write.metadata, Json({{"cache_profile", "x"}, {"note", 1}}));
  EXPECT_EQ(write.request_hash, cache::stable_value_hash(request));
  EXPECT_EQ(write.response_hash, cache::stable_value_hash(Json("out")));

  const auto& hit = accesses[2];
  EXPECT_EQ(hit.cache_access_id, cache::stable_id("cacheaccess", {"3", ns, key, "hit"}));
  // This lookup passed no metadata; what the record shows was stored with the entry by the put.
  EXPECT_EQ(hit.metadata, Json({{"cache_profile", "x"}, {"note", 1}}));
  // The stored request was normalized, so its hash matches the caller's.
  EXPECT_EQ(hit.request_hash, write.request_hash);

  const Json json = miss.to_json();
  // A hash that is absent is written as null and its member kept, so the form has twelve members
  // for a miss too.
  EXPECT_TRUE(json["request_hash"].is_null());
  EXPECT_EQ(json["namespace"], ns);
  EXPECT_EQ(json.size(), 12u);

  // Sequence numbers start again with a new opening.
  auto reopened = open(CacheMode::ReadWrite);
  // The first cache is still open here. The entry is found through the shared database, while the
  // numbering belongs to one opening.
  ASSERT_TRUE(reopened.get_or_miss(ns, key).value().has_value());
  EXPECT_EQ(reopened.accesses().front().sequence_number, 1u);
}

TEST_F(CacheProfileTest, RecordsReadBackFromTheirJson) {
  auto cache = open(CacheMode::ReadWrite);
  // One write and one miss, so the loop reads back a record with hashes and one without.
  ASSERT_TRUE(cache.put("ns", "k", Json{{"q", 1}}, Json("a")).ok());
  ASSERT_FALSE(cache.get_or_miss("ns", "absent").value().has_value());
  for (const auto& access : cache.accesses()) {
    const auto read = cache::CacheAccessRecord::from_value(access.to_json());
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->to_json(), access.to_json());
    EXPECT_EQ(read->request_hash, access.request_hash);
  }
  const auto record = cache::CacheProfileRecord::from_profile(cache.profile().value());
  const auto read = cache::CacheProfileRecord::from_value(record.to_json());
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->to_json(), record.to_json());
  EXPECT_EQ(read->profile.size_bytes, record.profile.size_bytes);

  // A missing counter is refused with an error that names it, and is not read as zero.
  Json without_entries = record.profile.to_json();
  without_entries.erase("entries");
  const auto refused = cache::CacheProfile::from_value(without_entries);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "json error: missing field `entries`");
}

TEST(CacheBoundaryTest, TextAfterTheLastColon) {
  struct Case {
    const char* namespace_;
    const char* boundary;
  };
  // Text without a colon is its own boundary, and a trailing colon gives an empty one.
  const Case cases[] = {
      {"gepa:run:rollout", "rollout"}, {"plain", "plain"}, {"gepa:run:", ""}, {"", ""}, {":x", "x"}};
  for (const Case& c : cases) {
    EXPECT_EQ(cache::cache_boundary(c.namespace_), c.boundary) << c.namespace_;
  }
}

TEST(CacheAccessMetadataTest, AddsTheTrimmedProfileOnlyWhenAbsent) {
  EXPECT_EQ(cache::cache_access_metadata(" rollout_request ", Json::object()),
            Json({{"cache_profile", "rollout_request"}}));
  EXPECT_EQ(cache::cache_access_metadata("  ", Json{{"a", 1}}),
            Json({{"a", 1}, {"cache_profile", "generic"}}));
  // The test is for the key and not for its value, so an explicit null is kept. In the row above,
  // a blank profile falls back to "generic".
  EXPECT_EQ(cache::cache_access_metadata("gepa_proposer", Json{{"cache_profile", nullptr}}),
            Json({{"cache_profile", nullptr}}));
}

TEST_F(CacheProfileTest, ProfileFileIsPrettyJsonWithSortedKeys) {
  // The limit is 2 to the 32, so a writer that narrowed it to 32 bits would print 0.
  const cache::CacheProfile profile{"readwrite", "/r/request_cache.sqlite", 8192, 4294967296ull,
                                    2, 1, 0, 2};
  ASSERT_TRUE(cache::write_cache_profile_file(dir_.path().string(), profile).ok());
  std::ifstream in(dir_.file("cache_profile.json"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "{\n"
            "  \"entries\": 2,\n"
            "  \"hits\": 1,\n"
            "  \"max_bytes\": 4294967296,\n"
            "  \"misses\": 0,\n"
            "  \"mode\": \"readwrite\",\n"
            "  \"path\": \"/r/request_cache.sqlite\",\n"
            "  \"size_bytes\": 8192,\n"
            "  \"writes\": 2\n"
            "}\n");
  // The missing directory is not created, and the error gives the full path of the file.
  const auto missing_dir = cache::write_cache_profile_file(dir_.file("absent"), profile);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_NE(missing_dir.error().to_string().find(dir_.file("absent/cache_profile.json")),
            std::string::npos);
}

// A crash or a full disk while the profile is rewritten leaves the last
// complete profile, never a torn one.
TEST_F(CacheProfileTest, AFailedRewriteKeepsTheOldProfile) {
  const cache::CacheProfile first{"readwrite", "/r/c.sqlite", 1, 2, 3, 4, 5, 6};
  const cache::CacheProfile second{"readonly", "/r/c.sqlite", 10, 20, 30, 40, 50, 60};
  ASSERT_TRUE(cache::write_cache_profile_file(dir_.path().string(), first).ok());
  const std::string path = dir_.file("cache_profile.json");
  std::ifstream in(path, std::ios::binary);
  std::stringstream before;
  before << in.rdbuf();
  quarn_optimizer_platform::files::FaultyFileSystem faulty;
  // The first attempt fails while writing and the second at the rename, so both steps are shown to
  // leave the old file alone.
  faulty.fail_write_after(10);
  auto torn = cache::write_cache_profile_file(dir_.path().string(), second, faulty);
  ASSERT_FALSE(torn.ok());
  EXPECT_NE(torn.error().to_string().find(path), std::string::npos);
  // Without this the write fault would strike again and the rename would never be reached.
  faulty.clear_faults();
  faulty.fail_rename();
  ASSERT_FALSE(cache::write_cache_profile_file(dir_.path().string(), second, faulty).ok());
  std::ifstream again(path, std::ios::binary);
  std::stringstream after;
  after << again.rdbuf();
  EXPECT_EQ(after.str(), before.str());
  // Comparing with the text built from the first profile rules out that both reads were equal only
  // because both were empty.
  EXPECT_EQ(after.str(), cache::cache_profile_file_text(first));
}

}  // namespace
