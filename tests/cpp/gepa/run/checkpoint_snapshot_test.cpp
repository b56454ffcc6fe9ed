/*
 * Checks the checkpoint snapshot of a run in its two forms, a JSON value and a text written
 * directly, together with the records made from the same candidates. The fixture holds the config,
 * candidates, state machine, usage and cost; a test changes some of these and then calls snapshot,
 * which bundles them into a CheckpointSnapshotState. Fixed expectations cover limits, costs, key
 * counts and seed summaries. The last test takes the value as the reference for the text, first
 * with rows built directly and then with rows from a cache that was filled before more frames
 * arrived.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run/cursor_segments.hpp"
#include "gepa/run/projections.hpp"
#include "platform/base/json.hpp"

namespace {

using quarn_gepa::CheckpointSnapshotState;
using quarn_gepa::checkpoint_candidate_records;
using quarn_gepa::checkpoint_snapshot_text;
using quarn_gepa::checkpoint_snapshot_value;
using quarn_gepa::SeedRewardRow;
using quarn_gepa::engine::CandidateRecord;
using quarn_gepa::engine::FrontierMember;
using quarn_gepa::engine::UsageTotals;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::config::QuarnOptimizerConfig;
using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::sensors::SensorFrame;
using quarn_optimizer_platform::state_machine::RadizararItateMachine;

// Used to show that a sum of limits stops at the largest value and does not wrap round to a small
// one.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Ids count up from t0/e0, so the frames make as many distinct rows in the train group. With 0
// frames the candidate has just its train score to make a row from.
CandidateRecord candidate(std::string id, std::size_t frames) {
  CandidateRecord record;
  record.candidate_id = std::move(id);
  record.source = "seed";
  record.status = "registered";
  record.train_reward = 0.5;
  // JSON has no NaN, so the snapshot is expected to give null here.
  record.heldout_reward = std::numeric_limits<double>::quiet_NaN();
  // The score has the ids of the second frame, t1/e1.
  record.train_scores = {{"e1", "t1", 0.5}};
  for (std::size_t i = 0; i < frames; ++i) {
    SensorFrame frame;
    frame.candidate_id = record.candidate_id;
    frame.task_id = "t" + std::to_string(i);
    frame.example_id = "e" + std::to_string(i);
    frame.evaluation_stage = "seed_full_train";
    frame.usage = nullptr;
    record.sensor_frames.push_back(frame);
  }
  return record;
}

// GoogleTest builds a new fixture object for each test, so a changed config, candidate list or
// cost does not reach another test.
class CheckpointSnapshotTest : public ::testing::Test {
 protected:
  // Reads the members at the moment of the call, so a change to the config or the cost must come
  // before it.
  Json snapshot(std::optional<std::size_t> best_idx, std::vector<FrontierMember> frontier = {}) {
    return checkpoint_snapshot_value(CheckpointSnapshotState{
        .best_idx = best_idx,
        .frontier = std::move(frontier),
        .config = config_,
        .candidates = candidates_,
        .state_machine = machine_,
        .usage = usage_,
        .rollout_count = 7,
        .cost_usd = cost_usd_,
    });
  }

  QuarnOptimizerConfig config_ = [] {
    QuarnOptimizerConfig config;
    config.run.run_id = "run-1";
    return config;
  }();
  // The order matters, as a best index refers to it: 1 is c1, and 5 is past the end.
  std::vector<CandidateRecord> candidates_ = {candidate("seed", 3), candidate("c1", 0)};
  RadizararItateMachine machine_{"run-1"};
  // In order: prompt, completion and total tokens, then rollout calls and proposer calls. The
  // total of 15 is 10 plus 5.
  UsageTotals usage_{10, 5, 15, 2, 1};
  double cost_usd_ = 0.25;
};

TEST_F(CheckpointSnapshotTest, RolloutLimitsFollowTheSplitLimits) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> train;
    std::optional<std::uint64_t> heldout;
    std::uint64_t total;
    std::uint64_t want_total, want_train, want_heldout;
  };
  // Without split limits the total stands as configured. Once one split has a limit, the total
  // becomes the sum of both, and a split without its own limit counts as the configured total: 100
  // for train and none for heldout give 100 + 256 = 356. The sum is capped at the largest value,
  // so kMaxU64 + 40 stays kMaxU64.
  const Case kCases[] = {
      {"no split limits", std::nullopt, std::nullopt, 256, 256, 256, 256},
      {"train only", 100, std::nullopt, 256, 356, 100, 256},
      {"heldout only", std::nullopt, 40, 256, 296, 256, 40},
      {"both", 100, 40, 256, 140, 100, 40},
      {"train saturates", kMaxU64, 40, 256, kMaxU64, kMaxU64, 40},
      {"total saturates", std::nullopt, 40, kMaxU64, kMaxU64, kMaxU64, 40},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three limits are set in each pass, so nothing is left over from the case before.
    config_.gepa.max_train_rollouts = c.train;
    config_.gepa.max_heldout_rollouts = c.heldout;
    config_.gepa.max_total_rollouts = c.total;
    const Json value = snapshot(std::nullopt);
    EXPECT_EQ(value["max_total_rollouts"].get<std::uint64_t>(), c.want_total);
    EXPECT_EQ(value["max_train_rollouts"].get<std::uint64_t>(), c.want_train);
    EXPECT_EQ(value["max_heldout_rollouts"].get<std::uint64_t>(), c.want_heldout);
  }
}

TEST_F(CheckpointSnapshotTest, BestCandidateAndNonFiniteCosts) {
  struct Case {
    const char* name;
    std::optional<std::size_t> best_idx;
    double cost;
    const char* best;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An index past the end is kept as it is and the id alone becomes null, as with 5 and two
  // candidates.
  const Case kCases[] = {
      {"no best", std::nullopt, nan, R"([null,null])"},
      {"best in range", 1, inf, R"([1,"c1"])"},
      {"best out of range", 5, 0.25, R"([5,null])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same number goes in as the cost so far and as its limit, so one case covers both fields.
    cost_usd_ = c.cost;
    config_.gepa.max_cost_usd = c.cost;
    const Json value = snapshot(c.best_idx);
    EXPECT_EQ(write_compact(Json::array({value["best_idx"], value["best_candidate_id"]})), c.best);
    EXPECT_EQ(value["cost_usd"].is_null(), !std::isfinite(c.cost));
    EXPECT_EQ(value["max_cost_usd"].is_null(), !std::isfinite(c.cost));
  }
}

TEST_F(CheckpointSnapshotTest, HoldsFifteenKeysWithSummaries) {
  // The fields are candidate id, parent id, source, train reward and heldout reward; the two left
  // empty are expected as null.
  FrontierMember member{"c1", std::nullopt, "reflector:a", 0.5, std::nullopt};
  const Json value = snapshot(0, {member});
  // The exact count catches a key that is added or lost without being named below.
  EXPECT_EQ(value.size(), 15u);
  EXPECT_EQ(value["run_id"], "run-1");
  EXPECT_EQ(value["state"], "created");
  EXPECT_EQ(value["state_history_count"], 0);
  EXPECT_EQ(value["candidate_count"], 2);
  EXPECT_EQ(value["rollout_count"], 7);
  EXPECT_EQ(write_compact(value["usage"]),
            R"({"completion_tokens":5,"prompt_tokens":10,"proposer_calls":1,"rollout_calls":2,)"
            R"("total_tokens":15})");
  EXPECT_EQ(write_compact(value["frontier"]),
            R"([{"candidate_id":"c1","heldout_reward":null,"parent_id":null,)"
            R"("source":"reflector:a","train_reward":0.5}])");

  const Json& seed = value["candidates"][0];
  EXPECT_EQ(seed.size(), 13u);
  EXPECT_EQ(seed["sensor_frame_count"], 3);
  EXPECT_EQ(seed["train_score_count"], 1);
  EXPECT_EQ(seed["minibatch_score_count"], 0);
  // The first reward was NaN and the next two values were left at their defaults; all must read as
  // null and not as 0.
  EXPECT_TRUE(seed["heldout_reward"].is_null());
  EXPECT_TRUE(seed["minibatch_reward"].is_null());
  EXPECT_TRUE(seed["acceptance_score"].is_null());
  // Three frames give three train rows; the train score does not add a fourth.
  EXPECT_EQ(write_compact(seed["seed_counts"]), R"({"train":3})");
  EXPECT_EQ(seed["seed_rewards"]["train"].size(), 3u);

  EXPECT_TRUE(snapshot(std::nullopt)["frontier"].empty());
}

TEST_F(CheckpointSnapshotTest, CandidateRecordsDropFramesAndKeepEverythingElse) {
  const std::vector<Json> records = checkpoint_candidate_records(candidates_);
  ASSERT_EQ(records.size(), 2u);
  // The candidate's own JSON is the reference, so a field added to it later is compared without a
  // change to this test.
  Json full = candidates_[0].to_json();
  for (const auto& [key, value] : full.items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(records[0].contains(key));
    if (key != "sensor_frames") {
      EXPECT_EQ(records[0][key], value);
    }
  }
  // The key stays, with an empty list, and the summaries carry what is kept of the frames: three
  // rows for three frames.
  EXPECT_EQ(records[0]["sensor_frames"], Json::array());
  EXPECT_EQ(write_compact(records[0]["seed_counts"]), R"({"train":3})");
  EXPECT_EQ(records[0]["seed_rewards"]["train"].size(), 3u);
}

// The snapshot written as text is the canonical text of the snapshot value,
// whatever candidates, frames, scores and rewards it holds; the rows may come
// from the cursor cache, taken before frames were appended to a candidate.
TEST_F(CheckpointSnapshotTest, TextIsTheCanonicalTextOfTheValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto frame = [](std::string stage, std::string task, std::string example, double reward) {
    SensorFrame f;
    f.candidate_id = "cand";
    f.task_id = std::move(task);
    f.example_id = std::move(example);
    f.evaluation_stage = std::move(stage);
    f.split = "train";
    f.status = "ok";
    f.reward = reward;
    f.usage = nullptr;
    return f;
  };
  CandidateRecord rich = candidate("c\"2\u00e9", 0);
  rich.parent_id = "seed";
  // Negative zero, the infinity and NaN around it, and 1e21 below are numbers that two writers
  // could easily put down differently.
  rich.minibatch_reward = -0.0;
  rich.train_reward = inf;
  rich.acceptance_score = 0.75;
  rich.minibatch_scores = {{"e1", "t1", 0.1}};
  rich.train_scores = {{"e3", "t3", nan}, {"e1", "t1", 0.3}};
  // The first two frames share t1/e1 and the train group, so one row remains, with the reward 0.2
  // of the first. The minibatch frame displaces the minibatch score, and the empty task id puts y
  // ahead of b/a in the heldout group.
  rich.sensor_frames = {frame("candidate_full_train", "t1", "e1", 0.2),
                        frame("seed_full_train", "t1", "e1", 0.4),
                        frame("candidate_minibatch", "t9", "e9", nan),
                        frame("heldout", "b", "a", 1e21), frame("heldout", "", "y", 0.0)};
  // Index 3 is the heldout frame b/a, so the row with the large reward is also the one with
  // evidence.
  rich.sensor_frames[3].success_status = "success";
  rich.sensor_frames[3].actionable_side_info = Json::parse(R"({"hint":"shorter"})");
  rich.sensor_frames[3].usage = Json::parse(R"({"prompt_tokens":3})");
  // Without frames, its minibatch and train groups both come from scores.
  CandidateRecord scores_only = candidate("scores", 0);
  scores_only.minibatch_scores = {{"e2", "t2", 0.2}};

  struct Case {
    const char* name;
    std::vector<CandidateRecord> candidates;
    std::optional<std::size_t> best_idx;
    std::vector<FrontierMember> frontier;
  };
  // The cases hold copies, so the second still has the fixture's two candidates after the loop
  // overwrites candidates_. In the third, best index 2 is the last of three, and the frontier
  // names c1, which is not among them.
  const Case kCases[] = {
      {"no candidates", {}, std::nullopt, {}},
      {"frames and none", candidates_, 0, {}},
      {"duplicates, score rows, rewards that are not finite",
       {rich, scores_only, candidate("seed", 2)},
       2,
       {{"c1", std::nullopt, "seed", nan, std::nullopt}, {"c\"2\u00e9", "seed", "x", 0.5, 1.0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    candidates_ = c.candidates;
    // Builds the state anew at each call, so the calls after the append read the longer frame
    // lists.
    const auto state = [&] {
      return CheckpointSnapshotState{.best_idx = c.best_idx,
                                     .frontier = c.frontier,
                                     .config = config_,
                                     .candidates = candidates_,
                                     .state_machine = machine_,
                                     .usage = usage_,
                                     .rollout_count = 7,
                                     .cost_usd = cost_usd_};
    };
    // Sized once and not grown afterwards, so the references that given hands out stay valid.
    std::vector<std::vector<SeedRewardRow>> rows(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      for (const auto& f : candidates_[i].sensor_frames) {
        rows[i].push_back(quarn_gepa::seed_reward_row(f));
      }
    }
    // The return type is spelled out because a deduced one would return a copy of the rows.
    const auto given = [&](std::size_t i) -> const std::vector<SeedRewardRow>& { return rows[i]; };
    EXPECT_EQ(checkpoint_snapshot_text(state(), given),
              write_compact(checkpoint_snapshot_value(state())));

    quarn_gepa::cursor_segments::CursorSegmentCache cache;
    const auto from_cache = [&](std::size_t i) -> const std::vector<SeedRewardRow>& {
      return cache.seed_reward_rows(candidates_, i);
    };
    (void)checkpoint_snapshot_text(state(), from_cache);
    // The first text has made the cache read the shorter lists. Now each candidate gains a train
    // frame, even the one that had none; a cache that held on to its old rows would leave t-new
    // out of the text.
    for (auto& candidate : candidates_) {
      candidate.sensor_frames.push_back(frame("seed_full_train", "t-new", "e-new", 0.5));
    }
    EXPECT_EQ(checkpoint_snapshot_text(state(), from_cache),
              write_compact(checkpoint_snapshot_value(state())));
  }
}

}  // namespace
