// Checkpoints: stored whole, read back newest first, and the superseded one
// of a kind shrunk to its summary.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/base/digest.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/parallel.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

using namespace writers_sql;

const UpsertSpec& checkpoint_spec() {
  static const UpsertSpec spec{
      "checkpoints",
      {"run_id", "checkpoint_id", "sequence_number", "checkpoint_kind", "status", "run_state",
       "reason", "generation", "candidate_id", "evaluation_stage", "best_candidate_id",
       "candidate_count", "frontier_count", "rollout_count", "cost_usd", "usage_json",
       "snapshot_json", "metadata_json", "checkpoint_json", "created_at"},
      {"run_id", "checkpoint_id"}};
  return spec;
}

// The record's canonical text, written from its fields with the snapshot's
// text put in its place: the snapshot is written once, and the record is
// not copied into a tree of its own.
std::string record_text(const checkpoints::CheckpointRecord& record,
                        std::string_view snapshot_text) {
  return quarn_optimizer_platform::record::record_text(record, {{"snapshot", snapshot_text}});
}

// Writes one checkpoint row (no transaction of its own); returns the byte
// length of its snapshot text, `snapshot_text` when given (the compact text
// of the snapshot the record stands for).
Result<std::uint64_t> write_checkpoint_row(sqlite::Connection& connection, std::string_view run_id,
                                           const checkpoints::CheckpointRecord& record,
                                           const std::string* snapshot_text = nullptr) {
  if (!std::isfinite(record.cost_usd)) {
    // NaN already ends here through the column's NOT NULL; an infinite cost
    // would be stored, written as null in the record text, and then fail
    // every read, so the run could never resume from it.
    return OptimizerError::sqlite(SQLITE_CONSTRAINT_NOTNULL,
                                  "NOT NULL constraint failed: checkpoints.cost_usd");
  }
  static const Json kNoMetadata = Json::object();
  const Json& metadata = record.metadata.is_object() ? record.metadata : kNoMetadata;
  // The texts are bound where they are: the snapshot's, when given, is not
  // copied.
  std::string written_snapshot;
  if (snapshot_text == nullptr) written_snapshot = cache::stable_json(record.snapshot);
  const std::string_view snapshot =
      snapshot_text != nullptr ? std::string_view(*snapshot_text) : written_snapshot;
  const std::string checkpoint_text = record_text(record, snapshot);
  QUARN_CHECK(upsert_once(
      connection, checkpoint_spec(),
      {borrowed(run_id), borrowed(record.checkpoint_id), count(record.sequence_number),
       borrowed(record.checkpoint_kind), borrowed(record.status), borrowed(record.run_state),
       optional_borrowed(record.reason), optional_count(record.generation),
       optional_borrowed(record.candidate_id), optional_borrowed(record.evaluation_stage),
       optional_borrowed(record.best_candidate_id), count(record.candidate_count),
       count(record.frontier_count), count(record.rollout_count), real(record.cost_usd),
       json_text(record.usage), borrowed(snapshot), json_text(metadata),
       borrowed(checkpoint_text), borrowed(record.created_at)}));
  return static_cast<std::uint64_t>(snapshot.size());
}

// Shrinks a stored checkpoint row to the summary `summary` stands for: the
// row the upsert of write_checkpoint_row leaves, when every column but the
// snapshot, the metadata and the record text already holds the summary's
// value (the row was written from the record the summary was made from).
// Only those three columns and the update time are written, so the indexes,
// whose keys stay, are not touched. False when there is no such row.
Result<bool> write_compacted_summary(sqlite::Connection& connection, std::string_view run_id,
                                     const checkpoints::CheckpointRecord& summary) {
  static const Json kNoMetadata = Json::object();
  const Json& metadata = summary.metadata.is_object() ? summary.metadata : kNoMetadata;
  const std::string snapshot = cache::stable_json(summary.snapshot);
  const std::string checkpoint_text = record_text(summary, snapshot);
  const std::string metadata_text = cache::stable_json(metadata);
  QUARN_TRY(auto statement,
            connection.prepare("UPDATE checkpoints SET snapshot_json = ?3, metadata_json = ?4, "
                               "checkpoint_json = ?5, updated_at = datetime('now') "
                               "WHERE run_id = ?1 AND checkpoint_id = ?2"));
  QUARN_CHECK(statement.bind_text_unowned(1, run_id));
  QUARN_CHECK(statement.bind_text_unowned(2, summary.checkpoint_id));
  QUARN_CHECK(statement.bind_text_unowned(3, snapshot));
  QUARN_CHECK(statement.bind_text_unowned(4, metadata_text));
  QUARN_CHECK(statement.bind_text_unowned(5, checkpoint_text));
  QUARN_CHECK(statement.run());
  return connection.changes() == 1;
}

// Checkpoints are what a resumed run starts from: their commit syncs the log
// even though the connection otherwise commits without a sync. The rollout
// rows deferred to the checkpoint go in first, so both are stored or
// neither. The write lock is taken at the start, so what the body reads is
// what it writes over: no other connection commits in between.
template <class Body>
Status durable_transaction(WorkspaceStore& store, Body&& body) {
  sqlite::Connection& connection = store.connection();
  // Inside a durable group the group's commit is the synced one, and this
  // transaction is a savepoint of it.
  const bool grouped = connection.in_enclosing_transaction();
  // A durable group (the one holder of a held checkpoint) keeps the deferred
  // rows for its commit, all written at once.
  const bool kept_for_group = grouped && store.held_checkpoint() != nullptr;
  if (!grouped) QUARN_CHECK(connection.run_kept("PRAGMA synchronous = FULL"));
  Status status = [&]() -> Status {
    QUARN_TRY(auto transaction,
              sqlite::Transaction::begin(connection, sqlite::TransactionKind::Immediate));
    Status written = [&]() -> Status {
      if (!kept_for_group) QUARN_CHECK(write_deferred_rollout_evaluations(store));
      return body();
    }();
    if (written.ok()) written = transaction.commit();
    if (!written.ok()) (void)transaction.rollback();
    return written;
  }();
  Status restored = grouped ? Status() : connection.run_kept("PRAGMA synchronous = NORMAL");
  if (!status.ok()) return status;
  if (!kept_for_group) forget_deferred_rollout_evaluations(store);
  return restored;
}

// What the store remembered of writes rolled back does not stand: the next
// checkpoint reads back what is stored instead.
void forget_rolled_back_writes(WorkspaceStore& store) {
  store.checkpoint_memo().reset();
  store.held_checkpoint().reset();
  store.registry_memo().reset();
  store.kept_job_payload().reset();
}

}  // namespace

// The newest checkpoint of a durable group, held back until the group
// commits. Each cursor checkpoint of a group supersedes the one before it in
// the same transaction, where no other connection sees either: the next one
// shrinks its row to the summary, replaces its map and drops most of the
// texts it gave (the tail segment of every array that grew, a page now and
// then). So a held checkpoint goes in as its summary once superseded, and
// only the newest one is written whole, with the texts it still uses and its
// map, when the group commits or before anything else on the connection
// reads or writes it (the summaries the limit projection reads take it from
// here). Rows go in as they would have one by one: each table gets them in
// the order they would have come, after every row stored before them.
struct HeldCheckpoint {
  std::string run_id;
  // The checkpoint held back, its row with its map; empty while none is.
  std::string checkpoint_id;
  std::optional<checkpoints::CheckpointRecord> record;
  std::string snapshot_text;
  std::string map_text;
  // The texts given since the last write, in the order given; one dropped
  // since has an empty id.
  std::vector<CheckpointSegment> texts;
  // Where each text still held is in `texts`.
  std::unordered_map<std::string, std::size_t> held;

  bool holds() const { return !checkpoint_id.empty(); }
  void clear() {
    checkpoint_id.clear();
    record.reset();
    snapshot_text.clear();
    map_text.clear();
    texts.clear();
    held.clear();
  }
};

namespace {

Status insert_segment_texts(sqlite::Connection& connection, std::string_view run_id,
                            const std::vector<CheckpointSegment>& texts) {
  // The texts are bound where they are: they outlive the statement, whose
  // bindings are cleared as it is given back.
  QUARN_TRY(auto insert,
            connection.prepare("INSERT INTO checkpoint_segments (run_id, segment_id, "
                               "segment_json, created_at) VALUES (?1, ?2, ?3, datetime('now')) "
                               "ON CONFLICT (run_id, segment_id) DO NOTHING"));
  QUARN_CHECK(insert.bind_text_unowned(1, run_id));
  for (const auto& segment : texts) {
    if (segment.segment_id.empty()) continue;  // dropped while held
    QUARN_CHECK(insert.bind_text_unowned(2, segment.segment_id));
    QUARN_CHECK(insert.bind_text_unowned(3, segment.text));
    QUARN_CHECK(insert.run());
    QUARN_CHECK(insert.reset());
  }
  return {};
}

Status write_segment_map(sqlite::Connection& connection, std::string_view run_id,
                         std::string_view checkpoint_id, std::string_view map_text) {
  QUARN_TRY(auto map, connection.prepare(
                          "INSERT INTO checkpoint_segment_maps (run_id, checkpoint_id, "
                          "segments_json) VALUES (?1, ?2, ?3) ON CONFLICT (run_id, checkpoint_id) "
                          "DO UPDATE SET segments_json = excluded.segments_json"));
  QUARN_CHECK(map.bind_text_unowned(1, run_id));
  QUARN_CHECK(map.bind_text_unowned(2, checkpoint_id));
  QUARN_CHECK(map.bind_text_unowned(3, map_text));
  return map.run();
}

// Writing what is held is idempotent: a write cut short is made again whole.
Status write_held_checkpoint(sqlite::Connection& connection, const HeldCheckpoint& held) {
  if (!held.holds()) return {};
  if (held.record) {
    QUARN_CHECK(write_checkpoint_row(connection, held.run_id, *held.record, &held.snapshot_text));
  }
  QUARN_CHECK(insert_segment_texts(connection, held.run_id, held.texts));
  return write_segment_map(connection, held.run_id, held.checkpoint_id, held.map_text);
}

// Writes what an open group holds back, so that what follows reads and
// writes the segments as stored.
Status write_held(WorkspaceStore& store) {
  const auto& held = store.held_checkpoint();
  if (!held || !held->holds()) return {};
  QUARN_CHECK(write_held_checkpoint(store.connection(), *held));
  held->clear();
  return {};
}

}  // namespace

Result<DurableGroup> DurableGroup::begin(WorkspaceStore& store) {
  sqlite::Connection& connection = store.connection();
  if (connection.in_transaction()) {
    return OptimizerError::invariant("a durable group cannot begin inside another transaction");
  }
  // Set before the transaction: the commit that ends it is the synced one.
  QUARN_CHECK(connection.run_kept("PRAGMA synchronous = FULL"));
  auto transaction =
      sqlite::Transaction::begin_enclosing(connection, sqlite::TransactionKind::Immediate);
  if (!transaction.ok()) {
    (void)connection.run_kept("PRAGMA synchronous = NORMAL");
    return std::move(transaction).error();
  }
  store.held_checkpoint() = std::make_shared<HeldCheckpoint>();
  return DurableGroup(store, std::move(transaction).value());
}

DurableGroup::DurableGroup(DurableGroup&& other) noexcept
    : store_(other.store_), transaction_(std::move(other.transaction_)) {
  other.store_ = nullptr;
}

DurableGroup::~DurableGroup() {
  if (store_ == nullptr) return;
  if (transaction_.is_active()) {
    (void)transaction_.rollback();
    forget();
    // Consumed again from its start, the group's rollouts defer their rows again.
    forget_deferred_rollout_evaluations(*store_);
  }
  store_->held_checkpoint().reset();
  (void)store_->connection().run_kept("PRAGMA synchronous = NORMAL");
}

Status DurableGroup::commit() {
  if (store_ == nullptr) return OptimizerError::invariant("the durable group has ended");
  Status committed = write_deferred_rollout_evaluations(*store_);
  if (committed.ok()) committed = write_held(*store_);
  if (committed.ok()) committed = transaction_.commit();
  if (!committed.ok()) {
    (void)transaction_.rollback();
    forget();
  }
  // Written or rolled back, the group's deferred rows are done with. A batch
  // defers some two rows a rollout, each with its texts: they are freed off
  // this thread, which goes on to the next batch meanwhile.
  if (auto& deferred = store_->deferred_evaluations()) {
    parallel::free_in_background(std::move(deferred));
  }
  store_->held_checkpoint().reset();
  Status restored = store_->connection().run_kept("PRAGMA synchronous = NORMAL");
  store_ = nullptr;
  if (!committed.ok()) return committed;
  return restored;
}

Status write_in_one_commit(WorkspaceStore& store, const std::function<Status()>& body) {
  sqlite::Connection& connection = store.connection();
  if (connection.in_transaction()) {
    return OptimizerError::invariant("writes made one commit cannot begin inside a transaction");
  }
  QUARN_TRY(auto transaction,
            sqlite::Transaction::begin_enclosing(connection, sqlite::TransactionKind::Immediate));
  Status written = body();
  if (written.ok()) written = transaction.commit();
  if (!written.ok()) {
    (void)transaction.rollback();
    forget_rolled_back_writes(store);
  }
  return written;
}

void DurableGroup::forget() { forget_rolled_back_writes(*store_); }

// The newest checkpoint of a kind as this connection wrote it: the record with
// its snapshot reduced to the members that compaction reads, and the byte
// length of the full snapshot text.
struct CheckpointMemo {
  std::string run_id;
  checkpoints::CheckpointRecord record;
  std::uint64_t snapshot_bytes = 0;
  // The segments its snapshot uses, when it has any, with the number of
  // uses of each by its segment map.
  std::unordered_map<std::string, std::uint32_t> segment_uses;
  // The database's data_version as read in the transaction that wrote it,
  // when that row was then the one newest row of its kind for certain: while
  // no other connection commits, the version stays and the row is still the
  // newest (this connection's own checkpoint writes all keep or drop the
  // memo), so it needs no read-back to be confirmed.
  std::optional<std::int64_t> data_version;
};

namespace {

Json memo_snapshot(const Json& snapshot) {
  if (!snapshot.is_object()) return snapshot.is_structured() ? Json(nullptr) : snapshot;
  Json kept = Json::object();
  for (const char* key : {"schema", "schema_version", "compacted"}) {
    if (const auto found = snapshot.find(key); found != snapshot.end()) kept[key] = *found;
  }
  return kept;
}

// The newest checkpoint of a kind: one text column of it, its sequence
// number and its creation time.
struct NewestCheckpointRow {
  std::string value;
  std::int64_t sequence_number = 0;
  std::string created_at;
};

// The row "ORDER BY sequence_number DESC, created_at DESC LIMIT 1" gives.
// Read in sequence order from the sequence index, which needs no sort of
// its own: of the rows of the highest sequence number, the first with the
// latest creation time. Rows whose sequence number is not an integer or
// whose creation time is not a text are left to that query itself, whose
// row then has the column alone, or, `strict`, fails as those two are read.
Result<std::optional<NewestCheckpointRow>> newest_checkpoint_row(sqlite::Connection& connection,
                                                                 std::string_view run_id,
                                                                 std::string_view checkpoint_kind,
                                                                 std::string_view column,
                                                                 bool strict) {
  std::optional<NewestCheckpointRow> newest;
  bool plain = true;
  {
    QUARN_TRY(auto statement,
              connection.prepare(fmt::format(
                  "SELECT {}, sequence_number, created_at FROM checkpoints "
                  "WHERE run_id = ?1 AND checkpoint_kind = ?2 ORDER BY sequence_number DESC",
                  column)));
    QUARN_CHECK(statement.bind_text(1, run_id));
    QUARN_CHECK(statement.bind_text(2, checkpoint_kind));
    while (true) {
      QUARN_TRY(const bool found, statement.step());
      if (!found) break;
      if (statement.column_type(1) != sqlite::ColumnType::Integer ||
          statement.column_type(2) != sqlite::ColumnType::Text) {
        plain = false;
        break;
      }
      QUARN_TRY(const std::int64_t sequence, statement.column_int64(1));
      if (newest && sequence != newest->sequence_number) break;
      QUARN_TRY(auto created_at, statement.column_text(2));
      if (newest && created_at <= newest->created_at) continue;
      QUARN_TRY(auto value, statement.column_text(0));
      newest = NewestCheckpointRow{std::move(value), sequence, std::move(created_at)};
    }
  }
  if (plain) return newest;
  QUARN_TRY(auto statement,
            connection.prepare(fmt::format(
                "SELECT {}, sequence_number, created_at FROM checkpoints "
                "WHERE run_id = ?1 AND checkpoint_kind = ?2 "
                "ORDER BY sequence_number DESC, created_at DESC LIMIT 1",
                column)));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, checkpoint_kind));
  QUARN_TRY(const bool found, statement.step());
  if (!found) return std::optional<NewestCheckpointRow>();
  QUARN_TRY(auto value, statement.column_text(0));
  NewestCheckpointRow row;
  row.value = std::move(value);
  if (strict) {
    QUARN_TRY(row.sequence_number, statement.column_int64(1));
    QUARN_TRY(row.created_at, statement.column_text(2));
  }
  return std::optional<NewestCheckpointRow>(std::move(row));
}

// The memo of the run's kind when no other connection has committed since
// it was written, so that it still names the newest row; else nothing.
Result<const CheckpointMemo*> unchanged_memo(WorkspaceStore& store, std::string_view run_id,
                                             std::string_view checkpoint_kind) {
  const auto& kept = store.checkpoint_memo();
  if (!kept || !kept->data_version || kept->run_id != run_id ||
      kept->record.checkpoint_kind != checkpoint_kind) {
    return static_cast<const CheckpointMemo*>(nullptr);
  }
  QUARN_TRY(const std::int64_t version, store.connection().data_version());
  return version == *kept->data_version ? kept.get() : nullptr;
}

// Takes the memo out of the store: it when it still describes the newest
// stored row of the kind (no other connection wrote one since), else
// nothing. A memo of another run or kind stays. Called inside the write
// transaction, so the row it confirms is the one written over.
Result<std::optional<CheckpointMemo>> confirmed_memo(WorkspaceStore& store,
                                                     std::string_view run_id,
                                                     std::string_view checkpoint_kind) {
  auto& kept = store.checkpoint_memo();
  if (!kept || kept->run_id != run_id || kept->record.checkpoint_kind != checkpoint_kind) {
    return std::optional<CheckpointMemo>();
  }
  QUARN_TRY(const CheckpointMemo* unchanged, unchanged_memo(store, run_id, checkpoint_kind));
  const std::shared_ptr<CheckpointMemo> memo = std::move(kept);
  kept.reset();
  if (unchanged != nullptr) {
    if (memo.use_count() == 1) return std::optional<CheckpointMemo>(std::move(*memo));
    return std::optional<CheckpointMemo>(*memo);
  }
  QUARN_TRY(const auto newest,
            newest_checkpoint_row(store.connection(), run_id, checkpoint_kind, "checkpoint_id",
                                  /*strict=*/true));
  if (!newest || newest->value != memo->record.checkpoint_id ||
      newest->created_at != memo->record.created_at || newest->sequence_number < 0 ||
      static_cast<std::uint64_t>(newest->sequence_number) != memo->record.sequence_number) {
    return std::optional<CheckpointMemo>();
  }
  if (memo.use_count() == 1) return std::optional<CheckpointMemo>(std::move(*memo));
  return std::optional<CheckpointMemo>(*memo);
}

// A write of the run's checkpoints of `kind` that does not keep a memo of
// its own: the memo of that kind no longer describes the newest row.
void forget_memo_of_kind(WorkspaceStore& store, std::string_view run_id, std::string_view kind) {
  auto& memo = store.checkpoint_memo();
  if (memo && memo->run_id == run_id && memo->record.checkpoint_kind == kind) memo.reset();
}

}  // namespace

namespace {

// ---- Segmented snapshots ----

// Our pointers name object members and array positions only ("/a/0/b").
Json* pointed_value(Json& root, std::string_view pointer) {
  Json* at = &root;
  std::size_t start = 0;
  while (start < pointer.size()) {
    if (pointer[start] != '/') return nullptr;
    const std::size_t end = std::min(pointer.find('/', start + 1), pointer.size());
    const std::string_view token = pointer.substr(start + 1, end - start - 1);
    if (at->is_object()) {
      // A key with "/" or "~" in it is written "~1" and "~0".
      std::string key;
      key.reserve(token.size());
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          key += token[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          key += token[i];
        }
      }
      const auto found = at->find(key);
      if (found == at->end()) return nullptr;
      at = &*found;
    } else if (at->is_array()) {
      std::size_t index = 0;
      if (token.empty()) return nullptr;
      for (const char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
        if (index > at->size()) return nullptr;
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    start = end;
  }
  return at;
}

// The characters of ids and pointers that need no escape.
constexpr std::array<bool, 256> kPlainCharacters = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) {
    plain[static_cast<std::size_t>(c)] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                         (c >= 'A' && c <= 'Z') || c == '/' || c == '_' ||
                                         c == '-' || c == '.';
  }
  return plain;
}();

// A string's compact JSON text; ids and pointers need no escape.
void append_json_string(std::string& out, const std::string& value) {
  bool plain = true;
  for (const char c : value) plain &= kPlainCharacters[static_cast<unsigned char>(c)];
  if (!plain) {
    out += json::write_compact(Json(value));
    return;
  }
  out += '"';
  out += value;
  out += '"';
}

// The map as a JSON object with its pointers in order: the text
// json::write_compact gives the same object.
std::string segment_map_text(const CheckpointSegments& segments) {
  std::vector<const CheckpointSegments::Array*> arrays;
  arrays.reserve(segments.arrays.size());
  for (const auto& array : segments.arrays) arrays.push_back(&array);
  std::sort(arrays.begin(), arrays.end(),
            [](const auto* a, const auto* b) { return a->pointer < b->pointer; });
  std::string text;
  text += '{';
  for (const auto* array : arrays) {
    if (text.size() > 1) text += ',';
    append_json_string(text, array->pointer);
    text += ':';
    array->ids->append_map_value(text);
  }
  text += '}';
  return text;
}

}  // namespace

void SegmentIdPages::push_back(std::string id) {
  ids_.push_back(std::move(id));
  // A page that closes may close the one of the next height that lists it.
  std::size_t level = 0;
  std::size_t listed = ids_.size();
  while (listed % kPageIds == 0) {
    if (levels_.size() == level) {
      levels_.emplace_back();
      stored_.push_back(0);
    }
    Page page;
    // An id is 32 hex digits: 35 characters with its quotes and comma.
    page.text.reserve(kPageIds * 35 + 2);
    page.text += '[';
    for (std::size_t i = listed - kPageIds; i < listed; ++i) {
      if (i > listed - kPageIds) page.text += ',';
      append_json_string(page.text, listed_id(level, i));
    }
    page.text += ']';
    page.id = checkpoint_segment_id(page.text);
    levels_[level].push_back(std::move(page));
    listed = levels_[level].size();
    ++level;
  }
}

void SegmentIdPages::pop_back() {
  if (ids_.empty()) return;
  std::size_t listed = ids_.size();
  ids_.pop_back();
  // The last page of a height that listed what was popped opens again.
  for (std::size_t level = 0; listed % kPageIds == 0 && level < levels_.size(); ++level) {
    auto& pages = levels_[level];
    listed = pages.size();
    if (stored_[level] == pages.size()) {
      removed_.push_back(std::move(pages.back().id));
      --stored_[level];
    }
    pages.pop_back();
  }
  while (!levels_.empty() && levels_.back().empty()) {
    levels_.pop_back();
    stored_.pop_back();
  }
}

void SegmentIdPages::append_map_value(std::string& out) const {
  const auto append_list = [&out](std::size_t from, std::size_t count, const auto& id_at) {
    out += '[';
    for (std::size_t i = from; i < count; ++i) {
      if (i > from) out += ',';
      append_json_string(out, id_at(i));
    }
    out += ']';
  };
  const auto segment_id_at = [this](std::size_t i) -> const std::string& { return ids_[i]; };
  if (levels_.empty()) {
    append_list(0, ids_.size(), segment_id_at);
    return;
  }
  out += "{\"ids\":";
  append_list(levels_[0].size() * kPageIds, ids_.size(), segment_id_at);
  out += ",\"pages\":[";
  for (std::size_t level = levels_.size(); level-- > 0;) {
    if (level + 1 < levels_.size()) out += ',';
    const std::size_t covered = level + 1 < levels_.size() ? levels_[level + 1].size() * kPageIds : 0;
    append_list(covered, levels_[level].size(),
                [&](std::size_t i) -> const std::string& { return levels_[level][i].id; });
  }
  out += "]}";
}

void SegmentIdPages::add_unstored(std::vector<CheckpointSegment>& texts,
                                  std::vector<std::string>& added) const {
  for (std::size_t level = 0; level < levels_.size(); ++level) {
    for (std::size_t i = stored_[level]; i < levels_[level].size(); ++i) {
      texts.push_back({levels_[level][i].id, levels_[level][i].text});
      added.push_back(levels_[level][i].id);
    }
  }
}

void SegmentIdPages::mark_stored() {
  removed_.clear();
  for (std::size_t level = 0; level < levels_.size(); ++level) {
    for (std::size_t i = stored_[level]; i < levels_[level].size(); ++i) {
      levels_[level][i].text.clear();
      levels_[level][i].text.shrink_to_fit();
    }
    stored_[level] = levels_[level].size();
  }
}

void SegmentIdPages::clear_into(std::vector<std::string>& removed) {
  while (!ids_.empty()) pop_back();
  removed.insert(removed.end(), std::make_move_iterator(removed_.begin()),
                 std::make_move_iterator(removed_.end()));
  removed_.clear();
}

namespace {

using SegmentUses = std::unordered_map<std::string, std::uint32_t>;

SegmentUses segment_uses_of(const CheckpointSegments* segments) {
  SegmentUses uses;
  if (segments == nullptr) return uses;
  for (const auto& array : segments->arrays) {
    for (const auto& id : array.ids->ids()) ++uses[id];
    array.ids->for_each_page([&uses](const std::string& id) { ++uses[id]; });
  }
  return uses;
}

// The uses of the new checkpoint from those of the one it changes, and the
// segments it no longer uses; nothing when the change does not fit them.
std::optional<SegmentUses> changed_segment_uses(SegmentUses uses,
                                                const CheckpointSegments::Change& change,
                                                std::vector<std::string>& unused) {
  for (const auto& id : change.added) ++uses[id];
  for (const auto& id : change.removed) {
    const auto found = uses.find(id);
    if (found == uses.end() || found->second == 0) return std::nullopt;
    if (--found->second == 0) {
      unused.push_back(id);
      uses.erase(found);
    }
  }
  return uses;
}

OptimizerError bad_segment_map(std::string_view checkpoint_id, std::string_view detail) {
  return OptimizerError::json(fmt::format("checkpoint {} has an invalid segment map: {}",
                                          checkpoint_id, detail));
}

// A stored text of the checkpoint that is not JSON: `what` names it ("its
// segment map", "its page ...", "its snapshot segment ...").
OptimizerError unreadable_text(std::string_view checkpoint_id, std::string_view what,
                               const OptimizerError& error) {
  return OptimizerError::json(
      fmt::format("checkpoint {} has an unreadable {}: {}", checkpoint_id, what, error.to_string()));
}

Result<Json> parse_stored_text(std::string_view text, std::string_view checkpoint_id,
                               std::string_view what) {
  auto parsed = json_reader::parse_json(text);
  if (!parsed.ok()) return unreadable_text(checkpoint_id, what, parsed.error());
  return std::move(parsed).value();
}

OptimizerError missing_segment(std::string_view checkpoint_id, std::string_view segment_id) {
  return OptimizerError::invariant(fmt::format("checkpoint {} is missing its snapshot segment {}",
                                               checkpoint_id, segment_id));
}

// The most segment ids one map may name. A cursor's arrays keep up to 64
// elements a segment, and a run of ten thousand rollouts names a few hundred
// segments in all: a map past this names no cursor that was stored, and is
// refused before its ids are put back.
constexpr std::uint64_t kMaxMappedIds = std::uint64_t{1} << 20;
// A page of height h stands for kPageIds^h ids, so a map within the bound has
// no page of a greater height than this.
constexpr std::size_t kMaxPageHeights = [] {
  std::size_t heights = 0;
  for (std::uint64_t covered = SegmentIdPages::kPageIds; covered <= kMaxMappedIds;
       covered *= SegmentIdPages::kPageIds) {
    ++heights;
  }
  return heights;
}();
static_assert(kMaxPageHeights >= 4, "a long run's arrays need pages of a few heights");

Result<std::optional<Json>> stored_segment_map(sqlite::Connection& connection,
                                               std::string_view run_id,
                                               std::string_view checkpoint_id) {
  QUARN_TRY(auto statement,
            connection.prepare("SELECT segments_json FROM checkpoint_segment_maps "
                               "WHERE run_id = ?1 AND checkpoint_id = ?2"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, checkpoint_id));
  QUARN_TRY(const bool found, statement.step());
  if (!found) return std::optional<Json>();
  QUARN_TRY(const auto text, statement.column_text(0));
  QUARN_TRY(auto map, parse_stored_text(text, checkpoint_id, "segment map"));
  if (!map.is_object()) return bad_segment_map(checkpoint_id, "not an object");
  return std::optional<Json>(std::move(map));
}

// The segment ids the map lists for the array at `pointer`, in element
// order: those of its pages, read depth first, then those after them. The
// ids of the pages read are added to `pages` when given. Reading is bounded
// by what the map's form allows: a page of height h lists pages of height
// h - 1 only, each page is read once for the whole map, and the ids the map
// names are counted before any is put back, against kMaxMappedIds.
class MappedSegmentIds {
 public:
  MappedSegmentIds(sqlite::Connection& connection, std::string_view run_id,
                   std::string_view checkpoint_id)
      : connection_(connection), run_id_(run_id), checkpoint_id_(checkpoint_id) {}

  Result<std::vector<std::string>> of(const std::string& pointer, const Json& value,
                                      std::vector<std::string>* pages) {
    std::vector<std::string> ids;
    if (value.is_array()) {
      QUARN_CHECK(count(value.size(), pointer));
      QUARN_CHECK(take_ids(value, pointer, ids));
      return ids;
    }
    const auto tail = value.is_object() ? value.find("ids") : value.end();
    const auto heights = value.is_object() ? value.find("pages") : value.end();
    if (tail == value.end() || heights == value.end() || value.size() != 2 ||
        !heights->is_array() || !tail->is_array()) {
      return bad_segment_map(checkpoint_id_, pointer);
    }
    if (heights->size() > kMaxPageHeights) {
      return bad_segment_map(checkpoint_id_, fmt::format("{} has pages of {} heights, past the {} "
                                                         "a stored cursor can need",
                                                         pointer, heights->size(), kMaxPageHeights));
    }
    std::vector<const Page*> named;
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < heights->size(); ++i) {
      std::vector<std::string> listed;
      QUARN_CHECK(take_ids((*heights)[i], pointer, listed));
      for (const auto& page_id : listed) {
        QUARN_TRY(const Page* page, load(page_id, heights->size() - i, pages));
        named.push_back(page);
        covered += page->covered;
        QUARN_CHECK(count(0, pointer, covered));
      }
    }
    QUARN_CHECK(count(covered + tail->size(), pointer));
    ids.reserve(static_cast<std::size_t>(covered) + tail->size());
    for (const Page* page : named) append(*page, ids);
    QUARN_CHECK(take_ids(*tail, pointer, ids));
    return ids;
  }

 private:
  struct Page {
    std::size_t height = 0;
    bool read = false;  // false while the pages below it are read
    std::vector<std::string> listed;  // height 1: segment ids
    std::vector<const Page*> below;   // height > 1: the pages listed
    std::uint64_t covered = 0;        // segment ids below it
  };

  // Counts `more` ids for the map (`extra`, ids about to be counted, is
  // checked with them), refused past the bound.
  Status count(std::uint64_t more, std::string_view where, std::uint64_t extra = 0) {
    if (more > kMaxMappedIds || extra > kMaxMappedIds ||
        counted_ + more + extra > kMaxMappedIds) {
      return bad_segment_map(checkpoint_id_,
                             fmt::format("{} names more than {} segment ids", where, kMaxMappedIds));
    }
    counted_ += more;
    return {};
  }

  Status take_ids(const Json& list, std::string_view where, std::vector<std::string>& ids) {
    if (!list.is_array()) return bad_segment_map(checkpoint_id_, where);
    for (const auto& id : list) {
      if (!id.is_string()) return bad_segment_map(checkpoint_id_, where);
      ids.push_back(id.get<std::string>());
    }
    return {};
  }

  Result<const Page*> load(const std::string& page_id, std::size_t height,
                           std::vector<std::string>* pages) {
    if (const auto found = pages_.find(page_id); found != pages_.end()) {
      if (!found->second.read) {
        return bad_segment_map(checkpoint_id_,
                               fmt::format("page {} lists itself below it", page_id));
      }
      if (found->second.height != height) {
        return bad_segment_map(checkpoint_id_,
                               fmt::format("page {} is named at heights {} and {}", page_id,
                                           found->second.height, height));
      }
      return &found->second;
    }
    // Elements of an unordered map keep their place as it grows.
    Page& page = pages_[page_id];
    page.height = height;
    if (!select_) {
      QUARN_TRY(auto statement, connection_.prepare("SELECT segment_json FROM checkpoint_segments "
                                                    "WHERE run_id = ?1 AND segment_id = ?2"));
      select_.emplace(std::move(statement));
    }
    QUARN_CHECK(select_->bind_text(1, run_id_));
    QUARN_CHECK(select_->bind_text(2, page_id));
    QUARN_TRY(const bool found, select_->step());
    if (!found) {
      (void)select_->reset();
      return missing_segment(checkpoint_id_, page_id);
    }
    QUARN_TRY(const auto text, select_->column_text(0));
    QUARN_CHECK(select_->reset());
    QUARN_TRY(const auto listed,
              parse_stored_text(text, checkpoint_id_, fmt::format("page {}", page_id)));
    QUARN_CHECK(take_ids(listed, page_id, page.listed));
    if (height == 1) {
      page.covered = page.listed.size();
    } else {
      for (const auto& lower : page.listed) {
        QUARN_TRY(const Page* below, load(lower, height - 1, pages));
        page.below.push_back(below);
        page.covered += below->covered;
        QUARN_CHECK(count(0, page_id, page.covered));
      }
      page.listed.clear();
    }
    page.read = true;
    if (pages != nullptr) pages->push_back(page_id);
    return &page;
  }

  static void append(const Page& page, std::vector<std::string>& ids) {
    if (page.height == 1) {
      ids.insert(ids.end(), page.listed.begin(), page.listed.end());
      return;
    }
    for (const Page* below : page.below) append(*below, ids);
  }

  sqlite::Connection& connection_;
  std::string_view run_id_;
  std::string_view checkpoint_id_;
  std::optional<sqlite::Statement> select_;
  std::unordered_map<std::string, Page> pages_;
  std::uint64_t counted_ = 0;
};

// Every segment and page the stored map of a checkpoint uses.
Result<std::set<std::string>> stored_segment_ids(sqlite::Connection& connection,
                                                 std::string_view run_id,
                                                 std::string_view checkpoint_id) {
  QUARN_TRY(const auto map, stored_segment_map(connection, run_id, checkpoint_id));
  std::set<std::string> ids;
  if (!map) return ids;
  MappedSegmentIds mapped(connection, run_id, checkpoint_id);
  std::vector<std::string> pages;
  for (const auto& [pointer, value] : map->items()) {
    QUARN_TRY(auto listed, mapped.of(pointer, value, &pages));
    for (auto& id : listed) ids.insert(std::move(id));
  }
  for (auto& page : pages) ids.insert(std::move(page));
  return ids;
}

Status write_segments(sqlite::Connection& connection, std::string_view run_id,
                      std::string_view checkpoint_id, const CheckpointSegments* segments) {
  if (segments == nullptr || segments->arrays.empty()) {
    QUARN_TRY(auto remove, connection.prepare("DELETE FROM checkpoint_segment_maps "
                                              "WHERE run_id = ?1 AND checkpoint_id = ?2"));
    QUARN_CHECK(remove.bind_text(1, run_id));
    QUARN_CHECK(remove.bind_text(2, checkpoint_id));
    return remove.run();
  }
  QUARN_CHECK(insert_segment_texts(connection, run_id, segments->texts));
  return write_segment_map(connection, run_id, checkpoint_id, segment_map_text(*segments));
}

Status drop_segment_map(sqlite::Connection& connection, std::string_view run_id,
                        std::string_view checkpoint_id) {
  return write_segments(connection, run_id, checkpoint_id, nullptr);
}

// The ids the stored maps of the run other than `except_checkpoint_id`'s
// name, pages included; nothing when one of them cannot be read, so that
// what it names is not known. With `only_kind`, only the maps of checkpoints
// of that kind (and maps whose checkpoint row is gone) are read: the cursor's
// segments are named by cursor maps alone, the named checkpoints' having ids
// of their own (shared_checkpoint_segment_id), so the cursor's writer need
// not read a map per generation of the run each time it drops a segment.
Result<std::optional<std::set<std::string>>> ids_named_by_other_maps(
    sqlite::Connection& connection, std::string_view run_id, std::string_view except_checkpoint_id,
    std::optional<std::string_view> only_kind) {
  std::vector<std::string> others;
  {
    QUARN_TRY(auto statement,
              connection.prepare(
                  only_kind ? "SELECT m.checkpoint_id FROM checkpoint_segment_maps m "
                              "LEFT JOIN checkpoints c ON c.run_id = m.run_id AND "
                              "c.checkpoint_id = m.checkpoint_id WHERE m.run_id = ?1 AND "
                              "m.checkpoint_id <> ?2 AND (c.checkpoint_kind IS NULL OR "
                              "c.checkpoint_kind = ?3)"
                            : "SELECT checkpoint_id FROM checkpoint_segment_maps "
                              "WHERE run_id = ?1 AND checkpoint_id <> ?2"));
    QUARN_CHECK(statement.bind_text(1, run_id));
    QUARN_CHECK(statement.bind_text(2, except_checkpoint_id));
    if (only_kind) QUARN_CHECK(statement.bind_text(3, *only_kind));
    while (true) {
      QUARN_TRY(const bool found, statement.step());
      if (!found) break;
      QUARN_TRY(auto id, statement.column_text(0));
      others.push_back(std::move(id));
    }
  }
  std::set<std::string> named;
  for (const auto& checkpoint_id : others) {
    auto ids = stored_segment_ids(connection, run_id, checkpoint_id);
    if (!ids.ok()) {
      if (ids.error().kind() == ErrorKind::Sqlite) return std::move(ids).error();
      return std::optional<std::set<std::string>>();
    }
    named.merge(*ids);
  }
  return std::optional<std::set<std::string>>(std::move(named));
}

// Drops those of `unused` (segments and pages a superseded map named that
// the checkpoint `checkpoint_id` does not) that no other stored map of the
// run names either, directly or through a page. While a map that cannot be
// read is stored they all stay: nothing is lost, a little space.
Status drop_unused_segments(sqlite::Connection& connection, std::string_view run_id,
                            std::string_view checkpoint_id,
                            const std::vector<std::string>& unused,
                            std::optional<std::string_view> only_kind = std::nullopt) {
  if (unused.empty()) return {};
  QUARN_TRY(const auto named,
            ids_named_by_other_maps(connection, run_id, checkpoint_id, only_kind));
  if (!named) return {};
  QUARN_TRY(auto remove, connection.prepare("DELETE FROM checkpoint_segments "
                                            "WHERE run_id = ?1 AND segment_id = ?2"));
  for (const auto& id : unused) {
    if (named->contains(id)) continue;
    QUARN_CHECK(remove.bind_text(1, run_id));
    QUARN_CHECK(remove.bind_text(2, id));
    QUARN_CHECK(remove.run());
    QUARN_CHECK(remove.reset());
  }
  return {};
}

// The segments and pages the stored map of a checkpoint uses, each once; or
// nothing, with `unreadable` set to why, when the map cannot be read (a
// database failure is still an error).
Result<std::optional<SegmentUses>> readable_segment_uses(sqlite::Connection& connection,
                                                         std::string_view run_id,
                                                         std::string_view checkpoint_id,
                                                         std::string& unreadable) {
  auto stored = stored_segment_ids(connection, run_id, checkpoint_id);
  if (!stored.ok()) {
    if (stored.error().kind() == ErrorKind::Sqlite) return std::move(stored).error();
    unreadable = stored.error().to_string();
    return std::optional<SegmentUses>();
  }
  SegmentUses uses;
  for (auto& id : *stored) uses.emplace(std::move(id), 1);
  return std::optional<SegmentUses>(std::move(uses));
}

// Every segment and page the new map names is among the texts written with
// it or already stored; the first that is neither fails the write.
Status check_named_segments_stored(sqlite::Connection& connection, std::string_view run_id,
                                   std::string_view checkpoint_id,
                                   const CheckpointSegments& segments, const SegmentUses& uses) {
  std::unordered_set<std::string_view> given;
  given.reserve(segments.texts.size());
  for (const auto& segment : segments.texts) given.insert(segment.segment_id);
  QUARN_TRY(auto select, connection.prepare("SELECT 1 FROM checkpoint_segments "
                                            "WHERE run_id = ?1 AND segment_id = ?2"));
  for (const auto& [id, count] : uses) {
    if (given.contains(id)) continue;
    QUARN_CHECK(select.bind_text(1, run_id));
    QUARN_CHECK(select.bind_text(2, id));
    QUARN_TRY(const bool found, select.step());
    QUARN_CHECK(select.reset());
    if (!found) {
      if (segments.texts_missing != nullptr) *segments.texts_missing = true;
      return OptimizerError::invariant(fmt::format(
          "checkpoint {} names the snapshot segment {}, which is neither given nor stored",
          checkpoint_id, id));
    }
  }
  return {};
}

}  // namespace

std::string checkpoint_segment_id(std::string_view text) {
  std::string id;
  digest::append_sha256_hex(id, text, 32);
  return id;
}

std::string shared_checkpoint_segment_id(std::string_view text) {
  // A prefix no segment text starts with (each is a JSON array or object).
  std::string prefixed = "shared:";
  prefixed += text;
  return checkpoint_segment_id(prefixed);
}

Result<bool> expand_checkpoint_segments(sqlite::Connection& connection, std::string_view run_id,
                                        checkpoints::CheckpointRecord& record) {
  QUARN_TRY(const auto map, stored_segment_map(connection, run_id, record.checkpoint_id));
  if (!map) return false;
  QUARN_TRY(auto select, connection.prepare("SELECT segment_json FROM checkpoint_segments "
                                            "WHERE run_id = ?1 AND segment_id = ?2"));
  MappedSegmentIds mapped(connection, run_id, record.checkpoint_id);
  for (const auto& [pointer, value] : map->items()) {
    Json* target = pointed_value(record.snapshot, pointer);
    // An array's segments are arrays of its elements; an object's are
    // objects of some of its members.
    if (target == nullptr || !(target->is_array() || target->is_object()) || !target->empty()) {
      return bad_segment_map(record.checkpoint_id, pointer);
    }
    QUARN_TRY(const auto ids, mapped.of(pointer, value, nullptr));
    const bool members = target->is_object();
    Json elements = members ? Json::object() : Json::array();
    for (const auto& segment_id : ids) {
      QUARN_CHECK(select.bind_text(1, run_id));
      QUARN_CHECK(select.bind_text(2, segment_id));
      QUARN_TRY(const bool found, select.step());
      if (!found) {
        (void)select.reset();
        return missing_segment(record.checkpoint_id, segment_id);
      }
      QUARN_TRY(const auto text, select.column_text(0));
      QUARN_CHECK(select.reset());
      QUARN_TRY(auto segment, parse_stored_text(text, record.checkpoint_id,
                                                fmt::format("snapshot segment {}", segment_id)));
      if (members) {
        if (!segment.is_object()) return bad_segment_map(record.checkpoint_id, segment_id);
        for (auto& [key, member] : segment.items()) {
          if (elements.contains(key)) return bad_segment_map(record.checkpoint_id, segment_id);
          elements[key] = std::move(member);
        }
        continue;
      }
      if (!segment.is_array()) return bad_segment_map(record.checkpoint_id, segment_id);
      for (auto& element : segment) elements.push_back(std::move(element));
    }
    *target = std::move(elements);
  }
  return true;
}

namespace {

Status record_checkpoint_with(WorkspaceStore& store, std::string_view run_id,
                              const checkpoints::CheckpointRecord& record,
                              const std::string* snapshot_text) {
  forget_memo_of_kind(store, run_id, record.checkpoint_kind);
  QUARN_CHECK(write_held(store));
  return durable_transaction(store, [&]() -> Status {
    sqlite::Connection& connection = store.connection();
    QUARN_CHECK(write_checkpoint_row(connection, run_id, record, snapshot_text));
    // A row stored whole over a segmented one of the same id drops its map,
    // and the segments no other map names with it.
    std::string unreadable;
    QUARN_TRY(const auto replaced,
              readable_segment_uses(connection, run_id, record.checkpoint_id, unreadable));
    QUARN_CHECK(drop_segment_map(connection, run_id, record.checkpoint_id));
    if (!replaced || replaced->empty()) return {};
    std::vector<std::string> unused;
    unused.reserve(replaced->size());
    for (const auto& [id, count] : *replaced) unused.push_back(id);
    return drop_unused_segments(connection, run_id, record.checkpoint_id, unused);
  });
}

}  // namespace

Status record_checkpoint(WorkspaceStore& store, std::string_view run_id,
                         checkpoints::CheckpointRecord record) {
  return record_checkpoint_with(store, run_id, record, nullptr);
}

Status record_checkpoint(WorkspaceStore& store, std::string_view run_id,
                         checkpoints::CheckpointRecord record, const std::string& snapshot_text) {
  return record_checkpoint_with(store, run_id, record, &snapshot_text);
}

Status record_checkpoint_sharing_segments(WorkspaceStore& store, std::string_view run_id,
                                          checkpoints::CheckpointRecord record,
                                          const std::string& snapshot_text,
                                          const CheckpointSegments& segments) {
  if (segments.arrays.empty()) return record_checkpoint_with(store, run_id, record, &snapshot_text);
  forget_memo_of_kind(store, run_id, record.checkpoint_kind);
  QUARN_CHECK(write_held(store));
  return durable_transaction(store, [&]() -> Status {
    sqlite::Connection& connection = store.connection();
    QUARN_CHECK(write_checkpoint_row(connection, run_id, record, &snapshot_text));
    // A text stored before (by this run's earlier named checkpoints) stays
    // as it is: its id is its digest.
    QUARN_CHECK(insert_segment_texts(connection, run_id, segments.texts));
    QUARN_CHECK(write_segment_map(connection, run_id, record.checkpoint_id,
                                  segment_map_text(segments)));
    // The segments of a map written over here are left to the compaction of
    // the run's storage: they may be shared, and finding out would read every
    // named map of the run.
    return check_named_segments_stored(connection, run_id, record.checkpoint_id, segments,
                                       segment_uses_of(&segments));
  });
}

std::uint64_t NamedCheckpointSharing::reclaimed_bytes() const {
  const std::uint64_t shared = original_snapshot_bytes > shared_snapshot_bytes
                                   ? original_snapshot_bytes - shared_snapshot_bytes
                                   : 0;
  const std::uint64_t total = shared + dropped_segment_bytes;
  return total < shared ? std::numeric_limits<std::uint64_t>::max() : total;
}

namespace {

// The ids of the run's named checkpoints stored whole, in sequence order.
Result<std::vector<std::string>> whole_named_checkpoint_ids(sqlite::Connection& connection,
                                                            std::string_view run_id) {
  QUARN_TRY(auto statement,
            connection.prepare(
                "SELECT c.checkpoint_id FROM checkpoints c WHERE c.run_id = ?1 AND "
                "c.checkpoint_kind <> ?2 AND NOT EXISTS (SELECT 1 FROM checkpoint_segment_maps m "
                "WHERE m.run_id = c.run_id AND m.checkpoint_id = c.checkpoint_id) "
                "ORDER BY c.sequence_number, c.created_at"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, checkpoints::kGepaCursorKind));
  std::vector<std::string> ids;
  while (true) {
    QUARN_TRY(const bool found, statement.step());
    if (!found) break;
    QUARN_TRY(auto id, statement.column_text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::optional<std::string>> stored_checkpoint_text(sqlite::Connection& connection,
                                                          std::string_view run_id,
                                                          std::string_view checkpoint_id) {
  QUARN_TRY(auto statement,
            connection.prepare("SELECT checkpoint_json FROM checkpoints WHERE run_id = ?1 AND "
                               "checkpoint_id = ?2"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, checkpoint_id));
  QUARN_TRY(const bool found, statement.step());
  if (!found) return std::optional<std::string>();
  QUARN_TRY(auto text, statement.column_text(0));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<NamedCheckpointSharing> share_named_checkpoints(WorkspaceStore& store,
                                                       std::string_view run_id, bool dry_run) {
  NamedCheckpointSharing report;
  QUARN_CHECK(write_held(store));
  sqlite::Connection& connection = store.connection();
  QUARN_TRY(const auto whole, whole_named_checkpoint_ids(connection, run_id));
  // A candidate that several of them hold alike is counted once.
  std::unordered_set<std::string> counted;
  for (const auto& checkpoint_id : whole) {
    // One at a time: a long run's named snapshots, whole, are more than
    // should be held at once.
    QUARN_TRY(const auto text, stored_checkpoint_text(connection, run_id, checkpoint_id));
    if (!text) continue;
    QUARN_TRY(auto record, checkpoints::CheckpointRecord::from_json_text(*text));
    if (record.is_compacted() || !record.snapshot.is_object()) continue;
    const auto candidates = record.snapshot.find("candidates");
    if (candidates == record.snapshot.end() || !candidates->is_array() || candidates->empty()) {
      continue;
    }
    const std::uint64_t original = cache::stable_json(record.snapshot).size();
    SegmentIdPages ids;
    CheckpointSegments segments;
    std::uint64_t added = 0;
    for (const auto& candidate : *candidates) {
      std::string element = "[";
      element += cache::stable_json(candidate);
      element += ']';
      std::string id = shared_checkpoint_segment_id(element);
      ids.push_back(id);
      if (counted.insert(id).second) added += element.size();
      segments.texts.push_back({std::move(id), std::move(element)});
    }
    std::vector<std::string> pages;
    ids.add_unstored(segments.texts, pages);
    for (std::size_t i = segments.texts.size() - pages.size(); i < segments.texts.size(); ++i) {
      if (counted.insert(segments.texts[i].segment_id).second) added += segments.texts[i].text.size();
    }
    segments.arrays.push_back({"/candidates", &ids});
    *candidates = Json::array();
    const std::string snapshot_text = cache::stable_json(record.snapshot);
    report.rewritten += 1;
    report.original_snapshot_bytes += original;
    report.shared_snapshot_bytes += snapshot_text.size() + added;
    if (!dry_run) {
      QUARN_CHECK(record_checkpoint_sharing_segments(store, run_id, std::move(record),
                                                     snapshot_text, segments));
    }
  }

  // Segments no map names any more: those of maps written over, or of
  // checkpoints stored whole again. Named by every map of the run read at
  // once, under the write lock, so none is named meanwhile.
  const auto sweep = [&]() -> Status {
    QUARN_TRY(const auto named, ids_named_by_other_maps(connection, run_id, "", std::nullopt));
    // A map that cannot be read may name any of them: all stay.
    if (!named) return {};
    std::vector<std::string> orphans;
    {
      QUARN_TRY(auto statement,
                connection.prepare("SELECT segment_id, length(segment_json) FROM "
                                   "checkpoint_segments WHERE run_id = ?1"));
      QUARN_CHECK(statement.bind_text(1, run_id));
      while (true) {
        QUARN_TRY(const bool found, statement.step());
        if (!found) break;
        QUARN_TRY(auto id, statement.column_text(0));
        QUARN_TRY(const std::int64_t bytes, statement.column_int64(1));
        if (named->contains(id)) continue;
        report.dropped_segments += 1;
        report.dropped_segment_bytes += bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
        orphans.push_back(std::move(id));
      }
    }
    if (dry_run || orphans.empty()) return {};
    QUARN_TRY(auto remove, connection.prepare("DELETE FROM checkpoint_segments "
                                              "WHERE run_id = ?1 AND segment_id = ?2"));
    for (const auto& id : orphans) {
      QUARN_CHECK(remove.bind_text(1, run_id));
      QUARN_CHECK(remove.bind_text(2, id));
      QUARN_CHECK(remove.run());
      QUARN_CHECK(remove.reset());
    }
    return {};
  };
  if (dry_run) {
    QUARN_CHECK(sweep());
  } else {
    QUARN_CHECK(durable_transaction(store, sweep));
  }
  return report;
}

namespace {

std::function<void()>& latest_checkpoint_pause() {
  static std::function<void()> pause;
  return pause;
}

Result<std::optional<checkpoints::CheckpointRecord>> newest_stored_checkpoint(
    WorkspaceStore& store, std::string_view run_id, std::string_view checkpoint_kind);

}  // namespace

void set_latest_checkpoint_pause_for_tests(std::function<void()> pause) {
  latest_checkpoint_pause() = std::move(pause);
}

Result<std::optional<checkpoints::CheckpointRecord>> latest_checkpoint(
    WorkspaceStore& store, std::string_view run_id, std::string_view checkpoint_kind) {
  QUARN_CHECK(write_held(store));
  const auto read = [&]() -> Result<std::optional<checkpoints::CheckpointRecord>> {
    QUARN_TRY(auto record, newest_stored_checkpoint(store, run_id, checkpoint_kind));
    if (!record) return record;
    if (const auto& pause = latest_checkpoint_pause()) pause();
    QUARN_CHECK(expand_checkpoint_segments(store.connection(), run_id, *record));
    return record;
  };
  // Inside a transaction of its own the connection reads one state of the
  // database already.
  if (store.connection().in_transaction()) return read();
  // Another connection that stores a newer checkpoint drops the segments
  // only the older one used, in its own transaction: read apart, the row
  // could name segments gone by the time they are read. A missing segment
  // read in one transaction is missing for good.
  QUARN_TRY(auto transaction, sqlite::Transaction::begin(store.connection()));
  auto record = read();
  if (!record.ok()) {
    (void)transaction.rollback();
    return record;
  }
  QUARN_CHECK(transaction.commit());
  return record;
}

namespace {

// One text column of the newest checkpoint of a kind, if there is one.
Result<std::optional<std::string>> newest_checkpoint_column(WorkspaceStore& store,
                                                            std::string_view run_id,
                                                            std::string_view checkpoint_kind,
                                                            std::string_view column) {
  QUARN_TRY(auto newest,
            newest_checkpoint_row(store.connection(), run_id, checkpoint_kind, column,
                                  /*strict=*/false));
  if (!newest) return std::optional<std::string>();
  return std::optional<std::string>(std::move(newest->value));
}

}  // namespace

namespace {

// The newest checkpoint of a kind as stored, what is held back left aside:
// for a write that has written it already in its own transaction.
Result<std::optional<checkpoints::CheckpointRecord>> newest_stored_checkpoint(
    WorkspaceStore& store, std::string_view run_id, std::string_view checkpoint_kind) {
  QUARN_TRY(const auto text_value,
            newest_checkpoint_column(store, run_id, checkpoint_kind, "checkpoint_json"));
  if (!text_value) return std::optional<checkpoints::CheckpointRecord>();
  QUARN_TRY(auto record, checkpoints::CheckpointRecord::from_json_text(*text_value));
  return std::optional<checkpoints::CheckpointRecord>(std::move(record));
}

}  // namespace

Result<std::optional<checkpoints::CheckpointRecord>> latest_checkpoint_as_stored(
    WorkspaceStore& store, std::string_view run_id, std::string_view checkpoint_kind) {
  QUARN_CHECK(write_held(store));
  return newest_stored_checkpoint(store, run_id, checkpoint_kind);
}

Result<std::optional<std::string>> latest_checkpoint_id(WorkspaceStore& store,
                                                        std::string_view run_id,
                                                        std::string_view checkpoint_kind) {
  QUARN_TRY(const CheckpointMemo* unchanged, unchanged_memo(store, run_id, checkpoint_kind));
  if (unchanged != nullptr) return std::optional<std::string>(unchanged->record.checkpoint_id);
  QUARN_CHECK(write_held(store));
  return newest_checkpoint_column(store, run_id, checkpoint_kind, "checkpoint_id");
}

std::shared_ptr<CheckpointMemo> take_checkpoint_memo(WorkspaceStore& store,
                                                     std::string_view run_id,
                                                     std::string_view checkpoint_kind) {
  auto& kept = store.checkpoint_memo();
  if (!kept || kept->run_id != run_id || kept->record.checkpoint_kind != checkpoint_kind) {
    return nullptr;
  }
  return std::exchange(kept, nullptr);
}

Result<bool> checkpoint_memo_is_newest(WorkspaceStore& store, const CheckpointMemo& memo) {
  QUARN_TRY(const auto newest,
            newest_checkpoint_row(store.connection(), memo.run_id, memo.record.checkpoint_kind,
                                  "checkpoint_id", /*strict=*/true));
  return newest && newest->value == memo.record.checkpoint_id &&
         newest->created_at == memo.record.created_at && newest->sequence_number >= 0 &&
         static_cast<std::uint64_t>(newest->sequence_number) == memo.record.sequence_number;
}

void adopt_checkpoint_memo(WorkspaceStore& store, std::shared_ptr<CheckpointMemo> memo) {
  if (memo) memo->data_version.reset();
  store.checkpoint_memo() = std::move(memo);
}

Result<std::optional<std::string>> latest_checkpoint_stage(WorkspaceStore& store,
                                                           std::string_view run_id,
                                                           std::string_view checkpoint_kind) {
  // The stage column may be null; its text is then empty.
  QUARN_CHECK(write_held(store));
  return newest_checkpoint_column(store, run_id, checkpoint_kind,
                                  "COALESCE(evaluation_stage, '')");
}

Status record_checkpoint_compacting_previous(WorkspaceStore& store, std::string_view run_id,
                                             checkpoints::CheckpointRecord record,
                                             const CheckpointSegments* segments) {
  const std::string* snapshot_text =
      segments != nullptr && segments->snapshot_text ? &*segments->snapshot_text : nullptr;
  const bool segmented = segments != nullptr && !segments->arrays.empty();
  if (!segmented) segments = nullptr;
  // The previous checkpoint: from what this connection wrote last when it is
  // still the newest row, else read back whole.
  std::optional<checkpoints::CheckpointRecord> previous;
  std::uint64_t previous_bytes = 0;
  // The segments the previous checkpoint uses, those of the new one, and
  // those of the previous one the new one does not use. With the memo and a
  // change from its checkpoint they follow from the change alone.
  SegmentUses previous_uses;
  std::optional<SegmentUses> uses;
  std::vector<std::string> unused;
  std::uint64_t written_bytes = 0;
  std::optional<std::int64_t> data_version;
  // Why the previous checkpoint's map could not be read, when it could not:
  // what it uses is then unknown, so none of its segments is dropped.
  std::string unreadable;
  // In an open durable group, a checkpoint whose segments' uses follow from
  // its change alone is held back, row, texts and map (HeldCheckpoint);
  // anything else first writes what is held. `held_written` tells that this
  // write did so, in its transaction: what is held is let go once that is
  // committed.
  HeldCheckpoint* const held = store.held_checkpoint().get();
  bool holding = false;
  bool held_written = false;
  // The snapshot's text a held checkpoint keeps, built once.
  std::string held_snapshot;
  const std::string checkpoint_id = record.checkpoint_id;
  QUARN_CHECK(durable_transaction(store, [&]() -> Status {
    sqlite::Connection& connection = store.connection();
    unreadable.clear();
    holding = false;
    held_written = false;
    const auto write_held_first = [&]() -> Status {
      if (held == nullptr || !held->holds() || held_written) return {};
      QUARN_CHECK(write_held_checkpoint(connection, *held));
      held_written = true;
      return {};
    };
    // Read under the write lock: the previous row is the one written over.
    QUARN_TRY(auto memo, confirmed_memo(store, run_id, record.checkpoint_kind));
    const bool remembered = memo.has_value();
    // The uses follow from the producer's change alone only when its base is
    // the previous checkpoint as this connection remembers it; else every
    // segment the new map names is checked to be stored.
    bool trusted = false;
    if (memo) {
      previous = std::move(memo->record);
      previous_bytes = memo->snapshot_bytes;
      previous_uses = std::move(memo->segment_uses);
      if (segmented && segments->change &&
          segments->change->base_checkpoint_id == previous->checkpoint_id) {
        uses = changed_segment_uses(std::move(previous_uses), *segments->change, unused);
        trusted = uses.has_value();
        if (!uses) {
          // A change that does not fit the memo: the stored map tells.
          unused.clear();
          QUARN_CHECK(write_held_first());
          QUARN_TRY(auto stored, readable_segment_uses(connection, run_id,
                                                       previous->checkpoint_id, unreadable));
          previous_uses = stored ? std::move(*stored) : SegmentUses();
        }
      }
    } else {
      QUARN_CHECK(write_held_first());
      QUARN_TRY(previous, newest_stored_checkpoint(store, run_id, record.checkpoint_kind));
      if (previous) {
        QUARN_TRY(auto stored, readable_segment_uses(connection, run_id, previous->checkpoint_id,
                                                     unreadable));
        if (stored) previous_uses = std::move(*stored);
        // Its length is that of the whole snapshot; one whose segments cannot
        // be read back is still superseded, with the length of what it holds.
        (void)expand_checkpoint_segments(connection, run_id, *previous);
        previous_bytes = json::write_compact(previous->snapshot).size();
      }
    }
    store.checkpoint_memo().reset();
    // The new row is for certain the one newest of its kind when none was
    // stored or when it comes after the confirmed newest, whose sequence
    // number is the stored one.
    constexpr auto kMaxSequence = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const bool newest_for_certain =
        remembered ? record.sequence_number > previous->sequence_number &&
                         record.sequence_number <= kMaxSequence
                   : !previous;
    if (newest_for_certain) {
      QUARN_TRY(data_version, connection.data_version());
    }
    if (!uses) {
      uses = segment_uses_of(segments);
      for (const auto& [id, count] : previous_uses) {
        if (!uses->contains(id)) unused.push_back(id);
      }
    }

    // What is held is the previous checkpoint's, of this run: its map is not
    // stored, and the new one's replaces it.
    holding = held != nullptr && trusted && previous && std::isfinite(record.cost_usd) &&
              (!held->holds() ||
               (held->run_id == run_id && held->checkpoint_id == previous->checkpoint_id));
    if (!holding) QUARN_CHECK(write_held_first());
    const bool compacting = previous && previous->checkpoint_id != record.checkpoint_id &&
                            previous->sequence_number < record.sequence_number &&
                            !previous->is_compacted();
    std::string previous_id;
    if (compacting) {
      // The previous row shrinks to its summary before the new one goes in
      // behind it: the summary then closes its leaf and the new row starts
      // the next, on the pages its old overflow chain just freed, rather
      // than the grown summary rebalancing the leaves before it.
      previous_id = previous->checkpoint_id;
      auto summary = checkpoints::CheckpointRecord::storage_compacted_summary(
          std::move(*previous), previous_bytes);
      // A remembered row is the one this connection wrote from the record:
      // only what the summary changes is written over it. A held one goes
      // in as the summary.
      bool written = false;
      if (remembered && std::isfinite(summary.cost_usd) && !(holding && held->record)) {
        QUARN_TRY(written, write_compacted_summary(connection, run_id, summary));
      }
      if (!written) QUARN_CHECK(write_checkpoint_row(connection, run_id, summary));
    }
    if (holding) {
      held_snapshot =
          snapshot_text != nullptr ? *snapshot_text : cache::stable_json(record.snapshot);
      written_bytes = held_snapshot.size();
    } else {
      QUARN_TRY(written_bytes, write_checkpoint_row(connection, run_id, record, snapshot_text));
    }
    // The superseded map goes before the new one is written: the new row
    // then takes the place (and the overflow pages) the old one leaves,
    // rather than the table growing by a leaf for the moment both are in.
    if (compacting && !(holding && held->holds())) {
      QUARN_CHECK(drop_segment_map(connection, run_id, previous_id));
    }
    if (!holding) QUARN_CHECK(write_segments(connection, run_id, record.checkpoint_id, segments));
    if (segments != nullptr && !trusted) {
      QUARN_CHECK(check_named_segments_stored(connection, run_id, record.checkpoint_id, *segments,
                                              *uses));
    }
    // Only a map that is gone or written over stops naming its segments.
    if (compacting || (previous && previous->checkpoint_id == record.checkpoint_id)) {
      return drop_unused_segments(connection, run_id, record.checkpoint_id, unused,
                                  std::string_view(record.checkpoint_kind));
    }
    return {};
  }));
  if (!unreadable.empty()) {
    store.checkpoint_notices().push_back(fmt::format(
        "the segment map of the checkpoint superseded by {} could not be read; its segments are "
        "kept: {}",
        record.checkpoint_id, unreadable));
  }
  if (held_written) held->clear();
  if (holding) {
    // The texts the previous one gave and this one dropped are never written;
    // those stored were deleted as they would have been.
    for (const auto& id : unused) {
      if (const auto found = held->held.find(id); found != held->held.end()) {
        held->texts[found->second].segment_id.clear();
        held->held.erase(found);
      }
    }
    for (const auto& segment : segments->texts) {
      if (held->held.contains(segment.segment_id)) continue;  // the first one given is written
      held->held.emplace(segment.segment_id, held->texts.size());
      held->texts.push_back(segment);
    }
    held->run_id = std::string(run_id);
    held->checkpoint_id = checkpoint_id;
    held->record = record;
    held->snapshot_text = std::move(held_snapshot);
    held->map_text = segment_map_text(*segments);
  }

  auto next = std::make_shared<CheckpointMemo>();
  next->run_id = std::string(run_id);
  Json kept = memo_snapshot(record.snapshot);
  next->record = std::move(record);
  next->record.snapshot = std::move(kept);
  next->snapshot_bytes = written_bytes + (segmented ? segments->snapshot_bytes : 0);
  next->segment_uses = std::move(*uses);
  next->data_version = data_version;
  store.checkpoint_memo() = std::move(next);
  return {};
}

const checkpoints::CheckpointRecord* checkpoint_held_back(const WorkspaceStore& store,
                                                          std::string_view run_id) {
  const auto& held = store.held_checkpoint();
  if (!held || !held->record || held->run_id != run_id) return nullptr;
  return &*held->record;
}

std::vector<std::string> take_checkpoint_notices(WorkspaceStore& store) {
  return std::exchange(store.checkpoint_notices(), {});
}

}  // namespace quarn_optimizer_platform::workspace
