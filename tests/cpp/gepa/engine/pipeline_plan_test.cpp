/*
 * Checks how pipeline settings become a runtime plan, and how the same settings are reported as
 * resolved JSON. GepaPipelineRuntimePlan::from_config either yields a serial plan, yields an
 * asynchronous plan reached through async_plan(), or refuses the config with an error.
 * resolved_pipeline_value reads the config directly, so it still answers when the plan is refused.
 * The last test asks the asynchronous plan what to do with work whose parent pool version has
 * fallen behind.
 */
#include <string>

#include <gtest/gtest.h>

#include "gepa/engine/plan.hpp"
#include "support/outcome.hpp"

namespace {

using quarn_gepa::engine::GepaPipelineRuntimePlan;
using quarn_gepa::engine::GepaStaleItemDisposition;
using quarn_gepa::engine::resolved_pipeline_value;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::config::GepaPipelineMode;
using quarn_optimizer_platform::config::GepaStalenessPolicy;
using quarn_optimizer_platform::config::QuarnOptimizerConfig;

// The worker counts are in the order propose, rollout, evaluate. They differ from each other, from
// the in-flight limit of 9 and from the serial value of 1, so a swapped or ignored setting shows
// up in the expectations.
QuarnOptimizerConfig config_with(std::optional<GepaPipelineMode> mode,
                                 GepaStalenessPolicy policy = GepaStalenessPolicy::Full) {
  auto config = QuarnOptimizerConfig::default_value();
  config.gepa.pipeline.mode = mode;
  config.gepa.pipeline.staleness_policy = policy;
  config.gepa.pipeline.workers = {3, 7, 2};
  config.gepa.pipeline.max_in_flight_candidates = 9;
  return config;
}

TEST(PipelinePlanTest, SerialPlanShowsOneOfEverything) {
  struct Case {
    const char* name;
    std::optional<GepaPipelineMode> mode;
    bool specified;
  };
  // An absent mode resolves to sync_serial; the two rows differ only in mode_specified, which
  // records whether the user chose it.
  const Case kCases[] = {{"mode absent", std::nullopt, false},
                         {"mode sync_serial", GepaPipelineMode::SyncSerial, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = config_with(c.mode);
    // The transport text is reported exactly as configured, with its spaces and capital kept.
    config.gepa.rollout_submission_mode = " Async ";
    ASSERT_OK_AND_ASSIGN(auto plan, GepaPipelineRuntimePlan::from_config(config));
    EXPECT_TRUE(plan.is_serial());
    EXPECT_EQ(plan.mode(), GepaPipelineMode::SyncSerial);
    // The configured 3, 7, 2 workers and 9 in-flight candidates are overridden here: a serial plan
    // reports one of each and adaptive concurrency as disabled.
    EXPECT_EQ(plan.metadata(), Json::parse(R"({
      "mode": "sync_serial", "rollout_transport": " Async ", "max_in_flight_candidates": 1,
      "workers": {"propose": 1, "rollout": 1, "evaluate": 1},
      "adaptive_rollout_concurrency": {"enabled": false}})"));
    const Json resolved = resolved_pipeline_value(config);
    // The exact key count makes an added or dropped field fail here, even if no other line names
    // it.
    EXPECT_EQ(resolved.size(), 7u);
    EXPECT_EQ(resolved["mode"], "sync_serial");
    EXPECT_EQ(resolved["mode_specified"], c.specified);
    EXPECT_EQ(resolved["max_in_flight_candidates"], 1);
    EXPECT_EQ(resolved["workers"], Json::parse(R"({"propose": 1, "rollout": 1, "evaluate": 1})"));
    EXPECT_EQ(resolved["proposals_per_generation"], config.gepa.proposals_per_generation);
  }
}

TEST(PipelinePlanTest, AsynchronousPlanCopiesTheSettings) {
  auto config = config_with(GepaPipelineMode::FlashEvolve, GepaStalenessPolicy::Guarded);
  ASSERT_OK_AND_ASSIGN(auto plan, GepaPipelineRuntimePlan::from_config(config));
  ASSERT_NE(plan.async_plan(), nullptr);
  EXPECT_EQ(plan.mode(), GepaPipelineMode::FlashEvolve);
  const Json metadata = plan.metadata();
  EXPECT_EQ(metadata.size(), 11u);
  EXPECT_EQ(metadata["mode"], "flash_evolve");
  EXPECT_EQ(metadata["staleness_policy"], "guarded");
  EXPECT_EQ(metadata["workers"], Json::parse(R"({"propose": 3, "rollout": 7, "evaluate": 2})"));
  EXPECT_EQ(metadata["max_in_flight_candidates"], 9);
  // config_with leaves the chunk size, overload codes and alpha alone, so 50, 408 and 0.25 come
  // from the default config, and changing those defaults breaks this test.
  EXPECT_EQ(metadata["rollout_chunk_size"], 50);
  EXPECT_EQ(metadata["lanes"], Json::parse(R"(["propose", "rollout", "evaluate"])"));
  EXPECT_EQ(metadata["adaptive_rollout_concurrency"]["overload_status_codes"][0], 408);
  EXPECT_EQ(metadata["speculative_completion"]["alpha"], 0.25);
  EXPECT_EQ(resolved_pipeline_value(config).size(), 13u);
}

TEST(PipelinePlanTest, ChunkSizeResolution) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> configured;
    bool adaptive;
    std::uint64_t rollout_workers;
    std::uint64_t expected;
  };
  // A configured chunk size wins and is not capped, so 500 stays 500. Otherwise adaptive
  // concurrency supplies its initial value of 50. With neither, the rollout worker count is used,
  // held between 1 and 128: 200 becomes 128 and 0 becomes 1.
  const Case kCases[] = {
      {"adaptive initial", std::nullopt, true, 7, 50},
      {"workers capped", std::nullopt, false, 200, 128},
      {"workers exactly at the cap", std::nullopt, false, 128, 128},
      {"no workers", std::nullopt, false, 0, 1},
      {"configured beyond the cap", 500, true, 7, 500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = config_with(GepaPipelineMode::AsyncPipelined);
    config.gepa.rollout_chunk_size = c.configured;
    config.gepa.pipeline.adaptive_rollout_concurrency.enabled = c.adaptive;
    config.gepa.pipeline.workers.rollout = c.rollout_workers;
    ASSERT_OK_AND_ASSIGN(auto plan, GepaPipelineRuntimePlan::from_config(config));
    EXPECT_EQ(plan.async_plan()->rollout_chunk_size, c.expected);
  }
}

TEST(PipelinePlanTest, AsyncPipelinedRefusesANonFullPolicyButStillResolves) {
  auto config = config_with(GepaPipelineMode::AsyncPipelined, GepaStalenessPolicy::Guarded);
  const auto plan = GepaPipelineRuntimePlan::from_config(config);
  // Must be an assert, since error() is read next and has meaning only on a failed result.
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().kind(), ErrorKind::Config);
  EXPECT_EQ(plan.error().message(),
            "gepa.pipeline.staleness_policy = Guarded is reserved for flash_evolve; use full with "
            "async_pipelined");
  const Json resolved = resolved_pipeline_value(config);
  // This mode reports 6 fields, against 13 for flash_evolve, and keeps the configured workers and
  // in-flight limit instead of the serial ones.
  EXPECT_EQ(resolved.size(), 6u);
  EXPECT_EQ(resolved["mode"], "async_pipelined");
  EXPECT_EQ(resolved["mode_specified"], true);
  EXPECT_EQ(resolved["max_in_flight_candidates"], 9);
  EXPECT_EQ(resolved["workers"]["rollout"], 7);
  EXPECT_EQ(resolved["adaptive_rollout_concurrency"]["initial"], 50);
}

TEST(PipelinePlanTest, StaleItemDisposition) {
  struct Case {
    const char* name;
    GepaPipelineMode mode;
    GepaStalenessPolicy policy;
    std::uint64_t parent;
    std::uint64_t current;
    GepaStaleItemDisposition disposition;
    const char* reason;
    std::uint64_t gap;
  };
  // The gap is the current version minus the parent's. With a delta of 2, guarded accepts 5 - 3 =
  // 2 and discards 5 - 2 = 3. Reflective sends even a gap of 1 to review, and full accepts a gap
  // of 50. A parent newer than the pool, 9 against 5, gives gap 0; the versions are unsigned, so a
  // plain subtraction would wrap to a huge gap.
  const Case kCases[] = {
      {"guarded within delta", GepaPipelineMode::FlashEvolve, GepaStalenessPolicy::Guarded, 3, 5,
       GepaStaleItemDisposition::Accept, "staleness policy accepts stale item", 2},
      {"guarded beyond delta", GepaPipelineMode::FlashEvolve, GepaStalenessPolicy::Guarded, 2, 5,
       GepaStaleItemDisposition::Discard, "stale gap 3 exceeds guarded delta_max 2", 3},
      {"reflective current", GepaPipelineMode::FlashEvolve, GepaStalenessPolicy::Reflective, 5, 5,
       GepaStaleItemDisposition::Accept, "item is current", 0},
      {"reflective stale", GepaPipelineMode::FlashEvolve, GepaStalenessPolicy::Reflective, 4, 5,
       GepaStaleItemDisposition::Review, "stale item requires reflective review", 1},
      {"newer parent", GepaPipelineMode::FlashEvolve, GepaStalenessPolicy::Guarded, 9, 5,
       GepaStaleItemDisposition::Accept, "item is current", 0},
      {"async pipelined accepts all", GepaPipelineMode::AsyncPipelined, GepaStalenessPolicy::Full, 0,
       50, GepaStaleItemDisposition::Accept, "staleness policy accepts stale item", 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = config_with(c.mode, c.policy);
    // Set for every row, so the reflective and full rows also show that the delta does not decide
    // their outcome.
    config.gepa.pipeline.delta_max = 2;
    ASSERT_OK_AND_ASSIGN(auto plan, GepaPipelineRuntimePlan::from_config(config));
    const auto decision = plan.async_plan()->stale_item_disposition(c.parent, c.current);
    EXPECT_EQ(decision.disposition, c.disposition);
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.stale_gap, c.gap);
    EXPECT_EQ(decision.current_pool_version, c.current);
  }
}

}  // namespace
