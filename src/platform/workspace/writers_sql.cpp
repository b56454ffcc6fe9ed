#include "platform/workspace/writers_sql.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/base/digest.hpp"
#include "platform/cache.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

OptimizerError detached_failure() {
  return OptimizerError::invariant("a detached row writer has no database to run statements on");
}

}  // namespace

Result<sqlite::Statement*> RowWriter::statement(const std::string& sql) {
  if (detached()) return detached_failure();
  QUARN_CHECK(write_row_batch());
  auto found = statements_->find(sql);
  if (found == statements_->end()) {
    QUARN_TRY(auto prepared, connection_->prepare(sql));
    found =
        statements_->emplace(sql, std::make_unique<sqlite::Statement>(std::move(prepared))).first;
  }
  return found->second.get();
}

Result<sqlite::Statement*> RowWriter::statement_for(const void* key,
                                                    const std::function<std::string()>& sql) {
  if (detached()) return detached_failure();
  QUARN_CHECK(write_row_batch());
  const auto found = keyed_.find(key);
  if (found != keyed_.end()) return found->second;
  QUARN_TRY(sqlite::Statement * prepared, statement(sql()));
  keyed_.emplace(key, prepared);
  return prepared;
}

Status RowWriter::write_row_batch() {
  if (row_batch_ == nullptr || row_batch_->empty()) return {};
  return row_batch_->flush(*this);
}

}  // namespace quarn_optimizer_platform::workspace

namespace quarn_optimizer_platform::workspace::writers_sql {
namespace {

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The text a text value holds or points at.
std::string_view text_of(const SqlValue& value) {
  if (const auto* view = std::get_if<std::string_view>(&value)) return *view;
  return std::get<std::string>(value);
}

}  // namespace

std::string UpsertSpec::sql(std::size_t rows) const {
  std::string out = "INSERT INTO " + std::string(table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += columns[i];
  }
  for (const auto& entry : computed) out += ", " + std::string(entry.first);
  if (updated_at) out += ", updated_at";
  out += ") VALUES ";
  for (std::size_t row = 0; row < rows; ++row) {
    out += row > 0 ? ", (" : "(";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ", ";
      out += "?" + std::to_string(row * columns.size() + i + 1);
    }
    for (const auto& entry : computed) out += ", " + std::string(entry.second);
    if (updated_at) out += ", datetime('now')";
    out += ")";
  }
  out += " ON CONFLICT(";
  for (std::size_t i = 0; i < conflict_target.size(); ++i) {
    if (i > 0) out += ", ";
    out += conflict_target[i];
  }
  out += ") DO ";
  if (conflict == Conflict::DoNothing) return out + "NOTHING";
  out += "UPDATE SET ";
  bool first = true;
  const auto assign = [&](std::string_view column, std::string_view expression) {
    if (!first) out += ", ";
    first = false;
    out += std::string(column) + " = " + std::string(expression);
  };
  std::vector<std::string_view> all_columns = columns;
  for (const auto& entry : computed) all_columns.push_back(entry.first);
  for (const auto column : all_columns) {
    if (contains(conflict_target, column) || contains(kept, column)) continue;
    const auto custom = std::find_if(update_expressions.begin(), update_expressions.end(),
                                     [&](const auto& entry) { return entry.first == column; });
    if (custom != update_expressions.end()) {
      assign(column, custom->second);
    } else {
      assign(column, "excluded." + std::string(column));
    }
  }
  if (updated_at) assign("updated_at", "datetime('now')");
  return out;
}

UpsertSpec UpsertSpec::setting_only(std::initializer_list<std::string_view> columns) const {
  UpsertSpec out = *this;
  const std::vector<std::string_view> set(columns);
  for (const auto column : this->columns) {
    if (!contains(set, column) && !contains(conflict_target, column) && !contains(kept, column)) {
      out.kept.push_back(column);
    }
  }
  return out;
}

SqlValue text(std::string_view value) { return std::string(value); }

SqlValue optional_text(const std::optional<std::string>& value) {
  if (!value) return std::monostate{};
  return *value;
}

SqlValue borrowed(std::string_view value) { return value; }

SqlValue optional_borrowed(const std::optional<std::string>& value) {
  if (!value) return std::monostate{};
  return std::string_view(*value);
}

SqlValue integer(std::int64_t value) { return value; }

SqlValue count(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

SqlValue optional_count(const std::optional<std::uint64_t>& value) {
  if (!value) return std::monostate{};
  return count(*value);
}

SqlValue real(double value) { return value; }

SqlValue optional_real(const std::optional<double>& value) {
  if (!value) return std::monostate{};
  return *value;
}

SqlValue flag(bool value) { return std::int64_t{value ? 1 : 0}; }

SqlValue json_text(const Json& value) { return cache::stable_json(value); }

SqlValue optional_json_text(const std::optional<Json>& value) {
  if (!value) return std::monostate{};
  return cache::stable_json(*value);
}

const TextMarker& text_marker(std::size_t index) {
  static const std::array<TextMarker, kTextMarkers> markers = [] {
    std::array<TextMarker, kTextMarkers> made;
    const auto nonce = digest::random_bytes(16);
    const std::string part = digest::to_hex(nonce.data(), nonce.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i].value = fmt::format("\x01quarn-member-{}-{}", i, part);
      made[i].text = cache::stable_json(Json(made[i].value));
    }
    return made;
  }();
  return markers.at(index);
}

namespace {

// Puts `member_text` in the one place of marker `index`'s text; false when
// that text is missing or found twice.
bool put_member_text(std::string& text, std::size_t index, std::string_view member_text) {
  const std::string& marker = text_marker(index).text;
  const auto at = text.find(marker);
  if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos) return false;
  text.replace(at, marker.size(), member_text);
  return true;
}

}  // namespace

std::string canonical_with_member_texts(
    Json record, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  for (const auto& member : members) {
    // A member the record leaves out has no text of its own in it.
    if (!record.is_object() || !record.contains(member.first)) return cache::stable_json(record);
  }
  std::vector<std::pair<std::string, Json>> kept;
  kept.reserve(members.size());
  std::size_t index = 0;
  for (const auto& [name, member_text] : members) {
    Json& slot = record[std::string(name)];
    kept.emplace_back(std::string(name), std::move(slot));
    slot = text_marker(index++).value;
  }
  std::string text = cache::stable_json(record);
  index = 0;
  for (const auto& [name, member_text] : members) {
    if (!put_member_text(text, index++, member_text)) {
      // A stored value spelling a marker: write the record whole.
      for (auto& [kept_name, value] : kept) record[kept_name] = std::move(value);
      return cache::stable_json(record);
    }
  }
  return text;
}

namespace {

// Texts are copied by SQLite unless `unowned`, which the caller may ask for
// when its values outlive the statement's run.
Status bind_value(sqlite::Statement& statement, int index, const SqlValue& value, bool unowned) {
  if (std::holds_alternative<std::monostate>(value)) return statement.bind_null(index);
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return statement.bind_int64(index, *number);
  }
  if (const auto* real_number = std::get_if<double>(&value)) {
    return statement.bind_double(index, *real_number);
  }
  const std::string_view text = text_of(value);
  return unowned ? statement.bind_text_unowned(index, text) : statement.bind_text(index, text);
}

Status bind_values(sqlite::Statement& statement, std::span<const SqlValue> values,
                   bool unowned) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    QUARN_CHECK(bind_value(statement, static_cast<int>(i + 1), values[i], unowned));
  }
  return {};
}

// bind_all for values that outlive the statement's run: their texts are
// bound without a copy.
Status bind_all_unowned(sqlite::Statement& statement, std::span<const SqlValue> values) {
  return bind_values(statement, values, true);
}

}  // namespace

Status bind_all(sqlite::Statement& statement, const std::vector<SqlValue>& values) {
  return bind_values(statement, values, false);
}

namespace {

// Rows per statement of a row batch's writes, then fewer for the rest. A
// statement of many rows is long to compile (a few hundred thousand
// instructions at 16 rows), and more rows to a statement save little more.
constexpr std::size_t kBatchRows = 16;
constexpr std::size_t kBatchRowsRest = 4;

// The key and text of the statement writing `rows` rows of `spec` at once
// (one row: the key `upsert` prepares the spec's statement by). The texts are
// built once per thread.
const void* batch_statement_key(const UpsertSpec& spec, std::size_t rows) {
  if (rows == 1) return &spec;
  thread_local std::map<std::pair<const UpsertSpec*, std::size_t>, std::string> texts;
  auto found = texts.find({&spec, rows});
  if (found == texts.end()) found = texts.emplace(std::pair{&spec, rows}, spec.sql(rows)).first;
  return &found->second;
}

// Writes the rows (each the first of its `spec.columns.size()` values) with
// one statement; their values outlive its run.
Status run_rows(RowWriter& tx, const UpsertSpec& spec, std::span<const SqlValue* const> rows) {
  const std::size_t count = rows.size();
  const void* key = batch_statement_key(spec, count);
  QUARN_TRY(sqlite::Statement * statement, tx.statement_for(key, [&spec, count, key] {
    return count == 1 ? spec.sql() : *static_cast<const std::string*>(key);
  }));
  sqlite::ResetOnExit reset(*statement);
  const std::size_t width = spec.columns.size();
  int index = 1;
  for (const SqlValue* row : rows) {
    for (std::size_t column = 0; column < width; ++column) {
      QUARN_CHECK(bind_value(*statement, index++, row[column], true));
    }
  }
  return statement->run();
}

}  // namespace

namespace {

// Text blocks of a row batch: the first small (a frame built ahead has its own
// batch, of a few kilobytes of texts), each next one twice the last up to the
// largest; a text longer than a quarter of that has a block of its own.
constexpr std::size_t kFirstTextBlock = 4096;
constexpr std::size_t kLargestTextBlock = 256 * 1024;
constexpr std::size_t kOwnTextBlockFrom = kLargestTextBlock / 4;

}  // namespace

std::string_view RowBatch::Texts::copy(std::string_view text) {
  // An empty text points at nothing; it is bound as an empty text all the same.
  if (text.empty()) return {};
  if (text.size() >= kOwnTextBlockFrom) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(blocks_.back().get(), text.data(), text.size());
    return {blocks_.back().get(), text.size()};
  }
  if (text.size() > left_) {
    block_size_ = block_size_ == 0 ? kFirstTextBlock : std::min(block_size_ * 2, kLargestTextBlock);
    while (block_size_ < text.size()) block_size_ *= 2;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    next_ = blocks_.back().get();
    left_ = block_size_;
  }
  std::memcpy(next_, text.data(), text.size());
  const std::string_view copied(next_, text.size());
  next_ += text.size();
  left_ -= text.size();
  return copied;
}

void RowBatch::Texts::take(Texts&& other) {
  // This batch's own block stays the one copied into next.
  for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
  other.blocks_.clear();
  other.next_ = nullptr;
  other.left_ = 0;
}

void RowBatch::Texts::clear() {
  blocks_.clear();
  next_ = nullptr;
  left_ = 0;
  block_size_ = 0;
}

std::size_t RowBatch::table_of(const UpsertSpec& spec) {
  std::size_t index = 0;
  while (index < tables_.size() && tables_[index].spec != &spec) ++index;
  if (index == tables_.size()) {
    Table table;
    table.spec = &spec;
    const auto named = std::find(table_order_.begin(), table_order_.end(), spec.table);
    table.rank = named != table_order_.end()
                     ? static_cast<std::size_t>(named - table_order_.begin())
                     : table_order_.size() + index;
    tables_.push_back(std::move(table));
  }
  return index;
}

bool RowBatch::add(const UpsertSpec& spec, std::span<const SqlValue> values) {
  if (diverted_to_ != nullptr && contains(diverted_tables_, spec.table)) {
    return diverted_to_->add(spec, values);
  }
  if (values.size() != spec.columns.size() || spec.columns.empty()) return false;
  const std::size_t index = table_of(spec);
  Table& table = tables_[index];
  if (table.runs.empty()) {
    table.runs.emplace_back();
    table.runs.back().reserve(values.size() * reserved_rows_);
  }
  std::vector<SqlValue>& run = table.runs.back();
  const std::size_t row = run.size() / values.size();
  for (const auto& value : values) {
    if (std::holds_alternative<std::string>(value) ||
        std::holds_alternative<std::string_view>(value)) {
      run.emplace_back(texts_.copy(text_of(value)));
    } else {
      run.push_back(value);
    }
  }
  sequence_.push_back({static_cast<std::uint32_t>(index),
                       static_cast<std::uint32_t>(table.runs.size() - 1),
                       static_cast<std::uint32_t>(row)});
  ++table.rows;
  return true;
}

void RowBatch::append(RowBatch&& other) {
  // Each table of `other` (in the order its rows were first queued there,
  // which is the order they would have been added here) brings its runs
  // after those of the same table here: where its rows' runs land.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moved(other.tables_.size());
  for (std::size_t index = 0; index < other.tables_.size(); ++index) {
    Table& from = other.tables_[index];
    const std::size_t at = table_of(*from.spec);
    Table& table = tables_[at];
    moved[index] = {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(table.runs.size())};
    for (auto& run : from.runs) table.runs.push_back(std::move(run));
    table.rows += from.rows;
  }
  for (const auto& queued : other.sequence_) {
    const auto [table, first_run] = moved[queued.table];
    sequence_.push_back({table, first_run + queued.run, queued.row});
  }
  texts_.take(std::move(other.texts_));
  other.tables_.clear();
  other.sequence_.clear();
}

Status RowBatch::write_tables(RowWriter& tx) {
  std::vector<const Table*> ordered;
  ordered.reserve(tables_.size());
  for (const auto& table : tables_) ordered.push_back(&table);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Table* a, const Table* b) { return a->rank < b->rank; });
  std::vector<const SqlValue*> rows;
  for (const Table* table : ordered) {
    const std::size_t width = table->spec->columns.size();
    rows.clear();
    rows.reserve(table->rows);
    for (const auto& run : table->runs) {
      for (std::size_t at = 0; at < run.size(); at += width) rows.push_back(run.data() + at);
    }
    std::size_t row = 0;
    while (row < rows.size()) {
      const std::size_t left = rows.size() - row;
      const std::size_t count = left >= kBatchRows       ? kBatchRows
                                : left >= kBatchRowsRest ? kBatchRowsRest
                                                         : 1;
      QUARN_CHECK(run_rows(tx, *table->spec, std::span<const SqlValue* const>(&rows[row], count)));
      row += count;
    }
  }
  return {};
}

Status RowBatch::write_one_by_one(RowWriter& tx) {
  for (const auto& queued : sequence_) {
    const Table& table = tables_[queued.table];
    const SqlValue* row =
        table.runs[queued.run].data() + queued.row * table.spec->columns.size();
    QUARN_CHECK(run_rows(tx, *table.spec, std::span<const SqlValue* const>(&row, 1)));
  }
  return {};
}

Status RowBatch::flush(RowWriter& tx) {
  if (sequence_.empty()) return {};
  // The writes below go to the connection, not back into the batch.
  RowBatch* const attached = tx.row_batch();
  tx.set_row_batch(nullptr);
  const auto finish = [&](Status status) {
    tables_.clear();
    sequence_.clear();
    texts_.clear();
    tx.set_row_batch(attached);
    return status;
  };
  // No savepoint: under one, SQLite copies every page the rows touch into
  // its sub-journal, which cost the saves more than the rows' own writes (a
  // statement of many rows still journals its pages, to undo itself alone,
  // but that journal stays in memory: see sqlite.cpp). A failure leaves the
  // rows written before it in the caller's transaction, which rolls back. To
  // return the failure writing the rows one by one meets, they are written
  // again in the order queued over what the batch wrote: a row written again
  // takes the values it already has, so the rows before that failure still
  // succeed and it is met where it was.
  Status written = write_tables(tx);
  if (written.ok()) return finish(std::move(written));
  Status again = write_one_by_one(tx);
  return finish(again.ok() ? std::move(written) : std::move(again));
}

Status upsert(RowWriter& tx, const UpsertSpec& spec, std::span<const SqlValue> values) {
  // A row the batch does not take is written at once, after the batch's rows.
  if (RowBatch* batch = tx.row_batch(); batch != nullptr && batch->add(spec, values)) {
    return {};
  }
  QUARN_TRY(sqlite::Statement * statement,
            tx.statement_for(&spec, [&spec] { return spec.sql(); }));
  // Reset, and its bindings cleared, before `values` go.
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(bind_all_unowned(*statement, values));
  return statement->run();
}

Status upsert_once(sqlite::Connection& connection, const UpsertSpec& spec,
                   std::span<const SqlValue> values) {
  // The specs are fixed tables of the writers: each one's text is built once
  // per thread, and the connection keeps the prepared statement.
  thread_local std::unordered_map<const UpsertSpec*, std::string> texts;
  auto found = texts.find(&spec);
  if (found == texts.end()) found = texts.emplace(&spec, spec.sql()).first;
  // The statement is finalised before `values` go.
  QUARN_TRY(auto statement, connection.prepare(found->second));
  QUARN_CHECK(bind_all_unowned(statement, values));
  return statement.run();
}

}  // namespace quarn_optimizer_platform::workspace::writers_sql
