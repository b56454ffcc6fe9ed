#include "platform/config.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/agent_runtime.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/toml_reader.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

// A namespace of their own: the GEPA section's tests, compiled in the same
// batch, name their reading helpers alike.
namespace quarn_optimizer_platform::config::proposer_tests {
namespace {

namespace fs = std::filesystem;

// Stands in for a whole configuration document, so that the tests can write `[proposer]` headers
// as a user would. The section is defaulted, which lets an empty document read as
// `ProposerConfig{}`, and other top-level names are refused.
struct Root {
  ProposerConfig proposer;
  static const record::RecordSpec<Root>& spec() {
    // A function-local static is built once, on first use, so the returned reference stays valid
    // for the rest of the run.
    static const record::RecordSpec<Root> spec{
        "Root",
        record::UnknownFields::Refuse,
        {record::defaulted("proposer", &Root::proposer, ProposerConfig{})}};
    return spec;
  }
};

// Reads the whole document and hands back just the section. A failed read leaves through
// QUARN_TRY, so callers see the reader's own error and can test its kind.
Result<ProposerConfig> from_toml(const std::string& text) {
  QUARN_TRY(Root root, toml_reader::read_toml_text<Root>(text));
  return root.proposer;
}

// Gives the bare message of a TOML or JSON decoding error, so that the tables need not spell out
// whatever `to_string` puts around it. Other kinds fall back to the full text, and a success gives
// "ok", which makes a failed comparison readable.
template <class T>
std::string message_of(const Result<T>& result) {
  if (result.ok()) return "ok";
  // `template` is required here because the type of `result` depends on T; without it the `<`
  // would be parsed as a less-than sign.
  if (const auto* decode = result.error().template get_if<error::TomlDecodeKind>()) {
    return decode->error.message;
  }
  if (const auto* json = result.error().template get_if<error::JsonKind>()) {
    return json->error.message;
  }
  return result.error().to_string();
}

// The tail of the unknown-field message, with the names in the order the section declares them,
// not alphabetically. That same order decides which field a positional value lands in, so moving a
// field changes this text and the meaning of array forms. There are 23 names, which the JSON test
// for 24 values relies on.
constexpr const char* kKeyList =
    "one of `backend`, `runtime_substrate`, `execution_mode`, `provider`, `api_family`, "
    "`base_url`, `command`, `sandbox_mode`, `approval_policy`, `reasoning_effort`, "
    "`service_tier`, `auth_mode`, `copy_host_auth`, `codex_home`, `api_key_env`, "
    "`timeout_seconds`, `message_stall_timeout_seconds`, `model`, `allow_unverified_model`, "
    "`prompt`, `docker`, `daytona`, `nano_codex`";

// Pins a few defaults by value first. Without that, comparing each read with `ProposerConfig{}`
// would still pass if a default were changed by mistake.
TEST(ProposerConfigReading, AbsentEmptyAndPositionalFormsGiveTheDefault) {
  const ProposerConfig expected;
  EXPECT_EQ(expected.backend, "codex_app_server");
  EXPECT_EQ(expected.runtime_substrate, ExecutionSubstrate::Local);
  EXPECT_EQ(expected.timeout_seconds, 300u);
  EXPECT_EQ(expected.nano_codex.allowed_tools,
            (std::vector<std::string>{"search", "read", "apply_patch", "exec"}));
  // An empty array is the positional form with no values given, so every field falls back to its
  // default. The last text opens two sub-tables that are plain members of the section; opening
  // them empty changes nothing, whereas an empty docker or daytona table does make a difference,
  // as the next tests show.
  for (const char* text : {"", "[proposer]\n", "proposer = []\n",
                           "[proposer.prompt]\n[proposer.nano_codex]\n"}) {
    SCOPED_TRACE(text);
    ASSERT_OK_AND_ASSIGN(const ProposerConfig read, from_toml(text));
    EXPECT_EQ(read, expected);
  }
  // In JSON a null is accepted for an optional field and means the same as leaving the key out.
  // Fields that are not optional refuse it; see the null rows of JsonFormsAndRefusals.
  for (const char* text : {"{}", "[]", R"({"docker": null, "daytona": null, "model": null})"}) {
    SCOPED_TRACE(text);
    ASSERT_OK_AND_ASSIGN(const ProposerConfig read, proposer_config_from_json_text(text));
    EXPECT_EQ(read, expected);
  }
}

TEST(ProposerConfigReading, DefaultJsonRoundTripsByteForByte) {
  // Compared as text, not as a value, to fix the details a value comparison would miss: keys come
  // out in alphabetical order, absent optionals are written as null instead of being dropped, and
  // there is no white space.
  const std::string text = json::write_compact(to_json(ProposerConfig{}));
  EXPECT_EQ(text,
            R"({"allow_unverified_model":false,"api_family":"chat_completions",)"
            R"("api_key_env":null,"approval_policy":null,"auth_mode":"auto",)"
            R"("backend":"codex_app_server","base_url":null,"codex_home":null,"command":[],)"
            R"("copy_host_auth":false,"daytona":null,"docker":null,)"
            R"("execution_mode":"local_process","message_stall_timeout_seconds":120,)"
            R"("model":null,"nano_codex":{"allowed_tools":["search","read","apply_patch","exec"],)"
            R"("enabled":false,"max_turns_per_session":16,"mode":"live","record_dir":null,)"
            R"("replay_dir":null},"prompt":{"best_practices":null,"best_practices_path":null},)"
            R"("provider":"openai","reasoning_effort":null,"runtime_substrate":"local",)"
            R"("sandbox_mode":null,"service_tier":null,"timeout_seconds":300})");
  // Reading the written text must give the default again, nulls included, and writing that once
  // more must give the same bytes.
  ASSERT_OK_AND_ASSIGN(const ProposerConfig back, proposer_config_from_json_text(text));
  EXPECT_EQ(back, ProposerConfig{});
  EXPECT_EQ(json::write_compact(to_json(back)), text);
}

TEST(ProposerConfigReading, SubTablesAndTheirForms) {
  struct Case {
    const char* name;
    std::string text;
    // Returns void because the fatal ASSERT macros need that. A failed ASSERT leaves just this
    // function, which is enough to keep the lines after it from dereferencing an empty optional.
    std::function<void(const ProposerConfig&)> check;
  };
  const Case kCases[] = {
      {"empty docker table is present", "[proposer.docker]\n",
       [](const ProposerConfig& c) {
         ASSERT_TRUE(c.docker);
         // Naming the table switches the optional on and fills it with the record's defaults;
         // leaving it out keeps it empty. Validation depends on this difference when it demands
         // `[proposer.docker]`.
         EXPECT_EQ(*c.docker, ProposerDockerConfig{});
         EXPECT_EQ(json::write_compact(to_json(c)["docker"]),
                   R"({"extra_env":{},"image":null,"network":"bridge",)"
                   R"("workspace_mount_path":"/workspace"})");
       }},
      {"docker values kept as written",
       "[proposer.docker]\nimage = ''\nnetwork = 'Host'\nworkspace_mount_path = 'work'\n"
       "extra_env = { B = 'HB', A = 'HA' }\n",
       [](const ProposerConfig& c) {
         ASSERT_TRUE(c.docker);
         // The reader neither trims, changes case nor checks meaning. An empty image, `Host` and
         // the relative `work` all come through, and the substrate checks refuse them later, when
         // docker is the chosen substrate.
         EXPECT_EQ(c.docker->image, std::string());
         EXPECT_EQ(c.docker->network, "Host");
         EXPECT_EQ(c.docker->workspace_mount_path, "work");
         // B is written before A in the text but comes out after it: the map is ordered by key, so
         // the output does not depend on how the user arranged the entries.
         EXPECT_EQ(json::write_compact(record::write_record(*c.docker)["extra_env"]), R"({"A":"HA","B":"HB"})");
       }},
      {"docker positional, extra ignored", "[proposer]\ndocker = ['img', '/w', 'none', {}, 5]\n",
       [](const ProposerConfig& c) {
         // Positions follow the declared order: image, mount path, network, extra_env. The fifth
         // value, 5, is dropped without an error in TOML, while the same surplus in JSON is
         // refused with "trailing characters".
         EXPECT_EQ(c.docker, (ProposerDockerConfig{"img", "/w", "none", {}}));
       }},
      {"empty daytona table", "[proposer.daytona]\n",
       [](const ProposerConfig& c) {
         ASSERT_TRUE(c.daytona);
         const ProposerDaytonaConfig& d = *c.daytona;
         EXPECT_EQ(d.api_key_env, "DAYTONA_API_KEY");
         EXPECT_EQ(d.language, "python");
         EXPECT_EQ(d.sandbox_name_prefix, "quarn-optimizer-proposer");
         EXPECT_EQ(d.remote_workspace_dir, "/workspace");
         EXPECT_EQ(d.auto_stop_interval_minutes, 30u);
         EXPECT_EQ(d.startup_timeout_seconds, 120u);
         EXPECT_EQ(d.poll_interval_ms, 250u);
         // The member has a trailing underscore because `public` is a C++ keyword; in the
         // configuration the key is plain `public`.
         EXPECT_TRUE(d.public_);
         EXPECT_FALSE(d.keep_sandbox);
         const Json written = record::write_record(d);
         // Counts all the fields, including those left at null, so adding a field without
         // extending this test is noticed. The number equals the names listed in the "daytona
         // short key" refusal below.
         EXPECT_EQ(written.size(), 17u);
         // `api_url` is declared first, yet `api_key_env` leads the written object, because
         // "api_k" sorts before "api_u".
         EXPECT_EQ(written.begin().key(), "api_key_env");
         EXPECT_TRUE(written["target"].is_null());
         EXPECT_EQ(written["env"], Json::object());
         // Reads the record back on its own, outside the section, which shows that nulls and empty
         // maps written for a default table are accepted again.
         ASSERT_OK_AND_ASSIGN(const ProposerDaytonaConfig back,
                              record::read_json_value<ProposerDaytonaConfig>(written));
         EXPECT_EQ(back, d);
       }},
      {"daytona positional texts", "[proposer]\ndaytona = ['https://d.example', 'KEY', 'eu']\n",
       [](const ProposerConfig& c) {
         ASSERT_TRUE(c.daytona);
         // Three positional values fill the first three declared fields. The language, which comes
         // later, is not given and keeps its default.
         EXPECT_EQ(c.daytona->api_url, "https://d.example");
         EXPECT_EQ(c.daytona->api_key_env, "KEY");
         EXPECT_EQ(c.daytona->target, "eu");
         EXPECT_EQ(c.daytona->language, "python");
       }},
      {"daytona public off only when said", "[proposer.daytona]\npublic = false\nenv = { b = '2', a = '1' }\n",
       [](const ProposerConfig& c) {
         ASSERT_TRUE(c.daytona);
         EXPECT_FALSE(c.daytona->public_);
         // The text names `b` first; the map's first entry is still `a`, since the entries are
         // kept in key order.
         EXPECT_EQ(c.daytona->env.begin()->first, "a");
       }},
      {"prompt positional, extra ignored", "[proposer]\nprompt = ['guide', 'g.md', 3]\n",
       [](const ProposerConfig& c) {
         EXPECT_EQ(c.prompt, (ProposerPromptConfig{"guide", "g.md"}));
       }},
      {"prompt both set and empty accepted", "[proposer.prompt]\nbest_practices = ''\nbest_practices_path = 'x'\n",
       [](const ProposerConfig& c) { EXPECT_EQ(c.prompt, (ProposerPromptConfig{"", "x"})); }},
      {"nano values kept", "[proposer.nano_codex]\nmode = 'Replay'\nmax_turns_per_session = 0\n"
                           "allowed_tools = ['Read', 'read']\n",
       [](const ProposerConfig& c) {
         // Mode, turn count and tool names are taken as they stand, even zero turns and two tools
         // differing just in case. The validator objects to the last two, but not until nano_codex
         // is enabled.
         EXPECT_EQ(c.nano_codex.mode, "Replay");
         EXPECT_EQ(c.nano_codex.max_turns_per_session, 0u);
         EXPECT_EQ(c.nano_codex.allowed_tools, (std::vector<std::string>{"Read", "read"}));
       }},
      {"nano empty tools stay empty", "[proposer.nano_codex]\nallowed_tools = []\n",
       [](const ProposerConfig& c) { EXPECT_TRUE(c.nano_codex.allowed_tools.empty()); }},
      {"nano seven elements", "[proposer]\nnano_codex = [true, 'live', 4, 'r', 'p', ['read'], 7]\n",
       [](const ProposerConfig& c) {
         // The values map to enabled, mode, max_turns_per_session, record_dir, replay_dir and
         // allowed_tools, in that order. So 'r' is the record directory, 'p' the replay directory,
         // and the seventh value, 7, is ignored.
         EXPECT_TRUE(c.nano_codex.enabled);
         EXPECT_EQ(c.nano_codex.replay_dir, "p");
         EXPECT_EQ(c.nano_codex.allowed_tools, (std::vector<std::string>{"read"}));
       }},
      {"substrate texts", "[proposer]\nruntime_substrate = 'daytona'\n",
       [](const ProposerConfig& c) {
         EXPECT_EQ(c.runtime_substrate, ExecutionSubstrate::Daytona);
         EXPECT_EQ(to_json(c)["runtime_substrate"], "daytona");
       }},
      {"empty base url is present", "[proposer]\nbase_url = ''\ncommand = []\ntimeout_seconds = 0\n",
       [](const ProposerConfig& c) {
         // An empty string is a value and not the same as an absent one: the optional holds ""
         // instead of nothing. The zero time-out is also kept and does not fall back to 300.
         EXPECT_EQ(c.base_url, std::string());
         EXPECT_TRUE(c.command.empty());
         EXPECT_EQ(c.timeout_seconds, 0u);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(const ProposerConfig read, from_toml(c.text));
    c.check(read);
  }
}

// Each row holds a text with one fault and the exact message it must produce. The wording
// separates a value of the right type but out of range ("invalid value", as for -1) from one of
// the wrong type ("invalid type", as for 1.5).
TEST(ProposerConfigReading, TomlRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Names and enum texts are matched exactly, so `Backend`, `Docker` and `docker ` are all
  // refused. The date-time row has an odd message because the TOML reader presents a date-time as
  // a table with one private key, which the docker record then reports as an unknown field. A
  // record with two fields joins their names with "or"; longer lists begin with "one of".
  const Case kCases[] = {
      {"command as text", "[proposer]\ncommand = 'codex'\n",
       "invalid type: string \"codex\", expected a sequence"},
      {"key in another case", "[proposer]\nBackend = 'x'\n",
       std::string("unknown field `Backend`, expected ") + kKeyList},
      {"negative time-out", "[proposer]\ntimeout_seconds = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"fractional time-out", "[proposer]\ntimeout_seconds = 1.5\n",
       "invalid type: floating point `1.5`, expected u64"},
      {"substrate in capitals", "[proposer]\nruntime_substrate = 'Docker'\n",
       "unknown variant `Docker`, expected one of `local`, `docker`, `daytona`"},
      {"substrate with a blank", "[proposer]\nruntime_substrate = 'docker '\n",
       "unknown variant `docker `, expected one of `local`, `docker`, `daytona`"},
      {"substrate of another type", "[proposer]\nruntime_substrate = 5\n",
       "invalid type: integer `5`, expected enum ExecutionSubstrate"},
      {"section as text", "proposer = 'codex'\n",
       "invalid type: string \"codex\", expected struct ProposerConfig"},
      {"docker as text", "[proposer]\ndocker = 'img'\n",
       "invalid type: string \"img\", expected struct ProposerDockerConfig"},
      {"docker as a date-time", "[proposer]\ndocker = 1979-05-27\n",
       "unknown field `$__toml_private_datetime`, expected one of `image`, "
       "`workspace_mount_path`, `network`, `extra_env`"},
      {"docker key in another case", "[proposer.docker]\nImage = 'x'\n",
       "unknown field `Image`, expected one of `image`, `workspace_mount_path`, `network`, "
       "`extra_env`"},
      {"docker extra_env number", "[proposer.docker]\nextra_env = { A = 1 }\n",
       "invalid type: integer `1`, expected a string"},
      {"prompt path number", "[proposer.prompt]\nbest_practices_path = 3\n",
       "invalid type: integer `3`, expected path string"},
      {"prompt key", "[proposer.prompt]\nBest_practices = 'x'\n",
       "unknown field `Best_practices`, expected `best_practices` or `best_practices_path`"},
      {"prompt as a boolean", "[proposer]\nprompt = true\n",
       "invalid type: boolean `true`, expected struct ProposerPromptConfig"},
      {"nano key", "[proposer.nano_codex]\nEnabled = true\n",
       "unknown field `Enabled`, expected one of `enabled`, `mode`, `max_turns_per_session`, "
       "`record_dir`, `replay_dir`, `allowed_tools`"},
      {"nano negative turns", "[proposer.nano_codex]\nmax_turns_per_session = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"nano as a number", "[proposer]\nnano_codex = 1\n",
       "invalid type: integer `1`, expected struct NanoCodexConfig"},
      {"daytona short key", "[proposer.daytona]\nsandbox_name = 'x'\n",
       "unknown field `sandbox_name`, expected one of `api_url`, `api_key_env`, `target`, "
       "`image`, `snapshot`, `dockerfile_content`, `language`, `sandbox_name_prefix`, "
       "`remote_workspace_dir`, `auto_stop_interval_minutes`, `startup_timeout_seconds`, "
       "`poll_interval_ms`, `public`, `keep_sandbox`, `sync_workspace_back`, `env`, "
       "`extra_env`"},
      {"daytona negative start-up", "[proposer.daytona]\nstartup_timeout_seconds = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"daytona as a boolean", "[proposer]\ndaytona = false\n",
       "invalid type: boolean `false`, expected struct ProposerDaytonaConfig"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = from_toml(c.text);
    // Has to be fatal: the lines below take the error out of the result, which a successful read
    // would not have.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::TomlDecode);
    EXPECT_EQ(message_of(read), c.message);
  }
}

TEST(ProposerConfigReading, JsonFormsAndRefusals) {
  // Two values fill backend and runtime_substrate, the first two declared fields. The execution
  // mode shows that the positions not reached keep their defaults.
  ASSERT_OK_AND_ASSIGN(const ProposerConfig two,
                       proposer_config_from_json_text(R"(["chat_completions", "docker"])"));
  EXPECT_EQ(two.backend, "chat_completions");
  EXPECT_EQ(two.runtime_substrate, ExecutionSubstrate::Docker);
  EXPECT_EQ(two.execution_mode, "local_process");

  // Here docker is an object whose image is null, so the table is present and just the image is
  // absent. That differs from `"docker": null`, which leaves the whole table out.
  ASSERT_OK_AND_ASSIGN(const ProposerConfig nulls,
                       proposer_config_from_json_text(
                           R"({"docker": {"image": null}, "nano_codex": {"record_dir": null},
                               "prompt": {"best_practices": null}})"));
  ASSERT_TRUE(nulls.docker);
  EXPECT_EQ(nulls.docker->image, std::nullopt);

  // Builds an array with a valid value for each field plus one too many. The values are taken by
  // name in the declared order, because the written object is sorted alphabetically; in that order
  // the reader would stop at a value of the wrong type before it ever reached the surplus one.
  // Each value adds a comma, and the final 1 closes the list.
  std::string twenty_four = "[";
  const Json defaults = to_json(ProposerConfig{});
  for (const std::string_view key : ProposerConfig::spec().keys()) {
    twenty_four += json::write_compact(defaults[std::string(key)]) + ",";
  }
  twenty_four += "1]";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Covers what JSON treats differently from TOML or what TOML cannot express: a null for a field
  // that is not optional, surplus positional values, and repeated keys. A repeated key is an error
  // at the top and inside a nested table alike; the last value does not win.
  const Case kCases[] = {
      {"null backend", R"({"backend": null})", "invalid type: null, expected a string"},
      {"null prompt", R"({"prompt": null})", "invalid type: null, expected struct ProposerPromptConfig"},
      {"null nano", R"({"nano_codex": null})", "invalid type: null, expected struct NanoCodexConfig"},
      {"null nano mode", R"({"nano_codex": {"mode": null}})", "invalid type: null, expected a string"},
      {"null docker network", R"({"docker": {"network": null}})",
       "invalid type: null, expected a string"},
      {"null daytona public", R"({"daytona": {"public": null}})",
       "invalid type: null, expected a boolean"},
      {"24 values", twenty_four, "trailing characters"},
      {"five docker values", R"({"docker": ["a", "/w", "bridge", {}, 1]})", "trailing characters"},
      {"three prompt values", R"({"prompt": ["a", "b", "c"]})", "trailing characters"},
      {"repeated key", R"({"model": "a", "model": "b"})", "duplicate field `model`"},
      {"repeated docker key", R"({"docker": {"image": "a", "image": "b"}})",
       "duplicate field `image`"},
      {"substrate of another type", R"({"runtime_substrate": 1})",
       "invalid type: integer `1`, expected enum ExecutionSubstrate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = proposer_config_from_json_text(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
    EXPECT_EQ(message_of(read), c.message);
  }
}

// Sets values at each level, including both substrate tables at once, so that a field lost in
// writing or reading shows up as a difference. The section need not be one that validation would
// pass.
TEST(ProposerConfigReading, FilledRecordRoundTrips) {
  ProposerConfig config;
  // The blanks must survive the round trip: trimming is done where a value is interpreted, not
  // when it is stored.
  config.backend = " chat_completions ";
  config.runtime_substrate = ExecutionSubstrate::Daytona;
  config.command = {"codex", "app-server"};
  config.codex_home = "~/.codex";
  config.api_key_env = "OPENROUTER_API_KEY";
  config.model = "x-ai/grok-4.3";
  config.prompt.best_practices_path = "/runs/a/guide.md";
  config.docker = ProposerDockerConfig{"img:1", "/w", "host", {{"A", "HA"}}};
  config.daytona = ProposerDaytonaConfig{};
  config.daytona->env = {{"K", "V"}};
  config.nano_codex.enabled = true;
  config.nano_codex.replay_dir = "replay";
  const std::string text = json::write_compact(to_json(config));
  ASSERT_OK_AND_ASSIGN(const ProposerConfig back, proposer_config_from_json_text(text));
  EXPECT_EQ(back, config);
  EXPECT_EQ(json::write_compact(to_json(back)), text);

  // Succeeds on the same record before the next line changes one path, which proves that the
  // refusal below comes from that path alone.
  ASSERT_OK(proposer_config_to_json_checked(config));
  // The byte 0xFF never occurs in valid UTF-8, while JSON text has to be Unicode. A file name on
  // disk may hold such a byte, so the checked writer returns an error instead of writing a damaged
  // path.
  config.nano_codex.record_dir = std::string("/runs/\xff/records");
  const auto refused = proposer_config_to_json_checked(config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(message_of(refused), "path contains invalid UTF-8 characters");
}

// ---- Execution mode ----

TEST(ExecutionMode, NormalizesToATransport) {
  using agent_runtime::substrate::normalize_execution_mode;
  using agent_runtime::substrate::validate_execution_mode_compat;
  // Surrounding blanks and letter case do not matter, so " stdio\t" and "LOCAL_PROCESS" both give
  // `stdio`. Hyphens are not turned into underscores here, unlike in the authentication mode,
  // which is why "local-process" has no transport.
  struct Case {
    const char* mode;
    const char* transport;  // "" for none
  };
  const Case kCases[] = {
      {"local_process", "stdio"}, {"LOCAL_PROCESS", "stdio"}, {"Stdio", "stdio"},
      {" stdio\t", "stdio"},      {"WS", "websocket"},        {"ws", "websocket"},
      {"WebSocket", "websocket"}, {"local-process", ""},      {"", ""},
      {"  ", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    const auto transport = normalize_execution_mode(c.mode);
    // No transport and the table's "" are brought together by `value_or`, so one comparison serves
    // both sorts of row.
    EXPECT_EQ(transport.value_or(""), c.transport);
    const Status status = validate_execution_mode_compat(c.mode);
    // The two functions must agree: a mode that normalizes is accepted by the validator, and one
    // that does not is refused. The message quotes the mode as the user wrote it, blanks included.
    if (*c.transport != '\0') {
      EXPECT_OK(status);
    } else {
      EXPECT_EQ(quarn_test::outcome(status),
                "configuration error: unsupported proposer.execution_mode " +
                    text::quoted_literal(c.mode) +
                    "; expected stdio/local_process or websocket/ws");
    }
  }
}

// ---- Validation ----

// Agent homes on disk: one ready for ChatGPT authentication, and the ways one
// can fall short.
struct Homes {
  // Members are initialised before the constructor body runs, so the directory is there when the
  // body asks for its path. The homes must outlive the cases that use their paths.
  quarn_test::ScratchDir scratch{"quarn-proposer-home"};
  std::string ready;
  std::string without_auth;
  std::string auth_is_directory;
  std::string regular_file;
  std::string missing;
  std::string ready_link;

  Homes() {
    const fs::path root = scratch.path();
    fs::create_directories(root / "ready");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test looks at it. An empty JSON object is enough, since validation accepts this home without
    // real credentials in it.
    std::ofstream(root / "ready" / "auth.json") << "{}";
    fs::create_directories(root / "bare");
    // Creates `auth.json` itself as a directory, for the case where the name exists but is not a
    // file.
    fs::create_directories(root / "dir_auth" / "auth.json");
    std::ofstream(root / "plain") << "x";
    fs::create_symlink(root / "ready", root / "link");
    ready = (root / "ready").string();
    without_auth = (root / "bare").string();
    auth_is_directory = (root / "dir_auth").string();
    regular_file = (root / "plain").string();
    // Nothing is created under this name, so resolving it fails with "No such file or directory".
    missing = (root / "gone").string();
    ready_link = (root / "link").string();
  }
  // Messages about a home that exists name its resolved path, and the scratch directory may itself
  // lie behind a link, so expected texts must be resolved too. The path has to exist: this
  // overload of `fs::canonical` throws otherwise, so do not pass `missing`.
  std::string canonical(const std::string& path) const { return fs::canonical(path).string(); }
};

// Walks through the validator one step at a time. The first fault found is the one reported, so
// several rows break two rules at once to fix which step comes first. When a step is added or
// moved, check those rows before changing their texts.
TEST(ProposerValidation, EveryStepInItsOrder) {
  const Homes homes;
  using Mutation = std::function<void(ProposerConfig&)>;
  struct Case {
    std::string name;
    Mutation mutate;
    std::string message;  // "ok" when the section passes
  };
  // The base for rows that must get through the ChatGPT checks: a mode, a home that exists with
  // its auth.json, and a model from the allowed list. A row then spoils one of the three. The
  // homes are held by reference and are declared before the table, so they outlive it.
  const auto chatgpt = [&homes](ProposerConfig& c) {
    c.auth_mode = "chatgpt";
    c.codex_home = homes.ready;
    c.model = "gpt-5.4";
  };
  const auto openrouter = [](ProposerConfig& c) {
    c.provider = "OpenRouter";
    c.model = "x-ai/grok-4.3";
    c.api_key_env = "OPENROUTER_API_KEY";
  };
  // Builds on `chatgpt` and then overrides the mode, so the order of these lines matters. " Host "
  // is the legacy name with blanks and a capital; it resolves to chatgpt, which shows that
  // nano_codex looks at the normalized mode.
  const auto nano = [chatgpt](ProposerConfig& c) {
    chatgpt(c);
    c.auth_mode = " Host ";
    c.copy_host_auth = true;
    c.nano_codex.enabled = true;
  };
  // The order is part of the expected message, so a model added to the list must appear here at
  // the same place.
  const std::string models =
      "gpt-5.4-mini, gpt-5.4, gpt-5.3-codex, gpt-5.3-codex-spark, gpt-5.5, gpt-5.6-luna, "
      "gpt-5.6-sol, gpt-5.6-terra";
  const std::vector<Case> cases = {
      {"default", [](ProposerConfig&) {}, "ok"},
      // Step 1
      {"backend with blanks", [](ProposerConfig& c) { c.backend = " codex_app_server "; }, "ok"},
      {"backend in capitals", [](ProposerConfig& c) { c.backend = " CODEX_APP_SERVER"; },
       "unsupported proposer.backend \"CODEX_APP_SERVER\"; expected codex_app_server, "
       "chat_completions, or deepseek_chat"},
      {"retired backend", [](ProposerConfig& c) { c.backend = "local_process_json"; },
       "unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
       "codex_app_server workspace-backed proposing"},
      // Step 2
      {"hyphenated mode", [](ProposerConfig& c) { c.execution_mode = "local-process"; },
       "unsupported proposer.execution_mode \"local-process\"; expected stdio/local_process or "
       "websocket/ws"},
      {"empty mode", [](ProposerConfig& c) { c.execution_mode = ""; },
       "unsupported proposer.execution_mode \"\"; expected stdio/local_process or websocket/ws"},
      {"backend before mode",
       [](ProposerConfig& c) {
         // Both values are wrong, and the expected message is about the backend: step 1 ends the
         // check before the mode is looked at.
         c.backend = "x";
         c.execution_mode = "";
       },
       "unsupported proposer.backend \"x\"; expected codex_app_server, chat_completions, or "
       "deepseek_chat"},
      // Step 3
      {"docker without its table",
       [](ProposerConfig& c) { c.runtime_substrate = ExecutionSubstrate::Docker; },
       "proposer.runtime_substrate = \"docker\" requires [proposer.docker]"},
      {"local ignores bad tables",
       [](ProposerConfig& c) {
         // An image tagged latest, a relative mount, a capitalised network and an empty Daytona
         // address would each be refused on their own substrate. With the default local substrate
         // neither table is examined.
         c.docker = ProposerDockerConfig{"img:latest", "w", "Host", {}};
         c.daytona = ProposerDaytonaConfig{};
         c.daytona->api_url = "";
       },
       "ok"},
      // Step 4
      {"chat backend with default auth", [](ProposerConfig& c) { c.backend = "chat_completions"; },
       "chat-completions proposer backend requires proposer.auth_mode = \"api_key\""},
      {"chat backend passes",
       [](ProposerConfig& c) {
         // The mode has to be set too, because the chat backend does not accept the default
         // `auto`. "NVIDIA" passes, so the provider is compared without regard to case.
         c.backend = "chat_completions";
         c.auth_mode = "api_key";
         c.provider = "NVIDIA";
       },
       "ok"},
      {"chat backend provider",
       [](ProposerConfig& c) {
         c.backend = "deepseek_chat";
         c.provider = " anthropic";
       },
       "chat-completions proposer backend requires proposer.provider = \"deepseek\", "
       "\"nvidia\", \"openai\", or \"openrouter\"; got \" anthropic\""},
      {"chat backend off the local substrate",
       [](ProposerConfig& c) {
         // The docker table is valid and "API-Key" normalizes to api_key, so steps 3 and the mode
         // check pass. That leaves the substrate as the one thing for the chat backend to refuse.
         c.backend = "chat_completions";
         c.auth_mode = "API-Key";
         c.runtime_substrate = ExecutionSubstrate::Docker;
         c.docker = ProposerDockerConfig{"img:1", "/w", "bridge", {}};
       },
       "chat-completions proposer backend requires proposer.runtime_substrate = \"local\""},
      // Step 5
      {"openrouter passes", openrouter, "ok"},
      {"openrouter model in capitals",
       [openrouter](ProposerConfig& c) {
         // The model is trimmed and lower-cased before the lookup: "  X-AI/GROK-4.3 " becomes
         // `x-ai/grok-4.3`, which is on the list.
         openrouter(c);
         c.model = "  X-AI/GROK-4.3 ";
       },
       "ok"},
      {"openrouter without model",
       [openrouter](ProposerConfig& c) {
         openrouter(c);
         c.model = " ";
       },
       "proposer.provider = \"openrouter\" requires proposer.model"},
      {"openrouter unverified model",
       [openrouter](ProposerConfig& c) {
         openrouter(c);
         c.model = "x-ai/grok-5";
       },
       "OpenRouter proposer.model \"x-ai/grok-5\" is not in the verified allowlist "
       "(x-ai/grok-4.3); set proposer.allow_unverified_model = true to use any OpenRouter model"},
      {"openrouter any model allowed",
       [openrouter](ProposerConfig& c) {
         openrouter(c);
         c.model = "x-ai/grok-5";
         // Lifts the allowlist and nothing else; a model must still be named.
         c.allow_unverified_model = true;
       },
       "ok"},
      {"openrouter trimmed backend",
       [openrouter](ProposerConfig& c) {
         // The same text passes step 1, which trims the backend, and is refused here, where the
         // OpenRouter rules compare it as written.
         openrouter(c);
         c.backend = " codex_app_server ";
       },
       "OpenRouter proposer requires proposer.backend = \"codex_app_server\" or "
       "\"chat_completions\""},
      {"openrouter with chatgpt auth",
       [openrouter](ProposerConfig& c) {
         // The key variable set by `openrouter` also conflicts with chatgpt mode, a rule of step
         // 9. The OpenRouter message wins because step 5 runs earlier.
         openrouter(c);
         c.auth_mode = "chatgpt";
       },
       "OpenRouter proposer requires proposer.auth_mode = \"api_key\" or \"auto\""},
      {"openrouter without key variable",
       [openrouter](ProposerConfig& c) {
         openrouter(c);
         c.api_key_env.reset();
       },
       "OpenRouter proposer requires proposer.api_key_env, usually OPENROUTER_API_KEY"},
      {"openrouter with the OpenAI variable",
       [openrouter](ProposerConfig& c) {
         openrouter(c);
         c.api_key_env = "OPENAI_API_KEY";
       },
       "OpenRouter proposer must not use OPENAI_API_KEY; set proposer.api_key_env = "
       "\"OPENROUTER_API_KEY\""},
      {"openrouter with the OpenAI variable and a blank",
       [openrouter](ProposerConfig& c) {
         openrouter(c);
         c.api_key_env = "OPENAI_API_KEY ";
       },
       "ok"},
      {"openrouter family",
       [openrouter](ProposerConfig& c) {
         // The general check of step 6 would refuse this family as well. The expected wording is
         // the one for OpenRouter, which shows that the provider's rules are applied first; the
         // next row does the same for the reasoning effort of step 7.
         openrouter(c);
         c.api_family = "completions";
       },
       "OpenRouter proposer supports chat_completions or responses; got \"completions\""},
      {"openrouter reasoning effort",
       [openrouter](ProposerConfig& c) {
         openrouter(c);
         c.reasoning_effort = "minimal";
       },
       "OpenRouter proposer.reasoning_effort must be none, low, medium, or high; got "
       "\"minimal\""},
      {"provider with blanks is not openrouter here",
       [](ProposerConfig& c) { c.provider = " openrouter "; }, "ok"},
      // Step 6
      {"family normalised", [](ProposerConfig& c) { c.api_family = "Chat-Completions"; }, "ok"},
      {"unknown family", [](ProposerConfig& c) { c.api_family = "completions"; },
       "proposer.api_family must be chat_completions or responses; got \"completions\""},
      // Step 7
      {"unknown effort", [](ProposerConfig& c) { c.reasoning_effort = "minimal"; },
       "proposer.reasoning_effort must be none, low, medium, or high; got \"minimal\". Use "
       "proposer.service_tier = \"fast\" for Codex Fast mode."},
      {"effort in capitals", [](ProposerConfig& c) { c.reasoning_effort = "HIGH"; }, "ok"},
      // Step 8
      {"fast tier with host auth",
       [chatgpt](ProposerConfig& c) {
         // The legacy name `host` counts as chatgpt, which the fast tier demands. The home and
         // model from `chatgpt` are needed so that step 9 passes too.
         chatgpt(c);
         c.auth_mode = "host";
         c.service_tier = "Fast";
       },
       "ok"},
      {"unknown tier", [](ProposerConfig& c) { c.service_tier = "flex"; },
       "unsupported proposer.service_tier \"flex\"; expected fast or omit the field for the "
       "default Codex tier"},
      {"fast tier on the chat backend",
       [](ProposerConfig& c) {
         // An API key is also wrong for the fast tier, but the backend is checked first, so its
         // message is the one expected. The next row keeps the default backend to reach the
         // authentication message.
         c.backend = "chat_completions";
         c.auth_mode = "api_key";
         c.service_tier = "fast";
       },
       "proposer.service_tier = \"fast\" requires proposer.backend = \"codex_app_server\""},
      {"fast tier with api key",
       [](ProposerConfig& c) {
         c.auth_mode = "api_key";
         c.service_tier = "fast";
       },
       "proposer.service_tier = \"fast\" requires proposer.auth_mode = \"chatgpt\"; API-key "
       "Codex runs use standard API pricing, not Codex Fast mode"},
      // Step 9
      {"api key copying host auth",
       [](ProposerConfig& c) {
         c.auth_mode = "api_key";
         c.copy_host_auth = true;
       },
       "proposer.auth_mode = \"api_key\" cannot be combined with proposer.copy_host_auth = true"},
      {"auto copying without home", [](ProposerConfig& c) { c.copy_host_auth = true; },
       "proposer.copy_host_auth requires proposer.codex_home"},
      {"auto copying with home",
       [](ProposerConfig& c) {
         // In auto mode the home has to be named but not to exist; "/nowhere" is accepted. The
         // checks on disk belong to chatgpt mode.
         c.copy_host_auth = true;
         c.codex_home = "/nowhere";
       },
       "ok"},
      {"chatgpt ready", chatgpt, "ok"},
      {"chatgpt through a link",
       [chatgpt, &homes](ProposerConfig& c) {
         chatgpt(c);
         c.codex_home = homes.ready_link;
       },
       "ok"},
      {"chatgpt copying without home",
       [](ProposerConfig& c) {
         // Chatgpt mode has its own message for a missing home, used a few rows further on. With
         // copying turned on, the copy rule is reported instead.
         c.auth_mode = "chatgpt";
         c.copy_host_auth = true;
       },
       "proposer.copy_host_auth requires proposer.codex_home"},
      {"chatgpt with a key variable, even empty",
       [chatgpt](ProposerConfig& c) {
         // What counts is that the variable is set, not what it holds, so even an empty name
         // conflicts with chatgpt mode.
         chatgpt(c);
         c.api_key_env = "";
       },
       "proposer.auth_mode = \"chatgpt\" cannot be combined with proposer.api_key_env"},
      {"chatgpt without home", [](ProposerConfig& c) { c.auth_mode = "ChatGPT"; },
       "proposer.auth_mode = \"chatgpt\" requires proposer.codex_home pointing at the "
       "ChatGPT-authenticated Codex directory (for example ~/.codex after `codex auth login`)"},
      {"chatgpt empty home",
       [chatgpt](ProposerConfig& c) {
         chatgpt(c);
         c.codex_home = "";
       },
       "proposer.codex_home must be non-empty when proposer.auth_mode = \"chatgpt\""},
      {"chatgpt blank home",
       [chatgpt](ProposerConfig& c) {
         // A single blank is not empty, so it gets past the check of the previous row and is tried
         // as a path. It fails there with the system's error text.
         chatgpt(c);
         c.codex_home = " ";
       },
       "proposer.codex_home \" \" must exist when proposer.auth_mode = \"chatgpt\": No such "
       "file or directory (os error 2)"},
      {"chatgpt missing home",
       [chatgpt, &homes](ProposerConfig& c) {
         // A path that cannot be resolved is quoted as configured. Once resolving works, as in the
         // following rows, the messages quote the resolved path.
         chatgpt(c);
         c.codex_home = homes.missing;
       },
       "proposer.codex_home " + text::quoted_literal(homes.missing) +
           " must exist when proposer.auth_mode = \"chatgpt\": No such file or directory (os "
           "error 2)"},
      {"chatgpt home is a file",
       [chatgpt, &homes](ProposerConfig& c) {
         chatgpt(c);
         c.codex_home = homes.regular_file;
       },
       "proposer.codex_home " + text::quoted_literal(homes.canonical(homes.regular_file)) +
           " must be a directory when proposer.auth_mode = \"chatgpt\""},
      {"chatgpt home without auth.json",
       [chatgpt, &homes](ProposerConfig& c) {
         chatgpt(c);
         c.codex_home = homes.without_auth;
       },
       "proposer.codex_home " + text::quoted_literal(homes.canonical(homes.without_auth)) +
           " is missing auth.json; run `codex auth login` or fix proposer.codex_home"},
      {"chatgpt auth.json a directory",
       [chatgpt, &homes](ProposerConfig& c) {
         // A directory named `auth.json` is reported exactly like a missing one: the home must
         // contain a regular file of that name.
         chatgpt(c);
         c.codex_home = homes.auth_is_directory;
       },
       "proposer.codex_home " + text::quoted_literal(homes.canonical(homes.auth_is_directory)) +
           " is missing auth.json; run `codex auth login` or fix proposer.codex_home"},
      {"chatgpt without model",
       [chatgpt](ProposerConfig& c) {
         chatgpt(c);
         c.model = "\t";
       },
       "proposer.auth_mode = \"chatgpt\" requires proposer.model to be set"},
      {"chatgpt model off the list",
       [chatgpt](ProposerConfig& c) {
         // Underscores are not read as hyphens in model names, so this is not `gpt-5.4`. The
         // message quotes the value with its leading blank, although blanks and capitals alone
         // would be forgiven, as the next row shows.
         chatgpt(c);
         c.model = " gpt_5.4";
       },
       "proposer.model \" gpt_5.4\" is not allowed for proposer.auth_mode = \"chatgpt\"; "
       "allowed models: " + models},
      {"chatgpt model in capitals",
       [chatgpt](ProposerConfig& c) {
         chatgpt(c);
         c.model = " GPT-5.6-SOL ";
       },
       "ok"},
      {"unknown auth mode", [](ProposerConfig& c) { c.auth_mode = "OAuth-2"; },
       "unsupported proposer.auth_mode \"oauth_2\"; expected auto, api_key, or chatgpt (legacy "
       "host maps to chatgpt)"},
      // Step 10
      {"both prompt settings blank",
       [](ProposerConfig& c) { c.prompt = ProposerPromptConfig{" ", " "}; },
       "proposer.prompt must set at most one of best_practices or best_practices_path"},
      {"blank guidance", [](ProposerConfig& c) { c.prompt.best_practices = "\n"; },
       "proposer.prompt.best_practices must be non-empty when set"},
      {"empty guidance path", [](ProposerConfig& c) { c.prompt.best_practices_path = ""; },
       "proposer.prompt.best_practices_path must be non-empty when set"},
      {"blank guidance path names a file",
       [](ProposerConfig& c) { c.prompt.best_practices_path = " "; }, "ok"},
      // Step 11
      {"nano with host bundle", nano, "ok"},
      {"nano disabled ignores its settings",
       [](ProposerConfig& c) {
         // Three settings that would each be refused are ignored while nano_codex is off, so a
         // half-written section does not stop a run that does not use it.
         c.nano_codex.mode = "bogus";
         c.nano_codex.allowed_tools = {};
         c.nano_codex.max_turns_per_session = 0;
       },
       "ok"},
      {"nano on the chat backend",
       [](ProposerConfig& c) {
         c.backend = "chat_completions";
         c.auth_mode = "api_key";
         c.nano_codex.enabled = true;
       },
       "proposer.nano_codex.enabled requires proposer.backend = \"codex_app_server\""},
      {"nano in docker",
       [](ProposerConfig& c) {
         // The docker table and the API key are there to satisfy the earlier steps; the refusal
         // must come from the nano_codex rule on the substrate.
         c.runtime_substrate = ExecutionSubstrate::Docker;
         c.docker = ProposerDockerConfig{"img:1", "/w", "bridge", {}};
         c.auth_mode = "api_key";
         c.nano_codex.enabled = true;
       },
       "proposer.nano_codex.enabled currently requires proposer.runtime_substrate = \"local\"; "
       "no substrate fallback is permitted"},
      {"nano without copied bundle",
       [nano](ProposerConfig& c) {
         nano(c);
         c.copy_host_auth = false;
       },
       "proposer.nano_codex.enabled requires host ChatGPT bundle auth: auth_mode = \"chatgpt\" "
       "or \"host\", copy_host_auth = true, and no api_key_env"},
      {"nano mode",
       [nano](ProposerConfig& c) {
         nano(c);
         c.nano_codex.mode = "Record";
       },
       "proposer.nano_codex.mode must be live or replay, got \"Record\""},
      {"nano zero turns",
       [nano](ProposerConfig& c) {
         nano(c);
         c.nano_codex.max_turns_per_session = 0;
       },
       "proposer.nano_codex.max_turns_per_session must be positive"},
      {"nano replay without directory",
       [nano](ProposerConfig& c) {
         // " Replay" is trimmed and lower-cased, so it is recognised as replay and the complaint
         // is about the missing directory, not about the mode.
         nano(c);
         c.nano_codex.mode = " Replay";
       },
       "proposer.nano_codex.mode = \"replay\" requires proposer.nano_codex.replay_dir"},
      {"nano replay over its records",
       [nano](ProposerConfig& c) {
         // A doubled or trailing slash does not make the paths different: both name
         // `/runs/receipts`. Comparing the raw strings would miss this and let a replay write over
         // the receipts it reads.
         nano(c);
         c.nano_codex.mode = "replay";
         c.nano_codex.record_dir = "/runs//receipts/";
         c.nano_codex.replay_dir = "/runs/receipts";
       },
       "proposer.nano_codex replay record_dir must differ from replay_dir so replay cannot "
       "overwrite live receipts"},
      {"nano replay elsewhere",
       [nano](ProposerConfig& c) {
         nano(c);
         c.nano_codex.mode = "replay";
         c.nano_codex.record_dir = "/runs/live";
         c.nano_codex.replay_dir = "/runs/receipts";
       },
       "ok"},
      {"nano without tools",
       [nano](ProposerConfig& c) {
         nano(c);
         c.nano_codex.allowed_tools = {};
       },
       "proposer.nano_codex.allowed_tools must not be empty"},
      {"nano duplicate tool",
       [nano](ProposerConfig& c) {
         // Duplicates are found after lower-casing, so "Read" and "read" clash, and the message
         // gives the lower-case name.
         nano(c);
         c.nano_codex.allowed_tools = {"Read", "read"};
       },
       "proposer.nano_codex.allowed_tools contains duplicate tool \"read\""},
      {"nano unsupported tool",
       [nano](ProposerConfig& c) {
         nano(c);
         c.nano_codex.allowed_tools = {"read", "write"};
       },
       "proposer.nano_codex.allowed_tools contains unsupported tool \"write\"; expected only "
       "search, read, apply_patch, and exec"},
  };
  // Each row starts from a fresh default section, so no change leaks into the next one and a row
  // lists just what differs from the default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProposerConfig config;
    c.mutate(config);
    const Status status = validate_proposer_config(config);
    if (c.message == "ok") {
      EXPECT_OK(status);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind(), ErrorKind::Config);
      // The prefix belongs to the error kind and is added here once, which lets the rows hold the
      // message alone.
      EXPECT_EQ(status.error().to_string(), "configuration error: " + c.message);
    }
  }
}

// Calls the substrate check directly, without the steps around it. The rows can then use values
// that another step would object to, and a failure points at the substrate rules.
TEST(ProposerValidation, SubstrateChecks) {
  using Mutation = std::function<void(ProposerConfig&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    const char* message;
  };
  // A section that passes: pinned image, absolute mount, known network and a mode that docker
  // supports. Each docker row below spoils or varies one part of it.
  const auto docker = [](ProposerConfig& c) {
    c.runtime_substrate = ExecutionSubstrate::Docker;
    c.auth_mode = "api_key";
    c.docker = ProposerDockerConfig{"ghcr.io/acme/agent:1.2", "/workspace", "bridge", {}};
  };
  // The other Daytona fields keep their defaults, which are valid. The snapshot is needed because
  // the table must name a source: a Dockerfile, an image or a snapshot.
  const auto daytona = [](ProposerConfig& c) {
    c.runtime_substrate = ExecutionSubstrate::Daytona;
    c.auth_mode = "api_key";
    c.daytona = ProposerDaytonaConfig{};
    c.daytona->snapshot = "snap-1";
  };
  // Joins a base and a change into one mutation. Both are captured by copy, since the returned
  // function outlives this call, and the base runs first because it assigns whole tables that
  // would wipe out the change.
  const auto with = [](auto base, auto change) {
    return [base, change](ProposerConfig& c) {
      base(c);
      change(c);
    };
  };
  // The image is trimmed before its tag is checked, but `latest` is matched in lower case alone,
  // so "acme:LATEST" passes. The network is compared exactly, with neither trimming nor a change
  // of case. Daytona's rule on the execution mode trims blanks yet keeps case: " stdio " passes
  // and "STDIO" does not.
  const Case kCases[] = {
      {"docker valid", docker, "ok"},
      {"docker image absent", with(docker, [](ProposerConfig& c) { c.docker->image.reset(); }),
       "proposer.runtime_substrate = \"docker\" requires [proposer.docker].image; pin a tag or "
       "digest, do not rely on latest"},
      {"docker image empty", with(docker, [](ProposerConfig& c) { c.docker->image = ""; }),
       "proposer.runtime_substrate = \"docker\" requires [proposer.docker].image; pin a tag or "
       "digest, do not rely on latest"},
      {"docker latest", with(docker, [](ProposerConfig& c) { c.docker->image = " acme:latest "; }),
       "proposer.docker.image must be pinned to a non-latest tag or digest"},
      {"docker bare latest", with(docker, [](ProposerConfig& c) { c.docker->image = "latest"; }),
       "proposer.docker.image must be pinned to a non-latest tag or digest"},
      {"docker colon latest", with(docker, [](ProposerConfig& c) { c.docker->image = ":latest"; }),
       "proposer.docker.image must be pinned to a non-latest tag or digest"},
      {"docker untagged", with(docker, [](ProposerConfig& c) { c.docker->image = "acme"; }), "ok"},
      {"docker digest",
       with(docker, [](ProposerConfig& c) { c.docker->image = "acme@sha256:0123abcd"; }), "ok"},
      {"docker capital LATEST", with(docker, [](ProposerConfig& c) { c.docker->image = "acme:LATEST"; }),
       "ok"},
      {"docker relative mount",
       with(docker, [](ProposerConfig& c) { c.docker->workspace_mount_path = "work"; }),
       "proposer.docker.workspace_mount_path must be an absolute container path; got \"work\""},
      {"docker root mount", with(docker, [](ProposerConfig& c) { c.docker->workspace_mount_path = "/"; }),
       "ok"},
      {"docker network capital", with(docker, [](ProposerConfig& c) { c.docker->network = "Host"; }),
       "proposer.docker.network must be bridge, host, or none; got \"Host\""},
      {"docker network blank", with(docker, [](ProposerConfig& c) { c.docker->network = " host"; }),
       "proposer.docker.network must be bridge, host, or none; got \" host\""},
      {"docker network host", with(docker, [](ProposerConfig& c) { c.docker->network = "host"; }), "ok"},
      {"docker with host auth", with(docker, [](ProposerConfig& c) { c.auth_mode = "host"; }),
       "proposer.runtime_substrate = \"docker\" does not support auth_mode = \"chatgpt\" in v1; "
       "use runtime_substrate = \"local\" or api_key proposer auth"},
      {"docker blank host name",
       with(docker, [](ProposerConfig& c) { c.docker->extra_env = {{"A", "HA"}, {"B", " "}}; }),
       "proposer.docker.extra_env entries must map non-empty container env names to non-empty "
       "host env names"},
      {"daytona without table",
       [](ProposerConfig& c) { c.runtime_substrate = ExecutionSubstrate::Daytona; },
       "proposer.runtime_substrate = \"daytona\" requires [proposer.daytona]"},
      {"daytona valid", daytona, "ok"},
      {"daytona empty address", with(daytona, [](ProposerConfig& c) { c.daytona->api_url = " "; }),
       "proposer.daytona.api_url must be non-empty"},
      {"daytona key variable", with(daytona, [](ProposerConfig& c) { c.daytona->api_key_env = ""; }),
       "proposer.daytona.api_key_env must name the environment variable holding the Daytona API "
       "key"},
      {"daytona dockerfile and latest image",
       with(daytona,
            [](ProposerConfig& c) {
              // Removes the snapshot and gives a Dockerfile, which would be source enough. The
              // unpinned image is refused all the same, so an image that is present gets checked
              // whether or not it is needed.
              c.daytona->snapshot.reset();
              c.daytona->dockerfile_content = "FROM x";
              c.daytona->image = "acme:latest";
            }),
       "proposer.daytona.image must be pinned to a non-latest tag or digest"},
      {"daytona no source",
       with(daytona,
            [](ProposerConfig& c) {
              // Blank and empty texts count as not given, so no source is left even though two of
              // the fields are set.
              c.daytona->snapshot = " ";
              c.daytona->image = "";
            }),
       "proposer.runtime_substrate = \"daytona\" requires [proposer.daytona].dockerfile_content, "
       "[proposer.daytona].image, or [proposer.daytona].snapshot"},
      {"daytona three sources",
       with(daytona,
            [](ProposerConfig& c) {
              // With the snapshot from the base this names all three sources. The rule asks for at
              // least one and does not limit their number.
              c.daytona->image = "acme:1";
              c.daytona->dockerfile_content = "FROM x";
            }),
       "ok"},
      {"daytona language", with(daytona, [](ProposerConfig& c) { c.daytona->language = ""; }),
       "proposer.daytona.language must be non-empty"},
      {"daytona prefix", with(daytona, [](ProposerConfig& c) { c.daytona->sandbox_name_prefix = "\t"; }),
       "proposer.daytona.sandbox_name_prefix must be non-empty"},
      {"daytona relative workspace",
       with(daytona, [](ProposerConfig& c) { c.daytona->remote_workspace_dir = "workspace"; }),
       "proposer.daytona.remote_workspace_dir must be an absolute path; got \"workspace\""},
      {"daytona both time-outs zero",
       with(daytona,
            [](ProposerConfig& c) {
              // Both values are wrong; the start-up time-out is reported because it is checked
              // first.
              c.daytona->startup_timeout_seconds = 0;
              c.daytona->poll_interval_ms = 0;
            }),
       "proposer.daytona.startup_timeout_seconds must be greater than zero"},
      {"daytona poll zero", with(daytona, [](ProposerConfig& c) { c.daytona->poll_interval_ms = 0; }),
       "proposer.daytona.poll_interval_ms must be greater than zero"},
      {"daytona STDIO", with(daytona, [](ProposerConfig& c) { c.execution_mode = "STDIO"; }),
       "proposer.runtime_substrate = \"daytona\" requires proposer.execution_mode = "
       "\"local_process\" or \"stdio\"; websocket mode is local-process only"},
      {"daytona ws", with(daytona, [](ProposerConfig& c) { c.execution_mode = "ws"; }),
       "proposer.runtime_substrate = \"daytona\" requires proposer.execution_mode = "
       "\"local_process\" or \"stdio\"; websocket mode is local-process only"},
      {"daytona stdio with blanks", with(daytona, [](ProposerConfig& c) { c.execution_mode = " stdio "; }),
       "ok"},
      {"daytona chatgpt", with(daytona, [](ProposerConfig& c) { c.auth_mode = "ChatGPT"; }),
       "proposer.runtime_substrate = \"daytona\" does not support auth_mode = \"chatgpt\" in v1; "
       "use api_key proposer auth"},
      {"daytona auto without copy", with(daytona, [](ProposerConfig& c) { c.auth_mode = "auto"; }),
       "ok"},
      {"daytona blank env value",
       with(daytona, [](ProposerConfig& c) { c.daytona->env = {{"A", ""}}; }),
       "proposer.daytona.env entries must have non-empty keys and values"},
      {"daytona blank extra env name",
       with(daytona, [](ProposerConfig& c) { c.daytona->extra_env = {{" ", "HOST"}}; }),
       "proposer.daytona.extra_env entries must map non-empty sandbox env names to non-empty "
       "host env names"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProposerConfig config;
    c.mutate(config);
    // The message is a C string, so it is turned into a `std::string` before the comparison;
    // comparing the pointers would say nothing about the text.
    EXPECT_EQ(quarn_test::outcome(validate_proposer_runtime_substrate_config(config)),
              std::string(c.message) == "ok" ? "ok" : std::string("configuration error: ") + c.message);
  }
}

// Tests which login a launch uses. Whether a key is available is passed in as an argument, so the
// outcome does not depend on the environment of the machine running the tests.
TEST(ProposerAuthentication, LaunchTableAgainstHomeDirectories) {
  const Homes homes;
  struct Case {
    const char* name;
    const char* auth_mode;
    std::optional<std::string> model;
    bool api_key_available;
    std::optional<std::string> codex_home;
    const char* expected;  // "api_key", "chatgpt" or the error text
  };
  // An explicit mode wins whatever else is set. In auto mode a model from the subscription list
  // needs a home, even if a key is available. Another model, or none, takes the key if there is
  // one and otherwise the home. So "gpt-4.1" without a key gives chatgpt, even for a home lacking
  // auth.json, as the contents are not looked at here. With neither key nor home the mode cannot
  // be resolved.
  const Case kCases[] = {
      {"api key always", " API-Key ", "gpt-5.4", false, homes.ready, "api_key"},
      {"chatgpt always", "Host", {}, false, {}, "chatgpt"},
      {"auto subscription model with home", "auto", " GPT-5.4 ", true, homes.ready, "chatgpt"},
      {"auto subscription model without home", "auto", " GPT-5.4 ", true, {},
       "configuration error: proposer.auth_mode = \"auto\" did not resolve: "
       "ChatGPT-subscription proposer models require proposer.codex_home for ChatGPT "
       "subscription auth"},
      {"auto other model with key", "auto", "gpt-4.1", true, homes.ready, "api_key"},
      {"auto other model without key", "auto", "gpt-4.1", false, homes.without_auth, "chatgpt"},
      {"auto no model, no key, no home", "Auto", {}, false, {},
       "configuration error: proposer.auth_mode = \"auto\" did not resolve: export an API key "
       "(proposer.api_key_env, default OPENAI_API_KEY) or set proposer.codex_home for ChatGPT "
       "subscription auth"},
      {"auto blank model", "auto", "  ", true, {}, "api_key"},
      {"unknown mode", "OAuth-2", {}, true, {},
       "configuration error: unsupported proposer.auth_mode \"oauth_2\"; expected auto, api_key, "
       "or chatgpt (legacy host maps to chatgpt)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProposerConfig config;
    config.auth_mode = c.auth_mode;
    config.model = c.model;
    config.codex_home = c.codex_home;
    const auto mode = resolve_proposer_auth_launch_mode(config, c.api_key_available);
    std::string got = quarn_test::outcome(mode);
    // On success the text from `outcome` is replaced by the name of the chosen mode, so that
    // logins and errors can share one column of expected texts.
    if (mode.ok()) got = *mode == ProposerAuthLaunchMode::ApiKey ? "api_key" : "chatgpt";
    EXPECT_EQ(got, c.expected);
  }

  EXPECT_TRUE(proposer_uses_chatgpt_auth(" host "));
  // Hyphens become underscores when a mode is normalized, as "OAuth-2" shows above. This text
  // therefore does not turn into `chatgpt` and is not recognised.
  EXPECT_TRUE(proposer_uses_chatgpt_auth("CHAT-GPT") == false);
  EXPECT_EQ(proposer_auth_mode_normalized("API_KEY "), "api_key");

  ProposerConfig ready;
  ready.auth_mode = "chatgpt";
  ready.model = "gpt-5.5";
  ready.codex_home = homes.ready_link;
  // The result is the resolved directory and not the link that was configured, so later steps work
  // on the real location.
  ASSERT_OK_AND_ASSIGN(const std::string source, resolve_chatgpt_codex_home_source(ready));
  EXPECT_EQ(source, homes.canonical(homes.ready));
  // The same function repeats the checks on the home and reports their error, so a caller need not
  // have validated the section beforehand.
  ready.codex_home = homes.without_auth;
  EXPECT_EQ(quarn_test::outcome(resolve_chatgpt_codex_home_source(ready)),
            "configuration error: proposer.codex_home " +
                text::quoted_literal(homes.canonical(homes.without_auth)) +
                " is missing auth.json; run `codex auth login` or fix proposer.codex_home");
}

// The home vanishes between the check and the second canonicalisation.
class VanishingHome final : public HomeFileSystem {
 public:
  Result<std::string> canonical(const std::string& path) const override {
    // The first call succeeds and each later one fails as if the directory had been removed. The
    // error carries the path passed in, which lets the test see which path the second call was
    // given.
    if (++calls_ > 1) return OptimizerError::io_errno(path, ENOENT);
    return std::string("/homes/agent");
  }
  // Everything except the home itself is a regular file, so the look at its auth.json succeeds and
  // the check passes.
  Kind kind(const std::string& path) const override {
    return path == "/homes/agent" ? Kind::Directory : Kind::RegularFile;
  }

 private:
  // Mutable because the interface's methods are const while the count has to change. The count
  // lasts as long as the object, so each test needs a new one.
  mutable int calls_ = 0;
};

TEST(ProposerAuthentication, HomeRemovedAfterTheCheckIsAnIoError) {
  ProposerConfig config;
  config.auth_mode = "chatgpt";
  config.model = "gpt-5.4-mini";
  config.codex_home = "agent-home";
  // The real file system cannot be made to lose a directory at exactly this moment, so the test
  // passes its own through the second parameter.
  const VanishingHome file_system;
  const auto source = resolve_chatgpt_codex_home_source(config, file_system);
  ASSERT_FALSE(source.ok());
  // A home that disappears after passing the check is an I/O failure and not a configuration
  // error, since the setting itself was right. The message names "agent-home", the path as
  // configured, so the second call resolves that again and not the result of the first.
  EXPECT_EQ(source.error().kind(), ErrorKind::Io);
  EXPECT_EQ(source.error().to_string(),
            "io error at agent-home: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarn_optimizer_platform::config::proposer_tests
