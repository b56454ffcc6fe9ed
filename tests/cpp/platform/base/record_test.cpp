/*
 * Checks that records described by field tables are read from JSON and written back consistently.
 * Sample structs each expose a static spec() table, and the tests send them through
 * read_json_value or read_json_text one way and write_record or record_text the other. Reading is
 * judged by member values, exact error messages and the path to the failing element. Writing is
 * judged mainly by one equality: record_text must give the same bytes as json::write_compact over
 * the value from write_record. The tables are shared by the tests, so a test that needs a
 * different table edits a copy.
 */
#include "platform/base/record.hpp"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace quarn_optimizer_platform::record {
namespace {

enum class Colour { Red, Green };

// The order of the pairs shows in error messages: an unknown name is answered with "expected `red`
// or `green`". The codec is a function-local static, so it is built on the first call and the
// returned reference stays usable while the tests run.
const EnumCodec<Colour>& colour_codec() {
  static const EnumCodec<Colour> codec{"enum Colour", {{"red", Colour::Red}, {"green", Colour::Green}}};
  return codec;
}

// Three different labels tell apart where an Inner came from: "x" when an object lacks the key,
// "d" when Sample's whole `inner` key is missing, and the empty string when C++ default-constructs
// it.
struct Inner {
  std::string label;
  static const RecordSpec<Inner>& spec() {
    static const RecordSpec<Inner> spec{"Inner", UnknownFields::Refuse,
                                        {defaulted("label", &Inner::label, std::string("x"))}};
    return spec;
  }
};

// The member initialisers differ on purpose-built points from the table's defaults (count 0
// against 7, colour Red against Green, port 0 against 80), so a check can tell a value filled in
// by the reader from one left untouched.
struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<double> ratio;
  std::vector<std::string> tags;
  Colour colour = Colour::Red;
  Inner inner;
  std::uint16_t port = 0;

  // The order of this list matters: it is the element order of the positional array form and the
  // order in which an unknown-field message names the keys. It is not the order of written keys,
  // which come out sorted.
  static const RecordSpec<Sample>& spec() {
    static const RecordSpec<Sample> spec{
        "Sample",
        UnknownFields::Refuse,
        {
            field("name", &Sample::name),
            defaulted("count", &Sample::count, std::uint64_t{7}),
            field("ratio", &Sample::ratio),
            defaulted("tags", &Sample::tags, std::vector<std::string>{}),
            defaulted("colour", &Sample::colour, colour_codec(), Colour::Green),
            defaulted("inner", &Sample::inner, Inner{"d"}),
            defaulted("port", &Sample::port, std::uint16_t{80}),
        }};
    return spec;
  }
};

// Keep needs somewhere to put unrecognised keys, which is the member passed as the table's last
// argument.
struct Lenient {
  std::string id;
  Json extra;
  static const RecordSpec<Lenient>& spec() {
    static const RecordSpec<Lenient> spec{
        "Lenient", UnknownFields::Keep, {field("id", &Lenient::id)}, &Lenient::extra};
    return spec;
  }
};

TEST(RecordValueReader, ReadsObjectFormWithDefaults) {
  auto sample = read_json_value<Sample>(Json::parse(R"({"name":"n","tags":["a"],"colour":"red"})"));
  ASSERT_TRUE(sample.ok()) << sample.error().to_string();
  EXPECT_EQ(sample->name, "n");
  EXPECT_EQ(sample->count, 7u);
  // `ratio` is declared without a default, yet its absence is no error: an optional member reads
  // as empty, whereas a missing `name` fails.
  EXPECT_FALSE(sample->ratio.has_value());
  EXPECT_EQ(sample->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(sample->colour, Colour::Red);
  EXPECT_EQ(sample->inner.label, "d");
  EXPECT_EQ(sample->port, 80);
}

// Elements are matched to the table by position, so 3 lands in count and 0.5 in ratio. The four
// fields after them take their table defaults, which is why colour is Green and not the
// initialiser's Red.
TEST(RecordValueReader, ReadsPositionalForm) {
  auto sample = read_json_value<Sample>(Json::parse(R"(["n", 3, 0.5])"));
  ASSERT_TRUE(sample.ok()) << sample.error().to_string();
  EXPECT_EQ(sample->count, 3u);
  EXPECT_EQ(sample->ratio, 0.5);
  EXPECT_EQ(sample->colour, Colour::Green);
}

TEST(RecordValueReader, ReportsFailures) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Messages are compared whole, so adding or renaming a Sample field changes the expected key
  // list and the "7 elements" text here. A number of the wrong kind is an invalid type (1.5 for
  // u64), while an integer out of range is an invalid value (-1 for u64, or 70000 for u16, whose
  // maximum is 65535). A float stays a float even when whole, as 1e16 shows.
  const Case cases[] = {
      {R"({})", "json error: missing field `name`"},
      {R"({"name":"a","bogus":1})",
       "json error: unknown field `bogus`, expected one of `name`, `count`, `ratio`, `tags`, "
       "`colour`, `inner`, `port`"},
      {R"({"name":5})", "json error: invalid type: integer `5`, expected a string"},
      {R"({"name":"a","count":-1})", "json error: invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","count":1.5})",
       "json error: invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"a","port":70000})", "json error: invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","colour":"blue"})",
       "json error: unknown variant `blue`, expected `red` or `green`"},
      {R"({"name":"a","inner":{"other":1}})",
       "json error: unknown field `other`, expected `label`"},
      {R"({"name":null})", "json error: invalid type: null, expected a string"},
      {R"("text")", "json error: invalid type: string \"text\", expected struct Sample"},
      {R"([])", "json error: invalid length 0, expected struct Sample with 7 elements"},
      {R"({"name":"a","colour":{"blue":1}})",
       "json error: unknown variant `blue`, expected `red` or `green`"},
      {R"({"name":"a","colour":{"red":1}})", "json error: invalid type: integer `1`, expected unit"},
      {R"({"name":"a","colour":{}})",
       "json error: invalid value: map, expected map with a single key"},
      {R"({"name":"a","colour":5})", "json error: invalid type: integer `5`, expected string or map"},
      {R"({"name":"a","count":1e16})",
       "json error: invalid type: floating point `10000000000000000.0`, expected u64"},
  };
  for (const auto& c : cases) {
    auto sample = read_json_value<Sample>(Json::parse(c.input));
    ASSERT_FALSE(sample.ok()) << c.input;
    EXPECT_EQ(sample.error().to_string(), c.message) << c.input;
  }
}

TEST(RecordReaders, NestedFailuresRecordThePathTheyWereReadThrough) {
  struct Case {
    const char* input;
    const char* path;
  };
  // Path steps follow the form of the input: object keys give names, positional arrays give
  // indexes. In the fourth case `tags` is element 3 of the record and the bad entry is element 1
  // of it, hence "[3][1]". An unknown key or a surplus element is charged to the record holding
  // it, so the path stops at "inner".
  const Case cases[] = {
      {R"({"name":"a","tags":["x",5]})", "tags[1]"},
      {R"({"name":"a","inner":{"other":1}})", "inner"},
      {R"({"name":"a","inner":{"label":5}})", "inner.label"},
      {R"(["a",1,null,["x",{}]])", "[3][1]"},
      {R"({"name":"a","inner":["x",1]})", "inner"},
      // A failure of the record itself has no path.
      {R"({"name":"a","bogus":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto from_value = read_json_value<Sample>(Json::parse(c.input));
    const auto from_text = read_json_text<Sample>(c.input);
    // Both readers must fail with the same path, so the value reader and the text reader are held
    // to one table of cases.
    for (const auto* read : {&from_value, &from_text}) {
      ASSERT_FALSE(read->ok());
      const auto* json = read->error().get_if<error::JsonKind>();
      ASSERT_NE(json, nullptr) << read->error().to_string();
      EXPECT_EQ(json->error.path_text(), c.path);
    }
  }
}

// Only the unrecognised keys land in extra, including one whose value is null. On writing they are
// merged with the fields and sorted, so `id` comes out between `alpha` and `zeta` although the
// input had another order.
TEST(RecordValueReader, KeepsUnknownKeysInExtraAndWritesThemBack) {
  auto lenient = read_json_value<Lenient>(Json::parse(R"({"id":"a","zeta":[1],"alpha":null})"));
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(json::write_compact(lenient->extra), R"({"alpha":null,"zeta":[1]})");
  EXPECT_EQ(json::write_compact(write_record(*lenient)), R"({"alpha":null,"id":"a","zeta":[1]})");
}

// Covers the ways a key can be dropped on writing: `note` when it is null, `config` when its
// predicate finds it empty, and `secret` whatever it holds.
struct Envelope {
  std::string id;
  std::optional<std::string> note;
  Json config;
  std::optional<std::string> secret;
  static const RecordSpec<Envelope>& spec() {
    static const RecordSpec<Envelope> spec{
        "Envelope",
        UnknownFields::Ignore,
        {
            field("id", &Envelope::id),
            field("note", &Envelope::note).left_out_when_null(),
            defaulted("config", &Envelope::config, JsonObjectCodec{}, Json::object())
                .left_out_when([](const Envelope& e) { return e.config.empty(); }),
            field("secret", &Envelope::secret).left_out_when([](const Envelope&) { return true; }),
        }};
    return spec;
  }
};

TEST(RecordValueReader, FreeObjectFieldsTakeOnlyObjects) {
  auto read = read_json_value<Envelope>(Json::parse(R"({"id":"a","config":[1]})"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), "json error: invalid type: sequence, expected a map");
}

TEST(RecordWriter, LeavesOutTheKeysItsTableSays) {
  Envelope bare{"a", std::nullopt, Json::object(), "s"};
  EXPECT_EQ(json::write_compact(write_record(bare)), R"({"id":"a"})");
  // `secret` is set here as well and still must not appear in the output.
  Envelope full{"a", "n", Json{{"k", 1}}, "s"};
  EXPECT_EQ(json::write_compact(write_record(full)), R"({"config":{"k":1},"id":"a","note":"n"})");
  // What is left out reads back as its missing-key value.
  auto back = read_json_value<Envelope>(write_record(bare));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->note.has_value());
  EXPECT_FALSE(back->secret.has_value());
}

// Table defaults act on reading only: this untouched Sample writes count 0 and port 0, not 7 and
// 80. An absent ratio is written as null because its field has no rule for leaving it out.
TEST(RecordWriter, WritesEveryFieldWithNullForAbsent) {
  Sample sample;
  sample.name = "n";
  sample.ratio = std::nullopt;
  EXPECT_EQ(json::write_compact(write_record(sample)),
            R"({"colour":"red","count":0,"inner":{"label":""},"name":"n","port":0,"ratio":null,"tags":[]})");
}

// Fields of every codec, declared out of key order, with keys that sort by
// their bytes (upper case and non-ASCII) and one field built by hand.
struct Wide {
  std::string text;
  double real = 0.0;
  std::int64_t whole = 0;
  std::uint64_t big = 0;
  bool yes = false;
  Json free;
  Json object;
  std::map<std::string, Json> members;
  std::map<std::string, std::uint32_t> counts;
  std::vector<Inner> inners;
  std::optional<std::vector<std::string>> maybe;
  Colour colour = Colour::Red;
  std::optional<std::string> hidden;

  // Sorted by bytes, "Whole" goes first because W (0x57) is below the lower-case letters, and the
  // key starting with 0xc3 goes last. Text written in table order would therefore not match.
  static const RecordSpec<Wide>& spec() {
    static const RecordSpec<Wide> spec{
        "Wide",
        UnknownFields::Ignore,
        {
            field("text", &Wide::text),
            field("real", &Wide::real),
            field("Whole", &Wide::whole),
            field("big", &Wide::big),
            field("\xc3\xa9t\xc3\xa9", &Wide::yes),
            field("free", &Wide::free),
            field("object", &Wide::object, JsonObjectCodec{}),
            field("members", &Wide::members, JsonMapCodec{}),
            field("counts", &Wide::counts),
            field("inners", &Wide::inners),
            field("maybe", &Wide::maybe),
            field("colour", &Wide::colour, colour_codec()),
            field("hidden", &Wide::hidden).left_out_when_null(),
            by_hand(),
        }};
    return spec;
  }
  // Sets just a name and a write function, computing its value from the whole record instead of
  // from one member. Wide is only written in these tests, never read.
  static Field<Wide> by_hand() {
    Field<Wide> out;
    out.name = "a_by_hand";
    out.write = [](const Wide& wide) { return Json{{"text", wide.text}}; };
    return out;
  }
};

TEST(RecordText, IsTheCompactTextOfTheWrittenValue) {
  Wide plain;
  Wide odd;
  // The NUL is appended as a one-character string because inside the literal it would end the text
  // early. After it come two bytes that are not valid UTF-8 and then a valid three-byte character,
  // so escaping and the handling of bad bytes must agree in both writers.
  odd.text = "quote \" slash \\ tab \t nul " + std::string(1, '\0') + " bad \xff\xfe \xe2\x82\xac";
  odd.real = -0.0;
  odd.whole = INT64_MIN;
  odd.big = UINT64_MAX;
  odd.yes = true;
  odd.free = Json::parse(R"({"b":[1,1.0,-2,1e300,"x",null,true],"a":{}})");
  // Deliberately not an object, though the field uses JsonObjectCodec: both writers must treat the
  // mismatch alike.
  odd.object = Json::array({1, 2});
  odd.members = {{"z", 1.5}, {"A", nullptr}, {"\xc3\xa9", "e"}};
  odd.counts = {{"k", 3}};
  odd.inners = {Inner{"one"}, Inner{"two"}};
  odd.maybe = std::vector<std::string>{"m"};
  odd.colour = Colour::Green;
  odd.hidden = "shown";
  Wide floats;
  floats.real = 1e21;
  floats.object = Json{{"k", 0.1}};
  Wide not_finite;
  not_finite.real = std::nan("");
  not_finite.maybe = std::vector<std::string>{};
  Wide infinite;
  infinite.real = -INFINITY;
  // Above the largest signed 64-bit integer (about 9.22e18), so it has to be held and written as
  // unsigned.
  infinite.free = 12345678901234567890ull;
  for (const Wide* wide : {&plain, &odd, &floats, &not_finite, &infinite}) {
    EXPECT_EQ(record_text(*wide), json::write_compact(write_record(*wide)));
  }

  Sample sample;
  sample.ratio = 0.5;
  sample.tags = {"t"};
  EXPECT_EQ(record_text(sample), json::write_compact(write_record(sample)));
  Envelope full{"a", "n", Json{{"k", 1}}, "s"};
  Envelope bare{"a", std::nullopt, Json::object(), "s"};
  EXPECT_EQ(record_text(full), json::write_compact(write_record(full)));
  EXPECT_EQ(record_text(bare), json::write_compact(write_record(bare)));
  // The extra object's keys mix with the fields'.
  auto lenient = read_json_value<Lenient>(Json::parse(R"({"id":"a","zeta":[1],"alpha":null})"));
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(record_text(*lenient), R"({"alpha":null,"id":"a","zeta":[1]})");
}

// A text supplied for a key replaces the writing of that member. The first check passes the text
// the member would have produced, so the result is unchanged. The second passes a label the record
// does not hold, and it appears verbatim, so keeping the text valid and in step with the member is
// up to the caller.
TEST(RecordText, PutsTheGivenTextsOfMembers) {
  Wide wide;
  wide.free = Json{{"big", std::string(100, 'x')}};
  const std::string free_text = json::write_compact(wide.free);
  EXPECT_EQ(record_text(wide, {{"free", free_text}}), json::write_compact(write_record(wide)));
  // The text given is taken as it is.
  Sample sample;
  const std::string text = record_text(sample, {{"inner", "{\"label\":\"given\"}"}});
  EXPECT_NE(text.find(R"("inner":{"label":"given"})"), std::string::npos) << text;
}

TEST(RecordText, CodecTextIsTheCompactTextOfTheCodecsValue) {
  const std::map<std::string, Json> members{{"b", Json::array()}, {"a", 1}};
  EXPECT_EQ(codec_text(JsonMapCodec{}, members), json::write_compact(JsonMapCodec{}.write(members)));
  // A value that is not an object is written as an empty one, so 3 becomes {}.
  EXPECT_EQ(codec_text(JsonObjectCodec{}, Json(3)), "{}");
  EXPECT_EQ(codec_text(Codec<std::optional<double>>{}, std::optional<double>()), "null");
  EXPECT_EQ(codec_text(Codec<double>{}, 2.0), "2.0");
}

// A table lays out its texts once; a copy of it, and a table whose field list
// is changed after its first text, write by the fields they hold.
TEST(RecordText, TablesChangedAfterTheirFirstTextWriteByTheirFields) {
  const Envelope full{"a", "n", Json{{"k", 1}}, "s"};
  // A copy, so the edits below do not reach the static table that other tests use.
  RecordSpec<Envelope> table = Envelope::spec();
  const auto text_of = [&full](const RecordSpec<Envelope>& spec) {
    std::string out;
    append_record_text(out, full, spec);
    return out;
  };
  EXPECT_EQ(text_of(Envelope::spec()), json::write_compact(write_record(full)));
  EXPECT_EQ(text_of(table), json::write_compact(write_record(full)));

  // Drops `secret`, which is never written, so the expected text is the same as before while the
  // field list is now shorter.
  table.fields.pop_back();
  EXPECT_EQ(text_of(table), json::write_compact(write_record(full, table)));
  // A JSON object value holds `id` once, so the text must also carry it once even though two
  // fields name it.
  table.fields.push_back(table.fields.front());  // a key named twice
  EXPECT_EQ(text_of(table), json::write_compact(write_record(full, table)));
  // Leaves `secret` and `id` in reversed order; only `id` is written.
  table.fields = {Envelope::spec().fields.back(), Envelope::spec().fields.front()};
  EXPECT_EQ(text_of(table), json::write_compact(write_record(full, table)));
  // The original keeps its own.
  EXPECT_EQ(text_of(Envelope::spec()), json::write_compact(write_record(full)));
  // Copied from a table that has already been edited and has already written text, so the copy
  // must follow the present fields and not an earlier layout.
  RecordSpec<Envelope> copy = table;
  EXPECT_EQ(text_of(copy), json::write_compact(write_record(full, table)));
}

}  // namespace
}  // namespace quarn_optimizer_platform::record
