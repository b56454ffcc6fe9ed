#include "gepa/service/read_models.hpp"

#include <deque>
#include <utility>

#include "gepa/service/read_models/internal.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::service {
namespace {

namespace detail = read_models_detail;
namespace text = quarn_optimizer_platform::text;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (const auto needle : needles) {
    if (contains(haystack, needle)) return true;
  }
  return false;
}

using quarn_optimizer_platform::text::is_blank;

using detail::member_or_null;

// The line's own sequence number when it is a whole number in 64 bits.
std::optional<std::uint64_t> stated_sequence(const Json& line) {
  auto found = line.find("sequence_number");
  if (found == line.end()) found = line.find("seq");
  if (found == line.end()) return std::nullopt;
  return quarn_optimizer_platform::json::non_negative_integer(*found);
}

Json event_payload(const Json& line, const std::string& event_type) {
  Json payload = scrub_event_payload(member_or_null(line, "fields"));
  const auto message = line.find("message");
  const bool message_is_text = message != line.end() && message->is_string();
  if (payload.is_object()) {
    payload["source_event_type"] = event_type;
    if (message_is_text) payload["message"] = *message;
    return payload;
  }
  Json wrapped = Json::object();
  wrapped["message"] = message_is_text ? *message : Json("");
  wrapped["source_event_type"] = event_type;
  wrapped["value"] = std::move(payload);
  return wrapped;
}

std::string text_or(const Json& line, const char* key, const char* fallback) {
  const auto found = line.find(key);
  if (found != line.end() && found->is_string()) return found->get<std::string>();
  return fallback;
}

}  // namespace

Json ProjectedRunEvent::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["lane"] = lane;
  out["payload"] = payload;
  out["seq"] = seq;
  out["ts"] = ts;
  return out;
}

Json scrub_event_payload(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(scrub_event_payload(element));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    const std::string normalized = normalize_key(key);
    if (text::ends_with(normalized, "_path") || text::ends_with(normalized, "_dir") ||
        contains(normalized, "workspace_db") || contains(normalized, "registry_path")) {
      continue;
    }
    out[key] = scrub_event_payload(member);
  }
  return out;
}

std::optional<std::string_view> public_event_kind(std::string_view type, const Json& fields) {
  if (contains_any(type, {"run_finished", "run_failed", "run_cancelled", "run_completed"})) {
    return "run.terminal";
  }
  if (contains_any(type, {"transition", "checkpoint", "run_start"})) return "run.status_changed";
  if (contains(type, "generation") && contains(type, "start")) return "generation.started";
  if (contains_any(type, {"proposer", "proposal"}) &&
      contains_any(type, {"finished", "completed", "generated"})) {
    return "proposer.completed";
  }
  if (contains(type, "candidate_accepted")) return "candidate.accepted";
  if (contains(type, "candidate_rejected")) return "candidate.rejected";
  if (contains_any(type, {"candidate_evaluated", "candidate_scored"})) return "candidate.scored";
  if (contains(type, "heldout") && contains(type, "start")) return "heldout.started";
  if (contains(type, "heldout") && contains(type, "completed")) return "heldout.completed";
  if (contains(type, "usage") || (fields.is_object() && fields.contains("usage"))) {
    return "usage.tick";
  }
  if (contains(type, "frontier_updated")) return "frontier.updated";
  return std::nullopt;
}

namespace {

// Builds the projected list line by line, keeping only the newest events.
class EventProjection {
 public:
  explicit EventProjection(const std::filesystem::path& feed_path) : feed_path_(feed_path) {}

  void add_line(std::string_view line, bool complete) {
    if (failure_.has_value()) return;
    // The engine appends a line and its line end in one write; a last line
    // without its end that is not whole text or JSON is still being written.
    if (!text::is_valid_utf8(line)) {
      if (complete) {
        failure_ = OptimizerError::io(quarn_optimizer_platform::files::path_text(feed_path_),
                                      quarn_optimizer_platform::error::IoSource::other(
                                          "stream did not contain valid UTF-8"));
      }
      return;
    }
    if (is_blank(line)) return;
    auto parsed = quarn_optimizer_platform::json_reader::parse_json(line);
    if (!parsed.ok()) {
      if (complete) failure_ = parsed.error();
      return;
    }
    const Json& value = *parsed;
    if (!value.is_object()) return;
    const std::string event_type = text_or(value, "type", "event");
    const auto kind = public_event_kind(normalize_key(event_type), member_or_null(value, "fields"));
    if (!kind.has_value()) return;
    ProjectedRunEvent event;
    event.seq = stated_sequence(value).value_or(kept_ + 1);
    event.ts = text_or(value, "ts", "1970-01-01T00:00:00Z");
    event.kind = std::string(*kind);
    event.payload = event_payload(value, event_type);
    event.lane = text_or(value, "lane", "run");
    events_.push_back(std::move(event));
    ++kept_;
    if (events_.size() > kMaxProjectedRunEvents) events_.pop_front();
  }

  Result<std::vector<ProjectedRunEvent>> finish() && {
    if (failure_.has_value()) return std::move(*failure_);
    return std::vector<ProjectedRunEvent>(std::make_move_iterator(events_.begin()),
                                          std::make_move_iterator(events_.end()));
  }

 private:
  const std::filesystem::path& feed_path_;
  // A deque drops the oldest event cheaply once the cap is passed.
  std::deque<ProjectedRunEvent> events_;
  std::uint64_t kept_ = 0;
  std::optional<OptimizerError> failure_;
};

}  // namespace

Result<std::vector<ProjectedRunEvent>> project_run_event_text(std::string_view feed_text,
                                                              const std::filesystem::path& feed_path) {
  EventProjection projection(feed_path);
  detail::for_each_line(feed_text, [&](std::string_view line, bool complete) {
    projection.add_line(line, complete);
  });
  return std::move(projection).finish();
}

Result<std::vector<ProjectedRunEvent>> project_run_events(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request) {
  const auto feed_path = event_feed_path_for_request(request);
  if (!quarn_optimizer_platform::files::real_file_system().status(feed_path).has_value()) {
    return std::vector<ProjectedRunEvent>();
  }
  EventProjection projection(feed_path);
  QUARN_CHECK(detail::for_each_file_line(
      feed_path, [&](std::string_view line, bool complete) { projection.add_line(line, complete); }));
  return std::move(projection).finish();
}

Json run_events_document(std::string_view run_id, const std::vector<ProjectedRunEvent>& events,
                         const QueryMap& query) {
  const auto lane = query.find("lane");
  Json listed = Json::array();
  for (const auto& event : events) {
    if (lane != query.end() && event.lane != lane->second) continue;
    listed.push_back(event.to_json());
  }
  Json document = Json::object();
  document["events"] = std::move(listed);
  document["run_id"] = std::string(run_id);
  return document;
}

}  // namespace quarn_gepa::service
