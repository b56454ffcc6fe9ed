/*
 * Turns the dispatch payload of a GEPA runtime job into JSON and back. to_json writes the schema
 * version and a dispatch_kind tag at the same level as the members of the variant held. from_job
 * reads those two first, lets the tag choose the record spec for a second read of the same object,
 * and ends with validate_for_job. Read errors and validation errors both come back as invariant
 * errors that name the job. The specs are function-local statics, built on first use and shared by
 * later reads.
 */
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gepa/runtime.hpp"
#include "platform/base/record.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::runtime {

namespace record = quarn_optimizer_platform::record;
namespace text = quarn_optimizer_platform::text;

namespace {

// The two members read before the variant is known. The object is then read a second time with the
// spec that dispatch_kind selects.
struct PayloadHeader {
  std::string schema_version;
  std::string dispatch_kind;
};

// Unknown fields have to be ignored here, because the variant's own members stand in the same
// object.
const record::RecordSpec<PayloadHeader>& header_spec() {
  using R = PayloadHeader;
  static const record::RecordSpec<R> spec{
      "RuntimeEffectDispatchPayload",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("dispatch_kind", &R::dispatch_kind),
      },
  };
  return spec;
}

// The object also holds schema_version and dispatch_kind, which this spec does not list, so
// refusing unknown fields would refuse what to_json writes.
const record::RecordSpec<ProposerDispatch>& proposer_spec() {
  using R = ProposerDispatch;
  static const record::RecordSpec<R> spec{
      "Proposer",
      record::UnknownFields::Ignore,
      {
          record::field("cache_namespace", &R::cache_namespace),
          record::field("cache_profile", &R::cache_profile),
          record::field("cache_metadata", &R::cache_metadata, record::JsonObjectCodec{}),
          record::field("request", &R::request),
          record::field("generation", &R::generation),
          record::field("parent_candidate_id", &R::parent_candidate_id),
          record::field("proposer_workspace_dir", &R::proposer_workspace_dir),
      },
  };
  return spec;
}

// The field names must stay equal to the keys in the rollout branch of to_json, or a stored job
// could not be read back.
const record::RecordSpec<RolloutDispatch>& rollout_spec() {
  using R = RolloutDispatch;
  static const record::RecordSpec<R> spec{
      "Rollout",
      record::UnknownFields::Ignore,
      {
          record::field("cache_namespace", &R::cache_namespace),
          record::field("cache_profile", &R::cache_profile),
          record::field("cache_metadata", &R::cache_metadata, record::JsonObjectCodec{}),
          record::field("request", &R::request),
          record::field("candidate_id", &R::candidate_id),
          record::field("stage", &R::stage),
          record::field("example_id", &R::example_id),
          record::field("task_id", &R::task_id),
      },
  };
  return spec;
}

// Lets VectorCodec handle one element of "rollouts": reading goes through a spec of its own,
// writing through the item's to_json.
struct ItemCodec {
  std::string_view expected() const { return "struct RuntimeRolloutDispatchItem"; }
  Result<RuntimeRolloutDispatchItem> read(record::ValueSource& source) const {
    using R = RuntimeRolloutDispatchItem;
    static const record::RecordSpec<R> spec{
        "RuntimeRolloutDispatchItem",
        record::UnknownFields::Ignore,
        {
            record::field("cache_metadata", &R::cache_metadata, record::JsonObjectCodec{}),
            record::field("request", &R::request),
            record::field("candidate_id", &R::candidate_id),
            record::field("stage", &R::stage),
            record::field("example_id", &R::example_id),
            record::field("task_id", &R::task_id),
        },
    };
    return record::read_record(source, spec);
  }
  Json write(const RuntimeRolloutDispatchItem& item) const { return item.to_json(); }
};

// Namespace and profile stand once for the whole batch, while cache metadata and request belong to
// the single item and are read by ItemCodec.
const record::RecordSpec<RolloutBatchDispatch>& batch_spec() {
  using R = RolloutBatchDispatch;
  static const record::RecordSpec<R> spec{
      "RolloutBatch",
      record::UnknownFields::Ignore,
      {
          record::field("cache_namespace", &R::cache_namespace),
          record::field("cache_profile", &R::cache_profile),
          record::field("rollouts", &R::rollouts,
                        record::VectorCodec<RuntimeRolloutDispatchItem, ItemCodec>{}),
      },
  };
  return spec;
}

// A JSON error gives its bare inner message, since invalid_payload puts its own text in front;
// other kinds have no such part and are written out whole.
std::string reader_message(const OptimizerError& error) {
  if (const auto* json = error.get_if<quarn_optimizer_platform::error::JsonKind>()) {
    return json->error.message;
  }
  return error.to_string();
}

OptimizerError invalid_payload(std::string_view job_id, const std::string& message) {
  return OptimizerError::invariant(fmt::format(
      "optimizer job {} has invalid GEPA runtime dispatch payload: {}", job_id, message));
}

// Reads the object by the given spec and turns a read error into the invariant error of
// invalid_payload, so that callers of from_job learn which job was unreadable.
template <class T>
Result<T> read_variant(std::string_view job_id, const Json& object,
                       const record::RecordSpec<T>& spec) {
  auto read = record::read_json_value(object, spec);
  if (!read.ok()) return invalid_payload(job_id, reader_message(read.error()));
  return std::move(read).value();
}

}  // namespace

// The keys are those the spec in ItemCodec reads; a key renamed on one side alone would break the
// round trip.
Json RuntimeRolloutDispatchItem::to_json() const {
  Json out = Json::object();
  out["cache_metadata"] = cache_metadata;
  out["request"] = request;
  out["candidate_id"] = candidate_id;
  out["stage"] = stage;
  out["example_id"] = example_id;
  out["task_id"] = task_id;
  return out;
}

// Sets just the variant; schema_version keeps the value a new payload starts with. Nothing is
// checked here: validate_for_job does that when the payload is read back from a job.
RuntimeEffectDispatchPayload RuntimeEffectDispatchPayload::proposer(
    std::string cache_namespace, std::string_view cache_profile, Json cache_metadata,
    Json request, std::uint64_t generation, std::string parent_candidate_id,
    std::string proposer_workspace_dir) {
  RuntimeEffectDispatchPayload payload;
  payload.kind = ProposerDispatch{std::move(cache_namespace),   std::string(cache_profile),
                                  std::move(cache_metadata),    std::move(request),
                                  generation,                   std::move(parent_candidate_id),
                                  std::move(proposer_workspace_dir)};
  return payload;
}

RuntimeEffectDispatchPayload RuntimeEffectDispatchPayload::rollout_batch(
    std::string cache_namespace, std::string_view cache_profile,
    std::vector<RuntimeRolloutDispatchItem> rollouts) {
  RuntimeEffectDispatchPayload payload;
  payload.kind = RolloutBatchDispatch{std::move(cache_namespace), std::string(cache_profile),
                                      std::move(rollouts)};
  return payload;
}

// The cases go by position in the variant, so its alternatives must stay in the order proposer,
// rollout, batch. Otherwise to_json would write a tag that does not fit the members beside it.
std::string_view RuntimeEffectDispatchPayload::dispatch_kind() const {
  switch (kind.index()) {
    case 0: return "proposer";
    case 1: return "rollout";
    default: return "rollout_batch";
  }
}

Json RuntimeEffectDispatchPayload::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["dispatch_kind"] = std::string(dispatch_kind());
  if (const auto* proposer = std::get_if<ProposerDispatch>(&kind)) {
    out["cache_namespace"] = proposer->cache_namespace;
    out["cache_profile"] = proposer->cache_profile;
    out["cache_metadata"] = proposer->cache_metadata;
    out["request"] = proposer->request;
    out["generation"] = proposer->generation;
    out["parent_candidate_id"] = proposer->parent_candidate_id;
    out["proposer_workspace_dir"] = proposer->proposer_workspace_dir;
  } else if (const auto* rollout = std::get_if<RolloutDispatch>(&kind)) {
    out["cache_namespace"] = rollout->cache_namespace;
    out["cache_profile"] = rollout->cache_profile;
    out["cache_metadata"] = rollout->cache_metadata;
    out["request"] = rollout->request;
    out["candidate_id"] = rollout->candidate_id;
    out["stage"] = rollout->stage;
    out["example_id"] = rollout->example_id;
    out["task_id"] = rollout->task_id;
  } else {
    // Reached when neither other alternative matched. std::get throws on a mismatch, so a fourth
    // alternative would need its own branch above.
    const auto& batch = std::get<RolloutBatchDispatch>(kind);
    out["cache_namespace"] = batch.cache_namespace;
    out["cache_profile"] = batch.cache_profile;
    Json rollouts = Json::array();
    for (const auto& item : batch.rollouts) rollouts.push_back(item.to_json());
    out["rollouts"] = std::move(rollouts);
  }
  return out;
}

// The checks run in a fixed order: schema_version present, header readable, tag known, members of
// the variant readable, then validate_for_job. The first that fails decides the error.
Result<RuntimeEffectDispatchPayload> RuntimeEffectDispatchPayload::from_job(
    const OptimizerJob& job) {
  static const Json kNoMembers = Json::object();
  // A payload that is not an object is read as an empty one, so it fails just below with the
  // missing-field message. Both operands are const lvalues, so the payload is not copied.
  const Json& object = job.payload.is_object() ? job.payload : kNoMembers;
  if (!object.contains("schema_version")) {
    return invalid_payload(job.job_id, "missing field `schema_version`");
  }
  QUARN_TRY(auto header, read_variant(job.job_id, object, header_spec()));
  RuntimeEffectDispatchPayload payload;
  // The version is taken over as read and judged at the end. A payload with an unsupported version
  // and a missing member therefore reports the missing member.
  payload.schema_version = header.schema_version;
  if (header.dispatch_kind == "proposer") {
    QUARN_TRY(auto proposer, read_variant(job.job_id, object, proposer_spec()));
    payload.kind = std::move(proposer);
  } else if (header.dispatch_kind == "rollout") {
    QUARN_TRY(auto rollout, read_variant(job.job_id, object, rollout_spec()));
    payload.kind = std::move(rollout);
  } else if (header.dispatch_kind == "rollout_batch") {
    QUARN_TRY(auto batch, read_variant(job.job_id, object, batch_spec()));
    payload.kind = std::move(batch);
  } else {
    // The tag is compared exactly, so "Rollout" with a capital ends here as well.
    return invalid_payload(job.job_id,
                           record::unknown_variant_message(
                               header.dispatch_kind, {"proposer", "rollout", "rollout_batch"}));
  }
  QUARN_CHECK(payload.validate_for_job(job.job_id));
  return payload;
}

// Whitespace counts as empty: "  " is refused like "". The value itself is not trimmed, and
// `field` serves just for the message.
Status require_non_empty(std::string_view job_id, std::string_view field, std::string_view value) {
  if (text::trim_whitespace(value).empty()) {
    return OptimizerError::invariant(
        fmt::format("optimizer job {} has empty GEPA runtime payload field {}", job_id, field));
  }
  return {};
}

// Stops at the first failing check, the schema version before the variant's fields. A proposer's
// parent_candidate_id and generation are not checked, so an empty parent id passes.
Status RuntimeEffectDispatchPayload::validate_for_job(std::string_view job_id) const {
  if (schema_version != kRuntimeJobSchemaVersion) {
    return OptimizerError::invariant(fmt::format(
        "optimizer job {} has unsupported GEPA runtime job schema_version {}", job_id,
        schema_version));
  }
  if (const auto* proposer = std::get_if<ProposerDispatch>(&kind)) {
    QUARN_CHECK(require_non_empty(job_id, "cache_namespace", proposer->cache_namespace));
    QUARN_CHECK(require_non_empty(job_id, "cache_profile", proposer->cache_profile));
    QUARN_CHECK(
        require_non_empty(job_id, "proposer_workspace_dir", proposer->proposer_workspace_dir));
    return {};
  }
  if (const auto* rollout = std::get_if<RolloutDispatch>(&kind)) {
    QUARN_CHECK(require_non_empty(job_id, "cache_namespace", rollout->cache_namespace));
    QUARN_CHECK(require_non_empty(job_id, "cache_profile", rollout->cache_profile));
    QUARN_CHECK(require_non_empty(job_id, "candidate_id", rollout->candidate_id));
    QUARN_CHECK(require_non_empty(job_id, "stage", rollout->stage));
    QUARN_CHECK(require_non_empty(job_id, "example_id", rollout->example_id));
    QUARN_CHECK(require_non_empty(job_id, "task_id", rollout->task_id));
    return {};
  }
  const auto& batch = std::get<RolloutBatchDispatch>(kind);
  QUARN_CHECK(require_non_empty(job_id, "cache_namespace", batch.cache_namespace));
  QUARN_CHECK(require_non_empty(job_id, "cache_profile", batch.cache_profile));
  // The loop below would accept a batch without items, so it is refused here.
  if (batch.rollouts.empty()) {
    return OptimizerError::invariant(
        fmt::format("optimizer job {} has empty rollout batch", job_id));
  }
  for (std::size_t index = 0; index < batch.rollouts.size(); ++index) {
    const auto& item = batch.rollouts[index];
    // Names the item in the error by its zero-based place: a blank stage in the third item is
    // reported as "rollouts[2].stage".
    const std::string prefix = fmt::format("rollouts[{}]", index);
    QUARN_CHECK(require_non_empty(job_id, prefix + ".candidate_id", item.candidate_id));
    QUARN_CHECK(require_non_empty(job_id, prefix + ".stage", item.stage));
    QUARN_CHECK(require_non_empty(job_id, prefix + ".example_id", item.example_id));
    QUARN_CHECK(require_non_empty(job_id, prefix + ".task_id", item.task_id));
  }
  return {};
}

}  // namespace quarn_gepa::runtime
