/*
 * Checks how a limit snapshot's forecast for the generations limit is replaced by one based on how
 * long the run's generations took. Helpers build start and boundary checkpoints at fixed offsets
 * from one base time, and the fixture opens a real run context with room for five generations. Its
 * project method fills a snapshot with a cost limit and a generations limit, applies the phase
 * forecasts to it and hands it back. The tests then compare model, range and nearest limit, and
 * check that the engine's forecast stays where no phase forecast is made.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run/projections.hpp"
#include "platform/base/system.hpp"
#include "platform/base/text.hpp"
#include "support/outcome.hpp"
#include "support/projection_run_context.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace limit_engine = quarn_optimizer_platform::limit_engine;
using limit_engine::ForecastConfidence;
using limit_engine::LimitKind;
using limit_engine::LimitSnapshot;
using limit_engine::LimitStatus;
using quarn_gepa::GepaCursor;
using quarn_gepa::GepaRunContext;
using quarn_gepa::apply_gepa_phase_forecasts;
using quarn_optimizer_platform::workspace::CheckpointSummaryRecord;

// Seconds after 2026-01-01T00:00:00Z as RFC 3339 text.
std::string at(double seconds) {
  // The cast goes from fractional seconds to the clock's own tick, so an offset such as 100.5 is
  // not first rounded to a whole second.
  const auto base = quarn_optimizer_platform::text::parse_rfc3339("2026-01-01T00:00:00Z")->time;
  return quarn_optimizer_platform::text::format_rfc3339(
      base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 std::chrono::duration<double>(seconds)));
}

// A generation's start is told from other checkpoints by its kind and run state together. Two
// starts of one generation share an id here, which the repeated start cases rely on being
// accepted.
CheckpointSummaryRecord start(std::int64_t generation, double seconds) {
  CheckpointSummaryRecord checkpoint;
  checkpoint.checkpoint_id = "start-" + std::to_string(generation);
  checkpoint.checkpoint_kind = "gepa_cursor";
  checkpoint.run_state = "generation_start";
  checkpoint.generation = generation;
  checkpoint.created_at = at(seconds);
  return checkpoint;
}

// Marks the end of a generation: its time less that of the generation's start is one duration
// sample.
CheckpointSummaryRecord boundary(std::int64_t generation, double seconds) {
  CheckpointSummaryRecord checkpoint;
  checkpoint.checkpoint_id = "boundary-" + std::to_string(generation);
  checkpoint.checkpoint_kind = "generation_boundary";
  checkpoint.run_state = "evaluating";
  checkpoint.generation = generation;
  checkpoint.created_at = at(seconds);
  return checkpoint;
}

LimitStatus engine_status(std::string limit_id, LimitKind kind, double remaining,
                          std::optional<double> seconds) {
  LimitStatus status;
  status.definition.limit_id = std::move(limit_id);
  status.definition.kind = kind;
  status.remaining = remaining;
  // Read back from the definition because the parameter was moved from above and no longer holds
  // the id.
  status.forecast.limit_id = status.definition.limit_id;
  status.forecast.model = "engine";
  status.forecast.seconds_to_limit = seconds;
  return status;
}

class PhaseLimitForecastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quarn_optimizer_platform::config::QuarnOptimizerConfig config;
    config.run.run_id = "run-1";
    // The forecast counts the generations left from this value less the cursor's generation, so
    // every expected number below depends on it.
    config.gepa.max_generations = 5;
    auto opened = quarn_test::open_projection_run_context(dir_.path(), std::move(config), clock_);
    ASSERT_OK(opened);
    context_.emplace(std::move(opened).value());
  }

  LimitSnapshot project(std::optional<std::uint64_t> cursor_generation,
                        const std::vector<CheckpointSummaryRecord>& checkpoints, double now,
                        double generations_remaining = 3.0) {
    LimitSnapshot snapshot;
    snapshot.run_id = "run-1";
    // The order matters: the tests read the generations limit as limits[1]. The cost limit's 500
    // seconds lie beyond all expected phase forecasts, so the generations limit becomes the
    // nearest once it has one.
    snapshot.limits = {
        engine_status("run-1:cost_usd", LimitKind::Tag::CostUsd, 1.0, 500.0),
        engine_status("run-1:generations", LimitKind::Tag::Generations, generations_remaining,
                      std::nullopt),
    };
    std::optional<GepaCursor> cursor;
    if (cursor_generation.has_value()) {
      cursor = GepaCursor::new_cursor("run-1");
      cursor->generation = *cursor_generation;
    }
    apply_gepa_phase_forecasts(snapshot, *context_, cursor, checkpoints, at(now));
    return snapshot;
  }

  // Members are destroyed in reverse order, so the context goes before the clock and the directory
  // it was opened with.
  quarn_test::ScratchDir dir_;
  quarn_optimizer_platform::system::ManualClock clock_;
  std::optional<GepaRunContext> context_;
};

TEST_F(PhaseLimitForecastTest, ForecastsFromGenerationDurations) {
  struct Case {
    const char* name;
    std::uint64_t cursor_generation;
    std::vector<CheckpointSummaryRecord> checkpoints;
    double now;
    // The number of durations picks the model: none falls back to elapsed time, one or two use
    // their mean, and three or more use the ar1 model, which adds phi times the last deviation
    // from the mean.
    const char* model;
    ForecastConfidence confidence;
    std::uint64_t samples;
    // The range scales with the estimate: 0.75 and 1.5 times it for the mean model, 0.85 and 1.2
    // times for ar1. For 190 seconds by the mean that gives 142.5 and 285.
    double seconds, low, high;
  };
  // In the first case the durations are 100 and 120, two generations are left and the current one
  // has run 30 seconds: 2 * 110 - 30 = 190. With alternating durations the mean is 20 and the last
  // deviation 10, so one generation gives 20 - 0.8 * 10 = 12. The repeated start gives 3 * 100 -
  // 10 = 290, and the elapsed fallback 3 * 10 - 10 = 20.
  const Case kCases[] = {
      {"two durations: their mean", 3,
       {start(1, 0), start(2, 100), boundary(1, 100), start(3, 220), boundary(2, 220)}, 250,
       "phase_generation_mean", ForecastConfidence::Medium, 2, 190, 142.5, 285},
      {"three durations with no correlation: the mean", 4,
       {start(1, 0), boundary(1, 10), start(2, 10), boundary(2, 30), start(3, 30),
        boundary(3, 60), start(4, 60)},
       60, "phase_generation_ar1", ForecastConfidence::High, 3, 20, 17, 24},
      {"alternating durations: phi held at -0.8", 4,
       {start(1, 0), boundary(1, 10), start(2, 10), boundary(2, 40), start(3, 40),
        boundary(3, 50), start(4, 50), boundary(4, 80), start(4, 80)},
       80, "phase_generation_ar1", ForecastConfidence::High, 4, 12, 10.2, 14.4},
      {"a second start keeps the first for durations, the latest for elapsed", 2,
       {start(1, 0), start(1, 50), boundary(1, 100), start(2, 100), start(2, 120)}, 130,
       "phase_generation_mean", ForecastConfidence::Medium, 1, 290, 217.5, 435},
      {"no durations: elapsed time", 2, {start(2, 100)}, 110, "phase_elapsed_fallback",
       ForecastConfidence::Low, 0, 20, 10, 45},
      {"cursor at the last generation", 5, {start(1, 0)}, 42, "exhausted",
       ForecastConfidence::High, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const LimitSnapshot snapshot = project(c.cursor_generation, c.checkpoints, c.now);
    const auto& forecast = snapshot.limits[1].forecast;
    EXPECT_EQ(forecast.model, c.model);
    EXPECT_EQ(forecast.confidence, c.confidence);
    EXPECT_EQ(forecast.sample_count, c.samples);
    // No expected value is negative, so -1 makes a missing forecast fail.
    EXPECT_DOUBLE_EQ(forecast.seconds_to_limit.value_or(-1), c.seconds);
    EXPECT_DOUBLE_EQ(forecast.seconds_to_limit_low.value_or(-1), c.low);
    EXPECT_DOUBLE_EQ(forecast.seconds_to_limit_high.value_or(-1), c.high);
    // Crossing times round up to whole seconds: a high of 14.4 at 80 is expected at 95.
    EXPECT_EQ(forecast.predicted_crossing_at, at(c.now + std::ceil(c.seconds)));
    EXPECT_EQ(forecast.predicted_crossing_at_high, at(c.now + std::ceil(c.high)));
    EXPECT_FALSE(forecast.rate_per_second.has_value());
    EXPECT_EQ(forecast.limit_id, "run-1:generations");
    EXPECT_EQ(forecast.updated_at, at(c.now));
    EXPECT_EQ(forecast.forecast_id.rfind("limit_forecast_", 0), 0u);
    EXPECT_EQ(forecast.forecast_id.size(), std::string("limit_forecast_").size() + 16);
    ASSERT_TRUE(snapshot.nearest_limit.has_value());
    EXPECT_EQ(snapshot.nearest_limit->limit_id, "run-1:generations");
  }
}

TEST_F(PhaseLimitForecastTest, KeepsTheEngineForecastWhenNoPhaseForecastIsMade) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> cursor_generation;
    double remaining;
    // Tells whether the nearest limit is worked out again. With no cursor the snapshot comes back
    // without one, as project left it.
    bool nearest_recomputed;
  };
  const Case kCases[] = {
      {"started half a second ago", 2, 3.0, true},
      {"no remaining generations", 2, 0.0, true},
      {"no cursor", std::nullopt, 3.0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const LimitSnapshot snapshot =
        project(c.cursor_generation, {start(2, 100)}, 100.5, c.remaining);
    EXPECT_EQ(snapshot.limits[1].forecast.model, "engine");
    EXPECT_EQ(snapshot.nearest_limit.has_value(), c.nearest_recomputed);
    if (c.nearest_recomputed) {
      // The kept engine forecast for generations has no seconds, which leaves the cost limit as
      // the nearest.
      EXPECT_EQ(snapshot.nearest_limit->limit_id, "run-1:cost_usd");
    }
  }
}

TEST(CompletedGenerationDurations, SkipsUnknownStartsAndEmptyDurations) {
  // The value is the helpers' base time, 2026-01-01T00:00:00Z, in Unix seconds, so boundary(1, 30)
  // lasts exactly 30 seconds. The other three are dropped: generation 2 has no start, a boundary
  // at 0 has no length, and one time cannot be parsed.
  const std::map<std::int64_t, double> starts = {{1, 1767225600.0}};
  CheckpointSummaryRecord bad_time = boundary(1, 0);
  bad_time.created_at = "not a time";
  const auto durations = quarn_gepa::completed_generation_durations(
      {boundary(2, 50), boundary(1, 0), bad_time, boundary(1, 30)}, starts);
  EXPECT_EQ(durations, std::vector<double>({30.0}));
}

}  // namespace
