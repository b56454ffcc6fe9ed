/*
 * Tests the path by which one sensor frame's scores become objective specs, sorted and hashed
 * objective sets, score records, averaged score vectors and finally a Pareto comparison of two
 * vectors. The small builders at the top make inputs with fixed values, so a test changes just the
 * field it is about. Much of the checking concerns ids and hashes: which inputs change them and
 * which leave them alone. The rest covers the JSON readers, with their object and array forms and
 * exact error texts, and the handling of NaN, null and absent values. Tests share no mutable state
 * and can run in any order.
 */
#include "platform/scores.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quarn_optimizer_platform::scores {
namespace {

// Leaves the rationale and other remaining fields at their defaults, so a test that needs one sets
// it on the returned object.
sensors::ObjectiveScore score(std::string objective, std::string source, double value = 0.0) {
  sensors::ObjectiveScore out;
  out.objective = std::move(objective);
  out.source = std::move(source);
  out.value = value;
  return out;
}

// Goes through from_objective_score so that the spec carries a real derived objective_id. The
// direction is replaced afterwards and the id is not computed again, so two specs with the same
// name and source but different directions share one id.
ObjectiveSpec spec_named(std::string name, std::string direction = "maximize",
                         std::string source = "s") {
  ObjectiveSpec spec = ObjectiveSpec::from_objective_score(score(std::move(name), std::move(source)));
  spec.direction = std::move(direction);
  return spec;
}

// Sets no objective_scores, which makes the record builder fall back to the plain reward. Tests of
// explicit scores must fill that list themselves.
ScoredFrameView frame() {
  ScoredFrameView view;
  view.candidate_id = "cand";
  view.sensor_frame_id = "sensor_1";
  view.rollout_id = "r1";
  view.example_id = "ex1";
  view.task_id = "ex1";
  view.split = "train";
  view.evaluation_stage = "seed_full_train";
  view.reward = 0.75;
  return view;
}

// Builds a vector from no scores, then overwrites the values and the selection score. Status and
// the covered and missing lists still describe an empty vector, so callers should rely only on the
// ids, the values and the selection score.
ScoreVectorRecord vector_with(const ObjectiveSetRecord& set, std::string candidate,
                              Json values, std::optional<double> selection = std::nullopt) {
  ScoreVectorRecord vector =
      ScoreVectorRecord::from_scores(set, std::move(candidate), "train", "full", {}, Json::object());
  vector.objective_values = std::move(values);
  vector.selection_score = selection;
  return vector;
}

TEST(ObjectiveSpec, BuildsFromScoreWithStableId) {
  // The literal id pins the derivation itself: if the hashed fields or their encoding change, ids
  // written earlier would stop matching, and this line fails first.
  auto spec = ObjectiveSpec::from_objective_score(score("outcome_reward", "sensor_frame.reward", 3));
  EXPECT_EQ(spec.objective_id, "objective_d23d0d8d729ff942");
  EXPECT_EQ(spec.direction, "maximize");
  EXPECT_EQ(spec.aggregation, "mean");
  EXPECT_EQ(spec.split_policy, "per_split_then_overall");
  // The same name with another source must give another objective, so the source is part of the
  // id.
  EXPECT_NE(ObjectiveSpec::from_objective_score(score("outcome_reward", "other")).objective_id,
            spec.objective_id);
  // Value 9 instead of 3 and an added rationale still give an equal spec, because a spec describes
  // the objective and not one measurement of it.
  auto with_rationale = score("outcome_reward", "sensor_frame.reward", 9);
  with_rationale.rationale = "why";
  EXPECT_TRUE(ObjectiveSpec::from_objective_score(with_rationale) == spec);
}

TEST(ObjectiveSpec, ReadsObjectAndArrayForms) {
  const Json written = spec_named("a").to_json();
  auto back = ObjectiveSpec::from_value(written);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == spec_named("a"));

  struct Case {
    Json input;
    const char* error;
  };
  // Covers two reader rules at once: metadata may be absent and reads as empty, and an unknown key
  // is ignored.
  Json without_metadata = written;
  without_metadata.erase("metadata");
  without_metadata["extra"] = Json::array({1});
  Json without_direction = written;
  without_direction.erase("direction");
  // Array elements are matched by position. Metadata comes last and may be left out, so seven
  // elements read, six fail because the seventh field is required, and nine fail as too long. The
  // error text still names the full count of eight.
  const Case cases[] = {
      {without_metadata, nullptr},
      {without_direction, "json error: missing field `direction`"},
      {Json::array({"v", "id", "n", "max", "s", "mean", "p"}), nullptr},
      {Json::array({"v", "id", "n", "max", "s", "mean"}),
       "json error: invalid length 6, expected struct ObjectiveSpec with 8 elements"},
      {Json::array({"v", "id", "n", "max", "s", "mean", "p", Json::object(), 1}),
       "json error: invalid length 9, expected fewer elements in array"},
      {Json("spec"), "json error: invalid type: string \"spec\", expected struct ObjectiveSpec"},
  };
  for (const auto& c : cases) {
    auto read = ObjectiveSpec::from_value(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.ok()) << json::write_compact(c.input);
      // The expectation above does not stop the test, so this guard keeps a failed read from being
      // dereferenced.
      if (read.ok()) {
        EXPECT_TRUE(read->metadata.empty());
      }
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
}

// Words match whole, after trimming blanks and folding case: " LOWER_is_Better \t" counts, while
// "minimum" does not, although it starts with "min". Empty or unknown words mean that higher is
// better.
TEST(Directions, LowerIsBetterWords) {
  for (const char* word : {"min", "down", "lower", "minimize", " LOWER_is_Better \t"}) {
    EXPECT_TRUE(direction_is_lower_better(word)) << word;
  }
  for (const char* word : {"max", "maximize", "", "minimum", "up"}) {
    EXPECT_FALSE(direction_is_lower_better(word)) << word;
  }
}

// Specs are ordered by name, then source, so {a, b, c} becomes a/s1, a/s2, b/s1. The second set
// gets the same specs in another order plus a note in its metadata, and must still hash alike.
TEST(ObjectiveSet, SortsDeduplicatesAndHashesWithoutMetadata) {
  auto a = spec_named("b", "maximize", "s1");
  auto b = spec_named("a", "maximize", "s2");
  auto c = spec_named("a", "maximize", "s1");
  auto first = ObjectiveSetRecord::from_specs("a", "per_example", {a, b, c}, Json::object());
  auto second = ObjectiveSetRecord::from_specs("a", "per_example", {c, a, b},
                                               Json{{"note", "not hashed"}});
  ASSERT_EQ(first.objectives.size(), 3u);
  EXPECT_EQ(first.objectives[0].source, "s1");
  EXPECT_EQ(first.objectives[0].name, "a");
  EXPECT_EQ(first.objectives[2].name, "b");
  EXPECT_EQ(first.objective_set_hash, second.objective_set_hash);
  // The id is the 14-character prefix followed by the first 16 characters of the hash, which gives
  // the 30 checked below.
  EXPECT_EQ(first.objective_set_id, "objective_set_" + first.objective_set_hash.substr(0, 16));
  EXPECT_EQ(first.objective_set_id.size(), 30u);

  // Same name, source and id but other details: the first given stays.
  auto d = c;
  d.aggregation = "median";
  // Passing {c, d} instead would keep c, whose aggregation is "mean", so the caller's order
  // matters for such near duplicates.
  auto dedup = ObjectiveSetRecord::from_specs("a", "per_example", {d, c}, Json::object());
  ASSERT_EQ(dedup.objectives.size(), 1u);
  EXPECT_EQ(dedup.objectives[0].aggregation, "median");

  // Only neighbours are compared: max, min, max with ids a < b < c all stay.
  ObjectiveSpec x = c, y = c, z = c;
  x.objective_id = "a";
  y.objective_id = "b";
  y.direction = "minimize";
  z.objective_id = "c";
  // x and z differ only in their id. Sorting puts y, with the other direction, between them, so
  // they never meet as neighbours and neither is dropped.
  EXPECT_EQ(ObjectiveSetRecord::from_specs("a", "t", {z, y, x}, Json::object()).objectives.size(), 3u);

  // A spec's metadata is hashed, except what normalization drops or redacts.
  auto with_meta = c;
  with_meta.metadata = Json{{"k", 1}};
  EXPECT_NE(ObjectiveSetRecord::from_specs("a", "t", {with_meta}, {}).objective_set_hash,
            ObjectiveSetRecord::from_specs("a", "t", {c}, {}).objective_set_hash);
  auto run_id_meta = c;
  run_id_meta.metadata = Json{{"run_id", "r"}};
  // The run_id key is dropped before hashing, so the same objectives recorded in different runs
  // keep one set hash.
  EXPECT_EQ(ObjectiveSetRecord::from_specs("a", "t", {run_id_meta}, {}).objective_set_hash,
            ObjectiveSetRecord::from_specs("a", "t", {c}, {}).objective_set_hash);

  // An empty list is valid and still gets a full-length hash, so an id can be formed for it.
  auto empty = ObjectiveSetRecord::from_specs("x", "t", {}, Json::object());
  EXPECT_TRUE(empty.objectives.empty());
  EXPECT_EQ(empty.objective_set_hash.size(), 64u);
}

TEST(ObjectiveSet, ReadsBackFromValueAndText) {
  auto set = ObjectiveSetRecord::from_specs("a", "per_example", {spec_named("a")}, Json{{"m", 1}});
  auto from_value = ObjectiveSetRecord::from_value(set.to_json());
  ASSERT_TRUE(from_value.ok());
  EXPECT_TRUE(*from_value == set);
  auto from_text = ObjectiveSetRecord::from_json_text(json::write_compact(set.to_json()));
  ASSERT_TRUE(from_text.ok()) << from_text.error().to_string();
  EXPECT_TRUE(*from_text == set);

  // As with a spec, the trailing metadata may be left out of the array form: six of the seven
  // elements are enough.
  Json six = Json::array({"v", "id", "h", "sel", "t", Json::array()});
  auto short_form = ObjectiveSetRecord::from_value(six);
  ASSERT_TRUE(short_form.ok());
  EXPECT_TRUE(short_form->metadata.empty());
  auto too_short = ObjectiveSetRecord::from_value(Json::array({"v"}));
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().to_string(),
            "json error: invalid length 1, expected struct ObjectiveSetRecord with 7 elements");
  // Absent metadata reads as empty, but an explicit null is rejected; the two are not
  // interchangeable for this reader.
  Json null_metadata = set.to_json();
  null_metadata["metadata"] = nullptr;
  EXPECT_FALSE(ObjectiveSetRecord::from_value(null_metadata).ok());
}

// With no explicit scores, the frame's reward of 0.75 becomes a single score for the objective
// "outcome_reward". Its objective_id equals the one pinned in the first spec test, since name and
// source are the same.
TEST(ScoreRecords, FallbackScoreAndIds) {
  auto derived = SensorScoreRecords::from_frame_view(frame());
  ASSERT_EQ(derived.objectives.size(), 1u);
  ASSERT_EQ(derived.scores.size(), 1u);
  const auto& record = derived.scores[0];
  EXPECT_EQ(record.objective, "outcome_reward");
  EXPECT_EQ(record.source, "sensor_frame.reward");
  EXPECT_EQ(record.objective_id, "objective_d23d0d8d729ff942");
  EXPECT_EQ(record.value, 0.75);
  EXPECT_FALSE(record.rationale.has_value());

  // Example, split, reward and rollout all change while the candidate and sensor frame stay, and
  // the score id must not move. Changing the candidate next must move it.
  auto changed = frame();
  changed.example_id = "other";
  changed.split = "heldout";
  changed.reward = 0.1;
  changed.rollout_id.reset();
  EXPECT_EQ(SensorScoreRecords::from_frame_view(changed).scores[0].score_id, record.score_id);
  changed.candidate_id = "other";
  EXPECT_NE(SensorScoreRecords::from_frame_view(changed).scores[0].score_id, record.score_id);

  auto two = frame();
  // Objectives are deduplicated but scores are not: acc/x appears twice, giving two objectives and
  // three scores. The first two share a score_id despite values 1 and 2, so score_id alone does
  // not tell the rows of a frame apart. No fallback reward score is added either.
  two.objective_scores = {score("acc", "x", 1), score("acc", "x", 2), score("acc", "y", 3)};
  auto both = SensorScoreRecords::from_frame_view(two);
  EXPECT_EQ(both.objectives.size(), 2u);
  ASSERT_EQ(both.scores.size(), 3u);
  EXPECT_EQ(both.scores[0].score_id, both.scores[1].score_id);
  EXPECT_NE(both.scores[0].score_id, both.scores[2].score_id);
}

// An unset rollout_id is written as an explicit null, and the round trip is compared as text, so
// key order and number format must survive too.
TEST(ScoreRecords, WritesAndReadsBack) {
  auto record = SensorScoreRecords::from_frame_view(frame()).scores[0];
  record.rollout_id.reset();
  const std::string text = json::write_compact(record.to_json());
  EXPECT_NE(text.find(R"("rollout_id":null)"), std::string::npos);
  auto back = ScoreRecord::from_json_text(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(json::write_compact(back->to_json()), text);

  // JSON has no NaN, so the writer emits null, and the reader refuses null for the required value.
  // A record with a NaN value can therefore be written but not read back.
  record.value = std::numeric_limits<double>::quiet_NaN();
  const std::string nan_text = json::write_compact(record.to_json());
  EXPECT_NE(nan_text.find(R"("value":null)"), std::string::npos);
  EXPECT_FALSE(ScoreRecord::from_json_text(nan_text).ok());
  auto empty = ScoreRecord::from_json_text("{}");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().to_string().find("missing field `schema_version`"), std::string::npos);
}

TEST(ScoreRecords, ReaderShapes) {
  // Holds the fields an object must have. The optional rollout_id, rationale and metadata are left
  // out, so the cases can append to this text.
  const std::string required =
      R"("schema_version":"v2","score_id":"s","objective_id":"o","objective":"acc",)"
      R"("candidate_id":"c","sensor_frame_id":"f","example_id":"e","task_id":"t","split":"sp",)"
      R"("evaluation_stage":"st","source":"src","value":1)";
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  // In array form the first 13 elements, up to value, are required, and rationale and metadata may
  // be dropped from the end. A sixteenth element is reported as trailing characters, unlike the
  // wording from_value uses for a spec. The duplicate key case needs text input, since a parsed
  // JSON object holds each key once.
  const Case cases[] = {
      {"{" + required + "}", nullptr},
      {"{" + required + R"(,"note":{"x":[1]}})", nullptr},
      {R"(["v2","s","o","acc","c","f",null,"e","t","sp","st","src",1])", nullptr},
      {R"(["v2","s","o","acc","c","f",null,"e","t","sp","st","src",1,null,{}])", nullptr},
      // The array holds rollout_id even when null: six elements are six, not seven.
      {R"(["v2","s","o","acc","c","f"])",
       "json error: invalid length 6, expected struct ScoreRecord with 15 elements"},
      {R"(["v2","s","o","acc","c","f",null,"e","t","sp","st","src"])",
       "json error: invalid length 12, expected struct ScoreRecord with 15 elements"},
      {R"(["v2","s","o","acc","c","f",null,"e","t","sp","st","src",1,null,{},0])",
       "json error: trailing characters"},
      {"{" + required + R"(,"value":2})", "json error: duplicate field `value`"},
      {"{" + required + R"(,"metadata":null})", "json error: invalid type: null, expected a map"},
      {"5", "json error: invalid type: integer `5`, expected struct ScoreRecord"},
  };
  for (const auto& c : cases) {
    auto read = ScoreRecord::from_json_text(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().to_string();
      EXPECT_EQ(read->schema_version, "v2");
      EXPECT_FALSE(read->rollout_id.has_value());
      EXPECT_FALSE(read->rationale.has_value());
      EXPECT_TRUE(read->metadata.empty());
      EXPECT_EQ(read->value, 1.0);
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      // Compares just the beginning of the message, so whatever the text reader adds after it does
      // not matter here.
      EXPECT_EQ(read.error().to_string().substr(0, std::string(c.error).size()), c.error)
          << read.error().to_string();
    }
  }
}

// The frame has both a reward of 0.5 and an explicit score of 0.25. The explicit score wins, and
// the reward adds no record of its own.
TEST(ScoreRecords, BuildFromSensorFrame) {
  sensors::SensorFrame frame;
  frame.candidate_id = "cand";
  frame.sensor_frame_id = "sensor_1";
  frame.example_id = "ex";
  frame.task_id = "task";
  frame.split = "train";
  frame.evaluation_stage = "full";
  frame.reward = 0.5;
  frame.objective_scores = {score("acc", "container.reward_info", 0.25)};
  auto derived = SensorScoreRecords::from_sensor_frame(frame);
  ASSERT_EQ(derived.scores.size(), 1u);
  EXPECT_EQ(derived.scores[0].value, 0.25);
  EXPECT_EQ(derived.scores[0].task_id, "task");
  EXPECT_TRUE(json::write_compact(derived.scores[0].to_json()).find(R"("rollout_id":null)") !=
              std::string::npos);
  // Building one record directly must give the same id as building the whole frame, so the two
  // routes can be mixed.
  auto single = ScoreRecord::from_sensor_frame(frame, derived.objectives[0], frame.objective_scores[0]);
  EXPECT_EQ(single.score_id, derived.scores[0].score_id);
}

TEST(ScoreVector, MeansCoverageAndStatus) {
  auto set = ObjectiveSetRecord::from_specs("acc", "per_example",
                                            {spec_named("acc"), spec_named("len")}, {});
  // With no scores at all, every objective of the set is missing and both means stay unset rather
  // than becoming zero.
  auto empty = ScoreVectorRecord::from_scores(set, "c", "train", "full", {}, Json::object());
  EXPECT_EQ(empty.status, "empty");
  EXPECT_EQ(empty.missing_objectives, (std::vector<std::string>{"acc", "len"}));
  EXPECT_FALSE(empty.selection_score.has_value());
  EXPECT_FALSE(empty.mean_reward.has_value());

  // Leaves objective_id at its default, so these records are matched to the set by objective name.
  auto make = [&](std::string objective, double value, std::string example) {
    ScoreRecord record;
    record.objective = std::move(objective);
    record.value = value;
    record.example_id = example;
    record.task_id = example;
    return record;
  };
  // The mean for acc is (1 + 2 + 4) / 3 = 7/3. The score for "other", which is not in the set,
  // still counts towards score_count but appears in neither the covered nor the missing list.
  auto vector = ScoreVectorRecord::from_scores(
      set, "c", "train", "full",
      {make("acc", 1, "ex2"), make("acc", 2, "ex10"), make("acc", 4, "ex2"), make("other", 1, "ex2")},
      Json::object());
  EXPECT_EQ(vector.status, "partial");
  EXPECT_EQ(vector.score_count, 4u);
  EXPECT_EQ(json::write_compact(vector.objective_values["acc"]), "2.3333333333333335");
  EXPECT_EQ(vector.covered_objectives, std::vector<std::string>{"acc"});
  EXPECT_EQ(vector.missing_objectives, std::vector<std::string>{"len"});
  // Example ids are deduplicated and sorted as text, which puts "ex10" before "ex2".
  EXPECT_EQ(vector.example_ids, (std::vector<std::string>{"ex10", "ex2"}));
  EXPECT_EQ(vector.selection_score, 7.0 / 3.0);
  // There are no outcome_reward scores here, so the mean reward takes the selection score, which
  // is the mean of the set's selection objective, acc.
  EXPECT_EQ(vector.mean_reward, vector.selection_score);
  // The id does not depend on the scores, so a vector recomputed with more scores for the same
  // set, candidate, split and stage keeps its id.
  EXPECT_EQ(vector.score_vector_id, empty.score_vector_id);

  // A NaN score still covers its objective, so the status is "complete" although the stored mean
  // is null. As acc is the selection objective, no selection score results; len does not stand in
  // for it.
  auto with_nan = ScoreVectorRecord::from_scores(
      set, "c", "train", "full",
      {make("acc", std::nan(""), "e"), make("len", 1, "e")}, Json::object());
  EXPECT_EQ(with_nan.status, "complete");
  EXPECT_TRUE(with_nan.objective_values["acc"].is_null());
  EXPECT_FALSE(with_nan.selection_score.has_value());

  // A NaN outcome reward leaves the mean reward to the selection score.
  auto reward_set = ObjectiveSetRecord::from_specs(
      "acc", "t", {spec_named("acc"), spec_named("outcome_reward")}, {});
  auto nan_reward = ScoreVectorRecord::from_scores(
      reward_set, "c", "train", "full",
      {make("outcome_reward", std::nan(""), "e"), make("acc", 0.5, "e")}, Json::object());
  EXPECT_EQ(nan_reward.covered_objectives, (std::vector<std::string>{"acc", "outcome_reward"}));
  EXPECT_EQ(nan_reward.mean_reward, 0.5);
  EXPECT_EQ(json::write_compact(nan_reward.to_json()["objective_values"]),
            R"({"acc":0.5,"outcome_reward":null})");

  auto no_objectives = ObjectiveSetRecord::from_specs("acc", "t", {}, {});
  // Nothing can be missing from a set without objectives, so the vector is complete even though
  // its one score matches nothing.
  EXPECT_EQ(ScoreVectorRecord::from_scores(no_objectives, "c", "s", "e", {make("acc", 1, "e")}, {})
                .status,
            "complete");

  ScoreVectorRecord probe;
  // The lookup gives a value for numbers only, turning the integer 3 into 3.0. A null, a string
  // and an absent key all give no value, so callers cannot tell these apart by it.
  probe.objective_values = Json{{"i", 3}, {"n", nullptr}, {"s", "x"}};
  EXPECT_EQ(probe.objective_value("i"), 3.0);
  EXPECT_FALSE(probe.objective_value("n").has_value());
  EXPECT_FALSE(probe.objective_value("s").has_value());
  EXPECT_FALSE(probe.objective_value("absent").has_value());
}

TEST(Pareto, ClassifiesUnderBothDirections) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> objectives;  // name, direction
    Json challenger;
    Json incumbent;
    const char* result;
  };
  // Differences up to and including this size count as equal: eps against 0.0 is a tie, while 4 *
  // eps is a win.
  const double eps = 2.220446049250313e-16;
  // An objective counts only when both sides have a number. With a at 1 against 0 and b null
  // against 1, b is skipped and a alone decides for the challenger. One win and one loss give
  // "mixed", and no comparable objective gives "incomparable", which differs from "tie".
  const Case cases[] = {
      {"no objectives", {}, Json::object(), Json::object(), "incomparable"},
      {"maximize better", {{"a", "maximize"}}, Json{{"a", 0.8}}, Json{{"a", 0.6}},
       "challenger_dominates"},
      {"minimize worse", {{"a", "minimize"}}, Json{{"a", 0.8}}, Json{{"a", 0.6}},
       "incumbent_dominates"},
      {"shouty lower", {{"a", "  LOWER_IS_BETTER "}}, Json{{"a", 0.5}}, Json{{"a", 0.6}},
       "challenger_dominates"},
      {"max word", {{"a", "max"}}, Json{{"a", 0.5}}, Json{{"a", 0.6}}, "incumbent_dominates"},
      {"tie", {{"a", ""}, {"b", "min"}}, Json{{"a", 1}, {"b", 2}}, Json{{"a", 1.0}, {"b", 2.0}},
       "tie"},
      {"exact tolerance is equal", {{"a", "max"}}, Json{{"a", eps}}, Json{{"a", 0.0}}, "tie"},
      {"past tolerance", {{"a", "max"}}, Json{{"a", 4 * eps}}, Json{{"a", 0.0}},
       "challenger_dominates"},
      {"mixed", {{"a", "max"}, {"b", "max"}}, Json{{"a", 1}, {"b", 0}}, Json{{"a", 0}, {"b", 1}},
       "mixed"},
      {"better and missing", {{"a", "max"}, {"b", "max"}}, Json{{"a", 1}, {"b", nullptr}},
       Json{{"a", 0}, {"b", 1}}, "challenger_dominates"},
      {"all missing", {{"a", "max"}}, Json{{"a", "x"}}, Json{{"a", 1}}, "incomparable"},
  };
  for (const auto& c : cases) {
    std::vector<ObjectiveSpec> specs;
    for (const auto& [name, direction] : c.objectives) specs.push_back(spec_named(name, direction));
    auto set = ObjectiveSetRecord::from_specs("a", "per_objective", specs, {});
    auto challenger = vector_with(set, "c1", c.challenger);
    auto incumbent = vector_with(set, "c2", c.incumbent);
    auto record = ParetoComparisonRecord::from_vectors(set, "per_objective", "train", "full",
                                                       challenger, incumbent, Json::object());
    EXPECT_EQ(record.result, c.result) << c.name;
    // Swapping the sides must turn each better objective into a worse one, also under minimize and
    // at the tolerance. The ids must differ, because the roles of challenger and incumbent are
    // part of the id.
    auto swapped = ParetoComparisonRecord::from_vectors(set, "per_objective", "train", "full",
                                                        incumbent, challenger, Json::object());
    EXPECT_EQ(record.dominance["better_objectives"], swapped.dominance["worse_objectives"]) << c.name;
    EXPECT_NE(record.pareto_comparison_id, swapped.pareto_comparison_id);
  }
}

TEST(Pareto, RecordFieldsAndStableId) {
  auto set = ObjectiveSetRecord::from_specs("a", "per_objective", {spec_named("a")}, {});
  auto challenger = vector_with(set, "c1", Json{{"a", 1}});
  // Only the incumbent gets a selection score, so the checks below see both the null and the
  // number in the dominance data. Both values are 1, so the score of 0.5 does not break the tie.
  auto incumbent = vector_with(set, "c2", Json{{"a", 1}}, 0.5);
  auto record = ParetoComparisonRecord::from_vectors(set, "per_objective", "train", "full",
                                                     challenger, incumbent, Json::object());
  EXPECT_EQ(record.rationale, "challenger and incumbent tie on comparable objectives");
  EXPECT_TRUE(record.dominance["challenger_selection_score"].is_null());
  EXPECT_EQ(record.dominance["incumbent_selection_score"], 0.5);
  // Raising a from 1 to 9 would turn the tie into a win, yet the comparison id stays the same: it
  // names what is compared, not the outcome. The next check shows that the split does belong to
  // it.
  auto rescored = vector_with(set, "c1", Json{{"a", 9}});
  EXPECT_EQ(ParetoComparisonRecord::from_vectors(set, "per_objective", "train", "full", rescored,
                                                 incumbent, Json::object())
                .pareto_comparison_id,
            record.pareto_comparison_id);
  EXPECT_NE(ParetoComparisonRecord::from_vectors(set, "per_objective", "heldout", "full",
                                                 challenger, incumbent, Json::object())
                .pareto_comparison_id,
            record.pareto_comparison_id);
  // Pins which key is written first without fixing the rest of the output.
  EXPECT_EQ(json::write_compact(record.to_json()).substr(0, 24), R"({"challenger_candidate_i)");
}

}  // namespace
}  // namespace quarn_optimizer_platform::scores
