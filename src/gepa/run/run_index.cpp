/*
 * Records runs in an index file under a home directory, one JSON line each, and takes file locks
 * that stop two holders from stepping the same run. The append identifies a run by its id, which
 * it also reads back out of existing lines. The locks are files in run_locks under the same home,
 * one named from the run id and one from the run directory. A direct run takes the directory lock
 * first and then shares the id lock, while the try variant wants the id lock for itself, so the
 * two exclude each other there.
 */
#include "gepa/run/run_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "gepa/engine/helpers.hpp"
#include "platform/base/json_reader.hpp"

namespace quarn_gepa {

namespace files = quarn_optimizer_platform::files;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::ok_status;
using engine::absolute_path;
using engine::sha256_text;

namespace {

// The error number is passed by value, so building the path text cannot disturb it through errno.
OptimizerError io_error(const std::filesystem::path& path, int code) {
  return OptimizerError::io_errno(files::path_text(path), code);
}

// An existing directory is no error for create_directories, so repeated calls succeed, and missing
// parents are made as well.
Status create_home(const std::filesystem::path& home) {
  std::error_code failure;
  std::filesystem::create_directories(home, failure);
  if (failure) return io_error(home, failure.value());
  return ok_status();
}

// The run id of an index line; none for a line that is no JSON object with
// a text "run_id".
std::optional<std::string> listed_run_id(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(line);
  if (!parsed.ok()) return std::nullopt;
  const Json value = std::move(parsed).value();
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find("run_id");
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Paths are written in absolute form so that a reader with another working directory finds the
// same files. A missing service address stays in the object as null.
Json GlobalRunIndexEntry::to_json() const {
  Json out = Json::object();
  out["event_feed_path"] = files::path_text(absolute_path(event_feed_path));
  out["owning_service_url"] = owning_service_url ? Json(*owning_service_url) : Json(nullptr);
  out["pid"] = pid;
  out["run_dir"] = files::path_text(absolute_path(run_dir));
  out["run_id"] = run_id;
  out["run_registry_path"] = files::path_text(absolute_path(run_registry_path));
  out["schema"] = std::string(kGlobalRunIndexSchema);
  out["started_at"] = started_at;
  return out;
}

Status append_global_gepa_run_index_entry(const std::filesystem::path& home,
                                          const GlobalRunIndexEntry& entry,
                                          const files::FileSystem& file_system) {
  files::ListedEntry listed;
  listed.key = entry.run_id;
  listed.line = quarn_optimizer_platform::json::write_compact(entry.to_json()) + "\n";
  // A line that cannot be read yields an empty key list and not an error, so a damaged line names
  // no run and does not fail the append.
  listed.keys_of = [](std::string_view line) -> Result<std::vector<std::string>> {
    std::vector<std::string> keys;
    if (auto run_id = listed_run_id(line)) keys.push_back(std::move(*run_id));
    return keys;
  };
  listed.sync = true;
  // Asked at every opening of a run, a service step among them.
  listed.known_without_lock = true;
  return file_system.append_line_unless_listed(home / std::string(kGlobalRunIndexFileName),
                                               listed);
}

namespace {

std::filesystem::path run_id_lock_path(const std::filesystem::path& home,
                                       std::string_view run_id) {
  return home / "run_locks" / (sha256_text(run_id).substr(0, 32) + ".lock");
}

std::filesystem::path run_dir_lock_path(const std::filesystem::path& home,
                                        const std::filesystem::path& run_dir) {
  // One directory reached by two spellings (relative, through a link) is
  // one run; a directory that cannot be resolved keeps its absolute form.
  std::error_code failed;
  std::filesystem::path key = std::filesystem::weakly_canonical(run_dir, failed);
  // Reached when resolving failed. The call also resets the error code, so the next test concerns
  // this step alone and falls back to the path as given.
  if (failed) key = std::filesystem::absolute(run_dir, failed).lexically_normal();
  if (failed) key = run_dir.lexically_normal();
  // The prefix keeps directory locks apart from id locks, even if a run id and a directory have
  // the same text and thus the same hash.
  return home / "run_locks" / ("dir-" + sha256_text(key.native()).substr(0, 32) + ".lock");
}

// The open lock file, or none when another holder has it in a conflicting mode.
Result<std::optional<files::UniqueFd>> try_lock_file(const std::filesystem::path& path,
                                                     int mode) {
  QUARN_CHECK(create_home(path.parent_path()));
  // Close-on-exec matters because a flock lock lasts while any copy of the descriptor is open: a
  // program started from here would otherwise keep the run locked.
  files::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) return io_error(path, errno);
  // The call does not wait. An interrupted attempt is repeated, a conflicting holder gives an
  // empty result, and other failures become errors, so callers can tell "busy" from "broken".
  while (::flock(file.get(), mode | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<files::UniqueFd>();
    return io_error(path, errno);
  }
  return std::optional<files::UniqueFd>(std::move(file));
}

OptimizerError already_stepped(std::string_view run_id, const std::filesystem::path& path) {
  return OptimizerError::invariant(
      "GEPA run " + std::string(run_id) +
      " is already being stepped by another process or a service worker (lock " +
      files::path_text(path) + ")");
}

}  // namespace

// Takes the id lock exclusively, so it conflicts with another caller of this method and with a
// direct run sharing that lock. An empty result means the lock is held elsewhere.
Result<std::optional<DirectRunLock>> DirectRunLock::try_acquire(const std::filesystem::path& home,
                                                                std::string_view run_id) {
  const std::filesystem::path path = run_id_lock_path(home, run_id);
  QUARN_TRY(auto file, try_lock_file(path, LOCK_EX));
  if (!file) return std::optional<DirectRunLock>();
  return std::optional<DirectRunLock>(DirectRunLock(path, std::move(*file)));
}

Result<DirectRunLock> DirectRunLock::acquire(const std::filesystem::path& home,
                                             const std::filesystem::path& run_dir,
                                             std::string_view run_id) {
  const std::filesystem::path path = run_dir_lock_path(home, run_dir);
  QUARN_TRY(auto file, try_lock_file(path, LOCK_EX));
  if (!file) return already_stepped(run_id, path);
  const std::filesystem::path id_path = run_id_lock_path(home, run_id);
  // Shared mode lets runs with the same id in different directories proceed together, while an
  // exclusive holder of the id still blocks them.
  QUARN_TRY(auto id_file, try_lock_file(id_path, LOCK_SH));
  if (!id_file) return already_stepped(run_id, id_path);
  // Both descriptors move into the returned object, which must be kept for as long as the run is
  // stepped.
  return DirectRunLock(path, std::move(*file), std::move(*id_file));
}

}  // namespace quarn_gepa
