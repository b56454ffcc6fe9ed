/*
 * Starts child processes with posix_spawnp and wraps a started child in a handle that feeds its
 * input, reads its output, signals it and reaps it. The spawn method opens the stream ends, builds
 * attributes, arguments and environment, and passes the parent's pipe ends to the handle. The
 * handle shares one read-ahead buffer per output stream between read and read_line, and keeps the
 * exit status behind a mutex so that a reaped pid is not signalled. run_to_end drives such a
 * handle from spawn through alternating reads to the wait or, on time-out, to terminate. The
 * remaining helpers drain a pipe on a thread and open an output file private to the user.
 */
#include "platform/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>

#include <fmt/format.h>

extern char** environ;

namespace quarn_optimizer_platform::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The longest sleep between two checks in wait_for, so an exit can be noticed about 50 ms after it
// happened.
constexpr milliseconds kWaitPoll{50};
// read_line reads ahead in blocks up to this size; what follows the first line feed stays buffered
// for the next call.
constexpr std::size_t kLineChunk = 4096;
// How long a handle's destructor waits for a child it has just killed before
// leaving the reaping to a background thread.
constexpr milliseconds kDestructorKillWait{1000};

OptimizerError errno_error(std::string_view path, int code) {
  return OptimizerError::io_errno(path, code);
}

// Rounds up, so a rest of 0.3 ms waits 1 ms instead of becoming 0 and making the caller spin. A
// spent or negative rest gives 0, because poll takes a negative time-out as "wait forever".
int poll_timeout_ms(nanoseconds remaining) {
  if (remaining <= nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(remaining).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until `fd` is readable (or hung up); false when `timeout` passed.
Result<bool> wait_readable(int fd, nanoseconds timeout, std::string_view what) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, poll_timeout_ms(timeout));
    // The returned events are not examined: a hang-up or error also counts as ready, and the read
    // that follows finds out which it was.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return errno_error(what, errno);
  }
}

// Sets the exit code or the signal, not both: a child that returned 3 has code 3, one ended by
// SIGKILL has signal 9 and no code.
ExitStatus decode_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// The thread copies the pid because the handle that calls this is being destroyed. The wait
// repeats only after an interruption, so it also ends when the child was reaped elsewhere.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Writes to a pipe without letting a closed reader raise SIGPIPE in this
// process: the signal is blocked on this thread for the write and a SIGPIPE
// that the write itself raised is consumed before unblocking.
Status write_all_without_sigpipe(int fd, std::string_view bytes, nanoseconds timeout,
                                 const system::Clock& clock, std::string_view what) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to consume. Standard signals do not
  // queue, so afterwards the two could not be told apart; hence the look beforehand.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  // The kernel sends the SIGPIPE of a failed write to the writing thread, so blocking it on this
  // thread is enough and other threads keep their masks.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);

  Status status;
  // One deadline spans the rounds of the loop, so the time left for poll shrinks as parts of the
  // data go through.
  const auto deadline = clock.steady_now() + timeout;
  std::size_t written = 0;
  while (written < bytes.size()) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, poll_timeout_ms(deadline - clock.steady_now()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      status = errno_error(what, errno);
      break;
    }
    if (ready == 0) {
      status = errno_error(what, ETIMEDOUT);
      break;
    }
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      // Nothing was taken, so the loop goes back to poll with the time that is left. Other errors,
      // EPIPE among them, end the loop and become the returned status.
      if (errno == EINTR || errno == EAGAIN) continue;
      status = errno_error(what, errno);
      break;
    }
    // A pipe may take only part of the bytes; the next round goes on from this offset.
    written += static_cast<std::size_t>(count);
  }

  if (!already_pending) {
    // With a zero time-out sigtimedwait returns at once when nothing is pending. This has to
    // happen before the old mask is restored, or the pending signal would be delivered then.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

// The mutex covers the status together with the waitpid and kill calls that depend on it. Pipes,
// buffers and end flags have no lock, so calls that use the same stream must not overlap.
class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, bool own_group, std::string program, UniqueFd stdin_pipe,
                    UniqueFd stdout_pipe, UniqueFd stderr_pipe, const system::Clock& clock)
      : pid_(pid),
        own_group_(own_group),
        program_(std::move(program)),
        stdin_(std::move(stdin_pipe)),
        clock_(clock) {
    // Slot 0 is standard output and slot 1 standard error; output_of relies on this order.
    outputs_[0].pipe = std::move(stdout_pipe);
    outputs_[1].pipe = std::move(stderr_pipe);
  }

  // If the child has already ended, no signal is sent, and group members that outlive it keep
  // running; terminate is the call that ends those too. Otherwise SIGKILL goes to the group and to
  // the pid, which also reaches a child that has moved to another group.
  ~PosixChildProcess() override {
    close_stdin();
    if (try_wait()) return;
    signal_group(SIGKILL);
    send_signal(SIGKILL);
    if (wait_for(kDestructorKillWait)) return;
    // A killed child that has not been reaped yet (uninterruptible sleep)
    // must not become a zombie, and the caller must not block on it.
    std::lock_guard lock(wait_mutex_);
    if (!status_) reap_in_background(pid_);
  }

  int pid() const override { return pid_; }

  Status write_stdin(std::string_view bytes, milliseconds timeout) override {
    // Covers a stream that was not set up as a pipe as well as one closed earlier.
    if (!stdin_.valid()) return errno_error(describe("stdin"), EBADF);
    return write_all_without_sigpipe(stdin_.get(), bytes, timeout, clock_, describe("stdin"));
  }

  // Closing the parent's write end is what gives a child that reads until end of file its end.
  void close_stdin() override { stdin_.reset(); }

  Result<ReadResult> read(OutputStream stream, std::size_t max_bytes,
                          milliseconds timeout) override {
    Output& output = output_of(stream);
    ReadResult result;
    // Bytes that read_line has read ahead come first and are returned without touching the pipe.
    // With 10 bytes buffered and a limit of 4, this call gives 4 and leaves 6.
    if (!output.buffer.empty()) {
      const std::size_t count = std::min(max_bytes, output.buffer.size());
      result.state = ReadState::Data;
      result.bytes = output.buffer.substr(0, count);
      output.buffer.erase(0, count);
      return result;
    }
    // A pipe handed over through take_pipe counts as ended here, once the buffer has been used up.
    if (output.eof || !output.pipe.valid()) {
      result.state = ReadState::Eof;
      return result;
    }
    QUARN_TRY(const bool readable, wait_readable(output.pipe.get(), timeout, describe(stream)));
    if (!readable) return result;
    QUARN_TRY(std::string bytes, read_some(output, max_bytes, stream));
    // read_some gives an empty string both at the end and when nothing was there after all; the
    // end flag tells the two apart.
    if (bytes.empty()) {
      result.state = output.eof ? ReadState::Eof : ReadState::TimedOut;
      return result;
    }
    result.state = ReadState::Data;
    result.bytes = std::move(bytes);
    return result;
  }

  // Searches the buffer for a line feed and reads more until one turns up, the stream ends or the
  // time is spent. From "ab\ncd" it gives "ab" and keeps "cd"; at end of stream the next call
  // gives "cd" and the one after that reports the end.
  Result<ReadResult> read_line(OutputStream stream, milliseconds timeout) override {
    Output& output = output_of(stream);
    const auto deadline = clock_.steady_now() + timeout;
    ReadResult result;
    for (;;) {
      const std::size_t newline = output.buffer.find('\n');
      if (newline != std::string::npos) {
        result.state = ReadState::Data;
        result.bytes = output.buffer.substr(0, newline);
        output.buffer.erase(0, newline + 1);
        return result;
      }
      if (output.eof || !output.pipe.valid()) {
        if (output.buffer.empty()) {
          result.state = ReadState::Eof;
        } else {
          result.state = ReadState::Data;
          result.bytes = std::move(output.buffer);
          // A moved-from string has an unspecified value; clearing it makes sure the next call
          // reports the end and not leftover text.
          output.buffer.clear();
        }
        return result;
      }
      // A poll that runs out ends the wait even when the clock has not moved
      // (a manual clock), so the loop always terminates.
      QUARN_TRY(const bool readable, wait_readable(output.pipe.get(),
                                                   deadline - clock_.steady_now(),
                                                   describe(stream)));
      // The part of a line read so far stays in the buffer, so a later call continues it and
      // nothing is lost by a time-out.
      if (!readable) return result;
      QUARN_TRY(std::string bytes, read_some(output, kLineChunk, stream));
      output.buffer += bytes;
    }
  }

  UniqueFd take_pipe(OutputStream stream) override {
    return std::move(output_of(stream).pipe);
  }

  // The kernel hands out an exit status once, so the first result is stored and later calls return
  // it without asking again.
  std::optional<ExitStatus> try_wait() override {
    std::lock_guard lock(wait_mutex_);
    if (status_) return status_;
    int raw = 0;
    for (;;) {
      const pid_t reaped = ::waitpid(pid_, &raw, WNOHANG);
      if (reaped == pid_) {
        status_ = decode_wait_status(raw);
        return status_;
      }
      // With WNOHANG a result of 0 means that the child is still running.
      if (reaped == 0) return std::nullopt;
      if (errno == EINTR) continue;
      // Reaped elsewhere (or SIGCHLD ignored): the child is gone, and how
      // it ended cannot be known.
      status_ = ExitStatus{};
      // A status without code or signal still counts as ended: wait_for stops polling and
      // send_signal leaves the pid alone.
      status_->wait_error = error::IoSource::from_errno(errno).to_string();
      return status_;
    }
  }

  std::optional<ExitStatus> wait_for(nanoseconds timeout) override {
    const auto deadline = clock_.steady_now() + timeout;
    for (;;) {
      // The check comes before the look at the clock, so a time-out of zero still makes one check.
      if (auto status = try_wait()) return status;
      const auto now = clock_.steady_now();
      if (now >= deadline) return std::nullopt;
      // The last sleep is cut to the time left: a wait of 120 ms sleeps 50, 50 and 20 ms and then
      // checks once more.
      clock_.sleep_for(std::min<nanoseconds>(kWaitPoll, deadline - now));
    }
  }

  void send_signal(int signal_number) override {
    // Holding the lock keeps another thread in try_wait from reaping the child between the check
    // and the kill. Until it is reaped, an ended child still holds its pid.
    std::lock_guard lock(wait_mutex_);
    // Once reaped, the id may belong to another process.
    if (!status_) ::kill(pid_, signal_number);
  }

  void signal_group(int signal_number) override {
    if (own_group_) {
      // The group id stays reserved while any member lives, also after the
      // leader has been reaped.
      ::kill(-pid_, signal_number);
    } else {
      send_signal(signal_number);
    }
  }

  // Goes from the polite signal to the forced one. With a grace of zero the child gets SIGTERM, a
  // single check, and then SIGKILL.
  std::optional<ExitStatus> terminate(nanoseconds grace, nanoseconds kill_wait) override {
    if (!try_wait()) {
      signal_group(SIGTERM);
      // A stopped child only acts on SIGTERM once it runs again.
      signal_group(SIGCONT);
      if (!wait_for(grace)) {
        send_signal(SIGKILL);
        signal_group(SIGKILL);
        // The result can be dropped because try_wait has stored it in the status that is read
        // below.
        wait_for(kill_wait);
      }
    }
    // Also runs when the child had ended by itself, to reach members of its group that are still
    // there. When the group is empty the call fails and nothing else happens.
    if (own_group_) ::kill(-pid_, SIGKILL);
    std::lock_guard lock(wait_mutex_);
    return status_;
  }

 private:
  struct Output {
    UniqueFd pipe;
    std::string buffer;
    // Set once a read has returned zero bytes and not reset afterwards.
    bool eof = false;
  };

  Output& output_of(OutputStream stream) {
    return outputs_[stream == OutputStream::Stdout ? 0 : 1];
  }

  std::string describe(OutputStream stream) const {
    return describe(stream == OutputStream::Stdout ? "stdout" : "stderr");
  }
  // Gives the text that stands as the path in stream errors, such as "tool (stdout of pid 42)".
  std::string describe(std::string_view stream) const {
    return fmt::format("{} ({} of pid {})", program_, stream, pid_);
  }

  // Makes one successful read and shortens the string to what arrived. An empty string means the
  // end when the flag is set, and otherwise that nothing was available.
  Result<std::string> read_some(Output& output, std::size_t max_bytes, OutputStream stream) {
    // Room for at least one byte is needed: a read of length 0 returns 0 and would be taken for
    // the end of the stream.
    std::string bytes(std::max<std::size_t>(max_bytes, 1), '\0');
    for (;;) {
      const ssize_t count = ::read(output.pipe.get(), bytes.data(), bytes.size());
      if (count > 0) {
        bytes.resize(static_cast<std::size_t>(count));
        return bytes;
      }
      if (count == 0) {
        output.eof = true;
        return std::string();
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::string();
      return errno_error(describe(stream), errno);
    }
  }

  const pid_t pid_;
  // When true, the pid is also the id of the child's group, which is why the negated pid is used
  // to signal it.
  const bool own_group_;
  const std::string program_;
  UniqueFd stdin_;
  Output outputs_[2];
  // Held by reference, so the clock has to outlive the handle.
  const system::Clock& clock_;
  std::mutex wait_mutex_;
  std::optional<ExitStatus> status_;
};

// Inherited names that are also in the set map are skipped, so the new value does not end up
// beside the old one. With A=1 and B=2 inherited, A removed and B set to 3, the child gets just
// B=3.
std::vector<std::string> child_environment(const EnvironmentSetup& setup) {
  std::vector<std::string> entries;
  if (setup.inherit && environ != nullptr) {
    const std::set<std::string, std::less<>> removed(setup.remove.begin(), setup.remove.end());
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // For an entry without an equals sign, find gives npos and the whole text is taken as the
      // name.
      const std::string_view name = text.substr(0, text.find('='));
      if (removed.count(name) != 0 || setup.set.count(std::string(name)) != 0) continue;
      entries.emplace_back(text);
    }
  }
  // Runs after the removal, so a name that is both removed and set ends up set.
  for (const auto& [name, value] : setup.set) entries.push_back(name + "=" + value);
  return entries;
}

// Moves a descriptor above the standard streams. A host that runs with a
// standard stream closed hands out 0 to 2 for new files, and the child's
// redirections would then overwrite each other.
Result<UniqueFd> above_standard_streams(int fd, std::string_view what) {
  // Takes ownership at once, so the original closes on failure and after a successful move.
  // Descriptor 1, for example, is duplicated to the lowest free number from 3 up, and 1 is closed
  // on return.
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno_error(what, errno);
  return UniqueFd(moved);
}

// The parent's end and the child's end of one standard stream.
struct StreamEnds {
  // Filled in Pipe mode; the other modes leave it invalid.
  UniqueFd parent;
  // Invalid in Inherit mode, in which case spawn queues no redirection.
  UniqueFd child;
};

Result<StreamEnds> open_stream(const StreamSetup& setup, bool is_input) {
  StreamEnds ends;
  switch (setup.mode) {
    case StreamMode::Inherit:
      break;
    case StreamMode::Pipe: {
      int fds[2];
      // Setting close-on-exec within the same call leaves no gap in which a child started by
      // another thread could inherit an end and hold the pipe open.
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe", errno);
      // Keeps the write end owned while the read end is moved, so it is closed if that move fails.
      UniqueFd write_guard(fds[1]);
      QUARN_TRY(UniqueFd read_end, above_standard_streams(fds[0], "pipe"));
      QUARN_TRY(UniqueFd write_end, above_standard_streams(write_guard.release(), "pipe"));
      // For input the child reads and the parent writes; for the output streams it is the other
      // way round.
      ends.parent = is_input ? std::move(write_end) : std::move(read_end);
      ends.child = is_input ? std::move(read_end) : std::move(write_end);
      break;
    }
    case StreamMode::Null: {
      const int fd = ::open("/dev/null", (is_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return errno_error("/dev/null", errno);
      QUARN_TRY(ends.child, above_standard_streams(fd, "/dev/null"));
      break;
    }
    case StreamMode::File: {
      int flags = O_CLOEXEC | O_NOFOLLOW;
      if (is_input) {
        flags |= O_RDONLY;
      } else {
        flags |= O_WRONLY | O_CREAT | (setup.append ? O_APPEND : O_TRUNC);
      }
      // The mode 0600 applies when this call creates the file; an existing file keeps its
      // permission bits.
      const int fd = ::open(setup.path.c_str(), flags, 0600);
      if (fd < 0) return errno_error(setup.path, errno);
      QUARN_TRY(ends.child, above_standard_streams(fd, setup.path));
      break;
    }
  }
  return ends;
}

// Ties the destroy calls to scope, so the early returns in spawn release both objects. Copying is
// ruled out because two owners would destroy the same state.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("signal {}", *signal);
  return "unknown status";
}

PosixProcessLauncher::PosixProcessLauncher(const system::Clock& clock) : clock_(clock) {}

Result<std::unique_ptr<ChildProcess>> PosixProcessLauncher::spawn(
    const SpawnOptions& options) const {
  if (options.argv.empty() || options.argv.front().empty()) {
    return errno_error("", ENOENT);
  }
  const std::string& program = options.argv.front();
  QUARN_TRY(StreamEnds input, open_stream(options.stdin_setup, true));
  QUARN_TRY(StreamEnds output, open_stream(options.stdout_setup, false));
  QUARN_TRY(StreamEnds error_output, open_stream(options.stderr_setup, false));

  SpawnAttributes spawn;
  // File actions run in the child in the order they are queued. The redirections must come before
  // the close-from action, which closes the descriptors they copy from.
  const auto redirect = [&](const UniqueFd& child_end, int target) {
    if (child_end.valid()) posix_spawn_file_actions_adddup2(&spawn.actions_, child_end.get(), target);
  };
  redirect(input.child, STDIN_FILENO);
  redirect(output.child, STDOUT_FILENO);
  redirect(error_output.child, STDERR_FILENO);
  // The change of directory happens in the child before the program is started, so a relative
  // program path with a slash is resolved there. Relative stream files were already opened from
  // the parent's directory.
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&spawn.actions_, options.working_directory->c_str());
  }
  // Descriptors that another thread opened without close-on-exec (a lock
  // file, a socket) must not leak into the child and outlive us there.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, STDERR_FILENO + 1);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Zero makes the child's own pid the group id, which signal_group depends on.
    posix_spawnattr_setpgroup(&spawn.attributes_, 0);
  }
  posix_spawnattr_setflags(&spawn.attributes_, flags);
  sigset_t empty_mask;
  // A blocked signal stays blocked across exec, so without the empty mask the child would inherit
  // whatever the calling thread has blocked.
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&spawn.attributes_, &empty_mask);
  // The host interpreter ignores SIGPIPE; a child must not inherit that.
  sigset_t defaults;
  sigfillset(&defaults);
  // The disposition of SIGKILL and SIGSTOP cannot be changed, so they are taken out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&spawn.attributes_, &defaults);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& argument : options.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The pointers in envp lead into these strings, so the vector must stay alive and unchanged
  // until the spawn call returns.
  std::vector<std::string> environment_entries = child_environment(options.environment);
  std::vector<char*> envp;
  envp.reserve(environment_entries.size() + 1);
  for (auto& entry : environment_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int failure =
      posix_spawnp(&pid, program.c_str(), &spawn.actions_, &spawn.attributes_, argv.data(),
                   envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (failure != 0) return errno_error(program, failure);

  // The child's stream ends stay behind and close when this method returns. If the parent kept a
  // write end open, reading the output would not reach its end.
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChildProcess>(
      pid, options.own_process_group, program, std::move(input.parent), std::move(output.parent),
      std::move(error_output.parent), clock_));
}

const ProcessLauncher& real_launcher() {
  static const PosixProcessLauncher launcher;
  return launcher;
}

// Overwrites the three stream set-ups in its own copy of the options, then reads both pipes in
// turn. Reading one to its end first could leave the child blocked on the other once that pipe is
// full.
Result<CapturedRun> run_to_end(const ProcessLauncher& launcher, SpawnOptions options,
                               milliseconds timeout) {
  const system::Clock& clock = system::real_clock();
  options.stdin_setup = StreamSetup::null();
  options.stdout_setup = StreamSetup::pipe();
  options.stderr_setup = StreamSetup::pipe();
  QUARN_TRY(auto child, launcher.spawn(options));

  constexpr std::size_t kChunk = 65536;
  // While both streams are open, standard output waits at most 20 ms and standard error is then
  // polled without waiting. Once one has ended, the other may use the whole time left.
  constexpr milliseconds kSlice{20};
  const auto deadline = clock.steady_now() + timeout;
  CapturedRun run;
  bool stdout_done = false;
  bool stderr_done = false;
  const auto collect = [&](OutputStream stream, milliseconds wait, bool& done,
                           std::string& into) -> Status {
    QUARN_TRY(ReadResult chunk, child->read(stream, kChunk, wait));
    if (chunk.state == ReadState::Eof) done = true;
    into += chunk.bytes;
    return {};
  };
  // Ends when both pipes are closed, which can be later than the child's exit if a process it
  // started still holds them.
  while (!(stdout_done && stderr_done)) {
    const auto now = clock.steady_now();
    if (now >= deadline) {
      run.timed_out = true;
      break;
    }
    // Rounding up keeps a rest below one millisecond from turning into a zero wait.
    const auto remaining = std::chrono::ceil<milliseconds>(deadline - now);
    if (!stdout_done) {
      QUARN_CHECK(collect(OutputStream::Stdout, stderr_done ? remaining : std::min(kSlice, remaining),
                          stdout_done, run.stdout_bytes));
    }
    if (!stderr_done) {
      QUARN_CHECK(collect(OutputStream::Stderr, stdout_done ? remaining : milliseconds::zero(),
                          stderr_done, run.stderr_bytes));
    }
  }
  if (!run.timed_out) {
    // A child can close its outputs and run on, so its exit is awaited with what is left of the
    // same time-out.
    const auto remaining = deadline - clock.steady_now();
    if (auto status = child->wait_for(std::max(remaining, nanoseconds::zero()))) {
      run.status = *status;
      return run;
    }
    run.timed_out = true;
  }
  // If the child cannot be reaped within the extra second, the status keeps neither code nor
  // signal while timed_out is set.
  if (auto status = child->terminate(nanoseconds::zero(), std::chrono::seconds(1))) {
    run.status = *status;
  }
  return run;
}

// The thread owns the pipe and closes it when it ends. The caller has to join or detach the
// returned thread, since destroying a joinable one terminates the program.
std::thread drain_pipe(UniqueFd pipe, std::function<void(std::string_view)> sink) {
  return std::thread([pipe = std::move(pipe), sink = std::move(sink)]() mutable noexcept {
    if (!pipe.valid()) return;
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(pipe.get(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      // With an empty sink the bytes are read and dropped.
      if (!sink) continue;
      try {
        sink(std::string_view(buffer, static_cast<std::size_t>(count)));
      } catch (...) {
        // A sink that cannot take more (out of memory) gets nothing more;
        // the pipe is still drained, so the child never blocks writing.
        sink = nullptr;
      }
    }
  });
}

Result<UniqueFd> open_private_output_file(const std::filesystem::path& path) {
  const std::string text = path.string();
  // Opened without O_TRUNC, so a file that is refused below keeps its content. The checks use the
  // open descriptor and not the path, so renaming the path in between does not change what is
  // checked.
  UniqueFd fd(::open(text.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno_error(text, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno_error(text, errno);
  // In a shared temporary directory another user may have planted the name;
  // truncating comes only after the file has been found to be ours.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return errno_error(text, EPERM);
  // The mask includes the set-id and sticky bits. A file found with 0644 is set to 0600 before the
  // caller gets to write to it.
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return errno_error(text, errno);
  }
  if (::ftruncate(fd.get(), 0) != 0) return errno_error(text, errno);
  return fd;
}

}  // namespace quarn_optimizer_platform::process
