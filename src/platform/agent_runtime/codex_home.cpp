/*
 * Builds a throwaway CODEX_HOME inside the agent's workspace and later brings a refreshed ChatGPT
 * login back out of it. A launch first resolves the sign-in mode, then wipes and remakes the home,
 * fills it with either copied login files or a generated config.toml and auth.json, and returns
 * the paths with the child's environment. Until that return a guard object owns the home, so a
 * failed launch leaves no credentials behind. After the run, the write-back reads auth.json from
 * the home, checks its shape and only then replaces the one in the source directory.
 */
#include "platform/agent_runtime/codex_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;

// The most of a refreshed auth.json the host reads back: a sign-in is a few
// KiB.
constexpr std::uint64_t kMaxAuthFileBytes = std::uint64_t{16} << 20;
// Nothing else is copied from the source home. Only auth.json is required; the other two are
// skipped when absent.
constexpr const char* kChatgptFiles[] = {"auth.json", "installation_id", "version.json"};
// Each name becomes a "name = false" line in the [features] table of an API-key home.
constexpr const char* kFeatureSwitches[] = {
    "apps",          "browser_use",          "browser_use_external",
    "computer_use",  "image_generation",     "in_app_browser",
    "multi_agent",   "plugins",              "skill_mcp_dependency_install",
    "tool_suggest",  "workspace_dependencies"};

// Encodes `text` as a TOML basic string, so a quote or line break in a model name or address
// cannot end the string and start a new key.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

// Removes whatever stands at `home` (a link itself, not its target), then
// makes the home anew, private to this user.
Status reset_home(const fs::path& home, const files::FileSystem& file_system) {
  const std::string name = files::path_text(home);
  QUARN_TRY(const files::Entry found, file_system.entry_status(home));
  if (found.type == files::EntryType::Symlink) {
    QUARN_CHECK(file_system.remove_file(home));
  } else if (found.type == files::EntryType::Directory) {
    QUARN_CHECK(file_system.remove_tree(home));
  } else if (found.type != files::EntryType::Missing) {
    // A regular file, socket or other entry is refused rather than deleted, since no earlier
    // launch would have left one here.
    return OptimizerError::io_errno(name, ENOTDIR);
  }
  // The parent is empty when the workspace path is empty and the home is a bare relative name.
  // Only the parents are made here: the mkdir below must create the home itself, and fails with
  // EEXIST if something took the name after the removal.
  if (!home.parent_path().empty()) QUARN_CHECK(file_system.create_directories(home.parent_path()));
  // Made 0700 from the start, so no moment exists in which another user
  // may enter it.
  if (::mkdir(home.c_str(), 0700) != 0) return OptimizerError::io_errno(name, errno);
  // The umask can take bits away from the mode given to mkdir; this sets exactly 0700.
  if (::chmod(home.c_str(), 0700) != 0) return OptimizerError::io_errno(name, errno);
  return ok_status();
}

// Removes a generated home when the launch that made it fails before it is
// handed on: the home holds credentials.
class HomeUntilLaunched {
 public:
  HomeUntilLaunched(fs::path home, const files::FileSystem& file_system)
      : home_(std::move(home)), file_system_(file_system) {}
  // Cleanup is best effort, as a destructor has no way to report a failure. An empty path means
  // the home was released.
  ~HomeUntilLaunched() {
    if (!home_.empty()) (void)file_system_.remove_tree(home_);
  }
  HomeUntilLaunched(const HomeUntilLaunched&) = delete;
  HomeUntilLaunched& operator=(const HomeUntilLaunched&) = delete;
  void release() { home_.clear(); }

 private:
  fs::path home_;
  // Held by reference, so the file system must outlive the guard.
  const files::FileSystem& file_system_;
};

// Follows links, unlike the reads and writes inside the workspace: the user's own auth.json may be
// a link to a regular file. A missing path or any other stat failure gives false.
bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A value that is not a string counts as blank, so a null API key passes as absent while a null
// token is refused as missing.
bool blank(const Json& value) {
  return !value.is_string() || text::trim_whitespace(value.get_ref<const std::string&>()).empty();
}

}  // namespace

std::optional<std::string> default_provider_base_url(std::string_view provider) {
  // Trimming and lowering come first, so " NVIDIA " matches "nvidia".
  const std::string name = text::ascii_lowercase(text::trim_whitespace(provider));
  if (name == "nvidia") return std::string("https://integrate.api.nvidia.com/v1");
  if (name == "deepseek") return std::string("https://api.deepseek.com");
  if (name == "openrouter") return std::string("https://openrouter.ai/api/v1");
  return std::nullopt;
}

// Line order is part of the format: in TOML a key after a table header belongs to that table, so
// the top-level keys must come before the first header. Without a base address neither
// `model_provider` nor its table is written.
std::string api_key_config_toml(std::string_view model, const std::optional<std::string>& base_url) {
  std::string out = "model = " + toml_string(model) + "\n";
  out += "preferred_auth_method = \"apikey\"\n";
  if (base_url) {
    out += "model_provider = \"gepa_proposer\"\n\n";
    out += "[model_providers.gepa_proposer]\n";
    out += "name = \"GEPA proposer\"\n";
    out += "base_url = " + toml_string(*base_url) + "\n";
    // Names the variable, not the key itself; the launch puts the key under this name in the
    // child's environment.
    out += "env_key = \"OPENAI_API_KEY\"\n";
    out += "wire_api = \"responses\"\n\n";
  }
  out += "[features]\n";
  for (const char* name : kFeatureSwitches) out += fmt::format("{} = false\n", name);
  return out;
}

namespace {

// An unset or whitespace-only `api_key_env` falls back to the default name. Both callers go
// through here, so they look up the same variable.
std::string api_key_name(const config::ProposerConfig& config) {
  if (config.api_key_env && !text::trim_whitespace(*config.api_key_env).empty()) {
    return std::string(text::trim_whitespace(*config.api_key_env));
  }
  return "OPENAI_API_KEY";
}

}  // namespace

// Repeats the key lookup and mode resolution of prepare_proposer_codex_launch without touching the
// disk. The two must change together, or the name returned here would no longer match the
// directory a launch makes.
std::optional<std::string_view> agent_home_name(const config::ProposerConfig& config,
                                                const AgentRuntimeServices& services) {
  const std::optional<std::string> key = services.environment_variable(api_key_name(config));
  const bool available = key && !text::trim_whitespace(*key).empty();
  const auto mode = config::resolve_proposer_auth_launch_mode(config, available);
  if (!mode.ok()) return std::nullopt;
  if (*mode == config::ProposerAuthLaunchMode::ChatGpt) return kChatgptHomeName;
  return kApiKeyHomeName;
}

Result<ProposerCodexLaunch> prepare_proposer_codex_launch(const config::ProposerConfig& config,
                                                          const fs::path& workspace,
                                                          std::string_view model, EnvMap env,
                                                          const AgentRuntimeServices& services,
                                                          const config::HomeFileSystem& home_files) {
  const files::FileSystem& file_system = *services.fs;
  // The home lies in the agent's workspace: its files are written without
  // following a link the agent may have put in their way.
  const fs::path root = workspace.empty() ? fs::path(".") : workspace;
  const std::string key_name = api_key_name(config);
  const std::optional<std::string> key = services.environment_variable(key_name);
  // A variable holding only whitespace counts as unset.
  const bool available = key && !text::trim_whitespace(*key).empty();
  QUARN_TRY(const config::ProposerAuthLaunchMode mode,
            config::resolve_proposer_auth_launch_mode(config, available));

  ProposerCodexLaunch launch;
  if (mode == config::ProposerAuthLaunchMode::ChatGpt) {
    QUARN_TRY(const std::string source_text,
              config::resolve_chatgpt_codex_home_source(config, home_files));
    const fs::path source(source_text);
    const fs::path home = workspace / std::string(kChatgptHomeName);
    QUARN_CHECK(reset_home(home, file_system));
    // Armed only once reset_home has succeeded; from here every early return, including those
    // inside the macros, removes the home and what was copied into it.
    HomeUntilLaunched made(home, file_system);
    for (const char* name : kChatgptFiles) {
      const fs::path from = source / name;
      if (!regular_file_at(from)) continue;
      QUARN_TRY(const std::string bytes, file_system.read(from));
      // The target is given relative to `root`, for example ".codex_home/auth.json", so the walk
      // from the workspace covers the home directory as well as the file.
      QUARN_CHECK(file_system.replace_private_beneath(root, home.filename() / name, bytes));
    }
    if (!regular_file_at(source / "auth.json")) {
      return OptimizerError::proposer(fmt::format(
          "Codex home {} is missing auth.json; run `codex auth login` or fix proposer.codex_home",
          text::quoted_literal(source_text)));
    }
    env["CODEX_HOME"] = files::path_text(home);
    // An inherited key would otherwise reach the child beside the copied login.
    env.erase("OPENAI_API_KEY");
    launch.auth_home = home;
    launch.codex_home = home;
    // Set only in this branch; an API-key launch leaves it empty, having no login to write back
    // to.
    launch.chatgpt_auth_source = source;
    launch.workspace_relative_codex_home = std::string(kChatgptHomeName);
    launch.env = std::move(env);
    // Comes last, when nothing more can fail. From here the home stays on disk and removing it is
    // up to the caller.
    made.release();
    return launch;
  }

  // Tested before reset_home, so a missing key leaves an existing home untouched. It also makes
  // the `*key` uses below valid.
  if (!available) {
    return OptimizerError::proposer(
        fmt::format("proposer.auth_mode = \"api_key\" requires non-empty {}", key_name));
  }
  const fs::path home = workspace / std::string(kApiKeyHomeName);
  QUARN_CHECK(reset_home(home, file_system));
  HomeUntilLaunched made(home, file_system);
  std::optional<std::string> base_url = config.base_url;
  // A configured address wins over the provider's default. For a provider without one it stays
  // empty, and the config then names no provider.
  if (!base_url) base_url = default_provider_base_url(config.provider);
  QUARN_CHECK(file_system.replace_private_beneath(root, home.filename() / "config.toml",
                                                  api_key_config_toml(model, base_url)));
  std::string auth = "{\"OPENAI_API_KEY\":";
  // Quoted as JSON, so a quote or backslash in the key cannot break the file.
  json::append_quoted(auth, *key);
  auth += "}\n";
  QUARN_CHECK(file_system.replace_private_beneath(root, home.filename() / "auth.json", auth));
  env["CODEX_HOME"] = files::path_text(home);
  // The key goes under this fixed name whichever variable it was read from, because the generated
  // config's `env_key` refers to it.
  env["OPENAI_API_KEY"] = *key;
  launch.auth_home = home;
  launch.codex_home = home;
  launch.workspace_relative_codex_home = std::string(kApiKeyHomeName);
  launch.env = std::move(env);
  made.release();
  return launch;
}

Result<bool> persist_refreshed_chatgpt_codex_auth(const fs::path& generated_home,
                                                  const fs::path& source_home,
                                                  const files::FileSystem& file_system) {
  // The agent may have replaced its auth.json with a link or a huge file, or
  // the home itself with a link: the home lies in its workspace, so the file
  // is read as a bounded regular file reached from the workspace without a
  // link on the way.
  const fs::path workspace = generated_home.parent_path().empty() ? fs::path(".")
                                                                  : generated_home.parent_path();
  auto read = file_system.read_beneath(
      workspace, generated_home.filename() / "auth.json", kMaxAuthFileBytes);
  if (!read.ok()) {
    const auto* io = read.error().get_if<error::IoKind>();
    // Only ENOENT means there is nothing to bring back. Other failures, such as a file over the
    // limit, are errors, so a refreshed login is not dropped silently.
    if (io != nullptr && io->source.os_code == ENOENT) return false;
    return OptimizerError::proposer(fmt::format(
        "refreshed ChatGPT Codex auth.json must be a regular file of at most {} bytes (16 MiB): {}",
        kMaxAuthFileBytes, read.error().to_string()));
  }
  const std::string bytes = std::move(read).value();
  QUARN_CHECK(persist_refreshed_chatgpt_codex_auth_bytes(source_home, bytes, file_system));
  return true;
}

// All checks run before the write, so refused content leaves the source auth.json as it was. The
// bytes are stored as received, not serialized again, which keeps members that are not checked
// here.
Status persist_refreshed_chatgpt_codex_auth_bytes(const fs::path& source_home,
                                                  std::string_view bytes,
                                                  const files::FileSystem& file_system) {
  auto parsed = json_reader::parse_json(bytes);
  if (!parsed.ok()) {
    return OptimizerError::proposer("refreshed ChatGPT Codex auth.json is not valid JSON: " +
                                    parsed.error().to_string());
  }
  const Json& value = *parsed;
  if (!value.is_object()) {
    return OptimizerError::proposer("refreshed ChatGPT Codex auth.json must be a JSON object");
  }
  // A null or whitespace-only member is accepted; a real key is refused, as it would put API-key
  // auth into the user's ChatGPT login.
  if (const auto key = value.find("OPENAI_API_KEY"); key != value.end() && !blank(*key)) {
    return OptimizerError::proposer(
        "refreshed ChatGPT Codex auth.json unexpectedly contains API-key auth");
  }
  // A top-level "tokens" wins whatever its type; "openai.tokens" is consulted only when it is
  // absent. The pointer refers into `parsed`, which must stay alive through the loop below.
  const Json* tokens = nullptr;
  if (const auto found = value.find("tokens"); found != value.end()) {
    tokens = &*found;
  } else if (const auto openai = value.find("openai");
             openai != value.end() && openai->is_object()) {
    if (const auto nested = openai->find("tokens"); nested != openai->end()) tokens = &*nested;
  }
  if (tokens == nullptr) {
    return OptimizerError::proposer("refreshed ChatGPT Codex auth.json is missing token bundle");
  }
  for (const char* member : {"access_token", "id_token", "refresh_token", "account_id"}) {
    // "tokens" may be any JSON type. For "tokens": [] the object test fails first, so `found` is
    // not dereferenced and the error names tokens.access_token, the first member tried.
    const auto found = tokens->is_object() ? tokens->find(member) : tokens->end();
    if (!tokens->is_object() || found == tokens->end() || blank(*found)) {
      return OptimizerError::proposer(
          fmt::format("refreshed ChatGPT Codex auth.json is missing tokens.{}", member));
    }
  }
  // Synced before and after its rename: a power cut must not cost the user
  // the sign-in that the refresh has just made the old one's successor.
  return file_system.replace_private_beneath(source_home, "auth.json", bytes);
}

}  // namespace quarn_optimizer_platform::agent_runtime
