#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/sqlite.hpp"

namespace quarn_optimizer_platform::workspace {

// The tag that every open writes under "schema_version" in workspace_metadata.
// Nothing compares it with a stored value: an open always upgrades.
inline constexpr std::string_view kWorkspaceSchemaVersion = "quarn_radizarari.workspace.v1";

// The handle on one workspace database: the path as the caller gave it and one
// connection in no-mutex mode. One thread at a time; every thread or process
// that needs the database opens a handle of its own.
struct CheckpointMemo;  // writers_checkpoints.cpp
struct HeldCheckpoint;  // writers_checkpoints.cpp
struct RegistryMemo;    // writers_registry.cpp
struct RegistryRunMemo;  // writers_registry_internal.hpp
struct DeferredEvaluations;  // writers_cache.cpp
struct KeptJobPayload;  // optimizer_jobs.cpp

class WorkspaceStore {
 public:
  WorkspaceStore(WorkspaceStore&&) noexcept = default;
  WorkspaceStore& operator=(WorkspaceStore&&) noexcept = default;
  WorkspaceStore(const WorkspaceStore&) = delete;
  WorkspaceStore& operator=(const WorkspaceStore&) = delete;

  // Creates the file and its missing parent directories when needed.
  static Result<WorkspaceStore> open(
      const std::filesystem::path& path,
      const files::FileSystem& file_system = files::real_file_system());
  // Refuses a path whose metadata cannot be read; creates no directory.
  static Result<WorkspaceStore> open_existing(
      const std::filesystem::path& path,
      const files::FileSystem& file_system = files::real_file_system());

  // Runs the schema batch and the migration steps; every open ends here.
  Status initialize();

  // Adds `column` with `declaration` to `table` unless it is there already.
  // Only fixed names are ever passed: the table name goes into the SQL text.
  Status ensure_column(std::string_view table, std::string_view column,
                       std::string_view declaration);
  // False when the column does not exist.
  Result<bool> column_is_not_null(std::string_view table, std::string_view column);
  // Rewrites the seed-reward row of every stored sensor frame.
  Status backfill_candidate_seed_rewards();

  const std::filesystem::path& path() const { return path_; }
  sqlite::Connection& connection() { return connection_; }

  // What this connection last wrote as the newest checkpoint of a kind, so
  // that superseding it needs no read-back of its (large) snapshot.
  std::shared_ptr<CheckpointMemo>& checkpoint_memo() { return checkpoint_memo_; }
  // While a durable group is open: its newest checkpoint (the row, the
  // segment texts and the map), written once the group commits (null outside
  // a group).
  std::shared_ptr<HeldCheckpoint>& held_checkpoint() { return held_checkpoint_; }
  const std::shared_ptr<HeldCheckpoint>& held_checkpoint() const { return held_checkpoint_; }
  // What the checkpoint writes noted for the caller to report.
  std::vector<std::string>& checkpoint_notices() { return checkpoint_notices_; }
  // Which rows the candidate registry saves of this connection wrote, per
  // run, so that a save rewrites only what changed. Resetting it makes the
  // next save write everything, as a new connection's first save does.
  std::shared_ptr<RegistryMemo>& registry_memo() { return registry_memo_; }
  // The rollout rows waiting for this connection's next checkpoint.
  std::shared_ptr<DeferredEvaluations>& deferred_evaluations() { return deferred_evaluations_; }
  const std::shared_ptr<DeferredEvaluations>& deferred_evaluations() const {
    return deferred_evaluations_;
  }
  // The payload of the job this connection last wrote keeping it, beside its
  // stored text, for the next read of that job.
  std::shared_ptr<KeptJobPayload>& kept_job_payload() { return kept_job_payload_; }

  // Whether this connection can serve a later opening of its path as a new
  // connection would: it is open, holds no transaction or durable group, has
  // no rows waiting for a checkpoint, and its file is still the one at the
  // path. Anything else, or a failure to tell, is a no.
  bool can_serve_another_opening() const;
  // Forgets what this connection's writes noted of the rows (the newest
  // checkpoint, what the registry saves wrote, the notices), as a new
  // connection knows none of it: a connection kept for a later opening
  // starts as a new one, and what that opening may go on from is handed to
  // it on its own, checked against the file.
  void forget_what_was_written();

 private:
  WorkspaceStore(std::filesystem::path path, sqlite::Connection connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}
  static Result<WorkspaceStore> connect(std::filesystem::path path);
  // Column migrations, nullable-cost rebuilds, late indexes, seed-reward backfill.
  Status run_migrations();

  std::filesystem::path path_;
  sqlite::Connection connection_;
  std::shared_ptr<CheckpointMemo> checkpoint_memo_;
  std::shared_ptr<HeldCheckpoint> held_checkpoint_;
  std::vector<std::string> checkpoint_notices_;
  std::shared_ptr<RegistryMemo> registry_memo_;
  std::shared_ptr<DeferredEvaluations> deferred_evaluations_;
  std::shared_ptr<KeptJobPayload> kept_job_payload_;
};

}  // namespace quarn_optimizer_platform::workspace
