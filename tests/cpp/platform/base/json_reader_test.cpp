/*
 * Checks JSON reading at three depths: whole documents turned into values, a reader driven call by
 * call, and records filled straight from text. Most tests walk a table of inputs and compare the
 * exact error text, so the wording and the reported line and column are both pinned. The
 * call-by-call tests peek at a value, enter a container, pull its elements or members, then end
 * it. The record tests reach the same failures through the field specs declared on small probe
 * structs, which decide defaults, field order and what to do with unknown names.
 */
#include "platform/base/json_reader.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::json_reader {
namespace {

// An error of another kind falls back to its own text, so a wrong kind shows up as a readable
// mismatch in the comparison instead of a null dereference.
std::string failure_text(const OptimizerError& error) {
  const auto* json_error = error.get_if<error::JsonKind>();
  return json_error ? json_error->error.to_string() : error.to_string();
}

// The innermost array is empty, so the bracket count is exactly the nesting: nested(2) gives
// "[[]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The text and message are std::string because some rows are put together at run time, such as the
// deep nestings and the 400-digit integer.
struct FailureCase {
  const char* name;
  std::string text;
  std::string message;
};

// Lines count from 1 and a column is the number of bytes taken on that line, so empty text fails
// at column 0 and a newline starts the count again. In the two-byte é row the x is byte 8, though
// only the seventh character. The last two rows fail at the 128th opening bracket, and the object
// row shows that arrays and objects share one depth limit.
const FailureCase kFailures[] = {
    {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    {"only blanks", " \t\r\n ", "EOF while parsing a value at line 2 column 1"},
    {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
    {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"missing array comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"missing object comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
    {"open array", "[1", "EOF while parsing a list at line 1 column 2"},
    {"open object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"object without value", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"second value", "[1] x", "trailing characters at line 1 column 5"},
    {"second object", "{}\n{}", "trailing characters at line 2 column 1"},
    {"cut literal", "nul", "EOF while parsing a value at line 1 column 3"},
    {"wrong literal", "nulx", "expected ident at line 1 column 4"},
    {"no value", "x", "expected value at line 1 column 1"},
    {"bad escape", "\"a\\qb\"", "invalid escape at line 1 column 4"},
    {"bad hex escape", "\"\\u00g0\"", "invalid escape at line 1 column 6"},
    {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
    {"unpaired leading surrogate", "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
    {"trailing surrogate alone", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"leading surrogate then letter", "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"invalid utf-8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"leading zero", "01", "invalid number at line 1 column 2"},
    {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
    {"minus letter", "-x", "invalid number at line 1 column 2"},
    {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
    {"point letter", "1.x", "invalid number at line 1 column 3"},
    {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
    {"exponent letter", "1e+x", "invalid number at line 1 column 4"},
    {"float too large", "1e400", "number out of range at line 1 column 5"},
    {"negative float too large", "[-1.5e400]", "number out of range at line 1 column 9"},
    {"integer digits too large", "[" + std::string(400, '9') + "]",
     "number out of range at line 1 column 401"},
    {"position on a later line", "{\n  \"a\": x\n}", "expected value at line 2 column 8"},
    {"columns count bytes", "{\"\xc3\xa9\": x}", "expected value at line 1 column 8"},
    {"128 levels", nested(128), "recursion limit exceeded at line 1 column 128"},
    {"128 levels of objects", std::string(127, '[') + "{\"a\":1}" + std::string(127, ']'),
     "recursion limit exceeded at line 1 column 128"},
};

TEST(JsonReaderTest, RefusesMalformedText) {
  for (const FailureCase& failure : kFailures) {
    const Result<Json> parsed = parse_json(failure.text);
    // Stops here on an unexpected success, since the lines below read an error that would not
    // exist.
    ASSERT_FALSE(parsed.ok()) << failure.name;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Json) << failure.name;
    EXPECT_EQ(failure_text(parsed.error()), failure.message) << failure.name;
  }
}

// 127 is the deepest nesting accepted, one below the refused 128. The second document opens 1 +
// 126 + 126 = 253 arrays but is never more than 127 deep, so it parses only if closing an array
// gives its level back.
TEST(JsonReaderTest, AllowsOneHundredTwentySevenLevels) {
  const Result<Json> parsed = parse_json(nested(127));
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  // Levels are counted over the whole document, not per branch.
  EXPECT_TRUE(parse_json("[" + nested(126) + "," + nested(126) + "]").ok());
}

struct ValueCase {
  const char* name;
  const char* text;
  Json value;
};

TEST(JsonReaderTest, ReadsValues) {
  // Integers stay exact from -2^63 to 2^64 - 1, and one step beyond either end becomes a double.
  // The smallest signed value is written as a subtraction because its positive digits alone do not
  // fit a signed 64-bit literal. A float too small to represent becomes 0, while one too large is
  // refused. A repeated member keeps its last value here, unlike in the free values inside
  // records, where it is an error.
  const ValueCase cases[] = {
      {"null", "null", Json(nullptr)},
      {"booleans", "[true,false]", Json::array({true, false})},
      {"largest unsigned", "18446744073709551615", Json(std::uint64_t{18446744073709551615u})},
      {"beyond unsigned", "18446744073709551616", Json(18446744073709551616.0)},
      {"smallest signed", "-9223372036854775808", Json(std::int64_t{-9223372036854775807 - 1})},
      {"beyond signed", "-9223372036854775809", Json(-9223372036854775809.0)},
      {"negative", "-5", Json(std::int64_t{-5})},
      {"fraction", "1.5", Json(1.5)},
      {"exponent", "25e-1", Json(2.5)},
      {"tiny float becomes zero", "1e-400", Json(0.0)},
      {"escapes", "\"\\u00e9\\ud83d\\ude00\\n\\/\\\"\"", Json("\xc3\xa9\xf0\x9f\x98\x80\n/\"")},
      {"raw utf-8", "\"caf\xc3\xa9\"", Json("caf\xc3\xa9")},
      {"object", " { \"b\" : [ ] , \"a\" : { } } ", Json{{"a", Json::object()}, {"b", Json::array()}}},
      {"repeated member keeps its last value", "{\"a\":1,\"b\":0,\"a\":2}", Json{{"a", 2u}, {"b", 0u}}},
      {"repeated nested member", "[{\"b\":{\"x\":1,\"x\":[3]}}]",
       Json::array({Json{{"b", Json{{"x", Json::array({3u})}}}}})},
  };
  for (const ValueCase& value_case : cases) {
    const Result<Json> parsed = parse_json(value_case.text);
    ASSERT_TRUE(parsed.ok()) << value_case.name << ": " << parsed.error().to_string();
    EXPECT_TRUE(json::same_value(*parsed, value_case.value))
        << value_case.name << ": " << parsed->dump();
  }
}

TEST(JsonReaderTest, KeepsIntegerKinds) {
  EXPECT_TRUE(parse_json("7")->is_number_unsigned());
  // The exact type is compared because is_number_integer() is also true for unsigned values and
  // could not tell the two kinds apart.
  EXPECT_EQ(parse_json("-7")->type(), Json::value_t::number_integer);
  EXPECT_TRUE(parse_json("7.0")->is_number_float());
  // An integer cannot hold a negative zero, so "-0" has to become a float. The sign bit is tested
  // because -0.0 == 0.0 would hide a lost sign.
  const Result<Json> negative_zero = parse_json("-0");
  ASSERT_TRUE(negative_zero->is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero->get<double>()));
}

// Plain pointers are enough here because these rows are all literals.
struct DescriptionCase {
  const char* text;
  const char* message;
};

TEST(JsonReaderTest, DescribesValuesOfTheWrongKind) {
  // Scalars are read before they are reported, so the column is their last byte: the six bytes of
  // the quoted string give column 6. Arrays and objects are reported before their bracket is
  // taken, so "{}" gives column 0 and two leading blanks give column 2. Floats are shown without
  // an exponent and keep a ".0" when whole. Text that is malformed, such as "nul", gives its
  // syntax error instead of a type error.
  const DescriptionCase cases[] = {
      {"\"x\\\"y\"", "invalid type: string \"x\\\"y\", expected u64 at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected u64 at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected u64 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e16", "invalid type: floating point `10000000000000000.0`, expected u64 at line 1 column 4"},
      {"1.5e-7", "invalid type: floating point `0.00000015`, expected u64 at line 1 column 6"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"  [1]", "invalid type: sequence, expected u64 at line 1 column 2"},
      {"{}", "invalid type: map, expected u64 at line 1 column 0"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"?", "expected value at line 1 column 1"},
  };
  for (const DescriptionCase& description : cases) {
    Reader reader(description.text);
    // The first byte is enough for this to succeed, so even "?" passes here and fails only in the
    // call below.
    ASSERT_TRUE(reader.peek().has_value()) << description.text;
    EXPECT_EQ(failure_text(reader.invalid_type("u64")), description.message) << description.text;
  }
}

TEST(JsonReaderTest, SkipsValuesWithoutConvertingNumbers) {
  // Converting 1e400 would fail as out of range, so the skip succeeds only if number syntax is
  // checked without computing the value. The 7 after the array shows that skipping stops exactly
  // at the end of one value.
  Reader reader("[1e400, {\"a\": [true, null, \"x\"]}, -0.5] 7");
  ASSERT_TRUE(reader.peek().has_value());
  ASSERT_TRUE(reader.skip_value().ok());
  const Result<Json> rest = reader.read_value();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, Json(7u));
  // Succeeds only because nothing but the end of the text follows the 7.
  EXPECT_TRUE(reader.finish().ok());
}

// Walks an object by hand: peek, enter, then for each member its key, colon and value, and at the
// end end_object, leave and finish. A value has to be consumed, here by skipping it, before the
// next key can be asked for.
TEST(JsonReaderTest, PullsMembersInDocumentOrder) {
  Reader reader("{\"z\": 1, \"a\": [2, 3]}");
  ASSERT_EQ(reader.peek(), '{');
  ASSERT_TRUE(reader.enter().ok());
  // Set once outside the loop and passed to each next_key call; the loop never changes it itself.
  bool first = true;
  std::vector<std::string> keys;
  for (;;) {
    // Two layers: the Result fails on malformed text, and an empty optional inside it means there
    // are no more members.
    Result<std::optional<std::string>> key = reader.next_key(first);
    ASSERT_TRUE(key.ok());
    if (!*key) break;
    keys.push_back(**key);
    ASSERT_TRUE(reader.object_colon().ok());
    ASSERT_TRUE(reader.skip_value().ok());
  }
  ASSERT_TRUE(reader.end_object().ok());
  reader.leave();
  // The keys come as written, z before a, and not in the sorted order that a parsed Json object
  // writes them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a"}));
  EXPECT_TRUE(reader.finish().ok());
}

TEST(JsonReaderTest, ArrayEndRefusesUnreadElements) {
  // Only the first element is read before the array is ended, so what follows it picks the error:
  // another element at byte 5, a comma with nothing after it, or the end of the text.
  const DescriptionCase cases[] = {
      {"[1, 2]", "trailing characters at line 1 column 5"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
  };
  for (const DescriptionCase& array_case : cases) {
    Reader reader(array_case.text);
    ASSERT_TRUE(reader.peek().has_value());
    ASSERT_TRUE(reader.enter().ok());
    bool first = true;
    ASSERT_TRUE(*reader.next_element(first));
    ASSERT_TRUE(reader.skip_value().ok());
    const Status ended = reader.end_array();
    ASSERT_FALSE(ended.ok()) << array_case.text;
    EXPECT_EQ(failure_text(ended.error()), array_case.message) << array_case.text;
  }
}

enum class Pace { Fast, Careful };

// The order of the names here is the order in which the unknown-variant message lists them. The
// codec is built on first use and lives to the end of the program, so the reference stays valid.
const record::EnumCodec<Pace>& pace_codec() {
  static const record::EnumCodec<Pace> codec{"enum Pace",
                                             {{"fast", Pace::Fast}, {"careful", Pace::Careful}}};
  return codec;
}

// The label defaults to "x", while Probe gives a missing inner record the label "d". That
// difference tells an absent inner record from one present but empty.
struct ProbeInner {
  std::string label;
  static const record::RecordSpec<ProbeInner>& spec() {
    static const record::RecordSpec<ProbeInner> spec{
        "ProbeInner",
        record::UnknownFields::Refuse,
        {record::defaulted("label", &ProbeInner::label, std::string("x"))}};
    return spec;
  }
};

// Covers one field of each sort: required text, number, optional, list, enum, nested record and
// free JSON. The initial values of count and pace differ from the spec's defaults, 0 against 7 and
// Fast against Careful, so a test can tell that the spec's default was applied.
struct Probe {
  std::string name;
  std::uint64_t count = 0;
  std::optional<double> ratio;
  std::vector<std::string> tags;
  Pace pace = Pace::Fast;
  ProbeInner inner;
  std::optional<Json> payload;

  // The field order matters twice: it is the order of values in the array form and the order of
  // names in the unknown-field message. Only name is required; ratio and payload have no stated
  // default, but being optional they may be absent and stay empty.
  static const record::RecordSpec<Probe>& spec() {
    static const record::RecordSpec<Probe> spec{
        "Probe",
        record::UnknownFields::Refuse,
        {
            record::field("name", &Probe::name),
            record::defaulted("count", &Probe::count, std::uint64_t{7}),
            record::field("ratio", &Probe::ratio),
            record::defaulted("tags", &Probe::tags, std::vector<std::string>{}),
            record::defaulted("pace", &Probe::pace, pace_codec(), Pace::Careful),
            record::defaulted("inner", &Probe::inner, ProbeInner{"d"}),
            record::field("payload", &Probe::payload),
        }};
    return spec;
  }
};

// The column of the byte `marker` stands at, as a reader standing on it reports.
std::string at_byte_of(const std::string& text, std::string_view marker) {
  // find counts from 0 and columns from 1, hence the added 1. It takes the first match and suits
  // only text on a single line, so the marker must not occur earlier.
  return "at line 1 column " + std::to_string(text.find(marker) + 1);
}

TEST(JsonTextRecordTest, ReportsFailuresWhereTheReaderStands) {
  // The record's own brace is one level and the 126 arrays bring it to 127, the limit. The "!"
  // holds the place where the two variants below differ.
  const std::string deep_payload =
      "{\"name\":\"a\",\"payload\":" + std::string(126, '[') + "!" + std::string(126, ']') + "}";
  std::string too_deep = deep_payload;
  // An empty array in the middle is level 128, so this text must be refused at that bracket.
  too_deep.replace(too_deep.find('!'), 1, "[]");
  // Seven values fill the seven fields in order, and the 9 is one too many.
  const std::string long_array = "[\"a\",1,null,[],\"fast\",{},null,9]";
  // A duplicate or an unknown variant is reported at the closing quote of its name, before its
  // value is looked at. An unknown field is also judged before its value, but after any blanks
  // behind the name: column 8 becomes 9 when one blank precedes the colon. A negative count is an
  // invalid value, being an integer out of range, while a fraction is an invalid type. A missing
  // field is reported at the closing brace, since only there is it known to be absent.
  const FailureCase cases[] = {
      {"duplicate field", "{\"name\":\"a\",\"name\":\"b\"}",
       "duplicate field `name` at line 1 column 18"},
      {"duplicate fails before its value", "{\"name\":\"a\",\"name\":",
       "duplicate field `name` at line 1 column 18"},
      {"missing field", "{}", "missing field `name` at line 1 column 2"},
      {"missing field after members", "{\n  \"count\": 1\n}",
       "missing field `name` at line 3 column 1"},
      {"unknown field", "{\"name\":\"a\",\"bogus\":1}",
       "unknown field `bogus`, expected one of `name`, `count`, `ratio`, `tags`, `pace`, "
       "`inner`, `payload` at line 1 column 19"},
      {"unknown field fails before its value", "{\"bogus\": [",
       "unknown field `bogus`, expected one of `name`, `count`, `ratio`, `tags`, `pace`, "
       "`inner`, `payload` at line 1 column 8"},
      {"unknown field after blanks", "{\"bogus\" : 1}",
       "unknown field `bogus`, expected one of `name`, `count`, `ratio`, `tags`, `pace`, "
       "`inner`, `payload` at line 1 column 9"},
      {"unknown field in a sub-record", "{\"name\":\"a\",\"inner\":{\"other\":1}}",
       "unknown field `other`, expected `label` at line 1 column 28"},
      {"invalid type", "{\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"null for a required text", "{\"name\":null}",
       "invalid type: null, expected a string at line 1 column 12"},
      {"negative count", "{\"name\":\"a\",\"count\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {"fraction for a count", "{\"name\":\"a\",\"count\":2.5}",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 23"},
      {"string for a record", "\"text\"",
       "invalid type: string \"text\", expected struct Probe at line 1 column 6"},
      {"map for a list", "{\"name\":\"a\",\"tags\":{}}",
       "invalid type: map, expected a sequence at line 1 column 19"},
      {"missing colon", "{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
      {"unknown variant", "{\"name\":\"a\",\"pace\":\"slow\"}",
       "unknown variant `slow`, expected `fast` or `careful` at line 1 column 25"},
      {"number for a variant", "{\"name\":\"a\",\"pace\":1}", "expected value at line 1 column 20"},
      {"variant object with a value", "{\"name\":\"a\",\"pace\":{\"fast\":1}}",
       "invalid type: integer `1`, expected unit at line 1 column 28"},
      {"unknown variant object is judged at its name", "{\"name\":\"a\",\"pace\":{\"slow\" : null}}",
       "unknown variant `slow`, expected `fast` or `careful` at line 1 column 26"},
      {"unknown variant object fails before its value", "{\"name\":\"a\",\"pace\":{\"slow\":1}}",
       "unknown variant `slow`, expected `fast` or `careful` at line 1 column 26"},
      {"repeated member in a free value", "{\"name\":\"a\",\"payload\":{\"x\":1,\"x\" :2}}",
       "duplicate field `x` at line 1 column 32"},
      {"invalid length", "[]", "invalid length 0, expected struct Probe with 7 elements at line 1 column 2"},
      {"array longer than the record", long_array, "trailing characters " + at_byte_of(long_array, "9")},
      {"trailing comma after the record", "[\"a\",1,null,[],\"fast\",{},null,]",
       "trailing comma at line 1 column 31"},
      {"trailing characters", "{\"name\":\"a\"} x", "trailing characters at line 1 column 14"},
      {"recursion limit", too_deep, "recursion limit exceeded " + at_byte_of(too_deep, "[]") },
      {"malformed payload", "{\"name\":\"a\",\"payload\":[1,]}", "trailing comma at line 1 column 26"},
  };
  for (const FailureCase& failure : cases) {
    const Result<Probe> probe = record::read_json_text<Probe>(failure.text);
    ASSERT_FALSE(probe.ok()) << failure.name;
    EXPECT_EQ(probe.error().kind(), ErrorKind::Json) << failure.name;
    EXPECT_EQ(failure_text(probe.error()), failure.message) << failure.name;
  }
  std::string deepest = deep_payload;
  // With a plain number in the middle the depth stays at 127, so the same shape is accepted.
  deepest.replace(deepest.find('!'), 1, "1");
  EXPECT_TRUE(record::read_json_text<Probe>(deepest).ok());
}

// Has a single free JSON field whose codec takes objects only, and an empty object as the default
// when the field is absent.
struct Tagged {
  Json metadata;
  static const record::RecordSpec<Tagged>& spec() {
    static const record::RecordSpec<Tagged> spec{
        "Tagged",
        record::UnknownFields::Ignore,
        {record::defaulted("metadata", &Tagged::metadata, record::JsonObjectCodec{},
                           Json::object())}};
    return spec;
  }
};

TEST(JsonTextRecordTest, FreeObjectsAreRefusedWhereTheirValueStarts) {
  // A sequence is refused before its bracket is taken, at column 13, while a scalar is read first,
  // so 15 is reported at its last byte, column 14. Inside an accepted object, repeated keys and
  // syntax errors are still reported at their own position.
  const FailureCase cases[] = {
      {"array", "{\"metadata\": [1, 2]}",
       "invalid type: sequence, expected a map at line 1 column 13"},
      {"number", "{\"metadata\":15}", "invalid type: integer `15`, expected a map at line 1 column 14"},
      {"null", "{\"metadata\":null}", "invalid type: null, expected a map at line 1 column 16"},
      {"repeated key", "{\"metadata\":{\"a\":1,\"a\":2}}", "duplicate field `a` at line 1 column 22"},
      {"malformed member", "{\"metadata\":{\"a\":[1,]}}", "trailing comma at line 1 column 21"},
  };
  for (const FailureCase& failure : cases) {
    const Result<Tagged> tagged = record::read_json_text<Tagged>(failure.text);
    ASSERT_FALSE(tagged.ok()) << failure.name;
    EXPECT_EQ(failure_text(tagged.error()), failure.message) << failure.name;
  }
  // The map rule holds for the outermost value only: a member may itself be null or contain an
  // array.
  const Result<Tagged> tagged =
      record::read_json_text<Tagged>("{\"metadata\":{\"z\":{\"k\":[1]},\"a\":null}}");
  ASSERT_TRUE(tagged.ok()) << tagged.error().to_string();
  // The members are written in key order, so a comes before z although the text had z first.
  EXPECT_EQ(json::write_compact(tagged->metadata), "{\"a\":null,\"z\":{\"k\":[1]}}");
}

TEST(JsonTextRecordTest, ReadsBothForms) {
  // Members may come in any order, a variant may be written as an object with a null value, and
  // the nested record may use the array form inside an object. The final newline is allowed as
  // trailing blank space.
  const Result<Probe> object = record::read_json_text<Probe>(
      "{\"tags\":[\"t\"],\"name\":\"n\",\"ratio\":null,\"pace\":{\"fast\":null},"
      "\"inner\":[\"l\"],\"payload\":{\"k\":[1,-2,3.5]}}\n");
  ASSERT_TRUE(object.ok()) << object.error().to_string();
  EXPECT_EQ(object->name, "n");
  // The text has no count, so this is the default from the spec and not the member's initial 0.
  EXPECT_EQ(object->count, 7u);
  EXPECT_FALSE(object->ratio.has_value());
  EXPECT_EQ(object->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(object->pace, Pace::Fast);
  EXPECT_EQ(object->inner.label, "l");
  ASSERT_TRUE(object->payload.has_value());
  EXPECT_EQ(json::write_compact(*object->payload), "{\"k\":[1,-2,3.5]}");

  // An array may stop early as long as the fields left over can be absent. Here three values are
  // given, so pace, inner and payload are filled as if missing; an empty array fails because name
  // has no default.
  const Result<Probe> positional = record::read_json_text<Probe>(" [\"n\", 3, 0.5] ");
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(positional->count, 3u);
  EXPECT_EQ(positional->ratio, 0.5);
  EXPECT_EQ(positional->pace, Pace::Careful);
  EXPECT_EQ(positional->inner.label, "d");
  EXPECT_FALSE(positional->payload.has_value());

  const Result<Probe> full = record::read_json_text<Probe>("[\"n\",1,null,[],\"fast\",{},null]");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  // An inner record given as {} fills its own default "x"; the "d" applies only when the whole
  // record is left out.
  EXPECT_EQ(full->inner.label, "x");
}

}  // namespace
}  // namespace quarn_optimizer_platform::json_reader
