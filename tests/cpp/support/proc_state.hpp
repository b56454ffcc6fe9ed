#pragma once

#include <fcntl.h>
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

}  // namespace quarn_test
