#include "platform/workspace/store.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/workspace/schema.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

}  // namespace

Result<WorkspaceStore> WorkspaceStore::connect(std::filesystem::path path) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenMode::ReadWriteCreate;
  // URI names stay off: the path comes from configuration and requests, and a
  // "file:" name must not be able to switch off locking or change the VFS.
  options.uri_file_names = false;
  options.no_mutex = true;
  options.busy_timeout = kBusyTimeout;
  QUARN_TRY(auto connection, sqlite::Connection::open(path.string(), options));
  WorkspaceStore store(std::move(path), std::move(connection));
  QUARN_CHECK(store.initialize());
  return store;
}

Result<WorkspaceStore> WorkspaceStore::open(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code failure;
    std::filesystem::create_directories(parent, failure);
    if (failure) {
      return OptimizerError::io(parent.string(), error::IoSource::from_errno(failure.value()));
    }
  }
  return connect(path);
}

Result<WorkspaceStore> WorkspaceStore::open_existing(const std::filesystem::path& path) {
  std::error_code failure;
  (void)std::filesystem::status(path, failure);
  if (failure || !std::filesystem::exists(path, failure)) {
    return OptimizerError::config(
        fmt::format("workspace database does not exist: {}", path.string()));
  }
  return connect(path);
}

Status WorkspaceStore::initialize() {
  QUARN_CHECK(connection_.exec(schema::schema_batch()));
  return run_migrations();
}

}  // namespace quarn_optimizer_platform::workspace
