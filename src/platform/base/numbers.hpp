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

// Signed sums, differences and products of times and counts: an overflow
// gives the end of the range it ran past.
inline constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

inline std::int64_t saturating_add_i64(std::int64_t left, std::int64_t right) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(left, right, &sum)) return sum;
  return right > 0 ? kMaxI64 : kMinI64;
}

inline std::int64_t saturating_sub_i64(std::int64_t left, std::int64_t right) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(left, right, &difference)) return difference;
  return right < 0 ? kMaxI64 : kMinI64;
}

inline std::int64_t saturating_mul_i64(std::int64_t left, std::int64_t right) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(left, right, &product)) return product;
  return (left < 0) == (right < 0) ? kMaxI64 : kMinI64;
}

}  // namespace quarn_optimizer_platform::numbers
