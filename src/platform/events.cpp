#include "platform/events.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/cache/canonical.hpp"
#include "platform/event_feed_normalization.hpp"
#include "platform/event_visualization.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/parallel.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::events {
namespace {

using files::path_text;

// The whole file as text; text that is not UTF-8 is a read failure.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  QUARN_TRY(std::string text, files::real_file_system().read(path));
  if (!text::is_valid_utf8(text)) {
    return OptimizerError::io(path_text(path),
                              error::IoSource::other("stream did not contain valid UTF-8"));
  }
  return text;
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

using json::non_negative_integer;

using json::text_member_or;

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
  // cache::stable_id("event", {number, type, message}), its bytes put
  // together here rather than from a list of copies.
  constexpr std::string_view kPrefix = "event";
  char number[std::numeric_limits<std::uint64_t>::digits10 + 2];
  const auto written = std::to_chars(number, number + sizeof(number), sequence_number);
  std::string bytes;
  bytes.reserve(kPrefix.size() + 3 + static_cast<std::size_t>(written.ptr - number) +
                event_type.size() + message.size());
  bytes += kPrefix;
  bytes += '\0';
  bytes.append(number, written.ptr);
  bytes += '\0';
  bytes += event_type;
  bytes += '\0';
  bytes += message;
  std::string id;
  id.reserve(kPrefix.size() + 17);
  id += kPrefix;
  id += '_';
  digest::append_sha256_hex(id, bytes, 16);
  return id;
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

namespace {

// The record of one non-blank feed line.
Result<EventStreamRecord> record_of_line(std::string_view line, std::size_t records_before) {
  QUARN_TRY(auto value, json_reader::parse_json(line));
  std::optional<std::uint64_t> sequence_number;
  if (value.is_object()) {
    auto found = value.find("sequence_number");
    if (found == value.end()) found = value.find("seq");
    if (found != value.end()) sequence_number = non_negative_integer(*found);
  }
  const std::uint64_t number = sequence_number.value_or(records_before + 1);
  std::string event_type = text_member_or(value, "type", "event");
  std::string message = text_member_or(value, "message", "");
  std::string timestamp = text_member_or(value, "ts", text::kUnformattableTime);
  return EventStreamRecord::create(number, std::move(event_type), std::move(message),
                                   std::move(timestamp), std::move(value));
}

}  // namespace

Result<std::vector<EventStreamRecord>> read_existing_records(const std::filesystem::path& path) {
  QUARN_TRY(auto text, read_text_file(path));
  std::vector<EventStreamRecord> records;
  for (std::string_view line : feed_lines(text)) {
    QUARN_TRY(auto record, record_of_line(line, records.size()));
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<EventStreamRecord>> read_records_continuing(const std::filesystem::path& path,
                                                               FeedReadBack& carried,
                                                               std::size_t& whole_records,
                                                               const files::FileSystem& file_system,
                                                               std::uint64_t* unterminated) {
  const auto stamp = file_system.stamp(path);
  const bool continues = carried.offset > 0 && stamp.has_value() &&
                         stamp->same_file(carried.stamp) && stamp->size >= carried.offset &&
                         carried.last_line.size() <= carried.offset;
  const std::uint64_t checked_from = continues ? carried.offset - carried.last_line.size() : 0;
  std::string text;
  QUARN_CHECK(file_system.read_chunks_from(path, checked_from,
                                           [&](std::string_view chunk) {
                                             text.append(chunk);
                                             return true;
                                           }));
  std::string_view appended = text;
  if (continues && appended.substr(0, carried.last_line.size()) == carried.last_line) {
    appended.remove_prefix(carried.last_line.size());
  } else if (checked_from > 0) {
    // Not the lines read before: the whole feed is read again.
    carried = FeedReadBack{};
    return read_records_continuing(path, carried, whole_records, file_system, unterminated);
  } else {
    carried = FeedReadBack{};
  }
  // Lines end in an ASCII byte, so the appended text is whole UTF-8 exactly
  // when the whole feed is.
  if (!text::is_valid_utf8(appended)) {
    return OptimizerError::io(path_text(path),
                              error::IoSource::other("stream did not contain valid UTF-8"));
  }
  std::vector<EventStreamRecord> records = std::move(carried.records);
  carried.records.clear();
  carried.continued = records.size();
  whole_records = records.size();
  std::size_t whole_bytes = 0;
  std::size_t last_line_start = 0;
  std::size_t start = 0;
  while (start < appended.size()) {
    const std::size_t end = appended.find('\n', start);
    const bool whole = end != std::string_view::npos;
    if (!whole && unterminated != nullptr) {
      *unterminated = appended.size() - start;
      break;
    }
    std::string_view line = appended.substr(start, whole ? end - start : std::string_view::npos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim_whitespace(line).empty()) {
      QUARN_TRY(auto record, record_of_line(line, records.size()));
      records.push_back(std::move(record));
    }
    if (!whole) break;
    last_line_start = start;
    start = end + 1;
    whole_bytes = start;
    whole_records = records.size();
  }
  if (whole_bytes > 0) {
    carried.last_line = std::string(appended.substr(last_line_start, whole_bytes - last_line_start));
  }
  carried.offset += whole_bytes;
  if (stamp.has_value()) carried.stamp = *stamp;
  return records;
}

// ---- EventWriter ----

namespace {

// Makes a feed end in a whole line again. A last line without its line end
// is what an interrupted append leaves: when it reads as a whole record
// (one JSON object) only its line end was lost, and it is kept and ended;
// otherwise it is a piece of a line, which no reader can take and the next
// append would run on from, and the feed is cut back to its last whole
// line. The number of bytes cut.
Result<std::uint64_t> end_or_cut_last_line(const files::FileSystem& files,
                                           const std::filesystem::path& path) {
  QUARN_TRY(const auto size, files.size(path));
  if (!size || *size == 0) return std::uint64_t{0};
  char last = '\n';
  QUARN_CHECK(files.read_chunks_from(path, *size - 1, [&](std::string_view chunk) {
    last = chunk.back();
    return true;
  }));
  if (last == '\n') return std::uint64_t{0};
  QUARN_TRY(const auto text, files.read(path));
  const std::size_t end = text.rfind('\n');
  const std::size_t kept = end == std::string::npos ? 0 : end + 1;
  std::string_view unended = std::string_view(text).substr(kept);
  if (!unended.empty() && unended.back() == '\r') unended.remove_suffix(1);
  const auto parsed = json_reader::parse_json(unended);
  if (parsed.ok() && parsed->is_object()) {
    QUARN_TRY(auto file, files.open_append(path));
    QUARN_CHECK(file->append("\n"));
    QUARN_CHECK(file->sync_data());
    return std::uint64_t{0};
  }
  QUARN_CHECK(files.replace(path, std::string_view(text).substr(0, kept)));
  return static_cast<std::uint64_t>(text.size() - kept);
}

// The sequence number of a feed's last line, read from its end: 0 when the
// feed is missing or holds no line, nothing when the last line names none.
Result<std::optional<std::uint64_t>> last_sequence_number(const files::FileSystem& files,
                                                          const std::filesystem::path& path) {
  if (!files.exists(path)) return std::optional<std::uint64_t>(0);
  QUARN_TRY(const auto size, files.size(path));
  if (!size || *size == 0) return std::optional<std::uint64_t>(0);
  // Read back from the end until a line end before the last line shows up
  // (or the feed's start): one read for a feed of short lines.
  std::uint64_t window = 4096;
  while (true) {
    const std::uint64_t from = *size > window ? *size - window : 0;
    std::string text;
    QUARN_CHECK(files.read_chunks_from(path, from, [&](std::string_view chunk) {
      text.append(chunk);
      return true;
    }));
    std::string_view lines = text;
    while (!lines.empty() && (lines.back() == '\n' || lines.back() == '\r' ||
                              lines.back() == ' ' || lines.back() == '\t')) {
      lines.remove_suffix(1);
    }
    const std::size_t start = lines.rfind('\n');
    if (start == std::string_view::npos && from > 0) {
      window *= 4;
      continue;
    }
    if (lines.empty()) return std::optional<std::uint64_t>(0);
    const std::string_view line =
        start == std::string_view::npos ? lines : lines.substr(start + 1);
    const auto parsed = json_reader::parse_json(line);
    if (!parsed.ok() || !parsed->is_object()) return std::optional<std::uint64_t>();
    const auto found = parsed->find("sequence_number");
    if (found == parsed->end()) return std::optional<std::uint64_t>();
    return non_negative_integer(*found);
  }
}

}  // namespace

Result<EventWriter> EventWriter::open(const std::filesystem::path& path, bool resume,
                                      std::string run_id,
                                      observability::OptimizerAlgorithm algorithm,
                                      EventWriterContext context, FeedReadBack carried,
                                      const CommittedEventsAfter& committed_after) {
  const files::FileSystem& files = *context.file_system;
  if (path.has_parent_path()) QUARN_CHECK(files.create_directories(path.parent_path()));
  EventWriter writer;
  writer.path_ = path;
  writer.optimizer_path_ = optimizer_event_feed_path_for(path);
  // The feeds cut back from a torn last line, with the bytes cut from each,
  // said once as the feed is opened again.
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> cuts;
  if (resume) {
    if (files.exists(path)) {
      // Read first, so that a feed that does not read is left as it was.
      std::uint64_t unterminated = 0;
      QUARN_TRY(writer.records_, read_records_continuing(path, carried, writer.read_back_records_,
                                                         files, &unterminated));
      if (unterminated > 0) {
        QUARN_TRY(const std::uint64_t cut, end_or_cut_last_line(files, path));
        if (cut > 0) {
          cuts.emplace_back(path, cut);
        } else {
          // The last line was kept and ended: it is read on from the lines
          // read, which stay as many taken from what was handed as before.
          const std::size_t continued = carried.continued;
          carried.records = std::move(writer.records_);
          QUARN_TRY(writer.records_, read_records_continuing(
                                         path, carried, writer.read_back_records_, files));
          carried.continued = continued;
        }
      }
      writer.read_back_ = std::move(carried);
    }
    if (files.exists(writer.optimizer_path_)) {
      QUARN_TRY(const std::uint64_t cut, end_or_cut_last_line(files, writer.optimizer_path_));
      if (cut > 0) cuts.emplace_back(writer.optimizer_path_, cut);
    }
  } else {
    // A fresh run starts from empty feeds, put in place whole rather than
    // truncated, so a crash here leaves the old feed or an empty one.
    QUARN_CHECK(files.replace(path, ""));
    QUARN_CHECK(files.replace(writer.optimizer_path_, ""));
  }
  QUARN_TRY(writer.event_file_, files.open_append(path));
  QUARN_TRY(writer.optimizer_file_, files.open_append(writer.optimizer_path_));
  writer.run_id_ = std::move(run_id);
  writer.algorithm_ = algorithm;
  writer.context_ = context;
  // Numbered on after the feed's last number, not its count of lines: a feed
  // with a line taken out by hand still holds the numbers after it. Only the
  // last record is read, so a service step opening a long feed again costs
  // no pass over its records.
  writer.next_sequence_ = writer.records_.size() + 1;
  if (!writer.records_.empty()) {
    writer.next_sequence_ =
        std::max(writer.next_sequence_, writer.records_.back().sequence_number + 1);
  }
  if (resume) {
    // The event feed's lines are appended before the optimizer feed's: a
    // kill between the two leaves the optimizer feed short of the event
    // feed's last lines, which no later opening would write.
    QUARN_TRY(const auto optimizer_last, last_sequence_number(files, writer.optimizer_path_));
    if (optimizer_last) QUARN_CHECK(writer.append_optimizer_lines_after(*optimizer_last));
  }
  if (resume && committed_after) QUARN_CHECK(writer.append_committed(committed_after));
  for (const auto& [cut_path, cut_bytes] : cuts) {
    QUARN_CHECK(writer.emit("events.feed.torn_line_cut",
                            "Event feed ended in a torn line; cut back to its last whole line",
                            Json{{"path", files::path_text(cut_path)}, {"cut_bytes", cut_bytes}}));
  }
  return writer;
}

std::string EventWriter::optimizer_line_of(const EventStreamRecord& record,
                                           std::string_view fields_text) const {
  std::string_view run_id = run_id_;
  if (record.fields.is_object()) {
    if (auto found = record.fields.find("run_id");
        found != record.fields.end() && found->is_string()) {
      run_id = found->get_ref<const std::string&>();
    }
  }
  return observability::write_gepa_stream_optimizer_event(
             record.sequence_number, record.event_type, record.message, record.timestamp,
             record.fields, fields_text, run_id, algorithm_) +
         "\n";
}

Status EventWriter::append_optimizer_lines_after(std::uint64_t sequence_number) {
  // The records past that number are the last ones of the feed: only those
  // are looked at, so an opening whose feeds agree reads no record.
  std::size_t first = records_.size();
  while (first > 0 && records_[first - 1].sequence_number > sequence_number) --first;
  if (first == records_.size()) return {};
  std::string lines;
  for (std::size_t index = first; index < records_.size(); ++index) {
    const EventStreamRecord& record = records_[index];
    lines += optimizer_line_of(record, record.fields_text.empty()
                                           ? json::write_compact(record.fields)
                                           : record.fields_text);
  }
  QUARN_CHECK(optimizer_file_->append(lines));
  return optimizer_file_->sync_data();
}

Status EventWriter::append_committed(const CommittedEventsAfter& committed_after) {
  QUARN_TRY(auto stored, committed_after(next_sequence_ - 1));
  std::vector<Composed> composed;
  std::uint64_t stored_next = 0;
  bool continuing = true;
  for (auto& record : stored) {
    stored_next = std::max(stored_next, record.sequence_number + 1);
    // Only the events that continue the feed's numbering: one that does not
    // was never a line of this feed (its number is not used again all the
    // same).
    continuing = continuing && record.sequence_number == next_sequence_ + composed.size();
    if (!continuing) continue;
    if (record.fields_text.empty()) record.fields_text = json::write_compact(record.fields);
    if (record.event_text.empty()) record.event_text = json::write_compact(record.event);
    std::string optimizer_text = optimizer_line_of(record, record.fields_text);
    composed.push_back({std::move(record), std::move(optimizer_text)});
  }
  QUARN_CHECK(append_lines(composed));
  for (auto& one : composed) records_.push_back(std::move(one.record));
  next_sequence_ = std::max({next_sequence_ + composed.size(), stored_next});
  return {};
}

EventWriter EventWriter::read_only(const std::filesystem::path& path, std::string run_id,
                                   observability::OptimizerAlgorithm algorithm,
                                   EventWriterContext context) {
  EventWriter writer;
  writer.path_ = path;
  writer.optimizer_path_ = optimizer_event_feed_path_for(path);
  writer.run_id_ = std::move(run_id);
  writer.algorithm_ = algorithm;
  writer.context_ = context;
  return writer;
}

void EventWriter::shed_stored(std::size_t first, std::size_t end) {
  end = std::min(end, records_.size());
  for (std::size_t index = first; index < end; ++index) {
    EventStreamRecord& record = records_[index];
    if (record.event_text.empty() || record.event.is_null()) continue;
    record.event = Json();
    std::string().swap(record.fields_text);
  }
}

void EventWriter::shed_committed(std::size_t first, std::size_t end,
                                 std::span<const FieldsReadLater> fields_read_later) {
  end = std::min(end, records_.size());
  for (std::size_t index = first; index < end; ++index) {
    EventStreamRecord& record = records_[index];
    record.event = Json();
    std::string().swap(record.event_text);
    std::string().swap(record.fields_text);
    const auto read = std::find_if(
        fields_read_later.begin(), fields_read_later.end(),
        [&](const FieldsReadLater& later) { return later.event_type == record.event_type; });
    if (read == fields_read_later.end()) {
      record.fields = Json();
      continue;
    }
    if (read->members.empty() || !record.fields.is_object()) continue;
    // A transition's details may hold whole row lists: one event's fields
    // can weigh more than a thousand events' texts.
    Json kept = Json::object();
    for (const std::string_view name : read->members) {
      const auto found = record.fields.find(name);
      if (found != record.fields.end()) kept[std::string(name)] = std::move(*found);
    }
    record.fields = std::move(kept);
  }
}

FeedReadBack EventWriter::take_read_back() {
  FeedReadBack read_back = std::exchange(read_back_, FeedReadBack{});
  const std::size_t read_records = std::exchange(read_back_records_, 0);
  if (records_.size() < read_records) return FeedReadBack{};
  // The records this writer emitted stay behind: the next opening reads their
  // lines as a reader of the feed finds them (an event whose optimizer line
  // failed is in the feed but not among them).
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(read_records), records_.end());
  read_back.records = std::move(records_);
  records_.clear();
  return read_back;
}

EventWriter& EventWriter::with_disk_budget(disk_budget::DiskBudget budget) {
  disk_budget_ = std::move(budget);
  return *this;
}

void EventWriter::set_lane(std::string lane) { lane_ = std::move(lane); }

void EventWriter::echo_terminal_line(const std::string& line) const {
  if (!event_visualization::terminal_events_enabled(*context_.environment)) return;
  event_visualization::write_terminal_lines({line});
}

Status EventWriter::emit(std::string_view event_type, std::string_view message, Json fields) {
  std::vector<PendingEvent> events;
  events.push_back({event_type, message, std::move(fields)});
  return emit_all(events);
}

Status EventWriter::emit_all(std::vector<PendingEvent>& events) {
  if (!event_file_) {
    return OptimizerError::invariant(fmt::format(
        "the event feed {} was opened to be read only: nothing is written to it",
        files::path_text(path_)));
  }
  if (hold_depth_ > 0) {
    held_.reserve(held_.size() + events.size());
    for (auto& pending : events) {
      held_.push_back({std::string(pending.event_type), std::string(pending.message),
                       std::move(pending.fields)});
    }
    return {};
  }
  std::vector<Composed> composed;
  composed.reserve(events.size());
  std::optional<OptimizerError> refused = compose(events, composed);
  QUARN_CHECK(append_lines(composed));
  keep_written(composed);
  if (refused) return std::move(*refused);
  return {};
}

std::optional<OptimizerError> EventWriter::compose(std::vector<PendingEvent>& events,
                                                   std::vector<Composed>& composed) {
  std::optional<OptimizerError> refused;
  for (auto& pending : events) {
    const std::string_view event_type = pending.event_type;
    const std::string_view message = pending.message;
    Json& fields = pending.fields;
    if (disk_budget_ && disk_budget_->enabled()) {
      auto status = disk_budget_->evaluate();
      if (!status.ok()) {
        refused = status.error();
        break;
      }
      if (status.value().kind == disk_budget::DiskBudgetStatusKind::HardExceeded) {
        refused = OptimizerError::disk_budget_exceeded(path_text(disk_budget_->root()),
                                                       status.value().used_bytes,
                                                       status.value().limit_bytes, "hard");
        break;
      }
    }
    std::string timestamp = text::format_rfc3339(context_.clock->now());
    const std::uint64_t sequence_number = next_sequence_ + composed.size();

    // Read before the fields are moved into the record.
    std::string_view run_id = run_id_;
    if (fields.is_object()) {
      auto found = fields.find("run_id");
      if (found != fields.end() && found->is_string()) {
        run_id = found->get_ref<const std::string&>();
      }
    }
    // The feed line's keys sort as "fields", "lane", "message",
    // "sequence_number", "ts", "type", so it is written in that order around
    // the fields' text, which the optimizer line and the record keep too.
    std::string fields_text = json::write_compact(fields);
    std::string event_text;
    event_text.reserve(fields_text.size() + message.size() + event_type.size() + 128);
    event_text += "{\"fields\":";
    event_text += fields_text;
    event_text += ",\"lane\":";
    json::append_quoted(event_text, lane_);
    event_text += ",\"message\":";
    json::append_quoted(event_text, message);
    event_text += ",\"sequence_number\":";
    event_text += std::to_string(sequence_number);
    event_text += ",\"ts\":";
    json::append_quoted(event_text, timestamp);
    event_text += ",\"type\":";
    json::append_quoted(event_text, event_type);
    event_text += "}\n";

    std::string optimizer_text =
        observability::write_gepa_stream_optimizer_event(sequence_number, event_type, message,
                                                         timestamp, fields, fields_text, run_id,
                                                         algorithm_) +
        "\n";

    if (disk_budget_) {
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      const std::uint64_t event_bytes = event_text.size();
      const std::uint64_t optimizer_bytes = optimizer_text.size();
      disk_budget_->note_appended_bytes(
          event_bytes > max - optimizer_bytes ? max : event_bytes + optimizer_bytes);
    }

    Json event = Json::object();
    event["lane"] = lane_;
    event["message"] = std::string(message);
    event["sequence_number"] = sequence_number;
    event["ts"] = timestamp;
    event["type"] = std::string(event_type);
    event["fields"] = std::move(fields);
    EventStreamRecord record =
        EventStreamRecord::create(sequence_number, std::string(event_type), std::string(message),
                                  std::move(timestamp), std::move(event));
    record.fields_text = std::move(fields_text);
    event_text.pop_back();
    record.event_text = std::move(event_text);
    composed.push_back({std::move(record), std::move(optimizer_text)});
  }

  return refused;
}

Status EventWriter::append_lines(const std::vector<Composed>& composed) {
  if (composed.empty()) return {};
  std::size_t event_length = 0;
  std::size_t optimizer_length = 0;
  for (const auto& one : composed) {
    event_length += one.record.event_text.size() + 1;
    optimizer_length += one.optimizer_text.size();
  }
  std::string event_lines;
  event_lines.reserve(event_length);
  std::string optimizer_lines;
  optimizer_lines.reserve(optimizer_length);
  for (const auto& one : composed) {
    event_lines += one.record.event_text;
    event_lines += '\n';
    optimizer_lines += one.optimizer_text;
  }
  if (syncs_held_ > 0) {
    unsynced_ = true;
    QUARN_CHECK(event_file_->append(event_lines));
    return optimizer_file_->append(optimizer_lines);
  }
  QUARN_CHECK(event_file_->append(event_lines));
  QUARN_CHECK(event_file_->sync_data());
  QUARN_CHECK(optimizer_file_->append(optimizer_lines));
  QUARN_CHECK(optimizer_file_->sync_data());
  return {};
}

void EventWriter::keep_written(std::vector<Composed>& composed) {
  const bool terminal =
      !composed.empty() && event_visualization::terminal_events_enabled(*context_.environment);
  for (auto& one : composed) {
    EventStreamRecord& record = one.record;
    if (terminal) {
      event_visualization::render_terminal_event(record.event_type, record.message, record.fields,
                                                 *context_.environment);
    }
    next_sequence_ = std::max(next_sequence_, record.sequence_number + 1);
    records_.push_back(std::move(record));
  }
}

Status EventWriter::emit_proposer_delta(std::uint64_t generation, std::string_view channel,
                                        std::string_view text) {
  if (text.empty()) return {};
  return emit(observability::kProposerDeltaEventType, "",
              observability::proposer_delta_fields(generation, channel, text));
}

EventWriter::Hold::Hold(EventWriter& writer) : writer_(&writer) { ++writer_->hold_depth_; }

EventWriter::Hold::~Hold() {
  if (!released_) (void)release();
}

Status EventWriter::Hold::release() {
  if (released_) return {};
  released_ = true;
  if (--writer_->hold_depth_ > 0) return {};
  return writer_->write_held();
}

Status EventWriter::Hold::release_after(const std::function<Status()>& commit) {
  if (released_) return commit();
  released_ = true;
  if (--writer_->hold_depth_ > 0) return commit();
  return writer_->commit_then_write_held(commit);
}

EventWriter::SyncsHeld::SyncsHeld(EventWriter& writer) : writer_(&writer) {
  ++writer_->syncs_held_;
}

EventWriter::SyncsHeld::~SyncsHeld() {
  if (!released_) (void)release();
}

Status EventWriter::SyncsHeld::release() {
  if (released_) return {};
  released_ = true;
  if (--writer_->syncs_held_ > 0 || !writer_->unsynced_) return {};
  return writer_->flush();
}

std::vector<EventWriter::PendingEvent> EventWriter::take_held(std::vector<HeldEvent>& held) {
  held = std::move(held_);
  held_.clear();
  std::vector<PendingEvent> events;
  events.reserve(held.size());
  for (auto& one : held) events.push_back({one.event_type, one.message, std::move(one.fields)});
  return events;
}

Status EventWriter::write_held() {
  if (held_.empty()) return {};
  std::vector<HeldEvent> held;
  std::vector<PendingEvent> events = take_held(held);
  return emit_all(events);
}

Status EventWriter::commit_then_write_held(const std::function<Status()>& commit) {
  if (!event_file_) return write_held();
  std::vector<HeldEvent> held;
  std::vector<PendingEvent> events = take_held(held);
  std::vector<Composed> composed;
  composed.reserve(events.size());
  // A refused event stops the step before anything of it is committed; the
  // events before it are written as `emit_all` writes them.
  if (std::optional<OptimizerError> refused = compose(events, composed)) {
    QUARN_CHECK(append_lines(composed));
    keep_written(composed);
    return std::move(*refused);
  }
  // The records are lent to the commit, not copied: each holds its event
  // twice (as JSON and as text), and a batch holds several per rollout.
  const std::size_t kept_before = records_.size();
  for (auto& one : composed) records_.push_back(std::move(one.record));
  Status committed = commit();
  for (std::size_t index = 0;
       index < composed.size() && kept_before + index < records_.size(); ++index) {
    composed[index].record = std::move(records_[kept_before + index]);
  }
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(kept_before), records_.end());
  if (!committed.ok()) return committed;
  // Committed, the records are the run's whether or not their lines go out
  // now: the next events are numbered after them.
  Status appended = append_lines(composed);
  keep_written(composed);
  return appended;
}

Status EventWriter::flush() {
  // Lines are written out whole as they are emitted, so only the syncs remain.
  if (!event_file_) return {};
  QUARN_CHECK(event_file_->sync_data());
  QUARN_CHECK(optimizer_file_->sync_data());
  unsynced_ = false;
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
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (const Json& element : value) elements.push_back(normalize_event_value(element, root));
    return out;
  }
  if (value.is_object()) {
    // One pass of the generic cache normalization (credentials redacted,
    // volatile keys dropped) over the members other than "ts" and "at",
    // whose values are normalized the same way.
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (key == "ts" || key == "at") continue;
      if (cache::is_credential_key(key)) {
        members.emplace_hint(members.end(), key, std::string(cache::kRedacted));
      } else if (!cache::is_volatile_key(key)) {
        members.emplace_hint(members.end(), key, normalize_event_value(member, root));
      }
    }
    return out;
  }
  return value;
}

namespace {

// Appends write_compact(normalize_event_value(value, root)) without building
// the normalized value. When `kChecked`, the walk stops with false at the
// first key or text that is not UTF-8, which the feed holds repaired (so a
// value read back from it is not this one); unchecked it is always true.
template <bool kChecked>
bool append_normalized_event_text(std::string& out, const Json& value, std::string_view root) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (kChecked && !text::is_valid_utf8(text)) return false;
    // Most texts hold no root: they are quoted as they are, not copied first.
    if (root.empty() || text.find(root) == std::string::npos) {
      json::append_quoted(out, text);
    } else {
      json::append_quoted(out, replace_all(text, root, kArtifactRootMarker));
    }
    return true;
  }
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& element : value.get_ref<const Json::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      if (!append_normalized_event_text<kChecked>(out, element, root)) return false;
    }
    out.push_back(']');
    return true;
  }
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (kChecked && !text::is_valid_utf8(key)) return false;
      if (key == "ts" || key == "at") continue;
      const bool credential = cache::is_credential_key(key);
      if (!credential && cache::is_volatile_key(key)) continue;
      if (!first) out.push_back(',');
      first = false;
      json::append_quoted(out, key);
      out.push_back(':');
      if (credential) {
        json::append_quoted(out, cache::kRedacted);
      } else if (!append_normalized_event_text<kChecked>(out, member, root)) {
        return false;
      }
    }
    out.push_back('}');
    return true;
  }
  json::append_compact(out, value);
  return true;
}

}  // namespace

Status normalize_event_feed(const std::filesystem::path& event_feed,
                            const std::filesystem::path& output,
                            const std::filesystem::path& root,
                            const files::FileSystem& files) {
  const std::string root_text = text::to_valid_utf8(root.string());
  QUARN_TRY(auto text, read_text_file(event_feed));
  std::string normalized;
  // Near its final size: the lines lose their times and little else.
  normalized.reserve(text.size() + 1);
  bool first = true;
  for (std::string_view line : feed_lines(text)) {
    QUARN_TRY(auto value, json_reader::parse_json(line));
    if (!first) normalized += '\n';
    first = false;
    append_normalized_event_text<false>(normalized, value, root_text);
  }
  normalized += '\n';
  return files.replace(output, normalized);
}

// U+FFFD in UTF-8.
constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

namespace {

// The normalized text of one feed line: from its kept record's event when
// it has one (`event`), else read from the line.
Status append_normalized_line(std::string& out, std::string_view line, const Json* event,
                              std::string_view root_text) {
  if (event != nullptr) {
    // Every text of a line is written with ill-formed UTF-8 repaired to
    // U+FFFD: a line without one has no text to check.
    if (line.find(kReplacementText) == std::string_view::npos) {
      append_normalized_event_text<false>(out, *event, root_text);
      return {};
    }
    const std::size_t mark = out.size();
    if (append_normalized_event_text<true>(out, *event, root_text)) return {};
    out.resize(mark);
  }
  QUARN_TRY(auto value, json_reader::parse_json(line));
  append_normalized_event_text<false>(out, value, root_text);
  return {};
}

// Lines a thread of the normalization is worth at least.
constexpr std::size_t kNormalizedLinesPerThread = 512;

// Lines normalized between two looks at a stop asked for.
constexpr std::size_t kLinesBetweenStopLooks = 64;

// The normalized lines of the feed's `text` joined by '\n', without a line
// end after the last (see normalize_event_feed_with_kept), the kept records
// matched from `next` on, which is left at the first one not matched. Once
// `stop` (when given) is set, it fails soon after.
Result<std::string> normalized_lines_with_kept(std::string_view text,
                                               const std::vector<EventStreamRecord>& kept,
                                               std::size_t& next, std::string_view root_text,
                                               const std::atomic<bool>* stop = nullptr) {
  // The kept records in feed order: a line that is a record's text, byte for
  // byte, reads back as the record's event (texts and numbers read back as
  // they were written and write again as the same text), so the record is
  // normalized in place of the line. Any other line (an earlier process's,
  // one whose record was not kept, one the file holds repaired) is read.
  const std::vector<std::string_view> lines = feed_lines(text);
  std::vector<const Json*> events(lines.size(), nullptr);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    while (next < kept.size() && kept[next].event_text.empty()) ++next;
    if (next < kept.size() && kept[next].event_text == lines[i]) {
      // A record stored and shed keeps its line only: the line is read.
      const Json& event = kept[next++].event;
      if (!event.is_null()) events[i] = &event;
    }
  }
  // The lines are normalized in runs of lines on a few threads, each into a
  // text of its own, joined in order; the first line that does not read is
  // the failure, as when they are normalized one after the other.
  const std::size_t threads = parallel::threads_for(lines.size(), kNormalizedLinesPerThread);
  const std::size_t runs = std::max<std::size_t>(1, threads * 4);
  const std::size_t per_run = (lines.size() + runs - 1) / runs;
  std::vector<std::string> texts(runs);
  std::vector<Status> statuses(runs);
  // What a run threw (an allocation failing) is thrown here, in order.
  std::vector<std::exception_ptr> thrown(runs);
  parallel::on_threads(runs, threads, [&](std::size_t run) noexcept {
    const std::size_t first = run * per_run;
    const std::size_t last = std::min(lines.size(), first + per_run);
    if (first >= last) return;
    std::string& out = texts[run];
    try {
      std::size_t bytes = 0;
      for (std::size_t i = first; i < last; ++i) bytes += lines[i].size() + 1;
      out.reserve(bytes);
      for (std::size_t i = first; i < last; ++i) {
        if (stop != nullptr && (i - first) % kLinesBetweenStopLooks == 0 &&
            stop->load(std::memory_order_relaxed)) {
          statuses[run] = OptimizerError::invariant("the feed's normalization was stopped");
          return;
        }
        if (i > first) out += '\n';
        if (Status status = append_normalized_line(out, lines[i], events[i], root_text);
            !status.ok()) {
          statuses[run] = std::move(status);
          return;
        }
      }
    } catch (...) {
      thrown[run] = std::current_exception();
    }
  });
  std::size_t size = 1;
  for (std::size_t run = 0; run < runs; ++run) {
    if (thrown[run]) std::rethrow_exception(thrown[run]);
    QUARN_CHECK(std::move(statuses[run]));
    size += texts[run].size() + 1;
  }
  std::string normalized;
  normalized.reserve(size);
  bool first = true;
  for (auto& part : texts) {
    if (part.empty()) continue;
    if (!first) normalized += '\n';
    first = false;
    normalized += part;
  }
  return normalized;
}

// The normalized text of the feed's `text` (see normalize_event_feed_with_kept).
Result<std::string> normalized_feed_with_kept(std::string_view text,
                                              const std::vector<EventStreamRecord>& kept,
                                              const std::filesystem::path& root) {
  std::size_t next = 0;
  QUARN_TRY(std::string normalized, normalized_lines_with_kept(
                                        text, kept, next, text::to_valid_utf8(root.string())));
  normalized += '\n';
  return normalized;
}

Status refuse_invalid_utf8(const std::filesystem::path& path, std::string_view text) {
  if (text::is_valid_utf8(text)) return {};
  return OptimizerError::io(path_text(path),
                            error::IoSource::other("stream did not contain valid UTF-8"));
}

// The feed's bytes from `ahead`'s end on, when the byte before them still
// ends a line (what `ahead` took is then what the feed begins with, as a
// feed is only appended to); none when it does not.
Result<std::optional<std::string>> feed_after(const std::filesystem::path& event_feed,
                                              const NormalizedFeedAhead& ahead,
                                              const files::FileSystem& files) {
  if (ahead.bytes == 0) {
    QUARN_TRY(std::string whole, files.read(event_feed));
    return std::optional<std::string>(std::move(whole));
  }
  std::string rest;
  QUARN_CHECK(files.read_chunks_from(event_feed, ahead.bytes - 1, [&](std::string_view chunk) {
    rest.append(chunk);
    return true;
  }));
  if (rest.empty() || rest.front() != '\n') return std::optional<std::string>();
  rest.erase(0, 1);
  return std::optional<std::string>(std::move(rest));
}

FileDigest digest_of(std::string_view bytes) {
  return {digest::sha256_hex(bytes), bytes.size()};
}

// Runs `first` and `second` at once, `second` on a thread of its own when one
// can be started; throws what the first of them to throw threw.
template <class First, class Second>
void side_by_side(First&& first, Second&& second) {
  std::exception_ptr thrown[2];
  parallel::on_threads(2, 2, [&](std::size_t which) noexcept {
    try {
      if (which == 0) {
        first();
      } else {
        second();
      }
    } catch (...) {
      thrown[which] = std::current_exception();
    }
  });
  for (const auto& failure : thrown) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

Status normalize_event_feed_with_kept(const std::filesystem::path& event_feed,
                                      const std::vector<EventStreamRecord>& kept,
                                      const std::filesystem::path& output,
                                      const std::filesystem::path& root,
                                      const files::FileSystem& files) {
  QUARN_TRY(auto text, read_text_file(event_feed));
  QUARN_TRY(auto normalized, normalized_feed_with_kept(text, kept, root));
  return files.replace(output, normalized);
}

Result<NormalizedFeedAhead> normalize_event_feed_ahead(
    const std::filesystem::path& event_feed, const std::vector<EventStreamRecord>& kept,
    const std::filesystem::path& root, const files::FileSystem& files,
    const std::atomic<bool>* stop) {
  QUARN_TRY(const std::string text, files.read(event_feed));
  // A last line without its line end may be half written: it is left to the
  // normalization at the end.
  const std::size_t end = text.rfind('\n');
  const std::string_view whole_lines =
      end == std::string::npos ? std::string_view() : std::string_view(text).substr(0, end + 1);
  QUARN_CHECK(refuse_invalid_utf8(event_feed, whole_lines));
  NormalizedFeedAhead ahead;
  auto feed_digest = std::make_shared<digest::Sha256>();
  std::optional<Result<std::string>> normalized;
  side_by_side(
      [&] {
        normalized.emplace(normalized_lines_with_kept(whole_lines, kept, ahead.next_kept,
                                                      text::to_valid_utf8(root.string()), stop));
      },
      [&] { feed_digest->update(whole_lines); });
  // A line that does not read is read again, and fails, at the end; a stop
  // leaves every line to the end.
  if (!normalized->ok()) return NormalizedFeedAhead{};
  ahead.normalized = std::move(*normalized).value();
  ahead.bytes = whole_lines.size();
  ahead.feed_digest = std::move(feed_digest);
  return ahead;
}

Result<NormalizedFeedDigests> normalize_event_feed_with_kept_digested(
    const std::filesystem::path& event_feed, const std::vector<EventStreamRecord>& kept,
    const std::filesystem::path& output, const std::filesystem::path& root,
    const files::FileSystem& files, NormalizedFeedAhead* ahead, NormalizedFeedSync sync) {
  NormalizedFeedDigests digests;
  std::optional<Result<std::string>> normalized;
  std::optional<std::string> rest;
  if (ahead != nullptr && ahead->feed_digest) {
    QUARN_TRY(rest, feed_after(event_feed, *ahead, files));
  }
  if (rest) {
    QUARN_CHECK(refuse_invalid_utf8(event_feed, *rest));
    std::size_t next = ahead->next_kept;
    auto lines = normalized_lines_with_kept(*rest, kept, next, text::to_valid_utf8(root.string()));
    if (!lines.ok()) return std::move(lines).error();
    std::string text = std::move(ahead->normalized);
    if (!text.empty() && !lines->empty()) text += '\n';
    text += *lines;
    text += '\n';
    normalized.emplace(std::move(text));
    ahead->feed_digest->update(*rest);
    digests.feed = {ahead->feed_digest->finish_hex(), ahead->bytes + rest->size()};
  } else {
    QUARN_TRY(const std::string text, files.read(event_feed));
    QUARN_CHECK(refuse_invalid_utf8(event_feed, text));
    // The feed is digested while it is normalized.
    side_by_side([&] { normalized.emplace(normalized_feed_with_kept(text, kept, root)); },
                 [&] { digests.feed = digest_of(text); });
  }
  if (ahead != nullptr) *ahead = NormalizedFeedAhead{};
  if (!normalized->ok()) return std::move(*normalized).error();
  const std::string& normalized_text = normalized->value();
  // The normalized feed is digested while it is written.
  Status written;
  side_by_side(
      [&] {
        written = sync == NormalizedFeedSync::AsWritten
                      ? files.replace(output, normalized_text)
                      : files.replace_unsynced(output, normalized_text);
      },
      [&] { digests.normalized = digest_of(normalized_text); });
  QUARN_CHECK(std::move(written));
  return digests;
}

Status compare_normalized_event_feeds(std::string_view left, std::string_view right) {
  QUARN_TRY(auto left_text, read_text_file(std::filesystem::path(left)));
  QUARN_TRY(auto right_text, read_text_file(std::filesystem::path(right)));
  if (left_text == right_text) return {};
  return OptimizerError::event_compare(fmt::format("{} differs from {}", left, right));
}

Result<std::string> replay_event_feed(std::string_view path,
                                      const system::Environment& environment) {
  QUARN_TRY(auto text, read_text_file(std::filesystem::path(path)));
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
