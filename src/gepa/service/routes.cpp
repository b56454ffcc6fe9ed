/*
 * Finds the handler for an HTTP request by scanning a constant table from the top, and runs it.
 * route_request splits the target once and moves the request into a RouteRequest, then
 * match_pattern compares the path segments with each pattern of the same method and fills in the
 * path parameters. Reads and the stop call run at once, while other handlers run inside a
 * ServiceChange that can refuse them. A request that matches no line gets a 404. The WebSocket
 * path has its own test outside the table.
 */
#include "gepa/service/routes.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/handlers.hpp"

namespace quarn_gepa::service {
namespace {

// Method, then segment count, then literal segments: the first line whose
// pattern matches answers. No two patterns of one method and length share
// their literals, so the order only mirrors how the table reads.
constexpr std::array kRoutes = {
    Route{"DELETE", "/runs/{run_id}/artifacts", route_drop_artifacts},
    Route{"DELETE", "/runs/{run_id}", route_delete_run},
    Route{"POST", "/runs", route_create_run},
    Route{"POST", "/service/stop", route_service_stop},
    Route{"POST", "/workspace/prune", route_prune_workspace},
    Route{"POST", "/workspace/compact", route_compact_workspace},
    Route{"POST", "/runs/{run_id}/stop", route_stop_run},
    Route{"POST", "/runs/{run_id}/step", route_step_run},
    Route{"POST", "/runs/{run_id}/pause", route_pause_run},
    Route{"POST", "/runs/{run_id}/cancel", route_cancel_run},
    Route{"POST", "/runs/{run_id}/resume", route_resume_run},
    Route{"POST", "/runs/{run_id}/compact", route_compact_run},
    Route{"GET", "/runs", route_list_runs},
    Route{"GET", "/health", route_health},
    Route{"GET", "/whoami", route_whoami},
    Route{"GET", "/workspace", route_workspace_summary},
    Route{"GET", "/openapi.yaml", route_openapi},
    Route{"GET", "/runs/{run_id}", route_run},
    Route{"GET", "/workspace/usage", route_workspace_usage},
    Route{"GET", "/workspace/storage", route_workspace_storage},
    Route{"GET", "/campaigns/{campaign_id}/usage", route_campaign_usage},
    Route{"GET", "/v1/optimizer/status", route_optimizer_capabilities},
    Route{"GET", "/v1/optimizer/capabilities", route_optimizer_capabilities},
    Route{"GET", "/runs/{run_id}/state", route_run_state},
    Route{"GET", "/runs/{run_id}/state/history", route_run_state_history},
    Route{"GET", "/runs/{run_id}/state/usage-ledger", route_run_usage_ledger},
    Route{"GET", "/runs/{run_id}/stats", route_run_stats},
    Route{"GET", "/runs/{run_id}/events", route_run_events},
    Route{"GET", "/runs/{run_id}/limits", route_run_limits},
    Route{"GET", "/runs/{run_id}/limits/events", route_run_limit_events},
    Route{"GET", "/runs/{run_id}/timings", route_run_timings},
    Route{"GET", "/runs/{run_id}/storage", route_run_storage},
    Route{"GET", "/runs/{run_id}/candidates", route_list_candidates},
    Route{"GET", "/runs/{run_id}/optimizer-events", route_optimizer_events},
    Route{"GET", "/runs/{run_id}/candidate-seed-rewards", route_run_seed_rewards},
    Route{"GET", "/runs/{run_id}/rollouts/{rollout_id}", route_rollout},
    Route{"GET", "/runs/{run_id}/artifacts/{name}", route_artifact},
    Route{"GET", "/runs/{run_id}/candidates/{candidate_id}", route_candidate},
    Route{"GET", "/runs/{run_id}/candidates/{candidate_id}/rollouts", route_list_rollouts},
    Route{"GET", "/runs/{run_id}/candidates/{candidate_id}/seed-rewards",
          route_candidate_seed_rewards},
};

// Binds the pattern's placeholders into `request`; false when a literal
// differs or the counts do not match.
bool match_pattern(std::string_view pattern, const std::vector<std::string>& segments,
                   RouteRequest& request) {
  // The pattern goes through the same splitter as the request path, so both sides are cut by the
  // same rules.
  const std::vector<std::string> parts = path_segments(pattern);
  // Equal counts also keep segments[index] in range in both loops below.
  if (parts.size() != segments.size()) return false;
  // Literals are all checked before anything is bound, because route_request reuses one
  // RouteRequest for the whole scan. GET /runs/r1/artifacts/a is tried against the
  // rollouts/{rollout_id} pattern first; it fails at "rollouts" and leaves rollout_id empty.
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const std::string& part = parts[index];
    // The empty test comes first because front() needs a character; an empty part is compared as a
    // literal.
    if (part.empty() || part.front() != '{') {
      if (part != segments[index]) return false;
    }
  }
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const std::string& part = parts[index];
    const std::string& value = segments[index];
    // A placeholder missing from this chain would still match but bind nothing, so a new one needs
    // a field in RouteRequest and a branch here.
    if (part == "{run_id}") request.run_id = value;
    else if (part == "{candidate_id}") request.candidate_id = value;
    else if (part == "{rollout_id}") request.rollout_id = value;
    else if (part == "{name}") request.name = value;
    else if (part == "{campaign_id}") request.campaign_id = value;
  }
  return true;
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

bool is_websocket_route(const HttpRequest& request, std::string& run_id) {
  if (request.method != "GET") return false;
  const std::vector<std::string> segments = path_segments(split_path_query(request.target).path);
  if (segments.size() != 3 || segments[0] != "runs" || segments[2] != "ws") return false;
  // Written only on a match; on false the caller's string is unchanged. The query plays no part:
  // /runs/r1/ws?x=1 stores "r1".
  run_id = segments[1];
  return true;
}

HttpResponse unknown_route_response(const RouteRequest& request) {
  return error_response(404, "run_not_found",
                        fmt::format("route not found: {} {}", request.http.method, request.path));
}

HttpResponse route_request(GepaServiceRuntime& runtime, HttpRequest request) {
  // The target is split before the request is moved away below, since a moved-from string no
  // longer has a dependable value.
  PathQuery split = split_path_query(request.target);
  RouteRequest routed;
  routed.http = std::move(request);
  routed.path = std::move(split.path);
  routed.query = std::move(split.query);
  const std::vector<std::string> segments = path_segments(routed.path);
  for (const Route& route : kRoutes) {
    if (route.method != routed.http.method) continue;
    if (!match_pattern(route.pattern, segments, routed)) continue;
    // Every route but a read and the stop question changes the workspace or
    // a run: counted, so that a stop waits for it, and refused once a stop
    // was asked.
    if (route.method == std::string_view("GET") || route.handler == route_service_stop) {
      // Returns before a ServiceChange exists, so neither reads nor the stop call are counted or
      // refused here.
      return route.handler(routed, runtime);
    }
    // A named local, so that it lasts until the handler has returned; a temporary would end before
    // the handler began.
    const ServiceChange change(runtime.lifetime);
    if (!change.entered()) return service_stopping_response();
    return route.handler(routed, runtime);
  }
  // A known path with an unlisted method also ends here: PUT /runs gets this 404, as the method
  // test skips every line.
  return unknown_route_response(routed);
}

}  // namespace quarn_gepa::service
