/*
 * Stores run artifacts as files below a root directory and reports their digest, size and
 * location. A write passes its key through resolve_path_key, which refuses empty keys and keys
 * with "..", makes the parent directory where needed, and hands the bytes to the file system
 * object. The JSON, synced and unsynced writes meet in write_key, which also builds the report.
 * The file system is held by pointer, so it must outlive the store.
 */
#include "platform/artifact_store.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "platform/base/digest.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::artifact_store {
namespace fs = std::filesystem;

namespace {

Status create_parent_directory(const files::FileSystem& files, const fs::path& target) {
  const fs::path parent = target.parent_path();
  // A bare relative file name has an empty parent, and there is then no directory to make.
  if (parent.empty()) return ok_status();
  return files.create_directories(parent);
}

// Singles out ENOENT because that is the failure a new parent directory can cure; other errors
// must reach the caller unchanged.
bool names_missing_entry(const OptimizerError& error) {
  const auto* io = error.get_if<error::IoKind>();
  return io != nullptr && io->source.os_code == ENOENT;
}

}  // namespace

std::string pretty_json_bytes(const Json& value) {
  std::string bytes = json::write_pretty(value);
  bytes.push_back('\n');
  return bytes;
}

// The views point into path, so its text must outlive the result. "/runs//a/./b/" gives "/",
// "runs", "a" and "b", while "./a" gives "." and "a".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t index = 0;
  if (!path.empty() && path.front() == '/') {
    components.push_back(path.substr(0, 1));
    index = 1;
  }
  while (index <= path.size()) {
    std::size_t end = path.find('/', index);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(index, end - index);
    if (component == ".") {
      if (index == 0) components.push_back(component);
    } else if (!component.empty()) {
      components.push_back(component);
    }
    index = end + 1;
  }
  return components;
}

LocalDevStore::LocalDevStore(fs::path root_dir, const files::FileSystem& files)
    : root_dir_(std::move(root_dir)), files_(&files) {}

Result<fs::path> LocalDevStore::resolve_path_key(std::string_view key) const {
  std::string_view remainder = text::trim_whitespace(key);
  while (!remainder.empty() && remainder.front() == '/') remainder.remove_prefix(1);
  if (remainder.empty()) {
    return OptimizerError::config("run artifact path_key must not be empty");
  }
  for (const std::string_view component : path_components(remainder)) {
    // path_components has already dropped a "." after the first component, so "a/./b" passes this
    // test while "./a" and "a/../b" are refused.
    if (component == "." || component == "..") {
      return OptimizerError::config(
          fmt::format("run artifact path_key contains invalid component: {}", key));
    }
  }
  return root_dir_ / fs::path(std::string(remainder));
}

Result<StoredArtifact> LocalDevStore::write_json(std::string_view key, const Json& value) const {
  return write_bytes(key, pretty_json_bytes(value));
}

Result<StoredArtifact> LocalDevStore::write_bytes(std::string_view key,
                                                  std::string_view bytes) const {
  return write_key(key, bytes, true);
}

Result<StoredArtifact> LocalDevStore::write_bytes_unsynced(std::string_view key,
                                                           std::string_view bytes) const {
  return write_key(key, bytes, false);
}

Status LocalDevStore::write_bytes_unreported(std::string_view key, std::string_view bytes) const {
  QUARN_TRY(const fs::path resolved, resolve_path_key(key));
  QUARN_CHECK(create_parent_directory(*files_, resolved));
  return files_->replace(resolved, bytes);
}

Status LocalDevStore::sync_files(const std::vector<fs::path>& paths) const {
  return files_->sync_files(paths);
}

Result<StoredArtifact> LocalDevStore::write_key(std::string_view key, std::string_view bytes,
                                                bool sync) const {
  QUARN_TRY(const fs::path resolved, resolve_path_key(key));
  if (sync) {
    QUARN_CHECK(create_parent_directory(*files_, resolved));
    QUARN_CHECK(files_->replace(resolved, bytes));
  } else {
    // Written at every step into a directory that is there after the first:
    // it is made when the write finds it missing rather than looked up first.
    Status written = files_->write_new_unsynced(resolved, bytes);
    // The write is retried once at most; a second failure, or a first one for another reason, is
    // returned by the check below.
    if (!written.ok() && names_missing_entry(written.error())) {
      QUARN_CHECK(create_parent_directory(*files_, resolved));
      written = files_->write_new_unsynced(resolved, bytes);
    }
    QUARN_CHECK(std::move(written));
  }

  // Repeats the trimming of resolve_path_key so that the reported key names the file written: "
  // /traces/t1.json" becomes "traces/t1.json".
  std::string_view path_key = text::trim_whitespace(key);
  while (!path_key.empty() && path_key.front() == '/') path_key.remove_prefix(1);
  const std::string local_path = files::path_text(resolved);
  StoredArtifact stored;
  stored.path_key = std::string(path_key);
  stored.uri = "file://" + local_path;
  // Digest and size come from the bytes passed in; the file is not read back.
  stored.sha256 = digest::sha256_hex(bytes);
  stored.local_path = local_path;
  stored.bytes = bytes.size();
  return stored;
}

Result<fs::path> LocalDevStore::open_sqlite_staging(std::string_view key) const {
  QUARN_TRY(fs::path resolved, resolve_path_key(key));
  QUARN_CHECK(create_parent_directory(*files_, resolved));
  return resolved;
}

std::string LocalDevStore::describe() const {
  return fmt::format("LocalDevStore {{ root_dir: {} }}", files::path_text(root_dir_));
}

}  // namespace quarn_optimizer_platform::artifact_store
