/*
 * Builds the JSON view of a run's optimizer configuration. project_run_config puts together the
 * policy, proposer, advanced, stop condition and taskset sections, and the helpers above it turn
 * unset options into null or a stated fallback. The rollout split is worked out once and passed to
 * both the stop conditions and the budgets, so the two sections agree. Credentials are shown as
 * the name of an environment variable, whose value is not read in this code.
 */
#include "gepa/service/read_models.hpp"

#include <limits>
#include <utility>

#include "gepa/engine/plan.hpp"
#include "platform/base/record.hpp"
#include "platform/config/gepa.hpp"

namespace quarn_gepa::service {
namespace {

using quarn_optimizer_platform::config::QuarnOptimizerConfig;
using quarn_optimizer_platform::json::finite_or_null;
namespace config = quarn_optimizer_platform::config;
namespace record = quarn_optimizer_platform::record;

// The policy's `config` entry, or null when the map has none.
Json policy_config_entry(const QuarnOptimizerConfig& configuration, const char* key) {
  const auto found = configuration.policy.config.find(key);
  return found == configuration.policy.config.end() ? Json(nullptr) : found->second;
}

// Null marks an unset option, which keeps it apart from an explicit 0.
Json optional_u64(const std::optional<std::uint64_t>& value) {
  return value.has_value() ? Json(*value) : Json(nullptr);
}

// The metric of a no-improvement or score-threshold stop when none was named.
constexpr const char* kDefaultStopMetric = "heldout_score";

// Separate rollout limits for training and held-out work. It exists only when the configuration
// sets at least one of the two.
struct RolloutSplit {
  std::uint64_t train = 0;
  std::uint64_t heldout = 0;
};

// A side left unset takes the total limit, not what remains of it. With a total of 100 and a train
// limit of 60, the split is 60 and 100.
std::optional<RolloutSplit> rollout_split(const config::GepaConfig& gepa) {
  if (!gepa.max_train_rollouts.has_value() && !gepa.max_heldout_rollouts.has_value()) {
    return std::nullopt;
  }
  return RolloutSplit{gepa.max_train_rollouts.value_or(gepa.max_total_rollouts),
                      gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts)};
}

// The rollout and generation limits are always listed; the other conditions appear only when
// configured. With a split, "n" is the sum of both sides, so limits of 60 and 100 give 160 and the
// configured total is not shown by itself.
Json stop_conditions(const config::GepaConfig& gepa, const std::optional<RolloutSplit>& split) {
  Json conditions = Json::array();
  Json rollouts = {{"kind", "max_rollouts"}};
  if (split.has_value()) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    rollouts["train"] = split->train;
    rollouts["heldout"] = split->heldout;
    // The sum stops at the largest 64-bit value instead of wrapping round to a small limit. The
    // test subtracts because adding first would already have wrapped: with train at the maximum
    // and heldout at 1, train exceeds kMax - 1 and kMax is written.
    rollouts["n"] = split->train > kMax - split->heldout ? kMax : split->train + split->heldout;
  } else {
    rollouts["n"] = gepa.max_total_rollouts;
  }
  conditions.push_back(std::move(rollouts));
  conditions.push_back({{"kind", "max_generations"}, {"n", gepa.max_generations}});
  if (gepa.max_time_seconds.has_value()) {
    conditions.push_back({{"kind", "max_wall_seconds"}, {"n", *gepa.max_time_seconds}});
  }
  // A cost limit of zero or less counts as no limit and is left out of the list.
  if (gepa.max_cost_usd > 0.0) {
    conditions.push_back({{"kind", "max_cost_usd"}, {"value", finite_or_null(gepa.max_cost_usd)}});
  }
  if (gepa.no_improvement_generations.has_value()) {
    conditions.push_back({{"kind", "no_improvement"},
                          {"generations", *gepa.no_improvement_generations},
                          {"metric", gepa.no_improvement_metric.value_or(kDefaultStopMetric)}});
  }
  // The threshold value alone switches this condition on; a metric without a value adds nothing.
  // The no-improvement stop above depends on its generation count in the same way.
  if (gepa.score_threshold_value.has_value()) {
    conditions.push_back({{"kind", "score_threshold"},
                          {"value", finite_or_null(*gepa.score_threshold_value)},
                          {"metric", gepa.score_threshold_metric.value_or(kDefaultStopMetric)}});
  }
  return conditions;
}

// Flattens the pipeline settings and the nested worker counts into one object, together with the
// generation, minibatch, proposal and chunk settings that live on the GEPA config itself.
Json pipeline_document(const config::GepaConfig& gepa) {
  const auto& pipeline = gepa.pipeline;
  Json out = Json::object();
  out["adaptive_stage_workers"] = record::write_record(pipeline.adaptive_stage_workers);
  out["delta_max"] = pipeline.delta_max;
  out["evaluator_workers"] = pipeline.workers.evaluate;
  out["max_generations"] = gepa.max_generations;
  out["max_in_flight_candidates"] = pipeline.max_in_flight_candidates;
  out["minibatch_size"] = gepa.minibatch_size;
  // An unset mode is shown as SyncSerial, and mode_specified on the next line lets a reader tell
  // that fallback from an explicit choice of the same mode.
  out["mode"] = std::string(config::to_text(pipeline.mode.value_or(config::GepaPipelineMode::SyncSerial)));
  out["mode_specified"] = pipeline.mode.has_value();
  out["proposals_per_generation"] = gepa.proposals_per_generation;
  out["proposer_workers"] = pipeline.workers.propose;
  out["rollout_chunk_size"] = optional_u64(gepa.rollout_chunk_size);
  out["rollout_workers"] = pipeline.workers.rollout;
  out["speculative_completion"] = record::write_record(pipeline.speculative_completion);
  out["staleness_policy"] = std::string(config::to_text(pipeline.staleness_policy));
  return out;
}

}  // namespace

// Falls back to OPENAI_API_KEY when no variable is named, whatever the provider. Only the name is
// written.
Json credential_projection(const std::optional<std::string>& env_var) {
  return {{"env_var", env_var.value_or("OPENAI_API_KEY")}, {"resolver", "env"}};
}

// Each section is built as its own object and moved into the document at the end. manual_step
// comes from the caller, not from the configuration.
Json project_run_config(const QuarnOptimizerConfig& configuration, bool manual_step) {
  const auto& gepa = configuration.gepa;
  const auto split = rollout_split(gepa);

  std::optional<std::string> policy_env_var = configuration.policy.api_key_env;
  const Json named_variable = policy_config_entry(configuration, "credential_env_var");
  // A textual credential_env_var in the policy's config map overrides api_key_env. Null or any
  // other type leaves api_key_env in force, and if that is unset too, the fallback of
  // credential_projection applies.
  if (named_variable.is_string()) policy_env_var = named_variable.get<std::string>();

  Json policy = Json::object();
  policy["api_family"] = configuration.policy.api_family;
  policy["base_url"] = quarn_optimizer_platform::json::optional_text(configuration.policy.base_url);
  policy["credentials"] = credential_projection(policy_env_var);
  policy["disable_reasoning"] = configuration.policy.disable_reasoning;
  policy["max_tokens"] = optional_u64(configuration.policy.max_tokens);
  policy["model"] = configuration.policy.model;
  policy["provider"] = configuration.policy.provider;

  Json proposer = Json::object();
  proposer["api_family"] = configuration.proposer.api_family;
  // Where the proposer is called and how it signs in are settings, not
  // secrets: the key stays in the variable the credentials name.
  proposer["auth_mode"] = configuration.proposer.auth_mode;
  proposer["base_url"] = quarn_optimizer_platform::json::optional_text(configuration.proposer.base_url);
  proposer["credentials"] = credential_projection(configuration.proposer.api_key_env);
  proposer["model"] = quarn_optimizer_platform::json::optional_text(configuration.proposer.model);
  proposer["provider"] = configuration.proposer.provider;

  Json advanced = Json::object();
  advanced["adaptive_rollout_concurrency"] = gepa.pipeline.adaptive_rollout_concurrency.enabled;
  // Both budgets are null when neither limit is set. Once one is set, both are numbers, because
  // the split fills the other from the total.
  advanced["budgets"] = {
      {"max_heldout_rollouts", split.has_value() ? Json(split->heldout) : Json(nullptr)},
      {"max_train_rollouts", split.has_value() ? Json(split->train) : Json(nullptr)}};
  advanced["pipeline"] = pipeline_document(gepa);
  advanced["policy_io"] = policy_config_entry(configuration, "policy_io");
  advanced["proposer_io"] = {{"timeout_seconds", configuration.proposer.timeout_seconds}};
  // The two HTTP settings are passed on from the policy's config map as they stand, with no type
  // check, and are null when the map lacks them. The rollout timeout comes from the GEPA config.
  advanced["timeouts"] = {
      {"container_http_seconds", policy_config_entry(configuration, "container_http_seconds")},
      {"rollout_http_retries", policy_config_entry(configuration, "rollout_http_retries")},
      {"rollout_seconds", gepa.rollout_async_timeout_seconds}};

  Json document = Json::object();
  document["advanced"] = std::move(advanced);
  document["container_url"] = quarn_optimizer_platform::json::optional_text(configuration.container.url);
  document["deployment_rule"] = gepa.deployment_rule;
  document["leakage"] = {{"min_span_chars", gepa.leakage.min_span_chars},
                         {"policy", gepa.leakage.policy}};
  document["manual_step"] = manual_step;
  document["policy"] = std::move(policy);
  document["proposer"] = std::move(proposer);
  // This is computed by the engine from the whole configuration, whereas the pipeline section
  // under "advanced" reports the settings read here.
  document["resolved_pipeline"] = engine::resolved_pipeline_value(configuration);
  document["stop_conditions"] = stop_conditions(gepa, split);
  document["taskset"] = {{"heldout_ids", configuration.taskset.heldout_ids},
                         {"train_ids", configuration.taskset.train_ids}};
  return document;
}

}  // namespace quarn_gepa::service
