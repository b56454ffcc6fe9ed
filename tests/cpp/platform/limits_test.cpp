/*
 * Unit tests for the budget side of a run: the limits set for it, the estimate an effect must
 * bring, the reservation, commit and release of an amount, the ledger snapshot that compares
 * totals with limits, and the admission record. The helpers build inputs with a fixed clock, so
 * timestamps can be compared as exact text and each test varies just the fields it is about.
 * Limits made by limits_with feed snapshot_of, whose snapshot in turn goes into admission_input,
 * while reservations from reservation_for go through settle_reservation. Several tests also write
 * a record to JSON and read it back, after dropping, adding or repeating keys, to pin which fields
 * are required. Ids, key counts and error texts are compared literally, so changing one of those
 * formats means changing the expectation here too.
 */
#include "platform/limits.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/cache/canonical.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::limits {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// NaN compares false with every number, itself included, so a test such as cost <= 0 does not
// catch it. The cost tests below therefore list it as a case of its own beside zero and negative
// values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 2026-03-01T12:00:05Z
const system_clock::time_point kStart{seconds(1'772'366'405)};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything; values that
// differ between cases have to be written inside the lambda.
RunLimitsRecord limits_with(void (*fill)(RunLimitsInput&)) {
  RunLimitsInput input;
  input.run_id = "r1";
  input.stop_policy = "graceful_finish_generation";
  input.hard_limit = true;
  // Runs after the defaults are set, so a test can override them as well as add maxima;
  // ZeroMaximumRefusesEveryRequest turns hard_limit off this way.
  fill(input);
  const system::ManualClock clock(kStart);
  return RunLimitsRecord::from_input(std::move(input), clock);
}

RunLimitsRecord no_limits() {
  return limits_with([](RunLimitsInput&) {});
}

// ---- Run limits and estimates ----

TEST(NowRfc3339, WritesFractionOnlyWhenNotZero) {
  system::ManualClock clock(kStart);
  EXPECT_EQ(now_rfc3339(clock), "2026-03-01T12:00:05Z");
  // The quarter second is written as .25, not .250: trailing zeros of the fraction are dropped,
  // and a whole second has no fraction or decimal point at all.
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(now_rfc3339(clock), "2026-03-01T12:00:05.25Z");
}

// A cost maximum that is zero, negative or NaN is treated as no maximum, while a rollout maximum
// of zero survives as a real limit. The two must not be confused: dropping the zero count would
// turn a run that may do nothing into one without a rollout limit.
TEST(RunLimitsRecord, KeepsOnlyPositiveCostAndCopiesCountsUnchanged) {
  struct Case {
    const char* name;
    std::optional<double> input;
    std::optional<double> expected;
  };
  // NaN in the input column is paired with nullopt, so the comparison below is between two empty
  // optionals. Had NaN been kept, the comparison would fail, since a NaN inside an optional does
  // not equal an empty one.
  const Case cases[] = {
      {"zero", 0.0, std::nullopt},      {"negative", -1.0, std::nullopt},
      {"nan", kNaN, std::nullopt},      {"absent", std::nullopt, std::nullopt},
      {"positive", 0.5, 0.5},
  };
  for (const auto& c : cases) {
    RunLimitsInput input;
    input.run_id = "r1";
    input.max_cost_usd = c.input;
    input.max_total_rollouts = 0;
    // The clock argument is left out here because this test looks at no timestamp; tests that do
    // compare times pass a ManualClock.
    const auto record = RunLimitsRecord::from_input(std::move(input));
    EXPECT_EQ(record.max_cost_usd, c.expected) << c.name;
    EXPECT_EQ(record.max_total_rollouts, std::optional<std::uint64_t>(0)) << c.name;
  }
}

TEST(RunLimitsRecord, BuildsIdFromRunIdAndStampsTime) {
  const auto record = limits_with([](RunLimitsInput& input) {
    input.metadata["algorithm_id"] = "quarn_gepa.v1";
  });
  EXPECT_EQ(record.schema_version, "run_limits.v1");
  EXPECT_EQ(record.run_limits_id, "run_limits_r1");
  EXPECT_EQ(record.updated_at, "2026-03-01T12:00:05Z");
  // An empty run id is not refused: the id is then the bare prefix. Callers that need a usable id
  // must supply the run id themselves.
  RunLimitsInput empty;
  EXPECT_EQ(RunLimitsRecord::from_input(std::move(empty)).run_limits_id, "run_limits_");

  const Json written = record.to_json();
  // The count holds although no maximum was set, because absent maxima are written as null instead
  // of being left out. A new field in the record changes this number.
  EXPECT_EQ(written.size(), 13u);
  EXPECT_TRUE(written["max_cost_usd"].is_null());
  EXPECT_EQ(written["metadata"]["algorithm_id"], "quarn_gepa.v1");
  auto read = RunLimitsRecord::from_json_text(json::write_compact(written));
  // The assertion stops the test before read is dereferenced. The text after << is evaluated only
  // on failure, so error() is not called on a successful result.
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(json::same_value(read->to_json(), written));
}

// Missing metadata reads as empty and an unknown key is ignored, but a missing stop_policy or a
// maximum of the wrong kind is a Json error.
TEST(RunLimitsRecord, ReaderDefaultsMetadataAndRequiresItsKeys) {
  const Json base = no_limits().to_json();

  // Each variation starts from a copy, so base stays a complete, readable record for the failure
  // cases further down.
  Json without_metadata = base;
  without_metadata.erase("metadata");
  without_metadata["note"] = "extra";
  auto read = RunLimitsRecord::from_value(without_metadata);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(read->metadata.empty());
  // The writer put null under this key, and the reader turns that null back into an absent
  // maximum, not into zero.
  EXPECT_FALSE(read->max_total_rollouts.has_value());

  // The message is searched for as a substring, so a case pins the telling part of the error
  // without fixing the whole wording.
  struct Case {
    const char* name;
    void (*mutate)(Json&);
    const char* message;
  };
  // Null metadata fails although missing metadata is accepted: the default applies to an absent
  // key, not to a key with the wrong type. Maxima are unsigned whole numbers, so both -3 and 1.5
  // are refused instead of being clamped or rounded.
  const Case failures[] = {
      {"no stop_policy", [](Json& v) { v.erase("stop_policy"); }, "missing field `stop_policy`"},
      {"negative maximum", [](Json& v) { v["max_prompt_tokens"] = -3; }, "invalid"},
      {"fractional maximum", [](Json& v) { v["max_prompt_tokens"] = 1.5; }, "invalid"},
      {"null metadata", [](Json& v) { v["metadata"] = nullptr; }, "invalid type"},
  };
  for (const auto& c : failures) {
    Json value = base;
    c.mutate(value);
    auto result = RunLimitsRecord::from_value(value);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Json) << c.name;
    EXPECT_NE(result.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << result.error().to_string();
  }
  // Text left over after a complete object makes the whole read fail, even though the object in
  // front of it is valid.
  EXPECT_FALSE(RunLimitsRecord::from_json_text(json::write_compact(base) + " x").ok());
  std::string repeated = json::write_compact(base);
  // Position 1 is just behind the opening brace, so the text now has run_id twice, first as r0 and
  // then as r1. This has to be done on the text, because a parsed Json object holds a key once.
  repeated.insert(1, "\"run_id\":\"r0\",");
  auto duplicate = RunLimitsRecord::from_json_text(repeated);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_NE(duplicate.error().to_string().find("duplicate field `run_id`"), std::string::npos)
      << duplicate.error().to_string();
}

// The rollout maximum is derived from three settings. With the total alone it is the total, 50.
// With one split set as well, the two are added, 50 + 30 = 80. With both splits set they replace
// the total, 30 + 10 = 40.
TEST(RunLimitsForRun, FillsLimitsFromTheBudgetSettings) {
  struct Case {
    const char* name;
    GepaBudgetSettings gepa;
    std::uint64_t rollouts;
  };
  // Adding 10 to the largest 64-bit value would wrap around to 9 and leave the run with almost no
  // rollouts; the sum has to stop at the largest value instead.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"total only", {.max_total_rollouts = 50}, 50},
      {"train set", {.max_total_rollouts = 50, .max_train_rollouts = 30}, 80},
      {"both set", {.max_total_rollouts = 50, .max_train_rollouts = 30,
                    .max_heldout_rollouts = 10}, 40},
      {"saturating", {.max_total_rollouts = huge, .max_heldout_rollouts = 10}, huge},
  };
  // The estimates are recorded in the metadata and do not set the limits: further down the run
  // keeps its own cost of 2.0 and time of 60, not the 0.5 and 600 given here.
  const RuntimeEffectBudgetEstimate proposer{.max_cost_usd = 0.5, .max_wall_seconds = 600};
  const RuntimeEffectBudgetEstimate rollout{.max_rollouts = 1};
  for (const auto& c : cases) {
    const auto record = run_limits_for_run("r1", "/out/r1", c.gepa, proposer, rollout);
    EXPECT_EQ(record.max_total_rollouts, std::optional<std::uint64_t>(c.rollouts)) << c.name;
  }

  GepaBudgetSettings gepa{.max_total_rollouts = 5, .max_cost_usd = 2.0, .max_time_seconds = 60};
  const system::ManualClock clock(kStart);
  const auto record = run_limits_for_run("r1", "/out/r1", gepa, proposer, rollout, clock);
  EXPECT_EQ(record.max_cost_usd, 2.0);
  EXPECT_EQ(record.max_time_seconds, std::optional<std::uint64_t>(60));
  // The budget settings used here give no token maximum, so the record leaves it absent, which
  // means unlimited and not zero.
  EXPECT_FALSE(record.max_prompt_tokens.has_value());
  EXPECT_TRUE(record.hard_limit);
  EXPECT_EQ(record.stop_policy, "graceful_finish_generation");
  EXPECT_EQ(record.metadata.at("algorithm_id"), "quarn_gepa.v1");
  EXPECT_EQ(record.metadata.at("run_dir"), "/out/r1");
  // Comparing the compact text pins the key order and the explicit nulls as well as the values,
  // for both estimates under their own names.
  EXPECT_EQ(json::write_compact(record.metadata.at("budget_estimates")),
            "{\"proposer\":{\"max_completion_tokens\":null,\"max_cost_usd\":0.5,"
            "\"max_prompt_tokens\":null,\"max_rollouts\":null,\"max_total_tokens\":null,"
            "\"max_wall_seconds\":600},\"rollout\":{\"max_completion_tokens\":null,"
            "\"max_cost_usd\":null,\"max_prompt_tokens\":null,\"max_rollouts\":1,"
            "\"max_total_tokens\":null,\"max_wall_seconds\":null}}");
  gepa.max_cost_usd = 0.0;
  // The optional is tested for presence. A configured cost of 0.0 therefore means that the run has
  // no cost limit, the same rule that from_input applies.
  EXPECT_FALSE(run_limits_for_run("r1", "/out/r1", gepa, proposer, rollout).max_cost_usd);
}

// An estimate must give a positive amount for each dimension that the run limits. The first one
// lacking is reported, in the order cost, prompt, completion, total, rollouts, time, and it is
// named after the run's maximum, so a missing wall time shows up as max_time_seconds.
TEST(ValidateForLimits, RunsTheChecksInOrderAndNamesTheRunMaximum) {
  using Estimate = RuntimeEffectBudgetEstimate;
  struct Case {
    const char* name;
    void (*limits)(RunLimitsInput&);
    Estimate estimate;
    const char* effect_kind;
    const char* missing;  // nullptr: passes
  };
  const auto total_only = [](RunLimitsInput& in) { in.max_total_tokens = 100; };
  // The maximum is zero on purpose: having a maximum at all is what makes the estimate necessary,
  // whatever its value.
  const auto rollouts_only = [](RunLimitsInput& in) { in.max_total_rollouts = 0; };
  const auto cost_and_time = [](RunLimitsInput& in) {
    in.max_cost_usd = 1.0;
    in.max_time_seconds = 60;
  };
  const auto cost_only = [](RunLimitsInput& in) { in.max_cost_usd = 1.0; };
  const auto everything = [](RunLimitsInput& in) {
    in.max_cost_usd = 1.0;
    in.max_prompt_tokens = 10;
    in.max_completion_tokens = 10;
    in.max_total_tokens = 10;
    in.max_total_rollouts = 10;
    in.max_time_seconds = 10;
  };
  // A missing total is made up from prompt plus completion, 10 + 5 = 15, but needs both parts. An
  // explicit total of 0 is taken as it stands and fails, even though the sum would have passed. In
  // the case named time last, 1 + 1 supplies the total and the rollout estimate is present, so
  // wall time is the first gap. A NaN cost passes this check, whereas negative zero counts as zero
  // and fails.
  const Case cases[] = {
      {"total from prompt plus completion", total_only, {.max_prompt_tokens = 10,
       .max_completion_tokens = 5}, "proposer", nullptr},
      {"total with prompt only", total_only, {.max_prompt_tokens = 10}, "proposer",
       "max_total_tokens"},
      {"explicit zero total wins over the sum", total_only, {.max_prompt_tokens = 10,
       .max_completion_tokens = 5, .max_total_tokens = 0}, "proposer", "max_total_tokens"},
      {"rollouts ignored for other kinds", rollouts_only, {}, "proposer_call", nullptr},
      {"rollouts compared case-sensitively", rollouts_only, {}, "Container_Rollout", nullptr},
      {"rollouts needed for container rollouts", rollouts_only, {}, "container_rollout",
       "max_total_rollouts"},
      {"cost reported first", cost_and_time, {}, "proposer", "max_cost_usd"},
      {"nan cost passes", cost_only, {.max_cost_usd = kNaN}, "proposer", nullptr},
      {"negative zero cost fails", cost_only, {.max_cost_usd = -0.0}, "proposer", "max_cost_usd"},
      {"zero cost fails", cost_only, {.max_cost_usd = 0.0}, "proposer", "max_cost_usd"},
      {"no maxima accept an empty estimate", [](RunLimitsInput&) {}, {}, "container_rollout",
       nullptr},
      {"prompt before completion", everything, {.max_cost_usd = 1.0}, "proposer",
       "max_prompt_tokens"},
      {"completion next", everything, {.max_cost_usd = 1.0, .max_prompt_tokens = 1},
       "proposer", "max_completion_tokens"},
      {"time last", everything, {.max_cost_usd = 1.0, .max_prompt_tokens = 1,
       .max_completion_tokens = 1, .max_rollouts = 1}, "container_rollout", "max_time_seconds"},
      {"complete estimate", everything, {.max_cost_usd = 1.0, .max_prompt_tokens = 1,
       .max_completion_tokens = 1, .max_rollouts = 1, .max_wall_seconds = 1},
       "container_rollout", nullptr},
  };
  for (const auto& c : cases) {
    // The limits are built anew for each case by running its function over the shared defaults, so
    // no maximum carries over from the case before.
    const auto status = c.estimate.validate_for_limits("r1", c.effect_kind, limits_with(c.limits));
    if (c.missing == nullptr) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().to_string();
      // A passing status has no error to look at, so the checks on code and message below are
      // skipped.
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().error_code(), "quarn_optimizer_config_error") << c.name;
    // The full message is compared because it is how the caller learns which run, which kind of
    // effect and which maximum the estimate failed to cover.
    EXPECT_EQ(status.error().message(),
              std::string("run_id=r1 effect_kind=") + c.effect_kind +
                  " requires positive budget estimate for " + c.missing)
        << c.name;
  }
}

// Absent amounts are written as null, so a reader of the JSON finds the same six keys whatever was
// estimated. The text also fixes their alphabetical order.
TEST(RuntimeEffectBudgetEstimate, WritesAllSixKeysWithNulls) {
  const RuntimeEffectBudgetEstimate estimate{.max_rollouts = 1};
  EXPECT_EQ(json::write_compact(estimate.to_json()),
            "{\"max_completion_tokens\":null,\"max_cost_usd\":null,\"max_prompt_tokens\":null,"
            "\"max_rollouts\":1,\"max_total_tokens\":null,\"max_wall_seconds\":null}");
}

// ---- Reservation, commit and release ----

BudgetReservationRecord reservation_for(std::string_view run_id, std::string_view effect_id,
                                        RuntimeEffectBudgetEstimate estimate = {}) {
  // The status is set by the caller and not worked out by from_input. The estimate is optional,
  // and leaving it out gives a reservation without amounts.
  BudgetReservationInput input;
  input.estimate = estimate;
  input.run_id = run_id;
  input.runtime_effect_id = effect_id;
  input.status = "reserved";
  const system::ManualClock clock(kStart);
  return BudgetReservationRecord::from_input(std::move(input), clock);
}

// The run id has no part in the reservation id, so reserving the same effect again yields the same
// id. Effect ids must therefore be distinct across runs if their reservations are to be kept
// apart.
TEST(BudgetReservation, IdDependsOnTheEffectAlone) {
  const auto first = reservation_for("run-a", "effect-1");
  // The literal value catches a change in how the id is derived. The comparisons after it would
  // still hold under another derivation, but ids already stored would no longer match.
  EXPECT_EQ(first.budget_reservation_id, "budget_reservation_40376a2235fa3ed0");
  EXPECT_EQ(reservation_for("run-b", "effect-1").budget_reservation_id,
            first.budget_reservation_id);
  EXPECT_NE(reservation_for("run-a", "effect-2").budget_reservation_id,
            first.budget_reservation_id);
  EXPECT_EQ(first.reserved_at, "2026-03-01T12:00:05Z");
  // One reading of the clock serves both fields of a new reservation, or at least two equal ones
  // under the fixed clock, so a fresh record shows no later update.
  EXPECT_EQ(first.reserved_at, first.updated_at);
}

// The same rule as for run limits: a cost that is not positive is dropped, while a token count of
// zero is kept as a zero amount.
TEST(BudgetReservation, KeepsOnlyPositiveCost) {
  for (double cost : {0.0, -1.0, kNaN}) {
    const auto record =
        reservation_for("r", "e", {.max_cost_usd = cost, .max_prompt_tokens = 0});
    EXPECT_FALSE(record.max_cost_usd.has_value()) << cost;
    EXPECT_EQ(record.max_prompt_tokens, std::optional<std::uint64_t>(0));
  }
  EXPECT_EQ(reservation_for("r", "e", {.max_cost_usd = 0.25}).max_cost_usd, 0.25);
}

// Amounts and metadata may be absent from the JSON, but reserved_at may not. Both erased keys stay
// erased for the second read, so the error can name reserved_at only if the optional ones are
// passed over first or not complained about.
TEST(BudgetReservation, ReadsBackWithAbsentAmounts) {
  const auto record = reservation_for("r", "e", {.max_rollouts = 3});
  Json value = record.to_json();
  value.erase("max_prompt_tokens");
  value.erase("metadata");
  auto read = BudgetReservationRecord::from_value(value);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->max_rollouts, std::optional<std::uint64_t>(3));
  EXPECT_FALSE(read->max_prompt_tokens.has_value());
  value.erase("reserved_at");
  auto missing = BudgetReservationRecord::from_value(value);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "json error: missing field `reserved_at`");
}

// Commit and release have the same effect and reservation but different run ids, so equal suffixes
// show that the suffix does not depend on the run. The prefix is what keeps the two ids distinct.
TEST(BudgetCommitAndRelease, DifferOnlyInTheirPrefix) {
  BudgetCommitInput commit_input;
  commit_input.run_id = "r1";
  commit_input.runtime_effect_id = "effect-1";
  commit_input.budget_reservation_id = "budget_reservation_40376a2235fa3ed0";
  const auto commit = BudgetCommitRecord::from_input(std::move(commit_input));
  BudgetReleaseInput release_input;
  release_input.run_id = "r2";
  release_input.runtime_effect_id = "effect-1";
  release_input.budget_reservation_id = "budget_reservation_40376a2235fa3ed0";
  const auto release = BudgetReleaseRecord::from_input(std::move(release_input));
  // The prefixes are asserted first because substr throws when its start lies beyond the end of
  // the string.
  ASSERT_TRUE(commit.budget_commit_id.starts_with("budget_commit_"));
  ASSERT_TRUE(release.budget_release_id.starts_with("budget_release_"));
  EXPECT_EQ(commit.budget_commit_id.substr(std::string("budget_commit_").size()),
            release.budget_release_id.substr(std::string("budget_release_").size()));
}

// A commit states what was reported, so even a cost of -2.0 is kept, unlike in limits and
// reservations. An unknown cost is written as null and stays unknown when the key is missing, but
// wall_seconds has no such default.
TEST(BudgetCommit, KeepsReportedCostAndReadsNullAsUnknown) {
  BudgetCommitInput input;
  input.run_id = "r";
  input.runtime_effect_id = "e";
  input.budget_reservation_id = "b";
  input.cost_usd = -2.0;
  // The input is passed without std::move because the same object is used again below with another
  // cost.
  EXPECT_EQ(BudgetCommitRecord::from_input(input).cost_usd, -2.0);

  input.cost_usd = std::nullopt;
  const Json written = BudgetCommitRecord::from_input(input).to_json();
  EXPECT_TRUE(written["cost_usd"].is_null());
  Json value = written;
  value.erase("cost_usd");
  value["note"] = 1;
  auto read = BudgetCommitRecord::from_value(value);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_FALSE(read->cost_usd.has_value());
  value.erase("wall_seconds");
  auto missing = BudgetCommitRecord::from_value(value);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "json error: missing field `wall_seconds`");
}

// A release returns budget, so a negative or NaN amount becomes zero. Passed through, -0.5 would
// take budget away, and NaN would spoil any sum it was added to.
TEST(BudgetRelease, NeverGivesBackANegativeCost) {
  struct Case {
    double given;
    const char* written;
  };
  const Case cases[] = {{-0.5, "0.0"}, {kNaN, "0.0"}, {1.5, "1.5"}};
  for (const auto& c : cases) {
    BudgetReleaseInput input;
    input.released_cost_usd = c.given;
    const Json written = BudgetReleaseRecord::from_input(std::move(input)).to_json();
    // Comparing the text shows that the result is a number with a decimal point, not null and not
    // an integer 0.
    EXPECT_EQ(json::write_compact(written["released_cost_usd"]), c.written) << c.given;
  }
}

// What is released is the reserved amount less the used one, and never less than zero. Prompt
// tokens overran, 200 against 100, and give 0; completion gives 50 - 20 = 30 and rollouts 2 - 1 =
// 1.
TEST(SettleReservation, ReleasesWhatWasReservedButNotCommitted) {
  const auto reservation =
      reservation_for("r", "e", {.max_prompt_tokens = 100, .max_completion_tokens = 50,
                                 .max_rollouts = 2, .max_wall_seconds = 30});
  EffectBudgetOutcome outcome;
  outcome.final_status = "completed";
  outcome.cost_usd = 0.1;
  outcome.prompt_tokens = 200;
  outcome.completion_tokens = 20;
  // The reported total differs on purpose from prompt plus completion, which is 220. The release
  // of 150 - 120 = 30 shows that the reported figure is used; with 220 nothing would be left over.
  outcome.total_tokens = 120;
  outcome.rollout_count = 1;
  const auto settled = settle_reservation(reservation, std::move(outcome));
  // A completed effect turns the reservation into committed. Its updated_at stays as it was, so
  // settling does not stamp a new time on it.
  EXPECT_EQ(settled.reservation.status, "committed");
  EXPECT_EQ(settled.reservation.updated_at, reservation.updated_at);
  // The outcome has no measured time, so the whole reserved 30 seconds are charged and, further
  // down, no seconds are released.
  EXPECT_EQ(settled.commit.wall_seconds, 30u);
  EXPECT_EQ(settled.release.release_reason, "committed_unused_budget");
  EXPECT_EQ(settled.release.released_prompt_tokens, 0u);
  EXPECT_EQ(settled.release.released_completion_tokens, 30u);
  // No reserved total: prompt plus completion (150) stands for it.
  EXPECT_EQ(settled.release.released_total_tokens, 30u);
  EXPECT_EQ(settled.release.released_rollouts, 1u);
  EXPECT_EQ(settled.release.released_wall_seconds, 0u);
  // No cost was reserved, so there is none to give back; the field is zero and not negative,
  // although 0.1 was spent.
  EXPECT_EQ(settled.release.released_cost_usd, 0.0);
  EXPECT_EQ(settled.commit.budget_reservation_id, reservation.budget_reservation_id);
}

TEST(SettleReservation, ChargesTheSecondsMeasuredAndReleasesTheRestOfTheTimeOut) {
  // A proposer call reserves its whole time-out; it is charged what it took.
  const auto reservation = reservation_for("r", "e", {.max_wall_seconds = 300});
  EffectBudgetOutcome measured;
  measured.final_status = "completed";
  measured.wall_seconds = 2;
  const auto settled = settle_reservation(reservation, std::move(measured));
  EXPECT_EQ(settled.commit.wall_seconds, 2u);
  // The charge and the release add up to the reservation: 300 - 2 = 298.
  EXPECT_EQ(settled.release.released_wall_seconds, 298u);
  // Unmeasured, the reservation stands for it.
  EffectBudgetOutcome unmeasured;
  unmeasured.final_status = "failed";
  EXPECT_EQ(settle_reservation(reservation, std::move(unmeasured)).commit.wall_seconds, 300u);
}

// If a completed effect reports no cost, the reserved maximum is charged in full, so that spending
// is not understated. A failed effect without a cost is left unknown, and a reported cost is used
// as given.
TEST(SettleReservation, ChargesTheCeilingOnlyForACompletedEffectWithoutCost) {
  const auto reservation = reservation_for("r", "e", {.max_cost_usd = 2.0});

  EffectBudgetOutcome completed;
  completed.final_status = "completed";
  const auto charged = settle_reservation(reservation, std::move(completed));
  EXPECT_EQ(charged.commit.cost_usd, 2.0);
  // The marker lets a reader of either record tell an assumed charge from a reported one. It is
  // put on the commit and on the release alike.
  EXPECT_EQ(charged.commit.metadata.at("cost_source"),
            "reserved_ceiling_on_missing_provider_cost");
  EXPECT_EQ(charged.release.metadata.at("cost_source"),
            "reserved_ceiling_on_missing_provider_cost");
  EXPECT_EQ(charged.release.released_cost_usd, 0.0);

  EffectBudgetOutcome failed;
  failed.final_status = "failed";
  failed.failure = Json{{"failure_type", "timeout"}};
  failed.metadata["attempt"] = 2;
  const auto refunded = settle_reservation(reservation, std::move(failed));
  // The cost stays absent instead of becoming zero. Nothing is released either, as the release
  // below shows 0.0: how much of the reserved 2.0 was used is not known.
  EXPECT_FALSE(refunded.commit.cost_usd.has_value());
  EXPECT_FALSE(refunded.commit.metadata.contains("cost_source"));
  // The failure details are placed in the metadata under their own key, next to the entries the
  // caller supplied, and the release receives the same metadata as the commit.
  EXPECT_EQ(refunded.commit.metadata.at("failure")["failure_type"], "timeout");
  EXPECT_EQ(refunded.release.metadata, refunded.commit.metadata);
  EXPECT_EQ(refunded.release.release_reason, "failed");
  EXPECT_EQ(refunded.release.released_cost_usd, 0.0);
  EXPECT_EQ(refunded.reservation.status, "failed");

  EffectBudgetOutcome cheap;
  cheap.final_status = "cancelled";
  cheap.cost_usd = 0.5;
  const auto partial = settle_reservation(reservation, std::move(cheap));
  // A known cost is settled whatever the final status: 2.0 - 0.5 = 1.5 goes back although the
  // effect was cancelled. That status is carried over to the reservation unchanged.
  EXPECT_EQ(partial.release.released_cost_usd, 1.5);
  EXPECT_EQ(partial.reservation.status, "cancelled");
}

// ---- Ledger snapshot ----

BudgetLedgerSnapshot snapshot_of(const RunLimitsRecord& limits, BudgetLedgerTotals spent,
                                 BudgetLedgerTotals reserved = {.cost_usd = 0.0}) {
  // An absent cost in the totals means unknown, not zero. That is why the default for the reserved
  // side, and most calls below, state a cost of 0.0 explicitly.
  const system::ManualClock clock(kStart);
  return BudgetLedgerSnapshot::from_totals("r1", limits, spent, reserved, clock);
}

// Without maxima nothing can be exceeded and no request is refused. The remaining amounts are
// null, because there is no limit to subtract from.
TEST(BudgetLedgerSnapshot, EmptyRunIsWithinLimits) {
  const auto snapshot = snapshot_of(no_limits(), {.cost_usd = 0.0});
  EXPECT_EQ(snapshot.status, "within_limits");
  EXPECT_EQ(snapshot.spent_cost_usd, 0.0);
  EXPECT_EQ(snapshot.recorded_at, "2026-03-01T12:00:05Z");
  const Json written = snapshot.to_json();
  EXPECT_EQ(written.size(), 28u);
  for (const char* key : {"max_cost_usd", "max_total_rollouts", "remaining_cost_usd",
                          "remaining_rollouts", "remaining_wall_seconds"}) {
    EXPECT_TRUE(written[key].is_null()) << key;
  }
  EXPECT_FALSE(snapshot.exceeded_limit());
  EXPECT_FALSE(snapshot.breach_for_request({.cost_usd = 1.0, .rollouts = 5}));
}

// Once a cost maximum is set, an unknown spent cost is itself a breach, since nobody can tell
// whether the maximum still holds. It wins over the rollout counter, which is used up here at 4 of
// 4 and would otherwise give exhausted.
TEST(BudgetLedgerSnapshot, UnknownSpentCostUnderAMaximumCost) {
  const auto limits = limits_with([](RunLimitsInput& in) {
    in.max_cost_usd = 10.0;
    in.max_total_rollouts = 4;
  });
  const auto snapshot = snapshot_of(limits, {.cost_usd = std::nullopt, .rollouts = 4});
  EXPECT_EQ(snapshot.status, "unknown_cost");
  EXPECT_FALSE(snapshot.spent_cost_usd.has_value());
  EXPECT_FALSE(snapshot.remaining_cost_usd.has_value());
  // The outer parentheses are needed because the macro would otherwise split the braced value at
  // its commas. Costs appear in breaches as text with six decimals, or as the word unknown.
  EXPECT_EQ(snapshot.exceeded_limit(),
            (BudgetLimitBreach{"unknown_cost", "unknown", "10.000000"}));
  // For a request the second value is the amount asked for and the third is what remains. The
  // remainder cannot be computed here, hence unknown, and even a small request of 0.25 is refused.
  EXPECT_EQ(snapshot.breach_for_request({.cost_usd = 0.25}),
            (BudgetLimitBreach{"unknown_cost", "0.250000", "unknown"}));
  EXPECT_EQ(snapshot.breach_for_request({.cost_usd = std::nullopt}),
            (BudgetLimitBreach{"unknown_cost", "unknown", "unknown"}));

  // With no cost maximum the unknown cost does not matter: the status is decided by the rollouts,
  // 1 of 4, and a request costing 100.0 passes.
  const auto uncapped = snapshot_of(limits_with([](RunLimitsInput& in) {
                                      in.max_total_rollouts = 4;
                                    }),
                                    {.cost_usd = std::nullopt, .rollouts = 1});
  EXPECT_EQ(uncapped.status, "within_limits");
  EXPECT_FALSE(uncapped.remaining_cost_usd.has_value());
  EXPECT_FALSE(uncapped.exceeded_limit());
  EXPECT_FALSE(uncapped.breach_for_request({.cost_usd = 100.0}));
}

// The same sum of spent and reserved is judged in three ways. The status is exhausted from the
// maximum on, the limit counts as exceeded only above it, and a request is refused if it is larger
// than the rest or if there is no rest.
TEST(BudgetLedgerSnapshot, ThreeComparisonsOnTheRolloutCounter) {
  const auto limits = limits_with([](RunLimitsInput& in) { in.max_total_rollouts = 10; });
  struct Case {
    const char* name;
    std::uint64_t spent;
    std::uint64_t reserved;
    std::uint64_t remaining;
    const char* status;
    std::optional<BudgetLimitBreach> exceeded;
    std::uint64_t requested;
    std::optional<BudgetLimitBreach> breach;
  };
  // At 6 + 4 = 10 of 10 the run is exhausted but not over, and even a request for 0 is refused. At
  // 6 + 2 = 8 a request for 2 fits and one for 3 does not. At 9 + 3 = 12 the limit is exceeded
  // although the spent 9 alone is below it, so reservations count.
  const Case cases[] = {
      {"exactly used up", 6, 4, 0, "exhausted", std::nullopt, 0,
       BudgetLimitBreach{"max_total_rollouts", "0", "0"}},
      {"request fills the rest", 6, 2, 2, "within_limits", std::nullopt, 2, std::nullopt},
      {"request beyond the rest", 6, 2, 2, "within_limits", std::nullopt, 3,
       BudgetLimitBreach{"max_total_rollouts", "3", "2"}},
      {"over the maximum", 9, 3, 0, "exhausted",
       BudgetLimitBreach{"max_total_rollouts", "12", "10"}, 0,
       BudgetLimitBreach{"max_total_rollouts", "0", "0"}},
  };
  for (const auto& c : cases) {
    const auto snapshot = snapshot_of(
        limits, {.cost_usd = 0.0, .rollouts = c.spent}, {.cost_usd = 0.0, .rollouts = c.reserved});
    EXPECT_EQ(snapshot.remaining_rollouts, std::optional<std::uint64_t>(c.remaining)) << c.name;
    EXPECT_EQ(snapshot.status, c.status) << c.name;
    EXPECT_EQ(snapshot.exceeded_limit(), c.exceeded) << c.name;
    EXPECT_EQ(snapshot.breach_for_request({.cost_usd = 0.0, .rollouts = c.requested}), c.breach)
        << c.name;
  }
}

TEST(BudgetLedgerSnapshot, CostRemainingAndRequestBreach) {
  const auto limits = limits_with([](RunLimitsInput& in) { in.max_cost_usd = 1.0; });
  const auto snapshot = snapshot_of(limits, {.cost_usd = 0.4}, {.cost_usd = 0.5});
  ASSERT_TRUE(snapshot.remaining_cost_usd.has_value());
  // 1.0 less 0.4 and 0.5 is not exactly 0.1 in binary floating point, so the remainder is compared
  // with a tolerance. The breach text rounds it to 0.100000.
  EXPECT_NEAR(*snapshot.remaining_cost_usd, 0.1, 1e-12);
  EXPECT_EQ(snapshot.status, "within_limits");
  EXPECT_EQ(snapshot.breach_for_request({.cost_usd = 0.2}),
            (BudgetLimitBreach{"max_cost_usd", "0.200000", "0.100000"}));
  EXPECT_FALSE(snapshot.breach_for_request({.cost_usd = 0.05}));
  // An unknown requested cost passes over the cost dimension.
  EXPECT_FALSE(snapshot.breach_for_request({.cost_usd = std::nullopt}));

  // Spending of 1.25 against 1.0 leaves 0.0, not -0.25. With nothing left, even a request costing
  // 0.0 is refused, just as with the counters.
  const auto spent_over = snapshot_of(limits, {.cost_usd = 1.25}, {.cost_usd = 0.0});
  EXPECT_EQ(spent_over.status, "exhausted");
  EXPECT_EQ(spent_over.remaining_cost_usd, 0.0);
  EXPECT_EQ(spent_over.exceeded_limit(),
            (BudgetLimitBreach{"max_cost_usd", "1.250000", "1.000000"}));
  EXPECT_EQ(spent_over.breach_for_request({.cost_usd = 0.0}),
            (BudgetLimitBreach{"max_cost_usd", "0.000000", "0.000000"}));
}

// All six dimensions start over their maximum, and each pass clears the one just reported. The
// order of the else-if chain must match the order array, or a pass would clear a dimension other
// than the one it checked.
TEST(BudgetLedgerSnapshot, ReportsDimensionsInFixedOrder) {
  const auto limits = limits_with([](RunLimitsInput& in) {
    in.max_cost_usd = 1.0;
    in.max_prompt_tokens = 1;
    in.max_completion_tokens = 1;
    in.max_total_tokens = 1;
    in.max_total_rollouts = 1;
    in.max_time_seconds = 1;
  });
  // Each total is 2 against a maximum of 1. The loop later resets it to 0 and not to 1, because at
  // 1 nothing would remain and a request would still be refused for that dimension.
  BudgetLedgerTotals over{.cost_usd = 2.0, .prompt_tokens = 2, .completion_tokens = 2,
                          .total_tokens = 2, .rollouts = 2, .wall_seconds = 2};
  const char* const order[] = {"max_cost_usd", "max_prompt_tokens", "max_completion_tokens",
                               "max_total_tokens", "max_total_rollouts", "max_time_seconds"};
  for (const char* expected : order) {
    const auto snapshot = snapshot_of(limits, over);
    ASSERT_TRUE(snapshot.exceeded_limit()) << expected;
    EXPECT_EQ(snapshot.exceeded_limit()->limit, expected);
    // The request asks for nothing. It is refused only because the dimension has nothing left,
    // which lets exceeded_limit and breach_for_request be compared on the same snapshot.
    EXPECT_EQ(snapshot.breach_for_request({.cost_usd = 0.0})->limit, expected);
    // Bring this dimension back under its maximum; the next one is reported.
    if (over.cost_usd == 2.0) over.cost_usd = 0.0;
    else if (over.prompt_tokens == 2) over.prompt_tokens = 0;
    else if (over.completion_tokens == 2) over.completion_tokens = 0;
    else if (over.total_tokens == 2) over.total_tokens = 0;
    else if (over.rollouts == 2) over.rollouts = 0;
    else over.wall_seconds = 0;
  }
  // After six passes every total is back to zero, so no further dimension may be reported.
  EXPECT_FALSE(snapshot_of(limits, over).exceeded_limit());
}

// A maximum of zero is exhausted before anything has been spent, yet not exceeded, since 0 is not
// above 0; the first rollout makes it so. Turning hard_limit off changes neither result: the
// snapshot carries the flag along for its caller.
TEST(BudgetLedgerSnapshot, ZeroMaximumRefusesEveryRequest) {
  const auto limits = limits_with([](RunLimitsInput& in) {
    in.max_total_rollouts = 0;
    in.hard_limit = false;
  });
  const auto idle = snapshot_of(limits, {.cost_usd = 0.0});
  EXPECT_EQ(idle.status, "exhausted");
  EXPECT_FALSE(idle.hard_limit);
  EXPECT_EQ(idle.breach_for_request({.cost_usd = 0.0}),
            (BudgetLimitBreach{"max_total_rollouts", "0", "0"}));
  EXPECT_FALSE(idle.exceeded_limit());
  EXPECT_EQ(snapshot_of(limits, {.cost_usd = 0.0, .rollouts = 1}).exceeded_limit(),
            (BudgetLimitBreach{"max_total_rollouts", "1", "0"}));
}

// Spent plus reserved would wrap from the largest value plus 5 around to 4, and the run would seem
// to have 96 of its 100 tokens left. The sum stops at the largest value instead, and that is also
// the amount the breach reports.
TEST(BudgetLedgerSnapshot, CountersSaturateInsteadOfWrapping) {
  const auto limits = limits_with([](RunLimitsInput& in) { in.max_total_tokens = 100; });
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const auto snapshot = snapshot_of(limits, {.cost_usd = 0.0, .total_tokens = huge},
                                    {.cost_usd = 0.0, .total_tokens = 5});
  EXPECT_EQ(snapshot.remaining_total_tokens, std::optional<std::uint64_t>(0));
  EXPECT_EQ(snapshot.status, "exhausted");
  EXPECT_EQ(snapshot.exceeded_limit()->requested, std::to_string(huge));
}

TEST(BudgetLedgerSnapshot, CountingRolloutsOnlyKeepsTheRolloutLimitAlone) {
  const auto limits = limits_with([](RunLimitsInput& in) {
    in.max_total_rollouts = 10;
    in.max_total_tokens = 100;
    in.max_prompt_tokens = 100;
    in.max_completion_tokens = 100;
    in.max_cost_usd = 1.0;
    in.max_time_seconds = 10;
  });
  // Spending past every limit but the rollout count, as a call that reported
  // more than its estimate leaves it.
  const auto snapshot = snapshot_of(limits, {.cost_usd = 2.0, .prompt_tokens = 150,
                                             .completion_tokens = 150, .total_tokens = 300,
                                             .rollouts = 8, .wall_seconds = 20});
  const BudgetLedgerTotals rollout{.cost_usd = 0.1, .prompt_tokens = 5, .completion_tokens = 5,
                                   .total_tokens = 10, .rollouts = 1, .wall_seconds = 1};
  // Checks first that the full snapshot refuses this request; otherwise the pass after
  // counting_rollouts_only would prove nothing.
  ASSERT_TRUE(snapshot.breach_for_request(rollout));
  // The result still knows that 8 of 10 rollouts are spent: a request for 1 passes in spite of the
  // overspent cost, tokens and time, while one for 3 is refused with 2 available.
  const auto counted = snapshot.counting_rollouts_only();
  EXPECT_FALSE(counted.breach_for_request(rollout));
  EXPECT_EQ(counted.breach_for_request({.cost_usd = 0.0, .rollouts = 3}),
            (BudgetLimitBreach{"max_total_rollouts", "3", "2"}));
}

// The breach does not hold the run id, so to_error takes it as an argument. The amounts go into
// the message as the text they already are.
TEST(BudgetLimitBreach, BecomesTheBudgetExceededError) {
  const BudgetLimitBreach breach{"max_total_rollouts", "3", "2"};
  const auto error = breach.to_error("r1");
  EXPECT_EQ(error.error_code(), "quarn_optimizer_budget_exceeded");
  EXPECT_EQ(error.to_string(),
            "budget exceeded run_id=r1 limit=max_total_rollouts requested=3 available=2");
}

// Optional amounts may be missing from the JSON and unknown keys are ignored, but the status must
// be there; it is not worked out again from the totals.
TEST(BudgetLedgerSnapshot, ReaderRequiresCountersAndDefaultsOptionals) {
  const auto limits = limits_with([](RunLimitsInput& in) { in.max_total_rollouts = 5; });
  const Json written = snapshot_of(limits, {.cost_usd = 0.5, .rollouts = 2}).to_json();
  auto round_trip = BudgetLedgerSnapshot::from_json_text(json::write_compact(written));
  ASSERT_TRUE(round_trip.ok()) << round_trip.error().to_string();
  EXPECT_TRUE(json::same_value(round_trip->to_json(), written));

  Json value = written;
  value.erase("remaining_rollouts");
  value["extra"] = "ignored";
  auto read = BudgetLedgerSnapshot::from_value(value);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  // The value stays absent even though a maximum of 5 and 2 spent would allow it to be computed as
  // 3. The reader restores what was written and derives nothing.
  EXPECT_FALSE(read->remaining_rollouts.has_value());
  value.erase("status");
  auto missing = BudgetLedgerSnapshot::from_value(value);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "json error: missing field `status`");
}

// ---- Admission ----

RuntimeEffectAdmissionInput admission_input(std::string_view status) {
  RuntimeEffectAdmissionInput input;
  input.run_id = "r1";
  input.runtime_effect_id = "effect-1";
  input.effect_kind = "container_rollout";
  input.lane = "train";
  input.subject_type = "candidate";
  input.subject_id = "cand-1";
  input.idempotency_key = "idem-1";
  input.status = status;
  input.estimate = {.max_rollouts = 1};
  input.ledger = snapshot_of(no_limits(), {.cost_usd = 0.0});
  return input;
}

// The amounts of the estimate become fields of the record itself, under the usual rule that a cost
// of zero is dropped. Absent amounts and an absent rejection reason are written as null, and the
// ledger is nested as a whole object.
TEST(RuntimeEffectAdmission, CopiesEstimateKeepingOnlyPositiveCost) {
  auto input = admission_input("admitted");
  input.estimate.max_cost_usd = 0.0;
  const system::ManualClock clock(kStart);
  const auto record = RuntimeEffectAdmissionRecord::from_input(std::move(input), clock);
  EXPECT_FALSE(record.max_cost_usd.has_value());
  EXPECT_EQ(record.max_rollouts, std::optional<std::uint64_t>(1));
  EXPECT_EQ(record.checked_at, "2026-03-01T12:00:05Z");
  const Json written = record.to_json();
  EXPECT_EQ(written.size(), 20u);
  for (const char* key : {"rejection_reason", "max_cost_usd", "max_prompt_tokens",
                          "max_completion_tokens", "max_total_tokens", "max_wall_seconds"}) {
    EXPECT_TRUE(written[key].is_null()) << key;
  }
  EXPECT_EQ(written["ledger"]["status"], "within_limits");
}

// Run, lane, metadata, ledger and time may all differ without changing the id, so repeating a
// decision gives the same one. The status is part of it, so rejecting an effect and later
// admitting it yields two different ids.
TEST(RuntimeEffectAdmission, IdComesFromEffectStatusAndIdempotencyKey) {
  const auto base = RuntimeEffectAdmissionRecord::from_input(admission_input("admitted"));

  auto varied = admission_input("admitted");
  varied.run_id = "r2";
  varied.lane = "heldout";
  varied.metadata["note"] = "other";
  // Changes the ledger and, with the clock below, the time, since both would normally have moved
  // on when the same admission is recorded again.
  varied.ledger.spent_rollouts = 7;
  system::ManualClock later(kStart + seconds(60));
  EXPECT_EQ(RuntimeEffectAdmissionRecord::from_input(std::move(varied), later).admission_id,
            base.admission_id);

  auto rejected = admission_input("rejected");
  EXPECT_NE(RuntimeEffectAdmissionRecord::from_input(std::move(rejected)).admission_id,
            base.admission_id);
  auto other_key = admission_input("admitted");
  other_key.idempotency_key = "idem-2";
  EXPECT_NE(RuntimeEffectAdmissionRecord::from_input(std::move(other_key)).admission_id,
            base.admission_id);
  EXPECT_TRUE(base.admission_id.starts_with("effect_admission_"));
  // The part after the prefix is 16 characters long, the same length as in the reservation id
  // above.
  EXPECT_EQ(base.admission_id.size(), std::string("effect_admission_").size() + 16);
}

// Entries of the breach replace planned ones with the same key, so the stale limit is gone, while
// unrelated entries such as phase are kept.
TEST(RuntimeEffectAdmission, RejectionMetadataReplacesBreachEntries) {
  Metadata planned{{"limit", "old"}, {"phase", "minibatch"}};
  const auto metadata =
      rejection_metadata(std::move(planned), {"max_total_rollouts", "3", "2"});
  EXPECT_EQ(metadata.at("limit"), "max_total_rollouts");
  EXPECT_EQ(metadata.at("requested"), "3");
  EXPECT_EQ(metadata.at("available"), "2");
  EXPECT_EQ(metadata.at("phase"), "minibatch");
}

// Missing metadata becomes empty without disturbing the rejection reason, but checked_at is
// required: a record with no time of decision is refused.
TEST(RuntimeEffectAdmission, ReaderDefaultsMetadataAndRequiresCheckedAt) {
  auto input = admission_input("rejected");
  input.rejection_reason = "budget_limit_exceeded";
  const Json written = RuntimeEffectAdmissionRecord::from_input(std::move(input)).to_json();
  auto round_trip = RuntimeEffectAdmissionRecord::from_json_text(json::write_compact(written));
  ASSERT_TRUE(round_trip.ok()) << round_trip.error().to_string();
  EXPECT_TRUE(json::same_value(round_trip->to_json(), written));

  Json value = written;
  value.erase("metadata");
  auto read = RuntimeEffectAdmissionRecord::from_value(value);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(read->metadata.empty());
  EXPECT_EQ(read->rejection_reason, std::optional<std::string>("budget_limit_exceeded"));
  value.erase("checked_at");
  auto missing = RuntimeEffectAdmissionRecord::from_value(value);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "json error: missing field `checked_at`");
}

// ---- Readers ----

template <class R>
std::string read_error(std::string_view text) {
  // Returns an empty string on success, which lets one function pointer type serve all the record
  // types in the table below.
  auto result = R::from_json_text(text);
  return result.ok() ? std::string() : result.error().to_string();
}

// A repeated key inside the nested metadata must be refused too, not just one at the top level. If
// it were accepted, one of the two values would be lost without notice.
TEST(BudgetRecordReaders, RefuseARepeatedMetadataKey) {
  BudgetCommitInput commit;
  commit.run_id = "r1";
  commit.runtime_effect_id = "effect-1";
  commit.budget_reservation_id = "b";
  struct Case {
    const char* name;
    std::string written;
    std::string (*read)(std::string_view);
  };
  const Case cases[] = {
      {"run limits", json::write_compact(no_limits().to_json()), read_error<RunLimitsRecord>},
      {"reservation", json::write_compact(reservation_for("r1", "effect-1").to_json()),
       read_error<BudgetReservationRecord>},
      {"commit", json::write_compact(BudgetCommitRecord::from_input(commit).to_json()),
       read_error<BudgetCommitRecord>},
      {"admission",
       json::write_compact(
           RuntimeEffectAdmissionRecord::from_input(admission_input("admitted")).to_json()),
       read_error<RuntimeEffectAdmissionRecord>},
  };
  for (const auto& c : cases) {
    // This relies on the records having been built without metadata and on the compact form having
    // no spaces. The assertion on the position reports it if either stops being true.
    const std::string empty = "\"metadata\":{}";
    std::string text = c.written;
    const auto at = text.find(empty);
    ASSERT_NE(at, std::string::npos) << c.name;
    // The unchanged text has to read without error first, so that the failure after the
    // replacement can come only from the repeated key.
    EXPECT_EQ(c.read(text), "") << c.name;
    text.replace(at, empty.size(), "\"metadata\":{\"a\":1,\"a\":2}");
    EXPECT_NE(c.read(text).find("duplicate field `a`"), std::string::npos)
        << c.name << ": " << c.read(text);
  }
}

}  // namespace
}  // namespace quarn_optimizer_platform::limits
