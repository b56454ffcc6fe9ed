#pragma once

// The machine-wide list of GEPA runs ("index.jsonl" in the GEPA home
// directory, one compact line per run id) and the lock a direct run holds on
// its run while it steps.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;

inline constexpr std::string_view kGlobalRunIndexFileName = "index.jsonl";
inline constexpr std::string_view kGlobalRunIndexSchema = "quarn.gepa_run_index.v1";

// What one index line says of a run; paths are made absolute when written.
struct GlobalRunIndexEntry {
  std::string run_id;
  std::filesystem::path run_dir;
  std::filesystem::path event_feed_path;
  std::filesystem::path run_registry_path;
  std::optional<std::string> owning_service_url;
  long pid = 0;
  std::string started_at;

  // The line's object, keys in byte order.
  Json to_json() const;
};

// Creates the home directory when missing, then under an exclusive lock on
// the index appends the entry unless a line already names its run id. Lines
// that are not JSON are skipped; a last line without its "\n" is read as a
// line, and gets its "\n" before the new entry so the two never merge.
Status append_global_gepa_run_index_entry(
    const std::filesystem::path& home, const GlobalRunIndexEntry& entry,
    const quarn_optimizer_platform::files::FileSystem& file_system =
        quarn_optimizer_platform::files::real_file_system());

// An exclusive hold on one run for as long as it lives. Two processes (or two
// openings in one process, on any threads) never step the same run at once:
// the second acquisition fails at once instead of waiting. The service takes
// the same lock around each engine step it runs, so a direct run and the
// service's workers exclude each other too.
class DirectRunLock {
 public:
  // The lock file lives in "run_locks" beside the index, named by a digest of
  // the run directory (made absolute, symbolic links resolved where it
  // exists): runs of one id in two output directories are two runs, and no
  // name can reach outside that directory. A direct run also holds a shared
  // lock named by the run id, which the service's workers take exclusively
  // around each engine step (`try_acquire`): a direct run of a run a worker
  // is stepping is refused, and the other way round. `run_id` names the run
  // in the refusal.
  static Result<DirectRunLock> acquire(const std::filesystem::path& home,
                                       const std::filesystem::path& run_dir,
                                       std::string_view run_id);
  // The service's hold of one run's step; none when another holder (a
  // worker, a manual step, a direct run) has the run now.
  static Result<std::optional<DirectRunLock>> try_acquire(const std::filesystem::path& home,
                                                          std::string_view run_id);

  const std::filesystem::path& path() const { return path_; }

 private:
  DirectRunLock(std::filesystem::path path, quarn_optimizer_platform::files::UniqueFd fd,
                quarn_optimizer_platform::files::UniqueFd run_id_fd = {})
      : path_(std::move(path)), fd_(std::move(fd)), run_id_fd_(std::move(run_id_fd)) {}

  std::filesystem::path path_;
  quarn_optimizer_platform::files::UniqueFd fd_;
  // The shared hold on the run id's lock (direct runs only).
  quarn_optimizer_platform::files::UniqueFd run_id_fd_;
};

}  // namespace quarn_gepa
