// A runtime job that ended "failed", "cancelled" or "expired": one more
// attempt when its failure allows it, else the end of the run with an error
// summary that says why.

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/pending_jobs.hpp"
#include "platform/usage.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::pending_jobs {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::jobs::OptimizerJobKind;
using quarn_optimizer_platform::jobs::OptimizerJobStatus;
using quarn_optimizer_platform::jobs::optimizer_job_kind_name;
using quarn_optimizer_platform::jobs::optimizer_job_status_name;

namespace {

// Settles a runtime job that ended without success. The retry function either puts the job back in
// the queue with a growing delay and reports that the run waits, or returns no outcome. Ending the
// run is the other path: it adds the job's spent work to the run's totals, builds an error
// summary, clears the pending ids and hands the state to the terminal consumer. That path does not
// check for a retry itself, so the retry has to be tried first. Both paths word the job's status
// with the small helper here.
std::string job_status_message(const OptimizerJob& job) {
  return fmt::format("GEPA runtime job {} {}", job.job_id, optimizer_job_status_name(job.status));
}

}  // namespace

// The delay doubles with each attempt up to 256 times the backoff. With a backoff of 30, attempt 1
// waits 30 seconds, attempt 3 waits 30 * 4 = 120, and attempt 9 and later wait 30 * 256 = 7680. A
// backoff of 0 still gives 1 second.
std::uint64_t failed_runtime_retry_delay_seconds(std::uint64_t backoff_seconds,
                                                 std::uint32_t attempt) {
  // Attempt 0 is caught before the subtraction, which would wrap in unsigned arithmetic and give
  // the longest delay instead of the shortest.
  const std::uint32_t exponent = attempt <= 1 ? 0 : std::min<std::uint32_t>(attempt - 1, 8);
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Dividing first shows whether the product fits without computing it; a product that does not
  // fit becomes the largest count.
  const std::uint64_t delay = backoff_seconds > max / factor ? max : backoff_seconds * factor;
  return std::max<std::uint64_t>(1, delay);
}

// An empty optional means that no retry was scheduled and the caller has to settle the job another
// way; an error result means that the rescheduling or the save itself failed.
Result<std::optional<GepaAdvanceOutcome>> schedule_failed_runtime_retry_if_allowed(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const OptimizerJob& job, const RuntimeJobConsumers& consumers) {
  if (job.kind != OptimizerJobKind::Rollout && job.kind != OptimizerJobKind::Proposer) {
    return std::optional<GepaAdvanceOutcome>{};
  }
  // A cancelled job stays ended even if its stored failure is marked retryable.
  if (job.status == OptimizerJobStatus::Cancelled) return std::optional<GepaAdvanceOutcome>{};
  // A job without a stored failure stands for a run-failed payload, which is
  // never retryable.
  const FailurePayload failure =
      job.failure ? *job.failure
                  : FailurePayload::from_optimizer_error(
                        OptimizerError::failed(job_status_message(job)));
  // The attempt number counts the run that just failed: with a maximum of 3, attempts 1 and 2 may
  // be followed by another, attempt 3 may not.
  if (!failure.retryable || job.attempt >= job.retry_policy.max_attempts) {
    return std::optional<GepaAdvanceOutcome>{};
  }
  const std::uint64_t delay =
      failed_runtime_retry_delay_seconds(job.retry_policy.backoff_seconds, job.attempt);
  // The workspace can decline by returning nothing. The run state has not been touched by then, so
  // the job can still take the terminal path.
  QUARN_TRY(auto rescheduled, workspace::schedule_terminal_optimizer_job_retry(
                                  context.workspace, job.run_id, job.job_id, delay, failure));
  if (!rescheduled) return std::optional<GepaAdvanceOutcome>{};
  // Saved only once the job is rescheduled, so the stored status does not announce a retry that
  // was declined. The phase and the pending ids stay as they were, and the run goes on waiting for
  // the same job.
  QUARN_CHECK(consumers.persist_run_state(context, state, resources, state.cursor.phase,
                                          "retry_scheduled", kScheduledFailedRetryReason));
  // The message names the attempt to come, one above the record's. At the largest value it stays
  // put, since adding one would wrap to 0.
  const std::uint32_t next_attempt = rescheduled->attempt == std::numeric_limits<std::uint32_t>::max()
                                         ? rescheduled->attempt
                                         : rescheduled->attempt + 1;
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::waiting();
  outcome.message = fmt::format("{}: {} kind={} attempt={}/{}", kScheduledFailedRetryReason,
                                job.job_id, optimizer_job_kind_name(rescheduled->kind),
                                next_attempt, rescheduled->retry_policy.max_attempts);
  return std::optional<GepaAdvanceOutcome>{std::move(outcome)};
}

// Usage and cost are added on both paths; the key only decides the kind of ledger row. Nothing
// here detects a second call for the same work, so the caller must charge it once. For a cut turn
// the row id joins job, key and ledger size: job "j1" with key "cut_job_id" and 4 rows present
// gives "j1:cut_job_id_4".
void charge_spent_work_to_run(const GepaRunContext& context, GepaRunState& state,
                              const OptimizerJob& job, const engine::SpentWork& spent,
                              std::string_view job_key) {
  engine::UsageTotals::merge(state.usage, spent.usage);
  // An unknown cost counts as 0, while the usage is still merged.
  state.cost_usd += spent.cost_usd.value_or(0.0);
  if (job_key == "failed_job_id") {
    state.usage_ledger.push_back(runtime::failed_proposer_job_ledger_row(context.config, job, spent));
    return;
  }
  // A cut turn's row is its own: the job runs again, and the generation row
  // its answer brings must not take this one's place. Numbered by the rows
  // before it, so a job cut twice keeps both.
  state.usage_ledger.push_back(runtime::proposer_spend_ledger_row(
      context.config, quarn_optimizer_platform::usage::kFailedProposerAttemptSource,
      fmt::format("{}:{}_{}", job.job_id, job_key, state.usage_ledger.size()), spent,
      {{std::string(job_key), job.job_id}}));
}

namespace {

// A failed job's spent work (the usage its turn reported before failing) is
// the run's too: the commit already charges the budget; the run's usage,
// cost and usage ledger get it here, once, as the run ends on it.
void fold_spent_work_into_run_totals(const GepaRunContext& context, GepaRunState& state,
                                     const OptimizerJob& job) {
  // Spent work is optional: a job without a failure, without the detail or with one that cannot be
  // read charges nothing and does not stop the run from ending.
  if (!job.failure || !job.failure->details.is_object()) return;
  const auto found = job.failure->details.find(std::string(runtime::kSpentWorkDetail));
  if (found == job.failure->details.end()) return;
  const std::optional<engine::SpentWork> spent = engine::SpentWork::from_value(*found);
  if (!spent) return;
  charge_spent_work_to_run(context, state, job, *spent, "failed_job_id");
}

}  // namespace

// Looks for the most specific cause first: the payload's own error, then the first failure of the
// stored outcome, then the job's status and failure. A stored outcome of an unexpected shape falls
// through to the last form.
Json runtime_job_error_summary(const OptimizerJob& job) {
  const Json& payload = job.payload;
  if (payload.is_object()) {
    // Returned as it stands, whatever its JSON type, without the code, message or job fields that
    // the other forms build.
    if (auto error = payload.find("error"); error != payload.end()) return *error;
    if (auto stored = payload.find(runtime::kRuntimeOutcomeKey);
        stored != payload.end() && stored->is_object()) {
      if (auto failures = stored->find("failures");
          failures != stored->end() && failures->is_array() && !failures->empty()) {
        const Json& first = failures->front();
        if (first.is_object()) {
          if (auto failure = first.find("failure"); failure != first.end()) {
            // A failure that is not an object still yields a summary: both lookups count as not
            // found, the default code and message are used, and the raw value is kept under
            // "failure".
            const auto reason = failure->is_object() ? failure->find("reason_code")
                                                     : failure->end();
            const auto message = failure->is_object() ? failure->find("message")
                                                      : failure->end();
            Json summary = Json::object();
            summary["error_code"] = failure->is_object() && reason != failure->end() &&
                                            reason->is_string()
                                        ? *reason
                                        : Json("quarn_optimizer_failed");
            summary["message"] = failure->is_object() && message != failure->end() &&
                                         message->is_string()
                                     ? *message
                                     : Json("GEPA runtime effect reported a failed outcome");
            summary["failure"] = *failure;
            summary["runtime_job_id"] = job.job_id;
            summary["runtime_job_status"] = std::string(optimizer_job_status_name(job.status));
            return summary;
          }
        }
      }
    }
  }
  Json summary = Json::object();
  summary["error_code"] = "quarn_optimizer_failed";
  if (job.failure) {
    summary["message"] = fmt::format("{}: {}", job_status_message(job), job.failure->message);
    summary["failure"] = job.failure->serialize();
  } else {
    summary["message"] = job_status_message(job);
  }
  return summary;
}

Result<GepaAdvanceOutcome> consume_failed_runtime_job(GepaRunContext& context,
                                                      GepaRunState& state, OptimizerJob job,
                                                      const RuntimeJobConsumers& consumers) {
  // Only a cancelled job ends the run as cancelled; an expired one ends it as failed.
  const bool cancelled = job.status == OptimizerJobStatus::Cancelled;
  const GepaCursorPhase phase = cancelled ? GepaCursorPhase::Cancelled : GepaCursorPhase::Failed;
  const std::string_view status_text = cancelled ? "cancelled" : "failed";
  const std::string_view reason = cancelled ? kRuntimeJobCancelledReason : kRuntimeJobFailedReason;
  // The totals must be complete before the terminal consumer gets the state. Since this adds to
  // them, the function must not run twice for one job on the same state.
  fold_spent_work_into_run_totals(context, state, job);
  Json summary = runtime_job_error_summary(job);
  // Cleared before the terminal call, so the state it receives no longer points at a job that has
  // ended.
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
  QUARN_CHECK(consumers.terminalize_gepa_run_state(context, state, phase, status_text, reason,
                                                   std::move(summary)));
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::terminal(context.run_id(), std::string(status_text));
  outcome.message = fmt::format("{}: {}", reason, job.job_id);
  outcome.finished = true;
  return outcome;
}

}  // namespace quarn_gepa::pending_jobs
