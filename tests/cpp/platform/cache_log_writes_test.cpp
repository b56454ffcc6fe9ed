// The request cache's VFS writes each frame of the log with one write. What
// it leaves on disk must be what the default VFS leaves: a log that another
// connection reads while the writer is open, and that a copy of the files
// taken at any commit recovers whole, as after a crash.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/cache/log_writes.hpp"
#include "platform/base/sqlite.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace cache = quarn_optimizer_platform::cache;
namespace sqlite = quarn_optimizer_platform::sqlite;

namespace {

sqlite::Connection open_joining(const std::string& path) {
  sqlite::OpenOptions options;
  options.uri_file_names = true;
  auto connection = sqlite::Connection::open(
      "file:" + path + "?vfs=" + std::string(cache::frame_joining_vfs_name()), options);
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
  ASSERT_NE(cache::frame_joining_vfs_name(), nullptr);
  quarn_test::ScratchDir dir("cache_log_writes_test");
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

}  // namespace
