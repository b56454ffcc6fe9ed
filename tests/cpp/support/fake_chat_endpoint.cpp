/*
 * Runs the Python fake chat endpoint as a child process and drives it over HTTP. Starting forks
 * the child with pipes on its stdin and stdout, then waits for one JSON line that carries its URL;
 * scripting steps and listing requests then go through one helper that calls paths under
 * /__control. Stopping closes stdin, signals the child's process group and reaps the child, and
 * the destructor does the same. A pid or descriptor of -1 means there is nothing left to release,
 * so stopping twice is harmless.
 */
#include "support/fake_chat_endpoint.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "test_paths.hpp"

namespace quarn_optimizer_platform::testing {
namespace {

// An environment value that is set but empty counts as unset. The bare name at the end relies on
// execvp searching PATH.
std::string python_program() {
  if (const char* chosen = std::getenv("QUARN_TEST_PYTHON"); chosen != nullptr && *chosen) {
    return chosen;
  }
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "python3";
}

}  // namespace

Result<std::unique_ptr<FakeChatEndpoint>> FakeChatEndpoint::start(std::optional<std::string> api_key,
                                                                 std::vector<std::string> extra_args) {
  signal(SIGPIPE, SIG_IGN);
  // A standard-library program: without the site module it skips the
  // site-packages' start-up hooks.
  std::vector<std::string> args = {python_program(), "-S",
                                   std::string(QUARN_FAKES_DIR) + "/fake_chat_endpoint.py",
                                   "--exit-on-stdin-close"};
  if (api_key) {
    args.push_back("--api-key");
    args.push_back(*api_key);
  }
  for (auto& arg : extra_args) args.push_back(std::move(arg));
  // These pointers reach into the strings of `args`, which must not change or grow until the exec.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int in_pipe[2];
  // Close-on-exec leaves the child only the dup2 copies on 0 and 1. Were it to inherit the write
  // end of its own stdin, closing ours would never give it end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return OptimizerError::io_errno("pipe", errno);
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return OptimizerError::io_errno("pipe", saved);
  }
  const pid_t pid = fork();
  if (pid < 0) return OptimizerError::io_errno("fork", errno);
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Both sides set the group, so it exists whichever runs first and stop() can signal it by
  // negative pid.
  setpgid(pid, pid);
  close(out_pipe[1]);
  close(in_pipe[0]);
  // From here the object owns the child and both descriptors, so each early return below stops and
  // reaps it.
  std::unique_ptr<FakeChatEndpoint> fake(new FakeChatEndpoint());
  fake->pid_ = pid;
  fake->stdout_fd_ = out_pipe[0];
  fake->stdin_fd_ = in_pipe[1];

  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (pending.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return OptimizerError::failed("fake chat endpoint did not announce itself");
    pollfd watch{fake->stdout_fd_, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(left.count()));
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh.
    if (ready <= 0) continue;
    char buffer[1024];
    const ssize_t got = read(fake->stdout_fd_, buffer, sizeof buffer);
    if (got <= 0) return OptimizerError::failed("fake chat endpoint ended before announcing itself");
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  try {
    // Malformed JSON, a missing "url" and one that is not a string all throw, and end in the same
    // error.
    fake->url_ = Json::parse(pending.substr(0, pending.find('\n'))).at("url").get<std::string>();
  } catch (const std::exception& error) {
    return OptimizerError::failed(std::string("fake chat endpoint announcement: ") + error.what());
  }
  return fake;
}

FakeChatEndpoint::~FakeChatEndpoint() { stop(); }

void FakeChatEndpoint::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

Result<Json> FakeChatEndpoint::control(std::string_view method, std::string_view path,
                                       const Json& body) {
  http::HttpRequest request;
  request.method = std::string(method);
  request.url = url_ + "/__control" + std::string(path);
  request.timeout = std::chrono::seconds(10);
  // A null body sends a request with neither body nor content type, as requests() does.
  if (!body.is_null()) {
    request.body = json::write_compact(body);
    request.headers["content-type"] = "application/json";
  }
  const http::TransportResult sent = transport_.send(request);
  if (const auto* failure = std::get_if<http::TransportError>(&sent)) {
    return OptimizerError::http(failure->message);
  }
  const auto& response = std::get<http::HttpResponse>(sent);
  if (response.status_code != 200) {
    return OptimizerError::http("control call failed: " + response.body, response.status_code);
  }
  try {
    return Json::parse(response.body);
  } catch (const std::exception& error) {
    return OptimizerError::json(error.what());
  }
}

Status FakeChatEndpoint::script(Json steps, bool replace) {
  QUARN_TRY(Json ignored, control("POST", "/script", Json{{"steps", std::move(steps)}, {"replace", replace}}));
  (void)ignored;
  return {};
}

Result<std::vector<Json>> FakeChatEndpoint::requests() {
  QUARN_TRY(Json listed, control("GET", "/requests", nullptr));
  std::vector<Json> seen;
  for (const Json& request : listed) seen.push_back(request);
  return seen;
}

}  // namespace quarn_optimizer_platform::testing
