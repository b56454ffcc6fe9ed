/*
 * Carries one rollout request to the container and turns the answer into an outcome with tokens,
 * cost and reward. A request goes out in sync or async mode; async submits, then polls until a
 * terminal status or a deadline, and a retry loop around both repeats transport failures. The JSON
 * answer is then priced from a small table when it brings no usable cost, validated and unpacked
 * into an outcome. What failed attempts spent is gathered along a separate path, and the last
 * function folds both into the summary of a finished effect. The status helpers at the top decide
 * which branch polling and submission take.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gepa/runtime.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/record.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::runtime {

namespace text = quarn_optimizer_platform::text;
namespace record = quarn_optimizer_platform::record;
namespace system = quarn_optimizer_platform::system;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::container_contract::RolloutResponse;
using quarn_optimizer_platform::http::ContainerClient;

// ---- Policy and statuses ----

RolloutDispatchPolicy RolloutDispatchPolicy::from_config(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config) {
  // Fields not assigned here, among them the retry count and retry delay, keep the defaults of the
  // policy type.
  RolloutDispatchPolicy policy;
  // Normalised here because dispatch_once compares the mode by exact text, so " Async " becomes
  // "async". An unknown mode is not rejected at this point; it comes back as a config error on the
  // first dispatch.
  policy.submission_mode =
      text::ascii_lowercase(text::trim_whitespace(config.gepa.rollout_submission_mode));
  // A configured 0 becomes 1 ms, so the polling loop always has a pause between two state
  // requests.
  policy.poll_interval = std::chrono::milliseconds(
      std::max<std::uint64_t>(1, config.gepa.rollout_poll_interval_ms));
  policy.async_timeout =
      std::chrono::seconds(std::max<std::uint64_t>(1, config.gepa.rollout_async_timeout_seconds));
  return policy;
}

namespace {

// Key order is precedence: the first key that exists wins, whatever the type of its value. The
// pointer refers into the answer and lives only as long as that does.
const Json* first_present(const Json& answer, std::initializer_list<const char*> keys) {
  if (!answer.is_object()) return nullptr;
  for (const char* key : keys) {
    auto found = answer.find(key);
    if (found != answer.end()) return &*found;
  }
  return nullptr;
}

// Matching is exact against the normalised status, so the lists passed in must be lowercase. A
// missing status reads as an empty string and is in none of the lists used here.
bool status_in(const Json& answer, std::initializer_list<std::string_view> statuses) {
  const std::string status = rollout_status(answer);
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

}  // namespace

std::string rollout_status(const Json& answer) {
  // Only the first key present is examined. With {"status": 3, "state": "done"} the result is
  // empty, because the number under "status" ends the search.
  const Json* value = first_present(answer, {"status", "state", "phase", "success_status"});
  if (value == nullptr || !value->is_string()) return {};
  return text::ascii_lowercase(text::trim_whitespace(value->get_ref<const std::string&>()));
}

std::string rollout_status_detail(const Json& answer) {
  const Json* value = first_present(answer, {"status_detail", "detail", "error"});
  if (value == nullptr || !value->is_string()) return {};
  // Trimmed but not lowercased, unlike the status, since this text goes into error messages and is
  // not compared.
  return std::string(text::trim_whitespace(value->get_ref<const std::string&>()));
}

bool is_terminal_rollout_success(const Json& answer) {
  return status_in(answer, {"ok", "done", "success", "completed", "succeeded"});
}

bool is_terminal_rollout_failure(const Json& answer) {
  return status_in(answer, {"error", "failed", "expired", "timeout", "canceled", "cancelled",
                            "timed_out", "terminated"});
}

// Call this after both terminal checks. It is an allow-list, so a missing or unknown status
// becomes an error and does not keep the polling loop waiting on a state it cannot interpret.
Status ensure_active_rollout_status(const Json& answer, std::string_view label) {
  if (status_in(answer, {"queued", "paused", "pending", "running", "starting", "submitted",
                         "in_progress"})) {
    return {};
  }
  return OptimizerError::container(
      fmt::format("{} returned unsupported non-terminal status {}: {}", label,
                  text::quoted_literal(rollout_status(answer)), rollout_status_detail(answer)));
}

// The id is needed for each later state, record and terminate call, so a blank or non-string value
// fails the submission. A blank "rollout_id" does not fall through to "trace_correlation_id", as
// the key that is present first decides.
Result<std::string> rollout_id_from_payload(const Json& answer) {
  const Json* value = first_present(answer, {"rollout_id", "trace_correlation_id"});
  if (value != nullptr && value->is_string()) {
    auto trimmed = text::trim_whitespace(value->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return OptimizerError::container("async /rollout response must include rollout_id");
}

Json rollout_cache_request(const Json& request) {
  // Works on a copy, leaving the caller's request as it was. Two requests that differ only in
  // their submission mode come out equal, so the way of sending does not split them.
  Json copy = request;
  if (copy.is_object()) copy.erase("submission_mode");
  return copy;
}

// ---- Submission and polling ----

namespace {

// Parsing and the GEPA validation are both run only for their errors; the async path returns the
// JSON it received, not the parsed response.
Status validate_finished(const Json& answer) {
  QUARN_TRY(auto response, RolloutResponse::from_value(answer));
  return response.validate_for_gepa();
}

// What a failed rollout says it spent upstream is spent all the same.
void keep_reported_usage(const Json& answer, std::optional<Json>& usage) {
  if (!answer.is_object()) return;
  const auto found = answer.find("usage");
  // Without a usage object the caller's value stays untouched, so an earlier finding is not erased
  // by an answer that has none.
  if (found != answer.end() && found->is_object()) usage = *found;
}

// `reported` is set when the container itself said that the rollout ended
// without a result (a failure status, or no end before the time-out), and
// `usage` then to the usage that answer reported.
Result<Json> dispatch_sync(const ContainerClient& client, const Json& request, bool& reported,
                           std::optional<Json>& usage) {
  QUARN_TRY(const Json answer, client.rollout(request));
  // Checked before the response is parsed, so that a failure keeps its status, detail and usage
  // even when the answer lacks the fields a full response needs.
  if (is_terminal_rollout_failure(answer)) {
    reported = true;
    keep_reported_usage(answer, usage);
    return OptimizerError::container(
        fmt::format("sync rollout finished with status {}: {}",
                    text::quoted_literal(rollout_status(answer)), rollout_status_detail(answer)));
  }
  QUARN_TRY(auto response, RolloutResponse::from_value(answer));
  QUARN_CHECK(response.validate_for_gepa());
  // The result is the typed response written back to JSON, whereas the async path hands on the
  // container's JSON as it arrived.
  return record::write_record(response);
}

Result<Json> dispatch_async(const ContainerClient& client, const Json& request,
                            const RolloutDispatchPolicy& policy, const system::Clock& clock,
                            bool& reported, std::optional<Json>& usage) {
  if (!request.is_object()) {
    return OptimizerError::invariant("GEPA rollout request must be a JSON object");
  }
  // The requests of a run in this mode carry it already; others are sent as
  // a copy that does.
  const auto mode = request.find("submission_mode");
  const bool carries_mode = mode != request.end() && mode->is_string() &&
                            mode->get_ref<const std::string&>() == "async";
  // The request is copied only when the mode has to be added; otherwise the caller's object is
  // sent directly.
  std::optional<Json> submission;
  if (!carries_mode) {
    submission.emplace(request);
    (*submission)["submission_mode"] = "async";
  }
  QUARN_TRY(Json answer, client.rollout(submission ? *submission : request));
  // The container may finish the work within the submission call. Its answer is then taken as the
  // full result, with no id needed and no polling.
  if (is_terminal_rollout_success(answer)) {
    QUARN_CHECK(validate_finished(answer));
    return answer;
  }
  if (is_terminal_rollout_failure(answer)) {
    reported = true;
    keep_reported_usage(answer, usage);
    return OptimizerError::container(
        fmt::format("async rollout submission finished with status {}: {}",
                    text::quoted_literal(rollout_status(answer)), rollout_status_detail(answer)));
  }
  QUARN_CHECK(ensure_active_rollout_status(answer, "async rollout submission"));
  QUARN_TRY(std::string rollout_id, rollout_id_from_payload(answer));
  // The time-out starts once the submission is accepted, so the time spent submitting does not
  // count. A steady clock keeps the limit independent of changes to the system time.
  const auto deadline = clock.steady_now() + policy.async_timeout;
  while (true) {
    auto state = client.rollout_state(rollout_id);
    if (!state.ok()) {
      // A rollout whose polling broke is stopped at the container before the
      // retry submits a fresh one, so no orphan keeps running beside it.
      if (state.error().kind() == ErrorKind::Http) {
        (void)client.rollout_terminate(rollout_id, "gepa_poll_failed");
      }
      // The polling error is what the caller gets; the outcome of the terminate request above is
      // dropped so that it cannot hide the cause.
      return std::move(state).error();
    }
    const Json& current = state.value();
    if (is_terminal_rollout_success(current)) {
      // The state answer only signals the end. The result itself is fetched as a separate record
      // and validated before it is returned.
      QUARN_TRY(Json finished, client.rollout_record(rollout_id));
      QUARN_CHECK(validate_finished(finished));
      return finished;
    }
    if (is_terminal_rollout_failure(current)) {
      reported = true;
      keep_reported_usage(current, usage);
      return OptimizerError::container(fmt::format(
          "async rollout {} finished with status {}: {}", rollout_id,
          text::quoted_literal(rollout_status(current)), rollout_status_detail(current)));
    }
    QUARN_CHECK(ensure_active_rollout_status(current, "async rollout " + rollout_id));
    // Looked at after the terminal statuses, so a rollout that has already ended is still reported
    // as such. The error built here is not retried, because the retry loop tests the same
    // cancellation flag.
    if (client.cancelled()) {
      return OptimizerError::http(fmt::format("async rollout {}: cancelled", rollout_id));
    }
    const auto now = clock.steady_now();
    if (now < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      // The sleep is cut to the time left, which gives one more poll close to the deadline. With
      // an interval of 1000 ms and 300 ms left it sleeps 300 ms, polls again, and only then can
      // time out.
      clock.sleep_for(std::min<std::chrono::nanoseconds>(policy.poll_interval, left));
      continue;
    }
    // A terminate request that fails does not replace the time-out error; its text is added to the
    // message.
    auto terminated = client.rollout_terminate(rollout_id, "gepa_async_timeout");
    const std::string note = terminated.ok()
                                 ? std::string("terminate requested")
                                 : "terminate failed: " + terminated.error().to_string();
    reported = true;
    return OptimizerError::container(fmt::format("async rollout {} timed out after {} seconds; {}",
                                                 rollout_id, policy.async_timeout.count(), note));
  }
}

// The usage a refusing answer reports in its JSON body ({"error": ...,
// "usage": {...}}): a container whose upstream was paid before it answered
// 5xx spent it all the same. A body that is not JSON reports nothing.
void keep_refusal_usage(const OptimizerError& error, std::optional<Json>& usage) {
  // Applies only to errors that carry an HTTP status with a body; for other kinds, usage already
  // collected during the dispatch stays as it is.
  const auto* refused = error.get_if<quarn_optimizer_platform::error::ContainerHttpStatusKind>();
  if (refused == nullptr || refused->body.empty()) return;
  auto body = quarn_optimizer_platform::json_reader::parse_json(refused->body);
  if (body.ok()) keep_reported_usage(*body, usage);
}

// Runs a single attempt. Both modes pass their errors through keep_refusal_usage, so usage sent
// along with an HTTP refusal is found whichever call of the attempt was refused.
Result<Json> dispatch_once(const ContainerClient& client, const Json& request,
                           const RolloutDispatchPolicy& policy, const system::Clock& clock,
                           bool& reported, std::optional<Json>& usage) {
  if (policy.submission_mode == "sync") {
    auto answer = dispatch_sync(client, request, reported, usage);
    if (!answer.ok()) keep_refusal_usage(answer.error(), usage);
    return answer;
  }
  if (policy.submission_mode == "async") {
    auto answer = dispatch_async(client, request, policy, clock, reported, usage);
    if (!answer.ok()) keep_refusal_usage(answer.error(), usage);
    return answer;
  }
  return OptimizerError::config(fmt::format("unsupported GEPA rollout submission mode {}",
                                            text::quoted_literal(policy.submission_mode)));
}

}  // namespace

// Makes at most policy.retries + 1 attempts and repeats only errors of kind Http. Failures the
// container reported as a rollout status go straight back to the caller, which can judge them by
// the two optional out-parameters.
Result<Json> dispatch_rollout_with_retries(const ContainerClient& client, const Json& request,
                                           const RolloutDispatchPolicy& policy,
                                           const system::Clock& clock,
                                           bool* reported_by_container,
                                           std::optional<Json>* reported_usage) {
  std::uint32_t extra_attempts = 0;
  while (true) {
    // Reset for each attempt and written out before the result is judged, so the out-parameters
    // describe the latest attempt and hold nothing left over from an earlier one.
    bool reported = false;
    std::optional<Json> usage;
    auto answer = dispatch_once(client, request, policy, clock, reported, usage);
    if (reported_by_container != nullptr) *reported_by_container = reported;
    if (reported_usage != nullptr) *reported_usage = std::move(usage);
    if (answer.ok()) return answer;
    if (answer.error().kind() != ErrorKind::Http || extra_attempts >= policy.retries ||
        client.cancelled()) {
      return answer;
    }
    ++extra_attempts;
    // The pause grows linearly: with a delay of 2 seconds the first retry waits 2 seconds, the
    // second 4 and the third 6.
    clock.sleep_for(policy.retry_delay * extra_attempts);
  }
}

// Tells a container that could not be reached, or is refusing for the moment, from one that gave a
// definite answer: 408, 429 and 500 to 599 count as passing, while 404 does not.
bool is_unreachable_container_error(const OptimizerError& error) {
  const auto passing = [](std::uint16_t status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
  };
  if (const auto* http = error.get_if<quarn_optimizer_platform::error::HttpKind>()) {
    // A transport error without a status code means no HTTP answer was recorded, which counts as
    // unreachable.
    return !http->error.status_code || passing(*http->error.status_code);
  }
  if (const auto* status = error.get_if<quarn_optimizer_platform::error::ContainerHttpStatusKind>()) {
    return passing(status->status_code);
  }
  return false;
}

FailurePayload rollout_failure_payload(const OptimizerError& error, bool reported_by_container) {
  FailurePayload failure = FailurePayload::from_optimizer_error(error);
  // The container's own report overrides the classification drawn from the error: a rollout that
  // failed or timed out there may be run again. The flag is only ever raised here, not cleared.
  if (reported_by_container) failure.retryable = true;
  return failure;
}

// ---- Outcome extraction and pricing ----

namespace {

// Prices are US dollars per million tokens. The source label is written into the usage next to the
// computed cost, which marks it as coming from this table.
struct StaticPrice {
  std::string_view model;
  double input_per_million;
  double output_per_million;
  std::string_view source;
};

constexpr StaticPrice kStaticPrices[] = {
    {"gpt-4o-mini", 0.15, 0.60, "openai_gpt_4o_mini_static_price"},
    {"gpt-4.1-nano", 0.10, 0.40, "openai_gpt_4_1_nano_static_price"},
};

// Numeric strings are not converted, so "0.5" gives no value. Callers still have to check sign and
// finiteness.
std::optional<double> json_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// Returns the larger of the reported total and the sum of the parts, so a total is never below
// what it consists of. For 100 prompt and 50 completion tokens, a reported 120 gives 150 and a
// reported 180 gives 180.
std::uint64_t total_tokens_of(const Json& usage, std::uint64_t prompt, std::uint64_t completion) {
  // The comparison avoids the addition that would wrap around; a sum too large for 64 bits stays
  // at the maximum.
  const std::uint64_t sum = prompt > std::numeric_limits<std::uint64_t>::max() - completion
                                ? std::numeric_limits<std::uint64_t>::max()
                                : prompt + completion;
  if (usage.is_object()) {
    for (const char* key : {"total_tokens", "totalTokens"}) {
      auto found = usage.find(key);
      if (found == usage.end()) continue;
      if (found->is_number_unsigned()) return std::max(found->get<std::uint64_t>(), sum);
      // A negative or fractional total is passed over, and the next spelling of the key gets its
      // turn.
      if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return std::max(static_cast<std::uint64_t>(found->get<std::int64_t>()), sum);
      }
    }
  }
  return sum;
}

// Fills in a cost in place, leaving the answer unchanged when the provider is not openai, the
// model is not in the table or no tokens are known. Model names must match in full after trimming
// and lowercasing, so a name with an added suffix gets no price.
void price_usage(Json& answer, std::string_view provider, std::string_view model) {
  if (!answer.is_object()) return;
  auto usage_it = answer.find("usage");
  if (usage_it == answer.end() || !usage_it->is_object()) return;
  Json& usage = *usage_it;
  if (auto reported = usage.find("cost_usd"); reported != usage.end()) {
    auto cost = json_number(*reported);
    // Only a positive, finite cost is accepted as reported. A zero counts as not priced and may be
    // replaced from the table.
    if (cost && *cost > 0.0 && std::isfinite(*cost)) return;
  }
  if (text::ascii_lowercase(text::trim_whitespace(provider)) != "openai") return;
  const std::string model_name = text::ascii_lowercase(text::trim_whitespace(model));
  for (const auto& price : kStaticPrices) {
    if (price.model != model_name) continue;
    const std::uint64_t prompt = engine::usage_prompt_tokens(usage);
    const std::uint64_t completion = engine::usage_completion_tokens(usage);
    if (prompt == 0 && completion == 0) return;
    // For gpt-4o-mini with 2000 prompt and 500 completion tokens this is 2000 * 0.15 / 1e6 + 500 *
    // 0.60 / 1e6 = 0.0003 + 0.0003 = 0.0006 dollars.
    usage["cost_usd"] = static_cast<double>(prompt) * price.input_per_million / 1'000'000.0 +
                        static_cast<double>(completion) * price.output_per_million / 1'000'000.0;
    usage["cost_source"] = std::string(price.source);
    usage["cost_pricing"] = Json{{"input_usd_per_million", price.input_per_million},
                                 {"output_usd_per_million", price.output_per_million}};
    return;
  }
}

}  // namespace

std::optional<engine::SpentWork> failed_rollout_spending(const std::optional<Json>& usage,
                                                         std::string_view policy_provider,
                                                         std::string_view policy_model) {
  if (!usage || !usage->is_object()) return std::nullopt;
  // The bare usage is wrapped as an answer so that price_usage can serve failed and successful
  // rollouts alike. It works on this copy, and the caller's usage stays as reported.
  Json answer = Json{{"usage", *usage}};
  price_usage(answer, policy_provider, policy_model);
  const Json& priced = answer["usage"];
  engine::SpentWork spent;
  spent.usage.prompt_tokens = engine::usage_prompt_tokens(priced);
  spent.usage.completion_tokens = engine::usage_completion_tokens(priced);
  spent.usage.total_tokens =
      total_tokens_of(priced, spent.usage.prompt_tokens, spent.usage.completion_tokens);
  if (auto found = priced.find("cost_usd"); found != priced.end()) {
    auto cost = json_number(*found);
    if (cost && std::isfinite(*cost) && *cost >= 0.0) spent.cost_usd = *cost;
  }
  // An empty result means nothing is known to have been spent. A cost of exactly 0 is still a
  // known cost and keeps the record even with no tokens.
  if (spent.usage.total_tokens == 0 && !spent.cost_usd) return std::nullopt;
  return spent;
}

// Reads back the spending stored in a failure's details. Failures without that entry give no
// value, which terminal_metadata treats as having spent nothing.
std::optional<engine::SpentWork> failure_spent_work(const FailurePayload& failure) {
  if (!failure.details.is_object()) return std::nullopt;
  const auto found = failure.details.find(std::string(kSpentWorkDetail));
  if (found == failure.details.end()) return std::nullopt;
  return engine::SpentWork::from_value(*found);
}

Result<RuntimeRolloutOutcome> rollout_outcome_from_value(
    std::string candidate_id, Json answer, std::string cache_key, bool cache_hit,
    std::string stage, std::string example_id, std::string_view policy_provider,
    std::string_view policy_model) {
  // Must come before parsing: the response, the usage totals and the stored JSON are all taken
  // from the answer afterwards and so agree on the cost.
  price_usage(answer, policy_provider, policy_model);
  QUARN_TRY(auto response, RolloutResponse::from_value(answer));
  QUARN_CHECK(response.validate_for_gepa());
  QUARN_TRY(double reward, response.outcome_reward());
  if (!std::isfinite(reward)) {
    // A reward without a JSON form would make the stored outcome unreadable.
    return OptimizerError::container(
        fmt::format("rollout reward is not finite for example {}", example_id));
  }
  RuntimeRolloutOutcome outcome;
  // A copy, because the answer itself is moved into the outcome further down.
  const Json usage = answer.is_object() && answer.contains("usage") ? answer["usage"]
                                                                    : Json::object();
  outcome.usage.prompt_tokens = engine::usage_prompt_tokens(usage);
  outcome.usage.completion_tokens = engine::usage_completion_tokens(usage);
  outcome.usage.total_tokens =
      total_tokens_of(usage, outcome.usage.prompt_tokens, outcome.usage.completion_tokens);
  outcome.usage.rollout_calls = 1;
  if (usage.is_object()) {
    if (auto found = usage.find("cost_usd"); found != usage.end()) {
      auto cost = json_number(*found);
      // This also picks up a cost that price_usage computed, since it is stored under the same
      // key. A zero is accepted here, so "reported as free" stays distinct from "no cost given".
      if (cost && std::isfinite(*cost) && *cost >= 0.0) outcome.reported_cost_usd = *cost;
    }
  }
  // The plain cost falls back to 0 when none is known; reported_cost_usd stays empty and keeps
  // that difference visible.
  outcome.cost_usd = outcome.reported_cost_usd.value_or(0.0);
  outcome.response = std::move(response);
  outcome.candidate_id = std::move(candidate_id);
  outcome.cache_key = std::move(cache_key);
  outcome.stage = std::move(stage);
  outcome.example_id = std::move(example_id);
  outcome.response_value = std::move(answer);
  outcome.reward = reward;
  outcome.cache_hit = cache_hit;
  return outcome;
}

// ---- Terminal metadata ----

namespace {

// Picks an existing element, without interpolation. Halves round away from zero: four values give
// position 3 * 0.5 = 1.5, hence index 2. The list must be sorted and not empty, as size() - 1
// would wrap around otherwise.
double element_at_rounded(const std::vector<double>& sorted, double position) {
  const auto index = static_cast<std::size_t>(std::llround(position));
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

TerminalSummary terminal_metadata(const RuntimeEffectOutcome& outcome) {
  TerminalSummary summary;
  Json& metadata = summary.metadata;
  if (const auto* proposer = std::get_if<RuntimeProposerOutcome>(&outcome)) {
    metadata["proposal_count"] = static_cast<std::uint64_t>(proposer->proposals.size());
    metadata["backend"] = proposer->backend;
    metadata["cache_hit"] = proposer->cache_hit;
    metadata["cache_key"] = proposer->cache_key;
    summary.reported_cost_usd = proposer->reported_cost_usd;
    summary.usage = proposer->usage;
    summary.cost_usd = proposer->cost_usd;
    return summary;
  }
  if (const auto* rollout = std::get_if<RuntimeRolloutOutcome>(&outcome)) {
    metadata["cache_hit"] = rollout->cache_hit;
    metadata["cache_key"] = rollout->cache_key;
    metadata["reward"] = quarn_optimizer_platform::json::finite_or_null(rollout->reward);
    metadata["stage"] = rollout->stage;
    metadata["example_id"] = rollout->example_id;
    // The dispatch time is optional, and both keys are left out without it. For a single rollout
    // the serial estimate equals its own dispatch time.
    if (rollout->dispatch_wall_seconds) {
      metadata["uncached_dispatch_wall_seconds"] =
          quarn_optimizer_platform::json::finite_or_null(*rollout->dispatch_wall_seconds);
      metadata["estimated_serial_wall_seconds"] =
          quarn_optimizer_platform::json::finite_or_null(*rollout->dispatch_wall_seconds);
    }
    summary.reported_cost_usd = rollout->reported_cost_usd;
    summary.usage = rollout->usage;
    summary.cost_usd = rollout->cost_usd;
    summary.rollout_count = 1;
    return summary;
  }
  const auto& batch = std::get<RuntimeRolloutBatchOutcome>(outcome);
  std::uint64_t hits = 0;
  std::vector<double> latencies;
  std::map<std::string, std::uint64_t> stages;
  double reported_sum = 0.0;
  // Starts false for a batch without outcomes, so that an empty batch does not claim a reported
  // cost of 0.
  bool every_cost_reported = !batch.outcomes.empty();
  for (const auto& item : batch.outcomes) {
    engine::UsageTotals::merge(summary.usage, item.usage);
    summary.cost_usd += item.cost_usd;
    if (item.reported_cost_usd && std::isfinite(*item.reported_cost_usd) &&
        *item.reported_cost_usd >= 0.0) {
      reported_sum += *item.reported_cost_usd;
    } else {
      every_cost_reported = false;
    }
    // Cache hits are kept out of the latencies, which would otherwise pull the percentiles down. A
    // miss without a measured time is left out as well, so there can be fewer latencies than
    // misses.
    if (item.cache_hit) {
      ++hits;
    } else if (item.dispatch_wall_seconds) {
      latencies.push_back(*item.dispatch_wall_seconds);
    }
    ++stages[item.stage];
  }
  // A failed try is charged what it reported spent, kept or retried; a batch
  // with no outcome is charged what its tries reported when every one of them
  // that spent reported a cost.
  bool any_spent = false;
  bool every_spent_cost_reported = true;
  // Retried failures add their usage and cost here, but the failed count and ids below come from
  // batch.failures alone.
  for (const auto* failures : {&batch.failures, &batch.retried_failures}) {
    for (const auto& failure : *failures) {
      const auto spent = failure_spent_work(failure.failure);
      if (!spent) continue;
      any_spent = true;
      engine::UsageTotals::merge(summary.usage, spent->usage);
      summary.cost_usd += spent->cost_usd.value_or(0.0);
      if (spent->cost_usd && std::isfinite(*spent->cost_usd) && *spent->cost_usd >= 0.0) {
        reported_sum += *spent->cost_usd;
      } else {
        every_spent_cost_reported = false;
      }
    }
  }
  if (any_spent) {
    // With no outcomes, the flag still holds its false start value, so the decision is left to the
    // failed tries alone.
    if (batch.outcomes.empty()) every_cost_reported = true;
    // One missing cost is enough to withhold the reported total. Outcomes at 0.02 and 0.03 with a
    // failed try at 0.01 report 0.06; if that try had tokens but no cost, nothing is reported,
    // while cost_usd still sums the known 0.05.
    every_cost_reported = every_cost_reported && every_spent_cost_reported;
  }
  const auto count = static_cast<std::uint64_t>(batch.outcomes.size());
  metadata["rollout_count"] = count;
  metadata["failed_rollout_count"] = static_cast<std::uint64_t>(batch.failures.size());
  Json failed_ids = Json::array();
  for (const auto& failure : batch.failures) failed_ids.push_back(failure.example_id);
  metadata["failed_example_ids"] = std::move(failed_ids);
  metadata["cache_hits"] = hits;
  metadata["cache_misses"] = count >= hits ? count - hits : 0;
  Json stage_counts = Json::object();
  for (const auto& [stage, stage_count] : stages) stage_counts[stage] = stage_count;
  metadata["stages"] = std::move(stage_counts);
  if (!latencies.empty()) {
    std::stable_sort(latencies.begin(), latencies.end(),
                     [](double left, double right) { return left < right; });
    // Percentile positions run from 0 to size - 1. Five latencies give last = 4, so p50 takes
    // index 2 and p95 rounds 3.8 up to index 4, the maximum.
    const double last = static_cast<double>(latencies.size() - 1);
    double serial = 0.0;
    for (double latency : latencies) serial += latency;
    metadata["uncached_latency_p50_seconds"] =
        quarn_optimizer_platform::json::finite_or_null(element_at_rounded(latencies, last * 0.5));
    metadata["uncached_latency_p95_seconds"] =
        quarn_optimizer_platform::json::finite_or_null(element_at_rounded(latencies, last * 0.95));
    metadata["uncached_latency_max_seconds"] =
        quarn_optimizer_platform::json::finite_or_null(latencies.back());
    // The sum of the uncached dispatch times, as if these rollouts had run one after another.
    metadata["estimated_serial_wall_seconds"] = quarn_optimizer_platform::json::finite_or_null(serial);
  }
  // Left empty when a cost is missing, so a partial sum is not mistaken for the full reported
  // cost.
  if (every_cost_reported) summary.reported_cost_usd = reported_sum;
  summary.rollout_count = count;
  return summary;
}

}  // namespace quarn_gepa::runtime
