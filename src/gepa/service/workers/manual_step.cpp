// The manual step: one service cycle on the addressed manual-step run, on
// the calling connection's thread, answering the run's new events, its
// cursor phase and whether it has ended.

#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/planner/cursor_phase.hpp"
#include "gepa/service/admission.hpp"
#include "gepa/service/handlers.hpp"
#include "gepa/service/read_models.hpp"
#include "gepa/service/run_control.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/checkpoints.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::service {

namespace platform = quarn_optimizer_platform;
namespace workspace = platform::workspace;

namespace {

OptimizerError unknown_run_error(std::string_view run_id) {
  return OptimizerError::config(fmt::format("run not found: {}", run_id));
}

// The cursor phase a terminal public status stands for.
std::string terminal_phase_of(std::string_view public_status) {
  if (public_status == "succeeded") return "completed";
  if (public_status == "failed") return "failed";
  if (public_status == "cancelled") return "cancelled";
  return "initializing";
}

std::string phase_from_action(const GepaTickAction& action) {
  using Kind = GepaTickAction::Kind;
  if (action.kind == Kind::RunRequestClaimed || action.kind == Kind::RunRequestStarted) {
    return "initializing";
  }
  if (action.kind == Kind::Terminal) {
    return terminal_phase_of(project_request_status(action.second));
  }
  return "generation_start";
}

Json terminal_answer(std::string_view run_id, std::string_view public_status) {
  return Json{{"cursor_phase", terminal_phase_of(public_status)},
              {"events", Json::array()},
              {"run_id", std::string(run_id)},
              {"terminal", true}};
}

}  // namespace

Result<std::optional<std::string>> latest_cursor_phase(const WorkspaceRunRequestStatus& request) {
  using Phase = std::optional<std::string>;
  QUARN_TRY(auto run_store, run_workspace_store(request));
  if (!run_store) return Phase();
  // Every cursor checkpoint stores its cursor's phase as its stage, so the
  // phase is read without the cursor, which grows with the run.
  QUARN_TRY(const auto stage,
            workspace::latest_checkpoint_stage(*run_store, request.run_id,
                                               platform::checkpoints::kGepaCursorKind));
  if (!stage) return Phase();
  if (planner::parse_gepa_cursor_phase(*stage)) return Phase(*stage);
  QUARN_TRY(const auto cursor, load_gepa_cursor(*run_store, request.run_id));
  if (!cursor) return Phase();
  return Phase(std::string(planner::as_str(cursor->phase)));
}

Result<Json> step_run(const GepaServiceSlotSettings& slot, std::string_view run_id,
                      const GepaServiceWorkerServices& services) {
  std::uint64_t last_seq = 0;
  // The feed is read up to its end before the step and from there after it;
  // the follower keeps its place from one step call to the next.
  std::filesystem::path feed_path;
  RunEventFollower follower;
  {
    QUARN_TRY(auto store, WorkspaceStore::open(slot.db_path));
    QUARN_TRY(auto request, workspace::run_request_by_run_id(store, run_id));
    if (!request) return unknown_run_error(run_id);
    if (!request->manual_step) {
      return OptimizerError::config(
          fmt::format("run {} was not created with manual_step=true", run_id));
    }
    const auto public_status = project_request_status(request->status);
    if (is_terminal_public_status(public_status)) return terminal_answer(run_id, public_status);
    feed_path = event_feed_path_for_request(*request);
    follower = take_run_event_follower(feed_path);
    QUARN_TRY(const auto before,
              follower.events_after(feed_path, std::numeric_limits<std::uint64_t>::max()));
    last_seq = before.last_seq.value_or(0);
  }

  // One engine step at a time per run: a second step call (or a slot's
  // terminalization) waits briefly for the first, then is refused.
  QUARN_TRY(auto lock, lock_run_step_within(run_id, kManualStepLockPatience, services));
  if (!lock) {
    return OptimizerError::config(fmt::format(
        "{}run {} is being stepped by another caller; try again", kRunStepBusyPrefix, run_id));
  }
  QUARN_TRY(auto outcome, tick_addressed_run_request(slot, run_id, services));
  // A run another worker holds (a service under another instance id that
  // stopped mid-step, or one still running) is not stepped here: said so,
  // never answered as a step without events.
  if (outcome.request && outcome.request->worker_id != slot.worker_id &&
      workspace::is_active_status(outcome.request->status)) {
    return OptimizerError::config(fmt::format(
        "{}run {} is held by worker {} until its lease runs out at {}; try again then",
        kRunStepBusyPrefix, run_id, outcome.request->worker_id.value_or("(none)"),
        outcome.request->lease_expires_at.value_or("(unknown)")));
  }

  QUARN_TRY(auto store, WorkspaceStore::open_existing(slot.db_path));
  QUARN_TRY(auto request, workspace::run_request_by_run_id(store, run_id));
  if (!request) return unknown_run_error(run_id);
  const auto after_path = event_feed_path_for_request(*request);
  if (after_path != feed_path) follower = take_run_event_follower(after_path);
  QUARN_TRY(const auto after, follower.events_after(after_path, last_seq));
  keep_run_event_follower(after_path, std::move(follower));
  Json events = Json::array();
  for (const auto& event : after.events) {
    events.push_back(Json{{"kind", event.kind},
                          {"payload", event.payload},
                          {"seq", event.seq},
                          {"ts", event.ts},
                          {"type", "event"}});
  }
  QUARN_TRY(auto phase, latest_cursor_phase(*request));
  const bool terminal =
      outcome.terminal || is_terminal_public_status(project_request_status(request->status));
  return Json{{"cursor_phase", phase ? std::move(*phase) : phase_from_action(outcome.action)},
              {"events", std::move(events)},
              {"run_id", std::string(run_id)},
              {"terminal", terminal}};
}

Result<Json> step_run(const GepaServiceRuntime& runtime, std::string_view run_id) {
  const GepaServiceSlotSettings slot{runtime.config.db_path, service_worker_id(runtime.config),
                                     runtime.config.lease_seconds, std::nullopt};
  GepaServiceWorkerServices services;
  services.runs_root = service_storage_settings(*services.environment).runs_root;
  services.run_holds = &process_run_holds();
  GepaServiceSlotSettings named = slot;
  named.service_url = runtime.service_url;
  services.holder = service_run_holder(named);
  services.disk = runtime.disk.get();
  return step_run(slot, run_id, services);
}

}  // namespace quarn_gepa::service
