// The engine's own phase handlers. A phase whose handler is not in this
// table answers an invariant error naming the phase (see the dispatch).

#include "gepa/driver.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/generation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/run.hpp"

namespace quarn_gepa {

// Hands out one shared, read-only table of phase handlers. The table is built by the lambda on the
// first call and kept in a function-local static, so concurrent first callers wait for a single
// construction and later calls return the same reference.
const GepaPhaseHandlers& default_gepa_phase_handlers() {
  static const GepaPhaseHandlers handlers = [] {
    GepaPhaseHandlers table;
    // Handlers are stored by field name, so these assignments can be reordered freely; only the
    // signatures have to match.
    table.initializing = advance_initializing;
    // The three rollout phases are one handler with the phase name as the stage.
    table.seed_full_train = [](GepaRunContext& context, GepaRunState& state,
                               GepaStepResources& resources) {
      return advance_rollout_stage(context, state, resources, engine::kStageSeedFullTrain);
    };
    table.candidate_minibatch = [](GepaRunContext& context, GepaRunState& state,
                                   GepaStepResources& resources) {
      return advance_rollout_stage(context, state, resources, engine::kStageCandidateMinibatch);
    };
    table.candidate_full_train = [](GepaRunContext& context, GepaRunState& state,
                                    GepaStepResources& resources) {
      return advance_rollout_stage(context, state, resources, engine::kStageCandidateFullTrain);
    };
    table.generation_start = advance_generation_start;
    table.proposer_waiting = advance_proposer_waiting;
    table.heldout = advance_heldout;
    table.finalizing = finalize_completed_gepa_run;
    table.refresh_terminal_projection = refresh_terminal_run_projection;
    table.pending_runtime_job = [](GepaRunContext& context, GepaRunState& state,
                                   GepaStepResources& resources, const std::string& job_id) {
      return pending_jobs::advance_pending_runtime_job(context, state, resources, job_id);
    };
    table.terminalize_aborted = terminalize_aborted_gepa_run;
    // The async pipeline drives phases itself, so it needs the whole table as well as the plan.
    table.async_pipeline = [](GepaRunContext& context, GepaRunState& state, bool service_tick,
                              const GepaExecutionOptions& options,
                              const engine::GepaAsyncPipelinePlan& plan) {
      // The accessor is called when the handler runs, not while the table is being built.
      // Capturing its result in the initialising lambda would re-enter the static's own
      // initialisation, which is undefined behaviour.
      return pipeline::advance_gepa_async_pipeline_once(context, state, service_tick, options,
                                                        plan, default_gepa_phase_handlers());
    };
    return table;
  }();
  return handlers;
}

}  // namespace quarn_gepa
