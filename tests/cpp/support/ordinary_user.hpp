#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace quarn_test {

// Runs `work` as an ordinary user, who (unlike root) is held to the modes:
// as it is when the tests run as one, else in a child process that gives
// `tree` to "nobody" and becomes that user. What `work` says comes back (by
// the tests' habit, empty on success); a child that could not become
// nobody, or died before it said anything, says so.
inline std::string as_ordinary_user(const std::filesystem::path& tree,
                                    const std::function<std::string()>& work) {
  if (::geteuid() != 0) return work();
  constexpr uid_t kNobody = 65534;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return "lchown failed";
  }
  if (::lchown(tree.c_str(), kNobody, kNobody) != 0) return "lchown failed";
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string shown = "could not become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      shown = work();
    }
    const bool sent = ::write(pipe_ends[1], shown.data(), shown.size()) ==
                      static_cast<ssize_t>(shown.size());
    ::_exit(sent ? 0 : 2);
  }
  ::close(pipe_ends[1]);
  std::string shown;
  char buffer[512];
  for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  int wait_status = 0;
  if (::waitpid(child, &wait_status, 0) != child) return "waitpid failed";
  if (WIFSIGNALED(wait_status)) {
    return fmt::format("the child was killed by signal {}", WTERMSIG(wait_status));
  }
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    return fmt::format("the child ended with status {}", wait_status);
  }
  return shown;
}

}  // namespace quarn_test
