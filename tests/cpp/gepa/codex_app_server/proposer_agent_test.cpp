/*
 * Tests the proposer that prepares a workspace, has an agent take one turn in it and reads back
 * the manifest the agent left. No real agent runs: a scripted turn records the request, writes the
 * files an agent would write and returns ready-made protocol messages. The fixture joins a scratch
 * directory, the proposer's input and this script, so a test first changes the script or the
 * config and then starts the run. It then checks the result, the recorded request and the files
 * left in the workspace. The later tests cover pooled requests, the cleanup after a turn and a
 * manifest replaced by a link.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/codex_app_server/agent.hpp"
#include "platform/base/json_reader.hpp"
#include "support/ordinary_user.hpp"
#include "support/outcome.hpp"
#include "support/proposer_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace cas = quarn_gepa::codex_app_server;
namespace ar = quarn_optimizer_platform::agent_runtime;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::ScratchDir;

// A manifest the proposer accepts, with one proposal that changes the "system" module. The
// evidence object is required: a test below shows that a manifest without it is refused.
Json valid_manifest() {
  return Json{
      {"schema_version", "gepa_workspace_proposal_v3"},
      {"critique", "The parent prompt lacks an output contract."},
      {"evidence",
       {{"reviewed_files", Json::array({"state/proposer_metadata.json"})},
        {"candidate_comparison", "Parent prompt misses the output contract."},
        {"failure_patterns", Json::array({"wrong label"})},
        {"winning_patterns", Json::array({"short answers"})},
        {"example_ids_used", Json::array({"ex-1"})}}},
      {"rationale", "Add an output contract."},
      {"proposals", Json::array({Json{{"proposal_type", "parent_variation"},
                                      {"parent_candidate_ids", Json::array({"seed"})},
                                      {"rationale", "Adds a hard output rule."},
                                      {"proposed_payload", {{"system", "Answer with one label only."}}}}})},
  };
}

Json parse(const fs::path& path) { return Json::parse(read_file(path)); }

// Replaces the file's old content. It does not create directories, so the parent has to exist
// before the call.
void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The agent's side of a turn: writes (or not) the manifest and answers with
// the protocol messages a real turn would have carried.
struct ScriptedTurn {
  // Without a value the agent writes no manifest, and whatever the workspace held there stays.
  std::optional<std::string> manifest_text = valid_manifest().dump();
  // Has three states that the tests tell apart: no value, a JSON null and an object with counts.
  std::optional<Json> usage = Json{{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}};
  std::optional<ar::SupervisorReceipt> receipt;
  std::optional<std::string> shutdown_warning;
  // Must not be empty, and its last message has to be the completed turn, because services() hands
  // back received.back() as the final turn.
  std::vector<Json> received = {
      Json{{"jsonrpc", "2.0"}, {"method", "turn/started"}, {"params", {{"turn", {{"id", "turn-1"}}}}}},
      Json{{"jsonrpc", "2.0"}, {"method", "turn/completed"},
           {"params", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}},
  };
  // Holds the requests in the order they came, including those answered with a failure, so an
  // empty list proves that no turn was started.
  std::vector<ar::CodexTurnRequest> requests;
  // When set, the turn returns this error before it writes anything to the workspace.
  std::optional<OptimizerError> failure;
  // What the agent does in its workspace besides the manifest.
  std::function<void(const fs::path&)> act;

  // The callback keeps a pointer to this script, so the script must outlive the services. It reads
  // the fields when the turn runs, so a test can change them between two runs.
  cas::AgentProposerServices services() {
    cas::AgentProposerServices out;
    out.run_turn = [this](ar::CodexTurnRequest request) -> Result<ar::AgentTurnOutcome> {
      // Copied out first, because the next line moves the request away.
      const fs::path workspace = request.workspace;
      requests.push_back(std::move(request));
      if (failure) return *failure;
      // The "proposal" directory must already be there when the turn starts. The manifest is
      // written before act runs, so act can still replace files or take away permissions.
      if (manifest_text) write(workspace / "proposal" / "manifest.json", *manifest_text);
      if (act) act(workspace);
      ar::AgentTurnOutcome turn;
      turn.thread_id = "thread-1";
      turn.turn_id = "turn-1";
      turn.thread_response = Json{{"id", 2}, {"result", {{"thread", {{"id", "thread-1"}}}}}};
      turn.final_turn = received.back();
      turn.usage = usage;
      turn.sent_messages = {Json{{"id", 1}, {"method", "initialize"}}};
      turn.received_messages = received;
      turn.supervisor_receipt = receipt;
      turn.shutdown_warning = shutdown_warning;
      return turn;
    };
    return out;
  }
};

class AgentProposer : public ::testing::Test {
 protected:
  // The run creates this directory, not the fixture. A test that needs its files earlier has to
  // materialize the workspace itself.
  fs::path workspace() const { return dir.path() / "proposer_workspaces" / "generation_003"; }
  // Builds the input and the services anew for each call, so changes to the config or the script
  // take effect in the next run.
  Result<Json> run() { return cas::run_codex_app_server_proposer(fixture.input(workspace()), turn.services()); }
  fs::path artifacts() const { return workspace() / ".agent_artifacts"; }

  ScratchDir dir;
  quarn_test::ProposerFixture fixture;
  ScriptedTurn turn;
};

TEST_F(AgentProposer, RunsOneTurnAndReturnsTheResultWithArtifacts) {
  ASSERT_OK_AND_ASSIGN(Json result, run());
  ASSERT_EQ(turn.requests.size(), 1u);
  const ar::CodexTurnRequest& request = turn.requests[0];
  // Compares the whole object, so an extra key, such as a sandbox that was not configured, fails
  // the test as well.
  EXPECT_EQ(request.thread_start_params,
            (Json{{"instructions", "You are the GEPA workspace proposer. Work only inside this workspace."},
                  {"model", "gpt-5.4-mini"}}));
  // The prompt is taken from the request and put into the expected value, so the next check covers
  // the shape of the parameters alone. The text itself is compared after it.
  const std::string prompt = request.turn_start_params["input"][0]["text"];
  EXPECT_EQ(request.turn_start_params,
            (Json{{"input", Json::array({Json{{"text", prompt}, {"textElements", Json::array()}, {"type", "text"}}})},
                  {"model", "gpt-5.4-mini"}}));
  EXPECT_EQ(prompt, cas::agent_proposer_prompt(fixture.input(workspace()), cas::default_proposer_best_practices()));
  EXPECT_EQ(request.client_name, "quarn-optimizers-gepa");
  EXPECT_EQ(request.client_title, "quarn-optimizers GEPA");
  EXPECT_EQ(request.client_version, "0.2.22");
  EXPECT_EQ(request.run_id, "run-1");
  EXPECT_EQ(request.workspace, workspace());
  EXPECT_EQ(request.turn_timeout, std::chrono::seconds(300));
  EXPECT_EQ(request.message_stall_timeout, std::chrono::seconds(120));
  EXPECT_FALSE(request.observer.has_value());

  EXPECT_EQ(result["backend"], "codex_app_server");
  EXPECT_EQ(result["runtime_substrate"], "local");
  EXPECT_EQ(result["workspace"], workspace().string());
  EXPECT_EQ(result["proposals"].size(), 1u);
  EXPECT_EQ(result["proposals"][0]["proposed_payload"]["system"], "Answer with one label only.");
  EXPECT_EQ(result["usage"]["prompt_tokens"], 100);
  // The result carries the normalized usage and not the agent's raw counts, so the expected value
  // goes through the same function.
  EXPECT_EQ(result["usage"], cas::normalize_proposer_usage(fixture.config, "gpt-5.4-mini", *turn.usage));
  EXPECT_EQ(result["received_messages"], Json(turn.received));
  EXPECT_TRUE(result["proposer_stream_chunks"].is_array());
  // Optional parts are left out of the result when the turn had none, whereas the session file
  // below lists the receipt as null.
  EXPECT_FALSE(result.contains("nano_codex"));
  EXPECT_FALSE(result.contains("supervisor_receipt"));
  EXPECT_FALSE(result.contains("shutdown_warning"));
  // Other evidence warnings are allowed here. Just the one about missing usage must be absent,
  // since this turn reported its counts.
  for (const Json& warning : result["evidence_warnings"]) {
    EXPECT_NE(warning, "proposer usage missing from codex turn payload; token counts may be incomplete");
  }

  // The second write replaced the interim response with the result.
  EXPECT_EQ(parse(artifacts() / "opencode_response.json"), result);
  // Compared as a whole, so a key added to the session file has to be added here as well.
  const Json session = parse(artifacts() / "opencode_session.json");
  EXPECT_EQ(session, (Json{{"approval_policy", nullptr},
                           {"auth_mode", "auto"},
                           {"backend", "codex_app_server"},
                           {"final_turn", turn.received.back()},
                           {"model", "gpt-5.4-mini"},
                           {"runtime_substrate", "local"},
                           {"sandbox_mode", nullptr},
                           {"schema_version", "gepa_codex_app_server_session.v1"},
                           {"supervisor_receipt", nullptr},
                           {"thread_id", "thread-1"},
                           {"thread_response", {{"id", 2}, {"result", {{"thread", {{"id", "thread-1"}}}}}}},
                           {"turn_id", "turn-1"},
                           {"workspace", workspace().string()}}));
  EXPECT_EQ(parse(artifacts() / "opencode_messages.json"),
            (Json{{"received", turn.received},
                  {"schema_version", "gepa_codex_app_server_messages.v1"},
                  {"sent", Json::array({Json{{"id", 1}, {"method", "initialize"}}})}}));
  // Holds one message per line in the order received, with a newline after the last one too.
  EXPECT_EQ(read_file(artifacts() / "opencode_sse_events.jsonl"),
            turn.received[0].dump() + "\n" + turn.received[1].dump() + "\n");
  // The inventory was rewritten after the turn and lists its artifacts.
  const std::string pack = read_file(workspace() / "state" / "workspace_pack_manifest.json");
  EXPECT_NE(pack.find(".agent_artifacts/opencode_response.json"), std::string::npos);
}

// The workspace, the turn's prompt and the evidence warnings of one turn
// read the same rollouts, examples, summary and metadata: each is built once.
TEST_F(AgentProposer, OneTurnBuildsEachEvidenceDocumentOnce) {
  // The fixture counts into this map while the run goes on, so it must live until the run is over.
  std::map<std::string, int> built;
  fixture.count_evidence_builds(built);
  ASSERT_OK(run());
  // Comparing the whole map fails on a second build, on a missing one and on a document of another
  // name.
  EXPECT_EQ(built, (std::map<std::string, int>{
                       {"examples", 1}, {"failure_summary", 1}, {"metadata", 1}, {"rollouts", 1}}));
}

// Outer blanks are removed from the sandbox mode, effort and service tier, and an approval policy
// of nothing but blanks counts as not set. The model is passed on untouched, with its leading
// space.
TEST_F(AgentProposer, TurnParametersFollowTheTrimmedSettings) {
  auto& proposer = fixture.config.proposer;
  proposer.sandbox_mode = " read-only ";
  proposer.approval_policy = "   ";
  proposer.reasoning_effort = " high";
  proposer.service_tier = "flex ";
  proposer.model = " custom-model";
  // Zero is raised to one second for both limits, as the checks below expect.
  proposer.timeout_seconds = 0;
  proposer.message_stall_timeout_seconds = 0;
  ASSERT_OK(run());
  const ar::CodexTurnRequest& request = turn.requests.at(0);
  EXPECT_EQ(request.thread_start_params,
            (Json{{"instructions", "You are the GEPA workspace proposer. Work only inside this workspace."},
                  {"model", " custom-model"},
                  {"sandbox", "read-only"}}));
  const Json& params = request.turn_start_params;
  EXPECT_FALSE(params.contains("approvalPolicy"));
  EXPECT_EQ(params["effort"], "high");
  EXPECT_EQ(params["serviceTier"], "flex");
  EXPECT_EQ(params["model"], " custom-model");
  // The sandbox is sent in two forms: the thread start gets the trimmed mode word, while the turn
  // start gets a policy object built from it.
  EXPECT_EQ(params["sandboxPolicy"], cas::sandbox_policy_for_mode("read-only"));
  EXPECT_EQ(params["sandboxPolicy"]["type"], "readOnly");
  EXPECT_EQ(request.model, " custom-model");
  EXPECT_EQ(request.turn_timeout, std::chrono::seconds(1));
  EXPECT_EQ(request.message_stall_timeout, std::chrono::seconds(1));
  const Json session = parse(artifacts() / "opencode_session.json");
  // The session file records the settings as they were configured, blanks included, and not the
  // trimmed values that were sent.
  EXPECT_EQ(session["sandbox_mode"], " read-only ");
  EXPECT_EQ(session["approval_policy"], "   ");
}

TEST_F(AgentProposer, PromptEndsWithTheFixedInstructions) {
  const auto input = fixture.input(workspace());
  // The guide has blanks around it on purpose: the expected text below shows it trimmed, with the
  // prompt's own blank lines in their place.
  const std::string prompt = cas::agent_proposer_prompt(input, "\n  Guide text.\n\n");
  const std::string context = cas::proposer_prompt_context(input);
  // A reverse search limited to position 0 finds the context only at the very start, so this is a
  // test for a prefix. The substr below relies on it.
  ASSERT_EQ(prompt.rfind(context, 0), 0u);
  const std::string rest = prompt.substr(context.size());
  EXPECT_EQ(rest.rfind("\n\nPrompting best practices:\nGuide text.\n\nRead README.md, prompting_best_practices.md, "
                       "proposal/PROPOSAL_SCHEMA.md, and the allow-listed state files named there.\n",
                       0),
            0u);
  EXPECT_NE(rest.find("\nPropose exactly 2 prompt candidates for generation 3.\nUse only these target modules: "
                      "system.\n"),
            std::string::npos);
  EXPECT_NE(rest.find("\n" + cas::proposer_policy_text(fixture.program) + "\n"), std::string::npos);
  const std::string tail = "Do not print pseudo-tool calls. Use real file inspection and file editing.";
  EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
  // Counts the line breaks after the context, those of the policy text included. A line added or
  // lost between the checked pieces changes the 18 even if the checks above still pass.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'),
            std::count(context.begin(), context.end(), '\n') + 18);
}

// A first response marked "pending" is written before the manifest is checked. A refusal has to
// leave it in place, so that the turn can still be looked into afterwards.
TEST_F(AgentProposer, RefusedManifestLeavesThePendingResponse) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;
    const char* error;
  };
  const Case kCases[] = {
      {"no manifest written", std::nullopt, ""},
      {"no evidence", R"({"schema_version": "gepa_workspace_proposal_v3", "proposals": []})",
       "proposer error: codex app-server proposer manifest omitted required evidence object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty workspace, so that files of the case before cannot satisfy
    // the checks.
    fs::remove_all(workspace());
    turn.manifest_text = c.manifest;
    // Without a manifest the workspace keeps its skeleton, whose proposals
    // list is empty.
    const auto result = run();
    ASSERT_FALSE(result.ok());
    // An empty error text means that the case asks for a failure but does not fix its wording.
    if (*c.error != '\0') {
      EXPECT_EQ(outcome(result), c.error);
    }
    const Json response = parse(artifacts() / "opencode_response.json");
    EXPECT_EQ(response["manifest_validation"], "pending");
    EXPECT_EQ(response["backend"], "codex_app_server");
    EXPECT_FALSE(response.contains("proposals"));
    // The inventory is written again only after the manifest is accepted, so after a refusal it
    // does not list the artifacts yet.
    const std::string pack = read_file(workspace() / "state" / "workspace_pack_manifest.json");
    EXPECT_EQ(pack.find(".agent_artifacts"), std::string::npos);
  }
}

TEST_F(AgentProposer, UsageMissingOrNullAndTheSupervisorReceipt) {
  // With no usage at all, the run still succeeds: the total becomes 0 and the warning is the last
  // in the list.
  turn.usage.reset();
  ASSERT_OK_AND_ASSIGN(Json without_usage, run());
  EXPECT_EQ(without_usage["evidence_warnings"].back(),
            "proposer usage missing from codex turn payload; token counts may be incomplete");
  EXPECT_EQ(without_usage["usage"]["total_tokens"], 0);

  // A JSON null counts as usage that was present, so the warning about missing usage must not
  // appear.
  turn.usage = Json(nullptr);
  ar::SupervisorReceipt receipt;
  receipt.substrate = "docker";
  receipt.container_name = "gepa-agent-1";
  receipt.cleanup_status = "cleaned";
  turn.receipt = receipt;
  turn.shutdown_warning = "agent did not exit";
  ASSERT_OK_AND_ASSIGN(Json with_receipt, run());
  for (const Json& warning : with_receipt["evidence_warnings"]) {
    EXPECT_NE(warning, "proposer usage missing from codex turn payload; token counts may be incomplete");
  }
  // The receipt shows up in the result and in the session file, both times in its own JSON form.
  EXPECT_EQ(with_receipt["supervisor_receipt"], receipt.to_json());
  EXPECT_EQ(with_receipt["shutdown_warning"], "agent did not exit");
  EXPECT_EQ(parse(artifacts() / "opencode_session.json")["supervisor_receipt"], receipt.to_json());
}

// The error text contains "{}" and has to come back unaltered, with nothing put in the braces and
// no wording added by the proposer.
TEST_F(AgentProposer, TurnFailureIsReturnedUnchanged) {
  turn.failure = OptimizerError::proposer("codex app-server turn did not complete: {}");
  EXPECT_EQ(outcome(run()), "proposer error: codex app-server turn did not complete: {}");
  // The artifacts are written after a completed turn, so a failed one leaves not even their
  // directory.
  EXPECT_FALSE(fs::exists(artifacts()));
}

// The request id pads the generation to at least three digits, so 7 gives 007 and 1234 stays as it
// is. The round and the workspace id use the bare number.
TEST_F(AgentProposer, PooledRequestNamesTheGenerationAndTheScrubbedProgram) {
  struct Case {
    std::uint64_t generation;
    const char* request_id;
    const char* round;
    const char* workspace_id;
  };
  const Case kCases[] = {
      {7, "run-1-generation-007", "7", "generation_7"},
      {1234, "run-1-generation-1234", "1234", "generation_1234"},
  };
  // A selection term in the program's metadata: the workspace's copy of the
  // program drops it, and so must the agent's static context.
  fixture.program.metadata["pareto_front_notes"] = "leak";
  fixture.program.metadata["task_note"] = "keep";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.generation);
    auto input = fixture.input(workspace());
    // Differs from the "generation_003" in the path, which shows that the ids come from the input
    // and not from the directory name.
    input.generation = c.generation;
    // Has to run before the checks below, which compare the static context with the files this
    // call writes.
    ASSERT_OK(cas::materialize_workspace(input));
    ASSERT_OK_AND_ASSIGN(auto pooled, cas::nano_proposer_turn_request(
                                          input, cas::agent_proposer_turn_request(input, "guide")));
    EXPECT_EQ(pooled.identity.request_id, c.request_id);
    EXPECT_EQ(pooled.identity.run_id, "run-1");
    EXPECT_EQ(pooled.identity.role, "gepa_proposer");
    EXPECT_EQ(pooled.identity.round, c.round);
    EXPECT_EQ(pooled.identity.treatment_preset, "prompt");
    EXPECT_EQ(pooled.identity.parent_candidate_id, "seed");
    EXPECT_EQ(pooled.identity.workspace_id, c.workspace_id);
    EXPECT_EQ(pooled.artifact_paths, std::vector<std::string>{"proposal/manifest.json"});
    EXPECT_EQ(pooled.default_record_dir, workspace() / ".nano_codex");
    EXPECT_FALSE(pooled.cancelled);
    const Json& context = pooled.static_context;
    EXPECT_EQ(context["schema_version"], "gepa.nano_codex.static_context.v1");
    EXPECT_EQ(context["target_modules"], Json::array({"system"}));
    EXPECT_EQ(context["proposer_prompt"], (Json{{"best_practices", nullptr}, {"best_practices_path", nullptr}}));
    EXPECT_EQ(context["task_info"], parse(workspace() / "state" / "task_info.json"));
    // The context must equal the workspace's copy of the program, so the selection term is missing
    // from both, while the ordinary note is kept.
    EXPECT_EQ(context["program"], parse(workspace() / "state" / "program.json"));
    EXPECT_FALSE(context["program"]["metadata"].contains("pareto_front_notes"));
    EXPECT_EQ(context["program"]["metadata"]["task_note"], "keep");
    // A second materialization over the same workspace passes the guard.
    EXPECT_OK(cas::materialize_workspace(input));
  }
}

// The refusal comes as a configuration error before a turn starts. The run must not fall back to
// an ordinary turn, which the empty request list proves.
TEST_F(AgentProposer, PooledTurnOnAnotherSubstrateIsRefused) {
  fixture.config.proposer.nano_codex.enabled = true;
  fixture.config.proposer.runtime_substrate = quarn_optimizer_platform::config::ExecutionSubstrate::Daytona;
  EXPECT_EQ(outcome(run()),
            "configuration error: nano-Codex supports only the explicit local substrate; fallback is forbidden");
  EXPECT_TRUE(turn.requests.empty());
}

}  // namespace

namespace {

// The key of the turn, in the environment the proposer reads it from, for
// the test's life.
class TurnKey {
 public:
  // The last argument makes setenv replace a value that is already there. The destructor then
  // removes the variable.
  explicit TurnKey(std::string key) : key_(std::move(key)) { ::setenv("OPENAI_API_KEY", key_.c_str(), 1); }
  ~TurnKey() { ::unsetenv("OPENAI_API_KEY"); }
  // Not copyable, because the destructor of a copy would remove the variable while the first
  // object is still in use.
  TurnKey(const TurnKey&) = delete;
  TurnKey& operator=(const TurnKey&) = delete;
  const std::string& value() const { return key_; }

 private:
  std::string key_;
};

// The answer of a directory the agent made read-only, as an ordinary user
// meets it: the removal of `refused` is denied.
class DeniedRemoval final : public quarn_optimizer_platform::files::PosixFileSystem {
 public:
  explicit DeniedRemoval(std::string refused) : refused_(std::move(refused)) {}
  quarn_optimizer_platform::Status remove_file(const fs::path& path) const override {
    // EACCES is error 13 on Linux, the number the cleanup test looks for in the message.
    if (denied(path)) return OptimizerError::io_errno(path.string(), EACCES);
    return PosixFileSystem::remove_file(path);
  }
  // Both kinds of removal are covered, so the refusal holds whichever one the cleanup uses for the
  // entry.
  quarn_optimizer_platform::Status remove_tree(const fs::path& path) const override {
    if (denied(path)) return OptimizerError::io_errno(path.string(), EACCES);
    return PosixFileSystem::remove_tree(path);
  }

 private:
  bool denied(const fs::path& path) const {
    const std::string text = path.string();
    // True if the path ends with the refused text. "state/agent_note.txt" has 20 characters, so a
    // path of 50 is compared from position 30. The size check comes first because the subtraction
    // would wrap around for a shorter path.
    return text.size() >= refused_.size() && text.compare(text.size() - refused_.size(), refused_.size(), refused_) == 0;
  }
  std::string refused_;
};

// Puts the key in three kinds of place: a directory the workspace already has, the workspace root
// and a new directory. The new one has to be created before its file is written.
void leave_keys(const fs::path& workspace, const std::string& key) {
  write(workspace / "state" / "agent_note.txt", key);
  write(workspace / "scratch.txt", key);
  fs::create_directories(workspace / "notes");
  write(workspace / "notes" / "key.txt", key);
}

// One entry the agent made unremovable: the rest of its files go all the
// same, the run fails naming the cleanup (and no key), and the turn is paid.
TEST_F(AgentProposer, ACleanupThatFailsCleansTheRestAndChargesTheTurn) {
  // Set before the run, because the proposer reads the key from the environment.
  const TurnKey key("sk-proj-cleanup-0123456789abcdef");
  turn.act = [&key](const fs::path& workspace) { leave_keys(workspace, key.value()); };
  const DeniedRemoval door("state/agent_note.txt");
  cas::AgentProposerServices services = turn.services();
  // A plain pointer, so door must stay alive until the run has returned.
  services.fs = &door;
  cas::SpentUsage spent;
  cas::CodexProposerInput input = fixture.input(workspace());
  // The failed result has no room for the usage, so it comes back through this object, which the
  // test still owns after the input is moved.
  input.spent = &spent;
  const auto result = cas::run_codex_app_server_proposer(std::move(input), services);
  ASSERT_FALSE(result.ok());
  const std::string shown = result.error().to_string();
  EXPECT_NE(shown.find("workspace cleanup after the agent's turn failed"), std::string::npos) << shown;
  EXPECT_NE(shown.find("agent_note.txt"), std::string::npos) << shown;
  EXPECT_NE(shown.find("os error 13"), std::string::npos) << shown;
  // These entries are not the refused one, so they must be gone even though the cleanup as a whole
  // failed.
  EXPECT_FALSE(fs::exists(workspace() / "scratch.txt"));
  EXPECT_FALSE(fs::exists(workspace() / "notes"));
  // The turn took place and used its 120 tokens, so they are reported although the run ends in an
  // error.
  ASSERT_TRUE(spent.usage.has_value());
  EXPECT_EQ((*spent.usage)["total_tokens"], 120);
}

// The same with the real door, as a user root's override does not cover:
// the agent writes its note and then takes the write right away from
// "state"; the note goes and the run goes on.
TEST_F(AgentProposer, AStateDirectoryTheAgentMadeReadOnlyIsCleanedAndTheRunGoesOn) {
  const TurnKey key("sk-proj-read-only-0123456789abcdef");
  turn.act = [&key](const fs::path& workspace) {
    leave_keys(workspace, key.value());
    // Comes after the files are written, since no new file could be created in "state" afterwards.
    // Deleting a file needs write permission on its directory, not on the file, so this is what
    // stands in the way of the cleanup.
    fs::permissions(workspace / "state", fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  };
  // The directory has to exist before its path is handed to as_ordinary_user.
  fs::create_directories(dir.path());
  // The body reports back through a string alone: empty stands for success, and otherwise it holds
  // the error text. The remaining checks look at the files on disk.
  const std::string shown = quarn_test::as_ordinary_user(dir.path(), [&] {
    cas::SpentUsage spent;
    cas::CodexProposerInput input = fixture.input(workspace());
    input.spent = &spent;
    const auto result = cas::run_codex_app_server_proposer(std::move(input), turn.services());
    return result.ok() ? std::string() : result.error().to_string();
  });
  EXPECT_EQ(shown, "");
  for (const char* left : {"state/agent_note.txt", "scratch.txt", "notes"}) {
    EXPECT_FALSE(fs::exists(workspace() / left)) << left;
  }
  // This file lies in the same directory as the note. The cleanup must remove what the agent left
  // there and keep the proposer's own file.
  EXPECT_TRUE(fs::is_regular_file(workspace() / "state" / "workspace_pack_manifest.json"));
}

// A manifest the agent left as a link (to a device without end) is named,
// with what it was, not lost as a file that is not there.
TEST_F(AgentProposer, AManifestLeftAsALinkIsNamed) {
  // The script writes no manifest here, so act swaps the one the workspace came with for a link.
  // The old file must go first, because a link cannot be created over an existing name.
  turn.manifest_text.reset();
  turn.act = [](const fs::path& workspace) {
    fs::remove(workspace / "proposal" / "manifest.json");
    // Reading this device does not come to an end, so code that followed the link would not get a
    // complete file.
    fs::create_symlink("/dev/zero", workspace / "proposal" / "manifest.json");
  };
  cas::SpentUsage spent;
  cas::CodexProposerInput input = fixture.input(workspace());
  input.spent = &spent;
  const auto result = cas::run_codex_app_server_proposer(std::move(input), turn.services());
  ASSERT_FALSE(result.ok());
  // The limit is 16 * 1024 * 1024 = 16777216 bytes. The message gives the full path and says what
  // was found there.
  EXPECT_EQ(result.error().to_string(),
            "proposer error: codex app-server agent file " +
                (workspace() / "proposal" / "manifest.json").string() +
                " must be a regular file of at most 16777216 bytes (16 MiB), reached without links: "
                "the agent left a link there, which is removed");
  // symlink_status looks at the link itself and not at its target, so the check passes only if no
  // entry is left under that name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace() / "proposal" / "manifest.json")));
  // As with the failed cleanup, the usage of the turn is reported although the run was refused.
  EXPECT_TRUE(spent.usage.has_value());
}

}  // namespace
