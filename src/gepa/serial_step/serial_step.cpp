// The serial step with its dispatch through the phase handler table, and the
// answers it builds itself (paused, terminal, cancelled, run failed).

#include "gepa/container_inputs.hpp"
#include "gepa/serial_step.hpp"

#include <utility>

#include <fmt/format.h>

#include "gepa/finalisation.hpp"
#include "gepa/run.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa {

namespace platform = quarn_optimizer_platform;
using platform::ErrorKind;

namespace {

using quarn_optimizer_platform::text::is_blank;

// The member's text when it is a text that is not blank, used untrimmed.
std::optional<std::string> present_text(const Json& object, std::string_view key) {
  // A missing key, a value of another type and a blank text all come back as nullopt, so callers
  // have one case to handle. The text is returned as a copy and does not depend on the object's
  // lifetime.
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  return text;
}

// `key` of the `failure` member when it counts, else the top-level `key`.
std::optional<std::string> failure_or_top_text(const Json& object, std::string_view key) {
  if (object.is_object()) {
    const auto failure = object.find("failure");
    if (failure != object.end()) {
      // A failure member that is no object, or whose text is missing or blank, does not end the
      // search. With a blank message inside failure and "disk full" at the top level, the answer
      // is "disk full".
      if (auto text = present_text(*failure, key)) return text;
    }
  }
  return present_text(object, key);
}

// The same order of lookup over a metadata map. The map is not itself a Json value, so the
// top-level tests are written out here instead of going through present_text.
std::optional<std::string> failure_or_top_text(const platform::runtime_records::Metadata& metadata,
                                               std::string_view key) {
  const auto failure = metadata.find("failure");
  if (failure != metadata.end()) {
    if (auto text = present_text(failure->second, key)) return text;
  }
  const auto top = metadata.find(std::string(key));
  if (top == metadata.end() || !top->second.is_string()) return std::nullopt;
  const auto& text = top->second.get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  return text;
}

// Makes an unset slot of the handler table an invariant error that names the phase, so the step
// returns an error instead of calling through an empty handler.
OptimizerError missing_handler(GepaCursorPhase phase) {
  return OptimizerError::invariant(
      fmt::format("GEPA phase {} has no step handler in this build", planner::as_str(phase)));
}

Result<GepaAdvanceOutcome> run_phase(const GepaPhaseHandler& handler, GepaCursorPhase phase,
                                     GepaRunContext& context, GepaRunState& state,
                                     GepaStepResources& resources) {
  if (!handler) return missing_handler(phase);
  return handler(context, state, resources);
}

// Used for runs that are already terminal. An unset handler is an error here rather than a skipped
// refresh, so such a run gets no terminal answer until the table provides one.
Status refresh_projection(const GepaPhaseHandlers& handlers, GepaRunContext& context,
                          const GepaRunState& state) {
  if (!handlers.refresh_terminal_projection) {
    return OptimizerError::invariant("GEPA terminal projection has no handler in this build");
  }
  return handlers.refresh_terminal_projection(context, state);
}

constexpr std::string_view kRolloutFailureRateExceeded = "rollout_failure_rate_exceeded";

// The rollout circuit breaker's error: the run-failed error whose message
// is that of the trip the run state holds.
bool is_breaker_trip(const GepaRunState& state, const OptimizerError& error) {
  // The message is rebuilt from the stored trip and compared as a whole. An error that gains a
  // prefix or suffix on its way here no longer matches and stays an ordinary step error, so the
  // trip must be passed on unaltered. Without a stored trip nothing matches.
  const auto& breaker = state.cursor.pipeline_state.rollout_resilience.last_circuit_breaker;
  return error.kind() == ErrorKind::Failed && breaker &&
         error.message() == planner::rollout_circuit_breaker_message(*breaker);
}

// The message of the first failed attempt of the evaluation in progress
// (of any of its candidates, for a grouped one).
std::optional<std::string> first_failure_message(const GepaRunState& state) {
  // The evaluation's own attempts are searched before those of its candidates, each in stored
  // order. Attempts with an empty message are passed over, so the text found may belong to a later
  // attempt than the first one that failed.
  if (!state.active_evaluation) return std::nullopt;
  const auto& active = *state.active_evaluation;
  const auto first_of = [](const std::vector<engine::FailedRolloutAttempt>& attempts)
      -> std::optional<std::string> {
    for (const auto& attempt : attempts) {
      if (!attempt.failure.message.empty()) return attempt.failure.message;
    }
    return std::nullopt;
  };
  if (auto found = first_of(active.failed_attempts)) return found;
  for (const auto& entry : active.candidate_evaluations) {
    if (auto found = first_of(entry.failed_attempts)) return found;
  }
  return std::nullopt;
}

// A tripped breaker ends the run as failed with its message. Left as a step
// error, the run would stay where it was: every later step would spend
// rollouts on the same failing container and trip again, and the run
// directory would never say why it stopped.
//
// The rate alone does not say what went wrong, so the message names the
// first failed attempt of the evaluation it tripped in: that is the cause a
// user has to mend, and otherwise it is only in the event feed.
Result<GepaAdvanceOutcome> fail_tripped_run(GepaRunContext& context, GepaRunState& state,
                                            const OptimizerError& trip) {
  std::string message(trip.message());
  // The evaluation in progress is read before the state is made terminal below. A trip message "T"
  // whose first failed attempt says "timeout" becomes "T; first failure: timeout"; with no such
  // attempt it stays "T".
  if (const auto first = first_failure_message(state)) message += "; first failure: " + *first;
  Json failure = Json::object();
  failure["error_code"] = std::string(trip.error_code());
  // The error's code is the generic run-failed one; what failed is the
  // rollouts, and a reader of the failure (the service's outcome kind) needs
  // that without parsing the message.
  failure["reason_code"] = std::string(kRolloutFailureRateExceeded);
  failure["message"] = message;
  // The failed phase is recorded before the outcome is built. If recording fails, that error is
  // returned and the caller sees no terminal outcome.
  QUARN_CHECK(terminalize_gepa_run_state(context, state, GepaCursorPhase::Failed, "failed",
                                         message, failure));
  // The step itself succeeds: the trip leaves as a terminal "failed" outcome without a run result,
  // not as an error.
  return GepaAdvanceOutcome{GepaTickAction::terminal(context.run_id(), "failed"), std::nullopt,
                            message, true};
}

Result<GepaRunResult> run_result_from_value(const Json& value) {
  return platform::artifacts::read_run_result(value);
}

// Keeps three cases apart: no stored manifest is a success holding nothing, a readable one is a
// success holding the result, and a failed lookup or an unreadable manifest is an error.
Result<std::optional<GepaRunResult>> stored_manifest_result(GepaRunContext& context) {
  QUARN_TRY(auto manifest,
            platform::workspace::run_manifest(context.workspace.connection(), context.run_id()));
  if (!manifest) return std::optional<GepaRunResult>();
  QUARN_TRY(auto result, run_result_from_value(*manifest));
  return std::optional<GepaRunResult>(std::move(result));
}

}  // namespace

// Pausing is reported as a stage entered and the last field is false, unlike the terminal answers,
// since a paused run is not finished.
GepaAdvanceOutcome paused_gepa_outcome(const GepaRunContext& context) {
  return GepaAdvanceOutcome{GepaTickAction::stage_entered(context.run_id(), "paused"),
                            std::nullopt, "GEPA run is paused", false};
}

// Drops the stop request and passes on errors alone. It is more than a read: with a database path
// and a lease the poll also renews the lease, and a failed poll is returned just as a cancellation
// is.
Status check_cancelled(const std::optional<GepaServiceBinding>& binding) {
  QUARN_CHECK(poll_service_controls(binding));
  return platform::ok_status();
}

// The value says whether a stop was requested, while a cancellation is returned as an error. The
// sources go from cheap to costly: the flag in memory, the stored controls, then the lease
// heartbeat. Without a binding there is nothing to ask and the answer is false.
Result<bool> poll_service_controls(const std::optional<GepaServiceBinding>& binding) {
  if (!binding) return false;
  if (binding->cancel_flag && binding->cancel_flag->load()) {
    return OptimizerError::cancelled(binding->request_id);
  }
  // Without a database path the flag is the sole source of control, and no lease is renewed.
  if (binding->db_path.empty()) return false;
  QUARN_TRY(auto store, platform::workspace::WorkspaceStore::open_existing(binding->db_path));
  QUARN_TRY(const auto controls,
            platform::workspace::run_request_controls(store, binding->request_id));
  if (controls && controls->status == "cancelled") {
    return OptimizerError::cancelled(binding->request_id);
  }
  const bool stop_requested = controls && controls->stop_requested;
  // A stop request does not end the poll early: the lease is still renewed, because the run goes
  // on holding it until it actually stops.
  if (!binding->lease_id) return stop_requested;
  QUARN_TRY(const auto renewed,
            platform::workspace::heartbeat_run_request(store, binding->request_id,
                                                       *binding->lease_id, binding->lease_seconds));
  if (renewed) return stop_requested;
  // The request may have been cancelled between the first read of the controls and the heartbeat.
  // Reading the status again reports that as a cancellation, which ends the run, instead of as a
  // lost lease, which fails the step.
  QUARN_TRY(const auto status_after, platform::workspace::run_request_status(store, binding->request_id));
  if (status_after && *status_after == "cancelled") {
    return OptimizerError::cancelled(binding->request_id);
  }
  return OptimizerError::invariant(fmt::format("run request {} lost service lease {} during execution",
                                               binding->request_id, *binding->lease_id));
}

// Looks for the result in the cursor's summary, then in the workspace's stored manifest, then in
// the manifest file the summary names. The first source that has one decides, and a source that is
// present but unreadable is an error, not a reason to try the next.
Result<std::optional<GepaRunResult>> terminal_result_from_cursor(GepaRunContext& context,
                                                                 const GepaRunState& state) {
  const Json& summary = state.cursor.terminal_summary;
  // Both keys must be there for the summary to be read as a whole run result. A summary with a
  // manifest_path alone goes on to the stored manifest and serves later as a pointer to the file.
  if (summary.is_object() && summary.contains("best_candidate") &&
      summary.contains("manifest_path")) {
    QUARN_TRY(auto result, run_result_from_value(summary));
    return std::optional<GepaRunResult>(std::move(result));
  }
  QUARN_TRY(auto stored, stored_manifest_result(context));
  if (stored) return stored;
  if (auto manifest_path = present_text(summary, "manifest_path")) {
    const auto& file_system = platform::files::real_file_system();
    const std::filesystem::path path(*manifest_path);
    if (file_system.exists(path)) {
      QUARN_TRY(const auto text, file_system.read(path));
      QUARN_TRY(const auto value, platform::json_reader::parse_json(text));
      QUARN_TRY(auto result, run_result_from_value(value));
      return std::optional<GepaRunResult>(std::move(result));
    }
    // The manifest may have been stored while the file was looked for.
    return stored_manifest_result(context);
  }
  // Finding no result is a success holding nothing, so a completed run can still be answered
  // without one.
  return std::optional<GepaRunResult>();
}

std::optional<std::string> latest_failed_runtime_effect_message(GepaRunContext& context) {
  const platform::workspace::WorkspaceView view(context.workspace);
  auto effects = view.runtime_effect_records(context.run_id());
  // The message found here is an extra detail for another error, so a failed read of the records
  // gives nothing instead of hiding the failure being reported.
  if (!effects.ok()) return std::nullopt;
  // Points into the records held by effects, which must outlive it; the text returned at the end
  // is a copy.
  const platform::runtime_records::RuntimeEffectRecord* latest = nullptr;
  for (const auto& effect : *effects) {
    if (effect.status != "failed") continue;
    // On equal times the later record wins.
    if (latest == nullptr || effect.updated_at >= latest->updated_at) latest = &effect;
  }
  if (latest == nullptr) return std::nullopt;
  // Just the latest failed effect is asked. If it carries no usable message the answer is empty,
  // even when an older failed effect has one.
  return failure_or_top_text(latest->metadata, "message");
}

// Builds one line from what is known, leaving out the parts that are missing. For run r1 with code
// E, summary message "boom", runtime failure "disk full" and manifest /m.json it reads "GEPA run
// r1 failed (E): boom; runtime failure: disk full [manifest: /m.json]".
OptimizerError gepa_run_failed_error(GepaRunContext& context, const GepaRunState& state,
                                     std::string_view outcome_message) {
  const Json& summary = state.cursor.error_summary;
  std::string message = fmt::format("GEPA run {} failed", context.run_id());
  const auto summary_message = failure_or_top_text(summary, "message");
  const auto error_code = failure_or_top_text(summary, "error_code");
  auto manifest_path = present_text(summary, "failure_manifest_path");
  if (!manifest_path) manifest_path = present_text(state.cursor.metadata, "failure_manifest_path");
  if (error_code) message += fmt::format(" ({})", *error_code);
  if (summary_message) {
    message += fmt::format(": {}", *summary_message);
  } else if (!is_blank(outcome_message)) {
    message += fmt::format(": {}", outcome_message);
  }
  if (const auto runtime_failure = latest_failed_runtime_effect_message(context)) {
    // Avoids telling the same cause twice: after "rollout failed: timeout", a runtime failure
    // "timeout" is already contained and is not added.
    if (message.find(*runtime_failure) == std::string::npos) {
      message += fmt::format("; runtime failure: {}", *runtime_failure);
    }
  }
  if (manifest_path) message += fmt::format(" [manifest: {}]", *manifest_path);
  return OptimizerError::failed(std::move(message));
}

// Uses the same lookup as gepa_run_failed_error, so both report the same code when the summary has
// one. The generic code is the fallback here, whereas the message just leaves the code out.
std::string gepa_run_failure_code(const GepaRunState& state) {
  return failure_or_top_text(state.cursor.error_summary, "error_code")
      .value_or(std::string("quarn_optimizer_failed"));
}

namespace {

// The work of a serial step once the terminal, cancelled and paused answers
// are past: the pending runtime job, else the phase's handler.
Result<GepaAdvanceOutcome> advance_serial_work(GepaRunContext& context, GepaRunState& state,
                                               const GepaPhaseHandlers& handlers) {
  const GepaCursorPhase phase = state.cursor.phase;
  // Resources are made ready before either path below, since the pending job and the phase
  // handlers both take them. A failure here ends the step before a handler runs.
  QUARN_TRY(auto resources, ensure_step_resources(context, state));

  // A pending job goes first whatever the phase is, so the phase's own handler does not run while
  // the cursor still names a job.
  if (state.cursor.pending_job_id) {
    if (!handlers.pending_runtime_job) {
      return OptimizerError::invariant(
          "GEPA pending runtime job has no step handler in this build");
    }
    // Copied because the handler receives the state mutable and may clear pending_job_id while it
    // still uses the id; a reference into the cursor could then dangle.
    const std::string job_id = *state.cursor.pending_job_id;
    return handlers.pending_runtime_job(context, state, resources, job_id);
  }

  // Each phase is listed and there is no default, which lets a compiler warn when a new phase is
  // added without a case.
  switch (phase) {
    case GepaCursorPhase::Initializing:
      return run_phase(handlers.initializing, phase, context, state, resources);
    case GepaCursorPhase::SeedFullTrain:
      return run_phase(handlers.seed_full_train, phase, context, state, resources);
    case GepaCursorPhase::GenerationStart:
      return run_phase(handlers.generation_start, phase, context, state, resources);
    case GepaCursorPhase::ProposerWaiting:
      return run_phase(handlers.proposer_waiting, phase, context, state, resources);
    case GepaCursorPhase::CandidateMinibatch:
      return run_phase(handlers.candidate_minibatch, phase, context, state, resources);
    case GepaCursorPhase::CandidateFullTrain:
      return run_phase(handlers.candidate_full_train, phase, context, state, resources);
    case GepaCursorPhase::Heldout:
      return run_phase(handlers.heldout, phase, context, state, resources);
    case GepaCursorPhase::Finalizing:
      return run_phase(handlers.finalizing, phase, context, state, resources);
    // The caller answers these four before it comes here, so arriving with one of them is an
    // invariant error and no handler is run.
    case GepaCursorPhase::Paused:
    case GepaCursorPhase::Completed:
    case GepaCursorPhase::Failed:
    case GepaCursorPhase::Cancelled:
      break;
  }
  return OptimizerError::invariant(
      fmt::format("GEPA phase {} reached the phase dispatch", planner::as_str(phase)));
}

}  // namespace

// One call makes at most one step. Terminal runs are answered first, then the service controls are
// polled, then a paused run is answered, and what remains goes to the pending job or the phase
// handler. Moving these checks changes which runs can be cancelled or keep their lease.
Result<GepaAdvanceOutcome> advance_gepa_sync_serial_once(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaExecutionOptions& options,
                                                         const GepaPhaseHandlers& handlers) {
  const GepaCursorPhase phase = state.cursor.phase;
  const std::string& run_id = context.run_id();
  // Answered before the controls are polled, so a late cancellation cannot turn a completed run
  // into a cancelled one.
  if (phase == GepaCursorPhase::Completed) {
    QUARN_CHECK(refresh_projection(handlers, context, state));
    QUARN_TRY(auto result, terminal_result_from_cursor(context, state));
    return GepaAdvanceOutcome{GepaTickAction::terminal(run_id, "completed"), std::move(result),
                              "GEPA run already completed", true};
  }
  if (phase == GepaCursorPhase::Failed || phase == GepaCursorPhase::Cancelled) {
    QUARN_CHECK(refresh_projection(handlers, context, state));
    const std::string name(planner::as_str(phase));
    return GepaAdvanceOutcome{GepaTickAction::terminal(run_id, name), std::nullopt,
                              fmt::format("GEPA run already {}", name), true};
  }
  // Polled ahead of the paused check, so a paused run can still be cancelled and still renews its
  // lease.
  auto controls = poll_service_controls(options.service);
  if (!controls.ok()) {
    // Only a cancellation ends the run; a poll that could not be made (a
    // workspace read, a lease another worker took) fails this step alone and
    // the run stays at its last checkpoint.
    if (controls.error().kind() != ErrorKind::Cancelled) return controls.error();
    return terminalize_aborted_run(handlers, context, state, controls.error(),
                                   "GEPA run cancelled");
  }
  // Overwritten at each poll, not accumulated: a stop request that is withdrawn clears the flag at
  // the next step, and a run without a service binding has it set to false.
  state.stop_requested = *controls;
  if (phase == GepaCursorPhase::Paused) return paused_gepa_outcome(context);

  // The work is finished before the trip check starts, so the check sees the breaker that this
  // step may have stored in the state.
  return fail_run_on_breaker_trip(context, state, advance_serial_work(context, state, handlers));
}

Result<GepaAdvanceOutcome> fail_run_on_breaker_trip(GepaRunContext& context, GepaRunState& state,
                                                    Result<GepaAdvanceOutcome> stepped) {
  // Successes and errors other than the breaker's pass through unchanged, so a result from a step
  // made elsewhere can be handed in as well.
  if (!stepped.ok() && is_breaker_trip(state, stepped.error())) {
    return fail_tripped_run(context, state, stepped.error());
  }
  return stepped;
}

Result<GepaAdvanceOutcome> terminalize_aborted_run(const GepaPhaseHandlers& handlers,
                                                   GepaRunContext& context, GepaRunState& state,
                                                   const OptimizerError& error,
                                                   std::string_view reason) {
  // With no handler this returns an invariant error and leaves the state as it was, so the run is
  // not marked as ended.
  if (!handlers.terminalize_aborted) {
    return OptimizerError::invariant("GEPA aborted-run terminalization has no handler in this build");
  }
  return handlers.terminalize_aborted(context, state, error, reason);
}

}  // namespace quarn_gepa
