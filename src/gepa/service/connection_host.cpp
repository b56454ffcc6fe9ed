#include "gepa/service/connection_host.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <list>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/endpoints.hpp"
#include "gepa/service/exchange.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"

namespace quarn_gepa::service {

namespace logging = quarn_optimizer_platform::log;

using quarn_optimizer_platform::files::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks for a stop while nothing happens.
constexpr std::chrono::milliseconds kStopPoll{100};
// Connections taken past the cap when none held can make room: each has its
// head read and is answered by the loop (/health, or 503 with Retry-After),
// on the descriptors the cap keeps back for the process. Past them a newer
// one takes the place of the oldest still silent, or, when every one of
// them came this turn, a client waits in the listener's backlog.
constexpr std::size_t kOverCapAnswers = 8;
// The head of a connection past the cap must be whole within this, however
// long the head time-out: it may send one small request (/health), and a
// few silent ones must not keep those places, and with them the service's
// ears, for the whole head time-out.
constexpr std::chrono::milliseconds kOverCapHeadTimeout{2000};
// How long one taken past the cap keeps its place before a newer one may
// take it: a client on a busy machine may be scheduled a while after its
// connect before it writes its request, and one poll of the loop is no time.
constexpr std::chrono::milliseconds kOverCapGrace{500};
// Connections taken from the listener per turn of the loop, so a flood of
// connects cannot starve the heads already being read.
constexpr int kAcceptsPerTurn = 64;

// One connection the loop holds: its head being read, or an answer the
// loop gives itself being written and the rest of the request drained.
struct HeldConnection {
  // ReadingBody: the small body of a method whose routes take none, read
  // here so that no thread waits for it.
  enum class Phase { ReadingHead, ReadingBody, Writing, Draining };

  HeldConnection(UniqueFd socket_in, const HttpLimits& limits, Clock::time_point deadline_in)
      : socket(std::move(socket_in)), reader(limits), deadline(deadline_in) {}

  UniqueFd socket;
  RequestHeadReader reader;
  Phase phase = Phase::ReadingHead;
  // Accepted past the cap: answered by the loop alone, never handed to a
  // thread or made room for, unless room has come by its head's end.
  bool over_cap = false;
  // The turn of the loop that accepted it: one accepted this turn has not
  // yet had a poll to send its head, so it is never closed for a newer one.
  std::uint64_t accepted_turn = 0;
  Clock::time_point accepted_at;
  Clock::time_point deadline;
  std::string answer;        // Writing: what is left to send
  std::size_t drained = 0;   // Draining: bytes read and dropped
  // ReadingBody: the bytes after the head so far, the length announced and
  // the deadline of the whole body.
  std::string body;
  std::uint64_t body_length = 0;
  Clock::time_point body_deadline;
};

}  // namespace

BodyRoom::BodyRoom(std::size_t cap) : cap_(cap) {}

bool BodyRoom::fits_locked(const void* body, std::size_t bytes) const {
  // A finisher's next step is kept for it: no other body takes the room it
  // waits for.
  const std::size_t kept = finisher_ != nullptr && finisher_ != body ? finisher_wants_ : 0;
  return bytes <= cap_ && kept <= cap_ - bytes && held_ <= cap_ - bytes - kept;
}

bool BodyRoom::take(const void* body, std::size_t bytes, Clock::time_point wait_until) {
  std::unique_lock lock(mutex_);
  while (!fits_locked(body, bytes)) {
    // Only one body waits; the others are refused and give their room back,
    // so the one waiting finishes rather than all of them being cut short.
    if ((finisher_ != nullptr && finisher_ != body) || bytes > cap_) return false;
    finisher_ = body;
    finisher_wants_ = bytes;
    if (on_wait_) on_wait_();
    if (room_came_.wait_until(lock, wait_until) == std::cv_status::timeout &&
        !fits_locked(body, bytes)) {
      finisher_ = nullptr;
      finisher_wants_ = 0;
      return false;
    }
  }
  held_ += bytes;
  if (finisher_ == body) finisher_wants_ = 0;
  return true;
}

void BodyRoom::give_back(const void* body, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
    if (finisher_ == body) {
      finisher_ = nullptr;
      finisher_wants_ = 0;
    }
  }
  room_came_.notify_all();
}

bool BodyRoom::fits(std::size_t bytes) const {
  std::lock_guard lock(mutex_);
  return fits_locked(nullptr, bytes);
}

std::size_t BodyRoom::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void BodyRoom::set_on_wait(std::function<void()> on_wait) {
  std::lock_guard lock(mutex_);
  on_wait_ = std::move(on_wait);
}

namespace {

// What the loop shares with the threads it hands connections to.
struct HostShared {
  std::shared_ptr<std::atomic<std::size_t>> answering;
  // Body bytes held by the POSTs handed over and not yet answered: what
  // each body's buffer holds (the bytes that came and room for the next
  // receive), never what its client announced, so a body trickled a byte
  // at a time holds a few KiB of the room, not its announced length.
  std::shared_ptr<BodyRoom> body_room;
  std::size_t max_body_bytes_in_flight = 0;
};

HttpResponse body_room_busy_response(std::size_t cap) {
  return service_busy_response(fmt::format(
      "the service is at its cap of {} body bytes in flight; try again later", cap));
}

bool is_health_request(const HttpRequest& head) {
  if (head.method != "GET") return false;
  const std::vector<std::string> segments = path_segments(split_path_query(head.target).path);
  return segments.size() == 1 && segments[0] == "health";
}

void log_connection_exception(std::string_view what) {
  logging::printf_tagged(logging::Level::Error,
                         "[gepa-service] connection thread ended by an exception: %.*s\n",
                         static_cast<int>(what.size()), what.data());
}

// The loop writes its own answers: small, sent without blocking, then the
// write side shut down and the rest of the request drained.
void start_answer(HeldConnection& held, const HttpResponse& response, const HttpLimits& limits) {
  held.answer = response_head(response) + response.body;
  held.phase = HeldConnection::Phase::Writing;
  held.deadline = Clock::now() + limits.drain_timeout;
}

HttpResponse busy_response(std::string_view what, std::size_t cap) {
  return service_busy_response(
      fmt::format("the service is at its cap of {} {}; try again later", cap, what));
}

// A connection accepted past the cap whose head asks for more than the
// loop's own /health: answered 503, never reset.
bool refused_over_cap(HeldConnection& held, const ConnectionHostSettings& settings,
                      const HttpLimits& limits) {
  if (!held.over_cap) return false;
  start_answer(held, busy_response("connections held", settings.max_connections), limits);
  return true;
}

// Hands a whole, accepted head to a thread of its own, with the bytes read
// after it. The body's bytes are taken from the room for bodies in flight as
// they come (`counted`: a POST's) and held until the thread has answered.
// False when no thread could be had.
bool hand_over(HeldConnection& held, std::string already_read, std::uint64_t body_length,
               bool counted, const GepaServiceRuntime& base, const HostShared& shared) {
  Connection connection(std::move(held.socket), std::move(already_read));
  HttpRequest head = std::move(held.reader.request());
  shared.answering->fetch_add(1);
  const auto release = [shared] { shared.answering->fetch_sub(1); };
  try {
    std::thread([connection = std::move(connection), head = std::move(head), body_length,
                 counted, runtime = base, shared, release]() mutable noexcept {
      const auto lifetime = runtime.lifetime;
      const int fd = connection.fd();
      // Held while the thread answers, so that a stop can shut the socket
      // down under it; let go before the socket is closed below.
      if (lifetime) lifetime->hold_socket(fd);
      std::size_t body_held = 0;
      const auto read_wait = runtime.limits.body_read_timeout;
      BodyRoomDoor body_room;
      if (counted) {
        body_room.grow = [&](std::size_t bytes) {
          // Waited for at most as long as the body's next bytes may be.
          if (!shared.body_room->take(&body_held, bytes, Clock::now() + read_wait)) return false;
          body_held += bytes;
          return true;
        };
        body_room.give_back = [&] {
          shared.body_room->give_back(&body_held, body_held);
          body_held = 0;
        };
      }
      try {
        // Errors of a connection are its own: dropped, the connection closed.
        (void)answer_request_on(connection, std::move(head), body_length, std::move(runtime),
                                body_room);
      } catch (const std::exception& error) {
        log_connection_exception(error.what());
      } catch (...) {
        log_connection_exception("unknown exception");
      }
      if (lifetime) lifetime->let_go_socket(fd);
      connection = Connection(UniqueFd());
      if (counted) shared.body_room->give_back(&body_held, body_held);
      release();
    }).detach();
  } catch (const std::system_error&) {
    // The system refused a thread: the connection went with the failed
    // thread's arguments and is closed; the service goes on.
    release();
    return false;
  }
  return true;
}

// A request of a method that takes no body, whose body (if any) is whole:
// /health is answered by the loop itself (it needs no token, so a client
// without one never takes a thread), everything else on a thread.
bool answer_bodiless(HeldConnection& held, const GepaServiceRuntime& base,
                     const ConnectionHostSettings& settings, const HostShared& shared) {
  const HttpLimits& limits = base.limits;
  if (is_health_request(held.reader.request())) {
    start_answer(held, json_response(200, health_document(base)), limits);
    return true;
  }
  if (refused_over_cap(held, settings, limits)) return true;
  if (shared.answering->load() >= settings.max_answer_threads) {
    start_answer(held, busy_response("connections being answered", settings.max_answer_threads),
                 limits);
    return true;
  }
  std::string body = std::move(held.body);
  hand_over(held, std::move(body), held.body_length, false, base, shared);
  return false;
}

// What a whole head leads to: an answer of the loop's own, the loop reading
// a small body, or a hand-over. Returns true when the loop keeps holding
// the connection.
bool accept_head(HeldConnection& held, const GepaServiceRuntime& base,
                 const ConnectionHostSettings& settings, const HostShared& shared) {
  const HttpLimits& limits = base.limits;
  std::optional<HttpResponse> answer;
  auto length = request_body_length(held.reader.request(), limits, answer);
  if (!length.ok()) {
    start_answer(held, *answer, limits);
    return true;
  }
  // The token, Origin and Host are judged on the head alone: a client
  // without the token never gets a body read or a thread.
  if (auto refusal = refuse_request(base, held.reader.request())) {
    start_answer(held, *refusal, limits);
    return true;
  }
  if (held.reader.request().method != "POST") {
    // At most a few KiB (the limit of these methods): read here, so that a
    // body announced and never sent holds a descriptor, not a thread.
    held.body = held.reader.take_rest();
    held.body_length = length.value();
    if (held.body.size() >= held.body_length) return answer_bodiless(held, base, settings, shared);
    held.phase = HeldConnection::Phase::ReadingBody;
    const auto now = Clock::now();
    held.body_deadline = now + limits.body_timeout;
    held.deadline = std::min(held.body_deadline, now + limits.body_read_timeout);
    return true;
  }
  if (refused_over_cap(held, settings, limits)) return true;
  if (shared.answering->load() >= settings.max_answer_threads) {
    start_answer(held, busy_response("connections being answered", settings.max_answer_threads),
                 limits);
    return true;
  }
  // A body is held against the room of all bodies in flight as its bytes
  // come, not by its client's word on its size; refused here only when not
  // even its first receive would fit.
  const auto announced = static_cast<std::size_t>(length.value());
  const std::size_t first = std::min(announced, kConnectionBufferBytes);
  if (first > 0 && !shared.body_room->fits(first)) {
    start_answer(held, body_room_busy_response(settings.max_body_bytes_in_flight), limits);
    return true;
  }
  hand_over(held, held.reader.take_rest(), length.value(), true, base, shared);
  return false;
}

// Reads what a small body's socket holds; true while the loop keeps the
// connection.
bool read_body(HeldConnection& held, const GepaServiceRuntime& base,
               const ConnectionHostSettings& settings, const HostShared& shared) {
  char chunk[kConnectionBufferBytes];
  while (held.body.size() < held.body_length) {
    const std::size_t wanted =
        std::min<std::size_t>(sizeof(chunk), static_cast<std::size_t>(held.body_length) -
                                                 held.body.size());
    const ssize_t got = ::recv(held.socket.get(), chunk, wanted, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    if (got == 0) return false;  // the body ended early: closed without an answer
    held.body.append(chunk, static_cast<std::size_t>(got));
    held.deadline = std::min(held.body_deadline, Clock::now() + base.limits.body_read_timeout);
  }
  if (held.body.size() < held.body_length) return true;
  return answer_bodiless(held, base, settings, shared);
}

// Reads what the socket holds; true while the loop keeps the connection.
bool read_head(HeldConnection& held, const GepaServiceRuntime& base,
               const ConnectionHostSettings& settings, const HostShared& shared) {
  char chunk[kConnectionBufferBytes];
  while (held.reader.state() == RequestHeadReader::State::NeedMore) {
    const ssize_t got = ::recv(held.socket.get(), chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
    if (got == 0) {
      held.reader.finish();
      break;
    }
    held.reader.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
  }
  switch (held.reader.state()) {
    case RequestHeadReader::State::Complete:
      return accept_head(held, base, settings, shared);
    case RequestHeadReader::State::Refused:
      start_answer(held, *held.reader.answer(), base.limits);
      return true;
    default:
      // Malformed: closed without an answer.
      return false;
  }
}

bool write_answer(HeldConnection& held) {
  while (!held.answer.empty()) {
    const ssize_t sent = ::send(held.socket.get(), held.answer.data(), held.answer.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    held.answer.erase(0, static_cast<std::size_t>(sent));
  }
  ::shutdown(held.socket.get(), SHUT_WR);
  held.phase = HeldConnection::Phase::Draining;
  return true;
}

bool drain(HeldConnection& held, const HttpLimits& limits) {
  char sink[kConnectionBufferBytes];
  while (held.drained < limits.max_drain_bytes) {
    const ssize_t got = ::recv(held.socket.get(), sink, sizeof(sink), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (got == 0) return false;
    held.drained += static_cast<std::size_t>(got);
  }
  return false;
}

bool is_still_sending(const HeldConnection& entry) {
  return entry.phase == HeldConnection::Phase::ReadingHead ||
         entry.phase == HeldConnection::Phase::ReadingBody;
}

// What may be closed to make room for a connection just accepted: one still
// sending its request within the cap.
bool may_make_room(const HeldConnection& entry) {
  return is_still_sending(entry) && !entry.over_cap;
}

// What may be closed to make room for one more past the cap: one taken past
// it that is still sending its head after a turn of the loop and the grace
// gave it the chance. A client that speaks at once is read before any newer
// one is accepted, so only a silent one (or one that trickles) gives its
// place.
bool may_give_over_cap_place(const HeldConnection& entry, std::uint64_t turn,
                             Clock::time_point now) {
  return is_still_sending(entry) && entry.over_cap && entry.accepted_turn < turn &&
         entry.accepted_at + kOverCapGrace <= now;
}

}  // namespace

Status serve_connections(int listener, const GepaServiceRuntime& base,
                         const ConnectionHostSettings& settings,
                         const std::function<bool()>& stop_requested,
                         const std::shared_ptr<std::atomic<std::size_t>>& answering) {
  // Accepting without blocking lets one turn take every waiting connection.
  const int flags = ::fcntl(listener, F_GETFL, 0);
  if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  const HttpLimits& limits = base.limits;
  const HostShared shared{answering, std::make_shared<BodyRoom>(settings.max_body_bytes_in_flight),
                          settings.max_body_bytes_in_flight};
  std::list<HeldConnection> held;
  std::vector<pollfd> entries;
  std::vector<std::list<HeldConnection>::iterator> polled;
  bool accept_paused = false;
  std::uint64_t turn_number = 0;
  while (!stop_requested()) {
    ++turn_number;
    const auto now = Clock::now();
    entries.clear();
    polled.clear();
    entries.push_back(pollfd{listener, POLLIN, 0});
    if (settings.wake_fd >= 0) entries.push_back(pollfd{settings.wake_fd, POLLIN, 0});
    const std::size_t first_held = entries.size();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kStopPoll);
    if (accept_paused) wait = std::chrono::milliseconds(20);
    for (auto entry = held.begin(); entry != held.end(); ++entry) {
      const short events = entry->phase == HeldConnection::Phase::Writing ? POLLOUT : POLLIN;
      entries.push_back(pollfd{entry->socket.get(), events, 0});
      polled.push_back(entry);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(entry->deadline - now);
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    if (accept_paused) entries[0].events = 0;
    const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      return OptimizerError::io_errno("gepa service poll", errno);
    }
    accept_paused = false;
    const auto turn = Clock::now();
    for (std::size_t index = first_held; index < entries.size() && ready > 0; ++index) {
      if (entries[index].revents == 0) continue;
      HeldConnection& connection = *polled[index - first_held];
      // One taken past the cap is served as any other once room has come.
      if (connection.over_cap && held.size() + answering->load() <= settings.max_connections) {
        connection.over_cap = false;
      }
      bool keep = true;
      switch (connection.phase) {
        case HeldConnection::Phase::ReadingHead:
          keep = read_head(connection, base, settings, shared);
          if (keep && connection.phase == HeldConnection::Phase::Writing) {
            keep = write_answer(connection);
          }
          break;
        case HeldConnection::Phase::ReadingBody:
          keep = read_body(connection, base, settings, shared);
          if (keep && connection.phase == HeldConnection::Phase::Writing) {
            keep = write_answer(connection);
          }
          break;
        case HeldConnection::Phase::Writing:
          keep = write_answer(connection);
          break;
        case HeldConnection::Phase::Draining:
          keep = drain(connection, limits);
          break;
      }
      if (!keep || !connection.socket.valid()) held.erase(polled[index - first_held]);
    }
    // A head not whole by its deadline is closed without an answer; an
    // answer not read (or a request not drained) by its deadline too.
    for (auto entry = held.begin(); entry != held.end();) {
      entry = entry->deadline <= turn ? held.erase(entry) : std::next(entry);
    }
    if (ready <= 0 || entries[0].revents == 0) continue;
    // Counted once a turn; each connection accepted below reads its head.
    std::size_t reading = static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [](const HeldConnection& entry) {
          return is_still_sending(entry);
        }));
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
      const std::size_t in_use = held.size() + answering->load();
      // Past every place, the oldest one past the cap still silent gives its
      // place to the next client (once that one is accepted).
      auto over_cap_place = held.end();
      if (in_use >= settings.max_connections + kOverCapAnswers) {
        over_cap_place = std::find_if(held.begin(), held.end(), [&](const HeldConnection& entry) {
          return may_give_over_cap_place(entry, turn_number, turn);
        });
        if (over_cap_place == held.end()) {
          // Even the few answered past the cap are taken, each given its
          // turn: the next client waits in the backlog until one ends.
          accept_paused = true;
          break;
        }
      }
      UniqueFd socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!socket.valid()) {
        const int os_code = errno;
        if (os_code == EAGAIN || os_code == EWOULDBLOCK) break;
        if (is_transient_accept_error(os_code)) {
          // Out of descriptors or memory passes when connections close; the
          // listener is left alone for a moment meanwhile.
          accept_paused = os_code != EINTR && os_code != ECONNABORTED;
          if (accept_paused) break;
          continue;
        }
        return OptimizerError::io_errno("gepa service accept", os_code);
      }
      const int on = 1;
      // The head and the body go out in two writes; without this the second
      // waits for the client's delayed acknowledgement.
      ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      if (reading >= settings.max_pending_heads && held.size() >= 2 * settings.max_pending_heads) {
        continue;  // far past the cap even for answers: closed at once
      }
      // At the cap, room is made for the connection just accepted, never
      // from it (nor before one was accepted): the oldest connection still
      // sending makes room for it, so a flood of silent connections cannot
      // shut out a client that speaks. With none to close, the new one is
      // held past the cap and answered by the loop.
      bool over_cap = false;
      if (over_cap_place != held.end()) {
        held.erase(over_cap_place);
        --reading;
        over_cap = true;
      } else if (in_use >= settings.max_connections) {
        const auto oldest = std::find_if(held.begin(), held.end(), may_make_room);
        if (oldest != held.end()) {
          held.erase(oldest);
          --reading;
        } else {
          over_cap = true;
        }
      }
      const auto head_timeout =
          over_cap ? std::min(limits.head_timeout, kOverCapHeadTimeout) : limits.head_timeout;
      held.emplace_back(std::move(socket), limits, turn + head_timeout);
      held.back().over_cap = over_cap;
      held.back().accepted_turn = turn_number;
      held.back().accepted_at = turn;
      if (reading >= settings.max_pending_heads) {
        HeldConnection& full = held.back();
        start_answer(
            full, busy_response("connections sending their request", settings.max_pending_heads),
            limits);
        if (!write_answer(full)) held.pop_back();
      } else {
        ++reading;
      }
    }
  }
  return {};
}

}  // namespace quarn_gepa::service
