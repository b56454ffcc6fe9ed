#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::text {

using TimePoint = std::chrono::system_clock::time_point;

// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_whitespace_start(std::string_view text);
std::string_view trim_whitespace_end(std::string_view text);
bool is_unicode_whitespace(char32_t code_point);
// Empty, or nothing but such white space.
inline bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

// ASCII-only lower-casing: only "A" to "Z" change.
std::string ascii_lowercase(std::string_view text);

// Number of UTF-8 characters (code points).
std::size_t char_count(std::string_view text);
// The first `max_chars` characters, never splitting a character.
std::string_view take_chars(std::string_view text, std::size_t max_chars);

// Double-quoted literal used inside messages: `"` and `\` escaped, \t \r \n \0,
// and other non-printable characters (controls, line and paragraph
// separators, invisible format characters) as \u{hex}.
std::string quoted_literal(std::string_view text);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one UTF-8 code point at `index`, advancing it. An ill-formed
// sequence (bad lead byte, overlong form, surrogate, truncated character)
// yields U+FFFD and advances past its maximal ill-formed subpart, at least one
// byte. `index` must be below text.size().
char32_t decode_utf8(std::string_view text, std::size_t& index);
void append_utf8(std::string& out, char32_t code_point);
// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// What a strict decoder says of the first ill-formed sequence: "invalid
// utf-8 sequence of N bytes from index I", or "incomplete utf-8 byte
// sequence from index I" for a character cut off by the end of the bytes;
// nothing when the bytes are UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

// RFC 3339 UTC text: seconds, then "." and the nanoseconds without trailing
// zeros only when they are not zero, then "Z". Years outside 0..9999 give
// "1970-01-01T00:00:00Z".
inline constexpr std::string_view kUnformattableTime = "1970-01-01T00:00:00Z";
std::string format_rfc3339(TimePoint time);

// The clock's current time in that form.
std::string now_rfc3339(const system::Clock& clock = system::real_clock());
// Same, with an offset in seconds east of UTC written as "+hh:mm" ("Z" for 0).
std::string format_rfc3339_with_offset(TimePoint time, int offset_seconds);
// Same, from seconds since the Unix epoch and the nanoseconds within that
// second (below 10^9), for instants the clock type cannot hold.
std::string format_rfc3339_unix(std::int64_t unix_seconds, std::uint32_t nanos,
                                int offset_seconds = 0);

struct ParsedTime {
  TimePoint time;
  int offset_seconds = 0;
};
// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)"; "t"/"z" and a blank
// separator are accepted. A time the clock type cannot hold (roughly before
// 1678 or after 2262) does not parse.
std::optional<ParsedTime> parse_rfc3339(std::string_view text);

// Random version-4 UUID, lower-case, hyphenated.
std::string uuid_v4();
// Random version-4 UUID as 32 lower-case hex digits.
std::string uuid_v4_simple();

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace quarn_optimizer_platform::text
