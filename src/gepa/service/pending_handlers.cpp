// Placeholders of the route handlers and shared functions that later work
// defines (see handlers.hpp). Each answers as an unknown route does, or
// reports that its part of the service is not there yet. Whoever lands one
// deletes its group here and defines it in their own file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/handlers.hpp"

namespace quarn_gepa::service {

using quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus;
using quarn_optimizer_platform::workspace::WorkspaceStore;

// placeholder: route_drop_artifacts
HttpResponse route_drop_artifacts(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_delete_run
HttpResponse route_delete_run(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_prune_workspace
HttpResponse route_prune_workspace(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_compact_workspace
HttpResponse route_compact_workspace(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_stop_run
HttpResponse route_stop_run(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_step_run
HttpResponse route_step_run(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_pause_run
HttpResponse route_pause_run(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_cancel_run
HttpResponse route_cancel_run(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_resume_run
HttpResponse route_resume_run(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_compact_run
HttpResponse route_compact_run(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_workspace_summary
HttpResponse route_workspace_summary(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_workspace_usage
HttpResponse route_workspace_usage(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_workspace_storage
HttpResponse route_workspace_storage(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: route_run_storage
HttpResponse route_run_storage(const RouteRequest& request, GepaServiceRuntime&) {
  return unknown_route_response(request);
}

// placeholder: control_run
Result<std::optional<Json>> control_run(const GepaServiceRuntime&, std::string_view,
                                        std::string_view action, std::optional<std::uint64_t>) {
  return OptimizerError::config(fmt::format("run control {} is not available", action));
}

// placeholder: step_run
Result<Json> step_run(const GepaServiceRuntime&, std::string_view run_id) {
  return OptimizerError::config(fmt::format("run not found: {}", run_id));
}

// placeholder: run_service_worker_slot
void run_service_worker_slot(ServiceWorkerSlot) {}

}  // namespace quarn_gepa::service
