#pragma once

// The doors an agent turn goes through (clock, child processes, environment,
// HTTP, files, standard error) and the time constants that tests shrink, so that a
// stall, a readiness deadline or the hard-deadline watchdog is tested without
// waiting for it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/base/http.hpp"
#include "platform/base/process.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// A child's or a snapshot's environment, ordered by name.
using EnvMap = std::map<std::string, std::string>;

// This process's environment; entries whose name or value is not valid
// UTF-8 are left out, since the maps carry text.
EnvMap process_environment_snapshot();

struct TurnTimings {
  // Each start-up wait: "initialize", "thread/start", "turn/started".
  std::chrono::nanoseconds startup_wait = std::chrono::seconds(60);
  // Added to the turn time-out to make the watchdog's hard deadline.
  std::chrono::seconds hard_deadline_margin{300};
  // The watchdog's sleep between two looks at the turn.
  std::chrono::seconds watchdog_step{5};
  // WebSocket start: how long the child's "/readyz" may take to answer 2xx,
  // one probe's time-out and the pause after a failed probe.
  std::chrono::nanoseconds readiness_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds readiness_request_timeout = std::chrono::milliseconds(500);
  std::chrono::nanoseconds readiness_pause = std::chrono::milliseconds(100);
  // The pool session's interrupt wait.
  std::chrono::nanoseconds interrupt_wait = std::chrono::seconds(30);
};

struct AgentRuntimeServices {
  // Deadlines of the JSON-RPC waits, the readiness probe and the sandbox polls.
  const system::Clock* clock = &system::real_clock();
  // The watchdog's sleeps, apart from `clock` so that a test can let the
  // watchdog fire at once while the turn's reads keep real time.
  const system::Clock* watchdog_clock = &system::real_clock();
  const process::ProcessLauncher* launcher = &process::real_launcher();
  // The failed turn's whole text, kept in the workspace.
  const files::FileSystem* fs = &files::real_file_system();
  // Unset: `process_environment_snapshot`.
  std::function<EnvMap()> environment;
  // Unset: a libcurl transport made when first needed.
  std::shared_ptr<const http::HttpTransport> http;
  // When set, asked for every transport in place of `http`: a test makes one
  // of them fail.
  std::function<Result<std::shared_ptr<const http::HttpTransport>>()> http_factory;
  // Receives each "[codex.turn]" and "[gepa-proposer]" line, line feed
  // included; unset: standard error.
  std::function<void(std::string_view)> stderr_line;
  TurnTimings timings;

  EnvMap environment_snapshot() const;
  // A variable of the environment door; absent when unset.
  std::optional<std::string> environment_variable(std::string_view name) const;
  Result<std::shared_ptr<const http::HttpTransport>> http_transport() const;
  void write_stderr_line(std::string_view line) const;
};

}  // namespace quarn_optimizer_platform::agent_runtime
