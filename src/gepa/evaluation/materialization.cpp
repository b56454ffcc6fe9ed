/*
 * Turns one consumed rollout into two database rows, a materialization record and an evaluation
 * cache record, plus the texts stored beside them, and queues them on the workspace. Texts that
 * depend on the candidate's payload are built once and kept on the run context, so a further
 * rollout of the same payload has just its row, metadata and outcome left to serialize. The
 * request is assembled twice in step: a compact text for storage and a normalized text from which
 * the identity is derived. Both records take their hashes and cache key from that one identity, so
 * they have to be built after it.
 */
#include "gepa/evaluation.hpp"

#include <optional>
#include <string>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "platform/base/record.hpp"
#include "platform/cache.hpp"
#include "platform/container_contract.hpp"
#include "platform/data_models.hpp"
#include "platform/levers.hpp"
#include "platform/prompt_program.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_gepa {

namespace {

namespace data_models = quarn_optimizer_platform::data_models;
namespace levers = quarn_optimizer_platform::levers;
namespace prompt_program = quarn_optimizer_platform::prompt_program;

// Any lever beyond the three prompt kinds makes the candidate a lever bundle
// rather than a prompt overlay.
bool program_has_non_prompt_lever(const prompt_program::PromptProgram& program) {
  // The first lever of another kind settles the answer. A manifest without levers gives false, so
  // such a program is treated as a prompt overlay.
  const auto manifest = levers::LeverManifest::from_prompt_program(program);
  for (const auto& lever : manifest.levers) {
    if (!levers::is_prompt_kind(lever.kind)) return true;
  }
  return false;
}

// Expects `out` to hold the opening brace already: a size of 1 means no member has been written,
// so no comma is due. Starting from `{`, adding a=1 gives `{"a":1`, and adding b=2 then gives
// `{"a":1,"b":2`. The key is quoted here, but `text` is copied as it stands and must already be
// valid JSON; a plain string has to be quoted by the caller.
void append_member(std::string& out, std::string_view key, std::string_view text) {
  if (out.size() > 1) out.push_back(',');
  quarn_optimizer_platform::json::append_quoted(out, key);
  out.push_back(':');
  out.append(text);
}

}  // namespace

// Serializes the value once for each use: the compact text is what gets stored, and the normalized
// one, made under the cache profile, goes into the request identity.
RolloutRequestMemberTexts RolloutRequestMemberTexts::of(const Json& value) {
  return {quarn_optimizer_platform::json::write_compact(value),
          quarn_optimizer_platform::cache::normalized_cache_text(
              value, data_models::kCacheProfileName)};
}

// Writes the object by hand instead of building a Json value for each rollout. The members must
// stay in key order (candidate_id, evaluation_arm, task_id) so that the text matches what
// serializing the object would give.
RolloutRequestMemberTexts RolloutRequestMemberTexts::of_metadata(std::string_view candidate_id,
                                                                std::string_view task_id,
                                                                std::string_view evaluation_arm) {
  RolloutRequestMemberTexts out;
  // Braces, keys, colons, commas and value quotes come to 52 characters, so 64 covers them. Ids
  // that need escaping may outgrow the reservation, which costs a reallocation and nothing else.
  out.compact.reserve(candidate_id.size() + task_id.size() + evaluation_arm.size() + 64);
  out.compact.push_back('{');
  append_member(out.compact, "candidate_id", quarn_optimizer_platform::json::quoted(candidate_id));
  append_member(out.compact, "evaluation_arm",
                quarn_optimizer_platform::json::quoted(evaluation_arm));
  append_member(out.compact, "task_id", quarn_optimizer_platform::json::quoted(task_id));
  out.compact.push_back('}');
  // The profile keeps all three members as they are.
  out.normalized = out.compact;
  return out;
}

// Splices member texts that are already serialized into the compact and the normalized request,
// without parsing or rebuilding any of them. A new member has to be added at its place in key
// order, and to the normalized text as well unless the profile drops it.
RolloutRequestTexts rollout_request_texts(const RolloutRequestMemberTexts& candidate,
                                          const RolloutRequestMemberTexts& candidate_overlay,
                                          const RolloutRequestMemberTexts& metadata,
                                          const RolloutRequestMemberTexts& policy,
                                          const RolloutRequestMemberTexts& prompt_assertions,
                                          std::string_view rollout_id,
                                          std::string_view submission_mode,
                                          const RolloutRequestMemberTexts& task,
                                          std::string_view task_id) {
  const std::string rollout_id_text = quarn_optimizer_platform::json::quoted(rollout_id);
  const std::string submission_mode_text = quarn_optimizer_platform::json::quoted(submission_mode);
  const std::string task_id_text = quarn_optimizer_platform::json::quoted(task_id);
  RolloutRequestTexts out;
  // The extra 256 is room for the keys, the punctuation and the three quoted strings. It is a
  // hint: longer ids merely make the string grow.
  out.compact.reserve(candidate.compact.size() + candidate_overlay.compact.size() +
                      metadata.compact.size() + policy.compact.size() +
                      prompt_assertions.compact.size() + task.compact.size() + 256);
  // The normalized text has two members fewer, so the compact estimate is used for it too.
  out.normalized.reserve(out.compact.capacity());
  out.compact.push_back('{');
  out.normalized.push_back('{');
  // In key order, as the object is written. A text member is written (and
  // normalized) as its quoted text; the normalization drops the rollout id
  // (volatile) and the submission mode (a workspace key of the profile).
  append_member(out.compact, "candidate", candidate.compact);
  append_member(out.normalized, "candidate", candidate.normalized);
  append_member(out.compact, "candidate_overlay", candidate_overlay.compact);
  append_member(out.normalized, "candidate_overlay", candidate_overlay.normalized);
  append_member(out.compact, "metadata", metadata.compact);
  append_member(out.normalized, "metadata", metadata.normalized);
  append_member(out.compact, "policy", policy.compact);
  append_member(out.normalized, "policy", policy.normalized);
  append_member(out.compact, "prompt_assertions", prompt_assertions.compact);
  append_member(out.normalized, "prompt_assertions", prompt_assertions.normalized);
  // This member and the next go to the compact text alone. Two requests that differ just in
  // rollout id or submission mode therefore get the same normalized text, and the same identity if
  // the rest agrees.
  append_member(out.compact, "rollout_id", rollout_id_text);
  append_member(out.compact, "submission_mode", submission_mode_text);
  append_member(out.compact, "task", task.compact);
  append_member(out.normalized, "task", task.normalized);
  append_member(out.compact, "task_id", task_id_text);
  append_member(out.normalized, "task_id", task_id_text);
  out.compact.push_back('}');
  out.normalized.push_back('}');
  return out;
}

// The members of a rollout's materialization records that follow from the
// candidate's payload and the configuration alone, with what they were made
// from, for the few candidates whose rollouts were consumed last.
struct RolloutMaterializationParts {
  // Bounds the memory held by the run: making a ninth entry first drops the oldest one.
  static constexpr std::size_t kKeptCandidates = 8;

  // One kept entry. `payload` is the lookup key and the other fields are derived from it, so an
  // entry is not changed once it has been made.
  struct Candidate {
    engine::CandidatePayload payload;
    Json candidate_payload;
    // The request's members from the payload, by their texts.
    RolloutRequestMemberTexts candidate_payload_texts;
    RolloutRequestMemberTexts candidate_overlay;
    RolloutRequestMemberTexts prompt_assertions;
  };

  // What the parts of every candidate were made with.
  std::vector<std::string> target_modules;
  // Together with `target_modules`, the settings the kept entries were built under; a difference
  // in either makes them stale.
  quarn_optimizer_platform::config::PolicyConfig policy;
  RolloutRequestMemberTexts policy_record;
  // Forces the first call to set up `policy_record`. Without it, a configuration equal to the
  // default-constructed fields would look unchanged, and the policy text would stay empty and
  // break the request JSON.
  bool configured = false;
  std::vector<Candidate> candidates;  // the newest last

  // Whether the program last asked about has a lever beyond the prompt kinds.
  std::optional<prompt_program::PromptProgram> lever_program;
  // Meaningful once `lever_program` is set; it holds the answer for that program.
  bool lever_bundle = false;

  // Remembers one program, compared by value. Repeated calls with the same program skip building
  // the manifest, and a different program replaces the remembered answer.
  bool has_non_prompt_lever(const prompt_program::PromptProgram& program) {
    if (!lever_program || !(*lever_program == program)) {
      lever_bundle = program_has_non_prompt_lever(program);
      lever_program = program;
    }
    return lever_bundle;
  }

  // The parts of `payload` under `configuration`, made when not kept.
  const Candidate& of(const engine::CandidatePayload& payload,
                      const quarn_optimizer_platform::config::QuarnOptimizerConfig& configuration) {
    // Changed settings invalidate every entry at once, because an entry does not record which
    // settings it was made under.
    if (configuration.candidate.target_modules != target_modules ||
        !(configuration.policy == policy) || !configured) {
      configured = true;
      candidates.clear();
      target_modules = configuration.candidate.target_modules;
      policy = configuration.policy;
      // A disabled policy is written as null, so the request still has its `policy` member.
      policy_record = RolloutRequestMemberTexts::of(
          policy.enabled ? quarn_optimizer_platform::record::write_record(policy) : Json(nullptr));
    }
    // Matches by payload, not by candidate id, so candidates with equal payloads share an entry. A
    // hit does not move the entry, so eviction follows the order in which entries were made.
    for (const auto& kept : candidates) {
      if (kept.payload == payload) return kept;
    }
    // Evicts before adding, so the list stays within its limit. This invalidates references
    // returned by earlier calls.
    if (candidates.size() >= kKeptCandidates) candidates.erase(candidates.begin());
    prompt_program::CandidateOverlay overlay;
    overlay.candidate.fields = payload;
    Candidate made;
    made.payload = payload;
    made.candidate_payload = overlay.candidate.to_value();
    made.candidate_payload_texts = RolloutRequestMemberTexts::of(made.candidate_payload);
    made.candidate_overlay = RolloutRequestMemberTexts::of(overlay.to_json());
    made.prompt_assertions = RolloutRequestMemberTexts::of(
        prompt_assertions_for_candidate(payload, configuration));
    candidates.push_back(std::move(made));
    // The reference points into the vector and holds until the next call that makes an entry or
    // clears the list.
    return candidates.back();
  }
};

// Gathers the outcome of one rollout into the deferred write. When `rollout_payload_text` is given
// it is stored in place of `rollout_payload`, so it must be the text of that same payload; passing
// it spares a second serialization.
Status record_rollout_materialization_from_outcome(
    GepaRunContext& context, const GepaStepResources& resources,
    const engine::CandidateRecord& candidate, const Json& row, std::string_view stage,
    const Json& rollout_payload,
    const quarn_optimizer_platform::container_contract::RolloutResponse& response,
    const quarn_optimizer_platform::sensors::SensorFrame& frame, std::string_view cache_key,
    bool cache_hit, const std::string* rollout_payload_text) {
  const auto& configuration = context.config;
  // The identity comes from the row and serves as task id and example id in what follows. A row
  // without a usable identity ends the call before anything is queued.
  QUARN_TRY(const std::string identity,
            quarn_optimizer_platform::container_contract::task_identity(row));
  // Derived from run, candidate, stage and task, so recording the same outcome again yields the
  // same id in the request.
  const std::string rollout_id =
      deterministic_child_rollout_id(context.run_id(), candidate.candidate_id, stage,
                                             identity);
  // Made on first use and held by the context, so that later rollouts find the kept texts.
  if (!context.rollout_materialization) {
    context.rollout_materialization = std::make_shared<RolloutMaterializationParts>();
  }
  auto& parts = *context.rollout_materialization;
  // Stays valid to the end of this function: the lever check below, the one other call on `parts`,
  // leaves the candidate list alone.
  const auto& candidate_parts = parts.of(candidate.payload, configuration);
  const Json& candidate_payload = candidate_parts.candidate_payload;

  // The request is written as its texts alone: its members' texts are the
  // candidate's, kept between its rollouts, and the row's.
  quarn_optimizer_platform::workspace::RolloutEvaluationTexts texts;
  // Copied, not moved, because the kept entry has to serve the candidate's next rollouts.
  texts.candidate_payload = candidate_parts.candidate_payload_texts.compact;
  const RolloutRequestMemberTexts task = RolloutRequestMemberTexts::of(row);
  texts.task = task.compact;
  RolloutRequestTexts request = rollout_request_texts(
      candidate_parts.candidate_payload_texts, candidate_parts.candidate_overlay,
      RolloutRequestMemberTexts::of_metadata(candidate.candidate_id, identity,
                                             kPrimaryEvaluationArm),
      parts.policy_record, candidate_parts.prompt_assertions, rollout_id,
      rollout_submission_mode_for_request(configuration.gepa.rollout_submission_mode),
      task, resources.rollout_task_id);
  // Moves the compact half alone; `request.normalized` is still needed for the identity below.
  texts.request = std::move(request.compact);
  texts.rollout_payload = rollout_payload_text != nullptr
                             ? *rollout_payload_text
                             : quarn_optimizer_platform::json::write_compact(rollout_payload);

  // The entry's scores go to its row as their text alone.
  texts.objective_scores = quarn_optimizer_platform::record::codec_text(
      quarn_optimizer_platform::record::Codec<
          std::vector<quarn_optimizer_platform::sensors::ObjectiveScore>>{},
      frame.objective_scores);

  const auto& program = resources.program;
  const std::string& lever_version = candidate.lever_bundle.schema_version;
  const std::string& objective_set_hash = resources.objective_set.objective_set_hash;
  // Both branches pass the same four values; the lever check decides just which kind of identity
  // is made.
  const auto materialization_identity =
      parts.has_non_prompt_lever(program)
          ? data_models::RolloutMaterializationIdentity::lever_bundle(
                kAlgorithmId, program.program_id, lever_version, objective_set_hash)
          : data_models::RolloutMaterializationIdentity::prompt_overlay(
                kAlgorithmId, program.program_id, lever_version, objective_set_hash);

  // Both rows carry the same hashes of the candidate, the task and the
  // request, derived once.
  const auto derived = data_models::EvaluationCacheIdentity::from_parts_with_request_text(
      candidate_payload, texts.candidate_payload, row, texts.task, request.normalized, identity,
      materialization_identity);
  // This key is derived from the identity and is separate from the `cache_key` argument, which
  // both records keep as their platform cache key.
  const std::string cache_key_of_rows = derived.cache_key();

  data_models::MaterializationInput materialization;
  materialization.identity = materialization_identity;
  materialization.platform_cache_key = std::string(cache_key);
  materialization.candidate_id = candidate.candidate_id;
  materialization.example_id = identity;
  materialization.task_id = identity;
  materialization.split = frame.split;
  materialization.evaluation_stage = std::string(stage);
  // Says that the record was made, not how the rollout went; the rollout's own status is in the
  // metadata.
  materialization.status = "materialized";
  materialization.metadata = {
      {"cache_hit", cache_hit},
      {"rollout_status", frame.status},
      {"rollout_id", frame.rollout_id ? Json(*frame.rollout_id) : Json(nullptr)},
  };
  const auto materialization_record = data_models::MaterializationRecord::from_input(
      std::move(materialization), derived, cache_key_of_rows);

  data_models::EvaluationCacheInput cache;
  cache.identity = materialization_identity;
  // The response's id is preferred and the frame's is the fallback. With neither, the field stays
  // empty.
  cache.source_rollout_id = response.rollout_id ? response.rollout_id : frame.rollout_id;
  if (frame.trace_digest) cache.trace_ref = "trace_sha256:" + frame.trace_digest->sha256;
  cache.platform_cache_key = std::string(cache_key);
  cache.actionable_side_info = frame.actionable_side_info.value_or(Json(nullptr));
  cache.usage = frame.usage;
  cache.example_id = identity;
  cache.status = frame.status;
  cache.reward = frame.reward;
  cache.cache_hit = cache_hit;
  // Written with the checkpoint that follows the outcome's consumption: a
  // crash before it loses both, and the repeated step writes them again.
  quarn_optimizer_platform::workspace::defer_rollout_evaluation(
      context.workspace, context.run_id(), materialization_record,
      data_models::EvaluationCacheRecord::from_input(std::move(cache), derived,
                                                     cache_key_of_rows),
      std::move(texts));
  // Success means that the rows are queued, not that they have been written.
  return quarn_optimizer_platform::ok_status();
}

}  // namespace quarn_gepa
