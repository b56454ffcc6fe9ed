#pragma once

// Freshness of a derived workspace table followed for one run: its row count
// against its source's, under the rule that the counts must be equal or that
// the derived rows must cover the source rows.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cache/canonical.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::projections {

// prefix, "_" and 16 hex digits of SHA-256(prefix, then "\0" + part per part).
using cache::stable_id;

inline constexpr std::string_view kProjectionFreshnessSchemaVersion = "projection_freshness.v1";
inline constexpr std::string_view kEqualRule = "projected_count_must_equal_source_count";
inline constexpr std::string_view kCoverRule = "projected_count_must_cover_source_count";

struct ProjectionFreshnessRecord {
  std::string schema_version;
  std::string projection_id;
  std::string run_id;
  std::string projection_name;
  // "fresh" or "stale".
  std::string status;
  std::string source_table;
  std::uint64_t source_count = 0;
  std::string projected_table;
  std::uint64_t projected_count = 0;
  std::uint64_t lag_count = 0;
  std::string checked_at;
  Json details;

  // Fresh only when the counts are equal; the lag is their distance.
  static ProjectionFreshnessRecord exact_count(std::string_view run_id,
                                               std::string_view projection_name,
                                               std::string_view source_table,
                                               std::uint64_t source_count,
                                               std::string_view projected_table,
                                               std::uint64_t projected_count,
                                               std::string_view checked_at);
  // Fresh when the projected rows are at least as many; surplus is no lag.
  static ProjectionFreshnessRecord derived_count(std::string_view run_id,
                                                 std::string_view projection_name,
                                                 std::string_view source_table,
                                                 std::uint64_t source_count,
                                                 std::string_view projected_table,
                                                 std::uint64_t projected_count,
                                                 std::string_view checked_at);
  // The same for every count of one projection of one run.
  static std::string projection_id_for(std::string_view run_id, std::string_view projection_name);

  static const record::RecordSpec<ProjectionFreshnessRecord>& spec();
  Json to_json() const;
  static Result<ProjectionFreshnessRecord> from_value(const Json& value);
  static Result<ProjectionFreshnessRecord> from_json_text(std::string_view text);
  friend bool operator==(const ProjectionFreshnessRecord&,
                         const ProjectionFreshnessRecord&) = default;
};

}  // namespace quarn_optimizer_platform::projections
