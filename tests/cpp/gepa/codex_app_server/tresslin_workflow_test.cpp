/*
 * Checks how rollouts become trace files, how an annotate command is run over them, and how its
 * manifest becomes state files and a receipt. The first three tests call single steps with
 * hand-written input. The TresslinRun tests go through prepare_tresslin_workflow_for_generation,
 * in most cases with a real child process whose behaviour is chosen by the mode in spec.json. A
 * failure comes back as a configuration error, or, with fail_closed off, as an empty receipt and a
 * line on the error stream.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/codex_app_server/tresslin_workflow.hpp"
#include "platform/base/system.hpp"
#include "support/fake_process.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace {

namespace tw = quarn_gepa::codex_app_server::tresslin_workflow;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::ScratchDir;

// Makes missing parent directories and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the content is on disk when the function returns.
void put_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(TresslinExport, WritesTheWorstSixInOrder) {
  ScratchDir dir;
  // An object in place of a list and an empty list both count as nothing to export, not as an
  // error.
  EXPECT_EQ(*tw::export_gepa_rollouts_to_v4(Json::object(), dir.path()), 0u);
  EXPECT_EQ(*tw::export_gepa_rollouts_to_v4(Json::array(), dir.path()), 0u);

  // Seven rows, one more than is exported. Four share the reward 1, so the rule for ties decides
  // which of them is dropped. Among them are ids with characters unfit for a file name, an id that
  // is a number and a row with no candidate_id or task_id.
  const Json rows = Json::array({
      Json{{"candidate_id", "c"}, {"task_id", "t0"}, {"reward", 0.9}, {"success_status", "succeeded"}},
      Json{{"candidate_id", "c"}, {"task_id", "t1"}, {"reward", 0.1}, {"success_status", "succeeded"}},
      Json{{"candidate_id", "c"}, {"task_id", "t2"}, {"reward", 0.5}, {"success_status", "failed"}},
      Json{{"example_id", "ex-9"}, {"reward", 1}},
      Json{{"candidate_id", "a/b"}, {"task_id", "x y"}, {"reward", 1}},
      Json{{"candidate_id", "c"}, {"task_id", 7}, {"reward", 1}},
      Json{{"candidate_id", "c"}, {"task_id", "t6"}, {"reward", 1}, {"evaluation_stage", "reflection"}},
  });
  ASSERT_OK_AND_ASSIGN(std::size_t written, tw::export_gepa_rollouts_to_v4(rows, dir.path()));
  EXPECT_EQ(written, 6u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no set order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  // The number at the end is the row's position in the input and not its rank: t1 has the lowest
  // reward and still ends in 0001. The slash and the blank become underscores, and the numeric
  // task_id 7 turns into "unknown".
  EXPECT_EQ(names, (std::vector<std::string>{"gepa-a_b-x_y-0004.v4.json", "gepa-c-t0-0000.v4.json",
                                             "gepa-c-t1-0001.v4.json", "gepa-c-t2-0002.v4.json",
                                             "gepa-c-t6-0006.v4.json", "gepa-c-unknown-0005.v4.json"}));
  // Position 3 is the last of the order (equal rewards: the larger position first).
  const std::string first = read_file(dir.path() / "gepa-c-t2-0002.v4.json");
  EXPECT_NE(first.back(), '\n');
  const Json document = Json::parse(first);
  EXPECT_EQ(document["schema_version"], "quarn_rollout_trace_v4");
  EXPECT_EQ(document["rollout_id"], "gepa-c-t2-0002");
  EXPECT_EQ(document["spans"][0]["span_id"], "gepa-c-t2-0002-span-0001");
  // Three entries is the count for a row without evaluation_stage; the t6 row further down shows
  // the stage being added when it is given.
  EXPECT_EQ(document["metadata"].size(), 3u);
  EXPECT_EQ(document["spans"][0]["response"]["usage"], Json::object());
  // The row's success_status is "failed", yet the document says "completed", so the task's result
  // cannot be read from this field.
  EXPECT_EQ(document["status"], "completed");
  const Json staged = Json::parse(read_file(dir.path() / "gepa-c-t6-0006.v4.json"));
  EXPECT_EQ(staged["metadata"]["evaluation_stage"], "reflection");
  // Searched as text because parsed numbers would hide the difference: the input has the integer
  // 1, and the file must show it as 1.0.
  EXPECT_NE(read_file(dir.path() / "gepa-c-t6-0006.v4.json").find("\"reward_total\": 1.0"), std::string::npos);

  // The exporter does not create its target directory; a missing one is an error.
  EXPECT_FALSE(tw::export_gepa_rollouts_to_v4(rows, dir.path() / "missing").ok());
}

TEST(TresslinArtifacts, ChoosesTheRegistryAndWritesTheFiles) {
  ScratchDir dir;
  const fs::path manifest = dir.path() / "m.json";
  // Two registries are offered: an empty one directly under outputs and a filled one under
  // summary. The counts below can only come from the filled one, so an empty registry does not end
  // the search.
  put_file(manifest, R"({"trace": {"outputs": {"theme_registry": {"themes": [], "traces": []},
      "summary": {"theme_registry": {"themes": [
        {"theme": "A", "count": 3}, {"name": "B"}, {"theme": 5, "name": "C"}, {"theme": "D", "count": -1},
        {"theme": "E", "count": 2.0}],
        "traces": [{"blocker": true}, {"blocker": false}, {"blocker": "true"}, {}]}}}}})");
  ASSERT_OK_AND_ASSIGN(auto counts, tw::materialize_tresslin_artifacts_from_manifest(manifest, dir.path()));
  // In order: themes, annotated traces, blockers. Of the four traces only the one with a JSON true
  // is a blocker; false, the string "true" and a missing key are not.
  EXPECT_EQ(counts, (tw::AnnotationCounts{5, 4, 1}));
  // Only a non-negative integer count is shown: the missing one, -1 and 2.0 all become 0. B takes
  // its title from "name" because "theme" is absent, while a "theme" of 5 gives "unknown" and does
  // not fall back to the name C.
  EXPECT_EQ(read_file(dir.path() / "tresslin_proposer_context.md"),
            "# tresslin GEPA proposer context\n\ntresslin GEPA trace annotate completed\n\n"
            "- annotated traces: 4\n- blockers: 1\n- themes: 5\n\n## Themes\n- A (count=3)\n- B (count=0)\n"
            "- unknown (count=0)\n- D (count=0)\n- E (count=0)\n\nUse these themes and annotations as "
            "wall-safe evidence when proposing prompt candidates. Cite theme names and trace_ids; do not "
            "invent evaluation-split labels or selection scores.\n");
  EXPECT_EQ(read_file(dir.path() / "tresslin_trace_annotations.jsonl"),
            "{\"blocker\":true}\n{\"blocker\":false}\n{\"blocker\":\"true\"}\n{}\n");

  // When two children each carry a filled registry, the later one wins. The output directory is
  // the same as before, so this also shows the earlier registry file being replaced.
  put_file(manifest, R"({"trace": {"children": [
      {"outputs": {"theme_registry": {"themes": [{"theme": "first"}]}}},
      {"outputs": {"theme_registry": {"themes": [{"theme": "later"}]}}}]}})");
  ASSERT_OK(tw::materialize_tresslin_artifacts_from_manifest(manifest, dir.path()));
  EXPECT_EQ(Json::parse(read_file(dir.path() / "tresslin_theme_registry.json"))["themes"][0]["theme"], "later");

  // Valid JSON of the wrong shape is no error: the counts are zero and a placeholder registry is
  // written whose headline tells why it is empty.
  put_file(manifest, "[1, 2]");
  ASSERT_OK_AND_ASSIGN(auto none, tw::materialize_tresslin_artifacts_from_manifest(manifest, dir.path()));
  EXPECT_EQ(none, (tw::AnnotationCounts{0, 0, 0}));
  EXPECT_EQ(Json::parse(read_file(dir.path() / "tresslin_theme_registry.json"))["headline"],
            "tresslin annotate manifest lacked theme_registry; empty registry materialized");

  // The reader's message, with the place it stopped at, follows the path.
  put_file(manifest, "{nope");
  EXPECT_EQ(outcome(tw::materialize_tresslin_artifacts_from_manifest(manifest, dir.path()))
                .rfind("configuration error: invalid tresslin annotate manifest " +
                           manifest.string() + ": key must be a string",
                       0),
            0u);
}

TEST(TresslinText, TruncatesOnACharacterBoundary) {
  // Exactly 2000 bytes is still within the limit, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(tw::truncate_for_error(std::string(2000, 'a')), std::string(2000, 'a'));
  // The ellipsis comes on top of the 2000 bytes kept; it does not take up part of the limit.
  EXPECT_EQ(tw::truncate_for_error(std::string(5000, 'a')), std::string(2000, 'a') + "\u2026");
  // The two-byte character fills offsets 1999 and 2000, so a cut after 2000 bytes would split it.
  // The cut moves back to 1999 and drops the character whole.
  const std::string split = std::string(1999, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(tw::truncate_for_error(split), std::string(1999, 'a') + "\u2026");
  EXPECT_EQ(tw::resolve_tresslin_command("  tresslin \n"), "tresslin");
}

// Gives each test a workspace for generation 7, an enabled workflow and a stream that catches what
// is written to the error output.
class TresslinRun : public ::testing::Test {
 protected:
  void SetUp() override {
    config.run.run_id = "gepa_ab12";
    config.tresslin_workflow.enabled = true;
    config.tresslin_workflow.command = std::string(QUARN_FAKES_DIR) + "/fake_tresslin.py";
    config.tresslin_workflow.spec = (dir.path() / "spec.json").string();
    // Room for the fake's interpreter to start on a busy machine.
    config.tresslin_workflow.timeout_seconds = 30;
    put_file(dir.path() / "spec.json", R"({"mode": "manifest"})");
    fs::create_directories(workspace());
    // services holds only a pointer, so errors must live as long as services is in use; both are
    // members of the fixture.
    services.error_stream = &errors;
  }
  // The tests expect the running log of receipts two levels above this directory, in dir.path(),
  // while the receipt of a single generation lies inside it.
  fs::path workspace() const { return dir.path() / "proposer_workspaces" / "generation_007"; }
  // Rewrites the spec file that config already points to, so the next run of the fake command
  // behaves differently with no change to the config.
  void mode(const std::string& spec) { put_file(dir.path() / "spec.json", spec); }
  auto run(const Json& rollouts) {
    return tw::prepare_tresslin_workflow_for_generation(config, rollouts, workspace(), 7, services);
  }
  // Two rows, which is where the two annotated traces and the "exporting 2 traces" in an error
  // message come from.
  Json rollouts() const {
    return Json::array({Json{{"candidate_id", "c"}, {"task_id", "t1"}, {"reward", 0.0}},
                        Json{{"candidate_id", "c"}, {"task_id", "t2"}, {"reward", 1.0}}});
  }

  ScratchDir dir;
  quarn_optimizer_platform::config::QuarnOptimizerConfig config =
      quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
  std::ostringstream errors;
  tw::TresslinServices services;
};

TEST_F(TresslinRun, AnnotatesAndRecordsTheReceipt) {
  // The blanks are there on purpose: the model goes to the command exactly as configured, as the
  // argument list below shows, whereas the command's own name is trimmed.
  config.tresslin_workflow.model = " m1 ";
  ASSERT_OK_AND_ASSIGN(auto receipt, run(rollouts()));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->theme_count, 1u);
  EXPECT_EQ(receipt->annotated, 2u);
  EXPECT_EQ(receipt->blockers, 1u);
  EXPECT_EQ(receipt->manifest_path, (workspace() / "tresslin_gepa_annotate.manifest.json").string());
  EXPECT_EQ(receipt->trace_dir, (workspace() / "tresslin_traces").string());

  // The arguments the child received are read back from a file next to the manifest, so the check
  // covers what really reached the process.
  const Json argv = Json::parse(read_file(workspace() / "tresslin_gepa_annotate.manifest.json.argv.json"));
  // The whole list is compared, so order matters. The run id is built from the configured id and
  // the generation padded to three digits: gepa_ab12 and 7 give gepa-gepa_ab12-g007-tresslin.
  EXPECT_EQ(argv, (Json::array({"run", config.tresslin_workflow.spec, "--actor", "codex", "--args",
                                "{\"artifact_dir\":\"" + (workspace() / "state").string() + "\",\"trace_dir\":\"" +
                                    (workspace() / "tresslin_traces").string() + "\"}",
                                "--out", (workspace() / "tresslin_gepa_annotate.manifest.json").string(),
                                "--run-id", "gepa-gepa_ab12-g007-tresslin", "--model", " m1 "})));
  EXPECT_TRUE(fs::exists(workspace() / "state" / "tresslin_theme_registry.json"));
  const std::string receipt_text = read_file(workspace() / "tresslin_workflow_receipt.json");
  // Compared as text to pin the order of the keys and the indentation, which a comparison of
  // parsed values would miss.
  EXPECT_EQ(receipt_text.rfind("{\n  \"enabled\": true,\n  \"run_id\": \"gepa_ab12\",\n  \"generation\": 7,", 0), 0u);
  const std::string log = read_file(dir.path() / "tresslin_workflow_receipts.jsonl");
  // The log takes the same receipt in compact form, one line per receipt, so it can be read back
  // line by line.
  EXPECT_EQ(log, receipt->to_compact_text() + "\n");
  ASSERT_OK_AND_ASSIGN(auto read_back, tw::TresslinWorkflowReceipt::from_value(Json::parse(log)));
  EXPECT_EQ(read_back, *receipt);
}

// Switching the workflow off still cleans up: state files and traces planted as if from an earlier
// run must be gone, so they cannot pass for current evidence. No receipt is returned.
TEST_F(TresslinRun, DisabledRemovesStaleFiles) {
  config.tresslin_workflow.enabled = false;
  put_file(workspace() / "state" / "tresslin_read_model.json", "{}");
  put_file(workspace() / "tresslin_traces" / "old.v4.json", "{}");
  ASSERT_OK_AND_ASSIGN(auto receipt, run(rollouts()));
  EXPECT_FALSE(receipt.has_value());
  EXPECT_FALSE(fs::exists(workspace() / "state" / "tresslin_read_model.json"));
  EXPECT_FALSE(fs::exists(workspace() / "tresslin_traces"));
}

// Enabled but without rollouts is a success of its own kind: unlike the disabled case it returns a
// receipt, with an empty manifest path and the trace directory filled in.
TEST_F(TresslinRun, NoRolloutsWritesPlaceholders) {
  ASSERT_OK_AND_ASSIGN(auto receipt, run(Json::array()));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->manifest_path, "");
  EXPECT_EQ(receipt->trace_dir, (workspace() / "tresslin_traces").string());
  EXPECT_EQ(Json::parse(read_file(workspace() / "state" / "tresslin_theme_registry.json"))["headline"],
            "tresslin workflow enabled but no rollout evidence yet for generation 7");
  EXPECT_EQ(read_file(workspace() / "state" / "tresslin_trace_annotations.jsonl"), "");
  EXPECT_EQ(read_file(workspace() / "state" / "tresslin_proposer_context.md"),
            "# tresslin GEPA proposer context\n\nNo search evidence exported for generation 7 yet.\n");
}

// No case touches fail_closed, so this relies on its default being to fail; with it off, the same
// failures would give a receipt instead of an error.
TEST_F(TresslinRun, FailuresOfTheCommand) {
  const std::string manifest = (workspace() / "tresslin_gepa_annotate.manifest.json").string();
  struct Case {
    const char* name;
    const char* spec;
    // A std::string and not a const char*, because several texts are put together at run time and
    // the case has to own them.
    std::string expected;
  };
  // A child ended by a signal has no exit code, hence None in place of Some(2). The first case
  // also shows that long error output is cut to 2000 bytes plus an ellipsis. In the last one the
  // command succeeds, yet a result without any themes, traces or blockers is refused.
  const Case kCases[] = {
      {"failing exit", R"({"mode": "fail"})",
       "configuration error: tresslin workflow failed (exit Some(2)): stderr=" + std::string(2000, 'e') + "\u2026"},
      {"killed by a signal", R"({"mode": "signal"})",
       "configuration error: tresslin workflow failed (exit None): stderr="},
      {"no manifest", R"({"mode": "no_manifest"})",
       "configuration error: tresslin workflow completed but missing manifest at " + manifest},
      {"empty registry", R"({"mode": "empty_registry"})",
       "configuration error: tresslin workflow produced empty annotate signal after exporting 2 traces "
       "(theme_count=0, annotated=0, blockers=0, manifest=" + manifest +
           "). Refusing to continue with hollow state/tresslin_* artifacts; fix gepa_trace_annotate "
           "extraction/output or disable tresslin_workflow."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    mode(c.spec);
    EXPECT_EQ(outcome(run(rollouts())), c.expected);
  }

  config.tresslin_workflow.spec = (dir.path() / "absent.json").string();
  EXPECT_EQ(outcome(run(rollouts())).rfind("configuration error: tresslin_workflow.spec not found: ", 0), 0u);
  // The spec is put back so that the next failure can come only from the command that does not
  // exist.
  config.tresslin_workflow.spec = (dir.path() / "spec.json").string();
  config.tresslin_workflow.command = (dir.path() / "no-such-command").string();
  // Only the start is compared, as the operating system's own description of the error follows the
  // colon.
  EXPECT_EQ(outcome(run(rollouts())).rfind("configuration error: failed to spawn " +
                                               (dir.path() / "no-such-command").string() + ": ",
                                           0),
            0u);
}

// A wait that fails (the child reaped elsewhere) says so, instead of
// passing for a child that ended without an exit code.
TEST_F(TresslinRun, AFailedWaitNamesTheCommandAndTheSystemsError) {
  quarn_test::FakeLauncher launcher;
  quarn_test::ScriptedCommand command;
  command.wait_error = "No child processes (os error 10)";
  // Scripted under the bare name while the config below has blanks around it, so the launcher is
  // only matched if the command is trimmed first. The error text is expected to show the trimmed
  // name as well.
  launcher.script("tresslin-annotate", command);
  services.launcher = &launcher;
  config.tresslin_workflow.command = "  tresslin-annotate ";
  EXPECT_EQ(outcome(run(rollouts())),
            "configuration error: failed waiting on tresslin-annotate: No child processes (os "
            "error 10)");
}

TEST_F(TresslinRun, TimeOutOnAFakeClock) {
  quarn_optimizer_platform::system::ManualClock clock;
  services.clock = &clock;
  config.tresslin_workflow.timeout_seconds = 1;
  // The child is told to sleep for 30 seconds against a limit of 1, so it does not end by itself
  // before the limit is reached.
  mode(R"({"mode": "sleep", "seconds": 30})");
  EXPECT_EQ(outcome(run(rollouts())),
            "configuration error: " + config.tresslin_workflow.command + " exceeded timeout of 1s");
}

TEST_F(TresslinRun, FailOpenRecordsAnEmptyReceiptAndSaysSo) {
  // The command then fails as in the "no manifest" case above, but the caller gets a receipt and
  // can go on with the generation.
  config.tresslin_workflow.fail_closed = false;
  mode(R"({"mode": "no_manifest"})");
  ASSERT_OK_AND_ASSIGN(auto receipt, run(rollouts()));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->manifest_path, "");
  // The trace directory is empty here, which tells a failed run apart from one without rollouts,
  // where it is filled in.
  EXPECT_EQ(receipt->trace_dir, "");
  EXPECT_EQ(receipt->theme_count, 0u);
  const std::string said = errors.str();
  EXPECT_EQ(said.rfind("[gepa-tresslin] trace-annotation workflow failed for generation 7", 0), 0u);
  // Exactly one newline: the report has to stay on a single line, whatever the error text
  // contains.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  // The empty receipt is logged too, so a failed generation leaves a trace in the running log.
  EXPECT_TRUE(fs::exists(dir.path() / "tresslin_workflow_receipts.jsonl"));
}

}  // namespace
