#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::artifact_store {

// What a store reports after writing one artifact.
struct StoredArtifact {
  // The key as passed, trimmed of white space and of every leading "/".
  std::string path_key;
  // "file://" followed by the resolved path.
  std::string uri;
  std::string sha256;
  std::optional<std::string> local_path;
  std::uint64_t bytes = 0;
};

// Writes the files of one run directory, addressed by keys relative to it
// (such as "rollout_traces/t1.json"). Reached through a shared handle.
class RunArtifactStore {
 public:
  virtual ~RunArtifactStore() = default;

  virtual Result<StoredArtifact> write_json(std::string_view key, const Json& value) const = 0;
  virtual Result<StoredArtifact> write_bytes(std::string_view key,
                                             std::string_view bytes) const = 0;
  // As `write_bytes` for a file written at every step that the run can do
  // without (a rollout's trace): replaced whole but not synced to disk. A
  // store that makes no such difference writes it as `write_bytes` does.
  virtual Result<StoredArtifact> write_bytes_unsynced(std::string_view key,
                                                      std::string_view bytes) const {
    return write_bytes(key, bytes);
  }
  // As `write_bytes` for a caller that keeps nothing of the report (a run
  // file written whole, such as the result manifest): a store need not digest
  // the bytes for it. A store that makes no such difference writes it as
  // `write_bytes` does.
  virtual Status write_bytes_unreported(std::string_view key, std::string_view bytes) const {
    QUARN_CHECK(write_bytes(key, bytes));
    return ok_status();
  }
  // Syncs the files at these local paths (each and its directory), written
  // unsynced before by the store or beside it, for a writer that syncs them
  // later, all at once, before anything that must find them on disk.
  virtual Status sync_files(const std::vector<std::filesystem::path>& paths) const {
    return files::real_file_system().sync_files(paths);
  }
  // Makes the parent directory of the key's place and returns the local path
  // where the caller is to create its SQLite database; creates no file.
  virtual Result<std::filesystem::path> open_sqlite_staging(std::string_view key) const = 0;

  // Diagnostic text form.
  virtual std::string describe() const = 0;
};

// The store on a local directory: keys are resolved against `root_dir`.
class LocalDevStore final : public RunArtifactStore {
 public:
  explicit LocalDevStore(std::filesystem::path root_dir,
                         const files::FileSystem& files = files::real_file_system());

  const std::filesystem::path& root_dir() const { return root_dir_; }

  Result<std::filesystem::path> resolve_path_key(std::string_view key) const;

  Result<StoredArtifact> write_json(std::string_view key, const Json& value) const override;
  Result<StoredArtifact> write_bytes(std::string_view key, std::string_view bytes) const override;
  Result<StoredArtifact> write_bytes_unsynced(std::string_view key,
                                              std::string_view bytes) const override;
  Status write_bytes_unreported(std::string_view key, std::string_view bytes) const override;
  Status sync_files(const std::vector<std::filesystem::path>& paths) const override;
  Result<std::filesystem::path> open_sqlite_staging(std::string_view key) const override;
  std::string describe() const override;

 private:
  Result<StoredArtifact> write_key(std::string_view key, std::string_view bytes, bool sync) const;

  std::filesystem::path root_dir_;
  const files::FileSystem* files_;
};

// ---- Helpers shared with the run directory layout ----

// The bytes of a JSON file: two-space pretty text followed by one "\n".
std::string pretty_json_bytes(const Json& value);

// Path components the way run paths are compared: a leading "/" is its own
// component, empty components vanish, and "." survives only as the very first
// component of a relative path; ".." is kept.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace quarn_optimizer_platform::artifact_store
