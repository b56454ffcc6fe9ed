#include "platform/configured_limits.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/base/numbers.hpp"

namespace quarn_optimizer_platform::configured_limits {
namespace {

Status missing_estimate(std::string_view key) {
  return OptimizerError::config(std::string(key) +
                                " is required and must be positive when the corresponding hard "
                                "limit is set");
}

Status missing_token_estimate(std::string_view side) {
  return OptimizerError::config(std::string(side) +
                                " requires either a positive total token estimate or positive "
                                "prompt/completion estimates when gepa.max_total_tokens is set");
}

bool positive(const std::optional<std::uint64_t>& value) { return value && *value > 0; }

bool positive_cost(const std::optional<double>& value) {
  return value && std::isfinite(*value) && *value > 0.0;
}

bool has_token_estimate(const std::optional<std::uint64_t>& total,
                        const std::optional<std::uint64_t>& prompt,
                        const std::optional<std::uint64_t>& completion) {
  if (positive(total)) return true;
  // Either side alone is enough; the sum saturates so that two huge
  // estimates cannot wrap round to zero.
  return numbers::saturating_add(prompt.value_or(0), completion.value_or(0)) > 0;
}

}  // namespace

Status validate_gepa_limit_config(const config::GepaConfig& gepa) {
  // A NaN limit is not above 0 and sets no cost limit; an infinite one does.
  if (gepa.max_cost_usd > 0.0) {
    if (!positive_cost(gepa.proposer_estimated_cost_usd)) {
      return missing_estimate("gepa.proposer_estimated_cost_usd");
    }
    if (!positive_cost(gepa.rollout_estimated_cost_usd)) {
      return missing_estimate("gepa.rollout_estimated_cost_usd");
    }
  }
  if (gepa.max_prompt_tokens) {
    if (!positive(gepa.proposer_estimated_prompt_tokens)) {
      return missing_estimate("gepa.proposer_estimated_prompt_tokens");
    }
    if (!positive(gepa.rollout_estimated_prompt_tokens)) {
      return missing_estimate("gepa.rollout_estimated_prompt_tokens");
    }
  }
  if (gepa.max_completion_tokens) {
    if (!positive(gepa.proposer_estimated_completion_tokens)) {
      return missing_estimate("gepa.proposer_estimated_completion_tokens");
    }
    if (!positive(gepa.rollout_estimated_completion_tokens)) {
      return missing_estimate("gepa.rollout_estimated_completion_tokens");
    }
  }
  if (gepa.max_total_tokens) {
    if (!has_token_estimate(gepa.proposer_estimated_total_tokens,
                            gepa.proposer_estimated_prompt_tokens,
                            gepa.proposer_estimated_completion_tokens)) {
      return missing_token_estimate("gepa proposer token estimate");
    }
    if (!has_token_estimate(gepa.rollout_estimated_total_tokens,
                            gepa.rollout_estimated_prompt_tokens,
                            gepa.rollout_estimated_completion_tokens)) {
      return missing_token_estimate("gepa rollout token estimate");
    }
  }
  if (gepa.max_time_seconds && !positive(gepa.rollout_estimated_wall_seconds)) {
    return missing_estimate("gepa.rollout_estimated_wall_seconds");
  }
  return ok_status();
}

GepaRuntimeEffectBudgetEstimates GepaRuntimeEffectBudgetEstimates::from_config(
    const config::GepaConfig& gepa, std::uint64_t proposer_timeout_seconds) {
  GepaRuntimeEffectBudgetEstimates out;
  out.proposer.max_cost_usd = gepa.proposer_estimated_cost_usd;
  out.proposer.max_prompt_tokens = gepa.proposer_estimated_prompt_tokens;
  out.proposer.max_completion_tokens = gepa.proposer_estimated_completion_tokens;
  out.proposer.max_total_tokens = gepa.proposer_estimated_total_tokens;
  out.proposer.max_wall_seconds = proposer_timeout_seconds;
  out.rollout.max_cost_usd = gepa.rollout_estimated_cost_usd;
  out.rollout.max_prompt_tokens = gepa.rollout_estimated_prompt_tokens;
  out.rollout.max_completion_tokens = gepa.rollout_estimated_completion_tokens;
  out.rollout.max_total_tokens = gepa.rollout_estimated_total_tokens;
  out.rollout.max_rollouts = 1;
  out.rollout.max_wall_seconds = gepa.rollout_estimated_wall_seconds;
  return out;
}

Json GepaRuntimeEffectBudgetEstimates::to_json() const {
  Json out = Json::object();
  out["proposer"] = proposer.to_json();
  out["rollout"] = rollout.to_json();
  return out;
}

limits::GepaBudgetSettings gepa_budget_settings(const config::GepaConfig& gepa) {
  limits::GepaBudgetSettings out;
  out.max_total_rollouts = gepa.max_total_rollouts;
  out.max_train_rollouts = gepa.max_train_rollouts;
  out.max_heldout_rollouts = gepa.max_heldout_rollouts;
  out.max_cost_usd = gepa.max_cost_usd;
  out.max_time_seconds = gepa.max_time_seconds;
  out.max_prompt_tokens = gepa.max_prompt_tokens;
  out.max_completion_tokens = gepa.max_completion_tokens;
  out.max_total_tokens = gepa.max_total_tokens;
  return out;
}

std::uint64_t final_heldout_rollouts(std::uint64_t heldout_rows) {
  std::uint64_t rollouts = 0;
  for (std::uint64_t candidate = 0; candidate < kFinalHeldoutCandidates; ++candidate) {
    rollouts = numbers::saturating_add(rollouts, heldout_rows);
  }
  return rollouts;
}

std::uint64_t train_loop_rollout_limit(const config::GepaConfig& gepa) {
  if (gepa.max_train_rollouts) return *gepa.max_train_rollouts;
  if (gepa.max_heldout_rollouts) return gepa.max_total_rollouts;
  const std::uint64_t reserve = final_heldout_rollouts(gepa.task_pools.heldout.size());
  return gepa.max_total_rollouts > reserve ? gepa.max_total_rollouts - reserve : 0;
}

Status validate_gepa_heldout_room(const config::GepaConfig& gepa) {
  const std::uint64_t heldout_rows = gepa.task_pools.heldout.size();
  if (heldout_rows == 0) return ok_status();
  const std::uint64_t needed = final_heldout_rollouts(heldout_rows);
  const std::string evaluation =
      fmt::format("the final held-out evaluation needs {} rollouts ({} candidates on {} "
                  "held-out rows)",
                  needed, kFinalHeldoutCandidates, heldout_rows);
  if (gepa.max_train_rollouts || gepa.max_heldout_rollouts) {
    if (gepa.max_heldout_rollouts) {
      if (*gepa.max_heldout_rollouts >= needed) return ok_status();
      return OptimizerError::config(fmt::format(
          "gepa.max_heldout_rollouts = {} cannot hold the final held-out evaluation: {}",
          *gepa.max_heldout_rollouts, evaluation));
    }
    if (gepa.max_total_rollouts >= needed) return ok_status();
    return OptimizerError::config(fmt::format(
        "gepa.max_total_rollouts = {} (the held-out allowance while gepa.max_heldout_rollouts is "
        "unset) cannot hold the final held-out evaluation: {}",
        gepa.max_total_rollouts, evaluation));
  }
  const std::uint64_t seed_rollouts = gepa.task_pools.pareto.size();
  const std::uint64_t required = numbers::saturating_add(needed, seed_rollouts);
  if (gepa.max_total_rollouts >= required) return ok_status();
  return OptimizerError::config(fmt::format(
      "gepa.max_total_rollouts = {} cannot hold the seed's full-train evaluation and the final "
      "held-out evaluation: the seed needs {} rollouts ({} pareto rows) and {}; set "
      "gepa.max_total_rollouts to at least {}",
      gepa.max_total_rollouts, seed_rollouts, seed_rollouts, evaluation, required));
}

}  // namespace quarn_optimizer_platform::configured_limits
