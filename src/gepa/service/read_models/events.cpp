#include "gepa/service/read_models.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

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
  // A proposal that repeats a known prompt becomes no candidate: its event
  // is the only word of why the proposal went nowhere.
  if (contains_any(type, {"candidate_rejected", "candidate_duplicate_skipped"})) {
    return "candidate.rejected";
  }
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

// The projected event of one feed line, or none for a line the projection
// leaves out; `kept` events were kept before it.
Result<std::optional<ProjectedRunEvent>> project_feed_line(std::string_view line, bool complete,
                                                           std::uint64_t kept,
                                                           const std::filesystem::path& feed_path) {
  using Projected = std::optional<ProjectedRunEvent>;
  // The engine appends a line and its line end in one write; a last line
  // without its end that is not whole text or JSON is still being written.
  if (!text::is_valid_utf8(line)) {
    if (complete) {
      return OptimizerError::io(quarn_optimizer_platform::files::path_text(feed_path),
                                quarn_optimizer_platform::error::IoSource::other(
                                    "stream did not contain valid UTF-8"));
    }
    return Projected();
  }
  if (is_blank(line)) return Projected();
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(line);
  if (!parsed.ok()) {
    if (complete) return parsed.error();
    return Projected();
  }
  const Json& value = *parsed;
  if (!value.is_object()) return Projected();
  const std::string event_type = text_or(value, "type", "event");
  const auto kind = public_event_kind(normalize_key(event_type), member_or_null(value, "fields"));
  if (!kind.has_value()) return Projected();
  ProjectedRunEvent event;
  event.seq = stated_sequence(value).value_or(kept + 1);
  event.ts = text_or(value, "ts", "1970-01-01T00:00:00Z");
  event.kind = std::string(*kind);
  event.payload = event_payload(value, event_type);
  event.lane = text_or(value, "lane", "run");
  return Projected(std::move(event));
}

// Builds the projected list line by line, keeping only the newest events.
class EventProjection {
 public:
  explicit EventProjection(const std::filesystem::path& feed_path) : feed_path_(feed_path) {}

  void add_line(std::string_view line, bool complete) {
    if (failure_.has_value()) return;
    auto projected = project_feed_line(line, complete, kept_, feed_path_);
    if (!projected.ok()) {
      failure_ = projected.error();
      return;
    }
    if (!projected->has_value()) return;
    events_.push_back(std::move(**projected));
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

namespace {

// What one projection of a feed leaves for the next one of the same feed:
// the projection of its whole lines, where they end and the last of them (its
// line end included), so that a feed that has only grown since is read from
// there on. A last line without its end is projected by every reading and
// kept by none: it may still be being written.
// The first bytes of a feed kept to tell a feed rewritten in place from one
// that only grew: its first events (their times) differ.
constexpr std::size_t kFeedHeadBytes = 4096;

// An event of the kept projection without its payload, which stays in the
// feed: a long run's payloads are tens of megabytes as text and several
// times that as values, and they would be held for the rest of the run
// whatever the streams ask for. Where its line starts lets a reader take it
// again from the feed.
struct KeptEvent {
  ProjectedRunEvent event;  // its payload null
  std::uint64_t starts_at = 0;
};

struct ProjectedFeed {
  quarn_optimizer_platform::files::FileStamp stamp;
  std::uint64_t offset = 0;
  std::string last_line;
  // The first bytes of its whole lines (see kFeedHeadBytes).
  std::string head;
  // Events the whole lines gave, those dropped for the cap included: a line
  // without a sequence number is numbered by it.
  std::uint64_t projected = 0;
  std::deque<KeptEvent> events;  // the newest of them
};

// Gives events taken from the kept projection (in feed order, `starts`
// where their lines start) their payloads again, reading the feed once from
// the first of those lines on and projecting only those lines.
quarn_optimizer_platform::Status read_back_payloads(const std::filesystem::path& feed_path,
                                                    std::vector<ProjectedRunEvent>& events,
                                                    const std::vector<std::uint64_t>& starts) {
  const std::size_t from_kept = starts.size();
  if (from_kept == 0) return quarn_optimizer_platform::ok_status();
  std::size_t next = 0;
  std::optional<OptimizerError> failure;
  QUARN_CHECK(detail::for_each_file_line_from(
      feed_path, starts.front(), [&](std::string_view line, bool complete, std::uint64_t at) {
        if (at < starts[next]) return true;
        auto projected = project_feed_line(line, complete, 0, feed_path);
        if (!projected.ok()) {
          failure = projected.error();
          return false;
        }
        // The lines were checked to be where they were read before: the
        // same line projects to the same event.
        if (at != starts[next] || !projected->has_value() || (*projected)->kind != events[next].kind) {
          failure = OptimizerError::invariant(
              fmt::format("event feed {} changed under its kept projection",
                          quarn_optimizer_platform::files::path_text(feed_path)));
          return false;
        }
        events[next].payload = std::move((*projected)->payload);
        return ++next < from_kept;
      }));
  if (failure.has_value()) return std::move(*failure);
  if (next < from_kept) {
    return OptimizerError::invariant(
        fmt::format("event feed {} ended before its kept projection",
                    quarn_optimizer_platform::files::path_text(feed_path)));
  }
  return quarn_optimizer_platform::ok_status();
}

// The whole lines the kept projections have read, from the start of the
// process: a reader that reads on from what is kept adds only the lines
// appended since.
std::atomic<std::uint64_t>& kept_feed_lines_read() {
  static std::atomic<std::uint64_t> lines{0};
  return lines;
}

// Only the few feeds read last are kept.
detail::KeptReaders<ProjectedFeed>& kept_projections() {
  static auto* kept = new detail::KeptReaders<ProjectedFeed>(4);
  return *kept;
}

// Readers of one feed take turns on what is kept of it, so that readers
// coming at once (streams opened together) read on from one another rather
// than each reading the whole feed again.
std::mutex& feed_turn(const std::string& key) {
  static std::array<std::mutex, 16> turns;
  return turns[std::hash<std::string>{}(key) % turns.size()];
}

// The projection of the feed, read on from the one kept of it and kept
// again: its first and last seq, and those of its events `wanted` takes
// (every one without it; shown the event without its payload, it chooses by
// kind, seq or lane), copied out of what is kept with their payloads read
// back from the feed. `seen`, when given, is
// shown the projection's whole lines as they stand after the reading, with
// the feed's stamp. Nothing when there is no file.
// With `only_if_kept`, a feed of which nothing is kept is not read at all.
Result<RunEventFollower::Answer> project_kept_feed(
    const std::filesystem::path& feed_path, const RunEventFollower::Watched& wanted,
    const std::function<void(const ProjectedFeed&)>& seen, bool only_if_kept = false) {
  const auto& file_system = quarn_optimizer_platform::files::real_file_system();
  if (!file_system.status(feed_path).has_value()) return RunEventFollower::Answer{};
  const std::string key = quarn_optimizer_platform::files::path_text(feed_path);
  const std::lock_guard turn(feed_turn(key));
  ProjectedFeed feed = kept_projections().take(key);
  if (only_if_kept && feed.offset == 0) return RunEventFollower::Answer{};
  const auto stamp = file_system.stamp(feed_path);
  // The lines read before count only while they are still where they were:
  // the same file, not cut back before their end.
  bool continues = feed.offset > 0 && stamp.has_value() && stamp->same_file(feed.stamp) &&
                   stamp->size >= feed.offset;
  if (continues) {
    QUARN_TRY(continues, detail::file_holds_before(feed_path, feed.offset, feed.last_line));
  }
  if (continues) {
    QUARN_TRY(continues, detail::file_holds_before(feed_path, feed.head.size(), feed.head));
  }
  if (!continues) feed = ProjectedFeed{};

  std::optional<OptimizerError> failure;
  std::optional<ProjectedRunEvent> unfinished;
  QUARN_CHECK(detail::for_each_file_line_from(
      feed_path, feed.offset, [&](std::string_view line, bool complete, std::uint64_t starts_at) {
        auto projected = project_feed_line(line, complete, feed.projected, feed_path);
        if (!projected.ok()) {
          failure = projected.error();
          return false;
        }
        if (!complete) {
          if (projected->has_value()) unfinished = std::move(**projected);
          return true;
        }
        kept_feed_lines_read().fetch_add(1, std::memory_order_relaxed);
        if (projected->has_value()) {
          KeptEvent kept{std::move(**projected), starts_at};
          kept.event.payload = nullptr;
          feed.events.push_back(std::move(kept));
          ++feed.projected;
          if (feed.events.size() > kMaxProjectedRunEvents) feed.events.pop_front();
        }
        feed.offset = starts_at + line.size() + 1;
        feed.last_line.assign(line);
        feed.last_line += '\n';
        if (starts_at == feed.head.size() && feed.head.size() < kFeedHeadBytes) {
          feed.head.append(feed.last_line, 0, kFeedHeadBytes - feed.head.size());
        }
        return true;
      }));
  // A feed that does not read is read whole again next time, and fails the
  // same way while it stays so.
  if (failure.has_value()) return std::move(*failure);

  RunEventFollower::Answer answer;
  const bool drops_oldest = unfinished.has_value() && feed.events.size() == kMaxProjectedRunEvents;
  const auto first = feed.events.begin() + (drops_oldest ? 1 : 0);
  if (first != feed.events.end()) {
    answer.first_seq = first->event.seq;
  } else if (unfinished.has_value()) {
    answer.first_seq = unfinished->seq;
  }
  if (unfinished.has_value()) {
    answer.last_seq = unfinished->seq;
  } else if (first != feed.events.end()) {
    answer.last_seq = feed.events.back().event.seq;
  }
  if (!wanted) answer.events.reserve(feed.events.size() + (unfinished.has_value() ? 1 : 0));
  std::vector<std::uint64_t> starts;
  for (auto kept = first; kept != feed.events.end(); ++kept) {
    if (wanted && !wanted(kept->event)) continue;
    answer.events.push_back(kept->event);
    starts.push_back(kept->starts_at);
  }
  QUARN_CHECK(read_back_payloads(feed_path, answer.events, starts));
  if (unfinished.has_value() && (!wanted || wanted(*unfinished))) {
    answer.events.push_back(std::move(*unfinished));
  }
  if (feed.offset > 0 && stamp.has_value()) {
    feed.stamp = *stamp;
    if (seen) seen(feed);
    kept_projections().keep(key, std::move(feed));
  }
  return answer;
}

}  // namespace

Result<std::vector<ProjectedRunEvent>> project_run_events(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request) {
  QUARN_TRY(auto answer, project_kept_feed(event_feed_path_for_request(request), {}, {}));
  return std::move(answer.events);
}

void read_on_kept_run_events(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request) {
  const RunEventFollower::Watched none = [](const ProjectedRunEvent&) { return false; };
  // A feed that does not read now fails its next reader the same way.
  (void)project_kept_feed(event_feed_path_for_request(request), none, {}, true);
}

std::size_t kept_run_events_with_payloads() {
  std::size_t with_payloads = 0;
  kept_projections().look_at_each([&](const ProjectedFeed& feed) {
    for (const auto& kept : feed.events) with_payloads += kept.event.payload.is_null() ? 0 : 1;
  });
  return with_payloads;
}

std::uint64_t kept_run_feed_lines_read() {
  return kept_feed_lines_read().load(std::memory_order_relaxed);
}

void forget_kept_run_events(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request) {
  const std::string key =
      quarn_optimizer_platform::files::path_text(event_feed_path_for_request(request));
  const std::lock_guard turn(feed_turn(key));
  (void)kept_projections().take(key);
}

Result<RunEventFollower::Answer> RunEventFollower::first_events_after(
    const std::filesystem::path& feed_path, std::uint64_t after) {
  *this = RunEventFollower(std::move(watched_));
  const Watched wanted = [&](const ProjectedRunEvent& event) {
    return event.seq > after && watches(event);
  };
  return project_kept_feed(feed_path, wanted, [&](const ProjectedFeed& feed) {
    // Where the projection's whole lines end is where this follower goes on.
    offset_ = feed.offset;
    last_line_ = feed.last_line;
    head_ = feed.head;
    stamp_ = feed.stamp;
    kept_ = feed.projected;
    for (const auto& kept : feed.events) {
      newest_seqs_.push_back(kept.event.seq);
      if (watches(kept.event)) {
        highest_watched_seq_ = std::max(highest_watched_seq_.value_or(0), kept.event.seq);
      }
    }
  });
}

Result<RunEventFollower::Answer> RunEventFollower::events_after(
    const std::filesystem::path& feed_path, std::uint64_t after) {
  const auto& file_system = quarn_optimizer_platform::files::real_file_system();
  const auto stamp = file_system.stamp(feed_path);
  if (!stamp.has_value()) {
    *this = RunEventFollower(std::move(watched_));
    return Answer{};
  }
  // An event read before is answered again only when its seq is above
  // `after`; then the whole feed is read, as it is when the lines read before
  // are no longer where they were.
  bool continues = offset_ > 0 && stamp->same_file(stamp_) && stamp->size >= offset_ &&
                   last_line_.size() <= offset_ && highest_watched_seq_.value_or(0) <= after;
  if (continues) {
    QUARN_TRY(continues, detail::file_holds_before(feed_path, head_.size(), head_));
  }
  if (!continues) *this = RunEventFollower(std::move(watched_));

  struct Read {
    std::vector<std::uint64_t> seqs;  // of every event read, in feed order
    std::vector<std::pair<std::size_t, ProjectedRunEvent>> asked;  // with their place in `seqs`
    std::size_t whole_events = 0;
    std::uint64_t whole_bytes = 0;
    std::string last_line;
    std::optional<std::uint64_t> highest_watched;
    std::string head;  // the first bytes, when read from the start
  };
  const auto read_from = [&](std::uint64_t from, std::string_view expected,
                             bool& matched) -> Result<Read> {
    Read read;
    std::optional<OptimizerError> failure;
    std::size_t expected_left = expected.size();
    matched = true;
    std::string pending;
    std::uint64_t consumed = 0;  // bytes of whole lines after the expected ones
    const auto line_done = [&](std::string_view line, bool complete) {
      if (failure.has_value()) return;
      auto projected = project_feed_line(line, complete, kept_ + read.seqs.size(), feed_path);
      if (!projected.ok()) {
        failure = projected.error();
        return;
      }
      if (projected->has_value()) {
        ProjectedRunEvent& event = **projected;
        const bool watched = watches(event);
        read.seqs.push_back(event.seq);
        if (complete && watched) {
          read.highest_watched = std::max(read.highest_watched.value_or(0), event.seq);
        }
        if (watched && event.seq > after) {
          read.asked.emplace_back(read.seqs.size() - 1, std::move(event));
        }
      }
      if (complete) read.whole_events = read.seqs.size();
    };
    QUARN_CHECK(file_system.read_chunks_from(feed_path, from, [&](std::string_view chunk) {
      if (!matched) return false;
      if (from == 0 && read.head.size() < kFeedHeadBytes) {
        read.head.append(chunk.substr(0, kFeedHeadBytes - read.head.size()));
      }
      if (expected_left > 0) {
        const std::size_t compared = std::min(expected_left, chunk.size());
        const std::size_t at = expected.size() - expected_left;
        if (chunk.substr(0, compared) != expected.substr(at, compared)) {
          matched = false;
          return false;
        }
        expected_left -= compared;
        chunk.remove_prefix(compared);
      }
      std::size_t start = 0;
      while (true) {
        const std::size_t end = chunk.find('\n', start);
        if (end == std::string_view::npos) break;
        std::string_view line;
        if (pending.empty()) {
          line = chunk.substr(start, end - start);
        } else {
          pending.append(chunk.substr(start, end - start));
          line = pending;
        }
        consumed += line.size() + 1;
        read.last_line.assign(line);
        read.last_line += '\n';
        line_done(line, true);
        pending.clear();
        start = end + 1;
      }
      pending.append(chunk.substr(start));
      return true;
    }));
    if (expected_left > 0) matched = false;
    if (!matched) return read;
    if (!pending.empty()) line_done(pending, false);
    if (failure.has_value()) return std::move(*failure);
    read.whole_bytes = consumed;
    if (read.head.size() > consumed) read.head.resize(static_cast<std::size_t>(consumed));
    return read;
  };

  bool matched = true;
  QUARN_TRY(auto read, read_from(continues ? offset_ - last_line_.size() : 0,
                                 continues ? std::string_view(last_line_) : std::string_view(),
                                 matched));
  if (!matched) {
    *this = RunEventFollower(std::move(watched_));
    QUARN_TRY(read, read_from(0, {}, matched));
  }

  // The projection keeps the newest events only; events read before are
  // never among those answered (see above).
  const std::uint64_t total = kept_ + read.seqs.size();
  const std::uint64_t lowest =
      total > kMaxProjectedRunEvents ? total - kMaxProjectedRunEvents : 0;
  Answer answer;
  for (auto& [place, event] : read.asked) {
    if (kept_ + place >= lowest) answer.events.push_back(std::move(event));
  }
  if (total > 0) {
    answer.first_seq = lowest >= kept_
                           ? read.seqs[lowest - kept_]
                           : newest_seqs_[lowest - (kept_ - newest_seqs_.size())];
    answer.last_seq = read.seqs.empty() ? newest_seqs_.back() : read.seqs.back();
  }

  for (std::size_t i = 0; i < read.whole_events; ++i) {
    newest_seqs_.push_back(read.seqs[i]);
    if (newest_seqs_.size() > kMaxProjectedRunEvents) newest_seqs_.pop_front();
  }
  kept_ += read.whole_events;
  if (read.highest_watched.has_value()) {
    highest_watched_seq_ = std::max(highest_watched_seq_.value_or(0), *read.highest_watched);
  }
  if (read.whole_bytes > 0) {
    if (offset_ == 0) head_ = std::move(read.head);
    offset_ += read.whole_bytes;
    last_line_ = std::move(read.last_line);
  }
  stamp_ = *stamp;
  return answer;
}

namespace {

// A manual step reads the feed before and after its step; each step is its
// own call, so the follower is kept here in between, for a few runs.
detail::KeptReaders<RunEventFollower>& kept_followers() {
  static auto* kept = new detail::KeptReaders<RunEventFollower>(16);
  return *kept;
}

}  // namespace

RunEventFollower take_run_event_follower(const std::filesystem::path& feed_path) {
  return kept_followers().take(quarn_optimizer_platform::files::path_text(feed_path));
}

void keep_run_event_follower(const std::filesystem::path& feed_path, RunEventFollower follower) {
  kept_followers().keep(quarn_optimizer_platform::files::path_text(feed_path),
                        std::move(follower));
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
