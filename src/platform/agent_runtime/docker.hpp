#pragma once

// The agent in a Docker container over a private staging copy of the
// workspace.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/agent_runtime/services.hpp"
#include "platform/agent_runtime/session.hpp"
#include "platform/base/error.hpp"

namespace quarn_optimizer_platform::agent_runtime {

inline constexpr std::string_view kDockerEntrypointName = ".codex_app_server_entrypoint.sh";

// The name fragment of a text for container, staging and sandbox names.
std::string safe_fragment(std::string_view text);

// "ok", or "err(...)" around the error's display text.
std::string result_status(const Status& status);
template <class T>
std::string result_status(const Result<T>& result) {
  return result.ok() ? std::string("ok")
                     : result_status(Status(result.error()));
}

// Copies a directory tree without the never-copied names. Staging
// (`follow_links`) copies what links point to and refuses a link loop;
// copying back skips links and never writes through a link in the
// destination.
Status copy_dir_contents(const std::filesystem::path& source,
                         const std::filesystem::path& destination, bool follow_links,
                         const std::vector<std::string_view>& never_copied,
                         const files::FileSystem& file_system = files::real_file_system());

// The `docker run` command line of one turn.
struct DockerRunPlan {
  std::vector<std::string> argv;
  EnvMap client_env;  // environment of the container client process
};

Result<AgentTurnOutcome> run_docker_codex_turn(CodexTurnRequest request,
                                               const AgentRuntimeServices& services = {});

}  // namespace quarn_optimizer_platform::agent_runtime
