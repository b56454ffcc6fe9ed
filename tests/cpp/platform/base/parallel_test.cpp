// Copies spread over helper threads: every element in its place, and a copy
// that fails on a helper fails the call as a plain copy would, rather than
// leaving a hole in the result or ending the process.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/parallel.hpp"

namespace parallel = quarn_optimizer_platform::parallel;

namespace {

// An element whose copy throws when it is marked.
struct Fragile {
  std::string text;
  bool throws = false;
  Fragile() = default;
  Fragile(std::string value, bool fails) : text(std::move(value)), throws(fails) {}
  Fragile(const Fragile& other) : text(other.text), throws(other.throws) {
    if (throws) throw std::runtime_error("copy failed");
  }
  Fragile& operator=(const Fragile& other) {
    if (other.throws) throw std::runtime_error("copy failed");
    text = other.text;
    throws = other.throws;
    return *this;
  }
};

TEST(ParallelCopy, EveryElementLandsInItsPlace) {
  std::vector<std::string> source;
  for (int i = 0; i < 1000; ++i) source.push_back("frame-" + std::to_string(i));
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(parallel::copy_on_threads(source, threads), source);
  }
  EXPECT_EQ(parallel::threads_for(10, 64), 1u);
  EXPECT_GE(parallel::threads_for(1000, 64), 1u);
  EXPECT_LE(parallel::threads_for(1000, 64), 8u);
}

TEST(ParallelCopy, AFailedElementCopyFailsTheCall) {
  std::vector<Fragile> source;
  for (int i = 0; i < 200; ++i) source.emplace_back("frame-" + std::to_string(i), i == 137);
  EXPECT_THROW(parallel::copy_on_threads(source, 4), std::runtime_error);
}

}  // namespace
