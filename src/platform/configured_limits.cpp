/*
 * Checks that the configured limits can hold the work a run cannot do without, and tells how many
 * rollouts still fit while it runs. estimated_limits turns the configuration into a list that the
 * other functions walk, measuring it against the configured maximum beforehand or against a ledger
 * snapshot later. Rollout counts saturate instead of wrapping, and amounts are doubles so that
 * tokens, seconds and USD share one arithmetic. validate_gepa_limit_config has to pass before the
 * room checks mean anything, because a missing estimate counts as zero and zero puts no bound on
 * rollouts.
 */
#include "platform/configured_limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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

// The finite test is there for infinity, which would otherwise pass as a positive cost.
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
    // Both estimates are demanded because proposals and rollouts draw on the same limit.
    if (!positive_cost(gepa.proposer_estimated_cost_usd)) {
      return missing_estimate("gepa.proposer_estimated_cost_usd");
    }
    if (!positive_cost(gepa.rollout_estimated_cost_usd)) {
      return missing_estimate("gepa.rollout_estimated_cost_usd");
    }
  }
  // Unlike the cost limit, where zero or less means none, this one is an optional: a limit of 0 is
  // set and still demands its estimates.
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
  // Split estimates can stand in for a total here. A total of 900 passes, and so do 700 prompt and
  // 200 completion tokens without a total.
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
  // Only the rollout needs a time estimate, since the proposer's timeout serves as its time
  // wherever one is needed.
  if (gepa.max_time_seconds && !positive(gepa.rollout_estimated_wall_seconds)) {
    return missing_estimate("gepa.rollout_estimated_wall_seconds");
  }
  return ok_status();
}

// The max_ fields filled in here hold the estimate for a single proposal or rollout, not the
// limits of the run; those are copied by gepa_budget_settings.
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
  // The estimates beside this count are for one rollout, so the budget covers exactly one.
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
  // Copied unfiltered, even when it is 0 and estimated_limits would make no limit of it.
  out.max_cost_usd = gepa.max_cost_usd;
  out.max_time_seconds = gepa.max_time_seconds;
  out.max_prompt_tokens = gepa.max_prompt_tokens;
  out.max_completion_tokens = gepa.max_completion_tokens;
  out.max_total_tokens = gepa.max_total_tokens;
  return out;
}

std::uint64_t final_heldout_candidates(const config::GepaConfig& gepa) {
  // Without a generation the seed is the only candidate there can be.
  return gepa.max_generations == 0 ? 1 : kFinalHeldoutCandidates;
}

// Multiplies by repeated saturating addition, so an overflow sticks at the top of the range
// instead of wrapping to a small number. 40 rows and 2 candidates give 0 + 40 + 40 = 80. The time
// grows with the number of candidates, so this suits small counts only.
std::uint64_t final_heldout_rollouts(std::uint64_t heldout_rows, std::uint64_t candidates) {
  std::uint64_t rollouts = 0;
  for (std::uint64_t candidate = 0; candidate < candidates; ++candidate) {
    rollouts = numbers::saturating_add(rollouts, heldout_rows);
  }
  return rollouts;
}

std::uint64_t final_heldout_rollouts(const config::GepaConfig& gepa) {
  return final_heldout_rollouts(gepa.task_pools.heldout.size(), final_heldout_candidates(gepa));
}

// An explicit train limit wins. If only the held-out side has its own limit, training may use the
// whole total. Otherwise both share the total and the final evaluation is set aside first: with a
// total of 100 and a reserve of 40, training gets 60. A total of 30 gives 0, as the unsigned
// subtraction would wrap.
std::uint64_t train_loop_rollout_limit(const config::GepaConfig& gepa) {
  if (gepa.max_train_rollouts) return *gepa.max_train_rollouts;
  if (gepa.max_heldout_rollouts) return gepa.max_total_rollouts;
  const std::uint64_t reserve = final_heldout_rollouts(gepa);
  return gepa.max_total_rollouts > reserve ? gepa.max_total_rollouts - reserve : 0;
}

// There are two cases. If either side has its own limit, the sides are checked separately, and the
// one without a limit is measured against the total. If neither has, the total must hold their
// sum. With 10 pareto rows and 40 final rollouts the total must be at least 50, but once
// max_heldout_rollouts is 40 a total of 10 is enough.
Status validate_gepa_rollout_room(const config::GepaConfig& gepa) {
  const std::uint64_t heldout_rows = gepa.task_pools.heldout.size();
  // An empty held-out pool ends the check here, before the seed's share is looked at.
  if (heldout_rows == 0) return ok_status();
  const std::uint64_t candidates = final_heldout_candidates(gepa);
  const std::uint64_t needed = final_heldout_rollouts(heldout_rows, candidates);
  // Written once because three of the messages below quote it.
  const std::string evaluation = fmt::format(
      "the final held-out evaluation needs {} rollouts ({} {} on {} held-out rows)", needed,
      candidates, candidates == 1 ? "candidate" : "candidates", heldout_rows);
  const std::uint64_t seed_rollouts = gepa.task_pools.pareto.size();
  if (gepa.max_train_rollouts || gepa.max_heldout_rollouts) {
    if (gepa.max_heldout_rollouts) {
      if (*gepa.max_heldout_rollouts < needed) {
        return OptimizerError::config(fmt::format(
            "gepa.max_heldout_rollouts = {} cannot hold the final held-out evaluation: {}; set "
            "gepa.max_heldout_rollouts to at least {}",
            *gepa.max_heldout_rollouts, evaluation, needed));
      }
    } else if (gepa.max_total_rollouts < needed) {
      // Reached only when max_train_rollouts is set and max_heldout_rollouts is not. The total
      // then acts as the held-out allowance, and the train limit is not taken off it.
      return OptimizerError::config(fmt::format(
          "gepa.max_total_rollouts = {} (the held-out allowance while gepa.max_heldout_rollouts "
          "is unset) cannot hold the final held-out evaluation: {}; set gepa.max_total_rollouts "
          "to at least {}",
          gepa.max_total_rollouts, evaluation, needed));
    }
    // The seed is measured on every pareto row before anything else; a train
    // allowance short of that fails the run at its first step, its seed
    // partly paid for.
    if (train_loop_rollout_limit(gepa) >= seed_rollouts) return ok_status();
    // Names the setting that train_loop_rollout_limit took its answer from. Without a train limit
    // the held-out one must be set in this branch, so the answer was the whole total.
    const std::string key =
        gepa.max_train_rollouts
            ? fmt::format("gepa.max_train_rollouts = {}", *gepa.max_train_rollouts)
            : fmt::format("gepa.max_total_rollouts = {} (the train allowance while "
                          "gepa.max_train_rollouts is unset)",
                          gepa.max_total_rollouts);
    return OptimizerError::config(fmt::format(
        "{} cannot hold the seed's full-train evaluation: the seed needs {} rollouts ({} pareto "
        "rows); set {} to at least {}",
        key, seed_rollouts, seed_rollouts,
        gepa.max_train_rollouts ? "gepa.max_train_rollouts" : "gepa.max_total_rollouts",
        seed_rollouts));
  }
  // Neither side has its own limit, so one total pays for both; the sum saturates so that it
  // cannot wrap to a small requirement.
  const std::uint64_t required = numbers::saturating_add(needed, seed_rollouts);
  if (gepa.max_total_rollouts >= required) return ok_status();
  return OptimizerError::config(fmt::format(
      "gepa.max_total_rollouts = {} cannot hold the seed's full-train evaluation and the final "
      "held-out evaluation: the seed needs {} rollouts ({} pareto rows) and {}; set "
      "gepa.max_total_rollouts to at least {}",
      gepa.max_total_rollouts, seed_rollouts, seed_rollouts, evaluation, required));
}

// ---- The limits on tokens, cost and time ----

namespace {

// Counts are exact up to 2^53 and rounded above that.
double as_amount(std::uint64_t value) { return static_cast<double>(value); }

// A token estimate: the total when it is set, else prompt plus completion.
double token_estimate(const std::optional<std::uint64_t>& total,
                      const std::optional<std::uint64_t>& prompt,
                      const std::optional<std::uint64_t>& completion) {
  if (total) return as_amount(*total);
  return as_amount(numbers::saturating_add(prompt.value_or(0), completion.value_or(0)));
}

// Must make the same choice as token_estimate, so that a message names the very settings its
// number came from: the total when it is set, otherwise the prompt and completion pair.
std::string token_estimate_key(const std::optional<std::uint64_t>& total, std::string_view side) {
  if (total) return fmt::format("gepa.{}_estimated_total_tokens", side);
  return fmt::format("gepa.{0}_estimated_prompt_tokens + gepa.{0}_estimated_completion_tokens",
                     side);
}

}  // namespace

// The key text selects the ledger field, so the strings here and in estimated_limits must match;
// an unmatched key falls through to the full maximum. Cost has a rule of its own: a ledger that
// carries a cost maximum but no remainder counts as used up and gives 0.
double EstimatedLimit::remaining(const limits::BudgetLedgerSnapshot& ledger) const {
  std::optional<double> left;
  if (key == "gepa.max_prompt_tokens" && ledger.remaining_prompt_tokens) {
    left = as_amount(*ledger.remaining_prompt_tokens);
  } else if (key == "gepa.max_completion_tokens" && ledger.remaining_completion_tokens) {
    left = as_amount(*ledger.remaining_completion_tokens);
  } else if (key == "gepa.max_total_tokens" && ledger.remaining_total_tokens) {
    left = as_amount(*ledger.remaining_total_tokens);
  } else if (key == "gepa.max_cost_usd" && ledger.remaining_cost_usd) {
    left = *ledger.remaining_cost_usd;
  } else if (key == "gepa.max_time_seconds" && ledger.remaining_wall_seconds) {
    left = as_amount(*ledger.remaining_wall_seconds);
  }
  // A ledger that does not carry the limit (not yet recorded) has all of it.
  if (!left) return key == "gepa.max_cost_usd" && ledger.max_cost_usd ? 0.0 : maximum;
  // An overspent or NaN remainder becomes 0, so no negative amount comes out of the ledger.
  return std::isfinite(*left) && *left > 0.0 ? *left : 0.0;
}

// The quotient is nudged up by one part in 10^12 before it is rounded down. With 0.3 left at 0.1 a
// rollout, the division gives 2.9999999999999996, which would floor to 2; after the nudge it
// floors to 3.
std::uint64_t EstimatedLimit::rollouts_within(double room) const {
  // The tests are written as negations so that NaN takes these exits too. A rollout that costs
  // nothing is not bounded by this limit, hence the largest count.
  if (!(per_rollout > 0.0)) return std::numeric_limits<std::uint64_t>::max();
  if (!(room > 0.0)) return 0;
  // A cost of ten cents left for rollouts of one cent pays for ten, not for
  // the nine that the rounding of the division would give.
  const double count = std::floor(room / per_rollout * (1.0 + 1e-12));
  // The bound lies just under 2^64, about 1.845e19. Converting a double beyond the integer's range
  // is undefined, so huge and infinite counts have to leave before the cast.
  if (count >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(count);
}

// Lists only the limits that are set. The order matters, because the searches below report the
// first one that falls short. Entries are filled by position and the last three values are all
// doubles (maximum, per rollout, per proposal), so swapping two of them would still compile.
std::vector<EstimatedLimit> estimated_limits(const config::GepaConfig& gepa,
                                             std::uint64_t proposer_timeout_seconds) {
  std::vector<EstimatedLimit> out;
  if (gepa.max_prompt_tokens) {
    out.push_back({"gepa.max_prompt_tokens", "gepa.rollout_estimated_prompt_tokens", "tokens",
                   as_amount(*gepa.max_prompt_tokens),
                   as_amount(gepa.rollout_estimated_prompt_tokens.value_or(0)),
                   as_amount(gepa.proposer_estimated_prompt_tokens.value_or(0))});
  }
  if (gepa.max_completion_tokens) {
    out.push_back({"gepa.max_completion_tokens", "gepa.rollout_estimated_completion_tokens",
                   "tokens", as_amount(*gepa.max_completion_tokens),
                   as_amount(gepa.rollout_estimated_completion_tokens.value_or(0)),
                   as_amount(gepa.proposer_estimated_completion_tokens.value_or(0))});
  }
  if (gepa.max_total_tokens) {
    out.push_back({"gepa.max_total_tokens",
                   token_estimate_key(gepa.rollout_estimated_total_tokens, "rollout"), "tokens",
                   as_amount(*gepa.max_total_tokens),
                   token_estimate(gepa.rollout_estimated_total_tokens,
                                  gepa.rollout_estimated_prompt_tokens,
                                  gepa.rollout_estimated_completion_tokens),
                   token_estimate(gepa.proposer_estimated_total_tokens,
                                  gepa.proposer_estimated_prompt_tokens,
                                  gepa.proposer_estimated_completion_tokens)});
  }
  if (gepa.max_cost_usd > 0.0) {
    out.push_back({"gepa.max_cost_usd", "gepa.rollout_estimated_cost_usd", "USD",
                   gepa.max_cost_usd, gepa.rollout_estimated_cost_usd.value_or(0.0),
                   gepa.proposer_estimated_cost_usd.value_or(0.0)});
  }
  // The proposer's full timeout is charged per proposal, which is the longest it is allowed rather
  // than an estimate.
  if (gepa.max_time_seconds) {
    out.push_back({"gepa.max_time_seconds", "gepa.rollout_estimated_wall_seconds", "seconds",
                   as_amount(*gepa.max_time_seconds),
                   as_amount(gepa.rollout_estimated_wall_seconds.value_or(0)),
                   as_amount(proposer_timeout_seconds)});
  }
  return out;
}

// The result points into the given vector, so it is valid only while that vector lives unchanged;
// null means that everything fits.
const EstimatedLimit* first_limit_short_of(const std::vector<EstimatedLimit>& limits,
                                           const limits::BudgetLedgerSnapshot& ledger,
                                           bool with_proposal, std::uint64_t rollouts) {
  for (const auto& limit : limits) {
    // The proposal is paid first and the rollouts must fit in what is left. With 10000 tokens
    // left, 2000 a proposal and 1500 a rollout, 8000 remain and hold 5 rollouts, so a request for
    // 6 returns this limit.
    const double room = limit.remaining(ledger) - (with_proposal ? limit.per_proposal : 0.0);
    // Needed on its own because the next test cannot see a shortfall when no rollouts are asked
    // for or when a rollout costs nothing. Exactly zero left still pays for the proposal.
    if (with_proposal && room < 0.0) return &limit;
    if (limit.rollouts_within(room) < rollouts) return &limit;
  }
  return nullptr;
}

// The tightest limit decides, and no proposal is deducted. An empty list gives the largest count,
// meaning no bound.
std::uint64_t rollouts_within_limits(const std::vector<EstimatedLimit>& limits,
                                     const limits::BudgetLedgerSnapshot& ledger) {
  std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& limit : limits) {
    fewest = std::min(fewest, limit.rollouts_within(limit.remaining(ledger)));
  }
  return fewest;
}

// Counts only the seed and final held-out evaluations, leaving proposals out, which is why a
// proposer timeout of 0 can be passed below. With 10 seed and 40 held-out rollouts at 1500 tokens,
// 75000 are needed; a maximum of 60000 holds 40 of the 50, so that limit is returned.
std::optional<LimitWithoutRoom> first_limit_without_room(const config::GepaConfig& gepa) {
  const std::uint64_t seed_rollouts = gepa.task_pools.pareto.size();
  const std::uint64_t heldout_rollouts = final_heldout_rollouts(gepa);
  const std::uint64_t rollouts = numbers::saturating_add(seed_rollouts, heldout_rollouts);
  for (const auto& limit : estimated_limits(gepa, 0)) {
    if (limit.rollouts_within(limit.maximum) >= rollouts) continue;
    return LimitWithoutRoom{limit, rollouts, seed_rollouts, heldout_rollouts,
                            as_amount(rollouts) * limit.per_rollout};
  }
  return std::nullopt;
}

// Costs keep six significant digits because they are often fractions, as in "0.0125 USD"; tokens
// and seconds print without decimals, as in "75000 tokens".
std::string limit_amount_text(double value, std::string_view unit) {
  if (unit == "USD") return fmt::format("{:.6g} USD", value);
  return fmt::format("{:.0f} {}", value, unit);
}

// Names only the first limit that is short, so raising it may bring up the next one on the
// following check.
Status validate_gepa_limit_room(const config::GepaConfig& gepa) {
  const auto short_limit = first_limit_without_room(gepa);
  if (!short_limit) return ok_status();
  const auto& limit = short_limit->limit;
  return OptimizerError::config(fmt::format(
      "{} = {} cannot hold the seed's full-train evaluation and the final held-out evaluation: "
      "their {} rollouts ({} for the seed, {} held-out) need {} at {} = {} a rollout; set {} to "
      "at least {}",
      limit.key, limit_amount_text(limit.maximum, limit.unit), short_limit->rollouts,
      short_limit->seed_rollouts, short_limit->heldout_rollouts,
      limit_amount_text(short_limit->needed, limit.unit), limit.rollout_estimate_key,
      limit_amount_text(limit.per_rollout, limit.unit), limit.key,
      limit_amount_text(short_limit->needed, limit.unit)));
}

}  // namespace quarn_optimizer_platform::configured_limits
