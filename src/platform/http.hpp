#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/container_contract.hpp"
#include "platform/base/error.hpp"
#include "platform/base/http.hpp"
#include "platform/base/json.hpp"
#include "platform/prompt_program.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::http {


// ---- Task-container client ----

inline constexpr double kDefaultContainerTimeoutSeconds = 120.0;
inline constexpr int kContainerAttempts = 4;
inline constexpr std::chrono::milliseconds kFirstRetryPause{250};
inline constexpr std::chrono::milliseconds kMaxRetryPause{2000};
inline constexpr std::size_t kErrorBodyChars = 1000;
// The longest answer body read from a task container (64 MiB). A rollout
// answer carries a trace and its messages, which stay well below this; a
// broken or hostile container streaming without end must not fill memory
// before the time-out, so the transfer stops here and fails naming the
// limit and the address.
inline constexpr std::uint64_t kContainerAnswerBodyLimitBytes = 64ull * 1024 * 1024;

// The operating-system doors a client uses. Null members take the real ones.
struct ContainerClientServices {
  std::shared_ptr<const HttpTransport> transport;  // null: a CurlTransport of its own
  const system::Environment* environment = nullptr;
  const system::Clock* clock = nullptr;  // paces the pauses between attempts
};

// Whether an endpoint may be sent a credential: an "https" address, or an
// "http" one whose host is loopback (127.0.0.0/8, ::1, localhost) and that
// carries no user information, which could hide the real host.
bool is_https_or_loopback_url(std::string_view url);

// Parses configured headers: names checked and lower-cased, values checked.
Result<HeaderMap> parse_headers(const std::map<std::string, std::string>& configured);

// Adds "authorization: Bearer <token>" from the named variable unless the
// headers already hold an authorization header or no name is given.
Result<HeaderMap> apply_bearer_env(HeaderMap headers, const std::optional<std::string>& bearer_env,
                                   const system::Environment& environment);

// Checks a time-out in seconds: finite and above zero.
Result<double> container_http_timeout_seconds(double seconds);

// Status and body of an answer to JSON: 2xx bodies parse (blank = {}), any
// other status is a ContainerHttpStatus error with the body cut to 1000 characters.
Result<Json> json_from_status_body(std::string_view path, std::uint16_t status,
                                   std::string_view body);

// The HTTP client of one task container. Immutable after construction and
// safe to use from several threads at once.
class ContainerClient {
 public:
  static Result<ContainerClient> with_headers_bearer_env_and_timeout(
      std::string_view base_url, std::map<std::string, std::string> headers,
      std::optional<std::string> bearer_env, std::optional<double> timeout_seconds,
      ContainerClientServices services = {});

  // No headers, no bearer variable, the default time-out.
  static Result<ContainerClient> for_url(std::string_view base_url,
                                         ContainerClientServices services = {});

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& bearer_env() const { return bearer_env_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

  // The same client, each of whose requests is cut once `cancel` is set
  // (and none is made or tried again after it): for sends whose answer the
  // run may stop waiting for.
  ContainerClient cancelled_by(std::shared_ptr<const std::atomic<bool>> cancel) const;
  bool cancelled() const { return cancel_ && cancel_->load(); }

  // Request primitives. `path` is appended to the base address as given.
  Result<Json> get(std::string_view path) const;
  Result<Json> post(std::string_view path, const Json& body) const;
  // The headers of one request: configured headers plus the bearer token read now.
  Result<HeaderMap> headers() const;

  // Untyped contract operations.
  Result<Json> task_info() const;
  Result<Json> rollout(const Json& request) const;
  Result<Json> rollout_state(std::string_view rollout_id) const;
  Result<Json> rollout_record(std::string_view rollout_id) const;
  Result<Json> rollout_terminate(std::string_view rollout_id, std::string_view reason) const;

  // Typed contract operations.
  Result<container_contract::ContainerMetadataResponse> verify_gepa_contract() const;
  Result<container_contract::TasksetResponse> taskset_typed() const;
  Result<container_contract::TasksetTasksResponse> taskset_tasks_typed(
      const container_contract::TasksetTasksRequest& request) const;
  Result<container_contract::RolloutResponse> rollout_typed(const Json& request) const;
  // The answer of "/program" goes to the program's reader as it is; checking
  // the program for a run is the caller's (`validate_for_gepa`).
  Result<prompt_program::PromptProgram> program_typed() const;

  // "/rollouts/{id}" with the id encoded as one path segment.
  static std::string rollout_path(std::string_view rollout_id);

 private:
  ContainerClient() = default;
  Result<Json> send(std::string_view method, std::string_view path,
                    const std::optional<Json>& body) const;

  std::string base_url_;
  HeaderMap configured_headers_;
  std::optional<std::string> bearer_env_;
  std::chrono::nanoseconds timeout_{};
  std::shared_ptr<const HttpTransport> transport_;
  const system::Environment* environment_ = nullptr;
  const system::Clock* clock_ = nullptr;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

}  // namespace quarn_optimizer_platform::http
