/*
 * Holds the version text as a compile-time constant, with an accessor.
 */
#pragma once

#include <string_view>

namespace quarn_gepa::engine {

inline constexpr std::string_view kVersion = "0.2.22";

std::string_view version();

}  // namespace quarn_gepa::engine
