// Requests per second and latency of GET /health over loopback with 64
// concurrent clients, each opening one connection per request (the service
// answers one request per connection). Bounded: each client sends at most
// --requests requests, and every client stops after --seconds.
//
// The same load is then sent to a floor server on the same machine that
// accepts, reads the head and writes a fixed answer on a thread per
// connection, so the ratio shows what the service's own work (request
// reading, routing, the health document, the response) costs on top of the
// connection and thread per request.
//
// Usage: service_health_bench [--clients N] [--requests N] [--seconds S]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gepa/service/runtime.hpp"

namespace {

namespace service = quarn_gepa::service;
using Clock = std::chrono::steady_clock;

// Measures the service and then a bare socket server with the same load() call and prints both
// results with their ratio. main runs the service on its own thread, learns the port through
// on_serving, warms it up, measures it, and joins it before FloorServer starts, so the two do not
// compete for the machine. load() spreads one_request() calls over client threads and reduces
// their latencies to a Figures, whose requests count includes the failed ones.
struct Figures {
  std::size_t requests = 0;
  std::size_t failures = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double rps() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// One request on a new connection; the answer is read to its end.
bool one_request(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short send counts as a failure. MSG_NOSIGNAL turns a connection closed by the peer into an
  // error return, where SIGPIPE would end the whole benchmark.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  std::string answer;
  char buffer[4096];
  while (ok) {
    pollfd entry{fd, POLLIN, 0};
    // The 5 s limit applies to each wait for data and not to the whole answer; a timeout and a
    // poll error both fail the request.
    if (::poll(&entry, 1, 5000) <= 0) {
      ok = false;
      break;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0) ok = false;
    // Zero means the peer closed the connection, which is the normal end of the answer and leaves
    // ok set.
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ok && answer.rfind("HTTP/1.1 200 ", 0) == 0;
}

Figures load(std::uint16_t port, int clients, int per_client, double max_seconds) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // One inner vector per client, sized before the threads start, so each thread appends to its own
  // without a lock; the join below makes them readable here.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<std::size_t> failures{0};
  const auto start = Clock::now();
  const auto stop_at = start + std::chrono::duration<double>(max_seconds);
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      // The deadline is checked only between requests, so a request already begun runs to its end
      // and the load can last longer than max_seconds.
      for (int index = 0; index < per_client && Clock::now() < stop_at; ++index) {
        const auto before = Clock::now();
        if (!one_request(port, request)) failures.fetch_add(1);
        latencies[client].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - before).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Figures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& per : latencies) all.insert(all.end(), per.begin(), per.end());
  std::sort(all.begin(), all.end());
  figures.requests = all.size();
  figures.failures = failures.load();
  if (!all.empty()) {
    // Indexes into the sorted list with integer arithmetic: 19200 samples (64 clients, 300 each)
    // give p50 at 9600 and p99 at 19008; a single sample serves as both.
    figures.p50_ms = all[all.size() / 2];
    figures.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return figures;
}

// Accepts, reads up to the end of the head, answers a fixed body.
class FloorServer {
 public:
  FloorServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1024);
    // The port was left at 0 for the kernel to choose, so it has to be read back before port() can
    // report it.
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // run() must be joined before listener_ is closed, or it could poll a descriptor that is no
  // longer its own. The join can take about 100 ms, the poll timeout.
  ~FloorServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The thread captures only the descriptor and not this, so it may outlive the FloorServer;
      // it closes the descriptor itself.
      std::thread([fd] {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::string head;
        char buffer[8192];
        // The whole head is searched after each read because the blank line may be split across
        // two reads.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
          if (got <= 0) break;
          head.append(buffer, static_cast<std::size_t>(got));
        }
        static const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
            "Connection: close\r\n\r\n{\"status\": \"ok\"}";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
      }).detach();
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void print(const char* name, const Figures& figures) {
  std::printf("%-8s %8zu requests %4zu failed %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms\n", name,
              figures.requests, figures.failures, figures.rps(), figures.p50_ms, figures.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 64;
  int per_client = 300;
  double seconds = 20;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string flag = argv[index];
    if (flag == "--clients") clients = std::atoi(argv[index + 1]);
    if (flag == "--requests") per_client = std::atoi(argv[index + 1]);
    if (flag == "--seconds") seconds = std::atof(argv[index + 1]);
  }
  char pattern[] = "/tmp/quarn-service-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path scratch = pattern;

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable ready;
  std::uint16_t port = 0;
  auto config = service::GepaServiceConfig::make((scratch / "service.sqlite").string(), "127.0.0.1:0");
  config.auth_token.reset();
  service::ServiceStartOptions options;
  options.home = scratch / "home";
  options.worker_slot = [](service::ServiceWorkerSlot) {};
  options.stop_requested = stop;
  options.on_serving = [&](const service::GepaServiceRuntime& runtime) {
    std::lock_guard lock(mutex);
    const std::string& bind = runtime.config.bind_addr;
    port = static_cast<std::uint16_t>(std::stoi(bind.substr(bind.rfind(':') + 1)));
    ready.notify_all();
  };
  // config, options, mutex and ready are locals of main captured by reference, so each path below
  // joins this thread before returning.
  std::thread server([&] {
    auto served = service::run_gepa_service(config, options);
    if (!served.ok()) std::fprintf(stderr, "service: %s\n", served.error().to_string().c_str());
    std::lock_guard lock(mutex);
    ready.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // Testing port covers a service that is up before the wait begins, as well as spurious
    // wakeups.
    ready.wait_for(lock, std::chrono::seconds(20), [&] { return port != 0; });
  }
  if (port == 0) {
    stop->store(true);
    server.join();
    return 1;
  }
  std::printf("GET /health, %d clients, up to %d requests each, at most %.0f s per load\n",
              clients, per_client, seconds);
  (void)load(port, 4, 50, 5);  // warm-up: the identity digest, the page cache
  const Figures served = load(port, clients, per_client, seconds);
  stop->store(true);
  server.join();
  Figures floor;
  {
    FloorServer floor_server;
    floor = load(floor_server.port(), clients, per_client, seconds);
  }
  print("service", served);
  print("floor", floor);
  std::printf("ratio    service/floor: req/s %.2f, p99 %.2f\n",
              floor.rps() > 0 ? served.rps() / floor.rps() : 0,
              floor.p99_ms > 0 ? served.p99_ms / floor.p99_ms : 0);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  // Only failures in the measured service load set status 2; those of the warm-up and the floor
  // load do not.
  return served.failures == 0 ? 0 : 2;
}
