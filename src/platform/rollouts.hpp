#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/failures.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/sensors.hpp"

namespace quarn_optimizer_platform::rollouts {

// prefix + "_" + 16 hex digits over the prefix and NUL-separated parts.
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts);

// The stored summary of one evaluated rollout ("rollout_record.v1").
struct RolloutRecord {
  std::string schema_version;
  std::string rollout_record_id;
  std::optional<std::string> rollout_id;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  std::string status;
  double reward = 0.0;
  std::optional<std::string> trace_sha256;
  std::uint64_t event_count = 0;
  Json usage;
  std::optional<failures::FailurePayload> failure;
  Json metadata = Json::object();

  // The id hashes the candidate, the frame id and the stage only, so the
  // same frame recorded again replaces its row.
  static RolloutRecord from_sensor_frame(const sensors::SensorFrame& frame);
  // The same record with its metadata left an empty object, for a writer
  // that holds the text of the frame's metadata already.
  static RolloutRecord from_sensor_frame_but_metadata(const sensors::SensorFrame& frame);

  static const record::RecordSpec<RolloutRecord>& spec();
  static Result<RolloutRecord> from_json_text(std::string_view text);
  static Result<RolloutRecord> from_value(const Json& value);
  Json to_json() const;

  friend bool operator==(const RolloutRecord&, const RolloutRecord&) = default;
};

// One numbered step of a rollout's story ("rollout_event_record.v1").
struct RolloutEventRecord {
  std::string schema_version;
  std::string rollout_event_id;
  std::string rollout_record_id;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::uint64_t sequence_number = 0;
  std::string event_type;
  std::string kind;
  std::string summary;
  Json payload;
  std::optional<std::string> trace_ref;
  Json event;

  // In order: observed, trace payload, trace events, tool calls,
  // substitution statistics, trace digest; never empty.
  static std::vector<RolloutEventRecord> from_sensor_frame(const sensors::SensorFrame& frame,
                                                           const RolloutRecord& rollout_record);

  static const record::RecordSpec<RolloutEventRecord>& spec();
  static Result<RolloutEventRecord> from_json_text(std::string_view text);
  static Result<RolloutEventRecord> from_value(const Json& value);
  Json to_json() const;

  friend bool operator==(const RolloutEventRecord&, const RolloutEventRecord&) = default;
};

// An event record as it is stored: the record with its payload and event
// held as their compact texts (the record's own `payload` and `event` are
// left null).
struct RolloutEventText {
  RolloutEventRecord record;
  std::string payload;
  std::string event;

  // The records RolloutEventRecord::from_sensor_frame gives, each value
  // written once, straight from the frame.
  static std::vector<RolloutEventText> from_sensor_frame(const sensors::SensorFrame& frame,
                                                         const RolloutRecord& rollout_record);
  // Those of the frame as it would be with `metadata` in place of its own.
  static std::vector<RolloutEventText> from_sensor_frame(const sensors::SensorFrame& frame,
                                                         const RolloutRecord& rollout_record,
                                                         const Json& metadata);
};

// A frame's rollout record and its event records, stored together.
struct SensorRolloutRecords {
  RolloutRecord rollout_record;
  std::vector<RolloutEventRecord> event_records;

  static SensorRolloutRecords from_sensor_frame(const sensors::SensorFrame& frame);
};

}  // namespace quarn_optimizer_platform::rollouts
