#pragma once

#include <cstdint>
#include <limits>

namespace quarn_optimizer_platform::numbers {

// Sums of counts and byte sizes stop at the largest value instead of wrapping
// to a small one, which would read as plenty of room left.
inline std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return left > kMax - right ? kMax : left + right;
}

}  // namespace quarn_optimizer_platform::numbers
