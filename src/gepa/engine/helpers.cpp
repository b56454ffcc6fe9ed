/*
 * Shifts and formats timestamps, renders and compares id sets, escapes text, reads JSON members
 * and finds HTTP statuses and paths. The functions share no mutable state; what they take from
 * outside comes through the clock, the environment and the process working directory. Input that
 * does not fit gives an empty optional or an empty object, so callers must test the result before
 * using it.
 */
#include "gepa/engine/helpers.hpp"

#include <cmath>
#include <limits>
#include <system_error>

#include "platform/base/digest.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::engine {

namespace text = quarn_optimizer_platform::text;
namespace system = quarn_optimizer_platform::system;

std::string rfc3339_now(const system::Clock& clock) { return text::format_rfc3339(clock.now()); }

std::optional<std::string> add_rfc3339_seconds(std::string_view value, double seconds) {
  // This must come first: a NaN would pass the limit check below, since it compares false with
  // everything, and casting it to an integer is undefined.
  if (!std::isfinite(seconds)) return std::nullopt;
  const auto parsed = text::parse_rfc3339(value);
  if (!parsed) return std::nullopt;
  const std::int64_t since_epoch_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(parsed->time.time_since_epoch())
          .count();
  std::int64_t whole = since_epoch_ns / 1'000'000'000;
  std::int64_t nanos = since_epoch_ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, while the
  // formatter takes unsigned nanoseconds. Borrowing a second mends that: -1.5 s splits into -1 and
  // -500000000, then becomes -2 and 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    whole -= 1;
  }
  // 0.2 adds a whole second, and -0.5 rounds to zero and adds nothing.
  const double rounded = std::ceil(seconds);
  // Anything past the year 9999 cannot be written, so a larger addition has
  // no answer whatever its exact size.
  constexpr std::int64_t kLastWritable = 253402300799;  // 9999-12-31T23:59:59Z
  // Besides ending hopeless sums early, this bound keeps the cast below in range and the addition
  // to `whole` free of overflow.
  if (rounded > static_cast<double>(kLastWritable)) return std::nullopt;
  const std::int64_t added = rounded <= 0.0 ? 0 : static_cast<std::int64_t>(rounded);
  const std::int64_t sum = whole + added;
  const std::string written = text::format_rfc3339_unix(sum, static_cast<std::uint32_t>(nanos),
                                                        parsed->offset_seconds);
  // The formatter signals failure with a fixed text. That text counts as a real answer only for
  // the epoch itself at offset zero, so this one case is let through.
  if (written == text::kUnformattableTime &&
      !(sum == 0 && nanos == 0 && parsed->offset_seconds == 0)) {
    return std::nullopt;
  }
  return written;
}

std::string sha256_text(std::string_view value) {
  return quarn_optimizer_platform::digest::sha256_hex(value);
}

// Set order makes the text the same for equal sets; an empty set gives [].
std::string quoted_id_list(const std::set<std::string>& ids) {
  std::string out = "[";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    for (const char c : id) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// The difference runs one way: {a, b} against {b, c} gives {a}, and c is not reported.
std::set<std::string> ids_missing_from(const std::set<std::string>& present,
                                       const std::set<std::string>& other) {
  std::set<std::string> missing;
  for (const auto& id : present) {
    if (!other.contains(id)) missing.insert(id);
  }
  return missing;
}

// Escape a text once only, because an ampersand that already starts an entity is escaped again:
// "&lt;" becomes "&amp;lt;".
std::string xml_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<Json> correlation_value(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config) {
  if (!config.run.correlation) return std::nullopt;
  return config.run.correlation->to_json();
}

Json project_json_fields(const Json& value, const std::vector<std::string>& keys) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (const std::string& key : keys) {
    const auto found = value.find(key);
    if (found != value.end()) out[key] = *found;
  }
  return out;
}

Json json_map(std::vector<std::pair<std::string, Json>> pairs) {
  Json out = Json::object();
  for (auto& [key, member] : pairs) out[key] = std::move(member);
  return out;
}

std::optional<double> json_f64(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_number()) return std::nullopt;
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and one
  // above the signed maximum would be misread there.
  if (found->is_number_unsigned()) return static_cast<double>(found->get<std::uint64_t>());
  if (found->is_number_integer()) return static_cast<double>(found->get<std::int64_t>());
  return found->get<double>();
}

std::optional<std::string> json_str(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint16_t> http_status_from_error_text(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Order matters: the bare "status" also matches inside two of the longer markers, so it comes
  // last.
  static constexpr std::string_view kMarkers[] = {"httpexception", "http status", "status_code",
                                                  "status"};
  for (const std::string_view marker : kMarkers) {
    // Only the first occurrence of a marker is used, but the scan runs from there to the end of
    // the text.
    const std::size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    std::size_t i = at + marker.size();
    while (i < lower.size()) {
      if (lower[i] < '0' || lower[i] > '9') {
        ++i;
        continue;
      }
      const std::size_t start = i;
      while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') ++i;
      // Runs of another length are skipped whole, so "status 1500, then 429" gives 429 and not 150
      // or 500.
      if (i - start != 3) continue;
      const int status = std::stoi(lower.substr(start, 3));
      if (status >= 400 && status <= 599) return static_cast<std::uint16_t>(status);
    }
  }
  return std::nullopt;
}

namespace {

std::filesystem::path working_directory() {
  std::error_code failure;
  std::filesystem::path cwd = std::filesystem::current_path(failure);
  // The error-code overload does not throw when the directory cannot be read; paths joined onto
  // "." then stay relative.
  if (failure) return ".";
  return cwd;
}

}  // namespace

std::filesystem::path gepa_home_dir(const system::Environment& environment) {
  if (const auto home = environment.get("GEPA_HOME")) return std::filesystem::path(*home);
  if (const auto home = environment.get("HOME")) return std::filesystem::path(*home) / ".gepa";
  return working_directory() / ".gepa";
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  return working_directory() / path;
}

}  // namespace quarn_gepa::engine
