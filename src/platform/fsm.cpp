/*
 * Keeps an append-only log of state transitions in a SQLite file in the run directory.
 * TransitionLog::open prepares the file and one connection, which sinks and batches share together
 * with a mutex, a clock and a broken flag. A sink call locks the mutex for that call alone, while
 * a batch holds both the mutex and a write transaction from begin_batch until it is destroyed, and
 * its rows last only if commit is called. Both go through the same SQL helpers, which expect the
 * lock to be held already. Reading a whole log uses a separate read-only connection.
 */
#include "platform/fsm.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json_reader.hpp"

namespace quarn_optimizer_platform::fsm {
namespace {

// How long SQLite keeps trying when another connection holds a lock it needs, before it reports
// busy; here 5 seconds, for writers and readers alike.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Run at each open, so every statement has IF NOT EXISTS. seq is an INTEGER PRIMARY KEY and so an
// alias of the rowid: SQLite assigns it when an insert leaves it out. The entity index ends in
// seq, which lets the latest state of an entity be found from the end of its range without
// sorting.
constexpr std::string_view kLogSchema = R"sql(
CREATE TABLE IF NOT EXISTS transitions (
  seq INTEGER PRIMARY KEY,
  ts_unix_ms INTEGER NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  from_state TEXT,
  to_state TEXT NOT NULL,
  trigger TEXT NOT NULL,
  generation INTEGER,
  parent_id TEXT,
  metadata TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS ix_transitions_entity ON transitions (entity_type, entity_id, seq);
CREATE INDEX IF NOT EXISTS ix_transitions_time ON transitions (entity_type, ts_unix_ms);
CREATE INDEX IF NOT EXISTS ix_transitions_state ON transitions (entity_type, to_state, seq);
)sql";

// Holds the shared lock; marks the connection broken when the scope is left
// by an exception, since the statement it was running may be half done.
class LockedConnection {
 public:
  // Records how many exceptions are in flight at the start. If the object is made during
  // unwinding, with the count already 1, leaving normally still sees 1 and does not mark the
  // connection broken.
  explicit LockedConnection(detail::SharedConnection& shared)
      : shared_(shared), lock_(shared.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~LockedConnection() {
    // The destructor body runs before lock_ is destroyed, so the flag is written under the mutex.
    // Errors returned as a Result do not raise the count and leave the connection usable.
    if (std::uncaught_exceptions() > exceptions_) shared_.broken = true;
  }
  LockedConnection(const LockedConnection&) = delete;
  LockedConnection& operator=(const LockedConnection&) = delete;

  bool broken() const { return shared_.broken; }
  sqlite::Connection& connection() { return shared_.connection; }

 private:
  detail::SharedConnection& shared_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

// The answer once the broken flag is set. Nothing in these methods clears the flag, so later calls
// on the same shared connection get this error too.
OptimizerError poisoned() { return OptimizerError::invariant("transition log mutex poisoned"); }

// Milliseconds since the epoch, held within the range 0 to the int64 maximum instead of wrapping.
// Times before the epoch give 0.
std::int64_t unix_millis(const system::Clock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  // Whole seconds and the remainder are converted apart so that the overflow test can be made
  // before multiplying. 1.234567 seconds splits into 1 and 234 milliseconds, giving 1 * 1000 + 234
  // = 1234.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The bound is rearranged so that the test itself cannot overflow: it holds exactly when seconds
  // * 1000 + millis would pass kMax.
  if (seconds.count() > (kMax - millis) / 1000) return kMax;
  return seconds.count() * 1000 + millis;
}

}  // namespace

namespace detail {

OptimizerError unknown_stored_state(std::string_view entity_type, std::string_view text,
                                    std::string_view entity_id) {
  // Quoted as JSON so that an empty state, or one with spaces or control characters, is still
  // visible in the message.
  std::string quoted;
  json::append_quoted(quoted, text);
  return OptimizerError::invariant(fmt::format("transition log contains unknown {} state {} for entity {}",
                                               entity_type, quoted, entity_id));
}

}  // namespace detail

// Maps a run's transition onto the general log record. ts_unix_ms is not set here, so recording
// takes the time from the clock; the transition's own time is kept as "at" in the metadata.
TransitionRecord run_transition_record(const state_machine::OptimizerTransition& transition) {
  TransitionRecord record;
  record.entity_type = "run";
  record.entity_id = transition.run_id;
  record.from_state = std::string(state_machine::as_str(transition.from));
  record.to_state = std::string(state_machine::as_str(transition.to));
  record.trigger = std::string(state_machine::as_str(transition.trigger));
  const auto generation = transition.details.find("generation");
  if (generation != transition.details.end()) {
    // is_number_integer is also true for unsigned numbers, hence the second test: this branch
    // takes signed values only, and unsigned ones go to the range check below.
    if (generation->second.is_number_integer() && !generation->second.is_number_unsigned()) {
      record.generation = generation->second.get<std::int64_t>();
    } else if (generation->second.is_number_unsigned() &&
               generation->second.get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // The check above makes this cast exact. A larger value, such as 2^63, or one that is not an
      // integer leaves the generation column empty, but the value still reaches the metadata.
      record.generation = static_cast<std::int64_t>(generation->second.get<std::uint64_t>());
    }
  }
  Json metadata = Json::object();
  for (const auto& [key, value] : transition.details) metadata[key] = value;
  // Written after the details are copied, so "message" and "at" from the transition replace
  // details with the same keys.
  metadata["message"] = transition.message;
  metadata["at"] = transition.at;
  record.metadata = std::move(metadata);
  return record;
}

namespace {

// Takes the row with the highest seq, not the latest timestamp, since timestamps can be given by
// callers and need not rise. The caller must hold the connection's mutex.
Result<std::optional<std::string>> latest_state_on(sqlite::Connection& connection,
                                                   std::string_view entity_type,
                                                   std::string_view entity_id) {
  QUARN_TRY(auto statement,
            connection.prepare(
                "SELECT to_state FROM transitions WHERE entity_type = ?1 AND entity_id = ?2 "
                "ORDER BY seq DESC LIMIT 1"));
  QUARN_CHECK(statement.bind_text(1, entity_type));
  QUARN_CHECK(statement.bind_text(2, entity_id));
  QUARN_TRY(const bool has_row, statement.step());
  // No row means the entity has never been logged. That is a success with an empty optional,
  // distinct from a failed query.
  if (!has_row) return std::optional<std::string>();
  QUARN_TRY(auto state, statement.column_text(0));
  return std::optional<std::string>(std::move(state));
}

// The generation is compared with IS rather than =, because in SQL NULL = NULL is not true. An
// empty generation therefore matches just the rows stored without one, and generation 3 matches
// only rows with 3.
Result<bool> has_transition_on(sqlite::Connection& connection, std::string_view entity_type,
                               std::string_view entity_id, std::string_view to_state,
                               std::string_view trigger, std::optional<std::int64_t> generation) {
  QUARN_TRY(auto statement,
            connection.prepare(
                "SELECT 1 FROM transitions WHERE entity_type = ?1 AND entity_id = ?2 AND "
                "to_state = ?3 AND trigger = ?4 AND generation IS ?5 LIMIT 1"));
  QUARN_CHECK(statement.bind_text(1, entity_type));
  QUARN_CHECK(statement.bind_text(2, entity_id));
  QUARN_CHECK(statement.bind_text(3, to_state));
  QUARN_CHECK(statement.bind_text(4, trigger));
  if (generation) {
    QUARN_CHECK(statement.bind_int64(5, *generation));
  } else {
    QUARN_CHECK(statement.bind_null(5));
  }
  // One row is enough: step gives true if a match exists and false if there is none.
  return statement.step();
}

// Inserts the row; returns its seq. The texts are bound where they lie: the
// statement is given back, its bindings cleared, before they go.
Result<std::int64_t> insert_row_on(sqlite::Connection& connection, std::int64_t ts_unix_ms,
                                   std::string_view entity_type, std::string_view entity_id,
                                   std::optional<std::string_view> from_state,
                                   std::string_view to_state, std::string_view trigger,
                                   std::optional<std::int64_t> generation,
                                   std::optional<std::string_view> parent_id,
                                   std::string_view metadata_text) {
  QUARN_TRY(auto statement,
            connection.prepare(
                "INSERT INTO transitions (ts_unix_ms, entity_type, entity_id, from_state, "
                "to_state, trigger, generation, parent_id, metadata) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  QUARN_CHECK(statement.bind_int64(1, ts_unix_ms));
  QUARN_CHECK(statement.bind_text_unowned(2, entity_type));
  QUARN_CHECK(statement.bind_text_unowned(3, entity_id));
  // A missing value is stored as NULL, not as empty text, so the reader can tell the two apart.
  // generation and parent_id follow the same rule.
  if (from_state) {
    QUARN_CHECK(statement.bind_text_unowned(4, *from_state));
  } else {
    QUARN_CHECK(statement.bind_null(4));
  }
  QUARN_CHECK(statement.bind_text_unowned(5, to_state));
  QUARN_CHECK(statement.bind_text_unowned(6, trigger));
  if (generation) {
    QUARN_CHECK(statement.bind_int64(7, *generation));
  } else {
    QUARN_CHECK(statement.bind_null(7));
  }
  if (parent_id) {
    QUARN_CHECK(statement.bind_text_unowned(8, *parent_id));
  } else {
    QUARN_CHECK(statement.bind_null(8));
  }
  QUARN_CHECK(statement.bind_text_unowned(9, metadata_text));
  QUARN_CHECK(statement.run());
  // This is the new seq, as seq aliases the rowid. It belongs to this insert because the caller
  // holds the mutex, so no other thread can insert on the connection in between.
  return connection.last_insert_rowid();
}

// The view points into the given string, which must outlive it. An empty optional stays empty and
// so ends up as NULL.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

Result<std::int64_t> insert_on(sqlite::Connection& connection, const TransitionRecord& record,
                               std::int64_t ts_unix_ms, const std::string& metadata_text) {
  return insert_row_on(connection, ts_unix_ms, record.entity_type, record.entity_id,
                       optional_view(record.from_state), record.to_state, record.trigger,
                       record.generation, optional_view(record.parent_id), metadata_text);
}

// Moves the record's strings into the row. Call it only after the insert has finished, since the
// insert binds views into those same strings.
TransitionRow stored_row(TransitionRecord record, std::int64_t seq, std::int64_t ts_unix_ms) {
  return TransitionRow{seq,
                       ts_unix_ms,
                       std::move(record.entity_type),
                       std::move(record.entity_id),
                       std::move(record.from_state),
                       std::move(record.to_state),
                       std::move(record.trigger),
                       record.generation,
                       std::move(record.parent_id),
                       std::move(record.metadata)};
}

}  // namespace

// Locks for this one query, so another writer may add a row before the caller acts on the answer.
// When the answer decides what to write, use a batch.
Result<std::optional<std::string>> TransitionSink::latest_state(std::string_view entity_type,
                                                                std::string_view entity_id) const {
  LockedConnection locked(*shared_);
  if (locked.broken()) return poisoned();
  return latest_state_on(locked.connection(), entity_type, entity_id);
}

Result<bool> TransitionSink::has_transition(std::string_view entity_type,
                                            std::string_view entity_id, std::string_view to_state,
                                            std::string_view trigger,
                                            std::optional<std::int64_t> generation) const {
  LockedConnection locked(*shared_);
  if (locked.broken()) return poisoned();
  return has_transition_on(locked.connection(), entity_type, entity_id, to_state, trigger,
                           generation);
}

Result<TransitionRow> TransitionSink::record(TransitionRecord record) const {
  // Serialized before the lock is taken, which keeps the locked part short. An exception thrown
  // here also cannot mark the connection broken.
  const std::string metadata_text = json::write_compact(record.metadata);
  // A time given in the record wins over the clock. The clock is read before the lock, so with
  // several threads the order of timestamps can differ from the order of seq.
  const std::int64_t ts_unix_ms =
      record.ts_unix_ms ? *record.ts_unix_ms : unix_millis(*shared_->clock);
  std::int64_t seq = 0;
  {
    // The inner block ends the lock before the row is built, as stored_row needs no connection.
    LockedConnection locked(*shared_);
    if (locked.broken()) return poisoned();
    QUARN_TRY(seq, insert_on(locked.connection(), record, ts_unix_ms, metadata_text));
  }
  return stored_row(std::move(record), seq, ts_unix_ms);
}

// Tells whether this sink's connection can be reused instead of opening the log anew. Any doubt
// answers false.
bool TransitionSink::can_serve_another_opening(const system::Clock& clock) const {
  // A use count of 1 means no other sink, log or batch shares the connection. The null test comes
  // first, since the lines below dereference shared_.
  if (shared_ == nullptr || shared_.use_count() != 1) return false;
  const std::lock_guard lock(shared_->mutex);
  // Clocks are compared by address: a different clock object would give different times even if it
  // is of the same type.
  if (shared_->broken || shared_->clock != &clock || !shared_->connection.is_open() ||
      shared_->connection.in_transaction()) {
    return false;
  }
  // The path may now lead to another file than the one the connection has open. If the check
  // itself fails, that counts as moved.
  const auto moved = shared_->connection.file_has_moved();
  return moved.ok() && !*moved;
}

Result<TransitionBatch> TransitionSink::begin_batch() const {
  // Held for the whole life of the batch, not just this call. The mutex is not recursive, so a
  // thread with an open batch must use the batch's methods; calling the sink's latest_state,
  // has_transition, record or begin_batch would lock it a second time. If the transaction cannot
  // begin, the lock is released on return.
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->broken) return poisoned();
  // Immediate: the batch holds the file's write lock from its first read,
  // so its moves are checked against the rows they are committed after.
  QUARN_TRY(auto transaction,
            sqlite::Transaction::begin(shared_->connection, sqlite::TransactionKind::Immediate));
  return TransitionBatch(shared_, std::move(lock), std::move(transaction));
}

// Takes over a mutex already locked and a transaction already begun. The exception count taken
// here is the baseline for the destructor.
TransitionBatch::TransitionBatch(std::shared_ptr<detail::SharedConnection> shared,
                                 std::unique_lock<std::mutex> lock,
                                 sqlite::Transaction transaction)
    : shared_(std::move(shared)),
      lock_(std::move(lock)),
      transaction_(std::move(transaction)),
      exceptions_(std::uncaught_exceptions()) {}

// The baseline count moves along unchanged, so the new object judges exceptions from when the
// batch began. The source is left without the lock, which its destructor and usable() take as the
// sign that it no longer stands for a batch.
TransitionBatch::TransitionBatch(TransitionBatch&& other) noexcept
    : shared_(std::move(other.shared_)),
      lock_(std::move(other.lock_)),
      transaction_(std::move(other.transaction_)),
      exceptions_(other.exceptions_) {
  // Moving from an optional leaves it engaged with a moved-from value, so it has to be emptied
  // explicitly.
  other.transaction_.reset();
}

TransitionBatch::~TransitionBatch() {
  // A moved-from batch owns no lock and its shared_ is null, so it must stop before the lines
  // below use shared_.
  if (!lock_.owns_lock()) return;
  // Left by an exception, the statement it was running may be half done.
  if (std::uncaught_exceptions() > exceptions_) shared_->broken = true;
  // Destroys the transaction while the mutex is still held, because members such as lock_ go only
  // after this body. The connection is thus not given to another thread with the batch's
  // transaction still on it.
  transaction_.reset();
}

// Guards each operation of the batch. The lock is tested first because shared_ is null in a
// moved-from batch; the short circuit keeps it from being dereferenced. The transaction test comes
// after and catches use following commit.
Status TransitionBatch::usable() const {
  if (!lock_.owns_lock() || shared_->broken) return poisoned();
  if (!transaction_ || !transaction_->is_active()) {
    return OptimizerError::invariant("transition batch is already committed");
  }
  return {};
}

// Runs inside the batch's transaction, so it also sees rows the batch has added but not yet
// committed.
Result<std::optional<std::string>> TransitionBatch::latest_state(
    std::string_view entity_type, std::string_view entity_id) const {
  QUARN_CHECK(usable());
  return latest_state_on(shared_->connection, entity_type, entity_id);
}

Result<bool> TransitionBatch::has_transition(std::string_view entity_type,
                                             std::string_view entity_id,
                                             std::string_view to_state, std::string_view trigger,
                                             std::optional<std::int64_t> generation) const {
  QUARN_CHECK(usable());
  return has_transition_on(shared_->connection, entity_type, entity_id, to_state, trigger,
                           generation);
}

// The returned seq is assigned at once, but the row is kept only if the batch is committed. Do not
// pass the seq on as lasting before then.
Result<TransitionRow> TransitionBatch::record(TransitionRecord record) const {
  QUARN_CHECK(usable());
  const std::string metadata_text = json::write_compact(record.metadata);
  const std::int64_t ts_unix_ms =
      record.ts_unix_ms ? *record.ts_unix_ms : unix_millis(*shared_->clock);
  QUARN_TRY(const std::int64_t seq,
            insert_on(shared_->connection, record, ts_unix_ms, metadata_text));
  return stored_row(std::move(record), seq, ts_unix_ms);
}

// For callers that already hold the fields as views and the metadata as text, so no record or row
// is built. metadata_text must be valid JSON, because read_path parses it and a single row that
// does not parse fails the whole read.
Status TransitionBatch::insert_row(std::optional<std::int64_t> at, std::string_view entity_type,
                                   std::string_view entity_id,
                                   std::optional<std::string_view> from_state,
                                   std::string_view to_state, std::string_view trigger,
                                   std::optional<std::int64_t> generation,
                                   std::optional<std::string_view> parent_id,
                                   std::string_view metadata_text) const {
  QUARN_CHECK(usable());
  const std::int64_t ts_unix_ms = at ? *at : unix_millis(*shared_->clock);
  QUARN_CHECK(insert_row_on(shared_->connection, ts_unix_ms, entity_type, entity_id, from_state,
                            to_state, trigger, generation, parent_id, metadata_text));
  return {};
}

// Once this succeeds the transaction is no longer active, so a second commit or a further record
// gets the "already committed" error. The mutex stays locked until the batch is destroyed, so let
// the batch go soon after.
Status TransitionBatch::commit() {
  QUARN_CHECK(usable());
  return transaction_->commit();
}

Result<TransitionLog> TransitionLog::open(const std::filesystem::path& run_dir,
                                          const system::Clock& clock,
                                          const files::FileSystem& file_system) {
  std::filesystem::path path = run_dir / kTransitionLogFileName;
  const std::filesystem::path parent = path.parent_path();
  // parent_path is empty when run_dir is empty, and the log then lies in the working directory
  // with nothing to create.
  if (!parent.empty()) QUARN_CHECK(file_system.create_directories(parent));
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenMode::ReadWriteCreate;
  // The log's own lock guards the connection. URI names stay off, as for the
  // workspace: a run directory name must not switch locking or the VFS.
  options.no_mutex = true;
  options.busy_timeout = kBusyTimeout;
  options.join_log_frames = true;
  QUARN_TRY(auto connection, sqlite::Connection::open(path.string(), options));
  // In WAL mode readers can go on while a writer commits. With synchronous NORMAL a power loss may
  // drop the latest commits, but does not corrupt the database.
  QUARN_CHECK(connection.exec("PRAGMA journal_mode = WAL;\n"
                              "PRAGMA synchronous = NORMAL;\n"
                              "PRAGMA foreign_keys = ON;\n"));
  QUARN_CHECK(connection.exec(kLogSchema));
  auto shared = std::make_shared<detail::SharedConnection>();
  shared->connection = std::move(connection);
  // Only the address is kept, so the clock must outlive the log and whatever else shares this
  // connection.
  shared->clock = &clock;
  return TransitionLog(std::move(path), std::move(shared));
}

Result<std::vector<TransitionRow>> TransitionLog::read_run_dir(
    const std::filesystem::path& run_dir, const files::FileSystem& file_system) {
  return read_path(run_dir / kTransitionLogFileName, file_system);
}

Result<std::vector<TransitionRow>> TransitionLog::read_path(const std::filesystem::path& path,
                                                            const files::FileSystem& file_system) {
  // A run without a log yet reads as an empty list, not as an error. The test is needed because a
  // read-only open does not create the file and would fail.
  if (!file_system.exists(path)) return std::vector<TransitionRow>();
  sqlite::OpenOptions options;
  // Opens its own connection, so it takes no part in the log's mutex or broken flag, and it
  // neither creates tables nor sets the journal mode.
  options.mode = sqlite::OpenMode::ReadOnly;
  options.busy_timeout = kBusyTimeout;
  QUARN_TRY(auto connection, sqlite::Connection::open(path.string(), options));
  QUARN_TRY(auto statement,
            connection.prepare("SELECT seq, ts_unix_ms, entity_type, entity_id, from_state, "
                               "to_state, trigger, generation, parent_id, metadata "
                               "FROM transitions ORDER BY seq ASC"));
  std::vector<TransitionRow> rows;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    TransitionRow row;
    // Column numbers follow the SELECT list and start at 0, while bind parameters start at 1. A
    // change to the list must be matched here.
    QUARN_TRY(row.seq, statement.column_int64(0));
    QUARN_TRY(row.ts_unix_ms, statement.column_int64(1));
    QUARN_TRY(row.entity_type, statement.column_text(2));
    QUARN_TRY(row.entity_id, statement.column_text(3));
    // from_state, generation and parent_id may be NULL in the table, so they are read as
    // optionals.
    QUARN_TRY(row.from_state, statement.column_optional_text(4));
    QUARN_TRY(row.to_state, statement.column_text(5));
    QUARN_TRY(row.trigger, statement.column_text(6));
    QUARN_TRY(row.generation, statement.column_optional_int64(7));
    QUARN_TRY(row.parent_id, statement.column_optional_text(8));
    QUARN_TRY(const auto metadata_text, statement.column_text(9));
    // A failure here, or in any column above, returns the error and drops the rows already
    // gathered, so callers get the complete log or none of it.
    QUARN_TRY(row.metadata, json_reader::parse_json(metadata_text));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quarn_optimizer_platform::fsm
