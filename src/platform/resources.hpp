#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::resources {

inline constexpr std::string_view kResourceLeaseRecordSchemaVersion = "resource_lease_record.v1";

using Metadata = std::map<std::string, Json>;

struct ResourceLeaseRecordInput {
  std::string lease_id;
  std::string resource_kind;  // "container_url" or "cache_namespace"
  std::string resource_id;
  std::string run_id;
  std::string subject_id;
  std::string status;  // "active", "released" or "expired"
  std::optional<std::string> lease_expires_at;
  Metadata metadata;
};

// The durable record that a run request held a shared resource under one
// lease. The id depends on the lease id, kind and resource only, so renewing
// a lease rewrites its rows and a new lease adds rows.
struct ResourceLeaseRecord {
  std::string schema_version;
  std::string resource_lease_id;
  std::string lease_id;
  std::string resource_kind;
  std::string resource_id;
  std::string subject_type;
  std::string subject_id;
  std::string run_id;
  std::string status;
  std::optional<std::string> lease_expires_at;
  Metadata metadata;

  // Checks nothing.
  static ResourceLeaseRecord run_request(ResourceLeaseRecordInput input);
  Json to_json() const;
};

}  // namespace quarn_optimizer_platform::resources
