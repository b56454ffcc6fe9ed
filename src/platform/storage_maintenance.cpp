/*
 * Measures what a run directory holds on disk, reports what could be reclaimed, and frees it by
 * compaction or deletion. The reports are JSON objects assembled from the measuring helpers, and
 * whether the run has ended decides which actions they offer. Compaction removes generated folders
 * and then rewrites older cursor checkpoints in the workspace database. The storage health report
 * runs the summary report over the directories of each root and adds up the results. Compaction
 * and deletion do not take the holder lock themselves: a caller that needs the run to itself must
 * hold it across the call.
 */
#include "platform/storage_maintenance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/numbers.hpp"
#include "platform/base/text.hpp"
#include "platform/disk_budget.hpp"
#include "platform/workspace.hpp"

namespace quarn_optimizer_platform::storage_maintenance {
namespace fs = std::filesystem;
namespace {

using files::EntryType;
using numbers::saturating_add;

constexpr std::size_t kTopFiles = 12;
// Used both to measure the traces and to leave them out of common_report's walk of the run
// directory. The two must name the same folder, or the traces would be counted twice or missed.
constexpr std::string_view kRolloutTracesDir = "rollout_traces";

// The name is the key shown in reports. The path is matched against the names of direct children
// when looking for runs, so it must stay a single component. Order matters as well:
// delete_run_directory quotes entries 0 and 7, result_manifest.json and workspace.sqlite, as its
// examples.
struct KnownArtifact {
  std::string_view name;
  std::string_view relative_path;
};

// The score chart row looks for the chart the run writes ("score_chart.svg").
constexpr std::array<KnownArtifact, 13> kKnownArtifacts = {{
    {"result_manifest", "result_manifest.json"},
    {"candidate_registry", "candidate_registry.json"},
    {"best_candidate", "best_candidate.json"},
    {"score_chart", "score_chart.svg"},
    {"events", "events.jsonl"},
    {"optimizer_events", "events.optimizer.jsonl"},
    {"normalized_events", "events.normalized.jsonl"},
    {"workspace", "workspace.sqlite"},
    {"transitions", "transitions.sqlite"},
    {"storage_report", "storage_report.json"},
    {"request_cache", "request_cache.sqlite"},
    {"rollout_traces", "rollout_traces"},
    {"proposer_workspaces", "proposer_workspaces"},
}};

constexpr std::array<std::string_view, 3> kSqliteFiles = {"workspace.sqlite",
                                                           "request_cache.sqlite",
                                                           "transitions.sqlite"};

// One row a table or index, summed by the reader itself rather than one row a
// page grouped afterwards; equal sizes in name order.
constexpr std::string_view kDbstatQuery =
    "SELECT name, pgsize AS bytes FROM dbstat WHERE aggregate = TRUE ORDER BY bytes DESC, name "
    "LIMIT 20";

// A registry status outside this list, such as "running", leaves the run non-terminal, and with it
// the cleanup actions disabled.
constexpr std::array<std::string_view, 5> kTerminalWords = {"finished", "failed", "cancelled",
                                                            "succeeded", "completed"};

const files::FileSystem& door() { return files::real_file_system(); }

std::string text_of(const fs::path& path) { return files::path_text(path); }

// A path without a status gives false, so callers treat a missing path and a path of another type
// alike.
bool names_directory(const fs::path& path) {
  const auto entry = door().status(path);
  return entry && entry->type == EntryType::Directory;
}

bool names_regular_file(const fs::path& path) {
  const auto entry = door().status(path);
  return entry && entry->type == EntryType::RegularFile;
}

// Gives 0 for a missing key, a value that is not an integer, a negative number, or a document that
// is not an object, so sums can be built without checking each report first.
std::uint64_t unsigned_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_number_integer()) return 0;
  // Unsigned values are taken before the signed conversion: 10000000000000000000 does not fit in
  // an int64 and would come out negative, and so as 0.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const std::int64_t value = found->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// JSON numbers built from a plain int are held as signed, so a literal 0 would fail a test for the
// unsigned type alone.
bool is_unsigned_number(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The fallback stands in for an absent key only; a key that is present with null gives null.
Json member_or(const Json& object, std::string_view key, Json fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(std::string(key));
  return found == object.end() ? fallback : *found;
}

Result<Json> read_json_file(const fs::path& path) {
  QUARN_TRY(const std::string text, door().read(path));
  // Checked before parsing so that bad bytes are reported as a read failure that names the file,
  // not as a JSON syntax error.
  if (!text::is_valid_utf8(text)) {
    return OptimizerError::io(text_of(path),
                              error::IoSource::other("stream did not contain valid UTF-8"));
  }
  return json_reader::parse_json(text);
}

// A path already gone counts as success, so a removal can be repeated. A link goes to remove_file
// and not to remove_tree, so the tree it points at is not walked.
Status remove_path(const fs::path& path) {
  QUARN_TRY(const files::Entry entry, door().entry_status(path));
  if (entry.type == EntryType::Missing) return ok_status();
  if (entry.type == EntryType::Directory) return door().remove_tree(path);
  return door().remove_file(path);
}

std::int64_t system_unix_seconds(const system::Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // Clamped at 0 because write_run_storage_report casts the result to unsigned, where a time
  // before 1970 would wrap to a huge number.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The workspace store behind the checkpoint view.
class StoreCheckpointWorkspace final : public CheckpointWorkspace {
 public:
  // Takes over the store, so its database connection lives as long as this view does.
  explicit StoreCheckpointWorkspace(workspace::WorkspaceStore store) : store_(std::move(store)) {}

  Result<std::vector<checkpoints::CheckpointRecord>> cursor_history(
      std::string_view run_id) override {
    return workspace::checkpoint_history(store_.connection(), run_id, std::string("gepa_cursor"));
  }
  // Returns the uncompacted cursors and the newest one. The caller takes the last record as the
  // newest, so the outer ORDER BY has to mirror the one that picks newest. IS is used instead of =
  // because json_type gives NULL for a missing path: with = the whole condition would become NULL
  // and the uncompacted rows would drop out.
  Result<std::vector<checkpoints::CheckpointRecord>> cursor_history_to_compact(
      std::string_view run_id) override {
    // Whether a checkpoint is compacted is told by its stored text without
    // reading it back (or its segments); a text that does not read as JSON
    // is read back, and fails as it would in the whole history.
    // The newest is kept as it is, so compaction reads nothing of it but its
    // id: it is not read back (a long run's newest cursor, its segments put
    // back, is the largest of them all).
    QUARN_TRY(auto statement,
              store_.connection().prepare(
                  "WITH newest AS (SELECT rowid AS row FROM checkpoints WHERE run_id = ?1 AND "
                  "checkpoint_kind = 'gepa_cursor' ORDER BY sequence_number DESC, created_at "
                  "DESC LIMIT 1) SELECT rowid IN newest, checkpoint_id, CASE WHEN rowid IN "
                  "newest THEN NULL ELSE checkpoint_json END FROM checkpoints WHERE run_id = ?1 "
                  "AND checkpoint_kind = 'gepa_cursor' AND (rowid IN newest OR NOT json_valid("
                  "checkpoint_json) OR NOT (json_type(checkpoint_json, '$.snapshot.compacted') "
                  "IS 'true' OR json_type(checkpoint_json, '$.metadata.storage_compacted') IS "
                  "'true')) ORDER BY sequence_number ASC, created_at ASC"));
    // One bind fills both places where ?1 stands, the newest lookup and the outer query.
    QUARN_CHECK(statement.bind_text(1, run_id));
    std::vector<checkpoints::CheckpointRecord> records;
    while (true) {
      QUARN_TRY(const bool has_row, statement.step());
      if (!has_row) break;
      QUARN_TRY(const std::int64_t newest, statement.column_int64(0));
      // The query gives NULL as the text of this row, so it must be left before column 2 is read.
      // The record carries its id and default values for the rest; nothing else of it may be
      // relied on.
      if (newest != 0) {
        checkpoints::CheckpointRecord named;
        QUARN_TRY(named.checkpoint_id, statement.column_text(1));
        records.push_back(std::move(named));
        continue;
      }
      QUARN_TRY(const auto text, statement.column_text(2));
      QUARN_TRY(auto record, checkpoints::CheckpointRecord::from_json_text(text));
      // The segments are put back before the record is handed out, so the size that compaction
      // measures is that of the whole snapshot.
      QUARN_CHECK(workspace::expand_checkpoint_segments(store_.connection(), run_id, record));
      records.push_back(std::move(record));
    }
    return records;
  }
  Status store_checkpoint(std::string_view run_id,
                          const checkpoints::CheckpointRecord& checkpoint) override {
    return workspace::record_checkpoint(store_, run_id, checkpoint);
  }
  // Returns the pages the smaller snapshots freed to the file system.
  Status vacuum() override { return store_.connection().exec("VACUUM"); }
  Result<std::optional<Json>> share_named_checkpoints(std::string_view run_id,
                                                      bool dry_run) override {
    QUARN_TRY(const auto shared, workspace::share_named_checkpoints(store_, run_id, dry_run));
    // compact_workspace_checkpoints_with looks up "reclaimed_bytes" by name and takes a missing
    // key as 0, so renaming it here would silently drop that saving from the estimate.
    return std::optional<Json>(Json{{"rewritten", shared.rewritten},
                                    {"original_snapshot_bytes", shared.original_snapshot_bytes},
                                    {"shared_snapshot_bytes", shared.shared_snapshot_bytes},
                                    {"dropped_segments", shared.dropped_segments},
                                    {"dropped_segment_bytes", shared.dropped_segment_bytes},
                                    {"reclaimed_bytes", shared.reclaimed_bytes()}});
  }

 private:
  workspace::WorkspaceStore store_;
};

}  // namespace

// ---- Measurements ----

Result<std::uint64_t> path_size_bytes(const fs::path& path) {
  // Looks at the entry itself: a missing path, a link or any other special entry counts as 0 bytes
  // and is not an error. Callers can therefore measure optional files without testing for them
  // first.
  QUARN_TRY(const files::Entry entry, door().entry_status(path));
  switch (entry.type) {
    case EntryType::RegularFile: return entry.size;
    case EntryType::Directory: return disk_budget::directory_size_bytes(path, door());
    default: return std::uint64_t{0};
  }
}

Result<std::uint64_t> rollout_trace_bytes(const fs::path& run_dir) {
  return path_size_bytes(run_dir / std::string(kRolloutTracesDir));
}

// A live run (or SQLite beside it) removes files as it goes, a database's
// shared-memory file or a replaced file's temporary: one gone between the
// listing and its look holds no bytes any more, and is left out.
Status collect_file_sizes(const fs::path& directory, const files::FileSystem& file_system,
                          std::vector<std::pair<fs::path, std::uint64_t>>& out) {
  QUARN_TRY(const auto listed, file_system.list(directory));
  if (!listed) return ok_status();
  for (const fs::path& entry_path : *listed) {
    QUARN_TRY(const files::Entry entry, file_system.entry_status(entry_path));
    // Links match neither branch, so they are not followed. That keeps a link to a parent
    // directory from making the walk endless.
    if (entry.type == EntryType::Directory) {
      QUARN_CHECK(collect_file_sizes(entry_path, file_system, out));
    } else if (entry.type == EntryType::RegularFile) {
      out.emplace_back(entry_path, entry.size);
    }
  }
  return ok_status();
}

Result<Json> top_file_report(const fs::path& run_dir) {
  return top_file_report(run_dir, door());
}

Result<Json> top_file_report(const fs::path& run_dir, const files::FileSystem& file_system) {
  Json report = Json::array();
  if (!names_directory(run_dir)) return report;
  std::vector<std::pair<fs::path, std::uint64_t>> files_found;
  QUARN_CHECK(collect_file_sizes(run_dir, file_system, files_found));
  // A stable sort keeps files of equal size in the order the walk found them. The cut to kTopFiles
  // must come after it, or large files found late would be lost.
  std::stable_sort(files_found.begin(), files_found.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (files_found.size() > kTopFiles) files_found.resize(kTopFiles);
  // The relative path is the file's path with the run directory cut off its front, then the
  // slashes left over: with run directory /runs/a, the file /runs/a/logs/x.txt becomes logs/x.txt.
  // A path that does not start with the prefix is reported whole.
  const std::string prefix = run_dir.native();
  for (const auto& [path, size] : files_found) {
    std::string relative = path.native();
    if (relative.rfind(prefix, 0) == 0) {
      relative.erase(0, prefix.size());
      while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    }
    // File names may hold arbitrary bytes while JSON text must be UTF-8, so the relative path is
    // converted before it is stored.
    report.push_back({{"bytes", size},
                      {"path", text_of(path)},
                      {"relative_path", text::to_valid_utf8(relative)}});
  }
  return report;
}

Result<Json> known_artifact_report(const fs::path& run_dir) {
  std::vector<Json> entries;
  for (const KnownArtifact& artifact : kKnownArtifacts) {
    const fs::path path = run_dir / std::string(artifact.relative_path);
    const auto entry = door().status(path);
    // Artifacts the run did not write are left out of the report and not listed with 0 bytes.
    if (!entry) continue;
    QUARN_TRY(const std::uint64_t size, path_size_bytes(path));
    entries.push_back({{"bytes", size},
                       {"kind", entry->type == EntryType::Directory ? "directory" : "file"},
                       {"name", artifact.name},
                       {"path", text_of(path)}});
  }
  // Largest first; equal sizes keep the order of kKnownArtifacts.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["bytes"].get<std::uint64_t>() > b["bytes"].get<std::uint64_t>();
  });
  return Json(entries);
}

constexpr int kReportBusyTimeoutMs = 30'000;

// Lists the largest tables and indexes of each database present. A database that cannot be opened
// or queried becomes an entry with an error text, and the report goes on to the next. A failure
// while rows are being stepped ends the whole report with an error.
Result<Json> sqlite_report(const fs::path& run_dir) {
  Json report = Json::array();
  for (const std::string_view name : kSqliteFiles) {
    const fs::path path = run_dir / std::string(name);
    if (!names_regular_file(path)) continue;
    QUARN_TRY(const std::uint64_t size, path_size_bytes(path));
    // Has the same size and path as a good entry, but with dbstat_available false and the message
    // in place of the objects.
    const auto failure_entry = [&](std::string message) {
      return Json{{"bytes", size},
                  {"dbstat_available", false},
                  {"error", std::move(message)},
                  {"path", text_of(path)}};
    };
    // c_str() ends at the first NUL, so SQLite would be given a shortened path and could open
    // another file.
    if (path.native().find('\0') != std::string::npos) {
      report.push_back(failure_entry("path holds a NUL byte"));
      continue;
    }
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before the result is checked, because sqlite3_open_v2 usually hands back a handle even
    // when it fails, and that handle must still be closed. The error text is read from it as well,
    // so it has to stay open until then.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> database(raw, sqlite3_close_v2);
    if (opened != SQLITE_OK) {
      report.push_back(failure_entry(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
      continue;
    }
    // A run that has just returned may still be closing its databases on a
    // background thread, and SQLite's close holds the file while it folds the
    // rest of the log: wait for it rather than report the run's storage as
    // unreadable.
    sqlite3_busy_timeout(raw, kReportBusyTimeoutMs);
    sqlite3_stmt* statement_raw = nullptr;
    // dbstat is an optional part of SQLite. In a library built without it the query fails to
    // prepare, which is reported as dbstat_available false.
    if (sqlite3_prepare_v2(raw, kDbstatQuery.data(), static_cast<int>(kDbstatQuery.size()),
                           &statement_raw, nullptr) != SQLITE_OK) {
      report.push_back(failure_entry(sqlite3_errmsg(raw)));
      continue;
    }
    // Declared after the database so that it is destroyed first: the statement is finalized before
    // its connection is closed.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(statement_raw,
                                                                          sqlite3_finalize);
    Json objects = Json::array();
    while (true) {
      const int stepped = sqlite3_step(statement_raw);
      if (stepped == SQLITE_DONE) break;
      if (stepped != SQLITE_ROW) return OptimizerError::sqlite(stepped, sqlite3_errmsg(raw));
      const std::int64_t bytes = sqlite3_column_int64(statement_raw, 1);
      const unsigned char* object_name = sqlite3_column_text(statement_raw, 0);
      // A null text means either that the name is NULL or that memory ran out while it was being
      // fetched. The error code tells the two apart, and a NULL name is reported as an empty
      // string.
      if (object_name == nullptr && sqlite3_errcode(raw) == SQLITE_NOMEM) {
        return OptimizerError::sqlite(SQLITE_NOMEM, sqlite3_errmsg(raw));
      }
      objects.push_back(
          {{"bytes", bytes < 1 ? std::uint64_t{0} : static_cast<std::uint64_t>(bytes)},
           {"name", object_name == nullptr
                        ? std::string()
                        : text::to_valid_utf8(reinterpret_cast<const char*>(object_name))}});
    }
    report.push_back({{"bytes", size},
                      {"dbstat_available", true},
                      {"objects", std::move(objects)},
                      {"path", text_of(path)}});
  }
  return report;
}

// Finds the generated home folders below the two roots, at any depth. A folder that matches is not
// searched further, so no result lies inside another: sizes can be added up without counting bytes
// twice, and removing one does not take another with it.
Result<std::vector<fs::path>> generated_runtime_dirs(const fs::path& run_dir) {
  std::vector<fs::path> found;
  std::vector<fs::path> work;
  // The proposer's turns and the staleness reviewer's each work in a folder
  // of their own below one of these.
  for (const char* name : {"proposer_workspaces", "staleness_reviews"}) {
    // A root that is a link is not walked; one that cannot be examined (a
    // run directory that is a file) holds no homes.
    const fs::path root = run_dir / name;
    const auto entry = door().entry_status(root);
    if (entry.ok() && entry->type == EntryType::Directory) work.push_back(root);
  }
  // An explicit stack in place of recursion. A directory that has vanished since it was queued has
  // no listing and is skipped; other listing failures end the search.
  while (!work.empty()) {
    const fs::path directory = work.back();
    work.pop_back();
    QUARN_TRY(const auto listed, door().list(directory));
    if (!listed) continue;
    for (const fs::path& entry_path : *listed) {
      QUARN_TRY(const files::Entry entry, door().entry_status(entry_path));
      // Links are not directories here, so the search does not leave the run through one.
      if (entry.type != EntryType::Directory) continue;
      const std::string name = entry_path.filename().native();
      if (name == ".codex_home" || name == ".codex_api_key_home") {
        found.push_back(entry_path);
      } else {
        work.push_back(entry_path);
      }
    }
  }
  return found;
}

// The whole list is collected before the first removal, so the walk does not run through
// directories that are being deleted. If a removal fails the error is returned, and the homes
// before it are already gone.
Result<std::vector<fs::path>> remove_generated_agent_homes(const fs::path& run_dir) {
  QUARN_TRY(std::vector<fs::path> homes, generated_runtime_dirs(run_dir));
  for (const fs::path& home : homes) QUARN_CHECK(remove_path(home));
  return homes;
}

// Accepts names such as ".a.0123456789abcdef.tmp", the shortest kind at 3 + 16 + 4 = 23
// characters. The length test comes first because the positions taken below are counted back from
// the end and would underflow on a shorter name. Upper-case hex digits do not match.
bool is_write_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHexDigits = 16;
  // "." NAME "." hex ".tmp", NAME not empty.
  if (name.size() < 1 + 1 + 1 + kHexDigits + kSuffix.size() || name.front() != '.' ||
      !text::ends_with(name, kSuffix)) {
    return false;
  }
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  const std::string_view hex = stem.substr(stem.size() - kHexDigits);
  // In the 23-character example the stem has 19 characters, so this looks at index 19 - 16 - 1 =
  // 2, the dot between the name and the digits.
  if (stem[stem.size() - kHexDigits - 1] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Looks at direct children of the run directory only, and goes by name and type. Nothing here
// tells a leftover from a temporary still being written, so no write may be under way in the
// directory.
Result<std::vector<fs::path>> remove_leftover_write_temporaries(
    const fs::path& run_dir, const files::FileSystem& file_system) {
  std::vector<fs::path> removed;
  QUARN_TRY(const auto entries, file_system.list(run_dir));
  if (!entries) return removed;
  for (const fs::path& entry : *entries) {
    if (!is_write_temporary_name(entry.filename().string())) continue;
    QUARN_TRY(const files::Entry status, file_system.entry_status(entry));
    // A link is removed as a link; a directory that happens to have such a name stays.
    if (status.type != EntryType::RegularFile && status.type != EntryType::Symlink) continue;
    QUARN_CHECK(file_system.remove_file(entry));
    removed.push_back(entry);
  }
  return removed;
}

Result<Json> generated_runtime_report(const fs::path& run_dir) {
  QUARN_TRY(const auto directories, generated_runtime_dirs(run_dir));
  Json paths = Json::array();
  std::uint64_t total = 0;
  for (const fs::path& directory : directories) {
    QUARN_TRY(const std::uint64_t size, path_size_bytes(directory));
    total = saturating_add(total, size);
    paths.push_back({{"bytes", size}, {"path", text_of(directory)}});
  }
  return Json{{"bytes", total}, {"paths", std::move(paths)}};
}

// ---- Reports ----

std::optional<std::string> last_registry_status(std::string_view registry_text,
                                                std::string_view run_id) {
  // Lines are read from first to last and each usable status replaces the one before, so the last
  // wins: "running" followed by "completed" gives "completed". Without a usable line for the run
  // the result is empty.
  std::optional<std::string> status;
  while (!registry_text.empty()) {
    const std::size_t newline = registry_text.find('\n');
    std::string_view line = registry_text.substr(0, newline);
    // The last line may lack a newline. Then substr has taken everything that was left, and
    // dropping the whole text ends the loop.
    registry_text.remove_prefix(newline == std::string_view::npos ? registry_text.size()
                                                                  : newline + 1);
    line = text::trim_whitespace(line);
    if (line.empty()) continue;
    auto value = json_reader::parse_json(line);
    // A line that does not parse, such as one only partly written, is passed over and does not
    // hide the statuses before it.
    if (!value.ok() || !value->is_object()) continue;
    const auto id = value->find("run_id");
    const auto line_status = value->find("status");
    if (id == value->end() || !id->is_string() || id->get_ref<const std::string&>() != run_id) {
      continue;
    }
    // An entry for this run without a text status leaves the earlier status in force.
    if (line_status == value->end() || !line_status->is_string()) continue;
    status = line_status->get<std::string>();
  }
  return status;
}

// Asks the sources in order and stops at the first that answers: the caller, the result manifest,
// the registry beside the run directory. When none does, the status is "unknown" and not terminal,
// which keeps cleanup from being recommended.
Result<TerminalStatus> infer_terminal_status(const fs::path& run_dir,
                                             const std::optional<std::string>& run_id,
                                             std::optional<bool> terminal) {
  if (terminal) return TerminalStatus{*terminal ? "terminal" : "non_terminal", "caller", *terminal};
  const fs::path manifest = run_dir / "result_manifest.json";
  if (names_regular_file(manifest)) {
    QUARN_TRY(const Json document, read_json_file(manifest));
    std::string status = "terminal";
    if (document.is_object()) {
      // The first of these keys that is present decides, even if its value is not text: {"status":
      // null, "final_status": "failed"} gives "terminal", since the loop stops at status. Only the
      // status word depends on this; a manifest makes the run terminal whatever it says.
      for (const char* key : {"status", "final_status", "run_status"}) {
        const auto found = document.find(key);
        if (found == document.end()) continue;
        if (found->is_string()) status = found->get<std::string>();
        break;
      }
    }
    return TerminalStatus{status, "result_manifest", true};
  }
  std::optional<std::string> id = run_id;
  if (!id) {
    // A path with a trailing slash has an empty file name, so no id comes from it and the registry
    // is not asked unless the caller gave an id.
    const std::string last = run_dir.filename().native();
    if (!last.empty() && text::is_valid_utf8(last)) id = last;
  }
  const fs::path parent = run_dir.parent_path();
  if (id && !parent.empty()) {
    const fs::path registry = parent / "run_registry.jsonl";
    if (names_regular_file(registry)) {
      QUARN_TRY(const std::string text, door().read(registry));
      if (!text::is_valid_utf8(text)) {
        return OptimizerError::io(text_of(registry),
                                  error::IoSource::other("stream did not contain valid UTF-8"));
      }
      if (const auto status = last_registry_status(text, *id)) {
        const bool is_terminal =
            std::find(kTerminalWords.begin(), kTerminalWords.end(), *status) != kTerminalWords.end();
        return TerminalStatus{*status, "run_registry", is_terminal};
      }
    }
  }
  return TerminalStatus{"unknown", "none", false};
}

// Measures by running compaction as a dry run. A failure is put into the result as an error text,
// so one unreadable workspace does not cost the caller the whole storage report; common_report
// then finds no estimate and adds 0.
Json checkpoint_inspection(const fs::path& run_dir, const std::optional<std::string>& run_id) {
  auto report = compact_workspace_checkpoints(run_dir, run_id, true);
  if (report.ok()) return std::move(report).value();
  return Json{{"dry_run", true}, {"enabled", true}, {"error", report.error().to_string()}};
}

// minimal_only_bytes is the share of the estimate that the compact profile leaves in place, the
// request cache and the traces. With 500 bytes reclaimable and 300 of them minimal-only, the
// profile is "minimal"; with 500 and 0 it is "compact". A run that has not ended gets no action,
// however much it holds.
Json storage_recommendation(bool terminal, std::uint64_t reclaim_estimate,
                            std::uint64_t minimal_only_bytes) {
  if (!terminal) {
    return Json{{"action", "none"},
                {"profile", nullptr},
                {"reason", "run is not terminal; cleanup actions are disabled"}};
  }
  if (reclaim_estimate > 0) {
    return Json{{"action", "compact"},
                {"estimated_reclaim_bytes", reclaim_estimate},
                {"profile", minimal_only_bytes > 0 ? "minimal" : "compact"},
                {"reason", "terminal run has reclaimable local artifacts"}};
  }
  return Json{{"action", "none"},
              {"profile", nullptr},
              {"reason", "no known reclaimable GEPA artifacts found"}};
}

namespace {

// The steps the full report and the summary share, and the keys they fill.
Result<Json> common_report(const RunStorageInspectionInput& input, bool full) {
  const fs::path& run_dir = input.run_dir;
  const bool exists = names_directory(run_dir);
  // The traces, one file a rollout, are most of the run directory's entries:
  // they are walked once, for their own size and the directory's.
  std::uint64_t bytes = 0;
  if (exists) {
    // Leaves the traces out of this walk; their size is added to bytes further down.
    QUARN_TRY(bytes, disk_budget::directory_size_bytes(run_dir, door(), kRolloutTracesDir));
  }
  QUARN_TRY(const TerminalStatus verdict,
            infer_terminal_status(run_dir, input.run_id, input.terminal));
  QUARN_TRY(Json generated, generated_runtime_report(run_dir));
  QUARN_TRY(const std::uint64_t request_cache_bytes,
            path_size_bytes(run_dir / "request_cache.sqlite"));
  std::uint64_t rollout_trace_bytes = 0;
  if (input.rollout_trace_bytes) {
    // A size the caller already knows is taken as it is, which saves walking the traces again.
    rollout_trace_bytes = *input.rollout_trace_bytes;
  } else {
    // Qualified because the local variable of the same name hides the function.
    QUARN_TRY(rollout_trace_bytes, storage_maintenance::rollout_trace_bytes(run_dir));
  }
  if (exists) bytes = saturating_add(bytes, rollout_trace_bytes);
  Json checkpoint;
  // Counts what compaction under the minimal profile would remove. The checkpoint saving is added
  // for the full report only, so the summary's reclaimable_bytes can be lower than the full
  // report's for the same run.
  std::uint64_t estimate = saturating_add(
      saturating_add(request_cache_bytes, unsigned_member(generated, "bytes")),
      rollout_trace_bytes);
  if (full) {
    checkpoint = checkpoint_inspection(run_dir, input.run_id);
    estimate = saturating_add(estimate, unsigned_member(checkpoint, "estimated_reclaim_bytes"));
  }
  const Json recommendation = storage_recommendation(
      verdict.terminal, estimate, saturating_add(request_cache_bytes, rollout_trace_bytes));

  Json report = Json::object();
  report["bytes"] = bytes;
  report["exists"] = exists;
  report["generated_runtime"] = std::move(generated);
  report["reclaimable_bytes"] = estimate;
  report["request_cache_bytes"] = request_cache_bytes;
  report["rollout_trace_bytes"] = rollout_trace_bytes;
  report["run_dir"] = text_of(run_dir);
  report["run_id"] = input.run_id ? Json(*input.run_id) : Json(nullptr);
  report["terminal"] = verdict.terminal;
  report["terminal_source"] = verdict.source;
  report["terminal_status"] = verdict.status;
  if (full) report["checkpoint_compaction"] = std::move(checkpoint);
  QUARN_TRY(report["artifact_summary"], known_artifact_report(run_dir));
  if (full) {
    QUARN_TRY(report["top_files"], top_file_report(run_dir));
    QUARN_TRY(report["sqlite"], sqlite_report(run_dir));
  }
  QUARN_TRY(report["compaction_manifest"], compaction_manifest_report(run_dir));
  report["recommendation"] = recommendation;
  // Follows the verdict alone: a terminal run lists compact and delete even when nothing is
  // reclaimable.
  report["safe_actions"] = verdict.terminal ? Json::array({"inspect", "compact", "delete"})
                                            : Json::array({"inspect"});
  return report;
}

}  // namespace

Result<Json> inspect_run_storage(const RunStorageInspectionInput& input) {
  QUARN_TRY(Json report, common_report(input, true));
  report["schema_version"] = kRunStorageReportSchema;
  return report;
}

// Skips the checkpoint dry run, the largest files and the database tables, which makes it the
// cheaper report to run over many directories. storage_report_path names where the report would
// be; the file need not exist.
Result<Json> inspect_run_storage_summary(const RunStorageInspectionInput& input) {
  QUARN_TRY(Json report, common_report(input, false));
  report["schema_version"] = kRunStorageSummarySchema;
  report["storage_report_path"] = text_of(input.run_dir / std::string(kStorageReportFileName));
  return report;
}

// Stores the summary, not the full report. It is measured before the file is written, so its bytes
// count the report already on disk, if there is one, and not the new one.
Result<Json> write_run_storage_report(const RunStorageInspectionInput& input,
                                      const system::Clock& clock) {
  QUARN_TRY(Json summary, inspect_run_storage_summary(input));
  summary["recorded_at_unix_seconds"] = static_cast<std::uint64_t>(system_unix_seconds(clock));
  const fs::path path = input.run_dir / std::string(kStorageReportFileName);
  // Replaced whole through the file door, so a reader never meets half a
  // report; the run directory must already exist.
  const std::string text = json::write_pretty(summary) + "\n";
  // The caller chooses between the synced replacement and the unsynced one; the text is the same
  // in both.
  QUARN_CHECK(input.report_synced ? door().replace(path, text)
                                   : door().replace_unsynced(path, text));
  return summary;
}

// ---- Compaction ----

Result<StorageMaintenanceProfile> StorageMaintenanceProfile::parse(std::string_view text) {
  // Names must match exactly, lower case included; other text is a configuration error and does
  // not fall back to a default profile.
  if (text == "debug") return StorageMaintenanceProfile{Debug};
  if (text == "compact") return StorageMaintenanceProfile{Compact};
  if (text == "minimal") return StorageMaintenanceProfile{Minimal};
  return OptimizerError::config("unknown storage maintenance profile " +
                                text::quoted_literal(text));
}

std::string_view StorageMaintenanceProfile::name() const {
  switch (value) {
    case Debug: return "debug";
    case Compact: return "compact";
    case Minimal: return "minimal";
  }
  return "compact";
}

// Measures, removes, compacts the checkpoints, measures again and writes the manifest, in that
// order. The generated homes go under each profile, debug included; minimal also drops the traces
// and the request cache. An error part way returns at once, with the earlier removals done and no
// new manifest written.
Result<Json> compact_run_storage(const RunStorageCompactionInput& input) {
  const fs::path& run_dir = input.run_dir;
  QUARN_TRY(const std::uint64_t before_bytes, disk_budget::directory_size_bytes(run_dir, door()));
  QUARN_TRY(std::vector<fs::path> targets, generated_runtime_dirs(run_dir));
  if (input.profile.value == StorageMaintenanceProfile::Minimal) {
    targets.push_back(run_dir / "rollout_traces");
    targets.push_back(run_dir / "request_cache.sqlite");
  }
  // Sorting gives removed_paths a fixed order and brings equal paths together, which std::unique
  // needs to drop them.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

  std::uint64_t estimate = 0;
  Json removed = Json::array();
  for (const fs::path& target : targets) {
    // The minimal targets are added without looking, so one that does not exist is skipped here
    // and not listed as removed.
    if (!door().status(target)) continue;
    QUARN_TRY(const std::uint64_t size, path_size_bytes(target));
    // Measured before the removal, and in a dry run as well. This sum covers the removed paths
    // only; the checkpoint saving is reported inside checkpoint_compaction.
    estimate = saturating_add(estimate, size);
    removed.push_back({{"bytes", size}, {"path", text_of(target)}});
    if (!input.dry_run) QUARN_CHECK(remove_path(target));
  }

  Json checkpoint;
  if (input.profile.value == StorageMaintenanceProfile::Debug) {
    // The debug profile leaves the checkpoints whole, and the report says so with enabled false.
    checkpoint = Json{{"dry_run", input.dry_run}, {"enabled", false}};
  } else {
    QUARN_TRY(checkpoint, compact_workspace_checkpoints(run_dir, input.run_id, input.dry_run));
  }
  std::uint64_t after_bytes = before_bytes;
  std::uint64_t actual = 0;
  if (!input.dry_run) {
    QUARN_TRY(after_bytes, disk_budget::directory_size_bytes(run_dir, door()));
    // 900 bytes before and 650 after give 250. Files written meanwhile can make the directory
    // larger than before, and the unsigned subtraction would then wrap, so that case gives 0.
    actual = before_bytes > after_bytes ? before_bytes - after_bytes : 0;
  }
  Json report = {{"actual_reclaim_bytes", actual},
                 {"after_bytes", after_bytes},
                 {"before_bytes", before_bytes},
                 {"checkpoint_compaction", std::move(checkpoint)},
                 {"dry_run", input.dry_run},
                 {"estimated_reclaim_bytes", estimate},
                 {"profile", input.profile.name()},
                 {"removed_paths", std::move(removed)},
                 {"run_dir", text_of(run_dir)},
                 {"run_id", input.run_id ? Json(*input.run_id) : Json(nullptr)},
                 {"schema", kStorageCompactionSchema}};
  // Written after the second measurement, so after_bytes does not include this new manifest. A dry
  // run writes nothing, and the manifest of the last real compaction stays.
  if (!input.dry_run) {
    QUARN_CHECK(door().replace(run_dir / std::string(kCompactionManifestFileName),
                               json::write_pretty(report) + "\n"));
  }
  return report;
}

// Gives the few manifest values a storage report shows, with null for a key the manifest lacks.
// Text that does not parse is described by an error key, while a failure to read the file is
// returned as an error.
Result<Json> compaction_manifest_report(const fs::path& run_dir) {
  const fs::path path = run_dir / std::string(kCompactionManifestFileName);
  if (!names_regular_file(path)) return Json{{"exists", false}, {"path", text_of(path)}};
  QUARN_TRY(const std::string text, door().read(path));
  QUARN_TRY(const std::uint64_t bytes, path_size_bytes(path));
  auto parsed = json_reader::parse_json(text);
  if (!parsed.ok()) {
    return Json{{"bytes", bytes},
                {"error", parsed.error().to_string()},
                {"exists", true},
                {"path", text_of(path)}};
  }
  return Json{{"actual_reclaim_bytes", member_or(*parsed, "actual_reclaim_bytes", nullptr)},
              {"applied_at", member_or(*parsed, "applied_at", nullptr)},
              {"bytes", bytes},
              {"exists", true},
              {"path", text_of(path)},
              {"profile", member_or(*parsed, "profile", nullptr)}};
}

// ---- Workspace checkpoint compaction ----

Result<std::vector<checkpoints::CheckpointRecord>> CheckpointWorkspace::cursor_history_to_compact(
    std::string_view run_id) {
  // The plain way for a workspace without its own query: read the whole history and drop what is
  // already compacted. An override must keep the same promise, with the newest record present and
  // last.
  QUARN_TRY(auto history, cursor_history(run_id));
  if (history.empty()) return history;
  // A copy, because std::erase_if moves records about while the predicate compares against it.
  const std::string newest = history.back().checkpoint_id;
  std::erase_if(history, [&](const checkpoints::CheckpointRecord& checkpoint) {
    // The newest stays even when it is compacted; without it the caller would take an older
    // checkpoint for the newest and keep that one whole.
    return checkpoint.checkpoint_id != newest && checkpoint.is_compacted();
  });
  return history;
}

Result<std::unique_ptr<CheckpointWorkspace>> open_checkpoint_workspace(const fs::path& database) {
  QUARN_TRY(auto store, workspace::WorkspaceStore::open_existing(database, door()));
  return std::unique_ptr<CheckpointWorkspace>(
      std::make_unique<StoreCheckpointWorkspace>(std::move(store)));
}

Result<Json> compact_workspace_checkpoints(const fs::path& run_dir,
                                           const std::optional<std::string>& run_id,
                                           bool dry_run) {
  return compact_workspace_checkpoints_with(run_dir, run_id, dry_run, open_checkpoint_workspace);
}

// Replaces each older cursor checkpoint by its summary, keeps the newest whole because nothing
// follows it, then shares the named checkpoints. With dry_run the same sizes are worked out and no
// checkpoint is stored. The opener supplies the workspace, so the steps do not depend on how it is
// opened.
Result<Json> compact_workspace_checkpoints_with(const fs::path& run_dir,
                                                const std::optional<std::string>& run_id,
                                                bool dry_run,
                                                const CheckpointWorkspaceOpener& opener) {
  const fs::path database = run_dir / "workspace.sqlite";
  const std::string database_text = text_of(database);
  // The counters start at 0 so that the early return for a missing workspace carries them too.
  // That return has no estimated_reclaim_bytes, which unsigned_member reads as 0.
  Json report = {{"checkpoint_kind", "gepa_cursor"},
                 {"compacted_snapshot_bytes", 0},
                 {"dry_run", dry_run},
                 {"enabled", true},
                 {"kept_full", 0},
                 {"original_snapshot_bytes", 0},
                 {"rewritten", 0},
                 {"workspace_db_path", database_text}};
  if (!door().status(database)) {
    report["missing_workspace"] = true;
    return report;
  }
  std::string resolved;
  if (run_id) {
    resolved = *run_id;
  } else {
    // A directory name that is empty or not UTF-8 cannot serve as an id. This is an error, since a
    // guessed id could select no checkpoints and look like a finished compaction.
    const std::string last = run_dir.filename().native();
    if (last.empty() || !text::is_valid_utf8(last)) {
      return OptimizerError::config("cannot infer run_id from run dir " +
                                    text::quoted_literal(run_dir.native()));
    }
    resolved = last;
  }
  QUARN_TRY(auto workspace, opener(database));
  QUARN_TRY(const auto history, workspace->cursor_history_to_compact(resolved));
  const std::string newest = history.empty() ? std::string() : history.back().checkpoint_id;
  std::uint64_t kept_full = 0, rewritten = 0, original_bytes = 0, compacted_bytes = 0;
  for (const checkpoints::CheckpointRecord& checkpoint : history) {
    if (checkpoint.checkpoint_id == newest) {
      kept_full = saturating_add(kept_full, 1);
      continue;
    }
    // Already filtered by the query, but a workspace with its own override may still pass such
    // records on; summarising one again would count a saving that is not there.
    if (checkpoint.is_compacted()) continue;
    // Sizes are those of the compact JSON text, not of database pages, so the estimate need not
    // equal the change in file size.
    const std::uint64_t previous_bytes = json::write_compact(checkpoint.snapshot).size();
    // The same shape the compacting checkpoint writer gives, so checkpoints
    // compacted either way are recognised alike.
    const checkpoints::CheckpointRecord changed =
        checkpoints::CheckpointRecord::storage_compacted_summary(checkpoint, previous_bytes);
    const std::uint64_t new_bytes = json::write_compact(changed.snapshot).size();
    original_bytes = saturating_add(original_bytes, previous_bytes);
    compacted_bytes = saturating_add(compacted_bytes, new_bytes);
    rewritten = saturating_add(rewritten, 1);
    // Stored one at a time. If one fails, those before it stay compacted, and a later run passes
    // over them and goes on with the rest.
    if (!dry_run) QUARN_CHECK(workspace->store_checkpoint(resolved, changed));
  }
  // The named checkpoints: those stored whole by earlier builds are stored
  // again sharing what they share, and segments no checkpoint names go.
  // What resumes and reads of them give is the same after.
  QUARN_TRY(const auto named, workspace->share_named_checkpoints(resolved, dry_run));
  std::uint64_t named_reclaimed = 0;
  if (named) named_reclaimed = unsigned_member(*named, "reclaimed_bytes");
  // VACUUM rewrites the whole database file, so it runs only when something has been made smaller.
  if (!dry_run && (rewritten > 0 || named_reclaimed > 0)) QUARN_CHECK(workspace->vacuum());
  report["kept_full"] = kept_full;
  report["rewritten"] = rewritten;
  report["original_snapshot_bytes"] = original_bytes;
  report["compacted_snapshot_bytes"] = compacted_bytes;
  // 900 bytes reduced to 200, with 50 more from the named checkpoints, give 750. If the summaries
  // turn out larger than the originals, their part is 0 and does not wrap.
  report["estimated_reclaim_bytes"] = saturating_add(
      original_bytes > compacted_bytes ? original_bytes - compacted_bytes : 0, named_reclaimed);
  if (named) report["named_checkpoints"] = *named;
  return report;
}

// ---- Deletion ----

namespace {

// The registry of the runs under an output directory, which lives beside
// their directories, never in one.
constexpr std::string_view kRunsRootRegistry = "run_registry.jsonl";

// Looks at the entry itself, so a link counts as present even if its target is gone. An entry that
// cannot be examined counts as absent.
bool present(const fs::path& path) {
  const auto entry = door().entry_status(path);
  return entry.ok() && entry->type != EntryType::Missing;
}

// Compares with the file name and not the report name, so that a run's own rollout_traces or
// proposer_workspaces folder is not mistaken for a run.
bool is_known_artifact(std::string_view name) {
  return std::any_of(kKnownArtifacts.begin(), kKnownArtifacts.end(),
                     [&](const KnownArtifact& known) { return known.relative_path == name; });
}

// Anything a run writes in its directory; a directory holding none of it is
// no run's, whatever its name says.
bool holds_run_files(const fs::path& run_dir) {
  return std::any_of(kKnownArtifacts.begin(), kKnownArtifacts.end(), [&](const KnownArtifact& known) {
    return present(run_dir / known.relative_path);
  });
}

// What marks a directory as more than one run's: the registry of a runs
// root, and the directories below it that hold runs of their own (a run's
// own folders, its traces and proposer workspaces, are not runs).
Result<std::vector<std::string>> other_runs_held(const fs::path& dir) {
  std::vector<std::string> held;
  QUARN_TRY(const auto children, door().list(dir));
  if (!children) return held;
  std::vector<fs::path> sorted = *children;
  // Sorted so that a refusal names the same runs in the same order each time, whatever order the
  // listing has.
  std::sort(sorted.begin(), sorted.end());
  for (const fs::path& child : sorted) {
    const std::string name = text_of(child.filename());
    QUARN_TRY(const files::Entry entry, door().entry_status(child));
    // Looks one level down only. The name test keeps a run's own folders out before their contents
    // are examined.
    if (entry.type == EntryType::Directory && !is_known_artifact(name) && holds_run_files(child)) {
      held.push_back("the run directory " + name);
    }
  }
  if (present(dir / kRunsRootRegistry)) held.push_back(std::string(kRunsRootRegistry));
  return held;
}

}  // namespace

// Removes the directory given, checking only that it is one. The tests for whether it is a single
// run's directory are in delete_run_directory, so a caller coming here directly must already know
// that. A missing path is no error and gives deleted false.
Result<Json> delete_run_storage(const fs::path& run_dir, bool dry_run) {
  QUARN_TRY(const std::uint64_t bytes, disk_budget::directory_size_bytes(run_dir, door()));
  const bool exists = door().status(run_dir).has_value();
  if (!dry_run && exists) {
    // Only a directory is removed this way: a file or a link standing at the
    // path is refused rather than taken for the run.
    QUARN_TRY(const files::Entry entry, door().entry_status(run_dir));
    if (entry.type != EntryType::Directory) {
      return OptimizerError::io_errno(text_of(run_dir), ENOTDIR);
    }
    QUARN_CHECK(door().remove_tree(run_dir));
  }
  return Json{{"bytes", bytes},
              {"deleted", !dry_run && exists},
              {"dry_run", dry_run},
              {"exists", exists},
              {"run_dir", text_of(run_dir)},
              {"schema", kStorageDeleteSchema}};
}

Result<Json> delete_run_directory(const fs::path& run_dir, bool dry_run) {
  // With nothing at the path there is nothing to test, and the tests below would turn a repeated
  // deletion into an error.
  if (!door().status(run_dir)) return delete_run_storage(run_dir, dry_run);
  // An output directory (the parent of its runs' directories) is taken for
  // no run, even though it holds their files further down: removing it
  // would remove every run in it.
  QUARN_TRY(const std::vector<std::string> others, other_runs_held(run_dir));
  if (!others.empty()) {
    constexpr std::size_t kNamed = 5;
    std::string named;
    // Names at most five and counts the rest: seven finds give five names and "and 2 more".
    for (std::size_t i = 0; i < others.size() && i < kNamed; ++i) {
      if (i > 0) named += ", ";
      named += others[i];
    }
    if (others.size() > kNamed) named += fmt::format(" and {} more", others.size() - kNamed);
    return OptimizerError::config(fmt::format(
        "{} is a runs root, not one run's directory: it holds {}; deletion takes one run's "
        "directory; nothing was deleted",
        text_of(run_dir), named));
  }
  // Comes after the runs root test, so that a runs root is refused with the message that explains
  // it. An empty directory is refused here.
  if (!holds_run_files(run_dir)) {
    return OptimizerError::config(fmt::format(
        "{} holds no run (none of the files a run writes, such as {} or {}); nothing was "
        "deleted",
        text_of(run_dir), kKnownArtifacts[0].relative_path, kKnownArtifacts[7].relative_path));
  }
  return delete_run_storage(run_dir, dry_run);
}

// ---- Workspace storage health ----

namespace {

using numbers::saturating_sub_i64;

// 0 stands for a time that could not be read or lies before 1970; inspect_storage_root gives such
// an entry age 0. lstat takes a link's own time and not its target's.
std::int64_t modified_unix_seconds(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// Largest first, with entries lacking an unsigned size at the end. Two such entries compare as
// equal, which the sort needs for a consistent order, and they keep their places.
void sort_by_bytes(std::vector<Json>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    const Json& left = a["bytes"];
    const Json& right = b["bytes"];
    const bool left_ok = is_unsigned_number(left);
    const bool right_ok = is_unsigned_number(right);
    if (left_ok != right_ok) return left_ok;
    if (!left_ok) return false;
    return left.get<std::uint64_t>() > right.get<std::uint64_t>();
  });
}

}  // namespace

// Sorts the direct children of a root into partial artifacts, known by ".partial_" in the name,
// and runs, which are the remaining directories. Other plain files and links are passed over and
// do not count towards bytes. A root that is not a directory gives a report with exists false and
// zero totals.
Result<Json> inspect_storage_root(const fs::path& root, const StorageHealthThresholds& thresholds,
                                  std::int64_t now_unix_seconds) {
  const std::string root_text = text_of(root);
  const bool exists = names_directory(root);
  std::uint64_t bytes = 0, reclaimable = 0, partial_bytes = 0, stale_bytes = 0, terminal_runs = 0;
  std::vector<Json> runs, partials;
  Json alerts = Json::array();
  if (exists) {
    QUARN_TRY(const auto listed, door().list(root));
    for (const fs::path& entry_path : listed.value_or(std::vector<fs::path>())) {
      QUARN_TRY(const files::Entry entry, door().entry_status(entry_path));
      // A child that vanished since the listing fails the report, unlike in collect_file_sizes,
      // which leaves it out.
      if (entry.type == EntryType::Missing) {
        return OptimizerError::io_errno(text_of(entry_path), ENOENT);
      }
      const std::string raw_name = entry_path.filename().native();
      // A name that is not UTF-8 becomes empty: no marker is found in it, and a directory with
      // such a name is reported as a run with an empty id.
      const std::string name = text::is_valid_utf8(raw_name) ? raw_name : std::string();
      const std::size_t marker = name.find(".partial_");
      if (marker != std::string::npos) {
        const std::int64_t modified = modified_unix_seconds(entry_path);
        // An unknown time counts as age 0 and not as decades since 1970, which would make the
        // entry look stale. A time in the future gives a negative age.
        const std::int64_t age = modified == 0 ? 0 : saturating_sub_i64(now_unix_seconds, modified);
        QUARN_TRY(const std::uint64_t size, path_size_bytes(entry_path));
        // What stands before the marker hints at the owner. "abc_cache.sqlite.partial_7" first
        // gives "abc_cache.sqlite", and cutting the 13 characters of "_cache.sqlite" leaves "abc".
        std::string hint = name.substr(0, marker);
        while (text::ends_with(hint, "_cache.sqlite")) hint.resize(hint.size() - 13);
        const bool stale = age >= thresholds.partial_stale_after_seconds;
        partials.push_back({{"age_seconds", age},
                            {"bytes", size},
                            {"kind", entry.type == EntryType::Directory ? "directory" : "file"},
                            {"modified_at_unix_seconds", modified},
                            {"owner_hint", hint},
                            {"path", text_of(entry_path)},
                            {"stale", stale}});
        bytes = saturating_add(bytes, size);
        partial_bytes = saturating_add(partial_bytes, size);
        if (stale) stale_bytes = saturating_add(stale_bytes, size);
        // A partial is finished with here, so a partial directory is not also counted as a run.
        continue;
      }
      if (entry.type != EntryType::Directory) continue;
      // The directory's name serves as run id, and no terminal verdict is given, so the manifest
      // or the registry in this root decides.
      QUARN_TRY(const Json summary,
                inspect_run_storage_summary({entry_path, name, std::nullopt}));
      const std::uint64_t run_bytes = unsigned_member(summary, "bytes");
      reclaimable = saturating_add(reclaimable, unsigned_member(summary, "reclaimable_bytes"));
      bytes = saturating_add(bytes, run_bytes);
      const Json terminal = member_or(summary, "terminal", false);
      if (terminal.is_boolean() && terminal.get<bool>()) {
        terminal_runs = saturating_add(terminal_runs, 1);
      }
      // Reaching the threshold is enough to alert, so a threshold of 0 alerts for each run. The
      // two root-wide tests below compare the same way and with 0 alert even for an empty root.
      if (run_bytes >= thresholds.run_warn_bytes) {
        alerts.push_back({{"bytes", run_bytes},
                          {"kind", "run_storage_high"},
                          {"message", "GEPA run storage exceeds configured per-run threshold"},
                          {"path", text_of(entry_path)},
                          {"run_id", name},
                          {"severity", "warning"},
                          {"threshold_bytes", thresholds.run_warn_bytes}});
      }
      runs.push_back({{"bytes", member_or(summary, "bytes", 0)},
                      {"reclaimable_bytes", member_or(summary, "reclaimable_bytes", 0)},
                      {"recommendation", member_or(summary, "recommendation", nullptr)},
                      {"run_dir", member_or(summary, "run_dir", nullptr)},
                      {"run_id", member_or(summary, "run_id", nullptr)},
                      {"storage_report_path", member_or(summary, "storage_report_path", nullptr)},
                      {"terminal", member_or(summary, "terminal", false)},
                      {"terminal_status", member_or(summary, "terminal_status", nullptr)}});
    }
  }
  if (bytes >= thresholds.root_warn_bytes) {
    alerts.push_back({{"bytes", bytes},
                      {"kind", "root_storage_high"},
                      {"message", "GEPA run root storage exceeds configured threshold"},
                      {"root", root_text},
                      {"severity", "warning"},
                      {"threshold_bytes", thresholds.root_warn_bytes}});
  }
  if (stale_bytes >= thresholds.stale_partial_warn_bytes) {
    alerts.push_back({{"bytes", stale_bytes},
                      {"kind", "stale_partial_storage_high"},
                      {"message", "stale GEPA partial artifacts exceed configured threshold"},
                      {"partial_stale_after_seconds", thresholds.partial_stale_after_seconds},
                      {"root", root_text},
                      {"severity", "warning"},
                      {"threshold_bytes", thresholds.stale_partial_warn_bytes}});
  }
  sort_by_bytes(runs);
  sort_by_bytes(partials);
  const std::uint64_t run_count = runs.size();
  const std::uint64_t partial_count = partials.size();
  return Json{{"alerts", std::move(alerts)},
              {"bytes", bytes},
              {"exists", exists},
              {"partial_bytes", partial_bytes},
              {"partial_count", partial_count},
              {"partials", Json(partials)},
              {"reclaimable_bytes", reclaimable},
              {"root", root_text},
              {"run_count", run_count},
              {"runs", Json(runs)},
              {"stale_partial_bytes", stale_bytes},
              {"terminal_run_count", terminal_runs}};
}

Result<Json> inspect_workspace_storage_health(const WorkspaceStorageHealthInput& input,
                                              const system::Clock& clock) {
  // Read once and used for all roots, so ages in one report are measured from the same moment.
  const std::int64_t now = input.now_unix_seconds.value_or(system_unix_seconds(clock));
  Json alerts = Json::array();
  Json roots = Json::array();
  // These names serve as keys into each root's report and again in the summary. They must match
  // what inspect_storage_root writes, because unsigned_member turns a misspelt key into 0 without
  // an error.
  constexpr std::array<std::string_view, 7> kTotals = {
      "bytes", "reclaimable_bytes", "partial_bytes", "stale_partial_bytes",
      "run_count", "terminal_run_count", "partial_count"};
  std::array<std::uint64_t, 7> totals{};
  for (const fs::path& root : input.roots) {
    QUARN_TRY(Json report, inspect_storage_root(root, input.thresholds, now));
    for (std::size_t i = 0; i < kTotals.size(); ++i) {
      // Roots are added as given: one listed twice is counted twice.
      totals[i] = saturating_add(totals[i], unsigned_member(report, kTotals[i]));
    }
    if (report["alerts"].is_array()) {
      // Copied, so an alert appears both in the combined list and in its root's own report.
      for (const Json& alert : report["alerts"]) alerts.push_back(alert);
    }
    roots.push_back(std::move(report));
  }
  Json summary = Json::object();
  for (std::size_t i = 0; i < kTotals.size(); ++i) summary[std::string(kTotals[i])] = totals[i];
  summary["root_count"] = static_cast<std::uint64_t>(input.roots.size());
  // Counted before the alerts are moved into the result, as the moved-from array would no longer
  // give the right number.
  summary["alert_count"] = static_cast<std::uint64_t>(alerts.size());
  return Json{{"alerts", std::move(alerts)},
              {"generated_at_unix_seconds", now},
              {"roots", std::move(roots)},
              {"schema", kStorageHealthSchema},
              {"summary", std::move(summary)},
              {"thresholds",
               {{"partial_stale_after_seconds", input.thresholds.partial_stale_after_seconds},
                {"root_warn_bytes", input.thresholds.root_warn_bytes},
                {"run_warn_bytes", input.thresholds.run_warn_bytes},
                {"stale_partial_warn_bytes", input.thresholds.stale_partial_warn_bytes}}}};
}

// ---- The run's holder ----

namespace {

// A holder's identity is a few short texts; more is not read.
constexpr std::size_t kHolderTextLimit = 4096;

// Called without holding the lock, so the holder may be rewriting the text at that moment. Empty,
// cut-off or otherwise unparsable text gives null, meaning that the holder is not known; it does
// not mean that the run is free.
Json read_holder(int fd) {
  std::string text(kHolderTextLimit, '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  if (got <= 0) return Json();
  text.resize(static_cast<std::size_t>(got));
  auto parsed = json_reader::parse_json(text);
  return parsed.ok() && parsed->is_object() ? std::move(parsed).value() : Json();
}

}  // namespace

// Takes the run's lock without waiting and writes the holder's identity into the lock file. A run
// held by another is not an error: the attempt comes back with held_by filled in and no lock.
// Errors are left for failures of the file system.
Result<RunHolderLockAttempt> try_take_run_holder_lock(const fs::path& run_dir,
                                                      const Json& holder) {
  std::error_code failed;
  // A directory that already exists is not a failure here, so first start and restart take the
  // same path.
  fs::create_directories(run_dir, failed);
  if (failed) return OptimizerError::io_errno(files::path_text(run_dir), failed.value());
  const fs::path path = run_dir / std::string(kRunHolderLockFileName);
  // Not through a link: a run directory's files are the run's own.
  files::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file.valid()) return OptimizerError::io_errno(files::path_text(path), errno);
  RunHolderLockAttempt attempt;
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    // A signal interrupted the call and says nothing about the lock, so it is tried again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      attempt.held_by = read_holder(file.get());
      return attempt;
    }
    return OptimizerError::io_errno(files::path_text(path), errno);
  }
  // Written in place, under the lock: a replaced file would be a new one,
  // which the next holder could lock beside this one's.
  const std::string text = json::write_compact(holder);
  // Cut to nothing first, because a shorter identity would leave the end of the older one behind:
  // 30 bytes over 40 leave 10 stray bytes, and the text would no longer parse. Fewer bytes written
  // than asked counts as failure; file is then closed on return, which gives up the lock.
  if (::ftruncate(file.get(), 0) != 0 ||
      ::pwrite(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return OptimizerError::io_errno(files::path_text(path), errno);
  }
  // The lock belongs to the open descriptor and ends when that is closed, so it must be kept for
  // as long as the run is held. O_CLOEXEC on the open keeps programs the holder starts from
  // carrying it on.
  attempt.lock = std::move(file);
  return attempt;
}

namespace {

// The refusal of a run another holds, naming the holder.
OptimizerError held_run_refusal(const Json& held_by) {
  // Tolerates a null holder, which read_holder gives when the text cannot be read; missing values
  // show as "(unknown)".
  const auto text = [&](const char* key) {
    const auto found = held_by.is_object() ? held_by.find(key) : held_by.end();
    return found != held_by.end() && found->is_string() ? found->get<std::string>()
                                                         : std::string("(unknown)");
  };
  // Stays 0 when the holder's pid is missing or not an unsigned number.
  std::uint32_t pid = 0;
  if (held_by.is_object() && held_by.contains("pid") && held_by["pid"].is_number_unsigned()) {
    pid = held_by["pid"].get<std::uint32_t>();
  }
  return OptimizerError::already_running(pid, text("service_url"), text("db_path"),
                                         text("instance_id"), held_by);
}

}  // namespace

// Takes the lock for work on a run that should have no other holder. Here a held run is an error
// that names its holder, where try_take_run_holder_lock reports it in the attempt. The identity in
// the file is left as it was.
Result<files::UniqueFd> take_run_for_maintenance(const fs::path& run_dir) {
  // A directory no service ever held has no lock file, and none is made in
  // it: a refusal of what is not a run's directory must leave it as it was.
  const fs::path path = run_dir / std::string(kRunHolderLockFileName);
  files::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    // No lock file, a parent that is not a directory, or a link in the file's place: each gives
    // success with an invalid descriptor. Callers must read that as nothing to hold, not as a
    // lock.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return files::UniqueFd();
    return OptimizerError::io_errno(files::path_text(path), errno);
  }
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return OptimizerError::io_errno(files::path_text(path), errno);
    return held_run_refusal(read_holder(file.get()));
  }
  // The caller must keep this descriptor until the maintenance is done, since closing it releases
  // the run.
  return file;
}

}  // namespace quarn_optimizer_platform::storage_maintenance
