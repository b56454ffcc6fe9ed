// Speculative release: the finished, promising candidates of a grouped
// evaluation go to the evaluate lane before the slowest candidate of the
// group is done, while the rest keeps running as the group's tail.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "gepa/evaluation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/pipeline/internal.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "gepa/evaluation/stage_finalization.hpp"

namespace quarn_gepa::pipeline {

namespace {

// Stands for "no reward yet". It compares below every finite mean, so a missing best can be beaten
// by any real reward, and std::max drops it as soon as one entry has a mean.
constexpr double kNoValue = -std::numeric_limits<double>::infinity();

// Works for a whole evaluation and for one entry of a group, since both carry done_ids, row_ids,
// scores and failed_attempts. The count is capped at the number of rows, so a share worked out
// from it cannot pass 1.
template <class Evaluation>
std::uint64_t completed_rows_of(const Evaluation& evaluation) {
  return std::min<std::uint64_t>(
      evaluation.done_ids.done_count(evaluation.row_ids, evaluation.scores,
                                     evaluation.failed_attempts),
      evaluation.row_ids.size());
}

bool group_finished(const engine::GepaActiveEvaluation& active) {
  // Without entries the evaluation is judged by its own rows. An empty row list counts as
  // unfinished, because 0 >= 0 would otherwise pass for done.
  if (active.candidate_evaluations.empty()) {
    return !active.row_ids.empty() && completed_rows_of(active) >= active.row_ids.size();
  }
  for (const auto& entry : active.candidate_evaluations) {
    if (!candidate_evaluation_complete(entry)) return false;
  }
  return true;
}

// Zero rollouts give kNoValue instead of 0/0, whose NaN would make each later comparison false. A
// sum of 3.0 over 4 rollouts gives 0.75.
double mean_reward(double reward_sum, std::uint64_t rollout_count) {
  return rollout_count == 0 ? kNoValue : reward_sum / static_cast<double>(rollout_count);
}

// The evaluation judged as one entry of a group, with its own fields.
engine::GepaActiveCandidateEvaluation as_entry(const engine::GepaActiveEvaluation& active) {
  // done_ids is not carried over. The comparison with the parent does not read it, but
  // completed_rows_of does, so this entry suits the former and not the latter.
  engine::GepaActiveCandidateEvaluation entry;
  entry.candidate_id = active.candidate_id.value_or("");
  entry.candidate_index = active.candidate_index.value_or(0);
  entry.generation = active.generation;
  entry.proposal_index = active.proposal_index;
  entry.row_ids = active.row_ids;
  entry.parent_id = active.parent_id;
  entry.scores = active.scores;
  entry.failed_attempts = active.failed_attempts;
  entry.reward_sum = active.reward_sum;
  entry.rollout_count = active.rollout_count;
  return entry;
}

}  // namespace

std::optional<engine::GepaActiveEvaluation> speculative_release_active(
    const engine::GepaActiveEvaluation& active) {
  // An evaluation without entries is all or nothing: it comes back whole when finished, else not
  // at all. maybe_enqueue_speculative_evaluate_item turns finished groups away before it calls
  // this, so for that caller such an evaluation ends here with no release.
  if (active.candidate_evaluations.empty()) {
    if (group_finished(active)) return active;
    return std::nullopt;
  }
  auto complete = completed_candidate_evaluations(active.candidate_evaluations);
  if (complete.empty()) return std::nullopt;
  // The caller's group stays untouched. The copy keeps the completed entries alone, and its
  // row_ids are rebuilt from them so that rows wanted only by the tail drop out. The keys must be
  // taken before complete is moved from. All other fields keep the group's values.
  engine::GepaActiveEvaluation released = active;
  released.row_ids = candidate_row_keys(complete);
  released.candidate_evaluations = std::move(complete);
  return released;
}

// Compares the entry's mean so far with its parent's reward on the minibatch rows. The test is
// strict: 3.0 over 4 rollouts is 0.75, which passes against a parent at 0.5 but not against one at
// 0.75.
Result<bool> candidate_partial_minibatch_exceeds_parent(
    const GepaRunContext& context, const std::vector<engine::CandidateRecord>& candidates,
    const std::vector<Json>& task_rows, const engine::GepaActiveCandidateEvaluation& entry) {
  // Keeps the division at the end from meeting zero. It also comes before the registry checks, so
  // an entry that has not started yields false and not an error.
  if (entry.rollout_count == 0) return false;
  if (entry.candidate_index >= candidates.size()) {
    return OptimizerError::invariant(fmt::format(
        "candidate minibatch index {} is outside candidate registry", entry.candidate_index));
  }
  // The entry's own parent wins, and the registry record is only the fallback. Having neither is
  // an error, because there would be no threshold to compare with.
  std::optional<std::string> parent_id = entry.parent_id;
  if (!parent_id) parent_id = candidates[static_cast<std::size_t>(entry.candidate_index)].parent_id;
  if (!parent_id) {
    return OptimizerError::invariant("candidate minibatch speculative threshold missing parent");
  }
  const engine::CandidateRecord* parent = nullptr;
  for (const auto& candidate : candidates) {
    if (candidate.candidate_id == *parent_id) {
      parent = &candidate;
      break;
    }
  }
  if (parent == nullptr) {
    return OptimizerError::invariant(fmt::format(
        "candidate minibatch speculative threshold parent {} is missing", *parent_id));
  }
  const auto& gepa = context.config.gepa;
  // The rows are drawn again from the sampler settings, generation and proposal index, not read
  // from entry.row_ids. These arguments must stay in step with the ones that chose the candidate's
  // minibatch, or parent and candidate are compared on different rows.
  const std::vector<Json> rows =
      minibatch_rows(task_rows, gepa.batch_sampler, gepa.minibatch_size, entry.generation,
                     entry.proposal_index, gepa.proposals_per_generation);
  QUARN_TRY(const auto parent_reward,
            parent_minibatch_reward_for_rows(parent->sensor_frames, rows,
                                             context.config.taskset.train_split));
  // A parent without a reward for these rows sets no threshold, so the candidate is not called
  // better.
  if (!parent_reward) return false;
  return *parent_reward < entry.reward_sum / static_cast<double>(entry.rollout_count);
}

// Decides whether a release is worth making, with a rule for each stage. Stages other than the two
// named here yield false.
Result<bool> speculative_partial_exceeds_threshold(const GepaRunContext& context,
                                                   const GepaRunState& state,
                                                   const std::vector<Json>& task_rows,
                                                   const engine::GepaActiveEvaluation& releasable) {
  if (releasable.stage == "candidate_minibatch") {
    if (releasable.candidate_evaluations.empty()) {
      return candidate_partial_minibatch_exceeds_parent(context, state.candidates, task_rows,
                                                        as_entry(releasable));
    }
    // One entry that beats its parent is enough to release all the completed ones. The search
    // stops there, so later entries are not checked, and an error from an earlier entry ends it
    // too.
    for (const auto& entry : releasable.candidate_evaluations) {
      QUARN_TRY(const bool exceeds, candidate_partial_minibatch_exceeds_parent(
                                        context, state.candidates, task_rows, entry));
      if (exceeds) return true;
    }
    return false;
  }
  if (releasable.stage == "candidate_full_train") {
    double best = kNoValue;
    // best stays at kNoValue when there is no best index, when the index lies outside the
    // registry, or when that candidate has no train reward. Any finite mean then passes.
    if (const auto index = state.best_train_candidate_index;
        index && *index < state.candidates.size() && state.candidates[*index].train_reward) {
      best = *state.candidates[*index].train_reward;
    }
    double current = kNoValue;
    if (releasable.candidate_evaluations.empty()) {
      current = mean_reward(releasable.reward_sum, releasable.rollout_count);
    } else {
      for (const auto& entry : releasable.candidate_evaluations) {
        if (entry.rollout_count == 0) continue;
        current = std::max(current, mean_reward(entry.reward_sum, entry.rollout_count));
      }
    }
    // A tie is enough here, unlike the strict minibatch test: a best of 0.75 and a current mean of
    // 0.75 give a release.
    return best <= current;
  }
  return false;
}

// Runs through its gates first and changes the pipeline state only once all have passed, so a
// false result leaves the state as it was. A true result means that the partial, the queue item
// and the release record are all in place.
Result<bool> maybe_enqueue_speculative_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                                     const std::vector<Json>& task_rows,
                                                     const GepaAsyncPipelinePlan& plan,
                                                     const std::string& source_partial_id,
                                                     std::uint64_t pool_version,
                                                     const engine::GepaActiveEvaluation& group) {
  if (plan.mode != GepaPipelineMode::FlashEvolve || !plan.speculative_completion.enabled) {
    return false;
  }
  if (group.stage == "heldout" || group_finished(group)) return false;
  if (group.stage != "candidate_full_train" && group.stage != "candidate_minibatch") return false;
  auto& pipeline = state.cursor.pipeline_state;
  // A source partial is released at most once. The record pushed at the end of this function is
  // what this scan finds, and the mark in the source's metadata below is a second witness to the
  // same fact.
  for (const auto& release : pipeline.speculative_releases) {
    if (release.source_partial_id == source_partial_id) return false;
  }
  const auto source = pipeline.candidate_partials.find(source_partial_id);
  if (source != pipeline.candidate_partials.end() && source->second.metadata.is_object()) {
    const auto marked = source->second.metadata.find("speculative_release_id");
    if (marked != source->second.metadata.end() && marked->is_string()) return false;
  }
  // Rows of unfinished entries count as well. With two candidates of 4 rows, 4 and 2 of them done,
  // the share is 6/8 = 0.75. An alpha of 0.75 lets that through and 0.8 does not.
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  if (group.candidate_evaluations.empty()) {
    completed = completed_rows_of(group);
    total = group.row_ids.size();
  } else {
    for (const auto& entry : group.candidate_evaluations) {
      completed += completed_rows_of(entry);
      total += entry.row_ids.size();
    }
  }
  const double alpha = plan.speculative_completion.alpha;
  if (total == 0 || static_cast<double>(completed) / static_cast<double>(total) < alpha) {
    return false;
  }
  auto releasable = speculative_release_active(group);
  // The share can reach alpha while no single candidate is complete, for example with 3 of 4 rows
  // done in each. There is then nothing to release yet.
  if (!releasable) return false;
  QUARN_TRY(const bool promising,
            speculative_partial_exceeds_threshold(context, state, task_rows, *releasable));
  if (!promising) return false;

  const std::string release_id =
      planner::speculative_release_id(source_partial_id, completed, total);
  // The released part needs a key of its own in candidate_partials, since the tail keeps its entry
  // under source_partial_id.
  const std::string evaluate_partial_id =
      fmt::format("{}:speculative:{}", source_partial_id, release_id);
  engine::GepaActiveEvaluation released = std::move(*releasable);
  // The copy brought the group's job, effect and reservation ids along. They are cleared so that
  // the released partial does not point at work that goes on for the tail.
  released.planned_job_id.reset();
  released.effect_id.reset();
  released.reservation_id.reset();
  const std::vector<std::string> candidate_ids = planner::candidate_ids_for_active(released);
  const Json release_metadata = {{"speculative_release", true},
                                 {"release_id", release_id},
                                 {"source_partial_id", source_partial_id},
                                 {"completed_rows", completed},
                                 {"total_rows", total},
                                 {"alpha", alpha}};

  GepaAsyncCandidatePartial partial;
  partial.partial_id = evaluate_partial_id;
  partial.lane = "evaluate";
  partial.stage = released.stage;
  partial.generation = released.generation;
  partial.parent_pool_version = pool_version;
  partial.parent_candidate_id = released.candidate_id ? released.candidate_id : released.parent_id;
  partial.candidate_ids = candidate_ids;
  partial.active_evaluation = planner::GepaParkedEvaluation(released);
  partial.proposal_queue = nullptr;
  partial.metadata = release_metadata;
  pipeline.candidate_partials[evaluate_partial_id] = std::move(partial);

  GepaAsyncLaneWorkItem item;
  item.item_id = evaluate_partial_id;
  item.partial_id = evaluate_partial_id;
  item.lane = "evaluate";
  item.stage = released.stage;
  item.generation = released.generation;
  item.proposal_index = released.proposal_index;
  // The parent comes first here and the candidate is the fallback, the reverse of the choice made
  // for the partial above.
  item.parent_candidate_id = released.parent_id ? released.parent_id : released.candidate_id;
  item.parent_pool_version = pool_version;
  // Both versions start out equal, which is why the stale gap below is 0.
  item.current_pool_version = pool_version;
  item.stale_gap = 0;
  item.candidate_ids = candidate_ids;
  item.status = "speculative_release";
  item.metadata = release_metadata;
  pipeline.evaluate_queue.push_back(std::move(item));

  // Only the metadata marks the source as a tail; its evaluation is not narrowed here. If the
  // source has no partial, the mark is skipped and the release record alone prevents a second
  // release.
  if (const auto tail = pipeline.candidate_partials.find(source_partial_id);
      tail != pipeline.candidate_partials.end()) {
    tail->second.metadata = pending_jobs::merge_json_object(
        std::move(tail->second.metadata),
        Json{{"speculative_tail", true},
             {"speculative_release_id", release_id},
             {"speculative_evaluate_partial_id", evaluate_partial_id}});
  }
  planner::GepaSpeculativeReleaseRecord record;
  record.release_id = release_id;
  record.source_partial_id = source_partial_id;
  record.evaluate_partial_id = evaluate_partial_id;
  record.stage = released.stage;
  record.generation = released.generation;
  record.candidate_ids = candidate_ids;
  record.completed_rows = completed;
  record.total_rows = total;
  record.alpha = alpha;
  pipeline.speculative_releases.push_back(record);
  // The state has already changed at this point, so an error from the event is returned with the
  // release still queued and recorded.
  QUARN_CHECK(context.events.emit(
      "pipeline.speculative_release.enqueued", "Speculative pipeline release enqueued",
      Json{{"release_id", release_id},
           {"source_partial_id", source_partial_id},
           {"evaluate_partial_id", evaluate_partial_id},
           {"stage", record.stage},
           {"generation", record.generation},
           {"candidate_ids", quarn_optimizer_platform::json::array_of(candidate_ids)},
           {"completed_rows", completed},
           {"total_rows", total},
           {"alpha", alpha}}));
  return true;
}

}  // namespace quarn_gepa::pipeline
