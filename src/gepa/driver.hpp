#pragma once

// The driver: what steps a run, above every stage. The direct run on the
// calling thread and the service's one-step tick open the run's context,
// restore its state and step it, choosing between the serial step and the
// asynchronous pipeline; the engine's own phase handler table names the
// stages' handlers. Only the callers of the engine (the service's workers,
// the Python module, tests) include this header; no stage does.

#include <string_view>

#include "gepa/run.hpp"
#include "platform/base/error.hpp"

namespace quarn_gepa {

// The engine's own handlers (defined with the phase dispatch).
const GepaPhaseHandlers& default_gepa_phase_handlers();

Result<GepaRunResult> execute_gepa_with_options(QuarnOptimizerConfig config,
                                                GepaExecutionOptions options,
                                                GepaRunServices services = {});
// The direct run on a handler table of the caller's (tests put doubles in).
Result<GepaRunResult> execute_gepa_with_handlers(QuarnOptimizerConfig config,
                                                 GepaExecutionOptions options,
                                                 GepaRunServices services,
                                                 const GepaPhaseHandlers& handlers);
// The service's step entry: one engine step of the run the configuration
// names, handing what the step read on to the run's next step.
Result<GepaAdvanceOutcome> advance_gepa_config_once(QuarnOptimizerConfig config,
                                                    GepaExecutionOptions options,
                                                    bool service_tick,
                                                    GepaRunServices services = {});
Result<GepaAdvanceOutcome> advance_gepa_once(
    GepaRunContext& context, GepaRunState& state, bool service_tick,
    const GepaExecutionOptions& options,
    const GepaPhaseHandlers& handlers = default_gepa_phase_handlers());
// The direct run's loop on an opened context and a restored state: steps
// until the run finishes, sleeping 250 ms on the context's clock after a
// step that is only waiting.
Result<GepaRunResult> run_gepa_steps(
    GepaRunContext& context, GepaRunState& state, const GepaExecutionOptions& options,
    const GepaPhaseHandlers& handlers = default_gepa_phase_handlers());

// Whether the run has proposals still to ask for: none once it is measuring
// held-out rows or has ended, nor in a run that allows no generation. A run
// that still proposes needs its proposer's credentials before its next step.
bool run_still_proposes(const QuarnOptimizerConfig& config, GepaCursorPhase phase);

// The error of a direct run stopped at a step boundary by `stop_requested`.
OptimizerError gepa_run_stopped_error(std::string_view run_id);

}  // namespace quarn_gepa
