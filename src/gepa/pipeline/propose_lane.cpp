// The two lanes that feed new candidates into the pipeline: the propose lane
// starts proposer jobs under leases, and the candidate queue turns proposed
// candidates into minibatch rollout work.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/event_visualization.hpp"
#include "gepa/engine/scoring.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/generation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/pipeline/internal.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "platform/base/numbers.hpp"
#include "platform/configured_limits.hpp"

namespace quarn_gepa::pipeline {

namespace state_machine = quarn_optimizer_platform::state_machine;
using state_machine::OptimizerRunState;
using state_machine::OptimizerTransitionTrigger;

namespace {

// The widest of the three gates. In AsyncPipelined mode proposer_may_start refuses while work of
// these stages is pending, so the next round waits even for the full-train evaluation of an
// earlier candidate.
const std::vector<std::string_view> kProposerGate = {"parent_minibatch_reference",
                                                     "candidate_minibatch", "candidate_full_train"};
// Leaves out candidate_full_train, so queued proposals may go on to their minibatch while an
// earlier candidate is still in its full-train evaluation.
const std::vector<std::string_view> kCandidateQueueGate = {"parent_minibatch_reference",
                                                           "candidate_minibatch"};
// Tested in whatever mode the plan has, while the two gates above count in AsyncPipelined mode
// alone.
const std::vector<std::string_view> kParentReferenceGate = {"parent_minibatch_reference"};

// With adaptation on, the stored limit is raised to settings.min and then cut to settings.max, so
// the maximum wins if the two cross. With a minimum of 1 and a maximum of 4, a stored 0 gives 1
// and a stored 9 gives 4. With adaptation off, the planned worker count is taken as it is.
std::uint64_t propose_lane_limit(const GepaRunState& state, const GepaAsyncPipelinePlan& plan) {
  const auto& settings = plan.adaptive_stage_workers;
  std::uint64_t limit = plan.workers.propose;
  if (settings.enabled) {
    limit = std::min(std::max(state.cursor.pipeline_state.adaptive_stage_workers.propose_limit,
                              settings.min),
                     settings.max);
  }
  // A limit of zero would satisfy the caller's test "leases >= limit" with no lease held, and the
  // lane could never start a job.
  return limit == 0 ? 1 : limit;
}

// Tests against the state as it stands, made before the caller works out what a proposal would
// cost. A false says no more than "not on this tick": the caller returns nullopt and may ask again
// later.
bool proposer_may_start(const GepaRunContext& context, const GepaRunState& state,
                        const GepaAsyncPipelinePlan& plan) {
  const auto& gepa = context.config.gepa;
  const auto& pipeline = state.cursor.pipeline_state;
  // A proposer item enters propose_queue already leased and holds the lane back for as long as it
  // stays there, even when the lease limit would allow another job. The proposals of the last
  // round must also have left proposal_queue first.
  if (!pipeline.propose_queue.empty() || !state.proposal_queue.empty()) return false;
  // With a maximum of 3, generation 2 may still start and generation 3 may not.
  if (state.cursor.generation >= gepa.max_generations) return false;
  // This count is the one refresh_async_pipeline_cursor_state last wrote, not a live one. Code
  // that changes the lanes has to refresh before this test is made again, or the test works on an
  // old number.
  if (pipeline.in_flight_candidate_count >= plan.max_in_flight_candidates) return false;
  // Compares just the rollouts already folded into the run. What the work in flight will add is
  // weighed later, in room_to_accept_a_proposal.
  if (state.rollout_count >=
      quarn_optimizer_platform::configured_limits::train_loop_rollout_limit(gepa)) {
    return false;
  }
  // A cap of zero or less turns the cost test off. With a cap set, costs the ledger does not vouch
  // for block the start just as a spent budget does, since the total could then not be held
  // against the cap.
  if (gepa.max_cost_usd > 0.0 &&
      (state.cost_usd >= gepa.max_cost_usd || !state.usage_ledger_costs_trusted())) {
    return false;
  }
  if (plan.mode == GepaPipelineMode::AsyncPipelined &&
      async_stage_work_pending(pipeline, kProposerGate)) {
    return false;
  }
  return true;
}

// Whether the search has ended, so that no proposer job may start: a stop
// was asked of the run, or one of its own stop rules holds (the score
// threshold and the no-improvement rule as much as the limits). The jobs
// already on the lanes finish, and once they have the tick hands the run to
// its held-out evaluation.
bool search_has_ended(const GepaRunContext& context, const GepaRunState& state,
                      std::uint64_t proposal_rollouts) {
  // The cost of the next proposal goes in as the minibatch room, so this answer can differ from
  // the stopper_satisfied value in the terminal readiness, which is worked out with 0.
  return async_pipeline_stopper_satisfied(context.config, state, proposal_rollouts);
}

// Train rollouts the work already on the lanes holds a claim on: a stage in
// flight is folded into the run's rollout count only when it is finalized,
// so each counts whole until then; a candidate still at its minibatch also
// holds the full-train evaluation its acceptance takes, and a proposer job
// in flight what its proposal takes to be accepted.
std::uint64_t rollouts_claimed_on_lanes(const GepaAsyncPipelineCursorState& pipeline,
                                        std::uint64_t proposal_rollouts,
                                        std::uint64_t train_rows) {
  using quarn_optimizer_platform::numbers::saturating_add;
  // With 20 rollouts per proposal and 50 train rows, a proposer partial adds 20, and a partial
  // with one candidate on a 5-row minibatch adds 5 + 50, which makes 75 claimed.
  std::uint64_t claimed = 0;
  for (const auto& [id, partial] : pipeline.candidate_partials) {
    // The proposal's figure already covers its way to acceptance, so the loop moves on and adds
    // nothing for an evaluation this partial may carry.
    if (partial.stage == "proposer") {
      claimed = saturating_add(claimed, proposal_rollouts);
      continue;
    }
    if (partial.active_evaluation) {
      claimed = saturating_add(claimed, partial.active_evaluation->row_count());
    }
    // Counted per candidate id: a partial that groups three candidates over 50 train rows claims
    // 150 on top of its minibatch rows. A partial at its full train adds nothing here, because its
    // active evaluation was counted above.
    if (partial.stage == engine::kStageCandidateMinibatch) {
      claimed = saturating_add(claimed, partial.candidate_ids.size() * train_rows);
    }
  }
  return claimed;
}

// Whether the train budget, less what the lanes' work already claims, holds
// what one more proposal takes up to its acceptance: a proposal without that
// room would be paid for and then deferred.
Result<bool> room_to_accept_a_proposal(GepaRunContext& context, const GepaRunState& state,
                                       std::uint64_t proposal_rollouts, std::uint64_t train_rows) {
  QUARN_TRY(const std::uint64_t capacity,
            remaining_train_rollout_capacity(context.workspace, context, state.rollout_count));
  const std::uint64_t claimed =
      rollouts_claimed_on_lanes(state.cursor.pipeline_state, proposal_rollouts, train_rows);
  // With a capacity of 100 and 75 claimed, a proposal of 25 fits and one of 26 does not. The sum
  // saturates, because a wrapped one would come out small and pass the test.
  return capacity >= quarn_optimizer_platform::numbers::saturating_add(claimed, proposal_rollouts);
}

}  // namespace

// Returns nullopt when a gate is closed, which is no error. Once the gates are passed, it picks a
// parent, announces the start, plans the job, and then notes that job in three places that must
// agree: a partial, a lease and a queue item, tied together by job_id and partial_id. One
// checkpoint at the end stores them together.
Result<std::optional<GepaAdvanceOutcome>> schedule_async_proposer_job(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan) {
  auto& pipeline = state.cursor.pipeline_state;
  // The rollout lane keeps its leases in the same map, so its entries have to be filtered out by
  // lane name.
  std::uint64_t propose_leases = 0;
  for (const auto& [key, lease] : pipeline.lane_leases) {
    if (lease.lane == "propose") ++propose_leases;
  }
  if (propose_leases >= propose_lane_limit(state, plan)) return std::nullopt;
  if (!proposer_may_start(context, state, plan)) return std::nullopt;
  QUARN_TRY(const std::uint64_t proposal_rollouts,
            proposal_acceptance_rollouts(context, state, resources.minibatch_rows,
                                         resources.train_rows.size()));
  if (search_has_ended(context, state, proposal_rollouts)) return std::nullopt;
  QUARN_TRY(const bool room, room_to_accept_a_proposal(context, state, proposal_rollouts,
                                                       resources.train_rows.size()));
  if (!room) return std::nullopt;
  // A value here means some limit is too short for the proposal. That is treated like the other
  // closed gates, with nothing started and no error raised.
  QUARN_TRY(const auto short_limit, proposal_limit_shortfall(context, proposal_rollouts));
  if (short_limit) return std::nullopt;

  const auto& config = context.config;
  // Made on first use and kept on the context, so that later rounds ask the same memo again.
  if (!context.best_train_candidate) {
    context.best_train_candidate = std::make_shared<engine::BestTrainCandidateMemo>();
  }
  QUARN_TRY(const auto best,
            context.best_train_candidate->select(state.candidates, resources.objective_set,
                                                 config.taskset.train_split, resources.train_rows));
  // Without a best candidate the earlier index stays in place. This must come before the parent is
  // selected, because the selector takes the index as an input.
  if (best) state.best_train_candidate_index = *best;
  const std::uint64_t generation = state.cursor.generation;
  QUARN_TRY(auto selection, engine::select_proposer_parent_candidate(
                                state.candidates, resources.train_rows, resources.objective_set,
                                config.gepa.candidate_selector, generation, context.run_id(),
                                state.best_train_candidate_index));
  // Checked before the index is used on the registry and before anything is announced, so a bad
  // index leaves no started event behind.
  if (selection.index >= state.candidates.size()) {
    return OptimizerError::invariant(
        fmt::format("parent index {} is outside candidate registry", selection.index));
  }
  const std::size_t parent_index = selection.index;
  const std::string parent_id = state.candidates[parent_index].candidate_id;

  const Json details = proposer_started_details(context, state.candidates, generation,
                                                parent_id, selection.metadata,
                                                context.artifact_paths.run_dir());
  // The lanes overlap, so a proposer can start while the run is in a state other than Ready. In
  // that case the event alone is emitted and the run state is left to the work that set it.
  if (context.state_machine.state == OptimizerRunState::Ready) {
    QUARN_CHECK(transition_run(context, OptimizerRunState::Proposing,
                               OptimizerTransitionTrigger::ProposerStarted,
                               "Async proposer started", details));
  } else {
    QUARN_CHECK(context.events.emit("proposer.started", "Async proposer started", details));
  }
  context.events.echo_terminal_line(
      quarn_optimizer_platform::event_visualization::terminal_standing_line(
          run_standing(context, state)));

  QUARN_TRY(auto planned,
            plan_proposer_runtime_job(context, resources, parent_index, state));
  // An optional hook, called once the job is planned but before the round is recorded. If it
  // fails, the step ends here, with no lease and no queue item.
  if (context.services.proposer_job_planned) {
    QUARN_CHECK(context.services.proposer_job_planned(generation));
  }
  const std::string job_id = planned.job.job_id;
  const std::string effect_id = planned.effect.runtime_effect_id;
  const std::string reservation_id = planned.reservation.budget_reservation_id;
  QUARN_CHECK(record_proposer_round_started(
      context, job_id, generation, parent_id,
      Json{{"job_id", job_id},
           {"runtime_effect_id", effect_id},
           {"parent_candidate_id", parent_id},
           {"generation", generation},
           {"model", config.proposer.model ? Json(*config.proposer.model) : Json(nullptr)},
           {"provider", config.proposer.provider}}));

  // Notes which pool this parent was picked from. schedule_async_candidate_minibatches reads the
  // version back for the work items of the round, so they keep it even if the pool has moved on by
  // then.
  pipeline.parent_pool_version = pipeline.pool_version;
  pipeline.parent_candidate_id = parent_id;
  // The partial is built from whatever stands in state.active_evaluation, so the round is put
  // there for the length of this step. It carries ids and no rows.
  engine::GepaActiveEvaluation round;
  round.stage = "proposer";
  round.candidate_index = parent_index;
  round.candidate_id = parent_id;
  round.generation = generation;
  round.proposal_index = 0;
  round.planned_job_id = job_id;
  round.effect_id = effect_id;
  round.reservation_id = reservation_id;
  state.active_evaluation = std::move(round);
  // Made from the stage and the generation, so planning the same generation again gives the same
  // partial id.
  const std::string partial_id = async_partial_id("proposer", generation);
  QUARN_CHECK(upsert_async_partial_from_active(state, partial_id, "propose", pipeline.pool_version));

  // Stored under the job id. The refresh below derives the pending job and effect ids from the
  // leases, so the lease has to be in the map by then.
  GepaAsyncLaneLease lease;
  lease.lease_id = async_lease_id("propose", job_id);
  lease.lane = "propose";
  lease.stage = "proposer";
  lease.generation = generation;
  lease.parent_pool_version = pipeline.pool_version;
  lease.partial_id = partial_id;
  lease.job_id = job_id;
  lease.effect_id = effect_id;
  lease.reservation_ids = {reservation_id};
  lease.status = "pending";
  lease.metadata = Json{{"parent_candidate_id", parent_id},
                        {"parent_selection", selection.metadata}};
  pipeline.lane_leases[job_id] = std::move(lease);

  GepaAsyncLaneWorkItem item;
  item.item_id = partial_id;
  item.lane = "propose";
  item.stage = "proposer";
  item.generation = generation;
  item.proposal_index = 0;
  item.parent_candidate_id = parent_id;
  item.parent_pool_version = pipeline.pool_version;
  item.current_pool_version = pipeline.pool_version;
  // Parent and current pool are the same version at this moment, hence no gap yet.
  item.stale_gap = 0;
  item.partial_id = partial_id;
  item.job_id = job_id;
  item.effect_id = effect_id;
  item.reservation_ids = {reservation_id};
  item.status = "leased";
  item.metadata = Json{{"parent_candidate_id", parent_id}};
  pipeline.propose_queue.push_back(std::move(item));

  // The slot is shared by the lanes. Left filled, it would keep async_pipeline_idle false, and the
  // candidate queue takes a filled slot as a candidate to roll out.
  state.active_evaluation.reset();
  // Comes after the partial, the lease and the queue item are in place and before the checkpoint,
  // so that the stored counts and ids include this job.
  refresh_async_pipeline_cursor_state(config, state, plan);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::ProposerWaiting,
                                     "planned", "leased async proposer job"));
  return std::optional<GepaAdvanceOutcome>(
      GepaAdvanceOutcome{GepaTickAction::runtime_job_planned(context.run_id(), job_id),
                         std::nullopt, fmt::format("{} propose: planned proposer job", mode_name(plan)),
                         false});
}

// Takes proposals through advance_proposer_waiting and, if that leaves an active evaluation, parks
// it as a partial and queues an item for the rollout lane. No runtime job is leased here;
// schedule_async_rollout_job does that when it reaches the item.
Result<std::optional<GepaAdvanceOutcome>> schedule_async_candidate_minibatches(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan) {
  auto& pipeline = state.cursor.pipeline_state;
  if (state.proposal_queue.empty() ||
      pipeline.in_flight_candidate_count >= plan.max_in_flight_candidates) {
    return std::nullopt;
  }
  if (plan.mode == GepaPipelineMode::AsyncPipelined &&
      async_stage_work_pending(pipeline, kCandidateQueueGate)) {
    return std::nullopt;
  }
  // The intake measures the parent before it takes the proposals that need
  // the measure, and keeps its place in the queue meanwhile: taking the
  // queue again before the measure is in would start the same measure again
  // on every tick.
  if (async_stage_work_pending(pipeline, kParentReferenceGate)) return std::nullopt;
  // Other lanes write their own phase into the shared cursor, so it is set back before the step
  // that belongs to this phase is called.
  state.cursor.phase = GepaCursorPhase::ProposerWaiting;
  // Read before the call, so that the move to the next generation below counts from the round
  // whose queue was taken, whatever the call does to the cursor.
  const std::uint64_t generation = state.cursor.generation;
  QUARN_TRY(GepaAdvanceOutcome outcome, advance_proposer_waiting(context, state, resources));
  // An empty slot means there is nothing to roll out from this call. The outcome is still
  // returned, without a checkpoint made here.
  if (state.active_evaluation) {
    const std::string partial_id =
        async_new_group_partial_id(pipeline, *state.active_evaluation);
    const std::uint64_t pool_version = pipeline.parent_pool_version.value_or(pipeline.pool_version);
    // Built before the parking below, which moves the evaluation out of the slot this reads.
    GepaAsyncLaneWorkItem item =
        async_work_item_from_active(*state.active_evaluation, "rollout", pool_version, partial_id);
    QUARN_CHECK(park_async_partial_from_active(state, partial_id, "rollout", pool_version));
    pipeline.rollout_queue.push_back(std::move(item));
    // The queue is used up once the index has reached its size, as with 3 proposals and index 3.
    // FlashEvolve then opens the next generation at once instead of waiting for the rollouts, and
    // the cleared queue lets proposer_may_start pass its first test.
    if (plan.mode == GepaPipelineMode::FlashEvolve &&
        state.proposal_queue.size() <= state.cursor.proposal_index) {
      state.proposal_queue.clear();
      // Held at the largest value, since wrapping to 0 would put the run back below
      // max_generations.
      state.cursor.generation =
          generation == std::numeric_limits<std::uint64_t>::max() ? generation : generation + 1;
      state.cursor.proposal_index = 0;
      // These belong to the round just closed. The queued item already has its own copy of the
      // pool version, and the next proposer job sets both again.
      pipeline.parent_candidate_id.reset();
      pipeline.parent_pool_version.reset();
    }
    refresh_async_pipeline_cursor_state(context.config, state, plan);
    QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase, "planned",
                                       "queued async candidate minibatch work"));
  }
  outcome.message = fmt::format("{} candidate queue: {}", mode_name(plan), outcome.message);
  return std::optional<GepaAdvanceOutcome>(std::move(outcome));
}

}  // namespace quarn_gepa::pipeline
