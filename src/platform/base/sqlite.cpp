#include "platform/base/sqlite.hpp"

#include "platform/base/sqlite_log_writes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quarn_optimizer_platform::sqlite {
namespace {

// The errno behind a failure to open or read a file, which the library
// keeps beside its own code: EMFILE tells a moment without descriptors from
// a file that cannot be opened.
int system_errno_of(sqlite3* handle, int rc) {
  const int primary = rc & 0xff;
  if (handle == nullptr || (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR)) return 0;
  return sqlite3_system_errno(handle);
}

OptimizerError error_from(sqlite3* handle, int rc) {
  std::string message;
  if (handle != nullptr) {
    const char* text = sqlite3_errmsg(handle);
    if (text != nullptr) message = text;
    // sqlite3_errmsg may describe a later call than the one that failed;
    // the extended code of the connection is the one that belongs to it.
    if (rc == SQLITE_OK) rc = sqlite3_extended_errcode(handle);
  }
  if (message.empty() || message == "not an error") message = sqlite3_errstr(rc);
  return OptimizerError::sqlite(
      error::SqliteError{rc, std::move(message), system_errno_of(handle, rc)});
}

// The library keeps counts of its memory in use, which takes a process-wide
// lock around every allocation and release it makes; nothing here reads them.
// A statement writing many rows inside a transaction keeps a journal of the
// pages it touches, to undo itself alone; past 64 KiB the library moves that
// journal to a temporary file, two writes a page. The row batches' statements
// journal a few hundred KiB each: in memory up to 8 MiB, they cost a copy a
// page and no call to the system. The settings only take before the library
// is first used in the process: a process that used it first (through
// Python's own module, say) keeps its defaults.
void configure_library_once() {
  static std::once_flag configured;
  std::call_once(configured, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 8 << 20);
  });
}

ColumnType to_column_type(int type) {
  switch (type) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "integer";
    case ColumnType::Float: return "real";
    case ColumnType::Text: return "text";
    case ColumnType::Blob: return "blob";
    case ColumnType::Null: return "null";
  }
  return "null";
}

// ---- Connection ----

namespace detail {

struct StatementCache {
  // More idle statements than this are finalized when given back.
  static constexpr std::size_t kMaxKept = 256;

  using Slot = std::vector<sqlite3_stmt*>;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  // The slot of a text, where its idle statements wait, found by the text
  // and last seen at `data`.
  struct Recent {
    const char* data = nullptr;
    const std::string* text = nullptr;
    Slot* slot = nullptr;
  };

  std::mutex mutex;
  // A text's slot is made when a statement of it is first given back and
  // stays, in place, as long as the cache.
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> idle;
  std::size_t kept = 0;
  // Texts prepared again and again from the same storage (literals, the
  // writers' fixed tables) find their slot here without being hashed; a hit
  // is taken only when the slot's own text is the same.
  std::array<Recent, 64> recent{};

  Slot* slot_of(std::string_view sql) {
    Recent& seen =
        recent[((reinterpret_cast<std::uintptr_t>(sql.data()) >> 3) ^ sql.size()) % recent.size()];
    if (seen.data == sql.data() && seen.text != nullptr && *seen.text == sql) return seen.slot;
    const auto found = idle.find(sql);
    if (found == idle.end()) return nullptr;
    seen = Recent{sql.data(), &found->first, &found->second};
    return &found->second;
  }

  // An idle statement of the text, if there is one; `slot` is set to the
  // text's slot when it has one.
  sqlite3_stmt* take(std::string_view sql, Slot*& slot) {
    std::lock_guard lock(mutex);
    slot = slot_of(sql);
    if (slot == nullptr || slot->empty()) return nullptr;
    sqlite3_stmt* handle = slot->back();
    slot->pop_back();
    --kept;
    return handle;
  }

  // Into `slot`, or the slot of `sql` when that is null. False when the
  // cache is full; the caller finalizes.
  bool give_back(Slot* slot, const std::string& sql, sqlite3_stmt* handle) {
    std::lock_guard lock(mutex);
    if (kept >= kMaxKept) return false;
    if (slot == nullptr) slot = &idle[sql];
    slot->push_back(handle);
    ++kept;
    return true;
  }

  ~StatementCache() {
    for (auto& [sql, handles] : idle) {
      for (auto* handle : handles) sqlite3_finalize(handle);
    }
  }
};

struct ConnectionMemos {
  struct Watched {
    std::string table;
    // The greatest rowid of the table seen: at the first call, then in the
    // inserts of this connection.
    std::int64_t high = 0;
    std::uint64_t rewrites = 0;
    // Set once a caller takes the changed rowids; those not taken yet.
    bool logged = false;
    std::vector<std::int64_t> changed;
  };

  std::uint64_t serial = 0;
  bool hooked = false;
  std::vector<Watched> watched;
  std::unordered_map<std::type_index, std::shared_ptr<void>> kept;
};

namespace {

std::atomic<std::uint64_t> next_connection_serial{1};

void on_row_change(void* memos_pointer, int operation, const char* database, const char* table,
                   sqlite3_int64 rowid) {
  auto& memos = *static_cast<ConnectionMemos*>(memos_pointer);
  if (database == nullptr || table == nullptr || std::strcmp(database, "main") != 0) return;
  // Called for every row any statement changes: most tables are not
  // watched, and their names differ from the watched ones at the first letter.
  for (auto& watched : memos.watched) {
    if (watched.table.front() != table[0] || watched.table != table) continue;
    if (operation != SQLITE_INSERT || rowid <= watched.high) ++watched.rewrites;
    watched.high = std::max<std::int64_t>(watched.high, rowid);
    if (watched.logged) watched.changed.push_back(rowid);
    return;
  }
}

bool plain_table_name(std::string_view table) {
  return !table.empty() && std::all_of(table.begin(), table.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

}  // namespace detail

void Connection::Closer::operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }

Connection::Connection(sqlite3* handle)
    : memos_(std::make_shared<detail::ConnectionMemos>()),
      handle_(handle),
      statements_(std::make_shared<detail::StatementCache>()) {
  memos_->serial = detail::next_connection_serial.fetch_add(1);
}

Result<Connection> Connection::open(std::string_view path, const OpenOptions& options) {
  configure_library_once();
  if (path.find('\0') != std::string_view::npos) {
    return OptimizerError::sqlite(SQLITE_CANTOPEN, "path holds a NUL byte");
  }
  int flags = 0;
  switch (options.mode) {
    case OpenMode::ReadWriteCreate: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags = SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags = SQLITE_OPEN_READONLY; break;
  }
  if (options.uri_file_names) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;

  std::string owned(path);
  const char* joining_vfs = nullptr;
  if (options.join_log_frames && !options.uri_file_names && !path.empty() &&
      path != ":memory:") {
    joining_vfs = frame_joining_vfs_name();
  }
  if (joining_vfs != nullptr) {
    owned = file_uri(path, joining_vfs);
    flags |= SQLITE_OPEN_URI;
  } else if (!options.uri_file_names && owned.rfind("file:", 0) == 0) {
    // Builds of the library with URI names enabled by default read every name
    // that starts with "file:" as a URI whatever the flags say; "./" keeps
    // such a name a plain relative file name.
    owned.insert(0, "./");
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(owned.c_str(), &raw, flags, nullptr);
  Connection connection(raw);
  if (rc != SQLITE_OK) return error_from(raw, rc);
  sqlite3_extended_result_codes(raw, 1);

  if (options.busy_timeout.count() > 0) {
    const auto millis = std::min<std::int64_t>(options.busy_timeout.count(),
                                               std::numeric_limits<int>::max());
    const int busy_rc = sqlite3_busy_timeout(raw, static_cast<int>(millis));
    if (busy_rc != SQLITE_OK) return error_from(raw, busy_rc);
  }
  if (options.foreign_keys) QUARN_CHECK(connection.exec("PRAGMA foreign_keys = ON"));
  if (options.wal && options.mode != OpenMode::ReadOnly) {
    QUARN_CHECK(connection.exec("PRAGMA journal_mode = WAL"));
  }
  return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)close();
    memos_ = std::move(other.memos_);
    handle_ = std::move(other.handle_);
    statements_ = std::move(other.statements_);
    checkpoints_ = std::move(other.checkpoints_);
    enclosing_ = std::exchange(other.enclosing_, false);
  }
  return *this;
}

Status Connection::close() {
  Status stopped = ok_status();
  if (checkpoints_) {
    stopped = checkpoints_->stop();
    if (handle_) sqlite3_wal_hook(handle_.get(), nullptr, nullptr);
    checkpoints_.reset();
  }
  statements_.reset();
  handle_.reset();
  memos_.reset();
  return stopped;
}

std::uint64_t Connection::serial() const { return handle_ && memos_ ? memos_->serial : 0; }

Result<std::int64_t> Connection::data_version() {
  QUARN_TRY(auto statement, prepare("PRAGMA data_version"));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return OptimizerError::sqlite(SQLITE_ERROR, "PRAGMA data_version returned no row");
  return statement.column_int64(0);
}

Result<std::uint64_t> Connection::rewrites(std::string_view table) {
  if (!handle_ || !memos_) return OptimizerError::sqlite(SQLITE_MISUSE, "connection is closed");
  for (const auto& watched : memos_->watched) {
    if (watched.table == table) return watched.rewrites;
  }
  if (!detail::plain_table_name(table)) {
    return OptimizerError::sqlite(SQLITE_MISUSE,
                                  fmt::format("not a plain table name: {}", table));
  }
  QUARN_TRY(auto statement, prepare(fmt::format("SELECT max(rowid) FROM \"{}\"", table)));
  QUARN_TRY(const bool has_row, statement.step());
  std::int64_t high = 0;
  if (has_row) {
    QUARN_TRY(const auto found, statement.column_optional_int64(0));
    high = found.value_or(0);
  }
  if (!memos_->hooked) {
    sqlite3_update_hook(handle_.get(), &detail::on_row_change, memos_.get());
    memos_->hooked = true;
  }
  memos_->watched.push_back({std::string(table), high, 0, false, {}});
  return std::uint64_t{0};
}

Result<std::vector<std::int64_t>> Connection::take_changed_rowids(std::string_view table) {
  QUARN_TRY(const std::uint64_t rewritten, rewrites(table));
  (void)rewritten;
  for (auto& watched : memos_->watched) {
    if (watched.table != table) continue;
    watched.logged = true;
    return std::exchange(watched.changed, {});
  }
  return std::vector<std::int64_t>();
}

std::optional<std::vector<std::int64_t>> Connection::changed_rowids(std::string_view table) const {
  if (!memos_) return std::nullopt;
  for (const auto& watched : memos_->watched) {
    if (watched.table == table && watched.logged) return watched.changed;
  }
  return std::nullopt;
}

std::shared_ptr<void>& Connection::kept_slot(const std::type_info& type) {
  if (!memos_) memos_ = std::make_shared<detail::ConnectionMemos>();
  return memos_->kept[std::type_index(type)];
}

Status Connection::checkpoint_in_background(const CheckpointSettings& settings) {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "connection is closed");
  const char* file_name = sqlite3_db_filename(handle_.get(), "main");
  if (file_name == nullptr || *file_name == '\0') return ok_status();
  int synchronous = 1;
  {
    QUARN_TRY(auto statement, prepare("PRAGMA synchronous"));
    QUARN_TRY(const bool has_row, statement.step());
    if (has_row) {
      QUARN_TRY(const std::int64_t level, statement.column_int64(0));
      synchronous = static_cast<int>(level);
    }
  }
  if (checkpoints_) {
    QUARN_CHECK(checkpoints_->stop());
    checkpoints_.reset();
  }
  checkpoints_ = std::make_unique<detail::BackgroundCheckpoints>(settings, file_name, vfs_name(),
                                                                 synchronous);
  sqlite3_wal_hook(handle_.get(), &detail::BackgroundCheckpoints::on_commit, checkpoints_.get());
  return ok_status();
}

bool Connection::run_requested_checkpoint() {
  return checkpoints_ ? checkpoints_->run_requested() : false;
}

void Connection::wait_for_checkpoints() {
  if (checkpoints_) checkpoints_->wait_until_idle();
}

Status Connection::fold_log() {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "connection is closed");
  const int rc =
      sqlite3_wal_checkpoint_v2(handle_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  const int primary = rc & 0xff;
  if (rc == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return ok_status();
  return failure();
}

OptimizerError Connection::failure() const {
  return error_from(handle_.get(), sqlite3_extended_errcode(handle_.get()));
}

Status Connection::exec(std::string_view sql) {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "connection is closed");
  const std::string owned(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(handle_.get(), owned.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok_status();
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  const int code = sqlite3_extended_errcode(handle_.get());
  return OptimizerError::sqlite(
      error::SqliteError{code, std::move(text), system_errno_of(handle_.get(), code)});
}

Status Connection::run_kept(std::string_view sql) {
  QUARN_TRY(auto statement, prepare(sql));
  return statement.run();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "connection is closed");
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return OptimizerError::sqlite(SQLITE_TOOBIG, "statement text too long");
  }
  // A text with a slot is given back there; only one without is copied.
  detail::StatementCache::Slot* slot = nullptr;
  if (statements_) {
    if (sqlite3_stmt* kept = statements_->take(sql, slot)) {
      return Statement(kept, Statement::Finalizer{statements_, {}, slot});
    }
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(handle_.get(), sql.data(), static_cast<int>(sql.size()),
                                    &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return error_from(handle_.get(), rc);
  }
  if (raw == nullptr) return OptimizerError::sqlite(SQLITE_MISUSE, "statement text is empty");
  return Statement(raw, Statement::Finalizer{statements_,
                                             slot != nullptr ? std::string() : std::string(sql),
                                             slot});
}

error::SqliteError Connection::last_error() const {
  if (!handle_) return error::SqliteError{SQLITE_MISUSE, "connection is closed"};
  return sqlite_error_of(failure());
}

std::int64_t Connection::last_insert_rowid() const {
  return handle_ ? sqlite3_last_insert_rowid(handle_.get()) : 0;
}

std::int64_t Connection::changes() const { return handle_ ? sqlite3_changes64(handle_.get()) : 0; }
std::int64_t Connection::total_changes() const {
  return handle_ ? sqlite3_total_changes64(handle_.get()) : 0;
}

std::string Connection::vfs_name() const {
  if (!handle_) return {};
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(handle_.get(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      vfs == nullptr || vfs->zName == nullptr) {
    return {};
  }
  return vfs->zName;
}

// ---- Statement ----

void Statement::Finalizer::operator()(sqlite3_stmt* handle) const {
  if (const auto kept = cache.lock()) {
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    if (kept->give_back(slot, sql, handle)) return;
  }
  sqlite3_finalize(handle);
}

OptimizerError Statement::failure(int rc) const {
  return error_from(handle_ ? sqlite3_db_handle(handle_.get()) : nullptr, rc);
}

Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return ok_status();
  return failure(rc);
}

OptimizerError Statement::mismatch(int index, std::string_view expected) const {
  return OptimizerError::sqlite(
      SQLITE_MISMATCH, fmt::format("column {} ({}) holds {}, expected {}", index,
                                   column_name(index), column_type_name(column_type(index)),
                                   expected));
}

Status Statement::bind_text(int index, std::string_view value) {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "statement is not prepared");
  // A null data pointer would bind NULL; an empty text must stay a text.
  static const char kEmpty = 0;
  const char* data = value.data() != nullptr ? value.data() : &kEmpty;
  return check_bind(
      sqlite3_bind_text64(handle_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_text_unowned(int index, std::string_view value) {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "statement is not prepared");
  static const char kEmpty = 0;
  const char* data = value.data() != nullptr ? value.data() : &kEmpty;
  return check_bind(
      sqlite3_bind_text64(handle_.get(), index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "statement is not prepared");
  // A null data pointer would bind NULL; an empty blob must stay a blob.
  static const char kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return check_bind(
      sqlite3_bind_blob64(handle_.get(), index, data, bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_int64(int index, std::int64_t value) {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "statement is not prepared");
  return check_bind(sqlite3_bind_int64(handle_.get(), index, value));
}

Status Statement::bind_double(int index, double value) {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "statement is not prepared");
  return check_bind(sqlite3_bind_double(handle_.get(), index, value));
}

Status Statement::bind_null(int index) {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "statement is not prepared");
  return check_bind(sqlite3_bind_null(handle_.get(), index));
}

Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "statement is not prepared");
  const int rc = sqlite3_step(handle_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure(rc);
}

Status Statement::run() {
  while (true) {
    QUARN_TRY(const bool has_row, step());
    if (!has_row) return ok_status();
  }
}

Status Statement::reset() {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "statement is not prepared");
  const int rc = sqlite3_reset(handle_.get());
  if (rc == SQLITE_OK) return ok_status();
  return failure(rc);
}

void Statement::clear_bindings() {
  if (handle_) sqlite3_clear_bindings(handle_.get());
}

int Statement::column_count() const { return handle_ ? sqlite3_column_count(handle_.get()) : 0; }

std::string Statement::column_name(int index) const {
  if (!handle_) return {};
  const char* name = sqlite3_column_name(handle_.get(), index);
  return name != nullptr ? std::string(name) : std::string();
}

ColumnType Statement::column_type(int index) const {
  if (!handle_) return ColumnType::Null;
  return to_column_type(sqlite3_column_type(handle_.get(), index));
}

bool Statement::column_is_null(int index) const { return column_type(index) == ColumnType::Null; }

Result<std::string> Statement::column_text(int index) const {
  if (column_type(index) != ColumnType::Text) return mismatch(index, "text");
  const auto* data = sqlite3_column_text(handle_.get(), index);
  const int size = sqlite3_column_bytes(handle_.get(), index);
  if (data == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::optional<std::string>();
  QUARN_TRY(auto text, column_text(index));
  return std::optional<std::string>(std::move(text));
}

Result<std::string> Statement::column_blob(int index) const {
  if (column_type(index) != ColumnType::Blob) return mismatch(index, "blob");
  const void* data = sqlite3_column_blob(handle_.get(), index);
  const int size = sqlite3_column_bytes(handle_.get(), index);
  if (data == nullptr) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (column_type(index) != ColumnType::Integer) return mismatch(index, "integer");
  return static_cast<std::int64_t>(sqlite3_column_int64(handle_.get(), index));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  if (column_is_null(index)) return std::optional<std::int64_t>();
  QUARN_TRY(const auto value, column_int64(index));
  return std::optional<std::int64_t>(value);
}

Result<double> Statement::column_double(int index) const {
  const ColumnType type = column_type(index);
  if (type != ColumnType::Float && type != ColumnType::Integer) return mismatch(index, "real");
  return sqlite3_column_double(handle_.get(), index);
}

Result<std::optional<double>> Statement::column_optional_double(int index) const {
  if (column_is_null(index)) return std::optional<double>();
  QUARN_TRY(const double value, column_double(index));
  return std::optional<double>(value);
}

ResetOnExit::~ResetOnExit() {
  if (statement_->is_prepared()) {
    (void)statement_->reset();
    statement_->clear_bindings();
  }
}

// ---- Transaction ----

namespace {
// Nested savepoints share the name: RELEASE and ROLLBACK TO take the newest.
constexpr std::string_view kNestedSavepoint = "SAVEPOINT quarn_nested";
constexpr std::string_view kReleaseNested = "RELEASE quarn_nested";
constexpr std::string_view kRollbackNested = "ROLLBACK TO quarn_nested";
}  // namespace

bool Connection::in_transaction() const {
  return handle_ != nullptr && sqlite3_get_autocommit(handle_.get()) == 0;
}

void Connection::release_memory() {
  if (handle_) (void)sqlite3_db_release_memory(handle_.get());
}

Result<bool> Connection::file_has_moved() const {
  if (!handle_) return OptimizerError::sqlite(SQLITE_MISUSE, "connection is closed");
  int moved = 0;
  const int rc = sqlite3_file_control(handle_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (rc != SQLITE_OK) return error_from(handle_.get(), rc);
  return moved != 0;
}

Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  if (connection.in_enclosing_transaction()) {
    // The enclosing transaction holds whatever lock it took.
    QUARN_CHECK(connection.run_kept(kNestedSavepoint));
    return Transaction(connection, Role::Nested);
  }
  return begin_as(connection, kind, Role::Plain);
}

Result<Transaction> Transaction::begin_enclosing(Connection& connection, TransactionKind kind) {
  return begin_as(connection, kind, Role::Enclosing);
}

Result<Transaction> Transaction::begin_as(Connection& connection, TransactionKind kind,
                                          Role role) {
  std::string_view sql = "BEGIN DEFERRED";
  if (kind == TransactionKind::Immediate) sql = "BEGIN IMMEDIATE";
  if (kind == TransactionKind::Exclusive) sql = "BEGIN EXCLUSIVE";
  QUARN_CHECK(connection.run_kept(sql));
  if (role == Role::Enclosing) connection.enclosing_ = true;
  return Transaction(connection, role);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), role_(other.role_) {
  other.connection_ = nullptr;
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)rollback();
}

void Transaction::ended() {
  if (role_ == Role::Enclosing) connection_->enclosing_ = false;
  connection_ = nullptr;
}

Status Transaction::commit() {
  if (connection_ == nullptr) {
    return OptimizerError::sqlite(SQLITE_MISUSE, "transaction is no longer active");
  }
  Connection* connection = connection_;
  if (!connection->is_open()) {
    ended();
    return OptimizerError::sqlite(SQLITE_MISUSE, "connection is closed");
  }
  if (role_ == Role::Nested) {
    // An error that rolled the enclosing transaction back took the
    // savepoint with it: nothing is left to keep.
    if (!connection->in_transaction()) {
      ended();
      return OptimizerError::sqlite(SQLITE_ABORT, "the enclosing transaction was rolled back");
    }
    const Status released = connection->run_kept(kReleaseNested);
    if (released.ok()) ended();
    return released;
  }
  const Status committed = connection->run_kept("COMMIT");
  // A failed COMMIT (for example SQLITE_BUSY) leaves the transaction open; the
  // guard stays active so that dropping it rolls back.
  if (committed.ok() || !connection->in_transaction()) ended();
  return committed;
}

Status Transaction::rollback() {
  if (connection_ == nullptr) return ok_status();
  Connection* connection = connection_;
  const Role role = role_;
  ended();
  // An error may already have rolled SQLite back on its own.
  if (!connection->is_open() || !connection->in_transaction()) return ok_status();
  if (role == Role::Nested) {
    // Undone to where it began, then taken off the stack; the enclosing
    // transaction goes on.
    QUARN_CHECK(connection->run_kept(kRollbackNested));
    return connection->run_kept(kReleaseNested);
  }
  return connection->run_kept("ROLLBACK");
}

error::SqliteError sqlite_error_of(const OptimizerError& error) {
  if (const auto* kind = error.get_if<error::SqliteKind>()) return kind->error;
  return error::SqliteError{0, error.to_string()};
}

}  // namespace quarn_optimizer_platform::sqlite
