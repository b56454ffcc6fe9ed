#pragma once

// The rules that end the optimization loop at a generation start, checked in
// a fixed order, and the candidate metric lookup they share with the terminal
// summary and the pipelined scheduler.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "gepa/engine/records.hpp"
#include "platform/config/gepa.hpp"
#include "platform/usage.hpp"

namespace quarn_gepa::engine {

inline constexpr std::string_view kDefaultStopMetric = "heldout_score";

// "train_score"/"train_reward": the train reward, else the minibatch reward;
// "heldout_score"/"heldout_reward": the held-out reward, else the train
// reward; any other name (letter case included): none.
std::optional<double> candidate_metric_score(const CandidateRecord& candidate,
                                             std::string_view metric);

// What the stop rules read of the run state.
struct GenerationStopView {
  std::uint64_t generation = 0;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  const std::vector<CandidateRecord>* candidates = nullptr;
  const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>* usage_ledger = nullptr;
  // Whether every entry of `usage_ledger` has a usable cost, when the caller
  // knows it already (the ledger is then not walked).
  std::optional<bool> ledger_costs_trusted;
  // Rollouts a proposal of the generation takes up to its acceptance (the
  // cheapest minibatch and the full-train evaluation); the rollout limit
  // counts as reached when fewer are left. 0 when unknown.
  std::uint64_t proposal_rollouts = 0;
};

enum class GenerationStopRule {
  GenerationLimit,
  RolloutLimit,
  CostLimit,
  ScoreThreshold,
  NoImprovement,
};

// True when the best metric value of the last N generations is no better
// than the best before them (N = `no_improvement_generations`).
bool no_improvement_reached(const quarn_optimizer_platform::config::GepaConfig& gepa,
                            const GenerationStopView& state);

// The first rule that holds, in the order generation, rollout, cost, score
// threshold, no improvement; none when the loop goes on.
std::optional<GenerationStopRule> first_generation_stop_rule(
    const quarn_optimizer_platform::config::GepaConfig& gepa, const GenerationStopView& state);

}  // namespace quarn_gepa::engine
