#include "gepa/run/run_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <system_error>

#include "gepa/engine/helpers.hpp"
#include "platform/base/json_reader.hpp"

namespace quarn_gepa::engine {

namespace files = quarn_optimizer_platform::files;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::ok_status;

namespace {

OptimizerError io_error(const std::filesystem::path& path, int code) {
  return OptimizerError::io_errno(files::path_text(path), code);
}

Status create_home(const std::filesystem::path& home) {
  std::error_code failure;
  std::filesystem::create_directories(home, failure);
  if (failure) return io_error(home, failure.value());
  return ok_status();
}

Status write_all(int fd, const std::filesystem::path& path, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return io_error(path, count < 0 ? errno : EIO);
    written += static_cast<std::size_t>(count);
  }
  return ok_status();
}

Result<std::string> read_from(int fd, const std::filesystem::path& path, off_t offset) {
  std::string out;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return io_error(path, errno);
    if (count == 0) break;
    out.append(buffer, static_cast<std::size_t>(count));
    offset += count;
  }
  return out;
}

// What this process has read of one index file: the run ids of its whole
// lines up to a mark. Lines are only ever appended, so while the mark holds
// only what lies past it is new.
struct ReadIndex {
  files::ReadMark mark;
  std::unordered_set<std::string> run_ids;
};

std::mutex& read_indexes_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by read_indexes_mutex(), by the file's path.
std::map<std::string, ReadIndex>& read_indexes() {
  static auto* read = new std::map<std::string, ReadIndex>();
  return *read;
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

// Takes in the whole lines of `tail` (the file past the mark) and answers
// the offset past the last of them, so that a line cut short is read again.
std::uint64_t take_in_lines(ReadIndex& read, std::string_view tail) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = tail.find('\n', start);
    if (end == std::string_view::npos) break;
    if (auto run_id = listed_run_id(tail.substr(start, end - start))) {
      read.run_ids.insert(std::move(*run_id));
    }
    start = end + 1;
  }
  return read.mark.offset + start;
}

}  // namespace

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
                                          const GlobalRunIndexEntry& entry) {
  QUARN_CHECK(create_home(home));
  const std::filesystem::path path = home / std::string(kGlobalRunIndexFileName);
  files::UniqueFd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) return io_error(path, errno);
  // Held until the descriptor closes, on every way out below.
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return io_error(path, errno);
  }
  // Taken out while the file's lock is held, so that no other thread of the
  // process reads or writes the file meanwhile.
  ReadIndex read;
  {
    const std::lock_guard lock(read_indexes_mutex());
    const auto found = read_indexes().find(files::path_text(path));
    if (found != read_indexes().end()) {
      if (files::read_mark_holds(file.get(), found->second.mark)) read = std::move(found->second);
      read_indexes().erase(found);
    }
  }
  QUARN_TRY(const std::string tail,
            read_from(file.get(), path, static_cast<off_t>(read.mark.offset)));
  const std::uint64_t whole_lines_end = take_in_lines(read, tail);
  QUARN_TRY(read.mark, files::read_mark_at(file.get(), whole_lines_end));
  // The line a writer may still be cutting short is looked at as it stands.
  const std::size_t cut = tail.rfind('\n');
  const std::string_view last_line =
      std::string_view(tail).substr(cut == std::string::npos ? 0 : cut + 1);
  const auto keep = [&] {
    const std::lock_guard lock(read_indexes_mutex());
    read_indexes()[files::path_text(path)] = std::move(read);
  };
  const auto last_run_id = last_line.empty() ? std::nullopt : listed_run_id(last_line);
  if (read.run_ids.contains(entry.run_id) || last_run_id == entry.run_id) {
    keep();
    return ok_status();
  }
  std::string line;
  // A last line cut short of its "\n" would otherwise swallow the new entry
  // and both runs would be lost to every reader.
  if (!last_line.empty()) line += '\n';
  line += quarn_optimizer_platform::json::write_compact(entry.to_json());
  line += '\n';
  QUARN_CHECK(write_all(file.get(), path, line));
  if (::fdatasync(file.get()) != 0) return io_error(path, errno);
  keep();
  return ok_status();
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
  if (failed) key = std::filesystem::absolute(run_dir, failed).lexically_normal();
  if (failed) key = run_dir.lexically_normal();
  return home / "run_locks" / ("dir-" + sha256_text(key.native()).substr(0, 32) + ".lock");
}

// The open lock file, or none when another holder has it in a conflicting mode.
Result<std::optional<files::UniqueFd>> try_lock_file(const std::filesystem::path& path,
                                                     int mode) {
  QUARN_CHECK(create_home(path.parent_path()));
  files::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) return io_error(path, errno);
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
  QUARN_TRY(auto id_file, try_lock_file(id_path, LOCK_SH));
  if (!id_file) return already_stepped(run_id, id_path);
  return DirectRunLock(path, std::move(*file), std::move(*id_file));
}

}  // namespace quarn_gepa::engine
