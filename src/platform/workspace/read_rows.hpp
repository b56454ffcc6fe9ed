#pragma once

// Lists of records stored as JSON text, one per row: a list comes back whole
// or not at all.

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/workspace/read_counts.hpp"

namespace quarn_optimizer_platform::workspace {

// Column 0 of every row of `sql` (texts bound as ?1, ?2, ...), decoded by
// `decode` (text -> Result<T>) in row order.
template <class Decode>
auto decoded_rows(sqlite::Connection& connection, std::string_view sql,
                  std::initializer_list<std::string_view> parameters, Decode&& decode)
    -> Result<std::vector<typename decltype(decode(std::string_view()))::value_type>> {
  using Record = typename decltype(decode(std::string_view()))::value_type;
  QUARN_TRY(auto statement, prepare_bound(connection, sql, parameters));
  std::vector<Record> records;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(const auto text, statement.column_text(0));
    QUARN_TRY(auto record, decode(std::string_view(text)));
    records.push_back(std::move(record));
  }
  return records;
}

// The records of the run's rows, each decoded by `Record::from_json_text`.
template <class Record>
Result<std::vector<Record>> json_records(sqlite::Connection& connection, std::string_view run_id,
                                         std::string_view sql) {
  return decoded_rows(connection, sql, {run_id},
                      [](std::string_view text) { return Record::from_json_text(text); });
}

}  // namespace quarn_optimizer_platform::workspace
