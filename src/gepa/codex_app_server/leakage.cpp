/*
 * Turns policy words into one of three verdicts and searches a candidate's payload for the text of
 * training examples. The scan joins the payload values into one lowercased string, takes id and
 * text pairs from the JSON rows, and stops at the first text it finds as a substring. The policy
 * and the scan share no state and don't call each other.
 */
#include "gepa/codex_app_server/leakage.hpp"

#include <array>

#include "platform/base/text.hpp"

namespace quarn_gepa::codex_app_server::leakage {

namespace text = quarn_optimizer_platform::text;

// The strictest kind is the fallthrough, so a misspelled word such as "wran" forbids instead of
// loosening the guard.
LeakagePolicy LeakagePolicy::parse(std::string_view policy_text) {
  const std::string word = text::ascii_lowercase(text::trim_whitespace(policy_text));
  if (word == "warn" || word == "warning") return warn();
  if (word == "allow" || word == "off" || word == "disabled") return allow();
  return forbid();
}

LeakagePolicy LeakagePolicy::effective(LeakagePolicy policy, std::optional<std::string_view> hint) {
  // Forbid can't be tightened further and a missing hint changes nothing, so both return before
  // the search.
  if (policy.kind() == Kind::Forbid || !hint) return policy;
  // Deliberately untrimmed: the hint only has to contain the word.
  const std::string lowered = text::ascii_lowercase(*hint);
  // Longer forms such as "Forbidden" or "disallowed" count too, as this is a substring search.
  if (lowered.find("forbid") != std::string::npos ||
      lowered.find("disallow") != std::string::npos) {
    return forbid();
  }
  return policy;
}

std::string_view LeakagePolicy::as_str() const {
  switch (kind_) {
    case Kind::Forbid: return "forbid";
    case Kind::Warn: return "warn";
    case Kind::Allow: return "allow";
  }
  // Reached when kind_ holds a value outside the enumerators; it then reads as the strictest kind.
  return "forbid";
}

namespace {

// Order is priority: a row with both "example_id" and "id" is reported under "example_id".
constexpr std::array<std::string_view, 3> kIdKeys = {"example_id", "id", "task_id"};
constexpr std::array<std::string_view, 7> kTextKeys = {
    "text", "query", "input", "prompt", "utterance", "question", "content"};

template <std::size_t N>
std::optional<std::string> first_text(const Json& row, const std::array<std::string_view, N>& keys) {
  for (const std::string_view key : keys) {
    const auto it = row.find(key);
    // A member of another type, such as a numeric id, is passed over and the next key gets its
    // turn.
    if (it == row.end() || !it->is_string()) continue;
    const std::string_view trimmed = text::trim_whitespace(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

std::vector<LeakageExample> leakage_examples_from_rows(const std::vector<Json>& rows) {
  std::vector<LeakageExample> examples;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    auto example_id = first_text(row, kIdKeys);
    if (!example_id) continue;
    auto example_text = first_text(row, kTextKeys);
    if (!example_text) continue;
    examples.push_back({std::move(*example_id), std::move(*example_text)});
  }
  return examples;
}

std::optional<LeakageMatch> scan_payload_for_leakage(
    const std::map<std::string, std::string>& payload, const std::vector<Json>& rows,
    std::uint64_t min_span_bytes) {
  std::string haystack;
  bool first = true;
  for (const auto& [field, value] : payload) {
    // The newline keeps neighbouring values apart: "ab" and "cd" give "ab\ncd", in which "abcd" is
    // not found.
    if (!first) haystack.push_back('\n');
    first = false;
    haystack += value;
  }
  haystack = text::ascii_lowercase(haystack);
  if (text::trim_whitespace(haystack).empty()) return std::nullopt;

  for (const LeakageExample& example : leakage_examples_from_rows(rows)) {
    const std::string needle = text::ascii_lowercase(example.text);
    if (needle.size() < min_span_bytes) continue;
    if (haystack.find(needle) == std::string::npos) continue;
    // The span keeps the row's letter case. Counting on the lowercased copy gives the same number,
    // since ASCII lowercasing adds and removes no characters.
    return LeakageMatch{example.example_id, example.text, text::char_count(needle)};
  }
  return std::nullopt;
}

}  // namespace quarn_gepa::codex_app_server::leakage
