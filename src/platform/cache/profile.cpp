/*
 * Builds the records that describe how the request cache was used and hands their conversion to
 * and from JSON to the record layer, through one static field table per type. `RequestCache`
 * appends an access record to `accesses_` for each recorded access, while `profile()` gathers its
 * counters, entry count and size into a `CacheProfile`. That snapshot can be written to a file as
 * it stands, or wrapped by `from_profile` into a `CacheProfileRecord` with an id and a total.
 */
#include <limits>

#include "platform/cache.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::cache {

// The table is a function-local static, built on the first call and shared afterwards, so the
// returned reference stays good for later callers. The strings are the JSON names and need not
// match the members: `namespace` is a C++ keyword, hence `namespace_` on the C++ side.
const record::RecordSpec<CacheAccessRecord>& CacheAccessRecord::spec() {
  static const record::RecordSpec<CacheAccessRecord> spec{
      "CacheAccessRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &CacheAccessRecord::schema_version),
          record::field("cache_access_id", &CacheAccessRecord::cache_access_id),
          record::field("sequence_number", &CacheAccessRecord::sequence_number),
          record::field("mode", &CacheAccessRecord::mode),
          record::field("namespace", &CacheAccessRecord::namespace_),
          record::field("boundary", &CacheAccessRecord::boundary),
          record::field("cache_key", &CacheAccessRecord::cache_key),
          record::field("action", &CacheAccessRecord::action),
          record::field("status", &CacheAccessRecord::status),
          record::field("request_hash", &CacheAccessRecord::request_hash),
          record::field("response_hash", &CacheAccessRecord::response_hash),
          record::field("metadata", &CacheAccessRecord::metadata, record::JsonObjectCodec{}),
      }};
  return spec;
}

Result<CacheAccessRecord> CacheAccessRecord::from_value(const Json& value) {
  return record::read_json_value<CacheAccessRecord>(value);
}

Json CacheAccessRecord::to_json() const { return record::write_record(*this); }

const record::RecordSpec<CacheProfile>& CacheProfile::spec() {
  static const record::RecordSpec<CacheProfile> spec{
      "CacheProfile",
      record::UnknownFields::Ignore,
      {
          record::field("mode", &CacheProfile::mode),
          record::field("path", &CacheProfile::path),
          record::field("size_bytes", &CacheProfile::size_bytes),
          record::field("max_bytes", &CacheProfile::max_bytes),
          record::field("entries", &CacheProfile::entries),
          record::field("hits", &CacheProfile::hits),
          record::field("misses", &CacheProfile::misses),
          record::field("writes", &CacheProfile::writes),
      }};
  return spec;
}

Result<CacheProfile> CacheProfile::from_value(const Json& value) {
  return record::read_json_value<CacheProfile>(value);
}

Json CacheProfile::to_json() const { return record::write_record(*this); }

// The id takes only the path and the mode, so snapshots of one cache with different counters share
// it. The two byte sizes have no field of their own here and reach the record only inside the
// nested `profile`.
CacheProfileRecord CacheProfileRecord::from_profile(const CacheProfile& profile) {
  CacheProfileRecord record;
  record.schema_version = std::string(kCacheProfileRecordSchemaVersion);
  record.cache_profile_id = stable_id("cacheprofile", {profile.path, profile.mode});
  record.mode = profile.mode;
  record.path = profile.path;
  record.entries = profile.entries;
  record.hits = profile.hits;
  record.misses = profile.misses;
  record.writes = profile.writes;
  // Counters only grow from zero within one opening, so the sum cannot wrap
  // in practice; saturate anyway rather than report a small total.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = profile.hits;
  for (const std::uint64_t count : {profile.misses, profile.writes}) {
    // Comparing with `kMax - count` keeps the test itself from wrapping. With a total of kMax - 1
    // and a count of 3, the total exceeds kMax - 3 and becomes kMax; once there, a further count
    // leaves it there.
    total = total > kMax - count ? kMax : total + count;
  }
  record.total_accesses = total;
  record.profile = profile;
  return record;
}

// The mode, path and counters are written twice, at the top level and again under "profile".
// `total_accesses` is an ordinary field, so it is summed only in `from_profile`, not here.
const record::RecordSpec<CacheProfileRecord>& CacheProfileRecord::spec() {
  static const record::RecordSpec<CacheProfileRecord> spec{
      "CacheProfileRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &CacheProfileRecord::schema_version),
          record::field("cache_profile_id", &CacheProfileRecord::cache_profile_id),
          record::field("mode", &CacheProfileRecord::mode),
          record::field("path", &CacheProfileRecord::path),
          record::field("entries", &CacheProfileRecord::entries),
          record::field("hits", &CacheProfileRecord::hits),
          record::field("misses", &CacheProfileRecord::misses),
          record::field("writes", &CacheProfileRecord::writes),
          record::field("total_accesses", &CacheProfileRecord::total_accesses),
          record::field("profile", &CacheProfileRecord::profile),
      }};
  return spec;
}

Result<CacheProfileRecord> CacheProfileRecord::from_value(const Json& value) {
  return record::read_json_value<CacheProfileRecord>(value);
}

Json CacheProfileRecord::to_json() const { return record::write_record(*this); }

// Metadata that is not an object is dropped for an empty one. A "cache_profile" already present
// wins whatever its value, even null; otherwise the trimmed profile is stored, so " gepa_workspace
// " gives "gepa_workspace" and a blank name gives "generic".
Json cache_access_metadata(std::string_view profile, const Json& metadata) {
  Json result = metadata.is_object() ? metadata : Json::object();
  if (!result.contains("cache_profile")) {
    const std::string_view trimmed = text::trim_whitespace(profile);
    result["cache_profile"] = trimmed.empty() ? std::string("generic") : std::string(trimmed);
  }
  return result;
}

// Keeps what follows the last colon: "a:b:c" gives "c", "abc" stays whole, and "a:" gives an empty
// string, since `substr` accepts a start equal to the length.
std::string cache_boundary(std::string_view namespace_) {
  const std::size_t colon = namespace_.rfind(':');
  if (colon == std::string_view::npos) return std::string(namespace_);
  return std::string(namespace_.substr(colon + 1));
}

std::string cache_profile_file_text(const CacheProfile& profile) {
  return json::write_pretty(profile.to_json()) + "\n";
}

Status write_cache_profile_file(const std::string& directory, const CacheProfile& profile,
                                const files::FileSystem& files) {
  const std::string path = directory + "/" + std::string(kCacheProfileFileName);
  return files.replace(path, cache_profile_file_text(profile));
}

// A null pointer means there is no value to hash and leaves that hash unset; a pointer to a JSON
// null is still hashed.
void RequestCache::record_access(std::string_view namespace_, std::string_view key,
                                 std::string_view action, std::string_view status,
                                 const Json* request, const Json* response, Json metadata) {
  record_access_hashed(namespace_, key, action, status,
                       request != nullptr ? std::optional<std::string>(stable_value_hash(*request))
                                          : std::nullopt,
                       response != nullptr ? std::optional<std::string>(stable_value_hash(*response))
                                           : std::nullopt,
                       std::move(metadata));
}

void RequestCache::record_access_hashed(std::string_view namespace_, std::string_view key,
                                        std::string_view action, std::string_view status,
                                        std::optional<std::string> request_hash,
                                        std::optional<std::string> response_hash, Json metadata) {
  CacheAccessRecord record;
  record.schema_version = std::string(kCacheAccessSchemaVersion);
  // Numbers start at 1 and follow the list's length, so they stay unique only while entries are
  // not removed from `accesses_`. The number also goes into the id below, which tells apart two
  // accesses with the same namespace, key and action.
  record.sequence_number = accesses_.size() + 1;
  record.cache_access_id =
      stable_id("cacheaccess", {std::to_string(record.sequence_number), std::string(namespace_),
                                std::string(key), std::string(action)});
  record.mode = std::string(cache_mode_name(mode_));
  record.namespace_ = std::string(namespace_);
  record.boundary = cache_boundary(namespace_);
  record.cache_key = std::string(key);
  record.action = std::string(action);
  record.status = std::string(status);
  record.request_hash = std::move(request_hash);
  record.response_hash = std::move(response_hash);
  record.metadata = metadata.is_object() ? std::move(metadata) : Json::object();
  accesses_.push_back(std::move(record));
}

// The entry count and the size are obtained first because either can fail, and then the error is
// returned without a partly filled profile. The hits, misses and writes are this object's own
// counters.
Result<CacheProfile> RequestCache::profile() {
  QUARN_TRY(const std::uint64_t entries, count_entries());
  QUARN_TRY(const std::uint64_t size, size_bytes());
  CacheProfile result;
  result.mode = std::string(cache_mode_name(mode_));
  result.path = path_;
  result.size_bytes = size;
  result.max_bytes = max_bytes_;
  result.entries = entries;
  result.hits = hits_;
  result.misses = misses_;
  result.writes = writes_;
  return result;
}

}  // namespace quarn_optimizer_platform::cache
