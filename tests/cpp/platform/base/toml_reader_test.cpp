/*
 * Checks how TOML text becomes typed records and how failures are reported. Text is first parsed
 * into a tree of nodes with byte spans, kept in document order; a record's `spec()` then drives
 * the reading of that tree into C++ fields. The records defined here exist to exercise those
 * rules, and their names and field order appear in the expected messages. Failure tests compare
 * the message, the document text under the span, the key path and the printed layout, so changing
 * a spec can break expectations far from it.
 */
#include "platform/base/toml_reader.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::toml_reader {
namespace {

// Small stand-ins for the configuration's root record and a few sections,
// with the same names, keys and reading rules.
struct RunSection {
  std::string run_id;
  std::string output_dir;
  std::uint64_t seed = 0;
  std::optional<Json> correlation;

  static const record::RecordSpec<RunSection>& spec() {
    // Built once, on the first call, and returned by reference. The order of the fields matters:
    // messages list the keys in this order, and a section written as an array fills its fields by
    // position.
    static const record::RecordSpec<RunSection> spec{
        "RunConfig",
        record::UnknownFields::Refuse,
        {
            record::defaulted("run_id", &RunSection::run_id, std::string("gepa_default")),
            record::defaulted("output_dir", &RunSection::output_dir, record::PathCodec{},
                              std::string("runs")),
            record::defaulted("seed", &RunSection::seed, std::uint64_t{0}),
            record::field("correlation", &RunSection::correlation),
        }};
    return spec;
  }
};

// Only `pool_id` is required: it is neither optional nor given a default, so a pool without it
// fails with "missing field". The count of four fields also appears in the message for an empty
// array.
struct PoolSection {
  std::string pool_id;
  std::optional<std::string> base_url;
  std::string api_key_env;
  std::optional<std::string> lease;

  static const record::RecordSpec<PoolSection>& spec() {
    static const record::RecordSpec<PoolSection> spec{
        "ContainerPoolTargetConfig",
        record::UnknownFields::Refuse,
        {
            record::field("pool_id", &PoolSection::pool_id),
            record::field("base_url", &PoolSection::base_url),
            record::defaulted("api_key_env", &PoolSection::api_key_env,
                              std::string("QUARN_API_KEY")),
            record::field("lease", &PoolSection::lease),
        }};
    return spec;
  }
};

struct ContainerSection {
  std::optional<std::string> url;
  std::optional<PoolSection> pool;
  // This 0 is what remains when the document has no `container` at all. Once the section is
  // present without this key, the spec's default of 30 applies instead.
  std::uint64_t startup_timeout_seconds = 0;

  static const record::RecordSpec<ContainerSection>& spec() {
    static const record::RecordSpec<ContainerSection> spec{
        "ContainerConfig",
        record::UnknownFields::Refuse,
        {
            record::field("url", &ContainerSection::url),
            record::field("pool", &ContainerSection::pool),
            record::defaulted("startup_timeout_seconds",
                              &ContainerSection::startup_timeout_seconds, std::uint64_t{30}),
        }};
    return spec;
  }
};

struct CandidateSection {
  std::vector<std::string> target_modules;
  std::optional<std::string> candidate_id_prefix;

  static const record::RecordSpec<CandidateSection>& spec() {
    // `target_modules` comes first, so `candidate = [["m"], "p_"]` gives the modules and then the
    // prefix.
    static const record::RecordSpec<CandidateSection> spec{
        "CandidateConfig",
        record::UnknownFields::Refuse,
        {
            record::defaulted("target_modules", &CandidateSection::target_modules,
                              std::vector<std::string>{}),
            record::field("candidate_id_prefix", &CandidateSection::candidate_id_prefix),
        }};
    return spec;
  }
};

enum class CacheMode { Off, Readwrite, Readonly };

// Maps each spelling to its mode, and lists the spellings in this order in "unknown variant"
// messages. Besides a plain string, a mode can be a table with exactly one key whose value is
// empty, as in `mode.readonly = {}`.
const record::EnumCodec<CacheMode>& cache_mode_codec() {
  static const record::EnumCodec<CacheMode> codec{
      "enum CacheConfigMode",
      {{"off", CacheMode::Off}, {"readwrite", CacheMode::Readwrite}, {"readonly", CacheMode::Readonly}}};
  return codec;
}

// With just two fields, the unknown-key message reads "expected `mode` or `path`"; longer records
// use "one of".
struct CacheSection {
  CacheMode mode = CacheMode::Readwrite;
  std::optional<std::string> path;

  static const record::RecordSpec<CacheSection>& spec() {
    static const record::RecordSpec<CacheSection> spec{
        "CacheConfig",
        record::UnknownFields::Refuse,
        {
            record::defaulted("mode", &CacheSection::mode, cache_mode_codec(), CacheMode::Readwrite),
            record::field("path", &CacheSection::path),
        }};
    return spec;
  }
};

struct DiskBudgetSection {
  bool enabled = true;
  // An integer in the document is accepted too: `soft_limit_gb = 7` reads as 7.0.
  double soft_limit_gb = 5.0;

  static const record::RecordSpec<DiskBudgetSection>& spec() {
    static const record::RecordSpec<DiskBudgetSection> spec{
        "DiskBudgetConfig",
        record::UnknownFields::Refuse,
        {
            record::defaulted("enabled", &DiskBudgetSection::enabled, true),
            record::defaulted("soft_limit_gb", &DiskBudgetSection::soft_limit_gb, 5.0),
        }};
    return spec;
  }
};

// Sections whose inner keys don't matter to these tests are plain `Json`, restricted to objects by
// their codec. The others are typed records, so that failures deep inside them can be checked.
struct RootStandIn {
  RunSection run;
  ContainerSection container;
  Json taskset;
  CandidateSection candidate;
  std::map<std::string, std::string> seed_candidate;
  Json policy;
  Json proposer;
  Json gepa;
  Json tresslin_workflow;
  CacheSection cache;
  DiskBudgetSection disk_budget;

  static const record::RecordSpec<RootStandIn>& spec() {
    const record::JsonObjectCodec object;
    // Defaults exist on two levels. These apply when a whole section is missing, while a section's
    // own spec fills in single keys of a section that is present. The values differ on purpose in
    // places: a missing `run` gives the id `gepa_new`, but `run = []` gives `gepa_default`.
    static const record::RecordSpec<RootStandIn> spec{
        "QuarnOptimizerConfig",
        record::UnknownFields::Refuse,
        {
            record::defaulted("run", &RootStandIn::run, RunSection{"gepa_new", "runs", 0, {}}),
            record::defaulted("container", &RootStandIn::container, ContainerSection{}),
            record::defaulted("taskset", &RootStandIn::taskset, object, Json::object()),
            record::defaulted("candidate", &RootStandIn::candidate, CandidateSection{}),
            record::defaulted("seed_candidate", &RootStandIn::seed_candidate,
                              std::map<std::string, std::string>{}),
            record::defaulted("policy", &RootStandIn::policy, object, Json::object()),
            record::defaulted("proposer", &RootStandIn::proposer, object, Json::object()),
            record::defaulted("gepa", &RootStandIn::gepa, object, Json::object()),
            record::defaulted("tresslin_workflow", &RootStandIn::tresslin_workflow, object,
                              Json::object()),
            record::defaulted("cache", &RootStandIn::cache, CacheSection{}),
            record::defaulted("disk_budget", &RootStandIn::disk_budget, DiskBudgetSection{}),
        }};
    return spec;
  }
};

// Must name the same keys in the same order as the root spec above, because the reader builds its
// message from that spec.
constexpr const char* kRootKeys =
    "one of `run`, `container`, `taskset`, `candidate`, `seed_candidate`, `policy`, "
    "`proposer`, `gepa`, `tresslin_workflow`, `cache`, `disk_budget`";

// Returns a reference into the given failure, so the failure has to outlive its use. A failure of
// another kind is recorded without stopping the test, and the caller gets an empty static error in
// place of a null dereference.
const error::TomlDecodeError& decode_error_of(const OptimizerError& failure) {
  const auto* decode = failure.get_if<error::TomlDecodeKind>();
  EXPECT_NE(decode, nullptr) << failure.to_string();
  static const error::TomlDecodeError kNone;
  return decode ? decode->error : kNone;
}

// The document text that a failure points at.
std::string pointed_at(const error::TomlDecodeError& failure) {
  // A missing span and an empty one are different results: the first gives this marker, the second
  // an empty string. Spans are byte offsets with the end excluded, so in `run = 5` the value is 6
  // to 7.
  if (!failure.span) return "<no position>";
  return failure.document.substr(failure.span->start, failure.span->end - failure.span->start);
}

// `message` is a `std::string` because some rows join it from a shared key list. `at` is the
// document text that the span must cover, quotes and brackets included.
struct FailureCase {
  const char* name;
  const char* text;
  std::string message;
  const char* at;
};

// A date-time reaches the records as a map with the single key `$__toml_private_datetime`. A
// section therefore refuses it as an unknown field, while a boolean reports a map.
TEST(TomlReaderTest, RefusesValuesAtTheirPosition) {
  const std::string run_keys = "one of `run_id`, `output_dir`, `seed`, `correlation`";
  // An unknown key is marked at the key and a wrong value at the value. A missing key is marked at
  // the table that lacks it: its header, its braces, or its last key segment when dotted keys made
  // it. The first failure in document order wins, so `[cache]` is reported before `[run]` although
  // the spec lists `run` first. Floats are printed without an exponent and keep a `.0` when whole,
  // so 1e20 is written out in full.
  const FailureCase cases[] = {
      {"integer for a section", "run = 5\n",
       "invalid type: integer `5`, expected struct RunConfig", "5"},
      {"string for a section", "run = \"fast\"\n",
       "invalid type: string \"fast\", expected struct RunConfig", "\"fast\""},
      {"date-time for a section", "run = 1979-05-27T07:32:00Z\n",
       "unknown field `$__toml_private_datetime`, expected " + run_keys, "1979-05-27T07:32:00Z"},
      {"empty array for a required key", "[container]\npool = []\n",
       "invalid length 0, expected struct ContainerPoolTargetConfig with 4 elements", "[]"},
      {"negative unsigned", "[container]\nstartup_timeout_seconds = -1\n",
       "invalid value: integer `-1`, expected u64", "-1"},
      {"unknown key", "[run]\nrun_id = \"a\"\nRun = 1\n", "unknown field `Run`, expected " + run_keys,
       "Run"},
      {"header with capital", "[Run]\n", std::string("unknown field `Run`, expected ") + kRootKeys,
       "Run"},
      {"quoted key with a blank", "\"run \" = {}\n",
       std::string("unknown field `run `, expected ") + kRootKeys, "\"run \""},
      {"first unknown key in document order", "[run]\nzeta = 1\nalpha = 2\n",
       "unknown field `zeta`, expected " + run_keys, "zeta"},
      {"first failure across sections", "[cache]\nbogus = 1\n[run]\nseed = -1\n",
       "unknown field `bogus`, expected `mode` or `path`", "bogus"},
      {"missing key of a header table", "[container.pool]\nbase_url = \"x\"\n",
       "missing field `pool_id`", "[container.pool]"},
      {"missing key of an inline table", "container = { pool = { base_url = \"x\" } }\n",
       "missing field `pool_id`", "{ base_url = \"x\" }"},
      {"missing key of a dotted table", "container.pool.base_url = \"x\"\n",
       "missing field `pool_id`", "pool"},
      {"wrong list element", "[candidate]\ntarget_modules = [\"a\", 2]\n",
       "invalid type: integer `2`, expected a string", "2"},
      {"string for a list", "[candidate]\ntarget_modules = \"a\"\n",
       "invalid type: string \"a\", expected a sequence", "\"a\""},
      {"string for a map", "seed_candidate = \"x\"\n",
       "invalid type: string \"x\", expected a map", "\"x\""},
      {"wrong map value", "[seed_candidate]\nsystem = 1\n",
       "invalid type: integer `1`, expected a string", "1"},
      {"float for an integer", "[run]\nseed = 1.0\n",
       "invalid type: floating point `1.0`, expected u64", "1.0"},
      {"boolean for a path", "[run]\noutput_dir = true\n",
       "invalid type: boolean `true`, expected path string", "true"},
      {"table for a boolean", "[disk_budget]\nenabled = {}\n",
       "invalid type: map, expected a boolean", "{}"},
      {"date-time for a boolean", "[disk_budget]\nenabled = 07:32:00\n",
       "invalid type: map, expected a boolean", "07:32:00"},
      {"array for a string", "[cache]\npath = []\n", "invalid type: sequence, expected a string", "[]"},
      {"not a number for a boolean", "[disk_budget]\nenabled = nan\n",
       "invalid type: floating point `NaN`, expected a boolean", "nan"},
      {"unknown variant", "[cache]\nmode = \"fast\"\n",
       "unknown variant `fast`, expected one of `off`, `readwrite`, `readonly`", "\"fast\""},
      {"variant table without key", "[cache]\nmode = {}\n",
       "wanted exactly 1 element, found 0 elements", "{}"},
      {"variant table with two keys", "[cache]\nmode = { off = {}, readonly = {} }\n",
       "wanted exactly 1 element, more than 1 element", "{ off = {}, readonly = {} }"},
      {"variant neither string nor table", "[cache]\nmode = 1\n", "wanted string or table", "1"},
      {"variant with a filled table", "[cache]\nmode = { off = { x = 1 } }\n",
       "expected empty table", "{ x = 1 }"},
      {"variant with a filled array", "[cache]\nmode = { off = [1] }\n", "expected empty array",
       "[1]"},
      {"variant with a scalar", "[cache]\nmode = { off = 1 }\n", "expected table, found integer",
       "1"},
      {"unknown variant as a table key", "[cache]\nmode = { fast = {} }\n",
       "unknown variant `fast`, expected one of `off`, `readwrite`, `readonly`", "fast"},
      {"unknown variant is judged before its value", "[cache]\nmode.fast = 1\n",
       "unknown variant `fast`, expected one of `off`, `readwrite`, `readonly`", "fast"},
      {"large float in plain decimals", "[disk_budget]\nenabled = 1e20\n",
       "invalid type: floating point `100000000000000000000.0`, expected a boolean", "1e20"},
      {"small float in plain decimals", "[disk_budget]\nenabled = 1.5e-7\n",
       "invalid type: floating point `0.00000015`, expected a boolean", "1.5e-7"},
      {"negative zero", "[disk_budget]\nenabled = -0.0\n",
       "invalid type: floating point `-0.0`, expected a boolean", "-0.0"},
      {"infinity", "[disk_budget]\nenabled = -inf\n",
       "invalid type: floating point `-inf`, expected a boolean", "-inf"},
      {"fraction", "[disk_budget]\nenabled = 12.25\n",
       "invalid type: floating point `12.25`, expected a boolean", "12.25"},
  };
  for (const FailureCase& failure : cases) {
    const Result<RootStandIn> root = read_toml_text<RootStandIn>(failure.text);
    ASSERT_FALSE(root.ok()) << failure.name;
    EXPECT_EQ(root.error().kind(), ErrorKind::TomlDecode) << failure.name;
    const error::TomlDecodeError& decode = decode_error_of(root.error());
    EXPECT_EQ(decode.message, failure.message) << failure.name;
    EXPECT_EQ(pointed_at(decode), failure.at) << failure.name;
    // The error carries the whole document, which it needs to quote the failing line when printed.
    EXPECT_EQ(decode.document, failure.text) << failure.name;
  }
}

TEST(TomlReaderTest, FailuresCarryTheirKeyPath) {
  // The path runs from the outermost key to the failing one.
  const Result<RootStandIn> root =
      read_toml_text<RootStandIn>("[container.pool]\npool_id = \"p\"\nbase_url = 5\n");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(decode_error_of(root.error()).key_path,
            (std::vector<std::string>{"container", "pool", "base_url"}));
  // Here the list element 1 fails inside the first field, but array positions add nothing to the
  // path, and the field name is not filled in for them. Only `candidate` remains.
  const Result<RootStandIn> positional = read_toml_text<RootStandIn>("candidate = [[1]]\n");
  ASSERT_FALSE(positional.ok());
  EXPECT_EQ(decode_error_of(positional.error()).key_path, std::vector<std::string>{"candidate"});
}

TEST(TomlReaderTest, RefusesSyntaxErrorsBeforeReading) {
  // `message` is left empty and never compared, since only the position of a syntax error is fixed
  // here. A repeated header is marked at its opening bracket and a repeated key at its second
  // value. The value missing at the end has a position, but an empty one.
  const FailureCase cases[] = {
      {"two headers", "[run]\nseed = 1\n[run]\n", "", "["},
      {"header after inline value", "run = {}\n[run]\n", "", "["},
      {"key defined twice", "a = 1\na = 2\n", "", "2"},
      {"value missing at the end", "a = ", "", ""},
  };
  for (const FailureCase& failure : cases) {
    const Result<Document> document = parse_document(failure.text);
    ASSERT_FALSE(document.ok()) << failure.name;
    const error::TomlDecodeError& decode = decode_error_of(document.error());
    EXPECT_FALSE(decode.message.empty()) << failure.name;
    // The failure comes before any record is read, so there is no key path to give yet.
    EXPECT_TRUE(decode.key_path.empty()) << failure.name;
    EXPECT_EQ(pointed_at(decode), failure.at) << failure.name;
  }
}

// Dotted keys of thousands of segments nest as deep as they are long; the
// reader refuses them past a fixed depth instead of exhausting the stack.
TEST(TomlReaderTest, RefusesNestingPastAFixedDepth) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Builds a key of `segments` parts, which is 2 * segments - 1 characters long, and sets it to 1.
  // Each part but the last opens a table, so 128 parts make 127 levels.
  const auto dotted = [](std::size_t segments) {
    std::string key = "a";
    for (std::size_t i = 1; i < segments; ++i) key += ".a";
    return key + " = 1\n";
  };
  // The first two rows sit on either side of the limit. `dotted(4000)` has a key of 7999
  // characters, so the `substr` keeps the key and drops ` = 1` before the brackets are added. The
  // last row nests 100 arrays, which stays under the limit.
  const Case cases[] = {
      {"127 levels of dotted keys", dotted(128), true},
      {"128 levels of dotted keys", dotted(129), false},
      {"thousands of segments", dotted(5000), false},
      {"a header of thousands of segments", "[" + dotted(4000).substr(0, 7999) + "]\nx = 1\n",
       false},
      {"deep inline tables inside a shallow key", "a = " + std::string(100, '[') + "1" +
           std::string(100, ']') + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Document> document = parse_document(c.text);
    EXPECT_EQ(document.ok(), c.accepted);
    if (!document.ok()) {
      EXPECT_EQ(document.error().kind(), ErrorKind::TomlDecode);
      // The exact message matters: a long key refused for some other reason would also fail to
      // parse, and would hide a missing depth check.
      EXPECT_EQ(decode_error_of(document.error()).message, "recursion limit exceeded");
    }
  }
}

// Positions on a very long line are found from a table, not by walking the
// line again for every value; they must still count characters.
TEST(TomlReaderTest, PlacesValuesAtTheEndOfALongLine) {
  std::string text = "x = [";
  for (int i = 0; i < 50000; ++i) text += "1,";
  // Both accented letters take two bytes but count as one character. They stand before the last
  // value, so mixing up characters and bytes would move the span of `2` by two.
  text += "\"\xc3\xa9\xc3\xa9\", 2]\n";
  const Result<Document> document = parse_document(text);
  ASSERT_TRUE(document.ok()) << document.error().to_string();
  const Node& array = document->root.entries.at(0).value;
  // 50000 ones, the accented string and the final 2.
  ASSERT_EQ(array.elements.size(), 50002u);
  const Node& last = array.elements.back();
  ASSERT_TRUE(last.span.has_value());
  EXPECT_EQ(text.substr(last.span->start, last.span->end - last.span->start), "2");
  // Index 50000 is the string, as the ones fill 0 to 49999.
  const Node& accented = array.elements[50000];
  EXPECT_EQ(text.substr(accented.span->start, accented.span->end - accented.span->start),
            "\"\xc3\xa9\xc3\xa9\"");
}

TEST(TomlReaderTest, ShowsFailuresInTheFiveLineLayout) {
  // Two things are wrong here, `colour` and the negative seed. The unknown key comes first in the
  // document, so it alone is reported.
  const char* document =
      "# settings\n"
      "seed_candidate = { system = \"s\" }\n"
      "colour = 1\n"
      "[run]\n"
      "seed = -2\n";
  const Result<RootStandIn> root = read_toml_text<RootStandIn>(document);
  ASSERT_FALSE(root.ok());
  // The lines give the position, a blank gutter, the source line, the carets and the message.
  // `OptimizerError` puts `toml decode error: ` in front; the inner error printed on its own does
  // not have it.
  EXPECT_EQ(root.error().to_string(),
            std::string("toml decode error: TOML parse error at line 3, column 1\n"
                        "  |\n"
                        "3 | colour = 1\n"
                        "  | ^^^^^^\n"
                        "unknown field `colour`, expected ") +
                kRootKeys + "\n");
}

// `layout` is the complete printed error, with the final newline.
struct LayoutCase {
  const char* name;
  const char* text;
  const char* layout;
};

TEST(TomlReaderTest, CountsColumnsInCharactersAndCaretsInBytes) {
  // The accented letter is one column but two bytes, so the value after it starts in column 7, not
  // 8. Carets count bytes instead: two three-byte characters and two quotes give eight. A value
  // spanning several lines is cut at the end of its first line, where 8 bytes less the 6
  // characters before it leave two carets. The CR is not shown, and the gutter widens with the
  // line number.
  const LayoutCase cases[] = {
      {"after a non-ASCII key", "[seed_candidate]\n\"\xc3\xa9\" = 5\n",
       "TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | \"\xc3\xa9\" = 5\n"
       "  |       ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"non-ASCII value", "[run]\nseed = \"\xe6\x97\xa5\xe6\x9c\xac\"\n",
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | seed = \"\xe6\x97\xa5\xe6\x9c\xac\"\n"
       "  |        ^^^^^^^^\n"
       "invalid type: string \"\xe6\x97\xa5\xe6\x9c\xac\", expected u64\n"},
      {"range cut at the end of the line", "[seed_candidate]\n\"\xc3\xa9\" = [\n  1,\n]\n",
       "TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | \"\xc3\xa9\" = [\n"
       "  |       ^^\n"
       "invalid type: sequence, expected a string\n"},
      {"line ends with CR LF", "[run]\r\nseed = \"x\"\r\n",
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | seed = \"x\"\n"
       "  |        ^^^\n"
       "invalid type: string \"x\", expected u64\n"},
      {"two-digit line number", "\n\n\n\n\n\n\n\n[run]\nseed = true\n",
       "TOML parse error at line 10, column 8\n"
       "   |\n"
       "10 | seed = true\n"
       "   |        ^^^^\n"
       "invalid type: boolean `true`, expected u64\n"},
  };
  for (const LayoutCase& layout : cases) {
    const Result<RootStandIn> root = read_toml_text<RootStandIn>(layout.text);
    ASSERT_FALSE(root.ok()) << layout.name;
    // Prints the inner error directly, which is why the expected texts have no prefix.
    EXPECT_EQ(decode_error_of(root.error()).to_string(), layout.layout) << layout.name;
  }
}

TEST(TomlReaderTest, ShowsSyntaxErrorsInTheSameLayout) {
  const Result<Document> document = parse_document("[run]\nseed = 1\n[run]\n");
  ASSERT_FALSE(document.ok());
  const error::TomlDecodeError& decode = decode_error_of(document.error());
  // The parser's own wording is inserted from the error, so this fixes the layout around it and
  // the single caret, not the phrase.
  EXPECT_EQ(decode.to_string(), "TOML parse error at line 3, column 1\n"
                                "  |\n"
                                "3 | [run]\n"
                                "  | ^\n" +
                                    decode.message + "\n");
}

// A single required key at the root, for a failure in a table that has no position of its own.
struct Strict {
  std::string name;
  static const record::RecordSpec<Strict>& spec() {
    static const record::RecordSpec<Strict> spec{
        "Strict", record::UnknownFields::Refuse, {record::field("name", &Strict::name)}};
    return spec;
  }
};

// `extra` accepts any keys, so a document can create this table through `[inner.extra]` alone and
// still leave out the required `name`.
struct Named {
  std::string name;
  std::map<std::string, Json> extra;
  static const record::RecordSpec<Named>& spec() {
    static const record::RecordSpec<Named> spec{
        "Named",
        record::UnknownFields::Refuse,
        {record::field("name", &Named::name),
         record::defaulted("extra", &Named::extra, std::map<std::string, Json>{})}};
    return spec;
  }
};

// `inner` may be absent without failing, but as soon as any header or dotted key creates it, its
// `name` is required.
struct Holder {
  std::optional<Named> inner;
  static const record::RecordSpec<Holder>& spec() {
    static const record::RecordSpec<Holder> spec{
        "Holder", record::UnknownFields::Refuse, {record::field("inner", &Holder::inner)}};
    return spec;
  }
};

TEST(TomlReaderTest, PlacesAMissingKeyAtTheTableOrItsKey) {
  // A table with its own header is marked over the whole header, even when a deeper header
  // follows. If only a deeper header creates it, the mark covers its segment there, which starts
  // in column 2 after the bracket. With dotted keys it covers the segment `inner` in the key
  // itself.
  const LayoutCase cases[] = {
      {"table with its own header", "[inner]\n[inner.extra]\nk = 1\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [inner]\n"
       "  | ^^^^^^^\n"
       "missing field `name`\n"},
      {"table only a deeper header makes", "# x\n[inner.extra]\nk = 1\n",
       "TOML parse error at line 2, column 2\n"
       "  |\n"
       "2 | [inner.extra]\n"
       "  |  ^^^^^\n"
       "missing field `name`\n"},
      {"table of dotted keys", "inner.extra.k = 1\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | inner.extra.k = 1\n"
       "  | ^^^^^\n"
       "missing field `name`\n"},
  };
  for (const LayoutCase& layout : cases) {
    const Result<Holder> holder = read_toml_text<Holder>(layout.text);
    ASSERT_FALSE(holder.ok()) << layout.name;
    EXPECT_EQ(decode_error_of(holder.error()).to_string(), layout.layout) << layout.name;
  }
}

TEST(TomlReaderTest, ShowsFailuresWithoutPositionByKeyPath) {
  // The root table has neither header nor key, so the error has no span and prints the message
  // alone. The key path is empty as well, so there is no `in` line.
  const Result<Strict> strict = read_toml_text<Strict>("# nothing\n");
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().to_string(), "toml decode error: missing field `name`\n");

  // Built by hand with a key path but no span: only then does the path appear in the text, joined
  // with dots.
  error::TomlDecodeError nested{"missing field `pool_id`", std::nullopt, "", {"container", "pool"}};
  EXPECT_EQ(nested.to_string(), "missing field `pool_id`\nin `container.pool`\n");
}

TEST(TomlReaderTest, ReadsEveryForm) {
  // Records are also accepted as arrays, filled by position. `run = []` leaves each field to its
  // default, the surplus 99 in `candidate` is ignored, and `["p"]` sets just `pool_id`.
  // `mode.readonly = {}` is the table form of the mode.
  const char* document =
      "run = []\n"
      "candidate = [[\"m\"], \"p_\", 99]\n"
      "policy = { when = 1979-05-27, at = 1979-05-27 07:32:00.500+01:30, z = 2000-01-01T00:00:00z,"
      " ratio = nan, n = -3, big = 7, list = [1.5, true] }\n"
      "[seed_candidate]\n"
      "zeta = \"z\"\n"
      "alpha = \"a\"\n"
      "[cache]\n"
      "mode.readonly = {}\n"
      "[disk_budget]\n"
      "soft_limit_gb = 7\n"
      "[container]\n"
      "pool = [\"p\"]\n";
  const Result<RootStandIn> root = read_toml_text<RootStandIn>(document);
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  EXPECT_EQ(root->run.run_id, "gepa_default");
  EXPECT_EQ(root->run.output_dir, "runs");
  EXPECT_EQ(root->candidate.target_modules, std::vector<std::string>{"m"});
  EXPECT_EQ(root->candidate.candidate_id_prefix, "p_");
  // Keys come out sorted, not in document order, and NaN becomes null. Date-times are put into one
  // form: the blank turns into `T`, `z` into `Z`, and `.500` loses its trailing zeros.
  EXPECT_EQ(json::write_compact(root->policy),
            "{\"at\":{\"$__toml_private_datetime\":\"1979-05-27T07:32:00.5+01:30\"},\"big\":7,"
            "\"list\":[1.5,true],\"n\":-3,\"ratio\":null,"
            "\"when\":{\"$__toml_private_datetime\":\"1979-05-27\"},"
            "\"z\":{\"$__toml_private_datetime\":\"2000-01-01T00:00:00Z\"}}");
  EXPECT_EQ(root->seed_candidate,
            (std::map<std::string, std::string>{{"alpha", "a"}, {"zeta", "z"}}));
  EXPECT_EQ(root->cache.mode, CacheMode::Readonly);
  EXPECT_EQ(root->disk_budget.soft_limit_gb, 7.0);
  EXPECT_TRUE(root->disk_budget.enabled);
  // `[container]` is present here, so its spec supplies 30; in the empty document below, the root
  // default leaves 0.
  EXPECT_EQ(root->container.startup_timeout_seconds, 30u);
  ASSERT_TRUE(root->container.pool.has_value());
  EXPECT_EQ(root->container.pool->pool_id, "p");
  EXPECT_EQ(root->container.pool->api_key_env, "QUARN_API_KEY");

  // An empty document is valid because every root field has a default.
  const Result<RootStandIn> empty = read_toml_text<RootStandIn>("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->run.run_id, "gepa_new");
  EXPECT_EQ(empty->container.startup_timeout_seconds, 0u);
}

TEST(TomlReaderTest, KeepsKeysInDocumentOrder) {
  // The header `[a.y]` creates `a` before `[a]` is reached, so `y` comes ahead of `x` in it.
  // Neither the root keys nor `k` and `c` are alphabetical, so sorting them would be noticed.
  // Reporting the first failure in a document depends on this order.
  const Result<Document> document =
      parse_document("b = 1\n[z]\nq = 1\n[a.y]\np = 1\n[a]\nx = { k = 1, c = 2 }\n");
  ASSERT_TRUE(document.ok()) << document.error().to_string();
  std::vector<std::string> keys;
  for (const Entry& entry : document->root.entries) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "z", "a"}));
  const Node& a = document->root.entries[2].value;
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[0].key, "y");
  EXPECT_EQ(a.entries[1].key, "x");
  EXPECT_EQ(a.entries[1].value.entries[0].key, "k");
  EXPECT_EQ(a.entries[1].value.entries[1].key, "c");
}

}  // namespace
}  // namespace quarn_optimizer_platform::toml_reader
