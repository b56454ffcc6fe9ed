#pragma once

// The workspace health refresh: projection freshness of the workspace and of
// every run, the queue invariants and the run invariant reports, all stored.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/projections.hpp"
#include "platform/workspace/read_invariants.hpp"

namespace quarn_optimizer_platform::workspace {

enum class FreshnessRule : std::uint8_t { Exact, Derived };

// One projection of a run: a derived table whose row count follows a source.
struct RunProjection {
  std::string_view projection_name;
  FreshnessRule rule;
  std::string_view source_label;
  std::uint64_t (*source_count)(const RunHealthCounts&);
  std::string_view projected_table;
  std::uint64_t RunHealthCounts::*projected_count;
};

// The 26 projections of every run, then the 8 of a terminal run.
std::span<const RunProjection> run_projections();

// The run's freshness records in table order (34 for a terminal state, else 26).
std::vector<projections::ProjectionFreshnessRecord> build_run_projection_freshness(
    std::string_view run_id, std::string_view state, const RunHealthCounts& counts,
    std::string_view checked_at);

Status upsert_projection_freshness(sqlite::Connection& connection,
                                   const projections::ProjectionFreshnessRecord& record);
// The run id's stored records by projection name.
Result<std::vector<projections::ProjectionFreshnessRecord>> projection_freshness_for_run(
    sqlite::Connection& connection, std::string_view run_id);

// Recomputes and stores the health rows of the workspace ("__workspace__")
// and of every run. `checked_at` stamps every record of the refresh.
Status refresh_workspace_health(sqlite::Connection& connection, std::string_view checked_at);
// The same, stamped with the current time.
Status refresh_workspace_health(sqlite::Connection& connection);

}  // namespace quarn_optimizer_platform::workspace
