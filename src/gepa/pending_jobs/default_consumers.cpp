// The engine's own consumers of runtime job results. Kept apart from the
// advance so that its tests, which bring doubles, do not link the whole
// evaluation, proposer and finalisation code.

#include <string>
#include <vector>

#include "gepa/codex_app_server.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/generation.hpp"
#include "gepa/pending_jobs.hpp"

namespace quarn_gepa::pending_jobs {

namespace {

// Builds the table of callbacks through which the advance of a pending runtime job reaches the
// engine's evaluation, proposer and finalisation functions. Most slots pass their arguments
// straight on; a few reshape them first, by turning rows into pointers, copying a sample between
// two types or replacing null pointers with empty values. The lambdas capture nothing, so the
// table holds no run data and one copy can serve every run; context, state and resources come in
// with each call. The short advance overload at the end hands this table to the longer one, which
// takes the consumers as a parameter.
RuntimeJobConsumers make_default_consumers() {
  RuntimeJobConsumers consumers;
  consumers.consume_rollout_outcome = [](GepaRunContext& context, GepaRunState& state,
                                         GepaStepResources& resources,
                                         const RolloutOutcomeInput& input) -> Status {
    return quarn_gepa::consume_rollout_outcome(context, state, resources, input);
  };
  consumers.read_rollout_outcomes_ahead =
      [](GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
         const std::vector<RolloutOutcomeInput>& inputs)
      -> std::shared_ptr<quarn_gepa::RolloutOutcomesReadAhead> {
    std::vector<const RolloutOutcomeInput*> listed;
    listed.reserve(inputs.size());
    // The loop variable has to be a reference: with a copy, each stored address would point at a
    // variable that is gone after its iteration. The pointers lead into the caller's vector, which
    // must stay alive and unchanged while they are in use.
    for (const auto& input : inputs) listed.push_back(&input);
    return quarn_gepa::RolloutOutcomesReadAhead::start(context, state, resources, listed);
  };
  consumers.consume_failed_rollout_attempt = [](GepaRunContext& context, GepaRunState& state,
                                                const FailedRolloutAttemptInput& input) -> Status {
    // The job is dereferenced without a check, so whoever fills the input must set it.
    return quarn_gepa::consume_failed_rollout_attempt(context, state, input.candidate_id,
                                                      input.stage, input.example_id, *input.job,
                                                      input.failure, input.signal);
  };
  consumers.record_rollout_resilience_sample =
      [](GepaRunContext& context, GepaRunState& state,
         const RolloutResilienceSampleInput& input) -> Status {
    // Two types share this name: the parameter is the one of this namespace, the sample the one of
    // the enclosing namespace. They are bridged field by field, so a field added to both also
    // needs a line here, or the sample keeps its default.
    quarn_gepa::RolloutResilienceSampleInput sample;
    sample.stage = input.stage;
    sample.example_id = input.example_id;
    sample.signal = input.signal;
    sample.failure = input.failure;
    sample.infra_failed = input.infra_failed;
    // The callee is handed just the event sink, the resilience part of the cursor and the
    // tolerance, not the whole context and state.
    return quarn_gepa::record_rollout_resilience_sample(
        context.events, state.cursor.pipeline_state.rollout_resilience, sample,
        context.config.gepa.rollout_failure_rate_tolerance);
  };
  consumers.consume_failed_rollout_job_as_degraded =
      [](GepaRunContext& context, GepaRunState& state, const OptimizerJob& job) -> Result<bool> {
    return quarn_gepa::consume_failed_rollout_job_as_degraded(context, state, job);
  };
  consumers.consume_proposer_outcome = [](GepaRunContext& context, GepaRunState& state,
                                          const ProposerOutcomeInput& input) -> Status {
    // The response and the proposals are optional pointers. A null response goes on as a default
    // Json value, which is null, and null proposals as an empty list, so the callee deals with
    // values and needs no pointer checks.
    return quarn_gepa::consume_proposer_outcome(
        context, state, input.job_id, input.response != nullptr ? *input.response : Json(),
        input.cost_usd,
        input.proposals != nullptr ? *input.proposals : std::vector<engine::ProposedCandidate>{},
        input.usage, input.backend, input.workspace);
  };
  consumers.terminalize_aborted_gepa_run =
      [](GepaRunContext& context, GepaRunState& state, const OptimizerError& error,
         std::string_view reason) -> Result<GepaAdvanceOutcome> {
    return quarn_gepa::terminalize_aborted_gepa_run(context, state, error, reason);
  };
  consumers.terminalize_gepa_run_state = [](GepaRunContext& context, GepaRunState& state,
                                            GepaCursorPhase phase, std::string_view status,
                                            std::string_view reason, Json summary) -> Status {
    return quarn_gepa::terminalize_gepa_run_state(context, state, phase, status, reason, summary);
  };
  consumers.persist_run_state = [](GepaRunContext& context, GepaRunState& state,
                                   const GepaStepResources& resources, GepaCursorPhase phase,
                                   std::string_view status, std::string_view reason) -> Status {
    // The slot has no parameter for the last argument, so a save made through it passes an empty
    // JSON object there.
    return persist_gepa_run_state(context, state, resources, phase, status, reason,
                                  Json::object());
  };
  consumers.child_evaluation_resource_ref =
      [](const quarn_optimizer_platform::container_contract::RolloutResponse& response)
      -> Result<Json> { return quarn_gepa::child_evaluation_resource_ref(response); };
  // Neither context nor state is passed in, so the response enters the run only through what the
  // caller does with the returned value.
  consumers.run_proposer = [](const codex_app_server::ProposerCall& call) -> Result<Json> {
    return codex_app_server::run_proposer(call);
  };
  consumers.next_rollout_batch = [](GepaRunContext& context, const GepaRunState& state,
                                    const GepaStepResources& resources,
                                    const engine::GepaActiveEvaluation& active,
                                    const runtime::RolloutBatchDispatch& current,
                                    const std::set<runtime::RolloutRowIdentity>& held,
                                    std::uint64_t batches_room) {
    return quarn_gepa::next_rollout_batch_after(context, state, resources, active, current,
                                                held, batches_room);
  };
  return consumers;
}

}  // namespace

const RuntimeJobConsumers& default_runtime_job_consumers() {
  // Built on the first call and kept until the program ends, so the returned reference may be
  // held. The language makes this initialisation happen once even when threads race to it.
  static const RuntimeJobConsumers consumers = make_default_consumers();
  return consumers;
}

// Picks the longer overload by its argument count, so this is no recursion. The extra pointer is
// null here; a caller that wants to supply it, or other consumers, calls the longer form directly.
Result<GepaAdvanceOutcome> advance_pending_runtime_job(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       GepaStepResources& resources,
                                                       const std::string& job_id) {
  return advance_pending_runtime_job(context, state, resources, job_id, nullptr,
                                     default_runtime_job_consumers());
}

}  // namespace quarn_gepa::pending_jobs
