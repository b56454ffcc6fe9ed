#include "gepa/service/exchange.hpp"

#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/routes.hpp"
#include "gepa/service/websocket.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::service {

namespace text = quarn_optimizer_platform::text;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::error::IoSource;

namespace {

constexpr std::string_view kRequestLabel = "gepa service request";
constexpr std::string_view kHeadersLabel = "gepa service headers";
constexpr std::string_view kBodyLabel = "gepa service body";

bool is_blank(char letter) {
  return letter == ' ' || letter == '\t' || letter == '\r' || letter == '\n' || letter == '\v' ||
         letter == '\f';
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t index = 0;
  while (index < line.size()) {
    while (index < line.size() && is_blank(line[index])) ++index;
    const std::size_t start = index;
    while (index < line.size() && !is_blank(line[index])) ++index;
    if (index > start) pieces.push_back(line.substr(start, index - start));
  }
  return pieces;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// A line over its limit is answered; any other failure closes the connection.
Status limit_or_error(OptimizerError error, std::uint16_t status,
                      std::optional<HttpResponse>& limit_answer) {
  if (error.kind() == ErrorKind::Config) {
    limit_answer = error_response(status, "request_too_large", error.message());
  }
  return error;
}

}  // namespace

Result<HttpRequest> read_request(Connection& connection, const HttpLimits& limits,
                                 std::optional<HttpResponse>& limit_answer) {
  const auto head_deadline = Connection::Clock::now() + limits.head_timeout;
  HttpRequest request;

  auto request_line = connection.read_line(limits.max_line_bytes, head_deadline, kRequestLabel);
  if (!request_line.ok()) {
    QUARN_CHECK(limit_or_error(std::move(request_line).error(), 414, limit_answer));
  }
  const std::string line = request_line.value().value_or(std::string());
  if (!text::is_valid_utf8(line)) {
    return OptimizerError::io(kRequestLabel, IoSource::other("stream did not contain valid UTF-8"));
  }
  const std::vector<std::string_view> words = split_blanks(line);
  if (words.size() < 2) return OptimizerError::config("malformed HTTP request line");
  request.method = std::string(words[0]);
  request.target = std::string(words[1]);

  std::size_t header_lines = 0;
  while (true) {
    auto header_line = connection.read_line(limits.max_line_bytes, head_deadline, kHeadersLabel);
    if (!header_line.ok()) {
      QUARN_CHECK(limit_or_error(std::move(header_line).error(), 431, limit_answer));
    }
    if (!header_line.value()) break;
    const std::string_view header = strip_line_end(*header_line.value());
    if (header.empty()) break;
    if (++header_lines > limits.max_header_lines) {
      limit_answer = error_response(
          431, "request_too_large",
          fmt::format("request has more than {} header lines", limits.max_header_lines));
      return OptimizerError::config("too many header lines");
    }
    if (!text::is_valid_utf8(header)) {
      return OptimizerError::io(kHeadersLabel,
                                IoSource::other("stream did not contain valid UTF-8"));
    }
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = text::ascii_lowercase(text::trim_whitespace(header.substr(0, colon)));
    std::string value(text::trim_whitespace(header.substr(colon + 1)));
    request.headers.insert_or_assign(std::move(name), std::move(value));
  }

  std::uint64_t length = 0;
  if (const auto announced = request.header("content-length")) {
    length = parse_strict_unsigned(*announced).value_or(0);
  }
  if (length > 0) {
    // Checked before a byte is allocated: the length is the client's word.
    if (length > limits.max_body_bytes) {
      limit_answer = error_response(
          413, "request_too_large",
          fmt::format("request body of {} bytes exceeds the limit of {} bytes", length,
                      limits.max_body_bytes));
      return OptimizerError::config("request body too large");
    }
    const auto body_deadline = Connection::Clock::now() + limits.body_timeout;
    request.body.reserve(static_cast<std::size_t>(length));
    QUARN_CHECK(connection.read_exact(static_cast<std::size_t>(length), body_deadline, kBodyLabel,
                                      request.body));
  }
  return request;
}

Status write_response(Connection& connection, const HttpResponse& response) {
  constexpr std::string_view kLabel = "gepa service response";
  QUARN_CHECK(connection.write_all(response_head(response), kLabel));
  return connection.write_all(response.body, kLabel);
}

namespace {

bool is_loopback_host_name(std::string_view host) {
  const std::string lowered = text::ascii_lowercase(host);
  if (lowered == "localhost" || lowered == "::1") return true;
  // Any 127.x.y.z literal.
  if (!text::starts_with(lowered, "127.")) return false;
  int dots = 0;
  for (const char letter : lowered) {
    if (letter == '.') {
      ++dots;
    } else if (letter < '0' || letter > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The host of a Host header value or an origin's authority: "[v6]" with its
// brackets removed, otherwise the text before a port.
std::string_view authority_host(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return authority;
    return authority.substr(1, close - 1);
  }
  const std::size_t colon = authority.find(':');
  return authority.substr(0, colon);
}

bool same_text_ignoring_case(std::string_view left, std::string_view right) {
  return text::ascii_lowercase(left) == text::ascii_lowercase(right);
}

bool token_matches(std::string_view sent, std::string_view expected) {
  if (sent.size() != expected.size()) return false;
  return CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

}  // namespace

std::optional<HttpResponse> refuse_request(const GepaServiceRuntime& runtime,
                                           const HttpRequest& request) {
  const bool loopback = is_loopback_bind_addr(runtime.config.bind_addr);
  const auto host = request.header("host");
  // A page on another site that resolves its own name to 127.0.0.1 (DNS
  // rebinding) sends that name as Host.
  if (loopback && host && !is_loopback_host_name(authority_host(*host))) {
    return error_response(403, "forbidden",
                          fmt::format("Host {} is not served by this service", quoted_text(*host)));
  }
  if (const auto origin = request.header("origin")) {
    // A browser names the page's origin; only this service's own origin (the
    // one the client addressed, or its announced URL) may call it.
    bool own = same_text_ignoring_case(*origin, runtime.service_url);
    for (const std::string_view scheme : {"http://", "https://"}) {
      if (own || !host || !text::starts_with(text::ascii_lowercase(*origin), scheme)) continue;
      own = same_text_ignoring_case(origin->substr(scheme.size()), *host);
    }
    if (!own) {
      return error_response(
          403, "forbidden",
          fmt::format("Origin {} is not allowed to call this service", quoted_text(*origin)));
    }
  }
  if (runtime.config.auth_token) {
    const std::vector<std::string> segments = path_segments(split_path_query(request.target).path);
    const bool health = segments.size() == 1 && segments[0] == "health";
    if (!health) {
      const std::string_view sent = request.header("authorization").value_or("");
      constexpr std::string_view kScheme = "bearer ";
      const bool bearer = sent.size() > kScheme.size() &&
                          text::ascii_lowercase(sent.substr(0, kScheme.size())) == kScheme;
      if (!bearer || !token_matches(text::trim_whitespace(sent.substr(kScheme.size())),
                                    *runtime.config.auth_token)) {
        return error_response(401, "unauthorized", "a valid bearer token is required");
      }
    }
  }
  return std::nullopt;
}

Status handle_connection(Connection connection, GepaServiceRuntime runtime) {
  QUARN_CHECK(connection.set_send_timeout(runtime.limits.send_timeout));
  std::optional<HttpResponse> limit_answer;
  auto request = read_request(connection, runtime.limits, limit_answer);
  if (!request.ok()) {
    if (limit_answer) (void)write_response(connection, *limit_answer);
    return std::move(request).error();
  }
  if (auto refusal = refuse_request(runtime, request.value())) {
    return write_response(connection, *refusal);
  }
  std::string run_id;
  if (is_websocket_route(request.value(), run_id)) {
    return handle_websocket_connection(connection, runtime, request.value(), run_id);
  }
  return write_response(connection, route_request(runtime, std::move(request).value()));
}

}  // namespace quarn_gepa::service
