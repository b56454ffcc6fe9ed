// One lane transition per tick: run one leased job that can run now, or else
// start new work on one lane, in the order of the mode.

#include <fmt/format.h>

#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/pipeline/internal.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::pipeline {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::jobs::OptimizerJobStatus;
using quarn_optimizer_platform::jobs::optimizer_job_status_name;

namespace {

// The hooks hold the plan by reference, so the plan must outlive them. They bind it to the
// adaptive functions, which lets the shared job code report successes and overloads without
// knowing about plans.
pending_jobs::AsyncPipelineHooks hooks_for(const GepaAsyncPipelinePlan& plan) {
  pending_jobs::AsyncPipelineHooks hooks;
  hooks.record_adaptive_rollout_success = [&plan](GepaRunContext& context, GepaRunState& state,
                                                  std::uint64_t successes) {
    return record_adaptive_rollout_success(context, state, plan, successes);
  };
  hooks.record_adaptive_rollout_overload = [&plan](GepaRunContext& context, GepaRunState& state,
                                                   const engine::ProviderSignal& signal) {
    return record_adaptive_rollout_overload(context, state, plan, signal);
  };
  // Reads the limits from the state at each call, so a limit changed while a job is being applied
  // is seen at once.
  hooks.rollout_lane_limit = [&plan](const GepaRunState& state) {
    const auto& pipeline = state.cursor.pipeline_state;
    return adaptive_rollout_lane_limit(pipeline.adaptive_rollout_concurrency.current_limit,
                                       pipeline.adaptive_stage_workers.rollout_limit, plan);
  };
  return hooks;
}

// The first lease, in job-id order, whose job may be run by this process now.
Result<std::optional<std::string>> executable_lease_key(GepaRunContext& context,
                                                        const GepaRunState& state) {
  for (const auto& [key, lease] : state.cursor.pipeline_state.lane_leases) {
    if (!lease.job_id) continue;
    QUARN_TRY(const auto job, workspace::optimizer_job(context.workspace, context.run_id(),
                                                       *lease.job_id,
                                                       workspace::JobRead::WithoutPayload));
    if (job.status == OptimizerJobStatus::Pending) return std::optional<std::string>(key);
    // A retry that is not yet claimable is passed over and the scan goes on, so one waiting job
    // does not hold back the leases after it.
    if (job.status == OptimizerJobStatus::RetryScheduled) {
      QUARN_TRY(const bool claimable, workspace::optimizer_job_claimable(
                                          context.workspace, context.run_id(), *lease.job_id));
      if (claimable) return std::optional<std::string>(key);
    }
  }
  return std::optional<std::string>();
}

// The shared job code works on the run's single pending job and active evaluation. This function
// lends that slot to one lease: it restores the lease's partial, runs the job, parks what is left
// and empties the slot again. An early error return can leave the slot filled, a state that
// return_interrupted_lane_job in tick.cpp undoes.
Result<GepaAdvanceOutcome> execute_async_leased_runtime_job(GepaRunContext& context,
                                                            GepaRunState& state,
                                                            GepaStepResources& resources,
                                                            const GepaAsyncPipelinePlan& plan,
                                                            const std::string& key) {
  auto& pipeline = state.cursor.pipeline_state;
  // A copy, not a reference, because the lease may be gone from the map once the job has been
  // applied, while its lane, partial and pool version are still needed below.
  const GepaAsyncLaneLease lease = pipeline.lane_leases.at(key);
  QUARN_CHECK(restore_async_partial_as_active(state, lease.partial_id));
  state.cursor.pending_job_id = lease.job_id;
  state.cursor.pending_effect_id = lease.effect_id;
  state.cursor.pending_reservation_ids = lease.reservation_ids;
  const auto hooks = hooks_for(plan);
  QUARN_TRY(GepaAdvanceOutcome outcome,
            pending_jobs::advance_pending_runtime_job(context, state, resources, *lease.job_id,
                                                      &hooks,
                                                      pending_jobs::default_runtime_job_consumers()));
  // The evaluation may have been used up by the job. If one remains, it must be parked before the
  // reset below, or its progress would be lost.
  if (state.active_evaluation) {
    const std::string partial_id =
        lease.partial_id ? *lease.partial_id
                         : async_partial_id(state.active_evaluation->stage,
                                            state.active_evaluation->generation);
    QUARN_CHECK(park_async_partial_from_active(state, partial_id, lease.lane,
                                               lease.parent_pool_version));
  }
  // A job id or evaluation left here would make the next tick take it for an interrupted lane job
  // or a stray evaluation.
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
  state.active_evaluation.reset();
  // The lease is looked up again since applying the job may have removed it. If it is still held,
  // its status is brought in line with the stored job.
  if (const auto held = pipeline.lane_leases.find(key); held != pipeline.lane_leases.end()) {
    QUARN_TRY(const auto job, workspace::optimizer_job(context.workspace, context.run_id(),
                                                       *lease.job_id,
                                                       workspace::JobRead::WithoutPayload));
    held->second.status = std::string(optimizer_job_status_name(job.status));
  }
  refresh_async_pipeline_cursor_state(context.config, state, plan);
  // Comes after the slot is emptied and the cursor refreshed, so the stored cursor does not name
  // the lane's job as the run's pending one.
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase, "running",
                                     "executed async lane runtime job"));
  outcome.message = fmt::format("{} {}: {}", mode_name(plan), lease.lane, outcome.message);
  return outcome;
}

}  // namespace

// Gives the tick the same hooks for a pending job that no lease holds. The result still refers to
// the plan passed in.
pending_jobs::AsyncPipelineHooks async_pipeline_hooks(const GepaAsyncPipelinePlan& plan) {
  return hooks_for(plan);
}

// Work already leased goes before new work, and the first step that succeeds ends the call. An
// empty result means that no leased job could run and no lane could start, which sends the tick on
// to its terminal and stall checks.
Result<std::optional<GepaAdvanceOutcome>> schedule_async_lane_transition(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan) {
  QUARN_TRY(const auto key, executable_lease_key(context, state));
  if (key) {
    QUARN_TRY(auto executed, execute_async_leased_runtime_job(context, state, resources, plan, *key));
    return std::optional<GepaAdvanceOutcome>(std::move(executed));
  }
  const auto& pipeline = state.cursor.pipeline_state;
  const auto rollout = [&] { return schedule_async_rollout_job(context, state, resources, plan); };
  const auto minibatches = [&] {
    return schedule_async_candidate_minibatches(context, state, resources, plan);
  };
  const auto propose = [&] { return schedule_async_proposer_job(context, state, resources, plan); };
  const std::vector<std::string_view> seed_stage = {"seed_full_train"};

  if (plan.mode == GepaPipelineMode::AsyncPipelined) {
    QUARN_TRY(auto planned, rollout());
    if (planned) return planned;
    // Rollouts have just been tried, so while seed work is pending there is nothing else to start:
    // minibatches and proposals wait for it.
    if (async_stage_work_pending(pipeline, seed_stage)) return std::nullopt;
    QUARN_TRY(planned, minibatches());
    if (planned) return planned;
    return propose();
  }
  // Outside AsyncPipelined, pending seed work likewise allows rollouts only.
  if (async_stage_work_pending(pipeline, seed_stage)) return rollout();
  QUARN_TRY(auto planned, minibatches());
  if (planned) return planned;
  // While full-train work is pending, the proposer gets its turn before the rollouts, so new
  // proposals need not wait for that stage to drain. If it starts nothing, the rollouts follow,
  // and the last line asks it once more.
  if (async_stage_work_pending(pipeline, {"candidate_full_train"})) {
    QUARN_TRY(planned, propose());
    if (planned) return planned;
  }
  QUARN_TRY(planned, rollout());
  if (planned) return planned;
  return propose();
}

}  // namespace quarn_gepa::pipeline
