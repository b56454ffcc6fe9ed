/*
 * Answers small counting and lookup queries over the workspace's SQLite tables. Each query goes
 * through `prepare_bound`, which refuses a wrong number of parameters before anything is bound.
 * Single counts then step once and read column 0, while grouped counts step to the end and collect
 * a map; both pass their numbers through `clamp_count`. A failed prepare, bind, step or column
 * read is handed back to the caller as the error, never as a count of 0.
 */
#include "platform/workspace/read_counts.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/base/json_reader.hpp"

namespace quarn_optimizer_platform::workspace {

std::uint64_t clamp_count(std::int64_t value) {
  // The sign is tested before the cast, since -1 cast straight to unsigned would read as
  // 18446744073709551615.
  return value < 1 ? 0 : static_cast<std::uint64_t>(value);
}

OptimizerError no_rows_error() {
  return OptimizerError::sqlite(SQLITE_DONE, "query returned no rows");
}

Result<sqlite::Statement> prepare_bound(sqlite::Connection& connection, std::string_view sql,
                                        std::initializer_list<std::string_view> parameters) {
  QUARN_TRY(auto statement, connection.prepare(sql));
  // SQLite gives the highest parameter number here, so a text that uses ?1 twice still needs one
  // value. Without the check a parameter left unbound would be NULL, `run_id = NULL` would match
  // nothing, and the caller would see a count of 0 instead of an error.
  const int expected = sqlite3_bind_parameter_count(statement.handle());
  if (expected != static_cast<int>(parameters.size())) {
    return OptimizerError::sqlite(
        SQLITE_RANGE, fmt::format("wrong number of parameters passed to query: got {}, needed {}",
                                  parameters.size(), expected));
  }
  // SQLite numbers parameters from 1, so the first text of the list becomes ?1.
  int index = 1;
  for (const auto parameter : parameters) {
    QUARN_CHECK(statement.bind_text(index, parameter));
    ++index;
  }
  return statement;
}

namespace {

Result<std::uint64_t> single_count(sqlite::Connection& connection, std::string_view sql,
                                   std::initializer_list<std::string_view> parameters) {
  QUARN_TRY(auto statement, prepare_bound(connection, sql, parameters));
  QUARN_TRY(const bool has_row, statement.step());
  // A plain COUNT(*) gives one row even over an empty table; this case is for texts that can give
  // none, such as one with GROUP BY or HAVING.
  if (!has_row) return no_rows_error();
  QUARN_TRY(const std::int64_t count, statement.column_int64(0));
  return clamp_count(count);
}

Result<CountMap> grouped(sqlite::Connection& connection, std::string_view sql,
                         std::initializer_list<std::string_view> parameters) {
  QUARN_TRY(auto statement, prepare_bound(connection, sql, parameters));
  return group_counts_of(statement);
}

}  // namespace

Result<CountMap> group_counts_of(sqlite::Statement& statement) {
  CountMap counts;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto key, statement.column_text(0));
    QUARN_TRY(const std::int64_t count, statement.column_int64(1));
    // Assignment, not addition: if two rows carry the same key, the later count replaces the
    // earlier one. The SQL must therefore give each key once, as GROUP BY on the key does.
    counts[std::move(key)] = clamp_count(count);
  }
  return counts;
}

Result<std::uint64_t> count_where(sqlite::Connection& connection, std::string_view table,
                                  std::string_view run_id) {
  return single_count(connection, fmt::format("SELECT COUNT(*) FROM {} WHERE run_id = ?1", table),
                      {run_id});
}

Result<std::uint64_t> count_run_query(sqlite::Connection& connection, std::string_view sql,
                                      std::string_view run_id) {
  return single_count(connection, sql, {run_id});
}

Result<std::uint64_t> scalar_count(sqlite::Connection& connection, std::string_view sql) {
  return single_count(connection, sql, {});
}

Result<CountMap> group_counts(sqlite::Connection& connection, std::string_view sql,
                              std::string_view run_id) {
  return grouped(connection, sql, {run_id});
}

Result<CountMap> global_group_counts(sqlite::Connection& connection, std::string_view sql) {
  return grouped(connection, sql, {});
}

Result<std::uint64_t> frontier_size(sqlite::Connection& connection, std::string_view run_id) {
  QUARN_TRY(const auto cells,
            count_run_query(connection,
                            "SELECT COUNT(*) FROM frontier_cells WHERE run_id = ?1 AND status != "
                            "'removed'",
                            run_id));
  // The candidates are counted only when no live cell exists: 3 live cells give 3 whatever the
  // candidates hold, while 0 cells and 5 candidates with a train reward give 5.
  if (cells > 0) return cells;
  return count_run_query(
      connection, "SELECT COUNT(*) FROM candidates WHERE run_id = ?1 AND train_reward IS NOT NULL",
      run_id);
}

Result<bool> has_manifest(sqlite::Connection& connection, std::string_view run_id) {
  QUARN_TRY(const auto count,
            count_run_query(connection, "SELECT COUNT(*) FROM manifests WHERE run_id = ?1", run_id));
  return count > 0;
}

Result<std::optional<Json>> run_manifest(sqlite::Connection& connection,
                                         std::string_view run_id) {
  QUARN_TRY(auto statement,
            prepare_bound(connection, "SELECT manifest_json FROM manifests WHERE run_id = ?1",
                          {run_id}));
  QUARN_TRY(const bool has_row, statement.step());
  // No row is a success with an empty optional; a stored text that does not parse is an error, so
  // the two cases stay distinct.
  if (!has_row) return std::optional<Json>();
  QUARN_TRY(const auto text, statement.column_text(0));
  QUARN_TRY(auto manifest, json_reader::parse_json(text));
  return std::optional<Json>(std::move(manifest));
}

Json count_map_json(const CountMap& counts) {
  Json object = Json::object();
  for (const auto& [key, count] : counts) object[key] = count;
  return object;
}

}  // namespace quarn_optimizer_platform::workspace
