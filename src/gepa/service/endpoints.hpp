#pragma once

// The routes that describe the service itself: /health, /whoami, the
// capability document, /openapi.yaml and /service/stop.

#include <string_view>

#include "gepa/service/http.hpp"
#include "gepa/service/runtime.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa::service {

// {"process": the process identity record, "status": "ok"}.
Json health_document(const GepaServiceRuntime& runtime);

// Algorithms, cancellation, template ids, process, recipes, replay, status.
Json optimizer_capabilities_payload(const GepaServiceRuntime& runtime);

// 200 when no run request is queued, leased or running, else 409
// "service_stop_refused_runs_active"; the service keeps running either way.
// With the body {"stop": true} (and a running service) it answers 202 and
// stops in order, as on SIGTERM, whatever is active.
HttpResponse service_stop_response(const GepaServiceRuntime& runtime, std::string_view body = {});

// The service's OpenAPI 3.1 document, served byte for byte: openapi.yaml
// beside this header, compiled in at build time (quarn_embed_text in CMakeLists.txt).
std::string_view openapi_document();

}  // namespace quarn_gepa::service
