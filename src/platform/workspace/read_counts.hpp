#pragma once

// The small reads every workspace report is built from: row counts, grouped
// counts, the frontier size and the result manifest of a run. Callers pass
// only SQL texts and table names fixed in the program; every value is bound
// as a numbered parameter.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"

namespace quarn_optimizer_platform::workspace {

using json::Json;

// Count per key, keys in bytewise order.
using CountMap = std::map<std::string, std::uint64_t>;

// A stored count below 1 reads as 0: counts are never negative.
std::uint64_t clamp_count(std::int64_t value);

// Prepares `sql` and binds the texts as ?1, ?2, ...; the statement must take
// exactly that many parameters.
Result<sqlite::Statement> prepare_bound(sqlite::Connection& connection, std::string_view sql,
                                        std::initializer_list<std::string_view> parameters);

// The error of a single-row read whose statement gave no row.
OptimizerError no_rows_error();

// "SELECT COUNT(*) FROM {table} WHERE run_id = ?1". `table` must be a table
// name of the schema written in the program, never a value from outside.
Result<std::uint64_t> count_where(sqlite::Connection& connection, std::string_view table,
                                  std::string_view run_id);
// Column 0 of the single row of `sql`, the run id bound as ?1.
Result<std::uint64_t> count_run_query(sqlite::Connection& connection, std::string_view sql,
                                      std::string_view run_id);
// Column 0 of the single row of `sql`, which takes no parameters.
Result<std::uint64_t> scalar_count(sqlite::Connection& connection, std::string_view sql);
// Key (column 0, text) to count (column 1) of every row, the run id bound as ?1.
Result<CountMap> group_counts(sqlite::Connection& connection, std::string_view sql,
                              std::string_view run_id);
// Key (column 0, text) to count (column 1) of every row `statement` gives.
Result<CountMap> group_counts_of(sqlite::Statement& statement);
// As `group_counts` for a statement without parameters.
Result<CountMap> global_group_counts(sqlite::Connection& connection, std::string_view sql);

// Optimizer jobs of run ?1 by lease state ("terminal", "unleased",
// "lease_expired", "lease_active"), as key and count rows for `group_counts`.
// The terminal ones are counted on the status index; only the others are
// read for their lease.
inline constexpr std::string_view kOptimizerJobsByLeaseStateSql =
    "SELECT 'terminal', COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 AND status IN "
    "('completed', 'failed', 'cancelled', 'expired') HAVING COUNT(*) > 0 "
    "UNION ALL "
    "SELECT CASE WHEN lease_id IS NULL THEN 'unleased' WHEN lease_expires_at IS NOT NULL AND "
    "lease_expires_at <= datetime('now') THEN 'lease_expired' ELSE 'lease_active' END AS "
    "lease_state, COUNT(*) FROM optimizer_jobs INDEXED BY idx_optimizer_jobs_run_lease "
    "WHERE run_id = ?1 AND status NOT IN ('completed', 'failed', 'cancelled', 'expired') "
    "GROUP BY lease_state";

// Frontier cells still on the frontier; when there are none, the candidates
// with a train reward.
Result<std::uint64_t> frontier_size(sqlite::Connection& connection, std::string_view run_id);
Result<bool> has_manifest(sqlite::Connection& connection, std::string_view run_id);
// The run's result manifest, absent when none is stored.
Result<std::optional<Json>> run_manifest(sqlite::Connection& connection, std::string_view run_id);

// A count map as a JSON object of integers.
Json count_map_json(const CountMap& counts);

}  // namespace quarn_optimizer_platform::workspace
