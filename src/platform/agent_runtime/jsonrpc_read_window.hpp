#pragma once

#include <chrono>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// One wait for a JSON-RPC message: the whole wait ends at `deadline`, and no
// single read may wait longer than `message_stall`.
struct JsonRpcReadWindow {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::nanoseconds message_stall{0};

  // deadline = now + total (saturating).
  static JsonRpcReadWindow starting_now(const system::Clock& clock,
                                        std::chrono::nanoseconds total,
                                        std::chrono::nanoseconds message_stall);

  // The earlier of `deadline` and now + `message_stall` (`deadline` when the
  // sum overflows).
  std::chrono::steady_clock::time_point per_read_deadline(
      std::chrono::steady_clock::time_point now) const;

  bool expired(std::chrono::steady_clock::time_point now) const { return now >= deadline; }

  // The error a wait reports for a failed read: the stall error when the
  // per-read deadline passed before the window's, the time-out once the
  // window's deadline has passed, else `failure` unchanged.
  OptimizerError map_read_error(std::chrono::steady_clock::time_point now,
                                std::string_view label, std::string_view description,
                                std::chrono::steady_clock::time_point per_read_deadline,
                                std::string_view suffix, OptimizerError failure) const;
};

}  // namespace quarn_optimizer_platform::agent_runtime
