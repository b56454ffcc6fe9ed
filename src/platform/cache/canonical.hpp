#pragma once

// Canonical JSON, content hashes, stable ids and request normalization: what a
// record needs to name itself, without the request cache's SQLite store or the
// record machinery.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::cache {

// ---- Canonical JSON, content hashes and stable ids ----

// A copy of the value with every object's members in bytewise key order.
// Objects of our JSON type are always held sorted, so this is a deep copy.
Json sort_json(const Json& value);

// Canonical text: sorted keys at every depth, no whitespace, canonical number
// text and escapes.
std::string stable_json(const Json& value);

// Lower-case hex SHA-256 of the text's bytes.
std::string sha256_text(std::string_view text);

std::string stable_json_hash(const Json& value);

// Hash of the canonical text after normalization with the "generic" profile:
// credentials become "<redacted>" and volatile keys are dropped.
std::string stable_value_hash(const Json& value);

// The same, for a value whose canonical text (`stable_json(value)`) is at
// hand: a value the normalization leaves as it is hashes that text.
std::string stable_value_hash(const Json& value, std::string_view canonical_text);

// prefix + "_" + 16 hex digits of SHA-256(prefix, then "\0" + part for each part).
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts);

// prefix + "_" + 16 hex digits of stable_value_hash(identity).
std::string prefixed_hash_id(std::string_view prefix, const Json& identity);
// The same id from the identity's normalized text (normalized_cache_text
// under "generic").
std::string prefixed_hash_id_of_text(std::string_view prefix, std::string_view normalized_text);

// ---- Request normalization ----

inline constexpr std::string_view kRedacted = "<redacted>";

bool is_credential_key(std::string_view key);
bool is_volatile_key(std::string_view key);

// Applies the normalization rules of the named profile ("generic",
// "gepa_proposer", "rollout_request", "gepa_workspace", "subagent_invocation";
// any other name acts like "generic"). The profile is used as given.
Json normalize_for_cache_value(const Json& value, std::string_view profile);

// True when the "generic" rules have nothing to change in the value: no
// member at any depth is a credential or volatile key. Normalizing it then
// yields an equal copy.
bool generic_normalization_keeps(const Json& value);

// Chooses the profile first: exactly "gepa_proposer" gets the proposer
// preparation; anything else is trimmed, and empty means "generic".
Json normalize_for_cache_profile(const Json& value, std::string_view profile);
// stable_json(normalize_for_cache_profile(value, profile)), written without
// building the normalized value.
std::string normalized_cache_text(const Json& value, std::string_view profile);

// `normalized_cache_text` of a proposer request under "gepa_proposer", with
// the text of each element of its "candidates" list taken from
// `candidate_text(index, element)` when that gives one, which must be the
// element's `proposer_candidate_text`: a request that holds every candidate
// of a run is written at the cost of the candidates that changed.
using ProposerCandidateText = std::function<const std::string*(std::size_t, const Json&)>;
std::string proposer_request_text(const Json& request, const ProposerCandidateText& candidate_text);
// The text an element of a proposer request's "candidates" list is written
// as in the request's text.
std::string proposer_candidate_text(const Json& element);

}  // namespace quarn_optimizer_platform::cache
