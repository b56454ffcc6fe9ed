/*
 * Feeds JSON text to decode_run_request and checks either the request it builds or the error text.
 * Many bodies are one minimal valid request with a single member replaced or removed, so that the
 * failure has one cause; bodies with repeated keys or cut-off text are written by hand, since a
 * parsed Json value cannot carry them. Decoding judges shape and type and keeps names as sent. A
 * record may come as an object or as an array in declaration order, and a stop condition is read
 * according to its kind.
 */
#include <string>

#include <gtest/gtest.h>

#include "gepa/service/submission.hpp"
#include "support/outcome.hpp"

namespace quarn_gepa::service {
namespace {

using quarn_optimizer_platform::Json;
using quarn_test::outcome;

// Holds just the members a request cannot do without, so removing one of the top-level ones gives
// a missing field error. Each call parses a new value, which callers may change freely.
Json minimal_request() {
  return Json::parse(R"({
    "container_url": "http://127.0.0.1:9",
    "policy": {"provider": "openai", "model": "m",
               "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
    "proposer": {"provider": "openai", "model": "p",
                 "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
    "taskset": {"train_ids": ["a", "b"], "heldout_ids": ["h"]},
    "task_pools": {"pareto": ["a"], "minibatch": ["a"], "reflection": ["a", "b"],
                   "heldout": ["h"]}
  })");
}

// The minimal request with one member replaced (a JSON pointer and a value).
std::string with(const std::string& pointer, const Json& value) {
  Json body = minimal_request();
  // Indexing by pointer creates a member that is not there yet, so the same helper replaces
  // /policy/max_tokens, adds /output_dir or /Policy, and reaches array elements such as
  // /taskset/train_ids/0.
  body[Json::json_pointer(pointer)] = value;
  return body.dump();
}

std::string without(const std::string& pointer) {
  Json body = minimal_request();
  const Json::json_pointer at(pointer);
  // Erasing needs the enclosing object and the last key: /policy/provider erases "provider" from
  // /policy, and /container_url erases from the root. The pointer must name an object member,
  // because back() is used as a key.
  body[at.parent_pointer()].erase(at.back());
  return body.dump();
}

TEST(RunRequestDecode, MinimalBodyTakesTheDefaults) {
  ASSERT_OK_AND_ASSIGN(const auto request, decode_run_request(minimal_request().dump()));
  EXPECT_EQ(request.container_url, "http://127.0.0.1:9");
  EXPECT_FALSE(request.manual_step);
  EXPECT_TRUE(request.stop_conditions.empty());
  // These tests ask whether a section is present, not what it holds: a section left out of the
  // body stays unset instead of being filled with defaults.
  EXPECT_FALSE(request.advanced.pipeline || request.advanced.budgets || request.advanced.timeouts ||
               request.advanced.policy_io || request.advanced.proposer_io ||
               request.advanced.adaptive_rollout_concurrency);
  EXPECT_FALSE(request.output_dir || request.campaign_id || request.supersedes_request_id ||
               request.correlation);
  EXPECT_EQ(request.policy.api_family, "chat_completions");
  EXPECT_EQ(request.policy.disable_reasoning, "auto");
  EXPECT_EQ(request.proposer.api_family, "chat_completions");
  EXPECT_EQ(request.task_pools.reflection, (std::vector<std::string>{"a", "b"}));
}

TEST(RunRequestDecode, ValuesStayAsSent) {
  // Folding and trimming belong to the validators. The decoder must keep " Responses " with its
  // blanks so that a refusal can quote what was sent.
  ASSERT_OK_AND_ASSIGN(const auto request,
                       decode_run_request(with("/policy/api_family", " Responses ")));
  EXPECT_EQ(request.policy.api_family, " Responses ");
  // Zero is a value of its own and must not be taken for an unset limit.
  ASSERT_OK_AND_ASSIGN(const auto zero, decode_run_request(with("/policy/max_tokens", 0)));
  EXPECT_EQ(zero.policy.max_tokens, 0u);
  // For an optional member null means the same as leaving it out. Members with a plain default,
  // such as manual_step, refuse null.
  ASSERT_OK_AND_ASSIGN(const auto null_dir, decode_run_request(with("/output_dir", nullptr)));
  EXPECT_FALSE(null_dir.output_dir.has_value());
  // A resolver without a variable is well formed here; required_env_var is what refuses it later,
  // when the name is needed.
  ASSERT_OK_AND_ASSIGN(const auto only_resolver,
                       decode_run_request(with("/policy/credentials", Json{{"resolver", "env"}})));
  EXPECT_FALSE(only_resolver.policy.credentials.env_var.has_value());
}

TEST(RunRequestDecode, FailuresNameTheReaderText) {
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  };
  // Integers are strict: 1.0 is an invalid type although it is whole, while -1 is an invalid
  // value, being an integer out of range. Keys and variants must match to the letter, so Policy
  // and Async_Pipelined fail. An unknown key is reported at the path of the record that holds it,
  // a badly typed value at its own path. adaptive_rollout_concurrency belongs to advanced itself,
  // hence the refusal inside pipeline.
  const Case cases[] = {
      {"manual_step null", with("/manual_step", nullptr),
       "json error: `manual_step`: invalid type: null, expected a boolean"},
      {"stop_conditions null", with("/stop_conditions", nullptr),
       "json error: `stop_conditions`: invalid type: null, expected a sequence"},
      {"advanced null", with("/advanced", nullptr),
       "json error: `advanced`: invalid type: null, expected struct ServiceAdvancedConfig"},
      {"api_family null", with("/policy/api_family", nullptr),
       "json error: `policy.api_family`: invalid type: null, expected a string"},
      {"disable_reasoning boolean", with("/policy/disable_reasoning", true),
       "json error: `policy.disable_reasoning`: invalid type: boolean `true`, expected a string"},
      {"max_tokens float", with("/policy/max_tokens", 1.0),
       "json error: `policy.max_tokens`: invalid type: floating point `1.0`, expected u64"},
      {"max_tokens negative", with("/policy/max_tokens", -1),
       "json error: `policy.max_tokens`: invalid value: integer `-1`, expected u64"},
      {"key in credentials", with("/policy/credentials/api_key", "sk"),
       "json error: `policy.credentials`: unknown field `api_key`, expected `resolver` or `env_var`"},
      {"capital key", with("/Policy", Json::object()),
       "json error: unknown field `Policy`, expected one of `container_url`, `output_dir`, "
       "`policy`, `proposer`, `taskset`, `task_pools`, `manual_step`, `stop_conditions`, "
       "`advanced`, `campaign_id`, `supersedes_request_id`, `correlation`"},
      {"no container", without("/container_url"), "json error: missing field `container_url`"},
      {"policy without provider", without("/policy/provider"),
       "json error: `policy`: missing field `provider`"},
      {"no task_pools", without("/task_pools"), "json error: missing field `task_pools`"},
      {"taskset without heldout", without("/taskset/heldout_ids"),
       "json error: `taskset`: missing field `heldout_ids`"},
      {"train id number", with("/taskset/train_ids/0", 5),
       "json error: `taskset.train_ids[0]`: invalid type: integer `5`, expected a string"},
      {"pool member null", with("/task_pools/pareto", nullptr),
       "json error: `task_pools.pareto`: invalid type: null, expected a sequence"},
      {"pipeline switch in pipeline",
       with("/advanced", Json{{"pipeline", {{"adaptive_rollout_concurrency", true}}}}),
       "json error: `advanced.pipeline`: unknown field `adaptive_rollout_concurrency`, expected one of `mode`, "
       "`staleness_policy`, `delta_max`, `max_generations`, `proposals_per_generation`, "
       "`minibatch_size`, `max_in_flight_candidates`, `rollout_workers`, `proposer_workers`, "
       "`evaluator_workers`, `rollout_chunk_size`, `speculative_alpha`, `adaptive_stage_workers`"},
      {"mode capitals", with("/advanced", Json{{"pipeline", {{"mode", "Async_Pipelined"}}}}),
       "json error: `advanced.pipeline.mode`: unknown variant `Async_Pipelined`, expected one of `sync_serial`, "
       "`async_pipelined`, `flash_evolve`"},
      {"mode number", with("/advanced", Json{{"pipeline", {{"mode", 3}}}}),
       "json error: `advanced.pipeline.mode`: expected value"},
      {"budget float", with("/advanced", Json{{"budgets", {{"max_train_rollouts", 5.0}}}}),
       "json error: `advanced.budgets.max_train_rollouts`: invalid type: floating point `5.0`, expected u64"},
      {"budget negative", with("/advanced", Json{{"budgets", {{"max_train_rollouts", -1}}}}),
       "json error: `advanced.budgets.max_train_rollouts`: invalid value: integer `-1`, expected u64"},
      {"budgets array too long", with("/advanced", Json{{"budgets", {1, 2, 3}}}),
       "json error: `advanced.budgets`: trailing characters"},
      {"top-level string", "\"x\"",
       "json error: invalid type: string \"x\", expected struct GepaServiceRunRequest"},
      {"top-level null", "null",
       "json error: invalid type: null, expected struct GepaServiceRunRequest"},
      {"top-level short array",
       Json::array({"u", nullptr, minimal_request()["policy"], minimal_request()["proposer"],
                    minimal_request()["taskset"]})
           .dump(),
       "json error: invalid length 5, expected struct GepaServiceRunRequest with 12 elements"},
      {"array with only the container", R"(["u"])",
       "json error: invalid length 2, expected struct GepaServiceRunRequest with 12 elements"},
      {"blank body", "  \n", "json error: EOF while parsing a value"},
      {"second object", minimal_request().dump() + " {}", "json error: trailing characters"},
  };
  // The length in the array rows is the index of the first element that is required and absent.
  // With ["u"], index 1 is output_dir, which may be left out, and index 2 is policy, which may
  // not, so the message says 2. With five elements the first one lacking is task_pools at index 5.
  // Too many elements give "trailing characters" instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode_run_request(c.body)), c.expected);
  }
}

TEST(RunRequestDecode, NestedFailuresNameTheirPath) {
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  };
  // The first condition is valid, so the index in the path must be 1. The second lacks n as well,
  // but the unknown key is met first.
  const Json two_conditions = Json::parse(
      R"([{"kind": "max_rollouts", "n": 40}, {"kind": "max_generations", "generations": 3}])");
  // The fourth element stands for credentials. In array form the path gives the index, policy[3],
  // and not the member's name.
  Json positional_policy = Json::array({"openai", "m", "chat_completions", "not a record"});
  const Case cases[] = {
      {"second condition", with("/stop_conditions", two_conditions),
       "json error: `stop_conditions[1]`: unknown field `generations`, expected `n`"},
      {"proposer credentials", with("/proposer/credentials/env_var", 5),
       "json error: `proposer.credentials.env_var`: invalid type: integer `5`, expected a string"},
      {"record in array form", with("/policy", positional_policy),
       "json error: `policy[3]`: invalid type: string \"not a record\", expected struct "
       "ServiceCredentials"},
      {"correlation subject",
       with("/correlation", Json::parse(R"({"subject": {"subject_kind": "k", "colour": 1}})")),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = outcome(decode_run_request(c.body));
    if (c.expected != nullptr) {
      EXPECT_EQ(text, c.expected);
    } else {
      // Only the start is compared, as the message goes on to list the fields that subject does
      // accept.
      EXPECT_EQ(text.rfind("json error: `correlation.subject`: unknown field `colour`", 0), 0u)
          << text;
    }
  }
}

TEST(RunRequestDecode, UnknownAndRepeatedKeysFailBeforeTheirValue) {
  // The second `policy` would not decode, yet the repetition is what fails.
  const std::string repeated =
      R"({"container_url": "u", "policy": {"provider": "p", "model": "m", "credentials": )"
      R"({"resolver": "env"}}, "policy": 5})";
  EXPECT_EQ(outcome(decode_run_request(repeated)), "json error: duplicate field `policy`");
  // Without proposer and taskset, the first required key in order is named.
  EXPECT_EQ(outcome(decode_run_request(without("/proposer"))),
            "json error: missing field `proposer`");
  // A null still counts as the key having been seen, so the later value is a repetition and does
  // not fill in the member.
  const std::string null_then_value =
      R"({"container_url": "u", "output_dir": null, "output_dir": "x"})";
  EXPECT_EQ(outcome(decode_run_request(null_then_value)),
            "json error: duplicate field `output_dir`");
}

TEST(RunRequestDecode, PositionsCountLinesAndBytes) {
  const std::string body = "{\n  \"container_url\": 5\n}";
  const auto decoded = decode_run_request(body);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().to_string(),
            "json error: `container_url`: invalid type: integer `5`, expected a string at line 2 column 20");
  // The text ends inside the string. Its 20th and last byte is the u, and that is where the
  // position points.
  const auto truncated = decode_run_request("{\"container_url\": \"u");
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().to_string(),
            "json error: `container_url`: EOF while parsing a string at line 1 column 20");
}

TEST(RunRequestDecode, ArrayFormsReadInDeclarationOrder) {
  const Json base = minimal_request();
  // The null stands in for output_dir to keep the later elements in place. The six members after
  // task_pools are left off the end and take their defaults.
  const Json six = Json::array({base["container_url"], nullptr, base["policy"], base["proposer"],
                                base["taskset"], base["task_pools"]});
  ASSERT_OK_AND_ASSIGN(const auto request, decode_run_request(six.dump()));
  EXPECT_EQ(request.taskset.heldout_ids, (std::vector<std::string>{"h"}));
  // A short array fills members from the front: 10 goes to max_train_rollouts and
  // max_heldout_rollouts stays unset.
  ASSERT_OK_AND_ASSIGN(const auto budgets,
                       decode_run_request(with("/advanced", Json{{"budgets", {10}}})));
  EXPECT_EQ(budgets.advanced.budgets->max_train_rollouts, 10u);
  EXPECT_FALSE(budgets.advanced.budgets->max_heldout_rollouts.has_value());
  // The body holds [[]], an empty train list and no second element. The failure is about the
  // missing heldout_ids; an empty list is no decoding error.
  EXPECT_EQ(outcome(decode_run_request(with("/taskset", Json::array({Json::array()})))),
            "json error: `taskset`: invalid length 1, expected struct ServiceTasksetSpec with 2 elements");
}

TEST(RunRequestDecode, AdvancedSettings) {
  // A floating point member accepts the integer 1, though an integer member would refuse 1.0.
  // Zeros and a blank codex_home are kept as given, and policy_io is passed through as free-form
  // JSON without a check of its keys.
  const Json advanced = {
      {"pipeline",
       {{"mode", "async_pipelined"}, {"speculative_alpha", 1}, {"delta_max", 0}}},
      {"policy_io", {{"any", {1, 2}}}},
      {"timeouts", {{"rollout_http_retries", 0}}},
      {"proposer_io", {{"codex_home", "   "}}},
      {"adaptive_rollout_concurrency", false},
  };
  ASSERT_OK_AND_ASSIGN(const auto request, decode_run_request(with("/advanced", advanced)));
  const auto& pipeline = *request.advanced.pipeline;
  EXPECT_EQ(pipeline.mode, quarn_optimizer_platform::config::GepaPipelineMode::AsyncPipelined);
  EXPECT_EQ(pipeline.speculative_alpha, 1.0);
  EXPECT_EQ(pipeline.delta_max, 0u);
  EXPECT_EQ(*request.advanced.policy_io, advanced["policy_io"]);
  EXPECT_EQ(request.advanced.timeouts->rollout_http_retries, 0u);
  EXPECT_EQ(request.advanced.proposer_io->codex_home, "   ");
  EXPECT_EQ(request.advanced.adaptive_rollout_concurrency, false);
  // Each advanced member accepts null, which leaves it unset just as if the key were absent.
  const Json all_null = {{"pipeline", nullptr}, {"budgets", nullptr},    {"timeouts", nullptr},
                         {"policy_io", nullptr}, {"proposer_io", nullptr},
                         {"adaptive_rollout_concurrency", nullptr}};
  ASSERT_OK_AND_ASSIGN(const auto nulls, decode_run_request(with("/advanced", all_null)));
  EXPECT_FALSE(nulls.advanced.pipeline || nulls.advanced.policy_io);
}

TEST(StopConditionDecode, Kinds) {
  // The first row puts n before kind, so fields must be held until the tag is known. Array rows
  // give the tag first and then the fields in order. max_rollouts may leave out its trailing train
  // there, while score_threshold spells out its last field as null.
  const Json conditions = Json::parse(R"([
    {"n": 100, "kind": "max_rollouts", "train": null},
    {"kind": "max_cost_usd", "value": 5},
    {"kind": "no_improvement", "generations": 3},
    {"kind": "external_signal", "x": 1, "x": 2, "anything": {}},
    ["max_rollouts", 100],
    ["score_threshold", 0.5, null]
  ])");
  const std::string body = with("/stop_conditions", conditions);
  ASSERT_OK_AND_ASSIGN(const auto request, decode_run_request(body));
  ASSERT_EQ(request.stop_conditions.size(), 6u);
  using Kind = ServiceStopCondition::Kind;
  EXPECT_EQ(request.stop_conditions[0].kind, Kind::MaxRollouts);
  EXPECT_EQ(request.stop_conditions[0].n, 100u);
  EXPECT_FALSE(request.stop_conditions[0].train.has_value());
  // The body has the integer 5; the cost is a floating point field and takes it as 5.0.
  EXPECT_EQ(request.stop_conditions[1].value, 5.0);
  EXPECT_FALSE(request.stop_conditions[2].metric.has_value());
  EXPECT_EQ(request.stop_conditions[3].kind, Kind::ExternalSignal);
  EXPECT_EQ(request.stop_conditions[4].n, 100u);
  EXPECT_EQ(request.stop_conditions[5].kind, Kind::ScoreThreshold);
  // Written as text because a parsed Json object keeps one value per key, so the repeated y would
  // be gone before the decoder saw it.
  const std::string raw_external =
      R"({"container_url":"u","stop_conditions":[{"kind":"external_signal","y":1,"y":2}]})";
  // Fails later, on the missing policy: the external signal's extra keys passed.
  EXPECT_EQ(outcome(decode_run_request(raw_external)), "json error: missing field `policy`");
}

TEST(StopConditionDecode, Failures) {
  struct Case {
    const char* name;
    Json conditions;
    const char* expected;
  };
  // The list is shared by the rows whose expected text is null; their message is put together in
  // the loop from the tag that was sent.
  const char* const kTags =
      "one of `max_rollouts`, `max_wall_seconds`, `max_generations`, `max_cost_usd`, "
      "`no_improvement`, `score_threshold`, `external_signal`";
  // Which fields are known depends on the kind: train belongs to max_rollouts and is refused for
  // max_generations. Array lengths leave out the tag, so ["max_generations", 1, 2] has length 2
  // and ["no_improvement", 3] has length 1. The latter fails because the array form needs an
  // element for metric, which the object form may omit. Likewise external_signal ignores extra
  // keys in an object but takes no elements in an array.
  const Case cases[] = {
      {"undeclared field", Json::parse(R"([{"kind": "max_generations", "n": 3, "train": 5}])"),
       "json error: `stop_conditions[0]`: unknown field `train`, expected `n`"},
      {"capital tag", Json::parse(R"([{"kind": "Max_Generations", "n": 3}])"), nullptr},
      {"hyphen tag", Json::parse(R"([{"kind": "max-generations", "n": 3}])"), nullptr},
      {"tag not text", Json::parse(R"([{"kind": 5}])"),
       "json error: `stop_conditions[0].kind`: invalid type: integer `5`, expected variant identifier"},
      {"no kind", Json::parse(R"([{"n": 3}])"), "json error: `stop_conditions[0]`: missing field `kind`"},
      {"n null", Json::parse(R"([{"kind": "max_rollouts", "n": null}])"),
       "json error: `stop_conditions[0].n`: invalid type: null, expected u64"},
      {"cost text", Json::parse(R"([{"kind": "max_cost_usd", "value": "5"}])"),
       "json error: `stop_conditions[0].value`: invalid type: string \"5\", expected f64"},
      {"missing n", Json::parse(R"([{"kind": "max_wall_seconds"}])"),
       "json error: `stop_conditions[0]`: missing field `n`"},
      {"short array", Json::parse(R"([["no_improvement", 3]])"),
       "json error: `stop_conditions[0]`: invalid length 1, expected struct variant "
       "ServiceStopCondition::NoImprovement with 2 elements"},
      {"long array", Json::parse(R"([["external_signal", 1]])"),
       "json error: `stop_conditions[0]`: invalid length 1, expected 0 elements in sequence"},
      {"long one-field array", Json::parse(R"([["max_generations", 1, 2]])"),
       "json error: `stop_conditions[0]`: invalid length 2, expected 1 element in sequence"},
      {"empty array", Json::parse(R"([[]])"), "json error: `stop_conditions[0]`: missing field `kind`"},
      {"text element", Json::parse(R"(["max_rollouts"])"),
       "json error: `stop_conditions[0]`: invalid type: string \"max_rollouts\", expected internally tagged enum "
       "ServiceStopCondition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the chosen branch runs. The second one reads a text kind from the first condition, so a
    // null expectation is valid only for rows that have one; the rows without a kind must spell
    // out their message.
    const std::string expected =
        c.expected != nullptr
            ? std::string(c.expected)
            : "json error: `stop_conditions[0].kind`: unknown variant `" + c.conditions[0]["kind"].get<std::string>() +
                  "`, expected " + kTags;
    EXPECT_EQ(outcome(decode_run_request(with("/stop_conditions", c.conditions))), expected);
  }
}

TEST(StopConditionDecode, TagFailureWinsWhereverItStands) {
  // A bad tag after a badly typed field: the tag fails as soon as it is read.
  const std::string body =
      R"({"container_url": "u", "stop_conditions": [{"n": "x", "kind": "nope"}]})";
  EXPECT_EQ(outcome(decode_run_request(body)),
            "json error: `stop_conditions[0].kind`: unknown variant `nope`, expected one of `max_rollouts`, "
            "`max_wall_seconds`, `max_generations`, `max_cost_usd`, `no_improvement`, "
            "`score_threshold`, `external_signal`");
  // Two field failures: the first in document order.
  const std::string two =
      R"({"container_url": "u", "stop_conditions": [{"kind": "max_generations", "n": "x", "z": 1}]})";
  EXPECT_EQ(outcome(decode_run_request(two)),
            "json error: `stop_conditions[0].n`: invalid type: string \"x\", expected u64");
  // The second tag is no known variant either, yet the repetition is reported, and at the
  // condition's path instead of at its kind.
  const std::string repeated_kind =
      R"({"container_url": "u", "stop_conditions": [{"kind": "max_generations", "kind": "x"}]})";
  EXPECT_EQ(outcome(decode_run_request(repeated_kind)), "json error: `stop_conditions[0]`: duplicate field `kind`");
  // Field failures point at the end of their condition.
  const std::string at_end = "{\"stop_conditions\": [{\"n\": -1,\n \"kind\": \"max_generations\"}]}";
  const auto decoded = decode_run_request(at_end);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().to_string(),
            "json error: `stop_conditions[0].n`: invalid value: integer `-1`, expected u64 at line 2 column 27");
}

}  // namespace
}  // namespace quarn_gepa::service
