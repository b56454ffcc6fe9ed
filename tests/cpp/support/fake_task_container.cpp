/*
 * Runs the Python fake task container as a child process and controls it from the test. Starting
 * forks the child, with pipes on its stdin and stdout, and reads one JSON line that gives its port
 * and URL. After that, commands take two ways: listen_now() writes to stdin and waits for another
 * line on stdout, while scripts, state, request logs and resets go over HTTP under /__control.
 * Output read past one line is kept for the next, so both announcements share a single buffer.
 * Stopping ends the process group and releases the pipes.
 */
#include "support/fake_task_container.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "test_paths.hpp"

namespace quarn_optimizer_platform::testing {
namespace {

constexpr std::chrono::milliseconds kStopGrace{5000};
constexpr std::chrono::milliseconds kControlTimeout{10000};

// Gives a path and not a bare name, because the child is started with execv, which does not search
// PATH. A value in QUARN_TEST_PYTHON must therefore be a path as well.
std::string find_python() {
  if (const char* chosen = std::getenv("QUARN_TEST_PYTHON"); chosen != nullptr && *chosen) {
    return chosen;
  }
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    // For "/a:/b" the first pass tries /a and leaves "/b"; the second finds no colon and leaves
    // nothing, which ends the loop.
    directories = colon == std::string_view::npos ? "" : directories.substr(colon + 1);
    if (directory.empty()) continue;
    std::string candidate = std::string(directory) + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/python3";
}

// Takes the descriptor by reference and resets it to -1, so a second call closes nothing and
// cannot hit a number reused since.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Waits for the child to end, up to `timeout`; true when it was reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (done < 0 && errno != EINTR) return true;
    // The clock is read after waitpid, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Aims at the whole group, so processes the fake started are reached too, and falls back to the
// child alone when the group cannot be signalled.
void signal_group(pid_t pid, int signal_number) {
  if (kill(-pid, signal_number) != 0) kill(pid, signal_number);
}

}  // namespace

std::string fake_task_container_script() {
  // Appended rather than joined with `+`, on which GCC 12 reports a false
  // -Warray-bounds when the caller inlines it.
  std::string script = QUARN_FAKES_DIR;
  script += "/fake_task_container.py";
  return script;
}

Result<std::unique_ptr<FakeTaskContainer>> FakeTaskContainer::start(
    FakeTaskContainerOptions options) {
  // A write to the stdin pipe of a child that has died must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);

  // A standard-library program: without the site module it skips the
  // site-packages' start-up hooks.
  std::vector<std::string> args = {find_python(), "-S", fake_task_container_script()};
  if (options.port) {
    args.push_back("--port");
    args.push_back(std::to_string(*options.port));
  }
  if (options.scenario_path) {
    args.push_back("--scenario");
    args.push_back(*options.scenario_path);
  }
  if (options.defer_listen) args.push_back("--defer-listen");
  // The stdin pipe closes when this process ends, however it ends.
  args.push_back("--exit-on-stdin-close");
  // Extra arguments come last, after the options built above.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // The pointers reach into the strings of `args`, which must stay as they are until execv.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int in_pipe[2];
  // Close-on-exec matters for the stdin pipe above all: a child holding its own write end would
  // never see it close.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return OptimizerError::io_errno("pipe", errno);
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    // The closes below may overwrite errno, so it is kept first.
    const int saved = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return OptimizerError::io_errno("pipe", saved);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    for (int fd : {out_pipe[0], out_pipe[1], in_pipe[0], in_pipe[1]}) close(fd);
    return OptimizerError::io_errno("fork", saved);
  }
  if (pid == 0) {
    // The parent makes the same call after the fork. Whichever runs first, the group exists before
    // start() goes on to anything that may signal it.
    setpgid(0, 0);
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process; the parent then sees stdout end with no announcement.
    _exit(127);
  }
  setpgid(pid, pid);
  // While the parent held this write end, a dead child would not show as end of file on stdout.
  close(out_pipe[1]);
  close(in_pipe[0]);

  std::unique_ptr<FakeTaskContainer> fake(new FakeTaskContainer());
  fake->pid_ = pid;
  fake->stdout_fd_ = out_pipe[0];
  fake->stdin_fd_ = in_pipe[1];
  // The object already owns the child here, so a failed announcement, or one without port or URL,
  // stops it through the destructor.
  QUARN_TRY(const Json announcement, fake->read_announcement(options.startup_timeout));
  fake->port_ = announcement.value("port", std::uint16_t{0});
  fake->url_ = announcement.value("url", std::string());
  if (fake->port_ == 0 || fake->url_.empty()) {
    return OptimizerError::failed("fake task container announced no port: " +
                                  json::write_compact(announcement));
  }
  return fake;
}

FakeTaskContainer::~FakeTaskContainer() { stop(); }

// Returns the next line of the child's stdout as JSON. The buffer is searched before the clock is
// read, so a line that has already arrived is returned even when time is up. A timeout or end of
// output stops the child; a line that is not JSON leaves it running, for the caller to deal with.
Result<Json> FakeTaskContainer::read_announcement(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::size_t newline = pending_output_.find('\n');
    if (newline != std::string::npos) {
      const std::string line = pending_output_.substr(0, newline);
      // Only this line is removed: bytes that came in the same read belong to the next call.
      pending_output_.erase(0, newline + 1);
      try {
        return Json::parse(line);
      } catch (const Json::exception&) {
        return OptimizerError::failed("fake task container printed an unexpected line: " + line);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stop();
      return OptimizerError::failed("fake task container did not announce itself in time");
    }
    pollfd watch{stdout_fd_, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check gives the error.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(stdout_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      stop();
      return OptimizerError::failed("fake task container ended before announcing itself");
    }
    pending_output_.append(buffer, static_cast<std::size_t>(got));
  }
}

// Can be used only while stdin is open, so not after stop(). If the answer does not come within 15
// s, read_announcement() stops the child, and the object cannot be used further.
Status FakeTaskContainer::listen_now() {
  if (stdin_fd_ < 0) return OptimizerError::failed("fake task container has no stdin");
  const std::string_view line = "listen\n";
  if (write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return OptimizerError::io_errno("fake task container stdin", errno);
  }
  QUARN_TRY(const Json announcement, read_announcement(std::chrono::milliseconds(15000)));
  if (!announcement.value("listening", false)) {
    return OptimizerError::failed("fake task container did not start listening: " +
                                  json::write_compact(announcement));
  }
  return {};
}

// Common path of the control calls below. A transport failure, a status other than 200 and an
// answer that is not JSON each become an error, so callers get parsed JSON or a failure.
Result<Json> FakeTaskContainer::control(std::string_view method, std::string_view path,
                                        const Json& body) {
  http::HttpRequest request;
  request.method = std::string(method);
  request.url = url_ + "/__control" + std::string(path);
  request.timeout = kControlTimeout;
  if (!body.is_null()) {
    request.body = json::write_compact(body);
    request.headers["content-type"] = "application/json";
  }
  http::TransportResult result = transport_.send(request);
  if (const auto* failure = std::get_if<http::TransportError>(&result)) {
    return OptimizerError::http(failure->message);
  }
  const auto& response = std::get<http::HttpResponse>(result);
  if (response.status_code != 200) {
    return OptimizerError::failed(fmt::format("control {} {} answered {}: {}", method, path,
                                              response.status_code, response.body));
  }
  try {
    return Json::parse(response.body);
  } catch (const Json::exception& failure) {
    return OptimizerError::json(failure.what());
  }
}

// Sends the steps for a single route, as an object with `route_key` as its one key; `replace` is
// passed on for the fake to apply.
Status FakeTaskContainer::script(std::string_view route_key, Json steps, bool replace) {
  Json routes = Json::object();
  routes[std::string(route_key)] = std::move(steps);
  QUARN_CHECK(control("POST", "/script", Json::object({{"routes", routes}, {"replace", replace}})));
  return {};
}

Status FakeTaskContainer::set_state(const Json& partial_state) {
  QUARN_CHECK(control("POST", "/state", partial_state));
  return {};
}

Result<std::vector<Json>> FakeTaskContainer::requests() {
  QUARN_TRY(const Json answer, control("GET", "/requests"));
  const auto found = answer.find("requests");
  // The log must be an array under "requests"; otherwise this is an error and not an empty list,
  // which would read as no requests made.
  if (found == answer.end() || !found->is_array()) {
    return OptimizerError::failed("fake task container answered no request log");
  }
  return std::vector<Json>(found->begin(), found->end());
}

Status FakeTaskContainer::clear_requests() {
  QUARN_CHECK(control("POST", "/requests/clear", Json::object()));
  return {};
}

Status FakeTaskContainer::reset() {
  QUARN_CHECK(control("POST", "/reset", Json::object()));
  return {};
}

// Closing stdin comes first, as the child was started to exit on that; SIGTERM follows at once,
// and SIGKILL if it outlasts the grace time. stdout is closed last, so the child can still write
// while it ends.
void FakeTaskContainer::stop() {
  close_fd(stdin_fd_);
  if (pid_ > 0) {
    signal_group(pid_, SIGTERM);
    if (!reap_within(pid_, kStopGrace)) {
      signal_group(pid_, SIGKILL);
      // SIGKILL cannot be ignored, so this wait ends promptly.
      reap_within(pid_, kStopGrace);
    }
    // A reaped pid may be reused by the system, so forgetting it keeps a later stop() or the
    // destructor from signalling a stranger.
    pid_ = -1;
  }
  close_fd(stdout_fd_);
}

}  // namespace quarn_optimizer_platform::testing
