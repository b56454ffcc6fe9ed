/*
 * Checks the engine's small stateless helpers by comparing returned values with fixed
 * expectations: time arithmetic, escaping, status lookup in error text, typed JSON reads, path
 * resolution and hashing. Helpers that can fail return an empty optional, so bad input is tested
 * as std::nullopt and not as an exception. The home directory test passes its variables in a
 * MapEnvironment, whose contents carry over from one step to the next, so the order of its steps
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gepa/engine/helpers.hpp"
#include "platform/base/system.hpp"

namespace {

using namespace quarn_gepa::engine;
namespace system = quarn_optimizer_platform::system;

TEST(AddRfc3339Seconds, RoundsUpClampsAndKeepsTheOffset) {
  struct Case {
    const char* start;
    double seconds;
    std::optional<std::string> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A part of a second counts as a whole one, so 0.2 moves the time to 00:00:01, and -5 is treated
  // as 0. The 9.3e18 row is finite but just above the signed 64-bit maximum of about 9.22e18.
  const Case kCases[] = {
      {"2024-01-01T00:00:00Z", 0.2, "2024-01-01T00:00:01Z"},
      {"2024-01-01T00:00:00Z", -5.0, "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00Z", 3600.0, "2024-01-01T01:00:00Z"},
      {"2024-01-01T10:00:00+02:00", 60.0, "2024-01-01T10:01:00+02:00"},
      {"2024-01-01T00:00:00.5Z", 1.0, "2024-01-01T00:00:01.5Z"},
      {"2024-01-01T00:00:00Z", inf, std::nullopt},
      {"2024-01-01T00:00:00Z", std::nan(""), std::nullopt},
      {"not a time", 1.0, std::nullopt},
      {"2024-01-01T00:00:00Z", 1e300, std::nullopt},
      {"2024-01-01T00:00:00Z", 9.3e18, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.start) + " + " + std::to_string(c.seconds));
    EXPECT_EQ(add_rfc3339_seconds(c.start, c.seconds), c.expected);
  }
}

TEST(XmlEscape, EscapesTheAmpersandFirst) {
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  // Replacing & after < would turn a fresh &lt; into &amp;lt;, and this comparison would fail.
  EXPECT_EQ(xml_escape("<a href=\"x\">it's</a>"),
            "&lt;a href=&quot;x&quot;&gt;it&apos;s&lt;/a&gt;");
}

TEST(HttpStatusFromErrorText, FindsTheFirstErrorStatusAfterAMarker) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> expected;
  };
  // A number counts from 400 to 599, so 399 and 600 are passed over and 502 is found. 5030 is not
  // cut down to 503, and 500 without a marker before it gives nothing.
  const Case kCases[] = {
      {"HTTP Status 429 Too Many Requests", 429},
      {"status 200, later status 503", 503},
      {"status_code=5030", std::nullopt},
      {"connection refused 500", std::nullopt},
      {"HTTPException: 404 not found", 404},
      {"status 399 then 600 then 502", 502},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http_status_from_error_text(c.text), c.expected);
  }
}

TEST(JsonAccessors, ReadOnlyTheirOwnTypes) {
  const Json value = {{"n", 2}, {"f", 1.5}, {"s", "1.5"}, {"neg", -3}};
  EXPECT_EQ(json_f64(value, "n"), 2.0);
  EXPECT_EQ(json_f64(value, "neg"), -3.0);
  EXPECT_EQ(json_f64(value, "f"), 1.5);
  EXPECT_EQ(json_f64(value, "s"), std::nullopt);
  EXPECT_EQ(json_f64(value, "missing"), std::nullopt);
  EXPECT_EQ(json_f64(Json::array(), "n"), std::nullopt);
  EXPECT_EQ(json_str(value, "s"), "1.5");
  EXPECT_EQ(json_str(value, "n"), std::nullopt);

  // Absent keys are left out of the projection, not added as null.
  EXPECT_EQ(project_json_fields(value, {"s", "n", "absent"}), (Json{{"n", 2}, {"s", "1.5"}}));
  EXPECT_EQ(project_json_fields(Json(3), {"s"}), Json::object());
  // For a repeated key the last value wins: b is 3, not 1.
  EXPECT_EQ(json_map({{"b", 1}, {"a", 2}, {"b", 3}}).dump(), R"({"a":2,"b":3})");
}

TEST(GepaHomeDir, PrefersGepaHomeThenHome) {
  system::MapEnvironment environment;
  environment.set("HOME", "/home/someone");
  EXPECT_EQ(gepa_home_dir(environment), std::filesystem::path("/home/someone/.gepa"));
  environment.set("GEPA_HOME", "relative/home");
  EXPECT_EQ(gepa_home_dir(environment), std::filesystem::path("relative/home"));
  environment.set("GEPA_HOME", "");
  EXPECT_EQ(gepa_home_dir(environment), std::filesystem::path());
  environment.unset("GEPA_HOME");
  environment.unset("HOME");
  // The base directory depends on the machine here, so just the last component and absoluteness
  // are checked.
  EXPECT_EQ(gepa_home_dir(environment).filename(), ".gepa");
  EXPECT_TRUE(gepa_home_dir(environment).is_absolute());
}

TEST(AbsolutePath, JoinsRelativePathsWithoutNormalizing) {
  EXPECT_EQ(absolute_path("/a/../b"), std::filesystem::path("/a/../b"));
  const auto joined = absolute_path("x/../y");
  EXPECT_TRUE(joined.is_absolute());
  EXPECT_EQ(joined.filename(), "y");
  EXPECT_NE(joined.string().find("x/../y"), std::string::npos);
}

TEST(Sha256Text, IsLowerCaseHex) {
  EXPECT_EQ(sha256_text("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
