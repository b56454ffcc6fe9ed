#pragma once

#include <cstdint>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "platform/artifacts.hpp"
#include "platform/container_contract.hpp"
#include "platform/base/error.hpp"
#include "platform/failures.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::sensors {

// One objective's value as reported for one rollout.
struct ObjectiveScore {
  std::string objective;
  double value = 0.0;
  std::string source;
  std::optional<std::string> rationale;
  Json metadata = Json::object();

  static const record::RecordSpec<ObjectiveScore>& spec();
  static Result<ObjectiveScore> from_value(const Json& value);
  static Result<std::vector<ObjectiveScore>> list_from_value(const Json& value);
  Json to_json() const;
  static Json list_to_json(const std::vector<ObjectiveScore>& scores);
};

// The digest of one rollout trace.
struct TraceDigest {
  std::string sha256;
  std::uint64_t event_count = 0;
  std::uint64_t llm_request_count = 0;
  std::uint64_t tool_call_count = 0;
  std::vector<std::string> call_site_ids;

  static const record::RecordSpec<TraceDigest>& spec();
  static Result<TraceDigest> from_value(const Json& value);
  static Result<TraceDigest> from_json_text(std::string_view text);
  Json to_json() const;
  friend bool operator==(const TraceDigest&, const TraceDigest&) = default;
};

TraceDigest trace_digest(const Json& trace);

// Appends every tool-call object found anywhere in `value` (no de-duplication),
// in walk order, until `out` holds `limit` of them. The pointers point into
// `value`: nothing is copied, so a huge answer costs no more than its walk.
void collect_tool_calls(const Json& value, std::vector<const Json*>& out,
                        std::size_t limit = std::numeric_limits<std::size_t>::max());

// Adds the attempted/applied counts of every substitution record in `value`
// and appends its non-blank warnings.
void collect_substitution_stats(const Json& value, std::int64_t& attempted,
                                std::int64_t& applied, std::vector<std::string>& warnings);

// The rollout trace payload ("rollout_trace_payload.v1") kept in a frame's
// metadata under "rollout_trace".
Json rollout_trace_payload(const Json& request, const Json& raw_response,
                           const container_contract::RolloutResponse& response, double reward);

// The observation of one evaluated rollout.
struct SensorFrame {
  std::string schema_version;
  std::string sensor_frame_id;
  std::string candidate_id;
  std::optional<std::string> rollout_id;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  double reward = 0.0;
  std::string status;
  std::optional<std::string> success_status;
  std::vector<ObjectiveScore> objective_scores;
  Json usage;
  std::optional<TraceDigest> trace_digest;
  std::optional<Json> actionable_side_info;
  std::vector<artifacts::ArtifactRef> artifact_refs;
  std::optional<failures::FailurePayload> failure;
  Json metadata = Json::object();

  static Result<SensorFrame> from_rollout_response(std::string_view candidate_id,
                                                   const Json& request,
                                                   std::string_view evaluation_stage,
                                                   const Json& response);
  // The same frame from the response already read into `parsed`.
  static Result<SensorFrame> from_rollout_response(
      std::string_view candidate_id, const Json& request, std::string_view evaluation_stage,
      const Json& response, const container_contract::RolloutResponse& parsed);

  static const record::RecordSpec<SensorFrame>& spec();
  static Result<SensorFrame> from_value(const Json& value);
  static Result<SensorFrame> from_json_text(std::string_view text);
  Json to_json() const;
};

// "sensor_" + 12 hex digits of SHA-256(candidate_id + evaluation_stage + task identity).
std::string sensor_frame_id(std::string_view candidate_id, std::string_view evaluation_stage,
                            std::string_view task_identity);

}  // namespace quarn_optimizer_platform::sensors
