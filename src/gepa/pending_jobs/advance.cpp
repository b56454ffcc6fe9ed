// One engine step of the run's pending runtime job: wait for it, execute it
// inline, apply its stored outcome, or decide what its failure costs.

#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "gepa/pending_jobs.hpp"
#include "gepa/run/durable_step.hpp"
#include "platform/base/parallel.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::pending_jobs {

namespace json = quarn_optimizer_platform::json;
namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::jobs::OptimizerJobKind;
using quarn_optimizer_platform::jobs::OptimizerJobStatus;
using quarn_optimizer_platform::jobs::optimizer_job_status_name;

namespace {

GepaAdvanceOutcome waiting(std::string message) {
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::waiting();
  outcome.message = std::move(message);
  return outcome;
}

bool is_held_elsewhere(OptimizerJobStatus status) {
  return status == OptimizerJobStatus::Leased || status == OptimizerJobStatus::Running ||
         status == OptimizerJobStatus::Annotating || status == OptimizerJobStatus::Verifying;
}

bool is_failed_status(OptimizerJobStatus status) {
  return status == OptimizerJobStatus::Failed || status == OptimizerJobStatus::Cancelled ||
         status == OptimizerJobStatus::Expired;
}

bool payload_lane_is_rollout(const Json& payload) {
  if (!payload.is_object()) return false;
  const auto lane = payload.find("lane");
  return lane != payload.end() && lane->is_string() && *lane == "rollout";
}

std::uint64_t successful_rollouts(const runtime::RuntimeEffectOutcome& outcome) {
  if (std::holds_alternative<runtime::RuntimeRolloutOutcome>(outcome)) return 1;
  if (const auto* batch = std::get_if<runtime::RuntimeRolloutBatchOutcome>(&outcome)) {
    return batch->outcomes.size();
  }
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start,
                     std::chrono::steady_clock::time_point end) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(whole.count()) +
         static_cast<double>((elapsed - whole).count()) / 1'000'000'000.0;
}

class PendingJobAdvance {
 public:
  PendingJobAdvance(GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
                    const std::string& job_id, const AsyncPipelineHooks* async_plan,
                    const RuntimeJobConsumers& consumers)
      : context_(context),
        state_(state),
        resources_(resources),
        job_id_(job_id),
        async_plan_(async_plan),
        consumers_(consumers) {}

  Result<GepaAdvanceOutcome> run() {
    // A completed job is read for its stored outcome alone: the rest of its
    // payload (the request it ran) is not needed to apply it.
    QUARN_TRY(OptimizerJob job, workspace::optimizer_job_keeping_completed_member(
                                    context_.workspace, run_id(), job_id_,
                                    runtime::kRuntimeOutcomeKey));
    if (is_held_elsewhere(job.status)) {
      // A direct run has no lease recovery of its own: a job left held by a
      // process that died would be waited on until the end of time. Recovery
      // only touches leases that ran out, so a live holder keeps its job.
      QUARN_TRY(auto recovered, workspace::recover_expired_optimizer_jobs(context_.workspace,
                                                                          run_id()));
      if (!recovered.empty()) {
        QUARN_TRY(job, workspace::optimizer_job(context_.workspace, run_id(), job_id_));
      }
    }
    switch (job.status) {
      case OptimizerJobStatus::Pending:
        return executed_inline(std::move(job));
      case OptimizerJobStatus::RetryScheduled: {
        QUARN_TRY(bool claimable,
                  workspace::optimizer_job_claimable(context_.workspace, run_id(), job_id_));
        if (!claimable) return waiting(fmt::format("GEPA runtime job retry not ready: {}", job_id_));
        return executed_inline(std::move(job));
      }
      case OptimizerJobStatus::Completed:
        return consume_completed_runtime_job(context_, state_, resources_, std::move(job),
                                             consumers_);
      default:
        break;
    }
    if (is_failed_status(job.status)) return failed_job(std::move(job), false);
    return waiting(fmt::format("runtime job {} is already {}", job_id_,
                               optimizer_job_status_name(job.status)));
  }

 private:
  const std::string& run_id() const { return context_.run_id(); }

  Status checkpoint(std::string_view status, std::string_view reason) {
    return consumers_.persist_run_state(context_, state_, resources_, state_.cursor.phase, status,
                                        reason);
  }

  // The job executed, then freed while the run goes on: its payload holds
  // the batch's whole request and, once executed, its outcome.
  Result<GepaAdvanceOutcome> executed_inline(OptimizerJob loaded) {
    auto outcome = execute_inline(loaded);
    quarn_optimizer_platform::parallel::free_in_background(std::move(loaded));
    return outcome;
  }

  // `loaded`: the job as just read, still pending (or due for its retry); the
  // executor keeps its payload as stored, which adds the outcome.
  Result<GepaAdvanceOutcome> execute_inline(OptimizerJob& loaded) {
    const Json& loaded_payload = loaded.payload;
    const auto& clock = *context_.services.clock;
    const auto started = clock.steady_now();
    runtime::GepaRuntimeExecutorServices services;
    services.run_proposer = consumers_.run_proposer;
    services.progress_batch_observer = rollout_progress_event_observer(context_, consumers_);
    services.clock = context_.services.clock;
    services.environment = context_.services.environment;
    ProposerOutageHold* const outage = context_.services.proposer_outage;
    services.hold_unreachable_proposer = outage != nullptr && outage->hold;
    if (context_.services.proposer_first_retry_wait) {
      services.proposer_first_retry_wait = *context_.services.proposer_first_retry_wait;
    }
    // A service step waits a container outage out whatever the window (the
    // service fails the run once it is over): a row's sends never spend its
    // attempts on it.
    services.hold_unreachable_container = outage != nullptr;
    services.interrupt = context_.services.step_interrupt;
    // The outcome is consumed from the job, which the executor stores it in.
    services.outcome_keeps_responses = false;
    services.run_candidates = &state_.candidates;
    if (const engine::GepaActiveEvaluation* active = reads_ahead_for()) {
      if (!context_.rollout_read_ahead) {
        context_.rollout_read_ahead = std::make_shared<runtime::RolloutReadAhead>(
            context_.config.gepa.pipeline.workers.rollout);
      }
      services.read_ahead = context_.rollout_read_ahead.get();
      // The job being run holds one of the lane's jobs; the batches sent
      // ahead of it count against the rest.
      std::uint64_t batches_room = std::numeric_limits<std::uint64_t>::max();
      if (async_plan_ != nullptr && async_plan_->rollout_lane_limit) {
        const std::uint64_t limit = async_plan_->rollout_lane_limit(state_);
        batches_room = limit > 1 ? limit - 1 : 0;
      }
      services.next_batch = [this, active, batches_room](
                                const runtime::RolloutBatchDispatch& current,
                                const std::set<runtime::RolloutRowIdentity>& held) {
        return consumers_.next_rollout_batch(context_, state_, resources_, *active, current,
                                             held, batches_room);
      };
    } else if (context_.rollout_read_ahead) {
      // Whatever was read ahead is taken, or dropped, by this job's batch.
      services.read_ahead = context_.rollout_read_ahead.get();
    }
    // The job's end is told in the commit that completes it: told after, a
    // kill between the two would lose the report for good (the run taken up
    // again consumes the completed job without running it); told before, a
    // kill would leave it told for a job that runs again. Stored with the
    // completion, a line a kill kept out of the feeds is appended by their
    // next opening.
    services.complete_job = [this, &loaded_payload, &clock, started](
                                const runtime::RuntimeEffectOutcome& done,
                                const std::function<Status()>& complete) -> Status {
      DurableStep step(context_);
      QUARN_CHECK(step.begin());
      QUARN_CHECK(complete());
      const double elapsed = seconds_since(started, clock.steady_now());
      QUARN_CHECK(emit_runtime_job_completed_event(context_, state_, job_id_, loaded_payload,
                                                   elapsed, done));
      return step.finish();
    };
    runtime::GepaRuntimeExecutor executor(
        context_.workspace, context_.request_cache, context_.config, resources_.container_client,
        std::move(services), std::string(runtime::kInlineExecutorWorkerId),
        runtime::kInlineExecutorLeaseSeconds);
    auto executed = executor.execute_loaded_pending_optimizer_job(loaded);
    if (!executed.ok() && executor.interrupted()) {
      // The run stays where its job began, the job to run again when the
      // run is taken up again; the turn it cut was paid all the same.
      QUARN_CHECK(charge_cut_turn(loaded, executor.failed_work()));
      return std::move(executed).error();
    }
    if (!executed.ok() && executor.held_unreachable_container()) {
      // The run stays where its job began; only what the tries reported
      // spent is written, with the checkpoint that charges it.
      if (!executor.held_failed_tries().empty()) {
        charge_held_rollout_tries(context_, state_, loaded, executor.held_failed_tries());
        QUARN_CHECK(checkpoint("running", kHeldForContainerReason));
      }
      return std::move(executed).error();
    }
    if (!executed.ok() && outage != nullptr) {
      if (const auto& unreachable = executor.last_unreachable_proposer();
          unreachable && unreachable->cause ==
                             codex_app_server::PassingProposerFailure::Cause::ModelUnavailable) {
        outage->met = true;
        outage->status = unreachable->status;
      }
      // The job waits, put back, for the step the caller makes once the
      // endpoint may be back; the run stays at its last checkpoint.
      if (executor.held_unreachable_proposer()) {
        outage->held = true;
        return std::move(executed).error();
      }
    }
    if (!executed.ok()) {
      std::optional<FailurePayload> dispatch_failure;
      if (const auto& retry = executor.last_scheduled_retry()) {
        dispatch_failure = retry->dispatch_failure;
      }
      return after_failed_execution(std::move(executed).error(), dispatch_failure,
                                    loaded_payload);
    }
    const runtime::RuntimeEffectOutcome& outcome = executed.value();

    if (async_plan_ != nullptr && async_plan_->record_adaptive_rollout_success) {
      QUARN_CHECK(async_plan_->record_adaptive_rollout_success(context_, state_,
                                                               successful_rollouts(outcome)));
    }
    // The executor stored the outcome in the job before completing it, and
    // the completion keeps it.
    if (state_.active_evaluation) state_.active_evaluation->planned_job_id = job_id_;
    QUARN_CHECK(checkpoint("running", kExecutedReason));

    GepaAdvanceOutcome result;
    result.action = GepaTickAction::runtime_job_executed(run_id(), job_id_);
    result.message = std::string(kExecutedReason);
    return result;
  }

  // A cut turn's charge and the end of its in-flight report are one synced
  // commit. Apart, a kill after the charge's checkpoint left the report in
  // flight for a later recovery to count again as a turn a crash cut; a
  // kill before the commit leaves the report alone, and the recovery counts
  // it once. (Recognising the report as charged by its job id would not do:
  // the job runs again, and a crash in that turn reports under the same id.)
  // The cursor store a lane operation holds back goes into the same commit.
  Status charge_cut_turn(const OptimizerJob& loaded,
                         const std::optional<engine::SpentWork>& spent) {
    DurableStep step(context_, &state_, &resources_);
    QUARN_CHECK(step.begin());
    if (spent) {
      charge_spent_work_to_run(context_, state_, loaded, *spent, "interrupted_job_id");
      QUARN_CHECK(checkpoint("running", kInterruptedReason));
    }
    QUARN_CHECK(workspace::forget_turn_usage_report(context_.workspace, loaded.run_id,
                                                    loaded.job_id));
    return step.finish();
  }

  // The evaluation whose rows follow this job's, when the rows its next job
  // sends may be read ahead: the job is the one rollout job of the run in
  // flight and no stop is asked.
  const engine::GepaActiveEvaluation* reads_ahead_for() const {
    if (!consumers_.next_rollout_batch || state_.stop_requested) return nullptr;
    if (state_.active_evaluation && state_.active_evaluation->planned_job_id == job_id_) {
      return &*state_.active_evaluation;
    }
    const auto& pipeline = state_.cursor.pipeline_state;
    std::size_t rollout_leases = 0;
    for (const auto& [id, lease] : pipeline.lane_leases) {
      if (lease.lane == "rollout") ++rollout_leases;
    }
    if (rollout_leases != 1) return nullptr;
    for (const auto& [id, partial] : pipeline.candidate_partials) {
      for (const auto& [chunk_id, chunk] : partial.rollout_chunks) {
        if (chunk.job_id != job_id_) continue;
        if (!partial.active_evaluation) return nullptr;
        return partial.active_evaluation->record();
      }
    }
    return nullptr;
  }

  Result<GepaAdvanceOutcome> abort(const OptimizerError& error) {
    return consumers_.terminalize_aborted_gepa_run(context_, state_, error,
                                                   kRuntimeJobFailedReason);
  }

  // `dispatch_failure`: the failure of the dispatch when the executor
  // scheduled a retry; `error` is then only its report, whose text names the
  // job id and so must not be read for an overload.
  Result<GepaAdvanceOutcome> after_failed_execution(
      OptimizerError error, const std::optional<FailurePayload>& dispatch_failure,
      const Json& loaded_payload) {
    if (async_plan_ != nullptr && async_plan_->record_adaptive_rollout_overload) {
      if (payload_lane_is_rollout(loaded_payload)) {
        const auto& codes =
            context_.config.gepa.pipeline.adaptive_rollout_concurrency.overload_status_codes;
        const auto signal = dispatch_failure ? provider_signal_from_failure(codes, *dispatch_failure)
                                             : provider_signal_from_error(codes, error);
        QUARN_CHECK(async_plan_->record_adaptive_rollout_overload(context_, state_, signal));
      }
    }
    auto reloaded = workspace::optimizer_job(context_.workspace, run_id(), job_id_);
    if (!reloaded.ok()) return abort(error);
    OptimizerJob job = std::move(reloaded).value();
    if (job.status == OptimizerJobStatus::RetryScheduled) {
      QUARN_CHECK(checkpoint("retry_scheduled", kScheduledRetryReason));
      return waiting(fmt::format("{}: {}", kScheduledRetryReason, job_id_));
    }
    if (job.status == OptimizerJobStatus::Completed) {
      return consume_completed_runtime_job(context_, state_, resources_, std::move(job),
                                           consumers_);
    }
    if (is_failed_status(job.status)) return failed_job(std::move(job), true);
    // The job is in no decided state (another worker took it, or the
    // executor stopped half-way): nothing here can tell what it did.
    return abort(error);
  }

  Result<GepaAdvanceOutcome> failed_job(OptimizerJob job, bool after_execution) {
    QUARN_TRY(auto retry, schedule_failed_runtime_retry_if_allowed(context_, state_, resources_,
                                                                   job, consumers_));
    if (retry) return std::move(*retry);
    if (after_execution && async_plan_ != nullptr && job.kind == OptimizerJobKind::Rollout &&
        planner::has_lease_for_job(state_.cursor.pipeline_state.lane_leases, job_id_)) {
      QUARN_CHECK(checkpoint("runtime_job_failed_pending_degrade", kPendingDegradeReason));
      GepaAdvanceOutcome outcome;
      outcome.action = GepaTickAction::runtime_job_executed(run_id(), job_id_);
      outcome.message = std::string(kPendingDegradeReason);
      return outcome;
    }
    if (job.kind == OptimizerJobKind::Rollout) {
      QUARN_TRY(bool degraded, consumers_.consume_failed_rollout_job_as_degraded(context_, state_,
                                                                                 job));
      if (degraded) {
        state_.cursor.pending_job_id.reset();
        state_.cursor.pending_effect_id.reset();
        state_.cursor.pending_reservation_ids.clear();
        QUARN_CHECK(checkpoint("completed", kDegradedReason));
        GepaAdvanceOutcome outcome;
        outcome.action = GepaTickAction::runtime_outcome_consumed(run_id(), job_id_);
        outcome.message = std::string(kDegradedReason);
        return outcome;
      }
    }
    return consume_failed_runtime_job(context_, state_, std::move(job), consumers_);
  }

  GepaRunContext& context_;
  GepaRunState& state_;
  GepaStepResources& resources_;
  const std::string& job_id_;
  const AsyncPipelineHooks* async_plan_;
  const RuntimeJobConsumers& consumers_;
};

std::string evaluation_id(std::string_view candidate_id, std::string_view stage,
                          std::string_view example_id) {
  return fmt::format("{}:{}:{}", candidate_id, stage, example_id);
}

void insert_counts(Json& fields, const runtime::RolloutQueueCounts& counts) {
  fields["active_workers"] = counts.active_workers;
  fields["semaphore_size"] = counts.semaphore_size;
  fields["queued_rollouts"] = counts.queued_rollouts;
}

}  // namespace

Result<GepaAdvanceOutcome> advance_pending_runtime_job(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       GepaStepResources& resources,
                                                       const std::string& job_id,
                                                       const AsyncPipelineHooks* async_plan,
                                                       const RuntimeJobConsumers& consumers) {
  return PendingJobAdvance(context, state, resources, job_id, async_plan, consumers).run();
}

Status emit_rollout_progress_event(quarn_optimizer_platform::events::EventWriter& events,
                                   const runtime::RuntimeRolloutProgress& progress,
                                   const RuntimeJobConsumers& consumers) {
  using Kind = runtime::RuntimeRolloutProgress::Kind;
  Json fields = Json::object();
  insert_counts(fields, progress.counts);
  if (progress.kind == Kind::Queued) {
    return events.emit("optimizer.rollout_queue.updated",
                       "Rollout workers admitted queued evaluations", std::move(fields));
  }
  if (progress.kind == Kind::Completed) {
    if (!progress.outcome) {
      return OptimizerError::invariant("rollout result report carries no rollout outcome");
    }
    const auto& outcome = *progress.outcome;
    std::optional<std::string> rollout_id = outcome.response.rollout_id;
    if (!rollout_id && progress.item && progress.item->request.is_object()) {
      if (auto id = progress.item->request.find("rollout_id");
          id != progress.item->request.end() && id->is_string()) {
        rollout_id = id->get<std::string>();
      }
    }
    if (!rollout_id) {
      return OptimizerError::invariant(fmt::format(
          "rollout result report for {} carries no rollout_id",
          evaluation_id(outcome.candidate_id, outcome.stage, outcome.example_id)));
    }
    QUARN_TRY(Json child_ref, consumers.child_evaluation_resource_ref(outcome.response));
    fields["evaluation_id"] = evaluation_id(outcome.candidate_id, outcome.stage,
                                            outcome.example_id);
    fields["candidate_id"] = outcome.candidate_id;
    fields["stage"] = outcome.stage;
    fields["example_id"] = outcome.example_id;
    fields["rollout_id"] = *rollout_id;
    fields["child_resource_ref"] = std::move(child_ref);
    fields["reward"] = json::finite_or_null(outcome.reward);
    fields["usage"] = outcome.usage.to_json();
    fields["cost_usd"] = json::optional_number(outcome.reported_cost_usd);
    fields["partial"] = true;
    return events.emit("optimizer.evaluation_result.received",
                       "Candidate evaluation result received", std::move(fields));
  }
  if (!progress.failure) {
    return OptimizerError::invariant("rollout attempt failure report carries no failure");
  }
  // A job's row that is not sent again is recorded, with its one event,
  // when the job's outcome is applied; only a try that is followed by
  // another is told here.
  if (progress.attempt && !progress.attempt->retried) return {};
  const auto& failure = *progress.failure;
  fields["evaluation_id"] = evaluation_id(failure.candidate_id, failure.stage, failure.example_id);
  fields["candidate_id"] = failure.candidate_id;
  fields["stage"] = failure.stage;
  fields["example_id"] = failure.example_id;
  if (progress.attempt) {
    fields["job_id"] = progress.attempt->job_id;
    fields["attempt"] = progress.attempt->attempt;
    fields["max_attempts"] = progress.attempt->max_attempts;
    fields["retried"] = true;
  }
  fields["failure"] = failure.failure.serialize();
  fields["reward"] = nullptr;
  fields["cost_usd"] = nullptr;
  fields["partial"] = true;
  return events.emit("optimizer.candidate_evaluation.attempt.failed",
                     "Candidate evaluation attempt failed", std::move(fields));
}

runtime::RolloutProgressBatchObserver rollout_progress_event_observer(
    GepaRunContext& context, const RuntimeJobConsumers& consumers) {
  return [&context,
          &consumers](const std::vector<runtime::RuntimeRolloutProgress>& reports) -> Status {
    quarn_optimizer_platform::events::EventWriter::Hold hold(context.events);
    Status made;
    for (const auto& progress : reports) {
      made = emit_rollout_progress_event(context.events, progress, consumers);
      if (!made.ok()) break;
    }
    // The reports before a refused one are written all the same.
    Status written = hold.release();
    return made.ok() ? written : made;
  };
}

}  // namespace quarn_gepa::pending_jobs
