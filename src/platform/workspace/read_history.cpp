/*
 * Reads a run's stored checkpoints, budget rows and events back from SQLite, as typed records or
 * as JSON texts. The loops share one shape: prepare and bind a statement, step it until no row is
 * left, decode row by row, and return an error rather than a partial list when a step or a row
 * fails. The store overloads also merge in the checkpoint that checkpoint_held_back gives, at the
 * place its row would take. Events returned as records pass through stored_event_stream_record,
 * which rebuilds a record from its row's columns when the stored JSON holds the schema version
 * only.
 */
#include "platform/workspace/read_history.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "platform/base/json_reader.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/read_rows.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

// checkpoint_summary_record_from_row reads these by position, checkpoint_id at 0 to created_at at
// 10, so a column added, dropped or moved here needs the same change there.
constexpr std::string_view kSummaryColumns =
    "checkpoint_id, sequence_number, checkpoint_kind, status, run_state, generation, "
    "candidate_count, frontier_count, rollout_count, cost_usd, created_at";

// Checkpoints sharing a sequence number come in the text order of their creation time.
std::string checkpoints_query(std::string_view columns, bool by_kind) {
  // `?2` is in the text only when `by_kind` is set, so the caller has to bind one value or two to
  // match.
  return fmt::format("SELECT {} FROM checkpoints WHERE run_id = ?1{} ORDER BY sequence_number "
                     "ASC, created_at ASC",
                     columns, by_kind ? " AND checkpoint_kind = ?2" : "");
}

// The presence of `kind` decides both the SQL and the number of values bound, which keeps the two
// in step. An empty string is still a kind: it selects rows whose kind is empty, while nullopt
// selects every kind.
Result<sqlite::Statement> prepare_checkpoints(sqlite::Connection& connection,
                                              std::string_view columns, std::string_view run_id,
                                              const std::optional<std::string>& kind) {
  const std::string sql = checkpoints_query(columns, kind.has_value());
  if (kind) return prepare_bound(connection, sql, {run_id, *kind});
  return prepare_bound(connection, sql, {run_id});
}

}  // namespace

// The statement must stand on a row of `kSummaryColumns`. Only generation is read as optional, so
// a NULL there becomes nullopt; the first column that fails to read ends the call with its error.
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

namespace {

// Steps the statement to its end, so it can be used for one pass only. No matching row gives an
// empty vector, not an error.
Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_records(
    sqlite::Statement& statement) {
  std::vector<CheckpointSummaryRecord> records;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto record, checkpoint_summary_record_from_row(statement));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history(
    sqlite::Connection& connection, std::string_view run_id,
    const std::optional<std::string>& checkpoint_kind) {
  QUARN_TRY(auto statement,
            prepare_checkpoints(connection, kSummaryColumns, run_id, checkpoint_kind));
  return checkpoint_summary_records(statement);
}

// The bound is inclusive: with a `first_sequence` of 5, checkpoint 5 is returned and 4 is not. The
// order repeats the one in checkpoints_query and must stay equal to it, since with_held searches
// either result by the same key.
Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history_from(
    sqlite::Connection& connection, std::string_view run_id, std::int64_t first_sequence) {
  QUARN_TRY(auto statement,
            connection.prepare(fmt::format("SELECT {} FROM checkpoints WHERE run_id = ?1 AND "
                                           "sequence_number >= ?2 ORDER BY sequence_number ASC, "
                                           "created_at ASC",
                                           kSummaryColumns)));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_int64(2, first_sequence));
  return checkpoint_summary_records(statement);
}

namespace {

// The summary the row of `record` gives, as checkpoint_summary_record_from_row
// reads it: the counts stored as their columns store them.
CheckpointSummaryRecord summary_of(const checkpoints::CheckpointRecord& record) {
  // Counts are unsigned in the record but signed 64-bit in the columns. A value above
  // 9223372036854775807 becomes that maximum; a plain cast would turn it negative and, for a
  // sequence number, sort the checkpoint before all the others.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto column = [&](std::uint64_t value) {
    return static_cast<std::int64_t>(std::min(value, kMax));
  };
  CheckpointSummaryRecord summary;
  summary.checkpoint_id = record.checkpoint_id;
  summary.sequence_number = column(record.sequence_number);
  summary.checkpoint_kind = record.checkpoint_kind;
  summary.status = record.status;
  summary.run_state = record.run_state;
  // Without a generation the summary keeps nullopt, which is what a NULL column reads as.
  if (record.generation) summary.generation = column(*record.generation);
  summary.candidate_count = column(record.candidate_count);
  summary.frontier_count = column(record.frontier_count);
  summary.rollout_count = column(record.rollout_count);
  summary.cost_usd = record.cost_usd;
  summary.created_at = record.created_at;
  return summary;
}

// Puts the held checkpoint where the query would have put its row: after
// every row of a lower sequence number, or of the same one created no later.
Result<std::vector<CheckpointSummaryRecord>> with_held(
    WorkspaceStore& store, std::string_view run_id, std::optional<std::int64_t> first_sequence,
    Result<std::vector<CheckpointSummaryRecord>> read) {
  // A failed read goes back unchanged, before the store is asked for a held checkpoint; value()
  // below is therefore reached only with a good result.
  if (!read.ok()) return read;
  const checkpoints::CheckpointRecord* held = checkpoint_held_back(store, run_id);
  if (held == nullptr) return read;
  auto records = std::move(read).value();
  CheckpointSummaryRecord summary = summary_of(*held);
  // Applies the query's own lower bound to the held checkpoint. With a `first_sequence` of 5 and a
  // held number of 4, the rows are returned as read.
  if (first_sequence && summary.sequence_number < *first_sequence) return records;
  // The search needs `records` sorted by sequence number and then creation time, as both queries
  // leave them. upper_bound goes past equal keys: among (3, "a"), (4, "b"), (4, "d"), a held (4,
  // "b") lands at index 2, after the equal row and before "d".
  const auto at = std::upper_bound(
      records.begin(), records.end(), summary,
      [](const CheckpointSummaryRecord& a, const CheckpointSummaryRecord& b) {
        return std::tie(a.sequence_number, a.created_at) < std::tie(b.sequence_number, b.created_at);
      });
  records.insert(at, std::move(summary));
  return records;
}

}  // namespace

// Takes no kind filter, because with_held adds the held checkpoint whatever its kind; nullopt
// likewise means that no lower bound is applied to it.
Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history(
    WorkspaceStore& store, std::string_view run_id) {
  return with_held(store, run_id, std::nullopt,
                   checkpoint_summary_history(store.connection(), run_id));
}

Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history_from(
    WorkspaceStore& store, std::string_view run_id, std::int64_t first_sequence) {
  return with_held(store, run_id, first_sequence,
                   checkpoint_summary_history_from(store.connection(), run_id, first_sequence));
}

namespace {

// The shared reader of the two incremental queries below. `sql` must select the row id first and
// the JSON second, with `?1` as the run and `?2` as the row id. It must name `?3` exactly when
// `since` is given, as SQLite refuses to bind a parameter the statement lacks.
template <class Record>
Result<std::vector<RowRecord<Record>>> records_since(sqlite::Connection& connection,
                                                     std::string_view sql,
                                                     std::string_view run_id,
                                                     std::int64_t after_row_id,
                                                     std::optional<std::string_view> since) {
  QUARN_TRY(auto statement, connection.prepare(sql));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_int64(2, after_row_id));
  if (since) QUARN_CHECK(statement.bind_text(3, *since));
  std::vector<RowRecord<Record>> records;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    RowRecord<Record> row;
    QUARN_TRY(row.row_id, statement.column_int64(0));
    // The text is stored in the row first and decoded from there, so `text` and `record` come from
    // the same bytes.
    QUARN_TRY(row.text, statement.column_text(1));
    QUARN_TRY(row.record, Record::from_json_text(row.text));
    records.push_back(std::move(row));
  }
  return records;
}

}  // namespace

// Without `only_after_row`, rows the caller already has can come back. Given row id 40 and time T,
// row 12 stored over at T is returned although 12 is below 40, and so is an unchanged row
// committed exactly at T. A caller must therefore match on row_id and replace, not append. A row
// meeting both conditions comes once. With `only_after_row`, `committed_since` is ignored.
Result<std::vector<RowRecord<limits::BudgetCommitRecord>>> budget_commit_records_since(
    sqlite::Connection& connection, std::string_view run_id, std::int64_t after_row_id,
    std::string_view committed_since, bool only_after_row) {
  // `+run_id` keeps the rowid range as the search.
  return records_since<limits::BudgetCommitRecord>(
      connection,
      only_after_row ? "SELECT rowid, record_json FROM budget_commits WHERE +run_id = ?1 AND "
                       "rowid > ?2 ORDER BY rowid"
                     : "SELECT rowid, record_json FROM budget_commits WHERE run_id = ?1 AND "
                       "(rowid > ?2 OR committed_at >= ?3) ORDER BY rowid",
      run_id, after_row_id,
      only_after_row ? std::nullopt : std::optional<std::string_view>(committed_since));
}

// Works as budget_commit_records_since does, with checked_at as the time. The flag picks the SQL
// and whether a time is passed; both choices must follow it together, since only the second
// statement has a `?3`.
Result<std::vector<RowRecord<limits::RuntimeEffectAdmissionRecord>>>
runtime_effect_admission_records_since(sqlite::Connection& connection, std::string_view run_id,
                                       std::int64_t after_row_id, std::string_view checked_since,
                                       bool only_after_row) {
  return records_since<limits::RuntimeEffectAdmissionRecord>(
      connection,
      only_after_row ? "SELECT rowid, record_json FROM runtime_effect_admissions WHERE +run_id = "
                       "?1 AND rowid > ?2 ORDER BY rowid"
                     : "SELECT rowid, record_json FROM runtime_effect_admissions WHERE run_id = "
                       "?1 AND (rowid > ?2 OR checked_at >= ?3) ORDER BY rowid",
      run_id, after_row_id,
      only_after_row ? std::nullopt : std::optional<std::string_view>(checked_since));
}

// The status is tested twice: the SQL list on the column, then is_active_reservation_status on the
// decoded record. A row has to pass both, so a new active status must be added to the list here as
// well, or its rows never reach the second test.
Result<std::vector<limits::BudgetReservationRecord>> active_budget_reservation_records(
    sqlite::Connection& connection, std::string_view run_id) {
  QUARN_TRY(auto reservations,
            json_records<limits::BudgetReservationRecord>(
                connection, run_id,
                "SELECT record_json FROM budget_reservations WHERE run_id = ?1 AND status IN "
                "('reserved', 'planned', 'active', 'leased', 'running') ORDER BY reserved_at, "
                "budget_reservation_id"));
  // Erasing keeps the remaining reservations in the order the query gave them.
  std::erase_if(reservations, [](const limits::BudgetReservationRecord& reservation) {
    return !limits::is_active_reservation_status(reservation.status);
  });
  return reservations;
}

// Each text is decoded even when it is returned as stored, because only the decoded record shows
// whether segments must be expanded. A text that fails to decode thus fails the whole call.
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
    // Whether anything was expanded does not matter here, as the record itself is returned and no
    // text has to be remade; only a failure is passed on.
    QUARN_CHECK(expand_checkpoint_segments(connection, run_id, record));
    records.push_back(std::move(record));
  }
  return records;
}

namespace {

// The columns a stored event is read back from, in this order.
constexpr std::string_view kEventStreamColumns =
    "event_record_json, event_json, fields_json, event_id, sequence_number, event_type, "
    "message, timestamp";

// A record stored without the members its row's other columns hold, which
// is how rows are written now: an object with the schema version only.
bool holds_schema_version_only(const Json& stored) {
  // The size test is what tells the two forms apart: {"schema_version": 1} counts as stripped,
  // while the same object with an event_id beside it counts as whole and is read without the other
  // columns.
  return stored.is_object() && stored.size() == 1 && stored.contains("schema_version");
}

// One row of `kEventStreamColumns` as the record it stores. A row whose
// record is whole (as rows were once written) is read from the record
// alone; one written without the other columns' members gets them back
// from those columns, its fields from the event's when `fields_json` is
// empty. With `with_texts`, the record carries the event's and the fields'
// canonical texts too.
Result<events::EventStreamRecord> stored_event_stream_record(const sqlite::Statement& row,
                                                             bool with_texts) {
  QUARN_TRY(const auto record_text, row.column_text(0));
  QUARN_TRY(auto stored, json_reader::parse_json(record_text));
  if (!holds_schema_version_only(stored)) {
    QUARN_TRY(auto record, events::read_event_stream_record(record_text));
    if (with_texts) {
      QUARN_TRY(record.event_text, row.column_text(1));
      QUARN_TRY(record.fields_text, row.column_text(2));
    }
    return record;
  }
  QUARN_TRY(auto event_text, row.column_text(1));
  QUARN_TRY(auto fields_text, row.column_text(2));
  QUARN_TRY(auto event, json_reader::parse_json(event_text));
  // Stays JSON null when `fields_json` is empty and the event is not an object or has no "fields"
  // member. With an event of {"fields": {"a": 1}} it becomes {"a": 1}, copied rather than moved
  // because the event goes into the record whole further down.
  Json fields = nullptr;
  if (fields_text.empty()) {
    if (event.is_object()) {
      if (const auto found = event.find("fields"); found != event.end()) fields = *found;
    }
  } else {
    QUARN_TRY(fields, json_reader::parse_json(fields_text));
  }
  QUARN_TRY(auto event_id, row.column_text(3));
  QUARN_TRY(const auto sequence_number, row.column_int64(4));
  QUARN_TRY(auto event_type, row.column_text(5));
  QUARN_TRY(auto message, row.column_text(6));
  QUARN_TRY(auto timestamp, row.column_text(7));
  // `stored` holds nothing but the schema version at this point, so these members complete it
  // without overwriting any, and the version written with the row is the one decoded.
  stored["event_id"] = std::move(event_id);
  stored["sequence_number"] = sequence_number;
  stored["event_type"] = std::move(event_type);
  stored["message"] = std::move(message);
  stored["timestamp"] = std::move(timestamp);
  stored["fields"] = std::move(fields);
  stored["event"] = std::move(event);
  QUARN_TRY(auto record, record::read_json_value<events::EventStreamRecord>(stored));
  if (with_texts) {
    record.event_text = std::move(event_text);
    // An empty column means the fields came from the event, so their text is made from the decoded
    // record; the local `fields` has been moved from by now.
    record.fields_text = fields_text.empty() ? cache::stable_json(record.fields)
                                             : std::move(fields_text);
  }
  return record;
}

// `condition_and_order` becomes part of the SQL text, so run ids and other values belong in
// `parameters`, bound to `?1` onwards in the order listed.
Result<std::vector<events::EventStreamRecord>> stored_event_stream_records(
    sqlite::Connection& connection, std::string_view condition_and_order,
    std::initializer_list<std::string_view> parameters, bool with_texts) {
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          fmt::format("SELECT {} FROM event_stream_events WHERE {}",
                                      kEventStreamColumns, condition_and_order),
                          parameters));
  std::vector<events::EventStreamRecord> records;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto record, stored_event_stream_record(statement, with_texts));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

Result<std::vector<events::EventStreamRecord>> event_stream_history(
    sqlite::Connection& connection, std::string_view run_id) {
  return stored_event_stream_records(
      connection, "run_id = ?1 ORDER BY sequence_number ASC, event_id ASC", {run_id}, false);
}

// Both sort keys are the reverse of those in event_stream_history, so the single row read is the
// last one that function would return, also when events share a sequence number. A run without
// events gives nullopt in a successful result.
Result<std::optional<events::EventStreamRecord>> latest_event_stream_record(
    sqlite::Connection& connection, std::string_view run_id) {
  QUARN_TRY(auto records,
            stored_event_stream_records(
                connection, "run_id = ?1 ORDER BY sequence_number DESC, event_id DESC LIMIT 1",
                {run_id}, false));
  if (records.empty()) return std::optional<events::EventStreamRecord>();
  return std::optional<events::EventStreamRecord>(std::move(records.front()));
}

// Two empty answers differ: nullopt means the run has no event of this type, while a held JSON
// null means the event was found but has no fields. If several match, the highest sequence number
// wins, then the highest event id.
Result<std::optional<Json>> latest_event_fields(sqlite::Connection& connection,
                                                std::string_view run_id,
                                                std::string_view event_type) {
  // The order is sorted from the (run, type) index's few rows: left to
  // itself the planner walks the (run, sequence) index backwards to spare
  // the sort, reading every event of the run newer than the one asked for,
  // which for an event written at the run's start is the whole stream.
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT fields_json, event_json FROM event_stream_events WHERE run_id = "
                          "?1 AND event_type = ?2 ORDER BY +sequence_number DESC, event_id DESC "
                          "LIMIT 1",
                          {run_id, event_type}));
  QUARN_TRY(const bool found, statement.step());
  if (!found) return std::optional<Json>();
  QUARN_TRY(const auto text, statement.column_text(0));
  if (!text.empty()) {
    QUARN_TRY(auto fields, json_reader::parse_json(text));
    return std::optional<Json>(std::move(fields));
  }
  // Left empty, the fields are the event's.
  QUARN_TRY(const auto event_text, statement.column_text(1));
  QUARN_TRY(auto event, json_reader::parse_json(event_text));
  Json fields = nullptr;
  if (event.is_object()) {
    if (const auto member = event.find("fields"); member != event.end()) {
      // Moving is fine here, unlike in stored_event_stream_record, because the event is dropped
      // after this.
      fields = std::move(*member);
    }
  }
  return std::optional<Json>(std::move(fields));
}

Result<std::vector<events::EventStreamRecord>> event_stream_after(sqlite::Connection& connection,
                                                                  std::string_view run_id,
                                                                  std::uint64_t sequence_number) {
  // Parameters are bound as text, hence the CAST back to a number in the query. SQLite caps that
  // cast at 9223372036854775807, so a larger `sequence_number` matches no row instead of wrapping
  // round to a negative bound.
  const std::string after = std::to_string(sequence_number);
  return stored_event_stream_records(connection,
                                     "run_id = ?1 AND sequence_number > CAST(?2 AS INTEGER) "
                                     "ORDER BY sequence_number ASC, event_id ASC",
                                     {run_id, after}, true);
}

}  // namespace quarn_optimizer_platform::workspace
