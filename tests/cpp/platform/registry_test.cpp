/*
 * Exercises a registry that keeps runs as lines of JSON in one file under an output directory, one
 * entry for each pair of run and status. An append first reads what the file holds: it refuses
 * when a finished line does not parse, adds nothing when the pair is already there, and otherwise
 * adds its line at the end. The tests build entries through the fixture, append them, and then
 * compare the file's raw text, since the exact bytes matter to later readers. Several tests write
 * the file by hand first, or damage it between appends, to fix what is tolerated and what is
 * refused.
 */
#include "platform/registry.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json_reader.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace registry = quarn_optimizer_platform::registry;
namespace system_ = quarn_optimizer_platform::system;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::artifacts::ArtifactPaths;
using quarn_optimizer_platform::cache::CacheMode;
using registry::RunRegistry;
using registry::RunRegistryEntry;

namespace {

// std::getline drops the newline, so a last line with or without one looks the same here; tests
// that care about the final newline read the raw file. A file that cannot be opened gives an empty
// vector.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class RunRegistryTest : public ::testing::Test {
 protected:
  // Two levels that the fixture does not create: the first append has to make them, and a test
  // that writes the file by hand must create them first, because std::ofstream makes no
  // directories.
  std::filesystem::path output_dir() const { return dir_.path() / "out" / "nested"; }

  // The tests never advance clock_, so two calls with the same run id give the same text. That
  // lets a test rebuild the expected line with to_line() after the append.
  RunRegistryEntry started(const std::string& run_id) {
    const ArtifactPaths paths(output_dir(), run_id);
    return RunRegistryEntry::started(paths, {run_id, "codex", std::nullopt}, CacheMode::ReadWrite,
                                     "gepa:" + run_id, clock_);
  }
  RunRegistryEntry finished(const std::string& run_id, std::optional<double> cost) {
    const ArtifactPaths paths(output_dir(), run_id);
    return RunRegistryEntry::finished(paths, {run_id, "codex", std::nullopt}, CacheMode::Off,
                                      "ns", "gepa_best", cost, Json{{"total_tokens", 7}},
                                      Json{{"bytes", 10}}, clock_);
  }
  // Makes a new RunRegistry at each call, so successive appends in a test do not depend on one
  // object being kept.
  RunRegistry registry() const { return RunRegistry::for_output_dir(output_dir()); }

  quarn_test::ScratchDir dir_{"registry_test"};
  system_::ManualClock clock_;
};

TEST_F(RunRegistryTest, FirstAppendCreatesTheDirectoryAndWritesTheFieldsInOrder) {
  ASSERT_OK(registry().append(started("run_a")));
  const auto lines = lines_of(registry().path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(quarn_test::read_file(registry().path()).back(), '\n');
  const std::string run_dir = (output_dir() / "run_a").string();
  // The whole line is compared, which pins the order of the fields and that absent values are
  // written as null, not left out. The path goes in unescaped, so this holds only for directories
  // without quotes or backslashes.
  EXPECT_EQ(lines[0],
            "{\"ts\":\"2023-11-14T22:13:20Z\",\"run_id\":\"run_a\",\"status\":\"started\","
            "\"run_dir\":\"" + run_dir + "\",\"manifest_path\":\"" + run_dir +
                "/result_manifest.json\",\"event_feed_path\":\"" + run_dir +
                "/events.jsonl\",\"normalized_event_feed_path\":\"" + run_dir +
                "/events.normalized.jsonl\",\"cache_profile_path\":\"" + run_dir +
                "/cache_profile.json\",\"best_candidate_path\":\"" + run_dir +
                "/best_candidate.json\",\"candidate_registry_path\":\"" + run_dir +
                "/candidate_registry.json\",\"frontier_path\":\"" + run_dir +
                "/frontier.json\",\"cache_mode\":\"readwrite\",\"cache_namespace\":\"gepa:run_a\","
                "\"proposer_backend\":\"codex\",\"best_candidate_id\":null,\"cost_usd\":null,"
                "\"usage\":null}");
}

TEST_F(RunRegistryTest, OneLinePerRunAndStatus) {
  ASSERT_OK(registry().append(started("run_a")));
  ASSERT_OK(registry().append(started("run_a")));
  ASSERT_OK(registry().append(finished("run_a", 0.5)));
  ASSERT_OK(registry().append(finished("run_a", 0.7)));
  ASSERT_OK(registry().append(started("run_b")));
  const auto lines = lines_of(registry().path());
  // Five appends leave three lines: started run_a, finished run_a and started run_b. The repeats
  // succeed but write nothing.
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_OK_AND_ASSIGN(const auto finished_line, registry::read_registry_line(lines[1]));
  ASSERT_EQ(finished_line.size(), 1u);
  EXPECT_EQ(finished_line[0].status, "finished");
  // The first finished entry wins: the later cost of 0.7 does not replace 0.5.
  EXPECT_EQ(finished_line[0].cost_usd, 0.5);
  EXPECT_NE(lines[1].find("\"cost_usd\":0.5,"), std::string::npos);
  EXPECT_NE(lines[1].find("\"storage\":{\"bytes\":10}"), std::string::npos);
  EXPECT_EQ(lines[1].find("correlation"), std::string::npos);
  EXPECT_NE(lines[2].find("\"run_id\":\"run_b\""), std::string::npos);
}

TEST_F(RunRegistryTest, CostsWithoutAFiniteValueAreNull) {
  // An absent cost and a NaN must read the same in the file, as JSON has no way to write NaN.
  for (const std::optional<double> cost :
       {std::optional<double>(), std::optional<double>(std::nan(""))}) {
    const std::string line = finished("run_a", cost).to_line();
    EXPECT_NE(line.find("\"cost_usd\":null,"), std::string::npos) << line;
  }
}

// What this process has read of the file is not read again: an append reads
// only the lines added since, so a line before them is never looked at
// again (here one damaged in place), while a file made anew (shorter than
// what was read) is read whole.
// What an append has read is not trusted once the file has changed behind
// it: a line damaged in place is seen, by file and line, and once mended
// the registry takes appends again.
TEST_F(RunRegistryTest, AnAppendSeesALineDamagedInPlace) {
  for (const char* run_id : {"run_a", "run_b", "run_c", "run_d"}) {
    ASSERT_OK(registry().append(started(run_id)));
  }
  const std::string whole = quarn_test::read_file(registry().path());
  // The damage keeps the file's length, so its size alone cannot give the change away.
  const std::string damaged = "X" + whole.substr(1);
  const auto write_first_byte = [&](char byte) {
    // Opening for both input and output keeps the content and starts at offset 0; an ofstream by
    // itself would empty the file. The stream closes as the lambda returns, so the byte is on file
    // before the next read.
    std::fstream in_place(registry().path(), std::ios::in | std::ios::out | std::ios::binary);
    in_place << byte;
  };
  write_first_byte('X');
  ASSERT_EQ(quarn_test::read_file(registry().path()), damaged);
  const auto refused = registry().append(started("run_e"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Json);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(refused.error().to_string().rfind(registry().path().string() + " line 1: json error: ", 0),
            0u)
      << refused.error().to_string();
  EXPECT_EQ(quarn_test::read_file(registry().path()), damaged);

  write_first_byte('{');
  ASSERT_OK(registry().append(started("run_e")));
  ASSERT_OK(registry().append(started("run_a")));
  const auto lines = lines_of(registry().path());
  // Four runs plus run_e; the append of run_a finds its entry in the mended first line and adds
  // nothing.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines.back().find("\"run_id\":\"run_e\""), std::string::npos);

  // Made anew with the first three lines, the first damaged.
  const std::size_t third_end = damaged.rfind('\n', damaged.size() - 2) + 1;
  // The search for third_end starts before the final newline and so finds the one ending line
  // three: with four lines of L bytes it starts at 4L-2, finds 3L-1 and gives 3L. Removing the
  // file first makes a new one instead of truncating the old.
  std::filesystem::remove(registry().path());
  { std::ofstream(registry().path(), std::ios::binary) << damaged.substr(0, third_end); }
  const auto appended = registry().append(started("run_f"));
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().kind(), ErrorKind::Json);
}

TEST_F(RunRegistryTest, TheScanReadsStrictly) {
  const std::string good = started("run_x").to_line();
  const std::string good_line = good.substr(0, good.size() - 1);
  // The outcome is either "ok" or the full error text. For a refused case kept is unused, as the
  // file must stay as it was.
  struct Case {
    const char* name;
    std::string content;
    std::string outcome;
    // What of the content is kept before the new line, when it is written.
    std::string kept;
  };
  std::string without_backend = good_line;
  // The leading comma goes with the field, so the line remains valid JSON and fails only for the
  // missing field.
  without_backend.replace(without_backend.find(",\"proposer_backend\":\"codex\""),
                          std::string(",\"proposer_backend\":\"codex\"").size(), "");
  std::string with_extra = good_line;
  with_extra.insert(1, "\"extra\":[1,2],");
  std::string duplicated = good_line;
  // Inserted right after the opening brace, so the line's own status is the second one and raises
  // the error.
  duplicated.insert(1, "\"status\":\"x\",");
  const std::string at = registry().path().string() + " line ";
  // What an interrupted append leaves at the end of the shared registry.
  const std::string torn = "{\"run_id\":\"gepa_dead\",\"status\":\"sta";
  const Case cases[] = {
      {"blank lines and padding", "\n   \n  " + good_line + "  \r\n\t\n", "ok",
       "\n   \n  " + good_line + "  \r\n\t\n"},
      {"two entries on one line", good_line + " " + good_line + good_line + "\n", "ok",
       good_line + " " + good_line + good_line + "\n"},
      {"a key outside the nineteen", with_extra + "\n", "ok", with_extra + "\n"},
      {"a missing text field", without_backend + "\n",
       at + "1: json error: missing field `proposer_backend`", ""},
      {"a key given twice", "\n" + duplicated + "\n", at + "2: json error: duplicate field `status`",
       ""},
      {"a line that is no entry", good + "[1]\n",
       at + "2: json error: invalid type: sequence, expected struct RunRegistryEntry", ""},
      {"a torn whole line before the last", good + torn + "\n" + good,
       at + "2: json error: EOF while parsing a string", ""},
      {"a last line without its newline", good_line, "ok", good},
      {"a torn last line", good + torn, "ok", good},
      {"a torn only line", torn, "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(output_dir());
    std::filesystem::create_directories(output_dir());
    { std::ofstream(registry().path(), std::ios::binary) << c.content; }
    const auto appended = registry().append(started("run_new"));
    EXPECT_EQ(quarn_test::outcome(appended), c.outcome);
    const std::string after = quarn_test::read_file(registry().path());
    if (c.outcome == "ok") {
      EXPECT_EQ(after, c.kept + started("run_new").to_line());
      // The registry reads whole again: the next append of the same entry
      // finds it.
      ASSERT_OK(registry().append(started("run_new")));
      EXPECT_EQ(quarn_test::read_file(registry().path()), after);
    } else {
      EXPECT_EQ(after, c.content);
      EXPECT_EQ(appended.error().kind(), ErrorKind::Json);
    }
  }
}

TEST_F(RunRegistryTest, AnEntryOfTheSameRunAndStatusOnASharedLineIsFound) {
  std::filesystem::create_directories(output_dir());
  const std::string first = started("run_a").to_line();
  const std::string second = started("run_b").to_line();
  {
    // Puts both entries on one line by dropping the newline between them; a lookup that read only
    // the first entry would add run_b again.
    std::ofstream(registry().path(), std::ios::binary)
        << first.substr(0, first.size() - 1) << second;
  }
  ASSERT_OK(registry().append(started("run_b")));
  EXPECT_EQ(lines_of(registry().path()).size(), 1u);
}

// The append goes through the file door: a short write there fails the
// append, is cut back, and the next append lands whole.
TEST_F(RunRegistryTest, AFaultOfTheFileDoorReachesTheAppend) {
  quarn_optimizer_platform::files::FaultyFileSystem faulty;
  // The registry works through this very object, so faults set or cleared on it later reach later
  // appends, and it must outlive the registry.
  const RunRegistry through_faults = RunRegistry::for_output_dir(output_dir(), faulty);
  ASSERT_OK(through_faults.append(started("run_a")));
  const std::string before = quarn_test::read_file(registry().path());
  faulty.fail_write_after(10);
  const auto failed = through_faults.append(started("run_b"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(quarn_test::read_file(registry().path()), before);
  faulty.clear_faults();
  ASSERT_OK(through_faults.append(started("run_b")));
  EXPECT_EQ(quarn_test::read_file(registry().path()), before + started("run_b").to_line());
}

TEST_F(RunRegistryTest, LinesThatAreNotUtf8AreReadFailures) {
  std::filesystem::create_directories(output_dir());
  { std::ofstream(registry().path(), std::ios::binary) << "\xff\xfe\n"; }
  const auto appended = registry().append(started("run_a"));
  ASSERT_FALSE(appended.ok());
  // Bytes that are not UTF-8 count as a failure to read, not as malformed JSON, so the kind
  // differs from that of a damaged line.
  EXPECT_EQ(appended.error().kind(), ErrorKind::Io);
}

TEST_F(RunRegistryTest, AppendsFromSeveralProcessesLeaveOneLinePerRunAndStatus) {
  constexpr int kProcesses = 6;
  constexpr int kRuns = 8;
  std::vector<pid_t> children;
  for (int process = 0; process < kProcesses; ++process) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end in _exit: returning would run the fixture's teardown and the remaining
    // tests a second time in the child.
    if (child == 0) {
      bool ok = true;
      for (int round = 0; round < 3; ++round) {
        for (int run = 0; run < kRuns; ++run) {
          // Each process starts at another run: process 2 goes run_2 to run_7, then run_0 and
          // run_1. Over three rounds every pair is appended by all the processes, repeats
          // included.
          const std::string run_id = "run_" + std::to_string((run + process) % kRuns);
          // The append stands before `&& ok` so that it still runs after an earlier failure; the
          // other order would skip it.
          ok = registry().append(started(run_id)).ok() && ok;
          ok = registry().append(finished(run_id, 0.25)).ok() && ok;
        }
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status is how a child reports a failed append, and one ended by a signal fails here
    // too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::pair<std::string, std::string>> seen;
  const auto lines = lines_of(registry().path());
  // 6 processes x 3 rounds x 8 runs x 2 statuses make 288 appends, of which 16 lines may remain.
  EXPECT_EQ(lines.size(), 2u * kRuns);
  for (const std::string& line : lines) {
    ASSERT_OK_AND_ASSIGN(const auto entries, registry::read_registry_line(line));
    ASSERT_EQ(entries.size(), 1u) << line;
    EXPECT_TRUE(seen.emplace(entries[0].run_id, entries[0].status).second) << line;
    EXPECT_EQ(line.rfind("{\"ts\":", 0), 0u);
    // Writing the parsed entry again must give the same bytes, which text mixed from two writers
    // would not; the newline is added back because getline dropped it.
    EXPECT_EQ(entries[0].to_line(), line + "\n");
  }
}

}  // namespace
