/*
 * Normalizes token-usage reports of differing spelling into one JSON shape. A message is first
 * searched for a known place that holds usage; that object's counts and cost are read into a
 * Counts value under whichever key spelling it uses, and then written out under one set of keys.
 * For a whole turn the messages are walked from newest to oldest, filtered by turn id, and either
 * summed or answered from the newest report, depending on which place the usage came from.
 */
#include "platform/agent_runtime/usage.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/agent_runtime/app_server.hpp"
#include "platform/agent_runtime/wire.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::agent_runtime {
namespace {

// Order is priority, and position also carries meaning: the first kPerCallSources entries are the
// ones summed over a turn. A new per-call place must go before the others and raise that constant.
constexpr const char* kSourcePointers[] = {"/params/tokenUsage/last", "/params/token_usage/last",
                                           "/params/turn/usage", "/params/usage",
                                           "/result/usage"};
// The per-call reports of the agent's token-usage notifications.
constexpr std::size_t kPerCallSources = 2;

constexpr const char* kPromptKeys[] = {"prompt_tokens", "input_tokens", "inputTokens",
                                       "promptTokens"};
// The first key with a valid count wins, so the reasoning keys are a fallback and not an addition:
// output_tokens 50 with reasoning_output_tokens 20 gives 50, not 70.
constexpr const char* kCompletionKeys[] = {"completion_tokens", "output_tokens", "outputTokens",
                                           "completionTokens", "reasoning_output_tokens",
                                           "reasoningOutputTokens"};
constexpr const char* kTotalKeys[] = {"total_tokens", "totalTokens"};
constexpr const char* kCachedKeys[] = {"cached_prompt_tokens", "cached_tokens", "cachedTokens",
                                       "input_cached_tokens", "inputCachedTokens",
                                       "cached_input_tokens", "cachedInputTokens"};
constexpr std::pair<const char*, const char*> kCachedNested[] = {
    {"prompt_tokens_details", "cached_tokens"},
    {"promptTokensDetails", "cachedTokens"},
    {"input_tokens_details", "cached_tokens"},
    {"inputTokensDetails", "cachedTokens"}};
constexpr const char* kCostKeys[] = {"cost_usd", "cost", "total_cost_usd"};

struct Counts {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t total = 0;
  std::uint64_t cached = 0;
  std::optional<double> cost;
};

// A non-object source, a missing key and a value that is no valid count all give an empty result,
// so first_count goes on to the next spelling instead of taking a bad value as zero.
std::optional<std::uint64_t> count_at(const Json& source, const char* key) {
  if (!source.is_object()) return std::nullopt;
  const auto found = source.find(key);
  if (found == source.end()) return std::nullopt;
  return json::non_negative_integer(*found);
}

template <std::size_t N>
std::optional<std::uint64_t> first_count(const Json& source, const char* const (&keys)[N]) {
  for (const char* key : keys) {
    if (auto value = count_at(source, key)) return value;
  }
  return std::nullopt;
}

std::optional<double> parse_double(std::string_view text) {
  const std::string_view trimmed = text::trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    // std::stod stops at the first character it cannot use, so the consumed length is checked:
    // "0.5 units" is refused rather than read as 0.5. The exceptions it throws for no number or an
    // out-of-range one end in the empty result below.
    const double value = std::stod(std::string(trimmed), &used);
    if (used != trimmed.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// Clamps at the 64-bit maximum instead of wrapping; comparing with max - right keeps the test
// itself from overflowing.
std::uint64_t saturating_sum(std::uint64_t left, std::uint64_t right) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return left > max - right ? max : left + right;
}

Counts counts_of(const Json& source) {
  Counts counts;
  counts.prompt = first_count(source, kPromptKeys).value_or(0);
  counts.completion = first_count(source, kCompletionKeys).value_or(0);
  const auto reported_total = first_count(source, kTotalKeys);
  auto cached = first_count(source, kCachedKeys);
  if (!cached && source.is_object()) {
    for (const auto& [outer, inner] : kCachedNested) {
      const auto details = source.find(outer);
      if (details == source.end()) continue;
      if ((cached = count_at(*details, inner))) break;
    }
  }
  counts.cached = cached.value_or(0);
  const std::uint64_t sum = saturating_sum(counts.prompt, counts.completion);
  // A reported total may exceed prompt plus completion but not undercut it: prompt 100, completion
  // 20 and a reported 90 give 120, while a reported 150 stays 150.
  counts.total = reported_total ? std::max(*reported_total, sum) : sum;
  if (source.is_object()) {
    for (const char* key : kCostKeys) {
      const auto found = source.find(key);
      // A cost that is neither a number nor parsable text is passed over as well, so the next key
      // still gets its turn.
      if (found == source.end()) continue;
      if (found->is_number()) {
        counts.cost = found->get<double>();
        break;
      }
      if (found->is_string()) {
        if (auto parsed = parse_double(found->get_ref<const std::string&>())) {
          counts.cost = parsed;
          break;
        }
      }
    }
  }
  return counts;
}

Json usage_object(const Counts& counts) {
  Json usage = Json::object();
  usage["prompt_tokens"] = counts.prompt;
  usage["completion_tokens"] = counts.completion;
  usage["total_tokens"] = counts.total;
  // A cached count of zero is left out, so the output does not tell a reported zero from no
  // report.
  if (counts.cached != 0) usage["cached_prompt_tokens"] = counts.cached;
  if (counts.cost) usage["cost_usd"] = json::finite_or_null(*counts.cost);
  return usage;
}

// The index of the message's usage source, or none.
std::optional<std::size_t> source_index(const Json& message) {
  for (std::size_t index = 0; index < std::size(kSourcePointers); ++index) {
    if (json_at(message, kSourcePointers[index]) != nullptr) return index;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> usage_from_message(const Json& message) {
  const auto index = source_index(message);
  if (!index) return std::nullopt;
  return usage_object(counts_of(*json_at(message, kSourcePointers[*index])));
}

std::optional<Json> usage_from_messages(const std::vector<Json>& messages,
                                        std::string_view turn_id) {
  Counts summed;
  bool any_per_call = false;
  std::optional<Json> newest;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto message_turn = extract_turn_id(*it);
    if (!message_turn || *message_turn != turn_id) continue;
    const auto index = source_index(*it);
    if (!index) continue;
    const Json& source = *json_at(*it, kSourcePointers[*index]);
    // Per-call reports outrank the other places wherever they stand in the turn, so the walk goes
    // on after newest is set: an older per-call report can still decide the result.
    if (*index < kPerCallSources) {
      const Counts call = counts_of(source);
      summed.prompt = saturating_sum(summed.prompt, call.prompt);
      summed.completion = saturating_sum(summed.completion, call.completion);
      summed.total = saturating_sum(summed.total, call.total);
      summed.cached = saturating_sum(summed.cached, call.cached);
      // The summed cost stays absent until some call reports one; calls without a cost add nothing
      // to it.
      if (call.cost) summed.cost = summed.cost.value_or(0.0) + *call.cost;
      any_per_call = true;
    } else if (!newest) {
      newest = usage_object(counts_of(source));
    }
  }
  if (any_per_call) return usage_object(summed);
  return newest;
}

std::optional<Json> usage_reported_so_far(const std::vector<Json>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!source_index(*it)) continue;
    if (auto turn_id = extract_turn_id(*it)) return usage_from_messages(messages, *turn_id);
  }
  return std::nullopt;
}

}  // namespace quarn_optimizer_platform::agent_runtime
