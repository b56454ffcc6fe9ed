/*
 * Checks how a proposer workspace is written and what may stand in it: JSON output, the sanitizer,
 * the literal-target policy, the guide, the sandbox policies, the leak guard and the pack
 * manifest. The small tests put files into a scratch directory and compare the outcome text, which
 * is "ok" or the full error message. The later tests run materialize_workspace as a whole, where
 * documents are written, listed in the manifest and judged by the guard. Error texts, file lists
 * and sizes are pinned exactly, so a change of wording or layout has to be made here too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/codex_app_server.hpp"
#include "support/outcome.hpp"
#include "support/proposer_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace cas = quarn_gepa::codex_app_server;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::ScratchDir;

// The length is compared first because the subtraction is unsigned and would wrap around for a
// text shorter than the suffix.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Makes the parent directories and replaces what the file held. Binary mode keeps the bytes as
// given, which the sizes in the pack manifest depend on, and the temporary stream closes at the
// end of the statement, so the content can be read back at once.
void put_workspace_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ProposerWriteJson, WritesPrettyTextWithOneLineFeedAndNeedsItsDirectory) {
  ScratchDir dir;
  const fs::path file = dir.path() / "doc.json";
  // The old content is longer than the new document, so any of it left behind would show in the
  // comparison below.
  put_workspace_file(file, std::string(500, 'x'));
  ASSERT_OK(cas::write_json(file, Json{{"b", 1}, {"a", Json::array({true, nullptr})}}));
  // Keys are sorted, the indent is two blanks, and exactly one line feed ends the text.
  EXPECT_EQ(read_file(file), "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}\n");
  ASSERT_OK(cas::write_json(file, Json::object()));
  EXPECT_EQ(read_file(file), "{}\n");

  // write_json does not make directories: the error names the path, and the absent directory stays
  // absent.
  const auto missing = cas::write_json(dir.path() / "absent" / "doc.json", Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("absent/doc.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(ProposerSanitizer, DropsBlockedKeysTextsAndNullElements) {
  struct Case {
    const char* name;
    Json input;
    Json expected;
  };
  // What happens to a blocked term depends on where it stands. In a key it removes the member with
  // everything below it, however harmless the value. In a text it leaves null as a member's value
  // or at the top, while in an array the element goes, as do elements that were null already.
  // Matching ignores ASCII case only, so a word with an accented capital E in it is kept.
  const Case kCases[] = {
      {"object", Json{{"Heldout_Score", 1}, {"notes", "see val_score"}, {"ok", "fine"}},
       Json{{"notes", nullptr}, {"ok", "fine"}}},
      {"array", Json::array({"a", "Pareto_Front here", nullptr, 3}), Json::array({"a", 3})},
      {"top-level text", Json("HELDOUT"), Json(nullptr)},
      {"subtree under a blocked key", Json{{"win_counts", Json{{"plain", "x"}}}, {"k", true}},
       Json{{"k", true}}},
      {"accented letter is not folded", Json("H\xc3\x89LDOUT"), Json("H\xc3\x89LDOUT")},
      {"nested", Json{{"a", Json::array({Json{{"frontier_cells", 1}, {"x", "candidate_selector"}}})}},
       Json{{"a", Json::array({Json{{"x", nullptr}}})}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cas::sanitize_proposer_workspace_value(c.input), c.expected);
  }
}

TEST(ProposerLiteralPolicy, DecidesFromTheDeclaredTaskInformation) {
  struct Case {
    const char* name;
    Json metadata;
    const char* policy;
  };
  // Hints are matched by substring, so "disallow" has to be tested before the "allow" it contains.
  // A hint that is not text, or that names neither side, does not settle the question: the search
  // goes on to the next place. For labels it is enough that the key exists at the top level, even
  // with a null value. The kind "open_class" counts as a closed set, and the metric matches in any
  // case. When nothing decides, the result is "infer".
  const Case kCases[] = {
      {"nothing declared", Json::object(), "infer"},
      {"disallow before allow",
       Json{{"task_info", {{"proposer_hints", {{"literal_training_targets", "Disallow literal labels"}}}}}},
       "forbid"},
      {"not allowed is a substring match",
       Json{{"task_info", {{"proposer_hints", {{"literal_training_targets", "not allowed"}}}}}}, "allow"},
      {"hint naming nothing falls through",
       Json{{"task_info", {{"proposer_hints", {{"literal_training_targets", "depends"}}}}}}, "infer"},
      {"numeric hint skipped, next path used",
       Json{{"task_info", {{"proposer_hints", {{"literal_training_targets", 3}}}}},
            {"proposer_hints", {{"literal_training_targets", "forbid"}}}},
       "forbid"},
      {"closed set", Json{{"task_info", {{"output_space", {{"kind", "Closed-Set Classification"}}}}}},
       "allow"},
      {"free text", Json{{"task_info", {{"output_space", {{"kind", "free_text"}}}}}}, "forbid"},
      {"open_class is closed", Json{{"task_info", {{"output_space", {{"kind", "open_class"}}}}}}, "allow"},
      {"regression goes on", Json{{"task_info", {{"output_space", {{"kind", "regression"}}}}}}, "infer"},
      {"top-level labels", Json{{"labels", nullptr}}, "allow"},
      {"labels inside task_info do not count", Json{{"task_info", {{"labels", Json::array()}}}}, "infer"},
      {"f1 metric", Json{{"task_info", {{"metadata", {{"primary_metric", "token_F1"}}}}}}, "forbid"},
      {"accuracy metric", Json{{"task_info", {{"metadata", {{"primary_metric", "accuracy"}}}}}}, "infer"},
      {"span answer contract", Json{{"answer_contract", "exact span"}}, "forbid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The metadata goes in through the constructor, so each row gets a program of its own and
    // nothing carries over.
    quarn_test::ProposerFixture fixture(c.metadata);
    EXPECT_EQ(cas::literal_training_target_policy(fixture.program), c.policy);
  }
}

TEST(ProposerLiteralPolicy, RendersObjectAndParagraph) {
  quarn_test::ProposerFixture bare;
  const Json object = cas::proposer_literal_policy_json(bare.program);
  EXPECT_EQ(object["literal_training_targets"], "infer");
  // The same missing kind is null in the JSON object but reads "unspecified" in the paragraph.
  EXPECT_TRUE(object["task_output_space_kind"].is_null());
  EXPECT_EQ(object["policy"].size(), 4u);
  const std::string paragraph = cas::proposer_policy_text(bare.program);
  EXPECT_NE(paragraph.find("container is \"unspecified\"; literal-training-target policy is \"infer\"."),
            std::string::npos);

  // Blanks around the kind are trimmed while its case is kept for display; the word "Labels" is
  // what turns the policy to allow.
  quarn_test::ProposerFixture closed(Json{{"task_info", {{"output_space", {{"kind", "  Intent Labels "}}}}}});
  EXPECT_EQ(cas::proposer_literal_policy_json(closed.program)["task_output_space_kind"], "Intent Labels");
  EXPECT_NE(cas::proposer_policy_text(closed.program).find("\"Intent Labels\"; literal-training-target policy is \"allow\""),
            std::string::npos);
}

TEST(ProposerGuide, BuiltInGuideAndConfiguredOverrides) {
  const std::string& guide = cas::default_proposer_best_practices();
  // Pins the guide to the byte, so any edit to its text has to change this number.
  EXPECT_EQ(guide.size(), 4130u);
  EXPECT_TRUE(guide.rfind("# Prompting Best Practices\n\n", 0) == 0);
  EXPECT_TRUE(ends_with(guide,
                        "\n- Large lookup tables that teach spurious correlations instead of the task contract.\n"));
  EXPECT_NE(guide.find("- Generic advice like \"be careful\" or \"answer accurately.\"\n"), std::string::npos);

  ScratchDir dir;
  put_workspace_file(dir.path() / "guide.md", "from file");
  quarn_test::ProposerFixture fixture;
  // No inline text is set yet, so the file is read and takes the place of the built-in guide.
  fixture.config.proposer.prompt.best_practices_path = (dir.path() / "guide.md").string();
  ASSERT_OK_AND_ASSIGN(std::string from_file, cas::resolved_prompting_best_practices(fixture.config));
  EXPECT_EQ(from_file, "from file");
  // An inline text wins over the path as soon as it is set, even when it is empty; only reset()
  // brings the path back into play.
  fixture.config.proposer.prompt.best_practices = "";
  ASSERT_OK_AND_ASSIGN(std::string empty, cas::resolved_prompting_best_practices(fixture.config));
  EXPECT_EQ(empty, "");
  fixture.config.proposer.prompt.best_practices.reset();
  // A configured file that cannot be read is an Io error. There is no falling back to the built-in
  // guide.
  fixture.config.proposer.prompt.best_practices_path = (dir.path() / "missing.md").string();
  const auto missing = cas::resolved_prompting_best_practices(fixture.config);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), quarn_optimizer_platform::ErrorKind::Io);
}

TEST(ProposerGuide, SandboxPolicies) {
  EXPECT_EQ(cas::sandbox_policy_for_mode("workspace-write"),
            (Json{{"networkAccess", true}, {"readOnlyAccess", {{"type", "fullAccess"}}}, {"type", "workspaceWrite"}}));
  EXPECT_EQ(cas::sandbox_policy_for_mode("read-only"),
            (Json{{"access", {{"type", "fullAccess"}}}, {"networkAccess", true}, {"type", "readOnly"}}));
  EXPECT_EQ(cas::sandbox_policy_for_mode("danger-full-access"), (Json{{"type", "dangerFullAccess"}}));
  // Modes are matched exactly, so a different case is an unknown mode and comes back unchanged as
  // a JSON string instead of a policy object.
  EXPECT_EQ(cas::sandbox_policy_for_mode("Read-Only"), Json("Read-Only"));
}

TEST(ProposerLeakGuard, RefusesBlockedFilesAndTerms) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* expected;
  };
  // Terms are tried in the order of the guard's own table, so "heldout" is reported although
  // "frontier_cells" stands earlier in the text. Files under names beginning with tresslin_ in
  // state and notes are passed over. The two agent homes are skipped at the top of the workspace
  // only; deeper down the same directory name gets no exception.
  const Case kCases[] = {
      {"empty workspace", {}, "ok"},
      {"blocked file", {{"state/scores.json", "{}"}},
       "optimizer invariant violated: proposer workspace contains blocked file state/scores.json"},
      {"term in any case", {{"notes.txt", "the Val_Score was"}},
       "optimizer invariant violated: proposer workspace file notes.txt contains blocked term \"val_score\""},
      {"table order wins over text position", {{"a.txt", "frontier_cells then heldout"}},
       "optimizer invariant violated: proposer workspace file a.txt contains blocked term \"heldout\""},
      {"annotation files are not scanned",
       {{"state/tresslin_trace_rows.json", "heldout"}, {"notes/tresslin_x/data.json", "heldout"}}, "ok"},
      {"the agent homes at the top are not entered",
       {{".codex_home/auth.json", "heldout"}, {".codex_api_key_home/x", "pareto_front"}}, "ok"},
      {"a directory of a home's name below the top is judged",
       {{"deep/.codex_api_key_home/x", "pareto_front"}},
       "optimizer invariant violated: proposer workspace file deep/.codex_api_key_home/x contains "
       "blocked term \"pareto_front\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& [path, content] : c.files) put_workspace_file(dir.path() / path, content);
    EXPECT_EQ(outcome(cas::assert_proposer_workspace_no_leaks(dir.path())), c.expected);
  }
}

// A run named for what it tests: its own directory and id are left out of
// the judgement, and nothing else is.
TEST(ProposerLeakGuard, TheRunsOwnNamesAreLeftOut) {
  auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
  // Both names hold a blocked term: val_score in the output directory and heldout in the run id.
  // The run's path, the directory joined with the id, therefore holds two.
  config.run.output_dir = "/runs/val_score";
  config.run.run_id = "heldout-check";
  const auto own = cas::run_own_texts(config);
  ScratchDir dir;
  put_workspace_file(dir.path() / "state" / "reflective_frames.json",
                     R"({"run_id": "heldout-check", "trace": "/runs/val_score/heldout-check/t.json"})");
  EXPECT_EQ(outcome(cas::assert_proposer_workspace_no_leaks(dir.path(), quarn_optimizer_platform::files::real_file_system(), own)),
            "ok");
  // The same file without the run's own texts is refused, so it is the third argument that lets it
  // pass.
  EXPECT_NE(outcome(cas::assert_proposer_workspace_no_leaks(dir.path())), "ok");
  // The id is excused as the value of run_id and inside the run's path. Within a longer text under
  // another key it counts like any other blocked term.
  put_workspace_file(dir.path() / "state" / "rows.json", R"({"note": "heldout-check rows"})");
  EXPECT_EQ(outcome(cas::assert_proposer_workspace_no_leaks(dir.path(), quarn_optimizer_platform::files::real_file_system(), own)),
            "optimizer invariant violated: proposer workspace file state/rows.json contains blocked "
            "term \"heldout\"");
}

// A run whose id is a blocked term: its id is left out where it stands as
// the run's id, and the same term anywhere else, a member name included, is
// still refused.
TEST(ProposerLeakGuard, ARunNamedLikeABlockedTermHidesNothingElse) {
  auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
  config.run.output_dir = "/runs";
  config.run.run_id = "heldout";
  const auto own = cas::run_own_texts(config);
  struct Case {
    const char* name;
    const char* content;
    const char* expected;
  };
  const char* const kRefused =
      "optimizer invariant violated: proposer workspace file state/rows.json contains blocked term "
      "\"heldout\"";
  // The run's path here is "/runs/heldout", so the first row holds the term twice and still
  // passes. Blanks and line feeds between run_id and its value make no difference. In the other
  // rows one more "heldout" stands as a key, as another member's value or as part of a longer
  // text, and that one is refused.
  const Case kCases[] = {
      {"the id and the path", R"({"run_id": "heldout", "trace": "/runs/heldout/t.json"})", "ok"},
      {"the id spaced out", "{\"run_id\" :\n  \"heldout\"}", "ok"},
      {"a member named like the run", R"({"run_id": "heldout", "heldout": {"score": 1}})", kRefused},
      {"the id as another value", R"({"run_id": "heldout", "split": "heldout"})", kRefused},
      {"the term beside the id", R"({"run_id": "heldout", "note": "heldout_rows"})", kRefused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    put_workspace_file(dir.path() / "state" / "rows.json", c.content);
    EXPECT_EQ(outcome(cas::assert_proposer_workspace_no_leaks(
                  dir.path(), quarn_optimizer_platform::files::real_file_system(), own)),
              c.expected);
  }
}

// Only the home the runtime made, at the top, is left to the runtime: a
// directory of either home's name anywhere else, or the other name at the
// top, is the agent's and goes with the key it holds.
TEST(ProposerKeptFiles, OnlyTheRuntimesOwnHomeIsLeftAsItIs) {
  const std::string key = "sk-proj-home-named-0123456789";
  const std::vector<std::string> secrets = {key};
  struct Case {
    const char* host_home;
    std::vector<const char*> agent_files;
    const char* kept_home;
  };
  // Each row names the home that belongs to the runtime. In the first that is .codex_api_key_home,
  // so a .codex_home at the top is the agent's and its file must go; in the second the roles are
  // swapped.
  const Case kCases[] = {
      {".codex_api_key_home",
       {"state/.codex_home/key.txt", ".codex_home/key.txt", "state/.codex_api_key_home/key.txt",
        "deep/.codex_api_key_home/x/key.txt"},
       ".codex_api_key_home/auth.json"},
      {".codex_home", {".codex_api_key_home/key.txt", "state/.codex_home/key.txt"},
       ".codex_home/auth.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host_home);
    ScratchDir dir;
    put_workspace_file(dir.path() / "state" / "program.json", "{}");
    // The list of host files is taken before the home and the agent's files exist, so it holds
    // only state/program.json. Taken later it would count the agent's files as the host's.
    ASSERT_OK_AND_ASSIGN(const std::set<std::string> host_files, cas::workspace_file_paths(dir.path()));
    // The kept file holds the key as well and is not in host_files. It survives only because its
    // home is the one passed as host_home.
    put_workspace_file(dir.path() / c.kept_home, "{\"OPENAI_API_KEY\": \"" + key + "\"}");
    for (const char* file : c.agent_files) put_workspace_file(dir.path() / file, key);
    ASSERT_OK(cas::keep_host_workspace_files(dir.path(), host_files, secrets, {}, c.host_home));
    for (const char* file : c.agent_files) EXPECT_FALSE(fs::exists(dir.path() / file)) << file;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / c.kept_home));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "state" / "program.json"));
    // Written after the clean-up, because the manifest lists what is on disk at that moment; no
    // removed key file may be named in it.
    ASSERT_OK(cas::write_workspace_pack_manifest(dir.path()));
    const std::string pack = read_file(dir.path() / "state" / "workspace_pack_manifest.json");
    EXPECT_EQ(pack.find("key.txt"), std::string::npos) << pack;
  }
}

TEST(ProposerLeakGuard, EdgeCasesOfTheFileSystem) {
  ScratchDir dir;
  // A directory at a blocked path is refused just like a file: what counts is that something
  // exists there.
  fs::create_directories(dir.path() / "state" / "scores.json");
  EXPECT_NE(outcome(cas::assert_proposer_workspace_no_leaks(dir.path())).find("blocked file state/scores.json"),
            std::string::npos);
  fs::remove_all(dir.path() / "state");

  // A dangling link at a blocked path is not something that exists; a link
  // to a leaking file is neither listed nor scanned.
  fs::create_directories(dir.path() / "state");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "state" / "links.json");
  put_workspace_file(dir.path() / "outside" / "secret.txt", "heldout");
  fs::create_symlink(dir.path() / "outside" / "secret.txt", dir.path() / "state" / "link.txt");
  // The link's target lies inside the workspace and would be refused in its own right, so it is
  // removed before the check. From here on both links point to nothing.
  fs::remove_all(dir.path() / "outside");
  put_workspace_file(dir.path() / "elsewhere.txt", "harmless");
  EXPECT_EQ(outcome(cas::assert_proposer_workspace_no_leaks(dir.path())), "ok");

  // These two bytes are not valid UTF-8. A file that cannot be read as text ends the check with an
  // Io error instead of being skipped. The explicit length makes the string exactly two bytes.
  put_workspace_file(dir.path() / "bad.bin", std::string("\xff\xfe", 2));
  const auto invalid = cas::assert_proposer_workspace_no_leaks(dir.path());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind(), quarn_optimizer_platform::ErrorKind::Io);

  // A root that does not exist is an error, unlike an empty workspace, which passes.
  const auto missing_root = cas::assert_proposer_workspace_no_leaks(dir.path() / "missing");
  ASSERT_FALSE(missing_root.ok());
  EXPECT_EQ(missing_root.error().kind(), quarn_optimizer_platform::ErrorKind::Io);
}

TEST(ProposerPackManifest, ListsRegularFilesInByteOrder) {
  ScratchDir dir;
  put_workspace_file(dir.path() / "prompting_best_practices.md", "abc");
  put_workspace_file(dir.path() / "README.md", "");
  put_workspace_file(dir.path() / "state" / "a" / "b.json", "{}");
  put_workspace_file(dir.path() / "state" / "a.json", "[]");
  put_workspace_file(dir.path() / ".codex_home" / "auth.json", "secret");
  fs::create_directories(dir.path() / "empty");
  fs::create_symlink(dir.path() / "README.md", dir.path() / "link.md");

  ASSERT_OK(cas::write_workspace_pack_manifest(dir.path()));
  const std::string first = read_file(dir.path() / "state" / "workspace_pack_manifest.json");
  const Json manifest = Json::parse(first);
  EXPECT_EQ(manifest["schema_version"], "gepa_workspace_pack_manifest.v1");
  EXPECT_EQ(manifest["file_count"], 4);
  // Byte order puts the capital R before the small p, and "state/a.json" before "state/a/b.json"
  // because a full stop sorts before a slash. The agent home, the empty directory and the link are
  // left out, and so is the manifest, which did not exist when the files were listed.
  EXPECT_EQ(manifest["files"],
            (Json::array({Json{{"bytes", 0}, {"path", "README.md"}},
                          Json{{"bytes", 3}, {"path", "prompting_best_practices.md"}},
                          Json{{"bytes", 2}, {"path", "state/a.json"}},
                          Json{{"bytes", 2}, {"path", "state/a/b.json"}}})));

  ASSERT_OK(cas::write_workspace_pack_manifest(dir.path()));
  const Json second = Json::parse(read_file(dir.path() / "state" / "workspace_pack_manifest.json"));
  EXPECT_EQ(second["file_count"], 5);
  // The second run finds the first manifest on disk and lists it with its old size, since the
  // listing is made before the file is replaced.
  EXPECT_EQ(second["files"][4], (Json{{"bytes", first.size()}, {"path", "state/workspace_pack_manifest.json"}}));

  ScratchDir bare;
  // The directory has no state folder yet, so the manifest writer makes it, which write_json would
  // not do.
  ASSERT_OK(cas::write_workspace_pack_manifest(bare.path()));
  EXPECT_EQ(Json::parse(read_file(bare.path() / "state" / "workspace_pack_manifest.json"))["file_count"], 0);
}

TEST(ProposerPackManifest, ABlockedNameFailsThroughTheManifestText) {
  ScratchDir dir;
  put_workspace_file(dir.path() / "state" / "heldout_rows.json", "{}");
  // The guard reads what is in files and does not search their names for terms, so this name
  // passes until the manifest spells it out as text. Writing the manifest before the guard runs is
  // what brings file names under its judgement.
  EXPECT_EQ(outcome(cas::assert_proposer_workspace_no_leaks(dir.path())), "ok");
  ASSERT_OK(cas::write_workspace_pack_manifest(dir.path()));
  EXPECT_EQ(outcome(cas::assert_proposer_workspace_no_leaks(dir.path())),
            "optimizer invariant violated: proposer workspace file state/workspace_pack_manifest.json "
            "contains blocked term \"heldout\"");
}

// Nothing is created under workspace() here; materialize_workspace makes the directories itself.
// The path ends in generation_003, in line with the generation 3 expected in run_context.json.
class ProposerMaterialize : public ::testing::Test {
 protected:
  ScratchDir dir;
  quarn_test::ProposerFixture fixture;
  fs::path workspace() const { return dir.path() / "proposer_workspaces" / "generation_003"; }
};

TEST_F(ProposerMaterialize, WritesTheLayoutSanitizedAndGuarded) {
  fs::create_directories(workspace() / "proposal");
  // A manifest left from an earlier attempt has to be replaced by the fresh skeleton, or old
  // proposals could pass for new ones.
  put_workspace_file(workspace() / "proposal" / "manifest.json", "{\"stale\": true}");
  ASSERT_OK(cas::materialize_workspace(fixture.input(workspace())));

  const Json pack = Json::parse(read_file(workspace() / "state" / "workspace_pack_manifest.json"));
  std::vector<std::string> paths;
  for (const Json& entry : pack["files"]) paths.push_back(entry["path"]);
  // The full layout in byte order. The pack manifest is missing from its own list because the
  // files are listed before it is written. A new document in the workspace has to be added here at
  // its sorted place.
  const std::vector<std::string> expected = {
      "README.md", "prompting_best_practices.md", "proposal/PROPOSAL_SCHEMA.md",
      "proposal/manifest.json", "state/parent_candidate.json", "state/parent_payload.json",
      "state/program.json", "state/program_contract.json", "state/proposal_request.json",
      "state/proposer_examples.json", "state/proposer_failure_summary.json",
      "state/proposer_metadata.json", "state/proposer_readme.json",
      "state/proposer_repair_hints.json", "state/reflective_frames.json",
      "state/reflector_input.json", "state/run_context.json", "state/task_info.json"};
  EXPECT_EQ(paths, expected);

  const Json skeleton = Json::parse(read_file(workspace() / "proposal" / "manifest.json"));
  EXPECT_EQ(skeleton["schema_version"], "gepa_workspace_proposal_v3");
  EXPECT_FALSE(skeleton.contains("stale"));

  const Json metadata = Json::parse(read_file(workspace() / "state" / "proposer_metadata.json"));
  EXPECT_FALSE(metadata.contains("heldout_rows"));
  // Without task information the file is still written, holding a JSON null, so the layout does
  // not depend on the program.
  EXPECT_EQ(read_file(workspace() / "state" / "task_info.json"), "null\n");

  const Json context = Json::parse(read_file(workspace() / "state" / "run_context.json"));
  EXPECT_EQ(context, (Json{{"generation", 3}, {"parent_candidate_id", "seed"}, {"program_id", "prog-1"},
                           {"proposals_per_generation", 2}, {"proposals_per_round", 2},
                           {"run_id", "run-1"}, {"target_modules", Json::array({"system"})},
                           {"task", "GEPA prompt proposal"}, {"tresslin_workflow_enabled", false}}));
  const Json request = Json::parse(read_file(workspace() / "state" / "proposal_request.json"));
  // The same number stands under two names and must not drift apart; the README's closing sentence
  // asks for that many proposals too.
  EXPECT_EQ(request["proposal_count"], request["proposals_per_round"]);
  EXPECT_EQ(request["variation_parent_candidate_ids"], Json::array({"seed"}));
  EXPECT_EQ(request["prompting_best_practices"], cas::default_proposer_best_practices());
  EXPECT_EQ(request["ambition_contract"].size(), 5u);
  const Json contract = Json::parse(read_file(workspace() / "state" / "program_contract.json"));
  EXPECT_EQ(contract["mutable_fields"], Json::array({"system"}));
  EXPECT_EQ(Json::parse(read_file(workspace() / "state" / "parent_payload.json")),
            (Json{{"system", "Classify the ticket."}}));

  const std::string readme = read_file(workspace() / "README.md");
  EXPECT_NE(readme.find("13. If present, `state/tresslin_manifest_summary.json`"), std::string::npos);
  // With the annotation workflow off its paragraph is empty, which leaves four line feeds in a row
  // before the task policy. The expectation pins that gap.
  EXPECT_NE(readme.find("Python workspace proposer. You have wide latitude over the prompt content: "
                        "rewrite structure, add role priming, include numbered sections, restate the "
                        "task contract, and add examples when the task policy allows them.\n\n\n\nTask policy: "),
            std::string::npos);
  EXPECT_TRUE(ends_with(readme, "\n\nWrite exactly 2 distinct candidate proposals to `proposal/manifest.json`.\n"));
}

TEST_F(ProposerMaterialize, ReadmeAndSchemaFollowTheSettings) {
  // Turning the workflow on puts a required step in as number 13 and moves the optional summary to
  // 14; the numbers below follow from that.
  fixture.config.tresslin_workflow.enabled = true;
  const std::string readme = cas::workspace_readme(fixture.input(workspace()));
  EXPECT_NE(readme.find("13. REQUIRED: `state/tresslin_proposer_context.md`"), std::string::npos);
  EXPECT_NE(readme.find("14. If present, `state/tresslin_manifest_summary.json`"), std::string::npos);
  EXPECT_NE(readme.find("\n\ntresslin_workflow.enabled=true for this run: BEFORE proposing"), std::string::npos);

  struct Case {
    std::size_t modules;
    const char* sentence;
  };
  // Zero modules read like one. The wording changes from two on, where each proposal has to carry
  // the whole payload and not just the changed part.
  const Case kCases[] = {
      {0, "- Keep the change targeted to the target module named in `state/run_context.json`.\n"},
      {1, "- Keep the change targeted to the target module named in `state/run_context.json`.\n"},
      {2, "- Multiple target modules are active. Each `proposed_payload` must be the full candidate "
          "payload, with every target module present and non-empty.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.modules);
    const std::string schema = cas::proposal_schema(c.modules, fixture.program);
    EXPECT_TRUE(schema.rfind("# GEPA Workspace Proposer Schema\n\nWrite `proposal/manifest.json`", 0) == 0);
    EXPECT_TRUE(ends_with(schema, c.sentence));
    const std::size_t open = schema.find("```json\n");
    const std::size_t close = schema.find("```\n\nRules:\n\n");
    // Both positions are checked before use, because the arithmetic below would make no sense with
    // npos.
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // The opening fence with its line feed is 8 characters long, so the cut starts right behind it
    // and ends at the closing fence. Parsing proves that the example shown to the proposer is
    // valid JSON.
    const Json example = Json::parse(schema.substr(open + 8, close - open - 8));
    EXPECT_EQ(example["proposals"].size(), 2u);
    EXPECT_EQ(example["evidence"]["reviewed_files"].size(), 17u);
  }
}

TEST_F(ProposerMaterialize, RefusesALeakingDocumentAndKeepsTheWorkspace) {
  // The sanitizer would turn this note into null, so the refusal shows that the readme reaches the
  // disk without passing through it. The guard at the end is what stops the term.
  fixture.read_models.readme = [](const cas::CodexProposerInput&) {
    return Json{{"note", "pareto_front membership"}};
  };
  EXPECT_EQ(outcome(cas::materialize_workspace(fixture.input(workspace()))),
            "optimizer invariant violated: proposer workspace file state/proposer_readme.json "
            "contains blocked term \"pareto_front\"");
  // A refusal removes nothing: the offending file stays on disk and can be looked at.
  EXPECT_TRUE(fs::exists(workspace() / "state" / "proposer_readme.json"));
}

TEST_F(ProposerMaterialize, AFailingAnnotationWorkflowEndsTheMaterialization) {
  // The hook's error comes back unchanged as the result of materialize_workspace. The examples
  // file is absent afterwards, so the hook runs before that document is written.
  fixture.read_models.prepare_annotation = [](const cas::CodexProposerInput&, const Json&) {
    return quarn_optimizer_platform::Status(
        quarn_optimizer_platform::OptimizerError::config("annotation failed"));
  };
  EXPECT_EQ(outcome(cas::materialize_workspace(fixture.input(workspace()))),
            "configuration error: annotation failed");
  EXPECT_FALSE(fs::exists(workspace() / "state" / "proposer_examples.json"));
}

}  // namespace
