#include "gepa/service/endpoints.hpp"

#include <fmt/format.h>

#include "gepa/service/handlers.hpp"
#include "gepa/service/service_ownership.hpp"
#include "platform/base/record.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_gepa::service {

namespace workspace = quarn_optimizer_platform::workspace;
namespace ownership = service_ownership;
namespace record = quarn_optimizer_platform::record;

namespace {

Json instance_id_value(const GepaServiceRuntime& runtime) {
  return runtime.config.instance_id ? Json(*runtime.config.instance_id) : Json(nullptr);
}

struct ServiceStopRequest {
  bool stop = false;
};

const record::RecordSpec<ServiceStopRequest>& stop_request_spec() {
  using R = ServiceStopRequest;
  static const record::RecordSpec<R> spec{"ServiceStopRequest",
                                          record::UnknownFields::Refuse,
                                          {record::defaulted("stop", &R::stop, false)}};
  return spec;
}

// A body {"stop": true} asks for the stop itself; no body, or {"stop":
// false}, asks only whether stopping is safe, as the route always has. The
// body is read as strictly as every other: a mistyped member must not stop
// a service, nor be taken for the question.
Result<bool> stop_asked(std::string_view body) {
  if (body.empty()) return false;
  QUARN_TRY(const auto request, record::read_json_text(body, stop_request_spec()));
  return request.stop;
}

}  // namespace

Json health_document(const GepaServiceRuntime& runtime) {
  return Json{{"process", ownership::process_identity_payload(runtime.config)}, {"status", "ok"}};
}

Json optimizer_capabilities_payload(const GepaServiceRuntime& runtime) {
  return Json{
      {"algorithms", Json::array({"gepa"})},
      {"cancellation", true},
      {"compatibleTemplateIds", Json::array({"optimizer.gepa.live.v1", "optimizer.run.v1"})},
      {"process", ownership::process_identity_payload(runtime.config)},
      // The run shapes a submission can take: a managed run to its end, one
      // stepped by the client, one resumed after a pause, and a replayed feed.
      {"recipes", Json::array({"gepa.run.managed.v1", "gepa.run.manual_step.v1",
                               "gepa.run.pause_resume.v1", "gepa.run.event_replay.v1"})},
      {"replay", true},
      {"status", "ok"},
  };
}

HttpResponse service_stop_response(const GepaServiceRuntime& runtime, std::string_view body) {
  const auto asked = stop_asked(body);
  if (!asked.ok()) return optimizer_error_response(asked.error());
  auto store = workspace::WorkspaceStore::open(runtime.config.db_path);
  if (!store.ok()) return optimizer_error_response(store.error());
  const auto active = workspace::active_run_request_count(store.value());
  if (!active.ok()) return optimizer_error_response(active.error());
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(active.value(), 0));
  if (runtime.lifetime && asked.value()) {
    // The same orderly stop as SIGTERM, once this answer is out: the accept
    // loop sees it within its poll and the stop waits for connections
    // still being answered. Runs in flight are handed back, not refused.
    runtime.lifetime->request_stop();
    return json_response(
        202, Json{{"active_run_count", count},
                  {"instance_id", instance_id_value(runtime)},
                  {"message", "stopping: the worker slots finish their step and hand back "
                              "their runs"},
                  {"status", "stopping"}});
  }
  if (count > 0) {
    return error_response(
        409, "service_stop_refused_runs_active",
        fmt::format("refuse-stop: {} run(s) are still queued, leased, or running", count),
        Json{{"active_run_count", count}, {"instance_id", instance_id_value(runtime)}});
  }
  return json_response(200, Json{{"instance_id", instance_id_value(runtime)},
                                 {"message", "no active runs; service may stop"},
                                 {"status", "ok"}});
}

HttpResponse route_health(const RouteRequest&, GepaServiceRuntime& runtime) {
  return json_response(200, health_document(runtime));
}

HttpResponse route_whoami(const RouteRequest&, GepaServiceRuntime& runtime) {
  return json_response(200, ownership::owned_heartbeat_payload(runtime.config, runtime.service_url,
                                                               runtime.started_at, std::nullopt));
}

HttpResponse route_openapi(const RouteRequest&, GepaServiceRuntime&) { return text_response(); }

HttpResponse route_optimizer_capabilities(const RouteRequest&, GepaServiceRuntime& runtime) {
  return json_response(200, optimizer_capabilities_payload(runtime));
}

HttpResponse route_service_stop(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return service_stop_response(runtime, request.http.body);
}

}  // namespace quarn_gepa::service
