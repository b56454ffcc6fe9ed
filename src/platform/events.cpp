#include "platform/events.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/cache.hpp"
#include "platform/event_visualization.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::events {
namespace {

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// A descriptor closed on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Status write_fully(int fd, std::string_view text, const std::string& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return OptimizerError::io_errno(path, errno);
    }
    if (count == 0) return OptimizerError::io(path, error::IoSource::other("failed to write whole buffer"));
    written += static_cast<std::size_t>(count);
  }
  return {};
}

class PosixFeedFile final : public FeedFile {
 public:
  PosixFeedFile(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Status append(std::string_view text) override {
    // The exclusive lock keeps a second writer of the same feed from
    // slipping its bytes between the pieces of a write that came back short.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return OptimizerError::io_errno(path_, errno);
    }
    Status status = append_locked(text);
    ::flock(fd_.get(), LOCK_UN);
    return status;
  }

  Status sync_data() override {
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return OptimizerError::io_errno(path_, errno);
    }
    return {};
  }

 private:
  Status append_locked(std::string_view text) {
    struct stat before {};
    if (::fstat(fd_.get(), &before) != 0) return OptimizerError::io_errno(path_, errno);
    Status status = write_fully(fd_.get(), text, path_);
    if (!status.ok()) {
      // Cut back a partly written line; a torn last line would make the
      // feed unreadable on resume.
      (void)::ftruncate(fd_.get(), before.st_size);
    }
    return status;
  }

  FileDescriptor fd_;
  std::string path_;
};

class PosixFeedFileSystem final : public FeedFileSystem {
 public:
  Status create_directories(const std::filesystem::path& directory) const override {
    std::error_code code;
    std::filesystem::create_directories(directory, code);
    if (code) return OptimizerError::io_errno(path_text(directory), code.value());
    return {};
  }

  bool exists(const std::filesystem::path& path) const override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }

  Result<std::unique_ptr<FeedFile>> open(const std::filesystem::path& path,
                                         bool truncate) const override {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    int fd = -1;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return OptimizerError::io_errno(path_text(path), errno);
    return std::unique_ptr<FeedFile>(
        std::make_unique<PosixFeedFile>(FileDescriptor(fd), path_text(path)));
  }
};

// The whole file as text; text that is not UTF-8 is a read failure.
Result<std::string> read_text_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OptimizerError::io_errno(path, errno);
  FileDescriptor file(fd);
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return OptimizerError::io_errno(path, errno);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  if (!text::is_valid_utf8(text)) {
    return OptimizerError::io(path, error::IoSource::other("stream did not contain valid UTF-8"));
  }
  return text;
}

Status write_text_file(const std::string& path, std::string_view text) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OptimizerError::io_errno(path, errno);
  FileDescriptor file(fd);
  return write_fully(file.get(), text, path);
}

// The non-blank lines of a feed ("\n" ends a line, a "\r" before it is dropped).
std::vector<std::string_view> feed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim_whitespace(line).empty()) continue;
    lines.push_back(line);
  }
  return lines;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

std::string text_member_or(const Json& value, const char* key, std::string_view fallback) {
  if (value.is_object()) {
    auto found = value.find(key);
    if (found != value.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(from, start);
    if (found == std::string_view::npos) break;
    out.append(text.substr(start, found - start));
    out.append(to);
    start = found + from.size();
  }
  out.append(text.substr(start));
  return out;
}


}  // namespace

// ---- EventStreamRecord ----

std::string event_id_for(std::uint64_t sequence_number, std::string_view event_type,
                         std::string_view message) {
  return cache::stable_id("event", {std::to_string(sequence_number), std::string(event_type),
                                    std::string(message)});
}

EventStreamRecord EventStreamRecord::create(std::uint64_t sequence_number, std::string event_type,
                                            std::string message, std::string timestamp,
                                            Json event) {
  EventStreamRecord record;
  record.schema_version = std::string(kEventStreamRecordSchemaVersion);
  record.event_id = event_id_for(sequence_number, event_type, message);
  record.sequence_number = sequence_number;
  record.event_type = std::move(event_type);
  record.message = std::move(message);
  record.timestamp = std::move(timestamp);
  if (event.is_object()) {
    auto found = event.find("fields");
    record.fields = found != event.end() ? *found : Json(nullptr);
  }
  record.event = std::move(event);
  return record;
}

const record::RecordSpec<EventStreamRecord>& EventStreamRecord::spec() {
  static const auto* spec = [] {
    using R = EventStreamRecord;
    auto* s = new record::RecordSpec<R>();
    s->name = "EventStreamRecord";
    s->unknown = record::UnknownFields::Ignore;
    s->fields = {
        record::field("schema_version", &R::schema_version),
        record::field("event_id", &R::event_id),
        record::field("sequence_number", &R::sequence_number),
        record::field("event_type", &R::event_type),
        record::field("message", &R::message),
        record::field("timestamp", &R::timestamp),
        record::field("fields", &R::fields),
        record::field("event", &R::event),
    };
    return s;
  }();
  return *spec;
}

std::string write_event_stream_record(const EventStreamRecord& record) {
  return json::write_compact_ordered({{"schema_version", record.schema_version},
                              {"event_id", record.event_id},
                              {"sequence_number", record.sequence_number},
                              {"event_type", record.event_type},
                              {"message", record.message},
                              {"timestamp", record.timestamp},
                              {"fields", record.fields},
                              {"event", record.event}});
}

Json to_json(const EventStreamRecord& record) { return record::write_record(record); }

Result<EventStreamRecord> read_event_stream_record(std::string_view text) {
  return record::read_json_text<EventStreamRecord>(text);
}

Result<EventStreamRecord> read_event_stream_record_value(const Json& value) {
  return record::read_json_value<EventStreamRecord>(value);
}

// ---- Feed paths and reading back ----

std::filesystem::path optimizer_event_feed_path_for(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "events.jsonl";
  if (name.size() > 5 && text::ends_with(name, ".jsonl")) name.resize(name.size() - 6);
  const std::string optimizer_name = name + ".optimizer.jsonl";
  if (path.has_filename()) {
    std::filesystem::path out = path;
    out.replace_filename(optimizer_name);
    return out;
  }
  return path / optimizer_name;
}

Result<std::vector<EventStreamRecord>> read_existing_records(const std::filesystem::path& path) {
  QUARN_TRY(auto text, read_text_file(path_text(path)));
  std::vector<EventStreamRecord> records;
  for (std::string_view line : feed_lines(text)) {
    QUARN_TRY(auto value, json_reader::parse_json(line));
    std::optional<std::uint64_t> sequence_number;
    if (value.is_object()) {
      auto found = value.find("sequence_number");
      if (found == value.end()) found = value.find("seq");
      if (found != value.end()) sequence_number = non_negative_integer(*found);
    }
    const std::uint64_t number = sequence_number.value_or(records.size() + 1);
    std::string event_type = text_member_or(value, "type", "event");
    std::string message = text_member_or(value, "message", "");
    std::string timestamp = text_member_or(value, "ts", text::kUnformattableTime);
    records.push_back(EventStreamRecord::create(number, std::move(event_type), std::move(message),
                                                std::move(timestamp), std::move(value)));
  }
  return records;
}

const FeedFileSystem& real_feed_file_system() {
  static const PosixFeedFileSystem file_system;
  return file_system;
}

// ---- EventWriter ----

Result<EventWriter> EventWriter::open(const std::filesystem::path& path, bool resume,
                                      std::string run_id,
                                      observability::OptimizerAlgorithm algorithm,
                                      EventWriterContext context) {
  const FeedFileSystem& files = *context.file_system;
  if (path.has_parent_path()) QUARN_CHECK(files.create_directories(path.parent_path()));
  EventWriter writer;
  writer.path_ = path;
  writer.optimizer_path_ = optimizer_event_feed_path_for(path);
  bool truncate = true;
  if (resume) {
    truncate = false;
    if (files.exists(path)) {
      QUARN_TRY(writer.records_, read_existing_records(path));
    }
  }
  QUARN_TRY(writer.event_file_, files.open(path, truncate));
  QUARN_TRY(writer.optimizer_file_, files.open(writer.optimizer_path_, truncate));
  writer.run_id_ = std::move(run_id);
  writer.algorithm_ = algorithm;
  writer.context_ = context;
  return writer;
}

EventWriter& EventWriter::with_disk_budget(disk_budget::DiskBudget budget) {
  disk_budget_ = std::move(budget);
  return *this;
}

void EventWriter::set_lane(std::string lane) { lane_ = std::move(lane); }

Status EventWriter::emit(std::string_view event_type, std::string_view message, Json fields) {
  if (disk_budget_ && disk_budget_->enabled()) {
    QUARN_TRY(auto status, disk_budget_->evaluate());
    if (status.kind == disk_budget::DiskBudgetStatusKind::HardExceeded) {
      return OptimizerError::disk_budget_exceeded(path_text(disk_budget_->root()),
                                                  status.used_bytes, status.limit_bytes, "hard");
    }
  }
  std::string timestamp = text::format_rfc3339(context_.clock->now());
  const std::uint64_t sequence_number = records_.size() + 1;

  std::string run_id = run_id_;
  if (fields.is_object()) {
    auto found = fields.find("run_id");
    if (found != fields.end() && found->is_string()) run_id = found->get<std::string>();
  }
  Json line = Json::object();
  line["fields"] = fields;
  line["lane"] = lane_;
  line["message"] = std::string(message);
  line["sequence_number"] = sequence_number;
  line["ts"] = timestamp;
  line["type"] = std::string(event_type);
  const std::string event_text = json::write_compact(line) + "\n";
  QUARN_CHECK(event_file_->append(event_text));
  QUARN_CHECK(event_file_->sync_data());

  const auto optimizer_event = observability::OptimizerEvent::from_gepa_stream(
      sequence_number, std::string(event_type), std::string(message), timestamp, fields,
      std::move(run_id), algorithm_);
  const std::string optimizer_text = observability::write_optimizer_event(optimizer_event) + "\n";
  QUARN_CHECK(optimizer_file_->append(optimizer_text));
  QUARN_CHECK(optimizer_file_->sync_data());

  if (disk_budget_) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t event_bytes = event_text.size();
    const std::uint64_t optimizer_bytes = optimizer_text.size();
    disk_budget_->note_appended_bytes(
        event_bytes > max - optimizer_bytes ? max : event_bytes + optimizer_bytes);
  }
  if (event_visualization::terminal_events_enabled(*context_.environment)) {
    event_visualization::render_terminal_event(event_type, message, fields,
                                               *context_.environment);
  }
  records_.push_back(EventStreamRecord::create(sequence_number, std::string(event_type),
                                               std::string(message), std::move(timestamp),
                                               std::move(line)));
  return {};
}

Status EventWriter::emit_proposer_delta(std::uint64_t generation, std::string_view channel,
                                        std::string_view text) {
  if (text.empty()) return {};
  return emit(observability::kProposerDeltaEventType, "",
              observability::proposer_delta_fields(generation, channel, text));
}

Status EventWriter::flush() {
  // Lines are written out whole as they are emitted, so only the syncs remain.
  QUARN_CHECK(event_file_->sync_data());
  QUARN_CHECK(optimizer_file_->sync_data());
  return {};
}

// ---- Normalization, comparison, replay ----

Json normalize_event_value(const Json& value, std::string_view root) {
  if (value.is_string()) {
    // An empty root would match between every two characters.
    if (root.empty()) return value;
    return replace_all(value.get_ref<const std::string&>(), root, kArtifactRootMarker);
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(normalize_event_value(element, root));
    return out;
  }
  if (value.is_object()) {
    Json kept = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "ts" || it.key() == "at") continue;
      kept[it.key()] = normalize_event_value(it.value(), root);
    }
    return cache::normalize_for_cache_value(kept, "generic");
  }
  return value;
}

Status normalize_event_feed(const std::filesystem::path& event_feed,
                            const std::filesystem::path& output,
                            const std::filesystem::path& root) {
  const std::string root_text = text::to_valid_utf8(root.string());
  QUARN_TRY(auto text, read_text_file(path_text(event_feed)));
  std::string normalized;
  bool first = true;
  for (std::string_view line : feed_lines(text)) {
    QUARN_TRY(auto value, json_reader::parse_json(line));
    if (!first) normalized += '\n';
    first = false;
    normalized += json::write_compact(normalize_event_value(value, root_text));
  }
  normalized += '\n';
  return write_text_file(path_text(output), normalized);
}

Status compare_normalized_event_feeds(std::string_view left, std::string_view right) {
  QUARN_TRY(auto left_text, read_text_file(std::string(left)));
  QUARN_TRY(auto right_text, read_text_file(std::string(right)));
  if (left_text == right_text) return {};
  return OptimizerError::event_compare(fmt::format("{} differs from {}", left, right));
}

Result<std::string> replay_event_feed(std::string_view path,
                                      const system::Environment& environment) {
  QUARN_TRY(auto text, read_text_file(std::string(path)));
  std::string output;
  for (std::string_view line : feed_lines(text)) {
    QUARN_TRY(auto value, json_reader::parse_json(line));
    const std::string event_type = text_member_or(value, "type", "event");
    const std::string message = text_member_or(value, "message", "");
    Json fields = nullptr;
    if (value.is_object()) {
      auto found = value.find("fields");
      if (found != value.end()) fields = *found;
    }
    if (auto rendered =
            event_visualization::terminal_line_for_event(event_type, message, fields, environment)) {
      output += *rendered;
      output += '\n';
    }
  }
  return output;
}

}  // namespace quarn_optimizer_platform::events
