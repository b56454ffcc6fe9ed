#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/process.hpp"

namespace quarn_test {

// What a scripted command does when the fake launcher starts it.
struct ScriptedCommand {
  std::string stdout_bytes;
  int exit_code = 0;
  // Set: the command cannot be started, with this errno.
  std::optional<int> spawn_errno;
  // Set: waiting for it fails with this text (it was reaped elsewhere).
  std::optional<std::string> wait_error;
};

// A launcher that starts nothing: each program name maps to a scripted
// outcome, and every spawn is recorded. Unknown programs fail with ENOENT.
class FakeLauncher final : public quarn_optimizer_platform::process::ProcessLauncher {
 public:
  void script(std::string program, ScriptedCommand command);
  quarn_optimizer_platform::Result<std::unique_ptr<quarn_optimizer_platform::process::ChildProcess>>
  spawn(const quarn_optimizer_platform::process::SpawnOptions& options) const override;

  std::vector<std::vector<std::string>> spawned() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedCommand> commands_;
  mutable std::vector<std::vector<std::string>> spawned_;
};

}  // namespace quarn_test
