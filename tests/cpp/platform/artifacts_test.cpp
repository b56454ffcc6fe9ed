/*
 * Tests the layout of a run directory, the writes into it and the references that describe the
 * written files by path, kind, digest, size and retention. ArtifactPaths turns a path inside the
 * run directory into a key and hands the write to its store; a path outside is written directly.
 * The tests for writes that return a reference compare it with one read back from disk, which is
 * the yardstick throughout. RecordingStore stands in for a store that keeps its data elsewhere,
 * and shows what is passed on and where the reference then comes from. The rest covers collecting
 * a run's references and reading a reference from JSON.
 */
#include "platform/artifacts.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/base/digest.hpp"
#include "platform/base/files.hpp"
#include "support/scratch_dir.hpp"

namespace {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::artifact_store::RunArtifactStore;
using quarn_optimizer_platform::artifact_store::StoredArtifact;
using namespace quarn_optimizer_platform::artifacts;
namespace digest = quarn_optimizer_platform::digest;
namespace fs = std::filesystem;

// The run registry lies one level above the run directory, so runs under the same output root
// share it; the other paths are inside the run directory. No directory is made here, as building
// the paths does not need one.
TEST(ArtifactPathsTest, LaysOutTheRunDirectoryAndTheSharedRegistry) {
  const ArtifactPaths paths("/out", "r1");
  struct Case {
    const fs::path& actual;
    const char* expected;
  };
  const Case cases[] = {
      {paths.run_dir(), "/out/r1"},
      {paths.manifest_path(), "/out/r1/result_manifest.json"},
      {paths.event_feed_path(), "/out/r1/events.jsonl"},
      {paths.normalized_event_feed_path(), "/out/r1/events.normalized.jsonl"},
      {paths.optimizer_event_feed_path(), "/out/r1/events.optimizer.jsonl"},
      {paths.cache_profile_path(), "/out/r1/cache_profile.json"},
      {paths.best_candidate_path(), "/out/r1/best_candidate.json"},
      {paths.candidate_registry_path(), "/out/r1/candidate_registry.json"},
      {paths.frontier_path(), "/out/r1/frontier.json"},
      {paths.score_chart_path(), "/out/r1/score_chart.svg"},
      {paths.storage_report_path(), "/out/r1/storage_report.json"},
      {paths.run_registry_path(), "/out/run_registry.jsonl"},
      {paths.workspace_db_path(), "/out/r1/workspace.sqlite"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual.string(), c.expected);
  // A fatal assertion, because the next line dereferences the store.
  ASSERT_NE(paths.artifact_store(), nullptr);
  EXPECT_NE(paths.artifact_store()->describe().find("/out/r1"), std::string::npos);
}

TEST(ArtifactPathsTest, PathKeysCompareWholeComponents) {
  const ArtifactPaths paths("/out", "r1");
  struct Case {
    const char* path;
    std::optional<std::string> key;
  };
  // Keys come from comparing path components, not text: /out/r10 begins with the text /out/r1 but
  // is another directory. "." and doubled slashes are dropped, while ".." is kept, so
  // /out/r1/../r2/a.json gives a key that climbs out and is left for the store to refuse. The run
  // directory itself has no key, with or without a trailing slash, and a relative path does not
  // match an absolute root.
  const Case cases[] = {
      {"/out/r1/rollout_traces/x.json", "rollout_traces/x.json"},
      {"/out/r1//frontier.json", "frontier.json"},
      {"/out/r1/./a/./b.json", "a/b.json"},
      {"/out/r1/../r2/a.json", "../r2/a.json"},
      {"/out/run_registry.jsonl", std::nullopt},
      {"/out/r1", std::nullopt},
      {"/out/r1/", std::nullopt},
      {"/out/r10/x.json", std::nullopt},
      {"out/r1/x.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(paths.path_key_for_path(c.path), c.key) << c.path;

  const ArtifactPaths abc("/out", "abc");
  EXPECT_EQ(abc.path_key_for_path("/out/abcd/x"), std::nullopt);
}

TEST(ArtifactPathsTest, CreateIsRepeatableAndMakesMissingParents) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path() / "not/yet", "r1");
  ASSERT_TRUE(paths.create().ok());
  // A second call on an existing directory must succeed, so callers need not check first.
  ASSERT_TRUE(paths.create().ok());
  EXPECT_TRUE(fs::is_directory(scratch.path() / "not/yet/r1"));
  // Only the directory: no file appears before the first write.
  EXPECT_TRUE(fs::is_empty(paths.run_dir()));
}

TEST(ArtifactPathsTest, CreateFailsNamingTheRunDirectory) {
  quarn_test::ScratchDir scratch;
  quarn_test::write_file(scratch.path() / "file", "x");
  // The output root is a regular file here, so the run directory below it cannot be made.
  const ArtifactPaths paths(scratch.path() / "file", "r1");
  auto status = paths.create();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_NE(status.error().to_string().find(paths.run_dir().string()), std::string::npos);
}

TEST(ArtifactPathsTest, WriteJsonWritesSortedPrettyTextEndingInOneNewline) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  ASSERT_TRUE(paths.create().ok());
  // "b" is set before "a" so that the sorted output differs from the order of insertion.
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::array();
  ASSERT_TRUE(paths.write_json(paths.frontier_path(), value).ok());
  // The registry lies outside the run directory and is written directly;
  // both roads must give the same bytes.
  ASSERT_TRUE(paths.write_json(paths.run_registry_path(), value).ok());
  const std::string expected = "{\n  \"a\": [],\n  \"b\": 1\n}\n";
  EXPECT_EQ(quarn_test::read_file(paths.frontier_path()), expected);
  EXPECT_EQ(quarn_test::read_file(paths.run_registry_path()), expected);

  // The new text is 14 bytes against 24 before, so an overwrite that kept the old tail would show
  // up.
  ASSERT_TRUE(paths.write_json(paths.frontier_path(), Json{{"c", Json::object()}}).ok());
  EXPECT_EQ(quarn_test::read_file(paths.frontier_path()), "{\n  \"c\": {}\n}\n");
}

TEST(ArtifactPathsTest, WritesInsideCreateDirectoriesButNotOutside) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path() / "out", "r1");
  ASSERT_TRUE(paths.create().ok());
  // Inside the run directory the write goes through the store, which makes rollout_traces on
  // demand.
  const fs::path trace = paths.run_dir() / "rollout_traces" / "t1.json";
  ASSERT_TRUE(paths.write_json(trace, Json{{"k", "v"}}).ok());
  EXPECT_TRUE(fs::is_regular_file(trace));

  // Outside it write_json writes directly and makes no directories, so a mistyped path gives an
  // error instead of a new tree.
  const fs::path outside = scratch.path() / "elsewhere" / "x.json";
  auto status = paths.write_json(outside, Json::object());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_NE(status.error().to_string().find(outside.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere"));
}

TEST(ArtifactPathsTest, WriteTextWritesExactlyTheBytes) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  ASSERT_TRUE(paths.create().ok());
  // Carriage returns, tabs and a two-byte UTF-8 character must pass through without translation.
  const std::string svg = "<svg>\r\n\t\xc3\xa9</svg>";
  ASSERT_TRUE(paths.write_text(paths.score_chart_path(), svg).ok());
  EXPECT_EQ(quarn_test::read_file(paths.score_chart_path()), svg);
  // Empty text is a real write: it must cut the existing file to 0 bytes and not be skipped.
  ASSERT_TRUE(paths.write_text(paths.score_chart_path(), "").ok());
  EXPECT_TRUE(fs::is_regular_file(paths.score_chart_path()));
  EXPECT_EQ(fs::file_size(paths.score_chart_path()), 0u);
}

TEST(ArtifactPathsTest, PathKeyThatEscapesIsRefusedByTheStore) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  ASSERT_TRUE(paths.create().ok());
  // The path begins with the run directory but leads to a sibling run. Its key is ../r2/a.json,
  // and the store's check on keys stops the write before r2 is made.
  auto status = paths.write_text(paths.run_dir() / ".." / "r2" / "a.json", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Config);
  EXPECT_FALSE(fs::exists(scratch.path() / "r2"));
}

// Notes each write with a prefix that tells which method was called, and puts nothing on disk. The
// list is mutable because the interface's write methods are const. The unsynced writes tested
// below also end up in this list, although only the plain methods are overridden.
class RecordingStore final : public RunArtifactStore {
 public:
  mutable std::vector<std::pair<std::string, std::string>> writes;

  Result<StoredArtifact> write_json(std::string_view key, const Json& value) const override {
    writes.emplace_back(std::string(key), "json:" + quarn_optimizer_platform::json::write_compact(value));
    // The record is left blank, so a correct digest or size in a later reference cannot have come
    // from here.
    return StoredArtifact{};
  }
  Result<StoredArtifact> write_bytes(std::string_view key, std::string_view bytes) const override {
    writes.emplace_back(std::string(key), "bytes:" + std::string(bytes));
    return StoredArtifact{};
  }
  Result<fs::path> open_sqlite_staging(std::string_view key) const override {
    return fs::path(std::string(key));
  }
  std::string describe() const override { return "RecordingStore"; }
};

TEST(ArtifactPathsTest, GivenStoreReceivesKeysOfFilesInsideTheRunDirectory) {
  quarn_test::ScratchDir scratch;
  auto store = std::make_shared<RecordingStore>();
  const auto paths = ArtifactPaths::with_artifact_store(scratch.path(), "r1", store);
  // The very same store object is kept, not a copy, so the test can look into its list afterwards.
  EXPECT_EQ(paths.artifact_store(), store);
  ASSERT_TRUE(paths.write_json(paths.frontier_path(), Json{{"a", 1}}).ok());
  ASSERT_TRUE(paths.write_text(paths.run_dir() / "rollout_traces/t.json", "raw").ok());
  // The registry is outside the run directory and has no key. It bypasses the store and lands on
  // disk, which is why it is absent from the expected list.
  ASSERT_TRUE(paths.write_text(paths.run_registry_path(), "line\n").ok());

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"frontier.json", "json:{\"a\":1}"},
      {"rollout_traces/t.json", "bytes:raw"},
  };
  EXPECT_EQ(store->writes, expected);
  // With such a store the run directory is not made, neither by construction nor by the writes.
  EXPECT_FALSE(fs::exists(paths.run_dir()));
  EXPECT_EQ(quarn_test::read_file(paths.run_registry_path()), "line\n");
}

// The reference handed back with the write is the one read back from the
// file, inside the run directory or outside it, with or without a directory
// already there; a store that writes elsewhere leaves it to the file.
TEST(ArtifactPathsTest, WriteWithRefGivesTheRefOfTheFileWritten) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  const Json value{{"b", Json::array({1, 2.5, "\u00e9 \"q\""})}, {"a", Json::object()}};
  // No create() comes first, so the writes must make their own directories. That holds for the
  // target outside the run directory too, where write_json would fail.
  const fs::path targets[] = {
      paths.run_dir() / "rollout_traces" / "t1.json",
      paths.run_dir() / "rollout_traces" / "t1.json",  // again, over the first
      paths.run_dir() / "deeper" / "still" / "t2.json",
      scratch.path() / "outside" / "t3.json",
  };
  for (const auto& target : targets) {
    auto ref = paths.write_json_unsynced_with_ref(target, value, "rollout_trace_payload", "debug");
    ASSERT_TRUE(ref.ok()) << target;
    // Reads the file afresh, so the digest and size do not rest on what the writing call reported.
    auto read_back = artifact_ref(target, "rollout_trace_payload", "debug");
    ASSERT_TRUE(read_back.ok()) << target;
    EXPECT_EQ(quarn_optimizer_platform::json::write_compact(to_json(*ref)),
              quarn_optimizer_platform::json::write_compact(to_json(*read_back)))
        << target;
    EXPECT_EQ(quarn_test::read_file(target),
              quarn_optimizer_platform::artifact_store::pretty_json_bytes(value));
  }

  auto store = std::make_shared<RecordingStore>();
  const auto recorded = ArtifactPaths::with_artifact_store(scratch.path(), "r2", store);
  const fs::path target = recorded.run_dir() / "rollout_traces" / "t.json";
  // Fails because there is no file at the target to describe; the store has taken the write by
  // then, as the final count of two shows.
  EXPECT_FALSE(recorded.write_json_unsynced_with_ref(target, value, "k", "debug").ok());
  fs::create_directories(target.parent_path());
  quarn_test::write_file(target, "on disk");
  auto ref = recorded.write_json_unsynced_with_ref(target, value, "k", "debug");
  ASSERT_TRUE(ref.ok());
  // The digest is that of the file already on disk, not of the JSON handed to the store.
  EXPECT_EQ(ref->sha256, digest::sha256_hex("on disk"));
  EXPECT_EQ(store->writes.size(), 2u);
}

// The trace file written unsynced is byte for byte the file of a synced
// write of the same value, and its reference is the one read back from disk,
// over awkward values.
TEST(ArtifactPathsTest, UnsyncedWriteWithRefMatchesTheSyncedFileOverAwkwardValues) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  // These aim at places where two ways of writing JSON could part: empty containers, a bare null
  // or string, escapes and control characters, characters outside ASCII, both ends of the 64-bit
  // integers, negative zero and very large or small floats, deep nesting, and a text of 70000
  // characters.
  const Json values[] = {
      Json::object(),
      Json::array(),
      Json(nullptr),
      Json("plain text"),
      Json{{"\u00e9t\u00e9 \"quoted\" \\ / \b\f\n\r\t \x01\x1f", "\xf0\x9f\x98\x80 \u2028"}},
      Json{{"max", std::numeric_limits<std::uint64_t>::max()},
           {"min", std::numeric_limits<std::int64_t>::min()},
           {"floats", Json::array({0.1, -0.0, 1e300, 5e-324, 2.5, 1.0})}},
      Json{{"nested", Json{{"a", Json::array({Json::object(), Json::array(), Json::array({1})})},
                           {"b", Json{{"c", Json{{"d", true}}}}}}},
           {"empty_text", ""}},
      Json{{"long", std::string(70000, 'x')}},
  };
  int index = 0;
  for (const Json& value : values) {
    SCOPED_TRACE(index);
    const fs::path trace =
        paths.run_dir() / "rollout_traces" / ("sensor_" + std::to_string(index) + ".json");
    const fs::path synced = paths.run_dir() / "synced" / ("s" + std::to_string(index) + ".json");
    // Raised only after both file names are built, so the trace and its synced twin carry the same
    // number.
    ++index;
    auto ref = paths.write_json_unsynced_with_ref(trace, value, "rollout_trace_payload", "debug");
    ASSERT_TRUE(ref.ok()) << ref.error().to_string();
    ASSERT_TRUE(paths.write_json(synced, value).ok());
    EXPECT_EQ(quarn_test::read_file(trace), quarn_test::read_file(synced));
    auto read_back = artifact_ref(trace, "rollout_trace_payload", "debug");
    ASSERT_TRUE(read_back.ok());
    // Compares whole references, so path, kind and retention must match as well as digest and
    // size.
    EXPECT_EQ(*ref, *read_back);
  }
}

// A write at a plain key gives the file and the reference of the write at
// the path the key names, in a run directory with or without its
// directories, and through a store that writes elsewhere.
TEST(ArtifactPathsTest, WriteAtAKeyMatchesTheWriteAtItsPath) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths by_path(scratch.path(), "r1");
  // A second run directory keeps the two ways of writing apart; in a shared one the later write
  // would hide a fault in the earlier one.
  const ArtifactPaths by_key(scratch.path(), "r2");
  const Json value{{"b", Json::array({1, 2.5, "\u00e9 \"q\""})}, {"a", Json::object()}};
  // A repeated key, one with no directory, one two levels deep, and names with digits, capitals,
  // hyphens and underscores.
  const std::string keys[] = {
      "rollout_traces/sensor_0123456789ab.json",
      "rollout_traces/sensor_0123456789ab.json",  // again, over the first
      "t.json",
      "deeper/still/t-2.json",
      "rollout_traces/A_b-9.json",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const fs::path old_target = by_path.run_dir() / key;
    const fs::path new_target = by_key.run_dir() / key;
    // The comparison makes sense only if the key and the path name the same file, so this is
    // checked before writing.
    ASSERT_EQ(by_key.path_key_for_path(new_target), key);
    auto old_ref = by_path.write_json_unsynced_with_ref(old_target, value, "rollout_trace_payload",
                                                        "debug");
    auto new_ref = by_key.write_json_unsynced_with_ref_at(key, value, "rollout_trace_payload",
                                                          "debug");
    ASSERT_TRUE(old_ref.ok());
    ASSERT_TRUE(new_ref.ok()) << new_ref.error().to_string();
    EXPECT_EQ(quarn_test::read_file(new_target), quarn_test::read_file(old_target));
    auto read_back = artifact_ref(new_target, "rollout_trace_payload", "debug");
    ASSERT_TRUE(read_back.ok());
    EXPECT_EQ(*new_ref, *read_back);
    EXPECT_EQ(new_ref->path, quarn_optimizer_platform::files::path_text(new_target));
    // The two references may differ in path alone, since the run directories differ. With the path
    // copied over, the remaining fields must be equal.
    auto moved = *old_ref;
    moved.path = new_ref->path;
    EXPECT_EQ(*new_ref, moved);
  }

  auto store = std::make_shared<RecordingStore>();
  const auto recorded = ArtifactPaths::with_artifact_store(scratch.path(), "r3", store);
  const std::string key = "rollout_traces/t.json";
  // As with a path, the call fails while no file lies at the key, though the store has already
  // been given the write.
  EXPECT_FALSE(recorded.write_json_unsynced_with_ref_at(key, value, "k", "debug").ok());
  fs::create_directories((recorded.run_dir() / key).parent_path());
  quarn_test::write_file(recorded.run_dir() / key, "on disk");
  auto ref = recorded.write_json_unsynced_with_ref_at(key, value, "k", "debug");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->sha256, digest::sha256_hex("on disk"));
  ASSERT_EQ(store->writes.size(), 2u);
  // The key reaches the store unchanged, even in the call that failed.
  EXPECT_EQ(store->writes[0].first, key);
}

// A text written with its reference gives the file write_text gives and the
// reference read back from it, over awkward texts, inside the run directory
// (through the store), outside it, and through a store that writes elsewhere.
TEST(ArtifactPathsTest, WriteTextWithRefMatchesWriteTextAndTheFileReadBack) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  ASSERT_TRUE(paths.create().ok());
  // 3*8192+17 is 24593 bytes, so the text ends partway through an 8192-byte block. The byte
  // pattern repeats every 251 positions, which does not divide 8192, so a block that was dropped,
  // doubled or swapped would change the content.
  std::string blocks(3 * 8192 + 17, '\0');
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<char>((i * 131 + 7) % 251);
  // The explicit length of 3 keeps the zero byte and the "b" after it; without it the string would
  // stop at "a". The next text ends in a byte that is not valid UTF-8.
  const std::string texts[] = {"", "\n", std::string("a\0b", 3), "\xc3\xa9t\xc3\xa9\xff", blocks};
  // One file at the top of the run directory, one whose directory must first be made, and one
  // outside, whose directory already exists.
  const fs::path targets[] = {paths.best_candidate_path(), paths.run_dir() / "deeper" / "c.json",
                              scratch.path() / "outside.json"};
  int index = 0;
  for (const std::string& text : texts) {
    for (const fs::path& target : targets) {
      SCOPED_TRACE(target.string() + " " + std::to_string(text.size()));
      // The plain copy sits beside its target, so both take the same route, through the store or
      // around it. The running number keeps the names apart.
      const fs::path plain = target.string() + ".plain" + std::to_string(index++);
      auto ref = paths.write_text_with_ref(target, text, "best_candidate", "release_evidence");
      ASSERT_TRUE(ref.ok()) << ref.error().to_string();
      ASSERT_TRUE(paths.write_text(plain, text).ok());
      EXPECT_EQ(quarn_test::read_file(target), quarn_test::read_file(plain));
      auto read_back = artifact_ref(target, "best_candidate", "release_evidence");
      ASSERT_TRUE(read_back.ok());
      EXPECT_EQ(*ref, *read_back);
    }
  }

  auto store = std::make_shared<RecordingStore>();
  const auto recorded = ArtifactPaths::with_artifact_store(scratch.path(), "r2", store);
  fs::create_directories(recorded.run_dir());
  // The file is put there beforehand, so this single call succeeds. Its reference then describes
  // "on disk", while the store received "sent".
  quarn_test::write_file(recorded.best_candidate_path(), "on disk");
  auto ref = recorded.write_text_with_ref(recorded.best_candidate_path(), "sent", "k", "debug");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->sha256, digest::sha256_hex("on disk"));
  ASSERT_EQ(store->writes.size(), 1u);
  EXPECT_EQ(store->writes[0].second, "bytes:sent");
}

// The run's references are the same whether files come with the references
// taken as they were written or are all read back: matched by path, with the
// kind and retention of the run's list; a reference of some other file is
// not used.
TEST(RunResultArtifactRefs, ReferencesTakenAtWriteGiveTheRefsReadBack) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  ASSERT_TRUE(paths.create().ok());
  // The order matters: the subsets below pick files by their position here. The contents include
  // an empty file, one with a zero byte and one of 70000 bytes.
  const std::vector<std::pair<fs::path, std::string>> files = {
      {paths.best_candidate_path(), std::string(70000, 'b')},
      {paths.candidate_registry_path(), std::string("[\0]\n", 4)},
      {paths.frontier_path(), ""},
      {paths.score_chart_path(), "<svg/>"},
      {paths.event_feed_path(), "{}\n"},
      {paths.normalized_event_feed_path(), "{}\n{}\n"},
      {paths.cache_profile_path(), "{\"hits\": 0}\n"},
      {paths.storage_report_path(), "\xc3\xa9"},
      {paths.run_registry_path(), "line\n"},
  };
  std::vector<ArtifactRef> written;
  for (const auto& [path, text] : files) {
    // Kinds as a writer might name them; the run's list names them.
    auto ref = paths.write_text_with_ref(path, text, "any", "any");
    ASSERT_TRUE(ref.ok()) << path;
    written.push_back(*ref);
  }
  // The baseline: no references are given, so each one is taken from the files. The size check
  // shows that the nine files written are the ones the run lists.
  auto read_back = run_result_artifact_refs(paths);
  ASSERT_TRUE(read_back.ok());
  ASSERT_EQ(read_back->size(), files.size());

  // None, some, some in reverse order, and the full set. The result must keep the run's own order
  // and hold the same values, however many references were supplied.
  const std::vector<std::vector<std::size_t>> subsets = {{}, {0, 1}, {8, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8}};
  for (const auto& subset : subsets) {
    std::vector<ArtifactRef> given;
    for (const std::size_t i : subset) given.push_back(written[i]);
    auto refs = run_result_artifact_refs(paths, given);
    ASSERT_TRUE(refs.ok());
    EXPECT_EQ(*refs, *read_back) << subset.size();
  }

  // Keeps the kind and size of a real reference but has a foreign path and a false digest. If
  // references were matched by position or by kind instead of path, that digest would reach the
  // result.
  ArtifactRef stray = written[0];
  stray.path = (paths.run_dir() / "other.json").string();
  stray.sha256 = "0";
  const std::vector<ArtifactRef> strays = {stray};
  auto refs = run_result_artifact_refs(paths, strays);
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ(*refs, *read_back);
}

TEST(ArtifactRefTest, HashesTheWholeFileAcrossReadBuffers) {
  quarn_test::ScratchDir scratch;
  // The sizes sit on and around 8192, where a read loop could lose or repeat a byte, and include
  // an empty file. The largest, 1048576 bytes, is exactly 128 such blocks and has no partial one
  // at the end.
  const std::size_t sizes[] = {0, 1, 8191, 8192, 8193, 3 * 8192 + 17, 1 << 20};
  for (const std::size_t size : sizes) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
    const fs::path file = scratch.path() / ("f" + std::to_string(size));
    quarn_test::write_file(file, content);

    auto ref = artifact_ref(file, "frontier", "release_evidence");
    ASSERT_TRUE(ref.ok()) << size;
    EXPECT_EQ(ref->bytes, size);
    EXPECT_EQ(ref->sha256, digest::sha256_hex(content)) << size;
    EXPECT_EQ(ref->path, file.string());
    EXPECT_EQ(ref->kind, "frontier");
    EXPECT_EQ(ref->retention, "release_evidence");
  }
}

TEST(ArtifactRefTest, KeepsThePathAsPassed) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  ASSERT_TRUE(paths.create().ok());
  ASSERT_TRUE(paths.write_text(paths.run_dir() / "x.txt", "abc").ok());
  // A path with redundant parts is reported as given, not normalized.
  const fs::path loose = paths.run_dir() / "." / "x.txt";
  auto ref = paths.artifact_ref(loose, "k", "debug");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->path, loose.string());

  ASSERT_TRUE(paths.write_text(paths.run_registry_path(), "{}\n").ok());
  // The member function also accepts a file outside the run directory, which has no key.
  auto registry = paths.artifact_ref(paths.run_registry_path(), "run_registry_jsonl",
                                     "release_evidence");
  ASSERT_TRUE(registry.ok());
  EXPECT_EQ(registry->path, paths.run_registry_path().string());
  EXPECT_EQ(registry->bytes, 3u);
}

TEST(ArtifactRefTest, UnreadableFilesFailWithTheirPath) {
  quarn_test::ScratchDir scratch;
  const fs::path missing = scratch.path() / "missing.json";
  // The second target is a directory. POSIX lets a directory be opened for reading but not read as
  // a file, so a failed read must be reported and not taken for the end of an empty file.
  const fs::path* targets[] = {&missing, &scratch.path()};
  for (const fs::path* target : targets) {
    auto ref = artifact_ref(*target, "k", "debug");
    ASSERT_FALSE(ref.ok()) << *target;
    EXPECT_EQ(ref.error().kind(), ErrorKind::Io);
    EXPECT_NE(ref.error().to_string().find(target->string()), std::string::npos);
  }
}

TEST(ArtifactRefTest, NamedPipeInAFilesPlaceDoesNotStall) {
  quarn_test::ScratchDir scratch;
  const fs::path pipe = scratch.path() / "frontier.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // No writer ever opens the pipe: a blocking open would wait for ever.
  auto ref = artifact_ref(pipe, "frontier", "release_evidence");
  // Either outcome is accepted, an error or an empty reference. What matters is that the call
  // returns; with no writer there are no bytes to count.
  if (ref.ok()) {
    EXPECT_EQ(ref->bytes, 0u);
  }
}

TEST(ArtifactRefTest, PathsThatAreNotUtf8BecomeReplacementCharacters) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  ASSERT_TRUE(paths.create().ok());
  // The byte 0xff cannot occur in UTF-8. In the reference and in the key it becomes U+FFFD, the
  // three bytes ef bf bd, so the resulting text no longer names the file on disk.
  const fs::path odd = paths.run_dir() / "trace\xff.json";
  quarn_test::write_file(odd, "{}");
  auto ref = artifact_ref(odd, "rollout_trace_payload", "debug");
  ASSERT_TRUE(ref.ok()) << ref.error().to_string();
  EXPECT_EQ(ref->path, paths.run_dir().string() + "/trace\xef\xbf\xbd.json");
  EXPECT_EQ(paths.path_key_for_path(odd), "trace\xef\xbf\xbd.json");
}

TEST(ArtifactRefTest, JsonFormHasTheFiveKeysSorted) {
  // The fields are given in the order path, kind, sha256, bytes, retention, whereas the JSON form
  // sorts its keys by name. Reading the JSON back must restore an equal reference.
  const ArtifactRef ref{"/out/r1/frontier.json", "frontier", std::string(64, 'a'), 12,
                        "release_evidence"};
  const Json value = to_json(ref);
  EXPECT_EQ(quarn_optimizer_platform::json::write_compact(value),
            "{\"bytes\":12,\"kind\":\"frontier\",\"path\":\"/out/r1/frontier.json\","
            "\"retention\":\"release_evidence\",\"sha256\":\"" +
                std::string(64, 'a') + "\"}");
  auto back = read_artifact_ref(value);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ref);
}

TEST(ArtifactRefTest, ReaderRules) {
  const Json complete = {{"path", "p"}, {"kind", "k"}, {"sha256", "s"},
                         {"bytes", 3u}, {"retention", "r"}};
  // Unknown keys are ignored, so a record with added fields can still be read.
  Json extra = complete;
  extra["note"] = Json::array({1, 2});
  auto with_extra = read_artifact_ref(extra);
  ASSERT_TRUE(with_extra.ok()) << with_extra.error().to_string();
  EXPECT_EQ(with_extra->bytes, 3u);

  // An array is accepted too, with its values in the order of the struct's fields and not in the
  // sorted order of the JSON keys.
  auto positional = read_artifact_ref(Json::array({"p", "k", "s", 3u, "r"}));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(*positional, (ArtifactRef{"p", "k", "s", 3, "r"}));

  struct Case {
    const char* name;
    Json value;
    const char* message_part;
  };
  // Each of these copies differs from the complete record in one field, so the error can only come
  // from that field.
  Json without_sha = complete;
  without_sha.erase("sha256");
  Json negative = complete;
  negative["bytes"] = -1;
  Json textual = complete;
  textual["bytes"] = "3";
  // The byte count must be an unsigned number: -1 is refused, and the text "3" is not converted.
  // Arrays need exactly five values, so both two and six fail.
  const Case failures[] = {
      {"missing sha256", without_sha, "missing field `sha256`"},
      {"negative bytes", negative, "expected u64"},
      {"bytes as text", textual, "expected u64"},
      {"short array", Json::array({"p", "k"}), "invalid length 2"},
      {"long array", Json::array({"p", "k", "s", 3u, "r", "x"}), "invalid length"},
      {"not a record", Json("p"), "expected struct ArtifactRef"},
  };
  for (const auto& c : failures) {
    auto read = read_artifact_ref(c.value);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind(), ErrorKind::Json) << c.name;
    // Only part of the message is compared, which leaves room for position or context around it.
    EXPECT_NE(read.error().to_string().find(c.message_part), std::string::npos)
        << c.name << ": " << read.error().to_string();
  }
}

}  // namespace
