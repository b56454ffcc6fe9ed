#pragma once

// Planning of an evaluation stage's next rollouts: the one "rollout_batch"
// job per step (interleaved rows, child rollout ids, the batch's cache key
// and budget estimate), the room left for a stage's rollouts, and the
// deterministic orders that make a run reproducible (row shuffle, epoch
// windows, unscored rows, held-out eligibility and ranking).

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/runtime/runtime_jobs.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/numbers.hpp"
#include "platform/base/system.hpp"
#include "platform/config/run_config.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa {

namespace config = quarn_optimizer_platform::config;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;

inline constexpr std::string_view kAlgorithmId = "quarn_gepa.v1";
inline constexpr std::string_view kRolloutEffectKind = "container_rollout";
inline constexpr std::string_view kRolloutLane = "rollout";
inline constexpr std::string_view kRolloutSubjectType = "candidate_examples";
inline constexpr std::string_view kPrimaryEvaluationArm = "primary";
inline constexpr std::string_view kRolloutCacheNamespaceSuffix = ":container.rollout";

// ---- Request pieces ----

// The stable identity of a taskset row (the shared task identity rule).
Result<std::string> row_identity(const Json& row);

// The configured submission mode as sent: trimmed, ASCII lower-cased, "sync"
// when nothing is left; any other text passes through in that form.
std::string rollout_submission_mode_for_request(std::string_view mode);

// "gepa_" and the first 24 hex digits of the SHA-256 of the four texts joined
// by zero bytes: the same candidate, stage and row of a run always get the
// same rollout id.
std::string deterministic_child_rollout_id(std::string_view run_id, std::string_view candidate_id,
                                           std::string_view stage, std::string_view example_id);

// The row's "seed" when it is an integer that fits a signed 64-bit integer;
// 0 otherwise (missing, text, float, or an unsigned value above 2^63 - 1).
std::int64_t rollout_row_seed(const Json& row);

// The "prompt_assertions.v1" object sent with every rollout of a payload.
Json prompt_assertions_for_candidate(const engine::CandidatePayload& payload,
                                     const config::QuarnOptimizerConfig& configuration);

Json candidate_payload_value(const engine::CandidatePayload& payload);

// Unsigned product saturating at 2^64 - 1.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
using quarn_optimizer_platform::jobs::OptimizerJobKind;
using quarn_optimizer_platform::numbers::saturating_add;
using quarn_optimizer_platform::workspace::WorkspaceStore;

// ---- Batch planning ----

// One entry of a batch: a candidate, the rows it is evaluated on (in the
// caller's order) and its evaluation stage. The candidate must outlive the
// planning call.
struct RolloutBatchCandidate {
  const engine::CandidateRecord* candidate = nullptr;
  std::vector<Json> rows;
  std::string stage;
};

// What batch planning reads of the run; nothing of it is changed.
struct RolloutPlanningContext {
  const config::QuarnOptimizerConfig* configuration = nullptr;
  std::string run_id;
  // The run's cache namespace (without the rollout suffix).
  std::string cache_namespace;
  // The step resources' rollout task id, the same for every request of a run.
  std::string rollout_task_id;
  // The evaluation's measurement round when its failed rows were opened
  // again; part of each batch's identity.
  std::optional<std::uint64_t> measurement_round;
};

// The planning request of one batch, ready for `record_runtime_effect_planned`;
// fails with the row identity error of the first row without one, before
// anything is recorded.
Result<runtime::RuntimeEffectPlanRequest> rollout_batch_plan_request(
    const RolloutPlanningContext& context, const std::vector<RolloutBatchCandidate>& batch);

// The rows `rollout_batch_plan_request` would send for the batch, without the
// plan around them (its key, estimates and payload): for reading a batch
// ahead, which sends rows and records nothing.
Result<runtime::RolloutBatchDispatch> rollout_batch_dispatch(
    const RolloutPlanningContext& context, const std::vector<RolloutBatchCandidate>& batch);

// Plans the batch as one runtime job; the result of the runtime job planning
// (the stored records when the same batch was planned before).
inline Result<runtime::PlannedRuntimeEffect> plan_rollout_runtime_batch_job_for_candidates(
    WorkspaceStore& store, const RolloutPlanningContext& context,
    const std::vector<RolloutBatchCandidate>& batch,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock()) {
  QUARN_TRY(auto request, rollout_batch_plan_request(context, batch));
  return record_runtime_effect_planned(store, std::move(request), clock);
}

// A single-candidate stage: one candidate wrapped into a one-element batch.
inline Result<runtime::PlannedRuntimeEffect> plan_rollout_runtime_batch_job(
    WorkspaceStore& store, const RolloutPlanningContext& context,
    const engine::CandidateRecord& candidate, std::vector<Json> rows, std::string stage,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock()) {
  std::vector<RolloutBatchCandidate> batch;
  batch.push_back(RolloutBatchCandidate{&candidate, std::move(rows), std::move(stage)});
  return plan_rollout_runtime_batch_job_for_candidates(store, context, batch, clock);
}

// The most rows one batch may hold: `rollout_chunk_size` when set and not 0,
// else the adaptive initial concurrency when adaptive concurrency is on, else
// the rollout workers held between 1 and 128.
std::uint64_t rollout_rows_for_chunk(const config::GepaConfig& gepa);

// The most rows a job's batch has sent ahead of it, for the jobs after it:
// one batch and two waves of the rollout workers. The engine consumes a
// batch and plans the next while the workers answer the rows sent ahead:
// a batch's worth keeps them busy through that, and two waves more keep
// them busy while the next batch's answers are taken in, however its rows
// fall into waves.
std::uint64_t rollout_rows_read_ahead(const config::GepaConfig& gepa);

// Walks a group's entries in order giving each the first of its unscored rows
// up to what is left of one common chunk; entries without rows are left out.
std::vector<RolloutBatchCandidate> group_batch_within_chunk(
    std::vector<RolloutBatchCandidate> entries, std::uint64_t chunk);

// ---- Stage rollout capacity ----

// Rollouts the run may still spend on a stage: "heldout" counts against the
// held-out budget, every other stage against the training budget; both are
// bounded by the ledger's remaining rollouts and by what its token, cost and
// time limits pay for (`rollouts_within_estimated_limits`).
Result<std::uint64_t> remaining_rollout_capacity_for_stage(
    WorkspaceStore& store, const config::GepaConfig& gepa, std::string_view run_id,
    const std::vector<engine::CandidateRecord>& candidates, std::uint64_t rollout_count,
    std::string_view stage,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock());

Result<std::uint64_t> remaining_heldout_rollout_capacity(
    WorkspaceStore& store, const config::GepaConfig& gepa, std::string_view run_id,
    const std::vector<engine::CandidateRecord>& candidates,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock());

// The pure part of the two above, once the ledger's remaining rollouts are
// known (std::nullopt: no bound).
std::uint64_t stage_capacity_from(const config::GepaConfig& gepa,
                                  std::optional<std::uint64_t> ledger_remaining,
                                  const std::vector<engine::CandidateRecord>& candidates,
                                  std::uint64_t rollout_count, std::string_view stage);

// Rollouts the ledger's room in the token, cost and time limits pays for at
// the rollout estimates; with `keep_heldout_room` (every stage but the
// held-out one) the final held-out evaluation's rollouts are left in that
// room, as the rollout budget leaves them. The largest count when the run
// sets none of those limits.
std::uint64_t rollouts_within_estimated_limits(
    const config::GepaConfig& gepa,
    const quarn_optimizer_platform::limits::BudgetLedgerSnapshot& ledger, bool keep_heldout_room);

// Two when the best candidate and the seed differ and both may be held out;
// 0 without held-out candidates; 1 otherwise.
std::uint64_t minimum_terminal_heldout_candidate_count(
    const std::vector<std::uint64_t>& heldout_candidate_indices,
    std::optional<std::uint64_t> best_candidate_index);

// ---- Deterministic orders ----

using ShuffleKey = std::array<unsigned char, 32>;

// SHA-256 of "gepa:minibatch:" sampler ":" generation(8 LE) ":" proposal
// index(8 LE) ":" identity, a row without identity keyed "row:<position>":
// the key the configured minibatch draw orders by (config::
// minibatch_shuffle_key), named here for the engine's callers.
ShuffleKey deterministic_row_shuffle_key(std::string_view sampler, std::uint64_t generation,
                                         std::uint64_t proposal_index, const Json& row,
                                         std::size_t position);

// Row positions sorted by shuffle key (unsigned bytes), ties by position.
std::vector<std::size_t> deterministic_shuffle_indices(const std::vector<Json>& rows,
                                                       std::string_view sampler,
                                                       std::uint64_t generation,
                                                       std::uint64_t proposal_index);

// ((generation * max(proposals, 1) + proposal_index) * max(width, 1)) mod n,
// saturating; 0 for no rows.
std::uint64_t epoch_window_start(std::uint64_t generation, std::uint64_t proposals_per_generation,
                                 std::uint64_t proposal_index, std::uint64_t width,
                                 std::uint64_t row_count);

// order[(start + i) mod n] for i < k, as copies of the rows.
std::vector<Json> epoch_window_rows(const std::vector<Json>& rows,
                                    const std::vector<std::size_t>& order, std::uint64_t start,
                                    std::uint64_t k);

// The rows, in order, whose identity is neither a score's nor a failed
// attempt's example id, the first `limit` of them; the first row without
// identity fails the call, wherever it is.
Result<std::vector<Json>> unscored_rollout_rows(
    const std::vector<Json>& rows, const std::vector<engine::RolloutScore>& scores,
    const std::vector<engine::FailedRolloutAttempt>& failed,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// Candidates that may be evaluated on held-out rows: those with a train
// reward and train scores that are the best, the seed, or a full-train
// rejection matching the best's train reward within 2^-52.
std::vector<std::uint64_t> heldout_eligible_candidate_indices(
    const std::vector<engine::CandidateRecord>& candidates, std::optional<std::uint64_t> best_index);

std::vector<std::uint64_t> already_heldout_candidate_indices(
    const std::vector<engine::CandidateRecord>& candidates, const std::vector<std::uint64_t>& indices);

// Stable, descending train reward in IEEE 754 total order (no reward: minus
// infinity), ties by candidate id ascending.
void sort_by_budgeted_heldout_rank(const std::vector<engine::CandidateRecord>& candidates,
                                   std::vector<std::uint64_t>& indices);

// The IEEE 754 total order as an unsigned key: -NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN.
std::uint64_t total_order_key(double value);

}  // namespace quarn_gepa
