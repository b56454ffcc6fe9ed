#pragma once

// Run submission: the run request a client posts to "/runs", decoded strictly
// from its bytes; the value checks of a submission; its translation onto the
// default run configuration; and the admission that queues it once per
// idempotency key and body.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/config/gepa.hpp"
#include "platform/config/run_config.hpp"
#include "platform/correlation.hpp"
#include "platform/prompt_program.hpp"

namespace quarn_gepa::service {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;

// ---- The run request ----

// "chat_completions" and "auto", the defaults of the model records.
std::string default_api_family();
std::string default_disable_reasoning();

// Where a model's API key is found; never the key itself.
struct ServiceCredentials {
  std::string resolver;
  std::optional<std::string> env_var;

  static const quarn_optimizer_platform::record::RecordSpec<ServiceCredentials>& spec();
};

struct ServicePolicySpec {
  std::string provider;
  std::string model;
  std::string api_family = default_api_family();
  ServiceCredentials credentials;
  std::optional<std::string> base_url;
  std::optional<std::string> inference_url;
  std::optional<std::uint64_t> max_tokens;
  std::string disable_reasoning = default_disable_reasoning();

  static const quarn_optimizer_platform::record::RecordSpec<ServicePolicySpec>& spec();
};

struct ServiceProposerSpec {
  std::string provider;
  std::string model;
  std::string api_family = default_api_family();
  std::optional<std::string> auth_mode;
  std::optional<std::string> base_url;
  ServiceCredentials credentials;
  std::optional<bool> copy_host_auth;
  std::optional<std::string> codex_home;

  static const quarn_optimizer_platform::record::RecordSpec<ServiceProposerSpec>& spec();
};

struct ServiceTasksetSpec {
  std::vector<std::string> train_ids;
  std::vector<std::string> heldout_ids;

  static const quarn_optimizer_platform::record::RecordSpec<ServiceTasksetSpec>& spec();
};

struct ServiceBudgetConfig {
  std::optional<std::uint64_t> max_train_rollouts;
  std::optional<std::uint64_t> max_heldout_rollouts;

  static const quarn_optimizer_platform::record::RecordSpec<ServiceBudgetConfig>& spec();
};

struct ServicePipelineConfig {
  std::optional<quarn_optimizer_platform::config::GepaPipelineMode> mode;
  std::optional<quarn_optimizer_platform::config::GepaStalenessPolicy> staleness_policy;
  std::optional<std::uint64_t> delta_max;
  std::optional<std::uint64_t> max_generations;
  std::optional<std::uint64_t> proposals_per_generation;
  std::optional<std::uint64_t> minibatch_size;
  std::optional<std::uint64_t> max_in_flight_candidates;
  std::optional<std::uint64_t> rollout_workers;
  std::optional<std::uint64_t> proposer_workers;
  std::optional<std::uint64_t> evaluator_workers;
  std::optional<std::uint64_t> rollout_chunk_size;
  std::optional<double> speculative_alpha;
  std::optional<bool> adaptive_stage_workers;

  static const quarn_optimizer_platform::record::RecordSpec<ServicePipelineConfig>& spec();
};

struct ServiceTimeoutsConfig {
  std::optional<std::uint64_t> rollout_seconds;
  std::optional<std::uint64_t> container_http_seconds;
  std::optional<std::uint64_t> rollout_http_retries;

  static const quarn_optimizer_platform::record::RecordSpec<ServiceTimeoutsConfig>& spec();
};

struct ServiceProposerIoConfig {
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::string> codex_home;

  static const quarn_optimizer_platform::record::RecordSpec<ServiceProposerIoConfig>& spec();
};

struct ServiceAdvancedConfig {
  std::optional<ServicePipelineConfig> pipeline;
  std::optional<ServiceBudgetConfig> budgets;
  std::optional<ServiceTimeoutsConfig> timeouts;
  // Any JSON value, recorded unchanged; JSON null is absent.
  std::optional<Json> policy_io;
  std::optional<ServiceProposerIoConfig> proposer_io;
  std::optional<bool> adaptive_rollout_concurrency;

  static const quarn_optimizer_platform::record::RecordSpec<ServiceAdvancedConfig>& spec();
};

// One stop condition: its kind and the fields that kind has (the others keep
// their zero values).
struct ServiceStopCondition {
  enum class Kind {
    MaxRollouts,
    MaxWallSeconds,
    MaxGenerations,
    MaxCostUsd,
    NoImprovement,
    ScoreThreshold,
    ExternalSignal,
  };
  Kind kind = Kind::ExternalSignal;
  // `n` of "max_rollouts", "max_wall_seconds" and "max_generations".
  std::uint64_t n = 0;
  std::optional<std::uint64_t> train;
  std::optional<std::uint64_t> heldout;
  // `value` of "max_cost_usd" and "score_threshold".
  double value = 0.0;
  std::uint64_t generations = 0;
  std::optional<std::string> metric;
};

// The tag of a kind ("max_rollouts", ...).
std::string_view stop_condition_tag(ServiceStopCondition::Kind kind);

struct GepaServiceRunRequest {
  std::string container_url;
  std::optional<std::string> output_dir;
  ServicePolicySpec policy;
  ServiceProposerSpec proposer;
  ServiceTasksetSpec taskset;
  quarn_optimizer_platform::config::GepaTaskPoolsConfig task_pools;
  bool manual_step = false;
  std::vector<ServiceStopCondition> stop_conditions;
  ServiceAdvancedConfig advanced;
  std::optional<std::string> campaign_id;
  std::optional<std::string> supersedes_request_id;
  std::optional<quarn_optimizer_platform::correlation::CorrelationEnvelope> correlation;

  static const quarn_optimizer_platform::record::RecordSpec<GepaServiceRunRequest>& spec();
};

// Decodes a POST body: exact keys, unknown and repeated keys refused, each
// record also in its array form. A failure is a Json error whose text ends
// with " at line {} column {}".
Result<GepaServiceRunRequest> decode_run_request(std::string_view body);

// ---- Submission checks ----

// Trimmed, ASCII lower-cased, "-" and "." made "_": the form choice texts are
// compared in.
std::string normalize_choice(std::string_view text);

// The allowed provider a text names ("openai", ..., "fireworks"), compared
// in that form with separators ignored; none for any other text.
std::optional<std::string_view> known_provider(std::string_view value);

Status validate_provider(std::string_view field, std::string_view value);
Status validate_api_family(std::string_view field, std::string_view value);
Status validate_taskset(std::size_t train_count, std::size_t heldout_count);
Status validate_request_task_pools(const quarn_optimizer_platform::config::GepaTaskPoolsConfig& pools,
                                   const std::vector<std::string>& train_ids,
                                   const std::vector<std::string>& heldout_ids);
// The variable name, trimmed; "{field} is required when resolver=env" when blank.
Result<std::string> required_env_var(const ServiceCredentials& credentials,
                                     std::string_view field);
// "train_score" or "heldout_score".
Result<std::string> validate_stop_metric(std::string_view metric);

// The six checks admission runs before translating, in their order.
Status validate_submission(const GepaServiceRunRequest& request);

// ---- What the service lets a request reach ----

// The providers' own API roots (provider_default_base_url of each).
std::vector<std::string> default_proposer_base_urls();

// The service's own environment and files are not the caller's: a request
// names credentials only by the variables listed here, an agent home only
// under one of these roots, its output only under the runs root, and sends
// the proposer (and with it the service's key) only to one of these base
// URLs.
struct SubmissionLimits {
  std::vector<std::string> credential_env_vars;
  std::vector<std::string> agent_home_roots;
  std::string runs_root;
  std::vector<std::string> proposer_base_urls = default_proposer_base_urls();
};

// The model providers' key variables.
std::vector<std::string> default_credential_env_vars();
// Agent homes under "agent_homes", runs under "runs" of the GEPA home, and
// the providers' own API roots.
SubmissionLimits default_submission_limits(std::string_view gepa_home);

// Refuses a request whose max_cost_usd or max_wall_seconds stop condition
// cannot pay, at the estimates derived for each call of the run
// (`run_request_to_base_config`), for the seed's full-train evaluation and
// the final held-out evaluation: such a run would be charged for the seed and
// end without its held-out scores. The message names the stop condition.
Status validate_submission_limit_room(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config);

// Each failure names the request field by its dotted path.
Status validate_submission_limits(const GepaServiceRunRequest& request,
                                  const SubmissionLimits& limits);

// The proposer's key variable of a translated run (`proposer.api_key_env`,
// "OPENAI_API_KEY" when unset, for `auth_mode` "api_key") holds a key in the
// service's environment: else the run would pay for its seed rollouts and
// fail at its first proposal, so it is refused naming the variable. Kept
// apart from the allow-list: this reads the environment, that only the
// request.
// The variable named for the proposer's key when the environment lacks it
// (or holds only blanks); none when it is set or the proposer needs no key.
std::optional<std::string> missing_proposer_key_name(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
    const quarn_optimizer_platform::system::Environment& environment);
Status check_proposer_key_is_set(const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
                                 const quarn_optimizer_platform::system::Environment& environment);

// Whether the run's search can reach a proposal: it has a generation to
// make and room past the seed's full-train evaluation for a minibatch. A
// run that cannot ends after measuring its seed and never starts the agent.
bool run_may_call_proposer(const quarn_optimizer_platform::config::QuarnOptimizerConfig& config);

// The coding agent a run proposes with must be startable from the service's
// environment: its native executable on "PATH" or found beside its npm
// launcher or under "CODEX_MANAGED_PACKAGE_ROOT", as the start looks for it.
// Otherwise a run would pay for its seed's evaluation and fail at its first
// proposal; the refusal says what to install or set. Nothing to check for a
// proposer that is not the local agent, or a run that never proposes.
Status check_proposer_agent_can_start(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
    const quarn_optimizer_platform::system::Environment& environment);
// The local coding agent a proposer starts (the default backend on the local
// substrate, a `codex` program) that cannot be started from `environment`:
// its command, as a run's wait names it, and why, as the start-up warning
// and a refusal say it. None when it can, or the proposer is not that agent
// (a chat endpoint, a Docker or Daytona substrate).
struct AgentStartProblem {
  std::string command;
  std::string problem;
};
std::optional<AgentStartProblem> proposer_agent_start_problem(
    const quarn_optimizer_platform::config::ProposerConfig& proposer,
    const quarn_optimizer_platform::system::Environment& environment);
// The reason the coding agent of the service's runs cannot be started from
// `environment`, none when it can; the service says it on standard error at
// its start.
std::optional<std::string> service_agent_start_problem(
    const quarn_optimizer_platform::system::Environment& environment);

// An output directory as it is to be stored: relative ones under the runs
// root; "output_dir must stay under …" for ".." components, absolute paths
// outside it, and paths written under it that a link leads out of.
Result<std::string> confined_output_dir(
    std::string_view output_dir, std::string_view runs_root,
    const quarn_optimizer_platform::files::FileSystem& files =
        quarn_optimizer_platform::files::real_file_system());

// Whether `path` lies below `root` (or is `root`, when `root_itself`) once
// both are resolved through `files`, links followed as far as they exist:
// where a path really leads, the one test admission and the storage routes
// both apply to the runs root.
bool resolves_inside(const std::filesystem::path& root, const std::filesystem::path& path,
                     bool root_itself,
                     const quarn_optimizer_platform::files::FileSystem& files =
                         quarn_optimizer_platform::files::real_file_system());

// ---- Translation ----

// The OpenAI-compatible API root of a provider ("openai"'s for any other).
std::string_view provider_default_base_url(std::string_view provider);

using quarn_optimizer_platform::config::QuarnOptimizerConfig;

Status apply_policy_credentials(QuarnOptimizerConfig& config,
                                const ServiceCredentials& credentials);
Status apply_service_proposer_auth(QuarnOptimizerConfig& config,
                                   const ServiceProposerSpec& proposer);
Status apply_stop_conditions(QuarnOptimizerConfig& config,
                             const std::vector<ServiceStopCondition>& conditions);
Status apply_advanced_config(QuarnOptimizerConfig& config, const ServiceAdvancedConfig& advanced);
// Splits the rollout budget into train and held-out limits, and refuses a
// split that cannot pay for the seed's full-train evaluation and the final
// held-out evaluation, naming the request's key and the least value that
// holds. `max_rollouts_given`: the request has a max_rollouts stop condition
// (otherwise the total is the service's default, and the refusal says so).
Status normalize_service_rollout_budgets(QuarnOptimizerConfig& config, std::size_t heldout_count,
                                         bool max_rollouts_given = true);

// The request carried onto the default configuration, everything but what
// the container's program gives: it needs no network, so a request is judged
// whole before the container is called. With a runs root, a relative or
// absent output directory is placed under it. A cost or wall-time limit
// gets the per-call estimates it needs, shares of the limit, unless set.
Result<QuarnOptimizerConfig> run_request_to_base_config(
    const GepaServiceRunRequest& request,
    const std::optional<std::string>& runs_root = std::nullopt);

// The candidate's target modules (the program's mutable targets, else every
// mutable field) and, unless already set, its seed, from the program.
void apply_candidate_from_program(
    QuarnOptimizerConfig& config,
    const quarn_optimizer_platform::prompt_program::PromptProgram& program);

// run_request_to_base_config, then the candidate from the program.
Result<QuarnOptimizerConfig> run_request_to_optimizer_config(
    const GepaServiceRunRequest& request,
    const quarn_optimizer_platform::prompt_program::PromptProgram& program,
    const std::optional<std::string>& runs_root = std::nullopt);

// ---- Admission ----

// Names of the given environment that begin with "QUARN_RADIZARARI_" or
// "GEPA_PLATFORM_", sorted, each once.
std::vector<std::string> forbidden_runtime_env_vars_in(const std::vector<std::string>& names);

}  // namespace quarn_gepa::service
