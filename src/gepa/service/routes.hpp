#pragma once

// The route table: one line per route, read top to bottom. The router looks
// at the method and the path segments only; query and body go on to the
// handlers that use them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/service/http.hpp"
#include "gepa/service/runtime.hpp"

namespace quarn_gepa::service {

// A request as a route handler receives it: the parsed request, its path and
// query, and the path parameters the route's pattern named.
struct RouteRequest {
  HttpRequest http;
  std::string path;  // the target up to the first "?", as sent
  QueryMap query;
  std::string run_id;        // {run_id}
  std::string candidate_id;  // {candidate_id}
  std::string rollout_id;    // {rollout_id}
  std::string name;          // {name} (an artifact name)
  std::string campaign_id;   // {campaign_id}
};

using RouteHandler = HttpResponse (*)(const RouteRequest& request, GepaServiceRuntime& runtime);

struct Route {
  std::string_view method;  // "GET", "POST" or "DELETE", compared exactly
  // Literal segments and the placeholders {run_id}, {candidate_id},
  // {rollout_id}, {name} and {campaign_id}, each matching one segment.
  std::string_view pattern;
  RouteHandler handler;
};

// Every route but GET /runs/{run_id}/ws, which the connection hands to the
// WebSocket stream before routing.
std::span<const Route> route_table();

// True for GET /runs/{run_id}/ws; the run id is stored in `run_id`.
bool is_websocket_route(const HttpRequest& request, std::string& run_id);

// The table's answer, or 404 "run_not_found" "route not found: {method} {path}".
// Takes the request by value so that a large body is moved, not copied.
HttpResponse route_request(GepaServiceRuntime& runtime, HttpRequest request);

// The 404 of a request no route takes (also the placeholder answer of a
// route whose handler has not landed).
HttpResponse unknown_route_response(const RouteRequest& request);

}  // namespace quarn_gepa::service
