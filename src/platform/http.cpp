/*
 * Talks JSON over HTTP to a task container. Address, headers, token variable and time-out are
 * checked once while a client is built; after that each operation goes through get or post into
 * send, which assembles the headers, repeats failed transfers and passes the answer to
 * json_from_status_body. Typed operations then read that JSON into a contract type, and some
 * validate it before returning it. The client's methods are const, and cancelled_by hands out a
 * copy that shares the transport. The URL check at the end stands apart from the client.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::http {
namespace {

using quarn_optimizer_platform::text::is_blank;

}  // namespace

// ---- Container client: module functions ----

Result<HeaderMap> parse_headers(const std::map<std::string, std::string>& configured) {
  HeaderMap parsed;
  for (const auto& [name, value] : configured) {
    if (!is_valid_header_name(name)) {
      return OptimizerError::config(
          fmt::format("container.headers contains invalid header name {}: {}",
                      text::quoted_literal(name), "invalid HTTP header name"));
    }
    if (!is_valid_header_value(value)) {
      return OptimizerError::config(
          fmt::format("container.headers contains invalid value for header {}: {}",
                      text::quoted_literal(name), "failed to parse header value"));
    }
    // Lower-case keys let later lookups such as count("authorization") work whatever case was
    // configured. Names that differ only in case share one entry and the later in map order wins:
    // of "X-Id" and "x-id", the value of "x-id" stays, because capitals sort first.
    parsed[text::ascii_lowercase(name)] = value;
  }
  return parsed;
}

Result<HeaderMap> apply_bearer_env(HeaderMap headers, const std::optional<std::string>& bearer_env,
                                   const system::Environment& environment) {
  if (!bearer_env || is_blank(*bearer_env)) return headers;
  // A configured authorization header wins, and the environment is then not read. The lookup
  // relies on the lower-case keys made by parse_headers.
  if (headers.count("authorization") != 0) return headers;
  const std::string name(text::trim_whitespace(*bearer_env));
  const std::optional<std::string> value = environment.get(name);
  // Unset, not UTF-8 and blank are reported alike, naming the variable but not its content.
  if (!value || !text::is_valid_utf8(*value) || is_blank(*value)) {
    return OptimizerError::config(
        fmt::format("container.auth_bearer_env references missing environment variable {}",
                    text::quoted_literal(name)));
  }
  std::string header = fmt::format("Bearer {}", text::trim_whitespace(*value));
  // Trimming removes whitespace only at the ends, so a character inside the token can still make
  // the value invalid as a header.
  if (!is_valid_header_value(header)) {
    // The token itself stays out of the message.
    return OptimizerError::config(
        fmt::format("container.auth_bearer_env {} produced invalid bearer header: {}",
                    text::quoted_literal(name), "failed to parse header value"));
  }
  headers["authorization"] = std::move(header);
  return headers;
}

Result<double> container_http_timeout_seconds(double seconds) {
  // NaN needs the isfinite test: it compares false with everything, so `seconds <= 0.0` alone
  // would let it pass.
  if (!std::isfinite(seconds) || seconds <= 0.0) {
    return OptimizerError::config("container HTTP timeout must be a finite positive number");
  }
  return seconds;
}

Result<Json> json_from_status_body(std::string_view path, std::uint16_t status,
                                   std::string_view body) {
  if (status < 200 || status > 299) {
    return OptimizerError::container_http_status(std::string(path), status,
                                                 std::string(text::take_chars(body, kErrorBodyChars)));
  }
  // A 204 with no body thus gives {} instead of a parse error, which matters for operations whose
  // answer carries nothing.
  if (is_blank(body)) return Json::object();
  // The one reader of every JSON text, so an answer reads and hashes the same
  // as the same bytes from a file; its depth limit guards the stack.
  return json_reader::parse_json(body);
}

// ---- Container client ----

Result<ContainerClient> ContainerClient::with_headers_bearer_env_and_timeout(
    std::string_view base_url, std::map<std::string, std::string> headers,
    std::optional<std::string> bearer_env, std::optional<double> timeout_seconds,
    ContainerClientServices services) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (base_url.empty()) return OptimizerError::config("container url is required");

  QUARN_TRY(const double seconds,
            container_http_timeout_seconds(timeout_seconds.value_or(kDefaultContainerTimeoutSeconds)));
  // Time-outs beyond what a nanosecond count holds (about 292 years) are capped there.
  const double nanos = seconds * 1e9;
  const auto max_nanos = std::chrono::nanoseconds::max().count();
  // The comparison is made in double before the cast, since converting a double outside the int64
  // range is undefined. Rounding up keeps a tiny time-out above zero: 1e-10 seconds is 0.1 ns and
  // becomes 1 ns.
  const auto timeout = std::chrono::nanoseconds(
      nanos >= static_cast<double>(max_nanos) ? max_nanos
                                              : static_cast<std::int64_t>(std::ceil(nanos)));

  if (!services.transport) {
    auto transport = new_curl_transport();
    if (!transport.ok()) return transport.error();
    services.transport = std::move(transport).value();
  }
  const system::Environment& environment =
      services.environment != nullptr ? *services.environment : system::real_environment();

  QUARN_TRY(HeaderMap parsed, parse_headers(headers));
  // A trial run whose headers are dropped: a missing or malformed token fails the construction
  // rather than the first request. Only the variable's name is kept; headers() reads the token
  // again.
  if (parsed.count("authorization") == 0) {
    QUARN_CHECK(apply_bearer_env(parsed, bearer_env, environment));
  }

  ContainerClient client;
  client.base_url_ = std::string(base_url);
  client.configured_headers_ = std::move(parsed);
  if (bearer_env && !is_blank(*bearer_env)) {
    client.bearer_env_ = std::string(text::trim_whitespace(*bearer_env));
  }
  client.timeout_ = timeout;
  client.transport_ = std::move(services.transport);
  // Only the address is stored, here and for the clock, so objects passed in through services must
  // outlive this client and its copies.
  client.environment_ = &environment;
  client.clock_ = services.clock != nullptr ? services.clock : &system::real_clock();
  return client;
}

Result<ContainerClient> ContainerClient::for_url(std::string_view base_url,
                                                 ContainerClientServices services) {
  return with_headers_bearer_env_and_timeout(base_url, {}, std::nullopt, std::nullopt,
                                             std::move(services));
}

Result<HeaderMap> ContainerClient::headers() const {
  // Works on a copy of the configured headers, so a changed token takes effect with the next
  // request, and a variable that has since disappeared makes that request fail before anything is
  // sent.
  return apply_bearer_env(configured_headers_, bearer_env_, *environment_);
}

// Builds the request once and sends the same one on each attempt, so a token changed during the
// pauses is not picked up until the next call.
Result<Json> ContainerClient::send(std::string_view method, std::string_view path,
                                   const std::optional<Json>& body) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  request.timeout = timeout_;
  request.max_body_bytes = kContainerAnswerBodyLimitBytes;
  request.cancel = cancel_;
  QUARN_TRY(request.headers, headers());
  if (body) {
    request.body = json::write_compact(*body);
    // try_emplace leaves a configured content-type in place; JSON is only the default.
    request.headers.try_emplace("content-type", "application/json");
  }
  std::chrono::nanoseconds pause = kFirstRetryPause;
  // A response handed back by the transport ends the loop whatever its status, so a 500 is not
  // tried again; only a TransportError can lead to another attempt. This holds for POST as well,
  // so a container may receive the same request more than once.
  for (int attempt = 1;; ++attempt) {
    TransportResult result = transport_->send(request);
    if (const auto* response = std::get_if<HttpResponse>(&result)) {
      return json_from_status_body(path, response->status_code, response->body);
    }
    auto& failure = std::get<TransportError>(result);
    // The last failure returns without a pause. With four attempts the pauses are 250, 500 and
    // 1000 ms; the 2000 ms cap would first shorten a fifth pause, from 4000 ms.
    if (!failure.retryable() || attempt >= kContainerAttempts || cancelled()) {
      return OptimizerError::http(std::move(failure.message), failure.status_code);
    }
    clock_->sleep_for(pause);
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kMaxRetryPause);
  }
}

ContainerClient ContainerClient::cancelled_by(
    std::shared_ptr<const std::atomic<bool>> cancel) const {
  ContainerClient client = *this;
  // Replaces a flag the copy may have inherited; the client it was made from keeps its own.
  client.cancel_ = std::move(cancel);
  return client;
}

Result<Json> ContainerClient::get(std::string_view path) const {
  return send("GET", path, std::nullopt);
}

Result<Json> ContainerClient::post(std::string_view path, const Json& body) const {
  return send("POST", path, body);
}

std::string ContainerClient::rollout_path(std::string_view rollout_id) {
  // An id such as "a/b" must not add a path level, because callers append "/state" or "/terminate"
  // to this result.
  return "/rollouts/" + encode_path_segment(rollout_id);
}

Result<Json> ContainerClient::task_info() const { return get("/task_info"); }

Result<Json> ContainerClient::rollout(const Json& request) const { return post("/rollout", request); }

Result<Json> ContainerClient::rollout_state(std::string_view rollout_id) const {
  return get(rollout_path(rollout_id) + "/state");
}

Result<Json> ContainerClient::rollout_record(std::string_view rollout_id) const {
  return get(rollout_path(rollout_id));
}

Result<Json> ContainerClient::rollout_terminate(std::string_view rollout_id,
                                                std::string_view reason) const {
  return post(rollout_path(rollout_id) + "/terminate",
              Json::object({{"reason", std::string(reason)}}));
}

Result<container_contract::ContainerMetadataResponse> ContainerClient::verify_gepa_contract()
    const {
  QUARN_TRY(const Json answer, get("/metadata"));
  QUARN_TRY(auto response, container_contract::read_container_metadata_response(answer));
  QUARN_CHECK(response.validate_gepa_contract());
  return response;
}

Result<prompt_program::PromptProgram> ContainerClient::program_typed() const {
  QUARN_TRY(const Json answer, get("/program"));
  return prompt_program::PromptProgram::from_value(answer);
}

Result<container_contract::TasksetResponse> ContainerClient::taskset_typed() const {
  QUARN_TRY(const Json answer, get("/taskset"));
  return container_contract::read_taskset_response(answer);
}

Result<container_contract::TasksetTasksResponse> ContainerClient::taskset_tasks_typed(
    const container_contract::TasksetTasksRequest& request) const {
  QUARN_TRY(const Json answer,
            post("/taskset/tasks", container_contract::write_taskset_tasks_request(request)));
  QUARN_TRY(auto response, container_contract::read_taskset_tasks_response(answer));
  // Checked against the request as well, since a well-formed answer may still not fit what was
  // asked for.
  QUARN_CHECK(response.validate_for_request(request));
  return response;
}

Result<container_contract::RolloutResponse> ContainerClient::rollout_typed(
    const Json& request) const {
  QUARN_TRY(const Json answer, post("/rollout", request));
  QUARN_TRY(auto response, container_contract::read_rollout_response(answer));
  // A missing id and a blank one are refused alike.
  if (is_blank(response.rollout_id.value_or(""))) {
    return OptimizerError::container("/rollout response must include rollout_id");
  }
  // Called only for its error; the reward itself is dropped here and callers read it from the
  // response.
  QUARN_CHECK(response.outcome_reward());
  return response;
}

namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  // `<=` lets the loop run once more after a final dot, so "127.0.0.1." yields an empty fifth part
  // and is refused. "127.1" passes each part check but ends with two parts.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto part = host.substr(start, end - start);
    // The length and digit tests come first so that std::stoi sees one to three digits and cannot
    // throw.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_https_or_loopback_url(std::string_view url) {
  const std::string lowered = text::ascii_lowercase(text::trim_whitespace(url));
  if (lowered.starts_with("https://")) return true;
  if (!lowered.starts_with("http://")) return false;
  std::string_view authority = std::string_view(lowered).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay, as is_loopback_host compares with "[::1]". An IPv6 host is cut at its
    // bracket because its own colons would mislead the port search below.
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}

}  // namespace quarn_optimizer_platform::http
