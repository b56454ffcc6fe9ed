#pragma once

// Small pure helpers the run engine shares: time texts, digests, escaping,
// JSON accessors, the HTTP status hidden in an error text, and the GEPA home
// directory with absolute paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/config.hpp"

namespace quarn_gepa::engine {

using quarn_optimizer_platform::Json;

// Now as RFC 3339 UTC text (nanoseconds only when not zero).
std::string rfc3339_now(const quarn_optimizer_platform::system::Clock& clock =
                            quarn_optimizer_platform::system::real_clock());
// The time plus the seconds rounded up (never below 0), kept in the input's
// offset; absent for a text that is no date-time, a non-finite number or a
// sum the calendar cannot hold.
std::optional<std::string> add_rfc3339_seconds(std::string_view text, double seconds);
// 64 lower-case hex digits.
std::string sha256_text(std::string_view text);
std::string xml_escape(std::string_view text);
// ["a", "b"]: the ids in set order, each quoted with its quote, backslash,
// tab, line feed and carriage return escaped.
std::string quoted_id_list(const std::set<std::string>& ids);
// The ids of `present` that `other` lacks.
std::set<std::string> ids_missing_from(const std::set<std::string>& present,
                                       const std::set<std::string>& other);
// The JSON form of the run's correlation envelope, when it carries one.
std::optional<Json> correlation_value(const quarn_optimizer_platform::config::QuarnOptimizerConfig& config);
// The listed members the object has; anything but an object gives {}.
Json project_json_fields(const Json& value, const std::vector<std::string>& keys);
// The last pair of a key wins.
Json json_map(std::vector<std::pair<std::string, Json>> pairs);
std::optional<double> json_f64(const Json& value, std::string_view key);
std::optional<std::string> json_str(const Json& value, std::string_view key);
// The first three-digit 4xx/5xx run after the first marker that yields one.
std::optional<std::uint16_t> http_status_from_error_text(std::string_view text);
// "GEPA_HOME" unchanged, else "$HOME/.gepa", else ".gepa" in the working
// directory (or in "." when even that cannot be read).
std::filesystem::path gepa_home_dir(const quarn_optimizer_platform::system::Environment& environment =
                                        quarn_optimizer_platform::system::real_environment());
// Joined onto the working directory when relative; never normalized.
std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace quarn_gepa::engine
