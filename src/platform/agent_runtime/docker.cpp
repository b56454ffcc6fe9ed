/*
 * Runs one Codex agent turn inside a container: it checks that the Docker daemon answers, copies
 * the workspace to a fresh directory under HOME, mounts that copy and drives the agent over
 * JSON-RPC through the `docker run` client. Afterwards it removes the container, copies the files
 * back and deletes the staging directory, in that order, so that the agent is stopped before its
 * files are read. One recursive copy serves both directions, with a flag that changes how links
 * are treated. The turn itself sits in a lambda whose result is held until the cleanup is done.
 */
#include "platform/agent_runtime/docker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/agent_runtime/codex_home.hpp"
#include "platform/agent_runtime/wire.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;

// Must stay relative: joining an absolute path to HOME would replace HOME instead of extending it.
constexpr std::string_view kDockerStagingRoot = ".cache/quarn-gepa-docker-workspaces";
// Bounds the `docker info` and `docker rm` commands, not the `docker run` client that lives as
// long as the turn.
constexpr std::chrono::seconds kDockerCommandTimeout{120};
// Applies in both directions and at every depth of the tree, so the entrypoint script written into
// staging never reaches the workspace, and a workspace file of that name never reaches staging.
const std::vector<std::string_view> kDockerNeverCopied = {
    kChatgptHomeName, kApiKeyHomeName, kDockerEntrypointName};

// The script is the container's command: it makes the in-container helper
// links the agent's unified exec tools need, then becomes the agent.
constexpr std::string_view kEntrypointScript = R"SH(#!/bin/sh
set -eu
cd "${QUARN_WORKSPACE:-/workspace}"
command_name="${1##*/}"
if [ "$command_name" = "codex" ] || [ "$command_name" = "codex.js" ]; then
  codex_bin="$(command -v "$1" 2>/dev/null || true)"
  if [ -z "$codex_bin" ] && [ -x "$1" ]; then codex_bin="$1"; fi
  if [ -z "$codex_bin" ]; then
    echo "could not resolve Codex binary for app-server command: $1" >&2
    exit 1
  fi
  if [ "$command_name" = "codex.js" ]; then
    echo "codex.js app-server command cannot provide native unified-exec helpers in docker substrate" >&2
    exit 1
  fi
  helper_dir="${CODEX_HOME:?CODEX_HOME missing}/tmp/arg0/codex-arg0-$$"
  mkdir -p "$helper_dir"
  for helper in codex-execve-wrapper apply_patch applypatch; do
    ln -sf "$codex_bin" "$helper_dir/$helper"
  done
  PATH="$helper_dir:${PATH:-}"
  export PATH
fi
exec "$@"
)SH";

// Device and inode together identify a directory whatever path led to it, so a link and the
// directory it points to compare equal.
struct DirectoryId {
  dev_t device;
  ino_t inode;
  friend bool operator<(const DirectoryId& a, const DirectoryId& b) {
    return std::pair(a.device, a.inode) < std::pair(b.device, b.inode);
  }
};

// `ancestors` holds the directories on the path from the root of the copy down to this one, not
// all those visited. The first error ends the whole copy and leaves behind what was already
// written.
Status copy_tree(const fs::path& source, const fs::path& destination, bool follow_links,
                 const std::vector<std::string_view>& never_copied,
                 std::set<DirectoryId>& ancestors, const files::FileSystem& file_system) {
  QUARN_CHECK(file_system.create_directories(destination));
  std::error_code error;
  struct stat self {};
  if (::stat(source.c_str(), &self) != 0) return io_at(source, errno);
  const DirectoryId id{self.st_dev, self.st_ino};
  // A link back to a directory being copied would recurse without end.
  if (!ancestors.insert(id).second) return io_at(source, ELOOP);

  fs::directory_iterator entries(source, error);
  if (error) return io_at(source, error.value());
  for (const fs::directory_entry& entry : entries) {
    const fs::path name = entry.path().filename();
    const std::string name_text = files::path_text(name);
    bool skipped = false;
    // Compares the bare entry name, never a path, so a directory with such a name is left out with
    // all its contents.
    for (const std::string_view never : never_copied) skipped = skipped || name_text == never;
    if (skipped) continue;
    const fs::path target = destination / name;
    struct stat info {};
    // With `stat` a link counts as its target, so a dangling link fails the copy; with `lstat` the
    // link itself is seen and can be skipped below.
    const int status = follow_links ? ::stat(entry.path().c_str(), &info)
                                    : ::lstat(entry.path().c_str(), &info);
    if (status != 0) return io_at(entry.path(), errno);
    if (!follow_links) {
      if (S_ISLNK(info.st_mode)) continue;
      // Never write through a link that stands in the destination: it may
      // lead out of the workspace.
      struct stat existing {};
      if (::lstat(target.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) continue;
    }
    // Entries that are neither regular files nor directories, such as sockets and pipes, match
    // neither branch and are left out without an error.
    if (S_ISREG(info.st_mode)) {
      QUARN_CHECK(file_system.create_directories(target.parent_path()));
      // The permission bits go along, never setuid, setgid or sticky: the
      // agent chose them.
      QUARN_CHECK(file_system.copy_file(entry.path(), target, info.st_mode & 0777));
    } else if (S_ISDIR(info.st_mode)) {
      QUARN_CHECK(
          copy_tree(entry.path(), target, follow_links, never_copied, ancestors, file_system));
    }
  }
  if (error) return io_at(source, error.value());
  // Taken out again so that a sibling may reach the same directory. With links x and y both
  // pointing to d, d is entered, erased and entered once more, giving two copies; only a directory
  // inside itself is refused.
  ancestors.erase(id);
  return ok_status();
}

// "docker" as the PATH of the environment door finds it; never the PATH of
// this process, which the door may not show.
std::optional<process::SpawnOptions> docker_command(std::vector<std::string> argv, const EnvMap& env) {
  // `argv` must hold at least the program name. The lookup comes before the move below, which
  // empties `argv`; no result means that the program was not found.
  const auto program = find_on_path(argv[0], env, true);
  if (!program) return std::nullopt;
  process::SpawnOptions options;
  options.argv = std::move(argv);
  options.argv[0] = program->string();
  // The child sees exactly `env`, the same map that the lookup used.
  options.environment.inherit = false;
  options.environment.set = env;
  return options;
}

}  // namespace

// Upper case is lowered, an underscore becomes a hyphen and other characters vanish: "Run_42/a!"
// gives "run-42a". Different texts can give the same fragment, so callers that need a unique name
// add a random part.
std::string safe_fragment(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Counts the characters kept, not those read, so dropped characters use up none of the 48.
    if (out.size() >= 48) break;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c == '-' || c == '_') {
      out.push_back('-');
    }
  }
  return out.empty() ? std::string("run") : out;
}

std::string result_status(const Status& status) {
  return status.ok() ? std::string("ok") : fmt::format("err({})", status.error().to_string());
}

Status copy_dir_contents(const fs::path& source, const fs::path& destination, bool follow_links,
                         const std::vector<std::string_view>& never_copied,
                         const files::FileSystem& file_system) {
  std::set<DirectoryId> ancestors;
  return copy_tree(source, destination, follow_links, never_copied, ancestors, file_system);
}


Result<AgentTurnOutcome> run_docker_codex_turn(CodexTurnRequest request,
                                               const AgentRuntimeServices& services) {
  // A reference into `request`, which the turn moves away at its end; the cleanup after the turn
  // must not read it.
  const config::ProposerConfig& config = request.proposer_config;
  if (!config.docker) {
    return OptimizerError::config("proposer.runtime_substrate = \"docker\" requires [proposer.docker]");
  }
  const config::ProposerDockerConfig docker = *config.docker;
  if (!docker.image || text::trim_whitespace(*docker.image).empty()) {
    return OptimizerError::config(
        "proposer.runtime_substrate = \"docker\" requires [proposer.docker].image");
  }
  const std::string image = *docker.image;

  // Serves both the preflight and the later container removal, so both look for docker on the same
  // PATH.
  const EnvMap host_env = services.environment_snapshot();
  {
    // Asking for the server version needs the daemon and not just the client, so a stopped daemon
    // is reported here, before anything has been staged.
    auto command = docker_command({"docker", "info", "--format", "{{.ServerVersion}}"}, host_env);
    if (!command) {
      return OptimizerError::proposer(
          "docker proposer preflight failed to run `docker info`: No such file or directory (os error 2)");
    }
    auto preflight = process::run_to_end(*services.launcher, std::move(*command), kDockerCommandTimeout);
    if (!preflight.ok()) {
      const auto& failure = preflight.error();
      return OptimizerError::proposer("docker proposer preflight failed to run `docker info`: " +
                                      failure.source().value_or(failure.to_string()));
    }
    if (!preflight->status.success() || preflight->timed_out) {
      return OptimizerError::proposer(fmt::format(
          "docker proposer preflight failed: `docker info` exited with {}; stderr={}",
          preflight->status.describe(),
          text::trim_whitespace(text::to_valid_utf8(preflight->stderr_bytes))));
    }
  }

  std::error_code error;
  // Resolves links once, so the copy out and the copy back use the same real directory; a
  // workspace that does not exist fails here.
  const fs::path workspace = fs::canonical(request.workspace, error);
  if (error) return io_at(request.workspace, error.value());
  const auto home = host_env.find("HOME");
  if (home == host_env.end()) {
    return OptimizerError::proposer(
        "docker proposer staging requires HOME for ~/.cache/quarn-gepa-docker-workspaces");
  }
  const fs::path staging_root = fs::path(home->second) / std::string(kDockerStagingRoot);
  QUARN_CHECK(services.fs->create_directories(staging_root));
  const fs::path staging =
      staging_root / (safe_fragment(request.run_id) + "-" + text::uuid_v4_simple());
  QUARN_CHECK(services.fs->create_directories(staging));
  QUARN_CHECK(copy_dir_contents(workspace, staging, true, kDockerNeverCopied, *services.fs));

  std::optional<std::string> container_name;
  EnvMap client_env;
  // A lambda, so that an early return from any step inside it leaves only the turn and the
  // container removal, copy back and staging deletion below still run.
  auto turn = [&]() -> Result<AgentTurnOutcome> {
    const fs::path script = staging / std::string(kDockerEntrypointName);
    // Written after the workspace copy and made executable, because the container runs it directly
    // from the mount.
    QUARN_CHECK(services.fs->replace(script, kEntrypointScript));
    if (::chmod(script.c_str(), 0755) != 0) return io_at(script, errno);

    // Given `staging` as its workspace, so that the Codex home it prepares can lie under the mount
    // and be reached from inside the container.
    QUARN_TRY(ProposerCodexLaunch launch,
              prepare_proposer_codex_launch(config, staging, request.model,
                                            services.environment_snapshot(), services));
    // Starts as the host's environment for the docker client; of this map, the container gets only
    // the variables named with `-e`.
    client_env = services.environment_snapshot();
    const std::string name = fmt::format("quarn-gepa-proposer-{}-{}", safe_fragment(request.run_id),
                                         text::uuid_v4_simple().substr(0, 8));
    const std::string mount = trim_trailing_slashes(docker.workspace_mount_path);
    std::vector<std::string> argv = {"docker", "run", "--rm", "-i", "--name", name,
                                     "--network", docker.network};
    // Docker's default confinement blocks namespace and mount calls that a sandbox inside the
    // container needs, so a named mode gets these wider rights. An unset or blank mode, or
    // "danger-full-access", keeps the defaults.
    if (config.sandbox_mode) {
      const std::string_view mode = text::trim_whitespace(*config.sandbox_mode);
      if (!mode.empty() && mode != "danger-full-access") {
        for (const char* option : {"--cap-add", "SYS_ADMIN", "--security-opt", "seccomp=unconfined"}) {
          argv.emplace_back(option);
        }
      }
    }
    argv.insert(argv.end(), {"-v", fmt::format("{}:{}", files::path_text(staging),
                                               docker.workspace_mount_path),
                             "-w", docker.workspace_mount_path});
    // Without a path relative to the workspace there is no way to name the home as the container
    // sees it.
    if (!launch.workspace_relative_codex_home) {
      return OptimizerError::proposer(
          "docker proposer auth preparation did not produce a workspace-relative CODEX_HOME");
    }
    argv.insert(argv.end(),
                {"-e", fmt::format("CODEX_HOME={}/{}", mount, *launch.workspace_relative_codex_home),
                 "-e", fmt::format("QUARN_WORKSPACE={}", docker.workspace_mount_path)});
    // Values travel in the client's environment, named on the command line
    // only, so no credential shows in a process listing.
    if (const auto key = launch.env.find("OPENAI_API_KEY"); key != launch.env.end()) {
      client_env["OPENAI_API_KEY"] = key->second;
      argv.insert(argv.end(), {"-e", "OPENAI_API_KEY"});
    }
    // With "TOKEN" mapped to host variable "MY_TOKEN", the client gets TOKEN set to the value of
    // MY_TOKEN and the command line gets `-e TOKEN`. This runs after the API key step, so a
    // mapping for OPENAI_API_KEY wins. A missing or blank host variable ends the turn before a
    // container starts.
    for (const auto& [inside, host_name] : docker.extra_env) {
      const auto value = services.environment_variable(host_name);
      if (!value) {
        return OptimizerError::config(fmt::format(
            "proposer.docker.extra_env maps {} to host env {}, but it is unavailable: {}", inside,
            host_name, "environment variable not found"));
      }
      if (text::trim_whitespace(*value).empty()) {
        return OptimizerError::config(fmt::format(
            "proposer.docker.extra_env maps {} to host env {}, but it is empty", inside, host_name));
      }
      client_env[inside] = *value;
      argv.insert(argv.end(), {"-e", inside});
    }
    // The image ends docker's own options: what follows is the command inside the container, so
    // every option has to be added above this point.
    argv.push_back(image);
    argv.push_back(fmt::format("{}/{}", mount, kDockerEntrypointName));
    // The agent command becomes the arguments of the entrypoint script, which finally replaces
    // itself with it.
    if (config.command.empty()) {
      argv.insert(argv.end(), {"codex", "app-server"});
    } else {
      argv.insert(argv.end(), config.command.begin(), config.command.end());
    }

    AppServerLaunchSpec spec;
    spec.argv = std::move(argv);
    spec.cwd = staging;
    spec.label = fmt::format("docker codex app-server container={} image={}", name, image);
    spec.execution_mode = "local_process";
    spec.auth_home = launch.auth_home;
    spec.chatgpt_auth_source = launch.chatgpt_auth_source;
    spec.env = client_env;
    // Set before the start, so a start that fails halfway still has its container removed;
    // failures earlier than this leave it empty and no removal is tried.
    container_name = name;
    QUARN_TRY(CodexAppServerClient client, CodexAppServerClient::start_process(std::move(spec), services));

    SupervisorReceipt receipt;
    receipt.substrate = "docker";
    // This is the docker client's process on the host, not the agent's process in the container.
    if (const auto pid = client.process_id()) receipt.process_id = static_cast<std::uint32_t>(*pid);
    receipt.container_name = name;
    receipt.image = image;
    receipt.staging_dir = files::path_text(staging);
    receipt.workspace_mount_path = docker.workspace_mount_path;
    receipt.cleanup_status = "pending";
    services.write_stderr_line(fmt::format(
        "[gepa-proposer] docker substrate started run_id={} container={} image={} staging_dir={}\n",
        request.run_id, name, image, files::path_text(staging)));
    return run_codex_jsonrpc_turn(std::move(client), std::move(request), std::move(receipt));
  }();

  // Killing the `docker run` client does not stop its container; it is
  // removed by name, whatever the turn gave.
  if (container_name) {
    // The result is ignored because `--rm` may already have removed the container. This must come
    // before the copy back, or the agent could still be writing to the files being copied.
    if (auto remove = docker_command({"docker", "rm", "-f", *container_name}, host_env)) {
      (void)process::run_to_end(*services.launcher, std::move(*remove), kDockerCommandTimeout);
    }
  }
  // Runs after a failed turn too, so partial work is kept. Nothing here deletes from the
  // workspace: a file that the agent removed in staging remains there.
  const Status synced =
      copy_dir_contents(staging, workspace, false, kDockerNeverCopied, *services.fs);
  const Status cleaned = remove_tree_if_present(staging, *services.fs);
  // A failed copy back or deletion replaces even a successful turn, and the error carries all
  // three results, for example run_result=ok with sync_result=err(...).
  if (synced.ok() && cleaned.ok()) {
    if (turn.ok() && turn->supervisor_receipt) turn->supervisor_receipt->cleanup_status = "cleaned";
    return turn;
  }
  return OptimizerError::proposer(fmt::format(
      "docker proposer workspace cleanup failed: run_result={}; sync_result={}; cleanup_result={}",
      result_status(turn), result_status(synced), result_status(cleaned)));
}

}  // namespace quarn_optimizer_platform::agent_runtime
