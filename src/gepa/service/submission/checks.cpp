// The value checks of a submission, and the limits of what a request may
// reach of the service's own environment and files.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/submission.hpp"
#include "platform/base/text.hpp"
#include "platform/config.hpp"
#include "platform/http.hpp"

namespace quarn_gepa::service {
namespace {

namespace config = quarn_optimizer_platform::config;
namespace text = quarn_optimizer_platform::text;

constexpr std::string_view kProviders[] = {"openai", "openrouter", "anthropic",
                                           "groq",   "together",   "fireworks"};

using quarn_optimizer_platform::text::is_blank;

// The ids of `pools`, in order, that `known` does not hold, each once and sorted.
std::vector<std::string> unknown_ids(std::initializer_list<const std::vector<std::string>*> pools,
                                     const std::set<std::string>& known) {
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
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool has_parent_component(std::string_view path) {
  const auto parts = components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Whether `path` (absolute, without "..") is `root` or lies under it,
// compared component by component so "/srv/runs2" is not under "/srv/runs".
bool is_under(std::string_view path, std::string_view root) {
  const auto path_parts = components(path);
  const auto root_parts = components(root);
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

// A proposer endpoint is called with the service's own key.
Status check_proposer_base_url(const std::optional<std::string>& base_url) {
  if (!base_url || is_blank(*base_url)) return {};
  if (quarn_optimizer_platform::http::is_https_or_loopback_url(*base_url)) return {};
  return OptimizerError::config(fmt::format(
      "proposer.base_url must use https unless its host is loopback; got {}",
      text::quoted_literal(*base_url)));
}

}  // namespace

std::string normalize_choice(std::string_view value) {
  std::string out = text::ascii_lowercase(text::trim_whitespace(value));
  std::replace(out.begin(), out.end(), '-', '_');
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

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

Status validate_taskset(std::size_t train_count, std::size_t heldout_count) {
  if (train_count == 0) return OptimizerError::config("taskset.train_ids must be non-empty");
  if (heldout_count == 0) return OptimizerError::config("taskset.heldout_ids must be non-empty");
  return {};
}

Status validate_request_task_pools(const config::GepaTaskPoolsConfig& pools,
                                   const std::vector<std::string>& train_ids,
                                   const std::vector<std::string>& heldout_ids) {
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

Result<std::string> required_env_var(const ServiceCredentials& credentials,
                                     std::string_view field) {
  if (credentials.env_var && !is_blank(*credentials.env_var)) {
    return std::string(text::trim_whitespace(*credentials.env_var));
  }
  return OptimizerError::config(fmt::format("{} is required when resolver=env", field));
}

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

SubmissionLimits default_submission_limits(std::string_view gepa_home) {
  SubmissionLimits limits;
  limits.credential_env_vars = default_credential_env_vars();
  limits.agent_home_roots = {config::join_path(gepa_home, "agent_homes")};
  limits.runs_root = config::join_path(gepa_home, "runs");
  return limits;
}

Result<std::string> confined_output_dir(std::string_view output_dir, std::string_view runs_root) {
  const std::string_view trimmed = text::trim_whitespace(output_dir);
  const auto refuse = [&] {
    return OptimizerError::config(
        fmt::format("output_dir must stay under the service runs root {}; got {}",
                    text::quoted_literal(runs_root), text::quoted_literal(output_dir)));
  };
  if (has_parent_component(trimmed)) return refuse();
  if (config::is_absolute_path(trimmed)) {
    if (!is_under(trimmed, runs_root)) return refuse();
    return std::string(trimmed);
  }
  return config::join_path(runs_root, trimmed);
}

Status validate_submission_limits(const GepaServiceRunRequest& request,
                                  const SubmissionLimits& limits) {
  if (request.output_dir && !is_blank(*request.output_dir)) {
    QUARN_CHECK(confined_output_dir(*request.output_dir, limits.runs_root));
  }
  QUARN_CHECK(check_credential_env_var("policy.credentials.env_var", request.policy.credentials,
                                       limits));
  QUARN_CHECK(check_credential_env_var("proposer.credentials.env_var",
                                       request.proposer.credentials, limits));
  QUARN_CHECK(check_agent_home("proposer.codex_home", request.proposer.codex_home, limits));
  if (request.advanced.proposer_io) {
    QUARN_CHECK(check_agent_home("advanced.proposer_io.codex_home",
                                 request.advanced.proposer_io->codex_home, limits));
  }
  return check_proposer_base_url(request.proposer.base_url);
}

}  // namespace quarn_gepa::service
