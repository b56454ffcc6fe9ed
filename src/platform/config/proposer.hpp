#pragma once

// The `proposer` section of the run configuration with its `docker`,
// `daytona`, `prompt` and `nano_codex` tables: records, defaults, readers
// (TOML and JSON share one field table per record), the JSON writer, the
// section's checks and the decision of how a proposer agent authenticates.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::config {

// ---- Execution substrate ----

// Where the proposer's coding agent runs; texts "local", "docker", "daytona",
// matched exactly.
enum class ExecutionSubstrate { Local, Docker, Daytona };

const record::EnumCodec<ExecutionSubstrate>& execution_substrate_codec();
std::string_view to_text(ExecutionSubstrate substrate);

// ---- Daytona ----

std::string default_daytona_api_url();
std::string default_daytona_api_key_env();           // "DAYTONA_API_KEY"
std::string default_daytona_language();              // "python"
std::string default_daytona_sandbox_name_prefix();   // "quarn-optimizer-proposer"
std::string default_daytona_remote_workspace_dir();  // "/workspace"

struct ProposerDaytonaConfig {
  std::string api_url = default_daytona_api_url();
  std::string api_key_env = default_daytona_api_key_env();
  std::optional<std::string> target;
  std::optional<std::string> image;
  std::optional<std::string> snapshot;
  std::optional<std::string> dockerfile_content;
  std::string language = default_daytona_language();
  std::string sandbox_name_prefix = default_daytona_sandbox_name_prefix();
  std::string remote_workspace_dir = default_daytona_remote_workspace_dir();
  std::uint64_t auto_stop_interval_minutes = 30;
  std::uint64_t startup_timeout_seconds = 120;
  std::uint64_t poll_interval_ms = 250;
  bool public_ = true;  // key `public`
  bool keep_sandbox = false;
  bool sync_workspace_back = false;
  // Sandbox variable name to value.
  std::map<std::string, std::string> env;
  // Sandbox variable name to the name of the host variable it receives.
  std::map<std::string, std::string> extra_env;

  static const record::RecordSpec<ProposerDaytonaConfig>& spec();
  friend bool operator==(const ProposerDaytonaConfig&, const ProposerDaytonaConfig&) = default;
};

// ---- Docker ----

std::string default_docker_workspace_mount_path();  // "/workspace"
std::string default_docker_network();               // "bridge"

struct ProposerDockerConfig {
  std::optional<std::string> image;
  std::string workspace_mount_path = default_docker_workspace_mount_path();
  std::string network = default_docker_network();
  // Container variable name to the name of the host variable; names only.
  std::map<std::string, std::string> extra_env;

  static const record::RecordSpec<ProposerDockerConfig>& spec();
  friend bool operator==(const ProposerDockerConfig&, const ProposerDockerConfig&) = default;
};

// ---- Prompt ----

struct ProposerPromptConfig {
  std::optional<std::string> best_practices;
  // Made absolute against the configuration file's directory when loaded.
  std::optional<std::string> best_practices_path;

  static const record::RecordSpec<ProposerPromptConfig>& spec();
  friend bool operator==(const ProposerPromptConfig&, const ProposerPromptConfig&) = default;
};

// ---- Nano agents ----

std::string default_nano_codex_mode();                     // "live"
std::vector<std::string> default_nano_codex_allowed_tools();  // search, read, apply_patch, exec

struct NanoCodexConfig {
  bool enabled = false;
  std::string mode = default_nano_codex_mode();
  std::uint64_t max_turns_per_session = 16;
  std::optional<std::string> record_dir;
  std::optional<std::string> replay_dir;
  std::vector<std::string> allowed_tools = default_nano_codex_allowed_tools();

  static const record::RecordSpec<NanoCodexConfig>& spec();
  friend bool operator==(const NanoCodexConfig&, const NanoCodexConfig&) = default;
};

// ---- The proposer section ----

std::string default_proposer_backend();    // "codex_app_server"
std::string default_execution_mode();      // "local_process"
std::string default_proposer_auth_mode();  // "auto"

// A default-constructed ProposerConfig is the value of an absent `proposer`
// table, equal to what an empty table gives. Texts are stored as written.
struct ProposerConfig {
  std::string backend = default_proposer_backend();
  ExecutionSubstrate runtime_substrate = ExecutionSubstrate::Local;
  std::string execution_mode = default_execution_mode();
  std::string provider = "openai";
  std::string api_family = "chat_completions";
  std::optional<std::string> base_url;
  std::vector<std::string> command;
  std::optional<std::string> sandbox_mode;
  std::optional<std::string> approval_policy;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::string auth_mode = default_proposer_auth_mode();
  bool copy_host_auth = false;
  // Taken as written (relative to the working directory), never resolved
  // against the configuration file.
  std::optional<std::string> codex_home;
  std::optional<std::string> api_key_env;
  std::uint64_t timeout_seconds = 300;
  std::uint64_t message_stall_timeout_seconds = 120;
  std::optional<std::string> model;
  bool allow_unverified_model = false;
  ProposerPromptConfig prompt;
  std::optional<ProposerDockerConfig> docker;
  std::optional<ProposerDaytonaConfig> daytona;
  NanoCodexConfig nano_codex;

  // The 23 keys in declaration order; drives every reader and the writer.
  static const record::RecordSpec<ProposerConfig>& spec();
  friend bool operator==(const ProposerConfig&, const ProposerConfig&) = default;
};

Result<ProposerConfig> read_proposer_config(record::ValueSource& source);
Result<ProposerConfig> proposer_config_from_json_text(std::string_view text);
// All 23 keys; absent optional values and tables as null.
Json to_json(const ProposerConfig& config);
// The same, refusing a path setting that is not valid UTF-8 ("path contains
// invalid UTF-8 characters") instead of writing replacement characters.
Result<Json> proposer_config_to_json_checked(const ProposerConfig& config);
// That refusal alone: whether every path setting can be written.
Status check_path_settings_writable(const ProposerConfig& config);

// ---- File-system tests of the ChatGPT home ----

class HomeFileSystem {
 public:
  enum class Kind { Missing, Directory, RegularFile, Other };
  virtual ~HomeFileSystem() = default;
  // Absolute, symbolic links resolved; an IO error carrying the system's text.
  virtual Result<std::string> canonical(const std::string& path) const = 0;
  // Follows symbolic links.
  virtual Kind kind(const std::string& path) const = 0;
};

const HomeFileSystem& real_home_file_system();

// ---- Authentication ----

enum class ProposerAuthLaunchMode { ApiKey, ChatGpt };

// `normalize_enum_value` of the text, with "host" read as "chatgpt".
std::string proposer_auth_mode_normalized(std::string_view auth_mode);
bool proposer_uses_chatgpt_auth(std::string_view auth_mode);
// The eight ChatGPT-subscription models, in message order.
const std::vector<std::string>& chatgpt_proposer_models();
Status validate_chatgpt_proposer_model(std::string_view model);
Status validate_chatgpt_proposer_config(const ProposerConfig& config,
                                        const HomeFileSystem& file_system = real_home_file_system());
// The canonical `codex_home` whose files a ChatGPT launch copies.
Result<std::string> resolve_chatgpt_codex_home_source(
    const ProposerConfig& config, const HomeFileSystem& file_system = real_home_file_system());
// `api_key_available`: the variable named by `api_key_env` (trimmed), or
// "OPENAI_API_KEY" when that is absent or blank, is set and not blank.
Result<ProposerAuthLaunchMode> resolve_proposer_auth_launch_mode(const ProposerConfig& config,
                                                                 bool api_key_available);

// ---- Checks ----

Status validate_proposer_runtime_substrate_config(const ProposerConfig& config);
Status validate_chat_completions_proposer_config(const ProposerConfig& config);
Status validate_openrouter_proposer_config(const ProposerConfig& config);
Status validate_proposer_reasoning_effort(const ProposerConfig& config);
Status validate_proposer_service_tier(const ProposerConfig& config);
Status validate_proposer_auth_config(const ProposerConfig& config,
                                     const HomeFileSystem& file_system = real_home_file_system());
Status validate_proposer_prompt_config(const ProposerPromptConfig& prompt);
Status validate_nano_codex_config(const ProposerConfig& config);

// Every proposer check in its fixed order (backend, execution mode,
// substrate, chat-completions backend, OpenRouter, API family, reasoning
// effort, service tier, authentication, prompt, nano agents); the first
// failure. The whole-configuration validation runs it last.
Status validate_proposer_config(const ProposerConfig& config,
                                const HomeFileSystem& file_system = real_home_file_system());

}  // namespace quarn_optimizer_platform::config
