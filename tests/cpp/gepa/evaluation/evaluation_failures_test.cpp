/*
 * Checks how failed rollouts are folded into a running GEPA evaluation: a failed batch job becomes
 * failed attempts on the rows it covered, and a rolling failure rate can stop the run. A test
 * first opens an evaluation, for one candidate or a group of two, then feeds in failures and reads
 * back state() and the event log. fail_row enters below the job level and sample touches the
 * resilience record alone, so row bookkeeping and circuit breaker are tested apart. The last three
 * tests join both through consume_failed_rollout_job_as_degraded.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/evaluation.hpp"
#include "gepa/runtime.hpp"
#include "support/evaluation_run.hpp"

namespace {

using namespace quarn_evaluation_test;
namespace failures = quarn_optimizer_platform::failures;
namespace jobs = quarn_optimizer_platform::jobs;
namespace runtime = quarn_gepa::runtime;
using quarn_gepa::RolloutResilienceSampleInput;

// The code "container_error" matters beyond this helper: ProviderSignalFromDetailsOrMessage
// expects it back as the signal's provider_error_code. The details are set after make, which takes
// none here.
failures::FailurePayload retryable_failure(Json details = Json::object(),
                                           std::string message = "container unavailable") {
  auto failure = failures::FailurePayload::make(failures::OptimizerFailureType::Internal,
                                                "container_error", std::move(message), true);
  failure.details = std::move(details);
  return failure;
}

// Builds a failed rollout job with one dispatch item per (candidate, example) pair, in the order
// given. Tests rely on that order when they look up events by position.
jobs::OptimizerJob rollout_batch_job(const std::vector<std::pair<std::string, std::string>>& items,
                                     std::optional<failures::FailurePayload> failure) {
  std::vector<runtime::RuntimeRolloutDispatchItem> rollouts;
  for (const auto& [candidate, example] : items) {
    runtime::RuntimeRolloutDispatchItem item;
    item.candidate_id = candidate;
    item.stage = "candidate_full_train";
    item.example_id = example;
    item.task_id = "task-main";
    item.request = Json{{"task", task_row(example)}};
    rollouts.push_back(std::move(item));
  }
  auto job = jobs::OptimizerJob::create("job-1", kRunId, jobs::OptimizerJobKind::Rollout);
  job.status = jobs::OptimizerJobStatus::Failed;
  // Attempt 3 of 3 means the retries are used up. FailedAttemptClosesItsRowOnce expects both
  // numbers to be carried into the recorded attempt.
  job.attempt = 3;
  job.retry_policy.max_attempts = 3;
  job.failure = std::move(failure);
  job.payload = runtime::RuntimeEffectDispatchPayload::rollout_batch(
                    "gepa:run-eval:container.rollout", "rollout_request", std::move(rollouts))
                    .to_json();
  return job;
}

class FailuresTest : public EvaluationRunFixture {
 protected:
  // The base fixture has to be set up first, since it provides the resources and state filled
  // here. The rows are t0, t1 and t2; "seed" sits at index 0 and "cand-b" at index 1, which the
  // start helpers depend on.
  void SetUp() override {
    EvaluationRunFixture::SetUp();
    resources().train_rows = task_rows("t", 3);
    state().candidates = {candidate_record("seed", "seed"), candidate_record("cand-b", "reflector:x")};
  }

  // Opens one entry per candidate over the same three rows. The order of the entries follows the
  // candidate indices, so candidate_evaluations[1] is cand-b.
  void start_group() {
    std::vector<engine::GepaActiveCandidateEvaluation> entries;
    for (std::uint64_t index : {0, 1}) {
      auto entry = engine::new_active_candidate_evaluation(
          state().candidates[index].candidate_id, index, resources().train_rows, 0, 0, std::nullopt);
      ASSERT_OK(entry);
      entries.push_back(std::move(entry).value());
    }
    state().active_evaluation =
        engine::new_rollout_group_evaluation("candidate_full_train", std::move(entries), 0);
  }

  // Opens an evaluation that knows its candidate by index 1 rather than by id, so a failure is
  // booked to cand-b whatever id the caller passes.
  void start_single() {
    auto evaluation =
        engine::new_rollout_evaluation("candidate_full_train", 1, resources().train_rows, 0, 0);
    ASSERT_OK(evaluation);
    state().active_evaluation = std::move(evaluation).value();
  }

  // Skips the checks made on a whole job and records one row's failure directly, with a signal
  // that has no status code. The stage argument goes to the call alone; the item inside the job
  // keeps "candidate_full_train", so a mismatch comes from the argument.
  quarn_optimizer_platform::Status fail_row(const std::string& candidate, const std::string& example,
                                            const std::string& stage = "candidate_full_train") {
    const auto job = rollout_batch_job({{candidate, example}}, retryable_failure());
    engine::ProviderSignal signal;
    signal.retryable = true;
    return quarn_gepa::consume_failed_rollout_attempt(context(), state(), candidate, stage, example,
                                                      job, *job.failure, signal);
  }

  // Feeds one result to the circuit breaker without needing an open evaluation. The example id
  // stays t0 throughout, so the breaker counts samples and not distinct rows.
  quarn_optimizer_platform::Status sample(bool failed) {
    RolloutResilienceSampleInput input;
    input.stage = "candidate_full_train";
    input.example_id = "t0";
    input.infra_failed = failed;
    if (failed) input.failure = retryable_failure();
    return quarn_gepa::record_rollout_resilience_sample(
        context().events, state().cursor.pipeline_state.rollout_resilience, input,
        context().config.gepa.rollout_failure_rate_tolerance);
  }
};

TEST_F(FailuresTest, FailedAttemptClosesItsRowOnce) {
  // Taken before the evaluation is opened, so the list compared below also shows that opening it
  // emits no event.
  const std::size_t opened_events = events().size();
  start_single();
  // A single evaluation records the failure against its own candidate.
  ASSERT_OK(fail_row("someone-else", "t1"));
  const auto& active = *state().active_evaluation;
  ASSERT_EQ(active.failed_attempts.size(), 1U);
  const auto& attempt = active.failed_attempts[0];
  EXPECT_EQ(attempt.candidate_id, "cand-b");
  EXPECT_EQ(attempt.job_id, "job-1");
  EXPECT_EQ(attempt.attempt, 3U);
  EXPECT_EQ(attempt.max_attempts, 3U);
  // t1 is closed but t0 is still open, and the index stays on the first open row. It does not
  // simply count closed rows.
  EXPECT_EQ(active.next_row_index, 0U);
  EXPECT_EQ(event_types_since(opened_events),
            (std::vector<std::string>{"optimizer.candidate_evaluation.attempt.failed",
                                      "optimizer.evaluation.coverage.updated"}));
  const auto coverage = events("optimizer.evaluation.coverage.updated");
  // Of 3 required rows, 0 are scored and 1 has failed, which leaves 3 - 0 - 1 = 2 pending.
  EXPECT_EQ(coverage[0].fields.dump(),
            R"({"candidate_id":"cand-b","failed":1,"pending":2,"required":3,"scored":0,"stage":"candidate_full_train"})");
  // A failed attempt has no reward. A zero here would read as a real, bad score.
  EXPECT_TRUE(events("optimizer.candidate_evaluation.attempt.failed")[0].fields["reward"].is_null());

  // A second failure of the row, or one of a scored row, changes nothing.
  state().active_evaluation->scores.push_back({"t0", "t0", 1.0});
  // t1 already has a failed attempt and t0 now has a score. Both calls still return OK, so
  // delivering the same failure twice is harmless to the caller, and no second coverage event goes
  // out.
  ASSERT_OK(fail_row("cand-b", "t1"));
  ASSERT_OK(fail_row("cand-b", "t0"));
  EXPECT_EQ(state().active_evaluation->failed_attempts.size(), 1U);
  EXPECT_EQ(events("optimizer.evaluation.coverage.updated").size(), 1U);

  // t2 is the last open row. With t0 scored, t1 and t2 failed, the index jumps from 0 past the end
  // to 3, and the evaluation counts as complete although one row alone has a score.
  ASSERT_OK(fail_row("cand-b", "t2"));
  EXPECT_EQ(state().active_evaluation->next_row_index, 3U);
  EXPECT_EQ(events("optimizer.evaluation.coverage.updated").back().fields["pending"], 0);
  EXPECT_TRUE(quarn_gepa::rollout_evaluation_complete(*state().active_evaluation));
}

TEST_F(FailuresTest, FailedAttemptTargetErrors) {
  start_group();
  ASSERT_OK(fail_row("cand-b", "t2"));
  EXPECT_TRUE(state().active_evaluation->candidate_evaluations[0].failed_attempts.empty());
  EXPECT_EQ(state().active_evaluation->candidate_evaluations[1].failed_attempts.size(), 1U);
  // In a group the id selects the entry, so an unknown one is an error, whereas a single
  // evaluation ignores the id.
  EXPECT_EQ(fail_row("zz", "t0").error().message(), "failed rollout candidate zz is not active");
  EXPECT_EQ(fail_row("cand-b", "t0", "heldout").error().message(),
            "failed rollout stage heldout does not match active stage candidate_full_train");
  start_single();
  // Two candidates exist, so index 7 is out of range. This is reported differently from the index
  // being absent, which the next case covers.
  state().active_evaluation->candidate_index = 7;
  EXPECT_EQ(fail_row("cand-b", "t0").error().message(), "failed rollout candidate index 7 is missing");
  state().active_evaluation->candidate_index.reset();
  EXPECT_EQ(fail_row("cand-b", "t0").error().message(), "failed rollout has no candidate index");
  state().active_evaluation.reset();
  EXPECT_EQ(fail_row("cand-b", "t0").error().message(),
            "failed rollout attempt has no active evaluation");
}

TEST_F(FailuresTest, CircuitBreakerTripsOnTheEighthFailure) {
  // Seven failures in a row are a rate of 1.00, far above 0.25, and still pass. The breaker does
  // not judge the rate before it has eight samples.
  for (int i = 0; i < 7; ++i) ASSERT_OK(sample(true));
  const auto tripped = sample(true);
  ASSERT_FALSE(tripped.ok());
  EXPECT_EQ(tripped.error().error_code(), "quarn_optimizer_failed");
  EXPECT_EQ(tripped.error().message(),
            "rollout infra failure rate 1.00 exceeds tolerance 0.25 (window=8 rollouts)");
  const auto& resilience = state().cursor.pipeline_state.rollout_resilience;
  ASSERT_TRUE(resilience.last_circuit_breaker);
  EXPECT_EQ(resilience.last_circuit_breaker->reason, "rolling_failure_rate_exceeded");
  const auto trips = events("rollout.circuit_breaker.tripped");
  ASSERT_EQ(trips.size(), 1U);
  EXPECT_EQ(trips[0].fields.dump(),
            R"({"reason":"rolling_failure_rate_exceeded","rolling_failure_rate":1.0,"sample_count":8,"tolerance":0.25})");
  // Failed samples announce the rate, then the failure, then the trip.
  const auto types = event_types("rollout.");
  // Guards the end() - 3 below, which would be out of bounds on a shorter list.
  ASSERT_GE(types.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"rollout.failure_rate.updated", "rollout.attempt.failed",
                                      "rollout.circuit_breaker.tripped"}));
}

// The breaker trips when the rate is above the tolerance, not when it reaches it. With eight
// samples, 2/8 = 0.25 equals the tolerance and passes, while 3/8 = 0.375 trips.
TEST_F(FailuresTest, CircuitBreakerToleranceIsStrict) {
  struct Case {
    const char* name;
    int failures;
    bool trips;
  };
  const Case kCases[] = {{"rate equal to tolerance", 2, false}, {"rate above", 3, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the samples of the case before, which would otherwise stay in the window and change
    // the rate.
    state().cursor.pipeline_state.rollout_resilience = {};
    // Successes go first and one failure is held back, so the window reaches eight samples exactly
    // on the call under test. For three failures that is 5 successes, 2 failures, then the
    // deciding one.
    for (int i = 0; i < 8 - c.failures; ++i) ASSERT_OK(sample(false));
    for (int i = 0; i < c.failures - 1; ++i) ASSERT_OK(sample(true));
    EXPECT_EQ(!sample(true).ok(), c.trips);
  }
}

TEST_F(FailuresTest, WindowSlidesAndSuccessesOnlyReportTheRate) {
  ASSERT_OK(sample(false));
  EXPECT_EQ(event_types("rollout."), (std::vector<std::string>{"rollout.failure_rate.updated"}));
  // Failures fall at i = 0, 10, 20 and 30, thin enough that the rate stays below the tolerance.
  // That makes 1 + 39 = 40 samples, 4 of them failures. The window keeps the latest 32, while the
  // two totals keep counting past it.
  for (int i = 0; i < 39; ++i) ASSERT_OK(sample(i % 10 == 0));
  const auto& resilience = state().cursor.pipeline_state.rollout_resilience;
  EXPECT_EQ(resilience.rolling_samples.size(), 32U);
  EXPECT_EQ(resilience.degraded_rollouts + resilience.scored_rollouts, 40U);
  EXPECT_EQ(resilience.degraded_rollouts, 4U);
}

TEST_F(FailuresTest, ProviderSignalFromDetailsOrMessage) {
  struct Case {
    const char* name;
    Json details;
    std::string message;
    std::optional<std::uint16_t> status;
    bool overload;
  };
  // A numeric status in the details wins when it is usable. Otherwise the message is searched, and
  // a code counts only in the 4xx/5xx range: -1 falls back to 502, the text "503" is passed over
  // for 404, and 70000 does not fit the 16-bit result and yields no status. Of the codes here 429,
  // 502 and 503 mean overload; 404 does not.
  const Case kCases[] = {
      {"status detail", Json{{"status", 503}}, "boom", 503, true},
      {"message marker", Json::object(), "upstream http status 429 returned", 429, true},
      {"code outside 4xx/5xx", Json::object(), "status 200 fine", std::nullopt, false},
      {"negative detail", Json{{"status", -1}}, "status 502", 502, true},
      {"too large detail", Json{{"status", 70000}}, "nothing", std::nullopt, false},
      {"text detail", Json{{"status", "503"}}, "status_code 404", 404, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto signal = quarn_gepa::provider_signal_for_failure(
        retryable_failure(c.details, c.message), context().config.gepa);
    EXPECT_EQ(signal.status_code, c.status);
    EXPECT_EQ(signal.overload, c.overload);
    // Retryable and the error code are taken from the failure itself, so they hold even in the
    // cases that find no status.
    EXPECT_TRUE(signal.retryable);
    EXPECT_EQ(signal.provider_error_code, "container_error");
  }
}

TEST_F(FailuresTest, DegradedBatchJobBecomesFailedAttempts) {
  start_group();
  // The items mix both candidates, so each one has to be routed to its own entry by candidate id.
  // The status detail belongs to the job's single failure and shows up in the signal of its
  // attempts.
  const auto job = rollout_batch_job({{"seed", "t0"}, {"cand-b", "t0"}, {"seed", "t1"}},
                                     retryable_failure(Json{{"status", 503}}));
  const auto consumed = quarn_gepa::consume_failed_rollout_job_as_degraded(context(), state(), job);
  ASSERT_OK(consumed);
  EXPECT_TRUE(*consumed);
  const auto& entries = state().active_evaluation->candidate_evaluations;
  ASSERT_EQ(entries[0].failed_attempts.size(), 2U);
  EXPECT_EQ(entries[0].failed_attempts[0].example_id, "t0");
  EXPECT_EQ(entries[0].failed_attempts[1].example_id, "t1");
  ASSERT_EQ(entries[1].failed_attempts.size(), 1U);
  EXPECT_EQ(entries[1].failed_attempts[0].provider_signal.status_code, 503);
  EXPECT_TRUE(entries[1].failed_attempts[0].provider_signal.overload);
  // Three samples are too few for the breaker, so the job is consumed in full even though every
  // rollout in it failed.
  EXPECT_EQ(events("rollout.attempt.failed").size(), 3U);
  EXPECT_EQ(events("optimizer.candidate_evaluation.attempt.failed").at(1).fields["candidate_id"],
            "cand-b");
  EXPECT_EQ(state().cursor.pipeline_state.rollout_resilience.degraded_rollouts, 3U);
}

// Each job differs from a qualifying one in a single respect. The answer is then OK with false,
// which leaves the job to the caller, and neither the rows nor the failure rate are touched.
TEST_F(FailuresTest, JobsThatDoNotQualify) {
  start_group();
  auto no_failure = rollout_batch_job({{"seed", "t0"}}, std::nullopt);
  auto not_retryable = rollout_batch_job({{"seed", "t0"}}, retryable_failure());
  not_retryable.failure->retryable = false;
  auto cancelled = rollout_batch_job({{"seed", "t0"}}, retryable_failure());
  cancelled.status = jobs::OptimizerJobStatus::Cancelled;
  auto proposer_kind = rollout_batch_job({{"seed", "t0"}}, retryable_failure());
  proposer_kind.kind = jobs::OptimizerJobKind::Proposer;
  auto proposer_payload = rollout_batch_job({{"seed", "t0"}}, retryable_failure());
  // The kind still says rollout here, so it is the payload that rules the job out.
  proposer_payload.payload = runtime::RuntimeEffectDispatchPayload::proposer(
                                 "gepa:run-eval:proposer.codex", "gepa_proposer", Json::object(),
                                 Json::object(), 0, "seed", "/tmp/w")
                                 .to_json();
  for (const auto* job : {&no_failure, &not_retryable, &cancelled, &proposer_kind, &proposer_payload}) {
    const auto consumed = quarn_gepa::consume_failed_rollout_job_as_degraded(context(), state(), *job);
    ASSERT_OK(consumed);
    EXPECT_FALSE(*consumed);
  }
  EXPECT_TRUE(state().active_evaluation->candidate_evaluations[0].failed_attempts.empty());
  EXPECT_TRUE(events("rollout.failure_rate.updated").empty());

  // A payload that cannot be parsed is an error, unlike a readable payload of another kind, which
  // is merely declined.
  auto unreadable = rollout_batch_job({{"seed", "t0"}}, retryable_failure());
  unreadable.payload = Json{{"schema_version", "nope"}};
  EXPECT_FALSE(quarn_gepa::consume_failed_rollout_job_as_degraded(context(), state(), unreadable).ok());
}

TEST_F(FailuresTest, TrippedBreakerStopsTheDegradedConsumption) {
  start_group();
  // Six earlier failures leave room for two more: the batch's first item is sample seven and its
  // second is sample eight, which trips the breaker.
  for (int i = 0; i < 6; ++i) ASSERT_OK(sample(true));
  const auto job = rollout_batch_job({{"seed", "t0"}, {"seed", "t1"}, {"seed", "t2"}},
                                     retryable_failure());
  const auto consumed = quarn_gepa::consume_failed_rollout_job_as_degraded(context(), state(), job);
  ASSERT_FALSE(consumed.ok());
  EXPECT_EQ(consumed.error().message(),
            "rollout infra failure rate 1.00 exceeds tolerance 0.25 (window=8 rollouts)");
  // The item that trips the breaker keeps its failed attempt, and the third is never reached.
  // State changed before the error is not rolled back.
  EXPECT_EQ(state().active_evaluation->candidate_evaluations[0].failed_attempts.size(), 2U);
  EXPECT_EQ(events("rollout.circuit_breaker.tripped").size(), 1U);
}

}  // namespace
