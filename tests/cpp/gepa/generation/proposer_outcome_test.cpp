/*
 * Checks what consume_proposer_outcome does to a run when a proposer job's result comes in. The
 * fixture opens a run with an active proposer round and two proposals; each test then calls the
 * function with a different response, workspace or round. Results are read back from three places:
 * the run state in memory, rows in the workspace database and fields of the told events. Several
 * inputs carry deliberately different numbers, so that a value ending up in the wrong place shows.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/generation.hpp"
#include "support/generation_run_fixture.hpp"
#include "platform/base/json_reader.hpp"
#include "support/workspace_fixture.hpp"

namespace quarn_gepa {
namespace {

namespace fs = std::filesystem;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::state_machine::OptimizerRunState;

// An ofstream does not create missing directories, so they are made first. The stream is a
// temporary, closed at the end of the statement, so the bytes are in the file before the caller
// goes on.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ProposerOutcomeTest : public quarn_test::GenerationRunFixture {
 protected:
  void SetUp() override {
    config.gepa.max_cost_usd = 2.0;
    config.gepa.max_total_rollouts = 50;
    open_run();
    state.cursor.generation = 7;
    // Consumption needs an active round to find the parent candidate and clears it afterwards.
    // This one names the parent both by index and by id; ParentResolutionFailures covers rounds
    // that lack one or both.
    engine::GepaActiveEvaluation round;
    round.stage = "proposer";
    round.candidate_index = 0;
    round.candidate_id = state.candidates[0].candidate_id;
    round.generation = 7;
    state.active_evaluation = round;
    // Starting totals are not zero, so adding can be told from overwriting: a job cost of 0.3 must
    // give 0.5 + 0.3 = 0.8, while the rollout count must stay 12.
    state.rollout_count = 12;
    state.cost_usd = 0.5;
    proposals = {proposal("Answer with the number only."), proposal("Show the working.")};
  }

  static engine::ProposedCandidate proposal(const std::string& text) {
    engine::ProposedCandidate proposed;
    proposed.payload = {{"system", text}};
    return proposed;
  }

  // Each row comes back as one string with its columns joined by " | ", which is the form the
  // expected values below are written in.
  std::vector<std::string> sql(const std::string& query) {
    return quarn_writers_test::rows(context->workspace.connection(), query);
  }

  std::vector<engine::ProposedCandidate> proposals;
};

TEST_F(ProposerOutcomeTest, RecordsTheRoundAndFillsTheQueue) {
  // The workspace as the agent left it: two genuine files, and entries that
  // would lead the run to hash files outside it.
  const fs::path workspace = dir_.path() / "proposer_workspaces" / "generation_007";
  // The outside files really exist, so leaving them out cannot be explained by a missing file.
  const fs::path outside = dir_.path() / "outside";
  write_file(workspace / "proposal/manifest.json", "{\"proposals\":[]}");
  write_file(workspace / ".agent_artifacts/opencode_messages.json", "[]");
  write_file(outside / "workspace_pack_manifest.json", "secret");
  write_file(outside / "session.json", "secret");
  // Seen through this link, state/workspace_pack_manifest.json is a regular file. Looking only at
  // the last part of the path would accept it, so the linked directory above it has to be noticed
  // too.
  fs::create_directory_symlink(outside, workspace / "state");
  // Here the last part of the path is itself the link, and following it would reach a regular
  // file.
  fs::create_symlink(outside / "session.json", workspace / ".agent_artifacts/opencode_session.json");
  // A directory stands where a file name is expected: the path exists, but there is no file
  // content to hash.
  fs::create_directories(workspace / ".agent_artifacts/opencode_response.json");

  context->state_machine.state = OptimizerRunState::Proposing;
  // The response reports a cost of 0.25 while the call below passes 0.3. The ledger must keep the
  // reported 0.25; the run total and the completed event must use 0.3.
  const Json response = {{"usage", {{"cost_usd", 0.25}}},
                         {"runtime_substrate", "docker"},
                         {"evidence_warnings", Json::array({"thin evidence", 3, ""})},
                         {"manifest", {{"evidence", {{"rows", 2}}}}}};
  engine::UsageTotals usage;
  usage.prompt_tokens = 100;
  usage.proposer_calls = 2;

  ASSERT_OK(consume_proposer_outcome(*context, state, "job-7", response, 0.3, proposals, usage,
                                     "codex_app_server", workspace.string()));

  EXPECT_FALSE(state.active_evaluation.has_value());
  EXPECT_EQ(state.usage.prompt_tokens, 100u);
  // The sum 0.5 + 0.3 is subject to rounding, hence the tolerant comparison; 0.25 in the ledger is
  // exact in binary and is compared directly.
  EXPECT_DOUBLE_EQ(state.cost_usd, 0.8);
  EXPECT_EQ(state.rollout_count, 12u);
  EXPECT_EQ(state.proposal_queue.size(), 2u);
  EXPECT_EQ(state.cursor.proposal_index, 0u);
  EXPECT_EQ(state.cursor.phase, GepaCursorPhase::ProposerWaiting);
  EXPECT_EQ(state.cursor.pipeline_state.parent_candidate_id, state.candidates[0].candidate_id);
  EXPECT_EQ(context->state_machine.state, OptimizerRunState::RolloutQueueing);

  ASSERT_EQ(state.usage_ledger.size(), 1u);
  const auto& ledger = state.usage_ledger[0];
  EXPECT_EQ(ledger.boundary, "proposer.codex");
  EXPECT_EQ(ledger.source_type, "proposer_generation");
  EXPECT_EQ(ledger.source_id, "generation_007");
  EXPECT_EQ(ledger.candidate_id, state.candidates[0].candidate_id);
  // The count is taken from usage.proposer_calls. The next test passes default totals and still
  // expects one call.
  EXPECT_EQ(ledger.call_count, 2u);
  EXPECT_EQ(ledger.cost_usd, std::optional<double>(0.25));
  EXPECT_EQ(ledger.metadata.at("cost_source"), "provider_reported");
  EXPECT_EQ(ledger.metadata.at("runtime_substrate"), "docker");
  // The number 3 is dropped because it is not a string, but the empty string is kept, so three
  // entries give a warning count of 2.
  EXPECT_EQ(ledger.metadata.at("warnings"), Json::array({"thin evidence", ""}));
  EXPECT_EQ(ledger.metadata.at("warning_count"), 2);
  EXPECT_EQ(ledger.metadata.at("workspace"), workspace.string());

  // Only the two regular files inside the workspace became artifacts.
  const std::string manifest_path = (workspace / "proposal/manifest.json").string();
  const std::string messages_path = (workspace / ".agent_artifacts/opencode_messages.json").string();
  EXPECT_EQ(sql("SELECT kind, path, retention FROM artifact_refs ORDER BY kind"),
            (std::vector<std::string>{"agent_messages | " + messages_path + " | run_evidence",
                                      "proposal_manifest | " + manifest_path + " | run_evidence"}));
  // The order is fixed by relation and then target_id. Both artifact paths share the workspace
  // prefix, and '.' sorts before 'p', so the messages file comes ahead of the manifest.
  EXPECT_EQ(sql("SELECT relation, source_type, target_type, target_id FROM plan_links "
                "ORDER BY relation, target_id"),
            (std::vector<std::string>{"evidence_source | evidence_frame | proposer_job | job-7",
                                      "subagent_artifact | proposer_job | artifact | " + messages_path,
                                      "subagent_artifact | proposer_job | artifact | " + manifest_path}));
  const auto frames = sql(
      "SELECT evidence_frame_id, subject_type, subject_id, kind, source, summary, severity "
      "FROM evidence_frames");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0],
            "evidence:gepa_proposer_output:job-7 | proposer_job | job-7 | gepa_proposer_output | "
            "codex_app_server | GEPA proposer job job-7 returned 2 proposals for generation 7 | "
            "info");
  ASSERT_OK_AND_ASSIGN(Json evidence_value,
                       quarn_optimizer_platform::json_reader::parse_json(
                           quarn_writers_test::one(context->workspace.connection(),
                                                   "SELECT evidence_json FROM evidence_frames")));
  // The expected ids come from the same helper the proposer evidence uses, so this checks that ids
  // and proposals agree, not how an id is formed.
  EXPECT_EQ(evidence_value["proposed_candidate_ids"],
            Json(proposal_ids_for_workspace_evidence(proposals)));
  EXPECT_EQ(evidence_value["manifest_evidence"], (Json{{"rows", 2}}));
  EXPECT_EQ(evidence_value["artifact_refs"].size(), 2u);

  // With 0.8 spent of 2.0 and 12 rollouts of 50, neither limit is reached.
  ASSERT_EQ(state.stopper_states.size(), 1u);
  EXPECT_EQ(state.stopper_states[0].status, "within_budget");
  EXPECT_EQ(state.stopper_states[0].reason, "proposer completed");
  EXPECT_EQ(state.stopper_states[0].evaluation_stage, "proposer");

  const auto completed = event_fields("proposer.completed");
  ASSERT_EQ(completed.size(), 1u);
  // The whole object is compared, so an added, renamed or missing event field fails here.
  EXPECT_EQ(completed[0], (Json{{"generation", 7},
                                {"proposal_count", 2},
                                {"model", "gpt-test"},
                                {"provider", "openai"},
                                {"backend", "codex_app_server"},
                                {"cost_usd", 0.3},
                                {"runtime_substrate", "docker"},
                                {"workspace", workspace.string()},
                                {"warning_count", 2},
                                {"warnings", Json::array({"thin evidence", ""})}}));
  const auto transitions = event_fields("optimizer.state.transitioned");
  EXPECT_EQ(transitions.size(), 1u);
}

TEST_F(ProposerOutcomeTest, WithoutWorkspaceOrReportedCost) {
  config.gepa.proposer_estimated_cost_usd.reset();
  // The function is handed the context and not the fixture's config, so the estimate has to be
  // cleared here as well.
  context->config.gepa.proposer_estimated_cost_usd.reset();
  context->state_machine.state = OptimizerRunState::Ready;
  state.cost_usd = 2.5;  // over the cost limit
  ASSERT_OK(consume_proposer_outcome(*context, state, "job-8", Json::object(), 0.1, proposals,
                                     engine::UsageTotals{}, "chat_completions", std::nullopt));
  ASSERT_EQ(state.usage_ledger.size(), 1u);
  const auto& ledger = state.usage_ledger[0];
  EXPECT_FALSE(ledger.cost_usd.has_value());
  EXPECT_EQ(ledger.call_count, 1u);
  // Without a reported cost the ledger leaves its cost empty and only names where the charged
  // amount came from. The 0.1 passed in is still added to the run total, 2.5 + 0.1 = 2.6.
  EXPECT_EQ(ledger.metadata.at("cost_source"), "configured_reservation_ceiling");
  // The ledger metadata omits the key altogether, whereas the completed event below keeps it with
  // a null value.
  EXPECT_EQ(ledger.metadata.count("workspace"), 0u);
  EXPECT_EQ(ledger.metadata.at("runtime_substrate"), "local");
  EXPECT_DOUBLE_EQ(state.cost_usd, 2.6);
  EXPECT_TRUE(sql("SELECT path FROM artifact_refs").empty());
  // The evidence frame is still linked to the job; only the artifact links go away with the
  // workspace.
  EXPECT_EQ(sql("SELECT relation FROM plan_links"), (std::vector<std::string>{"evidence_source"}));
  EXPECT_TRUE(event_fields("proposer.completed")[0]["workspace"].is_null());
  // A total of 2.6 against the limit of 2.0 is reported as a stopper status. It does not make the
  // consumption fail.
  EXPECT_EQ(state.stopper_states[0].status, "cost_budget_reached");
  // Not "proposing": no run-level transition, and the consumption succeeds.
  EXPECT_EQ(context->state_machine.state, OptimizerRunState::Ready);
  EXPECT_TRUE(event_fields("optimizer.state.transitioned").empty());
}

TEST_F(ProposerOutcomeTest, ParentResolutionFailures) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> index;
    std::optional<std::string> id;
    bool has_round;
    const char* message;
  };
  const Case kCases[] = {
      {"no round", std::nullopt, std::nullopt, false, "proposer outcome has no active evaluation"},
      {"neither index nor id", std::nullopt, std::nullopt, true,
       "proposer outcome has no selected parent candidate"},
      {"unknown id", std::nullopt, std::string("gepa_missing"), true,
       "proposer outcome has no selected parent candidate"},
      {"index beyond registry", 5, std::nullopt, true,
       "selected parent index 5 is outside candidate registry"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The round is rebuilt for each case because a call clears it, even one that fails.
    state.active_evaluation.reset();
    if (c.has_round) {
      engine::GepaActiveEvaluation round;
      round.stage = "proposer";
      round.candidate_index = c.index;
      round.candidate_id = c.id;
      state.active_evaluation = round;
    }
    const auto status = consume_proposer_outcome(*context, state, "job-x", Json::object(), 0.0,
                                                 proposals, engine::UsageTotals{}, "b", std::nullopt);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::Invariant);
    EXPECT_NE(status.error().to_string().find(c.message), std::string::npos)
        << status.error().to_string();
    // A failed call uses up the round too. Calling again with the same state would therefore meet
    // the "no round" case instead of repeating the first error.
    EXPECT_FALSE(state.active_evaluation.has_value());
  }
  // A round naming its parent by id alone is resolved through the registry.
  engine::GepaActiveEvaluation round;
  round.candidate_id = state.candidates[0].candidate_id;
  state.active_evaluation = round;
  ASSERT_OK(consume_proposer_outcome(*context, state, "job-y", Json::object(), 0.0, proposals,
                                     engine::UsageTotals{}, "b", std::nullopt));
  EXPECT_EQ(state.usage_ledger.back().candidate_id, state.candidates[0].candidate_id);
}

}  // namespace
}  // namespace quarn_gepa
