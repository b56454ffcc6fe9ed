/*
 * Opens a scratch workspace holding one started run and turns query results into strings that
 * tests can compare directly. The row reader formats each column by its stored type, and the
 * single-value and count helpers build on it. Query failures are reported as non-fatal test
 * failures, so the helpers still return a value. A small builder supplies succeeded sensor frames
 * for tests that write them.
 */
#pragma once

// Shared by the workspace writer tests: a fresh workspace with one run row,
// and plain-text reads of what the writers stored.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/sensors.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_writers_test {

namespace sqlite = quarn_optimizer_platform::sqlite;
namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::Json;

// Every row of the query, each as its columns joined by " | " (NULL as
// "<null>"), leaving out the columns named in `skip`.
inline std::vector<std::string> rows(sqlite::Connection& connection, const std::string& sql,
                                     const std::vector<std::string>& skip = {}) {
  std::vector<std::string> out;
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.ok()) << sql << ": " << statement.error().to_string();
  // Returning here keeps a failed prepare from being stepped; the caller sees an empty list beside
  // the reported failure.
  if (!statement.ok()) return out;
  while (true) {
    auto has_row = statement->step();
    EXPECT_TRUE(has_row.ok()) << sql;
    // A step error ends the loop like the end of the rows does, so the rows read before it are
    // still returned.
    if (!has_row.ok() || !*has_row) break;
    std::string line;
    for (int i = 0; i < statement->column_count(); ++i) {
      bool skipped = false;
      // Names are compared with the column name of the result, so a column given an alias in the
      // query must be skipped by that alias.
      for (const auto& name : skip) skipped = skipped || statement->column_name(i) == name;
      if (skipped) continue;
      if (!line.empty()) line += " | ";
      // The stored type of each value decides the format, not the declared column type: a row of
      // NULL, 7 and abc becomes "<null> | 7 | abc".
      switch (statement->column_type(i)) {
        case sqlite::ColumnType::Null: line += "<null>"; break;
        case sqlite::ColumnType::Integer: line += std::to_string(*statement->column_int64(i)); break;
        case sqlite::ColumnType::Float:
          line += quarn_optimizer_platform::json::format_float(*statement->column_double(i));
          break;
        // Text lands here, and so does any other type not listed above, read through its text
        // form.
        default: line += *statement->column_text(i); break;
      }
    }
    out.push_back(line);
  }
  return out;
}

// Any count other than one becomes a marker such as "<0 rows>" or "<3 rows>", so a comparison
// fails with a telling value instead of reading a missing row.
inline std::string one(sqlite::Connection& connection, const std::string& sql) {
  const auto values = rows(connection, sql);
  return values.size() == 1 ? values.front() : "<" + std::to_string(values.size()) + " rows>";
}

// The count comes back as text, so three rows compare equal to "3". The table name is pasted into
// the SQL as it is.
inline std::string row_count(sqlite::Connection& connection, const std::string& table) {
  return one(connection, "SELECT COUNT(*) FROM " + table);
}

// A workspace in a scratch directory whose run "run-1" has its row.
class WorkspaceFixture : public ::testing::Test {
 protected:
  // The run row is written through the store's own call, so tests can add records that belong to
  // "run-1" straight away. A failed open is fatal and leaves before store_ would be dereferenced.
  void SetUp() override {
    auto opened = workspace::WorkspaceStore::open(dir_.file("workspace.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_.emplace(std::move(opened).value());
    ASSERT_OK(workspace::record_optimization_run_started(
        store(), "run-1", "created", Json::parse(R"({"run":{"run_id":"run-1"}})"), "off",
        "gepa:run-1", "out", "out/run-1", "out/run-1/result_manifest.json"));
  }

  workspace::WorkspaceStore& store() { return *store_; }
  sqlite::Connection& db() { return store_->connection(); }

  // Declared before store_, so the database is closed before its directory is removed.
  quarn_test::ScratchDir dir_;
  std::optional<workspace::WorkspaceStore> store_;
};

// Example and task ids are derived from the frame id: "f1" gives "example-f1" and "task-f1".
// Frames with different ids therefore count as different examples, even for the same candidate.
inline quarn_optimizer_platform::sensors::SensorFrame frame_for(const std::string& candidate_id,
                                                                const std::string& frame_id,
                                                                const std::string& stage,
                                                                double reward) {
  quarn_optimizer_platform::sensors::SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = frame_id;
  frame.candidate_id = candidate_id;
  frame.example_id = "example-" + frame_id;
  frame.task_id = "task-" + frame_id;
  frame.split = "train";
  frame.evaluation_stage = stage;
  frame.reward = reward;
  frame.status = "succeeded";
  frame.usage = Json::parse(R"({"total_tokens":5})");
  return frame;
}

}  // namespace quarn_writers_test
