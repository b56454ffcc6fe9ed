#pragma once

// Work spread over a few helper threads while the calling one takes its
// share: for loops whose items are independent and many (a stage's frames).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace quarn_optimizer_platform::parallel {

// Runs `work(i)` for every i below `count`, on up to `threads` threads (the
// calling one among them). `work` must not throw. When fewer threads can be
// started than asked for (or none), the calling one does the rest.
template <class Work>
void on_threads(std::size_t count, std::size_t threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  const auto run = [&]() noexcept {
    for (std::size_t index = next.fetch_add(1); index < count; index = next.fetch_add(1)) {
      work(index);
    }
  };
  std::vector<std::thread> helpers;
  if (threads > 1) {
    try {
      helpers.reserve(threads - 1);
      for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(run);
    } catch (...) {
    }
  }
  run();
  for (auto& helper : helpers) helper.join();
}

// How many threads `items` are worth at one for every `per_thread` of them,
// at most `most` (and no more than the machine has): 1 below twice that.
inline std::size_t threads_for(std::size_t items, std::size_t per_thread, std::size_t most = 8) {
  const std::size_t machine = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = per_thread == 0 ? 1 : items / per_thread;
  if (wanted < 2) return 1;
  return std::min({wanted, most, machine});
}

// A copy of `source`, its elements copied on up to `threads` threads. Its
// elements' copies may throw (an allocation failing): the copy is then made
// again on the calling thread, which throws as a plain copy would.
template <class T>
std::vector<T> copy_on_threads(const std::vector<T>& source, std::size_t threads) {
  if (threads <= 1 || source.size() < 2) return source;
  std::vector<T> copy(source.size());
  std::atomic<bool> failed{false};
  on_threads(source.size(), threads, [&](std::size_t index) noexcept {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      copy[index] = source[index];
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load()) return source;
  return copy;
}

// Runs `release` on a thread of its own that nobody waits for but the
// process's exit: gives false, with `release` not run, when no thread could
// be started. `release` must not throw.
bool release_in_background(std::function<void()> release);

// Until every release started so far has ended (a test's view of them; a
// caller never needs to wait).
void wait_for_background_releases();

// Frees `value` after its owner has gone on: for a finished piece of work's
// large parts that hold memory alone (no file, socket, lock or thread), whose
// freeing would keep the caller of that work waiting for nothing it can see.
// Without a thread, `value` is freed here.
template <class T>
void free_in_background(T value) {
  std::shared_ptr<T> owned;
  try {
    owned = std::make_shared<T>(std::move(value));
  } catch (...) {
    return;  // `value` is freed here
  }
  // The thread holds the only reference: a release that cannot start frees
  // the value with itself, here.
  release_in_background([owned = std::move(owned)]() mutable noexcept { owned.reset(); });
}

}  // namespace quarn_optimizer_platform::parallel
