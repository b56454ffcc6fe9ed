/*
 * Checks the two halves of a log line: the timestamp made from a clock, and the layout of level,
 * source and message. A clock with a set time makes the timestamp exact. The layout cases pass a
 * tagged message through `split_tagged` and hand its source and text to `format_line`, so both are
 * tested together.
 */
#include "platform/base/log.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace log = quarn_optimizer_platform::log;

// The wall time is the one given, steady time stays at its epoch, and sleeping returns at once, so
// no result depends on when the test runs.
class FixedClock : public quarn_optimizer_platform::system::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point now) : now_(now) {}
  std::chrono::system_clock::time_point now() const override { return now_; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) const override {}

 private:
  std::chrono::system_clock::time_point now_;
};

TEST(LogLine, TimeHasMillisecondsOfFixedWidth) {
  struct Case {
    const char* name;
    std::int64_t unix_millis;
    const char* time;
  };
  const Case cases[] = {
      {"whole second", 1798436400000, "2026-12-28T05:40:00.000Z"},
      {"milliseconds", 1798436400123, "2026-12-28T05:40:00.123Z"},
      {"one millisecond", 1798436400001, "2026-12-28T05:40:00.001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FixedClock clock{std::chrono::system_clock::time_point(
        std::chrono::milliseconds(c.unix_millis))};
    EXPECT_EQ(log::log_time(clock), c.time);
  }
}

TEST(LogLine, OneLinePerEntryWithTimeLevelAndSource) {
  struct Case {
    const char* name;
    log::Level level;
    const char* tagged;
    const char* line;
  };
  // The source comes from the bracketed tag, without a leading "gepa-"; a message with no tag gets
  // "quarn". A line feed at the end is dropped, while one inside becomes a backslash and an n.
  const Case cases[] = {
      {"service", log::Level::Info, "[gepa-service] listening on http://127.0.0.1:8879\n",
       "T INFO service: listening on http://127.0.0.1:8879"},
      {"worker slot", log::Level::Warn, "[gepa-worker:w-slot-01] run loop error: boom",
       "T WARN worker:w-slot-01: run loop error: boom"},
      {"other tag", log::Level::Error, "[codex.turn] ended", "T ERROR codex.turn: ended"},
      {"no tag", log::Level::Info, "plain text", "T INFO quarn: plain text"},
      {"a line feed inside stays on the line", log::Level::Error,
       "[gepa-service] run r ended: failed: internal: first\nsecond",
       "T ERROR service: run r ended: failed: internal: first\\nsecond"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tagged = log::split_tagged(c.tagged);
    EXPECT_EQ(log::format_line("T", c.level, tagged.source, tagged.text), c.line);
  }
}

}  // namespace
