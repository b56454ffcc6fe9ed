#pragma once

// Small pieces the agent runtime's clients and substrates share: reading a
// peer's messages safely, the request parts every turn sends, and the file
// clean-up of generated directories.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// The value at a JSON pointer made of object keys only ("/params/turn/id"),
// or null when any step is missing or not an object. Never throws, whatever
// shape the peer's message has.
const Json* json_at(const Json& value, std::string_view pointer);

// A message is the response to `request_id` when its `id` is that number and
// it has no `method` (a request of the peer to us is no response).
bool is_response_to(const Json& message, std::uint64_t request_id);

// The message's `method` when it is text.
std::optional<std::string_view> method_of(const Json& message);

// An unsigned decimal of 64 bits with an optional "+"; otherwise none, with
// the reason ("cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type").
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::string& reason);

std::string trim_trailing_slashes(std::string_view text);

// {"clientInfo": {"name", "title", "version"}}, the params of "initialize".
Json initialize_params(std::string_view name, std::string_view title, std::string_view version);

// The agent takes its instructions from `developerInstructions` and ignores
// `instructions`; params with only the latter get both.
Json with_developer_instructions(Json thread_start_params);

// The first entry of the environment's "PATH" that holds a regular file
// named `name` (and, with `executable`, one this user may run); none without
// "PATH" or a match.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  const std::map<std::string, std::string>& env,
                                                  bool executable);

OptimizerError io_at(const std::filesystem::path& path, int os_code);

// Removes a directory tree, never following a link; nothing there is done.
Status remove_tree_if_present(const std::filesystem::path& path,
                              const files::FileSystem& file_system = files::real_file_system());

}  // namespace quarn_optimizer_platform::agent_runtime
