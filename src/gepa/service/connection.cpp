#include "gepa/service/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace quarn_gepa::service {

using quarn_optimizer_platform::error::IoSource;

Connection::Connection(quarn_optimizer_platform::files::UniqueFd socket)
    : socket_(std::move(socket)) {}

Connection::Connection(quarn_optimizer_platform::files::UniqueFd socket, std::string already_read)
    : socket_(std::move(socket)), buffer_(std::move(already_read)) {}

void Connection::consume(std::size_t count) {
  consumed_ += std::min(count, buffered());
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
}

Connection::Wait Connection::wait_readable(Clock::time_point deadline) {
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return Wait::TimedOut;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd entry{socket_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(remaining, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      last_errno_ = errno;
      return Wait::Failed;
    }
    if (ready > 0) return Wait::Data;
    // Nothing yet: the deadline check above ends the wait.
  }
}

Connection::Wait Connection::fill(Clock::time_point deadline) {
  // Consumed bytes are dropped once they are the bulk of the buffer, so a
  // long WebSocket stream never grows it.
  if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  while (true) {
    const Wait ready = wait_readable(deadline);
    if (ready != Wait::Data) return ready;
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kConnectionBufferBytes);
    const ssize_t got = ::recv(socket_.get(), buffer_.data() + old_size, kConnectionBufferBytes, 0);
    if (got < 0) {
      buffer_.resize(old_size);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      last_errno_ = errno;
      return Wait::Failed;
    }
    buffer_.resize(old_size + static_cast<std::size_t>(got));
    return got == 0 ? Wait::End : Wait::Data;
  }
}

namespace {

OptimizerError wait_error(Connection::Wait wait, int os_code, std::string_view label) {
  switch (wait) {
    case Connection::Wait::TimedOut:
      return OptimizerError::io(label, IoSource::from_errno(ETIMEDOUT));
    case Connection::Wait::End:
      return OptimizerError::io(label, IoSource::other("connection closed before the end"));
    default:
      return OptimizerError::io(label, IoSource::from_errno(os_code));
  }
}

}  // namespace

Result<std::optional<std::string>> Connection::read_line(std::size_t max_bytes,
                                                         Clock::time_point deadline,
                                                         std::string_view label) {
  // Bytes after consumed_ already searched for the line feed; relative, so a
  // compaction inside fill does not disturb it.
  std::size_t scanned = 0;
  while (true) {
    const std::size_t line_feed = buffer_.find('\n', consumed_ + scanned);
    if (line_feed != std::string::npos) {
      const std::size_t length = line_feed + 1 - consumed_;
      if (length > max_bytes) {
        return OptimizerError::config(fmt::format("{} exceeds {} bytes", label, max_bytes));
      }
      std::string line = buffer_.substr(consumed_, length);
      consumed_ += length;
      return std::optional<std::string>(std::move(line));
    }
    if (buffered() > max_bytes) {
      return OptimizerError::config(fmt::format("{} exceeds {} bytes", label, max_bytes));
    }
    scanned = buffered();
    const Wait wait = fill(deadline);
    if (wait == Wait::Data) continue;
    if (wait == Wait::End) {
      if (buffered() == 0) return std::optional<std::string>();
      if (buffered() > max_bytes) {
        return OptimizerError::config(fmt::format("{} exceeds {} bytes", label, max_bytes));
      }
      std::string line = buffer_.substr(consumed_);
      consumed_ = buffer_.size();
      return std::optional<std::string>(std::move(line));
    }
    return wait_error(wait, last_errno_, label);
  }
}

Status Connection::read_exact(std::size_t count, Clock::time_point deadline,
                              std::string_view label, std::string& out,
                              std::chrono::milliseconds idle, const Growth& grow) {
  const auto refused = [&] {
    return OptimizerError::io(label, IoSource::other("no room for the bytes being read"));
  };
  // What the read holds so far, charged to `grow` before it is held.
  std::size_t held = 0;
  const auto hold = [&](std::size_t bytes) {
    if (bytes <= held) return true;
    if (grow && !grow(bytes - held)) return false;
    held = bytes;
    return true;
  };
  const auto next_deadline = [&] {
    const auto now = Clock::now();
    if (idle == std::chrono::milliseconds::max() || deadline - now <= idle) return deadline;
    return now + idle;
  };
  if (count <= buffered() + kConnectionBufferBytes) {
    // Small reads (frame heads, masks, control payloads) go through the
    // buffer: one receive serves several of them.
    if (!hold(count)) return refused();
    while (buffered() < count) {
      const Wait wait = fill(next_deadline());
      if (wait != Wait::Data) return wait_error(wait, last_errno_, label);
    }
    out.append(buffer_, consumed_, count);
    consume(count);
    return {};
  }
  const std::size_t start = out.size();
  std::size_t got = buffered();
  if (!hold(got)) return refused();
  out.append(buffer_, consumed_, got);
  consume(got);
  // The buffer is empty now and stays so: the rest goes straight into place.
  buffer_.shrink_to_fit();
  while (got < count) {
    // Room for the next receive only, a fixed step past what came: a body
    // half sent holds about what it sent, never as much again (the string's
    // own capacity may run ahead, but pages never written cost nothing).
    const std::size_t room = std::min(count - got, kBodyRoomStep);
    if (!hold(got + room)) return refused();
    out.resize(start + got + room);
    Wait wait = wait_readable(next_deadline());
    ssize_t read = 0;
    if (wait == Wait::Data) {
      read = ::recv(socket_.get(), out.data() + start + got, room, 0);
      if (read < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        out.resize(start + got);
        continue;
      }
      if (read < 0) {
        last_errno_ = errno;
        wait = Wait::Failed;
      } else if (read == 0) {
        wait = Wait::End;
      }
    }
    if (wait != Wait::Data) {
      out.resize(start + got);
      return wait_error(wait, last_errno_, label);
    }
    got += static_cast<std::size_t>(read);
    out.resize(start + got);
  }
  return {};
}

Status Connection::write_all(std::string_view bytes, std::string_view label) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not end the
    // process (the interpreter's process, under gepa_serve) with SIGPIPE.
    const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return OptimizerError::io_errno(label, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Status Connection::set_send_timeout(std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) != 0) {
    return OptimizerError::io_errno("gepa service send timeout", errno);
  }
  return {};
}

void Connection::close_after_answer(std::chrono::milliseconds limit, std::size_t max_bytes) {
  drain_after_answer(limit, max_bytes);
  socket_.reset();
}

void Connection::drain_after_answer(std::chrono::milliseconds limit, std::size_t max_bytes) {
  if (!socket_.valid()) return;
  ::shutdown(socket_.get(), SHUT_WR);
  buffer_.clear();
  consumed_ = 0;
  const auto deadline = Clock::now() + limit;
  std::size_t dropped = 0;
  char sink[kConnectionBufferBytes];
  while (dropped < max_bytes && wait_readable(deadline) == Wait::Data) {
    const ssize_t got = ::recv(socket_.get(), sink, sizeof(sink), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) break;
    dropped += static_cast<std::size_t>(got);
  }
}

}  // namespace quarn_gepa::service
