#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cache.hpp"
#include "platform/base/files.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/system.hpp"
#include "support/descriptor_exhaustion.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace cache = quarn_optimizer_platform::cache;
namespace files = quarn_optimizer_platform::files;
namespace sqlite = quarn_optimizer_platform::sqlite;
namespace system_ = quarn_optimizer_platform::system;
using cache::CacheMode;
using cache::RequestCache;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;

namespace {

// Reports each real file at twice its size, so that a write whose texts pass
// the check beforehand still leaves the file set over the cap.
class DoubledFileSizes final : public files::PosixFileSystem {
 public:
  // Errors and missing files pass through unchanged, and only a size that exists is doubled. A
  // file of 4096 bytes is thus reported as 8192, while an absent log still counts as absent.
  Result<std::optional<std::uint64_t>> size(const std::filesystem::path& path) const override {
    auto size = files::PosixFileSystem::size(path);
    if (!size.ok() || !size->has_value()) return size;
    return std::optional<std::uint64_t>(**size * 2);
  }
};

// Reports fixed sizes for the listed paths and "missing" for every other.
class FixedFileSizes final : public files::PosixFileSystem {
 public:
  // Keys are compared as the exact text of the path, so a test has to list "-wal" and "-shm"
  // separately when they should count.
  std::map<std::string, std::uint64_t> sizes;

  Result<std::optional<std::uint64_t>> size(const std::filesystem::path& path) const override {
    const auto found = sizes.find(path.string());
    // A missing file is a successful result holding no size, not an error. The cache can therefore
    // add up its files when only the database file is listed.
    if (found == sizes.end()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(found->second);
  }
};

// Fixed sizes, counting how often they are read.
class CountedFileSizes final : public files::PosixFileSystem {
 public:
  std::map<std::string, std::uint64_t> sizes;
  // Mutable because size() is const in the base class, yet each call has to be counted. A query
  // about a path that is not listed counts too.
  mutable int reads = 0;

  Result<std::optional<std::uint64_t>> size(const std::filesystem::path& path) const override {
    ++reads;
    const auto found = sizes.find(path.string());
    if (found == sizes.end()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(found->second);
  }
};

// The "run_id" is there to be dropped: normalization leaves it out of the stored request and of
// the key, so the stored text is {"prompt":"p","task_id":"t1"}, 29 bytes.
const Json kRequest = Json::parse(R"({"task_id": "t1", "prompt": "p", "run_id": "r1"})");
const Json kResponse = Json::parse(R"({"score": 0.5})");

// The real file system, noting the size of each file whose writeback starts.
class NotedWritebacks final : public files::PosixFileSystem {
 public:
  // Path and size at the moment of each call, in call order. Mutable because the overridden method
  // is const.
  mutable std::vector<std::pair<std::string, std::uint64_t>> started;

  Status start_writeback(const std::filesystem::path& path) const override {
    // The size is taken from the real file before the base class is called, so it shows how far
    // the file had grown when its writeback was asked for.
    started.emplace_back(path.string(), std::filesystem::file_size(path));
    return files::PosixFileSystem::start_writeback(path);
  }
};

// Shared ground for the cache tests. Caches are handed a pointer to the clock here, and in some
// tests to a local file system object, so those objects have to be declared before the cache that
// uses them.
class RequestCacheTest : public ::testing::Test {
 protected:
  // The "cache" subdirectory does not exist at first. Tests can so see whether an opening creates
  // it, and a test that uses raw() before any read-write opening has to create it itself.
  std::string db_path() const { return dir_.file("cache/request_cache.sqlite"); }

  // Meant for openings that must succeed; a test that expects a refusal calls open_with_max_bytes
  // directly to look at the error. A cap of 0 means no cap.
  RequestCache open(CacheMode mode, std::uint64_t max_bytes = 0,
                    const files::FileSystem* sizes = nullptr) {
    auto opened = RequestCache::open_with_max_bytes(db_path(), mode, max_bytes,
                                                    {&clock_, sizes});
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return std::move(opened).value();
  }

  // A connection beside the cache, with none of its checks or counters. It sees committed data
  // only, which is why a row read through it proves that the cache's write has reached the file.
  sqlite::Connection raw() {
    auto connection = sqlite::Connection::open(db_path());
    EXPECT_TRUE(connection.ok());
    return std::move(connection).value();
  }

  // The access time is optional because the column stays NULL until the first hit, which has to be
  // told apart from a time of zero.
  struct Row {
    std::string request_json, response_json, metadata_json;
    double created_at = 0, updated_at = 0;
    std::optional<double> last_accessed_at;
    std::int64_t hit_count = 0;
  };
  // Namespace and key together are the table's primary key, so one step is enough. If the row is
  // absent, the check on step() fails the test.
  Row row(const std::string& ns, const std::string& key) {
    auto connection = raw();
    auto select = connection.prepare(
        "SELECT request_json, response_json, metadata_json, created_at, updated_at, "
        "last_accessed_at, hit_count FROM request_response_cache "
        "WHERE namespace = ?1 AND cache_key = ?2");
    EXPECT_TRUE(select.ok());
    EXPECT_TRUE(select->bind_text(1, ns).ok());
    EXPECT_TRUE(select->bind_text(2, key).ok());
    EXPECT_TRUE(select->step().value());
    return Row{select->column_text(0).value(), select->column_text(1).value(),
               select->column_text(2).value(), select->column_double(3).value(),
               select->column_double(4).value(), select->column_optional_double(5).value(),
               select->column_int64(6).value()};
  }

  // Tests compare this with stored REAL columns by plain equality. That works because SQLite keeps
  // a REAL as an 8-byte double, so the value comes back exactly as it was written.
  double now_seconds() const {
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
  }

  quarn_test::ScratchDir dir_{"request_cache_test"};
  system_::ManualClock clock_;
};

TEST_F(RequestCacheTest, ReadWriteOpeningAtTheCapIsFullWhileReadOnlyOpens) {
  { auto created = open(CacheMode::ReadWrite); }
  FixedFileSizes sizes;
  // The cap is held against the sum of the three files, 600 + 300 + 100 = 1000, and not against
  // the database file alone.
  sizes.sizes = {{db_path(), 600}, {db_path() + "-wal", 300}, {db_path() + "-shm", 100}};

  struct Case {
    const char* name;
    CacheMode mode;
    std::uint64_t max_bytes;
    bool full;
  };
  // Reaching the cap already counts as full: 1000 against a cap of 1000 is refused, and 1000
  // against 1001 opens. A cap of 0 switches the check off, and read-only openings skip it because
  // they add nothing to the files.
  const Case cases[] = {
      {"read-write at the cap", CacheMode::ReadWrite, 1000, true},
      {"read-write over the cap", CacheMode::ReadWrite, 999, true},
      {"read-write below the cap", CacheMode::ReadWrite, 1001, false},
      {"read-write without a cap", CacheMode::ReadWrite, 0, false},
      {"read-only at the cap", CacheMode::ReadOnly, 1000, false},
      {"read-only over the cap", CacheMode::ReadOnly, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = RequestCache::open_with_max_bytes(db_path(), c.mode, c.max_bytes,
                                                    {&clock_, &sizes});
    if (!c.full) {
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      EXPECT_TRUE(opened->has_store());
      continue;
    }
    ASSERT_FALSE(opened.ok());
    const auto* full = opened.error().get_if<quarn_optimizer_platform::error::CacheFullKind>();
    ASSERT_NE(full, nullptr);
    // The error names the database path even though its size covers the log and shared-memory
    // files as well.
    EXPECT_EQ(full->path, db_path());
    EXPECT_EQ(full->size_bytes, 1000u);
    EXPECT_EQ(full->max_bytes, c.max_bytes);
  }
}

// A cache kept open goes on as an opening with the same arguments only:
// reopened, it counts and records only what is asked of it from then on, as
// a new opening does, while it still reads and writes the file.
TEST_F(RequestCacheTest, AKeptCacheReopensAsANewOpeningOfTheSameFile) {
  auto cache = open(CacheMode::ReadWrite, 1 << 20);
  ASSERT_TRUE(cache.put("ns", "k1", kRequest, kResponse).ok());
  ASSERT_TRUE(cache.get_or_miss("ns", "k1").ok());
  // Appends an access record by hand. The action says "hit", yet the counter checked next is still
  // 1, from the lookup above: recording an access does not count it.
  cache.record_access("ns", "k1", "lookup", "hit", &kRequest, &kResponse, Json::object());
  ASSERT_EQ(cache.hits(), 1u);
  ASSERT_EQ(cache.writes(), 1u);
  ASSERT_FALSE(cache.accesses().empty());

  // Clocks are compared by address. The other clock below is a separate object, and that alone is
  // enough to refuse the reopening.
  const cache::RequestCacheOptions same{&clock_, nullptr};
  system_::ManualClock other_clock;
  struct Case {
    const char* name;
    std::string path;
    CacheMode mode;
    std::uint64_t max_bytes;
    cache::RequestCacheOptions options;
    bool reopens;
  };
  // Each case after the first changes exactly one argument, so a comparison that left that
  // argument out would show up under its name.
  const Case cases[] = {
      {"same arguments", db_path(), CacheMode::ReadWrite, 1 << 20, same, true},
      {"another file", dir_.file("cache/other.sqlite"), CacheMode::ReadWrite, 1 << 20, same,
       false},
      {"another mode", db_path(), CacheMode::ReadOnly, 1 << 20, same, false},
      {"another cap", db_path(), CacheMode::ReadWrite, 1 << 21, same, false},
      {"another clock", db_path(), CacheMode::ReadWrite, 1 << 20, {&other_clock, nullptr}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asking has no effect on the cache, so the same object can answer for one case after another.
    EXPECT_EQ(cache.can_reopen_as(c.path, c.mode, c.max_bytes, c.options), c.reopens);
  }
  {
    // Reopening while a group is open would drop the state that its commit still needs, so the
    // answer stays no from the group's start until it is committed, whether or not it has written.
    auto group = cache.write_group();
    EXPECT_FALSE(cache.can_reopen_as(db_path(), CacheMode::ReadWrite, 1 << 20, same))
        << "a group is open";
    ASSERT_TRUE(cache.put("ns", "k2", kRequest, kResponse).ok());
    EXPECT_FALSE(cache.can_reopen_as(db_path(), CacheMode::ReadWrite, 1 << 20, same))
        << "a group has written";
    ASSERT_TRUE(group.commit().ok());
  }

  ASSERT_TRUE(cache.can_reopen_as(db_path(), CacheMode::ReadWrite, 1 << 20, same));
  // The call consumes the old object, so from here on only the returned cache may be used.
  auto reopened = std::move(cache).reopened();
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ(reopened->hits(), 0u);
  EXPECT_EQ(reopened->misses(), 0u);
  EXPECT_EQ(reopened->writes(), 0u);
  EXPECT_TRUE(reopened->accesses().empty());
  ASSERT_TRUE(reopened->has_store());
  // "k2" was written in the group before the reopening. Finding it shows that the reopened cache
  // still works on the same file, and the single hit shows that counting began again at zero.
  ASSERT_OK_AND_ASSIGN(const auto found, reopened->get_or_miss("ns", "k2"));
  EXPECT_EQ(found, kResponse);
  EXPECT_EQ(reopened->hits(), 1u);

  // Its file removed, it no longer serves an opening of the path.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path() + suffix);
  // On POSIX an open connection goes on working after its file's name is removed, so the
  // connection itself would not reveal the change. The answer has to come from looking at the
  // path. Removing a "-wal" or "-shm" that is not there is no error.
  EXPECT_FALSE(reopened->can_reopen_as(db_path(), CacheMode::ReadWrite, 1 << 20, same));
}

TEST_F(RequestCacheTest, WriteThatWouldReachTheCapFailsBeforeWriting) {
  FixedFileSizes sizes;
  sizes.sizes = {{db_path(), 500}};
  Json metadata = {{"source", "test"}};
  // The check before a write adds the three texts as they will be stored: 29 bytes of normalized
  // request, 13 of response and 43 of metadata with its profile, 85 in all. Measuring the raw
  // request would count the dropped "run_id" as well.
  const std::uint64_t incoming =
      cache::stable_json(cache::normalize_for_cache_profile(kRequest, "generic")).size() +
      cache::stable_json(kResponse).size() +
      cache::stable_json(cache::cache_access_metadata("generic", metadata)).size();
  const std::string key = RequestCache::cache_key("ns", kRequest);
  {
    // With 500 bytes on file the write would bring the total to 585, equal to the cap, so it is
    // refused. The opening itself passes, as 500 is below 585.
    auto at_cap = open(CacheMode::ReadWrite, 500 + incoming, &sizes);
    const auto refused = at_cap.put_with_metadata("ns", key, kRequest, kResponse, "generic",
                                                  metadata);
    ASSERT_FALSE(refused.ok());
    // The reported size is the total the write would have reached, not the 500 bytes the files
    // have now.
    EXPECT_EQ(refused.error().to_string(),
              "cache full path=" + db_path() + " size=" + std::to_string(500 + incoming) +
                  " max=" + std::to_string(500 + incoming));
    // The refusal comes before anything is stored, so there is no count, no access record and no
    // row.
    EXPECT_EQ(at_cap.writes(), 0u);
    EXPECT_TRUE(at_cap.accesses().empty());
    EXPECT_EQ(at_cap.profile()->entries, 0u);
  }
  // One byte more of cap lets the same write through: 585 is below 586. The listed size stays
  // fixed at 500, so the check after the write passes too.
  auto below_cap = open(CacheMode::ReadWrite, 501 + incoming, &sizes);
  ASSERT_TRUE(below_cap.put_with_metadata("ns", key, kRequest, kResponse, "generic", metadata).ok());
  EXPECT_EQ(below_cap.writes(), 1u);
  EXPECT_EQ(below_cap.profile()->entries, 1u);
}

TEST_F(RequestCacheTest, WritesReadTheFileSizesAgainOnlyAfterSomeoneWrote) {
  CountedFileSizes sizes;
  sizes.sizes = {{db_path(), 1000}};
  const std::uint64_t incoming =
      cache::stable_json(cache::normalize_for_cache_profile(kRequest, "generic")).size() +
      cache::stable_json(kResponse).size() +
      cache::stable_json(cache::cache_access_metadata("generic", Json::object())).size();
  // The texts come to 69 bytes, so the cap is 1470. At a file size of 1000 the check sees 1069 and
  // passes; at the later size of 1500 it sees 1569 and refuses.
  auto cache = open(CacheMode::ReadWrite, 1401 + incoming, &sizes);
  ASSERT_TRUE(cache.put("ns", "k1", kRequest, kResponse).ok());
  // The sizes measured after a write serve the check before the next one.
  const int before = sizes.reads;
  ASSERT_TRUE(cache.put("ns", "k2", kRequest, kResponse).ok());
  // Three reads are one measurement of the database, log and shared-memory files, made after the
  // write. A check that measured again before the write would make it six.
  EXPECT_EQ(sizes.reads - before, 3);
  // Another connection's commit makes the next check measure again, and its
  // figures are exact.
  sizes.sizes[db_path()] = 1500;
  {
    // The commit from outside is what tells the cache that its remembered sizes are out of date.
    // Changing the reported size alone would go unnoticed until the cache measured again after a
    // write of its own.
    auto connection = raw();
    ASSERT_TRUE(connection.exec("UPDATE request_response_cache SET hit_count = 7").ok());
  }
  const auto refused = cache.put("ns", "k3", kRequest, kResponse);
  ASSERT_FALSE(refused.ok());
  const auto* full = refused.error().get_if<quarn_optimizer_platform::error::CacheFullKind>();
  ASSERT_NE(full, nullptr);
  // The figure is 1500 + 69 = 1569, built on the fresh measurement. An estimate carried over from
  // the earlier writes would give a different number.
  EXPECT_EQ(full->size_bytes, 1500 + incoming);
  EXPECT_EQ(cache.writes(), 2u);
}

// The log is written out every 256 pages and folded into the database file
// at 10,000 pages, where it starts again from its beginning.
TEST_F(RequestCacheTest, TheLogIsWrittenOutAsItGrowsAndFoldedAtItsLimit) {
  NotedWritebacks noted;
  // No cap is set, so the log can grow to its limit without a write being refused.
  auto cache = open(CacheMode::ReadWrite, 0, &noted);
  const std::string log = db_path() + "-wal";
  // In SQLite's write-ahead log each page of 4096 bytes follows a frame header of 24 bytes. So 256
  // frames take 1,054,720 bytes and 10,000 frames take 41,200,000.
  constexpr std::uint64_t kFrame = 4096 + 24;
  const auto file_size = [](const std::string& path) {
    return static_cast<std::uint64_t>(std::filesystem::file_size(path));
  };
  // In write-ahead mode commits go to the log and the database file keeps its size until the log
  // is folded into it. A change from this size is therefore the sign the loop waits for.
  const std::uint64_t database_before = file_size(db_path());
  std::uint64_t largest_log = 0;
  int writes = 0;
  // Until the log has been folded, shown by the database file taking pages.
  while (file_size(db_path()) == database_before && writes < 5000) {
    // The counter makes each request, and so each key, different. Rewriting one row would not add
    // pages to the database file, and the loop could not see the fold.
    const Json request = {{"task", ++writes}};
    ASSERT_TRUE(cache.put("ns", RequestCache::cache_key("ns", request), request, kResponse).ok());
    largest_log = std::max(largest_log, file_size(log));
  }
  // The bound only keeps a log that is never folded from looping without end; reaching it is a
  // failure.
  ASSERT_LT(writes, 5000) << "the log was never folded";
  EXPECT_GE(largest_log, 10000 * kFrame);
  // The log may pass the limit a little, because the commit that crosses it is written whole
  // before the fold. The test allows less than 100 frames beyond it.
  EXPECT_LT(largest_log, 10100 * kFrame);
  // Integer division gives 10000 / 256 = 39 full steps, and the test accepts one fewer.
  ASSERT_GE(noted.started.size(), 10000 / 256 - 1);
  std::uint64_t previous = 0;
  for (const auto& [path, size] : noted.started) {
    EXPECT_EQ(path, log);
    // Starting from zero, this checks that a writeback begins only after at least 256 more frames
    // than at the one before, and so that writes do not each start one.
    EXPECT_GE(size, previous + 256 * kFrame);
    previous = size;
  }
  // After the fold the log starts again, and so does its writeback.
  const std::size_t before_restart = noted.started.size();
  // These writes reuse the log from its start. If the cache still measured progress from the old
  // end near 10,000 pages, 200 small writes would not start another writeback.
  for (int i = 0; i < 200; ++i) {
    const Json request = {{"again", i}};
    ASSERT_TRUE(cache.put("ns", RequestCache::cache_key("ns", request), request, kResponse).ok());
  }
  EXPECT_GT(noted.started.size(), before_restart);
  // Folding does not shorten the file: new frames overwrite the old ones in place, so its length
  // stays at the largest seen. File length is thus no measure of how much of the log is in use.
  EXPECT_EQ(file_size(log), largest_log);
}

TEST_F(RequestCacheTest, ReadWriteOpeningJournalsAheadWhileReadOnlyLeavesTheModeAlone) {
  std::filesystem::create_directories(dir_.file("cache"));
  {
    auto connection = raw();
    // A table without "metadata_json" and "updated_at", made outside the cache, so the file still
    // has SQLite's default journal mode when the cache first opens it.
    ASSERT_TRUE(connection.exec("CREATE TABLE request_response_cache (namespace TEXT NOT NULL, "
                                "cache_key TEXT NOT NULL, request_json TEXT NOT NULL, "
                                "response_json TEXT NOT NULL, created_at REAL NOT NULL, "
                                "last_accessed_at REAL, hit_count INTEGER NOT NULL DEFAULT 0, "
                                "PRIMARY KEY (namespace, cache_key))")
                    .ok());
  }
  // A fresh connection is opened for each reading. Write-ahead mode is recorded in the database
  // file, so a new connection shows what the opening left behind and not a setting of its own.
  const auto journal_mode = [&] {
    auto connection = raw();
    auto mode = connection.prepare("PRAGMA journal_mode");
    EXPECT_TRUE(mode.ok() && mode->step().value());
    return mode->column_text(0).value();
  };
  { auto reader = open(CacheMode::ReadOnly); }
  EXPECT_EQ(journal_mode(), "delete");
  { auto writer = open(CacheMode::ReadWrite); }
  EXPECT_EQ(journal_mode(), "wal");
}

TEST_F(RequestCacheTest, WriteThatFillsTheFilesIsRefusedButKept) {
  DoubledFileSizes sizes;
  std::uint64_t empty_size = 0;
  {
    auto created = open(CacheMode::ReadWrite, 0, &sizes);
    // Measured through the same doubling object as the capped cache below, so both figures are in
    // doubled bytes and can be added up.
    empty_size = created.size_bytes().value();
  }
  // The check before the write passes by one byte; the file then grows by
  // about the texts' size, which the doubled sizes count twice.
  const Json large_response = {{"text", std::string(100'000, 'x')}};
  // The texts come to 29 + 100,011 + 27 = 100,067 bytes. The early check counts them once, while
  // the file's growth of roughly that much is reported twice, near 200,000, and so lands over the
  // cap.
  const std::uint64_t incoming =
      cache::stable_json(cache::normalize_for_cache_profile(kRequest, "generic")).size() +
      cache::stable_json(large_response).size() +
      cache::stable_json(cache::cache_access_metadata("generic", Json::object())).size();
  auto capped = open(CacheMode::ReadWrite, empty_size + incoming + 1, &sizes);
  const std::string key = RequestCache::cache_key("ns", kRequest);
  const auto written = capped.put("ns", key, kRequest, large_response);
  ASSERT_FALSE(written.ok());
  // The cap is found reached only after the row is stored. The caller gets the same error kind as
  // for a write refused beforehand, and the write is not counted or recorded.
  EXPECT_EQ(written.error().kind(), ErrorKind::CacheFull);
  EXPECT_EQ(capped.writes(), 0u);
  EXPECT_TRUE(capped.accesses().empty());
  // Read through a separate connection, the row is there in full, so a caller must not take a
  // full-cache error as proof that nothing was stored.
  EXPECT_EQ(row("ns", key).response_json, cache::stable_json(large_response));
}

TEST_F(RequestCacheTest, ReadOnlyCacheOfAMissingFileCreatesNothing) {
  auto cache = open(CacheMode::ReadOnly);
  EXPECT_FALSE(cache.has_store());
  // The directory is checked as well as the file, because creating the parent alone would already
  // change a place that was opened only for reading.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("cache")));

  const std::string key = RequestCache::cache_key("ns", kRequest);
  const auto keyed = cache.get_entry_or_miss("ns", key);
  ASSERT_FALSE(keyed.ok());
  EXPECT_EQ(keyed.error().to_string(), "cache miss namespace=ns key=" + key);
  EXPECT_FALSE(cache.get_or_miss("ns", key).ok());

  // The blanks around the profile name are deliberate. The key is the one computed from the same
  // text, and the access record below holds the trimmed name.
  const auto equivalent = cache.find_equivalent("ns", kRequest, " rollout_request ");
  ASSERT_FALSE(equivalent.ok());
  const std::string profiled_key =
      RequestCache::cache_key_with_profile("ns", kRequest, " rollout_request ");
  EXPECT_EQ(equivalent.error().to_string(), "cache miss namespace=ns key=" + profiled_key);

  // A write to a read-only cache succeeds and does nothing, so callers need not ask for the mode
  // first. It adds no access record either.
  ASSERT_TRUE(cache.put("ns", key, kRequest, kResponse).ok());
  // The three misses are the two keyed lookups and the equivalent lookup. In read-only mode a miss
  // is returned as an error, yet it is still counted and recorded.
  EXPECT_EQ(cache.misses(), 3u);
  EXPECT_EQ(cache.writes(), 0u);
  ASSERT_EQ(cache.accesses().size(), 3u);
  for (const auto& access : cache.accesses()) {
    EXPECT_EQ(access.action, "miss");
    EXPECT_EQ(access.status, "missing_cache_store");
    EXPECT_EQ(access.mode, "readonly");
  }
  // A keyed lookup is given only the key, so it has no request to hash. The equivalent lookup at
  // index 2 has the request and records its hash.
  EXPECT_FALSE(cache.accesses()[0].request_hash.has_value());
  EXPECT_EQ(cache.accesses()[0].metadata, Json::object());
  EXPECT_EQ(cache.accesses()[2].cache_key, profiled_key);
  EXPECT_EQ(cache.accesses()[2].request_hash, cache::stable_value_hash(kRequest));
  EXPECT_EQ(cache.accesses()[2].metadata, Json({{"cache_profile", "rollout_request"}}));

  const auto profile = cache.profile();
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->entries, 0u);
  // With no file there is still a profile of zero entries and zero bytes, and asking for it does
  // not create the file.
  EXPECT_EQ(profile->size_bytes, 0u);
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(RequestCacheTest, OffCacheDoesNothing) {
  // A cap of one byte would refuse nearly any write, so this also shows that the cap plays no part
  // when the cache is off.
  auto cache = open(CacheMode::Off, 1);
  const std::string key = RequestCache::cache_key("ns", kRequest);
  ASSERT_TRUE(cache.put("ns", key, kRequest, kResponse).ok());
  // Lookups succeed with no value here, unlike in read-only mode, where a miss is an error.
  // Nothing is counted or recorded.
  EXPECT_FALSE(cache.get_entry_or_miss("ns", key).value().has_value());
  EXPECT_FALSE(cache.find_equivalent("ns", kRequest, "generic").value().has_value());
  EXPECT_EQ(cache.hits() + cache.misses() + cache.writes(), 0u);
  EXPECT_TRUE(cache.accesses().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("cache")));
  EXPECT_EQ(cache.profile()->entries, 0u);
}

TEST_F(RequestCacheTest, ReadWriteMissesAreAbsentAndHitsAreCounted) {
  auto cache = open(CacheMode::ReadWrite);
  const std::string key = RequestCache::cache_key("ns", kRequest);
  EXPECT_FALSE(cache.get_or_miss("ns", key).value().has_value());
  ASSERT_TRUE(cache.put("ns", key, kRequest, kResponse).ok());
  // The namespace is part of the lookup: the same key elsewhere is a miss.
  EXPECT_FALSE(cache.get_or_miss("other", key).value().has_value());
  const auto hit = cache.get_entry_or_miss("ns", key);
  ASSERT_TRUE(hit.ok() && hit->has_value());
  EXPECT_EQ((*hit)->response, kResponse);
  // The stored request is the normalized one.
  EXPECT_EQ((*hit)->request, Json::parse(R"({"task_id": "t1", "prompt": "p"})"));
  EXPECT_EQ((*hit)->metadata, Json({{"cache_profile", "generic"}}));
  // The returned count includes the hit that returned it: the stored 0 becomes 1 in the entry and
  // in the row alike.
  EXPECT_EQ((*hit)->hit_count, 1u);
  EXPECT_EQ(row("ns", key).hit_count, 1);
  EXPECT_EQ(row("ns", key).last_accessed_at, now_seconds());
  EXPECT_EQ(cache.hits(), 1u);
  // The two misses are the lookup before the write and the one in the other namespace.
  EXPECT_EQ(cache.misses(), 2u);
  EXPECT_EQ(cache.accesses()[0].status, "completed");
}

TEST_F(RequestCacheTest, KeysIgnoreVolatileAndCredentialValues) {
  const Json base = {{"prompt", "p"}, {"api_key", "one"}, {"run_id", "r1"}};
  const Json other_run = {{"prompt", "p"}, {"api_key", "two"}, {"run_id", "r2"}};
  // There is no "run_id" here at all. Its key equals the others, so the member is dropped and not
  // replaced by a marker, which would still set the two requests apart.
  const Json without = {{"prompt", "p"}, {"api_key", "x"}};
  EXPECT_EQ(RequestCache::cache_key("ns", base), RequestCache::cache_key("ns", other_run));
  EXPECT_EQ(RequestCache::cache_key("ns", base), RequestCache::cache_key("ns", without));
  EXPECT_NE(RequestCache::cache_key("ns", base), RequestCache::cache_key("ns2", base));
  // A key made with an explicit profile differs from the plain one even for "generic", so rows
  // stored under one kind of key are not found by the other.
  EXPECT_NE(RequestCache::cache_key("ns", base),
            RequestCache::cache_key_with_profile("ns", base, "generic"));
  // A blank profile name falls back to "generic".
  EXPECT_EQ(RequestCache::cache_key_with_profile("ns", base, "generic"),
            RequestCache::cache_key_with_profile("ns", base, "  "));
  EXPECT_EQ(RequestCache::cache_key("ns", Json{{"x", 1}}).size(), 64u);
  // The integer 1 and the float 1.0 serialize differently, so they give different keys although
  // they compare equal as numbers.
  EXPECT_NE(RequestCache::cache_key("ns", Json{{"x", 1}}),
            RequestCache::cache_key("ns", Json{{"x", 1.0}}));

  // Spells out the exact value behind a key: the credential keeps its member name but has its
  // value replaced, and the run id is gone. If any part of this changed, rows already stored could
  // no longer be found by newly computed keys.
  const Json identity = {{"schema_version", "quarn_radizarari.request_response_cache.v1"},
                         {"namespace", "ns"},
                         {"request", {{"prompt", "p"}, {"api_key", "<redacted>"}}}};
  EXPECT_EQ(RequestCache::cache_key("ns", base), cache::stable_json_hash(identity));
}

TEST_F(RequestCacheTest, SecondWriteKeepsFirstWriteColumns) {
  auto cache = open(CacheMode::ReadWrite);
  const std::string key = RequestCache::cache_key("ns", kRequest);
  const double first_write = now_seconds();
  ASSERT_TRUE(cache.put("ns", key, kRequest, kResponse).ok());
  // The clock moves between the steps so that each time column can be traced to one of them: first
  // write at t, hit at t + 5 s, second write at t + 7.5 s.
  clock_.advance(std::chrono::seconds(5));
  const double hit_time = now_seconds();
  ASSERT_TRUE(cache.get_entry_or_miss("ns", key).ok());
  clock_.advance(std::chrono::milliseconds(2500));
  const double second_write = now_seconds();
  const Json new_request = {{"task_id", "t1"}, {"prompt", "changed"}};
  const Json new_response = {{"score", 1.0}};
  ASSERT_TRUE(cache.put_with_metadata("ns", key, new_request, new_response, "rollout_request",
                                      Json{{"k", "v"}})
                  .ok());

  const Row stored = row("ns", key);
  // Rewriting a row replaces its texts and update time but keeps its creation time, last access
  // and hit count. Deleting and inserting it again would lose those three.
  EXPECT_EQ(stored.created_at, first_write);
  EXPECT_EQ(stored.updated_at, second_write);
  EXPECT_EQ(stored.last_accessed_at, hit_time);
  EXPECT_EQ(stored.hit_count, 1);
  EXPECT_EQ(stored.request_json, R"({"prompt":"changed","task_id":"t1"})");
  EXPECT_EQ(stored.response_json, R"({"score":1.0})");
  // The profile name is merged into the caller's metadata before storing, and the members come out
  // in sorted order.
  EXPECT_EQ(stored.metadata_json, R"({"cache_profile":"rollout_request","k":"v"})");
  EXPECT_EQ(cache.writes(), 2u);
}

TEST_F(RequestCacheTest, EquivalentLookupReturnsTheNewestEquivalentRow) {
  auto cache = open(CacheMode::ReadWrite);
  // Equivalent under "rollout_request", which drops "context"; stored under
  // different keys.
  const Json older = {{"task_id", "t1"}, {"prompt", "p"}, {"context", "a"}};
  // Only "context" differs from the older request. Both rows were stored by exact key, so an
  // equivalent lookup has to find them by their requests and not by a key.
  const Json newer = {{"task_id", "t1"}, {"prompt", "p"}, {"context", "b"}};
  ASSERT_TRUE(cache.put("ns", "key-older", older, Json{{"answer", "old"}}).ok());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(cache.put("ns", "key-newer", newer, Json{{"answer", "new"}}).ok());
  // Written at the same clock time as "key-newer", so it is among the newest rows. It must be
  // passed over because its request does not match, which shows that newest means newest among the
  // matches.
  ASSERT_TRUE(cache.put("ns", "key-unrelated", Json{{"prompt", "q"}}, Json(1)).ok());

  const Json target = {{"task_id", "t1"}, {"prompt", "p"}, {"context", "c"}};
  auto found = cache.find_equivalent("ns", target, "rollout_request");
  ASSERT_TRUE(found.ok() && found->has_value()) << found.error().to_string();
  EXPECT_EQ((*found)->cache_key, "key-newer");
  EXPECT_EQ((*found)->response, Json({{"answer", "new"}}));
  EXPECT_EQ((*found)->hit_count, 1u);
  EXPECT_EQ(row("ns", "key-newer").hit_count, 1);
  // Of two matching rows only the returned one is touched.
  EXPECT_EQ(row("ns", "key-older").hit_count, 0);

  const auto& access = cache.accesses().back();
  EXPECT_EQ(access.action, "hit");
  EXPECT_EQ(access.status, "equivalent");
  EXPECT_EQ(access.cache_key, "key-newer");
  // The metadata is that of the stored row, written under "generic", and not the "rollout_request"
  // profile the lookup used. Likewise the recorded key is the row's own.
  EXPECT_EQ(access.metadata, Json({{"cache_profile", "generic"}}));

  // Rewriting the older row makes it the newest.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(cache.put("ns", "key-older", older, Json{{"answer", "old again"}}).ok());
  found = cache.find_equivalent("ns", target, "rollout_request");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->cache_key, "key-older");

  // Under "generic" the context counts, and nothing matches.
  found = cache.find_equivalent("ns", target, "generic");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(cache.accesses().back().status, "equivalent_not_found");
  // With no row found there is no row key to record, so the miss is noted under the key the target
  // itself would have with that profile.
  EXPECT_EQ(cache.accesses().back().cache_key,
            RequestCache::cache_key_with_profile("ns", target, "generic"));
  // Another namespace holds nothing.
  EXPECT_FALSE(cache.find_equivalent("other", target, "rollout_request").value().has_value());
}

TEST_F(RequestCacheTest, EquivalenceKeepsIntegersAndFloatsApart) {
  auto cache = open(CacheMode::ReadWrite);
  // The large number is the greatest unsigned 64-bit value. Kept as a signed integer it would
  // overflow, and as a double it would be rounded, so it checks that stored integers come back
  // whole.
  ASSERT_TRUE(cache.put("ns", "k", Json{{"n", 1}, {"big", 18446744073709551615ull}}, Json(1)).ok());
  struct Case {
    const char* name;
    Json request;
    bool matches;
  };
  // An int with the value 1 has to match the 1 parsed back from the stored text, whichever integer
  // type holds it. The float 1.0 must not match, in line with the keys, which keep the two apart.
  const Case cases[] = {
      {"same integers", Json{{"n", 1}, {"big", 18446744073709551615ull}}, true},
      {"signed integer of the same value", Json{{"n", -1 + 2}, {"big", 18446744073709551615ull}},
       true},
      {"float in place of integer", Json{{"n", 1.0}, {"big", 18446744073709551615ull}}, false},
      {"different value", Json{{"n", 2}, {"big", 18446744073709551615ull}}, false},
      {"missing member", Json{{"n", 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = cache.find_equivalent("ns", c.request, "generic");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->has_value(), c.matches);
  }
}

TEST_F(RequestCacheTest, ReadOnlyHitLeavesTheFileUnchanged) {
  const std::string key = RequestCache::cache_key("ns", kRequest);
  {
    auto writer = open(CacheMode::ReadWrite);
    ASSERT_TRUE(writer.put("ns", key, kRequest, kResponse).ok());
    ASSERT_TRUE(writer.get_entry_or_miss("ns", key).ok());
  }
  // Without this step a lookup that wrongly updated the access time would store the same value
  // again, and the comparison below could not notice it.
  clock_.advance(std::chrono::seconds(3));
  const Row before = row("ns", key);
  auto reader = open(CacheMode::ReadOnly);
  for (int round = 0; round < 2; ++round) {
    const auto hit = reader.get_entry_or_miss("ns", key);
    ASSERT_TRUE(hit.ok() && hit->has_value());
    // The entry shows 2: the stored count of 1 plus this hit. It stays 2 in both rounds and for
    // both kinds of lookup, because the reader never writes the new count back.
    EXPECT_EQ((*hit)->hit_count, 2u);
    const auto equivalent = reader.find_equivalent("ns", kRequest, "generic");
    ASSERT_TRUE(equivalent.ok() && equivalent->has_value());
    EXPECT_EQ((*equivalent)->hit_count, 2u);
  }
  EXPECT_EQ(row("ns", key).hit_count, before.hit_count);
  EXPECT_EQ(row("ns", key).last_accessed_at, before.last_accessed_at);
  // Writes of a read-only cache do nothing.
  ASSERT_TRUE(reader.put("ns", "another", kRequest, kResponse).ok());
  EXPECT_EQ(reader.writes(), 0u);
  EXPECT_EQ(reader.profile()->entries, 1u);
  // A read-only miss on an existing store is the cache-miss error.
  const auto miss = reader.get_entry_or_miss("ns", "absent");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().kind(), ErrorKind::CacheMiss);
  // The miss is recorded as "completed" because the store was there and was searched;
  // "missing_cache_store" is kept for a file that does not exist.
  EXPECT_EQ(reader.accesses().back().status, "completed");
}

TEST_F(RequestCacheTest, DamagedStoredTextsReadAsNullOrEmpty) {
  { auto created = open(CacheMode::ReadWrite); }
  {
    auto connection = raw();
    // One row holds three kinds of damage: a request that is not JSON, metadata that is JSON but
    // not an object, and a negative hit count. The response is sound, so the lookup still has
    // something to return.
    ASSERT_TRUE(connection
                    .exec("INSERT INTO request_response_cache (namespace, cache_key, request_json, "
                          "response_json, metadata_json, created_at, updated_at, hit_count) "
                          "VALUES ('ns', 'bad', 'not json', '{\"ok\":true}', '[1]', 1, 1, -4)")
                    .ok());
  }
  auto cache = open(CacheMode::ReadWrite);
  const auto hit = cache.get_entry_or_miss("ns", "bad");
  ASSERT_TRUE(hit.ok() && hit->has_value());
  // A damaged request becomes null and does not fail the lookup, so one bad row does not hide its
  // usable response.
  EXPECT_TRUE((*hit)->request.is_null());
  EXPECT_EQ((*hit)->response, Json({{"ok", true}}));
  EXPECT_EQ((*hit)->metadata, Json::object());
  EXPECT_EQ((*hit)->hit_count, 1u);  // a negative count reads as 0
  EXPECT_FALSE(cache.find_equivalent("ns", Json::object(), "generic").value().has_value());
  // An unreadable request matches a lookup for null but not one for an empty object, as the lookup
  // just above shows.
  const auto null_match = cache.find_equivalent("ns", Json(nullptr), "generic");
  ASSERT_TRUE(null_match.ok() && null_match->has_value());
  EXPECT_EQ((*null_match)->cache_key, "bad");
}

TEST_F(RequestCacheTest, StoredTextsNestedTooDeeplyReadAsNull) {
  // A damaged or foreign file must not be able to exhaust the stack of the
  // normalizer and the hasher that every hit runs over the stored values.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  { auto created = open(CacheMode::ReadWrite); }
  {
    auto connection = raw();
    auto insert = connection.prepare(
        "INSERT INTO request_response_cache (namespace, cache_key, request_json, "
        "response_json, metadata_json, created_at, updated_at, hit_count) "
        "VALUES ('ns', 'deep', ?1, ?1, ?1, 1, 1, 0)");
    ASSERT_TRUE(insert.ok());
    // One parameter fills all three text columns, so request, response and metadata are each
    // tested with the same 400,000 characters.
    ASSERT_TRUE(insert->bind_text(1, deep).ok());
    ASSERT_TRUE(insert->run().ok());
  }
  auto cache = open(CacheMode::ReadWrite);
  const auto hit = cache.get_entry_or_miss("ns", "deep");
  ASSERT_TRUE(hit.ok() && hit->has_value()) << hit.error().to_string();
  EXPECT_TRUE((*hit)->request.is_null());
  EXPECT_TRUE((*hit)->response.is_null());
  // Metadata is read as an object or not at all, so where the other two columns give null this one
  // gives an empty object.
  EXPECT_EQ((*hit)->metadata, Json::object());
  const auto equivalent = cache.find_equivalent("ns", Json(nullptr), "generic");
  ASSERT_TRUE(equivalent.ok() && equivalent->has_value());
  EXPECT_EQ((*equivalent)->cache_key, "deep");
}

TEST_F(RequestCacheTest, ColumnOfAnotherTypeIsCorrupt) {
  { auto created = open(CacheMode::ReadWrite); }
  {
    auto connection = raw();
    // SQLite does not convert a blob to text in a TEXT column, so X'00' stays a blob and reading
    // the response as text fails. This differs from damaged text, which is tolerated and read as
    // null.
    ASSERT_TRUE(connection
                    .exec("INSERT INTO request_response_cache (namespace, cache_key, request_json, "
                          "response_json, created_at, hit_count) "
                          "VALUES ('ns', 'blob', '{}', X'00', 1, 0)")
                    .ok());
  }
  auto cache = open(CacheMode::ReadWrite);
  const auto keyed = cache.get_entry_or_miss("ns", "blob");
  ASSERT_FALSE(keyed.ok());
  const auto* corrupt = keyed.error().get_if<quarn_optimizer_platform::error::CacheCorruptKind>();
  ASSERT_NE(corrupt, nullptr);
  // The operation tells which path met the bad column: "get" for the keyed lookup, "decode" for
  // the equivalent one. The row's sound request does not help, since its response has to be
  // decoded as well.
  EXPECT_EQ(corrupt->operation, "get");
  EXPECT_EQ(corrupt->path, db_path());
  const auto scanned = cache.find_equivalent("ns", Json::object(), "generic");
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().get_if<quarn_optimizer_platform::error::CacheCorruptKind>()->operation,
            "decode");
  // Failed lookups count nothing.
  EXPECT_EQ(cache.hits() + cache.misses(), 0u);
  EXPECT_TRUE(cache.accesses().empty());
}

TEST_F(RequestCacheTest, FailedStepsCarryTheirLabelAndCountNothing) {
  const Json request = {{"prompt", "p"}};
  const std::string key = RequestCache::cache_key("ns", request);
  // The trigger aborts an update of any row, so reads go on working and only the step that writes
  // to an existing row fails.
  constexpr const char* kBlockUpdates =
      "CREATE TRIGGER block BEFORE UPDATE ON request_response_cache "
      "BEGIN SELECT RAISE(ABORT, 'blocked'); END";
  constexpr const char* kBlockInserts =
      "CREATE TRIGGER block BEFORE INSERT ON request_response_cache "
      "BEGIN SELECT RAISE(ABORT, 'blocked'); END";
  enum class Step { Open, Get, FindEquivalent, Put, Profile };
  struct Case {
    const char* name;
    bool with_row;    // a row written through the cache before the setup
    const char* setup;
    CacheMode mode;
    Step step;
    const char* operation;
  };
  // Each case breaks one step and names the label its error must carry. In "backfill" the index
  // has to go first, since an opening that finds it skips the backfill, and the trigger comes last
  // so that it does not block the setup's own update. The cases without the table open read-only,
  // because read-write openings are what create it.
  const Case cases[] = {
      {"keyed hit", true, kBlockUpdates, CacheMode::ReadWrite, Step::Get, "touch_hit"},
      {"equivalent hit", true, kBlockUpdates, CacheMode::ReadWrite, Step::FindEquivalent,
       "touch_equivalent_hit"},
      {"rewrite", true, kBlockUpdates, CacheMode::ReadWrite, Step::Put, "put"},
      {"first write", false, kBlockInserts, CacheMode::ReadWrite, Step::Put, "put"},
      {"backfill", true,
       "DROP INDEX idx_request_response_cache_namespace;"
       "UPDATE request_response_cache SET updated_at = 0;"
       "CREATE TRIGGER block BEFORE UPDATE ON request_response_cache "
       "BEGIN SELECT RAISE(ABORT, 'blocked'); END",
       CacheMode::ReadWrite, Step::Open, "backfill_updated_at"},
      {"adding a column to a view", false,
       "DROP TABLE request_response_cache;"
       "CREATE VIEW request_response_cache AS SELECT 'ns' AS namespace",
       CacheMode::ReadWrite, Step::Open, "alter_schema"},
      {"keyed lookup without the table", false, "DROP TABLE request_response_cache",
       CacheMode::ReadOnly, Step::Get, "get"},
      {"scan without the table", false, "DROP TABLE request_response_cache",
       CacheMode::ReadOnly, Step::FindEquivalent, "find_equivalent.prepare"},
      {"count without the table", false, "DROP TABLE request_response_cache",
       CacheMode::ReadOnly, Step::Profile, "profile"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own for each case, so triggers and dropped tables from one case cannot affect
    // the next.
    const std::string path = dir_.file("labels/" + std::to_string(++round) + ".sqlite");
    {
      auto created = RequestCache::open_with_max_bytes(path, CacheMode::ReadWrite, 0, {&clock_});
      ASSERT_TRUE(created.ok());
      if (c.with_row) {
        ASSERT_TRUE(created->put("ns", key, request, Json("r")).ok());
      }
    }
    {
      auto connection = sqlite::Connection::open(path);
      ASSERT_TRUE(connection.ok());
      ASSERT_TRUE(connection->exec(c.setup).ok());
    }
    auto opened = RequestCache::open_with_max_bytes(path, c.mode, 0, {&clock_});
    // Starts out as an error of another kind. If no branch replaced it, the check for a corrupt
    // cache below would fail and print this text.
    OptimizerError failure = OptimizerError::invariant("step did not fail");
    if (c.step == Step::Open) {
      ASSERT_FALSE(opened.ok());
      failure = opened.error();
    } else {
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      auto& cache = *opened;
      // Lookups, writes and the profile return different result types. The generic lambda reduces
      // each of them to an optional error so that one set of checks serves them all.
      const auto error_of = [](const auto& result) -> std::optional<OptimizerError> {
        if (result.ok()) return std::nullopt;
        return result.error();
      };
      std::optional<OptimizerError> done;
      switch (c.step) {
        case Step::Get: done = error_of(cache.get_entry_or_miss("ns", key)); break;
        case Step::FindEquivalent:
          done = error_of(cache.find_equivalent("ns", request, "generic"));
          break;
        case Step::Put: done = error_of(cache.put("ns", key, request, Json("again"))); break;
        case Step::Profile: done = error_of(cache.profile()); break;
        case Step::Open: break;
      }
      ASSERT_TRUE(done.has_value());
      failure = *done;
      // Only the failing step ran on this object. The row written during setup was counted by
      // another cache object, so all the counters here have to be zero.
      EXPECT_EQ(cache.hits() + cache.misses() + cache.writes(), 0u);
      EXPECT_TRUE(cache.accesses().empty());
    }
    const auto* corrupt = failure.get_if<quarn_optimizer_platform::error::CacheCorruptKind>();
    ASSERT_NE(corrupt, nullptr) << failure.to_string();
    EXPECT_EQ(corrupt->operation, c.operation);
    EXPECT_EQ(corrupt->path, path);
    // Only the trigger cases have a message chosen by the test. For the others the text comes from
    // SQLite, and just the label and the path are compared.
    if (std::string_view(c.setup).find("RAISE") != std::string_view::npos) {
      EXPECT_EQ(failure.to_string(),
                std::string("cache corrupt operation=") + c.operation + " path=" + path +
                    ": blocked");
    }
  }
}

TEST_F(RequestCacheTest, FileThatIsNotADatabaseIsCorruptAtOpening) {
  std::filesystem::create_directories(dir_.file("cache"));
  {
    std::ofstream out(db_path(), std::ios::binary);
    // The file must have content: SQLite takes an empty file for a new, empty database and would
    // report no error.
    out << std::string(4096, 'z');
  }
  struct Case {
    CacheMode mode;
    const char* operation;
  };
  // The same file fails at a different first step in each mode. Read-write starts by setting up
  // the schema, while read-only only looks at it.
  for (const Case& c : {Case{CacheMode::ReadWrite, "initialize_schema"},
                        Case{CacheMode::ReadOnly, "schema.prepare"}}) {
    SCOPED_TRACE(c.operation);
    const auto opened = RequestCache::open_with_max_bytes(db_path(), c.mode, 0, {&clock_});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(), std::string("cache corrupt operation=") + c.operation +
                                              " path=" + db_path() +
                                              ": file is not a database");
  }
}

TEST_F(RequestCacheTest, ReadWriteOpeningMigratesAnOlderTable) {
  std::filesystem::create_directories(dir_.file("cache"));
  {
    auto connection = raw();
    // Both rows hold the same request, so an equivalent lookup can tell them apart only by time.
    // Their times are fractions that a double holds exactly, which allows plain comparison later.
    ASSERT_TRUE(connection
                    .exec("CREATE TABLE request_response_cache (namespace TEXT NOT NULL, "
                          "cache_key TEXT NOT NULL, request_json TEXT NOT NULL, "
                          "response_json TEXT NOT NULL, created_at REAL NOT NULL, "
                          "last_accessed_at REAL, hit_count INTEGER NOT NULL DEFAULT 0, "
                          "PRIMARY KEY (namespace, cache_key));"
                          "INSERT INTO request_response_cache VALUES "
                          "('ns', 'first', '{\"q\":1}', '\"one\"', 100.5, NULL, 3),"
                          "('ns', 'second', '{\"q\":1}', '\"two\"', 200.25, NULL, 0);")
                    .ok());
  }
  // Read-only leaves the layout alone: no metadata, and created_at orders.
  {
    auto reader = open(CacheMode::ReadOnly);
    EXPECT_FALSE(reader.has_metadata_json());
    EXPECT_FALSE(reader.has_updated_at());
    const auto hit = reader.get_entry_or_miss("ns", "first");
    ASSERT_TRUE(hit.ok() && hit->has_value());
    EXPECT_EQ((*hit)->metadata, Json::object());
    // The stored count is 3 and this hit makes it 4, in the returned entry only.
    EXPECT_EQ((*hit)->hit_count, 4u);
    const auto newest = reader.find_equivalent("ns", Json{{"q", 1}}, "generic");
    ASSERT_TRUE(newest.ok() && newest->has_value());
    // Without update times the creation time decides, and 200.25 is later than 100.5.
    EXPECT_EQ((*newest)->cache_key, "second");
  }
  auto cache = open(CacheMode::ReadWrite);
  EXPECT_TRUE(cache.has_metadata_json());
  EXPECT_TRUE(cache.has_updated_at());
  // The new column is filled from each row's creation time, which keeps the order the rows had
  // before the migration.
  EXPECT_EQ(row("ns", "first").updated_at, 100.5);
  EXPECT_EQ(row("ns", "second").updated_at, 200.25);
  EXPECT_EQ(row("ns", "first").metadata_json, "{}");

  {
    auto connection = raw();
    auto index = connection.prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
        "AND name = 'idx_request_response_cache_namespace'");
    ASSERT_TRUE(index->step().value());
    EXPECT_EQ(index->column_int64(0).value(), 1);
  }

  // The migrated table takes writes, and the backfill does not touch rows that
  // already have an update time.
  clock_.advance(std::chrono::seconds(1));
  // Only the update time moves here; the creation time stays at 100.5. The two columns now differ,
  // so a second backfill at the next opening would be visible.
  ASSERT_TRUE(cache.put("ns", "first", Json{{"q", 1}}, Json("uno")).ok());
  const double rewritten = row("ns", "first").updated_at;
  EXPECT_EQ(row("ns", "first").created_at, 100.5);
  { auto reopened = open(CacheMode::ReadWrite); }
  EXPECT_EQ(row("ns", "first").updated_at, rewritten);
  const auto newest = cache.find_equivalent("ns", Json{{"q", 1}}, "generic");
  ASSERT_TRUE(newest.ok() && newest->has_value());
  // "first" has the earlier creation time but was rewritten last, so the order now follows the
  // update time and the answer differs from the read-only lookup above.
  EXPECT_EQ((*newest)->cache_key, "first");
}

// A file the opening has migrated once is opened again without a pass over
// its rows: the backfill of update times read every row's response to reach
// the column after it, at every opening of a cache a run opens at each of its
// service steps. The row below has no update time, as only a file from
// before the migration's index could hold; it is left as it is.
TEST_F(RequestCacheTest, AMigratedFileIsOpenedWithoutAPassOverItsRows) {
  {
    auto cache = open(CacheMode::ReadWrite);
    ASSERT_TRUE(cache.put("ns", "first", Json{{"q", 1}}, Json("one")).ok());
  }
  ASSERT_TRUE(raw().exec("UPDATE request_response_cache SET updated_at = 0").ok());
  { auto reopened = open(CacheMode::ReadWrite); }
  // A backfill would have replaced the zero with the row's creation time, so the zero shows that
  // the pass did not run.
  EXPECT_EQ(row("ns", "first").updated_at, 0.0) << "the opening went over the rows again";
}

TEST_F(RequestCacheTest, UnusableParentDirectoryIsAnIoError) {
  {
    std::ofstream blocker(dir_.file("cache"));
    // A plain file takes the name the directory needs, so the parent cannot be created whatever
    // permissions the test runs with.
    blocker << "a file where the directory should be";
  }
  const auto opened =
      RequestCache::open_with_max_bytes(db_path(), CacheMode::ReadWrite, 0, {&clock_});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Io);
  // The message has to name the directory that could not be made.
  EXPECT_NE(opened.error().to_string().find(dir_.file("cache")), std::string::npos);
}

TEST_F(RequestCacheTest, PathWithANulByteTouchesNothingOutsideIt) {
  // A std::string keeps a NUL byte, but system calls that take C strings stop at it. Without a
  // check, "a", NUL, "b/cache.sqlite" would act on the plain path "a".
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string path;
    CacheMode mode;
    std::uint64_t max_bytes;
    std::optional<ErrorKind> failure;
    const char* operation;
  };
  // The error kind depends on which step meets the path first. In the directory part it is the
  // creation of the parent, and with a cap it is the measuring of the file, both I/O errors.
  // Without a cap the name gets as far as the SQLite opening. Read-only treats such a path as a
  // missing file and opens without a store.
  const Case cases[] = {
      {"in the directory, read-write", dir_.file("a") + nul + "b/cache.sqlite",
       CacheMode::ReadWrite, 0, ErrorKind::Io, ""},
      {"in the file name, read-write", dir_.file("c/x") + nul + "y", CacheMode::ReadWrite, 0,
       ErrorKind::Sqlite, ""},
      {"in the file name, read-write with a cap", dir_.file("c/x") + nul + "y",
       CacheMode::ReadWrite, 1000, ErrorKind::Io, ""},
      {"read-only", dir_.file("a") + nul + "b/cache.sqlite", CacheMode::ReadOnly, 0,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = RequestCache::open_with_max_bytes(c.path, c.mode, c.max_bytes, {&clock_});
    if (!c.failure) {
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      EXPECT_FALSE(opened->has_store());
      continue;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), *c.failure);
    if (const auto* corrupt =
            opened.error().get_if<quarn_optimizer_platform::error::CacheCorruptKind>()) {
      EXPECT_EQ(corrupt->operation, c.operation);
    }
  }
  // Nothing was made at the text before the NUL byte.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("a")));
}

TEST_F(RequestCacheTest, OpeningWithoutDescriptorsIsAPassingFailureNotACorruptCache) {
  { auto made = open(CacheMode::ReadWrite); }
  // Declared outside the block so that the result outlives the shortage and is examined only once
  // descriptors are available again.
  Result<RequestCache> opened = OptimizerError::invariant("not opened");
  {
    quarn_test::DescriptorExhaustion exhausted;
    opened = RequestCache::open_with_max_bytes(db_path(), CacheMode::ReadWrite, 0, {&clock_});
  }
  ASSERT_FALSE(opened.ok());
  // The same failed opening could be mistaken for a damaged file. The error must instead be one
  // that callers can recognize as passing, because the cache on disk is intact.
  EXPECT_NE(opened.error().kind(), ErrorKind::CacheCorrupt) << opened.error().to_string();
  EXPECT_TRUE(quarn_optimizer_platform::is_passing_resource_failure(opened.error()))
      << opened.error().to_string();
  // Once descriptors are free again the same cache opens with what it held.
  auto reopened = RequestCache::open_with_max_bytes(db_path(), CacheMode::ReadWrite, 0, {&clock_});
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
}

TEST_F(RequestCacheTest, NonObjectMetadataIsRefused) {
  auto cache = open(CacheMode::ReadWrite);
  // The profile name is stored as a member of the metadata, so a bare number has no place for it.
  // The write is refused as an invariant error before a row is made.
  const auto refused = cache.put_with_metadata("ns", "k", kRequest, kResponse, "generic", Json(3));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invariant);
  EXPECT_EQ(cache.profile()->entries, 0u);
}

TEST(CacheModeTest, NamesAreExact) {
  EXPECT_EQ(cache::cache_mode_name(CacheMode::Off), "off");
  EXPECT_EQ(cache::cache_mode_name(CacheMode::ReadWrite), "readwrite");
  EXPECT_EQ(cache::cache_mode_name(CacheMode::ReadOnly), "readonly");
  EXPECT_EQ(cache::cache_mode_from_name("readonly"), CacheMode::ReadOnly);
  // No case folding and no trimming of mode names, unlike profile names, where surrounding blanks
  // are ignored. An unknown name gives no value.
  EXPECT_FALSE(cache::cache_mode_from_name("ReadOnly").has_value());
  EXPECT_FALSE(cache::cache_mode_from_name(" off").has_value());
}

// ---- Write groups ----

class RequestCacheGroupTest : public RequestCacheTest {
 protected:
  // Takes the path as an argument because the group tests compare or vary whole files. The mode is
  // always read-write, since these tests are about writes.
  RequestCache open_at(const std::string& path, std::uint64_t max_bytes = 0,
                       const files::FileSystem* sizes = nullptr) {
    auto opened = RequestCache::open_with_max_bytes(path, CacheMode::ReadWrite, max_bytes,
                                                    {&clock_, sizes});
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return std::move(opened).value();
  }

  // Every row of the cache's tables, as text.
  static std::vector<std::string> tables(const std::string& path) {
    // Uses a connection of its own, so only committed rows appear. Row ids are included, so two
    // files compare equal only if their rows were also inserted in the same order.
    auto connection = sqlite::Connection::open(path);
    EXPECT_TRUE(connection.ok());
    std::vector<std::string> rows;
    // quote() gives every value as text.
    for (const char* sql :
         {"SELECT quote(rowid), namespace, cache_key, request_json, response_json, "
          "metadata_json, quote(created_at), quote(updated_at), quote(last_accessed_at), "
          "quote(hit_count) FROM request_response_cache ORDER BY namespace, cache_key",
          "SELECT namespace, rule_set, quote(request_hash), cache_key, '', '', '', '', '', '' "
          "FROM request_cache_request_hashes ORDER BY 1, 2, 3, 4",
          "SELECT namespace, rule_set, '', '', '', '', '', '', '', '' "
          "FROM request_cache_request_hash_coverage ORDER BY 1, 2"}) {
      auto select = connection->prepare(sql);
      EXPECT_TRUE(select.ok());
      while (select->step().value()) {
        // The query text leads each line, so rows of different tables cannot be mistaken for one
        // another. The shorter queries are padded to ten columns so that one loop can read them
        // all.
        std::string line = sql;
        for (int column = 0; column < 10; ++column) {
          line += "|" + select->column_optional_text(column).value().value_or("NULL");
        }
        rows.push_back(std::move(line));
      }
    }
    return rows;
  }

  // The bytes the cap check counts for a write made with put(), which stores under the "generic"
  // profile with no further metadata.
  static std::uint64_t incoming(const Json& request, const Json& response) {
    return cache::stable_json(cache::normalize_for_cache_profile(request, "generic")).size() +
           cache::stable_json(response).size() +
           cache::stable_json(cache::cache_access_metadata("generic", Json::object())).size();
  }
};

// A group of writes, among them a rewrite that changes a row's request in a
// namespace hashed for equivalent lookups, leaves the rows, hashes, counters
// and access records of the same writes made one by one.
TEST_F(RequestCacheGroupTest, GroupedWritesLeaveWhatSeparateWritesLeave) {
  struct Write {
    std::string ns, key;
    Json request, response;
    std::string profile;
    Json metadata;
  };
  // Four writes to three keys. The second write of "k1" changes the prompt, so the hash kept for
  // its old request has to give way to a new one. An empty {} for the metadata makes a null value
  // here.
  const std::vector<Write> writes = {
      {"ns", "k1", {{"task_id", "t1"}, {"prompt", "a"}}, {{"score", 1}}, "rollout_request", {}},
      {"ns", "k2", {{"task_id", "t2"}, {"prompt", "b"}}, {{"score", 2}}, "generic",
       {{"source", "x"}}},
      {"ns", "k1", {{"task_id", "t1"}, {"prompt", "changed"}}, {{"score", 3}}, "rollout_request",
       {}},
      {"other", "k3", {{"prompt", "c"}}, {{"score", 4}}, "generic", {}},
  };
  const auto run = [&](const std::string& path, bool grouped) {
    auto cache = open_at(path);
    // Hashes the namespace, so the writes keep its hashes.
    EXPECT_TRUE(cache.find_equivalent("ns", Json{{"task_id", "t0"}}, "rollout_request").ok());
    // Optional so that one function does both runs and they differ only in the group. Declared
    // after the cache, it is destroyed before it.
    std::optional<RequestCache::WriteGroup> group;
    if (grouped) group.emplace(cache.write_group());
    for (const Write& write : writes) {
      // A write refuses metadata that is not an object, so the null entries of the table are
      // turned into empty objects.
      EXPECT_TRUE(cache
                      .put_with_metadata(write.ns, write.key, write.request, write.response,
                                         write.profile, write.metadata.is_object()
                                                            ? write.metadata
                                                            : Json::object())
                      .ok());
    }
    if (group) {
      EXPECT_EQ(cache.writes(), 0u) << "counted at the commit";
      EXPECT_TRUE(group->commit().ok());
      EXPECT_EQ(group->accepted(), writes.size());
    }
    Json accesses = Json::array();
    for (const auto& access : cache.accesses()) accesses.push_back(access.to_json());
    // The clock stands still through both runs, so even the time columns must agree between the
    // two files.
    return std::tuple(tables(path), accesses, cache.writes(), cache.hits(), cache.misses());
  };
  const auto separate = run(dir_.file("separate/cache.sqlite"), false);
  const auto grouped = run(dir_.file("grouped/cache.sqlite"), true);
  EXPECT_EQ(std::get<0>(grouped), std::get<0>(separate));
  EXPECT_EQ(std::get<1>(grouped), std::get<1>(separate));
  // Counts writes and not rows: the rewrite of "k1" is counted as well, so there are four for
  // three rows.
  EXPECT_EQ(std::get<2>(grouped), 4u);
  EXPECT_EQ(std::get<2>(grouped), std::get<2>(separate));
  EXPECT_EQ(std::get<3>(grouped), std::get<3>(separate));
  EXPECT_EQ(std::get<4>(grouped), std::get<4>(separate));
}

// A write of the group that fails takes back all it wrote, its hashes too,
// and keeps the writes before it; a write refused by the cap counts the
// group's earlier texts, which the files take on only at the commit.
TEST_F(RequestCacheGroupTest, AFailingWriteOfTheGroupKeepsTheWritesBeforeIt) {
  const std::vector<Json> requests = {{{"prompt", "one"}}, {{"prompt", "two"}},
                                      {{"prompt", "three"}}};
  // A text set is 16 + 13 + 27 = 56 bytes for the first two requests and 58 for the third, whose
  // prompt is two letters longer.
  const std::uint64_t each = incoming(requests[0], kResponse);
  ASSERT_EQ(incoming(requests[2], kResponse), each + 2);
  struct Case {
    std::string name;
    bool refuse_by_trigger;
  };
  for (const Case& c : {Case{"refused by the cap", false}, Case{"failing in SQLite", true}}) {
    SCOPED_TRACE(c.name);
    FixedFileSizes sizes;
    const std::string path = dir_.file(c.name + "/cache.sqlite");
    sizes.sizes = {{path, 500}};
    // Room for the first two texts and not for the third.
    auto cache = open_at(path, c.refuse_by_trigger ? 0 : 500 + 3 * each + 1, &sizes);
    ASSERT_TRUE(cache.find_equivalent("ns", Json{{"prompt", "zero"}}, "generic").ok());
    if (c.refuse_by_trigger) {
      auto connection = sqlite::Connection::open(path);
      ASSERT_TRUE(connection.ok());
      // Fires for "k2" alone and is added after the cache was opened, so the two writes before it
      // go through.
      ASSERT_TRUE(connection
                      ->exec("CREATE TRIGGER refuse_k2 BEFORE INSERT ON request_response_cache "
                             "WHEN new.cache_key = 'k2' BEGIN SELECT RAISE(ABORT, 'no'); END")
                      .ok());
    }
    // The lookup above left a record of its own, so the records of the writes are found by their
    // position after it.
    const std::size_t lookups = cache.accesses().size();
    auto group = cache.write_group();
    ASSERT_TRUE(cache.put("ns", "k0", requests[0], kResponse).ok());
    ASSERT_TRUE(cache.put("ns", "k1", requests[1], kResponse).ok());
    const Status refused = cache.put("ns", "k2", requests[2], kResponse);
    ASSERT_FALSE(refused.ok());
    if (c.refuse_by_trigger) {
      EXPECT_EQ(refused.error().kind(), ErrorKind::CacheCorrupt);
    } else {
      const auto* full = refused.error().get_if<quarn_optimizer_platform::error::CacheFullKind>();
      ASSERT_NE(full, nullptr) << refused.error().to_string();
      // 500 + 56 + 56 + 58 = 670. The reported file size stays at 500 throughout, so the other 170
      // bytes can only come from the cache's own count of the group's texts.
      EXPECT_EQ(full->size_bytes, 500 + 3 * each + 2);
    }
    // One refused write does not spoil the group: the commit still succeeds, and only the accepted
    // writes are counted and recorded, in their order.
    ASSERT_TRUE(group.commit().ok());
    EXPECT_EQ(group.accepted(), 2u);
    EXPECT_EQ(cache.writes(), 2u);
    ASSERT_EQ(cache.accesses().size(), lookups + 2);
    EXPECT_EQ(cache.accesses()[lookups].cache_key, "k0");
    EXPECT_EQ(cache.accesses()[lookups + 1].cache_key, "k1");
    const auto rows = tables(path);
    const auto holds = [&](const std::string& key) {
      // Keys are matched between two bars, so a whole column has to equal the key. The key appears
      // once in its row and once in its hash entry, which gives the two lines expected below.
      return std::count_if(rows.begin(), rows.end(), [&](const std::string& line) {
        return line.find("|" + key + "|") != std::string::npos;
      });
    };
    EXPECT_EQ(holds("k0"), 2) << "the row and its hash";
    EXPECT_EQ(holds("k1"), 2);
    // Neither row nor hash of the failed write may remain. A leftover hash would point an
    // equivalent lookup at a row that does not exist.
    EXPECT_EQ(holds("k2"), 0);
  }
}

// The files grow at the commit: found full then, the group's last write is
// refused having been kept, as a separate write that fills them is.
TEST_F(RequestCacheGroupTest, AGroupFoundFullAfterItsCommitRefusesItsLastWrite) {
  DoubledFileSizes sizes;
  const std::string path = dir_.file("doubled/cache.sqlite");
  std::uint64_t empty_size = 0;
  { empty_size = open_at(path, 0, &sizes).size_bytes().value(); }
  const Json large = {{"text", std::string(50'000, 'x')}};
  // 7 + 50,011 + 27 = 50,045 bytes for each write.
  const std::uint64_t each = incoming(Json{{"n", 1}}, large);
  // Both early checks pass, the second by a single byte. The doubled file sizes show growth of
  // about twice the texts once the commit has written them, and that puts the total over the cap.
  auto cache = open_at(path, empty_size + 2 * each + 1, &sizes);
  auto group = cache.write_group();
  ASSERT_TRUE(cache.put("ns", "k1", Json{{"n", 1}}, large).ok());
  ASSERT_TRUE(cache.put("ns", "k2", Json{{"n", 2}}, large).ok());
  // The error comes from the check after the data is in the file, so here a failed commit does not
  // mean that the group was undone.
  const Status committed = group.commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().kind(), ErrorKind::CacheFull);
  // Only the last write is treated as refused: one is accepted, counted and recorded, though both
  // rows are stored.
  EXPECT_EQ(group.accepted(), 1u);
  EXPECT_EQ(cache.writes(), 1u);
  ASSERT_EQ(cache.accesses().size(), 1u);
  EXPECT_EQ(cache.accesses()[0].cache_key, "k1");
  EXPECT_EQ(cache.profile()->entries, 2u);
}

// A group dropped uncommitted leaves nothing, and the cache writes on.
TEST_F(RequestCacheGroupTest, AGroupDroppedUncommittedLeavesNothing) {
  auto cache = open_at(db_path());
  {
    // The group ends with the block, without a commit. Its write had returned success, so a write
    // inside a group is final only after the commit.
    auto group = cache.write_group();
    ASSERT_TRUE(cache.put("ns", "k1", kRequest, kResponse).ok());
  }
  EXPECT_EQ(cache.writes(), 0u);
  EXPECT_TRUE(cache.accesses().empty());
  EXPECT_EQ(cache.profile()->entries, 0u);
  // A transaction left open by the dropped group would show here: the next write has to go through
  // by itself, and its row is the only one.
  ASSERT_TRUE(cache.put("ns", "k2", kRequest, kResponse).ok());
  EXPECT_EQ(cache.profile()->entries, 1u);
}

}  // namespace
