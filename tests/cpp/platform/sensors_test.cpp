/*
 * Checks the building blocks behind sensor frames: the trace digest, the text form of objective
 * score lists, and the two collectors that walk nested JSON for tool calls and substitution
 * counts. The collectors write into variables owned by the caller, so the tests start each
 * independent count from empty or zero. Tool calls are returned as pointers into the walked value,
 * which has to outlive them.
 */
#include "platform/sensors.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "platform/cache/canonical.hpp"

namespace quarn_optimizer_platform::sensors {
namespace {

TEST(TraceDigest, CountsEventsAndCallSites) {
  const Json trace = Json::parse(R"({"event_history":[
      {"llm_request":null,"call_site_id":"b"},
      {"type":"LLM_REQUEST","call_site_id":"a"},
      {"type":"tool_call","llm_request":{},"call_site_id":"b"},
      {"call_site_id":""},
      {"call_site_id":5},
      7]})");
  const auto digest = trace_digest(trace);
  // The bare 7 is not an object but still counts as an event, so six entries give 6.
  EXPECT_EQ(digest.event_count, 6u);
  EXPECT_EQ(digest.llm_request_count, 2u);
  EXPECT_EQ(digest.tool_call_count, 1u);
  // Call sites are sorted and unique, so the repeated "b" appears once. An empty string is kept,
  // while the number 5 is skipped.
  EXPECT_EQ(digest.call_site_ids, (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(digest.sha256, cache::sha256_text(cache::stable_json(trace)));

  // The history must be a list; an object under that name counts as no events at all.
  const auto no_history = trace_digest(Json::parse(R"({"event_history":{"a":1}})"));
  EXPECT_EQ(no_history.event_count, 0u);
  EXPECT_TRUE(no_history.call_site_ids.empty());
  // The digest is taken over text with a stable key order, so member order has no effect, while
  // the order of array elements does.
  EXPECT_EQ(trace_digest(Json::parse(R"({"b":1,"a":2})")).sha256,
            trace_digest(Json::parse(R"({"a":2,"b":1})")).sha256);
  EXPECT_NE(trace_digest(Json::parse("[1,2]")).sha256, trace_digest(Json::parse("[2,1]")).sha256);
}

TEST(TraceDigest, ReadsAndWrites) {
  // "ABC" is no real hash. It reads back as it stands, so the reader does not check the form or
  // the case of the digest.
  TraceDigest digest{"ABC", 0, 0, 0, {}};
  EXPECT_EQ(json::write_compact(digest.to_json()),
            R"({"call_site_ids":[],"event_count":0,"llm_request_count":0,"sha256":"ABC","tool_call_count":0})");
  auto back = TraceDigest::from_value(digest.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == digest);

  struct Case {
    const char* text;
    const char* error;
  };
  // The first case uses 2^64 - 1, the largest unsigned 64-bit count, and also shows that
  // call_site_ids may be absent but not null. A count of 3.0 is refused although it is whole. With
  // both sha256 and event_count missing, sha256 is the one reported.
  const Case cases[] = {
      {R"({"sha256":"","event_count":0,"llm_request_count":0,"tool_call_count":18446744073709551615,"x":1})",
       nullptr},
      {R"({"sha256":"s","event_count":0,"llm_request_count":0,"tool_call_count":0,"call_site_ids":null})",
       "invalid type: null, expected a sequence"},
      {R"({"SHA256":"s","event_count":0,"llm_request_count":0,"tool_call_count":0})",
       "missing field `sha256`"},
      {R"({"llm_request_count":0,"tool_call_count":0})", "missing field `sha256`"},
      {R"({"sha256":"s","event_count":3.0,"llm_request_count":0,"tool_call_count":0})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"sha256":"s","event_count":-1,"llm_request_count":0,"tool_call_count":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"sha256":"s","event_count":"1","llm_request_count":0,"tool_call_count":0})",
       "invalid type: string \"1\", expected u64"},
  };
  for (const auto& c : cases) {
    auto read = TraceDigest::from_value(Json::parse(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(read.ok()) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error().to_string(), std::string("json error: ") + c.error);
    }
  }
}

// A list of scores is written to the evaluation cache as its text, without
// the value; it must be the text of the value for any score.
TEST(ObjectiveScore, ListTextIsTheListValueText) {
  // Picks doubles whose text is easy to get wrong: negative zero, the smallest subnormal, a large
  // whole number, and values JSON cannot express.
  const double kValues[] = {0.0, -0.0, 0.5, -3.0, 1e300, 5e-324, 123456789012345.0,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  // Covers escapes, a control character, multi-byte text and broken UTF-8, on which two separate
  // writers could easily disagree.
  const std::string kTexts[] = {"", "accuracy", "quote \" \\ \n\x01", "\u00e9\u4e2d",
                                "broken \xC3 \xFF end"};
  // The nested object is given with b before a and z before a, so a writer that does not sort keys
  // at both levels would differ.
  const Json kMetadata[] = {Json::object(), Json(nullptr), Json::array({1, 2.5, "x"}),
                            Json{{"b", Json{{"z", -0.0}, {"a", nullptr}}}, {"a", "\u2028"}},
                            Json("not an object")};
  std::vector<ObjectiveScore> scores;
  for (std::size_t i = 0; i < std::size(kValues); ++i) {
    ObjectiveScore score;
    score.objective = kTexts[i % std::size(kTexts)];
    score.value = kValues[i];
    score.source = kTexts[(i + 1) % std::size(kTexts)];
    // Left unset for i = 0, 3 and 6, so scores with and without a rationale stand next to each
    // other in the list.
    if (i % 3 != 0) score.rationale = kTexts[(i + 2) % std::size(kTexts)];
    score.metadata = kMetadata[i % std::size(kMetadata)];
    scores.push_back(score);
    SCOPED_TRACE(i);
    // The list grows by one each round, so the comparison runs for lengths 1 to 9 and covers the
    // separators too. The empty list is checked after the loop.
    EXPECT_EQ(record::codec_text(record::Codec<std::vector<ObjectiveScore>>{}, scores),
              json::write_compact(ObjectiveScore::list_to_json(scores)));
  }
  EXPECT_EQ(record::codec_text(record::Codec<std::vector<ObjectiveScore>>{},
                               std::vector<ObjectiveScore>{}),
            "[]");
}

TEST(Collectors, ToolCallsAreGatheredWithRepeats) {
  std::vector<const Json*> calls;
  const Json first = Json::parse(R"({"tool_calls":[{"name":"a"},3]})");
  collect_tool_calls(first, calls);
  // The 3 is skipped because it is not an object, leaving one call.
  EXPECT_EQ(calls.size(), 1u);
  calls.clear();
  const Json second = Json::parse(R"({"tool_calls":[{"type":"tool_call"}]})");
  collect_tool_calls(second, calls);
  // The same object is taken twice, once as an element of tool_calls and once for its own type.
  // Dropping the repeat would change the counts in the trace payload.
  EXPECT_EQ(calls.size(), 2u);
}

// Stopping at the cap keeps exactly the first calls of the full walk.
TEST(Collectors, ToolCallWalkStopsAtItsLimit) {
  Json nested = Json{{"tool_call", "leaf"}};
  for (int level = 0; level < 120; ++level) {
    nested = Json{{"tool_call", level}, {"inner", nested},
                  {"tool_calls", Json::array({Json{{"name", level}}, 7})}};
  }
  std::vector<const Json*> all;
  collect_tool_calls(nested, all);
  // Each of the 120 levels gives two calls, the object with tool_call and the named list element,
  // while the 7 gives none. With the innermost leaf that is 2 * 120 + 1 = 241.
  ASSERT_EQ(all.size(), 241u);
  // Covers a limit of zero, one that equals the total, and one beyond it, where the walk simply
  // ends early for lack of calls.
  for (const std::size_t limit : {0u, 1u, 2u, 100u, 241u, 500u}) {
    SCOPED_TRACE(limit);
    std::vector<const Json*> capped;
    collect_tool_calls(nested, capped, limit);
    ASSERT_EQ(capped.size(), std::min<std::size_t>(limit, all.size()));
    // Compares addresses, so the capped walk has to return the very same nodes in the same order,
    // not just equal ones.
    for (std::size_t i = 0; i < capped.size(); ++i) EXPECT_EQ(capped[i], all[i]);
  }
}

TEST(Collectors, SubstitutionStats) {
  struct Case {
    const char* input;
    std::int64_t attempted;
    std::int64_t applied;
    std::vector<std::string> warnings;
  };
  // An object counts if its kind or type says substitution in any case, or if it has a
  // substitution or substitutions member; otherwise its numbers are ignored, as with attempted 9.
  // In the fifth case attempted is the string "3", which gives 0 and still hides attempts 4, and
  // 2.0 is not an integer, so applied is 0 too. Blank and non-string warnings are dropped, and " w
  // " keeps its spaces. The last case adds the nested object, 1 + 2 = 3.
  const Case cases[] = {
      {R"({"kind":"SubStitution","attempts":3,"applied":2})", 3, 2, {}},
      {R"({"kind":5,"substitution":true,"attempted":1})", 1, 0, {}},
      {R"({"kind":"other","substitutions":[],"applied":-1})", 0, -1, {}},
      {R"({"kind":"other","attempted":9})", 0, 0, {}},
      {R"({"kind":"substitution","attempted":"3","attempts":4,"applied":2.0})", 0, 0, {}},
      {R"({"type":"substitution","warnings":["", "  ", " w ", 4]})", 0, 0, {" w "}},
      {R"([{"kind":"substitution","attempted":1,"inner":{"kind":"substitution","attempted":2}}])", 3,
       0, {}},
  };
  for (const auto& c : cases) {
    std::int64_t attempted = 0;
    std::int64_t applied = 0;
    std::vector<std::string> warnings;
    collect_substitution_stats(Json::parse(c.input), attempted, applied, warnings);
    EXPECT_EQ(attempted, c.attempted) << c.input;
    EXPECT_EQ(applied, c.applied) << c.input;
    EXPECT_EQ(warnings, c.warnings) << c.input;
  }
}

}  // namespace
}  // namespace quarn_optimizer_platform::sensors
