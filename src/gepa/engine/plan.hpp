#pragma once

// The pipeline's plan: how a run is stepped (the serial step or one of the two
// pipelined modes, with their workers, limits and staleness policy), read
// from the configuration alone. It is rebuilt at every step and never stored;
// only its JSON forms are. A header of its own, beneath the run state, so
// that what records a run's configuration reads the plan without the
// scheduler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/config.hpp"

namespace quarn_gepa::engine {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::config::GepaAdaptiveRolloutConcurrencyConfig;
using quarn_optimizer_platform::config::GepaAdaptiveStageWorkersConfig;
using quarn_optimizer_platform::config::GepaPipelineMode;
using quarn_optimizer_platform::config::GepaPipelineWorkers;
using quarn_optimizer_platform::config::GepaSpeculativeCompletionConfig;
using quarn_optimizer_platform::config::GepaStalenessPolicy;

enum class GepaPipelineLane { Propose, Rollout, Evaluate };

// "propose", "rollout", "evaluate".
std::string_view as_str(GepaPipelineLane lane);

enum class GepaStaleItemDisposition { Accept, Discard, Review };

struct GepaStaleItemDecision {
  GepaStaleItemDisposition disposition = GepaStaleItemDisposition::Accept;
  std::string reason;
  std::uint64_t current_pool_version = 0;
  std::uint64_t stale_gap = 0;
};

// Rows per rollout job: the configured chunk size unchanged when set, else
// the adaptive initial limit (when enabled) or the rollout worker count,
// read as 1 when 0 and capped at 128.
std::uint64_t resolved_rollout_chunk_size(std::optional<std::uint64_t> configured,
                                          const quarn_optimizer_platform::config::GepaPipelineConfig& pipeline);

struct GepaSyncSerialPlan {
  // `gepa.rollout_submission_mode` exactly as configured.
  std::string rollout_transport;
};

struct GepaAsyncPipelinePlan {
  GepaPipelineMode mode = GepaPipelineMode::AsyncPipelined;
  std::string rollout_transport;
  GepaStalenessPolicy staleness_policy = GepaStalenessPolicy::Full;
  std::uint64_t delta_max = 0;
  GepaPipelineWorkers workers;
  std::uint64_t max_in_flight_candidates = 0;
  std::uint64_t rollout_chunk_size = 1;
  GepaAdaptiveRolloutConcurrencyConfig adaptive_rollout_concurrency;
  GepaAdaptiveStageWorkersConfig adaptive_stage_workers;
  GepaSpeculativeCompletionConfig speculative_completion;

  // Refuses "async_pipelined" with a staleness policy other than full.
  static Result<GepaAsyncPipelinePlan> from_config(
      GepaPipelineMode mode, const quarn_optimizer_platform::config::GepaPipelineConfig& pipeline,
      std::string rollout_transport, std::optional<std::uint64_t> rollout_chunk_size);

  // What happens to a work item produced against `parent_pool_version`.
  GepaStaleItemDecision stale_item_disposition(std::uint64_t parent_pool_version,
                                               std::uint64_t current_pool_version) const;

  // The eleven-key metadata object.
  Json metadata() const;
};

class GepaPipelineRuntimePlan {
 public:
  static Result<GepaPipelineRuntimePlan> from_config(
      const quarn_optimizer_platform::config::QuarnOptimizerConfig& config);

  explicit GepaPipelineRuntimePlan(GepaSyncSerialPlan plan) : plan_(std::move(plan)) {}
  explicit GepaPipelineRuntimePlan(GepaAsyncPipelinePlan plan) : plan_(std::move(plan)) {}

  bool is_serial() const { return std::holds_alternative<GepaSyncSerialPlan>(plan_); }
  // "sync_serial" for the serial plan, else the asynchronous plan's mode.
  GepaPipelineMode mode() const;
  // Present exactly for the two pipelined modes.
  const GepaAsyncPipelinePlan* async_plan() const { return std::get_if<GepaAsyncPipelinePlan>(&plan_); }
  GepaAsyncPipelinePlan* async_plan() { return std::get_if<GepaAsyncPipelinePlan>(&plan_); }
  const GepaSyncSerialPlan* serial_plan() const { return std::get_if<GepaSyncSerialPlan>(&plan_); }

  // The serial plan shows five fixed keys, the asynchronous plan eleven.
  Json metadata() const;

 private:
  std::variant<GepaSyncSerialPlan, GepaAsyncPipelinePlan> plan_;
};

// The resolved pipeline object recorded with the run's initial snapshots and
// written into run results. It never fails: a plan the configuration cannot
// build falls back to the configured values.
Json resolved_pipeline_value(const quarn_optimizer_platform::config::QuarnOptimizerConfig& config);

}  // namespace quarn_gepa::engine
