/*
 * Tests the Daytona substrate at three levels. The helper tests check quoting, request bodies and
 * status phrases as plain values. The DaytonaAppServerClient tests feed scripted log polls through
 * a fake toolbox and a manual clock, and check how messages are cut out of the log and how waiting
 * ends. The DaytonaTurn tests run whole turns over HTTP against a fake API process whose sandbox
 * is a local directory, then compare the receipt, the files on both sides and the fake's own
 * state. Much of that last group is about cleanup: after a failure at any tested step, the staging
 * copy and any created sandbox must be gone.
 */
#include "platform/agent_runtime/daytona.hpp"

#include <signal.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "agent_runtime_fixture.hpp"
#include "platform/base/http.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"

namespace agent_runtime_test {
namespace {

using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::system::ManualClock;
using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::write_file;
using namespace std::chrono_literals;
namespace config = quarn_optimizer_platform::config;
namespace http = quarn_optimizer_platform::http;

TEST(DaytonaHelpers, QuotingJoiningAndEncoding) {
  // A single quote cannot be escaped inside single quotes, so the quoted part is closed, an
  // escaped quote is added and the quoting opens again: don't becomes 'don'\''t'. Text without
  // special characters, such as the path below, stays bare.
  EXPECT_EQ(ar::shell_quote("don't"), "'don'\\''t'");
  EXPECT_EQ(ar::shell_quote("/a/b_c.d"), "/a/b_c.d");
  EXPECT_EQ(ar::shell_quote(""), "");
  EXPECT_EQ(ar::shell_join({"a b", "c"}), "'a b' c");
  // Empty and "." segments are dropped in the join, and a root of "/" does not lead to a double
  // slash.
  EXPECT_EQ(ar::remote_join("/work/", "a//b/./c"), "/work/a/b/c");
  EXPECT_EQ(ar::remote_join("/", "name"), "/name");
  // The slash is encoded too, so the value stays one path segment when it is put into a URL.
  EXPECT_EQ(ar::url_fragment("a/b c"), "a%2Fb%20c");
  // Both spellings of the field are present here. The camelCase one wins even though it is null,
  // so "x" must not show through.
  ASSERT_OK_AND_ASSIGN(auto sandbox, ar::DaytonaSandbox::from_value(
                                         Json::parse(R"({"id":"s","errorReason":null,"error_reason":"x"})")));
  EXPECT_FALSE(sandbox.error_reason.has_value());
  // The sandbox value carries its env; the error names the field alone.
  EXPECT_EQ(outcome(ar::DaytonaSandbox::from_value(
                Json::parse(R"({"id":5,"env":{"OPENAI_API_KEY":"sk-sandbox-secret"}})"))),
            "proposer error: daytona sandbox response missing id");
  EXPECT_EQ(outcome(ar::header_map({{"Bad Name", "v"}})),
            "proposer error: invalid Daytona header name \"Bad Name\": invalid HTTP header name");
}

TEST(DaytonaHelpers, CreationBodyBySource) {
  config::ProposerDaytonaConfig daytona;
  // The image is trimmed and becomes the FROM line of a generated Dockerfile. A dockerfile_content
  // of blanks counts as not set; otherwise it would take the place of the image.
  daytona.image = "  python:3 ";
  daytona.dockerfile_content = "  ";
  ar::AgentRuntimeServices services;
  services.http = std::make_shared<http::CurlTransport>();
  ASSERT_OK_AND_ASSIGN(auto control, ar::DaytonaControlClient::create(daytona, "key", services));
  const Json body = control.creation_body("Run_1", "n", {{"A", "1"}});
  // The body is compared as one string with its keys in sorted order. An unset target is sent as
  // an explicit null, not left out.
  EXPECT_EQ(write_compact(body),
            R"({"autoStopInterval":30,"buildInfo":{"dockerfileContent":"FROM python:3\n"},"env":{"A":"1"},)"
            R"("labels":{"quarn.run_id":"Run_1","quarn.runtime":"optimizer-proposer","quarn.substrate":"daytona"},)"
            R"("name":"n","public":true,"target":null})");
  // With the image gone, the snapshot is the source, and buildInfo must disappear from the body
  // instead of being sent empty.
  daytona.image.reset();
  daytona.snapshot = "snap";
  daytona.target = "eu";
  ASSERT_OK_AND_ASSIGN(auto snapshot, ar::DaytonaControlClient::create(daytona, "key", services));
  const Json other = snapshot.creation_body("r", "n", {});
  EXPECT_EQ(other["snapshot"], "snap");
  EXPECT_FALSE(other.contains("buildInfo"));
  EXPECT_EQ(other["target"], "eu");
}

TEST(DaytonaHelpers, BootstrapCommandKeepsTheKeyOut) {
  auto proposer = agent_config({});
  ar::ProposerCodexLaunch launch;
  launch.workspace_relative_codex_home = ".codex_api_key_home";
  // The key goes in with the child environment but must not come out, because the result is
  // written into the command text. CODEX_HOME is rebuilt as the remote workspace joined with the
  // relative home from the launch.
  ASSERT_OK_AND_ASSIGN(auto env, ar::remote_codex_env("/w s", launch, {{"OPENAI_API_KEY", "sk-secret"}}));
  EXPECT_EQ(env, (ar::EnvMap{{"CODEX_HOME", "/w s/.codex_api_key_home"}, {"QUARN_WORKSPACE", "/w s"}}));
  const std::string text = ar::bootstrap_command("/w s", proposer, env);
  // The path with a blank is quoted twice: once for cd inside the script, and again when the whole
  // script becomes one argument of bash -c. That is why '/w s' shows up as '\''/w s'\''. Just the
  // start and the end of the script are compared; the steps between them are left open.
  EXPECT_EQ(text.rfind("env 'CODEX_HOME=/w s/.codex_api_key_home' 'QUARN_WORKSPACE=/w s' bash -c 'cd '\\''/w s'\\'' && "
                       "command_name=codex; ", 0), 0u) << text;
  EXPECT_NE(text.find("&& exec codex app-server'"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  // A configured command is run directly with exec, without the command_name step of the default
  // one. Nothing in /w needs quoting, so the assignment stays bare.
  proposer.command = {"/opt/wrapper.sh", "serve"};
  EXPECT_EQ(ar::bootstrap_command("/w", proposer, {{"QUARN_WORKSPACE", "/w"}}),
            "env QUARN_WORKSPACE=/w bash -c 'cd /w && exec /opt/wrapper.sh serve'");
}

TEST(DaytonaHelpers, EveryStandardStatusHasItsPhrase) {
  struct Case { std::uint16_t status; const char* phrase; };
  // 299 and 599 lie inside their ranges but have no registered meaning, so they must give the
  // placeholder and not the phrase of a neighbour.
  const Case kCases[] = {{100, "Continue"},           {206, "Partial Content"},
                         {304, "Not Modified"},       {308, "Permanent Redirect"},
                         {408, "Request Timeout"},    {410, "Gone"},
                         {418, "I'm a teapot"},       {425, "Too Early"},
                         {431, "Request Header Fields Too Large"},
                         {451, "Unavailable For Legal Reasons"},
                         {501, "Not Implemented"},    {505, "HTTP Version Not Supported"},
                         {507, "Insufficient Storage"}, {511, "Network Authentication Required"},
                         {299, "<unknown status code>"}, {599, "<unknown status code>"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ar::daytona_reason_phrase(c.status), c.phrase);
  }
  // Every registered code of the 1xx..5xx ranges is named.
  std::size_t named = 0;
  // The table above samples some codes. Counting over the whole range also catches a phrase that
  // was dropped, or one that was added for an unregistered code.
  for (std::uint16_t status = 100; status < 600; ++status) {
    if (ar::daytona_reason_phrase(status) != "<unknown status code>") ++named;
  }
  EXPECT_EQ(named, 62u);
}

// A toolbox whose logs and command state the test scripts, poll by poll.
class ScriptedToolbox final : public http::HttpTransport {
 public:
  // Log requests take the next scripted text. Once the script runs dry, the last text is repeated,
  // as a finished log would be. Each text is the whole log so far and not just the new part, so
  // the client has to skip what it has already handled. Other GET requests are answered as the
  // command's state, and the remaining methods get an empty object.
  http::TransportResult send(const http::HttpRequest& request) const override {
    std::lock_guard lock(mutex);
    requests.push_back(request.method + " " + request.url);
    http::HttpResponse response;
    response.status_code = 200;
    if (request.url.find("/logs?follow=false") != std::string::npos) {
      if (!logs.empty()) {
        last_logs = logs.front();
        logs.pop_front();
      }
      response.body = last_logs;
    } else if (request.method == "GET") {
      // With exits_after_logs, the command counts as ended as soon as the last scripted text has
      // been taken. Without it, a set exit_code is reported from the first poll on.
      const bool ended = exit_code && (!exits_after_logs || logs.empty());
      response.body = ended ? R"({"exitCode":)" + std::to_string(*exit_code) + "}" : R"({"exitCode":null})";
    } else {
      response.body = "{}";
    }
    return response;
  }
  mutable std::mutex mutex;
  mutable std::deque<std::string> logs;
  mutable std::string last_logs;
  mutable std::vector<std::string> requests;
  std::optional<int> exit_code;
  // The command ends only once every scripted poll was answered.
  bool exits_after_logs = false;
};

// A client wired to a scripted toolbox and a clock that the test controls. The services hold a
// plain pointer to the clock member, so clock is declared before client and outlives it when the
// members are destroyed in reverse order. For the same reason an instance must not be copied or
// moved.
struct SessionClient {
  ManualClock clock;
  std::shared_ptr<ScriptedToolbox> toolbox = std::make_shared<ScriptedToolbox>();
  std::optional<ar::DaytonaAppServerClient> client;
  SessionClient() {
    ar::AgentRuntimeServices services;
    services.clock = &clock;
    client.emplace(ar::DaytonaToolboxClient("http://tb/", "sb", {}, toolbox), "sess", "cmd", 250ms, services);
  }
  // Gives the next message as compact JSON, or the error's text, so a test can compare either with
  // one string. The deadline is one second on the manual clock, not in real time.
  std::string next() {
    auto message = client->read_next(clock.steady_now() + 1s);
    return message.ok() ? write_compact(*message) : message.error().to_string();
  }
};

// These three-byte markers switch the log to standard output or standard error for the text that
// follows. The length is passed explicitly, so the string is built from exactly these bytes.
const std::string kOut("\x01\x01\x01", 3);
const std::string kErr("\x02\x02\x02", 3);

TEST(DaytonaAppServerClient, SplitsStreamsAndFramesAcrossPolls) {
  SessionClient session;
  // The first poll ends inside the message {"b", and the second repeats the log with that message
  // completed. The client must return {"a":1} just once and finish the cut message from the second
  // poll. The "x" before the first marker belongs to neither stream and is dropped.
  session.toolbox->logs = {"x" + kOut + "{\"a\":1}\n{\"b\"" + kErr + "warn one\nwarn two",
                           "x" + kOut + "{\"a\":1}\n{\"b\":2}\nplain text\n[1,2]\n" + kErr + "warn one\nwarn two\n"};
  EXPECT_EQ(session.next(), R"({"a":1})");
  EXPECT_EQ(session.next(), R"({"b":2})");
  EXPECT_EQ(session.client->received_messages().size(), 2u);
  // The plain line and the array went to the diagnostic tail, beside stderr.
  EXPECT_EQ(session.client->stderr_tail_suffix(), "; stderr_tail=warn onewarn twoplain text[1,2]");
}

TEST(DaytonaAppServerClient, ContentLengthFramesWaitForTheirWholeBody) {
  SessionClient session;
  const std::string body = R"({"id":1,"x":"ab"})";
  // The body is 17 bytes long and the first poll brings 10 of them, so the client has to poll
  // again before it parses.
  session.toolbox->logs = {"Content-Length: 17\r\n\r\n" + body.substr(0, 10), "Content-Length: 17\r\n\r\n" + body};
  EXPECT_EQ(session.next(), body);
  SessionClient bad;
  // The header name is matched in any letter case, and bare newlines end the header as well as
  // CRLF does. A length that is not a number is an error; it is not passed over as a stray line.
  bad.toolbox->logs = {"content-length: x1\n\n{}"};
  EXPECT_EQ(bad.next(),
            "proposer error: invalid daytona codex app-server Content-Length x1: invalid digit found in string");
}

// Everything the client reads from a log given in two polls, the first cut
// at `cut`: each message, then the error that ended the reading.
std::vector<std::string> read_split_log(const std::string& log, std::size_t cut) {
  SessionClient session;
  session.toolbox->exit_code = 0;
  // Without this the exit could be seen after the first, cut text, and the client might stop
  // before it had read the rest.
  session.toolbox->exits_after_logs = true;
  session.toolbox->logs = {log.substr(0, cut), log};
  std::vector<std::string> out;
  // Reading normally stops at an error. The bound keeps a client that handed out the same message
  // again and again from looping forever; the result would then differ from what the test expects.
  for (int guard = 0; guard < 32; ++guard) {
    auto message = session.client->read_next(session.clock.steady_now() + 1s);
    if (!message.ok()) {
      out.push_back("err:" + message.error().to_string());
      break;
    }
    out.push_back(write_compact(*message));
  }
  return out;
}

TEST(DaytonaAppServerClient, FramingIsTheSameWhereverAPollCutsTheLog) {
  // The two bytes of \xc3\xa9 form one character, so this body is 17 bytes but 16 characters long.
  // Content-Length counts bytes, and a client that counted characters would take the wrong amount.
  const std::string body = "{\"id\":9,\"t\":\"\xc3\xa9\"}";
  // Line messages and a length-framed one are mixed on purpose. The framed body has no newline
  // after it, so the stray line begins right behind its last byte. The empty line and the two
  // plain lines must give no message.
  const std::string out = "{\"id\":1,\"text\":\"caf\xc3\xa9 \xe2\x82\xac\"}\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                          "stray log line\n{\"id\":2}\n{\"id\":3}\n\n"
                          "warning: low disk\n{\"id\":4}\n"
                          "Content-Length: 2x\r\n\r\n{}";
  const std::string log = kOut + out + kErr + "boom\n";
  // The malformed length ends the reading with its own error, before the exit of the command is
  // reported.
  const std::vector<std::string> expected = {
      "{\"id\":1,\"text\":\"caf\xc3\xa9 \xe2\x82\xac\"}", body, R"({"id":2})", R"({"id":3})",
      R"({"id":4})",
      "err:proposer error: invalid daytona codex app-server Content-Length 2x: invalid digit found "
      "in string"};
  // The cuts cover both ends: at 0 the first poll is empty, and at log.size() both polls are the
  // same. In between they fall inside markers, headers and multi-byte characters, where a client
  // that decoded each poll on its own would go wrong.
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    EXPECT_EQ(read_split_log(log, cut), expected);
  }
  // Stray output lines and standard-error lines reach the tail whole. (How
  // the two streams interleave is not in the log, so each is cut alone.)
  const std::string ended =
      "err:proposer error: daytona codex app-server exited before next JSON-RPC message; exit_code=0; "
      "stderr_tail=";
  // Both logs hold no message, so the command's exit ends the reading and its error carries the
  // tail. The carriage return in the second log must not reach the tail.
  const std::pair<std::string, std::string> kTails[] = {
      {kOut + "stray log line\nanother stray\n" + kErr, "stray log line\\nanother stray"},
      {kOut + kErr + "boom \xc3\xa9one\r\nboom two\n", "boom \xc3\xa9one\\nboom two"}};
  for (const auto& [tail_log, tail] : kTails) {
    for (std::size_t cut = 0; cut <= tail_log.size(); ++cut) {
      SCOPED_TRACE("tail cut at byte " + std::to_string(cut));
      EXPECT_EQ(read_split_log(tail_log, cut), std::vector<std::string>{ended + tail});
    }
  }
}

TEST(DaytonaAppServerClient, EndedCommandAndTimeOut) {
  SessionClient ended;
  // The command has already ended when the client makes its first poll. The log must still be read
  // before the exit is reported, or the tail would lack the lines that explain it.
  ended.toolbox->exit_code = 1;
  ended.toolbox->logs = {kOut + kErr + "boom\nagain\n"};
  EXPECT_EQ(ended.next(),
            "proposer error: daytona codex app-server exited before next JSON-RPC message; exit_code=1; "
            "stderr_tail=boom\\nagain");
  SessionClient silent;
  EXPECT_EQ(silent.next(), "proposer error: timed out waiting for daytona codex app-server message; stderr_tail=");
  // The limits are 600 seconds for the whole wait and 120 seconds without progress. No message
  // ever arrives, so the shorter one ends the wait, and the error names it together with the
  // request.
  auto stalled = silent.client->wait_for_response(1, 600s, 120s);
  EXPECT_EQ(outcome(stalled), "proposer error: daytona codex app-server stalled: no JSON-RPC progress for 120s "
                              "while waiting for response to request 1");
}

TEST(DaytonaAppServerClient, TurnWaitRules) {
  SessionClient session;
  // The wait is for turn "t". The first two messages complete other turns, one of them with a
  // numeric id, and must be passed over. The third names "t" but has its status beside turnId and
  // does not end the wait. The fourth does, because its turn object carries the status "failed",
  // although its method is not turn/completed.
  session.toolbox->logs = {kOut +
                           R"({"method":"turn/completed","params":{"turn":{"id":7}}})" "\n"
                           R"({"method":"turn/completed","params":{"turnId":"other"}})" "\n"
                           R"({"method":"item/updated","params":{"turnId":"t","status":"interrupted"}})" "\n"
                           R"({"method":"item/updated","params":{"turn":{"id":"t","status":"failed"}}})" "\n"};
  auto turn = session.client->wait_for_turn("thread-1", "t", 60s, 30s);
  ASSERT_OK(turn);
  EXPECT_EQ((*turn)["params"]["turn"]["status"], "failed");
  // A threadId already in the parameters is replaced, so a turn starts on the thread it is given.
  ASSERT_OK_AND_ASSIGN(auto params, ar::daytona_turn_start_params_with_thread_id(Json{{"threadId", "old"}}, "new"));
  EXPECT_EQ(params["threadId"], "new");
}

// ---- The substrate against the fake API ----

class DaytonaTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    home = scratch.path() / "home";
    workspace = scratch.path() / "ws";
    remote = scratch.path() / "sandbox" / "workspace";
    record = scratch.path() / "record.jsonl";
    fs::create_directories(home);
    fs::create_directories(workspace / "notes");
    // Just the parent of the remote workspace is created here; the workspace itself has to come
    // from the upload.
    fs::create_directories(scratch.path() / "sandbox");
    write_file(workspace / "notes" / "n.txt", "note");
    // The local run id file is wrong on purpose. It shows later whether the new id went into the
    // staged copy or over the user's own file.
    write_file(workspace / ".quarn_optimizer_run_id", "stale\n");
  }
  void TearDown() override {
    // A test that failed before its fake started has no child process to end.
    if (fake.child) fake.child->terminate(2s, 2s);
  }
  // Returns nothing because the ASSERT macros can be used only in void functions. It must run
  // before request(), which builds the API address from the fake's port.
  void start_fake(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {python(), agent_runtime_test::fake("fake_daytona.py"), "--root",
                                     (scratch.path() / "sandbox").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ASSERT_OK_AND_ASSIGN(fake, start_port_fake(argv));
  }
  ar::CodexTurnRequest request() {
    auto proposer = agent_config(fake_agent_command({"--record", record.string()}));
    proposer.runtime_substrate = config::ExecutionSubstrate::Daytona;
    config::ProposerDaytonaConfig daytona;
    // The extra slashes must be stripped: the URLs compared in the tests below have single ones.
    daytona.api_url = fake.base_url() + "//";
    daytona.api_key_env = "DAYTONA_TEST_KEY";
    daytona.image = "python:3";
    daytona.remote_workspace_dir = remote.string();
    daytona.poll_interval_ms = 5;
    daytona.startup_timeout_seconds = 30;
    proposer.daytona = daytona;
    return turn_request(workspace, proposer);
  }
  ar::AgentRuntimeServices services() {
    auto result = services_with(test_env(home, {{"DAYTONA_TEST_KEY", "daytona-test-key"}}));
    // The callback keeps a pointer to the fixture, so the services must not be used after the test
    // ends.
    result.stderr_line = [this](std::string_view line) { lines.emplace_back(line); };
    return result;
  }
  Json fake_state() {
    // Asks over a transport of its own, so this request does not appear in what a recording
    // transport has collected.
    http::CurlTransport transport;
    http::HttpRequest get;
    get.url = fake.base_url() + "/_fake/state";
    auto answer = transport.send(get);
    return Json::parse(std::get<http::HttpResponse>(answer).body);
  }
  // Staged copies lie under the home's cache directory. An empty root passes as well as a missing
  // one, since what matters is that no copy of a workspace stays behind.
  bool staging_removed() {
    const fs::path root = home / ".cache" / "quarn-gepa-daytona-workspaces";
    return !fs::exists(root) || fs::is_empty(root);
  }

  quarn_test::ScratchDir scratch;
  fs::path home, workspace, remote, record;
  PortFake fake;
  std::vector<std::string> lines;
};

TEST_F(DaytonaTurn, RunsTheTurnInTheSandboxAndCleansUp) {
  start_fake();
  ASSERT_OK_AND_ASSIGN(auto done, ar::run_turn(request(), services()));
  ASSERT_TRUE(done.supervisor_receipt.has_value());
  const auto& receipt = *done.supervisor_receipt;
  EXPECT_EQ(receipt.substrate, "daytona");
  EXPECT_EQ(receipt.cleanup_status, "cleaned");
  EXPECT_EQ(receipt.sandbox_id, "sb-1");
  EXPECT_EQ(receipt.daytona_target, "us");
  EXPECT_EQ(receipt.image, "python:3");
  EXPECT_EQ(receipt.workspace_mount_path, remote.string());
  EXPECT_EQ(receipt.toolbox_url, fake.base_url() + "/toolbox/");
  EXPECT_TRUE(receipt.command_id.has_value());
  EXPECT_EQ(done.usage->at("total_tokens"), 81);

  // The agent wrote this file in the sandbox, so finding it here shows that the results were
  // brought back to the local workspace.
  EXPECT_TRUE(fs::exists(workspace / "proposal" / "manifest.json"));
  // The run id is written into the staged copy that gets uploaded. The local file keeps its stale
  // text while the remote one holds the id of this run.
  EXPECT_EQ(read_file(workspace / ".quarn_optimizer_run_id"), "stale\n");
  EXPECT_EQ(read_file(remote / ".quarn_optimizer_run_id"), "Run_42/abc\n");
  EXPECT_EQ(read_file(remote / "notes" / "n.txt"), "note");
  EXPECT_TRUE(staging_removed());

  const Json state = fake_state();
  EXPECT_TRUE(state["sandboxes"]["sb-1"]["deleted"].get<bool>());
  // Deleting the sandbox is not enough; the command that was started in it must no longer be
  // running either.
  EXPECT_TRUE(state["running"].empty());
  const Json body = state["sandboxes"]["sb-1"]["body"];
  EXPECT_EQ(body["labels"]["quarn.run_id"], "Run_42/abc");
  EXPECT_EQ(body["buildInfo"]["dockerfileContent"], "FROM python:3\n");
  // The key reached the agent through the sandbox's environment, never
  // through the stored command text.
  EXPECT_EQ(body["env"]["OPENAI_API_KEY"], "sk-test-key");
  EXPECT_EQ(read_file(scratch.path() / "sandbox" / "commands.log").find("sk-test-key"), std::string::npos);
  EXPECT_TRUE(read_json_lines(record).at(0)["value"]["has_OPENAI_API_KEY"].get<bool>());
  // This has to be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().rfind("[gepa-proposer] daytona substrate started run_id=Run_42/abc sandbox=sb-1 command=", 0), 0u);
  EXPECT_EQ(lines.back().rfind("[gepa-proposer] daytona sandbox cleaned run_id=Run_42/abc sandbox=sb-1", 0), 0u);
}

TEST_F(DaytonaTurn, CreationFailureLeavesNothing) {
  // The sandbox is refused after the workspace was staged, so the staging copy is the one thing
  // left to clean up. The error keeps the status, its phrase and the server's text.
  start_fake({"--fail-create"});
  EXPECT_EQ(outcome(ar::run_turn(request(), services())),
            "proposer error: daytona request /sandbox failed status=500 Internal Server Error: quota exceeded");
  EXPECT_TRUE(staging_removed());
  EXPECT_TRUE(fake_state()["sandboxes"].empty());
}

TEST_F(DaytonaTurn, UploadFailureDeletesTheSandbox) {
  // Here the sandbox already exists when the step fails, so the upload error must be returned and
  // the sandbox deleted as well.
  start_fake({"--fail-upload"});
  EXPECT_EQ(outcome(ar::run_turn(request(), services())),
            "proposer error: daytona workspace upload failed status=507 Insufficient Storage: disk full");
  EXPECT_TRUE(fake_state()["sandboxes"]["sb-1"]["deleted"].get<bool>());
  EXPECT_TRUE(staging_removed());
  EXPECT_EQ(lines.back().rfind("[gepa-proposer] daytona sandbox cleaned run_id=Run_42/abc sandbox=sb-1", 0), 0u);
}

// Forwards to the fake API, recording each request; the request chosen by
// `over_limit` is answered as a body over the request's limit, as the real
// transport does once a limit is set (and never without one).
class DaytonaRecordingTransport final : public http::HttpTransport {
 public:
  http::TransportResult send(const http::HttpRequest& request) const override {
    {
      // The lock covers just the list. The request is forwarded after it is released, so a slow
      // answer does not hold up requests from other threads.
      std::lock_guard lock(mutex);
      requests.push_back(request.method + " " + request.url);
    }
    if (over_limit && over_limit(request) && request.max_body_bytes) {
      http::TransportError error;
      error.failure = http::TransportFailure::BodyTooLarge;
      error.stage = http::TransportStage::ReadingBody;
      error.status_code = 200;
      error.message = "body too large";
      return error;
    }
    return curl.send(request);
  }
  // Returns a copy made under the lock, so a caller can search it while requests are still being
  // added.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex);
    return requests;
  }
  std::function<bool(const http::HttpRequest&)> over_limit;
  http::CurlTransport curl;
  mutable std::mutex mutex;
  mutable std::vector<std::string> requests;
};

TEST_F(DaytonaTurn, AnAnswerOverItsLimitNamesTheRequestAndTheLimitAndDeletesTheSandbox) {
  start_fake();
  auto recording = std::make_shared<DaytonaRecordingTransport>();
  const std::string sandbox_url = fake.base_url() + "/sandbox/sb-1";
  recording->over_limit = [sandbox_url](const http::HttpRequest& request) {
    // Method and URL both have to match. The deletion goes to the same URL, and it must reach the
    // fake for the cleanup check to mean anything.
    return request.method == "GET" && request.url == sandbox_url;
  };
  auto with_recording = services();
  with_recording.http = recording;
  // The limit in the message is 16 * 1024 * 1024 = 16777216 bytes. The fake's real answer is
  // small; it is the recording transport that reports it as too large.
  EXPECT_EQ(outcome(ar::run_turn(request(), with_recording)),
            "proposer error: daytona response to GET " + sandbox_url +
                " exceeds the limit of 16777216 bytes");
  EXPECT_TRUE(fake_state()["sandboxes"]["sb-1"]["deleted"].get<bool>());
  const auto sent = recording->sent();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "DELETE " + sandbox_url), sent.end());
  EXPECT_TRUE(staging_removed());
}

TEST_F(DaytonaTurn, ATransportThatCannotBeMadeAfterCreationDeletesTheSandbox) {
  start_fake();
  auto recording = std::make_shared<DaytonaRecordingTransport>();
  int made = 0;
  auto failing_second = services();
  // The control client's transport is the first; the toolbox's, made once
  // the sandbox exists, cannot be.
  failing_second.http_factory = [&]() -> Result<std::shared_ptr<const http::HttpTransport>> {
    // The first transport made is the recording one, so the creation and the later deletion can
    // both be looked up in its list.
    if (++made == 1) return std::shared_ptr<const http::HttpTransport>(recording);
    return OptimizerError::http("no transport for the toolbox");
  };
  EXPECT_EQ(outcome(ar::run_turn(request(), failing_second)),
            "http error: no transport for the toolbox");
  // Exactly two transports were asked for. Cleanup therefore did not need a third: the deletion
  // found below went out over the first one, which still worked.
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(fake_state()["sandboxes"]["sb-1"]["deleted"].get<bool>());
  const auto sent = recording->sent();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "DELETE " + fake.base_url() + "/sandbox/sb-1"),
            sent.end());
  EXPECT_TRUE(staging_removed());
  EXPECT_EQ(lines.back().rfind("[gepa-proposer] daytona sandbox cleaned run_id=Run_42/abc sandbox=sb-1", 0), 0u);
}

TEST_F(DaytonaTurn, MissingKeyIsRefusedAfterStaging) {
  start_fake();
  // Everything is set up as for a good turn except the key in the environment. The error has to
  // name the variable that api_key_env chose, and the staged copy must be removed although no
  // sandbox was created.
  auto without_key = services_with(test_env(home));
  EXPECT_EQ(outcome(ar::run_turn(request(), without_key)),
            "configuration error: proposer.runtime_substrate = \"daytona\" requires non-empty DAYTONA_TEST_KEY");
  EXPECT_TRUE(staging_removed());
}

}  // namespace
}  // namespace agent_runtime_test
