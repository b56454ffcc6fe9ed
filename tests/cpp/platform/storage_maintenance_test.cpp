/*
 * Tests how a run's directory is measured, reported on, compacted and deleted. Tests lay out files
 * of known sizes in a scratch directory, call one maintenance function, and compare its JSON or
 * verdict with the sums and with what is left on disk. Symbolic links are planted in many places
 * and must be neither measured nor followed. Operations with a dry run are called that way first,
 * and the applied run must report matching figures. Checkpoint compaction is tried against an
 * in-memory workspace and then a real SQLite one, while health checks cover whole roots of runs.
 */
#include "platform/disk_budget.hpp"
#include "platform/storage_maintenance.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/sqlite.hpp"
#include "platform/checkpoints.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace checkpoints = quarn_optimizer_platform::checkpoints;
namespace maintenance = quarn_optimizer_platform::storage_maintenance;
namespace workspace = quarn_optimizer_platform::workspace;
namespace sqlite = quarn_optimizer_platform::sqlite;
namespace fs = std::filesystem;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;

namespace {

// Creates the parent folders and replaces an existing file. The stream is a temporary, so the file
// is closed and has its full size when this returns, which the byte sums in the tests rely on.
void write_bytes(const fs::path& path, std::size_t count, char fill = 'x') {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(count, fill);
}

class StorageMaintenanceTest : public ::testing::Test {
 protected:
  // Names the directory without creating it. Its parent "out" plays the runs root, where the
  // registry file lives beside the runs.
  fs::path run_dir() const { return dir_.path() / "out" / "run_a"; }
  quarn_test::ScratchDir dir_{"storage_maintenance_test"};
};

TEST_F(StorageMaintenanceTest, PathSizesCountFilesAndNeverFollowLinks) {
  write_bytes(dir_.path() / "big", 1'000'000);
  write_bytes(dir_.path() / "tree" / "ten", 10);
  fs::create_symlink(dir_.path() / "big", dir_.path() / "tree" / "link");
  fs::create_symlink(dir_.path() / "big", dir_.path() / "link");
  struct Case {
    const char* name;
    fs::path path;
    std::string outcome;
    std::uint64_t bytes;
  };
  // A missing path is a success of size 0, but a path below a regular file is an error, because
  // there the lookup itself fails. The links point to a million bytes, so following one would show
  // at once in the sum.
  const Case cases[] = {
      {"missing", dir_.path() / "absent", "ok", 0},
      {"a link to a large file", dir_.path() / "link", "ok", 0},
      {"a directory with a file and a link", dir_.path() / "tree", "ok", 10},
      {"below a regular file", dir_.path() / "big" / "inside",
       "io error at " + (dir_.path() / "big" / "inside").string() + ": Not a directory (os error 20)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = maintenance::path_size_bytes(c.path);
    EXPECT_EQ(quarn_test::outcome(size), c.outcome);
    // The size can be read only from a success; the failing case is fully covered by its outcome
    // text.
    if (size.ok()) {
      EXPECT_EQ(*size, c.bytes);
    }
  }
}

TEST_F(StorageMaintenanceTest, TopFilesKeepTheTwelveLargest) {
  // Sizes run from 100 to 114. With the 5000-byte file that makes 16 files, of which 12 are kept:
  // the large one and those from 114 down to 104.
  for (int i = 0; i < 15; ++i) write_bytes(run_dir() / ("f" + std::to_string(i)), 100 + i);
  write_bytes(run_dir() / "sub" / "deep", 5000);
  ASSERT_OK_AND_ASSIGN(const Json top, maintenance::top_file_report(run_dir()));
  ASSERT_EQ(top.size(), 12u);
  EXPECT_EQ(top[0]["bytes"], 5000);
  EXPECT_EQ(top[0]["relative_path"], "sub/deep");
  EXPECT_EQ(top[0]["path"], (run_dir() / "sub" / "deep").string());
  EXPECT_EQ(top[1]["bytes"], 114);
  for (std::size_t i = 1; i < top.size(); ++i) {
    EXPECT_GE(top[i - 1]["bytes"].get<std::uint64_t>(), top[i]["bytes"].get<std::uint64_t>());
  }
  // A missing directory gives an empty list, not an error.
  ASSERT_OK_AND_ASSIGN(const Json missing, maintenance::top_file_report(dir_.path() / "absent"));
  EXPECT_TRUE(missing.empty());
}

// A door that lists, beside what is there, a file removed between the
// listing and the look at it (SQLite's shared-memory file of a database
// closing beside the report).
class ListsAGoneFile final : public quarn_optimizer_platform::files::PosixFileSystem {
 public:
  // Adds the vanished name to a listing that succeeded and passes on errors and missing
  // directories unchanged. The name is never created on disk, so looking at it afterwards finds
  // nothing.
  Result<std::optional<std::vector<std::filesystem::path>>> list(
      const std::filesystem::path& directory) const override {
    auto listed = PosixFileSystem::list(directory);
    if (listed.ok() && listed->has_value()) {
      (*listed)->push_back(directory / "workspace.sqlite-shm");
    }
    return listed;
  }
};

TEST_F(StorageMaintenanceTest, TopFilesLeaveOutAFileGoneWhileTheyAreListed) {
  write_bytes(run_dir() / "kept", 70);
  write_bytes(run_dir() / "sub" / "deep", 30);
  const ListsAGoneFile door;
  ASSERT_OK_AND_ASSIGN(const Json top, maintenance::top_file_report(run_dir(), door));
  // The vanished name must neither fail the report nor appear in it as an entry of zero bytes, so
  // just the two real files remain.
  ASSERT_EQ(top.size(), 2u) << top.dump();
  EXPECT_EQ(top[0]["relative_path"], "kept");
  EXPECT_EQ(top[1]["relative_path"], "sub/deep");
}

TEST_F(StorageMaintenanceTest, KnownArtifactsAndSqliteSpace) {
  write_bytes(run_dir() / "result_manifest.json", 20);
  write_bytes(run_dir() / "score_chart.svg", 30);
  write_bytes(run_dir() / "rollout_traces" / "a.json", 40);
  write_bytes(run_dir() / "rollout_traces" / "b.json", 2);
  write_bytes(run_dir() / "workspace.sqlite", 100, 'z');  // not a database
  {
    // The enclosing block closes the connection before the reports run, so they look at a database
    // that nobody holds open.
    auto cache = sqlite::Connection::open((run_dir() / "request_cache.sqlite").string());
    ASSERT_OK(cache);
    ASSERT_OK(cache->exec("CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(5000));"));
  }
  ASSERT_OK_AND_ASSIGN(const Json known, maintenance::known_artifact_report(run_dir()));
  std::vector<std::string> names;
  for (const Json& entry : known) names.push_back(entry["name"]);
  // The order belongs to the report: it follows neither the alphabet nor the order in which the
  // files were written here.
  EXPECT_EQ(names, (std::vector<std::string>{"request_cache", "workspace", "rollout_traces",
                                             "score_chart", "result_manifest"}));
  EXPECT_EQ(known[2]["kind"], "directory");
  // A directory artifact is measured by what it holds: 40 + 2 bytes.
  EXPECT_EQ(known[2]["bytes"], 42);

  ASSERT_OK_AND_ASSIGN(const Json databases, maintenance::sqlite_report(run_dir()));
  ASSERT_EQ(databases.size(), 2u);
  // A file that SQLite cannot read still gets its entry, with its size and the error, and does not
  // fail the report. This list has the workspace before the request cache, the reverse of the
  // artifact report.
  EXPECT_EQ(databases[0]["dbstat_available"], false);
  EXPECT_EQ(databases[0]["error"], "file is not a database");
  EXPECT_EQ(databases[0]["bytes"], 100);
  const Json& cache = databases[1];
  EXPECT_EQ(cache["path"], (run_dir() / "request_cache.sqlite").string());
  // The dbstat table exists only in SQLite builds compiled with it, so both outcomes are accepted.
  // Without it, the entry must say in its error that dbstat was the reason.
  if (cache["dbstat_available"] == true) {
    ASSERT_FALSE(cache["objects"].empty());
    EXPECT_EQ(cache["objects"][0]["name"], "t");
    // The table holds one blob of 5000 bytes, and its pages also carry headers and free space, so
    // the size must be larger than the blob.
    EXPECT_GT(cache["objects"][0]["bytes"].get<std::uint64_t>(), 5000u);
  } else {
    EXPECT_NE(cache["error"].get<std::string>().find("dbstat"), std::string::npos);
  }
}

TEST_F(StorageMaintenanceTest, GeneratedAgentHomesAreFoundAtAnyDepthButNotThroughLinks) {
  write_bytes(run_dir() / "proposer_workspaces" / "p1" / "deep" / ".codex_home" / "auth", 7);
  // One agent home sits inside another. The outer one is reported as a whole, so its file is
  // counted once and the inner home gets no path of its own.
  write_bytes(run_dir() / "proposer_workspaces" / ".codex_api_key_home" / ".codex_home" / "x", 3);
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directories(run_dir() / "proposer_workspaces" / "p2");
  // A link bearing a home's name is not a home, even though it leads to a real directory.
  fs::create_symlink(dir_.path() / "elsewhere",
                     run_dir() / "proposer_workspaces" / "p2" / ".codex_home");
  ASSERT_OK_AND_ASSIGN(const Json report, maintenance::generated_runtime_report(run_dir()));
  // 7 + 3 bytes in two homes.
  EXPECT_EQ(report["bytes"], 10);
  ASSERT_EQ(report["paths"].size(), 2u);
  ASSERT_OK_AND_ASSIGN(const Json none, maintenance::generated_runtime_report(dir_.path() / "absent"));
  // A missing run directory yields the same two members with empty values, so callers need no
  // special case for it.
  EXPECT_EQ(none, Json({{"bytes", 0}, {"paths", Json::array()}}));
}

TEST_F(StorageMaintenanceTest, CutTurnsAgentHomesAreRemovedWithoutFollowingTheirLinks) {
  const fs::path proposer = run_dir() / "proposer_workspaces" / "generation_003";
  const fs::path review = run_dir() / "staleness_reviews" / "review_a";
  write_bytes(proposer / ".codex_api_key_home" / "auth.json", 40);
  // Homes are looked for under the staleness reviews as well as the proposer workspaces, and under
  // either of the two directory names.
  write_bytes(review / ".codex_home" / "sessions" / "state.db", 12);
  write_bytes(proposer / "proposal" / "manifest.json", 5);
  // What the agent may have planted: a link inside its home to a folder
  // outside, and a link in a home's place.
  write_bytes(dir_.path() / "outside" / "kept", 9);
  fs::create_symlink(dir_.path() / "outside", proposer / ".codex_api_key_home" / "escape");
  fs::create_directories(run_dir() / "proposer_workspaces" / "generation_004");
  fs::create_symlink(dir_.path() / "outside",
                     run_dir() / "proposer_workspaces" / "generation_004" / ".codex_home");
  ASSERT_OK_AND_ASSIGN(const auto removed, maintenance::remove_generated_agent_homes(run_dir()));
  // The two real homes count; the link in generation_004 does not.
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_FALSE(fs::exists(proposer / ".codex_api_key_home"));
  EXPECT_FALSE(fs::exists(review / ".codex_home"));
  EXPECT_TRUE(fs::exists(proposer / "proposal" / "manifest.json"));
  // Had the removal followed the planted link, this file would have gone along with the home.
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "kept"));
  // A repeated call finds nothing left to do, so removal can be run again without harm.
  ASSERT_OK_AND_ASSIGN(const auto again, maintenance::remove_generated_agent_homes(run_dir()));
  EXPECT_TRUE(again.empty());
  ASSERT_OK_AND_ASSIGN(const auto none, maintenance::remove_generated_agent_homes(dir_.path() / "absent"));
  EXPECT_TRUE(none.empty());
}

// A write killed before its rename leaves its temporary in the run
// directory: those are removed, links among them unfollowed, and nothing
// else is, not even a name that only looks close to one.
TEST_F(StorageMaintenanceTest, LeftoverWriteTemporariesAreRemovedAndNothingElse) {
  struct Case {
    const char* name;
    bool removed;
  };
  // A name qualifies when it has a leading dot, a non-empty file name, another dot, exactly 16
  // lowercase hexadecimal digits and a final ".tmp". The file name may contain dots itself, as the
  // first row shows, so the digits have to be found from the end.
  const Case kCases[] = {
      {".events.normalized.jsonl.0123456789abcdef.tmp", true},
      {".manifest.json.fedcba9876543210.tmp", true},
      {".a.0000000000000000.tmp", true},
      {"manifest.json", false},
      {".events.jsonl", false},
      {"..0123456789abcdef.tmp", false},          // no name
      {".manifest.json.0123456789ABCDEF.tmp", false},  // not as the writer writes it
      {".manifest.json.0123456789abcde.tmp", false},   // 15 digits
      {".manifest.json0123456789abcdef.tmp", false},
      {"manifest.json.0123456789abcdef.tmp", false},
      {".manifest.json.0123456789abcdef.tmp.keep", false},
  };
  for (const Case& c : kCases) write_bytes(run_dir() / c.name, 3);
  // A temporary's name on a link is removed as a link; one below the run
  // directory is not the run directory's own.
  write_bytes(dir_.path() / "outside" / "kept", 9);
  fs::create_symlink(dir_.path() / "outside" / "kept", run_dir() / ".registry.json.00000000000000aa.tmp");
  write_bytes(run_dir() / "traces" / ".trace.json.0123456789abcdef.tmp", 3);
  ASSERT_OK_AND_ASSIGN(const auto removed,
                       maintenance::remove_leftover_write_temporaries(run_dir()));
  // Three of the table's names qualify, and the link added above makes four.
  EXPECT_EQ(removed.size(), 4u);
  for (const Case& c : kCases) {
    // The name test and the removal must agree on every row; a change to one of them alone shows
    // up here.
    EXPECT_EQ(maintenance::is_write_temporary_name(c.name), c.removed) << c.name;
    EXPECT_EQ(fs::exists(run_dir() / c.name), !c.removed) << c.name;
  }
  // Asks about the link itself. fs::exists would follow it to the target, which is still there,
  // and so could not tell a removed link from a remaining one in the same way.
  EXPECT_FALSE(fs::is_symlink(run_dir() / ".registry.json.00000000000000aa.tmp"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "kept"));
  EXPECT_TRUE(fs::exists(run_dir() / "traces" / ".trace.json.0123456789abcdef.tmp"));
  ASSERT_OK_AND_ASSIGN(const auto again, maintenance::remove_leftover_write_temporaries(run_dir()));
  EXPECT_TRUE(again.empty());
  ASSERT_OK_AND_ASSIGN(const auto none,
                       maintenance::remove_leftover_write_temporaries(dir_.path() / "absent"));
  EXPECT_TRUE(none.empty());
}

TEST_F(StorageMaintenanceTest, TerminalStatusComesFromTheCallerTheManifestOrTheRegistry) {
  // The registry belongs to the runs root, so it lies one level above the run directory.
  const fs::path registry = run_dir().parent_path() / "run_registry.jsonl";
  struct Case {
    const char* name;
    // No value means the caller does not know, and the files decide. A false is an answer in its
    // own right and wins even over a manifest.
    std::optional<bool> terminal;
    const char* manifest;  // null: no manifest
    const char* registry;  // null: no registry
    std::string status, source;
    bool is_terminal;
  };
  // The sources are tried in the order caller, manifest, registry. A manifest whose first status
  // member is null still counts as terminal and does not fall through to run_status. In the
  // registry, broken lines and other runs are skipped and the last line for this run decides; its
  // status is matched with case, so "Finished" is not terminal.
  const Case cases[] = {
      {"caller false over a manifest", false, R"({"status": "failed"})", nullptr, "non_terminal",
       "caller", false},
      {"manifest status", std::nullopt, R"({"status": "failed"})", nullptr, "failed",
       "result_manifest", true},
      {"manifest final status", std::nullopt, R"({"final_status": "completed"})", nullptr,
       "completed", "result_manifest", true},
      {"first present member not text", std::nullopt, R"({"status": null, "run_status": "x"})",
       nullptr, "terminal", "result_manifest", true},
      {"registry, last line wins", std::nullopt, nullptr,
       "{\"run_id\":\"run_a\",\"status\":\"started\"}\nnot json\n"
       "{\"run_id\":\"run_b\",\"status\":\"failed\"}\n  {\"run_id\":\"run_a\",\"status\":\"finished\"}  \n",
       "finished", "run_registry", true},
      {"registry, only started", std::nullopt, nullptr,
       "{\"run_id\":\"run_a\",\"status\":\"started\"}\n", "started", "run_registry", false},
      {"registry, case differs", std::nullopt, nullptr,
       "{\"run_id\":\"run_a\",\"status\":\"Finished\"}\n", "Finished", "run_registry", false},
      {"nothing", std::nullopt, nullptr, nullptr, "unknown", "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the whole root, not just the run, because the registry of the previous case lies
    // beside the run directory.
    fs::remove_all(dir_.path() / "out");
    fs::create_directories(run_dir());
    if (c.manifest) std::ofstream(run_dir() / "result_manifest.json") << c.manifest;
    if (c.registry) std::ofstream(registry) << c.registry;
    // No run id is passed, yet the registry rows for run_a are found: the directory's name stands
    // in for the id.
    ASSERT_OK_AND_ASSIGN(const auto verdict,
                         maintenance::infer_terminal_status(run_dir(), std::nullopt, c.terminal));
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.source, c.source);
    EXPECT_EQ(verdict.terminal, c.is_terminal);
  }
  // A manifest that cannot be parsed is an error, unlike a broken registry line, which is passed
  // over.
  std::ofstream(run_dir() / "result_manifest.json") << "not json";
  EXPECT_EQ(maintenance::infer_terminal_status(run_dir(), std::nullopt, std::nullopt).error().kind(),
            ErrorKind::Json);
}

TEST_F(StorageMaintenanceTest, ReportsRecommendWhatCompactionWouldFree) {
  struct Case {
    const char* name;
    std::optional<bool> terminal;
    std::size_t cache_bytes, agent_home_bytes;
    Json recommendation;
  };
  // A run that is not terminal gets no cleanup advice, even with 1000 reclaimable bytes. For a
  // terminal run the profile depends on what is there: a request cache calls for "minimal", while
  // an agent home alone is covered by "compact".
  const Case cases[] = {
      {"not terminal", false, 1000, 0,
       {{"action", "none"}, {"profile", nullptr},
        {"reason", "run is not terminal; cleanup actions are disabled"}}},
      {"a request cache", true, 1000, 0,
       {{"action", "compact"}, {"estimated_reclaim_bytes", 1000}, {"profile", "minimal"},
        {"reason", "terminal run has reclaimable local artifacts"}}},
      {"an agent home only", true, 0, 500,
       {{"action", "compact"}, {"estimated_reclaim_bytes", 500}, {"profile", "compact"},
        {"reason", "terminal run has reclaimable local artifacts"}}},
      {"nothing reclaimable", true, 0, 0,
       {{"action", "none"}, {"profile", nullptr},
        {"reason", "no known reclaimable GEPA artifacts found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "out");
    fs::create_directories(run_dir());
    // A size of zero means the file is not created at all, so the last case really has nothing to
    // reclaim.
    if (c.cache_bytes) write_bytes(run_dir() / "request_cache.sqlite", c.cache_bytes);
    if (c.agent_home_bytes) {
      write_bytes(run_dir() / "proposer_workspaces" / "p" / ".codex_home" / "f", c.agent_home_bytes);
    }
    const maintenance::RunStorageInspectionInput input{run_dir(), std::nullopt, c.terminal};
    ASSERT_OK_AND_ASSIGN(const Json full, maintenance::inspect_run_storage(input));
    ASSERT_OK_AND_ASSIGN(const Json summary, maintenance::inspect_run_storage_summary(input));
    EXPECT_EQ(full["recommendation"], c.recommendation);
    EXPECT_EQ(summary["recommendation"], c.recommendation);
    // A terminal run is offered three actions and any other run one.
    EXPECT_EQ(full["safe_actions"].size(), c.terminal == true ? 3u : 1u);
    EXPECT_EQ(full["schema_version"], "quarn.optimizer.run_storage_report.v1");
    EXPECT_EQ(summary["schema_version"], "quarn.optimizer.run_storage_summary.v1");
    // The summary omits the per-file, per-database and checkpoint sections but must reach the same
    // recommendation as the full report.
    EXPECT_FALSE(summary.contains("top_files") || summary.contains("sqlite") ||
                 summary.contains("checkpoint_compaction"));
    // The path is given although no report has been written in this test; it says where one
    // belongs, not that it exists.
    EXPECT_EQ(summary["storage_report_path"], (run_dir() / "storage_report.json").string());
    // The report repeats the id it was given and does not fill one in from the directory name, as
    // the status lookup does.
    EXPECT_TRUE(full["run_id"].is_null());
  }
}

TEST_F(StorageMaintenanceTest, TheRunDirectorysBytesCountItsTracesOnce) {
  // The traces are measured apart from the rest of the directory: the total
  // is still every regular file's size once, however the traces stand, and
  // the traces measured ahead and handed in give the same summary.
  enum class Traces { Directory, File, None };
  struct Case {
    const char* name;
    Traces traces;
    std::uint64_t trace_bytes;
  };
  // The directory case holds 5 files of 20 bytes and one of 3, so 103. With the 100-byte event
  // file and the 7 nested bytes the run comes to 210; the file case comes to 118 and the last to
  // 107.
  for (const Case c : {Case{"traces directory", Traces::Directory, 103},
                       Case{"traces file", Traces::File, 11}, Case{"no traces", Traces::None, 0}}) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a directory under the name that this one needs for a file.
    fs::remove_all(run_dir());
    fs::create_directories(run_dir());
    write_bytes(run_dir() / "events.jsonl", 100);
    // A folder with the traces' name further down is ordinary content: it counts towards the total
    // but not as the run's traces.
    write_bytes(run_dir() / "nested" / "rollout_traces" / "t.json", 7);
    if (c.traces == Traces::File) {
      write_bytes(run_dir() / "rollout_traces", 11);
    } else if (c.traces == Traces::Directory) {
      for (int i = 0; i < 5; ++i) {
        write_bytes(run_dir() / "rollout_traces" / ("sensor_" + std::to_string(i) + ".json"), 20);
      }
      write_bytes(run_dir() / "rollout_traces" / "deeper" / "x.json", 3);
    }
    // The expected total comes from a separate walk of the directory, so a trace counted twice or
    // left out shows as a difference.
    ASSERT_OK_AND_ASSIGN(const std::uint64_t walked,
                         quarn_optimizer_platform::disk_budget::directory_size_bytes(run_dir()));
    ASSERT_OK_AND_ASSIGN(const Json summary,
                         maintenance::inspect_run_storage_summary({run_dir(), std::nullopt, std::nullopt}));
    EXPECT_EQ(summary["bytes"], walked);
    EXPECT_EQ(summary["rollout_trace_bytes"], c.trace_bytes);
    ASSERT_OK_AND_ASSIGN(const std::uint64_t traces, maintenance::rollout_trace_bytes(run_dir()));
    EXPECT_EQ(traces, c.trace_bytes);
    // The fourth member hands in the trace size measured earlier; the summaries must be equal in
    // every member, not just in the total.
    ASSERT_OK_AND_ASSIGN(const Json given, maintenance::inspect_run_storage_summary(
                                               {run_dir(), std::nullopt, std::nullopt, traces}));
    EXPECT_EQ(given, summary);
  }
}

TEST_F(StorageMaintenanceTest, ARunDirectoryThatIsAFileFailsAndAMissingOneIsEmpty) {
  // Puts a plain file where the run directory should be, so a lookup below it fails instead of
  // finding nothing.
  write_bytes(run_dir(), 10);
  const auto failed = maintenance::inspect_run_storage_summary({run_dir(), std::nullopt, std::nullopt});
  ASSERT_FALSE(failed.ok());
  // The error names the path that was being looked up, the request cache below the file, and not
  // just the run directory.
  EXPECT_NE(failed.error().to_string().find((run_dir() / "request_cache.sqlite").string()),
            std::string::npos);
  // A missing directory is reported as empty and keeps the id it was given, and the checkpoint
  // section is still present to say that there is no workspace.
  ASSERT_OK_AND_ASSIGN(const Json missing,
                       maintenance::inspect_run_storage({dir_.path() / "absent", "x", std::nullopt}));
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["bytes"], 0);
  EXPECT_EQ(missing["run_id"], "x");
  EXPECT_EQ(missing["checkpoint_compaction"]["missing_workspace"], true);
}

TEST_F(StorageMaintenanceTest, StorageReportIsWrittenWithItsTime) {
  // The clock is left at its starting time, which the recorded seconds below depend on.
  quarn_optimizer_platform::system::ManualClock clock;
  fs::create_directories(run_dir());
  ASSERT_OK_AND_ASSIGN(const Json written,
                       maintenance::write_run_storage_report({run_dir(), "run_a", true}, clock));
  EXPECT_EQ(written["recorded_at_unix_seconds"], 1'700'000'000);
  const std::string text = quarn_test::read_file(run_dir() / "storage_report.json");
  // The file holds the returned report itself, time included, as indented JSON with a closing
  // newline.
  EXPECT_EQ(text, quarn_optimizer_platform::json::write_pretty(written) + "\n");
  // Writing a report for a run that does not exist fails and must not create its directory as a
  // side effect.
  EXPECT_FALSE(maintenance::write_run_storage_report({dir_.path() / "absent", "x", true}, clock).ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

TEST_F(StorageMaintenanceTest, DeletionDryRunMeasuresAndTheAppliedRunRemoves) {
  write_bytes(run_dir() / "a", 30);
  write_bytes(dir_.path() / "outside", 1000);
  // The target holds 1000 bytes, so a measurement that followed the link could not come out at 30.
  fs::create_symlink(dir_.path() / "outside", run_dir() / "link");
  ASSERT_OK_AND_ASSIGN(const Json dry, maintenance::delete_run_storage(run_dir(), true));
  // Compares the whole object, so an added member has to be entered here too.
  EXPECT_EQ(dry, Json({{"bytes", 30}, {"deleted", false}, {"dry_run", true}, {"exists", true},
                       {"run_dir", run_dir().string()},
                       {"schema", "quarn.optimizer.storage_delete.v1"}}));
  EXPECT_TRUE(fs::exists(run_dir() / "a"));
  ASSERT_OK_AND_ASSIGN(const Json applied, maintenance::delete_run_storage(run_dir(), false));
  EXPECT_EQ(applied["bytes"], 30);
  EXPECT_EQ(applied["deleted"], true);
  EXPECT_FALSE(fs::exists(run_dir()));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside"));
  // Deleting what is already gone succeeds, with deleted and exists both false.
  ASSERT_OK_AND_ASSIGN(const Json again, maintenance::delete_run_storage(run_dir(), false));
  EXPECT_EQ(again["bytes"], 0);
  EXPECT_EQ(again["deleted"], false);
  EXPECT_EQ(again["exists"], false);
  // With a plain file in the directory's place, deletion refuses and leaves the file alone.
  write_bytes(run_dir(), 5);
  EXPECT_EQ(maintenance::delete_run_storage(run_dir(), false).error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::exists(run_dir()));
}

TEST_F(StorageMaintenanceTest, DeletingByANameRefusesADirectoryThatHoldsNoRun) {
  write_bytes(run_dir() / "notes.txt", 7);
  // The registry of a runs root is no run's file: it lives beside the runs'
  // directories.
  write_bytes(run_dir() / "run_registry.jsonl", 3);
  // The dry run must refuse just as the real one does; otherwise it would announce a deletion that
  // then fails.
  for (const bool dry_run : {true, false}) {
    const auto refused = maintenance::delete_run_directory(run_dir(), dry_run);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
    EXPECT_NE(refused.error().to_string().find("it holds run_registry.jsonl"), std::string::npos)
        << refused.error().to_string();
  }
  // Without the registry the refusal stays but its reason changes: the directory now merely holds
  // nothing that marks a run.
  fs::remove(run_dir() / "run_registry.jsonl");
  for (const bool dry_run : {true, false}) {
    const auto refused = maintenance::delete_run_directory(run_dir(), dry_run);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
    EXPECT_NE(refused.error().to_string().find("holds no run"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(run_dir() / "notes.txt"));
  // A workspace file is enough to make this a run's directory, even with three bytes that are no
  // database. The notes beside it are then deleted with the rest.
  write_bytes(run_dir() / "workspace.sqlite", 3);
  ASSERT_OK_AND_ASSIGN(const Json applied, maintenance::delete_run_directory(run_dir(), false));
  EXPECT_EQ(applied["deleted"], true);
  EXPECT_FALSE(fs::exists(run_dir()));
  // A directory that is not there is no longer refused for holding no run; it is reported as
  // absent.
  ASSERT_OK_AND_ASSIGN(const Json missing, maintenance::delete_run_directory(run_dir(), false));
  EXPECT_EQ(missing["deleted"], false);
  EXPECT_EQ(missing["exists"], false);
}

TEST_F(StorageMaintenanceTest, DeletingByANameTakesOneRunsDirectoryAndRefusesItsRoot) {
  const fs::path root = run_dir().parent_path();
  const fs::path run_b = root / "run_b";
  // A run's own folders hold files of their own and are no runs.
  write_bytes(run_dir() / "workspace.sqlite", 10);
  // An events.jsonl alone makes run_b a run below. The same name inside run_a's traces must not
  // make rollout_traces a run, or run_a would be taken for a root and refused.
  write_bytes(run_dir() / "rollout_traces" / "events.jsonl", 4);
  write_bytes(run_b / "events.jsonl", 20);
  write_bytes(root / "run_registry.jsonl", 5);
  for (const bool dry_run : {true, false}) {
    const auto refused = maintenance::delete_run_directory(root, dry_run);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
    // The message lists everything that marks the directory as a root, run directories first and
    // the registry last, and says that nothing was deleted.
    EXPECT_EQ(refused.error().to_string(),
              "configuration error: " + root.string() +
                  " is a runs root, not one run's directory: it holds the run directory run_a, "
                  "the run directory run_b, run_registry.jsonl; deletion takes one run's "
                  "directory; nothing was deleted");
  }
  EXPECT_TRUE(fs::exists(run_dir() / "workspace.sqlite"));
  EXPECT_TRUE(fs::exists(run_b / "events.jsonl"));
  ASSERT_OK_AND_ASSIGN(const Json applied, maintenance::delete_run_directory(run_dir(), false));
  EXPECT_EQ(applied["deleted"], true);
  EXPECT_FALSE(fs::exists(run_dir()));
  // Deleting one run leaves its sibling and the shared registry in place.
  EXPECT_TRUE(fs::exists(run_b / "events.jsonl"));
  EXPECT_TRUE(fs::exists(root / "run_registry.jsonl"));
}

// Builds a checkpoint whose snapshot carries 500 bytes of filler. The sequence number is also
// stored as the note, so a test can tell whether the metadata survived.
checkpoints::CheckpointRecord cursor_checkpoint(std::uint64_t sequence, std::string kind,
                                                quarn_optimizer_platform::system::ManualClock& clock) {
  checkpoints::CheckpointInput input;
  input.checkpoint_kind = std::move(kind);
  input.status = "active";
  input.run_state = "running";
  input.sequence_number = sequence;
  input.generation = sequence;
  input.usage = Json::object();
  input.snapshot = {{"schema_version", "cursor.v1"}, {"frontier", std::string(500, 'f')}};
  input.metadata = {{"note", sequence}};
  // Moves the shared clock before the record is made, so records built in a row get increasing
  // times and the last one is the newest.
  clock.advance(std::chrono::milliseconds(1));
  return checkpoints::CheckpointRecord::from_input(std::move(input), clock);
}

// The workspace's "gepa_cursor" checkpoints in memory.
struct FakeWorkspace final : maintenance::CheckpointWorkspace {
  std::vector<checkpoints::CheckpointRecord>* rows;
  int* vacuums;
  Result<std::vector<checkpoints::CheckpointRecord>> cursor_history(
      std::string_view run_id) override {
    // Only run_a has checkpoints, so compaction called without a run id finds them only if it
    // derives that id from the directory's name.
    if (run_id != "run_a") return std::vector<checkpoints::CheckpointRecord>();
    return *rows;
  }
  Status store_checkpoint(std::string_view,
                          const checkpoints::CheckpointRecord& changed) override {
    // Overwrites the row with the same checkpoint id and keeps its position, so rows can be
    // compared by index before and after.
    for (auto& row : *rows) {
      if (row.checkpoint_id == changed.checkpoint_id) row = changed;
    }
    return quarn_optimizer_platform::ok_status();
  }
  Status vacuum() override {
    ++*vacuums;
    return quarn_optimizer_platform::ok_status();
  }
};

TEST_F(StorageMaintenanceTest, CheckpointCompactionRewritesAllButTheNewestOnce) {
  // The file has to exist for compaction to start, but its ten bytes are never read, as the opener
  // below supplies the rows.
  write_bytes(run_dir() / "workspace.sqlite", 10);
  quarn_optimizer_platform::system::ManualClock clock;
  std::vector<checkpoints::CheckpointRecord> rows;
  for (std::uint64_t i = 0; i < 5; ++i) rows.push_back(cursor_checkpoint(i, "gepa_cursor", clock));
  int vacuums = 0;
  const maintenance::CheckpointWorkspaceOpener opener = [&](const fs::path& path)
      -> Result<std::unique_ptr<maintenance::CheckpointWorkspace>> {
    // Also guards the last part of the test: opening a workspace for the absent directory would
    // fail this comparison.
    EXPECT_EQ(path, run_dir() / "workspace.sqlite");
    auto workspace = std::make_unique<FakeWorkspace>();
    workspace->rows = &rows;
    workspace->vacuums = &vacuums;
    return std::unique_ptr<maintenance::CheckpointWorkspace>(std::move(workspace));
  };
  const auto before = rows;
  ASSERT_OK_AND_ASSIGN(const Json dry,
                       maintenance::compact_workspace_checkpoints_with(run_dir(), std::nullopt, true, opener));
  // Five cursor checkpoints: the newest stays whole and the other four would be rewritten.
  EXPECT_EQ(dry["rewritten"], 4);
  EXPECT_EQ(dry["kept_full"], 1);
  // The dry run has reported its figures, but neither the rows nor the file may be touched.
  EXPECT_EQ(rows[0].snapshot, before[0].snapshot);
  EXPECT_EQ(vacuums, 0);

  ASSERT_OK_AND_ASSIGN(const Json applied,
                       maintenance::compact_workspace_checkpoints_with(run_dir(), std::nullopt, false, opener));
  // The dry run's estimate must equal what the applied run reports, byte counts included.
  for (const char* key : {"rewritten", "kept_full", "original_snapshot_bytes",
                          "compacted_snapshot_bytes", "estimated_reclaim_bytes"}) {
    EXPECT_EQ(applied[key], dry[key]) << key;
  }
  EXPECT_EQ(applied["dry_run"], false);
  EXPECT_EQ(vacuums, 1);
  // The compacted snapshot keeps the old schema version as its kind and a summary equal to the one
  // the full record gave.
  EXPECT_EQ(rows[0].snapshot["original_snapshot_kind"], "cursor.v1");
  EXPECT_EQ(rows[0].snapshot["summary"], before[0].summary());
  EXPECT_EQ(rows[0].metadata["storage_compacted"], true);
  // The mark is added to the existing metadata and does not replace it.
  EXPECT_EQ(rows[0].metadata["note"], 0);
  EXPECT_EQ(rows[4].snapshot, before[4].snapshot);

  ASSERT_OK_AND_ASSIGN(const Json second,
                       maintenance::compact_workspace_checkpoints_with(run_dir(), std::nullopt, false, opener));
  // Rows compacted before are passed over, so a second run rewrites nothing, and without a rewrite
  // there is no vacuum either.
  EXPECT_EQ(second["rewritten"], 0);
  EXPECT_EQ(second["kept_full"], 1);
  EXPECT_EQ(vacuums, 1);

  ASSERT_OK_AND_ASSIGN(const Json missing, maintenance::compact_workspace_checkpoints_with(
                                               dir_.path() / "absent", std::nullopt, true, opener));
  EXPECT_EQ(missing["missing_workspace"], true);
  EXPECT_FALSE(missing.contains("estimated_reclaim_bytes"));
}

TEST_F(StorageMaintenanceTest, CheckpointCompactionOfARealWorkspace) {
  const fs::path database = run_dir() / "workspace.sqlite";
  quarn_optimizer_platform::system::ManualClock clock;
  {
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open(database));
    // The run's row is inserted directly, so the checkpoints below are recorded under a run that
    // exists.
    ASSERT_OK(store.connection().exec(
        "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
        "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('run_a', 'created', "
        "'{}', 'off', 'ns', 'o', 'r', 'm', 't', 't')"));
    for (std::uint64_t i = 1; i <= 5; ++i) {
      ASSERT_OK(workspace::record_checkpoint(store, "run_a",
                                             cursor_checkpoint(i, "gepa_cursor", clock)));
    }
    // A checkpoint of another kind, recorded after the cursors. It is the latest of the six, yet
    // must neither be compacted nor take the newest cursor's place.
    ASSERT_OK(workspace::record_checkpoint(store, "run_a", cursor_checkpoint(1, "other", clock)));
  }
  const auto snapshots = [&] {
    // Opens the database anew for each call, so it sees what was really stored and holds no
    // connection while compaction runs.
    auto store = workspace::WorkspaceStore::open_existing(database);
    EXPECT_TRUE(store.ok());
    auto history = workspace::checkpoint_history(store->connection(), "run_a");
    EXPECT_TRUE(history.ok());
    std::vector<Json> out;
    for (const auto& record : *history) out.push_back(record.snapshot);
    return out;
  };
  const auto before = snapshots();
  ASSERT_EQ(before.size(), 6u);
  ASSERT_OK_AND_ASSIGN(const Json dry, maintenance::compact_workspace_checkpoints(run_dir(), std::nullopt, true));
  // The figures match the in-memory test: of the five cursors four are rewritten, and the sixth
  // checkpoint is counted in neither number.
  EXPECT_EQ(dry["rewritten"], 4);
  EXPECT_EQ(dry["kept_full"], 1);
  EXPECT_EQ(snapshots(), before);
  ASSERT_OK_AND_ASSIGN(const Json applied,
                       maintenance::compact_workspace_checkpoints(run_dir(), "run_a", false));
  for (const char* key : {"rewritten", "kept_full", "original_snapshot_bytes",
                          "compacted_snapshot_bytes", "estimated_reclaim_bytes"}) {
    EXPECT_EQ(applied[key], dry[key]) << key;
  }
  const auto after = snapshots();
  std::size_t compacted = 0;
  // Compares by index, which works because compaction changes snapshots in place and leaves the
  // history's length and order alone.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i].contains("compacted")) {
      ++compacted;
    } else {
      EXPECT_EQ(after[i], before[i]);  // the newest cursor and the other kind
    }
  }
  EXPECT_EQ(compacted, 4u);
  ASSERT_OK_AND_ASSIGN(const Json second,
                       maintenance::compact_workspace_checkpoints(run_dir(), "run_a", false));
  EXPECT_EQ(second["rewritten"], 0);
  EXPECT_EQ(second["kept_full"], 1);
  // The full report carries the dry run's estimate.
  ASSERT_OK_AND_ASSIGN(const Json report, maintenance::inspect_run_storage({run_dir(), "run_a", true}));
  // The estimate is zero because the rows were compacted above; the absent error member shows that
  // the dry run inside the report did run.
  EXPECT_EQ(report["checkpoint_compaction"]["rewritten"], 0);
  EXPECT_FALSE(report["checkpoint_compaction"].contains("error"));
}

// What a workspace's compaction looks at, taken by the store without reading
// back the compacted checkpoints, is what the whole history filtered gives:
// the newest checkpoint, and those compacted neither way (a mark that is not
// `true` marks nothing).
TEST_F(StorageMaintenanceTest, CompactionLooksAtTheCheckpointsTheWholeHistoryWould) {
  const fs::path database = run_dir() / "workspace.sqlite";
  quarn_optimizer_platform::system::ManualClock clock;
  std::vector<std::string> ids;
  {
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open(database));
    ASSERT_OK(store.connection().exec(
        "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
        "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('run_a', 'created', "
        "'{}', 'off', 'ns', 'o', 'r', 'm', 't', 't')"));
    // Makes a function that sets one mark: "compacted" goes into the snapshot, "storage_compacted"
    // into the metadata. The inner function captures by value because it is called after this one
    // has returned.
    const auto mark = [](const char* member, Json value) {
      return [=](checkpoints::CheckpointRecord& record) {
        (std::string_view(member) == "compacted" ? record.snapshot : record.metadata)[member] =
            value;
      };
    };
    // Marks that are exactly true count, the number 1 and the text "true" do not. The last row is
    // marked but is the newest, which is taken regardless.
    const std::vector<std::function<void(checkpoints::CheckpointRecord&)>> marks = {
        mark("compacted", true),          mark("compacted", 1),
        mark("storage_compacted", true),  mark("storage_compacted", "true"),
        [](checkpoints::CheckpointRecord&) {},
        mark("compacted", true),  // the newest, compacted or not
    };
    for (std::size_t i = 0; i < marks.size(); ++i) {
      auto record = cursor_checkpoint(i + 1, "gepa_cursor", clock);
      marks[i](record);
      // The marks touch the snapshot and metadata of a finished record, so its id stays as it was
      // built.
      ids.push_back(record.checkpoint_id);
      ASSERT_OK(workspace::record_checkpoint(store, "run_a", record));
    }
    // The highest sequence number belongs to another kind and must not be mistaken for the newest
    // cursor.
    ASSERT_OK(workspace::record_checkpoint(store, "run_a", cursor_checkpoint(9, "other", clock)));
  }
  const auto ids_of = [](const std::vector<checkpoints::CheckpointRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.checkpoint_id);
    return out;
  };
  ASSERT_OK_AND_ASSIGN(auto opened, maintenance::open_checkpoint_workspace(database));
  ASSERT_OK_AND_ASSIGN(const auto taken, opened->cursor_history_to_compact("run_a"));
  // The qualified name skips virtual dispatch and runs the base class's version, so both ways of
  // choosing are compared on the same workspace.
  ASSERT_OK_AND_ASSIGN(const auto filtered,
                       opened->CheckpointWorkspace::cursor_history_to_compact("run_a"));
  // Rows 0 and 2 carry valid marks and drop out; 1, 3 and 4 remain to be compacted, and 5 is there
  // as the newest.
  EXPECT_EQ(ids_of(taken), (std::vector<std::string>{ids[1], ids[3], ids[4], ids[5]}));
  EXPECT_EQ(ids_of(taken), ids_of(filtered));
  // Of the newest only the id counts; the others come read back whole.
  for (std::size_t i = 0; i + 1 < taken.size() && i + 1 < filtered.size(); ++i) {
    EXPECT_EQ(taken[i].snapshot, filtered[i].snapshot);
  }
}

TEST_F(StorageMaintenanceTest, CompactionRemovesByProfileAndRecordsAManifest) {
  // Profile names are matched exactly: a capital, a trailing space or an empty name is refused.
  EXPECT_EQ(quarn_test::outcome(maintenance::StorageMaintenanceProfile::parse("Compact")),
            "configuration error: unknown storage maintenance profile \"Compact\"");
  EXPECT_FALSE(maintenance::StorageMaintenanceProfile::parse("debug ").ok());
  EXPECT_FALSE(maintenance::StorageMaintenanceProfile::parse("").ok());
  write_bytes(run_dir() / "proposer_workspaces" / "p" / ".codex_home" / "f", 50);
  write_bytes(run_dir() / "request_cache.sqlite", 70);
  write_bytes(run_dir() / "keep.json", 5);
  // Takes the value without checking it, so it may be called only with names known to parse.
  const auto profile = [](const char* name) { return *maintenance::StorageMaintenanceProfile::parse(name); };

  ASSERT_OK_AND_ASSIGN(const Json dry,
                       maintenance::compact_run_storage({run_dir(), "run_a", true, profile("minimal")}));
  // The minimal profile covers both the agent home and the request cache: 50 + 70 bytes.
  EXPECT_EQ(dry["estimated_reclaim_bytes"], 120);
  EXPECT_EQ(dry["after_bytes"], dry["before_bytes"]);
  EXPECT_EQ(dry["actual_reclaim_bytes"], 0);
  // A dry run lists the paths it would remove, though nothing is removed and no manifest is
  // written.
  EXPECT_EQ(dry["removed_paths"].size(), 2u);
  EXPECT_TRUE(fs::exists(run_dir() / "request_cache.sqlite"));
  EXPECT_FALSE(fs::exists(run_dir() / "compaction_manifest.json"));

  ASSERT_OK_AND_ASSIGN(const Json debug,
                       maintenance::compact_run_storage({run_dir(), "run_a", false, profile("debug")}));
  // The debug profile leaves checkpoints alone, and the section says so instead of being absent.
  EXPECT_EQ(debug["checkpoint_compaction"], Json({{"dry_run", false}, {"enabled", false}}));
  // Just the agent home goes; the 70-byte cache stays. The manifest that the run adds to the
  // directory does not lower the figure.
  EXPECT_EQ(debug["actual_reclaim_bytes"], 50);
  EXPECT_TRUE(fs::exists(run_dir() / "request_cache.sqlite"));
  EXPECT_EQ(quarn_test::read_file(run_dir() / "compaction_manifest.json"),
            quarn_optimizer_platform::json::write_pretty(debug) + "\n");
  // The report section takes its values from the manifest on disk, and a member such as applied_at
  // that has no value there comes out as null.
  ASSERT_OK_AND_ASSIGN(const Json section, maintenance::compaction_manifest_report(run_dir()));
  EXPECT_EQ(section["exists"], true);
  EXPECT_EQ(section["profile"], "debug");
  EXPECT_EQ(section["actual_reclaim_bytes"], 50);
  EXPECT_TRUE(section["applied_at"].is_null());

  // An unreadable manifest is reported inside the section and does not make the call fail, so a
  // wider report can still be produced.
  std::ofstream(run_dir() / "compaction_manifest.json") << "{broken";
  ASSERT_OK_AND_ASSIGN(const Json broken, maintenance::compaction_manifest_report(run_dir()));
  EXPECT_EQ(broken["exists"], true);
  EXPECT_TRUE(broken.contains("error"));
  ASSERT_OK_AND_ASSIGN(const Json absent, maintenance::compaction_manifest_report(dir_.path()));
  EXPECT_EQ(absent, Json({{"exists", false}, {"path", (dir_.path() / "compaction_manifest.json").string()}}));
}

TEST_F(StorageMaintenanceTest, HealthOfARootWithARunAStalePartialAndAPlainFile) {
  const fs::path root = dir_.path() / "runs";
  write_bytes(root / "run_a" / "events.jsonl", 300);
  write_bytes(root / "request_cache.sqlite.partial_9f" / "chunk", 40);
  write_bytes(root / "notes.txt", 1000);
  // The time is passed in, so the age below is exact: the partial was modified 7200 seconds
  // earlier.
  const std::int64_t now = 2'000'000'000;
  const std::int64_t modified = now - 7200;
  struct utimbuf times{modified, modified};
  // Sets the directory's own time, and must come after the chunk is written, because creating a
  // file inside would move that time to the present.
  ASSERT_EQ(::utime((root / "request_cache.sqlite.partial_9f").c_str(), &times), 0);

  maintenance::WorkspaceStorageHealthInput input;
  // A root that does not exist stays in the report and in the root count.
  input.roots = {root, dir_.path() / "absent"};
  // The two limits sit on either side of the boundary: a run of exactly 300 bytes reaches its
  // limit and raises an alert, while 40 stale bytes stay one short of 41.
  input.thresholds.run_warn_bytes = 300;
  input.thresholds.stale_partial_warn_bytes = 41;
  input.now_unix_seconds = now;
  ASSERT_OK_AND_ASSIGN(const Json report, maintenance::inspect_workspace_storage_health(input));
  const Json& first = report["roots"][0];
  // 300 + 40: the 1000-byte file lying directly in the root is not part of the sum.
  EXPECT_EQ(first["bytes"], 340);
  EXPECT_EQ(first["run_count"], 1);
  EXPECT_EQ(first["partial_count"], 1);
  EXPECT_EQ(first["partial_bytes"], 40);
  EXPECT_EQ(first["stale_partial_bytes"], 40);
  const Json& partial = first["partials"][0];
  EXPECT_EQ(partial["kind"], "directory");
  // The hint is taken from the partial's name, which begins with "request".
  EXPECT_EQ(partial["owner_hint"], "request");
  EXPECT_EQ(partial["age_seconds"], 7200);
  EXPECT_EQ(partial["stale"], true);
  const Json& run = first["runs"][0];
  EXPECT_EQ(run["run_id"], "run_a");
  EXPECT_EQ(run["terminal"], false);
  EXPECT_EQ(run["bytes"], 300);
  ASSERT_EQ(first["alerts"].size(), 1u);
  EXPECT_EQ(first["alerts"][0]["kind"], "run_storage_high");
  EXPECT_EQ(first["alerts"][0]["run_id"], "run_a");
  EXPECT_EQ(report["roots"][1]["exists"], false);
  EXPECT_EQ(report["summary"]["root_count"], 2);
  EXPECT_EQ(report["summary"]["alert_count"], 1);
  EXPECT_EQ(report["summary"]["bytes"], 340);
  EXPECT_EQ(report["generated_at_unix_seconds"], now);
  // The default is 20 GiB; the test sets other limits and leaves this one untouched.
  EXPECT_EQ(report["thresholds"]["root_warn_bytes"], 21474836480ull);

  // With limits of zero, a root of zero bytes reaches both, so even an absent root raises two
  // alerts. It has no runs, so the run limit adds none.
  input.roots = {dir_.path() / "absent"};
  input.thresholds.root_warn_bytes = 0;
  input.thresholds.stale_partial_warn_bytes = 0;
  ASSERT_OK_AND_ASSIGN(const Json empty_root, maintenance::inspect_workspace_storage_health(input));
  ASSERT_EQ(empty_root["alerts"].size(), 2u);
  EXPECT_EQ(empty_root["alerts"][0]["kind"], "root_storage_high");
  EXPECT_EQ(empty_root["alerts"][1]["kind"], "stale_partial_storage_high");
}

}  // namespace
