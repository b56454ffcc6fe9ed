#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/base/system.hpp"

namespace quarn_test {

// A clock standing still that records every pause instead of sleeping; a
// hook may act on the n-th pause (counted from 1).
class RecordingClock final : public quarn_optimizer_platform::system::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    pauses.push_back(duration);
    if (on_pause) on_pause(pauses.size());
  }
  mutable std::vector<std::chrono::nanoseconds> pauses;
  std::function<void(std::size_t)> on_pause;
};

}  // namespace quarn_test
