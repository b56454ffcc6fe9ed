#include "platform/base/record.hpp"

#include <gtest/gtest.h>

namespace quarn_optimizer_platform::record {
namespace {

enum class Colour { Red, Green };

const EnumCodec<Colour>& colour_codec() {
  static const EnumCodec<Colour> codec{"enum Colour", {{"red", Colour::Red}, {"green", Colour::Green}}};
  return codec;
}

struct Inner {
  std::string label;
  static const RecordSpec<Inner>& spec() {
    static const RecordSpec<Inner> spec{"Inner", UnknownFields::Refuse,
                                        {defaulted("label", &Inner::label, std::string("x"))}};
    return spec;
  }
};

struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<double> ratio;
  std::vector<std::string> tags;
  Colour colour = Colour::Red;
  Inner inner;
  std::uint16_t port = 0;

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
  EXPECT_FALSE(sample->ratio.has_value());
  EXPECT_EQ(sample->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(sample->colour, Colour::Red);
  EXPECT_EQ(sample->inner.label, "d");
  EXPECT_EQ(sample->port, 80);
}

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

TEST(RecordValueReader, KeepsUnknownKeysInExtraAndWritesThemBack) {
  auto lenient = read_json_value<Lenient>(Json::parse(R"({"id":"a","zeta":[1],"alpha":null})"));
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(json::write_compact(lenient->extra), R"({"alpha":null,"zeta":[1]})");
  EXPECT_EQ(json::write_compact(write_record(*lenient)), R"({"alpha":null,"id":"a","zeta":[1]})");
}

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
  Envelope full{"a", "n", Json{{"k", 1}}, "s"};
  EXPECT_EQ(json::write_compact(write_record(full)), R"({"config":{"k":1},"id":"a","note":"n"})");
  // What is left out reads back as its missing-key value.
  auto back = read_json_value<Envelope>(write_record(bare));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->note.has_value());
  EXPECT_FALSE(back->secret.has_value());
}

TEST(RecordWriter, WritesEveryFieldWithNullForAbsent) {
  Sample sample;
  sample.name = "n";
  sample.ratio = std::nullopt;
  EXPECT_EQ(json::write_compact(write_record(sample)),
            R"({"colour":"red","count":0,"inner":{"label":""},"name":"n","port":0,"ratio":null,"tags":[]})");
}

}  // namespace
}  // namespace quarn_optimizer_platform::record
