// Checkpoints: stored whole, read back newest first, and the superseded one
// of a kind shrunk to its summary.

#include <cmath>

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

}  // namespace

Status record_checkpoint(WorkspaceStore& store, std::string_view run_id,
                         const checkpoints::CheckpointRecord& record) {
  if (!std::isfinite(record.cost_usd)) {
    // NaN already ends here through the column's NOT NULL; an infinite cost
    // would be stored, written as null in the record text, and then fail
    // every read, so the run could never resume from it.
    return OptimizerError::sqlite(SQLITE_CONSTRAINT_NOTNULL,
                                  "NOT NULL constraint failed: checkpoints.cost_usd");
  }
  const Json metadata = record.metadata.is_object() ? record.metadata : Json::object();
  std::vector<SqlValue> values{
      text(run_id), text(record.checkpoint_id), count(record.sequence_number),
      text(record.checkpoint_kind), text(record.status), text(record.run_state),
      optional_text(record.reason), optional_count(record.generation),
      optional_text(record.candidate_id), optional_text(record.evaluation_stage),
      optional_text(record.best_candidate_id), count(record.candidate_count),
      count(record.frontier_count), count(record.rollout_count), real(record.cost_usd),
      json_text(record.usage), json_text(record.snapshot), json_text(metadata),
      json_text(record.to_json()), text(record.created_at)};
  return in_transaction(store.connection(), [&]() -> Status {
    return upsert_once(store.connection(), checkpoint_spec(), values);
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
  QUARN_TRY(auto previous, latest_checkpoint(store, run_id, record.checkpoint_kind));
  QUARN_CHECK(record_checkpoint(store, run_id, record));
  if (!previous) return {};
  if (previous->checkpoint_id == record.checkpoint_id) return {};
  if (previous->sequence_number >= record.sequence_number) return {};
  if (previous->is_compacted()) return {};
  const std::uint64_t snapshot_bytes = json::write_compact(previous->snapshot).size();
  return record_checkpoint(store, run_id,
                           checkpoints::CheckpointRecord::storage_compacted_summary(
                               std::move(*previous), snapshot_bytes));
}

}  // namespace quarn_optimizer_platform::workspace
