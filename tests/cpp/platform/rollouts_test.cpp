/*
 * Checks how a sensor frame turns into a rollout record, a numbered list of event records and the
 * stored texts of those events, and how the JSON readers accept or refuse written records. Most
 * tests start from one small frame, change a few fields and compare the result with literal text
 * or literal ids. The order of the steps matters: the rollout record is built first, because its
 * id goes into the id of the event records made from the same frame. The later parts reuse this
 * chain, and the last test runs the record path and the text path side by side on the same input.
 */
#include "platform/rollouts.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::rollouts {
namespace {

using sensors::SensorFrame;
using sensors::TraceDigest;

Json parse(const char* text) { return Json::parse(text); }

// Trace digest, failure, success status and metadata are left at their defaults, and tests rely on
// that: with nothing else set, the frame gives a single event record. The reward 0.5 has an exact
// binary form, so comparisons against literal JSON text hold exactly.
SensorFrame plain_frame() {
  SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = "sensor_abc";
  frame.candidate_id = "cand";
  frame.rollout_id = "r1";
  frame.example_id = "ex";
  frame.task_id = "ex";
  frame.split = "train";
  frame.evaluation_stage = "candidate_minibatch";
  frame.reward = 0.5;
  frame.status = "completed";
  frame.usage = Json::object();
  return frame;
}

// The members are positional: trace hash, event count, LLM request count, tool call count, call
// site ids. The three counts differ, so a swap shows up in the expected summary "3 events, 1 llm
// requests, and 2 tool calls".
TraceDigest digest() { return TraceDigest{"feed", 3, 1, 2, {"a", "b"}}; }

// Returns "ok" on success, so a test that looks for an error message fails on the missing text and
// never asks a successful result for its error.
template <class T>
std::string error_of(const Result<T>& read) {
  return read.ok() ? std::string("ok") : read.error().to_string();
}

// ---- RolloutRecord ----

TEST(RolloutRecord, CopiesTheFrameAndReducesTheDigest) {
  SensorFrame frame = plain_frame();
  auto record = RolloutRecord::from_sensor_frame(frame);
  EXPECT_EQ(record.schema_version, "rollout_record.v1");
  EXPECT_FALSE(record.trace_sha256);
  EXPECT_EQ(record.event_count, 0u);
  EXPECT_TRUE(record.metadata.is_object() && record.metadata.empty());
  EXPECT_FALSE(record.failure);

  // The second half fills in what the first half left out. The digest shrinks to two values in the
  // record: its hash and its event count. The LLM request count, the tool call count and the call
  // sites show up later, in the digest event.
  frame.trace_digest = digest();
  frame.failure = failures::FailurePayload::make(failures::OptimizerFailureType::Timeout, "slow",
                                                 "m", true)
                      .with_detail("b", 1)
                      .with_detail("a", Json::array());
  // Keys are given out of order at both depths, so the expected text proves that nested objects
  // are written in sorted order too, not just the outer one.
  frame.metadata = parse(R"({"z":1,"a":{"y":2,"b":3}})");
  frame.usage = parse(R"({"tokens":4})");
  record = RolloutRecord::from_sensor_frame(frame);
  EXPECT_EQ(record.trace_sha256, "feed");
  EXPECT_EQ(record.event_count, 3u);
  ASSERT_TRUE(record.failure);
  EXPECT_TRUE(*record.failure == *frame.failure);
  EXPECT_EQ(json::write_compact(record.usage), R"({"tokens":4})");
  EXPECT_EQ(json::write_compact(record.metadata), R"({"a":{"b":3,"y":2},"z":1})");
}

// The literal id pins the hashed fields, their order and the way they are joined; changing one of
// these gives existing frames new ids. Its 27 characters are the 11 of "rolloutrec_" plus 16 hex
// digits.
TEST(RolloutRecord, IdHashesCandidateFrameAndStageOnly) {
  SensorFrame frame = plain_frame();
  frame.candidate_id = "ab";
  frame.sensor_frame_id = "cd";
  frame.evaluation_stage = "eval";
  const auto record = RolloutRecord::from_sensor_frame(frame);
  EXPECT_EQ(record.rollout_record_id, "rolloutrec_729892495b8bf013");
  EXPECT_EQ(record.rollout_record_id.size(), 27u);

  // Changes the rollout id, reward, status, split and digest together. The record id has to stay
  // the same, so none of these may enter the hash.
  SensorFrame other = frame;
  other.rollout_id.reset();
  other.reward = 0.0;
  other.status = "failed";
  other.split = "test";
  other.trace_digest = digest();
  const auto same = RolloutRecord::from_sensor_frame(other);
  EXPECT_EQ(same.rollout_record_id, record.rollout_record_id);
  EXPECT_FALSE(same.rollout_id);

  // "a" with "bcd" and "ab" with "cd" both join to "abcd". The ids must still differ, so the hash
  // input has to keep the boundary between the candidate id and the frame id.
  SensorFrame shifted = frame;
  shifted.candidate_id = "a";
  shifted.sensor_frame_id = "bcd";
  EXPECT_NE(RolloutRecord::from_sensor_frame(shifted).rollout_record_id, record.rollout_record_id);
  // The same candidate and frame seen in another stage counts as a separate record.
  SensorFrame restaged = frame;
  restaged.evaluation_stage = "heldout";
  EXPECT_NE(RolloutRecord::from_sensor_frame(restaged).rollout_record_id,
            record.rollout_record_id);
}

TEST(RolloutRecord, WrittenTextReadsBackEqual) {
  SensorFrame frame = plain_frame();
  frame.trace_digest = digest();
  frame.failure = failures::FailurePayload::make(failures::OptimizerFailureType::Container,
                                                 "rollout_not_completed", "m", false)
                      .with_detail("status", "x");
  // Integer, fraction and null values inside free-form metadata have to survive the trip through
  // text, along with a failure that carries a detail.
  frame.metadata = parse(R"({"z":[1,2.5],"a":null})");
  const auto record = RolloutRecord::from_sensor_frame(frame);
  const Json written = record.to_json();
  EXPECT_EQ(written.size(), 16u);
  const std::string text = json::write_compact(written);
  // The first 20 characters show that the object form is written in key order: candidate_id comes
  // first, although the schema version leads the declared order that the array form uses.
  EXPECT_EQ(text.substr(0, 20), R"({"candidate_id":"can)");
  auto back = RolloutRecord::from_json_text(text);
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_TRUE(*back == record);
  EXPECT_EQ(json::write_compact(back->metadata), R"({"a":null,"z":[1,2.5]})");

  // Absent optional values are written as null, never left out.
  const Json bare = RolloutRecord::from_sensor_frame(SensorFrame{}).to_json();
  EXPECT_TRUE(bare["rollout_id"].is_null());
  EXPECT_TRUE(bare["trace_sha256"].is_null());
  EXPECT_TRUE(bare["failure"].is_null());
  // Metadata is the exception among these: a default frame still gives an object here, not null.
  EXPECT_TRUE(bare["metadata"].is_object());
}

TEST(RolloutRecord, ReaderObjectForm) {
  // Eleven of the sixteen members. The other five (rollout id, trace hash, usage, failure,
  // metadata) may be absent. The braces are left off so that a case can append a member before
  // closing the object.
  const std::string all_required =
      R"("schema_version":"v","rollout_record_id":"id","candidate_id":"c","sensor_frame_id":"f",)"
      R"("example_id":"e","task_id":"t","split":"s","evaluation_stage":"g","status":"ok",)"
      R"("reward":1,"event_count":0)";
  // An unknown key with a nested value is skipped without an error. The integer reward 1 is read
  // as 1.0, absent usage becomes null, and absent metadata becomes an empty object.
  auto minimal = RolloutRecord::from_json_text("{" + all_required + R"(,"extra":{"a":[null]}})");
  ASSERT_TRUE(minimal.ok()) << error_of(minimal);
  EXPECT_EQ(minimal->reward, 1.0);
  EXPECT_TRUE(minimal->usage.is_null());
  EXPECT_FALSE(minimal->failure || minimal->rollout_id || minimal->trace_sha256);
  EXPECT_TRUE(minimal->metadata.is_object() && minimal->metadata.empty());

  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Several cases look alike but differ in result. When many members are missing, the one named
  // comes first in declared order, hence schema_version. Metadata may be absent but not null. A
  // second object after the first is refused, so the reader has to consume the whole text.
  const Case cases[] = {
      {"repeated status", "{" + all_required + R"(,"status":"again"})",
       "duplicate field `status`"},
      {"no reward", R"({"schema_version":"v","rollout_record_id":"id","candidate_id":"c",)"
                    R"("sensor_frame_id":"f","example_id":"e","task_id":"t","split":"s",)"
                    R"("evaluation_stage":"g","status":"ok","event_count":0})",
       "missing field `reward`"},
      {"first missing in declared order", R"({"rollout_record_id":"id","event_count":0})",
       "missing field `schema_version`"},
      {"metadata null", "{" + all_required + R"(,"metadata":null})",
       "invalid type: null, expected a map"},
      {"text at top level", R"("record")",
       "invalid type: string \"record\", expected struct RolloutRecord"},
      {"number at top level", "12", "expected struct RolloutRecord"},
      {"trailing value", "{" + all_required + "} {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(RolloutRecord::from_json_text(c.text));
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    // The error must also carry a position. The line is 1 because none of these texts contains a
    // line break.
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << c.name << ": " << error;
  }

  // Counts must be non-negative integers.
  Json value = parse(("{" + all_required + "}").c_str());
  for (const char* count : {"-1", "1.5", "\"1\""}) {
    // Replaces one member of an otherwise valid object, so a refusal can only come from the count.
    // A number in quotes is not converted.
    value["event_count"] = parse(count);
    EXPECT_FALSE(RolloutRecord::from_json_text(json::write_compact(value)).ok()) << count;
  }
}

// Thirteen elements is the shortest array accepted. The order is the declared one: rollout id at
// index 2, reward at 10, trace hash at 11, event count at 12. The three left out at the end are
// usage, failure and metadata, which take the same defaults as in the object form.
TEST(RolloutRecord, ReaderArrayForm) {
  const Json thirteen =
      parse(R"(["v","id",null,"c","f","e","t","s","g","ok",0.5,null,7])");
  auto read = RolloutRecord::from_json_text(json::write_compact(thirteen));
  ASSERT_TRUE(read.ok()) << error_of(read);
  EXPECT_EQ(read->event_count, 7u);
  EXPECT_TRUE(read->usage.is_null());
  EXPECT_FALSE(read->failure);
  EXPECT_TRUE(read->metadata.is_object() && read->metadata.empty());

  struct Case {
    std::size_t length;
    const char* error;
  };
  // The reported length is the index of the first required element that is not there. With 12
  // elements that is the event count at index 12. With 2 elements, index 2 is the optional rollout
  // id and is passed over, so the error falls on index 3 and says 3, not 2.
  const Case cases[] = {
      {12, "invalid length 12, expected struct RolloutRecord with 16 elements"},
      {2, "invalid length 3, expected struct RolloutRecord with 16 elements"},
  };
  for (const auto& c : cases) {
    Json shorter = Json::array();
    for (std::size_t i = 0; i < c.length; ++i) shorter.push_back(thirteen[i]);
    const std::string error = error_of(RolloutRecord::from_json_text(json::write_compact(shorter)));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Adds usage, failure and metadata, which would complete the sixteen, and then a seventeenth
  // element. The surplus element has to make the read fail.
  Json longer = thirteen;
  for (const char* element : {"{}", "null", "{}", "1"}) longer.push_back(parse(element));
  EXPECT_FALSE(RolloutRecord::from_json_text(json::write_compact(longer)).ok());
}

// ---- RolloutEventRecord ----

std::vector<std::string> event_types(const std::vector<RolloutEventRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.event_type);
  return out;
}

// Derives the rollout record from the same frame, so the ids in the events match those a test gets
// by calling RolloutRecord::from_sensor_frame itself.
std::vector<RolloutEventRecord> events_of(const SensorFrame& frame) {
  return RolloutEventRecord::from_sensor_frame(frame, RolloutRecord::from_sensor_frame(frame));
}

TEST(RolloutEventRecord, BareFrameYieldsOnlyTheObservedRecord) {
  SensorFrame frame = plain_frame();
  // Clears the rollout id to show that the payload keeps the key with a null value. Failure and
  // success status, unset in this frame, are written as null as well.
  frame.rollout_id.reset();
  const auto records = events_of(frame);
  ASSERT_EQ(records.size(), 1u);
  const auto& observed = records[0];
  EXPECT_EQ(observed.schema_version, "rollout_event_record.v1");
  EXPECT_EQ(observed.sequence_number, 1u);
  EXPECT_EQ(observed.event_type, "rollout_observed");
  EXPECT_EQ(observed.kind, "rollout_observed");
  EXPECT_FALSE(observed.trace_ref);
  // The summary prints the reward with six decimals, while the payload below keeps the number
  // itself and writes 0.5.
  EXPECT_EQ(observed.summary,
            "rollout candidate_minibatch for ex completed with status completed and reward 0.500000");
  EXPECT_EQ(json::write_compact(observed.payload),
            R"({"candidate_id":"cand","evaluation_stage":"candidate_minibatch","example_id":"ex",)"
            R"("failure":null,"reward":0.5,"rollout_id":null,"sensor_frame_id":"sensor_abc",)"
            R"("split":"train","status":"completed","success_status":null,"task_id":"ex"})");
  EXPECT_EQ(observed.payload, observed.event);
  // The id is made from the rollout record id, the sequence number as text and the event type. Its
  // 26 characters are the 10 of "rolloutev_" plus 16 hex digits.
  EXPECT_EQ(observed.rollout_event_id,
            stable_id("rolloutev", {RolloutRecord::from_sensor_frame(frame).rollout_record_id, "1",
                                    "rollout_observed"}));
  EXPECT_EQ(observed.rollout_event_id.size(), 26u);
}

// The digest alone adds one record, without a trace record before it. Its hash also becomes the
// trace reference of the observed record, which therefore depends on the digest even though its
// own payload does not show it.
TEST(RolloutEventRecord, DigestWithoutTraceValueYieldsTwoRecords) {
  SensorFrame frame = plain_frame();
  frame.trace_digest = digest();
  const auto records = events_of(frame);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].sequence_number, 2u);
  EXPECT_EQ(records[1].event_type, "trace_digest_observed");
  EXPECT_EQ(records[1].kind, "trace_digest");
  EXPECT_EQ(records[1].summary, "trace digest has 3 events, 1 llm requests, and 2 tool calls");
  EXPECT_EQ(json::write_compact(records[1].payload),
            R"({"call_site_ids":["a","b"],"event_count":3,"llm_request_count":1,)"
            R"("tool_call_count":2,"trace_sha256":"feed"})");
  EXPECT_EQ(records[1].payload, records[1].event);
  for (const auto& record : records) EXPECT_EQ(record.trace_ref, "trace_sha256:feed");
}

// The nine records are the observed one, the whole trace, three history elements, two tool calls,
// the stats and finally the digest. The digest closes the list even though its reference already
// stands on the first record. The bare number 7 is not dropped: it becomes a plain trace_event.
TEST(RolloutEventRecord, FullTraceYieldsEveryStepInOrder) {
  SensorFrame frame = plain_frame();
  frame.trace_digest = digest();
  frame.metadata["rollout_trace"] = parse(R"({
      "event_history":[{"kind":"llm_call"},{"type":"tool"},7],
      "tool_calls":[{"name":"grep"},{"name":"grep"}],
      "substitution_stats":{"attempted":1}})");
  const auto records = events_of(frame);
  EXPECT_EQ(event_types(records),
            (std::vector<std::string>{"rollout_observed", "trace", "llm_call", "tool",
                                      "trace_event", "tool_call", "tool_call",
                                      "substitution_stats", "trace_digest_observed"}));
  // The two grep calls are identical on purpose. A set as large as the list proves that equal
  // content still gets distinct ids.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].sequence_number, i + 1);
    EXPECT_EQ(records[i].rollout_record_id, records[0].rollout_record_id);
    EXPECT_EQ(records[i].trace_ref, "trace_sha256:feed");
    ids.insert(records[i].rollout_event_id);
  }
  EXPECT_EQ(ids.size(), records.size());

  // The payload is the trace value exactly as the metadata holds it. The event is an object around
  // it that adds the kind and the trace reference.
  const auto& trace = records[1];
  EXPECT_EQ(trace.summary, "rollout trace payload captured for cand on ex");
  EXPECT_EQ(trace.payload, frame.metadata["rollout_trace"]);
  EXPECT_EQ(json::write_compact(trace.event["trace_ref"]), R"("trace_sha256:feed")");
  EXPECT_EQ(trace.event["kind"], "trace");

  // For a history element the two values swap roles: the event is the bare element, and the
  // payload wraps it with its index. The event type comes from the element ("llm_call"), while the
  // kind stays "trace_event".
  const auto& event = records[2];
  EXPECT_EQ(event.kind, "trace_event");
  EXPECT_EQ(json::write_compact(event.payload), R"({"event":{"kind":"llm_call"},"index":0})");
  EXPECT_EQ(json::write_compact(event.event), R"({"kind":"llm_call"})");
  // List elements add their index as a fourth part of the id. This is the third history element:
  // sequence number 5, index 2.
  EXPECT_EQ(records[4].rollout_event_id,
            stable_id("rolloutev", {records[0].rollout_record_id, "5", "trace_event", "2"}));

  // The index counts within the element's own list, so the second tool call has index 1 although
  // it is the seventh record.
  const auto& tool = records[6];
  EXPECT_EQ(json::write_compact(tool.payload), R"({"index":1,"tool_call":{"name":"grep"}})");
  EXPECT_EQ(tool.rollout_event_id,
            stable_id("rolloutev", {records[0].rollout_record_id, "7", "tool_call", "1"}));

  const auto& stats = records[7];
  EXPECT_EQ(stats.summary, "rollout substitution stats captured");
  EXPECT_EQ(json::write_compact(stats.payload), R"({"attempted":1})");
  EXPECT_EQ(json::write_compact(stats.event),
            R"({"kind":"substitution_stats","payload":{"attempted":1}})");
}

// A trace record appears whenever the key is present, even with a null value. Further steps need
// an object with the right members: a string that happens to spell "event_history" gives none. A
// history that is not an array is passed over without stopping the tool calls, and null stats
// still count as stats.
TEST(RolloutEventRecord, OddTraceValues) {
  struct Case {
    const char* name;
    const char* trace;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"null", "null", {"rollout_observed", "trace"}},
      {"number", "4", {"rollout_observed", "trace"}},
      {"string", R"("event_history")", {"rollout_observed", "trace"}},
      {"history as object", R"({"event_history":{"a":1},"tool_calls":[{}]})",
       {"rollout_observed", "trace", "tool_call"}},
      {"null stats", R"({"substitution_stats":null})",
       {"rollout_observed", "trace", "substitution_stats"}},
  };
  for (const auto& c : cases) {
    SensorFrame frame = plain_frame();
    frame.metadata["rollout_trace"] = parse(c.trace);
    const auto records = events_of(frame);
    EXPECT_EQ(event_types(records), c.types) << c.name;
    EXPECT_EQ(json::write_compact(records[1].payload), json::write_compact(parse(c.trace)))
        << c.name;
  }
  SensorFrame frame = plain_frame();
  frame.metadata["rollout_trace"] = parse(R"({"substitution_stats":null})");
  EXPECT_TRUE(events_of(frame)[2].payload.is_null());
  frame.metadata["rollout_trace"] = parse(R"({"event_history":{},"tool_calls":[{}]})");
  // A history that was passed over leaves no gap in the numbering: the tool call follows the trace
  // record directly, as number 3.
  EXPECT_EQ(events_of(frame)[2].sequence_number, 3u);
}

TEST(RolloutEventRecord, TraceEventTextRule) {
  struct Case {
    const char* element;
    const char* event_type;
    const char* summary;
  };
  // The first key present decides, even if its value is unusable. An empty or null kind therefore
  // hides a good type, and the event type falls back to "trace_event". Summaries work the same way
  // over summary, message and name: with summary 3 and message "m", the default text is used, not
  // "m". Usable text is trimmed at both ends.
  const Case cases[] = {
      {R"({"kind":" llm_call "})", "llm_call", "rollout trace event captured"},
      {R"({"kind":"","type":"tool"})", "trace_event", "rollout trace event captured"},
      {R"({"type":"tool"})", "tool", "rollout trace event captured"},
      {R"({"kind":null,"type":"tool"})", "trace_event", "rollout trace event captured"},
      {"7", "trace_event", "rollout trace event captured"},
      {R"({"summary":" s ","message":"m"})", "trace_event", "s"},
      {R"({"summary":3,"message":"m"})", "trace_event", "rollout trace event captured"},
      {R"({"message":"m","name":"n"})", "trace_event", "m"},
      {R"({"name":"n"})", "trace_event", "n"},
  };
  for (const auto& c : cases) {
    SensorFrame frame = plain_frame();
    frame.metadata["rollout_trace"] = Json{{"event_history", Json::array({parse(c.element)})}};
    const auto records = events_of(frame);
    // The observed and trace records come first, so the single element under test is at index 2.
    // The size is asserted before that index is used.
    ASSERT_EQ(records.size(), 3u) << c.element;
    EXPECT_EQ(records[2].event_type, c.event_type) << c.element;
    EXPECT_EQ(records[2].summary, c.summary) << c.element;
  }
}

// Each "é" takes two bytes in UTF-8, so 300 of them are 600 bytes. The limit of 240 counts
// characters and leaves 480 bytes; a limit in bytes would keep 120 characters and could split one
// in other texts.
TEST(RolloutEventRecord, LongSummariesAreCutByCharacters) {
  std::string long_summary;
  for (int i = 0; i < 300; ++i) long_summary += "é";
  SensorFrame frame = plain_frame();
  frame.metadata["rollout_trace"] =
      Json{{"event_history", Json::array({Json{{"summary", long_summary}}})}};
  const auto summary = events_of(frame)[2].summary;
  EXPECT_EQ(text::char_count(summary), 240u);
  EXPECT_EQ(summary.size(), 480u);
  EXPECT_TRUE(text::is_valid_utf8(summary));
}

TEST(RolloutEventRecord, ToolCallSummaries) {
  struct Case {
    const char* element;
    const char* summary;
  };
  // The name may come from name, tool_name or a nested function object, and "tool" is used when
  // none serves. A name that is present but blank or not text hides tool_name: 7 with tool_name
  // "x" gives "tool". In the same way a blank id hides tool_call_id "c", and the parentheses are
  // then left out.
  const Case cases[] = {
      {R"({"function":{"name":"search"},"tool_call_id":"c1"})", "tool call search (c1) captured"},
      {R"({"name":"   ","id":"x"})", "tool call tool (x) captured"},
      {R"({"name":7,"tool_name":"x"})", "tool call tool captured"},
      {R"({"tool_name":" t ","id":" ","tool_call_id":"c"})", "tool call t captured"},
      {R"({"function":"f"})", "tool call tool captured"},
      {R"("bare")", "tool call tool captured"},
  };
  for (const auto& c : cases) {
    SensorFrame frame = plain_frame();
    frame.metadata["rollout_trace"] = Json{{"tool_calls", Json::array({parse(c.element)})}};
    const auto records = events_of(frame);
    ASSERT_EQ(records.size(), 3u) << c.element;
    EXPECT_EQ(records[2].event_type, "tool_call");
    EXPECT_EQ(records[2].summary, c.summary) << c.element;
  }
}

TEST(RolloutEventRecord, RewardsInTheObservedRecord) {
  SensorFrame frame = plain_frame();
  frame.reward = 1.0;
  auto observed = events_of(frame)[0];
  EXPECT_NE(observed.summary.find("reward 1.000000"), std::string::npos);
  // A whole reward must stay a floating-point number in the payload and not turn into the integer
  // 1.
  EXPECT_TRUE(observed.payload["reward"].is_number_float());
  // JSON has no form for NaN or infinity. Both must already be null in the built values, in the
  // payload and in the event alike, not just once they are written.
  for (double reward : {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
    frame.reward = reward;
    observed = events_of(frame)[0];
    EXPECT_TRUE(observed.payload["reward"].is_null());
    EXPECT_TRUE(observed.event["reward"].is_null());
  }
}

TEST(RolloutEventRecord, IdsAreStableAndFollowTheRolloutRecord) {
  SensorFrame frame = plain_frame();
  frame.trace_digest = digest();
  // Two equal tool calls again, which land at indexes 2 and 3 after the observed and trace
  // records.
  frame.metadata["rollout_trace"] = parse(R"({"tool_calls":[{"name":"a"},{"name":"a"}]})");
  const auto rollout_record = RolloutRecord::from_sensor_frame(frame);
  const auto first = RolloutEventRecord::from_sensor_frame(frame, rollout_record);
  EXPECT_EQ(first, RolloutEventRecord::from_sensor_frame(frame, rollout_record));
  EXPECT_NE(first[2].rollout_event_id, first[3].rollout_event_id);

  // Only the id of the rollout record changes, while the frame stays the same. All event ids must
  // follow it, so events belong to the record passed in and not to one derived again from the
  // frame.
  RolloutRecord renamed = rollout_record;
  renamed.rollout_record_id = "rolloutrec_other";
  const auto second = RolloutEventRecord::from_sensor_frame(frame, renamed);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_NE(second[i].rollout_event_id, first[i].rollout_event_id);
    EXPECT_EQ(second[i].rollout_record_id, "rolloutrec_other");
  }

  // The bundled call must give the same record and events as the two separate calls above.
  const auto bundle = SensorRolloutRecords::from_sensor_frame(frame);
  EXPECT_EQ(bundle.rollout_record, rollout_record);
  EXPECT_EQ(bundle.event_records, first);
}

TEST(RolloutEventRecord, WrittenTextReadsBackEqual) {
  SensorFrame frame = plain_frame();
  frame.trace_digest = digest();
  // Covers a history element with an unknown key and a null stats payload, so free-form and null
  // values both pass through the writer and the reader.
  frame.metadata["rollout_trace"] =
      parse(R"({"event_history":[{"kind":"k","x":[1,2.0]}],"substitution_stats":null})");
  for (const auto& record : events_of(frame)) {
    const Json written = record.to_json();
    EXPECT_EQ(written.size(), 12u);
    auto back = RolloutEventRecord::from_json_text(json::write_compact(written));
    ASSERT_TRUE(back.ok()) << error_of(back);
    EXPECT_EQ(*back, record);
  }
}

TEST(RolloutEventRecord, Reader) {
  // Seven members that must be present. Summary and event are required as well and are added by
  // the cases; kind, payload and trace reference may be absent.
  const std::string head =
      R"("schema_version":"v","rollout_event_id":"id","rollout_record_id":"rr",)"
      R"("candidate_id":"c","sensor_frame_id":"f","sequence_number":1,"event_type":"t")";
  // A null event is accepted because the key is present. Leaving the key out is an error, as the
  // first case below shows. An absent kind is read as empty text, while a null kind is refused.
  auto minimal =
      RolloutEventRecord::from_json_text("{" + head + R"(,"summary":"s","event":null,"x":{}})");
  ASSERT_TRUE(minimal.ok()) << error_of(minimal);
  EXPECT_EQ(minimal->kind, "");
  EXPECT_TRUE(minimal->payload.is_null());
  EXPECT_FALSE(minimal->trace_ref);
  EXPECT_TRUE(minimal->event.is_null());

  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The array order after the event type is kind, summary, payload, trace reference, event. Seven
  // elements report length 8 because kind at index 7 has a default and summary at index 8 is the
  // first required one missing. The lone negative sequence number is reported for its value, not
  // for the absent members, so values are checked while reading.
  const Case cases[] = {
      {"no event", "{" + head + R"(,"summary":"s"})", "missing field `event`"},
      {"no summary nor event", "{" + head + "}", "missing field `summary`"},
      {"repeated kind", "{" + head + R"(,"kind":"a","summary":"s","event":1,"kind":"b"})",
       "duplicate field `kind`"},
      {"kind null", "{" + head + R"(,"kind":null,"summary":"s","event":1})",
       "invalid type: null"},
      {"negative sequence", R"({"sequence_number":-1})", "invalid value: integer `-1`"},
      {"top-level string", R"("x")", "expected struct RolloutEventRecord"},
      {"eleven elements", R"(["v","id","rr","c","f",1,"t","k","s",null,null])",
       "invalid length 11, expected struct RolloutEventRecord with 12 elements"},
      {"seven elements", R"(["v","id","rr","c","f",1,"t"])",
       "invalid length 8, expected struct RolloutEventRecord with 12 elements"},
      {"thirteen elements", R"(["v","id","rr","c","f",1,"t","k","s",null,null,{},0])",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(RolloutEventRecord::from_json_text(c.text));
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }

  auto twelve =
      RolloutEventRecord::from_json_text(R"(["v","id","rr","c","f",2,"t","k","s",null,"ref",{}])");
  ASSERT_TRUE(twelve.ok()) << error_of(twelve);
  EXPECT_EQ(twelve->sequence_number, 2u);
  EXPECT_EQ(twelve->trace_ref, "ref");
  // The prefix of the valid head is kept up to the sequence number, and a bad number is put in its
  // place. "1e2" is a whole value, yet it is refused because of the way it is written.
  for (const char* number : {"1.5", "1e2", "-1"}) {
    const std::string text = "{" + head.substr(0, head.find("\"sequence_number\"")) +
                             "\"sequence_number\":" + number + R"(,"event_type":"t","summary":"s","event":1})";
    EXPECT_FALSE(RolloutEventRecord::from_json_text(text).ok()) << number;
  }
}

// The stored texts of a frame's events are written straight from the frame:
// each must be the compact text of the value the record path builds, and the
// records must agree on every other member.
TEST(RolloutEventText, TextsAreThoseOfTheRecordValues) {
  // Each change is applied to a fresh plain frame, so cases do not influence one another.
  struct Case {
    const char* name;
    std::function<void(SensorFrame&)> change;
  };
  const Case cases[] = {
      {"bare frame", [](SensorFrame& frame) { frame.rollout_id.reset(); }},
      {"digest without trace", [](SensorFrame& frame) { frame.trace_digest = digest(); }},
      {"digest without call sites",
       [](SensorFrame& frame) { frame.trace_digest = TraceDigest{"f", 0, 0, 0, {}}; }},
      {"full trace",
       [](SensorFrame& frame) {
         // Mixes an integer, 2.0 and negative zero with a null history element and a bare text as
         // tool call. Number formatting and the wrapping of odd elements must come out the same on
         // both paths.
         frame.trace_digest = digest();
         frame.metadata["rollout_trace"] = parse(R"({
             "event_history":[{"kind":"llm_call","x":[1,2.0,-0.0]},{"type":"tool"},7,null],
             "tool_calls":[{"name":"grep","id":"c1"},"bare",{"function":{"name":"f"}}],
             "substitution_stats":{"attempted":1,"ratio":0.25}})");
       }},
      {"null trace", [](SensorFrame& frame) { frame.metadata["rollout_trace"] = nullptr; }},
      {"trace as text",
       [](SensorFrame& frame) { frame.metadata["rollout_trace"] = "event_history"; }},
      {"null stats",
       [](SensorFrame& frame) {
         frame.metadata["rollout_trace"] = parse(R"({"substitution_stats":null})");
       }},
      {"metadata not an object", [](SensorFrame& frame) { frame.metadata = Json::array({1}); }},
      {"failure and success status",
       [](SensorFrame& frame) {
         // The quotes and the line break in the message have to be escaped, and the detail adds a
         // nested number.
         frame.failure = failures::FailurePayload::make(failures::OptimizerFailureType::Timeout,
                                                        "slow", "took \"too\" long\n", true)
                             .with_detail("seconds", 1.5);
         frame.success_status = "partial";
       }},
      {"reward not finite",
       [](SensorFrame& frame) { frame.reward = std::numeric_limits<double>::quiet_NaN(); }},
      {"reward infinite",
       [](SensorFrame& frame) { frame.reward = -std::numeric_limits<double>::infinity(); }},
      {"whole reward", [](SensorFrame& frame) { frame.reward = 1.0; }},
      {"tiny reward", [](SensorFrame& frame) { frame.reward = 1.25e-9; }},
      {"texts to escape",
       [](SensorFrame& frame) {
         // Covers what a JSON string must escape: a quote, a backslash and control characters. The
         // byte 0xff cannot occur in valid UTF-8, so the case also requires both paths to treat
         // broken text alike. The empty call site id must still appear in its list.
         frame.candidate_id = "c\"1\\\x01";
         frame.example_id = "é\xff";
         frame.trace_digest = TraceDigest{"s\t", 1, 2, 3, {"a\"", ""}};
         frame.metadata["rollout_trace"] =
             Json{{"event_history", Json::array({Json{{"summary", "\x1f"}}})}};
       }},
  };
  for (const auto& c : cases) {
    SensorFrame frame = plain_frame();
    c.change(frame);
    // Both paths receive the same rollout record, so a difference can only arise in the event
    // step.
    const auto rollout_record = RolloutRecord::from_sensor_frame(frame);
    const auto records = RolloutEventRecord::from_sensor_frame(frame, rollout_record);
    const auto texts = RolloutEventText::from_sensor_frame(frame, rollout_record);
    // Stops the test on unequal sizes, because the loop below uses one index for both lists.
    ASSERT_EQ(texts.size(), records.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(texts[i].payload, json::write_compact(records[i].payload)) << c.name << " " << i;
      EXPECT_EQ(texts[i].event, json::write_compact(records[i].event)) << c.name << " " << i;
      // The text form keeps payload and event as strings and leaves those two members null in its
      // record. Clearing them in a copy lets a single comparison cover the remaining members.
      RolloutEventRecord rest = records[i];
      rest.payload = nullptr;
      rest.event = nullptr;
      EXPECT_EQ(texts[i].record, rest) << c.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace quarn_optimizer_platform::rollouts
