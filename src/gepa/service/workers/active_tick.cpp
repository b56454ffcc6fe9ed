#include <cstdio>
// The cycle of a request a slot holds: its start on the first cycle, then one
// engine step per cycle, and the request's end recorded under its lease.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/driver.hpp"
#include "gepa/run.hpp"
#include "gepa/runtime.hpp"
#include "gepa/service/read_models.hpp"
#include "gepa/service/run_control.hpp"
#include "gepa/service/run_record.hpp"
#include "gepa/service/submission.hpp"
#include "gepa/service/workers.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/checkpoints.hpp"
#include "platform/config.hpp"
#include "platform/disk_budget.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::service {

namespace logging = quarn_optimizer_platform::log;

namespace platform = quarn_optimizer_platform;
namespace workspace = platform::workspace;
namespace checkpoints = platform::checkpoints;

namespace {

constexpr std::string_view kCancelledDuringTick = "cancelled during GEPA tick";
constexpr std::string_view kPausedCursorReason = "run cursor paused";
// The stored error code of a run failed because its task container stayed
// out of reach for the whole outage window.
constexpr std::string_view kContainerUnreachableCode = "container_unreachable";
// The same for a run whose proposer's model endpoint stayed away.
constexpr std::string_view kProposerUnreachableCode = "proposer_unreachable";
// The reasons a run handed back for what its proposer needs waits for.
constexpr std::string_view kVariableWaitReason = "environment_variable";
constexpr std::string_view kAgentWaitReason = "agent";

GepaExecutionOptions service_step_options(const std::filesystem::path& db_path,
                                          const WorkspaceRunRequestStatus& request,
                                          std::optional<std::string> lease_id,
                                          std::uint64_t lease_seconds,
                                          const std::optional<std::string>& service_url) {
  GepaExecutionOptions options;
  GepaServiceBinding binding;
  binding.db_path = db_path;
  binding.request_id = request.request_id;
  binding.lease_id = std::move(lease_id);
  binding.lease_seconds = lease_seconds;
  options.service = std::move(binding);
  options.owning_service_url = service_url;
  return options;
}

// The service's identity in the cursor. A database path that is not UTF-8
// cannot be JSON text; its lossy form still names the file for a reader and
// keeps the slot's thread alive.
Json service_identity(const std::filesystem::path& db_path, std::string_view request_id) {
  return Json{{"service_db_path", platform::files::path_text(db_path)},
              {"service_request_id", std::string(request_id)}};
}

GepaServiceWorkerOutcome ended(WorkspaceRunRequestStatus row, GepaTickAction action,
                               std::string message, std::optional<GepaRunResult> result = {}) {
  GepaServiceWorkerOutcome outcome;
  outcome.request = std::move(row);
  outcome.result = std::move(result);
  outcome.action = std::move(action);
  outcome.message = std::move(message);
  outcome.terminal = true;
  return outcome;
}

// The end of a step whose lease-conditioned change found the lease gone. A
// cancel (or another control) that ended the request while its step ran
// took the lease with it: the request has its end already, and the slot has
// only to let it go. A lease that another holder took is the invariant
// violation it always was.
Result<GepaServiceWorkerOutcome> ended_elsewhere(WorkspaceStore& store,
                                                 const WorkspaceRunRequestStatus& request,
                                                 const std::string& lease_id) {
  auto now = workspace::run_request(store, request.request_id);
  if (now.ok() && now->lease_id != lease_id &&
      is_terminal_public_status(project_request_status(now->status))) {
    const std::string status = now->status;
    return ended(std::move(*now), GepaTickAction::terminal(request.run_id, status),
                 fmt::format("run request already {}", status));
  }
  return lost_run_request_lease_error(request.request_id, lease_id);
}

// The end of a step whose interrupt ended it: the run stays at its last
// checkpoint, with what the cut turn spent. A cancel or a pause that asked
// it has taken the request already; a stop of the service leaves it held,
// and the slot's stop hands it back to the queue. The request in the
// outcome lets the slot go on to its next claim at once.
Result<GepaServiceWorkerOutcome> let_interrupted_go(WorkspaceStore& store,
                                                    const WorkspaceRunRequestStatus& request,
                                                    const std::string& lease_id,
                                                    std::string_view reason) {
  QUARN_TRY(auto now, workspace::run_request(store, request.request_id));
  const std::string message = fmt::format("step of run {} interrupted: {}", request.run_id, reason);
  if (now.lease_id != lease_id && is_terminal_public_status(project_request_status(now.status))) {
    const std::string status = now.status;
    return ended(std::move(now), GepaTickAction::terminal(request.run_id, status), message);
  }
  GepaServiceWorkerOutcome outcome;
  outcome.action = GepaTickAction::waiting();
  outcome.message = message;
  outcome.request = std::move(now);
  return outcome;
}

Result<GepaServiceWorkerOutcome> cancel_held(WorkspaceStore& store,
                                             const WorkspaceRunRequestStatus& request,
                                             const std::string& lease_id) {
  QUARN_TRY(auto row, workspace::mark_run_request_cancelled_for_lease(
                          store, request.request_id, lease_id, kCancelledDuringTick));
  if (!row) return ended_elsewhere(store, request, lease_id);
  return ended(std::move(*row), GepaTickAction::terminal(request.run_id, "cancelled"),
               "run request cancelled");
}

Result<GepaServiceWorkerOutcome> fail_held(WorkspaceStore& store,
                                           const WorkspaceRunRequestStatus& request,
                                           const std::string& lease_id, std::string error_code,
                                           std::string message) {
  const Json error = {{"error_code", std::move(error_code)}, {"message", std::move(message)}};
  QUARN_TRY(auto row,
            workspace::mark_run_request_failed_for_lease(store, request.request_id, lease_id, error));
  if (!row) return ended_elsewhere(store, request, lease_id);
  return ended(std::move(*row), GepaTickAction::terminal(request.run_id, "failed"),
               "run request failed");
}

// Whether the result's JSON form lacks a stop object of its own, which the
// run's terminal cursor then supplies.
bool lacks_stop_object(const Json& stored) {
  if (!stored.is_object()) return false;
  const auto stopped_by = stored.find("stopped_by");
  return stopped_by == stored.end() || !stopped_by->is_object();
}

// The result as the request stores it: its JSON form, with the stop reason
// of the run's terminal cursor when it lacks a stop object.
Json stored_result(const GepaRunResult& result, const std::optional<GepaCursor>& cursor) {
  Json stored = platform::artifacts::to_json(result);
  if (lacks_stop_object(stored) && cursor && cursor->terminal_summary.is_object() &&
      cursor->terminal_summary.contains("stopped_by")) {
    stored["stopped_by"] = cursor->terminal_summary.at("stopped_by");
  }
  return stored;
}

Result<GepaServiceWorkerOutcome> complete_held(WorkspaceStore& store,
                                               const WorkspaceRunRequestStatus& request,
                                               const std::string& lease_id,
                                               GepaAdvanceOutcome step,
                                               const GepaServiceWorkerServices& services) {
  std::optional<GepaCursor> cursor;
  if (lacks_stop_object(platform::artifacts::to_json(*step.result))) {
    QUARN_TRY(auto run_store, run_workspace_store(request));
    if (run_store) {
      QUARN_TRY(cursor, load_gepa_cursor(*run_store, request.run_id));
    }
  }
  const Json stored = stored_result(*step.result, cursor);
  // The engine has stored the run's end in the run's own workspace: a
  // process that dies from here to the completion below leaves the request
  // held, and the restart completes it from that workspace
  // (settle_orphaned_run_requests) instead of failing it as a crash.
  if (services.before_completion) QUARN_CHECK(services.before_completion());
  // The result and the completion are one statement: a stored result is
  // never left on a request still held.
  QUARN_TRY(auto row, workspace::mark_run_request_completed_with_result_for_lease(
                          store, request.request_id, lease_id, stored));
  if (!row) return ended_elsewhere(store, request, lease_id);
  return ended(std::move(*row), std::move(step.action), std::move(step.message),
               std::move(step.result));
}

// The result that a held request's run has already ended with, as the
// request would store it; none while the run has not completed. Two places
// may hold it: the request's own row, where a service that stored the result
// and the completion apart may have left it, and the run's own workspace,
// whose completed cursor comes with the run's stored manifest.
Result<std::optional<Json>> ended_run_result(const WorkspaceRunRequestStatus& request) {
  using Found = std::optional<Json>;
  if (request.result_manifest_path && request.result.is_object()) return Found(request.result);
  QUARN_TRY(auto run_store, run_workspace_store(request));
  if (!run_store) return Found();
  QUARN_TRY(const auto cursor, load_gepa_cursor(*run_store, request.run_id));
  if (!cursor || cursor->phase != GepaCursorPhase::Completed) return Found();
  // What a step of the completed run would answer again: the cursor's
  // summary when it is a whole result, else the stored manifest.
  std::optional<GepaRunResult> result;
  if (platform::artifacts::is_complete_run_result(cursor->terminal_summary)) {
    QUARN_TRY(result, platform::artifacts::read_run_result(cursor->terminal_summary));
  } else {
    QUARN_TRY(const auto manifest,
              workspace::run_manifest(run_store->connection(), request.run_id));
    if (!manifest) return Found();
    QUARN_TRY(result, platform::artifacts::read_run_result(*manifest));
  }
  return Found(stored_result(*result, cursor));
}

// The engine's answer for a run whose cursor is paused: it does not move.
bool answered_paused(const GepaAdvanceOutcome& step) {
  return step.action.kind == GepaTickAction::Kind::StageEntered &&
         step.action.second == planner::as_str(GepaCursorPhase::Paused);
}

// A paused cursor under a request the slot still holds (a pause whose status
// change failed after its cursor was stored) would be stepped again at once,
// pass after pass, each step answering "paused". The request follows its
// cursor instead: paused, as a pause request would have left it, so a resume
// continues it and an unanswered pause runs out as any other.
Result<GepaServiceWorkerOutcome> let_paused_go(WorkspaceStore& store,
                                               const WorkspaceRunRequestStatus& request,
                                               const std::string& lease_id,
                                               const GepaAdvanceOutcome& step) {
  QUARN_TRY(auto row, workspace::mark_run_request_paused_for_lease(
                          store, request.request_id, lease_id, kPausedCursorReason,
                          kDefaultPauseSeconds));
  GepaServiceWorkerOutcome outcome;
  outcome.action = step.action;
  // A lost lease is no error here: the pause (or whatever took the request)
  // has already let the slot go.
  outcome.message = row ? "run request paused" : step.message;
  outcome.request = row ? std::move(*row) : request;
  return outcome;
}

Result<GepaServiceWorkerOutcome> start_held(WorkspaceStore& store,
                                            const std::filesystem::path& db_path,
                                            const WorkspaceRunRequestStatus& request,
                                            const std::string& lease_id,
                                            std::uint64_t lease_seconds,
                                            const GepaServiceWorkerServices& services) {
  QUARN_TRY(auto started, workspace::mark_run_request_started_for_lease(
                              store, request.request_id, lease_id, lease_seconds));
  if (!started) return lost_run_request_lease_error(request.request_id, lease_id);
  QUARN_TRY(auto run_store, ensure_run_workspace(store, *started));
  // The request starts under this slot's new lease and the run's step lock,
  // and jobs are held only inside a step: what the inline executor still
  // holds in the run's workspace belonged to an earlier worker that died
  // mid-step (its lease ran out). Waiting for those job leases to run out
  // would stall the recovered run for up to an hour.
  QUARN_CHECK(workspace::release_worker_optimizer_jobs(run_store, started->run_id,
                                                       runtime::kInlineExecutorWorkerId));
  QUARN_TRY(auto restored, load_gepa_cursor(run_store, started->run_id));
  GepaCursor cursor = restored ? std::move(*restored) : GepaCursor::new_cursor(started->run_id);
  cursor.metadata = service_identity(db_path, started->request_id);
  QUARN_CHECK(persist_cursor_checkpoint(run_store, cursor, "running", "run request started",
                                        *services.clock));
  GepaServiceWorkerOutcome outcome;
  outcome.action = GepaTickAction::run_request_started(started->request_id, started->run_id);
  outcome.message = "run request started";
  outcome.request = std::move(*started);
  return outcome;
}

// What the held run's proposer needs and this service lacks: the variable
// of its key (by name), or the coding agent it starts (by command), found as
// the service's start-up check finds it; none when the run can be stepped. A
// run past its last proposal (measuring held-out rows, say) needs neither,
// and a run whose proposer is a chat endpoint starts no agent.
struct MissingProposerNeed {
  std::string_view reason;
  std::string detail;
  std::string message;
};

Result<std::optional<MissingProposerNeed>> missing_proposer_need(
    const platform::config::QuarnOptimizerConfig& config, const WorkspaceRunRequestStatus& request,
    const GepaServiceWorkerServices& services) {
  using Missing = std::optional<MissingProposerNeed>;
  std::optional<MissingProposerNeed> missing;
  if (const auto name = missing_proposer_key_name(config, *services.environment)) {
    missing = MissingProposerNeed{
        kVariableWaitReason, *name,
        std::string(check_proposer_key_is_set(config, *services.environment).error().message())};
  } else if (run_may_call_proposer(config)) {
    if (auto agent = proposer_agent_start_problem(config.proposer, *services.environment)) {
      missing = MissingProposerNeed{kAgentWaitReason, std::move(agent->command),
                                    std::move(agent->problem)};
    }
  }
  if (!missing) return Missing();
  QUARN_TRY(auto run_store, run_workspace_store(request));
  if (run_store) {
    QUARN_TRY(const auto cursor,
              load_gepa_cursor_counts_from_workspace(*run_store, request.run_id));
    if (cursor && !run_still_proposes(config, cursor->phase)) return Missing();
  }
  return missing;
}

// A run whose proposer cannot be called here goes back to the queue at its
// last checkpoint rather than meeting what is missing (the key, the agent)
// at its next proposal and failing there, its seed's rollouts paid: nothing
// of it is lost, and a service started with what it needs continues it.
// This process's claims pass it over from now on.
Result<GepaServiceWorkerOutcome> hand_back_for_need(WorkspaceStore& store,
                                                    const WorkspaceRunRequestStatus& request,
                                                    const std::string& lease_id,
                                                    const MissingProposerNeed& missing,
                                                    const GepaServiceWorkerServices& services) {
  const std::string reason = fmt::format("waiting for {} {}: {}", missing.reason, missing.detail,
                                         missing.message);
  // Passed over before it is queued again, so that no other slot of this
  // process claims it in between.
  const bool first_time = services.waiting_for_variables == nullptr ||
                          services.waiting_for_variables->hold_back(request.request_id);
  const auto wait = workspace::continued_run_request_wait(
      request.waiting_for, missing.reason, missing.detail,
      platform::text::format_rfc3339(services.clock->now()));
  QUARN_TRY(auto row, workspace::release_run_request_to_wait(store, request.request_id, lease_id,
                                                             wait, reason));
  if (first_time) {
    write_worker_log_line(services, fmt::format("[gepa-worker] run {} stays queued: {}",
                                                request.run_id, missing.message));
  }
  GepaServiceWorkerOutcome outcome;
  outcome.action = GepaTickAction::waiting();
  outcome.message = reason;
  if (row) outcome.request = std::move(*row);
  return outcome;
}

// A run waiting out a peer's outage goes back to the queue until its next
// try, its wait stored with it: its slot takes other work meanwhile, and the
// slot (of this process or the next) that claims it then goes on with the
// same window. The request in the outcome lets the slot go on at once.
Result<GepaServiceWorkerOutcome> wait_for_peer(WorkspaceStore& store,
                                               const WorkspaceRunRequestStatus& request,
                                               const std::string& lease_id,
                                               const workspace::RunRequestWait& wait) {
  QUARN_TRY(auto row, workspace::release_run_request_to_wait(
                          store, request.request_id, lease_id, wait,
                          fmt::format("waiting for the {} {}", wait.reason, wait.detail)));
  if (!row) return ended_elsewhere(store, request, lease_id);
  GepaServiceWorkerOutcome outcome;
  outcome.action = GepaTickAction::waiting();
  outcome.message = fmt::format("step of run {} waits for an unreachable peer", request.run_id);
  outcome.request = std::move(*row);
  return outcome;
}

// A peer's address as a run's wait shows it: no user or password before
// its host and no query or fragment, where a key may ride along.
std::string address_without_secrets(std::string_view address) {
  std::string_view kept = address.substr(0, address.find_first_of("?#"));
  const auto scheme_end = kept.find("://");
  if (scheme_end == std::string_view::npos) return std::string(kept);
  const auto authority = scheme_end + 3;
  const auto path = kept.find('/', authority);
  const auto at = kept.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(kept);
  return fmt::format("{}{}", kept.substr(0, authority), kept.substr(at + 1));
}

// The model endpoint the run's proposer calls, as its owner knows it: the
// configured address, else the provider and model it serves.
std::string proposer_endpoint_name(const platform::config::QuarnOptimizerConfig& config) {
  const auto& proposer = config.proposer;
  if (proposer.base_url && !platform::text::trim_whitespace(*proposer.base_url).empty()) {
    return address_without_secrets(*proposer.base_url);
  }
  return fmt::format("of provider {} (model {})", proposer.provider,
                     proposer.model.value_or("default"));
}

std::string container_name(const WorkspaceRunRequestStatus& request) {
  return request.container_url.empty() ? std::string("(unnamed)")
                                       : address_without_secrets(request.container_url);
}

std::string last_answer_text(const ProposerOutageHold& proposer) {
  return proposer.status ? fmt::format("last answer {}", *proposer.status)
                         : std::string("no answer");
}

// The end of the final step of a proposer outage, which ran the proposer's
// job once more without holding it back: it failed the run on an endpoint
// still away, and the run's end says for how long it was tried.
Result<GepaServiceWorkerOutcome> fail_proposer_unreachable(
    WorkspaceStore& store, const WorkspaceRunRequestStatus& request, const std::string& lease_id,
    const ProposerOutageHold& proposer, const std::string& endpoint,
    const OptimizerError& failure, const GepaServiceWorkerServices& services) {
  const auto now = services.clock->now();
  const auto wait =
      next_peer_wait(request.waiting_for, kProposerEndpointWaitReason, endpoint, now,
                     services.peer_outage_timings)
          .wait;
  return fail_held(
      store, request, lease_id, std::string(kProposerUnreachableCode),
      fmt::format("the proposer's model endpoint {} could not be reached from {} to {} ({} tries, "
                  "{}): {}",
                  endpoint, wait.since, platform::text::format_rfc3339(now), wait.tries,
                  last_answer_text(proposer), failure.to_string()));
}

// A step that could not reach the run's task container wrote nothing past
// the run's last checkpoint: the run waits there and is stepped again, with
// a growing wait, until the container is back or the window is over. A
// container restart (a deployment, a crash its supervisor repairs) then
// costs the run a pause instead of its end.
//
// A step that met the proposer's model endpoint away held its job back, so
// the run waits the same way; once the window is over the job is run once
// more, not held, and the run fails on it if the endpoint is still away
// (with what its turns spent, as any failed job does).
Result<GepaServiceWorkerOutcome> defer_or_fail_unreachable(
    WorkspaceStore& store, const WorkspaceRunRequestStatus& request, const std::string& lease_id,
    UnreachablePeer peer, const OptimizerError& error, const ProposerOutageHold& proposer,
    const std::string& endpoint, const GepaServiceWorkerServices& services) {
  const auto now = services.clock->now();
  const bool endpoint_away = peer == UnreachablePeer::ProposerEndpoint;
  const std::string container = container_name(request);
  auto step = next_peer_wait(request.waiting_for,
                             endpoint_away ? kProposerEndpointWaitReason : kContainerWaitReason,
                             endpoint_away ? endpoint : container, now,
                             services.peer_outage_timings);
  const auto next_try_in = [&]() -> std::int64_t {
    if (!step.wait.next_try_at) return 0;
    const auto next = platform::text::parse_rfc3339(*step.wait.next_try_at);
    if (!next) return 0;
    return std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next->time - now).count(), 0);
  };
  if (endpoint_away) {
    // The held job is run once more, not held, right away.
    if (step.window_over) step.wait.next_try_at = platform::text::format_rfc3339(now);
    const std::string next = !step.window_over
                                 ? fmt::format("next try in {} ms", next_try_in())
                                 : std::string("its window is over, last try now");
    write_worker_log_line(
        services, fmt::format("[gepa-worker] step of run {} deferred: the proposer's model "
                              "endpoint {} unreachable (try {}, {}), {}: {}",
                              request.run_id, endpoint, step.wait.tries,
                              last_answer_text(proposer), next, error.to_string()));
    return wait_for_peer(store, request, lease_id, step.wait);
  }
  if (!step.window_over) {
    write_worker_log_line(
        services, fmt::format("[gepa-worker] step of run {} deferred: task container {} "
                              "unreachable (try {}), next try in {} ms: {}",
                              request.run_id, container, step.wait.tries, next_try_in(),
                              error.to_string()));
    return wait_for_peer(store, request, lease_id, step.wait);
  }
  return fail_held(
      store, request, lease_id, std::string(kContainerUnreachableCode),
      fmt::format("task container {} could not be reached from {} to {} ({} tries): {}", container,
                  step.wait.since, platform::text::format_rfc3339(now), step.wait.tries,
                  error.to_string()));
}

}  // namespace

void print_run_state_change(std::string_view run_id, std::string_view from, std::string_view to) {
  if (from == to) return;
  logging::printf_tagged(logging::Level::Info, "[gepa-service] run %.*s: %.*s -> %.*s",
                         static_cast<int>(run_id.size()), run_id.data(),
                         static_cast<int>(from.size()), from.data(), static_cast<int>(to.size()),
                         to.data());
}

void log_run_end(std::string_view before, const WorkspaceRunRequestStatus& after) {
  const std::string_view ended = project_request_status(after.status);
  if (before == after.status || !is_terminal_public_status(ended)) return;
  if (ended != "failed") {
    logging::printf_tagged(logging::Level::Info, "[gepa-service] run %s ended: %.*s",
                           after.run_id.c_str(), static_cast<int>(ended.size()), ended.data());
    return;
  }
  // The failure as its Run record names it, so the log alone says why.
  const Json outcome = failure_outcome_of_error(after.error);
  const Json& error = outcome["error"];
  logging::printf_tagged(logging::Level::Error, "[gepa-service] run %s ended: failed: %s: %s",
                         after.run_id.c_str(), error.value("kind", "internal").c_str(),
                         error.value("message", "run failed").c_str());
}

OptimizerError lost_run_request_lease_error(std::string_view request_id,
                                            std::string_view lease_id) {
  return OptimizerError::invariant(
      fmt::format("run request {} is no longer owned by lease {}", request_id, lease_id));
}

Result<std::vector<WorkspaceRunRequestStatus>> settle_orphaned_run_requests(
    WorkspaceStore& store, const Json& crash_record) {
  QUARN_TRY(const auto held, workspace::held_run_requests(store));
  std::vector<WorkspaceRunRequestStatus> settled;
  for (const auto& request : held) {
    if (!request.lease_id) continue;
    auto result = ended_run_result(request);
    // A run whose end cannot be read (a damaged workspace) is recovered
    // with the others: one bad run must not keep the service from starting.
    if (!result.ok() || !*result) continue;
    QUARN_TRY(auto completed, workspace::mark_run_request_completed_with_result_for_lease(
                                  store, request.request_id, *request.lease_id, **result));
    if (completed) settled.push_back(std::move(*completed));
  }
  QUARN_TRY(auto recovered, workspace::recover_orphaned_run_requests(store, crash_record));
  for (auto& row : recovered) settled.push_back(std::move(row));
  return settled;
}

Result<std::optional<WorkspaceRunRequestStatus>> active_run_request(WorkspaceStore& store,
                                                                    std::string_view worker_id) {
  // Every slot runs this on every cycle: the recovery the status report would
  // run, then one indexed read of the worker's own rows, rather than the whole
  // report (which lists and counts every request of the workspace and
  // refreshes its health records) to pick one row out of it.
  QUARN_CHECK(workspace::recover_expired_run_requests(store));
  return workspace::first_held_run_request_of_worker(store, worker_id);
}

Status persist_cursor_checkpoint(WorkspaceStore& run_workspace, const GepaCursor& cursor,
                                 std::string_view status, std::string_view reason,
                                 const platform::system::Clock& clock) {
  checkpoints::CheckpointInput input;
  input.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
  input.status = std::string(status);
  input.run_state = std::string(status);
  input.reason = std::string(reason);
  input.sequence_number = cursor.checkpoint_sequence;
  input.generation = cursor.generation;
  input.candidate_id = cursor.best_candidate_id;
  input.best_candidate_id = cursor.best_candidate_id;
  input.evaluation_stage = std::string(planner::as_str(cursor.phase));
  input.candidate_count = cursor.candidates.is_array() ? cursor.candidates.size() : 0;
  input.rollout_count = cursor.rollout_count;
  input.cost_usd = cursor.cost_usd;
  input.usage = cursor.usage;
  input.snapshot = cursor.to_json();
  input.metadata = Json{{"source", "gepa_service_tick"}};
  auto record = checkpoints::CheckpointRecord::from_input(std::move(input), clock);
  return workspace::record_checkpoint_compacting_previous(run_workspace, cursor.run_id,
                                                          std::move(record));
}

namespace {

// The runs held for disk now, so that a hold and its end are said once each
// on the log rather than at every cycle.
std::mutex& runs_held_for_disk_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& runs_held_for_disk() {
  static std::set<std::string> runs;  // guarded by runs_held_for_disk_mutex()
  return runs;
}

// Whether the run's hold for disk began (held) or ended (not held) now.
bool disk_hold_changed(const std::string& run_id, bool held) {
  std::lock_guard<std::mutex> guard(runs_held_for_disk_mutex());
  return held ? runs_held_for_disk().insert(run_id).second
              : runs_held_for_disk().erase(run_id) > 0;
}

// Stores that the held run waits for `reason` (no next try: another's
// action ends it), once as the wait begins or changes, so a run held for
// long writes nothing at every cycle; the same wait keeps its `since`.
Status store_hold_wait(WorkspaceStore& store, const WorkspaceRunRequestStatus& request,
                       std::string_view reason, std::string_view detail,
                       const GepaServiceWorkerServices& services) {
  if (request.waiting_for && request.waiting_for->reason == reason &&
      request.waiting_for->detail == detail) {
    return platform::ok_status();
  }
  auto wait = workspace::continued_run_request_wait(
      request.waiting_for, reason, detail, platform::text::format_rfc3339(services.clock->now()));
  wait.next_try_at.reset();
  return workspace::store_run_request_wait(store, request.request_id, wait);
}

// A run is held at its last checkpoint while the runs root is at or past its
// soft limit: its lease is renewed, nothing of it is failed, and the step
// after the root is back under the limit goes on from there.
Result<GepaServiceWorkerOutcome> hold_for_disk(WorkspaceStore& store,
                                               const WorkspaceRunRequestStatus& request,
                                               const std::string& lease_id,
                                               std::uint64_t lease_seconds,
                                               const std::string& why,
                                               const GepaServiceWorkerServices& services) {
  QUARN_CHECK(workspace::heartbeat_run_request(store, request.request_id, lease_id, lease_seconds));
  if (services.disk != nullptr) {
    QUARN_CHECK(store_hold_wait(
        store, request, "disk",
        fmt::format("{} (soft limit {} bytes)", platform::files::path_text(services.disk->root()),
                    platform::disk_budget::gib_to_bytes(services.disk->config().soft_limit_gb)),
        services));
  }
  if (disk_hold_changed(request.run_id, true)) {
    write_worker_log_line(services,
                          fmt::format("[gepa-worker] run {} held at its last checkpoint: {}; it "
                                      "goes on once the runs root is back under its soft limit",
                                      request.run_id, why));
  }
  GepaServiceWorkerOutcome waiting;
  waiting.action = GepaTickAction::waiting();
  waiting.message = fmt::format("run {} waits for disk: {}", request.run_id, why);
  return waiting;
}

// Who holds a run's lock, as its wait names them: the service's address,
// its process and its database.
std::string run_lock_holder_text(const Json& held_by) {
  const auto text = [&](const char* key) -> std::string {
    const auto found = held_by.is_object() ? held_by.find(key) : held_by.end();
    return found != held_by.end() && found->is_string() ? found->get<std::string>() : "";
  };
  if (!held_by.is_object()) return "another process";
  const auto pid = held_by.find("pid");
  return fmt::format("the service at {} (pid {}, database {})",
                     text("service_url").empty() ? std::string("(no address)") : text("service_url"),
                     pid != held_by.end() && pid->is_number() ? pid->dump() : std::string("?"),
                     text("db_path").empty() ? std::string("(unknown)") : text("db_path"));
}

std::string disk_status_text(const platform::disk_budget::DiskBudget& disk,
                             const platform::disk_budget::DiskBudgetStatus& status) {
  const bool hard = status.kind == platform::disk_budget::DiskBudgetStatusKind::HardExceeded;
  return fmt::format("the runs root {} holds {} bytes, at or past its {} limit of {} bytes",
                     platform::files::path_text(disk.root()), status.used_bytes,
                     hard ? "hard" : "soft", status.limit_bytes);
}

Result<GepaServiceWorkerOutcome> tick_held_run_request(
    WorkspaceStore& store, const std::filesystem::path& db_path,
    const WorkspaceRunRequestStatus& request, std::uint64_t lease_seconds,
    const std::optional<std::string>& service_url, const GepaServiceWorkerServices& services) {
  if (!request.lease_id) {
    return OptimizerError::invariant(
        fmt::format("active run request {} has no lease_id", request.request_id));
  }
  const std::string& lease_id = *request.lease_id;
  // A run directory outside the runs root this service runs with is never
  // created or written: it belongs to another folder (a copy's original, a
  // root given up), and writing it would recreate that folder beside this one.
  if (services.runs_root &&
      !resolves_inside(*services.runs_root, std::filesystem::path(request.run_dir), false,
                       platform::files::real_file_system())) {
    return fail_held(store, request, lease_id, "invalid_config",
                     fmt::format("run directory {} is outside the service's runs root {}; the "
                                 "step neither creates nor writes it",
                                 platform::text::quoted_literal(request.run_dir),
                                 platform::text::quoted_literal(*services.runs_root)));
  }
  if (services.run_holds != nullptr) {
    QUARN_TRY(const auto held_by, services.run_holds->hold(request.run_dir, services.holder));
    if (held_by) {
      // Kept under this service's lease, which goes on being renewed: the
      // run is this service's to step once the other lets go, and nothing
      // of it is failed meanwhile.
      QUARN_CHECK(
          workspace::heartbeat_run_request(store, request.request_id, lease_id, lease_seconds));
      const std::string holder = run_lock_holder_text(*held_by);
      QUARN_CHECK(store_hold_wait(store, request, "run_lock", holder, services));
      GepaServiceWorkerOutcome waiting;
      waiting.action = GepaTickAction::waiting();
      waiting.message = fmt::format("run {} waits for its lock, held by {}", request.run_id, holder);
      return waiting;
    }
  }
  if (services.disk != nullptr && services.disk->enabled()) {
    QUARN_TRY(const auto disk_status, services.disk->evaluate());
    if (disk_status.kind != platform::disk_budget::DiskBudgetStatusKind::BelowSoft) {
      return hold_for_disk(store, request, lease_id, lease_seconds,
                           disk_status_text(*services.disk, disk_status), services);
    }
    if (disk_hold_changed(request.run_id, false)) {
      write_worker_log_line(services,
                            fmt::format("[gepa-worker] run {} goes on: the runs root is back "
                                        "under its soft limit",
                                        request.run_id));
    }
  }
  if (request.status == "leased") {
    QUARN_TRY(const auto admitted, workspace::run_request_config(store, request.request_id));
    QUARN_TRY(auto missing, missing_proposer_need(admitted, request, services));
    if (missing) return hand_back_for_need(store, request, lease_id, *missing, services);
    return start_held(store, db_path, request, lease_id, lease_seconds, services);
  }

  // A refused renewal is not an error: the lease-conditioned changes below
  // notice a lost lease.
  QUARN_CHECK(workspace::heartbeat_run_request(store, request.request_id, lease_id, lease_seconds));
  QUARN_TRY(auto config, workspace::run_request_config(store, request.request_id));
  // The step's opening records the same rows again: a run this process has
  // stepped already had them recorded here, and they are written once.
  if (!has_gepa_step_carry(config.run.output_dir, config.run.run_id)) {
    QUARN_CHECK(ensure_run_workspace(store, request));
  }
  if (services.disk != nullptr) {
    // The step is held to the service's budget over its runs root, as it
    // stands now, not to the one the run was admitted with.
    config.disk_budget = services.disk->config();
    config.disk_budget.path = platform::files::path_text(services.disk->root());
  }
  QUARN_TRY(auto missing, missing_proposer_need(config, request, services));
  if (missing) return hand_back_for_need(store, request, lease_id, *missing, services);
  auto options = service_step_options(db_path, request, lease_id, lease_seconds, service_url);
  // A proposer job that meets its model endpoint away is held back while
  // the run's outage window lasts; the step after the window's end runs it
  // once more as any job. A window of 0 holds nothing: the first step that
  // meets the endpoint away fails the run.
  ProposerOutageHold proposer_outage;
  proposer_outage.hold =
      services.wait_out_peer_outages &&
      services.peer_outage_timings.window > std::chrono::milliseconds(0) &&
      !peer_window_over(request.waiting_for, services.clock->now(), services.peer_outage_timings);
  GepaRunServices run_services;
  run_services.proposer_outage = &proposer_outage;
  run_services.proposer_first_retry_wait = services.proposer_first_retry_wait;
  const std::string endpoint = proposer_endpoint_name(config);
  std::shared_ptr<StepsInFlight::Interrupt> interrupt;
  if (services.steps_in_flight != nullptr) {
    interrupt = services.steps_in_flight->begin(request.request_id, request.run_id,
                                                request.worker_id.value_or(""));
    options.service->interrupt = interrupt;
  }
  auto step = services.step ? services.step(std::move(config), std::move(options))
                            : advance_gepa_config_once(std::move(config), std::move(options),
                                                       true, run_services);
  if (interrupt) services.steps_in_flight->end(request.request_id, interrupt);
  if (!step.ok() && interrupt && interrupt->interrupted()) {
    return let_interrupted_go(store, request, lease_id, interrupt->reason().value_or(""));
  }
  if (!step.ok() && services.wait_out_peer_outages) {
    if (const auto peer = unreachable_peer(step.error(), proposer_outage)) {
      return defer_or_fail_unreachable(store, request, lease_id, *peer, step.error(),
                                       proposer_outage, endpoint, services);
    }
  }
  if (step.ok() && step->finished && step->failure && proposer_outage.met &&
      !proposer_outage.hold) {
    return fail_proposer_unreachable(store, request, lease_id, proposer_outage, endpoint,
                                     *step->failure, services);
  }
  // The run went on: it waits for nothing now.
  if (request.waiting_for) {
    QUARN_CHECK(workspace::store_run_request_wait(store, request.request_id, std::nullopt));
  }
  if (!step.ok()) {
    const auto& error = step.error();
    if (error.kind() == platform::ErrorKind::Cancelled) {
      return cancel_held(store, request, lease_id);
    }
    if (error.kind() == platform::ErrorKind::DiskBudgetExceeded) {
      // The root grew past a limit during the step (the event writer's hard
      // check, another run's writes): the run is held, not failed.
      return hold_for_disk(store, request, lease_id, lease_seconds, error.to_string(), services);
    }
    if (platform::is_passing_resource_failure(error)) {
      // Descriptors or memory ran out for a moment (a flood of connections,
      // say): the step left the run at its last checkpoint, and the run is
      // stepped again on a later cycle instead of failing for good.
      write_worker_log_line(services,
                            fmt::format("[gepa-worker] step of run {} deferred: {}",
                                        request.run_id, error.to_string()));
      GepaServiceWorkerOutcome deferred;
      deferred.action = GepaTickAction::waiting();
      deferred.message = fmt::format("step deferred: {}", error.to_string());
      return deferred;
    }
    return fail_held(store, request, lease_id, std::string(error.error_code()),
                     error.to_string());
  }
  if (!step->finished && answered_paused(*step)) {
    return let_paused_go(store, request, lease_id, *step);
  }
  if (!step->finished) {
    GepaServiceWorkerOutcome outcome;
    outcome.request = request;
    outcome.action = std::move(step->action);
    outcome.message = std::move(step->message);
    return outcome;
  }
  if (step->result) return complete_held(store, request, lease_id, std::move(*step), services);
  if (step->action.kind == GepaTickAction::Kind::Terminal && step->action.second == "cancelled") {
    return cancel_held(store, request, lease_id);
  }
  if (step->failure) {
    return fail_held(store, request, lease_id, std::move(step->failure_code),
                     step->failure->to_string());
  }
  return fail_held(store, request, lease_id, "quarn_optimizer_failed", step->message);
}

}  // namespace

// Every change the cycle made to the request's status is one short line on
// standard error, so the service's log says what became of each run.
Result<GepaServiceWorkerOutcome> tick_active_run_request(
    WorkspaceStore& store, const std::filesystem::path& db_path,
    const WorkspaceRunRequestStatus& request, std::uint64_t lease_seconds,
    const std::optional<std::string>& service_url, const GepaServiceWorkerServices& services) {
  auto outcome =
      tick_held_run_request(store, db_path, request, lease_seconds, service_url, services);
  // A stream opened later on reads only what the next steps write, however
  // long nobody has read the run's feed.
  read_on_kept_run_events(request);
  if (outcome.ok() && outcome->request) {
    print_run_state_change(request.run_id, request.status, outcome->request->status);
    log_run_end(request.status, *outcome->request);
    // A run that ended or went back to the queue is no longer this
    // service's: the next holder (this one again, or another) takes it.
    if (!workspace::is_active_status(outcome->request->status)) {
      if (services.run_holds != nullptr) services.run_holds->let_go(request.run_dir);
      // What its steps kept in memory for the next one goes with it: the
      // next holder opens the run afresh in any case.
      forget_gepa_step_carries(request.run_id);
    }
  }
  return outcome;
}

}  // namespace quarn_gepa::service
