// The room the bodies in flight share: one body at a time waits for room and
// finishes, the others asking meanwhile are refused.

#include "gepa/service/connection_host.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace service = quarn_gepa::service;
using namespace std::chrono_literals;
using Clock = service::BodyRoom::Clock;

TEST(BodyRoom, TheFirstBodyWithoutRoomWaitsAndTheOthersAreRefused) {
  service::BodyRoom room(100);
  int first = 0, second = 0, third = 0;
  ASSERT_TRUE(room.take(&first, 40, Clock::now()));
  ASSERT_TRUE(room.take(&second, 40, Clock::now()));
  ASSERT_TRUE(room.take(&third, 20, Clock::now()));
  std::promise<void> waiting;
  room.set_on_wait([&] { waiting.set_value(); });
  auto grown = std::async(std::launch::async, [&] { return room.take(&first, 30, Clock::now() + 30s); });
  waiting.get_future().wait();
  room.set_on_wait(nullptr);
  // While the first waits, the room it waits for is kept for it: neither
  // a body already in flight nor a new one is granted a byte.
  EXPECT_FALSE(room.take(&second, 10, Clock::now() + 30s));
  EXPECT_FALSE(room.fits(1));
  room.give_back(&second, 40);
  EXPECT_TRUE(grown.get());
  EXPECT_EQ(room.held(), 90u);
  // Once it has its room, the rest goes to whoever asks.
  EXPECT_TRUE(room.take(&third, 10, Clock::now()));
  EXPECT_FALSE(room.fits(1));
  room.give_back(&first, 70);
  room.give_back(&third, 30);
  EXPECT_EQ(room.held(), 0u);
  EXPECT_TRUE(room.fits(100));
}

TEST(BodyRoom, AWaitEndsAtItsDeadlineAndLetsAnotherWait) {
  service::BodyRoom room(10);
  int full = 0, late = 0, next = 0;
  ASSERT_TRUE(room.take(&full, 10, Clock::now()));
  EXPECT_FALSE(room.take(&late, 5, Clock::now() + 20ms));
  std::promise<void> waiting;
  room.set_on_wait([&] { waiting.set_value(); });
  auto grown = std::async(std::launch::async, [&] { return room.take(&next, 5, Clock::now() + 30s); });
  waiting.get_future().wait();
  room.give_back(&full, 10);
  EXPECT_TRUE(grown.get());
  // Past the room altogether: refused at once, never waited for.
  EXPECT_FALSE(room.take(&late, 11, Clock::now() + 30s));
}

TEST(BodyRoom, BodiesRacingForRoomForOneLeaveOneWhole) {
  // Six bodies of 64 steps each, room for one: each takes its steps as its
  // bytes come and gives all back once whole or refused.
  constexpr std::size_t kStep = 1024;
  constexpr std::size_t kSteps = 64;
  for (int round = 0; round < 20; ++round) {
    service::BodyRoom room(kStep * kSteps);
    std::atomic<int> whole{0};
    std::vector<std::thread> bodies;
    for (int body = 0; body < 6; ++body) {
      bodies.emplace_back([&] {
        std::size_t held = 0;
        while (held < kStep * kSteps && room.take(&held, kStep, Clock::now() + 30s)) held += kStep;
        if (held == kStep * kSteps) whole.fetch_add(1);
        room.give_back(&held, held);
      });
    }
    for (auto& body : bodies) body.join();
    EXPECT_GE(whole.load(), 1) << "round " << round;
    EXPECT_EQ(room.held(), 0u);
  }
}

}  // namespace
