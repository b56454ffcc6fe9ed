/*
 * Checks the budget rules around candidate evaluation and the small selections that go with them.
 * Plain config values cover the status names and error texts, while the cost overrun check goes
 * through a real workspace, where an effect, its reservation and its commit are recorded in turn.
 * Further tests cover which candidates get held-out runs when capacity is short, whether two
 * minibatch score vectors cover the same rows, and which failure message is reported.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/evaluation.hpp"
#include "platform/limits.hpp"
#include "platform/runtime_records.hpp"
#include "platform/workspace/writers.hpp"
#include "support/gepa_run_fixture.hpp"
#include "support/outcome.hpp"

namespace {

using quarn_optimizer_platform::Json;
namespace engine = quarn_gepa::engine;
namespace config = quarn_optimizer_platform::config;

TEST(EvaluationBudget, BudgetStatus) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> train;
    std::optional<std::uint64_t> heldout;
    double max_cost;
    std::uint64_t rollouts;
    double cost;
    const char* status;
  };
  // Reaching a limit is enough: a cost of 2.0 against 2.0 already counts. A max_cost of 0.0 means
  // no cost limit, so even 1e9 stays within budget. Rollouts are judged before cost, as 256
  // rollouts with a cost of 5.0 against 2.0 show. The last row runs into the total of 256, but
  // setting a held-out limit alone is enough to have it reported under the train name.
  const Case kCases[] = {
      {"below, no cost limit", std::nullopt, std::nullopt, 0.0, 10, 1e9, "within_budget"},
      {"below, cost reached", std::nullopt, std::nullopt, 2.0, 10, 2.0, "cost_budget_reached"},
      {"below, cost under", std::nullopt, std::nullopt, 2.0, 10, 1.5, "within_budget"},
      {"total reached first", std::nullopt, std::nullopt, 2.0, 256, 5.0, "rollout_budget_reached"},
      {"train limit reached", 8, std::nullopt, 0.0, 8, 0.0, "train_rollout_budget_reached"},
      {"heldout limit named train", std::nullopt, 4, 0.0, 256, 0.0, "train_rollout_budget_reached"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::GepaConfig gepa;
    gepa.max_train_rollouts = c.train;
    gepa.max_heldout_rollouts = c.heldout;
    gepa.max_cost_usd = c.max_cost;
    EXPECT_EQ(quarn_gepa::budget_status(gepa, c.rollouts, c.cost), c.status);
  }
}

TEST(EvaluationBudget, LimitNamesAndErrors) {
  config::GepaConfig gepa;
  EXPECT_EQ(quarn_gepa::train_rollout_limit_name(gepa), "max_total_rollouts");
  // Setting just the held-out limit switches the name, in line with the status reported above.
  gepa.max_heldout_rollouts = 3;
  EXPECT_EQ(quarn_gepa::train_rollout_limit_name(gepa), "max_train_rollouts");
  const auto error = quarn_gepa::rollout_budget_exceeded_error("r1", "max_train_rollouts", 10, 8);
  EXPECT_EQ(error.error_code(), "quarn_optimizer_budget_exceeded");
  EXPECT_EQ(error.to_string(),
            "budget exceeded run_id=r1 limit=max_train_rollouts requested=10 available=8");
  // The breach carries its amounts as text, which goes into the message unchanged.
  const auto breach = quarn_gepa::budget_exceeded_error(
      "r1", quarn_optimizer_platform::limits::BudgetLimitBreach{"max_cost_usd", "0.5", "0.25"});
  EXPECT_EQ(breach.to_string(), "budget exceeded run_id=r1 limit=max_cost_usd requested=0.5 available=0.25");
}

// A spend is a sum of binary fractions: one that meets the cost limit to
// the micro-dollar, a hair above it as a double, did not pass the limit.
TEST(EvaluationBudget, ACostLimitIsPassedOnlyByAMicroDollarOrMore) {
  namespace limits = quarn_optimizer_platform::limits;
  namespace runtime_records = quarn_optimizer_platform::runtime_records;
  namespace workspace = quarn_optimizer_platform::workspace;
  struct Case {
    const char* name;
    double spent;
    bool passed;
  };
  // Under a limit of 0.62 USD.
  const Case kCases[] = {
      {"under", 0.5, false},
      {"at the limit", 0.62, false},
      // What 0.01 twelve times and 0.5 sum to.
      {"a hair above as a double", std::nextafter(0.62, 1.0), false},
      {"half a micro-dollar above", 0.6200004, false},
      {"a micro-dollar above", 0.620001, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own run, so the spends of earlier cases do not add up against the limit.
    quarn_test::GepaRunFixture fixture("run-1");
    fixture.config.gepa.max_cost_usd = 0.62;
    ASSERT_OK_AND_ASSIGN(auto context, fixture.open());
    runtime_records::RuntimeEffectInput effect_input;
    effect_input.run_id = "run-1";
    effect_input.effect_kind = "rollout_batch";
    effect_input.lane = "rollout";
    effect_input.status = "completed";
    effect_input.subject_type = "candidate";
    effect_input.subject_id = "c1";
    effect_input.idempotency_key = "key-1";
    effect_input.payload = Json::object();
    const auto effect =
        runtime_records::RuntimeEffectRecord::from_input(std::move(effect_input), fixture.clock);
    ASSERT_OK(workspace::record_runtime_effect(context.workspace, effect));
    limits::RuntimeEffectBudgetEstimate estimate;
    // The estimate is the same small amount in each case, far below 0.62, so the differing results
    // come from the committed spend.
    estimate.max_cost_usd = 0.01;
    const auto reservation = limits::BudgetReservationRecord::from_input(
        {estimate, "run-1", effect.runtime_effect_id, "committed", {}}, fixture.clock);
    ASSERT_OK(workspace::record_budget_reservation(context.workspace, reservation));
    limits::BudgetCommitInput commit;
    // The commit names both the effect and the reservation, so those two have to be created first
    // for their ids to exist.
    commit.run_id = "run-1";
    commit.runtime_effect_id = effect.runtime_effect_id;
    commit.budget_reservation_id = reservation.budget_reservation_id;
    commit.cost_usd = c.spent;
    commit.rollout_count = 1;
    ASSERT_OK(workspace::record_budget_commit(
        context.workspace, limits::BudgetCommitRecord::from_input(std::move(commit), fixture.clock)));
    ASSERT_OK_AND_ASSIGN(const bool passed,
                         quarn_gepa::limit_passed_by_overrun(context, "max_cost_usd"));
    EXPECT_EQ(passed, c.passed);
  }
}

std::vector<engine::CandidateRecord> ranked_candidates() {
  std::vector<engine::CandidateRecord> candidates(5);
  // Ids run against the index, from c4 at index 0 to c0 at index 4. Indices 2 and 4 share the
  // reward 0.5, so a tie broken by id puts 4 (c0) before 2 (c2), where a tie broken by position
  // would do the opposite.
  const double rewards[] = {0.2, 0.9, 0.5, 0.7, 0.5};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].candidate_id = "c" + std::to_string(4 - i);
    candidates[i].train_reward = rewards[i];
  }
  return candidates;
}

TEST(EvaluationBudget, BudgetedHeldoutCandidates) {
  const auto candidates = ranked_candidates();
  const std::vector<std::uint64_t> eligible = {0, 1, 2, 3, 4};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> best;
    std::uint64_t capacity;
    std::vector<std::uint64_t> picked;
  };
  // Each candidate costs 20 rollouts. A capacity of 80 pays for four: best 1 and seed 0 come
  // first, then 3 with 0.7, then 4, which wins the tie at 0.5. When everything fits, the eligible
  // order is kept and no ranking shows. Best and seed are needed together, so 39 pays for one and
  // gives none; when the seed is itself the best, 20 is enough.
  const Case kCases[] = {
      {"all affordable", 1, 100, {0, 1, 2, 3, 4}},
      {"best and seed first", 1, 40, {1, 0}},
      {"then by reward, ties by id", 1, 80, {1, 0, 3, 4}},
      {"below the minimum of two", 1, 39, {}},
      {"seed is best: one suffices", 0, 20, {0}},
      {"less than one row's worth", 0, 19, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quarn_gepa::budgeted_heldout_candidate_indices(candidates, eligible, c.best,
                                                             c.capacity, 20),
              c.picked);
  }
  // With nobody eligible the result is empty even at zero capacity.
  EXPECT_TRUE(quarn_gepa::budgeted_heldout_candidate_indices(candidates, {}, 1, 0, 20).empty());
}

TEST(EvaluationBudget, HeldoutRankingUsesTheTotalOrder) {
  auto candidates = ranked_candidates();
  candidates[2].train_reward = std::numeric_limits<double>::quiet_NaN();
  candidates[3].train_reward.reset();
  // Negation flips the sign bit, which a total order takes into account. Capacity 80 leaves four
  // places, so this candidate, ranked last, is the one left out.
  candidates[4].train_reward = -std::numeric_limits<double>::quiet_NaN();
  // Best 1 and seed 0 first; then +NaN above every number, a missing reward
  // as minus infinity, -NaN below everything.
  EXPECT_EQ(quarn_gepa::budgeted_heldout_candidate_indices(candidates, {0, 1, 2, 3, 4}, 1, 80, 20),
            (std::vector<std::uint64_t>{1, 0, 2, 3}));
}

// Fills just the ids and the stage, which are what the pairing check compares and quotes; no
// scores are set.
quarn_optimizer_platform::scores::ScoreVectorRecord vector(const std::string& candidate,
                                                           const std::string& stage,
                                                           std::vector<std::string> examples,
                                                           std::vector<std::string> tasks) {
  quarn_optimizer_platform::scores::ScoreVectorRecord record;
  record.candidate_id = candidate;
  record.evaluation_stage = stage;
  record.example_ids = std::move(examples);
  record.task_ids = std::move(tasks);
  return record;
}

TEST(EvaluationPairing, MinibatchVectorsMustCoverTheSameRows) {
  // The ids are compared as sets, so neither the order nor the repeated "a" matters.
  const auto same = vector("cand", "candidate_minibatch", {"b", "a", "a"}, {"t"});
  EXPECT_OK(quarn_gepa::ensure_paired_minibatch_score_vectors(
      same, vector("par", "parent_minibatch_reference", {"a", "b"}, {"t"})));

  // Here "a" is known to the candidate alone and "d" to the parent alone, so each side of the
  // message lists one id and the shared "b" and "c" stay out.
  const auto candidate = vector("cand", "candidate_minibatch", {"a", "b", "c"}, {"t"});
  const auto parent = vector("par", "parent_minibatch_reference", {"b", "c", "d"}, {"t"});
  const auto result = quarn_gepa::ensure_paired_minibatch_score_vectors(candidate, parent);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().error_code(), "quarn_optimizer_invariant_error");
  EXPECT_EQ(result.error().message(),
            "paired minibatch score vectors must have identical example_id sets: candidate=cand "
            "parent=par candidate_stage=candidate_minibatch parent_stage=parent_minibatch_reference "
            "missing_from_parent=[\"a\"] missing_from_candidate=[\"d\"]");

  // Task ids are compared first; identifiers are escaped.
  const auto by_task = quarn_gepa::ensure_paired_minibatch_score_vectors(
      vector("cand", "candidate_minibatch", {"x"}, {"q\"1", "t\n"}),
      vector("par", "parent_minibatch_reference", {"y"}, {"t\n"}));
  // The example ids x and y differ as well, yet the message speaks of task ids alone. The shared
  // "t\n" is not listed, and the quote inside the other id comes out escaped.
  ASSERT_FALSE(by_task.ok());
  EXPECT_EQ(by_task.error().message(),
            "paired minibatch score vectors must have identical task_id sets: candidate=cand "
            "parent=par candidate_stage=candidate_minibatch parent_stage=parent_minibatch_reference "
            "missing_from_parent=[\"q\\\"1\"] missing_from_candidate=[]");
}

TEST(EvaluationSelections, LatestFailedRuntimeEffectMessage) {
  using quarn_optimizer_platform::runtime_records::RuntimeEffectRecord;
  const auto effect = [](std::string status, std::string at, Json metadata) {
    RuntimeEffectRecord record;
    record.status = std::move(status);
    record.updated_at = std::move(at);
    for (auto& [key, value] : metadata.items()) record.metadata[key] = value;
    return record;
  };
  struct Case {
    const char* name;
    std::vector<RuntimeEffectRecord> effects;
    std::optional<std::string> message;
  };
  // The effect is chosen first and its message looked up afterwards, so a newest failure without a
  // message gives nothing instead of falling back to an older one. At equal times the later
  // position wins. A message inside failure is preferred unless it is blank, and the fallback is
  // returned with its spaces intact. The status must be exactly "failed": the rows at second 9 are
  // newer but do not count.
  const Case kCases[] = {
      {"none failed", {effect("completed", "2026-01-01T00:00:02Z", {{"message", "x"}})}, std::nullopt},
      {"later of equal times",
       {effect("failed", "2026-01-01T00:00:01Z", {{"message", "first"}}),
        effect("failed", "2026-01-01T00:00:01Z", {{"message", "second"}})},
       "second"},
      {"blank failure message falls back",
       {effect("failed", "2026-01-01T00:00:01Z",
               {{"failure", {{"message", "  "}}}, {"message", " plain "}})},
       " plain "},
      {"newest without message hides older",
       {effect("failed", "2026-01-01T00:00:01Z", {{"message", "old"}}),
        effect("failed", "2026-01-01T00:00:05Z", Json::object())},
       std::nullopt},
      {"other spellings never selected",
       {effect("failed", "2026-01-01T00:00:01Z", {{"failure", {{"message", "kept"}}}}),
        effect("FAILED", "2026-01-01T00:00:09Z", {{"message", "no"}}),
        effect("canceled", "2026-01-01T00:00:09Z", {{"message", "no"}})},
       "kept"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quarn_gepa::latest_failed_runtime_effect_message(c.effects), c.message);
  }
}

TEST(EvaluationSelections, FrameNamesAndArtifactObjects) {
  quarn_optimizer_platform::sensors::SensorFrame frame;
  EXPECT_TRUE(quarn_gepa::sensor_frame_objective_names(frame).empty());
  frame.objective_scores.resize(3);
  frame.objective_scores[0].objective = "b";
  frame.objective_scores[1].objective = "a";
  frame.objective_scores[2].objective = "b";
  // Names keep the order of the scores, and duplicates are not merged.
  EXPECT_EQ(quarn_gepa::sensor_frame_objective_names(frame), (std::vector<std::string>{"b", "a", "b"}));

  // Initialised by position: path, kind, hash, size, retention. The output has its keys in
  // alphabetical order instead, and the size stays a number.
  quarn_optimizer_platform::artifacts::ArtifactRef ref{"p/x.json", "trace", "abc", 12, "debug"};
  const auto objects = quarn_gepa::artifact_ref_objects({ref});
  ASSERT_EQ(objects.size(), 1U);
  EXPECT_EQ(objects[0].dump(),
            R"({"bytes":12,"kind":"trace","path":"p/x.json","retention":"debug","sha256":"abc"})");
}

}  // namespace
