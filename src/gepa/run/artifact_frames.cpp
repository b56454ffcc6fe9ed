/*
 * Reduces sensor frames and candidate records to the form kept in a run's artifacts: a frame's
 * metadata is replaced by a short object of selected fields, the original key names and references
 * to stored rollout traces. put_artifact_metadata_projections does the selecting, and
 * artifact_sensor_frame_metadata wraps its result for the frame and candidate functions. A
 * candidate can come out as a record or directly as JSON; the JSON route writes the reduced
 * metadata in place of the member and falls back to the record route when a type's spec rules that
 * out.
 */
#include "gepa/run/projections.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/helpers.hpp"
#include "platform/artifacts.hpp"

namespace quarn_gepa {

namespace {

using quarn_optimizer_platform::sensors::SensorFrame;

// The few values of a frame's metadata that readers of the run files use;
// the rest (full traces, transcripts) stays in the stored trace payload.
const std::vector<std::string>& summary_keys() {
  static const std::vector<std::string> keys = {
      "outcome_reward",
      "reward",
      "achievement_score",
      "achievement_deltas",
      "final_achievements",
      "final_inventory",
      "objective_scores",
      "objective_counts",
      "termination",
      "turn_count",
      "unique_actions",
      "invalid_action_count",
      "malformed_tool_call_count",
      "missing_tool_call_count"};
  return keys;
}

const std::vector<std::string>& reward_detail_keys() {
  static const std::vector<std::string> keys = {
      "achievement_count",
      "achievement_score",
      "achievement_universe_count",
      "achievements",
      "backend",
      "env_reward",
      "objective_achievements",
      "objective_counts",
      "objective_scores"};
  return keys;
}

// A subset of summary_keys(): the final achievements and inventory and the action and tool-call
// counts are not taken from a trace.
const std::vector<std::string>& trace_summary_keys() {
  static const std::vector<std::string> keys = {
      "outcome_reward",   "reward",           "achievement_score", "achievement_deltas",
      "objective_scores", "objective_counts", "termination",       "turn_count"};
  return keys;
}

const std::vector<std::string>& outcome_keys() {
  static const std::vector<std::string> keys = {"status", "success_status", "status_detail",
                                                "reward"};
  return keys;
}

constexpr std::string_view kRolloutTracePayloadKind = "rollout_trace_payload";

// Stands in for a full rollout trace: identifiers plus a reduced summary and outcome. A trace that
// is not an object yields just the schema name and the compaction flag, and a key the trace lacks
// is left out, not written as null.
Json rollout_trace_reference(const Json& trace) {
  Json reference = Json::object();
  reference["schema"] = std::string(kRolloutTraceSummaryRefSchema);
  reference["storage_compacted"] = true;
  if (!trace.is_object()) return reference;
  for (const char* key : {"schema_version", "rollout_id", "trace_correlation_id", "task_id"}) {
    const auto found = trace.find(key);
    if (found != trace.end()) reference[key] = *found;
  }
  if (const auto found = trace.find("summary"); found != trace.end()) {
    reference["summary"] = engine::project_json_fields(*found, trace_summary_keys());
  }
  if (const auto found = trace.find("outcome"); found != trace.end()) {
    reference["outcome"] = engine::project_json_fields(*found, outcome_keys());
  }
  return reference;
}

// write_record of a copy of `record` whose member `name` holds what makes its
// writer give `value`, without making the copy: `value` is taken for that
// member. Nothing (and `value` left as it is) for a spec that keeps unknown
// keys or leaves fields out, whose text could depend on the copy.
template <class T>
std::optional<Json> record_value_with(const T& record, std::string_view name, Json& value) {
  // The checks all run before anything is moved, which is what leaves `value` intact whenever
  // nothing is returned.
  const auto& spec = T::spec();
  if (spec.extra != nullptr) return std::nullopt;
  std::size_t named = 0;
  for (const auto& f : spec.fields) {
    if (f.leave_out) return std::nullopt;
    if (f.name == name) ++named;
  }
  // With no match `value` would be silently dropped; with two, the second would receive an already
  // moved-from value.
  if (named != 1) return std::nullopt;
  Json out = Json::object();
  for (const auto& f : spec.fields) {
    // The named field's own writer is not called, so the data it would serialise, such as a
    // frame's full metadata, is not touched.
    out[std::string(f.name)] = f.name == name ? std::move(value) : f.write(record);
  }
  return out;
}

}  // namespace

void put_artifact_metadata_projections(Json& out, const SensorFrame& frame) {
  const Json& metadata = frame.metadata;
  if (metadata.is_object()) {
    if (const auto found = metadata.find("summary"); found != metadata.end()) {
      out["summary"] = engine::project_json_fields(*found, summary_keys());
    }
    if (const auto found = metadata.find("reward_details"); found != metadata.end()) {
      out["reward_details"] = engine::project_json_fields(*found, reward_detail_keys());
    }
    if (const auto found = metadata.find("rollout_trace"); found != metadata.end()) {
      out["rollout_trace"] = rollout_trace_reference(*found);
    }
  }
  // The references come from the frame, not its metadata, so they are added even when the metadata
  // is null or not an object. Without a matching one the member is left out instead of written as
  // an empty array.
  Json trace_refs = Json::array();
  for (const auto& ref : frame.artifact_refs) {
    if (ref.kind == kRolloutTracePayloadKind) {
      trace_refs.push_back(quarn_optimizer_platform::artifacts::to_json(ref));
    }
  }
  if (!trace_refs.empty()) out["rollout_trace_artifact_refs"] = std::move(trace_refs);
}

Json artifact_sensor_frame_metadata(const SensorFrame& frame) {
  const Json& metadata = frame.metadata;
  Json summary = Json::object();
  summary["schema"] = std::string(kSensorFrameArtifactSummarySchema);
  summary["storage_compacted"] = true;
  // Records names only, so a reader can tell what was dropped: metadata with `summary` and
  // `transcript` lists both keys, yet only `summary` has content carried over. The object check
  // keeps array indexes from being listed as keys.
  Json original_keys = Json::array();
  if (metadata.is_object()) {
    for (const auto& [key, value] : metadata.items()) original_keys.push_back(key);
  }
  summary["original_metadata_keys"] = std::move(original_keys);
  put_artifact_metadata_projections(summary, frame);
  return summary;
}

SensorFrame artifact_sensor_frame(const SensorFrame& frame) {
  SensorFrame artifact = frame;
  artifact.metadata = artifact_sensor_frame_metadata(frame);
  return artifact;
}

engine::CandidateRecord artifact_candidate_record(const engine::CandidateRecord& candidate) {
  // The frames' full metadata is never copied: only its summary is kept.
  engine::CandidateRecord artifact = candidate.without_frames();
  artifact.sensor_frames.reserve(candidate.sensor_frames.size());
  for (const SensorFrame& frame : candidate.sensor_frames) {
    // Fields are copied one by one to avoid copying the frame's metadata. A field added to
    // SensorFrame has to be added here too, or the record would hold its default while
    // artifact_candidate_value, which walks the spec, could still write the real one.
    SensorFrame& copy = artifact.sensor_frames.emplace_back();
    copy.schema_version = frame.schema_version;
    copy.sensor_frame_id = frame.sensor_frame_id;
    copy.candidate_id = frame.candidate_id;
    copy.rollout_id = frame.rollout_id;
    copy.example_id = frame.example_id;
    copy.task_id = frame.task_id;
    copy.split = frame.split;
    copy.evaluation_stage = frame.evaluation_stage;
    copy.reward = frame.reward;
    copy.status = frame.status;
    copy.success_status = frame.success_status;
    copy.objective_scores = frame.objective_scores;
    copy.usage = frame.usage;
    copy.trace_digest = frame.trace_digest;
    copy.actionable_side_info = frame.actionable_side_info;
    copy.artifact_refs = frame.artifact_refs;
    copy.failure = frame.failure;
    copy.metadata = artifact_sensor_frame_metadata(frame);
  }
  return artifact;
}

Json artifact_candidate_value(const engine::CandidateRecord& candidate) {
  Json frames = Json::array();
  auto& values = frames.get_ref<Json::array_t&>();
  values.reserve(candidate.sensor_frames.size());
  for (const SensorFrame& frame : candidate.sensor_frames) {
    Json metadata = artifact_sensor_frame_metadata(frame);
    auto value = record_value_with(frame, "metadata", metadata);
    // Falls back for the whole candidate: values already collected for earlier frames are dropped
    // and the record route starts again from the unchanged input.
    if (!value) return artifact_candidate_record(candidate).to_json();
    values.push_back(std::move(*value));
  }
  auto value = record_value_with(candidate, "sensor_frames", frames);
  if (!value) return artifact_candidate_record(candidate).to_json();
  return std::move(*value);
}

}  // namespace quarn_gepa
