#pragma once

// The leakage guard of candidate intake, beside the proposer evidence it
// checks proposals against: the policy that says what a copied training
// example costs a candidate, and the scan that finds the first example whose
// text a payload contains. Pure functions; nothing is read or written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace quarn_gepa::codex_app_server::leakage {

using quarn_optimizer_platform::Json;

class LeakagePolicy {
 public:
  // In order of strictness, "forbid" first.
  enum class Kind { Forbid, Warn, Allow };

  constexpr LeakagePolicy() = default;
  constexpr explicit LeakagePolicy(Kind kind) : kind_(kind) {}

  static LeakagePolicy forbid() { return LeakagePolicy(Kind::Forbid); }
  static LeakagePolicy warn() { return LeakagePolicy(Kind::Warn); }
  static LeakagePolicy allow() { return LeakagePolicy(Kind::Allow); }

  // Trimmed and ASCII lower-cased: "warn"/"warning" warn, "allow"/"off"/
  // "disabled" allow, anything else (the empty text too) forbids.
  static LeakagePolicy parse(std::string_view text);
  // A proposal's hint can only tighten the policy: a hint containing
  // "forbid" or "disallow" (ASCII letter case ignored) forbids.
  static LeakagePolicy effective(LeakagePolicy policy, std::optional<std::string_view> hint);

  Kind kind() const { return kind_; }
  std::string_view as_str() const;

  friend bool operator==(const LeakagePolicy&, const LeakagePolicy&) = default;

 private:
  Kind kind_ = Kind::Forbid;
};

struct LeakageMatch {
  std::string example_id;
  // The example text as the row holds it, trimmed.
  std::string span;
  // Unicode scalar values of the span.
  std::uint64_t chars = 0;

  friend bool operator==(const LeakageMatch&, const LeakageMatch&) = default;
};

struct LeakageExample {
  std::string example_id;
  std::string text;

  friend bool operator==(const LeakageExample&, const LeakageExample&) = default;
};

// One example per row that has both a text id and a non-blank text, in row
// order.
std::vector<LeakageExample> leakage_examples_from_rows(const std::vector<Json>& rows);

// The first example (row order) of at least `min_span_bytes` UTF-8 bytes
// whose text occurs in the payload's values joined by "\n", ASCII letter case
// ignored.
std::optional<LeakageMatch> scan_payload_for_leakage(
    const std::map<std::string, std::string>& payload, const std::vector<Json>& rows,
    std::uint64_t min_span_bytes);

}  // namespace quarn_gepa::codex_app_server::leakage
