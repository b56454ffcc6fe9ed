/*
 * Checks that JSON strings and integers are written byte for byte as expected, and that the reader
 * reports malformed strings with the expected message and column. For quoting, the writer's output
 * is compared with that of a slow reference in this file, first on chosen strings and then on
 * pseudo-random bytes. The reader cases compare the whole outcome as text, so a changed message or
 * position fails as surely as a wrong verdict.
 */
#include "platform/base/json.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace {

namespace json = quarn_optimizer_platform::json;
namespace json_reader = quarn_optimizer_platform::json_reader;
namespace text = quarn_optimizer_platform::text;
using quarn_optimizer_platform::Json;

// The quoting as it was first written: repair the whole text, then escape
// one byte at a time. The fast writer must give the same bytes.
std::string reference_quoted(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char byte : text::to_valid_utf8(raw)) {
    // Where plain char is signed, a byte such as 0xC3 is negative and would pass the `c < 0x20`
    // test below; as unsigned it is copied through unchanged.
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(byte);
        }
    }
  }
  return out + "\"";
}

std::string written_quoted(std::string_view raw) {
  std::string out;
  json::append_quoted(out, raw);
  return out;
}

TEST(JsonWriter, QuotingMatchesRepairThenEscape) {
  // The text with a NUL needs its length of 12, or it would end after "nul ". The last one puts a
  // quote, a backslash and a bad byte at offsets 8, 16 and 24, each just after a whole run of
  // eight bytes.
  const std::string cases[] = {
      "",
      "plain ascii that is longer than one word of eight bytes",
      "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
      "\"quoted\" and \\ back\tslash\n\r\b\f\x01\x1F\x7F",
      "\xEF\xBF\xBD written out",
      "bad \xC3 lead, \xE2\x80 cut, \xF4\x90\x80\x80 too high, \xED\xA0\x80 surrogate",
      "\xC0\xAF overlong \xFF\xFE",
      std::string("nul \0 inside", 12),
      "ends in a cut sequence \xE2\x80",
      "12345678\"2345678\\2345678\x80",
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(written_quoted(raw), reference_quoted(raw));
    // Appended after what the buffer holds already, which stays as it was.
    std::string out = "[1,";
    json::append_quoted(out, raw);
    EXPECT_EQ(out, "[1," + reference_quoted(raw));
  }
  // Random bytes weighted towards the ones that end a plain run.
  std::mt19937 random(12345);
  const char alphabet[] = {'a', 'b', ' ', '"', '\\', '\n', '\x01', '\x7F', '\x80', '\xBF',
                           '\xC3', '\xA9', '\xE2', '\x82', '\xAC', '\xED', '\xF0', '\x9F',
                           '\xF4', '\xFF'};
  for (int round = 0; round < 20000; ++round) {
    std::string raw;
    const std::size_t length = random() % 40;
    for (std::size_t i = 0; i < length; ++i) raw.push_back(alphabet[random() % sizeof alphabet]);
    // The fixed seed gives the same strings on every run, so the printed round is enough to find a
    // failing one again.
    ASSERT_EQ(written_quoted(raw), reference_quoted(raw)) << round;
  }
}

TEST(JsonWriter, IntegersAtTheLimitsOfBothRanges) {
  // This value does not fit a signed 64-bit integer, and the minimum below has no positive
  // counterpart in one.
  EXPECT_EQ(json::write_compact(Json(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(json::write_compact(Json(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(json::write_compact(Json::array({0, -1, 1, 10, -10})), "[0,-1,1,10,-10]");
}

// The UTF-8 check folded into the scan must refuse and accept what a check of
// the whole string did, with the same message and position.
TEST(JsonReader, Utf8IsCheckedWithTheScanAndReportedAtTheStringsEnd) {
  struct Case {
    const char* name;
    std::string text;
    const char* outcome;
  };
  // Columns count bytes from 1. In the bad lead case 0xC3 is byte 4, but the error names the
  // closing quote at byte 6. A control character or the end of the text is reported instead when
  // it comes before that quote.
  const Case cases[] = {
      {"well formed", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "ok"},
      {"replacement written out", "\"\xEF\xBF\xBD\"", "ok"},
      {"bad lead", "\"ab\xC3(\"",
       "json error: invalid unicode code point at line 1 column 6"},
      {"cut before an escape", "\"ab\xE2\x80\\n\"",
       "json error: invalid unicode code point at line 1 column 8"},
      {"control character comes first", "\"\xFF\x01\"",
       "json error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"end of text comes first", "\"\xFF", "json error: EOF while parsing a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json_reader::parse_json(c.text);
    EXPECT_EQ(read.ok() ? std::string("ok") : read.error().to_string(), c.outcome);
  }
}

}  // namespace
