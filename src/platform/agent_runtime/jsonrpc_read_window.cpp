/*
 * Works out how long a JSON-RPC read may block and which error a failed read becomes. A window is
 * made once per wait with a fixed end; each read asks it for a deadline of its own and hands that
 * deadline back on failure, so that a stall can be told from a full time-out.
 */
#include "platform/agent_runtime/jsonrpc_read_window.hpp"

#include <fmt/format.h>

namespace quarn_optimizer_platform::agent_runtime {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// now + duration, or the clock's last point when that does not fit.
TimePoint saturating_add(TimePoint now, std::chrono::nanoseconds duration, bool& overflowed) {
  overflowed = false;
  const auto headroom = TimePoint::max() - now;
  // A negative duration counts as zero, so a window made from a negative total has expired at
  // once.
  if (duration.count() < 0) return now;
  // Compares with the room left rather than the sum, which could itself overflow.
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(headroom) <= duration) {
    overflowed = true;
    return TimePoint::max();
  }
  return now + std::chrono::duration_cast<TimePoint::duration>(duration);
}

}  // namespace

JsonRpcReadWindow JsonRpcReadWindow::starting_now(const system::Clock& clock,
                                                  std::chrono::nanoseconds total,
                                                  std::chrono::nanoseconds message_stall) {
  bool overflowed = false;
  return JsonRpcReadWindow{saturating_add(clock.steady_now(), total, overflowed), message_stall};
}

TimePoint JsonRpcReadWindow::per_read_deadline(TimePoint now) const {
  bool overflowed = false;
  const TimePoint stall_end = saturating_add(now, message_stall, overflowed);
  if (overflowed) return deadline;
  // With 60s in total and a stall limit of 20s, a read begun at 10s ends at 30s, and one begun at
  // 50s ends at 60s, not 70s.
  return std::min(deadline, stall_end);
}

OptimizerError JsonRpcReadWindow::map_read_error(TimePoint now, std::string_view label,
                                                 std::string_view description,
                                                 TimePoint read_deadline,
                                                 std::string_view suffix,
                                                 OptimizerError failure) const {
  // In that window, a read due at 30s that fails at 31s is a stall and one that fails at 25s keeps
  // its own error. From 60s on it is a time-out, even if the read's own deadline has passed too.
  if (now < deadline && now >= read_deadline) {
    return OptimizerError::proposer(fmt::format(
        "{} stalled: no JSON-RPC progress for {}s while waiting for {}{}", label,
        std::chrono::duration_cast<std::chrono::seconds>(message_stall).count(), description,
        suffix));
  }
  if (now >= deadline) {
    return OptimizerError::proposer(fmt::format("{} timed out waiting for response{}", label, suffix));
  }
  return failure;
}

}  // namespace quarn_optimizer_platform::agent_runtime
