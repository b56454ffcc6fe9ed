#pragma once

// Candidate evaluation: the rollout stage handlers (seed, minibatch,
// full-train and held-out), the planning of one rollout batch per step, the
// minibatch sample and row lookups, the consumption of rollout outcomes and
// failed rollouts into the active evaluation, the rolling rollout-failure
// window with its circuit breaker, the budget deferral of an evaluation, the
// parent's minibatch reference and the pairing check of minibatch vectors.
//
// Every operation runs on the step's thread against the in-memory run state;
// the handlers checkpoint the state themselves, the consumers leave that to
// their caller (the runtime-job bookkeeping persists after each outcome).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/planner/rollout_resilience.hpp"
#include "gepa/runtime/runtime_jobs.hpp"
#include "gepa/runtime/worker_threads.hpp"
#include "gepa/run.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/config/gepa.hpp"
#include "platform/container_contract.hpp"
#include "platform/failures.hpp"
#include "platform/jobs.hpp"
#include "platform/limits.hpp"
#include "platform/runtime_records.hpp"
#include "platform/scores.hpp"
#include "platform/sensors.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa {

// ---- Stage advance and batch planning ----

// The phase handler of "seed_full_train", "candidate_minibatch" and
// "candidate_full_train" (the phase name is the stage): finalizes a complete
// active evaluation, else plans its next rollout batch; starts the seed's
// evaluation when there is none.
Result<GepaAdvanceOutcome> advance_rollout_stage(GepaRunContext& context, GepaRunState& state,
                                                 const GepaStepResources& resources,
                                                 std::string_view stage);

// Plans the next batch of the active evaluation of any rollout stage (a
// grouped evaluation goes to the group planner); defers the evaluation when
// the stage's capacity cannot hold the batch, finalizes it when no row is
// left.
Result<GepaAdvanceOutcome> plan_next_rollout_batch(GepaRunContext& context, GepaRunState& state,
                                                   const GepaStepResources& resources);
Result<GepaAdvanceOutcome> plan_next_rollout_group_batch(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources);

// The rows a single-candidate evaluation's next jobs would send once
// `current` (the batch its job sends now) is applied in full, for reading
// them ahead: the same rows and requests as those jobs', in their order, at
// most `rollout_rows_read_ahead` of them and `batches_room` batches; after
// the seed's last train rows in a run that proposes nothing, its first
// held-out rows. Only whole batches the limits hold room for, beside
// `current`, are given. None when nothing follows `current` or the limits
// hold no room, and for a grouped evaluation or a minibatch sample, whose
// next rows depend on what its answers decide. The rows of `held` (read
// ahead already) are given by identity alone, without a request: their
// requests are neither built nor looked up again.
Result<std::optional<runtime::RolloutBatchDispatch>> next_rollout_batch_after(
    GepaRunContext& context, const GepaRunState& state, const GepaStepResources& resources,
    const engine::GepaActiveEvaluation& active, const runtime::RolloutBatchDispatch& current,
    const std::set<runtime::RolloutRowIdentity>& held, std::uint64_t batches_room);

// The candidate transition (when `fields` hold a text "stage" and
// "candidate_id") and the run transitions to "rollout_running"; repeating it
// is harmless.
Status transition_to_rollout_running(GepaRunContext& context, std::string_view message,
                                     const Json& fields);

// The rows a stage is evaluated on, without a copy: the step's train or
// held-out rows, or the minibatch sample left in `sampled`; none for any
// other stage.
const std::vector<Json>& rows_for_rollout_stage(const GepaRunContext& context,
                                                const GepaStepResources& resources,
                                                std::string_view stage, std::uint64_t generation,
                                                std::uint64_t proposal_index,
                                                std::vector<Json>& sampled);

// The next at most `limit` rows of a single-candidate evaluation without an
// outcome, in the order of `rows` (its stage's rows). An evaluation listing
// fewer rows than its stage, a parent measured only on the minibatch rows it
// lacks, is held to the rows it lists.
Result<std::vector<Json>> unscored_rows_of_evaluation(const std::vector<Json>& rows,
                                                      const engine::GepaActiveEvaluation& active,
                                                      std::uint64_t limit);

// The stage's loaded rows (the step's train or held-out rows) behind `stage`,
// none for a minibatch sample or any other stage.
const SharedRows* loaded_rows_for_rollout_stage(const GepaStepResources& resources,
                                                std::string_view stage);

// The same rows as above. When `loaded` is the loaded list `rows` is, the
// identities come from its index and the walk from the evaluation's done-id
// memo, so a call costs the rows it returns rather than the stage's.
Result<std::vector<Json>> unscored_rows_of_evaluation(const std::vector<Json>& rows,
                                                      const SharedRows* loaded,
                                                      const engine::GepaActiveEvaluation& active,
                                                      std::uint64_t limit);
// A grouped evaluation's entry's next at most `limit` rows without an
// outcome, in the order of `rows`, read as above when `loaded` is given.
Result<std::vector<Json>> unscored_rows_of_entry(const std::vector<Json>& rows,
                                                 const SharedRows* loaded,
                                                 const engine::GepaActiveCandidateEvaluation& entry,
                                                 std::uint64_t limit);

// The first row id neither scored nor failed; the count when all are done;
// 0 when nothing is done yet.
std::uint64_t next_unscored_row_index(const std::vector<std::string>& row_ids,
                                      const std::vector<engine::RolloutScore>& scores,
                                      const std::vector<engine::FailedRolloutAttempt>& failed);

// Non-empty row ids, each one scored or failed (a grouped evaluation: every
// entry so).
bool rollout_evaluation_complete(const engine::GepaActiveEvaluation& evaluation);
bool rollout_entry_complete(const engine::GepaActiveCandidateEvaluation& entry);

// ---- Budget operations ----

// The limit a request for one more rollout would breach, if any; a rollout
// of the final held-out evaluation (`spends_kept_heldout_room`) is bounded
// by the rollout count alone, its tokens, cost and time kept by the search.
Result<std::optional<quarn_optimizer_platform::limits::BudgetLimitBreach>>
next_rollout_budget_breach(quarn_optimizer_platform::workspace::WorkspaceStore& store,
                           const GepaRunContext& context, bool spends_kept_heldout_room = false);

// min(ledger's remaining rollouts, train limit - used, never below 0, what
// the token, cost and time limits pay for beside the held-out room).
Result<std::uint64_t> remaining_train_rollout_capacity(
    quarn_optimizer_platform::workspace::WorkspaceStore& store, const GepaRunContext& context,
    std::uint64_t rollouts_used);

// The token, cost or time limit ("gepa.max_total_tokens", ...) whose room in
// the ledger, with the final held-out evaluation's kept, cannot pay for one
// more proposer call (its own estimate; its time-out for time) and the
// `candidate_rollouts` its candidate needs at the rollout estimates; none
// when the call fits. Such a call would be paid for and its candidate never
// measured, or the held-out evaluation lose its room: the loop ends instead.
Result<std::optional<std::string>> proposal_limit_shortfall(GepaRunContext& context,
                                                            std::uint64_t candidate_rollouts);

// Whether the ledger has passed the token, cost or time limit a `stopped_by`
// kind names ("max_total_tokens", "max_cost_usd", "max_wall_seconds", ...).
// The search and the room it keeps stay within a limit at the estimates, so
// only a call that reported more than its estimate passes one.
Result<bool> limit_passed_by_overrun(GepaRunContext& context, std::string_view kind);

// The `stopped_by` object of a run whose loop `proposal_limit_shortfall`
// ended at `limit`: "max_cost_usd" with its value, "max_wall_seconds" with
// the time limit as `n`, or the token limit's own name with `n`.
Json limit_stopped_by(const quarn_optimizer_platform::config::GepaConfig& gepa,
                      std::string_view limit);

// "within_budget", "cost_budget_reached", "rollout_budget_reached" or
// "train_rollout_budget_reached".
std::string budget_status(const GepaRunContext& context, std::uint64_t rollout_count,
                          double cost_usd);
std::string budget_status(const quarn_optimizer_platform::config::GepaConfig& gepa,
                          std::uint64_t rollout_count, double cost_usd);

// The train limit's name as reported: "max_total_rollouts" when neither the
// train nor the held-out limit is set, else "max_train_rollouts".
std::string_view train_rollout_limit_name(const quarn_optimizer_platform::config::GepaConfig& gepa);

OptimizerError rollout_budget_exceeded_error(std::string_view run_id, std::string_view limit,
                                             std::uint64_t requested, std::uint64_t available);
OptimizerError budget_exceeded_error(std::string_view run_id,
                                     const quarn_optimizer_platform::limits::BudgetLimitBreach& breach);

// Adds an evaluation's usage, cost and rollout count to the run's totals and
// one usage-ledger row per sensor frame, in frame order.
void fold_evaluation_into_run_totals(GepaRunState& state,
                                     const engine::CandidateEvaluation& evaluation);
// The same for an evaluation set aside before its stage finished (a stale or
// obsolete item dropped, a stale item replaced by its patch): its result is
// dropped, but the rollouts it ran were charged and stay the run's.
void fold_set_aside_evaluation_into_run_totals(GepaRunState& state,
                                               const engine::GepaActiveEvaluation& evaluation);

// ---- Minibatch sample and row lookups ----

// The position of the first row whose task identity is the example id.
Result<std::size_t> rollout_row_index_by_example_id(const std::vector<Json>& rows,
                                                    std::string_view stage,
                                                    std::string_view example_id);
// The same answer from the list's identity index, without reading every row.
Result<std::size_t> rollout_row_index_by_example_id(const SharedRows& rows,
                                                    std::string_view stage,
                                                    std::string_view example_id);
bool rollout_scores_contain_example(const std::vector<engine::RolloutScore>& scores,
                                    std::string_view example_id);

// ---- Rollout outcome consumption ----

class RolloutOutcomesReadAhead;

using runtime::RolloutOutcomeInput;

// What consuming an outcome works out from the outcome and its row alone,
// before it changes anything: the response read and checked, and the frame
// built from it with the selection objective aligned (its trace not yet
// written out).
struct ReadRolloutOutcome {
  quarn_optimizer_platform::container_contract::RolloutResponse response;
  quarn_optimizer_platform::sensors::SensorFrame frame;
  // The bytes of the frame's trace file, when read ahead and it has one.
  std::optional<std::string> trace_bytes;
  // Whether the trace file was written ahead too, its reference in the
  // frame's artifact refs.
  bool trace_attached = false;
  // The compact text of the response, when read ahead: what its
  // materialization row stores.
  std::optional<std::string> response_text;
};

// A batch's outcomes read on threads of their own while the first ones are
// consumed on the calling thread. Each outcome's candidate and row are
// looked up when the reading starts; the threads then read only the
// responses, the rows and a copy of the objective set, none of which the
// consumption changes, and write the frames' trace files (a file is written
// ahead only for the first outcome of a row not yet scored, the one whose
// frame keeps it). An outcome whose row is a minibatch sample, or that
// cannot be placed, is not read ahead. Joined when destroyed.
class RolloutOutcomesReadAhead {
 public:
  // Nothing when no outcome can be read ahead.
  static std::unique_ptr<RolloutOutcomesReadAhead> start(
      const GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
      const std::vector<const RolloutOutcomeInput*>& outcomes);
  ~RolloutOutcomesReadAhead();
  RolloutOutcomesReadAhead(const RolloutOutcomesReadAhead&) = delete;
  RolloutOutcomesReadAhead& operator=(const RolloutOutcomesReadAhead&) = delete;

  // The reading of the outcome at `index`, once done, when it was read for
  // this candidate, row, stage and response; nothing when it was not, or
  // when reading it failed (the consumption then reads it itself and meets
  // the same failure where it did before). Each reading is given once.
  std::optional<ReadRolloutOutcome> take(std::size_t index, std::string_view candidate_id,
                                         const Json& row, std::string_view stage,
                                         const Json& response);

 private:
  struct Shared;
  RolloutOutcomesReadAhead() = default;
  std::shared_ptr<Shared> shared_;
  runtime::WorkerTaskGroup readers_;
};

// Turns one outcome into the active evaluation's bookkeeping for its row
// (score, frame, usage, cost, next row); a second outcome for a scored row
// is announced and ignored. A reward that is not finite is refused before
// anything is written: the caller records it as a failed attempt.
Status consume_rollout_outcome(GepaRunContext& context, GepaRunState& state,
                               const GepaStepResources& resources,
                               const RolloutOutcomeInput& outcome);

// Appends the aligned selection-objective score when the frame has none.
void align_sensor_frame_objectives(quarn_optimizer_platform::sensors::SensorFrame& frame,
                                   const quarn_optimizer_platform::scores::ObjectiveSetRecord& objective_set,
                                   double reward);

// Writes the frame's "rollout_trace" to "rollout_traces/<frame id>.json" and
// references it from the frame; nothing without a trace. `bytes`, when
// given, are the trace's bytes as the write would make them.
Status attach_rollout_trace_artifact(quarn_optimizer_platform::sensors::SensorFrame& frame,
                                     const ArtifactPaths& paths,
                                     const std::string* bytes = nullptr);

// The child rollout's resource reference from the response's "stream"
// descriptor.
Result<Json> child_evaluation_resource_ref(
    const quarn_optimizer_platform::container_contract::RolloutResponse& response);

Status emit_child_evaluation_lifecycle(
    GepaRunContext& context, std::string_view candidate_id, std::string_view stage,
    std::string_view example_id, double reward, double cost_usd,
    const quarn_optimizer_platform::container_contract::RolloutResponse& response,
    const engine::UsageTotals& usage);

// A member of a rollout's materialization request by its two texts: compact,
// and normalized under the evaluation cache's profile.
struct RolloutRequestMemberTexts {
  std::string compact;
  std::string normalized;

  static RolloutRequestMemberTexts of(const Json& value);
  // The texts of the request's metadata object {"candidate_id", "task_id",
  // "evaluation_arm"}, written without building it.
  static RolloutRequestMemberTexts of_metadata(std::string_view candidate_id,
                                               std::string_view task_id,
                                               std::string_view evaluation_arm);
};

struct RolloutRequestTexts {
  std::string compact;
  std::string normalized;
};

// The two texts of the request object {"candidate", "candidate_overlay",
// "metadata", "policy", "prompt_assertions", "rollout_id", "submission_mode",
// "task", "task_id"} written from its members' texts: the same bytes as
// json::write_compact and cache::normalized_cache_text of the object, without
// building it (the normalization drops "rollout_id" and "submission_mode").
RolloutRequestTexts rollout_request_texts(const RolloutRequestMemberTexts& candidate,
                                          const RolloutRequestMemberTexts& candidate_overlay,
                                          const RolloutRequestMemberTexts& metadata,
                                          const RolloutRequestMemberTexts& policy,
                                          const RolloutRequestMemberTexts& prompt_assertions,
                                          std::string_view rollout_id,
                                          std::string_view submission_mode,
                                          const RolloutRequestMemberTexts& task,
                                          std::string_view task_id);

// The materialization and evaluation-cache rows of one consumed rollout
// (both upserts: consuming the same outcome again rewrites the same rows).
// `rollout_payload_text`, when given, is the compact text of
// `rollout_payload`.
Status record_rollout_materialization_from_outcome(
    GepaRunContext& context, const GepaStepResources& resources,
    const engine::CandidateRecord& candidate, const Json& row, std::string_view stage,
    const Json& rollout_payload,
    const quarn_optimizer_platform::container_contract::RolloutResponse& response,
    const quarn_optimizer_platform::sensors::SensorFrame& frame, std::string_view cache_key,
    bool cache_hit, const std::string* rollout_payload_text = nullptr);

// ---- Failed rollouts and the circuit breaker ----

// Closes the row of a failed rollout on the active evaluation (no change
// when it is already scored or failed).
Status consume_failed_rollout_attempt(GepaRunContext& context, GepaRunState& state,
                                      std::string_view candidate_id, std::string_view stage,
                                      std::string_view example_id,
                                      const quarn_optimizer_platform::jobs::OptimizerJob& job,
                                      const quarn_optimizer_platform::failures::FailurePayload& failure,
                                      const engine::ProviderSignal& signal);

struct RolloutResilienceSampleInput {
  std::string stage;
  std::string example_id;
  engine::ProviderSignal signal;
  std::optional<quarn_optimizer_platform::failures::FailurePayload> failure;
  bool infra_failed = false;
};

// Adds one rollout to the rolling failure window and announces it; a tripped
// breaker is recorded and answered with the run-failed error.
Status record_rollout_resilience_sample(quarn_optimizer_platform::events::EventWriter& events,
                                        planner::GepaRolloutResilienceState& resilience,
                                        const RolloutResilienceSampleInput& sample,
                                        double tolerance);

// The provider signal of a job's failure: the HTTP status from the
// failure's "status" detail or its message, overload by the configured
// status codes.
engine::ProviderSignal provider_signal_for_failure(
    const quarn_optimizer_platform::failures::FailurePayload& failure,
    const quarn_optimizer_platform::config::GepaConfig& gepa);

// Consumes a rollout job that failed for good as failed attempts of the
// active evaluation; false (nothing changed) when the job does not qualify.
Result<bool> consume_failed_rollout_job_as_degraded(
    GepaRunContext& context, GepaRunState& state,
    const quarn_optimizer_platform::jobs::OptimizerJob& job);

// ---- Budget deferral ----

// Ends the active evaluation early for budget: defers its unfinished
// candidates and either finalizes the finished ones of a group or returns
// the run to the proposer phase.
Result<GepaAdvanceOutcome> defer_active_rollout_evaluation_for_budget(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    std::uint64_t requested_rollouts, std::uint64_t available_rollouts);

// ---- Held-out evaluation ----

// The phase handler of "heldout".
Result<GepaAdvanceOutcome> advance_heldout(GepaRunContext& context, GepaRunState& state,
                                           const GepaStepResources& resources);

std::vector<std::uint64_t> budgeted_heldout_candidate_indices(
    const std::vector<engine::CandidateRecord>& candidates,
    const std::vector<std::uint64_t>& eligible, std::optional<std::uint64_t> best_candidate_index,
    std::uint64_t capacity, std::uint64_t heldout_row_count);

// The end of a single-candidate held-out evaluation.
Result<GepaAdvanceOutcome> finalize_heldout_candidate(GepaRunContext& context,
                                                      GepaRunState& state,
                                                      const GepaStepResources& resources,
                                                      engine::GepaActiveEvaluation evaluation,
                                                      engine::CandidateEvaluation tally);

// Announces "heldout.blocked" and fails unless every row is scored.
Status require_complete_heldout_coverage(GepaRunContext& context, std::string_view candidate_id,
                                         const engine::CandidateEvaluation& tally);

// Opens again the held-out rows whose every try failed in an earlier
// execution of the run, so that this one measures them; returns how many.
// The search ended with its result kept, and a row the container could not
// measure then (its upstream down for longer than a row's tries) is the
// only thing missing from the run's end.
std::size_t reopen_failed_heldout_rows(GepaRunState& state);

// ---- Parent minibatch reference ----

// The end of a "parent_minibatch_reference" evaluation (its totals already
// folded by the caller): the parent keeps the frames, the run returns to the
// proposer phase.
Result<GepaAdvanceOutcome> finalize_parent_minibatch_reference(
    GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    engine::GepaActiveEvaluation evaluation, engine::CandidateEvaluation tally);

// The candidate's and the parent's minibatch vectors cover the same task ids
// and the same example ids (as sets).
Status ensure_paired_minibatch_score_vectors(
    const quarn_optimizer_platform::scores::ScoreVectorRecord& candidate,
    const quarn_optimizer_platform::scores::ScoreVectorRecord& parent);
Status ensure_matching_minibatch_ids(
    std::string_view kind, const std::vector<std::string>& candidate_ids,
    const std::vector<std::string>& parent_ids,
    const quarn_optimizer_platform::scores::ScoreVectorRecord& candidate,
    const quarn_optimizer_platform::scores::ScoreVectorRecord& parent);

// ---- Record selections ----

// The message of the newest "failed" runtime effect (by `updated_at`, later
// in the list on a tie), from its failure or its own metadata.
std::optional<std::string> latest_failed_runtime_effect_message(
    const std::vector<quarn_optimizer_platform::runtime_records::RuntimeEffectRecord>& effects);

// The `objective` of each of the frame's scores, in order, repeats kept.
std::vector<std::string> sensor_frame_objective_names(
    const quarn_optimizer_platform::sensors::SensorFrame& frame);

// {"bytes", "kind", "path", "retention", "sha256"} per reference, in order.
std::vector<Json> artifact_ref_objects(
    const std::vector<quarn_optimizer_platform::artifacts::ArtifactRef>& refs);

}  // namespace quarn_gepa
