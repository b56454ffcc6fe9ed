#pragma once

// One connection's exchange: read the request within the limits, check that
// it may be served (origin, host, bearer token), route it or hand it to the
// WebSocket stream, write the one response.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gepa/service/connection.hpp"
#include "gepa/service/http.hpp"
#include "gepa/service/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/system.hpp"

namespace quarn_gepa::service {

// An incremental reader of a request head (the request line and the header
// lines up to the empty line) over bytes as they arrive, so that one loop
// can read the heads of many connections without a thread each. It holds at
// most the head's limit of bytes; what follows the head is kept for the body.
class RequestHeadReader {
 public:
  enum class State {
    NeedMore,   // the head is not whole yet
    Complete,   // request() holds the head
    Refused,    // past a limit: answer() says so
    Malformed,  // answered by closing the connection: error() says why
  };

  explicit RequestHeadReader(const HttpLimits& limits) : limits_(limits) {}

  // Takes the next bytes of the stream; once the state is not NeedMore,
  // further bytes are kept unread.
  State feed(std::string_view bytes);
  // The stream ended: what is buffered is the last line, and the end of the
  // stream ends the headers.
  State finish();

  State state() const { return state_; }
  HttpRequest& request() { return request_; }
  const std::optional<HttpResponse>& answer() const { return answer_; }
  const std::optional<OptimizerError>& error() const { return error_; }
  // Bytes of the fed stream that the head took; the rest is the body's.
  std::size_t head_bytes() const { return offset_; }
  // The bytes after the head.
  std::string take_rest();

 private:
  State take_line(std::string_view line);
  State refuse(std::uint16_t status, std::string message,
               std::string_view code = "request_too_large");
  State malformed(OptimizerError error);

  HttpLimits limits_;
  State state_ = State::NeedMore;
  std::string buffer_;
  std::size_t offset_ = 0;   // start of the line being read
  std::size_t scanned_ = 0;  // bytes after offset_ searched for a line feed
  bool have_request_line_ = false;
  std::size_t header_lines_ = 0;
  HttpRequest request_;
  std::optional<HttpResponse> answer_;
  std::optional<OptimizerError> error_;
};

// The announced body length of a whole head, or the 413 answer when it is
// over the limit of the request's method (the client's word is checked
// before a byte is allocated for it).
Result<std::uint64_t> request_body_length(const HttpRequest& head, const HttpLimits& limits,
                                          std::optional<HttpResponse>& limit_answer);

Status write_response(Connection& connection, const HttpResponse& response);

// The refusal of a request another web page, another host name or a client
// without the token sent; nothing when it may be served. /health needs no
// token; a request without Origin is not refused for that. Needs the head
// only, so it is checked before any body is read.
std::optional<HttpResponse> refuse_request(const GepaServiceRuntime& runtime,
                                           const HttpRequest& request);

// What a body being read holds of the room of all bodies in flight.
struct BodyRoomDoor {
  // Takes the bytes its buffer is about to hold beyond what it held; false
  // refuses them.
  Connection::Growth grow;
  // Gives back all it holds: called when the body is refused, before the
  // refusal is written and the rest of the body drained, so that the room
  // goes to the bodies that may still finish.
  std::function<void()> give_back;
};

// An answer is built whole in memory before it is sent (a long run's state
// document takes a hundred MB and more to build), and the allocator keeps what it
// freed for the thread that freed it: the connection threads would hold the
// peak of the largest answers lately built. After an answer, that memory is
// handed back to the system when it was last handed back `interval` ago or
// more (never yet included), so that a burst of answers costs one hand-back.
class FreeMemoryHandBack {
 public:
  FreeMemoryHandBack(std::chrono::nanoseconds interval, std::function<void()> hand_back,
                     const quarn_optimizer_platform::system::Clock& clock =
                         quarn_optimizer_platform::system::real_clock());
  // Called after each answer; whether this one handed back.
  bool after_answer();

 private:
  std::chrono::nanoseconds interval_;
  std::function<void()> hand_back_;
  const quarn_optimizer_platform::system::Clock& clock_;
  std::mutex mutex_;  // guards handed_back_at_
  std::optional<std::chrono::steady_clock::time_point> handed_back_at_;
};

// The rest of an exchange whose head was read and accepted elsewhere (the
// head reader), on a connection the caller keeps (and closes) itself: reads
// the body of `body_length` bytes into its place, then routes and answers,
// or hands the connection to the WebSocket stream. The body's bytes are
// taken from `body_room` as its buffer grows (what came, and room for the
// next receive); when it has none left the request is answered 503
// "service_busy" before the rest of the body is read.
Status answer_request_on(Connection& connection, HttpRequest head, std::uint64_t body_length,
                         GepaServiceRuntime runtime, const BodyRoomDoor& body_room = {});

}  // namespace quarn_gepa::service
