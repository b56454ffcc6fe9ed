#pragma once

// Hard limits of a run against the per-call estimates that the `gepa`
// section carries: the configuration check and the estimates the engine
// budgets each proposer call and rollout with.

#include <cstdint>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/config.hpp"
#include "platform/limits.hpp"

namespace quarn_optimizer_platform::configured_limits {

// Refuses a configuration that sets a hard limit without the estimates
// compared with it; the first missing estimate is named.
Status validate_gepa_limit_config(const config::GepaConfig& gepa);

struct GepaRuntimeEffectBudgetEstimates {
  limits::RuntimeEffectBudgetEstimate proposer;
  limits::RuntimeEffectBudgetEstimate rollout;

  // Nothing is derived: an estimate that is not configured stays absent. The
  // proposer's time-out stands in for its wall-clock estimate, and a rollout
  // counts one rollout.
  static GepaRuntimeEffectBudgetEstimates from_config(const config::GepaConfig& gepa,
                                                      std::uint64_t proposer_timeout_seconds);
  // {"proposer": {...}, "rollout": {...}}, each with its six keys.
  Json to_json() const;
};

// The budget keys of the section as the run limits take them.
limits::GepaBudgetSettings gepa_budget_settings(const config::GepaConfig& gepa);

}  // namespace quarn_optimizer_platform::configured_limits
