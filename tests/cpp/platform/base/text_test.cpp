/*
 * Checks the text helpers: writing and reading RFC 3339 times, making random identifiers,
 * classifying and trimming Unicode white space, quoting strings, and counting, cutting and
 * repairing UTF-8. Many tests walk a table of inputs and expected results, so a new edge case is
 * usually one more row. Others play one helper against another: parsing has to undo formatting,
 * and the validity check has to agree with whether the repair changes the text. Non-ASCII text is
 * written as byte escapes, which fixes the exact UTF-8 bytes expected.
 */
#include "platform/base/text.hpp"

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace text = quarn_optimizer_platform::text;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMarchFirst2026 = 1772366405;  // 2026-03-01T12:00:05Z

// Adds both parts as 64-bit nanoseconds before casting to the clock's own tick, so a negative
// `nanos` borrows from the seconds: `at(0, -1)` is one nanosecond before the epoch. The sum only
// fits for times within about 292 years of 1970.
text::TimePoint at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return text::TimePoint(
      std::chrono::duration_cast<text::TimePoint::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(FormatRfc3339, WritesAFractionOnlyWhenNotZeroWithoutTrailingZeros) {
  struct Case {
    const char* name;
    text::TimePoint time;
    const char* text;
  };
  // The fraction is nine digits with trailing zeros removed, so 250'000'000 becomes `.25` while 1
  // keeps its leading zeros. The time just before the epoch needs division that rounds down: -1 ns
  // is second -1 plus 999'999'999 ns, not second 0 with a negative fraction. The latest value,
  // 9223372036.854775807 s, assumes a clock that counts signed 64-bit nanoseconds.
  const Case cases[] = {
      {"whole second", at(kMarchFirst2026), "2026-03-01T12:00:05Z"},
      {"quarter", at(kMarchFirst2026, 250'000'000), "2026-03-01T12:00:05.25Z"},
      {"tenth", at(kMarchFirst2026, 100'000'000), "2026-03-01T12:00:05.1Z"},
      {"one nanosecond", at(kMarchFirst2026, 1), "2026-03-01T12:00:05.000000001Z"},
      {"all digits", at(kMarchFirst2026, 123'456'789), "2026-03-01T12:00:05.123456789Z"},
      {"epoch", at(0), "1970-01-01T00:00:00Z"},
      {"just before epoch", at(0, -1), "1969-12-31T23:59:59.999999999Z"},
      {"leap day", at(1709251199), "2024-02-29T23:59:59Z"},
      {"latest clock value", text::TimePoint::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::format_rfc3339(c.time), c.text);
  }
}

// The offset moves the clock reading but not the instant: 12:00:05 plus 19800 s reads 17:30:05. A
// zero offset is written as `Z`, not `+00:00`.
TEST(FormatRfc3339, WritesOffsetsAsSignedHoursAndMinutes) {
  EXPECT_EQ(text::format_rfc3339_with_offset(at(kMarchFirst2026), 5 * 3600 + 1800),
            "2026-03-01T17:30:05+05:30");
  EXPECT_EQ(text::format_rfc3339_with_offset(at(kMarchFirst2026, 500'000'000), -8 * 3600),
            "2026-03-01T04:00:05.5-08:00");
  EXPECT_EQ(text::format_rfc3339_with_offset(at(kMarchFirst2026), 0), "2026-03-01T12:00:05Z");
}

// Offsets the clock never gives still come out as the hours and minutes of
// their magnitude: more than two digits of hours, and seconds dropped.
TEST(FormatRfc3339, WritesUnusualOffsetsWholeAndLeavesTheirSecondsOut) {
  struct Case {
    std::int64_t unix_seconds;
    std::uint32_t nanos;
    int offset_seconds;
    const char* text;
  };
  // The full offset shifts the time even though the suffix loses its seconds: 100 h 59 min 30 s
  // after 12:00:05 is 16:59:35 four days later, yet the suffix says `+100:59`. The sign comes from
  // the offset before its seconds are dropped, so -1 gives `-00:00`.
  const Case cases[] = {
      {kMarchFirst2026, 0, 100 * 3600 + 59 * 60 + 30, "2026-03-05T16:59:35+100:59"},
      {kMarchFirst2026, 0, -1, "2026-03-01T12:00:04-00:00"},
      {kMarchFirst2026, 0, 59, "2026-03-01T12:01:04+00:00"},
      {kMarchFirst2026, 10, -8 * 3600, "2026-03-01T04:00:05.00000001-08:00"},
      {0, 999'999'999, 0, "1970-01-01T00:00:00.999999999Z"},
      {-1, 0, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::format_rfc3339_unix(c.unix_seconds, c.nanos, c.offset_seconds), c.text);
  }
}

// The limits are tested on both sides, one second apart.
TEST(FormatRfc3339, FallsBackOutsideTheYearsZeroToNineThousandNineHundredNinetyNine) {
  EXPECT_EQ(text::format_rfc3339_unix(253402300799, 0), "9999-12-31T23:59:59Z");
  EXPECT_EQ(text::format_rfc3339_unix(253402300800, 0), text::kUnformattableTime);
  EXPECT_EQ(text::format_rfc3339_unix(-62167219200, 0), "0000-01-01T00:00:00Z");
  EXPECT_EQ(text::format_rfc3339_unix(-62167219201, 0), text::kUnformattableTime);
  // The range applies to the shifted time: this is the last second of year 9999 in UTC, but an
  // hour later it is in year 10000.
  EXPECT_EQ(text::format_rfc3339_unix(253402300799, 0, 3600), text::kUnformattableTime);
  // Nanoseconds must stay below one whole second; an excess is not carried into the seconds.
  EXPECT_EQ(text::format_rfc3339_unix(0, 1'000'000'000), text::kUnformattableTime);
  EXPECT_EQ(text::format_rfc3339_unix(INT64_MAX, 0), text::kUnformattableTime);
  EXPECT_EQ(text::format_rfc3339_unix(INT64_MIN, 0), text::kUnformattableTime);
  // The fallback is itself a well-formed time, the same text that second 0 gives, so a caller
  // can't tell the two apart from the result.
  EXPECT_EQ(text::kUnformattableTime, "1970-01-01T00:00:00Z");
}

TEST(ParseRfc3339, AcceptsFractionsAndOffsets) {
  struct Case {
    const char* text;
    text::TimePoint time;
    int offset_seconds;
  };
  // `time` is the UTC instant and `offset_seconds` keeps what was written, so 17:30:05+05:30 gives
  // 12:00:05Z and 19800. Digits after the ninth are cut, not rounded. Second 60 reads as second 59
  // of the same minute, and does not roll over into the next one.
  const Case cases[] = {
      {"2026-03-01T12:00:05Z", at(kMarchFirst2026), 0},
      {"2026-03-01T12:00:05.25Z", at(kMarchFirst2026, 250'000'000), 0},
      {"2026-03-01T12:00:05.123456789Z", at(kMarchFirst2026, 123'456'789), 0},
      {"2026-03-01T12:00:05.1234567891Z", at(kMarchFirst2026, 123'456'789), 0},
      {"2026-03-01T17:30:05+05:30", at(kMarchFirst2026), 19800},
      {"2026-03-01T04:00:05.5-08:00", at(kMarchFirst2026, 500'000'000), -28800},
      {"2026-03-01T12:00:05+00:00", at(kMarchFirst2026), 0},
      {"2026-03-01t12:00:05z", at(kMarchFirst2026), 0},
      {"2026-03-01 12:00:05Z", at(kMarchFirst2026), 0},
      {"2024-02-29T23:59:59Z", at(1709251199), 0},
      {"2024-02-29T23:59:60Z", at(1709251199), 0},
      {"1969-12-31T23:59:59.999999999Z", at(0, -1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = text::parse_rfc3339(c.text);
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->time, c.time);
    EXPECT_EQ(parsed->offset_seconds, c.offset_seconds);
  }
}

TEST(ParseRfc3339, RefusesMalformedOrUnrepresentableTimes) {
  // Covers wrong punctuation and digit counts, then fields out of range, with days checked against
  // the month and leap year. Second 61 is refused although 60 is accepted. The last two rows are
  // well formed but lie outside the years, roughly 1677 to 2262, that 64-bit nanoseconds can hold.
  const char* cases[] = {
      "",
      "2026-03-01T12:00:05",
      "2026-03-01T12:00:05.Z",
      "2026-03-01T12:00:05+0530",
      "2026-03-01T12:00:05+5:30",
      "2026-03-01T12:00:05+24:00",
      "2026-03-01T12:00:05Zx",
      "2026-03-01X12:00:05Z",
      "2026-3-01T12:00:05Z",
      "2026-02-30T12:00:05Z",
      "2025-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-03-01T24:00:00Z",
      "2026-03-01T12:60:00Z",
      "2026-03-01T12:00:61Z",
      "9999-12-31T23:59:59Z",
      "1000-01-01T00:00:00Z",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(text::parse_rfc3339(c).has_value()) << c;
  }
}

TEST(ParseRfc3339, ReadsBackWhatFormatWrites) {
  // The second time is 1969-01-01T00:00:00.999999999Z, a negative second count with a positive
  // fraction; shifted by three hours it also falls back into 1968.
  for (const auto time : {at(kMarchFirst2026, 7), at(-86400 * 365, 999'999'999), at(0)}) {
    const auto parsed = text::parse_rfc3339(text::format_rfc3339(time));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->time, time);
    const auto shifted = text::parse_rfc3339(text::format_rfc3339_with_offset(time, -3 * 3600));
    ASSERT_TRUE(shifted.has_value());
    EXPECT_EQ(shifted->time, time);
    EXPECT_EQ(shifted->offset_seconds, -3 * 3600);
  }
}

TEST(Uuid, IsRandomVersionFourInLowerCase) {
  // The fixed `4` is the version digit, and `[89ab]` is the digit whose top two bits are the
  // variant `10`.
  const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The same 32 digits without hyphens: the first 8 and 4 join into 12, and the last 3 and 12 into
  // 15.
  const std::regex simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const std::string first = text::uuid_v4();
  EXPECT_TRUE(std::regex_match(first, hyphenated)) << first;
  // 122 bits are random, so two equal results in a row would point to a broken generator, not to
  // chance.
  EXPECT_NE(first, text::uuid_v4());
  const std::string compact = text::uuid_v4_simple();
  EXPECT_TRUE(std::regex_match(compact, simple)) << compact;
  EXPECT_NE(compact, text::uuid_v4_simple());
}

TEST(UnicodeWhiteSpace, MatchesTheWhiteSpaceProperty) {
  struct Case {
    char32_t code_point;
    bool white;
  };
  // Rows sit on both sides of range edges, such as 0x200A and 0x200B. The zero-width characters
  // 0x200B, 0x2060 and 0xFEFF lack the property although they are often taken for blanks.
  const Case cases[] = {
      {0x08, false},   {0x09, true},    {0x0D, true},    {0x0E, false},   {0x1F, false},
      {0x20, true},    {0x21, false},   {0x84, false},   {0x85, true},    {0xA0, true},
      {0x1680, true},  {0x180E, false}, {0x1FFF, false}, {0x2000, true},  {0x200A, true},
      {0x200B, false}, {0x2028, true},  {0x2029, true},  {0x202F, true},  {0x205F, true},
      {0x2060, false}, {0x3000, true},  {0xFEFF, false}, {0xFFFD, false},
  };
  for (const auto& c : cases) {
    // C++20 deletes output of `char32_t` to a narrow stream, hence the cast, which prints the code
    // point as a number.
    EXPECT_EQ(text::is_unicode_whitespace(c.code_point), c.white)
        << std::hex << static_cast<std::uint32_t>(c.code_point);
  }
}

TEST(TrimWhitespace, TrimsUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string trimmed;
    std::string start_trimmed;
    std::string end_trimmed;
  };
  // Trimming works on whole characters: a no-break space is two bytes and an ideographic space
  // three, and both bytes or all three must go together. An invalid byte is not white, so it stops
  // the trimming and protects the blanks further in.
  const Case cases[] = {
      {"ascii", " \t\n x y \r", "x y", "x y \r", " \t\n x y"},
      {"no-break space", "\xC2\xA0x\xC2\xA0", "x", "x\xC2\xA0", "\xC2\xA0x"},
      {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xE3\x80\x80x"},
      {"next line and line separator", "\xC2\x85x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", "\xC2\x85x"},
      {"zero-width space is not white", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte order mark is not white", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx",
       "\xEF\xBB\xBFx"},
      {"only white space", " \xC2\xA0\xE3\x80\x80\t", "", "", ""},
      {"empty", "", "", "", ""},
      {"invalid bytes stay", "\xff x \x80", "\xff x \x80", "\xff x \x80", "\xff x \x80"},
      {"multi-byte text kept", " h\xC3\xA9llo\xE2\x80\x83", "h\xC3\xA9llo", "h\xC3\xA9llo\xE2\x80\x83",
       " h\xC3\xA9llo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim_whitespace(c.input), c.trimmed);
    EXPECT_EQ(text::trim_whitespace_start(c.input), c.start_trimmed);
    EXPECT_EQ(text::trim_whitespace_end(c.input), c.end_trimmed);
  }
}

TEST(QuotedLiteral, EscapesQuotesBackslashesAndNonPrintableCharacters) {
  struct Case {
    const char* name;
    std::string input;
    const char* quoted;
  };
  // Escapes use lower-case hex without padding, except for the short forms. The NUL row passes a
  // length because a plain literal would end at the NUL. Splitting `"…\x8B" "b"` keeps `b` from
  // being read as another hex digit. A no-break space stays as it is, while the line separator is
  // escaped.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "pareto", R"("pareto")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\t\r\n", R"("\t\r\n")"},
      {"nul", std::string("x\0y", 3), R"("x\0y")"},
      {"other controls", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"c1 control", "\xC2\x85", R"("\u{85}")"},
      {"zero-width space", "a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},
      {"right-to-left override", "\xE2\x80\xAE", R"("\u{202e}")"},
      {"line separator", "\xE2\x80\xA8", R"("\u{2028}")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\u{feff}")"},
      {"printable non-ascii unchanged", "h\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0", "\"h\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0\""},
      {"invalid byte becomes replacement", "a\xff", "\"a\xEF\xBF\xBD\""},
      {"single quote unchanged", "it's", R"("it's")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::quoted_literal(c.input), c.quoted);
  }
}

TEST(CharCounting, CountsAndCutsWholeCharacters) {
  // Eight bytes, 1 + 2 + 4 + 1, make four characters. This variable hides the namespace alias, but
  // a name before `::` is looked up only among namespaces and types, so `text::` still works.
  const std::string text = "h\xC3\xA9" "\xF0\x9F\x98\x80" "x";  // h, e-acute, emoji, x
  EXPECT_EQ(text::char_count(text), 4u);
  EXPECT_EQ(text::char_count(""), 0u);
  EXPECT_EQ(text::take_chars(text, 0), "");
  EXPECT_EQ(text::take_chars(text, 1), "h");
  EXPECT_EQ(text::take_chars(text, 2), "h\xC3\xA9");
  EXPECT_EQ(text::take_chars(text, 3), "h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(text::take_chars(text, 4), text);
  EXPECT_EQ(text::take_chars(text, 1000), text);
  // A truncated character counts as one and is never split further.
  EXPECT_EQ(text::char_count("a\xE2\x82"), 2u);
  // The cut takes both bytes of the unfinished sequence as one character and stops before `z`.
  EXPECT_EQ(text::take_chars("\xE2\x82z", 1), "\xE2\x82");
  EXPECT_EQ(text::char_count("\xff\xfe"), 2u);
}

TEST(ToValidUtf8, ReplacesEachMaximalIllFormedSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(text::to_valid_utf8("plain h\xC3\xA9"), "plain h\xC3\xA9");
  // Three bytes that begin a valid four-byte sequence form one subpart and give one replacement.
  // In the cases below, the second byte can't follow the first, so every byte is replaced on its
  // own.
  EXPECT_EQ(text::to_valid_utf8("a\xF0\x9F\x98"), "a" + fffd);
  EXPECT_EQ(text::to_valid_utf8("\xC0\x80"), fffd + fffd);
  EXPECT_EQ(text::to_valid_utf8("\xED\xBF\xBF"), fffd + fffd + fffd);
  EXPECT_EQ(text::to_valid_utf8("\xE0\x80\x80"), fffd + fffd + fffd);
  EXPECT_EQ(text::to_valid_utf8("\xF5x"), fffd + "x");
  // A replacement character already in the input is valid text, so finding one in the output does
  // not prove that a repair took place.
  EXPECT_EQ(text::to_valid_utf8("\xEF\xBF\xBD"), fffd);
}

TEST(IsValidUtf8, AgreesWithTheRepairWhereverASequenceFallsInAnAsciiRun) {
  // ASCII is passed over a word at a time: each sequence, well formed or not,
  // is put at every offset around a word's edges and cut off by the text's end.
  const std::string sequences[] = {"\xC3\xA9",         "\xEF\xBF\xBD",  "\xF0\x9F\x98\x80",
                                   "\xF0\x9F\x98",     "\xC0\x80",      "\xED\xBF\xBF",
                                   "\xFF",              "\x80",          "\xE2\x82",
                                   "\x7F\xC2\x80"};
  for (const auto& sequence : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
        // The repair serves as the reference: text is valid exactly when repairing it changes
        // nothing.
        EXPECT_EQ(text::is_valid_utf8(text), text::to_valid_utf8(text) == text)
            << before << " " << after << " " << text;
        // Every prefix is tried, including the empty one and those that end inside the sequence,
        // where reading past the end would show.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
          const std::string prefix = text.substr(0, cut);
          EXPECT_EQ(text::is_valid_utf8(prefix), text::to_valid_utf8(prefix) == prefix)
              << before << " " << after << " " << cut;
        }
      }
    }
  }
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8(std::string(64, 'x')));
}

TEST(AsciiLowercase, ChangesOnlyAToZ) {
  EXPECT_EQ(text::ascii_lowercase("Api_KEY-Z"), "api_key-z");
  // The bytes are those of a capital A with grave, which has a lower-case form but is left alone.
  EXPECT_EQ(text::ascii_lowercase("\xC3\x80" "BC"), "\xC3\x80" "bc");
  // These are the characters just outside the ranges `A` to `Z` and `a` to `z`, so a limit that is
  // off by one would show.
  EXPECT_EQ(text::ascii_lowercase("@[`{"), "@[`{");
}

}  // namespace
