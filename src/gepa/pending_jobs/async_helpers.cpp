// What the pipelined scheduler applies its staleness decisions with, and the
// small counts and selections it reads an evaluation's progress by.

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gepa/pending_jobs.hpp"
#include "gepa/evaluation.hpp"
#include "platform/levers.hpp"
#include "platform/prompt_program.hpp"
#include "platform/base/record.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::pending_jobs {

namespace config = quarn_optimizer_platform::config;
namespace error = quarn_optimizer_platform::error;
namespace record = quarn_optimizer_platform::record;
namespace text = quarn_optimizer_platform::text;

namespace {

std::uint64_t completed_examples(const std::vector<engine::RolloutScore>& scores,
                                 const std::vector<engine::FailedRolloutAttempt>& attempts) {
  std::set<std::string> examples;
  for (const auto& score : scores) examples.insert(score.example_id);
  for (const auto& attempt : attempts) examples.insert(attempt.example_id);
  return examples.size();
}

engine::CandidateRecord* find_candidate(std::vector<engine::CandidateRecord>& registry,
                                        std::string_view id) {
  for (auto& candidate : registry) {
    if (candidate.candidate_id == id) return &candidate;
  }
  return nullptr;
}

bool is_protected(const engine::CandidateRecord& candidate) {
  return candidate.status == engine::kStatusFullTrainEvaluated ||
         candidate.status == "rejected_full_train" || candidate.status == engine::kStatusAccepted;
}

void set_staleness(engine::CandidateRecord& candidate, Json staleness) {
  if (!candidate.acceptance_metadata.is_object()) candidate.acceptance_metadata = Json::object();
  candidate.acceptance_metadata["staleness"] = std::move(staleness);
}

Json item_staleness(std::string_view disposition, std::string_view reason,
                    const StaleItemDisposition& decision,
                    const planner::GepaAsyncLaneWorkItem& item) {
  Json staleness = Json::object();
  staleness["disposition"] = std::string(disposition);
  staleness["reason"] = std::string(reason);
  staleness["stale_gap"] = decision.stale_gap;
  staleness["current_pool_version"] = decision.current_pool_version;
  staleness["parent_pool_version"] = item.parent_pool_version;
  staleness["stage"] = item.stage;
  staleness["item_id"] = item.item_id;
  return staleness;
}

}  // namespace

Json merge_json_object(Json base, Json overlay) {
  if (!base.is_object()) base = Json::object();
  if (overlay.is_object()) {
    for (auto it = overlay.begin(); it != overlay.end(); ++it) base[it.key()] = std::move(it.value());
  }
  return base;
}

std::uint64_t active_rollout_completed_rows(const engine::GepaActiveEvaluation& active) {
  if (active.candidate_evaluations.empty()) {
    return std::min<std::uint64_t>(active.row_ids.size(),
                                   completed_examples(active.scores, active.failed_attempts));
  }
  std::uint64_t rows = 0;
  for (const auto& entry : active.candidate_evaluations) {
    rows += std::min<std::uint64_t>(entry.row_ids.size(),
                                    completed_examples(entry.scores, entry.failed_attempts));
  }
  return rows;
}

bool active_rollout_evaluation_complete(const engine::GepaActiveEvaluation& active) {
  if (active.candidate_evaluations.empty()) {
    return !active.row_ids.empty() &&
           completed_examples(active.scores, active.failed_attempts) >= active.row_ids.size();
  }
  for (const auto& entry : active.candidate_evaluations) {
    if (entry.row_ids.empty() ||
        completed_examples(entry.scores, entry.failed_attempts) < entry.row_ids.size()) {
      return false;
    }
  }
  return true;
}

std::vector<engine::CandidateRecord> reviewed_candidates(
    const std::vector<engine::CandidateRecord>& registry, const std::vector<std::string>& ids) {
  std::vector<engine::CandidateRecord> out;
  for (const auto& id : ids) {
    for (const auto& candidate : registry) {
      if (candidate.candidate_id == id) {
        out.push_back(candidate);
        break;
      }
    }
  }
  return out;
}

std::vector<engine::CandidateRecord> reflective_pool_candidates(
    const std::vector<engine::CandidateRecord>& registry, std::size_t limit) {
  const std::size_t wanted = std::max<std::size_t>(limit, 1);
  std::vector<engine::CandidateRecord> out;
  for (auto it = registry.rbegin(); it != registry.rend() && out.size() < wanted; ++it) {
    const bool evaluated = it->source == engine::kSeedSource ||
                           it->status == engine::kStatusFullTrainEvaluated ||
                           it->status == engine::kStatusAccepted;
    if (it->train_reward && !it->train_scores.empty() && evaluated) out.push_back(*it);
  }
  return out;
}

std::string reflective_patch_partial_id(std::uint64_t generation, std::string_view review_id) {
  return fmt::format("async:reflective_patch:candidate_minibatch:generation_{:03}:{}", generation,
                     review_id);
}

Result<ReflectiveStalenessVerdict> read_reflective_staleness_verdict(const Json& response) {
  const auto verdict_member = response.is_object() ? response.find("verdict") : response.end();
  if (!response.is_object() || verdict_member == response.end()) {
    return OptimizerError::proposer("reflective staleness reviewer response missing verdict");
  }
  const Json& verdict = *verdict_member;
  const auto member = [&verdict](std::string_view key) -> const Json* {
    if (!verdict.is_object()) return nullptr;
    const auto found = verdict.find(key);
    return found == verdict.end() ? nullptr : &*found;
  };
  const Json* word_member = member("verdict");
  if (word_member == nullptr) word_member = member("decision");
  const std::string word =
      word_member != nullptr && word_member->is_string()
          ? text::ascii_lowercase(text::trim_whitespace(word_member->get_ref<const std::string&>()))
          : std::string("accept");
  ReflectiveStalenessVerdict out;
  if (word == "accept" || word == "accept_as_is") {
    out.verdict = ReflectiveVerdict::Accept;
  } else if (word == "discard" || word == "drop") {
    out.verdict = ReflectiveVerdict::Discard;
  } else if (word == "patch" || word == "repair") {
    out.verdict = ReflectiveVerdict::Patch;
  } else {
    return OptimizerError::proposer("reflective staleness reviewer returned unsupported verdict " +
                                    text::quoted_literal(word));
  }
  const Json* reason = member("reason");
  out.review.reason = reason != nullptr && reason->is_string()
                          ? reason->get<std::string>()
                          : std::string("reflective reviewer did not provide a reason");

  const Json* payload = member("patched_payload");
  if (payload == nullptr) payload = member("payload");
  if (payload != nullptr && payload->is_object()) {
    // Every module's prompt is text; a payload that is not is refused whole
    // rather than registered as a candidate no container can render.
    auto source = record::json_value_source(*payload);
    auto modules = record::read_document(*source, record::MapCodec<std::string>{});
    if (!modules.ok()) {
      const auto* json_error = modules.error().get_if<error::JsonKind>();
      return OptimizerError::proposer(
          "reflective staleness reviewer returned invalid patched_payload: " +
          (json_error != nullptr ? json_error->error.message : modules.error().to_string()));
    }
    out.review.patched_payload = *payload;
  } else if (payload != nullptr && !payload->is_null()) {
    return OptimizerError::proposer(
        "reflective staleness reviewer patched_payload must be an object or null");
  }
  if (out.verdict == ReflectiveVerdict::Patch && !out.review.patched_payload) {
    return OptimizerError::proposer(
        "reflective staleness reviewer verdict patch requires patched_payload");
  }
  const Json* review_id = member("review_id");
  out.review.review_id = review_id != nullptr && review_id->is_string()
                             ? review_id->get<std::string>()
                             : planner::stable_gepa_id("gepa_review", {out.review.reason, word});
  const auto workspace = response.find("workspace");
  if (workspace != response.end() && workspace->is_string()) {
    out.review.reviewer_workspace = workspace->get<std::string>();
  }
  out.review.run_record = response;
  return out;
}

Status discard_stale_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                   const planner::GepaAsyncLaneWorkItem& item,
                                   const StaleItemDisposition& disposition) {
  std::optional<engine::GepaActiveEvaluation> taken = std::move(state.active_evaluation);
  state.active_evaluation.reset();
  std::vector<std::string> candidate_ids;
  if (taken) candidate_ids = planner::candidate_ids_for_active(*taken);
  if (candidate_ids.empty()) candidate_ids = item.candidate_ids;
  for (const auto& id : candidate_ids) {
    engine::CandidateRecord* candidate = find_candidate(state.candidates, id);
    if (candidate == nullptr || is_protected(*candidate)) continue;
    candidate->status = "discarded_stale";
    set_staleness(*candidate, item_staleness("discard", disposition.reason, disposition, item));
    QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), *candidate));
  }
  if (item.partial_id) state.cursor.pipeline_state.candidate_partials.erase(*item.partial_id);
  const auto& pipeline = context.config.gepa.pipeline;
  Json fields = Json::object();
  fields["item_id"] = item.item_id;
  fields["partial_id"] = quarn_optimizer_platform::json::optional_text(item.partial_id);
  fields["stage"] = item.stage;
  fields["generation"] = item.generation;
  fields["candidate_ids"] = quarn_optimizer_platform::json::array_of(candidate_ids);
  fields["parent_pool_version"] = item.parent_pool_version;
  fields["current_pool_version"] = disposition.current_pool_version;
  fields["stale_gap"] = disposition.stale_gap;
  fields["reason"] = disposition.reason;
  fields["policy"] = std::string(config::to_text(pipeline.staleness_policy));
  fields["mode"] = std::string(
      config::to_text(pipeline.mode.value_or(config::GepaPipelineMode::SyncSerial)));
  return context.events.emit("pipeline.stale_item.discarded", "Stale pipeline item discarded",
                             std::move(fields));
}

Status attach_staleness_acceptance_metadata(GepaRunContext& context,
                                            std::vector<engine::CandidateRecord>& registry,
                                            const planner::GepaAsyncLaneWorkItem& item,
                                            const StaleItemDisposition& disposition,
                                            const ReflectiveStalenessReview* review) {
  if (disposition.stale_gap == 0 && review == nullptr) return {};
  for (const auto& id : item.candidate_ids) {
    engine::CandidateRecord* candidate = find_candidate(registry, id);
    if (candidate == nullptr) continue;
    Json staleness = item_staleness("accept", review ? review->reason : disposition.reason,
                                    disposition, item);
    staleness["review_id"] = review ? Json(review->review_id) : Json(nullptr);
    staleness["reviewer_workspace"] =
        review ? quarn_optimizer_platform::json::optional_text(review->reviewer_workspace)
               : Json(nullptr);
    set_staleness(*candidate, std::move(staleness));
    QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), *candidate));
  }
  if (review == nullptr) return {};
  Json fields = Json::object();
  fields["review_id"] = review->review_id;
  fields["item_id"] = item.item_id;
  fields["verdict"] = "accept";
  fields["reason"] = review->reason;
  fields["candidate_ids"] = quarn_optimizer_platform::json::array_of(item.candidate_ids);
  fields["stale_gap"] = disposition.stale_gap;
  fields["workspace"] = quarn_optimizer_platform::json::optional_text(review->reviewer_workspace);
  return context.events.emit("pipeline.stale_item.reviewed",
                             "Stale pipeline item accepted by reviewer", std::move(fields));
}

Result<GepaAdvanceOutcome> requeue_reflective_patch_candidate(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const pipeline::GepaAsyncPipelinePlan& plan, const planner::GepaAsyncLaneWorkItem& item,
    std::uint64_t current_pool_version, std::uint64_t stale_gap,
    const ReflectiveStalenessReview& review, const ReflectivePatchLaneOps& lanes) {
  if (!review.patched_payload || !review.patched_payload->is_object()) {
    return OptimizerError::proposer("reflective patch verdict missing patched payload");
  }
  std::optional<std::string> parent;
  if (state.cursor.best_candidate_id &&
      find_candidate(state.candidates, *state.cursor.best_candidate_id) != nullptr) {
    parent = state.cursor.best_candidate_id;
  } else if (item.parent_candidate_id) {
    parent = item.parent_candidate_id;
  }
  if (!parent) {
    return OptimizerError::invariant(
        "reflective patch has no current best or stale parent candidate");
  }
  engine::CandidatePayload payload;
  for (const auto& [module, prompt] : review.patched_payload->items()) {
    if (!prompt.is_string()) {
      return OptimizerError::proposer(
          "reflective patch verdict missing patched payload");
    }
    payload[module] = prompt.get<std::string>();
  }

  for (const auto& id : item.candidate_ids) {
    engine::CandidateRecord* candidate = find_candidate(state.candidates, id);
    if (candidate == nullptr) continue;
    candidate->status = "patched_stale";
    Json staleness = Json::object();
    staleness["disposition"] = "patch";
    staleness["reason"] = review.reason;
    staleness["stale_gap"] = stale_gap;
    staleness["current_pool_version"] = current_pool_version;
    staleness["review_id"] = review.review_id;
    set_staleness(*candidate, std::move(staleness));
    QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), *candidate));
  }

  const std::uint64_t generation = state.cursor.generation;
  const std::string patched_id = candidate_id(payload);
  std::size_t patched_index = 0;
  bool found = false;
  for (std::size_t index = 0; index < state.candidates.size(); ++index) {
    if (state.candidates[index].candidate_id == patched_id) {
      patched_index = index;
      found = true;
      break;
    }
  }
  if (!found) {
    engine::CandidateRecord record;
    record.candidate_id = patched_id;
    record.payload = payload;
    record.lever_bundle = quarn_optimizer_platform::levers::LeverBundle::from_prompt_payload(
        patched_id, *parent, quarn_optimizer_platform::prompt_program::PromptCandidatePayload{payload});
    record.parent_id = *parent;
    record.source = std::string(engine::kStalenessPatchSource);
    record.status = std::string(engine::kStatusRegistered);
    record.acceptance_score = nullptr;
    record.acceptance_metadata = Json{{"generation", generation},
                                      {"proposal", review.run_record},
                                      {"staleness_review_id", review.review_id},
                                      {"staleness_patch_parent", *parent}};
    QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), record));
    QUARN_CHECK(record_candidate_registered(context, record, generation,
                                            Json{{"source", record.source},
                                                 {"parent_id", *parent},
                                                 {"generation", generation},
                                                 {"staleness_review_id", review.review_id}}));
    state.candidates.push_back(std::move(record));
    patched_index = state.candidates.size() - 1;
  }

  const auto& gepa = context.config.gepa;
  const std::vector<Json> rows =
      minibatch_rows(resources.minibatch_rows, gepa.batch_sampler, gepa.minibatch_size, generation,
                     item.proposal_index, gepa.proposals_per_generation);
  QUARN_TRY(engine::GepaActiveEvaluation active,
            engine::new_rollout_evaluation(engine::kStageCandidateMinibatch, patched_index, rows,
                                           generation, item.proposal_index));
  active.candidate_id = patched_id;
  active.parent_id = *parent;
  state.active_evaluation = std::move(active);

  const std::string partial_id = reflective_patch_partial_id(generation, review.review_id);
  QUARN_CHECK(lanes.upsert_partial_from_active(state, partial_id, "rollout", current_pool_version));
  state.cursor.pipeline_state.rollout_queue.push_back(lanes.work_item_from_active(
      *state.active_evaluation, "rollout", current_pool_version, partial_id));
  if (item.partial_id) state.cursor.pipeline_state.candidate_partials.erase(*item.partial_id);
  state.active_evaluation.reset();

  Json fields = Json::object();
  fields["review_id"] = review.review_id;
  fields["item_id"] = item.item_id;
  fields["stale_candidate_ids"] = quarn_optimizer_platform::json::array_of(item.candidate_ids);
  fields["patched_candidate_id"] = patched_id;
  fields["parent_candidate_id"] = *parent;
  fields["stale_gap"] = stale_gap;
  fields["workspace"] = quarn_optimizer_platform::json::optional_text(review.reviewer_workspace);
  QUARN_CHECK(context.events.emit("pipeline.stale_item.patched",
                                  "Stale pipeline item patched by reviewer", std::move(fields)));
  QUARN_CHECK(lanes.refresh_cursor_state(context, state, plan));
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase, "planned",
                                     "queued reflective staleness patch candidate"));
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::stage_entered(context.run_id(),
                                                 std::string(planner::as_str(state.cursor.phase)));
  outcome.message = fmt::format("{}, evaluate: reviewer patched stale work item {} as {}",
                                config::to_text(plan.mode), item.item_id, patched_id);
  return outcome;
}

}  // namespace quarn_gepa::pending_jobs
