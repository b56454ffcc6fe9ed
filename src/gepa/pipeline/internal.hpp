#pragma once

// What the scheduler's own files share and nobody else calls.

#include <cstdint>
#include <string>
#include <utility>

#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/run/cursor_state.hpp"

namespace quarn_gepa::pipeline {

// The rows an evaluation measures: its entries' rows, else its own.
inline std::uint64_t total_rows(const engine::GepaActiveEvaluation& active) {
  if (active.candidate_evaluations.empty()) return active.row_ids.size();
  std::uint64_t total = 0;
  for (const auto& entry : active.candidate_evaluations) total += entry.row_ids.size();
  return total;
}

// Takes the outcome by reference, so a message built from the outcome's own
// is complete before anything is moved.
inline GepaAdvanceOutcome with_message(GepaAdvanceOutcome&& outcome, std::string message) {
  outcome.message = std::move(message);
  return std::move(outcome);
}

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

// One lane operation is one cursor checkpoint. The serial steps it calls
// (planning a job, executing it, taking in its outcome, finalizing a stage)
// store the cursor as they go, in states where the lane has not yet done its
// own part: a job planned but not yet leased, an outcome taken in while its
// lease is still held, a stage finalized while its evaluate work is still
// parked. A run killed there resumes with work that no lane holds or that two
// hold at once. Their stores are held back while the operation runs, and the
// newest is made once it has succeeded; a failed operation stores nothing,
// so the run resumes from before it.
class HeldCursorStores {
 public:
  explicit HeldCursorStores(GepaRunContext& context)
      : context_(context), owner_(!context.held_cursor_store) {
    if (owner_) context_.held_cursor_store.emplace();
  }
  ~HeldCursorStores() {
    if (owner_) context_.held_cursor_store.reset();
  }
  HeldCursorStores(const HeldCursorStores&) = delete;
  HeldCursorStores& operator=(const HeldCursorStores&) = delete;

  // Makes the newest store asked for, if any, and ends the holding.
  Status store(GepaRunState& state, const GepaStepResources& resources);

 private:
  GepaRunContext& context_;
  const bool owner_;
};

template <class Operation>
auto in_one_cursor_store(GepaRunContext& context, GepaRunState& state,
                         const GepaStepResources& resources, Operation&& operation)
    -> decltype(operation()) {
  HeldCursorStores held(context);
  auto result = operation();
  if (!result.ok()) return result;
  QUARN_CHECK(held.store(state, resources));
  return result;
}

inline std::string mode_name(const GepaAsyncPipelinePlan& plan) {
  return std::string(quarn_optimizer_platform::config::to_text(plan.mode));
}

}  // namespace quarn_gepa::pipeline
