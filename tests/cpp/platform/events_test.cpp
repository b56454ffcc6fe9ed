/*
 * These tests drive an event writer through two JSON-lines feeds, an event feed and an optimizer
 * feed beside it, and then the functions that read, normalize, compare and replay such feeds. Most
 * writer tests open a writer from a fixture, emit events, and compare the bytes on disk with the
 * records the writer keeps in memory. Opening with resume false starts from empty feeds, while
 * resume true reads the event feed back and numbers on from it. Fakes of the file system and the
 * disk budget make appends, syncs and limits fail at a chosen point. Where an operation has a
 * shortcut (batches, holds, kept records, reading ahead, continued reading), its result is
 * compared with the plain path, so both must change together.
 */
#include "platform/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/digest.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/cache/canonical.hpp"
#include "platform/event_feed_normalization.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace quarn_optimizer_platform;
using events::EventStreamRecord;
using events::EventWriter;
using events::EventWriterContext;
using observability::OptimizerAlgorithm;
using quarn_test::read_file;
using quarn_test::ScratchDir;
using quarn_test::write_file;
namespace fs = std::filesystem;

// Takes the parsed value without checking for a parse error, so pass it text that is known to be
// JSON, such as the literals here or lines a writer has written.
Json event_json(std::string_view text) { return json_reader::parse_json(text).value(); }

// Splits at "\n" alone and leaves a "\r" on its line. A last line without a line end still counts,
// and blank lines between others are kept: "a\n\nb" gives "a", "" and "b", "a\n" gives just "a",
// and an empty text gives no lines. Tests use the size of the result as the number of lines in a
// feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further line end, end is npos and the count is far too large; substr then stops at
    // the end of the text, which gives the unended last line.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// 2023-11-14T22:13:20Z, the manual clock's start.
struct Fixture {
  ScratchDir scratch{"quarn-events"};
  system::ManualClock clock;
  system::MapEnvironment environment;
  // Built from scratch, which must stay declared above it because members are initialized in
  // declaration order. The run directory is not made here: a test that writes a feed before
  // opening a writer creates it first.
  fs::path feed = scratch.path() / "run" / "events.jsonl";
  // The writer derives this name itself from the feed's path, so it has to agree with what
  // optimizer_event_feed_path_for returns for events.jsonl.
  fs::path optimizer_feed = scratch.path() / "run" / "events.optimizer.jsonl";

  // The context points at this fixture's clock and environment instead of owning them, so the
  // fixture has to outlive the writer opened with it. Tests that need another file system set it
  // on the returned context.
  events::EventWriterContext context() {
    events::EventWriterContext out;
    out.clock = &clock;
    out.environment = &environment;
    return out;
  }
  // Checks with EXPECT and not ASSERT, since a failing ASSERT returns without a value and cannot
  // be used in a function that returns a writer.
  EventWriter open(bool resume) {
    auto writer = EventWriter::open(feed, resume, "unknown", OptimizerAlgorithm::Gepa, context());
    EXPECT_TRUE(writer.ok()) << writer.error().to_string();
    return std::move(writer).value();
  }
};

// The fields go in as run_id, then generation, and come out sorted, which is what makes whole-line
// comparison possible. The second event follows 250 ms later and shows how a time is written: no
// fraction on the full second, and .25 without a trailing zero after the advance.
TEST(EventWriter, FreshFeedWritesSortedLinesAndOptimizerLines) {
  Fixture f;
  auto writer = f.open(false);
  ASSERT_TRUE(writer.emit("gepa.run.started", "GEPA run started",
                          event_json(R"({"run_id":"r1","generation":0})")).ok());
  f.clock.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(writer.emit("candidate.registered", "", event_json(R"({"candidate_id":"c"})")).ok());

  const auto lines = lines_of(read_file(f.feed));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"fields":{"generation":0,"run_id":"r1"},"lane":"run","message":"GEPA run started",)"
            R"("sequence_number":1,"ts":"2023-11-14T22:13:20Z","type":"gepa.run.started"})");
  EXPECT_EQ(lines[1],
            R"({"fields":{"candidate_id":"c"},"lane":"run","message":"","sequence_number":2,)"
            R"("ts":"2023-11-14T22:13:20.25Z","type":"candidate.registered"})");

  const auto optimizer_lines = lines_of(read_file(f.optimizer_feed));
  ASSERT_EQ(optimizer_lines.size(), 2u);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the line
  // begins with this text. Members after algorithm_id are left open.
  EXPECT_EQ(optimizer_lines[0].rfind(
                R"({"schema_version":"optimizer_event.v1","type":"gepa.run.started",)"
                R"("sequence_number":1,"run_id":"r1","algorithm_id":"gepa")",
                0),
            0u)
      << optimizer_lines[0];
  // Without a text run id in the fields the writer's own id is used.
  EXPECT_NE(optimizer_lines[1].find(R"("run_id":"unknown")"), std::string::npos);

  ASSERT_EQ(writer.records().size(), 2u);
  const EventStreamRecord& first = writer.records()[0];
  // The record in memory has to agree with the disk: its id follows from number, type and message,
  // and its event tree written compactly is the feed line itself.
  EXPECT_EQ(first.event_id, events::event_id_for(1, "gepa.run.started", "GEPA run started"));
  EXPECT_EQ(first.timestamp, "2023-11-14T22:13:20Z");
  EXPECT_EQ(json::write_compact(first.event), lines[0]);
  EXPECT_EQ(json::write_compact(first.fields), R"({"generation":0,"run_id":"r1"})");
}

TEST(EventWriter, KeptTextsAreTheFeedLineAndTheCanonicalTextsOfTheTrees) {
  Fixture f;
  auto writer = f.open(false);
  // Values that are awkward to write: fields that are null, an array or a bare string, negative
  // zero, a small exponent, quotes, control characters, NaN, and members called lane, ts and type
  // inside the fields, which must not be mixed up with the event's own members of those names.
  const std::vector<Json> cases = {
      Json::object(),
      nullptr,
      Json::array({1, -0.0, 2.5e-7, "x"}),
      Json{{"a", Json{{"z", "\"q\" \\ \n \u00e9 \x01"}}}, {"run_id", "r2"}, {"nan", NAN}},
      Json{{"fields", Json{{"lane", "x"}}}, {"ts", 3}, {"type", true}},
      "text",
  };
  for (const auto& fields : cases) {
    ASSERT_TRUE(writer.emit("t", "m \"q\"", fields).ok());
  }
  f.clock.advance(std::chrono::milliseconds(5));
  // Moves later events to another lane, so the kept text is also checked when the lane and the
  // time differ from those of the earlier lines.
  writer.set_lane("enrichment");
  ASSERT_TRUE(writer.emit("late", "", Json{{"k", 1}}).ok());
  const auto lines = lines_of(read_file(f.feed));
  ASSERT_EQ(lines.size(), writer.records().size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const EventStreamRecord& record = writer.records()[i];
    // Three spellings of one event have to agree byte for byte: the text kept on the record, the
    // line on disk, and the record's tree written again. Code that reuses the kept text in place
    // of writing the tree relies on this.
    EXPECT_EQ(record.event_text, lines[i]) << i;
    EXPECT_EQ(record.event_text, json::write_compact(record.event)) << i;
    EXPECT_EQ(record.fields_text, json::write_compact(record.fields)) << i;
  }
  // Stored elsewhere, the first records keep their line and fields and let
  // the event tree and the fields' text go; the rest stay whole.
  std::vector<EventStreamRecord> whole = writer.records();
  // The two ranges overlap on purpose, so that shedding a record twice is covered. As index ranges
  // with the end left out they are 0 to 1 and 1 to 2, so records 0, 1 and 2 are shed, which is the
  // i < 3 tested below.
  writer.shed_stored(0, 2);
  writer.shed_stored(1, 3);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const EventStreamRecord& record = writer.records()[i];
    EXPECT_EQ(record.event_text, whole[i].event_text) << i;
    // The fields tree outlives the shedding, so the fields' text, which is let go, can still be
    // rebuilt from it.
    EXPECT_EQ(json::write_compact(record.fields), whole[i].fields_text) << i;
    EXPECT_EQ(record.event.is_null(), i < 3) << i;
    EXPECT_EQ(record.fields_text.empty(), i < 3) << i;
    EXPECT_EQ(record.sequence_number, whole[i].sequence_number) << i;
  }
  // Records read back from the feed have no kept texts.
  auto resumed = f.open(true);
  ASSERT_EQ(resumed.records().size(), lines.size());
  EXPECT_TRUE(resumed.records()[0].event_text.empty());
  EXPECT_TRUE(resumed.records()[0].fields_text.empty());
}

TEST(EventWriter, ResumeSkipsBlankLinesAndNumbersOnFromTheLastNumber) {
  Fixture f;
  fs::create_directories(f.feed.parent_path());
  std::string text;
  // Writes numbers 10 to 14, with an empty line and a line of spaces and "\r" after 11. Five
  // records must come back, not seven, and the next event must be 15: the numbering follows the
  // last number and not the count of lines, which would give 6 or 8.
  for (int number = 10; number <= 14; ++number) {
    text += R"({"sequence_number":)" + std::to_string(number) + R"(,"type":"x"})" + "\n";
    if (number == 11) text += "\n   \r\n";
  }
  write_file(f.feed, text);
  auto writer = f.open(true);
  ASSERT_EQ(writer.records().size(), 5u);
  EXPECT_EQ(writer.records()[4].sequence_number, 14u);
  ASSERT_TRUE(writer.emit("next", "", Json::object()).ok());
  EXPECT_EQ(writer.records().back().sequence_number, 15u);
  const auto lines = lines_of(read_file(f.feed));
  EXPECT_NE(lines.back().find(R"("sequence_number":15)"), std::string::npos);
  // The optimizer feed was missing: it is created with the lines of the
  // event feed's events, then the new one.
  const auto optimizer_lines = lines_of(read_file(f.optimizer_feed));
  ASSERT_EQ(optimizer_lines.size(), 6u);
  for (std::size_t index = 0; index < optimizer_lines.size(); ++index) {
    // Indexes 0 to 4 stand for the old events 10 to 14, and index 5 for the new event 15.
    EXPECT_EQ(event_json(optimizer_lines[index])["sequence_number"], 10 + index) << index;
  }
}

// The optimizer feed is appended after the event feed: opened again, the
// writer brings it up to the event feed from the feed's records, whether a
// kill left it short by some lines, by all, or with none at all, and leaves
// alone one that is not behind or whose last line names no number. A feed
// with a line taken out numbers on after its last number, and after the
// stored stream's when that is further on.
TEST(EventWriter, OpeningBringsTheOptimizerFeedUpToTheEventFeedAndNumbersPastBoth) {
  // Spells a line just as the writer would for emit("t", "m", {"n": number}) at the manual clock's
  // start: sorted keys, the same time, the same lane. The optimizer lines made from it can then be
  // compared with lines a writer has written.
  const auto event_line = [](int number) {
    return R"({"fields":{"n":)" + std::to_string(number) + R"(},"lane":"run","message":"m",)" +
           R"("sequence_number":)" + std::to_string(number) +
           R"(,"ts":"2023-11-14T22:13:20Z","type":"t"})" + "\n";
  };
  struct Case {
    const char* name;
    // The sequence numbers of the lines in the event feed, in file order; gaps stand for lines
    // taken out.
    std::vector<int> feed;
    std::optional<int> optimizer_through;  // absent: no optimizer feed
    std::vector<int> stored;  // the stored stream's numbers past the feed's first
    // The optimizer feed's numbers after the opening and one event, and
    // that event's number.
    std::vector<int> optimizer_after;
    // One past the highest number found in the event feed or the stored stream.
    std::uint64_t next;
  };
  // Compare the last cases. With feed 1, 2 and stored 2, 3, 4, the stored 3 and 4 follow on
  // without a gap, so the optimizer feed gets lines for them and the next event is 5. With feed 1,
  // 3, 4 and stored 6, number 5 is missing, so 6 gets no optimizer line, but its number counts as
  // taken and the next event is 7.
  const Case cases[] = {
      {"feeds alike", {1, 2, 3}, 3, {2, 3}, {1, 2, 3, 4}, 4},
      {"the optimizer feed two lines short", {1, 2, 3}, 1, {}, {1, 2, 3, 4}, 4},
      {"the optimizer feed empty", {1, 2}, 0, {}, {1, 2, 3}, 3},
      {"no optimizer feed", {1, 2}, std::nullopt, {}, {1, 2, 3}, 3},
      {"a middle line taken out", {1, 3, 4}, 4, {2, 3, 4}, {1, 2, 3, 4, 5}, 5},
      {"stored events continuing the feed", {1, 2}, 2, {2, 3, 4}, {1, 2, 3, 4, 5}, 5},
      {"a stored event past a gap", {1, 3, 4}, 4, {6}, {1, 2, 3, 4, 7}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::create_directories(f.feed.parent_path());
    std::string feed;
    for (const int number : c.feed) feed += event_line(number);
    write_file(f.feed, feed);
    // Zero and absent are different cases: 0 writes an empty optimizer feed, while an absent value
    // leaves no file there at all.
    if (c.optimizer_through) {
      // Written as the writer writes them, from a fresh feed of as many events.
      Fixture source;
      auto fresh = source.open(false);
      // A fresh writer numbers from 1, so the field n equals the sequence number here just as it
      // does in event_line.
      for (int number = 1; number <= *c.optimizer_through; ++number) {
        ASSERT_TRUE(fresh.emit("t", "m", Json{{"n", number}}).ok());
      }
      write_file(f.optimizer_feed, read_file(source.optimizer_feed));
    }
    // Stands in for the store that holds events already committed: asked for what comes after a
    // number, it returns the records above that number in ascending order. With stored 2, 3, 4 and
    // after = 2 it returns 3 and 4. It refers to the case and to event_line, so it is used within
    // this iteration.
    const events::CommittedEventsAfter stored = [&](std::uint64_t after) {
      std::vector<EventStreamRecord> records;
      for (const int number : c.stored) {
        if (number <= static_cast<int>(after)) continue;
        records.push_back(EventStreamRecord::create(
            static_cast<std::uint64_t>(number), "t", "m", "2023-11-14T22:13:20Z",
            event_json(event_line(number))));
      }
      return Result<std::vector<EventStreamRecord>>(std::move(records));
    };
    // The empty argument before stored is a read-back with nothing in it, so the feed is read from
    // its start.
    auto opened = EventWriter::open(f.feed, true, "unknown", OptimizerAlgorithm::Gepa,
                                    f.context(), {}, stored);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto writer = std::move(opened).value();
    // One event after the opening shows both results at once: its number tells where numbering
    // goes on, and its optimizer line closes the list compared below.
    ASSERT_TRUE(writer.emit("next", "", Json::object()).ok());
    EXPECT_EQ(writer.records().back().sequence_number, c.next);
    std::vector<int> numbers;
    std::vector<std::string> optimizer_lines = lines_of(read_file(f.optimizer_feed));
    for (const auto& line : optimizer_lines) {
      numbers.push_back(event_json(line)["sequence_number"].get<int>());
    }
    // The middle line's optimizer line stays where it was: only the event
    // feed lost it.
    EXPECT_EQ(numbers, c.optimizer_after);
    // A line brought up is the line the writer wrote for that event.
    Fixture reference;
    auto fresh = reference.open(false);
    // Emits as many events as the feed's last number, including those whose line was taken out, so
    // the optimizer line of number k stands at index k - 1. For the feed 1, 3, 4 that makes four
    // reference lines.
    for (int number = 1; number <= c.feed.back(); ++number) {
      ASSERT_TRUE(fresh.emit("t", "m", Json{{"n", number}}).ok());
    }
    const auto reference_lines = lines_of(read_file(reference.optimizer_feed));
    // Leaves out the last line, which belongs to the event "next" and has no counterpart in the
    // reference.
    for (std::size_t index = 0; index + 1 < optimizer_lines.size(); ++index) {
      // Lines brought in from the stored stream lie past the reference: with feed 1, 2 the lines
      // numbered 3 and 4 are skipped here and were checked by number above.
      if (numbers[index] > c.feed.back()) continue;
      EXPECT_EQ(optimizer_lines[index], reference_lines[static_cast<std::size_t>(numbers[index] - 1)])
          << index;
    }
    // A second opening finds the feeds alike and writes nothing.
    const std::string optimizer_text = read_file(f.optimizer_feed);
    ASSERT_TRUE(EventWriter::open(f.feed, true, "unknown", OptimizerAlgorithm::Gepa, f.context(),
                                  {}, stored)
                    .ok());
    EXPECT_EQ(read_file(f.optimizer_feed), optimizer_text);
  }
}

// Resuming does not require a feed to exist. The test does not create the run directory either, so
// the writer has to make it before both feeds can be there.
TEST(EventWriter, ResumeOfMissingFeedStartsAtOne) {
  Fixture f;
  auto writer = f.open(true);
  EXPECT_TRUE(writer.records().empty());
  ASSERT_TRUE(writer.emit("a", "", Json::object()).ok());
  EXPECT_EQ(writer.records()[0].sequence_number, 1u);
  EXPECT_TRUE(fs::exists(f.optimizer_feed));
}

// Both feeds are emptied by the opening itself, before an event is emitted, and their old content
// plays no part: the optimizer feed's "old" is not even JSON.
TEST(EventWriter, FreshOpenTruncatesBothFeeds) {
  Fixture f;
  fs::create_directories(f.feed.parent_path());
  write_file(f.feed, "{\"type\":\"old\"}\n");
  write_file(f.optimizer_feed, "old\n");
  auto writer = f.open(false);
  EXPECT_TRUE(writer.records().empty());
  EXPECT_EQ(read_file(f.feed), "");
  EXPECT_EQ(read_file(f.optimizer_feed), "");
}

TEST(EventWriter, ResumeOfUnreadableFeedFailsAndLeavesFeedsUnchanged) {
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
  };
  // Each case breaks a different stage of reading. The first has a whole, ended line that is not
  // JSON; the second holds the byte 0xFF, which cannot occur in UTF-8, and is reported as a
  // reading failure instead of a JSON one.
  const Case cases[] = {
      {"not JSON", "{\"type\":\"a\"}\nnot json\n", ErrorKind::Json},
      {"not UTF-8", "{\"message\":\"\xff\"}\n", ErrorKind::Io},
  };
  for (const auto& c : cases) {
    Fixture f;
    fs::create_directories(f.feed.parent_path());
    write_file(f.feed, c.text);
    auto writer = EventWriter::open(f.feed, true, "unknown", OptimizerAlgorithm::Gepa, f.context());
    ASSERT_FALSE(writer.ok()) << c.name;
    EXPECT_EQ(writer.error().kind(), c.kind) << c.name;
    // A failed opening must leave the feed as it found it, so that nothing is lost and the same
    // opening can be tried again. The optimizer feed is not created either, which means the event
    // feed has to be read before that file is touched.
    EXPECT_EQ(read_file(f.feed), c.text) << c.name;
    EXPECT_FALSE(fs::exists(f.optimizer_feed)) << c.name;
    // The reading failure has to name the feed's path; the JSON case makes no such demand.
    if (c.kind == ErrorKind::Io) {
      EXPECT_NE(writer.error().to_string().find(f.feed.string()), std::string::npos);
    }
  }
}

// A feed opened again to append ends in one of four ways. A last line with
// its line end, or an empty feed, is left as it is. A last line that lost
// only its line end (a copy or an editor does this) reads as a whole record
// and is kept and ended. A piece of a line that a crash in the middle of an
// append left is cut back to the last whole line, and the writer says so
// once for each feed it cut, with that feed's bytes.
TEST(EventWriter, ResumeKeepsAWholeLastLineAndCutsATornOne) {
  const std::string a = "{\"sequence_number\":1,\"type\":\"a\"}";
  const std::string b = "{\"sequence_number\":2,\"type\":\"b\"}";
  // Carries no sequence_number, so the opening cannot tell how far the optimizer feed reaches and
  // adds no lines to it. That keeps the expected texts below down to cutting and ending lines.
  const std::string o = "{\"schema\":\"optimizer_event.v1\"}";
  // Stops inside the type's text, 30 bytes in, so it does not parse and has to be cut. A piece
  // that parsed would be kept and given its line end instead.
  const std::string torn_b = "{\"sequence_number\":2,\"type\":\"b";
  const std::string torn_o = "{\"sch";
  // One expected notice: which of the two feeds was cut, and how many bytes were taken off it.
  struct Cut {
    bool optimizer;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::string feed;
    std::string optimizer_feed;
    // The feeds as the opening leaves them, and the records it kept.
    std::string feed_after;
    std::string optimizer_after;
    // How many records were read from the event feed, without the notices of cuts, which the
    // writer appends as events of their own.
    std::size_t records;
    std::vector<Cut> cuts;
  };
  // In the case "torn", the event feed loses the 30 bytes of torn_b and the optimizer feed the 5
  // bytes of torn_o. One record remains, and two notices follow it with the numbers 2 and 3, the
  // event feed's first. The "\r" case shows that a lone "\r" is not a line end: the line is kept
  // and "\n" is added after it.
  const Case cases[] = {
      {"whole, with line ends", a + "\n" + b + "\n", o + "\n", a + "\n" + b + "\n", o + "\n", 2, {}},
      {"whole, without line ends", a + "\n" + b, o + "\n" + o, a + "\n" + b + "\n",
       o + "\n" + o + "\n", 2, {}},
      {"only line whole, without its line end", b, o, b + "\n", o + "\n", 1, {}},
      {"torn", a + "\n" + torn_b, o + "\n" + torn_o, a + "\n", o + "\n", 1,
       {{false, torn_b.size()}, {true, torn_o.size()}}},
      {"only the optimizer feed torn", a + "\n" + b, o + "\n" + torn_o, a + "\n" + b + "\n",
       o + "\n", 2, {{true, torn_o.size()}}},
      {"nothing whole", torn_b, "", "", "", 0, {{false, torn_b.size()}}},
      {"a whole line ended by \"\\r\" alone", a + "\r", "", a + "\r\n", "", 1, {}},
      {"empty", "", "", "", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::create_directories(f.feed.parent_path());
    write_file(f.feed, c.feed);
    write_file(f.optimizer_feed, c.optimizer_feed);
    {
      // Lives in a block of its own, so this writer is gone before the feeds are read and opened
      // again below.
      auto writer = f.open(true);
      ASSERT_EQ(writer.records().size(), c.records + c.cuts.size());
      for (std::size_t i = 0; i < c.cuts.size(); ++i) {
        // Notices come after the records read from the feed, in the order of the cuts. Since the
        // numbers in the feeds that were cut start at 1 without gaps, a notice's number is its
        // place in the list.
        const auto& said = writer.records()[c.records + i];
        EXPECT_EQ(said.event_type, "events.feed.torn_line_cut");
        EXPECT_EQ(said.sequence_number, c.records + i + 1);
        EXPECT_EQ(said.fields["path"], (c.cuts[i].optimizer ? f.optimizer_feed : f.feed).string());
        EXPECT_EQ(said.fields["cut_bytes"], c.cuts[i].bytes);
      }
      // Nothing emitted but what the opening said.
      EXPECT_EQ(read_file(f.feed).substr(0, c.feed_after.size()), c.feed_after);
      EXPECT_EQ(lines_of(read_file(f.feed)).size(), lines_of(c.feed_after).size() + c.cuts.size());
      // Again just the beginning: the notices have optimizer lines too, and lines brought up from
      // the event feed may follow.
      EXPECT_EQ(read_file(f.optimizer_feed).substr(0, c.optimizer_after.size()), c.optimizer_after);
      ASSERT_TRUE(writer.emit("next", "", Json::object()).ok());
    }
    // Every line whole again, in both feeds; a second opening says nothing.
    for (const auto& path : {f.feed, f.optimizer_feed}) {
      const std::string text = read_file(path);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      for (const auto& line : lines_of(text)) EXPECT_TRUE(json_reader::parse_json(line).ok()) << line;
    }
    auto again = f.open(true);
    // The notices are ordinary events by now and are read back like the others; the 1 is the event
    // "next". For "torn" that makes 1 + 2 + 1 = 4, and a further notice would make it 5.
    EXPECT_EQ(again.records().size(), c.records + c.cuts.size() + 1);
    EXPECT_EQ(again.records().back().event_type, "next");
  }
}

TEST(ReadExistingRecords, FallsBackForMissingMembers) {
  struct Case {
    const char* line;
    std::uint64_t sequence_number;
    const char* type;
    const char* message;
    const char* timestamp;
    const char* fields;
  };
  // The number comes from sequence_number, from seq when sequence_number is absent, and otherwise
  // from the line's place. A sequence_number that is present but unusable does not fall through to
  // seq: the fourth line has "7" as text and seq 3, yet it gets 4. A negative number and 2.0 are
  // unusable too, giving 6 and 7. A type that is not text becomes "event", and a line that is not
  // an object still makes a record, with null fields.
  const Case cases[] = {
      {R"({"fields":{"a":1}})", 1, "event", "", "1970-01-01T00:00:00Z", R"({"a":1})"},
      {"[1,2]", 2, "event", "", "1970-01-01T00:00:00Z", "null"},
      {"42", 3, "event", "", "1970-01-01T00:00:00Z", "null"},
      {R"({"sequence_number":"7","seq":3,"type":5,"message":"m","ts":"t"})", 4, "event", "m", "t",
       "null"},
      {R"({"seq":3})", 3, "event", "", "1970-01-01T00:00:00Z", "null"},
      {R"({"sequence_number":-2})", 6, "event", "", "1970-01-01T00:00:00Z", "null"},
      {R"({"sequence_number":2.0})", 7, "event", "", "1970-01-01T00:00:00Z", "null"},
  };
  ScratchDir scratch;
  std::string text;
  // Lines end in "\r\n" here, so reading also has to cope with the "\r" left before each line end.
  for (const auto& c : cases) text += std::string(c.line) + "\r\n";
  write_file(scratch.path() / "feed", text);
  auto records = events::read_existing_records(scratch.path() / "feed");
  ASSERT_TRUE(records.ok()) << records.error().to_string();
  ASSERT_EQ(records->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& record = (*records)[i];
    EXPECT_EQ(record.sequence_number, cases[i].sequence_number) << cases[i].line;
    EXPECT_EQ(record.event_type, cases[i].type) << cases[i].line;
    EXPECT_EQ(record.message, cases[i].message) << cases[i].line;
    EXPECT_EQ(record.timestamp, cases[i].timestamp) << cases[i].line;
    EXPECT_EQ(json::write_compact(record.fields), cases[i].fields) << cases[i].line;
  }
}

TEST(EventWriter, LaneAndProposerDeltas) {
  Fixture f;
  auto writer = f.open(false);
  // An empty text is a delta with nothing in it: the call succeeds, but it writes no line and
  // keeps no record.
  ASSERT_TRUE(writer.emit_proposer_delta(3, "content", "").ok());
  EXPECT_TRUE(writer.records().empty());
  // A text of one space is content and is written unchanged, while a channel of blanks is replaced
  // by "content". The two arguments are thus judged differently: text by whether it is empty,
  // channel by whether it is blank.
  ASSERT_TRUE(writer.emit_proposer_delta(3, "  ", " ").ok());
  // The lane holds for events emitted from here on; the line written before keeps "run".
  writer.set_lane("enrichment");
  ASSERT_TRUE(writer.emit("late", "", Json::object()).ok());
  const auto lines = lines_of(read_file(f.feed));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("fields":{"channel":"content","generation":3,"text":" "},"lane":"run")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("type":"proposer.delta")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("lane":"enrichment")"), std::string::npos);
}

// The two records share number, type and message but differ in time, lane and fields, and must
// still get one id. An event written again at another time therefore keeps its id.
TEST(EventId, DependsOnlyOnNumberTypeAndMessage) {
  const auto a = EventStreamRecord::create(4, "t", "m", "2020-01-01T00:00:00Z",
                                           event_json(R"({"lane":"run","fields":{"x":1}})"));
  const auto b = EventStreamRecord::create(4, "t", "m", "2021-01-01T00:00:00Z",
                                           event_json(R"({"lane":"enrichment"})"));
  EXPECT_EQ(a.event_id, b.event_id);
  EXPECT_EQ(a.event_id.rfind("event_", 0), 0u);
  // The prefix "event_" has 6 characters, and 16 more follow it.
  EXPECT_EQ(a.event_id.size(), 6u + 16u);
  EXPECT_NE(a.event_id, events::event_id_for(5, "t", "m"));
}

// An event's id is the stable id of its number, type and message, whose
// bytes event_id_for puts together itself.
TEST(EventId, IsTheStableIdOfNumberTypeAndMessage) {
  using namespace std::string_literals;
  struct Case {
    std::uint64_t number;
    std::string type;
    std::string message;
  };
  // Chosen for how the bytes are put together: 9 and 10 for the step to two digits, the largest
  // 64-bit number with its 20 digits, empty texts, zero bytes inside and at the start of a text, a
  // multi-byte letter, and a text of over 300 bytes ending in one that is not UTF-8. The s suffix
  // keeps the zero bytes, at which a plain literal would be taken to end.
  const Case cases[] = {
      {0, "", ""},
      {1, "gepa.run.started", "GEPA run started"},
      {9, "t", "m"},
      {10, "t", "m"},
      {18446744073709551615ull, "runtime.job.completed", "Runtime job completed"},
      {42, "a\0b"s, "\0"s},
      {42, "a", "\0b"s},
      {7, "caf\xC3\xA9", std::string(300, 'x') + "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // The general function gets the number as decimal text and is the reference here. If the two
    // disagreed, ids would depend on which function made them, so a change to either has to be
    // made in both.
    EXPECT_EQ(events::event_id_for(c.number, c.type, c.message),
              cache::stable_id("event", {std::to_string(c.number), c.type, c.message}));
  }
}

TEST(EventStreamRecordJson, WritesFieldOrderAndReadsBothForms) {
  const auto record = EventStreamRecord::create(1, "t", "m", "ts", event_json(R"({"fields":{"k":2}})"));
  const std::string text = events::write_event_stream_record(record);
  // Members stand in a fixed order here, unlike the sorted keys of a feed line, and the fields
  // appear twice: once on their own and once inside the event.
  EXPECT_EQ(text, R"({"schema_version":"event_stream_record.v1","event_id":")" + record.event_id +
                      R"(","sequence_number":1,"event_type":"t","message":"m","timestamp":"ts",)"
                      R"("fields":{"k":2},"event":{"fields":{"k":2}}})");
  auto back = events::read_event_stream_record(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(events::write_event_stream_record(*back), text);

  // The same record as an array: the values stand in the order in which the object form writes its
  // members, so the place alone says what a value is.
  auto positional = events::read_event_stream_record(std::string_view(
      R"(["event_stream_record.v1","event_x",2,"t","m","ts",null,{}])"));
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(positional->sequence_number, 2u);

  // The one member given is not enough, and the error names the first one lacking in the written
  // order.
  auto missing = events::read_event_stream_record(std::string_view(R"({"schema_version":"s"})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("missing field `event_id`"), std::string::npos);
  // Other members are lacking here as well, but the repeated one is what gets reported.
  auto repeated = events::read_event_stream_record(
      std::string_view(R"({"event_id":"a","event_id":"b"})"));
  ASSERT_FALSE(repeated.ok());
  EXPECT_NE(repeated.error().to_string().find("duplicate field `event_id`"), std::string::npos);
}

TEST(OptimizerFeedPath, DerivedFromTheFeedName) {
  struct Case {
    const char* feed;
    const char* optimizer;
  };
  // A ".jsonl" ending is replaced, another ending is kept and added to, and a path without a file
  // name gets the default name. A feed called just ".jsonl" still counts as having the ending,
  // though the standard library's extension() is empty for such a name, so the path code cannot
  // rely on that alone.
  const Case cases[] = {
      {"/r/events.jsonl", "/r/events.optimizer.jsonl"},
      {"/r/feed.txt", "/r/feed.txt.optimizer.jsonl"},
      {"/r/.jsonl", "/r/.optimizer.jsonl"},
      {"events.jsonl", "events.optimizer.jsonl"},
      {"/r/", "/r/events.optimizer.jsonl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events::optimizer_event_feed_path_for(c.feed).string(), c.optimizer) << c.feed;
  }
}

// ---- Disk budget ----

class OneFileTree final : public quarn_optimizer_platform::files::PosixFileSystem {
 public:
  // Shows the budget a tree of one directory with a single file of this size, so the usage it
  // measures is exactly the number given and nothing on the real disk matters.
  explicit OneFileTree(std::uint64_t size) : size_(size) {}
  std::optional<Entry> status(const fs::path&) const override {
    return Entry{EntryType::Directory, 0};
  }
  // Counts listings, which tests read as the number of times the tree was measured. The one entry
  // is reported as a regular file, so a measurement has no further directory to list.
  Result<std::optional<std::vector<fs::path>>> list(const fs::path& directory) const override {
    ++walks;
    return std::optional<std::vector<fs::path>>(std::vector<fs::path>{directory / "blob"});
  }
  Result<Entry> entry_status(const fs::path&) const override {
    return Entry{EntryType::RegularFile, size_};
  }
  // Mutable because the overridden functions are const, while the count has to change inside them.
  mutable int walks = 0;

 private:
  std::uint64_t size_;
};

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(EventWriter, HardDiskLimitRefusesTheEventAndKeepsItsNumber) {
  Fixture f;
  OneFileTree tree(3 * kGiB);
  // Enabled, with a soft limit of 1 GiB and a hard limit of 2 GiB on /budget. The tree holds 3
  // GiB, so the hard limit is passed before the first event: 3221225472 bytes used against
  // 2147483648 allowed, the numbers in the message below.
  auto budget = disk_budget::DiskBudget::create(
      disk_budget::DiskBudgetConfig{true, 1.0, 2.0, "/budget"}, "/unused", f.clock, tree);
  ASSERT_TRUE(budget.ok());
  auto writer = f.open(false);
  writer.with_disk_budget(*budget);
  auto refused = writer.emit("a", "", Json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::DiskBudgetExceeded);
  EXPECT_EQ(refused.error().to_string(),
            "disk budget hard limit exceeded path=/budget used_bytes=3221225472 "
            "limit_bytes=2147483648");
  // The refusal has to come before the first append, otherwise one of the feeds would hold a line
  // of an event that was not accepted.
  EXPECT_EQ(read_file(f.feed), "");
  EXPECT_EQ(read_file(f.optimizer_feed), "");
  EXPECT_TRUE(writer.records().empty());
}

TEST(EventWriter, SoftLimitWritesAndDisabledBudgetIsNotEvaluated) {
  Fixture f;
  // Ten bytes over the soft limit and far below the hard one, so the event is written although the
  // soft limit is already passed.
  OneFileTree soft_tree(kGiB + 10);
  auto soft = disk_budget::DiskBudget::create(
      disk_budget::DiskBudgetConfig{true, 1.0, 2.0, "/budget"}, "/unused", f.clock, soft_tree);
  // Above the hard limit, so a budget that looked would refuse the event. That it is accepted,
  // with no walk counted, shows that a disabled budget does not measure at all.
  OneFileTree disabled_tree(3 * kGiB);
  auto disabled = disk_budget::DiskBudget::create(
      disk_budget::DiskBudgetConfig{false, 1.0, 2.0, "/budget"}, "/unused", f.clock,
      disabled_tree);
  ASSERT_TRUE(soft.ok() && disabled.ok());

  auto writer = f.open(false);
  writer.with_disk_budget(*soft);
  ASSERT_TRUE(writer.emit("a", "", Json::object()).ok());
  // The appended bytes are added to the cached measurement.
  const std::uint64_t appended = read_file(f.feed).size() + read_file(f.optimizer_feed).size();
  auto measured = soft->evaluate();
  ASSERT_TRUE(measured.ok());
  // The fake tree never sees the real feeds, so the extra bytes can come only from the writer
  // telling the budget what it appended to both of them.
  EXPECT_EQ(measured->used_bytes, kGiB + 10 + appended);

  writer.with_disk_budget(*disabled);
  ASSERT_TRUE(writer.emit("b", "", Json::object()).ok());
  EXPECT_EQ(disabled_tree.walks, 0);
  EXPECT_EQ(writer.records().size(), 2u);
}

// ---- File failures ----

struct FakeFeedFile final : quarn_optimizer_platform::files::AppendFile {
  // Points at the text held by the file system's map, so what was appended can still be read there
  // after the file object is gone. Entries of a std::map stay where they are when others are
  // added, which keeps the pointer valid.
  std::string* content;
  bool fail_append = false;
  bool fail_sync = false;
  // A failing append returns before it touches the content, as a disk would that is full before
  // the first byte; it leaves no partial line. Just the successful calls are counted.
  Status append(std::string_view text) override {
    if (fail_append) return OptimizerError::io_errno("fake", ENOSPC);
    content->append(text);
    ++appends;
    return {};
  }
  Status sync_data() override {
    if (fail_sync) return OptimizerError::io_errno("fake", EIO);
    ++syncs;
    return {};
  }
  int syncs = 0;
  int appends = 0;
};

struct FakeFeedFileSystem final : quarn_optimizer_platform::files::PosixFileSystem {
  // Stands for the disk: a path with an entry here exists, even if its text is empty. Mutable, as
  // is the map below, because the interface's functions are const.
  mutable std::map<std::string, std::string> contents;
  // Borrowed pointers to the files handed out, so a test can make one fail or read its counts
  // while a writer is using it. The caller of open_append owns the file, so a pointer is good only
  // as long as the writer holds it.
  mutable std::map<std::string, FakeFeedFile*> files;
  std::string failing_path;
  Status create_directories(const fs::path&) const override { return {}; }
  bool exists(const fs::path& path) const override { return contents.count(path.string()) > 0; }
  Status replace(const fs::path& path, std::string_view bytes) const override {
    contents[path.string()] = std::string(bytes);
    return {};
  }
  Result<std::unique_ptr<quarn_optimizer_platform::files::AppendFile>> open_append(
      const fs::path& path) const override {
    auto file = std::make_unique<FakeFeedFile>();
    // Indexing the map creates an empty entry for a new path, so opening a file also makes it
    // exist. Content already there is kept and appended to.
    file->content = &contents[path.string()];
    if (path.string() == failing_path) file->fail_append = true;
    files[path.string()] = file.get();
    return std::unique_ptr<quarn_optimizer_platform::files::AppendFile>(std::move(file));
  }
};

TEST(EventWriter, EachEventIsSyncedAndAFailedOptimizerLineAddsNoRecord) {
  Fixture f;
  FakeFeedFileSystem files;
  auto context = f.context();
  context.file_system = &files;
  auto opened = EventWriter::open("/run/events.jsonl", false, "unknown", OptimizerAlgorithm::Gepa,
                                  context);
  ASSERT_TRUE(opened.ok());
  auto writer = std::move(opened).value();
  ASSERT_TRUE(writer.emit("a", "", Json::object()).ok());
  EXPECT_EQ(files.files["/run/events.jsonl"]->syncs, 1);
  EXPECT_EQ(files.files["/run/events.optimizer.jsonl"]->syncs, 1);

  // The event feed comes first, so b's line has already been appended when the optimizer feed
  // fails. The writer still counts b as not emitted: it adds no record and does not move its
  // number on, which is why c becomes number 2.
  files.files["/run/events.optimizer.jsonl"]->fail_append = true;
  auto failed = writer.emit("b", "", Json::object());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(writer.records().size(), 1u);
  files.files["/run/events.optimizer.jsonl"]->fail_append = false;
  ASSERT_TRUE(writer.emit("c", "", Json::object()).ok());
  // The number of the failed event is written again.
  EXPECT_EQ(writer.records().back().sequence_number, 2u);

  // The last event was already synced, so this failure shows that flush syncs the feeds itself,
  // even with nothing newly appended.
  files.files["/run/events.jsonl"]->fail_sync = true;
  EXPECT_FALSE(writer.flush().ok());
}

// A batch writes what emitting its events one by one writes: the same feed
// lines and kept records, in one append and one sync per feed.
TEST(EventWriter, ABatchWritesWhatItsEventsEmittedInTurnWrite) {
  // Builds the events anew for each run, since the held way moves some of them out of the vector.
  // The values include negative zero, escaped characters, null fields and a bare string, so that a
  // batch is compared on awkward texts too.
  const auto batch = [] {
    std::vector<EventWriter::PendingEvent> events;
    events.push_back({"allocated", "Allocated \"q\"", Json{{"run_id", "r9"}, {"n", -0.0}}});
    events.push_back({"attached", "", Json{{"z", "\u00e9 \n \x01"}, {"a", Json::array({1, 2.5})}}});
    events.push_back({"received", "m", nullptr});
    events.push_back({"text", "t", "plain"});
    return events;
  };
  // What a run left behind: the text of both feeds, the records with their kept texts, and the
  // calls summed over both files.
  struct Written {
    std::string feed;
    std::string optimizer_feed;
    std::vector<std::string> records;
    int appends = 0;
    int syncs = 0;
  };
  enum class Way { OneByOne, Batched, Held };
  const auto run = [&](Way way) {
    Fixture f;
    FakeFeedFileSystem files;
    auto context = f.context();
    context.file_system = &files;
    auto writer = EventWriter::open("/run/events.jsonl", false, "unknown",
                                    OptimizerAlgorithm::Gepa, context)
                      .value();
    EXPECT_TRUE(writer.emit("before", "", Json{{"k", 1}}).ok());
    auto events = batch();
    if (way == Way::Batched) {
      EXPECT_TRUE(writer.emit_all(events).ok());
    } else if (way == Way::OneByOne) {
      for (auto& event : events) {
        EXPECT_TRUE(writer.emit(event.event_type, event.message, event.fields).ok());
      }
    } else {
      // Held: single emits and a batch, under two nested holds; nothing is
      // written before the outer one is released.
      EventWriter::Hold outer(writer);
      EXPECT_TRUE(writer.emit(events[0].event_type, events[0].message, events[0].fields).ok());
      {
        EventWriter::Hold inner(writer);
        std::vector<EventWriter::PendingEvent> middle;
        middle.push_back(std::move(events[1]));
        middle.push_back(std::move(events[2]));
        EXPECT_TRUE(writer.emit_all(middle).ok());
        EXPECT_TRUE(inner.release().ok());
      }
      EXPECT_TRUE(writer.emit(events[3].event_type, events[3].message, events[3].fields).ok());
      // Just the event "before" is there, both in memory and in the feed, although four events
      // have been emitted under the holds.
      EXPECT_EQ(writer.records().size(), 1u);
      EXPECT_EQ(lines_of(files.contents["/run/events.jsonl"]).size(), 1u);
      EXPECT_TRUE(outer.release().ok());
      // Releasing a second time succeeds and does nothing; the append count checked at the end
      // would show a second write.
      EXPECT_TRUE(outer.release().ok());
    }
    EXPECT_TRUE(writer.emit("after", "", Json::object()).ok());
    Written written;
    written.feed = files.contents["/run/events.jsonl"];
    written.optimizer_feed = files.contents["/run/events.optimizer.jsonl"];
    for (const auto& record : writer.records()) {
      written.records.push_back(events::write_event_stream_record(record) + " | " +
                                record.event_text + " | " + record.fields_text);
    }
    for (const auto* path : {"/run/events.jsonl", "/run/events.optimizer.jsonl"}) {
      written.appends += files.files[path]->appends;
      written.syncs += files.files[path]->syncs;
    }
    return written;
  };
  const Written one_by_one = run(Way::OneByOne);
  EXPECT_EQ(lines_of(one_by_one.feed).size(), 6u);
  // Six events, each appended on its own to two feeds: 6 * 2 = 12.
  EXPECT_EQ(one_by_one.appends, 12);
  for (const Way way : {Way::Batched, Way::Held}) {
    SCOPED_TRACE(way == Way::Batched ? "batched" : "held");
    const Written written = run(way);
    EXPECT_EQ(written.feed, one_by_one.feed);
    EXPECT_EQ(written.optimizer_feed, one_by_one.optimizer_feed);
    EXPECT_EQ(written.records, one_by_one.records);
    // Three writes, namely "before", the four events together, and "after", each going to two
    // feeds: 3 * 2 = 6 appends, and as many syncs.
    EXPECT_EQ(written.appends, 6);
    EXPECT_EQ(written.syncs, 6);
  }
}

// Events emitted while their syncs are held are written and kept at once,
// the feeds synced once for all of them (by a flush or the outermost
// release, or by the hold left without release), and read as the same
// events emitted one by one.
TEST(EventWriter, EventsWhoseSyncsAreHeldAreWrittenAtOnceAndSyncedOnce) {
  // The ways in which held syncs can end. Each has to come to one sync per feed for the three
  // events and leave the same text behind.
  enum class End { FlushThenRelease, Release, Nested, LeftWithoutRelease, EventHoldInside };
  struct Case {
    const char* name;
    End end;
  };
  const Case kCases[] = {{"flushed, then released", End::FlushThenRelease},
                         {"released", End::Release},
                         {"nested", End::Nested},
                         {"left without release", End::LeftWithoutRelease},
                         {"an event hold inside", End::EventHoldInside}};
  const auto feeds_of = [](FakeFeedFileSystem& files) {
    return files.contents["/run/events.jsonl"] + "|" + files.contents["/run/events.optimizer.jsonl"];
  };
  // The event feed's count comes first, then the optimizer feed's. The files are looked up through
  // borrowed pointers, so this is called while the writer is still alive.
  const auto syncs_of = [](FakeFeedFileSystem& files) {
    return std::vector<int>{files.files["/run/events.jsonl"]->syncs,
                            files.files["/run/events.optimizer.jsonl"]->syncs};
  };
  // The writer uses both arguments through pointers, so callers declare them before it and keep
  // them as long as it lives.
  const auto open_writer = [](Fixture& f, FakeFeedFileSystem& files) {
    auto context = f.context();
    context.file_system = &files;
    return EventWriter::open("/run/events.jsonl", false, "unknown", OptimizerAlgorithm::Gepa,
                             context)
        .value();
  };
  std::string one_by_one;
  {
    Fixture f;
    FakeFeedFileSystem files;
    auto writer = open_writer(f, files);
    for (const char* type : {"a", "b", "c", "after"}) {
      ASSERT_TRUE(writer.emit(type, "", Json{{"k", type}}).ok());
    }
    one_by_one = feeds_of(files);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeFeedFileSystem files;
    auto writer = open_writer(f, files);
    {
      // Held in an optional so that one case can destroy it early with reset. The inner one is
      // declared later and so is destroyed first, which keeps the nesting right when the block is
      // left.
      std::optional<EventWriter::SyncsHeld> held(std::in_place, writer);
      std::optional<EventWriter::SyncsHeld> inner;
      if (c.end == End::Nested) inner.emplace(writer);
      ASSERT_TRUE(writer.emit("a", "", Json{{"k", "a"}}).ok());
      // A hold on events inside a hold on syncs: its release writes the kept event, but the sync
      // stays put off until the outer object ends.
      if (c.end == End::EventHoldInside) {
        EventWriter::Hold hold(writer);
        ASSERT_TRUE(writer.emit("b", "", Json{{"k", "b"}}).ok());
        ASSERT_TRUE(hold.release().ok());
      } else {
        ASSERT_TRUE(writer.emit("b", "", Json{{"k", "b"}}).ok());
      }
      ASSERT_TRUE(writer.emit("c", "", Json{{"k", "c"}}).ok());
      // Written and kept, not synced.
      EXPECT_EQ(writer.records().size(), 3u);
      EXPECT_EQ(lines_of(files.contents["/run/events.jsonl"]).size(), 3u);
      EXPECT_EQ(lines_of(files.contents["/run/events.optimizer.jsonl"]).size(), 3u);
      // No sync yet, though the three lines can be read in both feeds. Until the sync, a power
      // loss could take events that the writer already shows as records.
      EXPECT_EQ(syncs_of(files), (std::vector<int>{0, 0}));
      switch (c.end) {
        case End::FlushThenRelease:
          ASSERT_TRUE(writer.flush().ok());
          // The flush syncs at once despite the hold. The release after it finds nothing left to
          // sync, so the count below is still 1 for each feed.
          EXPECT_EQ(syncs_of(files), (std::vector<int>{1, 1}));
          ASSERT_TRUE(held->release().ok());
          break;
        case End::Nested:
          ASSERT_TRUE(inner->release().ok());
          // An inner release must not sync, or nesting would lose the saving that the outer holder
          // asked for.
          EXPECT_EQ(syncs_of(files), (std::vector<int>{0, 0}));
          ASSERT_TRUE(held->release().ok());
          break;
        case End::Release:
        case End::EventHoldInside:
          ASSERT_TRUE(held->release().ok());
          break;
        case End::LeftWithoutRelease:
          // Destroying the object without a release has to sync as well, so that leaving early by
          // a return does not leave written events unsynced.
          held.reset();
          break;
      }
      EXPECT_EQ(syncs_of(files), (std::vector<int>{1, 1}));
    }
    // Released, every event is synced again as it is emitted.
    ASSERT_TRUE(writer.emit("after", "", Json{{"k", "after"}}).ok());
    // One sync for the three held events and one for "after", in each feed.
    EXPECT_EQ(syncs_of(files), (std::vector<int>{2, 2}));
    EXPECT_EQ(feeds_of(files), one_by_one);
  }
}

// A sync held that fails is reported by the release that syncs.
TEST(EventWriter, AHeldSyncThatFailsIsReportedByTheRelease) {
  Fixture f;
  FakeFeedFileSystem files;
  auto context = f.context();
  context.file_system = &files;
  auto writer = EventWriter::open("/run/events.jsonl", false, "unknown", OptimizerAlgorithm::Gepa,
                                  context)
                    .value();
  EventWriter::SyncsHeld held(writer);
  ASSERT_TRUE(writer.emit("a", "", Json::object()).ok());
  // The event itself was appended without an error, so the failed sync can surface only here. A
  // caller that ignores the release's result would take the events for synced when they are not.
  files.files["/run/events.optimizer.jsonl"]->fail_sync = true;
  const Status released = held.release();
  ASSERT_FALSE(released.ok());
  EXPECT_EQ(released.error().kind(), ErrorKind::Io);
}

// A hold closed on an error path still writes what it kept; a refusal of the
// disk budget is reported by the release, with the events before it written.
TEST(EventWriter, AHoldWritesWhatItKeptOnEveryPath) {
  {
    Fixture f;
    auto writer = f.open(false);
    {
      // No release is called: the end of the block writes both events. While the hold stands the
      // writer shows no records, and afterwards they are there in the order of emission.
      EventWriter::Hold hold(writer);
      ASSERT_TRUE(writer.emit("a", "", Json{{"k", 1}}).ok());
      ASSERT_TRUE(writer.emit("b", "", Json::object()).ok());
      EXPECT_TRUE(writer.records().empty());
    }
    ASSERT_EQ(writer.records().size(), 2u);
    EXPECT_EQ(writer.records()[1].event_type, "b");
    EXPECT_EQ(lines_of(read_file(f.feed)).size(), 2u);
    // The writer emits at once again.
    ASSERT_TRUE(writer.emit("c", "", Json::object()).ok());
    EXPECT_EQ(lines_of(read_file(f.optimizer_feed)).size(), 3u);
  }
  {
    Fixture f;
    // One hundred bytes below the hard limit. The feed line of "a" has 99 bytes with its line end,
    // so together with its optimizer line it goes over, and "b" is the first event to be refused.
    OneFileTree tree(2 * kGiB - 100);
    auto budget = disk_budget::DiskBudget::create(
        disk_budget::DiskBudgetConfig{true, 1.0, 2.0, "/budget"}, "/unused", f.clock, tree);
    ASSERT_TRUE(budget.ok());
    auto writer = f.open(false);
    writer.with_disk_budget(*budget);
    EventWriter::Hold hold(writer);
    // Each emit succeeds here because the budget is looked at when the hold writes. Code that
    // emits under a hold learns of a refusal from the release and not from the emit.
    for (const char* type : {"a", "b", "c"}) ASSERT_TRUE(writer.emit(type, "", Json::object()).ok());
    const Status released = hold.release();
    ASSERT_FALSE(released.ok());
    EXPECT_EQ(released.error().kind(), ErrorKind::DiskBudgetExceeded);
    // Only "a" was written; the refusal of "b" drops "c" as well, so the feed has no gap.
    ASSERT_EQ(writer.records().size(), 1u);
    EXPECT_EQ(lines_of(read_file(f.feed)).size(), 1u);
  }
}

// The disk budget is checked before each event of a batch as if those before
// it were written: the first crosses the hard limit, the rest are refused.
TEST(EventWriter, ABatchStopsWhereTheHardDiskLimitIsCrossed) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "one by one");
    Fixture f;
    OneFileTree tree(2 * kGiB - 100);
    auto budget = disk_budget::DiskBudget::create(
        disk_budget::DiskBudgetConfig{true, 1.0, 2.0, "/budget"}, "/unused", f.clock, tree);
    ASSERT_TRUE(budget.ok());
    auto writer = f.open(false);
    writer.with_disk_budget(*budget);
    std::vector<EventWriter::PendingEvent> events;
    for (const char* type : {"a", "b", "c"}) events.push_back({type, "", Json::object()});
    Status status;
    if (batched) {
      status = writer.emit_all(events);
    } else {
      for (auto& event : events) {
        status = writer.emit(event.event_type, event.message, event.fields);
        // Emitting has to stop at the first refusal, as a batch does, for the two ways to be
        // comparable.
        if (!status.ok()) break;
      }
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::DiskBudgetExceeded);
    ASSERT_EQ(writer.records().size(), 1u);
    EXPECT_EQ(writer.records()[0].event_type, "a");
    EXPECT_EQ(lines_of(read_file(f.feed)).size(), 1u);
    EXPECT_EQ(lines_of(read_file(f.optimizer_feed)).size(), 1u);
    // The tree is measured once and the appended bytes are added to that result. It is this
    // running sum, and not a new walk, that shows the limit as passed for the second event.
    EXPECT_EQ(tree.walks, 1);
  }
}

// ---- Normalization, comparison, replay ----

TEST(NormalizeEventValue, DropsTimesMasksRootAndVolatileKeys) {
  // The root's text stands here as a whole value, as the start of a path, twice inside one value
  // with other letters after it, and as a key, to show which of these are masked.
  const Json line = event_json(R"({
    "ts": "2024-01-01T00:00:00Z", "type": "x", "lane": "run", "sequence_number": 3,
    "message": "/runs/r1",
    "fields": {"items": [{"at": "t", "status": "ok"}], "path": "/runs/r1/frontier.json",
               "/runs/r1": "key kept", "run_id": "r1", "api_key": "sk", "note": "/runs/r1x/runs/r1"}
  })");
  const Json normalized = events::normalize_event_value(line, "/runs/r1");
  // The root is replaced wherever its text occurs in a value, even where a longer name goes on:
  // "/runs/r1x/runs/r1" becomes the marker, "x" and the marker. Keys keep it. The times under ts
  // and at go at each depth, run_id is left out, and the value of api_key is replaced while its
  // key stays.
  EXPECT_EQ(json::write_compact(normalized),
            R"({"fields":{"/runs/r1":"key kept","api_key":"<redacted>","items":[{"status":"ok"}],)"
            R"("note":"{ARTIFACT_ROOT}x{ARTIFACT_ROOT}","path":"{ARTIFACT_ROOT}/frontier.json"},)"
            R"("lane":"run","message":"{ARTIFACT_ROOT}","sequence_number":3,"type":"x"})");
  // An empty root masks nothing.
  EXPECT_EQ(events::normalize_event_value(Json("abc"), ""), Json("abc"));
}

// The normalization as first written: each object's members normalized, then
// the whole object normalized for the cache again.
Json normalized_in_two_passes(const Json& value, std::string_view root) {
  if (value.is_string()) {
    // This has to come before the search: an empty root is found at each position without moving
    // start on, so the loop below would not end.
    if (root.empty()) return value;
    std::string text = value.get<std::string>();
    std::string out;
    std::size_t start = 0;
    for (std::size_t found; (found = text.find(root, start)) != std::string::npos;) {
      out += text.substr(start, found - start) + std::string(events::kArtifactRootMarker);
      // Goes on behind the match, so matches do not overlap and the marker just written is not
      // searched again.
      start = found + root.size();
    }
    return out + text.substr(start);
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(normalized_in_two_passes(element, root));
    return out;
  }
  // Numbers, booleans and null hold no text to mask and no members to drop.
  if (!value.is_object()) return value;
  Json kept = Json::object();
  for (const auto& [key, member] : value.items()) {
    // Compared exactly, so a key such as "TS" passes this step and is left to the cache's
    // normalization below.
    if (key == "ts" || key == "at") continue;
    kept[key] = normalized_in_two_passes(member, root);
  }
  // Applied at each level after the members are done, so a nested object goes through it again as
  // part of its parent. The single pass has to give the same result despite that repetition.
  return cache::normalize_for_cache_value(kept, "generic");
}

TEST(NormalizeEventValue, OnePassGivesTheTwoPassForm) {
  // Places dropped and redacted keys where one pass could go wrong: inside each other, in lists,
  // under a key that is itself replaced, and in other letter cases, next to harmless names such as
  // trace_ids and usage_path.
  const std::vector<const char*> cases = {
      R"({"fields":{"a":{"b":{"Api_Key":{"x":1},"token":[1],"c":[{"TS":1,"at":2,"ts":3}]}}}})",
      R"({"run_id":{"password":"p"},"keep":{"run_id":"r","Run_Id":"R","trace_ids":[1]}})",
      R"([{"ts":1},[{"at":{"secret":"s"}}],"/r/x",null,1.5,-0.0,true])",
      R"({"outer":{"authorization":{"nested":{"run_id":1}},"list":[{"job_id":"j","v":"/r"}]}})",
      R"({"fields":{"duration_s":1,"usage_path":"/r/u","workspace":"w","events":[1]}})",
      R"("plain /r text")",
  };
  for (const char* text : cases) {
    const Json value = event_json(text);
    for (std::string_view root : {"/r", ""}) {
      EXPECT_EQ(json::write_compact(events::normalize_event_value(value, root)),
                json::write_compact(normalized_in_two_passes(value, root)))
          << text << " root " << root;
    }
  }
}

TEST(NormalizeEventFeed, LinesAreTheCompactTextsOfTheNormalizedValues) {
  // The feed is normalized straight to text: each line must read as the
  // normalized value written whole.
  const std::vector<std::string> lines = {
      R"({"fields":{"a":{"b":{"Api_Key":{"x":1},"token":[1],"c":[{"TS":1,"at":2,"ts":3}]}}}})",
      R"({"run_id":{"password":"p"},"keep":{"run_id":"r","Run_Id":"R","trace_ids":[1]}})",
      R"([{"ts":1},[{"at":{"secret":"s"}}],"/r/x",null,1.5,-0.0,true,1e21,[],{}])",
      R"({"outer":{"authorization":{"nested":{"run_id":1}},"list":[{"job_id":"j","v":"/r"}]}})",
      R"({"fields":{"duration_s":1,"usage_path":"/r/u","workspace":"w","events":[1]}})",
      R"({"ts":"only volatile","at":1,"run_id":"x"})",
      R"({"message":"line\nbreak \"/r\" \u00e9 \u0001","n":-7,"u":18446744073709551615})",
      R"("plain /r text")",
  };
  std::string feed;
  for (const auto& line : lines) feed += line + "\n";
  for (const std::string root : {"/r", ""}) {
    ScratchDir scratch;
    write_file(scratch.path() / "events.jsonl", feed);
    ASSERT_TRUE(events::normalize_event_feed(scratch.path() / "events.jsonl",
                                             scratch.path() / "out.jsonl", fs::path(root))
                    .ok());
    std::string want;
    for (const auto& line : lines) {
      // Puts line ends between the values and not after each; the last one is added at the
      // comparison. An empty text can mean only the first round, since a JSON value never writes
      // as an empty text.
      if (!want.empty()) want += '\n';
      want += json::write_compact(events::normalize_event_value(event_json(line), root));
    }
    EXPECT_EQ(read_file(scratch.path() / "out.jsonl"), want + "\n") << root;
  }
}

TEST(NormalizeEventFeed, FeedsOfTwoRunsCompareEqual) {
  ScratchDir scratch;
  const fs::path left_root = scratch.path() / "left";
  const fs::path right_root = scratch.path() / "right-run";
  fs::create_directories(left_root);
  fs::create_directories(right_root);
  // The two feeds differ in their root, inside a path in the fields, and in their time, one of
  // them with a fraction of a second. An extra blank line at the end has to disappear as well.
  const auto feed = [](const fs::path& root, const char* ts) {
    return std::string(R"({"fields":{"manifest":")") + root.string() +
           R"(/result_manifest.json"},"lane":"run","message":"m","sequence_number":1,"ts":")" +
           ts + R"(","type":"t"})" + "\n\n";
  };
  write_file(left_root / "events.jsonl", feed(left_root, "2024-01-01T00:00:00Z"));
  write_file(right_root / "events.jsonl", feed(right_root, "2025-06-01T10:00:00.5Z"));
  ASSERT_TRUE(events::normalize_event_feed(left_root / "events.jsonl",
                                           left_root / "events.normalized.jsonl", left_root)
                  .ok());
  ASSERT_TRUE(events::normalize_event_feed(right_root / "events.jsonl",
                                           right_root / "events.normalized.jsonl", right_root)
                  .ok());
  const std::string left = (left_root / "events.normalized.jsonl").string();
  const std::string right = (right_root / "events.normalized.jsonl").string();
  // Both differences are gone: the path begins with the marker and ts is left out. The comparison
  // at the end works on plain bytes, so each difference between runs has to be removed in this
  // step.
  EXPECT_EQ(read_file(left),
            R"({"fields":{"manifest":"{ARTIFACT_ROOT}/result_manifest.json"},"lane":"run",)"
            R"("message":"m","sequence_number":1,"type":"t"})"
            "\n");
  EXPECT_TRUE(events::compare_normalized_event_feeds(left, right).ok());
}

TEST(NormalizeEventFeed, AFailedWriteKeepsThePreviousNormalizedFeed) {
  ScratchDir scratch;
  write_file(scratch.path() / "events.jsonl",
             R"({"lane":"run","message":"m","sequence_number":1,"type":"t"})" "\n");
  const fs::path output = scratch.path() / "events.normalized.jsonl";
  write_file(output, "previous\n");
  files::FaultyFileSystem faulty;
  // Writing breaks off after five bytes. The old output is still complete afterwards, so the new
  // text must not have been written over it in place.
  faulty.fail_write_after(5);
  auto failed = events::normalize_event_feed(scratch.path() / "events.jsonl", output,
                                             scratch.path(), faulty);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find(output.string()), std::string::npos);
  EXPECT_EQ(read_file(output), "previous\n");
}

// A fresh writer over an old feed whose append fails half-way leaves no torn
// line behind.
TEST(EventWriter, AHalfWrittenEventIsCutBack) {
  ScratchDir scratch;
  files::FaultyFileSystem faulty;
  EventWriterContext context;
  context.file_system = &faulty;
  auto opened = EventWriter::open(scratch.path() / "events.jsonl", false, "r",
                                  OptimizerAlgorithm::Gepa, context);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto writer = std::move(opened).value();
  ASSERT_TRUE(writer.emit("a", "first", Json::object()).ok());
  const std::string before = read_file(scratch.path() / "events.jsonl");
  // Lets seven bytes of the event line through before failing. Without the cut back, the next
  // append would go on behind that piece and make a line that cannot be read.
  faulty.fail_write_after(7);
  ASSERT_FALSE(writer.emit("b", "second", Json::object()).ok());
  EXPECT_EQ(read_file(scratch.path() / "events.jsonl"), before);
  faulty.clear_faults();
  ASSERT_TRUE(writer.emit("c", "third", Json::object()).ok());
  auto records = events::read_existing_records(scratch.path() / "events.jsonl");
  ASSERT_TRUE(records.ok());
  // The events a and c; the one that failed has left nothing.
  EXPECT_EQ(records->size(), 2u);
}

TEST(NormalizeEventFeed, EmptyFeedAndFailures) {
  ScratchDir scratch;
  write_file(scratch.path() / "blank.jsonl", "\n  \n");
  ASSERT_TRUE(events::normalize_event_feed(scratch.path() / "blank.jsonl",
                                           scratch.path() / "blank.out", scratch.path())
                  .ok());
  // A feed without records gives one line end and not an empty file, because a line end is put
  // after the joined lines even when there are none.
  EXPECT_EQ(read_file(scratch.path() / "blank.out"), "\n");

  // The first line is good and the second is not. No output may appear at all, so that half a
  // normalized feed is never taken for a whole one.
  write_file(scratch.path() / "bad.jsonl", "{}\n{oops\n");
  auto bad = events::normalize_event_feed(scratch.path() / "bad.jsonl",
                                          scratch.path() / "bad.out", scratch.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
  EXPECT_EQ(bad.error().to_string().rfind("json error: ", 0), 0u);
  EXPECT_FALSE(fs::exists(scratch.path() / "bad.out"));

  auto missing = events::normalize_event_feed(scratch.path() / "none.jsonl",
                                              scratch.path() / "none.out", scratch.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_NE(missing.error().to_string().find("none.jsonl"), std::string::npos);
}

// ---- The normalized feed written from the kept records ----

// The normalized feed written with the writer's kept records, next to what
// normalizing the file alone gives; the two must hold the same bytes.
struct NormalizedPair {
  // Normalized with the help of the records held in memory.
  std::string kept;
  // Normalized by parsing the lines of the file, which is the reference.
  std::string read_back;
};

// Writes three outputs from one feed: with the kept records, from the file alone, and with the
// kept records plus digests. The digests are checked here against hashes of the bytes on disk, and
// the caller compares the two texts returned.
NormalizedPair normalized_both_ways(const EventWriter& writer, const fs::path& dir,
                                    const fs::path& root) {
  const fs::path kept = dir / "kept.normalized.jsonl";
  const fs::path read_back = dir / "read.normalized.jsonl";
  EXPECT_TRUE(
      events::normalize_event_feed_with_kept(writer.path(), writer.records(), kept, root).ok());
  EXPECT_TRUE(events::normalize_event_feed(writer.path(), read_back, root).ok());
  // The digesting form writes the same bytes and digests the files as they
  // stand: the feed it read and the normalized feed it wrote.
  const fs::path digested = dir / "digested.normalized.jsonl";
  auto digests = events::normalize_event_feed_with_kept_digested(writer.path(), writer.records(),
                                                                  digested, root);
  EXPECT_TRUE(digests.ok());
  // Guards the access to the digests, since a failed EXPECT does not stop the function.
  if (digests.ok()) {
    const std::string feed = read_file(writer.path());
    const std::string normalized = read_file(digested);
    EXPECT_EQ(normalized, read_file(kept));
    EXPECT_EQ(digests->feed.sha256, digest::sha256_hex(feed));
    EXPECT_EQ(digests->feed.bytes, feed.size());
    EXPECT_EQ(digests->normalized.sha256, digest::sha256_hex(normalized));
    EXPECT_EQ(digests->normalized.bytes, normalized.size());
  }
  return {read_file(kept), read_file(read_back)};
}

// Adds text without the writer knowing, as another process would. The stream is closed on return,
// so the text can be read by whatever runs next.
void append_to(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

TEST(EventWriterNormalizedFeed, KeptRecordsGiveTheFileNormalizationOverAwkwardValues) {
  // The root's text stands in values, keys and the message.
  const auto cases_for = [](const std::string& r) -> std::vector<Json> {
    // Number limits, signs and exponents come first, then the root's text and the dropped or
    // redacted keys, then escapes and multi-byte characters. The last ones hold bytes that are not
    // UTF-8, where the line on disk differs from the value in memory and a normalization from
    // memory alone could give other bytes.
    return {
      Json::object(),
      Json(nullptr),
      Json::array({1, -2, 0.5, -0.0, 1e21, 1e-7, 123456789.125, 1.0, 100.0}),
      event_json(R"({"big":18446744073709551615,"neg":-9223372036854775808,)"
            R"("f":1.7976931348623157e308})"),
      Json{{"tiny", 5e-324}, {"third", 1.0 / 3.0}, {"e16", 1e16}, {"e17", 1e17}, {"e22", 1e22}},
      Json{{"nan", std::nan("")}, {"inf", HUGE_VAL}, {"ninf", -HUGE_VAL}},
      Json{{"path", r + "/frontier.json"}, {r, "root as a key"}, {"twice", r + r + "x"}},
      Json{{"ts", "t"}, {"at", 1}, {"nested", {{"at", {{"ts", 2}}}, {"keep", r}}}},
      Json{{"api_key", "sk-1"}, {"Authorization", {{"x", 1}}}, {"token", Json::array({r})}},
      Json{{"run_id", "r"}, {"duration_s", 1.5}, {"job_id", "j"}, {"trace_ids", {1, 2}}},
      Json{{"text", "line\nbreak\t\"q\" \\ \x01 \x7f"},
           {"unicode", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}},
      Json{{"nul", std::string("a\0b", 3)}, {"empty", ""}, {"list", Json::array()}},
      Json{{"deep", {{"a", {{"b", {{"c", Json::array({Json::object(), Json::array()})}}}}}}}},
      // Texts the feed holds repaired: the file is read for these.
      Json{{"bad", "ab\xff" + r}},
      Json{{std::string("k\xc3"), 1}},
      // Keys whose order the repair changes ("a" and a lone lead byte sorts
      // before "a\u0416"; repaired to U+FFFD, after it).
      Json{{std::string("a\xc3"), 1}, {std::string("a\xd0\x96"), 2}},
      // U+FFFD written as such, alone and next to a text repaired into one.
      Json{{"literal", "\xef\xbf\xbd " + r}},
      Json{{"literal", "\xef\xbf\xbd"}, {"bad", "\xed\xa0\x80"}},
    };
  };
  // The last tail is a character of three bytes with its third missing, so the message needs
  // repair too. Without a root in front, "plain" covers a message in which nothing is masked.
  for (const std::string tail : {"plain", "/message", "\xe2\x82"}) {
    for (const bool empty_root : {false, true}) {
      Fixture run;
      const std::string r = (run.scratch.path() / "run").string();
      const std::string message = tail == "plain" ? tail : r + tail;
      auto writer = run.open(false);
      for (const Json& fields : cases_for(r)) {
        ASSERT_TRUE(writer.emit("t.x", message, fields).ok());
        // Gives each line a time of its own; both ways have to drop it.
        run.clock.advance(std::chrono::milliseconds(7));
      }
      const auto both = normalized_both_ways(writer, run.scratch.path(),
                                             empty_root ? fs::path() : run.scratch.path() / "run");
      EXPECT_EQ(both.kept, both.read_back) << message << " empty root " << empty_root;
    }
  }
}

TEST(EventWriterNormalizedFeed, ALongFeedIsNormalizedInOrderAndFailsAtItsFirstBadLine) {
  // Long enough to be normalized in runs of lines on the most threads the
  // normalization takes (eight, of 512 lines each at least), with lines of no
  // kept record among them (the record after one is still found).
  constexpr int kLines = 4500;
  // Eight threads with at least 512 lines each need 4096 lines, and 4500 are emitted.
  Fixture f;
  auto writer = f.open(false);
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(writer.emit("t.x", "event " + std::to_string(i),
                            Json{{"i", i}, {"ts", "t"}, {"path", f.feed.parent_path().string()}})
                    .ok());
    // Adds a foreign line after events 0, 997, 1994, 2991 and 3988, which are the five added to
    // kLines below. After each of them the records and the lines are shifted by one more, so a
    // line cannot be matched to a record by its position.
    if (i % 997 == 0) append_to(f.feed, "{\"type\":\"foreign\",\"n\":" + std::to_string(i) + "}\n");
  }
  const auto both = normalized_both_ways(writer, f.scratch.path(), f.feed.parent_path());
  EXPECT_EQ(both.kept, both.read_back);
  EXPECT_EQ(lines_of(both.kept).size(), kLines + 5u);
  // Two bad lines far apart (in runs of lines of their own): the first one is
  // the failure, as read line by line.
  append_to(f.feed, "{first bad\n");
  std::string between;
  for (int i = 0; i < 3000; ++i) between += "{\"type\":\"foreign\"}\n";
  append_to(f.feed, between);
  append_to(f.feed, "[second bad\n");
  const fs::path out = f.scratch.path() / "bad.normalized.jsonl";
  auto kept = events::normalize_event_feed_with_kept_digested(writer.path(), writer.records(), out,
                                                              f.feed.parent_path());
  auto read = events::normalize_event_feed(writer.path(), out, f.feed.parent_path());
  ASSERT_FALSE(kept.ok());
  ASSERT_FALSE(read.ok());
  // Compares the whole message: whichever thread finishes first, the error given has to be the one
  // from the earlier line.
  EXPECT_EQ(kept.error().to_string(), read.error().to_string());
  EXPECT_FALSE(fs::exists(out));
}

TEST(EventWriterNormalizedFeed, LinesOfNoKeptRecordAreRead) {
  // A feed left by another process, in its own spelling, resumed.
  {
    Fixture f;
    fs::create_directories(f.feed.parent_path());
    // Valid JSON that the writer would not spell this way: blanks, 1.0E2, an escaped letter and an
    // escaped slash, with seq in place of sequence_number. The second line has no type, number or
    // time. Records read back have no kept text, so these lines have to be parsed and written in
    // the compact form.
    write_file(f.feed,
               "{ \"type\" : \"old\", \"seq\": 4, "
               "\"fields\": {\"v\": 1.0E2, \"s\": \"\\u00e9\\/x\"},"
               " \"ts\": \"2020-01-01T00:00:00Z\", \"message\": \"m\"}\r\n\n  \n"
               "{\"message\":\"" + f.feed.parent_path().string() + "\",\"lane\":\"run\"}\n");
    auto writer = f.open(true);
    ASSERT_TRUE(writer.emit("new", "after resume", Json{{"n", 1}}).ok());
    const auto both = normalized_both_ways(writer, f.scratch.path(), f.feed.parent_path());
    EXPECT_EQ(both.kept, both.read_back);
    // Two old lines and the new one; the blank lines between are dropped.
    EXPECT_EQ(lines_of(both.kept).size(), 3u);
  }
  // Lines appended by someone else after the writer opened the feed.
  {
    Fixture f;
    auto writer = f.open(false);
    ASSERT_TRUE(writer.emit("a", "mine", Json::object()).ok());
    // Stands between two lines of the writer, so the record of b has to be found again after a
    // line that belongs to no record.
    append_to(f.feed, "{\"type\":\"foreign\",\"fields\":{\"x\":[1,2]}}\n");
    ASSERT_TRUE(writer.emit("b", "mine again", Json::object()).ok());
    const auto both = normalized_both_ways(writer, f.scratch.path(), f.feed.parent_path());
    EXPECT_EQ(both.kept, both.read_back);
    EXPECT_NE(both.kept.find("foreign"), std::string::npos);
  }
  // Records stored and shed keep their line, not their event: those lines
  // are read, the rest normalized from the records.
  {
    Fixture f;
    auto writer = f.open(false);
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(writer.emit("t.x", "event " + std::to_string(i),
                              Json{{"i", i}, {"path", f.feed.parent_path().string()}})
                      .ok());
    }
    const auto whole = normalized_both_ways(writer, f.scratch.path(), f.feed.parent_path());
    // Takes the events of the first four records and leaves two whole, so one feed is put together
    // from both sources. It must equal the text produced before the shedding.
    writer.shed_stored(0, 4);
    const auto both = normalized_both_ways(writer, f.scratch.path(), f.feed.parent_path());
    EXPECT_EQ(both.kept, both.read_back);
    EXPECT_EQ(both.kept, whole.kept);
    EXPECT_EQ(lines_of(both.kept).size(), 6u);
  }
  // A feed replaced behind the writer's back: none of its lines is a record's.
  {
    Fixture f;
    auto writer = f.open(false);
    ASSERT_TRUE(writer.emit("a", "mine", Json{{"v", 1}}).ok());
    // Same type and message as the record in memory, but v is 2. The line on disk decides: had the
    // record been used because it looks alike, v would read 1.
    write_file(f.feed, R"({"type":"a","message":"mine","fields":{"v":2}})" "\n");
    const auto both = normalized_both_ways(writer, f.scratch.path(), f.feed.parent_path());
    EXPECT_EQ(both.kept, both.read_back);
    EXPECT_NE(both.kept.find("\"v\":2"), std::string::npos);
  }
  // An event whose line reached the feed but whose optimizer line did not:
  // the writer keeps no record of it, the feed holds it.
  {
    ScratchDir scratch;
    system::ManualClock clock;
    files::FaultyFileSystem faulty;
    EventWriterContext context;
    context.clock = &clock;
    context.file_system = &faulty;
    auto opened = EventWriter::open(scratch.path() / "events.jsonl", false, "r",
                                    OptimizerAlgorithm::Gepa, context);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto writer = std::move(opened).value();
    ASSERT_TRUE(writer.emit("a", "first", Json::object()).ok());
    // The exact line expected for the second event, 105 bytes with its line end. Its size is the
    // number of bytes the file system lets through, so the event feed's append just fits and the
    // optimizer feed's fails at its first byte.
    const std::string line =
        R"({"fields":{},"lane":"run","message":"second","sequence_number":2,)"
        R"("ts":"2023-11-14T22:13:20Z","type":"b"})" "\n";
    faulty.fail_write_after(line.size());
    ASSERT_FALSE(writer.emit("b", "second", Json::object()).ok());
    faulty.clear_faults();
    // A line that was written whole stays in the feed, unlike one that broke off in the middle.
    // The writer holds no record of it, so the normalization has to read it from the file.
    ASSERT_EQ(lines_of(read_file(scratch.path() / "events.jsonl")).size(), 2u);
    ASSERT_TRUE(writer.emit("c", "third", Json::object()).ok());
    const auto both = normalized_both_ways(writer, scratch.path(), scratch.path());
    EXPECT_EQ(both.kept, both.read_back);
    EXPECT_EQ(lines_of(both.kept).size(), 3u);
  }
  // Nothing emitted: one empty line, as for an empty feed.
  {
    Fixture f;
    auto writer = f.open(false);
    const auto both = normalized_both_ways(writer, f.scratch.path(), f.feed.parent_path());
    EXPECT_EQ(both.kept, "\n");
    EXPECT_EQ(both.read_back, "\n");
  }
}

// The feed reads this door served: whole, and from which offsets.
class FeedReads final : public files::PosixFileSystem {
 public:
  Result<std::string> read(const fs::path& path) const override {
    // Counts and then does the real read, so the results are those of the actual file.
    ++whole;
    return PosixFileSystem::read(path);
  }
  Status read_chunks_from(const fs::path& path, std::uint64_t offset,
                          const std::function<bool(std::string_view)>& chunk) const override {
    // Notes where each partial read starts, which shows whether lines already taken are read
    // again.
    offsets.push_back(offset);
    return PosixFileSystem::read_chunks_from(path, offset, chunk);
  }
  mutable int whole = 0;
  mutable std::vector<std::uint64_t> offsets;
};

// The feed's lines normalized ahead, while the writer still appends, and the
// rest at the end: the normalized feed and both digests are those of one
// normalization of the whole feed at the end, and the lines taken ahead are
// not read again. A feed that no longer ends a line where the lines taken
// end is read whole; a line that does not read fails as it fails read whole.
TEST(EventWriterNormalizedFeed, LinesNormalizedAheadAreNotReadAgain) {
  using Step = std::function<void(EventWriter&, const fs::path& feed)>;
  // Captures its arguments by value, because the steps are kept in the table of cases and run
  // later. A failed ASSERT ends just the step and not the test around it.
  const auto emit = [](std::string type, Json fields) -> Step {
    return [type, fields](EventWriter& writer, const fs::path&) {
      ASSERT_TRUE(writer.emit(type, "m " + type, fields).ok());
    };
  };
  const auto append = [](std::string text) -> Step {
    return [text](EventWriter&, const fs::path& feed) { append_to(feed, text); };
  };
  const auto replace = [](std::string text) -> Step {
    return [text](EventWriter&, const fs::path& feed) { write_file(feed, text); };
  };
  struct Case {
    const char* name;
    std::vector<Step> before;  // up to the lines taken ahead
    // Changes made between the read ahead and the normalization at the end.
    std::vector<Step> after;
    int whole_reads;   // at the end: the feed read whole (nothing taken, or no longer there)
    int reads_on;      // at the end: the feed read on from the lines taken
    bool fails;
  };
  // With "half a line when read ahead", the read ahead takes the line of "a" and leaves the
  // unfinished piece for the end. With "the feed put in place anew", the new file has 30 bytes and
  // is shorter than what was taken: the read from the old offset finds no line end there, and the
  // whole feed is read after it, so both counts are 1.
  const std::vector<Case> cases = {
      {"nothing written ahead", {}, {emit("a", {{"v", 1}}), emit("b", {{"ts", "t"}})}, 1, 0,
       false},
      {"lines before and after",
       {emit("a", {{"v", 1}}), append("{\"type\":\"foreign\"}\n"), emit("b", {{"w", 2}})},
       {emit("c", {{"x", 3}}), append("\n  \n"), emit("d", Json::object())}, 0, 1, false},
      {"nothing after", {emit("a", {{"v", 1}}), emit("b", {{"w", 2}})}, {}, 0, 1, false},
      {"half a line when read ahead",
       {emit("a", {{"v", 1}}), append("{\"type\":\"for")},
       {append("eign\"}\r\n"), emit("b", {{"w", 2}})}, 0, 1, false},
      {"a text repaired after",
       {emit("a", {{"v", 1}})}, {emit("b", {{"bad", "ab\xff"}}), emit("c", {{"k", 1}})}, 0, 1,
       false},
      {"the feed put in place anew",
       {emit("a", {{"v", 1}}), emit("b", {{"w", 2}})},
       {replace("{\"type\":\"a\",\"fields\":{\"v\":9}}\n")}, 1, 1, false},
      {"a bad line after", {emit("a", {{"v", 1}})}, {append("{bad\n"), emit("b", {{"w", 2}})},
       0, 1, true},
      {"a bad line ahead", {append("{bad\n")}, {emit("b", {{"w", 2}})}, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto writer = f.open(false);
    for (const Step& step : c.before) step(writer, f.feed);
    // Used for the read ahead and for the final normalization, while the reference reads through
    // the real file system and so does not disturb the counts.
    const FeedReads door;
    const std::string as_read_ahead = read_file(f.feed);
    ASSERT_OK_AND_ASSIGN(auto ahead,
                         events::normalize_event_feed_ahead(f.feed, writer.records(),
                                                            f.feed.parent_path(), door));
    // Whole lines only; none when one of them does not read.
    EXPECT_EQ(ahead.bytes, c.whole_reads == 1 && c.reads_on == 0
                               ? 0u
                               : as_read_ahead.rfind('\n') + 1);
    const std::uint64_t taken = ahead.bytes;
    for (const Step& step : c.after) step(writer, f.feed);
    // Forgets the reads made by the read ahead, so that only those of the final normalization are
    // counted.
    door.whole = 0;
    door.offsets.clear();
    const fs::path out = f.scratch.path() / "ahead.normalized.jsonl";
    auto digests = events::normalize_event_feed_with_kept_digested(
        f.feed, writer.records(), out, f.feed.parent_path(), door, &ahead);
    const fs::path whole = f.scratch.path() / "whole.normalized.jsonl";
    auto read = events::normalize_event_feed(f.feed, whole, f.feed.parent_path());
    EXPECT_EQ(door.whole, c.whole_reads);
    ASSERT_EQ(door.offsets.size(), static_cast<std::size_t>(c.reads_on));
    if (c.reads_on == 1) {
      // Starts one byte before the end of what was taken. That byte must still be a line end; if
      // it is not, the feed was changed and the lines taken ahead cannot be used.
      EXPECT_EQ(door.offsets.front(), taken - 1);
    }
    if (c.fails) {
      ASSERT_FALSE(digests.ok());
      ASSERT_FALSE(read.ok());
      // Compared with reading the whole feed, so a bad line has to be reported the same way
      // whether it was met ahead, in the rest, or in one go.
      EXPECT_EQ(digests.error().to_string(), read.error().to_string());
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_OK(read);
    ASSERT_TRUE(digests.ok()) << digests.error().to_string();
    const std::string feed = read_file(f.feed);
    const std::string normalized = read_file(out);
    EXPECT_EQ(normalized, read_file(whole));
    EXPECT_EQ(digests->feed.sha256, digest::sha256_hex(feed));
    EXPECT_EQ(digests->feed.bytes, feed.size());
    EXPECT_EQ(digests->normalized.sha256, digest::sha256_hex(normalized));
    EXPECT_EQ(digests->normalized.bytes, normalized.size());
  }
}

// A read ahead stopped before its lines are normalized takes none of them:
// the normalization at the end reads the whole feed.
TEST(EventWriterNormalizedFeed, AReadAheadStoppedTakesNothing) {
  Fixture f;
  auto writer = f.open(false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.emit("a", "m", Json{{"i", i}}).ok());
  // Set before the call, so the stop is seen before a line is normalized. Nothing at all is taken
  // then, which leaves no partial state for the final step to sort out.
  const std::atomic<bool> stop{true};
  ASSERT_OK_AND_ASSIGN(auto ahead, events::normalize_event_feed_ahead(
                                       f.feed, writer.records(), f.feed.parent_path(),
                                       files::real_file_system(), &stop));
  EXPECT_EQ(ahead.bytes, 0u);
  EXPECT_FALSE(ahead.feed_digest);
  EXPECT_TRUE(ahead.normalized.empty());
  const FeedReads door;
  const fs::path out = f.scratch.path() / "stopped.normalized.jsonl";
  // Handing in an empty result is allowed and works as if nothing had been read ahead: one read of
  // the whole feed and no partial one.
  ASSERT_OK(events::normalize_event_feed_with_kept_digested(f.feed, writer.records(), out,
                                                            f.feed.parent_path(), door, &ahead));
  EXPECT_EQ(door.whole, 1);
  EXPECT_TRUE(door.offsets.empty());
  EXPECT_EQ(lines_of(read_file(out)).size(), 3u);
}

TEST(CompareNormalizedEventFeeds, ReportsDifferencesAndMissingFiles) {
  ScratchDir scratch;
  const std::string a = scratch.file("a.jsonl");
  write_file(a, "{\"x\":1}\n");
  struct Case {
    const char* name;
    std::string right_text;
  };
  // The comparison is one of bytes and not of JSON values: a missing line end at the end of the
  // file counts as a difference, though the lines hold the same value.
  const Case cases[] = {{"one byte", "{\"x\":2}\n"}, {"final line end", "{\"x\":1}"}};
  for (const auto& c : cases) {
    const std::string b = scratch.file("b.jsonl");
    write_file(b, c.right_text);
    auto compared = events::compare_normalized_event_feeds(a, b);
    ASSERT_FALSE(compared.ok()) << c.name;
    EXPECT_EQ(compared.error().kind(), ErrorKind::EventCompare);
    EXPECT_EQ(compared.error().to_string(), "event feed compare failed: " + a + " differs from " + b);
  }
  // A file that is not there is a reading failure naming that file, and must not be taken for a
  // difference between feeds.
  auto missing = events::compare_normalized_event_feeds(a, scratch.file("missing.jsonl"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_NE(missing.error().to_string().find("missing.jsonl"), std::string::npos);
}

TEST(ReplayEventFeed, RendersLinesOfEventsThatHaveThem) {
  ScratchDir scratch;
  system::MapEnvironment environment(std::map<std::string, std::string>{{"NO_COLOR", ""}});
  write_file(scratch.path() / "feed.jsonl",
             R"({"type":"gepa.run.started","fields":{"run_id":"r1"}})" "\n\n"
             R"({"type":"workspace.persisted"})" "\n"
             R"({"fields":{"x":1}})" "\n"
             R"({"type":"gepa.stop","message":"generation limit"})" "\n");
  auto replayed = events::replay_event_feed(scratch.file("feed.jsonl"), environment);
  ASSERT_TRUE(replayed.ok()) << replayed.error().to_string();
  // Four events give two lines. The blank line is skipped, and the event workspace.persisted and
  // the one without a type have nothing to show, which is not an error.
  EXPECT_EQ(*replayed, "GEPA run r1\n  stop: generation limit\n");

  write_file(scratch.path() / "bad.jsonl", "nope\n");
  auto bad = events::replay_event_feed(scratch.file("bad.jsonl"), environment);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
}

}  // namespace

namespace feed_edits {

// One change to a feed on disk between two readings of it.
struct Edit {
  // Append and CutBack change the file where it is; PutInPlace moves a new file to its name. A
  // reader that goes on from a remembered offset has to notice the last two.
  enum class Kind { Append, CutBack, PutInPlace };
  Kind kind;
  std::string text;     // appended (after the cut), or the whole new file
  std::size_t cut = 0;  // bytes taken off the end
};

// Each branch closes its stream before returning, so the next reading sees the whole change.
void apply(const fs::path& feed, const Edit& edit) {
  switch (edit.kind) {
    case Edit::Kind::Append: {
      std::ofstream out(feed, std::ios::binary | std::ios::app);
      out << edit.text;
      break;
    }
    case Edit::Kind::CutBack: {
      // A cut back, and what is written after it before the next reading.
      fs::resize_file(feed, fs::file_size(feed) - edit.cut);
      std::ofstream out(feed, std::ios::binary | std::ios::app);
      out << edit.text;
      break;
    }
    case Edit::Kind::PutInPlace: {
      // Copies the path first, since concat changes the path it is called on and feed still has to
      // name the target of the rename.
      const fs::path fresh = fs::path(feed).concat(".new");
      write_file(fresh, edit.text);
      fs::rename(fresh, feed);
      break;
    }
  }
}

// Types of equal length give lines of equal length for the same number. line(2, "x") thus fills
// exactly the place of line(2, "b"), and neither offset nor size tells them apart.
std::string line(int seq, const std::string& type) {
  return Json{{"fields", Json{{"n", seq}}}, {"lane", "run"}, {"message", type},
              {"sequence_number", seq}, {"ts", "2026-01-01T00:00:00Z"}, {"type", type}}
             .dump() +
         "\n";
}

std::string records_text(const std::vector<EventStreamRecord>& records) {
  std::string out;
  for (const auto& record : records) out += events::write_event_stream_record(record) + "\n";
  return out;
}

// Turns a failure into text as well, so a continued and a whole reading are equal only if they
// fail with the same error.
std::string records_text(const Result<std::vector<EventStreamRecord>>& records) {
  if (!records.ok()) return "error: " + records.error().to_string();
  return records_text(records.value());
}

}  // namespace feed_edits

// A reading that continues from the last one gives what reading the whole
// feed gives, whatever happened to the feed in between.
TEST(ReadRecordsContinuing, GivesTheWholeReadingAfterEveryChange) {
  using feed_edits::Edit;
  using feed_edits::line;
  using Kind = Edit::Kind;
  struct Case {
    const char* name;
    std::vector<Edit> edits;
  };
  // The hardest case cuts b back and writes x and c before the next reading: the feed is then
  // longer than before, so its size looks like a plain append and only the bytes show that a read
  // line is gone. The cut of 9 in the case with a line that is not JSON takes off "not json" and
  // its line end, after which reading works again.
  const Case cases[] = {
      {"appends", {{Kind::Append, line(1, "a")}, {Kind::Append, line(2, "b") + line(3, "c")},
                   {Kind::Append, ""}, {Kind::Append, "\n  \n" + line(4, "d")}}},
      {"a last line without its end, then its end",
       {{Kind::Append, line(1, "a")}, {Kind::Append, R"({"type":"b","sequence_number":2})"},
        {Kind::Append, "\n" + line(3, "c")}}},
      {"a last line being written, then finished",
       {{Kind::Append, line(1, "a")}, {Kind::Append, R"({"type":"b","seq)"},
        {Kind::Append, R"(uence_number":2})" "\n"}}},
      {"a read line cut back and another written in its place",
       {{Kind::Append, line(1, "a") + line(2, "b")}, {Kind::CutBack, "", line(2, "b").size()},
        {Kind::Append, line(2, "x") + line(3, "c")}}},
      {"a read line cut back and others written in its place before the next reading",
       {{Kind::Append, line(1, "a") + line(2, "b")},
        {Kind::CutBack, line(2, "x") + line(3, "c"), line(2, "b").size()}}},
      {"the same bytes written again in place of a cut-back line",
       {{Kind::Append, line(1, "a") + line(2, "b")},
        {Kind::CutBack, line(2, "b") + line(3, "c"), line(2, "b").size()}}},
      {"a read line cut back, the feed shorter than what was read",
       {{Kind::Append, line(1, "a") + line(2, "b")}, {Kind::CutBack, "", line(2, "b").size()}}},
      {"lines without numbers are numbered by their place",
       {{Kind::Append, R"({"type":"a"})" "\n"}, {Kind::Append, R"({"type":"b"})" "\r\n"},
        {Kind::Append, "[1,2]\n"}}},
      {"a feed put in place anew",
       {{Kind::Append, line(1, "a") + line(2, "b")}, {Kind::PutInPlace, line(1, "a") + line(2, "b")},
        {Kind::PutInPlace, line(7, "z")}}},
      {"a line that is not JSON",
       {{Kind::Append, line(1, "a")}, {Kind::Append, "not json\n"}, {Kind::CutBack, "", 9},
        {Kind::Append, line(2, "b")}}},
      {"text that is not UTF-8",
       {{Kind::Append, line(1, "a")}, {Kind::Append, "{\"type\":\"\xff\"}\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path feed = scratch.path() / "events.jsonl";
    write_file(feed, "");
    // Lives through all steps of a case, so a mistake in one step's state would show in a later
    // one.
    events::FeedReadBack carried;
    for (std::size_t step = 0; step < c.edits.size(); ++step) {
      SCOPED_TRACE(step);
      feed_edits::apply(feed, c.edits[step]);
      std::size_t whole = 0;
      auto continued = events::read_records_continuing(feed, carried, whole);
      // The whole feed read from the start is the reference after each step, so no expected
      // records have to be listed.
      EXPECT_EQ(feed_edits::records_text(continued),
                feed_edits::records_text(events::read_existing_records(feed)));
      // What is carried on stands for records of whole lines only.
      if (continued.ok()) {
        continued->resize(whole);
        carried.records = std::move(continued).value();
      } else {
        // After a failure nothing carried can be relied on, so the next step reads the feed from
        // its start.
        carried = {};
      }
    }
  }
}

// The writer hands on what it read back, without the events it wrote: the
// next opening reads their lines from the feed, as a fresh reader would.
TEST(EventWriter, ReadBackHandedOnGivesTheRecordsOfAWholeResume) {
  Fixture f;
  {
    auto writer = f.open(false);
    ASSERT_OK(writer.emit("a", "first", Json::object()));
  }
  events::FeedReadBack carried;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The read-back is moved in and replaced further down by the one the writer gives out, so each
    // round goes on from the round before.
    auto opened = EventWriter::open(f.feed, true, "unknown", OptimizerAlgorithm::Gepa,
                                    f.context(), std::move(carried));
    ASSERT_OK(opened);
    auto writer = std::move(opened).value();
    EXPECT_EQ(feed_edits::records_text(writer.records()),
              feed_edits::records_text(events::read_existing_records(f.feed)));
    ASSERT_OK(writer.emit("b", "again", Json{{"round", round}}));
    // Empties the writer's records too, so this is the last thing to do with a writer.
    carried = writer.take_read_back();
    EXPECT_TRUE(writer.records().empty());
    // Counts what the opening read and not the event just emitted. Round 0 finds the line of "a"
    // and hands on 1 record; round 1 finds "a" and the first "b" and hands on 2.
    EXPECT_EQ(carried.records.size(), static_cast<std::size_t>(round) + 1);
  }
  // Kept records taken out leave nothing to hand on.
  auto writer = f.open(true);
  (void)writer.take_records();
  // An offset without the records belonging to it would make the next opening skip those lines, so
  // the offset goes back to 0 and the feed is read whole.
  EXPECT_EQ(writer.take_read_back().offset, 0u);
}
