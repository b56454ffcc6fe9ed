/*
 * Reads fields out of a peer's JSON messages, builds request parameters, parses unsigned numbers
 * and looks up files through PATH. The message readers test the shape before each access and
 * answer a mismatch with an empty or false result. The functions share no state and need no order
 * of calls. Pointers and views returned by the message readers refer into the message passed in,
 * so that message must outlive them.
 */
#include "platform/agent_runtime/wire.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "platform/base/files.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// Descends one key per lap. An empty pointer yields the value itself, and the "~0" and "~1"
// escapes of JSON Pointer are not decoded, so a key containing "/" cannot be addressed. A key that
// holds JSON null still yields a non-null pointer.
const Json* json_at(const Json& value, std::string_view pointer) {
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

bool is_response_to(const Json& message, std::uint64_t request_id) {
  if (!message.is_object() || message.contains("method")) return false;
  const auto found = message.find("id");
  if (found == message.end()) return false;
  const auto id = json::non_negative_integer(*found);
  return id && *id == request_id;
}

std::optional<std::string_view> method_of(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto found = message.find("method");
  if (found == message.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::string& reason) {
  std::string_view digits = text;
  if (digits.empty()) {
    reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    reason = "invalid digit found in string";
    return std::nullopt;
  }
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      reason = "invalid digit found in string";
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against the maximum before computing it. For 18446744073709551615
    // the last digit 5 passes, because (max - 5) / 10 equals the 1844674407370955161 read so far;
    // a last digit of 6 lowers that bound by one and fails. The scan goes on after an overflow, so
    // a later non-digit is reported as an invalid digit and not as a number too large.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) {
    reason = "number too large to fit in target type";
    return std::nullopt;
  }
  return value;
}

// Text made of slashes alone becomes empty, so "/" does not survive as a root.
std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

Json initialize_params(std::string_view name, std::string_view title, std::string_view version) {
  Json info = Json::object();
  info["name"] = std::string(name);
  info["title"] = std::string(title);
  info["version"] = std::string(version);
  Json params = Json::object();
  params["clientInfo"] = std::move(info);
  return params;
}

Json with_developer_instructions(Json thread_start_params) {
  // An existing developerInstructions is kept whatever its type, and params that are no object
  // pass through unchanged.
  if (thread_start_params.is_object() && !thread_start_params.contains("developerInstructions")) {
    const auto instructions = thread_start_params.find("instructions");
    if (instructions != thread_start_params.end() && instructions->is_string()) {
      thread_start_params["developerInstructions"] = *instructions;
    }
  }
  return thread_start_params;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  const std::map<std::string, std::string>& env,
                                                  bool executable) {
  const auto path = env.find("PATH");
  if (path == env.end()) return std::nullopt;
  std::string_view entries = path->second;
  while (true) {
    const std::size_t colon = entries.find(':');
    // An empty entry, as in "/bin::/usr/bin", gives a bare relative name and so looks in the
    // current directory.
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(entries.substr(0, colon))) / std::string(name);
    struct stat info {};
    // stat follows links, so a link to a regular file matches. The type test is needed beside X_OK
    // because a directory can pass that check too.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (!executable || ::access(candidate.c_str(), X_OK) == 0)) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    entries.remove_prefix(colon + 1);
  }
}

OptimizerError io_at(const std::filesystem::path& path, int os_code) {
  return OptimizerError::io_errno(files::path_text(path), os_code);
}

Status remove_tree_if_present(const std::filesystem::path& path,
                              const files::FileSystem& file_system) {
  return file_system.remove_tree(path);
}

}  // namespace quarn_optimizer_platform::agent_runtime
