#pragma once

// Histories of a run: its checkpoints (in full or summarized from their
// columns) and its stored event stream, oldest first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/checkpoints.hpp"
#include "platform/events.hpp"

namespace quarn_optimizer_platform::workspace {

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

}  // namespace quarn_optimizer_platform::workspace
