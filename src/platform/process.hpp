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
#include "platform/http.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::process {

// The descriptor holder of the file door, under the name this module's
// signatures have always used.
using files::UniqueFd;

// ---- Child processes ----

enum class StreamMode : std::uint8_t {
  Inherit,  // the parent's own stream
  Pipe,     // a pipe whose other end the parent keeps
  Null,     // /dev/null
  File,     // a file: read for standard input, written for the output streams
};

struct StreamSetup {
  StreamMode mode = StreamMode::Inherit;
  std::string path;     // File only
  bool append = false;  // File output only; otherwise the file is truncated

  static StreamSetup inherit() { return {}; }
  static StreamSetup pipe() { return {StreamMode::Pipe, {}, false}; }
  static StreamSetup null() { return {StreamMode::Null, {}, false}; }
  static StreamSetup file(std::string path, bool append = false) {
    return {StreamMode::File, std::move(path), append};
  }
};

// The child's environment: the parent's (when `inherit`) less `remove`, then
// `set` on top. With `inherit` false the child gets exactly `set`.
struct EnvironmentSetup {
  bool inherit = true;
  std::vector<std::string> remove;
  std::map<std::string, std::string> set;
};

struct SpawnOptions {
  // The program first; a program without "/" is looked up on the parent's PATH.
  // No shell takes part.
  std::vector<std::string> argv;
  EnvironmentSetup environment;
  std::optional<std::string> working_directory;
  // The child leads a new process group whose id is its process id, so that
  // signals to the group reach everything it starts.
  bool own_process_group = true;
  StreamSetup stdin_setup;
  StreamSetup stdout_setup;
  StreamSetup stderr_setup;
};

// How a child ended. Neither field is set when the status could not be
// queried (the child was reaped elsewhere).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code.has_value() && *code == 0; }
  // "exit status 3", "signal 9" or "unknown status".
  std::string describe() const;
};

enum class OutputStream : std::uint8_t { Stdout, Stderr };

enum class ReadState : std::uint8_t {
  Data,      // bytes (or a whole line) arrived
  Eof,       // the stream is at its end and nothing is left in the buffer
  TimedOut,  // nothing complete arrived within the time-out
};

struct ReadResult {
  ReadState state = ReadState::TimedOut;
  std::string bytes;  // for a line: its text without the line feed
};

// A started child. Destroying the handle of a child that still runs kills
// its process group (SIGKILL) and reaps it; a caller that wants a polite end
// calls `terminate` first.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual int pid() const = 0;

  // Standard input (Pipe mode only). Writing after the child closed its end
  // is an Io error (EPIPE), never a signal; bytes not taken within `timeout`
  // are an Io error (ETIMEDOUT).
  virtual Status write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  virtual void close_stdin() = 0;

  // Reads what is available on a piped output stream, at most `max_bytes`,
  // waiting up to `timeout` for the first byte.
  virtual Result<ReadResult> read(OutputStream stream, std::size_t max_bytes,
                                  std::chrono::milliseconds timeout) = 0;
  // One line without its line feed, waiting up to `timeout` for it; a last
  // line without a line feed is given at end of input.
  virtual Result<ReadResult> read_line(OutputStream stream,
                                       std::chrono::milliseconds timeout) = 0;
  // Hands the pipe of an output stream over (for a drain thread); invalid when
  // the stream is not piped or was taken before. Bytes already buffered by
  // `read_line` stay behind.
  virtual UniqueFd take_pipe(OutputStream stream) = 0;

  // The exit status once the child has ended (reaping it), without blocking.
  virtual std::optional<ExitStatus> try_wait() = 0;
  // Waits up to `timeout`, polling every 50 ms on the launcher's clock.
  virtual std::optional<ExitStatus> wait_for(std::chrono::nanoseconds timeout) = 0;

  // Signals the child alone; nothing once it has been reaped.
  virtual void send_signal(int signal_number) = 0;
  // Signals the child's process group (the child alone when it has none).
  virtual void signal_group(int signal_number) = 0;

  // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL to
  // the child and the group and up to `kill_wait` more. Members of the group
  // that outlive the child are killed as well. Gives the exit status when the
  // child was reaped within the waits.
  virtual std::optional<ExitStatus> terminate(std::chrono::nanoseconds grace,
                                              std::chrono::nanoseconds kill_wait) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts a child. A child that cannot be started (program missing, working
  // directory missing, a stream file that cannot be opened) is an Io error
  // whose path is the program, with the system's reason.
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) const = 0;
};

// The posix_spawn launcher. Its children's waits use `clock`.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  explicit PosixProcessLauncher(const system::Clock& clock = system::real_clock());
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) const override;

 private:
  const system::Clock& clock_;
};

const ProcessLauncher& real_launcher();

// Output of a command run to its end.
struct CapturedRun {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;  // the command was killed at the time-out
};

// Runs a command to its end with standard input from /dev/null and both
// output streams captured, killing its group when `timeout` (real time: the
// reads block in the kernel) passes. A child that cannot be started gives the
// launcher's error.
Result<CapturedRun> run_to_end(const ProcessLauncher& launcher, SpawnOptions options,
                               std::chrono::milliseconds timeout);

// Copies everything from `pipe` to `sink` on a new thread, in chunks of at
// most 4096 bytes, until end of input or a read error.
std::thread drain_pipe(UniqueFd pipe, std::function<void(std::string_view)> sink);

// Creates (or truncates) `path` for writing without following a final
// symbolic link, refusing anything but a regular file owned by this process's
// user, and with permission bits 0600 whatever the file had before.
Result<UniqueFd> open_private_output_file(const std::filesystem::path& path);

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
