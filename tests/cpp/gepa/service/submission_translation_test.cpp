/*
 * Checks how a service run request and a prompt program become an optimizer config, and which
 * configuration errors stop that. Tests that start from a request take a fresh one from
 * base_request, change a few fields and translate it, mostly through translate, which supplies a
 * fixed program. The budget test instead fills a default config and runs
 * normalize_service_rollout_budgets on it in place. Expected budgets and URLs follow from the base
 * request's ids, pools and providers, so editing that JSON moves numbers in several tests. Error
 * texts are mostly compared whole, so rewording a message breaks its row here.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gepa/service/submission.hpp"
#include "support/outcome.hpp"

namespace quarn_gepa::service {
namespace {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::config::GepaPipelineMode;
using quarn_optimizer_platform::prompt_program::PromptProgram;
using quarn_test::outcome;
using Kind = ServiceStopCondition::Kind;

// The spaces around GROQ_API_KEY are deliberate, since a later test expects the name trimmed. The
// taskset has three held-out ids but the held-out pool only one, so a default held-out budget of 6
// (2 x 3) shows that the taskset's ids are counted, not the pool's.
GepaServiceRunRequest base_request() {
  auto decoded = decode_run_request(R"({
    "container_url": "http://127.0.0.1:9",
    "policy": {"provider": "groq", "model": "m",
               "credentials": {"resolver": "env", "env_var": " GROQ_API_KEY "}},
    "proposer": {"provider": "openai", "model": "p",
                 "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
    "taskset": {"train_ids": ["a", "b"], "heldout_ids": ["h1", "h2", "h3"]},
    "task_pools": {"pareto": ["a"], "minibatch": ["a"], "reflection": ["a", "b"],
                   "heldout": ["h1"]}
  })");
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and don't
  // compile in a function that returns one.
  EXPECT_TRUE(decoded.ok());
  return std::move(decoded).value();
}

// Parses a program from JSON and moves it out of its result. The streamed error text is evaluated
// only when the expectation fails, so error() is not called on a good result.
PromptProgram program_with(const Json& value) {
  auto program = PromptProgram::from_value(value);
  EXPECT_TRUE(program.ok()) << program.error().to_string();
  return std::move(program).value();
}

// One mutable module that is also the target, and one immutable module. The translated target list
// must therefore hold just "system", and "fixed" must stay out of it.
PromptProgram simple_program() {
  return program_with(Json::parse(R"({
    "modules": [{"module_id": "m1", "candidate_field": "system", "mutable": true},
                {"module_id": "m2", "candidate_field": "fixed", "mutable": false}],
    "target_modules": [{"module_id": "m1", "candidate_field": "system"}],
    "seed_candidate": {"system": "Be brief."}
  })"));
}

// Passes no runs root, so output_dir is not placed under one. The result is returned unopened so
// that callers can check either the config or the error.
Result<QuarnOptimizerConfig> translate(const GepaServiceRunRequest& request) {
  return run_request_to_optimizer_config(request, simple_program());
}

TEST(Translation, CarriesTheRequestOntoTheDefaults) {
  auto request = base_request();
  request.output_dir = "  out  ";
  ASSERT_OK_AND_ASSIGN(const auto config, translate(request));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(config.run.run_id.rfind("gepa_", 0), 0u);
  // The prefix takes 5 characters, leaving 32 for the rest of the id. Its content is left open and
  // just its length is fixed.
  EXPECT_EQ(config.run.run_id.size(), 37u);
  EXPECT_EQ(config.run.output_dir, "out");
  EXPECT_EQ(config.container.url, "http://127.0.0.1:9");
  EXPECT_EQ(config.taskset.heldout_ids, (std::vector<std::string>{"h1", "h2", "h3"}));
  // The request names a provider but no URL, so the base URL comes from the provider's default.
  // With no api_family set either, the inference URL ends in the chat completions path.
  EXPECT_EQ(config.policy.base_url, "https://api.groq.com/openai/v1");
  EXPECT_EQ(config.policy.inference_url, "https://api.groq.com/openai/v1/chat/completions");
  EXPECT_EQ(config.policy.credential_mode, "byok");
  EXPECT_EQ(config.policy.api_key_env, "GROQ_API_KEY");
  // The trimmed variable name is expected in two places, the typed api_key_env field and the
  // free-form policy config, and the two have to agree.
  EXPECT_EQ(config.policy.config.at("credential_env_var"), "GROQ_API_KEY");
  // The openai proposer's base URL is left unset instead of being filled with the provider
  // default, unlike the OpenRouter proposer in the next test.
  EXPECT_FALSE(config.proposer.base_url.has_value());
  EXPECT_EQ(config.proposer.auth_mode, "api_key");
  EXPECT_EQ(config.proposer.api_key_env, "OPENAI_API_KEY");
  EXPECT_FALSE(config.proposer.copy_host_auth);
  EXPECT_EQ(config.proposer.model, "p");
  EXPECT_EQ(config.proposer.approval_policy, "never");
  EXPECT_EQ(config.proposer.sandbox_mode, "workspace-write");
  EXPECT_EQ(config.proposer.reasoning_effort, "medium");
  EXPECT_EQ(config.proposer.timeout_seconds, 300u);
  // No stop conditions and three held-out ids: 250 + 6 of the default 256,
  // room for the best candidate and the seed on every held-out id.
  EXPECT_EQ(config.gepa.max_train_rollouts, 250u);
  EXPECT_EQ(config.gepa.max_heldout_rollouts, 6u);
  EXPECT_EQ(config.gepa.max_total_rollouts, 256u);
  EXPECT_EQ(config.candidate.target_modules, (std::vector<std::string>{"system"}));
  EXPECT_EQ(config.seed_candidate.at("system"), "Be brief.");
  // A translated config also has to pass the optimizer's own validation, not just match field by
  // field.
  EXPECT_OK(config.validate());
}

TEST(Translation, Addresses) {
  auto request = base_request();
  // Capitalised on purpose: the family name is matched without regard to case.
  request.policy.api_family = "Responses";
  ASSERT_OK_AND_ASSIGN(const auto responses, translate(request));
  EXPECT_EQ(responses.policy.inference_url, "https://api.groq.com/openai/v1/responses");

  request = base_request();
  // The trailing slashes are dropped only while building the inference URL, which would otherwise
  // read "v1////chat/completions". The base URL itself is kept as given.
  request.policy.base_url = "https://h/v1///";
  // A blank inference URL counts as absent, so the address is derived from the base URL.
  request.policy.inference_url = "  ";
  ASSERT_OK_AND_ASSIGN(const auto slashes, translate(request));
  EXPECT_EQ(slashes.policy.base_url, "https://h/v1///");
  EXPECT_EQ(slashes.policy.inference_url, "https://h/v1/chat/completions");

  request = base_request();
  // Unlike output_dir or the variable names, a given base URL keeps its surrounding spaces.
  request.policy.base_url = " https://h ";
  request.proposer.provider = "OpenRouter";
  ASSERT_OK_AND_ASSIGN(const auto kept, translate(request));
  EXPECT_EQ(kept.policy.base_url, " https://h ");
  EXPECT_EQ(kept.proposer.base_url, "https://openrouter.ai/api/v1");
  // An unknown provider falls back to the openai address rather than to an error or an empty
  // string.
  EXPECT_EQ(provider_default_base_url("unknown"), provider_default_base_url("openai"));
}

// Covers how mode, resolver, variable and copy flag combine. Without a mode, the env resolver
// means api_key and another resolver means chatgpt. The copy flag defaults to true under chatgpt
// and to false under api_key (see the first test), and an explicit value wins in both modes.
TEST(Translation, ProposerAuthentication) {
  struct Case {
    const char* name;
    std::optional<std::string> auth_mode;
    std::string resolver;
    std::optional<std::string> env_var;
    std::optional<bool> copy_host_auth;
    // One field serves both outcomes: text starting with "configuration error" is the expected
    // failure, and other text is the expected mode.
    const char* expected_mode;  // or the error
    bool expected_copy;
  };
  // Mode and resolver are trimmed and lowercased before matching, so " Host " becomes chatgpt and
  // the errors quote "vault" and "token". Credentials are checked only on the api_key path: the
  // chatgpt row passes with the env resolver and no variable, while the first row fails for the
  // same credentials.
  const Case cases[] = {
      {"env without variable", std::nullopt, "env", std::nullopt, std::nullopt,
       "configuration error: proposer.credentials.env_var is required when resolver=env", false},
      {"chatgpt ignores credentials", "chatgpt", "env", std::nullopt, std::nullopt, "chatgpt",
       true},
      {"host is chatgpt", " Host ", "nothing", std::nullopt, false, "chatgpt", false},
      {"API-Key", "API-Key", "env", "OPENAI_API_KEY", true, "api_key", true},
      {"no mode, other resolver", std::nullopt, "vault", std::nullopt, std::nullopt, "chatgpt",
       true},
      {"api_key with broker", "api_key", "broker", "K", std::nullopt,
       "configuration error: credentials.resolver=broker is reserved but not implemented in GEPA "
       "service v1",
       false},
      {"api_key with vault", "api_key", " Vault ", "K", std::nullopt,
       "configuration error: credentials.resolver must be env or broker; got \"vault\"", false},
      {"unknown mode", "Token", "env", "K", std::nullopt,
       "configuration error: proposer.auth_mode must be api_key, chatgpt, or host; got \"token\"",
       false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure output, since the assertions in the loop share their line
    // numbers across rows.
    SCOPED_TRACE(c.name);
    auto request = base_request();
    request.proposer.auth_mode = c.auth_mode;
    // Replaces both credential fields together, so the base request's OPENAI_API_KEY can't leak
    // into rows that expect a missing variable.
    request.proposer.credentials = {c.resolver, c.env_var};
    request.proposer.copy_host_auth = c.copy_host_auth;
    request.proposer.codex_home = "  /homes/a  ";
    const auto config = translate(request);
    const std::string mode = std::string(c.expected_mode);
    if (mode.rfind("configuration error", 0) == 0) {
      EXPECT_EQ(outcome(config), mode);
      // Failure rows stop here, as they have no config to read in the checks below.
      continue;
    }
    ASSERT_OK(config);
    EXPECT_EQ(config->proposer.auth_mode, mode);
    EXPECT_EQ(config->proposer.copy_host_auth, c.expected_copy);
    // Under chatgpt no key variable may be carried over, even if the credentials named one, and
    // the codex home arrives trimmed.
    if (mode == "chatgpt") {
      EXPECT_FALSE(config->proposer.api_key_env.has_value());
      EXPECT_EQ(config->proposer.codex_home, "/homes/a");
    }
  }
}

// The broker resolver is refused even with a variable present. "ENV" matches as env, so the second
// request gets past the resolver check and fails on its blank variable, which counts as missing.
TEST(Translation, PolicyCredentials) {
  auto request = base_request();
  request.policy.credentials = {"broker", std::string("K")};
  EXPECT_EQ(outcome(translate(request)),
            "configuration error: credentials.resolver=broker is reserved but not implemented in "
            "GEPA service v1");
  request.policy.credentials = {"ENV", std::string("  ")};
  EXPECT_EQ(outcome(translate(request)),
            "configuration error: policy.credentials.env_var is required when resolver=env");
}

// Sets nothing but the kind. The failure tests rely on this: a numeric field left untouched reads
// as zero and has to be refused as not positive.
ServiceStopCondition condition(Kind kind) {
  ServiceStopCondition out;
  out.kind = kind;
  return out;
}

TEST(Translation, StopConditions) {
  auto request = base_request();
  auto five = condition(Kind::MaxGenerations);
  // Two generation limits in one request are accepted, and 5 followed by 3 comes out as 3, so the
  // first one listed does not settle it.
  five.n = 5;
  auto three = five;
  three.n = 3;
  auto cost = condition(Kind::MaxCostUsd);
  cost.value = 2.5;
  auto threshold = condition(Kind::ScoreThreshold);
  // A score threshold may be negative, as it only has to be finite, whereas a cost must be above
  // zero.
  threshold.value = -0.5;
  // Metric names are normalised: case and hyphen don't matter, and "reward" is accepted for
  // "score", giving train_score.
  threshold.metric = "Train-Reward";
  auto plateau = condition(Kind::NoImprovement);
  // No metric is set for the plateau, which has to yield the heldout_score default.
  plateau.generations = 2;
  auto wall = condition(Kind::MaxWallSeconds);
  wall.n = 60;
  request.stop_conditions = {five, three, cost, threshold, plateau, wall,
                             condition(Kind::ExternalSignal)};
  ASSERT_OK_AND_ASSIGN(const auto config, translate(request));
  EXPECT_EQ(config.gepa.max_generations, 3u);
  EXPECT_EQ(config.gepa.max_cost_usd, 2.5);
  EXPECT_EQ(config.gepa.score_threshold_value, -0.5);
  EXPECT_EQ(config.gepa.score_threshold_metric, "train_score");
  EXPECT_EQ(config.gepa.no_improvement_generations, 2u);
  EXPECT_EQ(config.gepa.no_improvement_metric, "heldout_score");
  EXPECT_EQ(config.gepa.max_time_seconds, 60u);

  ServicePipelineConfig pipeline;
  // The advanced pipeline setting overrides the stop conditions even when it is the looser one: 7
  // replaces 3.
  pipeline.max_generations = 7;
  request.advanced.pipeline = pipeline;
  ASSERT_OK_AND_ASSIGN(const auto advanced_wins, translate(request));
  EXPECT_EQ(advanced_wins.gepa.max_generations, 7u);
}

// A cost or wall-time limit admits only with the per-call estimates the
// run budgets its calls by: each call gets its share of the limit over the
// calls the other budgets allow.
TEST(Translation, HardLimitsGetTheirEstimates) {
  auto request = base_request();
  auto rollouts = condition(Kind::MaxRollouts);
  rollouts.n = 100;
  auto generations = condition(Kind::MaxGenerations);
  generations.n = 4;
  auto cost = condition(Kind::MaxCostUsd);
  cost.value = 2.0;
  auto wall = condition(Kind::MaxWallSeconds);
  wall.n = 1000;
  request.stop_conditions = {rollouts, generations, cost, wall};
  ServicePipelineConfig pipeline;
  pipeline.proposals_per_generation = 5;
  pipeline.mode = quarn_optimizer_platform::config::GepaPipelineMode::AsyncPipelined;
  request.advanced.pipeline = pipeline;
  ASSERT_OK_AND_ASSIGN(const auto config, translate(request));
  // Half of the cost to the 100 rollouts, half to the 4 x 5 proposals.
  EXPECT_DOUBLE_EQ(*config.gepa.rollout_estimated_cost_usd, 0.01);
  // Half the cost is 1.0, and 1.0 over 4 x 5 = 20 proposals gives 0.05.
  EXPECT_DOUBLE_EQ(*config.gepa.proposer_estimated_cost_usd, 0.05);
  // Wall time is not halved as the cost is: 1000 seconds over 100 rollouts gives 10 each.
  EXPECT_EQ(config.gepa.rollout_estimated_wall_seconds, 10u);
  EXPECT_OK(config.validate());

  // Too short a limit for one second per rollout still gives one.
  wall.n = 3;
  request.stop_conditions = {rollouts, wall};
  ASSERT_OK_AND_ASSIGN(const auto short_wall, translate(request));
  // 3 seconds over 100 rollouts is 0 in whole seconds, so the estimate is raised to 1. With no
  // cost limit in the list, both cost estimates stay unset.
  EXPECT_EQ(short_wall.gepa.rollout_estimated_wall_seconds, 1u);
  EXPECT_FALSE(short_wall.gepa.rollout_estimated_cost_usd.has_value());
  EXPECT_FALSE(short_wall.gepa.proposer_estimated_cost_usd.has_value());

  // Without either limit no estimate is made up.
  request.stop_conditions = {rollouts};
  ASSERT_OK_AND_ASSIGN(const auto plain, translate(request));
  EXPECT_FALSE(plain.gepa.rollout_estimated_wall_seconds.has_value());
  EXPECT_FALSE(plain.gepa.rollout_estimated_cost_usd.has_value());
}

// Each row sends a single stop condition, so the message can come from no other one. Fields that
// are not under test get valid values where an earlier check would otherwise fire first.
TEST(Translation, StopConditionFailures) {
  struct Case {
    const char* name;
    ServiceStopCondition condition;
    const char* expected;
  };
  auto rollouts = condition(Kind::MaxRollouts);
  auto zero_train = rollouts;
  // A valid total lets the check reach the zero train cap, which would otherwise be hidden by the
  // error for a zero n.
  zero_train.n = 10;
  zero_train.train = 0;
  auto zero_cost = condition(Kind::MaxCostUsd);
  auto negative_cost = zero_cost;
  negative_cost.value = -1;
  auto nan_threshold = condition(Kind::ScoreThreshold);
  // NaN is neither above nor below a bound, so it takes a finiteness check to refuse it.
  nan_threshold.value = std::nan("");
  auto metric = condition(Kind::NoImprovement);
  // A valid generation count, so that the metric name is what fails. "heldout" alone is not an
  // accepted short form of heldout_score.
  metric.generations = 1;
  metric.metric = "heldout";
  const Case cases[] = {
      {"zero total", rollouts, "stop_conditions.max_rollouts.n must be positive"},
      {"zero train", zero_train, "stop_conditions.max_rollouts.train must be positive"},
      {"zero generations", condition(Kind::MaxGenerations),
       "stop_conditions.max_generations.n must be positive"},
      {"zero wall", condition(Kind::MaxWallSeconds),
       "stop_conditions.max_wall_seconds.n must be positive"},
      {"zero cost", zero_cost, "stop_conditions.max_cost_usd.value must be positive"},
      {"negative cost", negative_cost, "stop_conditions.max_cost_usd.value must be positive"},
      {"nan threshold", nan_threshold, "stop_conditions.score_threshold.value must be finite"},
      {"zero plateau", condition(Kind::NoImprovement),
       "stop_conditions.no_improvement.generations must be positive"},
      {"bad metric", metric,
       "stop condition metric must be train_score or heldout_score; got \"heldout\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = base_request();
    request.stop_conditions = {c.condition};
    EXPECT_EQ(outcome(translate(request)), "configuration error: " + std::string(c.expected));
  }
}

TEST(Translation, AdvancedSettings) {
  auto request = base_request();
  ServicePipelineConfig pipeline;
  pipeline.max_in_flight_candidates = 4;
  // 1.0 is the inclusive upper end of the allowed range. Giving an alpha also switches speculative
  // completion on, with no separate flag in the request.
  pipeline.speculative_alpha = 1.0;
  pipeline.rollout_workers = 3;
  // Zero is a legal value here and must arrive as 0, not be taken as unset; minibatch_size, by
  // contrast, must be positive.
  pipeline.delta_max = 0;
  pipeline.adaptive_stage_workers = true;
  request.advanced.pipeline = pipeline;
  // In order: the async rollout timeout, the container HTTP seconds and the HTTP retries. Zero
  // retries is valid although zero seconds is not. The last two travel in the policy's free-form
  // config, not in typed fields.
  request.advanced.timeouts = ServiceTimeoutsConfig{30, 15, 0};
  request.advanced.policy_io = Json{{"format", "json"}};
  // Replaces the default proposer timeout of 300 seconds. The codex home is trimmed and carried
  // over although this proposer uses an API key.
  request.advanced.proposer_io = ServiceProposerIoConfig{90, std::string(" /homes/b ")};
  request.advanced.adaptive_rollout_concurrency = false;
  ASSERT_OK_AND_ASSIGN(const auto config, translate(request));
  // The pipeline above names no mode, yet async is expected.
  EXPECT_EQ(config.gepa.pipeline.mode, GepaPipelineMode::AsyncPipelined);
  EXPECT_EQ(config.gepa.pipeline.max_in_flight_candidates, 4u);
  EXPECT_TRUE(config.gepa.pipeline.speculative_completion.enabled);
  EXPECT_EQ(config.gepa.pipeline.speculative_completion.alpha, 1.0);
  EXPECT_EQ(config.gepa.pipeline.workers.rollout, 3u);
  EXPECT_EQ(config.gepa.pipeline.delta_max, 0u);
  EXPECT_TRUE(config.gepa.pipeline.adaptive_stage_workers.enabled);
  EXPECT_FALSE(config.gepa.pipeline.adaptive_rollout_concurrency.enabled);
  EXPECT_EQ(config.gepa.rollout_async_timeout_seconds, 30u);
  EXPECT_EQ(config.policy.config.at("container_http_seconds"), 15);
  EXPECT_EQ(config.policy.config.at("rollout_http_retries"), 0);
  EXPECT_EQ(config.policy.config.at("policy_io"), (Json{{"format", "json"}}));
  EXPECT_EQ(config.proposer.timeout_seconds, 90u);
  EXPECT_EQ(config.proposer.codex_home, "/homes/b");

  // An explicit serial mode is kept, even next to the concurrency settings that are still in the
  // pipeline.
  pipeline.mode = GepaPipelineMode::SyncSerial;
  request.advanced.pipeline = pipeline;
  ASSERT_OK_AND_ASSIGN(const auto serial, translate(request));
  EXPECT_EQ(serial.gepa.pipeline.mode, GepaPipelineMode::SyncSerial);
}

TEST(Translation, AdvancedFailures) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits the
    // advanced block of a fresh request, so rows can't affect one another.
    void (*change)(ServiceAdvancedConfig&);
    const char* expected;
  };
  // The alpha range excludes 0 and includes 1, and NaN has to fail although it compares false
  // against both ends. Budgets, timeouts and the minibatch size are refused at zero by the name of
  // the exact field.
  const Case cases[] = {
      {"alpha zero",
       [](ServiceAdvancedConfig& a) { a.pipeline = ServicePipelineConfig{}; a.pipeline->speculative_alpha = 0.0; },
       "advanced.pipeline.speculative_alpha must be in (0, 1]"},
      {"alpha above one",
       [](ServiceAdvancedConfig& a) { a.pipeline = ServicePipelineConfig{}; a.pipeline->speculative_alpha = 1.5; },
       "advanced.pipeline.speculative_alpha must be in (0, 1]"},
      {"alpha nan",
       [](ServiceAdvancedConfig& a) { a.pipeline = ServicePipelineConfig{}; a.pipeline->speculative_alpha = std::nan(""); },
       "advanced.pipeline.speculative_alpha must be in (0, 1]"},
      {"zero minibatch",
       [](ServiceAdvancedConfig& a) { a.pipeline = ServicePipelineConfig{}; a.pipeline->minibatch_size = 0; },
       "advanced.pipeline.minibatch_size must be positive"},
      {"zero train budget",
       [](ServiceAdvancedConfig& a) { a.budgets = ServiceBudgetConfig{0, std::nullopt}; },
       "advanced.budgets.max_train_rollouts must be positive"},
      {"zero http seconds",
       [](ServiceAdvancedConfig& a) { a.timeouts = ServiceTimeoutsConfig{std::nullopt, 0, std::nullopt}; },
       "advanced.timeouts.container_http_seconds must be positive"},
      {"zero proposer timeout",
       [](ServiceAdvancedConfig& a) { a.proposer_io = ServiceProposerIoConfig{0, std::nullopt}; },
       "advanced.proposer_io.timeout_seconds must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = base_request();
    c.change(request.advanced);
    EXPECT_EQ(outcome(translate(request)), "configuration error: " + std::string(c.expected));
  }
}

// One pareto row unless a case names more, and as many held-out rows in the
// pools as in the taskset: the seed takes that many train rollouts, the
// final held-out evaluation two a held-out row.
TEST(Translation, RolloutBudgetSplit) {
  // With P pareto rows and H held-out ids, train needs at least P and held-out at least 2 x H.
  // Without caps, held-out gets 2 x H and train the remainder: 10 with 4 ids splits into 2 and 8.
  // One cap leaves the rest of the total to the other side: a train cap of 4 out of 10 leaves 6.
  // Two caps replace the total by their sum, which can raise it (8 + 5 = 13 over 10) or lower it
  // (40 + 24 = 64 under 100).
  struct Case {
    const char* name;
    std::uint64_t total;
    std::optional<std::uint64_t> train;
    std::optional<std::uint64_t> heldout;
    std::size_t heldout_ids;
    std::uint64_t expected_train;
    std::uint64_t expected_heldout;
    std::uint64_t expected_total;
    // Null means the split succeeds; then the three expected numbers count. In failing rows they
    // are unused.
    const char* error;
    // The defaults let most rows stop at the error. A row that sets the last field has to spell
    // out this one too.
    std::size_t pareto = 1;
    // Whether the total came from the request. If not, the error speaks of the default budget and
    // suggests adding a condition instead of raising n.
    bool given = true;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The unsigned arithmetic is pushed to both ends. Two caps of the largest value must add up to
  // that value instead of wrapping, and a held-out cap of 12 out of 10 must leave 0 for train, not
  // a huge number. The suggested minimum is the cap plus the other side's need, 12 + 1 = 13 in
  // that row, or the sum of both needs when there is no cap.
  const Case cases[] = {
      {"default", 256, std::nullopt, std::nullopt, 3, 250, 6, 256, nullptr},
      {"two rollouts an id", 10, std::nullopt, std::nullopt, 4, 2, 8, 10, nullptr},
      {"no train room past the held-out", 6, std::nullopt, std::nullopt, 3, 0, 0, 0,
       "stop_conditions.max_rollouts.n = 6 cannot hold the seed's full-train evaluation and the "
       "final held-out evaluation: the seed's full-train evaluation needs 1 rollouts (1 pareto "
       "rows) and the final held-out evaluation needs 6 rollouts (2 candidates on 3 held-out "
       "rows); set it to at least 7"},
      {"both caps raise the total", 10, 8, 5, 1, 8, 5, 13, nullptr},
      {"train cap", 10, 4, std::nullopt, 1, 4, 6, 10, nullptr},
      {"heldout cap", 10, std::nullopt, 4, 1, 6, 4, 10, nullptr},
      {"saturating total", 10, max, max, 1, max, max, max, nullptr},
      {"train eats all", 10, 10, std::nullopt, 1, 0, 0, 0,
       "stop_conditions.max_rollouts.n = 10 leaves 0 held-out rollouts after "
       "stop_conditions.max_rollouts.train = 10: the final held-out evaluation needs 2 rollouts "
       "(2 candidates on 1 held-out rows); set it to at least 12"},
      {"heldout eats all", 10, std::nullopt, 12, 1, 0, 0, 0,
       "stop_conditions.max_rollouts.n = 10 leaves 0 train rollouts after "
       "stop_conditions.max_rollouts.heldout = 12: the seed's full-train evaluation needs 1 "
       "rollouts (1 pareto rows); set it to at least 13"},
      {"zero bucket", 10, 0, 3, 1, 0, 0, 0,
       "stop_conditions.max_rollouts.train = 0 cannot hold the seed's full-train evaluation: the "
       "seed's full-train evaluation needs 1 rollouts (1 pareto rows); set it to at least 1"},
      {"no heldout ids", 10, std::nullopt, std::nullopt, 0, 0, 0, 0,
       "taskset.heldout_ids must be non-empty"},
      // 40 train rows and 12 held-out rows: the seed takes 40, the final
      // held-out evaluation 24, so 64 is the least total that holds.
      {"total short by one", 63, std::nullopt, std::nullopt, 12, 0, 0, 0,
       "stop_conditions.max_rollouts.n = 63 cannot hold the seed's full-train evaluation and the "
       "final held-out evaluation: the seed's full-train evaluation needs 40 rollouts (40 pareto "
       "rows) and the final held-out evaluation needs 24 rollouts (2 candidates on 12 held-out "
       "rows); set it to at least 64",
       40},
      {"total exactly enough", 64, std::nullopt, std::nullopt, 12, 40, 24, 64, nullptr, 40},
      {"default total short", 63, std::nullopt, std::nullopt, 12, 0, 0, 0,
       "the default rollout budget of 63 (the request has no max_rollouts stop condition) cannot "
       "hold the seed's full-train evaluation and the final held-out evaluation: the seed's "
       "full-train evaluation needs 40 rollouts (40 pareto rows) and the final held-out "
       "evaluation needs 24 rollouts (2 candidates on 12 held-out rows); add {\"kind\": "
       "\"max_rollouts\", \"n\": 64} or more",
       40, false},
      {"train short by one", 100, 39, 24, 12, 0, 0, 0,
       "stop_conditions.max_rollouts.train = 39 cannot hold the seed's full-train evaluation: the "
       "seed's full-train evaluation needs 40 rollouts (40 pareto rows); set it to at least 40",
       40},
      {"train exactly enough", 100, 40, 24, 12, 40, 24, 64, nullptr, 40},
      {"heldout short by one", 100, 40, 23, 12, 0, 0, 0,
       "stop_conditions.max_rollouts.heldout = 23 cannot hold the final held-out evaluation: the "
       "final held-out evaluation needs 24 rollouts (2 candidates on 12 held-out rows); set it to "
       "at least 24",
       40},
      {"train alone, total short by one", 63, 40, std::nullopt, 12, 0, 0, 0,
       "stop_conditions.max_rollouts.n = 63 leaves 23 held-out rollouts after "
       "stop_conditions.max_rollouts.train = 40: the final held-out evaluation needs 24 rollouts "
       "(2 candidates on 12 held-out rows); set it to at least 64",
       40},
      {"train alone, total exactly enough", 64, 40, std::nullopt, 12, 40, 24, 64, nullptr, 40},
      {"heldout alone, total short by one", 63, std::nullopt, 24, 12, 0, 0, 0,
       "stop_conditions.max_rollouts.n = 63 leaves 39 train rollouts after "
       "stop_conditions.max_rollouts.heldout = 24: the seed's full-train evaluation needs 40 "
       "rollouts (40 pareto rows); set it to at least 64",
       40},
      {"heldout alone, total exactly enough", 64, std::nullopt, 24, 12, 40, 24, 64, nullptr, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = QuarnOptimizerConfig::default_value();
    // Only the pool sizes matter for the split; the names just keep the rows distinct.
    for (std::size_t i = 0; i < c.pareto; ++i) {
      config.gepa.task_pools.pareto.push_back(fmt::format("train-{}", i));
    }
    for (std::size_t i = 0; i < c.heldout_ids; ++i) {
      config.gepa.task_pools.heldout.push_back(fmt::format("heldout-{}", i));
    }
    config.gepa.max_total_rollouts = c.total;
    config.gepa.max_train_rollouts = c.train;
    config.gepa.max_heldout_rollouts = c.heldout;
    // Rewrites the three budgets in the config itself and returns a status, so the results are
    // read from the same object below.
    const auto status = normalize_service_rollout_budgets(config, c.heldout_ids, c.given);
    if (c.error != nullptr) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().to_string(), "configuration error: " + std::string(c.error));
      continue;
    }
    ASSERT_OK(status);
    EXPECT_EQ(config.gepa.max_train_rollouts, c.expected_train);
    EXPECT_EQ(config.gepa.max_heldout_rollouts, c.expected_heldout);
    EXPECT_EQ(config.gepa.max_total_rollouts, c.expected_total);
  }
}

TEST(Translation, CandidateFromTheProgram) {
  const auto program = program_with(Json::parse(R"({
    "modules": [{"module_id": "m1", "candidate_field": "zeta", "mutable": true},
                {"module_id": "m2", "candidate_field": "alpha", "mutable": true},
                {"module_id": "m3", "candidate_field": "", "mutable": true}],
    "target_modules": [{"module_id": "nothing_editable"}],
    "seed_candidate": {"alpha": "a"}
  })"));
  ASSERT_OK_AND_ASSIGN(const auto config, run_request_to_optimizer_config(base_request(), program));
  // The listed target matches no editable field, so the mutable modules' fields are used instead.
  // They come out sorted, not in module order, and the empty field of m3 is dropped.
  EXPECT_EQ(config.candidate.target_modules, (std::vector<std::string>{"alpha", "zeta"}));
  const auto by_id = program_with(Json::parse(R"({
    "modules": [{"module_id": "m1", "candidate_field": "m1", "mutable": true}],
    "target_modules": [{"module_id": "m1"}, {"module_id": "m1", "candidate_field": ""}]
  })"));
  ASSERT_OK_AND_ASSIGN(const auto repeated, run_request_to_optimizer_config(base_request(), by_id));
  // A target with a missing or an empty field still resolves to "m1", which here is both id and
  // field name. The repeated target is kept twice rather than merged. This program has no seed
  // candidate and still translates.
  EXPECT_EQ(repeated.candidate.target_modules, (std::vector<std::string>{"m1", "m1"}));
}

// With a runs root, a request without an output directory writes to the root itself and a relative
// one is joined below it. An absolute path outside the root is refused, not moved under it; the
// test leaves the error text open.
TEST(Translation, RunsRootConfinesTheOutput) {
  auto request = base_request();
  ASSERT_OK_AND_ASSIGN(const auto absent,
                       run_request_to_optimizer_config(request, simple_program(), "/srv/runs"));
  EXPECT_EQ(absent.run.output_dir, "/srv/runs");
  request.output_dir = "team";
  ASSERT_OK_AND_ASSIGN(const auto relative,
                       run_request_to_optimizer_config(request, simple_program(), "/srv/runs"));
  EXPECT_EQ(relative.run.output_dir, "/srv/runs/team");
  request.output_dir = "/etc";
  EXPECT_FALSE(run_request_to_optimizer_config(request, simple_program(), "/srv/runs").ok());
}

}  // namespace
}  // namespace quarn_gepa::service
