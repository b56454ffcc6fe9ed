// The frame-joining VFS writes each frame of the log with one write. What it
// leaves on disk must be what the default VFS leaves: a log that another
// connection reads while the writer is open, and that a copy of the files
// taken at any commit recovers whole, as after a crash.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/base/sqlite_log_writes.hpp"

#include "platform/base/sqlite.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace sqlite = quarn_optimizer_platform::sqlite;

namespace {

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

}  // namespace
