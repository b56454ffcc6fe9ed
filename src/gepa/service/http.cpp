/*
 * Turns plain values into the answers a route handler sends, and takes request targets and numeric
 * parameters apart before a handler uses them. JSON answers come together in layers:
 * error_envelope builds the body, error_response adds a status, json_response serialises it, and
 * response_head later derives the head from the finished HttpResponse. optimizer_error_response
 * sits on top and picks status and code from an error's kind. On the request side,
 * split_path_query fills the QueryMap that strict_query_u64 reads, and its path can go on to
 * path_segments. The functions share no mutable state, so they need no locking of their own.
 */
#include "gepa/service/http.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/endpoints.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::service {

namespace text = quarn_optimizer_platform::text;
using quarn_optimizer_platform::ErrorKind;

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  // The lookup is case-sensitive: with names stored in lower case, "Content-Length" finds nothing
  // while "content-length" does.
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  // The view points into the headers map, so it must not outlive the request or a change to that
  // entry.
  return std::string_view(found->second);
}

// A status without its own case still goes out with its number but with the default words, as in
// "HTTP/1.1 418 Internal Server Error", so a newly used status needs a case here.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    // 401, 403, 413, 414 and 431 only answer refusals of the hardened exchange.
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    // Only a connection cap of the host, answered before routing.
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Internal Server Error";
  }
}

std::string response_head(const HttpResponse& response) {
  // The optional line brings its own line end. With 1 second the head ends "Connection: close",
  // "Retry-After: 1", blank line; with an empty string the last line end of the format alone makes
  // the blank line that closes the head.
  const std::string retry_after =
      response.retry_after_seconds
          ? fmt::format("Retry-After: {}\r\n", *response.retry_after_seconds)
          : std::string();
  // Content-Length counts the body's bytes, not its characters, so the body must be final before
  // the head is built.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n",
      response.status, reason_phrase(response.status), response.content_type,
      response.body.size(), retry_after);
}

HttpResponse json_response(std::uint16_t status, const Json& value) {
  return HttpResponse{status, "application/json", quarn_optimizer_platform::json::write_pretty(value)};
}

HttpResponse text_response() {
  return HttpResponse{200, "application/yaml", std::string(openapi_document())};
}

// The detail key is present even without a detail, as null, because the ErrorEnvelope schema
// requires code, detail and message and allows no other key.
Json error_envelope(std::string_view code, std::string_view message,
                    const std::optional<Json>& detail) {
  return Json{{"error",
               Json{{"code", std::string(code)},
                    {"detail", detail ? *detail : Json(nullptr)},
                    {"message", std::string(message)}}}};
}

HttpResponse error_response(std::uint16_t status, std::string_view code, std::string_view message,
                            const std::optional<Json>& detail) {
  return json_response(status, error_envelope(code, message, detail));
}

HttpResponse service_busy_response(std::string_view message) {
  HttpResponse response = error_response(503, "service_busy", message);
  response.retry_after_seconds = kBusyRetryAfterSeconds;
  return response;
}

// Most answers show to_string(), the display form; the conflict branch works on the bare message
// because its prefix has to be the very first text.
HttpResponse optimizer_error_response(const OptimizerError& error) {
  switch (error.kind()) {
    case ErrorKind::Config: {
      // The conflict answer carries the configuration message itself, without
      // the display wording (and without any context added on the way up).
      const std::string_view message = error.message();
      constexpr std::string_view kConflict = "idempotency_conflict:";
      // This test has to come before the general 422 below: a message starting
      // "idempotency_conflict:" becomes a 409, and other configuration errors fall through.
      if (message.size() >= kConflict.size() && text::starts_with(message, kConflict)) {
        return error_response(409, "idempotency_conflict", message);
      }
      return error_response(422, "invalid_config", error.to_string());
    }
    case ErrorKind::Container:
    case ErrorKind::Json:
    case ErrorKind::TomlDecode:
    case ErrorKind::Http:
      return error_response(422, "invalid_config", error.to_string());
    case ErrorKind::Cancelled:
    case ErrorKind::StateTransition:
      return error_response(409, "invalid_transition", error.to_string());
    case ErrorKind::AlreadyRunning: {
      // get_if yields a pointer that may be null; the detail is then null and the status stays
      // 409.
      const auto* running = error.get_if<quarn_optimizer_platform::error::AlreadyRunningKind>();
      return error_response(409, "already_running", error.to_string(),
                            running ? running->peer : Json(nullptr));
    }
    case ErrorKind::DiskBudgetExceeded: {
      // The service's own runs root is full, not the request wrong: 507,
      // with the limit and the bytes for the client to show.
      const auto* full = error.get_if<quarn_optimizer_platform::error::DiskBudgetExceededKind>();
      // Starts as null so that an error without its disk record still gives a 507, with the same
      // envelope as one that has no detail.
      Json detail = nullptr;
      if (full != nullptr) {
        detail = Json{{"limit_bytes", full->limit_bytes},
                      {"limit_kind", full->limit_kind},
                      {"runs_root", full->path},
                      {"used_bytes", full->used_bytes}};
      }
      return error_response(507, "insufficient_storage", error.to_string(), detail);
    }
    // An error kind added later without a case lands here and is answered as 500.
    default:
      return error_response(500, "internal", error.to_string());
  }
}

std::string quoted_text(std::string_view value) { return text::quoted_literal(value); }

HttpResponse run_not_found_response(std::string_view run_id) {
  return error_response(404, "run_not_found", "no Run with id " + quoted_text(run_id));
}

// For example "/runs?limit=5&limit=7&flag&a=b=c" gives path "/runs" and limit "7", flag "" and a
// "b=c".
PathQuery split_path_query(std::string_view target) {
  PathQuery out;
  const std::size_t mark = target.find('?');
  // Without a "?" mark is npos, and substr(0, npos) takes the whole target as the path.
  out.path = std::string(target.substr(0, mark));
  if (mark == std::string_view::npos) return out;
  std::string_view rest = target.substr(mark + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // Skips the empty pieces left by "?", "&&" or a trailing "&"; a piece such as "=x" is not
    // empty and is stored under an empty key.
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      std::string key(piece.substr(0, equals));
      std::string value = equals == std::string_view::npos ? std::string()
                                                           : std::string(piece.substr(equals + 1));
      out.query.insert_or_assign(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // start may equal the size after a trailing slash; find then returns npos and the loop ends.
  // "/runs//r1/" gives "runs" and "r1", so repeated and trailing slashes make no difference to the
  // result.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::optional<std::uint64_t> parse_strict_unsigned(std::string_view value) {
  // Only one sign is dropped: "+8" is 8, "++8" fails at the second sign, and "+" alone becomes
  // empty and is refused.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  return parse_decimal_length(value);
}

std::optional<std::uint64_t> parse_decimal_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // from_chars stops quietly at the first other character, so the digits are checked first;
  // leading zeros pass, and "007" is 7.
  for (const char digit : value) {
    if (digit < '0' || digit > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Overflow shows up here: 18446744073709551615 is accepted, and one more is out of range and
  // gives no value.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

Result<std::uint64_t> strict_query_u64(const QueryMap& query, std::string_view name,
                                       std::uint64_t default_value) {
  const auto found = query.find(name);
  if (found == query.end()) return default_value;
  // The default serves only an absent parameter. One sent without a value, as "limit" or "limit=",
  // is stored as an empty string and is refused.
  if (const auto number = parse_strict_unsigned(found->second)) return *number;
  return OptimizerError::config(fmt::format("{} must be a non-negative integer", name));
}

// For example " Max-Tokens.v1 " becomes "max_tokens_v1", so spellings that differ only in case,
// dash, dot or outer blanks compare equal.
std::string normalize_key(std::string_view value) {
  std::string out = text::ascii_lowercase(text::trim_whitespace(value));
  for (char& letter : out) {
    if (letter == '-' || letter == '.') letter = '_';
  }
  return out;
}

}  // namespace quarn_gepa::service
