/*
 * Derives the keys under which rollout evaluations are cached and builds the records stored for
 * them. Candidate, task and request are each hashed, joined with the example id and the evaluator
 * settings into an EvaluationCacheIdentity, and that identity is hashed again into the cache key.
 * Both record types start from an input that is consumed: identity and key are computed first,
 * then the input's members are moved into the record. A materialization record also gets an id
 * that covers where the rollout belongs, such as its split and stage. Keys are hashes of exact
 * text, so member names, order and quoting are part of the format.
 */
#include "platform/data_models.hpp"

#include <utility>

#include "platform/cache.hpp"

namespace quarn_optimizer_platform::data_models {
namespace {

// The initializer follows the member order of RolloutMaterializationIdentity: evaluator,
// algorithm, materializer, lever, sensor, objective set. The values are all strings, so two
// swapped entries would still compile and silently change every key built from the identity.
RolloutMaterializationIdentity materialization_identity(std::string_view algorithm_id,
                                                        std::string materializer_id,
                                                        std::string_view lever_version,
                                                        std::string_view objective_set_hash) {
  return RolloutMaterializationIdentity{std::string(kEvaluatorId),   std::string(algorithm_id),
                                        std::move(materializer_id), std::string(lever_version),
                                        std::string(kSensorVersion), std::string(objective_set_hash)};
}

using MetadataCodec = record::JsonMapCodec;

// An identity with all but its three hashes.
EvaluationCacheIdentity with_identity(std::string_view example_id,
                                      const RolloutMaterializationIdentity& identity) {
  // The candidate, example and request hashes stay empty here; each from_parts variant must fill
  // all three before the identity is used for a key.
  EvaluationCacheIdentity out;
  out.example_id = std::string(example_id);
  out.evaluator_id = identity.evaluator_id;
  out.algorithm_id = identity.algorithm_id;
  out.materializer_id = identity.materializer_id;
  out.lever_version = identity.lever_version;
  out.sensor_version = identity.sensor_version;
  out.objective_set_hash = identity.objective_set_hash;
  return out;
}

// Members of a flat object of texts, appended in the order given (which must
// be key order) as the compact writer writes them.
void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  // A buffer of one character holds just the opening brace, so the first member gets no comma.
  // From "{" the first call gives {"a":"1" and the next adds ,"b":"2". The caller must therefore
  // push exactly one character before the first member and close the object itself.
  if (out.size() > 1) out.push_back(',');
  json::append_quoted(out, key);
  out.push_back(':');
  json::append_quoted(out, value);
}

// The same under the generic cache normalization: a credential's value is
// redacted, a volatile member is left out.
void append_normalized_text_member(std::string& out, std::string_view key,
                                   std::string_view value) {
  // The credential test comes first, so a key that is both credential and volatile is kept with
  // the redacted value rather than left out. In either case the real value has no influence on the
  // resulting hash.
  if (cache::is_credential_key(key)) {
    append_text_member(out, key, cache::kRedacted);
  } else if (!cache::is_volatile_key(key)) {
    append_text_member(out, key, value);
  }
}

}  // namespace

// The kind is put in front of the subject, so the same subject "x" becomes "lever_bundle:x" here
// and "prompt_overlay:x" in the sibling factory. The two kinds thus never share a materializer id,
// nor a cache key through it.
RolloutMaterializationIdentity RolloutMaterializationIdentity::lever_bundle(
    std::string_view algorithm_id, std::string_view materializer_subject,
    std::string_view lever_version, std::string_view objective_set_hash) {
  return materialization_identity(algorithm_id,
                                  "lever_bundle:" + std::string(materializer_subject),
                                  lever_version, objective_set_hash);
}

RolloutMaterializationIdentity RolloutMaterializationIdentity::prompt_overlay(
    std::string_view algorithm_id, std::string_view materializer_subject,
    std::string_view lever_version, std::string_view objective_set_hash) {
  return materialization_identity(algorithm_id,
                                  "prompt_overlay:" + std::string(materializer_subject),
                                  lever_version, objective_set_hash);
}

// Candidate and task are hashed as stable values, whereas the request is first normalized under
// the cache profile and its text hashed. Requests that normalize to the same text therefore share
// a request hash.
EvaluationCacheIdentity EvaluationCacheIdentity::from_parts(
    const Json& candidate_payload, const Json& task, const Json& request,
    std::string_view example_id, const RolloutMaterializationIdentity& identity) {
  EvaluationCacheIdentity out = with_identity(example_id, identity);
  out.candidate_hash = cache::stable_value_hash(candidate_payload);
  out.example_hash = cache::stable_value_hash(task);
  out.request_hash = cache::sha256_text(cache::normalized_cache_text(request, kCacheProfileName));
  return out;
}

// Takes the candidate and task together with their texts, which are handed to the hash as pairs,
// so each text must belong to the value beside it. Only the request is still normalized here.
EvaluationCacheIdentity EvaluationCacheIdentity::from_parts(
    const Json& candidate_payload, std::string_view candidate_payload_text, const Json& task,
    std::string_view task_text, const Json& request, std::string_view example_id,
    const RolloutMaterializationIdentity& identity) {
  return from_parts_with_request_text(candidate_payload, candidate_payload_text, task, task_text,
                                      cache::normalized_cache_text(request, kCacheProfileName),
                                      example_id, identity);
}

// The request text is hashed exactly as given, so it must already be normalized under
// kCacheProfileName. A raw request text would yield another request hash than the other overloads
// do, and lookups would miss entries stored through them. A caller holding one request for several
// evaluations can normalize it once and pass the text each time.
EvaluationCacheIdentity EvaluationCacheIdentity::from_parts_with_request_text(
    const Json& candidate_payload, std::string_view candidate_payload_text, const Json& task,
    std::string_view task_text, std::string_view normalized_request_text,
    std::string_view example_id, const RolloutMaterializationIdentity& identity) {
  EvaluationCacheIdentity out = with_identity(example_id, identity);
  out.candidate_hash = cache::stable_value_hash(candidate_payload, candidate_payload_text);
  out.example_hash = cache::stable_value_hash(task, task_text);
  out.request_hash = cache::sha256_text(normalized_request_text);
  return out;
}

// The same ten members appear by hand in cache_key, in the published field list and in
// EvaluationCacheRecord. A member added or renamed here has to follow in all of them, and doing so
// changes every existing cache key.
Json EvaluationCacheIdentity::to_json() const {
  Json out = Json::object();
  out["candidate_hash"] = candidate_hash;
  out["example_hash"] = example_hash;
  out["request_hash"] = request_hash;
  out["example_id"] = example_id;
  out["evaluator_id"] = evaluator_id;
  out["algorithm_id"] = algorithm_id;
  out["materializer_id"] = materializer_id;
  out["lever_version"] = lever_version;
  out["sensor_version"] = sensor_version;
  out["objective_set_hash"] = objective_set_hash;
  return out;
}

// The hash of the text `to_json` writes, put together without the object.
std::string EvaluationCacheIdentity::cache_key() const {
  std::string text;
  // The 200 covers the fixed part: 132 characters of key names, 5 per member for quotes and colon,
  // 9 commas and 2 braces make 193. Escapes in the values may push the text past this, in which
  // case the string simply grows.
  text.reserve(candidate_hash.size() + example_hash.size() + request_hash.size() +
               example_id.size() + evaluator_id.size() + algorithm_id.size() +
               materializer_id.size() + lever_version.size() + sensor_version.size() +
               objective_set_hash.size() + 200);
  text.push_back('{');
  // The members must stay sorted by key, as the object form writes them; "example_hash" precedes
  // "example_id" because h sorts before i. Moving one line changes the hash though the content is
  // equal.
  append_text_member(text, "algorithm_id", algorithm_id);
  append_text_member(text, "candidate_hash", candidate_hash);
  append_text_member(text, "evaluator_id", evaluator_id);
  append_text_member(text, "example_hash", example_hash);
  append_text_member(text, "example_id", example_id);
  append_text_member(text, "lever_version", lever_version);
  append_text_member(text, "materializer_id", materializer_id);
  append_text_member(text, "objective_set_hash", objective_set_hash);
  append_text_member(text, "request_hash", request_hash);
  append_text_member(text, "sensor_version", sensor_version);
  text.push_back('}');
  // The values entered this text as they are: cache_key uses the plain append, not the normalizing
  // one that materialization_id uses.
  return cache::sha256_text(text);
}

const Json& evaluation_cache_key_fields_value() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const Json fields = [] {
    Json out = Json::object();
    out["schema_version"] = std::string(kCacheKeyFieldsSchemaVersion);
    // The names stand in the order of to_json, not in the sorted order in which cache_key hashes
    // them.
    out["fields"] = Json::array({"candidate_hash", "example_hash", "request_hash", "example_id",
                                 "evaluator_id", "algorithm_id", "materializer_id",
                                 "lever_version", "sensor_version", "objective_set_hash"});
    return out;
  }();
  return fields;
}

// Returns a copy of its own for callers that want to change or keep the value.
Json evaluation_cache_key_fields() { return evaluation_cache_key_fields_value(); }

// Serialized once from the shared value, so repeated calls cost no further formatting.
const std::string& evaluation_cache_key_fields_text() {
  static const std::string text = cache::stable_json(evaluation_cache_key_fields_value());
  return text;
}

// ---- Evaluation cache entry ----

EvaluationCacheRecord EvaluationCacheRecord::from_input(EvaluationCacheInput input) {
  // The identity has to be derived while the input is whole, since it reads the payload, task and
  // request that the move below gives away. It holds its own strings and so survives that move.
  const EvaluationCacheIdentity identity = EvaluationCacheIdentity::from_parts(
      input.candidate_payload, input.task, input.request, input.example_id, input.identity);
  std::string cache_key = identity.cache_key();
  return from_input(std::move(input), identity, std::move(cache_key));
}

// Takes an identity and key computed beforehand and does not check them against the input; the
// caller must have derived both from these same parts. The example id comes from the identity, not
// from the input. Candidate, task and request are not stored, only their hashes.
EvaluationCacheRecord EvaluationCacheRecord::from_input(EvaluationCacheInput input,
                                                        const EvaluationCacheIdentity& identity,
                                                        std::string cache_key) {
  EvaluationCacheRecord out;
  out.schema_version = std::string(kEvaluationCacheSchemaVersion);
  out.cache_key = std::move(cache_key);
  out.cache_profile = std::string(kCacheProfileName);
  // Each entry carries the list of fields its key was made from, so a stored record describes its
  // own key.
  out.cache_key_fields = evaluation_cache_key_fields_value();
  out.candidate_hash = identity.candidate_hash;
  out.example_hash = identity.example_hash;
  out.request_hash = identity.request_hash;
  out.example_id = identity.example_id;
  out.evaluator_id = identity.evaluator_id;
  out.algorithm_id = identity.algorithm_id;
  out.materializer_id = identity.materializer_id;
  out.lever_version = identity.lever_version;
  out.sensor_version = identity.sensor_version;
  out.objective_set_hash = identity.objective_set_hash;
  // From here on the input is owned by this call and its members are moved, while the identity
  // above is a const reference and had to be copied.
  out.source_rollout_id = std::move(input.source_rollout_id);
  out.reward = input.reward;
  out.objective_scores = std::move(input.objective_scores);
  out.actionable_side_info = std::move(input.actionable_side_info);
  out.usage = std::move(input.usage);
  out.trace_ref = std::move(input.trace_ref);
  out.status = std::move(input.status);
  out.cache_hit = input.cache_hit;
  out.platform_cache_key = std::move(input.platform_cache_key);
  out.rollout_payload = std::move(input.rollout_payload);
  out.metadata = std::move(input.metadata);
  return out;
}

const record::RecordSpec<EvaluationCacheRecord>& EvaluationCacheRecord::spec() {
  using R = EvaluationCacheRecord;
  // Unknown keys are ignored, so an entry holding additional members can still be read, unlike the
  // correlation envelope, which refuses them. Metadata is the one member with a default and reads
  // as empty when missing.
  static const record::RecordSpec<R> spec{
      "EvaluationCacheRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("cache_key", &R::cache_key),
          record::field("cache_profile", &R::cache_profile),
          record::field("cache_key_fields", &R::cache_key_fields),
          record::field("candidate_hash", &R::candidate_hash),
          record::field("example_hash", &R::example_hash),
          record::field("request_hash", &R::request_hash),
          record::field("example_id", &R::example_id),
          record::field("evaluator_id", &R::evaluator_id),
          record::field("algorithm_id", &R::algorithm_id),
          record::field("materializer_id", &R::materializer_id),
          record::field("lever_version", &R::lever_version),
          record::field("sensor_version", &R::sensor_version),
          record::field("objective_set_hash", &R::objective_set_hash),
          record::field("source_rollout_id", &R::source_rollout_id),
          record::field("reward", &R::reward),
          record::field("objective_scores", &R::objective_scores),
          record::field("actionable_side_info", &R::actionable_side_info),
          record::field("usage", &R::usage),
          record::field("trace_ref", &R::trace_ref),
          record::field("status", &R::status),
          record::field("cache_hit", &R::cache_hit),
          record::field("platform_cache_key", &R::platform_cache_key),
          record::field("rollout_payload", &R::rollout_payload),
          record::defaulted("metadata", &R::metadata, MetadataCodec{}, Metadata{}),
      }};
  return spec;
}

Json EvaluationCacheRecord::to_json() const { return record::write_record(*this); }

// ---- Materialization ----

MaterializationRecord MaterializationRecord::from_input(MaterializationInput input) {
  // Uses the same derivation as the evaluation record, so equal parts give both records the same
  // cache key, by which they can be matched.
  const EvaluationCacheIdentity derived = EvaluationCacheIdentity::from_parts(
      input.candidate_payload, input.task, input.request, input.example_id, input.identity);
  std::string cache_key = derived.cache_key();
  return from_input(std::move(input), derived, std::move(cache_key));
}

// The object form of what materialization_id hashes; the two must list the same fifteen members.
// Beyond the cache identity it holds the candidate id, task id, split, stage and schema version,
// so materializations that share a cache key can still have different ids.
Json materialization_identity_value(const MaterializationInput& input,
                                    const EvaluationCacheIdentity& derived) {
  Json identity_object = Json::object();
  identity_object["schema_version"] = std::string(kMaterializationSchemaVersion);
  identity_object["candidate_id"] = input.candidate_id;
  identity_object["example_id"] = input.example_id;
  identity_object["task_id"] = input.task_id;
  identity_object["split"] = input.split;
  identity_object["evaluation_stage"] = input.evaluation_stage;
  identity_object["evaluator_id"] = input.identity.evaluator_id;
  identity_object["algorithm_id"] = input.identity.algorithm_id;
  identity_object["materializer_id"] = input.identity.materializer_id;
  identity_object["lever_version"] = input.identity.lever_version;
  identity_object["sensor_version"] = input.identity.sensor_version;
  identity_object["objective_set_hash"] = input.identity.objective_set_hash;
  identity_object["candidate_hash"] = derived.candidate_hash;
  identity_object["example_hash"] = derived.example_hash;
  identity_object["request_hash"] = derived.request_hash;
  return identity_object;
}

// cache::prefixed_hash_id("mat", materialization_identity_value(...)), the
// normalized text of the identity put together without the object.
std::string materialization_id(const MaterializationInput& input,
                               const EvaluationCacheIdentity& derived) {
  const auto& identity = input.identity;
  std::string text;
  text.reserve(input.candidate_id.size() + input.example_id.size() + input.task_id.size() +
               input.split.size() + input.evaluation_stage.size() +
               identity.evaluator_id.size() + identity.algorithm_id.size() +
               identity.lever_version.size() + identity.sensor_version.size() +
               identity.objective_set_hash.size() + derived.candidate_hash.size() +
               derived.example_hash.size() + 320);
  // The brace must be the only character before the first member. Because a comma is written along
  // with the member that follows it, leaving out a volatile member leaves no stray comma behind,
  // wherever it stands.
  text.push_back('{');
  // Sorted by key, as in cache_key, because the result has to equal the normalized text of the
  // object form.
  append_normalized_text_member(text, "algorithm_id", identity.algorithm_id);
  append_normalized_text_member(text, "candidate_hash", derived.candidate_hash);
  append_normalized_text_member(text, "candidate_id", input.candidate_id);
  append_normalized_text_member(text, "evaluation_stage", input.evaluation_stage);
  append_normalized_text_member(text, "evaluator_id", identity.evaluator_id);
  append_normalized_text_member(text, "example_hash", derived.example_hash);
  append_normalized_text_member(text, "example_id", input.example_id);
  append_normalized_text_member(text, "lever_version", identity.lever_version);
  append_normalized_text_member(text, "materializer_id", identity.materializer_id);
  append_normalized_text_member(text, "objective_set_hash", identity.objective_set_hash);
  append_normalized_text_member(text, "request_hash", derived.request_hash);
  append_normalized_text_member(text, "schema_version", kMaterializationSchemaVersion);
  append_normalized_text_member(text, "sensor_version", identity.sensor_version);
  append_normalized_text_member(text, "split", input.split);
  append_normalized_text_member(text, "task_id", input.task_id);
  text.push_back('}');
  return cache::prefixed_hash_id_of_text("mat", text);
}

MaterializationRecord MaterializationRecord::from_input(MaterializationInput input,
                                                        const EvaluationCacheIdentity& derived,
                                                        std::string cache_key) {
  MaterializationRecord out;
  out.schema_version = std::string(kMaterializationSchemaVersion);
  // This has to come before the moves below, which empty the input strings the id is made from.
  // The namespace is spelled out because inside this member function the plain name finds the
  // record's own materialization_id field, not the free function.
  out.materialization_id = data_models::materialization_id(input, derived);
  out.candidate_id = std::move(input.candidate_id);
  out.example_id = std::move(input.example_id);
  out.task_id = std::move(input.task_id);
  out.split = std::move(input.split);
  out.evaluation_stage = std::move(input.evaluation_stage);
  // The settings are moved out of the input's own identity; only the three hashes are taken from
  // the derived one. Both agree as long as the derived identity was built from this input.
  out.evaluator_id = std::move(input.identity.evaluator_id);
  out.algorithm_id = std::move(input.identity.algorithm_id);
  out.materializer_id = std::move(input.identity.materializer_id);
  out.lever_version = std::move(input.identity.lever_version);
  out.sensor_version = std::move(input.identity.sensor_version);
  out.objective_set_hash = std::move(input.identity.objective_set_hash);
  out.candidate_hash = derived.candidate_hash;
  out.example_hash = derived.example_hash;
  out.request_hash = derived.request_hash;
  out.cache_key = std::move(cache_key);
  out.platform_cache_key = std::move(input.platform_cache_key);
  out.status = std::move(input.status);
  // Request, payload and task are kept in full and unchanged, unlike in an evaluation record. The
  // request hash covers the normalized request, so hashing the text of the stored one directly
  // need not reproduce it.
  out.request = std::move(input.request);
  out.candidate_payload = std::move(input.candidate_payload);
  out.task = std::move(input.task);
  out.metadata = std::move(input.metadata);
  return out;
}

const record::RecordSpec<MaterializationRecord>& MaterializationRecord::spec() {
  using R = MaterializationRecord;
  // As with evaluation records, unknown keys are skipped and missing metadata reads as empty. The
  // keys listed here make up the stored form, so renaming one affects records already written.
  static const record::RecordSpec<R> spec{
      "MaterializationRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("materialization_id", &R::materialization_id),
          record::field("candidate_id", &R::candidate_id),
          record::field("example_id", &R::example_id),
          record::field("task_id", &R::task_id),
          record::field("split", &R::split),
          record::field("evaluation_stage", &R::evaluation_stage),
          record::field("evaluator_id", &R::evaluator_id),
          record::field("algorithm_id", &R::algorithm_id),
          record::field("materializer_id", &R::materializer_id),
          record::field("lever_version", &R::lever_version),
          record::field("sensor_version", &R::sensor_version),
          record::field("objective_set_hash", &R::objective_set_hash),
          record::field("candidate_hash", &R::candidate_hash),
          record::field("example_hash", &R::example_hash),
          record::field("request_hash", &R::request_hash),
          record::field("cache_key", &R::cache_key),
          record::field("platform_cache_key", &R::platform_cache_key),
          record::field("status", &R::status),
          record::field("request", &R::request),
          record::field("candidate_payload", &R::candidate_payload),
          record::field("task", &R::task),
          record::defaulted("metadata", &R::metadata, MetadataCodec{}, Metadata{}),
      }};
  return spec;
}

Json MaterializationRecord::to_json() const { return record::write_record(*this); }

// Goes through the same stable writer as the cache key field list, which keeps the text of equal
// records equal.
std::string record_json(const EvaluationCacheRecord& record) {
  return cache::stable_json(record.to_json());
}

std::string materialization_record_json(const MaterializationRecord& record) {
  return cache::stable_json(record.to_json());
}

}  // namespace quarn_optimizer_platform::data_models
