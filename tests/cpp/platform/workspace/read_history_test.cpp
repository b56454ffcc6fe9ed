#include "platform/workspace.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/events.hpp"
#include "support/outcome.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
namespace events = quarn_optimizer_platform::events;
namespace checkpoints = quarn_optimizer_platform::checkpoints;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::insert_row;

class HistoryTest : public quarn_test::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    add_run("run_a");
  }
  void add_checkpoint(const std::string& id, int sequence, const std::string& kind,
                      const std::string& created_at, quarn_test::CellValue generation,
                      const std::string& json = "{}") {
    quarn_test::Cell generation_cell("generation", nullptr);
    generation_cell.value = generation;
    insert_row(db(), "checkpoints", {{"run_id", "run_a"},
                                     {"checkpoint_id", id},
                                     {"sequence_number", sequence},
                                     {"checkpoint_kind", kind},
                                     {"created_at", created_at},
                                     generation_cell,
                                     {"candidate_count", 4},
                                     {"cost_usd", 0.5},
                                     {"checkpoint_json", json}});
  }
  std::vector<std::string> ids(const std::vector<workspace::CheckpointSummaryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.checkpoint_id);
    return out;
  }
};

TEST_F(HistoryTest, CheckpointsBySequenceThenCreationTime) {
  add_checkpoint("cp_late", 2, "gepa_cursor", "2026-01-01T00:00:09Z", 3);
  add_checkpoint("cp_early", 2, "gepa_cursor", "2026-01-01T00:00:01Z", 3);
  add_checkpoint("cp_first", 1, "run_state", "2026-01-01T00:00:30Z", nullptr);
  ASSERT_OK_AND_ASSIGN(const auto all, workspace::checkpoint_summary_history(db(), "run_a"));
  EXPECT_EQ(ids(all), (std::vector<std::string>{"cp_first", "cp_early", "cp_late"}));
  EXPECT_FALSE(all[0].generation.has_value());
  EXPECT_EQ(all[0].candidate_count, 4);
  EXPECT_EQ(all[0].cost_usd, 0.5);
  EXPECT_EQ(all[0].checkpoint_kind, "run_state");
  EXPECT_EQ(all[1].generation, std::optional<std::int64_t>(3));
  ASSERT_OK_AND_ASSIGN(const auto cursors, workspace::checkpoint_summary_history(
                                               db(), "run_a", std::string("gepa_cursor")));
  EXPECT_EQ(ids(cursors), (std::vector<std::string>{"cp_early", "cp_late"}));
  ASSERT_OK_AND_ASSIGN(const auto none, workspace::checkpoint_summary_history(
                                            db(), "run_a", std::string("nothing")));
  EXPECT_TRUE(none.empty());
  ASSERT_OK_AND_ASSIGN(const auto texts, workspace::checkpoint_json_history(db(), "run_b"));
  EXPECT_TRUE(texts.empty());
}

TEST_F(HistoryTest, FullCheckpointsDecodeAndOneDamagedRecordFailsOnlyThem) {
  const auto add_record = [&](std::uint64_t sequence, const std::string& kind) {
    checkpoints::CheckpointInput input;
    input.checkpoint_kind = kind;
    input.status = "saved";
    input.run_state = "proposing";
    input.sequence_number = sequence;
    input.usage = Json::object();
    input.snapshot = Json::object();
    const auto record = checkpoints::CheckpointRecord::from_input(std::move(input));
    ASSERT_OK(workspace::record_checkpoint(store(), "run_a", record));
  };
  add_record(2, "gepa_cursor");
  add_record(1, "run_state");
  add_record(3, "gepa_cursor");
  ASSERT_OK_AND_ASSIGN(const auto all, workspace::checkpoint_history(db(), "run_a"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].sequence_number, 1u);
  EXPECT_EQ(all[2].sequence_number, 3u);
  ASSERT_OK_AND_ASSIGN(const auto cursors, workspace::checkpoint_history(
                                               db(), "run_a", std::string("gepa_cursor")));
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0].checkpoint_kind, "gepa_cursor");
  quarn_test::exec_sql(db(), "UPDATE checkpoints SET checkpoint_json = '{' WHERE sequence_number = 2");
  const auto damaged = workspace::checkpoint_history(db(), "run_a");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), ErrorKind::Json);
  ASSERT_OK_AND_ASSIGN(const auto summaries, workspace::checkpoint_summary_history(db(), "run_a"));
  EXPECT_EQ(summaries.size(), 3u);
}

TEST_F(HistoryTest, EventsBySequenceThenEventId) {
  const auto add_event = [&](std::uint64_t sequence, const std::string& message) {
    const auto record = events::EventStreamRecord::create(
        sequence, "gepa.progress", message, "2026-01-01T00:00:00Z",
        Json{{"fields", Json::object()}, {"message", message}});
    insert_row(db(), "event_stream_events",
               {{"run_id", "run_a"},
                {"event_id", record.event_id},
                {"sequence_number", static_cast<std::int64_t>(sequence)},
                {"event_record_json", events::write_event_stream_record(record)}});
    return record.event_id;
  };
  const auto third = add_event(3, "c");
  const auto first_a = add_event(1, "a");
  const auto first_b = add_event(1, "b");
  ASSERT_OK_AND_ASSIGN(const auto history, workspace::event_stream_history(db(), "run_a"));
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].event_id, std::min(first_a, first_b));
  EXPECT_EQ(history[1].event_id, std::max(first_a, first_b));
  EXPECT_EQ(history[2].event_id, third);
  insert_row(db(), "event_stream_events",
             {{"run_id", "run_a"}, {"sequence_number", 9}, {"event_record_json", "{\"x\":1}"}});
  const auto broken = workspace::event_stream_history(db(), "run_a");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

}  // namespace
