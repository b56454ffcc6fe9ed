#pragma once

// Holds every free descriptor of the process for the life of the object, so
// that the next open, socket or accept fails with EMFILE as it would under a
// flood. The soft limit is lowered to just above the descriptors in use
// first (so filling the table costs a few dozen descriptors, not the whole
// limit) and put back, with every held descriptor closed, on destruction.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

namespace quarn_test {

class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    let_other_threads_end();
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit lowered = saved_;
    // A little above the lowest free descriptor: the table is full after a
    // few dups whatever the process holds below it.
    lowered.rlim_cur = static_cast<rlim_t>(probe + 16);
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    while (true) {
      const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (held < 0) break;
      held_.push_back(held);
    }
  }
  ~DescriptorExhaustion() {
    release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  void release() {
    for (const int held : held_) ::close(held);
    held_.clear();
  }

 private:
  // A thread the test started before (a database closed in the background)
  // is let end first: under a sanitizer its last checks open a pipe, and
  // would report a fault of their own with every descriptor taken. One still
  // running after 30 s is left as it is.
  static void let_other_threads_end() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      const std::filesystem::directory_iterator tasks("/proc/self/task", error);
      if (error || std::distance(tasks, std::filesystem::directory_iterator()) <= 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace quarn_test
