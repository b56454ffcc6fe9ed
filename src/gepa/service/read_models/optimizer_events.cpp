#include "gepa/service/read_models.hpp"

#include <algorithm>
#include <utility>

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

constexpr std::string_view kRunIndexSchema = "quarn.gepa_run_index.v1";

bool is_a_regular_file(const fs::path& path) {
  const auto entry = files::real_file_system().status(path);
  return entry.has_value() && entry->type == files::EntryType::RegularFile;
}

}  // namespace

std::optional<IndexedRun> indexed_run_in_text(std::string_view index_text, std::string_view run_id) {
  std::optional<IndexedRun> found;
  detail::for_each_line(index_text, [&](std::string_view line, bool) {
    auto parsed = quarn_optimizer_platform::json_reader::parse_json(line);
    if (!parsed.ok() || !parsed->is_object()) return;
    const Json& entry = *parsed;
    const auto feed = entry.find("event_feed_path");
    const auto run_dir = entry.find("run_dir");
    const auto id = entry.find("run_id");
    if (detail::text_member(entry, "schema") != kRunIndexSchema || id == entry.end() ||
        !id->is_string() || id->get_ref<const std::string&>() != run_id || feed == entry.end() ||
        !feed->is_string() || run_dir == entry.end() || !run_dir->is_string()) {
      return;
    }
    found = IndexedRun{feed->get<std::string>(), run_dir->get<std::string>()};
  });
  return found;
}

Result<std::optional<IndexedRun>> find_indexed_run(const fs::path& gepa_home, std::string_view run_id) {
  const fs::path index_path = gepa_home / "index.jsonl";
  if (!is_a_regular_file(index_path)) return std::optional<IndexedRun>();
  std::optional<IndexedRun> found;
  QUARN_CHECK(detail::for_each_file_line(index_path, [&](std::string_view line, bool) {
    if (auto entry = indexed_run_in_text(line, run_id)) found = std::move(entry);
  }));
  return found;
}

Result<bool> indexed_run_is_terminal(const fs::path& run_dir) {
  const fs::path manifest_path = run_dir / "result_manifest.json";
  if (!is_a_regular_file(manifest_path)) return false;
  QUARN_TRY(auto manifest_text, files::real_file_system().read(manifest_path));
  QUARN_TRY(auto manifest, quarn_optimizer_platform::json_reader::parse_json(manifest_text));
  std::string status = "terminal";
  if (manifest.is_object()) {
    for (const char* key : {"status", "final_status", "run_status"}) {
      const auto found = manifest.find(key);
      if (found == manifest.end()) continue;
      if (found->is_string()) status = found->get<std::string>();
      break;
    }
  }
  const std::string normalized = normalize_key(status);
  return normalized == "failed" || normalized == "completed" || normalized == "succeeded" ||
         normalized == "cancelled" || normalized == "terminal";
}

Result<Json> optimizer_event_page(const fs::path& feed_path, std::string_view run_id,
                                  std::uint64_t after_sequence, std::uint64_t limit, bool terminal) {
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxOptimizerEventLimit);
  Json events = Json::array();
  std::uint64_t next_sequence = after_sequence;

  const auto& file_system = files::real_file_system();
  if (file_system.status(feed_path).has_value()) {
    const std::string path_text = files::path_text(feed_path);
    std::size_t line_number = 0;
    std::optional<std::uint64_t> previous;
    std::optional<OptimizerError> failure;
    QUARN_CHECK(detail::for_each_file_line(feed_path, [&](std::string_view raw_line, bool complete) {
      ++line_number;
      if (failure.has_value()) return;
      const std::string_view line = trim_whitespace(raw_line);
      if (line.empty()) return;
      auto decoded = quarn_optimizer_platform::observability::read_optimizer_event(line);
      if (!decoded.ok()) {
        // A last line without its line end is still being appended.
        if (!complete) return;
        const auto& error = decoded.error();
        failure = OptimizerError::invariant(fmt::format("invalid optimizer event at {}:{}: {}",
                                                        path_text, line_number,
                                                        error.source().value_or(error.to_string())));
        return;
      }
      const auto& event = *decoded;
      if (event.run_id != run_id) {
        failure = OptimizerError::invariant(
            fmt::format("optimizer event for run {} appeared in spool for run {}",
                        quoted_literal(event.run_id), quoted_literal(run_id)));
        return;
      }
      if (!event.sequence_number.has_value()) {
        failure = OptimizerError::invariant(fmt::format(
            "optimizer event at {}:{} has no sequence_number", path_text, line_number));
        return;
      }
      const std::uint64_t sequence = *event.sequence_number;
      if (sequence <= previous.value_or(0)) {
        failure = OptimizerError::invariant(fmt::format(
            "optimizer event sequence must be positive and strictly increasing at {}:{}",
            path_text, line_number));
        return;
      }
      previous = sequence;
      if (sequence > after_sequence && events.size() < limit) {
        events.push_back(quarn_optimizer_platform::observability::to_json(event));
        next_sequence = sequence;
      }
    }));
    if (failure.has_value()) return std::move(*failure);
  }

  Json page = Json::object();
  page["after_sequence"] = after_sequence;
  page["events"] = std::move(events);
  page["log_id"] = fmt::format("optimizer_event.v1:{}", run_id);
  page["next_sequence"] = next_sequence;
  page["run_id"] = std::string(run_id);
  page["schema_version"] = "optimizer_event_page.v1";
  page["terminal"] = terminal;
  return page;
}

}  // namespace quarn_gepa::service
