/*
 * Exercises how turn receipts are written, read back and matched to a request, and the replays and
 * refusals the pool settles from them. identity(), sample_receipt() and request_in() build data
 * that belongs together: receipt and request carry the same identity, and the replay fixture adds
 * the request's static context digest so that the two agree. Most checks then change one value and
 * look at the result or the error text, with their files in a ScratchDir of their own. Order
 * matters in the replay tests, where the recording must be on disk before the pool runs.
 */
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/agent_runtime/nano.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace nano = quarn_optimizer_platform::agent_runtime::nano;
namespace ar = quarn_optimizer_platform::agent_runtime;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::ScratchDir;

// Parent directories are made first, so path needs a parent part. Binary mode and truncation make
// the file hold exactly the given bytes, with nothing left of an earlier, longer text.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The values are positional, from request_id first to workspace_id last, so a field added or moved
// in the struct changes what they mean. The request id also gives the receipt its file name,
// run-1-generation-003.json.
nano::NanoAgentTurnIdentity identity() {
  return {"run-1-generation-003", "run-1", "gepa_proposer", "3", "prompt", "seed", "generation_3"};
}

// Fields not set here, such as the schema version and the mode, keep their defaults, and the round
// trip test checks those two at the head of the written file.
nano::NanoCodexTurnReceipt sample_receipt() {
  nano::NanoCodexTurnReceipt receipt;
  receipt.identity = identity();
  // Both strings have the 64 characters of a hex SHA-256 digest but are not computed from
  // anything, so a replay needs static_context_sha256 replaced, as the NanoReplay fixture does.
  receipt.session_id = std::string(64, 'a');
  receipt.static_context_sha256 = std::string(64, 'b');
  receipt.allowed_tools = {"search", "read", "apply_patch", "exec"};
  receipt.observed_tools = {"exec", "apply_patch"};
  receipt.event_id_start = 1;
  receipt.event_id_end = 9;
  receipt.live_model_calls = 1;
  receipt.live_tool_calls = 2;
  // "z" is set before "a", and "ü" is not ASCII, so the round trip also covers key order and
  // unescaped UTF-8.
  receipt.workspace_artifacts = {{"proposal/manifest.json", Json{{"z", 1}, {"a", "ü"}}}};
  // Positional again: the fifth number is manifest_validation_ms, which
  // record_manifest_validation() fills in after a turn.
  receipt.latency = {12, 1, 30, 7, 0, 45};
  receipt.outcome.thread_id = "thread-1";
  receipt.outcome.turn_id = "turn-1";
  receipt.outcome.thread_response = Json{{"result", {{"thread", {{"id", "thread-1"}}}}}};
  receipt.outcome.final_turn = Json{{"method", "turn/completed"}};
  receipt.outcome.usage = Json{{"total_tokens", 3}};
  receipt.outcome.sent_messages = {Json{{"method", "turn/start"}}};
  receipt.outcome.received_messages = {Json{{"method", "turn/started"}}};
  return receipt;
}

TEST(NanoRecords, ReceiptFileRoundTripsInFieldOrder) {
  ScratchDir dir;
  const fs::path path = dir.path() / "record" / "turns" / "run-1-generation-003.json";
  const nano::NanoCodexTurnReceipt receipt = sample_receipt();
  ASSERT_OK(nano::write_json(path, receipt));
  const std::string text = read_file(path);
  ASSERT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": \"quarn.nano_codex.turn_receipt.v1\",\n  \"mode\": \"live\",\n"
                       "  \"identity\": {\n    \"request_id\": \"run-1-generation-003\",\n",
                       0),
            0u)
      << text;
  EXPECT_LT(text.find("\"latency\""), text.find("\"outcome\""));
  EXPECT_LT(text.find("\"cold_start_ms\""), text.find("\"static_context_load_ms\""));
  EXPECT_LT(text.find("\"thread_id\""), text.find("\"thread_response\""));
  EXPECT_NE(text.find("\"a\": \"ü\""), std::string::npos);
  // An optional without a value is written as null and not left out, while the reader also accepts
  // a missing key, as ReadingRules shows.
  EXPECT_NE(text.find("\"shutdown_warning\": null"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexTurnReceipt back, nano::read_receipt(path));
  EXPECT_EQ(back, receipt);
  // The value form sorts every object's keys.
  const Json value = receipt.to_json();
  EXPECT_EQ(value.begin().key(), "allowed_tools");
  EXPECT_EQ(value["identity"]["workspace_id"], "generation_3");
}

TEST(NanoRecords, ReadingRules) {
  ScratchDir dir;
  const fs::path path = dir.path() / "receipt.json";
  const Json full = sample_receipt().to_json();
  // Each call overwrites the same file, so a result depends only on the text passed in and not on
  // earlier calls.
  const auto read_text = [&](const std::string& text) {
    write(path, text);
    return nano::read_receipt(path);
  };

  Json without_artifacts = full;
  without_artifacts.erase("workspace_artifacts");
  ASSERT_OK_AND_ASSIGN(auto defaulted, read_text(without_artifacts.dump()));
  EXPECT_TRUE(defaulted.workspace_artifacts.empty());
  ASSERT_OK(nano::write_json(path, defaulted));
  EXPECT_NE(read_file(path).find("\"workspace_artifacts\": {}"), std::string::npos);

  Json null_usage = full;
  null_usage["outcome"]["usage"] = nullptr;
  null_usage["outcome"].erase("shutdown_warning");
  ASSERT_OK_AND_ASSIGN(auto no_usage, read_text(null_usage.dump()));
  EXPECT_FALSE(no_usage.outcome.usage.has_value());
  EXPECT_FALSE(no_usage.outcome.shutdown_warning.has_value());

  Json null_thread = full;
  // thread_response may be null but not absent: null is read as such here, while missing_thread
  // below, without the key, is refused.
  null_thread["outcome"]["thread_response"] = nullptr;
  ASSERT_OK_AND_ASSIGN(auto null_response, read_text(null_thread.dump()));
  EXPECT_TRUE(null_response.outcome.thread_response.is_null());

  Json as_array = Json::array();
  // A receipt may also be an array of its 17 values, where only the position tells the fields
  // apart. full is sorted by key, so copying its values in its own order would put them into the
  // wrong fields.
  const char* kOrder[] = {"schema_version", "mode", "identity", "session_id", "session_reused",
                          "static_context_sha256", "static_context_cache_hit", "allowed_tools",
                          "observed_tools", "event_id_start", "event_id_end", "terminal_reason",
                          "live_model_calls", "live_tool_calls", "workspace_artifacts", "latency", "outcome"};
  for (const char* key : kOrder) as_array.push_back(full[key]);
  ASSERT_OK_AND_ASSIGN(auto from_array, read_text(as_array.dump()));
  EXPECT_EQ(from_array, sample_receipt());

  struct Case {
    const char* name;
    std::string text;
    const char* starts;
  };
  Json missing_thread = full;
  missing_thread["outcome"].erase("thread_response");
  Json extra = full;
  extra["extra"] = 1;
  Json negative = full;
  negative["event_id_end"] = -1;
  Json short_array = as_array;
  // Takes the 17 values down to 16, and long_array below goes up to 18. Both are refused, so the
  // array form needs exactly 17.
  short_array.erase(short_array.size() - 1);
  Json long_array = as_array;
  long_array.push_back(1);
  // Built as text because a Json object cannot hold a key twice: substr(1) drops the opening brace
  // of the dump, and a new brace with an extra "mode" goes in front.
  const std::string duplicated = "{\"mode\": \"live\", " + full.dump().substr(1);
  const Case kCases[] = {
      {"missing thread_response", missing_thread.dump(), "json error: missing field `thread_response`"},
      {"unknown key", extra.dump(), "json error: unknown field `extra`"},
      {"repeated key", duplicated, "json error: duplicate field `mode`"},
      {"negative counter", negative.dump(), "json error: invalid value"},
      {"16 values", short_array.dump(), "json error: invalid length 16"},
      {"18 values", long_array.dump(), "json error"},
      {"second document", full.dump() + "\n" + full.dump(), "json error: trailing characters"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(read_text(c.text));
    EXPECT_EQ(got.rfind(c.starts, 0), 0u) << got;
  }
  EXPECT_OK(read_text(full.dump() + "\n\n  \n"));
  EXPECT_EQ(outcome(nano::read_receipt(dir.path() / "missing.json")).rfind("io error at ", 0), 0u);
}

TEST(NanoRecords, NamesAndPaths) {
  EXPECT_EQ(nano::sanitize_component("run 1/gen"), "run_1_gen");
  EXPECT_EQ(nano::sanitize_component("a-b.c_d"), "a-b.c_d");
  // One underscore stands for a whole character, not for each byte: the two bytes of "ü" and the
  // three of "€" each become a single "_".
  EXPECT_EQ(nano::sanitize_component("r\xC3\xBC-\xE2\x82\xAC"), "r_-_");
  EXPECT_EQ(nano::sanitize_component("run-1-generation-003"), "run-1-generation-003");

  struct Case {
    const char* path;
    bool valid;
  };
  // A "." or an empty part is let through in the middle of a path, as in a/./b.json and a//b.json,
  // but a leading "./" is refused. A ".." is refused at the start and in the middle alike.
  const Case kCases[] = {
      {"proposal/manifest.json", true}, {"a/./b.json", true}, {"a//b.json", true},
      {"./proposal/manifest.json", false}, {"../x.json", false}, {"a/../b.json", false},
      {"/x.json", false}, {"", false}, {".", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(nano::is_valid_artifact_path(c.path), c.valid);
  }
  // The text is trimmed and lowercased, and "-" becomes "_": "RE-play" gives re_play, which is not
  // the same mode as replay.
  EXPECT_EQ(nano::normalize_mode("  RE-play "), "re_play");
  EXPECT_EQ(nano::normalize_mode(" Replay\t"), "replay");
}

TEST(NanoRecords, ObservedTools) {
  const auto started = [](const char* type) {
    return Json{{"method", "item/started"}, {"params", {{"item", {{"type", type}}}}}};
  };
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::vector<std::string> tools;
  };
  // " Local-Shell " counts as exec in spite of its spaces, capitals and dash, and an agent message
  // is no tool and adds nothing. A single web search message gives its unsupported entry twice, so
  // the length of the list is not a count of calls. An MCP call is noticed in item/completed too,
  // not only when an item starts.
  const Case kCases[] = {
      {"command execution", {started("commandExecution")}, {"exec"}},
      {"shell", {started(" Local-Shell ")}, {"exec"}},
      {"file change", {started("fileChange")}, {"apply_patch"}},
      {"read", {started("read")}, {"read"}},
      {"grep", {started("grep_files")}, {"search"}},
      {"agent message", {started("agentMessage")}, {}},
      {"web search twice", {started("webSearch")}, {"unsupported:websearch", "unsupported:websearch"}},
      {"mcp anywhere", {Json{{"method", "item/completed"}, {"params", {{"item", {{"type", "mcpToolCall"}}}}}}},
       {"unsupported:mcptoolcall"}},
      {"item/started without type", {Json{{"method", "item/started"}, {"params", Json::object()}}}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nano::observed_tools(c.messages), c.tools);
  }
  const std::vector<std::string> allowed = {"search", "read", "apply_patch", "Exec"};
  EXPECT_OK(nano::validate_observed_tools(allowed, {"read", "search"}));
  // The comparison is exact in case: "Exec" in the allowed list does not cover an observed "exec",
  // while "read" passes.
  EXPECT_EQ(outcome(nano::validate_observed_tools(allowed, {"read", "exec"})),
            "proposer error: nano-Codex observed tool \"exec\" outside the configured bounded tool set; no "
            "fallback is permitted");
}

// Only the path is stored and the directory is not created, so a test can tell whether the pool
// made it. record_dir is left unset, which sends the records to .nano_codex in the workspace.
nano::NanoCodexTurnRequest request_in(const fs::path& workspace) {
  nano::NanoCodexTurnRequest request;
  request.identity = identity();
  request.artifact_paths = {"proposal/manifest.json"};
  request.turn.workspace = workspace;
  request.turn.model = "gpt-5.4-mini";
  request.turn.client_name = "quarn-optimizers-gepa";
  request.turn.client_title = "quarn-optimizers GEPA";
  request.turn.client_version = "0.2.22";
  request.turn.proposer_config.nano_codex.enabled = true;
  request.static_context = Json{{"schema_version", "gepa.nano_codex.static_context.v1"}};
  request.default_record_dir = workspace / ".nano_codex";
  return request;
}

TEST(NanoRecords, StaticContextDigest) {
  const nano::NanoCodexTurnRequest base = request_in("/w");
  ASSERT_OK_AND_ASSIGN(const std::string digest, nano::static_context_digest(base));
  EXPECT_EQ(digest.size(), 64u);

  // A recording is matched to a request by this digest, so settings that may differ between
  // recording and replaying must not change it: the mode, the record and replay directories and
  // the workspace. The client title does not count either, though the client version does.
  nano::NanoCodexTurnRequest same = base;
  same.turn.proposer_config.nano_codex.mode = "replay";
  same.turn.proposer_config.nano_codex.record_dir = "/elsewhere";
  same.turn.proposer_config.nano_codex.replay_dir = "/recorded";
  same.turn.client_title = "another title";
  same.turn.workspace = "/other";
  EXPECT_EQ(nano::static_context_digest(same).value(), digest);

  std::vector<nano::NanoCodexTurnRequest> changed(5, base);
  changed[0].turn.model = "other";
  changed[1].turn.client_version = "0.2.23";
  changed[2].turn.proposer_config.nano_codex.max_turns_per_session = 2;
  changed[3].static_context["extra"] = true;
  changed[4].turn.proposer_config.timeout_seconds = 301;
  for (const auto& request : changed) EXPECT_NE(nano::static_context_digest(request).value(), digest);
}

class NanoReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    request = request_in(dir.path() / "workspace");
    // The spaces and the capital are deliberate: the replay tests only pass if the pool normalizes
    // the mode before comparing it.
    request.turn.proposer_config.nano_codex.mode = " Replay ";
    request.turn.proposer_config.nano_codex.replay_dir = (dir.path() / "recorded").string();
    recorded = sample_receipt();
    // This must be the digest of the same request, or run() refuses the recording as a static
    // context mismatch. It takes the place of the sample's 64 "b"s.
    recorded.static_context_sha256 = nano::static_context_digest(request).value();
    recorded.latency.manifest_validation_ms = 17;
    recorded_path = dir.path() / "recorded" / "turns" / "run-1-generation-003.json";
    // A fatal failure in SetUp() keeps googletest from running the test body, so no test goes on
    // without its recording.
    ASSERT_OK(nano::write_json(recorded_path, recorded));
  }

  ScratchDir dir;
  nano::NanoCodexTurnRequest request;
  nano::NanoCodexTurnReceipt recorded;
  fs::path recorded_path;
};

TEST_F(NanoReplay, RestoresTheArtifactsAndWritesAReplayReceipt) {
  write(dir.path() / "workspace" / "proposal" / "manifest.json", "{\"stale\": true}");
  nano::NanoCodexSessionPool pool;
  ASSERT_OK_AND_ASSIGN(nano::NanoCodexExecution execution, pool.run(request));
  EXPECT_TRUE(pool.session_keys().empty());
  const fs::path receipt_path = dir.path() / "workspace" / ".nano_codex" / "turns" / "run-1-generation-003.json";
  EXPECT_EQ(execution.receipt_path, receipt_path);
  for (const char* sub : {"turns", "sessions", "static_context"}) {
    EXPECT_TRUE(fs::is_directory(dir.path() / "workspace" / ".nano_codex" / sub)) << sub;
  }
  EXPECT_EQ(Json::parse(read_file(dir.path() / "workspace" / "proposal" / "manifest.json")),
            (Json{{"a", "ü"}, {"z", 1}}));
  const nano::NanoCodexTurnReceipt& replayed = execution.receipt;
  EXPECT_EQ(replayed.mode, "replay");
  EXPECT_EQ(replayed.terminal_reason, "replayed");
  EXPECT_EQ(replayed.live_model_calls, 0u);
  EXPECT_EQ(replayed.live_tool_calls, 0u);
  // A replay does not repeat the recorded times: 12, 1, 30, 7 and 45 become 0, and only the 17 of
  // manifest validation is carried over.
  EXPECT_EQ(replayed.latency, (nano::NanoCodexLatency{0, 0, 0, 0, 17, 0}));
  EXPECT_EQ(replayed.observed_tools, recorded.observed_tools);
  EXPECT_EQ(replayed.event_id_end, 9u);
  EXPECT_EQ(replayed.outcome, recorded.outcome);
  EXPECT_EQ(execution.outcome.turn_id, "turn-1");
  EXPECT_FALSE(execution.outcome.supervisor_receipt.has_value());
  ASSERT_OK_AND_ASSIGN(auto on_disk, nano::read_receipt(receipt_path));
  EXPECT_EQ(on_disk, replayed);
  // The recording is only read.
  EXPECT_EQ(nano::read_receipt(recorded_path).value(), recorded);

  ASSERT_OK_AND_ASSIGN(auto validated, nano::record_manifest_validation(execution, 5));
  EXPECT_EQ(validated.latency.manifest_validation_ms, 5u);
  EXPECT_EQ(nano::read_receipt(receipt_path).value(), validated);
  // A receipt path outside the record root is refused, not written.
  nano::NanoCodexExecution outside = execution;
  outside.receipt_path = dir.path() / "none.json";
  EXPECT_EQ(outcome(nano::record_manifest_validation(outside, 5)).rfind("io error at ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "none.json"));
}

TEST_F(NanoReplay, Refusals) {
  const std::string recorded_text = recorded_path.string();
  struct Case {
    const char* name;
    std::function<void(nano::NanoCodexTurnRequest&, nano::NanoCodexTurnReceipt&)> change;
    std::string error;
  };
  const Case kCases[] = {
      {"parent differs", [](auto& r, auto&) { r.identity.parent_candidate_id = ""; },
       "optimizer invariant violated: nano-Codex replay identity mismatch for " + recorded_text},
      {"model differs", [](auto& r, auto&) { r.turn.model = "other"; },
       "optimizer invariant violated: nano-Codex replay static context mismatch for " + recorded_text},
      {"traversing artifact",
       [](auto&, auto& receipt) { receipt.workspace_artifacts = {{"../x.json", Json(1)}}; },
       "configuration error: nano-Codex replay artifact path must be a non-empty relative path without "
       "traversal: ../x.json"},
      {"no replay directory", [](auto& r, auto&) { r.turn.proposer_config.nano_codex.replay_dir.reset(); },
       "configuration error: nano-Codex replay requested without a replay_dir"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nano::NanoCodexTurnRequest changed_request = request;
    nano::NanoCodexTurnReceipt changed_receipt = recorded;
    c.change(changed_request, changed_receipt);
    // The recording is written for every case, also when only the request changed, so that a
    // receipt altered by one case does not reach the next.
    ASSERT_OK(nano::write_json(recorded_path, changed_receipt));
    nano::NanoCodexSessionPool pool;
    const std::string got = outcome(pool.run(changed_request));
    // The error names depend on the kind's display; compare the message part.
    EXPECT_NE(got.find(c.error.substr(c.error.find(": ") + 2)), std::string::npos) << got;
  }
  // From the workspace, "../x.json" would have landed here, beside it, so the path has to be
  // refused before the artifact is written.
  EXPECT_FALSE(fs::exists(dir.path() / "x.json"));
  fs::remove(recorded_path);
  nano::NanoCodexSessionPool pool;
  const std::string missing = outcome(pool.run(request));
  EXPECT_NE(missing.find(recorded_text), std::string::npos) << missing;
}

TEST(NanoPool, RefusesBeforeTouchingAnything) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::function<void(nano::NanoCodexTurnRequest&)> change;
    const char* error;
  };
  const Case kCases[] = {
      {"not enabled", [](auto& r) { r.turn.proposer_config.nano_codex.enabled = false; },
       "configuration error: nano-Codex request requires proposer.nano_codex.enabled = true"},
      {"docker", [](auto& r) { r.turn.proposer_config.runtime_substrate = quarn_optimizer_platform::config::ExecutionSubstrate::Docker; },
       "configuration error: nano-Codex supports only the explicit local substrate; fallback is forbidden"},
      {"blank round", [](auto& r) { r.identity.round = "  "; },
       "configuration error: nano-Codex identity field round must be non-empty"},
      {"leading dot", [](auto& r) { r.artifact_paths = {"./proposal/manifest.json"}; },
       "configuration error: nano-Codex replay artifact path must be a non-empty relative path without "
       "traversal: ./proposal/manifest.json"},
      {"absolute", [](auto& r) { r.artifact_paths = {"/x.json"}; },
       "configuration error: nano-Codex replay artifact path must be a non-empty relative path without "
       "traversal: /x.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nano::NanoCodexTurnRequest request = request_in(dir.path() / "workspace");
    c.change(request);
    nano::NanoCodexSessionPool pool;
    EXPECT_EQ(outcome(pool.run(request)), c.error);
    // The workspace did not exist before the run, so its absence shows that these checks come
    // before the pool makes any directory.
    EXPECT_FALSE(fs::exists(dir.path() / "workspace"));
  }
  nano::NanoCodexTurnRequest empty_parent = request_in(dir.path() / "workspace");
  empty_parent.identity.parent_candidate_id = "";
  // Replay mode lets run() get past the identity check and then stop at the recording, without
  // needing an agent to start.
  empty_parent.turn.proposer_config.nano_codex.mode = "replay";
  empty_parent.turn.proposer_config.nano_codex.replay_dir = (dir.path() / "nothing").string();
  nano::NanoCodexSessionPool pool;
  // Accepted as far as the recording, which is missing.
  EXPECT_EQ(outcome(pool.run(empty_parent)).rfind("io error at ", 0), 0u);
}

TEST(NanoPool, StaticContextCollisionStopsTheTurn) {
  ScratchDir dir;
  nano::NanoCodexTurnRequest request = request_in(dir.path() / "workspace");
  // The file name is derived from the request, so run() looks for exactly this file. Finding other
  // content under its own digest, it must stop, and neither use the file nor overwrite it.
  const std::string digest = nano::static_context_digest(request).value();
  const fs::path stored = dir.path() / "workspace" / ".nano_codex" / "static_context" / (digest + ".json");
  write(stored, "{\"schema_version\": \"something else\"}\n");
  nano::NanoCodexSessionPool pool;
  EXPECT_EQ(outcome(pool.run(request)),
            "optimizer invariant violated: nano-Codex static context digest collision at " + stored.string());
  EXPECT_TRUE(pool.session_keys().empty());
  EXPECT_EQ(read_file(stored), "{\"schema_version\": \"something else\"}\n");
}

}  // namespace
