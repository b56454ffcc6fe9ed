// The derived fields of the pipeline state, recomputed from its primary facts
// before every checkpoint, and the stop and idleness tests of the tick.

#include <algorithm>
#include <set>

#include "gepa/engine/generation_stop.hpp"
#include "gepa/run/cursor_state.hpp"

namespace quarn_gepa {

// The raise to low comes before the cut to high, so high wins when the bounds cross: value 5 with
// low 8 and high 3 becomes 8, then 3. Keep that order, since std::clamp has undefined behaviour
// for such bounds.
std::uint64_t clamped(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return std::min(std::max(value, low), high);
}

// Changes zero alone. The limit helpers apply it as their last step, so a limit reported in a
// snapshot is 1 or more even when the plan or the bounds hold 0.
std::uint64_t at_least_one(std::uint64_t value) { return value == 0 ? 1 : value; }

Json stage_adjustment_value(const planner::GepaAdaptiveStageWorkersAdjustment& adjustment) {
  return Json{{"lane", adjustment.lane},
              {"direction", adjustment.direction},
              {"old_limit", adjustment.old_limit},
              {"new_limit", adjustment.new_limit},
              {"reason", adjustment.reason}};
}

// Unlike the stage adjustment, this record has no lane, because there is one rollout limit, and it
// carries the completed rollout count instead.
Json rollout_adjustment_value(const planner::GepaAdaptiveRolloutConcurrencyAdjustment& adjustment) {
  return Json{{"direction", adjustment.direction},
              {"old_limit", adjustment.old_limit},
              {"new_limit", adjustment.new_limit},
              {"reason", adjustment.reason},
              {"completed_rollouts", adjustment.completed_rollouts}};
}

namespace {

using quarn_optimizer_platform::config::GepaAdaptiveStageWorkersConfig;

// Chooses which source a stage's limit comes from. With adaptation enabled the stored limit
// counts, held within min and max, and the configured worker count is ignored; disabled, it is the
// reverse. A stored 12 with min 2 and max 8 gives 8; disabled with 5 configured, it gives 5.
std::uint64_t effective_stage_limit(std::uint64_t limit, std::uint64_t configured,
                                    const GepaAdaptiveStageWorkersConfig& settings) {
  const std::uint64_t value =
      settings.enabled ? clamped(limit, settings.min, settings.max) : configured;
  // The floor has to follow the clamp: a max of 0 would pull a limit down to 0 again if the floor
  // were applied first.
  return at_least_one(value);
}

}  // namespace

// The state is only read. A stored limit outside the bounds is corrected in the returned JSON but
// stays as it was in the cursor, so the two can differ. A run without adjustments reports null for
// the last one.
Json adaptive_stage_workers_snapshot(const GepaRunState& state, const engine::GepaAsyncPipelinePlan& plan) {
  const auto& workers = state.cursor.pipeline_state.adaptive_stage_workers;
  const auto& settings = plan.adaptive_stage_workers;
  return Json{
      {"enabled", settings.enabled},
      {"propose_limit", effective_stage_limit(workers.propose_limit, plan.workers.propose, settings)},
      {"rollout_limit", effective_stage_limit(workers.rollout_limit, plan.workers.rollout, settings)},
      {"evaluate_limit",
       effective_stage_limit(workers.evaluate_limit, plan.workers.evaluate, settings)},
      {"min", settings.min},
      {"max", settings.max},
      {"backlog_threshold", settings.backlog_threshold},
      {"stale_gap_threshold", settings.stale_gap_threshold},
      {"last_adjustment",
       workers.last_adjustment ? stage_adjustment_value(*workers.last_adjustment) : Json(nullptr)},
  };
}

Json adaptive_rollout_snapshot(const GepaRunState& state, const engine::GepaAsyncPipelinePlan& plan) {
  const auto& adaptive = state.cursor.pipeline_state.adaptive_rollout_concurrency;
  const auto& settings = plan.adaptive_rollout_concurrency;
  // The same rule as for a stage limit, but with the rollout settings. When adaptation is disabled
  // the fallback is the plan's rollout worker count, not settings.initial, which is merely
  // reported below.
  const std::uint64_t current = at_least_one(
      settings.enabled ? clamped(adaptive.current_limit, settings.min, settings.max)
                       : plan.workers.rollout);
  return Json{
      {"enabled", settings.enabled},
      {"current_limit", current},
      {"initial", settings.initial},
      {"min", settings.min},
      {"max", settings.max},
      {"increase_step", settings.increase_step},
      {"decrease_step", settings.decrease_step},
      {"increase_after_successes", settings.increase_after_successes},
      {"successes_since_adjustment", adaptive.successes_since_adjustment},
      {"completed_rollouts", adaptive.completed_rollouts},
      {"overload_count", adaptive.overload_count},
      {"last_adjustment",
       adaptive.last_adjustment ? rollout_adjustment_value(*adaptive.last_adjustment)
                                : Json(nullptr)},
  };
}

// Answers yes or no only: which rule fired is dropped. The caller supplies proposal_rollouts
// because the state does not hold it; the refresh below passes 0.
bool async_pipeline_stopper_satisfied(const QuarnOptimizerConfig& config,
                                      const GepaRunState& state,
                                      std::uint64_t proposal_rollouts) {
  // An explicit stop request settles the answer before the view is built, whatever the configured
  // rules say.
  if (state.stop_requested) return true;
  engine::GenerationStopView view;
  view.generation = state.cursor.generation;
  view.rollout_count = state.rollout_count;
  view.cost_usd = state.cost_usd;
  // The view points at the state's own lists instead of copying them, so it must not outlive the
  // state. Here it is used up within this call.
  view.candidates = &state.candidates;
  view.usage_ledger = &state.usage_ledger;
  // The ledger is asked about its costs only when a cost cap above zero is set; otherwise the view
  // keeps its default for this field.
  if (config.gepa.max_cost_usd > 0.0) view.ledger_costs_trusted = state.usage_ledger_costs_trusted();
  view.proposal_rollouts = proposal_rollouts;
  return engine::first_generation_stop_rule(config.gepa, view).has_value();
}

// Idle means that no lease, queued item or active evaluation is left, in the cursor's pipeline
// state or in the run state itself. A lease waiting for a retry still counts as work. Candidate
// partials and the cursor's phase are not consulted, so idle alone does not say that the run has
// ended.
bool async_pipeline_idle(const GepaRunState& state) {
  const auto& pipeline = state.cursor.pipeline_state;
  return pipeline.lane_leases.empty() && pipeline.propose_queue.empty() &&
         pipeline.rollout_queue.empty() && pipeline.evaluate_queue.empty() &&
         state.proposal_queue.empty() && !state.active_evaluation;
}

// Overwrites the derived fields from the leases, queues and candidates, which are the facts to
// change; an edit made directly to a derived field is lost at the next call. The readiness object
// comes last because it reads the pending id lists set just before it.
void refresh_async_pipeline_cursor_state(const QuarnOptimizerConfig& config, GepaRunState& state,
                                         const engine::GepaAsyncPipelinePlan& plan) {
  auto& pipeline = state.cursor.pipeline_state;
  // Both counts are taken before anything is written, so the in-flight set
  // never sees the new pool version.
  const std::uint64_t pool_version = planner::async_pool_version(state.candidates);
  const std::uint64_t in_flight = planner::count_in_flight_candidates(pipeline);
  pipeline.pool_version = pool_version;
  pipeline.in_flight_candidate_count = in_flight;
  // Both id lists are rebuilt from the leases still held, so the ids of a lease that has been
  // removed vanish without separate bookkeeping.
  pipeline.pending_job_ids = planner::lease_job_ids(pipeline.lane_leases);
  pipeline.pending_effect_ids = planner::lease_effect_ids(pipeline.lane_leases);

  bool retry_scheduled = false;
  for (const auto& [key, lease] : pipeline.lane_leases) {
    // One such lease is enough to set the flag, and later leases with another status do not clear
    // it.
    if (lease.status == "retry_scheduled") retry_scheduled = true;
  }
  const GepaCursorPhase phase = state.cursor.phase;
  // The object is replaced whole, so no key from an earlier refresh survives. The conditions are
  // reported side by side and not folded into one verdict; a reader has to combine them.
  pipeline.terminal_readiness = Json{
      {"phase", std::string(planner::as_str(phase))},
      {"phase_terminal", planner::is_terminal_phase(phase)},
      // Without the step's rows the minibatch room is left out of this view.
      {"stopper_satisfied", async_pipeline_stopper_satisfied(config, state, 0)},
      {"rollout_chunks_folded", planner::async_rollout_chunks_folded(pipeline.candidate_partials)},
      {"retry_scheduled", retry_scheduled},
      {"pending_jobs_empty", pipeline.pending_job_ids.empty()},
      {"pending_effects_empty", pipeline.pending_effect_ids.empty()},
      {"leases_empty", pipeline.lane_leases.empty()},
      {"propose_queue_empty", pipeline.propose_queue.empty()},
      {"rollout_queue_empty", pipeline.rollout_queue.empty()},
      {"evaluate_queue_empty", pipeline.evaluate_queue.empty()},
      {"proposal_queue_empty", state.proposal_queue.empty()},
      {"active_evaluation_empty", !state.active_evaluation.has_value()},
      {"max_in_flight_candidates", plan.max_in_flight_candidates},
      {"adaptive_rollout_concurrency", adaptive_rollout_snapshot(state, plan)},
      {"adaptive_stage_workers", adaptive_stage_workers_snapshot(state, plan)},
      {"speculative_releases", pipeline.speculative_releases.size()},
      {"staleness_reviews", pipeline.staleness_reviews.size()},
  };
}

// Queue, lease and partial counts are taken from the containers at the time of the call, while the
// pool version, in-flight count and pending ids are the stored values, as fresh as the last
// refresh. The rollout limit is also the stored one, without bounds: a stored 12 under a max of 8
// shows as 12 here and as 8 in the adaptive rollout snapshot.
Json pipeline_state_summary(const GepaAsyncPipelineCursorState& state) {
  const auto& concurrency = state.adaptive_rollout_concurrency;
  const auto& resilience = state.rollout_resilience;
  return Json{
      {"pool_version", state.pool_version},
      {"parent_pool_version",
       state.parent_pool_version ? Json(*state.parent_pool_version) : Json(nullptr)},
      {"parent_candidate_id", quarn_optimizer_platform::json::optional_text(state.parent_candidate_id)},
      {"in_flight_candidate_count", state.in_flight_candidate_count},
      {"propose_queue_count", state.propose_queue.size()},
      {"rollout_queue_count", state.rollout_queue.size()},
      {"evaluate_queue_count", state.evaluate_queue.size()},
      {"lane_lease_count", state.lane_leases.size()},
      {"pending_job_ids", quarn_optimizer_platform::json::array_of(state.pending_job_ids)},
      {"pending_effect_ids", quarn_optimizer_platform::json::array_of(state.pending_effect_ids)},
      {"candidate_partial_count", state.candidate_partials.size()},
      {"speculative_release_count", state.speculative_releases.size()},
      {"staleness_review_count", state.staleness_reviews.size()},
      {"rollout_concurrency",
       Json{{"initialized", concurrency.initialized},
            {"current_limit", concurrency.current_limit},
            {"completed_rollouts", concurrency.completed_rollouts},
            {"overload_count", concurrency.overload_count}}},
      {"rollout_resilience",
       Json{{"scored_rollouts", resilience.scored_rollouts},
            {"degraded_rollouts", resilience.degraded_rollouts},
            {"last_failure_rate", resilience.last_failure_rate}}},
  };
}

}  // namespace quarn_gepa
