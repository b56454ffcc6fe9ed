// A run request carried onto the default run configuration.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gepa/service/submission.hpp"
#include "platform/base/numbers.hpp"
#include "platform/base/text.hpp"
#include "platform/configured_limits.hpp"

namespace quarn_gepa::service {
namespace {

namespace config = quarn_optimizer_platform::config;
namespace text = quarn_optimizer_platform::text;
using Kind = ServiceStopCondition::Kind;

using quarn_optimizer_platform::text::is_blank;

// The value is unsigned, so zero is the only one refused. The field text is the full path in the
// request, because it goes to the sender as it stands.
Status positive(std::string_view field, std::uint64_t value) {
  if (value > 0) return {};
  return OptimizerError::config(fmt::format("{} must be positive", field));
}

// Shared by the policy and proposer checks, so both refuse the broker in the same words.
OptimizerError broker_reserved() {
  return OptimizerError::config(
      "credentials.resolver=broker is reserved but not implemented in GEPA service v1");
}

OptimizerError unknown_resolver(std::string_view normalized) {
  return OptimizerError::config(fmt::format("credentials.resolver must be env or broker; got {}",
                                            text::quoted_literal(normalized)));
}

// Treats absent, empty and blank text alike, so callers need one test for "not given". Other text
// loses its outer whitespace: "  runs/a " becomes "runs/a".
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& value) {
  if (!value || is_blank(*value)) return std::nullopt;
  return std::string(text::trim_whitespace(*value));
}

// A hard limit on cost or wall time needs every call budgeted before it is
// made, and no request field carries those estimates: each rollout and each
// proposer call is given an even share of the limit over the calls the
// run's budgets allow (half of the cost to the rollouts, half to the
// proposals), so the limit admits as many calls as the other budgets do and
// what the calls really cost or take still counts against it.
void derive_limit_estimates(config::GepaConfig& gepa) {
  // A total of zero counts as one, which keeps the divisions below defined.
  const double rollouts = static_cast<double>(std::max<std::uint64_t>(gepa.max_total_rollouts, 1));
  // Without a positive, finite cost limit there is nothing to share out, and both cost estimates
  // stay as they are.
  if (gepa.max_cost_usd > 0.0 && std::isfinite(gepa.max_cost_usd)) {
    // The number of proposer calls is generations times proposals, at least 1. With a limit of 10,
    // 100 rollouts, 10 generations and 2 proposals each, a rollout is given 10 / 2 / 100 = 0.05
    // and a proposal 10 / 2 / 20 = 0.25.
    const double proposals = std::max(
        1.0, static_cast<double>(gepa.max_generations) *
                 static_cast<double>(std::max<std::uint64_t>(gepa.proposals_per_generation, 1)));
    // An estimate that is already set is kept; only a missing one is derived.
    if (!gepa.rollout_estimated_cost_usd) {
      gepa.rollout_estimated_cost_usd = gepa.max_cost_usd / 2.0 / rollouts;
    }
    if (!gepa.proposer_estimated_cost_usd) {
      gepa.proposer_estimated_cost_usd = gepa.max_cost_usd / 2.0 / proposals;
    }
  }
  // Whole seconds with the fraction dropped: 600 seconds over 250 rollouts gives 2 each. Over 1000
  // rollouts the division gives 0, which is raised to 1 so that each rollout still counts against
  // the limit.
  if (gepa.max_time_seconds && !gepa.rollout_estimated_wall_seconds) {
    gepa.rollout_estimated_wall_seconds = std::max<std::uint64_t>(
        *gepa.max_time_seconds / std::max<std::uint64_t>(gepa.max_total_rollouts, 1), 1);
  }
}

}  // namespace

// Chooses which candidate fields the run may change and the text it starts from. The program's
// targets are used where they name an editable field; otherwise all editable fields become
// targets.
void apply_candidate_from_program(QuarnOptimizerConfig& config,
                                  const quarn_optimizer_platform::prompt_program::PromptProgram& program) {
  // A set, so a field shared by several modules counts once and the fallback below comes out in
  // sorted order.
  std::set<std::string> editable;
  for (const auto& module : program.modules) {
    if (module.mutable_ && !module.candidate_field.empty()) editable.insert(module.candidate_field);
  }
  std::vector<std::string> targets;
  for (const auto& target : program.target_modules) {
    // A target without a candidate field is looked up by its module id, which helps only if an
    // editable field bears that same name.
    const std::string& name = target.candidate_field.empty() ? target.module_id
                                                              : target.candidate_field;
    if (editable.contains(name)) targets.push_back(name);
  }
  // With editable fields a and b, targets b and x give just b, while x alone gives a and b. The
  // surviving targets keep the program's order.
  config.candidate.target_modules =
      targets.empty() ? std::vector<std::string>(editable.begin(), editable.end()) : targets;
  // A seed already in the configuration takes precedence over the program's.
  if (config.seed_candidate.empty()) config.seed_candidate = program.seed_candidate.fields;
}

// An unrecognised provider is treated as openai, so there is always an address to return. The
// views refer to literals, and none ends in a slash.
std::string_view provider_default_base_url(std::string_view provider) {
  const std::string_view normalized = known_provider(provider).value_or("openai");
  if (normalized == "openrouter") return "https://openrouter.ai/api/v1";
  if (normalized == "anthropic") return "https://api.anthropic.com/v1";
  if (normalized == "groq") return "https://api.groq.com/openai/v1";
  if (normalized == "together") return "https://api.together.xyz/v1";
  if (normalized == "fireworks") return "https://api.fireworks.ai/inference/v1";
  return "https://api.openai.com/v1";
}

// Accepts only the env resolver. The broker is tested first so that it gets its own message
// instead of the one for unknown names.
Status apply_policy_credentials(QuarnOptimizerConfig& config,
                                const ServiceCredentials& credentials) {
  const std::string resolver = normalize_choice(credentials.resolver);
  if (resolver == "broker") return broker_reserved();
  if (resolver != "env") return unknown_resolver(resolver);
  QUARN_TRY(std::string name, required_env_var(credentials, "policy.credentials.env_var"));
  config.policy.credential_mode = "byok";
  // What is stored is the name of the environment variable, not its content. It goes both into the
  // typed field and into the policy's free-form config.
  config.policy.api_key_env = name;
  config.policy.config["credential_env_var"] = name;
  return {};
}

// Settles how the proposer signs in. The resolver is checked only in api_key mode; the chatgpt and
// host modes use no key variable.
Status apply_service_proposer_auth(QuarnOptimizerConfig& config,
                                   const ServiceProposerSpec& proposer) {
  const std::string resolver = normalize_choice(proposer.credentials.resolver);
  // With no auth_mode given, the env resolver implies api_key and any other resolver implies
  // chatgpt.
  const std::string mode = proposer.auth_mode ? normalize_choice(*proposer.auth_mode)
                                              : (resolver == "env" ? "api_key" : "chatgpt");
  auto& out = config.proposer;
  if (mode == "api_key") {
    if (resolver == "broker") return broker_reserved();
    if (resolver != "env") return unknown_resolver(resolver);
    QUARN_TRY(std::string name, required_env_var(proposer.credentials,
                                                 "proposer.credentials.env_var"));
    out.auth_mode = "api_key";
    out.api_key_env = name;
    // Copying the host's sign-in is off by default with a key and on by default in chatgpt mode;
    // an explicit value wins in both.
    out.copy_host_auth = proposer.copy_host_auth.value_or(false);
    return {};
  }
  // host is accepted as another name for chatgpt and stored as chatgpt.
  if (mode == "chatgpt" || mode == "host") {
    out.auth_mode = "chatgpt";
    // Clears any key variable left from the default configuration, so the two ways of signing in
    // are not mixed.
    out.api_key_env.reset();
    out.copy_host_auth = proposer.copy_host_auth.value_or(true);
    out.codex_home = non_blank_trimmed(proposer.codex_home);
    return {};
  }
  return OptimizerError::config(fmt::format(
      "proposer.auth_mode must be api_key, chatgpt, or host; got {}", text::quoted_literal(mode)));
}

// Applies the conditions in list order, so a later one of the same kind overwrites the values it
// sets. A failure can leave earlier conditions applied; run_request_to_base_config then returns
// the error and drops its configuration.
Status apply_stop_conditions(QuarnOptimizerConfig& config,
                             const std::vector<ServiceStopCondition>& conditions) {
  auto& gepa = config.gepa;
  for (const auto& condition : conditions) {
    switch (condition.kind) {
      case Kind::MaxRollouts:
        QUARN_CHECK(positive("stop_conditions.max_rollouts.n", condition.n));
        gepa.max_total_rollouts = condition.n;
        // A split that is not given leaves the previous one alone: after n = 100 with train = 40,
        // a second condition with only n = 50 leaves total 50 and train 40.
        // normalize_service_rollout_budgets settles the difference.
        if (condition.train) {
          QUARN_CHECK(positive("stop_conditions.max_rollouts.train", *condition.train));
          gepa.max_train_rollouts = condition.train;
        }
        if (condition.heldout) {
          QUARN_CHECK(positive("stop_conditions.max_rollouts.heldout", *condition.heldout));
          gepa.max_heldout_rollouts = condition.heldout;
        }
        break;
      case Kind::MaxWallSeconds:
        QUARN_CHECK(positive("stop_conditions.max_wall_seconds.n", condition.n));
        gepa.max_time_seconds = condition.n;
        break;
      case Kind::MaxGenerations:
        QUARN_CHECK(positive("stop_conditions.max_generations.n", condition.n));
        gepa.max_generations = condition.n;
        break;
      case Kind::MaxCostUsd:
        // The negated comparison also refuses NaN, and the second test refuses infinity.
        if (!(condition.value > 0.0) || !std::isfinite(condition.value)) {
          return OptimizerError::config("stop_conditions.max_cost_usd.value must be positive");
        }
        gepa.max_cost_usd = condition.value;
        break;
      case Kind::NoImprovement: {
        QUARN_CHECK(positive("stop_conditions.no_improvement.generations", condition.generations));
        // Without a metric the held-out score is watched. A given name must pass
        // validate_stop_metric before either setting is written.
        QUARN_TRY(std::string metric, validate_stop_metric(condition.metric.value_or("heldout_score")));
        gepa.no_improvement_generations = condition.generations;
        gepa.no_improvement_metric = metric;
        break;
      }
      case Kind::ScoreThreshold: {
        // Zero and negative thresholds are accepted; only NaN and the infinities are refused.
        if (!std::isfinite(condition.value)) {
          return OptimizerError::config("stop_conditions.score_threshold.value must be finite");
        }
        QUARN_TRY(std::string metric, validate_stop_metric(condition.metric.value_or("heldout_score")));
        gepa.score_threshold_value = condition.value;
        gepa.score_threshold_metric = metric;
        break;
      }
      // Such a condition sets no limit in the configuration.
      case Kind::ExternalSignal:
        break;
    }
  }
  return {};
}

// Lays the optional tuning settings over what is already there; an absent setting leaves the
// present value. It must run after apply_stop_conditions and after the proposer's fixed defaults,
// because it is meant to override both.
Status apply_advanced_config(QuarnOptimizerConfig& config, const ServiceAdvancedConfig& advanced) {
  auto& gepa = config.gepa;
  auto& pipeline = gepa.pipeline;
  if (const auto& budgets = advanced.budgets) {
    if (budgets->max_train_rollouts) {
      QUARN_CHECK(positive("advanced.budgets.max_train_rollouts", *budgets->max_train_rollouts));
      // Replaces the train split of a max_rollouts condition, if there was one.
      gepa.max_train_rollouts = budgets->max_train_rollouts;
    }
    if (budgets->max_heldout_rollouts) {
      QUARN_CHECK(positive("advanced.budgets.max_heldout_rollouts", *budgets->max_heldout_rollouts));
      gepa.max_heldout_rollouts = budgets->max_heldout_rollouts;
    }
  }
  if (const auto& settings = advanced.pipeline) {
    // For targets that are plain numbers: an absent value changes nothing, zero is refused,
    // anything else is stored. The budgets and the chunk size have optional targets and so are
    // written out by hand.
    const auto set_positive = [](std::string_view field, const std::optional<std::uint64_t>& value,
                                 std::uint64_t& target) -> Status {
      if (!value) return {};
      QUARN_CHECK(positive(field, *value));
      target = *value;
      return {};
    };
    if (settings->mode) pipeline.mode = settings->mode;
    if (settings->staleness_policy) pipeline.staleness_policy = *settings->staleness_policy;
    // No positive check here, so a delta_max of zero is accepted.
    if (settings->delta_max) pipeline.delta_max = *settings->delta_max;
    // Overrides a max_generations stop condition, and later feeds the proposer's share of the cost
    // limit in derive_limit_estimates.
    QUARN_CHECK(set_positive("advanced.pipeline.max_generations", settings->max_generations,
                             gepa.max_generations));
    QUARN_CHECK(set_positive("advanced.pipeline.proposals_per_generation",
                             settings->proposals_per_generation, gepa.proposals_per_generation));
    QUARN_CHECK(set_positive("advanced.pipeline.minibatch_size", settings->minibatch_size,
                             gepa.minibatch_size));
    if (settings->max_in_flight_candidates) {
      QUARN_CHECK(set_positive("advanced.pipeline.max_in_flight_candidates",
                               settings->max_in_flight_candidates,
                               pipeline.max_in_flight_candidates));
      // A cap on candidates in flight implies the async pipeline, but only when neither the
      // request nor the configuration has picked a mode.
      if (!settings->mode && !pipeline.mode) pipeline.mode = config::GepaPipelineMode::AsyncPipelined;
    }
    QUARN_CHECK(set_positive("advanced.pipeline.rollout_workers", settings->rollout_workers,
                             pipeline.workers.rollout));
    QUARN_CHECK(set_positive("advanced.pipeline.proposer_workers", settings->proposer_workers,
                             pipeline.workers.propose));
    QUARN_CHECK(set_positive("advanced.pipeline.evaluator_workers", settings->evaluator_workers,
                             pipeline.workers.evaluate));
    if (settings->rollout_chunk_size) {
      QUARN_CHECK(positive("advanced.pipeline.rollout_chunk_size", *settings->rollout_chunk_size));
      gepa.rollout_chunk_size = settings->rollout_chunk_size;
    }
    if (settings->speculative_alpha) {
      const double alpha = *settings->speculative_alpha;
      // Written so that NaN fails too.
      if (!(alpha > 0.0 && alpha <= 1.0)) {
        return OptimizerError::config("advanced.pipeline.speculative_alpha must be in (0, 1]");
      }
      // Giving an alpha is also what turns speculative completion on; this request has no separate
      // switch for it.
      pipeline.speculative_completion.alpha = alpha;
      pipeline.speculative_completion.enabled = true;
    }
    // Tests whether the setting was given, not its value, so an explicit false turns the feature
    // off.
    if (settings->adaptive_stage_workers) {
      pipeline.adaptive_stage_workers.enabled = *settings->adaptive_stage_workers;
    }
  }
  if (const auto& timeouts = advanced.timeouts) {
    if (timeouts->rollout_seconds) {
      QUARN_CHECK(positive("advanced.timeouts.rollout_seconds", *timeouts->rollout_seconds));
      gepa.rollout_async_timeout_seconds = *timeouts->rollout_seconds;
    }
    if (timeouts->container_http_seconds) {
      QUARN_CHECK(positive("advanced.timeouts.container_http_seconds",
                           *timeouts->container_http_seconds));
      // This timeout and the retry count have no typed field here and travel in the policy's
      // free-form config, so the key names must match what its reader expects.
      config.policy.config["container_http_seconds"] = *timeouts->container_http_seconds;
    }
    // Zero is a valid count here, meaning no retries, so there is no positive check.
    if (timeouts->rollout_http_retries) {
      config.policy.config["rollout_http_retries"] = *timeouts->rollout_http_retries;
    }
  }
  if (advanced.policy_io) config.policy.config["policy_io"] = *advanced.policy_io;
  if (const auto& io = advanced.proposer_io) {
    // Replaces the 300 seconds that run_request_to_base_config sets beforehand.
    if (io->timeout_seconds) {
      QUARN_CHECK(positive("advanced.proposer_io.timeout_seconds", *io->timeout_seconds));
      config.proposer.timeout_seconds = *io->timeout_seconds;
    }
    // A blank path is ignored instead of clearing the home chosen by apply_service_proposer_auth.
    if (auto home = non_blank_trimmed(io->codex_home)) config.proposer.codex_home = std::move(home);
  }
  if (advanced.adaptive_rollout_concurrency) {
    pipeline.adaptive_rollout_concurrency.enabled = *advanced.adaptive_rollout_concurrency;
  }
  return {};
}

// Turns the total and whichever splits were given into two explicit, non-empty buckets, and
// refuses a budget that cannot pay for the seed and the final held-out evaluation. Which of the
// two splits is set decides among four cases. max_rollouts_given affects only the wording of
// messages.
Status normalize_service_rollout_budgets(QuarnOptimizerConfig& config, std::size_t heldout_count,
                                         bool max_rollouts_given) {
  namespace configured_limits = quarn_optimizer_platform::configured_limits;
  auto& gepa = config.gepa;
  if (heldout_count == 0) return OptimizerError::config("taskset.heldout_ids must be non-empty");
  const std::uint64_t total = gepa.max_total_rollouts;
  // Taken from the request's id list and used only when neither split is given; the other cases
  // measure against the configuration's held-out pool through needed.
  const std::uint64_t h = heldout_count;
  // What the run spends for certain: the seed measured on every pareto row,
  // then the final held-out evaluation. A split that cannot pay for both
  // fails the run at its first step, after the seed has been paid for.
  const std::uint64_t seed = gepa.task_pools.pareto.size();
  const std::uint64_t candidates = configured_limits::final_heldout_candidates(gepa);
  const std::uint64_t needed = configured_limits::final_heldout_rollouts(gepa);
  const std::string seed_text = fmt::format(
      "the seed's full-train evaluation needs {} rollouts ({} pareto rows)", seed, seed);
  const auto heldout_text = [&](std::uint64_t rollouts, std::uint64_t rows) {
    return fmt::format("the final held-out evaluation needs {} rollouts ({} {} on {} held-out rows)",
                       rollouts, candidates, candidates == 1 ? "candidate" : "candidates", rows);
  };
  // The key the request set, with the value it gave; a request without a
  // max_rollouts stop condition has the service's default total.
  const std::string total_key =
      max_rollouts_given
          ? fmt::format("stop_conditions.max_rollouts.n = {}", total)
          : fmt::format("the default rollout budget of {} (the request has no max_rollouts stop "
                        "condition)",
                        total);
  // The advice must fit the request: raise the number that is there, or add the whole condition.
  // The doubled braces are format escapes and print as single ones.
  const auto set_total = [&](std::uint64_t least) {
    return max_rollouts_given
               ? fmt::format("set it to at least {}", least)
               : fmt::format("add {{\"kind\": \"max_rollouts\", \"n\": {}}} or more", least);
  };
  // Each bucket must hold something even when its fixed need is zero, so the suggested totals
  // count at least 1 for it.
  const auto at_least_one = [](std::uint64_t value) { return value == 0 ? 1 : value; };
  const auto train_short = [&](std::uint64_t train) -> Status {
    if (train >= seed) return {};
    return OptimizerError::config(
        fmt::format("stop_conditions.max_rollouts.train = {} cannot hold the seed's full-train "
                    "evaluation: {}; set it to at least {}",
                    train, seed_text, seed));
  };
  const auto heldout_short = [&](std::uint64_t heldout) -> Status {
    if (heldout >= needed) return {};
    return OptimizerError::config(fmt::format(
        "stop_conditions.max_rollouts.heldout = {} cannot hold the final held-out evaluation: {}; "
        "set it to at least {}",
        heldout, heldout_text(needed, gepa.task_pools.heldout.size()), needed));
  };
  std::uint64_t train = 0;
  std::uint64_t heldout = 0;
  // With both splits given the total is not consulted; it is recomputed at the end. A total of 50
  // with train 40 and heldout 60 becomes 100.
  if (gepa.max_train_rollouts && gepa.max_heldout_rollouts) {
    train = *gepa.max_train_rollouts;
    heldout = *gepa.max_heldout_rollouts;
    QUARN_CHECK(train_short(train));
    QUARN_CHECK(heldout_short(heldout));
  } else if (gepa.max_train_rollouts) {
    train = *gepa.max_train_rollouts;
    QUARN_CHECK(train_short(train));
    // Floored at zero, because an unsigned subtraction would wrap to a huge budget when train
    // exceeds the total.
    heldout = total > train ? total - train : 0;
    // Zero is tested on its own because needed may itself be zero. With total 100, train 70 and
    // needed 40, the 30 left are too few and the message suggests 70 + 40 = 110.
    if (heldout == 0 || heldout < needed) {
      // Saturating, so a very large train split cannot wrap into a small suggestion.
      const std::uint64_t least =
          quarn_optimizer_platform::numbers::saturating_add(train, at_least_one(needed));
      return OptimizerError::config(fmt::format(
          "{} leaves {} held-out rollouts after stop_conditions.max_rollouts.train = {}: {}; {}",
          total_key, heldout, train, heldout_text(needed, gepa.task_pools.heldout.size()),
          set_total(least)));
    }
  } else if (gepa.max_heldout_rollouts) {
    heldout = *gepa.max_heldout_rollouts;
    QUARN_CHECK(heldout_short(heldout));
    // The mirror of the case above: train gets what the held-out split leaves, floored at zero,
    // and must cover the seed's evaluation.
    train = total > heldout ? total - heldout : 0;
    if (train == 0 || train < seed) {
      const std::uint64_t least = quarn_optimizer_platform::numbers::saturating_add(heldout, at_least_one(seed));
      return OptimizerError::config(
          fmt::format("{} leaves {} train rollouts after stop_conditions.max_rollouts.heldout = "
                      "{}: {}; {}",
                      total_key, train, heldout, seed_text, set_total(least)));
    }
  } else {
    // The final held-out evaluation measures the best candidate and the seed
    // on every held-out row; one rollout an id would fail every run that
    // improves on its seed.
    const std::uint64_t reserve = configured_limits::final_heldout_rollouts(h, candidates);
    // With a reserve of 20 and 30 pareto rows, at least 50 rollouts are needed.
    const std::uint64_t least = quarn_optimizer_platform::numbers::saturating_add(reserve, at_least_one(seed));
    if (total < least) {
      return OptimizerError::config(fmt::format(
          "{} cannot hold the seed's full-train evaluation and the final held-out evaluation: {} "
          "and {}; {}",
          total_key, seed_text, heldout_text(reserve, h), set_total(least)));
    }
    // The held-out bucket gets exactly its reserve and training the rest: a total of 100 with a
    // reserve of 20 leaves 80. The check above makes the subtraction at least 1.
    heldout = reserve;
    train = total - reserve;
  }
  // Catches a split of zero that was set directly: it passes train_short when there are no pareto
  // rows, and heldout_short when nothing is needed.
  if (train == 0 || heldout == 0) {
    return OptimizerError::config(
        "GEPA service rollout budgets must leave positive train and heldout buckets");
  }
  gepa.max_train_rollouts = train;
  gepa.max_heldout_rollouts = heldout;
  // The total is rewritten to match the buckets and held at the largest value if their sum would
  // overflow. derive_limit_estimates divides by this total, so it has to be final first.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  gepa.max_total_rollouts = train > max - heldout ? max : train + heldout;
  return {};
}

// Starts from the default configuration and lays the request over it in a fixed order: run and
// task data, policy, proposer, stop conditions, advanced settings, then budgets and estimates. The
// first failing step ends the conversion, so no half-built configuration is returned.
Result<QuarnOptimizerConfig> run_request_to_base_config(
    const GepaServiceRunRequest& request, const std::optional<std::string>& runs_root) {
  QuarnOptimizerConfig config = QuarnOptimizerConfig::default_value();
  config.run.correlation = request.correlation;
  if (auto output_dir = non_blank_trimmed(request.output_dir)) {
    config.run.output_dir = std::move(*output_dir);
  }
  // With a runs root, a requested directory must pass confined_output_dir, and a missing or blank
  // one becomes the root itself. Without a root, the requested directory is used as given, or the
  // default stays.
  if (runs_root) {
    if (non_blank_trimmed(request.output_dir)) {
      QUARN_TRY(config.run.output_dir, confined_output_dir(config.run.output_dir, *runs_root));
    } else {
      config.run.output_dir = *runs_root;
    }
  }
  config.container.url = request.container_url;
  config.taskset.train_ids = request.taskset.train_ids;
  config.taskset.heldout_ids = request.taskset.heldout_ids;
  // Must be in place before the budgets are normalized, since they are measured against the pareto
  // and held-out pools.
  config.gepa.task_pools = request.task_pools;

  const auto& policy = request.policy;
  config.policy.provider = policy.provider;
  config.policy.model = policy.model;
  config.policy.api_family = policy.api_family;
  const std::string base_url = policy.base_url && !is_blank(*policy.base_url)
                                   ? *policy.base_url
                                   : std::string(provider_default_base_url(policy.provider));
  config.policy.base_url = base_url;
  // An explicit inference URL is taken as it is, with no path added.
  if (policy.inference_url && !is_blank(*policy.inference_url)) {
    config.policy.inference_url = *policy.inference_url;
  } else {
    // Trailing slashes are cut only from this working copy, so a base ending in "/v1/" gives
    // "/v1/chat/completions" without a double slash, while the stored base_url keeps its form.
    std::string root = base_url;
    while (!root.empty() && root.back() == '/') root.pop_back();
    // Normalized for this comparison only; the configuration keeps api_family as it was sent.
    const bool responses = normalize_choice(policy.api_family) == "responses";
    config.policy.inference_url = root + "/" + (responses ? "responses" : "chat/completions");
  }
  config.policy.max_tokens = policy.max_tokens;
  config.policy.disable_reasoning = policy.disable_reasoning;
  QUARN_CHECK(apply_policy_credentials(config, policy.credentials));

  const auto& proposer = request.proposer;
  config.proposer.provider = proposer.provider;
  config.proposer.model = proposer.model;
  config.proposer.api_family = proposer.api_family;
  if (proposer.base_url && !is_blank(*proposer.base_url)) {
    config.proposer.base_url = *proposer.base_url;
  } else if (known_provider(proposer.provider).value_or("") == "openai") {
    // For openai the address is left unset, while other providers get theirs written out. An
    // unrecognised provider is not openai in this test, so it gets the fallback address
    // explicitly.
    config.proposer.base_url.reset();
  } else {
    config.proposer.base_url = std::string(provider_default_base_url(proposer.provider));
  }
  QUARN_CHECK(apply_service_proposer_auth(config, proposer));
  // Fixed by the service and not open to the request, except for the timeout, which
  // advanced.proposer_io may still replace below.
  config.proposer.approval_policy = "never";
  config.proposer.sandbox_mode = "workspace-write";
  config.proposer.reasoning_effort = "medium";
  config.proposer.timeout_seconds = 300;

  // The order decides precedence: where a stop condition and an advanced setting name the same
  // limit, the advanced one is applied last and wins.
  QUARN_CHECK(apply_stop_conditions(config, request.stop_conditions));
  QUARN_CHECK(apply_advanced_config(config, request.advanced));
  const bool max_rollouts_given =
      std::any_of(request.stop_conditions.begin(), request.stop_conditions.end(),
                  [](const ServiceStopCondition& condition) {
                    return condition.kind == ServiceStopCondition::Kind::MaxRollouts;
                  });
  // Waits for both steps above, because either can set the train and held-out splits it reads.
  QUARN_CHECK(normalize_service_rollout_budgets(config, request.taskset.heldout_ids.size(),
                                                max_rollouts_given));
  // Last, because the shares depend on the final total, generations and proposals per generation.
  derive_limit_estimates(config.gepa);
  return config;
}

// Refuses a cost or wall-time limit too small for the rollouts the run must make in any case,
// using the per-rollout estimates. It therefore expects a finished configuration, and the
// conversion functions here do not call it themselves.
Status validate_submission_limit_room(const QuarnOptimizerConfig& config) {
  namespace configured_limits = quarn_optimizer_platform::configured_limits;
  const auto short_limit = configured_limits::first_limit_without_room(config.gepa);
  if (!short_limit) return {};
  const auto& limit = short_limit->limit;
  // Translates the configuration's key into the request field the sender wrote. Any key other than
  // the cost limit is taken to be the wall-time one.
  const std::string_view field = limit.key == "gepa.max_cost_usd"
                                     ? "stop_conditions.max_cost_usd.value"
                                     : "stop_conditions.max_wall_seconds.n";
  // The needed amount appears twice, once as the explanation and once as the smallest value to
  // set.
  return OptimizerError::config(fmt::format(
      "{} = {} cannot hold the seed's full-train evaluation and the final held-out evaluation: "
      "their {} rollouts ({} for the seed, {} held-out) need {} at the {} each rollout is "
      "budgeted; set it to at least {}",
      field, configured_limits::limit_amount_text(limit.maximum, limit.unit),
      short_limit->rollouts, short_limit->seed_rollouts, short_limit->heldout_rollouts,
      configured_limits::limit_amount_text(short_limit->needed, limit.unit),
      configured_limits::limit_amount_text(limit.per_rollout, limit.unit),
      configured_limits::limit_amount_text(short_limit->needed, limit.unit)));
}

// The full conversion: the request decides everything but the candidate, which comes from the
// program. The program is applied second because it fills the seed only if the configuration has
// none.
Result<QuarnOptimizerConfig> run_request_to_optimizer_config(
    const GepaServiceRunRequest& request,
    const quarn_optimizer_platform::prompt_program::PromptProgram& program,
    const std::optional<std::string>& runs_root) {
  QUARN_TRY(auto config, run_request_to_base_config(request, runs_root));
  apply_candidate_from_program(config, program);
  return config;
}

}  // namespace quarn_gepa::service
