#pragma once

// Internal to the workspace writers: one description per upsert, turned into
// its SQL text once, and the typed values bound to it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_optimizer_platform::workspace::writers_sql {

// NULL, INTEGER, REAL or TEXT; a text is held, or only pointed at (a
// `borrowed` one) when the text outlives every use of the value.
using SqlValue =
    std::variant<std::monostate, std::int64_t, double, std::string, std::string_view>;

enum class Conflict : std::uint8_t {
  Update,     // refresh the non-key columns (bar the kept and the overridden ones)
  DoNothing,  // a stored row is never changed
};

struct UpsertSpec {
  std::string_view table = {};
  // The bound columns, in insert order; `updated_at` is not among them.
  std::vector<std::string_view> columns = {};
  std::vector<std::string_view> conflict_target = {};
  // Adds `updated_at` = datetime('now') to the insert and to the update.
  bool updated_at = true;
  Conflict conflict = Conflict::Update;
  // Columns whose conflict update is an expression of their own.
  std::vector<std::pair<std::string_view, std::string_view>> update_expressions = {};
  // Columns that keep their stored value on conflict.
  std::vector<std::string_view> kept = {};
  // Columns inserted with an SQL expression of their own (after the bound
  // columns); on conflict they follow the same rules as the bound ones.
  std::vector<std::pair<std::string_view, std::string_view>> computed = {};

  std::string sql() const { return sql(1); }
  // The same upsert with only `columns` (and updated_at) set on conflict:
  // the row's other columns keep what they hold.
  UpsertSpec setting_only(std::initializer_list<std::string_view> columns) const;
  // The same statement inserting `rows` rows at once: the values of row i
  // (from 0) are bound from parameter i * columns.size() + 1 on.
  std::string sql(std::size_t rows) const;
};

// Rows of several tables queued to be written later, table by table and
// many rows to a statement: a save writing the rows of hundreds of frames (a
// few rows in each of a dozen tables for every frame) costs SQLite far less
// that way than with one statement per row in frame order. The rows of each
// table are written in the order they were queued, so every table gets the
// rows (and rowids) that writing them one at a time would give it; the
// tables go in the order given (the others after them, in the order they
// were first queued), which must put a table after every table its rows
// reference.
class RowBatch {
 public:
  // `reserved_rows`: the rows of a table room is made for at its first row.
  explicit RowBatch(std::vector<std::string_view> table_order, std::size_t reserved_rows = 16)
      : table_order_(std::move(table_order)), reserved_rows_(reserved_rows) {}

  RowBatch(RowBatch&&) noexcept = default;
  RowBatch& operator=(RowBatch&&) noexcept = default;
  // A copy would point at the texts of the batch copied.
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;

  bool empty() const { return sequence_.empty(); }
  std::size_t size() const { return sequence_.size(); }
  // Queues a row of `spec` (its texts copied into the batch's text blocks:
  // the values given may go as soon as it returns); false, queuing nothing,
  // when the values are not one per column.
  bool add(const UpsertSpec& spec, std::span<const SqlValue> values);
  // From here on the rows of the tables named are queued in `to` instead,
  // which must outlive their queuing (none are when `to` is null).
  void divert(std::vector<std::string_view> tables, RowBatch* to) {
    diverted_tables_ = std::move(tables);
    diverted_to_ = to;
  }
  // Queues the rows of `other` after those queued here, in the order they
  // were queued there, as if each had been added here; empties `other`. The
  // values are not moved one by one: each table's runs of rows are taken
  // over whole.
  void append(RowBatch&& other);
  // Writes the queued rows and empties the batch. When a write fails, the
  // rows are written again, one at a time in the order they were queued,
  // and the first failure met that way is returned: the one writing them one
  // by one would have met. The caller's transaction then holds some of the
  // rows and is to be rolled back.
  Status flush(RowWriter& tx);

 private:
  struct Table {
    const UpsertSpec* spec = nullptr;
    std::size_t rank = 0;
    // The values row by row, in runs of rows (those queued here, and those
    // of each batch appended), the runs in the order their rows were queued.
    std::vector<std::vector<SqlValue>> runs;
    std::size_t rows = 0;
  };
  // The texts of the queued rows, copied into a few large blocks instead of
  // one allocation (and one free) each; the queued values point into them. A
  // block never moves, so the views stay good when the blocks are handed to
  // another batch (append).
  class Texts {
   public:
    std::string_view copy(std::string_view text);
    void take(Texts&& other);
    void clear();

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t block_size_ = 0;
  };
  // Where a queued row's values are: its table, the run and the row in it.
  struct Queued {
    std::uint32_t table = 0;
    std::uint32_t run = 0;
    std::uint32_t row = 0;
  };

  // The index of the spec's table, added when it has none yet.
  std::size_t table_of(const UpsertSpec& spec);
  Status write_tables(RowWriter& tx);
  Status write_one_by_one(RowWriter& tx);

  std::vector<std::string_view> table_order_;
  std::size_t reserved_rows_;
  std::vector<std::string_view> diverted_tables_;
  RowBatch* diverted_to_ = nullptr;
  std::vector<Table> tables_;
  Texts texts_;
  // Every queued row, in the order queued.
  std::vector<Queued> sequence_;
};

SqlValue text(std::string_view value);
SqlValue optional_text(const std::optional<std::string>& value);
// The same text as `text`, not copied: for values built in the very
// expression that upserts them (a braced list handed to `upsert`), whose
// texts outlive it.
SqlValue borrowed(std::string_view value);
SqlValue optional_borrowed(const std::optional<std::string>& value);
SqlValue integer(std::int64_t value);
// Unsigned counts are stored as signed 64-bit integers, saturating.
SqlValue count(std::uint64_t value);
SqlValue optional_count(const std::optional<std::uint64_t>& value);
SqlValue real(double value);
SqlValue optional_real(const std::optional<double>& value);
SqlValue flag(bool value);
// The canonical JSON text of the value.
SqlValue json_text(const Json& value);
SqlValue optional_json_text(const std::optional<Json>& value);

// Stand-ins for members whose canonical text is already at hand, so that a
// record holding them is written without serialising them again: the member
// is set to `value` while the record is written, then `text` (the canonical
// text of `value`) is replaced by the member's own text. `value` is a string
// no stored value holds (a random part fresh per process).
struct TextMarker {
  std::string value;
  std::string text;
};
inline constexpr std::size_t kTextMarkers = 4;
// `index` < kTextMarkers; each index is a distinct marker.
const TextMarker& text_marker(std::size_t index);
// The canonical text of the object `record` whose named members are written
// from the texts given (each the canonical text of that member's value)
// instead of being serialised again. At most kTextMarkers members.
std::string canonical_with_member_texts(
    Json record, std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// Binds the values in order and runs the statement of the spec (or queues
// the row in the writer's row batch).
Status upsert(RowWriter& tx, const UpsertSpec& spec, std::span<const SqlValue> values);

// The many rows of one table a save writes in a row, queued and written a
// few thousand at a time in statements of many rows (as they would be one by
// one, in the same order) rather than a statement each. `finish` writes the
// rest; the writer has no batch attached once it returns, or once this goes.
class RowsInBatches {
 public:
  RowsInBatches(RowWriter& tx, std::string_view table)
      : tx_(tx), batch_(std::vector<std::string_view>{table}, 256) {
    tx_.set_row_batch(&batch_);
  }
  ~RowsInBatches() { tx_.set_row_batch(nullptr); }
  RowsInBatches(const RowsInBatches&) = delete;
  RowsInBatches& operator=(const RowsInBatches&) = delete;

  Status upsert(const UpsertSpec& spec, std::span<const SqlValue> values) {
    QUARN_CHECK(writers_sql::upsert(tx_, spec, values));
    if (batch_.size() >= kRows) return batch_.flush(tx_);
    return {};
  }
  Status upsert(const UpsertSpec& spec, std::initializer_list<SqlValue> values) {
    return upsert(spec, std::span<const SqlValue>(values.begin(), values.size()));
  }
  Status finish() {
    Status written = batch_.flush(tx_);
    tx_.set_row_batch(nullptr);
    return written;
  }

 private:
  static constexpr std::size_t kRows = 4096;
  RowWriter& tx_;
  RowBatch batch_;
};
inline Status upsert(RowWriter& tx, const UpsertSpec& spec, const std::vector<SqlValue>& values) {
  return upsert(tx, spec, std::span<const SqlValue>(values));
}
// A braced list of values is upserted as it stands, without copying it.
inline Status upsert(RowWriter& tx, const UpsertSpec& spec,
                     std::initializer_list<SqlValue> values) {
  return upsert(tx, spec, std::span<const SqlValue>(values.begin(), values.size()));
}
// Same, outside a row writer: on the connection's kept statement. The spec
// lives for the whole process (a writer's static table): its text is
// remembered by address.
Status upsert_once(sqlite::Connection& connection, const UpsertSpec& spec,
                   std::span<const SqlValue> values);
inline Status upsert_once(sqlite::Connection& connection, const UpsertSpec& spec,
                          const std::vector<SqlValue>& values) {
  return upsert_once(connection, spec, std::span<const SqlValue>(values));
}
inline Status upsert_once(sqlite::Connection& connection, const UpsertSpec& spec,
                          std::initializer_list<SqlValue> values) {
  return upsert_once(connection, spec, std::span<const SqlValue>(values.begin(), values.size()));
}
Status bind_all(sqlite::Statement& statement, const std::vector<SqlValue>& values);

// Runs `body` inside "BEGIN DEFERRED" ... "COMMIT"; after the first failure
// (the commit's included) it rolls back, ignoring a failed rollback, and
// returns that first failure.
template <class Body>
Status in_transaction(sqlite::Connection& connection, Body&& body) {
  QUARN_TRY(auto transaction, sqlite::Transaction::begin(connection));
  Status status = body();
  if (!status.ok()) {
    (void)transaction.rollback();
    return status;
  }
  Status committed = transaction.commit();
  if (!committed.ok()) {
    (void)transaction.rollback();
    return committed;
  }
  return {};
}

}  // namespace quarn_optimizer_platform::workspace::writers_sql
