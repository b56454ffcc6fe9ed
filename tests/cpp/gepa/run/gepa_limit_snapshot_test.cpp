/*
 * Checks how GEPA's generation and candidate limits are derived from the run config, and how
 * spending against them is read from checkpoints and the cursor. The tests climb from
 * append_gepa_search_limits, which fills an input handed to it, through
 * project_gepa_limit_snapshot_with, which reads a workspace and takes its cursor loader as an
 * argument, to the estimate event made from such a snapshot. open() has to run before a test
 * touches context_, and time moves only where a test advances the manual clock.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run/projections.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/checkpoints.hpp"
#include "platform/configured_limits.hpp"
#include "platform/limits.hpp"
#include "support/outcome.hpp"
#include "support/projection_run_context.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace limit_engine = quarn_optimizer_platform::limit_engine;
namespace limits = quarn_optimizer_platform::limits;
namespace workspace = quarn_optimizer_platform::workspace;
using limit_engine::LimitEngineInput;
using limit_engine::LimitKind;
using quarn_gepa::GepaCursor;
using quarn_gepa::GepaRunContext;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::json::write_compact;
using workspace::CheckpointSummaryRecord;

class GepaLimitSnapshotTest : public ::testing::Test {
 protected:
  void open(std::uint64_t max_generations, std::uint64_t proposals) {
    quarn_optimizer_platform::config::QuarnOptimizerConfig config;
    config.run.run_id = "run-1";
    config.gepa.max_generations = max_generations;
    config.gepa.proposals_per_generation = proposals;
    auto opened = quarn_test::open_projection_run_context(dir_.path(), std::move(config), clock_);
    ASSERT_OK(opened);
    context_.emplace(std::move(opened).value());
  }

  // The observations as "limit kind source_kind source_id spent" lines.
  static std::vector<std::string> observed(const LimitEngineInput& input) {
    // Keeps the input's order and joins limit id, timestamp, source kind, source id and spent, so
    // one vector comparison checks both content and order.
    std::vector<std::string> lines;
    for (const auto& observation : input.observations) {
      lines.push_back(observation.limit_id + " " + observation.timestamp + " " +
                      observation.source_kind + " " + observation.source_id + " " +
                      quarn_optimizer_platform::json::format_float(observation.spent));
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the context goes before the clock and the directory
  // it was opened with. Keep context_ last.
  quarn_test::ScratchDir dir_;
  quarn_optimizer_platform::system::ManualClock clock_;
  std::optional<GepaRunContext> context_;
};

TEST_F(GepaLimitSnapshotTest, SearchLimitMaxima) {
  struct Case {
    const char* name;
    std::uint64_t max_generations, proposals;
    double generations, candidates;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The generation maximum is max_generations raised to at least 1. The candidate maximum is
  // max_generations * proposals + 1 for the seed, with proposals raised to at least 1 but
  // generations taken as they are: 0 * 3 + 1 = 1, 2 * 1 + 1 = 3, 2 * 4 + 1 = 9. In the last row
  // kMax / 2 * 3 does not fit in 64 bits, so the product must stop at kMax instead of wrapping to
  // a lower limit.
  const Case kCases[] = {
      {"no generations", 0, 3, 1, 1},
      {"no proposals count as one", 2, 0, 2, 3},
      {"two of four", 2, 4, 2, 9},
      {"overflow saturates without the seed", kMax / 2, 3, static_cast<double>(kMax / 2),
       static_cast<double>(kMax)},
  };
  open(2, 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    context_->config.gepa.max_generations = c.max_generations;
    context_->config.gepa.proposals_per_generation = c.proposals;
    // A new input for each row, so the count and indexes below speak of this row alone. With no
    // checkpoints and no cursor there is no spending to observe.
    LimitEngineInput input;
    quarn_gepa::append_gepa_search_limits(input, *context_, "2026-01-01T00:00:00Z", {},
                                          std::nullopt);
    ASSERT_EQ(input.definitions.size(), 2u);
    EXPECT_EQ(input.definitions[0].max_value, c.generations);
    EXPECT_EQ(input.definitions[1].max_value, c.candidates);
    EXPECT_TRUE(input.observations.empty());
  }
}

TEST_F(GepaLimitSnapshotTest, DefinitionsAndObservations) {
  open(2, 4);
  CheckpointSummaryRecord with_generation;
  with_generation.checkpoint_id = "cp-1";
  with_generation.generation = 1;
  with_generation.candidate_count = 3;
  with_generation.created_at = "2026-01-01T00:00:01Z";
  // generation stays unset, which is not the same as zero: this checkpoint yields a candidates
  // observation but none for generations.
  CheckpointSummaryRecord without_generation;
  without_generation.checkpoint_id = "cp-2";
  without_generation.candidate_count = 4;
  without_generation.created_at = "2026-01-01T00:00:02Z";
  GepaCursor cursor = GepaCursor::new_cursor("run-1");
  cursor.generation = 2;
  // Plain numbers will do as elements because the array's length is what gets counted: five
  // elements give 5.0 spent.
  cursor.candidates = Json::array({1, 2, 3, 4, 5});

  // The timestamp passed here marks the cursor's observations; those from checkpoints carry their
  // own created_at.
  LimitEngineInput input;
  quarn_gepa::append_gepa_search_limits(input, *context_, "2026-01-01T00:00:09Z",
                                        {with_generation, without_generation}, cursor);
  ASSERT_EQ(input.definitions.size(), 2u);
  const auto& generations = input.definitions[0];
  EXPECT_EQ(write_compact(generations.to_json()),
            R"({"hard":true,"kind":"generations","limit_id":"run-1:generations","max_value":2.0,)"
            R"("metadata":{"algorithm":"gepa","source":{"configured_by":"gepa.max_generations"}},)"
            R"("run_id":"run-1","schema_version":"limit_engine.v1","scope":"run",)"
            R"("source":"gepa_config","stop_policy":"gepa_search_plan"})");
  const auto& candidates = input.definitions[1];
  EXPECT_EQ(candidates.limit_id, "run-1:candidates");
  EXPECT_FALSE(candidates.hard);
  // The metadata holds the inputs of the maximum, so it can be retraced as 2 * 4 + 1 = 9.
  EXPECT_EQ(write_compact(Json(candidates.metadata.at("source"))),
            R"({"configured_by":"gepa.max_generations * gepa.proposals_per_generation + seed",)"
            R"("max_generations":2,"proposals_per_generation":4,"seed_candidates":1})");
  // Checkpoints come first, in the order given, then the cursor. Within one source, generations
  // come before candidates.
  EXPECT_EQ(observed(input),
            (std::vector<std::string>{
                "run-1:generations 2026-01-01T00:00:01Z checkpoint cp-1 1.0",
                "run-1:candidates 2026-01-01T00:00:01Z checkpoint cp-1 3.0",
                "run-1:candidates 2026-01-01T00:00:02Z checkpoint cp-2 4.0",
                "run-1:generations 2026-01-01T00:00:09Z gepa_cursor "
                "cursor:run-1:current:generation 2.0",
                "run-1:candidates 2026-01-01T00:00:09Z gepa_cursor "
                "cursor:run-1:current:candidates 5.0",
            }));

  // A candidates value that is not an array counts as zero and still gives an observation. It is
  // the last one appended, which is why back() finds it.
  cursor.candidates = Json::object();
  LimitEngineInput not_an_array;
  quarn_gepa::append_gepa_search_limits(not_an_array, *context_, "2026-01-01T00:00:09Z", {},
                                        cursor);
  EXPECT_EQ(observed(not_an_array).back(),
            "run-1:candidates 2026-01-01T00:00:09Z gepa_cursor "
            "cursor:run-1:current:candidates 0.0");
}

TEST_F(GepaLimitSnapshotTest, ProjectsFromTheWorkspace) {
  open(3, 1);
  const auto no_cursor = [](workspace::WorkspaceStore&,
                            std::string_view) -> Result<std::optional<GepaCursor>> {
    return std::optional<GepaCursor>();
  };
  // Has to run before anything is recorded in the workspace: with no limits stored and no cursor
  // found, the projection must report an invariant error, not return an empty snapshot.
  const auto missing =
      quarn_gepa::project_gepa_limit_snapshot_with(context_->workspace, *context_, no_cursor);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error_code(), "quarn_optimizer_invariant_error");

  const auto& gepa = context_->config.gepa;
  const auto estimates = quarn_optimizer_platform::configured_limits::
      GepaRuntimeEffectBudgetEstimates::from_config(gepa, 600);
  ASSERT_OK(quarn_optimizer_platform::workspace::record_run_limits(
      context_->workspace,
      limits::run_limits_for_run("run-1", "out/run-1",
                                 quarn_optimizer_platform::configured_limits::gepa_budget_settings(gepa),
                                 estimates.proposer, estimates.rollout, clock_)));
  quarn_optimizer_platform::checkpoints::CheckpointInput checkpoint;
  checkpoint.checkpoint_kind = "gepa_cursor";
  checkpoint.status = "ok";
  checkpoint.run_state = "generation_start";
  checkpoint.sequence_number = 1;
  // The checkpoint lags behind the cursor returned below, generation 1 against 3, so a spent value
  // of 3.0 shows that the cursor was counted.
  checkpoint.generation = 1;
  checkpoint.candidate_count = 2;
  checkpoint.usage = Json::object();
  checkpoint.snapshot = Json::object();
  ASSERT_OK(quarn_optimizer_platform::workspace::record_checkpoint(
      context_->workspace, "run-1",
      quarn_optimizer_platform::checkpoints::CheckpointRecord::from_input(checkpoint, clock_)));

  int loads = 0;
  const auto with_cursor = [&](workspace::WorkspaceStore&,
                               std::string_view run_id) -> Result<std::optional<GepaCursor>> {
    // The count checks that one projection loads the cursor exactly once.
    ++loads;
    GepaCursor cursor = GepaCursor::new_cursor(std::string(run_id));
    cursor.generation = 3;
    return std::optional<GepaCursor>(cursor);
  };
  ASSERT_OK_AND_ASSIGN(auto snapshot, quarn_gepa::project_gepa_limit_snapshot_with(
                                          context_->workspace, *context_, with_cursor));
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(snapshot.run_id, "run-1");
  // Looked up by id, so the test does not depend on the order of the list. The pointer refers into
  // snapshot.limits and holds only while snapshot is left unchanged.
  const limit_engine::LimitStatus* generations = nullptr;
  for (const auto& status : snapshot.limits) {
    if (status.definition.limit_id == "run-1:generations") generations = &status;
  }
  ASSERT_NE(generations, nullptr);
  EXPECT_EQ(generations->spent, 3.0);
  // The cursor at the last generation leaves nothing remaining, so the
  // engine's forecast stays.
  EXPECT_EQ(generations->remaining, 0.0);
  EXPECT_EQ(generations->forecast.forecast_id,
            limit_engine::limit_forecast_id("run-1:generations", snapshot.generated_at));
}

TEST_F(GepaLimitSnapshotTest, EstimateEventFromAProjectedPhaseForecast) {
  open(3, 1);
  const auto& gepa = context_->config.gepa;
  const auto estimates = quarn_optimizer_platform::configured_limits::
      GepaRuntimeEffectBudgetEstimates::from_config(gepa, 600);
  ASSERT_OK(quarn_optimizer_platform::workspace::record_run_limits(
      context_->workspace,
      limits::run_limits_for_run("run-1", "out/run-1",
                                 quarn_optimizer_platform::configured_limits::gepa_budget_settings(gepa),
                                 estimates.proposer, estimates.rollout, clock_)));
  quarn_optimizer_platform::checkpoints::CheckpointInput checkpoint;
  checkpoint.checkpoint_kind = "gepa_cursor";
  checkpoint.status = "ok";
  checkpoint.run_state = "generation_start";
  checkpoint.sequence_number = 1;
  checkpoint.generation = 1;
  checkpoint.candidate_count = 1;
  checkpoint.usage = Json::object();
  checkpoint.snapshot = Json::object();
  ASSERT_OK(quarn_optimizer_platform::workspace::record_checkpoint(
      context_->workspace, "run-1",
      quarn_optimizer_platform::checkpoints::CheckpointRecord::from_input(checkpoint, clock_)));
  // Must come after the checkpoint is built with clock_ and before the projection, since these 30
  // s are the elapsed phase time that the forecast is worked out from.
  clock_.advance(std::chrono::seconds(30));

  const auto at_generation_one = [](workspace::WorkspaceStore&, std::string_view run_id)
      -> Result<std::optional<GepaCursor>> {
    GepaCursor cursor = GepaCursor::new_cursor(std::string(run_id));
    // Two of the three generations are still ahead, so unlike in ProjectsFromTheWorkspace there is
    // something left to forecast.
    cursor.generation = 1;
    return std::optional<GepaCursor>(cursor);
  };
  // This context has no earlier estimate to compare with, so the first one is emitted at once.
  // Passing the projection as a callback lets the test supply its own cursor loader.
  ASSERT_OK(quarn_gepa::emit_limit_estimate_update_if_major_with(
      *context_, 1, [&](GepaRunContext& run) {
        return quarn_gepa::project_gepa_limit_snapshot_with(run.workspace, run,
                                                            at_generation_one);
      }));
  const auto& events = context_->events.records();
  ASSERT_FALSE(events.empty());
  // The estimate is the newest record, and estimate events keep their fields in memory after being
  // stored, so nearest can be read without going to the feed.
  const Json& nearest = events.back().fields["nearest"];
  EXPECT_EQ(nearest["limit_id"], "run-1:generations");
  EXPECT_EQ(nearest["forecast"]["model"], "phase_elapsed_fallback");
  // 30 s into generation 1 of 3: two generations of 30 s less the 30 s spent.
  EXPECT_EQ(nearest["forecast"]["seconds_to_limit"], 30.0);
  EXPECT_EQ(nearest["forecast"]["confidence"], "low");
}

}  // namespace
