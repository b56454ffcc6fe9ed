#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cache.hpp"
#include "platform/candidates.hpp"
#include "platform/evidence.hpp"
#include "platform/rollouts.hpp"
#include "platform/scores.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/read_views.hpp"
#include "platform/workspace/seed_rewards.hpp"
#include "platform/workspace/writers_sql.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"

namespace {

using namespace quarn_writers_test;
namespace scores = quarn_optimizer_platform::scores;
namespace sensors = quarn_optimizer_platform::sensors;
using quarn_optimizer_platform::ErrorKind;

// Every table a registry save writes, and the timestamps left out when two
// saves are compared.
const char* const kRegistryTables[] = {
    "candidates",      "candidate_payloads", "candidate_deltas",  "acceptance_decisions",
    "plan_links",      "sensor_frames",      "full_sensor_frames", "candidate_seed_rewards",
    "rollout_jobs",
    "rollouts",        "rollout_events",     "objectives",        "scores",
    "trace_annotations", "evidence_frames",  "verifier_jobs",     "subagent_invocations",
    "optimizer_jobs",  "score_vectors",      "pareto_comparisons", "frontier_cells",
};

std::vector<std::string> dump(sqlite::Connection& db, bool with_times = false) {
  std::vector<std::string> out;
  for (const char* table : kRegistryTables) {
    // A row rewritten with the same values keeps its other columns but not
    // its write times; a rebuilt projection row gets new ones.
    const auto table_rows =
        rows(db, std::string("SELECT * FROM ") + table + " ORDER BY 1, 2",
             with_times ? std::vector<std::string>{}
                        : std::vector<std::string>{"updated_at", "created_at"});
    for (const auto& row : table_rows) out.push_back(std::string(table) + ": " + row);
  }
  return out;
}

Json entry(const std::string& candidate_id, const std::optional<std::string>& parent,
           const std::string& status, std::vector<sensors::SensorFrame> frames) {
  Json value = Json::object();
  value["candidate_id"] = candidate_id;
  if (parent) value["parent_id"] = *parent;
  value["source"] = parent ? "proposer" : "seed";
  value["status"] = status;
  value["payload"] = Json::parse(R"({"modules":{"m1":{"text":")" + candidate_id + R"("}}})");
  value["lever_bundle"] = Json::parse(R"({"values":{"m1":"x"}})");
  value["train_reward"] = 0.5;
  Json frame_values = Json::array();
  for (const auto& frame : frames) frame_values.push_back(frame.to_json());
  value["sensor_frames"] = frame_values;
  return value;
}

class RegistryWriterTest : public WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    scores::ObjectiveSpec spec;
    sensors::ObjectiveScore reward;
    reward.objective = "outcome_reward";
    reward.source = "sensor_frame.reward";
    const auto objective_set = scores::ObjectiveSetRecord::from_specs(
        "outcome_reward", "pareto", {scores::ObjectiveSpec::from_objective_score(reward)},
        Json::object());
    ASSERT_OK(workspace::record_objective_set(store(), "run-1", objective_set));
  }

  // Seed X and its children Y and Z, all scored on the full train split.
  std::vector<Json> three_candidates(double z_reward = 0.7) {
    return {entry("X", std::nullopt, "full_train_evaluated",
                  {frame_for("X", "fx", "seed_full_train", 0.8)}),
            entry("Y", "X", "accepted", {frame_for("Y", "fy", "candidate_full_train", 0.8)}),
            entry("Z", "X", "rejected_full_train",
                  {frame_for("Z", "fz", "candidate_full_train", z_reward),
                   frame_for("Z", "fz-mini", "candidate_minibatch", 0.9)})};
  }
};

TEST_F(RegistryWriterTest, SavingTheSameRegistryTwiceGivesIdenticalRows) {
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", three_candidates()));
  const auto first = dump(db());
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", three_candidates()));
  EXPECT_EQ(dump(db()), first);
  EXPECT_EQ(row_count(db(), "candidates"), "3");
  EXPECT_EQ(row_count(db(), "sensor_frames"), "4");
  // Three completed jobs per frame: annotation, verification and sub-agent.
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM optimizer_jobs WHERE status = 'completed'"), "12");
  EXPECT_EQ(row_count(db(), "candidate_deltas"), "2");
  EXPECT_EQ(one(db(), "SELECT group_concat(decision, ',') FROM (SELECT decision FROM "
                      "acceptance_decisions ORDER BY candidate_id)"),
            "seed,accepted,rejected");
}

TEST_F(RegistryWriterTest, ComparesEveryOrderedPairOfFullTrainVectorsChallengerFirst) {
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", three_candidates()));
  EXPECT_EQ(rows(db(), "SELECT challenger_candidate_id || '-' || incumbent_candidate_id || ' ' || "
                       "split || ' ' || evaluation_stage FROM pareto_comparisons ORDER BY rowid"),
            (std::vector<std::string>{"X-Y train full_train", "X-Z train full_train",
                                      "Y-X train full_train", "Y-Z train full_train",
                                      "Z-X train full_train", "Z-Y train full_train"}));
  // Z's minibatch vector is stored but never compared.
  EXPECT_EQ(row_count(db(), "score_vectors"), "4");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM plan_links WHERE relation = 'score_vector'"), "4");
}

TEST_F(RegistryWriterTest, FrontierHoldsEveryExactTieRankedByCandidateId) {
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1",
                                                  three_candidates(std::nextafter(0.8, 0.0))));
  EXPECT_EQ(rows(db(), "SELECT candidate_id, rank, score, parent_candidate_id FROM frontier_cells "
                       "WHERE frontier_name = 'train_reward_best' ORDER BY rank"),
            (std::vector<std::string>{"X | 1 | 0.8 | <null>", "Y | 2 | 0.8 | X"}));
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM plan_links WHERE relation = 'frontier_membership'"),
            "2");
}

TEST_F(RegistryWriterTest, PairsSkipVectorsOfTheSameCandidate) {
  std::vector<scores::ScoreVectorRecord> vectors(3);
  vectors[0].candidate_id = "A";
  vectors[1].candidate_id = "A";
  vectors[2].candidate_id = "B";
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(workspace::pareto_comparison_pairs(vectors), (Pairs{{0, 2}, {1, 2}, {2, 0}, {2, 1}}));
  EXPECT_TRUE(workspace::pareto_comparison_pairs({}).empty());
}

TEST_F(RegistryWriterTest, ABadEntryRollsBackTheWholeSaveAndKeepsTheOldProjections) {
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", three_candidates()));
  const auto before = dump(db(), true);

  struct Case {
    const char* name;
    Json bad_entry;
    const char* outcome;
  };
  const Case kCases[] = {
      {"blank id", Json::parse(R"({"candidate_id":"  "})"),
       "configuration error: candidate record missing candidate_id"},
      {"missing id", Json::parse(R"({"status":"accepted"})"),
       "configuration error: candidate record missing candidate_id"},
      {"id not text", Json::parse(R"({"candidate_id":7})"),
       "configuration error: candidate record missing candidate_id"},
      {"frame of an unknown candidate",
       entry("W", std::nullopt, "registered", {frame_for("ghost", "fg", "seed_full_train", 1.0)}),
       "sqlite error: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto registry = three_candidates(0.1);
    registry.insert(registry.begin() + 1, c.bad_entry);
    EXPECT_EQ(quarn_test::outcome(workspace::persist_candidate_registry(store(), "run-1", registry)),
              c.outcome);
    EXPECT_EQ(dump(db(), true), before);
  }
}

TEST_F(RegistryWriterTest, AnUnreadableStoredScoreFailsTheSaveAndKeepsTheProjections) {
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", three_candidates()));
  ASSERT_OK(db().exec("UPDATE scores SET score_json = '{' WHERE candidate_id = 'Z'"));
  const auto before = dump(db(), true);
  const auto saved = workspace::persist_candidate_registry(store(), "run-1", {});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind(), ErrorKind::Json);
  EXPECT_EQ(dump(db(), true), before);
}

// Of a group's many stored scores (read on several threads), the first that
// does not read, in the order they are read, is the failure: the save's own
// group or every group rebuilt.
TEST_F(RegistryWriterTest, OfManyStoredScoresTheFirstUnreadableOneFailsTheSave) {
  namespace scores = quarn_optimizer_platform::scores;
  std::vector<sensors::SensorFrame> frames;
  for (int i = 0; i < 900; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "f%03d", i);
    frames.push_back(frame_for("X", id, "seed_full_train", 0.5));
  }
  const auto registry = [&] {
    return std::vector<Json>{entry("X", std::nullopt, "full_train_evaluated", frames)};
  };
  const auto first_failure = scores::ScoreRecord::from_json_text("[1]");
  ASSERT_FALSE(first_failure.ok());
  struct Case {
    const char* name;
    bool frame_changed;  // else nothing is saved and every group is rebuilt
  };
  for (const Case c : {Case{"the group the save writes to", true},
                       Case{"every group rebuilt", false}}) {
    SCOPED_TRACE(c.name);
    frames[0].reward = 0.5;
    ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", registry()));
    ASSERT_OK(db().exec("UPDATE scores SET score_json = '[1]' WHERE sensor_frame_id = 'f200'"));
    ASSERT_OK(db().exec("UPDATE scores SET score_json = '{' WHERE sensor_frame_id = 'f700'"));
    frames[0].reward = 0.25;
    const auto before = dump(db(), true);
    const auto saved = workspace::persist_candidate_registry(
        store(), "run-1", c.frame_changed ? registry() : std::vector<Json>{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().to_string(), first_failure.error().to_string());
    EXPECT_EQ(dump(db(), true), before);
    ASSERT_OK(db().exec("DELETE FROM scores"));
    store().registry_memo().reset();
  }
}

TEST_F(RegistryWriterTest, WithoutAnObjectiveSetTheProjectionsAreEmptied) {
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", three_candidates()));
  ASSERT_OK(db().exec("DELETE FROM objective_sets"));
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", {}));
  for (const char* table : {"score_vectors", "pareto_comparisons", "frontier_cells"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(row_count(db(), table), "0");
  }
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM plan_links WHERE relation IN "
                      "('score_vector', 'frontier_membership')"),
            "0");
  EXPECT_EQ(row_count(db(), "candidates"), "3");
}

TEST_F(RegistryWriterTest, EntryFieldsAreReadByTheirJsonTypes) {
  Json odd = entry("  padded  ", "", "registered", {});
  odd["minibatch_reward"] = "0.5";
  odd["heldout_reward"] = 1;
  odd["acceptance_score"] = nullptr;
  odd["acceptance_metadata"] = Json::array({1});
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", {odd}));
  EXPECT_EQ(one(db(), "SELECT candidate_id || '|' || parent_id || '|' || "
                      "coalesce(minibatch_reward, 'null') || '|' || typeof(heldout_reward) "
                      "FROM candidates"),
            "  padded  ||null|real");
  // A parent named "" that has no row: the delta sees null parent values.
  EXPECT_EQ(one(db(), "SELECT before_json FROM candidate_deltas"),
            R"({"lever_bundle":null,"payload":null})");
  EXPECT_EQ(one(db(), "SELECT coalesce(parent_train_reward, 'null') FROM acceptance_decisions"),
            "null");
  EXPECT_EQ(one(db(), "SELECT group_concat(relation, ',') FROM (SELECT relation FROM plan_links "
                      "ORDER BY relation)"),
            "acceptance_decision,candidate_delta,candidate_lineage,candidate_payload");
}

TEST_F(RegistryWriterTest, AParentEarlierInTheSameSaveIsFound) {
  auto registry = three_candidates();
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", {registry[1]}));
  EXPECT_EQ(one(db(), "SELECT changed_fields_json FROM candidate_deltas"), "[\"payload\"]");
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", {registry[0], registry[1]}));
  EXPECT_EQ(one(db(), "SELECT changed_fields_json FROM candidate_deltas"),
            "[\"payload.modules.m1.text\"]");
  EXPECT_EQ(one(db(), "SELECT parent_train_reward FROM acceptance_decisions WHERE candidate_id = 'Y'"),
            "0.5");
}

TEST_F(RegistryWriterTest, AMissingRewardClearsTheStoredOne) {
  auto registry = three_candidates();
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", {registry[0]}));
  registry[0].erase("train_reward");
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", {registry[0]}));
  EXPECT_EQ(one(db(), "SELECT coalesce(train_reward, 'null') FROM candidates"), "null");
}

TEST_F(RegistryWriterTest, FailedFrameGivesFailedRolloutJobButCompletedOptimizerJobs) {
  auto frame = frame_for("X", "fx", "seed_full_train", 0.0);
  frame.failure = quarn_optimizer_platform::failures::FailurePayload::make(
      quarn_optimizer_platform::failures::OptimizerFailureType::Internal, "boom", "it broke", false);
  ASSERT_OK(workspace::persist_candidate_registry(
      store(), "run-1", {entry("X", std::nullopt, "full_train_evaluated", {frame})}));
  EXPECT_EQ(one(db(), "SELECT status FROM rollout_jobs"), "failed");
  EXPECT_EQ(one(db(), "SELECT group_concat(kind || ':' || status, ',') FROM (SELECT kind, status "
                      "FROM optimizer_jobs ORDER BY kind)"),
            "annotation:completed,subagent:completed,verification:completed");
  frame.failure.reset();
  ASSERT_OK(workspace::persist_candidate_registry(
      store(), "run-1", {entry("X", std::nullopt, "full_train_evaluated", {frame})}));
  EXPECT_EQ(one(db(), "SELECT status || ' ' || coalesce(failure_json, 'NULL') FROM rollout_jobs"),
            "completed NULL");
  EXPECT_EQ(one(db(), "SELECT coalesce(trace_digest_json, 'NULL') FROM sensor_frames"), "NULL");
}

TEST_F(RegistryWriterTest, AnEmptyRegistrySucceedsEvenWithoutARunRow) {
  EXPECT_OK(workspace::persist_candidate_registry(store(), "no-such-run", {}));
  const auto saved = workspace::persist_candidate_registry(
      store(), "no-such-run", {entry("X", std::nullopt, "registered", {})});
  EXPECT_EQ(quarn_test::outcome(saved), "sqlite error: FOREIGN KEY constraint failed");
}

// ---- Saves that skip what they wrote before ----

sensors::ObjectiveScore tagged_score(const std::string& objective, double value,
                                     const std::string& tag) {
  sensors::ObjectiveScore score;
  score.objective = objective;
  score.value = value;
  score.source = "container.objectives";
  score.metadata = Json{{"tag", tag}};
  return score;
}

sensors::SensorFrame train_frame(const std::string& candidate_id, const std::string& frame_id,
                                 const std::string& stage, double reward) {
  auto frame = frame_for(candidate_id, frame_id, stage, reward);
  frame.objective_scores = {tagged_score("outcome_reward", reward, "v1"),
                            tagged_score("brevity", reward / 2, "v1")};
  return frame;
}

// Two workspaces given the same saves: the store under test keeps its
// registry memo from save to save; the reference forgets it before each save,
// so every save there writes every row and rebuilds the projections whole.
class RegistryMemoTest : public RegistryWriterTest {
 protected:
  void SetUp() override {
    RegistryWriterTest::SetUp();
    auto opened = workspace::WorkspaceStore::open(dir_.file("reference.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    reference_.emplace(std::move(opened).value());
    ASSERT_OK(workspace::record_optimization_run_started(
        *reference_, "run-1", "created", Json::parse(R"({"run":{"run_id":"run-1"}})"), "off",
        "gepa:run-1", "out", "out/run-1", "out/run-1/result_manifest.json"));
    ASSERT_OK(workspace::record_objective_set(*reference_, "run-1", objective_set({"outcome_reward"})));
    ASSERT_OK(workspace::record_objective_set(store(), "run-1", objective_set({"outcome_reward"})));
  }

  static scores::ObjectiveSetRecord objective_set(const std::vector<std::string>& names) {
    std::vector<scores::ObjectiveSpec> specs;
    for (const auto& name : names) {
      sensors::ObjectiveScore score;
      score.objective = name;
      score.source = name == "outcome_reward" ? "sensor_frame.reward" : "container.objectives";
      specs.push_back(scores::ObjectiveSpec::from_objective_score(score));
    }
    return scores::ObjectiveSetRecord::from_specs("outcome_reward", "pareto", std::move(specs),
                                                  Json::object());
  }

  // The save on both workspaces; both must agree on its outcome.
  // The reference builds every frame's rows on the calling thread, the store
  // under test those of every entry on several.
  std::string save(const std::vector<Json>& registry) {
    reference_->registry_memo().reset();
    workspace::set_registry_save_threads(1);
    const std::string expected =
        quarn_test::outcome(workspace::persist_candidate_registry(*reference_, "run-1", registry));
    workspace::set_registry_save_threads(3, 1);
    const std::string got =
        quarn_test::outcome(workspace::persist_candidate_registry(store(), "run-1", registry));
    workspace::set_registry_save_threads(0);
    EXPECT_EQ(got, expected);
    return got;
  }

  void both(const std::function<void(workspace::WorkspaceStore&)>& change) {
    change(*reference_);
    change(store());
  }

  sqlite::Connection& reference_db() { return reference_->connection(); }

  std::optional<workspace::WorkspaceStore> reference_;
};

TEST_F(RegistryMemoTest, ASequenceOfSavesLeavesTheRowsOfWholeSaves) {
  using sensors::SensorFrame;
  const auto f = [](const std::string& candidate, const std::string& id, const std::string& stage,
                    double reward) { return train_frame(candidate, id, stage, reward); };
  std::vector<SensorFrame> a = {f("A", "a1", "seed_full_train", 0.5),
                                f("A", "a2", "seed_full_train", 0.25)};
  std::vector<SensorFrame> b = {f("B", "b-mini", "candidate_minibatch", 0.75)};
  std::vector<SensorFrame> c;
  // Entries by letter; X is an entry without an id.
  const auto registry = [&](const std::string& which) {
    std::vector<Json> out;
    for (char name : which) {
      if (name == 'A') out.push_back(entry("A", std::nullopt, "full_train_evaluated", a));
      if (name == 'B') out.push_back(entry("B", "A", "accepted", b));
      if (name == 'C') out.push_back(entry("C", "A", "accepted", c));
      if (name == 'D') out.push_back(entry("D", "A", "accepted", {a[0]}));
      if (name == 'X') out.push_back(Json::parse(R"({"status":"accepted"})"));
    }
    return out;
  };

  struct Step {
    const char* name;
    std::function<void()> change;
    std::string saved;
    std::string outcome = "ok";
  };
  const Step kSteps[] = {
      {"the seed's first frames", [] {}, "A"},
      {"saved again unchanged", [] {}, "A"},
      {"the seed gains frames",
       [&] {
         a.push_back(f("A", "a3", "seed_full_train", 1.0));
         a.push_back(f("A", "a4", "seed_full_train", 0.0));
       },
       "A"},
      {"a frame's reward changes", [&] { a[1].reward = 0.875; }, "A"},
      {"a frame's objective metadata changes",
       [&] { a[0].objective_scores[1] = tagged_score("brevity", 0.1, "v2"); },
       "A"},
      {"a child with a parent, minibatch only", [] {}, "B"},
      {"the child on the full train split",
       [&] {
         b.push_back(f("B", "b1", "candidate_full_train", 0.5));
         b.push_back(f("B", "b2", "candidate_full_train", 1.0));
       },
       "B"},
      // Every vector of the run is compared: the seed's second full-train
      // vector takes over its comparisons.
      {"the seed evaluated at a second full-train stage",
       [&] { a.push_back(f("A", "a-cand", "candidate_full_train", 0.9)); },
       "A"},
      {"a second child whose frames share a seed-reward row",
       [&] {
         c = {f("C", "c1", "candidate_full_train", 0.2), f("C", "c2", "candidate_full_train", 0.4)};
         c[1].task_id = c[0].task_id;
         c[1].objective_scores[1] = tagged_score("brevity", 0.3, "v3");
       },
       "C"},
      {"the shared rows' frames in the other order", [&] { std::swap(c[0], c[1]); }, "C"},
      // The objective row was last written from a[0]'s "v2" metadata; B's
      // frames, unchanged, hold "v1".
      {"an unchanged candidate after another's objective metadata", [] {}, "BAB"},
      {"every candidate, as the completion saves", [] {}, "ABC"},
      // Its rows are the seed's; the second entry adds its own plan link.
      {"a frame carried by a second entry", [] {}, "D"},
      {"a frame moves to another stage",
       [&] { a[3].evaluation_stage = "seed_minibatch"; },
       "A"},
      {"a bad entry after new frames rolls back",
       [&] { a.push_back(f("A", "a5", "seed_full_train", 0.6)); },
       "AX", "configuration error: candidate record missing candidate_id"},
      {"the same save retried", [] {}, "A"},
      {"a new objective set",
       [&] {
         both([](workspace::WorkspaceStore& store) {
           ASSERT_OK(workspace::record_objective_set(
               store, "run-1", objective_set({"brevity", "outcome_reward"})));
         });
       },
       "B"},
      {"the store reopened",
       [&] {
         store_.reset();
         auto opened = workspace::WorkspaceStore::open(dir_.file("workspace.sqlite"));
         ASSERT_TRUE(opened.ok());
         store_.emplace(std::move(opened).value());
         b.push_back(f("B", "b3", "candidate_full_train", 0.1));
       },
       "ABC"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(save(registry(step.saved)), step.outcome);
    ASSERT_EQ(dump(db()), dump(reference_db()));
  }
  EXPECT_EQ(row_count(db(), "sensor_frames"), "12");
  EXPECT_EQ(one(db(), "SELECT reward FROM candidate_seed_rewards WHERE candidate_id = 'C'"),
            "0.2");
}

TEST_F(RegistryMemoTest, ARowChangedThroughAnotherConnectionIsWrittenAgain) {
  const std::vector<Json> registry = {
      entry("A", std::nullopt, "full_train_evaluated",
            {train_frame("A", "a1", "seed_full_train", 0.5),
             train_frame("A", "a2", "seed_full_train", 0.25)}),
      entry("B", "A", "accepted", {train_frame("B", "b1", "candidate_full_train", 0.75)})};
  ASSERT_EQ(save(registry), "ok");
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case kCases[] = {
      {"a frame row", "UPDATE sensor_frames SET status = 'edited' WHERE sensor_frame_id = 'a1'"},
      {"a score", "UPDATE scores SET value = 0 WHERE sensor_frame_id = 'b1'"},
      {"a vector", "UPDATE score_vectors SET selection_score = 9 WHERE candidate_id = 'A'"},
      {"an optimizer job", "UPDATE optimizer_jobs SET status = 'failed'"},
      {"deleted rows", "DELETE FROM rollout_events"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& path : {dir_.file("workspace.sqlite"), dir_.file("reference.sqlite")}) {
      auto other = sqlite::Connection::open(path);
      ASSERT_TRUE(other.ok());
      ASSERT_OK(other->exec(c.sql));
    }
    ASSERT_EQ(save(registry), "ok");
    EXPECT_EQ(dump(db()), dump(reference_db()));
  }
}

TEST_F(RegistryMemoTest, AFailedSaveWritesNothingAndItsRetryWritesEverything) {
  std::vector<sensors::SensorFrame> frames = {train_frame("A", "a1", "seed_full_train", 0.5)};
  ASSERT_EQ(save({entry("A", std::nullopt, "full_train_evaluated", frames)}), "ok");
  const auto before = dump(db());
  frames.push_back(train_frame("A", "a2", "seed_full_train", 0.25));
  frames.push_back(train_frame("A", "a3", "seed_full_train", 1.0));
  const std::vector<Json> registry = {entry("A", std::nullopt, "full_train_evaluated", frames)};

  // The save fails on a3's rows, after a2's are written; a temporary
  // trigger is this connection's own and leaves data_version alone.
  both([](workspace::WorkspaceStore& store) {
    ASSERT_OK(store.connection().exec(
        "CREATE TEMP TRIGGER fault BEFORE INSERT ON main.verifier_jobs "
        "WHEN NEW.sensor_frame_id = 'a3' BEGIN SELECT RAISE(ABORT, 'injected fault'); END"));
  });
  EXPECT_EQ(save(registry), "sqlite error: injected fault");
  EXPECT_EQ(dump(db()), before);

  both([](workspace::WorkspaceStore& store) {
    ASSERT_OK(store.connection().exec("DROP TRIGGER temp.fault"));
  });
  ASSERT_EQ(save(registry), "ok");
  EXPECT_EQ(dump(db()), dump(reference_db()));
  EXPECT_EQ(rows(db(), "SELECT sensor_frame_id FROM verifier_jobs ORDER BY 1"),
            (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(one(db(), "SELECT score_count FROM score_vectors WHERE evaluation_stage = "
                      "'seed_full_train'"),
            "6");
}

// A frame as an evaluation stores it: its metadata carries the rollout
// trace, which gives the frame trace events of its own.
sensors::SensorFrame traced_frame(const std::string& candidate_id, const std::string& frame_id,
                                  const std::string& stage, double reward) {
  auto frame = train_frame(candidate_id, frame_id, stage, reward);
  frame.metadata = Json::parse(R"({"summary":{"reward":1,"turn_count":2},
      "reward_details":{"backend":"toy","achievements":["a"]},
      "rollout_trace":{"summary":{"reward":1},"event_history":[{"kind":"step","summary":"s1"},
      {"kind":"step","summary":"s2"}],"tool_calls":[{"name":"act","id":"c1"}]}})");
  frame.metadata["rollout_trace"]["task_id"] = frame.task_id;
  sensors::TraceDigest digest;
  digest.sha256 = "sha-" + frame_id;
  digest.event_count = 2;
  digest.tool_call_count = 1;
  frame.trace_digest = digest;
  return frame;
}

// The frame as the completion saves it: the same frame, its metadata replaced
// by a compacted summary without the trace's events.
sensors::SensorFrame compacted(sensors::SensorFrame frame) {
  Json summary = Json::object();
  summary["storage_compacted"] = true;
  // The keys it had, as the engine's compaction lists them: a compacted form
  // compacted again is not itself.
  Json keys = Json::array();
  if (frame.metadata.is_object()) {
    for (const auto& [key, value] : frame.metadata.items()) keys.push_back(key);
  }
  summary["original_metadata_keys"] = std::move(keys);
  summary["summary"] = frame.metadata["summary"];
  summary["rollout_trace"] = Json{{"task_id", frame.task_id}, {"summary", Json{{"reward", 1}}}};
  frame.metadata = std::move(summary);
  return frame;
}

TEST_F(RegistryMemoTest, TheCompletionsCompactedFramesLeaveTheRowsOfWholeSaves) {
  std::vector<sensors::SensorFrame> a = {traced_frame("A", "a1", "seed_full_train", 0.5),
                                         traced_frame("A", "a2", "seed_full_train", 0.25),
                                         traced_frame("A", "a3", "seed_full_train", 1.0)};
  // b2 shares b1's seed-reward row.
  std::vector<sensors::SensorFrame> b = {traced_frame("B", "b1", "candidate_full_train", 0.75),
                                         traced_frame("B", "b2", "candidate_full_train", 0.5)};
  b[1].task_id = b[0].task_id;
  const auto registry = [&](bool compact) {
    std::vector<sensors::SensorFrame> a_frames = a;
    std::vector<sensors::SensorFrame> b_frames = b;
    if (compact) {
      for (auto& frame : a_frames) frame = compacted(frame);
      for (auto& frame : b_frames) frame = compacted(frame);
    }
    return std::vector<Json>{entry("A", std::nullopt, "full_train_evaluated", a_frames),
                             entry("B", "A", "accepted", b_frames)};
  };
  const auto fault_on = [&](const std::string& sql) {
    both([&](workspace::WorkspaceStore& store) { ASSERT_OK(store.connection().exec(sql)); });
  };

  struct Step {
    const char* name;
    std::function<void()> change;
    bool compact;
    std::string outcome = "ok";
  };
  const Step kSteps[] = {
      {"the frames as evaluated", [] {}, false},
      {"the completion's compacted frames", [] {}, true},
      {"the completion saved again", [] {}, true},
      {"the full frames again", [] {}, false},
      // The failure comes on a3's frame row, after a1's and a2's changed rows.
      {"a completion that fails mid-way",
       [&] {
         fault_on("CREATE TEMP TRIGGER fault BEFORE UPDATE ON main.sensor_frames "
                  "WHEN NEW.sensor_frame_id = 'a3' BEGIN SELECT RAISE(ABORT, 'injected fault'); "
                  "END");
       },
       true, "sqlite error: injected fault"},
      {"its retry", [&] { fault_on("DROP TRIGGER temp.fault"); }, true},
      {"a compacted frame's reward changes", [&] { b[1].reward = 0.125; }, true},
      {"the store reopened, as a resumed run",
       [&] {
         store_.reset();
         auto opened = workspace::WorkspaceStore::open(dir_.file("workspace.sqlite"));
         ASSERT_TRUE(opened.ok());
         store_.emplace(std::move(opened).value());
         a[0].reward = 0.0;
       },
       true},
      {"the full frames after the resume", [] {}, false},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    const auto before = dump(db());
    step.change();
    EXPECT_EQ(save(registry(step.compact)), step.outcome);
    if (step.outcome != "ok") {
      EXPECT_EQ(dump(db()), before);
      continue;
    }
    ASSERT_EQ(dump(db()), dump(reference_db()));
  }
  // The compacted frames keep the events of their traces and add a digest
  // event of their own.
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM rollout_events WHERE sensor_frame_id = 'a1'"), "7");
}

// The JSON columns a save writes hold the compact texts of the records and
// values they come from, as built and serialised whole (the save writes
// them from texts put together member by member).
TEST_F(RegistryMemoTest, TheRowsHoldTheTextsOfTheirRecordsSerialisedWhole) {
  namespace rollouts = quarn_optimizer_platform::rollouts;
  namespace evidence = quarn_optimizer_platform::evidence;
  namespace failures = quarn_optimizer_platform::failures;
  using quarn_optimizer_platform::cache::stable_json;
  auto full = traced_frame("X", "x1", "seed_full_train", 0.1);
  full.metadata["rollout_trace"]["substitution_stats"] = Json{{"applied", 1}, {"ratio", 0.5}};
  full.rollout_id = "rollout \"x1\"";
  full.success_status = "succeeded \xe2\x9c\x93";
  full.actionable_side_info = Json{{"hint", "try\nagain"}, {"weight", -0.0}};
  auto failed = traced_frame("X", "x2", "seed_full_train", -0.0);
  failed.failure =
      failures::FailurePayload::make(failures::OptimizerFailureType::Internal, "boom", "it broke", false);
  failed.usage = nullptr;
  auto bare = frame_for("Y", "y1", "candidate_full_train", 1e21);
  bare.metadata = Json::object();
  const std::vector<sensors::SensorFrame> frames = {full, failed, compacted(full), bare};

  const auto column = [&](const std::string& table, const std::string& name,
                          const std::string& where) {
    return one(db(), "SELECT " + name + " FROM " + table + " WHERE " + where);
  };
  const auto quote = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  for (std::size_t index = 0; index < frames.size(); ++index) {
    const auto& frame = frames[index];
    SCOPED_TRACE(frame.sensor_frame_id + " #" + std::to_string(index));
    const std::vector<sensors::SensorFrame> x_frames = {index == 2 ? frames[2] : full, failed};
    std::vector<Json> registry = {entry("X", std::nullopt, "full_train_evaluated", x_frames),
                                  entry("Y", "X", "accepted", {bare}),
                                  entry("V", "X", "rejected", {}), entry("W", "X", "rejected", {})};
    registry[3]["sensor_frames"] = Json{{"not", "frames"}};
    ASSERT_EQ(save(registry), "ok");
    for (const auto& value : registry) {
      EXPECT_EQ(column("candidates", "record_json",
                       "candidate_id = " + quote(value["candidate_id"].get<std::string>())),
                stable_json(value));
    }
    const std::string id = "sensor_frame_id = " + quote(frame.sensor_frame_id);
    EXPECT_EQ(column("sensor_frames", "frame_json", id), stable_json(frame.to_json()));
    EXPECT_EQ(column("sensor_frames", "coalesce(trace_digest_json, 'NULL')", id),
              frame.trace_digest ? stable_json(frame.trace_digest->to_json()) : "NULL");

    auto seed = workspace::candidate_seed_reward_record("run-1", frame);
    ASSERT_TRUE(seed.ok());
    EXPECT_EQ(column("candidate_seed_rewards", "reward_json", id), stable_json(*seed));
    EXPECT_EQ(column("candidate_seed_rewards",
                     "objective_scores_json || ' ' || actionable_side_info_json || ' ' || "
                     "usage_json || ' ' || coalesce(trace_digest_json, 'NULL') || ' ' || "
                     "coalesce(failure_json, 'NULL') || ' ' || metadata_json",
                     id),
              stable_json((*seed)["objective_scores"]) + " " +
                  stable_json((*seed)["actionable_side_info"]) + " " +
                  stable_json((*seed)["usage"]) + " " +
                  (frame.trace_digest ? stable_json((*seed)["trace_digest"]) : "NULL") + " " +
                  (frame.failure ? stable_json((*seed)["failure"]) : "NULL") + " " +
                  stable_json((*seed)["metadata"]));

    const auto rollout = rollouts::RolloutRecord::from_sensor_frame(frame);
    EXPECT_EQ(column("rollouts", "rollout_json || ' ' || metadata_json", id),
              stable_json(rollout.to_json()) + " " + stable_json(rollout.metadata));
    for (const auto& event : rollouts::RolloutEventRecord::from_sensor_frame(frame, rollout)) {
      EXPECT_EQ(column("rollout_events", "event_record_json || ' ' || payload_json || ' ' || event_json",
                       "rollout_event_id = " + quote(event.rollout_event_id)),
                stable_json(event.to_json()) + " " + stable_json(event.payload) + " " +
                    stable_json(event.event));
    }
    const auto scored = scores::SensorScoreRecords::from_sensor_frame(frame);
    for (const auto& score : scored.scores) {
      EXPECT_EQ(column("scores", "score_json || ' ' || metadata_json",
                       "score_id = " + quote(score.score_id)),
                stable_json(score.to_json()) + " " +
                    stable_json(score.metadata.is_object() ? score.metadata : Json::object()));
    }
    for (const auto& objective : scored.objectives) {
      EXPECT_EQ(column("objectives", "objective_json",
                       "objective_id = " + quote(objective.objective_id)),
                stable_json(objective.to_json()));
    }
    const auto derived = evidence::SensorDerivedRecords::from_sensor_frame(frame);
    EXPECT_EQ(column("trace_annotations", "annotation_json", id),
              stable_json(derived.trace_annotation.to_json()));
    for (const auto& evidence_frame : derived.evidence_frames) {
      EXPECT_EQ(column("evidence_frames", "frame_json",
                       "evidence_frame_id = " + quote(evidence_frame.evidence_frame_id)),
                stable_json(evidence_frame.to_json()));
    }
    const auto& verifier = derived.verifier_job;
    EXPECT_EQ(column("verifier_jobs", "job_json", id), stable_json(verifier.to_json()));
    EXPECT_EQ(column("optimizer_jobs", "payload_json", "job_id = " + quote(verifier.verifier_job_id)),
              stable_json(verifier.to_json()));
    const auto& invocation = derived.subagent_invocation;
    EXPECT_EQ(column("subagent_invocations", "invocation_json || ' ' || result_json", id),
              stable_json(invocation.to_json()) + " " + stable_json(invocation.result.to_json()));
    EXPECT_EQ(column("optimizer_jobs", "payload_json",
                     "job_id = " + quote("subagent:" + invocation.invocation_id)),
              stable_json(invocation.to_json()));
  }

  // The candidate rows: each record's text read back and written whole.
  const auto whole = [](const std::string& text, auto tag) {
    auto record = quarn_optimizer_platform::record::read_json_text<decltype(tag)>(text);
    EXPECT_TRUE(record.ok()) << text;
    return record.ok() ? stable_json(record->to_json()) : std::string();
  };
  namespace candidates = quarn_optimizer_platform::candidates;
  for (const auto& text : rows(db(), "SELECT payload_record_json FROM candidate_payloads")) {
    EXPECT_EQ(text, whole(text, candidates::CandidatePayloadRecord{}));
  }
  for (const auto& text : rows(db(), "SELECT delta_json FROM candidate_deltas")) {
    EXPECT_EQ(text, whole(text, candidates::CandidateDeltaRecord{}));
  }
  for (const auto& text : rows(db(), "SELECT decision_json FROM acceptance_decisions")) {
    EXPECT_EQ(text, whole(text, candidates::AcceptanceDecisionRecord{}));
  }
  for (const auto& text : rows(db(), "SELECT link_json FROM plan_links")) {
    EXPECT_EQ(text, whole(text, candidates::PlanLinkRecord{}));
  }
  for (const auto& text : rows(db(), "SELECT cell_json FROM frontier_cells")) {
    EXPECT_EQ(text, whole(text, candidates::FrontierCellRecord{}));
  }
  EXPECT_EQ(dump(db()), dump(reference_db()));
}

// ---- Entries saved as records and their frames ----

struct EntryFrames {
  std::string candidate_id;
  std::optional<std::string> parent;
  std::string status;
  std::vector<sensors::SensorFrame> frames;
};

// The store under test saves the records with their frames as they are and
// keeps its memo from save to save; the reference saves the JSON forms
// (each record with its frames' JSON forms) and forgets its memo each time.
class RegistryEntriesTest : public RegistryMemoTest {
 protected:
  // The stage's frames as candidate `id`'s own, for a case of its own.
  static std::vector<sensors::SensorFrame> frames_of(const std::vector<sensors::SensorFrame>& stage,
                                                     const std::string& id) {
    std::vector<sensors::SensorFrame> frames = stage;
    for (auto& frame : frames) {
      frame.candidate_id = id;
      frame.sensor_frame_id = id + "-" + frame.sensor_frame_id;
    }
    return frames;
  }

  // With `fixed_in_group`, the entries' frames are saved as a run's are
  // (frames_fixed), inside a durable group.
  std::string save_entries(const std::vector<EntryFrames>& entries, bool store_as_json = false,
                           bool fixed_in_group = false) {
    std::vector<Json> forms;
    std::vector<workspace::CandidateRegistryEntry> records;
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const auto& e = entries[index];
      forms.push_back(entry(e.candidate_id, e.parent, e.status, e.frames));
      // A "sensor_frames" member of the record is not read: none, or a stale one.
      Json record = entry(e.candidate_id, e.parent, e.status, {});
      if (index % 2 == 0) {
        record.erase("sensor_frames");
      } else {
        record["sensor_frames"] = Json{{"not", "frames"}};
      }
      // Members given as text land where the JSON form holds them, before and
      // after the frames, in place of one the record holds already.
      const Json summary{{"index", index}, {"text", "\u00e9\u2028\""}};
      const Json last = Json::array({index, nullptr, -0.0});
      forms.back()["seed_summary"] = summary;
      forms.back()["zz_last"] = last;
      if (index % 3 == 0) record["seed_summary"] = "stale";
      records.push_back({std::move(record),
                         &e.frames,
                         {{"zz_last", quarn_optimizer_platform::cache::stable_json(last)},
                          {"seed_summary", quarn_optimizer_platform::cache::stable_json(summary)}}});
      records.back().frames_fixed = fixed_in_group;
    }
    reference_->registry_memo().reset();
    workspace::set_registry_save_threads(1);
    const std::string expected =
        quarn_test::outcome(workspace::persist_candidate_registry(*reference_, "run-1", forms));
    workspace::set_registry_save_threads(3, 1);
    std::optional<workspace::DurableGroup> group;
    if (fixed_in_group) {
      auto begun = workspace::DurableGroup::begin(store());
      if (!begun.ok()) return "the group did not begin";
      group.emplace(std::move(begun).value());
    }
    std::string got = quarn_test::outcome(
        store_as_json ? workspace::persist_candidate_registry(store(), "run-1", forms)
                      : workspace::persist_candidate_registry_entries(store(), "run-1", records));
    if (group && got == "ok") got = quarn_test::outcome(group->commit());
    workspace::set_registry_save_threads(0);
    EXPECT_EQ(got, expected);
    return got;
  }

  void reopen_store() {
    store_.reset();
    auto opened = workspace::WorkspaceStore::open(dir_.file("workspace.sqlite"));
    ASSERT_TRUE(opened.ok());
    store_.emplace(std::move(opened).value());
  }
};

// Frames of each kind: full (with its trace), failed, bare.
sensors::SensorFrame full_frame(const std::string& candidate_id, const std::string& frame_id,
                                double reward) {
  auto frame = traced_frame(candidate_id, frame_id, "seed_full_train", reward);
  frame.metadata["rollout_trace"]["substitution_stats"] = Json{{"applied", 1}, {"ratio", 0.5}};
  frame.rollout_id = "rollout \"" + frame_id + "\"";
  frame.success_status = "succeeded";
  frame.actionable_side_info = Json{{"hint", "try\nagain"}, {"weight", -0.0}};
  return frame;
}

sensors::SensorFrame failed_frame(const std::string& candidate_id, const std::string& frame_id) {
  auto frame = traced_frame(candidate_id, frame_id, "seed_full_train", -0.0);
  frame.failure = quarn_optimizer_platform::failures::FailurePayload::make(
      quarn_optimizer_platform::failures::OptimizerFailureType::Internal, "boom", "it broke",
      false);
  frame.usage = nullptr;
  return frame;
}

// A frame whose texts spell what a save might take for the place of its
// metadata: the mark byte, the member's name and its JSON around it.
sensors::SensorFrame marked_frame(const std::string& candidate_id, const std::string& frame_id) {
  auto frame = full_frame(candidate_id, frame_id, 0.375);
  frame.metadata["\x01"] = Json{{"metadata", "\x01?"}};
  frame.metadata["note"] = "\"metadata\":{} ? \x01";
  frame.usage = Json{{"metadata", Json::object()}, {"total_tokens", 7}};
  frame.status = "\x01";
  return frame;
}

TEST_F(RegistryEntriesTest, RecordsWithTheirFramesLeaveTheRowsOfTheirJsonForms) {
  std::vector<sensors::SensorFrame> a = {full_frame("A", "a1", 0.5), failed_frame("A", "a2"),
                                         frame_for("A", "a3", "seed_full_train", 1e21),
                                         marked_frame("A", "a-marked")};
  std::vector<sensors::SensorFrame> b = {full_frame("B", "b1", 0.75), full_frame("B", "b2", 0.25)};
  b[1].evaluation_stage = "candidate_full_train";
  // b2 shares b1's seed-reward row.
  b[1].task_id = b[0].task_id;
  const auto registry = [&](bool compact) {
    std::vector<EntryFrames> out = {{"A", std::nullopt, "full_train_evaluated", a},
                                    {"B", "A", "accepted", b}};
    if (compact) {
      for (auto& e : out) {
        for (auto& frame : e.frames) frame = compacted(frame);
      }
    }
    return out;
  };
  const auto fault_on = [&](const std::string& sql) {
    both([&](workspace::WorkspaceStore& store) { ASSERT_OK(store.connection().exec(sql)); });
  };

  struct Step {
    const char* name;
    std::function<void()> change;
    bool compact;
    std::string outcome = "ok";
    bool store_as_json = false;
  };
  const Step kSteps[] = {
      {"the frames as evaluated", [] {}, false},
      {"saved again unchanged", [] {}, false},
      {"the completion's compacted frames", [] {}, true},
      {"the completion saved again", [] {}, true},
      // The memo is dropped: the edited row is written again.
      {"a frame row edited through another connection",
       [&] {
         for (const auto& path : {dir_.file("workspace.sqlite"), dir_.file("reference.sqlite")}) {
           auto other = sqlite::Connection::open(path);
           ASSERT_TRUE(other.ok());
           ASSERT_OK(other->exec(
               "UPDATE sensor_frames SET frame_json = '{}' WHERE sensor_frame_id = 'a-marked'"));
         }
       },
       true},
      {"the full frames, the marked one's metadata changed",
       [&] { a[3].metadata["note"] = "\x01\x01"; }, false},
      {"a frame's reward changes and the seed gains a frame",
       [&] {
         a[0].reward = 0.125;
         a.push_back(full_frame("A", "a4", 0.3));
       },
       false},
      // The failure comes on a5's rows, after a4's changed rows.
      {"a save that fails mid-way",
       [&] {
         a.push_back(full_frame("A", "a5", 0.6));
         a[4].metadata["summary"]["turn_count"] = 3;
         fault_on("CREATE TEMP TRIGGER fault BEFORE INSERT ON main.verifier_jobs "
                  "WHEN NEW.sensor_frame_id = 'a5' BEGIN SELECT RAISE(ABORT, 'injected fault'); "
                  "END");
       },
       false, "sqlite error: injected fault"},
      {"its retry", [&] { fault_on("DROP TRIGGER temp.fault"); }, false},
      // The memo is the store's, whichever form a save is given.
      {"the JSON forms saved on the same store", [] {}, true, "ok", true},
      {"the records after them", [&] { b[0].objective_scores[1].value = 0.5; }, true},
      {"the store reopened, as a resumed run",
       [&] {
         reopen_store();
         a[1].reward = 0.0;
       },
       true},
      {"the full frames after the resume", [] {}, false},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    const auto before = dump(db());
    step.change();
    EXPECT_EQ(save_entries(registry(step.compact), step.store_as_json), step.outcome);
    if (step.outcome != "ok") {
      EXPECT_EQ(dump(db()), before);
      continue;
    }
    ASSERT_EQ(dump(db()), dump(reference_db()));
  }
  EXPECT_EQ(row_count(db(), "sensor_frames"), "8");
}

// Frames of an entry that share an id, and a frame of another entry with the
// same id: each is saved in its place, one after the other, whether the rows
// of the ones before it were written whole, in part or not at all.
TEST_F(RegistryEntriesTest, FramesSharingAnIdAreSavedOneAfterTheOther) {
  std::vector<sensors::SensorFrame> a = {full_frame("A", "x", 0.5), failed_frame("A", "y"),
                                         full_frame("A", "x", 0.75),
                                         compacted(full_frame("A", "x", 0.75)),
                                         full_frame("A", "z", 0.25)};
  std::vector<sensors::SensorFrame> b = {full_frame("B", "x", 0.5)};
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step kSteps[] = {
      {"as given", [] {}},
      {"saved again", [] {}},
      {"the last with the shared id first", [&] { std::swap(a[0], a[3]); }},
      {"another compacted", [&] { a[2] = compacted(a[2]); }},
      {"a frame between them gone", [&] { a.erase(a.begin() + 1); }},
      {"the other entry's frame as the first", [&] { b[0] = a[0]; b[0].candidate_id = "B"; }},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(save_entries({{"A", std::nullopt, "full_train_evaluated", a}, {"B", "A", "accepted", b}}),
              "ok");
    ASSERT_EQ(dump(db()), dump(reference_db()));
  }
}

// A frame saved twice unchanged is then changed in one place, in a copy as
// the engine hands it over: the next save writes what a whole save writes,
// however small the change (values equal as numbers but written apart too).
TEST_F(RegistryEntriesTest, AnyChangeToAFrameSavedBeforeIsWritten) {
  using sensors::SensorFrame;
  struct Case {
    const char* name;
    std::function<void(SensorFrame&)> change;
    const char* candidate = "A";
  };
  const Case kCases[] = {
      {"the reward from zero to minus zero", [](SensorFrame& f) { f.reward = -0.0; }},
      {"the reward by one bit",
       [](SensorFrame& f) { f.reward = std::nextafter(f.reward, 1.0); }},
      {"the status", [](SensorFrame& f) { f.status = "failed"; }},
      {"the schema version", [](SensorFrame& f) { f.schema_version = "sensor_frame.v2"; }},
      {"the rollout id dropped", [](SensorFrame& f) { f.rollout_id.reset(); }},
      {"the example", [](SensorFrame& f) { f.example_id += "'"; }},
      {"the task", [](SensorFrame& f) { f.task_id = "task-other"; }},
      {"the split", [](SensorFrame& f) { f.split = "heldout"; }},
      {"the stage", [](SensorFrame& f) { f.evaluation_stage = "candidate_full_train"; }},
      {"the success status dropped", [](SensorFrame& f) { f.success_status.reset(); }},
      {"an objective value", [](SensorFrame& f) { f.objective_scores[0].value = 0.0; }},
      {"an objective's rationale",
       [](SensorFrame& f) { f.objective_scores[1].rationale = "because"; }},
      {"an objective's source", [](SensorFrame& f) { f.objective_scores[1].source = "x"; }},
      {"an objective's metadata integer to float",
       [](SensorFrame& f) { f.objective_scores[0].metadata["n"] = 1.0; }},
      {"an objective dropped", [](SensorFrame& f) { f.objective_scores.pop_back(); }},
      {"the trace digest's count", [](SensorFrame& f) { ++f.trace_digest->event_count; }},
      {"the trace digest's call sites",
       [](SensorFrame& f) { f.trace_digest->call_site_ids.push_back("site"); }},
      {"the side info's minus zero to zero",
       [](SensorFrame& f) { (*f.actionable_side_info)["weight"] = 0.0; }},
      {"the side info dropped", [](SensorFrame& f) { f.actionable_side_info.reset(); }},
      {"an artifact ref",
       [](SensorFrame& f) {
         f.artifact_refs.push_back({"trace.json", "rollout_trace_payload", "abc", 9, "debug"});
       }},
      {"a failure",
       [](SensorFrame& f) {
         f.failure = quarn_optimizer_platform::failures::FailurePayload::make(
             quarn_optimizer_platform::failures::OptimizerFailureType::Internal, "boom", "x",
             true);
       }},
      {"metadata deep in the trace",
       [](SensorFrame& f) { f.metadata["rollout_trace"]["event_history"][1]["summary"] = "s3"; }},
      {"a metadata key added", [](SensorFrame& f) { f.metadata["extra"] = Json::array(); }},
      {"metadata's empty object to null",
       [](SensorFrame& f) { f.metadata["rollout_trace"]["substitution_stats"] = nullptr; }},
      {"metadata compacted", [](SensorFrame& f) { f = compacted(f); }},
      {"nothing, but carried by another entry", [](SensorFrame&) {}, "B"},
  };
  std::size_t index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto subject = full_frame("A", "s" + std::to_string(index++), 0.0);
    subject.metadata["rollout_trace"]["substitution_stats"] = Json::object();
    subject.objective_scores[0].metadata["n"] = 1;
    subject.artifact_refs.push_back({"trace.json", "rollout_trace_payload", "abc", 8, "debug"});
    std::vector<EntryFrames> registry = {
        {"A", std::nullopt, "full_train_evaluated", {full_frame("A", "a1", 0.5), subject}},
        {"B", "A", "accepted", {}}};
    ASSERT_EQ(save_entries(registry), "ok");
    ASSERT_EQ(save_entries(registry), "ok");
    ASSERT_EQ(dump(db()), dump(reference_db()));

    std::vector<EntryFrames> changed = registry;
    auto& frames = changed[0].frames;
    c.change(frames[1]);
    if (std::string(c.candidate) == "B") {
      changed[1].frames.push_back(frames[1]);
      frames.pop_back();
    }
    ASSERT_EQ(save_entries(changed), "ok");
    EXPECT_EQ(dump(db()), dump(reference_db()));
  }
}

// Frames of one candidate, stage and task share a seed-reward row, the last
// one saved holding it. A frame changed only in its metadata sets only the
// metadata of its rows, but not of a seed-reward row another frame wrote
// since: in every order of the two, the rows are those of whole saves.
TEST_F(RegistryEntriesTest, AFrameChangedInItsMetadataRewritesASeedRowAnotherWroteWhole) {
  using sensors::SensorFrame;
  const auto sharing = [](const std::string& frame_id, double reward) {
    auto frame = full_frame("A", frame_id, reward);
    frame.task_id = "task-shared";
    frame.example_id = "example-shared";
    return frame;
  };
  struct Case {
    const char* name;
    std::function<void(SensorFrame& first, SensorFrame& second)> change;
  };
  const Case kCases[] = {
      {"the first changed, the second compacted",
       [](SensorFrame& first, SensorFrame& second) {
         first.reward = 0.125;
         second = compacted(second);
       }},
      {"the first compacted, the second changed",
       [](SensorFrame& first, SensorFrame& second) {
         first = compacted(first);
         second.status = "failed";
       }},
      {"both compacted",
       [](SensorFrame& first, SensorFrame& second) {
         first = compacted(first);
         second = compacted(second);
       }},
      {"the first compacted alone", [](SensorFrame& first, SensorFrame&) { first = compacted(first); }},
  };
  std::size_t index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string at = std::to_string(index++);
    std::vector<EntryFrames> registry = {
        {"A", std::nullopt, "full_train_evaluated", {sharing("f" + at, 0.5), sharing("g" + at, 0.75)}}};
    ASSERT_EQ(save_entries(registry), "ok");
    ASSERT_EQ(dump(db()), dump(reference_db()));
    auto changed = registry;
    c.change(changed[0].frames[0], changed[0].frames[1]);
    ASSERT_EQ(save_entries(changed), "ok");
    EXPECT_EQ(dump(db()), dump(reference_db()));
  }
}

// A frame saved again and again with only its metadata changed: its events
// that come from its other members (the observed event, the trace-digest
// event) land on the rows written before while the trace keeps its length,
// and on new rows when it grows or shrinks, or when it grows back. Each save
// leaves the rows of whole saves, of the records and of the JSON forms.
TEST_F(RegistryEntriesTest, MetadataChangesLeaveTheEventRowsOfWholeSaves) {
  using sensors::SensorFrame;
  struct Step {
    const char* name;
    std::function<void(SensorFrame&)> change;
  };
  const auto history = [](SensorFrame& f) -> Json& {
    return f.metadata["rollout_trace"]["event_history"];
  };
  const Step kSteps[] = {
      {"as evaluated", [](SensorFrame&) {}},
      {"a summary value, the trace as it was",
       [](SensorFrame& f) { f.metadata["summary"]["turn_count"] = 3; }},
      {"a trace event's text, the trace as long",
       [&](SensorFrame& f) { history(f)[0]["summary"] = "s1 again"; }},
      {"compacted, the digest event moved up", [](SensorFrame& f) { f = compacted(f); }},
      {"compacted with another summary",
       [](SensorFrame& f) { f.metadata["summary"]["reward"] = 0; }},
      {"the full trace back, the digest event where it was first",
       [](SensorFrame& f) { f = full_frame("A", f.sensor_frame_id, f.reward); }},
      {"one trace event more", [&](SensorFrame& f) { history(f).push_back({{"kind", "step"}}); }},
      {"one trace event less, back in place", [&](SensorFrame& f) { history(f).erase(2); }},
      {"the trace digest changed with it",
       [&](SensorFrame& f) {
         ++f.trace_digest->event_count;
         history(f).push_back({{"kind", "late"}});
       }},
      {"then only the metadata again", [](SensorFrame& f) { f.metadata["extra"] = true; }},
      {"the reward changed with it",
       [](SensorFrame& f) {
         f.reward = 0.125;
         f.metadata["extra"] = false;
       }},
      {"then only the metadata again, the reward kept",
       [](SensorFrame& f) { f.metadata.erase("extra"); }},
      {"no trace at all", [](SensorFrame& f) { f.metadata.erase("rollout_trace"); }},
      {"no trace digest either, then metadata alone",
       [](SensorFrame& f) {
         f.trace_digest.reset();
         f.metadata["note"] = "x";
       }},
      {"the metadata alone without a digest", [](SensorFrame& f) { f.metadata["note"] = "y"; }},
  };
  for (const bool as_json : {false, true}) {
    SCOPED_TRACE(as_json ? "the JSON forms" : "the records");
    const std::string id = as_json ? "mj" : "mr";
    SensorFrame frame = full_frame("A", id, 0.5);
    for (const auto& step : kSteps) {
      SCOPED_TRACE(step.name);
      step.change(frame);
      const std::vector<EntryFrames> registry = {
          {"A", std::nullopt, "full_train_evaluated", {full_frame("A", id + "-other", 0.25), frame}}};
      ASSERT_EQ(save_entries(registry, as_json), "ok");
      ASSERT_EQ(dump(db()), dump(reference_db()));
    }
  }
}

// A frame's change undone by the next save is written both times: what the
// store knows the frame by follows each save.
TEST_F(RegistryEntriesTest, AChangeUndoneIsWrittenBackToo) {
  using sensors::SensorFrame;
  struct Case {
    const char* name;
    std::function<void(SensorFrame&)> change;
  };
  const Case kCases[] = {
      {"its metadata compacted", [](SensorFrame& f) { f = compacted(f); }},
      {"its reward", [](SensorFrame& f) { f.reward = 0.75; }},
  };
  std::size_t index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto original = full_frame("A", "u" + std::to_string(index++), 0.5);
    auto changed = original;
    c.change(changed);
    const SensorFrame* const saved[] = {&original, &changed, &original, &original};
    for (const SensorFrame* frame : saved) {
      const std::vector<EntryFrames> registry = {
          {"A", std::nullopt, "full_train_evaluated", {*frame}}};
      ASSERT_EQ(save_entries(registry), "ok");
      ASSERT_EQ(dump(db()), dump(reference_db()));
    }
  }
}

// Frames whose JSON forms do not read back as themselves are saved as those
// forms read: the same rows, or the same failure.
TEST_F(RegistryEntriesTest, FramesWrittenWithALossAreSavedAsTheirJsonFormsRead) {
  using sensors::SensorFrame;
  struct Case {
    const char* name;
    std::function<void(SensorFrame&)> change;
    const char* outcome;
  };
  const Case kCases[] = {
      {"metadata that is not an object", [](SensorFrame& f) { f.metadata = Json::array({1}); },
       "ok"},
      {"null side info", [](SensorFrame& f) { f.actionable_side_info = Json(nullptr); }, "ok"},
      {"objective metadata that is not an object",
       [](SensorFrame& f) { f.objective_scores[0].metadata = "tag"; }, "ok"},
      {"failure details that are not an object",
       [](SensorFrame& f) {
         f.failure = quarn_optimizer_platform::failures::FailurePayload::make(
             quarn_optimizer_platform::failures::OptimizerFailureType::Internal, "boom", "x",
             false);
         f.failure->details = 5;
       },
       "ok"},
      {"a reward that is not finite", [](SensorFrame& f) { f.reward = std::nan(""); }, nullptr},
      {"an objective value that is not finite",
       [](SensorFrame& f) { f.objective_scores[1].value = INFINITY; }, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto odd = train_frame("A", std::string("odd-") + c.name, "seed_full_train", 0.5);
    c.change(odd);
    const std::vector<EntryFrames> registry = {
        {"A", std::nullopt, "full_train_evaluated", {full_frame("A", "a1", 0.5), odd}}};
    const std::string outcome = save_entries(registry);
    if (c.outcome != nullptr) {
      EXPECT_EQ(outcome, c.outcome);
    } else {
      EXPECT_NE(outcome, "ok");
    }
    ASSERT_EQ(dump(db()), dump(reference_db()));
    // Saved again: the memo holds what the JSON form gave.
    EXPECT_EQ(save_entries(registry), outcome);
    ASSERT_EQ(dump(db()), dump(reference_db()));
  }
}

// The per-frame writers fed the way a registry save feeds them (the
// metadata's text at hand, the rollout record without its own copy of it,
// the events as texts) against the same writers fed the records built whole:
// the rows must not differ, whatever the frame holds.
// Every row of the tables of the candidates and their frames, in the order
// the rows were first written (their rowids), bar the write times. The plan
// links of the projections are left out: a save that rebuilds them (as the
// reference's all do) writes them anew. The jobs and links, which frames
// written ahead add with their batches, among the runtime's jobs and before
// the links the stage's save writes of its own, are in the order of their
// keys.
std::vector<std::string> dump_as_written(sqlite::Connection& db) {
  std::vector<std::string> out;
  for (const char* table : kRegistryTables) {
    const std::string name = table;
    if (name == "score_vectors" || name == "pareto_comparisons" || name == "frontier_cells") {
      continue;
    }
    const std::string where =
        name == "plan_links" ? " WHERE relation NOT IN ('score_vector', 'frontier_membership')" : "";
    const std::string order = name == "plan_links"       ? "plan_link_id"
                              : name == "optimizer_jobs" ? "job_id"
                                                         : "rowid";
    for (const auto& row : rows(db, "SELECT * FROM " + name + where + " ORDER BY " + order,
                                {"updated_at", "created_at"})) {
      out.push_back(name + ": " + row);
    }
  }
  return out;
}

// The first row where two dumps part, or "" when they are the same.
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
    const std::string a = i < got.size() ? got[i] : "<none>";
    const std::string b = i < expected.size() ? expected[i] : "<none>";
    if (a != b) return "row " + std::to_string(i) + ":\n  " + a + "\nexpected\n  " + b;
  }
  return "";
}

// A stage's frames written ahead batch by batch, each batch in a durable
// group, with the runtime's job rows coming in between as they do in a run;
// then the stage's save of its candidate. A committed batch has stored every
// row of its frames, their jobs and their candidate's links to them too. The
// rows, in the order of their rowids (dump_as_written), are those of the
// reference, which writes the same job rows and saves the frames at the
// stage's end alone.
TEST_F(RegistryEntriesTest, FramesWrittenAheadLeaveTheRowsInTheOrderOfTheStagesSaveAlone) {
  std::vector<sensors::SensorFrame> stage;
  for (int i = 0; i < 6; ++i) {
    stage.push_back(i == 3 ? failed_frame("A", "a3")
                           : full_frame("A", "a" + std::to_string(i), 0.125 * (i + 1)));
  }
  enum class Batch { Committed, RolledBack, OutsideAGroup, CandidateUnsaved };
  struct Case {
    const char* name;
    std::vector<Batch> batches;  // of two frames each
    std::function<void(std::vector<sensors::SensorFrame>&)> before_the_save =
        [](std::vector<sensors::SensorFrame>&) {};
  };
  const auto job_row = [](workspace::WorkspaceStore& store, const std::string& id) {
    workspace::OptimizerJobDescription job;
    job.job_id = "effect:" + id;
    job.kind = quarn_optimizer_platform::jobs::OptimizerJobKind::Rollout;
    ASSERT_OK(workspace::upsert_optimizer_job_tx(store.connection(), "run-1", job));
  };
  const Case kCases[] = {
      {"every batch committed", {Batch::Committed, Batch::Committed, Batch::Committed}},
      // The group rolled back leaves none of its frames' rows, and the memo
      // forgets what the batches before it wrote: the save writes them all.
      {"a batch rolled back, then recorded again",
       {Batch::Committed, Batch::RolledBack, Batch::Committed, Batch::Committed}},
      {"batches outside a group",
       {Batch::OutsideAGroup, Batch::OutsideAGroup, Batch::OutsideAGroup}},
      // The frames' rows would stand on no candidate row: the save writes them.
      {"a candidate never saved before its stage",
       {Batch::CandidateUnsaved, Batch::CandidateUnsaved, Batch::CandidateUnsaved}},
      {"a frame's metadata changed after it was written ahead",
       {Batch::Committed, Batch::Committed, Batch::Committed},
       [](auto& frames) { frames[4].metadata["summary"]["turn_count"] = 9; }},
      {"a frame's other members changed after it was written ahead",
       {Batch::Committed, Batch::Committed, Batch::Committed},
       [](auto& frames) { frames[1].reward = 0.0; }},
      {"the store reopened before the stage's end",
       {Batch::Committed, Batch::Committed, Batch::Committed},
       [&](auto&) { reopen_store(); }},
  };
  std::size_t case_index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case its own candidate, registered before its stage.
    const std::string id = "A" + std::to_string(case_index++);
    std::vector<sensors::SensorFrame> frames = frames_of(stage, id);
    if (c.batches.front() != Batch::CandidateUnsaved) {
      ASSERT_EQ(save_entries({{id, std::nullopt, "registered", {}}}), "ok");
    }
    const auto stored = [&](const sensors::SensorFrame& frame) {
      return one(db(), "SELECT COUNT(*) FROM rollouts WHERE sensor_frame_id = '" +
                           frame.sensor_frame_id + "'");
    };
    // Whether the frame's jobs and its candidate's link to it are stored.
    const auto beside = [&](const sensors::SensorFrame& frame) {
      const std::string id = "'" + frame.sensor_frame_id + "'";
      return one(db(), "SELECT (SELECT COUNT(*) FROM optimizer_jobs WHERE sensor_frame_id = " +
                           id + ") > 0 AND (SELECT COUNT(*) FROM plan_links WHERE target_type = "
                           "'sensor_frame' AND target_id = " + id + ") = 1");
    };
    std::size_t next = 0;
    for (const Batch batch : c.batches) {
      const std::span<const sensors::SensorFrame> taken(frames.data() + next, 2);
      both([&](workspace::WorkspaceStore& store) { job_row(store, id + std::to_string(next)); });
      // The rows of the batches in turn built on the calling thread and on helpers.
      workspace::set_registry_save_threads(next % 4 == 0 ? 1 : 3, 1);
      if (batch == Batch::OutsideAGroup || batch == Batch::CandidateUnsaved) {
        std::optional<workspace::DurableGroup> group;
        if (batch == Batch::CandidateUnsaved) {
          ASSERT_OK_AND_ASSIGN(auto begun, workspace::DurableGroup::begin(store()));
          group.emplace(std::move(begun));
        }
        ASSERT_OK(workspace::write_candidate_frames_ahead(store(), "run-1", id, taken));
        EXPECT_EQ(stored(taken[0]), "0");
        EXPECT_EQ(beside(taken[0]), "0");
        if (group) ASSERT_OK(group->commit());
      } else {
        {
          ASSERT_OK_AND_ASSIGN(auto group, workspace::DurableGroup::begin(store()));
          ASSERT_OK(workspace::write_candidate_frames_ahead(store(), "run-1", id, taken));
          EXPECT_EQ(stored(taken[1]), "1");
          if (batch == Batch::Committed) ASSERT_OK(group.commit());
        }
        EXPECT_EQ(stored(taken[1]), batch == Batch::Committed ? "1" : "0");
        EXPECT_EQ(beside(taken[0]), batch == Batch::Committed ? "1" : "0");
        // Its frames are recorded again.
        if (batch == Batch::RolledBack) continue;
      }
      next += 2;
    }
    workspace::set_registry_save_threads(0);
    c.before_the_save(frames);
    for (int save = 0; save < 2; ++save) {
      // The second time as the next stage's end saves the candidate again.
      ASSERT_EQ(save_entries({{id, std::nullopt, "full_train_evaluated", frames}}), "ok");
      ASSERT_EQ(first_difference(dump_as_written(db()), dump_as_written(reference_db())), "");
      ASSERT_EQ(first_difference(dump(db()), dump(reference_db())), "");
    }
  }
}

// A run's stage saves its candidate with the frames its batches wrote ahead
// (in durable groups, as the run does): a frame the connection stored as it
// is given is taken by its id, its text read back from its row rather than
// made again. The rows are those of a save of the whole JSON form, at the
// stage's end and at the next one, which adds frames. Where a frame's
// fingerprint differs (another rollout made in its place) it is written anew;
// where the save is outside a group, or the frames are not said to be fixed,
// every frame is serialised again. A frame changed in place beyond its
// fingerprint shows which was done: taken as stored, the record holds the
// text written ahead, not the changed one.
TEST_F(RegistryEntriesTest, FramesStoredAsGivenAreTakenByTheirIdsAtTheStagesSave) {
  std::vector<sensors::SensorFrame> stage;
  for (int i = 0; i < 6; ++i) {
    stage.push_back(i == 3 ? failed_frame("S", "s3")
                           : full_frame("S", "s" + std::to_string(i), 0.125 * (i + 1)));
  }
  // Not in the list written ahead: the next stage's frame.
  const auto next_stage = full_frame("S", "s-next", 0.875);
  struct Case {
    const char* name;
    bool fixed_in_group;
    std::function<void(std::vector<sensors::SensorFrame>&)> before_the_save =
        [](std::vector<sensors::SensorFrame>&) {};
    // Whether the record then holds the frames' texts as written ahead.
    bool holds_stored_texts = false;
    // Between the stage's end and the next's.
    std::function<void(std::vector<sensors::SensorFrame>&)> between_the_saves =
        [](std::vector<sensors::SensorFrame>&) {};
  };
  // A frame of the saved list made again and written ahead in its place: the
  // record the stage's end wrote holds its text no more.
  const auto written_again = [&](std::vector<sensors::SensorFrame>& frames) {
    frames[0].reward = 0.0625;
    ASSERT_OK_AND_ASSIGN(auto group, workspace::DurableGroup::begin(store()));
    ASSERT_OK(workspace::write_candidate_frames_ahead(
        store(), "run-1", frames[0].candidate_id, std::span<const sensors::SensorFrame>(frames.data(), 1)));
    ASSERT_OK(group.commit());
  };
  const auto changed_in_place = [](std::vector<sensors::SensorFrame>& frames) {
    frames[2].metadata["summary"] = "changed after it was written";
  };
  const Case kCases[] = {
      {"every frame written ahead", true},
      {"a frame made again in its place with another reward", true,
       [](auto& frames) { frames[1].reward = 0.0; }},
      {"a frame made again in its place by another rollout", true,
       [](auto& frames) { frames[4].rollout_id = "another rollout"; }},
      {"the store reopened before the stage's end", true, [&](auto&) { reopen_store(); }},
      {"a frame written again ahead between the stages' ends", true, [](auto&) {}, false,
       written_again},
      {"the store reopened between the stages' ends", true, [](auto&) {}, false,
       [&](auto&) { reopen_store(); }},
      {"a frame changed in place, the frames not said to be fixed", false, changed_in_place},
      // Last: the store then differs from the reference.
      {"a frame changed in place, taken as stored", true, changed_in_place, true},
  };
  std::size_t case_index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "S" + std::to_string(case_index++);
    std::vector<sensors::SensorFrame> frames = frames_of(stage, id);
    const auto written = frames;
    ASSERT_EQ(save_entries({{id, std::nullopt, "registered", {}}}), "ok");
    for (std::size_t next = 0; next < frames.size(); next += 2) {
      const std::span<const sensors::SensorFrame> taken(frames.data() + next, 2);
      workspace::set_registry_save_threads(next % 4 == 0 ? 1 : 3, 1);
      ASSERT_OK_AND_ASSIGN(auto group, workspace::DurableGroup::begin(store()));
      ASSERT_OK(workspace::write_candidate_frames_ahead(store(), "run-1", id, taken));
      ASSERT_OK(group.commit());
    }
    workspace::set_registry_save_threads(0);
    c.before_the_save(frames);
    const std::string record_sql =
        "SELECT record_json FROM candidates WHERE run_id = 'run-1' AND candidate_id = '" + id +
        "'";
    for (int save = 0; save < 2; ++save) {
      SCOPED_TRACE(save == 0 ? "the stage's end" : "the next stage's end");
      if (save == 1) {
        c.between_the_saves(frames);
        frames.push_back(frames_of({next_stage}, id).front());
      }
      ASSERT_EQ(save_entries({{id, std::nullopt, "full_train_evaluated", frames}}, false,
                             c.fixed_in_group),
                "ok");
      if (c.holds_stored_texts) {
        // The reference saved the frame as changed; this store holds it as written.
        const std::string got = one(db(), record_sql);
        EXPECT_NE(got, one(reference_db(), record_sql));
        EXPECT_NE(got.find(quarn_optimizer_platform::cache::stable_json(written[2].to_json())),
                  std::string::npos);
        EXPECT_EQ(got.find("changed after it was written"), std::string::npos);
        continue;
      }
      ASSERT_EQ(first_difference(dump_as_written(db()), dump_as_written(reference_db())), "");
      ASSERT_EQ(first_difference(dump(db()), dump(reference_db())), "");
    }
  }
}

// A stage's score vector, of the scores its batches wrote ahead, is the one
// its stored scores give: summed in the order they are stored in (a sum of
// floats depends on it), and of every score the group holds, those saved
// before the stage's batches among them.
TEST_F(RegistryEntriesTest, AStagesScoreVectorIsTheOneItsStoredScoresGive) {
  // Rewards whose sum depends on its order, on frames in the reverse order
  // of their examples.
  const double kRewards[] = {1e16, 1.0, -1e16, 1.0, 0.1, 0.2};
  std::vector<sensors::SensorFrame> stage;
  for (int i = 0; i < 6; ++i) {
    auto frame = train_frame("V", "v" + std::to_string(i), "seed_full_train", kRewards[i]);
    frame.example_id = "example-" + std::to_string(5 - i);
    stage.push_back(std::move(frame));
  }
  struct Case {
    const char* name;
    std::size_t saved_before;  // of the frames, saved with the candidate before its batches
  };
  const Case kCases[] = {
      {"every score written ahead", 0},
      {"two frames' scores saved before", 2},
  };
  std::size_t case_index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "V" + std::to_string(case_index++);
    std::vector<sensors::SensorFrame> frames = frames_of(stage, id);
    const std::vector<sensors::SensorFrame> before(frames.begin(),
                                                   frames.begin() + c.saved_before);
    ASSERT_EQ(save_entries({{id, std::nullopt, "registered", before}}), "ok");
    for (std::size_t next = c.saved_before; next < frames.size(); next += 2) {
      ASSERT_OK_AND_ASSIGN(auto group, workspace::DurableGroup::begin(store()));
      ASSERT_OK(workspace::write_candidate_frames_ahead(
          store(), "run-1", id, std::span<const sensors::SensorFrame>(frames.data() + next, 2)));
      ASSERT_OK(group.commit());
    }
    ASSERT_EQ(save_entries({{id, std::nullopt, "full_train_evaluated", frames}}), "ok");
    ASSERT_EQ(first_difference(dump(db()), dump(reference_db())), "");
    EXPECT_EQ(one(db(), "SELECT score_count FROM score_vectors WHERE candidate_id = '" + id + "'"),
              "12");
  }
}

// The compaction the completion applies to a frame's metadata, as a save is
// given it: a function of the frame alone.
Json compacted_metadata(const sensors::SensorFrame& frame) { return compacted(frame).metadata; }

// Frames saved with their compaction (written ahead by their batches, or at
// their stage's end) hold their compacted metadata in their sensor-frame,
// rollout and seed-reward rows at once, the frames as given kept beside for
// a resumed run to read back, and their events are those of both forms: the
// completion, saving the compacted frames, writes none of their rows (and
// drops the full forms), and the rows end as those of the reference, which
// saves the frames whole and then the completion's compacted ones, each
// rewriting the rows.
TEST_F(RegistryEntriesTest, FramesSavedWithTheirCompactionLeaveTheCompletionTheirFrameRowsOnly) {
  std::vector<sensors::SensorFrame> stage = {full_frame("A", "a0", 0.5), failed_frame("A", "a1"),
                                             full_frame("A", "a2", 0.25),
                                             marked_frame("A", "a3"),
                                             frame_for("A", "a4", "seed_full_train", 0.75)};
  // a2 shares a0's seed-reward row.
  stage[2].task_id = stage[0].task_id;
  struct Case {
    const char* name;
    bool written_ahead;
    // The store forgets what it wrote before the completion (a resumed
    // run's finish), which then writes the frames' rows whole again.
    bool reopened = false;
    // Another connection commits between the batches and the stage's save,
    // whose memo, found to stand for the frames as they are, is dropped
    // once the save holds the lock: it writes them whole, compacted.
    bool written_elsewhere = false;
  };
  const Case kCases[] = {
      {"saved at the stage's end", false},
      {"written ahead by the batches, then saved", true},
      {"saved, and the store reopened before the completion", false, true},
      {"written ahead, another connection writing before the save", true, false, true},
  };
  const auto entries_of = [](const std::string& id, const std::vector<sensors::SensorFrame>& frames,
                             workspace::FrameMetadataCompaction compaction) {
    std::vector<workspace::CandidateRegistryEntry> records;
    Json record = entry(id, std::nullopt, "full_train_evaluated", {});
    record.erase("sensor_frames");
    records.push_back({std::move(record), &frames, {}, compaction});
    return records;
  };
  const char* const kCounted[] = {"sensor_frames", "rollouts", "candidate_seed_rewards",
                                  "rollout_events"};
  std::size_t case_index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "A" + std::to_string(case_index++);
    std::vector<sensors::SensorFrame> frames = frames_of(stage, id);
    std::vector<sensors::SensorFrame> completed;
    for (const auto& frame : frames) completed.push_back(compacted(frame));

    // The reference: the frames whole, then the completion's.
    reference_->registry_memo().reset();
    const std::vector<Json> whole = {entry(id, std::nullopt, "full_train_evaluated", frames)};
    const std::vector<Json> compacted_forms = {
        entry(id, std::nullopt, "full_train_evaluated", completed)};
    ASSERT_OK(workspace::persist_candidate_registry(*reference_, "run-1", whole));
    ASSERT_OK(workspace::persist_candidate_registry(*reference_, "run-1", compacted_forms));

    if (c.written_ahead) {
      ASSERT_OK(workspace::persist_candidate_registry_entries(
          store(), "run-1", entries_of(id, {}, &compacted_metadata)));
      ASSERT_OK_AND_ASSIGN(auto group, workspace::DurableGroup::begin(store()));
      ASSERT_OK(workspace::write_candidate_frames_ahead(store(), "run-1", id, frames,
                                                        &compacted_metadata));
      ASSERT_OK(group.commit());
    }
    if (c.written_elsewhere) {
      auto other = sqlite::Connection::open(dir_.file("workspace.sqlite"));
      ASSERT_TRUE(other.ok());
      ASSERT_OK(other->exec("CREATE TABLE IF NOT EXISTS other_writes (n INTEGER)"));
      ASSERT_OK(other->exec("INSERT INTO other_writes VALUES (1)"));
    }
    ASSERT_OK(workspace::persist_candidate_registry_entries(
        store(), "run-1", entries_of(id, frames, &compacted_metadata)));
    // Before the completion: the rollout rows compacted, the frames' own
    // metadata in the sensor-frame rows, read back whole.
    const std::string frame_ids = "SELECT sensor_frame_id FROM sensor_frames WHERE candidate_id = '" + id + "'";
    EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM rollouts WHERE metadata_json LIKE "
                        "'%storage_compacted%' AND sensor_frame_id IN (" + frame_ids + ")"),
              "5");
    // So do the seed-reward rows, a0's and a2's shared one too, which the
    // save after the batches writes again from each of them in turn.
    EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM candidate_seed_rewards WHERE candidate_id = '" + id +
                            "' AND metadata_json NOT LIKE '%storage_compacted%'"),
              "0");
    // The sensor-frame rows hold the completion's frames already; the
    // frames as given are kept beside them.
    EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM sensor_frames WHERE candidate_id = '" + id +
                            "' AND frame_json LIKE '%storage_compacted%'"),
              "5");
    EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM full_sensor_frames WHERE sensor_frame_id IN (" +
                            frame_ids + ") AND frame_json NOT LIKE '%storage_compacted%'"),
              "5");
    ASSERT_OK_AND_ASSIGN(auto read_back,
                         workspace::WorkspaceView(store()).sensor_frames_as_recorded("run-1"));
    std::size_t found = 0;
    for (const auto& frame : read_back) {
      if (frame.candidate_id != id) continue;
      EXPECT_EQ(frame.metadata, frames[found].metadata);
      ++found;
    }
    EXPECT_EQ(found, frames.size());

    if (c.reopened) reopen_store();
    ASSERT_OK(db().exec("CREATE TEMP TABLE frame_writes (name TEXT)"));
    for (const char* table : kCounted) {
      for (const char* what : {"INSERT", "UPDATE"}) {
        ASSERT_OK(db().exec(fmt::format(
            "CREATE TEMP TRIGGER count_{0}_{1} AFTER {1} ON main.{0} BEGIN INSERT INTO "
            "frame_writes VALUES ('{0}'); END",
            table, what)));
      }
    }
    ASSERT_OK(workspace::persist_completed_candidate_registry_entries(
        store(), "run-1", entries_of(id, completed, nullptr)));
    const std::string written = one(db(), "SELECT group_concat(name) FROM frame_writes");
    EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM full_sensor_frames"), "0");
    ASSERT_OK_AND_ASSIGN(auto ended,
                         workspace::WorkspaceView(store()).sensor_frames_as_recorded("run-1"));
    found = 0;
    for (const auto& frame : ended) {
      if (frame.candidate_id != id) continue;
      EXPECT_EQ(frame.metadata, completed[found].metadata);
      ++found;
    }
    EXPECT_EQ(found, frames.size());
    if (c.reopened) {
      EXPECT_NE(written.find("sensor_frames"), std::string::npos) << written;
      EXPECT_NE(written.find("rollouts"), std::string::npos) << written;
    } else {
      // Only the seed-reward row a0 and a2 share, which each of them wrote
      // last in turn (as the reference's completion writes it too).
      EXPECT_EQ(written, "candidate_seed_rewards,candidate_seed_rewards");
    }
    ASSERT_OK(db().exec("DROP TABLE temp.frame_writes"));
    for (const char* table : kCounted) {
      for (const char* what : {"INSERT", "UPDATE"}) {
        ASSERT_OK(db().exec(fmt::format("DROP TRIGGER temp.count_{}_{}", table, what)));
      }
    }
    ASSERT_EQ(first_difference(dump(db()), dump(reference_db())), "");
    // The completion's frames saved once more (a0's and a2's shared row
    // written again from each) hold their own metadata there, as they did.
    ASSERT_OK(workspace::persist_candidate_registry_entries(store(), "run-1",
                                                            entries_of(id, completed, nullptr)));
    ASSERT_OK(workspace::persist_candidate_registry(*reference_, "run-1", compacted_forms));
    ASSERT_EQ(first_difference(dump(db()), dump(reference_db())), "");
  }
}

// A frame saved with the compaction, then saved changed without it (its
// row written as given): the full form kept for it follows, and the frame
// reads back as last saved, be its rows written one by one or built on
// helper threads, whole or in its metadata alone.
TEST_F(RegistryEntriesTest, AFrameSavedWithoutTheCompactionAfterOneWithItReadsBackAsSaved) {
  struct Case {
    const char* name;
    bool on_threads;
    bool reward_changed;  // else its metadata alone
  };
  const Case kCases[] = {
      {"its metadata changed, one by one", false, false},
      {"its reward changed, one by one", false, true},
      {"its metadata changed, on threads", true, false},
      {"its reward changed, on threads", true, true},
  };
  std::size_t case_index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "S" + std::to_string(case_index++);
    std::vector<sensors::SensorFrame> frames =
        frames_of({full_frame("S", "s0", 0.5), full_frame("S", "s1", 0.25)}, id);
    Json record = entry(id, std::nullopt, "full_train_evaluated", {});
    record.erase("sensor_frames");
    workspace::set_registry_save_threads(c.on_threads ? 3 : 1, 1);
    ASSERT_OK(workspace::persist_candidate_registry_entries(
        store(), "run-1", {{record, &frames, {}, &compacted_metadata}}));
    for (auto& frame : frames) {
      frame.metadata["summary"]["turns"] = 9;
      if (c.reward_changed) frame.reward = 0.125;
    }
    ASSERT_OK(workspace::persist_candidate_registry_entries(store(), "run-1",
                                                            {{record, &frames, {}, nullptr}}));
    workspace::set_registry_save_threads(0);
    ASSERT_OK_AND_ASSIGN(auto read_back,
                         workspace::WorkspaceView(store()).sensor_frames_as_recorded("run-1"));
    std::size_t found = 0;
    for (const auto& frame : read_back) {
      if (frame.candidate_id != id) continue;
      EXPECT_EQ(frame.to_json(), frames[found].to_json());
      ++found;
    }
    EXPECT_EQ(found, frames.size());
  }
}

TEST_F(RegistryMemoTest, FrameRowsFromTheTextsAtHandMatchTheRowsOfWholeRecords) {
  namespace rollouts = quarn_optimizer_platform::rollouts;
  namespace failures = quarn_optimizer_platform::failures;
  namespace writers_sql = workspace::writers_sql;
  using quarn_optimizer_platform::cache::stable_json;
  using workspace::RowWriter;
  struct Case {
    const char* name;
    std::function<void(sensors::SensorFrame&)> change;
  };
  const Case kCases[] = {
      {"a traced frame", [](sensors::SensorFrame&) {}},
      {"escapes in ids and metadata",
       [](sensors::SensorFrame& f) {
         f.example_id = "ex \"1\"\\\n\t\x01";
         f.rollout_id = "r\x7f\"";
         f.metadata["note \"q\""] = "line\nbreak\\ \x1f";
         f.metadata["rollout_trace"]["event_history"][0]["summary"] = "\"quoted\"\r\n";
       }},
      {"invalid UTF-8",
       [](sensors::SensorFrame& f) {
         f.example_id = "bad \xff\xfe";
         f.metadata["bytes"] = "\xc3\x28 \xe2\x82";
         f.metadata["rollout_trace"]["tool_calls"][0]["name"] = "\xed\xa0\x80";
       }},
      {"negative zero and big numbers",
       [](sensors::SensorFrame& f) {
         f.reward = -0.0;
         f.metadata["big"] = Json::array({std::numeric_limits<std::uint64_t>::max(),
                                          std::numeric_limits<std::int64_t>::min(), -0.0, 1e300,
                                          5e-324});
         f.usage = Json{{"total_tokens", std::numeric_limits<std::uint64_t>::max()}};
       }},
      {"a reward that is not a number", [](sensors::SensorFrame& f) { f.reward = std::nan(""); }},
      {"a failed frame without usage",
       [](sensors::SensorFrame& f) {
         f.failure = failures::FailurePayload::make(failures::OptimizerFailureType::Internal,
                                                    "boom \"x\"", "it\nbroke", false);
         f.usage = nullptr;
       }},
      {"no trace digest, rollout id or trace",
       [](sensors::SensorFrame& f) {
         f.trace_digest.reset();
         f.rollout_id.reset();
         f.metadata.erase("rollout_trace");
       }},
      {"empty metadata", [](sensors::SensorFrame& f) { f.metadata = Json::object(); }},
      {"metadata that is an array", [](sensors::SensorFrame& f) { f.metadata = Json::array({1}); }},
      {"metadata that is a text", [](sensors::SensorFrame& f) { f.metadata = "\"m\"\n"; }},
      {"metadata that is null", [](sensors::SensorFrame& f) { f.metadata = nullptr; }},
  };
  const auto table = [](sqlite::Connection& db, const char* name) {
    return rows(db, std::string("SELECT * FROM ") + name + " ORDER BY 1, 2",
                {"updated_at", "created_at"});
  };
  int serial = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = traced_frame("A", "f" + std::to_string(++serial), "seed_full_train", 0.5);
    c.change(frame);
    // As a registry save writes them.
    const std::string metadata_text = stable_json(frame.metadata);
    RowWriter at_hand(db());
    const std::string got = quarn_test::outcome(
        writers_sql::in_transaction(db(), [&]() -> quarn_optimizer_platform::Status {
          QUARN_CHECK(workspace::upsert_sensor_frame_tx(at_hand, "run-1", frame, &metadata_text));
          QUARN_CHECK(workspace::upsert_candidate_seed_reward_tx(at_hand, "run-1", frame,
                                                                 &metadata_text));
          const auto rollout = rollouts::RolloutRecord::from_sensor_frame_but_metadata(frame);
          QUARN_CHECK(workspace::upsert_rollout_record_tx(
              at_hand, "run-1", rollout, frame.metadata.is_object() ? &metadata_text : nullptr));
          for (const auto& event : rollouts::RolloutEventText::from_sensor_frame(frame, rollout)) {
            QUARN_CHECK(workspace::upsert_rollout_event_tx(at_hand, "run-1", event));
          }
          return {};
        }));
    // From the records built whole, each member serialised on its own.
    RowWriter whole(reference_db());
    const std::string expected = quarn_test::outcome(
        writers_sql::in_transaction(reference_db(), [&]() -> quarn_optimizer_platform::Status {
          QUARN_CHECK(workspace::upsert_sensor_frame_tx(whole, "run-1", frame, nullptr));
          QUARN_CHECK(workspace::upsert_candidate_seed_reward_tx(whole, "run-1", frame, nullptr));
          const auto rollout = rollouts::RolloutRecord::from_sensor_frame(frame);
          QUARN_CHECK(workspace::upsert_rollout_record_tx(whole, "run-1", rollout, nullptr));
          for (const auto& event : rollouts::RolloutEventRecord::from_sensor_frame(frame, rollout)) {
            QUARN_CHECK(workspace::upsert_rollout_event_tx(whole, "run-1", event));
          }
          return {};
        }));
    EXPECT_EQ(got, expected);
    for (const char* name : {"sensor_frames", "candidate_seed_rewards", "rollouts", "rollout_events"}) {
      EXPECT_EQ(table(db(), name), table(reference_db(), name)) << name;
    }
    if (got != "ok") continue;
    // And the rollout row holds the text of the record's JSON form.
    const auto rollout = rollouts::RolloutRecord::from_sensor_frame(frame);
    EXPECT_EQ(one(db(), "SELECT rollout_json || ' ' || metadata_json FROM rollouts WHERE "
                        "rollout_record_id = '" + rollout.rollout_record_id + "'"),
              stable_json(rollout.to_json()) + " " + stable_json(rollout.metadata));
  }
}

TEST_F(RegistryMemoTest, RunsAreRememberedApart) {
  ASSERT_OK(workspace::record_optimization_run_started(
      store(), "run-2", "created", Json::parse(R"({"run":{"run_id":"run-2"}})"), "off",
      "gepa:run-2", "out", "out/run-2", "out/run-2/result_manifest.json"));
  const std::vector<Json> registry = {entry(
      "A", std::nullopt, "full_train_evaluated", {train_frame("A", "a1", "seed_full_train", 0.5)})};
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", registry));
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-2", registry));
  EXPECT_EQ(one(db(), "SELECT group_concat(run_id, ',') FROM (SELECT run_id FROM sensor_frames "
                      "ORDER BY run_id)"),
            "run-1,run-2");
}

}  // namespace

namespace batch_test {

namespace sql = quarn_optimizer_platform::workspace::writers_sql;

const sql::UpsertSpec kParent{"parent", {"k", "v"}, {"k"}, false};
const sql::UpsertSpec kChild{"child", {"k", "p", "v"}, {"k"}, false};
const sql::UpsertSpec kOther{"other", {"k", "v"}, {"k"}, false};

struct Row {
  const sql::UpsertSpec* spec;
  std::vector<std::string> values;  // "" binds NULL
};

sqlite::Connection open_db() {
  sqlite::OpenOptions options;
  options.foreign_keys = true;
  auto db = sqlite::Connection::open(":memory:", options);
  EXPECT_TRUE(db.ok());
  EXPECT_TRUE(db->exec("CREATE TABLE parent (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                       "CREATE TABLE child (k TEXT PRIMARY KEY, p TEXT NOT NULL "
                       "REFERENCES parent (k), v TEXT);"
                       "CREATE TABLE other (k TEXT PRIMARY KEY, v TEXT);"
                       "INSERT INTO parent VALUES ('old', 'o');")
                  .ok());
  return std::move(db).value();
}

std::vector<sql::SqlValue> values_of(const Row& row) {
  std::vector<sql::SqlValue> out;
  for (const auto& value : row.values) {
    out.push_back(value.empty() ? sql::SqlValue(std::monostate{}) : sql::borrowed(value));
  }
  return out;
}

// How the rows are queued: not at all (one statement each), on the batch,
// or in runs, every other run on a batch of its own that is then appended to
// the batch (as the rows of frames built ahead are).
enum class Queue { OneByOne, Batched, Appended };

// Writes the rows in one transaction as `queue` says; what it returned (the
// failure's text, or "ok") and every row with its rowid.
std::vector<std::string> write(const std::vector<Row>& rows, Queue queue) {
  auto db = open_db();
  EXPECT_TRUE(db.exec("BEGIN").ok());
  workspace::RowWriter tx(db);
  sql::RowBatch batch({"parent", "child"});
  if (queue != Queue::OneByOne) tx.set_row_batch(&batch);
  const auto written = [&]() -> quarn_optimizer_platform::Status {
    // Runs of 1, 2, 3 and 4 rows in turn; those of 2 and 4 go aside.
    std::size_t run = 1;
    for (std::size_t at = 0; at < rows.size(); run = run % 4 + 1) {
      const std::size_t end = std::min(rows.size(), at + run);
      if (queue != Queue::Appended || run % 2 != 0) {
        for (; at < end; ++at) QUARN_CHECK(sql::upsert(tx, *rows[at].spec, values_of(rows[at])));
        continue;
      }
      // A run of 4 comes in batches of a row each, appended to its own.
      workspace::RowWriter aside{workspace::RowWriter::Detached{}};
      sql::RowBatch own({"parent", "child"}, 1);
      sql::RowBatch single({"parent", "child"}, 1);
      aside.set_row_batch(run == 4 ? &single : &own);
      for (; at < end; ++at) {
        const bool taken = sql::upsert(aside, *rows[at].spec, values_of(rows[at])).ok();
        own.append(std::move(single));
        if (taken) continue;
        // A row no batch takes is written at once, after those queued.
        batch.append(std::move(own));
        QUARN_CHECK(sql::upsert(tx, *rows[at].spec, values_of(rows[at])));
      }
      batch.append(std::move(own));
    }
    tx.set_row_batch(nullptr);
    return batch.flush(tx);
  }();
  // After a failure the writer's transaction is rolled back: only the
  // failure counts, not the rows it holds until then.
  std::vector<std::string> out{written.ok() ? "ok" : written.error().to_string()};
  if (!written.ok()) {
    EXPECT_TRUE(db.exec("ROLLBACK").ok());
    return out;
  }
  for (const char* table : {"parent", "child", "other"}) {
    for (const auto& row : quarn_writers_test::rows(
             db, std::string("SELECT rowid, * FROM ") + table + " ORDER BY rowid")) {
      out.push_back(std::string(table) + ": " + row);
    }
  }
  EXPECT_TRUE(db.exec("ROLLBACK").ok());
  return out;
}

}  // namespace batch_test

// The rows of a batch, written table by table and many to a statement (and
// queued there directly or brought by batches appended to it), against the
// same rows written one statement each in the order queued: the tables,
// their rowids and the failure met must not differ.
TEST(RowBatchTest, RowsWrittenTableByTableAreThoseWrittenOneByOne) {
  using batch_test::kChild;
  using batch_test::kOther;
  using batch_test::kParent;
  using batch_test::Row;
  const auto many = [](std::size_t count, std::size_t rewritten_every) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = "p" + std::to_string(i);
      rows.push_back({&kParent, {key, "v" + std::to_string(i)}});
      rows.push_back({&kChild, {"c" + std::to_string(i), key, "w"}});
      if (rewritten_every > 0 && i % rewritten_every == 0) {
        // A key written again (as every frame writes its objectives) keeps
        // the last values, in the row the first write made.
        rows.push_back({&kParent, {"p0", "again" + std::to_string(i)}});
        rows.push_back({&kChild, {"c0", "old", "moved"}});
      }
    }
    return rows;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  std::vector<Case> cases = {
      {"no rows", {}},
      {"one row", {{&kParent, {"a", "1"}}}},
      {"rows of two tables, more than fill the longest statements", many(45, 0)},
      {"rows of every count up to the longest statements and past them", many(21, 0)},
      {"keys written again", many(37, 5)},
      {"children of a stored parent queued before the parents' rows",
       {{&kChild, {"c1", "old", ""}}, {&kParent, {"a", "1"}}, {&kChild, {"c2", "a", "x"}}}},
      {"a table not named in the order",
       {{&kOther, {"o1", "1"}}, {&kChild, {"c1", "old", "x"}}, {&kOther, {"o2", "2"}}}},
      {"a row of too few values, written in its place",
       {{&kParent, {"a", "1"}}, {&kChild, {"c1", "a"}}, {&kParent, {"b", "2"}},
        {&kChild, {"c2", "b", "y"}}}},
      {"a child whose parent is missing, after rows that are written",
       {{&kParent, {"a", "1"}}, {&kChild, {"c1", "a", "x"}}, {&kChild, {"c2", "none", "x"}},
        {&kParent, {"b", "2"}}}},
      {"a null where none may be",
       {{&kParent, {"a", "1"}}, {&kChild, {"c1", "", "x"}}, {&kChild, {"c2", "none", "x"}}}},
      {"a failing row of a table written after the table of a later failing row",
       {{&kParent, {"a", "1"}}, {&kChild, {"c1", "none", "x"}}, {&kParent, {"b", ""}}}},
  };
  auto failing = many(30, 0);
  failing.insert(failing.begin() + 41, Row{&kChild, {"bad", "none", "x"}});
  cases.push_back({"a failure within the longest statements", failing});
  // Rows the batch wrote before its failure are written again on the way to
  // it, keys written twice among them.
  auto rewritten = many(12, 3);
  rewritten.push_back(Row{&kChild, {"c0", "none", "x"}});
  rewritten.push_back(Row{&kParent, {"late", ""}});
  cases.push_back({"a failure after keys written again", rewritten});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto one_by_one = batch_test::write(c.rows, batch_test::Queue::OneByOne);
    EXPECT_EQ(batch_test::write(c.rows, batch_test::Queue::Batched), one_by_one);
    EXPECT_EQ(batch_test::write(c.rows, batch_test::Queue::Appended), one_by_one);
  }
}

// A batch keeps the texts of the rows it queues: the values handed to it (a
// held text, or a view of one) may go, and their bytes be reused, before it
// writes them, also when the rows come from a batch appended and gone since.
// Texts of every size its text blocks take apart: none, short ones, many that
// fill blocks, longer than a block, and one of a block of its own.
TEST(RowBatchTest, QueuedTextsOutliveTheValuesTheyWereQueuedFrom) {
  namespace sql = batch_test::sql;
  using batch_test::kOther;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"an empty text and short ones", {0, 1, 15, 16, 40}},
      {"texts filling several blocks", std::vector<std::size_t>(200, 900)},
      {"a text longer than the first block, between short ones", {10, 9000, 10}},
      {"texts of blocks of their own", {70000, 5, 300000, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      expected.push_back(std::string(c.sizes[i], static_cast<char>('a' + i % 26)));
    }
    auto db = batch_test::open_db();
    ASSERT_TRUE(db.exec("BEGIN").ok());
    workspace::RowWriter tx(db);
    sql::RowBatch batch({"other"});
    tx.set_row_batch(&batch);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const std::string key = "k" + std::to_string(1000 + i);
      if (i % 3 == 2) {
        // Queued on a batch of its own, appended, then gone.
        auto aside = std::make_unique<sql::RowBatch>(std::vector<std::string_view>{"other"}, 1);
        workspace::RowWriter detached{workspace::RowWriter::Detached{}};
        detached.set_row_batch(aside.get());
        auto text = std::make_unique<std::string>(expected[i]);
        ASSERT_TRUE(sql::upsert(detached, kOther, {sql::borrowed(key), sql::borrowed(*text)}).ok());
        std::fill(text->begin(), text->end(), '#');
        text.reset();
        batch.append(std::move(*aside));
        aside.reset();
        continue;
      }
      auto text = std::make_unique<std::string>(expected[i]);
      if (i % 3 == 0) {
        ASSERT_TRUE(sql::upsert(tx, kOther, {sql::borrowed(key), sql::borrowed(*text)}).ok());
      } else {
        ASSERT_TRUE(sql::upsert(tx, kOther, {sql::text(key), sql::text(*text)}).ok());
      }
      std::fill(text->begin(), text->end(), '#');
    }
    ASSERT_EQ(batch.size(), expected.size());
    tx.set_row_batch(nullptr);
    ASSERT_TRUE(batch.flush(tx).ok());
    auto read = db.prepare("SELECT v, typeof(v) FROM other ORDER BY k");
    ASSERT_TRUE(read.ok());
    std::size_t row = 0;
    for (;;) {
      auto step = read->step();
      ASSERT_TRUE(step.ok());
      if (!*step) break;
      ASSERT_LT(row, expected.size());
      EXPECT_EQ(read->column_text(0).value(), expected[row]) << "row " << row;
      EXPECT_EQ(read->column_text(1).value(), "text") << "row " << row;
      ++row;
    }
    EXPECT_EQ(row, expected.size());
    ASSERT_TRUE(db.exec("ROLLBACK").ok());
  }
}
