/*
 * Checks how a workspace stores checkpoints: what a write leaves in the tables, what a later read
 * puts together again, and what happens to the checkpoint before. Most tests build records with
 * the fixture's hand-moved clock, write them through one store, and compare the rows with those of
 * a second store that was given the same records in a simpler way. A connection remembers the
 * checkpoint it wrote last, so tests that want it read back reset that memory or open a new
 * connection. Long arrays travel beside the record as segments and pages of ids, and a producer
 * marks them stored only once the write succeeded. The later tests add rows deferred to the next
 * checkpoint, durable groups, copies recovered after a commit, and named checkpoints that share
 * segments.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "platform/base/digest.hpp"
#include "platform/base/sqlite_log_writes.hpp"
#include "platform/base/system.hpp"
#include "platform/cache.hpp"
#include "platform/checkpoints.hpp"
#include "platform/data_models.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"
#include "support/workspace_rows.hpp"

namespace {

using namespace quarn_writers_test;
namespace checkpoints = quarn_optimizer_platform::checkpoints;
namespace data_models = quarn_optimizer_platform::data_models;
namespace json = quarn_optimizer_platform::json;
namespace system = quarn_optimizer_platform::system;
using quarn_optimizer_platform::ErrorKind;

// A segment's id is the first 32 hex digits of its text's digest.
TEST(CheckpointSegmentId, IsTheCutHexDigestOfTheSegmentText) {
  // The texts cover the empty one, plain ASCII, an escape beside two-byte UTF-8, and 3000
  // characters, which is more than one block of the hash.
  for (const std::string& text : {std::string(), std::string("[]"), std::string("[\"\\u0000\",\"\xc3\xa9\"]"),
                                 std::string(3000, '7')}) {
    EXPECT_EQ(workspace::checkpoint_segment_id(text),
              quarn_optimizer_platform::digest::sha256_hex(text).substr(0, 32));
  }
}

// Records the run "run-1" the checkpoints below belong to.
quarn_optimizer_platform::Status start_run_one(workspace::WorkspaceStore& store) {
  // Checkpoint rows refer to a run row by foreign key, so each extra store a test opens needs this
  // before its first checkpoint.
  return workspace::record_optimization_run_started(
      store, "run-1", "created", Json::parse(R"({"run":{"run_id":"run-1"}})"), "off", "gepa:run-1",
      "out", "out/run-1", "out/run-1/result_manifest.json");
}

class CheckpointStoreTest : public WorkspaceFixture {
 protected:
  // Equal arguments give a record with the same id, even though the clock has moved on. Tests rely
  // on this to rebuild a stored record and to write one twice.
  checkpoints::CheckpointRecord checkpoint(std::uint64_t sequence, std::string kind = "gepa_cursor",
                                           std::string status = "active") {
    checkpoints::CheckpointInput input;
    input.checkpoint_kind = std::move(kind);
    input.status = std::move(status);
    input.run_state = "running";
    input.sequence_number = sequence;
    input.candidate_count = sequence;
    input.cost_usd = 0.5;
    input.usage = Json::parse(R"({"total_tokens":7})");
    // The step is the only part that varies, so snapshots of one-digit sequences have texts of
    // equal length: 44 bytes.
    input.snapshot = Json::parse(R"({"schema_version":"gepa_cursor.v1","step":)" +
                                 std::to_string(sequence) + "}");
    input.metadata = Json::parse(R"({"writer":"engine"})");
    // A later creation time for each record built; it breaks ties between checkpoints of equal
    // sequence number.
    clock_.advance(std::chrono::milliseconds(1));
    return checkpoints::CheckpointRecord::from_input(std::move(input), clock_);
  }

  // Gives the rows of a kind as "sequence:flag" in rising order, 1 for a row reduced to its
  // summary and 0 for one still whole. "1:1 2:0" means that 1 was compacted and 2 was not.
  std::string compacted_flags(const std::string& kind = "gepa_cursor") {
    const auto flags = rows(db(), "SELECT sequence_number || ':' || "
                                  "coalesce(json_extract(metadata_json, '$.storage_compacted'), 0) "
                                  "FROM checkpoints WHERE checkpoint_kind = '" +
                                      kind + "' ORDER BY sequence_number, created_at");
    std::string out;
    for (const auto& flag : flags) out += (out.empty() ? "" : " ") + flag;
    return out;
  }

  system::ManualClock clock_;
};

TEST_F(CheckpointStoreTest, CompactingWritesLeaveOnlyTheNewestFull) {
  // Each write compacts the one before it: 2 reduces 1, and 3 reduces 2. Nothing supersedes 3,
  // which stays whole.
  for (std::uint64_t sequence : {1, 2, 3}) {
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1",
                                                               checkpoint(sequence)));
  }
  EXPECT_EQ(compacted_flags(), "1:1 2:1 3:0");
  ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->sequence_number, 3u);
  EXPECT_EQ(latest->snapshot["step"], 3);

  // The compacted row keeps its identity, times, counts and usage.
  const auto original = checkpoint(2);
  // The id is compared with that of a record built just now, at a later time than the stored one,
  // so it cannot depend on the creation time.
  EXPECT_EQ(one(db(), "SELECT checkpoint_id || ' ' || status || ' ' || candidate_count || ' ' || "
                      "usage_json FROM checkpoints WHERE sequence_number = 2"),
            original.checkpoint_id + " active 2 {\"total_tokens\":7}");
  const Json summary = Json::parse(one(db(), "SELECT snapshot_json FROM checkpoints WHERE "
                                             "sequence_number = 2"));
  EXPECT_EQ(summary["schema"], "quarn.optimizer.checkpoint_summary.v1");
  EXPECT_EQ(summary["original_snapshot_kind"], "gepa_cursor.v1");
  // The size is that of the compact text before compaction, here 44 bytes, and not that of the
  // summary which replaced it.
  EXPECT_EQ(summary["original_snapshot_bytes"],
            std::string(R"({"schema_version":"gepa_cursor.v1","step":2})").size());
  // The snapshot is stored twice, in its own column and inside the record's text. Both must become
  // the summary, or the row would keep its old size.
  EXPECT_EQ(one(db(), "SELECT json_extract(checkpoint_json, '$.snapshot.compacted') FROM "
                      "checkpoints WHERE sequence_number = 1"),
            "1");
  // Compaction adds its flag to the metadata and leaves the members already there.
  EXPECT_EQ(one(db(), "SELECT json_extract(metadata_json, '$.writer') FROM checkpoints WHERE "
                      "sequence_number = 1"),
            "engine");
}

// A connection remembers the checkpoint it wrote last, so superseding it needs
// no read-back; the rows must be the same as when every write reads back.
TEST_F(CheckpointStoreTest, RememberedAndReadBackPreviousCompactToTheSameRows) {
  const auto all_rows = [](sqlite::Connection& connection) {
    return rows(connection,
                "SELECT sequence_number || '|' || snapshot_json || '|' || metadata_json || '|' || "
                "checkpoint_json FROM checkpoints ORDER BY sequence_number");
  };
  // Built once and written to both stores. Records built separately would differ in creation time,
  // and the rows could not be compared.
  std::vector<checkpoints::CheckpointRecord> records;
  for (std::uint64_t sequence : {1, 2, 3, 4}) records.push_back(checkpoint(sequence));

  for (const auto& record : records) {
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", record));
  }
  const auto remembered = all_rows(db());

  // The same writes, each through a connection of its own.
  quarn_test::ScratchDir other_dir;
  // The connection opened for a record closes at the end of its round, so the next one remembers
  // nothing and must read the previous row back.
  for (const auto& record : records) {
    ASSERT_OK_AND_ASSIGN(auto fresh,
                         workspace::WorkspaceStore::open(other_dir.file("workspace.sqlite")));
    if (record.sequence_number == 1) {
      ASSERT_OK(start_run_one(fresh));
    }
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(fresh, "run-1", record));
  }
  ASSERT_OK_AND_ASSIGN(auto reread,
                       workspace::WorkspaceStore::open(other_dir.file("workspace.sqlite")));
  EXPECT_EQ(all_rows(reread.connection()), remembered);
}

// A snapshot handed over as its text, the record holding only what
// compaction reads of it, stores the rows the whole snapshot stores: its
// row and the summary the one before is compacted to, with segments or
// without, from the remembered previous and from one read back.
TEST_F(CheckpointStoreTest, ASnapshotGivenAsTextStoresWhatTheWholeSnapshotStores) {
  const auto all_rows = [](sqlite::Connection& connection) {
    // Leaves out updated_at, which is stamped at the moment of the write and differs between two
    // stores.
    std::vector<std::string> out =
        rows(connection, "SELECT * FROM checkpoints ORDER BY sequence_number", {"updated_at"});
    for (auto& line : rows(connection, "SELECT segment_id, segment_json FROM checkpoint_segments "
                                       "ORDER BY segment_id")) {
      out.push_back("segment " + line);
    }
    for (auto& line : rows(connection, "SELECT checkpoint_id, segments_json FROM "
                                       "checkpoint_segment_maps ORDER BY checkpoint_id")) {
      out.push_back("map " + line);
    }
    return out;
  };
  quarn_test::ScratchDir whole_dir;
  ASSERT_OK_AND_ASSIGN(auto whole, workspace::WorkspaceStore::open(whole_dir.file("workspace.sqlite")));
  ASSERT_OK(start_run_one(whole));

  // Sequences 3 and 6 have no segments and the others have one each, so both forms are written and
  // superseded.
  for (std::uint64_t sequence = 1; sequence <= 6; ++sequence) {
    auto record = checkpoint(sequence);
    record.snapshot["list"] = Json::array();
    record.snapshot["note"] = "\"quoted\" \u00e9 " + std::to_string(sequence);
    const std::string element_text = "[" + std::to_string(sequence % 3) + "]";
    workspace::SegmentIdPages ids;
    ids.push_back(workspace::checkpoint_segment_id(element_text));
    workspace::CheckpointSegments segments;
    if (sequence % 3 != 0) {
      segments.arrays.push_back({"/list", &ids});
      segments.texts.push_back({ids.ids()[0], element_text});
      // What the segment adds to the snapshot's text once its element is back in the list: "[1]"
      // without its brackets is one byte. The size recorded at compaction depends on it, because
      // the snapshot itself holds an empty list.
      segments.snapshot_bytes = element_text.size() - 2;
    }
    if (sequence == 4) {
      // Another connection's write: the previous is read back.
      whole.checkpoint_memo().reset();
      store().checkpoint_memo().reset();
    }
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(whole, "run-1", record, &segments));

    // The text must be taken while the record still has its whole snapshot; the next line cuts
    // that down to the schema version.
    segments.snapshot_text = quarn_optimizer_platform::cache::stable_json(record.snapshot);
    record.snapshot = Json{{"schema_version", record.snapshot["schema_version"]}};
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", record, &segments));
    // Compared after each write, so a difference is reported at the sequence that caused it and
    // not after five more.
    ASSERT_EQ(all_rows(db()), all_rows(whole.connection())) << "sequence " << sequence;
  }
  EXPECT_EQ(compacted_flags(), "1:1 2:1 3:1 4:1 5:1 6:0");
}

// The pages a producer keeps beside its ids, through pushes and pops that
// close and open pages of one height and of two, store the maps and pages
// that pages built afresh from the same ids store, for ids that need
// escapes as for plain ones.
TEST_F(CheckpointStoreTest, KeptPagesStoreTheMapsAndPagesFreshOnesStore) {
  const auto stored = [](sqlite::Connection& connection) {
    std::vector<std::string> out = rows(connection, "SELECT checkpoint_id || '|' || segments_json "
                                                    "FROM checkpoint_segment_maps ORDER BY checkpoint_id");
    for (auto& line : rows(connection, "SELECT segment_id, segment_json FROM checkpoint_segments "
                                       "ORDER BY segment_id")) {
      out.push_back("page " + line);
    }
    return out;
  };
  constexpr std::size_t kPage = workspace::SegmentIdPages::kPageIds;
  // Within a step the pops come first, then the pushes, then the growth or shrinkage to the size
  // in `to`.
  struct Step {
    const char* change;
    std::vector<std::string> push;
    std::size_t pop = 0;
    // Plain ids pushed or popped after, to this many ids.
    std::optional<std::size_t> to = std::nullopt;
  };
  // A page closes when its last id is pushed and opens again when that id is popped. At kPage *
  // kPage ids the last push closes a page of the first height and one of the second, so a single
  // pop from there opens both.
  const std::vector<Step> steps = {
      {"one plain id", {workspace::checkpoint_segment_id("[1]")}},
      {"ids that need escapes",
       {"", "with \"quotes\"", "back\\slash", "tab\there", "\u00e9t\u00e9", std::string(1, '\x01')}},
      {"the last two dropped", {}, 2},
      {"dropped to none", {}, 8},
      {"a first id again", {"a-b_c.d/e"}},
      {"one dropped, two added", {"x", workspace::checkpoint_segment_id("[2]")}, 1},
      {"a first page closed, with escapes in it", {"with \"quotes\""}, 0, kPage},
      {"the page opened again", {}, 1},
      {"pages of two heights", {"back\\slash"}, 0, kPage * kPage + 3},
      {"down to the last page of the second height", {}, 0, kPage * kPage},
      {"that page opened, and one of the first height", {}, 1},
      {"both closed again by another id", {"y"}},
      {"pages of three heights", {}, 0, kPage * kPage * kPage + kPage + 1},
      {"dropped to none again", {}, 0, 0},
  };
  quarn_test::ScratchDir plain_dir;
  ASSERT_OK_AND_ASSIGN(auto plain, workspace::WorkspaceStore::open(plain_dir.file("workspace.sqlite")));
  ASSERT_OK(start_run_one(plain));
  workspace::SegmentIdPages kept;
  // A second array that never changes, to show that the pages of one array do not disturb what the
  // map says of another.
  workspace::SegmentIdPages other;
  other.push_back("other");
  std::uint64_t sequence = 0;
  std::size_t plain_ids = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    // Stops at an empty list, so a step may ask for more pops than there are ids: "dropped to
    // none" asks for 8 while 5 are left.
    for (std::size_t i = 0; i < step.pop && !kept.ids().empty(); ++i) kept.pop_back();
    for (const auto& id : step.push) kept.push_back(id);
    while (step.to && kept.ids().size() > *step.to) kept.pop_back();
    while (step.to && kept.ids().size() < *step.to) kept.push_back("id-" + std::to_string(++plain_ids));
    // Has the same ids as `kept` but no history: none of its pages was built through pops, and
    // none counts as stored.
    workspace::SegmentIdPages fresh;
    for (const auto& id : kept.ids()) fresh.push_back(id);
    auto record = checkpoint(++sequence);
    record.snapshot["list"] = Json::array();
    record.snapshot["other"] = Json::array();
    // Takes the ids as a parameter and everything else from the step, so the two stores differ
    // only in which pages they are handed.
    const auto write = [&](workspace::WorkspaceStore& into, const workspace::SegmentIdPages& ids) {
      workspace::CheckpointSegments segments;
      if (!ids.ids().empty()) segments.arrays.push_back({"/list", &ids});
      segments.arrays.push_back({"/other", &other});
      // The segments themselves, which a map may name only once stored.
      for (const auto& id : ids.ids()) segments.texts.push_back({id, "[0]"});
      segments.texts.push_back({"other", "[0]"});
      std::vector<std::string> added;
      // Adds the pages not yet stored to the texts. The ids collected in `added` go unused, since
      // no change is given with these writes.
      ids.add_unstored(segments.texts, added);
      return workspace::record_checkpoint_compacting_previous(into, "run-1", record, &segments);
    };
    ASSERT_OK(write(plain, fresh));
    ASSERT_OK(write(store(), kept));
    // Comes after the write that stored the pages. From here on `kept` sends only pages closed
    // later, while `fresh` sends all of its pages in each round.
    kept.mark_stored();
    ASSERT_EQ(stored(db()), stored(plain.connection()));
  }
}

// A checkpoint of a long array reads back whole from the pages its map
// names, while the map stays a few hundred bytes (a list of every id would
// be some 35 bytes an id), and no segment or page is kept that a fresh
// workspace given the same array would not hold: through growth past pages
// of two heights, a shrink that opens them, pages used twice, and writes
// whose previous checkpoint is read back rather than remembered.
TEST_F(CheckpointStoreTest, ALongArrayReadsBackFromItsPagesAndKeepsOnlyWhatItsMapUses) {
  // With `read_back_previous` the connection forgets what it wrote last, and the previous map has
  // to come from the tables.
  struct Step {
    const char* change;
    std::vector<int> values;
    bool read_back_previous = false;
  };
  // Half open: `from` is included and `to` is not, so range(0, 3) is 0, 1, 2.
  const auto range = [](int from, int to) {
    std::vector<int> out;
    for (int v = from; v < to; ++v) out.push_back(v);
    return out;
  };
  const auto twice = [](std::vector<int> values) {
    // The copy is needed because a vector may not be given a range of itself to insert; growing
    // could move the elements being read.
    const auto copy = values;
    values.insert(values.end(), copy.begin(), copy.end());
    return values;
  };
  constexpr int kPage = static_cast<int>(workspace::SegmentIdPages::kPageIds);
  // Twice the values 0 to kPage - 1 makes two pages with the same text, hence one id named twice.
  // The step after drops one of those uses, and the stored page must stay for the other.
  const std::vector<Step> steps = {
      {"under a page", range(0, kPage - 3)},
      {"past a page", range(0, kPage + 4)},
      {"past a page of the second height", range(0, kPage * kPage + kPage + 4)},
      {"one more, the previous read back", range(0, kPage * kPage + kPage + 5), true},
      {"shrunk to open both heights", range(0, kPage * kPage - 1)},
      {"past a page of the third height", range(0, kPage * kPage * kPage + 3)},
      {"a page used twice", twice(range(0, kPage))},
      {"one of its uses dropped", range(0, kPage), true},
      {"emptied", {}},
      {"grown again", range(7, 7 + 5 * kPage)},
  };
  const auto text_of = [](int value) { return "[" + std::to_string(value) + "]"; };
  // Gives the text of each element every time, but only the pages not yet stored. The result
  // points to `ids`, which must outlive the write.
  const auto segments_of = [&](const std::vector<int>& values, workspace::SegmentIdPages& ids,
                               workspace::CheckpointSegments& segments) {
    if (values.empty()) return;
    segments.arrays.push_back({"/list", &ids});
    for (const int value : values) segments.texts.push_back({workspace::checkpoint_segment_id(text_of(value)), text_of(value)});
    std::vector<std::string> added;
    ids.add_unstored(segments.texts, added);
  };
  const auto stored_segments = [](sqlite::Connection& connection) {
    return rows(connection, "SELECT segment_id, segment_json FROM checkpoint_segments ORDER BY segment_id");
  };
  workspace::SegmentIdPages kept;
  std::vector<int> kept_values;
  std::uint64_t sequence = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    std::size_t same = 0;
    // Finds how far the old and new lists agree, so that the loops below pop and push only what
    // differs, as a real producer would. Rebuilding `kept` would never open a page that was closed
    // before.
    while (same < kept_values.size() && same < step.values.size() &&
           kept_values[same] == step.values[same]) {
      ++same;
    }
    while (kept_values.size() > same) {
      kept_values.pop_back();
      kept.pop_back();
    }
    for (std::size_t i = same; i < step.values.size(); ++i) {
      kept_values.push_back(step.values[i]);
      kept.push_back(workspace::checkpoint_segment_id(text_of(step.values[i])));
    }
    if (step.read_back_previous) store().checkpoint_memo().reset();
    auto record = checkpoint(++sequence);
    record.snapshot["list"] = Json::array();
    workspace::CheckpointSegments segments;
    segments_of(step.values, kept, segments);
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", record, &segments));
    kept.mark_stored();

    ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->snapshot["list"], Json(step.values));
    // An empty list names no array, so there is no map length to check in that case.
    if (!step.values.empty()) {
      // Fewer than kPage ids of 34 characters for each of three heights
      // and the ids after them.
      EXPECT_LE(std::stoul(one(db(), "SELECT length(segments_json) FROM checkpoint_segment_maps")),
                static_cast<std::size_t>((kPage - 1) * 4 * 35 + 64));
    }

    quarn_test::ScratchDir fresh_dir;
    ASSERT_OK_AND_ASSIGN(auto fresh, workspace::WorkspaceStore::open(fresh_dir.file("workspace.sqlite")));
    ASSERT_OK(start_run_one(fresh));
    // This store sees just the one checkpoint, so whatever the long-lived store holds beyond its
    // rows is left over from earlier steps.
    workspace::SegmentIdPages fresh_ids;
    for (const auto& id : kept.ids()) fresh_ids.push_back(id);
    workspace::CheckpointSegments fresh_segments;
    segments_of(step.values, fresh_ids, fresh_segments);
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(fresh, "run-1", record, &fresh_segments));
    EXPECT_EQ(stored_segments(db()), stored_segments(fresh.connection()));
  }
}

// A read of the newest checkpoint while another connection stores a newer
// one, which drops the segments only the older used, between the read of
// the older's row and of its segments: the read still gives the older whole.
TEST_F(CheckpointStoreTest, ANewerCheckpointStoredBetweenARowAndItsSegmentsLeavesTheReadWhole) {
  const auto text_of = [](int value) { return "[" + std::to_string(value) + "]"; };
  // Builds the list a checkpoint must read back, and fills in the ids and texts it is stored from.
  // `segments` keeps a pointer to `ids`, so both belong to the caller.
  const auto list_of = [&](int first, int count, workspace::SegmentIdPages& ids,
                           workspace::CheckpointSegments& segments) {
    Json values = Json::array();
    segments.arrays.push_back({"/list", &ids});
    for (int value = first; value < first + count; ++value) {
      values.push_back(value);
      ids.push_back(workspace::checkpoint_segment_id(text_of(value)));
      segments.texts.push_back({ids.ids().back(), text_of(value)});
    }
    std::vector<std::string> added;
    ids.add_unstored(segments.texts, added);
    return values;
  };
  workspace::SegmentIdPages older_ids;
  workspace::CheckpointSegments older_segments;
  const Json older_values = list_of(0, 40, older_ids, older_segments);
  auto older = checkpoint(1);
  older.snapshot["list"] = Json::array();
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", older,
                                                              &older_segments));

  ASSERT_OK_AND_ASSIGN(auto writer, workspace::WorkspaceStore::open(dir_.file("workspace.sqlite")));
  workspace::SegmentIdPages newer_ids;
  workspace::CheckpointSegments newer_segments;
  // Shares no value with the older list of 0 to 39, so storing it leaves every segment of the
  // older one without a use.
  const Json newer_values = list_of(100, 5, newer_ids, newer_segments);
  auto newer = checkpoint(2);
  newer.snapshot["list"] = Json::array();
  int pauses = 0;
  // The hook runs inside latest_checkpoint, after it has the row and before it has the segments.
  // Storing through a second connection at that moment makes the overlap happen on each run,
  // without threads or timing.
  workspace::set_latest_checkpoint_pause_for_tests([&] {
    // Writes on the first pause only, so a read that pauses again does not store the newer
    // checkpoint twice.
    if (++pauses > 1) return;
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(writer, "run-1", newer,
                                                                &newer_segments));
  });
  // The result is checked only after the hook is removed. The hook refers to locals of this test,
  // and an assertion that returned early would leave it installed after they are gone.
  const auto read = workspace::latest_checkpoint(store(), "run-1", "gepa_cursor");
  workspace::set_latest_checkpoint_pause_for_tests(nullptr);
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->checkpoint_id, older.checkpoint_id);
  EXPECT_EQ((*read)->snapshot["list"], older_values);
  // The writer did drop what only the older checkpoint used.
  EXPECT_EQ(one(writer.connection(), "SELECT COUNT(*) FROM checkpoint_segments WHERE segment_id = '" +
                                         older_ids.ids().front() + "'"),
            "0");

  // With the first read finished, a new one sees the newer checkpoint, so the older answer did not
  // come from something the connection holds on to.
  ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->snapshot["list"], newer_values);
}

// A map stored as the plain list of every id, as every map was before pages,
// reads back whole, and the next checkpoint, written with pages, keeps the
// segments it still uses and drops the rest.
TEST_F(CheckpointStoreTest, AMapStoredAsAPlainListReadsBackAndIsSupersededByPages) {
  const auto text_of = [](int value) { return "[" + std::to_string(value) + "]"; };
  Json values = Json::array();
  Json old_map_ids = Json::array();
  for (int value = 0; value < 40; ++value) {
    values.push_back(value);
    const std::string id = workspace::checkpoint_segment_id(text_of(value));
    old_map_ids.push_back(id);
    // The segments go in by plain SQL because the map of the old form is written by hand too;
    // writing through the store would produce pages.
    quarn_test::exec_sql(db(), "INSERT INTO checkpoint_segments VALUES ('run-1', '" + id + "', '" +
                                   text_of(value) + "', datetime('now'))");
  }
  auto record = checkpoint(1);
  record.snapshot["list"] = Json::array();
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", record));
  quarn_test::exec_sql(db(), "INSERT INTO checkpoint_segment_maps (run_id, checkpoint_id, segments_json) "
                             "VALUES ('run-1', '" + record.checkpoint_id + "', '" +
                                 Json{{"/list", old_map_ids}}.dump() + "')");
  ASSERT_OK_AND_ASSIGN(auto restored, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->snapshot["list"], values);

  // The next: the first 20 values kept, 5 new ones.
  workspace::SegmentIdPages ids;
  auto next = checkpoint(2);
  next.snapshot["list"] = Json::array();
  workspace::CheckpointSegments segments;
  segments.arrays.push_back({"/list", &ids});
  Json next_values = Json::array();
  for (int value : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 100, 101, 102, 103, 104}) {
    next_values.push_back(value);
    ids.push_back(workspace::checkpoint_segment_id(text_of(value)));
    // Only the five new texts are given. The other twenty segments must be found among the stored
    // rows, and the write must not drop them along with 20 to 39.
    if (value >= 100) segments.texts.push_back({ids.ids().back(), text_of(value)});
  }
  std::vector<std::string> added;
  ids.add_unstored(segments.texts, added);
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", next, &segments));
  ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->snapshot["list"], next_values);
  // 25 segments and their pages.
  EXPECT_EQ(row_count(db(), "checkpoint_segments"),
            std::to_string(25 + 25 / workspace::SegmentIdPages::kPageIds));
  // The value 39 belonged to the old list alone, so its segment must be gone.
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM checkpoint_segments WHERE segment_json = '[39]'"), "0");
}

// A malformed map or page fails the read with a JSON error that names the
// checkpoint; a page that is not there, as a segment that is not, fails it as
// missing (the read of a checkpoint superseded meanwhile is tried again).
TEST_F(CheckpointStoreTest, AMalformedMapOrPageFailsTheReadNamingTheCheckpoint) {
  const std::string page_text = "[\"" + workspace::checkpoint_segment_id("[1]") + "\"]";
  // The page is stored under the id that follows from its text, as a real one is, so a case fails
  // for its content or its place in the map.
  const std::string page = workspace::checkpoint_segment_id(page_text);
  struct Case {
    const char* name;
    std::string map;
    std::string page_text;  // stored under `page` when given
    // JSON is the kind for a text of the wrong form. The two cases with an absent page override
    // it, since their texts are well formed and only a row is lacking.
    ErrorKind kind = ErrorKind::Json;
  };
  // With the lists [[page],[]] the page stands at height 2, so what it lists is taken for a page.
  // "absent" is then looked up as one and not found.
  const std::vector<Case> cases = {
      {"not an object", "[]", ""},
      {"an array's value neither a list nor an object", R"({"/list":"x"})", ""},
      {"a plain list with a number", R"({"/list":[1]})", ""},
      {"pages without ids", R"({"/list":{"pages":[]}})", ""},
      {"ids without pages", R"({"/list":{"ids":[]}})", ""},
      {"a member besides", R"({"/list":{"ids":[],"pages":[],"more":1}})", ""},
      {"pages not a list", R"({"/list":{"ids":[],"pages":{}}})", ""},
      {"a height not a list", R"({"/list":{"ids":[],"pages":["p"]}})", ""},
      {"a page id not a text", R"({"/list":{"ids":[],"pages":[[7]]}})", ""},
      {"a page that is not a list", R"({"/list":{"ids":[],"pages":[[")" + page + R"("]]}})", "{}"},
      {"a page listing a number", R"({"/list":{"ids":[],"pages":[[")" + page + R"("]]}})", "[1]"},
      {"a page of height 2 listing a missing page",
       R"({"/list":{"ids":[],"pages":[[")" + page + R"("],[]]}})", "[\"absent\"]", ErrorKind::Invariant},
      {"a missing page", R"({"/list":{"ids":[],"pages":[["absent"]]}})", "", ErrorKind::Invariant},
  };
  auto record = checkpoint(1);
  record.snapshot["list"] = Json::array();
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", record));
  // An empty map to begin with; each case puts its own text in this one row.
  quarn_test::exec_sql(db(), "INSERT INTO checkpoint_segment_maps (run_id, checkpoint_id, segments_json) "
                             "VALUES ('run-1', '" + record.checkpoint_id + "', '{}')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the page of the case before, so that a case without a page text really finds none.
    quarn_test::exec_sql(db(), "DELETE FROM checkpoint_segments");
    if (!c.page_text.empty()) {
      quarn_test::exec_sql(db(), "INSERT INTO checkpoint_segments VALUES ('run-1', '" + page + "', '" +
                                     c.page_text + "', datetime('now'))");
    }
    quarn_test::exec_sql(db(), "UPDATE checkpoint_segment_maps SET segments_json = '" + c.map + "'");
    const auto read = workspace::latest_checkpoint(store(), "run-1", "gepa_cursor");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), c.kind) << read.error().to_string();
    // Every case must name the checkpoint, the missing pages as well as the malformed texts.
    EXPECT_NE(read.error().to_string().find(record.checkpoint_id), std::string::npos)
        << read.error().to_string();
  }
}

// Plain writes between compacting ones: one of another kind leaves the
// remembered checkpoint in use, one of the same kind supersedes it. Either
// way the rows are those of a writer that reads every previous row back.
TEST_F(CheckpointStoreTest, PlainWritesBetweenCompactingOnesCompactAsReadBack) {
  // Includes the kind, because rows of two kinds are written and may have the same sequence
  // number.
  const auto all_rows = [](sqlite::Connection& connection) {
    return rows(connection,
                "SELECT checkpoint_kind || '|' || sequence_number || '|' || snapshot_json || '|' || "
                "metadata_json FROM checkpoints ORDER BY checkpoint_kind, sequence_number");
  };
  struct Write {
    bool compacting;
    checkpoints::CheckpointRecord record;
  };
  std::vector<Write> writes;
  writes.push_back({true, checkpoint(1)});
  writes.push_back({false, checkpoint(1, "stage_snapshot")});
  writes.push_back({true, checkpoint(2)});
  auto bigger = checkpoint(3);
  // Makes the snapshot of 3 longer than the others, so the summary would show a wrong size if 4
  // compacted it from what is remembered of 2.
  bigger.snapshot["note"] = std::string(40, 'x');
  writes.push_back({false, bigger});
  writes.push_back({true, checkpoint(4)});
  auto same_id = checkpoint(4);
  // With the id and creation time of 4 this plain write replaces that row. The connection's memory
  // of 4 is then out of date, and 5 must compact the rewritten snapshot with its note.
  same_id.checkpoint_id = writes.back().record.checkpoint_id;
  same_id.created_at = writes.back().record.created_at;
  same_id.snapshot["note"] = "rewritten";
  writes.push_back({false, same_id});
  writes.push_back({true, checkpoint(5)});

  const auto apply = [](workspace::WorkspaceStore& target, const Write& write) {
    return write.compacting
               ? workspace::record_checkpoint_compacting_previous(target, "run-1", write.record)
               : workspace::record_checkpoint(target, "run-1", write.record);
  };
  // All writes go through one connection, which may use what it remembers. The loop further down
  // opens a connection for each and has nothing to remember.
  for (const auto& write : writes) ASSERT_OK(apply(store(), write));
  const auto remembered = all_rows(db());

  quarn_test::ScratchDir other_dir;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    ASSERT_OK_AND_ASSIGN(auto fresh,
                         workspace::WorkspaceStore::open(other_dir.file("workspace.sqlite")));
    if (i == 0) {
      ASSERT_OK(start_run_one(fresh));
    }
    ASSERT_OK(apply(fresh, writes[i]));
  }
  ASSERT_OK_AND_ASSIGN(auto reread,
                       workspace::WorkspaceStore::open(other_dir.file("workspace.sqlite")));
  EXPECT_EQ(all_rows(reread.connection()), remembered);
  // Only the newest row is superseded: 2 stays whole behind the plain 3.
  EXPECT_EQ(compacted_flags(), "1:1 2:0 3:1 4:1 5:0");
}

TEST_F(CheckpointStoreTest, ACheckpointWrittenByAnotherConnectionIsNotMistakenForTheRemembered) {
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(1)));
  {
    // Opened in a scope of its own, so the second connection is closed again before the first
    // writes 3.
    ASSERT_OK_AND_ASSIGN(auto other, workspace::WorkspaceStore::open(store().path()));
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(other, "run-1", checkpoint(2)));
  }
  // This connection last wrote 1; the newest row is 2, which must be the one
  // compacted, with its own size (the snapshots differ in one digit only).
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(3)));
  EXPECT_EQ(compacted_flags(), "1:1 2:1 3:0");
  // The texts of 2 and 3 have equal length, so the length of row 3, which is still whole, tells
  // what size the summary of 2 must give.
  EXPECT_EQ(one(db(), "SELECT json_extract(snapshot_json, '$.original_snapshot_bytes') FROM "
                      "checkpoints WHERE sequence_number = 2"),
            one(db(), "SELECT length(snapshot_json) FROM checkpoints WHERE sequence_number = 3"));
}

// What this connection remembers of its last checkpoint stands for the
// newest row only while nothing else changed the rows: after another
// connection's write, or its own write of an older checkpoint, the newest id
// and the next compaction follow the stored rows.
TEST_F(CheckpointStoreTest, TheRememberedCheckpointYieldsToWhatElseChangedTheRows) {
  enum class By { Other, Own };
  struct Case {
    const char* name;
    By by;
    // Run in between on another connection (By::Other) or this one (By::Own).
    std::function<quarn_optimizer_platform::Status(workspace::WorkspaceStore&)> change;
    // The flags after checkpoint 4 has followed the change. They show which row was taken for the
    // newest and compacted.
    const char* flags_after;
  };
  // Asks the table directly in the order that defines the newest, so the answer owes nothing to
  // what the connection remembers.
  const auto newest_id = [&] {
    return one(db(), "SELECT checkpoint_id FROM checkpoints WHERE run_id = 'run-1' AND "
                     "checkpoint_kind = 'gepa_cursor' "
                     "ORDER BY sequence_number DESC, created_at DESC LIMIT 1");
  };
  // Each case starts with 1 compacted and 2 whole and remembered. Renumbering 2 to 0 makes 1 the
  // newest, which is compacted already, so 4 has nothing to reduce and the row now at 0 stays
  // whole. An older checkpoint written by this connection leaves 2 the newest, and 4 compacts that
  // one.
  const std::vector<Case> cases = {
      {"another connection stores a newer one", By::Other,
       [&](workspace::WorkspaceStore& on) {
         return workspace::record_checkpoint_compacting_previous(on, "run-1", checkpoint(3));
       },
       "1:1 2:1 3:1 4:0"},
      {"another connection deletes the remembered row", By::Other,
       [](workspace::WorkspaceStore& on) {
         return on.connection().exec("DELETE FROM checkpoints WHERE sequence_number = 2");
       },
       "1:1 4:0"},
      {"another connection renumbers it below the one before", By::Other,
       [](workspace::WorkspaceStore& on) {
         return on.connection().exec(
             "UPDATE checkpoints SET sequence_number = 0 WHERE sequence_number = 2");
       },
       "0:0 1:1 4:0"},
      {"this connection stores an older one compacting", By::Own,
       [&](workspace::WorkspaceStore& on) {
         return workspace::record_checkpoint_compacting_previous(on, "run-1", checkpoint(0));
       },
       "0:0 1:1 2:1 4:0"},
      {"this connection stores an older one whole", By::Own,
       [&](workspace::WorkspaceStore& on) {
         return workspace::record_checkpoint(on, "run-1", checkpoint(0));
       },
       "0:0 1:1 2:1 4:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().exec("DELETE FROM checkpoints"));
    // Without this the connection could start a case still holding the checkpoint of the case
    // before, whose row is gone.
    store().checkpoint_memo().reset();
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(1)));
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(2)));
    if (c.by == By::Other) {
      ASSERT_OK_AND_ASSIGN(auto other, workspace::WorkspaceStore::open(store().path()));
      ASSERT_OK(c.change(other));
    } else {
      ASSERT_OK(c.change(store()));
    }
    ASSERT_OK_AND_ASSIGN(auto id,
                         workspace::latest_checkpoint_id(store(), "run-1", "gepa_cursor"));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, newest_id());
    // A write after the change shows that compaction follows the stored rows too, and not just the
    // lookup of the id.
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(4)));
    EXPECT_EQ(compacted_flags(), c.flags_after);
    ASSERT_OK_AND_ASSIGN(id, workspace::latest_checkpoint_id(store(), "run-1", "gepa_cursor"));
    EXPECT_EQ(id, newest_id());
  }
}

TEST_F(CheckpointStoreTest, OnlyAStrictlyOlderFullCheckpointOfTheSameKindIsCompacted) {
  struct Step {
    std::uint64_t sequence;
    const char* kind;
    const char* status;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* cursor_flags;
  };
  // Writing the same record twice leaves one row, since both have one id. Another status at the
  // same sequence makes a second row, and neither is strictly older than the other, so both stay
  // whole.
  const Case kCases[] = {
      {"first checkpoint", {{1, "gepa_cursor", "active"}}, "1:0"},
      {"same record again", {{1, "gepa_cursor", "active"}, {1, "gepa_cursor", "active"}}, "1:0"},
      {"same sequence, other status",
       {{1, "gepa_cursor", "active"}, {1, "gepa_cursor", "final"}}, "1:0 1:0"},
      {"lower sequence", {{5, "gepa_cursor", "active"}, {4, "gepa_cursor", "active"}}, "4:0 5:0"},
      {"other kind untouched",
       {{1, "gepa_cursor", "active"}, {2, "snapshot", "active"}, {3, "snapshot", "active"}},
       "1:0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().exec("DELETE FROM checkpoints"));
    for (const auto& step : c.steps) {
      ASSERT_OK(workspace::record_checkpoint_compacting_previous(
          store(), "run-1", checkpoint(step.sequence, step.kind, step.status)));
    }
    EXPECT_EQ(compacted_flags(), c.cursor_flags);
  }
  // Reads what the last case left, so that case has to remain the one that stores "snapshot"
  // checkpoints.
  ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(store(), "run-1", "snapshot"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->sequence_number, 3u);
}

TEST_F(CheckpointStoreTest, LatestPrefersTheLaterCreatedAtOnEqualSequence) {
  // The status "b" is stored first and "a" second, so a choice by the order of the statuses would
  // give the wrong row.
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", checkpoint(1, "gepa_cursor", "b")));
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", checkpoint(1, "gepa_cursor", "a")));
  ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->status, "a");
  // A kind without rows, and below a run without rows, give an empty result and not an error.
  ASSERT_OK_AND_ASSIGN(auto none, workspace::latest_checkpoint(store(), "run-1", "never"));
  EXPECT_FALSE(none.has_value());
  ASSERT_OK_AND_ASSIGN(auto other_run, workspace::latest_checkpoint(store(), "nobody", "gepa_cursor"));
  EXPECT_FALSE(other_run.has_value());
}

// The id alone names the checkpoint the whole read returns, whatever order
// the rows came in.
TEST_F(CheckpointStoreTest, TheLatestIdIsThatOfTheLatestCheckpoint) {
  const auto expect_same = [&](const char* when) {
    SCOPED_TRACE(when);
    // Covers combinations with and without rows, so the two lookups must also agree on when there
    // is nothing to find.
    for (const char* run : {"run-1", "nobody"}) {
      for (const char* kind : {"gepa_cursor", "snapshot", "never"}) {
        ASSERT_OK_AND_ASSIGN(auto id, workspace::latest_checkpoint_id(store(), run, kind));
        ASSERT_OK_AND_ASSIGN(auto whole,
                             workspace::latest_checkpoint_as_stored(store(), run, kind));
        ASSERT_EQ(id.has_value(), whole.has_value()) << run << " " << kind;
        if (id) {
          EXPECT_EQ(*id, whole->checkpoint_id) << run << " " << kind;
        }
      }
    }
  };
  expect_same("nothing stored");
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(2)));
  expect_same("one");
  // A higher sequence number under another kind, which must not be taken for the newest cursor.
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", checkpoint(5, "snapshot")));
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", checkpoint(1)));
  expect_same("a lower sequence after");
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", checkpoint(2, "gepa_cursor", "b")));
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", checkpoint(2, "gepa_cursor", "a")));
  expect_same("equal sequences");
}

// The newest checkpoint is read in sequence order and the ties broken by
// hand; it is the row the plain sorted query gives, whatever the ties, the
// kinds in between and the values of other types.
TEST_F(CheckpointStoreTest, TheNewestIsTheRowTheSortedQueryGives) {
  struct Row {
    std::uint64_t sequence;
    const char* kind;
    const char* status;
    // Stored over the row's own values when set.
    const char* sequence_sql = nullptr;
    // Holds an SQL literal with its own quotes where it is a text, so a case can store a value of
    // another type than the store would write.
    const char* created_at_sql = nullptr;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  // SQLite sorts texts after all numbers, so the sequence number 'x' comes before 3 in falling
  // order and its row is the newest, while 2.5 falls between 1 and 3. For rows equal in both
  // columns the choice must still be the query's own.
  const std::vector<Case> kCases = {
      {"one row", {{1, "gepa_cursor", "a"}}},
      {"rising", {{1, "gepa_cursor", "a"}, {2, "gepa_cursor", "b"}, {3, "gepa_cursor", "c"}}},
      {"falling", {{3, "gepa_cursor", "a"}, {2, "gepa_cursor", "b"}, {1, "gepa_cursor", "c"}}},
      {"equal sequences", {{2, "gepa_cursor", "a"}, {2, "gepa_cursor", "b"}, {1, "gepa_cursor", "c"}}},
      {"equal sequence, earlier time last",
       {{2, "gepa_cursor", "a"}, {2, "gepa_cursor", "b", nullptr, "'2000-01-01T00:00:00Z'"}}},
      {"equal sequence and time",
       {{2, "gepa_cursor", "a", nullptr, "'2030-01-01T00:00:00Z'"},
        {2, "gepa_cursor", "b", nullptr, "'2030-01-01T00:00:00Z'"},
        {2, "gepa_cursor", "c", nullptr, "'2030-01-01T00:00:00Z'"}}},
      {"other kinds in between",
       {{1, "gepa_cursor", "a"}, {5, "snapshot", "b"}, {4, "snapshot", "c"}, {2, "gepa_cursor", "d"},
        {9, "snapshot", "e"}}},
      {"a text sequence number",
       {{1, "gepa_cursor", "a"}, {2, "gepa_cursor", "b", "'x'"}, {3, "gepa_cursor", "c"}}},
      {"a real sequence number",
       {{1, "gepa_cursor", "a"}, {2, "gepa_cursor", "b", "2.5"}, {3, "gepa_cursor", "c"}}},
      {"an integer creation time",
       {{3, "gepa_cursor", "a"}, {3, "gepa_cursor", "b", nullptr, "7"}, {1, "gepa_cursor", "c"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().exec("DELETE FROM checkpoints"));
    for (const auto& row : c.rows) {
      const auto record = checkpoint(row.sequence, row.kind, row.status);
      ASSERT_OK(workspace::record_checkpoint(store(), "run-1", record));
      // Overwrites the column after the row was stored normally; a null pointer leaves the stored
      // value alone.
      for (const auto& [column, sql] : {std::pair{"sequence_number", row.sequence_sql},
                                        std::pair{"created_at", row.created_at_sql}}) {
        if (sql == nullptr) continue;
        ASSERT_OK(db().exec(std::string("UPDATE checkpoints SET ") + column + " = " + sql +
                            " WHERE checkpoint_id = '" + record.checkpoint_id + "'"));
      }
    }
    for (const char* kind : {"gepa_cursor", "snapshot"}) {
      // The expected row comes from SQLite's own sort, so the cases need not spell out how mixed
      // types are ordered.
      const auto sorted = rows(db(), std::string("SELECT checkpoint_id FROM checkpoints WHERE "
                                                 "run_id = 'run-1' AND checkpoint_kind = '") +
                                         kind +
                                         "' ORDER BY sequence_number DESC, created_at DESC "
                                         "LIMIT 1");
      ASSERT_OK_AND_ASSIGN(auto id, workspace::latest_checkpoint_id(store(), "run-1", kind));
      ASSERT_EQ(id.has_value(), !sorted.empty()) << kind;
      if (id) {
        EXPECT_EQ(*id, sorted.front()) << kind;
      }
    }
  }
}

TEST_F(CheckpointStoreTest, AnAlreadyCompactedPreviousIsNotRewritten) {
  // The 5 is an arbitrary original size. Compacting the row a second time would measure the
  // summary instead, and the text compared below would change.
  auto compacted = checkpoints::CheckpointRecord::storage_compacted_summary(checkpoint(1), 5);
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", compacted));
  const std::string before = one(db(), "SELECT checkpoint_json FROM checkpoints");
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(2)));
  EXPECT_EQ(one(db(), "SELECT checkpoint_json FROM checkpoints WHERE sequence_number = 1"), before);
}

TEST_F(CheckpointStoreTest, RefusedCheckpointsLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* run_id;
    double cost;
    const char* outcome;
  };
  // A cost that is not finite reaches the column as NULL, and the NOT NULL constraint refuses it.
  // Later tests use an infinite cost for this reason: it makes a write fail inside its
  // transaction.
  const Case kCases[] = {
      {"no run row", "nobody", 0.5, "sqlite error: FOREIGN KEY constraint failed"},
      {"NaN cost", "run-1", std::numeric_limits<double>::quiet_NaN(),
       "sqlite error: NOT NULL constraint failed: checkpoints.cost_usd"},
      {"infinite cost", "run-1", std::numeric_limits<double>::infinity(),
       "sqlite error: NOT NULL constraint failed: checkpoints.cost_usd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto record = checkpoint(1);
    record.cost_usd = c.cost;
    const auto stored = workspace::record_checkpoint(store(), c.run_id, record);
    EXPECT_EQ(quarn_test::outcome(stored), c.outcome);
    if (!stored.ok()) {
      EXPECT_EQ(stored.error().kind(), ErrorKind::Sqlite);
    }
    EXPECT_EQ(row_count(db(), "checkpoints"), "0");
  }
}

// The two rows of one rollout outcome, for example `example_id`.
struct RolloutRows {
  data_models::MaterializationRecord materialization;
  data_models::EvaluationCacheRecord cache;

  // Both records get the same identity, candidate, task and request, as one real rollout would.
  // The example id tells rollouts apart, and the reward is found only in the cache record.
  static RolloutRows of(const std::string& example_id, double reward) {
    const auto identity = data_models::RolloutMaterializationIdentity::prompt_overlay(
        "quarn_gepa.v1", "prog", "levers.v1", "osh");
    data_models::MaterializationInput materialization;
    materialization.identity = identity;
    materialization.candidate_id = "c1";
    materialization.candidate_payload = Json::parse(R"({"prompt":"p"})");
    materialization.task = Json{{"task_id", example_id}};
    materialization.request = Json{{"task", {{"task_id", example_id}}}};
    materialization.example_id = example_id;
    materialization.task_id = example_id;
    materialization.split = "train";
    materialization.evaluation_stage = "seed_full_train";
    materialization.status = "materialized";
    data_models::EvaluationCacheInput cache;
    cache.identity = identity;
    cache.objective_scores = Json::array();
    cache.actionable_side_info = nullptr;
    cache.usage = Json::parse(R"({"total_tokens":3})");
    // These copies must be made before `materialization` is moved from in the return statement.
    cache.candidate_payload = materialization.candidate_payload;
    cache.task = materialization.task;
    cache.request = materialization.request;
    cache.example_id = example_id;
    cache.status = "succeeded";
    cache.rollout_payload = Json{{"reward", reward}};
    cache.reward = reward;
    return {data_models::MaterializationRecord::from_input(std::move(materialization)),
            data_models::EvaluationCacheRecord::from_input(std::move(cache))};
  }
};

// The rows of both tables in key order, so the order of writing does not matter. The two time
// columns are left out because they differ between stores.
std::vector<std::string> rollout_rows(sqlite::Connection& connection) {
  auto out = rows(connection, "SELECT * FROM materializations ORDER BY materialization_id",
                  {"created_at", "updated_at"});
  for (auto& row : rows(connection, "SELECT * FROM evaluation_cache ORDER BY cache_key",
                        {"created_at", "updated_at"})) {
    out.push_back(std::move(row));
  }
  return out;
}

TEST_F(CheckpointStoreTest, DeferredRolloutRowsAreStoredWithTheNextCheckpointOrNotAtAll) {
  const auto first = RolloutRows::of("e1", 0.25);
  const auto second = RolloutRows::of("e2", 0.75);
  workspace::defer_rollout_evaluation(store(), "run-1", first.materialization, first.cache);
  // Deferring only keeps the rows in memory: the count is one while the table is still empty.
  EXPECT_EQ(workspace::deferred_rollout_evaluation_count(store()), 1u);
  EXPECT_EQ(row_count(db(), "materializations"), "0");

  // A checkpoint refused inside its transaction takes the rows with it; they
  // stay kept for the next one.
  auto refused = checkpoint(1);
  // An infinite cost makes the checkpoint's own row fail, so the rollout rows written in the same
  // transaction have to be rolled back with it.
  refused.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(workspace::record_checkpoint_compacting_previous(store(), "run-1", refused).ok());
  EXPECT_EQ(row_count(db(), "checkpoints"), "0");
  EXPECT_EQ(row_count(db(), "materializations"), "0");
  EXPECT_EQ(row_count(db(), "evaluation_cache"), "0");
  // The failed write must not empty the deferred list, or the rollout would be lost.
  EXPECT_EQ(workspace::deferred_rollout_evaluation_count(store()), 1u);

  // The step repeated: the same rows kept again, then the second rollout's,
  // then the checkpoint.
  workspace::defer_rollout_evaluation(store(), "run-1", first.materialization, first.cache);
  // The first rollout was deferred twice by now. The final comparison shows that it is stored as
  // one row in each table and not as two.
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(1)));
  EXPECT_EQ(workspace::deferred_rollout_evaluation_count(store()), 0u);
  workspace::defer_rollout_evaluation(store(), "run-1", second.materialization, second.cache);
  // A plain checkpoint write carries them as well.
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", checkpoint(2)));
  EXPECT_EQ(workspace::deferred_rollout_evaluation_count(store()), 0u);
  EXPECT_EQ(row_count(db(), "checkpoints"), "2");

  // The rows are those the immediate writer stores.
  auto direct = workspace::WorkspaceStore::open(dir_.file("direct.sqlite"));
  ASSERT_OK(direct);
  ASSERT_OK(start_run_one(direct.value()));
  for (const auto* rollout : {&first, &second}) {
    ASSERT_OK(workspace::record_rollout_evaluation(direct.value(), "run-1",
                                                   rollout->materialization, rollout->cache));
  }
  const auto expected = rollout_rows(direct.value().connection());
  // Two rollouts with a row in each of two tables. The check keeps an empty result on both sides
  // from passing as equal.
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(rollout_rows(db()), expected);
}

TEST_F(CheckpointStoreTest, DeferredLedgerRowsAreStoredWithTheNextCheckpointOrNotAtAll) {
  namespace usage = quarn_optimizer_platform::usage;
  usage::UsageLedgerInput input;
  input.boundary = usage::kProposerBoundary;
  input.source_type = usage::kProposerGenerationSource;
  input.source_id = "generation_001";
  input.usage = Json{{"prompt_tokens", 60}, {"completion_tokens", 21}};
  const auto row = usage::UsageLedgerRecord::from_input(std::move(input));
  // Takes a list of rows; like rollout rows they wait in memory for the next checkpoint write.
  workspace::defer_usage_ledger_rows(store(), "run-1", {row});
  auto refused = checkpoint(1);
  refused.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(workspace::record_checkpoint_compacting_previous(store(), "run-1", refused).ok());
  EXPECT_EQ(row_count(db(), "usage_ledger"), "0");
  // Kept for the next checkpoint, which also carries the row deferred again.
  workspace::defer_usage_ledger_rows(store(), "run-1", {row});
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(1)));
  EXPECT_EQ(one(db(), "SELECT prompt_tokens || ' ' || completion_tokens FROM usage_ledger"),
            "60 21");
  // A checkpoint with nothing deferred adds no row: the count remains one although the row was
  // deferred twice and two checkpoints were stored.
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", checkpoint(2)));
  EXPECT_EQ(row_count(db(), "usage_ledger"), "1");
}

// A durable group's checkpoints and the rollout rows they carry are seen by
// nobody until the group commits; a group dropped uncommitted leaves none of
// them, and the checkpoints written after it compact what is really stored.
TEST_F(CheckpointStoreTest, ADurableGroupStoresItsCheckpointsTogetherOrNotAtAll) {
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(1)));
  // A connection of its own sees only what is committed. Reading through the store's own
  // connection would show the open group's rows as well.
  auto reader = sqlite::Connection::open(dir_.file("workspace.sqlite"));
  ASSERT_OK(reader);
  // The subquery puts the numbers in order before they are joined, so the text can be compared
  // directly.
  const auto stored = [&] {
    return one(reader.value(), "SELECT group_concat(sequence_number, ' ') FROM "
                               "(SELECT sequence_number FROM checkpoints ORDER BY 1)");
  };
  const auto rows_stored = [&] { return row_count(reader.value(), "materializations"); };
  const auto first = RolloutRows::of("e1", 0.25);
  const auto second = RolloutRows::of("e2", 0.75);
  // Checkpoints 2 and 3, each with the rows of one rollout.
  const auto write_two = [&] {
    // Uses the same two sequences each time it is called, so the group that is committed repeats
    // exactly what the dropped one had written.
    for (std::uint64_t sequence : {2, 3}) {
      const auto& rows = sequence == 2 ? first : second;
      workspace::defer_rollout_evaluation(store(), "run-1", rows.materialization, rows.cache);
      ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1",
                                                                 checkpoint(sequence)));
    }
  };
  {
    ASSERT_OK_AND_ASSIGN(auto group, workspace::DurableGroup::begin(store()));
    write_two();
    EXPECT_EQ(stored(), "1");
    EXPECT_EQ(rows_stored(), "0");
    // Dropped here without its commit.
  }
  EXPECT_EQ(stored(), "1");
  EXPECT_EQ(rows_stored(), "0");
  // Within the group, 2 had compacted 1. Dropping the group has to undo that too, so 1 is whole
  // again.
  EXPECT_EQ(compacted_flags(), "1:0");
  {
    ASSERT_OK_AND_ASSIGN(auto group, workspace::DurableGroup::begin(store()));
    write_two();
    EXPECT_EQ(stored(), "1");
    // Only now may the second connection see the rows; up to this line it still counts one
    // checkpoint.
    ASSERT_OK(group.commit());
  }
  EXPECT_EQ(stored(), "1 2 3");
  EXPECT_EQ(rows_stored(), "2");
  // After the commit the rows are those of single writes: 2 compacted 1, 3 compacted 2, and 3 is
  // whole.
  EXPECT_EQ(compacted_flags(), "1:1 2:1 3:0");
  EXPECT_EQ(workspace::deferred_rollout_evaluation_count(store()), 0u);
  // Outside a group each checkpoint is its own commit again.
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(4)));
  EXPECT_EQ(stored(), "1 2 3 4");
  // The write after the group compacts 3, the last checkpoint the group committed.
  EXPECT_EQ(compacted_flags(), "1:1 2:1 3:1 4:0");
}

// Checkpoints whose segments follow from their producer's change, written in
// a durable group, leave the rows (and their order) that writing each in a
// commit of its own leaves, and read as those do meanwhile: through texts
// given and dropped within the group, a stored segment dropped and given
// again, a read of the newest checkpoint halfway, a checkpoint of another
// kind, and a group dropped uncommitted.
TEST_F(CheckpointStoreTest, AGroupsCheckpointsLeaveTheSegmentRowsOfCheckpointsStoredOneByOne) {
  // The whole list of the step's checkpoint, not a difference; `write` below works out the change
  // from the list before.
  struct Step {
    std::vector<int> values;
    // What happens on the grouped store after the step's checkpoint.
    enum { Nothing, ReadNewest, OtherKind, Commit, DropGroup } then = Nothing;
    // False for the checkpoints of a group dropped uncommitted.
    bool stays = true;
  };
  // The value 3 is given and dropped before any commit. The value 2 was committed by the first
  // step, is dropped by the fifth and given again by the sixth. The two steps marked false belong
  // to the group that is dropped, so the last step continues from the ninth.
  const std::vector<Step> steps = {
      {{1, 2}, Step::Commit},
      {{1, 2, 3}},
      {{1, 2, 3, 4}},
      {{1, 2, 4}},
      {{1, 4, 5}, Step::ReadNewest},
      {{1, 4, 5, 2}},
      {{1, 4, 5, 2, 6}, Step::OtherKind},
      {{4, 5, 2, 6, 7}},
      {{4, 6, 7, 8}, Step::Commit},
      {{4, 6, 9}, Step::Nothing, false},
      {{4, 9, 10}, Step::DropGroup, false},
      {{4, 6, 7, 8, 11}, Step::Commit},
  };
  const auto text_of = [](int value) { return "[" + std::to_string(value) + "]"; };
  const auto id_of = [&](int value) { return workspace::checkpoint_segment_id(text_of(value)); };
  // The segment tables and the checkpoints' own columns, rows in the order
  // stored (the times SQLite stamps left out).
  const auto stored = [](sqlite::Connection& connection) {
    // Ordered by rowid, so the comparison covers the order of insertion as well as the content.
    auto out = rows(connection, "SELECT segment_id || ' ' || segment_json FROM checkpoint_segments "
                                "ORDER BY rowid");
    for (auto& line : rows(connection, "SELECT checkpoint_id || ' ' || segments_json FROM "
                                       "checkpoint_segment_maps ORDER BY rowid")) {
      out.push_back("map " + line);
    }
    for (auto& line : rows(connection, "SELECT checkpoint_id || ' ' || checkpoint_json FROM "
                                       "checkpoints ORDER BY rowid")) {
      out.push_back("checkpoint " + line);
    }
    return out;
  };
  quarn_test::ScratchDir one_by_one_dir;
  ASSERT_OK_AND_ASSIGN(auto one_by_one,
                       workspace::WorkspaceStore::open(one_by_one_dir.file("workspace.sqlite")));
  ASSERT_OK(start_run_one(one_by_one));
  // What one producer believes about its store. Each store has its own, because the two part ways
  // when a group is dropped.
  struct Writer {
    workspace::SegmentIdPages ids;
    std::vector<int> values;
    std::optional<std::string> base;  // the checkpoint the next change is from
  };
  Writer grouped_writer;
  Writer plain_writer;
  // Writes the checkpoint of `values` as the engine's segment cache gives it:
  // texts for the ids new since the base, and the change of uses from it.
  const auto write = [&](workspace::WorkspaceStore& into, Writer& writer,
                         const checkpoints::CheckpointRecord& record,
                         const std::vector<int>& values) {
    workspace::CheckpointSegments segments;
    // Counts down for the old list and up for the new one. From {1,2,3,4} to {1,2,4} only 3
    // differs, at -1, and is removed once; from {1,4,5} to {1,4,5,2} only 2 differs, at +1, and is
    // added once.
    std::map<std::string, int> uses;
    for (const int value : writer.values) --uses[id_of(value)];
    for (const int value : values) ++uses[id_of(value)];
    workspace::CheckpointSegments::Change change;
    for (const auto& [id, count] : uses) {
      for (int i = 0; i < count; ++i) change.added.push_back(id);
      for (int i = 0; i < -count; ++i) change.removed.push_back(id);
    }
    for (const int value : values) {
      // A text is sent only for a value absent from the list before. A value dropped earlier and
      // given again is absent too, so its text is sent again.
      if (std::find(writer.values.begin(), writer.values.end(), value) == writer.values.end()) {
        segments.texts.push_back({id_of(value), text_of(value)});
      }
    }
    if (writer.base) {
      change.base_checkpoint_id = *writer.base;
      segments.change = std::move(change);
    } else {
      // Without a base nothing is known to be stored, so the texts start over and cover the whole
      // list.
      segments.texts.clear();
      for (const int value : values) segments.texts.push_back({id_of(value), text_of(value)});
    }
    writer.ids = {};
    for (const int value : values) {
      // What the element adds to the snapshot's text, its comma with it.
      segments.snapshot_bytes += std::to_string(value).size() + (writer.ids.ids().empty() ? 0 : 1);
      // Follows the byte count because the count asks whether the list is still empty: the first
      // element has no comma. For {1,4,5} that gives 1 + 2 + 2 = 5 bytes, the length of "1,4,5".
      writer.ids.push_back(id_of(value));
    }
    segments.arrays.push_back({"/list", &writer.ids});
    auto written = workspace::record_checkpoint_compacting_previous(into, "run-1", record, &segments);
    // Set whatever the outcome was; the callers assert on the returned status, so the test does
    // not go on after a failed write.
    writer.values = values;
    writer.base = record.checkpoint_id;
    return written;
  };
  std::optional<workspace::DurableGroup> group;
  // Needed because a dropped group takes its checkpoints along: the grouped writer's base and list
  // would then describe something that is not stored.
  Writer committed_writer;  // the grouped writer as of its last commit
  std::uint64_t sequence = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(sequence + 1));
    auto record = checkpoint(++sequence);
    record.snapshot["list"] = Json::array();
    // A group is begun by the first step after a commit or a drop and stays open over the steps
    // that follow.
    if (!group) {
      ASSERT_OK_AND_ASSIGN(auto begun, workspace::DurableGroup::begin(store()));
      group.emplace(std::move(begun));
    }
    ASSERT_OK(write(store(), grouped_writer, record, step.values));
    // The plain store skips steps that will be dropped, as it commits each checkpoint at once and
    // could not take them back.
    if (step.stays) {
      ASSERT_OK(write(one_by_one, plain_writer, record, step.values));
      // The summaries read meanwhile hold the checkpoint held back.
      ASSERT_OK_AND_ASSIGN(auto held, workspace::checkpoint_summary_history(store(), "run-1"));
      ASSERT_OK_AND_ASSIGN(auto plain, workspace::checkpoint_summary_history(one_by_one, "run-1"));
      EXPECT_EQ(held, plain);
      // One sequence back, so the shorter history starts close to the end and still must contain
      // the checkpoint just written.
      const auto first = static_cast<std::int64_t>(sequence) - 1;
      ASSERT_OK_AND_ASSIGN(held, workspace::checkpoint_summary_history_from(store(), "run-1", first));
      ASSERT_OK_AND_ASSIGN(plain,
                           workspace::checkpoint_summary_history_from(one_by_one, "run-1", first));
      EXPECT_EQ(held, plain);
      ASSERT_FALSE(held.empty());
      EXPECT_EQ(held.back().checkpoint_id, record.checkpoint_id);
    }
    switch (step.then) {
      case Step::Nothing:
        break;
      case Step::ReadNewest: {
        // Reading the newest checkpoint halfway through a group must show the group's own,
        // although it is not committed yet.
        ASSERT_OK_AND_ASSIGN(auto newest, workspace::latest_checkpoint(store(), "run-1",
                                                                       "gepa_cursor"));
        ASSERT_TRUE(newest.has_value());
        EXPECT_EQ(newest->snapshot["list"].size(), step.values.size());
        break;
      }
      case Step::OtherKind: {
        // Has the same sequence number as the cursor just written but another kind. One record
        // goes to both stores, so its creation time is the same in each.
        auto other = checkpoint(sequence, "evaluation_boundary");
        ASSERT_OK(workspace::record_checkpoint(store(), "run-1", other));
        ASSERT_OK(workspace::record_checkpoint(one_by_one, "run-1", other));
        break;
      }
      case Step::Commit:
        ASSERT_OK(group->commit());
        group.reset();
        // Saved right after the commit, when what the writer believes and what is stored agree.
        committed_writer = grouped_writer;
        EXPECT_EQ(stored(db()), stored(one_by_one.connection()));
        break;
      case Step::DropGroup:
        group.reset();
        // What the producer takes as stored is what the last commit stored.
        grouped_writer = committed_writer;
        break;
    }
  }
  // The last step ends with a commit, so nothing is held back and the tables can be compared in
  // full.
  EXPECT_EQ(stored(db()), stored(one_by_one.connection()));
  ASSERT_OK_AND_ASSIGN(auto newest, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->snapshot["list"], Json::parse("[4,6,7,8,11]"));
}

// Rows deferred with the texts of their large members, the records holding
// null there, are the rows of the whole records, and their record texts are
// those of the records' trees.
TEST_F(CheckpointStoreTest, RolloutRowsDeferredWithGivenTextsAreTheRowsOfTheWholeRecords) {
  namespace cache = quarn_optimizer_platform::cache;
  // Built with `of` first and filled with difficult values afterwards: quotes, control characters,
  // nested and null members, negative zero. The members replaced here make the texts hard to
  // write, not the identity.
  auto awkward = RolloutRows::of("e \"1\" \u00e9", -0.0);
  awkward.materialization.candidate_payload =
      Json{{"prompt", "line\nbreak \\ \x01"}, {"api_key", "k"}, {"nested", Json::object()}};
  awkward.materialization.task = Json{{"task_id", "e"}, {"n", Json::array({1, 2.5, -3, nullptr})}};
  awkward.materialization.request = Json{{"task", awkward.materialization.task}, {"ts", 1}};
  awkward.materialization.metadata = {{"cache_hit", true}, {"rollout_id", nullptr}};
  awkward.materialization.platform_cache_key = "pk";
  awkward.cache.rollout_payload =
      Json{{"reward", 1e-7}, {"rollout_id", "r"}, {"trace", Json::array({Json::object()})}};
  awkward.cache.objective_scores = Json::array({Json{{"objective", "o"}, {"value", 0.5}}});
  awkward.cache.actionable_side_info = Json{{"hint", "\u2028"}};
  awkward.cache.metadata = {{"k", Json::array()}};
  awkward.cache.trace_ref = "trace_sha256:x";
  awkward.cache.source_rollout_id = "r";
  const RolloutRows plain = RolloutRows::of("e2", 0.75);
  const RolloutRows* const both[] = {&awkward, &plain};

  const auto deferred_with_texts = [&](const RolloutRows& rows) {
    // Written from the whole record, before the copy below is emptied.
    workspace::RolloutEvaluationTexts texts;
    texts.request = json::write_compact(rows.materialization.request);
    texts.candidate_payload = json::write_compact(rows.materialization.candidate_payload);
    texts.task = json::write_compact(rows.materialization.task);
    texts.rollout_payload = json::write_compact(rows.cache.rollout_payload);
    texts.objective_scores = json::write_compact(rows.cache.objective_scores);
    // The five members given as texts are set to null in a copy. A row built from the record
    // instead of the texts would then hold null and show up in the comparison.
    RolloutRows hollow = rows;
    hollow.materialization.request = nullptr;
    hollow.materialization.candidate_payload = nullptr;
    hollow.materialization.task = nullptr;
    hollow.cache.rollout_payload = nullptr;
    hollow.cache.objective_scores = nullptr;
    workspace::defer_rollout_evaluation(store(), "run-1", hollow.materialization, hollow.cache,
                                        texts);
  };
  deferred_with_texts(awkward);
  // A checkpoint refused inside its transaction leaves them kept, and the
  // repeated step keeps them again.
  auto refused = checkpoint(1);
  refused.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(workspace::record_checkpoint_compacting_previous(store(), "run-1", refused).ok());
  EXPECT_EQ(row_count(db(), "materializations"), "0");
  // Deferred again after the refused checkpoint, so the same rollout is waiting twice and must
  // still be stored as one.
  deferred_with_texts(awkward);
  deferred_with_texts(plain);
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", checkpoint(1)));

  auto direct = workspace::WorkspaceStore::open(dir_.file("direct.sqlite"));
  ASSERT_OK(direct);
  ASSERT_OK(start_run_one(direct.value()));
  for (const RolloutRows* rollout : both) {
    // Stores the whole records at once, without texts, and so gives the rows that the deferred
    // ones must equal.
    ASSERT_OK(workspace::record_rollout_evaluation(direct.value(), "run-1",
                                                   rollout->materialization, rollout->cache));
  }
  const auto expected = rollout_rows(direct.value().connection());
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(rollout_rows(db()), expected);

  // Checks the record's text apart from the other store, against the compact text of the record's
  // own tree; a mistake shared by both ways of writing would be seen here.
  for (const RolloutRows* rollout : both) {
    EXPECT_EQ(one(db(), "SELECT record_json FROM materializations WHERE materialization_id = '" +
                            rollout->materialization.materialization_id + "'"),
              cache::stable_json(rollout->materialization.to_json()));
    EXPECT_EQ(one(db(), "SELECT record_json FROM evaluation_cache WHERE cache_key = '" +
                            rollout->cache.cache_key + "'"),
              cache::stable_json(rollout->cache.to_json()));
  }
}

// The record text is written from the record's fields with the snapshot's
// text in its place; it must be the compact text of the record's tree, for
// the full row and for the summary it is compacted to, whatever the values.
TEST_F(CheckpointStoreTest, StoredRecordTextsAreTheCompactTextsOfTheirTrees) {
  namespace cache = quarn_optimizer_platform::cache;
  using Edit = void (*)(checkpoints::CheckpointRecord&);
  struct Case {
    const char* name;
    Edit edit;
  };
  // Each case changes one thing that could make text joined from parts differ from the text of a
  // tree: absent or empty optional members, escapes, number formatting, member order, and a
  // snapshot that is not an object.
  const Case kCases[] = {
      {"plain", [](checkpoints::CheckpointRecord&) {}},
      {"every optional set, escapes in texts",
       [](checkpoints::CheckpointRecord& r) {
         r.reason = "line\nbreak \"q\" \\ tab\t \x01 \u00e9 \U0001F600 </script>";
         r.generation = 0;
         r.candidate_id = "cand\"1";
         r.evaluation_stage = "";
         r.best_candidate_id = "\u2028best";
       }},
      {"extreme counts and costs",
       [](checkpoints::CheckpointRecord& r) {
         r.generation = std::numeric_limits<std::uint64_t>::max();
         r.candidate_count = std::numeric_limits<std::uint64_t>::max();
         r.frontier_count = 0;
         r.rollout_count = 1ull << 53;
         // The sum is not exactly 0.3, so its shortest exact text has 17 significant digits; a
         // writer that rounds would store another number.
         r.cost_usd = 0.1 + 0.2;
       }},
      {"negative zero cost", [](checkpoints::CheckpointRecord& r) { r.cost_usd = -0.0; }},
      {"subnormal cost", [](checkpoints::CheckpointRecord& r) { r.cost_usd = 4.9e-324; }},
      {"huge cost", [](checkpoints::CheckpointRecord& r) { r.cost_usd = 1.7976931348623157e308; }},
      {"usage null, metadata empty",
       [](checkpoints::CheckpointRecord& r) {
         r.usage = nullptr;
         r.metadata = Json::object();
       }},
      {"usage and metadata nested, keys needing escapes",
       [](checkpoints::CheckpointRecord& r) {
         r.usage = Json::parse(R"({"z":[1,2.5,-0.0,null,{"a\"b":"\u00e9"}],"a":{}})");
         // A metadata member that is itself called "snapshot" must stay where it is and not be
         // taken for the record's snapshot.
         r.metadata = Json::parse(R"({"\n":"x","snapshot":{"snapshot":1},"b":[[],{}]})");
       }},
      {"snapshot text looking like members",
       [](checkpoints::CheckpointRecord& r) {
         // The text contains what looks like the end of a string and the start of a "snapshot"
         // member, so finding the snapshot's place by searching the text would go wrong.
         r.snapshot["note"] = R"(","snapshot":{},"x":")";
         r.snapshot["nested"] = Json::parse(R"({"snapshot":[{"snapshot":null}]})");
       }},
      {"snapshot a string", [](checkpoints::CheckpointRecord& r) { r.snapshot = "just text"; }},
      {"snapshot empty", [](checkpoints::CheckpointRecord& r) { r.snapshot = Json::object(); }},
      {"snapshot null", [](checkpoints::CheckpointRecord& r) { r.snapshot = nullptr; }},
  };
  // Carried on from case to case, so no two records of the test have the same sequence number.
  std::uint64_t sequence = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().exec("DELETE FROM checkpoints"));
    store().checkpoint_memo().reset();
    auto first = checkpoint(++sequence);
    c.edit(first);
    auto second = checkpoint(++sequence);
    c.edit(second);
    // Joins both columns that hold the snapshot, so the record's text and the separate snapshot
    // are checked at once.
    const auto stored = [&](const checkpoints::CheckpointRecord& record) {
      return one(db(), "SELECT checkpoint_json || '|' || snapshot_json FROM checkpoints WHERE "
                       "checkpoint_id = '" + record.checkpoint_id + "'");
    };
    const auto tree_text = [](const checkpoints::CheckpointRecord& record) {
      return cache::stable_json(record.to_json()) + "|" + cache::stable_json(record.snapshot);
    };

    // Whole, then given as its text with the record holding what
    // compaction reads of it.
    ASSERT_OK(workspace::record_checkpoint(store(), "run-1", first));
    EXPECT_EQ(stored(first), tree_text(first));
    workspace::CheckpointSegments segments;
    segments.snapshot_text = cache::stable_json(second.snapshot);
    auto lean = second;
    // The record keeps only the schema version, or an empty object where the snapshot has none. A
    // string or null snapshot is caught by the object test, before the member lookup.
    lean.snapshot = second.snapshot.is_object() && second.snapshot.contains("schema_version")
                        ? Json{{"schema_version", second.snapshot["schema_version"]}}
                        : Json::object();
    // Does two things that are checked below: it stores the second record from its text, and it
    // reduces the first to a summary.
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", lean, &segments));
    EXPECT_EQ(stored(second), tree_text(second));

    // The expected summary is computed from the untouched first record and the size of its compact
    // text, the same inputs compaction has.
    const auto summary = checkpoints::CheckpointRecord::storage_compacted_summary(
        first, cache::stable_json(first.snapshot).size());
    EXPECT_EQ(stored(first), tree_text(summary));
  }
}

TEST_F(CheckpointStoreTest, AStoredRecordReadsBackWhole) {
  const auto record = checkpoint(9);
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", record));
  ASSERT_OK_AND_ASSIGN(auto back, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
  ASSERT_TRUE(back.has_value());
  namespace cache = quarn_optimizer_platform::cache;
  // Compared as compact texts of the whole record, so a member lost or changed on the way to the
  // table and back would show.
  EXPECT_EQ(cache::stable_json(back->to_json()), cache::stable_json(record.to_json()));
  EXPECT_EQ(one(db(), "SELECT created_at FROM checkpoints"), record.created_at);
}

// The workspace writes its log through the frame-joining VFS. A copy of its
// files taken after any commit, as a crash would leave them, recovers every
// row of that commit through the default VFS and passes the integrity check:
// checkpoints of one page and of many, the rollout rows they carry, the
// compaction of the one before, and a fold and restart of the log between.
TEST_F(CheckpointStoreTest, CopiesTakenAfterEachCommitRecoverEveryRow) {
  // Checks first that the VFS is there and in use; without it the test could pass on the default
  // one and show nothing.
  ASSERT_NE(sqlite::frame_joining_vfs_name(), nullptr);
  EXPECT_EQ(db().vfs_name(), sqlite::frame_joining_vfs_name());
  const auto stored = [](sqlite::Connection& connection) {
    auto out = rollout_rows(connection);
    for (auto& row : rows(connection, "SELECT * FROM checkpoints ORDER BY sequence_number")) {
      out.push_back(std::move(row));
    }
    // The integrity result is added as the last row, so comparing the rows of the copy also
    // compares its integrity.
    out.push_back(one(connection, "SELECT integrity_check FROM pragma_integrity_check"));
    return out;
  };
  const std::string path = dir_.file("workspace.sqlite");
  for (std::uint64_t step = 1; step <= 8; ++step) {
    SCOPED_TRACE(step);
    const auto rollout = RolloutRows::of("e" + std::to_string(step), 0.125 * step);
    workspace::defer_rollout_evaluation(store(), "run-1", rollout.materialization, rollout.cache);
    auto record = checkpoint(step);
    // The padding is 5000, 10000, 15000 and 0 bytes in turn, so commits range from few pages to
    // several. The letter changes with each step, so old content cannot pass for new.
    record.snapshot["pad"] = std::string((step % 4) * 5000, static_cast<char>('a' + step));
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", record));
    // Folds the log into the database file and lets the next commit start it from the beginning,
    // so the copies after step 5 contain a log that was written over.
    if (step == 5) ASSERT_OK(db().exec("PRAGMA wal_checkpoint(RESTART)"));
    const auto expected = stored(db());
    // Two rollout rows and one checkpoint for each step so far, and the integrity row: after step
    // 3 that is 6 + 3 + 1 = 10.
    ASSERT_EQ(expected.size(), 2 * step + step + 1);
    ASSERT_EQ(expected.back(), "ok");

    const std::string copy = dir_.file("copy" + std::to_string(step) + ".sqlite");
    std::filesystem::copy_file(path, copy);
    // The log may hold commits that the main file lacks, so it is copied under the matching name.
    // The shared-memory file is not copied; SQLite builds that index again from the log.
    if (std::filesystem::exists(path + "-wal")) {
      std::filesystem::copy_file(path + "-wal", copy + "-wal");
    }
    // Opened without naming a VFS, as another program would open it, so the log must be readable
    // to plain SQLite.
    auto recovered = sqlite::Connection::open(copy);
    ASSERT_OK(recovered);
    EXPECT_EQ(stored(recovered.value()), expected);
  }
}

// The candidates of a named checkpoint, as the engine gives them: a segment
// each under the shared kind of id, the texts of those not yet stored.
struct NamedCandidates {
  workspace::SegmentIdPages ids;
  // Ids whose texts were already given, kept over all calls. It marks a text as given when it is
  // handed out, so the caller must store each result.
  std::set<std::string> stored;

  // The result points to `ids`, which the next call refills, so it must be written to the store
  // before segments() is called again.
  workspace::CheckpointSegments segments(const std::vector<std::string>& elements) {
    while (!ids.ids().empty()) ids.pop_back();
    workspace::CheckpointSegments out;
    for (const auto& element : elements) {
      const std::string text = "[" + element + "]";
      // The shared kind of id differs from the cursor's id for the same text, which gives the two
      // kinds separate rows.
      const std::string id = workspace::shared_checkpoint_segment_id(text);
      ids.push_back(id);
      // True only for an id seen for the first time, so a candidate unchanged since an earlier
      // checkpoint is named again without its text.
      if (stored.insert(id).second) out.texts.push_back({id, text});
    }
    std::vector<std::string> pages;
    ids.add_unstored(out.texts, pages);
    ids.mark_stored();
    if (!elements.empty()) out.arrays.push_back({"/candidates", &ids});
    return out;
  }
};

// Named checkpoints store what changed between them: a candidate stored by
// an earlier one is named again, not stored again, and every one still reads
// back whole. The cursor's segments of the same texts are another id, so the
// cursor's writer, dropping what its newest map no longer names, never drops
// a named checkpoint's segment.
TEST_F(CheckpointStoreTest, NamedCheckpointsShareWhatTheyShareAndKeepItFromTheCursor) {
  // The second number changes the text and therefore the id: the same candidate evaluated on more
  // rows needs a new segment.
  const auto candidate = [](int index, int evaluated) {
    return R"({"candidate_id":"c)" + std::to_string(index) + R"(","rows":)" +
           std::to_string(evaluated) + "}";
  };
  const auto segment_rows = [&] {
    return std::stoul(one(db(), "SELECT COUNT(*) FROM checkpoint_segments"));
  };
  NamedCandidates named;
  std::vector<std::string> elements;
  std::vector<Json> expected;
  std::uint64_t sequence = 0;
  for (int generation = 0; generation < 20; ++generation) {
    SCOPED_TRACE(generation);
    elements.push_back(candidate(generation, 4));
    // The generation evaluated its parent, the first candidate, on more rows.
    if (generation % 5 == 4) elements[0] = candidate(0, 4 + generation);
    auto record = checkpoint(++sequence, "generation_boundary", "completed");
    record.snapshot["candidates"] = Json::array();
    // Taken while the candidates are still an empty list; the elements reach the store through the
    // segments.
    const std::string snapshot_text = quarn_optimizer_platform::cache::stable_json(record.snapshot);
    const auto before = segment_rows();
    const auto segments = named.segments(elements);
    ASSERT_OK(workspace::record_checkpoint_sharing_segments(store(), "run-1", record,
                                                            snapshot_text, segments));
    // The new candidate, the parent when it changed, and a page now and then.
    EXPECT_LE(segment_rows() - before, generation % 5 == 4 ? 5u : 3u);
    // What the checkpoint must read back: the record's snapshot with its candidates put in
    // directly.
    Json whole = record.snapshot;
    for (const auto& element : elements) whole["candidates"].push_back(Json::parse(element));
    expected.push_back(whole);

    // A cursor checkpoint between them whose list holds the same texts and
    // drops one each time.
    auto cursor = checkpoint(++sequence);
    cursor.snapshot["list"] = Json::array();
    workspace::SegmentIdPages cursor_ids;
    workspace::CheckpointSegments cursor_segments;
    // There are generation + 1 elements here, so the index is the generation itself and the one
    // left out is the candidate just added. The next cursor checkpoint includes it and leaves out
    // its successor.
    const std::string dropped = "[" + elements[generation % elements.size()] + "]";
    for (const auto& element : elements) {
      const std::string text = "[" + element + "]";
      // Generation 0 has one element only and keeps it, since dropping it would leave the cursor
      // with an empty list.
      if (text == dropped && generation > 0) continue;
      cursor_ids.push_back(workspace::checkpoint_segment_id(text));
      cursor_segments.texts.push_back({cursor_ids.ids().back(), text});
    }
    std::vector<std::string> pages;
    cursor_ids.add_unstored(cursor_segments.texts, pages);
    if (!cursor_ids.ids().empty()) cursor_segments.arrays.push_back({"/list", &cursor_ids});
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", cursor,
                                                               &cursor_segments));
  }
  ASSERT_OK_AND_ASSIGN(auto history, workspace::checkpoint_history(db(), "run-1",
                                                                   std::string("generation_boundary")));
  ASSERT_EQ(history.size(), expected.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    // Read after all writes, so each named checkpoint is checked against everything the cursor's
    // writer dropped later.
    EXPECT_EQ(history[i].snapshot, expected[i]) << "generation " << i;
  }
}

// Compaction of a run's storage stores the named checkpoints an earlier
// build stored whole as shared segments, reading back as before, and drops
// segments no map names; a dry run reports the same and changes nothing.
TEST_F(CheckpointStoreTest, SharingNamedCheckpointsStoredWholeKeepsWhatTheyRead) {
  std::vector<Json> candidates;
  for (std::uint64_t generation = 1; generation <= 6; ++generation) {
    candidates.push_back(Json{{"candidate_id", "c" + std::to_string(generation)},
                              {"seed_rewards", std::string(2000, 'r')}});
    auto record = checkpoint(generation, "generation_boundary", "completed");
    // Stores the candidates whole, and each generation repeats those before it: 1 + 2 + ... + 6 =
    // 21 copies of six distinct ones.
    record.snapshot["candidates"] = candidates;
    ASSERT_OK(workspace::record_checkpoint(store(), "run-1", record));
  }
  // A cursor checkpoint with its own segments, and a segment nothing names.
  auto cursor = checkpoint(7);
  cursor.snapshot["list"] = Json::array();
  workspace::SegmentIdPages cursor_ids;
  cursor_ids.push_back(workspace::checkpoint_segment_id("[1]"));
  workspace::CheckpointSegments cursor_segments;
  cursor_segments.arrays.push_back({"/list", &cursor_ids});
  cursor_segments.texts.push_back({cursor_ids.ids()[0], "[1]"});
  ASSERT_OK(workspace::record_checkpoint_compacting_previous(store(), "run-1", cursor,
                                                             &cursor_segments));
  // Named by no map, so this is the one segment the compaction must drop. It is inserted by SQL
  // because a write through the store names its segments.
  ASSERT_OK(db().exec("INSERT INTO checkpoint_segments (run_id, segment_id, segment_json, "
                      "created_at) VALUES ('run-1', 'orphan', '[2]', 'now')"));
  // Reads the history of all kinds, so the cursor is compared along with the six named
  // checkpoints.
  const auto read_all = [&] {
    auto history = workspace::checkpoint_history(db(), "run-1");
    EXPECT_TRUE(history.ok());
    std::vector<Json> out;
    if (history.ok()) {
      for (const auto& record : *history) out.push_back(record.to_json());
    }
    return out;
  };
  // Counts both copies of each snapshot and the segments, so bytes that merely move from the rows
  // into segments still count.
  const auto stored_bytes = [&] {
    return std::stoul(one(db(), "SELECT (SELECT SUM(length(snapshot_json) + "
                                "length(checkpoint_json)) FROM checkpoints) + (SELECT "
                                "SUM(length(segment_json)) FROM checkpoint_segments)"));
  };
  const auto before = read_all();
  const auto bytes_before = stored_bytes();

  // The dry run must report the same numbers as the real one and leave the readings and the stored
  // bytes as they were.
  ASSERT_OK_AND_ASSIGN(const auto dry, workspace::share_named_checkpoints(store(), "run-1", true));
  EXPECT_EQ(read_all(), before);
  EXPECT_EQ(stored_bytes(), bytes_before);
  // The six named checkpoints only: the cursor's list is in segments of its own already.
  EXPECT_EQ(dry.rewritten, 6u);
  EXPECT_EQ(dry.dropped_segments, 1u);

  ASSERT_OK_AND_ASSIGN(const auto applied,
                       workspace::share_named_checkpoints(store(), "run-1", false));
  EXPECT_EQ(applied.rewritten, dry.rewritten);
  EXPECT_EQ(applied.reclaimed_bytes(), dry.reclaimed_bytes());
  EXPECT_EQ(read_all(), before);
  // Six candidates stored once rather than twenty-one times, twice over
  // (the snapshot and the record text).
  EXPECT_LT(stored_bytes(), bytes_before / 3);
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM checkpoint_segments WHERE segment_id = 'orphan'"), "0");
  // The cursor's segment must survive the clean-up that removed the orphan, because the cursor's
  // map names it.
  ASSERT_OK_AND_ASSIGN(auto newest, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->snapshot["list"], Json::parse("[1]"));

  // A second run finds nothing stored whole and nothing left over, so running it again changes
  // nothing.
  ASSERT_OK_AND_ASSIGN(const auto again,
                       workspace::share_named_checkpoints(store(), "run-1", false));
  EXPECT_EQ(again.rewritten, 0u);
  EXPECT_EQ(again.dropped_segments, 0u);
}

}  // namespace
