// Checkpoints: stored whole, read back newest first, and the superseded one
// of a kind shrunk to its summary.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <sqlite3.h>

#include "platform/base/json.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

using namespace writers_sql;

const UpsertSpec& checkpoint_spec() {
  static const UpsertSpec spec{
      "checkpoints",
      {"run_id", "checkpoint_id", "sequence_number", "checkpoint_kind", "status", "run_state",
       "reason", "generation", "candidate_id", "evaluation_stage", "best_candidate_id",
       "candidate_count", "frontier_count", "rollout_count", "cost_usd", "usage_json",
       "snapshot_json", "metadata_json", "checkpoint_json", "created_at"},
      {"run_id", "checkpoint_id"}};
  return spec;
}

// Writes one checkpoint row (no transaction of its own); returns the byte
// length of its snapshot text.
Result<std::uint64_t> write_checkpoint_row(sqlite::Connection& connection, std::string_view run_id,
                                           const checkpoints::CheckpointRecord& record) {
  if (!std::isfinite(record.cost_usd)) {
    // NaN already ends here through the column's NOT NULL; an infinite cost
    // would be stored, written as null in the record text, and then fail
    // every read, so the run could never resume from it.
    return OptimizerError::sqlite(SQLITE_CONSTRAINT_NOTNULL,
                                  "NOT NULL constraint failed: checkpoints.cost_usd");
  }
  const Json metadata = record.metadata.is_object() ? record.metadata : Json::object();
  SqlValue snapshot = json_text(record.snapshot);
  const std::uint64_t snapshot_bytes =
      std::holds_alternative<std::string>(snapshot) ? std::get<std::string>(snapshot).size() : 0;
  std::vector<SqlValue> values{
      text(run_id), text(record.checkpoint_id), count(record.sequence_number),
      text(record.checkpoint_kind), text(record.status), text(record.run_state),
      optional_text(record.reason), optional_count(record.generation),
      optional_text(record.candidate_id), optional_text(record.evaluation_stage),
      optional_text(record.best_candidate_id), count(record.candidate_count),
      count(record.frontier_count), count(record.rollout_count), real(record.cost_usd),
      json_text(record.usage), std::move(snapshot), json_text(metadata),
      json_text(record.to_json()), text(record.created_at)};
  QUARN_CHECK(upsert_once(connection, checkpoint_spec(), values));
  return snapshot_bytes;
}

// Checkpoints are what a resumed run starts from: their commit syncs the log
// even though the connection otherwise commits without a sync.
template <class Body>
Status durable_transaction(sqlite::Connection& connection, Body&& body) {
  QUARN_CHECK(connection.exec("PRAGMA synchronous = FULL"));
  Status status = in_transaction(connection, std::forward<Body>(body));
  Status restored = connection.exec("PRAGMA synchronous = NORMAL");
  if (!status.ok()) return status;
  return restored;
}

}  // namespace

// The newest checkpoint of a kind as this connection wrote it: the record with
// its snapshot reduced to the members that compaction reads, and the byte
// length of the full snapshot text.
struct CheckpointMemo {
  std::string run_id;
  checkpoints::CheckpointRecord record;
  std::uint64_t snapshot_bytes = 0;
};

namespace {

Json memo_snapshot(const Json& snapshot) {
  if (!snapshot.is_object()) return snapshot.is_structured() ? Json(nullptr) : snapshot;
  Json kept = Json::object();
  for (const char* key : {"schema", "schema_version", "compacted"}) {
    if (const auto found = snapshot.find(key); found != snapshot.end()) kept[key] = *found;
  }
  return kept;
}

// The memo when it still describes the newest stored row of the kind (no
// other connection wrote one since), else nothing.
Result<std::optional<CheckpointMemo>> confirmed_memo(WorkspaceStore& store,
                                                     std::string_view run_id,
                                                     std::string_view checkpoint_kind) {
  const auto& memo = store.checkpoint_memo();
  if (!memo || memo->run_id != run_id || memo->record.checkpoint_kind != checkpoint_kind) {
    return std::optional<CheckpointMemo>();
  }
  QUARN_TRY(auto statement,
            store.connection().prepare(
                "SELECT checkpoint_id, sequence_number, created_at FROM checkpoints "
                "WHERE run_id = ?1 AND checkpoint_kind = ?2 "
                "ORDER BY sequence_number DESC, created_at DESC LIMIT 1"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, checkpoint_kind));
  QUARN_TRY(bool found, statement.step());
  if (!found) return std::optional<CheckpointMemo>();
  QUARN_TRY(auto id, statement.column_text(0));
  QUARN_TRY(auto sequence, statement.column_int64(1));
  QUARN_TRY(auto created_at, statement.column_text(2));
  if (id != memo->record.checkpoint_id || created_at != memo->record.created_at ||
      sequence < 0 || static_cast<std::uint64_t>(sequence) != memo->record.sequence_number) {
    return std::optional<CheckpointMemo>();
  }
  return std::optional<CheckpointMemo>(*memo);
}

}  // namespace

Status record_checkpoint(WorkspaceStore& store, std::string_view run_id,
                         const checkpoints::CheckpointRecord& record) {
  store.checkpoint_memo().reset();
  return durable_transaction(store.connection(), [&]() -> Status {
    QUARN_CHECK(write_checkpoint_row(store.connection(), run_id, record));
    return {};
  });
}

Result<std::optional<checkpoints::CheckpointRecord>> latest_checkpoint(
    WorkspaceStore& store, std::string_view run_id, std::string_view checkpoint_kind) {
  QUARN_TRY(auto statement,
            store.connection().prepare(
                "SELECT checkpoint_json FROM checkpoints WHERE run_id = ?1 AND checkpoint_kind = ?2 "
                "ORDER BY sequence_number DESC, created_at DESC LIMIT 1"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, checkpoint_kind));
  QUARN_TRY(bool found, statement.step());
  if (!found) return std::optional<checkpoints::CheckpointRecord>();
  QUARN_TRY(auto text_value, statement.column_text(0));
  QUARN_TRY(auto record, checkpoints::CheckpointRecord::from_json_text(text_value));
  return std::optional<checkpoints::CheckpointRecord>(std::move(record));
}

Status record_checkpoint_compacting_previous(WorkspaceStore& store, std::string_view run_id,
                                             const checkpoints::CheckpointRecord& record) {
  // The previous checkpoint: from what this connection wrote last when it is
  // still the newest row, else read back whole.
  std::optional<checkpoints::CheckpointRecord> previous;
  std::uint64_t previous_bytes = 0;
  QUARN_TRY(auto memo, confirmed_memo(store, run_id, record.checkpoint_kind));
  if (memo) {
    previous = std::move(memo->record);
    previous_bytes = memo->snapshot_bytes;
  } else {
    QUARN_TRY(previous, latest_checkpoint(store, run_id, record.checkpoint_kind));
    if (previous) previous_bytes = json::write_compact(previous->snapshot).size();
  }
  store.checkpoint_memo().reset();

  std::uint64_t written_bytes = 0;
  QUARN_CHECK(durable_transaction(store.connection(), [&]() -> Status {
    QUARN_TRY(written_bytes, write_checkpoint_row(store.connection(), run_id, record));
    if (!previous) return {};
    if (previous->checkpoint_id == record.checkpoint_id) return {};
    if (previous->sequence_number >= record.sequence_number) return {};
    if (previous->is_compacted()) return {};
    QUARN_CHECK(write_checkpoint_row(store.connection(), run_id,
                                     checkpoints::CheckpointRecord::storage_compacted_summary(
                                         std::move(*previous), previous_bytes)));
    return {};
  }));

  auto next = std::make_shared<CheckpointMemo>();
  next->run_id = std::string(run_id);
  next->record = record;
  next->record.snapshot = memo_snapshot(record.snapshot);
  next->snapshot_bytes = written_bytes;
  store.checkpoint_memo() = std::move(next);
  return {};
}

}  // namespace quarn_optimizer_platform::workspace
