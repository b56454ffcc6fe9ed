// Pooled turns against the fake app-server (tests/fakes/fake_app_server.py).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/agent_runtime/nano.hpp"
#include "support/outcome.hpp"
#include "support/process_end.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace {

namespace nano = quarn_optimizer_platform::agent_runtime::nano;
namespace ar = quarn_optimizer_platform::agent_runtime;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::ScratchDir;

// Blank lines are skipped and the rest keep their order, so in an event log the event with id n is
// found at index n - 1. A file that cannot be opened yields an empty list, so check for lines
// before using front() or back().
std::vector<Json> json_lines(const fs::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

// googletest builds this fixture anew for each test, so no session or record carries over between
// tests. A test calls SetUpScript(), passes request(n) to pool.run(), and checks the returned
// execution against the files under dir. Members are destroyed in reverse order, so the pool goes
// before the directory it works in.
class NanoPoolLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function starts from the real process environment, so settings such as PATH carry over
    // to the agent. Setting the key here replaces one the developer may have exported, and a later
    // test searches the records for exactly this value.
    services.runtime.environment = [] {
      ar::EnvMap env = ar::process_environment_snapshot();
      env["OPENAI_API_KEY"] = "sk-nano-test";
      return env;
    };
    pool.set_services(services);
  }

  // A request of generation `generation` in its own workspace; the agent
  // runs the fake with `extra` arguments.
  nano::NanoCodexTurnRequest request(int generation, std::vector<std::string> extra = {}) {
    const fs::path workspace = dir.path() / ("generation_" + std::to_string(generation));
    fs::create_directories(workspace);
    nano::NanoCodexTurnRequest out;
    // The id is built with a fixed "00": generation 2 gives run-1-generation-002, and the tests
    // expect the receipt under that name with ".json" added. Keep generations to one digit, since
    // 10 would give run-1-generation-0010.
    out.identity = {"run-1-generation-00" + std::to_string(generation), "run-1", "gepa_proposer",
                    std::to_string(generation), "prompt", "seed", "generation_" + std::to_string(generation)};
    out.artifact_paths = {"proposal/manifest.json"};
    out.turn.workspace = workspace;
    out.turn.model = "gpt-5.4-mini";
    out.turn.client_name = "quarn-optimizers-gepa";
    out.turn.client_title = "quarn-optimizers GEPA";
    out.turn.client_version = "0.2.22";
    out.turn.thread_start_params = Json{{"instructions", "x"}, {"model", "gpt-5.4-mini"}};
    out.turn.turn_start_params = Json{{"input", Json::array()}, {"model", "gpt-5.4-mini"}};
    out.turn.turn_timeout = std::chrono::seconds(30);
    out.turn.message_stall_timeout = std::chrono::seconds(30);
    auto& proposer = out.turn.proposer_config;
    proposer.auth_mode = "api_key";
    proposer.command = {"python3", std::string(QUARN_FAKES_DIR) + "/fake_app_server.py",
                        "--proposer-script", (dir.path() / "script.json").string()};
    for (auto& argument : extra) proposer.command.push_back(std::move(argument));
    proposer.nano_codex.enabled = true;
    // The generations share this record directory, outside their workspaces, so two turns of a
    // session can be checked in one log. When a test resets record_dir, the records go to
    // default_record_dir instead, that is .nano_codex inside the workspace.
    proposer.nano_codex.record_dir = (dir.path() / "record").string();
    out.static_context = Json{{"schema_version", "gepa.nano_codex.static_context.v1"}};
    out.default_record_dir = workspace / ".nano_codex";
    return out;
  }

  // request() only puts the path of script.json on the command line, so a test has to call this
  // before the first turn that starts the fake.
  void SetUpScript() {
    std::ofstream(dir.path() / "script.json") << "{\"rules\": []}";
  }

  ScratchDir dir;
  nano::NanoPoolServices services;
  nano::NanoCodexSessionPool pool;
};

// Each turn of the pooled thread is followed by an id-less end and an item
// of it, and a sub-agent's thread starts and ends a turn beside ours: the
// next turn is neither ended by them nor takes them for its own.
TEST_F(NanoPoolLive, ATurnsLateMessagesNeitherEndNorJoinTheNextTurn) {
  SetUpScript();
  const std::vector<std::string> peer = {"--late-end", "--other-thread"};
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution first, pool.run(request(1, peer)));
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution second, pool.run(request(2, peer)));
  // The rest is only meaningful on a reused session: in a new one, nothing late from the first
  // turn could reach the second.
  ASSERT_TRUE(second.receipt.session_reused);
  for (const nano::NanoCodexExecution* turn : {&first, &second}) {
    const std::string turn_id = turn == &first ? "turn-1" : "turn-2";
    SCOPED_TRACE(turn_id);
    EXPECT_EQ(turn->outcome.turn_id, turn_id);
    EXPECT_EQ(turn->outcome.final_turn["params"]["turn"]["id"], turn_id);
    ASSERT_TRUE(turn->outcome.usage.has_value());
    EXPECT_EQ((*turn->outcome.usage)["prompt_tokens"], 60);
    for (const Json& message : turn->outcome.received_messages) {
      const std::string text = message.dump();
      EXPECT_EQ(text.find(turn == &first ? "turn-2" : "turn-1"), std::string::npos) << text;
      EXPECT_EQ(text.find("thread-sub"), std::string::npos) << text;
      // The id-less end names no turn, so the search for the other turn's id cannot see it. It is
      // compared as a whole text instead, which works because a parsed object dumps its keys in
      // sorted order.
      EXPECT_NE(text, R"({"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"thread-1"}})");
    }
  }
  // The event log of the second turn holds its own messages only.
  const auto events =
      json_lines(dir.path() / "record" / "sessions" / (first.receipt.session_id + ".events.jsonl"));
  // Event ids start at 1 and both ends of the range belong to the turn, hence the <= here and the
  // id - 1 as index. at() throws if the receipt claims an event the log does not hold.
  for (std::uint64_t id = second.receipt.event_id_start; id <= second.receipt.event_id_end; ++id) {
    const Json& event = events.at(id - 1);
    if (event["kind"] != "protocol_received") continue;
    EXPECT_EQ(event["payload"].dump().find("turn-1"), std::string::npos) << event.dump();
  }
}

TEST_F(NanoPoolLive, TwoTurnsShareASessionAndALimitOfOneRecycles) {
  SetUpScript();
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution first, pool.run(request(1)));
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution second, pool.run(request(2)));
  ASSERT_EQ(pool.session_keys().size(), 1u);

  EXPECT_FALSE(first.receipt.session_reused);
  EXPECT_TRUE(second.receipt.session_reused);
  EXPECT_EQ(first.receipt.session_id, second.receipt.session_id);
  EXPECT_EQ(first.receipt.event_id_start, 1u);
  // Event ids run on through a session: if the first turn ends at event n, the second starts at n
  // + 1 in the same log.
  EXPECT_EQ(second.receipt.event_id_start, first.receipt.event_id_end + 1);
  EXPECT_EQ(second.receipt.latency.cold_start_ms, 0u);
  EXPECT_FALSE(first.receipt.static_context_cache_hit);
  EXPECT_TRUE(second.receipt.static_context_cache_hit);
  EXPECT_EQ(first.outcome.turn_id, "turn-1");
  EXPECT_EQ(second.outcome.turn_id, "turn-2");
  EXPECT_EQ(first.outcome.thread_id, "thread-1");
  EXPECT_EQ(second.outcome.thread_response, first.outcome.thread_response);
  EXPECT_EQ(first.receipt.observed_tools, (std::vector<std::string>{"exec", "apply_patch"}));
  EXPECT_EQ(first.receipt.live_tool_calls, 2u);
  EXPECT_EQ(first.receipt.live_model_calls, 1u);
  EXPECT_EQ(first.receipt.mode, "live");
  EXPECT_EQ(first.receipt.terminal_reason, "completed");
  // The three per-call usage reports of the turn, summed.
  ASSERT_TRUE(first.outcome.usage.has_value());
  EXPECT_EQ((*first.outcome.usage)["prompt_tokens"], 60);
  // Each turn wrote its manifest into its own workspace, and the receipt holds it.
  const fs::path manifest = dir.path() / "generation_2" / "proposal" / "manifest.json";
  EXPECT_EQ(second.receipt.workspace_artifacts.at("proposal/manifest.json"), Json::parse(read_file(manifest)));
  EXPECT_EQ(second.receipt_path, dir.path() / "record" / "turns" / "run-1-generation-002.json");
  EXPECT_EQ(nano::read_receipt(second.receipt_path).value(), second.receipt);

  // The event log: requested, one line per received message, completed.
  const auto events = json_lines(dir.path() / "record" / "sessions" / (first.receipt.session_id + ".events.jsonl"));
  ASSERT_EQ(events.size(), second.receipt.event_id_end);
  EXPECT_EQ(events.front()["kind"], "turn_requested");
  EXPECT_EQ(events.front()["payload"]["session_reused"], false);
  EXPECT_EQ(events.front().begin().key(), "event_id");  // a parsed object sorts; the line did not
  EXPECT_EQ(events[first.receipt.event_id_end - 1]["kind"], "turn_completed");
  EXPECT_EQ(events[first.receipt.event_id_end - 1]["payload"]["turn_id"], "turn-1");
  EXPECT_EQ(events[1]["kind"], "protocol_received");
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["event_id"], i + 1);
  const std::string first_line = read_file(dir.path() / "record" / "sessions" / (first.receipt.session_id + ".events.jsonl"));
  // rfind with position 0 can only match at the start, so a result of 0 means the text begins with
  // this prefix. The raw text is needed because parsing would lose the written key order.
  EXPECT_EQ(first_line.rfind("{\"schema_version\":\"quarn.nano_codex.event.v1\",\"event_id\":1,", 0), 0u);

  // With a limit of one, every turn starts a new session under the same id.
  nano::NanoCodexTurnRequest limited = request(3);
  limited.turn.proposer_config.nano_codex.max_turns_per_session = 1;
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution third, pool.run(limited));
  nano::NanoCodexTurnRequest limited_again = request(4);
  limited_again.turn.proposer_config.nano_codex.max_turns_per_session = 1;
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution fourth, pool.run(limited_again));
  EXPECT_FALSE(third.receipt.session_reused);
  EXPECT_FALSE(fourth.receipt.session_reused);
  EXPECT_EQ(third.receipt.session_id, fourth.receipt.session_id);
  // The id is not the mark of one running session: the third and fourth turns ran in separate
  // sessions yet carry the same id, while the changed limit sets them apart from the first.
  EXPECT_NE(third.receipt.session_id, first.receipt.session_id);
  // Event and turn numbers belong to the running session, so a new one starts again at event 1 and
  // turn-1, even under an id used before.
  EXPECT_EQ(fourth.receipt.event_id_start, 1u);
  EXPECT_EQ(fourth.outcome.turn_id, "turn-1");
}

// A pooled session's later turn works in a workspace other than the one the
// session started in: a helper the turn leaves working there, its
// environment cleared (no mark of the launch) and in a session of its own,
// ends with the turn all the same, and the session lives on.
TEST_F(NanoPoolLive, WhatATurnLeavesWorkingInItsWorkspaceEndsWithItTheSessionLivingOn) {
  SetUpScript();
  // The file lies outside the workspaces, and the helper of each turn writes its pid to it, so it
  // holds the latest one. The second pid must therefore be read before the third turn runs.
  const fs::path pid_file = dir.path() / "helper.pid";
  const std::vector<std::string> helper = {"--env-cleared-helper", pid_file.string()};
  ASSERT_OK(pool.run(request(1, helper)));
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution second, pool.run(request(2, helper)));
  ASSERT_TRUE(second.receipt.session_reused);
  // The helper of the second turn, in generation_2, where the session did
  // not start.
  const int pid = std::stoi(read_file(pid_file));
  EXPECT_TRUE(quarn_test::ends_by_itself(pid, "the second turn's helper to end"));
  // A reused session here shows that ending the second turn's helper did not take the pooled agent
  // down with it.
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution third, pool.run(request(3, helper)));
  EXPECT_TRUE(third.receipt.session_reused);
  EXPECT_TRUE(quarn_test::ends_by_itself(std::stoi(read_file(pid_file)),
                                         "the third turn's helper to end"));
}

// One pool serves all the cases, so each must leave it without sessions for the next to start from
// nothing. The cases fail at different points: before the start, at the tool check, and at the
// manifest, which comes after the tool check.
TEST_F(NanoPoolLive, FailedTurnsRetireTheirSession) {
  SetUpScript();
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool cancelled;
    std::string error;
    bool logs_received;
  };
  const Case kCases[] = {
      {"cancelled", {}, true, "proposer error: nano-Codex request run-1-generation-001 cancelled before start", false},
      {"web search", {"--item-type", "webSearch"}, false,
       "proposer error: nano-Codex observed tool \"unsupported:websearch\" outside the configured bounded tool "
       "set; no fallback is permitted",
       false},
      {"no manifest", {"--mode", "no-manifest"}, false, "io error at ", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clearing both directories makes sure that a log or receipt found below is the work of this
    // case alone.
    fs::remove_all(dir.path() / "record");
    fs::remove_all(dir.path() / "generation_1");
    nano::NanoCodexTurnRequest failing = request(1, c.extra);
    failing.cancelled = c.cancelled;
    const std::string got = outcome(pool.run(failing));
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
    EXPECT_TRUE(pool.session_keys().empty());
    EXPECT_FALSE(fs::exists(dir.path() / "record" / "turns" / "run-1-generation-001.json"));
    fs::path log;
    // A failed turn returns no receipt and so no session id to name the log by. The record was
    // emptied above, so the entry found here is this turn's log; with several, the last one listed
    // would win.
    for (const auto& entry : fs::directory_iterator(dir.path() / "record" / "sessions")) log = entry.path();
    const auto events = json_lines(log);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["kind"], "turn_requested");
    // The received messages are logged only once the tools passed; a
    // missing manifest is found after that.
    bool received_logged = false;
    for (const Json& event : events) {
      EXPECT_NE(event["kind"], "turn_completed");
      if (event["kind"] == "protocol_received") received_logged = true;
    }
    EXPECT_EQ(received_logged, c.logs_received);
    if (c.cancelled) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1]["kind"], "turn_cancelled");
      EXPECT_EQ(events[1]["payload"], (Json{{"terminal_reason", "cancelled_before_start"}}));
    }
  }
  // A later turn of the same key starts afresh.
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution fresh, pool.run(request(1)));
  // The last case's record is still on disk, and the new session counts its events from 1
  // regardless.
  EXPECT_FALSE(fresh.receipt.session_reused);
  EXPECT_EQ(fresh.receipt.event_id_start, 1u);
}

// The records lie inside the workspace here, where the agent can change them, so a link there
// could redirect what the host writes. The pool has to record into a real directory and leave the
// link's target empty.
TEST_F(NanoPoolLive, ALinkedRecordDirectoryInTheWorkspaceSendsNoRecordOutside) {
  SetUpScript();
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // The agent replaces the workspace's ".nano_codex" with a link mid-turn;
  // the second turn meets the link before it starts.
  for (int generation : {1, 1}) {
    // Generation 1 is used twice so that the second turn works in the workspace the first one left
    // behind, link included. Both turns use the same receipt name, and the checks below run after
    // each.
    nano::NanoCodexTurnRequest linked =
        request(generation, {"--plant-links", outside.string(), "--plant", ".nano_codex"});
    linked.turn.proposer_config.nano_codex.record_dir.reset();
    ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution execution, pool.run(linked));
    const fs::path record = dir.path() / "generation_1" / ".nano_codex";
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(execution.receipt_path, record / "turns" / "run-1-generation-001.json");
    EXPECT_EQ(nano::read_receipt(execution.receipt_path).value(), execution.receipt);
    const auto events =
        json_lines(record / "sessions" / (execution.receipt.session_id + ".events.jsonl"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "turn_completed");
  }
}

TEST_F(NanoPoolLive, LinksPlantedAfterTheTurnAreNeitherReadNorWrittenThrough) {
  SetUpScript();
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  nano::NanoCodexTurnRequest first_request = request(1);
  first_request.turn.proposer_config.nano_codex.record_dir.reset();
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution first, pool.run(first_request));
  // The pooled agent lives on after its turn: it swaps the record's
  // directories for links to a directory of its own, holding a forged
  // receipt and a forged static context under the names the host uses.
  const fs::path record = dir.path() / "generation_1" / ".nano_codex";
  const std::string forged_receipt = "{\"forged\": \"receipt\"}\n";
  const std::string forged_context = "{\"forged\": \"context\"}\n";
  // The names come from the first turn itself: run-1-generation-001.json, and its static context
  // digest with ".json". Only under matching names could a lookup through the links pick up the
  // forged files.
  std::ofstream(outside / first.receipt_path.filename()) << forged_receipt;
  std::ofstream(outside / (first.receipt.static_context_sha256 + ".json")) << forged_context;
  for (const char* name : {"turns", "static_context"}) {
    // create_directory_symlink fails if the name already exists, so the real directory goes first,
    // and the true receipt or context in it goes too.
    fs::remove_all(record / name);
    fs::create_directory_symlink(outside, record / name);
  }

  // The receipt to update has to come from the execution in memory, because its name on disk now
  // leads to the forged one. The result therefore equals the first receipt with 5 ms filled in.
  ASSERT_OK_AND_ASSIGN(auto validated, nano::record_manifest_validation(first, 5));
  nano::NanoCodexTurnReceipt expected = first.receipt;
  expected.latency.manifest_validation_ms = 5;
  EXPECT_EQ(validated, expected);
  EXPECT_FALSE(fs::is_symlink(record / "turns"));
  EXPECT_EQ(nano::read_receipt(first.receipt_path).value(), expected);
  EXPECT_EQ(read_file(outside / first.receipt_path.filename()), forged_receipt);

  // The next turn finds the static context's directory linked: the forged
  // file is not taken for the context, nor written over.
  nano::NanoCodexTurnRequest second_request = request(1);
  second_request.turn.proposer_config.nano_codex.record_dir.reset();
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution second, pool.run(second_request));
  // An unchanged context would normally be a cache hit on the second turn. The true copy went with
  // the removed directory, so only the forged file could produce a hit here.
  EXPECT_FALSE(second.receipt.static_context_cache_hit);
  EXPECT_FALSE(fs::is_symlink(record / "static_context"));
  EXPECT_EQ(read_file(outside / (first.receipt.static_context_sha256 + ".json")), forged_context);
  EXPECT_EQ(read_file(outside / first.receipt_path.filename()), forged_receipt);
}

// A key of "1" also occurs inside ordinary values such as turn-1, so replacing it everywhere would
// ruin the ids. The turn keeps them whole, and its receipt shows no redaction mark.
TEST_F(NanoPoolLive, AKeyTooShortToRedactKeepsTheTurnsIdsAndUsage) {
  SetUpScript();
  services.runtime.environment = [] {
    ar::EnvMap env = ar::process_environment_snapshot();
    env["OPENAI_API_KEY"] = "1";
    return env;
  };
  services.runtime.stderr_line = [](std::string_view) {};
  // SetUp() already gave the pool the services with the longer key, so they have to be set again
  // after the change.
  pool.set_services(services);
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution execution, pool.run(request(1)));
  EXPECT_EQ(execution.outcome.turn_id, "turn-1");
  ASSERT_TRUE(execution.outcome.usage.has_value());
  EXPECT_EQ((*execution.outcome.usage)["prompt_tokens"], 60);
  EXPECT_EQ(read_file(execution.receipt_path).find("<redacted>"), std::string::npos);
}

TEST_F(NanoPoolLive, AKeyTheAgentPrintsWritesOrNamesItsThreadWithIsKeptOutOfTheRecords) {
  SetUpScript();
  ASSERT_OK_AND_ASSIGN(
      nano::NanoCodexExecution execution,
      pool.run(request(1, {"--key-forms", "--key-thread-id", "--key-in-manifest", "--echo-key"})));
  // The whole id was the key, so only the mark is left of it. The usage below still adds up, which
  // shows that redaction spares the data around the key.
  EXPECT_EQ(execution.outcome.thread_id, "<redacted>");
  ASSERT_TRUE(execution.outcome.usage.has_value());
  EXPECT_EQ((*execution.outcome.usage)["prompt_tokens"], 60);
  const std::string rationale =
      execution.receipt.workspace_artifacts.at("proposal/manifest.json")["rationale"];
  EXPECT_NE(rationale.find("(key <redacted>)"), std::string::npos) << rationale;
  // Every record file as bytes: the receipt, the event log, the static
  // context.
  const std::string key = "sk-nano-test";
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "record")) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    // A record could hold the key in pieces, so its two halves, "sk-nan" and "o-test", are
    // searched for as well as the whole.
    for (const std::string& form : {key, key.substr(0, 6), key.substr(6), std::string("c2stbmFuby10ZXN0"),
                                    std::string("OnNrLW5hbm8tdGVzdA==")}) {
      EXPECT_EQ(bytes.find(form), std::string::npos) << entry.path() << " holds " << form;
    }
  }
}

TEST_F(NanoPoolLive, ARecordedTurnReplaysWithoutAnAgent) {
  SetUpScript();
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution live, pool.run(request(1)));
  const fs::path manifest = dir.path() / "generation_1" / "proposal" / "manifest.json";
  const std::string written = read_file(manifest);
  // With the manifest gone, finding it again after the replay proves that the replay wrote it from
  // the recording.
  fs::remove(manifest);

  nano::NanoCodexTurnRequest replay = request(1, {"--mode", "exit"});
  replay.turn.proposer_config.command = request(1).turn.proposer_config.command;
  replay.turn.proposer_config.nano_codex.mode = "replay";
  replay.turn.proposer_config.nano_codex.replay_dir = (dir.path() / "record").string();
  replay.turn.proposer_config.nano_codex.record_dir = (dir.path() / "replayed").string();
  // A new pool holds no session from the live turn, so nothing can be answered from one, and the
  // replay must not open one either.
  nano::NanoCodexSessionPool fresh_pool(services);
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution replayed, fresh_pool.run(replay));
  EXPECT_TRUE(fresh_pool.session_keys().empty());
  EXPECT_EQ(Json::parse(read_file(manifest)), Json::parse(written));
  EXPECT_EQ(replayed.receipt.mode, "replay");
  EXPECT_EQ(replayed.receipt.session_id, live.receipt.session_id);
  EXPECT_EQ(replayed.receipt_path, dir.path() / "replayed" / "turns" / "run-1-generation-001.json");
  EXPECT_EQ(replayed.outcome.received_messages, live.outcome.received_messages);
  EXPECT_TRUE(fs::is_empty(dir.path() / "replayed" / "sessions"));
}

}  // namespace
