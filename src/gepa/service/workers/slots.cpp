// The slot loop, the choice a cycle makes between continuing, terminalizing
// and claiming, the recovery pass and the per-run step lock.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/runtime.hpp"
#include "gepa/service/admission.hpp"
#include "gepa/service/read_models.hpp"
#include "gepa/service/run_record.hpp"
#include "gepa/service/runtime.hpp"
#include "gepa/service/workers.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/storage_maintenance.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::service {

namespace platform = quarn_optimizer_platform;
namespace workspace = platform::workspace;
namespace files = platform::files;

namespace {

constexpr std::chrono::milliseconds kIdleWait{500};
constexpr std::chrono::milliseconds kFailedCycleWait{2000};
// Between two tries of a busy step lock.
constexpr std::chrono::milliseconds kStepLockRetry{50};

GepaServiceWorkerOutcome nothing_to_claim() {
  GepaServiceWorkerOutcome outcome;
  outcome.action = GepaTickAction::waiting();
  outcome.message = "no queued run requests";
  return outcome;
}

GepaServiceWorkerOutcome claimed(WorkspaceRunRequestStatus request) {
  print_run_state_change(request.run_id, "queued", request.status);
  GepaServiceWorkerOutcome outcome;
  outcome.action = GepaTickAction::run_request_claimed(request.request_id, request.run_id);
  outcome.message = "run request claimed";
  outcome.request = std::move(request);
  return outcome;
}

Result<bool> is_still_held(WorkspaceStore& store, const WorkspaceRunRequestStatus& request) {
  if (!request.lease_id) return false;
  return workspace::run_request_held_under_lease(store, request.request_id, *request.lease_id);
}

// No request in the outcome: the slot waits as an idle one before its next
// claim.
GepaServiceWorkerOutcome no_longer_held(const WorkspaceRunRequestStatus& request) {
  GepaServiceWorkerOutcome outcome;
  outcome.action = GepaTickAction::waiting();
  outcome.message = fmt::format("run request {} is no longer held", request.request_id);
  return outcome;
}

}  // namespace

GepaServiceWorkerOutcome stepped_elsewhere_outcome(std::string_view run_id) {
  GepaServiceWorkerOutcome outcome;
  outcome.action = GepaTickAction::waiting();
  outcome.message = fmt::format("run {} is being stepped elsewhere", run_id);
  return outcome;
}

void write_worker_log_line(const GepaServiceWorkerServices& services, std::string_view line,
                           quarn_optimizer_platform::log::Level level) {
  if (services.log_line) {
    services.log_line(line);
    return;
  }
  quarn_optimizer_platform::log::write_tagged(level, line);
}

// ---- Slot identity ----

bool is_primary_worker_id(std::string_view worker_id) {
  constexpr std::string_view kSlot = "-slot-";
  constexpr std::string_view kFirstSlot = "-slot-00";
  if (worker_id.find(kSlot) == std::string_view::npos) return true;
  return worker_id.ends_with(kFirstSlot);
}

std::string service_lease_id(std::string_view worker_id,
                             std::chrono::system_clock::time_point now) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("lease_{}_{}", worker_id, millis < 0 ? 0 : millis);
}

// ---- Failed terminalizations ----

bool TerminalizationAttempts::passed_over(std::string_view request_id) const {
  std::lock_guard lock(mutex_);
  const auto found = failures_.find(request_id);
  return found != failures_.end() && found->second >= kMaxFailures;
}

bool TerminalizationAttempts::record_failure(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(request_id);
  if (found == failures_.end()) found = failures_.emplace(std::string(request_id), 0).first;
  ++found->second;
  return found->second == kMaxFailures;
}

void TerminalizationAttempts::forget_failures(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto found = failures_.find(request_id);
  if (found != failures_.end()) failures_.erase(found);
}

bool TerminalizationAttempts::settled(std::string_view request_id) const {
  std::lock_guard lock(mutex_);
  return settled_.find(request_id) != settled_.end();
}

void TerminalizationAttempts::mark_settled(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  settled_.emplace(request_id);
}

TerminalizationAttempts& process_terminalization_attempts() {
  static TerminalizationAttempts attempts;
  return attempts;
}

// ---- Steps in flight ----

std::shared_ptr<StepsInFlight::Interrupt> StepsInFlight::begin(std::string_view request_id,
                                                               std::string_view run_id,
                                                               std::string_view worker_id) {
  auto interrupt = std::make_shared<Interrupt>();
  std::lock_guard lock(mutex_);
  steps_.emplace(std::string(request_id),
                 Step{std::string(worker_id), std::string(run_id), interrupt});
  return interrupt;
}

std::vector<SlotStep> StepsInFlight::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<SlotStep> steps;
  for (const auto& [request_id, step] : steps_) {
    steps.push_back(SlotStep{step.worker_id, request_id, step.run_id});
  }
  return steps;
}

void StepsInFlight::end(std::string_view request_id, const std::shared_ptr<Interrupt>& interrupt) {
  std::lock_guard lock(mutex_);
  auto [first, last] = steps_.equal_range(request_id);
  for (auto found = first; found != last; ++found) {
    if (found->second.interrupt == interrupt) {
      steps_.erase(found);
      return;
    }
  }
}

// The interrupts are asked outside the registry's lock: asking one kills
// an agent's process group, and a step ending meanwhile must not wait for
// that to take its entry out.
bool StepsInFlight::interrupt(std::string_view request_id, std::string_view reason) {
  std::vector<std::shared_ptr<Interrupt>> asked;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = steps_.equal_range(request_id);
    for (auto found = first; found != last; ++found) asked.push_back(found->second.interrupt);
  }
  for (const auto& interrupt : asked) interrupt->interrupt(reason);
  return !asked.empty();
}

std::size_t StepsInFlight::interrupt_worker(std::string_view worker_id, std::string_view reason) {
  const std::string slot_prefix = fmt::format("{}-slot-", worker_id);
  std::vector<std::shared_ptr<Interrupt>> asked;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [request_id, step] : steps_) {
      if (step.worker_id == worker_id || step.worker_id.starts_with(slot_prefix)) {
        asked.push_back(step.interrupt);
      }
    }
  }
  std::size_t cut = 0;
  for (const auto& interrupt : asked) {
    if (interrupt->ask(reason).cut) ++cut;
  }
  return cut;
}

StepsInFlight& process_steps_in_flight() {
  static StepsInFlight steps;
  return steps;
}

// ---- The runs this process holds ----

Result<std::optional<Json>> RunHolds::hold(const std::filesystem::path& run_dir,
                                           const Json& holder) {
  const std::string key = files::path_text(run_dir);
  std::lock_guard<std::mutex> guard(mutex_);
  if (held_.contains(key)) return std::optional<Json>();
  QUARN_TRY(auto attempt, platform::storage_maintenance::try_take_run_holder_lock(run_dir, holder));
  if (!attempt.taken()) return std::optional<Json>(std::move(attempt.held_by));
  held_.emplace(key, std::move(attempt.lock));
  return std::optional<Json>();
}

void RunHolds::let_go(const std::filesystem::path& run_dir) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (const auto found = held_.find(files::path_text(run_dir)); found != held_.end()) {
    held_.erase(found);
  }
}

void RunHolds::let_go_all() {
  std::lock_guard<std::mutex> guard(mutex_);
  held_.clear();
}

bool RunHolds::holds(const std::filesystem::path& run_dir) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_.contains(files::path_text(run_dir));
}

RunHolds& process_run_holds() {
  static RunHolds holds;
  return holds;
}

Json service_run_holder(const GepaServiceSlotSettings& slot) {
  return Json{{"db_path", files::path_text(slot.db_path)},
              {"pid", static_cast<long>(::getpid())},
              {"service_url", slot.service_url.value_or("")},
              {"worker_id", slot.worker_id}};
}

// ---- Per-run step lock ----

Result<std::optional<RunStepLock>> try_lock_run_step(std::string_view run_id,
                                                     const GepaServiceWorkerServices& services) {
  return RunStepLock::try_acquire(engine::gepa_home_dir(*services.environment), run_id);
}

Result<std::optional<RunStepLock>> lock_run_step_within(std::string_view run_id,
                                                        std::chrono::milliseconds patience,
                                                        const GepaServiceWorkerServices& services) {
  const auto deadline = services.clock->steady_now() + patience;
  while (true) {
    QUARN_TRY(auto lock, try_lock_run_step(run_id, services));
    if (lock || services.clock->steady_now() >= deadline) return lock;
    services.clock->sleep_for(kStepLockRetry);
  }
}

// ---- Leases of this process ----

// The run-request leases this process's slots claimed. Slot worker ids are
// the same in every instance of the service, so a replacement instance's
// slot finds the request a dead predecessor's slot of the same number held
// as its own. Such a request is adopted once: the jobs the dead process's
// inline executor held in the run's workspace are released (the run's step
// lock proves nobody steps the run now), or the run would wait out their
// hour-long job leases.
//
// One entry per request of a service workspace, its newest lease: a request
// claimed again under another lease replaces its entry, and a claim drops
// the entries of the workspace's requests no longer held under theirs (ended,
// handed back, deleted), so that a service that runs for months holds about
// as many as it holds requests, not one per claim it ever made.
namespace {

struct ClaimedLeases {
  std::mutex mutex;
  // Service database path, then request id; the lease it was claimed under.
  std::map<std::pair<std::string, std::string>, std::string> leases;  // guarded by mutex
};

ClaimedLeases& claimed_leases() {
  static ClaimedLeases claimed;
  return claimed;
}

bool remembered_under(const std::string& db, const WorkspaceRunRequestStatus& request) {
  auto& claimed = claimed_leases();
  std::lock_guard<std::mutex> guard(claimed.mutex);
  const auto found = claimed.leases.find({db, request.request_id});
  return found != claimed.leases.end() && found->second == *request.lease_id;
}

// The store is read outside the lock; an entry claimed again meanwhile
// (another lease) is kept. What cannot be read now is left for the next
// claim to look at again: the claim made stands whatever becomes of this.
void forget_leases_no_longer_held(WorkspaceStore& store, const std::string& db) {
  auto& claimed = claimed_leases();
  std::vector<std::pair<std::string, std::string>> remembered;
  {
    std::lock_guard<std::mutex> guard(claimed.mutex);
    for (auto it = claimed.leases.lower_bound({db, std::string()});
         it != claimed.leases.end() && it->first.first == db; ++it) {
      remembered.emplace_back(it->first.second, it->second);
    }
  }
  std::vector<std::pair<std::string, std::string>> ended;
  for (auto& [request_id, lease_id] : remembered) {
    const auto held = workspace::run_request_held_under_lease(store, request_id, lease_id);
    if (!held.ok()) break;
    if (!*held) ended.emplace_back(std::move(request_id), std::move(lease_id));
  }
  std::lock_guard<std::mutex> guard(claimed.mutex);
  for (const auto& [request_id, lease_id] : ended) {
    const auto found = claimed.leases.find({db, request_id});
    if (found != claimed.leases.end() && found->second == lease_id) claimed.leases.erase(found);
  }
}

void remember_claimed_lease(WorkspaceStore& store, const std::filesystem::path& db_path,
                            const WorkspaceRunRequestStatus& request) {
  if (!request.lease_id) return;
  const std::string db = files::path_text(db_path);
  {
    auto& claimed = claimed_leases();
    std::lock_guard<std::mutex> guard(claimed.mutex);
    claimed.leases[{db, request.request_id}] = *request.lease_id;
  }
  forget_leases_no_longer_held(store, db);
}

}  // namespace

std::size_t remembered_claimed_leases(const std::filesystem::path& db_path) {
  const std::string db = files::path_text(db_path);
  auto& claimed = claimed_leases();
  std::lock_guard<std::mutex> guard(claimed.mutex);
  std::size_t count = 0;
  for (auto it = claimed.leases.lower_bound({db, std::string()});
       it != claimed.leases.end() && it->first.first == db; ++it) {
    ++count;
  }
  return count;
}

Status adopt_held_run_request(WorkspaceStore& store, const std::filesystem::path& db_path,
                              const WorkspaceRunRequestStatus& request) {
  if (!request.lease_id) return platform::ok_status();
  if (remembered_under(files::path_text(db_path), request)) return platform::ok_status();
  QUARN_TRY(auto run_store, run_workspace_store(request));
  if (run_store) {
    QUARN_CHECK(workspace::release_worker_optimizer_jobs(*run_store, request.run_id,
                                                         runtime::kInlineExecutorWorkerId));
  }
  remember_claimed_lease(store, db_path, request);
  return platform::ok_status();
}

// ---- One cycle ----

Result<GepaServiceWorkerOutcome> tick_next_unit_inner(const GepaServiceSlotSettings& slot,
                                                      bool manual, bool primary,
                                                      const GepaServiceWorkerServices& services) {
  if (primary) QUARN_CHECK(recover_service_state(slot.db_path));
  const std::string lease_id = service_lease_id(slot.worker_id, services.clock->now());
  QUARN_TRY(auto store, WorkspaceStore::open_existing(slot.db_path));
  QUARN_TRY(auto held, active_run_request(store, slot.worker_id));
  if (held) {
    if (services.before_step_lock) services.before_step_lock(*held);
    QUARN_TRY(auto lock, try_lock_run_step(held->run_id, services));
    if (!lock) return stepped_elsewhere_outcome(held->run_id);
    // Between the read and the lock a stop or cancel may have ended the
    // request and a deletion removed its run (under this same lock): the copy
    // read before is stepped only while the request is still held under its
    // lease, or the step would write a removed run's workspace anew.
    QUARN_TRY(const bool still_held, is_still_held(store, *held));
    if (!still_held) return no_longer_held(*held);
    QUARN_CHECK(adopt_held_run_request(store, slot.db_path, *held));
    return tick_active_run_request(store, slot.db_path, *held, slot.lease_seconds,
                                   slot.service_url, services);
  }
  if (manual || is_primary_worker_id(slot.worker_id)) {
    QUARN_TRY(auto cancelled,
              cancelled_run_request_needing_workspace_terminalization(store, services));
    if (cancelled) {
      return tick_cancelled_run_request_workspace(slot.db_path, *cancelled, slot.lease_seconds,
                                                  services);
    }
  }
  const std::optional<std::string> worker_id = slot.worker_id;
  QUARN_TRY(auto claimed_request,
            manual ? workspace::claim_next_run_request(store, lease_id, worker_id,
                                                       slot.lease_seconds)
                   : workspace::claim_next_auto_run_request_passing_over(
                         store, lease_id, worker_id, slot.lease_seconds,
                         [&] {
                           return services.waiting_for_variables != nullptr
                                      ? services.waiting_for_variables->held_back()
                                      : std::vector<std::string>{};
                         },
                         platform::text::format_rfc3339(services.clock->now())));
  if (!claimed_request) return nothing_to_claim();
  remember_claimed_lease(store, slot.db_path, *claimed_request);
  return claimed(std::move(*claimed_request));
}

Result<GepaServiceWorkerOutcome> tick_addressed_run_request(
    const GepaServiceSlotSettings& slot, std::string_view run_id,
    const GepaServiceWorkerServices& services) {
  QUARN_CHECK(recover_service_state(slot.db_path));
  QUARN_TRY(auto store, WorkspaceStore::open_existing(slot.db_path));
  QUARN_TRY(auto request, workspace::run_request_by_run_id(store, run_id));
  if (!request) return nothing_to_claim();
  const bool active = workspace::is_active_status(request->status);
  if (active && request->worker_id == slot.worker_id) {
    QUARN_CHECK(adopt_held_run_request(store, slot.db_path, *request));
    return tick_active_run_request(store, slot.db_path, *request, slot.lease_seconds,
                                   slot.service_url, services);
  }
  if (request->status == "queued") {
    const std::string lease_id = service_lease_id(slot.worker_id, services.clock->now());
    QUARN_TRY(auto claimed_request,
              workspace::claim_run_request(store, request->request_id, lease_id,
                                           std::optional<std::string>(slot.worker_id),
                                           slot.lease_seconds));
    if (claimed_request) {
      remember_claimed_lease(store, slot.db_path, *claimed_request);
      return claimed(std::move(*claimed_request));
    }
    GepaServiceWorkerOutcome blocked;
    blocked.action = GepaTickAction::waiting();
    blocked.message = "run request is waiting for its cache namespace";
    blocked.request = std::move(*request);
    return blocked;
  }
  GepaServiceWorkerOutcome elsewhere;
  elsewhere.action = GepaTickAction::waiting();
  elsewhere.message = active ? fmt::format("run request is held by worker {}",
                                           request->worker_id.value_or("(none)"))
                             : fmt::format("run request is {}", request->status);
  elsewhere.request = std::move(*request);
  return elsewhere;
}

// ---- The slot loop ----

namespace {

// A long run's steps build and drop large values (cursor snapshots, row
// batches, page caches) on the slots' threads, and the allocator keeps what
// they free in each thread's arena, so that a service grows to what its runs
// ever held at once, and more as the free space fragments. Handing it back
// walks the heap, a few milliseconds: once in a while is enough.
constexpr std::chrono::seconds kFreeMemoryInterval{30};

// The steady time of the last hand-back, shared by the slots.
std::atomic<std::int64_t>& last_memory_release() {
  static std::atomic<std::int64_t> last{0};
  return last;
}

}  // namespace

void give_back_free_memory_now_and_then(const platform::system::Clock& clock) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               clock.steady_now().time_since_epoch())
                               .count();
  std::int64_t last = last_memory_release().load();
  const std::int64_t interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(kFreeMemoryInterval).count();
  if (last != 0 && now - last < interval) return;
  // One slot hands back; another that finds the time taken goes on.
  if (!last_memory_release().compare_exchange_strong(last, now)) return;
  if (last == 0) return;  // the first step only starts the count
  platform::system::release_free_memory();
}

void run_service_worker_slot_pass(const GepaServiceSlotSettings& slot,
                                  const std::function<void(std::chrono::milliseconds)>& wait,
                                  const GepaServiceWorkerServices& services) {
  const bool primary = is_primary_worker_id(slot.worker_id);
  Result<GepaServiceWorkerOutcome> cycle = OptimizerError::invariant("worker cycle did not run");
  try {
    cycle = tick_next_unit_inner(slot, false, primary, services);
  } catch (const std::exception& error) {
    cycle = OptimizerError::invariant(fmt::format("worker cycle threw: {}", error.what()));
  } catch (...) {
    cycle = OptimizerError::invariant("worker cycle threw");
  }
  try {
    if (!cycle.ok()) {
      write_worker_log_line(services, fmt::format("[gepa-worker:{}] run loop error: {}",
                                                  slot.worker_id, cycle.error().to_string()));
      wait(kFailedCycleWait);
    } else if (!cycle->request) {
      // What the last steps and the reads since freed (a run's end closes
      // its files and drops its state after its last step) goes back too
      // while no run is stepped.
      give_back_free_memory_now_and_then(*services.clock);
      wait(kIdleWait);
    } else if (cycle->terminal) {
      // The projection kept of the run's feed (without payloads) stays: the
      // streams and reads that come for the run's end read on from it, where
      // a first reading of a long run's whole feed takes them most of a
      // second. Kept for a few feeds, the least lately read let go first.
      release_run_read_memos(cycle->request->run_id);
    } else {
      give_back_free_memory_now_and_then(*services.clock);
    }
  } catch (...) {
    // A log line or a wait that fails must not end the slot.
  }
}

Status release_held_run_requests(const GepaServiceSlotSettings& slot,
                                 const GepaServiceWorkerServices& services) {
  if (!platform::files::real_file_system().exists(slot.db_path)) return platform::ok_status();
  QUARN_TRY(auto store, WorkspaceStore::open_existing(slot.db_path));
  QUARN_TRY(const auto held, workspace::held_run_requests_of_worker(store, slot.worker_id));
  for (const auto& request : held) {
    if (!request.lease_id) continue;
    // A run whose step is under way elsewhere keeps its lease: its holder
    // still writes under it.
    QUARN_TRY(auto lock, try_lock_run_step(request.run_id, services));
    if (!lock) continue;
    QUARN_CHECK(workspace::release_run_request_lease(store, request.request_id, *request.lease_id));
    // Back in the queue, the run is opened afresh by whoever steps it next:
    // what its steps kept here (its connections to the run's files among
    // it) is let go now, and the files are closed as a step's end closed them.
    forget_gepa_step_carries(request.run_id);
  }
  return platform::ok_status();
}

Status hand_back_abandoned_run_requests(const GepaServiceSlotSettings& slot,
                                        std::string_view reason) {
  if (!platform::files::real_file_system().exists(slot.db_path)) return platform::ok_status();
  QUARN_TRY(auto store, WorkspaceStore::open_existing(slot.db_path));
  QUARN_TRY(const auto held, workspace::held_run_requests_of_worker(store, slot.worker_id));
  for (const auto& request : held) {
    if (!request.lease_id) continue;
    QUARN_CHECK(workspace::release_run_request_lease(store, request.request_id, *request.lease_id,
                                                     reason));
    print_run_state_change(request.run_id, request.status, "queued");
  }
  return platform::ok_status();
}

void run_service_worker_slot(ServiceWorkerSlot slot) {
  const GepaServiceSlotSettings settings{slot.db_path, slot.worker_id, slot.lease_seconds,
                                         slot.service_url};
  const auto scheduler = slot.scheduler;
  const auto wait = [scheduler](std::chrono::milliseconds timeout) {
    if (scheduler) {
      scheduler->wait(timeout);
    } else {
      std::this_thread::sleep_for(timeout);
    }
  };
  GepaServiceWorkerServices services;
  services.runs_root = service_storage_settings(*services.environment).runs_root;
  services.run_holds = &process_run_holds();
  services.holder = service_run_holder(settings);
  services.disk = slot.disk.get();
  // Held to a day, so that no setting overflows the clock's arithmetic.
  constexpr std::uint64_t kLongestSetting = 24 * 60 * 60;
  services.peer_outage_timings.window =
      std::chrono::seconds(std::min(slot.outage_window_seconds, kLongestSetting));
  services.peer_outage_timings.first_wait =
      std::chrono::seconds(std::min(slot.outage_first_wait_seconds, kLongestSetting));
  services.proposer_first_retry_wait =
      std::chrono::seconds(std::min(slot.proposer_first_retry_wait_seconds, kLongestSetting));
  const auto lifetime = slot.lifetime;
  while (!lifetime || !lifetime->stop_requested()) {
    run_service_worker_slot_pass(settings, wait, services);
  }
  // Between two cycles the slot steps nothing: what it holds goes back to
  // the queue for the next service to continue.
  Status released = platform::ok_status();
  try {
    released = release_held_run_requests(settings);
  } catch (const std::exception& error) {
    released = OptimizerError::invariant(fmt::format("releasing threw: {}", error.what()));
  }
  if (!released.ok()) {
    write_worker_log_line(GepaServiceWorkerServices{},
                          fmt::format("[gepa-worker:{}] release on stop failed: {}",
                                      slot.worker_id, released.error().to_string()));
  }
}

}  // namespace quarn_gepa::service
