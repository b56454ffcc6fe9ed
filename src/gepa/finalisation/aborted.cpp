/*
 * Ends the runtime work a run leaves open and, for an aborted run, brings the run itself to its
 * terminal state. An abort goes in a fixed order: the effect of the cursor's pending job, then a
 * sweep over the run's other open effects, then the terminal run state, so the run is not marked
 * ended while its effects could not be closed. The sweep also serves callers that only need open
 * effects closed, among them a completed run. Both steps skip what is already finished, and the
 * first error stops the sequence.
 */
#include "gepa/finalisation.hpp"

#include <set>
#include <string>
#include <utility>

#include "gepa/engine/run_transitions.hpp"
#include "gepa/runtime/runtime_jobs.hpp"
#include "platform/base/record.hpp"
#include "platform/failures.hpp"
#include "platform/runtime_records.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa {

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::failures::FailurePayload;
using quarn_optimizer_platform::jobs::OptimizerJobStatus;
using quarn_optimizer_platform::runtime_records::RuntimeEffectInput;
using quarn_optimizer_platform::runtime_records::RuntimeEffectRecord;
using quarn_optimizer_platform::runtime_records::is_terminal_effect_status;

// Expired counts as finished too: a pending job that timed out is not completed a second time.
bool is_finished_job_status(OptimizerJobStatus status) {
  return status == OptimizerJobStatus::Completed || status == OptimizerJobStatus::Failed ||
         status == OptimizerJobStatus::Cancelled || status == OptimizerJobStatus::Expired;
}

// A payload that is no object, a missing key and a value that is not a string all give nullopt, so
// callers test one condition. An empty string is still returned as a value.
std::optional<std::string> payload_text(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Completion writes every row before it checks the ledger, so its
// budget-exceeded answer only repeats what ended the run; returning it would
// leave a budget-aborted run without its manifest and terminal cursor.
Status settled_even_over_budget(Status completion) {
  // Only the budget-exceeded kind becomes success; any other completion error still reaches the
  // caller and stops the abort.
  if (!completion.ok() &&
      completion.error().kind() == quarn_optimizer_platform::ErrorKind::BudgetExceeded) {
    return {};
  }
  return completion;
}

// The pending job's effect is completed first, so the sweep below finds it
// terminal and its reservation is settled exactly once.
Status complete_pending_job_effect(GepaRunContext& context, const std::string& job_id,
                                   std::string_view abort_status, const FailurePayload& failure,
                                   std::string_view error_code) {
  const std::string& run_id = context.run_id();
  workspace::WorkspaceStore& store = context.workspace;
  QUARN_TRY(const auto job, workspace::optimizer_job(store, run_id, job_id));
  if (is_finished_job_status(job.status)) return {};
  const auto effect_id = payload_text(job.payload, "runtime_effect_id");
  const auto reservation_id = payload_text(job.payload, "budget_reservation_id");
  // A job that names no effect or no reservation is no error here. The sweep works from the effect
  // records, not from job payloads, so it still reaches such an effect if it is open.
  if (!effect_id || !reservation_id) return {};
  QUARN_TRY(const RuntimeEffectRecord effect,
            workspace::runtime_effect(store.connection(), run_id, *effect_id));
  QUARN_TRY(const auto reservation,
            workspace::budget_reservation(store.connection(), run_id, *reservation_id));

  // The completion holds pointers to the two local records, which must stay alive until the
  // recording call below returns.
  runtime::RuntimeEffectCompletion completion;
  completion.effect = &effect;
  completion.reservation = &reservation;
  completion.status = std::string(abort_status);
  completion.failure = failure;
  Json metadata = Json::object();
  metadata["abort_status"] = abort_status;
  metadata["error_code"] = error_code;
  completion.metadata = std::move(metadata);
  return settled_even_over_budget(
      runtime::record_runtime_effect_completed(store, completion, *context.services.clock));
}

// Closes the run's non-terminal effects by one of two routes. An effect with a budget reservation
// goes through the runtime completion, which is given the reservation; one without is written
// again here under the abort status, and its job, if it has one, is ended separately.
Status close_open_effects(GepaRunContext& context, std::string_view abort_status,
                          const FailurePayload& failure, std::string_view error_code) {
  const std::string& run_id = context.run_id();
  workspace::WorkspaceStore& store = context.workspace;
  const auto& clock = *context.services.clock;
  const Json failure_value = quarn_optimizer_platform::record::write_record(failure);
  // The list is read once, so statuses written during the loop do not show in it.
  QUARN_TRY(const auto effects, workspace::WorkspaceView(store).runtime_effect_records(run_id));

  std::set<std::string> handled;
  for (const RuntimeEffectRecord& effect : effects) {
    if (is_terminal_effect_status(effect.status)) continue;
    // Should an id come up twice, the second record still carries its old open status, and without
    // this check its effect would be closed again.
    if (!handled.insert(effect.runtime_effect_id).second) continue;

    Json metadata = Json::object();
    metadata["abort_status"] = abort_status;
    metadata["abort_scope"] = "pending_runtime_work";
    metadata["error_code"] = error_code;

    if (effect.budget_reservation_id) {
      QUARN_TRY(const auto reservation,
                workspace::budget_reservation(store.connection(), run_id,
                                              *effect.budget_reservation_id));
      runtime::RuntimeEffectCompletion completion;
      completion.effect = &effect;
      completion.reservation = &reservation;
      completion.status = std::string(abort_status);
      completion.failure = failure;
      completion.metadata = std::move(metadata);
      // A failure here leaves the later effects open; a repeated call reads the list afresh and
      // skips those with a terminal status.
      QUARN_CHECK(
          settled_even_over_budget(runtime::record_runtime_effect_completed(store, completion, clock)));
      continue;
    }

    metadata["failure"] = failure_value;
    // Works on a copy, as the listed effect is still needed for the job below. A payload that is
    // no object is kept unchanged, and the failure then stands in the metadata alone.
    Json payload = effect.payload;
    if (payload.is_object()) {
      payload["completion_status"] = abort_status;
      payload["failure"] = failure_value;
    }
    // Kind, subject, idempotency key and attempt are carried over unchanged, so the record written
    // describes the same effect and attempt, with a new status.
    RuntimeEffectInput input;
    input.run_id = effect.run_id;
    input.effect_kind = effect.effect_kind;
    input.lane = effect.lane;
    input.status = abort_status;
    input.subject_type = effect.subject_type;
    input.subject_id = effect.subject_id;
    input.idempotency_key = effect.idempotency_key;
    input.cache_key = effect.cache_key;
    input.job_id = effect.job_id;
    input.failure_class = std::string(failure.failure_class());
    input.payload = std::move(payload);
    for (const auto& item : metadata.items()) input.metadata[item.key()] = item.value();
    input.attempt = effect.attempt;
    QUARN_CHECK(workspace::record_runtime_effect(
        store, RuntimeEffectRecord::from_input(std::move(input), clock)));

    if (effect.job_id) {
      runtime::RuntimeEffectJobRequest job;
      job.candidate_id = runtime::runtime_effect_candidate_id(effect);
      job.job_id = *effect.job_id;
      job.run_id = run_id;
      job.queue_state = std::string(abort_status);
      job.failure = failure;
      // This is the effect as it was read, with its earlier status; the abort shows in the job's
      // queue state, status and failure.
      job.effect = effect;
      job.status = engine::optimizer_job_status_from_effect_status(abort_status);
      job.kind = runtime::runtime_effect_job_kind(effect.effect_kind);
      QUARN_CHECK(runtime::record_runtime_effect_job(store, job));
    }
  }
  return {};
}

}  // namespace

// Leaves the run state and cursor alone; a caller that is ending the run must terminalize it
// separately.
Status close_open_runtime_effects(GepaRunContext& context, std::string_view abort_status,
                                  const OptimizerError& cause) {
  return close_open_effects(context, abort_status, FailurePayload::from_optimizer_error(cause),
                            cause.error_code());
}

Status settle_open_runtime_effects_of_completed_run(GepaRunContext& context) {
  // Work a kill left planned and that the resumed run never took up: it is
  // not going to run, so its reservation is released and its job ended.
  const OptimizerError unused = OptimizerError::cancelled(context.run_id());
  // The cancelled error above does reach the records, as their failure; only the metadata's error
  // code differs, "run_completed", which tells these effects from those of a cancelled run.
  return close_open_effects(context, "cancelled", FailurePayload::from_optimizer_error(unused),
                            "run_completed");
}

Result<GepaAdvanceOutcome> terminalize_aborted_gepa_run(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        const OptimizerError& error,
                                                        std::string_view message) {
  // The error kind alone decides the ending: Cancelled gives "cancelled" and the Cancelled phase,
  // while BudgetExceeded, like other kinds, gives "failed" and the Failed phase.
  const bool cancelled = error.kind() == quarn_optimizer_platform::ErrorKind::Cancelled;
  const std::string abort_status = cancelled ? "cancelled" : "failed";
  const std::string error_code(error.error_code());
  const FailurePayload failure = FailurePayload::from_optimizer_error(error);

  if (state.cursor.pending_job_id) {
    QUARN_CHECK(complete_pending_job_effect(context, *state.cursor.pending_job_id, abort_status,
                                            failure, error_code));
  }
  // Runs even without a pending job, since planned effects can be open that the cursor does not
  // name.
  QUARN_CHECK(close_open_effects(context, abort_status, failure, error_code));

  // The failure details carry the error's own text, while the caller's `message` goes separately
  // to the terminalization and the outcome.
  Json terminal_failure = Json::object();
  terminal_failure["error_code"] = error_code;
  terminal_failure["message"] = error.to_string();
  QUARN_CHECK(terminalize_gepa_run_state(
      context, state, cancelled ? GepaCursorPhase::Cancelled : GepaCursorPhase::Failed,
      abort_status, message, terminal_failure));

  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::terminal(context.run_id(), abort_status);
  outcome.message = std::string(message);
  outcome.finished = true;
  return outcome;
}

}  // namespace quarn_gepa
