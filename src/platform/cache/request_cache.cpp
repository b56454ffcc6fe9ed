#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include <fmt/format.h>

#include "platform/cache.hpp"
#include "platform/cache/equivalence.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/numbers.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::cache {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS request_response_cache ("
    "namespace TEXT NOT NULL, "
    "cache_key TEXT NOT NULL, "
    "request_json TEXT NOT NULL, "
    "response_json TEXT NOT NULL, "
    "metadata_json TEXT NOT NULL DEFAULT '{}', "
    "created_at REAL NOT NULL, "
    "updated_at REAL NOT NULL DEFAULT 0, "
    "last_accessed_at REAL, "
    "hit_count INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (namespace, cache_key))";

constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_request_response_cache_namespace "
    "ON request_response_cache(namespace, updated_at)";

constexpr std::string_view kBackfillUpdatedAt =
    "UPDATE request_response_cache SET updated_at = created_at WHERE updated_at = 0";

constexpr std::string_view kHasUpdateTimeIndex =
    "SELECT 1 FROM sqlite_master WHERE type = 'index' AND "
    "name = 'idx_request_response_cache_namespace'";

constexpr std::string_view kTouchHit =
    "UPDATE request_response_cache SET last_accessed_at = ?1, hit_count = hit_count + 1 "
    "WHERE namespace = ?2 AND cache_key = ?3";

constexpr std::string_view kUpsert =
    "INSERT INTO request_response_cache (namespace, cache_key, request_json, response_json, "
    "metadata_json, created_at, updated_at, last_accessed_at, hit_count) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, NULL, 0) "
    "ON CONFLICT(namespace, cache_key) DO UPDATE SET "
    "request_json = excluded.request_json, "
    "response_json = excluded.response_json, "
    "metadata_json = excluded.metadata_json, "
    "updated_at = excluded.updated_at";

constexpr std::string_view kColumnList = "PRAGMA table_info(request_response_cache)";

// The equivalence index. Each hash is kept in one tree, in lookup order, with
// the key of the row it was made for. A namespace and rule set listed in the
// coverage table have the hash of every row of the namespace; a hash whose
// row has gone or holds another request since is merely a candidate that the
// comparison of values turns down, so the triggers need not find a row's
// hashes to keep the listings true. They need only tell our own writes, which
// store the hashes with the row, from those of a writer that knows nothing of
// them: a row that arrives, is removed or changes its request without being
// listed in the writer table takes the namespace's listings away, and its
// next lookup hashes the namespace again.
//
// Writers of this version tell themselves apart without writing anything:
// the triggers ask `sqlite_compileoption_used` about a made-up option, which
// SQLite answers with 0, and our connections answer it with 1 in its place
// (every other name they answer as SQLite does). So our writes touch nothing
// but the row and its hashes, every other connection runs the triggers, and
// other triggers in the file run for our writes as for any. Writers of
// earlier versions list the row they are about to store in the writer table
// and take it out again before they commit, and a rewrite of a listed row
// notes there the request it replaced, so that its writer can take that
// request's hashes out; the table stays, and the triggers still read it.
constexpr std::string_view kOwnWriterOption = "quarn_request_cache_writer";

constexpr std::string_view kCreateEquivalenceTables =
    "CREATE TABLE IF NOT EXISTS request_cache_request_hashes ("
    "namespace TEXT NOT NULL, "
    "rule_set TEXT NOT NULL, "
    "request_hash INTEGER NOT NULL, "
    "cache_key TEXT NOT NULL, "
    "PRIMARY KEY (namespace, rule_set, request_hash, cache_key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS request_cache_request_hash_coverage ("
    "namespace TEXT NOT NULL, "
    "rule_set TEXT NOT NULL, "
    "PRIMARY KEY (namespace, rule_set)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS request_cache_request_hash_writes ("
    "namespace TEXT NOT NULL, "
    "cache_key TEXT NOT NULL, "
    "replaced_request_json TEXT, "
    "PRIMARY KEY (namespace, cache_key)) WITHOUT ROWID;";

constexpr std::string_view kCreateEquivalenceTriggers =
    "CREATE TRIGGER IF NOT EXISTS request_cache_request_hashes_after_insert "
    "AFTER INSERT ON request_response_cache "
    "WHEN NOT sqlite_compileoption_used('quarn_request_cache_writer') "
    "AND NOT EXISTS (SELECT 1 FROM request_cache_request_hash_writes "
    "WHERE namespace = new.namespace AND cache_key = new.cache_key) BEGIN "
    "DELETE FROM request_cache_request_hash_coverage WHERE namespace = new.namespace; "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS request_cache_request_hashes_after_update "
    "AFTER UPDATE OF namespace, cache_key, request_json ON request_response_cache "
    "WHEN NOT sqlite_compileoption_used('quarn_request_cache_writer') "
    "AND (old.namespace IS NOT new.namespace OR old.cache_key IS NOT new.cache_key "
    "OR old.request_json IS NOT new.request_json) BEGIN "
    "DELETE FROM request_cache_request_hash_coverage WHERE namespace = new.namespace "
    "AND NOT EXISTS (SELECT 1 FROM request_cache_request_hash_writes "
    "WHERE namespace = new.namespace AND cache_key = new.cache_key); "
    "UPDATE request_cache_request_hash_writes SET replaced_request_json = old.request_json "
    "WHERE namespace = new.namespace AND cache_key = new.cache_key; "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS request_cache_request_hashes_after_delete "
    "AFTER DELETE ON request_response_cache "
    "WHEN NOT sqlite_compileoption_used('quarn_request_cache_writer') "
    "AND NOT EXISTS (SELECT 1 FROM request_cache_request_hash_writes "
    "WHERE namespace = old.namespace AND cache_key = old.cache_key) BEGIN "
    "DELETE FROM request_cache_request_hash_coverage WHERE namespace = old.namespace; "
    "END;";

// The triggers of earlier versions, which knew our writers by their listing
// alone, are replaced by a read-write opening, in one transaction so that no
// write can pass between.
constexpr std::string_view kCountOwnWriterTriggers =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ("
    "'request_cache_request_hashes_after_insert', 'request_cache_request_hashes_after_update', "
    "'request_cache_request_hashes_after_delete') "
    "AND instr(sql, 'quarn_request_cache_writer') > 0";
constexpr std::int64_t kEquivalenceTriggers = 3;

constexpr std::string_view kDropEquivalenceTriggers =
    "DROP TRIGGER IF EXISTS request_cache_request_hashes_after_insert;"
    "DROP TRIGGER IF EXISTS request_cache_request_hashes_after_update;"
    "DROP TRIGGER IF EXISTS request_cache_request_hashes_after_delete;";

// The index of earlier versions: every hash twice (by row and for lookups),
// so that triggers could drop a row's hashes by its key. Its objects go when a
// read-write opening finds them; the new index is then built namespace by
// namespace at the first lookup, as for a file that never had one.
constexpr std::string_view kCountFormerEquivalenceObjects =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ("
    "'request_cache_equivalence', 'idx_request_cache_equivalence_hash', "
    "'request_cache_equivalence_coverage', 'request_cache_equivalence_after_insert', "
    "'request_cache_equivalence_after_update', 'request_cache_equivalence_after_delete')";

constexpr std::string_view kDropFormerEquivalenceIndex =
    "DROP TRIGGER IF EXISTS request_cache_equivalence_after_insert;"
    "DROP TRIGGER IF EXISTS request_cache_equivalence_after_update;"
    "DROP TRIGGER IF EXISTS request_cache_equivalence_after_delete;"
    "DROP INDEX IF EXISTS idx_request_cache_equivalence_hash;"
    "DROP TABLE IF EXISTS request_cache_equivalence;"
    "DROP TABLE IF EXISTS request_cache_equivalence_coverage;";

constexpr std::string_view kCountEquivalenceObjects =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ("
    "'request_cache_request_hashes', 'request_cache_request_hash_coverage', "
    "'request_cache_request_hash_writes', 'request_cache_request_hashes_after_insert', "
    "'request_cache_request_hashes_after_update', 'request_cache_request_hashes_after_delete')";
constexpr std::int64_t kEquivalenceObjects = 6;

constexpr std::string_view kIsCovered =
    "SELECT 1 FROM request_cache_request_hash_coverage WHERE namespace = ?1 AND rule_set = ?2";

constexpr std::string_view kCoveredRuleSets =
    "SELECT rule_set FROM request_cache_request_hash_coverage WHERE namespace = ?1";

constexpr std::string_view kMarkCovered =
    "INSERT OR IGNORE INTO request_cache_request_hash_coverage (namespace, rule_set) "
    "VALUES (?1, ?2)";

constexpr std::string_view kInsertHash =
    "INSERT OR IGNORE INTO request_cache_request_hashes "
    "(namespace, rule_set, request_hash, cache_key) VALUES (?1, ?2, ?3, ?4)";

constexpr std::string_view kDeleteHash =
    "DELETE FROM request_cache_request_hashes "
    "WHERE namespace = ?1 AND rule_set = ?2 AND request_hash = ?3 AND cache_key = ?4";

constexpr std::string_view kClearHashes =
    "DELETE FROM request_cache_request_hashes WHERE namespace = ?1 AND rule_set = ?2";

constexpr std::string_view kNamespaceRequests =
    "SELECT cache_key, request_json FROM request_response_cache WHERE namespace = ?1";

// The request a row holds, as the writer table of earlier versions would have
// noted it (a column of text affinity, which turns numbers into their text).
constexpr std::string_view kStoredRequest =
    "SELECT CASE WHEN typeof(request_json) IN ('integer', 'real') "
    "THEN CAST(request_json AS TEXT) ELSE request_json END "
    "FROM request_response_cache WHERE namespace = ?1 AND cache_key = ?2";

constexpr std::string_view kDataVersion = "PRAGMA data_version";

// How long the log grows before a commit folds it into the database file.
// Folding copies each page the log holds once, however often it was written,
// and syncs both files; a write changes a few pages scattered over the
// indexes, so folding after SQLite's usual 1,000 pages copies nearly every
// page it wrote and costs a write as much again as the write itself. After
// 10,000 pages (40 MiB with 4 KiB pages; the log file keeps that size) the
// pages rewritten in between are copied once.
constexpr int kLogPagesBeforeCheckpoint = 10000;

// Syncing the log before a fold waits for every byte the log took since the
// last fold: some 40 ms for 10,000 pages, a quarter of what the writes in
// between cost. Every 256 pages (1 MiB) the commit that passes the mark asks
// the operating system to start writing the log out, so that the disk works
// while the cache goes on and the sync finds a megabyte at most left to do.
constexpr int kLogPagesPerWriteback = 256;

// Pages kept in memory by the connection, in KiB (SQLite's default is 2 MiB).
// A lookup or write reads a handful of pages spread over four B-trees; once
// the file outgrows the page cache most of them come from the operating
// system again, one read each, so lookups slow down as the cache fills up.
// 16 MiB hold the inner pages of the four trees and the leaves a run's
// recent lookups touch; the memory is taken only as pages are read, and it
// stays taken for as long as the connection, so a larger cache grew with the
// run's length.
constexpr std::string_view kPageCache = "PRAGMA cache_size = -16384";

constexpr std::chrono::milliseconds kBusyTimeout{5000};

using numbers::saturating_add;

std::string trimmed_profile(std::string_view profile) {
  const std::string_view trimmed = text::trim_whitespace(profile);
  return trimmed.empty() ? std::string("generic") : std::string(trimmed);
}

// Stored texts that do not parse are read as null rather than failing the
// lookup: a damaged row then simply never matches. The shared reader's nesting
// limit matters here: every hit normalizes and hashes what was read, and both
// recurse.
Json parse_or_null(const std::string& text) {
  auto value = json_reader::parse_json(text);
  if (!value.ok()) return Json(nullptr);
  return std::move(value).value();
}

Json parse_metadata(const std::string& text) {
  Json value = parse_or_null(text);
  if (!value.is_object()) return Json::object();
  return value;
}

// Reads the current row of a query over the six entry columns; the stored
// request text too, when asked for.
Result<CacheEntry> read_entry(const sqlite::Statement& statement,
                              std::string* request_text_out = nullptr) {
  CacheEntry entry;
  QUARN_TRY(entry.namespace_, statement.column_text(0));
  QUARN_TRY(entry.cache_key, statement.column_text(1));
  QUARN_TRY(std::string request_text, statement.column_text(2));
  QUARN_TRY(const std::string response_text, statement.column_text(3));
  QUARN_TRY(const std::string metadata_text, statement.column_text(4));
  QUARN_TRY(const std::int64_t hit_count, statement.column_int64(5));
  entry.request = parse_or_null(request_text);
  entry.response = parse_or_null(response_text);
  entry.metadata = parse_metadata(metadata_text);
  entry.hit_count = hit_count < 0 ? 0 : static_cast<std::uint64_t>(hit_count);
  if (request_text_out != nullptr) *request_text_out = std::move(request_text);
  return entry;
}

// The type checks of `read_entry` without copying the row, for rows of a scan
// whose request turns out not to match.
Status check_entry_columns(const sqlite::Statement& statement) {
  for (int index = 0; index < 5; ++index) {
    if (statement.column_type(index) != sqlite::ColumnType::Text) {
      return statement.column_text(index).error();
    }
  }
  if (statement.column_type(5) != sqlite::ColumnType::Integer) {
    return statement.column_int64(5).error();
  }
  return ok_status();
}

// The key of `cache_key_with_profile` from the request's canonical text
// under the profile, as the text of the identity object (schema version,
// namespace, trimmed profile, normalized request) is written: its members in
// key order, the request's text in its place.
std::string profiled_key_of_text(std::string_view namespace_, std::string_view request_text,
                                 std::string_view profile) {
  std::string identity = "{\"namespace\":";
  identity += stable_json(Json(namespace_));
  identity += ",\"profile\":";
  identity += stable_json(Json(trimmed_profile(profile)));
  identity += ",\"request\":";
  identity += request_text;
  identity += ",\"schema_version\":";
  identity += stable_json(Json(kRequestCacheSchemaVersion));
  identity += '}';
  return sha256_text(identity);
}

// The hash a stored request text has under a rule set: exactly what the scan
// would compare, the text read back and normalized under the rule set.
std::int64_t stored_request_hash(const Json& stored, std::string_view rule_set) {
  return equality_hash(normalize_for_cache_profile(stored, rule_set));
}

// `sqlite_compileoption_used` as SQLite answers it, save for our writer's
// option; see kOwnWriterOption.
void own_writer_option_used(sqlite3_context* context, int, sqlite3_value** arguments) {
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
  if (name == nullptr) return;  // NULL, as SQLite answers NULL
  if (std::string_view(name) == kOwnWriterOption) {
    sqlite3_result_int(context, 1);
    return;
  }
  sqlite3_result_int(context, sqlite3_compileoption_used(name));
}

Status register_own_writer(const sqlite::Connection& connection) {
  const int rc = sqlite3_create_function_v2(
      connection.handle(), "sqlite_compileoption_used", 1,
      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, own_writer_option_used,
      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return OptimizerError::sqlite(rc, sqlite3_errmsg(connection.handle()));
  return ok_status();
}

}  // namespace

// The request of an equivalent lookup, normalized under the lookup's profile,
// with what the lookup and the record of its answer take from it.
struct RequestCache::Target {
  // The text, hash and readback of the normalized request come from one walk
  // over the request; the normalized value itself is made only for a stored
  // request to be compared with.
  Target(const Json& request, std::string_view profile) : request_(request), profile_(profile) {
    NormalizedForms forms = normalized_forms(request, profile);
    text = std::move(forms.text);
    reads_back = forms.reads_back;
    generic_text_same = forms.generic_text_same;
    hash_ = equality_form::hash(forms.equality_form);
  }

  const Json& value() const {
    if (!value_) value_ = normalize_for_cache_profile(request_, profile_);
    return *value_;
  }

  // Its canonical text: what a row written for this request stores.
  std::string text;
  // Whether that text reads back as an equal value. A stored request of
  // exactly that text then reads back as the target itself, so it matches
  // without being normalized and compared (normalizing a normalized value
  // changes nothing), and its canonical text is that text.
  bool reads_back = false;
  // Set by a lookup whose entry stores exactly `text`, with `reads_back`.
  mutable bool matched_by_text = false;
  // Whether `text` is also the request's text under the "generic" rules,
  // which its content hash is taken of.
  bool generic_text_same = false;

  // `stable_value_hash` of the request.
  std::string request_hash() const {
    return generic_text_same ? sha256_text(text) : stable_value_hash(request_);
  }

  std::int64_t hash() const {
    if (!hash_) hash_ = equality_hash(value());
    return *hash_;
  }

 private:
  const Json& request_;
  std::string_view profile_;
  mutable std::optional<Json> value_;
  mutable std::optional<std::int64_t> hash_;
};

struct RequestCache::Store {
  sqlite::Connection connection;
  // Kept prepared between calls; declared after the connection so they are
  // finalized first.
  sqlite::Statement get;
  sqlite::Statement touch;
  sqlite::Statement put;
  sqlite::Statement scan;
  sqlite::Statement candidates;
  sqlite::Statement is_covered;
  sqlite::Statement covered_rule_sets;
  sqlite::Statement mark_covered;
  sqlite::Statement insert_hash;
  sqlite::Statement delete_hash;
  sqlite::Statement clear_hashes;
  sqlite::Statement namespace_requests;
  sqlite::Statement stored_request;
  sqlite::Statement data_version;
  sqlite::Statement begin_read;
  sqlite::Statement begin_write;
  sqlite::Statement commit;
  sqlite::Statement rollback;
  sqlite::Statement savepoint;
  sqlite::Statement release;
  sqlite::Statement rollback_to;

  // The log and its pages at the last start of its writeback.
  const files::FileSystem* files = nullptr;
  std::string log_path;
  int log_pages_written_back = 0;

  // Whether the file holds the equivalence index (a read-only opening of a
  // file no read-write opening has migrated lacks it).
  bool has_equivalence_index = false;

  // The size of the files as last measured, valid while no connection has
  // committed since: our own writes forget it, and another connection's
  // commit changes the data version.
  std::optional<std::uint64_t> known_size;
  std::int64_t known_size_version = 0;

  Result<sqlite::Statement*> prepared(sqlite::Statement& statement, std::string_view sql) {
    if (!statement.is_prepared()) {
      QUARN_TRY(statement, connection.prepare(sql));
    }
    return &statement;
  }

  // The same for a statement whose text is put together: only when it is
  // first prepared.
  template <typename MakeSql>
  Result<sqlite::Statement*> prepared_from(sqlite::Statement& statement, MakeSql make_sql) {
    if (!statement.is_prepared()) {
      QUARN_TRY(statement, connection.prepare(make_sql()));
    }
    return &statement;
  }

  // A transaction begun and ended through kept statements: a lookup and a
  // write each run one or two, and compiling "BEGIN" and "COMMIT" anew every
  // time costs about as much as running them.
  class Transaction {
   public:
    Transaction() = default;
    Transaction(Transaction&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
      if (store_ != nullptr) (void)store_->end(store_->rollback, "ROLLBACK");
    }

    Status commit() {
      Store* store = std::exchange(store_, nullptr);
      if (store == nullptr) return ok_status();
      const Status committed = store->end(store->commit, "COMMIT");
      // A COMMIT that failed (SQLITE_BUSY, say) may leave the transaction
      // open; then it is rolled back when the guard goes.
      if (!committed.ok() && sqlite3_get_autocommit(store->connection.handle()) == 0) {
        store_ = store;
      }
      return committed;
    }

   private:
    friend struct Store;
    explicit Transaction(Store* store) : store_(store) {}
    Store* store_ = nullptr;
  };

  // Runs a statement of transaction control through its kept slot.
  Status run_kept(sqlite::Statement& statement, std::string_view sql) {
    QUARN_TRY(sqlite::Statement * kept, prepared(statement, sql));
    sqlite::ResetOnExit reset(*kept);
    return kept->run();
  }

  // Inside a transaction already open, a part of it: the one who opened it
  // commits or rolls back.
  Result<Transaction> begin(sqlite::TransactionKind kind) {
    if (sqlite3_get_autocommit(connection.handle()) == 0) return Transaction();
    const bool immediate = kind == sqlite::TransactionKind::Immediate;
    QUARN_CHECK(run_kept(immediate ? begin_write : begin_read,
                         immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(this);
  }

  Status end(sqlite::Statement& statement, std::string_view sql) {
    if (!connection.is_open() || sqlite3_get_autocommit(connection.handle()) != 0) {
      // An error already rolled SQLite back on its own.
      return sql == "COMMIT" ? OptimizerError::sqlite(SQLITE_MISUSE, "no transaction is active")
                             : ok_status();
    }
    return run_kept(statement, sql);
  }

  // Runs after each commit of the connection, with the pages the log holds:
  // SQLite's own automatic fold (which this takes the place of), and the
  // writeback of the log.
  static int on_log_commit(void* data, sqlite3* handle, const char* database, int pages) {
    auto* store = static_cast<Store*>(data);
    if (pages >= kLogPagesBeforeCheckpoint) {
      (void)sqlite3_wal_checkpoint(handle, database);
      store->log_pages_written_back = 0;
      return SQLITE_OK;
    }
    // Folded meanwhile, and begun again from its start.
    if (pages < store->log_pages_written_back) store->log_pages_written_back = 0;
    if (pages - store->log_pages_written_back >= kLogPagesPerWriteback) {
      // Only a matter of speed: the fold syncs the log whatever happens here.
      (void)store->files->start_writeback(store->log_path);
      store->log_pages_written_back = pages;
    }
    return SQLITE_OK;
  }

  std::optional<std::int64_t> read_data_version() {
    auto statement = prepared(data_version, kDataVersion);
    if (!statement.ok()) return std::nullopt;
    sqlite::ResetOnExit reset(**statement);
    auto has_row = (*statement)->step();
    if (!has_row.ok() || !*has_row) return std::nullopt;
    auto version = (*statement)->column_int64(0);
    if (!version.ok()) return std::nullopt;
    return *version;
  }
};

// What a write or the commit of a group whose transaction SQLite rolled back
// on its own answers.
static OptimizerError lost_group_error() {
  return OptimizerError::sqlite(SQLITE_ABORT, "the write group's transaction was rolled back");
}

// The savepoint each write of a group runs in.
constexpr std::string_view kWriteSavepoint = "SAVEPOINT request_cache_write";
constexpr std::string_view kReleaseWrite = "RELEASE request_cache_write";
constexpr std::string_view kRollBackWrite = "ROLLBACK TO request_cache_write";

struct RequestCache::Group {
  // Begun by the group's first write.
  std::optional<Store::Transaction> transaction;
  // The data version read when it began; it holds while the transaction
  // does, since no one else commits while it holds the write lock.
  std::optional<std::int64_t> version;
  // SQLite rolled the whole transaction back on its own (as it may on a full
  // disk or an I/O error): the writes before are gone.
  bool lost = false;
  // The texts of the writes made so far, which the files take on at the
  // commit only.
  std::uint64_t pending_bytes = 0;
  // What the commit counts and records of each write, in order.
  struct Written {
    std::string namespace_;
    std::string key;
    std::string request_hash;
    std::string response_hash;
    Json metadata;
  };
  std::vector<Written> written;
};

std::string_view cache_mode_name(CacheMode mode) {
  switch (mode) {
    case CacheMode::Off: return "off";
    case CacheMode::ReadWrite: return "readwrite";
    case CacheMode::ReadOnly: return "readonly";
  }
  return "off";
}

std::optional<CacheMode> cache_mode_from_name(std::string_view name) {
  if (name == "off") return CacheMode::Off;
  if (name == "readwrite") return CacheMode::ReadWrite;
  if (name == "readonly") return CacheMode::ReadOnly;
  return std::nullopt;
}

RequestCache::RequestCache(std::string path, CacheMode mode, std::uint64_t max_bytes,
                           RequestCacheOptions options)
    : path_(std::move(path)),
      mode_(mode),
      max_bytes_(max_bytes),
      clock_(options.clock != nullptr ? options.clock : &system::real_clock()),
      file_system_(options.file_system != nullptr ? options.file_system
                                                  : &files::real_file_system()) {}

RequestCache::RequestCache(RequestCache&&) noexcept = default;
RequestCache& RequestCache::operator=(RequestCache&&) noexcept = default;
RequestCache::~RequestCache() = default;

Result<RequestCache> RequestCache::open_with_max_bytes(std::string path, CacheMode mode,
                                                       std::uint64_t max_bytes,
                                                       RequestCacheOptions options) {
  RequestCache cache(std::move(path), mode, max_bytes, options);
  if (mode == CacheMode::Off) return cache;

  if (mode == CacheMode::ReadWrite) {
    const std::filesystem::path parent = std::filesystem::path(cache.path_).parent_path();
    // The file system would cut the name at the NUL byte and create some
    // other directory.
    if (parent.native().find('\0') != std::string::npos) {
      return OptimizerError::io(parent.string(), error::IoSource::other("path holds a NUL byte"));
    }
    if (!parent.empty()) {
      std::error_code failure;
      std::filesystem::create_directories(parent, failure);
      if (failure) return OptimizerError::io_errno(parent.string(), failure.value());
    }
    QUARN_CHECK(cache.check_cap(0));
  }

  const auto existing = cache.file_system_->size(cache.path_);
  const bool file_present = existing.ok() && existing->has_value();
  if (!file_present && mode == CacheMode::ReadOnly) return cache;

  // URI names stay off: the path comes from configuration and must name a
  // file, never carry connection parameters.
  sqlite::OpenOptions open_options;
  open_options.mode = sqlite::OpenMode::ReadWriteCreate;
  open_options.no_mutex = true;
  open_options.busy_timeout = kBusyTimeout;
  // Only a matter of speed: without the VFS the file is opened by name.
  open_options.join_log_frames = true;
  auto connection = sqlite::Connection::open(cache.path_, open_options);
  // A file that cannot be opened (descriptors out, a directory without
  // rights) says nothing of what the cache holds: its own error, not a
  // corrupt cache.
  if (!connection.ok()) return std::move(connection).error();
  cache.store_ = std::make_unique<Store>();
  cache.store_->connection = std::move(connection).value();
  if (auto registered = register_own_writer(cache.store_->connection); !registered.ok()) {
    return cache.corrupt("open", registered.error());
  }

  if (mode == CacheMode::ReadWrite) {
    QUARN_CHECK(cache.migrate_schema());
    QUARN_CHECK(cache.check_cap(0));
  }
  QUARN_CHECK(cache.read_columns());
  // Only a matter of speed: a cache keeps working with SQLite's own size.
  (void)cache.store_->connection.exec(kPageCache);
  return cache;
}

bool RequestCache::can_reopen_as(std::string_view path, CacheMode mode, std::uint64_t max_bytes,
                                 const RequestCacheOptions& options) const {
  const system::Clock* clock = options.clock != nullptr ? options.clock : &system::real_clock();
  const files::FileSystem* file_system =
      options.file_system != nullptr ? options.file_system : &files::real_file_system();
  if (path_ != path || mode_ != mode || max_bytes_ != max_bytes || clock_ != clock ||
      file_system_ != file_system) {
    return false;
  }
  if (store_ == nullptr || group_ != nullptr || !store_->connection.is_open() ||
      store_->connection.in_transaction()) {
    return false;
  }
  const auto moved = store_->connection.file_has_moved();
  return moved.ok() && !*moved;
}

void RequestCache::release_memory() {
  if (store_ != nullptr) store_->connection.release_memory();
}

Result<RequestCache> RequestCache::reopened() && {
  RequestCache cache(std::move(path_), mode_, max_bytes_,
                     RequestCacheOptions{.clock = clock_, .file_system = file_system_});
  cache.has_metadata_json_ = has_metadata_json_;
  cache.has_updated_at_ = has_updated_at_;
  cache.store_ = std::move(store_);
  if (cache.mode_ == CacheMode::ReadWrite) QUARN_CHECK(cache.check_cap(0));
  return cache;
}

OptimizerError RequestCache::corrupt(std::string_view operation,
                                     const OptimizerError& cause) const {
  // Descriptors running out while the library opens its log or shared
  // memory file pass by themselves: the caller tries again later.
  if (is_passing_resource_failure(cause)) return cause;
  return OptimizerError::cache_corrupt(path_, std::string(operation),
                                       sqlite::sqlite_error_of(cause).to_string());
}

double RequestCache::now_seconds() const {
  const auto since_epoch = clock_->now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos <= 0) return 0.0;
  return static_cast<double>(nanos) / 1e9;
}

Result<std::uint64_t> RequestCache::size_bytes() const {
  std::uint64_t total = 0;
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
    QUARN_TRY(const auto size, file_system_->size(file));
    total = saturating_add(total, size.value_or(0));
  }
  return total;
}

Result<std::uint64_t> RequestCache::current_size(std::optional<std::int64_t> data_version) {
  if (store_ == nullptr) return size_bytes();
  const std::optional<std::int64_t> version =
      data_version ? data_version : store_->read_data_version();
  if (store_->known_size && version && *version == store_->known_size_version) {
    return *store_->known_size;
  }
  QUARN_TRY(const std::uint64_t size, size_bytes());
  store_->known_size = version ? std::optional<std::uint64_t>(size) : std::nullopt;
  store_->known_size_version = version.value_or(0);
  return size;
}

Status RequestCache::check_cap(std::uint64_t incoming_bytes,
                               std::optional<std::int64_t> data_version) {
  if (max_bytes_ == 0) return ok_status();
  QUARN_TRY(const std::uint64_t size, current_size(data_version));
  const std::uint64_t after = saturating_add(size, incoming_bytes);
  if (after >= max_bytes_) return OptimizerError::cache_full(path_, after, max_bytes_);
  return ok_status();
}

// ---- Schema ----

Status RequestCache::migrate_schema() {
  sqlite::Connection& connection = store_->connection;
  // WAL: a commit is one append to the log instead of a journal file made,
  // synced and deleted; with synchronous NORMAL a crash of the process loses
  // nothing and a power loss can lose only the latest commits, never the file.
  if (auto journal = connection.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
      !journal.ok()) {
    return corrupt("initialize_schema", journal.error());
  }
  store_->files = file_system_;
  store_->log_path = path_ + "-wal";
  sqlite3_wal_hook(connection.handle(), &Store::on_log_commit, store_.get());
  if (auto created = connection.exec(kCreateTable); !created.ok()) {
    return corrupt("initialize_schema", created.error());
  }
  QUARN_CHECK(ensure_column("metadata_json", "TEXT NOT NULL DEFAULT '{}'"));
  QUARN_CHECK(ensure_column("updated_at", "REAL NOT NULL DEFAULT 0"));
  // A file that has the update-time index was backfilled when the index was
  // made (just below, at its first opening), and every write since sets the
  // time: the backfill's scan, which reads each row's whole response to
  // reach the column after it, is left to files without the index.
  auto indexed_before = [&]() -> Result<bool> {
    QUARN_TRY(auto statement, connection.prepare(kHasUpdateTimeIndex));
    return statement.step();
  }();
  if (!indexed_before.ok()) return corrupt("initialize_schema", indexed_before.error());
  if (!*indexed_before) {
    if (auto backfilled = connection.exec(kBackfillUpdatedAt); !backfilled.ok()) {
      return corrupt("backfill_updated_at", backfilled.error());
    }
  }
  if (auto indexed = connection.exec(kCreateIndex); !indexed.ok()) {
    return corrupt("initialize_schema", indexed.error());
  }
  auto former = [&]() -> Result<std::int64_t> {
    QUARN_TRY(auto statement, connection.prepare(kCountFormerEquivalenceObjects));
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) return std::int64_t{0};
    return statement.column_int64(0);
  }();
  if (!former.ok()) return corrupt("initialize_schema", former.error());
  if (*former != 0) {
    if (auto dropped = connection.exec(kDropFormerEquivalenceIndex); !dropped.ok()) {
      return corrupt("initialize_schema", dropped.error());
    }
  }
  if (auto indexed = connection.exec(kCreateEquivalenceTables); !indexed.ok()) {
    return corrupt("initialize_schema", indexed.error());
  }
  auto current = [&]() -> Result<std::int64_t> {
    QUARN_TRY(auto statement, connection.prepare(kCountOwnWriterTriggers));
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) return std::int64_t{0};
    return statement.column_int64(0);
  }();
  if (!current.ok()) return corrupt("initialize_schema", current.error());
  if (*current == kEquivalenceTriggers) return ok_status();
  auto replaced = [&]() -> Status {
    QUARN_TRY(auto transaction,
              sqlite::Transaction::begin(connection, sqlite::TransactionKind::Immediate));
    QUARN_CHECK(connection.exec(kDropEquivalenceTriggers));
    QUARN_CHECK(connection.exec(kCreateEquivalenceTriggers));
    return transaction.commit();
  }();
  if (!replaced.ok()) return corrupt("initialize_schema", replaced.error());
  return ok_status();
}

Result<std::vector<std::string>> RequestCache::column_names() {
  auto statement = store_->connection.prepare(kColumnList);
  if (!statement.ok()) return corrupt("schema.prepare", statement.error());
  std::vector<std::string> names;
  bool first_step = true;
  while (true) {
    auto has_row = statement->step();
    if (!has_row.ok()) return corrupt(first_step ? "schema.query" : "schema.next", has_row.error());
    first_step = false;
    if (!*has_row) break;
    auto name = statement->column_text(1);
    if (!name.ok()) return corrupt("schema.decode", name.error());
    names.push_back(std::move(name).value());
  }
  return names;
}

Status RequestCache::ensure_column(std::string_view name, std::string_view definition) {
  QUARN_TRY(const auto names, column_names());
  for (const auto& existing : names) {
    if (existing == name) return ok_status();
  }
  const std::string sql =
      fmt::format("ALTER TABLE request_response_cache ADD COLUMN {} {}", name, definition);
  if (auto altered = store_->connection.exec(sql); !altered.ok()) {
    return corrupt("alter_schema", altered.error());
  }
  return ok_status();
}

Status RequestCache::read_columns() {
  QUARN_TRY(const auto names, column_names());
  has_metadata_json_ = false;
  has_updated_at_ = false;
  for (const auto& name : names) {
    if (name == "metadata_json") has_metadata_json_ = true;
    if (name == "updated_at") has_updated_at_ = true;
  }
  // The index is used only where it can answer as the scan would: with the
  // update time to order by, and every one of its parts in place.
  store_->has_equivalence_index = false;
  if (has_updated_at_) {
    auto counted = [&]() -> Result<std::int64_t> {
      QUARN_TRY(auto statement, store_->connection.prepare(kCountEquivalenceObjects));
      QUARN_TRY(const bool has_row, statement.step());
      if (!has_row) return std::int64_t{0};
      return statement.column_int64(0);
    }();
    store_->has_equivalence_index = counted.ok() && *counted == kEquivalenceObjects;
  }
  return ok_status();
}

std::string RequestCache::select_list(std::string_view table_alias) const {
  const std::string prefix = table_alias.empty() ? std::string() : std::string(table_alias) + ".";
  return fmt::format(
      "SELECT {0}namespace, {0}cache_key, {0}request_json, {0}response_json, {1} AS "
      "metadata_json, {0}hit_count ",
      prefix, has_metadata_json_ ? prefix + "metadata_json" : std::string("'{}'"));
}

Result<std::uint64_t> RequestCache::count_entries() {
  if (!has_store()) return std::uint64_t{0};
  auto counted = [&]() -> Result<std::int64_t> {
    QUARN_TRY(auto statement,
              store_->connection.prepare("SELECT COUNT(*) FROM request_response_cache"));
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) return std::int64_t{0};
    return statement.column_int64(0);
  }();
  if (!counted.ok()) return corrupt("profile", counted.error());
  return *counted < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*counted);
}

// ---- Keys ----

std::string RequestCache::cache_key(std::string_view namespace_, const Json& request) {
  Json identity = Json::object();
  identity["schema_version"] = kRequestCacheSchemaVersion;
  identity["namespace"] = namespace_;
  identity["request"] = normalize_for_cache_value(request, "generic");
  return stable_json_hash(identity);
}

// Written from the request's normalized text: the normalized copy of a large
// request (a batch of rollouts, a proposer's whole context) is never built.
std::string RequestCache::cache_key_with_profile(std::string_view namespace_, const Json& request,
                                                 std::string_view profile) {
  return profiled_key_of_text(namespace_, normalized_cache_text(request, profile), profile);
}

std::string RequestCache::key_of_text(std::string_view namespace_, std::string_view request_text,
                                      std::string_view profile) {
  return profiled_key_of_text(namespace_, request_text, profile);
}

// ---- Lookups ----

Status RequestCache::count_hit(std::string_view namespace_, std::string_view key) {
  QUARN_TRY(sqlite::Statement * touch, store_->prepared(store_->touch, kTouchHit));
  sqlite::ResetOnExit reset(*touch);
  store_->known_size.reset();
  QUARN_CHECK(touch->bind_double(1, now_seconds()));
  QUARN_CHECK(touch->bind_text(2, namespace_));
  QUARN_CHECK(touch->bind_text(3, key));
  return touch->run();
}

Status RequestCache::touch_hit(std::string_view namespace_, std::string_view key,
                               std::string_view label) {
  if (auto done = count_hit(namespace_, key); !done.ok()) return corrupt(label, done.error());
  return ok_status();
}

Result<std::optional<CacheEntry>> RequestCache::get_entry_or_miss(std::string_view namespace_,
                                                                  std::string_view key) {
  if (mode_ == CacheMode::Off) return std::optional<CacheEntry>();
  if (!has_store()) {
    ++misses_;
    record_access(namespace_, key, "miss", "missing_cache_store", nullptr, nullptr,
                  Json::object());
    if (mode_ == CacheMode::ReadOnly) {
      return OptimizerError::cache_miss(std::string(namespace_), std::string(key));
    }
    return std::optional<CacheEntry>();
  }

  // A read-write lookup reads first without the write lock and takes it only
  // to count a hit, as an equivalent lookup does (see `find_without_lock`):
  // when SQLite refuses the count, the lookup is done again holding the lock
  // from the start. A read-only lookup reads once, outside a transaction.
  for (const bool locked : {false, true}) {
    std::optional<Store::Transaction> transaction;
    if (mode_ == CacheMode::ReadWrite) {
      auto begun = store_->begin(locked ? sqlite::TransactionKind::Immediate
                                        : sqlite::TransactionKind::Deferred);
      if (!begun.ok()) return corrupt("get", begun.error());
      transaction.emplace(std::move(begun).value());
    }
    auto found = [&]() -> Result<std::optional<CacheEntry>> {
      QUARN_TRY(sqlite::Statement * get, store_->prepared_from(store_->get, [&] {
                  return select_list("") +
                         "FROM request_response_cache"
                         " WHERE namespace = ?1 AND cache_key = ?2 LIMIT 1";
                }));
      sqlite::ResetOnExit reset(*get);
      QUARN_CHECK(get->bind_text(1, namespace_));
      QUARN_CHECK(get->bind_text(2, key));
      QUARN_TRY(const bool has_row, get->step());
      if (!has_row) return std::optional<CacheEntry>();
      QUARN_TRY(auto entry, read_entry(*get));
      return std::optional<CacheEntry>(std::move(entry));
    }();
    if (!found.ok()) return corrupt("get", found.error());

    if (!found->has_value()) {
      if (transaction) {
        if (auto ended = transaction->commit(); !ended.ok()) return corrupt("get", ended.error());
      }
      ++misses_;
      record_access(namespace_, key, "miss", "completed", nullptr, nullptr, Json::object());
      if (mode_ == CacheMode::ReadOnly) {
        return OptimizerError::cache_miss(std::string(namespace_), std::string(key));
      }
      return std::optional<CacheEntry>();
    }

    CacheEntry entry = std::move(**found);
    if (transaction) {
      if (locked) {
        QUARN_CHECK(touch_hit(namespace_, key, "touch_hit"));
      } else if (auto counted = count_hit(namespace_, key); !counted.ok()) {
        // Busy, or the read's moment is past: the guard rolls the read back.
        if ((sqlite::sqlite_error_of(counted.error()).code & 0xff) == SQLITE_BUSY) continue;
        return corrupt("touch_hit", counted.error());
      }
      if (auto ended = transaction->commit(); !ended.ok()) {
        return corrupt("touch_hit", ended.error());
      }
    }
    ++hits_;
    record_access(namespace_, key, "hit", "completed", &entry.request, &entry.response,
                  entry.metadata);
    entry.hit_count = saturating_add(entry.hit_count, 1);
    return std::optional<CacheEntry>(std::move(entry));
  }
  // The locked round always answers.
  return corrupt("get", OptimizerError::sqlite(SQLITE_INTERNAL, "lookup ended unanswered"));
}

Result<std::optional<Json>> RequestCache::get_or_miss(std::string_view namespace_,
                                                      std::string_view key) {
  QUARN_TRY(auto entry, get_entry_or_miss(namespace_, key));
  if (!entry) return std::optional<Json>();
  return std::optional<Json>(std::move(entry->response));
}

// Whether every row of the namespace has its hash under the rule set.
Result<bool> RequestCache::is_covered(std::string_view namespace_, std::string_view rule_set) {
  auto covered = [&]() -> Result<bool> {
    QUARN_TRY(sqlite::Statement * statement, store_->prepared(store_->is_covered, kIsCovered));
    sqlite::ResetOnExit reset(*statement);
    QUARN_CHECK(statement->bind_text(1, namespace_));
    QUARN_CHECK(statement->bind_text(2, rule_set));
    return statement->step();
  }();
  if (!covered.ok()) return corrupt("find_equivalent.query", covered.error());
  return *covered;
}

// Hashes the rows of the namespace that lack a hash under the rule set, in
// one transaction that holds the write lock, so that no row can arrive
// unhashed in between; read-write caches only.
Status RequestCache::ensure_indexed(std::string_view namespace_, std::string_view profile) {
  const std::string_view rule_set = normalization_rule_set(profile);
  store_->known_size.reset();
  auto transaction = store_->begin(sqlite::TransactionKind::Immediate);
  if (!transaction.ok()) return corrupt("find_equivalent.query", transaction.error());
  QUARN_TRY(const bool covered, is_covered(namespace_, rule_set));
  if (covered) return ok_status();

  struct RowHash {
    std::string key;
    std::int64_t hash;
  };
  std::vector<RowHash> hashes;
  {
    auto prepared = store_->prepared(store_->namespace_requests, kNamespaceRequests);
    if (!prepared.ok()) return corrupt("find_equivalent.prepare", prepared.error());
    sqlite::Statement& rows = **prepared;
    sqlite::ResetOnExit reset(rows);
    if (auto bound = rows.bind_text(1, namespace_); !bound.ok()) {
      return corrupt("find_equivalent.query", bound.error());
    }
    bool first_step = true;
    while (true) {
      auto has_row = rows.step();
      if (!has_row.ok()) {
        return corrupt(first_step ? "find_equivalent.query" : "find_equivalent.next",
                       has_row.error());
      }
      first_step = false;
      if (!*has_row) break;
      auto key = rows.column_text(0);
      if (!key.ok()) return corrupt("decode", key.error());
      auto request_text = rows.column_text(1);
      if (!request_text.ok()) return corrupt("decode", request_text.error());
      hashes.push_back(
          {std::move(key).value(), stored_request_hash(parse_or_null(*request_text), rule_set)});
    }
  }
  // Sorted as the tree keeps them, the inserts walk it from one end to the
  // other.
  std::sort(hashes.begin(), hashes.end(), [](const RowHash& left, const RowHash& right) {
    return left.hash != right.hash ? left.hash < right.hash : left.key < right.key;
  });
  // The hashes left from before the listing went may belong to rows that
  // changed or went since; they go, and every row is hashed anew.
  const auto written = [&]() -> Status {
    {
      QUARN_TRY(sqlite::Statement * clear, store_->prepared(store_->clear_hashes, kClearHashes));
      sqlite::ResetOnExit reset(*clear);
      QUARN_CHECK(clear->bind_text(1, namespace_));
      QUARN_CHECK(clear->bind_text(2, rule_set));
      QUARN_CHECK(clear->run());
    }
    QUARN_TRY(sqlite::Statement * insert, store_->prepared(store_->insert_hash, kInsertHash));
    for (const RowHash& row : hashes) {
      sqlite::ResetOnExit reset(*insert);
      QUARN_CHECK(insert->bind_text(1, namespace_));
      QUARN_CHECK(insert->bind_text(2, rule_set));
      QUARN_CHECK(insert->bind_int64(3, row.hash));
      QUARN_CHECK(insert->bind_text(4, row.key));
      QUARN_CHECK(insert->run());
    }
    QUARN_TRY(sqlite::Statement * mark, store_->prepared(store_->mark_covered, kMarkCovered));
    sqlite::ResetOnExit reset(*mark);
    QUARN_CHECK(mark->bind_text(1, namespace_));
    QUARN_CHECK(mark->bind_text(2, rule_set));
    QUARN_CHECK(mark->run());
    return transaction->commit();
  }();
  if (!written.ok()) return corrupt("find_equivalent.query", written.error());
  return ok_status();
}

// The rows whose hash matches, newest first in the order of the scan (the
// namespace index walked backwards: update time, then row id), each confirmed
// by comparing values, since a hash match alone proves nothing.
Result<std::optional<CacheEntry>> RequestCache::find_indexed(std::string_view namespace_,
                                                             const Target& target,
                                                             std::string_view profile) {
  target.matched_by_text = false;
  const std::string_view rule_set = normalization_rule_set(profile);
  auto prepared = store_->prepared_from(store_->candidates, [&] {
    // CROSS JOIN keeps the hash index outermost: left to itself the planner
    // walks the whole namespace in time order to save sorting a few rows.
    return select_list("r") +
           "FROM request_cache_request_hashes e CROSS JOIN request_response_cache r "
           "ON e.namespace = r.namespace AND e.cache_key = r.cache_key "
           "WHERE e.namespace = ?1 AND e.rule_set = ?2 AND e.request_hash = ?3 "
           "ORDER BY r.updated_at DESC, r.rowid DESC";
  });
  if (!prepared.ok()) return corrupt("find_equivalent.prepare", prepared.error());
  sqlite::Statement& candidates = **prepared;
  sqlite::ResetOnExit reset(candidates);
  Status bound = candidates.bind_text(1, namespace_);
  if (bound.ok()) bound = candidates.bind_text(2, rule_set);
  if (bound.ok()) bound = candidates.bind_int64(3, target.hash());
  if (!bound.ok()) return corrupt("find_equivalent.query", bound.error());
  bool first_step = true;
  while (true) {
    auto has_row = candidates.step();
    if (!has_row.ok()) {
      return corrupt(first_step ? "find_equivalent.query" : "find_equivalent.next",
                     has_row.error());
    }
    first_step = false;
    if (!*has_row) return std::optional<CacheEntry>();
    std::string request_text;
    auto entry = read_entry(candidates, &request_text);
    if (!entry.ok()) return corrupt("decode", entry.error());
    if (target.reads_back && request_text == target.text) {
      target.matched_by_text = true;
      return std::optional<CacheEntry>(std::move(entry).value());
    }
    if (json::same_value(normalize_for_cache_profile(entry->request, profile), target.value())) {
      return std::optional<CacheEntry>(std::move(entry).value());
    }
  }
}

Result<std::optional<CacheEntry>> RequestCache::scan_namespace(std::string_view namespace_,
                                                               const Target& target,
                                                               std::string_view profile) {
  target.matched_by_text = false;
  auto prepared = store_->prepared_from(store_->scan, [&] {
    return select_list("") + "FROM request_response_cache WHERE namespace = ?1 ORDER BY " +
           (has_updated_at_ ? "updated_at" : "created_at") + " DESC";
  });
  if (!prepared.ok()) return corrupt("find_equivalent.prepare", prepared.error());
  sqlite::Statement& scan = **prepared;
  sqlite::ResetOnExit reset(scan);
  if (auto bound = scan.bind_text(1, namespace_); !bound.ok()) {
    return corrupt("find_equivalent.query", bound.error());
  }
  bool first_step = true;
  while (true) {
    auto has_row = scan.step();
    if (!has_row.ok()) {
      return corrupt(first_step ? "find_equivalent.query" : "find_equivalent.next",
                     has_row.error());
    }
    first_step = false;
    if (!*has_row) return std::optional<CacheEntry>();
    if (auto checked = check_entry_columns(scan); !checked.ok()) {
      return corrupt("decode", checked.error());
    }
    auto request_text = scan.column_text(2);
    if (!request_text.ok()) return corrupt("decode", request_text.error());
    const Json stored = normalize_for_cache_profile(parse_or_null(*request_text), profile);
    if (!json::same_value(stored, target.value())) continue;
    auto entry = read_entry(scan);
    if (!entry.ok()) return corrupt("decode", entry.error());
    return std::optional<CacheEntry>(std::move(entry).value());
  }
}

// Through the index where every row of the namespace has its hash (a
// read-write cache hashes the rows that lack one first), by the scan
// elsewhere. Whether the namespace is covered and its candidates are read in
// one transaction, so that they agree and the locks are taken once.
Result<std::optional<CacheEntry>> RequestCache::find_stored(std::string_view namespace_,
                                                            const Target& target,
                                                            std::string_view profile) {
  if (!store_->has_equivalence_index) return scan_namespace(namespace_, target, profile);
  {
    auto reading = store_->begin(sqlite::TransactionKind::Deferred);
    if (!reading.ok()) return corrupt("find_equivalent.query", reading.error());
    QUARN_TRY(const bool covered, is_covered(namespace_, normalization_rule_set(profile)));
    if (covered) {
      QUARN_TRY(auto matched, find_indexed(namespace_, target, profile));
      if (auto ended = reading->commit(); !ended.ok()) {
        return corrupt("find_equivalent.next", ended.error());
      }
      return matched;
    }
  }
  if (mode_ != CacheMode::ReadWrite) return scan_namespace(namespace_, target, profile);
  QUARN_CHECK(ensure_indexed(namespace_, profile));
  return find_indexed(namespace_, target, profile);
}

Result<std::optional<CacheEntry>> RequestCache::find_equivalent(std::string_view namespace_,
                                                                const Json& request,
                                                                std::string_view profile) {
  return find_equivalent_digesting(namespace_, request, profile, nullptr);
}

Result<std::optional<CacheEntry>> RequestCache::find_equivalent(std::string_view namespace_,
                                                                const Json& request,
                                                                std::string_view profile,
                                                                RequestDigest& digest) {
  return find_equivalent_digesting(namespace_, request, profile, &digest);
}

Result<std::optional<CacheEntry>> RequestCache::find_equivalent_digesting(
    std::string_view namespace_, const Json& request, std::string_view profile,
    RequestDigest* digest) {
  if (mode_ == CacheMode::Off) {
    if (digest != nullptr) {
      digest->namespace_ = std::string(namespace_);
      digest->profile = std::string(profile);
      digest->request_text = normalized_cache_text(request, profile);
      digest->cache_key = profiled_key_of_text(namespace_, digest->request_text, profile);
      digest->request_hash.reset();
      digest->request_index_hash.reset();
    }
    return std::optional<CacheEntry>();
  }
  Target target(request, profile);
  // Always the last use of the target, whose text it hands to the digest.
  const auto record_miss = [&](std::string_view status) -> Result<std::optional<CacheEntry>> {
    ++misses_;
    const std::string key = profiled_key_of_text(namespace_, target.text, profile);
    std::string request_hash = target.request_hash();
    if (digest != nullptr) {
      digest->namespace_ = std::string(namespace_);
      digest->profile = std::string(profile);
      digest->cache_key = key;
      digest->request_index_hash.reset();
      if (target.reads_back) digest->request_index_hash = target.hash();
      digest->request_text = std::move(target.text);
      digest->request_hash = request_hash;
    }
    record_access_hashed(namespace_, key, "miss", status, std::move(request_hash), std::nullopt,
                         cache_access_metadata(profile, Json::object()));
    if (mode_ == CacheMode::ReadOnly) {
      return OptimizerError::cache_miss(std::string(namespace_), key);
    }
    return std::optional<CacheEntry>();
  };
  if (!has_store()) return record_miss("missing_cache_store");

  if (mode_ == CacheMode::ReadWrite) {
    QUARN_TRY(auto unlocked, find_without_lock(namespace_, target, profile));
    if (unlocked) {
      if (!*unlocked) return record_miss("equivalent_not_found");
      return record_equivalent_hit(namespace_, profile, target, std::move(**unlocked));
    }
  }

  // The lookup and the count of its hit in one transaction that takes the
  // write lock from the start.
  std::optional<Store::Transaction> writing;
  if (mode_ == CacheMode::ReadWrite) {
    auto begun = store_->begin(sqlite::TransactionKind::Immediate);
    if (!begun.ok()) return corrupt("find_equivalent.query", begun.error());
    writing.emplace(std::move(begun).value());
  }
  QUARN_TRY(auto matched, find_stored(namespace_, target, profile));
  if (matched && writing) {
    QUARN_CHECK(touch_hit(namespace_, matched->cache_key, "touch_equivalent_hit"));
  }
  if (writing) {
    if (auto ended = writing->commit(); !ended.ok()) {
      return corrupt(matched ? "touch_equivalent_hit" : "find_equivalent.query", ended.error());
    }
  }
  if (!matched) return record_miss("equivalent_not_found");
  return record_equivalent_hit(namespace_, profile, target, std::move(*matched));
}

Result<bool> RequestCache::may_answer(std::string_view namespace_, const Json& request,
                                      std::string_view profile, std::string* key) {
  if (mode_ == CacheMode::Off || !has_store()) {
    if (key != nullptr) *key = cache_key_with_profile(namespace_, request, profile);
    return false;
  }
  if (mode_ == CacheMode::ReadOnly || !store_->has_equivalence_index) return true;
  Target target(request, profile);
  auto reading = store_->begin(sqlite::TransactionKind::Deferred);
  if (!reading.ok()) return corrupt("find_equivalent.query", reading.error());
  QUARN_TRY(const bool covered, is_covered(namespace_, normalization_rule_set(profile)));
  if (!covered) return true;
  QUARN_TRY(const auto matched, find_indexed(namespace_, target, profile));
  if (auto ended = reading->commit(); !ended.ok()) {
    return corrupt("find_equivalent.next", ended.error());
  }
  if (matched) return true;
  // The key a miss's lookup gives: that of the target's text.
  if (key != nullptr) *key = profiled_key_of_text(namespace_, target.text, profile);
  return false;
}

Result<std::optional<CacheEntry>> RequestCache::record_equivalent_hit(
    std::string_view namespace_, std::string_view profile, const Target& target,
    CacheEntry matched) {
  ++hits_;
  std::string request_hash = target.matched_by_text
                                 ? stable_value_hash(matched.request, target.text)
                                 : stable_value_hash(matched.request);
  record_access_hashed(namespace_, matched.cache_key, "hit", "equivalent",
                       std::move(request_hash), stable_value_hash(matched.response),
                       cache_access_metadata(profile, matched.metadata));
  matched.hit_count = saturating_add(matched.hit_count, 1);
  return std::optional<CacheEntry>(std::move(matched));
}

// A read-write lookup first reads without the write lock, in a transaction
// that sees one moment of the file: a miss writes nothing, so it ends there,
// its answer that of that moment. A hit counts itself in the same
// transaction, which turns the read into a write; SQLite refuses that, at
// once and without waiting, when another connection holds the write lock or
// has committed since the read began, and then the lookup is done again
// under the write lock. So every hit is counted on the row as the file holds
// it when its count is written, as if the lock had been taken at the start.
// A namespace that must first be hashed also goes the locked way.
Result<std::optional<std::optional<CacheEntry>>> RequestCache::find_without_lock(
    std::string_view namespace_, const Target& target, std::string_view profile) {
  using Answer = std::optional<std::optional<CacheEntry>>;
  auto reading = store_->begin(sqlite::TransactionKind::Deferred);
  if (!reading.ok()) return corrupt("find_equivalent.query", reading.error());
  std::optional<CacheEntry> matched;
  if (store_->has_equivalence_index) {
    QUARN_TRY(const bool covered, is_covered(namespace_, normalization_rule_set(profile)));
    if (!covered) return Answer();
    QUARN_TRY(matched, find_indexed(namespace_, target, profile));
  } else {
    QUARN_TRY(matched, scan_namespace(namespace_, target, profile));
  }
  if (!matched) {
    if (auto ended = reading->commit(); !ended.ok()) {
      return corrupt("find_equivalent.next", ended.error());
    }
    return Answer(std::optional<CacheEntry>());
  }
  if (auto counted = count_hit(namespace_, matched->cache_key); !counted.ok()) {
    const int code = sqlite::sqlite_error_of(counted.error()).code;
    // Busy, or the snapshot is stale: the guard rolls the read back.
    if ((code & 0xff) == SQLITE_BUSY) return Answer();
    return corrupt("touch_equivalent_hit", counted.error());
  }
  if (auto ended = reading->commit(); !ended.ok()) {
    return corrupt("touch_equivalent_hit", ended.error());
  }
  return Answer(std::move(matched));
}

// ---- Writes ----

Status RequestCache::put_with_metadata(std::string_view namespace_, std::string_view key,
                                       const Json& request, const Json& response,
                                       std::string_view profile, const Json& metadata) {
  return put_digested(namespace_, key, request, response, profile, metadata, nullptr);
}

Status RequestCache::put_with_metadata(std::string_view namespace_, std::string_view key,
                                       const Json& request, const Json& response,
                                       std::string_view profile, const Json& metadata,
                                       const RequestDigest& digest) {
  return put_with_metadata(namespace_, key, request, response, profile, metadata, digest,
                           nullptr);
}

Status RequestCache::put_with_metadata(std::string_view namespace_, std::string_view key,
                                       const Json& request, const Json& response,
                                       std::string_view profile, const Json& metadata,
                                       const RequestDigest& digest,
                                       const ResponseDigest* response_digest) {
  const bool fits = digest.request_hash && digest.namespace_ == namespace_ &&
                    digest.profile == profile && digest.cache_key == key;
  return put_digested(namespace_, key, request, response, profile, metadata,
                      fits ? &digest : nullptr, response_digest);
}

ResponseDigest response_digest(const Json& response) {
  ResponseDigest digest;
  digest.text = stable_json(response);
  digest.hash = stable_value_hash(response, digest.text);
  return digest;
}

Status RequestCache::put_digested(std::string_view namespace_, std::string_view key,
                                  const Json& request, const Json& response,
                                  std::string_view profile, const Json& metadata,
                                  const RequestDigest* digest,
                                  const ResponseDigest* response_digest) {
  if (mode_ != CacheMode::ReadWrite || !has_store()) return ok_status();
  if (!metadata.is_object()) {
    return OptimizerError::invariant(fmt::format(
        "request cache metadata for namespace={} key={} must be a JSON object", namespace_, key));
  }
  Json stored_metadata = cache_access_metadata(profile, metadata);
  // The lookup's text is lent, not copied.
  std::string written_text;
  if (digest == nullptr) written_text = normalized_cache_text(request, profile);
  const std::string& request_text = digest != nullptr ? digest->request_text : written_text;
  std::string written_response;
  if (response_digest == nullptr) written_response = stable_json(response);
  const std::string& response_text =
      response_digest != nullptr ? response_digest->text : written_response;
  const std::string metadata_text = stable_json(stored_metadata);
  const std::uint64_t incoming = saturating_add(
      saturating_add(request_text.size(), response_text.size()), metadata_text.size());

  // The cap is checked inside the write: the data version read there tells
  // whether another connection wrote since the sizes were measured, and it
  // still holds after the commit, since no one else commits while this
  // connection holds the write lock. A refused write rolls back having
  // written nothing.
  //
  // In a group the transaction is the group's, begun by its first write, and
  // each write has a savepoint of its own. The files take on the group's
  // writes only at its commit, so until then the sizes measured before stay
  // true and the texts written so far count on top of them.
  Group* const group = group_.get();
  if (group != nullptr && group->lost) {
    return corrupt("put", lost_group_error());
  }
  if (group != nullptr && !group->transaction) {
    auto begun = store_->begin(sqlite::TransactionKind::Immediate);
    if (!begun.ok()) return corrupt("put", begun.error());
    group->transaction.emplace(std::move(begun).value());
    group->version = max_bytes_ != 0 ? store_->read_data_version() : std::nullopt;
  }
  // Inside the group's transaction a part of it, whose commit does nothing.
  auto transaction = store_->begin(sqlite::TransactionKind::Immediate);
  if (!transaction.ok()) return corrupt("put", transaction.error());
  const std::optional<std::int64_t> version =
      group != nullptr ? group->version
                       : (max_bytes_ != 0 ? store_->read_data_version() : std::nullopt);
  QUARN_CHECK(check_cap(
      group != nullptr ? saturating_add(group->pending_bytes, incoming) : incoming, version));

  if (group == nullptr) {
    store_->known_size.reset();
  } else if (auto begun = store_->run_kept(store_->savepoint, kWriteSavepoint); !begun.ok()) {
    if (sqlite3_get_autocommit(store_->connection.handle()) != 0) group->lost = true;
    return corrupt("put", begun.error());
  }
  auto written = [&]() -> Status {
    const double written_at = now_seconds();
    if (!store_->has_equivalence_index) {
      QUARN_CHECK(upsert_row(namespace_, key, request_text, response_text, metadata_text,
                             written_at));
      return transaction->commit();
    }
    // The row takes a hash under every rule set its namespace is listed for,
    // so that the listings stay true; unlisted rule sets are hashed whole at
    // their first lookup.
    std::vector<std::string> rule_sets;
    {
      QUARN_TRY(sqlite::Statement * covered,
                store_->prepared(store_->covered_rule_sets, kCoveredRuleSets));
      sqlite::ResetOnExit reset(*covered);
      QUARN_CHECK(covered->bind_text(1, namespace_));
      while (true) {
        QUARN_TRY(const bool has_row, covered->step());
        if (!has_row) break;
        QUARN_TRY(auto rule_set, covered->column_text(0));
        rule_sets.push_back(std::move(rule_set));
      }
    }
    std::vector<std::int64_t> hashes;
    {
      // The stored text is read back as a lookup will read it (a NaN, for
      // one, is written as null), unless the lookup's digest holds its hash
      // under the profile's own rules.
      const std::string_view own_rule_set = normalization_rule_set(profile);
      std::optional<Json> stored_request;
      for (const std::string& rule_set : rule_sets) {
        if (digest != nullptr && digest->request_index_hash && rule_set == own_rule_set) {
          hashes.push_back(*digest->request_index_hash);
          continue;
        }
        if (!stored_request) stored_request = parse_or_null(request_text);
        hashes.push_back(stored_request_hash(*stored_request, rule_set));
      }
    }
    const auto change_hashes = [&](sqlite::Statement& slot, std::string_view sql,
                                   const std::vector<std::int64_t>& values,
                                   const std::vector<std::int64_t>* unless) -> Status {
      QUARN_TRY(sqlite::Statement * statement, store_->prepared(slot, sql));
      for (std::size_t i = 0; i < rule_sets.size(); ++i) {
        if (unless != nullptr && (*unless)[i] == values[i]) continue;
        sqlite::ResetOnExit reset(*statement);
        QUARN_CHECK(statement->bind_text(1, namespace_));
        QUARN_CHECK(statement->bind_text(2, rule_sets[i]));
        QUARN_CHECK(statement->bind_int64(3, values[i]));
        QUARN_CHECK(statement->bind_text(4, key));
        QUARN_CHECK(statement->run());
      }
      return ok_status();
    };
    QUARN_CHECK(change_hashes(store_->insert_hash, kInsertHash, hashes, nullptr));
    // The request the row held before, where hashes of it may have to go.
    std::optional<std::string> replaced;
    if (!rule_sets.empty()) {
      QUARN_TRY(sqlite::Statement * stored,
                store_->prepared(store_->stored_request, kStoredRequest));
      sqlite::ResetOnExit reset(*stored);
      QUARN_CHECK(stored->bind_text(1, namespace_));
      QUARN_CHECK(stored->bind_text(2, key));
      QUARN_TRY(const bool has_row, stored->step());
      if (has_row) {
        QUARN_TRY(auto text, stored->column_optional_text(0));
        if (text && *text != request_text) replaced = std::move(text);
      }
    }
    QUARN_CHECK(
        upsert_row(namespace_, key, request_text, response_text, metadata_text, written_at));
    // A rewrite that changed the row's request: the hashes of the request it
    // replaced go, unless the new request shares them.
    if (replaced && !rule_sets.empty()) {
      const Json former_request = parse_or_null(*replaced);
      std::vector<std::int64_t> former;
      for (const std::string& rule_set : rule_sets) {
        former.push_back(stored_request_hash(former_request, rule_set));
      }
      QUARN_CHECK(change_hashes(store_->delete_hash, kDeleteHash, former, &hashes));
    }
    return transaction->commit();
  }();
  std::string request_hash;
  std::string response_hash;
  const auto hash_record = [&] {
    request_hash = digest != nullptr ? *digest->request_hash : stable_value_hash(request);
    response_hash = response_digest != nullptr ? response_digest->hash
                                               : stable_value_hash(response, response_text);
  };
  if (group != nullptr) {
    Status kept = written;
    if (kept.ok()) kept = store_->run_kept(store_->release, kReleaseWrite);
    if (!kept.ok()) {
      // The write takes back what it wrote; the writes before it stay.
      if (sqlite3_get_autocommit(store_->connection.handle()) == 0) {
        (void)store_->run_kept(store_->rollback_to, kRollBackWrite);
        (void)store_->run_kept(store_->release, kReleaseWrite);
      }
      if (sqlite3_get_autocommit(store_->connection.handle()) != 0) group->lost = true;
      return corrupt("put", kept.error());
    }
    group->pending_bytes = saturating_add(group->pending_bytes, incoming);
    hash_record();
    group->written.push_back({std::string(namespace_), std::string(key), std::move(request_hash),
                              std::move(response_hash), std::move(stored_metadata)});
    return ok_status();
  }
  if (!written.ok()) return corrupt("put", written.error());

  QUARN_CHECK(check_cap(0, version));
  ++writes_;
  hash_record();
  record_access_hashed(namespace_, key, "write", "completed", std::move(request_hash),
                       std::move(response_hash), std::move(stored_metadata));
  return ok_status();
}

RequestCache::WriteGroup RequestCache::write_group() {
  if (group_ != nullptr || mode_ != CacheMode::ReadWrite || !has_store()) {
    return WriteGroup(nullptr);
  }
  group_ = std::make_unique<Group>();
  return WriteGroup(this);
}

RequestCache::WriteGroup::WriteGroup(WriteGroup&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), accepted_(other.accepted_) {}

RequestCache::WriteGroup::~WriteGroup() {
  // Uncommitted: the transaction's guard rolls it back.
  if (cache_ != nullptr) cache_->group_.reset();
}

Status RequestCache::WriteGroup::commit() {
  RequestCache* const cache = std::exchange(cache_, nullptr);
  accepted_ = 0;
  if (cache == nullptr) return ok_status();
  const std::unique_ptr<Group> group = std::move(cache->group_);
  if (group == nullptr || !group->transaction) return ok_status();
  if (group->lost) {
    return cache->corrupt("put", lost_group_error());
  }
  if (auto ended = group->transaction->commit(); !ended.ok()) {
    return cache->corrupt("put", ended.error());
  }
  if (group->written.empty()) return ok_status();
  cache->store_->known_size.reset();
  // Full now: the last write filled the files, and is refused having been
  // kept, as a separate write would be.
  const Status fits = cache->check_cap(0, group->version);
  const std::size_t standing = group->written.size() - (fits.ok() ? 0 : 1);
  for (std::size_t index = 0; index < standing; ++index) {
    Group::Written& write = group->written[index];
    ++cache->writes_;
    cache->record_access_hashed(write.namespace_, write.key, "write", "completed",
                                std::move(write.request_hash), std::move(write.response_hash),
                                std::move(write.metadata));
  }
  accepted_ = standing;
  return fits;
}

Status RequestCache::upsert_row(std::string_view namespace_, std::string_view key,
                                const std::string& request_text, const std::string& response_text,
                                const std::string& metadata_text, double written_at) {
  QUARN_TRY(sqlite::Statement * put, store_->prepared(store_->put, kUpsert));
  sqlite::ResetOnExit reset(*put);
  QUARN_CHECK(put->bind_text(1, namespace_));
  QUARN_CHECK(put->bind_text(2, key));
  QUARN_CHECK(put->bind_text(3, request_text));
  QUARN_CHECK(put->bind_text(4, response_text));
  QUARN_CHECK(put->bind_text(5, metadata_text));
  QUARN_CHECK(put->bind_double(6, written_at));
  return put->run();
}

Status RequestCache::put(std::string_view namespace_, std::string_view key, const Json& request,
                         const Json& response) {
  return put_with_metadata(namespace_, key, request, response, "generic", Json::object());
}

}  // namespace quarn_optimizer_platform::cache
