// One engine step of a pipelined run: settle terminal and control states,
// then make at most one unit of progress on the lanes, or give the run back
// to the serial step for its held-out and final phases.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gepa/codex_app_server.hpp"
#include "gepa/container_inputs.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/pipeline/internal.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "gepa/serial_step.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::pipeline {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::jobs::OptimizerJobStatus;
using quarn_optimizer_platform::jobs::optimizer_job_status_name;

namespace {

void empty_lane_state(GepaAsyncPipelineCursorState& pipeline) {
  pipeline.propose_queue.clear();
  pipeline.rollout_queue.clear();
  pipeline.evaluate_queue.clear();
  pipeline.lane_leases.clear();
  pipeline.candidate_partials.clear();
}

bool held_by_a_process(OptimizerJobStatus status) {
  return status == OptimizerJobStatus::Leased || status == OptimizerJobStatus::Running ||
         status == OptimizerJobStatus::Annotating || status == OptimizerJobStatus::Verifying;
}

std::string shown(const std::optional<std::string>& value) {
  return value ? fmt::format("\"{}\"", *value) : std::string("none");
}

Result<GepaAdvanceOutcome> terminalize(const GepaPhaseHandlers& handlers, GepaRunContext& context,
                                       GepaRunState& state, const OptimizerError& error,
                                       std::string_view reason) {
  if (handlers.terminalize_aborted) return handlers.terminalize_aborted(context, state, error, reason);
  return terminalize_aborted_gepa_run(context, state, error, reason);
}

Status refresh_projection(const GepaPhaseHandlers& handlers, GepaRunContext& context,
                          const GepaRunState& state) {
  if (handlers.refresh_terminal_projection) {
    return handlers.refresh_terminal_projection(context, state);
  }
  return refresh_terminal_run_projection(context, state);
}

// A lane job a previous process left running, which this one cannot finish.
Result<std::optional<OptimizerError>> leftover_lane_job(GepaRunContext& context,
                                                        const GepaRunState& state) {
  std::vector<GepaAsyncLaneLease> leases;
  for (const auto& [key, lease] : state.cursor.pipeline_state.lane_leases) leases.push_back(lease);
  std::sort(leases.begin(), leases.end(),
            [](const auto& left, const auto& right) { return left.lease_id < right.lease_id; });
  for (const auto& lease : leases) {
    if (!lease.job_id) continue;
    QUARN_TRY(const auto job, workspace::optimizer_job(context.workspace, context.run_id(),
                                                       *lease.job_id,
                                                       workspace::JobRead::WithoutPayload));
    if (!held_by_a_process(job.status)) continue;
    return std::optional<OptimizerError>(OptimizerError::invariant(fmt::format(
        "restored async lane job {} is already {}; direct GEPA run-loop cannot complete a "
        "runtime job left running by a previous process (worker={}, lease_expires_at={})",
        job.job_id, optimizer_job_status_name(job.status), shown(job.worker_id),
        shown(job.lease_expires_at))));
  }
  return std::optional<OptimizerError>();
}

// A lane operation is one checkpoint (HeldCursorStores), but a cursor stored
// in the middle of one (by a build that let the serial steps store inside it)
// names a lane job as the run's pending one, beside its lease. The evaluation
// it had restored goes back into its partial, so the lane applies the job
// once, from where the checkpoint left it.
Status return_interrupted_lane_job(GepaRunState& state) {
  auto& pipeline = state.cursor.pipeline_state;
  const std::string job_id = *state.cursor.pending_job_id;
  const auto lease = pipeline.lane_leases.find(job_id);
  if (lease != pipeline.lane_leases.end() && state.active_evaluation) {
    const std::string partial_id =
        lease->second.partial_id
            ? *lease->second.partial_id
            : async_partial_id(state.active_evaluation->stage, state.active_evaluation->generation);
    QUARN_CHECK(park_async_partial_from_active(state, partial_id, lease->second.lane,
                                               lease->second.parent_pool_version));
  }
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
  state.active_evaluation.reset();
  return {};
}

// A job that no lease holds is the run's own pending job, applied by the
// legacy lane as the serial step applies it, which leaves its evaluation in
// the run state. The evaluation goes back to the lanes: to the evaluate lane
// when every row has an outcome, else to the rollout lane.
Status return_stray_evaluation_to_lanes(GepaRunState& state) {
  auto& pipeline = state.cursor.pipeline_state;
  const engine::GepaActiveEvaluation& active = *state.active_evaluation;
  if (!engine::GepaActiveEvaluation::is_rollout_stage(active.stage)) {
    state.active_evaluation.reset();
    return {};
  }
  const std::string partial_id = async_partial_id(active.stage, active.generation);
  std::uint64_t pool_version = pipeline.pool_version;
  if (const auto parked = pipeline.candidate_partials.find(partial_id);
      parked != pipeline.candidate_partials.end()) {
    pool_version = parked->second.parent_pool_version;
  }
  if (!pending_jobs::active_rollout_evaluation_complete(active)) {
    QUARN_CHECK(queue_async_active_rollout_continuation(state, pool_version));
    return {};
  }
  GepaAsyncLaneWorkItem item = async_work_item_from_active(active, "evaluate", pool_version, partial_id);
  QUARN_CHECK(park_async_partial_from_active(state, partial_id, "evaluate", pool_version));
  pipeline.evaluate_queue.push_back(std::move(item));
  return {};
}

OptimizerError stalled_pipeline_error(std::string_view mode, const GepaRunState& state) {
  const auto& pipeline = state.cursor.pipeline_state;
  std::vector<std::string> partials;
  for (const auto& [id, partial] : pipeline.candidate_partials) partials.push_back(id);
  return OptimizerError::invariant(fmt::format(
      "{}: pipeline cannot make progress in phase {}: no lane job is in flight and no lane can "
      "start its work (rollout queue {}, evaluate queue {}, propose queue {}, proposal queue {}, "
      "candidate partials [{}])",
      mode, planner::as_str(state.cursor.phase), pipeline.rollout_queue.size(),
      pipeline.evaluate_queue.size(), pipeline.propose_queue.size(), state.proposal_queue.size(),
      fmt::join(partials, ", ")));
}

}  // namespace

Status HeldCursorStores::store(GepaRunState& state, const GepaStepResources& resources) {
  if (!owner_ || !context_.held_cursor_store) return {};
  HeldCursorStore held = std::move(*context_.held_cursor_store);
  context_.held_cursor_store.reset();
  if (!held.requested) return {};
  return persist_gepa_run_state(context_, state, resources, held.phase, held.status,
                                held.reason ? std::optional<std::string_view>(*held.reason)
                                            : std::nullopt,
                                std::move(held.metadata));
}

const GepaAsyncPipelineServices& default_async_pipeline_services() {
  static const GepaAsyncPipelineServices services{
      [](const codex_app_server::CodexStalenessReviewerInput& input) {
        return codex_app_server::run_codex_staleness_reviewer(input);
      }};
  return services;
}

namespace {

Result<GepaAdvanceOutcome> advance_async_pipeline_work(
    GepaRunContext& context, GepaRunState& state, bool service_tick,
    const GepaExecutionOptions& options, const GepaAsyncPipelinePlan& plan,
    const GepaPhaseHandlers& handlers, const GepaAsyncPipelineServices& services) {
  const std::string mode = mode_name(plan);
  const std::string& run_id = context.run_id();
  auto& pipeline = state.cursor.pipeline_state;
  refresh_async_pipeline_cursor_state(context.config, state, plan);

  const GepaCursorPhase phase = state.cursor.phase;
  if (phase == GepaCursorPhase::Completed) {
    QUARN_CHECK(refresh_projection(handlers, context, state));
    QUARN_TRY(auto result, terminal_result_from_cursor(context, state));
    return GepaAdvanceOutcome{GepaTickAction::terminal(run_id, "completed"), std::move(result),
                              fmt::format("{}: GEPA run already completed", mode), true};
  }
  if (phase == GepaCursorPhase::Failed || phase == GepaCursorPhase::Cancelled) {
    QUARN_CHECK(refresh_projection(handlers, context, state));
    const std::string name(planner::as_str(phase));
    return GepaAdvanceOutcome{GepaTickAction::terminal(run_id, name), std::nullopt,
                              fmt::format("{}: GEPA run already {}", mode, name), true};
  }
  auto controls = poll_service_controls(options.service);
  if (!controls.ok()) {
    // Only a cancellation ends the run; a poll that could not be made (a
    // workspace read, a lease another worker took) fails this step alone.
    if (controls.error().kind() != ErrorKind::Cancelled) return controls.error();
    empty_lane_state(pipeline);
    return terminalize(handlers, context, state, controls.error(), "GEPA run cancelled");
  }
  state.stop_requested = *controls;
  if (phase == GepaCursorPhase::Paused) return paused_gepa_outcome(context);

  if (!service_tick) {
    QUARN_TRY(const auto leftover, leftover_lane_job(context, state));
    if (leftover) {
      empty_lane_state(pipeline);
      return terminalize(handlers, context, state, *leftover,
                         "GEPA async runtime job was left running by a previous process");
    }
  }

  QUARN_TRY(auto resources, ensure_step_resources(context, state));
  ensure_adaptive_rollout_concurrency_state(state, plan);
  ensure_adaptive_stage_workers_state(state, plan);

  if (state.cursor.pending_job_id) {
    if (async_job_has_lane_lease(pipeline, *state.cursor.pending_job_id)) {
      QUARN_CHECK(return_interrupted_lane_job(state));
    } else {
      const auto hooks = async_pipeline_hooks(plan);
      const std::string job_id = *state.cursor.pending_job_id;
      QUARN_TRY(auto outcome, pending_jobs::advance_pending_runtime_job(
                                  context, state, resources, job_id, &hooks,
                                  pending_jobs::default_runtime_job_consumers()));
      return with_message(std::move(outcome),
                          fmt::format("{} legacy lane: {}", mode, outcome.message));
    }
  }

  if (state.active_evaluation && state.cursor.phase != GepaCursorPhase::Heldout &&
      state.cursor.phase != GepaCursorPhase::Finalizing) {
    QUARN_CHECK(return_stray_evaluation_to_lanes(state));
  }

  if (state.cursor.phase == GepaCursorPhase::SeedFullTrain && !state.active_evaluation &&
      !pipeline.candidate_partials.contains("async:seed_full_train:generation_000")) {
    return in_one_cursor_store(context, state, resources, [&] {
      return plan_async_seed_full_train(context, state, resources, plan);
    });
  }
  if (state.cursor.phase == GepaCursorPhase::Initializing) {
    QUARN_TRY(auto outcome, advance_gepa_sync_serial_once(context, state, options, handlers));
    return with_message(std::move(outcome), fmt::format("{} seed: {}", mode, outcome.message));
  }

  QUARN_TRY(auto consumed, in_one_cursor_store(context, state, resources, [&] {
              return consume_async_lane_work(context, state, resources, plan, services);
            }));
  if (consumed) return std::move(*consumed);

  QUARN_TRY(auto scheduled, in_one_cursor_store(context, state, resources, [&] {
              return schedule_async_lane_transition(context, state, resources, plan);
            }));
  if (scheduled) {
    GepaAdvanceOutcome kept = std::move(*scheduled);
    if (kept.action.kind == GepaTickAction::Kind::RuntimeJobPlanned) {
      std::uint64_t planned = 1;
      while (async_lane_lease_count(pipeline) <
             adaptive_rollout_lane_limit(pipeline.adaptive_rollout_concurrency.current_limit,
                                         pipeline.adaptive_stage_workers.rollout_limit, plan)) {
        QUARN_TRY(auto more, in_one_cursor_store(context, state, resources, [&] {
                    return schedule_async_rollout_job(context, state, resources, plan);
                  }));
        if (!more || more->action.kind != GepaTickAction::Kind::RuntimeJobPlanned) break;
        kept = std::move(*more);
        ++planned;
      }
      if (planned >= 2) {
        kept.message =
            fmt::format("{}: planned {} rollout jobs to fill lane capacity", mode, planned);
      }
    }
    return kept;
  }

  const bool drained = pipeline.lane_leases.empty() && pipeline.propose_queue.empty() &&
                       pipeline.rollout_queue.empty() && pipeline.evaluate_queue.empty();
  const bool terminal_phase = state.cursor.phase == GepaCursorPhase::Heldout ||
                              state.cursor.phase == GepaCursorPhase::Finalizing;
  bool stopped = false;
  if (!(drained && terminal_phase) && async_pipeline_idle(state)) {
    QUARN_TRY(const std::uint64_t proposal_rollouts,
              proposal_acceptance_rollouts(context, state, resources.minibatch_rows,
                                           resources.train_rows.size()));
    stopped = async_pipeline_stopper_satisfied(context.config, state, proposal_rollouts);
    if (!stopped) {
      // The generation start ends the loop at the limit and records it.
      QUARN_TRY(const auto short_limit, proposal_limit_shortfall(context, proposal_rollouts));
      stopped = short_limit.has_value();
    }
  }
  if ((drained && terminal_phase) || stopped) {
    QUARN_TRY(auto outcome, advance_gepa_sync_serial_once(context, state, options, handlers));
    return with_message(std::move(outcome), fmt::format("{} terminal: {}", mode, outcome.message));
  }
  QUARN_CHECK(adjust_adaptive_stage_workers(context, state, plan));
  refresh_async_pipeline_cursor_state(context.config, state, plan);
  // Only a job under a lease can finish (or come due for its retry) and let
  // a lane start again; with none, the next tick would find the same lanes,
  // and a direct run would wait on them for ever.
  if (pipeline.lane_leases.empty()) return stalled_pipeline_error(mode, state);
  return GepaAdvanceOutcome{GepaTickAction::waiting(), std::nullopt,
                            fmt::format("{}: waiting for lane capacity or completions", mode),
                            false};
}

}  // namespace

Result<GepaAdvanceOutcome> advance_gepa_async_pipeline_once(
    GepaRunContext& context, GepaRunState& state, bool service_tick,
    const GepaExecutionOptions& options, const GepaAsyncPipelinePlan& plan,
    const GepaPhaseHandlers& handlers, const GepaAsyncPipelineServices& services) {
  // A lane's rollout that trips the breaker ends the run as the serial
  // step's would: failed, with the trip's message, not left as a step error
  // that every later step meets again.
  return fail_run_on_breaker_trip(
      context, state,
      advance_async_pipeline_work(context, state, service_tick, options, plan, handlers,
                                  services));
}

}  // namespace quarn_gepa::pipeline
