/*
 * Exchanges JSON messages with a child process and ends that child together with the processes it
 * started. read_stdout cuts the child's output into messages with JsonRpcStreamParser and pushes
 * them into an InboundChannel; next_message pops them, records them and shows them to the
 * observer, while requests and waits are passed on to the session. drain_stderr fills a bounded
 * tail that is appended to error texts. Signals to the child go out under its handle's mutex and
 * before it is reaped, because until then its pid and group id cannot belong to another process.
 */
#include "platform/agent_runtime/app_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/agent_runtime/wire.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::agent_runtime {
namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The reader's and drainers' read size.
constexpr std::size_t kReadChunk = 8192;
// How long the client waits for a killed child to be reaped before leaving
// it to the process handle (a child in uninterruptible sleep).
constexpr std::chrono::seconds kReapWait{10};
// A write the child does not take within this time fails; the watchdog
// covers the turn meanwhile.
constexpr std::chrono::milliseconds kStdinWriteTimeout{std::chrono::minutes(10)};
// A diagnostic line longer than this is cut into pieces, so one endless line
// cannot grow the tail without bound.
constexpr std::size_t kMaxStderrLineBytes = 64 * 1024;

OptimizerError proposer(std::string message) { return OptimizerError::proposer(std::move(message)); }

OptimizerError stdout_io_error(int os_code) {
  return OptimizerError::io_errno("codex app-server stdout", os_code);
}

}  // namespace

// ---- StderrTail ----

void StderrTail::append_line(std::string line) {
  std::lock_guard lock(mutex_);
  // The oldest line leaves before the new one enters, so the tail holds at most kStderrTailLines
  // lines.
  if (lines_.size() >= kStderrTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::string StderrTail::joined_trimmed() const {
  std::string joined;
  // The lines carry their own line feeds, so they are joined without a separator. lines() returns
  // a copy, so the lock is not held while joining.
  for (const auto& line : lines()) joined += line;
  return std::string(text::trim_whitespace(joined));
}

std::string StderrTail::suffix() const {
  // The check and the join each take the lock, so a line may arrive between them. That only makes
  // the text newer, since lines leave the tail only when others replace them.
  if (lines().empty()) return {};
  return "; stderr_tail=" + joined_trimmed();
}

// ---- InboundChannel ----

bool InboundChannel::push(Item item) {
  {
    std::lock_guard lock(mutex_);
    // False tells the producer that nobody will read any more; the item is dropped and read_stdout
    // stops.
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
  }
  // Notified after the lock is released, so the woken receiver does not run straight into a held
  // mutex.
  ready_.notify_one();
  return true;
}

void InboundChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

// Called by the receiving side as it goes away. It frees what is queued and makes the next push
// return false, which is how the reader learns to stop.
void InboundChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  items_.clear();
}

bool InboundChannel::receiver_gone() const {
  std::lock_guard lock(mutex_);
  return receiver_gone_;
}

InboundChannel::Popped InboundChannel::pop_until(TimePoint until, const system::Clock& clock) {
  std::unique_lock lock(mutex_);
  // The condition variable can wait only for the real steady clock. A substitute clock has its own
  // idea of time, so with one the wait goes through that clock's own sleep.
  const bool real_time = &clock == &system::real_clock();
  for (;;) {
    // Items are looked at before the closed flag and the deadline, so messages queued before
    // close() are still delivered, and a queued item is returned even when `until` has passed.
    if (!items_.empty()) {
      Popped popped{PopState::Item, std::move(items_.front())};
      items_.pop_front();
      return popped;
    }
    if (closed_) return {PopState::Closed, std::nullopt};
    const TimePoint now = clock.steady_now();
    if (now >= until) return {PopState::TimedOut, std::nullopt};
    if (real_time) {
      // Why the wait ended does not matter: a notification, a timeout and a spurious wakeup all go
      // round the loop and are told apart by the checks above.
      ready_.wait_until(lock, until);
    } else {
      // The lock is given up during the sleep so that push and close can get in. The state is then
      // examined again, so an item that arrived meanwhile wins over the timeout.
      lock.unlock();
      clock.sleep_for(until - now);
      lock.lock();
    }
  }
}

// ---- The processes of a launch ----

namespace {

// The most of a process's environment read: the kernel holds a program's
// arguments and environment together to a quarter of its stack limit, a
// few MiB at most; the mark of a launch comes early, where it was put.
constexpr std::size_t kMaxEnvironmentBytes = std::size_t{4} << 20;
// Bounds the repeated sweeps, so processes that keep starting new ones cannot hold the caller for
// ever.
constexpr int kSweepRounds = 16;

// Finds `mark` only as a whole NUL-separated entry. For the mark "A=1" in the entries "XA=1",
// "A=12", "A=1", the first hit fails because 'X' stands before it, the second because '2' follows,
// and the third matches.
bool environment_holds(std::string_view block, std::string_view mark) {
  for (std::size_t at = block.find(mark); at != std::string_view::npos;
       at = block.find(mark, at + 1)) {
    const bool starts = at == 0 || block[at - 1] == '\0';
    const std::size_t end = at + mark.size();
    if (starts && (end == block.size() || block[end] == '\0')) return true;
  }
  return false;
}

// The environment of the process `pid`, empty when it cannot be read (gone,
// another user's, a zombie's).
std::string environment_of(int pid) {
  const std::string path = fmt::format("/proc/{}/environ", pid);
  files::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  std::string block;
  char buffer[8192];
  // The size is checked before each read, so the block can pass the limit by less than one buffer.
  // A read error ends the loop and keeps what was read so far.
  while (block.size() < kMaxEnvironmentBytes) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    block.append(buffer, static_cast<std::size_t>(count));
  }
  return block;
}

// The working directory of the process `pid` as the kernel names it, read
// from its link without following it; none when it cannot be read (gone,
// another user's, a zombie's) or is longer than a path may be.
std::optional<std::string> working_directory_of(int pid) {
  const std::string path = fmt::format("/proc/{}/cwd", pid);
  char buffer[PATH_MAX];
  const ssize_t count = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink cuts a long path without saying so and adds no terminator. A completely filled buffer
  // may therefore hold a shortened path, which could match the wrong root, and counts as
  // unreadable.
  if (count <= 0 || static_cast<std::size_t>(count) >= sizeof buffer) return std::nullopt;
  std::string directory(buffer, static_cast<std::size_t>(count));
  // A directory removed under the process is named with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (directory.ends_with(kDeleted)) directory.resize(directory.size() - kDeleted.size());
  return directory;
}

// Whether `directory` (absolute, as the kernel names it) is `root` or beneath
// it, by whole path components.
bool at_or_beneath(std::string_view directory, const std::string& root) {
  if (!directory.starts_with(root)) return false;
  if (directory.size() == root.size()) return true;
  // With the root "/a/b", "/a/b/c" is beneath it because a slash follows the prefix, while "/a/bc"
  // is not. A root that ends in a slash already closes its last component.
  return root.ends_with('/') || directory[root.size()] == '/';
}

// Without roots the answer is no and the process's link is not read at all.
bool works_within(int pid, const std::vector<std::string>& roots) {
  if (roots.empty()) return false;
  const auto directory = working_directory_of(pid);
  if (!directory) return false;
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return at_or_beneath(*directory, root); });
}

// The numeric names under /proc, as they stand at this moment: processes may start or end while
// the list is used, which is why the sweep repeats. If /proc cannot be opened the list is empty
// and a sweep finds nothing.
std::vector<int> process_ids() {
  std::vector<int> ids;
  DIR* handle = ::opendir("/proc");
  if (handle == nullptr) return ids;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    ids.push_back(std::atoi(entry->d_name));
  }
  ::closedir(handle);
  return ids;
}

}  // namespace

// Turns candidates into directories a sweep may use, leaving out the root and each one that holds
// this process's own working directory, since the sweep kills whatever works beneath them. With
// the own directory "/srv/app", "/srv" and "/srv/app" are dropped and "/srv/app/job" is kept.
std::vector<std::filesystem::path> turn_sweep_directories(
    const std::vector<std::filesystem::path>& candidates) {
  std::error_code error;
  const std::filesystem::path own = std::filesystem::current_path(error);
  std::optional<std::string> own_text;
  if (!error) {
    const auto canonical = std::filesystem::weakly_canonical(own, error);
    own_text = files::path_text(error ? own : canonical);
  }
  std::vector<std::filesystem::path> directories;
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    auto absolute = std::filesystem::absolute(candidate, error);
    if (error) continue;
    auto canonical = std::filesystem::weakly_canonical(absolute, error);
    // Links are resolved because the kernel names a process's directory by its real path and the
    // later comparison is on text. When resolving fails, only the dot components are tidied away.
    const std::filesystem::path directory = error ? absolute.lexically_normal() : canonical;
    if (directory.relative_path().empty()) continue;  // the root
    // Unknown, this process's own directory may be anywhere: nothing is swept.
    if (!own_text || at_or_beneath(*own_text, files::path_text(directory))) continue;
    // Different candidates may resolve to the same directory; it is listed once.
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }
  return directories;
}

// Sends SIGKILL to processes that carry the mark in their environment or work in one of the
// directories. The result counts signals sent, not processes: one that is still dying when the
// next round looks may be counted again.
std::size_t end_marked_processes(std::string_view mark, int spared_group,
                                 const std::vector<std::filesystem::path>& directories) {
  std::vector<std::string> roots;
  for (const auto& directory : directories) {
    std::string root = files::path_text(directory);
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    // An empty root or "/" would match every absolute directory and so every process whose
    // directory can be read; such roots are left out.
    if (!root.empty() && root != "/") roots.push_back(std::move(root));
  }
  if (mark.empty() && roots.empty()) return 0;
  const int self = static_cast<int>(::getpid());
  std::size_t signalled = 0;
  // A process may fork after the list was taken and before it is killed, so its child is found
  // only by another look. The rounds end as soon as one signals nothing.
  for (int round = 0; round < kSweepRounds; ++round) {
    std::size_t found = 0;
    for (const int pid : process_ids()) {
      if (pid == self) continue;
      // Opened before the process is examined, so the signal is tied to the process that had the
      // pid at this moment. If it ends and the pid is given out again, sending through the handle
      // fails instead of hitting the newcomer.
      files::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!handle.valid()) continue;
      const bool marked = !mark.empty() && environment_holds(environment_of(pid), mark);
      // The working directory is read only when the mark did not match already.
      if (!marked && !works_within(pid, roots)) continue;
      // A group of 0 spares nobody. The group is asked for last, so only processes that would
      // otherwise be killed pay for the call.
      if (spared_group > 0 && ::getpgid(pid) == spared_group) continue;
      if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) == 0) ++found;
    }
    signalled += found;
    if (found == 0) break;
  }
  return signalled;
}

// ---- AppServerChild ----

AppServerChild::AppServerChild(std::unique_ptr<process::ChildProcess> process,
                               std::string launch_mark,
                               std::vector<std::filesystem::path> sweep_directories)
    : process_(std::move(process)),
      pid_(process_->pid()),
      launch_mark_(std::move(launch_mark)),
      sweep_directories_(std::move(sweep_directories)) {}

// Signals without waiting, for use where blocking is unwanted such as the client's destructor.
// reaped_ stays false, so a later kill_and_reap can still collect the child.
void AppServerChild::kill_group_if_unreaped() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  // Noted so that foreign_death_signal does not report this kill as one that came from outside.
  host_signalled_ = true;
  // The leader is not reaped, so its pid and group id cannot have been given
  // to another process yet.
  process_->signal_group(SIGKILL);
  process_->send_signal(SIGKILL);
  // Reaches processes that left the group but inherited the mark or work in the sweep directories;
  // the 0 means that no group is spared.
  end_marked_processes(launch_mark_, 0, sweep_directories_);
}

// Ends what the child started outside its own process group while the child itself keeps running.
// The turn's directories are added to those given at launch for this one sweep only.
void AppServerChild::end_detached(const std::vector<std::filesystem::path>& turn_directories) {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  std::vector<std::filesystem::path> directories = sweep_directories_;
  for (const auto& directory : turn_directories) {
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }
  // The child leads its group, so its pid is also the group id, and passing it spares the child
  // and whatever stayed in that group. This holds only before reaping, hence the check above.
  end_marked_processes(launch_mark_, pid_, directories);
}

bool AppServerChild::exited() {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the ended child unreaped, so its pid stays reserved and the handle can still
    // collect it. With WNOHANG a child that still runs also gives status 0, but leaves si_pid at
    // 0, so the comparison yields false.
    const int status = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (status == 0) return info.si_pid == pid_;
    if (errno == EINTR) continue;
    return true;  // not our child any more
  }
}

// Returns whether the child has been reaped. The mutex is held during the wait, so other calls on
// this handle may block for up to `wait`. When the time runs out reaped_ stays false and a further
// call tries again.
bool AppServerChild::kill_and_reap(nanoseconds wait, const system::Clock& /*clock*/) {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  host_signalled_ = true;
  process_->signal_group(SIGKILL);
  process_->send_signal(SIGKILL);
  // The sweep comes before the wait, because a successful wait releases the pid.
  end_marked_processes(launch_mark_, 0, sweep_directories_);
  if (process_->wait_for(wait)) {
    reaped_ = true;
    // Members of the group that outlived the leader (the native agent under
    // a launcher) were killed above while the group id was still reserved.
  }
  return reaped_;
}

// Gives the signal that ended the child when this handle did not send one. An ordinary exit, a
// kill by the host, a child already reaped and a child still running after `wait` all give none.
// The lock is dropped between polls so that a kill can go ahead meanwhile.
std::optional<int> AppServerChild::foreign_death_signal(nanoseconds wait,
                                                        const system::Clock& clock) {
  const auto until = clock.steady_now() + wait;
  constexpr auto kPoll = std::chrono::milliseconds(10);
  // Counted as well as timed: a clock that stands still while it sleeps
  // must not hold the turn here.
  const auto polls = wait / kPoll + 1;
  // A wait of 50 ms gives 50 / 10 + 1 = 6 polls: at most six sleeps and seven looks at the child,
  // even if the clock never moves.
  for (std::int64_t poll = 0;; ++poll) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_ || host_signalled_) return std::nullopt;
      siginfo_t info{};
      const int status =
          ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      // An interrupted call falls through to the next poll; any other error means the child can no
      // longer be asked about.
      if (status != 0 && errno != EINTR) return std::nullopt;
      if (status == 0 && info.si_pid == pid_) {
        // si_status is a signal number only for these two codes; after an ordinary exit it holds
        // the exit code.
        if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return info.si_status;
        return std::nullopt;
      }
    }
    if (clock.steady_now() >= until || poll >= polls) return std::nullopt;
    clock.sleep_for(kPoll);
  }
}

// ---- CodexAppServerClient ----

CodexAppServerClient::CodexAppServerClient(Parts parts, AgentRuntimeServices services)
    : services_(std::move(services)),
      session_("codex app-server", services_.clock, TurnEndRule::Notifications),
      child_(std::move(parts.child)),
      transport_(std::move(parts.transport)),
      inbound_(parts.inbound ? std::move(parts.inbound) : std::make_shared<InboundChannel>()),
      stderr_tail_(parts.stderr_tail ? std::move(parts.stderr_tail)
                                     : std::make_shared<StderrTail>()),
      auth_home_(std::move(parts.auth_home)),
      auth_source_home_(std::move(parts.auth_source_home)) {}

CodexAppServerClient::~CodexAppServerClient() {
  // Null in a client that was moved from. Otherwise the reader's next push is refused, so it does
  // not go on filling a queue that nobody empties.
  if (inbound_) inbound_->drop_receiver();
  if (transport_) transport_->close();
  // A dropped client leaves no agent behind: the child handle's last owner
  // kills the group.
  if (child_ && !terminated_) child_->kill_group_if_unreaped();
}

CodexAppServerClient::CodexAppServerClient(CodexAppServerClient&&) noexcept = default;
CodexAppServerClient& CodexAppServerClient::operator=(CodexAppServerClient&&) noexcept = default;

Status CodexAppServerClient::send(Json message) {
  // Recorded before the write, so sent_messages_ also holds messages that could not be sent.
  sent_messages_.push_back(message);
  if (!transport_) return OptimizerError::io_errno("codex app-server stdin", EBADF);
  return transport_->write_message(json::write_compact(message));
}

Result<std::uint64_t> CodexAppServerClient::send_request(std::string_view method, Json params) {
  return session_.send_request(*this, method, std::move(params));
}

Status CodexAppServerClient::send_notification(std::string_view method, Json params) {
  return session_.send_notification(*this, method, std::move(params));
}

Result<Json> CodexAppServerClient::read_next(TimePoint until) {
  return session_.read_next(*this, until);
}

Result<Json> CodexAppServerClient::next_message(TimePoint until) {
  const system::Clock& clock = *services_.clock;
  // Checked before the channel, which would hand out a queued item even after the deadline.
  // Without this, a child that keeps sending could carry a caller past its time limit.
  if (clock.steady_now() >= until) {
    return proposer("codex app-server timed out waiting for response" + stderr_tail_suffix());
  }
  InboundChannel::Popped popped = inbound_->pop_until(until, clock);
  switch (popped.state) {
    case InboundChannel::PopState::TimedOut:
      return proposer("codex app-server timed out waiting for response" + stderr_tail_suffix());
    case InboundChannel::PopState::Closed:
      return proposer(std::string(kAppServerStdoutClosed) + stderr_tail_suffix());
    case InboundChannel::PopState::Item:
      break;
  }
  // A failure of the reader travels through the channel as an item, behind the messages read
  // before it. It is returned as it is, without the stderr tail.
  if (auto* error = std::get_if<OptimizerError>(&*popped.item)) return std::move(*error);
  Json message = std::get<Json>(std::move(*popped.item));
  // Recorded before the observer runs, so a message the observer fails on still appears in the
  // diagnostic tail.
  received_messages_.push_back(message);
  if (message_observer_ && *message_observer_) {
    QUARN_CHECK((*message_observer_)(message));
  }
  return message;
}

Result<Json> CodexAppServerClient::wait_for_response(std::uint64_t request_id, nanoseconds total,
                                                     nanoseconds stall) {
  return session_.wait_for_response(*this, request_id, total, stall);
}

Result<std::string> CodexAppServerClient::wait_for_turn_started(std::uint64_t request_id,
                                                                std::string_view thread_id,
                                                                nanoseconds total,
                                                                nanoseconds stall,
                                                                EarlierMessages earlier) {
  return session_.wait_for_turn_started(*this, request_id, thread_id, total, stall, earlier);
}

Result<Json> CodexAppServerClient::wait_for_turn_with_observer(std::string_view thread_id,
                                                               std::string_view turn_id,
                                                               nanoseconds total,
                                                               nanoseconds stall,
                                                               const MessageObserver* observer) {
  return session_.wait_for_turn(*this, thread_id, turn_id, total, stall, observer);
}

Result<Json> CodexAppServerClient::interrupt_turn(std::string_view thread_id,
                                                  std::string_view turn_id, nanoseconds total,
                                                  nanoseconds stall) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["turnId"] = std::string(turn_id);
  // Waits for the answer to the interrupt request itself, not for the end of the turn.
  QUARN_TRY(const std::uint64_t id, send_request("turn/interrupt", std::move(params)));
  return wait_for_response(id, total, stall);
}

void CodexAppServerClient::restore_deferred(std::vector<Json> deferred) {
  session_.restore_deferred(std::move(deferred));
}

std::string CodexAppServerClient::stderr_tail_suffix() const { return stderr_tail_->suffix(); }

std::string CodexAppServerClient::diagnostic_tail_suffix() const {
  std::string suffix = stderr_tail_suffix();
  if (!received_messages_.empty()) {
    suffix += "; received_tail=";
    std::size_t shown = 0;
    // Walks from the newest message back: after A, B and C the text reads "C <- B <- A", cut off
    // after kReceivedTailMessages entries.
    for (auto it = received_messages_.rbegin();
         it != received_messages_.rend() && shown < kReceivedTailMessages; ++it, ++shown) {
      if (shown != 0) suffix += " <- ";
      suffix += message_summary(*it);
    }
  }
  return suffix;
}

// The child is killed before the transport closes and the auth home is removed, so the directory
// is not taken from under a running child. A child that is not reaped within kReapWait does not
// stop the rest of the cleanup.
Status CodexAppServerClient::terminate() {
  if (child_ && !terminated_) {
    // The whole group goes, so a launcher's native agent (a grandchild) does
    // not keep serving after its launcher is gone.
    child_->kill_and_reap(kReapWait, *services_.clock);
  }
  // From here on the destructor and a second terminate() send no more signals.
  terminated_ = true;
  if (transport_) transport_->close();
  return cleanup_auth_home();
}

void CodexAppServerClient::end_detached_processes(
    const std::optional<std::filesystem::path>& turn_workspace) {
  if (!child_ || terminated_) return;
  // The workspace passes through the directory filter first. Without a workspace, the sweep uses
  // only the launch mark and the directories given at launch.
  child_->end_detached(turn_workspace ? turn_sweep_directories({*turn_workspace})
                                      : std::vector<std::filesystem::path>{});
}

Status CodexAppServerClient::cleanup_auth_home() {
  // Moving from an optional leaves it engaged, hence the reset. The path is given up before the
  // removal, so a later call does nothing, even if this removal fails.
  std::optional<std::filesystem::path> home = std::move(auth_home_);
  auth_home_.reset();
  if (!home) return ok_status();
  return remove_tree_if_present(*home);
}

std::optional<int> CodexAppServerClient::process_id() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

void CodexAppServerClient::set_message_observer(MessageObserver observer) {
  message_observer_ = std::move(observer);
}

// ---- Reading the child's output ----

void JsonRpcStreamParser::feed(std::string_view bytes) {
  // Consumed bytes are dropped only here, between calls to next(), so the views next() takes into
  // the buffer stay valid while it works.
  compact();
  buffer_.append(bytes);
}

void JsonRpcStreamParser::compact() {
  // Erasing waits until at least half the buffer is consumed, so no more bytes are moved than are
  // dropped. Of 100 bytes, 50 consumed ones are erased, while 49 are left for later.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
}

JsonRpcStreamParser::Step JsonRpcStreamParser::fail(OptimizerError error) {
  // The failure is final: the place of the next message is no longer known, so later calls to
  // next() return an empty step.
  failed_ = true;
  Step step;
  step.state = State::Failed;
  step.error = std::move(error);
  return step;
}

JsonRpcStreamParser::Step JsonRpcStreamParser::parse_value(std::string_view text) {
  auto parsed = json_reader::parse_json(text);
  if (!parsed.ok()) return fail(std::move(parsed).error());
  Step step;
  step.state = State::Message;
  step.message = std::move(parsed).value();
  return step;
}

// Lines without a colon and headers of other names are ignored, and a repeated Content-Length
// replaces the earlier one. The value is checked only when the block ends.
void JsonRpcStreamParser::header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string name = text::ascii_lowercase(text::trim_whitespace(line.substr(0, colon)));
  if (name == "content-length") {
    // Copied, because the line is a view into the buffer and the block may continue after another
    // feed().
    content_length_ = std::string(text::trim_whitespace(line.substr(colon + 1)));
  }
}

JsonRpcStreamParser::Step JsonRpcStreamParser::end_header_block() {
  if (!content_length_) return fail(proposer("codex app-server message missing Content-Length"));
  std::string reason;
  const auto length = parse_unsigned_decimal(*content_length_, reason);
  if (!length) {
    return fail(proposer(
        fmt::format("invalid codex app-server Content-Length {}: {}", *content_length_, reason)));
  }
  // Refused before any of the body is awaited, so an announced length cannot make the buffer grow
  // past the limit.
  if (*length > kMaxAppServerMessageBytes) {
    return fail(proposer(fmt::format(
        "invalid codex app-server Content-Length {}: exceeds the limit of {} bytes",
        *content_length_, kMaxAppServerMessageBytes)));
  }
  // Cleared so that the next block has to bring its own length.
  content_length_.reset();
  body_length_ = *length;
  mode_ = Mode::Body;
  return {};
}

// Returns at most one message per call and leaves a partial line or body in place until more bytes
// come. For "Content-Length: 2", a blank line and "{}", the first line switches to Header, the
// blank line sets a body length of 2 and switches to Body, and "{}" is parsed after the mode has
// gone back to Line.
JsonRpcStreamParser::Step JsonRpcStreamParser::next(bool end_of_input) {
  if (failed_) return {};
  for (;;) {
    const std::string_view rest = std::string_view(buffer_).substr(offset_);
    if (mode_ == Mode::Body) {
      if (rest.size() < body_length_) {
        if (end_of_input) {
          return fail(OptimizerError::io("codex app-server stdout",
                                         error::IoSource::other("unexpected end of stream")));
        }
        return {};
      }
      const std::string_view body = rest.substr(0, body_length_);
      offset_ += body_length_;
      mode_ = Mode::Line;
      return parse_value(body);
    }
    // When there is no line feed this is npos, the largest size, so the minimum below is the
    // number of bytes held; otherwise it is the length of the line.
    std::size_t newline = rest.find('\n');
    // The bound holds for a line whether its line feed came in the same read
    // or not: a line just past it is refused however the pipe cut it.
    if (std::min(newline, rest.size()) > kMaxAppServerMessageBytes) {
      return fail(proposer(fmt::format("codex app-server stdout line exceeds the limit of {} bytes",
                                       kMaxAppServerMessageBytes)));
    }
    std::string_view line;
    if (newline == std::string_view::npos) {
      // At the end of input a last line without a line feed still counts as a line.
      if (!end_of_input || rest.empty()) return {};
      line = rest;
      offset_ += rest.size();
    } else {
      line = rest.substr(0, newline);
      offset_ += newline + 1;
    }
    if (!text::is_valid_utf8(line)) {
      return fail(OptimizerError::io("codex app-server stdout",
                                     error::IoSource::other("stream did not contain valid UTF-8")));
    }
    const std::string_view trimmed = text::trim_whitespace(line);
    if (mode_ == Mode::Header) {
      if (trimmed.empty()) {
        Step ended = end_header_block();
        if (ended.state == State::Failed) return ended;
        continue;
      }
      header_line(trimmed);
      continue;
    }
    if (trimmed.empty()) continue;
    if (trimmed.front() == '{' || trimmed.front() == '[') return parse_value(trimmed);
    // Anything else opens a header block, this line being its first header.
    mode_ = Mode::Header;
    content_length_.reset();
    header_line(trimmed);
  }
}

// Runs until the stream ends, a read or parse fails, or the receiver is gone. The channel is
// closed on each of these ways out, so a waiting receiver is woken and does not sit out its
// deadline.
void read_stdout(process::UniqueFd stdout_fd, std::shared_ptr<InboundChannel> channel) {
  JsonRpcStreamParser parser;
  char buffer[kReadChunk];
  bool end_of_input = false;
  while (true) {
    for (;;) {
      // The parser is emptied before the next read, so messages that arrived together are all
      // delivered before the thread can block again.
      JsonRpcStreamParser::Step step = parser.next(end_of_input);
      if (step.state == JsonRpcStreamParser::State::NeedMore) break;
      if (step.state == JsonRpcStreamParser::State::Failed) {
        channel->push(std::move(*step.error));
        channel->close();
        return;
      }
      if (!channel->push(std::move(step.message))) {
        channel->close();
        return;
      }
    }
    if (end_of_input) break;
    const ssize_t count = ::read(stdout_fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      channel->push(stdout_io_error(errno));
      break;
    }
    if (count == 0) {
      // The loop goes round once more, so the parser can give out an unterminated last line or
      // report a body that was cut short.
      end_of_input = true;
      continue;
    }
    parser.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
  channel->close();
}

// Keeps reading even when nobody looks at the tail, since a child whose stderr pipe is full would
// block on its next write.
void drain_stderr(process::UniqueFd fd, std::shared_ptr<StderrTail> tail) {
  char buffer[kReadChunk];
  std::string line;
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t index = 0; index < count; ++index) {
      line.push_back(buffer[index]);
      // A cut at the size limit may fall inside a multi-byte character, so each piece is made
      // valid UTF-8 on its own.
      if (buffer[index] == '\n' || line.size() >= kMaxStderrLineBytes) {
        tail->append_line(text::to_valid_utf8(line));
        line.clear();
      }
    }
  }
  if (!line.empty()) tail->append_line(text::to_valid_utf8(line));
}

// ---- Messages ----

std::string message_summary(const Json& message) {
  if (auto method = method_of(message)) {
    // The thread as well: a turn's end of another thread, shown as if it
    // were the turn's own, reads as an end the host ignored.
    const auto turn_id = extract_turn_id(message);
    const auto thread_id = extract_thread_id(message);
    // An empty id is treated like a missing one, so the summary shows no empty brackets.
    const bool turn_named = turn_id && !turn_id->empty();
    const bool thread_named = thread_id && !thread_id->empty();
    if (turn_named && thread_named) {
      return fmt::format("{}[turn={},thread={}]", *method, *turn_id, *thread_id);
    }
    if (turn_named) return fmt::format("{}[turn={}]", *method, *turn_id);
    if (thread_named) return fmt::format("{}[thread={}]", *method, *thread_id);
    return std::string(*method);
  }
  if (message.is_object()) {
    const auto found = message.find("id");
    if (found != message.end()) {
      // A message without a method is named by its id: {"id": 7, "error": {}} gives
      // "response#7:error". An id that is not a non-negative integer falls through to the plain
      // "message".
      if (const auto id = json::non_negative_integer(*found)) {
        return message.contains("error") ? fmt::format("response#{}:error", *id)
                                         : fmt::format("response#{}", *id);
      }
    }
  }
  return "message";
}

}  // namespace quarn_optimizer_platform::agent_runtime
