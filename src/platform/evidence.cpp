/*
 * Turns one sensor frame, the record of a rollout's reward, status, trace digest and failure, into
 * a set of linked records that describe it. The annotation is made first, because its id, status
 * and summary feed the evidence frames; the ids of those frames then go into the verifier job and
 * the subagent invocation. The derivation works on the frame alone: it reads no clock or file and
 * asks no model, and the record ids are built from the frame's own ids. Each record type also has
 * a spec that ties its JSON keys to its members for reading and writing.
 */
#include "platform/evidence.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/cache/canonical.hpp"

namespace quarn_optimizer_platform::evidence {

// Forwards to the cache's id function, so ids made here follow the same rule as ids made there.
// Callers below pass a prefix of their own for each kind of record.
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts) {
  return cache::stable_id(prefix, parts);
}

namespace {

// Written as the backend of the annotation, of the invocation and of the result's output. The
// trace summary's source spells the same text out by hand, so a change here has to be made there
// too.
constexpr std::string_view kInlineBackend = "inline_deterministic";
// Goes into the job's id as well as its verifier_id member, so another text here gives new ids to
// jobs of the same frames.
constexpr std::string_view kVerifierId = "container_reward_verifier";
// Part of the invocation's id, and through it of the result's id, besides being the role that is
// stored.
constexpr std::string_view kAnnotatorRole = "rollout_evidence_annotator";

using json::optional_text;

using json::finite_or_null;

// Starts from an array, so an empty list is written as [] and not as null.
Json text_list(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

// An absent failure becomes an explicit null, so the key is there in both cases.
Json failure_json(const std::optional<failures::FailurePayload>& failure) {
  return failure ? failure->serialize() : Json(nullptr);
}

// A NaN reward cannot be compared, so it reads as nothing to warn about.
std::string outcome_severity(const sensors::SensorFrame& frame) {
  // A failure outranks the reward: a failed frame with reward 1.0 is still an error.
  if (frame.failure) return "error";
  // Zero counts as a warning: 0.0 and -1.0 give "warning", 0.01 gives "info".
  if (frame.reward <= 0.0) return "warning";
  return "info";
}

std::string reward_text(double reward) { return fmt::format("{:.6f}", reward); }

}  // namespace

// ---- TraceAnnotation ----

TraceAnnotation TraceAnnotation::from_sensor_frame(const sensors::SensorFrame& frame) {
  TraceAnnotation annotation;
  annotation.schema_version = "trace_annotation.v1";
  // The trace's hash is one of the parts, so the same frame with another trace gets another
  // annotation id. "no_trace" fills the place when there is no digest, which keeps the number of
  // parts at three.
  annotation.annotation_id =
      stable_id("traceann", {frame.candidate_id, frame.sensor_frame_id,
                             frame.trace_digest ? frame.trace_digest->sha256 : "no_trace"});
  annotation.sensor_frame_id = frame.sensor_frame_id;
  annotation.candidate_id = frame.candidate_id;
  annotation.rollout_id = frame.rollout_id;
  annotation.example_id = frame.example_id;
  annotation.evaluation_stage = frame.evaluation_stage;
  annotation.backend = kInlineBackend;
  // The digest decides between "completed" and "skipped", and that status later sets the severity
  // of the trace summary frame. A failed rollout that left a trace is still "completed" here.
  if (frame.trace_digest) {
    const auto& digest = *frame.trace_digest;
    annotation.status = "completed";
    // This text is reused unchanged as the summary of the trace evidence frame and of the subagent
    // result.
    annotation.summary = fmt::format(
        "rollout trace for {} has {} events, {} llm requests, {} tool calls, status {}, reward {}",
        frame.example_id, digest.event_count, digest.llm_request_count, digest.tool_call_count,
        frame.status, reward_text(frame.reward));
    annotation.trace_sha256 = digest.sha256;
    annotation.event_count = digest.event_count;
    annotation.llm_request_count = digest.llm_request_count;
    annotation.tool_call_count = digest.tool_call_count;
    annotation.call_site_ids = digest.call_site_ids;
  } else {
    // Without a digest the hash, the counts and the call sites are not assigned and keep the
    // values a new record starts with.
    annotation.status = "skipped";
    annotation.summary = fmt::format("rollout for {} has no trace payload, status {}, reward {}",
                                     frame.example_id, frame.status, reward_text(frame.reward));
  }
  // Events do not count as support. A trace with 10 events, 3 requests and 2 tool calls has
  // support 5; one with 10 events and neither of the others has support 0.
  annotation.support_count = annotation.llm_request_count + annotation.tool_call_count;
  // One of two fixed values, not a scale: support 1 and support 50 both give 0.85. A "completed"
  // annotation can therefore still have 0.35.
  annotation.confidence = annotation.support_count > 0 ? 0.85 : 0.35;
  annotation.metadata = Json::object();
  return annotation;
}

const record::RecordSpec<TraceAnnotation>& TraceAnnotation::spec() {
  // Built on the first call and shared from then on; C++ makes the initialization of a local
  // static safe across threads. The quoted names are the stored keys, so renaming one changes the
  // stored form, and a new member needs an entry here to be part of it.
  static const record::RecordSpec<TraceAnnotation> spec{
      "TraceAnnotation",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &TraceAnnotation::schema_version),
          record::field("annotation_id", &TraceAnnotation::annotation_id),
          record::field("sensor_frame_id", &TraceAnnotation::sensor_frame_id),
          record::field("candidate_id", &TraceAnnotation::candidate_id),
          record::field("rollout_id", &TraceAnnotation::rollout_id),
          record::field("example_id", &TraceAnnotation::example_id),
          record::field("evaluation_stage", &TraceAnnotation::evaluation_stage),
          record::field("backend", &TraceAnnotation::backend),
          record::field("status", &TraceAnnotation::status),
          record::field("summary", &TraceAnnotation::summary),
          record::field("trace_sha256", &TraceAnnotation::trace_sha256),
          record::field("event_count", &TraceAnnotation::event_count),
          record::field("llm_request_count", &TraceAnnotation::llm_request_count),
          record::field("tool_call_count", &TraceAnnotation::tool_call_count),
          record::field("call_site_ids", &TraceAnnotation::call_site_ids),
          record::field("support_count", &TraceAnnotation::support_count),
          record::field("confidence", &TraceAnnotation::confidence),
          record::field("metadata", &TraceAnnotation::metadata, record::JsonObjectCodec{}),
      }};
  return spec;
}

Json TraceAnnotation::to_json() const { return record::write_record(*this); }

// ---- EvidenceFrame ----

std::vector<EvidenceFrame> EvidenceFrame::from_sensor_frame(const sensors::SensorFrame& frame,
                                                            const TraceAnnotation& annotation) {
  // Two frames come back, with or without a trace: the outcome first, then the trace summary. The
  // id lists in the verifier job and the subagent invocation keep that order.
  std::vector<EvidenceFrame> frames;

  EvidenceFrame outcome;
  outcome.schema_version = "evidence_frame.v1";
  outcome.kind = "rollout_outcome";
  // The kind has to be set before this line, as it is the one part that tells this id from the
  // trace summary's: both share prefix, candidate and sensor frame.
  outcome.evidence_frame_id =
      stable_id("evidence", {frame.candidate_id, frame.sensor_frame_id, outcome.kind});
  outcome.subject_type = "sensor_frame";
  outcome.subject_id = frame.sensor_frame_id;
  outcome.candidate_id = frame.candidate_id;
  outcome.sensor_frame_id = frame.sensor_frame_id;
  outcome.source = "container.reward_info";
  outcome.summary =
      fmt::format("rollout {} on {} produced reward {} with status {}", frame.evaluation_stage,
                  frame.example_id, reward_text(frame.reward), frame.status);
  // The score takes the reward as it is, even when it is NaN or infinite; the copy in the evidence
  // object below goes through finite_or_null, since JSON has no such numbers.
  outcome.score = frame.reward;
  outcome.severity = outcome_severity(frame);
  outcome.evidence = Json::object();
  outcome.evidence["reward"] = finite_or_null(frame.reward);
  outcome.evidence["status"] = frame.status;
  outcome.evidence["success_status"] = optional_text(frame.success_status);
  outcome.evidence["objective_scores"] = sensors::ObjectiveScore::list_to_json(frame.objective_scores);
  outcome.evidence["actionable_side_info"] =
      frame.actionable_side_info ? *frame.actionable_side_info : Json(nullptr);
  outcome.evidence["failure"] = failure_json(frame.failure);
  // The outcome is moved from here, so nothing may read it after this line.
  frames.push_back(std::move(outcome));

  EvidenceFrame summary;
  summary.schema_version = "evidence_frame.v1";
  summary.kind = "trace_summary";
  // The trace's hash is not among these parts, unlike in the annotation's id: a frame with a new
  // trace keeps this evidence id while its subject_id changes.
  summary.evidence_frame_id =
      stable_id("evidence", {frame.candidate_id, frame.sensor_frame_id, summary.kind});
  summary.subject_type = "trace_annotation";
  // The subject is the annotation, not the sensor frame as in the outcome above; the frame stays
  // reachable through sensor_frame_id.
  summary.subject_id = annotation.annotation_id;
  summary.candidate_id = frame.candidate_id;
  summary.sensor_frame_id = frame.sensor_frame_id;
  summary.source = "trace_annotation.inline_deterministic";
  summary.summary = annotation.summary;
  // Speaks of the trace alone, so the two frames can disagree: reward 1.0 without a trace gives an
  // "info" outcome and a "warning" here.
  summary.severity = annotation.status == "completed" ? "info" : "warning";
  summary.evidence = Json::object();
  summary.evidence["annotation_id"] = annotation.annotation_id;
  summary.evidence["trace_sha256"] = optional_text(annotation.trace_sha256);
  summary.evidence["event_count"] = annotation.event_count;
  summary.evidence["llm_request_count"] = annotation.llm_request_count;
  summary.evidence["tool_call_count"] = annotation.tool_call_count;
  summary.evidence["call_site_ids"] = text_list(annotation.call_site_ids);
  summary.evidence["confidence"] = finite_or_null(annotation.confidence);
  frames.push_back(std::move(summary));
  return frames;
}

const record::RecordSpec<EvidenceFrame>& EvidenceFrame::spec() {
  // The metadata goes through the object codec, while the evidence uses the plain field form.
  static const record::RecordSpec<EvidenceFrame> spec{
      "EvidenceFrame",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &EvidenceFrame::schema_version),
          record::field("evidence_frame_id", &EvidenceFrame::evidence_frame_id),
          record::field("subject_type", &EvidenceFrame::subject_type),
          record::field("subject_id", &EvidenceFrame::subject_id),
          record::field("candidate_id", &EvidenceFrame::candidate_id),
          record::field("sensor_frame_id", &EvidenceFrame::sensor_frame_id),
          record::field("kind", &EvidenceFrame::kind),
          record::field("source", &EvidenceFrame::source),
          record::field("summary", &EvidenceFrame::summary),
          record::field("score", &EvidenceFrame::score),
          record::field("severity", &EvidenceFrame::severity),
          record::field("evidence", &EvidenceFrame::evidence),
          record::field("metadata", &EvidenceFrame::metadata, record::JsonObjectCodec{}),
      }};
  return spec;
}

Json EvidenceFrame::to_json() const { return record::write_record(*this); }

// ---- VerifierJob ----

VerifierJob VerifierJob::from_sensor_frame(const sensors::SensorFrame& frame,
                                           const std::vector<std::string>& evidence_frame_ids) {
  // Depends on the failure alone: a rollout with reward 0.0 and no failure is "observed", though
  // its severity is "warning".
  const std::string outcome_word = frame.failure ? "failed" : "observed";
  VerifierJob job;
  job.schema_version = "verifier_job.v1";
  job.verifier_job_id =
      stable_id("verifier", {frame.candidate_id, frame.sensor_frame_id, std::string(kVerifierId)});
  job.verifier_id = kVerifierId;
  job.candidate_id = frame.candidate_id;
  job.sensor_frame_id = frame.sensor_frame_id;
  job.target_type = "sensor_frame";
  job.target_id = frame.sensor_frame_id;
  // The state of the verifier job itself, which is done as soon as it is built. How the rollout
  // went is in the result's status and outcome and in the failure, so a failed rollout has a
  // "completed" job too.
  job.status = "completed";
  job.score = frame.reward;
  job.severity = outcome_severity(frame);
  job.summary = fmt::format("container verifier {} reward {} for {}", outcome_word,
                            reward_text(frame.reward), frame.example_id);
  job.result = Json::object();
  job.result["outcome"] = outcome_word;
  job.result["reward"] = finite_or_null(frame.reward);
  job.result["status"] = frame.status;
  job.result["success_status"] = optional_text(frame.success_status);
  job.result["objective_scores"] = sensors::ObjectiveScore::list_to_json(frame.objective_scores);
  job.failure = frame.failure;
  // Taken as the caller gives them, without a check that they belong to this frame.
  job.evidence_frame_ids = evidence_frame_ids;
  job.metadata = Json::object();
  return job;
}

const record::RecordSpec<VerifierJob>& VerifierJob::spec() {
  static const record::RecordSpec<VerifierJob> spec{
      "VerifierJob",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &VerifierJob::schema_version),
          record::field("verifier_job_id", &VerifierJob::verifier_job_id),
          record::field("verifier_id", &VerifierJob::verifier_id),
          record::field("candidate_id", &VerifierJob::candidate_id),
          record::field("sensor_frame_id", &VerifierJob::sensor_frame_id),
          record::field("target_type", &VerifierJob::target_type),
          record::field("target_id", &VerifierJob::target_id),
          record::field("status", &VerifierJob::status),
          record::field("score", &VerifierJob::score),
          record::field("severity", &VerifierJob::severity),
          record::field("summary", &VerifierJob::summary),
          record::field("result", &VerifierJob::result),
          record::field("failure", &VerifierJob::failure),
          record::field("evidence_frame_ids", &VerifierJob::evidence_frame_ids),
          record::field("metadata", &VerifierJob::metadata, record::JsonObjectCodec{}),
      }};
  return spec;
}

Json VerifierJob::to_json() const { return record::write_record(*this); }

// ---- SubagentResult and SubagentInvocation ----

const record::RecordSpec<SubagentResult>& SubagentResult::spec() {
  // The invocation holds a record of this type as its result member, so a change of keys here also
  // changes what is stored inside invocations.
  static const record::RecordSpec<SubagentResult> spec{
      "SubagentResult",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &SubagentResult::schema_version),
          record::field("result_id", &SubagentResult::result_id),
          record::field("invocation_id", &SubagentResult::invocation_id),
          record::field("status", &SubagentResult::status),
          record::field("summary", &SubagentResult::summary),
          record::field("artifact_refs", &SubagentResult::artifact_refs),
          record::field("evidence_frame_ids", &SubagentResult::evidence_frame_ids),
          record::field("usage", &SubagentResult::usage),
          record::field("cost_usd", &SubagentResult::cost_usd),
          record::field("failure", &SubagentResult::failure),
          record::field("output", &SubagentResult::output),
      }};
  return spec;
}

Json SubagentResult::to_json() const { return record::write_record(*this); }

SubagentInvocation SubagentInvocation::from_sensor_frame(
    const sensors::SensorFrame& frame, const TraceAnnotation& annotation,
    const std::vector<std::string>& evidence_frame_ids) {
  SubagentInvocation invocation;
  invocation.schema_version = "subagent_invocation.v1";
  // Has to come before the result is filled, because the result's id and its link back are both
  // taken from this one.
  invocation.invocation_id = stable_id(
      "subagent", {frame.candidate_id, frame.sensor_frame_id, std::string(kAnnotatorRole)});
  invocation.role = kAnnotatorRole;
  invocation.backend = kInlineBackend;
  invocation.trigger = "sensor_frame_persisted";
  invocation.candidate_id = frame.candidate_id;
  invocation.sensor_frame_id = frame.sensor_frame_id;
  invocation.target_type = "sensor_frame";
  invocation.target_id = frame.sensor_frame_id;
  // The work is the annotation already made by the caller, so the invocation is recorded as
  // finished, with an empty usage and no cost.
  invocation.status = "completed";
  invocation.input = Json::object();
  invocation.input["candidate_id"] = frame.candidate_id;
  invocation.input["sensor_frame_id"] = frame.sensor_frame_id;
  invocation.input["rollout_id"] = optional_text(frame.rollout_id);
  // The whole digest is kept as input, or null without one, so the invocation shows what the
  // annotation was made from.
  invocation.input["trace_digest"] =
      frame.trace_digest ? frame.trace_digest->to_json() : Json(nullptr);
  invocation.input["status"] = frame.status;
  invocation.input["reward"] = finite_or_null(frame.reward);

  // A reference into the invocation, so the lines below fill its member in place and no copy back
  // is needed.
  SubagentResult& result = invocation.result;
  result.schema_version = "subagent_result.v1";
  // Derived from the invocation's id alone, which allows one result id per invocation.
  result.result_id = stable_id("subagent_result", {invocation.invocation_id});
  result.invocation_id = invocation.invocation_id;
  result.status = "completed";
  result.summary = annotation.summary;
  result.evidence_frame_ids = evidence_frame_ids;
  result.usage = Json::object();
  result.cost_usd = 0.0;
  result.output = Json::object();
  result.output["annotation_id"] = annotation.annotation_id;
  // The same ids as in the member above, repeated in the output so that it can be read by itself.
  result.output["evidence_frame_ids"] = text_list(evidence_frame_ids);
  result.output["backend"] = std::string(kInlineBackend);

  invocation.usage = Json::object();
  invocation.cost_usd = 0.0;
  invocation.metadata = Json::object();
  return invocation;
}

const record::RecordSpec<SubagentInvocation>& SubagentInvocation::spec() {
  // The result is listed as a single field, so it is nested under its own key and not spread among
  // the invocation's keys.
  static const record::RecordSpec<SubagentInvocation> spec{
      "SubagentInvocation",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &SubagentInvocation::schema_version),
          record::field("invocation_id", &SubagentInvocation::invocation_id),
          record::field("role", &SubagentInvocation::role),
          record::field("backend", &SubagentInvocation::backend),
          record::field("trigger", &SubagentInvocation::trigger),
          record::field("candidate_id", &SubagentInvocation::candidate_id),
          record::field("sensor_frame_id", &SubagentInvocation::sensor_frame_id),
          record::field("target_type", &SubagentInvocation::target_type),
          record::field("target_id", &SubagentInvocation::target_id),
          record::field("status", &SubagentInvocation::status),
          record::field("input", &SubagentInvocation::input),
          record::field("result", &SubagentInvocation::result),
          record::field("usage", &SubagentInvocation::usage),
          record::field("cost_usd", &SubagentInvocation::cost_usd),
          record::field("failure", &SubagentInvocation::failure),
          record::field("metadata", &SubagentInvocation::metadata, record::JsonObjectCodec{}),
      }};
  return spec;
}

Json SubagentInvocation::to_json() const { return record::write_record(*this); }

// ---- Derivation ----

SensorDerivedRecords SensorDerivedRecords::from_sensor_frame(const sensors::SensorFrame& frame) {
  SensorDerivedRecords out;
  // Stored in the output before the next steps, which read it from there; the evidence frames need
  // its id and the subagent result its summary.
  out.trace_annotation = TraceAnnotation::from_sensor_frame(frame);
  out.evidence_frames = EvidenceFrame::from_sensor_frame(frame, out.trace_annotation);
  // Collected once and handed to both records below, so that the job and the invocation name the
  // same evidence in the same order.
  std::vector<std::string> evidence_frame_ids;
  for (const auto& evidence_frame : out.evidence_frames) {
    evidence_frame_ids.push_back(evidence_frame.evidence_frame_id);
  }
  out.verifier_job = VerifierJob::from_sensor_frame(frame, evidence_frame_ids);
  out.subagent_invocation =
      SubagentInvocation::from_sensor_frame(frame, out.trace_annotation, evidence_frame_ids);
  return out;
}

}  // namespace quarn_optimizer_platform::evidence
