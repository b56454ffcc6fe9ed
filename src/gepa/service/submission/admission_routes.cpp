// POST /runs and GET /runs/{run_id} as routes.

#include <optional>
#include <string>
#include <utility>

#include "gepa/service/admission.hpp"
#include "gepa/service/handlers.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/digest.hpp"

namespace quarn_gepa::service {

HttpResponse create_run_response(const GepaServiceRuntime& runtime, const HttpRequest& request,
                                 const AdmissionServices& services) {
  std::optional<std::string> idempotency_key;
  if (auto value = request.header("idempotency-key")) idempotency_key = std::string(*value);
  const std::string body_sha256 = quarn_optimizer_platform::digest::sha256_hex(request.body);
  auto decoded = decode_run_request(request.body);
  if (!decoded.ok()) return optimizer_error_response(decoded.error());
  auto answer = create_run(runtime, std::move(decoded).value(), idempotency_key, body_sha256,
                           services);
  if (!answer.ok()) return optimizer_error_response(answer.error());
  return json_response(answer->status, answer->run);
}

HttpResponse route_create_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return create_run_response(runtime, request.http);
}

HttpResponse route_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return run_response(runtime, request.run_id);
}

}  // namespace quarn_gepa::service
