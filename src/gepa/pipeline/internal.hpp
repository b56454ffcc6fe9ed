#pragma once

// What the scheduler's own files share and nobody else calls.

#include <string>

#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"

namespace quarn_gepa::pipeline {

// The adaptive rollout bookkeeping an advance of a pipelined run's job does.
pending_jobs::AsyncPipelineHooks async_pipeline_hooks(const GepaAsyncPipelinePlan& plan);

enum class RolloutChunkVariant { Completed, Degraded };

// Folds a consumed rollout chunk into its partial and hands the partial to
// the evaluate lane (every row has an outcome) or back to the rollout lane.
Status complete_async_rollout_chunk(GepaRunContext& context, GepaRunState& state,
                                    GepaStepResources& resources,
                                    const GepaAsyncPipelinePlan& plan,
                                    const GepaAsyncLaneLease& lease, RolloutChunkVariant variant);

// The evaluate lane's consumption of one item taken off the evaluate queue.
Result<GepaAdvanceOutcome> consume_async_evaluate_item(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       GepaStepResources& resources,
                                                       const GepaAsyncPipelinePlan& plan,
                                                       const GepaAsyncLaneWorkItem& item,
                                                       const GepaAsyncPipelineServices& services);

inline std::string mode_name(const GepaAsyncPipelinePlan& plan) {
  return std::string(quarn_optimizer_platform::config::to_text(plan.mode));
}

}  // namespace quarn_gepa::pipeline
