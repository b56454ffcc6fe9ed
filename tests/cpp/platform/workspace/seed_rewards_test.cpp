/*
 * Tests how a sensor frame is turned into a candidate's seed reward row, against a real SQLite
 * workspace store in a scratch directory. The fixture puts a run and a candidate in place, and its
 * frame helper both builds a frame in memory and inserts a row with the same id. Tests change the
 * in-memory frame, upsert it, then read the stored columns back as text. They cover empty optional
 * fields, a second frame landing on the same seed, and references to rows that don't exist.
 */
#include "platform/workspace/seed_rewards.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/sqlite.hpp"
#include "platform/cache.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
namespace sensors = quarn_optimizer_platform::sensors;
namespace failures = quarn_optimizer_platform::failures;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::ScratchDir;

// Members are destroyed in reverse order of declaration, so store_ goes before dir_ and the store
// is gone before the directory object that holds its file. Keep dir_ declared first.
class SeedRewardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = workspace::WorkspaceStore::open(dir_.file("w.sqlite"));
    ASSERT_OK(opened);
    store_.emplace(std::move(opened).value());
    exec("INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, "
         "cache_namespace, output_dir, run_dir, manifest_path, started_at, updated_at) VALUES "
         "('run-1', 'ready', '{}', 'off', '', 'o', 'o/r', 'm', datetime('now'), datetime('now'))");
    exec("INSERT INTO candidates (run_id, candidate_id, source, status, payload_json, "
         "lever_bundle_json, record_json, updated_at) VALUES ('run-1', 'c1', 'seed', 'r', '{}', "
         "'{}', '{}', datetime('now'))");
  }
  void exec(const std::string& sql) { ASSERT_OK(store_->connection().exec(sql)); }
  // Returns the first column of the first row. SQL NULL becomes "<null>", and an empty result or a
  // failed prepare becomes "<no row>", so expectations can tell these apart from stored text.
  std::string text(const std::string& sql) {
    auto statement = store_->connection().prepare(sql);
    EXPECT_TRUE(statement.ok()) << sql;
    if (!statement.ok() || !*statement->step()) return "<no row>";
    if (statement->column_is_null(0)) return "<null>";
    if (statement->column_type(0) == quarn_optimizer_platform::sqlite::ColumnType::Integer) {
      return std::to_string(*statement->column_int64(0));
    }
    if (statement->column_type(0) == quarn_optimizer_platform::sqlite::ColumnType::Float) {
      return quarn_optimizer_platform::json::format_float(*statement->column_double(0));
    }
    return *statement->column_text(0);
  }

  // The inserted row only has to exist under this id: its split 's' and reward 0 differ from the
  // returned frame's "train" and 0.75. OR IGNORE lets a test ask for the same id twice.
  sensors::SensorFrame frame(const std::string& id, const std::string& split = "train") {
    sensors::SensorFrame out;
    out.schema_version = "sensor_frame.v1";
    out.sensor_frame_id = id;
    out.candidate_id = "c1";
    out.example_id = "ex-" + id;
    out.task_id = "task-1";
    out.split = split;
    out.evaluation_stage = "minibatch";
    out.reward = 0.75;
    out.status = "succeeded";
    out.usage = Json{{"total_tokens", 5}};
    exec("INSERT OR IGNORE INTO sensor_frames (run_id, sensor_frame_id, candidate_id, "
         "example_id, task_id, split, evaluation_stage, reward, status, usage_json, frame_json, "
         "updated_at) VALUES ('run-1', '" + id + "', 'c1', 'e', 'task-1', 's', 'minibatch', 0, "
         "'succeeded', '{}', '{}', datetime('now'))");
    return out;
  }

  workspace::WorkspaceStore& store() { return *store_; }
  ScratchDir dir_;
  std::optional<workspace::WorkspaceStore> store_;
};

TEST_F(SeedRewardsTest, FrameWithoutOptionalParts) {
  const auto plain = frame("f1");
  ASSERT_OK(workspace::upsert_candidate_seed_reward_conn(store().connection(), "run-1", plain));
  // In SQL, joining NULL with || makes the whole result NULL, hence the ifnull calls. An absent
  // side info is stored as the JSON text null, while an absent failure or trace digest is SQL
  // NULL. With no seed set on the frame, seed_id comes out as the task id.
  EXPECT_EQ(text("SELECT seed_id || '|' || task_id || '|' || ifnull(rollout_id, 'NULL') || '|' || "
                 "ifnull(trace_digest_json, 'NULL') || '|' || ifnull(failure_json, 'NULL') || '|' "
                 "|| actionable_side_info_json || '|' || metadata_json || '|' || "
                 "objective_scores_json FROM candidate_seed_rewards"),
            "task-1|task-1|NULL|NULL|NULL|null|{}|[]");
  const std::string reward_json = text("SELECT reward_json FROM candidate_seed_rewards");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(reward_json.rfind("{\"actionable_side_info\":null,", 0), 0u) << reward_json;
  // The second closing brace ends the record itself, which pins usage as the last key.
  EXPECT_NE(reward_json.find(",\"usage\":{\"total_tokens\":5}}"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(auto record, workspace::candidate_seed_reward_record("run-1", plain));
  EXPECT_EQ(record["schema_version"], "candidate_seed_reward.v1");
  EXPECT_EQ(record.size(), 19u);
  EXPECT_TRUE(record["failure"].is_null() && record["trace_digest"].is_null() &&
              record["rollout_id"].is_null() && record["success_status"].is_null());
  EXPECT_EQ(quarn_optimizer_platform::cache::stable_json(record), reward_json);
}

// Both frames carry task-1, so they resolve to one seed although their frame ids and splits
// differ.
TEST_F(SeedRewardsTest, FramesOfOneSeedShareARowAndTheLastWins) {
  ASSERT_OK(workspace::upsert_candidate_seed_reward_conn(store().connection(), "run-1", frame("f1")));
  auto later = frame("f2", "heldout");
  // JSON has no infinity, so the reward column keeps the value while reward_json holds null.
  later.reward = std::numeric_limits<double>::infinity();
  later.rollout_id = "rollout-9";
  later.failure = failures::FailurePayload::make(failures::OptimizerFailureType::Internal, "x",
                                                 "y", false);
  later.actionable_side_info = Json{{"hint", "h"}};
  ASSERT_OK(workspace::upsert_candidate_seed_reward_conn(store().connection(), "run-1", later));
  EXPECT_EQ(text("SELECT count(*) FROM candidate_seed_rewards"), "1");
  EXPECT_EQ(text("SELECT split || '|' || sensor_frame_id || '|' || rollout_id || '|' || "
                 "actionable_side_info_json FROM candidate_seed_rewards"),
            "heldout|f2|rollout-9|{\"hint\":\"h\"}");
  EXPECT_EQ(text("SELECT reward > 1e308 FROM candidate_seed_rewards"), "1");
  EXPECT_NE(text("SELECT reward_json FROM candidate_seed_rewards").find("\"reward\":null"),
            std::string::npos);
  EXPECT_NE(text("SELECT failure_json FROM candidate_seed_rewards"), "<null>");
}

// Each half breaks one reference: first the candidate is unknown while frame f1 exists, then the
// candidate is valid but the frame id has no row.
TEST_F(SeedRewardsTest, MissingParentsAreRefused) {
  auto orphan = frame("f1");
  orphan.candidate_id = "no-such-candidate";
  const auto status =
      workspace::upsert_candidate_seed_reward_conn(store().connection(), "run-1", orphan);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Sqlite);
  auto no_frame = frame("f1");
  no_frame.sensor_frame_id = "no-such-frame";
  EXPECT_FALSE(
      workspace::upsert_candidate_seed_reward_conn(store().connection(), "run-1", no_frame).ok());
}

}  // namespace
