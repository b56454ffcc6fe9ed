#include "platform/cache/canonical.hpp"
#include "platform/base/digest.hpp"

namespace quarn_optimizer_platform::cache {

Json sort_json(const Json& value) { return value; }

std::string stable_json(const Json& value) { return json::write_compact(value); }

std::string sha256_text(std::string_view text) { return digest::sha256_hex(text); }

std::string stable_json_hash(const Json& value) { return sha256_text(stable_json(value)); }

// The normalized text is written in one walk over the value, without the
// normalized copy.
std::string stable_value_hash(const Json& value) {
  return sha256_text(normalized_cache_text(value, "generic"));
}

// A value the normalization keeps hashes the text at hand; telling so walks
// the value without writing anything.
std::string stable_value_hash(const Json& value, std::string_view canonical_text) {
  if (generic_normalization_keeps(value)) return sha256_text(canonical_text);
  return sha256_text(normalized_cache_text(value, "generic"));
}

// The bytes are put together first and hashed in one go: ids are short, and
// setting up an incremental digest costs more than hashing them.
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts) {
  std::size_t size = prefix.size();
  for (const auto& part : parts) size += 1 + part.size();
  std::string bytes;
  bytes.reserve(size);
  bytes += prefix;
  for (const auto& part : parts) {
    bytes += '\0';
    bytes += part;
  }
  std::string id;
  id.reserve(prefix.size() + 17);
  id += prefix;
  id += '_';
  digest::append_sha256_hex(id, bytes, 16);
  return id;
}

std::string prefixed_hash_id(std::string_view prefix, const Json& identity) {
  return prefixed_hash_id_of_text(prefix, normalized_cache_text(identity, "generic"));
}

std::string prefixed_hash_id_of_text(std::string_view prefix, std::string_view normalized_text) {
  std::string id;
  id.reserve(prefix.size() + 17);
  id += prefix;
  id += '_';
  digest::append_sha256_hex(id, normalized_text, 16);
  return id;
}

}  // namespace quarn_optimizer_platform::cache
