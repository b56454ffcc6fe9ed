// The engine's own consumers of runtime job results. Kept apart from the
// advance so that its tests, which bring doubles, do not link the whole
// evaluation, proposer and finalisation code.

#include <string>

#include "gepa/codex_app_server.hpp"
#include "gepa/pending_jobs.hpp"

namespace quarn_gepa::pending_jobs {

namespace {

OptimizerError not_bound(std::string_view operation) {
  return OptimizerError::invariant(
      fmt::format("GEPA engine operation {} is not available in this build", operation));
}

RuntimeJobConsumers make_default_consumers() {
  RuntimeJobConsumers consumers;
  consumers.consume_rollout_outcome = [](GepaRunContext&, GepaRunState&, GepaStepResources&,
                                         const RolloutOutcomeInput&) -> Status {
    return not_bound("consume_rollout_outcome");
  };
  consumers.consume_failed_rollout_attempt = [](GepaRunContext&, GepaRunState&,
                                                const FailedRolloutAttemptInput&) -> Status {
    return not_bound("consume_failed_rollout_attempt");
  };
  consumers.record_rollout_resilience_sample =
      [](GepaRunContext&, GepaRunState&, const RolloutResilienceSampleInput&) -> Status {
    return not_bound("record_rollout_resilience_sample");
  };
  consumers.consume_failed_rollout_job_as_degraded =
      [](GepaRunContext&, GepaRunState&, const OptimizerJob&) -> Result<bool> {
    return not_bound("consume_failed_rollout_job_as_degraded");
  };
  consumers.consume_proposer_outcome = [](GepaRunContext&, GepaRunState&,
                                          const ProposerOutcomeInput&) -> Status {
    return not_bound("consume_proposer_outcome");
  };
  consumers.terminalize_aborted_gepa_run =
      [](GepaRunContext&, GepaRunState&, const OptimizerError&,
         std::string_view) -> Result<GepaAdvanceOutcome> {
    return not_bound("terminalize_aborted_gepa_run");
  };
  consumers.terminalize_gepa_run_state = [](GepaRunContext&, GepaRunState&, GepaCursorPhase,
                                            std::string_view, std::string_view, Json) -> Status {
    return not_bound("terminalize_gepa_run_state");
  };
  consumers.persist_run_state = [](GepaRunContext& context, GepaRunState& state,
                                   const GepaStepResources& resources, GepaCursorPhase phase,
                                   std::string_view status, std::string_view reason) -> Status {
    return persist_gepa_run_state(context, state, resources, phase, status, reason,
                                  Json::object());
  };
  consumers.child_evaluation_resource_ref =
      [](const quarn_optimizer_platform::container_contract::RolloutResponse&) -> Result<Json> {
    return not_bound("child_evaluation_resource_ref");
  };
  consumers.run_proposer = [](const codex_app_server::ProposerCall& call) -> Result<Json> {
    return codex_app_server::run_proposer(call);
  };
  return consumers;
}

}  // namespace

const RuntimeJobConsumers& default_runtime_job_consumers() {
  static const RuntimeJobConsumers consumers = make_default_consumers();
  return consumers;
}

Result<GepaAdvanceOutcome> advance_pending_runtime_job(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       GepaStepResources& resources,
                                                       const std::string& job_id) {
  return advance_pending_runtime_job(context, state, resources, job_id, nullptr,
                                     default_runtime_job_consumers());
}

}  // namespace quarn_gepa::pending_jobs
