#pragma once

// Helpers shared by the read models' files and nothing else.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// Lines of a file from byte `offset` on, each with where it starts, until
// `line` answers false; the last line is passed without a line end when the
// file ends inside it.
using OffsetLineFn =
    std::function<bool(std::string_view line, bool complete, std::uint64_t starts_at)>;
quarn_optimizer_platform::Status for_each_file_line_from(const std::filesystem::path& path,
                                                         std::uint64_t offset,
                                                         const OffsetLineFn& line);

// Whether the file holds `expected` just before byte `offset`.
quarn_optimizer_platform::Result<bool> file_holds_before(const std::filesystem::path& path,
                                                         std::uint64_t offset,
                                                         std::string_view expected);

// What readers of one file left for the next reader, kept by the file's name
// for a few files; taken out, so one reader at a time uses each.
template <class Kept>
class KeptReaders {
 public:
  explicit KeptReaders(std::size_t capacity) : capacity_(capacity) {}

  Kept take(const std::string& key) {
    const std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first != key) continue;
      Kept found = std::move(it->second);
      kept_.erase(it);
      return found;
    }
    return Kept();
  }

  // Shows `look` each value kept, under the lock.
  template <class Look>
  void look_at_each(const Look& look) {
    const std::lock_guard lock(mutex_);
    for (const auto& [key, value] : kept_) look(value);
  }

  void keep(std::string key, Kept value) {
    std::list<std::pair<std::string, Kept>> left;  // freed after the lock
    const std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first == key) {
        left.splice(left.end(), kept_, it);
        break;
      }
    }
    kept_.emplace_back(std::move(key), std::move(value));
    while (kept_.size() > capacity_) left.splice(left.end(), kept_, kept_.begin());
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  // Guarded by mutex_; the most recently kept last.
  std::list<std::pair<std::string, Kept>> kept_;
};

}  // namespace quarn_gepa::service::read_models_detail
