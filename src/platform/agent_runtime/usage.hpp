#pragma once

// Token usage of an agent turn, read from whatever the app-server reported:
// one object with the keys `prompt_tokens`, `completion_tokens`,
// `total_tokens`, and `cached_prompt_tokens` and `cost_usd` when found.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// The usage one message carries, or nothing when it has no usage source.
std::optional<Json> usage_from_message(const Json& message);

// The usage of one turn from a client's received messages. The agent sends
// one "thread/tokenUsage/updated" notification per model call; its
// `tokenUsage.last` reports are summed, since a turn makes several calls and
// the newest report alone would under-count it. Without such reports the
// newest message of the turn that carries usage decides.
std::optional<Json> usage_from_messages(const std::vector<Json>& messages,
                                        std::string_view turn_id);

// The usage reported so far for the turn of the newest message that carries
// usage and names its turn, summed as above; nothing when none does. A turn
// that failed before its end has no final message to take the turn id from.
std::optional<Json> usage_reported_so_far(const std::vector<Json>& messages);

}  // namespace quarn_optimizer_platform::agent_runtime
