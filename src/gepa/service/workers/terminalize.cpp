// The primary slot's step on a cancelled run whose own workspace has not yet
// reached its end: the engine sees the cancellation at the start of the step
// and ends the run there. The service's row of the request is not written.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/driver.hpp"
#include "gepa/service/run_record.hpp"
#include "gepa/service/workers.hpp"
#include "platform/config.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::service {

namespace platform = quarn_optimizer_platform;
namespace workspace = platform::workspace;

namespace {

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  return exists && !error;
}

void log_passed_over(const GepaServiceWorkerServices& services,
                     const WorkspaceRunRequestStatus& request, const OptimizerError& error) {
  const std::string line = fmt::format(
      "[gepa-worker] passing over cancelled run {} (request {}) after {} failed "
      "terminalization attempts: {}",
      request.run_id, request.request_id, TerminalizationAttempts::kMaxFailures,
      error.to_string());
  write_worker_log_line(services, line);
}

// Counts a failed attempt on the request and hands the error on.
OptimizerError attempt_failed(const GepaServiceWorkerServices& services,
                              const WorkspaceRunRequestStatus& request, OptimizerError error) {
  if (services.terminalization_attempts != nullptr &&
      services.terminalization_attempts->record_failure(request.request_id)) {
    log_passed_over(services, request, error);
  }
  return error;
}

enum class WorkspaceEnd { Missing, Terminal, Open };

// Where the run's own workspace stands: no workspace file, a terminal
// cursor, or a cursor (or none) that still needs the cancelled end.
Result<WorkspaceEnd> workspace_end(const WorkspaceRunRequestStatus& request) {
  const auto path = run_workspace_path(request);
  if (!metadata_readable(path)) return WorkspaceEnd::Missing;
  QUARN_TRY(auto run_store, WorkspaceStore::open_existing(path));
  QUARN_TRY(const auto cursor, load_gepa_cursor(run_store, request.run_id));
  if (cursor && planner::is_terminal_phase(cursor->phase)) return WorkspaceEnd::Terminal;
  return WorkspaceEnd::Open;
}

// The cancelled requests whose run may still need its end, by submission
// time, then request id, after the recovery the status report would run
// first (which also cancels expired pauses, so those are among them). A
// request whose run was found ended is marked settled in its row, so the
// cycle walks only the part of the status index that still needs a look and
// its cost does not grow with the number of cancelled runs settled before.
Result<std::vector<WorkspaceRunRequestStatus>> cancelled_requests(
    WorkspaceStore& store, const TerminalizationAttempts* memory) {
  QUARN_CHECK(workspace::recover_expired_run_requests(store));
  return workspace::unsettled_cancelled_run_requests(store, [&](std::string_view request_id) {
    return memory != nullptr && (memory->settled(request_id) || memory->passed_over(request_id));
  });
}

}  // namespace

Result<std::optional<WorkspaceRunRequestStatus>>
cancelled_run_request_needing_workspace_terminalization(
    WorkspaceStore& store, const GepaServiceWorkerServices& services) {
  // The selection runs on every idle cycle of the primary slot; it reads the
  // cancelled rows alone instead of the whole status report.
  auto* memory = services.terminalization_attempts;
  QUARN_TRY(auto cancelled, cancelled_requests(store, memory));
  for (auto& request : cancelled) {
    if (memory != nullptr &&
        (memory->settled(request.request_id) || memory->passed_over(request.request_id))) {
      continue;
    }
    auto end = workspace_end(request);
    if (!end.ok()) return attempt_failed(services, request, std::move(end).error());
    if (*end == WorkspaceEnd::Terminal) {
      QUARN_CHECK(workspace::mark_cancelled_run_request_settled(store, request.request_id));
      if (memory != nullptr) memory->mark_settled(request.request_id);
      continue;
    }
    if (*end == WorkspaceEnd::Missing) {
      // No workspace: the run never started, or a slot's step is creating it
      // right now. Without a step in flight (the lock), a cancelled request
      // is claimed by no slot again, so a run still without a workspace
      // needs no end.
      QUARN_TRY(auto lock, try_lock_run_step(request.run_id, services));
      if (!lock) continue;
      auto again = workspace_end(request);
      if (!again.ok()) return attempt_failed(services, request, std::move(again).error());
      if (*again != WorkspaceEnd::Open) {
        QUARN_CHECK(workspace::mark_cancelled_run_request_settled(store, request.request_id));
        if (memory != nullptr) memory->mark_settled(request.request_id);
        continue;
      }
      return std::optional<WorkspaceRunRequestStatus>(std::move(request));
    }
    // A run that a slot is still stepping (the cancel arrived mid-step) is
    // left to that step, which notices the cancellation itself.
    QUARN_TRY(auto lock, try_lock_run_step(request.run_id, services));
    if (!lock) continue;
    return std::optional<WorkspaceRunRequestStatus>(std::move(request));
  }
  return std::optional<WorkspaceRunRequestStatus>();
}

Result<GepaServiceWorkerOutcome> tick_cancelled_run_request_workspace(
    const std::filesystem::path& db_path, const WorkspaceRunRequestStatus& request,
    std::uint64_t lease_seconds, const GepaServiceWorkerServices& services) {
  QUARN_TRY(auto lock, try_lock_run_step(request.run_id, services));
  if (!lock) return stepped_elsewhere_outcome(request.run_id);
  // The selection let go of the lock: a deletion or prune may have removed
  // the run since (under this same lock), and a step now would write its
  // workspace anew.
  {
    auto end = workspace_end(request);
    if (!end.ok()) return attempt_failed(services, request, std::move(end).error());
    if (*end != WorkspaceEnd::Open) {
      GepaServiceWorkerOutcome gone;
      gone.action = GepaTickAction::waiting();
      gone.message = fmt::format("cancelled run {} needs no end in its workspace", request.run_id);
      return gone;
    }
  }
  auto stepped = [&]() -> Result<GepaAdvanceOutcome> {
    QUARN_TRY(auto store, WorkspaceStore::open_existing(db_path));
    QUARN_TRY(auto config, workspace::run_request_config(store, request.request_id));
    GepaExecutionOptions options;
    GepaServiceBinding binding;
    binding.db_path = db_path;
    binding.request_id = request.request_id;
    binding.lease_seconds = lease_seconds;
    options.service = std::move(binding);
    if (services.step) return services.step(std::move(config), std::move(options));
    return advance_gepa_config_once(std::move(config), std::move(options), true);
  }();
  if (!stepped.ok()) return attempt_failed(services, request, std::move(stepped).error());
  if (services.terminalization_attempts != nullptr) {
    services.terminalization_attempts->forget_failures(request.request_id);
  }
  GepaServiceWorkerOutcome outcome;
  outcome.request = request;
  outcome.result = std::move(stepped->result);
  outcome.action = std::move(stepped->action);
  outcome.message = std::move(stepped->message);
  outcome.terminal = stepped->finished;
  return outcome;
}

}  // namespace quarn_gepa::service
