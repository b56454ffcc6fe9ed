/*
 * Turns the token usage JSON of model calls into records carrying a provider, a model and, where
 * one can be found or estimated, a cost in US dollars. Normalization picks one pricing route from
 * the configuration and model name, and the routes share lenient readers that accept counts and
 * costs as numbers or numeric text. A separate merge adds up several usage records. The last two
 * functions pass normalized usage out through a caller's SpentUsage, one when a call ends in an
 * error and the other while messages are still arriving.
 */
#include "gepa/codex_app_server.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/agent_runtime/usage.hpp"
#include "platform/base/text.hpp"
#include "platform/config/proposer.hpp"

namespace quarn_gepa::codex_app_server {

namespace agent_runtime = quarn_optimizer_platform::agent_runtime;

namespace {

namespace text = quarn_optimizer_platform::text;

constexpr double kDeepseekInputPerMillion = 0.27;
constexpr double kDeepseekOutputPerMillion = 1.10;
constexpr double kGrokInputPerMillion = 1.25;
constexpr double kGrokCachedInputPerMillion = 0.20;
constexpr double kGrokOutputPerMillion = 2.50;
constexpr std::uint64_t kGrokBaseTierTokens = 200000;

// The whole string must be consumed, so "1.5" parses while "1.5 USD" gives nothing. strtod also
// accepts "inf" and "nan", which is why callers check for finiteness.
std::optional<double> parse_float_text(const std::string& value) {
  if (value.empty()) return std::nullopt;
  const char* begin = value.c_str();
  char* end = nullptr;
  const double parsed = std::strtod(begin, &end);
  if (end != begin + value.size()) return std::nullopt;
  return parsed;
}

// Fractions are cut, so 12.9 becomes 12. Values of 2^64 or more saturate before the cast, because
// converting an out-of-range double to an integer is undefined behaviour.
std::optional<std::uint64_t> count_from_double(double value) {
  if (!std::isfinite(value) || value < 0.0) return std::nullopt;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> count_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t signed_value = value.get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
  }
  if (value.is_number_float()) return count_from_double(value.get<double>());
  if (value.is_string()) {
    std::string_view digits = value.get_ref<const std::string&>();
    // from_chars rejects a leading plus sign, so it is dropped first and "+12" reads as 12.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      return parsed;
    }
    // Text that is not a plain 64-bit integer gets a second try as a double: "1e3" gives 1000,
    // "-5" is refused as negative, and "99999999999999999999" saturates at the maximum.
    if (const auto number = parse_float_text(value.get_ref<const std::string&>())) {
      return count_from_double(*number);
    }
  }
  return std::nullopt;
}

// Expects an object. A negative cost is still returned, so each caller decides which sign it
// accepts.
std::optional<double> cost_of(const Json& usage, std::string_view key) {
  const auto found = usage.find(std::string(key));
  if (found == usage.end()) return std::nullopt;
  std::optional<double> value;
  if (found->is_number()) value = found->get<double>();
  if (found->is_string()) value = parse_float_text(found->get_ref<const std::string&>());
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Zero counts as an existing cost, so a call reported as free is not priced again.
bool has_existing_cost(const Json& usage) {
  const auto cost = cost_of(usage, "cost_usd");
  return cost && *cost >= 0.0;
}

void deepseek_estimate(Json& usage, std::string_view model) {
  usage["provider"] = "deepseek";
  usage["model"] = std::string(model);
  if (has_existing_cost(usage)) return;
  const std::uint64_t input = usage_u64_from_any(usage, {"prompt_tokens", "input_tokens"});
  const std::uint64_t output = usage_u64_from_any(usage, {"completion_tokens", "output_tokens"});
  // Without any tokens no cost is written, which keeps absent counts from looking like a call that
  // cost nothing.
  if (input == 0 && output == 0) return;
  // For example, 1,000,000 input and 100,000 output tokens give 0.27 + 0.11 = 0.38 dollars.
  usage["cost_usd"] = static_cast<double>(output) * kDeepseekOutputPerMillion / 1000000.0 +
                      static_cast<double>(input) * kDeepseekInputPerMillion / 1000000.0;
  usage["cost_source"] = "deepseek_static_price";
  usage["cost_pricing"] = Json{{"input_usd_per_million", kDeepseekInputPerMillion},
                               {"output_usd_per_million", kDeepseekOutputPerMillion}};
}

void grok43_estimate(Json& usage, std::string_view model) {
  usage["provider"] = "openrouter";
  usage["model"] = std::string(model);
  const auto reported = cost_of(usage, "cost_usd");
  // Stricter than has_existing_cost: a reported zero is replaced by the estimate here, and only a
  // positive cost is kept.
  if (reported && *reported > 0.0) return;
  const std::uint64_t input = usage_u64_from_any(usage, {"prompt_tokens", "input_tokens"});
  const std::uint64_t output = usage_u64_from_any(usage, {"completion_tokens", "output_tokens"});
  // Capping at the input count keeps the unsigned subtraction below from wrapping: 500 cached
  // against 300 input becomes 300 cached and 0 uncached.
  const std::uint64_t cached = std::min(usage_u64_from_any(usage, {"cached_prompt_tokens"}), input);
  const std::uint64_t uncached = input - cached;
  // For example, 100,000 input tokens with 40,000 of them cached, plus 10,000 output, give 0.008 +
  // 0.075 + 0.025 = 0.108 dollars.
  usage["cost_usd"] = (static_cast<double>(cached) * kGrokCachedInputPerMillion / 1000000.0 +
                       static_cast<double>(uncached) * kGrokInputPerMillion / 1000000.0) +
                      static_cast<double>(output) * kGrokOutputPerMillion / 1000000.0;
  usage["cost_source"] = "openrouter_xai_grok43_static_price";
  usage["cost_pricing"] = Json{{"input_usd_per_million", kGrokInputPerMillion},
                               {"cached_input_usd_per_million", kGrokCachedInputPerMillion},
                               {"output_usd_per_million", kGrokOutputPerMillion}};
  if (usage_u64_from_any(usage, {"total_tokens"}) > kGrokBaseTierTokens) {
    usage["cost_warning"] =
        "OpenRouter Grok 4.3 uses tiered pricing above 200k total tokens; static estimate uses "
        "base-tier pricing";
  }
}

}  // namespace

// Key order is priority: the first value readable as a count wins, even if it is zero, and
// unreadable values are skipped. A result of 0 can therefore mean either a real zero or nothing
// found.
std::uint64_t usage_u64_from_any(const Json& usage, const std::vector<std::string_view>& keys) {
  if (!usage.is_object()) return 0;
  for (const std::string_view key : keys) {
    const auto found = usage.find(std::string(key));
    if (found == usage.end()) continue;
    if (const auto count = count_of(*found)) return *count;
  }
  return 0;
}

namespace openrouter_usage {

Json normalize(std::string_view model, Json usage, bool existing_cost) {
  usage["provider"] = "openrouter";
  usage["model"] = std::string(model);
  if (existing_cost) return usage;
  const auto cost = usage.find("cost");
  if (cost != usage.end() && cost->is_number()) {
    const double billed = cost->get<double>();
    // A billed amount that fails this test adds no cost and no source.
    if (std::isfinite(billed) && billed >= 0.0) {
      usage["cost_usd"] = *cost;
      usage["cost_source"] = "openrouter_provider_billed";
    }
  }
  return usage;
}

}  // namespace openrouter_usage

Json normalize_proposer_usage(const config::QuarnOptimizerConfig& config, std::string_view model,
                              Json usage) {
  if (!usage.is_object()) return usage;
  // Trimmed lowercase copies serve only for matching; the records store the model name as the
  // caller gave it.
  const std::string provider =
      text::ascii_lowercase(text::trim_whitespace(config.proposer.provider));
  const std::string model_key = text::ascii_lowercase(text::trim_whitespace(model));
  const bool existing_cost = has_existing_cost(usage);
  // Tested before any provider, so subscription use never gets a per-token estimate.
  if (config::proposer_uses_chatgpt_auth(config.proposer.auth_mode)) {
    usage["provider"] = "chatgpt_subscription";
    usage["model"] = std::string(model);
    if (!existing_cost) {
      usage["cost_usd"] = 0.0;
      usage["cost_source"] = "chatgpt_subscription_no_incremental_api_charge";
    }
    return usage;
  }
  // Must precede the general openrouter branch, which would otherwise take this model and skip the
  // static estimate.
  if (provider == "openrouter" && model_key == "x-ai/grok-4.3") {
    grok43_estimate(usage, model);
    return usage;
  }
  if (provider == "openrouter") {
    return openrouter_usage::normalize(model, std::move(usage), existing_cost);
  }
  if (provider == "deepseek" || model_key.find("deepseek") != std::string::npos) {
    deepseek_estimate(usage, model);
  }
  return usage;
}

namespace {

// Merges recursively into total. Unsigned counts saturate instead of wrapping, and other number
// pairs are added as doubles.
void add_usage_into(Json& total, const Json& usage) {
  for (const auto& [key, value] : usage.items()) {
    const auto found = total.find(key);
    if (found == total.end()) {
      total[key] = value;
    } else if (found->is_number_unsigned() && value.is_number_unsigned()) {
      const std::uint64_t left = found->get<std::uint64_t>();
      const std::uint64_t right = value.get<std::uint64_t>();
      *found = left > std::numeric_limits<std::uint64_t>::max() - right
                   ? std::numeric_limits<std::uint64_t>::max()
                   : left + right;
    } else if (found->is_number() && value.is_number()) {
      *found = found->get<double>() + value.get<double>();
    } else if (found->is_object() && value.is_object()) {
      add_usage_into(*found, value);
    }
    // Any other member (a provider's name, a text) keeps its first value.
  }
}

}  // namespace

// A single record is returned untouched, even if it is not an object. An empty list gives an empty
// object, and non-objects among several are skipped.
Json sum_proposer_usage(const std::vector<Json>& usages) {
  if (usages.size() == 1) return usages.front();
  Json total = Json::object();
  for (const Json& usage : usages) {
    if (usage.is_object()) add_usage_into(total, usage);
  }
  return total;
}

// Hands the error back unchanged, so a failure path can record its usage within the return
// expression.
OptimizerError report_spent_usage(SpentUsage* spent, const config::QuarnOptimizerConfig& config,
                                  std::string_view model, const std::optional<Json>& usage,
                                  OptimizerError error) {
  if (spent != nullptr && usage) spent->usage = normalize_proposer_usage(config, model, *usage);
  return error;
}

std::optional<std::function<Status(const Json&)>> usage_report_observer(
    SpentUsage* spent, const config::QuarnOptimizerConfig& config, std::string_view model) {
  if (spent == nullptr || !spent->on_report) return std::nullopt;
  // Only the messages that carry usage are kept: one per model call.
  auto reports = std::make_shared<std::vector<Json>>();
  // The observer holds config by reference and spent by pointer, so both must outlive it, while
  // the model name is copied. The shared pointer lets copies of the function append to one list.
  return [reports, spent, &config, model = std::string(model)](const Json& message) -> Status {
    if (!agent_runtime::usage_from_message(message)) return {};
    reports->push_back(message);
    // Usage is recomputed from all the kept messages each time, not from the newest alone.
    if (auto usage = agent_runtime::usage_reported_so_far(*reports)) {
      spent->on_report(normalize_proposer_usage(config, model, std::move(*usage)));
    }
    return {};
  };
}

}  // namespace quarn_gepa::codex_app_server
