#include "gepa/service/read_models/internal.hpp"

#include "platform/base/files.hpp"

namespace quarn_gepa::service::read_models_detail {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found == nullptr ? Json(nullptr) : *found;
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
