/*
 * Measures a run's spending against its limits, words the outcome, and adds finished or dropped
 * evaluations to the run's totals. The ledger checks each read a new snapshot from the workspace
 * store, while the status label and the held-out pick work only from the numbers they are given.
 * The limit name returned by the shortfall check goes into `limit_stopped_by`, whose "kind" is in
 * turn what `limit_passed_by_overrun` compares. Folding keeps no mark on the evaluation, so a
 * caller must fold each one exactly once or its spending counts twice.
 */
#include "gepa/evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "gepa/evaluation/stage_finalization.hpp"
#include "platform/configured_limits.hpp"
#include "platform/usage.hpp"
#include "platform/workspace/read_budget.hpp"

namespace quarn_gepa {

namespace {

namespace config = quarn_optimizer_platform::config;
namespace limits = quarn_optimizer_platform::limits;

std::uint64_t train_rollout_limit(const config::GepaConfig& gepa) {
  return quarn_optimizer_platform::configured_limits::train_loop_rollout_limit(gepa);
}

// NaN and the infinities are left to the comparison that follows: a spend
// that is no number never passes a limit, and nothing passes an infinite one.
double micro_dollars(double cost_usd) {
  if (!std::isfinite(cost_usd)) return cost_usd;
  // 0.6200000000000001 and 0.62 both become 620000, so the noise of summing fractions makes no
  // difference between them.
  return std::round(cost_usd * 1e6);
}

}  // namespace

std::string_view train_rollout_limit_name(const config::GepaConfig& gepa) {
  // Both limits must be unset for the total's name: with only the held-out limit set, the answer
  // is still "max_train_rollouts".
  if (!gepa.max_train_rollouts && !gepa.max_heldout_rollouts) return "max_total_rollouts";
  return "max_train_rollouts";
}

// The request is a single rollout at the configured estimates; an estimate left unset asks for
// nothing of its kind.
Result<std::optional<limits::BudgetLimitBreach>> next_rollout_budget_breach(
    quarn_optimizer_platform::workspace::WorkspaceStore& store, const GepaRunContext& context,
    bool spends_kept_heldout_room) {
  const auto& gepa = context.config.gepa;
  limits::BudgetLedgerTotals request;
  request.cost_usd = gepa.rollout_estimated_cost_usd.value_or(0.0);
  request.prompt_tokens = gepa.rollout_estimated_prompt_tokens.value_or(0);
  request.completion_tokens = gepa.rollout_estimated_completion_tokens.value_or(0);
  // Without a total of its own the estimate is the sum of its parts, 800 and 200 giving 1000. The
  // saturating sum keeps huge settings from wrapping round to a small request.
  request.total_tokens = gepa.rollout_estimated_total_tokens.value_or(
      saturating_add(request.prompt_tokens, request.completion_tokens));
  request.rollouts = 1;
  request.wall_seconds = gepa.rollout_estimated_wall_seconds.value_or(0);
  QUARN_TRY(const auto snapshot, quarn_optimizer_platform::workspace::budget_ledger_snapshot(
                                     store.connection(), context.run_id(),
                                     *context.services.clock));
  if (spends_kept_heldout_room) return snapshot.counting_rollouts_only().breach_for_request(request);
  return snapshot.breach_for_request(request);
}

Result<std::uint64_t> remaining_train_rollout_capacity(
    quarn_optimizer_platform::workspace::WorkspaceStore& store, const GepaRunContext& context,
    std::uint64_t rollouts_used) {
  QUARN_TRY(const auto snapshot, quarn_optimizer_platform::workspace::budget_ledger_snapshot(
                                     store.connection(), context.run_id(),
                                     *context.services.clock));
  // A ledger without a rollout limit counts as the largest integer, which drops it out of the
  // minimum below.
  const std::uint64_t ledger =
      snapshot.remaining_rollouts.value_or(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t limit = train_rollout_limit(context.config.gepa);
  // The counts are unsigned, so the comparison has to guard the subtraction: a limit of 100 with
  // 120 used gives 0, not a wrapped huge number. With 50 left in the ledger, 100 - 70 = 30 under
  // the train limit and 40 by the estimates, the capacity is 30.
  return std::min({ledger, limit > rollouts_used ? limit - rollouts_used : 0,
                   rollouts_within_estimated_limits(context.config.gepa, snapshot, true)});
}

Result<std::optional<std::string>> proposal_limit_shortfall(GepaRunContext& context,
                                                            std::uint64_t candidate_rollouts) {
  namespace configured_limits = quarn_optimizer_platform::configured_limits;
  const auto& gepa = context.config.gepa;
  const auto limits =
      configured_limits::estimated_limits(gepa, context.config.proposer.timeout_seconds);
  // With no estimated limit nothing can fall short, and the ledger is not read.
  if (limits.empty()) return std::optional<std::string>();
  QUARN_TRY(const auto snapshot, quarn_optimizer_platform::workspace::budget_ledger_snapshot(
                                     context.workspace.connection(), context.run_id(),
                                     *context.services.clock));
  // The candidate's rollouts and the final held-out ones are weighed together: 10 and 20 need room
  // for 30.
  const std::uint64_t rollouts =
      saturating_add(candidate_rollouts, configured_limits::final_heldout_rollouts(gepa));
  const auto* short_limit = configured_limits::first_limit_short_of(limits, snapshot, true, rollouts);
  if (short_limit == nullptr) return std::optional<std::string>();
  // The key is copied into its own string, so the result does not depend on the local `limits`.
  return std::optional<std::string>(std::string(short_limit->key));
}

Result<bool> limit_passed_by_overrun(GepaRunContext& context, std::string_view kind) {
  const auto& gepa = context.config.gepa;
  // The list is only tested for being empty, and then the answer comes without reading the ledger.
  if (quarn_optimizer_platform::configured_limits::estimated_limits(gepa, 0).empty()) return false;
  QUARN_TRY(const auto ledger, quarn_optimizer_platform::workspace::budget_ledger_snapshot(
                                   context.workspace.connection(), context.run_id(),
                                   *context.services.clock));
  // Strictly more than the limit: with a maximum of 1000, spending 1000 has not passed it and 1001
  // has. An unset maximum is never passed.
  const auto passed = [](std::optional<std::uint64_t> maximum, std::uint64_t spent) {
    return maximum && spent > *maximum;
  };
  if (kind == "max_cost_usd") {
    // Compared in whole micro-dollars: the spend is a sum of binary
    // fractions (0.01 twelve times and 0.5 sum to 0.6200000000000001), and a
    // spend that meets the limit to the micro-dollar did not pass it.
    return ledger.max_cost_usd && ledger.spent_cost_usd &&
           micro_dollars(*ledger.spent_cost_usd) > micro_dollars(*ledger.max_cost_usd);
  }
  if (kind == "max_total_tokens") return passed(ledger.max_total_tokens, ledger.spent_total_tokens);
  if (kind == "max_prompt_tokens") {
    return passed(ledger.max_prompt_tokens, ledger.spent_prompt_tokens);
  }
  if (kind == "max_completion_tokens") {
    return passed(ledger.max_completion_tokens, ledger.spent_completion_tokens);
  }
  if (kind == "max_wall_seconds") return passed(ledger.max_time_seconds, ledger.spent_wall_seconds);
  // Any other kind, a rollout limit's included, counts as not passed.
  return false;
}

Json limit_stopped_by(const config::GepaConfig& gepa, std::string_view limit) {
  if (limit == "gepa.max_cost_usd") {
    // JSON has no infinity or NaN, so a cost limit that is not finite is written as null.
    return Json{{"kind", "max_cost_usd"},
                {"value", quarn_optimizer_platform::json::finite_or_null(gepa.max_cost_usd)}};
  }
  if (limit == "gepa.max_time_seconds") {
    // The kind differs from the configuration key here, and "max_wall_seconds" is the spelling
    // `limit_passed_by_overrun` expects.
    return Json{{"kind", "max_wall_seconds"}, {"n", gepa.max_time_seconds.value_or(0)}};
  }
  std::optional<std::uint64_t> n = gepa.max_total_tokens;
  if (limit == "gepa.max_prompt_tokens") n = gepa.max_prompt_tokens;
  if (limit == "gepa.max_completion_tokens") n = gepa.max_completion_tokens;
  // "gepa.max_prompt_tokens" becomes "max_prompt_tokens". A name without a dot stays whole,
  // because `npos + 1` wraps to 0.
  const std::string_view kind = limit.substr(limit.find('.') + 1);
  return Json{{"kind", std::string(kind)}, {"n", n.value_or(0)}};
}

std::string budget_status(const config::GepaConfig& gepa, std::uint64_t rollout_count,
                          double cost_usd) {
  // Rollouts take precedence: once the train limit is reached the cost is not looked at, even if
  // it is reached too.
  if (rollout_count < train_rollout_limit(gepa)) {
    // A cost limit of 0 or less means no limit here. Meeting the limit is enough, so 5.0 spent of
    // 5.0 is "cost_budget_reached", though the overrun check would not call it passed.
    if (gepa.max_cost_usd > 0.0 && cost_usd >= gepa.max_cost_usd) return "cost_budget_reached";
    return "within_budget";
  }
  if (!gepa.max_train_rollouts && !gepa.max_heldout_rollouts) return "rollout_budget_reached";
  return "train_rollout_budget_reached";
}

std::string budget_status(const GepaRunContext& context, std::uint64_t rollout_count,
                          double cost_usd) {
  return budget_status(context.config.gepa, rollout_count, cost_usd);
}

OptimizerError rollout_budget_exceeded_error(std::string_view run_id, std::string_view limit,
                                             std::uint64_t requested, std::uint64_t available) {
  return OptimizerError::budget_exceeded(std::string(run_id), std::string(limit),
                                         std::to_string(requested), std::to_string(available));
}

OptimizerError budget_exceeded_error(std::string_view run_id,
                                     const limits::BudgetLimitBreach& breach) {
  return OptimizerError::budget_exceeded(std::string(run_id), breach.limit, breach.requested,
                                         breach.available);
}

namespace {

void fold_spending_into_run_totals(
    GepaRunState& state, const engine::UsageTotals& usage, double cost_usd,
    std::uint64_t rollout_count,
    const std::vector<quarn_optimizer_platform::sensors::SensorFrame>& frames) {
  engine::UsageTotals::merge(state.usage, usage);
  state.cost_usd += cost_usd;
  state.rollout_count += rollout_count;
  for (const auto& frame : frames) {
    state.usage_ledger.push_back(
        quarn_optimizer_platform::usage::UsageLedgerRecord::from_sensor_frame(frame));
  }
}

}  // namespace

void fold_evaluation_into_run_totals(GepaRunState& state,
                                     const engine::CandidateEvaluation& evaluation) {
  fold_spending_into_run_totals(state, evaluation.usage, evaluation.cost_usd,
                                evaluation.rollout_count, evaluation.sensor_frames);
}

void fold_set_aside_evaluation_into_run_totals(GepaRunState& state,
                                               const engine::GepaActiveEvaluation& evaluation) {
  // A grouped evaluation is folded from its entries alone; its own totals are read only when it
  // has no entries.
  if (evaluation.candidate_evaluations.empty()) {
    fold_spending_into_run_totals(state, evaluation.usage, evaluation.cost_usd,
                                  evaluation.rollout_count, evaluation.sensor_frames);
    return;
  }
  for (const auto& entry : evaluation.candidate_evaluations) {
    fold_spending_into_run_totals(state, entry.usage, entry.cost_usd, entry.rollout_count,
                                  entry.sensor_frames);
  }
}

// Chooses which candidates get a held-out evaluation when capacity cannot cover them all, counting
// only whole evaluations. With capacity 50 and 20 rows, two are affordable; if five are eligible,
// index 3 is best and the minimum is at most two, the pick is 3 and then 0, provided both are
// eligible.
std::vector<std::uint64_t> budgeted_heldout_candidate_indices(
    const std::vector<engine::CandidateRecord>& candidates,
    const std::vector<std::uint64_t>& eligible, std::optional<std::uint64_t> best_candidate_index,
    std::uint64_t capacity, std::uint64_t heldout_row_count) {
  // Leaving early on zero rows also protects the division below.
  if (eligible.empty() || heldout_row_count == 0) return eligible;
  const std::uint64_t affordable = capacity / heldout_row_count;
  if (affordable >= eligible.size()) return eligible;
  const std::uint64_t minimum =
      minimum_terminal_heldout_candidate_count(eligible, best_candidate_index);
  // Below the minimum the answer is empty rather than a partial choice, so an empty result with
  // eligible candidates means the capacity was too small.
  if (capacity < heldout_row_count || affordable < minimum) return {};
  std::vector<std::uint64_t> picked;
  const auto pick = [&](std::uint64_t index) {
    // Full, ineligible and repeated picks are all ignored here, so the calls below may overlap
    // freely: when the best is index 0, the second call uses no slot.
    if (picked.size() < affordable && std::find(eligible.begin(), eligible.end(), index) != eligible.end() && std::find(picked.begin(), picked.end(), index) == picked.end()) {
      picked.push_back(index);
    }
  };
  if (best_candidate_index) pick(*best_candidate_index);
  // Index 0 has the second claim, ahead of any better ranked candidate.
  pick(0);
  std::vector<std::uint64_t> ranked;
  for (const auto index : eligible) {
    // Indices beyond the candidate list are left out because the ranking works on the candidates'
    // records.
    if (index < candidates.size()) ranked.push_back(index);
  }
  sort_by_budgeted_heldout_rank(candidates, ranked);
  // The best and index 0 may come up again in the ranking; `pick` skips them and fills the slots
  // that remain.
  for (const auto index : ranked) pick(index);
  // The order is that of picking, not of `eligible`, unlike the early returns above that hand
  // `eligible` back unchanged.
  return picked;
}

}  // namespace quarn_gepa
