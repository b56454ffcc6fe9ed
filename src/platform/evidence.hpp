/*
 * Declares the plain records that one sensor frame is turned into, for storage. The
 * from_sensor_frame signatures fix the build order: the annotation needs only the frame, the
 * evidence frames also need the annotation, and the verifier job and subagent invocation need the
 * ids of the evidence frames. The records refer to each other by id strings rather than pointers,
 * so each can be stored by itself.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/artifacts.hpp"
#include "platform/failures.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/sensors.hpp"

// Evidence derived inline from a sensor frame: no agent or external verifier
// runs, so every record here is a fixed function of the frame. The records are
// written for storage and never read back.
namespace quarn_optimizer_platform::evidence {

// prefix + "_" + 16 hex digits over the prefix and NUL-separated parts.
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts);

struct TraceAnnotation {
  std::string schema_version;
  std::string annotation_id;
  std::string sensor_frame_id;
  std::string candidate_id;
  std::optional<std::string> rollout_id;
  std::string example_id;
  std::string evaluation_stage;
  std::string backend;
  std::string status;
  std::string summary;
  std::optional<std::string> trace_sha256;
  std::uint64_t event_count = 0;
  std::uint64_t llm_request_count = 0;
  std::uint64_t tool_call_count = 0;
  std::vector<std::string> call_site_ids;
  std::uint64_t support_count = 0;
  double confidence = 0.0;
  // Starts as an object rather than null, so a record with nothing to add still holds a JSON
  // object here.
  Json metadata = Json::object();

  static TraceAnnotation from_sensor_frame(const sensors::SensorFrame& frame);
  static const record::RecordSpec<TraceAnnotation>& spec();
  Json to_json() const;
};

struct EvidenceFrame {
  std::string schema_version;
  std::string evidence_frame_id;
  std::string subject_type;
  std::string subject_id;
  std::optional<std::string> candidate_id;
  std::optional<std::string> sensor_frame_id;
  std::string kind;
  std::string source;
  std::string summary;
  // Optional so that having no score stays distinct from a score of 0.0.
  std::optional<double> score;
  std::string severity;
  Json evidence = Json::object();
  Json metadata = Json::object();

  // "rollout_outcome" first, "trace_summary" second.
  static std::vector<EvidenceFrame> from_sensor_frame(const sensors::SensorFrame& frame,
                                                      const TraceAnnotation& annotation);
  static const record::RecordSpec<EvidenceFrame>& spec();
  Json to_json() const;
};

struct VerifierJob {
  std::string schema_version;
  std::string verifier_job_id;
  std::string verifier_id;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::string target_type;
  std::string target_id;
  std::string status;
  std::optional<double> score;
  std::string severity;
  std::string summary;
  Json result = Json::object();
  // Separate from status, and nothing in the type ties the two together, so code that sets one has
  // to keep the other in step.
  std::optional<failures::FailurePayload> failure;
  std::vector<std::string> evidence_frame_ids;
  Json metadata = Json::object();

  // Takes ids only, so the evidence frames must already be built, with their ids set, before this
  // is called.
  static VerifierJob from_sensor_frame(const sensors::SensorFrame& frame,
                                       const std::vector<std::string>& evidence_frame_ids);
  static const record::RecordSpec<VerifierJob>& spec();
  Json to_json() const;
};

// Has no builder from a frame of its own; it is held by value inside SubagentInvocation, which is
// why it is declared first.
struct SubagentResult {
  std::string schema_version;
  std::string result_id;
  std::string invocation_id;
  std::string status;
  std::string summary;
  std::vector<artifacts::ArtifactRef> artifact_refs;
  std::vector<std::string> evidence_frame_ids;
  Json usage = Json::object();
  double cost_usd = 0.0;
  std::optional<failures::FailurePayload> failure;
  Json output = Json::object();

  static const record::RecordSpec<SubagentResult>& spec();
  Json to_json() const;
};

struct SubagentInvocation {
  std::string schema_version;
  std::string invocation_id;
  std::string role;
  std::string backend;
  std::string trigger;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::string target_type;
  std::string target_id;
  std::string status;
  Json input = Json::object();
  // Carries its own invocation_id, usage, cost_usd and failure beside those of the invocation.
  // These are independent copies, so changing one does not reach the other.
  SubagentResult result;
  Json usage = Json::object();
  double cost_usd = 0.0;
  std::optional<failures::FailurePayload> failure;
  Json metadata = Json::object();

  static SubagentInvocation from_sensor_frame(const sensors::SensorFrame& frame,
                                              const TraceAnnotation& annotation,
                                              const std::vector<std::string>& evidence_frame_ids);
  static const record::RecordSpec<SubagentInvocation>& spec();
  Json to_json() const;
};

// Everything one frame yields; stored record by record, no JSON form of its own.
struct SensorDerivedRecords {
  // The members stand in dependency order. A braced initialiser is evaluated in that order too, so
  // later members may be built from earlier ones.
  TraceAnnotation trace_annotation;
  std::vector<EvidenceFrame> evidence_frames;
  VerifierJob verifier_job;
  SubagentInvocation subagent_invocation;

  static SensorDerivedRecords from_sensor_frame(const sensors::SensorFrame& frame);
};

}  // namespace quarn_optimizer_platform::evidence
