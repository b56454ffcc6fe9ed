/*
 * Writes checkpoint, budget, admission, reservation and event rows into a workspace database, then
 * checks which of them the workspace read functions return, in what order and with what contents.
 * Rows get in by two routes: the workspace record functions, or direct inserts where a test needs
 * a column value or a row layout of its own choosing. Rows are mostly written out of order, so a
 * read that merely followed insertion order would fail. The event tests further compare two row
 * layouts that must read back as the same text, and bound the work SQLite does to look up one
 * event type.
 */
#include "platform/workspace.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/cache.hpp"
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

// Every test starts with the run "run_a" in place and adds its own rows to it. Other runs are
// added by the tests that write to them.
class HistoryTest : public quarn_test::WorkspaceFixture {
 protected:
  // The base set-up has to come first, since add_run works on the workspace that it prepares.
  void SetUp() override {
    WorkspaceFixture::SetUp();
    add_run("run_a");
  }
  // Inserts the row directly instead of going through record_checkpoint, so a test can pick any
  // creation time, a null generation or a bare "{}" as the stored JSON. The candidate count of 4
  // and the cost of 0.5 are fixed here and expected again by the first test, so change them
  // together.
  void add_checkpoint(const std::string& id, int sequence, const std::string& kind,
                      const std::string& created_at, quarn_test::CellValue generation,
                      const std::string& json = "{}") {
    // The generation arrives as a ready CellValue, so the cell is built with a null and its value
    // is then replaced. A caller passing nullptr therefore stores SQL NULL, and one passing 3
    // stores the number.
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
  // Keeps the order of the records, so one comparison against a list of ids checks both which rows
  // came back and how they were sorted.
  std::vector<std::string> ids(const std::vector<workspace::CheckpointSummaryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.checkpoint_id);
    return out;
  }
};

// cp_first has the latest creation time but the lowest sequence number, so it leads only if the
// sequence number is compared first. The two rows that share sequence 2 are then told apart by
// time: second 01 comes before second 09, although cp_late was inserted earlier.
TEST_F(HistoryTest, CheckpointsBySequenceThenCreationTime) {
  add_checkpoint("cp_late", 2, "gepa_cursor", "2026-01-01T00:00:09Z", 3);
  add_checkpoint("cp_early", 2, "gepa_cursor", "2026-01-01T00:00:01Z", 3);
  add_checkpoint("cp_first", 1, "run_state", "2026-01-01T00:00:30Z", nullptr);
  ASSERT_OK_AND_ASSIGN(const auto all, workspace::checkpoint_summary_history(db(), "run_a"));
  EXPECT_EQ(ids(all), (std::vector<std::string>{"cp_first", "cp_early", "cp_late"}));
  // A null generation must come back as an empty optional, distinct from a generation of 0.
  EXPECT_FALSE(all[0].generation.has_value());
  EXPECT_EQ(all[0].candidate_count, 4);
  EXPECT_EQ(all[0].cost_usd, 0.5);
  EXPECT_EQ(all[0].checkpoint_kind, "run_state");
  EXPECT_EQ(all[1].generation, std::optional<std::int64_t>(3));
  // The optional kind narrows the rows without changing their order. A kind that matches no row
  // gives an empty list, not an error.
  ASSERT_OK_AND_ASSIGN(const auto cursors, workspace::checkpoint_summary_history(
                                               db(), "run_a", std::string("gepa_cursor")));
  EXPECT_EQ(ids(cursors), (std::vector<std::string>{"cp_early", "cp_late"}));
  ASSERT_OK_AND_ASSIGN(const auto none, workspace::checkpoint_summary_history(
                                            db(), "run_a", std::string("nothing")));
  EXPECT_TRUE(none.empty());
  // No row belongs to run_b, and the run itself was not added in this test. The read still
  // succeeds with nothing in it.
  ASSERT_OK_AND_ASSIGN(const auto texts, workspace::checkpoint_json_history(db(), "run_b"));
  EXPECT_TRUE(texts.empty());
}

TEST_F(HistoryTest, CheckpointsFromASequenceOn) {
  add_checkpoint("cp_three", 3, "gepa_cursor", "2026-01-01T00:00:02Z", 1);
  add_checkpoint("cp_two_late", 2, "gepa_cursor", "2026-01-01T00:00:09Z", 1);
  add_checkpoint("cp_one", 1, "gepa_cursor", "2026-01-01T00:00:00Z", 1);
  add_checkpoint("cp_two_early", 2, "generation_boundary", "2026-01-01T00:00:01Z", 1);
  // The bound is inclusive: 2 keeps both rows of sequence 2, and 3 keeps just the last row. The
  // smallest 64-bit value lies below every sequence number and so gives the whole history, while 4
  // is past the end and gives an empty list.
  const struct {
    std::int64_t first;
    std::vector<std::string> ids;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), {"cp_one", "cp_two_early", "cp_two_late", "cp_three"}},
      {2, {"cp_two_early", "cp_two_late", "cp_three"}},
      {3, {"cp_three"}},
      {4, {}},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(const auto from,
                         workspace::checkpoint_summary_history_from(db(), "run_a", c.first));
    EXPECT_EQ(ids(from), c.ids) << "from " << c.first;
  }
  ASSERT_OK_AND_ASSIGN(const auto all, workspace::checkpoint_summary_history(db(), "run_a"));
  ASSERT_OK_AND_ASSIGN(const auto from_two,
                       workspace::checkpoint_summary_history_from(db(), "run_a", 2));
  // Compares whole records, not just ids. Leaving out cp_one, the sole row below sequence 2, makes
  // the second record of the full history the first of this one.
  EXPECT_EQ(from_two.front(), all[1]);
}

// A row qualifies if its row id is greater than the given one or its time is at or after the given
// time; either is enough. The time half is what catches a row that was stored over, because such a
// row keeps its old, low row id.
TEST_F(HistoryTest, BudgetRowsAfterARowOrSinceATime) {
  namespace limits = quarn_optimizer_platform::limits;
  const auto commit = [&](const std::string& id, const std::string& at, double cost) {
    limits::BudgetCommitRecord record;
    record.schema_version = "budget_commit.v1";
    record.budget_commit_id = id;
    record.run_id = "run_a";
    record.runtime_effect_id = "effect";
    record.budget_reservation_id = "reservation";
    record.cost_usd = cost;
    record.committed_at = at;
    ASSERT_OK(workspace::record_budget_commit(store(), record));
  };
  commit("c1", "2026-01-01T00:00:01Z", 0.1);
  commit("c2", "2026-01-01T00:00:03Z", 0.2);
  commit("c3", "2026-01-01T00:00:02Z", 0.3);
  // Stored over: the row keeps its place and takes the new time.
  commit("c1", "2026-01-01T00:00:05Z", 0.4);
  // Turns each row into its row id, commit id and seconds, such as "1 c1 05". The seconds are the
  // two characters at offset 17 of a timestamp like 2026-01-01T00:00:05Z, so the times in this
  // test differ only there.
  const auto read = [&](std::int64_t after, const std::string& since) {
    auto rows = workspace::budget_commit_records_since(db(), "run_a", after, since);
    // Uses the non-fatal check because this lambda returns a value, and a fatal gtest assertion
    // can only return from a void function.
    EXPECT_OK(rows);
    std::vector<std::string> out;
    for (const auto& row : *rows) {
      out.push_back(std::to_string(row.row_id) + " " + row.record.budget_commit_id + " " +
                    row.record.committed_at.substr(17, 2));
    }
    return out;
  };
  // Rows come in row id order, not time order: c3 at second 02 follows c2 at second 03. The
  // rewritten c1 still has row id 1 but shows its new time.
  EXPECT_EQ(read(0, ""), (std::vector<std::string>{"1 c1 05", "2 c2 03", "3 c3 02"}));
  EXPECT_EQ(read(2, ""), (std::vector<std::string>{"1 c1 05", "2 c2 03", "3 c3 02"}));
  // No row is as late as second 09, so only the row id counts, and row 3 is the one above 2.
  EXPECT_EQ(read(2, "2026-01-01T00:00:09Z"), (std::vector<std::string>{"3 c3 02"}));
  // No row id is above 3, so only the time counts. c2 at exactly second 03 is included, c1
  // qualifies through its rewritten time of 05, and c3 at 02 is left out.
  EXPECT_EQ(read(3, "2026-01-01T00:00:03Z"), (std::vector<std::string>{"1 c1 05", "2 c2 03"}));
  EXPECT_TRUE(read(3, "2026-01-01T00:00:06Z").empty());

  // The same rule for admissions. Both were checked before second 07, so the time lets neither in,
  // and a2 is returned purely because its row id 2 is above 1.
  limits::RuntimeEffectAdmissionRecord admission;
  admission.schema_version = "runtime_effect_admission.v1";
  admission.admission_id = "a1";
  admission.run_id = "run_a";
  admission.runtime_effect_id = "effect";
  admission.checked_at = "2026-01-01T00:00:04Z";
  ASSERT_OK(workspace::record_runtime_effect_admission(store(), admission));
  admission.admission_id = "a2";
  admission.checked_at = "2026-01-01T00:00:06Z";
  ASSERT_OK(workspace::record_runtime_effect_admission(store(), admission));
  ASSERT_OK_AND_ASSIGN(const auto admissions, workspace::runtime_effect_admission_records_since(
                                                  db(), "run_a", 1, "2026-01-01T00:00:07Z"));
  ASSERT_EQ(admissions.size(), 1u);
  EXPECT_EQ(admissions[0].record.admission_id, "a2");
  EXPECT_EQ(admissions[0].row_id, 2);
}

// Reservations that are reserved, leased or running count as live; committed and released ones are
// left out. The result follows the reservation time, so r_late comes last although it was written
// first. r_early and r_leased share second 02, and r_early precedes both by id and by insertion.
TEST_F(HistoryTest, LiveReservationsInReservationOrder) {
  namespace limits = quarn_optimizer_platform::limits;
  const auto reserve = [&](const std::string& id, const std::string& status,
                           const std::string& at) {
    limits::BudgetReservationRecord record;
    record.schema_version = "budget_reservation.v1";
    record.budget_reservation_id = id;
    record.run_id = "run_a";
    record.runtime_effect_id = "effect";
    record.status = status;
    record.reserved_at = at;
    record.updated_at = at;
    ASSERT_OK(workspace::record_budget_reservation(store(), record));
  };
  reserve("r_late", "running", "2026-01-01T00:00:09Z");
  reserve("r_done", "committed", "2026-01-01T00:00:01Z");
  reserve("r_early", "reserved", "2026-01-01T00:00:02Z");
  reserve("r_released", "released", "2026-01-01T00:00:03Z");
  reserve("r_leased", "leased", "2026-01-01T00:00:02Z");
  ASSERT_OK_AND_ASSIGN(const auto live,
                       workspace::active_budget_reservation_records(db(), "run_a"));
  std::vector<std::string> live_ids;
  for (const auto& reservation : live) live_ids.push_back(reservation.budget_reservation_id);
  EXPECT_EQ(live_ids, (std::vector<std::string>{"r_early", "r_leased", "r_late"}));
}

// Checkpoints go through record_checkpoint here, because the full history decodes the stored JSON
// and needs real records, unlike the "{}" that suffices for summaries.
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
  // The size check is fatal so that the indexing below never runs past a shorter result.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].sequence_number, 1u);
  EXPECT_EQ(all[2].sequence_number, 3u);
  ASSERT_OK_AND_ASSIGN(const auto cursors, workspace::checkpoint_history(
                                               db(), "run_a", std::string("gepa_cursor")));
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0].checkpoint_kind, "gepa_cursor");
  // A lone opening brace is not valid JSON, so exactly one of the three records can no longer be
  // decoded.
  quarn_test::exec_sql(db(), "UPDATE checkpoints SET checkpoint_json = '{' WHERE sequence_number = 2");
  // One undecodable record fails the whole read with a Json error; it is not skipped and no
  // partial list is returned. The summaries below still list all three rows, since they do not
  // depend on that column being readable.
  const auto damaged = workspace::checkpoint_history(db(), "run_a");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), ErrorKind::Json);
  ASSERT_OK_AND_ASSIGN(const auto summaries, workspace::checkpoint_summary_history(db(), "run_a"));
  EXPECT_EQ(summaries.size(), 3u);
}

// Events sort by sequence number, and those with equal numbers by event id.
TEST_F(HistoryTest, EventsBySequenceThenEventId) {
  // Returns the id that create gave the record, since the test does not choose ids itself and
  // needs them for its expectations.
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
  // Which of the two ids is smaller is not known in advance, so the expected order is worked out
  // with min and max instead of following the order of insertion.
  EXPECT_EQ(history[0].event_id, std::min(first_a, first_b));
  EXPECT_EQ(history[1].event_id, std::max(first_a, first_b));
  EXPECT_EQ(history[2].event_id, third);
  // Valid JSON, yet not an event record. It must be reported as a Json error as well, and it fails
  // the read of the three good events along with it.
  insert_row(db(), "event_stream_events",
             {{"run_id", "run_a"}, {"sequence_number", 9}, {"event_record_json", "{\"x\":1}"}});
  const auto broken = workspace::event_stream_history(db(), "run_a");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

// Records of every shape the rows tell apart: fields that are the event's
// (an object, none at all), fields set apart from the event's, and fields
// equal to the event's by value but not in their text (1.0 against 1).
std::vector<events::EventStreamRecord> records_of_each_shape() {
  std::vector<events::EventStreamRecord> records;
  // The quotes in the message, the nested array and the negative zero are there to show up any
  // change in escaping or number spelling on the way through the database.
  records.push_back(events::EventStreamRecord::create(
      1, "gepa.progress", "m \"q\"", "2026-01-01T00:00:00Z",
      Json{{"fields", Json{{"n", 1}, {"nested", Json{{"b", Json::array({1.5, -0.0, "x"})}}}}},
           {"lane", "run"}}));
  // The event has no "fields" member, so the record's own fields are null, as the second line of
  // kReplayed shows.
  records.push_back(events::EventStreamRecord::create(2, "gepa.step", "no fields",
                                                      "2026-01-01T00:00:01Z",
                                                      Json{{"message", "\u00e9 \\ \n"}}));
  auto apart = events::EventStreamRecord::create(3, "gepa.progress", "apart",
                                                 "2026-01-01T00:00:02Z",
                                                 Json{{"fields", Json{{"k", 2}}}});
  // Replaced after create, so the event still says k is 2 while the record's fields say 3. A
  // reader that took the fields from the event would return the wrong ones.
  apart.fields = Json{{"k", 3}, {"more", true}};
  records.push_back(std::move(apart));
  auto spelled = events::EventStreamRecord::create(4, "gepa.step", "spelled",
                                                   "2026-01-01T00:00:03Z",
                                                   Json{{"fields", Json{{"x", 1}, {"z", 0.0}}}});
  // As JSON values 1.0 equals 1 and -0.0 equals 0.0, but their texts differ. If the writer
  // compared by value, it would treat these fields as the event's and a replay would give 1 where
  // 1.0 was recorded.
  spelled.fields = Json{{"x", 1.0}, {"z", -0.0}};
  records.push_back(std::move(spelled));
  return records;
}

// What a record read back holds, its texts included.
std::string read_back(const std::vector<events::EventStreamRecord>& records) {
  std::string out;
  for (const auto& record : records) {
    // Each record gives one line: its stable JSON, then the event text and the fields text in
    // brackets. A read that fills the members but leaves either text empty or spelled otherwise is
    // therefore caught.
    out += quarn_optimizer_platform::cache::stable_json(events::to_json(record)) + " [" +
           record.event_text + "] [" + record.fields_text + "]\n";
  }
  return out;
}

// What a replay of `records_of_each_shape` gave while every row held its
// record whole.
const std::string kReplayed =
    R"({"event":{"fields":{"n":1,"nested":{"b":[1.5,-0.0,"x"]}},"lane":"run"},"event_id":"event_ffb00aeeaca53ade","event_type":"gepa.progress","fields":{"n":1,"nested":{"b":[1.5,-0.0,"x"]}},"message":"m \"q\"","schema_version":"event_stream_record.v1","sequence_number":1,"timestamp":"2026-01-01T00:00:00Z"} [{"fields":{"n":1,"nested":{"b":[1.5,-0.0,"x"]}},"lane":"run"}] [{"n":1,"nested":{"b":[1.5,-0.0,"x"]}}])" "\n"
    R"({"event":{"message":"é \\ \n"},"event_id":"event_5d52a391a12f6b59","event_type":"gepa.step","fields":null,"message":"no fields","schema_version":"event_stream_record.v1","sequence_number":2,"timestamp":"2026-01-01T00:00:01Z"} [{"message":"é \\ \n"}] [null])" "\n"
    R"({"event":{"fields":{"k":2}},"event_id":"event_ff04e2cac9b3c737","event_type":"gepa.progress","fields":{"k":3,"more":true},"message":"apart","schema_version":"event_stream_record.v1","sequence_number":3,"timestamp":"2026-01-01T00:00:02Z"} [{"fields":{"k":2}}] [{"k":3,"more":true}])" "\n"
    R"({"event":{"fields":{"x":1,"z":0.0}},"event_id":"event_c2ca948577b5f379","event_type":"gepa.step","fields":{"x":1.0,"z":-0.0},"message":"spelled","schema_version":"event_stream_record.v1","sequence_number":4,"timestamp":"2026-01-01T00:00:03Z"} [{"fields":{"x":1,"z":0.0}}] [{"x":1.0,"z":-0.0}])" "\n";

// The same four records are stored in run_a by the current writer and in run_b in the older
// layout, and each read must give the same result for both. run_c then checks that records reduced
// to their event text are stored like the full ones.
TEST_F(HistoryTest, EventRowsWrittenNowAndOnceReadBackTheSame) {
  namespace cache = quarn_optimizer_platform::cache;
  add_run("run_b");
  const auto records = records_of_each_shape();
  ASSERT_OK(workspace::record_event_stream(store(), "run_a", records));
  // run_b: the rows as they were once written, each record whole.
  for (const auto& record : records) {
    // Inserted by hand because record_event_stream no longer produces this layout. Here the fields
    // column is filled for every record, even where the event holds the same fields, and the
    // record column repeats everything.
    insert_row(db(), "event_stream_events",
               {{"run_id", "run_b"},
                {"event_id", record.event_id},
                {"sequence_number", static_cast<std::int64_t>(record.sequence_number)},
                {"event_type", record.event_type},
                {"message", record.message},
                {"timestamp", record.timestamp},
                {"fields_json", cache::stable_json(record.fields)},
                {"event_json", cache::stable_json(record.event)},
                {"event_record_json", cache::stable_json(events::to_json(record))}});
  }
  // Rows written now store each member once: the record keeps its schema
  // version, and fields that are the event's are not written again.
  const auto text_of = [&](const std::string& sql) {
    // Gives the first column of the first row. A statement that fails to prepare is reported with
    // its SQL and yields an empty text, so the comparison that follows fails too.
    auto statement = db().prepare(sql);
    EXPECT_TRUE(statement.ok() && statement->step().value_or(false)) << sql;
    return statement.ok() ? statement->column_text(0).value_or("") : std::string();
  };
  // The inner query sorts the rows before group_concat joins them. Records 1 and 2 show empty
  // brackets because their fields are the event's, null included, while 3 and 4 keep their own.
  // The column has to hold an empty text and not NULL: joining with NULL gives NULL, which
  // group_concat skips, so the entry would vanish.
  EXPECT_EQ(text_of("SELECT group_concat(event_record_json || ' [' || "
                                         "fields_json || ']', '|') FROM (SELECT * FROM "
                                         "event_stream_events WHERE run_id = 'run_a' ORDER BY "
                                         "sequence_number)"),
            R"({"schema_version":"event_stream_record.v1"} []|)"
            R"({"schema_version":"event_stream_record.v1"} []|)"
            R"({"schema_version":"event_stream_record.v1"} [{"k":3,"more":true}]|)"
            R"({"schema_version":"event_stream_record.v1"} [{"x":1.0,"z":-0.0}])");

  for (const std::string run_id : {"run_a", "run_b"}) {
    SCOPED_TRACE(run_id);
    ASSERT_OK_AND_ASSIGN(const auto history, workspace::event_stream_history(db(), run_id));
    ASSERT_EQ(history.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Compares the JSON texts, since comparing the values would accept 1 in place of 1.0.
      EXPECT_EQ(cache::stable_json(events::to_json(history[i])),
                cache::stable_json(events::to_json(records[i])));
    }
    ASSERT_OK_AND_ASSIGN(const auto latest, workspace::latest_event_stream_record(db(), run_id));
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(cache::stable_json(events::to_json(*latest)),
              cache::stable_json(events::to_json(records.back())));
    // The newest event of this type is record 3, whose own fields differ from its event's, so the
    // stored fields must win over {"k":2}. For gepa.step it is record 4, where the spelling 1.0
    // and -0.0 must survive.
    ASSERT_OK_AND_ASSIGN(const auto progress,
                         workspace::latest_event_fields(db(), run_id, "gepa.progress"));
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(cache::stable_json(*progress), R"({"k":3,"more":true})");
    ASSERT_OK_AND_ASSIGN(const auto step, workspace::latest_event_fields(db(), run_id, "gepa.step"));
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(cache::stable_json(*step), R"({"x":1.0,"z":-0.0})");
    // A replay from a sequence number on, as the stream read it before
    // its rows were written this way.
    ASSERT_OK_AND_ASSIGN(const auto after, workspace::event_stream_after(db(), run_id, 0));
    // The bound passed is 0 and the sequence numbers start at 1, so all four records are expected,
    // in the exact text of kReplayed.
    EXPECT_EQ(read_back(after), kReplayed);
  }
  // Records the event writer has shed (their event kept as its line only)
  // store the rows of the whole records.
  add_run("run_c");
  auto shed = records;
  for (auto& record : shed) {
    // The text has to be taken before the event is cleared on the next line, as it is then the
    // only copy of the event the record still has.
    record.event_text = cache::stable_json(record.event);
    record.event = Json();
    record.fields_text.clear();
  }
  ASSERT_OK(workspace::record_event_stream(store(), "run_c", shed));
  // Joins the three JSON columns of a run's rows in sequence order, so that two runs can be
  // compared in one string without their run ids.
  const auto rows_of = [&](const std::string& run_id) {
    return text_of("SELECT group_concat(fields_json || ' ' || event_json || ' ' || "
                   "event_record_json, '|') FROM (SELECT * FROM event_stream_events WHERE run_id "
                   "= '" + run_id + "' ORDER BY sequence_number)");
  };
  EXPECT_EQ(rows_of("run_c"), rows_of("run_a"));
  // An empty batch is accepted, and the reads below still find the rows stored earlier.
  ASSERT_OK(workspace::record_event_stream(store(), "run_a", {}));
  // A type the run has never written gives an empty optional, not an error.
  ASSERT_OK_AND_ASSIGN(const auto none, workspace::latest_event_fields(db(), "run_a", "other"));
  EXPECT_FALSE(none.has_value());
  // The bound is exclusive, unlike that of checkpoint_summary_history_from: after 2 come records 3
  // and 4.
  ASSERT_OK_AND_ASSIGN(const auto last_two, workspace::event_stream_after(db(), "run_a", 2));
  ASSERT_EQ(last_two.size(), 2u);
  EXPECT_EQ(last_two[0].message, "apart");
}

// The newest fields of one event type are found through the (run, type)
// index, however many events of other types the run wrote after it: the
// events a run announces at its start (its task pools, its program) are
// looked up at every service step, and a look that walked the stream back
// to them cost a step more the longer the run had gone on.
TEST_F(HistoryTest, TheNewestFieldsOfATypeAreFoundWithoutWalkingTheStream) {
  std::vector<events::EventStreamRecord> records;
  records.push_back(events::EventStreamRecord::create(
      1, "taskset.tasks.loaded", "loaded", "2026-01-01T00:00:00Z",
      Json{{"fields", Json{{"pareto_rows", 3}}}}));
  // Also serves as the limit at the end. The count goes up in steps of 100 instructions, so 39
  // calls of the handler (3900) pass and 40 (4000) fail.
  constexpr std::uint64_t kLater = 4000;
  // Runs from 2 to 4001, which makes 4000 events of another type, all newer than the one looked
  // up.
  for (std::uint64_t sequence = 2; sequence <= kLater + 1; ++sequence) {
    records.push_back(events::EventStreamRecord::create(
        sequence, "optimizer.evaluation_result.received", "later", "2026-01-01T00:00:01Z",
        Json{{"fields", Json{{"n", sequence}}}}));
  }
  // Stored before the handler is installed, so the cost of writing is not counted.
  ASSERT_OK(workspace::record_event_stream(store(), "run_a", records));
  // SQLite calls the handler every 100 virtual machine instructions.
  std::uint64_t hundreds = 0;
  // The callback is a plain C function pointer, so the lambda captures nothing and reaches the
  // counter through the pointer passed as the last argument. It returns 0 because any other value
  // would make SQLite interrupt the query.
  sqlite3_progress_handler(
      db().handle(), 100,
      [](void* counted) {
        ++*static_cast<std::uint64_t*>(counted);
        return 0;
      },
      &hundreds);
  ASSERT_OK_AND_ASSIGN(const auto loaded,
                       workspace::latest_event_fields(db(), "run_a", "taskset.tasks.loaded"));
  sqlite3_progress_handler(db().handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(loaded.has_value());
  // The right answer matters as much as the cost: a lookup that stopped early and found nothing
  // would also be cheap.
  EXPECT_EQ(*loaded, (Json{{"pareto_rows", 3}}));
  // A walk over the later events takes several instructions for each.
  EXPECT_LT(hundreds * 100, kLater) << "the look read the events written after the one asked for";
}

}  // namespace
