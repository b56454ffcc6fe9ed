// The toolkit every lane of the scheduler names, finds, parks and restores
// its work with. Nothing here does I/O; callers persist the run state.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "gepa/evaluation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/evaluation/stage_finalization.hpp"

namespace quarn_gepa::pipeline {

namespace {

// A template because a whole evaluation and a single candidate entry carry the same row_ids,
// done_ids, scores and failed_attempts fields. Both kinds are therefore judged by one rule.
template <class Evaluation>
bool evaluation_complete(const Evaluation& evaluation) {
  return evaluation.done_ids.complete(evaluation.row_ids, evaluation.scores,
                                      evaluation.failed_attempts);
}

// An evaluation with candidate entries is finished only when every entry is. Its own top-level
// rows are consulted only when it has no entries.
bool active_finished(const engine::GepaActiveEvaluation& active) {
  if (active.candidate_evaluations.empty()) return evaluation_complete(active);
  return std::all_of(active.candidate_evaluations.begin(), active.candidate_evaluations.end(),
                     [](const auto& entry) { return evaluation_complete(entry); });
}

}  // namespace

// Lane "rollout" and id "p1" give "async:rollout:p1". The lane is part of the id, so leases on two
// lanes for the same work do not share an id.
std::string async_lease_id(std::string_view lane, std::string_view id) {
  return fmt::format("async:{}:{}", lane, id);
}

std::string async_partial_id(std::string_view stage, std::uint64_t generation) {
  return planner::async_partial_id(stage, generation);
}

// Picks an id that no parked partial holds, without reserving it. The caller has to park under the
// id before asking again, or a second group of the same generation and first proposal gets the
// same answer.
std::string async_new_group_partial_id(const GepaAsyncPipelineCursorState& state,
                                       const engine::GepaActiveEvaluation& active) {
  const auto& partials = state.candidate_partials;
  std::string id = async_partial_id(active.stage, active.generation);
  if (!partials.contains(id)) return id;
  // Two groups of one generation run side by side when the in-flight limit
  // splits its proposals; the proposals a group took are its own.
  const std::uint64_t first_proposal = active.candidate_evaluations.empty()
                                           ? active.proposal_index
                                           : active.candidate_evaluations.front().proposal_index;
  // With first proposal 4 the id gains ":proposal_004". If that is taken too, the loop tries
  // ":proposal_004:2", then ":proposal_004:3". Each try is built from `later` rather than from the
  // last `id`, so the suffixes do not pile up as ":2:3".
  const std::string later = fmt::format("{}:proposal_{:03}", id, first_proposal);
  id = later;
  for (std::uint64_t n = 2; partials.contains(id); ++n) id = fmt::format("{}:{}", later, n);
  return id;
}

std::uint64_t async_first_unscored_row_index(const engine::GepaActiveEvaluation& active) {
  if (active.candidate_evaluations.empty()) {
    return active.done_ids.next_unscored(active.row_ids, active.scores, active.failed_attempts);
  }
  // The group's position is that of its least advanced entry: entries at rows 5 and 3 give 3. The
  // starting maximum is always replaced, since the entry list is known to be non-empty here.
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (const auto& entry : active.candidate_evaluations) {
    first = std::min(first,
                     entry.done_ids.next_unscored(entry.row_ids, entry.scores, entry.failed_attempts));
  }
  return first;
}

// The id depends on the evaluation's progress at the time of the call as well as on the rows, so
// compute it before merging outcomes that move the first unscored row. A row without a readable
// example id fails the whole call.
Result<std::string> async_rollout_chunk_id(const engine::GepaActiveEvaluation& active,
                                           const std::vector<Json>& rows) {
  std::vector<std::string> example_ids;
  example_ids.reserve(rows.size());
  for (const auto& row : rows) {
    QUARN_TRY(auto id, engine::row_example_id(row));
    example_ids.push_back(std::move(id));
  }
  return planner::async_rollout_chunk_id(active, async_first_unscored_row_index(active),
                                         example_ids);
}

// Counts rollout leases only; leases of other lanes in the same map are skipped.
std::uint64_t async_lane_lease_count(const GepaAsyncPipelineCursorState& state) {
  std::uint64_t count = 0;
  for (const auto& [key, lease] : state.lane_leases) {
    if (lease.lane == "rollout") ++count;
  }
  return count;
}

bool async_job_has_lane_lease(const GepaAsyncPipelineCursorState& state, std::string_view job_id) {
  return planner::has_lease_for_job(state.lane_leases, job_id);
}

// A stage counts as pending if it is named by a parked partial, an item in either queue, or a
// lease, since work moves between these places. The evaluation currently active in the run state
// is not looked at, and an empty stage list gives false.
bool async_stage_work_pending(const GepaAsyncPipelineCursorState& state,
                              const std::vector<std::string_view>& stages) {
  const auto named = [&](std::string_view stage) {
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
  };
  for (const auto& [id, partial] : state.candidate_partials) {
    if (named(partial.stage)) return true;
  }
  for (const auto* queue : {&state.rollout_queue, &state.evaluate_queue}) {
    for (const auto& item : *queue) {
      if (named(item.stage)) return true;
    }
  }
  for (const auto& [key, lease] : state.lane_leases) {
    if (named(lease.stage)) return true;
  }
  return false;
}

GepaAsyncLaneWorkItem async_work_item_from_active(const engine::GepaActiveEvaluation& active,
                                                  std::string_view lane,
                                                  std::uint64_t pool_version,
                                                  const std::optional<std::string>& partial_id) {
  GepaAsyncLaneWorkItem item;
  // Without a partial id the item still gets a derived item_id, but its partial_id stays empty.
  // Restoring from such an item then leaves the active evaluation as it was.
  item.item_id = partial_id ? *partial_id : async_partial_id(active.stage, active.generation);
  item.lane = std::string(lane);
  item.stage = active.stage;
  item.generation = active.generation;
  item.proposal_index = active.proposal_index;
  item.parent_candidate_id = active.parent_id ? active.parent_id : active.candidate_id;
  // Both versions start equal, which is why the gap below is 0 for a newly made item.
  item.parent_pool_version = pool_version;
  item.current_pool_version = pool_version;
  item.stale_gap = 0;
  item.candidate_ids = planner::candidate_ids_for_active(active);
  item.partial_id = partial_id;
  item.job_id = active.planned_job_id;
  item.effect_id = active.effect_id;
  if (active.reservation_id) item.reservation_ids.push_back(*active.reservation_id);
  item.status = "queued";
  item.metadata = Json{{"candidate_count", active.candidate_evaluations.size()},
                       {"next_row_index", active.next_row_index},
                       {"row_count", active.row_ids.size()}};
  return item;
}

// A missing or unknown id succeeds and leaves the active evaluation alone, while a known partial
// with nothing parked clears it. The partial's entry stays in the map after its evaluation is
// taken out.
Status restore_async_partial_as_active(GepaRunState& state,
                                       const std::optional<std::string>& partial_id) {
  if (!partial_id) return {};
  auto& partials = state.cursor.pipeline_state.candidate_partials;
  const auto found = partials.find(*partial_id);
  if (found == partials.end()) return {};
  auto& parked = found->second.active_evaluation;
  if (!parked) {
    state.active_evaluation.reset();
    return {};
  }
  // Taken into a local first, so a failure here leaves the current active evaluation in place.
  QUARN_TRY(auto taken, parked->take());
  state.active_evaluation = std::move(taken);
  return {};
}

namespace {

// Parks `evaluation` in the partial, which keeps its chunks and the metadata
// keys others wrote.
void park_partial(GepaRunState& state, const std::string& partial_id, std::string_view lane,
                  std::uint64_t pool_version, engine::GepaActiveEvaluation evaluation) {
  auto& partials = state.cursor.pipeline_state.candidate_partials;
  // Creates the partial on first use and otherwise reuses it; fields not assigned below keep their
  // values.
  GepaAsyncCandidatePartial& partial = partials[partial_id];
  partial.metadata = pending_jobs::merge_json_object(
      std::move(partial.metadata), Json{{"proposal_index", evaluation.proposal_index},
                                        {"is_group", !evaluation.candidate_evaluations.empty()}});
  partial.partial_id = partial_id;
  partial.lane = std::string(lane);
  partial.stage = evaluation.stage;
  partial.generation = evaluation.generation;
  partial.parent_pool_version = pool_version;
  partial.parent_candidate_id =
      evaluation.candidate_id ? evaluation.candidate_id : evaluation.parent_id;
  partial.candidate_ids = planner::candidate_ids_for_active(evaluation);
  partial.proposal_queue = nullptr;
  // The move has to come last, because the lines above still read `evaluation`.
  partial.active_evaluation = planner::GepaParkedEvaluation(std::move(evaluation));
}

}  // namespace

// Parks a copy, so the evaluation remains active and the caller can go on working with it.
Status upsert_async_partial_from_active(GepaRunState& state, const std::string& partial_id,
                                        std::string_view lane, std::uint64_t pool_version) {
  if (!state.active_evaluation) {
    return OptimizerError::invariant("cannot persist async partial without active evaluation");
  }
  park_partial(state, partial_id, lane, pool_version, *state.active_evaluation);
  return {};
}

// Unlike the upsert, moves the evaluation out and leaves none active.
Status park_async_partial_from_active(GepaRunState& state, const std::string& partial_id,
                                      std::string_view lane, std::uint64_t pool_version) {
  if (!state.active_evaluation) {
    return OptimizerError::invariant("cannot persist async partial without active evaluation");
  }
  park_partial(state, partial_id, lane, pool_version, std::move(*state.active_evaluation));
  // Moving from the contents leaves the optional engaged. Without the reset, later checks for an
  // active evaluation would pass on a moved-from object.
  state.active_evaluation.reset();
  return {};
}

// Returns true only when a continuation was parked and queued. On false no evaluation is active:
// there was none, or it was dropped because its stage is not a rollout stage or all its rows are
// done.
Result<bool> queue_async_active_rollout_continuation(
    GepaRunState& state, std::uint64_t pool_version,
    const std::optional<std::string>& given_partial_id) {
  if (!state.active_evaluation) return false;
  const engine::GepaActiveEvaluation& active = *state.active_evaluation;
  if (!engine::GepaActiveEvaluation::is_rollout_stage(active.stage) || active_finished(active)) {
    state.active_evaluation.reset();
    return false;
  }
  const std::string partial_id =
      given_partial_id ? *given_partial_id : async_partial_id(active.stage, active.generation);
  // Built before parking, because `active` refers into the optional that parking moves from and
  // resets. Queuing comes last, so an item enters the queue only once its partial is parked.
  GepaAsyncLaneWorkItem item = async_work_item_from_active(active, "rollout", pool_version, partial_id);
  QUARN_CHECK(park_async_partial_from_active(state, partial_id, "rollout", pool_version));
  state.cursor.pipeline_state.rollout_queue.push_back(std::move(item));
  return true;
}

bool candidate_evaluation_complete(const engine::GepaActiveCandidateEvaluation& entry) {
  return evaluation_complete(entry);
}

// Copies the complete entries in their original order and leaves the input unchanged.
std::vector<engine::GepaActiveCandidateEvaluation> completed_candidate_evaluations(
    const std::vector<engine::GepaActiveCandidateEvaluation>& entries) {
  std::vector<engine::GepaActiveCandidateEvaluation> out;
  for (const auto& entry : entries) {
    if (evaluation_complete(entry)) out.push_back(entry);
  }
  return out;
}

// One key per candidate and row, in entry order: c1 with rows a and b, then c2 with row a, give
// "c1:a", "c1:b", "c2:a". The candidate prefix keeps a row shared by two candidates distinct.
std::vector<std::string> candidate_row_keys(
    const std::vector<engine::GepaActiveCandidateEvaluation>& entries) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) {
    for (const auto& row_id : entry.row_ids) keys.push_back(entry.candidate_id + ":" + row_id);
  }
  return keys;
}

}  // namespace quarn_gepa::pipeline
