#include "platform/workspace/store.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/workspace/schema.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Switching a new file to WAL does not wait on the busy handler: a second
// connection doing the same at that moment fails at once with "database is
// locked". The service's threads open one run's new workspace together (the
// worker creating it, a read of the run), so the switch is made one
// connection at a time in this process. It is a no-op on a file already in
// WAL mode, so the wait is short.
std::mutex& journal_mode_switch() {
  static std::mutex switching;
  return switching;
}

constexpr std::string_view kSchemaMarkerKey = "schema_marker";

// A file without the metadata table yet (a new one) is not current.
Result<bool> schema_is_current(sqlite::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT (SELECT value FROM workspace_metadata WHERE key = 'schema_version'), "
      "(SELECT value FROM workspace_metadata WHERE key = ?1)");
  if (!statement.ok()) return false;
  QUARN_CHECK(statement->bind_text(1, kSchemaMarkerKey));
  QUARN_TRY(const bool has_row, statement->step());
  if (!has_row || statement->column_is_null(0) || statement->column_is_null(1)) return false;
  QUARN_TRY(const auto version, statement->column_text(0));
  QUARN_TRY(const auto marker, statement->column_text(1));
  return version == kWorkspaceSchemaVersion && marker == schema::schema_marker();
}

Status mark_schema_current(sqlite::Connection& connection) {
  QUARN_TRY(auto statement,
            connection.prepare("INSERT INTO workspace_metadata (key, value) VALUES (?1, ?2) "
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  QUARN_CHECK(statement.bind_text(1, kSchemaMarkerKey));
  QUARN_CHECK(statement.bind_text(2, schema::schema_marker()));
  return statement.run();
}

}  // namespace

Result<WorkspaceStore> WorkspaceStore::connect(std::filesystem::path path) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenMode::ReadWriteCreate;
  // URI names stay off: the path comes from configuration and requests, and a
  // "file:" name must not be able to switch off locking or change the VFS.
  options.uri_file_names = false;
  options.no_mutex = true;
  options.busy_timeout = kBusyTimeout;
  // A run writes dozens of log frames per rollout; each goes out in one write.
  options.join_log_frames = true;
  QUARN_TRY(auto connection, sqlite::Connection::open(path.string(), options));
  // In WAL mode NORMAL syncs the log only at its checkpoints: a crash of the
  // process loses nothing, and a power loss can only drop the newest commits,
  // which leaves the state an earlier crash would have. The run's cursor
  // checkpoints are committed with a sync of their own (see
  // writers_checkpoints.cpp), so what a resumed run starts from is on disk.
  QUARN_CHECK(connection.exec("PRAGMA synchronous = NORMAL"));
  // A run's workspace grows to hundreds of megabytes; the default 2 MiB page
  // cache made every registry or checkpoint write re-read the pages of the
  // trees it touches. 16 MiB hold what a step's writes touch: a larger cache
  // filled up with the pages of the run's history as the run went on and
  // stayed resident, while a page read again comes from the operating
  // system's cache of the file.
  QUARN_CHECK(connection.exec("PRAGMA cache_size = -16384"));
  // Builds of the library that delete securely by default zero every page a
  // step frees (the overflow pages of a checkpoint compacted to its summary)
  // and write it to the log again. FAST still clears deleted cells on the
  // pages a write touches anyway, and leaves freed pages to be reused.
  QUARN_CHECK(connection.exec("PRAGMA secure_delete = FAST"));
  // The undo records of the savepoints inside a durable group stay in
  // memory: spilled to a temporary file, a record that ended on the spill's
  // chunk boundary failed its step as "database or disk is full".
  QUARN_CHECK(connection.exec("PRAGMA temp_store = MEMORY"));
  WorkspaceStore store(std::move(path), std::move(connection));
  QUARN_CHECK(store.initialize());
  // A run commits at every step; the commit that fills the log returns
  // without folding it first.
  QUARN_CHECK(store.connection_.checkpoint_in_background());
  return store;
}

Result<WorkspaceStore> WorkspaceStore::open(const std::filesystem::path& path,
                                            const files::FileSystem& file_system) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) QUARN_CHECK(file_system.create_directories(parent));
  return connect(path);
}

Result<WorkspaceStore> WorkspaceStore::open_existing(const std::filesystem::path& path,
                                                     const files::FileSystem& file_system) {
  if (!file_system.exists(path)) {
    return OptimizerError::config(
        fmt::format("workspace database does not exist: {}", files::path_text(path)));
  }
  return connect(path);
}

bool WorkspaceStore::can_serve_another_opening() const {
  if (!connection_.is_open() || connection_.in_transaction() || held_checkpoint_ != nullptr) {
    return false;
  }
  if (deferred_evaluations_ != nullptr) return false;
  const auto moved = connection_.file_has_moved();
  return moved.ok() && !*moved;
}

void WorkspaceStore::forget_what_was_written() {
  checkpoint_memo_.reset();
  checkpoint_notices_.clear();
  registry_memo_.reset();
  kept_job_payload_.reset();
}

Status WorkspaceStore::initialize() {
  // A setting of the connection, not of the file: every open makes it.
  QUARN_CHECK(connection_.run_kept("PRAGMA foreign_keys = ON"));
  // The service opens its database for every request and every worker
  // cycle; an open that found the schema current wrote nothing, but the
  // schema batch and the migrations took the write lock all the same, so
  // every read waited behind every writer. A file marked with this build's
  // schema digest is left as it is; any other runs the whole upgrade, which
  // ends by marking it.
  QUARN_TRY(const bool current, schema_is_current(connection_));
  if (current) return ok_status();
  {
    std::lock_guard switching(journal_mode_switch());
    QUARN_CHECK(connection_.exec(schema::schema_pragmas()));
  }
  {
    // One commit for the whole schema rather than one per table and index.
    // The write lock is taken up front, so two processes opening a new file
    // at once wait for each other instead of one failing its upgrade.
    QUARN_TRY(auto transaction,
              sqlite::Transaction::begin(connection_, sqlite::TransactionKind::Immediate));
    QUARN_CHECK(connection_.exec(schema::schema_batch()));
    QUARN_CHECK(transaction.commit());
  }
  QUARN_CHECK(run_migrations());
  return mark_schema_current(connection_);
}

}  // namespace quarn_optimizer_platform::workspace
