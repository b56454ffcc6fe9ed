// The derived fields of the pipeline state, recomputed from its primary facts
// before every checkpoint, and the stop and idleness tests of the tick.

#include <set>

#include "gepa/engine/generation_stop.hpp"
#include "gepa/pipeline/cursor_state.hpp"

namespace quarn_gepa::pipeline {

// Says whether a stop rule holds, not which one: the rule that was found is dropped. A requested
// stop is answered first, without looking at the limits. The caller chooses how much room the next
// proposal needs through minibatch_rollouts.
bool async_pipeline_stopper_satisfied(const QuarnOptimizerConfig& config,
                                      const GepaRunState& state,
                                      std::uint64_t minibatch_rollouts) {
  if (state.stop_requested) return true;
  engine::GenerationStopView view;
  view.generation = state.cursor.generation;
  view.rollout_count = state.rollout_count;
  view.cost_usd = state.cost_usd;
  // The view points into the state and does not own the candidates or the ledger, so it must not
  // outlive this call.
  view.candidates = &state.candidates;
  view.usage_ledger = &state.usage_ledger;
  // Without a cost cap the ledger is not asked, and the field keeps its default.
  if (config.gepa.max_cost_usd > 0.0) view.ledger_costs_trusted = state.usage_ledger_costs_trusted();
  view.minibatch_rollouts = minibatch_rollouts;
  return engine::first_generation_stop_rule(config.gepa, view).has_value();
}

// Candidate partials are not looked at, so a partial left behind with no lease or queue item does
// not keep the pipeline from counting as idle. A filled active evaluation does, which is why the
// lanes park or clear it before their checkpoint.
bool async_pipeline_idle(const GepaRunState& state) {
  const auto& pipeline = state.cursor.pipeline_state;
  return pipeline.lane_leases.empty() && pipeline.propose_queue.empty() &&
         pipeline.rollout_queue.empty() && pipeline.evaluate_queue.empty() &&
         state.proposal_queue.empty() && !state.active_evaluation;
}

// Call it after the queues, leases and partials have been changed and before the state is
// persisted. In the other order the checkpoint would hold counts and ids from before the change.
// It leaves those primary facts as they are, so calling it twice in a row does no harm to them.
void refresh_async_pipeline_cursor_state(const QuarnOptimizerConfig& config, GepaRunState& state,
                                         const GepaAsyncPipelinePlan& plan) {
  auto& pipeline = state.cursor.pipeline_state;
  // Both counts are taken before anything is written, so the in-flight set
  // never sees the new pool version.
  const std::uint64_t pool_version = planner::async_pool_version(state.candidates);
  const std::uint64_t in_flight = planner::count_in_flight_candidates(pipeline);
  pipeline.pool_version = pool_version;
  pipeline.in_flight_candidate_count = in_flight;
  // Rebuilt whole from the leases, so a job leaves these lists as soon as its lease is gone and no
  // caller has to remove it by hand.
  pipeline.pending_job_ids = planner::lease_job_ids(pipeline.lane_leases);
  pipeline.pending_effect_ids = planner::lease_effect_ids(pipeline.lane_leases);

  // One lease waiting for a retry is enough to set this, whichever lane it belongs to.
  bool retry_scheduled = false;
  for (const auto& [key, lease] : pipeline.lane_leases) {
    if (lease.status == "retry_scheduled") retry_scheduled = true;
  }
  const GepaCursorPhase phase = state.cursor.phase;
  // Replaced as a whole, not merged. It has to follow the writes above, because the
  // pending_jobs_empty and pending_effects_empty entries read the id lists just rebuilt.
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

// Gives queues, leases and partials as counts, while the pending ids are written out. It
// recomputes nothing, so the derived fields are as fresh as the last refresh. A missing parent
// version becomes null and so stays distinct from version 0.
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

}  // namespace quarn_gepa::pipeline
