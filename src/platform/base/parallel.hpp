#pragma once

// Work spread over a few helper threads while the calling one takes its
// share: for loops whose items are independent and many (a stage's frames).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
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

}  // namespace quarn_optimizer_platform::parallel
