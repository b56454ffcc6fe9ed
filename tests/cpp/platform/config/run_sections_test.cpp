/*
 * Exercises the configuration sections along three paths: reading them from TOML, writing them as
 * JSON, and validating the ones that have value checks. Small documents hold one section under the
 * key `s`; read_section turns such a document into a typed section or an error, and message_of
 * strips a TOML error to its bare message for the case tables. Reading and validating are separate
 * steps, so a section can read well and still be refused afterwards; the policy and workflow tests
 * therefore read first and validate the result. Messages and JSON text are compared whole, so a
 * change in wording, key order or the list of expected keys fails here.
 */
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/toml_reader.hpp"
#include "platform/config.hpp"
#include "support/outcome.hpp"

namespace quarn_optimizer_platform::config {
namespace {

// Reads a document whose key `s` holds one section, as the root reads it.
template <class T, class C = record::Codec<T>>
Result<T> read_section(std::string_view document, C codec = {}) {
  // The optional keeps a document without `s` apart from one whose section is empty; the first is
  // an error below, the second yields defaults.
  struct Holder {
    std::optional<T> value;
  };
  // Refuse makes any top-level key other than `s` an error, so a key placed above the `[s]`
  // heading by mistake cannot be silently ignored. The codec is passed on explicitly so that a
  // caller can read a type through its own codec, as the workflow tests do.
  const record::RecordSpec<Holder> spec{
      "Holder", record::UnknownFields::Refuse,
      {record::field("s", &Holder::value, record::OptionalCodec<T, C>{codec})}};
  QUARN_TRY(auto holder, toml_reader::read_toml_text(document, spec));
  // A document that lacks `s` must fail here; handing back a default section would let a mistyped
  // document pass as a test of the defaults.
  if (!holder.value) return OptimizerError::failed("no section in the test document");
  // The explicit move is needed because the value is a member of a local object, and a plain
  // return would copy it.
  return std::move(*holder.value);
}

// The reading failure's own message, without its layout.
template <class T>
std::string message_of(const Result<T>& result) {
  // Giving success a text of its own lets accepted and refused documents share one table, as the
  // cache mode cases do.
  if (result.ok()) return "ok";
  // `template` is required because the type of `result` depends on T; without it the `<` would
  // parse as a comparison. A null pointer means the error is of another kind and falls through to
  // the full text.
  if (const auto* decode = result.error().template get_if<error::TomlDecodeKind>()) {
    return decode->error.message;
  }
  return result.error().to_string();
}

// Gives read_section the codec interface for the workflow section. Reading and writing go through
// the same record_spec(), so both directions agree on key names, and the tests name this codec
// explicitly as the second template argument.
struct WorkflowCodec {
  std::string_view expected() const { return "TresslinWorkflowConfig"; }
  Result<TresslinWorkflowConfig> read(record::ValueSource& source) const {
    return record::read_record(source, TresslinWorkflowConfig::record_spec());
  }
  Json write(const TresslinWorkflowConfig& value) const {
    return record::write_record(value, TresslinWorkflowConfig::record_spec());
  }
};

// Holds bare pointers and owns nothing, so the texts must outlive the call that uses the table.
// Literals do, and so does the c_str() of a temporary built inside that same call.
struct MessageCase {
  const char* name;
  const char* document;
  const char* message;
};

// Reads each document with a default-constructed C and compares the message. EXPECT rather than
// ASSERT lets the remaining cases run after a mismatch; since all mismatches report the same
// source line, the traced name is what tells which case failed.
template <class T, class C = record::Codec<T>>
void expect_messages(const std::vector<MessageCase>& cases) {
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(read_section<T, C>(c.document)), c.message);
  }
}

// regex_match must cover the whole string, so a valid id is exactly 37 characters: the 5 of
// `gepa_` and 32 lower-case hex digits. The pattern is static so that it is compiled once.
bool is_generated_run_id(const std::string& run_id) {
  static const std::regex form("gepa_[0-9a-f]{32}");
  return std::regex_match(run_id, form);
}

TEST(RunSectionTest, MissingKeysTakeTheirDefaultsAndEachReadDrawsAFreshRunId) {
  // The two documents are two spellings of an empty section. A record can also be written as an
  // array holding its fields in order, so `s = []` gives no field a value, just as a bare `[s]`
  // does.
  ASSERT_OK_AND_ASSIGN(const RunConfig first, read_section<RunConfig>("[s]\n"));
  ASSERT_OK_AND_ASSIGN(const RunConfig second, read_section<RunConfig>("s = []\n"));
  EXPECT_TRUE(is_generated_run_id(first.run_id)) << first.run_id;
  EXPECT_TRUE(is_generated_run_id(second.run_id)) << second.run_id;
  // Guards against a default that is computed once and then reused: two reads that both lack
  // run_id must not end up sharing an id.
  EXPECT_NE(first.run_id, second.run_id);
  EXPECT_EQ(first.output_dir, "runs");
  EXPECT_EQ(first.seed, 0u);
  EXPECT_FALSE(first.correlation);

  const RunConfig defaults = RunConfig::default_value();
  EXPECT_TRUE(is_generated_run_id(defaults.run_id));
  // default_value() has to draw a new id on each call too, so two default configs do not compare
  // equal.
  EXPECT_NE(defaults.run_id, RunConfig::default_value().run_id);
  EXPECT_EQ(defaults.output_dir, "runs");
}

TEST(RunSectionTest, GivenValuesAreKeptAsWritten) {
  // 9223372036854775807 is the largest signed 64-bit integer, the top of the range TOML requires
  // readers to support. The blanks around `r 1` must survive, as reading does not trim.
  ASSERT_OK_AND_ASSIGN(const RunConfig run,
                       read_section<RunConfig>("[s]\nrun_id = ' r 1 '\nseed = 9223372036854775807\n"));
  EXPECT_EQ(run.run_id, " r 1 ");
  EXPECT_EQ(run.seed, 9223372036854775807u);
  // An id written as empty counts as given; the generated default applies to a missing key alone.
  ASSERT_OK_AND_ASSIGN(const RunConfig empty_id, read_section<RunConfig>("[s]\nrun_id = ''\n"));
  EXPECT_EQ(empty_id.run_id, "");

  // Array elements fill run_id, output_dir, seed and correlation in that order, and the fifth
  // element 'x' is ignored because the record has four fields. The forms may be mixed: correlation
  // is a table here while its subject is an array, whose second element becomes subject_id.
  ASSERT_OK_AND_ASSIGN(const RunConfig positional,
                       read_section<RunConfig>("s = ['r', 'out', 3, {experiment_id = 'e', arm_id = 'a', "
                                               "block_id = 'b', replicate = 1, trial_id = 't', "
                                               "plan_digest = 'p', subject = ['k', 'i', 'd']}, 'x']\n"));
  EXPECT_EQ(positional.run_id, "r");
  EXPECT_EQ(positional.output_dir, "out");
  EXPECT_EQ(positional.seed, 3u);
  ASSERT_TRUE(positional.correlation);
  // schema_version is not in the document, so this value is its default.
  EXPECT_EQ(positional.correlation->schema_version, "quarn.correlation.v1");
  EXPECT_EQ(positional.correlation->subject.subject_id, "i");
}

TEST(RunSectionTest, RefusalsNameTheRecordTheKeyListAndTheIntegerType) {
  // The wording separates two failures: -1 is an integer outside the range of u64 and gives
  // "invalid value", while 1.5 and '7' are of the wrong kind and give "invalid type", with no
  // conversion from text. A date-time reaches the record as a map with the single key
  // `$__toml_private_datetime`, so it fails as an unknown field and not as a wrong type. Keys are
  // case-sensitive, hence `Run_id` is refused.
  expect_messages<RunConfig>({
      {"integer section", "s = 5\n", "invalid type: integer `5`, expected struct RunConfig"},
      {"string section", "s = 'x'\n", "invalid type: string \"x\", expected struct RunConfig"},
      {"date-time section", "s = 1979-05-27T07:32:00Z\n",
       "unknown field `$__toml_private_datetime`, expected one of `run_id`, `output_dir`, `seed`, "
       "`correlation`"},
      {"capital letter", "[s]\nRun_id = 'x'\n",
       "unknown field `Run_id`, expected one of `run_id`, `output_dir`, `seed`, `correlation`"},
      {"negative seed", "[s]\nseed = -1\n", "invalid value: integer `-1`, expected u64"},
      {"float seed", "[s]\nseed = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"string seed", "[s]\nseed = '7'\n", "invalid type: string \"7\", expected u64"},
      {"integer output_dir", "[s]\noutput_dir = 1\n",
       "invalid type: integer `1`, expected path string"},
      {"empty correlation", "[s.correlation]\n", "missing field `experiment_id`"},
  });
}

TEST(RunSectionTest, JsonFormLeavesAnAbsentCorrelationOutAndReadsBackEqual) {
  RunConfig run;
  run.run_id = "r";
  run.output_dir = "/out";
  // This is 2^64 - 1, the largest u64. It lies above the signed range used for the TOML seed
  // earlier, so it is set in code and read back from JSON.
  run.seed = 18446744073709551615u;
  // Keys come out in alphabetical order, not in field order, and an absent correlation leaves no
  // key behind. Reading accepts an explicit null for it as well, and the result equals the config
  // without one.
  EXPECT_EQ(json::write_compact(record::write_record(run)),
            R"({"output_dir":"/out","run_id":"r","seed":18446744073709551615})");
  ASSERT_OK_AND_ASSIGN(const RunConfig back,
                       record::read_json_text<RunConfig>(
                           R"({"run_id":"r","output_dir":"/out","seed":18446744073709551615,"correlation":null})"));
  EXPECT_EQ(back, run);

  ASSERT_OK_AND_ASSIGN(const RunConfig with,
                       read_section<RunConfig>("[s]\nrun_id = 'r'\n[s.correlation]\nexperiment_id = 'e'\n"
                                               "arm_id = 'a'\nblock_id = 'b'\nreplicate = 1\n"
                                               "trial_id = 't'\nplan_digest = 'p'\n"
                                               "subject = {subject_kind = 'k', subject_id = 'i', "
                                               "subject_content_digest = 'd'}\n"));
  const Json written = record::write_record(with);
  // Three keys are written without a correlation, as above; a present one adds the fourth.
  EXPECT_EQ(written.size(), 4u);
  EXPECT_TRUE(written.contains("correlation"));
  ASSERT_OK_AND_ASSIGN(const RunConfig with_back, record::read_json_value<RunConfig>(written));
  EXPECT_EQ(with_back, with);
}

// A value-initialized ContainerConfig has a timeout of 0, whereas reading a section that lacks the
// key gives 30. Code that builds the config directly therefore does not get the same timeout as
// code that reads an empty section, and the expected value below has to be adjusted by hand.
TEST(ContainerSectionTest, MissingTableAndMissingKeyDifferOnlyInTheStartupTimeout) {
  EXPECT_EQ(ContainerConfig{}.startup_timeout_seconds, 0u);
  for (const char* document : {"[s]\n", "s = []\n"}) {
    SCOPED_TRACE(document);
    ASSERT_OK_AND_ASSIGN(const ContainerConfig container, read_section<ContainerConfig>(document));
    ContainerConfig expected;
    expected.startup_timeout_seconds = 30;
    EXPECT_EQ(container, expected);
  }
  // A one-element array sets url alone, and the fields it does not reach take the same defaults as
  // missing keys, so the timeout is 30 here too. The blank url is kept as text.
  ASSERT_OK_AND_ASSIGN(const ContainerConfig url_only, read_section<ContainerConfig>("s = [' ']\n"));
  EXPECT_EQ(url_only.url, std::optional<std::string>(" "));
  EXPECT_EQ(url_only.startup_timeout_seconds, 30u);

  // A timeout written as 0 stays 0 and is not taken for a missing key. The relative cwd is stored
  // as given, without being resolved.
  ASSERT_OK_AND_ASSIGN(const ContainerConfig zero,
                       read_section<ContainerConfig>("[s]\nstartup_timeout_seconds = 0\ncwd = 'rel'\n"));
  EXPECT_EQ(zero.startup_timeout_seconds, 0u);
  EXPECT_EQ(zero.cwd, std::optional<std::string>("rel"));
}

TEST(ContainerSectionTest, HeadersAndCommandKeepTheirShape) {
  ASSERT_OK_AND_ASSIGN(
      const ContainerConfig container,
      read_section<ContainerConfig>("[s]\ncommand = ['python', 'serve.py']\nheaders = { B = '2', a = '1' }\n"));
  // The command keeps its order, since its first element is followed by arguments. Header names
  // keep their case: `B` and `a` stay as typed.
  EXPECT_EQ(container.command, (std::vector<std::string>{"python", "serve.py"}));
  EXPECT_EQ(container.headers, (std::map<std::string, std::string>{{"B", "2"}, {"a", "1"}}));

  // The date-time arrives as a map of one string entry, which fits a map of strings, so it is
  // accepted here although the same value is refused as a whole record.
  ASSERT_OK_AND_ASSIGN(const ContainerConfig dated,
                       read_section<ContainerConfig>("[s]\nheaders = 1979-05-27T07:32:00Z\n"));
  EXPECT_EQ(dated.headers, (std::map<std::string, std::string>{
                               {"$__toml_private_datetime", "1979-05-27T07:32:00Z"}}));
}

TEST(ContainerSectionTest, RefusalsOfTheSectionAndItsSubTables) {
  // Kept apart from the table so that the long key list stays readable; it must follow the order
  // in which the section's fields are declared in the messages.
  const char* kContainerKeys =
      "expected one of `url`, `pool`, `headers`, `auth_bearer_env`, `auth_refresh`, `command`, "
      "`cwd`, `startup_timeout_seconds`";
  // The text built with c_str() in the first case belongs to a temporary that lives until this
  // whole call ends. Moving the table into a named vector would leave that pointer dangling.
  // Records with required fields fail differently by form: an empty `[s.auth_refresh]` table names
  // the first missing key, `provider`, while the array ['p'] reports length 1 against the full
  // count of 3. Each sub-table has its own key list, so `url` is valid in the container but
  // refused inside pool and auth_refresh.
  expect_messages<ContainerConfig>({
      {"unknown key", "[s]\ntimeout = 1\n", (std::string("unknown field `timeout`, ") + kContainerKeys).c_str()},
      {"integer section", "s = 1\n", "invalid type: integer `1`, expected struct ContainerConfig"},
      {"negative timeout", "[s]\nstartup_timeout_seconds = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"float timeout", "[s]\nstartup_timeout_seconds = 1.5\n",
       "invalid type: floating point `1.5`, expected u64"},
      {"integer command", "[s]\ncommand = 5\n", "invalid type: integer `5`, expected a sequence"},
      {"string command", "[s]\ncommand = 'run'\n",
       "invalid type: string \"run\", expected a sequence"},
      {"integer header", "[s]\nheaders = { a = 1 }\n",
       "invalid type: integer `1`, expected a string"},
      {"array headers", "[s]\nheaders = []\n", "invalid type: sequence, expected a map"},
      {"integer cwd", "[s]\ncwd = 1\n", "invalid type: integer `1`, expected path string"},
      {"pool without id", "[s.pool]\ntask_id = 't'\n", "missing field `pool_id`"},
      {"empty pool array", "[s]\npool = []\n",
       "invalid length 0, expected struct ContainerPoolTargetConfig with 4 elements"},
      {"foreign key in pool", "[s.pool]\npool_id = 'p'\nurl = 'u'\n",
       "unknown field `url`, expected one of `pool_id`, `task_id`, `backend_base_url`, "
       "`api_key_env`"},
      {"pool date-time", "[s]\npool = 1979-05-27\n",
       "unknown field `$__toml_private_datetime`, expected one of `pool_id`, `task_id`, "
       "`backend_base_url`, `api_key_env`"},
      {"pool string", "[s]\npool = 'p'\n",
       "invalid type: string \"p\", expected struct ContainerPoolTargetConfig"},
      {"refresh without keys", "[s.auth_refresh]\n", "missing field `provider`"},
      {"refresh with lease only", "[s.auth_refresh]\nlease_id = 'l'\n", "missing field `provider`"},
      {"refresh with provider only", "[s.auth_refresh]\nprovider = 'p'\n", "missing field `lease_id`"},
      {"refresh of one element", "[s]\nauth_refresh = ['p']\n",
       "invalid length 1, expected struct ContainerAuthRefreshConfig with 3 elements"},
      {"refresh of none", "[s]\nauth_refresh = []\n",
       "invalid length 0, expected struct ContainerAuthRefreshConfig with 3 elements"},
      {"negative interval", "[s.auth_refresh]\nprovider = 'p'\nlease_id = 'l'\nrefresh_interval_seconds = -5\n",
       "invalid value: integer `-5`, expected u64"},
      {"foreign key in refresh", "[s.auth_refresh]\nurl = 'u'\n",
       "unknown field `url`, expected one of `provider`, `lease_id`, `refresh_interval_seconds`"},
  });
}

TEST(ContainerSectionTest, PoolAndRefreshTablesFillTheirOptionalKeys) {
  // pool_id is required in the sense that the key must be present; an empty text satisfies it. The
  // absent optional keys stay unset, while api_key_env falls back to a fixed name.
  ASSERT_OK_AND_ASSIGN(const ContainerConfig table, read_section<ContainerConfig>("[s.pool]\npool_id = ''\n"));
  ASSERT_TRUE(table.pool);
  EXPECT_EQ(table.pool->pool_id, "");
  EXPECT_FALSE(table.pool->task_id);
  EXPECT_FALSE(table.pool->backend_base_url);
  EXPECT_EQ(table.pool->api_key_env, "QUARN_API_KEY");

  // An array needs to reach just the required fields: ['p'] covers pool_id, and ['v', 'l'] covers
  // provider and lease_id. What follows them takes its default, so the interval is unset.
  ASSERT_OK_AND_ASSIGN(const ContainerConfig positional,
                       read_section<ContainerConfig>("[s]\npool = ['p']\nauth_refresh = ['v', 'l']\n"));
  EXPECT_EQ(positional.pool->pool_id, "p");
  EXPECT_EQ(positional.pool->api_key_env, "QUARN_API_KEY");
  ASSERT_TRUE(positional.auth_refresh);
  EXPECT_EQ(positional.auth_refresh->provider, "v");
  EXPECT_EQ(positional.auth_refresh->lease_id, "l");
  EXPECT_FALSE(positional.auth_refresh->refresh_interval_seconds);

  // An empty name that is written out must not be replaced by the default name.
  ASSERT_OK_AND_ASSIGN(const ContainerConfig empty_key,
                       read_section<ContainerConfig>("[s.pool]\npool_id = 'p'\napi_key_env = ''\n"));
  EXPECT_EQ(empty_key.pool->api_key_env, "");
}

TEST(ContainerSectionTest, JsonFormHoldsEveryKeyAndReadsBackEqual) {
  // Absent optionals are written as null here, unlike the correlation of a run, which is left out.
  // The timeout shows 0 because this config was constructed and not read from a section.
  EXPECT_EQ(json::write_compact(record::write_record(ContainerConfig{})),
            R"({"auth_bearer_env":null,"auth_refresh":null,"command":[],"cwd":null,"headers":{},)"
            R"("pool":null,"startup_timeout_seconds":0,"url":null})");

  ASSERT_OK_AND_ASSIGN(
      const ContainerConfig container,
      read_section<ContainerConfig>("[s]\nurl = 'http://c'\nheaders = { x = 'y' }\n"
                                    "[s.pool]\npool_id = 'p'\n[s.auth_refresh]\nprovider = 'v'\nlease_id = 'l'\n"));
  // The sub-tables follow the same rule as the section, with unset keys written as null. Reading
  // the result back must turn those nulls into unset optionals for the comparison to hold.
  const Json written = record::write_record(container);
  EXPECT_EQ(json::write_compact(written["pool"]),
            R"({"api_key_env":"QUARN_API_KEY","backend_base_url":null,"pool_id":"p","task_id":null})");
  EXPECT_EQ(json::write_compact(written["auth_refresh"]),
            R"({"lease_id":"l","provider":"v","refresh_interval_seconds":null})");
  ASSERT_OK_AND_ASSIGN(const ContainerConfig back, record::read_json_value<ContainerConfig>(written));
  EXPECT_EQ(back, container);

  // In a free-form map a repeated JSON key is allowed and the last value wins. A repeated field of
  // a record is an error instead, as the taskset refusals show with `train_split`.
  ASSERT_OK_AND_ASSIGN(const ContainerConfig later_wins,
                       record::read_json_text<ContainerConfig>(R"({"headers":{"a":"1","a":"2"}})"));
  EXPECT_EQ(later_wins.headers.at("a"), "2");
}

TEST(TasksetSectionTest, DefaultsPositionalFormAndFilters) {
  // For this section an empty table and a value-initialized config agree, so the comparison needs
  // no adjustment, in contrast to the container timeout.
  ASSERT_OK_AND_ASSIGN(const TasksetConfig empty, read_section<TasksetConfig>("[s]\n"));
  EXPECT_EQ(empty, TasksetConfig{});
  EXPECT_EQ(json::write_compact(record::write_record(TasksetConfig{})),
            R"({"filters":{},"heldout_ids":[],"heldout_split":"test","train_ids":[],"train_split":"train"})");

  ASSERT_OK_AND_ASSIGN(const TasksetConfig positional, read_section<TasksetConfig>("s = ['dev', 'eval']\n"));
  EXPECT_EQ(positional.train_split, "dev");
  EXPECT_EQ(positional.heldout_split, "eval");
  EXPECT_TRUE(positional.train_ids.empty());
  EXPECT_TRUE(positional.filters.empty());

  // Repeated ids are kept, not merged. Filters take values of mixed kinds and come out sorted by
  // key, so z, a, m, d, n is written as a, d, m, n, z. The date-time turns into a one-key object,
  // and nan becomes null because JSON has no number for it.
  ASSERT_OK_AND_ASSIGN(
      const TasksetConfig filtered,
      read_section<TasksetConfig>("[s]\ntrain_ids = ['1', '1']\nfilters = { z = 'text', a = 3, "
                                  "m = ['x', 'y'], d = 1979-05-27T07:32:00Z, n = nan }\n"));
  EXPECT_EQ(filtered.train_ids, (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(json::write_compact(record::write_record(filtered)["filters"]),
            R"({"a":3,"d":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},"m":["x","y"],"n":null,"z":"text"})");

  // Here the date-time stands in place of the whole map, so its single marker key becomes the one
  // filter entry.
  ASSERT_OK_AND_ASSIGN(const TasksetConfig dated,
                       read_section<TasksetConfig>("[s]\nfilters = 1979-05-27T07:32:00Z\n"));
  EXPECT_EQ(json::write_compact(record::write_record(dated)["filters"]),
            R"({"$__toml_private_datetime":"1979-05-27T07:32:00Z"})");
}

TEST(TasksetSectionTest, Refusals) {
  expect_messages<TasksetConfig>({
      {"numeric ids", "[s]\ntrain_ids = [1, 2]\n", "invalid type: integer `1`, expected a string"},
      {"array filters", "[s]\nfilters = []\n", "invalid type: sequence, expected a map"},
      {"table split", "[s]\ntrain_split = {}\n", "invalid type: map, expected a string"},
      {"unknown key", "[s]\nsplit = 'x'\n",
       "unknown field `split`, expected one of `train_split`, `heldout_split`, `train_ids`, "
       "`heldout_ids`, `filters`"},
      {"string section", "s = 'x'\n", "invalid type: string \"x\", expected struct TasksetConfig"},
  });
  // Tested through JSON because TOML itself forbids defining a key twice, so a TOML document would
  // fail before reaching the record. outcome() is used in place of message_of since the full error
  // text, with its `json error:` prefix, is expected.
  EXPECT_EQ(quarn_test::outcome(
                record::read_json_text<TasksetConfig>(R"({"train_split":"a","train_split":"b"})")),
            "json error: duplicate field `train_split`");
}

TEST(CandidateSectionTest, ReadingAndJsonForm) {
  // The record has two fields, so the third element is ignored, whatever its type.
  ASSERT_OK_AND_ASSIGN(const CandidateConfig positional,
                       read_section<CandidateConfig>("s = [['m'], 'pre', 3]\n"));
  EXPECT_EQ(positional.target_modules, (std::vector<std::string>{"m"}));
  EXPECT_EQ(positional.candidate_id_prefix, std::optional<std::string>("pre"));

  // An empty prefix is a value of its own and is written as "", while an unset one is written as
  // null. Repeated modules are kept in order.
  ASSERT_OK_AND_ASSIGN(const CandidateConfig empty_prefix,
                       read_section<CandidateConfig>("[s]\ncandidate_id_prefix = ''\ntarget_modules = ['a', 'a']\n"));
  EXPECT_EQ(json::write_compact(record::write_record(empty_prefix)),
            R"({"candidate_id_prefix":"","target_modules":["a","a"]})");
  EXPECT_EQ(json::write_compact(record::write_record(CandidateConfig{})),
            R"({"candidate_id_prefix":null,"target_modules":[]})");

  // With just two keys the message joins them with "or" in place of the "expected one of" list
  // used for longer records.
  expect_messages<CandidateConfig>({
      {"capitalised key", "[s]\nTarget_Modules = []\n",
       "unknown field `Target_Modules`, expected `target_modules` or `candidate_id_prefix`"},
      {"date-time section", "s = 1979-05-27\n",
       "unknown field `$__toml_private_datetime`, expected `target_modules` or `candidate_id_prefix`"},
      {"string list", "[s]\ntarget_modules = 'm'\n", "invalid type: string \"m\", expected a sequence"},
  });
}

TEST(PolicySectionTest, DefaultsAndJsonForm) {
  ASSERT_OK_AND_ASSIGN(const PolicyConfig empty, read_section<PolicyConfig>("[s]\n"));
  EXPECT_EQ(empty, PolicyConfig{});
  EXPECT_TRUE(empty.enabled);
  EXPECT_EQ(empty.provider, "openai");
  EXPECT_EQ(empty.model, "gpt-4.1-nano");
  EXPECT_EQ(empty.api_family, "chat_completions");
  EXPECT_EQ(empty.disable_reasoning, "auto");
  EXPECT_EQ(empty.tool_call_style, "none");
  EXPECT_EQ(empty.proxy_mode, "proxy_only");
  EXPECT_EQ(empty.credential_mode, "byok");
  // The defaults must pass validation, or a section that states nothing would be refused.
  EXPECT_OK(validate_policy_config(empty));

  // Differs from the defaults in api_key_env alone. Its JSON must equal the default text, which
  // shows that the name of the key variable is left out even when it is set. An unset `config` is
  // left out too, whereas the other unset optionals appear as null.
  PolicyConfig keyed;
  keyed.api_key_env = "POLICY_KEY";
  const std::string kDefaultJson =
      R"({"api_family":"chat_completions","base_url":null,"credential_mode":"byok",)"
      R"("disable_reasoning":"auto","enabled":true,"inference_url":null,"max_tokens":null,)"
      R"("model":"gpt-4.1-nano","policy_type":null,"provider":"openai","proxy_mode":"proxy_only",)"
      R"("tool_call_style":"none"})";
  EXPECT_EQ(json::write_compact(record::write_record(PolicyConfig{})), kDefaultJson);
  EXPECT_EQ(json::write_compact(record::write_record(keyed)), kDefaultJson);

  // api_family is stored with its blanks, capitals and hyphen. Looser spellings are accepted by
  // the validation step, which leaves the stored text alone, so the JSON form repeats what was
  // written.
  ASSERT_OK_AND_ASSIGN(
      const PolicyConfig configured,
      read_section<PolicyConfig>("[s]\napi_family = ' Chat-Completions '\napi_key_env = 'K'\n"
                                 "max_tokens = 5\n[s.config]\ntemperature = 0.5\n"));
  const Json written = record::write_record(configured);
  EXPECT_EQ(written["api_family"], " Chat-Completions ");
  EXPECT_EQ(json::write_compact(written["config"]), R"({"temperature":0.5})");
  EXPECT_FALSE(written.contains("api_key_env"));
  ASSERT_OK_AND_ASSIGN(const PolicyConfig back, record::read_json_value<PolicyConfig>(written));
  // The JSON form drops api_key_env, so the round trip loses it. The expected copy clears that one
  // field, and all others must survive.
  PolicyConfig expected = configured;
  expected.api_key_env.reset();
  EXPECT_EQ(back, expected);
}

TEST(PolicySectionTest, Refusals) {
  // disable_reasoning is a text field, so a TOML boolean is refused at reading even though the
  // text 'TRUE' later passes validation.
  expect_messages<PolicyConfig>({
      {"negative max_tokens", "[s]\nmax_tokens = -1\n", "invalid value: integer `-1`, expected u64"},
      {"fractional max_tokens", "[s]\nmax_tokens = 1.5\n",
       "invalid type: floating point `1.5`, expected u64"},
      {"boolean disable_reasoning", "[s]\ndisable_reasoning = true\n",
       "invalid type: boolean `true`, expected a string"},
      {"string enabled", "[s]\nenabled = 'yes'\n", "invalid type: string \"yes\", expected a boolean"},
      {"array config", "[s]\nconfig = []\n", "invalid type: sequence, expected a map"},
      {"integer section", "s = 1\n", "invalid type: integer `1`, expected struct PolicyConfig"},
      {"unknown key", "[s]\nkey = 1\n",
       "unknown field `key`, expected one of `enabled`, `provider`, `model`, `policy_type`, "
       "`api_family`, `base_url`, `inference_url`, `max_tokens`, `disable_reasoning`, "
       "`tool_call_style`, `proxy_mode`, `credential_mode`, `api_key_env`, `config`"},
  });
}

// Validation reports a single failure, the first in a fixed order, and skips all checks when the
// section is disabled. Cases with several faults pin that order.
TEST(PolicySectionTest, ChecksInOrder) {
  struct Case {
    const char* name;
    const char* document;
    const char* outcome;
  };
  // The second blank-provider case has three faults, and provider is reported. Names are compared
  // without outer blanks, without regard to case and with `-` equal to `_`: ' Chat-Completions '
  // matches chat_completions, but 'Re-Act' becomes re_act and does not match react. Messages quote
  // the text as written, with quotes escaped. Credential-shaped keys are judged by name, not
  // value: `Refresh-Token` is refused while `tokens` and `token_limit` pass. They are visited in
  // key order, so `access_token` is reported although `zz_token` is written first.
  const Case kCases[] = {
      {"defaults", "", "ok"},
      {"disabled accepts anything",
       "enabled = false\nprovider = ' '\nmax_tokens = 0\ncredential_mode = 'proxy'\napi_family = 'x'\n", "ok"},
      {"blank provider before a wrong family", "provider = ' '\nmodel = ''\napi_family = 'x'\n",
       "configuration error: policy.provider must be non-empty"},
      {"blank model", "model = '\t'\n", "configuration error: policy.model must be non-empty"},
      {"policy type", "policy_type = 'Re-Act'\n",
       "configuration error: policy.policy_type must be dag, react, or codex; got \"Re-Act\""},
      {"policy type normalized", "policy_type = ' DAG '\n", "ok"},
      {"zero max_tokens", "max_tokens = 0\n", "configuration error: policy.max_tokens must be positive"},
      {"family written loosely", "api_family = ' Chat-Completions '\n", "ok"},
      {"family", "api_family = 'completions'\n",
       "configuration error: policy.api_family must be chat_completions or responses; got \"completions\""},
      {"reasoning in capitals", "disable_reasoning = 'TRUE'\n", "ok"},
      {"reasoning digit", "disable_reasoning = '0'\n", "ok"},
      {"reasoning yes", "disable_reasoning = 'yes'\n",
       "configuration error: policy.disable_reasoning must be auto, on, or off; got \"yes\""},
      {"tool call style", "tool_call_style = 'json'\n",
       "configuration error: policy.tool_call_style must be openai_chat, openai_responses, "
       "codex_session_native, or none; got \"json\""},
      {"assert proxy", "proxy_mode = 'Assert-Proxy'\n", "ok"},
      {"allow direct", "proxy_mode = 'allow_direct'\n",
       "configuration error: policy.proxy_mode must be proxy_only or assert_proxy; got \"allow_direct\""},
      {"proxy without address", "credential_mode = 'proxy'\n",
       "configuration error: policy.inference_url must be set when policy.credential_mode is proxy"},
      {"proxy with blank address", "credential_mode = 'Proxy'\ninference_url = '  '\n",
       "configuration error: policy.inference_url must be set when policy.credential_mode is proxy"},
      {"proxy with address", "credential_mode = 'proxy'\ninference_url = 'http://i'\n", "ok"},
      {"credential mode", "credential_mode = 'key\"s'\n",
       "configuration error: policy.credential_mode must be byok or proxy; got \"key\\\"s\""},
      {"config API-Key", "config = { API-Key = 1 }\n",
       "configuration error: policy.config must not contain credential-shaped key \"API-Key\""},
      {"config x_authorization", "config = { x_authorization = 1 }\n",
       "configuration error: policy.config must not contain credential-shaped key \"x_authorization\""},
      {"config token", "config = { token = 1 }\n",
       "configuration error: policy.config must not contain credential-shaped key \"token\""},
      {"config Refresh-Token", "config = { Refresh-Token = 1 }\n",
       "configuration error: policy.config must not contain credential-shaped key \"Refresh-Token\""},
      {"config keys that only look alike", "config = { tokens = 1, token_limit = 2, apikey = 3, token_count = 4 }\n",
       "ok"},
      {"first credential key in key order", "config = { zz_token = 1, access_token = 2 }\n",
       "configuration error: policy.config must not contain credential-shaped key \"access_token\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every document in this table must read without error, as only validation is under test. A
    // read failure ends the test, whereas a wrong outcome is recorded and the loop goes on.
    ASSERT_OK_AND_ASSIGN(const PolicyConfig policy,
                         read_section<PolicyConfig>(std::string("[s]\n") + c.document));
    EXPECT_EQ(quarn_test::outcome(validate_policy_config(policy)), c.outcome);
  }
}

TEST(TresslinWorkflowSectionTest, DefaultsReadingAndJsonForm) {
  // The extra parentheses are needed because the preprocessor does not respect angle brackets and
  // would split the macro argument at the comma between the template arguments.
  ASSERT_OK_AND_ASSIGN(const TresslinWorkflowConfig empty,
                       (read_section<TresslinWorkflowConfig, WorkflowCodec>("[s]\n")));
  EXPECT_EQ(empty, TresslinWorkflowConfig{});
  EXPECT_FALSE(empty.enabled);
  EXPECT_EQ(empty.spec, "examples/gepa_trace_annotate.json");
  EXPECT_EQ(empty.command, "tresslin");
  EXPECT_EQ(empty.actor, "codex");
  EXPECT_EQ(empty.concurrency, 4u);
  EXPECT_EQ(empty.timeout_seconds, 600u);
  EXPECT_TRUE(empty.fail_closed);
  EXPECT_EQ(json::write_compact(WorkflowCodec{}.write(empty)),
            R"({"actor":"codex","command":"tresslin","concurrency":4,"enabled":false,)"
            R"("fail_closed":true,"model":null,"spec":"examples/gepa_trace_annotate.json","timeout_seconds":600})");

  // Two elements set enabled and spec; command, the next field, keeps its default.
  ASSERT_OK_AND_ASSIGN(const TresslinWorkflowConfig positional,
                       (read_section<TresslinWorkflowConfig, WorkflowCodec>("s = [true, 'w.json']\n")));
  EXPECT_TRUE(positional.enabled);
  EXPECT_EQ(positional.spec, "w.json");
  EXPECT_EQ(positional.command, "tresslin");

  // An empty model counts as set. TOML has no null, so the explicit null that means "unset" can be
  // tried through JSON alone.
  ASSERT_OK_AND_ASSIGN(const TresslinWorkflowConfig model,
                       (read_section<TresslinWorkflowConfig, WorkflowCodec>("[s]\nmodel = ''\n")));
  EXPECT_EQ(model.model, std::optional<std::string>(""));
  ASSERT_OK_AND_ASSIGN(const TresslinWorkflowConfig null_model,
                       record::read_json_text(R"({"model":null})", TresslinWorkflowConfig::record_spec()));
  EXPECT_FALSE(null_model.model);

  // The two numeric fields are told apart by the type named in the message: usize for concurrency
  // and u64 for timeout_seconds.
  expect_messages<TresslinWorkflowConfig, WorkflowCodec>({
      {"negative concurrency", "[s]\nconcurrency = -1\n", "invalid value: integer `-1`, expected usize"},
      {"negative timeout", "[s]\ntimeout_seconds = -1\n", "invalid value: integer `-1`, expected u64"},
      {"text enabled", "[s]\nenabled = 'yes'\n", "invalid type: string \"yes\", expected a boolean"},
      {"integer section", "s = 1\n", "invalid type: integer `1`, expected struct TresslinWorkflowConfig"},
      {"unknown key", "[s]\nargs = []\n",
       "unknown field `args`, expected one of `enabled`, `spec`, `command`, `actor`, `model`, "
       "`concurrency`, `timeout_seconds`, `fail_closed`"},
  });
}

// With enabled off, even a section where several values are wrong passes. With it on, the checks
// run in the order spec, command, actor, concurrency, timeout and stop at the first failure.
TEST(TresslinWorkflowSectionTest, ChecksOnlyWhileEnabled) {
  struct Case {
    const char* name;
    const char* document;
    const char* outcome;
  };
  // Blank text counts as empty, so a spec of three spaces fails before the empty command is looked
  // at. For the actor, outer blanks and case are ignored, so ' Fake ' passes, but other characters
  // count and 'codex-' is refused. With concurrency and timeout both 0, concurrency is the one
  // reported.
  const Case kCases[] = {
      {"disabled defaults", "", "ok"},
      {"disabled accepts anything", "spec = ''\ncommand = ''\nactor = 'other'\nconcurrency = 0\n", "ok"},
      {"enabled defaults", "enabled = true\n", "ok"},
      {"spec before command", "enabled = true\nspec = '   '\ncommand = ''\n",
       "configuration error: tresslin_workflow.spec must be non-empty when enabled"},
      {"blank command", "enabled = true\ncommand = ' '\n",
       "configuration error: tresslin_workflow.command must be non-empty when enabled"},
      {"actor with blanks and capital", "enabled = true\nactor = ' Fake '\n", "ok"},
      {"actor other", "enabled = true\nactor = 'other'\n",
       "configuration error: tresslin_workflow.actor must be fake or codex when enabled, got \"other\""},
      {"actor is not normalized", "enabled = true\nactor = 'codex-'\n",
       "configuration error: tresslin_workflow.actor must be fake or codex when enabled, got \"codex-\""},
      {"actor quoted", "enabled = true\nactor = 'a\"b'\n",
       "configuration error: tresslin_workflow.actor must be fake or codex when enabled, got \"a\\\"b\""},
      {"concurrency before timeout", "enabled = true\nconcurrency = 0\ntimeout_seconds = 0\n",
       "configuration error: tresslin_workflow.concurrency must be > 0 when enabled"},
      {"timeout", "enabled = true\ntimeout_seconds = 0\n",
       "configuration error: tresslin_workflow.timeout_seconds must be > 0 when enabled"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(const TresslinWorkflowConfig workflow,
                         (read_section<TresslinWorkflowConfig, WorkflowCodec>(std::string("[s]\n") + c.document)));
    EXPECT_EQ(quarn_test::outcome(validate_tresslin_workflow_config(workflow)), c.outcome);
  }
}

TEST(CacheSectionTest, ModesAreExactNames) {
  struct Case {
    const char* name;
    const char* document;
    const char* outcome;
    // Compared for documents that read successfully; for the refused ones the value is just a
    // filler.
    CacheConfigMode mode;
  };
  // A mode may be a plain name or a table with exactly one member, so { off = {} } means the same
  // as 'off', while zero or two members are refused. Names are matched byte for byte: unlike the
  // policy names, capitals, a hyphen or a leading blank make the variant unknown. An empty section
  // gives Readwrite.
  const Case kCases[] = {
      {"empty table", "[s]\n", "ok", CacheConfigMode::Readwrite},
      {"empty array", "s = []\n", "ok", CacheConfigMode::Readwrite},
      {"off", "[s]\nmode = 'off'\n", "ok", CacheConfigMode::Off},
      {"readonly", "[s]\nmode = 'readonly'\n", "ok", CacheConfigMode::Readonly},
      {"table form", "[s]\nmode = { off = {} }\n", "ok", CacheConfigMode::Off},
      {"positional", "s = ['readonly', 'c.sqlite', 'ns']\n", "ok", CacheConfigMode::Readonly},
      {"capitals", "[s]\nmode = 'ReadOnly'\n",
       "unknown variant `ReadOnly`, expected one of `off`, `readwrite`, `readonly`",
       CacheConfigMode::Readwrite},
      {"hyphen", "[s]\nmode = 'read-only'\n",
       "unknown variant `read-only`, expected one of `off`, `readwrite`, `readonly`",
       CacheConfigMode::Readwrite},
      {"leading blank", "[s]\nmode = ' readonly'\n",
       "unknown variant ` readonly`, expected one of `off`, `readwrite`, `readonly`",
       CacheConfigMode::Readwrite},
      {"two members", "[s]\nmode = { off = {}, readonly = {} }\n",
       "wanted exactly 1 element, more than 1 element", CacheConfigMode::Readwrite},
      {"no member", "[s]\nmode = {}\n", "wanted exactly 1 element, found 0 elements",
       CacheConfigMode::Readwrite},
      {"integer", "[s]\nmode = 1\n", "wanted string or table", CacheConfigMode::Readwrite},
      {"table namespace", "[s]\nnamespace = {}\n", "invalid type: map, expected a string",
       CacheConfigMode::Readwrite},
      {"integer path", "[s]\npath = 1\n", "invalid type: integer `1`, expected path string",
       CacheConfigMode::Readwrite},
      {"unknown key", "[s]\nsize = 1\n",
       "unknown field `size`, expected one of `mode`, `path`, `namespace`", CacheConfigMode::Readwrite},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The result is kept whole and not asserted, because a refusal is the expected outcome of many
    // cases. The value may be taken only after ok() has been checked.
    const auto cache = read_section<CacheConfig>(c.document);
    EXPECT_EQ(message_of(cache), c.outcome);
    if (cache.ok()) {
      EXPECT_EQ(cache.value().mode, c.mode);
    }
  }
}

TEST(CacheSectionTest, JsonFormAndEmptyNamespace) {
  EXPECT_EQ(json::write_compact(record::write_record(CacheConfig{})),
            R"({"mode":"readwrite","namespace":null,"path":null})");
  ASSERT_OK_AND_ASSIGN(const CacheConfig cache,
                       read_section<CacheConfig>("[s]\nmode = 'off'\nnamespace = ''\npath = 'c.sqlite'\n"));
  // The member ends in an underscore because `namespace` is a C++ keyword; the key in TOML and
  // JSON has none. An empty namespace is distinct from an unset one, which is written as null
  // above.
  EXPECT_EQ(cache.namespace_, std::optional<std::string>(""));
  const Json written = record::write_record(cache);
  EXPECT_EQ(json::write_compact(written), R"({"mode":"off","namespace":"","path":"c.sqlite"})");
  ASSERT_OK_AND_ASSIGN(const CacheConfig back, record::read_json_value<CacheConfig>(written));
  EXPECT_EQ(back, cache);
  EXPECT_EQ(cache_config_mode_name(CacheConfigMode::Readonly), "readonly");
  // Parsing a name directly is as strict as reading it from a section: 'Off' yields an empty
  // optional, not a fallback mode.
  EXPECT_EQ(parse_cache_config_mode("off"), std::optional<CacheConfigMode>(CacheConfigMode::Off));
  EXPECT_FALSE(parse_cache_config_mode("Off"));
}

}  // namespace
}  // namespace quarn_optimizer_platform::config
