/*
 * Inserts fixture rows by asking SQLite for a table's columns and completing the cells a test gave
 * with fillers. The column list and numbered placeholders are then built from the same vector that
 * is bound, so their order agrees. A workspace fixture opens a scratch store, switches off foreign
 * keys and adds run rows through this path. Failures stop the helper they occur in with a fatal
 * test failure.
 */
#pragma once

// Fixture rows for workspace tests written as plain SQL: the test names the
// columns it cares about and every other NOT NULL column without a default
// gets a filler (a unique text, or 0 for numbers), so a fixture stays short
// and keeps working when a table gains a column.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/sqlite.hpp"
#include "platform/workspace/store.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_test {

// A column value: text, integer, real or NULL.
using CellValue = std::variant<std::string, std::int64_t, double, std::nullptr_t>;

struct Cell {
  std::string column;
  CellValue value;

  Cell(std::string name, const char* text) : column(std::move(name)), value(std::string(text)) {}
  Cell(std::string name, std::string text) : column(std::move(name)), value(std::move(text)) {}
  // Without this overload a plain int would convert equally well to std::int64_t and to double,
  // and the call would be ambiguous.
  Cell(std::string name, int number) : column(std::move(name)), value(std::int64_t{number}) {}
  Cell(std::string name, std::int64_t number) : column(std::move(name)), value(number) {}
  Cell(std::string name, double number) : column(std::move(name)), value(number) {}
  Cell(std::string name, std::nullptr_t) : column(std::move(name)), value(nullptr) {}
};

// Returns void because gtest's fatal assertions need it. They leave only this function, so a
// caller goes on after a failed insert unless it checks for the failure itself.
inline void insert_row(quarn_optimizer_platform::sqlite::Connection& connection,
                       const std::string& table, const std::vector<Cell>& cells) {
  // One counter for the whole process, raised before each use: fill_1, fill_2 and so on, across
  // tables. Two filled rows thus do not collide in a column that must be unique.
  static std::uint64_t filler = 0;
  std::vector<Cell> all = cells;
  auto info = connection.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?1)");
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  ASSERT_TRUE(info->bind_text(1, table).ok());
  while (true) {
    auto has_row = info->step();
    ASSERT_TRUE(has_row.ok()) << has_row.error().to_string();
    if (!*has_row) break;
    const std::string name = *info->column_text(0);
    const std::string type = *info->column_text(1);
    const bool not_null = *info->column_int64(2) != 0;
    const bool has_default = !info->column_is_null(3);
    bool given = false;
    // An exact comparison, so a cell must spell its column as the schema does.
    for (const auto& cell : cells) given = given || cell.column == name;
    // Nullable columns stay NULL and columns with a default keep it. An INTEGER PRIMARY KEY
    // declared without NOT NULL is passed over too, and SQLite assigns its value.
    if (given || !not_null || has_default) continue;
    if (type == "TEXT") {
      all.emplace_back(name, "fill_" + std::to_string(++filler));
    } else {
      // Every declared type other than exactly TEXT gets 0, so a column that must be unique or
      // pass a stricter check needs a cell from the test.
      all.emplace_back(name, 0);
    }
  }
  std::string columns;
  std::string marks;
  for (std::size_t index = 0; index < all.size(); ++index) {
    if (index > 0) {
      columns += ", ";
      marks += ", ";
    }
    columns += all[index].column;
    // SQLite numbers parameters from 1: cells run_id and state give "run_id, state" and "?1, ?2".
    // Names cannot be bound, which is why table and columns are part of the SQL text while values
    // are not.
    marks += "?" + std::to_string(index + 1);
  }
  auto insert =
      connection.prepare("INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")");
  ASSERT_TRUE(insert.ok()) << table << ": " << insert.error().to_string();
  for (std::size_t index = 0; index < all.size(); ++index) {
    const int position = static_cast<int>(index + 1);
    const auto& value = all[index].value;
    if (const auto* text = std::get_if<std::string>(&value)) {
      ASSERT_TRUE(insert->bind_text(position, *text).ok());
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      ASSERT_TRUE(insert->bind_int64(position, *number).ok());
    } else if (const auto* real = std::get_if<double>(&value)) {
      ASSERT_TRUE(insert->bind_double(position, *real).ok());
    } else {
      // Only the null alternative of the variant is left at this point.
      ASSERT_TRUE(insert->bind_null(position).ok());
    }
  }
  const auto ran = insert->run();
  ASSERT_TRUE(ran.ok()) << table << ": " << ran.error().to_string();
}

// Fatal only for this helper; the statement is part of the message, so a failing fixture line can
// be found.
inline void exec_sql(quarn_optimizer_platform::sqlite::Connection& connection,
                     const std::string& sql) {
  const auto ran = connection.exec(sql);
  ASSERT_TRUE(ran.ok()) << sql << ": " << ran.error().to_string();
}

// A fresh workspace with foreign keys off: fixture rows name only what a test
// counts, not the parent rows a real writer would have written first.
class WorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = quarn_optimizer_platform::workspace::WorkspaceStore::open(
        dir_.file("workspace.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_.emplace(std::move(opened).value());
    // The setting belongs to this connection and is not stored in the database. SQLite ignores it
    // inside a transaction, so it has to come before a test begins one.
    exec_sql(db(), "PRAGMA foreign_keys = OFF");
  }

  quarn_optimizer_platform::workspace::WorkspaceStore& store() { return *store_; }
  quarn_optimizer_platform::sqlite::Connection& db() { return store_->connection(); }

  // The cells are taken by value because run_id and state are appended to them. A caller must not
  // pass those two in cells, or the insert would list the column twice.
  void add_run(const std::string& run_id, const std::string& state = "created",
               std::vector<Cell> cells = {}) {
    cells.emplace_back("run_id", run_id);
    cells.emplace_back("state", state);
    insert_row(db(), "optimization_runs", cells);
  }

  // Declared before store_, so the store closes before the directory is deleted.
  ScratchDir dir_{"workspace_fixture"};
  std::optional<quarn_optimizer_platform::workspace::WorkspaceStore> store_;
};

}  // namespace quarn_test
