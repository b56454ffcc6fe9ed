#pragma once

// Waits for the threads a test started before (a database closed in the
// background, a release left to its own thread) to end, so that what comes
// next sees a process of one thread: a fork whose child goes on working (a
// lock held by a thread the child does not have stays held there, which the
// sanitizers' allocators do not guard against) or the whole descriptor table
// taken (a sanitizer's checks on another thread open a pipe).

#include <chrono>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

namespace quarn_test {

// True once the process runs on one thread; false after `bound` with others
// still running (the caller goes on as it would have).
inline bool wait_until_single_threaded(std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    std::error_code error;
    const std::filesystem::directory_iterator tasks("/proc/self/task", error);
    if (error || std::distance(tasks, std::filesystem::directory_iterator()) <= 1) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quarn_test
