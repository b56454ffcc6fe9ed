// The entry points that open a run: the direct run on the calling thread
// and the service's one-step tick, and the choice between the serial step
// and the asynchronous pipeline.

#include <utility>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/engine/run_index.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/run.hpp"
#include "gepa/runtime.hpp"

namespace quarn_gepa {

namespace platform = quarn_optimizer_platform;

Result<GepaAdvanceOutcome> advance_gepa_once(GepaRunContext& context, GepaRunState& state,
                                             bool service_tick,
                                             const GepaExecutionOptions& options,
                                             const GepaPhaseHandlers& handlers) {
  QUARN_TRY(const auto plan, pipeline::GepaPipelineRuntimePlan::from_config(context.config));
  const auto* async_plan = plan.async_plan();
  if (async_plan == nullptr) {
    return advance_gepa_sync_serial_once(context, state, options, handlers);
  }
  if (!handlers.async_pipeline) {
    return OptimizerError::invariant(
        fmt::format("GEPA pipeline mode {} has no step handler in this build",
                    platform::config::to_text(async_plan->mode)));
  }
  return handlers.async_pipeline(context, state, service_tick, options, *async_plan);
}

Result<GepaRunResult> execute_gepa(QuarnOptimizerConfig config) {
  return execute_gepa_with_options(std::move(config), GepaExecutionOptions{});
}

Result<GepaRunResult> execute_gepa_with_options(QuarnOptimizerConfig config,
                                                GepaExecutionOptions options,
                                                GepaRunServices services) {
  return execute_gepa_with_handlers(std::move(config), std::move(options), services,
                                    default_gepa_phase_handlers());
}

Result<GepaRunResult> execute_gepa_with_handlers(QuarnOptimizerConfig config,
                                                 GepaExecutionOptions options,
                                                 GepaRunServices services,
                                                 const GepaPhaseHandlers& handlers) {
  QUARN_CHECK(config.resolve_runtime_targets(*services.environment));
  // Taken before anything of the run is written, so a second process on the
  // same run fails at once and leaves no trace in the run's feeds.
  QUARN_TRY(const auto run_lock,
            engine::DirectRunLock::acquire(engine::gepa_home_dir(*services.environment),
                                           config.run.run_id));
  QUARN_TRY(auto context, open_gepa_run_context(std::move(config), options, services));
  QUARN_TRY(auto state, restore_gepa_run_state(context));
  // The lock proves that no other process steps this run, so the jobs the
  // inline executor held when an earlier process died have no holder left.
  // Waiting for their leases to run out would stall the resumed run for up
  // to an hour.
  QUARN_CHECK(platform::workspace::release_worker_optimizer_jobs(
      context.workspace, context.run_id(), runtime::kInlineExecutorWorkerId));
  return run_gepa_steps(context, state, options, handlers);
}

Result<GepaAdvanceOutcome> advance_gepa_config_once(QuarnOptimizerConfig config,
                                                    GepaExecutionOptions options,
                                                    bool service_tick,
                                                    GepaRunServices services) {
  QUARN_TRY(auto context, open_gepa_run_context(std::move(config), options, services));
  QUARN_TRY(auto state, restore_gepa_run_state(context));
  return advance_gepa_once(context, state, service_tick, options);
}

}  // namespace quarn_gepa
