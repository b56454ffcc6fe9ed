/*
 * Runs a proposer turn through ar::run_turn with a fake docker command first in PATH, and tests
 * the helpers that make name fragments and copy directories. The DockerTurn fixture builds a
 * scratch home and workspace, while request() and env() describe the turn. The tests then compare
 * the receipt, the logged docker calls, the leftover containers and staging directories, and the
 * workspace. The CopyDirContents tests call the copy directly, its third argument being true for
 * staging and false for copying back.
 */
#include "platform/agent_runtime/docker.hpp"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "agent_runtime_fixture.hpp"

namespace agent_runtime_test {
namespace {

using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::write_file;
using namespace std::chrono_literals;
namespace config = quarn_optimizer_platform::config;

TEST(SafeFragment, NameRule) {
  // Letters become lower case and `_` becomes `-`, while `/` and the two bytes of the non-ASCII
  // letter are dropped.
  EXPECT_EQ(ar::safe_fragment("Run_42/Ab\xC3\xA9-x"), "run-42ab-x");
  // With no usable character left, a fixed word keeps the fragment from being empty.
  EXPECT_EQ(ar::safe_fragment("!!/??"), "run");
  EXPECT_EQ(ar::safe_fragment(std::string(60, 'a')), std::string(48, 'a'));
}

class DockerTurn : public ::testing::Test {
 protected:
  DockerTurn() {
    home = scratch.path() / "home";
    workspace = scratch.path() / "ws";
    state = scratch.path() / "containers";
    log = scratch.path() / "docker.jsonl";
    // The state directory has to exist up front: no_containers_left() calls fs::is_empty, which
    // throws on a missing path.
    for (const auto& dir : {home, workspace / "sub", workspace / ".codex_home", state}) fs::create_directories(dir);
    write_file(workspace / "a.txt", "a");
    write_file(workspace / "sub" / "b.txt", "b");
    write_file(workspace / ".codex_home" / "secret", "s");
    fs::create_symlink(workspace / "a.txt", workspace / "link.txt");
  }
  ar::EnvMap env(ar::EnvMap extra = {}) {
    ar::EnvMap base = test_env(home, {{"PATH", fake("docker_bin") + ":/usr/local/bin:/usr/bin:/bin"},
                                      {"FAKE_DOCKER_LOG", log.string()},
                                      {"FAKE_DOCKER_STATE", state.string()},
                                      {"HOST_A", "value a"},
                                      {"HOST_B", "value b"}});
    // Extra entries are applied last and win, which is how a failure case replaces PATH or blanks
    // HOST_B.
    for (auto& [name, value] : extra) base[name] = value;
    return base;
  }
  ar::CodexTurnRequest request(std::vector<std::string> extra = {}) {
    auto proposer = agent_config(fake_agent_command(std::move(extra)));
    proposer.runtime_substrate = config::ExecutionSubstrate::Docker;
    proposer.sandbox_mode = " DANGER-FULL-ACCESS ";
    config::ProposerDockerConfig docker;
    // The blanks around the image and the slash ending the mount path are expected unchanged in
    // the receipt and the docker arguments. Paths built on the mount path, such as
    // /workspace/.codex_home-like ones, still get a single slash.
    docker.image = " img:1 ";
    docker.workspace_mount_path = "/workspace/";
    docker.network = "none";
    // Maps a container variable to the host variable that supplies its value. B_VAR is listed
    // first, yet the expected arguments have A_VAR first.
    docker.extra_env = {{"B_VAR", "HOST_B"}, {"A_VAR", "HOST_A"}};
    proposer.docker = docker;
    return turn_request(workspace, proposer);
  }
  std::vector<Json> calls() { return read_json_lines(log); }
  bool no_containers_left() { return fs::is_empty(state); }
  // A turn that stops early may not have created the staging root, so a missing root counts as
  // removed; fs::is_empty alone would throw on it.
  bool staging_removed() {
    const fs::path root = home / ".cache" / "quarn-gepa-docker-workspaces";
    return !fs::exists(root) || fs::is_empty(root);
  }

  quarn_test::ScratchDir scratch;
  fs::path home, workspace, state, log;
};

TEST_F(DockerTurn, RunsTheAgentInTheStagedCopyAndRemovesTheContainer) {
  ASSERT_OK_AND_ASSIGN(auto done, ar::run_turn(request(), services_with(env())));
  ASSERT_TRUE(done.supervisor_receipt.has_value());
  const auto& receipt = *done.supervisor_receipt;
  EXPECT_EQ(receipt.substrate, "docker");
  EXPECT_EQ(receipt.cleanup_status, "cleaned");
  EXPECT_EQ(receipt.image, " img:1 ");
  EXPECT_EQ(receipt.workspace_mount_path, "/workspace/");
  ASSERT_TRUE(receipt.container_name && receipt.staging_dir && receipt.process_id);
  // The hex suffix is not known ahead, so a pattern checks its form and later comparisons take the
  // name from the receipt.
  EXPECT_TRUE(std::regex_match(*receipt.container_name, std::regex("quarn-gepa-proposer-run-42abc-[0-9a-f]{8}")));
  const std::string root = (home / ".cache" / "quarn-gepa-docker-workspaces").string();
  EXPECT_TRUE(std::regex_match(*receipt.staging_dir, std::regex(root + "/run-42abc-[0-9a-f]{32}")));

  const auto all = calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["argv"], (Json{"info", "--format", "{{.ServerVersion}}"}));
  // `-e NAME` without a value makes docker take it from its own environment, which keeps the API
  // key and the mapped values off the command line. The image ends docker's options; after it
  // comes the container's command, the entrypoint script followed by the agent's command.
  std::vector<std::string> expected = {"run", "--rm", "-i", "--name", *receipt.container_name, "--network", "none",
                                       "--cap-add", "SYS_ADMIN", "--security-opt", "seccomp=unconfined",
                                       "-v", *receipt.staging_dir + ":/workspace/", "-w", "/workspace/",
                                       "-e", "CODEX_HOME=/workspace/.codex_api_key_home",
                                       "-e", "QUARN_WORKSPACE=/workspace/", "-e", "OPENAI_API_KEY",
                                       "-e", "A_VAR", "-e", "B_VAR", " img:1 ",
                                       "/workspace/.codex_app_server_entrypoint.sh"};
  for (const auto& part : fake_agent_command()) expected.push_back(part);
  EXPECT_EQ(all[1]["argv"], Json(expected));
  const auto names = all[1]["env_names"].get<std::vector<std::string>>();
  for (const char* name : {"A_VAR", "B_VAR", "OPENAI_API_KEY"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // `--rm` takes effect only once the container exits, whereas `rm -f` also ends one that is still
  // running.
  EXPECT_EQ(all[2]["argv"], (Json{"rm", "-f", *receipt.container_name}));
  EXPECT_TRUE(no_containers_left());

  // The agent's manifest came back; nothing of the agent home did.
  EXPECT_TRUE(fs::exists(workspace / "proposal" / "manifest.json"));
  EXPECT_FALSE(fs::exists(workspace / ".codex_api_key_home"));
  EXPECT_FALSE(fs::exists(workspace / ".codex_app_server_entrypoint.sh"));
  EXPECT_EQ(read_file(workspace / ".codex_home" / "secret"), "s");
  // Staging follows links, so the copy holds a plain file under this name; copying back must not
  // put it in place of the link.
  EXPECT_TRUE(fs::is_symlink(workspace / "link.txt"));
  EXPECT_TRUE(staging_removed());
}

// The call count shows how far a turn got: 0 if docker cannot be started, 1 if only `docker info`
// ran, 3 if `run` and `rm -f` followed. A blank host variable is thus found after the preflight
// but before a container starts, and a failing agent still has its container removed.
TEST_F(DockerTurn, FailurePaths) {
  struct Case {
    const char* name;
    ar::EnvMap extra;
    std::vector<std::string> agent;
    std::string expected_prefix;
    std::size_t docker_calls;
  };
  const Case cases[] = {
      {"preflight fails", {{"FAKE_DOCKER_INFO_FAIL", "1"}}, {},
       "proposer error: docker proposer preflight failed: `docker info` exited with exit status 1; "
       "stderr=Cannot connect to the Docker daemon",
       1},
      {"no docker", {{"PATH", scratch.path().string()}}, {},
       "proposer error: docker proposer preflight failed to run `docker info`: No such file or directory", 0},
      {"a blank host variable", {{"HOST_B", "  "}}, {},
       "configuration error: proposer.docker.extra_env maps B_VAR to host env HOST_B, but it is empty", 1},
      {"a failed turn", {}, {"--mode", "fail"}, "proposer error: codex app-server turn did not complete", 3},
      {"an agent that exits early", {}, {"--mode", "exit"}, "proposer error: codex app-server stdout closed", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log. Without this, the counts would add up to 1, 1, 2, 5, 8 instead of
    // 1, 0, 1, 3, 3.
    fs::remove(log);
    auto result = ar::run_turn(request(c.agent), services_with(env(c.extra)));
    ASSERT_FALSE(result.ok());
    const std::string text = result.error().to_string();
    EXPECT_EQ(text.substr(0, c.expected_prefix.size()), c.expected_prefix) << text;
    EXPECT_EQ(calls().size(), c.docker_calls);
    EXPECT_TRUE(no_containers_left());
    EXPECT_TRUE(staging_removed());
  }
}

TEST_F(DockerTurn, RefusesMissingSettingsBeforeThePreflight) {
  auto no_image = request();
  // An image made of blanks counts as missing.
  no_image.proposer_config.docker->image = "   ";
  EXPECT_EQ(outcome(ar::run_turn(std::move(no_image), services_with(env()))),
            "configuration error: proposer.runtime_substrate = \"docker\" requires [proposer.docker].image");
  auto no_table = request();
  no_table.proposer_config.docker.reset();
  EXPECT_EQ(outcome(ar::run_turn(std::move(no_table), services_with(env()))),
            "configuration error: proposer.runtime_substrate = \"docker\" requires [proposer.docker]");
  // No log means that not even `docker info` was called.
  EXPECT_FALSE(fs::exists(log));
}

TEST(CopyDirContents, StagingFollowsLinksAndRefusesLoops) {
  quarn_test::ScratchDir scratch;
  const fs::path source = scratch.path() / "src";
  fs::create_directories(source / "d");
  write_file(source / "d" / "f", "x");
  // The link leads back to the source root, so following it would descend through d/loop/d/loop
  // without end. The copy has to report the link with ELOOP, which is 40 on Linux.
  fs::create_symlink(source, source / "d" / "loop");
  EXPECT_EQ(outcome(ar::copy_dir_contents(source, scratch.path() / "dst", true, {})),
            "io error at " + (source / "d" / "loop").string() + ": Too many levels of symbolic links (os error 40)");

  const fs::path dangling = scratch.path() / "dangling";
  fs::create_directories(dangling);
  fs::create_symlink(dangling / "missing", dangling / "broken");
  EXPECT_EQ(outcome(ar::copy_dir_contents(dangling, scratch.path() / "dst2", true, {})),
            "io error at " + (dangling / "broken").string() + ": No such file or directory (os error 2)");
}

TEST(CopyDirContents, CopyingBackNeverWritesThroughALink) {
  quarn_test::ScratchDir scratch;
  const fs::path staging = scratch.path() / "staging";
  const fs::path workspace = scratch.path() / "ws";
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(staging / "out");
  fs::create_directories(workspace);
  fs::create_directories(outside);
  write_file(staging / "out" / "f", "agent");
  write_file(staging / "plain", "agent");
  // In the staged copy `out` is a real directory, but here the name links elsewhere. Writing out/f
  // through the link would put a file in `outside`.
  fs::create_symlink(outside, workspace / "out");
  fs::create_symlink("/etc/passwd", staging / "agent_link");
  ASSERT_OK(ar::copy_dir_contents(staging, workspace, false, {}));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(workspace / "plain"), "agent");
  // symlink_status looks at the link itself, so a copied link would be found whether or not its
  // target exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace / "agent_link")));
}

TEST(CopyDirContents, CopyingBackKeepsOnlyThePermissionBits) {
  quarn_test::ScratchDir scratch;
  const fs::path staging = scratch.path() / "staging";
  const fs::path workspace = scratch.path() / "ws";
  fs::create_directories(staging);
  fs::create_directories(workspace);
  write_file(staging / "tool", "#!/bin/sh\n");
  // 06755 is setuid and setgid (06000) on top of 0755. The chmod follows the write because writing
  // to a file can clear those two bits.
  ASSERT_EQ(::chmod((staging / "tool").c_str(), 06755), 0);
  ASSERT_OK(ar::copy_dir_contents(staging, workspace, false, {}));
  struct stat info {};
  ASSERT_EQ(::stat((workspace / "tool").c_str(), &info), 0);
  // The 07777 mask keeps the special bits in the comparison; under 0777 a surviving setuid bit
  // would go unnoticed.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace agent_runtime_test
