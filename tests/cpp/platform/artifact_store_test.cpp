/*
 * Exercises a store that maps text keys to files below a root directory and returns a record of
 * each write: key, URI, local path, digest and size. A key is first cleaned and checked, then its
 * directory is made if needed, and then the bytes are put in place, so a refused key leaves no
 * trace on disk. Two file system subclasses count syncs and directory requests, which shows what a
 * write costs as well as what it produces. The last tests call the file replacement below the
 * store directly, where directories are not made.
 */
#include "platform/artifact_store.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/digest.hpp"
#include "platform/base/files.hpp"
#include "support/scratch_dir.hpp"

namespace {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::artifact_store::LocalDevStore;
namespace digest = quarn_optimizer_platform::digest;
namespace fs = std::filesystem;

// Spelled out as a literal, so the empty-write test does not depend on digest::sha256_hex being
// right.
const std::string kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(LocalDevStoreTest, ResolvesKeysAgainstTheRoot) {
  const LocalDevStore store("/out/r1");
  struct Case {
    const char* key;
    const char* resolved;
  };
  // Outer blanks go first and then leading slashes, so " /a/b.json " becomes a/b.json. The rest of
  // the key is joined as written: an inner "." or double slash and a trailing slash all survive.
  const Case cases[] = {
      {" /a/b.json ", "/out/r1/a/b.json"},
      {"x.json", "/out/r1/x.json"},
      {"a/./b", "/out/r1/a/./b"},
      {"a//b", "/out/r1/a//b"},
      {"a/", "/out/r1/a/"},
  };
  for (const auto& c : cases) {
    auto resolved = store.resolve_path_key(c.key);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(resolved.ok()) << c.key << ": " << resolved.error().to_string();
    EXPECT_EQ(resolved->string(), c.resolved) << c.key;
  }
}

TEST(LocalDevStoreTest, RefusesEmptyKeysAndKeysThatLeaveTheRoot) {
  const LocalDevStore store("/out/r1");
  struct Case {
    const char* key;
    const char* message;
  };
  // The first three keys have nothing left once blanks and slashes are stripped. A leading "." is
  // refused although an inner one passes in the table above, and ".." is refused at any of the
  // positions tried. The message quotes the key as it was passed, which is why " ./a" shows two
  // spaces after the colon.
  const Case cases[] = {
      {"", "run artifact path_key must not be empty"},
      {"   ", "run artifact path_key must not be empty"},
      {"///", "run artifact path_key must not be empty"},
      {"../x", "run artifact path_key contains invalid component: ../x"},
      {"a/../x", "run artifact path_key contains invalid component: a/../x"},
      {" ./a", "run artifact path_key contains invalid component:  ./a"},
      {"a/..", "run artifact path_key contains invalid component: a/.."},
  };
  for (const auto& c : cases) {
    auto resolved = store.resolve_path_key(c.key);
    ASSERT_FALSE(resolved.ok()) << c.key;
    EXPECT_EQ(resolved.error().kind(), ErrorKind::Config) << c.key;
    EXPECT_EQ(resolved.error().message(), c.message) << c.key;
  }
}

TEST(LocalDevStoreTest, RefusedKeyTouchesNothing) {
  quarn_test::ScratchDir scratch;
  const fs::path root = scratch.path() / "run";
  const LocalDevStore store(root);
  EXPECT_FALSE(store.write_bytes("../escape.txt", "x").ok());
  // Not even the root is made, so the key must be checked before directories are created.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(scratch.path() / "escape.txt"));
}

TEST(LocalDevStoreTest, WritesBytesCreatingDirectoriesAndReportsTheArtifact) {
  quarn_test::ScratchDir scratch;
  const fs::path root = scratch.path() / "run";
  const LocalDevStore store(root);

  auto stored = store.write_bytes(" /traces/deep/t1.json", "hello");
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  const std::string local = (root / "traces/deep/t1.json").string();
  // The record carries the cleaned key, without the blank and slash that were passed in.
  EXPECT_EQ(stored->path_key, "traces/deep/t1.json");
  EXPECT_EQ(stored->uri, "file://" + local);
  ASSERT_TRUE(stored->local_path.has_value());
  EXPECT_EQ(*stored->local_path, local);
  EXPECT_EQ(stored->sha256, digest::sha256_hex("hello"));
  EXPECT_EQ(stored->bytes, 5u);
  EXPECT_EQ(quarn_test::read_file(local), "hello");

  // The same file is reached through the clean form of the key, and the new digest and size must
  // describe the replacement, 9 bytes instead of 5.
  auto again = store.write_bytes("traces/deep/t1.json", "replaced!");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->sha256, digest::sha256_hex("replaced!"));
  EXPECT_EQ(again->bytes, 9u);
  EXPECT_EQ(quarn_test::read_file(local), "replaced!");
  // The replacement goes through a temporary file that must not linger.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "traces/deep")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Counts sync calls and still passes them on, so files are written for real. The counter is
// mutable because the overridden method is const.
class SyncCounting final : public quarn_optimizer_platform::files::PosixFileSystem {
 public:
  mutable int syncs = 0;
  int sync_fd(int fd) const override {
    ++syncs;
    return PosixFileSystem::sync_fd(fd);
  }
};

// A trace is written at every rollout: the same file and the same record as
// a synced write, without the two syncs.
TEST(LocalDevStoreTest, UnsyncedWriteGivesTheSameFileAndRecordWithoutSyncing) {
  quarn_test::ScratchDir scratch;
  SyncCounting files;
  // The counts can only change if the store calls this very object, so it is declared before the
  // store and outlives it.
  const LocalDevStore store(scratch.path() / "run", files);
  auto synced = store.write_bytes("rollout_traces/a.json", "{}\n");
  ASSERT_TRUE(synced.ok()) << synced.error().to_string();
  EXPECT_EQ(files.syncs, 2);
  // Reset so that the next check sees the unsynced write alone.
  files.syncs = 0;
  // Same content under another key, again with a blank and slash to strip: digest and size must
  // equal those of the synced write, and only the key differs.
  auto unsynced = store.write_bytes_unsynced(" /rollout_traces/b.json", "{}\n");
  ASSERT_TRUE(unsynced.ok()) << unsynced.error().to_string();
  EXPECT_EQ(files.syncs, 0);
  EXPECT_EQ(unsynced->path_key, "rollout_traces/b.json");
  EXPECT_EQ(unsynced->sha256, synced->sha256);
  EXPECT_EQ(unsynced->bytes, synced->bytes);
  EXPECT_EQ(quarn_test::read_file(scratch.path() / "run/rollout_traces/b.json"), "{}\n");
  EXPECT_FALSE(store.write_bytes_unsynced("../escape.json", "x").ok());
  EXPECT_FALSE(fs::exists(scratch.path() / "escape.json"));
}

// Counts the directories the store asks for.
class DirectoryCounting final : public quarn_optimizer_platform::files::PosixFileSystem {
 public:
  mutable int creates = 0;
  // Counts requests, not directories made: asking for one that already exists would raise the
  // counter too.
  quarn_optimizer_platform::Status create_directories(const fs::path& directory) const override {
    ++creates;
    return PosixFileSystem::create_directories(directory);
  }
};

// A trace's directory is made by the first write that finds it missing, again
// after it is pruned away, and not looked up at every other write.
TEST(LocalDevStoreTest, UnsyncedWritesMakeTheirDirectoryOnlyWhenItIsMissing) {
  quarn_test::ScratchDir scratch;
  DirectoryCounting files;
  const LocalDevStore store(scratch.path() / "run", files);
  const fs::path traces = scratch.path() / "run" / "rollout_traces";
  struct Step {
    const char* key;
    bool prune_first;
    int creates_after;
  };
  // The first write finds no directory and asks once. The next two leave the count at 1, and after
  // the prune the fourth raises it to 2.
  const Step steps[] = {
      {"rollout_traces/a.json", false, 1},
      {"rollout_traces/b.json", false, 1},
      {"rollout_traces/a.json", false, 1},  // over the first
      {"rollout_traces/c.json", true, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    // The directory goes away behind the store's back, so a store that merely remembered having
    // made it would fail here.
    if (step.prune_first) fs::remove_all(traces);
    // The text holds the key, so bytes that end up under another key are noticed when read back.
    const std::string bytes = std::string("{\"k\": \"") + step.key + "\"}\n";
    auto stored = store.write_bytes_unsynced(step.key, bytes);
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    EXPECT_EQ(files.creates, step.creates_after);
    EXPECT_EQ(stored->sha256, digest::sha256_hex(bytes));
    EXPECT_EQ(stored->bytes, bytes.size());
    EXPECT_EQ(quarn_test::read_file(scratch.path() / "run" / step.key), bytes);
  }
  // A key whose directory cannot be made still fails, naming it.
  quarn_test::write_file(scratch.path() / "run" / "blocked", "a file, not a directory");
  auto blocked = store.write_bytes_unsynced("blocked/x.json", "{}\n");
  ASSERT_FALSE(blocked.ok());
  // The key itself is well formed, so this is an Io error and not the Config error of a refused
  // key.
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
}

TEST(LocalDevStoreTest, EmptyWriteMakesAnEmptyFile) {
  quarn_test::ScratchDir scratch;
  const LocalDevStore store(scratch.path());
  auto stored = store.write_bytes("empty.bin", "");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->bytes, 0u);
  EXPECT_EQ(stored->sha256, kEmptySha256);
  EXPECT_TRUE(fs::is_regular_file(scratch.path() / "empty.bin"));
  EXPECT_EQ(fs::file_size(scratch.path() / "empty.bin"), 0u);
}

TEST(LocalDevStoreTest, KeyNamingADirectoryFailsOnWrite) {
  quarn_test::ScratchDir scratch;
  const LocalDevStore store(scratch.path());
  // The key resolves to a path ending in a slash, whose parent is "a" itself. That directory is
  // therefore made before the write fails, and it stays behind.
  auto stored = store.write_bytes("a/", "x");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(scratch.path() / "a"));
}

TEST(LocalDevStoreTest, ParentThatIsAFileFailsNamingTheParent) {
  quarn_test::ScratchDir scratch;
  quarn_test::write_file(scratch.path() / "blocker", "x");
  const LocalDevStore store(scratch.path());
  // The directory step fails here, since "blocker" is a regular file and cannot hold anything.
  auto stored = store.write_bytes("blocker/inner.json", "x");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind(), ErrorKind::Io);
  EXPECT_NE(stored.error().to_string().find((scratch.path() / "blocker").string()),
            std::string::npos);
}

TEST(LocalDevStoreTest, WriteJsonWritesPrettyTextWithNewline) {
  quarn_test::ScratchDir scratch;
  const LocalDevStore store(scratch.path());
  auto stored = store.write_json("v.json", Json{{"b", 1}, {"a", Json::array()}});
  ASSERT_TRUE(stored.ok());
  // Keys come out sorted although "b" was given first, and the empty array stays on one line. The
  // digest and the size, 24 bytes, include the final newline.
  const std::string expected = "{\n  \"a\": [],\n  \"b\": 1\n}\n";
  EXPECT_EQ(quarn_test::read_file(scratch.path() / "v.json"), expected);
  EXPECT_EQ(stored->sha256, digest::sha256_hex(expected));
  EXPECT_EQ(stored->bytes, expected.size());
}

TEST(LocalDevStoreTest, SqliteStagingPreparesOnlyTheDirectory) {
  quarn_test::ScratchDir scratch;
  const LocalDevStore store(scratch.path() / "run");
  // Returns a path for SQLite to open later. The directory has to exist by then, because SQLite
  // creates a database file but not its parents.
  auto staged = store.open_sqlite_staging("db/stage.sqlite");
  ASSERT_TRUE(staged.ok());
  EXPECT_EQ(*staged, scratch.path() / "run/db/stage.sqlite");
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_TRUE(fs::is_directory(scratch.path() / "run/db"));
}

TEST(LocalDevStoreTest, DescribesItselfWithItsRoot) {
  const LocalDevStore store("/out/r1");
  const std::string text = store.describe();
  // Only the type name and the root are required; the wording around them may change.
  EXPECT_NE(text.find("LocalDevStore"), std::string::npos);
  EXPECT_NE(text.find("/out/r1"), std::string::npos);
}

TEST(WriteFileReplacingTest, MissingDirectoryFailsNamingTheFile) {
  quarn_test::ScratchDir scratch;
  const fs::path target = scratch.path() / "missing/file.json";
  // Unlike the store's write_bytes, replace makes no parent directories: it fails and leaves the
  // missing one missing.
  auto status = quarn_optimizer_platform::files::real_file_system().replace(target, "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_NE(status.error().to_string().find(target.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.path() / "missing"));
}

TEST(WriteFileReplacingTest, ExistingDirectoryIsNotReplaced) {
  quarn_test::ScratchDir scratch;
  fs::create_directory(scratch.path() / "dir");
  quarn_test::write_file(scratch.path() / "dir/keep", "k");
  auto status = quarn_optimizer_platform::files::real_file_system().replace(scratch.path() / "dir", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_EQ(quarn_test::read_file(scratch.path() / "dir/keep"), "k");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++entries;
  // One entry means that "dir" is alone, with no temporary file left beside it by the failed
  // replacement.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
