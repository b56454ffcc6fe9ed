/*
 * Provides the inputs for a test that runs an agent, and the probes to look at what the run left
 * behind. A command from `fake_agent_command` goes through `agent_config` into `turn_request`,
 * while `test_env` feeds `services_with`. Afterwards `read_json_lines`, `process_alive` and
 * `file_mode` inspect records, children and files. `start_port_fake` stands apart: it starts a
 * helper server and returns a handle that owns it.
 */
#pragma once

// Shared pieces of the agent-runtime tests: the fakes' paths, a proposer
// configuration that runs the fake app-server, and a Python fake that
// announces its port.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/agent_runtime/services.hpp"
#include "platform/agent_runtime/session.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/process.hpp"
#include "platform/config/proposer.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace agent_runtime_test {

namespace ar = quarn_optimizer_platform::agent_runtime;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;

// Takes the first fixed path that can be executed, so the result does not depend on PATH; the bare
// name is the last resort and still has to be looked up.
inline std::string python() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "python3";
}

inline std::string fake(const std::string& name) { return std::string(QUARN_FAKES_DIR) + "/" + name; }

// The fake app-server as the agent command, with extra arguments.
inline std::vector<std::string> fake_agent_command(std::vector<std::string> extra = {}) {
  std::vector<std::string> command = {python(), fake("fake_app_server.py"), "app-server"};
  command.insert(command.end(), extra.begin(), extra.end());
  return command;
}

// An environment with an API key and the given extras, on top of a small
// base (PATH, HOME) so that the fake's interpreter runs.
inline ar::EnvMap test_env(const fs::path& home, ar::EnvMap extra = {}) {
  ar::EnvMap env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                    {"HOME", home.string()},
                    {"OPENAI_API_KEY", "sk-test-key"}};
  // Assignment lets an extra replace a base entry of the same name, such as PATH, instead of being
  // ignored.
  for (auto& [name, value] : extra) env[name] = value;
  return env;
}

inline ar::AgentRuntimeServices services_with(ar::EnvMap env) {
  ar::AgentRuntimeServices services;
  // The closure keeps its own copy of the map and hands out a fresh copy per call, so the services
  // may outlive the argument and callers cannot change each other's environment.
  services.environment = [env] { return env; };
  services.stderr_line = [](std::string_view) {};
  return services;
}

inline quarn_optimizer_platform::config::ProposerConfig agent_config(std::vector<std::string> command) {
  quarn_optimizer_platform::config::ProposerConfig config;
  config.command = std::move(command);
  config.auth_mode = "api_key";
  config.model = "gpt-test";
  return config;
}

inline ar::CodexTurnRequest turn_request(const fs::path& workspace,
                                         quarn_optimizer_platform::config::ProposerConfig config) {
  ar::CodexTurnRequest request;
  request.thread_start_params = Json{{"cwd", workspace.string()}, {"instructions", "write a proposal"}};
  request.turn_start_params =
      Json{{"input", Json::array({Json{{"type", "text"}, {"text", "propose"}}})}};
  request.run_id = "Run_42/abc";
  request.workspace = workspace;
  request.model = "gpt-test";
  request.client_name = "quarn";
  request.client_title = "Quarn";
  request.client_version = "0.2.22";
  request.proposer_config = std::move(config);
  // The turn limit is longer than the stall limit, so a silent agent runs into the 30-second stall
  // first.
  request.turn_timeout = std::chrono::seconds(60);
  request.message_stall_timeout = std::chrono::seconds(30);
  return request;
}

// Blank lines and lines that do not parse are skipped, and a missing file gives an empty list.
// Callers should therefore check that there are lines before indexing.
inline std::vector<Json> read_json_lines(const fs::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto parsed = quarn_optimizer_platform::json_reader::parse_json(line);
    if (parsed.ok()) lines.push_back(*parsed);
  }
  return lines;
}

inline bool process_alive(int pid) {
  if (pid <= 0) return false;
  // A zombie counts as gone: it runs nothing.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (content.empty()) return false;
  // The program name stands in parentheses and may itself hold spaces or a `)`, so the search runs
  // from the end. In `42 (sh) S 1` the last `)` is at 6 and the state letter at 8.
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

inline int file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
  // becomes 0600. A failed stat gives -1, which no mode can equal.
  return static_cast<int>(info.st_mode & 07777);
}

// A Python fake that prints its port first; killed with its group when the
// handle goes.
struct PortFake {
  // Sole owner of the process, so a `PortFake` can be moved but not copied, and must be kept for
  // as long as its port is used.
  std::unique_ptr<quarn_optimizer_platform::process::ChildProcess> child;
  int port = 0;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

inline quarn_optimizer_platform::Result<PortFake> start_port_fake(std::vector<std::string> argv) {
  namespace process = quarn_optimizer_platform::process;
  process::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdin_setup = process::StreamSetup::null();
  options.stdout_setup = process::StreamSetup::pipe();
  options.stderr_setup = process::StreamSetup::inherit();
  QUARN_TRY(auto child, process::real_launcher().spawn(options));
  // Only the first line is read, so the fake must print its port before anything else. An end of
  // output or 20 seconds of silence is an error, and returning then drops the child.
  QUARN_TRY(auto line, child->read_line(process::OutputStream::Stdout, std::chrono::seconds(20)));
  if (line.state != process::ReadState::Data) {
    return quarn_optimizer_platform::OptimizerError::failed("fake did not announce its port");
  }
  PortFake fake;
  fake.port = std::stoi(line.bytes);
  fake.child = std::move(child);
  return fake;
}

}  // namespace agent_runtime_test
