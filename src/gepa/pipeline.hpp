#pragma once

// How the engine steps a run: the serial step loop or the asynchronous
// pipeline with its three lanes. The plan is rebuilt from the configuration
// at every step and never stored; only its JSON forms are.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gepa/planner/cursor.hpp"
#include "gepa/planner/pipeline_state.hpp"
#include "gepa/engine/records.hpp"
#include "gepa/engine/plan.hpp"
#include "gepa/run.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/config.hpp"

namespace quarn_gepa::codex_app_server {
struct CodexStalenessReviewerInput;
}  // namespace quarn_gepa::codex_app_server

namespace quarn_gepa::pipeline {

// ===========================================================================
// The asynchronous scheduler of the two pipelined modes. Every operation runs
// on the thread that steps the run and changes the run state in memory; the
// operations that say so store the run cursor once, at their end.
// ===========================================================================

using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::config::GepaAdaptiveRolloutConcurrencyConfig;
using quarn_optimizer_platform::config::GepaAdaptiveStageWorkersConfig;
using quarn_optimizer_platform::config::GepaPipelineMode;
using quarn_optimizer_platform::config::GepaPipelineWorkers;
using quarn_optimizer_platform::config::GepaSpeculativeCompletionConfig;
using quarn_optimizer_platform::config::GepaStalenessPolicy;
using planner::GepaAsyncCandidatePartial;
using planner::GepaAsyncLaneLease;
using planner::GepaAsyncLaneWorkItem;
using planner::GepaAsyncPipelineCursorState;
using planner::ReflectiveStalenessVerdict;
using engine::GepaAsyncPipelinePlan;
using engine::GepaPipelineLane;
using engine::GepaPipelineRuntimePlan;
using engine::GepaStaleItemDecision;
using engine::GepaStaleItemDisposition;
using engine::GepaSyncSerialPlan;

// ---- Lane ids, queries, work items and partials ----

// "async:{lane}:{id}".
std::string async_lease_id(std::string_view lane, std::string_view id);
// "async:{stage}:generation_{generation, at least three digits}".
std::string async_partial_id(std::string_view stage, std::uint64_t generation);
// The partial id of a group entering the lanes: `async_partial_id` of its
// stage and generation while no partial holds that id, else, for a later
// group of the same stage and generation, that id followed by
// ":proposal_{first proposal index, at least three digits}" (and ":{n}",
// counting from 2, should that be held too).
std::string async_new_group_partial_id(const GepaAsyncPipelineCursorState& state,
                                       const engine::GepaActiveEvaluation& active);
// The id of the chunk of `rows` that the evaluation runs next.
Result<std::string> async_rollout_chunk_id(const engine::GepaActiveEvaluation& active,
                                           const std::vector<Json>& rows);
// The first row index a chunk starts at: the smallest next unscored row of
// the group's entries, or of the evaluation itself.
std::uint64_t async_first_unscored_row_index(const engine::GepaActiveEvaluation& active);
// Leases of the rollout lane only.
std::uint64_t async_lane_lease_count(const GepaAsyncPipelineCursorState& state);
bool async_job_has_lane_lease(const GepaAsyncPipelineCursorState& state, std::string_view job_id);
// Partials, rollout and evaluate items and leases (propose items are not
// looked at) of one of the stages.
bool async_stage_work_pending(const GepaAsyncPipelineCursorState& state,
                              const std::vector<std::string_view>& stages);
GepaAsyncLaneWorkItem async_work_item_from_active(const engine::GepaActiveEvaluation& active,
                                                  std::string_view lane,
                                                  std::uint64_t pool_version,
                                                  const std::optional<std::string>& partial_id);
// Makes the partial's parked evaluation the run's active one; an unknown id
// (or none) changes nothing. The evaluation is lent, not copied: the partial
// holds none until it is parked again (a lane that drops the evaluation
// drops it from its partial too).
Status restore_async_partial_as_active(GepaRunState& state,
                                       const std::optional<std::string>& partial_id);
// Parks a copy of the active evaluation under the id, keeping the partial's
// chunks and the metadata keys others wrote.
Status upsert_async_partial_from_active(GepaRunState& state, const std::string& partial_id,
                                        std::string_view lane, std::uint64_t pool_version);
// The same, moving the evaluation into the partial: the run state is left
// without an active evaluation.
Status park_async_partial_from_active(GepaRunState& state, const std::string& partial_id,
                                      std::string_view lane, std::uint64_t pool_version);
// Parks an unfinished rollout evaluation and queues it as rollout work
// (true); anything else is dropped from the run state (false). It is parked
// under `partial_id` when given, else under `async_partial_id` of its stage
// and generation.
Result<bool> queue_async_active_rollout_continuation(
    GepaRunState& state, std::uint64_t pool_version,
    const std::optional<std::string>& partial_id = std::nullopt);
bool candidate_evaluation_complete(const engine::GepaActiveCandidateEvaluation& entry);
std::vector<engine::GepaActiveCandidateEvaluation> completed_candidate_evaluations(
    const std::vector<engine::GepaActiveCandidateEvaluation>& entries);
// "{candidate_id}:{row_id}" of every row of every entry, in order.
std::vector<std::string> candidate_row_keys(
    const std::vector<engine::GepaActiveCandidateEvaluation>& entries);

// ---- Adaptive stage workers and rollout concurrency ----

void ensure_adaptive_stage_workers_state(GepaRunState& state, const GepaAsyncPipelinePlan& plan);
// At most one adjustment of one lane by one step.
Status adjust_adaptive_stage_workers(GepaRunContext& context, GepaRunState& state,
                                     const GepaAsyncPipelinePlan& plan);
Status adjust_adaptive_stage_worker_limit(GepaRunContext& context, GepaRunState& state,
                                          std::uint64_t min, std::uint64_t max,
                                          std::string_view lane, std::string_view direction,
                                          std::string_view reason);

void ensure_adaptive_rollout_concurrency_state(GepaRunState& state,
                                               const GepaAsyncPipelinePlan& plan);
// At least 1: the adaptive limit and the stage-worker rollout limit, the
// smaller of the two.
std::uint64_t adaptive_rollout_lane_limit(std::uint64_t current_limit,
                                          std::uint64_t stage_rollout_limit,
                                          const GepaAsyncPipelinePlan& plan);
Status record_adaptive_rollout_success(GepaRunContext& context, GepaRunState& state,
                                       const GepaAsyncPipelinePlan& plan,
                                       std::uint64_t successful_rollouts);
Status record_adaptive_rollout_overload(GepaRunContext& context, GepaRunState& state,
                                        const GepaAsyncPipelinePlan& plan,
                                        const engine::ProviderSignal& signal);

// ---- Lanes ----

// The rows of the evaluation's next chunk: the leading unscored rows (of the
// group's entries, in entry order), at most the chunk size.
Result<std::vector<Json>> rows_for_active_rollout_chunk(const GepaRunContext& context,
                                                        const GepaStepResources& resources,
                                                        const engine::GepaActiveEvaluation& active);
Result<std::string> record_async_rollout_chunk(planner::GepaAsyncCandidatePartialMap& partials,
                                               const std::string& partial_id,
                                               const engine::GepaActiveEvaluation& active,
                                               const std::vector<Json>& rows,
                                               const std::string& job_id,
                                               const std::optional<std::string>& effect_id,
                                               const std::vector<std::string>& reservation_ids);
// Each returns no outcome when it started nothing.
Result<std::optional<GepaAdvanceOutcome>> schedule_async_rollout_job(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan);
Result<GepaAdvanceOutcome> plan_async_seed_full_train(GepaRunContext& context,
                                                      GepaRunState& state,
                                                      GepaStepResources& resources,
                                                      const GepaAsyncPipelinePlan& plan);
Result<std::optional<GepaAdvanceOutcome>> schedule_async_proposer_job(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan);
Result<std::optional<GepaAdvanceOutcome>> schedule_async_candidate_minibatches(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan);
// Executes one leased job that can run now, else plans new lane work in the
// mode's lane order.
Result<std::optional<GepaAdvanceOutcome>> schedule_async_lane_transition(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan);

// ---- Speculative release ----

std::optional<engine::GepaActiveEvaluation> speculative_release_active(
    const engine::GepaActiveEvaluation& active);
Result<bool> candidate_partial_minibatch_exceeds_parent(
    const GepaRunContext& context, const std::vector<engine::CandidateRecord>& candidates,
    const std::vector<Json>& task_rows, const engine::GepaActiveCandidateEvaluation& entry);
Result<bool> speculative_partial_exceeds_threshold(const GepaRunContext& context,
                                                   const GepaRunState& state,
                                                   const std::vector<Json>& task_rows,
                                                   const engine::GepaActiveEvaluation& releasable);
Result<bool> maybe_enqueue_speculative_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                                     const std::vector<Json>& task_rows,
                                                     const GepaAsyncPipelinePlan& plan,
                                                     const std::string& source_partial_id,
                                                     std::uint64_t pool_version,
                                                     const engine::GepaActiveEvaluation& group);

// ---- Staleness review ----

// Runs one review of stale work and returns the reviewer's response object
// (the engine's is the agent reviewer's run).
using StalenessReviewer = std::function<Result<Json>(const codex_app_server::CodexStalenessReviewerInput&)>;

// How many times one stale item is given to a reviewer that fails before the
// item is discarded: a reviewer that cannot answer must not hold the evaluate
// lane, and spend, on every tick, yet one lost turn should not cost the work.
inline constexpr std::uint64_t kStalenessReviewAttempts = 3;

// Reads the verdict of a reviewer's response; every refusal is a proposer
// error.
Result<ReflectiveStalenessVerdict> read_reflective_staleness_verdict(const Json& response);
Json reflective_pool_summary(const GepaRunState& state, const planner::GepaCursor& cursor,
                             std::uint64_t current_pool_version, std::uint64_t stale_gap);

// Marks the item's candidates "patched_stale", registers the patched
// candidate (reusing one with the same content id) and queues its minibatch
// evaluation as rollout work.
Result<GepaAdvanceOutcome> requeue_reflective_patch_candidate(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan, const GepaAsyncLaneWorkItem& item,
    std::uint64_t current_pool_version, std::uint64_t stale_gap,
    const ReflectiveStalenessVerdict& verdict);

// ---- Consumption and the tick ----

// The doors of the scheduler that tests replace.
struct GepaAsyncPipelineServices {
  StalenessReviewer staleness_reviewer;
};
const GepaAsyncPipelineServices& default_async_pipeline_services();

// At most one finished lease or one evaluate item; no outcome when nothing
// was finished.
Result<std::optional<GepaAdvanceOutcome>> consume_async_lane_work(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan,
    const GepaAsyncPipelineServices& services = default_async_pipeline_services());

// One engine step of a pipelined run. `service_tick` skips the restore guard.
Result<GepaAdvanceOutcome> advance_gepa_async_pipeline_once(
    GepaRunContext& context, GepaRunState& state, bool service_tick,
    const GepaExecutionOptions& options, const GepaAsyncPipelinePlan& plan,
    const GepaPhaseHandlers& handlers,
    const GepaAsyncPipelineServices& services = default_async_pipeline_services());

}  // namespace quarn_gepa::pipeline
