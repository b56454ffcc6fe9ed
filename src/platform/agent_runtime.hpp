#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace quarn_optimizer_platform::agent_runtime::substrate {

// The transport of an agent's app-server named by `proposer.execution_mode`:
// "stdio" for stdio/local_process, "websocket" for websocket/ws (trimmed,
// any ASCII case); none for any other text.
std::optional<std::string> normalize_execution_mode(std::string_view mode);

// Refuses an execution mode that names no transport.
Status validate_execution_mode_compat(std::string_view mode);

}  // namespace quarn_optimizer_platform::agent_runtime::substrate
