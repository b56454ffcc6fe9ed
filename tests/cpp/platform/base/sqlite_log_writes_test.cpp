// The frame-joining VFS writes each commit to the log with one write. What it
// leaves on disk must be what the default VFS leaves: the same bytes, a log
// that another connection reads while the writer is open, and that a copy of
// the files taken at any commit recovers whole, as after a crash.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/base/sqlite_log_writes.hpp"

#include "platform/base/sqlite.hpp"
#include "support/failing_sqlite_vfs.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace sqlite = quarn_optimizer_platform::sqlite;

namespace {

// The process's default VFS, registered before anything opens a file: the
// default VFS's files, whose log writes fail with `g_log_failure` once one
// reaches `g_fail_from` bytes into the log. The joining VFS passes its own
// calls to it, so both VFS meet the same failure at the same log bytes.
int g_log_failure = SQLITE_OK;
sqlite3_int64 g_fail_from = 0;

int log_write_verdict(int amount, sqlite3_int64 offset) {
  return g_log_failure != SQLITE_OK && offset + amount > g_fail_from ? g_log_failure : SQLITE_OK;
}

const bool g_failing_vfs_is_default = [] {
  sqlite3_initialize();
  return quarn_test_support::register_failing_vfs("log_writes_test_failing", SQLITE_OPEN_WAL,
                                                  log_write_verdict, true) != nullptr;
}();

std::string log_file_bytes(const std::string& path) { return quarn_test::read_file(path); }

// Write calls this process has made, or -1 where the kernel does not say.
std::int64_t write_calls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (in >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

sqlite::Connection open_joining(const std::string& path) {
  sqlite::OpenOptions options;
  options.join_log_frames = true;
  auto connection = sqlite::Connection::open(path, options);
  EXPECT_OK(connection);
  return std::move(connection).value();
}

// Rows, the sum of their sizes and the integrity check, as one text.
std::string contents(const std::string& path) {
  auto connection = sqlite::Connection::open(path);
  EXPECT_OK(connection);
  auto statement = connection->prepare(
      "SELECT (SELECT COUNT(*) || ' ' || TOTAL(length(body)) FROM pages) || ' ' || "
      "(SELECT integrity_check FROM pragma_integrity_check)");
  EXPECT_OK(statement);
  EXPECT_TRUE(statement->step().value());
  return statement->column_text(0).value();
}

TEST(FrameJoiningVfs, LeavesALogOthersReadAndACopyRecovers) {
  ASSERT_NE(sqlite::frame_joining_vfs_name(), nullptr);
  quarn_test::ScratchDir dir("sqlite_log_writes_test");
  const std::string path = dir.file("log.sqlite");
  sqlite::Connection writer = open_joining(path);
  ASSERT_OK(writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                        "CREATE TABLE pages (id INTEGER PRIMARY KEY, body BLOB)"));
  int rows = 0;
  double bytes = 0;
  // Commits of one page and of many (bodies longer than a page overflow),
  // rewrites of pages already in the log, and a fold and restart of the log
  // between them.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_OK(writer.exec("BEGIN"));
    for (int i = 0; i <= round * 7; ++i) {
      const int size = (round * 131 + i * 977) % 9000 + 1;
      ASSERT_OK(writer.exec("INSERT INTO pages (body) VALUES (zeroblob(" + std::to_string(size) +
                            "))"));
      ++rows;
      bytes += size;
    }
    ASSERT_OK(writer.exec("UPDATE pages SET body = body WHERE id % 3 = 0; COMMIT"));
    if (round == 3) ASSERT_OK(writer.exec("PRAGMA wal_checkpoint(RESTART)"));
    const std::string expected = std::to_string(rows) + " " + std::to_string(bytes).substr(
                                     0, std::to_string(bytes).find('.')) + ".0 ok";
    EXPECT_EQ(contents(path), expected);
    // A copy of the files as they stand, recovered by a connection of the
    // default VFS from the bytes alone.
    const std::string copy = dir.file("copy" + std::to_string(round) + ".sqlite");
    std::filesystem::copy_file(path, copy);
    std::filesystem::copy_file(path + "-wal", copy + "-wal");
    EXPECT_EQ(contents(copy), expected);
  }
}

// The path goes to SQLite as a URI; whatever bytes it holds, the file is made
// at exactly that path, through the joining VFS, and a plain connection of the
// default VFS opens it by name.
TEST(FrameJoiningVfs, AnyPathNamesItsOwnFile) {
  ASSERT_NE(sqlite::frame_joining_vfs_name(), nullptr);
  quarn_test::ScratchDir dir("sqlite_log_writes_test");
  for (const std::string name :
       {"plain.sqlite", "with space.sqlite", "ask?vfs=unix-none&mode=ro.sqlite",
        "hash#part.sqlite", "percent%41%2F.sqlite", "file:like-a-uri.sqlite",
        "caf\xc3\xa9.sqlite", "plus+semi;colon:.sqlite"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    {
      sqlite::Connection writer = open_joining(path);
      EXPECT_EQ(writer.vfs_name(), sqlite::frame_joining_vfs_name());
      ASSERT_OK(writer.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a); "
                            "INSERT INTO t VALUES (7)"));
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    auto reader = sqlite::Connection::open(path, {.mode = sqlite::OpenMode::ReadOnly});
    ASSERT_OK(reader);
    EXPECT_NE(reader->vfs_name(), sqlite::frame_joining_vfs_name());
    auto value = reader->prepare("SELECT a FROM t");
    ASSERT_OK(value);
    ASSERT_TRUE(value->step().value());
    EXPECT_EQ(value->column_int64(0).value(), 7);
  }
  // Nothing but the named files (and the readers' logs) was made.
  std::size_t databases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) ++databases;
  }
  EXPECT_EQ(databases, 8u);
}

// The names SQLite gives a meaning of its own keep it: ":memory:" and the
// empty name stay databases without a file.
TEST(FrameJoiningVfs, InMemoryAndTemporaryNamesKeepTheirMeaning) {
  for (const std::string name : {":memory:", ""}) {
    SCOPED_TRACE(name);
    sqlite::Connection connection = open_joining(name);
    ASSERT_OK(connection.exec("CREATE TABLE t (a)"));
    EXPECT_STREQ(sqlite3_db_filename(connection.handle(), "main"), "");
    EXPECT_NE(connection.vfs_name(), sqlite::frame_joining_vfs_name());
  }
}

// The same commits through both VFS, from the same random salts, leave the
// same bytes in the log and in the database file: commits of one frame and
// of many, a transaction that spills its cache into the log before its
// commit and then rewrites frames it spilled, syncing commits, and a log
// begun again from its start after a fold.
TEST(FrameJoiningVfs, LeavesTheBytesTheDefaultVfsLeaves) {
  ASSERT_TRUE(g_failing_vfs_is_default);
  ASSERT_NE(sqlite::frame_joining_vfs_name(), nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> steps;
  };
  std::vector<Case> cases = {
      {"small commits",
       {"INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (2, zeroblob(9000))",
        "UPDATE t SET b = 'c' WHERE a = 1"}},
      {"spilling transaction",
       {"PRAGMA cache_size = 2", "BEGIN",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
        "INSERT INTO t SELECT i, zeroblob(i * 97) FROM n",
        "UPDATE t SET b = zeroblob(3000) WHERE a % 4 = 0", "DELETE FROM t WHERE a % 7 = 0",
        "COMMIT"}},
      {"syncing commits",
       {"PRAGMA synchronous = FULL", "INSERT INTO t VALUES (1, zeroblob(5000))",
        "INSERT INTO t VALUES (2, 'b')"}},
      // Commits of 10 to 18 frames: the held bytes reach their limit at
      // every place in a commit, between a commit frame's header and its
      // page too.
      {"commits across the held limit",
       {"INSERT INTO t VALUES (1, zeroblob(36000))", "INSERT INTO t VALUES (2, zeroblob(40000))",
        "INSERT INTO t VALUES (3, zeroblob(44000))", "INSERT INTO t VALUES (4, zeroblob(48000))",
        "INSERT INTO t VALUES (5, zeroblob(52000))", "INSERT INTO t VALUES (6, zeroblob(56000))",
        "INSERT INTO t VALUES (7, zeroblob(60000))", "INSERT INTO t VALUES (8, zeroblob(64000))",
        "INSERT INTO t VALUES (9, zeroblob(68000))"}},
      {"restarted log",
       {"INSERT INTO t VALUES (1, zeroblob(20000))", "PRAGMA wal_checkpoint(PASSIVE)",
        "INSERT INTO t VALUES (2, 'short')", "INSERT INTO t VALUES (3, zeroblob(700))"}},
  };
  // Rows of growing and shrinking sizes rewritten and deleted, with the log
  // begun again now and then: commits of every length, whose ends fall at
  // every place relative to the limit.
  Case mixed{"mixed rewrites", {"CREATE TABLE rows (id INTEGER PRIMARY KEY, body)"}};
  for (int round = 0; round < 24; ++round) {
    mixed.steps.push_back("INSERT INTO rows (body) VALUES (zeroblob(" +
                          std::to_string(round % 7 * 4000) + "))");
    mixed.steps.push_back("UPDATE rows SET body = zeroblob(" + std::to_string(round * 613 % 9000) +
                          ") WHERE id % 5 = " + std::to_string(round % 5));
    if (round % 3 == 2) mixed.steps.push_back("PRAGMA wal_checkpoint(PASSIVE)");
    if (round % 9 == 8) {
      mixed.steps.push_back("BEGIN; DELETE FROM rows WHERE id % 3 = 0; "
                            "INSERT INTO rows (body) VALUES (x''); COMMIT");
    }
  }
  cases.push_back(mixed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn_test::ScratchDir dir("sqlite_log_writes_test");
    // The log as it stands on disk after each step that commits, the
    // database at close.
    std::vector<std::string> logs[2];
    std::string databases[2];
    for (int joined = 0; joined < 2; ++joined) {
      const std::string path = dir.file(joined ? "joined.sqlite" : "plain.sqlite");
      sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, 4711, nullptr);
      auto connection = joined ? open_joining(path) : sqlite::Connection::open(path).value();
      ASSERT_OK(connection.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                                "CREATE TABLE t (a INTEGER PRIMARY KEY, b)"));
      for (const std::string& step : c.steps) {
        ASSERT_OK(connection.exec(step));
        // Inside a transaction the joining VFS may still hold what it spilled.
        const bool committed = sqlite3_get_autocommit(connection.handle()) != 0;
        logs[joined].push_back(committed ? log_file_bytes(path + "-wal") : std::string());
      }
      EXPECT_OK(connection.close());
      databases[joined] = log_file_bytes(path);
    }
    ASSERT_GT(logs[0].back().size(), 32u);
    ASSERT_EQ(logs[0].size(), logs[1].size());
    for (std::size_t step = 0; step < logs[0].size(); ++step) {
      EXPECT_TRUE(logs[0][step] == logs[1][step])
          << "after " << c.steps[step] << ": " << logs[0][step].size() << " vs "
          << logs[1][step].size();
    }
    EXPECT_TRUE(databases[0] == databases[1]);
  }
  sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, 0, nullptr);
}

// A commit of many frames goes to the log in one write.
TEST(FrameJoiningVfs, OneWritePerCommit) {
  ASSERT_NE(sqlite::frame_joining_vfs_name(), nullptr);
  if (write_calls() < 0) GTEST_SKIP() << "the kernel does not count write calls";
  quarn_test::ScratchDir dir("sqlite_log_writes_test");
  sqlite::Connection writer = open_joining(dir.file("log.sqlite"));
  ASSERT_OK(writer.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a INTEGER PRIMARY KEY, b)"));
  for (const int size : {10, 5000, 40000}) {
    SCOPED_TRACE(size);
    const std::int64_t before = write_calls();
    ASSERT_OK(writer.exec("INSERT INTO t (b) VALUES (zeroblob(" + std::to_string(size) + "))"));
    EXPECT_EQ(write_calls() - before, 1);
  }
}

// A log write that fails (an I/O error, or a short write, which the default
// VFS reports as a full disk) fails the commit with the same code through
// either VFS, even when the failing bytes are held for a later write; the
// database keeps what was committed before, and the next commit succeeds.
TEST(FrameJoiningVfs, FailedLogWritesFailTheCommitAsWithoutIt) {
  ASSERT_TRUE(g_failing_vfs_is_default);
  ASSERT_NE(sqlite::frame_joining_vfs_name(), nullptr);
  for (const int failure : {SQLITE_IOERR_WRITE, SQLITE_FULL}) {
    // Failing at the first frame of the commit (held, written later) and
    // at its last page.
    for (const sqlite3_int64 into_commit : {sqlite3_int64{1}, sqlite3_int64{12000}}) {
      for (int joined = 0; joined < 2; ++joined) {
        SCOPED_TRACE(::testing::Message() << failure << " at " << into_commit
                                          << (joined ? " joined" : " plain"));
        quarn_test::ScratchDir dir("sqlite_log_writes_test");
        const std::string path = dir.file("log.sqlite");
        auto connection = joined ? open_joining(path) : sqlite::Connection::open(path).value();
        ASSERT_OK(connection.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a, b); "
                                  "INSERT INTO t VALUES (1, 'kept')"));
        g_fail_from = static_cast<sqlite3_int64>(log_file_bytes(path + "-wal").size()) + into_commit;
        g_log_failure = failure;
        const auto failed = connection.exec("INSERT INTO t VALUES (2, zeroblob(12000))");
        g_log_failure = SQLITE_OK;
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(sqlite::sqlite_error_of(failed.error()).code, failure);
        ASSERT_OK(connection.exec("INSERT INTO t VALUES (3, 'after')"));
        auto reader = sqlite::Connection::open(path);
        ASSERT_OK(reader);
        auto rows = reader->prepare("SELECT group_concat(a) FROM t");
        ASSERT_OK(rows);
        ASSERT_TRUE(rows->step().value());
        EXPECT_EQ(rows->column_text(0).value(), "1,3");
      }
    }
  }
}

}  // namespace

// The last connection to close deletes the log: its name is gone when the
// close returns, while the file is still held open until its release runs
// (the release held here, as the background thread would be), and what the
// log held is in the database. Holding the file cannot keep a later opening
// from starting a log of its own under the same name.
TEST(FrameJoiningVfs, AClosedDatabasesLogLosesItsNameAtOnceAndItsFileOnRelease) {
  ASSERT_NE(sqlite::frame_joining_vfs_name(), nullptr);
  quarn_test::ScratchDir dir("sqlite_log_writes_test");
  const std::string path = dir.file("log.sqlite");
  std::vector<std::function<void()>> held;
  const sqlite::HeldLogRelease before = sqlite::set_held_log_release(
      [&held](std::function<void()> close_held) { held.push_back(std::move(close_held)); });
  {
    sqlite::Connection writer = open_joining(path);
    ASSERT_OK(writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                          "CREATE TABLE pages (id INTEGER PRIMARY KEY, body BLOB); "
                          "INSERT INTO pages (body) VALUES (zeroblob(200000))"));
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    EXPECT_OK(writer.close());
  }
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  ASSERT_EQ(held.size(), 1u);
  // The held file is the deleted log, whole: its pages are freed only when
  // the release closes it.
  const std::string fd_dir = "/proc/self/fd";
  std::size_t deleted_logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target == path + "-wal (deleted)") ++deleted_logs;
  }
  EXPECT_EQ(deleted_logs, 1u);
  {
    sqlite::Connection reopened = open_joining(path);
    ASSERT_OK(reopened.exec("INSERT INTO pages (body) VALUES (x'01')"));
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  }
  EXPECT_EQ(contents(path), "2 200001.0 ok");
  for (auto& close_held : held) close_held();
  sqlite::set_held_log_release(before);
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(path + "-wal")) ++left;
  }
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}
