// The direct run's loop over the engine step: steps until the run finishes,
// and the answer of a run stopped at a step boundary.

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "gepa/driver.hpp"
#include "gepa/serial_step.hpp"
#include "gepa/run.hpp"

namespace quarn_gepa {

namespace platform = quarn_optimizer_platform;
using platform::ErrorKind;

namespace {

// A direct run waits this long after a step that could do nothing.
constexpr std::chrono::nanoseconds kWaitingPause = std::chrono::milliseconds(250);

}  // namespace

OptimizerError gepa_run_stopped_error(std::string_view run_id) {
  return OptimizerError::failed(fmt::format(
      "GEPA run {} stopped at a step boundary; executing it again resumes it", run_id));
}

Result<GepaRunResult> run_gepa_steps(GepaRunContext& context, GepaRunState& state,
                                     const GepaExecutionOptions& options,
                                     const GepaPhaseHandlers& handlers) {
  const std::string run_id = context.run_id();
  while (true) {
    // Between two steps everything the run has done is checkpointed.
    if (options.stop_requested && options.stop_requested->load()) {
      return gepa_run_stopped_error(run_id);
    }
    auto stepped = advance_gepa_once(context, state, false, options, handlers);
    if (!stepped.ok()) {
      const OptimizerError& error = stepped.error();
      if (error.kind() == ErrorKind::BudgetExceeded) {
        QUARN_CHECK(
            terminalize_aborted_run(handlers, context, state, error, "GEPA budget exhausted"));
      }
      return error;
    }
    GepaAdvanceOutcome outcome = std::move(stepped).value();
    if (outcome.finished) {
      if (outcome.result) return std::move(*outcome.result);
      switch (state.cursor.phase) {
        case GepaCursorPhase::Failed:
          return gepa_run_failed_error(context, state, outcome.message);
        case GepaCursorPhase::Cancelled:
          return OptimizerError::cancelled(run_id);
        default:
          return OptimizerError::invariant(
              fmt::format("GEPA run {} reached terminal state {} without a result", run_id,
                          planner::as_str(state.cursor.phase)));
      }
    }
    // Only the service's pause control leaves "paused"; nothing in a direct
    // run can, so stepping on would spin forever.
    if (state.cursor.phase == GepaCursorPhase::Paused) {
      return OptimizerError::invariant(fmt::format(
          "GEPA run {} is paused and cannot resume in a direct run", run_id));
    }
    if (outcome.action.kind == GepaTickAction::Kind::Waiting) {
      context.services.clock->sleep_for(kWaitingPause);
    }
  }
}

}  // namespace quarn_gepa
