/*
 * Drives the step that closes a finished rollout stage against a run opened in a scratch
 * directory, and checks what it leaves in the run state, the entity log, the events and the
 * checkpoints. A test registers the seed, then any children, builds a finished evaluation by hand,
 * stores it as the active one and calls the fixture's `finalize`. The helpers share one split, one
 * objective and fixed row names, so rewards and rollout counts follow from the arguments.
 * Candidate indices come from the order of registration, so the seed has to be added first to be
 * index 0.
 */
#include "gepa/evaluation/stage_finalization.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/machines/machines.hpp"
#include "gepa/engine/records.hpp"
#include "gepa/run.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/fsm.hpp"
#include "platform/http.hpp"
#include "platform/scores.hpp"
#include "platform/sensors.hpp"
#include "platform/state_machine.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_gepa {
namespace {

using engine::CandidateRecord;
using engine::GepaActiveCandidateEvaluation;
using engine::GepaActiveEvaluation;
using engine::RolloutScore;
using machines::CandidateState;
using machines::CandidateTrigger;
using quarn_optimizer_platform::fsm::TransitionLog;
using quarn_optimizer_platform::scores::ObjectiveSetRecord;
using quarn_optimizer_platform::scores::ObjectiveSpec;
using quarn_optimizer_platform::sensors::ObjectiveScore;
using quarn_optimizer_platform::sensors::SensorFrame;
using quarn_optimizer_platform::state_machine::OptimizerRunState;

// Used both in the run's configuration and in every frame built here; the parent's reference
// frames are looked up by split, so the two have to agree.
constexpr const char* kSplit = "train";

// The objective's name and source are the same as those `frame_of` puts into its scores, so the
// frames carry a value for the one objective of this set. Higher values count as better.
ObjectiveSetRecord quality_objectives() {
  ObjectiveScore score;
  score.objective = "quality";
  score.source = "test";
  ObjectiveSpec spec = ObjectiveSpec::from_objective_score(score);
  spec.direction = "maximize";
  return ObjectiveSetRecord::from_specs("quality", "per_example", {spec}, Json::object());
}

Json row(const std::string& id) { return Json::object({{"task_id", id}, {"prompt", "q " + id}}); }

// Ids are the prefix followed by a number from 0, so `rows_named("t", 4)` gives t0 to t3.
std::vector<Json> rows_named(const std::string& prefix, int count) {
  std::vector<Json> out;
  for (int i = 0; i < count; ++i) out.push_back(row(prefix + std::to_string(i)));
  return out;
}

std::vector<std::string> ids_of(const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  for (const auto& value : rows) ids.push_back(value["task_id"].get<std::string>());
  return ids;
}

// Builds one completed frame whose reward is also its "quality" score, so a comparison by reward
// and one by objective see the same number.
SensorFrame frame_of(const std::string& candidate_id, const std::string& example_id,
                     std::string_view stage, double reward) {
  SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  // The stage is part of the id, so a candidate may have frames of the same example from two
  // stages without their ids colliding.
  frame.sensor_frame_id = "frame-" + candidate_id + "-" + example_id + "-" + std::string(stage);
  frame.candidate_id = candidate_id;
  frame.example_id = example_id;
  frame.task_id = example_id;
  frame.split = kSplit;
  frame.evaluation_stage = std::string(stage);
  frame.reward = reward;
  frame.status = "completed";
  ObjectiveScore score;
  score.objective = "quality";
  score.value = reward;
  score.source = "test";
  frame.objective_scores = {score};
  frame.usage = Json::object();
  return frame;
}

// The scores, frames and counts of one candidate's finished stage, every row
// at the same reward.
struct StageResult {
  std::vector<std::string> row_ids;
  std::vector<RolloutScore> scores;
  std::vector<SensorFrame> frames;
  double reward_sum = 0.0;
};

// The reward sum grows by `reward` per row, so four rows at 0.5 give 2.0 and the mean is `reward`
// again. A test that changes a single score afterwards has to adjust the sum too.
StageResult stage_result(const std::string& candidate_id, const std::vector<Json>& rows,
                         std::string_view stage, double reward) {
  StageResult result;
  for (const auto& id : ids_of(rows)) {
    result.row_ids.push_back(id);
    result.scores.push_back({id, id, reward});
    result.frames.push_back(frame_of(candidate_id, id, stage, reward));
    result.reward_sum += reward;
  }
  return result;
}

// Wraps a stage result as the active evaluation of one candidate. The index is optional because
// the seed stage accepts an evaluation without one, while the candidate stages refuse it.
GepaActiveEvaluation single_evaluation(std::string_view stage, const std::string& candidate_id,
                                       std::optional<std::uint64_t> index,
                                       const StageResult& result) {
  GepaActiveEvaluation evaluation;
  evaluation.stage = std::string(stage);
  evaluation.candidate_id = candidate_id;
  evaluation.candidate_index = index;
  evaluation.row_ids = result.row_ids;
  // The row position stands past the last row, which marks the stage as having no row left to
  // start.
  evaluation.next_row_index = result.row_ids.size();
  evaluation.scores = result.scores;
  evaluation.sensor_frames = result.frames;
  evaluation.reward_sum = result.reward_sum;
  // The count follows the row ids, not the scores: a result with row ids but no scores still gets
  // one rollout per row here.
  evaluation.rollout_count = result.row_ids.size();
  evaluation.usage.rollout_calls = result.row_ids.size();
  // Fixed usage per row lets a test predict the totals: four rows give 40 tokens and a cost of
  // 0.04.
  evaluation.usage.total_tokens = 10 * result.row_ids.size();
  evaluation.cost_usd = 0.01 * static_cast<double>(result.row_ids.size());
  return evaluation;
}

// Builds one candidate's part of a grouped evaluation. The stage name belongs to the enclosing
// group, and usage, cost and the parent id are left unset, so a test that needs a parent named by
// the entry has to set it.
GepaActiveCandidateEvaluation group_entry(const std::string& candidate_id, std::uint64_t index,
                                          std::uint64_t proposal_index,
                                          const StageResult& result) {
  GepaActiveCandidateEvaluation entry;
  entry.candidate_id = candidate_id;
  entry.candidate_index = index;
  entry.generation = 1;
  entry.proposal_index = proposal_index;
  entry.row_ids = result.row_ids;
  entry.next_row_index = result.row_ids.size();
  entry.scores = result.scores;
  entry.sensor_frames = result.frames;
  entry.reward_sum = result.reward_sum;
  entry.rollout_count = result.row_ids.size();
  return entry;
}

// A run opened in a scratch directory with a seed and any number of child
// candidates, their earlier entity states recorded, the run machine in
// "rollout_running" as the stage planner leaves it.
class StageFinalizationRun : public ::testing::Test {
 protected:
  void SetUp() override { open_run("run-1"); }

  // May be called again inside a test to start over with a new run. The state and the resources
  // are rebuilt as well, so candidates, row lists or an active evaluation have to be set after
  // this call. Each further run gets its own id, because the output directory stays the same.
  void open_run(const std::string& run_id,
                const std::function<void(QuarnOptimizerConfig&)>& adjust = {}) {
    // The old context is dropped before another is opened in the same output directory, and the
    // state is cleared with it, so no candidate or rollout count carries over.
    context_.reset();
    state_ = GepaRunState{};
    QuarnOptimizerConfig config;
    config.run.run_id = run_id;
    config.run.output_dir = dir_.file("out");
    config.taskset.train_split = kSplit;
    config.gepa.max_total_rollouts = 1000;
    config.gepa.minibatch_size = 2;
    // The adjustment runs after the defaults and before the run is opened, so a test can override
    // a default such as the limit of 1000 rollouts and the run sees the changed value from the
    // start.
    if (adjust) adjust(config);
    environment_.set("GEPA_HOME", dir_.file("gepa-home"));
    GepaRunServices services;
    // Only a pointer is handed over; `environment_` is declared before `context_`, so it is
    // destroyed after it and stays valid for the context's whole life.
    services.environment = &environment_;
    auto opened = open_gepa_run_context(std::move(config), GepaExecutionOptions{}, services);
    // A fatal assertion returns from this function only. When a test body calls `open_run` itself,
    // the test goes on after a failure here, with `context_` empty.
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    context_.emplace(std::move(opened).value());
    state_.cursor = GepaCursor::new_cursor(run_id);

    // The fixture starts no server behind this URL; the results of a stage are placed in `state_`
    // by hand instead of being fetched.
    auto client = quarn_optimizer_platform::http::ContainerClient::for_url("http://127.0.0.1:9");
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    // The train rows are t0 to t3. The minibatch and the reflection pool both hold m0 and m1, so
    // the subset rule between them is met unless a test replaces one of the lists.
    resources_.emplace(GepaStepResources{std::move(client).value(), {}, quality_objectives(),
                                         rows_named("t", 4), rows_named("m", 2),
                                         rows_named("m", 2), {}, "task"});
  }

  // Requires that `open_run` succeeded, since an empty optional must not be dereferenced.
  GepaRunContext& context() { return *context_; }

  // Adds a candidate with the given entity states recorded in order.
  std::size_t add_candidate(const std::string& id, std::optional<std::string> parent,
                            const std::vector<std::pair<CandidateState, CandidateTrigger>>& moves) {
    CandidateRecord candidate;
    candidate.candidate_id = id;
    candidate.parent_id = std::move(parent);
    candidate.source = candidate.parent_id ? "reflector:test" : "seed";
    candidate.status = "registered";
    candidate.payload = {{"prompt", "text of " + id}};
    // EXPECT is used instead of ASSERT because this function returns a value, and the fatal form
    // works only in functions returning void.
    EXPECT_OK(record_candidate_registered(context(), candidate, 0, Json::object()));
    for (const auto& [to, trigger] : moves) {
      // The view points into `candidate.parent_id`, so the candidate must stay in place while its
      // moves are recorded; it is moved into the registry only after the loop.
      std::optional<std::string_view> parent_view;
      if (candidate.parent_id) parent_view = *candidate.parent_id;
      EXPECT_OK(record_candidate_transition(context(), id, parent_view, 0, to, trigger,
                                            Json::object()));
    }
    state_.candidates.push_back(std::move(candidate));
    // The position in the registry is the candidate index that evaluations refer to. Nothing is
    // removed from the registry in these tests, so it stays valid for the rest of a run.
    return state_.candidates.size() - 1;
  }

  // A seed that already is the best candidate with `reward` on every train
  // row, and its reference frames on the minibatch rows.
  void add_evaluated_seed(double train_reward, double minibatch_reward) {
    // The entity log ends in "accepted" while the record's status below becomes
    // "full_train_evaluated". This is the same pair that the finalization of the seed's own stage
    // leaves behind.
    add_candidate("seed", std::nullopt,
                  {{CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted},
                   {CandidateState::FullTrainEvaluated, CandidateTrigger::EvaluationFinished},
                   {CandidateState::Accepted, CandidateTrigger::FullTrainAccepted}});
    auto& seed = state_.candidates.back();
    // Only the seed's record is filled in. The run's rollout count is not raised for these rows,
    // so in the budget cases the whole limit is still open when the stage under test is finalized.
    const auto train = stage_result("seed", resources_->train_rows, "seed_full_train", train_reward);
    seed.status = "full_train_evaluated";
    seed.train_reward = train_reward;
    seed.train_scores = train.scores;
    seed.sensor_frames = train.frames;
    // A child's minibatch reward is compared with these frames. They sit in the same list as the
    // full-train frames and are told apart by their stage, so the seed ends up with four frames of
    // t rows and two of m rows.
    const auto reference = stage_result("seed", resources_->minibatch_rows,
                                        "parent_minibatch_reference", minibatch_reward);
    seed.sensor_frames.insert(seed.sensor_frames.end(), reference.frames.begin(),
                              reference.frames.end());
    // Correct only if the seed is the first candidate added to the run.
    state_.best_candidate_index = 0;
  }

  // Records the path of a child that passed its minibatch and is now in full train. Only the
  // entity log shows this; the record has no minibatch reward or scores.
  std::size_t add_full_train_child(const std::string& id) {
    return add_candidate(
        id, "seed",
        {{CandidateState::MinibatchEvaluating, CandidateTrigger::EvaluationStarted},
         {CandidateState::MinibatchEvaluated, CandidateTrigger::EvaluationFinished},
         {CandidateState::AcceptedMinibatch, CandidateTrigger::MinibatchAccepted},
         {CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted}});
  }

  // Leaves the child waiting for the result of its minibatch, the state from which a rejection, a
  // deferral or an acceptance can be recorded.
  std::size_t add_minibatch_child(const std::string& id) {
    return add_candidate(
        id, "seed", {{CandidateState::MinibatchEvaluating, CandidateTrigger::EvaluationStarted}});
  }

  Result<GepaAdvanceOutcome> finalize() {
    // The state is set directly because an earlier call may have left the machine elsewhere, for
    // example in `Evaluating` after a refused stage. This lets a test finalize several times in
    // one run.
    context().state_machine.state = OptimizerRunState::RolloutRunning;
    // Marks where the new events begin, so registrations and earlier calls are left out. A second
    // call moves the mark, and the event helpers then report that call alone.
    events_before_ = context().events.records().size();
    return finalize_active_rollout_evaluation(context(), state_, *resources_);
  }

  // The types of the events emitted since `finalize` began, leaving out
  // those a checkpoint may add on its own.
  std::vector<std::string> finalization_events() const {
    std::vector<std::string> types;
    const auto& records = context_->events.records();
    for (std::size_t i = events_before_; i < records.size(); ++i) {
      const auto& type = records[i].event_type;
      // `rfind` with position 0 can match only at the start, so this is a prefix test. Without the
      // filter, the exact event lists would depend on how close a run is to its limits.
      if (type.rfind("limit.", 0) == 0 || type.rfind("budget.", 0) == 0) continue;
      types.push_back(type);
    }
    return types;
  }

  // The fields of every event of `type` since `finalize` began.
  std::vector<Json> events_of(std::string_view type) const {
    std::vector<Json> out;
    const auto& records = context_->events.records();
    for (std::size_t i = events_before_; i < records.size(); ++i) {
      if (records[i].event_type == type) out.push_back(records[i].fields);
    }
    return out;
  }

  // Reads the newest state from the transition log, which is kept apart from
  // `CandidateRecord::status`. The two may differ: a child accepted at minibatch has the log state
  // "accepted_minibatch" and the status "minibatch_evaluated".
  std::string entity_state(const std::string& candidate_id) {
    auto latest = context().transitions.latest_state("candidate", candidate_id);
    EXPECT_TRUE(latest.ok());
    // The first dereference opens the result and the second the optional inside it. A candidate
    // without any recorded state gives a text that equals no real state, so the comparison in the
    // test fails with a readable message.
    return latest.ok() && *latest ? **latest : "<none>";
  }

  // Members are destroyed in reverse order, so the directory outlives the context that works in
  // it.
  quarn_test::ScratchDir dir_;
  quarn_optimizer_platform::system::MapEnvironment environment_;
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
  std::optional<GepaStepResources> resources_;
  std::size_t events_before_ = 0;
};

// ---- The common front ----

TEST_F(StageFinalizationRun, FrontFailsWithoutActiveEvaluationOrOnAnUnknownStage) {
  // A freshly opened run has no active evaluation, so the call fails before it can count anything.
  auto missing = finalize();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot finalize without active evaluation");

  add_evaluated_seed(0.5, 0.5);
  // The stage differs from "heldout" only in its first letter, which shows that stages are matched
  // by exact text.
  state_.active_evaluation =
      single_evaluation("Heldout", "seed", 0, stage_result("seed", {row("t0")}, "heldout", 1.0));
  auto unknown = finalize();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unsupported active rollout stage Heldout");
  // The front work happened before the dispatch refused the stage.
  EXPECT_EQ(state_.rollout_count, 1u);
  // One row was evaluated, so the ledger holds one entry, in step with the rollout count.
  EXPECT_EQ(state_.usage_ledger.size(), 1u);
  EXPECT_EQ(context().state_machine.state, OptimizerRunState::Evaluating);
  // A refused stage keeps its evaluation although its rollout has already been counted. The
  // rollout total therefore cannot be taken as proof that a stage was completed.
  EXPECT_TRUE(state_.active_evaluation.has_value());
}

TEST_F(StageFinalizationRun, GroupOfAStageWithoutGroupFormFailsAfterItsCoverageEvents) {
  add_evaluated_seed(0.5, 0.5);
  const auto index = add_minibatch_child("c1");
  GepaActiveEvaluation group;
  group.stage = "parent_minibatch_reference";
  // The seed comes second, so an entry's place in the group is not its candidate index. Each entry
  // covers the two minibatch rows, which makes the 4 rollouts checked at the end.
  group.candidate_evaluations = {
      group_entry("c1", index, 0, stage_result("c1", resources_->minibatch_rows, "x", 1.0)),
      group_entry("seed", 0, 0, stage_result("seed", resources_->minibatch_rows, "x", 1.0))};
  state_.active_evaluation = group;
  auto outcome = finalize();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(),
            "unsupported grouped rollout stage parent_minibatch_reference");
  // One transition for the whole group and then one coverage event per candidate. There is no
  // closing transition, because the dispatch fails before any stage has done its work.
  EXPECT_EQ(finalization_events(),
            (std::vector<std::string>{"optimizer.state.transitioned",
                                      "optimizer.evaluation.coverage.updated",
                                      "optimizer.evaluation.coverage.updated"}));
  EXPECT_EQ(events_of("optimizer.state.transitioned").at(0)["details"]["candidate_count"], 2);
  EXPECT_EQ(state_.rollout_count, 4u);
}

TEST_F(StageFinalizationRun, HeldoutGroupScoresEveryCandidateOrNone) {
  add_evaluated_seed(0.5, 0.5);
  // Held-out scoring starts from an already accepted seed, so this extra step has to be in the log
  // before the result can be recorded.
  ASSERT_OK(record_candidate_transition(context(), "seed", std::nullopt, 0,
                                        CandidateState::HeldoutEvaluating,
                                        CandidateTrigger::HeldoutStarted, Json::object()));
  // A candidate rejected at full train is scored on held-out rows as well. Its record has no train
  // reward, which is why its completion event shows null there.
  const auto c1 = add_candidate(
      "c1", "seed",
      {{CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted},
       {CandidateState::FullTrainEvaluated, CandidateTrigger::EvaluationFinished},
       {CandidateState::RejectedFullTrain, CandidateTrigger::FullTrainRejected},
       {CandidateState::HeldoutEvaluating, CandidateTrigger::HeldoutStarted}});
  const std::vector<Json> heldout = {row("h0"), row("h1")};
  auto build_group = [&](bool second_complete) {
    GepaActiveEvaluation group;
    group.stage = "heldout";
    group.candidate_evaluations = {
        group_entry("seed", 0, 0, stage_result("seed", heldout, "heldout", 0.25)),
        group_entry("c1", c1, 0, stage_result("c1", heldout, "heldout", 0.75))};
    // The positions are out of order, so taking the last entry's position plus one would give 3,
    // while the largest plus one gives 5.
    group.candidate_evaluations[0].heldout_candidate_index = 4;
    group.candidate_evaluations[1].heldout_candidate_index = 2;
    if (!second_complete) {
      auto& second = group.candidate_evaluations[1];
      // Removes the result for h1 but leaves its row id, and lowers the count and the sum to
      // match. The entry then reads as one scored row out of two, with a mean that still looks
      // valid.
      second.scores.pop_back();
      second.sensor_frames.pop_back();
      second.rollout_count = 1;
      second.reward_sum = 0.75;
    }
    return group;
  };

  // The second candidate lacks a row: the check of every pair comes first.
  state_.active_evaluation = build_group(false);
  auto blocked = finalize();
  ASSERT_FALSE(blocked.ok());
  // The seed's own rows were complete, yet it gets no reward either: a group is written as a
  // whole, so no candidate is compared on held-out rows while another is missing.
  EXPECT_FALSE(state_.candidates[0].heldout_reward.has_value());
  EXPECT_FALSE(state_.candidates[c1].heldout_reward.has_value());
  EXPECT_EQ(events_of("heldout.blocked").size(), 1u);
  EXPECT_TRUE(events_of("heldout.completed").empty());

  // Starts below both positions, so the later value of 5 has to come from the entries of the
  // group.
  state_.heldout_candidate_index = 1;
  state_.active_evaluation = build_group(true);
  ASSERT_OK_AND_ASSIGN(auto outcome, finalize());
  EXPECT_EQ(outcome.action, GepaTickAction::stage_entered("run-1", "heldout"));
  EXPECT_EQ(outcome.message, "heldout candidate group completed");
  EXPECT_EQ(state_.cursor.phase, GepaCursorPhase::Heldout);
  EXPECT_FALSE(state_.active_evaluation.has_value());
  EXPECT_EQ(state_.candidates[0].heldout_reward, std::optional<double>(0.25));
  EXPECT_EQ(state_.candidates[c1].heldout_reward, std::optional<double>(0.75));
  // Entries at held-out positions 4 and 2 leave the next position at 5.
  EXPECT_EQ(state_.heldout_candidate_index, 5u);
  EXPECT_EQ(entity_state("seed"), "heldout_scored");
  EXPECT_EQ(entity_state("c1"), "heldout_scored");
  const auto completed = events_of("heldout.completed");
  // Only the second call is counted here, because `finalize` moved the start of the event window.
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0]["train_reward"], 0.5);
  EXPECT_TRUE(completed[1]["train_reward"].is_null());
  EXPECT_EQ(completed[1]["heldout_reward"], 0.75);
}

// ---- Seed full train ----

TEST_F(StageFinalizationRun, SeedBecomesBestAndTheRunReachesItsFirstGeneration) {
  add_candidate("seed", std::nullopt,
                {{CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted}});
  auto result = stage_result("seed", resources_->train_rows, "seed_full_train", 0.5);
  // One score goes from 0.5 to 1.0, so the sum becomes 2.0 + 0.5 = 2.5 and the mean 2.5 / 4 =
  // 0.625. A value other than the uniform 0.5 shows that the mean was really computed.
  result.scores[0].reward = 1.0;
  result.reward_sum = 2.5;
  // No candidate index: the seed is the candidate at index 0.
  state_.active_evaluation = single_evaluation("seed_full_train", "seed", std::nullopt, result);

  ASSERT_OK_AND_ASSIGN(auto outcome, finalize());
  EXPECT_EQ(outcome.action, GepaTickAction::stage_entered("run-1", "generation_start"));
  EXPECT_EQ(outcome.message, "seed full-train evaluation completed");
  EXPECT_FALSE(outcome.finished);
  EXPECT_FALSE(outcome.result.has_value());

  const auto& seed = state_.candidates[0];
  EXPECT_EQ(seed.status, "full_train_evaluated");
  EXPECT_EQ(seed.train_reward, 0.625);
  EXPECT_EQ(seed.train_scores.size(), 4u);
  EXPECT_EQ(seed.sensor_frames.size(), 4u);
  EXPECT_EQ(state_.best_candidate_index, std::optional<std::size_t>(0));
  EXPECT_FALSE(state_.active_evaluation.has_value());
  EXPECT_EQ(state_.rollout_count, 4u);
  // Four rows at 10 tokens each; the ledger below holds one entry per rollout.
  EXPECT_EQ(state_.usage.total_tokens, 40u);
  EXPECT_EQ(state_.usage_ledger.size(), 4u);
  EXPECT_EQ(state_.cursor.phase, GepaCursorPhase::GenerationStart);
  // The closing transition leaves the machine in `Ready`, whereas a finished candidate stage
  // leaves it in `RolloutQueueing`.
  EXPECT_EQ(context().state_machine.state, OptimizerRunState::Ready);
  // The seed has nothing to beat, so it is accepted as soon as it has been scored on the train
  // rows.
  EXPECT_EQ(entity_state("seed"), "accepted");

  ASSERT_FALSE(state_.stopper_states.empty());
  const auto& stopper = state_.stopper_states.back();
  EXPECT_EQ(stopper.status, "within_budget");
  EXPECT_EQ(stopper.reason, std::optional<std::string>("seed full-train evaluation completed"));
  EXPECT_EQ(stopper.evaluation_stage, std::optional<std::string>("seed_full_train"));

  // The order matters to readers of the log: the reward is announced before the frontier that
  // rests on it, and the run's closing transition comes last.
  EXPECT_EQ(finalization_events(),
            (std::vector<std::string>{"optimizer.state.transitioned",
                                      "optimizer.evaluation.coverage.updated",
                                      "candidate.evaluated", "frontier.updated",
                                      "optimizer.state.transitioned"}));
  const auto coverage = events_of("optimizer.evaluation.coverage.updated").at(0);
  EXPECT_EQ(coverage["required"], 4);
  EXPECT_EQ(coverage["complete"], true);
  EXPECT_EQ(events_of("candidate.evaluated").at(0)["train_reward"], 0.625);

  // The checkpoint already shows the seed as best and its four rollouts as counted, so it was
  // taken after the results had entered the state. Taken earlier, it would resume a run without
  // them.
  ASSERT_OK_AND_ASSIGN(auto boundary,
                       quarn_optimizer_platform::workspace::latest_checkpoint(
                           context().workspace, "run-1", "evaluation_boundary"));
  ASSERT_TRUE(boundary.has_value());
  EXPECT_EQ(boundary->best_candidate_id, std::optional<std::string>("seed"));
  EXPECT_EQ(boundary->candidate_count, 1u);
  EXPECT_EQ(boundary->rollout_count, 4u);
}

TEST_F(StageFinalizationRun, SeedWithoutRolloutsAndOutsideTheRegistry) {
  add_candidate("seed", std::nullopt,
                {{CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted}});
  StageResult nothing;
  // Row ids without any score: the rows were listed, but none of them has a result.
  nothing.row_ids = ids_of(resources_->train_rows);
  // The registry holds only the seed, so index 3 is refused instead of falling back to index 0 as
  // a missing index does.
  state_.active_evaluation = single_evaluation("seed_full_train", "seed", 3, nothing);
  auto outside = finalize();
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "seed candidate index 3 is missing");

  // No row scored: the run ends there, failed, before any proposal (the
  // seed's train reward is not made up as 0).
  state_.active_evaluation = single_evaluation("seed_full_train", "seed", 0, nothing);
  ASSERT_OK_AND_ASSIGN(const auto ended, finalize());
  // The call succeeds and reports a finished run. The failure lies in the phase and the message,
  // not in the returned result, so a caller that checks only for errors would miss it.
  EXPECT_TRUE(ended.finished);
  EXPECT_EQ(state_.cursor.phase, GepaCursorPhase::Failed);
  EXPECT_EQ(ended.message, "seed candidate seed has no scored train row: all 0 of its rollouts failed");
  EXPECT_EQ(state_.candidates[0].train_reward, std::nullopt);
}

// ---- Candidate full train ----

TEST_F(StageFinalizationRun, FullTrainAcceptsOnlyAStrictImprovementOverTheBest) {
  struct Case {
    const char* name;
    double reward;
    bool accepted;
  };
  const Case kCases[] = {
      {"tie is rejected", 0.5, false},
      {"better is accepted", 0.75, true},
      {"worse is rejected", 0.25, false},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case needs a fresh run, since an accepted child replaces the best candidate and would
    // raise the bar from 0.5 to 0.75 for the next case.
    open_run("run-ft-" + std::to_string(run++));
    add_evaluated_seed(0.5, 0.5);
    const auto index = add_full_train_child("c1");
    state_.cursor.proposal_index = 3;
    auto evaluation =
        single_evaluation("candidate_full_train", "c1", index,
                          stage_result("c1", resources_->train_rows, "candidate_full_train",
                                       c.reward));
    // Differs from the 0.5 in the seed's reference frames, so the 0.4 expected in the decision
    // shows that the value is taken from the evaluation and not looked up again.
    evaluation.parent_minibatch_reward = 0.4;
    state_.active_evaluation = evaluation;

    ASSERT_OK_AND_ASSIGN(auto outcome, finalize());
    EXPECT_EQ(outcome.action,
              GepaTickAction::stage_entered(context().run_id(), "proposer_waiting"));
    EXPECT_EQ(outcome.message, "candidate full-train evaluation finished");
    // The proposal is used up whatever the verdict, so the index goes from 3 to 4 in all three
    // cases.
    EXPECT_EQ(state_.cursor.proposal_index, 4u);
    EXPECT_EQ(state_.cursor.phase, GepaCursorPhase::ProposerWaiting);
    EXPECT_FALSE(state_.active_evaluation.has_value());
    EXPECT_EQ(context().state_machine.state, OptimizerRunState::RolloutQueueing);

    const auto& candidate = state_.candidates[index];
    EXPECT_EQ(candidate.status, c.accepted ? "accepted" : "rejected_full_train");
    EXPECT_EQ(candidate.train_reward, c.reward);
    EXPECT_EQ(entity_state("c1"), c.accepted ? "accepted" : "rejected_full_train");
    // On a rejection the index stays at 0, the seed.
    EXPECT_EQ(state_.best_candidate_index, std::optional<std::size_t>(c.accepted ? index : 0));

    std::vector<std::string> expected = {"optimizer.state.transitioned",
                                         "optimizer.evaluation.coverage.updated",
                                         "candidate.full_train_evaluated",
                                         c.accepted ? "candidate.accepted" : "candidate.rejected"};
    // A rejected candidate changes nothing on the frontier, so this event appears only after an
    // acceptance, between the verdict and the closing transition.
    if (c.accepted) expected.push_back("frontier.updated");
    expected.push_back("optimizer.state.transitioned");
    EXPECT_EQ(finalization_events(), expected);

    const auto evaluated = events_of("candidate.full_train_evaluated").at(0);
    // The reward to beat is read before an acceptance replaces the best candidate; otherwise the
    // accepted case would report the child's own 0.75.
    EXPECT_EQ(evaluated["best_train_reward"], 0.5);
    EXPECT_EQ(evaluated["parent_id"], "seed");
    // Without a minibatch decision the finalization builds one.
    const auto decision =
        events_of(c.accepted ? "candidate.accepted" : "candidate.rejected").at(0);
    EXPECT_EQ(decision["accepted_minibatch"], true);
    EXPECT_EQ(decision["accepted_full_train"], c.accepted);
    EXPECT_EQ(decision["parent_id"], "seed");
    EXPECT_EQ(decision["parent_minibatch_reward"], 0.4);
    EXPECT_EQ(decision["candidate_train_reward"], c.reward);
    EXPECT_EQ(decision["best_train_reward"], 0.5);
    EXPECT_FALSE(decision["reason"].get<std::string>().empty());
  }
}

TEST_F(StageFinalizationRun, FullTrainKeepsTheMinibatchDecisionAndComparesWithTheSeedWhenNoBest) {
  add_evaluated_seed(0.5, 0.5);
  // With no best candidate and no train reward on the seed, there is no number to beat, so the
  // event reports null and the child is accepted.
  state_.best_candidate_index.reset();
  state_.candidates[0].train_reward.reset();
  const auto index = add_full_train_child("c1");
  auto evaluation = single_evaluation(
      "candidate_full_train", "c1", index,
      stage_result("c1", resources_->train_rows, "candidate_full_train", 0.9));
  engine::AcceptanceDecision minibatch;
  minibatch.candidate_id = "c1";
  minibatch.parent_id = "seed";
  minibatch.accepted_minibatch = true;
  minibatch.candidate_minibatch_reward = 0.8;
  minibatch.parent_minibatch_reward = 0.3;
  // The 0.2 matches no other reward in this test. Finding it in the final event shows that the
  // existing decision is extended with the full-train verdict rather than rebuilt, even though the
  // evaluation event reports null.
  minibatch.best_train_reward = 0.2;
  evaluation.decision = minibatch;
  state_.active_evaluation = evaluation;

  ASSERT_OK(finalize());
  EXPECT_EQ(state_.best_candidate_index, std::optional<std::size_t>(index));
  const auto evaluated = events_of("candidate.full_train_evaluated").at(0);
  EXPECT_TRUE(evaluated["best_train_reward"].is_null());
  const auto decision = events_of("candidate.accepted").at(0);
  EXPECT_EQ(decision["candidate_minibatch_reward"], 0.8);
  EXPECT_EQ(decision["parent_minibatch_reward"], 0.3);
  EXPECT_EQ(decision["best_train_reward"], 0.2);
  EXPECT_EQ(decision["candidate_train_reward"], 0.9);
  EXPECT_EQ(decision["accepted_full_train"], true);
}

// Candidates are judged in group order, each against the best one at that moment. In the second
// case 0.6 beats the seed's 0.5 but not the 0.75 that c1 has just set, so c2 is rejected.
TEST_F(StageFinalizationRun, FullTrainGroupRaisesTheBarWithEveryAcceptance) {
  struct Case {
    const char* name;
    double first;
    double second;
    std::size_t best;
    const char* second_state;
  };
  // `best` is a registry index: 0 is the seed, 1 is c1 and 2 is c2.
  const Case kCases[] = {
      {"second beats the first", 0.75, 0.9, 2, "accepted"},
      {"second beats only the seed", 0.75, 0.6, 1, "rejected_full_train"},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open_run("run-group-ft-" + std::to_string(run++));
    add_evaluated_seed(0.5, 0.5);
    const auto first = add_full_train_child("c1");
    const auto second = add_full_train_child("c2");
    state_.proposal_queue.resize(5);
    // The entries hold proposals 3 and 4, so finishing the group moves the index behind the last
    // of them, to 5.
    state_.cursor.proposal_index = 3;
    GepaActiveEvaluation group;
    group.stage = "candidate_full_train";
    group.candidate_evaluations = {
        group_entry("c1", first, 3,
                    stage_result("c1", resources_->train_rows, "candidate_full_train", c.first)),
        group_entry("c2", second, 4,
                    stage_result("c2", resources_->train_rows, "candidate_full_train",
                                 c.second))};
    state_.active_evaluation = group;

    ASSERT_OK_AND_ASSIGN(auto outcome, finalize());
    EXPECT_EQ(outcome.message, "candidate full-train group finished");
    EXPECT_EQ(state_.cursor.proposal_index, 5u);
    EXPECT_EQ(state_.best_candidate_index, std::optional<std::size_t>(c.best));
    EXPECT_EQ(entity_state("c1"), "accepted");
    EXPECT_EQ(entity_state("c2"), c.second_state);
    const auto evaluated = events_of("candidate.full_train_evaluated");
    ASSERT_EQ(evaluated.size(), 2u);
    EXPECT_EQ(evaluated[0]["best_train_reward"], 0.5);
    // The first acceptance made c1 the reference of c2.
    EXPECT_EQ(evaluated[1]["best_train_reward"], 0.75);
    EXPECT_FALSE(state_.active_evaluation.has_value());
  }
}

// In a pipelined mode the intake has moved the proposal index over the
// proposals it took before their evaluation finishes; the ones behind it
// (the next generation's in "flash_evolve") are still to be taken, and no
// finalization may step over them.
TEST_F(StageFinalizationRun, PipelinedFinalizationsLeaveWaitingProposalsToTheIntake) {
  enum class Stage { FullTrainGroup, FullTrain, RejectedMinibatch, DeferredMinibatch };
  struct Case {
    const char* name;
    Stage stage;
    std::uint64_t max_total_rollouts;
  };
  // The limit of 5 matters only for the deferral: the minibatch uses 2 rollouts and leaves 3,
  // fewer than the 4 train rows.
  const Case kCases[] = {
      {"full-train group", Stage::FullTrainGroup, 1000},
      {"single full-train", Stage::FullTrain, 1000},
      {"minibatch rejection", Stage::RejectedMinibatch, 1000},
      {"minibatch deferred for the budget", Stage::DeferredMinibatch, 5},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open_run("run-pipelined-" + std::to_string(run++), [&](QuarnOptimizerConfig& config) {
      config.gepa.pipeline.mode = quarn_optimizer_platform::config::GepaPipelineMode::FlashEvolve;
      config.gepa.max_total_rollouts = c.max_total_rollouts;
    });
    add_evaluated_seed(0.5, 0.5);
    // Two proposals of the next generation wait behind the finished evaluation.
    state_.proposal_queue.resize(2);
    // The cursor is already at the first proposal of generation 2, while the finished evaluation
    // belongs to generation 1. Advancing as in the other mode would move the index to 1 or to the
    // queue's end and lose waiting proposals.
    state_.cursor.generation = 2;
    state_.cursor.proposal_index = 0;
    if (c.stage == Stage::FullTrainGroup) {
      const auto first = add_full_train_child("c1");
      GepaActiveEvaluation group;
      group.stage = "candidate_full_train";
      group.candidate_evaluations = {group_entry(
          "c1", first, 0, stage_result("c1", resources_->train_rows, "candidate_full_train", 0.75))};
      state_.active_evaluation = group;
    } else if (c.stage == Stage::FullTrain) {
      const auto index = add_full_train_child("c1");
      state_.active_evaluation = single_evaluation(
          "candidate_full_train", "c1", index,
          stage_result("c1", resources_->train_rows, "candidate_full_train", 0.75));
    } else {
      const auto index = add_minibatch_child("c1");
      // The parent's reference is 0.5, so a tie is rejected, while 0.75 passes the comparison and
      // then meets the rollout limit.
      const double reward = c.stage == Stage::RejectedMinibatch ? 0.5 : 0.75;
      auto evaluation = single_evaluation(
          "candidate_minibatch", "c1", index,
          stage_result("c1", resources_->minibatch_rows, "candidate_minibatch", reward));
      evaluation.generation = 1;
      state_.active_evaluation = evaluation;
    }
    (void)finalize();
    // Both minibatch cases must have consumed their evaluation. Without this check, a call that
    // failed early would also leave the index at 0 and pass.
    EXPECT_FALSE(state_.active_evaluation.has_value() &&
                 state_.active_evaluation->stage == "candidate_minibatch");
    EXPECT_EQ(state_.cursor.proposal_index, 0u);
    EXPECT_EQ(state_.proposal_queue.size(), 2u);
  }
}

TEST_F(StageFinalizationRun, FullTrainIndexErrors) {
  add_evaluated_seed(0.5, 0.5);
  // The seed stage takes a missing index as 0; here that would credit the child's reward to the
  // seed, so it is an error.
  auto evaluation = single_evaluation(
      "candidate_full_train", "c1", std::nullopt,
      stage_result("c1", resources_->train_rows, "candidate_full_train", 0.9));
  state_.active_evaluation = evaluation;
  auto missing = finalize();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "candidate full-train missing candidate index");

  // The registry holds one candidate, so 7 lies beyond it; the message names the index, which
  // tells this case from the missing one.
  evaluation.candidate_index = 7;
  state_.active_evaluation = evaluation;
  auto outside = finalize();
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(),
            "candidate full-train index 7 is outside candidate registry");
}

// ---- Candidate minibatch ----

TEST_F(StageFinalizationRun, MinibatchRejectsDefersOrSendsOnToFullTrain) {
  struct Case {
    const char* name;
    double reward;
    std::uint64_t max_total_rollouts;
    const char* state;
    const char* status;
    const char* message;
    std::uint64_t proposal_index;
  };
  // The stage's two rollouts join the run's count before the capacity test:
  // 5 leaves 3, fewer than the 4 train rows.
  const Case kCases[] = {
      {"equal to the parent is rejected", 0.5, 1000, "rejected_minibatch", "rejected_minibatch",
       "candidate rejected at minibatch", 2},
      {"better goes on to full train", 0.75, 1000, "accepted_minibatch", "minibatch_evaluated",
       "candidate minibatch accepted", 1},
      {"better without rollouts for full train is deferred", 0.75, 5, "deferred_budget",
       "deferred_budget", "candidate deferred before full-train", 6},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open_run("run-mb-" + std::to_string(run++),
             [&](QuarnOptimizerConfig& config) { config.gepa.max_total_rollouts = c.max_total_rollouts; });
    add_evaluated_seed(0.5, 0.5);
    const auto index = add_minibatch_child("c1");
    // Six proposals with the index at 1 keep the outcomes apart: a rejection moves on to 2, an
    // acceptance stays at 1 because the proposal is still being evaluated, and a deferral jumps to
    // the queue's end at 6.
    state_.proposal_queue.resize(6);
    state_.cursor.proposal_index = 1;
    auto evaluation = single_evaluation(
        "candidate_minibatch", "c1", index,
        stage_result("c1", resources_->minibatch_rows, "candidate_minibatch", c.reward));
    evaluation.generation = 1;
    evaluation.proposal_index = 1;
    state_.active_evaluation = evaluation;

    ASSERT_OK_AND_ASSIGN(auto outcome, finalize());
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(entity_state("c1"), c.state);
    const auto& candidate = state_.candidates[index];
    // Status and log state differ only for the accepted child, whose record says
    // "minibatch_evaluated" until full train decides.
    EXPECT_EQ(candidate.status, c.status);
    EXPECT_EQ(candidate.minibatch_reward, c.reward);
    EXPECT_EQ(candidate.minibatch_scores.size(), 2u);
    EXPECT_EQ(state_.cursor.proposal_index, c.proposal_index);

    const auto evaluated = events_of("candidate.minibatch_evaluated");
    ASSERT_EQ(evaluated.size(), 1u);
    EXPECT_EQ(evaluated[0]["parent_minibatch_reward"], 0.5);
    // The delta is the child's reward minus the parent's: 0.0 for the tie and 0.25 for the others.
    // Both differences are exact in binary, so plain equality works.
    EXPECT_EQ(evaluated[0]["minibatch_delta"], c.reward - 0.5);
    EXPECT_EQ(evaluated[0]["parent_minibatch_source_stage"], "parent_minibatch_reference");
    EXPECT_EQ(evaluated[0]["reflection_alignment"]["minibatch_subset_of_reflection"], true);
    EXPECT_EQ(evaluated[0]["candidate_minibatch_task_ids"], Json::parse(R"(["m0", "m1"])"));

    const std::string verdict = c.state;
    if (verdict == "rejected_minibatch") {
      ASSERT_EQ(events_of("candidate.rejected").size(), 1u);
      EXPECT_EQ(events_of("candidate.rejected")[0]["accepted_minibatch"], false);
      EXPECT_FALSE(state_.active_evaluation.has_value());
      EXPECT_EQ(outcome.action,
                GepaTickAction::stage_entered(context().run_id(), "proposer_waiting"));
    } else if (verdict == "deferred_budget") {
      ASSERT_EQ(events_of("candidate.deferred").size(), 1u);
      EXPECT_EQ(events_of("candidate.deferred")[0]["reason"],
                "insufficient rollout budget for full-train evaluation");
      // A deferral is no verdict on quality: the candidate passed its minibatch, and the event
      // keeps that fact.
      EXPECT_EQ(events_of("candidate.deferred")[0]["accepted_minibatch"], true);
      EXPECT_FALSE(state_.active_evaluation.has_value());
    } else {
      EXPECT_EQ(outcome.action,
                GepaTickAction::stage_entered(context().run_id(), "candidate_full_train"));
      EXPECT_EQ(state_.cursor.phase, GepaCursorPhase::CandidateFullTrain);
      // The finished minibatch is replaced by the next stage's evaluation within the same call, so
      // here the active evaluation is present but is no longer the one that was passed in.
      ASSERT_TRUE(state_.active_evaluation.has_value());
      const auto& full_train = *state_.active_evaluation;
      EXPECT_EQ(full_train.stage, "candidate_full_train");
      EXPECT_EQ(full_train.candidate_id, std::optional<std::string>("c1"));
      EXPECT_EQ(full_train.row_ids, ids_of(resources_->train_rows));
      // The parent's reward and the decision travel with the new evaluation, so the full-train
      // finalization can report them without looking them up again.
      EXPECT_EQ(full_train.parent_minibatch_reward, std::optional<double>(0.5));
      ASSERT_TRUE(full_train.decision.has_value());
      EXPECT_TRUE(full_train.decision->accepted_minibatch);
      EXPECT_EQ(full_train.decision->reason, "");
      EXPECT_TRUE(events_of("candidate.rejected").empty());
      EXPECT_TRUE(events_of("candidate.deferred").empty());
    }
  }
}

TEST_F(StageFinalizationRun, MinibatchDefersWhatTheCostLimitCannotPayFor) {
  // Rollouts enough for full train, but one more rollout's estimated cost is
  // beyond the run's cost budget: its room pays for no rollout, and the
  // deferral is announced as one the budget cannot pay for.
  open_run("run-breach", [](QuarnOptimizerConfig& config) {
    // One more rollout is estimated at 1.0 against a limit of 0.5. The finished stage itself cost
    // 2 * 0.01 = 0.02, so the estimate causes the deferral, not the money already spent.
    config.gepa.max_cost_usd = 0.5;
    config.gepa.rollout_estimated_cost_usd = 1.0;
  });
  add_evaluated_seed(0.5, 0.5);
  const auto index = add_minibatch_child("c1");
  state_.proposal_queue.resize(3);
  state_.active_evaluation = single_evaluation(
      "candidate_minibatch", "c1", index,
      stage_result("c1", resources_->minibatch_rows, "candidate_minibatch", 0.9));

  ASSERT_OK_AND_ASSIGN(auto outcome, finalize());
  EXPECT_EQ(outcome.message, "candidate deferred before full-train");
  EXPECT_EQ(entity_state("c1"), "deferred_budget");
  const auto& candidate = state_.candidates[index];
  EXPECT_EQ(candidate.status, "deferred_budget");
  EXPECT_EQ(events_of("candidate.deferred").size(), 1u);
  // No waiting proposal could be paid for either, so the index goes from 0 to the end of the
  // queue.
  EXPECT_EQ(state_.cursor.proposal_index, 3u);
  EXPECT_FALSE(state_.active_evaluation.has_value());
}

TEST_F(StageFinalizationRun, MinibatchRefusesAPartialOrMismatchedParentReference) {
  add_evaluated_seed(0.5, 0.5);
  const auto index = add_minibatch_child("c1");
  // The parent's reference covers m0 only.
  auto& seed_frames = state_.candidates[0].sensor_frames;
  std::erase_if(seed_frames, [](const SensorFrame& frame) {
    return frame.example_id == "m1" && frame.evaluation_stage == "parent_minibatch_reference";
  });
  auto evaluation = single_evaluation(
      "candidate_minibatch", "c1", index,
      stage_result("c1", resources_->minibatch_rows, "candidate_minibatch", 0.9));
  // The generation appears in the error message and is taken from the evaluation.
  evaluation.generation = 2;
  state_.active_evaluation = evaluation;
  auto partial = finalize();
  // A mean over m0 alone would look like a valid reference of 0.5, so the partial coverage has to
  // stop the stage before any comparison or event.
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message(),
            "parent candidate seed is missing minibatch reference scores for generation 2");
  EXPECT_TRUE(events_of("candidate.minibatch_evaluated").empty());

  // A reflection pool without the minibatch rows fails even a better candidate.
  open_run("run-reflection");
  add_evaluated_seed(0.5, 0.5);
  const auto child = add_minibatch_child("c1");
  // Set after `open_run`, which rebuilds the resources and would undo it. The parent's reference
  // is whole again in this run, so the missing m1 in the reflection rows is the only cause of
  // failure.
  resources_->reflection_rows = {row("m0")};
  state_.active_evaluation = single_evaluation(
      "candidate_minibatch", "c1", child,
      stage_result("c1", resources_->minibatch_rows, "candidate_minibatch", 0.9));
  auto unaligned = finalize();
  ASSERT_FALSE(unaligned.ok());
  EXPECT_EQ(unaligned.error().message(),
            "minibatch rows must be a subset of reflection rows; missing_from_reflection=[\"m1\"]");
}

TEST_F(StageFinalizationRun, MinibatchLocatesItsCandidateAndParent) {
  add_evaluated_seed(0.5, 0.5);
  // Both candidates are only registered, with no further states, since the lookup fails before any
  // transition would be recorded. They get the indices 1 and 2.
  const auto orphan = add_candidate("orphan", std::nullopt, {});
  const auto lost = add_candidate("lost", "gone", {});
  struct Case {
    const char* name;
    std::optional<std::uint64_t> index;
    const char* message;
  };
  // An index beyond the registry gives the same message as a candidate without a parent id, while
  // a parent id that matches no candidate gets a message of its own.
  const Case kCases[] = {
      {"no index", std::nullopt, "candidate minibatch missing candidate index"},
      {"outside the registry", 9, "candidate minibatch missing parent"},
      {"no parent id", orphan, "candidate minibatch missing parent"},
      {"parent not registered", lost, "parent candidate gone is missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The candidate id "x" is not registered; the candidate is found by its index. Each case
    // replaces the evaluation that the refused one before it left in the state.
    state_.active_evaluation = single_evaluation(
        "candidate_minibatch", "x", c.index,
        stage_result("x", resources_->minibatch_rows, "candidate_minibatch", 0.9));
    auto outcome = finalize();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), c.message);
  }
}

// ---- Grouped minibatch ----

TEST_F(StageFinalizationRun, MinibatchGroupDecidesEveryCandidateWithinTheReservedBudget) {
  // Four candidates of two minibatch rows each add 8 rollouts; 33 leaves a
  // capacity of 25 for full trains of 10 rows: two fit, the third does not.
  open_run("run-group-mb", [](QuarnOptimizerConfig& config) {
    config.gepa.max_total_rollouts = 33;
  });
  // Replaced before the seed is added, so the seed's train scores cover the same ten rows that the
  // children would be evaluated on.
  resources_->train_rows = rows_named("t", 10);
  add_evaluated_seed(0.5, 0.5);
  const auto c1 = add_minibatch_child("c1");
  const auto c2 = add_minibatch_child("c2");
  const auto c3 = add_minibatch_child("c3");
  // Registered without a parent of its own: its group entry names the parent.
  const auto c4 = add_candidate(
      "c4", std::nullopt, {{CandidateState::MinibatchEvaluating, CandidateTrigger::EvaluationStarted}});
  // The index already stands behind the group's four proposals and must still be 4 at the end, as
  // each entry carries its own proposal index.
  state_.cursor.proposal_index = 4;
  GepaActiveEvaluation group;
  group.stage = "candidate_minibatch";
  group.generation = 1;
  const auto& mb = resources_->minibatch_rows;
  group.candidate_evaluations = {
      group_entry("c1", c1, 0, stage_result("c1", mb, "candidate_minibatch", 0.75)),
      group_entry("c2", c2, 1, stage_result("c2", mb, "candidate_minibatch", 0.5)),
      group_entry("c3", c3, 2, stage_result("c3", mb, "candidate_minibatch", 0.8)),
      group_entry("c4", c4, 3, stage_result("c4", mb, "candidate_minibatch", 0.9))};
  // Without this the parent lookup would find nothing, because the record has no parent id to fall
  // back on.
  group.candidate_evaluations[3].parent_id = "seed";
  state_.active_evaluation = group;

  ASSERT_OK_AND_ASSIGN(auto outcome, finalize());
  EXPECT_EQ(outcome.action, GepaTickAction::stage_entered("run-group-mb", "candidate_full_train"));
  EXPECT_EQ(outcome.message, "candidate minibatch group accepted");
  EXPECT_EQ(state_.cursor.phase, GepaCursorPhase::CandidateFullTrain);
  EXPECT_EQ(state_.cursor.proposal_index, 4u);
  EXPECT_EQ(state_.rollout_count, 8u);

  // The budget is reserved in group order: c1 takes 10 of 25, c2 is rejected and takes nothing, c3
  // takes 10 more, and c4 finds only 5. It is deferred although its 0.9 is the highest reward.
  EXPECT_EQ(entity_state("c1"), "accepted_minibatch");
  EXPECT_EQ(entity_state("c2"), "rejected_minibatch");
  EXPECT_EQ(entity_state("c3"), "accepted_minibatch");
  EXPECT_EQ(entity_state("c4"), "deferred_budget");
  EXPECT_EQ(state_.candidates[c2].status, "rejected_minibatch");
  EXPECT_EQ(state_.candidates[c4].status, "deferred_budget");
  EXPECT_EQ(state_.candidates[c3].status, "minibatch_evaluated");

  ASSERT_TRUE(state_.active_evaluation.has_value());
  const auto& full_train = *state_.active_evaluation;
  EXPECT_EQ(full_train.stage, "candidate_full_train");
  EXPECT_EQ(full_train.generation, 1u);
  ASSERT_EQ(full_train.candidate_evaluations.size(), 2u);
  EXPECT_EQ(full_train.candidate_evaluations[0].candidate_id, "c1");
  // c2 leaves no gap: the second entry is c3, with its own proposal index 2 rather than its new
  // position in the group.
  EXPECT_EQ(full_train.candidate_evaluations[1].candidate_id, "c3");
  EXPECT_EQ(full_train.candidate_evaluations[1].proposal_index, 2u);
  EXPECT_EQ(full_train.candidate_evaluations[1].row_ids.size(), 10u);
  EXPECT_EQ(full_train.candidate_evaluations[1].parent_id, std::optional<std::string>("seed"));
  EXPECT_EQ(full_train.candidate_evaluations[1].parent_minibatch_reward,
            std::optional<double>(0.5));

  // Every candidate is reported as evaluated, including the rejected and the deferred one, so the
  // verdict has to be read from the events that follow.
  EXPECT_EQ(events_of("candidate.minibatch_evaluated").size(), 4u);
  const auto rejected = events_of("candidate.rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["candidate_id"], "c2");
  const auto deferred = events_of("candidate.deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["candidate_id"], "c4");
  // The wording differs from the reason given for a single candidate, which speaks of a rollout
  // budget, so a reader matching on the text has to know both.
  EXPECT_EQ(deferred[0]["reason"], "insufficient budget for full-train evaluation");
}

TEST_F(StageFinalizationRun, MinibatchGroupWithEveryCandidateRejectedReturnsToProposals) {
  add_evaluated_seed(0.5, 0.5);
  const auto c1 = add_minibatch_child("c1");
  const auto c2 = add_minibatch_child("c2");
  GepaActiveEvaluation group;
  group.stage = "candidate_minibatch";
  const auto& mb = resources_->minibatch_rows;
  // One tie and one worse result: neither beats the parent's 0.5, so no candidate is left for a
  // full-train group.
  group.candidate_evaluations = {
      group_entry("c1", c1, 0, stage_result("c1", mb, "candidate_minibatch", 0.5)),
      group_entry("c2", c2, 1, stage_result("c2", mb, "candidate_minibatch", 0.1))};
  state_.active_evaluation = group;

  ASSERT_OK_AND_ASSIGN(auto outcome, finalize());
  EXPECT_EQ(outcome.action, GepaTickAction::stage_entered("run-1", "proposer_waiting"));
  EXPECT_EQ(outcome.message, "candidate minibatch group finished");
  // With nobody accepted, the evaluation is cleared instead of being replaced by an empty
  // full-train group, and the cursor returns to waiting for proposals.
  EXPECT_FALSE(state_.active_evaluation.has_value());
  EXPECT_EQ(state_.cursor.phase, GepaCursorPhase::ProposerWaiting);
  EXPECT_EQ(entity_state("c1"), "rejected_minibatch");
  EXPECT_EQ(entity_state("c2"), "rejected_minibatch");
  EXPECT_EQ(events_of("candidate.rejected").size(), 2u);
}

}  // namespace
}  // namespace quarn_gepa
