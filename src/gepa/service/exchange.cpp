/*
 * Takes one HTTP request from raw bytes to its answer. RequestHeadReader gathers the fed bytes
 * into a request line and headers, and ends with a whole head, an answer to send, or an error that
 * only closes the connection. The caller then runs refuse_request and request_body_length on that
 * head before answer_request_on, which repeats neither check: it reads the body, routes the
 * request and writes the response, or passes the connection to the WebSocket code. After an
 * ordinary answer, a FreeMemoryHandBack in the runtime, guarded by a mutex, may return freed
 * memory to the system.
 */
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
using quarn_optimizer_platform::error::IoSource;

namespace {

// The first two labels are also part of the 414 and 431 messages that feed() sends, so a change to
// them is visible to clients.
constexpr std::string_view kRequestLabel = "gepa service request";
constexpr std::string_view kHeadersLabel = "gepa service headers";
constexpr std::string_view kBodyLabel = "gepa service body";

// A fixed ASCII set, unlike std::isspace, which depends on the locale and is undefined for a
// negative char such as a UTF-8 byte.
bool is_blank(char letter) {
  return letter == ' ' || letter == '\t' || letter == '\r' || letter == '\n' || letter == '\v' ||
         letter == '\f';
}

// The pieces are views into `line`, so they must not outlive it; take_line copies the two it
// keeps. Runs of blanks count as one separator and give no empty pieces.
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

// Strips every trailing CR and LF, so "\r\n" and a bare "\n" both become the empty line that ends
// the headers.
std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// Reads the body of `length` bytes (already checked against its limit)
// straight into its place; `out_of_room` tells a read that `body_room`
// ended from one the client ended.
Status read_request_body(Connection& connection, const HttpLimits& limits, std::uint64_t length,
                         HttpRequest& request, const Connection::Growth& body_room,
                         bool& out_of_room) {
  if (length == 0) return {};
  // Fixed once for the whole body, so a client that sends a little at a time does not push it
  // back.
  const auto body_deadline = Connection::Clock::now() + limits.body_timeout;
  Connection::Growth grow;
  if (body_room) {
    // Records the refusal while passing it on. Without a `body_room`, `grow` stays empty and
    // `out_of_room` keeps the caller's false.
    grow = [&](std::size_t bytes) {
      out_of_room = !body_room(bytes);
      return !out_of_room;
    };
  }
  return connection.read_exact(static_cast<std::size_t>(length), body_deadline, kBodyLabel,
                               request.body, limits.body_read_timeout, grow);
}

}  // namespace

// No Content-Length means a length of 0. Each failure sets `limit_answer` as well as returning an
// error, so the caller has both a response for the client and a reason for itself.
Result<std::uint64_t> request_body_length(const HttpRequest& head, const HttpLimits& limits,
                                          std::optional<HttpResponse>& limit_answer) {
  std::uint64_t length = 0;
  if (const auto announced = head.header("content-length")) {
    // A length that is not one would leave the body's bytes unread and the
    // request routed without them: refused, never taken as no body.
    const auto parsed = parse_decimal_length(*announced);
    if (!parsed) {
      std::string message =
          fmt::format("Content-Length {} is not a decimal length", quoted_text(*announced));
      limit_answer = error_response(400, "invalid_request", message);
      return OptimizerError::config(std::move(message));
    }
    length = *parsed;
  }
  const bool takes_body = head.method == "POST";
  const std::size_t limit = takes_body ? limits.max_body_bytes : limits.max_bodiless_body_bytes;
  // A length equal to the limit passes. Methods other than POST, PUT included, fall under the
  // bodiless limit.
  if (length > limit) {
    limit_answer = error_response(
        413, "request_too_large",
        takes_body ? fmt::format("request body of {} bytes exceeds the limit of {} bytes", length,
                                 limit)
                   : fmt::format("request body of {} bytes exceeds the limit of {} bytes for {}",
                                 length, limit, quoted_text(head.method)));
    return OptimizerError::config("request body too large");
  }
  return length;
}

// Sets both answer_ and error_, whereas malformed() sets error_ alone and so leaves nothing to
// send. The answer is built first because the message is then moved into the error.
RequestHeadReader::State RequestHeadReader::refuse(std::uint16_t status, std::string message,
                                                   std::string_view code) {
  answer_ = error_response(status, code, message);
  error_ = OptimizerError::config(std::move(message));
  return state_ = State::Refused;
}

RequestHeadReader::State RequestHeadReader::malformed(OptimizerError error) {
  error_ = std::move(error);
  return state_ = State::Malformed;
}

// Handles one line, with or without its line end, and moves the state on. The first line is the
// request line and each later one a header, so have_request_line_ decides how the bytes are read.
RequestHeadReader::State RequestHeadReader::take_line(std::string_view line) {
  if (!have_request_line_) {
    if (!text::is_valid_utf8(line)) {
      return malformed(
          OptimizerError::io(kRequestLabel, IoSource::other("stream did not contain valid UTF-8")));
    }
    const std::vector<std::string_view> words = split_blanks(line);
    // "GET /health HTTP/1.1" gives the method "GET" and the target "/health"; words after the
    // second are ignored. An empty first line has no words and is malformed.
    if (words.size() < 2) return malformed(OptimizerError::config("malformed HTTP request line"));
    request_.method = std::string(words[0]);
    request_.target = std::string(words[1]);
    have_request_line_ = true;
    return state_;
  }
  const std::string_view header = strip_line_end(line);
  if (header.empty()) return state_ = State::Complete;
  // Counted before the line is looked at, so lines without a colon use up the limit too; the
  // closing empty line does not. With a limit of 100, the 101st header line is refused.
  if (++header_lines_ > limits_.max_header_lines) {
    return refuse(431,
                  fmt::format("request has more than {} header lines", limits_.max_header_lines));
  }
  if (!text::is_valid_utf8(header)) {
    return malformed(
        OptimizerError::io(kHeadersLabel, IoSource::other("stream did not contain valid UTF-8")));
  }
  const std::size_t colon = header.find(':');
  // A line without a colon is skipped, not refused.
  if (colon == std::string_view::npos) return state_;
  std::string name = text::ascii_lowercase(text::trim_whitespace(header.substr(0, colon)));
  std::string value(text::trim_whitespace(header.substr(colon + 1)));
  // The body's end is known only from one Content-Length: two of them (or a
  // transfer coding, which this server does not read) would let the client
  // and the service disagree on where the request ends.
  if (name == "content-length" && request_.headers.count(name) > 0) {
    return refuse(400, "request has more than one Content-Length header", "invalid_request");
  }
  if (name == "transfer-encoding") {
    return refuse(501,
                  fmt::format("Transfer-Encoding {} is not supported; send a Content-Length",
                              quoted_text(value)),
                  "not_implemented");
  }
  // Names are stored in lower case, which is why lookups such as header("content-length") use that
  // form. For a repeated header the last value wins; Content-Length never gets here twice.
  request_.headers.insert_or_assign(std::move(name), std::move(value));
  return state_;
}

// The buffer is not trimmed while the head is read, so offsets into it are also counts of head
// bytes. One call may take several lines, and it stops at the first state other than NeedMore,
// leaving what follows for take_rest().
RequestHeadReader::State RequestHeadReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  while (state_ == State::NeedMore) {
    const std::string_view label = have_request_line_ ? kHeadersLabel : kRequestLabel;
    const std::uint16_t status = have_request_line_ ? 431 : 414;
    // Resumes where the last search ended. If "Hos" came first and "t: a\n" next, scanned_ is 3
    // and the search starts at the "t", so a line arriving in small pieces is not searched again
    // from its start.
    const std::size_t line_feed = buffer_.find('\n', offset_ + scanned_);
    const std::size_t pending = buffer_.size() - offset_;
    if (line_feed == std::string::npos) {
      // An unfinished line can only grow, so it is refused now instead of being buffered until its
      // line feed comes.
      if (pending > limits_.max_line_bytes) {
        return refuse(status, fmt::format("{} exceeds {} bytes", label, limits_.max_line_bytes));
      }
      if (buffer_.size() > limits_.max_head_bytes) {
        return refuse(431, fmt::format("request head exceeds {} bytes", limits_.max_head_bytes));
      }
      scanned_ = pending;
      break;
    }
    const std::size_t length = line_feed + 1 - offset_;
    if (length > limits_.max_line_bytes) {
      return refuse(status, fmt::format("{} exceeds {} bytes", label, limits_.max_line_bytes));
    }
    // Measured to the end of this line, not by the buffer's size: body bytes that arrived together
    // with the head must not count against its limit.
    if (line_feed + 1 > limits_.max_head_bytes) {
      return refuse(431, fmt::format("request head exceeds {} bytes", limits_.max_head_bytes));
    }
    const std::string line = buffer_.substr(offset_, length);
    // Moved past the line before it is parsed, so on Complete offset_ already stands at the first
    // body byte.
    offset_ += length;
    scanned_ = 0;
    take_line(line);
  }
  return state_;
}

// A head cut off before its empty line is still accepted here: "GET /health" with no line feed
// becomes a complete request without headers. A stream that ended with no bytes is malformed.
RequestHeadReader::State RequestHeadReader::finish() {
  if (state_ != State::NeedMore) return state_;
  const std::size_t pending = buffer_.size() - offset_;
  if (pending > 0) {
    const std::string line = buffer_.substr(offset_);
    offset_ = buffer_.size();
    take_line(line);
    if (state_ != State::NeedMore) return state_;
  } else if (!have_request_line_) {
    return malformed(OptimizerError::config("malformed HTTP request line"));
  }
  if (!have_request_line_) {
    return malformed(OptimizerError::config("malformed HTTP request line"));
  }
  return state_ = State::Complete;
}

// Resets offset_, so head_bytes() must be read before this call; afterwards it returns 0.
std::string RequestHeadReader::take_rest() {
  std::string rest = buffer_.substr(offset_);
  buffer_.clear();
  offset_ = 0;
  return rest;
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
  // "[::1]:8080" gives "::1" and "localhost:8080" gives "localhost". An unclosed bracket returns
  // the whole text, which then matches no loopback name.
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

// CRYPTO_memcmp takes a time that does not depend on where the bytes differ, so the delay does not
// show how much of a guess was right. It reads the same count from both sides, hence the size
// check first.
bool token_matches(std::string_view sent, std::string_view expected) {
  if (sent.size() != expected.size()) return false;
  return CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

}  // namespace

// The checks run in the order Host, Origin, token, and the first that fails answers. GET /health
// skips only the token, so a wrong Host or Origin is refused there too.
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
    // Only the liveness read goes without the token: a POST to the same
    // path would have a thread wait for its body.
    const bool health = request.method == "GET" && segments.size() == 1 && segments[0] == "health";
    if (!health) {
      const std::string_view sent = request.header("authorization").value_or("");
      constexpr std::string_view kScheme = "bearer ";
      // The scheme matches in any case, but the token after it must match exactly once the blanks
      // around it are trimmed.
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

namespace {

// Routes a request whose head was accepted, or hands it to the WebSocket
// stream.
Status route_and_answer(Connection& connection, GepaServiceRuntime& runtime,
                        HttpRequest request) {
  std::string run_id;
  if (is_websocket_route(request, run_id)) {
    return handle_websocket_connection(connection, runtime, request, run_id);
  }
  // The response is a temporary that is destroyed when this statement ends, so its memory is
  // already free when after_answer() runs. Kept in a local variable, it would miss the hand-back.
  Status written = write_response(connection, route_request(runtime, std::move(request)));
  if (runtime.memory_hand_back) runtime.memory_hand_back->after_answer();
  return written;
}

}  // namespace

// Only a reference to the clock is kept, so the clock must outlive this object.
FreeMemoryHandBack::FreeMemoryHandBack(std::chrono::nanoseconds interval,
                                       std::function<void()> hand_back,
                                       const quarn_optimizer_platform::system::Clock& clock)
    : interval_(interval), hand_back_(std::move(hand_back)), clock_(clock) {}

bool FreeMemoryHandBack::after_answer() {
  {
    const std::lock_guard guard(mutex_);
    const auto now = clock_.steady_now();
    // With an interval of 10 s and answers at 0, 4 and 10 s, the first and third hand back and the
    // second returns false.
    if (handed_back_at_ && now - *handed_back_at_ < interval_) return false;
    handed_back_at_ = now;
  }
  // Outside the lock: another answer meanwhile finds the time taken.
  hand_back_();
  return true;
}

Status answer_request_on(Connection& connection, HttpRequest head, std::uint64_t body_length,
                         GepaServiceRuntime runtime, const BodyRoomDoor& body_room) {
  QUARN_CHECK(connection.set_send_timeout(runtime.limits.send_timeout));
  bool out_of_room = false;
  Status body = read_request_body(connection, runtime.limits, body_length, head, body_room.grow,
                                  out_of_room);
  // Comes before the check of `body`, which could end the exchange without the client getting its
  // 503.
  if (out_of_room) {
    // The bodies in flight hold the service's room: its part of it goes
    // back at once, then the client is told so, and what it still sends is
    // drained so that the answer is read.
    std::string().swap(head.body);
    if (body_room.give_back) body_room.give_back();
    std::string message = "the service is at its cap of body bytes in flight; try again later";
    QUARN_CHECK(write_response(connection, service_busy_response(message)));
    connection.drain_after_answer(runtime.limits.drain_timeout, runtime.limits.max_drain_bytes);
    return {};
  }
  QUARN_CHECK(body);
  return route_and_answer(connection, runtime, std::move(head));
}

}  // namespace quarn_gepa::service
