#include "gepa/service/service_ownership.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/engine/version.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::service::service_ownership {

namespace fs = std::filesystem;
namespace files = quarn_optimizer_platform::files;
namespace json = quarn_optimizer_platform::json;
namespace system = quarn_optimizer_platform::system;
namespace text = quarn_optimizer_platform::text;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::error::IoKind;

namespace {

class RealProcessSignals final : public ProcessSignals {
 public:
  int send(pid_t pid, int signal_number) const override { return ::kill(pid, signal_number); }
};

std::uint32_t this_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

const ProcessSignals& real_process_signals() {
  static const RealProcessSignals signals;
  return signals;
}

bool signallable_pid(std::uint32_t pid) {
  return pid != 0 && pid != 1 && pid != this_pid() &&
         pid <= static_cast<std::uint32_t>(INT_MAX);
}

// ---- Process identity ----

std::uint32_t heartbeat_pid(const Json& heartbeat) {
  if (!heartbeat.is_object()) return 0;
  const auto found = heartbeat.find("pid");
  if (found == heartbeat.end()) return 0;
  const auto number = json::non_negative_integer(*found);
  if (!number) return 0;
  return *number > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(*number);
}

namespace {

std::optional<std::string> text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? Json(nullptr) : *found;
}

}  // namespace

ProcessIdentity ProcessIdentity::from_heartbeat(const Json& heartbeat) {
  return ProcessIdentity{heartbeat_pid(heartbeat), text_member(heartbeat, "start_identity"),
                         text_member(heartbeat, "exe_digest"), text_member(heartbeat, "boot_id")};
}

std::optional<std::string> start_identity_from_stat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Pieces start at field 3, so field 22 (the start time) is the 20th.
  int piece = 0;
  std::size_t index = 0;
  while (index < rest.size()) {
    while (index < rest.size() && std::isspace(static_cast<unsigned char>(rest[index]))) ++index;
    const std::size_t start = index;
    while (index < rest.size() && !std::isspace(static_cast<unsigned char>(rest[index]))) ++index;
    if (index == start) break;
    if (++piece == 20) return std::string(rest.substr(start, index - start));
  }
  return std::nullopt;
}

std::optional<std::string> running_start_identity_from_stat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text::trim_whitespace(stat.substr(close + 1));
  if (rest.empty() || rest.front() == 'Z' || rest.front() == 'X') return std::nullopt;
  return start_identity_from_stat(stat);
}

namespace {

std::optional<std::string> read_stat(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto stat = files::real_file_system().read(fmt::format("/proc/{}/stat", pid));
  if (!stat.ok()) return std::nullopt;
  return std::move(stat).value();
}

}  // namespace

std::optional<std::string> process_start_identity(std::uint32_t pid) {
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return start_identity_from_stat(*stat);
}

std::optional<std::string> current_exe_digest() {
  // The executable is hashed once per process, not once per heartbeat.
  static const std::optional<std::string> digest = []() -> std::optional<std::string> {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    quarn_optimizer_platform::digest::Sha256 hasher;
    const auto read = files::real_file_system().read_chunks(
        exe, [&](std::string_view chunk) { hasher.update(chunk); });
    if (!read.ok()) return std::nullopt;
    return "sha256:" + hasher.finish_hex();
  }();
  return digest;
}

namespace {

class RealBootIdentity final : public BootIdentity {
 public:
  std::optional<std::string> boot_id() const override {
    // It changes only with a reboot, which this process does not outlive.
    static const std::optional<std::string> boot = []() -> std::optional<std::string> {
      auto read = files::real_file_system().read("/proc/sys/kernel/random/boot_id");
      if (!read.ok()) return std::nullopt;
      const std::string_view trimmed = text::trim_whitespace(read.value());
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }();
    return boot;
  }
};

}  // namespace

const BootIdentity& real_boot_identity() {
  static const RealBootIdentity boot;
  return boot;
}

std::optional<std::string> current_boot_id() { return real_boot_identity().boot_id(); }

ProcessIdentity ProcessIdentity::current() {
  static const std::optional<std::string> start = process_start_identity(this_pid());
  return ProcessIdentity{this_pid(), start, current_exe_digest(), current_boot_id()};
}

bool ProcessIdentity::matches_live_process(const ProcessSignals& signals,
                                           const BootIdentity& boot) const {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // This process is alive by definition; it is never signalled, not even
  // with signal 0. Signal 0 to pid 1 (a service that is a container's first
  // process) asks nothing of it either. EPERM means the process exists and
  // belongs to someone else.
  if (pid != this_pid() && signals.send(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
    return false;
  }
  if (!start_identity || !exe_digest || !boot_id) return false;
  // Pids and start times begin again at every boot: a record written before
  // a reboot names no process of this one.
  const auto boot_now = boot.boot_id();
  if (!boot_now || *boot_now != *boot_id) return false;
  // A killed service whose parent has not reaped it yet (a shell that
  // started it with "&", a supervisor between two waits) still answers
  // signal 0 and keeps its stat line, but holds nothing any more: its
  // workspace is free to take over at once.
  const auto stat = read_stat(pid);
  const auto start_now = stat ? running_start_identity_from_stat(*stat) : std::nullopt;
  if (!start_now || *start_now != *start_identity) return false;
  const auto digest = current_exe_digest();
  return digest && *digest == *exe_digest;
}

Json process_identity_payload(const GepaServiceConfig& config) {
  const ProcessIdentity identity = ProcessIdentity::current();
  Json out{{"exe_digest", json::optional_text(identity.exe_digest)},
           {"ownership_protocol", kOwnershipProtocol},
           {"pid", identity.pid},
           {"start_identity", json::optional_text(identity.start_identity)}};
  if (config.instance_id) out["instance_id"] = *config.instance_id;
  return out;
}

void kill_pid(std::uint32_t pid, const ProcessSignals& signals, const system::Clock& clock) {
  if (!signallable_pid(pid)) return;
  signals.send(static_cast<pid_t>(pid), SIGTERM);
  clock.sleep_for(std::chrono::milliseconds(50));
  if (signals.send(static_cast<pid_t>(pid), 0) == 0) signals.send(static_cast<pid_t>(pid), SIGKILL);
}

// ---- Quarantine and crash records ----

std::optional<fs::path> quarantine_path(const fs::path& path, std::uint32_t pid) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = files::path_text(path.filename());
  const fs::path directory = path.parent_path();
  auto taken = [](const fs::path& candidate) {
    std::error_code error;
    const auto status = fs::symlink_status(candidate, error);
    return !error && status.type() != fs::file_type::not_found;
  };
  fs::path candidate = directory / fmt::format("{}.stale-{}", name, pid);
  for (std::uint64_t counter = 1; taken(candidate); ++counter) {
    candidate = directory / fmt::format("{}.stale-{}-{}", name, pid, counter);
  }
  if (::rename(path.c_str(), candidate.c_str()) != 0) return std::nullopt;
  return candidate;
}

Json quarantine_peer(std::string_view service_id, const fs::path& heartbeat_path,
                     const std::optional<fs::path>& lock_path, const Json& heartbeat,
                     std::string_view lock_state, std::FILE* event_out) {
  const std::uint32_t pid = heartbeat_pid(heartbeat);
  auto moved_text = [](const std::optional<fs::path>& moved) {
    return moved ? Json(files::path_text(*moved)) : Json(nullptr);
  };
  const Json moved_heartbeat = moved_text(quarantine_path(heartbeat_path, pid));
  const Json moved_lock = lock_path ? moved_text(quarantine_path(*lock_path, pid)) : Json(nullptr);
  Json result{{"heartbeat", moved_heartbeat}, {"lock", moved_lock}};
  const Json event{{"adopted_by_pid", this_pid()},
                   {"event", kQuarantineEvent},
                   {"lock_state", lock_state},
                   {"peer_exe_digest", member_or_null(heartbeat, "exe_digest")},
                   {"peer_ownership_protocol", member_or_null(heartbeat, "ownership_protocol")},
                   {"peer_pid", pid},
                   {"peer_start_identity", member_or_null(heartbeat, "start_identity")},
                   {"quarantined", result},
                   {"service_id", service_id}};
  if (event_out != nullptr) {
    const std::string line = json::write_compact(event) + "\n";
    std::fwrite(line.data(), 1, line.size(), event_out);
    std::fflush(event_out);
  }
  return result;
}

namespace {

Json crash_record(const Json& heartbeat, std::uint32_t pid, std::string_view reason, Json signal) {
  return Json{{"cause", "service_crash"},   {"errno", nullptr},
              {"exit_status", nullptr},     {"leased_run_ids", Json::array()},
              {"peer", heartbeat},          {"pid", pid},
              {"reason", reason},           {"schema_version", kCrashSchema},
              {"signal", std::move(signal)}, {"stderr_tail", ""}};
}

}  // namespace

Json orphan_sidecar_crash(const Json& heartbeat, std::uint32_t pid) {
  return crash_record(heartbeat, pid, "orphan_sidecar", SIGTERM);
}

Json stale_heartbeat_crash(const Json& heartbeat, std::uint32_t pid, Json quarantined) {
  Json out = crash_record(heartbeat, pid, "stale_heartbeat", nullptr);
  out["quarantined"] = std::move(quarantined);
  return out;
}

// ---- Heartbeats ----

std::string resolved_db_path(const GepaServiceConfig& config, const files::FileSystem& files) {
  return files::path_text(files.resolved(config.db_path));
}

std::string service_id_for(const GepaServiceConfig& config) {
  std::string material;
  if (config.instance_id && !config.instance_id->empty()) {
    material += *config.instance_id;
    material.push_back('\0');
  }
  material += resolved_db_path(config);
  return quarn_optimizer_platform::digest::sha256_hex(material);
}

fs::path database_lock_path(std::string_view resolved_db_path) {
  return fs::path(std::string(resolved_db_path) + ".gepa-service.lock");
}

fs::path database_owner_path(std::string_view resolved_db_path) {
  return fs::path(std::string(resolved_db_path) + ".gepa-service.json");
}

std::string service_address_for(std::string_view bind_addr) {
  if (bind_addr.find("://") != std::string_view::npos) return std::string(bind_addr);
  return "http://" + std::string(bind_addr);
}

Json owned_heartbeat_payload(const GepaServiceConfig& config, std::string_view service_url,
                             std::string_view started_at,
                             const std::optional<std::string>& last_seen,
                             const BootIdentity& boot) {
  Json out{{"kind", "gepa-service"},
           {"schema", kHeartbeatSchema},
           {"version", std::string(engine::kVersion)},
           {"source_id", service_id_for(config)},
           {"service_url", service_url},
           {"bind", config.bind_addr},
           {"db_path", resolved_db_path(config)},
           {"boot_id", json::optional_text(boot.boot_id())},
           {"wrenlock_instance_id", config.instance_id.value_or("")},
           {"worker_id", config.worker_id},
           {"workers", config.workers},
           {"lease_seconds", config.lease_seconds},
           {"started_at", started_at},
           {"run_roots", Json::array()}};
  const Json identity = process_identity_payload(config);
  for (const auto& [key, value] : identity.items()) out[key] = value;
  if (last_seen) out["last_seen"] = *last_seen;
  return out;
}

Status write_owned_heartbeat(const fs::path& heartbeat_path, const GepaServiceConfig& config,
                             std::string_view service_url, std::string_view started_at,
                             const system::Clock& clock, const files::FileSystem& files,
                             const BootIdentity& boot) {
  const Json record =
      owned_heartbeat_payload(config, service_url, started_at, engine::rfc3339_now(clock), boot);
  // Written beside the heartbeat and renamed over it: a reader sees the old
  // record or the new one, never part of one.
  return files.replace_unsynced(heartbeat_path, json::write_pretty(record));
}

Result<std::optional<Json>> read_heartbeat(const fs::path& path) {
  if (!files::real_file_system().status(path)) return std::optional<Json>();
  auto bytes = files::real_file_system().read(path);
  if (!bytes.ok()) {
    const auto* io = bytes.error().get_if<IoKind>();
    if (io != nullptr && io->source.os_code == ENOENT) return std::optional<Json>();
    return std::move(bytes).error();
  }
  if (bytes.value().empty()) return std::optional<Json>();
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(bytes.value());
  if (!parsed.ok()) return std::optional<Json>();
  return std::optional<Json>(std::move(parsed).value());
}

bool heartbeat_pid_matches(const fs::path& path, std::uint32_t pid) {
  const auto heartbeat = read_heartbeat(path);
  if (!heartbeat.ok() || !heartbeat.value()) return false;
  return heartbeat_pid(*heartbeat.value()) == pid;
}

// ---- The guard ----

namespace {

void write_ownership_log(const OwnershipDoors& doors, std::string_view line) {
  if (doors.log_line) {
    doors.log_line(line);
    return;
  }
  quarn_optimizer_platform::log::write_tagged(quarn_optimizer_platform::log::Level::Info, line);
}

void remove_if_names(const fs::path& path, std::uint32_t pid) {
  if (heartbeat_pid_matches(path, pid)) (void)files::real_file_system().remove_file(path);
}

}  // namespace

ServiceOwnershipGuard::ServiceOwnershipGuard(ServiceOwnershipGuard&& other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      heartbeat_path_(std::move(other.heartbeat_path_)),
      crash_(std::move(other.crash_)),
      owner_path_(std::move(other.owner_path_)),
      shared_(std::move(other.shared_)),
      pid_(other.pid_) {
  other.shared_.reset();
}

ServiceOwnershipGuard::~ServiceOwnershipGuard() { release(); }

void ServiceOwnershipGuard::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    remove_if_names(heartbeat_path_, pid_);
    remove_if_names(owner_path_, pid_);
    // The records go before the locks: once the locks are free a new owner
    // may write its own under the same names.
    shared_->held.database_lock.reset();
    shared_->held.lock.reset();
  }
  // The thread is not joined: it sees `stop` as soon as it wakes, which
  // this makes immediate.
  shared_->wake.notify_all();
  shared_.reset();
}

bool heartbeat_beat(HeartbeatShared& shared) {
  if (shared.stop) return false;
  const HeldOwnership& held = shared.held;
  const bool lock_kept = held.lock && held.lock->still_at(held.lock_path);
  const bool database_lock_kept =
      held.database_lock && held.database_lock->still_at(held.database_lock_path);
  if (!lock_kept || !database_lock_kept) {
    // Another start may have locked a new file under the name and written
    // its own heartbeat: rewriting it would make two owners of one identity.
    shared.stop = true;
    const std::string reason = fmt::format(
        "service ownership lost: {} is no longer the lock file this service holds",
        files::path_text(lock_kept ? held.database_lock_path : held.lock_path));
    write_ownership_log(shared.doors,
                        fmt::format("[gepa-service] {}; heartbeat and worker slots stop", reason));
    if (shared.doors.on_lost) shared.doors.on_lost(reason);
    return false;
  }
  const Status written =
      write_owned_heartbeat(held.heartbeat_path, shared.config, shared.service_url,
                            shared.started_at, *shared.doors.clock, *shared.doors.files,
                            *shared.doors.boot);
  if (written.ok()) {
    shared.outage = false;
  } else if (!shared.outage) {
    // One line per outage: a full disk would otherwise log every 2 seconds.
    shared.outage = true;
    write_ownership_log(
        shared.doors,
        fmt::format("[gepa-service] heartbeat write failed: {} (not logged again until a write "
                    "succeeds; after 10 s without one, another start takes this service for "
                    "a hung owner)",
                    written.error().to_string()));
  }
  return true;
}

namespace {

void heartbeat_loop(const std::shared_ptr<HeartbeatShared>& shared) {
  std::unique_lock lock(shared->mutex);
  // Acquisition has just written the first heartbeat, so the thread starts
  // with a period of waiting.
  while (!shared->wake.wait_for(lock, kHeartbeatPeriod, [&] { return shared->stop; })) {
    if (!heartbeat_beat(*shared)) break;
  }
}

}  // namespace

Result<ServiceOwnershipGuard> start_owned_guard(HeldOwnership held, const GepaServiceConfig& config,
                                                std::string service_url, std::string started_at,
                                                const OwnershipDoors& doors) {
  auto shared = std::make_shared<HeartbeatShared>();
  shared->service_url = std::move(service_url);
  shared->config = config;
  shared->started_at = std::move(started_at);
  shared->doors = doors;
  ServiceOwnershipGuard guard;
  guard.lock_path_ = held.lock_path;
  guard.heartbeat_path_ = held.heartbeat_path;
  guard.owner_path_ = held.owner_path;
  guard.crash_ = held.crash;
  guard.pid_ = held.pid;
  shared->held = std::move(held);
  guard.shared_ = shared;
  try {
    std::thread([shared]() noexcept {
      try {
        heartbeat_loop(shared);
      } catch (...) {
        // A thread must never let an exception out: it would end the process.
      }
    }).detach();
  } catch (const std::system_error& error) {
    // The records written at acquisition name this process; left behind
    // without the lock, a later start would take them for an orphan to
    // stop. Dropping the guard removes them and lets go of the locks.
    return OptimizerError::io_errno("gepa service heartbeat thread", error.code().value());
  }
  return guard;
}

Status refresh_owned_heartbeat(ServiceOwnershipGuard& guard, const GepaServiceConfig& config,
                               std::string_view service_url, std::string_view started_at) {
  if (!guard.shared_ || !heartbeat_pid_matches(guard.heartbeat_path_, guard.pid_)) return {};
  std::lock_guard lock(guard.shared_->mutex);
  if (guard.shared_->stop) return {};
  // Later periodic writes carry the bound address and the service's start
  // time too, as /whoami shows them.
  guard.shared_->service_url = std::string(service_url);
  guard.shared_->config = config;
  guard.shared_->started_at = std::string(started_at);
  const OwnershipDoors& doors = guard.shared_->doors;
  QUARN_CHECK(write_owned_heartbeat(guard.owner_path_, config, service_url, started_at,
                                    *doors.clock, *doors.files, *doors.boot));
  return write_owned_heartbeat(guard.heartbeat_path_, config, service_url, started_at,
                               *doors.clock, *doors.files, *doors.boot);
}

// ---- Acquisition ----

namespace {

// `last_seen` is a parsable time less than 10 s ago (or in the future).
bool heartbeat_fresh(const Json& heartbeat, const system::Clock& clock) {
  const auto last_seen = text_member(heartbeat, "last_seen");
  if (!last_seen) return false;
  const auto parsed = text::parse_rfc3339(*last_seen);
  if (!parsed) return false;
  return clock.now() - parsed->time < kHeartbeatStaleAfter;
}

OptimizerError already_running_error(const Json& heartbeat, const GepaServiceConfig& config) {
  const std::uint32_t pid = heartbeat_pid(heartbeat);
  const std::string service_url = text_member(heartbeat, "service_url").value_or("");
  Json peer{{"code", "already_running"},
            {"pid", pid},
            {"service_url", service_url},
            {"wrenlock_instance_id",
             heartbeat.is_object() && heartbeat.contains("wrenlock_instance_id")
                 ? heartbeat["wrenlock_instance_id"]
                 : Json("")}};
  for (const std::string_view key : {"start_identity", "instance_id", "ownership_protocol",
                                     "db_path", "bind", "last_seen"}) {
    peer[std::string(key)] = member_or_null(heartbeat, key);
  }
  return OptimizerError::already_running(pid, service_url, resolved_db_path(config),
                                         config.instance_id.value_or(""), std::move(peer));
}

}  // namespace

Result<ServiceOwnershipGuard> acquire_service_ownership_in(fs::path home,
                                                           const GepaServiceConfig& config,
                                                           const OwnershipDoors& doors) {
  const system::Clock& clock = *doors.clock;
  const ProcessSignals& signals = *doors.signals;
  const BootIdentity& boot = *doors.boot;
  const files::FileSystem& file_system = *doors.files;
  const fs::path directory = home / "services";
  QUARN_CHECK(file_system.create_directories(directory));
  const std::string service_id = service_id_for(config);
  HeldOwnership held;
  held.lock_path = directory / (service_id + ".lock");
  held.heartbeat_path = directory / (service_id + ".json");
  const std::string database = resolved_db_path(config, file_system);
  held.database_lock_path = database_lock_path(database);
  held.owner_path = database_owner_path(database);
  const auto deadline = clock.now() + kAcquireDeadline;
  const std::uint32_t own_pid = doors.own_pid != 0 ? doors.own_pid : this_pid();
  held.pid = this_pid();
  bool stopped_a_peer = false;
  const auto timed_out = [&] {
    return OptimizerError::invariant(fmt::format("timed out breaking stale GEPA service lock {}",
                                                 files::path_text(held.lock_path)));
  };

  while (true) {
    QUARN_TRY(auto lock, file_system.try_lock_exclusive(held.lock_path));
    if (lock) {
      held.lock = std::move(*lock);
      QUARN_TRY(auto heartbeat, read_heartbeat(held.heartbeat_path));
      if (heartbeat) {
        const ProcessIdentity identity = ProcessIdentity::from_heartbeat(*heartbeat);
        if (identity.matches_live_process(signals, boot)) {
          // A working service whose lock file was replaced under it (the
          // services folder removed, say) still holds the database and
          // stops itself at its next beat: it is not an orphan to kill.
          if (identity.pid != own_pid && heartbeat_fresh(*heartbeat, clock)) {
            return already_running_error(*heartbeat, config);
          }
          if (identity.pid != own_pid) {
            kill_pid(identity.pid, signals, clock);
            held.crash = orphan_sidecar_crash(*heartbeat, identity.pid);
            stopped_a_peer = true;
          }
        } else {
          Json quarantined = quarantine_peer(service_id, held.heartbeat_path, std::nullopt,
                                             *heartbeat, "lock_free", doors.event_out);
          held.crash = stale_heartbeat_crash(*heartbeat, identity.pid, std::move(quarantined));
        }
      }
      break;
    }

    QUARN_TRY(auto heartbeat, read_heartbeat(held.heartbeat_path));
    if (!heartbeat) {
      if (clock.now() > deadline) {
        return OptimizerError::invariant(fmt::format("GEPA service lock held without heartbeat: {}",
                                                     files::path_text(held.lock_path)));
      }
      clock.sleep_for(kAcquireRetryPause);
      continue;
    }
    // A held lock proves a live holder, whatever its heartbeat says of it: a
    // service of another build, of another user, or the first process of a
    // container is no less alive for failing the identity check. A fresh
    // heartbeat is a working owner.
    if (heartbeat_fresh(*heartbeat, clock)) return already_running_error(*heartbeat, config);
    const ProcessIdentity identity = ProcessIdentity::from_heartbeat(*heartbeat);
    // A holder that stopped writing heartbeats is stopped only when it is
    // the process the heartbeat names (its lock comes free when it ends);
    // one we cannot identify is left alone and keeps its lock.
    if (identity.matches_live_process(signals, boot) && identity.pid != own_pid &&
        signallable_pid(identity.pid)) {
      kill_pid(identity.pid, signals, clock);
      held.crash = orphan_sidecar_crash(*heartbeat, identity.pid);
      stopped_a_peer = true;
    }
    if (clock.now() > deadline) return timed_out();
    clock.sleep_for(kAcquireRetryPause);
  }

  // The identity's lock is ours; the database's may still be held by a
  // service that named the database otherwise (another instance id or GEPA
  // home). A peer stopped just now lets go of it as it ends.
  while (true) {
    QUARN_TRY(auto database_lock, file_system.try_lock_exclusive(held.database_lock_path));
    if (database_lock) {
      held.database_lock = std::move(*database_lock);
      break;
    }
    if (stopped_a_peer && clock.now() <= deadline) {
      clock.sleep_for(kAcquireRetryPause);
      continue;
    }
    QUARN_TRY(auto owner, read_heartbeat(held.owner_path));
    return already_running_error(owner.value_or(Json::object()), config);
  }

  std::string started_at = engine::rfc3339_now(clock);
  std::string address = service_address_for(config.bind_addr);
  QUARN_CHECK(write_owned_heartbeat(held.owner_path, config, address, started_at, clock,
                                    file_system, boot));
  const Status written = write_owned_heartbeat(held.heartbeat_path, config, address, started_at,
                                               clock, file_system, boot);
  if (!written.ok()) {
    remove_if_names(held.owner_path, held.pid);
    return written.error();
  }
  return start_owned_guard(std::move(held), config, std::move(address), std::move(started_at),
                           doors);
}

}  // namespace quarn_gepa::service::service_ownership
