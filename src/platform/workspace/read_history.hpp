#pragma once

// Histories of a run: its checkpoints (in full or summarized from their
// columns), its stored event stream, and the budget rows a reader that keeps
// what it read before can take up from where it stopped; oldest first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/checkpoints.hpp"
#include "platform/events.hpp"
#include "platform/limits.hpp"

namespace quarn_optimizer_platform::workspace {

class WorkspaceStore;

// One checkpoint as its plain columns hold it, without its JSON.
struct CheckpointSummaryRecord {
  std::string checkpoint_id;
  std::int64_t sequence_number = 0;
  std::string checkpoint_kind;
  std::string status;
  std::string run_state;
  std::optional<std::int64_t> generation;
  std::int64_t candidate_count = 0;
  std::int64_t frontier_count = 0;
  std::int64_t rollout_count = 0;
  double cost_usd = 0.0;
  std::string created_at;

  friend bool operator==(const CheckpointSummaryRecord&, const CheckpointSummaryRecord&) = default;
};

// Columns 0 to 10 of the summary query, in field order.
Result<CheckpointSummaryRecord> checkpoint_summary_record_from_row(
    const sqlite::Statement& row);

// Every checkpoint of the run, or of one kind, by sequence number then creation time.
Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history(
    sqlite::Connection& connection, std::string_view run_id,
    const std::optional<std::string>& checkpoint_kind = std::nullopt);

// The checkpoints of the run with a sequence number of at least
// `first_sequence`, in the same order.
Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history_from(
    sqlite::Connection& connection, std::string_view run_id, std::int64_t first_sequence);
// The same two on the store's connection, the checkpoint an open durable
// group holds back among them as its row will hold it.
Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history(
    WorkspaceStore& store, std::string_view run_id);
Result<std::vector<CheckpointSummaryRecord>> checkpoint_summary_history_from(
    WorkspaceStore& store, std::string_view run_id, std::int64_t first_sequence);

// A stored record with the row id of its row and its stored JSON text.
template <class Record>
struct RowRecord {
  std::int64_t row_id = 0;
  std::string text;
  Record record;
};

// The run's budget commits stored in rows after `after_row_id`, and those
// committed at `committed_since` or later (a row stored over keeps its row id
// and takes the time of the new commit), in row order.
// With `only_after_row` (the caller knows that no row up to `after_row_id`
// changed since it read them all) only the rows after it: a search of the
// new rows rather than a pass over every row of the run.
Result<std::vector<RowRecord<limits::BudgetCommitRecord>>> budget_commit_records_since(
    sqlite::Connection& connection, std::string_view run_id, std::int64_t after_row_id,
    std::string_view committed_since, bool only_after_row = false);
// The same for the run's runtime-effect admissions and their check time.
Result<std::vector<RowRecord<limits::RuntimeEffectAdmissionRecord>>>
runtime_effect_admission_records_since(sqlite::Connection& connection, std::string_view run_id,
                                       std::int64_t after_row_id, std::string_view checked_since,
                                       bool only_after_row = false);

// The run's reservations that still hold budget, in the order of all its
// reservations (reserved time, then id).
Result<std::vector<limits::BudgetReservationRecord>> active_budget_reservation_records(
    sqlite::Connection& connection, std::string_view run_id);

// The texts of the stored checkpoints' JSON in the same order.
Result<std::vector<std::string>> checkpoint_json_history(
    sqlite::Connection& connection, std::string_view run_id,
    const std::optional<std::string>& checkpoint_kind = std::nullopt);

// The stored checkpoints decoded, in the same order; one damaged checkpoint
// fails the whole read.
Result<std::vector<checkpoints::CheckpointRecord>> checkpoint_history(
    sqlite::Connection& connection, std::string_view run_id,
    const std::optional<std::string>& checkpoint_kind = std::nullopt);

// The run's stored events by sequence number, then event id.
Result<std::vector<events::EventStreamRecord>> event_stream_history(
    sqlite::Connection& connection, std::string_view run_id);
// The last of them, read alone (a per-request read must not decode every
// event of a long run).
Result<std::optional<events::EventStreamRecord>> latest_event_stream_record(
    sqlite::Connection& connection, std::string_view run_id);
// The fields of the run's last stored event of `event_type`, read alone.
Result<std::optional<Json>> latest_event_fields(sqlite::Connection& connection,
                                                std::string_view run_id,
                                                std::string_view event_type);
// Those after `sequence_number`, each with the texts its feed line was made
// of (its event and fields as stored).
Result<std::vector<events::EventStreamRecord>> event_stream_after(sqlite::Connection& connection,
                                                                  std::string_view run_id,
                                                                  std::uint64_t sequence_number);

}  // namespace quarn_optimizer_platform::workspace
