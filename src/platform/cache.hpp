#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"
#include "platform/cache/canonical.hpp"

namespace quarn_optimizer_platform::cache {

// ---- Request cache store ----

enum class CacheMode : std::uint8_t { Off, ReadWrite, ReadOnly };

// "off", "readwrite", "readonly".
std::string_view cache_mode_name(CacheMode mode);
// The exact lower-case name; anything else is not a mode.
std::optional<CacheMode> cache_mode_from_name(std::string_view name);

inline constexpr std::string_view kRequestCacheSchemaVersion =
    "quarn_radizarari.request_response_cache.v1";
inline constexpr std::string_view kCacheProfileFileName = "cache_profile.json";

// One stored row as read back.
struct CacheEntry {
  std::string namespace_;
  std::string cache_key;
  Json request;
  Json response;
  Json metadata;  // always an object
  std::uint64_t hit_count = 0;
};

// ---- Cache access log and cache profile ----

// One counted lookup or write of a cache.
struct CacheAccessRecord {
  std::string schema_version;
  std::string cache_access_id;
  std::uint64_t sequence_number = 0;
  std::string mode;
  std::string namespace_;
  std::string boundary;
  std::string cache_key;
  std::string action;
  std::string status;
  std::optional<std::string> request_hash;
  std::optional<std::string> response_hash;
  Json metadata;  // always an object

  static const record::RecordSpec<CacheAccessRecord>& spec();
  static Result<CacheAccessRecord> from_value(const Json& value);
  Json to_json() const;
};

inline constexpr std::string_view kCacheAccessSchemaVersion = "cache_access_record.v1";

// The state of one cache at one moment.
struct CacheProfile {
  std::string mode;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t writes = 0;

  static const record::RecordSpec<CacheProfile>& spec();
  static Result<CacheProfile> from_value(const Json& value);
  Json to_json() const;
};

struct CacheProfileRecord {
  std::string schema_version;
  std::string cache_profile_id;
  std::string mode;
  std::string path;
  std::uint64_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t writes = 0;
  std::uint64_t total_accesses = 0;
  CacheProfile profile;

  static CacheProfileRecord from_profile(const CacheProfile& profile);

  static const record::RecordSpec<CacheProfileRecord>& spec();
  static Result<CacheProfileRecord> from_value(const Json& value);
  Json to_json() const;
};

inline constexpr std::string_view kCacheProfileRecordSchemaVersion = "cache_profile_record.v1";

// The metadata object with "cache_profile" set to the trimmed profile
// ("generic" when empty), unless it already holds one. A value that is not an
// object counts as an empty object.
Json cache_access_metadata(std::string_view profile, const Json& metadata);

// The text after the namespace's last ":", or the whole namespace.
std::string cache_boundary(std::string_view namespace_);

// Pretty JSON text of the profile, as the run's "cache_profile.json" holds it
// (with its final newline).
std::string cache_profile_file_text(const CacheProfile& profile);
// Writes "cache_profile.json" into an existing directory, replacing any old
// one whole.
Status write_cache_profile_file(const std::string& directory, const CacheProfile& profile,
                                const files::FileSystem& files = files::real_file_system());

// ---- Request cache ----

// What an equivalent lookup that missed learned of its request, so that the
// write of the same request's answer need not work it out again: its key
// (that of `RequestCache::cache_key_with_profile`), the text the row stores
// and the hash its access records carry.
struct RequestDigest {
  std::string namespace_;
  std::string profile;
  std::string cache_key;
  std::string request_text;
  std::optional<std::string> request_hash;  // absent when the cache is off
  // The hash the equivalence index keeps for the stored text under the
  // profile's rules; absent when the cache is off, and when the text may read
  // back as another value than the normalized request.
  std::optional<std::int64_t> request_index_hash;
};

// The canonical text of an answer and the content hash its access record
// carries: they read nothing of the cache, so they can be worked out where the
// answer arrives, off the thread that writes it.
struct ResponseDigest {
  std::string text;  // stable_json(response)
  std::string hash;  // stable_value_hash(response)
};
ResponseDigest response_digest(const Json& response);

struct RequestCacheOptions {
  const system::Clock* clock = nullptr;  // real clock when null
  // The sizes of the cache's files are read through the file door, so the
  // byte cap can be tested at exact sizes (real SQLite files grow in whole
  // pages). The real file system when null.
  const files::FileSystem* file_system = nullptr;
};

// Request/response cache in its own SQLite file. One thread at a time: every
// lookup and write updates counters and the access list.
//
// Beside each row the file keeps the hash of its request as normalized under
// each rule set that was looked up in its namespace, so an equivalent lookup
// reads only the rows whose hash matches; triggers in the file notice a row
// written by a program that knows nothing of the hashes, so such a file stays
// correct (its namespaces are hashed again at their next lookup).
class RequestCache {
 public:
  static Result<RequestCache> open_with_max_bytes(std::string path, CacheMode mode,
                                                  std::uint64_t max_bytes,
                                                  RequestCacheOptions options = {});

  // Whether this cache can go on as the one `open_with_max_bytes` opens with
  // these arguments: the same file (still the one at the path), mode, cap,
  // clock and file door, an open connection and no group open.
  bool can_reopen_as(std::string_view path, CacheMode mode, std::uint64_t max_bytes,
                     const RequestCacheOptions& options = {}) const;
  // The cache as that opening makes it, going on with this one's connection
  // and prepared statements: its counters and access list start from
  // nothing, and the byte cap is checked as the opening checks it. Only for
  // a cache that `can_reopen_as` the same arguments.
  Result<RequestCache> reopened() &&;
  // Gives back the memory of the pages its connection caches (see
  // sqlite::Connection::release_memory).
  void release_memory();

  RequestCache(RequestCache&&) noexcept;
  RequestCache& operator=(RequestCache&&) noexcept;
  RequestCache(const RequestCache&) = delete;
  RequestCache& operator=(const RequestCache&) = delete;
  ~RequestCache();

  static std::string cache_key(std::string_view namespace_, const Json& request);
  static std::string cache_key_with_profile(std::string_view namespace_, const Json& request,
                                            std::string_view profile);
  // The same from the request's `normalized_cache_text` under the profile.
  static std::string key_of_text(std::string_view namespace_, std::string_view request_text,
                                 std::string_view profile);

  // A hit, std::nullopt for a miss (read-write and off), or an error; a miss
  // of a read-only cache is the cache-miss error.
  Result<std::optional<CacheEntry>> get_entry_or_miss(std::string_view namespace_,
                                                      std::string_view key);
  Result<std::optional<Json>> get_or_miss(std::string_view namespace_, std::string_view key);
  // The newest entry of the namespace whose stored request normalizes under
  // the profile to the same value as the request.
  Result<std::optional<CacheEntry>> find_equivalent(std::string_view namespace_,
                                                    const Json& request,
                                                    std::string_view profile);
  // The same; a miss (also of a cache that is off) fills the digest, which
  // the write of this same request may then take.
  Result<std::optional<CacheEntry>> find_equivalent(std::string_view namespace_,
                                                    const Json& request,
                                                    std::string_view profile,
                                                    RequestDigest& digest);

  // Whether a lookup of the request could be answered here, asked without
  // counting anything or leaving an access record: false only when no
  // equivalent entry is stored and the cache would send the request on
  // (a read-only cache answers a miss with an error, so it is true there;
  // and true when the namespace is not indexed yet, as finding out would
  // cost the lookup itself).
  // With `key`, a request it could not answer has its key put there (that of
  // `cache_key_with_profile`), from the same walk over the request.
  Result<bool> may_answer(std::string_view namespace_, const Json& request,
                          std::string_view profile, std::string* key = nullptr);

  // The metadata must be a JSON object.
  Status put_with_metadata(std::string_view namespace_, std::string_view key,
                           const Json& request, const Json& response, std::string_view profile,
                           const Json& metadata);
  // The same, with the digest a lookup of exactly this request left; a digest
  // of another namespace, profile or key is not used. The row and the access
  // record are those the write without it leaves.
  Status put_with_metadata(std::string_view namespace_, std::string_view key,
                           const Json& request, const Json& response, std::string_view profile,
                           const Json& metadata, const RequestDigest& digest);
  // The same, with the digest of exactly this response (worked out here when
  // null).
  Status put_with_metadata(std::string_view namespace_, std::string_view key,
                           const Json& request, const Json& response, std::string_view profile,
                           const Json& metadata, const RequestDigest& digest,
                           const ResponseDigest* response_digest);
  Status put(std::string_view namespace_, std::string_view key, const Json& request,
             const Json& response);

  // While a group is open, the writes of this cache go into one transaction,
  // begun at the first of them and ended by `commit`: each in a savepoint of
  // its own, so a write that fails leaves nothing of itself and keeps the
  // writes before it. The cap counts the texts of the group's earlier writes
  // as already stored. The writes are counted, and their access records
  // made, by the commit, as the separate writes would have left them; the
  // size after the commit is checked as after a separate write, and a cache
  // found full then refuses the group's last write (it stays stored, as a
  // separate write that fills the files does). A group dropped uncommitted
  // rolls its writes back. A group opened while another is open joins it:
  // its commit does nothing. The cache must stay in place while a group is
  // open.
  class WriteGroup {
   public:
    WriteGroup(WriteGroup&& other) noexcept;
    WriteGroup& operator=(WriteGroup&&) = delete;
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;
    ~WriteGroup();

    // Stores the group's writes. On failure, `accepted` tells how many of the
    // writes that had succeeded stand: none when the transaction could not
    // be committed, all but the last when the cache is found full after it.
    Status commit();
    std::size_t accepted() const { return accepted_; }

   private:
    friend class RequestCache;
    explicit WriteGroup(RequestCache* cache) : cache_(cache) {}
    RequestCache* cache_ = nullptr;  // null when inert
    std::size_t accepted_ = 0;
  };
  WriteGroup write_group();

  Result<CacheProfile> profile();

  // Appends one access record; no I/O.
  void record_access(std::string_view namespace_, std::string_view key, std::string_view action,
                     std::string_view status, const Json* request, const Json* response,
                     Json metadata);
  const std::vector<CacheAccessRecord>& accesses() const { return accesses_; }

  const std::string& path() const { return path_; }
  CacheMode mode() const { return mode_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }
  std::uint64_t writes() const { return writes_; }
  // False when off, and for a read-only cache whose file did not exist.
  bool has_store() const { return store_ != nullptr; }
  bool has_metadata_json() const { return has_metadata_json_; }
  bool has_updated_at() const { return has_updated_at_; }

  // Database file plus its "-wal" and "-shm" files, saturating.
  Result<std::uint64_t> size_bytes() const;

 private:
  // The connection, its prepared statements and what the cache knows of its
  // files; kept out of this header.
  struct Store;
  // What an equivalent lookup compares the stored requests with.
  struct Target;
  // The open write group's transaction and what its commit records.
  struct Group;

  RequestCache(std::string path, CacheMode mode, std::uint64_t max_bytes,
               RequestCacheOptions options);

  // The data version, when given, is the one the connection sees now.
  Status check_cap(std::uint64_t incoming_bytes,
                   std::optional<std::int64_t> data_version = std::nullopt);
  Result<std::uint64_t> current_size(std::optional<std::int64_t> data_version = std::nullopt);
  Status migrate_schema();
  Status read_columns();
  Result<std::vector<std::string>> column_names();
  Status ensure_column(std::string_view name, std::string_view definition);
  // The row as a write stores it, inside the write's transaction.
  Status upsert_row(std::string_view namespace_, std::string_view key,
                    const std::string& request_text, const std::string& response_text,
                    const std::string& metadata_text, double written_at);
  // `record_access` with the hashes already made.
  void record_access_hashed(std::string_view namespace_, std::string_view key,
                            std::string_view action, std::string_view status,
                            std::optional<std::string> request_hash,
                            std::optional<std::string> response_hash, Json metadata);
  Result<std::optional<CacheEntry>> find_equivalent_digesting(std::string_view namespace_,
                                                              const Json& request,
                                                              std::string_view profile,
                                                              RequestDigest* digest);
  Status put_digested(std::string_view namespace_, std::string_view key, const Json& request,
                      const Json& response, std::string_view profile, const Json& metadata,
                      const RequestDigest* digest,
                      const ResponseDigest* response_digest = nullptr);
  // Counts a hit on the row: its access time and hit count; the SQLite error
  // as it came.
  Status count_hit(std::string_view namespace_, std::string_view key);
  Status touch_hit(std::string_view namespace_, std::string_view key, std::string_view label);
  // The equivalent lookup of a read-write cache without the write lock:
  // std::nullopt when it must be done under the lock.
  Result<std::optional<std::optional<CacheEntry>>> find_without_lock(std::string_view namespace_,
                                                                     const Target& target,
                                                                     std::string_view profile);
  Result<std::optional<CacheEntry>> record_equivalent_hit(std::string_view namespace_,
                                                          std::string_view profile,
                                                          const Target& target,
                                                          CacheEntry matched);
  Result<bool> is_covered(std::string_view namespace_, std::string_view rule_set);
  Status ensure_indexed(std::string_view namespace_, std::string_view profile);
  Result<std::optional<CacheEntry>> find_stored(std::string_view namespace_, const Target& target,
                                                std::string_view profile);
  Result<std::optional<CacheEntry>> find_indexed(std::string_view namespace_, const Target& target,
                                                 std::string_view profile);
  Result<std::optional<CacheEntry>> scan_namespace(std::string_view namespace_,
                                                   const Target& target, std::string_view profile);
  Result<std::uint64_t> count_entries();
  double now_seconds() const;
  std::string select_list(std::string_view table_alias) const;
  OptimizerError corrupt(std::string_view operation, const OptimizerError& cause) const;

  std::string path_;
  CacheMode mode_ = CacheMode::Off;
  std::uint64_t max_bytes_ = 0;
  const system::Clock* clock_ = nullptr;
  const files::FileSystem* file_system_ = nullptr;
  bool has_metadata_json_ = false;
  bool has_updated_at_ = false;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t writes_ = 0;
  std::vector<CacheAccessRecord> accesses_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Group> group_;
};

}  // namespace quarn_optimizer_platform::cache
