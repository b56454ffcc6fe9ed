#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"

namespace quarn_test {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_local_port();

// One GET of `path` on an "http://127.0.0.1:PORT" address; ok on a 2xx
// answer, an Http error otherwise (refused, timed out, other status).
quarn_optimizer_platform::Status local_http_get(const std::string& base_url,
                                                const std::string& path);

}  // namespace quarn_test
