/*
 * Answers pages of one run's optimizer event feed, a file with one JSON event a line, and finds
 * runs recorded in the index under the GEPA home. optimizer_event_page takes what an earlier
 * reader kept for the same feed and run, answers from lines already checked starting at a mark,
 * then reads and checks the lines appended since. The grown state is kept again only when that
 * reading succeeds; an error on the way drops it, so the next request checks from the top. While
 * one request holds the state, another for the same feed finds none and reads the whole file.
 */
#include "gepa/service/read_models.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/read_models/internal.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/observability.hpp"

namespace quarn_gepa::service {
namespace {

namespace fs = std::filesystem;
namespace detail = read_models_detail;
namespace files = quarn_optimizer_platform::files;
using quarn_optimizer_platform::text::quoted_literal;
using quarn_optimizer_platform::text::trim_whitespace;

// Index lines written under another schema are passed over, not reported.
constexpr std::string_view kRunIndexSchema = "quarn.gepa_run_index.v1";

// A status that cannot be read counts as no regular file, so callers treat the path as absent and
// report no error.
bool is_a_regular_file(const fs::path& path) {
  const auto entry = files::real_file_system().status(path);
  return entry.has_value() && entry->type == files::EntryType::RegularFile;
}

}  // namespace

// The last matching line wins: when two lines name the run, the second one's paths are returned.
std::optional<IndexedRun> indexed_run_in_text(std::string_view index_text, std::string_view run_id) {
  std::optional<IndexedRun> found;
  detail::for_each_line(index_text, [&](std::string_view line, bool) {
    auto parsed = quarn_optimizer_platform::json_reader::parse_json(line);
    // A line that does not parse, such as one still being written, is skipped so that it cannot
    // hide the other entries.
    if (!parsed.ok() || !parsed->is_object()) return;
    const Json& entry = *parsed;
    const auto feed = entry.find("event_feed_path");
    const auto run_dir = entry.find("run_dir");
    const auto id = entry.find("run_id");
    // The comparisons with end() come before each dereference, so their order matters; an entry
    // missing either path is skipped even when its id matches.
    if (detail::text_member(entry, "schema") != kRunIndexSchema || id == entry.end() ||
        !id->is_string() || id->get_ref<const std::string&>() != run_id || feed == entry.end() ||
        !feed->is_string() || run_dir == entry.end() || !run_dir->is_string()) {
      return;
    }
    found = IndexedRun{feed->get<std::string>(), run_dir->get<std::string>()};
  });
  return found;
}

// Applies the last-match rule across the file by handing over one line at a time. A missing index
// gives none, while a failed read is an error.
Result<std::optional<IndexedRun>> find_indexed_run(const fs::path& gepa_home, std::string_view run_id) {
  const fs::path index_path = gepa_home / "index.jsonl";
  if (!is_a_regular_file(index_path)) return std::optional<IndexedRun>();
  std::optional<IndexedRun> found;
  QUARN_CHECK(detail::for_each_file_line(index_path, [&](std::string_view line, bool) {
    if (auto entry = indexed_run_in_text(line, run_id)) found = std::move(entry);
  }));
  return found;
}

// Without a manifest the run counts as still going; a manifest that cannot be read or parsed is an
// error, not a false.
Result<bool> indexed_run_is_terminal(const fs::path& run_dir) {
  const fs::path manifest_path = run_dir / "result_manifest.json";
  if (!is_a_regular_file(manifest_path)) return false;
  QUARN_TRY(auto manifest_text, files::real_file_system().read(manifest_path));
  QUARN_TRY(auto manifest, quarn_optimizer_platform::json_reader::parse_json(manifest_text));
  // Stays in force when the manifest names no status, so the mere presence of one ends the run.
  std::string status = "terminal";
  if (manifest.is_object()) {
    for (const char* key : {"status", "final_status", "run_status"}) {
      const auto found = manifest.find(key);
      if (found == manifest.end()) continue;
      // The first key present decides, even with a value that is not text: {"status": 3,
      // "final_status": "x"} leaves "terminal" and never looks at final_status.
      if (found->is_string()) status = found->get<std::string>();
      break;
    }
  }
  const std::string normalized = normalize_key(status);
  return normalized == "failed" || normalized == "completed" || normalized == "succeeded" ||
         normalized == "cancelled" || normalized == "terminal";
}

namespace {

// Where the checking of one optimizer feed for one run stands: its lines
// before `offset` (whole lines, the last of them `last_line`) are known to
// hold this run's events in increasing order, so a later page reads only
// the lines it answers and those appended since. Every so many events a mark
// says where an event's line starts, for a page to start near its first
// event instead of at the top.
struct CheckedFeed {
  // Feed path, a zero byte and run id; empty in a fresh state, which therefore matches no request.
  std::string key;
  // Tells a replaced file from one that has only grown.
  files::FileStamp stamp;
  // The first byte not yet checked; 0 means nothing was.
  std::uint64_t offset = 0;
  // Kept with its line end, to be compared with the bytes just before `offset`.
  std::string last_line;
  // Blank lines count too, so errors in later lines name their true line number in the file.
  std::size_t lines = 0;
  std::optional<std::uint64_t> previous;
  // Blank lines are left out; this count decides where the next mark falls.
  std::uint64_t events = 0;
  struct Mark {
    std::uint64_t sequence = 0;
    std::uint64_t starts_at = 0;
  };
  // In file order, hence rising in sequence, which the binary search for a page's start relies on.
  std::vector<Mark> marks;
};

// A mark per this many events: a page after the last event reads at most so
// many checked lines again.
constexpr std::uint64_t kEventsPerMark = 64;

// Allocated once and not deleted, so no destructor runs at exit while a request may still use it.
// Holds the state of at most 16 feed and run pairs.
detail::KeptReaders<CheckedFeed>& checked_feeds() {
  static auto* kept = new detail::KeptReaders<CheckedFeed>(16);
  return *kept;
}

}  // namespace

Result<Json> optimizer_event_page(const fs::path& feed_path, std::string_view run_id,
                                  std::uint64_t after_sequence, std::uint64_t limit, bool terminal) {
  // At least 1, so a page can always move forward when there are events to give.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxOptimizerEventLimit);
  Json events = Json::array();
  std::uint64_t next_sequence = after_sequence;
  // next_sequence moves only with an event put on the page, so passing it back as after_sequence
  // skips nothing: with after 10, limit 2 and events 11, 12, 13, the page holds 11 and 12 and the
  // next one starts after 12.
  const auto add = [&](const quarn_optimizer_platform::observability::OptimizerEvent& event,
                       std::uint64_t sequence) {
    if (sequence > after_sequence && events.size() < limit) {
      events.push_back(quarn_optimizer_platform::observability::to_json(event));
      next_sequence = sequence;
    }
  };

  const auto& file_system = files::real_file_system();
  // A feed not written yet gives an empty page whose next_sequence is the one asked for.
  if (file_system.status(feed_path).has_value()) {
    const std::string path_text = files::path_text(feed_path);
    std::string key = path_text;
    key += '\0';
    key += run_id;
    CheckedFeed checked = checked_feeds().take(key);
    // Taken before any line is read: should the file be replaced meanwhile, the kept stamp still
    // names the old one and the next reader starts over.
    const auto stamp = file_system.stamp(feed_path);
    // A file now shorter than the checked part was cut, so its offset means nothing any more.
    bool continues = checked.offset > 0 && checked.key == key && stamp.has_value() &&
                     stamp->same_file(checked.stamp) && stamp->size >= checked.offset;
    if (continues) {
      QUARN_TRY(continues, detail::file_holds_before(feed_path, checked.offset, checked.last_line));
    }
    if (!continues) {
      checked = CheckedFeed{};
      checked.key = key;
    }

    // The checked lines the page needs, from the last mark at or before its
    // first event.
    const auto mark = std::upper_bound(
        checked.marks.begin(), checked.marks.end(), after_sequence,
        [](std::uint64_t after, const CheckedFeed::Mark& m) { return after < m.sequence; });
    // upper_bound gave the first mark past after_sequence, so the one before it is wanted: with
    // marks at 1, 65 and 129 and after_sequence 100, reading starts at the line of event 65.
    const std::uint64_t from = mark == checked.marks.begin() ? 0 : std::prev(mark)->starts_at;
    if (from < checked.offset) {
      std::optional<OptimizerError> failure;
      QUARN_CHECK(detail::for_each_file_line_from(
          feed_path, from, [&](std::string_view raw_line, bool, std::uint64_t starts_at) {
            // Lines from the offset on are left to the reading below, which checks them; taking
            // them here would put them on the page twice.
            if (starts_at >= checked.offset || events.size() >= limit) return false;
            const std::string_view line = trim_whitespace(raw_line);
            if (line.empty()) return true;
            auto decoded = quarn_optimizer_platform::observability::read_optimizer_event(line);
            if (!decoded.ok() || !decoded->sequence_number.has_value()) {
              // Checked before; a line that reads otherwise now is a feed
              // changed in place, which the whole reading below answers.
              failure = decoded.ok() ? OptimizerError::invariant("changed") : decoded.error();
              return false;
            }
            add(*decoded, *decoded->sequence_number);
            return true;
          }));
      // Events already collected are dropped with the state, since the reading below then starts
      // at byte 0 and collects them again.
      if (failure.has_value()) {
        checked = CheckedFeed{};
        checked.key = key;
        events = Json::array();
        next_sequence = after_sequence;
      }
    }

    // The lines not yet checked, every one of them.
    std::optional<OptimizerError> failure;
    // The running values below also take in an unfinished last line; `grown` takes them over only
    // through settle.
    CheckedFeed grown = checked;
    std::size_t line_number = checked.lines;
    std::optional<std::uint64_t> previous = checked.previous;
    std::uint64_t counted = checked.events;
    QUARN_CHECK(detail::for_each_file_line_from(
        feed_path, checked.offset,
        [&](std::string_view raw_line, bool complete, std::uint64_t starts_at) {
          ++line_number;
          if (failure.has_value()) return false;
          const std::string_view line = trim_whitespace(raw_line);
          // A line without its end is not recorded, so the next page reads it again from its
          // start.
          const auto settle = [&] {
            if (!complete) return;
            // Uses the untrimmed line plus its line end: 40 bytes starting at 100 put the offset
            // at 141.
            grown.offset = starts_at + raw_line.size() + 1;
            grown.last_line.assign(raw_line);
            grown.last_line += '\n';
            grown.lines = line_number;
            grown.previous = previous;
            grown.events = counted;
          };
          if (line.empty()) {
            settle();
            return true;
          }
          auto decoded = quarn_optimizer_platform::observability::read_optimizer_event(line);
          if (!decoded.ok()) {
            // A last line without its line end is still being appended.
            if (!complete) return true;
            const auto& error = decoded.error();
            failure = OptimizerError::invariant(fmt::format("invalid optimizer event at {}:{}: {}",
                                                            path_text, line_number,
                                                            error.source().value_or(error.to_string())));
            return false;
          }
          const auto& event = *decoded;
          if (event.run_id != run_id) {
            failure = OptimizerError::invariant(
                fmt::format("optimizer event for run {} appeared in spool for run {}",
                            quoted_literal(event.run_id), quoted_literal(run_id)));
            return false;
          }
          if (!event.sequence_number.has_value()) {
            failure = OptimizerError::invariant(fmt::format(
                "optimizer event at {}:{} has no sequence_number", path_text, line_number));
            return false;
          }
          const std::uint64_t sequence = *event.sequence_number;
          // With no event before it the bound is 0, so a first sequence of 0 fails just as a
          // repeated 7 after 7 does.
          if (sequence <= previous.value_or(0)) {
            failure = OptimizerError::invariant(fmt::format(
                "optimizer event sequence must be positive and strictly increasing at {}:{}",
                path_text, line_number));
            return false;
          }
          previous = sequence;
          // The count is tested before it grows, so events number 0, 64, 128 and so on get marks.
          // An unfinished line gets none, as it will be read again.
          if (complete && counted % kEventsPerMark == 0) {
            grown.marks.push_back({sequence, starts_at});
          }
          if (complete) ++counted;
          // Once the page is full this adds nothing, but reading goes on so that the kept state
          // reaches the end of the feed. An unfinished line that already decodes is answered too.
          add(event, sequence);
          settle();
          return true;
        }));
    if (failure.has_value()) return std::move(*failure);
    if (stamp.has_value()) grown.stamp = *stamp;
    checked_feeds().keep(std::move(key), std::move(grown));
  }

  Json page = Json::object();
  page["after_sequence"] = after_sequence;
  page["events"] = std::move(events);
  page["log_id"] = fmt::format("optimizer_event.v1:{}", run_id);
  page["next_sequence"] = next_sequence;
  page["run_id"] = std::string(run_id);
  page["schema_version"] = "optimizer_event_page.v1";
  // Speaks of the run, not of the page: a full page of a finished run may have more events after
  // it.
  page["terminal"] = terminal;
  return page;
}

}  // namespace quarn_gepa::service
