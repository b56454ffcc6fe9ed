/*
 * Pins how optimizer events are built, written as one JSON line and read back, and how proposer
 * text chunks are pulled out of protocol messages and responses. Most tests parse a JSON literal,
 * hand it to the function under test and compare the compact text of the result, so key order and
 * escaping are fixed along with the values. The first builder test spells out a whole line; a
 * later one holds the writer that takes ready-made fields text to the line of the built event, and
 * the reader tests feed such lines back. The tests share only the two helpers and no state.
 */
#include "platform/observability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/json_reader.hpp"

namespace {

using namespace quarn_optimizer_platform;
using namespace quarn_optimizer_platform::observability;

// The result is unwrapped without a check, so callers must pass well-formed JSON.
Json parse_text(std::string_view text) { return json_reader::parse_json(text).value(); }

// Sequence number, timestamp, run id and algorithm are fixed here, so an expected text varies only
// with the type, message and fields.
OptimizerEvent build(std::string type, std::string message, std::string_view fields) {
  return OptimizerEvent::from_gepa_stream(1, std::move(type), std::move(message),
                                          "2024-01-01T00:00:00Z", parse_text(fields), "r0",
                                          OptimizerAlgorithm::Gepa);
}

// The fields carry run id "r1" while the event is built with "r0": the top-level run_id comes from
// the argument, and the fields' own value survives only inside delta and raw. The outer keys
// follow a fixed order that is not alphabetical, while the keys inside delta and raw are sorted.
TEST(OptimizerEventBuilder, RunStartedLine) {
  const auto event = build("gepa.run.started", "GEPA run started", R"({"generation":0,"run_id":"r1"})");
  EXPECT_EQ(write_optimizer_event(event),
            R"({"schema_version":"optimizer_event.v1","type":"gepa.run.started","sequence_number":1,)"
            R"("run_id":"r0","algorithm_id":"gepa","slot":"optimizer_run",)"
            R"("created_at":"2024-01-01T00:00:00Z","item":null,)"
            R"("delta":{"generation":0,"message":"GEPA run started","run_id":"r1"},"error":null,)"
            R"("raw":{"event_type":"gepa.run.started","fields":{"generation":0,"run_id":"r1"},)"
            R"("message":"GEPA run started","schema_version":"event_stream_record.v1"}})");
}

TEST(OptimizerEventBuilder, DeltaRules) {
  struct Case {
    const char* name;
    const char* type;
    const char* message;
    const char* fields;
    const char* delta;
  };
  // The message is added to the delta only when it is not empty and the fields have no "message"
  // of their own; null fields count as an empty object, and with an empty message an array or
  // number gives {}. The type "proposer.delta" must match exactly, case and blanks included, to
  // take the other path, which ignores the message, turns a blank channel into "content" and fills
  // in a missing text.
  const Case cases[] = {
      {"own message kept", "x", "title", R"({"message":"own"})", R"({"message":"own"})"},
      {"null fields", "x", "title", "null", R"({"message":"title"})"},
      {"array fields", "x", "", "[1]", "{}"},
      {"number fields", "x", "", "5", "{}"},
      {"empty message", "x", "", R"({"a":1})", R"({"a":1})"},
      {"proposer delta", "proposer.delta", "ignored", R"({"channel":"  ","generation":2,"text":"x"})",
       R"({"channel":"content","generation":2,"text":"x"})"},
      {"proposer delta null", "proposer.delta", "", "null", R"({"channel":"content","text":""})"},
      {"case differs", "Proposer.delta", "", R"({"channel":"  ","text":"x"})",
       R"({"channel":"  ","text":"x"})"},
      {"trailing blank", "proposer.delta ", "", R"({"zz":1})", R"({"zz":1})"},
  };
  for (const auto& c : cases) {
    const auto event = build(c.type, c.message, c.fields);
    EXPECT_EQ(json::write_compact(event.delta), c.delta) << c.name;
    // raw keeps the fields as they came in, even where the delta was normalised: the "proposer
    // delta" row has channel "content" in its delta but still "  " here.
    EXPECT_EQ(json::write_compact(event.raw["fields"]), json::write_compact(parse_text(c.fields)))
        << c.name;
    EXPECT_EQ(event.raw["message"], c.message) << c.name;
    // The four keys are event_type, fields, message and schema_version.
    EXPECT_EQ(event.raw.size(), 4u) << c.name;
  }
}

// The line written from the fields' text is the line of the built event,
// wherever "message" falls among the keys and whatever the texts hold.
TEST(OptimizerEventBuilder, LineFromFieldsTextMatchesTheBuiltEvent) {
  struct Case {
    const char* type;
    const char* message;
    Json fields;
  };
  // Braces, commas and quotes inside strings, plus an inner "message" key, must not be taken for
  // top-level structure when the message is placed by looking at the fields' text.
  const Json nested{{"a,b", Json::array({"}", "{", ",\"", Json::object()})},
                    {"q", Json{{"message", "inner"}, {"x", "\\\""}}}};
  // The key sets put the insertion point everywhere it can fall: {} needs no comma, {"z":1} puts
  // the message first, {"a":1} puts it last, and {"a":1,"z":2} must become
  // {"a":1,"message":"title","z":2}. Near misses test the ordering: "messag" and "Message" sort
  // before "message", while "messagf", "message_id" and the accented key sort after it. For the
  // invalid UTF-8 byte and NAN only agreement between the two writers is required here, not a
  // particular output.
  const Case cases[] = {
      {"x", "title", Json::object()},
      {"x", "", Json::object()},
      {"x", "title", nullptr},
      {"x", "title", Json::array({1, 2})},
      {"x", "", Json::array({1, 2})},
      {"x", "title", "text"},
      {"x", "title", Json{{"a", 1}}},
      {"x", "title", Json{{"z", 1}}},
      {"x", "title", Json{{"a", 1}, {"z", 2}}},
      {"x", "title", Json{{"a", 1}, {"b", nested}, {"messagf", 2}, {"n", nested}}},
      {"x", "title", Json{{"messag", 1}, {"message_id", 2}, {"messages", 3}}},
      {"x", "title", Json{{"Message", 1}, {"m\u00e9ssage", 2}}},
      {"x", "title", Json{{"message", "own"}, {"z", 1}}},
      {"x", "title", Json{{"message", nullptr}}},
      {"x", "\"quoted\" \\ \n \u00e9 \x01", Json{{"a", "\xff bad"}, {"z", NAN}}},
      {"x", "title", Json{{"a", nested}, {"run_id", "r9"}}},
      {"proposer.delta", "ignored", Json{{"channel", "  "}, {"generation", 2}, {"text", "x"}}},
      {"proposer.delta", "", nullptr},
  };
  for (const auto& c : cases) {
    // The text must be the compact form of the same value, because the writer receives both and
    // its line has to agree with an event built from the value alone.
    const std::string fields_text = json::write_compact(c.fields);
    for (const auto algorithm : {OptimizerAlgorithm::Gepa, OptimizerAlgorithm::GoEx}) {
      const auto event = OptimizerEvent::from_gepa_stream(
          7, c.type, c.message, "2024-01-01T00:00:00.5Z", c.fields, "run \"r\"", algorithm);
      EXPECT_EQ(write_gepa_stream_optimizer_event(7, c.type, c.message, "2024-01-01T00:00:00.5Z",
                                                  c.fields, fields_text, "run \"r\"", algorithm),
                write_optimizer_event(event))
          << fields_text << " / " << c.message;
    }
  }
}

TEST(OptimizerEventReader, RoundTripAndDefaults) {
  const auto event = build("a", "m", R"({"k":[1,2]})");
  const std::string line = write_optimizer_event(event);
  auto back = read_optimizer_event(line);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Comparing the rewritten line covers every written key at once, including the nested raw
  // object.
  EXPECT_EQ(write_optimizer_event(*back), line);

  // "algorithm" is accepted in place of "algorithm_id", a null sequence number reads as absent,
  // and the "lane" key does not disturb the default slot.
  auto minimal = read_optimizer_event(
      R"({"created_at":"t","run_id":"r","type":"x","schema_version":"s","algorithm":"go-ex",)"
      R"("sequence_number":null,"lane":"run"})");
  ASSERT_TRUE(minimal.ok()) << minimal.error().to_string();
  EXPECT_EQ(minimal->slot, "optimizer_run");
  EXPECT_EQ(minimal->algorithm_id, OptimizerAlgorithm::GoEx);
  EXPECT_FALSE(minimal->sequence_number.has_value());
  EXPECT_TRUE(minimal->raw.is_null());
  EXPECT_TRUE(minimal->delta.is_object() && minimal->delta.empty());
  // An absent sequence number leaves its key out altogether, unlike item and error, which are
  // written as null.
  EXPECT_EQ(write_optimizer_event(*minimal).find("sequence_number"), std::string::npos);
  EXPECT_EQ(to_json(*minimal).count("sequence_number"), 0u);

  auto with_item = read_optimizer_event(
      R"({"schema_version":"s","type":"x","run_id":"r","algorithm_id":"gepa","created_at":"t",)"
      R"("item":{"type":"frontier_cell","id":"c1","extra":1},"error":{"e":1}})");
  ASSERT_TRUE(with_item.ok()) << with_item.error().to_string();
  ASSERT_TRUE(with_item->item.has_value());
  EXPECT_EQ(with_item->item->type, OptimizerItemType::FrontierCell);
  // The item is rewritten with a fixed set of keys: "extra" is dropped, and the missing status and
  // raw appear as null. The error object passes through unchanged, and the missing delta becomes
  // {}.
  EXPECT_NE(write_optimizer_event(*with_item).find(
                R"("item":{"type":"frontier_cell","id":"c1","status":null,"raw":null},"delta":{},"error":{"e":1})"),
            std::string::npos);
}

TEST(OptimizerEventReader, RefusesBadLines) {
  // Holds the required keys except the algorithm, so a row closing it at once fails for that
  // reason alone.
  const std::string base = R"("schema_version":"s","type":"x","run_id":"r","created_at":"t")";
  struct Case {
    const char* name;
    std::string line;
    const char* named;
  };
  // When several keys are missing, the error names the first in a set order: run_id, then the
  // algorithm, then created_at. A line with only schema_version and type lacks all three and must
  // name run_id. Defaults for slot and delta apply to missing keys only, so an explicit null is
  // refused, though it is accepted for sequence_number.
  const Case cases[] = {
      {"no algorithm", "{" + base + "}", "algorithm_id"},
      {"both algorithm names", "{" + base + R"(,"algorithm":"gepa","algorithm_id":"gepa"})",
       "algorithm_id"},
      {"unknown algorithm", "{" + base + R"(,"algorithm_id":"GEPA"})", "GEPA"},
      {"run id missing first",
       R"({"schema_version":"s","type":"x"})", "run_id"},
      {"algorithm named before created_at",
       R"({"schema_version":"s","type":"x","run_id":"r"})", "algorithm_id"},
      {"created_at missing",
       R"({"schema_version":"s","type":"x","run_id":"r","algorithm_id":"gepa"})", "created_at"},
      {"repeated key", "{" + base + R"(,"algorithm_id":"gepa","type":"y"})", "type"},
      {"text sequence number", "{" + base + R"(,"algorithm_id":"gepa","sequence_number":"1"})",
       "sequence_number"},
      {"null slot", "{" + base + R"(,"algorithm_id":"gepa","slot":null})", "slot"},
      {"null delta", "{" + base + R"(,"algorithm_id":"gepa","delta":null})", "delta"},
      {"number run id", R"({"schema_version":"s","type":"x","run_id":1})", "run_id"},
      {"unknown item type", "{" + base + R"(,"algorithm_id":"gepa","item":{"type":"thing"}})",
       "thing"},
      {"trailing text", "{" + base + R"(,"algorithm_id":"gepa"} x)", ""},
      {"not an object", "[1]", ""},
  };
  for (const auto& c : cases) {
    auto read = read_optimizer_event(c.line);
    ASSERT_FALSE(read.ok()) << c.name;
    // An empty expected name is found in any string, so those rows check the refusal but not its
    // wording.
    EXPECT_NE(read.error().to_string().find(c.named), std::string::npos)
        << c.name << ": " << read.error().to_string();
  }
}

TEST(ProposerDeltaChunks, FromProtocolMessages) {
  struct Case {
    const char* name;
    const char* message;
    const char* channel;  // nullptr: no chunk
    const char* text;
  };
  // Markers are matched without regard to case, and a reasoning marker wins over "delta", as in
  // "item/reasoning/delta". Without a marker there is no chunk, even if params holds a delta. The
  // message itself is read only when params is missing; a null params does not fall back to it. A
  // params delta comes before an item's text, and blank text is kept as it is, while empty text
  // gives no chunk.
  const Case cases[] = {
      {"delta method", R"({"method":"Item/AgentMessage/DELTA","params":{"delta":"hi"}})", "content", "hi"},
      {"reasoning before delta", R"({"method":"item/reasoning/delta","params":{"delta":"r"}})",
       "reasoning", "r"},
      {"msg agent message", R"({"method":"codex/event","params":{"msg":{"type":"agent_message_delta","delta":"m"}}})",
       "content", "m"},
      {"completed item", R"({"method":"item/completed","params":{"item":{"type":"AgentMessage","text":"whole"}}})",
       "content", "whole"},
      {"completed empty item", R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":""}}})",
       nullptr, ""},
      {"no marker", R"({"method":"turn/started","params":{"delta":"x"}})", nullptr, ""},
      {"no params", R"({"type":"output_text","text":"t"})", "content", "t"},
      {"null params", R"({"type":"output_text","text":"t","params":null})", nullptr, ""},
      {"numeric item type", R"({"params":{"item":{"type":3},"msg":{"type":"agent_message"},"delta":"d"}})",
       nullptr, ""},
      {"delta before item text", R"({"method":"x/delta","params":{"delta":"d","item":{"text":"i"}}})",
       "content", "d"},
      {"blank text", R"({"method":"delta","params":{"delta":"  "}})", "content", "  "},
      {"think", R"({"method":"thinking","params":{"text":"t"}})", "reasoning", "t"},
  };
  for (const auto& c : cases) {
    auto chunk = proposer_delta_chunk_from_protocol_message(parse_text(c.message));
    if (c.channel == nullptr) {
      EXPECT_FALSE(chunk.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(chunk.has_value()) << c.name;
    EXPECT_EQ(chunk->channel, c.channel) << c.name;
    EXPECT_EQ(chunk->text, c.text) << c.name;
  }
}

TEST(ProposerDeltaChunks, FromResponses) {
  using Chunks = std::vector<ProposerDeltaChunk>;
  // Four entries give three chunks: the empty text is dropped, and a missing or non-text channel
  // becomes "content".
  EXPECT_EQ(proposer_delta_chunks_from_response(parse_text(R"({"proposer_stream_chunks":[
      {"text":"a"},{"channel":"reasoning","text":"b"},{"text":""},{"channel":5,"text":"c"}]})")),
            (Chunks{{"content", "a"}, {"reasoning", "b"}, {"content", "c"}}));
  // An empty chunk list does not end the search; the received messages are tried next.
  EXPECT_EQ(proposer_delta_chunks_from_response(parse_text(R"({"proposer_stream_chunks":[],
      "received_messages":[{"method":"delta","params":{"delta":"m"}}]})")),
            (Chunks{{"content", "m"}}));
  const auto protocol = R"("protocol":{"received":[{"method":"delta","params":{"delta":"p"}}]})";
  // An empty received_messages array does end the search, so the protocol's message is not used.
  EXPECT_EQ(proposer_delta_chunks_from_response(
                parse_text(std::string(R"({"received_messages":[],)") + protocol + "}")),
            Chunks{});
  // A null received_messages counts as missing, and protocol.received is read instead.
  EXPECT_EQ(proposer_delta_chunks_from_response(
                parse_text(std::string(R"({"received_messages":null,)") + protocol + "}")),
            (Chunks{{"content", "p"}}));
  // Content taken from choices is trimmed, unlike protocol text, and yields nothing if only blanks
  // remain.
  EXPECT_EQ(proposer_delta_chunks_from_response(
                parse_text(R"({"choices":[{"message":{"content":"  word \n"}}]})")),
            (Chunks{{"content", "word"}}));
  EXPECT_EQ(proposer_delta_chunks_from_response(parse_text(R"({"choices":[{"message":{"content":"   "}}]})")),
            Chunks{});
  EXPECT_EQ(proposer_delta_chunks_from_response(parse_text("[1]")), Chunks{});
}

TEST(ProposerDeltaFields, BuiltAndRebuilt) {
  EXPECT_EQ(json::write_compact(proposer_delta_fields(1, "   ", "")),
            R"({"channel":"content","generation":1,"text":""})");
  // Blanks only decide whether the channel is replaced; a channel with other text keeps its
  // surrounding blanks.
  EXPECT_EQ(json::write_compact(proposer_delta_fields(1, " r ", "t")),
            R"({"channel":" r ","generation":1,"text":"t"})");
  struct Case {
    const char* value;
    const char* fields;
  };
  // A generation that is not a non-negative integer loses its key instead of causing an error: -1,
  // 2.5 and "2" are all left out. Text of another type becomes empty, and a value that is no
  // object gives the defaults.
  const Case cases[] = {
      {R"({"channel":"  ","generation":2,"text":"x"})", R"({"channel":"content","generation":2,"text":"x"})"},
      {R"({"generation":-1,"text":"x"})", R"({"channel":"content","text":"x"})"},
      {R"({"generation":2.5,"text":"x"})", R"({"channel":"content","text":"x"})"},
      {R"({"generation":"2","text":"x"})", R"({"channel":"content","text":"x"})"},
      {R"({"channel":"reasoning","text":4})", R"({"channel":"reasoning","text":""})"},
      {"[]", R"({"channel":"content","text":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(proposer_delta_fields_from_value(parse_text(c.value))), c.fields)
        << c.value;
  }
}

// Empty arguments still produce their keys, so the shape of the reference does not depend on which
// values are known.
TEST(ContainerChildEvalRef, HoldsTheFixedKeys) {
  EXPECT_EQ(json::write_compact(container_child_eval_ref("", "", "")),
            R"({"attributes":{"reward_url":"","stream_id":""},"id":"","kind":"container_rollout",)"
            R"("role":"candidate_evaluation","schema":"quarn.resource-ref.v1"})");
}

}  // namespace
