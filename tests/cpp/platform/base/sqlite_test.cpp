/*
 * Checks the SQLite wrapper against real database files: binding and reading values, error
 * reporting, statement reuse, transactions, open options and closing. Calls give back a result
 * whose ok() is tested before value() or error() is used, and a step yields true for a row and
 * false at the end. Where locking or visibility matters, a second connection on the same path
 * shows what has reached the file and what is still held by the first. Several tests depend on the
 * order in which statements are stepped, reset or dropped, because an unfinished read keeps its
 * lock.
 */
#include "platform/base/sqlite.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/scratch_dir.hpp"

namespace sqlite = quarn_optimizer_platform::sqlite;
using quarn_optimizer_platform::ErrorKind;

namespace {

// GoogleTest builds a new fixture object for each test, so dir_ is constructed anew each time.
// Within one test db_path() with the same name gives the same file, which is how a second
// connection reaches the first one's database.
class SqliteTest : public ::testing::Test {
 protected:
  std::string db_path(const std::string& name = "test.sqlite") const { return dir_.file(name); }

  // Uses EXPECT because ASSERT returns from the function without a value and so cannot stand in
  // one that returns a connection. The error text is built only when the check fails.
  sqlite::Connection open_new() {
    auto connection = sqlite::Connection::open(db_path());
    EXPECT_TRUE(connection.ok()) << connection.error().to_string();
    return std::move(connection).value();
  }

  // Counts the rows of a table that must be called t, so the test has to create it first. The
  // statement is local: its read has to be over on return, since some tests commit through another
  // connection right afterwards and a lingering read lock would refuse that.
  std::int64_t count_rows(sqlite::Connection& connection) {
    auto statement = connection.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(statement.ok());
    EXPECT_TRUE(statement->step().value());
    return statement->column_int64(0).value();
  }

  quarn_test::ScratchDir dir_{"sqlite_test"};
};

TEST_F(SqliteTest, BindsAndReadsEveryStorageClass) {
  auto connection = open_new();
  // Columns without a declared type apply no conversion, so a value is stored in the class it was
  // bound with. The two statements also show that exec runs a batch.
  ASSERT_TRUE(connection.exec("CREATE TABLE t (a, b, c, d, e); CREATE INDEX t_a ON t(a);").ok());
  auto insert = connection.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert.ok());
  // The explicit length keeps the zero byte and the character after it; built from the bare
  // literal, the view would end after "h".
  ASSERT_TRUE(insert->bind_text(1, std::string_view("h\0i", 3)).ok());
  ASSERT_TRUE(insert->bind_blob(2, "").ok());
  ASSERT_TRUE(insert->bind_int64(3, -9'000'000'000'000'000'000).ok());
  // 0.25 has an exact binary form, so the value read back can be compared for plain equality.
  ASSERT_TRUE(insert->bind_double(4, 0.25).ok());
  ASSERT_TRUE(insert->bind_null(5).ok());
  ASSERT_TRUE(insert->run().ok());
  EXPECT_EQ(connection.changes(), 1);
  EXPECT_EQ(connection.last_insert_rowid(), 1);

  auto select = connection.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(select.ok());
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->column_count(), 5);
  EXPECT_EQ(select->column_text(0).value(), std::string("h\0i", 3));
  // An empty blob stays a blob rather than turning into NULL.
  EXPECT_EQ(select->column_type(1), sqlite::ColumnType::Blob);
  EXPECT_EQ(select->column_blob(1).value(), "");
  EXPECT_EQ(select->column_int64(2).value(), -9'000'000'000'000'000'000);
  EXPECT_EQ(select->column_double(3).value(), 0.25);
  // An integer may be read as a double, the one crossing of classes accepted here.
  EXPECT_DOUBLE_EQ(select->column_double(2).value(), -9e18);
  EXPECT_TRUE(select->column_is_null(4));
  // Two layers: the read itself succeeds, and the optional inside it is empty because the column
  // is NULL.
  EXPECT_FALSE(select->column_optional_text(4).value().has_value());
  EXPECT_FALSE(select->column_optional_int64(4).value().has_value());
  EXPECT_FALSE(select->step().value());
}

TEST_F(SqliteTest, EmptyTextsAndBlobsStayEmptyValues) {
  auto connection = open_new();
  // NOT NULL makes the insert itself fail if either empty value were bound as NULL.
  ASSERT_TRUE(connection.exec("CREATE TABLE t (a NOT NULL, b NOT NULL)").ok());
  auto insert = connection.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert.ok());
  // A default string_view has no data pointer, which SQLite would bind as NULL.
  ASSERT_TRUE(insert->bind_text(1, std::string_view()).ok());
  ASSERT_TRUE(insert->bind_blob(2, std::string_view()).ok());
  ASSERT_TRUE(insert->run().ok()) << connection.last_error().message;
  auto select = connection.prepare("SELECT a, b FROM t");
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->column_type(0), sqlite::ColumnType::Text);
  EXPECT_EQ(select->column_text(0).value(), "");
  EXPECT_EQ(select->column_type(1), sqlite::ColumnType::Blob);
}

TEST_F(SqliteTest, ReadingAnotherStorageClassIsATypeMismatch) {
  auto connection = open_new();
  // The untyped column lets one statement meet an integer, a text and a NULL in turn, and ordering
  // by rowid fixes that sequence for the steps below.
  ASSERT_TRUE(connection.exec("CREATE TABLE t (a); INSERT INTO t VALUES (42), ('x'), (NULL);").ok());
  auto select = connection.prepare("SELECT a AS amount FROM t ORDER BY rowid");
  ASSERT_TRUE(select.ok());
  ASSERT_TRUE(select->step().value());
  const auto as_text = select->column_text(0);
  ASSERT_FALSE(as_text.ok());
  EXPECT_EQ(as_text.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(sqlite::sqlite_error_of(as_text.error()).code, SQLITE_MISMATCH);
  // The message names the column by its alias in the query, not by the table's own column name.
  EXPECT_EQ(as_text.error().to_string(), "sqlite error: column 0 (amount) holds integer, expected text");
  ASSERT_TRUE(select->step().value());
  // SQLite's own column functions would quietly turn 'x' into 0; the wrapper must report an error
  // instead.
  EXPECT_FALSE(select->column_int64(0).ok());
  EXPECT_FALSE(select->column_double(0).ok());
  ASSERT_TRUE(select->step().value());
  // A NULL is an error for the plain reader, while the optional reader returns success with no
  // value.
  EXPECT_FALSE(select->column_text(0).ok());
  EXPECT_FALSE(select->column_optional_double(0).value().has_value());
}

TEST_F(SqliteTest, FailuresCarryTheSqliteCodeAndMessage) {
  auto connection = open_new();
  const auto prepared = connection.prepare("SELECT * FROM missing_table");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().error_code(), "quarn_optimizer_sqlite_error");
  EXPECT_EQ(prepared.error().to_string(), "sqlite error: no such table: missing_table");
  EXPECT_EQ(connection.last_error().code, SQLITE_ERROR);

  ASSERT_TRUE(connection.exec("CREATE TABLE t (a PRIMARY KEY)").ok());
  // A batch stops at its first failing statement.
  const auto batch = connection.exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); "
                                     "INSERT INTO t VALUES (2);");
  ASSERT_FALSE(batch.ok());
  // This is an extended result code: 1555 = 6 * 256 + 19, where 19 is the primary
  // SQLITE_CONSTRAINT. Comparing the whole number shows that the detail is not cut off.
  EXPECT_EQ(sqlite::sqlite_error_of(batch.error()).code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_NE(batch.error().to_string().find("UNIQUE constraint failed: t.a"), std::string::npos);
  // Outside a transaction each statement of the batch commits on its own, so the first insert
  // stays, the second fails and the third does not run.
  EXPECT_EQ(count_rows(connection), 1);
}

TEST_F(SqliteTest, StatementsCanBeResetAndRunAgain) {
  auto connection = open_new();
  ASSERT_TRUE(connection.exec("CREATE TABLE t (a INTEGER)").ok());
  auto insert = connection.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert.ok());
  for (int value = 0; value < 3; ++value) {
    // Living inside the loop body, the guard resets the statement at the end of each pass. SQLite
    // refuses to bind to a statement that has been stepped and not reset, so the next bind depends
    // on it.
    sqlite::ResetOnExit reset(*insert);
    ASSERT_TRUE(insert->bind_int64(1, value).ok());
    ASSERT_TRUE(insert->run().ok());
  }
  auto sum = connection.prepare("SELECT SUM(a) FROM t");
  ASSERT_TRUE(sum->step().value());
  EXPECT_EQ(sum->column_int64(0).value(), 3);
  // Reset clears the bindings too: a fresh run inserts NULL.
  ASSERT_TRUE(insert->run().ok());
  auto nulls = connection.prepare("SELECT COUNT(*) FROM t WHERE a IS NULL");
  ASSERT_TRUE(nulls->step().value());
  EXPECT_EQ(nulls->column_int64(0).value(), 1);
}

// A kept statement is handed out again only for its own text: texts written
// one after the other into the same storage, the same text from other
// storage, and several statements of one text alive at once each run what
// was asked for.
TEST_F(SqliteTest, KeptStatementsRunTheTextTheyAreAskedFor) {
  auto connection = open_new();
  const std::vector<std::string> texts = {"SELECT 1", "SELECT 2", "SELECT 1 + 1 + 1",
                                          "SELECT 4", "SELECT 1"};
  // Compares the text SQLite holds for the handle before running it, so a wrong statement is
  // caught even if its result happens to match. -1 stands for no row, a value none of the texts
  // yields.
  const auto runs = [](sqlite::Statement& statement, const std::string& text) -> std::int64_t {
    EXPECT_EQ(std::string(sqlite3_sql(statement.handle())), text);
    if (!statement.step().value()) return -1;
    return statement.column_int64(0).value();
  };
  // The last digit of the text is its result, except for the sum, which ends in 1 but gives 3.
  const auto value_of = [](const std::string& text) -> std::int64_t {
    return text == "SELECT 1 + 1 + 1" ? 3 : text.back() - '0';
  };
  // Later rounds ask for texts that earlier rounds already prepared and dropped, so kept
  // statements can be handed out.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // One buffer, its contents changed in place between prepares.
    std::string buffer;
    // The longest text has 16 characters, so the buffer does not move between prepares. "SELECT 1"
    // and "SELECT 2" then arrive with the same address and the same length, and only their
    // contents tell them apart.
    buffer.reserve(64);
    for (const auto& text : texts) {
      buffer.assign(text);
      auto statement = connection.prepare(buffer);
      ASSERT_TRUE(statement.ok());
      EXPECT_EQ(runs(*statement, text), value_of(text));
    }
    // The same texts from storage of their own, two of each alive at once.
    for (const auto& text : texts) {
      const std::string copy = text;
      auto first = connection.prepare(copy);
      auto second = connection.prepare(std::string_view(text));
      ASSERT_TRUE(first.ok());
      ASSERT_TRUE(second.ok());
      // Two live statements on one handle would share a cursor, and stepping one would move the
      // other.
      EXPECT_NE(first->handle(), second->handle());
      EXPECT_EQ(runs(*first, text), value_of(text));
      EXPECT_EQ(runs(*second, text), value_of(text));
    }
  }
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto connection = open_new();
  ASSERT_TRUE(connection.exec("CREATE TABLE t (a)").ok());
  {
    // Goes out of scope without a commit, so its destructor has to undo the insert before the
    // count below.
    auto transaction = sqlite::Transaction::begin(connection);
    ASSERT_TRUE(transaction.ok());
    ASSERT_TRUE(connection.exec("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_EQ(count_rows(connection), 0);
  {
    auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionKind::Immediate);
    ASSERT_TRUE(transaction.ok());
    ASSERT_TRUE(connection.exec("INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(transaction->commit().ok());
    EXPECT_FALSE(transaction->is_active());
    // A finished transaction reports a repeated commit as an error.
    EXPECT_FALSE(transaction->commit().ok());
  }
  EXPECT_EQ(count_rows(connection), 1);
  // A second BEGIN inside a transaction fails without disturbing the first.
  auto outer = sqlite::Transaction::begin(connection);
  ASSERT_TRUE(outer.ok());
  EXPECT_FALSE(sqlite::Transaction::begin(connection).ok());
  ASSERT_TRUE(outer->rollback().ok());
}

// Inside an enclosing transaction a begun one is a savepoint: its rollback
// undoes its own writes alone, its commit keeps them for the enclosing
// commit, and nothing is seen by another connection before that.
TEST_F(SqliteTest, TransactionsInsideAnEnclosingOneAreItsSavepoints) {
  auto connection = open_new();
  ASSERT_TRUE(connection.exec("CREATE TABLE t (a)").ok());
  auto reader = sqlite::Connection::open(db_path());
  ASSERT_TRUE(reader.ok());
  // The rollback pass comes first and leaves t empty, so the commit pass starts from the same
  // state and the same counts hold for both.
  for (const bool keep : {false, true}) {
    auto outer =
        sqlite::Transaction::begin_enclosing(connection, sqlite::TransactionKind::Immediate);
    ASSERT_TRUE(outer.ok());
    EXPECT_TRUE(connection.in_enclosing_transaction());
    {
      auto kept = sqlite::Transaction::begin(connection);
      ASSERT_TRUE(kept.ok());
      EXPECT_TRUE(kept->is_nested());
      ASSERT_TRUE(connection.exec("INSERT INTO t VALUES (1)").ok());
      ASSERT_TRUE(kept->commit().ok());
    }
    {
      auto undone = sqlite::Transaction::begin(connection);
      ASSERT_TRUE(undone.ok());
      ASSERT_TRUE(connection.exec("INSERT INTO t VALUES (2)").ok());
      // Dropped uncommitted.
    }
    // The writer sees its own uncommitted work: row 1 from the committed savepoint, without row 2
    // from the dropped one.
    EXPECT_EQ(count_rows(connection), 1);
    EXPECT_EQ(count_rows(*reader), 0);
    // Rolling back the outer transaction also discards the savepoint that was committed inside it,
    // hence 0 rows for the reader in that pass and 1 in the other.
    ASSERT_TRUE(keep ? outer->commit().ok() : outer->rollback().ok());
    EXPECT_FALSE(connection.in_enclosing_transaction());
    EXPECT_EQ(count_rows(*reader), keep ? 1 : 0);
  }
  // Once it has ended, a second begin inside a plain transaction fails again.
  auto plain = sqlite::Transaction::begin(connection);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(sqlite::Transaction::begin(connection).ok());
  ASSERT_TRUE(plain->rollback().ok());
}

TEST_F(SqliteTest, ImmediateTransactionTakesTheWriteLockAtOnce) {
  auto first = open_new();
  ASSERT_TRUE(first.exec("CREATE TABLE t (a)").ok());
  auto second = sqlite::Connection::open(db_path());
  ASSERT_TRUE(second.ok());
  auto held = sqlite::Transaction::begin(first, sqlite::TransactionKind::Immediate);
  ASSERT_TRUE(held.ok());
  // Nothing has been written yet, so only the lock taken by the first BEGIN IMMEDIATE can refuse
  // this one.
  const auto blocked = sqlite::Transaction::begin(*second, sqlite::TransactionKind::Immediate);
  ASSERT_FALSE(blocked.ok());
  // The low byte of an extended code is the primary code, so the check holds for whichever kind of
  // busy is reported.
  EXPECT_EQ(sqlite::sqlite_error_of(blocked.error()).code & 0xff, SQLITE_BUSY);
}

// BEGIN, COMMIT and ROLLBACK run on kept statements: a COMMIT refused while a
// reader holds its lock reports the cause and leaves the transaction open;
// the same texts then commit, begin and roll back again.
TEST_F(SqliteTest, ARefusedCommitCanBeRetriedAndTheTextsRunAgain) {
  auto writer = open_new();
  ASSERT_TRUE(writer.exec("CREATE TABLE t (a); INSERT INTO t VALUES (0)").ok());
  auto reader = sqlite::Connection::open(db_path());
  ASSERT_TRUE(reader.ok());
  auto reading = reader->prepare("SELECT a FROM t");
  ASSERT_TRUE(reading.ok());
  // Stepping to a row without finishing keeps the reader's shared lock on the file. Outside WAL
  // mode a writer may still prepare its changes beside that lock, so the insert below succeeds and
  // only the commit is refused.
  ASSERT_TRUE(reading->step().value());

  auto transaction = sqlite::Transaction::begin(writer);
  ASSERT_TRUE(transaction.ok());
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (1)").ok());
  const auto refused = transaction->commit();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(sqlite::sqlite_error_of(refused.error()).code & 0xff, SQLITE_BUSY);
  EXPECT_EQ(sqlite::sqlite_error_of(refused.error()).message, "database is locked");
  EXPECT_TRUE(transaction->is_active());
  EXPECT_FALSE(sqlite::Transaction::begin(writer).ok());

  // Ends the read and gives up its lock, which lets the same transaction object commit on the
  // second try.
  ASSERT_TRUE(reading->reset().ok());
  ASSERT_TRUE(transaction->commit().ok());
  EXPECT_EQ(count_rows(*reader), 2);
  for (int round = 0; round < 3; ++round) {
    auto again = sqlite::Transaction::begin(writer);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(round == 1 ? again->rollback().ok() : again->commit().ok());
  }
  // Rounds 0 and 2 commit a row and round 1 rolls back, so the 2 rows from before become 4.
  EXPECT_EQ(count_rows(*reader), 4);
}

TEST_F(SqliteTest, OpenOptions) {
  sqlite::OpenOptions read_only;
  read_only.mode = sqlite::OpenMode::ReadOnly;
  // Neither read-only nor plain read-write mode may create a database, so both opens fail and no
  // file may be left behind.
  EXPECT_FALSE(sqlite::Connection::open(db_path("missing.sqlite"), read_only).ok());
  sqlite::OpenOptions existing;
  existing.mode = sqlite::OpenMode::ReadWrite;
  EXPECT_FALSE(sqlite::Connection::open(db_path("missing.sqlite"), existing).ok());
  EXPECT_FALSE(std::filesystem::exists(db_path("missing.sqlite")));
  // As a C string this path would end at the zero byte and name the file "a", so it has to be
  // refused.
  EXPECT_FALSE(sqlite::Connection::open(std::string("a\0b", 3)).ok());

  sqlite::OpenOptions tuned;
  tuned.wal = true;
  tuned.foreign_keys = true;
  tuned.busy_timeout = std::chrono::milliseconds(5000);
  auto connection = sqlite::Connection::open(db_path(), tuned);
  ASSERT_TRUE(connection.ok());
  {
    auto journal = connection->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(journal->step().value());
    EXPECT_EQ(journal->column_text(0).value(), "wal");
    auto keys = connection->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(keys->step().value());
    EXPECT_EQ(keys->column_int64(0).value(), 1);
    auto timeout = connection->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(timeout->step().value());
    EXPECT_EQ(timeout->column_int64(0).value(), 5000);
  }
  // Gives the read-only connection an existing table, so its insert fails for lack of write access
  // and not for a missing table.
  ASSERT_TRUE(connection->exec("CREATE TABLE t (a)").ok());

  auto reader = sqlite::Connection::open(db_path(), read_only);
  ASSERT_TRUE(reader.ok());
  const auto refused = reader->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(sqlite::sqlite_error_of(refused.error()).code & 0xff, SQLITE_READONLY);
}

TEST_F(SqliteTest, FileNamesAreUrisOnlyWhenAskedFor) {
  // The library may be built to read every "file:" name as a URI; without
  // the option such a name is a relative file name, here in a directory
  // "file:" that does not exist.
  const std::string uri = "file:" + db_path("uri.sqlite");
  {
    // Whether this open succeeds does not matter. If it does, the write is tried and its result
    // dropped, since the test only asks where a file appears.
    auto plain = sqlite::Connection::open(uri);
    if (plain.ok()) (void)plain->exec("CREATE TABLE t (a)");
  }
  EXPECT_FALSE(std::filesystem::exists(db_path("uri.sqlite")));

  sqlite::OpenOptions uri_names;
  uri_names.uri_file_names = true;
  auto as_uri = sqlite::Connection::open("file:" + db_path("uri.sqlite"), uri_names);
  ASSERT_TRUE(as_uri.ok()) << as_uri.error().to_string();
  ASSERT_TRUE(as_uri->exec("CREATE TABLE t (a)").ok());
  EXPECT_TRUE(std::filesystem::exists(db_path("uri.sqlite")));
}

TEST_F(SqliteTest, ClosedConnectionRefusesWork) {
  auto connection = open_new();
  auto statement = connection.prepare("SELECT 1");
  ASSERT_TRUE(statement.ok());
  // The close succeeds although a statement is still alive, where SQLite's plain sqlite3_close
  // would answer SQLITE_BUSY. New work on the connection then comes back as an error result.
  EXPECT_TRUE(connection.close().ok());
  EXPECT_FALSE(connection.is_open());
  EXPECT_FALSE(connection.exec("SELECT 1").ok());
  EXPECT_FALSE(connection.prepare("SELECT 1").ok());
  // A statement prepared before the close still finishes its work.
  EXPECT_TRUE(statement->step().value());
}

}  // namespace
