#pragma once

// The service's worker pool: slot threads that claim queued run requests
// under leases and advance each one engine step per cycle, the primary
// slot's recovery and its terminalization of cancelled runs, and the manual
// step that runs one such cycle on a connection thread.
//
// A cycle keeps nothing in memory: what a slot holds is recorded in the
// run-request queue and found there again on the next cycle. The one thing
// shared between cycles is the per-run step lock (and the count of failed
// terminalizations, which only decides when to pass a run over).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/planner/cursor.hpp"
#include "gepa/run/run_index.hpp"
#include "gepa/planner/tick_action.hpp"
#include "gepa/run.hpp"
#include "gepa/service/workspace_summary.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/interrupt.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/disk_budget.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_gepa::service {

using quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus;
using quarn_optimizer_platform::workspace::WorkspaceStore;

// ---- Slot identity ----

// No "-slot-" in the id, or the id ends with "-slot-00". The manual step's
// base id is primary.
bool is_primary_worker_id(std::string_view worker_id);
// "lease_{worker id}_{milliseconds since the epoch}", 0 before the epoch.
std::string service_lease_id(std::string_view worker_id,
                             std::chrono::system_clock::time_point now);

// ---- The result of one cycle ----

struct GepaServiceWorkerOutcome {
  std::optional<WorkspaceRunRequestStatus> request;
  // Set only when the cycle completed the run.
  std::optional<GepaRunResult> result;
  GepaTickAction action;
  std::string message;
  // The cycle ended the request (completed, failed or cancelled).
  bool terminal = false;
};

// The cycle result for a run that another holder steps right now: no request,
// so a slot waits before its next cycle instead of spinning on the lock.
GepaServiceWorkerOutcome stepped_elsewhere_outcome(std::string_view run_id);

// ---- Cancelled-run terminalization memory ----

// What the primary slot remembers of cancelled requests between cycles, so
// that its selection stays cheap as cancelled runs accumulate and a run that
// cannot be terminalized does not hold it (it claims nothing while it
// retries) for ever:
// - settled: the run's own workspace holds a terminal cursor, which no later
//   step changes, so the request needs no second look;
// - failures: how often terminalizing the request failed; after kMaxFailures
//   it is passed over.
// Guarded by its own mutex; shared by every slot and step call of the
// process. Forgetting it (a restart) only costs one more look per request.
class TerminalizationAttempts {
 public:
  static constexpr std::size_t kMaxFailures = 3;

  bool passed_over(std::string_view request_id) const;
  // Counts one failure; true exactly when this failure is the one that makes
  // the request passed over (the caller logs it then, once).
  bool record_failure(std::string_view request_id);
  void forget_failures(std::string_view request_id);

  bool settled(std::string_view request_id) const;
  void mark_settled(std::string_view request_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> failures_;  // guarded by mutex_
  std::set<std::string, std::less<>> settled_;                // guarded by mutex_
};

TerminalizationAttempts& process_terminalization_attempts();

// ---- Steps that met a peer outage ----

// How long a held run whose steps cannot reach its task container is kept
// at its checkpoint and stepped again before it is failed, and how the waits
// between those steps grow (doubled from `first_wait`, never above
// `longest_wait`, the last one cut to end with the window). A container
// restarted by its supervisor is back well within the window; one that stays
// away fails the run while its owner can still act on it.
struct PeerOutageTimings {
  std::chrono::milliseconds window{std::chrono::minutes(3)};
  std::chrono::milliseconds first_wait{std::chrono::seconds(1)};
  std::chrono::milliseconds longest_wait{std::chrono::seconds(30)};
};

// The peer a failed step could not reach (its connection refused or timed
// out, or answered 408, 429 or 5xx); none for every other failure, which a
// later step would meet again.
enum class UnreachablePeer : std::uint8_t { Container, ProposerEndpoint };
std::optional<UnreachablePeer> unreachable_peer(const quarn_optimizer_platform::OptimizerError& error);
// The same for a step whose proposer job met its model endpoint away: the
// step held the job back (its turns' failures are the proposer's own, so no
// error kind says so).
std::optional<UnreachablePeer> unreachable_peer(const quarn_optimizer_platform::OptimizerError& error,
                                                const ProposerOutageHold& proposer);

// The reasons a run waits for a peer, as its stored wait names them.
inline constexpr std::string_view kContainerWaitReason = "container";
inline constexpr std::string_view kProposerEndpointWaitReason = "proposer_endpoint";
bool is_peer_wait(const quarn_optimizer_platform::workspace::RunRequestWait& wait);

// Where a step that met a peer away leaves its run's outage, which is kept
// with its request (so that a re-claim, a restart or another slot goes on
// from the same first failure): the wait continued from the stored one, with
// its next try doubled from `first_wait` per try, never above
// `longest_wait`, the last cut to end with the window; `window_over` (and
// no next try) once the window from `since` is over.
struct PeerWaitStep {
  quarn_optimizer_platform::workspace::RunRequestWait wait;
  bool window_over = false;
};
PeerWaitStep next_peer_wait(
    const std::optional<quarn_optimizer_platform::workspace::RunRequestWait>& stored,
    std::string_view reason, std::string_view detail, std::chrono::system_clock::time_point now,
    const PeerOutageTimings& timings);
// Whether the stored wait is a peer outage whose window is over at `now`.
bool peer_window_over(
    const std::optional<quarn_optimizer_platform::workspace::RunRequestWait>& stored,
    std::chrono::system_clock::time_point now, const PeerOutageTimings& timings);

// ---- Runs waiting for a variable ----

// Runs this process hands back to the queue because its environment lacks
// what their proposer needs (the service was started without the key's
// variable, or without the coding agent on its PATH): its claims pass them
// over from then on, and a service that has it continues them. A process's
// environment does not change under it, so the set is kept for the process's
// life (an agent installed meanwhile is taken up by the next start, as the
// start-up check says). Guarded by its own mutex; shared by every slot.
class RunsWaitingForVariables {
 public:
  // True the first time the request is held back (the caller says so then,
  // once per run).
  bool hold_back(std::string_view request_id);
  std::vector<std::string> held_back() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> request_ids_;  // guarded by mutex_
};

RunsWaitingForVariables& process_runs_waiting_for_variables();

// ---- Steps in flight ----

// The steps this process runs right now, each with its interrupt, by the
// request they step. A cancel or a pause of the run, or the service's stop,
// asks it: the agent's turn the step waits on is ended then, rather than
// run to its end (minutes, and paid) for a step that no longer holds its
// run. Guarded by its own mutex; shared by every slot and connection thread.
class StepsInFlight {
 public:
  using Interrupt = quarn_optimizer_platform::interrupt::StepInterrupt;

  // `worker_id`: the holder the step runs for, which the stop matches.
  std::shared_ptr<Interrupt> begin(std::string_view request_id, std::string_view run_id,
                                   std::string_view worker_id);
  void end(std::string_view request_id, const std::shared_ptr<Interrupt>& interrupt);
  // True when a step of the request was running.
  bool interrupt(std::string_view request_id, std::string_view reason);
  // Every step run for `worker_id` or for one of its slots
  // ("{worker_id}-slot-NN"); how many of them this ask cut short (a step
  // between its waits, a rollout batch say, is asked but has nothing cut).
  std::size_t interrupt_worker(std::string_view worker_id, std::string_view reason);
  // The steps running now, for the workspace summary.
  std::vector<SlotStep> snapshot() const;

 private:
  struct Step {
    std::string worker_id;
    std::string run_id;
    std::shared_ptr<Interrupt> interrupt;
  };
  mutable std::mutex mutex_;
  std::multimap<std::string, Step, std::less<>> steps_;  // guarded by mutex_
};

StepsInFlight& process_steps_in_flight();

// ---- The runs this process holds ----

// A service holds each run it leases by the lock in the run's directory
// (`try_take_run_holder_lock`) from its first step until the run ends or the
// service lets it go, not only while a step runs: a second service on a copy
// of the database, stepping the same directories, waits between two steps of
// the first as during one, and the storage tools see the run taken.
class RunHolds {
 public:
  // Nothing when this process holds the run now (taking its lock when
  // free); else the identity its holder wrote.
  Result<std::optional<Json>> hold(const std::filesystem::path& run_dir, const Json& holder);
  void let_go(const std::filesystem::path& run_dir);
  void let_go_all();
  bool holds(const std::filesystem::path& run_dir) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, quarn_optimizer_platform::files::UniqueFd, std::less<>>
      held_;  // guarded by mutex_
};

RunHolds& process_run_holds();

// ---- The doors of a cycle ----

using GepaServiceStep = std::function<Result<GepaAdvanceOutcome>(
    quarn_optimizer_platform::config::QuarnOptimizerConfig, GepaExecutionOptions)>;

struct GepaServiceWorkerServices {
  const quarn_optimizer_platform::system::Clock* clock =
      &quarn_optimizer_platform::system::real_clock();
  // Names the GEPA home, where the per-run step locks live.
  const quarn_optimizer_platform::system::Environment* environment =
      &quarn_optimizer_platform::system::real_environment();
  // One engine step; empty means `advance_gepa_config_once` with the
  // service-tick flag set.
  GepaServiceStep step;
  // One line of the slot's error log, without its line feed; empty means
  // standard error.
  std::function<void(std::string_view)> log_line;
  TerminalizationAttempts* terminalization_attempts = &process_terminalization_attempts();
  // Called once a step has ended the run with its result (which the engine
  // has stored in the run's own workspace) and before the request is
  // completed; an error ends the cycle there. A test stops the cycle at that
  // point as a crash of the process would.
  std::function<Status()> before_completion;
  // Called with the held request a cycle has read, before the cycle takes
  // the run's step lock: a test ends and removes the run there.
  std::function<void(const WorkspaceRunRequestStatus&)> before_step_lock;
  // Off: a step that meets a peer away fails its run at once.
  bool wait_out_peer_outages = true;
  RunsWaitingForVariables* waiting_for_variables = &process_runs_waiting_for_variables();
  StepsInFlight* steps_in_flight = &process_steps_in_flight();
  // The service's setting; a step outside a service keeps the defaults.
  PeerOutageTimings peer_outage_timings;
  // The first wait between two turns of a proposer call; none: the
  // executor's own.
  std::optional<std::chrono::seconds> proposer_first_retry_wait = std::nullopt;
  // The runs root of the service the step runs in: a run directory outside
  // it is neither created nor written. None outside a service.
  std::optional<std::string> runs_root;
  // Where the service's holds of its runs are kept, and the identity it
  // writes into a run's lock; none outside a service.
  RunHolds* run_holds = nullptr;
  Json holder;
  // The service's budget over its runs root: at or past its soft limit a
  // run is held at its last checkpoint, never failed. None outside a service.
  const quarn_optimizer_platform::disk_budget::DiskBudget* disk = nullptr;
};

// Writes one line through the services' log (standard error by default).
void write_worker_log_line(
    const GepaServiceWorkerServices& services, std::string_view line,
    quarn_optimizer_platform::log::Level level = quarn_optimizer_platform::log::Level::Info);

// ---- Per-run step lock ----

// Held while one engine step of a run runs, by a worker slot, a manual step
// or the terminalizer. It is the direct run's own lock, so it also excludes a
// direct run of the same run in any process.
using RunStepLock = DirectRunLock;

// None when the run is being stepped elsewhere right now.
Result<std::optional<RunStepLock>> try_lock_run_step(std::string_view run_id,
                                                     const GepaServiceWorkerServices& services);
// Tries again on the services' clock for up to `patience`.
Result<std::optional<RunStepLock>> lock_run_step_within(std::string_view run_id,
                                                        std::chrono::milliseconds patience,
                                                        const GepaServiceWorkerServices& services);

// ---- One cycle ----

struct GepaServiceSlotSettings {
  std::filesystem::path db_path;
  std::string worker_id;
  std::uint64_t lease_seconds = 3600;
  // Absent for the manual step.
  std::optional<std::string> service_url;
};

// The identity a slot writes into the lock of each run it holds.
Json service_run_holder(const GepaServiceSlotSettings& slot);

// `manual`: manual-step requests may be claimed; `primary`: the recovery pass
// and the cancelled-run step run.
Result<GepaServiceWorkerOutcome> tick_next_unit_inner(
    const GepaServiceSlotSettings& slot, bool manual, bool primary,
    const GepaServiceWorkerServices& services = {});

// One pass of the slot loop: a cycle (manual off, primary by the worker id),
// then the wait it calls for on `wait` (the scheduler signal): 500 ms when it
// found nothing, 2 s after a failure (logged), none when it worked on a
// request. Never throws. The slot thread (`run_service_worker_slot`) repeats
// it for ever.
void run_service_worker_slot_pass(const GepaServiceSlotSettings& slot,
                                  const std::function<void(std::chrono::milliseconds)>& wait,
                                  const GepaServiceWorkerServices& services = {});

// After a step, and after a pass that found nothing to step: hands the
// allocator's free memory back to the system when the last hand-back of
// this process is 30 s or more behind on `clock`'s steady time (the first
// call only starts the count).
void give_back_free_memory_now_and_then(const quarn_optimizer_platform::system::Clock& clock);

// Hands back to the queue every request `slot.worker_id` holds whose run
// nobody steps right now (an orderly stop; the slot's own loop has ended).
Status release_held_run_requests(const GepaServiceSlotSettings& slot,
                                 const GepaServiceWorkerServices& services = {});

// Hands back to the queue every request `slot.worker_id` holds, whoever
// steps it: the stop has given up waiting for the step (abandoned at the
// run's last checkpoint; the process ends before it writes more). The reason
// goes into the operation log.
Status hand_back_abandoned_run_requests(const GepaServiceSlotSettings& slot,
                                        std::string_view reason);

// ---- The held request ----

// One line on standard error for a run request's status change ("queued ->
// leased"); nothing when the status did not change.
void print_run_state_change(std::string_view run_id, std::string_view from, std::string_view to);
// Logs a run's end once, as it happens: its outcome, and for a failure the
// kind and message its Run record gives.
void log_run_end(std::string_view before, const WorkspaceRunRequestStatus& after);

// The first "leased" or "running" request (by submission time, then id) that
// `worker_id` holds.
Result<std::optional<WorkspaceRunRequestStatus>> active_run_request(WorkspaceStore& store,
                                                                    std::string_view worker_id);
Result<GepaServiceWorkerOutcome> tick_active_run_request(
    WorkspaceStore& store, const std::filesystem::path& db_path,
    const WorkspaceRunRequestStatus& request, std::uint64_t lease_seconds,
    const std::optional<std::string>& service_url, const GepaServiceWorkerServices& services = {});
// The service's own "gepa_cursor" checkpoint of `cursor` (metadata
// {"source": "gepa_service_tick"}).
Status persist_cursor_checkpoint(WorkspaceStore& run_workspace, const GepaCursor& cursor,
                                 std::string_view status, std::string_view reason,
                                 const quarn_optimizer_platform::system::Clock& clock =
                                     quarn_optimizer_platform::system::real_clock());
OptimizerError lost_run_request_lease_error(std::string_view request_id,
                                            std::string_view lease_id);

// What a service that starts after a crash of the previous owner of the
// workspace does with the requests that owner held: one whose run had
// already completed (the run's workspace holds its completed cursor and
// manifest, or the request its result, and the process died before the
// completion) is completed with that result under its lease; every other
// one goes back to the queue, or fails with the crash record when it was
// orphaned before (recover_orphaned_run_requests). The rows changed,
// completed ones first.
Result<std::vector<WorkspaceRunRequestStatus>> settle_orphaned_run_requests(
    WorkspaceStore& store, const Json& crash_record);

// ---- Cancelled runs ----

Result<std::optional<WorkspaceRunRequestStatus>>
cancelled_run_request_needing_workspace_terminalization(
    WorkspaceStore& store, const GepaServiceWorkerServices& services = {});
Result<GepaServiceWorkerOutcome> tick_cancelled_run_request_workspace(
    const std::filesystem::path& db_path, const WorkspaceRunRequestStatus& request,
    std::uint64_t lease_seconds, const GepaServiceWorkerServices& services = {});

// ---- The manual step's own cycle ----

// One cycle on exactly the run's newest request, under `worker_id`: the
// recovery pass, then its start or one step when that worker holds it, its
// claim when it is queued. None (with a waiting outcome) when the run is held
// by another worker. The caller holds the run's step lock.
Result<GepaServiceWorkerOutcome> tick_addressed_run_request(
    const GepaServiceSlotSettings& slot, std::string_view run_id,
    const GepaServiceWorkerServices& services = {});

// How many run requests of the service workspace at `db_path` this process
// remembers the claimed lease of (the ones it adopted or claimed and has not
// seen ended since): what the process holds for it, for tests.
std::size_t remembered_claimed_leases(const std::filesystem::path& db_path);

}  // namespace quarn_gepa::service
