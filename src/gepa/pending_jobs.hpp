#pragma once

// The run's pending runtime job, moved forward one engine step at a time:
// waited on, executed inline through the runtime executor, its stored
// outcome applied to the run, or its failure retried, degraded or turned
// into the end of the run. Also here: the "runtime.job.completed" report of
// an executed job with its rollout spans and throughput warning, the
// planning of a generation's proposer job, and the small operations the
// asynchronous pipeline applies its staleness decisions with.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/planner/cursor_phase.hpp"
#include "gepa/planner/pipeline_state.hpp"
#include "gepa/engine/plan.hpp"
#include "gepa/engine/records.hpp"
#include "gepa/runtime/runtime_jobs.hpp"
#include "gepa/run.hpp"
#include "gepa/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/container_contract.hpp"
#include "platform/failures.hpp"
#include "platform/jobs.hpp"

namespace quarn_gepa {
class RolloutOutcomesReadAhead;
}  // namespace quarn_gepa

namespace quarn_gepa::pending_jobs {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::failures::FailurePayload;
using quarn_optimizer_platform::jobs::OptimizerJob;

// ---- Checkpoint reasons ----

inline constexpr std::string_view kExecutedReason = "executed GEPA runtime job";
inline constexpr std::string_view kInterruptedReason = "GEPA runtime job interrupted";
inline constexpr std::string_view kHeldForContainerReason =
    "GEPA runtime job held: task container unreachable";
inline constexpr std::string_view kPersistedChildOutcomeReason = "persisted child rollout outcome";
inline constexpr std::string_view kPersistedFailedChildOutcomeReason =
    "persisted failed child rollout outcome";
inline constexpr std::string_view kConsumedReason = "consumed GEPA runtime outcome";
inline constexpr std::string_view kDegradedReason = "degraded failed rollout runtime job";
inline constexpr std::string_view kScheduledRetryReason = "scheduled GEPA runtime job retry";
inline constexpr std::string_view kScheduledFailedRetryReason =
    "scheduled GEPA failed runtime job retry";
inline constexpr std::string_view kPendingDegradeReason =
    "rollout runtime job failed and is pending degradation";
inline constexpr std::string_view kRuntimeJobFailedReason = "GEPA runtime job failed";
inline constexpr std::string_view kRuntimeJobCancelledReason = "GEPA runtime job cancelled";

// ---- What the pending-job advance hands its results to ----

// One rollout as the rollout window of the run sees it.
struct RolloutResilienceSampleInput {
  std::string stage;
  std::string example_id;
  engine::ProviderSignal signal;
  std::optional<FailurePayload> failure;
  bool infra_failed = false;
};

using runtime::RolloutOutcomeInput;

struct FailedRolloutAttemptInput {
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  const OptimizerJob* job = nullptr;
  FailurePayload failure;
  engine::ProviderSignal signal;
};

struct ProposerOutcomeInput {
  std::string job_id;
  const Json* response = nullptr;
  const std::vector<engine::ProposedCandidate>* proposals = nullptr;
  engine::UsageTotals usage;
  double cost_usd = 0.0;
  std::string backend;
  std::optional<std::string> workspace;
};

// The evaluation, proposer and finalisation operations the advance calls.
// `default_runtime_job_consumers()` binds the engine's own; tests put small
// doubles in.
struct RuntimeJobConsumers {
  std::function<Status(GepaRunContext&, GepaRunState&, GepaStepResources&,
                       const RolloutOutcomeInput&)>
      consume_rollout_outcome;
  // Starts reading a batch's outcomes ahead of their consumption, one by
  // one after it; what it gives goes to each of them. May be unset, and may
  // give nothing.
  std::function<std::shared_ptr<RolloutOutcomesReadAhead>(
      GepaRunContext&, GepaRunState&, const GepaStepResources&,
      const std::vector<RolloutOutcomeInput>&)>
      read_rollout_outcomes_ahead;
  std::function<Status(GepaRunContext&, GepaRunState&, const FailedRolloutAttemptInput&)>
      consume_failed_rollout_attempt;
  std::function<Status(GepaRunContext&, GepaRunState&, const RolloutResilienceSampleInput&)>
      record_rollout_resilience_sample;
  std::function<Result<bool>(GepaRunContext&, GepaRunState&, const OptimizerJob&)>
      consume_failed_rollout_job_as_degraded;
  std::function<Status(GepaRunContext&, GepaRunState&, const ProposerOutcomeInput&)>
      consume_proposer_outcome;
  // Closes the run's open effects and jobs and ends the run as aborted.
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&, const OptimizerError&,
                                           std::string_view reason)>
      terminalize_aborted_gepa_run;
  // Ends the run "failed" or "cancelled" with the error summary.
  std::function<Status(GepaRunContext&, GepaRunState&, GepaCursorPhase phase,
                       std::string_view status, std::string_view reason, Json error_summary)>
      terminalize_gepa_run_state;
  // The cursor checkpoint; the engine's is persist_gepa_run_state.
  std::function<Status(GepaRunContext&, GepaRunState&, const GepaStepResources&, GepaCursorPhase,
                       std::string_view status, std::string_view reason)>
      persist_run_state;
  // The child rollout resource of one scored row, for its progress event.
  std::function<Result<Json>(
      const quarn_optimizer_platform::container_contract::RolloutResponse&)>
      child_evaluation_resource_ref;
  // The proposer backend the executor calls.
  runtime::ProposerRunner run_proposer;
  // The rows an evaluation's next jobs would send once `current` is
  // applied, at most `batches_room` batches of them, to be read ahead while
  // `current` is recorded (those of `held` by identity alone); may be unset.
  std::function<Result<std::optional<runtime::RolloutBatchDispatch>>(
      GepaRunContext&, const GepaRunState&, const GepaStepResources&,
      const engine::GepaActiveEvaluation&, const runtime::RolloutBatchDispatch& current,
      const std::set<runtime::RolloutRowIdentity>& held, std::uint64_t batches_room)>
      next_rollout_batch;
};

const RuntimeJobConsumers& default_runtime_job_consumers();

// What the pipelined scheduler adds to an advance: the adaptive rollout
// concurrency bookkeeping of its plan. Absent in a serial run.
struct AsyncPipelineHooks {
  std::function<Status(GepaRunContext&, GepaRunState&, std::uint64_t successful_rollouts)>
      record_adaptive_rollout_success;
  std::function<Status(GepaRunContext&, GepaRunState&, const engine::ProviderSignal&)>
      record_adaptive_rollout_overload;
  // How many rollout jobs the rollout lane may hold at once now (the
  // adaptive rollout concurrency's limit).
  std::function<std::uint64_t(const GepaRunState&)> rollout_lane_limit;
};

// ---- Pending runtime job advance ----

// The handler-table form: the engine's consumers, no pipeline plan.
Result<GepaAdvanceOutcome> advance_pending_runtime_job(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       GepaStepResources& resources,
                                                       const std::string& job_id);
Result<GepaAdvanceOutcome> advance_pending_runtime_job(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       GepaStepResources& resources,
                                                       const std::string& job_id,
                                                       const AsyncPipelineHooks* async_plan,
                                                       const RuntimeJobConsumers& consumers);

// The executor's progress reports as optimizer events; the reports made
// together go out in one append.
runtime::RolloutProgressBatchObserver rollout_progress_event_observer(
    GepaRunContext& context, const RuntimeJobConsumers& consumers);
Status emit_rollout_progress_event(quarn_optimizer_platform::events::EventWriter& events,
                                   const runtime::RuntimeRolloutProgress& progress,
                                   const RuntimeJobConsumers& consumers);

// ---- Completed runtime job consumption ----

Result<GepaAdvanceOutcome> consume_completed_runtime_job(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         GepaStepResources& resources,
                                                         OptimizerJob job,
                                                         const RuntimeJobConsumers& consumers);

// Never fails.
engine::ProviderSignal provider_signal_from_error(const std::vector<std::uint16_t>& overload_codes,
                                                  const OptimizerError& error);
// The signal of a stored rollout failure: its details' "status" or the status
// its message names; overload only by that status.
engine::ProviderSignal provider_signal_from_failure(
    const std::vector<std::uint16_t>& overload_codes, const FailurePayload& failure);

// ---- Failed runtime jobs ----

// max(1, backoff x 2^min(max(attempt - 1, 0), 8)), saturating.
std::uint64_t failed_runtime_retry_delay_seconds(std::uint64_t backoff_seconds,
                                                 std::uint32_t attempt);
// std::nullopt when no retry was scheduled.
Result<std::optional<GepaAdvanceOutcome>> schedule_failed_runtime_retry_if_allowed(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const OptimizerJob& job, const RuntimeJobConsumers& consumers);
// The error summary a failed runtime job leaves in the cursor.
Json runtime_job_error_summary(const OptimizerJob& job);

// What a job's call spent, added to the run's usage, cost and usage ledger
// (its row names the job under `job_key` in its metadata).
void charge_spent_work_to_run(const GepaRunContext& context, GepaRunState& state,
                              const OptimizerJob& job, const engine::SpentWork& spent,
                              std::string_view job_key);
// What the tries of a rollout job put back while its container was away
// reported spent upstream (a 5xx answer's usage), charged as failed tries
// are: the job's outcome, once it has one, will not hold them.
void charge_held_rollout_tries(const GepaRunContext& context, GepaRunState& state,
                               const OptimizerJob& job,
                               const std::vector<runtime::RuntimeRolloutFailure>& tries);
Result<GepaAdvanceOutcome> consume_failed_runtime_job(GepaRunContext& context,
                                                      GepaRunState& state, OptimizerJob job,
                                                      const RuntimeJobConsumers& consumers);

// ---- Runtime job completed event ----

// Wall-clock now in Unix milliseconds: 0 before 1970, saturating.
std::int64_t unix_millis(std::chrono::system_clock::time_point now);

void insert_token_throughput_fields(Json& fields, std::uint64_t tokens, double seconds);

// The completion fields of one executed job, its proposer round transitions
// or rollout spans written on the way; `now_unix_ms` ends every span.
Result<Json> runtime_job_completed_fields(GepaRunContext& context, const GepaRunState& state,
                                          std::string_view job_id, const Json& job_payload,
                                          double wall_seconds,
                                          const runtime::RuntimeEffectOutcome& outcome,
                                          std::int64_t now_unix_ms);
Status emit_runtime_job_completed_event(GepaRunContext& context, const GepaRunState& state,
                                        std::string_view job_id, const Json& job_payload,
                                        double wall_seconds,
                                        const runtime::RuntimeEffectOutcome& outcome);

// ---- Rollout transition spans ----

struct RolloutSpanInput {
  const Json* job_payload = nullptr;
  std::uint64_t index = 0;
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  bool cache_hit = false;
  Json usage;
  std::int64_t end_unix_ms = 0;
};

// At least 1 ms; NaN, non-positive or infinite seconds give 1.
std::int64_t rollout_span_duration_ms(double dispatch_seconds);
// "{job_id}:rollout:{index, at least four digits}".
std::string rollout_span_entity_id(std::string_view job_id, std::uint64_t index);
// The span's moves (queued, then cached, or running and completed), written
// in one transaction of the log. A rollout the log already holds ended keeps
// what it holds: its job runs again after a kill cut the commit of its
// completion, and may read the row's answer back from the request cache.
Status record_rollout_transition_span(GepaRunContext& context,
                                      std::optional<std::uint64_t> generation,
                                      std::string_view job_id, double dispatch_seconds,
                                      double job_wall_seconds, std::optional<double> cost_usd,
                                      const RolloutSpanInput& rollout);
// The same moves within a batch the caller commits.
Status record_rollout_transition_span(const quarn_optimizer_platform::fsm::TransitionBatch& batch,
                                      std::string_view model,
                                      std::optional<std::uint64_t> generation,
                                      std::string_view job_id, double dispatch_seconds,
                                      double job_wall_seconds, std::optional<double> cost_usd,
                                      const RolloutSpanInput& rollout);

// The compact text of the metadata every row of a span carries: the job and
// its effect id (the payload's text member, else null), the rollout's ids,
// stage, cache hit and usage, the two wall times and the cost (null when not
// finite or absent), and the model.
std::string rollout_span_metadata_text(std::string_view model, std::string_view job_id,
                                       double dispatch_seconds, double job_wall_seconds,
                                       std::optional<double> cost_usd,
                                       const RolloutSpanInput& rollout);

// ---- Runtime throughput warning ----

std::optional<Json> runtime_throughput_warning_fields(const Json& completion_fields);
std::string rollout_throughput_diagnostic(std::optional<double> effective_concurrency,
                                          double workers);

// ---- Asynchronous evaluation consumption helpers ----

Json merge_json_object(Json base, Json overlay);
std::uint64_t active_rollout_completed_rows(const engine::GepaActiveEvaluation& active);
bool active_rollout_evaluation_complete(const engine::GepaActiveEvaluation& active);

// Copies of the first registry candidate of each id, in id order.
std::vector<engine::CandidateRecord> reviewed_candidates(
    const std::vector<engine::CandidateRecord>& registry, const std::vector<std::string>& ids);
// Newest first: at most `limit` (at least one) evaluated candidates.
std::vector<engine::CandidateRecord> reflective_pool_candidates(
    const std::vector<engine::CandidateRecord>& registry, std::size_t limit);

// "async:reflective_patch:candidate_minibatch:generation_{:03}:{review id}".
std::string reflective_patch_partial_id(std::uint64_t generation, std::string_view review_id);

Status discard_stale_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                   const planner::GepaAsyncLaneWorkItem& item,
                                   const engine::GepaStaleItemDecision& disposition);
Status attach_staleness_acceptance_metadata(GepaRunContext& context,
                                            std::vector<engine::CandidateRecord>& registry,
                                            const planner::GepaAsyncLaneWorkItem& item,
                                            const engine::GepaStaleItemDecision& disposition,
                                            const planner::ReflectiveStalenessVerdict* review);

}  // namespace quarn_gepa::pending_jobs
