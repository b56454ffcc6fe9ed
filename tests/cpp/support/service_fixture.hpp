/*
 * Starts a service on its own thread and lets a test talk to it over plain TCP. The constructor
 * builds a config and options on a scratch directory, lets the test adjust them, then waits until
 * the serving callback or the end of the thread reports through a mutex-guarded state block. The
 * test then takes the bound port and opens a client socket, or sends one request and collects the
 * reply. Destruction raises the stop flag and joins the thread before the scratch directory goes
 * away.
 */
#pragma once

// A service started in-process on 127.0.0.1 port 0 with a scratch GEPA home
// and database, worker slots that do nothing, and a stop flag that ends the
// accept loop; plus a raw-socket client that sends bytes as given and reads
// the answer until the service closes the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gepa/service/runtime.hpp"
#include "platform/base/files.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_test {

class RunningService {
 public:
  using Tweak = std::function<void(quarn_gepa::service::GepaServiceConfig&,
                                   quarn_gepa::service::ServiceStartOptions&)>;

  // Returns after the service reports that it serves, after its run ends, or after 20 seconds with
  // neither. Nothing is thrown for a failed start, so a test checks ready() or error() before it
  // uses runtime() or port().
  explicit RunningService(const Tweak& tweak = {}) : scratch_("quarn-service") {
    namespace service = quarn_gepa::service;
    config_ = service::GepaServiceConfig::make(scratch_.file("service.sqlite"), "127.0.0.1:0");
    // Clears whatever make() put in these two fields, so a test that needs either one sets it in
    // its tweak.
    config_.auth_token.reset();
    config_.instance_id.reset();
    service::ServiceStartOptions options;
    options.home = scratch_.path() / "home";
    options.worker_slot = [](service::ServiceWorkerSlot) {};
    options.stop_requested = stop_;
    // The tweak sees the defaults above and may replace them. on_serving is assigned afterwards,
    // so a value the tweak gives it is lost, and stop_requested must keep pointing at stop_, the
    // only flag the destructor sets.
    if (tweak) tweak(config_, options);
    // A local copy lets the callback own a share of the state block instead of capturing this.
    auto started = started_;
    options.on_serving = [started](const service::GepaServiceRuntime& runtime) {
      std::lock_guard lock(started->mutex);
      started->runtime = runtime;
      started->ready = true;
      started->changed.notify_all();
    };
    // The lambda is mutable because a captured object is const otherwise, and options could then
    // not be moved on into the run call.
    thread_ = std::thread([this, options = std::move(options)]() mutable {
      auto status = service::run_gepa_service(config_, std::move(options));
      std::lock_guard lock(started_->mutex);
      // Set on success and failure alike, so a service that ends before serving wakes the
      // constructor at once instead of using up the 20 seconds.
      started_->ended = true;
      if (!status.ok()) started_->error = status.error().to_string();
      started_->changed.notify_all();
    });
    std::unique_lock lock(started_->mutex);
    // The predicate is tested before the first wait, so a notification sent before this point is
    // not missed.
    started_->changed.wait_for(lock, std::chrono::seconds(20),
                               [&] { return started_->ready || started_->ended; });
  }

  // The flag goes up before the join, since the run call is what the join waits for. Joining here,
  // before the members are destroyed, matters because the thread uses config_ and started_ through
  // this.
  ~RunningService() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return started_->ready; }
  std::optional<std::string> error() const { return started_->error; }
  const quarn_gepa::service::GepaServiceRuntime& runtime() const { return started_->runtime; }
  std::uint16_t port() const {
    const std::string& bind = started_->runtime.config.bind_addr;
    return static_cast<std::uint16_t>(std::stoi(bind.substr(bind.rfind(':') + 1)));
  }
  std::string db_path() const { return config_.db_path; }
  std::filesystem::path home() const { return scratch_.path() / "home"; }
  const ScratchDir& scratch() const { return scratch_; }

 private:
  struct Started {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    bool ended = false;
    std::optional<std::string> error;
    quarn_gepa::service::GepaServiceRuntime runtime;
  };

  // Declared first and so destroyed last, after the members that refer to paths inside it.
  ScratchDir scratch_;
  quarn_gepa::service::GepaServiceConfig config_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Started> started_ = std::make_shared<Started>();
  std::thread thread_;
};

// A client connection to 127.0.0.1:port.
class RawClient {
 public:
  // A refused connection is not a test failure here; it is kept in connected_ for the caller to
  // check.
  explicit RawClient(std::uint16_t port) {
    fd_ = quarn_optimizer_platform::files::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }

  bool connected() const { return connected_; }
  // The errno of a read that failed (ECONNRESET for a reset), 0 when none.
  int read_errno() const { return read_errno_; }
  int fd() const { return fd_.get(); }

  // A single send may take only part of the bytes, so the loop drops what was accepted and goes on
  // with the rest. MSG_NOSIGNAL turns a write to a closed connection into a false return instead
  // of a SIGPIPE that would end the test process.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads until the service closes the connection (or `limit` passes);
  // `closed` tells which.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10),
                       bool* closed = nullptr) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // The time left is worked out anew each round, so an answer that trickles in cannot stretch
      // the total past the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
      // Zero is an orderly close and a negative value a failed read such as a reset. Both count as
      // closed, and read_errno() tells them apart.
      if (got <= 0) {
        if (got < 0) read_errno_ = errno;
        if (closed) *closed = true;
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(got));
    }
    if (closed) *closed = false;
    return out;
  }

  // Reads exactly `count` bytes (or less when the connection ends first).
  std::string read_exact(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      // The buffer is only as large as what is missing, so bytes after the first `count` stay in
      // the socket for the next read.
      std::string buffer(count - out.size(), '\0');
      const ssize_t read = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (read <= 0) break;
      out.append(buffer.data(), static_cast<std::size_t>(read));
    }
    return out;
  }

 private:
  quarn_optimizer_platform::files::UniqueFd fd_;
  bool connected_ = false;
  int read_errno_ = 0;
};

// One request sent whole; the whole answer read back.
inline std::string http_exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  if (!client.connected() || !client.send(request)) return {};
  return client.read_all();
}

}  // namespace quarn_test
