/*
 * Finds spans of example rows that show up in a candidate payload and records them in that
 * candidate's metadata. The finding pairs the match with the effective policy, which merges the
 * configured policy with an optional hint read from producer metadata. Nothing here rejects a
 * candidate; acting on the policy is left to the caller.
 */
#include "gepa/generation.hpp"

namespace quarn_gepa {

namespace {

namespace leakage = codex_app_server::leakage;

}  // namespace

// The flat key wins, but a non-text value there falls through: {"leakage_policy": 3, "leakage":
// {"policy": "allow"}} yields "allow".
std::optional<std::string> producer_leakage_hint(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  if (const auto it = metadata.find("leakage_policy"); it != metadata.end() && it->is_string()) {
    return it->get<std::string>();
  }
  if (const auto it = metadata.find("leakage"); it != metadata.end() && it->is_object()) {
    if (const auto policy = it->find("policy"); policy != it->end() && policy->is_string()) {
      return policy->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<LeakageFinding> leakage_match_for_payload(const QuarnOptimizerConfig& config,
                                                        const engine::CandidatePayload& payload,
                                                        const std::vector<Json>& rows,
                                                        std::optional<std::string_view> hint) {
  const auto policy =
      leakage::LeakagePolicy::effective(leakage::LeakagePolicy::parse(config.gepa.leakage.policy), hint);
  // A configured 0 is raised to 1, while 8 stays 8.
  const std::uint64_t minimum =
      config.gepa.leakage.min_span_chars == 0 ? 1 : config.gepa.leakage.min_span_chars;
  // The scan runs under every policy: "allow" still records the evidence.
  auto match = leakage::scan_payload_for_leakage(payload, rows, minimum);
  if (!match) return std::nullopt;
  return LeakageFinding{std::move(*match), policy};
}

// Replaces the whole "leakage" object, including a nested "policy", so producer_leakage_hint must
// read the metadata before this runs. Metadata that is not an object is discarded first.
void apply_leakage_evidence(Json& metadata, const LeakageFinding& finding) {
  if (!metadata.is_object()) metadata = Json::object();
  metadata["leakage"] = Json{{"chars", finding.first.chars},
                             {"example_id", finding.first.example_id},
                             {"span", finding.first.span}};
}

}  // namespace quarn_gepa
