#include "gepa/service/runtime.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/service/admission.hpp"
#include "gepa/service/connection_host.hpp"
#include "gepa/service/exchange.hpp"
#include "gepa/service/submission.hpp"
#include "gepa/service/websocket.hpp"
#include "gepa/service/workers.hpp"
#include "gepa/service/service_ownership.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/jobs.hpp"
#include "platform/storage_maintenance.hpp"
#include "platform/workspace/optimizer_jobs.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/status.hpp"
#include "platform/workspace/store.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_gepa::service {

namespace logging = quarn_optimizer_platform::log;

namespace fs = std::filesystem;
namespace disk_budget = quarn_optimizer_platform::disk_budget;
namespace files = quarn_optimizer_platform::files;
namespace system = quarn_optimizer_platform::system;
namespace text = quarn_optimizer_platform::text;
namespace workspace = quarn_optimizer_platform::workspace;
namespace ownership = service_ownership;
using files::UniqueFd;

// ---- Settings ----

std::optional<std::string> wrenlock_instance_id_from_env(const system::Environment& environment) {
  auto value = environment.get("QUARN_WRENLOCK_INSTANCE_ID");
  // The second variable is read only when the first is unset or not text;
  // a first variable that is set but blank gives no id at all.
  if (!value || !text::is_valid_utf8(*value)) value = environment.get("WRENLOCK_INSTANCE_ID");
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = text::trim_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

GepaServiceConfig GepaServiceConfig::make(std::string db_path, std::string bind_addr,
                                          const system::Environment& environment) {
  GepaServiceConfig config;
  config.db_path = std::move(db_path);
  config.bind_addr = std::move(bind_addr);
  config.worker_id = std::string(kDefaultWorkerId);
  config.instance_id = wrenlock_instance_id_from_env(environment);
  if (auto token = environment.get(kServiceTokenEnv)) {
    const std::string_view trimmed = text::trim_whitespace(*token);
    if (!trimmed.empty()) config.auth_token = std::string(trimmed);
  }
  return config;
}

// ---- Scheduler signal ----

void ServiceSchedulerSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    if (counter_ != std::numeric_limits<std::uint64_t>::max()) ++counter_;
  }
  condition_.notify_all();
}

void ServiceSchedulerSignal::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  condition_.wait_for(lock, timeout);
}

std::uint64_t ServiceSchedulerSignal::notifications() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

// ---- Lifetime ----

void ServiceLifetime::request_stop() { stop_.store(true); }

void ServiceLifetime::fail(std::string_view reason) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::string(reason);
  }
  stop_.store(true);
}

std::optional<std::string> ServiceLifetime::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void ServiceLifetime::slot_started() {
  std::lock_guard lock(mutex_);
  ++running_slots_;
}

void ServiceLifetime::slot_ended() {
  {
    std::lock_guard lock(mutex_);
    if (running_slots_ > 0) --running_slots_;
  }
  slots_changed_.notify_all();
}

std::size_t ServiceLifetime::running_slots() const {
  std::lock_guard lock(mutex_);
  return running_slots_;
}

void ServiceLifetime::wait_for_slots() {
  std::unique_lock lock(mutex_);
  slots_changed_.wait(lock, [&] { return running_slots_ == 0; });
}

bool ServiceLifetime::wait_for_slots_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return slots_changed_.wait_for(lock, timeout, [&] { return running_slots_ == 0; });
}

bool ServiceLifetime::enter_change() {
  std::lock_guard lock(mutex_);
  // Read under the mutex: a stop that waits for the changes takes it too,
  // so a change is either counted before the wait or refused.
  if (stop_.load()) return false;
  ++running_changes_;
  return true;
}

void ServiceLifetime::leave_change() {
  {
    std::lock_guard lock(mutex_);
    if (running_changes_ > 0) --running_changes_;
  }
  slots_changed_.notify_all();
}

std::size_t ServiceLifetime::running_changes() const {
  std::lock_guard lock(mutex_);
  return running_changes_;
}

void ServiceLifetime::wait_for_changes() {
  std::unique_lock lock(mutex_);
  slots_changed_.wait(lock, [&] {
    if (running_changes_ == 0) return true;
    if (on_waiting_for_changes) on_waiting_for_changes();
    return false;
  });
}

void ServiceLifetime::hold_socket(int fd) {
  std::lock_guard lock(mutex_);
  if (sockets_shut_) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  held_sockets_.push_back(fd);
}

void ServiceLifetime::let_go_socket(int fd) {
  std::lock_guard lock(mutex_);
  const auto found = std::find(held_sockets_.begin(), held_sockets_.end(), fd);
  if (found != held_sockets_.end()) held_sockets_.erase(found);
}

void ServiceLifetime::shut_down_sockets() {
  std::lock_guard lock(mutex_);
  sockets_shut_ = true;
  for (const int fd : held_sockets_) ::shutdown(fd, SHUT_RDWR);
}

bool ServiceLifetime::wait_for_changes_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return slots_changed_.wait_for(lock, timeout, [&] {
    if (running_changes_ == 0) return true;
    if (on_waiting_for_changes) on_waiting_for_changes();
    return false;
  });
}

ServiceChange::ServiceChange(std::shared_ptr<ServiceLifetime> lifetime)
    : lifetime_(std::move(lifetime)) {
  if (lifetime_) entered_ = lifetime_->enter_change();
}

ServiceChange::~ServiceChange() {
  if (lifetime_ && entered_) lifetime_->leave_change();
}

HttpResponse service_stopping_response() {
  return error_response(503, "service_busy",
                        "the service is stopping and takes no more changes; ask the next one");
}

// ---- Worker slots ----

std::string service_worker_id(const GepaServiceConfig& config) {
  if (!config.instance_id || config.instance_id->empty()) return config.worker_id;
  return fmt::format("{}@{}", config.worker_id, *config.instance_id);
}

std::string slot_worker_id(std::string_view worker_id, std::size_t slot) {
  return fmt::format("{}-slot-{:02}", worker_id, slot);
}

std::vector<ServiceWorkerSlot> service_worker_slots(const GepaServiceRuntime& runtime) {
  std::vector<ServiceWorkerSlot> slots;
  const std::string base = service_worker_id(runtime.config);
  for (std::size_t slot = 0; slot < runtime.config.workers; ++slot) {
    slots.push_back(ServiceWorkerSlot{runtime.config.db_path, slot_worker_id(base, slot),
                                      runtime.config.lease_seconds, runtime.scheduler,
                                      runtime.service_url, runtime.lifetime,
                                      runtime.config.outage_window_seconds,
                                      runtime.config.outage_first_wait_seconds,
                                      runtime.config.proposer_first_retry_wait_seconds,
                                      runtime.disk});
  }
  return slots;
}

namespace {

void log_thread_exception(std::string_view thread_kind, std::string_view what) {
  logging::printf_tagged(logging::Level::Error,
                         "[gepa-service] %.*s thread ended by an exception: %.*s\n",
                         static_cast<int>(thread_kind.size()), thread_kind.data(),
                         static_cast<int>(what.size()), what.data());
}

}  // namespace

Status start_service_workers(const GepaServiceRuntime& runtime, const WorkerSlotBody& body) {
  const auto lifetime = runtime.lifetime;
  for (ServiceWorkerSlot& slot : service_worker_slots(runtime)) {
    // Counted in before the thread exists, so a stop that comes at once
    // still waits for it.
    if (lifetime) lifetime->slot_started();
    try {
      std::thread([body, lifetime, slot = std::move(slot)]() mutable noexcept {
        // An exception escaping a detached thread would end the whole
        // (Python) process.
        try {
          body(std::move(slot));
        } catch (const std::exception& error) {
          log_thread_exception("worker slot", error.what());
        } catch (...) {
          log_thread_exception("worker slot", "unknown exception");
        }
        if (lifetime) lifetime->slot_ended();
      }).detach();
    } catch (const std::system_error& error) {
      if (lifetime) lifetime->slot_ended();
      return OptimizerError::io_errno("gepa service worker thread", error.code().value());
    }
  }
  return {};
}

// ---- Recovery ----

namespace {

bool file_exists(const fs::path& path) { return files::real_file_system().status(path).has_value(); }

std::optional<fs::path> existing_run_workspace_path(const workspace::WorkspaceRunRequestStatus& request) {
  if (request.run_workspace_db_path && !request.run_workspace_db_path->empty() &&
      file_exists(*request.run_workspace_db_path)) {
    return fs::path(*request.run_workspace_db_path);
  }
  const fs::path in_run_dir = fs::path(request.run_dir) / "workspace.sqlite";
  if (!request.run_dir.empty() && file_exists(in_run_dir)) return in_run_dir;
  return std::nullopt;
}

// The requests whose run workspace can hold optimizer jobs still to be put
// back: the ones a worker holds, and the unfinished ones that a worker held
// before (a claim stamps `leased_at`, and nothing clears it). A finished run's
// jobs are never claimed again, and a request never started has no jobs, so
// the pass visits about as many run workspaces as there are workers, not one
// per request the workspace has ever held; the primary slot runs it on every
// cycle.
Result<std::vector<workspace::WorkspaceRunRequestStatus>> requests_with_claimable_jobs(
    workspace::WorkspaceStore& store) {
  return workspace::run_requests_held_now_or_before(store);
}

// A turn a crash cut left its agent home behind, with the service's key in its
// auth.json, and its in-flight usage row. Its run is no process's now: the
// homes go, and the row is kept as the cut turn's own, before the run is
// failed, re-queued or taken up again.
void clear_cut_turns(const workspace::WorkspaceRunRequestStatus& request) {
  const auto say = [&](const std::string& line) {
    logging::printf_tagged(logging::Level::Info,
                           "[gepa-service] run %s: %s\n",
                           request.run_id.c_str(), line.c_str());
  };
  if (!request.run_dir.empty()) {
    auto removed = quarn_optimizer_platform::storage_maintenance::remove_generated_agent_homes(
        fs::path(request.run_dir));
    if (!removed.ok()) {
      say("the agent homes its cut turns left could not be removed: " +
          removed.error().to_string());
    } else if (!removed->empty()) {
      say(fmt::format("removed {} agent home(s) of turns cut short", removed->size()));
    }
  }
  const auto path = existing_run_workspace_path(request);
  if (!path) return;
  auto kept = [&]() -> Result<std::size_t> {
    QUARN_TRY(auto run_store, workspace::WorkspaceStore::open_existing(*path));
    QUARN_TRY(const auto rows, workspace::keep_cut_turn_usage_reports(run_store, request.run_id));
    return rows.size();
  }();
  if (!kept.ok()) say("the usage its cut turns reported could not be kept: " + kept.error().to_string());
}

}  // namespace

Result<GepaServiceRecoveryOutcome> recover_service_state(const fs::path& db_path) {
  GepaServiceRecoveryOutcome outcome;
  QUARN_TRY(auto store, workspace::WorkspaceStore::open(db_path));
  QUARN_TRY(auto recovered, workspace::recover_expired_run_requests(store));
  for (const auto& request : recovered) outcome.run_requests.push_back(request.request_id);
  QUARN_TRY(const auto candidates, requests_with_claimable_jobs(store));
  for (const auto& request : candidates) {
    const auto path = existing_run_workspace_path(request);
    if (!path) continue;
    QUARN_TRY(auto run_store, workspace::WorkspaceStore::open_existing(*path));
    QUARN_TRY(auto jobs, workspace::recover_expired_optimizer_jobs(run_store, request.run_id));
    if (jobs.empty()) continue;
    GepaRunWorkspaceRecovery recovery{request.run_id, files::path_text(*path), {}};
    for (const auto& job : jobs) {
      recovery.jobs.push_back(GepaRecoveredOptimizerJob{
          job.job_id, std::string(quarn_optimizer_platform::jobs::optimizer_job_status_name(job.status))});
    }
    outcome.run_workspaces.push_back(std::move(recovery));
  }
  return outcome;
}

// ---- The runs root ----

namespace {

// The rows keep their run directories as absolute paths, which the engine
// and the readers take as they are; the database records the root they lie
// under. A service started on a database moved or restored elsewhere (its
// runs root with it) moves those paths under its own root once, before any
// slot steps, so every run goes on from its last checkpoint where it is now
// instead of starting over in a recreated old folder.
bool directory_exists(const fs::path& path) {
  const auto entry = files::real_file_system().entry_status(path);
  return entry.ok() && entry->type == files::EntryType::Directory;
}

// A database from before the root was recorded says where its root was by
// its rows: a run directory no longer where a row puts it, found at the same
// place under the current root, names the old root as the part of the row's
// output directory the two do not share.
std::optional<std::string> inferred_old_root(
    const std::vector<workspace::WorkspaceRunRequestStatus>& rows, const std::string& root) {
  for (const auto& row : rows) {
    const fs::path run_dir(row.run_dir);
    if (row.run_dir.empty() || resolves_inside(root, run_dir, false, files::real_file_system()) ||
        directory_exists(run_dir)) {
      continue;
    }
    const fs::path output_dir = fs::path(row.output_dir).lexically_normal();
    for (fs::path ancestor = output_dir;; ancestor = ancestor.parent_path()) {
      const fs::path placed =
          (fs::path(root) / output_dir.lexically_relative(ancestor) / row.run_id).lexically_normal();
      if (directory_exists(placed)) return files::path_text(ancestor);
      if (ancestor == ancestor.parent_path()) break;
    }
  }
  return std::nullopt;
}

Status settle_runs_root(const fs::path& db_path) {
  const std::string root = service_storage_settings(system::real_environment()).runs_root;
  QUARN_TRY(auto store, workspace::WorkspaceStore::open(db_path));
  QUARN_TRY(auto recorded, workspace::recorded_runs_root(store));
  if (recorded && *recorded == root) return {};
  if (!recorded) {
    QUARN_TRY(const auto rows, workspace::run_requests(store));
    recorded = inferred_old_root(rows, root);
    if (!recorded) return workspace::record_runs_root(store, root);
  }
  QUARN_TRY(const std::size_t moved, workspace::move_run_request_paths(store, *recorded, root));
  logging::printf_tagged(logging::Level::Info,
                         "[gepa-service] runs root is now %s (was %s): %zu run(s) go on under it\n",
                         root.c_str(), recorded->c_str(), moved);
  return {};
}

}  // namespace

// ---- Addresses ----

namespace {

struct HostPort {
  std::string host;
  std::string port;
  bool has_port = false;
};

// Split at the last ":"; brackets around the host removed.
HostPort split_host_port(std::string_view address) {
  HostPort out;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(address);
  } else {
    out.host = std::string(address.substr(0, colon));
    out.port = std::string(address.substr(colon + 1));
    out.has_port = true;
  }
  while (!out.host.empty() && (out.host.front() == '[' || out.host.front() == ']')) {
    out.host.erase(0, 1);
  }
  while (!out.host.empty() && (out.host.back() == '[' || out.host.back() == ']')) {
    out.host.pop_back();
  }
  return out;
}

}  // namespace

std::string service_url_for(std::string_view bind_addr) {
  HostPort parts = split_host_port(bind_addr);
  if (!parts.has_port) {
    parts.host = "127.0.0.1";
    parts.port = "8879";
  }
  if (parts.host.empty() || parts.host == "0.0.0.0" || parts.host == "::") {
    parts.host = "127.0.0.1";
  }
  if (parts.host.find(':') != std::string::npos) {
    return fmt::format("http://[{}]:{}", parts.host, parts.port);
  }
  return fmt::format("http://{}:{}", parts.host, parts.port);
}

bool is_loopback_bind_addr(std::string_view bind_addr) {
  const std::string host = text::ascii_lowercase(split_host_port(bind_addr).host);
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

namespace {

std::string socket_address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof(host));
  return fmt::format("[{}]:{}", host, ntohs(v6.sin6_port));
}

Result<UniqueFd> bind_listener(std::string_view bind_addr) {
  const std::string label = fmt::format("gepa service bind {}", bind_addr);
  const HostPort parts = split_host_port(bind_addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(parts.host.empty() ? nullptr : parts.host.c_str(),
                                     parts.has_port ? parts.port.c_str() : nullptr, &hints, &found);
  if (resolved != 0) {
    return OptimizerError::io(label, quarn_optimizer_platform::error::IoSource::other(
                                         ::gai_strerror(resolved)));
  }
  int last_errno = EADDRNOTAVAIL;
  UniqueFd listener;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    UniqueFd candidate(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC,
                                entry->ai_protocol));
    if (!candidate.valid()) {
      last_errno = errno;
      continue;
    }
    // A restarted service (after SIGKILL, say) must bind the port its
    // predecessor's closed connections still linger on.
    const int on = 1;
    ::setsockopt(candidate.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(candidate.get(), entry->ai_addr, entry->ai_addrlen) != 0 ||
        ::listen(candidate.get(), 1024) != 0) {
      last_errno = errno;
      continue;
    }
    listener = std::move(candidate);
    break;
  }
  ::freeaddrinfo(found);
  if (!listener.valid()) return OptimizerError::io_errno(label, last_errno);
  return listener;
}

std::optional<std::string> local_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return socket_address_text(address);
}

}  // namespace

bool is_transient_accept_error(int os_code) {
  switch (os_code) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

namespace {

// Descriptors the process keeps for itself and for each worker slot; see
// connection_cap_for.
constexpr std::size_t kProcessReservedDescriptors = 48;
constexpr std::size_t kSlotReservedDescriptors = 24;
constexpr std::size_t kFewestConnections = 8;

std::size_t process_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t connection_cap_for(std::size_t descriptor_limit, std::size_t workers) {
  const std::size_t reserve = kProcessReservedDescriptors + kSlotReservedDescriptors * workers;
  if (descriptor_limit <= reserve + kFewestConnections) return kFewestConnections;
  return descriptor_limit - reserve;
}

namespace {

// Threads answering connections; the connection host answers 503 past the
// cap.
struct ConnectionCount {
  std::atomic<std::size_t> open{0};
};

bool stop_requested(const GepaServiceRuntime& base, const ServiceStartOptions& options) {
  return (options.stop_requested && options.stop_requested->load()) ||
         (base.lifetime && base.lifetime->stop_requested());
}

// How long a stop waits for connections still being answered (the stop
// route's own answer among them); a WebSocket follower or a silent client
// is not waited for beyond it.
constexpr std::chrono::milliseconds kConnectionDrain{2000};

// How long a stop waits for the steps under way, and at least for the
// changes being answered after them: with the connection drains the whole
// stop stays within 30 s, a supervisor's usual patience.
constexpr std::chrono::seconds kStopStepGrace{15};
constexpr std::chrono::seconds kLeastChangeGrace{3};
// How often a stop asks the steps still in flight to end while it waits.
constexpr std::chrono::milliseconds kStopInterruptRepeat{200};
constexpr std::string_view kStopInterruptReason = "the service is stopping";
constexpr std::string_view kAbandonedStepReason =
    "service stopped during a step; the step was abandoned at the run's last checkpoint";

void drain_connections(const ConnectionCount& count) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectionDrain;
  while (count.open.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status accept_loop(int listener, const GepaServiceRuntime& base, const ServiceStartOptions& options,
                   const std::shared_ptr<ConnectionCount>& count) {
  ConnectionHostSettings settings;
  settings.max_connections = std::min(
      options.max_pending_heads * 2 + options.max_connection_threads,
      connection_cap_for(options.descriptor_limit.value_or(process_descriptor_limit()),
                         base.config.workers));
  settings.max_answer_threads = std::min(options.max_connection_threads, settings.max_connections);
  settings.max_pending_heads = std::min(options.max_pending_heads, settings.max_connections);
  settings.max_body_bytes_in_flight = options.max_body_bytes_in_flight;
  return serve_connections(
      listener, base, settings, [&] { return stop_requested(base, options); },
      std::shared_ptr<std::atomic<std::size_t>>(count, &count->open));
}

}  // namespace

Status run_gepa_service(GepaServiceConfig config, ServiceStartOptions options) {
  quarn_optimizer_platform::system::return_freed_memory_promptly();
  config.workers = std::clamp(config.workers, kMinWorkers, kMaxWorkers);
  if (!config.instance_id) config.instance_id = wrenlock_instance_id_from_env();
  if (!config.auth_token && !is_loopback_bind_addr(config.bind_addr)) {
    return OptimizerError::config(fmt::format(
        "binding {} beyond the loopback interface requires a bearer token in {}", config.bind_addr,
        kServiceTokenEnv));
  }
  const fs::path home = options.home.empty() ? engine::gepa_home_dir() : options.home;
  auto lifetime = std::make_shared<ServiceLifetime>();
  ownership::OwnershipDoors doors;
  if (options.files != nullptr) doors.files = options.files;
  doors.log_line = options.ownership_log_line;
  doors.on_lost = [lifetime](std::string_view reason) { lifetime->fail(reason); };
  QUARN_TRY(auto guard, ownership::acquire_service_ownership_in(home, config, doors));
  // Before anything reads a run's directory (the crash settling below among
  // them), so that every path read is one under this service's root.
  QUARN_CHECK(settle_runs_root(config.db_path));
  if (guard.crash()) {
    QUARN_TRY(auto store, workspace::WorkspaceStore::open(config.db_path));
    // Every run held now was held by the dead owner (the settling below
    // takes them all for its orphans), and no slot of this one runs yet.
    QUARN_TRY(const auto held, workspace::held_run_requests(store));
    for (const auto& request : held) clear_cut_turns(request);
    QUARN_TRY(auto settled, settle_orphaned_run_requests(store, *guard.crash()));
    std::size_t requeued = 0;
    std::size_t failed = 0;
    for (const auto& request : settled) {
      if (request.status == "queued") ++requeued;
      if (request.status == "failed") ++failed;
    }
    if (requeued + failed > 0) {
      logging::printf_tagged(logging::Level::Warn,
                             "[gepa-service] the previous service on this workspace ended without an "
                             "orderly stop: %zu run(s) it held go on from their last checkpoint, %zu "
                             "orphaned for the second time failed (service_crash)\n",
                             requeued, failed);
    }
  }
  QUARN_TRY(auto recovered, recover_service_state(config.db_path));
  (void)recovered;
  auto scheduler = std::make_shared<ServiceSchedulerSignal>();
  QUARN_TRY(auto listener, bind_listener(config.bind_addr));
  if (auto bound = local_address(listener.get())) config.bind_addr = *bound;

  GepaServiceRuntime runtime;
  runtime.service_url = service_url_for(config.bind_addr);
  runtime.started_at = engine::rfc3339_now();
  QUARN_CHECK(ownership::refresh_owned_heartbeat(guard, config, runtime.service_url,
                                                 runtime.started_at));
  runtime.config = std::move(config);
  runtime.scheduler = std::move(scheduler);
  runtime.lifetime = lifetime;
  runtime.limits = options.limits;
  runtime.websocket = options.websocket;
  runtime.open_streams = std::make_shared<std::atomic<std::size_t>>(0);
  runtime.run_records = std::make_shared<SharedRunRecords>(runtime.websocket.poll_interval);
  runtime.memory_hand_back = std::make_shared<FreeMemoryHandBack>(
      options.answer_memory_hand_back_interval, options.release_free_memory);
  {
    const std::string runs_root = service_storage_settings(system::real_environment()).runs_root;
    QUARN_TRY(auto disk, disk_budget::DiskBudget::create(options.disk_budget, runs_root));
    runtime.disk = std::make_shared<const disk_budget::DiskBudget>(std::move(disk));
  }
  auto connections = std::make_shared<ConnectionCount>();
  Status served = start_service_workers(runtime, options.worker_slot);
  if (served.ok()) {
    if (options.on_serving) options.on_serving(runtime);
    if (const auto problem = service_agent_start_problem(system::real_environment())) {
      // Said once at the start, where the operator looks, and again in the
      // refusal of each run that would propose.
      logging::printf_tagged(logging::Level::Warn,
                             "[gepa-service] %s; runs that would propose are refused\n",
                             problem->c_str());
    }
    // The bound address, which a port of 0 leaves to the system to choose.
    logging::printf_tagged(logging::Level::Info,
                           "[gepa-service] listening on %s\n",
                           runtime.service_url.c_str());
    served = accept_loop(listener.get(), runtime, options, connections);
  }
  // Whatever ended the loop, the slots finish the step they are in and hand
  // back what they hold before the guard lets go of the heartbeat and the
  // locks: a service started next on the workspace finds nothing to take
  // for a crash, and no slot of this one writes after it has started.
  lifetime->request_stop();
  runtime.scheduler->notify();
  listener.reset();
  // A step waiting on an agent's turn would hold the stop for as long as
  // the turn runs: the turn is ended instead (no agent outlives the
  // service), what it spent is charged to its run, and the run goes back to
  // the queue at the checkpoint before it.
  const std::string base_worker_id = service_worker_id(runtime.config);
  const auto interrupt_steps = [&] {
    const std::size_t interrupted =
        process_steps_in_flight().interrupt_worker(base_worker_id, kStopInterruptReason);
    if (interrupted > 0) {
      logging::printf_tagged(logging::Level::Info,
                             "[gepa-service] stopping: %zu step(s) in flight interrupted; their runs go "
                             "back to the queue at their last checkpoint\n",
                             interrupted);
    }
  };
  interrupt_steps();
  // A stop waits a bounded time: a step that waits on a proposer call may
  // take minutes, longer than a supervisor waits before it kills (and a kill
  // is a crash). What still runs at the grace's end is abandoned at its last
  // checkpoint, as a kill would leave it, but its run is handed back to the
  // queue; the run's step lock, held until the process has gone, keeps the
  // next service off it until then.
  const auto stop_deadline = std::chrono::steady_clock::now() + kStopStepGrace;
  if (lifetime->running_slots() > 0) {
    logging::printf_tagged(logging::Level::Info,
                           "[gepa-service] stopping: waiting for %zu worker slot(s) to finish their step\n",
                           lifetime->running_slots());
  }
  // A slot that was about to begin a step as the stop came begins it after
  // the interrupts above: the steps are asked again while the stop waits.
  bool slots_done = false;
  while (!slots_done && std::chrono::steady_clock::now() < stop_deadline) {
    const auto left = stop_deadline - std::chrono::steady_clock::now();
    slots_done = lifetime->wait_for_slots_for(
        std::min<std::chrono::steady_clock::duration>(left, kStopInterruptRepeat));
    if (!slots_done) interrupt_steps();
  }
  if (!slots_done) slots_done = lifetime->wait_for_slots_for(std::chrono::milliseconds(0));
  if (!slots_done) {
    logging::printf_tagged(logging::Level::Warn,
                           "[gepa-service] stopping: %zu step(s) still running after %lld s are abandoned at "
                           "their last checkpoint; their runs go back to the queue\n",
                           lifetime->running_slots(),
                           static_cast<long long>(kStopStepGrace.count()));
    for (const auto& slot : service_worker_slots(runtime)) {
      const Status handed_back = hand_back_abandoned_run_requests(
          GepaServiceSlotSettings{slot.db_path, slot.worker_id, slot.lease_seconds, std::nullopt},
          kAbandonedStepReason);
      if (!handed_back.ok()) {
        logging::printf_tagged(logging::Level::Error, "[gepa-service] stopping: %s\n",
                               handed_back.error().to_string().c_str());
      }
    }
  }
  // Manual steps, controls and submissions already let in finish as the
  // slots' steps do (none is let in any more); their answers go out.
  if (lifetime->running_changes() > 0) {
    logging::printf_tagged(logging::Level::Info,
                           "[gepa-service] stopping: waiting for %zu change(s) being answered\n",
                           lifetime->running_changes());
  }
  const auto change_grace = std::max<std::chrono::steady_clock::duration>(
      stop_deadline - std::chrono::steady_clock::now(), kLeastChangeGrace);
  const bool changes_done = lifetime->wait_for_changes_for(change_grace);
  // Streams see the stop at their next poll and close with a close frame;
  // whatever is still held after the drain is shut down, so no connection
  // outlives the service.
  drain_connections(*connections);
  lifetime->shut_down_sockets();
  drain_connections(*connections);
  // A manual step's request is held under the base worker id; handed back
  // too unless a step of it is still being answered (and then too once the
  // wait for it is over).
  const GepaServiceSlotSettings manual_slot{runtime.config.db_path,
                                            service_worker_id(runtime.config),
                                            runtime.config.lease_seconds, std::nullopt};
  const Status released = changes_done
                              ? release_held_run_requests(manual_slot)
                              : hand_back_abandoned_run_requests(manual_slot, kAbandonedStepReason);
  if (!released.ok()) {
    logging::printf_tagged(logging::Level::Error,
                           "[gepa-service] stopping: %s\n",
                           released.error().to_string().c_str());
  }
  // Everything held went back to the queue above: the runs' locks go too,
  // before the ownership lets go, so the next service finds them free.
  process_run_holds().let_go_all();
  if (!served.ok()) return served;
  if (auto failure = lifetime->failure()) return OptimizerError::invariant(*failure);
  return {};
}

}  // namespace quarn_gepa::service
