// POST /runs and GET /runs/{run_id} as routes.

#include <optional>
#include <string>
#include <utility>

#include "gepa/service/admission.hpp"
#include "gepa/service/handlers.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"

namespace quarn_gepa::service {

HttpResponse create_run_response(const GepaServiceRuntime& runtime, const HttpRequest& request,
                                 const AdmissionServices& services) {
  std::optional<std::string> idempotency_key;
  if (auto value = request.header("idempotency-key")) idempotency_key = std::string(*value);
  auto decoded = decode_run_request(request.body);
  if (!decoded.ok()) return optimizer_error_response(decoded.error());
  // A key's request is the same when its JSON is, whatever its spacing or
  // member order: the digest is of the body's compact text, keys sorted.
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(request.body);
  if (!parsed.ok()) return optimizer_error_response(parsed.error());
  const std::string body_sha256 = quarn_optimizer_platform::digest::sha256_hex(
      quarn_optimizer_platform::json::write_compact(*parsed));
  auto answer = create_run(runtime, std::move(decoded).value(), idempotency_key, body_sha256,
                           services);
  if (!answer.ok()) {
    // The task container's calls are the only ones a submission makes: an
    // HTTP failure (refused, timed out, reset) is a container that cannot be
    // reached, not a mistake in the request.
    if (answer.error().kind() == quarn_optimizer_platform::ErrorKind::Http) {
      return error_response(502, "container_unreachable", answer.error().to_string());
    }
    return optimizer_error_response(answer.error());
  }
  return json_response(answer->status, answer->run);
}

HttpResponse route_create_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return create_run_response(runtime, request.http);
}

HttpResponse route_run(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return run_response(runtime, request.run_id);
}

}  // namespace quarn_gepa::service
