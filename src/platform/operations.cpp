/*
 * Builds operation records for run requests and renders them as JSON, with ids hashed by the cache
 * code's helper. No state is kept between calls: to_json writes the fields as they stand and does
 * not recompute the id.
 */
#include "platform/operations.hpp"

#include <utility>

#include "platform/cache.hpp"

namespace quarn_optimizer_platform::operations {

std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts) {
  return cache::stable_id(prefix, parts);
}

OperationRecord OperationRecord::run_request(std::string_view operation_type,
                                             std::string_view run_id, std::string_view request_id,
                                             std::string_view status,
                                             std::optional<std::string> idempotency_key,
                                             Metadata metadata) {
  OperationRecord record;
  record.schema_version = std::string(kOperationRecordSchemaVersion);
  // The order of the parts matters, since swapping type and request id would change every id. The
  // run id, status and metadata are not hashed, so a status change keeps the id.
  record.operation_id =
      stable_id("operation", {std::string(operation_type), std::string(request_id)});
  record.operation_type = std::string(operation_type);
  record.subject_type = "run_request";
  record.subject_id = std::string(request_id);
  record.run_id = std::string(run_id);
  record.idempotency_key = std::move(idempotency_key);
  record.status = std::string(status);
  // Repeated calls for one request do not count up; each record starts at 1.
  record.attempt = 1;
  record.metadata = std::move(metadata);
  return record;
}

Json metadata_json(const Metadata& metadata) {
  // Starting from an object makes empty metadata come out as {} and not null.
  Json out = Json::object();
  for (const auto& [key, value] : metadata) out[key] = value;
  return out;
}

Json OperationRecord::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["operation_id"] = operation_id;
  out["operation_type"] = operation_type;
  out["subject_type"] = subject_type;
  out["subject_id"] = subject_id;
  out["run_id"] = run_id;
  out["idempotency_key"] = json::optional_text(idempotency_key);
  out["status"] = status;
  out["attempt"] = attempt;
  out["metadata"] = metadata_json(metadata);
  return out;
}

}  // namespace quarn_optimizer_platform::operations
