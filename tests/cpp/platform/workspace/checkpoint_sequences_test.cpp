// Sequences of checkpoint writes as a producer of one segmented array makes
// them (pushes, pops, segmented and whole checkpoints, resumes, second
// connections), each followed by the store's promises: every stored
// checkpoint of the kind reads back, every segment or page a stored map
// names is stored, and no segment is kept that no map names.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/system.hpp"
#include "platform/checkpoints.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/read_history.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"
#include "support/workspace_rows.hpp"

namespace {

using namespace quarn_writers_test;
namespace checkpoints = quarn_optimizer_platform::checkpoints;
namespace system = quarn_optimizer_platform::system;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Status;

// One value as the text of a JSON list with a single element, so 7 becomes "[7]". This is the text
// stored for the value's segment.
std::string value_text(int value) { return "[" + std::to_string(value) + "]"; }
// The id follows from the text alone, so equal values share one id and one stored segment. The
// pushes below repeat values, which gives a segment several uses at once.
std::string value_segment(int value) { return workspace::checkpoint_segment_id(value_text(value)); }


// One array "/list", one segment per value, kept between checkpoints as the
// engine's cursor cache keeps its arrays: only what it believes unstored is
// sent, with the change since the checkpoint it last stored.
struct ListProducer {
  std::vector<int> values;
  // Runs in step with `values`: the id at each position is that of the value there. push and pop
  // must change both, or the stored list would no longer match `values`.
  workspace::SegmentIdPages ids;
  // At most values.size(): the first `stored` values are believed stored, the rest are sent with
  // the next checkpoint.
  std::size_t stored = 0;  // values whose segments were sent with a stored checkpoint
  // One id for each popped use of a stored value since the last stored checkpoint. A value popped
  // twice is listed twice, because the store is told of uses and not of distinct segments.
  std::vector<std::string> removed;
  // Empty until a first checkpoint is stored, and again after forget(). While it is empty,
  // segments() gives no change at all.
  std::optional<std::string> base;

  void push(int value) {
    values.push_back(value);
    ids.push_back(value_segment(value));
  }
  // Only a value inside the stored part leaves a trace in `removed`. With three values and
  // `stored` at 2, the first pop drops a value that was not sent yet and records nothing; the
  // second finds size 2, records that value's id and lowers `stored` to 1. On an empty list
  // nothing happens.
  void pop() {
    if (values.empty()) return;
    if (values.size() <= stored) {
      removed.push_back(value_segment(values.back()));
      // Lowered together with the list, so a value pushed later at this position counts as new and
      // its text is sent again.
      stored = values.size() - 1;
    }
    values.pop_back();
    ids.pop_back();
  }
  // Forgets what it stored: the next checkpoint sends every text.
  void forget() {
    // Pushing the values into a new producer resets more than the count: `base` and `removed` are
    // empty again, and the pages in `ids` are built anew, so their texts are sent as well.
    ListProducer fresh;
    for (const int value : values) fresh.push(value);
    *this = std::move(fresh);
  }
  // The result holds pointers to this producer's `ids` and to the caller's `texts_missing`. Both
  // must stay alive and in place until the store has used it, and the producer must not be pushed
  // to or popped from before then.
  workspace::CheckpointSegments segments(bool& texts_missing) const {
    workspace::CheckpointSegments out;
    workspace::CheckpointSegments::Change change;
    // An empty list names no array, so the checkpoint's own empty "list" is what reads back.
    if (!values.empty()) out.arrays.push_back({"/list", &ids});
    // Starts at the first value not yet stored. A value repeated in this stretch is given once per
    // use, since `added` counts uses just as `removed` does.
    for (std::size_t i = stored; i < values.size(); ++i) {
      out.texts.push_back({value_segment(values[i]), value_text(values[i])});
      change.added.push_back(value_segment(values[i]));
    }
    // Adds the pages closed since the last stored checkpoint: their texts beside the segments'
    // texts, their ids to the change. It has to run before `change` is moved into the result
    // below.
    ids.add_unstored(out.texts, change.added);
    change.removed = removed;
    change.removed.insert(change.removed.end(), ids.removed().begin(), ids.removed().end());
    // A change means something only relative to the checkpoint it starts from. With no base the
    // store gets the arrays and texts alone.
    if (base) {
      change.base_checkpoint_id = *base;
      out.change = std::move(change);
    }
    out.texts_missing = &texts_missing;
    return out;
  }
  // Call this only after the store accepted the checkpoint built from segments(). It makes the
  // present list the new starting point, so a call after a refused write would leave texts unsent
  // and removals unreported.
  void mark_stored(std::string checkpoint_id) {
    stored = values.size();
    removed.clear();
    ids.mark_stored();
    base = std::move(checkpoint_id);
  }
};

// Push, Pop and Resume store nothing, and run() goes straight to the next step after them. The
// other operations each store one checkpoint and are followed by the check of the store's
// promises.
enum class Op {
  Push,             // `count` values pushed
  Pop,              // `count` values popped
  Segmented,        // a compacting checkpoint with the producer's segments
  Whole,            // record_checkpoint, the list whole in the snapshot
  WholeCompacting,  // record_checkpoint_compacting_previous, the list whole
  WholeSameSequence,  // the service tick's: whole, compacting, at the last sequence
  Other,            // a segmented checkpoint through a second connection
  Resume,           // a new connection and a new producer, from the newest checkpoint
};

// `count` matters to Push and Pop only; the operations that store or resume act once whatever it
// says.
struct Step {
  Op op;
  int count = 1;
};

// Drives one producer against the fixture's store. The helpers share the clock, the last sequence
// number and the list the newest checkpoint must read back, so a helper that stores a checkpoint
// also has to update `newest_`.
class CheckpointSequenceTest : public WorkspaceFixture {
 protected:
  // With `whole` the list sits in the snapshot itself; without it the snapshot has an empty "list"
  // and the elements come from the segments given beside the record.
  checkpoints::CheckpointRecord record(std::uint64_t sequence, const std::vector<int>& list,
                                       bool whole, std::string status = "active") {
    checkpoints::CheckpointInput input;
    input.checkpoint_kind = "gepa_cursor";
    input.status = std::move(status);
    input.run_state = "running";
    input.sequence_number = sequence;
    input.cost_usd = 0.25;
    input.snapshot = Json{{"schema_version", "gepa_cursor.v1"},
                          {"list", whole ? Json(list) : Json::array()},
                          {"sequence", sequence}};
    // Gives each record a later creation time than the one before. Between checkpoints of equal
    // sequence the later time decides which is newest, as the service tick's step needs.
    clock_.advance(std::chrono::milliseconds(1));
    return checkpoints::CheckpointRecord::from_input(std::move(input), clock_);
  }

  // A segmented write through `into`; a write refused for want of texts is
  // written again with every text, as the producer does.
  void write_segmented(workspace::WorkspaceStore& into, ListProducer& producer) {
    // The sequence number is taken once, outside the loop, so a second attempt writes the same
    // record and not a further checkpoint.
    auto next = record(++sequence_, producer.values, false);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Declared inside the loop so that an answer from the first attempt cannot pass for one of
      // the second. It must outlive the write, because `segments` points to it.
      bool texts_missing = false;
      const auto segments = producer.segments(texts_missing);
      const Status stored =
          workspace::record_checkpoint_compacting_previous(into, "run-1", next, &segments);
      if (stored.ok()) {
        producer.mark_stored(next.checkpoint_id);
        newest_ = producer.values;
        return;
      }
      // Only a first refusal for missing texts may be repeated. After forget() every text is sent,
      // so a second refusal, or one for another reason, fails the test. The assertion leaves this
      // helper only, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
      ASSERT_TRUE(texts_missing && attempt == 0) << stored.error().to_string();
      producer.forget();
    }
  }

  // Every id a stored map names, pages included, read as plainly as the
  // forms allow.
  std::set<std::string> named_ids() {
    std::set<std::string> named;
    // Walks a page down to its segments. A page of height 1 lists segment ids; a higher one lists
    // pages of the height below. The lambda captures itself by reference, so that it can recurse.
    const std::function<void(const std::string&, std::size_t)> page = [&](const std::string& id,
                                                                           std::size_t height) {
      // Recorded before the page's text is looked up, so the id of a page that is not stored still
      // reaches the comparison that reports it.
      named.insert(id);
      const auto text = rows(db(), "SELECT segment_json FROM checkpoint_segments WHERE segment_id = '" +
                                       id + "'");
      if (text.size() != 1) return;  // reported missing below
      const Json listed_ids = Json::parse(text.front());
      for (const auto& listed : listed_ids) {
        if (height == 1) {
          named.insert(listed.get<std::string>());
        } else {
          page(listed.get<std::string>(), height - 1);
        }
      }
    };
    for (const auto& map_text : rows(db(), "SELECT segments_json FROM checkpoint_segment_maps")) {
      const Json map = Json::parse(map_text);
      for (const auto& [pointer, value] : map.items()) {
        // The plain form of a map: the array's value is the list of all its segment ids, with no
        // pages.
        if (value.is_array()) {
          for (const auto& id : value) named.insert(id.get<std::string>());
          continue;
        }
        // The paged form: "ids" holds the segments that are in no page, and "pages" one list of
        // page ids per height.
        for (const auto& id : value["ids"]) named.insert(id.get<std::string>());
        const auto& heights = value["pages"];
        for (std::size_t i = 0; i < heights.size(); ++i) {
          // The highest height comes first in "pages". With three lists, index 0 holds pages of
          // height 3 and index 2 pages of height 1.
          for (const auto& id : heights[i]) page(id.get<std::string>(), heights.size() - i);
        }
      }
    }
    return named;
  }

  // Reads through the fixture's connection, even when a step wrote through another one, so it sees
  // what was really committed. The label names the step in a failure.
  void expect_promises_kept(const char* after) {
    SCOPED_TRACE(after);
    // Reading the history puts back the list of each stored checkpoint of the kind, so a segment
    // missing from an older one that is still whole fails here, not just one missing from the
    // newest.
    const auto history = workspace::checkpoint_history(db(), "run-1", std::string("gepa_cursor"));
    ASSERT_TRUE(history.ok()) << history.error().to_string();
    ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(store(), "run-1", "gepa_cursor"));
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->snapshot["list"], Json(newest_));
    const auto named = named_ids();
    std::set<std::string> stored;
    for (auto& id : rows(db(), "SELECT segment_id FROM checkpoint_segments")) stored.insert(id);
    // Both directions are checked: an id that is named but not stored would break a later read,
    // and one that is stored but not named would stay behind for good.
    for (const auto& id : named) EXPECT_TRUE(stored.contains(id)) << "named but missing: " << id;
    for (const auto& id : stored) {
      EXPECT_TRUE(named.contains(id)) << "stored but named by no map: " << id;
    }
  }

  void run(const std::vector<Step>& steps) {
    ListProducer producer;
    std::optional<workspace::WorkspaceStore> resumed;
    // Looks at `resumed` on each call, so the steps after a Resume write through the reopened
    // connection without being told.
    const auto writer = [&]() -> workspace::WorkspaceStore& { return resumed ? *resumed : store(); };
    int next_value = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      const std::string label = "step " + std::to_string(i);
      switch (step.op) {
        case Op::Push:
          // Values run from 0 to 10 and start again, so twelve pushes end with a second 0. Popping
          // that one must not drop the segment the first 0 still uses.
          for (int n = 0; n < step.count; ++n) producer.push(next_value++ % 11);
          continue;
        case Op::Pop:
          for (int n = 0; n < step.count; ++n) producer.pop();
          continue;
        case Op::Segmented:
          ASSERT_NO_FATAL_FAILURE(write_segmented(writer(), producer));
          break;
        case Op::Whole:
          // The producer is not told of this checkpoint. Its base remains the last segmented one,
          // and the next Segmented step has to cope with a newer checkpoint in between.
          ASSERT_OK(workspace::record_checkpoint(writer(), "run-1",
                                                 record(++sequence_, producer.values, true)));
          newest_ = producer.values;
          break;
        case Op::WholeCompacting:
          // Also leaves the producer as it was. Superseding the checkpoint before may drop
          // segments the producer believes stored, and then the next segmented write is refused
          // once and repeated with every text.
          ASSERT_OK(workspace::record_checkpoint_compacting_previous(
              writer(), "run-1", record(++sequence_, producer.values, true)));
          newest_ = producer.values;
          break;
        case Op::WholeSameSequence:
          // Does not raise the sequence number. The status "running" sets this record apart from
          // the "active" one at the same number, and its later creation time makes it the newest.
          ASSERT_OK(workspace::record_checkpoint_compacting_previous(
              writer(), "run-1", record(sequence_, producer.values, true, "running")));
          newest_ = producer.values;
          break;
        case Op::Other: {
          ASSERT_OK_AND_ASSIGN(auto other, workspace::WorkspaceStore::open(store().path()));
          // Starts with nothing stored and no base, as a second process would. The main producer
          // does not learn of this write, so its own base is no longer the newest checkpoint.
          ListProducer fresh;
          for (const int value : producer.values) fresh.push(value);
          ASSERT_NO_FATAL_FAILURE(write_segmented(other, fresh));
          break;
        }
        case Op::Resume: {
          // Closes the connection of an earlier Resume before the next is opened; until then
          // `writer` falls back to the fixture's store.
          resumed.reset();
          ASSERT_OK_AND_ASSIGN(auto reopened, workspace::WorkspaceStore::open(store().path()));
          resumed.emplace(std::move(reopened));
          ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(*resumed, "run-1", "gepa_cursor"));
          ASSERT_TRUE(latest.has_value());
          ListProducer restored;
          for (const auto& value : latest->snapshot["list"]) restored.push(value.get<int>());
          // The restored producer takes nothing as stored, so its next checkpoint sends every text
          // and no change. No checkpoint was written, so `newest_` stays.
          producer = std::move(restored);
          continue;
        }
      }
      ASSERT_NO_FATAL_FAILURE(expect_promises_kept(label.c_str()));
    }
    // A resume after the sequence stores its next checkpoint and reads it back.
    resumed.reset();
    ASSERT_OK_AND_ASSIGN(auto reopened, workspace::WorkspaceStore::open(store().path()));
    ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(reopened, "run-1", "gepa_cursor"));
    ASSERT_TRUE(latest.has_value());
    ListProducer restored;
    for (const auto& value : latest->snapshot["list"]) restored.push(value.get<int>());
    // 99 lies outside the 0 to 10 the steps push, so this checkpoint needs at least one segment
    // that nothing before it has stored.
    restored.push(99);
    ASSERT_NO_FATAL_FAILURE(write_segmented(reopened, restored));
    ASSERT_NO_FATAL_FAILURE(expect_promises_kept("the resumed run's next checkpoint"));
  }

  // A table case starts from a run with no checkpoint.
  void clear_checkpoints() {
    for (const char* table : {"checkpoints", "checkpoint_segment_maps", "checkpoint_segments"}) {
      quarn_test::exec_sql(db(), std::string("DELETE FROM ") + table);
    }
    // The rows were deleted by plain SQL, so what the connection remembers of its last checkpoint
    // must go with them.
    store().checkpoint_memo().reset();
  }

  system::ManualClock clock_;
  // Not reset between table cases, so a sequence number is not used again by a later case.
  std::uint64_t sequence_ = 0;
  // The list of the checkpoint stored last, by whichever connection; the newest checkpoint must
  // read back exactly this.
  std::vector<int> newest_;
};

TEST_F(CheckpointSequenceTest, EveryStoredCheckpointReadsBackAndNoSegmentIsLostOrLeftOver) {
  constexpr int kPage = static_cast<int>(workspace::SegmentIdPages::kPageIds);
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case checkpoint 1 has segments, 2 is stored plainly and leaves 1 whole, 3
  // supersedes 2 and 4 supersedes 3. The map of 1 is still there, so its segment must survive the
  // last write although no newer map names it.
  const std::vector<Case> cases = {
      {"a whole compacting checkpoint after a plain whole one leaves the older map's segments",
       {{Op::Push}, {Op::Segmented}, {Op::Whole}, {Op::Segmented}, {Op::WholeCompacting}}},
      {"a producer whose cache outlived a whole compacting checkpoint",
       {{Op::Push, 3}, {Op::Segmented}, {Op::WholeCompacting}, {Op::Push}, {Op::Segmented},
        {Op::Push}, {Op::Segmented}}},
      {"superseded segments dropped while two maps are kept",
       {{Op::Push, 4}, {Op::Segmented}, {Op::Whole}, {Op::Push, 5}, {Op::Segmented}, {Op::Pop, 3},
        {Op::Segmented}, {Op::Push, 2}, {Op::Segmented}, {Op::Pop, 6}, {Op::Segmented}}},
      {"the service tick's whole checkpoint at the same sequence",
       {{Op::Push, 5}, {Op::Segmented}, {Op::WholeSameSequence}, {Op::Push}, {Op::Segmented},
        {Op::Pop, 2}, {Op::Segmented}, {Op::WholeSameSequence}, {Op::WholeCompacting}}},
      {"pages of two heights, opened and closed around whole checkpoints",
       {{Op::Push, kPage * kPage + 3}, {Op::Segmented}, {Op::Pop, 5}, {Op::Whole}, {Op::Push, 9},
        {Op::Segmented}, {Op::WholeCompacting}, {Op::Pop, kPage}, {Op::Segmented}, {Op::Whole},
        {Op::Pop, kPage * 4}, {Op::Segmented}}},
      {"second connections and resumes in between",
       {{Op::Push, 10}, {Op::Segmented}, {Op::Other}, {Op::Push, 3}, {Op::Segmented}, {Op::Resume},
        {Op::Pop, 4}, {Op::Segmented}, {Op::Whole}, {Op::Other}, {Op::Push, 2}, {Op::Segmented},
        {Op::Resume}, {Op::WholeCompacting}, {Op::Segmented}}},
      {"emptied and grown again",
       {{Op::Push, 12}, {Op::Segmented}, {Op::Whole}, {Op::Pop, 12}, {Op::Segmented}, {Op::Push, 3},
        {Op::Segmented}, {Op::WholeSameSequence}, {Op::Segmented}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_checkpoints();
    newest_.clear();
    run(c.steps);
  }
}

// A map whose pages name themselves, or name more ids than a stored cursor
// can hold, fails the read at once, naming the checkpoint, rather than
// putting back ids without end; a text that is not JSON names the
// checkpoint and the map, page or segment it is.
TEST_F(CheckpointSequenceTest, AMapPastWhatItsFormAllowsFailsFastNamingTheCheckpoint) {
  // Eight entries, so each height multiplies the ids by eight: expanded through eight heights this
  // one small page would give 8^8, or 16,777,216, ids.
  const std::string self_page = R"(["p1","p1","p1","p1","p1","p1","p1","p1"])";
  struct Case {
    const char* name;
    std::string map;
    std::vector<std::pair<std::string, std::string>> pages;
    std::vector<std::string> named;  // besides the checkpoint
  };
  // The case of pages p6 to p1 uses each page at one height only, so nothing but the total can
  // refuse it: eight pages of height 6, each standing for 8^6 ids, make 2,097,152 ids out of six
  // short texts.
  const std::vector<Case> cases = {
      {"the 58-byte map of a page naming itself at each of eight heights",
       R"({"/list":{"ids":[],"pages":[["p1"],[],[],[],[],[],[],[]]}})", {{"p1", self_page}}, {}},
      {"a page naming itself at three heights",
       R"({"/list":{"ids":[],"pages":[["p1"],[],[]]}})", {{"p1", self_page}}, {"p1"}},
      {"a page named at two heights", R"({"/list":{"ids":[],"pages":[["p1"],["p1"]]}})",
       {{"p1", R"(["p0"])"}, {"p0", R"(["s1"])"}}, {"p1"}},
      {"pages that name more ids than a cursor holds",
       R"({"/list":{"ids":[],"pages":[["p6","p6","p6","p6","p6","p6","p6","p6"],[],[],[],[],[]]}})",
       {{"p6", R"(["p5","p5","p5","p5","p5","p5","p5","p5"])"},
        {"p5", R"(["p4","p4","p4","p4","p4","p4","p4","p4"])"},
        {"p4", R"(["p3","p3","p3","p3","p3","p3","p3","p3"])"},
        {"p3", R"(["p2","p2","p2","p2","p2","p2","p2","p2"])"},
        {"p2", R"(["p1","p1","p1","p1","p1","p1","p1","p1"])"},
        {"p1", R"(["s1","s1","s1","s1","s1","s1","s1","s1"])"}},
       {"more than"}},
      {"a map that is not JSON", R"({"/list":[)", {}, {"segment map"}},
      {"a page that is not JSON", R"({"/list":{"ids":[],"pages":[["p1"]]}})", {{"p1", R"(["s1",)"}},
       {"page p1"}},
      {"a segment that is not JSON", R"({"/list":["s1"]})", {{"s1", R"([1,)"}}, {"segment s1"}},
  };
  auto stored = record(1, {}, false);
  ASSERT_OK(workspace::record_checkpoint(store(), "run-1", stored));
  // The store does not write such maps itself, so a placeholder row is put in by hand and each
  // case replaces its text.
  quarn_test::exec_sql(db(), "INSERT INTO checkpoint_segment_maps (run_id, checkpoint_id, segments_json) "
                             "VALUES ('run-1', '" + stored.checkpoint_id + "', '{}')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarn_test::exec_sql(db(), "DELETE FROM checkpoint_segments");
    for (const auto& [id, text] : c.pages) {
      quarn_test::exec_sql(db(), "INSERT INTO checkpoint_segments VALUES ('run-1', '" + id + "', '" +
                                     text + "', datetime('now'))");
    }
    quarn_test::exec_sql(db(), "UPDATE checkpoint_segment_maps SET segments_json = '" + c.map + "'");
    const auto read = workspace::latest_checkpoint(store(), "run-1", "gepa_cursor");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Json) << read.error().to_string();
    const std::string message = read.error().to_string();
    EXPECT_NE(message.find(stored.checkpoint_id), std::string::npos) << message;
    for (const auto& part : c.named) EXPECT_NE(message.find(part), std::string::npos) << message;
  }
}

// A previous checkpoint whose map cannot be read no longer blocks the writes
// of its kind: the next checkpoint is stored and reads back, the unreadable
// one is superseded and reported once, and none of its segments is dropped.
TEST_F(CheckpointSequenceTest, AnUnreadablePreviousMapIsSupersededAndItsSegmentsKept) {
  constexpr int kPage = static_cast<int>(workspace::SegmentIdPages::kPageIds);
  struct Case {
    const char* name;
    std::string damage;  // SQL run on the stored first checkpoint
  };
  const std::vector<Case> cases = {
      {"a page missing", "DELETE FROM checkpoint_segments WHERE segment_id = (SELECT "
                         "json_extract(segments_json, '$./list.pages[0][0]') FROM checkpoint_segment_maps)"},
      {"a map that is not JSON", "UPDATE checkpoint_segment_maps SET segments_json = '{\"/list\":'"},
      {"a map of the wrong form", "UPDATE checkpoint_segment_maps SET segments_json = '{\"/list\":7}'"},
      {"a page that is not JSON",
       "UPDATE checkpoint_segments SET segment_json = '[' WHERE segment_id = (SELECT "
       "json_extract(segments_json, '$./list.pages[0][0]') FROM checkpoint_segment_maps)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_checkpoints();
    (void)workspace::take_checkpoint_notices(store());
    ListProducer producer;
    // Distinct values enough for two closed pages and three ids after them, since two of the
    // damages need a page to strike.
    for (int value = 0; value < kPage * 2 + 3; ++value) producer.push(value);
    ASSERT_NO_FATAL_FAILURE(write_segmented(store(), producer));
    const std::string first = one(db(), "SELECT checkpoint_id FROM checkpoints");
    quarn_test::exec_sql(db(), c.damage);
    // Taken after the damage, so a page the damage deleted is not expected to come back.
    const auto kept_segments = rows(db(), "SELECT segment_id FROM checkpoint_segments ORDER BY segment_id");

    // A resumed writer: no memo, a fresh producer.
    ASSERT_OK_AND_ASSIGN(auto resumed, workspace::WorkspaceStore::open(store().path()));
    ListProducer fresh;
    // None of 100 to 103 is in the first list, so the new map names none of the old segments and
    // cannot be the reason they are kept.
    for (int value = 0; value < 4; ++value) fresh.push(100 + value);
    ASSERT_NO_FATAL_FAILURE(write_segmented(resumed, fresh));
    ASSERT_OK_AND_ASSIGN(auto latest, workspace::latest_checkpoint(resumed, "run-1", "gepa_cursor"));
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->snapshot["list"], Json(fresh.values));
    EXPECT_EQ(one(db(), "SELECT json_extract(metadata_json, '$.storage_compacted') FROM checkpoints "
                        "WHERE checkpoint_id = '" + first + "'"),
              "1");
    for (const auto& id : kept_segments) {
      EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM checkpoint_segments WHERE segment_id = '" + id + "'"), "1");
    }
    const auto notices = workspace::take_checkpoint_notices(resumed);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices.front().find(first), std::string::npos) << notices.front();
    // Taking the notices also empties them, so a second call shows that the unreadable checkpoint
    // was reported once.
    EXPECT_TRUE(workspace::take_checkpoint_notices(resumed).empty());
    // The next write of the kind goes on as usual.
    fresh.push(200);
    ASSERT_NO_FATAL_FAILURE(write_segmented(resumed, fresh));
    EXPECT_TRUE(workspace::take_checkpoint_notices(resumed).empty());
  }
}

}  // namespace
