// The value checks of a submission, and the limits of what a request may
// reach of the service's own environment and files.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/submission.hpp"
#include "platform/agent_runtime/app_server.hpp"
#include "platform/base/text.hpp"
#include "platform/config.hpp"
#include "platform/configured_limits.hpp"
#include "platform/http.hpp"

namespace quarn_gepa::service {
namespace {

namespace config = quarn_optimizer_platform::config;
namespace text = quarn_optimizer_platform::text;

// Judges a submitted run without any network call: first the request's own values, then what it
// asks to use of the service's variables, folders and proposer addresses. Each check hands back an
// empty status on success, or a config error whose text names the offending field or value, and
// callers stop at the first error. In admission, validate_submission runs first, the request is
// then translated into a run config, and validate_submission_limits and the proposer checks
// follow, since the latter read that config. The checks share no mutable state; what they depend
// on arrives as the request, the limits, the environment or the file system.
constexpr std::string_view kProviders[] = {"openai", "openrouter", "anthropic",
                                           "groq",   "together",   "fireworks"};

using quarn_optimizer_platform::text::is_blank;

// The ids of `pools`, in order, that `known` does not hold, each once and sorted.
std::vector<std::string> unknown_ids(std::initializer_list<const std::vector<std::string>*> pools,
                                     const std::set<std::string>& known) {
  // An id missing from several pools, or repeated within one, is collected each time and reduced
  // to one entry by the set below. Pools {b, a, b} against known {a} give {b}.
  std::vector<std::string> missing;
  for (const auto* pool : pools) {
    for (const auto& id : *pool) {
      if (!known.contains(id)) missing.push_back(id);
    }
  }
  const std::set<std::string> ordered(missing.begin(), missing.end());
  return {ordered.begin(), ordered.end()};
}

// Splits a path into its components, dropping empty ones and ".".
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, so the caller's text must outlive the result. "/srv//./runs/"
  // gives "srv" and "runs". ".." is kept as a component, because has_parent_component looks for it
  // here.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `start` may equal the size, as after a trailing "/", where substr still gives a valid empty
  // part. The last round sets `end` to the size, so `start` moves one past it and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// Matches whole components only: "a/../b" is caught, while a folder named "a..b" is not.
bool has_parent_component(std::string_view path) {
  const auto parts = components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Whether `path` (absolute, without "..") is `root` or lies under it,
// compared component by component so "/srv/runs2" is not under "/srv/runs".
bool is_under(std::string_view path, std::string_view root) {
  // The leading "/" is lost in the split, so "srv/runs" and "/srv/runs" compare equal here;
  // callers must settle beforehand that the path is absolute and has no "..".
  const auto path_parts = components(path);
  const auto root_parts = components(root);
  // Needed before std::equal, which reads as many components of the path as the root has and would
  // otherwise run past the end of a shorter path.
  if (path_parts.size() < root_parts.size()) return false;
  return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// An absent or blank name passes, since it asks for nothing; required_env_var is the one that
// refuses it when a variable is needed. A given name is trimmed and must then match a listed one
// exactly, case included, so an empty list refuses every name.
Status check_credential_env_var(std::string_view field, const ServiceCredentials& credentials,
                                const SubmissionLimits& limits) {
  if (!credentials.env_var || is_blank(*credentials.env_var)) return {};
  const std::string name(text::trim_whitespace(*credentials.env_var));
  const auto& allowed = limits.credential_env_vars;
  if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return {};
  return OptimizerError::config(
      fmt::format("{} must name one of the service's credential variables ({}); got {}", field,
                  joined(allowed), text::quoted_literal(*credentials.env_var)));
}

// An absent or blank home passes. A relative path and one holding ".." skip the root comparison
// and end in the same error as a path outside the roots. With the root "/srv/homes", both
// "/srv/homes" and "/srv/homes/a" pass, but "/srv/homes2" does not.
Status check_agent_home(std::string_view field, const std::optional<std::string>& home,
                        const SubmissionLimits& limits) {
  if (!home || is_blank(*home)) return {};
  const std::string_view trimmed = text::trim_whitespace(*home);
  if (config::is_absolute_path(trimmed) && !has_parent_component(trimmed)) {
    for (const auto& root : limits.agent_home_roots) {
      if (is_under(trimmed, root)) return {};
    }
  }
  return OptimizerError::config(
      fmt::format("{} must be an absolute path under one of the service's agent home roots "
                  "({}); got {}",
                  field, joined(limits.agent_home_roots), text::quoted_literal(*home)));
}

// A base URL in the form addresses are compared in: trimmed, the scheme and
// the host lower-cased (they name the same place in any case), trailing "/"
// dropped; the path and the port are kept as written.
std::string comparable_base_url(std::string_view url) {
  std::string out(text::trim_whitespace(url));
  const auto scheme_end = out.find("://");
  // Text without "://" is taken to start with its host, so its first part is still lower-cased.
  const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // Without a path, query or fragment the search gives npos, which min turns into the text's
  // length. The port falls before this position, but lower-casing leaves digits alone. A path of
  // "/V1/" lies after it and ends up as "/V1", still different from "/v1".
  const std::size_t host_end = std::min(out.find_first_of("/?#", host_start), out.size());
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(host_end), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (out.size() > host_end && out.back() == '/') out.pop_back();
  return out;
}

// The proposer is called with a key from the service's own environment (in
// a header, or written into the agent's home with the address), so a request
// may only point it at an address the operator lists: a base URL named by a
// client is where the key would go. Judged on the address the run would use,
// the provider's own one when the request names none.
Status check_proposer_base_url(const ServiceProposerSpec& proposer,
                               const SubmissionLimits& limits) {
  // A blank base URL counts as not named, so it is replaced by the provider's default rather than
  // compared as an empty address.
  const bool named = proposer.base_url && !is_blank(*proposer.base_url);
  if (named && !quarn_optimizer_platform::http::is_https_or_loopback_url(*proposer.base_url)) {
    return OptimizerError::config(fmt::format(
        "proposer.base_url must use https unless its host is loopback; got {}",
        text::quoted_literal(*proposer.base_url)));
  }
  // The default address must be on the list too. An operator's list that leaves out a provider's
  // default therefore refuses requests that rely on it.
  const std::string address =
      named ? *proposer.base_url : std::string(provider_default_base_url(proposer.provider));
  const std::string wanted = comparable_base_url(address);
  for (const auto& allowed : limits.proposer_base_urls) {
    // Both sides go through the same normalization, so a listed entry with a trailing "/" or an
    // upper-case host still matches.
    if (comparable_base_url(allowed) == wanted) return {};
  }
  return OptimizerError::config(
      fmt::format("proposer.base_url must be one of the service's proposer base URLs ({}); got {}",
                  joined(limits.proposer_base_urls), text::quoted_literal(address)));
}

}  // namespace

// Makes spellings of one choice comparable: " Chat-Completions " becomes "chat_completions".
// Spaces inside the value stay, so "chat completions" does not match.
std::string normalize_choice(std::string_view value) {
  std::string out = text::ascii_lowercase(text::trim_whitespace(value));
  std::replace(out.begin(), out.end(), '-', '_');
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

// The view returned is the entry of kProviders, not a piece of `value`, so it stays valid after
// the argument is gone and carries the canonical spelling.
std::optional<std::string_view> known_provider(std::string_view value) {
  std::string normalized = normalize_choice(value);
  // No provider name holds a separator, so "open-router" and "open.router"
  // name OpenRouter as well.
  normalized.erase(std::remove(normalized.begin(), normalized.end(), '_'), normalized.end());
  for (const auto provider : kProviders) {
    if (normalized == provider) return provider;
  }
  return std::nullopt;
}

// The names in the message are written out by hand, so a change to kProviders has to be repeated
// here. The canonical spelling is not passed back; a caller that needs it calls known_provider.
Status validate_provider(std::string_view field, std::string_view value) {
  if (known_provider(value)) return {};
  return OptimizerError::config(
      fmt::format("{} must be one of openai, openrouter, anthropic, groq, together, fireworks; "
                  "got {}",
                  field, text::quoted_literal(value)));
}

Status validate_api_family(std::string_view field, std::string_view value) {
  const std::string normalized = normalize_choice(value);
  if (normalized == "chat_completions" || normalized == "responses") return {};
  return OptimizerError::config(fmt::format("{} must be chat_completions or responses; got {}",
                                            field, text::quoted_literal(value)));
}

// Looks at the counts alone. It runs before the pool checks, so an empty id list is reported as
// such and not as a pool full of unknown ids.
Status validate_taskset(std::size_t train_count, std::size_t heldout_count) {
  if (train_count == 0) return OptimizerError::config("taskset.train_ids must be non-empty");
  if (heldout_count == 0) return OptimizerError::config("taskset.heldout_ids must be non-empty");
  return {};
}

// The order decides which error a client sees: empty or blank pools, then minibatch within
// reflection, then heldout apart from the rest, then membership in the taskset. With train ids {a,
// b} and heldout ids {c}, the pools pareto {a}, reflection {a, b}, minibatch {b} and heldout {c}
// pass; putting b into heldout as well fails as an overlap. Repeated ids within a pool are not
// refused.
Status validate_request_task_pools(const config::GepaTaskPoolsConfig& pools,
                                   const std::vector<std::string>& train_ids,
                                   const std::vector<std::string>& heldout_ids) {
  // Pools are visited in this order, so when several are empty the first one listed is named.
  const std::pair<std::string_view, const std::vector<std::string>*> named[] = {
      {"task_pools.pareto", &pools.pareto},
      {"task_pools.minibatch", &pools.minibatch},
      {"task_pools.reflection", &pools.reflection},
      {"task_pools.heldout", &pools.heldout},
  };
  for (const auto& [name, pool] : named) {
    if (pool->empty()) return OptimizerError::config(fmt::format("{} must be non-empty", name));
    if (std::any_of(pool->begin(), pool->end(), [](const auto& id) { return is_blank(id); })) {
      return OptimizerError::config(fmt::format("{} entries must be non-empty", name));
    }
  }
  const std::set<std::string> reflection(pools.reflection.begin(), pools.reflection.end());
  if (const auto missing = unknown_ids({&pools.minibatch}, reflection); !missing.empty()) {
    return OptimizerError::config(
        "task_pools.minibatch must be a subset of task_pools.reflection; missing from "
        "reflection: " +
        config::quoted_list(missing));
  }
  std::set<std::string> search(pools.pareto.begin(), pools.pareto.end());
  search.insert(pools.minibatch.begin(), pools.minibatch.end());
  search.insert(reflection.begin(), reflection.end());
  // A set, so an id repeated in the heldout pool is reported once and the message lists ids in
  // sorted order.
  std::set<std::string> overlaps;
  for (const auto& id : pools.heldout) {
    if (search.contains(id)) overlaps.insert(id);
  }
  if (!overlaps.empty()) {
    return OptimizerError::config(
        "task_pools.heldout must be disjoint from pareto/minibatch/reflection; overlaps: " +
        config::quoted_set(overlaps));
  }
  const std::set<std::string> train(train_ids.begin(), train_ids.end());
  if (const auto unknown = unknown_ids({&pools.pareto, &pools.minibatch, &pools.reflection}, train);
      !unknown.empty()) {
    return OptimizerError::config(
        "task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; unknown: " +
        config::quoted_list(unknown));
  }
  const std::set<std::string> heldout(heldout_ids.begin(), heldout_ids.end());
  if (const auto unknown = unknown_ids({&pools.heldout}, heldout); !unknown.empty()) {
    return OptimizerError::config(
        "task_pools.heldout ids must come from taskset.heldout_ids; unknown: " +
        config::quoted_list(unknown));
  }
  return {};
}

// Gives the trimmed name of the variable, not its value. Whether the service allows that name is
// judged separately by check_credential_env_var.
Result<std::string> required_env_var(const ServiceCredentials& credentials,
                                     std::string_view field) {
  if (credentials.env_var && !is_blank(*credentials.env_var)) {
    return std::string(text::trim_whitespace(*credentials.env_var));
  }
  return OptimizerError::config(fmt::format("{} is required when resolver=env", field));
}

// Folds the accepted spellings into two canonical names, so users of the result need to handle
// only those: "Train-Reward" normalizes to "train_reward" and comes back as "train_score".
Result<std::string> validate_stop_metric(std::string_view metric) {
  const std::string normalized = normalize_choice(metric);
  if (normalized == "train_score" || normalized == "train_reward") return std::string("train_score");
  if (normalized == "heldout_score" || normalized == "heldout_reward") {
    return std::string("heldout_score");
  }
  return OptimizerError::config(
      fmt::format("stop condition metric must be train_score or heldout_score; got {}",
                  text::quoted_literal(metric)));
}

Status validate_submission(const GepaServiceRunRequest& request) {
  QUARN_CHECK(validate_provider("policy.provider", request.policy.provider));
  QUARN_CHECK(validate_provider("proposer.provider", request.proposer.provider));
  QUARN_CHECK(validate_api_family("policy.api_family", request.policy.api_family));
  QUARN_CHECK(validate_api_family("proposer.api_family", request.proposer.api_family));
  QUARN_CHECK(validate_taskset(request.taskset.train_ids.size(), request.taskset.heldout_ids.size()));
  return validate_request_task_pools(request.task_pools, request.taskset.train_ids,
                                     request.taskset.heldout_ids);
}

std::vector<std::string> default_credential_env_vars() {
  return {"OPENAI_API_KEY",   "OPENROUTER_API_KEY", "ANTHROPIC_API_KEY",
          "GROQ_API_KEY",     "TOGETHER_API_KEY",   "FIREWORKS_API_KEY"};
}

std::vector<std::string> default_proposer_base_urls() {
  std::vector<std::string> urls;
  // Built from kProviders, so a provider added there has its default address allowed as well,
  // unless the operator sets a list.
  for (const auto provider : kProviders) urls.emplace_back(provider_default_base_url(provider));
  return urls;
}

// These are starting values. submission_limits_from_environment replaces a whole list when its
// setting is present instead of adding to it, so an operator who sets one must repeat any default
// still wanted.
SubmissionLimits default_submission_limits(std::string_view gepa_home) {
  SubmissionLimits limits;
  limits.credential_env_vars = default_credential_env_vars();
  limits.proposer_base_urls = default_proposer_base_urls();
  limits.agent_home_roots = {config::join_path(gepa_home, "agent_homes")};
  limits.runs_root = config::join_path(gepa_home, "runs");
  return limits;
}

// Compares the resolved locations component by component. If "/srv/runs/x" is a link to "/data",
// the resolved path differs from the root at its first name and the answer is false. `root_itself`
// is the answer when both resolve to the same folder.
bool resolves_inside(const std::filesystem::path& root, const std::filesystem::path& path,
                     bool root_itself, const quarn_optimizer_platform::files::FileSystem& files) {
  const std::filesystem::path real_root = files.resolved(root);
  const std::filesystem::path real_path = files.resolved(path);
  auto root_part = real_root.begin();
  auto path_part = real_path.begin();
  for (; root_part != real_root.end(); ++root_part, ++path_part) {
    // A trailing separator of the root reads as an empty last component.
    if (root_part->empty()) break;
    // Running out of path components before the root's means the path lies above the root.
    if (path_part == real_path.end() || *path_part != *root_part) return false;
  }
  // The root has matched by now. Only a real name after it counts as being inside; a trailing
  // separator or "." still means the root itself.
  for (; path_part != real_path.end(); ++path_part) {
    if (!path_part->empty() && *path_part != ".") return true;
  }
  return root_itself;
}

Result<std::string> confined_output_dir(std::string_view output_dir, std::string_view runs_root,
                                        const quarn_optimizer_platform::files::FileSystem& files) {
  const std::string_view trimmed = text::trim_whitespace(output_dir);
  const auto refuse = [&] {
    return OptimizerError::config(
        fmt::format("output_dir must stay under the service runs root {}; got {}",
                    text::quoted_literal(runs_root), text::quoted_literal(output_dir)));
  };
  // Must come before the comparison with the root, which works on the text: "/srv/runs/../x"
  // begins with the root's components although it leads out of it.
  if (has_parent_component(trimmed)) return refuse();
  // A relative directory is placed under the root, so "exp1" with the root "/srv/runs" becomes
  // "/srv/runs/exp1". An absolute one is kept and has to lie under the root already.
  std::string placed = config::is_absolute_path(trimmed) ? std::string(trimmed)
                                                         : config::join_path(runs_root, trimmed);
  if (!is_under(placed, runs_root)) return refuse();
  // Written under the root is not enough: a link inside it may lead out, and
  // the run would write (and deletion then refuse to remove) files there.
  if (!resolves_inside(runs_root, placed, true, files)) return refuse();
  // The path is returned as written, not in its resolved form; resolving served only for the
  // check.
  return placed;
}

// None means there is nothing to complain about: either the proposer does not authenticate with an
// API key, or its variable holds a value. A variable that is set but blank counts as missing.
// OPENAI_API_KEY is looked up when the config names no variable.
std::optional<std::string> missing_proposer_key_name(
    const config::QuarnOptimizerConfig& config,
    const quarn_optimizer_platform::system::Environment& environment) {
  const auto& proposer = config.proposer;
  if (config::proposer_auth_mode_normalized(proposer.auth_mode) != "api_key") return std::nullopt;
  std::string name = "OPENAI_API_KEY";
  if (proposer.api_key_env && !is_blank(*proposer.api_key_env)) {
    name = std::string(text::trim_whitespace(*proposer.api_key_env));
  }
  const auto value = environment.get(name);
  if (value && !is_blank(*value)) return std::nullopt;
  return name;
}

// Reads the translated config and not the request, so it can run only after translation. The
// message gives the variable's name and nothing of its value.
Status check_proposer_key_is_set(const config::QuarnOptimizerConfig& config,
                                 const quarn_optimizer_platform::system::Environment& environment) {
  const auto name = missing_proposer_key_name(config, environment);
  if (!name) return {};
  return OptimizerError::config(fmt::format(
      "proposer.credentials.env_var names {}, which is not set in the service's environment; the "
      "run's proposer could not be called, so it is not started (set {} and restart the service)",
      *name, *name));
}

bool run_may_call_proposer(const config::QuarnOptimizerConfig& config) {
  const auto& gepa = config.gepa;
  if (gepa.max_generations == 0) return false;
  // Strictly greater, because the pareto pool's size is treated as already used up by the seed's
  // evaluation. With 10 pareto tasks, a limit of 10 leaves no rollout for a proposal and gives
  // false, while 11 gives true.
  return quarn_optimizer_platform::configured_limits::train_loop_rollout_limit(gepa) >
         gepa.task_pools.pareto.size();
}

// None covers two cases: a native executable was found, or the setup is not one judged here,
// namely another backend, a substrate other than local, or a command that is not codex.
std::optional<AgentStartProblem> proposer_agent_start_problem(
    const config::ProposerConfig& proposer,
    const quarn_optimizer_platform::system::Environment& environment) {
  namespace agent_runtime = quarn_optimizer_platform::agent_runtime;
  if (proposer.backend != config::default_proposer_backend() ||
      proposer.runtime_substrate != config::ExecutionSubstrate::Local) {
    return std::nullopt;
  }
  std::vector<std::string> argv = proposer.command;
  // An empty command is judged as "codex app-server", and the same words then appear in the
  // message.
  if (argv.empty()) argv = {"codex", "app-server"};
  if (!agent_runtime::is_codex_program(argv)) return std::nullopt;
  agent_runtime::EnvMap env;
  for (const char* name : {"PATH", "CODEX_MANAGED_PACKAGE_ROOT"}) {
    // Only variables that are set are copied, so the lookup sees an unset one as absent and not as
    // an empty string.
    if (auto value = environment.get(name)) env[name] = *value;
  }
  if (agent_runtime::native_codex_for(argv, env)) return std::nullopt;
  const std::string command = agent_runtime::command_list_text(argv);
  // The service's own PATH and folders stay out of the text: it reaches the
  // client of a submission.
  return AgentStartProblem{
      command,
      fmt::format(
          "the coding agent that proposes for the service's runs cannot be started: no native "
          "`codex` executable is found for its command {} on the service's PATH or under "
          "CODEX_MANAGED_PACKAGE_ROOT; install the agent (scripts/setup.sh installs the pinned "
          "@openai/codex under ~/.cache/quarn-radizarari/) and start the service with "
          "CODEX_MANAGED_PACKAGE_ROOT set to that install prefix and its node_modules/.bin first "
          "on PATH, or with the folder of the native executable first on PATH",
          command)};
}

Status check_proposer_agent_can_start(
    const config::QuarnOptimizerConfig& config,
    const quarn_optimizer_platform::system::Environment& environment) {
  // Comes first so that a service without the agent still admits runs that never reach a proposal,
  // such as those with zero generations.
  if (!run_may_call_proposer(config)) return {};
  auto problem = proposer_agent_start_problem(config.proposer, environment);
  if (!problem) return {};
  return OptimizerError::config(
      fmt::format("{}; the run would pay for its seed's evaluation and then fail at its first "
                  "proposal, so it is not started",
                  problem->problem));
}

// Asks the same question for a default proposer config, without any request, so it describes the
// service's own setup. Only the text is handed on; the command is dropped.
std::optional<std::string> service_agent_start_problem(
    const quarn_optimizer_platform::system::Environment& environment) {
  auto problem = proposer_agent_start_problem(config::ProposerConfig{}, environment);
  if (!problem) return std::nullopt;
  return std::move(problem->problem);
}

Status validate_submission_limits(const GepaServiceRunRequest& request,
                                  const SubmissionLimits& limits) {
  if (request.output_dir && !is_blank(*request.output_dir)) {
    // Called for its verdict alone; the placed path it returns is discarded. A blank directory is
    // skipped above, as it names no place to confine.
    QUARN_CHECK(confined_output_dir(*request.output_dir, limits.runs_root));
  }
  QUARN_CHECK(check_credential_env_var("policy.credentials.env_var", request.policy.credentials,
                                       limits));
  QUARN_CHECK(check_credential_env_var("proposer.credentials.env_var",
                                       request.proposer.credentials, limits));
  QUARN_CHECK(check_agent_home("proposer.codex_home", request.proposer.codex_home, limits));
  // This optional block can name a second agent home, which has to meet the same roots as
  // proposer.codex_home.
  if (request.advanced.proposer_io) {
    QUARN_CHECK(check_agent_home("advanced.proposer_io.codex_home",
                                 request.advanced.proposer_io->codex_home, limits));
  }
  // Falls back on the provider's default address, so the provider's name should have passed
  // validate_submission by now, as it has in create_run.
  return check_proposer_base_url(request.proposer, limits);
}

}  // namespace quarn_gepa::service
