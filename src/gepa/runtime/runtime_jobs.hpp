#pragma once

// The life of a runtime effect of a run: planning with budget admission and
// reservation, the optimizer job that carries it, the outcome stored on that
// job, and completion with budget settlement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/engine/run_transitions.hpp"
#include "gepa/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/failures.hpp"
#include "platform/jobs.hpp"
#include "platform/limits.hpp"
#include "platform/runtime_records.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa {
class RolloutOutcomesReadAhead;
}  // namespace quarn_gepa

namespace quarn_gepa::runtime {

using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::jobs::OptimizerJob;
using quarn_optimizer_platform::jobs::OptimizerJobKind;
using quarn_optimizer_platform::jobs::OptimizerJobStatus;
using quarn_optimizer_platform::limits::BudgetReservationRecord;
using quarn_optimizer_platform::limits::RuntimeEffectBudgetEstimate;
using quarn_optimizer_platform::runtime_records::RuntimeEffectRecord;
using quarn_optimizer_platform::workspace::WorkspaceStore;
using engine::SpentWork;
using engine::StoredRolloutFailure;
using engine::StoredRolloutOutcome;

// ---- Stored runtime outcome ----

struct StoredProposerOutcome {
  Json response;
  std::vector<ProposedCandidate> proposals;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::string backend;
  std::optional<std::string> workspace;
};

struct StoredRolloutBatchOutcome {
  std::vector<StoredRolloutOutcome> outcomes;
  std::vector<StoredRolloutFailure> failures;
  // Written only when there is one: the tries whose rows were sent again and
  // that reported what they spent.
  std::vector<StoredRolloutFailure> retried_failures;
};

struct StoredRuntimeOutcome {
  // The one outcome of a "rollout" job names no candidate (its
  // `candidate_id` is empty, and neither written nor read): the evaluation
  // takes its own.
  std::variant<StoredProposerOutcome, StoredRolloutOutcome, StoredRolloutBatchOutcome> kind;

  // "proposer", "rollout" or "rollout_batch".
  std::string_view kind_name() const;
  // A JSON object with "kind" and the variant's fields; never fails for an
  // outcome built by `stored_runtime_outcome` (non-finite numbers are kept
  // out at extraction).
  Result<Json> serialize() const;
  static Result<StoredRuntimeOutcome> from_value(const Json& value);
};

StoredRuntimeOutcome stored_runtime_outcome(const runtime::RuntimeEffectOutcome& outcome);
// stored_runtime_outcome(outcome).serialize(), each rollout's response copied
// once, straight into the value.
// With `text`, the value's compact text goes there; a response whose text
// was written where it arrived (`response_text`) is not written again.
Result<Json> stored_runtime_outcome_value(const runtime::RuntimeEffectOutcome& outcome,
                                          std::string* text = nullptr);
// The same value, each rollout's response moved into it rather than copied:
// the outcome is left without its rollouts' responses, for an owner done
// with them once they are stored.
Result<Json> take_stored_runtime_outcome_value(runtime::RuntimeEffectOutcome& outcome,
                                               std::string* text = nullptr);

// One successful rollout handed to the active evaluation. A single-rollout
// job names no candidate: the evaluation takes its own.
struct RolloutOutcomeInput {
  std::optional<std::string> candidate_id;
  Json response;
  // When set, the response is read from here (the stored outcome, not
  // copied) and `response` is not used.
  const Json* stored_response = nullptr;
  double reward = 0.0;
  double cost_usd = 0.0;
  UsageTotals usage;
  std::string cache_key;
  bool cache_hit = false;
  std::string stage;
  std::string example_id;
  // The batch's outcomes read ahead, if they are, and this one's place
  // among them.
  RolloutOutcomesReadAhead* read_ahead = nullptr;
  std::size_t read_ahead_index = 0;

  // The outcome as stored, its response read where it stands (the stored
  // outcome outlives the input); with its candidate id for an item of a
  // "rollout_batch" job, without for the one outcome of a "rollout" job.
  static RolloutOutcomeInput of_stored(const StoredRolloutOutcome& stored, bool names_candidate);

  const Json& response_value() const {
    return stored_response != nullptr ? *stored_response : response;
  }
};

inline constexpr std::string_view kRuntimeOutcomeKey = "runtime_outcome";

// The stored outcome of a job, read from its payload's "runtime_outcome";
// std::nullopt when the key is absent.
Result<std::optional<StoredRuntimeOutcome>> stored_runtime_outcome_of_job(const OptimizerJob& job);
// The same read, for the job's owner that reads no more of the outcome in
// its payload: the rollouts' responses are moved into the outcome instead of
// copied, and the payload's outcome is left holding empty objects in their
// place (the outcome read is the same either way).
Result<std::optional<StoredRuntimeOutcome>> take_stored_runtime_outcome_of_job(OptimizerJob& job);

// ---- Runtime job records ----

struct RuntimeEffectJobRequest {
  std::optional<std::string> candidate_id;
  std::string job_id;
  std::string run_id;
  std::string queue_state;
  std::optional<BudgetReservationRecord> reservation;
  std::optional<runtime::RuntimeEffectDispatchPayload> dispatch_payload;
  std::optional<FailurePayload> failure;
  RuntimeEffectRecord effect;
  OptimizerJobStatus status = OptimizerJobStatus::Pending;
  OptimizerJobKind kind = OptimizerJobKind::Rollout;
  // The payload the stored job holds, when the caller has it: the stored job
  // is then read without its payload and this one is used in its place.
  const Json* stored_payload = nullptr;
  // With `stored_payload`, when the caller has it: the compact text of that
  // payload's runtime_outcome member, written as it is into the completed
  // job's summary.
  const std::string* stored_outcome_text = nullptr;
  // With `stored_outcome_text`, when the caller has it: the outcome's value,
  // of which that is the text. It is moved to the store, which keeps it for
  // the read of the completed job's outcome.
  Json* stored_outcome_value = nullptr;
  // When given, set to whether the payload written nests no deeper than the
  // JSON reader goes, so that reading it back cannot fail (left as it is for
  // the summary of a held payload).
  bool* payload_within_reader_depth = nullptr;
};

Status record_runtime_effect_job(WorkspaceStore& store, const RuntimeEffectJobRequest& request);
OptimizerJobKind runtime_effect_job_kind(std::string_view effect_kind);
std::optional<std::string> runtime_effect_candidate_id(const RuntimeEffectRecord& effect);

Json runtime_job_summary(const Json& payload);
// The same, moving the members it keeps whole out of `payload`.
Json runtime_job_summary(Json&& payload);
Json compact_runtime_request_summary(const Json& request);
Json compact_candidate_value_summary(const Json& candidate);
Json compact_sensor_frame_value_summary(const Json& frame);
Json compact_runtime_rollout_dispatch_summary(const Json& rollout);

// ---- Planning ----

struct RuntimeEffectPlanRequest {
  RuntimeEffectBudgetEstimate estimate;
  runtime::RuntimeEffectDispatchPayload dispatch_payload;
  std::optional<std::string> cache_key;
  Json payload = Json::object();
  std::string run_id;
  std::string effect_kind;
  std::string lane;
  std::string subject_type;
  std::string subject_id;
  std::string idempotency_key;
  std::optional<std::string> candidate_id;
  quarn_optimizer_platform::limits::Metadata metadata;
  OptimizerJobKind job_kind = OptimizerJobKind::Rollout;
  // The seed's full-train and the final held-out evaluation's rollouts
  // spend the room the start-up check kept for them: only the rollout count
  // can refuse them, so that a call that reported more than its estimate
  // cannot cost the run the measurement it was started to make.
  bool spends_kept_room = false;
};

struct PlannedRuntimeEffect {
  BudgetReservationRecord reservation;
  RuntimeEffectRecord effect;
  // The stored job; a job planned by this call is read back without its
  // payload (an empty object in its place), which the stored row holds,
  // unless the payload nests too deep to be read.
  OptimizerJob job;
  runtime::RuntimeEffectDispatchPayload dispatch_payload;
};

// Plans one runtime job ("plan a runtime job"): estimate check, admission,
// reservation, effect and job, all in one transaction. Planning the same
// identity again returns the stored records and writes nothing. A breach
// stores the rejected admission and effect and returns the budget-exceeded
// error.
Result<PlannedRuntimeEffect> record_runtime_effect_planned(
    WorkspaceStore& store, RuntimeEffectPlanRequest request,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock());

// ---- Completion ----

struct RuntimeEffectCompletion {
  std::optional<double> cost_usd;
  const RuntimeEffectRecord* effect = nullptr;
  const BudgetReservationRecord* reservation = nullptr;
  std::string status;
  std::optional<UsageTotals> usage;
  std::uint64_t rollout_count = 0;
  std::optional<FailurePayload> failure;
  Json metadata = Json::object();
  // The seconds the effect took, as measured; else the number under
  // "wall_seconds" in `metadata`; else (never measured) the reserved seconds.
  std::optional<double> wall_seconds;
  // The payload the effect's stored job holds, when the caller has it (see
  // RuntimeEffectJobRequest::stored_payload).
  const Json* job_payload = nullptr;
  // With `job_payload`: the compact text of its runtime_outcome member, when
  // the caller has it (see RuntimeEffectJobRequest::stored_outcome_text).
  const std::string* job_outcome_text = nullptr;
  // With `job_outcome_text`: the value of that member, when the caller has it
  // and gives it up (see RuntimeEffectJobRequest::stored_outcome_value).
  Json* job_outcome_value = nullptr;
};

// Records the effect's end, its phase timing, the reservation's end, one
// commit and one release and the job's status in one transaction, then
// never fails for a limit the effect took the run past: what it reported was
// paid and is committed, and the stop rules end the search at that limit.
Status record_runtime_effect_completed(
    WorkspaceStore& store, const RuntimeEffectCompletion& completion,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock());

// Records the effect "failed" with {"failure_phase", "error_code"} and
// returns `error` (or the recording's own error). With `spent`, the commit
// charges what the failed work used, and the failure keeps it as its
// "spent_usage" detail.
OptimizerError fail_runtime_effect_and_return(WorkspaceStore& store,
                                              const RuntimeEffectRecord& effect,
                                              const BudgetReservationRecord& reservation,
                                              const OptimizerError& error,
                                              std::string_view failure_phase,
                                              const SpentWork* spent = nullptr,
                                              std::optional<double> wall_seconds = std::nullopt);

// The whole seconds a budget commit charges for an effect that took
// `measured` seconds (rounded up: a part of a second is charged whole); the
// reserved seconds when it was never measured.
std::uint64_t charged_wall_seconds(std::optional<double> measured,
                                   const BudgetReservationRecord& reservation);

}  // namespace quarn_gepa::runtime
