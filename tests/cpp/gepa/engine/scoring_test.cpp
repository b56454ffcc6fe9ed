/*
 * Pins the numbers, choices and exact error texts of the scoring functions, from sensor frames up
 * to the choice of a proposer parent. Small builders make objective sets, frames, candidates and
 * score vectors, and the tests follow the data upward. Frames that match a stage and split become
 * a score vector, two vectors are compared under a Pareto or a criterion rule, such comparisons
 * pick the best train candidate, and frontier cells give the weights for choosing a parent.
 * Expected indexes are positions in a test's candidate list, so reordering a list changes its
 * answers.
 */
#include "gepa/engine/scoring.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "support/outcome.hpp"

namespace quarn_gepa::engine {
namespace {

using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::scores::ObjectiveSpec;
using quarn_optimizer_platform::sensors::ObjectiveScore;
using quarn_test::outcome;

// The direction is overwritten after the spec has been made, so a test can hand in raw text such
// as " minimize " and see how the code under test reads it.
ObjectiveSpec spec_of(std::string name, std::string direction = "maximize") {
  ObjectiveScore score;
  score.objective = name;
  score.source = "test";
  ObjectiveSpec spec = ObjectiveSpec::from_objective_score(score);
  spec.direction = std::move(direction);
  return spec;
}

// The selection name need not be among the specs, and no error is expected here when it is not.
// Several tests rely on that to reach the paths where the selection objective is undeclared.
ObjectiveSetRecord objective_set(std::vector<ObjectiveSpec> specs, std::string selection,
                                 std::string frontier_type = "per_example") {
  return ObjectiveSetRecord::from_specs(std::move(selection), std::move(frontier_type),
                                        std::move(specs), Json::object());
}

ObjectiveScore score_of(std::string objective, double value, std::string source = "s") {
  ObjectiveScore score;
  score.objective = std::move(objective);
  score.value = value;
  score.source = std::move(source);
  return score;
}

// Stage and split decide whether a frame counts as evidence for a request, so both are open to the
// caller. The reward is separate from the objective scores and may disagree with them.
SensorFrame frame_of(std::string example_id, std::string stage, double reward,
                     std::vector<ObjectiveScore> scores, std::string split = "train") {
  SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.example_id = std::move(example_id);
  frame.task_id = "task";
  frame.split = std::move(split);
  frame.evaluation_stage = std::move(stage);
  frame.reward = reward;
  frame.objective_scores = std::move(scores);
  return frame;
}

// Each pair goes in twice, as a train score and as a frame with a quality score, so the two
// sources agree until a test changes one of them. An empty list gives a candidate with no evidence
// at all. The frames carry the stage candidate_full_train even when the candidate is a seed.
CandidateRecord candidate_of(std::string id, std::vector<std::pair<std::string, double>> rewards,
                             std::string status = "full_train_evaluated",
                             std::string source = "reflector:x") {
  CandidateRecord candidate;
  candidate.candidate_id = std::move(id);
  candidate.source = std::move(source);
  candidate.status = std::move(status);
  // Stays 0.5 whatever the rewards in the list are, so what matters here is that it is present.
  // Tests reset it to make a candidate ineligible.
  candidate.train_reward = 0.5;
  std::vector<RolloutScore> scores;
  for (const auto& [example, reward] : rewards) {
    scores.push_back({example, "task", reward});
    candidate.sensor_frames.push_back(
        frame_of(example, "candidate_full_train", reward, {score_of("quality", reward)}));
  }
  candidate.train_scores = std::move(scores);
  return candidate;
}

// The rows hold nothing but an id, which is enough for them to be matched with a frame's
// example_id.
std::vector<Json> rows_of(std::vector<std::string> ids) {
  std::vector<Json> rows;
  for (auto& id : ids) rows.push_back(Json::object({{"id", id}}));
  return rows;
}

// ---- Normalizers and the declared set ----

TEST(Objectives, NormalizeFrontierTypesAndDirections) {
  struct Case {
    const char* text;
    const char* frontier;
    const char* direction;
  };
  // Each text goes through both normalizers, and a text unknown to one of them gets its default.
  // Case and outer blanks are ignored by both. Hyphens stand for underscores in frontier types,
  // but lower-is-better is not accepted as a direction, and a blank inside per objective makes
  // that name unknown.
  const Case cases[] = {
      {" PER-EXAMPLE-OBJECTIVE ", "per_example_objective", "maximize"},
      {"Per_Objective", "per_objective", "maximize"},
      {"per objective", "per_example", "maximize"},
      {"", "per_example", "maximize"},
      {" LOWER_IS_BETTER ", "per_example", "minimize"},
      {"lower-is-better", "per_example", "maximize"},
      {"Min", "per_example", "minimize"},
      {"down", "per_example", "minimize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_gepa_frontier_type(c.text), c.frontier);
    EXPECT_EQ(normalize_gepa_objective_direction(c.text), c.direction);
  }
  // The direction is returned as a factor, -1.0 for minimize, so that after multiplying a larger
  // score is the better one. In the second check the selection b is not declared, so the result is
  // the default 1.0 although the one spec in the set is minimized.
  EXPECT_EQ(selection_objective_direction(objective_set({spec_of("a", " minimize ")}, "a")), -1.0);
  EXPECT_EQ(selection_objective_direction(objective_set({spec_of("a", "min")}, "b")), 1.0);
}

TEST(Objectives, DeclaresFromTheFirstSourceThatGivesAny) {
  PromptProgram program;
  program.program_id = "prog";
  program.target_modules.push_back({"m", "f", " from_module ", Json::object()});
  // Only the first row gives a usable name, after trimming. The others are passed over without an
  // error: one has a blank inside, one is a number and one is 97 characters long.
  const std::vector<Json> train = {Json::object({{"objective", " row-objective "}}),
                                   Json::object({{"objective", "has blank"}}),
                                   Json::object({{"objective", 5}}),
                                   Json::object({{"objective", std::string(97, 'a')}})};
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::optional<std::string> selection;
    bool with_module;
    std::vector<Json> rows;
    std::vector<std::string> names;
    const char* selected;
  };
  // The sources are tried in order: configured keys, then module objectives, then rows, then
  // outcome_reward. The first case offers three of them at once and just acc comes out, so sources
  // are not merged. Repeated and blank keys collapse into one name. A configured selection is
  // trimmed and declared along with the keys, while a blank one counts as unset.
  const Case cases[] = {
      {"keys win", {"acc", " acc ", ""}, std::nullopt, true, train, {"acc"}, "acc"},
      {"module objectives", {}, std::nullopt, true, train, {"from_module"}, "from_module"},
      {"row objectives", {}, std::nullopt, false, train, {"row-objective"}, "row-objective"},
      {"fallback", {}, std::nullopt, false, {}, {"outcome_reward"}, "outcome_reward"},
      {"configured selection declared too", {"zeta"}, " alpha ", false, {}, {"alpha", "zeta"},
       "alpha"},
      {"blank selection unset", {"zeta"}, "  ", false, {}, {"zeta"}, "zeta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GepaConfig gepa;
    gepa.objective_keys = c.keys;
    gepa.selection_objective = c.selection;
    PromptProgram used = program;
    // The module objective would win over the rows, so it has to go before the row and fallback
    // cases can be reached.
    if (!c.with_module) used.target_modules.clear();
    const auto set = declared_objective_set(gepa, used, c.rows, {});
    std::vector<std::string> names;
    for (const auto& spec : set.objectives) names.push_back(spec.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(set.selection_objective, c.selected);
  }
  GepaConfig gepa;
  gepa.objective_keys = {"acc", " acc ", ""};
  // Objective names are matched with their case, so a direction given for ACC does not reach acc,
  // which stays at maximize.
  gepa.objective_directions = {{"ACC", "min"}};
  gepa.frontier_type = "Per-Objective";
  const auto set = declared_objective_set(gepa, program, train, {Json::object()});
  EXPECT_EQ(set.objectives.at(0).direction, "maximize");
  EXPECT_EQ(set.objectives.at(0).source, "gepa.objective_keys");
  EXPECT_EQ(set.frontier_type, "per_objective");
  // The metadata records the configuration as it was written, with all three raw keys and the
  // unused ACC direction, although a single objective was declared from it. The row counts are
  // those of the two lists passed in: four train rows and one held-out row.
  EXPECT_EQ(write_compact(set.metadata),
            R"({"frontier_type_source":"gepa.frontier_type","heldout_rows":1,)"
            R"("objective_directions":{"ACC":"min"},"objective_keys":["acc"," acc ",""],)"
            R"("program_id":"prog","source":"gepa.run_start","train_rows":4})");
  // With the name spelled alike the direction applies, and its own text is trimmed and read
  // without regard to case.
  gepa.objective_directions = {{"acc", " LOWER_IS_BETTER "}};
  EXPECT_EQ(declared_objective_set(gepa, program, {}, {}).objectives.at(0).direction, "minimize");
}

// ---- Score vectors ----

TEST(ScoreVectors, RefuseMissingDuplicateAndConflictingEvidence) {
  const auto set = objective_set({spec_of("quality"), spec_of("speed")}, "quality");
  const std::vector<std::string> stages = {"seed_full_train", "candidate_full_train"};
  CandidateRecord base;
  base.candidate_id = "c1";
  // Works on a copy of base, so the frames of one case cannot reach another.
  const auto with_frames = [&](std::vector<SensorFrame> frames) {
    CandidateRecord candidate = base;
    candidate.sensor_frames = std::move(frames);
    return candidate;
  };
  // speed is the same in each frame built here, so two frames can disagree through quality alone.
  const auto both = [](double quality) {
    return std::vector<ObjectiveScore>{score_of("quality", quality), score_of("speed", 1)};
  };
  struct Case {
    const char* name;
    CandidateRecord candidate;
    std::vector<Json> rows;
    const char* outcome;
  };
  const std::string subject = "candidate=c1 split=train evaluation_stage=train_parent_selection";
  // The rows are checked before the evidence: base has no frames, yet a repeated row is reported
  // as a duplicate and not as missing. A frame counts for a row only with the right stage and
  // split and at least one declared objective. The conflict case uses two neighbouring doubles
  // around 0.5, so payloads are compared exactly and without a tolerance. A frame with quality
  // alone does match its row, and the vector then fails for lack of speed.
  const std::vector<Case> cases = {
      {"no rows", base, {},
       "optimizer invariant violated: missing score vector material for candidate=c1 split=train "
       "evaluation_stage=train_parent_selection source_stages=[\"seed_full_train\", "
       "\"candidate_full_train\"]; no declared objective scores matched 0 requested rows"},
      {"duplicate row", base, rows_of({"a", "b", "a"}),
       "optimizer invariant violated: score vector for candidate=c1 split=train "
       "evaluation_stage=train_parent_selection requested duplicate row a"},
      {"bad row", base, {Json::array()}, "container error: task must be an object"},
      {"missing material", with_frames({frame_of("a", "candidate_full_train", 1, {score_of("other", 1)})}),
       rows_of({"a"}),
       "optimizer invariant violated: missing score vector material for candidate=c1 split=train "
       "evaluation_stage=train_parent_selection source_stages=[\"seed_full_train\", "
       "\"candidate_full_train\"]; no declared objective scores matched requested row a"},
      {"conflict", with_frames({frame_of("a", "candidate_full_train", 1, both(0.5)),
                                frame_of("a", "seed_full_train", 1, both(0.50000000000000011))}),
       rows_of({"a"}),
       "optimizer invariant violated: conflicting score vector material for candidate=c1 split=train "
       "evaluation_stage=train_parent_selection source_stages=[\"seed_full_train\", "
       "\"candidate_full_train\"]; requested row a matched 2 distinct score payloads"},
      {"other split ignored", with_frames({frame_of("a", "candidate_full_train", 1, both(1), "dev")}),
       rows_of({"a"}),
       "optimizer invariant violated: missing score vector material for candidate=c1 split=train "
       "evaluation_stage=train_parent_selection source_stages=[\"seed_full_train\", "
       "\"candidate_full_train\"]; no declared objective scores matched requested row a"},
      {"other stage ignored", with_frames({frame_of("a", "candidate_minibatch", 1, both(1))}),
       rows_of({"a"}),
       "optimizer invariant violated: missing score vector material for candidate=c1 split=train "
       "evaluation_stage=train_parent_selection source_stages=[\"seed_full_train\", "
       "\"candidate_full_train\"]; no declared objective scores matched requested row a"},
      {"missing objective",
       with_frames({frame_of("a", "candidate_full_train", 1, {score_of("quality", 1)})}),
       rows_of({"a"}),
       "optimizer invariant violated: score vector for candidate=c1 split=train "
       "evaluation_stage=train_parent_selection is missing objectives [\"speed\"]"},
      {"complete", with_frames({frame_of("a", "candidate_full_train", 1, both(1))}), rows_of({"a"}),
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(score_vector_for_candidate(set, c.candidate, c.rows, "train", stages,
                                                 "train_parent_selection")),
              c.outcome);
  }
  // The frame does hold a quality score, but the set declares speed alone. The undeclared score is
  // not used to fill in for the selection objective.
  const auto no_selection = objective_set({spec_of("speed")}, "quality");
  EXPECT_EQ(outcome(score_vector_for_candidate(
                no_selection, with_frames({frame_of("a", "candidate_full_train", 1, both(1))}),
                rows_of({"a"}), "train", stages, "train_parent_selection")),
            "optimizer invariant violated: score vector for " + subject + " has no selection objective \"quality\"");
}

TEST(ScoreVectors, DeduplicatesEqualPayloadsAndKeepsTheEarliestFrame) {
  const auto set = objective_set({spec_of("quality")}, "quality");
  CandidateRecord candidate;
  candidate.candidate_id = "c1";
  // first and second carry the same scores under different frame ids, so together they are a
  // repeat and not a conflict. The frame with the undeclared objective and the one for another row
  // do not disturb the result either.
  auto first = frame_of("b", "candidate_full_train", 1, {score_of("quality", 0.25)});
  first.sensor_frame_id = "first";
  auto second = first;
  second.sensor_frame_id = "second";
  auto undeclared = frame_of("b", "seed_full_train", 1, {score_of("other", 3)});
  auto heldout = frame_of("a", "heldout", 1, {score_of("quality", 0.75)}, "heldout");
  candidate.sensor_frames = {first, undeclared, second, heldout};
  ASSERT_OK_AND_ASSIGN(auto vector,
                       score_vector_for_candidate(set, candidate, rows_of({"b"}), "train",
                                                  {"seed_full_train", "candidate_full_train"},
                                                  "best_full_train_reference"));
  EXPECT_EQ(vector.metadata["deduped_duplicate_frame_count"], 2);
  EXPECT_EQ(vector.selection_score, 0.25);
  EXPECT_EQ(write_compact(vector.metadata),
            R"({"deduped_duplicate_frame_count":2,"requested_example_ids":["b"],"row_count":1,)"
            R"("source":"gepa.decision_bridge","source_stages":["seed_full_train","candidate_full_train"]})");

  // Row a is scored only by a frame of split heldout, while the request names split train. With
  // heldout among the stages that frame is found all the same, unlike the dev frame that was
  // ignored in the test above.
  ASSERT_OK_AND_ASSIGN(auto held, score_vector_for_candidate(set, candidate, rows_of({"a", "b"}),
                                                             "train", {"heldout", "candidate_full_train"},
                                                             "heldout_final_selection"));
  EXPECT_EQ(held.metadata["requested_example_ids"], Json::array({"a", "b"}));
  EXPECT_EQ(held.example_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(ScoreVectors, Conversions) {
  // Example a occurs twice, first with 0.0 and then with 0.25, and ends up with 0.25. Solved means
  // a reward above zero, so t1 is left out. The last conversion is keyed by task and not by
  // example, which keeps t2 and t3 apart from the names a and b.
  const std::vector<RolloutScore> scores = {{"a", "t1", 0.0}, {"b", "t2", 0.5}, {"a", "t3", 0.25}};
  EXPECT_EQ(scores_by_example(scores), (std::map<std::string, double>{{"a", 0.25}, {"b", 0.5}}));
  EXPECT_EQ(solved_examples({{"a", "t1", 0.0}, {"b", "t2", 0.5}}),
            (std::map<std::string, double>{{"b", 0.5}}));
  EXPECT_EQ(candidate_solved_task_ids(scores), (std::set<std::string>{"t2", "t3"}));
  // Nothing but JSON numbers survives. The text "2" is not parsed, true does not count as 1, and
  // null is dropped instead of becoming 0. The integer 1 comes out as 1.0.
  const Json values = Json::parse(R"({"a":1,"b":null,"c":"2","d":true,"e":[],"f":{},"g":0.5})");
  EXPECT_EQ(objective_values_as_f64(values), (std::map<std::string, double>{{"a", 1.0}, {"g", 0.5}}));
}

// ---- Comparison ----

ScoreVectorRecord vector_of(std::string id, Json values, std::optional<double> selection) {
  // The selection score is given apart from the objective values. A test can thus leave it out or
  // let the two disagree, which shows which of them a rule reads.
  ScoreVectorRecord vector;
  vector.score_vector_id = std::move(id);
  vector.objective_values = std::move(values);
  vector.selection_score = selection;
  return vector;
}

TEST(CompareScoreVectors, ParetoRegime) {
  const auto set = objective_set({spec_of("a"), spec_of("b")}, "a");
  struct Case {
    const char* name;
    Json challenger;
    Json incumbent;
    std::optional<double> challenger_score;
    std::optional<double> incumbent_score;
    const char* result;
    const char* outcome;
    bool accepted;
  };
  const double eps = kScoreEpsilon;
  // Dominance settles the matter where it exists. A tie never accepts the challenger, even with a
  // selection score of 5.0 against 0.0. A mixed result falls back to the selection scores and
  // needs a gain strictly above the epsilon: a gain of exactly eps is refused and 3e-16 is
  // accepted, so the constant has to stay below 3e-16. Without a score on both sides an
  // incomparable pair is an error, not a rejection.
  const Case cases[] = {
      {"dominates", {{"a", 1}, {"b", 1}}, {{"a", 0}, {"b", 1}}, 1.0, 0.0, "challenger_dominates",
       "ok", true},
      {"dominated", {{"a", 0}, {"b", 0}}, {{"a", 1}, {"b", 1}}, 0.0, 1.0, "incumbent_dominates",
       "ok", false},
      {"tie with higher score", {{"a", 1}, {"b", 1}}, {{"a", 1}, {"b", 1}}, 5.0, 0.0, "tie", "ok",
       false},
      {"mixed at eps", {{"a", 1}, {"b", 0}}, {{"a", 0}, {"b", 1}}, eps, 0.0, "mixed", "ok", false},
      {"mixed above eps", {{"a", 1}, {"b", 0}}, {{"a", 0}, {"b", 1}}, 3e-16, 0.0, "mixed", "ok",
       true},
      {"incomparable without score", Json::object(), Json::object(), 1.0, std::nullopt,
       "incomparable",
       "optimizer invariant violated: score-vector comparison result=incomparable needs selection scores for "
       "split=train evaluation_stage=heldout_final_selection",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto challenger = vector_of("vc", c.challenger, c.challenger_score);
    const auto incumbent = vector_of("vi", c.incumbent, c.incumbent_score);
    // Passing no criterion is what selects the Pareto rule. The settings pointer may then be null,
    // and the margin of 0.0 plays no part in the expected results.
    const ScoreVectorComparisonRequest request{
        set, "train", "heldout_final_selection", challenger, incumbent, std::nullopt, nullptr, 0.0};
    const auto preference = compare_score_vectors(request);
    EXPECT_EQ(outcome(preference), c.outcome);
    // A failed comparison holds no preference, so the checks below must not read one.
    if (!preference.ok()) continue;
    EXPECT_EQ(preference->comparison_result, c.result);
    EXPECT_EQ(preference->accepted, c.accepted);
    EXPECT_EQ(preference->reason,
              std::string("score-vector comparison result=") + c.result + " selection_objective=a");
    EXPECT_EQ(preference->decision_score["decision_source"], "score_vector");
    EXPECT_EQ(preference->decision_score["comparison"]["result"], c.result);
    EXPECT_EQ(write_compact(preference->metadata),
              std::string(R"({"comparison_result":")") + c.result +
                  R"(","decision_source":"score_vector"})");
  }
}

TEST(CompareScoreVectors, MinimizedSelectionObjectiveFlipsTheDelta) {
  const auto set = objective_set({spec_of("cost", "min")}, "cost");
  const auto challenger = vector_of("vc", {{"cost", 0.2}}, 0.2);
  const auto incumbent = vector_of("vi", {{"cost", 0.3}}, 0.3);
  ASSERT_OK_AND_ASSIGN(auto preference,
                       compare_score_vectors(
                           {set, "train", "x", challenger, incumbent, std::nullopt, nullptr, 0.0}));
  EXPECT_TRUE(preference.accepted);
  EXPECT_EQ(preference.comparison_result, "challenger_dominates");
  // The delta is turned round for a minimized objective, so that positive means better: 0.3 - 0.2.
  // In doubles this is 0.09999999999999998, and the exact comparison pins that it is stored
  // without rounding.
  EXPECT_EQ(preference.decision_score["selection_delta"].get<double>(), 0.09999999999999998);
  EXPECT_EQ(preference.decision_score["direction"], "minimize");
}

TEST(CompareScoreVectors, CriterionRegime) {
  // c is minimized, so a rise in c is a loss. The guard case traces as follows: b gains 0.2, but c
  // goes from 0 to 0.15, a loss larger than the default tolerance of 0.1, and the challenger is
  // refused. With a tolerance of 0.2 the same vectors are accepted for b's gain.
  const auto set = objective_set({spec_of("a"), spec_of("b"), spec_of("c", "minimize")}, "a");
  struct Case {
    const char* name;
    const char* criterion;
    double selection_delta;
    double margin;
    Json challenger;
    Json incumbent;
    // The fields are, in order, the smallest objective gain, the regression tolerance and the
    // protected names. Unset values take the defaults 0.05 and 0.1. With no names given, c is
    // still protected in the regression case.
    GepaObjectiveAcceptanceConfig settings;
    bool accepted;
    const char* reason;
  };
  // b and c do not move, so only the primary delta and the margin can decide the cases that use
  // this.
  const Json flat = {{"b", 0}, {"c", 0}};
  // Improvement must exceed the margin: 0.01 against 0.01 fails and 0.0100001 passes. The or-equal
  // rule forgives a loss within the margin, so -0.015 passes with 0.02 and -0.03 does not. An
  // unknown criterion is judged by the primary rule. An objective gain equal to the threshold of
  // 0.05 is enough, and 0.04 is not. A protected name without scores has a delta of 0, which
  // passes a tolerance of 0.1 but fails one of -0.01, since that demands a gain of 0.01. A primary
  // gain accepts before any regression is looked at.
  const std::vector<Case> cases = {
      {"margin not met", "primary_improvement", 0.01, 0.01, flat, flat, {}, false,
       "primary_not_improved"},
      {"margin exceeded", "primary_improvement", 0.0100001, 0.01, flat, flat, {}, true,
       "primary_improvement"},
      {"negative margin as 0", " Primary-Improvement ", 1e-15, -5, flat, flat, {}, true,
       "primary_improvement"},
      {"unknown name", "whatever", -1, 0, flat, flat, {}, false, "primary_not_improved"},
      {"loss within margin", "IMPROVEMENT-OR-EQUAL", -0.015, 0.02, flat, flat, {}, true,
       "primary_improvement_or_equal"},
      {"loss beyond margin", "improvement_or_equal", -0.03, 0.02, flat, flat, {}, false,
       "primary_regressed"},
      {"no objective scores", "any_objective_improved", 0, 0, Json::object(), Json::object(), {},
       false, "no_objective_scores"},
      {"ties go to the first name", "any_objective_improved", 0, 0,
       {{"b", 0.05}, {"c", -0.05}}, {{"b", 0}, {"c", 0}}, {}, true, "objective_improvement:b"},
      {"below threshold", "any_objective_improved", 0, 0, {{"b", 0.04}}, {{"b", 0}}, {}, false,
       "objective_delta_below_threshold"},
      {"protected regression", "protected_objective_guard", 0, 0, {{"b", 0.2}, {"c", 0.15}},
       {{"b", 0}, {"c", 0}}, {}, false, "protected_objective_regression"},
      {"wider tolerance", "protected_objective_guard", 0, 0, {{"b", 0.2}, {"c", 0.15}},
       {{"b", 0}, {"c", 0}}, {std::nullopt, 0.2, {}}, true, "objective_improvement:b"},
      {"unscored protected counts as 0", "primary_or_objective", 0, 0, {{"b", 0.2}}, {{"b", 0}},
       {std::nullopt, std::nullopt, {" zz ", " "}}, true, "objective_improvement:b"},
      {"negative tolerance fails unscored", "protected_objective_guard", 0, 0, {{"b", 0.2}},
       {{"b", 0}}, {std::nullopt, -0.01, {"zz"}}, false, "protected_objective_regression"},
      {"primary wins over regression", "protected_objective_guard", 0.5, 0,
       {{"b", -1}, {"c", 1}}, {{"b", 0}, {"c", 0}}, {}, true, "primary_improvement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The selection objective is scored in both vectors unless a case leaves
    // every objective unscored.
    Json challenger_values = c.challenger;
    Json incumbent_values = c.incumbent;
    // An empty object has to stay empty, because adding the selection objective would give the
    // no_objective_scores case something to compare.
    if (!challenger_values.empty()) {
      challenger_values["a"] = c.selection_delta;
      incumbent_values["a"] = 0.0;
    }
    const auto challenger = vector_of("vc", challenger_values, c.selection_delta);
    const auto incumbent = vector_of("vi", incumbent_values, 0.0);
    // The request holds a pointer to the settings and a view of the criterion text. Both belong to
    // the current case, which outlives the request.
    const ScoreVectorComparisonRequest request{set,       "train",     "candidate_minibatch",
                                               challenger, incumbent,  std::string_view(c.criterion),
                                               &c.settings, c.margin};
    ASSERT_OK_AND_ASSIGN(auto preference, compare_score_vectors(request));
    EXPECT_EQ(preference.accepted, c.accepted);
    EXPECT_EQ(preference.reason, c.reason);
    EXPECT_EQ(preference.decision_score["acceptance_reason"], c.reason);
    // The margin is reported after being raised to zero, so the case configured with -5 shows 0
    // here.
    EXPECT_EQ(preference.decision_score["margin"].get<double>(), std::max(c.margin, 0.0));
    EXPECT_EQ(preference.metadata["decision_source"], "acceptance_criterion");
  }

  // b is text in the challenger, so it has no number on one side and drops out of the deltas. c
  // rises from 1 to 2, which is a delta of -1 because it is minimized, while the candidate's own
  // value is listed unturned as 2.0.
  const auto challenger = vector_of("vc", {{"a", 1}, {"b", "text"}, {"c", 2}}, 1.0);
  const auto incumbent = vector_of("vi", {{"a", 0}, {"b", 1}, {"c", 1}}, 0.0);
  ASSERT_OK_AND_ASSIGN(auto preference,
                       compare_score_vectors({set, "train", "s", challenger, incumbent,
                                              std::string_view("any-objective-improved"), nullptr, 0.0}));
  EXPECT_EQ(preference.decision_score["acceptance_criterion"], "any_objective_improved");
  EXPECT_EQ(write_compact(preference.decision_score["objective_deltas"]), R"({"a":1.0,"c":-1.0})");
  EXPECT_EQ(write_compact(preference.decision_score["candidate_objectives"]), R"({"a":1.0,"c":2.0})");
  // A null settings pointer gives the same defaults as settings left unset.
  EXPECT_EQ(write_compact(preference.decision_score["objective_acceptance"]),
            R"({"min_objective_delta":0.05,"objective_regression_tolerance":0.1,"protected_objectives":[]})");

  // The challenger has a value for a but no selection score, and the value is not used in its
  // place. The message names the criterion in its normalized form, not as it was passed.
  const auto unscored = vector_of("vu", {{"a", 1}}, std::nullopt);
  EXPECT_EQ(outcome(compare_score_vectors(
                {set, "train", "s", unscored, incumbent, std::string_view(" Improvement_Or_Equal"), nullptr, 0.0})),
            "optimizer invariant violated: acceptance criterion improvement_or_equal needs selection scores for "
            "split=train evaluation_stage=s");
}

// ---- Best train candidate ----

TEST(BestTrainCandidate, LaterTiesWinAndDominatedChallengersLose) {
  const auto set = objective_set({spec_of("quality")}, "quality");
  const auto rows = rows_of({"a"});
  struct Case {
    const char* name;
    std::vector<CandidateRecord> candidates;
    std::optional<std::size_t> best;
  };
  // This one has a train reward but no train scores, while no_reward below has scores and an
  // accepted status but no train reward. Either gap makes a candidate ineligible. The seed is
  // eligible although its status is just registered.
  CandidateRecord no_scores = candidate_of("c-empty", {});
  CandidateRecord seed = candidate_of("seed", {{"a", 0.5}}, "registered", "seed");
  CandidateRecord no_reward = candidate_of("c-nr", {{"a", 0.9}}, "accepted");
  no_reward.train_reward.reset();
  // The answer is a position in the full list, with ineligible candidates counted, so the lone
  // seed behind no_scores is 1. An equal challenger replaces the holder, which makes the result
  // depend on list order. In the last case c2 takes over from the seed with 0.75 and then keeps
  // its place against c3 with 0.5.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"none eligible", {no_scores, no_reward}, std::nullopt},
      {"single seed", {no_scores, seed}, 1},
      {"tie goes to the later", {seed, candidate_of("c2", {{"a", 0.5}})}, 1},
      {"dominated stays", {seed, candidate_of("c2", {{"a", 0.25}})}, 0},
      {"better replaces", {seed, candidate_of("c2", {{"a", 0.75}}), candidate_of("c3", {{"a", 0.5}})},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(auto best, select_best_train_candidate(c.candidates, set, "train", rows));
    EXPECT_EQ(best, c.best);
  }
}

// A pick kept from the last one gives what a pick from scratch gives, as the
// candidates change between picks the way a run changes them.
TEST(BestTrainCandidate, APickKeptFromTheLastOneFollowsWhatChangedSince) {
  const auto set = objective_set({spec_of("quality")}, "quality");
  std::vector<Json> rows = rows_of({"a", "b"});
  std::vector<CandidateRecord> candidates = {
      candidate_of("seed", {{"a", 0.5}}, "registered", "seed")};
  // Adds evidence to the frames alone and leaves the train scores as they are, so the candidate's
  // eligibility does not change with it.
  const auto add_frame = [&](std::size_t index, const char* example, const char* stage,
                             double reward, const char* split = "train") {
    candidates[index].sensor_frames.push_back(
        frame_of(example, stage, reward, {score_of("quality", reward)}, split));
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<std::size_t> best;
  };
  // The steps build on one another and must stay in this order. Two candidates are compared on the
  // rows both have been scored on. At first the seed has row a alone and loses with 0.5 to 0.75.
  // Once it has 1.0 on row b as well, its mean is (0.5 + 1.0) / 2 = 0.75 against (0.75 + 0.25) / 2
  // = 0.5, and it wins. In the last step the list keeps its length while index 2 holds a new
  // record, so a kept pick cannot be trusted on size alone.
  const std::vector<Step> steps = {
      {"the seed alone", [] {}, 0},
      {"a better candidate joins",
       [&] { candidates.push_back(candidate_of("c2", {{"a", 0.75}, {"b", 0.25}})); }, 1},
      {"the seed's frames of other stages and splits are not read",
       [&] {
         add_frame(0, "a", "candidate_minibatch", 1.0);
         add_frame(0, "b", "seed_full_train", 1.0, "heldout");
       },
       1},
      // Now compared on both rows: 0.75 against 0.5.
      {"the seed scored on another train row", [&] { add_frame(0, "b", "seed_full_train", 1.0); },
       0},
      // On the first row alone again.
      {"other rows", [&] { rows = rows_of({"a"}); }, 1},
      {"a candidate that is not yet eligible",
       [&] {
         candidates.push_back(candidate_of("c3", {{"a", 1.0}, {"b", 1.0}}, "registered"));
       },
       1},
      {"it is evaluated", [&] { candidates[2].status = "full_train_evaluated"; }, 2},
      {"the seed is no longer eligible", [&] { candidates[0].train_scores.clear(); }, 2},
      {"another candidate in the place of one",
       [&] { candidates[2] = candidate_of("c4", {{"a", 0.0}, {"b", 0.0}}); }, 1},
  };
  // One memo lives through all the steps. The candidates are edited in place and the vector may
  // reallocate when it grows, so addresses of earlier records mean nothing to a later pick.
  BestTrainCandidateMemo memo;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The change has to come before both picks, as they are comparable only when they see the same
    // candidates and rows.
    step.change();
    ASSERT_OK_AND_ASSIGN(auto fresh, select_best_train_candidate(candidates, set, "train", rows));
    ASSERT_OK_AND_ASSIGN(auto kept, memo.select(candidates, set, "train", rows));
    EXPECT_EQ(fresh, step.best);
    EXPECT_EQ(kept, step.best);
  }
}

// ---- Frontier ----

TEST(Frontier, MembersAreTheUndominatedEligibleCandidates) {
  CandidateRecord seed = candidate_of("s", {{"a", 0.5}, {"b", 0.5}}, "registered", "seed");
  seed.parent_id.reset();
  // The difference on a is no more than the epsilon, so this candidate and the seed do not
  // dominate each other. Given alone, both stay members, as the size check of 2 below shows.
  CandidateRecord equal = candidate_of("e", {{"a", 0.5 + kScoreEpsilon}, {"b", 0.5}});
  CandidateRecord wider = candidate_of("w", {{"a", 0.5}, {"b", 0.5}, {"c", 0.0}});
  // With 1.0 on a it beats w there, so w cannot dominate it despite having been scored on more
  // examples.
  CandidateRecord narrow_high = candidate_of("n", {{"a", 1.0}});
  // Its 2.0 would dominate n if it took part. It stays out because it has no train reward,
  // whatever its status says.
  CandidateRecord accepted_no_reward = candidate_of("x", {{"a", 2.0}}, "accepted");
  accepted_no_reward.train_reward.reset();
  const auto members = frontier_members({seed, equal, wider, narrow_high, accepted_no_reward});
  std::vector<std::string> ids;
  // n was listed after w and yet comes first in the expected ids, so the members are not returned
  // in input order.
  for (const auto& member : members) ids.push_back(member.candidate_id);
  // w dominates s and e (same rewards, one more example); n lacks w's examples.
  EXPECT_EQ(ids, (std::vector<std::string>{"n", "w"}));
  EXPECT_EQ(frontier_member_ids(members), (std::set<std::string>{"n", "w"}));
  EXPECT_EQ(frontier_members({seed, equal}).size(), 2u);
  EXPECT_TRUE(frontier_members({accepted_no_reward}).empty());
}

TEST(Frontier, CellsHaveOneHolderEach) {
  const std::vector<CandidateRecord> candidates = {
      candidate_of("b", {{"x", 0.5}}), candidate_of("a", {{"x", 0.5 + kScoreEpsilon}}),
      candidate_of("c", {{"x", 0.6}, {"y", 0.1}})};
  ParetoCellMap cells;
  // The first two entries differ by no more than the epsilon and count as a tie, which goes to the
  // smaller id: a at index 1 takes the cell from b. Offering b again does not win it back, so the
  // holder does not depend on the order of arrival. A NaN score never displaces a holder, and 0.6
  // does because it is clearly larger.
  upsert_pareto_cell(cells, "x", {"example:x", "x", std::nullopt, 0, 0.5}, candidates);
  upsert_pareto_cell(cells, "x", {"example:x", "x", std::nullopt, 1, 0.5 + kScoreEpsilon},
                     candidates);
  EXPECT_EQ(cells.at("x").candidate_index, 1u);
  upsert_pareto_cell(cells, "x", {"example:x", "x", std::nullopt, 0, 0.5}, candidates);
  EXPECT_EQ(cells.at("x").candidate_index, 1u);
  upsert_pareto_cell(cells, "x", {"example:x", "x", std::nullopt, 0, std::nan("")}, candidates);
  EXPECT_EQ(cells.at("x").candidate_index, 1u);
  upsert_pareto_cell(cells, "x", {"example:x", "x", std::nullopt, 2, 0.6}, candidates);
  EXPECT_EQ(cells.at("x").candidate_index, 2u);

  const auto set = objective_set({spec_of("quality")}, "quality");
  // An empty list of example ids means no filter, so both x and y get a cell. c is the only
  // candidate with y and holds it with as little as 0.1.
  const auto example_cells = pareto_example_cells(candidates, {}, set);
  ASSERT_EQ(example_cells.size(), 2u);
  EXPECT_EQ(example_cells[0].frontier_key, "example:x");
  EXPECT_EQ(example_cells[0].candidate_index, 2u);
  EXPECT_EQ(example_cells[1].frontier_key, "example:y");
  EXPECT_EQ(pareto_example_cells(candidates, {"y"}, set).size(), 1u);

  // Scores are negated for a minimized selection objective, so the highest stored score still
  // wins: 0.6 becomes -0.6 and loses to -0.5. The stored score is the negated one, not the raw
  // value.
  const auto minimized = objective_set({spec_of("quality", "min")}, "quality");
  const auto low_wins = pareto_example_cells(candidates, {"x"}, minimized);
  ASSERT_EQ(low_wins.size(), 1u);
  // b and a tie within eps at the lowest raw value; the smaller id holds it.
  EXPECT_EQ(low_wins[0].candidate_index, 1u);
  EXPECT_NEAR(low_wins[0].score, -0.5, 1e-12);

  // A frame without the selection objective enters its reward.
  std::vector<CandidateRecord> rewarded = {candidate_of("r", {{"x", 0.3}})};
  rewarded[0].sensor_frames[0].objective_scores.clear();
  // The train score for x is still 0.3, so a cell score of 0.9 can only come from the frame.
  rewarded[0].sensor_frames[0].reward = 0.9;
  EXPECT_EQ(pareto_example_cells(rewarded, {}, set).at(0).score, 0.9);
  // The train scores still list x, but a minibatch frame is no evidence for a cell, and without a
  // usable frame no cell is made.
  rewarded[0].sensor_frames[0].evaluation_stage = "candidate_minibatch";
  EXPECT_TRUE(pareto_example_cells(rewarded, {}, set).empty());
}

TEST(Frontier, ObjectiveCellsAndFallback) {
  auto twice = candidate_of("t", {{"x", 0.2}, {"y", 0.8}});
  std::vector<RolloutScore> scores = twice.train_scores;
  // The extra score has no frame of its own. It matters because without it t would average (0.2 +
  // 0.8) / 2 = 0.5 and tie with u.
  scores.push_back({"x", "task", 0.2});
  twice.train_scores = std::move(scores);
  const std::vector<CandidateRecord> candidates = {twice, candidate_of("u", {{"x", 0.5}})};
  const auto set = objective_set({spec_of("quality")}, "quality", "per_objective");
  const auto objective_cells = pareto_objective_cells(candidates, {}, set);
  ASSERT_EQ(objective_cells.size(), 1u);
  EXPECT_EQ(objective_cells[0].frontier_key, "objective:quality");
  // x counted twice: (0.2 + 0.8 + 0.2) / 3 = 0.4 < 0.5.
  EXPECT_EQ(objective_cells[0].candidate_index, 1u);
  EXPECT_FALSE(objective_cells[0].example_id.has_value());

  // Here each pair of example and objective has its own holder: u wins x with 0.5 against 0.2, and
  // t holds y because u was not scored on it.
  const auto pair_cells = pareto_example_objective_cells(candidates, {}, set);
  ASSERT_EQ(pair_cells.size(), 2u);
  EXPECT_EQ(pair_cells[0].frontier_key, "example_objective:x|quality");
  EXPECT_EQ(pair_cells[0].candidate_index, 1u);
  EXPECT_EQ(pair_cells[1].frontier_key, "example_objective:y|quality");

  const auto empty_set = objective_set({}, "quality", "per_objective");
  // No declared objective means no objective cell, so the cells per example are used instead of an
  // empty frontier. Without candidates there is nothing to fall back on and the result is empty.
  const auto fallback = pareto_frontier_cells(candidates, {}, empty_set, "per_objective");
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[0].frontier_key, "example:x");
  EXPECT_TRUE(pareto_frontier_cells({}, {}, set, "per_example").empty());
}

// ---- Selectors and parent selection ----

TEST(Selectors, NamesAndDescription) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  // Names are read without regard to case, outer blanks or the choice between hyphen and
  // underscore. A blank inside a name is not accepted, so epsilon greedy is unknown and, like the
  // empty name, silently becomes pareto_weighted.
  const Case cases[] = {{" Top-K-Pareto ", "top_k_pareto"}, {"PARETO", "pareto_weighted"},
                        {"", "pareto_weighted"},           {"epsilon greedy", "pareto_weighted"},
                        {"Epsilon-Greedy", "epsilon_greedy"}, {"current_best", "current_best"},
                        {"RANDOM", "random"},              {"uniform-pareto", "uniform_pareto"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_gepa_candidate_selector_name(c.name), c.canonical);
  }
  // The metadata keeps the configured text with its blanks beside the canonical name, and unset
  // numbers appear as null instead of their defaults.
  GepaCandidateSelectorConfig selector;
  selector.name = " Pareto ";
  EXPECT_EQ(write_compact(candidate_selector_metadata(selector)),
            R"({"configured_name":" Pareto ","epsilon":null,"k":null,"name":"pareto_weighted"})");
}

TEST(Selectors, WorkedDigestExamples) {
  const std::vector<CandidateRecord> registry = {candidate_of("x", {}), candidate_of("y", {})};
  // The choice follows from the arguments and no random state is involved, so the answers can be
  // written down. The fallback 7 lies outside the registry, which makes it plain when it was used:
  // for an empty weight list and for weights that add up to zero. A single weighted candidate is
  // chosen whatever the digest gives.
  EXPECT_EQ(select_weighted_parent("abc", 1, registry, {{0, 1}, {1, 1}}, 7), 1u);
  const double fraction = deterministic_selector_fraction("abc", 1, registry, "epsilon_greedy");
  // The tolerance is half a unit in the sixth decimal, the precision to which the expected value
  // is written.
  EXPECT_NEAR(fraction, 0.595831, 5e-7);
  EXPECT_EQ(select_weighted_parent("abc", 1, registry, {{0, 5}}, 7), 0u);
  EXPECT_EQ(select_weighted_parent("abc", 1, registry, {{0, 0}, {1, 0}}, 7), 7u);
  EXPECT_EQ(select_weighted_parent("abc", 1, registry, {}, 7), 7u);
}

TEST(ParentSelection, FallbackAndStrategies) {
  const auto set = objective_set({spec_of("quality")}, "quality");
  GepaCandidateSelectorConfig selector;

  EXPECT_EQ(outcome(select_proposer_parent_candidate({}, {}, set, selector, 0, "run", std::nullopt)),
            "optimizer invariant violated: GEPA has no candidate to select as proposer parent");

  // Neither candidate has train scores and neither is a seed, so no frontier can be built from
  // them.
  const std::vector<CandidateRecord> unevaluated = {candidate_of("p", {}, "registered"),
                                                    candidate_of("q", {}, "registered")};
  selector.name = "random";
  // The total weight is 1 and not 2, so the draw is not spread over both candidates. Index 0 is
  // the lone choice, although 1 was passed as the best train index.
  ASSERT_OK_AND_ASSIGN(auto random, select_proposer_parent_candidate(unevaluated, {}, set, selector,
                                                                     0, "run", 1));
  EXPECT_EQ(random.index, 0u);
  EXPECT_EQ(random.metadata["reason"], "uniform_all_candidates");
  EXPECT_EQ(random.metadata["raw_weight"], 1);
  EXPECT_EQ(random.metadata["total_weight"], 1);
  EXPECT_EQ(random.metadata["weight"], 1.0);

  selector.name = "pareto_weighted";
  // Best train index 5 does not exist in a list of two, so the pick goes to index 0. The win count
  // of 0 tells this fallback from a parent that really holds cells.
  ASSERT_OK_AND_ASSIGN(auto fallback, select_proposer_parent_candidate(unevaluated, {}, set,
                                                                       selector, 0, "run", 5));
  EXPECT_EQ(fallback.index, 0u);
  EXPECT_EQ(write_compact(fallback.metadata),
            R"({"candidate_id":"p","frontier_type":"per_example",)"
            R"("reason":"fallback_no_train_frontier_cells","selector":{"configured_name":)"
            R"("pareto_weighted","epsilon":null,"k":null,"name":"pareto_weighted"},)"
            R"("strategy":"pareto_weighted","weight":1.0,"win_count":0})");

  // c holds x and y, b holds z and w, a holds v, e holds nothing (dominated).
  const std::vector<CandidateRecord> candidates = {
      candidate_of("c", {{"x", 0.9}, {"y", 0.9}}),
      candidate_of("b", {{"z", 0.9}, {"w", 0.9}}),
      candidate_of("a", {{"v", 0.9}}),
      candidate_of("e", {{"x", 0.1}}),
      candidate_of("d", {{"u", 0.9}}),
      candidate_of("f", {{"t", 0.9}}),
  };
  selector.name = "current_best";
  // e scores 0.1 on x where c has 0.9, so it wins no cell. That leaves five holders for the seven
  // examples x, y, z, w, v, u and t. The raw weight is the number of cells held, while the weight
  // of 1.0 says that nothing was left to chance.
  ASSERT_OK_AND_ASSIGN(auto best, select_proposer_parent_candidate(candidates, {}, set, selector,
                                                                   3, "run", std::nullopt));
  EXPECT_EQ(best.index, 1u);  // b and c hold two cells each; b sorts first
  EXPECT_EQ(best.metadata["reason"], "current_best");
  EXPECT_EQ(best.metadata["raw_weight"], 2);
  EXPECT_EQ(best.metadata["weight"], 1.0);
  EXPECT_EQ(best.metadata["frontier_size"], 5);
  EXPECT_EQ(best.metadata["cells"].size(), 7u);

  selector.name = "top-k-pareto";
  // With k unset, three candidates are kept. a, d and f hold one cell each, and a gets the third
  // place by its smaller id. The full frontier is still listed, with a selection weight of 0 for
  // those left out.
  ASSERT_OK_AND_ASSIGN(auto top, select_proposer_parent_candidate(candidates, {}, set, selector, 3,
                                                                  "run", std::nullopt));
  EXPECT_EQ(top.metadata["reason"], "top_3_pareto");
  EXPECT_EQ(top.metadata["frontier"].size(), 5u);
  // The sum of 3 shows that the kept candidates are drawn with equal weight. Weighted by cells, a,
  // b and c would add up to 5.
  std::uint64_t selected = 0;
  for (const auto& entry : top.metadata["frontier"]) {
    selected += entry["selection_weight"].get<std::uint64_t>();
  }
  EXPECT_EQ(selected, 3u);
  EXPECT_EQ(top.metadata["frontier"][0]["candidate_id"], "a");
  EXPECT_EQ(top.metadata["frontier"][0]["selection_weight"], 1);  // a, b, c have the most cells
  EXPECT_EQ(top.metadata["frontier"][3]["selection_weight"], 0);

  selector.name = "pareto";
  // Each cell counts once towards its holder, so the weights 2, 2, 1, 1 and 1 add up to 7.
  ASSERT_OK_AND_ASSIGN(auto weighted, select_proposer_parent_candidate(candidates, {}, set,
                                                                       selector, 3, "run", 2));
  EXPECT_EQ(weighted.metadata["reason"], "pareto_weighted_frontier");
  EXPECT_EQ(weighted.metadata["total_weight"], 7);
  // Equal arguments must give the same parent and the same metadata, so a repeated selection can
  // be relied on to reproduce the first.
  ASSERT_OK_AND_ASSIGN(auto again, select_proposer_parent_candidate(candidates, {}, set, selector,
                                                                    3, "run", 2));
  EXPECT_EQ(again.index, weighted.index);
  EXPECT_EQ(again.metadata, weighted.metadata);

  selector.name = "epsilon_greedy";
  // The two ends of epsilon fix the branch whatever fraction is drawn. At 0.0 the selector
  // exploits and takes the same parent as current_best.
  selector.epsilon = 0.0;
  ASSERT_OK_AND_ASSIGN(auto exploit, select_proposer_parent_candidate(candidates, {}, set, selector,
                                                                      3, "run", std::nullopt));
  EXPECT_EQ(exploit.metadata["reason"], "epsilon_exploit");
  EXPECT_EQ(exploit.index, 1u);
  selector.epsilon = 1.0;
  ASSERT_OK_AND_ASSIGN(auto explore, select_proposer_parent_candidate(candidates, {}, set, selector,
                                                                      3, "run", std::nullopt));
  EXPECT_EQ(explore.metadata["reason"], "epsilon_explore");
  // Exploring draws from all six candidates, including e, which holds no cell. The frontier alone
  // would have given 5.
  EXPECT_EQ(explore.metadata["total_weight"], 6);

  // A train row without an id fails the whole selection, even though the candidates by themselves
  // would allow one.
  EXPECT_EQ(outcome(select_proposer_parent_candidate(candidates, {Json::object()}, set, selector, 3,
                                                     "run", std::nullopt)),
            "container error: task must include stable task_id");

  // An out-of-range or ineligible best train index falls back to the highest eligible one.
  const auto per_objective = objective_set({}, "quality", "per_objective");
  selector.name = "uniform_pareto";
  // With no declared objectives the cells come from the examples, while the metadata still names
  // the configured per_objective. Uniform weights count each of the five holders once, so the
  // total is 5 and not 7.
  ASSERT_OK_AND_ASSIGN(auto uniform, select_proposer_parent_candidate(candidates, {}, per_objective,
                                                                      selector, 3, "run", 99));
  EXPECT_EQ(uniform.metadata["frontier_type"], "per_objective");
  EXPECT_EQ(uniform.metadata["total_weight"], 5);
}

TEST(ParentSelection, BestFrontierParentTies) {
  const std::vector<CandidateRecord> candidates = {candidate_of("b", {}), candidate_of("a", {}),
                                                   candidate_of("a", {})};
  // No counts means no parent, which the caller has to handle. A higher count wins outright, as 4
  // against 3 does in the last check. On equal counts the smaller id wins, so a beats b, and
  // between two candidates with the same id the later index is taken.
  EXPECT_EQ(select_best_frontier_parent(candidates, {}), std::nullopt);
  EXPECT_EQ(select_best_frontier_parent(candidates, {{0, 3}, {1, 3}}), 1u);
  EXPECT_EQ(select_best_frontier_parent(candidates, {{0, 3}, {1, 3}, {2, 3}}), 2u);
  EXPECT_EQ(select_best_frontier_parent(candidates, {{0, 4}, {1, 3}, {2, 3}}), 0u);
}

}  // namespace
}  // namespace quarn_gepa::engine

namespace quarn_gepa::engine {
namespace {

// The builders used here come from the unnamed namespace above, which is the same one throughout a
// translation unit.
TEST(ParentSelection, NotFiniteCellScoreIsDescribedAsNull) {
  auto holder = candidate_of("h", {{"x", 0.5}});
  // With the objective scores gone the frame enters its reward, which is how the NaN set on the
  // next line reaches the cell.
  holder.sensor_frames[0].objective_scores.clear();
  holder.sensor_frames[0].reward = std::nan("");
  const auto set = objective_set({spec_of("quality")}, "quality");
  GepaCandidateSelectorConfig selector;
  selector.name = "current_best";
  // A NaN may hold a cell that nobody else holds, in contrast to the case above where it could not
  // displace a holder. The candidate is therefore still chosen and has one win.
  ASSERT_OK_AND_ASSIGN(auto chosen, select_proposer_parent_candidate({holder}, rows_of({"x"}), set,
                                                                     selector, 0, "run",
                                                                     std::nullopt));
  ASSERT_EQ(chosen.metadata["cells"].size(), 1u);
  // JSON has no way to write NaN, so the description carries null while the rest of the cell stays
  // complete.
  EXPECT_TRUE(chosen.metadata["cells"][0]["score"].is_null());
  EXPECT_EQ(chosen.metadata["cells"][0]["frontier_key"], "example:x");
  EXPECT_EQ(chosen.metadata["win_count"], 1);
  EXPECT_EQ(chosen.metadata["candidate_id"], "h");
}

}  // namespace
}  // namespace quarn_gepa::engine
