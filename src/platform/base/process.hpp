#pragma once

// Child processes behind a launcher door that tests replace: spawning with
// stream and environment set-up, waiting, signalling and reading output.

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
// queried (the child was reaped elsewhere); `wait_error` then holds the
// system's text of the failed wait, when there was one.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  std::optional<std::string> wait_error;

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

}  // namespace quarn_optimizer_platform::process
