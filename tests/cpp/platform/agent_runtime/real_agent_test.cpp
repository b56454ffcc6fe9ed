// One local turn with the real coding agent from npm, pinned, against a
// model endpoint of ours on 127.0.0.1.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent_runtime_fixture.hpp"
#include "platform/agent_runtime/session.hpp"
#include "platform/base/json.hpp"

namespace agent_runtime_test {
namespace {

using namespace std::chrono_literals;
using quarn_optimizer_platform::json::write_compact;

constexpr const char* kCodexVersion = "0.177.3";

fs::path codex_prefix() {
  if (const char* chosen = std::getenv("QUARN_CODEX_PREFIX"); chosen != nullptr && *chosen) return chosen;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path base = cache != nullptr && *cache ? fs::path(cache) : fs::path(home ? home : "/") / ".cache";
  return base / "quarn-radizarari" / (std::string("codex-") + kCodexVersion);
}

// The directory of the first `node` on PATH, as the launcher's own
// "#!/usr/bin/env node" finds it.
std::optional<fs::path> node_directory() {
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "";
  while (!entries.empty()) {
    const std::size_t colon = entries.find(':');
    const fs::path dir(std::string(entries.substr(0, colon)));
    if (!dir.empty() && ::access((dir / "node").c_str(), X_OK) == 0) return dir;
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// With QUARN_REQUIRE_REAL_AGENT set (CI sets it), a missing agent is a
// failure that names its reason, never a quiet skip.
bool real_agent_required() {
  const char* required = std::getenv("QUARN_REQUIRE_REAL_AGENT");
  return required != nullptr && *required != '\0' && std::string_view(required) != "0";
}

#define SKIP_OR_FAIL_WITHOUT_AGENT(reason)                                                   \
  do {                                                                                       \
    if (real_agent_required()) GTEST_FAIL() << (reason) << " (QUARN_REQUIRE_REAL_AGENT is set)"; \
    GTEST_SKIP() << (reason);                                                                \
  } while (false)

// Whether a process's environment names the given folder (its HOME, or a
// home the runtime made inside it): other suites on the machine may run the
// same agent binary at the same time, and only this test's own children are
// its concern.
bool environment_names(const std::string& pid, const fs::path& folder) {
  return quarn_test::read_file(fs::path("/proc") / pid / "environ").find(folder.string()) != std::string::npos;
}

// This test's processes still running the given executable.
std::vector<int> processes_running(const fs::path& executable, const fs::path& folder) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == executable && process_alive(std::stoi(name)) && environment_names(name, folder)) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

TEST(RealCodexAgent, WritesAFileThroughItsShellToolAndSumsTheUsageOfBothCalls) {
  const fs::path prefix = codex_prefix();
  const fs::path launcher = prefix / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
  const fs::path native = prefix / "node_modules" / "@openai" / "codex-linux-x64" / "vendor" /
                          "x86_64-unknown-linux-musl" / "bin" / "codex";
  if (!fs::exists(launcher) || !fs::exists(native)) {
    SKIP_OR_FAIL_WITHOUT_AGENT(std::string("@openai/codex@") + kCodexVersion + " is not installed under " +
                               prefix.string() +
                               " (scripts/setup.sh installs it with npm; npm or the registry was not "
                               "available)");
  }
  const auto node = node_directory();
  if (!node) SKIP_OR_FAIL_WITHOUT_AGENT(std::string("node is not on PATH, and the @openai/codex launcher needs it"));

  quarn_test::ScratchDir scratch;
  const fs::path workspace = scratch.path() / "ws";
  const fs::path home = scratch.path() / "home";
  fs::create_directories(workspace);
  fs::create_directories(home);
  const fs::path model_log = scratch.path() / "model.jsonl";
  ASSERT_OK_AND_ASSIGN(auto endpoint,
                       start_port_fake({python(), fake("fake_responses_endpoint.py"), "--log", model_log.string(),
                                        "--file-name", "agent_wrote.txt", "--file-text", "written by the agent"}));

  auto config = agent_config({launcher.string(), "app-server"});
  config.base_url = endpoint.base_url() + "/v1";
  config.model = "gpt-fake";
  auto request = turn_request(workspace, config);
  request.model = "gpt-fake";
  request.thread_start_params = Json{{"cwd", fs::canonical(workspace).string()},
                                     {"approvalPolicy", "never"},
                                     {"sandbox", "danger-full-access"},
                                     {"model", "gpt-fake"},
                                     {"instructions", "Write the file you are asked for."}};
  request.turn_start_params =
      Json{{"input", Json::array({Json{{"type", "text"}, {"text", "Write agent_wrote.txt."}}})}};
  request.turn_timeout = 120s;
  request.message_stall_timeout = 90s;

  const ar::EnvMap env = {{"PATH", node->string() + ":/usr/local/bin:/usr/bin:/bin"},
                          {"HOME", home.string()},
                          {"OPENAI_API_KEY", "sk-fake-model-key"},
                          {"CODEX_MANAGED_PACKAGE_ROOT", prefix.string()}};
  auto result = ar::run_turn(std::move(request), services_with(env));
  ASSERT_OK(result);
  const auto& done = *result;
  EXPECT_EQ(quarn_test::read_file(workspace / "agent_wrote.txt"), "written by the agent");
  ASSERT_OK(ar::ensure_turn_completed(done.final_turn));
  ASSERT_TRUE(done.usage.has_value());
  EXPECT_EQ(done.usage->at("prompt_tokens"), 250);
  EXPECT_EQ(done.usage->at("completion_tokens"), 50);
  EXPECT_EQ(done.usage->at("total_tokens"), 300);
  EXPECT_GE(read_json_lines(model_log).size(), 2u);
  EXPECT_TRUE(processes_running(fs::canonical(native), scratch.path()).empty());
  EXPECT_FALSE(fs::exists(workspace / ".codex_api_key_home"));
}

}  // namespace
}  // namespace agent_runtime_test
