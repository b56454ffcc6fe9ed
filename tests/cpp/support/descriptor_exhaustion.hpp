#pragma once

// Holds every free descriptor of the process for the life of the object, so
// that the next open, socket or accept fails with EMFILE as it would under a
// flood. The soft limit is lowered to just above the descriptors in use
// first (so filling the table costs a few dozen descriptors, not the whole
// limit) and put back, with every held descriptor closed, on destruction.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "support/single_threaded.hpp"

namespace quarn_test {

class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    // Under a sanitizer another thread's checks open a pipe: a thread the
    // test started before is let end first.
    wait_until_single_threaded();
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
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace quarn_test
