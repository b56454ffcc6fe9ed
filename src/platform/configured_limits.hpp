#pragma once

// Hard limits of a run against the per-call estimates that the `gepa`
// section carries: the configuration check and the estimates the engine
// budgets each proposer call and rollout with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Candidates the final held-out evaluation can measure: the seed alone when
// the run makes no proposal (`max_generations` 0), else
// `kFinalHeldoutCandidates`.
std::uint64_t final_heldout_candidates(const config::GepaConfig& gepa);

// Rollouts the final held-out evaluation needs: `candidates` on every
// held-out row.
std::uint64_t final_heldout_rollouts(std::uint64_t heldout_rows, std::uint64_t candidates);

// The same for a run's own rows (its `gepa.task_pools.heldout`) and the
// candidates it can measure.
std::uint64_t final_heldout_rollouts(const config::GepaConfig& gepa);

// Rollouts the optimization loop may spend. A train or held-out limit gives
// each split its own allowance; without either, the run has one pool, and
// the loop leaves the final held-out evaluation's rollouts in it.
std::uint64_t train_loop_rollout_limit(const config::GepaConfig& gepa);

// Refuses rollout budgets that cannot pay for the seed's full-train
// evaluation (from the train allowance) and the final held-out evaluation
// (from the held-out one), or with one shared pool for both: such a run
// would spend part of its budget and then fail. The message names the
// budget, the rollouts it needs and the least value that holds.
Status validate_gepa_rollout_room(const config::GepaConfig& gepa);

// ---- The limits on tokens, cost and time ----

// One hard limit other than rollouts, with what one rollout and one proposer
// call are estimated to take of it (the estimates the run reserves).
struct EstimatedLimit {
  // The configuration key, e.g. "gepa.max_total_tokens".
  std::string_view key;
  // The key of the rollout estimate, or the two keys whose sum stands for it.
  std::string rollout_estimate_key;
  // "tokens", "USD" or "seconds".
  std::string_view unit;
  double maximum = 0.0;
  double per_rollout = 0.0;
  double per_proposal = 0.0;

  // What is left of the limit in the ledger: spent and reserved taken off,
  // 0 when it cannot be known (a cost some commit left unknown).
  double remaining(const limits::BudgetLedgerSnapshot& ledger) const;
  // How many rollouts `room` pays for at the rollout estimate.
  std::uint64_t rollouts_within(double room) const;
};

// The token, cost and time limits the section sets, in the order prompt,
// completion, total tokens, cost, time; each with its estimates (a proposer
// call takes its time-out, `proposer_timeout_seconds`, of a time limit).
std::vector<EstimatedLimit> estimated_limits(const config::GepaConfig& gepa,
                                             std::uint64_t proposer_timeout_seconds);

// The first of `limits` whose room in the ledger, after `first` of it is set
// aside (a proposer call's estimate, or nothing), pays for fewer than
// `rollouts` rollouts; none when every one pays for them.
const EstimatedLimit* first_limit_short_of(const std::vector<EstimatedLimit>& limits,
                                           const limits::BudgetLedgerSnapshot& ledger,
                                           bool with_proposal, std::uint64_t rollouts);

// The fewest rollouts the room of any of `limits` pays for; the largest
// count when none is set.
std::uint64_t rollouts_within_limits(const std::vector<EstimatedLimit>& limits,
                                     const limits::BudgetLedgerSnapshot& ledger);

// A limit that cannot pay for the seed's full-train evaluation and the final
// held-out evaluation at its rollout estimate.
struct LimitWithoutRoom {
  EstimatedLimit limit;
  std::uint64_t rollouts = 0;
  std::uint64_t seed_rollouts = 0;
  std::uint64_t heldout_rollouts = 0;
  double needed = 0.0;
};

// The first token, cost or time limit of the section too small for the
// first generation's rollouts (the seed on its pareto rows and the final
// held-out evaluation); none when every one holds them.
std::optional<LimitWithoutRoom> first_limit_without_room(const config::GepaConfig& gepa);

// `value` of `unit` as a message shows it (a cost with its cents).
std::string limit_amount_text(double value, std::string_view unit);

// Refuses a token, cost or time limit that `first_limit_without_room`
// names: such a run would spend it on the seed and fail before its held-out
// evaluation. The message names the limit, its estimate and the least
// value that holds.
Status validate_gepa_limit_room(const config::GepaConfig& gepa);

// The budget keys of the section as the run limits take them.
limits::GepaBudgetSettings gepa_budget_settings(const config::GepaConfig& gepa);

}  // namespace quarn_optimizer_platform::configured_limits
