#pragma once

// The serial step: one engine step of a run in "sync_serial" mode, through
// the phase handler table, and the answers it builds itself (paused,
// terminal, cancelled, run failed). The pipelined tick takes the same step
// for the phases it runs serially; the driver chooses between the two.

#include <optional>
#include <string>
#include <string_view>

#include "gepa/run.hpp"
#include "platform/base/error.hpp"

namespace quarn_gepa {

Result<GepaAdvanceOutcome> advance_gepa_sync_serial_once(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaExecutionOptions& options,
                                                         const GepaPhaseHandlers& handlers);
GepaAdvanceOutcome paused_gepa_outcome(const GepaRunContext& context);
Status check_cancelled(const std::optional<GepaServiceBinding>& binding);
// The same poll, answering whether a stop has been asked of the run.
Result<bool> poll_service_controls(const std::optional<GepaServiceBinding>& binding);
Result<std::optional<GepaRunResult>> terminal_result_from_cursor(GepaRunContext& context,
                                                                 const GepaRunState& state);

// ---- Run failed ----

// The message of the newest failed runtime effect of the run, when one says
// anything; a read error counts as none.
std::optional<std::string> latest_failed_runtime_effect_message(GepaRunContext& context);
// "GEPA run {} failed" with the error code, message, runtime failure and
// manifest path where known.
OptimizerError gepa_run_failed_error(GepaRunContext& context, const GepaRunState& state,
                                     std::string_view outcome_message);
// The code of the failed run's cause: its error summary's `error_code`, else
// "quarn_optimizer_failed".
std::string gepa_run_failure_code(const GepaRunState& state);
// The step's outcome, or, when the step failed because the rollout circuit
// breaker tripped, the run ended as failed with the trip's message (and the
// first failed attempt of the evaluation in progress).
Result<GepaAdvanceOutcome> fail_run_on_breaker_trip(GepaRunContext& context, GepaRunState& state,
                                                    Result<GepaAdvanceOutcome> stepped);
// Ends the run through the table's aborted-run handler with `error` and
// `reason`; an invariant error when the table has none.
Result<GepaAdvanceOutcome> terminalize_aborted_run(const GepaPhaseHandlers& handlers,
                                                   GepaRunContext& context, GepaRunState& state,
                                                   const OptimizerError& error,
                                                   std::string_view reason);

}  // namespace quarn_gepa
