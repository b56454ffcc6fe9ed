#include "gepa/service/read_models/internal.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::service::read_models_detail {

namespace text = quarn_optimizer_platform::text;

std::string normalize_key(std::string_view value) {
  std::string out = text::ascii_lowercase(text::trim_whitespace(value));
  for (char& c : out) {
    if (c == '-' || c == '.') c = '_';
  }
  return out;
}

std::string_view public_run_status(std::string_view request_status) {
  if (request_status == "queued") return "queued";
  if (request_status == "leased" || request_status == "running") return "running";
  if (request_status == "paused") return "paused";
  if (request_status == "completed") return "succeeded";
  if (request_status == "cancelled") return "cancelled";
  return "failed";
}

bool is_terminal_public_status(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled";
}

std::filesystem::path feed_path_of(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request) {
  if (request.result.is_object()) {
    const auto found = request.result.find("event_feed_path");
    if (found != request.result.end() && found->is_string()) {
      return std::filesystem::path(found->get<std::string>());
    }
  }
  return std::filesystem::path(request.run_dir) / "events.jsonl";
}

std::string_view text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

quarn_optimizer_platform::Status for_each_file_line(const std::filesystem::path& path,
                                                    const LineFn& line) {
  std::string pending;
  QUARN_CHECK(quarn_optimizer_platform::files::real_file_system().read_chunks(
      path, [&](std::string_view chunk) {
        std::size_t start = 0;
        while (true) {
          const std::size_t end = chunk.find('\n', start);
          if (end == std::string_view::npos) break;
          if (pending.empty()) {
            line(chunk.substr(start, end - start), true);
          } else {
            pending.append(chunk.substr(start, end - start));
            line(pending, true);
            pending.clear();
          }
          start = end + 1;
        }
        pending.append(chunk.substr(start));
      }));
  if (!pending.empty()) line(pending, false);
  return quarn_optimizer_platform::ok_status();
}

}  // namespace quarn_gepa::service::read_models_detail
