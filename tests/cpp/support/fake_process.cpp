/*
 * Plays back scripted commands in place of real processes. Spawning looks up the first argument in
 * a table and answers with an error or with a child that owns a copy of the script, so reading one
 * child's output leaves the table intact for the next spawn. The launcher's mutex guards both the
 * table and the spawn log. Children never block: timeouts are ignored.
 */
#include "support/fake_process.hpp"

#include <cerrno>

namespace quarn_test {
namespace {

namespace process = quarn_optimizer_platform::process;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;

// A child that has already ended: its status is available before its output is read, and signals
// do not change it.
class ScriptedChild final : public process::ChildProcess {
 public:
  explicit ScriptedChild(ScriptedCommand command) : command_(std::move(command)) {}

  int pid() const override { return 4242; }
  Status write_stdin(std::string_view, std::chrono::milliseconds) override { return {}; }
  void close_stdin() override {}

  Result<process::ReadResult> read(process::OutputStream stream, std::size_t max_bytes,
                                   std::chrono::milliseconds) override {
    process::ReadResult result;
    // Only stdout has bytes; reading the other stream gives Eof at once.
    std::string& pending = stream == process::OutputStream::Stdout ? command_.stdout_bytes : empty_;
    if (pending.empty()) {
      result.state = process::ReadState::Eof;
      return result;
    }
    result.state = process::ReadState::Data;
    // With "abcdef" pending and a limit of 4, successive reads give "abcd", "ef", then Eof.
    result.bytes = pending.substr(0, max_bytes);
    pending.erase(0, result.bytes.size());
    return result;
  }

  Result<process::ReadResult> read_line(process::OutputStream stream,
                                        std::chrono::milliseconds timeout) override {
    std::string& pending = stream == process::OutputStream::Stdout ? command_.stdout_bytes : empty_;
    const auto newline = pending.find('\n');
    // A last line without a newline goes out through read(): "a\nb" gives "a", "b", then Eof. An
    // empty line is Data with no bytes, so callers must look at the state.
    if (newline == std::string::npos) return read(stream, pending.size(), timeout);
    process::ReadResult result{process::ReadState::Data, pending.substr(0, newline)};
    pending.erase(0, newline + 1);
    return result;
  }

  process::UniqueFd take_pipe(process::OutputStream) override { return {}; }
  std::optional<process::ExitStatus> try_wait() override { return status(); }
  std::optional<process::ExitStatus> wait_for(std::chrono::nanoseconds) override {
    return status();
  }
  void send_signal(int) override {}
  void signal_group(int) override {}
  std::optional<process::ExitStatus> terminate(std::chrono::nanoseconds,
                                               std::chrono::nanoseconds) override {
    return status();
  }

 private:
  process::ExitStatus status() const {
    // A scripted wait error hides the exit code.
    if (command_.wait_error) return process::ExitStatus{{}, {}, command_.wait_error};
    return process::ExitStatus{command_.exit_code, {}, {}};
  }

  ScriptedCommand command_;
  std::string empty_;
};

}  // namespace

void FakeLauncher::script(std::string program, ScriptedCommand command) {
  std::lock_guard lock(mutex_);
  commands_[std::move(program)] = std::move(command);
}

Result<std::unique_ptr<process::ChildProcess>> FakeLauncher::spawn(
    const process::SpawnOptions& options) const {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so spawns that fail appear in spawned() too.
  spawned_.push_back(options.argv);
  const std::string program = options.argv.empty() ? std::string() : options.argv.front();
  const auto found = commands_.find(program);
  if (found == commands_.end()) return OptimizerError::io_errno(program, ENOENT);
  if (found->second.spawn_errno) return OptimizerError::io_errno(program, *found->second.spawn_errno);
  return std::unique_ptr<process::ChildProcess>(std::make_unique<ScriptedChild>(found->second));
}

std::vector<std::vector<std::string>> FakeLauncher::spawned() const {
  std::lock_guard lock(mutex_);
  return spawned_;
}

}  // namespace quarn_test
