#pragma once

#include <string_view>

#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// The value at a JSON pointer made of object keys only ("/params/turn/id"),
// or null when any step is missing or not an object. Never throws, whatever
// shape the peer's message has.
inline const Json* json_at(const Json& value, std::string_view pointer) {
  const Json* current = &value;
  std::size_t position = 0;
  while (position < pointer.size()) {
    if (pointer[position] != '/') return nullptr;
    const std::size_t next = pointer.find('/', position + 1);
    const std::string_view key =
        pointer.substr(position + 1, next == std::string_view::npos ? std::string_view::npos
                                                                    : next - position - 1);
    if (!current->is_object()) return nullptr;
    const auto found = current->find(key);
    if (found == current->end()) return nullptr;
    current = &*found;
    if (next == std::string_view::npos) break;
    position = next;
  }
  return current;
}

}  // namespace quarn_optimizer_platform::agent_runtime
