/*
 * Runs the staleness reviewer with a scripted turn in place of a live agent and checks what it
 * returns, writes and asks for. The fixture's run_turn records the request, then either returns
 * the set failure or changes the workspace as an agent would and reports a fixed outcome.
 * Assertions look at the returned Result, the files under root() and the recorded requests. Tests
 * set the fixture's fields first and run the review afterwards. The texts handed to the agent are
 * pinned word for word, so rewording them means changing the literals here too.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/codex_app_server/agent.hpp"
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

Json parse_json_file(const fs::path& path) { return Json::parse(read_file(path)); }

// The fields below work as switches: left alone, they give a turn that succeeds, reports no usage
// and leaves the seeded verdict as it was.
class StalenessReviewer : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.config.proposer.backend = "codex_app_server";
    // The lambda captures this, so the switches are read when the turn runs and not when SetUp
    // installs it. A test may therefore change them between two runs.
    services.run_turn = [this](ar::CodexTurnRequest request) -> Result<ar::AgentTurnOutcome> {
      requests.push_back(request);
      // Comes after the recording and before any file is touched, so a failed turn still counts in
      // requests and leaves the workspace as it was seeded.
      if (failure) return *failure;
      if (verdict_text) {
        // An ofstream makes no directories, so this relies on the reviewer having laid out review/
        // before the turn starts. The stream closes at the end of the block, which puts the text
        // on disk before act runs or the reviewer reads it.
        std::ofstream out(request.workspace / "review" / "verdict.json", std::ios::trunc);
        out << *verdict_text;
      }
      // Runs after the verdict text is written, so act can still replace or remove that file.
      if (act) act(request.workspace);
      ar::AgentTurnOutcome turn;
      turn.thread_id = "thread-r";
      turn.turn_id = "turn-r";
      turn.thread_response = Json{{"result", {{"thread", {{"id", "thread-r"}}}}}};
      turn.final_turn = Json{{"method", "turn/completed"}};
      turn.usage = usage;
      turn.sent_messages = {Json{{"method", "turn/start"}}};
      turn.received_messages = received;
      return turn;
    };
  }

  // ScratchDir provides only the directory above; this path exists once the reviewer has made it,
  // which lets a test take its absence as proof that nothing was written.
  fs::path root() const { return dir.path() / "staleness_reviews" / "gepa_review_0123456789abcdef"; }

  // Built afresh on each call, so changes a test makes to the fixture reach the next run.
  // run_config and program are plain pointers into the fixture and must not outlive it.
  cas::CodexStalenessReviewerInput input() const {
    cas::CodexStalenessReviewerInput value;
    value.current_best = fixture.parent;
    value.stale_candidates = fixture.candidates;
    value.workspace_root = root();
    value.item = Json{{"item_id", "evaluate:1"}};
    value.pool_summary = Json{{"current_pool_version", 3}};
    value.run_config = &fixture.config;
    value.program = &fixture.program;
    return value;
  }

  // Leaves spent unset. A test that wants the usage of a failed review has to build its own input
  // and call the reviewer directly.
  Result<Json> run() { return cas::run_codex_staleness_reviewer(input(), services); }

  ScratchDir dir;
  quarn_test::ProposerFixture fixture;
  cas::AgentProposerServices services;
  std::vector<ar::CodexTurnRequest> requests;
  // Unset means the agent never writes, so the seeded verdict is what the reviewer reads.
  std::optional<std::string> verdict_text;
  // When unset, the response still carries a usage object, with total_tokens at 0.
  std::optional<Json> usage;
  // These messages end up in opencode_sse_events.jsonl, one compact JSON object to a line.
  std::vector<Json> received;
  // When set, it wins over verdict_text and act, neither of which is then applied.
  std::optional<OptimizerError> failure;
  // What the agent does in its workspace besides the verdict.
  std::function<void(const fs::path&)> act;
};

// A verdict the agent left as a link is named, with what it was, and the
// review is charged what the agent reported.
TEST_F(StalenessReviewer, AVerdictLeftAsALinkIsNamedAndTheReviewCharged) {
  // The turn itself succeeds and reports these 10 tokens; only the reading of the verdict fails.
  usage = Json{{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}};
  verdict_text.reset();
  act = [](const fs::path& workspace) {
    // The seeded file has to go first, because create_symlink throws when the path already exists.
    // /dev/zero never reaches an end of file, so a reader that followed the link would not finish.
    fs::remove(workspace / "review" / "verdict.json");
    fs::create_symlink("/dev/zero", workspace / "review" / "verdict.json");
  };
  // A failed Result holds an error and no response, so the usage comes back through this object.
  // It is passed by pointer and has to live until the call returns.
  cas::SpentUsage spent;
  cas::CodexStalenessReviewerInput reviewed = input();
  reviewed.spent = &spent;
  const auto result = cas::run_codex_staleness_reviewer(std::move(reviewed), services);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().to_string().find("review/verdict.json must be a regular file"), std::string::npos)
      << result.error().to_string();
  EXPECT_NE(result.error().to_string().find("the agent left a link there"), std::string::npos);
  // Stops the test here when nothing was charged, since the next line dereferences the optional.
  ASSERT_TRUE(spent.usage.has_value());
  EXPECT_EQ((*spent.usage)["total_tokens"], 10);
}

TEST_F(StalenessReviewer, WorkspaceTextsAreExact) {
  // Two names show the separator: the list is joined with a comma and a blank, giving "a, b".
  const std::string readme = cas::staleness_review_readme({"a", "b"});
  EXPECT_EQ(readme,
            "# GEPA Staleness Reviewer Workspace\n"
            "\n"
            "You are reviewing stale ZirozAvidir work before it is folded back into the current artifact pool.\n"
            "\n"
            "Read `state/staleness_review_request.json` and `review/VERDICT_SCHEMA.md`.\n"
            "Choose exactly one verdict:\n"
            "\n"
            "- `accept`: the stale candidate is still compatible with the current pool.\n"
            "- `discard`: the stale candidate is obsolete or conflicts with newer accepted pool changes.\n"
            "- `patch`: provide a full replacement `patched_payload` for the target modules.\n"
            "\n"
            "If patching, preserve every target module key and write a complete payload object. Target "
            "modules: a, b.\n"
            "Write strict JSON to `review/verdict.json`.\n");
  // With no modules the sentence stays and the list is simply empty, leaving the full stop right
  // after the blank.
  EXPECT_NE(cas::staleness_review_readme({}).find("Target modules: .\n"), std::string::npos);

  // The schema is a fixed head, one sentence that depends on the number of modules, and a fixed
  // tail. Splitting it this way lets the three checks below differ only in the middle sentence.
  const std::string schema_head =
      "# GEPA Staleness Review Verdict Schema\n"
      "\n"
      "Write `review/verdict.json` as strict JSON:\n"
      "\n"
      "```json\n"
      "{\n"
      "  \"schema_version\": \"gepa_staleness_review_v1\",\n"
      "  \"verdict\": \"accept | discard | patch\",\n"
      "  \"reason\": \"Short explanation grounded in state/staleness_review_request.json.\",\n"
      "  \"patched_payload\": {\n"
      "    \"<target_module>\": \"<full replacement instruction>\"\n"
      "  }\n"
      "}\n"
      "```\n"
      "\n"
      "Rules:\n"
      "\n"
      "- Use `accept` when the stale candidate's prompt remains compatible with the current pool.\n"
      "- Use `discard` when the candidate duplicates, conflicts with, or is dominated by current pool changes.\n"
      "- Use `patch` when a small language-space repair can rebase the stale candidate onto the current pool.\n";
  const std::string schema_tail = "- If verdict is not `patch`, set `patched_payload` to null.\n";
  const std::string single = "- When verdict is patch, patched_payload must include the single target module key.\n";
  const std::string every = "- When verdict is patch, patched_payload must include every target module key.\n";
  EXPECT_EQ(cas::staleness_verdict_schema({"a"}), schema_head + single + schema_tail);
  // An empty list takes the singular sentence, the same as one module does; three modules take the
  // plural one.
  EXPECT_EQ(cas::staleness_verdict_schema({}), schema_head + single + schema_tail);
  EXPECT_EQ(cas::staleness_verdict_schema({"a", "b", "c"}), schema_head + every + schema_tail);

  EXPECT_EQ(cas::staleness_review_prompt({"a", "b", "c"}),
            "Read README.md, review/VERDICT_SCHEMA.md, and state/staleness_review_request.json. Decide whether "
            "the stale ZirozAvidir work should be accepted, discarded, or patched. Use only these target modules "
            "when patching: a, b, c. Write the verdict as strict JSON to review/verdict.json. Do not print "
            "pseudo-tool calls; inspect files and edit the verdict file.");
}

// Neither verdict_text nor act is set, so an agent that does nothing gives an accept with an empty
// reason. The rest of the test walks through the files such a review leaves behind.
TEST_F(StalenessReviewer, UntouchedSeedIsAnAcceptWithArtifacts) {
  ASSERT_OK_AND_ASSIGN(Json response, run());
  EXPECT_EQ(response["verdict"], cas::seeded_staleness_verdict());
  EXPECT_EQ(response["backend"], "codex_app_server");
  EXPECT_EQ(response["model"], "gpt-5.4-mini");
  EXPECT_EQ(response["runtime_substrate"], "local");
  EXPECT_EQ(response["workspace"], root().string());
  EXPECT_EQ(response["usage"]["total_tokens"], 0);
  EXPECT_FALSE(response.contains("supervisor_receipt"));
  EXPECT_FALSE(response.contains("shutdown_warning"));

  EXPECT_EQ(read_file(root() / "README.md"), cas::staleness_review_readme({"system"}));
  EXPECT_EQ(read_file(root() / "review" / "VERDICT_SCHEMA.md"), cas::staleness_verdict_schema({"system"}));
  // Compared as text to pin the layout: keys in alphabetical order, two blanks of indentation and
  // one newline at the end.
  EXPECT_EQ(read_file(root() / "review" / "verdict.json"),
            "{\n  \"patched_payload\": null,\n  \"reason\": \"\",\n  \"schema_version\": "
            "\"gepa_staleness_review_v1\",\n  \"verdict\": \"accept\"\n}\n");
  const Json request = parse_json_file(root() / "state" / "staleness_review_request.json");
  EXPECT_EQ(request["schema_version"], "gepa_staleness_review_request_v1");
  EXPECT_EQ(request["run_id"], "run-1");
  EXPECT_EQ(request["current_best"], fixture.parent.to_json());
  // The fixture's list of candidates holds one entry equal to its parent, so the same object is
  // expected here and under current_best.
  EXPECT_EQ(request["stale_candidates"], Json::array({fixture.parent.to_json()}));
  EXPECT_EQ(request["item"], (Json{{"item_id", "evaluate:1"}}));
  EXPECT_EQ(request["pool_summary"], (Json{{"current_pool_version", 3}}));
  EXPECT_EQ(request["program"], fixture.program.to_json());
  EXPECT_EQ(request["target_modules"], Json::array({"system"}));

  const fs::path artifacts = root() / ".agent_artifacts";
  EXPECT_EQ(parse_json_file(artifacts / "opencode_response.json"), response);
  const Json session = parse_json_file(artifacts / "opencode_session.json");
  EXPECT_EQ(session["schema_version"], "gepa_codex_staleness_review_session.v1");
  // Without a supervisor the two outputs differ: the response leaves the key out, while the
  // session file keeps it with a null value.
  EXPECT_TRUE(session["supervisor_receipt"].is_null());
  EXPECT_EQ(session["thread_id"], "thread-r");
  EXPECT_EQ(session["turn_id"], "turn-r");
  EXPECT_EQ(parse_json_file(artifacts / "opencode_messages.json")["schema_version"],
            "gepa_codex_staleness_review_messages.v1");
  EXPECT_EQ(read_file(artifacts / "opencode_sse_events.jsonl"), "");
  // The manifest has to name the session file, which holds the thread and turn ids and so can only
  // be filled in after the turn.
  const std::string pack = read_file(root() / "state" / "workspace_pack_manifest.json");
  EXPECT_NE(pack.find(".agent_artifacts/opencode_session.json"), std::string::npos);

  ASSERT_EQ(requests.size(), 1u);
  const ar::CodexTurnRequest& turn = requests[0];
  // The whole object is compared, so an added key such as a sandbox or approval setting would fail
  // here even if the two expected ones were right.
  EXPECT_EQ(turn.thread_start_params,
            (Json{{"instructions",
                   "You are the GEPA ZirozAvidir staleness reviewer. Work only inside this workspace."},
                  {"model", "gpt-5.4-mini"}}));
  EXPECT_EQ(turn.turn_start_params["input"][0]["text"], cas::staleness_review_prompt({"system"}));
  EXPECT_EQ(turn.client_title, "quarn-optimizers GEPA Staleness Reviewer");
  EXPECT_EQ(turn.client_name, "quarn-optimizers-gepa");
  EXPECT_EQ(turn.workspace, root());
}

// Feeds one verdict file per case through a full review and checks the outcome, the file left on
// disk and whether artifacts appear.
TEST_F(StalenessReviewer, VerdictIntake) {
  struct Case {
    const char* name;
    const char* file;
    const char* outcome;
    const char* rewritten;  // the verdict file afterwards; empty: as the agent left it
  };
  // Words are trimmed and lower-cased for the decision only: " Accept_As_Is " passes, yet the file
  // keeps that spelling and is just laid out anew. Whether a key is present decides which one is
  // read, so "verdict": 7 yields an empty word and the valid "decision" beside it is ignored. A
  // null patched_payload hides payload in the same way.
  const Case kCases[] = {
      {"accept as is, padded and capitalised", R"({"verdict": " Accept_As_Is "})", "ok",
       "{\n  \"verdict\": \" Accept_As_Is \"\n}\n"},
      {"decision when verdict is absent", R"({"decision": "Drop"})", "ok", ""},
      {"verdict present but not text", R"({"verdict": 7, "decision": "accept"})",
       "proposer error: staleness reviewer verdict must be accept, discard, or patch; got \"\"", ""},
      {"unknown word", R"({"verdict": "Maybe"})",
       "proposer error: staleness reviewer verdict must be accept, discard, or patch; got \"maybe\"", ""},
      {"not an object", R"("accept")",
       "proposer error: staleness reviewer verdict must be accept, discard, or patch; got \"\"", ""},
      {"repair with payload", R"({"verdict": "repair", "payload": {"system": "x"}})", "ok", ""},
      {"patched_payload null beats payload",
       R"({"verdict": "patch", "patched_payload": null, "payload": {"system": "x"}})",
       "proposer error: staleness reviewer patch verdict must include patched_payload", ""},
      {"patch with a list", R"({"verdict": "patch", "patched_payload": ["x"]})",
       "proposer error: staleness reviewer patch verdict must include patched_payload", ""},
      {"two objects: the second decides", "{\"verdict\": \"accept\"}\n{\"verdict\": \"discard\"}\n", "ok",
       "{\n  \"verdict\": \"discard\"\n}\n"},
      {"object then prose", "{\"verdict\": \"accept\"} looks good", "json error", ""},
      {"not JSON", "accept", "json error", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    verdict_text = c.file;
    const Result<Json> result = run();
    const std::string got = outcome(result);
    if (std::string(c.outcome) == "json error") {
      // rfind with position 0 is a starts-with test. Only the kind of error is pinned, as the
      // parser's own wording follows it.
      EXPECT_EQ(got.rfind("json error", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.outcome);
    }
    const std::string left = read_file(root() / "review" / "verdict.json");
    // A refused verdict must stay byte for byte as the agent wrote it. An accepted case without a
    // rewritten text is compared only by its parsed value, below.
    if (*c.rewritten != '\0') {
      EXPECT_EQ(left, c.rewritten);
    } else if (!result.ok()) {
      EXPECT_EQ(left, c.file);
    }
    if (result.ok()) {
      // The response has to agree with the file on disk. For two objects in a row this works
      // because the file has been rewritten to hold the second one alone.
      EXPECT_EQ((*result)["verdict"], Json::parse(left));
    } else {
      // A refused verdict writes no artifacts of this review.
      EXPECT_FALSE(fs::exists(root() / ".agent_artifacts" / "opencode_response.json"));
    }
    // Without this, the response file of an accepted case would still be there and fail the check
    // of the next refused one.
    fs::remove_all(root());
  }
}

// The settings are checked before the workspace is made and before a turn is started, so a refusal
// leaves neither a directory nor a request.
TEST_F(StalenessReviewer, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    const char* backend;
    bool nano;
    const char* outcome;
  };
  // The first case shows that the backend name is compared as it stands, without trimming. The
  // last one has the right backend, so the nano setting alone causes its refusal.
  const Case kCases[] = {
      {"backend with a trailing blank", "codex_app_server ", false,
       "configuration error: gepa.pipeline.staleness_policy = reflective requires proposer.backend = "
       "\"codex_app_server\" for the staleness reviewer"},
      {"chat backend", "chat_completions", false,
       "configuration error: gepa.pipeline.staleness_policy = reflective requires proposer.backend = "
       "\"codex_app_server\" for the staleness reviewer"},
      {"nano agent", "codex_app_server", true,
       "configuration error: nano-Codex does not yet support the reflective staleness reviewer; refusing to "
       "fall back to a one-shot proposer process"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fixture.config.proposer.backend = c.backend;
    fixture.config.proposer.nano_codex.enabled = c.nano;
    EXPECT_EQ(outcome(run()), c.outcome);
    EXPECT_FALSE(fs::exists(root()));
  }
  // Checked once after the loop, since requests gathers the turns of all three cases.
  EXPECT_TRUE(requests.empty());
}

TEST_F(StalenessReviewer, SettingsShapeTheTurnAndFailuresPassThrough) {
  auto& proposer = fixture.config.proposer;
  // A blank mode, an approval policy with blanks around it and a timeout of zero are the edge
  // values here; the checks below show how each is brought into shape.
  proposer.sandbox_mode = "   ";
  proposer.approval_policy = " never ";
  proposer.timeout_seconds = 0;
  proposer.model = "m-1";
  fixture.config.candidate.target_modules = {"a", "b", "c"};
  fixture.parent.payload = {{"a", "x"}, {"b", "y"}, {"c", "z"}};
  usage = Json{{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}};
  received = {Json{{"method", "item/started"}}, Json{{"method", "turn/completed"}}};
  ASSERT_OK_AND_ASSIGN(Json response, run());
  // The reference is good only until the second run below, where push_back may move the vector's
  // storage.
  const ar::CodexTurnRequest& turn = requests.at(0);
  // A sandbox mode of nothing but blanks counts as not set, so the key is left out of both
  // requests instead of being sent empty.
  EXPECT_FALSE(turn.thread_start_params.contains("sandbox"));
  EXPECT_FALSE(turn.turn_start_params.contains("sandboxPolicy"));
  EXPECT_EQ(turn.thread_start_params["approvalPolicy"], "never");
  EXPECT_EQ(turn.turn_start_params["approvalPolicy"], "never");
  // Zero is raised to one second, so the turn does not start with its time already used up.
  EXPECT_EQ(turn.turn_timeout, std::chrono::seconds(1));
  EXPECT_EQ(turn.model, "m-1");
  EXPECT_EQ(response["model"], "m-1");
  EXPECT_EQ(response["usage"]["prompt_tokens"], 7);
  EXPECT_NE(read_file(root() / "review" / "VERDICT_SCHEMA.md").find("every target module key"), std::string::npos);
  EXPECT_EQ(read_file(root() / ".agent_artifacts" / "opencode_sse_events.jsonl"),
            "{\"method\":\"item/started\"}\n{\"method\":\"turn/completed\"}\n");

  // The braces in the message must come through as they are, which shows that the text is not used
  // as a format string on the way.
  failure = OptimizerError::proposer("codex app-server turn did not complete: {}");
  // Clears the artifacts of the successful run above, which would otherwise make the last check
  // fail.
  fs::remove_all(root());
  EXPECT_EQ(outcome(run()), "proposer error: codex app-server turn did not complete: {}");
  // The seeded verdict is written before the turn and the artifacts only after a successful one,
  // so a failed turn leaves the first without the second.
  EXPECT_TRUE(fs::exists(root() / "review" / "verdict.json"));
  EXPECT_FALSE(fs::exists(root() / ".agent_artifacts"));
}

}  // namespace
