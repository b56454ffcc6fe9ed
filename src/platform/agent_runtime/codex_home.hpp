#pragma once

// The agent's own home (CODEX_HOME), generated in its workspace for every
// launch: API-key credentials and configuration, or copies of a ChatGPT
// login; and the write-back of refreshed ChatGPT credentials.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/agent_runtime/services.hpp"
#include "platform/base/error.hpp"
#include "platform/config/proposer.hpp"

namespace quarn_optimizer_platform::agent_runtime {

inline constexpr std::string_view kChatgptHomeName = ".codex_home";
inline constexpr std::string_view kApiKeyHomeName = ".codex_api_key_home";

struct ProposerCodexLaunch {
  std::optional<std::filesystem::path> auth_home;
  std::optional<std::filesystem::path> chatgpt_auth_source;
  std::filesystem::path codex_home;
  std::optional<std::string> workspace_relative_codex_home;
  EnvMap env;
};

// The default OpenAI-compatible base address of a provider (trimmed, any
// case): "nvidia", "deepseek" and "openrouter"; none for any other.
std::optional<std::string> default_provider_base_url(std::string_view provider);

// "config.toml" of an API-key home.
std::string api_key_config_toml(std::string_view model,
                                const std::optional<std::string>& base_url);

// Builds the agent home below `workspace` and the child's environment from
// `env`. The API key is read through the services' environment door. The
// home and its credential files are created private (0700 and 0600) from
// the start.
Result<ProposerCodexLaunch> prepare_proposer_codex_launch(
    const config::ProposerConfig& config, const std::filesystem::path& workspace,
    std::string_view model, EnvMap env, const AgentRuntimeServices& services = {},
    const config::HomeFileSystem& home_files = config::real_home_file_system());

// The name of the home a launch of `config` makes at the top of its
// workspace (kChatgptHomeName or kApiKeyHomeName, by the sign-in the launch
// resolves to); none when the launch would fail before making one.
std::optional<std::string_view> agent_home_name(const config::ProposerConfig& config,
                                                const AgentRuntimeServices& services = {});

// Copies a refreshed "auth.json" of the generated home back into the ChatGPT
// credentials directory; false when the home holds none.
Result<bool> persist_refreshed_chatgpt_codex_auth(
    const std::filesystem::path& generated_home, const std::filesystem::path& source_home,
    const files::FileSystem& file_system = files::real_file_system());
Status persist_refreshed_chatgpt_codex_auth_bytes(
    const std::filesystem::path& source_home, std::string_view bytes,
    const files::FileSystem& file_system = files::real_file_system());

}  // namespace quarn_optimizer_platform::agent_runtime
