#pragma once

// A checkpoint: a few queryable facts of a run's progress beside an arbitrary
// JSON snapshot (for "gepa_cursor" checkpoints, the engine's run cursor), and
// the summary that replaces the snapshot of a superseded checkpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::checkpoints {

inline constexpr std::string_view kCheckpointSchemaVersion = "checkpoint_record.v1";
inline constexpr std::string_view kCheckpointSummarySchema =
    "quarn.optimizer.checkpoint_summary.v1";
inline constexpr std::string_view kGepaCursorKind = "gepa_cursor";

// RFC 3339 UTC text with exactly nine fraction digits, so that two such texts
// compare as text in the order of the times they name (the store orders
// checkpoints of equal sequence number by `created_at` as text).
std::string fixed_width_rfc3339(const system::Clock& clock);

struct CheckpointInput {
  std::string checkpoint_kind;
  std::string status;
  std::string run_state;
  std::uint64_t sequence_number = 0;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::optional<std::string> best_candidate_id;
  std::uint64_t candidate_count = 0;
  std::uint64_t frontier_count = 0;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  Json usage;
  Json snapshot;
  Json metadata = Json::object();
};

struct CheckpointRecord {
  std::string schema_version;
  std::string checkpoint_id;
  std::uint64_t sequence_number = 0;
  std::string checkpoint_kind;
  std::string status;
  std::string run_state;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::optional<std::string> best_candidate_id;
  std::uint64_t candidate_count = 0;
  std::uint64_t frontier_count = 0;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  Json usage;
  Json snapshot;
  Json metadata = Json::object();
  std::string created_at;

  // The id hashes the sequence number, kind and status only: a second
  // checkpoint equal in those three replaces the first when stored.
  static CheckpointRecord from_input(CheckpointInput input,
                                     const system::Clock& clock = system::real_clock());
  static std::string checkpoint_id_for(std::uint64_t sequence_number, std::string_view kind,
                                       std::string_view status);

  // The twelve queryable facts, without ids, usage, snapshot or times.
  Json summary() const;
  // The same record with its snapshot replaced by the summary object and its
  // metadata marked; `original_snapshot_bytes` is the old snapshot's compact
  // JSON length.
  static CheckpointRecord storage_compacted_summary(CheckpointRecord record,
                                                    std::uint64_t original_snapshot_bytes);
  // Either marker set to the boolean true: "compacted" in the snapshot or
  // "storage_compacted" in the metadata.
  bool is_compacted() const;

  static const record::RecordSpec<CheckpointRecord>& spec();
  Json to_json() const;
  static Result<CheckpointRecord> from_value(const Json& value);
  static Result<CheckpointRecord> from_json_text(std::string_view text);
};

}  // namespace quarn_optimizer_platform::checkpoints
