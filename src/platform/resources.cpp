/*
 * Turns the description of a lease into a record with a derived id, and that record into a JSON
 * object.
 */
#include "platform/resources.hpp"

#include <utility>

#include "platform/cache.hpp"

namespace quarn_optimizer_platform::resources {

ResourceLeaseRecord ResourceLeaseRecord::run_request(ResourceLeaseRecordInput input) {
  ResourceLeaseRecord record;
  record.schema_version = std::string(kResourceLeaseRecordSchemaVersion);
  // Computed before the moves below; afterwards the three input strings would hold unspecified
  // text and the id would no longer depend on the lease.
  record.resource_lease_id =
      cache::stable_id("reslease", {input.lease_id, input.resource_kind, input.resource_id});
  record.lease_id = std::move(input.lease_id);
  record.resource_kind = std::move(input.resource_kind);
  record.resource_id = std::move(input.resource_id);
  record.subject_type = "run_request";
  record.subject_id = std::move(input.subject_id);
  record.run_id = std::move(input.run_id);
  record.status = std::move(input.status);
  record.lease_expires_at = std::move(input.lease_expires_at);
  record.metadata = std::move(input.metadata);
  return record;
}

Json ResourceLeaseRecord::to_json() const {
  // Starting from an object makes empty metadata come out as {} and not as null.
  Json metadata_value = Json::object();
  for (const auto& [key, value] : metadata) metadata_value[key] = value;
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["resource_lease_id"] = resource_lease_id;
  out["lease_id"] = lease_id;
  out["resource_kind"] = resource_kind;
  out["resource_id"] = resource_id;
  out["subject_type"] = subject_type;
  out["subject_id"] = subject_id;
  out["run_id"] = run_id;
  out["status"] = status;
  // The key is present even without an expiry, so readers find the same set of keys in every
  // record.
  out["lease_expires_at"] = json::optional_text(lease_expires_at);
  out["metadata"] = std::move(metadata_value);
  return out;
}

}  // namespace quarn_optimizer_platform::resources
