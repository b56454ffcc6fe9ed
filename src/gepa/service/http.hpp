#pragma once

// The service's HTTP/1.1 subset: one request per connection, read whole before
// it is routed, one response, then the connection is closed. This header holds
// what every handler shares: the parsed request, the response value, the JSON
// and error answers, the mapping of an OptimizerError to a status and code,
// the split of a request target and the strict reading of query parameters.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa::service {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;

// Header names are lower-cased (ASCII letters only) and trimmed, values
// trimmed; a later line with the same name replaces the earlier value.
using HttpHeaders = std::map<std::string, std::string, std::less<>>;
// Keys and values as sent (no percent-decoding); a later key replaces the
// earlier value.
using QueryMap = std::map<std::string, std::string, std::less<>>;

struct HttpRequest {
  std::string method;  // the request line's first word, case kept
  std::string target;  // the second word: path and query, as sent
  HttpHeaders headers;
  std::string body;  // exactly the announced Content-Length bytes, else empty

  // The header's value, when the request carries it (`name` in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  // A 503 of a cap says when to ask again ("Retry-After"); nothing else
  // carries a header beyond the fixed ones.
  std::optional<std::uint32_t> retry_after_seconds = std::nullopt;
};

// Limits on what a client may send before its request is routed. The sizes
// bound the memory one connection can pin (the body is checked against its
// limit before anything is allocated for it); the time-outs bound how long a
// client that sends slowly, or nothing, holds its connection thread.
struct HttpLimits {
  // One request line or header line, line end included. Every route's
  // target is far below this; larger lines are an attack or a broken client.
  std::size_t max_line_bytes = 8 * 1024;
  std::size_t max_header_lines = 100;
  // The whole head (request line and header lines). The head reader holds
  // every waiting connection's head in memory, so this bounds that memory
  // (512 waiting heads pin at most 32 MiB) far below the lines' own limits.
  std::size_t max_head_bytes = 64 * 1024;
  // The largest run submission, with a generous taskset inline, stays well
  // below 16 MiB.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Methods whose routes read no body (every one but POST): a few bytes of
  // stray JSON are tolerated and dropped, nothing that costs memory.
  std::size_t max_bodiless_body_bytes = 4 * 1024;
  // The whole head (request line and headers) must arrive within this time.
  std::chrono::milliseconds head_timeout{30'000};
  // The whole body must arrive within this time after the head.
  std::chrono::milliseconds body_timeout{120'000};
  // And no read of it may wait longer than this for the next bytes: a client
  // that trickles a byte now and then is cut well before the whole deadline.
  std::chrono::milliseconds body_read_timeout{30'000};
  // A client that stops reading its answer (or its WebSocket frames) is cut
  // after this long instead of holding the thread.
  std::chrono::milliseconds send_timeout{30'000};
  // After an answer that leaves request bytes unread (a limit, a refusal),
  // what the client still sends is read and dropped for at most this long
  // and this many bytes before the connection closes, so that the answer
  // is read and not overtaken by a reset.
  std::chrono::milliseconds drain_timeout{2'000};
  std::size_t max_drain_bytes = 4 * 1024 * 1024;
};

// ---- Responses ----

// "OK", "Created", ..., and "Internal Server Error" for a status not listed.
std::string_view reason_phrase(std::uint16_t status);

// The head written before every body: status line, Content-Type,
// Content-Length and "Connection: close" (and "Retry-After" when the
// response names one).
std::string response_head(const HttpResponse& response);

// Pretty JSON (two-space indentation, keys in byte order), "application/json".
HttpResponse json_response(std::uint16_t status, const Json& value);

// The service contract (GET /openapi.yaml), 200, "application/yaml".
HttpResponse text_response();

// The error envelope {"error": {"code", "detail", "message"}}; detail null
// when none is given.
Json error_envelope(std::string_view code, std::string_view message,
                    const std::optional<Json>& detail = std::nullopt);
HttpResponse error_response(std::uint16_t status, std::string_view code, std::string_view message,
                            const std::optional<Json>& detail = std::nullopt);

// How long a client refused at a cap of the service is asked to wait.
inline constexpr std::uint32_t kBusyRetryAfterSeconds = 1;

// 503 "service_busy" with the message and "Retry-After": a cap of the
// service is reached for now.
HttpResponse service_busy_response(std::string_view message);

// The answer to a handler's error, by kind: an idempotency conflict 409
// "idempotency_conflict"; configuration, container, JSON, TOML and HTTP
// errors 422 "invalid_config"; cancellation and state transitions 409
// "invalid_transition"; already running 409 "already_running" with the
// owner's peer record as detail; everything else 500 "internal".
HttpResponse optimizer_error_response(const OptimizerError& error);

// 404 "run_not_found" with "no Run with id " and the quoted run id.
HttpResponse run_not_found_response(std::string_view run_id);

// A double quote, the text with quotes, backslashes and control characters
// escaped, a double quote.
std::string quoted_text(std::string_view text);

// ---- Request targets ----

struct PathQuery {
  std::string path;
  QueryMap query;
};
// The path before the first "?" and the query after it, split at "&" (empty
// pieces skipped) and each piece at its first "=".
PathQuery split_path_query(std::string_view target);
// The path's segments: no empty ones, no percent-decoding.
std::vector<std::string> path_segments(std::string_view path);

// An optional "+" then one or more decimal digits and nothing else, without
// overflow (unsigned query parameters).
std::optional<std::uint64_t> parse_strict_unsigned(std::string_view value);

// One or more decimal digits and nothing else, without overflow: a
// Content-Length, which has no sign (a proxy in front may read "+8" as no
// length, or as another one, and the two would disagree on where the
// request ends).
std::optional<std::uint64_t> parse_decimal_length(std::string_view value);

// The parameter as an unsigned decimal (an optional "+", digits only), the
// default when absent; a Config error "{} must be a non-negative integer"
// otherwise.
Result<std::uint64_t> strict_query_u64(const QueryMap& query, std::string_view name,
                                       std::uint64_t default_value);

// Trim, ASCII lower case, "-" and "." to "_".
std::string normalize_key(std::string_view text);

}  // namespace quarn_gepa::service
