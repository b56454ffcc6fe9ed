#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "platform/cache.hpp"
#include "platform/text.hpp"

namespace quarn_optimizer_platform::cache {
namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Json to_json(const CacheAccessRecord& record) {
  Json value = Json::object();
  value["schema_version"] = record.schema_version;
  value["cache_access_id"] = record.cache_access_id;
  value["sequence_number"] = record.sequence_number;
  value["mode"] = record.mode;
  value["namespace"] = record.namespace_;
  value["boundary"] = record.boundary;
  value["cache_key"] = record.cache_key;
  value["action"] = record.action;
  value["status"] = record.status;
  value["request_hash"] = optional_text(record.request_hash);
  value["response_hash"] = optional_text(record.response_hash);
  value["metadata"] = record.metadata.is_object() ? record.metadata : Json::object();
  return value;
}

Json to_json(const CacheProfile& profile) {
  Json value = Json::object();
  value["mode"] = profile.mode;
  value["path"] = profile.path;
  value["size_bytes"] = profile.size_bytes;
  value["max_bytes"] = profile.max_bytes;
  value["entries"] = profile.entries;
  value["hits"] = profile.hits;
  value["misses"] = profile.misses;
  value["writes"] = profile.writes;
  return value;
}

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
    total = total > kMax - count ? kMax : total + count;
  }
  record.total_accesses = total;
  record.profile = profile;
  return record;
}

Json to_json(const CacheProfileRecord& record) {
  Json value = Json::object();
  value["schema_version"] = record.schema_version;
  value["cache_profile_id"] = record.cache_profile_id;
  value["mode"] = record.mode;
  value["path"] = record.path;
  value["entries"] = record.entries;
  value["hits"] = record.hits;
  value["misses"] = record.misses;
  value["writes"] = record.writes;
  value["total_accesses"] = record.total_accesses;
  value["profile"] = to_json(record.profile);
  return value;
}

Json cache_access_metadata(std::string_view profile, const Json& metadata) {
  Json result = metadata.is_object() ? metadata : Json::object();
  if (!result.contains("cache_profile")) {
    const std::string_view trimmed = text::trim_whitespace(profile);
    result["cache_profile"] = trimmed.empty() ? std::string("generic") : std::string(trimmed);
  }
  return result;
}

std::string cache_boundary(std::string_view namespace_) {
  const std::size_t colon = namespace_.rfind(':');
  if (colon == std::string_view::npos) return std::string(namespace_);
  return std::string(namespace_.substr(colon + 1));
}

std::string cache_profile_file_text(const CacheProfile& profile) {
  return json::write_pretty(to_json(profile)) + "\n";
}

Status write_cache_profile_file(const std::string& directory, const CacheProfile& profile) {
  const std::string path = directory + "/" + std::string(kCacheProfileFileName);
  const std::string text = cache_profile_file_text(profile);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return OptimizerError::io_errno(path, errno);
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
    return OptimizerError::io_errno(path, errno);
  }
  if (std::fclose(file.release()) != 0) return OptimizerError::io_errno(path, errno);
  return ok_status();
}

void RequestCache::record_access(std::string_view namespace_, std::string_view key,
                                 std::string_view action, std::string_view status,
                                 const Json* request, const Json* response, Json metadata) {
  CacheAccessRecord record;
  record.schema_version = std::string(kCacheAccessSchemaVersion);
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
  if (request != nullptr) record.request_hash = stable_value_hash(*request);
  if (response != nullptr) record.response_hash = stable_value_hash(*response);
  record.metadata = metadata.is_object() ? std::move(metadata) : Json::object();
  accesses_.push_back(std::move(record));
}

Result<CacheProfile> RequestCache::profile() {
  std::uint64_t entries = 0;
  if (has_store()) {
    auto counted = [&]() -> Result<std::int64_t> {
      QUARN_TRY(auto statement, connection_.prepare("SELECT COUNT(*) FROM request_response_cache"));
      QUARN_TRY(const bool has_row, statement.step());
      if (!has_row) return std::int64_t{0};
      return statement.column_int64(0);
    }();
    if (!counted.ok()) return corrupt("profile", counted.error());
    entries = *counted < 0 ? 0 : static_cast<std::uint64_t>(*counted);
  }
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
