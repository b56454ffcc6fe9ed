/*
 * Checks the helpers that turn a finished evaluation stage into distinct counts, coverage fields,
 * a mean reward and a check of minibatch rows against reflection rows. The inputs are built by
 * hand from a few ids, with no run behind them, so a failure points at one calculation. The reward
 * lookup and the alignment return a result that may hold an error, and the tests tell that error
 * apart from an absent or zero value.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/evaluation/stage_finalization.hpp"
#include "support/outcome.hpp"

namespace {

using quarn_gepa::completed_example_count;
using quarn_gepa::completed_score_example_count;
using quarn_gepa::evaluation_coverage_fields;
using quarn_gepa::minibatch_reflection_alignment;
using quarn_gepa::parent_minibatch_reward_for_rows;
using quarn_gepa::engine::CandidateEvaluation;
using quarn_gepa::engine::FailedRolloutAttempt;
using quarn_gepa::engine::GepaActiveEvaluation;
using quarn_gepa::engine::RolloutScore;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::sensors::SensorFrame;

// Each id fills the first two fields of its score and the reward is 1.0; a repeated id gives a
// repeated score, which the distinct counts rely on.
std::vector<RolloutScore> scores_for(const std::vector<std::string>& ids) {
  std::vector<RolloutScore> scores;
  for (const auto& id : ids) scores.push_back({id, id, 1.0});
  return scores;
}

std::vector<FailedRolloutAttempt> failures_for(const std::vector<std::string>& ids) {
  std::vector<FailedRolloutAttempt> failed;
  for (const auto& id : ids) {
    FailedRolloutAttempt attempt;
    attempt.example_id = id;
    failed.push_back(attempt);
  }
  return failed;
}

Json row(const std::string& id) { return Json::object({{"task_id", id}}); }

SensorFrame example_frame(const std::string& example_id, const std::string& split,
                          const std::string& stage, double reward) {
  SensorFrame out;
  out.example_id = example_id;
  out.split = split;
  out.evaluation_stage = stage;
  out.reward = reward;
  return out;
}

TEST(StageFinalizationCounts, DistinctExamplesAcrossScoresAndFailures) {
  // "b" was both scored and failed, so the union is a, b, c: 3 examples out of four entries.
  EXPECT_EQ(completed_example_count(scores_for({"a", "b"}), failures_for({"b", "c"})), 3u);
  EXPECT_EQ(completed_example_count(scores_for({"a", "a"}), failures_for({})), 1u);
  EXPECT_EQ(completed_example_count({}, failures_for({"x", "x", "y"})), 2u);
  EXPECT_EQ(completed_example_count({}, {}), 0u);
  // Ids are compared as exact texts.
  EXPECT_EQ(completed_example_count(scores_for({"A"}), failures_for({"a"})), 2u);
  EXPECT_EQ(completed_score_example_count(scores_for({"a", "a", "b"})), 2u);
  EXPECT_EQ(completed_score_example_count({}), 0u);
}

TEST(StageFinalizationCoverage, RequiredPendingAndComplete) {
  struct Case {
    const char* name;
    std::uint64_t requested_rows;
    std::uint64_t rollouts;
    std::size_t failures;
    std::uint64_t required;
    std::uint64_t pending;
    bool complete;
  };
  // Columns: requested rows, rollouts, failures, then the expected required, pending and complete.
  // Pending is what required leaves after rollouts and failures, as in 5 - 3 - 1 = 1, and stops at
  // 0 when rollouts exceed the rows. Complete holds in the rows where rollouts equal required.
  const Case kCases[] = {
      {"nothing listed, three scored", 0, 3, 0, 3, 0, true},
      {"nothing listed, a failure keeps required at 0", 0, 2, 1, 0, 0, false},
      {"one row still pending", 5, 3, 1, 5, 1, false},
      {"all rows in, one failed", 5, 4, 1, 5, 0, false},
      {"all rows scored", 5, 5, 0, 5, 0, true},
      {"nothing at all", 0, 0, 0, 0, 0, true},
      {"more rollouts than rows", 2, 3, 0, 2, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CandidateEvaluation tally;
    tally.row_count = c.requested_rows;
    tally.rollout_count = c.rollouts;
    // Default attempts are enough here, since the expected fields depend on the number of
    // failures.
    tally.failed_attempts.resize(c.failures);
    const Json fields = evaluation_coverage_fields(std::string("cand"), "candidate_minibatch", tally);
    EXPECT_EQ(fields["required"], c.required);
    EXPECT_EQ(fields["scored"], c.rollouts);
    EXPECT_EQ(fields["failed"], c.failures);
    EXPECT_EQ(fields["pending"], c.pending);
    EXPECT_EQ(fields["complete"], c.complete);
    EXPECT_EQ(fields["stage"], "candidate_minibatch");
    EXPECT_EQ(fields["candidate_id"], "cand");
  }
  const Json anonymous = evaluation_coverage_fields(std::nullopt, "heldout", CandidateEvaluation{});
  EXPECT_TRUE(anonymous["candidate_id"].is_null());
}

TEST(StageFinalizationCoverage, CompletedCountSaturates) {
  CandidateEvaluation tally;
  tally.row_count = 4;
  // Adding the one failure to this maximum would wrap to 0 in unsigned arithmetic and report all 4
  // rows as pending; a saturating sum keeps pending at 0.
  tally.rollout_count = std::numeric_limits<std::uint64_t>::max();
  tally.failed_attempts.resize(1);
  const Json fields = evaluation_coverage_fields(std::nullopt, "heldout", tally);
  EXPECT_EQ(fields["pending"], 0u);
  EXPECT_EQ(fields["complete"], false);
}

TEST(StageFinalizationTally, MeanRewardAndCopies) {
  GepaActiveEvaluation evaluation;
  evaluation.row_ids = {"a", "b", "c"};
  evaluation.scores = scores_for({"a", "b"});
  evaluation.failed_attempts = failures_for({"c"});
  // This sum differs from the scores' own total of 2.0, so the expected mean of 1.5 / 2 = 0.75
  // shows that the stored sum is divided by the rollout count, not by the 3 rows.
  evaluation.reward_sum = 1.5;
  evaluation.rollout_count = 2;
  evaluation.cost_usd = 0.25;
  evaluation.usage.total_tokens = 40;
  const auto tally = quarn_gepa::candidate_evaluation_from_active(evaluation);
  EXPECT_DOUBLE_EQ(tally.mean_reward, 0.75);
  EXPECT_EQ(tally.row_count, 3u);
  EXPECT_EQ(tally.rollout_count, 2u);
  EXPECT_EQ(tally.scores.size(), 2u);
  EXPECT_EQ(tally.failed_attempts.size(), 1u);
  EXPECT_DOUBLE_EQ(tally.cost_usd, 0.25);
  EXPECT_EQ(tally.usage.total_tokens, 40u);

  // No rollout consumed: the mean is 0, never NaN.
  evaluation.rollout_count = 0;
  EXPECT_EQ(quarn_gepa::candidate_evaluation_from_active(evaluation).mean_reward, 0.0);
}

TEST(ParentMinibatchReward, FirstMatchingReferenceFramePerRow) {
  // A wrongly chosen frame would move the mean: the expected value is (0.5 + 1.0) / 2 = 0.75,
  // while the later 0.1 for "a" would give 0.55.
  const std::vector<SensorFrame> frames = {
      example_frame("a", "train", "candidate_minibatch", 9.0),  // wrong stage
      example_frame("a", "heldout", "parent_minibatch_reference", 9.0),  // wrong split
      example_frame("a", "train", "parent_minibatch_reference", 0.5),
      example_frame("a", "train", "parent_minibatch_reference", 0.1),  // not the first
      example_frame("b", "train", "parent_minibatch_reference", 1.0),
  };
  auto mean = parent_minibatch_reward_for_rows(frames, {row("a"), row("b")}, "train");
  ASSERT_OK(mean);
  ASSERT_TRUE(mean->has_value());
  EXPECT_DOUBLE_EQ(**mean, 0.75);

  // A row listed twice counts twice.
  auto twice = parent_minibatch_reward_for_rows(frames, {row("a"), row("a"), row("b")}, "train");
  ASSERT_OK(twice);
  // (0.5 + 0.5 + 1.0) / 3; averaging over distinct ids would give 0.75 again.
  EXPECT_DOUBLE_EQ(**twice, 2.0 / 3.0);

  // With no rows the answer is a present 0.0, unlike the absent value for a row without a
  // reference.
  auto empty = parent_minibatch_reward_for_rows(frames, {}, "train");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, std::optional<double>(0.0));
}

TEST(ParentMinibatchReward, AbsentWhenARowHasNoReference) {
  // Only a frame of another split covers "b": the reference is partial.
  const std::vector<SensorFrame> frames = {
      example_frame("a", "train", "parent_minibatch_reference", 0.5),
      example_frame("b", "validation", "parent_minibatch_reference", 1.0),
  };
  auto mean = parent_minibatch_reward_for_rows(frames, {row("a"), row("b")}, "train");
  ASSERT_OK(mean);
  EXPECT_FALSE(mean->has_value());

  // A row without a task id cannot be matched at all, which is an error rather than an absent
  // mean.
  auto no_identity = parent_minibatch_reward_for_rows(frames, {Json::object()}, "train");
  EXPECT_FALSE(no_identity.ok());
}

TEST(MinibatchReflectionAlignment, SubsetGivesBothSortedIdSets) {
  // Both lists go in unsorted and their ids come back sorted, so the fields do not depend on row
  // order.
  auto alignment =
      minibatch_reflection_alignment({row("b"), row("a")}, {row("c"), row("a"), row("b")});
  ASSERT_OK(alignment);
  EXPECT_EQ(*alignment, Json::parse(R"({"minibatch_subset_of_reflection": true,
                                        "minibatch_task_ids": ["a", "b"],
                                        "reflection_task_ids": ["a", "b", "c"]})"));
}

TEST(MinibatchReflectionAlignment, MissingRowsAreNamed) {
  // "a" is in both lists and stays out of the message; the two others are listed in sorted order,
  // and the quote inside the id is escaped as in JSON.
  auto alignment = minibatch_reflection_alignment({row("z"), row("a"), row("q\"x")}, {row("a")});
  ASSERT_FALSE(alignment.ok());
  EXPECT_EQ(alignment.error().message(),
            "minibatch rows must be a subset of reflection rows; "
            "missing_from_reflection=[\"q\\\"x\", \"z\"]");
}

}  // namespace
