/*
 * Checks how the proposer finds a tresslin run manifest and turns it into the read model kept
 * under the workspace's state directory. The tests plant manifests in the workspace file, in
 * program metadata, or in a candidate's acceptance or sensor frame metadata, either inline or as a
 * path to a file. They then ask for the model and read the label of its first trace row, which
 * tells which source was used. An empty optional means nothing was found, while a bad source comes
 * back as a configuration error.
 */
#include <filesystem>
#include <fstream>
#include <string>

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

// The label is the marker the tests look for in the model. Of the six members, status is the one
// the shape can do without, and its text must not survive into the written summary.
Json manifest(const std::string& label) {
  return Json{{"trace", {{"addr", "r:root@0.0"}, {"label", label}}}, {"events", Json::array()},
              {"run_id", "r"}, {"workflow_name", "w"}, {"stop_reason", "done"}, {"status", "HeldOut winner"}};
}

void put(const fs::path& path, const std::string& content) {
  // An ofstream does not create directories, so the parents must exist before the file is opened.
  // The temporary stream closes at the end of its statement, so the content is on disk when the
  // caller goes on.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class AnnotationReadModel : public ::testing::Test {
 protected:
  fs::path run_dir() const { return dir.path() / "run"; }
  // Sits two levels below run_dir(), the directory that relative manifest references are resolved
  // against.
  fs::path workspace() const { return run_dir() / "proposer_workspaces" / "generation_001"; }
  cas::CodexProposerInput input() const { return fixture.input(workspace()); }

  ScratchDir dir;
  quarn_test::ProposerFixture fixture;
};

TEST_F(AnnotationReadModel, NothingFoundWritesNothing) {
  ASSERT_OK_AND_ASSIGN(auto model, cas::tresslin_workspace_read_model_for_proposer(input()));
  EXPECT_FALSE(model.has_value());
}

TEST_F(AnnotationReadModel, WorkspaceFileWinsAndIsNotShapeTestedFirst) {
  // This manifest is valid too, so the label checked below can come out right only if the
  // workspace file is preferred.
  fixture.program.metadata["nested"] = Json::array({manifest("from metadata")});
  put(workspace() / "tresslin_gepa_annotate.manifest.json", manifest("from workspace").dump());
  ASSERT_OK_AND_ASSIGN(auto model, cas::tresslin_workspace_read_model_for_proposer(input()));
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ((*model)["trace_rows"]["rows"][0]["label"], "from workspace");

  // Valid JSON of the wrong shape. The metadata still holds a good manifest, yet the result is an
  // error: a bad workspace file ends the search instead of falling through to the next source.
  put(workspace() / "tresslin_gepa_annotate.manifest.json", "[1]");
  EXPECT_EQ(outcome(cas::tresslin_workspace_read_model_for_proposer(input())),
            "configuration error: tresslin manifest adapter received a value that does not match the RunManifest shape");
}

TEST_F(AnnotationReadModel, ReferencesResolveInsideTheRunDirectoryOnly) {
  put(run_dir() / "annot" / "out" / "manifest.json", manifest("under run").dump());
  // The key is in mixed case and the path has blanks around it; both must be tolerated for the
  // file to be found.
  fixture.program.metadata = Json{{"Tresslin_Manifest_Path", " annot/out/manifest.json "}};
  ASSERT_OK_AND_ASSIGN(auto found, cas::tresslin_workspace_read_model_for_proposer(input()));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["trace_rows"]["rows"][0]["label"], "under run");

  struct Case {
    const char* name;
    std::string reference;
    const char* expected_prefix;
  };
  // The target exists and is well formed, so the refusals below come from where it lies and not
  // from a failed read or shape check.
  put(dir.path() / "outside.json", manifest("outside").dump());
  const Case kCases[] = {
      {"absolute path outside", (dir.path() / "outside.json").string(), "configuration error: tresslin manifest path "},
      {"climbing out", "../outside.json", "configuration error: tresslin manifest path "},
      {"blank", "  ", "configuration error: tresslin manifest path must not be empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fixture.program.metadata = Json{{"tresslin_manifest", c.reference}};
    const std::string got = outcome(cas::tresslin_workspace_read_model_for_proposer(input()));
    // rfind with position 0 matches at the very start or not at all, which makes this a prefix
    // test.
    EXPECT_EQ(got.rfind(c.expected_prefix, 0), 0u) << got;
  }
  fixture.program.metadata = Json{{"tresslin_manifest", "../outside.json"}};
  EXPECT_NE(outcome(cas::tresslin_workspace_read_model_for_proposer(input())).find("outside the run directory"),
            std::string::npos);

  // Key order: a reference under a_tresslin_manifest is used before a manifest under b.
  fixture.program.metadata = Json{{"a_tresslin_manifest", "annot/out/manifest.json"}, {"b", manifest("b")}};
  ASSERT_OK_AND_ASSIGN(auto ordered, cas::tresslin_workspace_read_model_for_proposer(input()));
  EXPECT_EQ((*ordered)["trace_rows"]["rows"][0]["label"], "under run");
  // "manifest" alone is not a reference.
  fixture.program.metadata = Json{{"manifest", "annot/out/manifest.json"}};
  ASSERT_OK_AND_ASSIGN(auto none, cas::tresslin_workspace_read_model_for_proposer(input()));
  EXPECT_FALSE(none.has_value());
}

TEST_F(AnnotationReadModel, CandidatesAreSearchedAndTheWriteIsSanitized) {
  fixture.candidates[0].acceptance_metadata = Json{{"list", Json::array({manifest("from acceptance")})}};
  ASSERT_OK_AND_ASSIGN(auto model, cas::tresslin_workspace_read_model_for_proposer(input()));
  ASSERT_TRUE(model.has_value());
  // The writer is handed a state directory that is already there.
  fs::create_directories(workspace() / "state");
  ASSERT_OK(cas::write_tresslin_workspace_read_model(workspace() / "state", *model));
  for (const char* file : {"tresslin_read_model.json", "tresslin_manifest_summary.json", "tresslin_trace_rows.json",
                           "tresslin_optimizer_triples.json", "tresslin_evidence_refs.json"}) {
    EXPECT_TRUE(fs::exists(workspace() / "state" / file)) << file;
  }
  const Json summary = Json::parse(read_file(workspace() / "state" / "tresslin_manifest_summary.json"));
  // The manifest's status was "HeldOut winner"; the summary keeps the member but holds null in its
  // place.
  EXPECT_TRUE(summary["typed_outcome"]["status"].is_null());

  ASSERT_OK(cas::materialize_workspace(input()));
  EXPECT_TRUE(fs::exists(workspace() / "state" / "tresslin_trace_rows.json"));
}

// A manifest of only the members its shape needs, deep in a frame's
// metadata, is found; so is a reference whose key is all upper case.
TEST_F(AnnotationReadModel, AFrameHoldingTheSmallestManifestOrAnUpperCaseReferenceIsFound) {
  Json smallest = manifest("smallest");
  smallest.erase("status");
  // Six members less status leaves five. If manifest() gains a member, this stops the test before
  // it can claim to cover the smallest shape.
  ASSERT_EQ(smallest.size(), 5u);
  quarn_optimizer_platform::sensors::SensorFrame frame;
  frame.sensor_frame_id = "sf-1";
  frame.metadata = Json{{"rollout_trace", {{"steps", Json::array({Json{{"annotation", smallest}}})}}}};
  fixture.candidates[0].sensor_frames = {frame};
  ASSERT_OK_AND_ASSIGN(auto model, cas::tresslin_workspace_read_model_for_proposer(input()));
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ((*model)["trace_rows"]["rows"][0]["label"], "smallest");

  put(run_dir() / "annot" / "manifest.json", manifest("referenced").dump());
  // Replaces the frame's whole metadata, so the inline manifest is gone and the reference is what
  // remains to be found.
  fixture.candidates[0].sensor_frames[0].metadata = Json{{"TRESSLIN_RUN_MANIFEST", "annot/manifest.json"}};
  ASSERT_OK_AND_ASSIGN(auto referenced, cas::tresslin_workspace_read_model_for_proposer(input()));
  ASSERT_TRUE(referenced.has_value());
  EXPECT_EQ((*referenced)["trace_rows"]["rows"][0]["label"], "referenced");
}

}  // namespace
