/*
 * Turns a text of name=value pairs into changes on a ServiceStartOptions. A scan cuts the text at
 * separators and hands each piece to a step that looks the name up in one table, which yields a
 * typed pointer into the options. The type of that pointer decides how the value is parsed and
 * checked, so a new setting of an existing type needs only a table line. Pairs take effect in text
 * order, so a repeated name keeps its last value, and an error leaves the pairs before it applied.
 */
#include "gepa/service/start_settings.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "gepa/service/http.hpp"

namespace quarn_gepa::service {

using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Status;

namespace {

using Target = std::variant<std::chrono::milliseconds*, std::size_t*, std::optional<std::size_t>*,
                            double*>;

// The function is a plain pointer, which lambdas without captures convert to; this lets the table
// be constexpr and serve whichever options object is passed in.
struct Setting {
  std::string_view name;
  Target (*target)(ServiceStartOptions&);
};

// One line per setting a start may be given; the names are the options'.
constexpr Setting kSettings[] = {
    {"limits.head_timeout", [](ServiceStartOptions& o) { return Target(&o.limits.head_timeout); }},
    {"limits.body_timeout", [](ServiceStartOptions& o) { return Target(&o.limits.body_timeout); }},
    {"limits.body_read_timeout",
     [](ServiceStartOptions& o) { return Target(&o.limits.body_read_timeout); }},
    {"limits.send_timeout", [](ServiceStartOptions& o) { return Target(&o.limits.send_timeout); }},
    {"limits.drain_timeout",
     [](ServiceStartOptions& o) { return Target(&o.limits.drain_timeout); }},
    {"websocket.subscribe_timeout",
     [](ServiceStartOptions& o) { return Target(&o.websocket.subscribe_timeout); }},
    {"websocket.poll_interval",
     [](ServiceStartOptions& o) { return Target(&o.websocket.poll_interval); }},
    {"websocket.idle_timeout",
     [](ServiceStartOptions& o) { return Target(&o.websocket.idle_timeout); }},
    {"websocket.max_streams",
     [](ServiceStartOptions& o) { return Target(&o.websocket.max_streams); }},
    {"max_connection_threads",
     [](ServiceStartOptions& o) { return Target(&o.max_connection_threads); }},
    {"max_pending_heads", [](ServiceStartOptions& o) { return Target(&o.max_pending_heads); }},
    {"max_body_bytes_in_flight",
     [](ServiceStartOptions& o) { return Target(&o.max_body_bytes_in_flight); }},
    {"descriptor_limit", [](ServiceStartOptions& o) { return Target(&o.descriptor_limit); }},
    {"disk_budget.soft_limit_gb",
     [](ServiceStartOptions& o) { return Target(&o.disk_budget.soft_limit_gb); }},
    {"disk_budget.hard_limit_gb",
     [](ServiceStartOptions& o) { return Target(&o.disk_budget.hard_limit_gb); }},
};

// Blanks around the equals sign also split: "a = 1" becomes three pieces, and the first is refused
// for having no "=".
bool is_separator(char letter) {
  return letter == ' ' || letter == '\t' || letter == '\n' || letter == '\r' || letter == ',';
}

OptimizerError bad_setting(std::string_view pair, std::string_view why) {
  return OptimizerError::config(
      fmt::format("{} setting {}: {}", kServiceSettingsEnv, quoted_text(pair), why));
}

// Splits at the first "=", so a further one stays in the value and fails its parse. The target is
// written only after the value has passed its checks, so a refused pair changes nothing.
Status apply_one(std::string_view pair, ServiceStartOptions& options) {
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return bad_setting(pair, "expected name=value");
  const std::string_view name = pair.substr(0, equals);
  std::string_view value = pair.substr(equals + 1);
  const Setting* setting = nullptr;
  for (const Setting& known : kSettings) {
    if (known.name == name) setting = &known;
  }
  if (setting == nullptr) return bad_setting(pair, "unknown setting");
  const Target target = setting->target(options);
  if (auto* duration = std::get_if<std::chrono::milliseconds*>(&target)) {
    std::uint64_t scale = 0;
    // "ms" must be tested before "s", since it ends in "s" too: otherwise "1500ms" would leave
    // "1500m" to parse.
    if (value.ends_with("ms")) {
      scale = 1;
      value.remove_suffix(2);
    } else if (value.ends_with("s")) {
      scale = 1000;
      value.remove_suffix(1);
    }
    const auto amount = value.starts_with('+') ? std::nullopt : parse_decimal_length(value);
    // A scale of 0 means no unit was given, and testing it first keeps the division from dividing
    // by zero. The cap is 2^40 milliseconds after scaling: for "s" the largest amount is
    // 1099511627, so the product below cannot overflow.
    if (scale == 0 || !amount || *amount == 0 || *amount > (std::uint64_t{1} << 40) / scale) {
      return bad_setting(pair, "expected a duration such as 1500ms or 2s");
    }
    **duration = std::chrono::milliseconds(static_cast<std::int64_t>(*amount * scale));
    return {};
  }
  if (auto* gib = std::get_if<double*>(&target)) {
    double parsed = 0.0;
    const auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The whole value must be consumed, so "20GB" fails. from_chars also reads "nan" and "inf":
    // the negated comparison refuses the first, isfinite the second.
    if (failed != std::errc() || end != value.data() + value.size() || !(parsed > 0.0) ||
        !std::isfinite(parsed)) {
      return bad_setting(pair, "expected a positive number of GiB such as 20 or 0.5");
    }
    **gib = parsed;
    return {};
  }
  const auto amount = value.starts_with('+') ? std::nullopt : parse_decimal_length(value);
  if (!amount || *amount == 0) return bad_setting(pair, "expected a positive whole number");
  const auto count = static_cast<std::size_t>(*amount);
  // Durations and doubles have returned by now, so the else branch can only hold the optional
  // count. A new alternative in Target needs its own branch before this, or std::get would throw.
  if (auto* plain = std::get_if<std::size_t*>(&target)) {
    **plain = count;
  } else {
    *std::get<std::optional<std::size_t>*>(target) = count;
  }
  return {};
}

}  // namespace

Status apply_service_settings(std::string_view text, ServiceStartOptions& options) {
  std::size_t index = 0;
  while (index < text.size()) {
    while (index < text.size() && is_separator(text[index])) ++index;
    const std::size_t start = index;
    while (index < text.size() && !is_separator(text[index])) ++index;
    // Trailing separators leave an empty piece, which is skipped: in "a=1, " the last round starts
    // and ends at 5.
    if (index > start) QUARN_CHECK(apply_one(text.substr(start, index - start), options));
  }
  return {};
}

Status apply_service_settings_from(const quarn_optimizer_platform::system::Environment& environment,
                                   ServiceStartOptions& options) {
  const auto text = environment.get(kServiceSettingsEnv);
  // A variable that is set but holds only separators also changes nothing, as the scan finds no
  // pair.
  if (!text) return {};
  return apply_service_settings(*text, options);
}

}  // namespace quarn_gepa::service
