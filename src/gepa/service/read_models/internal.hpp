#pragma once

// Helpers shared by the read models' files and nothing else.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "gepa/service/read_models.hpp"

namespace quarn_gepa::service::read_models_detail {

// The member of an object; none when the value is no object or lacks it.
const Json* member(const Json& object, std::string_view key);
// Its copy, null when absent.
Json member_or_null(const Json& object, std::string_view key);

// The member as text; empty when the value is no object or the member is
// missing or not text.
std::string_view text_member(const Json& object, std::string_view key);

// Calls `line` with each line of `text` (without its line end) and whether
// the line ended with one.
template <class LineFn>
void for_each_line(std::string_view text, LineFn&& line) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      line(text.substr(start), false);
      return;
    }
    line(text.substr(start, end - start), true);
    start = end + 1;
  }
}

using LineFn = std::function<void(std::string_view line, bool complete)>;

// The same over a file read in pieces, so a long feed is never held whole;
// only the line being assembled is kept.
quarn_optimizer_platform::Status for_each_file_line(const std::filesystem::path& path,
                                                    const LineFn& line);

}  // namespace quarn_gepa::service::read_models_detail
