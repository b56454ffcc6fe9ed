/*
 * Turns the pipeline settings into a serial or an asynchronous plan, and either plan into JSON.
 * GepaPipelineRuntimePlan::from_config picks the kind by mode and passes the pipelined modes to
 * GepaAsyncPipelinePlan::from_config, the step that can refuse a configuration. The plan holds
 * copies of the settings, so later questions about mode, metadata or stale items are answered
 * without the configuration. resolved_pipeline_value takes the same path but records the raw
 * settings when the plan is refused.
 */
#include "gepa/engine/plan.hpp"

#include <fmt/format.h>

namespace quarn_gepa::engine {

namespace config = quarn_optimizer_platform::config;
using quarn_optimizer_platform::OptimizerError;

namespace {

// A larger automatic chunk would make one rollout job outlive most leases.
constexpr std::uint64_t kMaxAutomaticChunkSize = 128;

// Shared by both metadata forms and the fallback record, so the workers object has the same three
// keys in each.
Json workers_value(const GepaPipelineWorkers& workers) {
  Json value = Json::object();
  value["propose"] = workers.propose;
  value["rollout"] = workers.rollout;
  value["evaluate"] = workers.evaluate;
  return value;
}

Json adaptive_rollout_value(const GepaAdaptiveRolloutConcurrencyConfig& adaptive) {
  Json value = Json::object();
  value["enabled"] = adaptive.enabled;
  value["initial"] = adaptive.initial;
  value["min"] = adaptive.min;
  value["max"] = adaptive.max;
  value["increase_step"] = adaptive.increase_step;
  value["decrease_step"] = adaptive.decrease_step;
  value["increase_after_successes"] = adaptive.increase_after_successes;
  // Starting from an explicit array keeps an empty code list as [] instead of null.
  Json codes = Json::array();
  for (const std::uint16_t code : adaptive.overload_status_codes) codes.push_back(code);
  value["overload_status_codes"] = std::move(codes);
  return value;
}

Json adaptive_stage_workers_value(const GepaAdaptiveStageWorkersConfig& adaptive) {
  Json value = Json::object();
  value["enabled"] = adaptive.enabled;
  value["min"] = adaptive.min;
  value["max"] = adaptive.max;
  value["backlog_threshold"] = adaptive.backlog_threshold;
  value["stale_gap_threshold"] = adaptive.stale_gap_threshold;
  return value;
}

Json speculative_completion_value(const GepaSpeculativeCompletionConfig& speculative) {
  Json value = Json::object();
  value["enabled"] = speculative.enabled;
  // JSON has no NaN or infinity, so a non-finite alpha is written as null.
  value["alpha"] = quarn_optimizer_platform::json::finite_or_null(speculative.alpha);
  return value;
}

}  // namespace

std::string_view as_str(GepaPipelineLane lane) {
  switch (lane) {
    case GepaPipelineLane::Propose: return "propose";
    case GepaPipelineLane::Rollout: return "rollout";
    case GepaPipelineLane::Evaluate: return "evaluate";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of the
  // three lanes.
  return "propose";
}

std::uint64_t resolved_rollout_chunk_size(std::optional<std::uint64_t> configured,
                                          const config::GepaPipelineConfig& pipeline) {
  // The floor and the cap below apply to automatic sizes only: a configured 500 stays 500, while
  // 500 rollout workers give 128.
  if (configured) return *configured;
  // With adaptive concurrency on, an initial limit of 16 and 64 workers, the chunk is 16; with it
  // off, 64.
  std::uint64_t base = pipeline.adaptive_rollout_concurrency.enabled
                           ? pipeline.adaptive_rollout_concurrency.initial
                           : pipeline.workers.rollout;
  if (base == 0) base = 1;
  if (base > kMaxAutomaticChunkSize) base = kMaxAutomaticChunkSize;
  return base;
}

Result<GepaAsyncPipelinePlan> GepaAsyncPipelinePlan::from_config(
    GepaPipelineMode mode, const config::GepaPipelineConfig& pipeline,
    std::string rollout_transport, std::optional<std::uint64_t> rollout_chunk_size) {
  // Only async_pipelined is held to the full policy; flash_evolve takes any policy here, and
  // stale_item_disposition applies the others in that mode alone.
  if (mode == GepaPipelineMode::AsyncPipelined &&
      pipeline.staleness_policy != GepaStalenessPolicy::Full) {
    return OptimizerError::config(fmt::format(
        "gepa.pipeline.staleness_policy = {} is reserved for flash_evolve; use full with "
        "async_pipelined",
        config::display_name(pipeline.staleness_policy)));
  }
  GepaAsyncPipelinePlan plan;
  plan.mode = mode;
  plan.rollout_transport = std::move(rollout_transport);
  plan.staleness_policy = pipeline.staleness_policy;
  plan.delta_max = pipeline.delta_max;
  plan.workers = pipeline.workers;
  plan.max_in_flight_candidates = pipeline.max_in_flight_candidates;
  plan.adaptive_rollout_concurrency = pipeline.adaptive_rollout_concurrency;
  plan.adaptive_stage_workers = pipeline.adaptive_stage_workers;
  plan.speculative_completion = pipeline.speculative_completion;
  // The chunk size is resolved once, here, so the plan and its metadata carry the effective number
  // and not the optional setting.
  plan.rollout_chunk_size = resolved_rollout_chunk_size(rollout_chunk_size, pipeline);
  return plan;
}

// Measures how many pool versions the item lags behind, then lets mode and policy decide. The
// reason text is filled in on every branch, and the gap and current version are returned with it.
GepaStaleItemDecision GepaAsyncPipelinePlan::stale_item_disposition(
    std::uint64_t parent_pool_version, std::uint64_t current_pool_version) const {
  GepaStaleItemDecision decision;
  decision.current_pool_version = current_pool_version;
  // The versions are unsigned, so subtracting a newer parent would wrap to a huge gap; that case
  // counts as 0.
  decision.stale_gap =
      current_pool_version > parent_pool_version ? current_pool_version - parent_pool_version : 0;
  const bool flash = mode == GepaPipelineMode::FlashEvolve;
  // Reflective sends any gap of 1 or more to review and does not consult delta_max.
  if (flash && staleness_policy == GepaStalenessPolicy::Reflective && decision.stale_gap >= 1) {
    decision.disposition = GepaStaleItemDisposition::Review;
    decision.reason = "stale item requires reflective review";
  } else if (flash && staleness_policy == GepaStalenessPolicy::Guarded &&
             decision.stale_gap > delta_max) {
    // The comparison is strict: with delta_max 2, a gap of 2 is still accepted and a gap of 3 is
    // discarded.
    decision.disposition = GepaStaleItemDisposition::Discard;
    decision.reason =
        fmt::format("stale gap {} exceeds guarded delta_max {}", decision.stale_gap, delta_max);
  } else {
    // Full policy, modes other than flash_evolve, guarded gaps within the limit and current items
    // all end here; only the reason tells a stale item from a current one.
    decision.disposition = GepaStaleItemDisposition::Accept;
    decision.reason =
        decision.stale_gap >= 1 ? "staleness policy accepts stale item" : "item is current";
  }
  return decision;
}

Json GepaAsyncPipelinePlan::metadata() const {
  Json value = Json::object();
  value["mode"] = std::string(config::to_text(mode));
  value["rollout_transport"] = rollout_transport;
  value["staleness_policy"] = std::string(config::to_text(staleness_policy));
  value["delta_max"] = delta_max;
  value["workers"] = workers_value(workers);
  value["max_in_flight_candidates"] = max_in_flight_candidates;
  value["rollout_chunk_size"] = rollout_chunk_size;
  value["adaptive_rollout_concurrency"] = adaptive_rollout_value(adaptive_rollout_concurrency);
  value["adaptive_stage_workers"] = adaptive_stage_workers_value(adaptive_stage_workers);
  value["speculative_completion"] = speculative_completion_value(speculative_completion);
  // The lane list is fixed and does not depend on the worker counts.
  value["lanes"] = Json::array({std::string(as_str(GepaPipelineLane::Propose)),
                                std::string(as_str(GepaPipelineLane::Rollout)),
                                std::string(as_str(GepaPipelineLane::Evaluate))});
  return value;
}

Result<GepaPipelineRuntimePlan> GepaPipelineRuntimePlan::from_config(
    const config::QuarnOptimizerConfig& run_config) {
  const auto& gepa = run_config.gepa;
  const auto mode = gepa.pipeline.mode;
  // The mode is optional. An unset one equals neither value and falls through to the serial plan,
  // so the dereference below runs only when a mode is set.
  if (mode == GepaPipelineMode::AsyncPipelined || mode == GepaPipelineMode::FlashEvolve) {
    QUARN_TRY(auto plan, GepaAsyncPipelinePlan::from_config(*mode, gepa.pipeline,
                                                            gepa.rollout_submission_mode,
                                                            gepa.rollout_chunk_size));
    return GepaPipelineRuntimePlan(std::move(plan));
  }
  // The serial plan takes just the transport and does not look at the staleness policy, so this
  // path cannot be refused.
  return GepaPipelineRuntimePlan(GepaSyncSerialPlan{gepa.rollout_submission_mode});
}

// The serial plan stores no mode of its own; holding that alternative is what means sync_serial.
GepaPipelineMode GepaPipelineRuntimePlan::mode() const {
  if (const auto* plan = async_plan()) return plan->mode;
  return GepaPipelineMode::SyncSerial;
}

Json GepaPipelineRuntimePlan::metadata() const {
  if (const auto* plan = async_plan()) return plan->metadata();
  // A serial run has one of everything, whatever the pipeline settings say.
  Json value = Json::object();
  value["mode"] = std::string(config::to_text(GepaPipelineMode::SyncSerial));
  // The asynchronous case has returned above, so the variant holds the serial plan and this
  // pointer is not null.
  value["rollout_transport"] = serial_plan()->rollout_transport;
  value["max_in_flight_candidates"] = 1;
  value["workers"] = workers_value(GepaPipelineWorkers{1, 1, 1});
  value["adaptive_rollout_concurrency"] = Json{{"enabled", false}};
  return value;
}

Json resolved_pipeline_value(const config::QuarnOptimizerConfig& run_config) {
  const auto& pipeline = run_config.gepa.pipeline;
  Json value;
  // A refused plan is not an error here, because the record must be written either way.
  if (auto plan = GepaPipelineRuntimePlan::from_config(run_config); plan.ok()) {
    value = plan->metadata();
  } else {
    // The step reports the refusal; this record still shows what was asked for.
    value = Json::object();
    value["mode"] = std::string(config::to_text(pipeline.mode.value_or(GepaPipelineMode::SyncSerial)));
    value["max_in_flight_candidates"] = pipeline.max_in_flight_candidates;
    value["workers"] = workers_value(pipeline.workers);
    value["adaptive_rollout_concurrency"] =
        adaptive_rollout_value(pipeline.adaptive_rollout_concurrency);
  }
  // Added after both branches, so a built plan and the fallback record both carry these settings.
  value["proposals_per_generation"] = run_config.gepa.proposals_per_generation;
  // Tells a configured sync_serial from an unset mode, which both show "sync_serial" under "mode".
  value["mode_specified"] = pipeline.mode.has_value();
  // Configured values only fill gaps and do not replace the plan's own: a serial run keeps its 1
  // in flight even when 8 is configured.
  if (!value.contains("max_in_flight_candidates")) {
    value["max_in_flight_candidates"] = pipeline.max_in_flight_candidates;
  }
  if (!value.contains("workers")) value["workers"] = workers_value(pipeline.workers);
  if (!value.contains("adaptive_rollout_concurrency")) {
    value["adaptive_rollout_concurrency"] =
        adaptive_rollout_value(pipeline.adaptive_rollout_concurrency);
  }
  return value;
}

}  // namespace quarn_gepa::engine
