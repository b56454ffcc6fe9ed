/*
 * Checks the limit engine in three stages: budget records become readings, readings give a
 * forecast, and both go into a snapshot. budget_limit_engine_input turns run limits, ledger,
 * reservations, commits, admissions and timings into definitions and time-ordered observations.
 * The snapshot turns observations into events with deltas, keeps a status per definition and picks
 * the nearest limit. forecast_limit estimates a rate from event times and spent values. A manual
 * clock fixed at 10:00 supplies the time where a test passes none, which keeps results repeatable.
 */
#include "platform/limit_engine.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::limit_engine {
namespace {

using limits::BudgetCommitRecord;
using limits::BudgetLedgerSnapshot;
using limits::BudgetReservationRecord;
using limits::RunLimitsRecord;
using limits::RuntimeEffectAdmissionRecord;
using Tag = LimitKind::Tag;

// Comparisons such as < and > with this value are false, so a check written as value < 0 lets it
// through; that makes it a different case from a negative number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 2026-01-01T10:00:00Z
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'767'261'600)};

// No maximum is set here, so this record alone defines no limit; a test sets the maxima it needs.
// The stop policy and metadata reappear in the definitions built from it.
RunLimitsRecord run_limits() {
  RunLimitsRecord record;
  record.run_id = "r1";
  record.hard_limit = true;
  record.stop_policy = "graceful_finish_generation";
  record.metadata["algorithm_id"] = "quarn_gepa.v1";
  return record;
}

// The amounts differ from field to field, so a reading taken from the wrong one shows up: total
// tokens give 70 and 7, prompt tokens 40 and 4. An empty cost stands for an unknown one and is not
// the same as 0. Wall time gets a reserved part and no spent part here, as the spent part is
// summed from the timings.
BudgetLedgerSnapshot ledger(std::optional<double> spent_cost = 0.0) {
  BudgetLedgerSnapshot snapshot;
  snapshot.run_id = "r1";
  snapshot.spent_cost_usd = spent_cost;
  snapshot.reserved_cost_usd = 0.25;
  snapshot.spent_prompt_tokens = 40;
  snapshot.reserved_prompt_tokens = 4;
  snapshot.spent_total_tokens = 70;
  snapshot.reserved_total_tokens = 7;
  snapshot.spent_rollouts = 3;
  snapshot.reserved_rollouts = 1;
  snapshot.reserved_wall_seconds = 9;
  return snapshot;
}

BudgetCommitRecord commit(std::string id, std::string at, std::optional<double> cost,
                          std::uint64_t tokens) {
  BudgetCommitRecord record;
  record.budget_commit_id = std::move(id);
  record.committed_at = std::move(at);
  record.cost_usd = cost;
  record.prompt_tokens = tokens;
  record.total_tokens = tokens;
  record.rollout_count = 1;
  // A commit carries wall time as well, which lets a test show that no wall reading comes from it.
  record.wall_seconds = 100;
  return record;
}

BudgetReservationRecord reservation(std::string id, std::string status,
                                    std::optional<std::uint64_t> prompt_tokens) {
  BudgetReservationRecord record;
  record.budget_reservation_id = std::move(id);
  record.status = std::move(status);
  // The shared update time leaves the order to the id when a test passes several reservations.
  record.updated_at = "2026-01-01T09:30:00Z";
  record.max_prompt_tokens = prompt_tokens;
  return record;
}

RunPhaseTimingView timing(std::string id, std::string started, std::optional<std::string> finished,
                          std::optional<double> wall) {
  // The fixed fourth value is the update time, which serves as the reading's time when a phase has
  // no finish.
  return RunPhaseTimingView{std::move(id), std::move(started), std::move(finished),
                            "2026-01-01T09:59:00Z", wall};
}

// The pointers lead into input.observations, so the input must outlive them and stay unchanged.
// Order is kept, which lets callers check the sequence by index.
std::vector<const LimitObservation*> observations_of(const LimitEngineInput& input,
                                                     std::string_view source_kind,
                                                     std::string_view limit_id) {
  std::vector<const LimitObservation*> out;
  for (const auto& observation : input.observations) {
    if (observation.source_kind == source_kind && observation.limit_id == limit_id) {
      out.push_back(&observation);
    }
  }
  return out;
}

LimitEngineInput build(const RunLimitsRecord& limits, const BudgetLedgerSnapshot& snapshot,
                       const std::vector<BudgetReservationRecord>& reservations,
                       const std::vector<BudgetCommitRecord>& commits,
                       const std::vector<RuntimeEffectAdmissionRecord>& admissions,
                       const std::vector<RunPhaseTimingView>& timings,
                       std::optional<std::string> now = "2026-01-01T10:00:00Z") {
  // Clock and default now show the same instant, so a test has to pass nullopt to see the clock
  // being used.
  const system::ManualClock clock(kNow);
  return budget_limit_engine_input("r1", limits, snapshot, reservations, commits, admissions,
                                   timings, std::move(now), clock);
}

// ---- Input ----

TEST(BudgetLimitEngineInput, OneMaximumGivesOneDefinitionAndItsReadings) {
  auto limits = run_limits();
  // The ledger carries cost, prompt and rollout amounts too, but without a maximum of their own
  // they yield nothing.
  limits.max_total_tokens = 1000;
  RuntimeEffectAdmissionRecord admission;
  admission.admission_id = "effect_admission_1";
  admission.checked_at = "2026-01-01T09:00:00Z";
  admission.ledger = ledger();
  auto open = reservation("budget_reservation_1", "reserved", 5);
  // The reservation asks for 5 prompt tokens and 20 total tokens; the total limit must pick the
  // 20.
  open.max_total_tokens = 20;
  const auto input = build(limits, ledger(), {open}, {commit("c1", "2026-01-01T09:10:00Z", 0.1, 8)},
                           {admission}, {timing("t1", "2026-01-01T09:00:00Z", std::nullopt, 5)});
  ASSERT_EQ(input.definitions.size(), 1u);
  const auto& definition = input.definitions[0];
  EXPECT_EQ(definition.limit_id, "r1:total_tokens");
  EXPECT_EQ(definition.max_value, 1000.0);
  EXPECT_EQ(definition.scope, "run");
  EXPECT_EQ(definition.source, "run_limits");
  EXPECT_TRUE(definition.hard);
  EXPECT_EQ(definition.stop_policy, "graceful_finish_generation");
  EXPECT_EQ(definition.metadata.at("algorithm_id"), "quarn_gepa.v1");
  // Times put the readings in order: admission 09:00, commit 09:10, reservation 09:30, ledger
  // 10:00. The timing gives none because no wall limit is defined.
  ASSERT_EQ(input.observations.size(), 4u);
  for (const auto& observation : input.observations) {
    EXPECT_EQ(observation.limit_id, "r1:total_tokens");
    EXPECT_EQ(observation.run_id, "r1");
  }
  EXPECT_EQ(input.observations[0].source_kind, "runtime_effect_admission");
  EXPECT_EQ(input.observations[0].spent, 70.0);
  EXPECT_EQ(input.observations[0].reserved, 7.0);
  EXPECT_EQ(input.observations[1].source_kind, "budget_commit");
  EXPECT_EQ(input.observations[2].source_kind, "budget_reservation");
  EXPECT_EQ(input.observations[2].reserved, 20.0);
  EXPECT_EQ(input.observations[3].source_kind, "budget_ledger_snapshot");
  // The source id is built from the limit id without a time, so it stays the same from one ledger
  // reading to the next.
  EXPECT_EQ(input.observations[3].source_id, "ledger:r1:total_tokens");
  EXPECT_EQ(input.observations[3].timestamp, "2026-01-01T10:00:00Z");
}

TEST(BudgetLimitEngineInput, DefinesOnlyPositiveFiniteMaximaInFixedOrder) {
  auto limits = run_limits();
  limits.max_time_seconds = 600;
  // Zero means no limit rather than one that is already used up, so no definition follows. The
  // others come out in a fixed order of kinds, cost, prompt tokens, wall, though the time was set
  // first.
  limits.max_total_rollouts = 0;
  limits.max_cost_usd = 0.5;
  limits.max_prompt_tokens = 10;
  const auto input = build(limits, ledger(), {}, {}, {}, {});
  std::vector<std::string> ids;
  for (const auto& definition : input.definitions) ids.push_back(definition.limit_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1:cost_usd", "r1:prompt_tokens", "r1:wall_seconds"}));

  std::vector<LimitDefinition> definitions;
  for (double maximum : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    push_definition(definitions, "r1", Tag::CostUsd, true, limits, maximum);
  }
  // 5.0 would be a usable maximum, so it is the false flag that keeps the list empty here.
  push_definition(definitions, "r1", Tag::CostUsd, false, limits, 5.0);
  EXPECT_TRUE(definitions.empty());
}

TEST(BudgetLimitEngineInput, CommitsRunInTimeThenIdOrderAndLoseCostOnceUnknown) {
  auto limits = run_limits();
  limits.max_cost_usd = 10.0;
  limits.max_prompt_tokens = 1000;
  limits.max_time_seconds = 1000;
  // Given in reverse; c1 and c2 share a time, so the id puts c1 first. The token sums then run 10,
  // 30, 35. The cost sum stops at 0.5: c2 has no cost, and from there on the true total is
  // unknown, so the 0.25 of c3 may not be added as if nothing were missing.
  const std::vector<BudgetCommitRecord> commits = {
      commit("c3", "2026-01-01T09:20:00Z", 0.25, 5),
      commit("c2", "2026-01-01T09:10:00Z", std::nullopt, 20),
      commit("c1", "2026-01-01T09:10:00Z", 0.5, 10),
  };
  const auto input = build(limits, ledger(), {}, commits, {}, {});
  const auto cost = observations_of(input, "budget_commit", "r1:cost_usd");
  ASSERT_EQ(cost.size(), 1u);
  EXPECT_EQ(cost[0]->source_id, "c1");
  EXPECT_EQ(cost[0]->spent, 0.5);
  const auto prompt = observations_of(input, "budget_commit", "r1:prompt_tokens");
  ASSERT_EQ(prompt.size(), 3u);
  EXPECT_EQ(prompt[0]->source_id, "c1");
  EXPECT_EQ(prompt[1]->source_id, "c2");
  EXPECT_EQ(prompt[2]->source_id, "c3");
  EXPECT_EQ(prompt[2]->spent, 35.0);
  EXPECT_EQ(prompt[2]->reserved, 0.0);
  // A wall limit exists and the commits carry 100 seconds apiece, yet they give no wall reading;
  // spent wall time comes from the timings.
  EXPECT_TRUE(observations_of(input, "budget_commit", "r1:wall_seconds").empty());
}

TEST(BudgetLimitEngineInput, NegativeCommitCostStopsCostReadings) {
  auto limits = run_limits();
  limits.max_cost_usd = 10.0;
  // A negative cost counts as unknown, not as a refund: c1 gives no reading, and the valid 1.0 of
  // c2 can't bring the sum back.
  const auto input = build(limits, ledger(), {},
                           {commit("c1", "2026-01-01T09:00:00Z", -1.0, 0),
                            commit("c2", "2026-01-01T09:01:00Z", 1.0, 0)},
                           {}, {});
  EXPECT_TRUE(observations_of(input, "budget_commit", "r1:cost_usd").empty());
}

TEST(BudgetLimitEngineInput, CommitSumsSaturateInsteadOfWrapping) {
  auto limits = run_limits();
  limits.max_prompt_tokens = 1000;
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // Adding 5 to the largest 64-bit value would wrap to 4 and make a spent budget look nearly
  // unused. The sum has to stay at the largest value instead.
  const auto input = build(limits, ledger(), {},
                           {commit("c1", "2026-01-01T09:00:00Z", 0.0, huge),
                            commit("c2", "2026-01-01T09:01:00Z", 0.0, 5)},
                           {}, {});
  const auto prompt = observations_of(input, "budget_commit", "r1:prompt_tokens");
  ASSERT_EQ(prompt.size(), 2u);
  EXPECT_EQ(prompt[1]->spent, static_cast<double>(huge));
}

TEST(BudgetLimitEngineInput, OpenReservationsAccumulatePerLimit) {
  auto limits = run_limits();
  limits.max_prompt_tokens = 1000;
  // Open states are matched by exact spelling, so "Reserved" is left out, as is "committed". d
  // asks for 0 tokens and e names no amount, so neither gives a reading. a and f remain and add
  // up: 100, then 100 + 50 = 150.
  const std::vector<BudgetReservationRecord> reservations = {
      reservation("a", "reserved", 100), reservation("b", "Reserved", 70),
      reservation("c", "committed", 70), reservation("d", "running", 0),
      reservation("e", "leased", std::nullopt), reservation("f", "active", 50),
  };
  const auto input = build(limits, ledger(), reservations, {}, {}, {});
  const auto readings = observations_of(input, "budget_reservation", "r1:prompt_tokens");
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0]->source_id, "a");
  EXPECT_EQ(readings[0]->reserved, 100.0);
  EXPECT_EQ(readings[1]->source_id, "f");
  EXPECT_EQ(readings[1]->reserved, 150.0);
  // A reservation reading carries 0 as spent, not the amount spent so far. Code that follows spent
  // from one reading to the next must therefore take a fall as no progress, not as budget
  // returned.
  EXPECT_EQ(readings[1]->spent, 0.0);
}

TEST(BudgetLimitEngineInput, TimingsFeedOnlyTheWallLimit) {
  // Given out of start order, with two phases that add nothing: t2 took 0 seconds and t0 has no
  // duration. The running sum is 5 after t1 and 5 + 3 = 8 after t3.
  const std::vector<RunPhaseTimingView> timings = {
      timing("t3", "2026-01-01T09:20:00Z", std::nullopt, 3),
      timing("t1", "2026-01-01T09:00:00Z", "2026-01-01T09:00:05Z", 5),
      timing("t2", "2026-01-01T09:10:00Z", "2026-01-01T09:10:05Z", 0),
      timing("t0", "2026-01-01T09:15:00Z", "2026-01-01T09:15:05Z", std::nullopt),
  };
  auto limits = run_limits();
  limits.max_prompt_tokens = 1000;
  const auto without_wall = build(limits, ledger(), {}, {}, {}, timings);
  for (const auto& observation : without_wall.observations) {
    EXPECT_NE(observation.source_kind, "run_phase_timing");
  }

  limits.max_time_seconds = 3600;
  const auto input = build(limits, ledger(), {}, {}, {}, timings);
  const auto readings = observations_of(input, "run_phase_timing", "r1:wall_seconds");
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0]->source_id, "t1");
  EXPECT_EQ(readings[0]->timestamp, "2026-01-01T09:00:05Z");
  EXPECT_EQ(readings[0]->spent, 5.0);
  EXPECT_EQ(readings[1]->source_id, "t3");
  // t3 is still open, so its update time 09:59 becomes the time of the reading.
  EXPECT_EQ(readings[1]->timestamp, "2026-01-01T09:59:00Z");
  EXPECT_EQ(readings[1]->spent, 8.0);
  EXPECT_TRUE(observations_of(input, "run_phase_timing", "r1:prompt_tokens").empty());
}

TEST(BudgetLimitEngineInput, AdmissionAndLedgerReadingsFollowTheirSnapshots) {
  auto limits = run_limits();
  limits.max_cost_usd = 1.0;
  limits.max_prompt_tokens = 1000;
  limits.max_time_seconds = 3600;
  RuntimeEffectAdmissionRecord admission;
  admission.admission_id = "effect_admission_1";
  admission.checked_at = "2026-01-01T09:05:00Z";
  admission.ledger = ledger(std::nullopt);
  // t1 ends exactly when the admission is checked, t2 two minutes later. The admission must
  // therefore see 5 seconds, what had ended by then, while the ledger reading at 10:00 sees 5 + 7
  // = 12.
  const std::vector<RunPhaseTimingView> timings = {
      timing("t1", "2026-01-01T09:00:00Z", "2026-01-01T09:05:00Z", 5),
      timing("t2", "2026-01-01T09:06:00Z", "2026-01-01T09:07:00Z", 7),
  };
  const auto input = build(limits, ledger(), {}, {}, {admission}, timings);
  // The admission's ledger has an unknown cost, so the reading is left out; a 0 would claim that
  // nothing was spent.
  EXPECT_TRUE(observations_of(input, "runtime_effect_admission", "r1:cost_usd").empty());
  const auto wall_at_admission =
      observations_of(input, "runtime_effect_admission", "r1:wall_seconds");
  ASSERT_EQ(wall_at_admission.size(), 1u);
  EXPECT_EQ(wall_at_admission[0]->spent, 5.0);
  // Spent wall time comes from the timings, but the reserved 9 is taken from the ledger snapshot.
  EXPECT_EQ(wall_at_admission[0]->reserved, 9.0);
  const auto wall_now = observations_of(input, "budget_ledger_snapshot", "r1:wall_seconds");
  ASSERT_EQ(wall_now.size(), 1u);
  EXPECT_EQ(wall_now[0]->spent, 12.0);
  const auto cost_now = observations_of(input, "budget_ledger_snapshot", "r1:cost_usd");
  ASSERT_EQ(cost_now.size(), 1u);
  EXPECT_EQ(cost_now[0]->reserved, 0.25);

  const auto unknown_cost = build(limits, ledger(std::nullopt), {}, {}, {}, {});
  EXPECT_TRUE(observations_of(unknown_cost, "budget_ledger_snapshot", "r1:cost_usd").empty());
}

TEST(BudgetLimitEngineInput, LedgerReadingUsesTheClockWhenNowIsAbsent) {
  auto limits = run_limits();
  limits.max_total_rollouts = 10;
  const auto input = build(limits, ledger(), {}, {}, {}, {}, std::nullopt);
  // The clock's time goes into the reading, but now stays empty in the input, so a later step can
  // still tell that no time was given.
  EXPECT_FALSE(input.now.has_value());
  ASSERT_EQ(input.observations.size(), 1u);
  EXPECT_EQ(input.observations[0].timestamp, "2026-01-01T10:00:00Z");
  EXPECT_EQ(input.observations[0].source_id, "ledger:r1:total_rollouts");
  EXPECT_EQ(input.observations[0].spent, 3.0);
}

TEST(BudgetLimitEngineInput, NoDefinitionsMeansNoObservations) {
  RuntimeEffectAdmissionRecord admission;
  admission.ledger = ledger();
  // Ledger, reservation, commit, admission and timing are present, yet without a maximum there is
  // nothing to measure them against.
  const auto input = build(run_limits(), ledger(), {reservation("a", "reserved", 5)},
                           {commit("c1", "2026-01-01T09:00:00Z", 1.0, 5)}, {admission},
                           {timing("t1", "2026-01-01T09:00:00Z", std::nullopt, 5)});
  EXPECT_TRUE(input.definitions.empty());
  EXPECT_TRUE(input.observations.empty());
}

TEST(WallSecondsFromTimingsUntil, CountsTimingsEndingNoLaterThanUntil) {
  // Durations are powers of two, so the sum tells which entries were counted. Until 10:00Z these
  // are 1 + 2 + 16 + 32 = 51: the bound itself is included, offsets are converted (10:30+01:00 is
  // 09:30Z), and an end that can't be parsed counts. Negative and not-a-number durations are
  // skipped.
  const std::vector<RunPhaseTimingView> timings = {
      timing("ends before", "", "2026-01-01T09:00:00Z", 1),
      timing("ends exactly", "", "2026-01-01T10:00:00Z", 2),
      timing("ends after", "", "2026-01-01T10:00:01Z", 4),
      timing("ends after, other offset", "", "2026-01-01T11:00:01+01:00", 8),
      timing("ends before, other offset", "", "2026-01-01T10:30:00+01:00", 16),
      timing("unparseable end", "", "yesterday", 32),
      timing("negative", "", "2026-01-01T09:00:00Z", -64),
      timing("nan", "", "2026-01-01T09:00:00Z", kNaN),
  };
  EXPECT_EQ(wall_seconds_from_timings_until(timings, "2026-01-01T10:00:00Z"), 51.0);
  // An unreadable bound excludes nothing: 1 + 2 + 4 + 8 + 16 + 32 = 63. Had the negative entry
  // been added, the sum would be -1.
  EXPECT_EQ(wall_seconds_from_timings_until(timings, "not a time"), 63.0);
  EXPECT_EQ(wall_seconds_from_timings_until({}, "2026-01-01T10:00:00Z"), 0.0);
}

TEST(CompareObservations, OrdersByTimestampLimitSourceKindAndId) {
  const LimitObservation a{"r", "r:a", "2026-01-01T10:00:00Z", "budget_commit", "x", 0, 0};
  LimitObservation b = a;
  b.source_kind = "budget_ledger_snapshot";
  LimitObservation c = a;
  c.limit_id = "r:b";
  LimitObservation d = a;
  d.timestamp = "2026-01-01T10:00:00.5Z";
  EXPECT_TRUE(compare_observations(a, b));
  // The limit id ranks above the source kind: b has the later kind but the smaller limit id, and
  // still comes first.
  EXPECT_TRUE(compare_observations(b, c));
  // Sorting needs a strict order, in which an element isn't less than itself.
  EXPECT_FALSE(compare_observations(a, a));
  // Timestamps compare as text: "." sorts before "Z", so the later time comes first.
  EXPECT_TRUE(compare_observations(d, a));
}

// ---- Forecast ----

LimitDefinition definition(std::string limit_id, double maximum) {
  LimitDefinition out;
  out.schema_version = "limit_engine.v1";
  out.limit_id = std::move(limit_id);
  out.run_id = "r1";
  out.kind = Tag::TotalRollouts;
  out.max_value = maximum;
  return out;
}

std::vector<LimitProgressEvent> events_at(
    const std::vector<std::pair<std::string, double>>& points) {
  std::vector<LimitProgressEvent> out;
  for (const auto& [timestamp, spent] : points) {
    // Time and spent are set and the rest keeps its defaults, so a rate has to come from
    // differences between spent values, not from stored deltas.
    LimitProgressEvent event;
    event.timestamp = timestamp;
    event.spent = spent;
    out.push_back(event);
  }
  return out;
}

// Spent values ten seconds apart from 10:00:00.
std::vector<LimitProgressEvent> events_every_10s(const std::vector<double>& values) {
  std::vector<std::pair<std::string, double>> points;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Index 7 gives 70 seconds, written as 10:01:10, so the times stay valid past the first
    // minute.
    points.emplace_back(fmt::format("2026-01-01T10:{:02}:{:02}Z", i * 10 / 60, i * 10 % 60),
                        values[i]);
  }
  return events_at(points);
}

TEST(ForecastLimit, WorkedExampleUsesTheEwmaFallback) {
  // Steps of 30 in 30 s and 60 in 60 s give two rates of 1 per second, too few for the ar1 model.
  // With 120 left the limit is 120 s away, and the range runs from half to 2.25 times that, 60 to
  // 270 s. Added to 10:01:30 these give 10:03:30, 10:02:30 and 10:06:00.
  const auto events = events_at({{"2026-01-01T10:00:00Z", 0},
                                 {"2026-01-01T10:00:30Z", 30},
                                 {"2026-01-01T10:01:30Z", 90}});
  const auto forecast =
      forecast_limit(definition("r1:total_rollouts", 210), events, 120, "2026-01-01T10:01:30Z");
  EXPECT_EQ(forecast.model, "ewma_fallback");
  EXPECT_EQ(forecast.confidence, ForecastConfidence::Low);
  EXPECT_EQ(forecast.sample_count, 3u);
  EXPECT_EQ(forecast.rate_per_second, 1.0);
  EXPECT_EQ(forecast.seconds_to_limit, 120.0);
  EXPECT_EQ(forecast.seconds_to_limit_low, 60.0);
  EXPECT_EQ(forecast.seconds_to_limit_high, 270.0);
  EXPECT_EQ(forecast.predicted_crossing_at, "2026-01-01T10:03:30Z");
  EXPECT_EQ(forecast.predicted_crossing_at_low, "2026-01-01T10:02:30Z");
  EXPECT_EQ(forecast.predicted_crossing_at_high, "2026-01-01T10:06:00Z");
  EXPECT_EQ(forecast.updated_at, "2026-01-01T10:01:30Z");
  EXPECT_EQ(forecast.limit_id, "r1:total_rollouts");
  EXPECT_EQ(forecast.run_id, "r1");
}

TEST(ForecastLimit, SamplesCloserThanOneSecondGiveNoRate) {
  // Half a second apart, the step of 5 would mean 10 per second, resting on almost no time. Both
  // readings still count as samples, but no rate comes out.
  const auto events = events_at({{"2026-01-01T10:00:00Z", 0}, {"2026-01-01T10:00:00.5Z", 5}});
  const auto forecast = forecast_limit(definition("r1:x", 100), events, 50, "2026-01-01T10:01:00Z");
  EXPECT_EQ(forecast.model, "insufficient_samples");
  EXPECT_EQ(forecast.confidence, ForecastConfidence::Unknown);
  EXPECT_EQ(forecast.sample_count, 2u);
  // Fields without a value are written as null instead of being dropped.
  const Json written = forecast.to_json();
  for (const char* key : {"predicted_crossing_at", "seconds_to_limit", "seconds_to_limit_low",
                          "seconds_to_limit_high", "predicted_crossing_at_low",
                          "predicted_crossing_at_high", "rate_per_second"}) {
    EXPECT_TRUE(written[key].is_null()) << key;
  }
  EXPECT_EQ(written["confidence"], "unknown");
}

TEST(ForecastLimit, SkipsUnusableEventsAndMeasuresFromTheLowerValueAfterADrop) {
  // The reading at 10:00:20 is a reservation (spent 0); the next step is
  // measured from it: 20 over 10 s, not 10 over 20 s.
  auto events = events_every_10s({0, 10, 0, 20});
  const auto unusable =
      events_at({{"garbage", 5}, {"2026-01-01T10:00:05Z", kNaN}, {"2026-01-01T10:00:06Z", -1}});
  // The bad events go between the readings at 0 and 10 seconds, where measuring from one of them
  // would change the first rate.
  events.insert(events.begin() + 1, unusable.begin(), unusable.end());
  const auto forecast = forecast_limit(definition("r1:x", 100), events, 80, "2026-01-01T10:00:30Z");
  EXPECT_EQ(forecast.sample_count, 4u);
  EXPECT_EQ(forecast.model, "ewma_fallback");
  // 0.55 × 1 + 0.45 × 2 = 1.45, capped at 1.5 × (20 / 30) = 1.0.
  ASSERT_TRUE(forecast.rate_per_second.has_value());
  EXPECT_DOUBLE_EQ(*forecast.rate_per_second, 1.0);
}

TEST(ForecastLimit, ChoosesTheEstimatorByTheNumberOfRates) {
  struct Case {
    const char* name;
    std::vector<double> values;
    const char* model;
    ForecastConfidence confidence;
    double rate;
  };
  // One rate uses the weighted fallback, three to seven use ar1 with medium confidence, and eight
  // raise it to high. Equal rates have no spread to divide by, yet must give their common value
  // 2.0. In the last row the mean is 2.8, and φ divides the sum of neighbouring products, 3 × 3.24
  // - 12.96 = -3.24, by the squares of the first four deviations, 4 × 3.24 = 12.96.
  const Case cases[] = {
      {"one rate", {0, 20}, "ewma_fallback", ForecastConfidence::Low, 2.0},
      {"three equal rates", {0, 20, 40, 60}, "ar1", ForecastConfidence::Medium, 2.0},
      {"seven rates", {0, 20, 40, 60, 80, 100, 120, 140}, "ar1", ForecastConfidence::Medium, 2.0},
      {"eight rates", {0, 20, 40, 60, 80, 100, 120, 140, 160}, "ar1", ForecastConfidence::High,
       2.0},
      // Rates 1, 1, 1, 1, 10: φ = -0.25, predicted 2.8 - 0.25 × 7.2 = 1.0.
      {"ar1 pulls towards the mean", {0, 10, 20, 30, 40, 140}, "ar1", ForecastConfidence::Medium,
       1.0},
  };
  for (const auto& c : cases) {
    const auto forecast = forecast_limit(definition("r1:x", 1e6), events_every_10s(c.values),
                                         1000, "2026-01-01T11:00:00Z");
    EXPECT_EQ(forecast.model, c.model) << c.name;
    EXPECT_EQ(forecast.confidence, c.confidence) << c.name;
    ASSERT_TRUE(forecast.rate_per_second.has_value()) << c.name;
    EXPECT_NEAR(*forecast.rate_per_second, c.rate, 1e-12) << c.name;
    // The time is the remaining 1000 divided by the rate, so 500 s at 2 per second. It follows the
    // remaining value passed in, not the maximum of 1e6.
    EXPECT_NEAR(*forecast.seconds_to_limit, 1000 / c.rate, 1e-6) << c.name;
  }
}

TEST(ForecastLimit, FallsBackToTheWeightedMeanWhenAr1PredictsNothing) {
  // Rates 0.1, 1, 0.1, 10: φ = -6/11 and the prediction 2.8 - 6/11 × 7.2
  // falls below 0, so the exponentially weighted mean is used:
  // e = 0.1; 0.415; 0.30475; 3.6980875.
  const auto forecast = forecast_limit(
      definition("r1:x", 1e6), events_every_10s({0, 1, 11, 12, 112}), 100, "2026-01-01T11:00:00Z");
  // The model name stays ar1 although the weighted mean supplies the rate, so the name doesn't
  // tell which formula gave the number. In this mean the newest rate weighs 0.35: 0.65 × 0.1 +
  // 0.35 × 1 = 0.415.
  EXPECT_EQ(forecast.model, "ar1");
  ASSERT_TRUE(forecast.rate_per_second.has_value());
  // The mean cap (1.5 × 112 / 40 = 4.2) does not bind.
  EXPECT_NEAR(*forecast.rate_per_second, 3.6980875, 1e-12);
}

TEST(ForecastLimit, CapsTheRateByTheLongRunMean) {
  // Nothing is spent for 100 seconds, then 10 units in one. The last step alone would say 10 per
  // second, but the mean over the whole span is 10 / 101, and 1.5 times that, about 0.149, is the
  // ceiling.
  const auto events = events_at({{"2026-01-01T10:00:00Z", 0},
                                 {"2026-01-01T10:01:40Z", 0},
                                 {"2026-01-01T10:01:41Z", 10}});
  const auto forecast = forecast_limit(definition("r1:x", 100), events, 90, "2026-01-01T10:01:41Z");
  EXPECT_EQ(forecast.model, "ewma_fallback");
  ASSERT_TRUE(forecast.rate_per_second.has_value());
  EXPECT_DOUBLE_EQ(*forecast.rate_per_second, 1.5 * 10.0 / 101.0);
}

TEST(ForecastLimit, ExhaustedLimitGetsAFixedForecast) {
  // With 0 remaining no rate is given, and the sample count of 2 includes the event whose time
  // can't be parsed. The crossing is set to the time passed in, 10:05, not to that of the last
  // event.
  const auto events = events_at({{"garbage", 1}, {"2026-01-01T10:00:00Z", 5}});
  const auto forecast = forecast_limit(definition("r1:x", 5), events, 0, "2026-01-01T10:05:00Z");
  EXPECT_EQ(forecast.model, "exhausted");
  EXPECT_EQ(forecast.confidence, ForecastConfidence::High);
  EXPECT_EQ(forecast.sample_count, 2u);
  EXPECT_EQ(forecast.seconds_to_limit, 0.0);
  EXPECT_EQ(forecast.seconds_to_limit_low, 0.0);
  EXPECT_EQ(forecast.seconds_to_limit_high, 0.0);
  EXPECT_EQ(forecast.predicted_crossing_at, "2026-01-01T10:05:00Z");
  EXPECT_EQ(forecast.predicted_crossing_at_low, "2026-01-01T10:05:00Z");
  EXPECT_EQ(forecast.predicted_crossing_at_high, "2026-01-01T10:05:00Z");
  EXPECT_FALSE(forecast.rate_per_second.has_value());
}

TEST(ForecastLimit, CrossingBeyondYear9999KeepsOnlyTheSeconds) {
  // One unit in 1000 s is a rate of 0.001, so 1e15 units last 1e18 s. No four-digit year can hold
  // that date, so the times are left empty while the number of seconds stays.
  const auto events = events_at({{"2026-01-01T10:00:00Z", 0}, {"2026-01-01T10:16:40Z", 1}});
  const auto forecast =
      forecast_limit(definition("r1:x", 2e15), events, 1e15, "2026-01-01T10:16:40Z");
  ASSERT_TRUE(forecast.seconds_to_limit.has_value());
  EXPECT_DOUBLE_EQ(*forecast.seconds_to_limit, 1e18);
  EXPECT_FALSE(forecast.predicted_crossing_at.has_value());
  EXPECT_FALSE(forecast.predicted_crossing_at_low.has_value());
  EXPECT_FALSE(forecast.predicted_crossing_at_high.has_value());
}

TEST(LimitForecastId, IgnoresTheSnapshotTime) {
  // The id depends on the limit and not on the time, so forecasts of one limit from different
  // moments share it.
  EXPECT_EQ(limit_forecast_id("r1:cost_usd", "2026-01-01T10:00:00Z"),
            limit_forecast_id("r1:cost_usd", "2027-05-05T00:00:00Z"));
  EXPECT_NE(limit_forecast_id("r1:cost_usd", "t"), limit_forecast_id("r1:wall_seconds", "t"));
  EXPECT_TRUE(limit_forecast_id("r1:cost_usd", "t").starts_with("limit_forecast_"));
}

TEST(AddSeconds, RoundsUpKeepsOffsetAndFraction) {
  struct Case {
    const char* timestamp;
    double seconds;
    std::optional<std::string> expected;
  };
  // A part of a second rounds up, so 0.2 adds a whole one, while a fraction in the timestamp
  // itself is kept. A negative amount adds nothing. The offset stays as written, except that
  // +00:00 becomes Z. 1e12 seconds is over 31,000 years and passes year 9999, and 1e30 wouldn't
  // even fit a 64-bit count; both give nullopt, as do an unreadable time and amounts that aren't
  // finite.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", 0.2, "2026-01-01T00:00:01Z"},
      {"2026-01-01T00:00:00+02:00", 60, "2026-01-01T00:01:00+02:00"},
      {"2026-01-01T00:00:00-05:30", 3600, "2026-01-01T01:00:00-05:30"},
      {"2026-01-01T00:00:00+00:00", 1, "2026-01-01T00:00:01Z"},
      {"2026-01-01T00:00:00.5Z", 1, "2026-01-01T00:00:01.5Z"},
      {"2026-01-01T00:00:00Z", -30, "2026-01-01T00:00:00Z"},
      {"2026-01-01T00:00:00Z", 1e10, "2342-11-21T17:46:40Z"},
      {"2026-01-01T00:00:00Z", 1e12, std::nullopt},
      {"2026-01-01T00:00:00Z", 1e30, std::nullopt},
      {"2026-01-01T00:00:00Z", kNaN, std::nullopt},
      {"2026-01-01T00:00:00Z", std::numeric_limits<double>::infinity(), std::nullopt},
      {"not a time", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_seconds(c.timestamp, c.seconds), c.expected) << c.timestamp << " + " << c.seconds;
  }
}

// ---- Snapshot ----

LimitObservation observation(std::string limit_id, std::string timestamp, std::string source_kind,
                             std::string source_id, double spent, double reserved) {
  return LimitObservation{"r1",          std::move(limit_id),  std::move(timestamp),
                          std::move(source_kind), std::move(source_id), spent, reserved};
}

LimitSnapshot snapshot_of(std::vector<LimitDefinition> definitions,
                          std::vector<LimitObservation> observations,
                          std::optional<std::string> now = "2026-01-01T10:10:00Z") {
  LimitEngineInput input;
  input.run_id = "r1";
  input.definitions = std::move(definitions);
  input.observations = std::move(observations);
  input.now = std::move(now);
  // The clock says 10:00 and the default now 10:10, so generated_at shows which of the two was
  // used.
  const system::ManualClock clock(kNow);
  return LimitEngine::snapshot(std::move(input), clock);
}

TEST(LimitEngineSnapshot, EmptyInputGivesAnEmptySnapshot) {
  // The observation belongs to a limit without a definition, so it leaves no event. With now
  // absent, the time comes from the clock.
  const auto snapshot = snapshot_of({}, {observation("r1:x", "t", "k", "s", 1, 0)}, std::nullopt);
  EXPECT_EQ(snapshot.generated_at, "2026-01-01T10:00:00Z");
  EXPECT_TRUE(snapshot.limits.empty());
  EXPECT_TRUE(snapshot.events.empty());
  EXPECT_FALSE(snapshot.nearest_limit.has_value());
  // The whole text is compared, which fixes the key order and the null for a missing nearest
  // limit.
  EXPECT_EQ(json::write_compact(snapshot.to_json()),
            "{\"events\":[],\"generated_at\":\"2026-01-01T10:00:00Z\",\"limits\":[],"
            "\"nearest_limit\":null,\"run_id\":\"r1\",\"schema_version\":\"limit_engine.v1\"}");
}

TEST(LimitEngineSnapshot, LimitWithoutObservationsIsUntouched) {
  const auto snapshot = snapshot_of({definition("r1:b", 50), definition("r1:a", 40)},
                                    {observation("r1:zzz", "2026-01-01T10:00:00Z",
                                                 "budget_commit", "c1", 30, 0)});
  ASSERT_EQ(snapshot.limits.size(), 2u);
  // Statuses are sorted by limit id and not kept in the order of the definitions, so r1:a comes
  // first.
  EXPECT_EQ(snapshot.limits[0].definition.limit_id, "r1:a");
  EXPECT_TRUE(snapshot.events.empty());
  const auto& status = snapshot.limits[0];
  EXPECT_EQ(status.spent, 0.0);
  EXPECT_EQ(status.reserved, 0.0);
  // Without a reading the full maximum is left; the 30 spent on r1:zzz doesn't reach another
  // limit.
  EXPECT_EQ(status.remaining, 40.0);
  EXPECT_EQ(status.utilization, 0.0);
  EXPECT_EQ(status.forecast.model, "insufficient_samples");
}

TEST(LimitEngineSnapshot, EventsFollowObservationOrderWithDeltas) {
  const std::string at = "2026-01-01T10:00:00Z";
  // Three readings share a time and sort by source kind: commit, ledger snapshot, reservation. The
  // commit at 10:05 comes last although it is passed first.
  const auto snapshot = snapshot_of(
      {definition("r1:x", 100)},
      {observation("r1:x", "2026-01-01T10:05:00Z", "budget_commit", "c2", 30, 0),
       observation("r1:x", at, "budget_reservation", "b1", 0, 5),
       observation("r1:x", at, "budget_ledger_snapshot", "ledger:r1:x", 10, 5),
       observation("r1:x", at, "budget_commit", "c1", 10, 0)});
  ASSERT_EQ(snapshot.events.size(), 4u);
  const auto& events = snapshot.events;
  EXPECT_EQ(events[0].source_kind, "budget_commit");
  EXPECT_EQ(events[1].source_kind, "budget_ledger_snapshot");
  EXPECT_EQ(events[2].source_kind, "budget_reservation");
  EXPECT_EQ(events[3].source_id, "c2");
  // The first event has no predecessor, so its delta is measured from 0.
  EXPECT_EQ(events[0].delta_spent, 10.0);
  EXPECT_EQ(events[2].delta_spent, 0.0);  // spent fell from 10 to 0
  EXPECT_EQ(events[2].delta_reserved, 0.0);
  // Measured from the event just before, the reservation with spent 0 and reserved 5: spent rises
  // by 30 and not by 20, and reserved falls by 5. A fall in spent is cut off at 0, whereas one in
  // reserved is shown.
  EXPECT_EQ(events[3].delta_spent, 30.0);
  EXPECT_EQ(events[3].delta_reserved, -5.0);
  // Spent and reserved both count: 100 - 10 - 5 leaves 85, with 15 of 100 in use.
  EXPECT_EQ(events[1].remaining, 85.0);
  EXPECT_DOUBLE_EQ(events[1].utilization, 0.15);
  EXPECT_TRUE(events[0].event_id.starts_with("limit_event_"));
  // The status takes over the last event as it is. Its reserved amount is 0, so 100 - 30 leaves 70
  // and the earlier reservation no longer counts.
  EXPECT_EQ(snapshot.limits[0].spent, 30.0);
  EXPECT_EQ(snapshot.limits[0].remaining, 70.0);
}

TEST(LimitEngineSnapshot, ReservationAfterCommitShowsReservedDelta) {
  const auto snapshot = snapshot_of(
      {definition("r1:x", 100)},
      {observation("r1:x", "2026-01-01T10:00:00Z", "budget_commit", "c1", 10, 0),
       observation("r1:x", "2026-01-01T10:01:00Z", "budget_reservation", "b1", 0, 5)});
  // Spent goes from 10 to 0 because the reservation reading carries no spent amount; the delta is
  // 0, not -10.
  EXPECT_EQ(snapshot.events[1].delta_spent, 0.0);
  EXPECT_EQ(snapshot.events[1].delta_reserved, 5.0);
}

TEST(LimitEngineSnapshot, OverTheMaximumClampsUtilization) {
  const auto snapshot = snapshot_of(
      {definition("r1:x", 10)},
      {observation("r1:x", "2026-01-01T10:00:00Z", "budget_ledger_snapshot", "l", 8, 5)});
  // 8 + 5 is 13 of 10, which would be 1.3 with -3 left. Both values are cut at the end of their
  // range, and the forecast then treats the limit as exhausted.
  EXPECT_EQ(snapshot.limits[0].utilization, 1.0);
  EXPECT_EQ(snapshot.limits[0].remaining, 0.0);
  EXPECT_EQ(snapshot.limits[0].forecast.model, "exhausted");
  EXPECT_EQ(snapshot.events[0].utilization, 1.0);
}

TEST(LimitEngineSnapshot, NearestLimitPrefersExhaustedThenSmallestId) {
  // Both limits grow by one per second and have 3600 left.
  const auto growing = [](std::string limit_id) {
    return std::vector<LimitObservation>{
        observation(limit_id, "2026-01-01T10:00:00Z", "budget_commit", "c1", 0, 0),
        observation(limit_id, "2026-01-01T10:01:40Z", "budget_commit", "c2", 100, 0)};
  };
  // r1:b comes first in both lists, so input order would pick it; the equal 3600 seconds are
  // settled by the id instead.
  auto observations = growing("r1:b");
  for (auto& o : growing("r1:a")) observations.push_back(o);
  const auto tie = snapshot_of({definition("r1:b", 3700), definition("r1:a", 3700)}, observations);
  ASSERT_TRUE(tie.nearest_limit.has_value());
  EXPECT_EQ(tie.nearest_limit->limit_id, "r1:a");
  EXPECT_EQ(tie.nearest_limit->seconds_to_limit, 3600.0);

  // 1 of 1 is used up, so the time to this limit is 0 and it wins although its id sorts last.
  observations.push_back(
      observation("r1:c", "2026-01-01T10:00:00Z", "budget_ledger_snapshot", "l", 1, 0));
  const auto exhausted = snapshot_of(
      {definition("r1:b", 3700), definition("r1:a", 3700), definition("r1:c", 1)}, observations);
  EXPECT_EQ(exhausted.nearest_limit->limit_id, "r1:c");
  EXPECT_EQ(exhausted.nearest_limit->seconds_to_limit, 0.0);
}

TEST(LimitEngineSnapshot, UnreadableSpentLeavesNothingRemaining) {
  // r1:a has a rate from its first two readings, then a reading that is not
  // a number; r1:b has a real forecast of 3600 seconds.
  std::vector<LimitObservation> observations = {
      observation("r1:a", "2026-01-01T10:00:00Z", "budget_commit", "c1", 0, 0),
      observation("r1:a", "2026-01-01T10:01:40Z", "budget_commit", "c2", 100, 0),
      observation("r1:a", "2026-01-01T10:02:00Z", "custom", "x", kNaN, 0),
      observation("r1:b", "2026-01-01T10:00:00Z", "budget_commit", "c1", 0, 0),
      observation("r1:b", "2026-01-01T10:01:40Z", "budget_commit", "c2", 100, 0),
  };
  const auto snapshot =
      snapshot_of({definition("r1:a", 3700), definition("r1:b", 3700)}, observations);
  const auto& unreadable = snapshot.limits[0];
  // Subtracting a value that isn't a number gives no number either, and comparisons with the
  // result are false. Remaining has to come out as 0, so that the limit counts as used up and not
  // as having room.
  EXPECT_EQ(unreadable.remaining, 0.0);
  // The unreadable reading at 10:02 has the latest time, so it is the last event across both
  // limits.
  EXPECT_EQ(snapshot.events.back().remaining, 0.0);
  EXPECT_EQ(unreadable.forecast.model, "exhausted");
  ASSERT_TRUE(snapshot.nearest_limit.has_value());
  ASSERT_TRUE(snapshot.nearest_limit->seconds_to_limit.has_value());
  EXPECT_EQ(*snapshot.nearest_limit->seconds_to_limit, 0.0);
  EXPECT_EQ(snapshot.limits[1].forecast.seconds_to_limit, 3600.0);
}

TEST(LimitEngineSnapshot, EventIdsStayTheSameAcrossSnapshots) {
  const auto first = snapshot_of(
      {definition("r1:x", 10)},
      {observation("r1:x", "2026-01-01T10:00:00Z", "budget_ledger_snapshot", "ledger:r1:x", 1, 0)});
  const auto later = snapshot_of(
      {definition("r1:x", 10)},
      {observation("r1:x", "2026-01-01T11:00:00Z", "budget_ledger_snapshot", "ledger:r1:x", 2, 0)},
      "2026-01-01T11:00:00Z");
  // Time and spent differ between the two snapshots, 10:00 with 1 and 11:00 with 2, but limit and
  // source are the same, and so is the id. A changed source kind under the same source id gives
  // another one.
  EXPECT_EQ(first.events[0].event_id, later.events[0].event_id);
  EXPECT_EQ(first.limits[0].forecast.forecast_id, later.limits[0].forecast.forecast_id);
  const auto other_source = snapshot_of(
      {definition("r1:x", 10)},
      {observation("r1:x", "2026-01-01T10:00:00Z", "budget_commit", "ledger:r1:x", 1, 0)});
  EXPECT_NE(first.events[0].event_id, other_source.events[0].event_id);
}

TEST(LimitEngineSnapshot, WritesKindsAndConfidenceByName) {
  auto custom = definition("r1:custom", 10);
  custom.kind = LimitKind::custom("retries");
  EXPECT_EQ(custom.kind.name(), "retries");
  const auto snapshot = snapshot_of({custom, definition("r1:rollouts", 10)}, {});
  const Json written = snapshot.to_json();
  // A custom kind is written as an object holding its name and a built-in one as plain text, so a
  // custom kind that borrows a built-in name can still be told apart.
  EXPECT_EQ(json::write_compact(written["limits"][0]["definition"]["kind"]),
            "{\"custom\":\"retries\"}");
  EXPECT_EQ(written["limits"][1]["definition"]["kind"], "total_rollouts");
  EXPECT_EQ(written["limits"][1]["forecast"]["confidence"], "unknown");
  // A whole number held as a double keeps its decimal point in the text.
  EXPECT_EQ(written["limits"][1]["definition"]["max_value"].dump(), "10.0");
  EXPECT_EQ(confidence_name(ForecastConfidence::Medium), "medium");
}

TEST(LimitSnapshotBuilder, WhatFollowsTheMarkIsTakenBackWhole) {
  // Growing readings of two limits, a second apart or more, so that the
  // forecasts have rates to take back.
  std::vector<LimitObservation> kept;
  // The readings go in already sorted, by time and then limit id, so adding them one by one
  // follows the same sequence that a snapshot reaches by sorting. The seconds run from 10 to 35,
  // which keeps them at two digits.
  for (int i = 0; i < 6; ++i) {
    const std::string at = "2026-01-01T10:00:" + std::to_string(10 + 5 * i) + "Z";
    kept.push_back(observation("r1:a", at, "budget_commit", "c" + std::to_string(i), 3.0 * i, 0));
    kept.push_back(observation("r1:b", at, "budget_commit", "c" + std::to_string(i), 7.0 * i, 1));
  }
  // These would change a lot if they stayed: spent of r1:a falls from 15 to 0 with 9 reserved, and
  // r1:b jumps from 35 to 90.
  const std::vector<LimitObservation> tail_one = {
      observation("r1:a", "2026-01-01T10:01:00Z", "budget_reservation", "b1", 0, 9),
      observation("r1:b", "2026-01-01T10:01:30Z", "budget_commit", "c9", 90, 0)};
  const std::vector<LimitObservation> tail_two = {
      observation("r1:b", "2026-01-01T10:02:00Z", "budget_ledger_snapshot", "ledger:r1:b", 60, 2)};
  const std::vector<LimitDefinition> definitions = {definition("r1:b", 200),
                                                    definition("r1:a", 40)};

  LimitSnapshotBuilder builder("r1", definitions);
  for (const auto& observation : kept) builder.add(observation);
  // The mark sets the point that rewind returns to: the 12 kept readings stay, and what comes
  // after can be taken back.
  builder.mark();
  for (const auto& observation : tail_one) builder.add(observation);
  // The result is dropped. Finishing here checks that a finish before the rewind leaves nothing
  // behind either.
  builder.finish("2026-01-01T10:10:00Z");
  builder.rewind();
  builder.mark();
  for (const auto& observation : tail_two) builder.add(observation);
  const std::string carried = json::write_compact(builder.finish("2026-01-01T10:10:00Z").to_json());

  std::vector<LimitObservation> all = kept;
  all.insert(all.end(), tail_two.begin(), tail_two.end());
  // Comparing the full text covers events, deltas, statuses and forecasts at once: the 12 kept
  // readings and the one in tail_two must look as if tail_one had not been added.
  EXPECT_EQ(carried, json::write_compact(snapshot_of(definitions, all).to_json()));
  // An observation of a limit without a definition leaves no event.
  builder.add(observation("r1:zzz", "2026-01-01T10:03:00Z", "budget_commit", "c10", 1, 0));
  // The count stays at 13, and the builder can still be given a reading after finish.
  EXPECT_EQ(builder.snapshot().events.size(), all.size());
}

}  // namespace
}  // namespace quarn_optimizer_platform::limit_engine
