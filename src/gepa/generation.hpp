#pragma once

// The generation loop of a GEPA run: the generation start with its stop
// rules and the proposer round it plans, the consumption of the proposer's
// outcome, the proposer-waiting phase that turns queued proposals into
// registered candidates (duplicates and leaked training text refused) and
// starts their minibatch evaluation, and the boundary that closes a
// generation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/runtime/runtime_jobs.hpp"
#include "gepa/codex_app_server/leakage.hpp"
#include "gepa/run.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa {

// ---- Generation start and stop rules ----

// The handler of "generation_start": checks the stop rules (generation,
// rollout, cost, score threshold, no improvement, in that order) and either
// ends the loop through `move_to_pre_heldout` or picks the parent, plans one
// proposer job and moves the run to "proposer_waiting".
Result<GepaAdvanceOutcome> advance_generation_start(GepaRunContext& context, GepaRunState& state,
                                                    GepaStepResources& resources);

// Ends the optimization loop: records the "pre_heldout" checkpoint and moves
// the run to "heldout". The outcome names "pre_heldout".
Result<GepaAdvanceOutcome> move_to_pre_heldout(GepaRunContext& context, GepaRunState& state,
                                               GepaStepResources& resources);

// The no-improvement rule over the run's candidates and cursor generation.
bool no_improvement_reached(const GepaRunContext& context, const GepaRunState& state);

// ---- Generation boundary ----

// Closes the generation: run-level "rollout_queueing" -> "ready", the
// "frontier.snapshot" event, the "generation_boundary" checkpoint, then the
// next generation at "generation_start" with no active evaluation and no
// pending job, effect or reservation.
Result<GepaAdvanceOutcome> complete_generation_boundary(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        GepaStepResources& resources);

// ---- Proposer waiting and candidate intake ----

// The handler of "proposer_waiting" (no pending runtime job): takes the
// queued proposals from the cursor's proposal index on, registers them as
// candidates and starts one grouped "candidate_minibatch" evaluation, or a
// "parent_minibatch_reference" evaluation of the parent first; an exhausted
// queue or budget hands over to the generation boundary.
Result<GepaAdvanceOutcome> advance_proposer_waiting(GepaRunContext& context, GepaRunState& state,
                                                    GepaStepResources& resources);

// ---- Proposer round ----

// The details object of a proposer round's start (12 keys).
Json proposer_started_details(const GepaRunContext& context,
                              const std::vector<engine::CandidateRecord>& candidates,
                              std::uint64_t generation, std::string_view parent_candidate_id,
                              const Json& parent_selection,
                              const std::filesystem::path& run_directory);

// Where the run stands against its limits as a generation starts: the
// generations completed and rollouts used beside their limits, and the cost beside a
// cost limit when one is set (the proposer start's "standing" member).
Json run_standing(const GepaRunContext& context, const GepaRunState& state);

// The proposer round's "requested", "dispatched" and "generating"
// transitions; the first failure is returned and the later ones are not
// written.
Status record_proposer_round_started(GepaRunContext& context, std::string_view round_id,
                                     std::uint64_t generation,
                                     std::optional<std::string> parent_candidate_id,
                                     const Json& details);

// Candidates that have a minibatch reward, no train reward and were not sent
// on to (or through) full-train evaluation, as minibatch failure entries.
std::vector<Json> proposer_minibatch_failures(
    const std::vector<engine::CandidateRecord>& candidates);

// Every "rollout_trace_payload" artifact reference of every sensor frame, in
// registry, frame and reference order.
std::vector<Json> proposer_rollout_trace_artifact_refs(
    const std::vector<engine::CandidateRecord>& candidates);

// The id of each returned proposal's own payload map, in order.
std::vector<std::string> proposal_ids_for_workspace_evidence(
    const std::vector<engine::ProposedCandidate>& proposals);

// ---- Proposer runtime job planning ----

// The request parts that other subsystems build from the registry.
struct ProposerRequestSources {
  std::function<Result<Json>(const GepaRunContext&, const GepaRunState&,
                             const GepaStepResources&)>
      frontier_snapshot_value;
  std::function<std::vector<Json>(const std::vector<engine::CandidateRecord>&)>
      proposer_minibatch_failures;
  std::function<std::vector<Json>(const std::vector<engine::CandidateRecord>&)>
      proposer_rollout_trace_artifact_refs;
};

const ProposerRequestSources& default_proposer_request_sources();

// "{run dir}/proposer_workspaces/generation_{generation, at least 3 digits}".
std::filesystem::path proposer_workspace_dir(const GepaRunContext& context,
                                             std::uint64_t generation);
Result<runtime::PlannedRuntimeEffect> plan_proposer_runtime_job(GepaRunContext& context,
                                                               const GepaStepResources& resources,
                                                               std::size_t parent_index,
                                                               const GepaRunState& state);
Result<runtime::PlannedRuntimeEffect> plan_proposer_runtime_job(
    GepaRunContext& context, const GepaStepResources& resources, std::size_t parent_index,
    const GepaRunState& state, const ProposerRequestSources& sources);

// ---- Leakage glue of candidate intake ----

using LeakageFinding = std::pair<codex_app_server::leakage::LeakageMatch,
                                 codex_app_server::leakage::LeakagePolicy>;

// The proposal metadata's "leakage_policy" text, else its "leakage"."policy".
std::optional<std::string> producer_leakage_hint(const Json& metadata);

// The first train example copied into the payload, with the policy in force
// (the configured one, tightened by the hint).
std::optional<LeakageFinding> leakage_match_for_payload(const QuarnOptimizerConfig& config,
                                                        const engine::CandidatePayload& payload,
                                                        const std::vector<Json>& rows,
                                                        std::optional<std::string_view> hint);

// Sets the metadata's "leakage" to {"chars", "example_id", "span"}.
void apply_leakage_evidence(Json& metadata, const LeakageFinding& finding);

// ---- Proposer outcome consumption ----

// Turns a completed proposer job's outcome into the run's records and fills
// the proposal queue; the run state changes in memory only (the caller
// persists it). The active evaluation is taken out even on failure.
Status consume_proposer_outcome(GepaRunContext& context, GepaRunState& state,
                                std::string_view job_id, const Json& response, double cost_usd,
                                std::vector<engine::ProposedCandidate> proposals,
                                const engine::UsageTotals& usage, std::string_view backend,
                                std::optional<std::string> workspace);

// The same, for an outcome as the runtime-job bookkeeping stores it.
Status consume_proposer_outcome(GepaRunContext& context, GepaRunState& state,
                                std::string_view job_id,
                                const runtime::StoredProposerOutcome& outcome);

}  // namespace quarn_gepa
