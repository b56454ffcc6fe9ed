#pragma once

// One accepted TCP connection: a bounded, buffered reader whose waits end at
// a deadline (so a client that trickles bytes cannot hold the thread past
// it), and whole writes under a send time-out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"

namespace quarn_gepa::service {

using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // What waiting for bytes ended with.
  enum class Wait { Data, End, TimedOut, Failed };

  explicit Connection(quarn_optimizer_platform::files::UniqueFd socket);
  // A connection whose first bytes were already read elsewhere (the head
  // reader hands over what followed the head).
  Connection(quarn_optimizer_platform::files::UniqueFd socket, std::string already_read);

  int fd() const { return socket_.get(); }

  // Bytes read but not yet consumed.
  std::size_t buffered() const { return buffer_.size() - consumed_; }
  // Those bytes, and dropping the first `count` of them.
  std::string_view unread() const {
    return std::string_view(buffer_).substr(consumed_);
  }
  void consume(std::size_t count);
  // Bytes the read buffer holds on to (for tests of what a body costs).
  std::size_t buffer_capacity() const { return buffer_.capacity(); }

  // Reads more bytes (at most one buffer of 8 KiB) into the buffer, waiting
  // until `deadline`. On Failed, `last_errno()` holds the cause.
  Wait fill(Clock::time_point deadline);

  // One line up to and including its line feed (or up to the end of the
  // stream), at most `max_bytes` long. Nothing when the stream ended before
  // any byte; a Config error "... exceeds {} bytes" past the limit; an io
  // error labelled `label` when the deadline passes or the read fails.
  Result<std::optional<std::string>> read_line(std::size_t max_bytes,
                                               Clock::time_point deadline,
                                               std::string_view label);

  // Called with the bytes the read is about to hold beyond what it held so
  // far (what came and room for the next receive, at most kBodyRoomStep
  // past what came), before it holds them; false refuses them and ends the
  // read.
  using Growth = std::function<bool(std::size_t)>;

  // Exactly `count` bytes appended to `out`. The count must already have
  // been checked against its limit by the caller. An io error labelled
  // `label` when the stream ends early, the deadline passes, no byte came
  // for `idle`, a read fails or `grow` refused the next bytes. Past one
  // buffer's worth the bytes are read straight into `out`, which grows with
  // the bytes that arrived (never with the count announced), so a body is
  // held once and costs what came.
  Status read_exact(std::size_t count, Clock::time_point deadline, std::string_view label,
                    std::string& out,
                    std::chrono::milliseconds idle = std::chrono::milliseconds::max(),
                    const Growth& grow = nullptr);

  // The whole text, or an io error labelled `label` (a blocked peer is cut
  // at the send time-out set with set_send_timeout).
  Status write_all(std::string_view bytes, std::string_view label);

  // The longest a single write may block before the connection is cut.
  Status set_send_timeout(std::chrono::milliseconds timeout);

  int last_errno() const { return last_errno_; }

  // Closes after an answer that may have left request bytes unread: the
  // write side is shut down (the answer and a FIN go out) and what the
  // client still sends is read and dropped until it closes, `limit` passes
  // or `max_bytes` were dropped. Closing with unread bytes would make the
  // kernel send a reset, and a client still sending would see ECONNRESET
  // instead of the answer.
  void close_after_answer(std::chrono::milliseconds limit, std::size_t max_bytes);
  // The same but the socket stays open (its owner closes it).
  void drain_after_answer(std::chrono::milliseconds limit, std::size_t max_bytes);

 private:
  // Waits until the socket is readable; Data when it is.
  Wait wait_readable(Clock::time_point deadline);

  quarn_optimizer_platform::files::UniqueFd socket_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  int last_errno_ = 0;
};

// The 8 KiB of one read, as the request reader is specified to buffer.
inline constexpr std::size_t kConnectionBufferBytes = 8 * 1024;
// What a large read holds beyond the bytes that came, for its next receive:
// large enough that a fast client's body takes few receives, small enough
// that the bodies in flight are charged about what they sent.
inline constexpr std::size_t kBodyRoomStep = 64 * 1024;

}  // namespace quarn_gepa::service
