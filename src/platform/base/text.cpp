/*
 * Decodes, checks, trims and quotes UTF-8, formats and parses RFC 3339 times, and makes random
 * UUIDs. The text functions mostly loop over decode_utf8, which moves an index past one character
 * or one ill-formed piece and returns the code point or U+FFFD. As U+FFFD can also be written out
 * in a text, code that judges validity looks at the bytes consumed as well. Times pass through
 * seconds since 1970 and a day count, which two inverse functions turn into dates and back. The
 * string_view results point into the caller's text, which must outlive them.
 */
#include "platform/base/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/digest.hpp"

namespace quarn_optimizer_platform::text {

// Takes a code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside other
// characters. The zero-width space U+200B is not in the list, so trimming keeps it.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The index must be below text.size(), since the lead byte is read unchecked; it moves on by at
// least one, so loops over it end. For E2 82 AC the lead leaves 0x2, the second byte makes it 0x82
// and the third 0x20AC, the euro sign.
char32_t decode_utf8(std::string_view text, std::size_t& index) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(index);
  if (lead < 0x80) {
    ++index;
    return lead;
  }
  std::size_t length = 0;
  char32_t code = 0;
  // The allowed range of the second byte excludes overlong forms, surrogates
  // and code points past U+10FFFF up front, so a sequence is well formed
  // exactly when every continuation byte falls in its range.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  // C0 and C1 could only begin overlong forms, so the leads start at C2. Those two, stray
  // continuation bytes and F5 to FF reach the last branch and are replaced one byte at a time.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    // E0 A0 80 is U+0800, the first code point that needs three bytes.
    if (lead == 0xE0) second_low = 0xA0;
    // ED A0 would begin U+D800, the first surrogate.
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    // F0 90 80 80 is U+10000, and below, F4 8F BF BF is U+10FFFF, the last code point.
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    ++index;
    return kReplacementCharacter;
  }
  // An ill-formed sequence is replaced as one unit up to its first byte that
  // cannot continue it (its maximal subpart), as decoders commonly do.
  std::size_t consumed = 1;
  for (; consumed < length; ++consumed) {
    if (index + consumed >= text.size()) break;
    const unsigned char next = byte(index + consumed);
    const unsigned char low = consumed == 1 ? second_low : 0x80;
    const unsigned char high = consumed == 1 ? second_high : 0xBF;
    if (next < low || next > high) break;
    code = (code << 6) | (next & 0x3F);
  }
  // The byte that broke the sequence is not consumed: E2 82 41 gives U+FFFD for two bytes, and the
  // next call reads 41 as "A".
  index += consumed;
  return consumed == length ? code : kReplacementCharacter;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size();) {
    const std::size_t start = index;
    const char32_t c = decode_utf8(text, index);
    // A U+FFFD written out in the text comes this way too and is put back as the same three bytes,
    // so well-formed text is returned unchanged.
    if (c == kReplacementCharacter) {
      append_utf8(out, c);
    } else {
      out.append(text.substr(start, index - start));
    }
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    const std::size_t start = index;
    const char32_t decoded = decode_utf8(bytes, index);
    if (decoded == kReplacementCharacter && bytes.substr(start, 3) != "\xEF\xBF\xBD") {
      const auto lead = static_cast<unsigned char>(bytes[start]);
      // A sequence counts as incomplete when the text ends before it does: E2 82 at the end is
      // incomplete, while E2 41 is an invalid sequence of 1 byte. A lone FF at the end is invalid
      // too, since no further byte could complete it.
      bool cut_short = index >= bytes.size() && lead >= 0xC2 && lead <= 0xF4;
      for (std::size_t follow = start + 1; cut_short && follow < bytes.size(); ++follow) {
        cut_short = (static_cast<unsigned char>(bytes[follow]) & 0xC0) == 0x80;
      }
      if (cut_short) return fmt::format("incomplete utf-8 byte sequence from index {}", start);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", index - start, start);
    }
  }
  return std::nullopt;
}

// Does not check c, so the caller must pass a code point that UTF-8 may encode. U+00E9 takes the
// two-byte form: C0 | 3 is C3, and 80 | 29 is A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t index = 0; index < text.size();) {
    // ASCII, the bulk of most texts, is well formed: it is passed over eight
    // bytes at a time, then byte by byte up to the next sequence.
    std::uint64_t word = 0;
    while (index + sizeof word <= text.size()) {
      // Copied because the text need not be aligned for a 64-bit read. The mask tests the top bit
      // of every byte, so byte order does not matter.
      std::memcpy(&word, text.data() + index, sizeof word);
      if ((word & kHighBits) != 0) break;
      index += sizeof word;
    }
    while (index < text.size() && static_cast<unsigned char>(text[index]) < 0x80) ++index;
    if (index == text.size()) break;
    const std::size_t start = index;
    if (decode_utf8(text, index) != kReplacementCharacter) continue;
    // U+FFFD written out in the text is well formed; any other replacement is not.
    if (text.substr(start, index - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string_view trim_whitespace_start(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    // The index moves only once the character is known to be whitespace. Ill-formed bytes decode
    // to U+FFFD, which is not, so trimming stops at them.
    std::size_t next = index;
    if (!is_unicode_whitespace(decode_utf8(text, next))) break;
    index = next;
  }
  return text.substr(index);
}

std::string_view trim_whitespace_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back over continuation bytes to a possible lead, then decodes forward from there.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    const char32_t c = decode_utf8(text, probe);
    // The decoded character must reach exactly to the end. In 20 80 the step back lands on the
    // space, which decodes to one byte and leaves the stray 80 uncovered, so nothing is trimmed.
    if (probe != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_whitespace(std::string_view text) {
  return trim_whitespace_end(trim_whitespace_start(text));
}

// Bytes from 0x80 up are left alone, so multi-byte characters stay whole.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An ill-formed piece counts as one character, the same one that to_valid_utf8 writes for it.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t index = 0; index < text.size(); ++count) decode_utf8(text, index);
  return count;
}

// Cuts only between decoded units, so no character is split; a shorter text comes back whole.
std::string_view take_chars(std::string_view text, std::size_t max_chars) {
  std::size_t index = 0;
  for (std::size_t taken = 0; taken < max_chars && index < text.size(); ++taken) {
    decode_utf8(text, index);
  }
  return text.substr(0, index);
}

namespace {

// Characters that would be invisible or break the line of a message: C0 and
// C1 controls, the line and paragraph separators, and the format characters
// that render as nothing or reorder text (soft hyphen, zero-width and
// direction marks, bidirectional embeddings and isolates, the byte order mark).
bool is_non_printable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

// Ill-formed bytes show as U+FFFD in the result.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t index = 0; index < text.size();) {
    const char32_t c = decode_utf8(text, index);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_non_printable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Days from 1970-01-01 to the civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. Taking 399 off a negative year makes the
  // division round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0 to February as 11. For 1970-01-01 the year is 1969, yoe 369 and
  // doy 306, so doe is 135080; with four eras of 146097 that makes 719468, which the last line
  // takes off to give 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that years of 365 days divide evenly: for day 0, doe
  // 135080 becomes 134991, which gives year 369 of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// The decimal digits of the value, zero-padded to at least `width`.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  // The largest 64-bit value has 20 digits. They are collected lowest first and written out in
  // reverse; the do loop gives zero its one digit.
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t pad = count; pad < width; ++pad) out.push_back('0');
  while (count != 0) out.push_back(digits[--count]);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero, but a moment before 1970 belongs to the day before: -1 over
  // 86400 must be -1, not 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

std::string format_rfc3339_with_offset(TimePoint time, int offset_seconds) {
  const std::int64_t since_epoch_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t nanos = since_epoch_ns % 1'000'000'000;
  // Keeps the fraction positive to match the floored seconds: one nanosecond before 1970 becomes
  // second -1 and 999,999,999 nanoseconds.
  if (nanos < 0) nanos += 1'000'000'000;
  return format_rfc3339_unix(floor_div(since_epoch_ns, 1'000'000'000),
                             static_cast<std::uint32_t>(nanos), offset_seconds);
}

std::string format_rfc3339_unix(std::int64_t unix_seconds, std::uint32_t nanos,
                                int offset_seconds) {
  // Far beyond the years 0..9999 either way; keeps the sums below from overflowing.
  constexpr std::int64_t kSecondsLimit = std::int64_t{1} << 40;
  if (unix_seconds > kSecondsLimit || unix_seconds < -kSecondsLimit || nanos >= 1'000'000'000) {
    return std::string(kUnformattableTime);
  }
  // The offset goes in before the split into date and time, so the digits show local time: second
  // 0 at offset 3600 prints as 1970-01-01T01:00:00+01:00.
  const std::int64_t seconds = unix_seconds + offset_seconds;
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t second_of_day = seconds - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  if (year < 0 || year > 9999) return std::string(kUnformattableTime);
  // Written digit by digit: events and records stamp themselves with this
  // many times per rollout.
  std::string out;
  out.reserve(36);
  append_padded(out, static_cast<std::uint64_t>(year), 4);
  out.push_back('-');
  append_padded(out, month, 2);
  out.push_back('-');
  append_padded(out, day, 2);
  out.push_back('T');
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>((second_of_day / 60) % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  if (nanos != 0) {
    // Nine digits, less the trailing zeros (one at least is not).
    out.push_back('.');
    // The padding keeps the zeros that carry value: 5,000,000 is written as 005000000 and cut to
    // .005.
    append_padded(out, nanos, 9);
    while (out.back() == '0') out.pop_back();
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Widened before the sign is turned, as the lowest int has no positive counterpart.
    const std::int64_t magnitude =
        offset_seconds < 0 ? -static_cast<std::int64_t>(offset_seconds) : offset_seconds;
    out.push_back(offset_seconds < 0 ? '-' : '+');
    append_padded(out, static_cast<std::uint64_t>(magnitude / 3600), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>((magnitude / 60) % 60), 2);
  }
  return out;
}

std::string format_rfc3339(TimePoint time) { return format_rfc3339_with_offset(time, 0); }

std::optional<ParsedTime> parse_rfc3339(std::string_view text) {
  // Reads exactly count digits, with no sign or space allowed, and fails rather than read past the
  // end.
  const auto digits = [&](std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test must come before the direct reads of text: 19 characters of date and time and
  // at least one of offset.
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(11, 2, hour) ||
      text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  // February is listed with 29 days; the leap test below refuses the 29th in other years.
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first digit is worth 100,000,000 ns, so .25 adds up to 250,000,000. After nine digits
    // the scale is 0, and further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  int offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offset_hours, offset_minutes;
    if (!digits(at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(at + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    // -05:30 gives -(18000 + 1800), or -19800 seconds.
    offset = (offset_hours * 3600 + offset_minutes * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  if (second == 60) second = 59;  // a leap second stands for the last second of its minute
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month),
                                            static_cast<unsigned>(day));
  // Local time less its offset is UTC, so 01:00:00+01:00 on 1970-01-01 is second 0.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  using Nanoseconds = std::chrono::nanoseconds;
  // The margin of one second at either end leaves room to add nanos without overflow. Nanoseconds
  // in 64 bits reach from about 1677 to 2262, so other years are refused even when well written.
  constexpr std::int64_t kMaxSeconds = Nanoseconds::max().count() / 1'000'000'000 - 1;
  constexpr std::int64_t kMinSeconds = Nanoseconds::min().count() / 1'000'000'000 + 1;
  if (seconds > kMaxSeconds || seconds < kMinSeconds) return std::nullopt;
  ParsedTime parsed;
  parsed.time = TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(Nanoseconds(seconds * 1'000'000'000 + nanos)));
  parsed.offset_seconds = offset;
  return parsed;
}

std::string uuid_v4_simple() {
  auto bytes = digest::random_bytes(16);
  // Sets the version digit to 4 and, in byte 8, the top two bits to binary 10, as version 4 UUIDs
  // require: FF becomes 4F here and BF there. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return digest::to_hex(bytes.data(), bytes.size());
}

std::string uuid_v4() {
  const std::string hex = uuid_v4_simple();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first, since the subtraction would wrap around for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string now_rfc3339(const system::Clock& clock) { return format_rfc3339(clock.now()); }

}  // namespace quarn_optimizer_platform::text
