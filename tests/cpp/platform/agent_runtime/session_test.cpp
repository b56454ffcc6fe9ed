#include "platform/agent_runtime/session.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_runtime_fixture.hpp"
#include "platform/agent_runtime/app_server.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/interrupt.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "support/eventually.hpp"
#include "support/process_end.hpp"
#include "support/recording_clock.hpp"

namespace agent_runtime_test {
namespace {

using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::system::ManualClock;
using quarn_optimizer_platform::OptimizerError;
using quarn_test::outcome;
using namespace std::chrono_literals;

std::vector<std::string> methods(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    out.push_back(message.contains("method") ? message["method"].get<std::string>() : "response");
  }
  return out;
}

class LocalTurn : public ::testing::Test {
 protected:
  LocalTurn() {
    workspace = scratch.path() / "ws";
    fs::create_directories(workspace);
    record = scratch.path() / "record.jsonl";
  }
  ar::CodexTurnRequest request(std::vector<std::string> extra = {}) {
    extra.push_back("--record");
    extra.push_back(record.string());
    return turn_request(workspace, agent_config(fake_agent_command(extra)));
  }
  ar::AgentRuntimeServices services(ar::EnvMap extra = {}) {
    auto result = services_with(test_env(scratch.path(), std::move(extra)));
    result.stderr_line = [this](std::string_view line) { stderr_lines.emplace_back(line); };
    return result;
  }
  int agent_pid() {
    for (const auto& line : read_json_lines(record)) {
      if (line["kind"] == "start") return line["value"]["pid"].get<int>();
    }
    return -1;
  }
  std::vector<Json> received_by_agent() {
    std::vector<Json> out;
    for (const auto& line : read_json_lines(record)) {
      if (line["kind"] == "message") out.push_back(line["value"]);
    }
    return out;
  }

  quarn_test::ScratchDir scratch;
  fs::path workspace;
  fs::path record;
  std::vector<std::string> stderr_lines;
};

TEST_F(LocalTurn, RunsTheFixedSequenceOverEachTransportAndFraming) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<std::string> extra;
  };
  const Case cases[] = {{"stdio lines", "local_process", {}},
                        {"stdio content-length", "stdio", {"--framing", "content-length"}},
                        {"turn/started before the response", "stdio", {"--mode", "started-first"}},
                        {"websocket", "websocket", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    fs::remove_all(workspace / "proposal");
    auto turn = request(c.extra);
    turn.proposer_config.execution_mode = c.mode;
    ASSERT_OK_AND_ASSIGN(auto done, ar::run_turn(std::move(turn), services()));
    EXPECT_EQ(done.thread_id, "thread-1");
    EXPECT_EQ(done.turn_id, "turn-1");
    EXPECT_EQ(done.final_turn["method"], "turn/completed");
    EXPECT_EQ(done.thread_response["result"]["thread"]["id"], "thread-1");
    EXPECT_FALSE(done.supervisor_receipt.has_value());
    EXPECT_FALSE(done.shutdown_warning.has_value());
    // Three model calls: the turn's usage is the sum of their reports.
    ASSERT_TRUE(done.usage.has_value());
    EXPECT_EQ(write_compact(*done.usage),
              R"({"cached_prompt_tokens":7,"completion_tokens":21,"prompt_tokens":60,"total_tokens":81})");
    EXPECT_EQ(methods(done.sent_messages),
              (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start"}));
    EXPECT_EQ(done.sent_messages[0]["params"]["clientInfo"],
              (Json{{"name", "quarn"}, {"title", "Quarn"}, {"version", "0.2.22"}}));
    EXPECT_EQ(done.sent_messages[2]["params"]["developerInstructions"], "write a proposal");
    EXPECT_EQ(done.sent_messages[2]["params"]["instructions"], "write a proposal");
    EXPECT_EQ(done.sent_messages[3]["params"]["threadId"], "thread-1");
    EXPECT_TRUE(fs::exists(workspace / "proposal" / "manifest.json"));
    // The generated home held the API key: it is gone with the child.
    EXPECT_FALSE(fs::exists(workspace / ".codex_api_key_home"));
    EXPECT_FALSE(process_alive(agent_pid()));
    EXPECT_EQ(received_by_agent().size(), 4u);
  }
}

// A sub-agent's thread starts and ends a turn of its own, before and after
// our turn/start response: our turn is the one that ends.
TEST_F(LocalTurn, AnotherThreadsMessagesNeitherStartNorEndTheTurn) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--other-thread"},
        std::vector<std::string>{"--other-thread", "--mode", "started-first"}}) {
    SCOPED_TRACE(extra.size());
    fs::remove(record);
    fs::remove_all(workspace / "proposal");
    ASSERT_OK_AND_ASSIGN(auto done, ar::run_turn(request(extra), services()));
    EXPECT_EQ(done.turn_id, "turn-1");
    EXPECT_EQ(done.final_turn["params"]["threadId"], "thread-1");
    EXPECT_EQ(done.final_turn["params"]["turn"]["id"], "turn-1");
    // The turn ran to its end: the manifest was written before it, and every
    // model call of it was counted.
    EXPECT_TRUE(fs::exists(workspace / "proposal" / "manifest.json"));
    ASSERT_TRUE(done.usage.has_value());
    EXPECT_EQ((*done.usage)["prompt_tokens"], 60);
  }
}

TEST_F(LocalTurn, FailurePaths) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"a failed turn", {"--mode", "fail"},
       R"(proposer error: codex app-server turn did not complete: {"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"thread-1","turn":{"id":"turn-1","status":"failed"}}})"},
      {"an error answer", {"--mode", "error"},
       R"(proposer error: codex app-server request 2 failed: {"code":-32000,"message":"no thread"})"},
      {"a child that exits early", {"--mode", "exit"}, "proposer error: codex app-server stdout closed"},
      // Ended as an interrupted turn is, not waited out to the stall.
      {"a turn the agent cancels", {"--cancel-turn"},
       R"(proposer error: codex app-server turn did not complete: {"jsonrpc":"2.0","method":"turn/cancelled","params":{"threadId":"thread-1","turnId":"turn-1"}})"},
      // A log line on standard output opens a header block that has no length.
      {"a stray log line", {"--stray-log"}, "proposer error: codex app-server message missing Content-Length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    auto result = ar::run_turn(request(c.extra), services());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string().substr(0, c.expected_prefix.size()), c.expected_prefix)
        << result.error().to_string();
    EXPECT_FALSE(fs::exists(workspace / ".codex_api_key_home"));
    EXPECT_FALSE(process_alive(agent_pid()));
  }
}

TEST_F(LocalTurn, AFailedStartLeavesNoCredentialsOnDisk) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* execution_mode;
  };
  const Case cases[] = {
      {"a missing executable", {"/nonexistent", "app-server"}, "stdio"},
      {"a missing executable over a websocket", {"/nonexistent", "app-server"}, "websocket"},
      {"a refused execution mode", {python(), fake("fake_app_server.py")}, "pipes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = agent_config(c.command);
    config.execution_mode = c.execution_mode;
    auto result = ar::run_turn(turn_request(workspace, config), services());
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(fs::exists(workspace / ".codex_api_key_home")) << result.error().to_string();
  }
}

TEST_F(LocalTurn, AKeyTheAgentPrintsIsStoredNowhere) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"a completed turn", {"--echo-key"}},
      {"a failed turn", {"--echo-key", "--mode", "fail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ar::run_turn(request(c.extra), services());
    std::string stored;
    if (result.ok()) {
      for (const Json& message : result->received_messages) stored += write_compact(message);
      EXPECT_NE(stored.find("OPENAI_API_KEY=<redacted>"), std::string::npos);
    } else {
      stored = result.error().to_string();
    }
    EXPECT_EQ(stored.find("sk-test-key"), std::string::npos) << stored;
  }
}

TEST_F(LocalTurn, AKeyPrintedInAnyFormOrUsedAsAnIdIsStoredNowhere) {
  auto result = ar::run_turn(request({"--key-forms", "--key-thread-id", "--echo-key"}), services());
  ASSERT_OK(result);
  std::string stored = result->thread_id + result->turn_id + write_compact(result->thread_response) +
                       write_compact(result->final_turn);
  for (const Json& message : result->received_messages) stored += write_compact(message);
  for (const Json& message : result->sent_messages) stored += write_compact(message);
  // The key whole, base64 as "curl -u" sends it, percent-encoded, and the
  // halves of the two deltas it was cut across.
  const std::string key = "sk-test-key";
  for (const std::string& form :
       {key, std::string("c2stdGVzdC1rZXk="), std::string("OnNrLXRlc3Qta2V5"),
        std::string("dXNlcjpzay10ZXN0LWtleQ=="), std::string("%73%6B%2D%74%65%73%74%2D%6B%65%79"),
        key.substr(0, 5), key.substr(5)}) {
    EXPECT_EQ(stored.find(form), std::string::npos) << form;
  }
  EXPECT_EQ(result->thread_id, "<redacted>");
  // The usage was found by the turn's id before the id was redacted.
  ASSERT_TRUE(result->usage.has_value());
  EXPECT_EQ((*result->usage)["prompt_tokens"], 60);
}

TEST(Credentials, ValuesUnderTheFloorAreLeftInTextsAndNamedOnce) {
  std::vector<std::string> lines;
  ar::AgentRuntimeServices services = services_with(
      {{"QUARN_TEST_SHORT_KEY", "e"}, {"QUARN_TEST_FLAG", "1"}, {"QUARN_TEST_TOKEN", "tok-0123456789"}});
  services.stderr_line = [&lines](std::string_view line) { lines.emplace_back(line); };
  quarn_optimizer_platform::config::ProposerConfig config;
  config.api_key_env = "QUARN_TEST_SHORT_KEY";
  config.docker = quarn_optimizer_platform::config::ProposerDockerConfig{};
  config.docker->extra_env = {{"FLAG", "QUARN_TEST_FLAG"}, {"TOKEN", "QUARN_TEST_TOKEN"}};
  for (int turn = 0; turn < 2; ++turn) {
    const std::vector<std::string> secrets = ar::turn_credential_values(config, services);
    EXPECT_EQ(ar::redact_credentials("result 1 of turn-1", secrets), "result 1 of turn-1");
    EXPECT_EQ(ar::redact_credentials("token tok-0123456789", secrets), "token <redacted>");
  }
  // One warning for the key; none for a setting.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("QUARN_TEST_SHORT_KEY holds a value of 1 characters"), std::string::npos)
      << lines[0];
}

// An `extra_env` value is a secret only when its variable is named as a
// credential; a model, a language or a folder is a setting that prompts
// name too, and stays as it is.
TEST(Credentials, OnlyExtraEnvVariablesNamedAsCredentialsAreSecrets) {
  ar::AgentRuntimeServices services = services_with({{"QUARN_TEST_MODEL", "gpt-5.4-mini-long"},
                                                     {"QUARN_TEST_LANG", "en-US-longtag"},
                                                     {"QUARN_TEST_FOLDER", "/workspace/data"},
                                                     {"QUARN_TEST_GH", "ghp-0123456789"},
                                                     {"QUARN_TEST_DB_PASSWORD", "hunter2-hunter2"},
                                                     {"QUARN_TEST_DAYTONA", "dtn-0123456789"}});
  quarn_optimizer_platform::config::ProposerConfig config;
  config.docker = quarn_optimizer_platform::config::ProposerDockerConfig{};
  config.docker->extra_env = {{"MODEL", "QUARN_TEST_MODEL"}, {"LANGUAGE", "QUARN_TEST_LANG"},
                              {"GITHUB_TOKEN", "QUARN_TEST_GH"}};
  config.daytona = quarn_optimizer_platform::config::ProposerDaytonaConfig{};
  config.daytona->api_key_env = "QUARN_TEST_DAYTONA";
  config.daytona->extra_env = {{"DATA_DIR", "QUARN_TEST_FOLDER"}, {"DB", "QUARN_TEST_DB_PASSWORD"}};
  const std::vector<std::string> secrets = ar::turn_credential_values(config, services);
  EXPECT_EQ(ar::redact_credentials("gpt-5.4-mini-long in en-US-longtag under /workspace/data", secrets),
            "gpt-5.4-mini-long in en-US-longtag under /workspace/data");
  EXPECT_EQ(ar::redact_credentials("ghp-0123456789 hunter2-hunter2 dtn-0123456789", secrets),
            "<redacted> <redacted> <redacted>");
}

// The common names of secrets, and a URL that carries its password, are
// secrets whatever else the variable is called; a path, a pattern and the
// shell's folder are not.
TEST(Credentials, CommonSecretNamesAndURLsWithUserInfoAreSecrets) {
  struct Case {
    const char* name;
    const char* value;
    bool secret;
    const char* also_taken_out;
  };
  const Case kCases[] = {
      {"DB_PASS", "hunter2-hunter2", true, ""},
      {"REDIS_PASS", "redis-pass-0123", true, ""},
      {"MYSQL_PWD", "mysql-pwd-0123", true, ""},
      {"GITHUB_PAT", "github_pat_0123456789", true, ""},
      {"SENTRY_DSN", "https://0123456789abcdef@o1.ingest.sentry.io/42", true, "0123456789abcdef"},
      {"SLACK_WEBHOOK_URL", "https://hooks.slack.com/services/T0/B0/abcdef012345", true, ""},
      {"DATABASE_URL", "postgres://app:pg-pass-0123@db.internal:5432/app", true, "pg-pass-0123"},
      {"REPO_URL", "https://x-access-token:ghs-0123456789@github.com/o/r.git", true, "ghs-0123456789"},
      {"TOKEN_ONLY_URL", "https://ghp-0123456789@github.com/o/r.git", true, "ghp-0123456789"},
      {"DATA_PATH", "/workspace/data-long", false, ""},
      {"PATTERN", "answer-[a-z]+-pattern", false, ""},
      {"PWD", "/workspace/current", false, ""},
      {"HOMEPAGE_URL", "https://example.com/docs/start", false, ""},
      {"MAILTO", "mailto:someone@example.com", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The host's name marks nothing: the name inside decides.
    const std::string host = "QUARN_TEST_VARIABLE";
    ar::AgentRuntimeServices services = services_with({{host, c.value}});
    quarn_optimizer_platform::config::ProposerConfig config;
    config.docker = quarn_optimizer_platform::config::ProposerDockerConfig{};
    config.docker->extra_env = {{c.name, host}};
    const std::vector<std::string> secrets = ar::turn_credential_values(config, services);
    const std::string text = std::string("value ") + c.value + " end";
    EXPECT_EQ(ar::redact_credentials(text, secrets), c.secret ? "value <redacted> end" : text);
    if (*c.also_taken_out != '\0') {
      EXPECT_EQ(ar::redact_credentials(std::string("pw ") + c.also_taken_out, secrets), "pw <redacted>");
    }
  }
}

TEST(Credentials, EveryPrintedFormIsTakenOutOfValuesAndObjectKeysAreKept) {
  const std::string key = "sk-proj-AbC+/123xyz";
  const std::vector<std::string> secrets = ar::credential_forms(key);
  // Each text prints the key in one form (the part of it that carries the
  // key) among words that do not.
  struct Case {
    const char* name;
    std::string before;
    std::string form;
    std::string after;
  };
  const Case kCases[] = {
      {"whole", "key=", key, ";"},
      {"base64 of the key", "Authorization: Basic ", "c2stcHJvai1BYkMrLzEyM3h5eg==", ""},
      {"base64 of :key", "Authorization: Basic ", "OnNrLXByb2otQWJDKy8xMjN4eXo=", ""},
      // "bWU6" is "me:", "YWRtaW46" is "admin:".
      {"base64 of user:key", "Authorization: Basic bWU6", "c2stcHJvai1BYkMrLzEyM3h5eg==", ""},
      {"base64 of a longer user", "Basic YWRtaW46", "c2stcHJvai1BYkMrLzEyM3h5eg==", ""},
      {"percent-encoded reserved", "?key=", "sk-proj-AbC%2B%2F123xyz", "&x=1"},
      {"percent-encoded lower case", "?key=", "sk-proj-AbC%2b%2f123xyz", ""},
      {"percent-encoded every byte", "",
       "%73%6B%2D%70%72%6F%6A%2D%41%62%43%2B%2F%31%32%33%78%79%7A", ""},
      {"partly percent-encoded", "", "sk-proj-%41bC%2B%2F123xyz", ""},
  };
  // No run of this many characters of the printed form is left: a form
  // taken out only in part still shows some of the key (eight characters of
  // base64 are six bytes of it).
  constexpr std::size_t kShown = 8;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string context = c.before + " " + c.after;
    const std::string redacted = ar::redact_credentials(c.before + c.form + c.after, secrets);
    EXPECT_NE(redacted.find("<redacted>"), std::string::npos) << redacted;
    EXPECT_EQ(redacted.find(c.form), std::string::npos) << redacted;
    for (const std::string& form : secrets) {
      EXPECT_EQ(redacted.find(form), std::string::npos) << form << " left in " << redacted;
    }
    for (std::size_t at = 0; at + kShown <= c.form.size(); ++at) {
      const std::string shown = c.form.substr(at, kShown);
      if (context.find(shown) != std::string::npos) continue;
      EXPECT_EQ(redacted.find(shown), std::string::npos) << shown << " left in " << redacted;
    }
  }
  Json value = Json{{key, Json::array({key, "keep"})}, {"plain", "text " + key}};
  ar::redact_credentials(value, secrets);
  EXPECT_EQ(value, (Json{{key, Json::array({"<redacted>", "keep"})}, {"plain", "text <redacted>"}}));
}

// The key as the common encoders and printers leave it: percent-encoded with
// some reserved characters raw, hex, and base64 wrapped over lines.
TEST(Credentials, EncodingsThatLeaveCharactersRawOrWrapLinesAreTakenOut) {
  const std::string key = "sk/ab+cd|EFgh=XY:Z@w0123456789";
  const std::vector<std::string> secrets = ar::credential_forms(key);
  std::string wrapped;
  const std::string basic = quarn_optimizer_platform::digest::base64_encode("user:" + key + key + key);
  for (std::size_t at = 0; at < basic.size(); at += 76) {
    if (at > 0) wrapped += "\n";
    wrapped += basic.substr(at, 76);
  }
  std::string escaped = wrapped;
  for (std::size_t at = escaped.find('\n'); at != std::string::npos; at = escaped.find('\n', at)) {
    escaped.replace(at, 1, "\\n");
  }
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case kCases[] = {
      {"quote() leaves \"/\" raw", "token=sk/ab%2Bcd%7CEFgh%3DXY%3AZ%40w0123456789&x=1", "token=<redacted>&x=1"},
      {"encodeURI leaves \"/+=:@\" raw", "token=sk/ab+cd%7CEFgh=XY:Z@w0123456789&x=1", "token=<redacted>&x=1"},
      {"encodeURIComponent", "token=sk%2Fab%2Bcd%7CEFgh%3DXY%3AZ%40w0123456789 x", "token=<redacted> x"},
      {"a raw run around the key is kept", "see:https://h/?q=sk%2Fab%2Bcd%7CEFgh%3DXY%3AZ%40w0123456789#top",
       "see:https://h/?q=<redacted>#top"},
      {"lower-case hex", "0x736b2f61622b63647c454667683d58593a5a407730313233343536373839;", "0x<redacted>;"},
      {"upper-case hex", "0x736B2F61622B63647C454667683D58593A5A407730313233343536373839;", "0x<redacted>;"},
      {"base64 wrapped at 76 columns", "Authorization: Basic " + wrapped + "\nnext", ""},
      {"base64 wrapped, as JSON text escapes it", "\"Basic " + escaped + "\"", ""},
      {"base64 wrapped with CR LF", "Basic " + basic.substr(0, 76) + "\r\n" + basic.substr(76), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string redacted = ar::redact_credentials(c.text, secrets);
    if (!c.expected.empty()) {
      EXPECT_EQ(redacted, c.expected);
    }
    EXPECT_NE(redacted.find("<redacted>"), std::string::npos) << redacted;
    // Neither the end of a line nor the start of the next keeps a run of
    // the key's encoding.
    for (const std::string& part : {std::string("7CEFgh"), std::string("622b63647c454667683d58"), basic.substr(50, 20),
                                    basic.substr(77, 7)}) {
      EXPECT_EQ(redacted.find(part), std::string::npos) << part << " in " << redacted;
    }
  }
}

// The key printed plainly with blanks or separators in it: wrapped onto an
// indented line, split by a space, and hex as the dump tools print it. Each
// is taken out whole, the dump's text column with it; a text that merely
// looks like one of these forms, or holds only a part of the key, is left.
TEST(Credentials, AKeyPrintedWithBlanksOrAsAHexDumpIsTakenOut) {
  const std::string key = "sk-proj-Qx7vN2bLk9ZtR4mW8pYc1sHd6gFj3uEa0oIi";
  const std::vector<std::string> secrets = ar::credential_forms(key);
  std::string hex;
  for (const char c : key) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  const auto dump = [&key](bool xxd) {
    std::string out;
    for (std::size_t at = 0; at < key.size(); at += 16) {
      const std::string chunk = key.substr(at, 16);
      std::string groups;
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (xxd && i > 0 && i % 2 == 0) groups += ' ';
        if (!xxd) groups += ' ';
        groups += fmt::format("{:02x}", static_cast<unsigned char>(chunk[i]));
      }
      out += xxd ? fmt::format("{:08x}: {:<39}  {}\n", at, groups, chunk) : groups + "\n";
    }
    return out;
  };
  std::string colons;
  for (std::size_t at = 0; at < hex.size(); at += 2) colons += (at > 0 ? ":" : "") + hex.substr(at, 2);
  std::string upper_colons = colons;
  for (char& c : upper_colons) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string json_escaped = dump(true);
  for (std::size_t at = json_escaped.find('\n'); at != std::string::npos; at = json_escaped.find('\n', at)) {
    json_escaped.replace(at, 1, "\\n");
  }
  struct Case {
    const char* name;
    std::string text;
    bool taken_out;
  };
  const Case kCases[] = {
      {"wrapped onto an indented line", "key: |\n  " + key.substr(0, 20) + "\n    " + key.substr(20) + "\nnext: 1", true},
      {"split by a space", "the key " + key.substr(0, 23) + " " + key.substr(23) + " end", true},
      {"split by tabs and JSON line breaks", key.substr(0, 10) + "\t" + key.substr(10, 10) + "\\n  " + key.substr(20), true},
      {"xxd", "$ xxd key\n" + dump(true) + "$ ", true},
      {"xxd within a line", "see " + dump(true), true},
      {"xxd as JSON text escapes it", "\"" + json_escaped + "\"", true},
      {"od -An -tx1", "$ od -An -tx1 key\n" + dump(false) + "$ ", true},
      {"colon pairs", "fingerprint " + colons + " end", true},
      {"upper-case colon pairs", "fp " + upper_colons + ".", true},
      {"a dump of another text", "00000000: 736b 2d70 726f 6a2d 6162 6364 6566 6768  sk-proj-abcdefgh\n", false},
      {"words spaced like the key's start", "sk - proj - Qx7 and so on", false},
      {"half of the key spaced", key.substr(0, 11) + " " + key.substr(11, 11), false},
      {"hex pairs of a part", colons.substr(0, 60), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string redacted = ar::redact_credentials(c.text, secrets);
    if (!c.taken_out) {
      EXPECT_EQ(redacted, c.text);
      continue;
    }
    EXPECT_NE(redacted.find("<redacted>"), std::string::npos) << redacted;
    // No run of 8 characters of the key, its hex, or a line's text column
    // is left.
    for (const std::string& whole : {key, hex}) {
      for (std::size_t at = 0; at + 8 <= whole.size(); at += 4) {
        EXPECT_EQ(redacted.find(whole.substr(at, 8)), std::string::npos)
            << whole.substr(at, 8) << " left in " << redacted;
      }
    }
  }
}

// Redacting a stream costs what its bytes do, however finely it is cut.
TEST(Credentials, AStreamOfManyDeltasIsRedactedInTimeLinearInItsBytes) {
  const std::string key = "sk-proj-0123456789";
  const std::vector<std::string> secrets = ar::credential_forms(key);
  // 1 MiB, the key once in every 59-byte line, cut into 10,000 deltas.
  const std::string line = "the agent printed " + key + " on this line, again..\n";
  ASSERT_EQ(line.size(), 59u);
  std::string whole;
  while (whole.size() < (1u << 20)) whole += line;
  const std::size_t step = whole.size() / 10000 + 1;
  std::vector<Json> messages;
  for (std::size_t at = 0; at < whole.size(); at += step) {
    messages.push_back(Json{{"method", "item/agentMessage/delta"},
                            {"params", Json{{"itemId", "m"}, {"delta", whole.substr(at, step)}}}});
  }
  ASSERT_LE(messages.size(), 10000u);
  const auto timed = [](const auto& redact) {
    const auto started = std::chrono::steady_clock::now();
    redact();
    return std::chrono::steady_clock::now() - started;
  };
  const auto whole_took = timed([&] { (void)ar::redact_credentials(whole, secrets); });
  const auto took = timed([&] { ar::redact_stream_deltas(messages, secrets); });
  std::string joined;
  for (const Json& message : messages) joined += message["params"]["delta"].get<std::string>();
  EXPECT_EQ(joined.find("0123456789"), std::string::npos);
  EXPECT_EQ(joined.find("<redacted> on this line"), 18u);
  // A generous bound: five times the cost of the same text redacted whole,
  // and 50 ms besides. Passing every span for every delta took over twice
  // the bound in an optimized build, and far more under a sanitizer.
  const auto bound = 5 * whole_took + std::chrono::milliseconds(50);
  EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms streamed, "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(whole_took).count()
                         << " ms whole";
}

TEST(Credentials, AKeyCutAcrossTheDeltasOfOneStreamIsTakenOutOfEach) {
  const std::vector<std::string> secrets = ar::credential_forms("sk-proj-0123456789");
  const auto delta = [](const char* item, const char* text) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "item/agentMessage/delta"},
                {"params", Json{{"itemId", item}, {"delta", text}}}};
  };
  std::vector<Json> messages = {delta("a", "the key is sk-pro"), delta("b", "unrelated 0123"),
                                delta("a", "j-01234"),          delta("a", "56789 as printed"),
                                delta("b", "456789")};
  ar::redact_stream_deltas(messages, secrets);
  std::vector<std::string> texts;
  for (const Json& message : messages) texts.push_back(message["params"]["delta"].get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"the key is <redacted>", "unrelated 0123", "<redacted>",
                                             "<redacted> as printed", "456789"}));
}

TEST(FailureTexts, AreRedactedAndHeldTo64KiB) {
  const std::vector<std::string> secrets = {"sk-long-secret", "sk-long"};
  auto small = ar::redact_failure(OptimizerError::proposer("stderr_tail=sk-long-secret sk-long"), secrets);
  EXPECT_EQ(small.to_string(), "proposer error: stderr_tail=<redacted> <redacted>");
  const std::string tail(5u << 20, 'x');
  auto large = ar::redact_failure(OptimizerError::proposer("turn failed; stderr_tail=" + tail + "end"), secrets);
  EXPECT_LE(large.to_string().size(), ar::kMaxStoredFailureBytes + 100);
  EXPECT_EQ(large.to_string().rfind("proposer error: turn failed; stderr_tail=", 0), 0u);
  EXPECT_EQ(large.to_string().substr(large.to_string().size() - 3), "end");
}

TEST_F(LocalTurn, AFailureTailPastTheStoredBoundIsKeptWholeInTheWorkspace) {
  // 12 stderr lines of 8 KiB, each with the key; the agent then falls silent.
  ar::CodexTurnRequest stalled = request({"--stderr-flood-kib", "96", "--mode", "stall"});
  stalled.message_stall_timeout = 1s;
  auto result = ar::run_turn(std::move(stalled), services());
  ASSERT_FALSE(result.ok());
  const std::string stored = result.error().to_string();
  EXPECT_LE(stored.size(), ar::kMaxStoredFailureBytes);
  EXPECT_EQ(stored.find("sk-test-key"), std::string::npos);
  EXPECT_NE(stored.find(".agent_artifacts/turn_failure.txt"), std::string::npos) << stored.substr(0, 200);

  const std::string kept = quarn_test::read_file(workspace / ".agent_artifacts" / "turn_failure.txt");
  EXPECT_EQ(kept.rfind("proposer error: codex app-server", 0), 0u) << kept.substr(0, 200);
  EXPECT_EQ(kept.find("sk-test-key"), std::string::npos);
  for (int index = 0; index < 12; ++index) {
    EXPECT_NE(kept.find(fmt::format("flood {} OPENAI_API_KEY=<redacted> ", index)), std::string::npos)
        << index;
  }
}

TEST_F(LocalTurn, AgentWithoutManifestStillCompletesItsTurn) {
  ASSERT_OK_AND_ASSIGN(auto done, ar::run_turn(request({"--mode", "no-manifest", "--usage", "params"}), services()));
  EXPECT_FALSE(fs::exists(workspace / "proposal" / "manifest.json"));
  // Without per-call reports the terminal notification's usage counts.
  EXPECT_EQ(write_compact(*done.usage),
            R"({"completion_tokens":6,"cost_usd":0.25,"prompt_tokens":12,"total_tokens":18})");
}

TEST_F(LocalTurn, TurnParamsThatBindAThreadAreRefusedBeforeTurnStart) {
  for (const Json& params : {Json{{"threadId", "mine"}}, Json::array()}) {
    fs::remove(record);
    auto turn = request();
    turn.turn_start_params = params;
    auto result = ar::run_turn(std::move(turn), services());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(),
              params.is_object()
                  ? "proposer error: codex turn/start params must not set threadId before platform runtime binding"
                  : "proposer error: codex turn/start params must be an object; got []");
    EXPECT_EQ(methods(received_by_agent()),
              (std::vector<std::string>{"initialize", "initialized", "thread/start"}));
    EXPECT_FALSE(process_alive(agent_pid()));
    EXPECT_FALSE(fs::exists(workspace / ".codex_api_key_home"));
  }
}

TEST_F(LocalTurn, HungAgentIsKilledAtTheHardDeadline) {
  ManualClock watchdog_clock;
  auto turn_services = services();
  turn_services.watchdog_clock = &watchdog_clock;
  auto turn = request({"--mode", "hang"});
  turn.turn_timeout = 7s;  // hard deadline 307 s: acted on at the next 5-second step, 310 s
  auto result = ar::run_turn(std::move(turn), turn_services);
  ASSERT_FALSE(result.ok());
  // The watchdog may fire before the agent got to record itself.
  std::smatch found;
  const std::string text = result.error().to_string();
  ASSERT_TRUE(std::regex_search(text, found, std::regex("child \\(pid ([0-9]+)\\)")));
  const int pid = std::stoi(found[1]);
  EXPECT_EQ(result.error().to_string(),
            "proposer error: " + ar::hard_deadline_message("gpt-test", 307s, pid));
  EXPECT_NE(result.error().to_string().find("exceeded the hard deadline of 307s; the app-server child (pid " +
                                            std::to_string(pid) + ") was SIGKILLed"),
            std::string::npos);
  ASSERT_EQ(stderr_lines.size(), 1u);
  EXPECT_EQ(stderr_lines[0], "[codex.turn] HARD DEADLINE model=gpt-test pid=" + std::to_string(pid) +
                                 " exceeded 307s; sending SIGKILL to unblock the wedged codex turn (in-doubt)\n");
  EXPECT_EQ(watchdog_clock.steady_now().time_since_epoch(), 310s);
  EXPECT_FALSE(process_alive(pid));
}

// An interrupt from another thread ends a turn held at its model call as
// the hard deadline does, and the turn hands on what it reported spending;
// one asked before the turn began ends it at its start.
TEST_F(LocalTurn, AnInterruptEndsTheTurnInFlightWithItsSpend) {
  for (const bool before_start : {false, true}) {
    SCOPED_TRACE(before_start ? "asked before the turn" : "asked while held");
    const fs::path release = scratch.path() / (before_start ? "early.release" : "held.release");
    const fs::path held = fs::path(release.string() + ".held");
    auto interrupt = std::make_shared<quarn_optimizer_platform::interrupt::StepInterrupt>();
    if (before_start) interrupt->interrupt("cancelled before the turn");
    ar::TurnUsageReport spent;
    auto turn = request({"--hold-until", release.string()});
    turn.interrupt = interrupt;
    turn.failed_turn_usage = &spent;
    std::thread asker([&] {
      if (before_start) return;
      // The turn is held once the agent has said so (its reports sent).
      quarn_test::eventually([&] { return fs::exists(held); },
                             "the agent to say its turn is held");
      interrupt->interrupt("cancelled");
    });
    auto result = ar::run_turn(std::move(turn), services());
    asker.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), quarn_optimizer_platform::ErrorKind::Cancelled)
        << result.error().to_string();
    if (!before_start) {
      ASSERT_TRUE(spent.usage.has_value());
      // The three calls the agent reported before it was held, whole.
      EXPECT_EQ(*spent.usage, Json::parse(R"({"cached_prompt_tokens":7,"completion_tokens":21,)"
                                          R"("prompt_tokens":60,"total_tokens":81})"))
          << quarn_optimizer_platform::json::write_compact(*spent.usage);
      const int pid = std::stoi(quarn_test::read_file(held));
      EXPECT_FALSE(process_alive(pid));
    }
    EXPECT_FALSE(fs::exists(workspace / ".codex_api_key_home"));
    // An interrupt asked once the turn is over touches nothing.
    interrupt->interrupt("late");
  }
}

TEST_F(LocalTurn, AGrandchildInTheAgentsGroupEndsWithIt) {
  const fs::path grandchild = scratch.path() / "grandchild.pid";
  ASSERT_OK(ar::run_turn(request({"--mode", "grandchild", "--grandchild-pid", grandchild.string()}), services()));
  const int pid = std::stoi(quarn_test::read_file(grandchild));
  // The killed grandchild is reaped by init, in its own time.
  quarn_test::eventually([&] { return !process_alive(pid); }, "the killed grandchild to go");
}

// A helper the agent starts in a session of its own leaves the agent's
// group, yet it ends with the turn: it never writes after the cleanup.
TEST_F(LocalTurn, AHelperInASessionOfItsOwnEndsWithTheTurn) {
  const fs::path pid_file = scratch.path() / "writer.pid";
  ASSERT_OK(ar::run_turn(request({"--detach-writer", pid_file.string()}), services()));
  const int pid = std::stoi(quarn_test::read_file(pid_file));
  // The killed helper is reaped by init, in its own time.
  quarn_test::eventually([&] { return !process_alive(pid); }, "the killed helper to go");
  // Told to write now, a helper still alive writes at once: whichever of
  // its end and its write comes first decides.
  std::ofstream(pid_file.string() + ".go") << "go";
  quarn_test::eventually(
      [&] { return !process_alive(pid) || fs::exists(workspace / "late.txt"); },
      "the helper to end or write");
  EXPECT_FALSE(fs::exists(workspace / "late.txt"));
  if (process_alive(pid)) ::kill(pid, SIGKILL);
}

// A helper that clears its environment (so it carries no mark of the
// launch) and works in the turn's workspace, in a session of its own, ends
// with the turn all the same.
TEST_F(LocalTurn, AHelperThatClearsItsEnvironmentEndsWithTheTurnByWhereItWorks) {
  const fs::path pid_file = scratch.path() / "helper.pid";
  ASSERT_OK(ar::run_turn(request({"--env-cleared-helper", pid_file.string()}), services()));
  const int pid = std::stoi(quarn_test::read_file(pid_file));
  EXPECT_TRUE(quarn_test::ends_by_itself(pid, "the helper without the launch's mark to end"));
}

// The folders a launch's sweep looks in: its own, never the root nor one
// that holds this process's working directory (the host's processes work
// there), and a process is found by a working directory at or beneath one
// of them by whole components, whatever its environment.
TEST(LaunchSweep, FindsProcessesByTheTurnsOwnFoldersOnly) {
  quarn_test::ScratchDir scratch;
  const fs::path turn = fs::canonical(scratch.path()) / "ws";
  fs::create_directories(turn / "deep" / "er");
  fs::create_directories(scratch.path() / "ws-sibling");
  const fs::path own = fs::canonical(fs::current_path());
  EXPECT_EQ(ar::turn_sweep_directories({turn, turn / "deep" / ".." / "deep", "/", own,
                                        own.parent_path(), fs::path()}),
            (std::vector<fs::path>{turn, turn / "deep"}));

  struct Case {
    const char* name;
    fs::path works_in;
    bool ended;
  };
  const Case kCases[] = {
      {"in the workspace", turn, true},
      {"beneath it", turn / "deep" / "er", true},
      {"in a folder named like it", scratch.path() / "ws-sibling", false},
      {"in its parent", scratch.path(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    quarn_optimizer_platform::process::SpawnOptions options;
    options.argv = {"sleep", "30"};
    options.environment.inherit = false;
    options.environment.set = {{"PATH", "/usr/bin:/bin"}};
    options.working_directory = c.works_in.string();
    ASSERT_OK_AND_ASSIGN(auto child,
                         quarn_optimizer_platform::process::real_launcher().spawn(options));
    // A process killed may still be seen by the next round before it has
    // gone: at least once.
    const std::size_t signalled = ar::end_marked_processes("", 0, ar::turn_sweep_directories({turn}));
    if (c.ended) {
      EXPECT_GE(signalled, 1u);
    } else {
      EXPECT_EQ(signalled, 0u);
      EXPECT_FALSE(child->try_wait().has_value());
      child->send_signal(SIGKILL);
    }
    EXPECT_TRUE(child->wait_for(quarn_test::kEventBound).has_value());
  }
}

// Another launch's processes are left alone: only the mark of the launch
// being ended is swept. The sweep reads every process of the machine, so the
// marks are this test process's own: a copy of the test running beside (in
// another checkout) neither counts nor ends them.
TEST(LaunchSweep, EndsOnlyTheProcessesCarryingTheMark) {
  const std::string mark = std::string(ar::kAgentLaunchMarkName) + "=";
  const std::string own = std::to_string(::getpid());
  quarn_optimizer_platform::process::SpawnOptions options;
  options.argv = {"sleep", "30"};
  options.environment.set = {{std::string(ar::kAgentLaunchMarkName), "other-launch-" + own}};
  ASSERT_OK_AND_ASSIGN(auto other, quarn_optimizer_platform::process::real_launcher().spawn(options));
  EXPECT_EQ(ar::end_marked_processes(mark + "this-launch-" + own), 0u);
  EXPECT_FALSE(other->try_wait().has_value());
  EXPECT_EQ(ar::end_marked_processes(mark + "other-launch-" + own), 1u);
  EXPECT_TRUE(other->wait_for(5s).has_value());
}

TEST_F(LocalTurn, ChatgptLaunchDropsTheApiKeyAndWritesRefreshedCredentialsBack) {
  const fs::path login = scratch.path() / "login";
  fs::create_directories(login);
  const std::string auth =
      R"({"tokens":{"access_token":"a","id_token":"i","refresh_token":"r","account_id":"c"}})";
  quarn_test::write_file(login / "auth.json", auth);
  auto turn = request();
  turn.proposer_config.auth_mode = "chatgpt";
  turn.proposer_config.codex_home = login.string();
  turn.proposer_config.model = "gpt-5.4";
  ASSERT_OK(ar::run_turn(std::move(turn), services()));
  const auto start = read_json_lines(record).at(0)["value"];
  EXPECT_FALSE(start["has_OPENAI_API_KEY"].get<bool>());
  EXPECT_EQ(start["CODEX_HOME"], (fs::canonical(workspace) / ".codex_home").string());
  EXPECT_EQ(quarn_test::read_file(login / "auth.json"), auth);
  EXPECT_EQ(file_mode(login / "auth.json"), 0600);
  EXPECT_FALSE(fs::exists(workspace / ".codex_home"));
}

// ---- Native executable lookup ----

class NativeLookup : public LocalTurn {
 protected:
  // A launcher package: bin/codex.js starts the fake agent; the native
  // executable lies at `native_at` below the package.
  fs::path make_package(const std::string& name, const fs::path& native_at) {
    const fs::path package = scratch.path() / name;
    fs::create_directories(package / "bin");
    write_script(package / "bin" / "codex.js");
    fs::create_directories((package / native_at).parent_path());
    quarn_test::write_file(package / native_at, "native");
    return package;
  }
  void write_script(const fs::path& path) {
    quarn_test::write_file(path, "#!/bin/sh\nexec " + python() + " " + fake("fake_app_server.py") + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
  }
  // Starts, checks the helper directory, terminates.
  void expect_links_to(std::vector<std::string> command, const fs::path& native, ar::EnvMap extra = {}) {
    auto config = agent_config(std::move(command));
    config.command.push_back("--record");
    config.command.push_back(record.string());
    ASSERT_OK_AND_ASSIGN(auto client, ar::CodexAppServerClient::start(config, workspace, "m", services(extra)));
    const fs::path arg0 = fs::canonical(workspace) / ".codex_api_key_home" / "tmp" / "arg0";
    std::vector<fs::path> helpers(fs::directory_iterator(arg0), fs::directory_iterator{});
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_TRUE(std::regex_match(helpers[0].filename().string(), std::regex("codex-arg0[0-9a-f]{32}")));
    EXPECT_TRUE(fs::is_regular_file(helpers[0] / ".lock"));
    for (const char* link : {"codex-execve-wrapper", "apply_patch", "applypatch"}) {
      EXPECT_EQ(fs::read_symlink(helpers[0] / link), native) << link;
    }
    ASSERT_OK(ar::initialize_client(client, "n", "t", "v", 20s, 20s));
    const std::string path = read_json_lines(record).at(0)["value"]["PATH"];
    const std::string base = extra.count("PATH") ? extra["PATH"] : "/usr/local/bin:/usr/bin:/bin";
    EXPECT_EQ(path, helpers[0].string() + ":" + base);
    ASSERT_OK(client.terminate());
    fs::remove(record);
  }
};

TEST_F(NativeLookup, LauncherPackageRootsInOrder) {
  const fs::path vendored = "vendor/x86_64-unknown-linux-musl/bin/codex";
  const fs::path packaged = "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  const fs::path own = make_package("pkg", vendored);
  const fs::path nested = make_package("nested", packaged);
  const fs::path managed = make_package("managed", vendored);
  const std::string launcher = (own / "bin" / "codex.js").string();
  expect_links_to({launcher, "app-server"}, own / vendored);
  expect_links_to({(nested / "bin" / "codex.js").string(), "app-server"}, nested / packaged);
  expect_links_to({launcher, "app-server"}, managed / vendored, {{"CODEX_MANAGED_PACKAGE_ROOT", managed.string()}});
  expect_links_to({launcher, "app-server"}, own / vendored, {{"CODEX_MANAGED_PACKAGE_ROOT", "  "}});
}

TEST_F(NativeLookup, BareCodexOnPathAndANativeCommand) {
  const fs::path vendored = "vendor/x86_64-unknown-linux-musl/bin/codex";
  const fs::path own = make_package("pkg", vendored);
  const fs::path bin = scratch.path() / "path-bin";
  fs::create_directories(bin);
  fs::create_symlink(own / "bin" / "codex.js", bin / "codex");
  expect_links_to({"codex", "app-server"}, own / vendored,
                  {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"}});
  // Without that entry the PATH check below still sees the usual dirs.
  const fs::path native_dir = scratch.path() / "native";
  fs::create_directories(native_dir);
  write_script(native_dir / "codex");
  expect_links_to({(native_dir / "codex").string(), "app-server"}, native_dir / "codex");
}

TEST_F(NativeLookup, OtherProgramsStartAsTheyAreAndAMissingNativeFails) {
  auto config = agent_config(fake_agent_command({"--record", record.string()}));
  config.service_tier = " FAST ";
  ASSERT_OK_AND_ASSIGN(auto client, ar::CodexAppServerClient::start(config, workspace, "m", services()));
  ASSERT_OK(ar::initialize_client(client, "n", "t", "v", 20s, 20s));
  const auto start = read_json_lines(record).at(0)["value"];
  EXPECT_EQ(start["PATH"], "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(start["argv"], (Json{"app-server", "--record", record.string(), "-c", "service_tier=\"fast\"", "-c",
                                 "features.fast_mode=true"}));
  EXPECT_FALSE(fs::exists(fs::canonical(workspace) / ".codex_api_key_home" / "tmp"));
  ASSERT_OK(client.terminate());

  const fs::path lone = scratch.path() / "lone" / "bin";
  fs::create_directories(lone);
  write_script(lone / "codex.js");
  auto missing = ar::CodexAppServerClient::start(agent_config({(lone / "codex.js").string(), "app-server"}),
                                                 workspace, "m", services());
  EXPECT_EQ(outcome(missing), "proposer error: could not resolve native Codex binary for app-server command [\"" +
                                  (lone / "codex.js").string() +
                                  "\", \"app-server\"]; unified exec tools require codex arg0 helpers");
  // The home generated for the failed start held the key; it is gone.
  EXPECT_FALSE(fs::exists(workspace / ".codex_api_key_home"));
  auto no_path = test_env(scratch.path());
  no_path.erase("PATH");
  auto bare = ar::CodexAppServerClient::start(agent_config({"codex", "app-server"}), workspace, "m",
                                              services_with(no_path));
  EXPECT_EQ(outcome(bare), "proposer error: could not resolve native Codex binary for app-server command "
                           "[\"codex\", \"app-server\"]; unified exec tools require codex arg0 helpers");
}

}  // namespace
}  // namespace agent_runtime_test

// Only a death the host did not cause is a passing failure of the turn: a
// kill from elsewhere (the OOM killer), not an exit of the agent's own nor
// the host's own kill.
TEST(AgentDeath, OnlyASignalFromElsewhereCountsAsTheAgentKilled) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool killed_elsewhere;
    bool killed_by_host;
    std::optional<int> signal;
  };
  const Case kCases[] = {
      {"killed from elsewhere", {"sleep", "30"}, true, false, SIGKILL},
      {"exited on its own", {"sh", "-c", "exit 3"}, false, false, std::nullopt},
      {"killed by the host", {"sleep", "30"}, false, true, std::nullopt},
      {"still running", {"sleep", "30"}, false, false, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    quarn_optimizer_platform::process::SpawnOptions options;
    options.argv = c.argv;
    ASSERT_OK_AND_ASSIGN(auto spawned, quarn_optimizer_platform::process::real_launcher().spawn(options));
    ar::AppServerChild child(std::move(spawned));
    if (c.killed_elsewhere) ::kill(child.pid(), SIGKILL);
    if (c.killed_by_host) child.kill_group_if_unreaped();
    // A clock standing still: the wait for an exit to show is bounded by
    // its count of polls alone.
    quarn_test::RecordingClock still;
    const bool lives = !c.killed_elsewhere && !c.killed_by_host && c.argv[0] == "sleep";
    EXPECT_EQ(child.foreign_death_signal(std::chrono::seconds(2),
                                         lives ? static_cast<const quarn_optimizer_platform::system::Clock&>(still)
                                               : quarn_optimizer_platform::system::real_clock()),
              c.signal);
    if (lives) {
      EXPECT_EQ(still.pauses.size(), 201u);
    }
    child.kill_and_reap(std::chrono::seconds(5), quarn_optimizer_platform::system::real_clock());
  }
}
