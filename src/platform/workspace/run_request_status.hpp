#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/record.hpp"

// The status of a run request, with the text stored in run_requests.status.
namespace quarn_optimizer_platform::workspace {

enum class RunRequestStatus : std::uint8_t {
  Queued,
  Leased,
  Running,
  Paused,
  Completed,
  Failed,
  Cancelled,
};

std::string_view as_str(RunRequestStatus status);
// None for text that is no run-request status.
std::optional<RunRequestStatus> run_request_status_from_text(std::string_view text);
const record::EnumCodec<RunRequestStatus>& run_request_status_codec();

// Held by a worker: "leased" or "running".
bool is_active(RunRequestStatus status);
// Ended for good: "completed", "failed" or "cancelled".
bool is_terminal(RunRequestStatus status);
// The same tests on stored text; text that is no status is neither.
bool is_active_status(std::string_view text);
bool is_terminal_status(std::string_view text);

// The SQL lists of those sets, as in `status IN {}`: "('leased', 'running')"
// and "('completed', 'failed', 'cancelled')".
std::string_view active_status_set_sql();
std::string_view terminal_status_set_sql();

}  // namespace quarn_optimizer_platform::workspace
