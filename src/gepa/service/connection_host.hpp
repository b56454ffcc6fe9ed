#pragma once

// The service's connection host: one loop on the accepting thread reads the
// request heads of every connection at once (non-blocking, each bounded in
// bytes and time), answers limits, refusals and full caps itself, and hands
// only whole, accepted heads to a thread that reads the body and answers.
// A client that connects and sends nothing, or trickles its head, costs a
// descriptor and a few KiB, never a thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "gepa/service/runtime.hpp"
#include "platform/base/error.hpp"

namespace quarn_gepa::service {

// The room the bodies of the POSTs in flight share, charged as each body's
// buffer grows. When the bodies together do not fit, the first body that
// finds no room waits for it (up to a deadline) and every other body that
// asks is refused, so that one body at a time finishes instead of all of
// them holding part of the room and all being refused.
class BodyRoom {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BodyRoom(std::size_t cap);

  // Takes `bytes` more for `body` (any address that names it while it is
  // read). True once they are held; false when they do not fit and another
  // body waits, or they did not come by `wait_until`.
  bool take(const void* body, std::size_t bytes, Clock::time_point wait_until);
  // Gives back `bytes` of `body`'s room: all it held once it is answered or
  // refused, which also ends its turn as the body waited for.
  void give_back(const void* body, std::size_t bytes);
  // Whether a new body's first `bytes` would be granted now.
  bool fits(std::size_t bytes) const;
  std::size_t held() const;
  // Called (under the room's lock) when a body begins to wait (tests).
  void set_on_wait(std::function<void()> on_wait);

 private:
  bool fits_locked(const void* body, std::size_t bytes) const;

  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::condition_variable room_came_;
  std::size_t held_ = 0;              // guarded by mutex_
  const void* finisher_ = nullptr;    // guarded by mutex_: the body waited for
  std::size_t finisher_wants_ = 0;    // guarded by mutex_: what it waits for
  std::function<void()> on_wait_;     // guarded by mutex_
};

struct ConnectionHostSettings {
  // Connections being answered on threads of their own; a whole head that
  // finds them all busy is answered 503.
  std::size_t max_answer_threads = 256;
  // Connections whose head is still being read; one past this is answered
  // 503 at once.
  std::size_t max_pending_heads = 512;
  // Every connection the service holds at once (heads being read, answers
  // of the loop's own, connections being answered on threads). Sized from
  // the descriptor limit so that the worker slots, their databases and the
  // heartbeat always find descriptors: past it the oldest connection still
  // sending its head is closed, or, when there is none, no connection is
  // accepted until one closes.
  std::size_t max_connections = 1024 + 256;
  // Body bytes the POSTs being read and answered may hold at once: what
  // each body's buffer holds as its bytes come (never what its client
  // announced). A POST with no room for its first receive is answered 503
  // before a byte of it is read, one that finds none later is answered 503
  // then.
  std::size_t max_body_bytes_in_flight = 64 * 1024 * 1024;
  // A descriptor that becomes readable when the loop should look at
  // `stop_requested` at once (an eventfd or a pipe); -1 when there is none
  // and the loop looks every 100 ms.
  int wake_fd = -1;
};

// Accepts on `listener` until `stop_requested` answers true. `answering`
// counts the threads answering (the start waits for it to drain). Fails
// only when accepting fails for good.
Status serve_connections(int listener, const GepaServiceRuntime& base,
                         const ConnectionHostSettings& settings,
                         const std::function<bool()>& stop_requested,
                         const std::shared_ptr<std::atomic<std::size_t>>& answering);

}  // namespace quarn_gepa::service
