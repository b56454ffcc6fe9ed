/*
 * Checks the lists that a WorkspaceView reads back: their order, what happens to odd or damaged
 * rows, and when values are derived instead of read. Each test writes rows straight into the
 * tables, mostly with JSON made by the record types themselves, and then reads them through a view
 * over the same store. Columns and stored JSON are filled in separately, so a test can tell which
 * of the two a result depends on. Rows go in out of order where the order is what is being
 * checked.
 */
#include "platform/workspace.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cache.hpp"
#include "platform/limits.hpp"
#include "platform/rollouts.hpp"
#include "platform/runtime_records.hpp"
#include "platform/sensors.hpp"
#include "support/outcome.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
namespace runtime_records = quarn_optimizer_platform::runtime_records;
namespace rollouts = quarn_optimizer_platform::rollouts;
namespace sensors = quarn_optimizer_platform::sensors;
namespace limits = quarn_optimizer_platform::limits;
namespace cache = quarn_optimizer_platform::cache;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::insert_row;

// Builds a completed frame in which the example id doubles as the task id. The split stays "train"
// whatever stage is given, so a heldout frame differs in its evaluation stage alone.
sensors::SensorFrame frame(const std::string& id, const std::string& candidate,
                           const std::string& example, const std::string& stage) {
  sensors::SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = id;
  frame.candidate_id = candidate;
  frame.example_id = example;
  frame.task_id = example;
  frame.split = "train";
  frame.evaluation_stage = stage;
  frame.reward = 0.5;
  frame.status = "completed";
  frame.usage = Json::object();
  return frame;
}

class ViewsTest : public quarn_test::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    add_run("run_a");
  }
  // Makes a new view on each call over the fixture's one store, so a test can add rows between two
  // reads.
  workspace::WorkspaceView view() { return workspace::WorkspaceView(store()); }
  // Copies the ids and the stage from the frame into their columns, which keeps them in step with
  // the JSON stored beside them.
  void add_frame(const sensors::SensorFrame& f) {
    insert_row(db(), "sensor_frames", {{"run_id", "run_a"},
                                       {"sensor_frame_id", f.sensor_frame_id},
                                       {"candidate_id", f.candidate_id},
                                       {"example_id", f.example_id},
                                       {"evaluation_stage", f.evaluation_stage},
                                       {"frame_json", cache::stable_json(f.to_json())}});
  }
};

TEST_F(ViewsTest, RuntimeEffectsByPlanTimeLaneAndId) {
  // The planned time goes into the column and not into the record's input, so the expected order
  // rests on the column.
  const auto add = [&](const std::string& id, const std::string& lane,
                       const std::string& planned_at) {
    runtime_records::RuntimeEffectInput input;
    input.run_id = "run_a";
    input.effect_kind = "rollout_batch";
    input.lane = lane;
    input.status = "planned";
    input.subject_type = "candidate";
    input.subject_id = id;
    input.idempotency_key = id;
    auto record = runtime_records::RuntimeEffectRecord::from_input(std::move(input));
    // Replaces the id that came from from_input with a readable one. This has to happen before
    // to_json(), or the stored JSON would carry a different id from the column.
    record.runtime_effect_id = id;
    insert_row(db(), "runtime_effects", {{"run_id", "run_a"},
                                         {"runtime_effect_id", id},
                                         {"lane", lane},
                                         {"planned_at", planned_at},
                                         {"record_json", cache::stable_json(record.to_json())}});
  };
  // Three effects share a time. The lane puts effect_b (proposer) ahead of the two in rollout, and
  // the id then puts effect_a before effect_c. effect_z is last by id but was planned a second
  // earlier, so it leads.
  add("effect_c", "rollout", "2026-01-01T00:00:01Z");
  add("effect_b", "proposer", "2026-01-01T00:00:01Z");
  add("effect_a", "rollout", "2026-01-01T00:00:01Z");
  add("effect_z", "a_lane", "2026-01-01T00:00:00Z");
  ASSERT_OK_AND_ASSIGN(const auto effects, view().runtime_effect_records("run_a"));
  std::vector<std::string> ids;
  for (const auto& effect : effects) ids.push_back(effect.runtime_effect_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"effect_z", "effect_b", "effect_a", "effect_c"}));
  // A run without effects gives an empty list, not an error.
  ASSERT_OK_AND_ASSIGN(const auto none, view().runtime_effect_records("run_b"));
  EXPECT_TRUE(none.empty());
}

TEST_F(ViewsTest, ArtifactRefsByKindThenPathWithoutNegativeSizes) {
  insert_row(db(), "artifact_refs", {{"run_id", "run_a"}, {"path", "a.txt"}, {"kind", "trace"}, {"bytes", 3}});
  // Comes first in the result because "log" sorts before "trace", although its path sorts last.
  // The size of -5 is read as 0; turned straight into an unsigned number it would become a huge
  // one.
  insert_row(db(), "artifact_refs", {{"run_id", "run_a"}, {"path", "z.txt"}, {"kind", "log"}, {"bytes", -5}});
  ASSERT_OK_AND_ASSIGN(const auto refs, view().artifact_refs("run_a"));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].path, "z.txt");
  EXPECT_EQ(refs[0].bytes, 0u);
  EXPECT_EQ(refs[1].path, "a.txt");
  EXPECT_EQ(refs[1].bytes, 3u);
}

// The seventh record is cut off after its opening brace. The read must return a Json error, since
// a list with that row silently dropped would make the run's commits look complete.
TEST_F(ViewsTest, OneBadRecordFailsTheWholeList) {
  for (int i = 0; i < 10; ++i) {
    insert_row(db(), "budget_commits",
               {{"run_id", "run_a"}, {"record_json", i == 6 ? std::string("{") : std::string("{}")}});
  }
  const auto commits = view().budget_commit_records("run_a");
  ASSERT_FALSE(commits.ok());
  EXPECT_EQ(commits.error().kind(), ErrorKind::Json);
}

TEST_F(ViewsTest, RolloutEventsByEitherRolloutId) {
  const auto f = frame("sensor_1", "cand_1", "ex_1", "train");
  auto rollout = rollouts::RolloutRecord::from_sensor_frame(f);
  // Gives the rollout an id of its own, so that the two lookups below use different keys. It is
  // set before the events are built and the JSON is written, so both see the new id.
  rollout.rollout_id = "container_rollout_9";
  const auto events = rollouts::RolloutEventRecord::from_sensor_frame(f, rollout);
  insert_row(db(), "rollouts", {{"run_id", "run_a"},
                                {"rollout_record_id", rollout.rollout_record_id},
                                {"rollout_id", *rollout.rollout_id},
                                {"rollout_json", cache::stable_json(rollout.to_json())}});
  // Belongs to run_b, so asking for its rollout id under run_a must give an empty list.
  insert_row(db(), "rollouts", {{"run_id", "run_b"}, {"rollout_record_id", "other_record"},
                                {"rollout_id", "other_rollout"}});
  for (const auto& event : events) {
    // The columns written here hold the record id but not the container's rollout id; the rollouts
    // row above is what ties the two together.
    insert_row(db(), "rollout_events",
               {{"run_id", "run_a"},
                {"rollout_event_id", event.rollout_event_id},
                {"rollout_record_id", rollout.rollout_record_id},
                {"sequence_number", static_cast<std::int64_t>(event.sequence_number)},
                {"event_record_json", cache::stable_json(event.to_json())}});
  }
  ASSERT_OK_AND_ASSIGN(const auto by_container,
                       view().rollout_event_records_for_rollout("run_a", "container_rollout_9"));
  ASSERT_OK_AND_ASSIGN(const auto by_record, view().rollout_event_records_for_rollout(
                                                 "run_a", rollout.rollout_record_id));
  ASSERT_OK_AND_ASSIGN(const auto other,
                       view().rollout_event_records_for_rollout("run_a", "other_rollout"));
  // Comparing the size with the events written keeps two lists that are equal but too short from
  // passing.
  EXPECT_EQ(by_container.size(), events.size());
  EXPECT_EQ(by_container, by_record);
  EXPECT_TRUE(other.empty());
}

TEST_F(ViewsTest, SeedRewardsStoredElseDerivedInFrameOrder) {
  ASSERT_OK_AND_ASSIGN(const auto nothing, view().candidate_seed_reward_records("run_a"));
  EXPECT_TRUE(nothing.empty());
  // The frames go in as sensor_2, sensor_1, sensor_3, yet sensor_3 is read back first, so matching
  // the frames' order below is not the same as matching insertion order.
  add_frame(frame("sensor_2", "cand_b", "ex_1", "train"));
  add_frame(frame("sensor_1", "cand_a", "ex_2", "train"));
  add_frame(frame("sensor_3", "cand_a", "ex_1", "heldout"));
  ASSERT_OK_AND_ASSIGN(const auto derived, view().candidate_seed_reward_records("run_a"));
  ASSERT_EQ(derived.size(), 3u);
  ASSERT_OK_AND_ASSIGN(const auto frames, view().sensor_frames("run_a"));
  // Each derived reward must equal the one made directly from the frame at the same position,
  // which checks content and order together.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_OK_AND_ASSIGN(const auto expected,
                         workspace::candidate_seed_reward_record("run_a", frames[i]));
    EXPECT_EQ(derived[i], expected);
  }
  EXPECT_EQ(frames[0].sensor_frame_id, "sensor_3");
  // One stored reward turns derivation off for the whole run: the three derived records, cand_b's
  // among them, give way to this single one, returned just as it was stored.
  insert_row(db(), "candidate_seed_rewards",
             {{"run_id", "run_a"}, {"candidate_id", "cand_a"}, {"reward_json", "{\"stored\":true}"}});
  ASSERT_OK_AND_ASSIGN(const auto stored, view().candidate_seed_reward_records("run_a"));
  EXPECT_EQ(stored, (std::vector<Json>{Json::parse(R"({"stored":true})")}));
}

}  // namespace
