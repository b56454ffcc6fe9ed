// The steps that bring a workspace of an older layout to the current schema,
// and the seed-reward backfill; all run on an open of a file that does not
// carry the current schema marker.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/digest.hpp"
#include "platform/workspace/schema.hpp"
#include "platform/workspace/seed_rewards.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

// In the order they were introduced. Each column is also in its table's
// declaration, so on a fresh database none of them changes anything.
constexpr ColumnMigration kColumnMigrations[] = {
    {"run_requests", "manual_step", "INTEGER NOT NULL DEFAULT 0"},
    {"run_requests", "idempotency_key", "TEXT"},
    {"run_requests", "request_body_sha256", "TEXT"},
    {"run_requests", "run_workspace_db_path", "TEXT"},
    {"run_requests", "pause_expires_at", "TEXT"},
    {"run_requests", "result_manifest_path", "TEXT"},
    {"run_requests", "best_candidate_id", "TEXT"},
    {"run_requests", "cost_usd", "REAL"},
    {"run_requests", "usage_json", "TEXT"},
    {"run_requests", "result_json", "TEXT"},
    {"run_requests", "optimizer_terminal_cursor", "INTEGER"},
    {"run_requests", "campaign_id", "TEXT"},
    {"run_requests", "supersedes_request_id", "TEXT"},
    {"run_requests", "runtime_version", "TEXT"},
    {"run_requests", "runtime_digest", "TEXT"},
    {"resolved_run_configs", "resolved_config_digest", "TEXT NOT NULL DEFAULT ''"},
    {"sensor_frames", "task_id", "TEXT NOT NULL DEFAULT ''"},
    {"budget_commits", "wall_seconds", "INTEGER NOT NULL DEFAULT 0"},
    {"rollout_events", "kind", "TEXT NOT NULL DEFAULT ''"},
    {"rollout_events", "payload_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"rollout_events", "trace_ref", "TEXT"},
    {"optimizer_jobs", "worker_id", "TEXT"},
    {"optimizer_jobs", "leased_at", "TEXT"},
    {"optimizer_jobs", "lease_expires_at", "TEXT"},
    {"optimizer_jobs", "heartbeat_at", "TEXT"},
    {"optimizer_jobs", "next_retry_at", "TEXT"},
    {"run_requests", "workspace_settled_at", "TEXT"},
    {"run_requests", "orphaned_count", "INTEGER NOT NULL DEFAULT 0"},
    {"run_requests", "waiting_for_json", "TEXT"},
    {"run_requests", "not_before", "TEXT"},
    {"run_requests", "orphaned_at_progress", "INTEGER"},
};

// Older layouts declared cost_usd of these tables NOT NULL; a missing cost
// must be storable, so such a table is rebuilt once with the current schema.
constexpr std::string_view kNullableCostTables[] = {"budget_commits", "usage_ledger",
                                                    "manifests"};

constexpr std::size_t kBackfillChunkRows = 500;

struct TableColumn {
  std::string name;
  bool not_null = false;
};

Result<std::vector<TableColumn>> table_columns(sqlite::Connection& connection,
                                               std::string_view table) {
  QUARN_TRY(auto statement, connection.prepare(fmt::format("PRAGMA table_info({})", table)));
  std::vector<TableColumn> columns;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto name, statement.column_text(1));
    QUARN_TRY(const auto not_null, statement.column_int64(3));
    columns.push_back(TableColumn{std::move(name), not_null != 0});
  }
  return columns;
}

Status rebuild_with_nullable_cost(sqlite::Connection& connection, std::string_view table) {
  const auto definition = schema::create_table_statement(table);
  if (!definition) {
    return OptimizerError::invariant(fmt::format("no schema definition for table {}", table));
  }
  // The old and new column sets are equal, but a migrated column may sit at
  // another position in the old table: copy by name.
  QUARN_TRY(const auto columns, table_columns(connection, table));
  std::string names;
  for (const auto& column : columns) {
    if (!names.empty()) names += ", ";
    names += column.name;
  }
  const std::string old_name = fmt::format("{}_nonnull_cost", table);
  // foreign_keys is switched before BEGIN, the only place it takes effect. A
  // failure before COMMIT leaves the transaction open; the failed open drops
  // the connection, which rolls it back, so the table is rebuilt whole or not.
  return connection.exec(fmt::format(
      "PRAGMA foreign_keys = OFF;\n"
      "BEGIN IMMEDIATE;\n"
      "ALTER TABLE {0} RENAME TO {1};\n"
      "{2};\n"
      "INSERT INTO {0} ({3}) SELECT {3} FROM {1};\n"
      "DROP TABLE {1};\n"
      "COMMIT;\n"
      "PRAGMA foreign_keys = ON;\n",
      table, old_name, *definition, names));
}

}  // namespace

const std::string& schema::schema_marker() {
  static const std::string marker = [] {
    std::string upgrade = schema_pragmas() + schema_batch();
    for (const auto& migration : kColumnMigrations) {
      upgrade += fmt::format("{}.{} {};\n", migration.table, migration.column,
                             migration.declaration);
    }
    for (const auto table : kNullableCostTables) upgrade += fmt::format("nullable {};\n", table);
    upgrade += late_index_batch();
    // The backfill derives the seed-reward rows of frames stored before the
    // writers kept them; once a file has been through it, the writers keep
    // every new frame's row themselves.
    upgrade += "candidate_seed_rewards backfill v1\n";
    return "v1:" + digest::sha256_hex(upgrade);
  }();
  return marker;
}

Status WorkspaceStore::ensure_column(std::string_view table, std::string_view column,
                                     std::string_view declaration) {
  QUARN_TRY(const auto columns, table_columns(connection_, table));
  for (const auto& existing : columns) {
    if (existing.name == column) return ok_status();
  }
  return connection_.exec(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

Result<bool> WorkspaceStore::column_is_not_null(std::string_view table, std::string_view column) {
  QUARN_TRY(const auto columns, table_columns(connection_, table));
  for (const auto& existing : columns) {
    if (existing.name == column) return existing.not_null;
  }
  return false;
}

Status WorkspaceStore::backfill_candidate_seed_rewards() {
  std::vector<std::pair<std::string, sensors::SensorFrame>> frames;
  {
    QUARN_TRY(auto statement, connection_.prepare("SELECT run_id, frame_json FROM sensor_frames"));
    while (true) {
      QUARN_TRY(const bool has_row, statement.step());
      if (!has_row) break;
      QUARN_TRY(auto run_id, statement.column_text(0));
      QUARN_TRY(const auto frame_json, statement.column_text(1));
      QUARN_TRY(auto frame, sensors::SensorFrame::from_json_text(frame_json));
      frames.emplace_back(std::move(run_id), std::move(frame));
    }
  }
  // The query is closed before the first write, so the upserts never run
  // beside an open read of the same table. The rows are derived, so they are
  // committed in chunks rather than one by one: a commit per row made the
  // upgrade of a workspace with 10,000 frames take seconds. Between chunks
  // the write lock is free for other connections, and the chunks committed
  // before a failure stay (the file stays unmarked, so the next open goes
  // through them again).
  for (std::size_t begin = 0; begin < frames.size(); begin += kBackfillChunkRows) {
    const std::size_t end = std::min(frames.size(), begin + kBackfillChunkRows);
    QUARN_TRY(auto transaction,
              sqlite::Transaction::begin(connection_, sqlite::TransactionKind::Immediate));
    for (std::size_t i = begin; i < end; ++i) {
      QUARN_CHECK(upsert_candidate_seed_reward_conn(connection_, frames[i].first,
                                                    frames[i].second));
    }
    QUARN_CHECK(transaction.commit());
  }
  return ok_status();
}

Status WorkspaceStore::run_migrations() {
  {
    // Each column is looked for and added under the write lock: a new file
    // opened by two connections at once (a worker creating a run's
    // workspace while a read opens it) would otherwise have both see the
    // column missing, and the second ALTER would fail with "duplicate column".
    QUARN_TRY(auto transaction,
              sqlite::Transaction::begin(connection_, sqlite::TransactionKind::Immediate));
    for (const auto& migration : kColumnMigrations) {
      QUARN_CHECK(ensure_column(migration.table, migration.column, migration.declaration));
    }
    QUARN_CHECK(transaction.commit());
  }
  for (const auto table : kNullableCostTables) {
    QUARN_TRY(const bool not_null, column_is_not_null(table, "cost_usd"));
    if (not_null) QUARN_CHECK(rebuild_with_nullable_cost(connection_, table));
  }
  QUARN_CHECK(connection_.exec(schema::late_index_batch()));
  return backfill_candidate_seed_rewards();
}

}  // namespace quarn_optimizer_platform::workspace
