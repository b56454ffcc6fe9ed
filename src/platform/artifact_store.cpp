#include "platform/artifact_store.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/digest.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::artifact_store {
namespace fs = std::filesystem;

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now so that a failing close can be reported.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Makes the rename itself durable. Some file systems refuse to sync a
// directory; the file is already complete then, so that is not a failure.
void sync_directory(const fs::path& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FileDescriptor guard(fd);
  (void)fsync_retrying(fd);
}

// Only the start of the target's name is kept, so that a name near the file
// system's length limit still leaves room for the suffix.
std::string temporary_name(const fs::path& target) {
  const auto random = digest::random_bytes(8);
  const std::string name = target.filename().string();
  return fmt::format(".{}.{}.tmp", std::string_view(name).substr(0, 64),
                     digest::to_hex(random.data(), random.size()));
}

Status create_parent_directory(const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return ok_status();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return OptimizerError::io_errno(path_text(parent), ec.value());
  return ok_status();
}

}  // namespace

std::string pretty_json_bytes(const Json& value) {
  std::string bytes = json::write_pretty(value);
  bytes.push_back('\n');
  return bytes;
}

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

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

Status write_file_replacing(const fs::path& path, std::string_view bytes) {
  const std::string target_text = path_text(path);
  // A path ending in "/" names a directory; never turn it into a file.
  if (!path.empty() && path.native().back() == '/') {
    return OptimizerError::io_errno(target_text, EISDIR);
  }
  const fs::path directory = path.parent_path();
  const fs::path temporary = directory / temporary_name(path);
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.valid()) return OptimizerError::io_errno(target_text, errno);

  int failure = write_all(file.get(), bytes);
  if (failure == 0) failure = fsync_retrying(file.get());
  if (failure == 0 && file.close() != 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return OptimizerError::io_errno(target_text, failure);
  }
  sync_directory(directory);
  return ok_status();
}

LocalDevStore::LocalDevStore(fs::path root_dir) : root_dir_(std::move(root_dir)) {}

Result<fs::path> LocalDevStore::resolve_path_key(std::string_view key) const {
  std::string_view remainder = text::trim_whitespace(key);
  while (!remainder.empty() && remainder.front() == '/') remainder.remove_prefix(1);
  if (remainder.empty()) {
    return OptimizerError::config("run artifact path_key must not be empty");
  }
  for (const std::string_view component : path_components(remainder)) {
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
  QUARN_TRY(const fs::path resolved, resolve_path_key(key));
  QUARN_CHECK(create_parent_directory(resolved));
  QUARN_CHECK(write_file_replacing(resolved, bytes));

  std::string_view path_key = text::trim_whitespace(key);
  while (!path_key.empty() && path_key.front() == '/') path_key.remove_prefix(1);
  const std::string local_path = path_text(resolved);
  StoredArtifact stored;
  stored.path_key = std::string(path_key);
  stored.uri = "file://" + local_path;
  stored.sha256 = digest::sha256_hex(bytes);
  stored.local_path = local_path;
  stored.bytes = bytes.size();
  return stored;
}

Result<fs::path> LocalDevStore::open_sqlite_staging(std::string_view key) const {
  QUARN_TRY(fs::path resolved, resolve_path_key(key));
  QUARN_CHECK(create_parent_directory(resolved));
  return resolved;
}

std::string LocalDevStore::describe() const {
  return fmt::format("LocalDevStore {{ root_dir: {} }}", path_text(root_dir_));
}

}  // namespace quarn_optimizer_platform::artifact_store
