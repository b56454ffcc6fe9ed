#include "gepa/evaluation.hpp"

#include <string>

#include "gepa/engine/evaluation_planning.hpp"
#include "platform/base/record.hpp"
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
  const auto manifest = levers::LeverManifest::from_prompt_program(program);
  for (const auto& lever : manifest.levers) {
    if (!levers::is_prompt_kind(lever.kind)) return true;
  }
  return false;
}

}  // namespace

// The members of a rollout's materialization records that follow from the
// candidate's payload and the configuration alone, with what they were made
// from, for the few candidates whose rollouts were consumed last.
struct RolloutMaterializationParts {
  static constexpr std::size_t kKeptCandidates = 8;

  struct Candidate {
    engine::CandidatePayload payload;
    Json candidate_payload;
    std::string candidate_payload_text;
    Json candidate_overlay;
    Json prompt_assertions;
  };

  // What the parts of every candidate were made with.
  std::vector<std::string> target_modules;
  quarn_optimizer_platform::config::PolicyConfig policy;
  Json policy_record;
  bool configured = false;
  std::vector<Candidate> candidates;  // the newest last

  // The parts of `payload` under `configuration`, made when not kept.
  const Candidate& of(const engine::CandidatePayload& payload,
                      const quarn_optimizer_platform::config::QuarnOptimizerConfig& configuration) {
    if (configuration.candidate.target_modules != target_modules ||
        !(configuration.policy == policy) || !configured) {
      configured = true;
      candidates.clear();
      target_modules = configuration.candidate.target_modules;
      policy = configuration.policy;
      policy_record = policy.enabled ? quarn_optimizer_platform::record::write_record(policy)
                                     : Json(nullptr);
    }
    for (const auto& kept : candidates) {
      if (kept.payload == payload) return kept;
    }
    if (candidates.size() >= kKeptCandidates) candidates.erase(candidates.begin());
    prompt_program::CandidateOverlay overlay;
    overlay.candidate.fields = payload;
    Candidate made;
    made.payload = payload;
    made.candidate_payload = overlay.candidate.to_value();
    made.candidate_payload_text =
        quarn_optimizer_platform::json::write_compact(made.candidate_payload);
    made.candidate_overlay = overlay.to_json();
    made.prompt_assertions = engine::prompt_assertions_for_candidate(payload, configuration);
    candidates.push_back(std::move(made));
    return candidates.back();
  }
};

Status record_rollout_materialization_from_outcome(
    GepaRunContext& context, const GepaStepResources& resources,
    const engine::CandidateRecord& candidate, const Json& row, std::string_view stage,
    const Json& rollout_payload,
    const quarn_optimizer_platform::container_contract::RolloutResponse& response,
    const quarn_optimizer_platform::sensors::SensorFrame& frame, std::string_view cache_key,
    bool cache_hit) {
  const auto& configuration = context.config;
  QUARN_TRY(const std::string identity,
            quarn_optimizer_platform::container_contract::task_identity(row));
  const std::string rollout_id =
      engine::deterministic_child_rollout_id(context.run_id(), candidate.candidate_id, stage,
                                             identity);
  if (!context.rollout_materialization) {
    context.rollout_materialization = std::make_shared<RolloutMaterializationParts>();
  }
  auto& parts = *context.rollout_materialization;
  const auto& candidate_parts = parts.of(candidate.payload, configuration);
  const Json& candidate_payload = candidate_parts.candidate_payload;

  Json request = Json::object();
  request["candidate"] = candidate_payload;
  request["candidate_overlay"] = candidate_parts.candidate_overlay;
  request["metadata"] = Json{{"candidate_id", candidate.candidate_id},
                             {"task_id", identity},
                             {"evaluation_arm", engine::kPrimaryEvaluationArm}};
  request["policy"] = parts.policy_record;
  request["prompt_assertions"] = candidate_parts.prompt_assertions;
  request["rollout_id"] = rollout_id;
  request["submission_mode"] =
      engine::rollout_submission_mode_for_request(configuration.gepa.rollout_submission_mode);
  request["task"] = row;
  request["task_id"] = resources.rollout_task_id;

  // The large values are written once, for the rows' columns, their record
  // texts and the hashes alike; the records leave them out.
  quarn_optimizer_platform::workspace::RolloutEvaluationTexts texts;
  texts.candidate_payload = candidate_parts.candidate_payload_text;
  texts.task = quarn_optimizer_platform::json::write_compact(row);
  texts.request = quarn_optimizer_platform::json::write_compact_with(
      request, {{"candidate", texts.candidate_payload}, {"task", texts.task}});
  texts.rollout_payload = quarn_optimizer_platform::json::write_compact(rollout_payload);

  Json objective_scores = Json::array();
  for (const auto& score : frame.objective_scores) objective_scores.push_back(score.to_json());

  const auto& program = resources.program;
  const std::string& lever_version = candidate.lever_bundle.schema_version;
  const std::string& objective_set_hash = resources.objective_set.objective_set_hash;
  const auto materialization_identity =
      program_has_non_prompt_lever(program)
          ? data_models::RolloutMaterializationIdentity::lever_bundle(
                engine::kAlgorithmId, program.program_id, lever_version, objective_set_hash)
          : data_models::RolloutMaterializationIdentity::prompt_overlay(
                engine::kAlgorithmId, program.program_id, lever_version, objective_set_hash);

  // Both rows carry the same hashes of the candidate, the task and the
  // request, derived once.
  const auto derived = data_models::EvaluationCacheIdentity::from_parts(
      candidate_payload, texts.candidate_payload, row, texts.task, request, identity,
      materialization_identity);
  const std::string cache_key_of_rows = derived.cache_key();

  data_models::MaterializationInput materialization;
  materialization.identity = materialization_identity;
  materialization.platform_cache_key = std::string(cache_key);
  materialization.candidate_id = candidate.candidate_id;
  materialization.example_id = identity;
  materialization.task_id = identity;
  materialization.split = frame.split;
  materialization.evaluation_stage = std::string(stage);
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
  cache.source_rollout_id = response.rollout_id ? response.rollout_id : frame.rollout_id;
  if (frame.trace_digest) cache.trace_ref = "trace_sha256:" + frame.trace_digest->sha256;
  cache.platform_cache_key = std::string(cache_key);
  cache.objective_scores = std::move(objective_scores);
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
      texts);
  return quarn_optimizer_platform::ok_status();
}

}  // namespace quarn_gepa
