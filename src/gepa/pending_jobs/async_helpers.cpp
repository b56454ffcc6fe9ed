// What the pipelined scheduler applies its staleness decisions with, and the
// small counts and selections it reads an evaluation's progress by.

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gepa/evaluation.hpp"
#include "gepa/pending_jobs.hpp"

namespace quarn_gepa::pending_jobs {

namespace config = quarn_optimizer_platform::config;

namespace {

// Scans in registry order, so the first record wins if an id repeats. The pointer reaches into the
// vector's own storage: edits through it change the registry, and it is good only until the vector
// grows or is reordered. An unknown id gives null, which both callers test for.
engine::CandidateRecord* find_candidate(std::vector<engine::CandidateRecord>& registry,
                                        std::string_view id) {
  for (auto& candidate : registry) {
    if (candidate.candidate_id == id) return &candidate;
  }
  return nullptr;
}

// A candidate in one of these states keeps its status and staleness record when an item that names
// it is discarded. It has already passed through a full train evaluation or been accepted, so a
// late item must not overwrite that result.
bool is_protected(const engine::CandidateRecord& candidate) {
  return candidate.status == engine::kStatusFullTrainEvaluated ||
         candidate.status == "rejected_full_train" || candidate.status == engine::kStatusAccepted;
}

void set_staleness(engine::CandidateRecord& candidate, Json staleness) {
  // Only a value that is not an object is replaced. An existing object keeps its other keys, and
  // just its "staleness" entry is overwritten.
  if (!candidate.acceptance_metadata.is_object()) candidate.acceptance_metadata = Json::object();
  candidate.acceptance_metadata["staleness"] = std::move(staleness);
}

// Discard and accept both build their record here, so the two carry the same base keys. The reason
// is passed apart from the decision because a reviewer's reason can take its place.
Json item_staleness(std::string_view disposition, std::string_view reason,
                    const engine::GepaStaleItemDecision& decision,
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

// The merge is shallow and the overlay wins: {"a":1,"b":{"c":2}} with {"b":{"d":3}} gives
// {"a":1,"b":{"d":3}}. A base that is not an object counts as empty, and such an overlay is
// ignored.
Json merge_json_object(Json base, Json overlay) {
  if (!base.is_object()) base = Json::object();
  if (overlay.is_object()) {
    // The values can be moved out because the overlay was taken by value and belongs to this call.
    for (auto it = overlay.begin(); it != overlay.end(); ++it) base[it.key()] = std::move(it.value());
  }
  return base;
}

// Both are asked at every chunk of a pipelined evaluation: they read the
// evaluation's kept done ids, which take in only what was added since.
std::uint64_t active_rollout_completed_rows(const engine::GepaActiveEvaluation& active) {
  // With no per-candidate entries, the rows and scores on the evaluation itself are the ones
  // counted. Once there are entries, only theirs count.
  if (active.candidate_evaluations.empty()) {
    return std::min<std::uint64_t>(
        active.row_ids.size(),
        active.done_ids.done_count(active.row_ids, active.scores, active.failed_attempts));
  }
  std::uint64_t rows = 0;
  for (const auto& entry : active.candidate_evaluations) {
    // The cap is applied to each entry before adding, so a surplus in one cannot hide missing rows
    // in another. Two entries of 4 rows with done counts 5 and 2 give 4 + 2 = 6, not 7.
    rows += std::min<std::uint64_t>(
        entry.row_ids.size(),
        entry.done_ids.done_count(entry.row_ids, entry.scores, entry.failed_attempts));
  }
  return rows;
}

// Chooses between the evaluation and its entries just as the row count does. With entries, the
// first incomplete one settles the answer.
bool active_rollout_evaluation_complete(const engine::GepaActiveEvaluation& active) {
  if (active.candidate_evaluations.empty()) {
    return active.done_ids.complete(active.row_ids, active.scores, active.failed_attempts);
  }
  for (const auto& entry : active.candidate_evaluations) {
    if (!entry.done_ids.complete(entry.row_ids, entry.scores, entry.failed_attempts)) return false;
  }
  return true;
}

// The result follows the order of the ids, not of the registry, and holds copies. An unknown id is
// skipped and a repeated one is copied again, so the result's length can differ from the number of
// ids and positions need not line up.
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

// Walks the registry from its end, so the records added last come first. The size test counts only
// candidates that were taken, so unsuitable ones do not use up the limit.
std::vector<engine::CandidateRecord> reflective_pool_candidates(
    const std::vector<engine::CandidateRecord>& registry, std::size_t limit) {
  // A limit of 0 is read as 1, so a suitable candidate is still returned when there is one.
  const std::size_t wanted = std::max<std::size_t>(limit, 1);
  std::vector<engine::CandidateRecord> out;
  for (auto it = registry.rbegin(); it != registry.rend() && out.size() < wanted; ++it) {
    // The seed qualifies by its source whatever its status. It still needs a train reward and at
    // least one train score, like the others.
    const bool evaluated = it->source == engine::kSeedSource ||
                           it->status == engine::kStatusFullTrainEvaluated ||
                           it->status == engine::kStatusAccepted;
    if (it->train_reward && !it->train_scores.empty() && evaluated) out.push_back(*it);
  }
  return out;
}

// The id depends only on its two inputs, so the same review in the same generation gives the same
// key. Generation 7 with review "r1" ends in "generation_007:r1"; a generation above 999 simply
// takes more digits.
std::string reflective_patch_partial_id(std::uint64_t generation, std::string_view review_id) {
  return fmt::format("async:reflective_patch:candidate_minibatch:generation_{:03}:{}", generation,
                     review_id);
}

// Clears the active evaluation, marks its candidates, drops the item's partial and reports the
// discard last. The event therefore follows the snapshot writes and the change to the pipeline
// state.
Status discard_stale_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                   const planner::GepaAsyncLaneWorkItem& item,
                                   const engine::GepaStaleItemDecision& disposition) {
  // A moved-from optional still holds a value, so the reset is what makes the state show no active
  // evaluation.
  std::optional<engine::GepaActiveEvaluation> taken = std::move(state.active_evaluation);
  state.active_evaluation.reset();
  // The item's result is dropped, not the rollouts it ran: those were charged.
  if (taken) fold_set_aside_evaluation_into_run_totals(state, *taken);
  std::vector<std::string> candidate_ids;
  if (taken) candidate_ids = planner::candidate_ids_for_active(*taken);
  // The evaluation's own ids come first. The item's list stands in when nothing was active or the
  // evaluation names no candidate.
  if (candidate_ids.empty()) candidate_ids = item.candidate_ids;
  for (const auto& id : candidate_ids) {
    engine::CandidateRecord* candidate = find_candidate(state.candidates, id);
    // Skipped candidates still appear in the event's "candidate_ids", which lists those the item
    // named rather than those that were changed.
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

// Does nothing for an item that is neither stale nor reviewed. A gap without a review marks the
// candidates but emits no event; a review does both, even at gap 0.
Status attach_staleness_acceptance_metadata(GepaRunContext& context,
                                            std::vector<engine::CandidateRecord>& registry,
                                            const planner::GepaAsyncLaneWorkItem& item,
                                            const engine::GepaStaleItemDecision& disposition,
                                            const planner::ReflectiveStalenessVerdict* review) {
  if (disposition.stale_gap == 0 && review == nullptr) return {};
  for (const auto& id : item.candidate_ids) {
    engine::CandidateRecord* candidate = find_candidate(registry, id);
    if (candidate == nullptr) continue;
    Json staleness = item_staleness("accept", review ? review->reason : disposition.reason,
                                    disposition, item);
    // Without a review, both reviewer keys are written as null rather than left out, so the record
    // has the same keys in either case.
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

}  // namespace quarn_gepa::pending_jobs
