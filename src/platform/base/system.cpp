/*
 * Gives time and environment variables through interfaces that have a real and a settable version
 * each, and tunes glibc's allocator. The settable versions guard their state with a mutex, so one
 * thread can move time or change a variable while another reads it. Both allocator tunings set the
 * same process-wide thresholds, so where both are called the later one decides them. Without glibc
 * the allocator functions do nothing.
 */
#include "platform/base/system.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quarn_optimizer_platform::system {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    std::this_thread::sleep_for(duration);
  }
};

class RealEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to nothing gives an empty string, not nullopt.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : start_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  // The cast cuts this reading to the clock's tick, while offset_ keeps the full nanoseconds: with
  // a microsecond tick, two sleeps of 600 ns move the reading by 0 and then by 1.
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  // Counts from the steady clock's epoch rather than from start_, so it reads zero until the first
  // sleep.
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset_));
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) const {
  std::lock_guard lock(mutex_);
  offset_ += duration;
}

void ManualClock::advance(std::chrono::nanoseconds duration) { sleep_for(duration); }

const Environment& real_environment() {
  static const RealEnvironment environment;
  return environment;
}

MapEnvironment::MapEnvironment(std::map<std::string, std::string> variables)
    : variables_(variables.begin(), variables.end()) {}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // std::less<> lets the map compare its keys with a string_view, so no string is built.
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

void MapEnvironment::set(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  variables_[std::move(name)] = std::move(value);
}

void MapEnvironment::unset(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto found = variables_.find(name);
  if (found != variables_.end()) variables_.erase(found);
}

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  static std::once_flag tuned;
  std::call_once(tuned, [] {
    // Sizes well above what one step allocates and frees at a time (a
    // snapshot text or a batch of rows is a few MiB at 10,000 rollouts), and
    // small beside the memory the run holds anyway.
    constexpr int kTrimThreshold = 64 << 20;
    constexpr int kMappedBlockThreshold = 32 << 20;
    // Each growth of the heap asks for this much extra, so the small allocations after it need no
    // system call.
    constexpr int kTopPad = 16 << 20;
    (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    (void)mallopt(M_MMAP_THRESHOLD, kMappedBlockThreshold);
    (void)mallopt(M_TOP_PAD, kTopPad);
  });
#endif
}

void return_freed_memory_promptly() {
#if defined(__GLIBC__)
  static std::once_flag tuned;
  std::call_once(tuned, [] {
    constexpr int kMappedBlockThreshold = 1 << 20;
    constexpr int kTrimThreshold = 8 << 20;
    constexpr int kArenas = 8;
    (void)mallopt(M_MMAP_THRESHOLD, kMappedBlockThreshold);
    (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    (void)mallopt(M_ARENA_MAX, kArenas);
  });
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace quarn_optimizer_platform::system
