#pragma once

// Internal to the cache module: what the request cache's equivalence index
// stores beside each row.

#include <cstdint>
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

}  // namespace quarn_optimizer_platform::cache
