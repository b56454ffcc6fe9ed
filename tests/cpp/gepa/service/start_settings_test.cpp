// The start settings a service reads from QUARN_GEPA_SERVICE_SETTINGS.

#include "gepa/service/start_settings.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/outcome.hpp"

namespace {

namespace service = quarn_gepa::service;
using namespace std::chrono_literals;

// Entries may be split by commas, spaces or a tab, and blanks at either end are ignored; the text
// below uses each of these.
TEST(StartSettings, NamedSettingsAreAppliedAndOthersLeftAlone) {
  service::ServiceStartOptions options;
  ASSERT_OK(service::apply_service_settings(
      " websocket.idle_timeout=2s,limits.head_timeout=1500ms\tmax_body_bytes_in_flight=16777216 "
      "descriptor_limit=130 ",
      options));
  EXPECT_EQ(options.websocket.idle_timeout, 2000ms);
  EXPECT_EQ(options.limits.head_timeout, 1500ms);
  // 16u << 20 is 16 * 1048576 = 16777216, the number given in the text.
  EXPECT_EQ(options.max_body_bytes_in_flight, 16u << 20);
  EXPECT_EQ(options.descriptor_limit, 130u);
  // The text does not name body_timeout, so it must still hold the value of a fresh HttpLimits.
  EXPECT_EQ(options.limits.body_timeout, service::HttpLimits{}.body_timeout);
  ASSERT_OK(service::apply_service_settings("", options));
}

// A duration needs a positive whole number and a unit, without a sign: 2, 0s, +2s and 1.5s are
// refused alike. A count must be digits to its end, so 12abc fails instead of being read as 12.
TEST(StartSettings, AMisspeltOrMalformedSettingStopsTheStart) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"websocket.idle=2s", "\"websocket.idle=2s\": unknown setting"},
      {"websocket.idle_timeout", "expected name=value"},
      {"websocket.idle_timeout=2", "expected a duration"},
      {"websocket.idle_timeout=0s", "expected a duration"},
      {"websocket.idle_timeout=+2s", "expected a duration"},
      {"limits.head_timeout=1.5s", "expected a duration"},
      {"max_pending_heads=0", "expected a positive whole number"},
      {"max_pending_heads=12abc", "expected a positive whole number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    service::ServiceStartOptions options;
    const auto applied = service::apply_service_settings(c.text, options);
    ASSERT_FALSE(applied.ok());
    // Only a fragment is searched for, because the full message also names the variable, which is
    // checked next.
    EXPECT_NE(applied.error().to_string().find(c.message), std::string::npos)
        << applied.error().to_string();
    EXPECT_NE(applied.error().to_string().find("QUARN_GEPA_SERVICE_SETTINGS"), std::string::npos);
  }
}

}  // namespace
