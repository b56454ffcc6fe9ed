#include "platform/workspace/read_history.hpp"

#include <fmt/format.h>

#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/read_rows.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

constexpr std::string_view kSummaryColumns =
    "checkpoint_id, sequence_number, checkpoint_kind, status, run_state, generation, "
    "candidate_count, frontier_count, rollout_count, cost_usd, created_at";

// Checkpoints sharing a sequence number come in the text order of their creation time.
std::string checkpoints_query(std::string_view columns, bool by_kind) {
  return fmt::format("SELECT {} FROM checkpoints WHERE run_id = ?1{} ORDER BY sequence_number "
                     "ASC, created_at ASC",
                     columns, by_kind ? " AND checkpoint_kind = ?2" : "");
}

Result<sqlite::Statement> prepare_checkpoints(sqlite::Connection& connection,
                                              std::string_view columns, std::string_view run_id,
                                              const std::optional<std::string>& kind) {
  const std::string sql = checkpoints_query(columns, kind.has_value());
  if (kind) return prepare_bound(connection, sql, {run_id, *kind});
  return prepare_bound(connection, sql, {run_id});
}

}  // namespace

Result<CheckpointSummaryRecord> checkpoint_summary_record_from_row(const sqlite::Statement& row) {
  CheckpointSummaryRecord record;
  QUARN_TRY(record.checkpoint_id, row.column_text(0));
  QUARN_TRY(record.sequence_number, row.column_int64(1));
  QUARN_TRY(record.checkpoint_kind, row.column_text(2));
  QUARN_TRY(record.status, row.column_text(3));
  QUARN_TRY(record.run_state, row.column_text(4));
  QUARN_TRY(record.generation, row.column_optional_int64(5));
  QUARN_TRY(record.candidate_count, row.column_int64(6));
  QUARN_TRY(record.frontier_count, row.column_int64(7));
  QUARN_TRY(record.rollout_count, row.column_int64(8));
  QUARN_TRY(record.cost_usd, row.column_double(9));
  QUARN_TRY(record.created_at, row.column_text(10));
  return record;
}

Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history(
    sqlite::Connection& connection, std::string_view run_id,
    const std::optional<std::string>& checkpoint_kind) {
  QUARN_TRY(auto statement,
            prepare_checkpoints(connection, kSummaryColumns, run_id, checkpoint_kind));
  std::vector<CheckpointSummaryRecord> records;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto record, checkpoint_summary_record_from_row(statement));
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<std::string>> checkpoint_json_history(
    sqlite::Connection& connection, std::string_view run_id,
    const std::optional<std::string>& checkpoint_kind) {
  QUARN_TRY(auto statement,
            prepare_checkpoints(connection, "checkpoint_json", run_id, checkpoint_kind));
  std::vector<std::string> texts;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto text, statement.column_text(0));
    QUARN_TRY(auto record, checkpoints::CheckpointRecord::from_json_text(text));
    QUARN_TRY(const bool expanded, expand_checkpoint_segments(connection, run_id, record));
    // A segmented checkpoint reads as the text it would have had stored whole.
    if (expanded) text = cache::stable_json(record.to_json());
    texts.push_back(std::move(text));
  }
  return texts;
}

Result<std::vector<checkpoints::CheckpointRecord>> checkpoint_history(
    sqlite::Connection& connection, std::string_view run_id,
    const std::optional<std::string>& checkpoint_kind) {
  QUARN_TRY(auto statement,
            prepare_checkpoints(connection, "checkpoint_json", run_id, checkpoint_kind));
  std::vector<checkpoints::CheckpointRecord> records;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(const auto text, statement.column_text(0));
    QUARN_TRY(auto record, checkpoints::CheckpointRecord::from_json_text(text));
    QUARN_CHECK(expand_checkpoint_segments(connection, run_id, record));
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<events::EventStreamRecord>> event_stream_history(
    sqlite::Connection& connection, std::string_view run_id) {
  return decoded_rows(connection,
                      "SELECT event_record_json FROM event_stream_events WHERE run_id = ?1 ORDER "
                      "BY sequence_number ASC, event_id ASC",
                      {run_id},
                      [](std::string_view text) { return events::read_event_stream_record(text); });
}

}  // namespace quarn_optimizer_platform::workspace
