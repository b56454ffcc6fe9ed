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

// Whether the step the run is at may join the durable span of the steps
// before it. A serial run's stage and generation steps and its pending job's
// step may: they plan, consume and checkpoint, and the one of them that
// sends (a job's execution) ends the span before it does. Not the first step
// (it reads the task container), nor the finalizing one (it writes the run's
// files from what is stored).
bool step_joins_span(const GepaRunContext& context, const GepaRunState& state) {
  if (!context.container_client) return false;
  const auto mode =
      context.config.gepa.pipeline.mode.value_or(platform::config::GepaPipelineMode::SyncSerial);
  if (mode != platform::config::GepaPipelineMode::SyncSerial) {
    // A pipelined run's lanes may ask a reviewer in the middle of their own
    // steps; once they are empty, what is left is the serial steps' (the
    // last generation start, the held-out evaluation) and its jobs'.
    const auto& pipeline = state.cursor.pipeline_state;
    const bool lanes_empty = pipeline.lane_leases.empty() && pipeline.propose_queue.empty() &&
                             pipeline.rollout_queue.empty() && pipeline.evaluate_queue.empty() &&
                             pipeline.candidate_partials.empty();
    return lanes_empty && (state.cursor.phase == GepaCursorPhase::GenerationStart ||
                           state.cursor.phase == GepaCursorPhase::Heldout);
  }
  if (state.cursor.pending_job_id) return true;
  switch (state.cursor.phase) {
    case GepaCursorPhase::SeedFullTrain:
    case GepaCursorPhase::GenerationStart:
    case GepaCursorPhase::CandidateMinibatch:
    case GepaCursorPhase::CandidateFullTrain:
    case GepaCursorPhase::Heldout:
      return true;
    default:
      return false;
  }
}

Result<GepaAdvanceOutcome> durable_step(GepaRunContext& context, GepaRunState& state,
                                        const GepaExecutionOptions& options,
                                        const GepaPhaseHandlers& handlers) {
  if (step_joins_span(context, state)) {
    QUARN_CHECK(begin_durable_span(context));
  } else {
    QUARN_CHECK(end_durable_span(context));
  }
  auto stepped = advance_gepa_once(context, state, false, options, handlers);
  if (!stepped.ok()) {
    // What the failed step and those before it wrote stands, as each write
    // would without the span: the failure the run records next (a budget's
    // end, held-out rows left unscored for the next execution) is read back
    // from it. A commit that fails too leaves the run at the span's start,
    // and the step's failure is the one told.
    (void)end_durable_span(context);
    return stepped;
  }
  // A run that stops stepping, or waits, is stored whole first.
  if (stepped->finished || state.cursor.phase == GepaCursorPhase::Paused ||
      stepped->action.kind == GepaTickAction::Kind::Waiting) {
    QUARN_CHECK(end_durable_span(context));
  }
  return stepped;
}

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
      QUARN_CHECK(end_durable_span(context));
      return gepa_run_stopped_error(run_id);
    }
    auto stepped = durable_step(context, state, options, handlers);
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
