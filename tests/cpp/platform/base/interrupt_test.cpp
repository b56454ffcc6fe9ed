#include "platform/base/interrupt.hpp"

#include <gtest/gtest.h>

namespace {

using quarn_optimizer_platform::interrupt::StepInterrupt;

// The ender runs once, whether it is registered before or after the ask,
// and never once the work has let it go; the first reason is the one kept.
TEST(StepInterrupt, EndsTheWorkInFlightOnceAndNothingAfterIt) {
  struct Case {
    const char* name;
    bool registered_first;
    bool cleared_before_ask;
    int ends;
  };
  const Case kCases[] = {{"registered, then asked", true, false, 1},
                         {"asked, then registered", false, false, 1},
                         {"let go, then asked", true, true, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StepInterrupt interrupt;
    int ends = 0;
    if (c.registered_first) interrupt.set_ender([&] { ++ends; });
    if (c.cleared_before_ask) interrupt.clear_ender();
    const auto asked = interrupt.ask("cancelled");
    EXPECT_TRUE(asked.first);
    // Only an ender registered at the ask is work it cut then.
    EXPECT_EQ(asked.cut, c.registered_first && !c.cleared_before_ask);
    if (!c.registered_first) interrupt.set_ender([&] { ++ends; });
    EXPECT_FALSE(interrupt.interrupt("paused"));
    EXPECT_FALSE(interrupt.ask("stopping").cut);
    EXPECT_EQ(ends, c.ends);
    EXPECT_TRUE(interrupt.interrupted());
    EXPECT_EQ(interrupt.reason(), "cancelled");
  }
  StepInterrupt unasked;
  EXPECT_FALSE(unasked.interrupted());
  EXPECT_FALSE(unasked.reason().has_value());
}

}  // namespace
