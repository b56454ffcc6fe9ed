/*
 * Looks up JSON members without failing on a missing key or a value that is not an object, and
 * reads files as lines. The line readers join the chunks a file arrives in, hand on each line
 * without its '\n', and flag whether that end was present. A reader that resumes at a byte offset
 * can first check that the bytes just before it are still the expected ones.
 */
#include "gepa/service/read_models/internal.hpp"

#include "platform/base/files.hpp"

namespace quarn_gepa::service::read_models_detail {

// The pointer aims into `object`, so it lasts no longer than that value; a member holding JSON
// null still gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found == nullptr ? Json(nullptr) : *found;
}

// The view borrows the string inside `object`. An absent member, one that is not text and an empty
// string all give the same empty view.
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
        // The tail after the last '\n' waits here for the next chunk. `line` gets views of `chunk`
        // or `pending`, so it must copy whatever it keeps.
        pending.append(chunk.substr(start));
      }));
  if (!pending.empty()) line(pending, false);
  return quarn_optimizer_platform::ok_status();
}

quarn_optimizer_platform::Status for_each_file_line_from(const std::filesystem::path& path,
                                                         std::uint64_t offset,
                                                         const OffsetLineFn& line) {
  std::string pending;
  std::uint64_t pending_starts = offset;
  std::uint64_t position = offset;  // of the chunk's first byte
  bool more = true;
  QUARN_CHECK(quarn_optimizer_platform::files::real_file_system().read_chunks_from(
      path, offset, [&](std::string_view chunk) {
        std::size_t start = 0;
        while (more) {
          const std::size_t end = chunk.find('\n', start);
          if (end == std::string_view::npos) break;
          if (pending.empty()) {
            more = line(chunk.substr(start, end - start), true, position + start);
          } else {
            pending.append(chunk.substr(start, end - start));
            more = line(pending, true, pending_starts);
            pending.clear();
          }
          start = end + 1;
        }
        if (!more) return false;
        // Only a line that begins in this chunk sets a new start. From offset 100, chunks "ab\ncd"
        // and "e\n" give "ab" at 100 and "cde" at 103.
        if (pending.empty()) pending_starts = position + start;
        pending.append(chunk.substr(start));
        position += chunk.size();
        return true;
      }));
  // A callback that returned false gets no unfinished last line either.
  if (more && !pending.empty()) line(pending, false, pending_starts);
  return quarn_optimizer_platform::ok_status();
}

quarn_optimizer_platform::Result<bool> file_holds_before(const std::filesystem::path& path,
                                                         std::uint64_t offset,
                                                         std::string_view expected) {
  // Keeps the unsigned subtraction below from wrapping.
  if (expected.size() > offset) return false;
  std::string found;
  QUARN_CHECK(quarn_optimizer_platform::files::real_file_system().read_chunks_from(
      path, offset - expected.size(), [&](std::string_view chunk) {
        found.append(chunk.substr(0, expected.size() - found.size()));
        return found.size() < expected.size();
      }));
  // A file that ends early leaves `found` shorter, which gives false rather than an error.
  return found == expected;
}

}  // namespace quarn_gepa::service::read_models_detail
