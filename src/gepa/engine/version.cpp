/*
 * Hands out the header's version constant through an ordinary function.
 */
#include "gepa/engine/version.hpp"

namespace quarn_gepa::engine {

std::string_view version() { return kVersion; }

}  // namespace quarn_gepa::engine
