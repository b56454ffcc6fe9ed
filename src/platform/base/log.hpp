#pragma once

#include <string>
#include <string_view>

#include "platform/base/system.hpp"

// The service's log: standard error, one line per entry, each read after
// the fact by an operator with grep:
//
//   2026-12-28T05:40:00.123Z INFO service: listening on http://127.0.0.1:8879
//
// the UTC time to the millisecond, the level, the part of the system that
// speaks, then the text on the same line (a line feed in it is written as
// "\n", so one entry never reads as two).
namespace quarn_optimizer_platform::log {

enum class Level { Info, Warn, Error };

std::string_view level_name(Level level);

// The line of one entry, without its line feed.
std::string format_line(std::string_view time, Level level, std::string_view source,
                        std::string_view text);

// The time as the log writes it: RFC 3339 UTC with milliseconds.
std::string log_time(const system::Clock& clock);

// Writes one entry to standard error in one write, so the lines of threads
// writing at once never interleave.
void write(Level level, std::string_view source, std::string_view text,
           const system::Clock& clock = system::real_clock());

// An entry in the "[tag] text" form the writers compose ("[gepa-service] …",
// "[gepa-worker:slot] …", "[codex.turn] …"): the tag becomes the source,
// without its "gepa-". A line without a tag is the source "quarn". The
// level is the caller's.
void write_tagged(Level level, std::string_view line,
                  const system::Clock& clock = system::real_clock());
// The same from a printf format, for the writers that compose their lines so.
void printf_tagged(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The source and text of a tagged line.
struct TaggedLine {
  std::string source;
  std::string text;
};
TaggedLine split_tagged(std::string_view line);

}  // namespace quarn_optimizer_platform::log
