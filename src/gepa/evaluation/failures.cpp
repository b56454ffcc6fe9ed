/*
 * Records failed rollout rows as finished without a score, so an evaluation can move past them,
 * and watches how often such failures occur. A failed job enters through
 * consume_failed_rollout_job_as_degraded, which turns its failure into one provider signal and its
 * payload into a list of rows. Each row is first written into the active evaluation in the run
 * state and then added as a sample to the rolling resilience state. Both steps emit events, and a
 * sample that trips the circuit breaker comes back as an error that ends the loop over the rows.
 */
#include "gepa/evaluation.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "gepa/engine/helpers.hpp"
#include "gepa/runtime.hpp"

namespace quarn_gepa {

namespace {

namespace failures = quarn_optimizer_platform::failures;
namespace jobs = quarn_optimizer_platform::jobs;

// The bookkeeping a failed attempt changes, for an entry or a single
// evaluation.
struct FailureTarget {
  // Held by value, while the pointers below borrow from the active evaluation. They stay valid
  // only while that evaluation is neither reset nor has its candidate entries moved.
  std::string candidate_id;
  const std::vector<std::string>* row_ids = nullptr;
  const std::vector<engine::RolloutScore>* scores = nullptr;
  std::vector<engine::FailedRolloutAttempt>* failed_attempts = nullptr;
  std::uint64_t* next_row_index = nullptr;
  engine::DoneExampleIds* done_ids = nullptr;
};

// A template because a grouped entry and the active evaluation itself are different types that
// share these five field names. The id is passed in because the two cases obtain it differently.
template <class Evaluation>
FailureTarget failure_target_of(Evaluation& evaluation, std::string candidate_id) {
  return FailureTarget{std::move(candidate_id),      &evaluation.row_ids,
                       &evaluation.scores,           &evaluation.failed_attempts,
                       &evaluation.next_row_index,   &evaluation.done_ids};
}

// Picks the bookkeeping to change: the matching entry of a grouped evaluation, or the evaluation
// itself when it is not grouped. Each mismatch is an invariant error returned before any state is
// touched.
Result<FailureTarget> failure_target(GepaRunState& state, std::string_view candidate_id,
                                     std::string_view stage) {
  if (!state.active_evaluation) {
    return OptimizerError::invariant("failed rollout attempt has no active evaluation");
  }
  auto& active = *state.active_evaluation;
  // A failure is accepted only for the stage now active, so one belonging to another stage cannot
  // mark rows of this one as failed.
  if (stage != active.stage) {
    return OptimizerError::invariant("failed rollout stage " + std::string(stage) +
                                     " does not match active stage " + active.stage);
  }
  if (active.is_grouped()) {
    for (auto& entry : active.candidate_evaluations) {
      if (entry.candidate_id == candidate_id) return failure_target_of(entry, entry.candidate_id);
    }
    return OptimizerError::invariant("failed rollout candidate " + std::string(candidate_id) +
                                     " is not active");
  }
  if (!active.candidate_index) {
    return OptimizerError::invariant("failed rollout has no candidate index");
  }
  // Checked before the registry is indexed below; with 3 candidates, index 3 is already refused.
  if (*active.candidate_index >= state.candidates.size()) {
    return OptimizerError::invariant("failed rollout candidate index " +
                                     std::to_string(*active.candidate_index) + " is missing");
  }
  // The id comes from the registry entry at the active index, so the attempt is recorded under
  // that id.
  return failure_target_of(active, state.candidates[*active.candidate_index].candidate_id);
}

using quarn_optimizer_platform::json::optional_text;

// An absent status becomes JSON null, which keeps the key present in each event.
Json optional_status(const std::optional<std::uint16_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Prefers the structured status in the failure details and searches the message text only when the
// details give no usable value. A status of 429 in the details is returned without reading the
// message, while -1 or 70000 is passed over.
std::optional<std::uint16_t> http_status_of_failure(const failures::FailurePayload& failure) {
  if (failure.details.is_object()) {
    const auto found = failure.details.find("status");
    // Only an integer 0..65535 counts; text and floats fall through to the message.
    if (found != failure.details.end() && found->is_number_integer()) {
      // Signed and unsigned JSON integers are read in their own width and range-checked before
      // narrowing. Without the check, 70000 would wrap to 4464 and look like a real status.
      if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= 65535) return static_cast<std::uint16_t>(value);
      } else {
        const auto value = found->get<std::int64_t>();
        if (value >= 0 && value <= 65535) return static_cast<std::uint16_t>(value);
      }
    }
  }
  return engine::http_status_from_error_text(failure.message);
}

// Which try of its row the failure was, when the job's batch sent the row
// more than once.
std::optional<std::uint32_t> row_attempt_of(const failures::FailurePayload& failure) {
  if (!failure.details.is_object()) return std::nullopt;
  const auto found = failure.details.find(std::string(runtime::kRowAttemptDetail));
  if (found == failure.details.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  // A count too large for 32 bits is treated as absent rather than truncated; 4294967296 would
  // otherwise become 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Records at most one failure per row. A row that already has a score or a failed attempt returns
// ok with no state change and no event, so handing in the same failure again is harmless to the
// counts.
Status consume_failed_rollout_attempt(GepaRunContext& context, GepaRunState& state,
                                      std::string_view candidate_id, std::string_view stage,
                                      std::string_view example_id, const jobs::OptimizerJob& job,
                                      const failures::FailurePayload& failure,
                                      const engine::ProviderSignal& signal) {
  QUARN_TRY(FailureTarget target, failure_target(state, candidate_id, stage));
  if (rollout_scores_contain_example(*target.scores, example_id)) {
    return quarn_optimizer_platform::ok_status();
  }
  // The first recorded failure of a row is kept; later ones do not replace it.
  for (const auto& attempt : *target.failed_attempts) {
    if (attempt.example_id == example_id) return quarn_optimizer_platform::ok_status();
  }
  engine::FailedRolloutAttempt attempt;
  attempt.candidate_id = target.candidate_id;
  attempt.stage = std::string(stage);
  attempt.example_id = std::string(example_id);
  attempt.job_id = job.job_id;
  // The row's own try count wins over the job's. If the details say 2 while the job is on attempt
  // 1, the recorded attempt is 2.
  attempt.attempt = row_attempt_of(failure).value_or(job.attempt);
  attempt.max_attempts = job.retry_policy.max_attempts;
  attempt.failure = failure;
  attempt.provider_signal = signal;
  // Must come before the next row index is computed, since that search reads the failed attempts
  // to skip this row. The target points into the run state, so both changes land there directly.
  target.failed_attempts->push_back(attempt);
  *target.next_row_index =
      target.done_ids->next_unscored(*target.row_ids, *target.scores, *target.failed_attempts);

  // Reward and cost are sent as null, not zero, so a failed row cannot be mistaken for one that
  // scored 0.
  QUARN_CHECK(context.events.emit("optimizer.candidate_evaluation.attempt.failed",
                                  "Candidate evaluation attempt failed",
                                  Json{{"evaluation_id", attempt.candidate_id + ":" +
                                                             attempt.stage + ":" +
                                                             attempt.example_id},
                                       {"candidate_id", attempt.candidate_id},
                                       {"stage", attempt.stage},
                                       {"example_id", attempt.example_id},
                                       {"job_id", attempt.job_id},
                                       {"attempt", attempt.attempt},
                                       {"max_attempts", attempt.max_attempts},
                                       {"failure", failure.serialize()},
                                       {"provider_signal", signal.to_json()},
                                       {"reward", nullptr},
                                       {"cost_usd", nullptr}}));

  // Collects distinct example ids, so a row with more than one score counts once towards coverage.
  std::set<std::string> scored;
  for (const auto& score : *target.scores) scored.insert(score.example_id);
  const std::uint64_t required = target.row_ids->size();
  const std::uint64_t failed = target.failed_attempts->size();
  const std::uint64_t completed = saturating_add(scored.size(), failed);
  // Failed rows count as completed, not pending: 10 required, 6 scored and 1 failed leave 3
  // pending. The comparison keeps the unsigned subtraction from wrapping when completed exceeds
  // required.
  return context.events.emit("optimizer.evaluation.coverage.updated", "Evaluation coverage updated",
                             Json{{"candidate_id", attempt.candidate_id},
                                  {"stage", attempt.stage},
                                  {"required", required},
                                  {"scored", static_cast<std::uint64_t>(scored.size())},
                                  {"failed", failed},
                                  {"pending", completed < required ? required - completed : 0}});
}

// Adds one sample to the rolling state, reports it, and returns an error if it tripped the
// breaker. Samples that are not infrastructure failures are accepted too; they emit the rate
// update but no attempt failure.
Status record_rollout_resilience_sample(quarn_optimizer_platform::events::EventWriter& events,
                                        planner::GepaRolloutResilienceState& resilience,
                                        const RolloutResilienceSampleInput& input,
                                        double tolerance) {
  planner::GepaRolloutFailureSample sample;
  sample.infra_failed = input.infra_failed;
  sample.stage = input.stage;
  sample.example_id = input.example_id;
  if (input.failure) sample.failure_class = std::string(input.failure->failure_class());
  sample.provider_status_code = input.signal.status_code;
  // Recorded before the rate and window size are read, so the events describe the window as this
  // sample left it.
  const bool tripped = resilience.record_sample(sample, tolerance);
  const double rate = resilience.last_failure_rate;
  const std::uint64_t window = resilience.rolling_samples.size();

  QUARN_CHECK(events.emit(
      "rollout.failure_rate.updated", "Rollout failure rate updated",
      Json{{"stage", sample.stage},
           {"example_id", sample.example_id},
           {"infra_failed", sample.infra_failed},
           {"failure_class", optional_text(sample.failure_class)},
           {"provider_status_code", optional_status(sample.provider_status_code)},
           {"rolling_failure_rate", quarn_optimizer_platform::json::finite_or_null(rate)},
           {"sample_count", window},
           {"tolerance", quarn_optimizer_platform::json::finite_or_null(tolerance)},
           {"degraded_rollouts", resilience.degraded_rollouts},
           {"scored_rollouts", resilience.scored_rollouts}}));
  if (sample.infra_failed) {
    QUARN_CHECK(events.emit(
        "rollout.attempt.failed", "Rollout attempt failed",
        Json{{"stage", sample.stage},
             {"example_id", sample.example_id},
             {"reward", nullptr},
             {"cost_usd", nullptr},
             {"failure_class", optional_text(sample.failure_class)},
             {"provider_status_code", optional_status(sample.provider_status_code)},
             {"rolling_failure_rate", quarn_optimizer_platform::json::finite_or_null(rate)},
             {"tolerance", quarn_optimizer_platform::json::finite_or_null(tolerance)}}));
  }
  if (!tripped) return quarn_optimizer_platform::ok_status();
  // Dereferenced without a check, which relies on record_sample having set the breaker whenever it
  // returns true.
  const auto& breaker = *resilience.last_circuit_breaker;
  QUARN_CHECK(events.emit(
      "rollout.circuit_breaker.tripped", "Rollout circuit breaker tripped",
      Json{{"rolling_failure_rate", quarn_optimizer_platform::json::finite_or_null(breaker.rolling_rate)},
           {"tolerance", quarn_optimizer_platform::json::finite_or_null(breaker.tolerance)},
           {"sample_count", breaker.sample_count},
           {"reason", breaker.reason}}));
  // Returned only after the events are emitted, so the log holds the tripping sample and the
  // breaker's figures before the caller sees the error.
  return OptimizerError::failed(planner::rollout_circuit_breaker_message(breaker));
}

engine::ProviderSignal provider_signal_for_failure(const failures::FailurePayload& failure,
                                                   const quarn_optimizer_platform::config::GepaConfig& gepa) {
  engine::ProviderSignal signal;
  signal.status_code = http_status_of_failure(failure);
  signal.provider_error_code = failure.reason_code;
  const auto& overload = gepa.pipeline.adaptive_rollout_concurrency.overload_status_codes;
  // Overload needs a known status that is in the configured list. With 429 and 503 listed, 503
  // sets it, while 500 or no status leaves it false.
  signal.overload = signal.status_code &&
                    std::find(overload.begin(), overload.end(), *signal.status_code) != overload.end();
  signal.retryable = failure.retryable;
  return signal;
}

// False means the job is not handled here and nothing was changed; true means its rows were
// recorded. An error comes from an unreadable payload, a broken invariant, a failed event write or
// a tripped breaker.
Result<bool> consume_failed_rollout_job_as_degraded(GepaRunContext& context, GepaRunState& state,
                                                    const jobs::OptimizerJob& job) {
  if (job.kind != jobs::OptimizerJobKind::Rollout) return false;
  if (job.status == jobs::OptimizerJobStatus::Cancelled) return false;
  // Only retryable failures are absorbed as degraded rows; others are left to the caller.
  if (!job.failure || !job.failure->retryable) return false;
  const failures::FailurePayload& failure = *job.failure;
  const engine::ProviderSignal signal = provider_signal_for_failure(failure, context.config.gepa);
  QUARN_TRY(const auto payload, runtime::RuntimeEffectDispatchPayload::from_job(job));

  // Points at strings inside the payload, which has to outlive the list; both live until this
  // function returns.
  struct RolloutIdentity {
    const std::string* candidate_id;
    const std::string* stage;
    const std::string* example_id;
  };
  std::vector<RolloutIdentity> rollouts;
  if (std::holds_alternative<runtime::ProposerDispatch>(payload.kind)) return false;
  if (const auto* single = std::get_if<runtime::RolloutDispatch>(&payload.kind)) {
    rollouts.push_back({&single->candidate_id, &single->stage, &single->example_id});
  } else if (const auto* batch = std::get_if<runtime::RolloutBatchDispatch>(&payload.kind)) {
    for (const auto& item : batch->rollouts) {
      rollouts.push_back({&item.candidate_id, &item.stage, &item.example_id});
    }
  }
  const double tolerance = context.config.gepa.rollout_failure_rate_tolerance;
  // The one job failure is charged to each row it carried, so a batch of 8 can add 8 samples. If
  // the third trips the breaker, the remaining five are not recorded.
  for (const auto& rollout : rollouts) {
    QUARN_CHECK(consume_failed_rollout_attempt(context, state, *rollout.candidate_id,
                                               *rollout.stage, *rollout.example_id, job, failure,
                                               signal));
    // Follows the attempt, so a row whose sample trips the breaker is already marked failed in the
    // evaluation when the error is returned.
    QUARN_CHECK(record_rollout_resilience_sample(
        context.events, state.cursor.pipeline_state.rollout_resilience,
        RolloutResilienceSampleInput{*rollout.stage, *rollout.example_id, signal, failure, true},
        tolerance));
  }
  return true;
}

}  // namespace quarn_gepa
