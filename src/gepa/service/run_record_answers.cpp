// The HTTP answers built on the Run record.

#include <string_view>

#include "gepa/service/run_record.hpp"
#include "platform/base/text.hpp"
#include "platform/workspace/run_requests.hpp"

namespace quarn_gepa::service {
namespace {

// Turns the outcome of reading a run into an HTTP answer: 200 with the document, 404 for a run
// that is not found, and the shared error mapping for other failures.
constexpr std::string_view kRunNotFoundPrefix = "run not found:";

}  // namespace

HttpResponse result_response(Result<Json> outcome) {
  if (outcome.ok()) return json_response(200, outcome.value());
  const OptimizerError& error = outcome.error();
  // Only the error kind and message prefix mark a missing run, so rewording that message would
  // lose the 404 here.
  if (const auto* config_error = error.get_if<quarn_optimizer_platform::error::ConfigKind>()) {
    const std::string_view message = config_error->message;
    if (message.starts_with(kRunNotFoundPrefix)) {
      // "run not found: r7" leaves " r7", trimmed to the id "r7".
      return run_not_found_response(
          quarn_optimizer_platform::text::trim_whitespace(message.substr(kRunNotFoundPrefix.size())));
    }
  }
  return optimizer_error_response(error);
}

HttpResponse run_response(const GepaServiceRuntime& runtime, std::string_view run_id) {
  auto store = WorkspaceStore::open(runtime.config.db_path);
  if (!store.ok()) return optimizer_error_response(store.error());
  auto request = quarn_optimizer_platform::workspace::run_request_by_run_id(*store, run_id);
  if (!request.ok()) return optimizer_error_response(request.error());
  // The lookup worked but matched no request; the double dereference below relies on this return.
  if (!request.value()) return run_not_found_response(run_id);
  auto document = project_run(*store, **request);
  if (!document.ok()) return optimizer_error_response(document.error());
  return json_response(200, document.value());
}

}  // namespace quarn_gepa::service
