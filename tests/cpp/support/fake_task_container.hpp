#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/http.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::testing {

struct FakeTaskContainerOptions {
  std::optional<std::string> scenario_path;
  std::optional<std::uint16_t> port;  // none: an ephemeral port
  // Bind the port but refuse connections until listen_now().
  bool defer_listen = false;
  std::vector<std::string> extra_args;
  std::chrono::milliseconds startup_timeout{15000};
};

// tests/fakes/fake_task_container.py run as a child process in its own
// process group. The destructor stops it; no wait is unbounded and the child
// is always reaped.
class FakeTaskContainer {
 public:
  static Result<std::unique_ptr<FakeTaskContainer>> start(FakeTaskContainerOptions options = {});
  ~FakeTaskContainer();
  FakeTaskContainer(const FakeTaskContainer&) = delete;
  FakeTaskContainer& operator=(const FakeTaskContainer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // In deferred mode: start listening and wait until the fake says it does.
  Status listen_now();

  // One control-route call; a status other than 200 is an error.
  Result<Json> control(std::string_view method, std::string_view path, const Json& body = nullptr);
  // Appends steps (one step or an array) to the script of a route key such as "GET /metadata".
  Status script(std::string_view route_key, Json steps, bool replace = false);
  Status set_state(const Json& partial_state);
  Result<std::vector<Json>> requests();
  Status clear_requests();
  Status reset();

  // SIGTERM to the group, then SIGKILL after a grace period; idempotent.
  void stop();

 private:
  FakeTaskContainer() = default;
  Result<Json> read_announcement(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
  std::string pending_output_;
  std::uint16_t port_ = 0;
  std::string url_;
  http::CurlTransport transport_;
};

// The path of the fake's script in the source tree.
std::string fake_task_container_script();

// Every rollout answer at a reward of 0.5 and declaring its stream, as the
// engine's child resource reference needs.
inline Status answer_rollouts_with_a_stream(FakeTaskContainer& fake) {
  return fake.set_state(Json{
      {"rollout",
       {{"default_reward", 0.5},
        {"rewards", Json::object()},
        {"keyword_rewards", Json::object()},
        {"extra_fields",
         {{"stream", {{"id", "stream-1"}, {"reward", {{"url", "http://127.0.0.1/r"}}}}}}}}}});
}

}  // namespace quarn_optimizer_platform::testing
