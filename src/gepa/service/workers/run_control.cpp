// Stop, cancel, pause and resume of a run's newest request, and the paused
// cursor that lets a resumed run continue in the phase it was paused in.

#include "gepa/service/run_control.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "gepa/service/handlers.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/checkpoints.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::service {

namespace platform = quarn_optimizer_platform;
namespace workspace = platform::workspace;

namespace {

constexpr std::string_view kStoppedBeforeStart = "stopped_before_start";

Json stop_record(const WorkspaceRunRequestStatus& request) {
  Json record = Json::object();
  record["best_candidate"] = request.best_candidate_id
                                 ? Json{{"candidate_id", *request.best_candidate_id}}
                                 : Json();
  record["cost_usd"] = request.cost_usd ? Json(*request.cost_usd) : Json();
  record["stopped_by"] = Json{{"kind", "external_signal"}};
  record["usage"] = request.usage;
  return record;
}

// The cursor's next checkpoint sequence: one past the run's newest cursor
// checkpoint, held at the largest value instead of wrapping.
Result<std::uint64_t> next_cursor_sequence(WorkspaceStore& run_store, std::string_view run_id) {
  QUARN_TRY(const auto latest, workspace::latest_checkpoint(run_store, run_id,
                                                            platform::checkpoints::kGepaCursorKind));
  if (!latest) return std::uint64_t{1};
  if (latest->sequence_number == std::numeric_limits<std::uint64_t>::max()) {
    return latest->sequence_number;
  }
  return latest->sequence_number + 1;
}

// Whether the run has begun in its own workspace: a stored cursor is where
// what it found so far is kept.
Result<bool> run_has_cursor(const WorkspaceRunRequestStatus& request) {
  QUARN_TRY(auto run_store, run_workspace_store(request));
  if (!run_store) return false;
  QUARN_TRY(const auto cursor, load_gepa_cursor(*run_store, request.run_id));
  return cursor.has_value();
}

Result<Json> projected(WorkspaceStore& store, const WorkspaceRunRequestStatus& request) {
  return project_run(store, request);
}

// A control of a run that has ended changes nothing; an answer with the
// record would read as done (a "resume" of a failed run), so it is refused,
// naming the status the run ended in.
OptimizerError ended_run_refusal(std::string_view run_id, std::string_view action,
                                 const WorkspaceRunRequestStatus& request) {
  return OptimizerError::config(fmt::format("run {} has already ended ({}); {} changes nothing",
                                            run_id, project_request_status(request.status),
                                            action));
}

}  // namespace

Json merge_json_object(const Json& base, const Json& patch) {
  Json merged = base.is_object() ? base : Json::object();
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) merged[key] = value;
  }
  return merged;
}

std::optional<GepaCursorPhase> gepa_cursor_phase_from_str(std::string_view text) {
  return planner::parse_gepa_cursor_phase(text);
}

Status persist_paused_cursor(const WorkspaceRunRequestStatus& request,
                             const platform::system::Clock& clock) {
  QUARN_TRY(auto run_store, run_workspace_store(request));
  if (!run_store) return platform::ok_status();
  QUARN_TRY(auto restored, load_gepa_cursor(*run_store, request.run_id));
  // The engine has ended the run while its request is still open (its worker
  // has yet to record the end, or died first): the terminal cursor is what
  // the next step finishes the request from, and a paused one written over it
  // would resume the run as if it had never ended.
  if (restored && planner::is_terminal_phase(restored->phase)) return platform::ok_status();
  GepaCursor cursor = restored ? std::move(*restored) : GepaCursor::new_cursor(request.run_id);
  Json markers = {{"paused", true}};
  // A cursor left paused by an earlier pause whose status change failed
  // keeps the phase it was paused from; recording "paused" as the previous
  // phase would keep the run paused after its resume.
  if (cursor.phase != GepaCursorPhase::Paused) {
    markers["previous_phase"] = std::string(planner::as_str(cursor.phase));
  }
  cursor.phase = GepaCursorPhase::Paused;
  cursor.metadata = merge_json_object(cursor.metadata, markers);
  QUARN_TRY(cursor.checkpoint_sequence, next_cursor_sequence(*run_store, request.run_id));
  return persist_cursor_checkpoint(*run_store, cursor, "paused", "run paused", clock);
}

Status restore_paused_cursor(const WorkspaceRunRequestStatus& request,
                             const platform::system::Clock& clock) {
  QUARN_TRY(auto run_store, run_workspace_store(request));
  if (!run_store) return platform::ok_status();
  QUARN_TRY(auto restored, load_gepa_cursor(*run_store, request.run_id));
  if (!restored || restored->phase != GepaCursorPhase::Paused) return platform::ok_status();
  GepaCursor cursor = std::move(*restored);
  std::optional<GepaCursorPhase> previous;
  if (cursor.metadata.is_object()) {
    const auto found = cursor.metadata.find("previous_phase");
    if (found != cursor.metadata.end() && found->is_string()) {
      previous = gepa_cursor_phase_from_str(found->get_ref<const std::string&>());
    }
  }
  cursor.phase = previous.value_or(GepaCursorPhase::GenerationStart);
  cursor.metadata = merge_json_object(cursor.metadata, Json{{"paused", false}, {"resumed", true}});
  QUARN_TRY(cursor.checkpoint_sequence, next_cursor_sequence(*run_store, request.run_id));
  return persist_cursor_checkpoint(*run_store, cursor, "running", "run resumed", clock);
}

Result<std::uint64_t> pause_seconds_from_body(std::string_view body) {
  if (body.empty()) return kDefaultPauseSeconds;
  QUARN_TRY(const Json value, platform::json_reader::parse_json(body));
  if (!value.is_object()) {
    return OptimizerError::config("pause request body must be a JSON object");
  }
  const auto found = value.find("timeout_seconds");
  if (found == value.end()) return kDefaultPauseSeconds;
  if (!found->is_number_unsigned() && !(found->is_number_integer() && found->get<std::int64_t>() >= 0)) {
    return OptimizerError::config("pause.timeout_seconds must be an integer");
  }
  const auto seconds = found->get<std::uint64_t>();
  if (seconds < 1 || seconds > kMaxPauseSeconds) {
    return OptimizerError::config("pause.timeout_seconds must be between 1 and 14400");
  }
  return seconds;
}

namespace {

// As for the pause, the cursor is rewritten under the step lock only; a
// resume that cannot have it is refused (a paused cursor left as it is would
// keep the run paused after the resume).
Status restore_under_step_lock(const RunControlSettings& settings, std::string_view run_id,
                               const WorkspaceRunRequestStatus& request) {
  QUARN_TRY(auto lock, lock_run_step_within(run_id, kManualStepLockPatience, settings.services));
  if (!lock) {
    return OptimizerError::config(
        fmt::format("run {} is being stepped by another caller; try again", run_id));
  }
  return restore_paused_cursor(request, *settings.services.clock);
}

}  // namespace

Result<std::optional<Json>> control_run(const RunControlSettings& settings,
                                        std::string_view run_id, std::string_view action,
                                        std::optional<std::uint64_t> pause_seconds) {
  using Answer = std::optional<Json>;
  QUARN_TRY(auto store, WorkspaceStore::open(settings.db_path));
  QUARN_TRY(auto found, workspace::run_request_by_run_id(store, run_id));
  if (!found) return Answer();
  const WorkspaceRunRequestStatus request = std::move(*found);
  if (is_terminal_public_status(project_request_status(request.status))) {
    return ended_run_refusal(run_id, action, request);
  }

  if (settings.before_change) settings.before_change();

  // The request may reach its end between the read above and a guarded
  // change (its worker completes it, its pause runs out): the control then
  // changed nothing, and is refused as for a run that had ended before.
  const auto settled = [&](Result<WorkspaceRunRequestStatus> changed) -> Result<Answer> {
    if (changed.ok()) {
      QUARN_TRY(auto record, projected(store, *changed));
      return Answer(std::move(record));
    }
    QUARN_TRY(auto now, workspace::run_request_by_run_id(store, run_id));
    if (now && now->request_id == request.request_id &&
        is_terminal_public_status(project_request_status(now->status))) {
      return ended_run_refusal(run_id, action, *now);
    }
    return std::move(changed).error();
  };

  if (action == "stop") {
    // A stop keeps what the run found: the run goes on to its end as its own
    // stop rules would end it (the candidate in flight is evaluated, then the
    // held-out evaluation and the result files), and its worker completes it
    // with that result. A run that never started has found nothing to keep;
    // it is cancelled, not reported as a success.
    QUARN_TRY(const bool started, run_has_cursor(request));
    if (!started) {
      auto cancelled =
          workspace::mark_run_request_cancelled(store, request.request_id, kStoppedBeforeStart);
      if (cancelled.ok() && settings.notify_workers) settings.notify_workers();
      return settled(std::move(cancelled));
    }
    if (request.status == "paused") {
      // The paused run is resumed to reach its end.
      QUARN_CHECK(restore_under_step_lock(settings, run_id, request));
      QUARN_CHECK(workspace::mark_run_request_resumed(store, request.request_id));
    }
    auto stopping = workspace::mark_run_request_stop_requested(store, request.request_id,
                                                               stop_record(request));
    if (stopping.ok() && settings.notify_workers) settings.notify_workers();
    return settled(std::move(stopping));
  }
  // A step of the run in flight no longer holds it once a cancel or a pause
  // has taken the request: the agent's turn it waits on is ended now, not
  // left to spend on for minutes. Asked after the status change, so that a
  // step beginning meanwhile finds the change at its start instead.
  const auto interrupt_step = [&](std::string_view reason) {
    if (settings.services.steps_in_flight != nullptr) {
      settings.services.steps_in_flight->interrupt(request.request_id, reason);
    }
  };
  if (action == "cancel") {
    auto cancelled =
        workspace::mark_run_request_cancelled(store, request.request_id, "cancelled_by_user");
    if (cancelled.ok()) interrupt_step("the run was cancelled");
    if (cancelled.ok() && settings.notify_workers) settings.notify_workers();
    return settled(std::move(cancelled));
  }
  if (action == "pause") {
    if (request.manual_step) {
      return OptimizerError::config(
          fmt::format("run {} is manual_step and cannot be paused", run_id));
    }
    if (request.status != "paused") {
      // A worker may be in the middle of this run's step, storing cursor
      // checkpoints of its own: a paused cursor written beside them could
      // name rows that checkpoint has just replaced. The cursor is rewritten
      // only under the run's step lock. While a step holds it (a running
      // run's worker holds it almost all the time) the request is paused
      // all the same, without waiting: that step's own checkpoint is where
      // the run resumes from (the resume keeps a cursor that is not paused
      // as it is), and its worker lets the run go once it sees its lease
      // gone.
      QUARN_TRY(auto lock, try_lock_run_step(run_id, settings.services));
      if (lock) QUARN_CHECK(persist_paused_cursor(request, *settings.services.clock));
    }
    auto paused = workspace::mark_run_request_paused(store, request.request_id, "pause_requested",
                                                     pause_seconds.value_or(kDefaultPauseSeconds));
    // The turn in flight is ended like a cancel's: the run waits paused at
    // the checkpoint before it, with what the turn spent, and proposes
    // anew once resumed.
    if (paused.ok()) interrupt_step("the run was paused");
    return settled(std::move(paused));
  }
  if (action == "resume") {
    if (request.status != "paused") {
      return OptimizerError::config(fmt::format("run {} is not paused", run_id));
    }
    QUARN_CHECK(restore_under_step_lock(settings, run_id, request));
    auto resumed = settled(workspace::mark_run_request_resumed(store, request.request_id));
    if (settings.notify_workers) settings.notify_workers();
    return resumed;
  }
  return OptimizerError::invariant(
      fmt::format("unknown run control action {}", platform::text::quoted_literal(action)));
}

Result<std::optional<Json>> control_run(const GepaServiceRuntime& runtime, std::string_view run_id,
                                        std::string_view action,
                                        std::optional<std::uint64_t> pause_timeout_seconds) {
  RunControlSettings settings;
  settings.db_path = runtime.config.db_path;
  settings.notify_workers = [scheduler = runtime.scheduler] {
    if (scheduler) scheduler->notify();
  };
  return control_run(settings, run_id, action, pause_timeout_seconds);
}

}  // namespace quarn_gepa::service
