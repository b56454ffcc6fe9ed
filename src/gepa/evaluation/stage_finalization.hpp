#pragma once

// The end of an evaluation stage. When every row of the active evaluation is
// scored or failed, the stage planner hands the run state here: the stage is
// tallied per candidate, added to the run's totals and usage ledger, reported
// as coverage, and decided by the finalizer of its stage (the seed becomes
// the best candidate; a minibatch candidate is rejected, deferred or sent on
// to full train; a full-train candidate is accepted or rejected against the
// best full-train candidate).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/run.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/sensors.hpp"

namespace quarn_gepa {

// One candidate of a grouped evaluation with the tally of its finished stage.
struct CandidateEvaluationPair {
  engine::GepaActiveCandidateEvaluation entry;
  engine::CandidateEvaluation tally;
};

// ---- The common front ----

// The tally of a single (not grouped) evaluation; mean reward 0 when no
// rollout was consumed.
engine::CandidateEvaluation candidate_evaluation_from_active(
    const engine::GepaActiveEvaluation& evaluation);
// The same tally, its frames moved out of `evaluation` (a finalizer's own
// copy, whose frames are not read again) instead of copied.
engine::CandidateEvaluation candidate_evaluation_taking_frames(
    engine::GepaActiveEvaluation& evaluation);

// Finalizes the run state's active evaluation (single or grouped) and returns
// the outcome of its stage finalizer.
Result<GepaAdvanceOutcome> finalize_active_rollout_evaluation(GepaRunContext& context,
                                                              GepaRunState& state,
                                                              const GepaStepResources& resources);
Result<GepaAdvanceOutcome> finalize_active_rollout_group(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources,
                                                         engine::GepaActiveEvaluation evaluation);

// The fields of "optimizer.evaluation.coverage.updated" for one candidate's
// tally: required, scored, failed and pending rows and whether it is complete.
Json evaluation_coverage_fields(const std::optional<std::string>& candidate_id,
                                std::string_view stage, const engine::CandidateEvaluation& tally);
// Emits "optimizer.evaluation.coverage.updated" for one candidate's tally.
Status emit_evaluation_coverage(GepaRunContext& context,
                                const std::optional<std::string>& candidate_id,
                                std::string_view stage, const engine::CandidateEvaluation& tally);

// Distinct example ids that are scored or failed (a row is done once either
// holds it).
std::uint64_t completed_example_count(const std::vector<engine::RolloutScore>& scores,
                                      const std::vector<engine::FailedRolloutAttempt>& failed);
// Distinct example ids among the scores.
std::uint64_t completed_score_example_count(const std::vector<engine::RolloutScore>& scores);

// ---- Stage finalizers ----

Result<GepaAdvanceOutcome> finalize_seed_full_train(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    engine::GepaActiveEvaluation evaluation,
                                                    engine::CandidateEvaluation tally);

Result<GepaAdvanceOutcome> finalize_candidate_full_train(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources,
                                                         engine::GepaActiveEvaluation evaluation,
                                                         engine::CandidateEvaluation tally);
Result<GepaAdvanceOutcome> finalize_candidate_full_train_group(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    std::vector<CandidateEvaluationPair> pairs);

Result<GepaAdvanceOutcome> finalize_candidate_minibatch(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        const GepaStepResources& resources,
                                                        engine::GepaActiveEvaluation evaluation,
                                                        engine::CandidateEvaluation tally);
Result<GepaAdvanceOutcome> finalize_candidate_minibatch_group(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    engine::GepaActiveEvaluation evaluation, std::vector<CandidateEvaluationPair> pairs);

// ---- The proposal index after a finished evaluation ----

// What a finished evaluation does to the cursor's place in the proposal
// queue. In the serial mode the queue holds the current generation's
// proposals alone, and the intake takes all of them into one group, so the
// finalizers may move the index over the proposal they finished (`Next`) or
// over the rest of the generation (`RestOfGeneration`). In the pipelined
// modes the intake has already moved the index over every proposal it took,
// and the queue may hold proposals no evaluation has taken yet (beyond the
// in-flight cap, or the next generation's in "flash_evolve"); a finished
// evaluation, or a reviewer's patched candidate that took no proposal at
// all, leaves the index alone there.
enum class ProposalAdvance { Next, RestOfGeneration };
void advance_proposal_index(const QuarnOptimizerConfig& config, GepaRunState& state,
                            ProposalAdvance advance);

// ---- Minibatch helpers shared with the proposer phase ----

// Mean reward of the parent's "parent_minibatch_reference" frames of `split`
// over `rows` (first matching frame per row); absent when a row has none,
// 0 for no rows.
Result<std::optional<double>> parent_minibatch_reward_for_rows(
    const std::vector<quarn_optimizer_platform::sensors::SensorFrame>& frames,
    const std::vector<Json>& rows, std::string_view split);

// Checks that every minibatch row is a reflection row and describes both id
// sets.
Result<Json> minibatch_reflection_alignment(const std::vector<Json>& minibatch_rows,
                                            const std::vector<Json>& reflection_rows);

}  // namespace quarn_gepa
