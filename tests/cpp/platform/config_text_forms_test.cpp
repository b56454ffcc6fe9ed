/*
 * Pins the exact results of two text normalizers and two quoting functions. One table feeds both
 * normalizers, so a row shows where they part: normalize_enum_value turns hyphens into
 * underscores, while trimmed_lowercase keeps them. Both cut blanks at the ends, including the
 * non-ASCII ones, and lowercase ASCII letters only.
 */
#include "platform/config.hpp"

#include <gtest/gtest.h>

namespace quarn_optimizer_platform::config {
namespace {

struct FormCase {
  const char* name;
  const char* text;
  const char* normalized;
  const char* lowercase;
};

const FormCase kCases[] = {
    {"blanks and capitals", " Per-Example ", "per_example", "per-example"},
    {"all capitals", "ALLOW-DIRECT", "allow_direct", "allow-direct"},
    {"only blanks", "   ", "", ""},
    {"empty", "", "", ""},
    {"non-ASCII capital kept", "\xc3\x89t\xc3\xa9-X", "\xc3\x89t\xc3\xa9_x", "\xc3\x89t\xc3\xa9-x"},
    {"every hyphen", "-a-b-", "_a_b_", "-a-b-"},
    {"no-break spaces", "\xc2\xa0Open-Router\xc2\xa0", "open_router", "open-router"},
    {"ideographic space and line ends", "\xe3\x80\x80\tAuto\r\n", "auto", "auto"},
    {"inner blanks kept", " a B ", "a b", "a b"},
    {"underscores kept", "Api_Key", "api_key", "api_key"},
};

TEST(ConfigTextFormsTest, NormalizesEnumeratedText) {
  for (const FormCase& form : kCases) {
    EXPECT_EQ(normalize_enum_value(form.text), form.normalized) << form.name;
    EXPECT_EQ(trimmed_lowercase(form.text), form.lowercase) << form.name;
  }
}

TEST(ConfigTextFormsTest, QuotesListsAndSets) {
  EXPECT_EQ(quoted_list({"b", "a", "b"}), R"(["b", "a", "b"])");
  EXPECT_EQ(quoted_list({"say \"hi\"\n"}), R"(["say \"hi\"\n"])");
  EXPECT_EQ(quoted_list({}), "[]");
  // Three inputs give two entries: the set drops the repeated b and comes out sorted, whereas the
  // list above keeps order and repeats.
  EXPECT_EQ(quoted_set({"b", "a", "b"}), R"({"a", "b"})");
  EXPECT_EQ(quoted_set({"x"}), R"({"x"})");
}

}  // namespace
}  // namespace quarn_optimizer_platform::config
