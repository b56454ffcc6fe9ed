#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/sqlite.hpp"

// The workspace schema as text, shared by the opening, the migrations and the
// tests that compare an upgraded database with a fresh one.
namespace quarn_optimizer_platform::workspace::schema {

inline constexpr std::size_t kTableCount = 55;
inline constexpr std::size_t kIndexCount = 83;

// The connection's pragmas (foreign keys, WAL journaling): run outside any
// transaction, before the schema batch.
const std::string& schema_pragmas();

// The metadata table and its schema-version row, every other table, and the
// indexes over columns that every layout has had; one transaction's worth.
const std::string& schema_batch();

// Indexes over columns that the column migrations may have just added, then
// the indexes of the tables that a nullable-cost rebuild re-creates (dropping
// the old table dropped them).
const std::string& late_index_batch();

// A digest of everything an open's upgrade runs (the schema batch, the
// column migrations, the late indexes): a file marked with it needs none of
// them again. A change to any of them changes it, so the next open of an
// older file upgrades it.
const std::string& schema_marker();

// The schema version the file stores, or "unknown" when it cannot be read
// (no metadata table, no row, not a text).
std::string stored_schema_version(sqlite::Connection& connection);

// "CREATE TABLE <name> (...)" exactly as the schema batch declares the table,
// without IF NOT EXISTS; nothing for a name that is not a workspace table.
std::optional<std::string> create_table_statement(std::string_view table);

}  // namespace quarn_optimizer_platform::workspace::schema
