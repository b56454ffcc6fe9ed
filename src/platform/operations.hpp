#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::operations {

inline constexpr std::string_view kOperationRecordSchemaVersion = "operation_record.v1";

using Metadata = std::map<std::string, Json>;

// prefix, "_" and the first 16 hex digits of SHA-256(prefix, then a zero byte
// and each part).
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts);

// One entry of the operation log. Its id depends only on the operation type
// and the subject, so the log keeps the latest occurrence of each kind of
// change per run request.
struct OperationRecord {
  std::string schema_version;
  std::string operation_id;
  std::string operation_type;
  std::string subject_type;
  std::string subject_id;
  std::string run_id;
  std::optional<std::string> idempotency_key;
  std::string status;
  std::uint32_t attempt = 1;
  Metadata metadata;

  static OperationRecord run_request(std::string_view operation_type, std::string_view run_id,
                                     std::string_view request_id, std::string_view status,
                                     std::optional<std::string> idempotency_key,
                                     Metadata metadata);
  // All ten keys; an absent key as null.
  Json to_json() const;
};

Json metadata_json(const Metadata& metadata);

}  // namespace quarn_optimizer_platform::operations
