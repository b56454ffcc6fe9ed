#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/process.hpp"
#include "platform/http.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::process {

// ---- Managed task container ----

// The fields of the run configuration's `container` section that a managed
// start reads.
struct ManagedContainerSettings {
  std::vector<std::string> command;  // empty: no managed container
  std::optional<std::string> url;    // used exactly as configured
  std::optional<std::string> cwd;
  std::uint64_t startup_timeout_seconds = 30;
};

// One GET of "/health" on an address (with the container client's retries).
using HealthCheck = std::function<Status()>;
// Builds the health check of an address, failing as the container client's
// construction fails (an empty address, for instance).
using HealthCheckFactory = std::function<Result<HealthCheck>(const std::string& base_url)>;

// The health check of a managed start: a fresh container client for the
// address, with no headers, no bearer variable and the default time-out,
// and one `get` of "/health" through it.
HealthCheckFactory container_health_check(http::ContainerClientServices services = {});

// The doors a managed start goes through.
struct ManagedContainerEnvironment {
  const system::Clock* clock = &system::real_clock();
  const ProcessLauncher* launcher = &real_launcher();
  // Unset: `container_health_check`, pausing between attempts on `clock`.
  HealthCheckFactory health;
  // Receives each waiting notice, line feed included; standard error when unset.
  std::function<void(std::string_view)> notice;
  // The system temporary directory when unset.
  std::optional<std::filesystem::path> temp_dir;
  std::string lsof_program = "lsof";
  std::string ps_program = "ps";
};

inline constexpr std::string_view kContainerLockDirName = "quarn-optimizers-container-locks";

// The lock directory and the lock file of an address.
std::filesystem::path container_lock_dir(const std::filesystem::path& temp_dir);
std::filesystem::path container_lock_path(const std::filesystem::path& temp_dir,
                                          std::string_view url);

struct LockHolder {
  std::string pid;
  std::string stat;
  std::string command;

  bool stopped() const;
};

std::string format_lock_holders(const std::vector<LockHolder>& holders);
std::optional<LockHolder> parse_lock_holder_ps_line(std::string_view line);
// The processes that have the file at `lock_path` open, from lsof and ps.
std::vector<LockHolder> container_lock_holders(const ManagedContainerEnvironment& environment,
                                               const std::filesystem::path& lock_path);

// The run lock of one container address: an exclusive flock held for as long
// as this object lives. Destruction releases it and leaves the file.
class ContainerLock {
 public:
  ContainerLock(std::filesystem::path path, UniqueFd directory, UniqueFd file);
  ContainerLock(ContainerLock&&) noexcept = default;
  ContainerLock& operator=(ContainerLock&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return file_.get(); }
  // Removes the lock file, then releases the lock; failures are ignored.
  void release_and_remove();

 private:
  std::filesystem::path path_;
  UniqueFd directory_;
  UniqueFd file_;
};

// Takes the run lock of `url`, waiting for up to the start-up time-out (at
// least one second) while another process holds it.
Result<ContainerLock> acquire_container_lock(const ManagedContainerEnvironment& environment,
                                             const std::string& url,
                                             std::uint64_t startup_timeout_seconds);

// True when a GET of "/health" on `url` succeeds; false on any failure,
// building the check included.
bool is_healthy(const HealthCheckFactory& health, const std::string& url);
bool is_healthy(const std::string& url);

// True as soon as the child has ended (or its status cannot be queried),
// false once `timeout` has passed on `clock`; polls every 50 ms.
bool wait_for_child(ChildProcess& child, const system::Clock& clock,
                    std::chrono::nanoseconds timeout);

// What one managed start started or holds. Ending it stops the child's
// process group and removes the lock file.
class ManagedContainerProcess {
 public:
  // No command configured: no record. Otherwise a record that may be empty
  // (the address was healthy already), hold only the lock, or hold a child.
  static Result<std::optional<ManagedContainerProcess>> maybe_start(
      const ManagedContainerSettings& settings, const ManagedContainerEnvironment& environment);

  ManagedContainerProcess(ManagedContainerProcess&&) noexcept;
  ManagedContainerProcess& operator=(ManagedContainerProcess&&) noexcept;
  ManagedContainerProcess(const ManagedContainerProcess&) = delete;
  ManagedContainerProcess& operator=(const ManagedContainerProcess&) = delete;
  ~ManagedContainerProcess();

  const std::optional<ContainerLock>& lock() const { return lock_; }
  const std::optional<std::filesystem::path>& stderr_path() const { return stderr_path_; }
  std::optional<int> child_pid() const;

 private:
  explicit ManagedContainerProcess(const system::Clock& clock) : clock_(&clock) {}
  void end();

  const system::Clock* clock_;
  std::optional<ContainerLock> lock_;
  std::optional<std::filesystem::path> stderr_path_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace quarn_optimizer_platform::process
