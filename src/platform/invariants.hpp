#pragma once

// The records in which the workspace files the outcome of its consistency
// checks: one violated invariant, and the report of one health check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cache/canonical.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::invariants {

// prefix, "_" and 16 hex digits of SHA-256(prefix, then "\0" + part per part).
using cache::stable_id;

// The run id under which checks of the workspace as a whole are filed.
inline constexpr std::string_view kWorkspaceRunId = "__workspace__";

inline constexpr std::string_view kInvariantViolationSchemaVersion = "invariant_violation.v1";
inline constexpr std::string_view kInvariantReportSchemaVersion = "invariant_report.v1";

struct InvariantViolationInput {
  std::string_view run_id;
  std::string_view invariant_id;
  std::string_view severity;
  std::string_view subject_type;
  std::string_view subject_id;
  std::string message;
  std::optional<std::string> repair_hint;
  Json details;
};

struct InvariantViolation {
  std::string schema_version;
  std::string violation_id;
  std::string run_id;
  std::string invariant_id;
  // Only "error" (exactly) makes a report fail.
  std::string severity;
  std::string subject_type;
  std::string subject_id;
  std::string message;
  std::optional<std::string> repair_hint;
  Json details;

  // The id rests on the run, the invariant and the subject only, so the same
  // failure found again gets the same id.
  static InvariantViolation create(InvariantViolationInput input);
  // A derived table whose row count breaks its rule against its source
  // table; the caller has already decided that it does.
  static InvariantViolation count_mismatch(std::string_view run_id, std::string_view invariant_id,
                                           std::string_view severity,
                                           std::string_view source_table,
                                           std::string_view derived_table,
                                           std::string_view comparator,
                                           std::uint64_t source_count,
                                           std::uint64_t derived_count);

  static const record::RecordSpec<InvariantViolation>& spec();
  Json to_json() const;
  static Result<InvariantViolation> from_value(const Json& value);
  static Result<InvariantViolation> from_json_text(std::string_view text);
  friend bool operator==(const InvariantViolation&, const InvariantViolation&) = default;
};

struct InvariantReport {
  std::string schema_version;
  std::string report_id;
  std::string run_id;
  // "fail", "warn" or "pass".
  std::string status;
  std::string checked_at;
  std::uint64_t violation_count = 0;
  Json summary;
  std::vector<InvariantViolation> violations;

  // One id per run, so a newer report replaces the older one.
  static InvariantReport create(std::string_view run_id, std::string_view checked_at,
                                std::vector<InvariantViolation> violations, Json summary);

  static const record::RecordSpec<InvariantReport>& spec();
  Json to_json() const;
  static Result<InvariantReport> from_value(const Json& value);
  static Result<InvariantReport> from_json_text(std::string_view text);
  friend bool operator==(const InvariantReport&, const InvariantReport&) = default;
};

}  // namespace quarn_optimizer_platform::invariants
