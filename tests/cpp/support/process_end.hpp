#pragma once

// Waiting for a process that is not this one's child (a helper an agent
// left, reparented away) to end: by its descriptor, readable once it has
// exited, not by looking again and again.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace quarn_test {

// True once the process `pid` has ended (a process already gone has). False,
// with a failure naming `what`, when it still runs at the event bound; it is
// ended then, so that it does not outlive the test.
inline bool ends_by_itself(int pid, std::string_view what) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) {
    if (errno == ESRCH) return true;
    ADD_FAILURE() << "could not watch process " << pid << " for " << what << ": errno " << errno;
    return false;
  }
  pollfd ready{handle, POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(kEventBound.count()));
  } while (polled < 0 && errno == EINTR);
  if (polled != 1) {
    ADD_FAILURE() << "waited " << kEventBound.count() / 1000 << " s for " << what
                  << ", which never came";
    (void)::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
  }
  ::close(handle);
  return polled == 1;
}

}  // namespace quarn_test
