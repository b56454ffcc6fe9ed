#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quarn_test {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', …), or 0 when the
// process is gone. Plain POSIX reads: a process that vanishes between the open
// and the read makes the read fail with ESRCH, which iostreams would throw.
inline char proc_state(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return 0;
  const std::string content(buffer, static_cast<std::size_t>(got));
  const auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return 0;
  return content[close + 2];
}

// The pid of a process that has ended and been reaped: a child started and
// waited for here. A fixed number stands in badly for a dead process: on a
// busy machine it is often alive, and may even be another copy of the same
// test program, which an ownership check then takes for the owner. The
// kernel hands a reaped pid out again only after its counter wraps round.
// Returns 0 when no child could be started (the caller's assertion says so).
inline int reaped_child_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0) return 0;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return static_cast<int>(child);
}

}  // namespace quarn_test
