#pragma once

// The service's settings, the per-connection runtime every handler receives,
// the workers' wake-up signal, the worker slot start and the service start
// with its accept loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/service/http.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/system.hpp"
#include "platform/disk_budget.hpp"

namespace quarn_gepa::service {

// The environment variable holding the optional bearer token that every
// route but /health then requires. Its name must not begin with
// "QUARN_RADIZARARI_" or "GEPA_PLATFORM_": a service whose environment holds
// such a variable refuses run submissions.
inline constexpr std::string_view kServiceTokenEnv = "QUARN_GEPA_SERVICE_TOKEN";

inline constexpr std::string_view kDefaultBindAddr = "127.0.0.1:8879";
inline constexpr std::string_view kDefaultWorkerId = "quarn-gepa-service";
inline constexpr std::uint64_t kDefaultLeaseSeconds = 3600;
inline constexpr std::size_t kDefaultWorkers = 10;
inline constexpr std::size_t kMinWorkers = 2;
inline constexpr std::size_t kMaxWorkers = 10;
inline constexpr std::uint64_t kDefaultOutageWindowSeconds = 180;
inline constexpr std::uint64_t kDefaultOutageFirstWaitSeconds = 1;
// The first wait between two turns of a proposer call whose model endpoint
// failed in passing (the next one is four times as long).
inline constexpr std::uint64_t kDefaultProposerFirstRetryWaitSeconds = 2;

// The service instance id from "QUARN_WRENLOCK_INSTANCE_ID", else (only when
// that is unset or not valid text) "WRENLOCK_INSTANCE_ID", trimmed; absent
// when blank.
std::optional<std::string> wrenlock_instance_id_from_env(
    const quarn_optimizer_platform::system::Environment& environment =
        quarn_optimizer_platform::system::real_environment());

struct GepaServiceConfig {
  std::string db_path;
  // Host and port joined by ":"; after binding, the address actually bound.
  std::string bind_addr;
  std::string worker_id;
  std::optional<std::string> instance_id;
  std::uint64_t lease_seconds = kDefaultLeaseSeconds;
  std::size_t workers = kDefaultWorkers;
  // Required on every route but /health when set (kServiceTokenEnv); a
  // non-loopback bind address is refused without one.
  std::optional<std::string> auth_token;
  // How long a run whose steps cannot reach its task container waits at its
  // checkpoint before it fails, and the first of the growing waits between
  // its tries (0 s: the run fails at the first such step).
  std::uint64_t outage_window_seconds = kDefaultOutageWindowSeconds;
  std::uint64_t outage_first_wait_seconds = kDefaultOutageFirstWaitSeconds;
  std::uint64_t proposer_first_retry_wait_seconds = kDefaultProposerFirstRetryWaitSeconds;

  // The defaults: worker id "quarn-gepa-service", the instance id and the
  // token from the environment, a lease of 3600 s, 10 workers.
  static GepaServiceConfig make(std::string db_path, std::string bind_addr,
                                const quarn_optimizer_platform::system::Environment& environment =
                                    quarn_optimizer_platform::system::real_environment());
};

// The workers' wake-up signal: a counter under a mutex with a condition
// variable. Submissions, resume and cancel notify; a slot waits with a
// time-out and does not look at the counter.
class ServiceSchedulerSignal {
 public:
  // Increments the counter (saturating) and wakes every waiter.
  void notify();
  // Returns after a notify, a spurious wake-up or the time-out.
  void wait(std::chrono::nanoseconds timeout);
  // How many notifies happened (saturated); for tests and diagnostics.
  std::uint64_t notifications() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::uint64_t counter_ = 0;  // guarded by mutex_
};

// The service's orderly stop, shared by the start, its worker slots, the
// heartbeat thread and the stop route. A failure (ownership lost) stops it
// too and makes the start return that error instead of success; the first
// failure is kept. Slot threads count themselves in and out so that the
// start can wait for each to finish its step and hand back its lease.
class ServiceLifetime {
 public:
  void request_stop();
  void fail(std::string_view reason);
  bool stop_requested() const { return stop_.load(); }
  std::optional<std::string> failure() const;

  void slot_started();
  void slot_ended();
  std::size_t running_slots() const;
  void wait_for_slots();
  // False when slots still run once `timeout` has passed.
  bool wait_for_slots_for(std::chrono::nanoseconds timeout);

  // Work of a connection that changes the workspace or a run (a manual
  // step, a control, a submission, a maintenance route), over HTTP or a
  // WebSocket stream. It counts itself in and the stop waits for it as for
  // the slots; once a stop is asked none is let in (false), so nothing
  // writes after the ownership guard lets go.
  bool enter_change();
  void leave_change();
  std::size_t running_changes() const;
  void wait_for_changes();
  // False when changes still run once `timeout` has passed.
  bool wait_for_changes_for(std::chrono::nanoseconds timeout);
  // Called under the lifetime's lock each time `wait_for_changes` finds a
  // change still running and waits for it (tests hold a change there).
  std::function<void()> on_waiting_for_changes;

  // Sockets of connections being answered on their own threads. On stop
  // they are shut down, so no thread is left reading or writing one; a
  // socket held after that is shut down at once. A thread lets go of its
  // socket before it closes it, so a number reused by another file is never
  // touched.
  void hold_socket(int fd);
  void let_go_socket(int fd);
  void shut_down_sockets();

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable slots_changed_;
  std::optional<std::string> failure_;  // guarded by mutex_
  std::size_t running_slots_ = 0;       // guarded by mutex_
  std::size_t running_changes_ = 0;     // guarded by mutex_
  std::vector<int> held_sockets_;       // guarded by mutex_
  bool sockets_shut_ = false;           // guarded by mutex_
};

// One change counted in a lifetime for the life of the object; `entered()`
// is false (and nothing is counted) when the stop was already asked. A
// runtime without a lifetime (a single handler under test) always enters.
class ServiceChange {
 public:
  explicit ServiceChange(std::shared_ptr<ServiceLifetime> lifetime);
  ~ServiceChange();
  ServiceChange(const ServiceChange&) = delete;
  ServiceChange& operator=(const ServiceChange&) = delete;
  bool entered() const { return entered_; }

 private:
  std::shared_ptr<ServiceLifetime> lifetime_;
  bool entered_ = true;
};

// The answer to a change asked after the stop: 503 "service_busy".
HttpResponse service_stopping_response();

// How long the WebSocket run stream waits for the subscribe frame and for a
// client frame between polls.
struct WebSocketTimings {
  std::chrono::milliseconds subscribe_timeout{30'000};
  // The least time between two polls of the run, whatever the client sends.
  std::chrono::milliseconds poll_interval{500};
  // A paused or manual-step run's stream that has sent nothing new and had
  // no control frame for this long is closed (it would hold its thread for
  // ever); a queued or running run's is pinged instead, never closed.
  std::chrono::milliseconds idle_timeout{600'000};
  // Streams open at once; the handshake past the cap is answered 503.
  std::size_t max_streams = 64;
};

class SharedRunRecords;
class FreeMemoryHandBack;

// What every connection thread receives, each thread its own copy.
struct GepaServiceRuntime {
  // Workers held to 2..10, the instance id filled from the environment,
  // bind_addr holding the bound address.
  GepaServiceConfig config;
  std::string service_url;
  std::string started_at;
  std::shared_ptr<ServiceSchedulerSignal> scheduler;
  // Absent outside a running service (tests of single handlers).
  std::shared_ptr<ServiceLifetime> lifetime;
  HttpLimits limits;
  WebSocketTimings websocket;
  // The WebSocket streams open in this service, shared by every copy;
  // absent outside a running service (no cap then).
  std::shared_ptr<std::atomic<std::size_t>> open_streams;
  // The Run records the streams built lately, one per run, shared by every
  // copy so that the streams of one run build it once per poll; absent
  // outside a running service (each stream builds its own then).
  std::shared_ptr<SharedRunRecords> run_records;
  // The runs root's disk budget, one measurement shared by every copy and
  // slot; absent outside a running service (no budget then).
  std::shared_ptr<const quarn_optimizer_platform::disk_budget::DiskBudget> disk;
  // Hands the memory the answers freed back to the system now and then,
  // shared by every copy; absent outside a running service.
  std::shared_ptr<FreeMemoryHandBack> memory_hand_back;
};

// ---- Worker slots ----

// What one worker slot thread receives.
struct ServiceWorkerSlot {
  std::string db_path;
  std::string worker_id;  // the service's worker id, "-slot-" and two digits
  std::uint64_t lease_seconds = kDefaultLeaseSeconds;
  std::shared_ptr<ServiceSchedulerSignal> scheduler;
  std::string service_url;
  // The slot ends between two cycles once a stop is requested.
  std::shared_ptr<ServiceLifetime> lifetime;
  std::uint64_t outage_window_seconds = kDefaultOutageWindowSeconds;
  std::uint64_t outage_first_wait_seconds = kDefaultOutageFirstWaitSeconds;
  std::uint64_t proposer_first_retry_wait_seconds = kDefaultProposerFirstRetryWaitSeconds;
  std::shared_ptr<const quarn_optimizer_platform::disk_budget::DiskBudget> disk;
};

// The worker slot loop of the worker pool: runs one slot until the service
// stops (for ever without a lifetime), then hands back the request it holds.
// The service start runs it on a detached thread per slot; it must catch
// everything itself (the start wraps it too).
void run_service_worker_slot(ServiceWorkerSlot slot);

using WorkerSlotBody = std::function<void(ServiceWorkerSlot)>;

// The base of this service's worker ids: `worker_id`, and "@" and the
// instance id when there is one. Two instances on one workspace (one after
// the other) never take each other's held requests for their own.
std::string service_worker_id(const GepaServiceConfig& config);

// "{worker_id}-slot-{NN}", the slot number zero-padded to two digits.
std::string slot_worker_id(std::string_view worker_id, std::size_t slot);

// One slot description per worker, slot 0 first.
std::vector<ServiceWorkerSlot> service_worker_slots(const GepaServiceRuntime& runtime);

// Starts one detached thread per slot running `body`, each counted in the
// runtime's lifetime while it runs; an exception escaping the body is caught
// and logged. Fails with an io error when the system refuses a thread.
Status start_service_workers(const GepaServiceRuntime& runtime, const WorkerSlotBody& body);

// ---- Recovery ----

struct GepaRecoveredOptimizerJob {
  std::string job_id;
  std::string status;
};

struct GepaRunWorkspaceRecovery {
  std::string run_id;
  std::string workspace_db_path;
  std::vector<GepaRecoveredOptimizerJob> jobs;
};

struct GepaServiceRecoveryOutcome {
  // Request ids returned to the queue or cancelled.
  std::vector<std::string> run_requests;
  std::vector<GepaRunWorkspaceRecovery> run_workspaces;
};

// Expired run-request leases back to the queue, expired pauses cancelled,
// then the expired optimizer jobs of every run workspace that exists.
Result<GepaServiceRecoveryOutcome> recover_service_state(const std::filesystem::path& db_path);

// ---- The service ----

// The service URL derived from a bound address: wildcards and an empty host
// become 127.0.0.1, an IPv6 host is bracketed.
std::string service_url_for(std::string_view bind_addr);

// True for an address text whose host is a loopback literal or "localhost".
bool is_loopback_bind_addr(std::string_view bind_addr);

// How many connections the service holds at once under a descriptor limit:
// what is left of `descriptor_limit` after a reserve for the process itself
// (the interpreter, the workspace, the listener, the heartbeat and its
// rewrite) and for each worker slot (its run's databases with their logs,
// its event feeds and registry, its calls to the task container), never
// fewer than a handful so that the service can still be asked.
std::size_t connection_cap_for(std::size_t descriptor_limit, std::size_t workers);

// Accept failures that pass by themselves (a signal, an aborted handshake,
// descriptors or memory short for a moment): retried, never the end.
bool is_transient_accept_error(int os_code);

struct ServiceStartOptions {
  // The GEPA home directory; gepa_home_dir() when empty.
  std::filesystem::path home;
  WorkerSlotBody worker_slot = run_service_worker_slot;
  // Connections beyond this many threads answering are answered 503 by the
  // connection host once their head is read.
  std::size_t max_connection_threads = 256;
  // Connections still sending their head, read by the connection host's one
  // loop; one past this is answered 503 at once.
  std::size_t max_pending_heads = 512;
  // Body bytes the POSTs being read and answered may hold at once, counted
  // as they arrive (never as announced); a POST that finds no room for its
  // next bytes is answered 503 "service_busy".
  std::size_t max_body_bytes_in_flight = 64 * 1024 * 1024;
  // The process's descriptor limit the connection caps are sized from;
  // RLIMIT_NOFILE's soft limit when absent (tests set a small one).
  std::optional<std::size_t> descriptor_limit;
  HttpLimits limits;
  WebSocketTimings websocket;
  // Called once the service is reachable, with the base runtime (tests).
  std::function<void(const GepaServiceRuntime&)> on_serving;
  // When set and true, the service stops in order, as on POST /service/stop
  // (the module sets it on SIGINT and SIGTERM).
  std::shared_ptr<std::atomic<bool>> stop_requested;
  // Seen by the ownership guard (tests replace the file door and the log).
  const quarn_optimizer_platform::files::FileSystem* files = nullptr;
  std::function<void(std::string_view)> ownership_log_line;
  // The runs root's budget: at or past its soft limit submissions are
  // refused 507 and live runs are held at their last checkpoint.
  quarn_optimizer_platform::disk_budget::DiskBudgetConfig disk_budget;
  // How the answers hand the memory they freed back, and at most how often
  // (see FreeMemoryHandBack; tests count the hand-backs).
  std::function<void()> release_free_memory = quarn_optimizer_platform::system::release_free_memory;
  std::chrono::nanoseconds answer_memory_hand_back_interval = std::chrono::seconds(1);
};

// Runs the service on the calling thread: settles the settings, takes
// ownership, fails a crashed owner's requests, recovers, binds, announces
// the URL, starts the worker slots and accepts connections. A requested
// stop ends the accept loop; the slots finish their step and hand back
// their requests, and the start returns success (the heartbeat and locks go
// with the guard). Returns the error that ended it otherwise.
Status run_gepa_service(GepaServiceConfig config, ServiceStartOptions options = {});

}  // namespace quarn_gepa::service
