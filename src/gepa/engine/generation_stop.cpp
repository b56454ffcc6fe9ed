/*
 * Decides whether a run should stop generating, and names the rule that says so. The limits on
 * generations, rollouts and cost are tested first, then the score threshold, then the lack of
 * improvement, and the first rule that holds is the answer. The last two read candidates through
 * the same metric lookup, so they share its names and fallbacks. The state is only read, and a
 * null candidate list keeps both of those rules silent.
 */
#include "gepa/engine/generation_stop.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/configured_limits.hpp"

namespace quarn_gepa::engine {

// Train metrics fall back to the minibatch reward, held-out metrics to the train reward but no
// further. An unknown metric name yields nothing, so rules built on it never fire.
std::optional<double> candidate_metric_score(const CandidateRecord& candidate,
                                             std::string_view metric) {
  if (metric == "train_score" || metric == "train_reward") {
    return candidate.train_reward ? candidate.train_reward : candidate.minibatch_reward;
  }
  if (metric == "heldout_score" || metric == "heldout_reward") {
    return candidate.heldout_reward ? candidate.heldout_reward : candidate.train_reward;
  }
  return std::nullopt;
}

namespace {

// A candidate's generation for the no-improvement rule; none when it cannot
// be placed.
std::optional<std::uint64_t> candidate_generation(const CandidateRecord& candidate) {
  if (candidate.source == kSeedSource || !candidate.parent_id) return 0;
  if (!candidate.acceptance_metadata.is_object()) return std::nullopt;
  const auto it = candidate.acceptance_metadata.find("generation");
  if (it == candidate.acceptance_metadata.end()) return std::nullopt;
  // JSON integers may be stored signed or unsigned, so both forms are accepted; negative numbers,
  // fractions and text leave the candidate unplaced.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

bool ledger_breaks_cost_rule(const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>* ledger) {
  if (ledger == nullptr) return false;
  for (const auto& entry : *ledger) {
    // An entry without a usable cost makes the total untrustworthy.
    if (!entry.cost_usd || !std::isfinite(*entry.cost_usd) || *entry.cost_usd < 0.0) return true;
  }
  return false;
}

}  // namespace

// Compares the best score of the latest n generations with the best before them. With n = 2 and
// bests of 0.5, 0.7, 0.6, 0.7, 0.65 for generations 0 to 4, the window starts at 3; recent and
// prior are both 0.7, so the rule fires.
bool no_improvement_reached(const quarn_optimizer_platform::config::GepaConfig& gepa,
                            const GenerationStopView& state) {
  if (!gepa.no_improvement_generations || *gepa.no_improvement_generations == 0) return false;
  const std::uint64_t n = *gepa.no_improvement_generations;
  if (state.generation <= n || state.candidates == nullptr) return false;
  const std::string_view metric =
      gepa.no_improvement_metric ? std::string_view(*gepa.no_improvement_metric) : kDefaultStopMetric;

  std::map<std::uint64_t, double> best_by_generation;
  for (const auto& candidate : *state.candidates) {
    const auto generation = candidate_generation(candidate);
    if (!generation) continue;
    const auto value = candidate_metric_score(candidate, metric);
    if (!value) continue;
    auto [it, inserted] = best_by_generation.emplace(*generation, *value);
    // NaN never wins the maximum, and a NaN first value gives way to any number.
    if (!inserted && (std::isnan(it->second) || *value > it->second)) it->second = *value;
  }
  // Only generations with a scored candidate are counted, so gaps delay the rule.
  if (best_by_generation.size() <= n) return false;
  const std::uint64_t latest = best_by_generation.rbegin()->first;
  // Keeps the unsigned subtraction below from wrapping and leaves generation 0 outside the window.
  if (latest < n) return false;
  const std::uint64_t window_start = latest - (n - 1);
  std::optional<double> prior;
  std::optional<double> recent;
  for (const auto& [generation, value] : best_by_generation) {
    auto& slot = generation < window_start ? prior : recent;
    if (std::isnan(value)) continue;
    if (!slot || value > *slot) slot = value;
  }
  if (best_by_generation.begin()->first >= window_start) return false;
  // A side with nothing but NaN scores gives no basis for a verdict.
  if (!prior || !recent) return false;
  // Matching the earlier best is not an improvement, and no tolerance is applied.
  return *recent <= *prior;
}

std::optional<GenerationStopRule> first_generation_stop_rule(
    const quarn_optimizer_platform::config::GepaConfig& gepa, const GenerationStopView& state) {
  if (state.generation >= gepa.max_generations) return GenerationStopRule::GenerationLimit;
  const std::uint64_t rollout_limit =
      quarn_optimizer_platform::configured_limits::train_loop_rollout_limit(gepa);
  // A proposal the budget cannot measure and accept would be paid for and
  // deferred.
  if (state.rollout_count >= rollout_limit ||
      rollout_limit - state.rollout_count < state.proposal_rollouts) {
    // The first test also protects the subtraction in the second from going below zero. With a
    // limit of 100, 95 used and 10 needed per proposal, 5 remain and the run stops.
    return GenerationStopRule::RolloutLimit;
  }
  // A cap of zero turns the rule off. Otherwise unusable ledger costs stop the run even below the
  // cap; the ledger is scanned only when ledger_costs_trusted holds no ready answer.
  if (gepa.max_cost_usd > 0.0 &&
      (state.cost_usd >= gepa.max_cost_usd ||
       (state.ledger_costs_trusted ? !*state.ledger_costs_trusted
                                   : ledger_breaks_cost_rule(state.usage_ledger)))) {
    return GenerationStopRule::CostLimit;
  }
  if (gepa.score_threshold_value && state.candidates != nullptr) {
    const std::string_view metric = gepa.score_threshold_metric
                                        ? std::string_view(*gepa.score_threshold_metric)
                                        : kDefaultStopMetric;
    for (const auto& candidate : *state.candidates) {
      const auto value = candidate_metric_score(candidate, metric);
      // One candidate at or above the threshold suffices, whether or not it was accepted; a NaN
      // score never passes.
      if (value && *value >= *gepa.score_threshold_value) return GenerationStopRule::ScoreThreshold;
    }
  }
  if (no_improvement_reached(gepa, state)) return GenerationStopRule::NoImprovement;
  return std::nullopt;
}

}  // namespace quarn_gepa::engine
