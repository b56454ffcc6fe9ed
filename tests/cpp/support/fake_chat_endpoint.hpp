#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/http.hpp"

namespace quarn_optimizer_platform::testing {

// tests/fakes/fake_chat_endpoint.py as a child process in its own process
// group; the destructor stops and reaps it.
class FakeChatEndpoint {
 public:
  // `extra_args` go to the fake as they are (such as "--script" FILE).
  static Result<std::unique_ptr<FakeChatEndpoint>> start(std::optional<std::string> api_key,
                                                         std::vector<std::string> extra_args = {});
  ~FakeChatEndpoint();
  FakeChatEndpoint(const FakeChatEndpoint&) = delete;
  FakeChatEndpoint& operator=(const FakeChatEndpoint&) = delete;

  const std::string& url() const { return url_; }
  Status script(Json steps, bool replace = true);
  Result<std::vector<Json>> requests();
  void stop();

 private:
  FakeChatEndpoint() = default;
  Result<Json> control(std::string_view method, std::string_view path, const Json& body);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
  http::CurlTransport transport_;
};

}  // namespace quarn_optimizer_platform::testing
