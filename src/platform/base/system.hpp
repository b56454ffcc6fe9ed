#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_optimizer_platform::system {

// The clock behind every time-out, freshness rule and timestamp. Production
// code takes a Clock& (defaulting to real_clock()) so tests can move time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};

const Clock& real_clock();

// A clock that only moves when told to; sleeping advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) const override;
  void advance(std::chrono::nanoseconds duration);

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::nanoseconds offset_{0};
  std::chrono::system_clock::time_point start_;
};

// Environment variables.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

const Environment& real_environment();

// Asks the allocator to keep the memory a long run frees for its next
// allocations, once per process: by default it hands freed memory at the top
// of the heap back to the kernel past 128 KiB and serves every block past a
// moving threshold by a mapping of its own, so a run that builds and drops
// large texts step after step (checkpoint snapshots, row batches) pays a
// system call and a page fault per page for each of them again. What a run
// holds at its peak stays in the process until it ends, as it would after
// any run that grew the heap that far.
void keep_freed_memory_for_reuse();

// The opposite choice for a long-lived process that steps many runs and
// answers reads on threads of its own (a service), once per process: a block
// of 1 MiB or more gets a mapping of its own, handed back when it is freed,
// and free memory past 8 MiB at an arena's top goes back at once, so the
// large texts and batches a step or a read builds and drops do not stay in
// the arena that served them until the next hand-back; and the threads share
// a few arenas rather than one each, so what a freed block leaves is reused
// by the next thread rather than held apart.
void return_freed_memory_promptly();

// Hands the memory the allocator holds free (in every thread's arena) back
// to the kernel, for a long-lived process at the end of a large piece of
// work (a service when one of its runs ends).
void release_free_memory();

// A fixed set of variables, for tests.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> variables);
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value);
  void unset(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace quarn_optimizer_platform::system
