// The rollout lane, which turns queued rollout work into leased runtime jobs
// of one chunk of rows each, and the seed's full-train planning that feeds
// it first.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/pipeline/internal.hpp"
#include "gepa/run/durable_step.hpp"
#include "platform/configured_limits.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::pipeline {

namespace {

// The parent's reference measure shares the phase of the candidate minibatch. A stage without a
// match, "proposer" among them, gives nullopt, which the rollout step turns into an invariant
// error.
std::optional<GepaCursorPhase> phase_of_stage(std::string_view stage) {
  if (stage == "seed_full_train") return GepaCursorPhase::SeedFullTrain;
  if (stage == "candidate_minibatch" || stage == "parent_minibatch_reference") {
    return GepaCursorPhase::CandidateMinibatch;
  }
  if (stage == "candidate_full_train") return GepaCursorPhase::CandidateFullTrain;
  if (stage == "heldout") return GepaCursorPhase::Heldout;
  return std::nullopt;
}

}  // namespace

// Collects the unscored rows of the next chunk without changing the evaluation. For grouped
// candidates one budget is shared in entry order: with a chunk of 8, a first entry with 5 unscored
// rows gives 5 and a second with 6 gives 3, and later entries wait for another chunk.
Result<std::vector<Json>> rows_for_active_rollout_chunk(const GepaRunContext& context,
                                                        const GepaStepResources& resources,
                                                        const engine::GepaActiveEvaluation& active) {
  // Raised to at least 1, because a budget of 0 would give an empty chunk and the evaluation would
  // not move on.
  std::uint64_t budget = std::max<std::uint64_t>(quarn_gepa::rollout_rows_for_chunk(context.config.gepa), 1);
  std::vector<Json> out;
  // Without entries the evaluation covers a single candidate, and its own generation and proposal
  // index choose the rows.
  if (active.candidate_evaluations.empty()) {
    // The reference taken next may point into this vector, so it has to live at least as long as
    // the rows are read.
    std::vector<Json> sampled;
    const std::vector<Json>& rows = rows_for_rollout_stage(
        context, resources, active.stage, active.generation, active.proposal_index, sampled);
    QUARN_TRY(out, unscored_rows_of_evaluation(
                       rows, loaded_rows_for_rollout_stage(resources, active.stage), active,
                       budget));
    return out;
  }
  for (const auto& entry : active.candidate_evaluations) {
    if (budget == 0) break;
    std::vector<Json> sampled;
    // The entry's own generation and proposal index are used, not those of the group, since
    // grouped candidates may have been given different samples.
    const std::vector<Json>& rows = rows_for_rollout_stage(
        context, resources, active.stage, entry.generation, entry.proposal_index, sampled);
    QUARN_TRY(auto unscored,
              unscored_rows_of_entry(rows, loaded_rows_for_rollout_stage(resources, active.stage),
                                     entry, budget));
    // An entry that is fully scored uses up no budget.
    if (unscored.empty()) continue;
    // The budget is unsigned, so this relies on the call above returning no more rows than the
    // budget it was given.
    budget -= unscored.size();
    for (auto& row : unscored) out.push_back(std::move(row));
  }
  return out;
}

// Writes the chunk into the partial that owns it and returns its id, which the caller puts into
// the lease and the started event. The partial must already be parked under partial_id: a missing
// one is an invariant error, and none is created here.
Result<std::string> record_async_rollout_chunk(planner::GepaAsyncCandidatePartialMap& partials,
                                               const std::string& partial_id,
                                               const engine::GepaActiveEvaluation& active,
                                               const std::vector<Json>& rows,
                                               const std::string& job_id,
                                               const std::optional<std::string>& effect_id,
                                               const std::vector<std::string>& reservation_ids) {
  QUARN_TRY(std::string chunk_id, async_rollout_chunk_id(active, rows));
  const std::uint64_t first_row_index = async_first_unscored_row_index(active);
  const auto partial = partials.find(partial_id);
  if (partial == partials.end()) {
    return OptimizerError::invariant(
        fmt::format("async rollout partial {} missing while recording chunk", partial_id));
  }
  planner::GepaRolloutChunkPartial chunk;
  chunk.chunk_id = chunk_id;
  chunk.stage = active.stage;
  chunk.generation = active.generation;
  chunk.candidate_ids = planner::candidate_ids_for_active(active);
  // A row whose id cannot be read ends the call before the chunk is stored, so the partial never
  // holds a record with half its row ids.
  for (const auto& row : rows) {
    QUARN_TRY(auto id, engine::row_example_id(row));
    chunk.row_ids.push_back(std::move(id));
  }
  chunk.first_row_index = first_row_index;
  chunk.row_count = rows.size();
  chunk.job_id = job_id;
  chunk.effect_id = effect_id;
  chunk.reservation_ids = reservation_ids;
  chunk.status = "leased";
  chunk.folded = false;
  chunk.attempt = 0;
  chunk.metadata = Json{{"chunk_size", rows.size()}};
  // Keyed by chunk id, so recording the same chunk again replaces its entry and leaves no second
  // one.
  partial->second.rollout_chunks[chunk_id] = std::move(chunk);
  return chunk_id;
}

namespace {

// Works the queue from the front until one item yields an outcome, so a call leases at most one
// chunk. The loop goes round again just for stale items. An item moves from the queue to the
// active slot, then back into its partial, with either a lease or a continuation to show for it.
Result<std::optional<GepaAdvanceOutcome>> schedule_async_rollout_job_in_step(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan) {
  auto& pipeline = state.cursor.pipeline_state;
  const std::uint64_t leased = async_lane_lease_count(pipeline);
  // Combines the adaptive concurrency, the adaptive stage limit and the plan. The same figure is
  // reported later in the started event as the configured workers.
  const std::uint64_t limit =
      adaptive_rollout_lane_limit(pipeline.adaptive_rollout_concurrency.current_limit,
                                  pipeline.adaptive_stage_workers.rollout_limit, plan);
  if (leased >= limit || pipeline.rollout_queue.empty()) return std::nullopt;

  while (!pipeline.rollout_queue.empty()) {
    // Moved out and erased at once, so no emptied item stays at the front. From here the local
    // item holds the only copy of the ids, and work that is not finished has to be queued again.
    GepaAsyncLaneWorkItem item = std::move(pipeline.rollout_queue.front());
    pipeline.rollout_queue.erase(pipeline.rollout_queue.begin());
    QUARN_CHECK(restore_async_partial_as_active(state, item.partial_id));
    // Nothing restored means the evaluation behind this item is gone, so the item is skipped with
    // an event and the next one is tried.
    if (!state.active_evaluation) {
      // Left in the map, the partial could still count in rollouts_claimed_on_lanes and hold
      // budget for work that will not run.
      if (item.partial_id) pipeline.candidate_partials.erase(*item.partial_id);
      QUARN_CHECK(context.events.emit(
          "rollout.stale_skipped", "Stale rollout work skipped",
          Json{{"item_id", item.item_id},
               {"partial_id", quarn_optimizer_platform::json::optional_text(item.partial_id)},
               {"stage", item.stage},
               {"generation", item.generation}}));
      continue;
    }
    const auto phase = phase_of_stage(state.active_evaluation->stage);
    if (!phase) {
      return OptimizerError::invariant(
          fmt::format("async rollout stage {} is not supported", state.active_evaluation->stage));
    }
    // The checkpoints below store this phase, so it must match the stage now being worked on.
    state.cursor.phase = *phase;
    QUARN_TRY(GepaAdvanceOutcome outcome, plan_next_rollout_batch(context, state, resources));

    // The cursor's pending job id tells whether planning made a job. Without one there is nothing
    // to lease, so what remains goes back on the queue under the same parent pool version, and the
    // checkpoint says "completed" instead of "planned".
    if (!state.cursor.pending_job_id) {
      QUARN_CHECK(queue_async_active_rollout_continuation(state, item.parent_pool_version));
      refresh_async_pipeline_cursor_state(context.config, state, plan);
      QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase,
                                         "completed",
                                         "folded async rollout work without new runtime job"));
    } else {
      const std::string job_id = *state.cursor.pending_job_id;
      if (!state.active_evaluation) {
        return OptimizerError::invariant("async rollout planning lost active partial");
      }
      // An item may come without a partial id. The fallback is built from stage and generation,
      // and needs the active evaluation, so it is worked out before the parking empties the slot.
      const std::string partial_id =
          item.partial_id ? *item.partial_id
                          : async_partial_id(state.active_evaluation->stage,
                                             state.active_evaluation->generation);
      // Parked by moving it and read where it is parked: a copy costs every
      // row it holds.
      QUARN_CHECK(park_async_partial_from_active(state, partial_id, "rollout",
                                                 item.parent_pool_version));
      // A reference into candidate_partials. It holds as long as this partial stays in the map and
      // its evaluation is not moved out; the steps below add a chunk and a lease and leave the
      // evaluation alone.
      const engine::GepaActiveEvaluation& active =
          *pipeline.candidate_partials.at(partial_id).active_evaluation->record();
      // Copied because the cursor fields are cleared further down, while the chunk and the lease
      // still need the values.
      const std::optional<std::string> effect_id = state.cursor.pending_effect_id;
      const std::vector<std::string> reservation_ids = state.cursor.pending_reservation_ids;
      // The rows are worked out again from the parked evaluation, so the choice has to agree with
      // that of plan_next_rollout_batch. Otherwise the chunk would name rows other than those its
      // job runs.
      QUARN_TRY(const auto rows, rows_for_active_rollout_chunk(context, resources, active));
      QUARN_TRY(const std::string chunk_id,
                record_async_rollout_chunk(pipeline.candidate_partials, partial_id, active, rows,
                                           job_id, effect_id, reservation_ids));
      const std::vector<std::string> candidate_ids = planner::candidate_ids_for_active(active);
      GepaAsyncLaneLease lease;
      lease.lease_id = async_lease_id("rollout", job_id);
      lease.lane = "rollout";
      lease.stage = active.stage;
      lease.generation = active.generation;
      lease.parent_pool_version = item.parent_pool_version;
      lease.partial_id = partial_id;
      lease.job_id = job_id;
      lease.effect_id = effect_id;
      lease.reservation_ids = reservation_ids;
      lease.status = "pending";
      lease.metadata = Json{{"candidate_ids", quarn_optimizer_platform::json::array_of(candidate_ids)},
                            {"chunk_id", chunk_id},
                            {"chunk_rows", rows.size()},
                            {"proposal_index", active.proposal_index}};
      // Stored before the event is built, so that the active worker count in it is taken with this
      // lease in the map.
      pipeline.lane_leases[job_id] = std::move(lease);
      Json started{{"chunk_id", chunk_id},
                   {"job_id", job_id},
                   {"stage", active.stage},
                   {"rows", rows.size()},
                   {"completed_rows", pending_jobs::active_rollout_completed_rows(active)},
                   {"total_rows", total_rows(active)},
                   {"active_rollout_workers", async_lane_lease_count(pipeline)},
                   {"configured_rollout_workers", limit},
                   {"static_rollout_workers", plan.workers.rollout},
                   {"adaptive_rollout_concurrency", adaptive_rollout_snapshot(state, plan)},
                   {"adaptive_stage_workers", adaptive_stage_workers_snapshot(state, plan)}};
      // The cursor has room for one pending job, and the lease now holds these ids. Left in place,
      // an old id would make the next call take a plan without a job for one that made a job, and
      // lease the old job again.
      state.cursor.pending_job_id.reset();
      state.cursor.pending_effect_id.reset();
      state.cursor.pending_reservation_ids.clear();
      QUARN_CHECK(context.events.emit("rollout.chunk.started", "Rollout chunk started",
                                      std::move(started)));
      refresh_async_pipeline_cursor_state(context.config, state, plan);
      QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase, "planned",
                                         "leased async rollout job"));
    }
    outcome.message = fmt::format("{} rollout: {}", mode_name(plan), outcome.message);
    return std::optional<GepaAdvanceOutcome>(std::move(outcome));
  }
  // Reached when the items still queued all turned out to be stale, so no work was started.
  return std::nullopt;
}

}  // namespace

Result<std::optional<GepaAdvanceOutcome>> schedule_async_rollout_job(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan) {
  // A chunk's start (its job planned, its lease and its event) is one
  // durable step: told before the cursor holding its lease is stored, a kill
  // between the two would have the resumed run plan and tell it again.
  DurableStep step(context, &state, &resources);
  QUARN_CHECK(step.begin());
  // The inner step's result, errors included, goes through finish_after, so its many early returns
  // need no closing code of their own.
  return step.finish_after(schedule_async_rollout_job_in_step(context, state, resources, plan));
}

// Ends in one of three ways: a seed that already has its train reward moves straight on to the
// generation start, a budget that cannot hold the whole evaluation gives an error, and otherwise
// the evaluation is parked and queued for the rollout lane.
Result<GepaAdvanceOutcome> plan_async_seed_full_train(GepaRunContext& context,
                                                      GepaRunState& state,
                                                      GepaStepResources& resources,
                                                      const GepaAsyncPipelinePlan& plan) {
  const std::string mode = mode_name(plan);
  // The seed is the front of the registry, hence index 0. Its reward is reused, so its rows are
  // not paid for a second time.
  if (!state.candidates.empty() && state.candidates.front().train_reward) {
    state.best_candidate_index = 0;
    QUARN_TRY(auto moved,
              move_to_generation_start(context, state, resources, "seed already evaluated"));
    moved.message = fmt::format("{} seed: {}", mode, moved.message);
    return moved;
  }
  // Has to come before the front of the registry is read again below.
  if (state.candidates.empty()) {
    return OptimizerError::invariant("async seed full-train planning found no seed candidate");
  }
  const auto& gepa = context.config.gepa;
  const std::vector<Json>& train_rows = resources.train_rows;
  QUARN_TRY(const auto ledger, quarn_optimizer_platform::workspace::budget_ledger_snapshot(
                                   context.workspace.connection(), context.run_id(),
                                   *context.services.clock));
  const std::uint64_t limit =
      quarn_optimizer_platform::configured_limits::train_loop_rollout_limit(gepa);
  // Tested before subtracting because the values are unsigned: a count of 105 against a limit of
  // 100 gives 0, not a huge number.
  std::uint64_t available = limit > state.rollout_count ? limit - state.rollout_count : 0;
  // The tighter of the two bounds counts. A ledger without a remaining figure sets no bound.
  if (ledger.remaining_rollouts) available = std::min(available, *ledger.remaining_rollouts);
  // The train rows must fit as a whole, so a seed is not started on part of them. With a limit of
  // 100, 90 rollouts done and 6 left in the ledger, available is 10 and then 6, and 8 train rows
  // are refused.
  if (available < train_rows.size()) {
    return rollout_budget_exceeded_error(context.run_id(), train_rollout_limit_name(gepa),
                                         train_rows.size(), available);
  }
  // A second, separate budget test. Both run before the run state changes, so a refusal leaves the
  // run where it was.
  QUARN_TRY(const auto breach, next_rollout_budget_breach(context.workspace, context));
  if (breach) return budget_exceeded_error(context.run_id(), *breach);

  const engine::CandidateRecord& seed = state.candidates.front();
  QUARN_CHECK(transition_to_rollout_running(context, "Seed candidate rollouts started",
                                            Json{{"candidate_id", seed.candidate_id},
                                                 {"stage", "seed_full_train"},
                                                 {"row_count", train_rows.size()},
                                                 {"rollout_count", train_rows.size()}}));
  QUARN_TRY(auto evaluation,
            engine::new_rollout_evaluation("seed_full_train", 0, train_rows,
                                           state.cursor.generation, state.cursor.proposal_index));
  state.active_evaluation = std::move(evaluation);
  const std::string partial_id = async_partial_id("seed_full_train", state.cursor.generation);
  // Made before the parking empties the slot. Item and partial get the same pool version 0, which
  // the rollout step later copies from the item to the lease.
  GepaAsyncLaneWorkItem item =
      async_work_item_from_active(*state.active_evaluation, "rollout", 0, partial_id);
  QUARN_CHECK(park_async_partial_from_active(state, partial_id, "rollout", 0));
  state.cursor.pipeline_state.rollout_queue.push_back(std::move(item));
  refresh_async_pipeline_cursor_state(context.config, state, plan);
  // The checkpoint holds a parked partial and a queue item but no job yet.
  // schedule_async_rollout_job takes it from there, chunk by chunk.
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::SeedFullTrain,
                                     "planned", "queued async seed full-train rollout work"));
  return GepaAdvanceOutcome{GepaTickAction::stage_entered(context.run_id(), "seed_full_train"),
                            std::nullopt,
                            fmt::format("{} seed: queued seed full-train rollout work", mode),
                            false};
}

}  // namespace quarn_gepa::pipeline
