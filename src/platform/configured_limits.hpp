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

// The final held-out evaluation measures the best train candidate and the
// seed when the search improved on the seed: this many rollouts a held-out
// row, at most, before the evaluation may be cut down to what it must measure.
inline constexpr std::uint64_t kFinalHeldoutCandidates = 2;

// Rollouts the final held-out evaluation needs: both of its candidates on
// every held-out row (a run's rows are its `gepa.task_pools.heldout`).
std::uint64_t final_heldout_rollouts(std::uint64_t heldout_rows);

// Rollouts the optimization loop may spend. A train or held-out limit gives
// each split its own allowance; without either, the run has one pool, and
// the loop leaves the final held-out evaluation's rollouts in it.
std::uint64_t train_loop_rollout_limit(const config::GepaConfig& gepa);

// Refuses rollout budgets that cannot pay for the final held-out evaluation
// (or, with one shared pool, for it and the seed's full-train evaluation):
// such a run would spend its train budget and then fail. The message names
// the budget and the rollouts it needs.
Status validate_gepa_heldout_room(const config::GepaConfig& gepa);

// The budget keys of the section as the run limits take them.
limits::GepaBudgetSettings gepa_budget_settings(const config::GepaConfig& gepa);

}  // namespace quarn_optimizer_platform::configured_limits
