// A connection whose log is folded by a thread of its own: the commit that
// fills the log no longer folds it, a pass runs only when one is asked for,
// the log stays bounded when no pass runs, a failed pass is reported, and the
// file left at close is byte for byte the one an inline fold leaves.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/base/sqlite.hpp"
#include "support/failing_sqlite_vfs.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace sqlite = quarn_optimizer_platform::sqlite;

namespace {

constexpr sqlite::CheckpointSettings kManual{
    .threshold_pages = 8, .inline_pages = 64, .manual = true};

// A VFS of the default one's files whose database-file writes fail while
// `g_fail_database_writes` is set: a fold's copy into the database fails,
// the commits (which write the log only) do not.
bool g_fail_database_writes = false;

int database_write_verdict(int, sqlite3_int64) {
  return g_fail_database_writes ? SQLITE_IOERR_WRITE : SQLITE_OK;
}

const char* failing_vfs_name() {
  return quarn_test_support::register_failing_vfs("checkpoints_test_failing", SQLITE_OPEN_MAIN_DB,
                                                  database_write_verdict, false);
}

sqlite::Connection open_writer(const std::string& path, bool through_failing_vfs = false) {
  sqlite::OpenOptions options;
  options.join_log_frames = !through_failing_vfs;
  options.uri_file_names = through_failing_vfs;
  const std::string name =
      through_failing_vfs ? "file:" + path + "?vfs=" + failing_vfs_name() : path;
  auto connection = sqlite::Connection::open(name, options);
  EXPECT_OK(connection);
  EXPECT_OK(connection->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                             "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, body)"));
  return std::move(connection).value();
}

// One commit of a row about `pages` pages long (it overflows into them).
quarn_optimizer_platform::Status insert(sqlite::Connection& connection, int pages) {
  return connection.exec("INSERT INTO rows (body) VALUES (zeroblob(" +
                         std::to_string(pages * 4000) + "))");
}

std::string file_bytes(const std::string& path) { return quarn_test::read_file(path); }

// How often the log was begun again from its start: the checkpoint sequence
// number of its header, which each restart counts up.
std::uint32_t log_restarts(const std::string& path) {
  const std::string header = file_bytes(path + "-wal");
  if (header.size() < 32) return 0;
  std::uint32_t value = 0;
  for (int i = 12; i < 16; ++i) value = value << 8 | static_cast<unsigned char>(header[i]);
  return value;
}

std::int64_t row_count(sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM rows");
  EXPECT_OK(statement);
  EXPECT_TRUE(statement->step().value());
  return statement->column_int64(0).value();
}

TEST(BackgroundCheckpoints, CommitsAskForAPassAndOnlyAPassFoldsTheLog) {
  quarn_test::ScratchDir dir("sqlite_checkpoints_test");
  const std::string path = dir.file("log.sqlite");
  sqlite::Connection writer = open_writer(path);
  ASSERT_OK(writer.checkpoint_in_background(kManual));

  // Below the threshold nothing is asked for.
  ASSERT_OK(insert(writer, 1));
  EXPECT_FALSE(writer.run_requested_checkpoint());

  // Past it, the commit folds nothing itself: the log keeps growing until
  // the pass asked for runs, and the first write after it starts the log
  // again from its beginning.
  const std::uint32_t before = log_restarts(path);
  for (int i = 0; i < 4; ++i) ASSERT_OK(insert(writer, 4));
  EXPECT_EQ(log_restarts(path), before);
  const auto grown = file_bytes(path + "-wal").size();
  EXPECT_TRUE(writer.run_requested_checkpoint());
  EXPECT_FALSE(writer.run_requested_checkpoint());  // one pass per request
  ASSERT_OK(insert(writer, 1));
  EXPECT_EQ(log_restarts(path), before + 1);
  EXPECT_EQ(file_bytes(path + "-wal").size(), grown);  // rewritten in place, not longer

  // A reader on another connection sees every commit, folded or not.
  auto reader = sqlite::Connection::open(path);
  ASSERT_OK(reader);
  EXPECT_EQ(row_count(*reader), 6);

  // While the reader holds its snapshot no pass can finish, and the log goes
  // on growing: a pass is asked for again only once a threshold's worth more
  // is in it, not at every commit past the threshold.
  ASSERT_OK(reader->exec("BEGIN"));
  EXPECT_EQ(row_count(*reader), 6);
  for (int i = 0; i < 3; ++i) ASSERT_OK(insert(writer, 4));
  EXPECT_TRUE(writer.run_requested_checkpoint());
  ASSERT_OK(insert(writer, 1));
  EXPECT_FALSE(writer.run_requested_checkpoint());
  ASSERT_OK(insert(writer, 8));
  EXPECT_TRUE(writer.run_requested_checkpoint());
  ASSERT_OK(reader->exec("COMMIT"));
  EXPECT_EQ(log_restarts(path), before + 1);
  EXPECT_OK(writer.close());
}

// With no pass running at all (a thread that falls behind), the commit that
// leaves the log far past the threshold folds it inline: the log stays
// bounded, also while a reader pins an old snapshot for a while.
TEST(BackgroundCheckpoints, TheLogStaysBoundedWithoutPasses) {
  quarn_test::ScratchDir dir("sqlite_checkpoints_test");
  const std::string path = dir.file("log.sqlite");
  sqlite::Connection writer = open_writer(path);
  ASSERT_OK(writer.checkpoint_in_background(kManual));
  auto reader = sqlite::Connection::open(path);
  ASSERT_OK(reader);
  ASSERT_OK(reader->exec("BEGIN"));
  EXPECT_EQ(row_count(*reader), 0);

  const std::uint32_t before = log_restarts(path);
  std::size_t longest = 0;
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(i);
    ASSERT_OK(insert(writer, 3));
    if (i == 40) ASSERT_OK(reader->exec("COMMIT"));  // the snapshot is let go
    longest = std::max(longest, file_bytes(path + "-wal").size());
  }
  EXPECT_GT(log_restarts(path), before);
  // The inline bound plus the commit that crossed it, plus what piled up
  // while the reader held its snapshot.
  EXPECT_LT(longest, std::size_t{(41 * 6 + kManual.inline_pages + 8) * (4096 + 24) + 32});
  EXPECT_EQ(row_count(writer), 120);
}

// A commit that takes the log past the inline bound by itself (one long
// transaction) folds nothing: it asks the thread for a pass. When no pass
// has run by the next commit, that commit folds the log inline.
TEST(BackgroundCheckpoints, ALongCommitLeavesTheFoldToTheThread) {
  quarn_test::ScratchDir dir("sqlite_checkpoints_test");
  const std::string path = dir.file("log.sqlite");
  sqlite::Connection writer = open_writer(path);
  ASSERT_OK(writer.checkpoint_in_background(kManual));
  ASSERT_OK(insert(writer, 1));
  const std::uint32_t before = log_restarts(path);

  ASSERT_OK(insert(writer, 2 * kManual.inline_pages));
  // Not folded inline: the next write goes on in the same log (and its
  // commit, finding the log past the bound already, folds it).
  ASSERT_OK(insert(writer, 1));
  EXPECT_EQ(log_restarts(path), before);
  ASSERT_OK(insert(writer, 1));
  EXPECT_EQ(log_restarts(path), before + 1);
  EXPECT_TRUE(writer.run_requested_checkpoint());  // the long commit asked

  // With the pass run after the long commit (which began the folded log
  // again), the next write begins it again too.
  ASSERT_OK(insert(writer, 2 * kManual.inline_pages));
  EXPECT_EQ(log_restarts(path), before + 2);
  EXPECT_TRUE(writer.run_requested_checkpoint());
  ASSERT_OK(insert(writer, 1));
  EXPECT_EQ(log_restarts(path), before + 3);
  EXPECT_EQ(row_count(writer), 6);
  EXPECT_OK(writer.close());
}

// A pass that runs while the next transaction is open has copied the long
// commit by the time that transaction commits: the commit leaves the rest to
// the thread rather than folding (and syncing) on the writer's thread, unless
// the log was past the hard bound already, where it folds all the same. A
// transaction long enough to take the log past the hard bound by itself
// leaves its fold to the thread too.
TEST(BackgroundCheckpoints, ACommitAfterAPassLeavesTheRestToTheThread) {
  struct Case {
    const char* name;
    int hard_inline_pages;
    int pages_in_the_open_transaction;
    bool folds_inline;
  };
  for (const Case& c : {Case{"within the hard bound", 1000, 1, false},
                        Case{"past the hard bound", 100, 1, true},
                        Case{"taken past the hard bound by its own pages", 200, 150, false}}) {
    SCOPED_TRACE(c.name);
    quarn_test::ScratchDir dir("sqlite_checkpoints_test");
    const std::string path = dir.file("log.sqlite");
    sqlite::Connection writer = open_writer(path);
    sqlite::CheckpointSettings settings = kManual;
    settings.hard_inline_pages = c.hard_inline_pages;
    ASSERT_OK(writer.checkpoint_in_background(settings));
    ASSERT_OK(insert(writer, 1));
    const std::uint32_t before = log_restarts(path);

    ASSERT_OK(insert(writer, 2 * kManual.inline_pages));  // asks for a pass
    ASSERT_OK(writer.exec("BEGIN"));
    ASSERT_OK(insert(writer, c.pages_in_the_open_transaction));
    EXPECT_TRUE(writer.run_requested_checkpoint());  // the pass, while it is open
    ASSERT_OK(writer.exec("COMMIT"));
    // Folded inline, the whole log is in the database and the next write
    // begins it again; left to the thread, it goes on in the same log until
    // the pass asked for runs.
    ASSERT_OK(insert(writer, 1));
    EXPECT_EQ(log_restarts(path), before + (c.folds_inline ? 1 : 0));
    if (!c.folds_inline) {
      EXPECT_TRUE(writer.run_requested_checkpoint());
      ASSERT_OK(insert(writer, 1));
      EXPECT_EQ(log_restarts(path), before + 1);
    }
    EXPECT_EQ(row_count(writer), c.folds_inline ? 4 : 5);
    EXPECT_OK(writer.close());
  }
}

enum class ReportedAt { NextCommit, Close };

TEST(BackgroundCheckpoints, AFailedPassIsReportedOnce) {
  ASSERT_NE(failing_vfs_name(), nullptr);
  for (const ReportedAt at : {ReportedAt::NextCommit, ReportedAt::Close}) {
    SCOPED_TRACE(at == ReportedAt::NextCommit ? "next commit" : "close");
    quarn_test::ScratchDir dir("sqlite_checkpoints_test");
    const std::string path = dir.file("log.sqlite");
    sqlite::Connection writer = open_writer(path, true);
    ASSERT_OK(writer.checkpoint_in_background(kManual));
    for (int i = 0; i < 4; ++i) ASSERT_OK(insert(writer, 4));

    g_fail_database_writes = true;
    EXPECT_TRUE(writer.run_requested_checkpoint());
    g_fail_database_writes = false;

    if (at == ReportedAt::NextCommit) {
      const auto reported = insert(writer, 1);
      ASSERT_FALSE(reported.ok());
      EXPECT_EQ(sqlite::sqlite_error_of(reported.error()).code, SQLITE_IOERR_WRITE);
      // The commit that reported it is stored all the same, and the failure
      // is not reported again.
      EXPECT_EQ(row_count(writer), 5);
      EXPECT_OK(insert(writer, 1));
      EXPECT_OK(writer.close());
    } else {
      const auto closed = writer.close();
      ASSERT_FALSE(closed.ok());
      EXPECT_EQ(sqlite::sqlite_error_of(closed.error()).code, SQLITE_IOERR_WRITE);
      EXPECT_NE(closed.error().to_string().find("folding the write-ahead log"),
                std::string::npos);
    }
    // The log still holds everything; a later open folds it.
    auto again = sqlite::Connection::open(path);
    ASSERT_OK(again);
    EXPECT_EQ(row_count(*again), at == ReportedAt::NextCommit ? 6 : 4);
    auto check = again->prepare("PRAGMA integrity_check");
    ASSERT_OK(check);
    ASSERT_TRUE(check->step().value());
    EXPECT_EQ(check->column_text(0).value(), "ok");
  }
}

// Many short-lived connections on one file, as a service opening one per
// request: a connection that closes last folds and removes the log under an
// exclusive lock, and a folding thread opening its own connection meanwhile
// finds the file busy. That is no failure of a pass, so no commit reports it
// (it would look like a failed write that committed all the same).
TEST(BackgroundCheckpoints, ABusyFileWhileConnectionsComeAndGoIsNoFailure) {
  quarn_test::ScratchDir dir("sqlite_checkpoints_test");
  const std::string path = dir.file("log.sqlite");
  { open_writer(path); }
  constexpr sqlite::CheckpointSettings kEager{.threshold_pages = 2, .inline_pages = 64};
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  const auto writer_loop = [&] {
    for (int round = 0; round < 60; ++round) {
      sqlite::OpenOptions options;
      options.busy_timeout = std::chrono::milliseconds(5000);
      auto connection = sqlite::Connection::open(path, options);
      if (!connection.ok()) continue;
      if (!connection->checkpoint_in_background(kEager).ok()) continue;
      for (int i = 0; i < 3; ++i) {
        const auto written = insert(*connection, 2);
        if (written.ok()) continue;
        ++failures;
        std::lock_guard lock(failure_mutex);
        if (first_failure.empty()) first_failure = written.error().to_string();
      }
      (void)connection->close();
    }
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) writers.emplace_back(writer_loop);
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

// The same commits through a connection that folds inline (SQLite's own
// automatic checkpoint) and through one whose thread folds: the database
// files left at close are the same bytes, and no log is left behind.
TEST(BackgroundCheckpoints, CloseLeavesTheFileAnInlineFoldLeaves) {
  quarn_test::ScratchDir dir("sqlite_checkpoints_test");
  std::string files[2];
  std::uint32_t restarts[2] = {};
  for (int threaded = 0; threaded < 2; ++threaded) {
    const std::string path = dir.file(threaded ? "threaded.sqlite" : "inline.sqlite");
    sqlite::Connection writer = open_writer(path);
    if (threaded) {
      ASSERT_OK(writer.checkpoint_in_background({.threshold_pages = 16, .inline_pages = 4000}));
    } else {
      ASSERT_OK(writer.exec("PRAGMA wal_autocheckpoint = 16"));
    }
    // Rows of one page and of many, rewrites, deletes that free pages for
    // reuse, and a transaction of several statements.
    for (int round = 0; round < 40; ++round) {
      ASSERT_OK(insert(writer, round % 7));
      ASSERT_OK(writer.exec("UPDATE rows SET body = zeroblob(" + std::to_string(round * 613 % 9000) +
                            ") WHERE id % 5 = " + std::to_string(round % 5)));
      if (round % 9 == 8) {
        ASSERT_OK(writer.exec("BEGIN; DELETE FROM rows WHERE id % 3 = 0; "
                              "INSERT INTO rows (body) VALUES (x''); COMMIT"));
      }
      writer.wait_for_checkpoints();
    }
    restarts[threaded] = log_restarts(path);
    EXPECT_OK(writer.close());
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    files[threaded] = file_bytes(path);
  }
  EXPECT_GT(restarts[1], 0u);  // the thread did fold the log
  ASSERT_FALSE(files[0].empty());
  EXPECT_TRUE(files[0] == files[1]);
}

}  // namespace
