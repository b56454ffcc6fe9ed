#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/checkpoints.hpp"

namespace quarn_optimizer_platform::storage_maintenance {

inline constexpr std::string_view kRunStorageReportSchema = "quarn.optimizer.run_storage_report.v1";
inline constexpr std::string_view kRunStorageSummarySchema =
    "quarn.optimizer.run_storage_summary.v1";
inline constexpr std::string_view kStorageCompactionSchema =
    "quarn.optimizer.storage_compaction.v1";
inline constexpr std::string_view kCheckpointSummarySchema =
    "quarn.optimizer.checkpoint_summary.v1";
inline constexpr std::string_view kStorageDeleteSchema = "quarn.optimizer.storage_delete.v1";
inline constexpr std::string_view kStorageHealthSchema = "quarn.optimizer.storage_health.v1";
inline constexpr std::string_view kStorageReportFileName = "storage_report.json";
inline constexpr std::string_view kCompactionManifestFileName = "compaction_manifest.json";

// ---- Measurements ----

// Apparent size without following a symbolic link: a file's length, a
// directory's total, 0 for a link, anything else or a missing path.
Result<std::uint64_t> path_size_bytes(const std::filesystem::path& path);
// Appends (path, length) of every regular file below the directory, depth
// first in listing order.
Status collect_file_sizes(const std::filesystem::path& directory,
                          std::vector<std::pair<std::filesystem::path, std::uint64_t>>& out);
// Up to 12 largest files, largest first (equal sizes in walk order).
Result<Json> top_file_report(const std::filesystem::path& run_dir);
// The same through `file_system` (a test's door).
Result<Json> top_file_report(const std::filesystem::path& run_dir,
                             const files::FileSystem& file_system);
// The known run artifacts that exist, largest first (equal sizes in table order).
Result<Json> known_artifact_report(const std::filesystem::path& run_dir);
// Page space per table and index of the run's SQLite files.
Result<Json> sqlite_report(const std::filesystem::path& run_dir);
// The agent homes the proposer's and the staleness reviewer's turns leave
// below "proposer_workspaces" and "staleness_reviews" (links not followed).
Result<std::vector<std::filesystem::path>> generated_runtime_dirs(
    const std::filesystem::path& run_dir);
// Removes those homes, links below them removed, never followed, and returns
// the paths removed. A turn removes its home as it ends; one a crash cut
// leaves its home behind, with the key the turn was given in its auth.json.
Result<std::vector<std::filesystem::path>> remove_generated_agent_homes(
    const std::filesystem::path& run_dir);
Result<Json> generated_runtime_report(const std::filesystem::path& run_dir);
// Whether a file name is one a whole-file write gives its temporary
// (".NAME.<16 hex digits>.tmp") before it is renamed into place.
bool is_write_temporary_name(std::string_view name);
// Removes the write temporaries right in the run directory (a kill in the
// middle of a write leaves its temporary; links are removed, never
// followed) and returns the paths removed. Only for a run no one else is
// writing: its lock held, or its finish, which waits for its own writes.
Result<std::vector<std::filesystem::path>> remove_leftover_write_temporaries(
    const std::filesystem::path& run_dir,
    const files::FileSystem& file_system = files::real_file_system());

// ---- Reports ----

struct RunStorageInspectionInput {
  std::filesystem::path run_dir;
  std::optional<std::string> run_id;
  std::optional<bool> terminal;  // the caller's verdict, overriding every other source
  // The rollout traces' bytes as `rollout_trace_bytes` measured them, when
  // nothing has written a trace since; measured in the report's walk when absent.
  std::optional<std::uint64_t> rollout_trace_bytes = std::nullopt;
  // False for a writer of the report that syncs it later (through the file
  // door's `sync_files`) before anything that must find it on disk.
  bool report_synced = true;
};

// The bytes of the run directory's rollout traces (one file a rollout), 0
// when there are none.
Result<std::uint64_t> rollout_trace_bytes(const std::filesystem::path& run_dir);

struct TerminalStatus {
  std::string status;
  std::string source;
  bool terminal = false;
};

Result<TerminalStatus> infer_terminal_status(const std::filesystem::path& run_dir,
                                             const std::optional<std::string>& run_id,
                                             std::optional<bool> terminal);
// The status of the last line of "run_registry.jsonl" text that names the
// run, read leniently: lines that do not parse (a line being written, say)
// are skipped, unlike the registry's own scan before an append.
std::optional<std::string> last_registry_status(std::string_view registry_text,
                                                std::string_view run_id);
// A dry run of the checkpoint compaction; its failure becomes an error object.
Json checkpoint_inspection(const std::filesystem::path& run_dir,
                           const std::optional<std::string>& run_id);
Json storage_recommendation(bool terminal, std::uint64_t reclaim_estimate,
                            std::uint64_t minimal_only_bytes);

Result<Json> inspect_run_storage(const RunStorageInspectionInput& input);
Result<Json> inspect_run_storage_summary(const RunStorageInspectionInput& input);
// Writes the summary with `recorded_at_unix_seconds` as "storage_report.json".
Result<Json> write_run_storage_report(const RunStorageInspectionInput& input,
                                      const system::Clock& clock = system::real_clock());

// ---- Compaction ----

struct StorageMaintenanceProfile {
  enum Value : std::uint8_t { Debug, Compact, Minimal };
  Value value = Compact;

  // Exactly "debug", "compact" or "minimal".
  static Result<StorageMaintenanceProfile> parse(std::string_view text);
  std::string_view name() const;
};

struct RunStorageCompactionInput {
  std::filesystem::path run_dir;
  std::optional<std::string> run_id;
  bool dry_run = true;
  StorageMaintenanceProfile profile;
};

Result<Json> compact_run_storage(const RunStorageCompactionInput& input);
Result<Json> compaction_manifest_report(const std::filesystem::path& run_dir);

// ---- Workspace checkpoint compaction ----

// The workspace operations the checkpoint compaction uses, behind a view:
// the run's "gepa_cursor" checkpoints in history order (sequence number, then
// creation time), storing one changed checkpoint (its own transaction), and
// VACUUM. The real one is the workspace store.
class CheckpointWorkspace {
 public:
  virtual ~CheckpointWorkspace() = default;
  virtual Result<std::vector<checkpoints::CheckpointRecord>> cursor_history(
      std::string_view run_id) = 0;
  // What of that history compaction has to look at: the newest checkpoint
  // and those not yet compacted, in history order. A long run's cursor
  // history is mostly compacted summaries, which a store can leave unread;
  // of the newest, which compaction keeps whole, only the id counts.
  virtual Result<std::vector<checkpoints::CheckpointRecord>> cursor_history_to_compact(
      std::string_view run_id);
  virtual Status store_checkpoint(std::string_view run_id,
                                  const checkpoints::CheckpointRecord& checkpoint) = 0;
  virtual Status vacuum() = 0;
  // The run's named checkpoints' storage given back (workspace::
  // share_named_checkpoints): none by a workspace that keeps no such store.
  virtual Result<std::optional<Json>> share_named_checkpoints(std::string_view run_id,
                                                              bool dry_run) {
    (void)run_id;
    (void)dry_run;
    return std::optional<Json>();
  }
};

// Opens the workspace database of a run (an existing file, schema brought up
// to date).
using CheckpointWorkspaceOpener =
    std::function<Result<std::unique_ptr<CheckpointWorkspace>>(const std::filesystem::path&)>;

// The workspace store's own opener (`WorkspaceStore::open_existing`).
Result<std::unique_ptr<CheckpointWorkspace>> open_checkpoint_workspace(
    const std::filesystem::path& database);

Result<Json> compact_workspace_checkpoints(const std::filesystem::path& run_dir,
                                           const std::optional<std::string>& run_id,
                                           bool dry_run);
// The same with an explicit opener (tests).
Result<Json> compact_workspace_checkpoints_with(const std::filesystem::path& run_dir,
                                                const std::optional<std::string>& run_id,
                                                bool dry_run,
                                                const CheckpointWorkspaceOpener& opener);

// ---- The run's holder ----

// The lock a service takes on each run it leases, a file in the run's own
// directory: it moves with the run (a copy of the service's database cannot
// take a run the original holds in the same directory) and it is the
// kernel's (flock), so a killed holder lets go with its process. The file
// holds its holder's identity, as JSON, for the refusal of others.
inline constexpr std::string_view kRunHolderLockFileName = "run_holder.lock";

struct RunHolderLockAttempt {
  files::UniqueFd lock;  // open and locked when the lock was taken
  Json held_by;          // the holder's identity when another holds it (null when unreadable)
  bool taken() const { return lock.valid(); }
};

// Takes the run's lock when nobody holds it, writing `holder` into it; the
// run directory is created when missing. When another holds it, its
// identity.
Result<RunHolderLockAttempt> try_take_run_holder_lock(const std::filesystem::path& run_dir,
                                                      const Json& holder);
// Nothing when nobody holds the run (or it has no directory); else the
// refusal naming the holder ("already running pid=… service_url=…"). When
// nobody held it the lock is taken for the caller, who acts on the run
// while holding it.
Result<files::UniqueFd> take_run_for_maintenance(const std::filesystem::path& run_dir);

// ---- Deletion ----

// Removes the directory (unless `dry_run`) and reports its size beforehand,
// whether anything stood at the path (`exists`) and whether it was removed
// (`deleted`). For directories the caller knows to be runs' (the service's).
Result<Json> delete_run_storage(const std::filesystem::path& run_dir, bool dry_run);
// The same for a directory named by a user: one that holds none of the files
// a run writes is refused (a configuration error) and left as it is.
Result<Json> delete_run_directory(const std::filesystem::path& run_dir, bool dry_run);

// ---- Workspace storage health ----

struct StorageHealthThresholds {
  std::uint64_t run_warn_bytes = 5ull * 1024 * 1024 * 1024;
  std::uint64_t root_warn_bytes = 20ull * 1024 * 1024 * 1024;
  std::uint64_t stale_partial_warn_bytes = 2ull * 1024 * 1024 * 1024;
  std::int64_t partial_stale_after_seconds = 7200;
};

struct WorkspaceStorageHealthInput {
  std::vector<std::filesystem::path> roots;
  StorageHealthThresholds thresholds;
  std::optional<std::int64_t> now_unix_seconds;
};

Result<Json> inspect_storage_root(const std::filesystem::path& root,
                                  const StorageHealthThresholds& thresholds,
                                  std::int64_t now_unix_seconds);
Result<Json> inspect_workspace_storage_health(const WorkspaceStorageHealthInput& input,
                                              const system::Clock& clock = system::real_clock());

}  // namespace quarn_optimizer_platform::storage_maintenance
