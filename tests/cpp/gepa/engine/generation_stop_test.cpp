/*
 * Checks when a GEPA run should stop before another generation, using hand-built candidates, usage
 * ledgers and counters. Each test fills a GepaConfig and a GenerationStopView, then asks either
 * the no-improvement check alone or first_generation_stop_rule, which returns the first rule that
 * fires or nothing. The view points at vectors owned by the test, so those must outlive it. Metric
 * lookup is tested first, because the no-improvement check picks its score by metric name.
 */
#include "gepa/engine/generation_stop.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_gepa::engine {
namespace {

using quarn_optimizer_platform::config::GepaConfig;
using quarn_optimizer_platform::usage::UsageLedgerRecord;

// Only non-seed records carry a generation number, in acceptance_metadata. The seed has neither
// that entry nor a parent, so the tests rely on a seed counting as generation 0.
CandidateRecord at_generation(std::uint64_t generation, std::optional<double> train) {
  CandidateRecord record;
  record.candidate_id = "gepa_" + std::to_string(generation);
  record.train_reward = train;
  if (generation == 0) {
    record.source = "seed";
  } else {
    record.source = "reflector:x";
    record.parent_id = "gepa_0";
    record.acceptance_metadata = Json{{"generation", generation}};
  }
  return record;
}

TEST(CandidateMetric, FallsBackAsDocumented) {
  CandidateRecord c;
  c.minibatch_reward = 0.2;
  // With only a minibatch reward set, the train metric falls back to it but the held-out metric
  // stays empty. Once a train reward exists, the held-out metric borrows that until a held-out
  // reward is set.
  EXPECT_EQ(candidate_metric_score(c, "train_score"), 0.2);
  EXPECT_FALSE(candidate_metric_score(c, "heldout_score").has_value());
  c.train_reward = 0.5;
  EXPECT_EQ(candidate_metric_score(c, "train_reward"), 0.5);
  EXPECT_EQ(candidate_metric_score(c, "heldout_reward"), 0.5);
  c.heldout_reward = 0.7;
  EXPECT_EQ(candidate_metric_score(c, "heldout_score"), 0.7);
  // Metric names are case-sensitive; an unrecognised name gives no score rather than a fallback.
  EXPECT_FALSE(candidate_metric_score(c, "Heldout_score").has_value());
}

TEST(NoImprovement, WindowAgainstPriorBest) {
  struct Case {
    const char* name;
    std::map<std::uint64_t, double> bests;
    std::uint64_t generation;
    std::uint64_t n;
    bool expected;
  };
  // With n = 2, the flat row compares generations 2 and 3 (best 0.6) with 0 and 1 (best 0.6). A
  // tie is not an improvement, while 0.61 is. Two scored generations leave nothing before a window
  // of two, so that row reports false.
  const Case kCases[] = {
      {"flat window", {{0, 0.5}, {1, 0.6}, {2, 0.6}, {3, 0.55}}, 4, 2, true},
      {"improved", {{0, 0.5}, {1, 0.6}, {2, 0.6}, {3, 0.61}}, 4, 2, false},
      {"generation must exceed n", {{0, 0.5}, {1, 0.4}, {2, 0.4}, {3, 0.4}}, 3, 3, false},
      {"too few generations", {{0, 0.5}, {1, 0.4}}, 5, 2, false},
      {"n zero", {{0, 0.5}, {1, 0.4}, {2, 0.4}}, 5, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<CandidateRecord> candidates;
    // One candidate per generation makes its score that generation's best.
    for (const auto& [generation, value] : c.bests) candidates.push_back(at_generation(generation, value));
    GepaConfig gepa;
    gepa.no_improvement_generations = c.n;
    gepa.no_improvement_metric = "train_score";
    GenerationStopView view{c.generation, 0, 0.0, &candidates, nullptr, std::nullopt};
    EXPECT_EQ(no_improvement_reached(gepa, view), c.expected);
  }
  // An unknown metric never reports no improvement.
  std::vector<CandidateRecord> candidates = {at_generation(0, 0.5), at_generation(1, 0.4),
                                             at_generation(2, 0.4)};
  GepaConfig gepa;
  gepa.no_improvement_generations = 1;
  gepa.no_improvement_metric = "accuracy";
  EXPECT_FALSE(no_improvement_reached(gepa, GenerationStopView{5, 0, 0.0, &candidates, nullptr, std::nullopt}));
  gepa.no_improvement_metric.reset();  // default metric falls back to the train reward
  // Generation 2 at 0.4 is the window of one, and the earlier best is the seed's 0.5.
  EXPECT_TRUE(no_improvement_reached(gepa, GenerationStopView{5, 0, 0.0, &candidates, nullptr, std::nullopt}));
}

TEST(StopRules, FireInDocumentedOrder) {
  // The seed's 0.5 is the best score and the last generation has 0.4, so with a window of one the
  // no-improvement rule is ready to fire whenever nothing earlier does.
  std::vector<CandidateRecord> flat = {at_generation(0, 0.5), at_generation(1, 0.4),
                                       at_generation(2, 0.4)};
  // This ledger holds one entry with no cost set. Under an active cost limit that alone stops the
  // run, even at a total of 0.0.
  std::vector<UsageLedgerRecord> costless(1);
  std::vector<UsageLedgerRecord> costed(1);
  costed[0].cost_usd = 0.01;
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::uint64_t rollouts;
    double cost;
    std::optional<std::uint64_t> max_train;
    double max_cost;
    std::optional<double> threshold;
    const std::vector<UsageLedgerRecord>* ledger;
    std::optional<GenerationStopRule> expected;
  };
  using R = GenerationStopRule;
  // Rows make several rules true at once to pin the order: generation, rollouts, cost, threshold,
  // no improvement. Limits are inclusive: cost 1.0 meets 1.0 and score 0.5 meets 0.5. A cost limit
  // of 0.0 turns that rule off, and a train limit of 300 lets 256 rollouts pass the total of 256.
  const Case kCases[] = {
      {"generation first", 2, 999, 99.0, std::nullopt, 1.0, 0.1, &costless, R::GenerationLimit},
      {"rollouts before cost", 1, 256, 99.0, std::nullopt, 1.0, 0.1, &costless, R::RolloutLimit},
      {"train limit replaces total even when larger", 1, 256, 0.0, 300, 0.0, std::nullopt, nullptr,
       R::NoImprovement},
      {"cost total", 1, 0, 1.0, std::nullopt, 1.0, 0.1, &costed, R::CostLimit},
      {"cost entry without cost", 1, 0, 0.0, std::nullopt, 1.0, 0.1, &costless, R::CostLimit},
      {"cost rule off", 1, 0, 50.0, std::nullopt, 0.0, 0.45, &costless, R::ScoreThreshold},
      {"threshold before no improvement", 1, 0, 0.0, std::nullopt, 1.0, 0.5, &costed,
       R::ScoreThreshold},
      {"no improvement last", 1, 0, 0.0, std::nullopt, 1.0, 0.9, &costed, R::NoImprovement},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaConfig gepa;
    gepa.max_generations = 2;
    gepa.max_total_rollouts = 256;
    gepa.max_train_rollouts = c.max_train;
    gepa.max_cost_usd = c.max_cost;
    gepa.score_threshold_value = c.threshold;
    gepa.no_improvement_generations = 1;
    // The generation the rule sees is kept above N for the no-improvement row.
    GenerationStopView view{c.generation, c.rollouts, c.cost, &flat, c.ledger, std::nullopt};
    // Generation 1 does not exceed the window of 1, so these rows use 5 instead of their own
    // generation column, and the generation limit rises to stay out of the way.
    if (c.expected == R::NoImprovement) {
      gepa.max_generations = 10;
      view.generation = 5;
    }
    EXPECT_EQ(first_generation_stop_rule(gepa, view), c.expected);
  }
  GepaConfig gepa;
  // A limit of zero stops the run before its first generation.
  gepa.max_generations = 0;
  EXPECT_EQ(first_generation_stop_rule(gepa, GenerationStopView{0, 0, 0.0, &flat, nullptr, std::nullopt}),
            R::GenerationLimit);
  gepa.max_generations = 5;
  EXPECT_FALSE(first_generation_stop_rule(gepa, GenerationStopView{1, 0, 0.0, &flat, nullptr, std::nullopt}));
}

// The rollout limit counts as reached when what is left cannot pay for the
// cheapest minibatch: the proposer would be paid for a candidate the budget
// cannot measure. Without split limits the loop leaves the held-out room.
TEST(StopRules, RolloutLimitLeavesRoomForAMinibatchAndTheHeldoutEvaluation) {
  struct Case {
    const char* name;
    std::uint64_t rollouts;
    std::uint64_t proposal_rollouts;
    std::size_t heldout_rows;
    bool stops;
  };
  // A run may spend exactly up to the limit: 254 + 2 = 256 continues, 255 + 2 = 257 stops. A
  // minibatch cost of 0 means unknown, so only the spent count is compared. Three held-out rows
  // reserve 6 rollouts, two per row, leaving 250: 250 spent stops, while 248 + 2 still fits.
  const Case kCases[] = {
      {"room for the minibatch", 254, 2, 0, false},
      {"one rollout short of it", 255, 2, 0, true},
      {"unknown minibatch cost", 255, 0, 0, false},
      {"held-out room taken out of the total", 250, 0, 3, true},
      {"held-out room and a minibatch left", 248, 2, 3, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaConfig gepa;
    gepa.max_generations = 10;
    gepa.max_total_rollouts = 256;
    gepa.task_pools.heldout.assign(c.heldout_rows, "h");
    // Candidates and ledger are null, so rows expecting no stop also need the later rules to cope
    // without them.
    GenerationStopView view{1, c.rollouts, 0.0, nullptr, nullptr, std::nullopt};
    view.proposal_rollouts = c.proposal_rollouts;
    EXPECT_EQ(first_generation_stop_rule(gepa, view),
              c.stops ? std::optional<GenerationStopRule>(GenerationStopRule::RolloutLimit)
                      : std::nullopt);
  }
}

}  // namespace
}  // namespace quarn_gepa::engine
