#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/cache/canonical.hpp"
#include "platform/process.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr milliseconds kLockPoll{250};
constexpr milliseconds kHealthPoll{250};
constexpr milliseconds kChildPoll{50};
constexpr seconds kNoticeInterval{5};
constexpr seconds kTermGrace{2};
constexpr seconds kKillWait{3};
// lsof walks the whole process table; a wedged one must not hold the wait.
constexpr milliseconds kHolderCommandTimeout{10'000};
// Keeps "now plus the time-out" representable for absurd configured values
// (about a century).
constexpr std::uint64_t kMaxWaitSeconds = 100ULL * 366 * 24 * 3600;

std::filesystem::path temp_dir_of(const ManagedContainerEnvironment& environment) {
  if (environment.temp_dir) return *environment.temp_dir;
  std::error_code error;
  auto path = std::filesystem::temp_directory_path(error);
  if (error) return "/tmp";
  return path;
}

nanoseconds wait_limit(std::uint64_t seconds_configured) {
  return seconds(std::min(std::max<std::uint64_t>(seconds_configured, 1), kMaxWaitSeconds));
}

void write_notice(const ManagedContainerEnvironment& environment, std::string_view text) {
  if (environment.notice) {
    environment.notice(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

SpawnOptions holder_command(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return options;
}

bool same_file(const struct stat& left, const struct stat& right) {
  return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// True when `name` in `directory` is still the file open on `fd`: a holder
// that ended may have removed it between our open and our flock.
bool path_names_open_file(int directory, const std::string& name, int fd) {
  struct stat opened {};
  struct stat at_path {};
  if (::fstat(fd, &opened) != 0) return false;
  if (::fstatat(directory, name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return same_file(opened, at_path);
}

std::string lock_file_content(const std::string& url, const system::Clock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  const auto unix_seconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<seconds>(since_epoch).count());
  return fmt::format("pid={}\npgid={}\nurl={}\nacquired_at_unix_seconds={}\n\n", ::getpid(),
                     ::getpgrp(), url, unix_seconds);
}

Status write_lock_content(int fd, const std::string& content, const std::string& path) {
  if (::ftruncate(fd, 0) != 0) return OptimizerError::io_errno(path, errno);
  if (::lseek(fd, 0, SEEK_SET) < 0) return OptimizerError::io_errno(path, errno);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return OptimizerError::io_errno(path, errno);
    written += static_cast<std::size_t>(count);
  }
  return {};
}

// Copies the child's standard error into `path` on a thread of its own; the
// thread ends when the last writer of the pipe is gone.
// Copies the child's error output into `path` on a thread of its own; the
// future is ready once the copy has met the end of the stream (or could not
// begin).
std::shared_future<void> capture_child_stderr(UniqueFd pipe, const std::filesystem::path& path) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  // The file is opened before the start returns, so that a start that fails
  // at once (a health time-out) still leaves the child's error output where
  // its record says.
  std::optional<UniqueFd> file;
  auto opened = open_private_output_file(path);
  if (opened.ok()) file.emplace(std::move(opened).value());
  if (!file) {
    done->set_value();
    return finished;
  }
  std::thread([pipe = std::move(pipe), file = std::move(*file), done]() noexcept {
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(pipe.get(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      std::size_t written = 0;
      while (written < static_cast<std::size_t>(count)) {
        const ssize_t step = ::write(file.get(), buffer + written,
                                     static_cast<std::size_t>(count) - written);
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) break;
        written += static_cast<std::size_t>(step);
      }
    }
    done->set_value();
  }).detach();
  return finished;
}

// At most this much of the end of a failed child's error output goes into
// the start's error.
constexpr std::size_t kStderrTailBytes = 2048;
// How long a failed start waits for the child's error output to be copied
// (a grandchild may hold the stream open past the child's end).
constexpr std::chrono::seconds kStderrCopyPatience{2};

std::string stderr_tail(const std::filesystem::path& path, const std::shared_future<void>& copied) {
  copied.wait_for(kStderrCopyPatience);
  std::string text;
  // An unreadable file leaves the tail empty; the start's error says so.
  (void)files::real_file_system().read_chunks(path, [&](std::string_view chunk) {
    text.append(chunk);
    if (text.size() > 2 * kStderrTailBytes) text.erase(0, text.size() - kStderrTailBytes);
  });
  if (text.size() > kStderrTailBytes) text.erase(0, text.size() - kStderrTailBytes);
  return std::string(text::trim_whitespace(text::to_valid_utf8(text)));
}

// A child that ended before its container answered, with something other
// than success, will never answer: the start fails at once with how it ended.
// (One that ended with success may have handed the server to another process,
// as a detaching launcher does; the wait goes on for it.)
std::optional<OptimizerError> ended_before_healthy(ChildProcess& child, const std::string& url,
                                                   const std::filesystem::path& stderr_path,
                                                   const std::shared_future<void>& copied) {
  const auto status = child.try_wait();
  if (!status || status->success()) return std::nullopt;
  const std::string tail = stderr_tail(stderr_path, copied);
  return OptimizerError::container(fmt::format(
      "container command exited before it was healthy at {} ({}); its standard error ({}) {}",
      url, status->describe(), stderr_path.string(),
      tail.empty() ? std::string("is empty") : "ends:\n" + tail));
}

}  // namespace

std::filesystem::path container_lock_dir(const std::filesystem::path& temp_dir) {
  return temp_dir / kContainerLockDirName;
}

std::filesystem::path container_lock_path(const std::filesystem::path& temp_dir,
                                          std::string_view url) {
  return container_lock_dir(temp_dir) / (cache::sha256_text(url).substr(0, 24) + ".lock");
}

bool LockHolder::stopped() const { return stat.find('T') != std::string::npos; }

std::string format_lock_holders(const std::vector<LockHolder>& holders) {
  if (holders.empty()) return "unknown";
  std::string out;
  for (const auto& holder : holders) {
    if (!out.empty()) out += "; ";
    out += fmt::format("pid={} stat={} command={}", holder.pid, holder.stat, holder.command);
  }
  return out;
}

std::optional<LockHolder> parse_lock_holder_ps_line(std::string_view line) {
  const std::string_view trimmed = text::trim_whitespace(line);
  // At most three pieces, cut at single white-space characters: the rest of
  // the line, blanks inside it included, is the third.
  std::vector<std::string_view> pieces;
  std::string_view rest = trimmed;
  while (pieces.size() < 2) {
    std::size_t index = 0;
    std::optional<std::pair<std::size_t, std::size_t>> cut;
    while (index < rest.size()) {
      const std::size_t at = index;
      if (text::is_unicode_whitespace(text::decode_utf8(rest, index))) {
        cut = std::pair{at, index};
        break;
      }
    }
    if (!cut) break;
    pieces.push_back(rest.substr(0, cut->first));
    rest.remove_prefix(cut->second);
  }
  pieces.push_back(rest);
  LockHolder holder;
  holder.pid = std::string(text::trim_whitespace(pieces[0]));
  if (holder.pid.empty() || pieces.size() < 2) return std::nullopt;
  holder.stat = std::string(text::trim_whitespace(pieces[1]));
  if (pieces.size() > 2) holder.command = std::string(text::trim_whitespace(pieces[2]));
  return holder;
}

std::vector<LockHolder> container_lock_holders(const ManagedContainerEnvironment& environment,
                                               const std::filesystem::path& lock_path) {
  const ProcessLauncher& launcher = *environment.launcher;
  auto listed = run_to_end(launcher,
                           holder_command({environment.lsof_program, "-t", lock_path.string()}),
                           kHolderCommandTimeout);
  if (!listed.ok() || listed->timed_out || !listed->status.success()) return {};
  std::vector<std::string> ids;
  const std::string listed_text = text::to_valid_utf8(listed->stdout_bytes);
  for (const auto line : split_lines(listed_text)) {
    const std::string_view id = text::trim_whitespace(line);
    if (!id.empty()) ids.emplace_back(id);
  }
  if (ids.empty()) return {};

  std::string joined;
  for (const auto& id : ids) {
    if (!joined.empty()) joined += ",";
    joined += id;
  }
  auto table = run_to_end(launcher,
                          holder_command({environment.ps_program, "-o", "pid=", "-o", "stat=",
                                          "-o", "command=", "-p", joined}),
                          kHolderCommandTimeout);
  std::vector<LockHolder> holders;
  if (!table.ok()) {
    for (const auto& id : ids) holders.push_back(LockHolder{id, "?", "?"});
    return holders;
  }
  if (table->timed_out || !table->status.success()) return {};
  const std::string table_text = text::to_valid_utf8(table->stdout_bytes);
  for (const auto line : split_lines(table_text)) {
    if (auto holder = parse_lock_holder_ps_line(line)) holders.push_back(std::move(*holder));
  }
  return holders;
}

ContainerLock::ContainerLock(std::filesystem::path path, UniqueFd directory, UniqueFd file)
    : path_(std::move(path)), directory_(std::move(directory)), file_(std::move(file)) {}

void ContainerLock::release_and_remove() {
  if (!file_.valid()) return;
  const std::string name = path_.filename().string();
  // The name goes before the lock: a waiter that wins the lock on this file
  // then sees that the path no longer names it and starts over on a new one,
  // so two processes never both believe they hold the address.
  if (path_names_open_file(directory_.get(), name, file_.get())) {
    ::unlinkat(directory_.get(), name.c_str(), 0);
  }
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
  directory_.reset();
}

Result<ContainerLock> acquire_container_lock(const ManagedContainerEnvironment& environment,
                                             const std::string& url,
                                             std::uint64_t startup_timeout_seconds) {
  const system::Clock& clock = *environment.clock;
  const std::filesystem::path temp_dir = temp_dir_of(environment);
  const std::filesystem::path directory_path = container_lock_dir(temp_dir);
  const std::filesystem::path lock_path = container_lock_path(temp_dir, url);
  const std::string lock_text = lock_path.string();
  const std::string name = lock_path.filename().string();

  std::error_code created;
  std::filesystem::create_directories(directory_path, created);
  if (created) return OptimizerError::io_errno(directory_path.string(), created.value());
  // The directory lives in a shared place: never follow a planted link.
  UniqueFd directory(
      ::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) return OptimizerError::io_errno(directory_path.string(), errno);

  const auto open_lock_file = [&]() -> Result<UniqueFd> {
    UniqueFd file(::openat(directory.get(), name.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) return OptimizerError::io_errno(lock_text, errno);
    return file;
  };
  QUARN_TRY(UniqueFd file, open_lock_file());

  const nanoseconds limit = wait_limit(startup_timeout_seconds);
  const auto limit_seconds = std::chrono::duration_cast<seconds>(limit).count();
  const auto deadline = clock.steady_now() + limit;
  std::optional<std::chrono::steady_clock::time_point> last_notice;

  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      if (!path_names_open_file(directory.get(), name, file.get())) {
        // Removed (and maybe recreated) by the holder that just ended.
        file.reset();
        if (clock.steady_now() >= deadline) {
          return OptimizerError::container(fmt::format(
              "timed out after {}s waiting for container run lock. url={} lock={} holders={}",
              limit_seconds, url, lock_text, format_lock_holders({})));
        }
        QUARN_TRY(file, open_lock_file());
        continue;
      }
      QUARN_CHECK(write_lock_content(file.get(), lock_file_content(url, clock), lock_text));
      return ContainerLock(lock_path, std::move(directory), std::move(file));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return OptimizerError::io_errno(lock_text, errno);

    const std::vector<LockHolder> holders = container_lock_holders(environment, lock_path);
    std::vector<LockHolder> stopped;
    std::copy_if(holders.begin(), holders.end(), std::back_inserter(stopped),
                 [](const LockHolder& holder) { return holder.stopped(); });
    if (!stopped.empty()) {
      return OptimizerError::container(fmt::format(
          "container run lock is held by stopped process(es); refusing to wait silently. url={} "
          "lock={} holders={}. Resume or terminate the stale optimizer job and retry.",
          url, lock_text, format_lock_holders(stopped)));
    }
    const auto now = clock.steady_now();
    if (now >= deadline) {
      return OptimizerError::container(fmt::format(
          "timed out after {}s waiting for container run lock. url={} lock={} holders={}",
          limit_seconds, url, lock_text, format_lock_holders(holders)));
    }
    if (!last_notice || now - *last_notice >= kNoticeInterval) {
      write_notice(environment, fmt::format("waiting for container run lock url={} lock={} holders={}\n",
                                            url, lock_text, format_lock_holders(holders)));
      last_notice = now;
    }
    clock.sleep_for(kLockPoll);
  }
}

HealthCheckFactory container_health_check(http::ContainerClientServices services) {
  return [services = std::move(services)](const std::string& base_url) -> Result<HealthCheck> {
    QUARN_TRY(auto client, http::ContainerClient::for_url(base_url, services));
    return HealthCheck([client = std::move(client)]() -> Status {
      QUARN_CHECK(client.get("/health"));
      return {};
    });
  };
}

bool is_healthy(const HealthCheckFactory& health, const std::string& url) {
  if (!health) return false;
  auto check = health(url);
  if (!check.ok() || !*check) return false;
  return (*check)().ok();
}

bool is_healthy(const std::string& url) { return is_healthy(container_health_check(), url); }

bool wait_for_child(ChildProcess& child, const system::Clock& clock, nanoseconds timeout) {
  const auto deadline = clock.steady_now() + timeout;
  for (;;) {
    if (child.try_wait()) return true;
    const auto now = clock.steady_now();
    if (now >= deadline) return false;
    clock.sleep_for(std::min<nanoseconds>(kChildPoll, deadline - now));
  }
}

Result<std::optional<ManagedContainerProcess>> ManagedContainerProcess::maybe_start(
    const ManagedContainerSettings& settings, const ManagedContainerEnvironment& environment) {
  if (settings.command.empty()) return std::optional<ManagedContainerProcess>();
  const system::Clock& clock = *environment.clock;
  ManagedContainerProcess record(clock);
  const HealthCheckFactory health =
      environment.health ? environment.health : container_health_check({nullptr, nullptr, &clock});

  if (settings.url) {
    if (is_healthy(health, *settings.url)) {
      return std::optional<ManagedContainerProcess>(std::move(record));
    }
    QUARN_TRY(ContainerLock lock,
              acquire_container_lock(environment, *settings.url, settings.startup_timeout_seconds));
    if (is_healthy(health, *settings.url)) {
      record.lock_ = std::move(lock);
      return std::optional<ManagedContainerProcess>(std::move(record));
    }
    record.lock_ = std::move(lock);
  }

  SpawnOptions options;
  options.argv = settings.command;
  options.environment.remove = {"VIRTUAL_ENV"};
  options.working_directory = settings.cwd;
  options.own_process_group = true;
  options.stdin_setup = StreamSetup::inherit();
  options.stdout_setup = StreamSetup::null();
  options.stderr_setup = StreamSetup::pipe();
  auto child = environment.launcher->spawn(options);
  if (!child.ok()) {
    // Not started: the lock is released by closing it, and its file stays.
    record.lock_.reset();
    const OptimizerError& failure = child.error();
    const std::string at = settings.cwd.value_or(".");
    if (const auto* io = failure.get_if<error::IoKind>()) return OptimizerError::io(at, io->source);
    return failure;
  }
  record.child_ = std::move(child).value();
  const int pid = record.child_->pid();

  const std::filesystem::path stderr_path =
      record.lock_ ? record.lock_->path().parent_path() /
                         fmt::format("{}.{}.stderr", record.lock_->path().stem().string(), pid)
                   : temp_dir_of(environment) / fmt::format("quarn-optimizers-child-{}.stderr", pid);
  std::error_code ignored;
  std::filesystem::create_directories(stderr_path.parent_path(), ignored);
  record.stderr_path_ = stderr_path;
  const auto copied = capture_child_stderr(record.child_->take_pipe(OutputStream::Stderr), stderr_path);

  if (settings.url) {
    const std::string& url = *settings.url;
    QUARN_TRY(HealthCheck check, health(url));
    const auto deadline = clock.steady_now() + wait_limit(settings.startup_timeout_seconds);
    for (;;) {
      if (check().ok()) break;
      if (auto ended = ended_before_healthy(*record.child_, url, stderr_path, copied)) {
        return std::move(*ended);
      }
      if (clock.steady_now() >= deadline) {
        return OptimizerError::container(
            fmt::format("container did not become healthy within {}s at {}",
                        settings.startup_timeout_seconds, url));
      }
      clock.sleep_for(kHealthPoll);
    }
  }
  return std::optional<ManagedContainerProcess>(std::move(record));
}

ManagedContainerProcess::ManagedContainerProcess(ManagedContainerProcess&& other) noexcept
    : clock_(other.clock_),
      lock_(std::exchange(other.lock_, std::nullopt)),
      stderr_path_(std::exchange(other.stderr_path_, std::nullopt)),
      child_(std::move(other.child_)) {}

ManagedContainerProcess& ManagedContainerProcess::operator=(
    ManagedContainerProcess&& other) noexcept {
  if (this != &other) {
    end();
    clock_ = other.clock_;
    lock_ = std::exchange(other.lock_, std::nullopt);
    stderr_path_ = std::exchange(other.stderr_path_, std::nullopt);
    child_ = std::move(other.child_);
  }
  return *this;
}

ManagedContainerProcess::~ManagedContainerProcess() { end(); }

std::optional<int> ManagedContainerProcess::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

void ManagedContainerProcess::end() {
  if (child_) {
    child_->signal_group(SIGTERM);
    // A stopped container would otherwise sit out the whole grace period.
    child_->signal_group(SIGCONT);
    if (!wait_for_child(*child_, *clock_, kTermGrace)) {
      child_->send_signal(SIGKILL);
      child_->signal_group(SIGKILL);
      wait_for_child(*child_, *clock_, kKillWait);
    }
    // Members of the group that outlived the container (workers it forked)
    // would keep its port; the handle's destructor reaps a straggler.
    child_->signal_group(SIGKILL);
    child_.reset();
  }
  if (lock_) {
    lock_->release_and_remove();
    lock_.reset();
  }
}

}  // namespace quarn_optimizer_platform::process
