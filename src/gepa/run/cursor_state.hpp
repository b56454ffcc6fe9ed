#pragma once

// The pipeline state's derived fields (pool version, in-flight count, pending
// ids, terminal readiness), recomputed from its primary facts, and the stop
// and idleness tests read from them. Every store of the run state refreshes
// them first, so they sit with the run state, beneath the scheduler and every
// other stage; they do no I/O.

#include "gepa/planner/pipeline_state.hpp"
#include "gepa/engine/plan.hpp"
#include "gepa/run.hpp"
#include "platform/base/json.hpp"
#include "platform/config.hpp"

namespace quarn_gepa {

using quarn_optimizer_platform::Json;
using planner::GepaAsyncPipelineCursorState;

// Recomputes the pool version, the in-flight count, the pending ids and the
// terminal readiness facts. Idempotent; no I/O.
void refresh_async_pipeline_cursor_state(const QuarnOptimizerConfig& config, GepaRunState& state,
                                         const engine::GepaAsyncPipelinePlan& plan);

// Whether a stop was asked or a stop rule of the generation start holds;
// `proposal_rollouts` as the generation start's view takes it (0 leaves the
// room a proposal needs out).
bool async_pipeline_stopper_satisfied(const QuarnOptimizerConfig& config,
                                      const GepaRunState& state,
                                      std::uint64_t proposal_rollouts);
bool async_pipeline_idle(const GepaRunState& state);

// The limit clamped to [low, high]; and 1 in place of 0.
std::uint64_t clamped(std::uint64_t value, std::uint64_t low, std::uint64_t high);
std::uint64_t at_least_one(std::uint64_t value);

// The JSON forms of the adaptive state's last adjustments and of the adaptive
// stage workers and rollout concurrency, as the cursor metadata shows them.
Json stage_adjustment_value(const planner::GepaAdaptiveStageWorkersAdjustment& adjustment);
Json rollout_adjustment_value(const planner::GepaAdaptiveRolloutConcurrencyAdjustment& adjustment);
Json adaptive_stage_workers_snapshot(const GepaRunState& state, const engine::GepaAsyncPipelinePlan& plan);
Json adaptive_rollout_snapshot(const GepaRunState& state, const engine::GepaAsyncPipelinePlan& plan);

// The summary of the pipeline state that the cursor metadata carries.
Json pipeline_state_summary(const GepaAsyncPipelineCursorState& state);

}  // namespace quarn_gepa
