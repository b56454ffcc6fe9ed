// The asynchronous pipeline scheduler: lane ids and partials, the adaptive
// limits, the derived fields, speculative release, the staleness handling of
// evaluate work, the restore guard and the cancellation poll of a step, and
// the cursor checkpoints of the lanes against the fake task container.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/codex_app_server.hpp"
#include "gepa/driver.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "gepa/runtime/runtime_jobs.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/run/cursor_state.hpp"
#include "gepa/serial_step.hpp"
#include "gepa/runtime.hpp"
#include "platform/failures.hpp"
#include "platform/jobs.hpp"
#include "platform/workspace.hpp"
#include "support/evaluation_run.hpp"
#include "support/fake_task_container.hpp"
#include "support/outcome.hpp"

namespace {

using quarn_evaluation_test::candidate_record;
using quarn_evaluation_test::task_rows;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
namespace config = quarn_optimizer_platform::config;
namespace engine = quarn_gepa::engine;
namespace pipeline = quarn_gepa::pipeline;
namespace planner = quarn_gepa::planner;

// The baseline plan that tests copy and then alter. Settings not assigned here, such as the
// ceiling of 120 on rollout concurrency that several tests expect, come from outside this helper,
// so changing them there shifts the number sequences pinned below.
engine::GepaAsyncPipelinePlan flash_plan() {
  engine::GepaAsyncPipelinePlan plan;
  plan.mode = config::GepaPipelineMode::FlashEvolve;
  plan.rollout_transport = "async";
  plan.max_in_flight_candidates = 10;
  plan.rollout_chunk_size = 50;
  return plan;
}

// Uses one string for both the example id and the task id, so a score matches its row whichever of
// the two a lookup goes by.
engine::RolloutScore score(const std::string& example_id, double reward = 1.0) {
  engine::RolloutScore out;
  out.example_id = example_id;
  out.task_id = example_id;
  out.reward = reward;
  return out;
}

// Builds the ungrouped form of an evaluation: the candidate sits directly on it and
// candidate_evaluations stays empty. `scored` must not exceed `rows`, because each score takes its
// id from row_ids by index.
engine::GepaActiveEvaluation single_evaluation(const std::string& stage, std::size_t rows,
                                               std::size_t scored) {
  engine::GepaActiveEvaluation active;
  active.stage = stage;
  active.candidate_id = "cand-a";
  active.candidate_index = 0;
  active.generation = 1;
  for (std::size_t i = 0; i < rows; ++i) active.row_ids.push_back("row-" + std::to_string(i));
  // Scores cover a leading run of rows, so with 4 rows and 1 scored the first unscored index is 1.
  // Each reward is 1.0, which is why the reward sum below is simply the number of scores.
  for (std::size_t i = 0; i < scored; ++i) active.scores.push_back(score(active.row_ids[i]));
  active.rollout_count = scored;
  active.reward_sum = static_cast<double>(scored);
  return active;
}

// Builds one member of a grouped evaluation, under the same rule that `scored` stays within
// `rows`. The row ids t0, t1 and so on match those of task_rows("t", n), so members can be paired
// with real rows.
engine::GepaActiveCandidateEvaluation entry(const std::string& id, std::size_t index,
                                            std::size_t rows, std::size_t scored,
                                            double reward = 1.0) {
  engine::GepaActiveCandidateEvaluation out;
  out.candidate_id = id;
  out.candidate_index = index;
  out.generation = 3;
  for (std::size_t i = 0; i < rows; ++i) out.row_ids.push_back("t" + std::to_string(i));
  for (std::size_t i = 0; i < scored; ++i) out.scores.push_back(score(out.row_ids[i], reward));
  out.rollout_count = scored;
  // Keeps the running sum in step with the scores: four scores at 0.5 give 2.0, so sum over count
  // is again 0.5, the figure the threshold tests compare.
  out.reward_sum = reward * static_cast<double>(scored);
  return out;
}

// ---- Ids and lane queries ----

TEST(PipelineIds, PartialAndLeaseIdsAndChunkIds) {
  EXPECT_EQ(pipeline::async_partial_id("candidate_minibatch", 7),
            "async:candidate_minibatch:generation_007");
  // The generation is padded to at least three digits and never cut: 7 becomes 007, while 1000
  // keeps its four digits. Truncation would let two generations share a partial.
  EXPECT_EQ(pipeline::async_partial_id("candidate_minibatch", 1000),
            "async:candidate_minibatch:generation_1000");
  EXPECT_EQ(pipeline::async_partial_id("seed_full_train", 0),
            "async:seed_full_train:generation_000");
  EXPECT_EQ(pipeline::async_lease_id("rollout", "job_1"), "async:rollout:job_1");

  // One of the four rows is already scored, so row-1 and row-2 below are the next two rows a chunk
  // would take.
  const auto active = single_evaluation("candidate_full_train", 4, 1);
  const std::vector<Json> rows = {Json{{"task_id", "row-1"}}, Json{{"task_id", "row-2"}}};
  const std::vector<Json> reversed = {rows[1], rows[0]};
  // The same evaluation and rows must give the same id, so that a chunk worked out again is
  // recognised as the one already recorded. The order of the rows is part of its identity.
  ASSERT_OK_AND_ASSIGN(const std::string id, pipeline::async_rollout_chunk_id(active, rows));
  ASSERT_OK_AND_ASSIGN(const std::string again, pipeline::async_rollout_chunk_id(active, rows));
  ASSERT_OK_AND_ASSIGN(const std::string other, pipeline::async_rollout_chunk_id(active, reversed));
  EXPECT_EQ(id, again);
  EXPECT_NE(id, other);
  // Pins what goes into the hash: the stage, three numbers, the candidate id and the row ids
  // joined by commas in the order given. That joined list is what makes the reversed rows come out
  // differently.
  EXPECT_EQ(id, planner::stable_gepa_id("gepa_chunk", {"candidate_full_train", "1", "0", "1",
                                                       "cand-a", "row-1,row-2"}));
  // A row without a task id cannot be named in the hash, so the call returns an error and not an
  // id that other chunks might share.
  EXPECT_FALSE(pipeline::async_rollout_chunk_id(active, {Json{{"prompt", "no id"}}}).ok());
}

TEST(PipelineIds, GroupedChunkStartsAtTheSmallestUnscoredRow) {
  engine::GepaActiveEvaluation group;
  group.stage = "candidate_minibatch";
  // One member has 4 rows scored and the other 2. The group starts at the smaller figure, 2;
  // starting at 4 would pass over two rows the second member still needs.
  group.candidate_evaluations = {entry("a", 0, 6, 4), entry("b", 1, 6, 2)};
  EXPECT_EQ(pipeline::async_first_unscored_row_index(group), 2u);
}

TEST(PipelineLanes, CountsRolloutLeasesOnlyAndIgnoresProposeItems) {
  planner::GepaAsyncPipelineCursorState state;
  for (const char* lane : {"propose", "rollout", "evaluate", "rollout"}) {
    planner::GepaAsyncLaneLease lease;
    lease.lane = lane;
    lease.stage = "x";
    // The map size is read before the insertion and appended to the lane name, giving propose0,
    // rollout1, evaluate2 and rollout3. Without it the second rollout lease would overwrite the
    // first and the count could not reach 2.
    state.lane_leases[std::string(lane) + std::to_string(state.lane_leases.size())] = lease;
  }
  EXPECT_EQ(pipeline::async_lane_lease_count(state), 2u);

  planner::GepaAsyncPipelineCursorState queued;
  planner::GepaAsyncLaneWorkItem item;
  item.stage = "candidate_full_train";
  queued.propose_queue.push_back(item);
  // An item on the propose queue does not count as pending work of its stage, while the same item
  // on the evaluate queue does. An empty list of stages matches nothing, even with work queued.
  EXPECT_FALSE(pipeline::async_stage_work_pending(queued, {"candidate_full_train"}));
  queued.evaluate_queue.push_back(item);
  EXPECT_TRUE(pipeline::async_stage_work_pending(queued, {"candidate_full_train"}));
  EXPECT_FALSE(pipeline::async_stage_work_pending(queued, {}));
}

// The two builders choose the parent differently. A work item takes the evaluation's parent_id and
// falls back to the candidate's own id; a partial takes the candidate's own id even when parent_id
// is set. Code that reads parent_candidate_id has to know which of the two it holds.
TEST(PipelineLanes, WorkItemAndPartialPreferOppositeParents) {
  quarn_gepa::GepaRunState state;
  auto active = single_evaluation("candidate_minibatch", 3, 0);
  // Without an explicit partial id the item gets one derived from stage and generation, the same
  // form async_partial_id produces.
  auto item = pipeline::async_work_item_from_active(active, "rollout", 4, std::nullopt);
  EXPECT_EQ(item.item_id, "async:candidate_minibatch:generation_001");
  EXPECT_EQ(item.parent_candidate_id, "cand-a");
  EXPECT_EQ(item.candidate_ids, std::vector<std::string>{"cand-a"});
  // candidate_count counts the members of a group, so an ungrouped evaluation reports 0 here
  // although candidate_ids names its one candidate.
  EXPECT_EQ(item.metadata, (Json{{"candidate_count", 0}, {"next_row_index", 0}, {"row_count", 3}}));
  EXPECT_EQ(item.status, "queued");

  active.parent_id = "parent-p";
  item = pipeline::async_work_item_from_active(active, "rollout", 4, std::string("p-1"));
  EXPECT_EQ(item.parent_candidate_id, "parent-p");
  state.active_evaluation = active;
  ASSERT_OK(pipeline::upsert_async_partial_from_active(state, "p-1", "rollout", 4));
  auto& partial = state.cursor.pipeline_state.candidate_partials.at("p-1");
  EXPECT_EQ(partial.parent_candidate_id, "cand-a");
  EXPECT_EQ(partial.metadata, (Json{{"is_group", false}, {"proposal_index", 0}}));

  // A second park keeps the chunks recorded in between and resets the queue.
  partial.rollout_chunks["chunk"].chunk_id = "chunk";
  partial.proposal_queue = Json::array({1});
  // The mark a speculative release leaves on its source partial has to outlive a second park, so
  // existing metadata is carried over. The pool version is taken fresh instead and goes from 4 to
  // 5.
  partial.metadata["speculative_tail"] = true;
  ASSERT_OK(pipeline::upsert_async_partial_from_active(state, "p-1", "rollout", 5));
  const auto& parked = state.cursor.pipeline_state.candidate_partials.at("p-1");
  EXPECT_EQ(parked.rollout_chunks.count("chunk"), 1u);
  EXPECT_TRUE(parked.proposal_queue.is_null());
  EXPECT_EQ(parked.metadata["speculative_tail"], true);
  EXPECT_EQ(parked.parent_pool_version, 5u);

  // Parking needs an active evaluation to copy. With none set, the call reports a broken invariant
  // and does not create an empty partial.
  quarn_gepa::GepaRunState empty;
  EXPECT_EQ(quarn_test::outcome(pipeline::upsert_async_partial_from_active(empty, "p", "rollout", 0)),
            "optimizer invariant violated: cannot persist async "
            "partial without active evaluation");
}

// Restoring has four results: a stored evaluation becomes the active one, an unknown id changes
// nothing, a known partial without an evaluation clears the active one, and an unreadable one is
// an error that leaves the active one as it was.
TEST(PipelineLanes, RestoreReplacesOrClearsTheActiveEvaluation) {
  quarn_gepa::GepaRunState state;
  state.active_evaluation = single_evaluation("heldout", 2, 0);
  ASSERT_OK(pipeline::upsert_async_partial_from_active(state, "p", "rollout", 0));
  // Cleared first, so that the evaluation found afterwards can only have come out of the partial.
  state.active_evaluation.reset();
  ASSERT_OK(pipeline::restore_async_partial_as_active(state, std::string("p")));
  ASSERT_TRUE(state.active_evaluation);
  EXPECT_EQ(state.active_evaluation->stage, "heldout");
  // An unknown id is no error and leaves the evaluation.
  ASSERT_OK(pipeline::restore_async_partial_as_active(state, std::string("unknown")));
  EXPECT_TRUE(state.active_evaluation);
  // Here the partial exists but holds nothing. Unlike the unknown id, that is taken as a real
  // answer and empties the active slot.
  state.cursor.pipeline_state.candidate_partials["p"].active_evaluation.reset();
  ASSERT_OK(pipeline::restore_async_partial_as_active(state, std::string("p")));
  EXPECT_FALSE(state.active_evaluation);
  // A number where the stage text belongs cannot be read back. The current evaluation must survive
  // this, so decoding has to succeed before anything is replaced.
  state.cursor.pipeline_state.candidate_partials["p"].active_evaluation = Json{{"stage", 5}};
  state.active_evaluation = single_evaluation("heldout", 1, 0);
  EXPECT_FALSE(pipeline::restore_async_partial_as_active(state, std::string("p")).ok());
  EXPECT_EQ(state.active_evaluation->stage, "heldout");
}

TEST(PipelineLanes, ContinuationQueuesOnlyAnUnfinishedRolloutEvaluation) {
  struct Case {
    const char* name;
    std::string stage;
    std::size_t rows;
    std::size_t scored;
    bool queued;
  };
  // Finished means every row is scored and there is at least one row: 10 of 10 is not queued, 9 of
  // 10 is, and 0 of 0 is queued as well. A stage that does not roll out is not queued however many
  // rows it has open.
  const Case cases[] = {{"all ten done", "candidate_full_train", 10, 10, false},
                        {"nine of ten", "candidate_full_train", 10, 9, true},
                        {"no rows", "candidate_full_train", 0, 0, true},
                        {"not a rollout stage", "proposer", 10, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarn_gepa::GepaRunState state;
    state.active_evaluation = single_evaluation(c.stage, c.rows, c.scored);
    ASSERT_OK_AND_ASSIGN(const bool queued,
                         pipeline::queue_async_active_rollout_continuation(state, 2));
    EXPECT_EQ(queued, c.queued);
    // The active slot is emptied in each case, queued or not, so the evaluation is not held both
    // there and in a lane.
    EXPECT_FALSE(state.active_evaluation);
    // Queue item and partial appear together or not at all. An item without its partial would
    // later be dropped by the rollout lane as stale.
    EXPECT_EQ(state.cursor.pipeline_state.rollout_queue.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(state.cursor.pipeline_state.candidate_partials.size(), c.queued ? 1u : 0u);
  }
}

// A group of a generation whose stage already has a group on the lanes (the
// in-flight limit split the generation's proposals) gets a partial of its
// own; the group ahead keeps its evaluation and its recorded chunks.
TEST(PipelineLanes, ALaterGroupOfAGenerationParksBesideTheFirst) {
  const std::string first_id = "async:candidate_full_train:generation_003";
  struct Case {
    const char* name;
    std::vector<std::string> held;
    std::string expected;
  };
  // Ids are tried in order until one is free: the plain stage and generation, then the proposal
  // number, then a counter. With the first two held, the third case ends in ":proposal_002:2".
  const Case kCases[] = {
      {"first group", {}, first_id},
      {"second group", {first_id}, first_id + ":proposal_002"},
      {"that id held too", {first_id, first_id + ":proposal_002"}, first_id + ":proposal_002:2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    quarn_gepa::GepaRunState state;
    auto& partials = state.cursor.pipeline_state.candidate_partials;
    // Each group ahead is parked with one recorded chunk. If the later group reused its id, the
    // changed candidate list or the chunk count below would show it.
    for (const auto& id : c.held) {
      engine::GepaActiveEvaluation ahead;
      ahead.stage = "candidate_full_train";
      ahead.generation = 3;
      ahead.candidate_evaluations = {entry("first", 1, 6, 2)};
      state.active_evaluation = ahead;
      ASSERT_OK(pipeline::upsert_async_partial_from_active(state, id, "rollout", 1));
      partials[id].rollout_chunks["chunk-1"].chunk_id = "chunk-1";
    }
    engine::GepaActiveEvaluation later;
    later.stage = "candidate_full_train";
    later.generation = 3;
    later.candidate_evaluations = {entry("later", 2, 6, 0)};
    // The later group's proposal_index of 2 is what appears as ":proposal_002" in the expected
    // ids.
    later.candidate_evaluations[0].proposal_index = 2;
    const std::string id = pipeline::async_new_group_partial_id(state.cursor.pipeline_state, later);
    EXPECT_EQ(id, c.expected);
    state.active_evaluation = later;
    // The id chosen above is passed on explicitly. Left to the default, the continuation would
    // derive its id from stage and generation alone and land on the group ahead.
    ASSERT_OK_AND_ASSIGN(const bool queued,
                         pipeline::queue_async_active_rollout_continuation(state, 2, id));
    EXPECT_TRUE(queued);
    // One partial more than were held proves that the new group was added and did not replace
    // another.
    ASSERT_EQ(partials.size(), c.held.size() + 1);
    EXPECT_EQ(partials.at(id).candidate_ids, std::vector<std::string>{"later"});
    EXPECT_TRUE(partials.at(id).rollout_chunks.empty());
    for (const auto& held : c.held) {
      EXPECT_EQ(partials.at(held).candidate_ids, std::vector<std::string>{"first"});
      EXPECT_EQ(partials.at(held).rollout_chunks.size(), 1u);
    }
    EXPECT_EQ(state.cursor.pipeline_state.rollout_queue.back().partial_id, id);
  }
}

// ---- Adaptive limits ----

class PipelineRun : public quarn_evaluation_test::EvaluationRunFixture {
 protected:
  void configure(config::QuarnOptimizerConfig& config) override {
    config.gepa.pipeline.mode = config::GepaPipelineMode::FlashEvolve;
    // Tests rely on this 3: it is the number of rows a patched candidate and its parent reference
    // are each parked with.
    config.gepa.minibatch_size = 3;
  }
};

using AdaptiveRollout = PipelineRun;

TEST_F(AdaptiveRollout, RaisesMultiplicativelyAndHalvesOnOverload) {
  const auto plan = flash_plan();
  // Has to come first: it sets the starting limit in the run state, and the success and overload
  // calls then work from that stored value.
  pipeline::ensure_adaptive_rollout_concurrency_state(state(), plan);
  const auto& adaptive = state().cursor.pipeline_state.adaptive_rollout_concurrency;
  EXPECT_EQ(adaptive.current_limit, 50u);
  std::vector<std::uint64_t> raised;
  for (int i = 0; i < 10; ++i) {
    ASSERT_OK(pipeline::record_adaptive_rollout_success(context(), state(), plan, 16));
    raised.push_back(adaptive.current_limit);
  }
  // The list fits a growth of about a tenth, rounded upwards: 56 gives 61.6 and so 62, and 76
  // gives 83.6 and so 84. From 114 the next step would pass the ceiling and is cut to 120, where
  // the limit then stays.
  EXPECT_EQ(raised, (std::vector<std::uint64_t>{56, 62, 69, 76, 84, 93, 103, 114, 120, 120}));
  // The raise at the maximum clamps back and records nothing.
  EXPECT_EQ(adaptive.adjustments.size(), 9u);
  // Each call reports exactly 16 successes, the number needed for one raise, so nothing is left
  // over. The count is cleared by the call at the ceiling too, although no adjustment was recorded
  // there.
  EXPECT_EQ(adaptive.successes_since_adjustment, 0u);

  engine::ProviderSignal overload;
  overload.overload = true;
  overload.status_code = 429;
  std::vector<std::uint64_t> halved;
  for (int i = 0; i < 7; ++i) {
    ASSERT_OK(pipeline::record_adaptive_rollout_overload(context(), state(), plan, overload));
    halved.push_back(adaptive.current_limit);
  }
  // Halving drops the remainder and stops at 1: 15 gives 7, 7 gives 3, 3 gives 1. A limit of 0
  // would leave the rollout lane unable to start anything again.
  EXPECT_EQ(halved, (std::vector<std::uint64_t>{60, 30, 15, 7, 3, 1, 1}));
  EXPECT_EQ(adaptive.overload_count, 7u);
  // The nine raises and the six halvings that changed the limit make 15. The seventh overload
  // found the limit at 1 already, so it raises overload_count but adds no adjustment and no event.
  EXPECT_EQ(adaptive.adjustments.size(), 15u);
  ASSERT_TRUE(adaptive.last_adjustment);
  EXPECT_EQ(adaptive.last_adjustment->reason, "provider_overload");
  EXPECT_EQ(adaptive.last_adjustment->new_limit, 1u);
  EXPECT_EQ(events("rollout.concurrency.adjusted").size(), 15u);
  // The oldest event is the first raise, whose reason text carries the threshold of 16. The newest
  // is a halving and carries the status code of the provider signal that caused it.
  const auto up = events("rollout.concurrency.adjusted").front().fields;
  EXPECT_EQ(up["reason"], "multiplicative_healthy_after_16_rollout_successes");
  EXPECT_EQ(up["adjustment_mode"], "multiplicative");
  EXPECT_EQ(events("rollout.concurrency.adjusted").back().fields["provider_status_code"], 429);

  // 20 successes raise once and leave no remainder; an overload resets the count.
  ASSERT_OK(pipeline::record_adaptive_rollout_success(context(), state(), plan, 20));
  EXPECT_EQ(adaptive.current_limit, 2u);
  EXPECT_EQ(adaptive.successes_since_adjustment, 0u);
  // Five successes are too few for a raise and would wait in the count. The overload after them
  // must clear it, or successes from before an overload would help to raise the limit straight
  // after it.
  ASSERT_OK(pipeline::record_adaptive_rollout_success(context(), state(), plan, 5));
  ASSERT_OK(pipeline::record_adaptive_rollout_overload(context(), state(), plan, overload));
  EXPECT_EQ(adaptive.successes_since_adjustment, 0u);
}

TEST_F(AdaptiveRollout, KeepsTheNewest32AdjustmentsAndALearnedLimit) {
  auto plan = flash_plan();
  // A narrow range keeps each call's step small and known: from 2 a raise gives 3, halving 3 gives
  // 1, and the next raise returns to 2. None of these steps touches the maximum of 4, so none is
  // lost to clamping.
  plan.adaptive_rollout_concurrency.min = 1;
  plan.adaptive_rollout_concurrency.max = 4;
  plan.adaptive_rollout_concurrency.initial = 2;
  pipeline::ensure_adaptive_rollout_concurrency_state(state(), plan);
  engine::ProviderSignal overload;
  overload.overload = true;
  // Each round trip 2 -> 3 -> 1 -> 2 records three adjustments.
  for (int i = 0; i < 11; ++i) {
    ASSERT_OK(pipeline::record_adaptive_rollout_success(context(), state(), plan, 16));
    ASSERT_OK(pipeline::record_adaptive_rollout_overload(context(), state(), plan, overload));
    ASSERT_OK(pipeline::record_adaptive_rollout_success(context(), state(), plan, 16));
  }
  const auto& adaptive = state().cursor.pipeline_state.adaptive_rollout_concurrency;
  // Eleven round trips of three make 33 adjustments, one more than the history holds. The oldest
  // goes, so the front is now the first halving.
  ASSERT_EQ(adaptive.adjustments.size(), 32u);
  // 33 were made: the first ("up" 2 -> 3) is gone.
  EXPECT_EQ(adaptive.adjustments.front().direction, "down");
  EXPECT_EQ(adaptive.adjustments.back().new_limit, adaptive.last_adjustment->new_limit);

  // The learned limit differs from the configured start of 2. Ensuring the state a second time, as
  // happens on resume, must not put the start value back.
  state().cursor.pipeline_state.adaptive_rollout_concurrency.current_limit = 3;
  pipeline::ensure_adaptive_rollout_concurrency_state(state(), plan);
  EXPECT_EQ(adaptive.current_limit, 3u);  // a resumed run keeps what it learned
}

TEST(AdaptiveRolloutLaneLimit, CombinesConcurrencyAndStageWorkers) {
  auto plan = flash_plan();
  plan.adaptive_stage_workers.enabled = true;
  plan.adaptive_stage_workers.min = 1;
  plan.adaptive_stage_workers.max = 128;
  // The smaller of the two limits wins, here 12. With 500 for both, the concurrency ceiling of 120
  // cuts in before the stage worker maximum of 128.
  EXPECT_EQ(pipeline::adaptive_rollout_lane_limit(40, 12, plan), 12u);
  EXPECT_EQ(pipeline::adaptive_rollout_lane_limit(500, 500, plan), 120u);
  // With both adaptive controls off, the 40 and 12 passed in no longer matter and the fixed worker
  // count decides. Its 0 is lifted to 1 so that the lane can still move.
  plan.adaptive_rollout_concurrency.enabled = false;
  plan.adaptive_stage_workers.enabled = false;
  plan.workers.rollout = 0;
  EXPECT_EQ(pipeline::adaptive_rollout_lane_limit(40, 12, plan), 1u);
}

using AdaptiveStageWorkers = PipelineRun;

// Each call applies the first rule that fits and moves one limit by one step. The stages below
// arrange the queues so that one rule after another comes to the front.
TEST_F(AdaptiveStageWorkers, OneRuleOneStepPerCall) {
  auto plan = flash_plan();
  plan.adaptive_stage_workers.enabled = true;
  auto& pipeline_state = state().cursor.pipeline_state;
  pipeline::ensure_adaptive_stage_workers_state(state(), plan);
  const auto& workers = pipeline_state.adaptive_stage_workers;
  EXPECT_EQ((std::vector<std::uint64_t>{workers.propose_limit, workers.rollout_limit,
                                        workers.evaluate_limit}),
            (std::vector<std::uint64_t>{1, 10, 1}));

  planner::GepaAsyncLaneWorkItem item;
  // Both lanes have a backlog, yet only the rollout limit moves, from 10 to 11. The evaluate limit
  // gets its turn in the next call, once the rollout queue is empty.
  pipeline_state.rollout_queue = {item, item};
  pipeline_state.evaluate_queue = {item, item, item};
  ASSERT_OK(pipeline::adjust_adaptive_stage_workers(context(), state(), plan));
  EXPECT_EQ(workers.rollout_limit, 11u);
  EXPECT_EQ(workers.evaluate_limit, 1u);

  pipeline_state.rollout_queue.clear();
  ASSERT_OK(pipeline::adjust_adaptive_stage_workers(context(), state(), plan));
  EXPECT_EQ(workers.evaluate_limit, 2u);

  // Stale evaluate work lowers the propose limit; at its minimum nothing is written.
  pipeline_state.evaluate_queue.resize(1);
  // The gap is 6 minus 3, so the item counts as stale and the rule for stale work applies. It uses
  // up the call even though the propose limit is already at 1: the idle rollout lane keeps its 11
  // until the next call.
  pipeline_state.evaluate_queue[0].parent_pool_version = 3;
  pipeline_state.pool_version = 6;
  const auto before = events("pipeline.stage_workers.adjusted").size();
  ASSERT_OK(pipeline::adjust_adaptive_stage_workers(context(), state(), plan));
  EXPECT_EQ(workers.propose_limit, 1u);
  EXPECT_EQ(events("pipeline.stage_workers.adjusted").size(), before);

  // An idle rollout lane steps down once per call; a held rollout lease stops it.
  pipeline_state.evaluate_queue.clear();
  ASSERT_OK(pipeline::adjust_adaptive_stage_workers(context(), state(), plan));
  EXPECT_EQ(workers.rollout_limit, 10u);
  // A lease means a rollout job is still out, so an empty queue alone does not make the lane idle.
  // The limit stays at 10 and the last recorded step remains the one before.
  planner::GepaAsyncLaneLease lease;
  lease.lane = "rollout";
  pipeline_state.lane_leases["job"] = lease;
  ASSERT_OK(pipeline::adjust_adaptive_stage_workers(context(), state(), plan));
  EXPECT_EQ(workers.rollout_limit, 10u);
  ASSERT_TRUE(workers.last_adjustment);
  EXPECT_EQ(workers.last_adjustment->reason, "rollout_lane_idle");
  const auto last = events("pipeline.stage_workers.adjusted").back().fields;
  EXPECT_EQ(last, (Json{{"lane", "rollout"}, {"direction", "down"}, {"old_limit", 11},
                        {"new_limit", 10}, {"reason", "rollout_lane_idle"}}));

  // The evaluate limit swings between 2 and 3, well inside the bounds of 1 and 128, so each of the
  // 40 calls is a real adjustment. Only the newest 32 are kept.
  for (int i = 0; i < 40; ++i) {
    ASSERT_OK(pipeline::adjust_adaptive_stage_worker_limit(context(), state(), 1, 128, "evaluate",
                                                           i % 2 == 0 ? "up" : "down", "test"));
  }
  EXPECT_EQ(workers.adjustments.size(), 32u);

  // Once adaptation is off, ensuring the state writes the fixed worker count over the learned
  // limit. A configured 0 is again lifted to 1, and the reported snapshot shows the same figure.
  plan.adaptive_stage_workers.enabled = false;
  plan.workers.evaluate = 0;
  pipeline::ensure_adaptive_stage_workers_state(state(), plan);
  EXPECT_EQ(workers.evaluate_limit, 1u);
  EXPECT_EQ(quarn_gepa::adaptive_stage_workers_snapshot(state(), plan)["evaluate_limit"], 1);
}

// ---- Derived fields and stop rules ----

using PipelineRefresh = PipelineRun;

// Builds up the run state step by step and refreshes after each step. The refresh derives pool
// version, in-flight count, pending jobs and readiness flags again from candidates, queues, leases
// and partials, so values written by hand into those fields do not survive it.
TEST_F(PipelineRefresh, CountsPoolInFlightAndReadiness) {
  const auto plan = flash_plan();
  quarn_gepa::refresh_async_pipeline_cursor_state(context().config, state(), plan);
  auto& pipeline_state = state().cursor.pipeline_state;
  EXPECT_EQ(pipeline_state.pool_version, 0u);
  EXPECT_EQ(pipeline_state.terminal_readiness.size(), 18u);
  // With no leases and no chunks these two flags are true because there is nothing outstanding.
  // The run is still not at its end, as the phase flag shows.
  EXPECT_EQ(pipeline_state.terminal_readiness["leases_empty"], true);
  EXPECT_EQ(pipeline_state.terminal_readiness["rollout_chunks_folded"], true);
  EXPECT_EQ(pipeline_state.terminal_readiness["phase_terminal"], false);

  auto seed = candidate_record("seed", "seed");
  seed.train_reward = 0.5;
  state().candidates.push_back(seed);
  // Has both a train reward and train scores, so its rejected status is what keeps it out of the
  // pool count.
  auto rejected = candidate_record("rejected", "reflector", "rejected");
  rejected.train_reward = 0.9;
  rejected.train_scores = {score("t0")};
  state().candidates.push_back(rejected);
  quarn_gepa::refresh_async_pipeline_cursor_state(context().config, state(), plan);
  EXPECT_EQ(pipeline_state.pool_version, 0u);  // the seed has no train score yet
  // A reward alone did not count. Adding one train score brings the seed into the pool and the
  // version from 0 to 1.
  state().candidates[0].train_scores = {score("t0")};
  quarn_gepa::refresh_async_pipeline_cursor_state(context().config, state(), plan);
  EXPECT_EQ(pipeline_state.pool_version, 1u);

  pipeline_state.candidate_partials["p"].candidate_ids = {"c1"};
  planner::GepaAsyncLaneWorkItem item;
  // Only c1 and c2 end up counted. c1 is named by the partial, this item and a lease but counts
  // once; c3 sits only on the propose queue and does not count.
  item.candidate_ids = {"c1", "c2"};
  pipeline_state.evaluate_queue.push_back(item);
  item.candidate_ids = {"c3"};
  pipeline_state.propose_queue.push_back(item);
  planner::GepaAsyncLaneLease lease;
  // Malformed lease metadata is tolerated: the number in this list is passed over, and on the
  // second lease a plain string in place of a list contributes no candidate.
  lease.metadata = Json{{"candidate_ids", Json::array({"c1", 7})}};
  lease.status = "retry_scheduled";
  pipeline_state.lane_leases["a"] = lease;
  lease.metadata = Json{{"candidate_ids", "c9"}};
  // Set only after the first lease was copied into the map, so that one has no job id. The list of
  // pending jobs therefore holds job-b alone.
  lease.job_id = "job-b";
  lease.status = "pending";
  pipeline_state.lane_leases["b"] = lease;
  pipeline_state.candidate_partials["p"].rollout_chunks["k"].status = "folded";
  quarn_gepa::refresh_async_pipeline_cursor_state(context().config, state(), plan);
  EXPECT_EQ(pipeline_state.in_flight_candidate_count, 2u);
  EXPECT_EQ(pipeline_state.pending_job_ids, std::vector<std::string>{"job-b"});
  EXPECT_EQ(pipeline_state.terminal_readiness["retry_scheduled"], true);
  EXPECT_EQ(pipeline_state.terminal_readiness["leases_empty"], false);
  EXPECT_EQ(pipeline_state.terminal_readiness["rollout_chunks_folded"], true);
  // A completed chunk still has results to be taken into the evaluation. Only when it is folded
  // does it stop standing in the way of the run's end.
  pipeline_state.candidate_partials["p"].rollout_chunks["k"].status = "completed";
  quarn_gepa::refresh_async_pipeline_cursor_state(context().config, state(), plan);
  EXPECT_EQ(pipeline_state.terminal_readiness["rollout_chunks_folded"], false);
}

// At generation 0 of 5 the generation limit cannot be what decides. The same ledger entry, with
// nothing filled in, leaves the run going under a cost limit of 0.0 and stops it under 5.0, so a
// zero limit switches the cost rule off.
TEST_F(PipelineRefresh, CostStopRuleNeedsAPositiveLimit) {
  state().cursor.generation = 0;
  context().config.gepa.max_generations = 5;
  quarn_optimizer_platform::usage::UsageLedgerRecord entry;
  state().usage_ledger.push_back(entry);
  context().config.gepa.max_cost_usd = 0.0;
  EXPECT_FALSE(quarn_gepa::async_pipeline_stopper_satisfied(context().config, state(), 0));
  context().config.gepa.max_cost_usd = 5.0;
  EXPECT_TRUE(quarn_gepa::async_pipeline_stopper_satisfied(context().config, state(), 0));
}

// ---- Rollout lane and seed planning ----

using RolloutLane = PipelineRun;

TEST_F(RolloutLane, SkipsWorkWhosePartialIsGoneAndRespectsAFullLane) {
  const auto plan = flash_plan();
  pipeline::ensure_adaptive_rollout_concurrency_state(state(), plan);
  pipeline::ensure_adaptive_stage_workers_state(state(), plan);
  auto& pipeline_state = state().cursor.pipeline_state;
  for (int i = 0; i < 3; ++i) {
    planner::GepaAsyncLaneWorkItem item;
    item.item_id = "item-" + std::to_string(i);
    item.stage = "candidate_minibatch";
    // No partial with this id exists. The lane learns that only when it takes the item up.
    item.partial_id = "gone-" + std::to_string(i);
    pipeline_state.rollout_queue.push_back(item);
  }
  // A full lane touches nothing, stale items included.
  for (int i = 0; i < 50; ++i) {
    planner::GepaAsyncLaneLease lease;
    lease.lane = "rollout";
    pipeline_state.lane_leases["job-" + std::to_string(100 + i)] = lease;
  }
  ASSERT_OK_AND_ASSIGN(auto scheduled, pipeline::schedule_async_rollout_job(context(), state(),
                                                                            resources(), plan));
  EXPECT_FALSE(scheduled);
  EXPECT_EQ(pipeline_state.rollout_queue.size(), 3u);

  pipeline_state.lane_leases.clear();
  // One call works through all three stale items and still answers false, because dropping an item
  // is not scheduling a job. Each dropped item leaves its own event, in queue order.
  ASSERT_OK_AND_ASSIGN(scheduled, pipeline::schedule_async_rollout_job(context(), state(),
                                                                       resources(), plan));
  EXPECT_FALSE(scheduled);
  EXPECT_TRUE(pipeline_state.rollout_queue.empty());
  const auto skipped = events("rollout.stale_skipped");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].fields, (Json{{"item_id", "item-0"}, {"partial_id", "gone-0"},
                                     {"stage", "candidate_minibatch"}, {"generation", 0}}));
}

TEST_F(RolloutLane, ChunkRowsAreTheLeadingUnscoredRowsOfTheGroup) {
  // The chunk size is read from the run configuration; the function is not given the pipeline
  // plan.
  context().config.gepa.rollout_chunk_size = 8;
  resources().minibatch_rows = task_rows("t", 5);
  engine::GepaActiveEvaluation group;
  group.stage = "candidate_full_train";
  resources().train_rows = task_rows("t", 5);
  group.candidate_evaluations = {entry("a", 0, 5, 0), entry("b", 1, 5, 0), entry("c", 2, 5, 0)};
  ASSERT_OK_AND_ASSIGN(auto rows,
                       pipeline::rows_for_active_rollout_chunk(context(), resources(), group));
  // Fifteen rows are open and eight are taken member by member: all five of the first, then three
  // of the second. Index 5 is therefore t0 again, this time for the second candidate.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[5]["task_id"], "t0");
  // With the first member finished, the chunk starts at the second: five rows of that one, then t0
  // to t2 of the third. That puts t4 at index 4 and t2 at index 7.
  group.candidate_evaluations[0] = entry("a", 0, 5, 5);
  ASSERT_OK_AND_ASSIGN(rows, pipeline::rows_for_active_rollout_chunk(context(), resources(), group));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[4]["task_id"], "t4");
  EXPECT_EQ(rows[7]["task_id"], "t2");

  // The chunk is recorded in its partial, leased and unfolded.
  quarn_gepa::GepaRunState parked;
  parked.active_evaluation = group;
  ASSERT_OK(pipeline::upsert_async_partial_from_active(parked, "p", "rollout", 0));
  auto& partials = parked.cursor.pipeline_state.candidate_partials;
  // The partial has to be parked before a chunk can be recorded under it. The returned chunk id is
  // the key it is stored by.
  ASSERT_OK_AND_ASSIGN(const std::string chunk_id,
                       pipeline::record_async_rollout_chunk(partials, "p", group, rows, "job-1",
                                                            std::string("effect-1"), {"res-1"}));
  const auto& chunk = partials.at("p").rollout_chunks.at(chunk_id);
  EXPECT_EQ(chunk.status, "leased");
  EXPECT_FALSE(chunk.folded);
  EXPECT_EQ(chunk.row_count, 8u);
  // The chunk names the whole group, including the member that was already complete and has no row
  // in it.
  EXPECT_EQ(chunk.candidate_ids, (std::vector<std::string>{"a", "b", "c"}));
  // The word appears twice in the message because the id asked for is itself "missing". Recording
  // never creates the partial, since a chunk without its evaluation could not be folded.
  EXPECT_EQ(quarn_test::outcome(pipeline::record_async_rollout_chunk(
                partials, "missing", group, rows, "job-1", std::nullopt, {})),
            "optimizer invariant violated: async rollout "
            "partial missing missing while recording chunk");
}

TEST_F(RolloutLane, AnEvaluatedSeedGoesStraightToGenerationStart) {
  auto seed = candidate_record("seed", "seed");
  // A train reward is enough for the seed to count as evaluated; no train scores are set. Planning
  // then queues no rollout, makes the seed the best candidate and moves the phase on.
  seed.train_reward = 0.4;
  state().candidates = {seed};
  state().cursor.phase = quarn_gepa::GepaCursorPhase::SeedFullTrain;
  ASSERT_OK_AND_ASSIGN(const auto outcome, pipeline::plan_async_seed_full_train(
                                               context(), state(), resources(), flash_plan()));
  EXPECT_EQ(outcome.message, "flash_evolve seed: seed already evaluated");
  EXPECT_EQ(state().cursor.phase, quarn_gepa::GepaCursorPhase::GenerationStart);
  EXPECT_EQ(state().best_candidate_index, 0u);
  EXPECT_TRUE(state().cursor.pipeline_state.candidate_partials.empty());
}

// ---- Speculative release ----

using SpeculativeRelease = PipelineRun;

TEST_F(SpeculativeRelease, ReleasesTheCompleteCandidatesOnceTheShareIsReached) {
  auto plan = flash_plan();
  plan.speculative_completion.enabled = true;
  plan.speculative_completion.alpha = 0.25;
  state().candidates = {candidate_record("a", "reflector"), candidate_record("b", "reflector")};
  engine::GepaActiveEvaluation group;
  group.stage = "candidate_full_train";
  group.generation = 3;
  // One member is complete and the other has 2 of 8 rows, so 10 of 16 rows are done, a share of
  // 0.625. That lies above the alpha of 0.25 and below the 0.7 tried first.
  group.candidate_evaluations = {entry("a", 0, 8, 8), entry("b", 1, 8, 2)};
  const std::string source = "async:candidate_full_train:generation_003";
  // The release leaves its mark on the partial the group came from, so that partial must be
  // present beforehand.
  state().cursor.pipeline_state.candidate_partials[source].partial_id = source;

  // The refusals are tried before the real release, because a successful one changes the run state
  // and would hide their results.
  auto strict = plan;
  strict.speculative_completion.alpha = 0.7;
  ASSERT_OK_AND_ASSIGN(bool released, pipeline::maybe_enqueue_speculative_evaluate_item(
                                          context(), state(), {}, strict, source, 2, group));
  EXPECT_FALSE(released);
  auto serial_like = plan;
  // Enabling speculative completion is not enough: the same plan and the same share release
  // nothing in the AsyncPipelined mode.
  serial_like.mode = config::GepaPipelineMode::AsyncPipelined;
  ASSERT_OK_AND_ASSIGN(released, pipeline::maybe_enqueue_speculative_evaluate_item(
                                     context(), state(), {}, serial_like, source, 2, group));
  EXPECT_FALSE(released);

  ASSERT_OK_AND_ASSIGN(released, pipeline::maybe_enqueue_speculative_evaluate_item(
                                     context(), state(), {}, plan, source, 2, group));
  ASSERT_TRUE(released);
  const auto& pipeline_state = state().cursor.pipeline_state;
  // The id is built from the source partial and the two row counts, 10 and 16, so the same
  // progress of the same group gives the same id.
  const std::string release_id = planner::stable_gepa_id("gepa_spec", {source, "10", "16"});
  ASSERT_EQ(pipeline_state.speculative_releases.size(), 1u);
  const auto& record = pipeline_state.speculative_releases[0];
  EXPECT_EQ(record.release_id, release_id);
  EXPECT_EQ(record.release_id.substr(0, 10), "gepa_spec_");
  // The prefix takes ten characters and the hash part sixteen.
  EXPECT_EQ(record.release_id.size(), 26u);
  EXPECT_EQ(record.evaluate_partial_id, source + ":speculative:" + release_id);
  // Only the complete member is released, while the row counts on the record describe the whole
  // group.
  EXPECT_EQ(record.candidate_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(record.completed_rows, 10u);
  EXPECT_EQ(record.total_rows, 16u);
  ASSERT_EQ(pipeline_state.evaluate_queue.size(), 1u);
  const auto& item = pipeline_state.evaluate_queue[0];
  EXPECT_EQ(item.status, "speculative_release");
  EXPECT_EQ(item.item_id, record.evaluate_partial_id);
  const auto& released_partial = pipeline_state.candidate_partials.at(record.evaluate_partial_id);
  ASSERT_TRUE(released_partial.active_evaluation);
  EXPECT_EQ(released_partial.active_evaluation->to_json()["row_ids"].size(), 8u);
  // The released partial holds just the eight rows of its one candidate. Row ids of a group carry
  // the candidate id in front, since the same row occurs once per member.
  EXPECT_EQ(released_partial.active_evaluation->to_json()["row_ids"][0], "a:t0");
  // The mark on the source tells that the rest of this group is a tail and which release it
  // belongs to.
  const auto& tail = pipeline_state.candidate_partials.at(source).metadata;
  EXPECT_EQ(tail["speculative_tail"], true);
  EXPECT_EQ(tail["speculative_release_id"], release_id);
  EXPECT_EQ(events("pipeline.speculative_release.enqueued").size(), 1u);

  // The same group never releases twice, even with more candidates complete.
  group.candidate_evaluations[1] = entry("b", 1, 8, 7);
  ASSERT_OK_AND_ASSIGN(released, pipeline::maybe_enqueue_speculative_evaluate_item(
                                     context(), state(), {}, plan, source, 2, group));
  EXPECT_FALSE(released);
}

TEST_F(SpeculativeRelease, SingleEvaluationsAndHeldOutAreNeverReleased) {
  auto plan = flash_plan();
  plan.speculative_completion.enabled = true;
  plan.speculative_completion.alpha = 1.0;
  state().candidates = {candidate_record("cand-a", "reflector")};
  // Three ways to be turned away: an ungrouped evaluation one row short, one that is fully scored,
  // and a held-out evaluation.
  for (const auto& active : {single_evaluation("candidate_full_train", 8, 7),
                             single_evaluation("candidate_full_train", 8, 8),
                             single_evaluation("heldout", 8, 4)}) {
    ASSERT_OK_AND_ASSIGN(const bool released, pipeline::maybe_enqueue_speculative_evaluate_item(
                                                  context(), state(), {}, plan, "src", 0, active));
    EXPECT_FALSE(released);
  }
  // Nine outcomes for eight rows count as eight.
  auto overfull = entry("a", 0, 8, 8);
  overfull.scores.push_back(score("extra"));
  EXPECT_TRUE(pipeline::candidate_evaluation_complete(overfull));
}

// At full train a partial result is held against the best train candidate, at minibatch against
// the parent. The second half walks through the minibatch checks by mending one input at a time.
TEST_F(SpeculativeRelease, ThresholdsByStage) {
  state().candidates = {candidate_record("a", "reflector")};
  engine::GepaActiveEvaluation full_train;
  full_train.stage = "candidate_full_train";
  // Four rows at 0.5 give a mean of 0.5. It passes while no best is remembered and fails once the
  // best stands at 0.6.
  full_train.candidate_evaluations = {entry("a", 0, 4, 4, 0.5)};
  ASSERT_OK_AND_ASSIGN(bool passes,
                       pipeline::speculative_partial_exceeds_threshold(context(), state(), {},
                                                                       full_train));
  EXPECT_TRUE(passes);  // no remembered best train candidate
  state().candidates[0].train_reward = 0.6;
  state().best_train_candidate_index = 0;
  ASSERT_OK_AND_ASSIGN(passes, pipeline::speculative_partial_exceeds_threshold(
                                   context(), state(), {}, full_train));
  EXPECT_FALSE(passes);

  // Index 4 points past a registry of one candidate. The index is checked first, before any
  // question of a parent.
  auto lone = entry("a", 4, 3, 3);
  EXPECT_EQ(quarn_test::outcome(pipeline::candidate_partial_minibatch_exceeds_parent(
                context(), state().candidates, {}, lone)),
            "optimizer invariant violated: candidate minibatch "
            "index 4 is outside candidate registry");
  // The index is valid now, but neither the entry nor its candidate names a parent, so there is
  // nothing to compare with and the call is an error.
  lone.candidate_index = 0;
  EXPECT_EQ(quarn_test::outcome(pipeline::candidate_partial_minibatch_exceeds_parent(
                context(), state().candidates, {}, lone)),
            "optimizer invariant violated: candidate minibatch "
            "speculative threshold missing parent");
  lone.parent_id = "gone";
  EXPECT_EQ(quarn_test::outcome(pipeline::candidate_partial_minibatch_exceeds_parent(
                context(), state().candidates, {}, lone)),
            "optimizer invariant violated: candidate minibatch "
            "speculative threshold parent gone is missing");
  // The parent is still unknown, yet no error comes back: with no rollouts there is no mean to
  // compare, and the call answers false before looking the parent up.
  lone.rollout_count = 0;
  ASSERT_OK_AND_ASSIGN(passes, pipeline::candidate_partial_minibatch_exceeds_parent(
                                   context(), state().candidates, {}, lone));
  EXPECT_FALSE(passes);
}

// ---- The reviewer's verdict ----

TEST(ReflectiveVerdict, ReadsWordsReasonsPayloadsAndRefusals) {
  struct Case {
    const char* name;
    const char* response;
    const char* outcome;
    const char* verdict;
    const char* reason;
  };
  const char* kDefaultReason = "reflective reviewer did not provide a reason";
  // The verdict word is trimmed and lowercased, and synonyms map to one of accept, discard and
  // patch: "  Repair " is read as a patch, "drop" as a discard. With no usable text, as for {} or
  // the number 3, the verdict is accept; a text that is blank or unknown is an error. An explicit
  // empty reason is kept, and the default fills in only for a missing one.
  const Case cases[] = {
      {"missing verdict", R"({"workspace": "w"})",
       "proposer error: reflective staleness reviewer response "
       "missing verdict",
       "", ""},
      {"decision word with blanks, no payload", R"({"verdict": {"decision": "  Repair "}})",
       "proposer error: reflective staleness reviewer verdict "
       "patch requires patched_payload",
       "", ""},
      {"neither member", R"({"verdict": {}})", "ok", "accept", kDefaultReason},
      {"verdict as text", R"({"verdict": "discard"})", "ok", "accept", kDefaultReason},
      {"numeric verdict wins over decision", R"({"verdict": {"verdict": 3, "decision": "drop"}})",
       "ok", "accept", kDefaultReason},
      {"unsupported word", R"({"verdict": {"verdict": "Maybe"}})",
       "proposer error: reflective staleness reviewer returned "
       "unsupported verdict \"maybe\"",
       "", ""},
      {"blank word", R"({"verdict": {"verdict": "   "}})",
       "proposer error: reflective staleness reviewer returned "
       "unsupported verdict \"\"",
       "", ""},
      {"drop with empty reason", R"({"verdict": {"verdict": "drop", "reason": ""}})", "ok",
       "discard", ""},
      {"null patched_payload shadows payload",
       R"({"verdict": {"verdict": "patch", "patched_payload": null, "payload": {"a": "b"}}})",
       "proposer error: reflective staleness reviewer verdict "
       "patch requires patched_payload",
       "", ""},
      {"payload not an object even for accept",
       R"({"verdict": {"verdict": "accept", "patched_payload": 5}})",
       "proposer error: reflective staleness reviewer "
       "patched_payload must be an object or null",
       "", ""},
      {"payload value not text", R"({"verdict": {"verdict": "patch", "payload": {"a": 1}}})",
       "proposer error: reflective staleness reviewer returned "
       "invalid patched_payload: invalid type: integer `1`, expected a string",
       "", ""},
      {"patch through payload", R"({"verdict": {"verdict": "patch", "reason": "r", "payload": {"a": "b"}}})",
       "ok", "patch", "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = quarn_optimizer_platform::json_reader::parse_json(c.response);
    ASSERT_OK(parsed);
    const auto read = pipeline::read_reflective_staleness_verdict(parsed.value());
    EXPECT_EQ(quarn_test::outcome(read), c.outcome);
    // A failed read holds no value, so the comparison of verdict and reason applies to the
    // successful cases only.
    if (!read.ok()) continue;
    EXPECT_EQ(read.value().verdict, c.verdict);
    EXPECT_EQ(read.value().reason, c.reason);
  }
  // When the reviewer gives no id, one is derived from the reason and the lowercased word as it
  // was written, accept_as_is, and not from the verdict it maps to. The workspace is read from the
  // outer object, beside the verdict.
  const auto accepted = pipeline::read_reflective_staleness_verdict(
      Json{{"verdict", {{"verdict", "Accept_As_Is"}}}, {"workspace", "/r"}});
  ASSERT_OK(accepted);
  EXPECT_EQ(accepted.value().review_id,
            planner::stable_gepa_id("gepa_review", {kDefaultReason, "accept_as_is"}));
  EXPECT_EQ(accepted.value().reviewer_workspace, "/r");
}

// ---- Stale evaluate work ----

class StaleEvaluateWork : public PipelineRun {
 protected:
  void SetUp() override {
    // The base has to run first, since the run state and resources filled in below are created
    // there.
    PipelineRun::SetUp();
    resources().train_rows = task_rows("t", 6);
    resources().minibatch_rows = task_rows("t", 6);
    auto seed = candidate_record("seed", "seed");
    seed.train_reward = 0.4;
    // Together with the reward this score puts the seed into the pool, which makes it the one
    // recent item a reviewer is shown.
    seed.train_scores = {score("t0")};
    state().candidates = {seed, candidate_record("stale-1", "reflector", "minibatch_evaluating")};
    state().candidates[1].parent_id = "seed";
    state().best_candidate_index = 0;
    state().cursor.generation = 1;
    state().cursor.phase = quarn_gepa::GepaCursorPhase::CandidateMinibatch;
    // Set by hand. Counted from the candidates it would be 1, as only the seed has a train score,
    // and the item would then no longer be stale.
    state().cursor.pipeline_state.pool_version = 4;
    item_.item_id = "async:candidate_minibatch:generation_001";
    item_.lane = "evaluate";
    item_.stage = "candidate_minibatch";
    item_.generation = 1;
    item_.parent_candidate_id = "seed";
    item_.parent_pool_version = 1;
    item_.candidate_ids = {"stale-1"};
    // Item and partial share an id, so the item finds the partial created for it below.
    item_.partial_id = item_.item_id;
    state().cursor.pipeline_state.candidate_partials[item_.item_id].partial_id = item_.item_id;
    state().cursor.pipeline_state.evaluate_queue.push_back(item_);
  }

  Result<std::optional<quarn_gepa::GepaAdvanceOutcome>> consume(
      const engine::GepaAsyncPipelinePlan& plan) {
    return pipeline::consume_async_lane_work(context(), state(), resources(), plan, services_);
  }

  // One step under the reflective policy whose reviewer patches the stale
  // item into the prompt "patched".
  Result<std::optional<quarn_gepa::GepaAdvanceOutcome>> consume_patched(
      const std::string& review_id) {
    auto plan = flash_plan();
    plan.staleness_policy = config::GepaStalenessPolicy::Reflective;
    // The review id is captured by value because the callback stays in services_ after this helper
    // has returned. The id comes back as the suffix of the queued item ids.
    services_.staleness_reviewer =
        [review_id](const quarn_gepa::codex_app_server::CodexStalenessReviewerInput&) {
          return Result<Json>(Json{{"verdict", {{"verdict", "patch"}, {"reason", "rewrite"},
                                                {"review_id", review_id},
                                                {"patched_payload", {{"system_prompt", "patched"}}}}}});
        };
    return consume(plan);
  }

  // The seed's "parent_minibatch_reference" scores on every minibatch row.
  void measure_seed_on_minibatch_rows() {
    for (const auto& row : resources().minibatch_rows) {
      quarn_optimizer_platform::sensors::SensorFrame frame;
      // Stage, split, candidate and row ids all have to fit for a frame to serve as the parent's
      // reference score. With these in place a patch of the seed needs no extra measurement.
      frame.candidate_id = "seed";
      frame.example_id = row["task_id"].get<std::string>();
      frame.task_id = frame.example_id;
      frame.split = context().config.taskset.train_split;
      frame.evaluation_stage = "parent_minibatch_reference";
      frame.reward = 0.5;
      state().candidates[0].sensor_frames.push_back(frame);
    }
  }

  planner::GepaAsyncLaneWorkItem item_;
  pipeline::GepaAsyncPipelineServices services_;
  // Counts the calls of a test's reviewer, to tell a decision reached without a review from one
  // that asked.
  int reviews_ = 0;
};

TEST_F(StaleEvaluateWork, GuardedPolicyDiscardsBeyondDeltaMax) {
  auto plan = flash_plan();
  plan.staleness_policy = config::GepaStalenessPolicy::Guarded;
  // The item is 3 versions behind, one more than allowed. The guarded policy settles this by
  // number alone; no reviewer is set in this test.
  plan.delta_max = 2;
  ASSERT_OK_AND_ASSIGN(const auto outcome, consume(plan));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message,
            "flash_evolve evaluate: discarded stale work item "
            "async:candidate_minibatch:generation_001 (stale gap 3 exceeds guarded delta_max 2)");
  // With its only minibatch candidate gone, the generation has nothing left to evaluate, and the
  // run goes back to waiting for the proposer.
  EXPECT_EQ(state().cursor.phase, quarn_gepa::GepaCursorPhase::ProposerWaiting);
  const auto& stale = state().candidates[1];
  EXPECT_EQ(stale.status, "discarded_stale");
  EXPECT_EQ(stale.acceptance_metadata["staleness"],
            (Json{{"disposition", "discard"},
                  {"reason", "stale gap 3 exceeds guarded delta_max 2"},
                  {"stale_gap", 3},
                  {"current_pool_version", 4},
                  {"parent_pool_version", 1},
                  {"stage", "candidate_minibatch"},
                  {"item_id", item_.item_id}}));
  // The partial goes together with the queue item. Left behind, it would count as parked work with
  // no item to take it further.
  EXPECT_TRUE(state().cursor.pipeline_state.candidate_partials.empty());
  EXPECT_TRUE(state().cursor.pipeline_state.evaluate_queue.empty());
  EXPECT_EQ(events("pipeline.stale_item.discarded").size(), 1u);
}

TEST_F(StaleEvaluateWork, ReviewerAcceptanceIsWrittenBeforeTheFold) {
  auto plan = flash_plan();
  plan.staleness_policy = config::GepaStalenessPolicy::Reflective;
  // Checks what the reviewer is handed: the one stale candidate, the gap of 3, the single pooled
  // candidate and a workspace placed under staleness_reviews.
  services_.staleness_reviewer = [&](const quarn_gepa::codex_app_server::CodexStalenessReviewerInput& input) {
    ++reviews_;
    EXPECT_EQ(input.stale_candidates.size(), 1u);
    EXPECT_EQ(input.pool_summary["stale_gap"], 3);
    EXPECT_EQ(input.pool_summary["recent_pool_items"].size(), 1u);
    EXPECT_EQ(input.workspace_root.parent_path().filename(), "staleness_reviews");
    return Result<Json>(Json{{"verdict", {{"verdict", "accept"}, {"reason", "still fits"},
                                          {"review_id", "review-1"}}},
                             {"workspace", "/reviews/1"}});
  };
  // The item's partial holds no evaluation, so the fold itself has nothing to
  // finalize; what the acceptance wrote is already in the run state.
  EXPECT_FALSE(consume(plan).ok());
  EXPECT_EQ(reviews_, 1);
  const auto& staleness = state().candidates[1].acceptance_metadata["staleness"];
  EXPECT_EQ(staleness["disposition"], "accept");
  EXPECT_EQ(staleness["reason"], "still fits");
  EXPECT_EQ(staleness["review_id"], "review-1");
  EXPECT_EQ(staleness["reviewer_workspace"], "/reviews/1");
  EXPECT_EQ(staleness["stale_gap"], 3);
  // Accepting only adds the staleness note. The status stays as it was, since the candidate has
  // not been judged yet.
  EXPECT_EQ(state().candidates[1].status, "minibatch_evaluating");
  ASSERT_EQ(state().cursor.pipeline_state.staleness_reviews.size(), 1u);
  EXPECT_EQ(state().cursor.pipeline_state.staleness_reviews[0].verdict, "accept");
  EXPECT_EQ(events("pipeline.stale_item.reviewed").size(), 1u);
}

TEST_F(StaleEvaluateWork, ReviewerPatchRegistersAndQueuesThePatchedCandidate) {
  ASSERT_OK_AND_ASSIGN(const auto outcome, consume_patched("review-2"));
  ASSERT_TRUE(outcome);
  // The id is computed from the payload's content, so the test can work out the patched
  // candidate's id without reading it from the state.
  const std::string patched_id = quarn_gepa::candidate_id({{"system_prompt", "patched"}});
  EXPECT_EQ(outcome->message, "flash_evolve, evaluate: reviewer patched stale work item " +
                                  item_.item_id + " as " + patched_id);
  EXPECT_EQ(state().candidates[1].status, "patched_stale");
  // The stale candidate stays in the registry with the decision and the review id, and the
  // replacement is added beside it as a third candidate.
  EXPECT_EQ(state().candidates[1].acceptance_metadata["staleness"],
            (Json{{"disposition", "patch"}, {"reason", "rewrite"}, {"stale_gap", 3},
                  {"current_pool_version", 4}, {"review_id", "review-2"}}));
  ASSERT_EQ(state().candidates.size(), 3u);
  EXPECT_EQ(state().candidates[2].candidate_id, patched_id);
  EXPECT_EQ(state().candidates[2].source, "reflective_staleness_patch");
  EXPECT_EQ(state().candidates[2].parent_id, "seed");
  const auto& pipeline_state = state().cursor.pipeline_state;
  // The current best has never been a parent on these rows: it is measured
  // there first, or the minibatch would have nothing to be judged against.
  ASSERT_EQ(pipeline_state.rollout_queue.size(), 2u);
  const auto& reference = pipeline_state.rollout_queue[0];
  EXPECT_EQ(reference.item_id,
            "async:reflective_patch:parent_minibatch_reference:generation_001:review-2");
  EXPECT_EQ(reference.stage, "parent_minibatch_reference");
  EXPECT_EQ(reference.candidate_ids, std::vector<std::string>{"seed"});
  // The new work is stamped with the current version 4, not the 1 of the item it replaces.
  // Otherwise it would be stale as soon as it reached the evaluate lane.
  EXPECT_EQ(reference.parent_pool_version, 4u);
  EXPECT_EQ(pipeline_state.rollout_queue[1].item_id,
            "async:reflective_patch:candidate_minibatch:generation_001:review-2");
  EXPECT_EQ(pipeline_state.rollout_queue[1].candidate_ids, std::vector<std::string>{patched_id});
  ASSERT_EQ(pipeline_state.candidate_partials.count(reference.item_id), 1u);
  const auto parked_rows = [&](const std::string& partial_id) {
    return pipeline_state.candidate_partials.at(partial_id).active_evaluation->to_json()["row_ids"];
  };
  // Both evaluations must cover the same rows, three of them by the configured minibatch size, or
  // parent and patched candidate would be compared on different tasks.
  EXPECT_EQ(parked_rows(reference.item_id), parked_rows(pipeline_state.rollout_queue[1].item_id));
  EXPECT_EQ(parked_rows(reference.item_id).size(), 3u);
  EXPECT_EQ(pipeline_state.candidate_partials.count(item_.item_id), 0u);
  // Parking both evaluations leaves the active slot empty, so a resumed run finds them in the
  // lanes only.
  EXPECT_FALSE(state().active_evaluation);
  EXPECT_EQ(events("pipeline.stale_item.patched").size(), 1u);
}

TEST_F(StaleEvaluateWork, APatchOfAParentMeasuredOnItsRowsQueuesOnlyThePatchedMinibatch) {
  // The seed already has its reference score on every minibatch row, so measuring it again would
  // only spend rollouts. The queue then holds the patched minibatch alone.
  measure_seed_on_minibatch_rows();
  ASSERT_OK_AND_ASSIGN(const auto outcome, consume_patched("review-3"));
  ASSERT_TRUE(outcome);
  const auto& queue = state().cursor.pipeline_state.rollout_queue;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].item_id, "async:reflective_patch:candidate_minibatch:generation_001:review-3");
}

// A minibatch whose parent's reference is still on the rollout lane waits in
// the evaluate lane; the reference and unrelated work pass it.
TEST_F(StaleEvaluateWork, AMinibatchWaitsForItsParentsPendingReference) {
  // Names the seed as its candidate, which is the parent of the waiting minibatch. That match is
  // what holds the minibatch back.
  planner::GepaAsyncLaneWorkItem reference;
  reference.item_id = "async:reflective_patch:parent_minibatch_reference:generation_001:r";
  reference.stage = "parent_minibatch_reference";
  reference.generation = 1;
  reference.parent_pool_version = 4;
  reference.candidate_ids = {"seed"};
  reference.partial_id = reference.item_id;
  struct Case {
    const char* name;
    bool parent_measured;
    bool reference_evaluated;  // else the reference is still a rollout item
    bool consumed;
    std::vector<std::string> waiting;  // the evaluate queue after the step
  };
  const std::string minibatch = item_.item_id;
  // In the second case the queue holds the minibatch and then the finished reference; the lane
  // steps over the first and takes the second, so the minibatch is what remains. In the third the
  // parent's scores are there already, and a reference still rolling out no longer matters.
  const Case kCases[] = {
      {"reference still rolling out", false, false, false, {minibatch}},
      {"reference finished behind the minibatch", false, true, true, {minibatch}},
      {"parent already measured on these rows", true, false, true, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one run state, so the seed's frames and both queues are put back before
    // each.
    state().candidates[0].sensor_frames.clear();
    if (c.parent_measured) measure_seed_on_minibatch_rows();
    auto& pipeline_state = state().cursor.pipeline_state;
    pipeline_state.rollout_queue.clear();
    pipeline_state.evaluate_queue = {item_};
    // Version 4 is the current one, which keeps the staleness handling out of this test.
    pipeline_state.evaluate_queue[0].parent_pool_version = 4;
    (c.reference_evaluated ? pipeline_state.evaluate_queue : pipeline_state.rollout_queue)
        .push_back(reference);
    const auto outcome = consume(flash_plan());
    // The partials hold no evaluation, so a consumed item fails its fold.
    EXPECT_EQ(!outcome.ok() || outcome.value().has_value(), c.consumed);
    std::vector<std::string> waiting;
    for (const auto& item : pipeline_state.evaluate_queue) waiting.push_back(item.item_id);
    // An item leaves the queue before its fold, so even a fold that fails shows here which one was
    // chosen.
    EXPECT_EQ(waiting, c.waiting);
  }
}

TEST_F(StaleEvaluateWork, ACurrentItemIsNeverReviewed) {
  auto plan = flash_plan();
  plan.staleness_policy = config::GepaStalenessPolicy::Reflective;
  // Parent and pool version are now equal, a gap of 0. The reflective policy must not spend a
  // review on such an item.
  state().cursor.pipeline_state.evaluate_queue[0].parent_pool_version = 4;
  services_.staleness_reviewer = [&](const quarn_gepa::codex_app_server::CodexStalenessReviewerInput&) {
    ++reviews_;
    return Result<Json>(Json::object());
  };
  (void)consume(plan);
  EXPECT_EQ(reviews_, 0);
  // The metadata may not be an object at all when nothing was written, so that is checked before
  // the key is looked for.
  EXPECT_FALSE(state().candidates[1].acceptance_metadata.is_object() &&
               state().candidates[1].acceptance_metadata.contains("staleness"));
}

// A released candidate was folded and judged by its released item; when the
// group's tail comes to the evaluate lane, only the candidates it still
// holds for itself are folded and judged.
TEST_F(StaleEvaluateWork, ASpeculativeTailFoldsOnlyTheCandidatesNotReleased) {
  // Gives the parent its reference scores, so that the tail is not held back waiting for them and
  // has something to be judged against.
  measure_seed_on_minibatch_rows();
  // The two candidates stand for the two halves of a split group: the first was already judged
  // through its release, the second is still open. Proposal numbers run from 0 while their
  // registry indexes start at 1, as the seed holds index 0.
  state().candidates[1] = candidate_record("released-a", "reflector", "minibatch_evaluated");
  state().candidates.push_back(candidate_record("tail-b", "reflector", "minibatch_evaluating"));
  for (std::size_t i = 1; i < 3; ++i) state().candidates[i].parent_id = "seed";
  const auto& gepa = context().config.gepa;
  engine::GepaActiveEvaluation tail;
  tail.stage = "candidate_minibatch";
  tail.generation = 1;
  for (std::uint64_t index = 1; index < 3; ++index) {
    // Draws each member's rows with the run's own sampler settings, for generation 1 and the
    // member's proposal number, so they are rows the run itself could have picked.
    const auto rows = quarn_gepa::minibatch_rows(resources().minibatch_rows, gepa.batch_sampler,
                                                 gepa.minibatch_size, 1, index - 1,
                                                 gepa.proposals_per_generation);
    engine::GepaActiveCandidateEvaluation member;
    member.candidate_id = state().candidates[index].candidate_id;
    member.candidate_index = index;
    member.generation = 1;
    member.proposal_index = index - 1;
    member.parent_id = "seed";
    for (const auto& row : rows) {
      const std::string example = row["task_id"].get<std::string>();
      member.row_ids.push_back(example);
      member.scores.push_back(score(example, 0.9));
      // Each member carries frames as well as scores. If the released one were folded again, its
      // frames would turn up on its candidate.
      quarn_optimizer_platform::sensors::SensorFrame frame;
      frame.candidate_id = member.candidate_id;
      frame.example_id = example;
      frame.task_id = example;
      frame.split = context().config.taskset.train_split;
      frame.evaluation_stage = "candidate_minibatch";
      frame.reward = 0.9;
      member.sensor_frames.push_back(frame);
    }
    member.rollout_count = member.row_ids.size();
    member.reward_sum = 0.9 * static_cast<double>(member.rollout_count);
    tail.candidate_evaluations.push_back(member);
  }
  auto& pipeline_state = state().cursor.pipeline_state;
  state().active_evaluation = tail;
  // Parks the whole group, released member included, as the source partial still holds it after a
  // release.
  ASSERT_OK(pipeline::upsert_async_partial_from_active(state(), item_.item_id, "evaluate", 4));
  state().active_evaluation.reset();
  // The two metadata marks and the release record below rebuild by hand what a speculative release
  // leaves behind; the record is what names the released candidate.
  pipeline_state.candidate_partials[item_.item_id].metadata["speculative_tail"] = true;
  pipeline_state.candidate_partials[item_.item_id].metadata["speculative_release_id"] = "gepa_spec_1";
  planner::GepaSpeculativeReleaseRecord release;
  release.release_id = "gepa_spec_1";
  release.source_partial_id = item_.item_id;
  release.evaluate_partial_id = item_.item_id + ":speculative:gepa_spec_1";
  release.stage = "candidate_minibatch";
  release.generation = 1;
  release.candidate_ids = {"released-a"};
  pipeline_state.speculative_releases.push_back(release);
  // The queued item still lists both candidates, so what to leave out has to come from the release
  // and not from the item.
  pipeline_state.evaluate_queue[0].candidate_ids = {"released-a", "tail-b"};
  pipeline_state.evaluate_queue[0].parent_pool_version = 4;

  // Whether or not the judgement of the tail's own candidate goes through
  // here, the tally and the frames are taken in before it.
  (void)consume(flash_plan());
  const std::uint64_t tail_rows = tail.candidate_evaluations[1].rollout_count;
  // Only the rows of the tail's own member are added. Counting the released rows here would add
  // them to the run's total a second time.
  EXPECT_EQ(state().rollout_count, tail_rows);
  EXPECT_TRUE(state().candidates[1].sensor_frames.empty());
  EXPECT_EQ(state().candidates[1].status, "minibatch_evaluated");
  EXPECT_EQ(state().candidates[2].sensor_frames.size(), tail_rows);
  // Holds for however many such events there are, none included; what matters is that the released
  // candidate is not judged again.
  for (const auto& judged : events("candidate.minibatch_evaluated")) {
    EXPECT_EQ(judged.fields["candidate_id"], "tail-b");
  }
}

// What a review spent is the run's: its usage and cost reach the run's
// totals and its usage ledger, once even when the step
// that ran it is run again after a resume.
TEST_F(StaleEvaluateWork, AReviewsUsageIsChargedToTheRunOnce) {
  auto plan = flash_plan();
  plan.staleness_policy = config::GepaStalenessPolicy::Reflective;
  services_.staleness_reviewer = [&](const quarn_gepa::codex_app_server::CodexStalenessReviewerInput&) {
    ++reviews_;
    // The usage travels beside the verdict in the reviewer's answer, with token counts and cost in
    // one object.
    return Result<Json>(Json{{"verdict", {{"verdict", "discard"}, {"reason", "superseded"}}},
                             {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 300},
                                        {"total_tokens", 1500}, {"cost_usd", 0.25}}}});
  };
  // Copies the run state only. What the first pass writes to the workspace stays there, so the
  // second pass meets it just as a resumed run would.
  const quarn_gepa::GepaRunState before = state();
  for (int resumed = 0; resumed < 2; ++resumed) {
    SCOPED_TRACE(resumed ? "run again from the state before the review" : "first run");
    state() = before;
    ASSERT_OK_AND_ASSIGN(const auto outcome, consume(plan));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(state().candidates[1].status, "discarded_stale");
    // Compared with the state before the review in both passes. If the second pass added to what
    // the first one stored, it would show 2400 prompt tokens and not 1200.
    EXPECT_EQ(state().usage.prompt_tokens, before.usage.prompt_tokens + 1200);
    EXPECT_EQ(state().usage.completion_tokens, before.usage.completion_tokens + 300);
    EXPECT_EQ(state().usage.total_tokens, before.usage.total_tokens + 1500);
    EXPECT_DOUBLE_EQ(state().cost_usd, before.cost_usd + 0.25);
    ASSERT_EQ(state().usage_ledger.size(), before.usage_ledger.size() + 1);
    const auto& entry = state().usage_ledger.back();
    EXPECT_EQ(entry.source_type, "staleness_review");
    ASSERT_TRUE(entry.cost_usd);
    EXPECT_DOUBLE_EQ(*entry.cost_usd, 0.25);
  }
  // The review itself runs in both passes, so the single charge does not come from skipping the
  // second call.
  EXPECT_EQ(reviews_, 2);
}

// A reviewer that fails is tried a bounded number of times, each attempt
// charged for what it reported, and the item is then discarded; a tick whose
// step fails goes on from the state before it, as a resumed run would.
TEST_F(StaleEvaluateWork, AReviewerThatAlwaysFailsIsTriedABoundedNumberOfTimes) {
  auto plan = flash_plan();
  plan.staleness_policy = config::GepaStalenessPolicy::Reflective;
  services_.staleness_reviewer = [&](const quarn_gepa::codex_app_server::CodexStalenessReviewerInput& input) {
    ++reviews_;
    // A failed result has no place for usage, so the attempt reports what it spent through this
    // pointer, which may be null.
    if (input.spent != nullptr) {
      input.spent->usage = Json{{"prompt_tokens", 100}, {"completion_tokens", 20},
                                {"total_tokens", 120}, {"cost_usd", 0.5}};
    }
    return Result<Json>(OptimizerError::proposer("reviewer wrote no verdict"));
  };
  const std::uint64_t tokens_before = state().usage.total_tokens;
  // Six ticks are enough to use up the allowed attempts and reach the discard. Ticks after that
  // find an empty queue and call no reviewer.
  for (int tick = 0; tick < 6; ++tick) {
    // The fixture's pool version is set, not counted: a stored step counts
    // it again from the candidates, which would make the item current.
    state().cursor.pipeline_state.pool_version = 4;
    // Taken after the pool version is set, so that going back to it keeps the item stale. The
    // charges expected below must hold even where a failed step is rolled back this way.
    const quarn_gepa::GepaRunState checkpoint = state();
    if (!consume(plan).ok()) state() = checkpoint;
  }
  EXPECT_EQ(reviews_, static_cast<int>(pipeline::kStalenessReviewAttempts));
  EXPECT_EQ(state().candidates[1].status, "discarded_stale");
  EXPECT_TRUE(state().cursor.pipeline_state.evaluate_queue.empty());
  // Each attempt reports 120 tokens, and the total covers every attempt exactly once.
  EXPECT_EQ(state().usage.total_tokens, tokens_before + 120 * pipeline::kStalenessReviewAttempts);
  EXPECT_EQ(events("pipeline.stale_item.review_failed").size(), pipeline::kStalenessReviewAttempts);
}

TEST_F(StaleEvaluateWork, NothingFinishedIsNothingConsumed) {
  state().cursor.pipeline_state.evaluate_queue.clear();
  // An empty lane is an ordinary answer without an outcome, not an error, which leaves the tick
  // free to look for other work.
  ASSERT_OK_AND_ASSIGN(const auto outcome, consume(flash_plan()));
  EXPECT_FALSE(outcome);
}

// ---- A failed lane job that ends the run ----

class FailedLaneJob : public PipelineRun {
 protected:
  // One planned rollout effect with its reservation and queued job, held by
  // a lease of `lane`.
  quarn_gepa::runtime::PlannedRuntimeEffect plan_leased_rollout(const std::string& key,
                                                               const std::string& lane) {
    quarn_gepa::runtime::RuntimeRolloutDispatchItem dispatched;
    dispatched.request = Json{{"task", {{"task_id", "t0"}}}};
    dispatched.candidate_id = "seed";
    dispatched.stage = "candidate_minibatch";
    dispatched.example_id = "t0";
    dispatched.task_id = "t0";
    runtime::RuntimeEffectPlanRequest request;
    request.estimate.max_rollouts = 1;
    request.dispatch_payload = quarn_gepa::runtime::RuntimeEffectDispatchPayload::rollout_batch(
        "gepa:run-eval", "rollout_request", {dispatched});
    request.payload = Json{{"candidate_id", "seed"}, {"rollout_count", 1}};
    request.run_id = context().run_id();
    request.effect_kind = "container_rollout";
    // The effect is a rollout whichever lane is passed in; `lane` only decides which lane's lease
    // holds the job.
    request.lane = "rollout";
    request.subject_type = "candidate_examples";
    request.subject_id = "seed";
    // Each call needs its own key: the effects are meant to be separate, each with its own job and
    // reservation.
    request.idempotency_key = key;
    request.candidate_id = "seed";
    auto planned = runtime::record_runtime_effect_planned(context().workspace, std::move(request),
                                                         *context().services.clock);
    // An EXPECT and not an ASSERT, because the ASSERT macros of GoogleTest return without a value
    // and this function has to return one.
    EXPECT_TRUE(planned.ok()) << planned.error().to_string();
    const auto& held = planned.value();
    planner::GepaAsyncLaneLease lease;
    // The lease ties together the job, effect and reservation that were planned in one go. Through
    // these ids the closing of a lease can reach all three.
    lease.lease_id = pipeline::async_lease_id(lane, held.job.job_id);
    lease.lane = lane;
    lease.stage = "candidate_minibatch";
    lease.job_id = held.job.job_id;
    lease.effect_id = held.effect.runtime_effect_id;
    lease.reservation_ids = {held.reservation.budget_reservation_id};
    lease.status = "pending";
    state().cursor.pipeline_state.lane_leases[held.job.job_id] = lease;
    // `held` refers into `planned`, so the move has to come last, after the lease has taken its
    // ids.
    return std::move(planned).value();
  }

  // Returns the first column of each row as text. A failed statement or step marks the test as
  // failed and ends the reading with what was collected so far.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto select = context().workspace.connection().prepare(sql);
    EXPECT_TRUE(select.ok()) << select.error().to_string();
    if (!select.ok()) return out;
    while (true) {
      auto row = select.value().step();
      EXPECT_TRUE(row.ok()) << row.error().to_string();
      if (!row.ok() || !row.value()) break;
      out.push_back(select.value().column_text(0).value());
    }
    return out;
  }
};

// The failed job ends the run; the jobs the other leases held will never
// run, so their effects, jobs and budget reservations are closed with it.
TEST_F(FailedLaneJob, EndingTheRunClosesTheWorkOfTheOtherLeases) {
  using quarn_optimizer_platform::jobs::OptimizerJobStatus;
  state().candidates = {candidate_record("seed", "seed")};
  state().cursor.phase = quarn_gepa::GepaCursorPhase::CandidateMinibatch;
  // The failing job sits on the propose lane and the two waiting ones on the rollout lane, so
  // closing them has to reach across lanes.
  auto failed = plan_leased_rollout("failed", "propose");
  plan_leased_rollout("waiting-1", "rollout");
  plan_leased_rollout("waiting-2", "rollout");
  auto job = failed.job;
  job.status = OptimizerJobStatus::Failed;
  job.failure = quarn_optimizer_platform::failures::FailurePayload::from_optimizer_error(
      OptimizerError::failed("the proposer gave up"));
  // Makes the failure final. A retryable one would not be a reason to end the run.
  job.failure->retryable = false;
  // Stored in the workspace because the lane step is given only the lease and has to read the
  // job's state from there.
  ASSERT_OK(quarn_optimizer_platform::workspace::record_optimizer_job(context().workspace, job));

  pipeline::GepaAsyncPipelineServices services;
  ASSERT_OK_AND_ASSIGN(const auto outcome, pipeline::consume_async_lane_work(
                                               context(), state(), resources(), flash_plan(),
                                               services));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->finished);
  EXPECT_EQ(state().cursor.phase, quarn_gepa::GepaCursorPhase::Failed);
  // The waiting leases are gone as well, although their own jobs never failed.
  EXPECT_TRUE(state().cursor.pipeline_state.lane_leases.empty());
  const std::string run = "'" + context().run_id() + "'";
  // No reservation may stay reserved, or the budget would keep counting rollouts that will never
  // happen.
  EXPECT_EQ(column("SELECT status FROM budget_reservations WHERE run_id = " + run +
                   " AND status = 'reserved'"),
            std::vector<std::string>{});
  EXPECT_EQ(column("SELECT status FROM runtime_effects WHERE run_id = " + run +
                   " AND status NOT IN ('completed', 'failed', 'cancelled')"),
            std::vector<std::string>{});
  // Jobs have one more closed state than effects: an expired job counts as settled too.
  EXPECT_EQ(column("SELECT status FROM optimizer_jobs WHERE run_id = " + run +
                   " AND status NOT IN ('completed', 'failed', 'cancelled', 'expired')"),
            std::vector<std::string>{});
}

// ---- Cursor checkpoints of the lanes ----

// The seed's full-train evaluation, in chunks of one row, ticked through the
// lanes against the fake task container. Every cursor checkpoint is written
// down as it is stored (a temporary trigger on the workspace's own
// connection), since each store compacts the one before it.
class LaneCheckpoints : public PipelineRun {
 protected:
  void SetUp() override {
    // The container must be up before the base set-up, which calls configure, and configure needs
    // its address.
    ASSERT_OK_AND_ASSIGN(fake_, quarn_optimizer_platform::testing::FakeTaskContainer::start());
    ASSERT_OK(quarn_optimizer_platform::testing::answer_rollouts_with_a_stream(*fake_));
    PipelineRun::SetUp();
    // Needs the connection, so it comes after the base set-up. Temporary tables and triggers
    // belong to their connection, and only its own inserts are noted. json_extract gives SQL NULL
    // for a missing or null job id; json_type gives the text 'null' for a JSON null and SQL NULL
    // for a missing key, which COALESCE brings together so that both count as no active
    // evaluation.
    ASSERT_OK(context().workspace.connection().exec(R"sql(
      CREATE TEMP TABLE cursor_stores (reason TEXT, pending_job_id TEXT, active INTEGER);
      CREATE TEMP TRIGGER cursor_store_written AFTER INSERT ON main.checkpoints
      WHEN NEW.checkpoint_kind = 'gepa_cursor' BEGIN
        INSERT INTO cursor_stores VALUES (
          NEW.reason, json_extract(NEW.snapshot_json, '$.pending_job_id'),
          COALESCE(json_type(NEW.snapshot_json, '$.active_evaluation'), 'null') != 'null');
      END;)sql"));
  }

  void configure(config::QuarnOptimizerConfig& config) override {
    PipelineRun::configure(config);
    config.container.url = fake_->url();
    config.taskset.heldout_split = "heldout";
    config.gepa.rollout_submission_mode = "sync";
    // With one row per chunk, the four train rows need four rollout jobs, so the lanes have
    // several operations between which a checkpoint can fall.
    config.gepa.rollout_chunk_size = 1;
    const std::vector<std::string> train = {"train-0", "train-1", "train-2", "train-3"};
    config.gepa.task_pools.pareto = train;
    config.gepa.task_pools.minibatch = train;
    config.gepa.task_pools.reflection = train;
    config.gepa.task_pools.heldout = {"heldout-0"};
  }

  struct CursorStore {
    std::string reason;
    std::optional<std::string> pending_job_id;
    bool active = false;
  };

  // Reads the notes back in the order they were written, which lets a test tell the stores of the
  // first tick from later ones by position alone.
  std::vector<CursorStore> cursor_stores() {
    std::vector<CursorStore> out;
    auto select = context().workspace.connection().prepare(
        "SELECT COALESCE(reason, ''), pending_job_id, active FROM cursor_stores ORDER BY rowid");
    EXPECT_TRUE(select.ok()) << select.error().to_string();
    if (!select.ok()) return out;
    while (true) {
      auto row = select.value().step();
      EXPECT_TRUE(row.ok()) << row.error().to_string();
      if (!row.ok() || !row.value()) break;
      CursorStore store;
      store.reason = select.value().column_text(0).value();
      // Keeps SQL NULL apart from a text value, since the test asks whether a job is named at all.
      if (!select.value().column_is_null(1)) store.pending_job_id = select.value().column_text(1).value();
      store.active = select.value().column_int64(2).value() != 0;
      out.push_back(std::move(store));
    }
    return out;
  }

  std::unique_ptr<quarn_optimizer_platform::testing::FakeTaskContainer> fake_;
};

// Between two lane operations the run's work lives in the lanes alone: a
// checkpoint that still names a pending job, or holds an evaluation outside
// its partial, would resume as work that no lane holds (and the lane that
// does hold it would take its outcome in a second time).
TEST_F(LaneCheckpoints, EveryLaneCheckpointHoldsTheWorkInTheLanesAlone) {
  // Derives the plan from the run's configuration, so the chunk size and submission mode set in
  // the fixture reach the lanes. The pointer is checked before it is dereferenced.
  ASSERT_OK_AND_ASSIGN(const auto runtime_plan,
                       engine::GepaPipelineRuntimePlan::from_config(context().config));
  ASSERT_NE(runtime_plan.async_plan(), nullptr);
  const auto plan = *runtime_plan.async_plan();
  const auto handlers = quarn_gepa::default_gepa_phase_handlers();
  std::size_t lane_stores_from = 0;
  std::vector<std::string> messages;
  // The limit of 80 keeps a pipeline that no longer advances from looping for ever; the phase
  // check after the loop then fails with the last message.
  for (int tick = 0; tick < 80; ++tick) {
    ASSERT_OK_AND_ASSIGN(const auto outcome,
                         pipeline::advance_gepa_async_pipeline_once(context(), state(), false, {},
                                                                    plan, handlers));
    messages.push_back(outcome.message);
    // The first tick is the serial initializing step.
    if (tick == 0) lane_stores_from = cursor_stores().size();
    if (state().cursor.phase == quarn_gepa::GepaCursorPhase::GenerationStart) break;
  }
  ASSERT_EQ(state().cursor.phase, quarn_gepa::GepaCursorPhase::GenerationStart)
      << messages.back();
  ASSERT_TRUE(state().candidates.front().train_reward);
  // One finished chunk for each of the four train rows: none was skipped and none was taken in
  // twice.
  EXPECT_EQ(events("rollout.chunk.finished").size(), 4u) << ::testing::PrintToString(messages);
  const auto stores = cursor_stores();
  // Without at least one later store the loop below would check nothing and pass.
  ASSERT_GT(stores.size(), lane_stores_from);
  for (std::size_t i = lane_stores_from; i < stores.size(); ++i) {
    SCOPED_TRACE(stores[i].reason);
    EXPECT_FALSE(stores[i].pending_job_id);
    EXPECT_FALSE(stores[i].active);
  }
  // Once the seed is evaluated nothing is left over: its leases have been released and its partial
  // removed.
  EXPECT_TRUE(state().cursor.pipeline_state.lane_leases.empty());
  EXPECT_TRUE(state().cursor.pipeline_state.candidate_partials.empty());
}

// ---- The tick's guards ----

class PipelineTick : public PipelineRun {
 protected:
  void SetUp() override {
    PipelineRun::SetUp();
    handlers_ = quarn_gepa::default_gepa_phase_handlers();
    handlers_.terminalize_aborted = [this](quarn_gepa::GepaRunContext& context,
                                           quarn_gepa::GepaRunState&, const OptimizerError& error,
                                           std::string_view reason) {
      aborted_ = error.to_string();
      reason_ = std::string(reason);
      return Result<quarn_gepa::GepaAdvanceOutcome>(quarn_gepa::GepaAdvanceOutcome{
          quarn_gepa::GepaTickAction::terminal(context.run_id(), "failed"), std::nullopt,
          std::string(reason), true});
    };
  }

  void hold_lease(const std::string& job_id, const std::string& lane,
                  quarn_optimizer_platform::jobs::OptimizerJobStatus status,
                  std::optional<std::string> worker) {
    // A lease and its job are stored in two places, the run state and the workspace. The guard
    // compares them, so both are written here.
    auto job = quarn_optimizer_platform::jobs::OptimizerJob::create(
        job_id, context().run_id(), quarn_optimizer_platform::jobs::OptimizerJobKind::Rollout);
    job.status = status;
    job.worker_id = std::move(worker);
    // Only a job with a worker gets an expiry. A leased job without one is therefore reported with
    // "none" for both.
    if (job.worker_id) job.lease_expires_at = "2026-12-17T10:00:00Z";
    ASSERT_OK(quarn_optimizer_platform::workspace::record_optimizer_job(context().workspace, job));
    planner::GepaAsyncLaneLease lease;
    lease.lease_id = pipeline::async_lease_id(lane, job_id);
    lease.lane = lane;
    lease.job_id = job_id;
    state().cursor.pipeline_state.lane_leases[job_id] = lease;
  }

  Result<quarn_gepa::GepaAdvanceOutcome> tick(bool service_tick = false,
                                              const quarn_gepa::GepaExecutionOptions& options = {}) {
    return pipeline::advance_gepa_async_pipeline_once(context(), state(), service_tick, options,
                                                      flash_plan(), handlers_);
  }

  quarn_gepa::GepaPhaseHandlers handlers_;
  std::string aborted_;
  std::string reason_;
};

TEST_F(PipelineTick, RestoreGuardFailsARunWhoseLaneJobAnotherHolderRuns) {
  using Status = quarn_optimizer_platform::jobs::OptimizerJobStatus;
  state().cursor.phase = quarn_gepa::GepaCursorPhase::CandidateMinibatch;
  hold_lease("job-a", "rollout", Status::Pending, std::nullopt);
  // Three leases: a pending job that nobody works on, one running elsewhere and one leased without
  // a worker. Only the last two can trip the guard.
  hold_lease("job-b", "rollout", Status::Running, "service-worker-2");
  hold_lease("job-c", "propose", Status::Leased, std::nullopt);
  // An extra queue item and a partial, there to show that failing the run empties the lanes
  // completely and not just the leases.
  state().cursor.pipeline_state.rollout_queue.emplace_back();
  state().cursor.pipeline_state.candidate_partials["p"].partial_id = "p";
  ASSERT_OK_AND_ASSIGN(const auto outcome, tick());
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(reason_, "GEPA async runtime job was left running by a previous process");
  // Propose leases sort first by lease id, so the propose job decides.
  EXPECT_EQ(aborted_,
            "optimizer invariant violated: restored async lane "
            "job job-c is already leased; direct GEPA run-loop cannot complete a runtime job left "
            "running by a previous process (worker=none, lease_expires_at=none)");
  const auto& pipeline_state = state().cursor.pipeline_state;
  EXPECT_TRUE(pipeline_state.lane_leases.empty());
  EXPECT_TRUE(pipeline_state.rollout_queue.empty());
  EXPECT_TRUE(pipeline_state.candidate_partials.empty());
}

TEST_F(PipelineTick, RestoreGuardNamesTheHolderOfARunningJob) {
  using Status = quarn_optimizer_platform::jobs::OptimizerJobStatus;
  state().cursor.phase = quarn_gepa::GepaCursorPhase::CandidateMinibatch;
  // With this the only lease, the message must carry the worker and the expiry, both in quotes,
  // where a missing value would read none without them.
  hold_lease("job-b", "rollout", Status::Running, "service-worker-2");
  ASSERT_OK(tick());
  EXPECT_EQ(aborted_,
            "optimizer invariant violated: restored async lane "
            "job job-b is already running; direct GEPA run-loop cannot complete a runtime job "
            "left running by a previous process (worker=\"service-worker-2\", "
            "lease_expires_at=\"2026-12-17T10:00:00Z\")");
}

TEST_F(PipelineTick, ServiceTicksAndSettledJobsPassTheGuard) {
  using Status = quarn_optimizer_platform::jobs::OptimizerJobStatus;
  state().cursor.phase = quarn_gepa::GepaCursorPhase::CandidateMinibatch;
  // A service tick may find a job in another worker's hands, since the workers of the service do
  // run them. The same lease ends the run in a direct tick.
  hold_lease("job-b", "rollout", Status::Running, "service-worker-2");
  // Container inputs in place, so a tick that passes the guard goes on to the
  // lanes (and stops at the proposer, which has no candidate to start from).
  auto client = quarn_optimizer_platform::http::ContainerClient::for_url("http://127.0.0.1:9");
  ASSERT_OK(client);
  context().container_client = std::move(client).value();
  context().program = resources().program;
  context().objective_set = resources().objective_set;
  (void)tick(true);
  EXPECT_TRUE(aborted_.empty());
  // The lease of the running job has to stay, because its result is still to be taken in.
  EXPECT_EQ(state().cursor.pipeline_state.lane_leases.size(), 1u);

  state().cursor.pipeline_state.lane_leases.clear();
  // Settled jobs have no holder any more, so these pass even in a direct tick. What the lanes then
  // do with them is not checked here, only that the guard did not end the run.
  hold_lease("job-d", "rollout", Status::Completed, std::nullopt);
  hold_lease("job-e", "rollout", Status::Failed, std::nullopt);
  (void)tick();
  EXPECT_TRUE(aborted_.empty());
}

TEST_F(PipelineTick, TerminalAndPausedRunsAnswerWithTheModeName) {
  // A run already at its end answers without touching the lanes, and its message begins with the
  // mode name.
  state().cursor.phase = quarn_gepa::GepaCursorPhase::Cancelled;
  ASSERT_OK_AND_ASSIGN(auto outcome, tick());
  EXPECT_EQ(outcome.message, "flash_evolve: GEPA run already cancelled");
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.action, quarn_gepa::GepaTickAction::terminal(context().run_id(), "cancelled"));
  // A pause is not an end: the outcome is unfinished, so a later tick can go on, and the message
  // carries no mode name.
  state().cursor.phase = quarn_gepa::GepaCursorPhase::Paused;
  ASSERT_OK_AND_ASSIGN(outcome, tick());
  EXPECT_EQ(outcome.message, "GEPA run is paused");
  EXPECT_FALSE(outcome.finished);
}

// A tick with nothing to take in or start waits for a lane job in flight; with
// none in flight nothing can change, and the step says so instead of waiting.
TEST_F(PipelineTick, WaitsOnlyWhileALaneJobIsInFlight) {
  using Status = quarn_optimizer_platform::jobs::OptimizerJobStatus;
  auto client = quarn_optimizer_platform::http::ContainerClient::for_url("http://127.0.0.1:9");
  ASSERT_OK(client);
  context().container_client = std::move(client).value();
  context().program = resources().program;
  context().objective_set = resources().objective_set;
  context().rollout_task_id = "task-main";
  state().cursor.phase = quarn_gepa::GepaCursorPhase::GenerationStart;
  // At the generation limit no new proposal can start, which leaves the running rollout job as the
  // only thing to wait for.
  state().cursor.generation = context().config.gepa.max_generations;
  hold_lease("job-b", "rollout", Status::Running, "service-worker-2");
  // Passed as a service tick, because the guard of a direct tick would end the run over the job
  // that another worker holds.
  ASSERT_OK_AND_ASSIGN(const auto waiting, tick(true));
  EXPECT_EQ(waiting.action, quarn_gepa::GepaTickAction::waiting());
  EXPECT_EQ(waiting.message, "flash_evolve: waiting for lane capacity or completions");
  EXPECT_FALSE(waiting.finished);

  // Evaluate work parked with no item to take it further holds the proposer
  // back in "async_pipelined" for good.
  state().cursor.pipeline_state.lane_leases.clear();
  state().cursor.generation = 0;
  // Adds a partial that no queue item and no lease refers to, so nothing can ever pick it up. Its
  // stage is what makes it count as minibatch work still open.
  state().cursor.pipeline_state.candidate_partials["async:candidate_minibatch:generation_000"] =
      planner::GepaAsyncCandidatePartial{};
  state().cursor.pipeline_state.candidate_partials.begin()->second.stage = "candidate_minibatch";
  auto plan = flash_plan();
  plan.mode = config::GepaPipelineMode::AsyncPipelined;
  // The message lists phase, queue lengths and partials, so that the stuck item can be found from
  // the error text alone. The error goes back to the caller and the abort handler is not called.
  EXPECT_EQ(quarn_test::outcome(pipeline::advance_gepa_async_pipeline_once(
                context(), state(), false, {}, plan, handlers_)),
            "optimizer invariant violated: async_pipelined: pipeline cannot make progress in "
            "phase generation_start: no lane job is in flight and no lane can start its work "
            "(rollout queue 0, evaluate queue 0, propose queue 0, proposal queue 0, candidate "
            "partials [async:candidate_minibatch:generation_000])");
  EXPECT_TRUE(aborted_.empty());
}

// Separates two results of the cancellation poll. If it cannot be read, the step fails and the run
// state is kept; only a cancellation that was really seen ends the run and empties the lanes.
TEST_F(PipelineTick, OnlyACancellationEndsTheRun) {
  state().cursor.phase = quarn_gepa::GepaCursorPhase::CandidateMinibatch;
  state().cursor.pipeline_state.rollout_queue.emplace_back();
  quarn_gepa::GepaExecutionOptions unreadable;
  unreadable.service = quarn_gepa::GepaServiceBinding{};
  // The directory does not exist, so the poll cannot open the database and has no answer to give.
  unreadable.service->db_path = run_->scratch() / "missing" / "workspace.db";
  unreadable.service->request_id = "request-1";
  const auto failed = tick(false, unreadable);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(aborted_.empty());
  // The queued work is still there, so the same tick can be tried again once the service can be
  // read.
  EXPECT_EQ(state().cursor.pipeline_state.rollout_queue.size(), 1u);
  // The serial step polls in the same way and must treat an unreadable answer alike: an error,
  // with no abort.
  const auto serial = quarn_gepa::advance_gepa_sync_serial_once(context(), state(), unreadable,
                                                                handlers_);
  ASSERT_FALSE(serial.ok());
  EXPECT_TRUE(aborted_.empty());

  quarn_gepa::GepaExecutionOptions cancelled;
  cancelled.service = quarn_gepa::GepaServiceBinding{};
  cancelled.service->request_id = "request-1";
  // The flag in memory is enough for a cancellation; no database path is set on this binding.
  cancelled.service->cancel_flag = std::make_shared<std::atomic<bool>>(true);
  ASSERT_OK(tick(false, cancelled));
  EXPECT_EQ(reason_, "GEPA run cancelled");
  EXPECT_EQ(aborted_, "optimizer run cancelled request_id=request-1");
  // Unlike after the failed poll, the queue is cleared, as no later tick is to carry this work on.
  EXPECT_TRUE(state().cursor.pipeline_state.rollout_queue.empty());
}

}  // namespace
