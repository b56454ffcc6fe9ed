#pragma once

// Single ownership of a service identity under the GEPA home: a lock file
// held under an exclusive flock for the service's life and a heartbeat file
// that a thread rewrites every 2 seconds. A previous owner that died, hung
// or left an orphaned process is recognised by its process identity (pid,
// boot, start time from /proc, executable digest); its files are moved aside
// or its process stopped, and a crash record is handed to the service start.
//
// The identity names the database however it is spelled (the path resolved),
// but the instance id and the GEPA home still make two identities of one
// database; so the service also locks a file beside the database itself,
// which every service on that database takes whatever its identity.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "gepa/service/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"

namespace quarn_gepa::service::service_ownership {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;

inline constexpr std::string_view kHeartbeatSchema = "quarn.gepa_service.whoami.v2";
inline constexpr std::string_view kCrashSchema = "quarn.gepa_service.crash.v1";
inline constexpr std::string_view kQuarantineEvent = "gepa_service.ownership.quarantined";
inline constexpr int kOwnershipProtocol = 2;
inline constexpr std::chrono::seconds kHeartbeatPeriod{2};
inline constexpr std::chrono::seconds kHeartbeatStaleAfter{10};
inline constexpr std::chrono::seconds kAcquireDeadline{2};
inline constexpr std::chrono::milliseconds kAcquireRetryPause{50};

// Signals to other processes, behind a door so tests see what would be sent.
class ProcessSignals {
 public:
  virtual ~ProcessSignals() = default;
  // As kill(2): 0 or -1 with errno set.
  virtual int send(pid_t pid, int signal_number) const = 0;
};
const ProcessSignals& real_process_signals();

// The kernel's boot id, behind a door so that tests can pose as a machine
// booted again since a heartbeat was written.
class BootIdentity {
 public:
  virtual ~BootIdentity() = default;
  // The trimmed text of /proc/sys/kernel/random/boot_id; absent when it
  // cannot be read or is blank.
  virtual std::optional<std::string> boot_id() const = 0;
};
// Reads the file once per process.
const BootIdentity& real_boot_identity();

// True for a pid that may be signalled at all: not 0, not 1 (init), not this
// process, and within pid_t (a larger value would wrap to a negative pid,
// which addresses a whole process group).
bool signallable_pid(std::uint32_t pid);

// ---- Process identity ----

struct ProcessIdentity {
  std::uint32_t pid = 0;  // 0 means none
  std::optional<std::string> start_identity;
  std::optional<std::string> exe_digest;
  // The kernel's boot id: a start time is only unique within one boot.
  std::optional<std::string> boot_id;

  static ProcessIdentity from_heartbeat(const Json& heartbeat);
  static ProcessIdentity current();
  // Alive (a pid that may not be signalled by us exists too, a process
  // that has died and waits for its parent to reap it does not), this
  // boot, the same start time and the same executable as this process.
  bool matches_live_process(const ProcessSignals& signals = real_process_signals(),
                            const BootIdentity& boot = real_boot_identity()) const;
};

// A heartbeat's pid: a non-negative JSON integer saturated at 2^32 - 1,
// anything else 0.
std::uint32_t heartbeat_pid(const Json& heartbeat);

// Field 22 of "/proc/{pid}/stat"; absent for pid 0 or an unreadable file.
std::optional<std::string> process_start_identity(std::uint32_t pid);
// Field 22 from the text of a stat line.
std::optional<std::string> start_identity_from_stat(std::string_view stat);
// Field 22 of a stat line whose state (field 3) is neither "Z" (a zombie)
// nor "X" (dead): the start identity of a process that still runs.
std::optional<std::string> running_start_identity_from_stat(std::string_view stat);
// "sha256:" and the hex digest of this process's executable, computed once.
std::optional<std::string> current_exe_digest();
// The real door's boot id.
std::optional<std::string> current_boot_id();

// pid, start_identity, exe_digest, ownership_protocol, and instance_id when
// the settings have one.
Json process_identity_payload(const GepaServiceConfig& config);

// SIGTERM, 50 ms, then SIGKILL when still alive; pids that are not
// signallable are left alone.
void kill_pid(std::uint32_t pid, const ProcessSignals& signals = real_process_signals(),
              const quarn_optimizer_platform::system::Clock& clock =
                  quarn_optimizer_platform::system::real_clock());

// ---- Quarantine and crash records ----

// Renames the file to "{name}.stale-{pid}" (or "-{n}" after it when taken);
// absent when it was not moved.
std::optional<std::filesystem::path> quarantine_path(const std::filesystem::path& path,
                                                     std::uint32_t pid);
// Moves the heartbeat (and the lock file when given) aside and writes the
// quarantine event line to `event_out` (standard error by default).
Json quarantine_peer(std::string_view service_id, const std::filesystem::path& heartbeat_path,
                     const std::optional<std::filesystem::path>& lock_path, const Json& heartbeat,
                     std::string_view lock_state, std::FILE* event_out = stderr);
Json orphan_sidecar_crash(const Json& heartbeat, std::uint32_t pid);
Json stale_heartbeat_crash(const Json& heartbeat, std::uint32_t pid, Json quarantined);

// ---- Heartbeats ----

// The database path made absolute with its links resolved and "." and ".."
// removed, as text: "w.db", "./w.db" and a link to it give one path.
std::string resolved_db_path(const GepaServiceConfig& config,
                             const quarn_optimizer_platform::files::FileSystem& files =
                                 quarn_optimizer_platform::files::real_file_system());
// SHA-256 of the instance id and a zero byte (when set and not empty), then
// the resolved database path.
std::string service_id_for(const GepaServiceConfig& config);
// Beside the database: the lock every service on it holds, and the owner's
// heartbeat record as written at start-up (what a refused second start
// reports).
std::filesystem::path database_lock_path(std::string_view resolved_db_path);
std::filesystem::path database_owner_path(std::string_view resolved_db_path);
// `bind_addr` when it contains "://", else "http://" before it.
std::string service_address_for(std::string_view bind_addr);

Json owned_heartbeat_payload(const GepaServiceConfig& config, std::string_view service_url,
                             std::string_view started_at,
                             const std::optional<std::string>& last_seen,
                             const BootIdentity& boot = real_boot_identity());
Status write_owned_heartbeat(const std::filesystem::path& heartbeat_path,
                             const GepaServiceConfig& config, std::string_view service_url,
                             std::string_view started_at,
                             const quarn_optimizer_platform::system::Clock& clock =
                                 quarn_optimizer_platform::system::real_clock(),
                             const quarn_optimizer_platform::files::FileSystem& files =
                                 quarn_optimizer_platform::files::real_file_system(),
                             const BootIdentity& boot = real_boot_identity());
// Absent when missing, empty or not JSON; an io error when unreadable.
Result<std::optional<Json>> read_heartbeat(const std::filesystem::path& path);
bool heartbeat_pid_matches(const std::filesystem::path& path, std::uint32_t pid);

// The doors acquisition and the heartbeat thread go through.
struct OwnershipDoors {
  const quarn_optimizer_platform::system::Clock* clock =
      &quarn_optimizer_platform::system::real_clock();
  const ProcessSignals* signals = &real_process_signals();
  const BootIdentity* boot = &real_boot_identity();
  const quarn_optimizer_platform::files::FileSystem* files =
      &quarn_optimizer_platform::files::real_file_system();
  std::FILE* event_out = stderr;
  // One line of the ownership log, without its line feed; empty means
  // standard error.
  std::function<void(std::string_view)> log_line;
  // Called once, from the heartbeat thread, when this service finds that it
  // no longer owns its identity; the service start stops the service then.
  std::function<void(std::string_view reason)> on_lost;
  // This process's id as acquisition sees it (tests pose as another owner).
  std::uint32_t own_pid = 0;  // 0: getpid()
};

// What acquisition holds when it hands over to the guard.
struct HeldOwnership {
  std::filesystem::path lock_path;
  std::filesystem::path heartbeat_path;
  std::filesystem::path database_lock_path;
  std::filesystem::path owner_path;
  std::optional<Json> crash;
  std::unique_ptr<quarn_optimizer_platform::files::FileLock> lock;
  std::unique_ptr<quarn_optimizer_platform::files::FileLock> database_lock;
  std::uint32_t pid = 0;
};

// State the heartbeat thread shares with the guard. The mutex is held for
// each heartbeat write, and release takes it before deleting the heartbeat,
// so no write can land after release and name a process that has let go of
// the lock.
struct HeartbeatShared {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;             // guarded by mutex
  // The last write failed; the failure was logged once for the outage.
  bool outage = false;           // guarded by mutex
  std::string service_url;       // guarded by mutex
  GepaServiceConfig config;      // guarded by mutex; a refresh stores the bound address
  std::string started_at;        // guarded by mutex
  HeldOwnership held;            // guarded by mutex; release lets go of the locks
  OwnershipDoors doors;          // set once before the thread starts
};

// One periodic beat, called with the mutex held: rewrites the heartbeat, or,
// when a lock file is no longer the file this service locked (another owner
// may have locked a new one under the name), writes nothing, stops the beats
// and calls `on_lost`. False once the beats have stopped.
bool heartbeat_beat(HeartbeatShared& shared);

class ServiceOwnershipGuard {
 public:
  ServiceOwnershipGuard(const ServiceOwnershipGuard&) = delete;
  ServiceOwnershipGuard& operator=(const ServiceOwnershipGuard&) = delete;
  ServiceOwnershipGuard(ServiceOwnershipGuard&& other) noexcept;
  ServiceOwnershipGuard& operator=(ServiceOwnershipGuard&&) = delete;
  // Release: stop the heartbeat thread (not waited for), delete the
  // heartbeat when it still names this process, unlock the lock file.
  ~ServiceOwnershipGuard();

  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::filesystem::path& heartbeat_path() const { return heartbeat_path_; }
  const std::optional<Json>& crash() const { return crash_; }
  std::uint32_t pid() const { return pid_; }

 private:
  friend Result<ServiceOwnershipGuard> start_owned_guard(HeldOwnership held,
                                                         const GepaServiceConfig& config,
                                                         std::string service_url,
                                                         std::string started_at,
                                                         const OwnershipDoors& doors);
  friend Status refresh_owned_heartbeat(ServiceOwnershipGuard& guard,
                                        const GepaServiceConfig& config,
                                        std::string_view service_url,
                                        std::string_view started_at);
  ServiceOwnershipGuard() = default;
  void release();

  std::filesystem::path lock_path_;
  std::filesystem::path heartbeat_path_;
  std::optional<Json> crash_;
  std::filesystem::path owner_path_;
  std::shared_ptr<HeartbeatShared> shared_;
  std::uint32_t pid_ = 0;
};

Result<ServiceOwnershipGuard> acquire_service_ownership_in(std::filesystem::path home,
                                                           const GepaServiceConfig& config,
                                                           const OwnershipDoors& doors = {});

// Starts the heartbeat thread and builds the guard (acquisition's last step).
Result<ServiceOwnershipGuard> start_owned_guard(HeldOwnership held, const GepaServiceConfig& config,
                                                std::string service_url, std::string started_at,
                                                const OwnershipDoors& doors);

// Rewrites the heartbeat (and the owner record beside the database) with the
// bound address and start time, unless the heartbeat now names another
// process.
Status refresh_owned_heartbeat(ServiceOwnershipGuard& guard, const GepaServiceConfig& config,
                               std::string_view service_url, std::string_view started_at);

}  // namespace quarn_gepa::service::service_ownership
