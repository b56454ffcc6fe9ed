#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/sqlite_checkpoints.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn_optimizer_platform::sqlite {

// Every failure of this module is an OptimizerError of the SQLite kind; callers
// that report SQLite failures under a kind of their own read the cause back
// with `sqlite_error_of`.

enum class OpenMode : std::uint8_t {
  ReadWriteCreate,  // read and write, creating the file when it is missing
  ReadWrite,        // read and write an existing file
  ReadOnly,
};

struct OpenOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  // Lets "file:" names carry URI parameters. Off by default: a path that comes
  // from configuration must never be able to switch the VFS, locking or mode.
  bool uri_file_names = false;
  // Opens the file through the frame-joining VFS (sqlite_log_writes.hpp): one
  // write per frame of the write-ahead log instead of two, the same bytes on
  // disk. The path stays a plain file name: it is passed on percent-encoded,
  // so nothing in it can carry URI parameters. Ignored for URI names, for
  // ":memory:" and the empty (temporary) name, and when SQLite refused the VFS.
  bool join_log_frames = false;
  // The connection skips its own mutex; it must then stay on one thread at a time.
  bool no_mutex = false;
  std::chrono::milliseconds busy_timeout{0};
  bool wal = false;
  bool foreign_keys = false;
};

enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

std::string_view column_type_name(ColumnType type);

class Statement;

namespace detail {
// Prepared statements of one connection kept for reuse, by SQL text.
struct StatementCache;
// What a connection keeps for the memos of what was read through it.
struct ConnectionMemos;
}  // namespace detail

class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept = default;
  // Closes this connection first, its folding thread before its handle.
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` with the options; a path holding a NUL byte is refused.
  static Result<Connection> open(std::string_view path, const OpenOptions& options = {});

  bool is_open() const { return handle_ != nullptr; }
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // Whether the open transaction was begun as an enclosing one.
  bool in_enclosing_transaction() const { return enclosing_ && in_transaction(); }
  // Whether the main database's file is no longer the one at its path
  // (removed, or another put in its place, since the connection opened it):
  // its writes would reach a file no opening of the path finds.
  Result<bool> file_has_moved() const;
  // Gives back the memory of the pages the connection caches and no
  // statement holds; the next reads take them from the file again.
  void release_memory();
  // Closes now; statements still alive keep the handle until they are
  // finalized. A folding thread is stopped first, so that the handle is the
  // last on the file when it is alone there; a failure of the thread that no
  // commit has reported yet comes back here.
  Status close();

  // Folds the write-ahead log on a thread of its own from now on, instead of
  // inside the commit that fills it (see sqlite_checkpoints.hpp). A commit
  // after a failed pass reports the failure (it has committed all the same).
  // Nothing changes for a database without a file.
  Status checkpoint_in_background(const CheckpointSettings& settings = {});
  // With manual settings: runs the pass a commit asked for, if any, now, on
  // the calling thread; false when there was none.
  bool run_requested_checkpoint();
  // Returns once the folding thread has no pass asked for or running.
  void wait_for_checkpoints();
  // Folds what the write-ahead log holds into the database now, on the
  // calling thread, in a pass that keeps no reader out. The close of the
  // last connection folds the rest under a lock that does: folded first, the
  // close holds it only to remove the log. A pass another holds is no
  // failure; nothing is folded then.
  Status fold_log();

  // Runs every statement of the text in turn (no parameters, rows discarded).
  Status exec(std::string_view sql);
  // Runs the one statement of the text (no parameters, rows discarded) on a
  // kept prepared statement: for the short texts run at every write, such as
  // BEGIN, COMMIT or a PRAGMA setting, which `exec` compiles on every call.
  Status run_kept(std::string_view sql);
  // A statement of the text. A statement given back (destroyed) is reset,
  // cleared and kept for the next `prepare` of the same text, so the SQL a
  // connection runs again and again is compiled once.
  Result<Statement> prepare(std::string_view sql);

  error::SqliteError last_error() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rows changed since the connection opened, counting the changes made by
  // triggers.
  std::int64_t total_changes() const;
  sqlite3* handle() const { return handle_.get(); }
  // The name of the VFS the main database was opened through; empty when closed.
  std::string vfs_name() const;

  // A number of this open connection that no other connection of the process
  // had or will have (0 when closed): a memo kept outside the connection
  // tells by it that it is read through the same one.
  std::uint64_t serial() const;
  // PRAGMA data_version: it moves when another connection commits.
  Result<std::int64_t> data_version();
  // How many changes this connection made to the rows of `table` other than
  // appending rows, counted from the first call for the table on: every
  // update and delete, and every insert at a rowid not above each rowid of
  // the table it saw before. With `data_version` for the commits of other
  // connections, a memo of rows read earlier tells by it that they still
  // stand, bar rows that an undone transaction or savepoint took away (the
  // memo looks those up itself: they are the newest it read). `table` is a
  // plain name (letters, digits, underscores).
  Result<std::uint64_t> rewrites(std::string_view table);
  // The rowids of the rows of `table` this connection inserted, updated or
  // deleted since the call before, in the order of the changes (a row
  // changed twice is named twice), counted from the first call for the
  // table on, which names none. A change that a rollback undid is named all
  // the same: a caller reads the rows named as they now stand. A delete of
  // every row of a table without a WHERE clause is not seen. `table` is a
  // plain name.
  Result<std::vector<std::int64_t>> take_changed_rowids(std::string_view table);
  // The rowids `take_changed_rowids` would give now, left for it to give;
  // none (nullopt) while that was never called for `table`.
  std::optional<std::vector<std::int64_t>> changed_rowids(std::string_view table) const;
  // One object of type `T` kept with the connection while it is open, made
  // on first use: a memo of what was read through it.
  template <class T>
  T& kept() {
    std::shared_ptr<void>& slot = kept_slot(typeid(T));
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  struct Closer {
    void operator()(sqlite3* handle) const;
  };
  explicit Connection(sqlite3* handle);
  OptimizerError failure() const;
  std::shared_ptr<void>& kept_slot(const std::type_info& type);

  // Destroyed after the handle, whose row-change hook points into it.
  std::shared_ptr<detail::ConnectionMemos> memos_;
  std::unique_ptr<sqlite3, Closer> handle_;
  // Destroyed before the handle: the kept statements are finalized first.
  std::shared_ptr<detail::StatementCache> statements_;
  // Destroyed first of all: the thread's connection closes before the handle.
  std::unique_ptr<detail::BackgroundCheckpoints> checkpoints_;
  // Set by the enclosing transaction while it is open.
  bool enclosing_ = false;
  friend class Transaction;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool is_prepared() const { return handle_ != nullptr; }

  // Parameter indexes count from 1, as in the SQL text ("?1").
  Status bind_text(int index, std::string_view value);
  // Binds the text without copying it: its bytes must stay as they are until
  // the statement is reset and its bindings cleared (ResetOnExit).
  Status bind_text_unowned(int index, std::string_view value);
  Status bind_blob(int index, std::string_view bytes);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_null(int index);
  Status bind_optional_text(int index, const std::optional<std::string>& value);

  // True when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status run();
  // Makes the statement ready to run again; bindings stay unless cleared.
  Status reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int index) const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const;

  // Typed reads of the current row (indexes from 0). A value of another
  // storage class fails with a type mismatch instead of being converted.
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::string> column_blob(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
  // A stored integer reads as its float value.
  Result<double> column_double(int index) const;
  Result<std::optional<double>> column_optional_double(int index) const;

  sqlite3_stmt* handle() const { return handle_.get(); }

 private:
  friend class Connection;
  // Gives the statement back to its connection's cache while that lives,
  // else finalizes it: into the idle list of its text (`slot`, which lives
  // as long as the cache) or, without one yet, into the list of `sql`.
  // (No member initializers: the statement must stay default-constructible
  // inside its own class; a value-initialized finalizer has no slot.)
  struct Finalizer {
    std::weak_ptr<detail::StatementCache> cache;
    std::string sql;
    std::vector<sqlite3_stmt*>* slot;
    void operator()(sqlite3_stmt* handle) const;
  };
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
  Statement(sqlite3_stmt* handle, Finalizer finalizer) : handle_(handle, std::move(finalizer)) {}
  Status check_bind(int rc) const;
  OptimizerError failure(int rc) const;
  OptimizerError mismatch(int index, std::string_view expected) const;

  std::unique_ptr<sqlite3_stmt, Finalizer> handle_;
};

// Resets a statement (and clears its bindings) when the scope ends, so a
// statement kept for reuse is never left mid-run after an early return.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) : statement_(&statement) {}
  ~ResetOnExit();
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement* statement_;
};

enum class TransactionKind : std::uint8_t { Deferred, Immediate, Exclusive };

// A transaction that rolls back when it goes out of scope uncommitted. A
// second one begun inside it fails, unless the first was begun as an
// enclosing one: inside that, a transaction is a savepoint of it, whose
// commit keeps its writes for the enclosing commit and whose rollback undoes
// only them.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection,
                                   TransactionKind kind = TransactionKind::Deferred);
  static Result<Transaction> begin_enclosing(Connection& connection,
                                             TransactionKind kind = TransactionKind::Deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  Status rollback();
  bool is_active() const { return connection_ != nullptr; }
  bool is_nested() const { return role_ == Role::Nested; }

 private:
  enum class Role : std::uint8_t { Plain, Enclosing, Nested };
  Transaction(Connection& connection, Role role) : connection_(&connection), role_(role) {}
  static Result<Transaction> begin_as(Connection& connection, TransactionKind kind, Role role);
  void ended();
  Connection* connection_;
  Role role_ = Role::Plain;
};

// The SQLite cause of an error of the SQLite kind; for any other kind, the
// error's display text with code 0.
error::SqliteError sqlite_error_of(const OptimizerError& error);

}  // namespace quarn_optimizer_platform::sqlite
