/*
 * Checks the JSON documents a proposer reads about a run, from rollout rows and examples to
 * failure summary, repair hints, reflective frames and metadata. SetUp builds one small run,
 * input() turns it into the argument of the read models, and each result is compared with counts
 * worked out from that run. Some documents feed others: the examples go into both the failure
 * summary and the repair hints. The last fixture test writes the workspace to disk and finds the
 * same numbers there. Changing a frame or score in SetUp therefore shifts the expectations of
 * several tests.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/codex_app_server.hpp"
#include "support/outcome.hpp"
#include "support/proposer_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace cas = quarn_gepa::codex_app_server;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::sensors::SensorFrame;
using quarn_test::read_file;
using quarn_test::ScratchDir;

// The task id is derived from the example id, so "ex-1" gives "task-ex-1", the form the task_ids
// lists in VisibilityRule must use to match. The rollout id stays unset, which ReflectiveFrames
// relies on. Split and status are fixed here; a test that needs another split overwrites it
// afterwards.
SensorFrame frame(std::string id, std::string example, std::string stage, double reward) {
  SensorFrame value;
  value.sensor_frame_id = std::move(id);
  value.example_id = example;
  value.task_id = "task-" + example;
  value.split = "train";
  value.evaluation_stage = std::move(stage);
  value.reward = reward;
  value.status = "completed";
  value.usage = Json{{"model", "policy-m"}};
  return value;
}

// Labels go under summary and the input text under task_payload.example, the places the read
// models take expected, prediction and text from. The outcome reward is 0.0 even for the winning
// frame, so wins and losses must come from the reward on the frame itself.
Json trace(std::string expected, std::string prediction, std::string text) {
  return Json{{"summary", {{"expected", expected}, {"prediction", prediction}}},
              {"task_payload", {{"example", {{"text", text}}}}},
              {"outcome", {{"reward", 0.0}}}};
}

// Keys come back in the object's own sorted order, which is why the expected lists in the tests
// stand in alphabetical order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A run of three candidates: the seed parent with two reflection frames, a
// child with a minibatch frame and a held-out frame, and a child without
// frames but with train scores.
class ReadModels : public ::testing::Test {
 protected:
  // Frame sf-b is stored before sf-a on purpose: rollouts keep the stored order while examples and
  // reflective frames are sorted, and only an unsorted start tells the two apart.
  void SetUp() override {
    fixture.read_models = cas::default_proposer_read_models();
    // With this split name a frame of split "test" is hidden whatever its stage; VisibilityRule
    // has a row for it.
    fixture.config.taskset.heldout_split = "test";
    auto& seed = fixture.candidates[0];
    SensorFrame lost = frame("sf-b", "ex-2", "reflection", 0.0);
    lost.metadata["rollout_trace"] = trace("hardware", "billing", "printer on fire");
    // The fourth member is the count that the confidence table in ReflectiveFrames varies. Here it
    // is 0 with 3 and 1 before it, and this frame still reaches a confidence of 0.85.
    lost.trace_digest = quarn_optimizer_platform::sensors::TraceDigest{"abc", 3, 1, 0, {}};
    SensorFrame won = frame("sf-a", "ex-1", "reflection", 1.0);
    won.metadata["rollout_trace"] = trace("billing", "billing", "refund please");
    seed.sensor_frames = {lost, won};
    // The assignment has to follow the filling of seed.sensor_frames, or the parent would hold no
    // frames. The reference seed is not used after this, since the later push_back calls may move
    // the elements it refers to.
    fixture.parent = seed;

    quarn_gepa::engine::CandidateRecord child;
    child.candidate_id = "cand-b";
    child.parent_id = "seed";
    child.status = "registered";
    SensorFrame mini = frame("sf-c", "ex-2", "candidate_minibatch", 0.5);
    // Same expected label as the seed's loss but another prediction, so the pair "hardware ->
    // other" shows whether a document counts children as well as the parent.
    mini.metadata["rollout_trace"] = trace("hardware", "other", "printer on fire");
    // The split is still "train" here, so it is the stage alone that keeps this frame out of the
    // documents.
    SensorFrame held = frame("sf-d", "ex-9", "heldout", 1.0);
    child.sensor_frames = {mini, held};

    quarn_gepa::engine::CandidateRecord scored;
    scored.candidate_id = "cand-a";
    scored.parent_id = "seed";
    scored.status = "full_train_evaluated";
    // Without frames, these scores are the source of the candidate's rows: two rows with status
    // "score_only", one win at 1.0 and one loss at 0.25.
    scored.train_scores = {{"ex-1", "task-ex-1", 1.0}, {"ex-3", "task-ex-3", 0.25}};
    // Repeats a score already in the train scores and must not add a row; the rollout total stays
    // at five, two for the seed, one for cand-b and two here.
    scored.minibatch_scores = {{"ex-1", "task-ex-1", 1.0}};
    fixture.candidates.push_back(child);
    fixture.candidates.push_back(scored);
  }

  // Builds a new input on each call, so a test changes the fixture first and calls this
  // afterwards.
  cas::CodexProposerInput input() const { return fixture.input(workspace()); }
  // Lies two levels below the scratch directory, which makes the scratch directory the run
  // directory: rollout trace files are looked up there, and the metadata reports it as
  // workspace_root.
  fs::path workspace() const { return dir.path() / "proposer_workspaces" / "generation_003"; }

  ScratchDir dir;
  quarn_test::ProposerFixture fixture;
};

TEST_F(ReadModels, VisibilityRule) {
  struct Case {
    const char* name;
    const char* stage;
    const char* split;
    Json pools;
    bool visible;
  };
  // The frame under test has task id "task-ex-1". A task_ids list holding that id keeps it
  // visible, even with the number 7 beside it, and a list with just "t9" hides it. When task_ids
  // is a plain string instead of a list there is no filter, so the frame stays visible. Null pools
  // filter nothing either.
  const Case kCases[] = {
      {"reflection", "reflection", "train", Json(), true},
      {"heldout stage", "heldout", "train", Json(), false},
      {"heldout split", "seed_full_train", "test", Json(), false},
      {"full train stage", "candidate_full_train", "train", Json(), false},
      {"parent reference", "parent_minibatch_reference", "train", Json(), true},
      {"task ids keep t1", "reflection", "train", Json{{"reflection", {{"task_ids", {"task-ex-1", 7}}}}}, true},
      {"task ids drop others", "reflection", "train", Json{{"reflection", {{"task_ids", {"t9"}}}}}, false},
      {"task ids not a list", "reflection", "train", Json{{"reflection", {{"task_ids", "t9"}}}}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto value = input();
    value.task_pool_rows = c.pools;
    SensorFrame candidate = frame("sf", "ex-1", c.stage, 1.0);
    candidate.split = c.split;
    EXPECT_EQ(cas::proposer_visible_frame(value, candidate), c.visible);
  }
}

TEST_F(ReadModels, RolloutTraceFallsBackToTheRunDirectoryFile) {
  // The id is padded with blanks while the file below is named sf-x.json, so the lookup has to
  // trim the id.
  SensorFrame stub = frame(" sf-x ", "ex-1", "reflection", 0.0);
  stub.metadata["rollout_trace"] = Json{{"outcome", {{"reward", 0}}}};
  // The embedded trace has an outcome but no summary, which makes it incomplete. No file exists
  // yet, so the embedded trace is returned as it is.
  EXPECT_EQ(cas::frame_rollout_trace(workspace(), stub), stub.metadata["rollout_trace"]);

  fs::create_directories(dir.path() / "rollout_traces");
  std::ofstream(dir.path() / "rollout_traces" / "sf-x.json") << R"({"summary": {"expected": "B"}})";
  EXPECT_EQ(cas::frame_rollout_trace(workspace(), stub), (Json{{"summary", {{"expected", "B"}}}}));

  SensorFrame complete = stub;
  // A summary is enough for the embedded trace to win over the file, even when its expected label
  // is empty.
  complete.metadata["rollout_trace"] = Json{{"summary", {{"expected", ""}}}};
  EXPECT_EQ(cas::frame_rollout_trace(workspace(), complete), complete.metadata["rollout_trace"]);

  SensorFrame blank = stub;
  // An id that is blank after trimming names no file, so the result is the embedded trace although
  // sf-x.json still exists.
  blank.sensor_frame_id = "  ";
  EXPECT_EQ(cas::frame_rollout_trace(workspace(), blank), stub.metadata["rollout_trace"]);
}

TEST_F(ReadModels, RolloutsAndExamples) {
  const Json rollouts = cas::rollouts_read_model(input());
  // Seed: two frames in stored order; cand-b: one visible frame; cand-a: two score-only rows.
  ASSERT_EQ(rollouts.size(), 5u);
  EXPECT_EQ(rollouts[0]["example_id"], "ex-2");
  EXPECT_EQ(rollouts[0]["expected"], "hardware");
  EXPECT_EQ(rollouts[0]["trace_refs"], Json::array({"trace_sha256:abc"}));
  EXPECT_EQ(rollouts[0]["policy_model"], "policy-m");
  // Pins the number of columns in a row; adding or removing a field has to change this count.
  EXPECT_EQ(keys_of(rollouts[0]).size(), 20u);
  EXPECT_EQ(rollouts[3]["status"], "score_only");
  EXPECT_EQ(rollouts[3]["evaluation_stage"], "train_score");

  const Json examples = cas::proposer_examples_read_model(input());
  ASSERT_EQ(examples.size(), 5u);
  std::vector<std::string> order;
  for (const Json& row : examples) {
    order.push_back(row["candidate_id"].get<std::string>() + "/" + row["example_id"].get<std::string>());
  }
  // Rows are ordered by candidate id and then example id, unlike the rollouts. The parent's rows
  // therefore land at index 3 and 4, and cand-a's win and loss at 0 and 1.
  EXPECT_EQ(order, (std::vector<std::string>{"cand-a/ex-1", "cand-a/ex-3", "cand-b/ex-2", "seed/ex-1", "seed/ex-2"}));
  EXPECT_EQ(examples[3]["is_parent"], true);
  EXPECT_EQ(examples[0]["is_parent"], false);
  EXPECT_EQ(examples[0]["success_status"], "success");
  EXPECT_EQ(examples[1]["success_status"], "failure");
  // A score-only row has no usage to name a model, so the configured policy model fills in; a row
  // made from a frame reports the frame's own "policy-m".
  EXPECT_EQ(examples[0]["policy_model"], fixture.config.policy.model);
  EXPECT_EQ(examples[4]["text"], "printer on fire");
  EXPECT_EQ(examples[4]["schema_version"], "gepa_proposer_example.v1");

  // An empty row still yields the full set of keys. Missing values become null, except is_parent,
  // which becomes false, and the two reference lists, which become empty arrays.
  const Json compact = cas::proposer_example_compact(Json::object());
  EXPECT_EQ(compact, (Json{{"artifact_refs", Json::array()}, {"candidate_id", nullptr}, {"candidate_status", nullptr},
                           {"evaluation_stage", nullptr}, {"example_id", nullptr}, {"expected", nullptr},
                           {"is_parent", false}, {"policy_model", nullptr}, {"prediction", nullptr},
                           {"reward", nullptr}, {"seed", nullptr}, {"text", nullptr}, {"trace_refs", Json::array()}}));

  auto filtered = input();
  // No task id equals "ex-3", the score row's being "task-ex-3", so the one row left was matched
  // by its example id. The frames and the ex-1 score drop out.
  filtered.task_pool_rows = Json{{"reflection", {{"task_ids", {"ex-3"}}}}};
  const Json only = cas::proposer_examples_read_model(filtered);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["example_id"], "ex-3");
}

TEST(AnswerShapes, BucketsAndKeys) {
  struct Case {
    const char* value;
    const char* shape;
  };
  // Yes and no match in any case and with blanks around them, but not with a full stop or a
  // further word. A digit decides before a capital letter does, as in "Flight 370 departed". Eight
  // words already make a long clause, even with a leading capital; five make a clause and two a
  // short phrase. The bytes c3 89 are a capital E with an acute accent in UTF-8, so capitals
  // beyond ASCII count too.
  const Case kCases[] = {
      {" Yes ", "yes/no answer"},
      {"NO", "yes/no answer"},
      {"Yes.", "proper-name/title answer"},
      {"yes please", "short phrase/category answer"},
      {"", "empty answer"},
      {"   ", "empty answer"},
      {"Flight 370 departed", "date/number answer"},
      {"2019-05-01", "date/number answer"},
      {"one two three four five six seven eight nine", "long clause answer"},
      {"One two three four five six seven eight", "long clause answer"},
      {"Paris", "proper-name/title answer"},
      {"\xc3\x89mile Zola", "proper-name/title answer"},
      {"the card did not arrive", "clause answer"},
      {"card arrival", "short phrase/category answer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(cas::answer_value_bucket(c.value), c.shape);
  }
  EXPECT_EQ(cas::abstract_target_confusion_key("Paris", ""),
            "proper-name/title answer expected -> empty answer prediction");

  // Higher counts come first, and equal counts go by key: c with 5, then a before b with 2 each.
  EXPECT_EQ(cas::top_count_pairs({{"b", 2}, {"a", 2}, {"c", 5}}),
            (Json::array({Json{{"count", 5}, {"key", "c"}}, Json{{"count", 2}, {"key", "a"}},
                          Json{{"count", 2}, {"key", "b"}}})));
  // Forty-one keys of equal count exceed the limit by one, so one pair is dropped.
  std::map<std::string, std::uint64_t> many;
  for (int i = 0; i < 41; ++i) many["k" + std::to_string(100 + i)] = 1;
  EXPECT_EQ(cas::top_count_pairs(many).size(), 40u);

  // The count goes on past the limit on listed examples: ten records give count 10 with eight
  // example ids. The one candidate id recorded ten times is listed once. Conversion takes the
  // cluster as an rvalue, so it is not used again.
  cas::ProposerConfusionCluster cluster;
  for (int i = 0; i < 10; ++i) cluster.record("ex-" + std::to_string(i), std::string("c"));
  const Json json = std::move(cluster).into_json();
  EXPECT_EQ(json["count"], 10);
  EXPECT_EQ(json["example_ids"].size(), 8u);
  EXPECT_EQ(json["candidate_ids"], Json::array({"c"}));
}

TEST_F(ReadModels, FailureSummaryAndRepairHints) {
  const Json examples = cas::proposer_examples_read_model(input());
  const Json summary = cas::proposer_failure_summary_read_model(input(), examples);
  EXPECT_EQ(keys_of(summary),
            (std::vector<std::string>{"candidate_outcomes", "instructions", "label_confusions",
                                      "literal_example_policy", "loss_count", "loss_labels", "losses",
                                      "parent_candidate_id", "schema_version", "target_modules", "win_count",
                                      "win_labels", "wins"}));
  // A partial reward is a loss: 0.0 from the seed, 0.5 from cand-b and 0.25 from cand-a make
  // three, against the two rows with reward 1.0.
  EXPECT_EQ(summary["loss_count"], 3);
  EXPECT_EQ(summary["win_count"], 2);
  // The score-only loss has neither label, which leaves just the arrow. All three confusions have
  // count 1, and the leading blank sorts before "hardware", so this one comes first.
  EXPECT_EQ(summary["label_confusions"][0], (Json{{"count", 1}, {"key", " -> "}}));
  // The average is (1.0 + 0.25) / 2 = 0.625.
  EXPECT_EQ(summary["candidate_outcomes"][0],
            (Json{{"average_reward", 0.625}, {"candidate_id", "cand-a"}, {"losses", 1}, {"rollouts", 2}, {"wins", 1}}));

  // Examples that are not an array count as no rows, without an error.
  const Json empty = cas::proposer_failure_summary_read_model(input(), Json::object());
  EXPECT_EQ(empty["loss_count"], 0);
  EXPECT_TRUE(empty["candidate_outcomes"].empty());

  // A free-text output space sets the literal policy to forbid, and labels are then replaced by
  // their answer shapes. The row has neither label, yet both sides come out as a short phrase, not
  // as an empty answer.
  quarn_test::ProposerFixture forbid_fixture(Json{{"task_info", {{"output_space", {{"kind", "free text"}}}}}});
  const Json forbidden = cas::proposer_failure_summary_read_model(
      forbid_fixture.input("/w"), Json::array({Json{{"reward", 0}}}));
  EXPECT_EQ(forbidden["label_confusions"][0]["key"],
            "short phrase/category answer expected -> short phrase/category answer prediction");
  EXPECT_EQ(forbidden["loss_labels"][0]["key"], "short phrase/category answer");

  const Json hints = cas::proposer_repair_hints_read_model(input(), examples);
  EXPECT_EQ(hints["schema_version"], "gepa_proposer_repair_hints.v1");
  // Guards and losses are taken from the parent's rows alone: one win and one loss, although the
  // examples hold two wins and three losses.
  EXPECT_EQ(hints["guard_win_examples"].size(), 1u);
  EXPECT_EQ(hints["parent_loss_examples"].size(), 1u);
  // The example row itself carries the text "printer on fire"; the hint leaves it out.
  EXPECT_FALSE(hints["parent_loss_examples"][0].contains("text"));
  // One cluster, because cand-b's "hardware -> other" is not a loss of the parent.
  EXPECT_EQ(hints["label_confusion_clusters"].size(), 1u);
  EXPECT_EQ(hints["label_confusion_clusters"][0]["expected_label"], "hardware");
  EXPECT_EQ(hints["label_confusion_clusters"][0]["observed_prediction"], "billing");
  EXPECT_EQ(hints["proposal_guidance"].size(), 7u);

  // Fifty parent losses with the same label pair run into two limits: 40 listed examples and 8
  // example ids in a cluster. The cluster's count is not cut and stays at 50.
  Json many = Json::array();
  for (int i = 0; i < 50; ++i) {
    many.push_back(Json{{"is_parent", true}, {"reward", 0}, {"expected", "a"}, {"prediction", "b"},
                        {"example_id", "e" + std::to_string(i)}});
  }
  // Here is_parent is text instead of a boolean and the labels are missing; the first cluster
  // still counts just the fifty rows above.
  many.push_back(Json{{"is_parent", "true"}, {"reward", 0}});
  const Json capped = cas::proposer_repair_hints_read_model(input(), many);
  EXPECT_EQ(capped["parent_loss_examples"].size(), 40u);
  EXPECT_EQ(capped["label_confusion_clusters"][0]["count"], 50);
  EXPECT_EQ(capped["label_confusion_clusters"][0]["example_ids"].size(), 8u);
}

TEST_F(ReadModels, ReflectiveFrames) {
  const Json document = cas::reflective_frames_read_model(input());
  EXPECT_EQ(document["schema_version"], "gepa_reflective_frame.v1");
  ASSERT_EQ(document["frame_count"], 3);
  // The id joins a fixed prefix, the candidate id and the sensor frame id, and the frames are
  // sorted by it. So cand-b comes before seed, and the seed's sf-a before its sf-b, the reverse of
  // the stored order.
  EXPECT_EQ(document["frames"][0]["frame_id"], "reflect:quarn_gepa.v1:cand-b:sf-c");
  EXPECT_EQ(document["frames"][1]["frame_id"], "reflect:quarn_gepa.v1:seed:sf-a");
  const Json& lost = document["frames"][2];
  // A missing rollout id is null at the top of the frame but an empty string inside the evidence.
  EXPECT_TRUE(lost["rollout_id"].is_null());
  EXPECT_EQ(lost["evidence"]["rollout_id"], "");
  EXPECT_EQ(lost["evidence"]["subject"]["rollout_id"], "");
  EXPECT_EQ(lost["evidence"]["confidence"], 0.85);
  EXPECT_EQ(lost["evidence"]["sensors"]["trace_digest"]["sha256"], "abc");
  EXPECT_EQ(lost["component_id"], "system");
  EXPECT_EQ(keys_of(lost["evidence"]).size(), 20u);

  struct Case {
    const char* name;
    bool failure;
    std::uint64_t calls;
    bool side_info;
    double confidence;
  };
  // A failure decides first: with calls and side information also present the confidence is still
  // 0.55. Otherwise calls give 0.85, side information 0.7 and neither 0.35. An empty object is
  // enough to count as side information.
  const Case kCases[] = {
      {"failure", true, 1, true, 0.55},
      {"calls", false, 1, false, 0.85},
      {"side info", false, 0, true, 0.7},
      {"nothing", false, 0, false, 0.35},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SensorFrame value = frame("sf", "ex", "reflection", 0.0);
    value.trace_digest = quarn_optimizer_platform::sensors::TraceDigest{"d", 0, 0, c.calls, {}};
    if (c.failure) {
      value.failure = quarn_optimizer_platform::failures::FailurePayload{};
    }
    if (c.side_info) value.actionable_side_info = Json::object();
    EXPECT_EQ(cas::reflective_frame_value(input(), fixture.parent, value)["evidence"]["confidence"], c.confidence);
  }
}

// More visible frames than the document keeps: the kept ones are the first
// by frame id, frames of one id in the order the candidates hold them, and
// not the first met.
TEST_F(ReadModels, ReflectiveFramesKeepTheFirstByIdOfAllVisible) {
  quarn_gepa::engine::CandidateRecord late;
  late.candidate_id = "cand-z";
  late.status = "registered";
  // Met first, but after every other frame by id.
  for (int i = 0; i < 85; ++i) {
    late.sensor_frames.push_back(frame("sf-" + std::to_string(100 + i), "ex-1", "reflection", 0.0));
  }
  quarn_gepa::engine::CandidateRecord early;
  early.candidate_id = "cand-0";
  early.status = "registered";
  // Added in falling order, so neither the order of the candidates nor that of the frames matches
  // the order by id. The numbers all have three digits, which makes text order and number order
  // agree.
  for (int i = 84; i >= 0; --i) {
    early.sensor_frames.push_back(frame("sf-" + std::to_string(100 + i), "ex-1", "reflection", 0.0));
  }
  // Two frames of one id: kept in the order held.
  early.sensor_frames.push_back(frame("sf-000", "ex-first", "reflection", 0.0));
  early.sensor_frames.push_back(frame("sf-000", "ex-second", "reflection", 0.0));
  fixture.candidates = {late, early};

  const Json document = cas::reflective_frames_read_model(input());
  // Of 172 visible frames 80 are kept, all from cand-0: the two with id sf-000 and then sf-100 to
  // sf-177.
  ASSERT_EQ(document["frame_count"], 80);
  ASSERT_EQ(document["frames"].size(), 80u);
  EXPECT_EQ(document["frames"][0]["evidence"]["example_id"], "ex-first");
  EXPECT_EQ(document["frames"][1]["evidence"]["example_id"], "ex-second");
  for (std::size_t i = 2; i < 80; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(document["frames"][i]["frame_id"],
              "reflect:quarn_gepa.v1:cand-0:sf-" + std::to_string(100 + i - 2));
  }
}

TEST_F(ReadModels, ReflectorInputParentAndMetadata) {
  const Json reflector = cas::reflector_input_read_model(input(), "guide");
  EXPECT_EQ(reflector["wins"], reflector["sample_winning_traces"]);
  EXPECT_EQ(reflector["wins"].size(), 2u);
  EXPECT_EQ(reflector["losses"].size(), 3u);
  EXPECT_EQ(reflector["instructions"].size(), 6u);
  EXPECT_EQ(reflector["prompting_best_practices"], "guide");

  EXPECT_EQ(cas::parent_candidate_read_model(fixture.parent),
            (Json{{"candidate_id", "seed"}, {"parent_id", nullptr}, {"payload", {{"system", "Classify the ticket."}}},
                  {"source", "seed"}, {"status", "accepted"}}));

  // The reported total is not the configured 500 but 600, the train limit of 100 plus 500.
  fixture.config.gepa.max_train_rollouts = 100;
  fixture.config.gepa.max_total_rollouts = 500;
  fixture.config.gepa.max_cost_usd = 5.0;
  auto value = input();
  // A usable row_count wins over the number of rows, so reflection gives 12. The negative count
  // for train is passed over for its two rows, and an entry that is not an object gives 0. The
  // heldout pool and schema_version are left out.
  value.task_pool_rows = Json{{"reflection", {{"row_count", 12}, {"rows", {1, 2, 3}}}},
                              {"heldout", {{"row_count", 40}}},
                              {"schema_version", "x"},
                              {"train", {{"row_count", -1}, {"rows", {1, 2}}}},
                              {"odd", 3}};
  // The count 3.0 is a floating-point number and not taken as a count, so loss_count becomes 0. Of
  // the eight confusions the first five become top_failures.
  const Json summary{{"loss_count", 3.0},
                     {"win_count", 2},
                     {"label_confusions", Json::array({1, 2, 3, 4, 5, 6, 7, 8})}};
  const Json metadata = cas::proposer_metadata_read_model(value, Json::array({1, 2}), Json::object(), summary);
  EXPECT_EQ(keys_of(metadata).size(), 27u);
  EXPECT_EQ(metadata["loss_count"], 0);
  EXPECT_EQ(metadata["win_count"], 2);
  EXPECT_EQ(metadata["top_failures"], Json::array({1, 2, 3, 4, 5}));
  EXPECT_EQ(metadata["rollout_row_count"], 2);
  EXPECT_EQ(metadata["proposer_example_count"], 0);
  EXPECT_EQ(metadata["task_pool_counts"], (Json{{"odd", 0}, {"reflection", 12}, {"train", 2}}));
  EXPECT_EQ(metadata["budgets"], (Json{{"max_cost_usd", 5.0}, {"max_total_rollouts", 600}, {"max_train_rollouts", 100}}));
  EXPECT_EQ(metadata["workspace_root"], dir.path().string());
  EXPECT_EQ(metadata["run_artifact_dir"], dir.path().string());
  EXPECT_EQ(metadata["proposer"]["model"], "gpt-5.4-mini");
  EXPECT_TRUE(metadata["policy"]["base_url"].is_null());
  EXPECT_TRUE(metadata["task_info"].is_null());

  struct RootCase {
    const char* workspace;
    const char* root;
  };
  // The root is two levels above the workspace. For "/a/ws" that is "/"; "/ws" has just one level
  // above it, and the workspace itself is reported.
  const RootCase kRoots[] = {{"/runs/r1/workspaces/gen-003", "/runs/r1"}, {"/a/ws", "/"}, {"/ws", "/ws"}};
  for (const RootCase& c : kRoots) {
    SCOPED_TRACE(c.workspace);
    auto at = fixture.input(c.workspace);
    EXPECT_EQ(cas::proposer_metadata_read_model(at, Json(), Json(), Json())["workspace_root"], c.root);
  }

  // With no train limit the configured total of 500 stands in for it, and the reported total is
  // 500 + 50 for the heldout limit.
  fixture.config.gepa.max_train_rollouts.reset();
  fixture.config.gepa.max_heldout_rollouts = 50;
  const Json budgets = cas::proposer_metadata_read_model(input(), Json(), Json(), Json())["budgets"];
  EXPECT_EQ(budgets["max_total_rollouts"], 550);
  EXPECT_EQ(budgets["max_train_rollouts"], 500);
}

TEST_F(ReadModels, MaterializedWorkspaceOfTheFixtureRun) {
  ASSERT_OK(cas::materialize_workspace(input()));
  const Json readme = Json::parse(read_file(workspace() / "state" / "proposer_readme.json"));
  EXPECT_EQ(readme, cas::proposer_readme_read_model());
  EXPECT_EQ(keys_of(readme), (std::vector<std::string>{"candidate_prompt_contract", "manifest_evidence_contract",
                                                        "purpose", "read_order", "schema_version"}));
  EXPECT_EQ(readme["read_order"].size(), 13u);
  EXPECT_EQ(keys_of(readme["read_order"][0]), (std::vector<std::string>{"path", "use"}));

  const Json examples = Json::parse(read_file(workspace() / "state" / "proposer_examples.json"));
  EXPECT_EQ(examples.size(), 5u);
  const Json metadata = Json::parse(read_file(workspace() / "state" / "proposer_metadata.json"));
  EXPECT_EQ(metadata["schema_version"], "gepa_proposer_metadata.v1");
  EXPECT_EQ(metadata["candidate_count"], 3);
  EXPECT_EQ(metadata["rollout_row_count"], 5);
  const Json frames = Json::parse(read_file(workspace() / "state" / "reflective_frames.json"));
  EXPECT_EQ(frames["frame_count"], 3);
  const Json hints = Json::parse(read_file(workspace() / "state" / "proposer_repair_hints.json"));
  EXPECT_EQ(hints["label_confusion_clusters"][0]["expected_label"], "hardware");

  const std::string context = cas::proposer_prompt_context(input());
  // The context is built from the input and not from the files, and must agree with them: three
  // candidates, five rows, three losses and two wins.
  EXPECT_NE(context.find("candidates_seen: 3\nrollout_rows: 5\nevidence: losses=3 wins=2\n"), std::string::npos);
}

}  // namespace
