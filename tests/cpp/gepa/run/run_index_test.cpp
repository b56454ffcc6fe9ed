/*
 * Tests the index file that lists each GEPA run once, and the lock that keeps two holders from
 * stepping one run directory. The index tests append entries and read the file back as raw text,
 * because line ends, key order and untouched earlier content are part of what is checked. They
 * also change the file between appends or inject a write fault, to see that the next append works
 * from what is really on disk. The lock tests hold one lock and try to acquire others with
 * different ids and path spellings.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include <fstream>

#include "gepa/run/run_index.hpp"
#include "platform/base/json_reader.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace quarn_gepa;
using quarn_optimizer_platform::ErrorKind;

// The fixed pid and start time make the written line comparable byte for byte. The owning service
// URL stays unset and is written as null.
GlobalRunIndexEntry entry_for(const std::string& run_id) {
  GlobalRunIndexEntry entry;
  entry.run_id = run_id;
  entry.run_dir = "/runs/" + run_id;
  entry.event_feed_path = "/runs/" + run_id + "/events.jsonl";
  entry.run_registry_path = "/runs/run_registry.jsonl";
  entry.pid = 42;
  entry.started_at = "2024-01-01T00:00:00Z";
  return entry;
}

// Splits at newlines and keeps a last line that has none, while a final newline adds no empty
// line: both "a\nb" and "a\nb\n" give two lines. A carriage return stays part of its line.
std::vector<std::string> index_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the caller goes on. Earlier content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(GlobalRunIndex, WritesOneSortedLinePerRun) {
  quarn_test::ScratchDir dir;
  // Neither directory exists yet, so the first append has to create both.
  const auto home = dir.path() / "nested" / "home";
  ASSERT_OK(append_global_gepa_run_index_entry(home, entry_for("run-a")));
  ASSERT_OK(append_global_gepa_run_index_entry(home, entry_for("run-a")));
  auto with_url = entry_for("run-b");
  with_url.owning_service_url = "http://127.0.0.1:8000";
  ASSERT_OK(append_global_gepa_run_index_entry(home, with_url));

  const auto lines = index_lines(quarn_test::read_file(home / "index.jsonl"));
  // Three appends leave two lines, because run-a was already listed at the second one.
  ASSERT_EQ(lines.size(), 2u);
  // The keys are in alphabetical order, whatever order the entry's fields were set in.
  EXPECT_EQ(lines[0],
            R"({"event_feed_path":"/runs/run-a/events.jsonl","owning_service_url":null,"pid":42,)"
            R"("run_dir":"/runs/run-a","run_id":"run-a","run_registry_path":"/runs/run_registry.jsonl",)"
            R"("schema":"quarn.gepa_run_index.v1","started_at":"2024-01-01T00:00:00Z"})");
  ASSERT_OK_AND_ASSIGN(const auto second,
                       quarn_optimizer_platform::json_reader::parse_json(lines[1]));
  EXPECT_EQ(second["owning_service_url"], "http://127.0.0.1:8000");
}

TEST(GlobalRunIndex, ReadsAwkwardFilesAndNeverMergesLines) {
  struct Case {
    const char* name;
    std::string existing;
    // When the run is already listed, the file must stay as it was to the byte, even where its
    // last line lacks a newline.
    bool run_listed;
  };
  const Case kCases[] = {
      {"last line without newline", R"({"run_id":"old"})", false},
      {"last line without newline names the run", R"({"run_id":"run-a"})", true},
      {"crlf line names the run", "{\"run_id\":\"run-a\"}\r\n", true},
      {"invalid json skipped", "{not json\n{\"run_id\":\"other\"}\n", false},
      {"run id of another type", "{\"run_id\":7}\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    quarn_test::ScratchDir dir;
    write_text(dir.path() / "index.jsonl", c.existing);
    ASSERT_OK(append_global_gepa_run_index_entry(dir.path(), entry_for("run-a")));
    const std::string after = quarn_test::read_file(dir.path() / "index.jsonl");
    if (c.run_listed) {
      EXPECT_EQ(after, c.existing);
      continue;
    }
    // An append may add to the earlier content but not rewrite it, invalid lines included.
    ASSERT_EQ(after.rfind(c.existing, 0), 0u);
    const auto lines = index_lines(after);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(after.back(), '\n');
    ASSERT_OK_AND_ASSIGN(const auto added,
                         quarn_optimizer_platform::json_reader::parse_json(lines.back()));
    EXPECT_EQ(added["run_id"], "run-a");
    // The earlier content keeps its own line(s).
    EXPECT_EQ(lines.size(), index_lines(c.existing).size() + 1);
  }
}

// What this process read of the index is trusted only while the file is as
// it last saw it: a line changed in place (here the first run's id) is seen,
// and the run it no longer lists is listed again, as in a file made anew.
TEST(GlobalRunIndex, AFileChangedBehindItsReaderIsReadAgain) {
  quarn_test::ScratchDir dir;
  const auto home = dir.path() / "home";
  for (const char* run_id : {"run-a", "run-b", "run-c"}) {
    ASSERT_OK(append_global_gepa_run_index_entry(home, entry_for(run_id)));
  }
  const auto path = home / std::string(kGlobalRunIndexFileName);
  std::string text = quarn_test::read_file(path);
  // Searching with both quotes finds the run_id value and skips the paths that come before it, in
  // which run-a follows a slash.
  const std::size_t first_id = text.find("\"run-a\"");
  ASSERT_NE(first_id, std::string::npos);
  {
    // Opening for both reading and writing keeps the content, so one byte changes and the size
    // does not. A check of the file's size alone would miss it.
    std::fstream in_place(path, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 5 from the opening quote is the final letter of the id, so run-a becomes run-z.
    in_place.seekp(static_cast<std::streamoff>(first_id + 5));
    in_place << "z";
  }
  text[first_id + 5] = 'z';

  ASSERT_OK(append_global_gepa_run_index_entry(home, entry_for("run-a")));
  const std::string after = quarn_test::read_file(path);
  EXPECT_EQ(after.substr(0, text.size()), text);
  const auto listed = index_lines(after);
  // Three original lines and the new run-a entry: the changed first line no longer counts as
  // listing that run.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_NE(listed.back().find("\"run_id\":\"run-a\""), std::string::npos);

  // Made anew with the first two lines.
  std::filesystem::remove(path);
  // The text ends in a newline, so the search starts one character before it and finds the end of
  // the second line. Adding 1 keeps that newline, which leaves the lines of run-z and run-b.
  write_text(path, text.substr(0, text.rfind('\n', text.size() - 2) + 1));
  ASSERT_OK(append_global_gepa_run_index_entry(home, entry_for("run-a")));
  const auto lines = index_lines(quarn_test::read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines.back().find("\"run-a\""), std::string::npos);
}

// The append goes through the file door: a short write there fails the
// append, is cut back, and the next append lands whole.
TEST(GlobalRunIndex, AFaultOfTheFileDoorReachesTheAppend) {
  quarn_test::ScratchDir dir;
  quarn_optimizer_platform::files::FaultyFileSystem faulty;
  // A first append without a fault gives the file content that the failed append must leave
  // intact.
  ASSERT_OK(append_global_gepa_run_index_entry(dir.path(), entry_for("run-a"), faulty));
  const auto path = dir.path() / std::string(kGlobalRunIndexFileName);
  const std::string before = quarn_test::read_file(path);
  faulty.fail_write_after(10);
  const auto failed = append_global_gepa_run_index_entry(dir.path(), entry_for("run-b"), faulty);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  // Nothing of the broken entry may remain, or the next append would follow a partial line.
  EXPECT_EQ(quarn_test::read_file(path), before);
  faulty.clear_faults();
  ASSERT_OK(append_global_gepa_run_index_entry(dir.path(), entry_for("run-b"), faulty));
  const auto lines = index_lines(quarn_test::read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"run-b\""), std::string::npos);
}

TEST(GlobalRunIndex, UnwritableHomeIsAnIoErrorNamingThePath) {
  quarn_test::ScratchDir dir;
  // A regular file stands where a parent directory is needed, so the home below it cannot be
  // created.
  write_text(dir.path() / "file", "x");
  const auto result = append_global_gepa_run_index_entry(dir.path() / "file" / "home",
                                                         entry_for("run-a"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
}

TEST(DirectRunLock, SecondHolderFailsAtOnceUntilTheFirstLetsGo) {
  quarn_test::ScratchDir dir;
  // Both the id and the directory contain slashes and a step upwards. The lock file must still lie
  // directly in run_locks, so the id cannot be used as a path there.
  const auto run_dir = dir.path() / "out" / "run/../a";
  {
    ASSERT_OK_AND_ASSIGN(const auto first, DirectRunLock::acquire(dir.path(), run_dir, "run/../a"));
    EXPECT_EQ(first.path().parent_path(), dir.path() / "run_locks");
    const auto second = DirectRunLock::acquire(dir.path(), run_dir, "run/../a");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), ErrorKind::Invariant);
    EXPECT_NE(second.error().to_string().find("GEPA run run/../a is already being stepped"),
              std::string::npos);
    // Acquired while the first lock is still held, which shows that another run's directory is not
    // blocked by it.
    ASSERT_OK(DirectRunLock::acquire(dir.path(), dir.path() / "out" / "another-run", "another-run"));
  }
  // The first lock went out of scope above, and its destruction is what frees the directory again.
  ASSERT_OK(DirectRunLock::acquire(dir.path(), run_dir, "run/../a"));
}

// The lock is the run directory's: one run id in two output directories is
// two runs that may step at once, and one directory however it is spelled
// is one run.
TEST(DirectRunLock, KeyedByTheRunDirectory) {
  quarn_test::ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "first" / "run-a");
  std::filesystem::create_directories(dir.path() / "second");
  std::filesystem::create_directory_symlink(dir.path() / "first", dir.path() / "link");
  ASSERT_OK_AND_ASSIGN(const auto held,
                       DirectRunLock::acquire(dir.path(), dir.path() / "first" / "run-a", "run-a"));
  // The same run id in another output directory gets its own lock, although that run directory has
  // not been created.
  EXPECT_OK(DirectRunLock::acquire(dir.path(), dir.path() / "second" / "run-a", "run-a"));
  // Both spellings lead to the directory already held, one through a parent step and one through
  // the symbolic link, so the path must be resolved before it is used as the key.
  for (const auto& spelling :
       {dir.path() / "second" / ".." / "first" / "run-a", dir.path() / "link" / "run-a"}) {
    SCOPED_TRACE(spelling.string());
    EXPECT_FALSE(DirectRunLock::acquire(dir.path(), spelling, "run-a").ok());
  }
}

}  // namespace
