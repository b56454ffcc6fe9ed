#pragma once

// The materialization and the evaluation-cache entry of one rollout outcome,
// both built on one content identity whose hash is the cache key: within a
// run, two evaluations of the same candidate payload, task row, normalized
// request, example and evaluation setup share a key.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::data_models {

using Metadata = std::map<std::string, Json>;

inline constexpr std::string_view kEvaluatorId = "container.reward_info";
inline constexpr std::string_view kSensorVersion = "sensor_frame.v1";
inline constexpr std::string_view kCacheProfileName = "rollout_request";
inline constexpr std::string_view kEvaluationCacheSchemaVersion = "evaluation_cache.v1";
inline constexpr std::string_view kMaterializationSchemaVersion = "materialization.v1";
inline constexpr std::string_view kCacheKeyFieldsSchemaVersion = "evaluation_cache_key_fields.v1";

struct RolloutMaterializationIdentity {
  std::string evaluator_id;
  std::string algorithm_id;
  std::string materializer_id;
  std::string lever_version;
  std::string sensor_version;
  std::string objective_set_hash;

  // "lever_bundle:{subject}" and "prompt_overlay:{subject}" materializers.
  static RolloutMaterializationIdentity lever_bundle(std::string_view algorithm_id,
                                                     std::string_view materializer_subject,
                                                     std::string_view lever_version,
                                                     std::string_view objective_set_hash);
  static RolloutMaterializationIdentity prompt_overlay(std::string_view algorithm_id,
                                                       std::string_view materializer_subject,
                                                       std::string_view lever_version,
                                                       std::string_view objective_set_hash);
};

struct EvaluationCacheIdentity {
  std::string candidate_hash;
  std::string example_hash;
  std::string request_hash;
  std::string example_id;
  std::string evaluator_id;
  std::string algorithm_id;
  std::string materializer_id;
  std::string lever_version;
  std::string sensor_version;
  std::string objective_set_hash;

  static EvaluationCacheIdentity from_parts(const Json& candidate_payload, const Json& task,
                                            const Json& request, std::string_view example_id,
                                            const RolloutMaterializationIdentity& identity);
  // The same identity, given the compact texts of the candidate payload and
  // the task as well.
  static EvaluationCacheIdentity from_parts(const Json& candidate_payload,
                                            std::string_view candidate_payload_text,
                                            const Json& task, std::string_view task_text,
                                            const Json& request, std::string_view example_id,
                                            const RolloutMaterializationIdentity& identity);
  // The same again, given the request by its normalized text
  // (cache::normalized_cache_text under kCacheProfileName) in place of the
  // request itself.
  static EvaluationCacheIdentity from_parts_with_request_text(
      const Json& candidate_payload, std::string_view candidate_payload_text, const Json& task,
      std::string_view task_text, std::string_view normalized_request_text,
      std::string_view example_id, const RolloutMaterializationIdentity& identity);
  // The ten members; neither a schema tag nor the run id.
  Json to_json() const;
  // 64 lower-case hex digits of SHA-256 over the canonical text of to_json().
  std::string cache_key() const;
};

// The descriptor stored with every cache entry: the ten identity field names.
Json evaluation_cache_key_fields();
// The same object, made once, and its canonical text.
const Json& evaluation_cache_key_fields_value();
const std::string& evaluation_cache_key_fields_text();

struct EvaluationCacheInput {
  RolloutMaterializationIdentity identity;
  std::optional<std::string> source_rollout_id;
  std::optional<std::string> trace_ref;
  std::optional<std::string> platform_cache_key;
  Json objective_scores;
  Json actionable_side_info;
  Json usage;
  Json candidate_payload;
  Json task;
  Json request;
  std::string example_id;
  std::string status;
  Json rollout_payload;
  double reward = 0.0;
  Metadata metadata;
  bool cache_hit = false;
};

struct EvaluationCacheRecord {
  std::string schema_version;
  std::string cache_key;
  std::string cache_profile;
  Json cache_key_fields;
  std::string candidate_hash;
  std::string example_hash;
  std::string request_hash;
  std::string example_id;
  std::string evaluator_id;
  std::string algorithm_id;
  std::string materializer_id;
  std::string lever_version;
  std::string sensor_version;
  std::string objective_set_hash;
  std::optional<std::string> source_rollout_id;
  double reward = 0.0;
  Json objective_scores;
  Json actionable_side_info;
  Json usage;
  std::optional<std::string> trace_ref;
  std::string status;
  bool cache_hit = false;
  std::optional<std::string> platform_cache_key;
  Json rollout_payload;
  Metadata metadata;

  static EvaluationCacheRecord from_input(EvaluationCacheInput input);
  // The same record from the identity and cache key already derived from the
  // input's candidate payload, task, request, example id and identity.
  static EvaluationCacheRecord from_input(EvaluationCacheInput input,
                                          const EvaluationCacheIdentity& derived,
                                          std::string cache_key);
  static const record::RecordSpec<EvaluationCacheRecord>& spec();
  Json to_json() const;
};

struct MaterializationInput {
  RolloutMaterializationIdentity identity;
  std::optional<std::string> platform_cache_key;
  std::string candidate_id;
  Json candidate_payload;
  Json task;
  Json request;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  std::string status;
  Metadata metadata;
};

struct MaterializationRecord {
  std::string schema_version;
  std::string materialization_id;
  std::string candidate_id;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  std::string evaluator_id;
  std::string algorithm_id;
  std::string materializer_id;
  std::string lever_version;
  std::string sensor_version;
  std::string objective_set_hash;
  std::string candidate_hash;
  std::string example_hash;
  std::string request_hash;
  std::string cache_key;
  std::optional<std::string> platform_cache_key;
  std::string status;
  Json request;
  Json candidate_payload;
  Json task;
  Metadata metadata;

  // The id hashes the identity object under the generic normalization, which
  // drops "materializer_id" and "request_hash": materializations differing
  // only there share an id.
  static MaterializationRecord from_input(MaterializationInput input);
  // The same record from the identity and cache key already derived from the
  // input's candidate payload, task, request, example id and identity.
  static MaterializationRecord from_input(MaterializationInput input,
                                          const EvaluationCacheIdentity& derived,
                                          std::string cache_key);
  static const record::RecordSpec<MaterializationRecord>& spec();
  Json to_json() const;
};

// The identity object a materialization's id hashes (see
// MaterializationRecord::from_input), and that id.
Json materialization_identity_value(const MaterializationInput& input,
                                    const EvaluationCacheIdentity& derived);
std::string materialization_id(const MaterializationInput& input,
                               const EvaluationCacheIdentity& derived);

// Canonical JSON text of each record's JSON form.
std::string record_json(const EvaluationCacheRecord& record);
std::string materialization_record_json(const MaterializationRecord& record);

}  // namespace quarn_optimizer_platform::data_models
