#pragma once

#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace quarn_test {

// Far past any event a test waits for, however loaded the machine: a wait
// that reaches it waits for an event that is not coming.
inline constexpr std::chrono::milliseconds kEventBound{30'000};

// Looks at `happened` every few milliseconds until it holds, for at most
// `bound`. It is for what has no door to wake a waiter (a process gone, a
// file another process writes): the test relies on the bound, never on the
// interval. False, with a failure naming `what`, when it never holds.
template <class Condition>
bool eventually(Condition happened, std::string_view what,
                std::chrono::milliseconds bound = kEventBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!happened()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (happened()) return true;
      ADD_FAILURE() << "waited " << bound.count() / 1000 << " s for " << what
                    << ", which never came";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quarn_test
