#pragma once

// The route handlers and shared projections that the submission, read-model
// and worker-pool code define. Until a handler lands, its placeholder in
// pending_handlers.cpp answers the unknown-route 404; whoever lands one
// deletes its placeholder there and defines it in their own file.
//
// Every route handler takes the RouteRequest (parsed request, path, query
// and path parameters) and the connection's runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/service/http.hpp"
#include "gepa/service/maintenance.hpp"
#include "gepa/service/read_models.hpp"
#include "gepa/service/routes.hpp"
#include "gepa/service/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_gepa::service {

// ---- Service endpoints (this host) ----
HttpResponse route_health(const RouteRequest& request, GepaServiceRuntime& runtime);
HttpResponse route_whoami(const RouteRequest& request, GepaServiceRuntime& runtime);
HttpResponse route_openapi(const RouteRequest& request, GepaServiceRuntime& runtime);
HttpResponse route_optimizer_capabilities(const RouteRequest& request,
                                          GepaServiceRuntime& runtime);
HttpResponse route_service_stop(const RouteRequest& request, GepaServiceRuntime& runtime);

// ---- Run submission and the Run record ----
// POST /runs
HttpResponse route_create_run(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}
HttpResponse route_run(const RouteRequest& request, GepaServiceRuntime& runtime);

// ---- Read models ----
// GET /runs
HttpResponse route_list_runs(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /campaigns/{campaign_id}/usage
HttpResponse route_campaign_usage(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/state
HttpResponse route_run_state(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/state/history
HttpResponse route_run_state_history(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/state/usage-ledger
HttpResponse route_run_usage_ledger(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/stats
HttpResponse route_run_stats(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/events
HttpResponse route_run_events(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/limits
HttpResponse route_run_limits(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/limits/events
HttpResponse route_run_limit_events(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/timings
HttpResponse route_run_timings(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/candidates
HttpResponse route_list_candidates(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/optimizer-events
HttpResponse route_optimizer_events(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/candidate-seed-rewards
HttpResponse route_run_seed_rewards(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/rollouts/{rollout_id}
HttpResponse route_rollout(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/artifacts/{name}
HttpResponse route_artifact(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/candidates/{candidate_id}
HttpResponse route_candidate(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/candidates/{candidate_id}/rollouts
HttpResponse route_list_rollouts(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/candidates/{candidate_id}/seed-rewards
HttpResponse route_candidate_seed_rewards(const RouteRequest& request,
                                          GepaServiceRuntime& runtime);

// ---- Worker pool, run control and maintenance ----
// DELETE /runs/{run_id}/artifacts
HttpResponse route_drop_artifacts(const RouteRequest& request, GepaServiceRuntime& runtime);
// DELETE /runs/{run_id}
HttpResponse route_delete_run(const RouteRequest& request, GepaServiceRuntime& runtime);
// POST /workspace/prune
HttpResponse route_prune_workspace(const RouteRequest& request, GepaServiceRuntime& runtime);
// POST /workspace/compact
HttpResponse route_compact_workspace(const RouteRequest& request, GepaServiceRuntime& runtime);
// POST /runs/{run_id}/stop
HttpResponse route_stop_run(const RouteRequest& request, GepaServiceRuntime& runtime);
// POST /runs/{run_id}/step
HttpResponse route_step_run(const RouteRequest& request, GepaServiceRuntime& runtime);
// POST /runs/{run_id}/pause
HttpResponse route_pause_run(const RouteRequest& request, GepaServiceRuntime& runtime);
// POST /runs/{run_id}/cancel
HttpResponse route_cancel_run(const RouteRequest& request, GepaServiceRuntime& runtime);
// POST /runs/{run_id}/resume
HttpResponse route_resume_run(const RouteRequest& request, GepaServiceRuntime& runtime);
// POST /runs/{run_id}/compact
HttpResponse route_compact_run(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /workspace
HttpResponse route_workspace_summary(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /workspace/usage
HttpResponse route_workspace_usage(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /workspace/storage
HttpResponse route_workspace_storage(const RouteRequest& request, GepaServiceRuntime& runtime);
// GET /runs/{run_id}/storage
HttpResponse route_run_storage(const RouteRequest& request, GepaServiceRuntime& runtime);

// The settings of every storage route: the service's database, and the runs
// root and GEPA home read from `environment` as submission reads them.
StorageRouteSettings storage_route_settings(
    const GepaServiceRuntime& runtime,
    const quarn_optimizer_platform::system::Environment& environment =
        quarn_optimizer_platform::system::real_environment());

// The single-run storage routes on their settings (the route handlers above
// pass storage_route_settings of the runtime).
HttpResponse run_storage_response(const StorageRouteSettings& settings, std::string_view run_id);
HttpResponse compact_run_response(const StorageRouteSettings& settings, std::string_view run_id,
                                  std::string_view body);
HttpResponse delete_run_response(const StorageRouteSettings& settings, std::string_view run_id);
HttpResponse drop_artifacts_response(const StorageRouteSettings& settings,
                                     std::string_view run_id);

// ---- Shared projections and run control that the run stream uses ----

// "queued" stays, "leased" and "running" become "running", "paused" stays,
// "completed" becomes "succeeded", "cancelled" stays, anything else "failed".
std::string_view project_request_status(std::string_view status);

// The public Run record of one run request.
Result<Json> project_run(quarn_optimizer_platform::workspace::WorkspaceStore& store,
                         const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// ProjectedRunEvent and project_run_events: see read_models.hpp.

// "stop", "cancel", "pause" (with the pause time-out, 1,800 s when absent) or
// "resume" on the run's newest request; nothing when the run has no request,
// else the Run record afterwards.
Result<std::optional<Json>> control_run(const GepaServiceRuntime& runtime, std::string_view run_id,
                                        std::string_view action,
                                        std::optional<std::uint64_t> pause_timeout_seconds);

// One worker cycle of a manual-step run on the calling thread; the step's
// document.
Result<Json> step_run(const GepaServiceRuntime& runtime, std::string_view run_id);

}  // namespace quarn_gepa::service
