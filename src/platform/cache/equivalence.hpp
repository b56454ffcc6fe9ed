#pragma once

// Internal to the cache module: what the request cache's equivalence index
// stores beside each row.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::cache {

// The name of the rules a profile applies: two profiles with the same rule set
// normalize every value alike ("generic" for every name without rules of its
// own, and for " gepa_proposer", which skips the proposer preparation).
std::string_view normalization_rule_set(std::string_view profile);

// A 64-bit hash under which values that `json::same_value` finds equal always
// fall together: integers by value whatever their sign type, floats by value
// (so -0.0 meets 0.0, and NaN meets NaN), an integer never with a float.
std::int64_t equality_hash(const Json& value);

// Whether the canonical text of the value reads back as an equal value: no
// float that is not finite (written as null), no text that is not UTF-8
// (written repaired), and nesting well inside the reader's limit. The stored
// request of such a value then hashes under its profile's rules as the value
// itself does, since normalizing a normalized value changes nothing.
bool reads_back_whole(const Json& value, int depth = 0);

// The byte form `equality_hash` hashes, in pieces, for a walk that writes it
// without the value at hand whole: each array or object is opened with its
// tag, its elements (an object's each after its key) follow, and it is
// closed with the count it turned out to hold.
namespace equality_form {
void append_scalar(std::string& out, const Json& value);  // any value but an array or object
std::size_t open(std::string& out, char tag);              // '[' or '{'; where the count goes
void close(std::string& out, std::size_t at, std::uint64_t count);
void append_key(std::string& out, std::string_view key);
std::int64_t hash(std::string_view form);
}  // namespace equality_form

// What an equivalent lookup takes from a request under a profile's rules, in
// one walk over the request, without the normalized copy:
// `normalized_cache_text`, the byte form of the normalized value, and whether
// that text reads back as an equal value (no float that is not finite, no
// text or key that is not UTF-8, no value more than 64 levels down).
// Not for "gepa_proposer", whose preparation edits a copy first.
struct NormalizedForms {
  std::string text;
  std::string equality_form;
  bool reads_back = true;
  // Whether the "generic" rules write the same text: the profile removed no
  // member and no element that they keep (they remove no more than any
  // profile does, and redact the same members).
  bool generic_text_same = true;
};
NormalizedForms normalized_forms(const Json& value, std::string_view profile);

}  // namespace quarn_optimizer_platform::cache
