// The HTTP handlers of the worker pool's routes: run control and the manual
// step, the workspace summary, and the storage routes of the workspace and
// of one run.

#include <utility>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/service/admission.hpp"
#include "gepa/service/handlers.hpp"
#include "gepa/service/maintenance.hpp"
#include "gepa/service/run_control.hpp"
#include "gepa/service/run_record.hpp"
#include "gepa/service/submission.hpp"
#include "gepa/service/workers.hpp"
#include "gepa/service/workspace_summary.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/storage_maintenance.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::service {

namespace platform = quarn_optimizer_platform;
namespace storage = platform::storage_maintenance;
namespace workspace = platform::workspace;

namespace {

HttpResponse no_content() {
  HttpResponse response;
  response.status = 204;
  response.content_type = "application/octet-stream";
  return response;
}

HttpResponse not_terminal(std::string_view run_id) {
  return error_response(409, "not_terminal",
                        "run " + std::string(run_id) + " is not terminal");
}

// The run's step lock for a change to its storage, or the answer to give
// instead: 409 while a step of the run is in flight.
struct StorageLock {
  std::optional<DirectRunLock> lock;
  std::optional<HttpResponse> answer;
  // The lock in the run's directory, when no service held it.
  quarn_optimizer_platform::files::UniqueFd holder;
};

StorageLock lock_for_change(const StorageRouteSettings& settings,
                            const WorkspaceRunRequestStatus& request) {
  const std::string& run_id = request.run_id;
  auto lock = try_lock_run_storage(settings, run_id);
  if (!lock.ok()) return {std::nullopt, optimizer_error_response(lock.error()), {}};
  if (!*lock) {
    return {std::nullopt,
            error_response(409, "invalid_transition",
                           fmt::format("run {} is being stepped by another caller; try again",
                                       run_id)),
            {}};
  }
  // Another service stepping the same directory (a copy of this database)
  // holds the run's own lock: the change is refused 409 naming it. A run
  // this service holds is its own to change; an ended one it still holds
  // (cancelled between two steps) is let go first.
  RunHolds& holds = process_run_holds();
  if (holds.holds(request.run_dir)) {
    if (!is_terminal_public_status(project_request_status(request.status))) {
      return {std::move(*lock), std::nullopt, {}};
    }
    holds.let_go(request.run_dir);
  }
  auto holder = storage::take_run_for_maintenance(request.run_dir);
  if (!holder.ok()) return {std::nullopt, optimizer_error_response(holder.error()), {}};
  return {std::move(*lock), std::nullopt, std::move(holder).value()};
}

bool is_terminal_request(const WorkspaceRunRequestStatus& request) {
  return is_terminal_public_status(project_request_status(request.status));
}

HttpResponse control_run_response(GepaServiceRuntime& runtime, std::string_view run_id,
                                  std::string_view action, std::string_view body) {
  std::optional<std::uint64_t> pause_seconds;
  if (action == "pause") {
    auto parsed = pause_seconds_from_body(body);
    if (!parsed.ok()) return optimizer_error_response(parsed.error());
    pause_seconds = *parsed;
  }
  auto controlled = control_run(runtime, run_id, action, pause_seconds);
  if (!controlled.ok()) {
    const auto& error = controlled.error();
    if (error.kind() == platform::ErrorKind::Config) {
      return error_response(409, "invalid_transition", std::string(error.message()));
    }
    return optimizer_error_response(error);
  }
  if (!*controlled) return run_not_found_response(run_id);
  return json_response(202, **controlled);
}

// The run's request for the single-run storage routes; the answer to give
// instead when there is none or it cannot be read.
struct RunLookup {
  std::optional<WorkspaceRunRequestStatus> request;
  std::optional<HttpResponse> answer;
};

RunLookup look_up_run(const StorageRouteSettings& settings, std::string_view run_id,
                      bool missing_is_no_content) {
  auto store = WorkspaceStore::open(settings.db_path);
  if (!store.ok()) return {std::nullopt, optimizer_error_response(store.error())};
  auto request = workspace::run_request_by_run_id(*store, run_id);
  if (!request.ok()) return {std::nullopt, optimizer_error_response(request.error())};
  if (!*request) {
    return {std::nullopt, missing_is_no_content ? no_content() : run_not_found_response(run_id)};
  }
  return {std::move(**request), std::nullopt};
}

}  // namespace

StorageRouteSettings storage_route_settings(const GepaServiceRuntime& runtime,
                                            const platform::system::Environment& environment) {
  StorageRouteSettings settings;
  settings.db_path = runtime.config.db_path;
  settings.runs_root = service_storage_settings(environment).runs_root;
  settings.environment = &environment;
  return settings;
}

HttpResponse route_stop_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return control_run_response(runtime, request.run_id, "stop", request.http.body);
}

HttpResponse route_pause_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return control_run_response(runtime, request.run_id, "pause", request.http.body);
}

HttpResponse route_cancel_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return control_run_response(runtime, request.run_id, "cancel", request.http.body);
}

HttpResponse route_resume_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return control_run_response(runtime, request.run_id, "resume", request.http.body);
}

HttpResponse route_step_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  auto stepped = step_run(runtime, request.run_id);
  if (!stepped.ok() && stepped.error().kind() == platform::ErrorKind::Config &&
      stepped.error().message().starts_with(kRunStepBusyPrefix)) {
    return error_response(409, "invalid_transition",
                          std::string(stepped.error().message().substr(kRunStepBusyPrefix.size())));
  }
  return result_response(std::move(stepped));
}

HttpResponse route_workspace_summary(const RouteRequest&, GepaServiceRuntime& runtime) {
  WorkspaceSummarySettings settings;
  settings.db_path = runtime.config.db_path;
  settings.worker_id = service_worker_id(runtime.config);
  settings.workers = runtime.config.workers;
  settings.steps_in_flight = process_steps_in_flight().snapshot();
  return result_response(workspace_summary(settings));
}

HttpResponse route_workspace_usage(const RouteRequest&, GepaServiceRuntime& runtime) {
  return result_response(workspace_usage(storage_route_settings(runtime)));
}

HttpResponse route_workspace_storage(const RouteRequest&, GepaServiceRuntime& runtime) {
  return result_response(workspace_storage(storage_route_settings(runtime)));
}

HttpResponse route_prune_workspace(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return result_response(prune_workspace(storage_route_settings(runtime), request.http.body));
}

HttpResponse route_compact_workspace(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return result_response(compact_workspace(storage_route_settings(runtime), request.http.body));
}

HttpResponse route_run_storage(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return run_storage_response(storage_route_settings(runtime), request.run_id);
}

HttpResponse route_compact_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return compact_run_response(storage_route_settings(runtime), request.run_id, request.http.body);
}

HttpResponse route_delete_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return delete_run_response(storage_route_settings(runtime), request.run_id);
}

HttpResponse route_drop_artifacts(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return drop_artifacts_response(storage_route_settings(runtime), request.run_id);
}

HttpResponse run_storage_response(const StorageRouteSettings& settings, std::string_view run_id) {
  auto found = look_up_run(settings, run_id, false);
  if (found.answer) return std::move(*found.answer);
  storage::RunStorageInspectionInput input;
  input.run_dir = found.request->run_dir;
  input.run_id = found.request->run_id;
  input.terminal = is_terminal_request(*found.request);
  auto report = storage::inspect_run_storage(input);
  if (!report.ok()) return optimizer_error_response(report.error());
  return json_response(200, *report);
}

HttpResponse compact_run_response(const StorageRouteSettings& settings, std::string_view run_id,
                                  std::string_view body) {
  auto found = look_up_run(settings, run_id, false);
  if (found.answer) return std::move(*found.answer);
  if (!is_terminal_request(*found.request)) return not_terminal(run_id);
  if (auto confined = check_run_dir_confined(settings, found.request->run_dir); !confined.ok()) {
    return optimizer_error_response(confined.error());
  }
  auto decoded = storage_maintenance_request_from_body(body);
  if (!decoded.ok()) return optimizer_error_response(decoded.error());
  auto profile = storage::StorageMaintenanceProfile::parse(decoded->profile);
  if (!profile.ok()) return optimizer_error_response(profile.error());
  // A dry run only measures; a compaction rewrites what a step writes.
  StorageLock held;
  if (!decoded->dry_run) {
    held = lock_for_change(settings, *found.request);
    if (held.answer) return std::move(*held.answer);
  }
  auto report = compact_run_request_storage(*found.request, *profile, decoded->dry_run);
  if (!report.ok()) return optimizer_error_response(report.error());
  return json_response(200, *report);
}

HttpResponse delete_run_response(const StorageRouteSettings& settings, std::string_view run_id) {
  auto found = look_up_run(settings, run_id, true);
  if (found.answer) return std::move(*found.answer);
  if (!is_terminal_request(*found.request)) return not_terminal(run_id);
  if (auto confined = check_run_dir_confined(settings, found.request->run_dir); !confined.ok()) {
    return optimizer_error_response(confined.error());
  }
  auto held = lock_for_change(settings, *found.request);
  if (held.answer) return std::move(*held.answer);
  if (auto deleted = storage::delete_run_storage(found.request->run_dir, false); !deleted.ok()) {
    return optimizer_error_response(deleted.error());
  }
  auto store = WorkspaceStore::open(settings.db_path);
  if (!store.ok()) return optimizer_error_response(store.error());
  if (auto rows = workspace::delete_run_request_by_run_id(*store, run_id); !rows.ok()) {
    return optimizer_error_response(rows.error());
  }
  // The run is gone whether or not its pages come back now; a later
  // deletion or prune gives them back.
  (void)workspace::give_back_free_pages(*store);
  return no_content();
}

HttpResponse drop_artifacts_response(const StorageRouteSettings& settings,
                                     std::string_view run_id) {
  auto found = look_up_run(settings, run_id, false);
  if (found.answer) return std::move(*found.answer);
  // Any status, but not while a step is in flight: a step reads and rewrites
  // these files.
  auto held = lock_for_change(settings, *found.request);
  if (held.answer) return std::move(*held.answer);
  auto run_store = run_workspace_store(*found.request);
  if (!run_store.ok()) return optimizer_error_response(run_store.error());
  if (!*run_store) return no_content();
  auto refs = workspace::WorkspaceView(**run_store).artifact_refs(found.request->run_id);
  if (!refs.ok()) return optimizer_error_response(refs.error());
  for (const auto& ref : *refs) {
    if (!is_droppable_artifact_kind(ref.kind)) continue;
    // Only files inside the runs root are removed: a reference is a path
    // recorded by the run, and a damaged one must not reach other files.
    if (!check_run_dir_confined(settings, ref.path).ok()) continue;
    // Never a directory, and a file that is already gone is no failure.
    (void)platform::files::real_file_system().remove_file(ref.path);
  }
  return no_content();
}

}  // namespace quarn_gepa::service
