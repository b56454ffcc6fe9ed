#pragma once

// The run configuration: the root record with its loader and JSON forms, the
// sections other than `gepa`, `proposer` and `disk_budget` with their
// defaults and checks, and the path and pool-address resolution that loading
// a file applies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"
#include "platform/cache.hpp"
#include "platform/config/gepa.hpp"
#include "platform/config/proposer.hpp"
#include "platform/correlation.hpp"
#include "platform/disk_budget.hpp"

namespace quarn_optimizer_platform::config {

// ---- Defaults of single keys ----

// "gepa_" and the 32 lower-case hex digits of a fresh random version-4 UUID.
std::string default_run_id();
std::string default_output_dir();
std::string default_train_split();
std::string default_heldout_split();
std::string default_policy_provider();
std::string default_policy_model();
std::string default_policy_api_family();
std::string default_policy_disable_reasoning();
std::string default_policy_tool_call_style();
std::string default_policy_proxy_mode();
std::string default_policy_credential_mode();
std::string default_container_pool_api_key_env();

// The environment variable naming the pool service's base address, and the
// public address used when neither it nor the pool table names one.
inline constexpr std::string_view kBackendUrlVariable = "QUARN_BACKEND_URL";
inline constexpr std::string_view kDefaultPoolServiceBaseUrl = "https://api.quarn.ai";

// ---- Sections ----

struct RunConfig {
  std::string run_id;
  std::string output_dir;
  std::uint64_t seed = 0;
  std::optional<correlation::CorrelationEnvelope> correlation;

  // The value of a missing `run` table; draws a fresh run id.
  static RunConfig default_value();
  // An absent correlation is left out of the JSON form, not written as null.
  static const record::RecordSpec<RunConfig>& spec();
  friend bool operator==(const RunConfig&, const RunConfig&) = default;
};

struct ContainerPoolTargetConfig {
  std::string pool_id;
  std::optional<std::string> task_id;
  std::optional<std::string> backend_base_url;
  std::string api_key_env;

  static const record::RecordSpec<ContainerPoolTargetConfig>& spec();
  friend bool operator==(const ContainerPoolTargetConfig&,
                         const ContainerPoolTargetConfig&) = default;
};

// Carried and written back; nothing here acts on it.
struct ContainerAuthRefreshConfig {
  std::string provider;
  std::string lease_id;
  std::optional<std::uint64_t> refresh_interval_seconds;

  static const record::RecordSpec<ContainerAuthRefreshConfig>& spec();
  friend bool operator==(const ContainerAuthRefreshConfig&,
                         const ContainerAuthRefreshConfig&) = default;
};

struct ContainerConfig {
  std::optional<std::string> url;
  std::optional<ContainerPoolTargetConfig> pool;
  std::map<std::string, std::string> headers;
  std::optional<std::string> auth_bearer_env;
  std::optional<ContainerAuthRefreshConfig> auth_refresh;
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  // 0 for a missing `container` table; a present table without the key
  // gives 30.
  std::uint64_t startup_timeout_seconds = 0;

  // Turns a pool target into `url` (and, when no credential is configured,
  // names the pool's key variable in `auth_bearer_env`). Changes nothing on
  // failure; applied again with the same environment it changes nothing.
  Status resolve_pool_target(const system::Environment& environment = system::real_environment());

  static const record::RecordSpec<ContainerConfig>& spec();
  friend bool operator==(const ContainerConfig&, const ContainerConfig&) = default;
};

struct TasksetConfig {
  std::string train_split = default_train_split();
  std::string heldout_split = default_heldout_split();
  std::vector<std::string> train_ids;
  std::vector<std::string> heldout_ids;
  // Sent as the "filters" object of every task-row request.
  std::map<std::string, Json> filters;

  static const record::RecordSpec<TasksetConfig>& spec();
  friend bool operator==(const TasksetConfig&, const TasksetConfig&) = default;
};

struct CandidateConfig {
  std::vector<std::string> target_modules;
  // Kept and written back; candidate ids do not depend on it.
  std::optional<std::string> candidate_id_prefix;

  static const record::RecordSpec<CandidateConfig>& spec();
  friend bool operator==(const CandidateConfig&, const CandidateConfig&) = default;
};

// Enumerated texts are kept as written; checks compare normalized copies.
struct PolicyConfig {
  bool enabled = true;
  std::string provider = default_policy_provider();
  std::string model = default_policy_model();
  std::optional<std::string> policy_type;
  std::string api_family = default_policy_api_family();
  std::optional<std::string> base_url;
  std::optional<std::string> inference_url;
  std::optional<std::uint64_t> max_tokens;
  std::string disable_reasoning = default_policy_disable_reasoning();
  std::string tool_call_style = default_policy_tool_call_style();
  std::string proxy_mode = default_policy_proxy_mode();
  std::string credential_mode = default_policy_credential_mode();
  // Never written: the JSON form travels with every rollout request.
  std::optional<std::string> api_key_env;
  std::map<std::string, Json> config;

  // The JSON form leaves out `api_key_env` always and `config` when empty.
  static const record::RecordSpec<PolicyConfig>& spec();
  friend bool operator==(const PolicyConfig&, const PolicyConfig&) = default;
};

struct TresslinWorkflowConfig {
  bool enabled = false;
  std::string spec = "examples/gepa_trace_annotate.json";
  std::string command = "tresslin";
  std::string actor = "codex";
  std::optional<std::string> model;
  std::uint64_t concurrency = 4;
  std::uint64_t timeout_seconds = 600;
  bool fail_closed = true;

  static const record::RecordSpec<TresslinWorkflowConfig>& record_spec();
  friend bool operator==(const TresslinWorkflowConfig&, const TresslinWorkflowConfig&) = default;
};

enum class CacheConfigMode { Off, Readwrite, Readonly };

// "off", "readwrite", "readonly".
std::string_view cache_config_mode_name(CacheConfigMode mode);
// Exact names only: no trimming, no case folding.
std::optional<CacheConfigMode> parse_cache_config_mode(std::string_view name);
// The request cache's own mode of the same name.
cache::CacheMode to_cache_mode(CacheConfigMode mode);

struct CacheConfig {
  CacheConfigMode mode = CacheConfigMode::Readwrite;
  std::optional<std::string> path;
  // Empty is a namespace of its own, not the run's default one.
  std::optional<std::string> namespace_;

  static const record::RecordSpec<CacheConfig>& spec();
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

// ---- Section checks (configuration errors; the first failure is returned) ----

Status validate_policy_config(const PolicyConfig& policy);
Status validate_tresslin_workflow_config(const TresslinWorkflowConfig& workflow);

// Refuses a value holding "/", "?" or "#" with "{name} must be a single URL
// path segment".
Status reject_path_segment(std::string_view name, std::string_view value);

// ---- Paths ----

// The file-system facts that loading a configuration needs.
class ConfigFiles {
 public:
  virtual ~ConfigFiles() = default;
  // The whole file as UTF-8 text; an Io error holding `path` as given when it
  // cannot be read (missing, a directory, no permission, not UTF-8).
  virtual Result<std::string> read_text(const std::string& path) const = 0;
  // Absent when the working directory cannot be read.
  virtual std::optional<std::string> current_dir() const = 0;
  // Whether anything exists at `path`, following symbolic links.
  virtual bool exists(const std::string& path) const = 0;
};

const ConfigFiles& real_config_files();

// Paths as texts: nothing is canonicalised and "." and ".." stay.
bool is_absolute_path(std::string_view path);
// `second` after a "/" unless `first` already ends in one; an absolute
// `second` replaces `first`.
std::string join_path(std::string_view first, std::string_view second);
// Everything before the last component; absent for the empty path and a root.
std::optional<std::string> parent_path(std::string_view path);
// An absolute value unchanged, else the value joined onto the absolute form
// of `base` (the working directory joined with it when it is relative, or
// "." when the working directory cannot be read).
std::string absolutize(std::string_view base, std::string_view value,
                       const ConfigFiles& files = real_config_files());
// A command entry with a directory part (bin/tool, ./tool, ../x/tool), looked
// up in the absolute base and then in each of its ancestors; the first
// candidate that exists replaces it. Bare program names, absolute entries and
// entries found nowhere are left as written.
std::string search_upward(std::string_view base, const std::string& entry,
                          const ConfigFiles& files = real_config_files());

// ---- The whole configuration ----

struct QuarnOptimizerConfig {
  RunConfig run;
  ContainerConfig container;
  TasksetConfig taskset;
  CandidateConfig candidate;
  // Seed candidate texts by prompt field; empty leaves the seed to the task
  // container's program.
  std::map<std::string, std::string> seed_candidate;
  PolicyConfig policy;
  ProposerConfig proposer;
  GepaConfig gepa;
  TresslinWorkflowConfig tresslin_workflow;
  CacheConfig cache;
  disk_budget::DiskBudgetConfig disk_budget;

  // Every section at the value of its missing table; draws a fresh run id.
  static QuarnOptimizerConfig default_value();

  // Reads, decodes, makes relative paths absolute against the file's
  // directory, resolves the pool address and validates; the first failure
  // (Io, TomlDecode or Config) is returned.
  static Result<QuarnOptimizerConfig> from_toml_file(
      const std::string& path, const ConfigFiles& files = real_config_files(),
      const system::Environment& environment = system::real_environment(),
      const HomeFileSystem& home = real_home_file_system());
  // The same for a caller that loads one file again and again: a file that
  // names no `run.run_id` gets `drawn_run_id` when it is set, and when it is
  // not, the id drawn now is put there. So the loads of one run object
  // continue one run instead of starting a new one each time.
  static Result<QuarnOptimizerConfig> from_toml_file(
      const std::string& path, std::optional<std::string>& drawn_run_id,
      const ConfigFiles& files = real_config_files(),
      const system::Environment& environment = system::real_environment(),
      const HomeFileSystem& home = real_home_file_system());
  // Decoding only: TomlDecode errors carrying the document text.
  static Result<QuarnOptimizerConfig> from_toml_text(std::string_view text);
  // A stored configuration, decoded only (Json errors with the reader's position).
  static Result<QuarnOptimizerConfig> from_json_text(std::string_view text);
  static Result<QuarnOptimizerConfig> from_json(const Json& value);
  // All eleven keys; every value as written.
  Json to_json() const;
  // The same, refusing a path setting of the proposer section that is not
  // valid UTF-8 ("path contains invalid UTF-8 characters", a JSON error)
  // rather than writing replacement characters in its place: the writer of
  // every configuration the system stores.
  Result<Json> to_json_checked() const;

  // Never fails; touches no file but the upward search of proposer commands.
  void resolve_relative_paths(std::string_view base_dir,
                              const ConfigFiles& files = real_config_files());
  Status resolve_runtime_targets(
      const system::Environment& environment = system::real_environment());
  // The checks in their fixed order; the first failure. Only the proposer
  // checks, which come last, look at the file system.
  Status validate(const HomeFileSystem& home = real_home_file_system()) const;

  static const record::RecordSpec<QuarnOptimizerConfig>& spec();
  friend bool operator==(const QuarnOptimizerConfig&, const QuarnOptimizerConfig&) = default;
};

}  // namespace quarn_optimizer_platform::config
