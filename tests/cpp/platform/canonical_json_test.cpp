/*
 * Pins the exact bytes of the canonical JSON text and the hashes and ids built on it. stable_json
 * sorts the keys and writes the text, stable_json_hash digests it, and stable_value_hash first
 * normalizes the value, dropping volatile members and redacting credentials. stable_id and
 * prefixed_hash_id put a prefix before the first 16 hex digits of a digest. One changed byte of
 * text changes the digests above it, so number format, escaping and key order are compared
 * literally. The last tests hold the pretty and compact writers to the same text, also when some
 * members arrive already written.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cache/canonical.hpp"
#include "platform/base/json.hpp"

namespace {

namespace cache = quarn_optimizer_platform::cache;
namespace json = quarn_optimizer_platform::json;
using quarn_optimizer_platform::Json;

TEST(StableJson, SortsKeysAtEveryDepthAndKeepsArrayOrder) {
  const Json value = Json::parse(R"({"b":1,"a":[3,{"d":null,"c":true}]})");
  EXPECT_EQ(cache::stable_json(value), R"({"a":[3,{"c":true,"d":null}],"b":1})");
  // A fixed digest also catches a change that altered the text and the hash together.
  EXPECT_EQ(cache::stable_json_hash(value),
            "d8d702ad6a0f5ba2f81198b36a5f77fffbac20ab90e30c6572ff0be10b37f645");
  EXPECT_TRUE(json::same_value(cache::sort_json(value), value));
}

TEST(StableJson, OrdersKeysBytewise) {
  // Order goes by unsigned byte: the empty key first, B (0x42) before a (0x61), a before its
  // extension ab, and the accented letter (0xC3) after z (0x7A). Comparing signed chars would move
  // that last key to the front.
  const Json value = {{"\xC3\xA9", 1}, {"z", 2}, {"ab", 3}, {"a", 4}, {"B", 5}, {"", 6}};
  EXPECT_EQ(cache::stable_json(value),
            "{\"\":6,\"B\":5,\"a\":4,\"ab\":3,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(StableJson, EmptyContainersAndScalars) {
  struct Case {
    Json value;
    const char* text;
  };
  // The two 64-bit limits must keep every digit, which a detour through double would lose.
  const Case cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {Json::array({Json::array(), Json::object()}), "[[],{}]"},
      {Json(0), "0"},
      {Json(-17), "-17"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache::stable_json(c.value), c.text);
  }
}

TEST(StableJson, IntegerAndFloatOneAreDifferentValues) {
  const Json integer = 1;
  const Json real = 1.0;
  EXPECT_EQ(cache::stable_json(integer), "1");
  EXPECT_EQ(cache::stable_json(real), "1.0");
  EXPECT_NE(cache::stable_json_hash(integer), cache::stable_json_hash(real));
  EXPECT_FALSE(json::same_value(integer, real));
  // Signedness is only a storage detail, so 1 equals 1 across the two integer types. The next line
  // has -1 and the largest unsigned value, which share the same 64 bits and would compare equal
  // after a plain cast.
  EXPECT_TRUE(json::same_value(Json(std::uint64_t{1}), Json(std::int64_t{1})));
  EXPECT_FALSE(json::same_value(Json(-1), Json(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_FALSE(json::same_value(Json{{"a", 1}}, Json{{"a", 1.0}}));
  EXPECT_TRUE(json::same_value(Json{{"a", {1, "x"}}}, Json{{"a", {std::uint64_t{1}, "x"}}}));
}

TEST(FormatFloat, ShortestDigitsPositionalOrExponent) {
  struct Case {
    const char* name;
    double value;
    const char* text;
  };
  // Decimal exponents from -5 to 15 are written positionally and the others with an exponent: 1e-5
  // gives 0.00001 but 9.99e-6 stays as it is, and 1e15 is written out while 1e16 becomes 1e+16.
  // Whole positional values get ".0" so that they remain floats when read back. 12345678901234567
  // lies between two doubles, which are 2 apart at that size, hence the final 8. Values that are
  // not finite become null.
  const Case cases[] = {
      {"small positional", 0.00123, "0.00123"},
      {"fraction", 12.5, "12.5"},
      {"integral float", 1500.0, "1500.0"},
      {"one", 1.0, "1.0"},
      {"large", 1e21, "1e+21"},
      {"tiny", 1.5e-7, "1.5e-7"},
      {"first exponent form", 1e16, "1e+16"},
      {"millionth", 0.000001, "1e-6"},
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"exponent -5 positional", 1e-5, "0.00001"},
      {"exponent -5 with digits", 1.5e-5, "0.000015"},
      {"exponent -6 exponent form", 9.99e-6, "9.99e-6"},
      {"exponent 15 integral", 1e15, "1000000000000000.0"},
      {"exponent 15 fraction", 1e15 + 0.5, "1000000000000000.5"},
      {"two to the 53", 9007199254740992.0, "9007199254740992.0"},
      {"exponent 16 with digits", 1.5e16, "1.5e+16"},
      {"exponent 16 long digits", 12345678901234567.0, "1.2345678901234568e+16"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"tenth", 0.1, "0.1"},
      {"hundred", 100.0, "100.0"},
      {"mixed", 123456.789, "123456.789"},
      {"negative fraction", -12.5, "-12.5"},
      {"negative small", -0.00001, "-0.00001"},
      {"negative tiny", -1e-7, "-1e-7"},
      {"negative large", -2.5e300, "-2.5e+300"},
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"nan", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::format_float(c.value), c.text);
    // The canonical writer must agree with format_float on every row, including null for the
    // values that are not finite.
    EXPECT_EQ(cache::stable_json(Json(c.value)), c.text);
  }
}

TEST(FormatFloat, PositionalTextReadsBackToTheSameDouble) {
  // At 1e15 neighbouring doubles are 0.125 apart, so that entry fails if a single digit is lost.
  // Keep subnormal values out of this list, as std::stod may throw std::out_of_range for them.
  const double values[] = {0.00123, 3.141592653589793, 1e15 + 0.125, 2.2250738585072014e-308,
                           6.02214076e23, 0.1 + 0.2, 1.0 / 3.0};
  for (double value : values) {
    const std::string text = json::format_float(value);
    // Exact equality is intended: the shortest text must still identify one double, so a tolerance
    // would hide a fault.
    EXPECT_EQ(std::stod(text), value) << text;
  }
}

TEST(StableJson, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    const char* name;
    std::string input;
    const char* text;
  };
  const Case cases[] = {
      {"tab and 0x01", std::string("a\tb\x01" "c"), R"("a\tb\u0001c")"},
      {"slash and e-acute unchanged", "a/b\xC3\xA9", "\"a/b\xC3\xA9\""},
      {"quote and backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"short escapes", "\b\f\n\r", R"("\b\f\n\r")"},
      {"nul and unit separator", std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"delete unchanged", "\x7f", "\"\x7f\""},
      {"four-byte character unchanged", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"line separator unchanged", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache::stable_json(Json(c.input)), c.text);
  }
}

TEST(StableJson, WritesBadUtf8AsReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  // A sequence that starts well and is cut short becomes one replacement, as with E2 82 at the end
  // of the text. Where the second byte can never follow the first, each byte is replaced by
  // itself: two for C0 AF, three for ED A0 80, four for F4 90 80 80. A valid byte after a broken
  // start is kept, so E2 28 yields one replacement and then "(".
  const Case cases[] = {
      {"stray byte", "a\xff" "b", "\"a" + fffd + "b\""},
      {"lone continuation", "\x80", "\"" + fffd + "\""},
      {"truncated three-byte at end", "x\xE2\x82", "\"x" + fffd + "\""},
      {"truncated four-byte before ascii", "\xF0\x9F\x98!", "\"" + fffd + "!\""},
      {"overlong slash", "\xC0\xAF", "\"" + fffd + fffd + "\""},
      {"surrogate half", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"valid after invalid", "\xE2\x28\xC3\xA9", "\"" + fffd + "(\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache::stable_json(Json(c.input)), c.text);
    EXPECT_EQ(json::write_pretty(Json(c.input)), c.text);
  }
  // Keys go through the same replacement as values.
  EXPECT_EQ(cache::stable_json(Json{{"k\xff", "v"}}), "{\"k" + fffd + "\":\"v\"}");
}

TEST(StableValueHash, NormalizesBeforeHashing) {
  EXPECT_EQ(cache::stable_value_hash(Json{{"run_id", "r1"}, {"x", 1}}),
            cache::stable_value_hash(Json{{"x", 1}}));
  // With nothing to drop or redact, the value hash is the plain hash of the text.
  EXPECT_EQ(cache::stable_value_hash(Json{{"x", 1}}), cache::stable_json_hash(Json{{"x", 1}}));
  const std::string redacted =
      "aecca8d42fcb2f48fd6516e178f5d84b1149b620adc8fa003d3a5e147e80f657";
  EXPECT_EQ(cache::stable_json_hash(Json{{"api_key", "<redacted>"}}), redacted);
  // Text, number, object and null must all give the digest of the redacted form, so neither the
  // content nor the type of a credential reaches the hash.
  for (const Json& secret : {Json("sk-live"), Json(42), Json::object({{"a", 1}}), Json(nullptr)}) {
    EXPECT_EQ(cache::stable_value_hash(Json{{"api_key", secret}}), redacted);
  }
  EXPECT_NE(cache::stable_value_hash(Json{{"x", 1}}), cache::stable_value_hash(Json{{"x", 1.0}}));
}

// The hash skips the normalization of a value it would leave as it is; for
// every value it must equal the hash of the normalized copy, and the form
// given the value's text must equal both.
TEST(StableValueHash, EqualsTheHashOfTheNormalizedCopy) {
  struct Case {
    const char* name;
    const char* json;
    // The answer expected from generic_normalization_keeps, the check that lets the hash skip the
    // normalized copy.
    bool kept;
  };
  const Case cases[] = {
      {"scalar", "3.5", true},
      {"plain object", R"({"a":1,"b":[true,null,"x"]})", true},
      {"volatile key on top", R"({"run_id":"r","x":1})", false},
      {"volatile key deep in an array", R"({"steps":[{"ok":1},{"trace_id":"t"}]})", false},
      {"upper-case volatile key", R"({"x":{"Run_ID":"r"}})", false},
      {"credential already redacted", R"({"api_key":"<redacted>"})", false},
      {"credential holding an object", R"({"a":[{"Authorization":{"k":1}}]})", false},
      {"workspace key kept by the generic rules", R"({"context":"c","usage":{"n":1}})", true},
      {"cache event kept by the generic rules", R"([{"kind":"platform_cache_hit"}])", true},
      {"empty containers", R"({"a":{},"b":[]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = Json::parse(c.json);
    EXPECT_EQ(cache::generic_normalization_keeps(value), c.kept);
    const Json normalized = cache::normalize_for_cache_value(value, "generic");
    // Only a true answer is tested against the copy. A false one merely costs the normalization,
    // whereas a wrong true would let a volatile member or a credential into the hash.
    if (c.kept) {
      EXPECT_TRUE(json::same_value(normalized, value));
    }
    const std::string expected = cache::stable_json_hash(normalized);
    EXPECT_EQ(cache::stable_value_hash(value), expected);
    // The second argument must be the canonical text of the same value; here it comes from
    // stable_json.
    EXPECT_EQ(cache::stable_value_hash(value, cache::stable_json(value)), expected);
  }
}

// The same for values no JSON text parses to: floats that are not finite,
// texts and keys that are not UTF-8, credentials with upper-case names, and
// nesting deep enough for the walk to recurse far.
TEST(StableValueHash, EqualsTheHashOfTheNormalizedCopyForAwkwardValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The volatile run_id sits at the bottom of 200 levels that alternate between arrays and
  // objects. The objects add Trace_Id, whose mixed case must be recognized as well.
  Json deep = Json{{"run_id", "r"}, {"v", 1}};
  for (int level = 0; level < 200; ++level) {
    deep = level % 2 == 0 ? Json::array({deep, level}) : Json{{"k", deep}, {"Trace_Id", level}};
  }
  const Json kValues[] = {
      Json(nan),
      Json::array({nan, inf, -inf, -0.0, 0.0, 1e300}),
      Json{{"x", nan}, {"ts", inf}},
      Json("bad \xff byte"),
      Json{{"bad \xc3 key", "v"}, {"run_id", "\xed\xa0\x80"}},
      Json{{"API_KEY", nan}, {"Password", Json::array({1})}, {"x-Authorization-y", "s"}},
      Json{{"u", std::uint64_t{18446744073709551615ULL}}, {"i", std::int64_t{-9223372036854775807LL - 1}}},
      Json{{"", Json::object()}, {"created_at", Json::array()}, {"e", ""}},
      deep,
  };
  for (const Json& value : kValues) {
    // Cut to 80 bytes because the nested value's text is very long.
    SCOPED_TRACE(json::write_compact(value).substr(0, 80));
    // Hashes are compared and not values, since NaN never equals itself while its text is always
    // null.
    const std::string expected =
        cache::stable_json_hash(cache::normalize_for_cache_value(value, "generic"));
    EXPECT_EQ(cache::stable_value_hash(value), expected);
    EXPECT_EQ(cache::stable_value_hash(value, cache::stable_json(value)), expected);
  }
}

TEST(Sha256Text, IsLowerCaseHexOfTheBytes) {
  // The well-known digest of empty input, which shows that no terminator or salt is added.
  EXPECT_EQ(cache::sha256_text(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(cache::sha256_text("1"),
            "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b");
}

TEST(StableId, HashesPrefixThenZeroByteBeforeEveryPart) {
  EXPECT_EQ(cache::stable_id("cacheprofile", {"p", "m"}), "cacheprofile_cb6c550ec7320fd1");
  EXPECT_EQ(cache::stable_id("cacheprofile", {"m", "p"}), "cacheprofile_759b1424bc5959f5");
  // The length 16 is the 12 letters of the prefix plus a zero byte and one letter for each part.
  // Without it the string would end at the first zero.
  EXPECT_EQ(cache::stable_id("cacheprofile", {"p", "m"}),
            "cacheprofile_" + cache::sha256_text(std::string("cacheprofile\0p\0m", 16)).substr(0, 16));
  // Parts are not joined by a separator one could forge: "ab" differs from "a","b",
  // and an empty part still contributes its zero byte.
  EXPECT_NE(cache::stable_id("x", {"ab"}), cache::stable_id("x", {"a", "b"}));
  // One empty part hashes "x" and one zero byte, two hash "x" and two zero bytes.
  EXPECT_NE(cache::stable_id("x", {""}), cache::stable_id("x", {"", ""}));
  EXPECT_EQ(cache::stable_id("x", {""}),
            "x_" + cache::sha256_text(std::string("x\0", 2)).substr(0, 16));
}

// The ids are written straight from the digest; they are the cut of the hex
// text they always were, whatever the prefix and the parts hold.
TEST(StableId, IdsAreTheCutHexOfTheirDigestOverAwkwardInputs) {
  struct IdCase {
    std::string prefix;
    std::vector<std::string> parts;
  };
  // Parts of 70 and 1000 bytes and a prefix of 100 run past the 64-byte block of SHA-256, so the
  // digest is also checked across block boundaries. The first row hashes no bytes at all, and its
  // id is just an underscore and the digits.
  const std::vector<IdCase> cases = {
      {"", {}},
      {"", {""}},
      {"x", {}},
      {"rollout", {"run\0id", "", "\xff\xfe"}},
      {"\xc3\xa9v\xc3\xa9nement", {"\xf0\x9f\x98\x80", std::string(70, 'p')}},
      {std::string(100, 'q'), {std::string(1000, '\0'), "tail"}},
  };
  for (const auto& item : cases) {
    std::string bytes = item.prefix;
    // Rebuilds the hashed bytes independently, with the zero byte ahead of each part and none
    // after the last.
    for (const auto& part : item.parts) bytes += '\0' + part;
    EXPECT_EQ(cache::stable_id(item.prefix, item.parts),
              item.prefix + "_" + cache::sha256_text(bytes).substr(0, 16))
        << item.prefix;
  }
  // The identities mix credentials, volatile keys, negative zero, controls and the largest
  // unsigned integer, so the id must follow the normalized value and not its raw text.
  const Json identities[] = {
      Json::object(),
      Json(nullptr),
      Json("text"),
      Json{{"api_key", "secret"}, {"run_id", "volatile"}, {"kept", Json::array({1, 2.5, -0.0})}},
      Json{{"nested", Json{{"authorization", "x"}, {"\xc3\xa9", "\u2028\x01"}}},
           {"big", std::numeric_limits<std::uint64_t>::max()}},
  };
  // An empty prefix still leaves the underscore in place.
  for (const std::string prefix : {"", "effect", "mat"}) {
    for (const Json& identity : identities) {
      EXPECT_EQ(cache::prefixed_hash_id(prefix, identity),
                prefix + "_" + cache::stable_value_hash(identity).substr(0, 16))
          << identity.dump();
    }
  }
}

TEST(PrefixedHashId, IgnoresVolatileIdentityMembers) {
  const std::string first =
      cache::prefixed_hash_id("effect", Json{{"run_id", "r1"}, {"runtime_effect_id", "e1"}});
  EXPECT_EQ(first, cache::prefixed_hash_id(
                       "effect", Json{{"run_id", "r2"}, {"runtime_effect_id", "e1"}}));
  // Fixed so that an id already stored elsewhere would not change unnoticed; the run_id values r1
  // and r2 play no part in it.
  EXPECT_EQ(first, "effect_a879b22e8acb9ad2");
  EXPECT_NE(first, cache::prefixed_hash_id("effect", Json{{"runtime_effect_id", "e2"}}));
}

TEST(WritePretty, TwoSpaceIndentOneMemberPerLine) {
  const Json value = Json::parse(R"({"s":"x","b":[1,{"c":[],"f":2.0}],"a":{}})");
  // Empty containers stay on one line, and there is no newline after the last brace; a caller that
  // wants one in a file adds it.
  EXPECT_EQ(json::write_pretty(value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": [],\n"
            "      \"f\": 2.0\n"
            "    }\n"
            "  ],\n"
            "  \"s\": \"x\"\n"
            "}");
  EXPECT_EQ(json::write_pretty(Json::object()), "{}");
  EXPECT_EQ(json::write_pretty(Json::array()), "[]");
  EXPECT_EQ(json::write_pretty(Json(1e21)), "1e+21");
  EXPECT_EQ(json::write_pretty(Json::array({"a\tb"})), "[\n  \"a\\tb\"\n]");
}

// Values whose texts hold what a re-indent could trip on: line breaks and
// other controls inside strings and keys, bad UTF-8, empty and nested
// containers at the edges, numbers of every kind.
std::vector<Json> awkward_values() {
  return {
      Json(nullptr),
      Json("line\nbreak\r\n  \"quoted\" \\ tab\t"),
      Json::array(),
      Json::object(),
      Json::parse(R"({"k\ney":[{},[],[[]],{"a":{}}],"n":[-0.0,1e21,-7,18446744073709551615]})"),
      Json{{"bad", std::string("\xFF\xFE ok")}, {"nested", {{"x", Json::array({1, "a\nb"})}}}},
      Json::array({Json::object(), Json::array({Json::array()}), "\n", 2.5}),
  };
}

TEST(WritePretty, TextsAtHandGiveTheBytesOfTheWholeValue) {
  const auto values = awkward_values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& value = values[i];
    const std::string pretty = json::write_pretty(value);
    for (const int depth : {0, 1, 3}) {
      std::string shifted = "<";
      // Shifts a text written at depth 0 by indenting its lines. This can work on plain text
      // because line breaks inside strings and keys are escaped, so a raw break is always part of
      // the layout. The leading "<" shows that both functions append and leave what is there.
      json::append_pretty_at_depth(shifted, pretty, depth);
      std::string direct = "<";
      json::append_pretty(direct, value, depth);
      EXPECT_EQ(shifted, direct) << depth;
    }
    // As a member among others, first, middle and last in key order.
    for (const std::string key : {"a", "m", "z"}) {
      // The fixed keys b, n and y leave room for the tested key: a sorts before them, m between b
      // and n, and z after y.
      Json whole = Json{{"b", {{"c", "\n"}}}, {"n", Json::array({1, 2})}, {"y", nullptr}};
      Json stand_in = whole;
      whole[key] = value;
      // The placeholder only marks where the member belongs. If any of its own content reached the
      // output, the comparison with the whole value would fail.
      stand_in[key] = Json{{"candidate_id", "x"}};
      EXPECT_EQ(json::write_pretty_with(stand_in, {{key, pretty}}), json::write_pretty(whole))
          << key;
      std::string nested;
      json::append_pretty_at_depth(nested, pretty, 1);
      // This form takes a text already indented for depth 1, while write_pretty_with above takes
      // the depth 0 text and shifts it itself. Passing one kind to the other function would indent
      // twice or not at all.
      EXPECT_EQ(json::write_pretty_with_nested(stand_in, {{key, nested}}),
                json::write_pretty(whole))
          << key;
      // Compact text has no indentation, so the member's text fits at any depth unchanged.
      EXPECT_EQ(json::write_compact_with(stand_in, {{key, json::write_compact(value)}}),
                json::write_compact(whole))
          << key;
    }
  }
}

TEST(WritePretty, WithoutGivenTextsOrObjectIsThePlainText) {
  // Several of these values are not objects. They have no members to replace, so the given texts
  // must be ignored.
  for (const Json& value : awkward_values()) {
    EXPECT_EQ(json::write_pretty_with(value, {}), json::write_pretty(value));
    EXPECT_EQ(json::write_compact_with(value, {}), json::write_compact(value));
    // A key the object does not hold is not written.
    EXPECT_EQ(json::write_pretty_with(value, {{"absent", "1"}}), json::write_pretty(value));
  }
}

TEST(WriteCompact, MatchesStableJsonText) {
  const Json value = Json::parse(R"({"z":[1.5,-0.0,"\u00e9"],"a":{"y":null}})");
  // The escape in the input is read into a character and written back as raw UTF-8, the keys are
  // sorted, and negative zero keeps its sign.
  EXPECT_EQ(json::write_compact(value), "{\"a\":{\"y\":null},\"z\":[1.5,-0.0,\"\xC3\xA9\"]}");
  EXPECT_EQ(json::write_compact(value), cache::stable_json(value));
}

}  // namespace
