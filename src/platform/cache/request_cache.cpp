#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/numbers.hpp"
#include "platform/cache.hpp"
#include "platform/base/json_reader.hpp"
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

class RealFileSizes final : public FileSizes {
 public:
  Result<std::optional<std::uint64_t>> size_of(const std::string& path) const override {
    if (path.find('\0') != std::string::npos) {
      return OptimizerError::io(path, error::IoSource::other("path holds a NUL byte"));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      const int code = errno;
      if (code == ENOENT || code == ENOTDIR) return std::optional<std::uint64_t>();
      return OptimizerError::io_errno(path, code);
    }
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(info.st_size));
  }
};

// Reads the current row of a query over the six entry columns.
Result<CacheEntry> read_entry(const sqlite::Statement& statement) {
  CacheEntry entry;
  QUARN_TRY(entry.namespace_, statement.column_text(0));
  QUARN_TRY(entry.cache_key, statement.column_text(1));
  QUARN_TRY(const std::string request_text, statement.column_text(2));
  QUARN_TRY(const std::string response_text, statement.column_text(3));
  QUARN_TRY(const std::string metadata_text, statement.column_text(4));
  QUARN_TRY(const std::int64_t hit_count, statement.column_int64(5));
  entry.request = parse_or_null(request_text);
  entry.response = parse_or_null(response_text);
  entry.metadata = parse_metadata(metadata_text);
  entry.hit_count = hit_count < 0 ? 0 : static_cast<std::uint64_t>(hit_count);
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

}  // namespace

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

const FileSizes& real_file_sizes() {
  static const RealFileSizes sizes;
  return sizes;
}

RequestCache::RequestCache(std::string path, CacheMode mode, std::uint64_t max_bytes,
                           RequestCacheOptions options)
    : path_(std::move(path)),
      mode_(mode),
      max_bytes_(max_bytes),
      clock_(options.clock != nullptr ? options.clock : &system::real_clock()),
      file_sizes_(options.file_sizes != nullptr ? options.file_sizes : &real_file_sizes()) {}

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

  const auto existing = cache.file_sizes_->size_of(cache.path_);
  const bool file_present = existing.ok() && existing->has_value();
  if (!file_present && mode == CacheMode::ReadOnly) return cache;

  // URI names stay off: the path comes from configuration and must name a
  // file, never carry connection parameters.
  sqlite::OpenOptions open_options;
  open_options.mode = sqlite::OpenMode::ReadWriteCreate;
  open_options.no_mutex = true;
  open_options.busy_timeout = kBusyTimeout;
  auto connection = sqlite::Connection::open(cache.path_, open_options);
  if (!connection.ok()) return cache.corrupt("open", connection.error());
  cache.connection_ = std::move(connection).value();

  if (mode == CacheMode::ReadWrite) {
    QUARN_CHECK(cache.migrate_schema());
    QUARN_CHECK(cache.check_cap(0));
  }
  QUARN_CHECK(cache.read_columns());
  return cache;
}

OptimizerError RequestCache::corrupt(std::string_view operation,
                                     const OptimizerError& cause) const {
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
    QUARN_TRY(const auto size, file_sizes_->size_of(file));
    total = saturating_add(total, size.value_or(0));
  }
  return total;
}

Status RequestCache::check_cap(std::uint64_t incoming_bytes) const {
  if (max_bytes_ == 0) return ok_status();
  QUARN_TRY(const std::uint64_t size, size_bytes());
  const std::uint64_t after = saturating_add(size, incoming_bytes);
  if (after >= max_bytes_) return OptimizerError::cache_full(path_, after, max_bytes_);
  return ok_status();
}

// ---- Schema ----

Status RequestCache::migrate_schema() {
  if (auto created = connection_.exec(kCreateTable); !created.ok()) {
    return corrupt("initialize_schema", created.error());
  }
  QUARN_CHECK(ensure_column("metadata_json", "TEXT NOT NULL DEFAULT '{}'"));
  QUARN_CHECK(ensure_column("updated_at", "REAL NOT NULL DEFAULT 0"));
  if (auto backfilled = connection_.exec(kBackfillUpdatedAt); !backfilled.ok()) {
    return corrupt("backfill_updated_at", backfilled.error());
  }
  if (auto indexed = connection_.exec(kCreateIndex); !indexed.ok()) {
    return corrupt("initialize_schema", indexed.error());
  }
  return ok_status();
}

Result<std::vector<std::string>> RequestCache::column_names() {
  auto statement = connection_.prepare(kColumnList);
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
  if (auto altered = connection_.exec(sql); !altered.ok()) {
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
  return ok_status();
}

std::string RequestCache::select_list() const {
  return fmt::format(
      "SELECT namespace, cache_key, request_json, response_json, {} AS metadata_json, hit_count "
      "FROM request_response_cache",
      has_metadata_json_ ? "metadata_json" : "'{}'");
}

// ---- Keys ----

std::string RequestCache::cache_key(std::string_view namespace_, const Json& request) {
  Json identity = Json::object();
  identity["schema_version"] = kRequestCacheSchemaVersion;
  identity["namespace"] = namespace_;
  identity["request"] = normalize_for_cache_value(request, "generic");
  return stable_json_hash(identity);
}

std::string RequestCache::cache_key_with_profile(std::string_view namespace_, const Json& request,
                                                 std::string_view profile) {
  Json identity = Json::object();
  identity["schema_version"] = kRequestCacheSchemaVersion;
  identity["namespace"] = namespace_;
  identity["profile"] = trimmed_profile(profile);
  identity["request"] = normalize_for_cache_profile(request, profile);
  return stable_json_hash(identity);
}

// ---- Lookups ----

Status RequestCache::touch_hit(std::string_view namespace_, std::string_view key,
                               std::string_view label) {
  if (!touch_statement_.is_prepared()) {
    auto prepared = connection_.prepare(kTouchHit);
    if (!prepared.ok()) return corrupt(label, prepared.error());
    touch_statement_ = std::move(prepared).value();
  }
  sqlite::ResetOnExit reset(touch_statement_);
  Status done = touch_statement_.bind_double(1, now_seconds());
  if (done.ok()) done = touch_statement_.bind_text(2, namespace_);
  if (done.ok()) done = touch_statement_.bind_text(3, key);
  if (done.ok()) done = touch_statement_.run();
  if (!done.ok()) return corrupt(label, done.error());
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

  auto found = [&]() -> Result<std::optional<CacheEntry>> {
    if (!get_statement_.is_prepared()) {
      QUARN_TRY(get_statement_,
                connection_.prepare(select_list() +
                                    " WHERE namespace = ?1 AND cache_key = ?2 LIMIT 1"));
    }
    sqlite::ResetOnExit reset(get_statement_);
    QUARN_CHECK(get_statement_.bind_text(1, namespace_));
    QUARN_CHECK(get_statement_.bind_text(2, key));
    QUARN_TRY(const bool has_row, get_statement_.step());
    if (!has_row) return std::optional<CacheEntry>();
    QUARN_TRY(auto entry, read_entry(get_statement_));
    return std::optional<CacheEntry>(std::move(entry));
  }();
  if (!found.ok()) return corrupt("get", found.error());

  if (!found->has_value()) {
    ++misses_;
    record_access(namespace_, key, "miss", "completed", nullptr, nullptr, Json::object());
    if (mode_ == CacheMode::ReadOnly) {
      return OptimizerError::cache_miss(std::string(namespace_), std::string(key));
    }
    return std::optional<CacheEntry>();
  }

  CacheEntry entry = std::move(**found);
  if (mode_ == CacheMode::ReadWrite) QUARN_CHECK(touch_hit(namespace_, key, "touch_hit"));
  ++hits_;
  record_access(namespace_, key, "hit", "completed", &entry.request, &entry.response,
                entry.metadata);
  entry.hit_count = saturating_add(entry.hit_count, 1);
  return std::optional<CacheEntry>(std::move(entry));
}

Result<std::optional<Json>> RequestCache::get_or_miss(std::string_view namespace_,
                                                      std::string_view key) {
  QUARN_TRY(auto entry, get_entry_or_miss(namespace_, key));
  if (!entry) return std::optional<Json>();
  return std::optional<Json>(std::move(entry->response));
}

Result<std::optional<CacheEntry>> RequestCache::find_equivalent(std::string_view namespace_,
                                                                const Json& request,
                                                                std::string_view profile) {
  if (mode_ == CacheMode::Off) return std::optional<CacheEntry>();
  const auto record_miss = [&](std::string_view status) -> Result<std::optional<CacheEntry>> {
    ++misses_;
    const std::string key = cache_key_with_profile(namespace_, request, profile);
    record_access(namespace_, key, "miss", status, &request, nullptr,
                  cache_access_metadata(profile, Json::object()));
    if (mode_ == CacheMode::ReadOnly) {
      return OptimizerError::cache_miss(std::string(namespace_), key);
    }
    return std::optional<CacheEntry>();
  };
  if (!has_store()) return record_miss("missing_cache_store");

  if (!scan_statement_.is_prepared()) {
    auto prepared = connection_.prepare(
        select_list() + " WHERE namespace = ?1 ORDER BY " +
        (has_updated_at_ ? "updated_at" : "created_at") + " DESC");
    if (!prepared.ok()) return corrupt("find_equivalent.prepare", prepared.error());
    scan_statement_ = std::move(prepared).value();
  }

  const Json target = normalize_for_cache_profile(request, profile);
  std::optional<CacheEntry> matched;
  {
    sqlite::ResetOnExit reset(scan_statement_);
    if (auto bound = scan_statement_.bind_text(1, namespace_); !bound.ok()) {
      return corrupt("find_equivalent.query", bound.error());
    }
    bool first_step = true;
    while (true) {
      auto has_row = scan_statement_.step();
      if (!has_row.ok()) {
        return corrupt(first_step ? "find_equivalent.query" : "find_equivalent.next",
                       has_row.error());
      }
      first_step = false;
      if (!*has_row) break;
      if (auto checked = check_entry_columns(scan_statement_); !checked.ok()) {
        return corrupt("decode", checked.error());
      }
      auto request_text = scan_statement_.column_text(2);
      if (!request_text.ok()) return corrupt("decode", request_text.error());
      const Json stored = normalize_for_cache_profile(parse_or_null(*request_text), profile);
      if (!json::same_value(stored, target)) continue;
      auto entry = read_entry(scan_statement_);
      if (!entry.ok()) return corrupt("decode", entry.error());
      matched = std::move(entry).value();
      break;
    }
  }
  if (!matched) return record_miss("equivalent_not_found");

  if (mode_ == CacheMode::ReadWrite) {
    QUARN_CHECK(touch_hit(namespace_, matched->cache_key, "touch_equivalent_hit"));
  }
  ++hits_;
  record_access(namespace_, matched->cache_key, "hit", "equivalent", &matched->request,
                &matched->response, cache_access_metadata(profile, matched->metadata));
  matched->hit_count = saturating_add(matched->hit_count, 1);
  return matched;
}

// ---- Writes ----

Status RequestCache::put_with_metadata(std::string_view namespace_, std::string_view key,
                                       const Json& request, const Json& response,
                                       std::string_view profile, const Json& metadata) {
  if (mode_ != CacheMode::ReadWrite || !has_store()) return ok_status();
  if (!metadata.is_object()) {
    return OptimizerError::invariant(fmt::format(
        "request cache metadata for namespace={} key={} must be a JSON object", namespace_, key));
  }
  Json stored_metadata = cache_access_metadata(profile, metadata);
  const std::string request_text = stable_json(normalize_for_cache_profile(request, profile));
  const std::string response_text = stable_json(response);
  const std::string metadata_text = stable_json(stored_metadata);
  const std::uint64_t incoming = saturating_add(
      saturating_add(request_text.size(), response_text.size()), metadata_text.size());
  QUARN_CHECK(check_cap(incoming));

  auto written = [&]() -> Status {
    if (!put_statement_.is_prepared()) {
      QUARN_TRY(put_statement_, connection_.prepare(kUpsert));
    }
    sqlite::ResetOnExit reset(put_statement_);
    QUARN_CHECK(put_statement_.bind_text(1, namespace_));
    QUARN_CHECK(put_statement_.bind_text(2, key));
    QUARN_CHECK(put_statement_.bind_text(3, request_text));
    QUARN_CHECK(put_statement_.bind_text(4, response_text));
    QUARN_CHECK(put_statement_.bind_text(5, metadata_text));
    QUARN_CHECK(put_statement_.bind_double(6, now_seconds()));
    return put_statement_.run();
  }();
  if (!written.ok()) return corrupt("put", written.error());

  QUARN_CHECK(check_cap(0));
  ++writes_;
  record_access(namespace_, key, "write", "completed", &request, &response,
                std::move(stored_metadata));
  return ok_status();
}

Status RequestCache::put(std::string_view namespace_, std::string_view key, const Json& request,
                         const Json& response) {
  return put_with_metadata(namespace_, key, request, response, "generic", Json::object());
}

}  // namespace quarn_optimizer_platform::cache
