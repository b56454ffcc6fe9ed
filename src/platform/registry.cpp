#include "platform/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::registry {
namespace {

// Lines are read through one buffer of this size, whatever their length.
constexpr std::size_t kReadBuffer = 8192;

std::string path_text(const std::filesystem::path& path) { return files::path_text(path); }

OptimizerError io_error(const std::filesystem::path& path, int code) {
  return OptimizerError::io_errno(path_text(path), code);
}

bool is_blank_line(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Writes all of `text` at the end of the file, or cuts the file back to where
// it ended: a torn line would make every later append refuse the registry.
Status write_line(int fd, const std::filesystem::path& path, std::string_view text) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return io_error(path, errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      const int code = count < 0 ? errno : EIO;
      if (::ftruncate(fd, end) != 0) {
        // Nothing more can be done: report the write, the cause that matters.
      }
      return io_error(path, code);
    }
    written += static_cast<std::size_t>(count);
  }
  return ok_status();
}

// Reads the file from `offset` through a duplicate of the locked descriptor
// and calls `line` for each line without its "\n"; `line` answers true to
// stop the scan. Answers the offset just past the last whole line read, so a
// line still being cut short is read again next time.
Result<off_t> scan_lines(int fd, const std::filesystem::path& path, off_t offset,
                         const std::function<Result<bool>(std::string_view)>& line) {
  files::UniqueFd reader(::dup(fd));
  if (!reader.valid()) return io_error(path, errno);
  std::string pending;
  char buffer[kReadBuffer];
  off_t whole_lines_end = offset;
  const auto deliver = [&](std::string_view text) -> Result<bool> {
    if (!text::is_valid_utf8(text)) {
      return OptimizerError::io(path_text(path),
                                error::IoSource::other("stream did not contain valid UTF-8"));
    }
    return line(text);
  };
  while (true) {
    const ssize_t count = ::pread(reader.get(), buffer, sizeof buffer, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return io_error(path, errno);
    if (count == 0) break;
    offset += count;
    std::string_view chunk(buffer, static_cast<std::size_t>(count));
    while (true) {
      const std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, newline));
      chunk.remove_prefix(newline + 1);
      whole_lines_end = offset - static_cast<off_t>(chunk.size());
      QUARN_TRY(const bool stop, deliver(pending));
      if (stop) return whole_lines_end;
      pending.clear();
    }
  }
  if (!pending.empty()) QUARN_CHECK(deliver(pending));
  return whole_lines_end;
}

// What this process has read of one registry file: the entries (run id and
// status) of its whole lines up to a mark. Lines are only ever appended, so
// while the mark holds only what lies past it is new.
struct ReadRegistry {
  files::ReadMark mark;
  std::set<std::pair<std::string, std::string>> entries;
};

std::mutex& read_registries_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by read_registries_mutex(), by the file's path.
std::map<std::string, ReadRegistry>& read_registries() {
  static auto* read = new std::map<std::string, ReadRegistry>();
  return *read;
}

// Whether the file as it stands now is known to hold the entry.
bool known_to_hold(const std::filesystem::path& path, const RunRegistryEntry& entry) {
  files::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  const std::lock_guard lock(read_registries_mutex());
  const auto found = read_registries().find(path_text(path));
  return found != read_registries().end() &&
         found->second.entries.contains({entry.run_id, entry.status}) &&
         files::read_mark_holds(file.get(), found->second.mark);
}

}  // namespace

const record::RecordSpec<RunRegistryEntry>& RunRegistryEntry::spec() {
  using R = RunRegistryEntry;
  static const record::RecordSpec<R> spec{
      "RunRegistryEntry",
      record::UnknownFields::Ignore,
      {
          record::field("ts", &R::ts),
          record::field("run_id", &R::run_id),
          record::field("status", &R::status),
          record::field("run_dir", &R::run_dir),
          record::field("manifest_path", &R::manifest_path),
          record::field("event_feed_path", &R::event_feed_path),
          record::field("normalized_event_feed_path", &R::normalized_event_feed_path),
          record::field("cache_profile_path", &R::cache_profile_path),
          record::field("best_candidate_path", &R::best_candidate_path),
          record::field("candidate_registry_path", &R::candidate_registry_path),
          record::field("frontier_path", &R::frontier_path),
          record::field("cache_mode", &R::cache_mode),
          record::field("cache_namespace", &R::cache_namespace),
          record::field("proposer_backend", &R::proposer_backend),
          record::field("best_candidate_id", &R::best_candidate_id),
          record::field("cost_usd", &R::cost_usd),
          record::field("usage", &R::usage),
          record::field("storage", &R::storage).left_out_when_null(),
          record::field("correlation", &R::correlation).left_out_when_null(),
      },
      nullptr,
      /*map_only=*/true,
  };
  return spec;
}

RunRegistryConfig RunRegistryConfig::from_config(const config::QuarnOptimizerConfig& config) {
  return RunRegistryConfig{config.run.run_id, config.proposer.backend, config.run.correlation};
}

RunRegistryEntry RunRegistryEntry::new_entry(const artifacts::ArtifactPaths& paths,
                                             const RunRegistryConfig& config,
                                             cache::CacheMode cache_mode,
                                             std::string_view cache_namespace,
                                             std::string_view status, std::optional<Json> usage,
                                             const system::Clock& clock) {
  RunRegistryEntry entry;
  entry.ts = text::format_rfc3339(clock.now());
  entry.run_id = config.run_id;
  entry.status = std::string(status);
  entry.run_dir = path_text(paths.run_dir());
  entry.manifest_path = path_text(paths.manifest_path());
  entry.event_feed_path = path_text(paths.event_feed_path());
  entry.normalized_event_feed_path = path_text(paths.normalized_event_feed_path());
  entry.cache_profile_path = path_text(paths.cache_profile_path());
  entry.best_candidate_path = path_text(paths.best_candidate_path());
  entry.candidate_registry_path = path_text(paths.candidate_registry_path());
  entry.frontier_path = path_text(paths.frontier_path());
  entry.cache_mode = std::string(cache::cache_mode_name(cache_mode));
  entry.cache_namespace = std::string(cache_namespace);
  entry.proposer_backend = config.proposer_backend;
  entry.usage = std::move(usage);
  entry.correlation = config.correlation;
  return entry;
}

RunRegistryEntry RunRegistryEntry::started(const artifacts::ArtifactPaths& paths,
                                           const RunRegistryConfig& config,
                                           cache::CacheMode cache_mode,
                                           std::string_view cache_namespace,
                                           const system::Clock& clock) {
  return new_entry(paths, config, cache_mode, cache_namespace, "started", std::nullopt, clock);
}

RunRegistryEntry RunRegistryEntry::finished(const artifacts::ArtifactPaths& paths,
                                            const RunRegistryConfig& config,
                                            cache::CacheMode cache_mode,
                                            std::string_view cache_namespace,
                                            std::string best_candidate_id,
                                            std::optional<double> cost_usd, Json usage,
                                            Json storage, const system::Clock& clock) {
  RunRegistryEntry entry =
      new_entry(paths, config, cache_mode, cache_namespace, "finished", std::move(usage), clock);
  entry.best_candidate_id = std::move(best_candidate_id);
  entry.cost_usd = cost_usd;
  entry.storage = std::move(storage);
  return entry;
}

RunRegistryEntry RunRegistryEntry::failed(const artifacts::ArtifactPaths& paths,
                                          const RunRegistryConfig& config,
                                          cache::CacheMode cache_mode,
                                          std::string_view cache_namespace,
                                          std::optional<double> cost_usd, Json usage, Json storage,
                                          const system::Clock& clock) {
  RunRegistryEntry entry =
      new_entry(paths, config, cache_mode, cache_namespace, "failed", std::move(usage), clock);
  entry.cost_usd = cost_usd;
  entry.storage = std::move(storage);
  return entry;
}

RunRegistryEntry RunRegistryEntry::cancelled(const artifacts::ArtifactPaths& paths,
                                             const RunRegistryConfig& config,
                                             cache::CacheMode cache_mode,
                                             std::string_view cache_namespace,
                                             std::optional<double> cost_usd, Json usage,
                                             Json storage, const system::Clock& clock) {
  RunRegistryEntry entry =
      new_entry(paths, config, cache_mode, cache_namespace, "cancelled", std::move(usage), clock);
  entry.cost_usd = cost_usd;
  entry.storage = std::move(storage);
  return entry;
}

std::string RunRegistryEntry::to_line() const {
  std::vector<std::pair<std::string_view, Json>> members;
  for (const auto& field : spec().fields) {
    if (field.leave_out && field.leave_out(*this)) continue;
    members.emplace_back(field.name, field.write(*this));
  }
  std::string line = json::write_compact_ordered(members);
  line.push_back('\n');
  return line;
}

Result<std::vector<RunRegistryEntry>> read_registry_line(std::string_view line) {
  std::vector<RunRegistryEntry> entries;
  json_reader::Reader reader(line, json_reader::Reader::RepeatedMembers::Refuse);
  while (reader.peek().has_value()) {
    QUARN_TRY(const Json value, reader.read_value());
    auto source = record::json_value_source(value);
    QUARN_TRY(auto entry, record::read_record(*source, RunRegistryEntry::spec()));
    entries.push_back(std::move(entry));
  }
  return entries;
}

RunRegistry RunRegistry::for_output_dir(const std::filesystem::path& output_dir) {
  return RunRegistry(output_dir / std::string(kRunRegistryFileName));
}

Status RunRegistry::append(const RunRegistryEntry& entry) const {
  if (path_.native().find('\0') != std::string::npos) {
    return OptimizerError::io(path_text(path_), error::IoSource::other("path holds a NUL byte"));
  }
  const std::filesystem::path parent = path_.parent_path();
  if (!parent.empty()) {
    std::error_code failure;
    std::filesystem::create_directories(parent, failure);
    if (failure) return io_error(parent, failure.value());
  }
  // A run's entry, once read in the file, stays there: nothing to add.
  if (known_to_hold(path_, entry)) return ok_status();
  files::UniqueFd file(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) return io_error(path_, errno);
  // Held until the descriptor closes, on every way out below.
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return io_error(path_, errno);
  }

  // Taken out while the file's lock is held, so that no other thread of the
  // process reads or writes the file meanwhile.
  ReadRegistry read;
  {
    const std::lock_guard lock(read_registries_mutex());
    const auto found = read_registries().find(path_text(path_));
    if (found != read_registries().end()) {
      if (files::read_mark_holds(file.get(), found->second.mark)) read = std::move(found->second);
      read_registries().erase(found);
    }
  }
  bool present = read.entries.contains({entry.run_id, entry.status});
  if (!present) {
    std::set<std::pair<std::string, std::string>> added;
    const auto take_line = [&](std::string_view line) -> Result<bool> {
      if (is_blank_line(line)) return false;
      QUARN_TRY(const auto existing, read_registry_line(line));
      for (const RunRegistryEntry& other : existing) {
        if (other.run_id == entry.run_id && other.status == entry.status) present = true;
        added.emplace(other.run_id, other.status);
      }
      return present;
    };
    QUARN_TRY(const off_t scanned,
              scan_lines(file.get(), path_, static_cast<off_t>(read.mark.offset), take_line));
    read.entries.merge(added);
    QUARN_TRY(read.mark, files::read_mark_at(file.get(), static_cast<std::uint64_t>(scanned)));
  }
  if (!present) QUARN_CHECK(write_line(file.get(), path_, entry.to_line()));
  // The mark stays before the line just written: the next append reads it
  // back, as another process's line.
  const std::lock_guard lock(read_registries_mutex());
  read_registries()[path_text(path_)] = std::move(read);
  return ok_status();
}

}  // namespace quarn_optimizer_platform::registry
