/*
 * Turns log entries into single lines on standard error. A tagged line, composed directly or from
 * a printf format, is split into source and text, then joined with the clock's time and the level,
 * and written out. Nothing is kept between calls: each one builds its own strings, and the views
 * passed along point into them.
 */
#include "platform/base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string format_line(std::string_view time, Level level, std::string_view source,
                        std::string_view text) {
  std::string line = fmt::format("{} {} {}: ", time, level_name(level), source);
  line.reserve(line.size() + text.size());
  // A trailing line feed is the old writers' own; one inside is written
  // out, so the entry stays one line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Only breaks inside the text are left here: "a\r\nb\n" has lost its last byte and comes out as
  // a, \r, \n, b with both breaks spelled out.
  for (const char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  return line;
}

std::string log_time(const system::Clock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Rounds down before 1970 too, so the milliseconds stay within 0 to 999: -1 gives second -1 and
  // 999, where plain division would give second 0 and -1.
  const std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
  const auto milli_part = static_cast<unsigned>(millis - seconds * 1000);
  std::string time = text::format_rfc3339_unix(seconds, 0);
  // "…:SSZ" becomes "…:SS.mmmZ": a fixed width, so lines sort as text.
  if (!time.empty() && time.back() == 'Z') {
    time.pop_back();
    time += fmt::format(".{:03}Z", milli_part);
  }
  return time;
}

void write(Level level, std::string_view source, std::string_view text,
           const system::Clock& clock) {
  std::string line = format_line(log_time(clock), level, source, text);
  line += '\n';
  std::string_view rest = line;
  // A short write leaves the remainder for another round; an interrupted one repeats the same
  // bytes.
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written is no reason to stop
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

TaggedLine split_tagged(std::string_view line) {
  if (line.size() < 2 || line.front() != '[') return {"quarn", std::string(line)};
  const auto close = line.find(']');
  if (close == std::string_view::npos) return {"quarn", std::string(line)};
  std::string_view tag = line.substr(1, close - 1);
  std::string_view rest = line.substr(close + 1);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The prefix goes before the empty check, so "[gepa-] x" and "[] x" both get the default source,
  // while "[gepa-worker:3] up" gives "worker:3" and "up".
  if (tag.starts_with("gepa-")) tag.remove_prefix(5);
  if (tag.empty()) tag = "quarn";
  return {std::string(tag), std::string(rest)};
}

void write_tagged(Level level, std::string_view line, const system::Clock& clock) {
  const TaggedLine tagged = split_tagged(line);
  write(level, tagged.source, tagged.text, clock);
}

void printf_tagged(Level level, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  // Measuring uses up its argument list, so it works on a copy and the real formatting still has
  // the original.
  std::va_list measuring;
  va_copy(measuring, arguments);
  const int size = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  std::string line;
  if (size > 0) {
    // One byte more for the terminating null, cut off again below.
    line.resize(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(line.data(), line.size(), format, arguments);
    line.resize(static_cast<std::size_t>(size));
  }
  va_end(arguments);
  write_tagged(level, line);
}

}  // namespace quarn_optimizer_platform::log
