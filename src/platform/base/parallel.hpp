#pragma once

// Work spread over a few helper threads while the calling one takes its
// share: for loops whose items are independent and many (a stage's frames).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quarn_optimizer_platform::parallel {

// Runs a task on a thread other than the caller's; false, the task not run,
// when none could be started. `task` must not throw.
using ThreadStarter = bool (*)(std::function<void()> task);

namespace detail {
inline std::atomic<ThreadStarter> thread_starter{nullptr};
}  // namespace detail

// The process's own way to run helper tasks: a thread started and ended for
// every task costs more than a short task (its stack is mapped and unmapped,
// which stops every core the process runs on), so a process that keeps
// threads waiting for tasks hands them over here. Gives the one it replaces.
inline ThreadStarter set_thread_starter(ThreadStarter starter) {
  return detail::thread_starter.exchange(starter, std::memory_order_acq_rel);
}

// Runs `task` on a helper thread: the process's starter's, else one of its
// own that ends with the task. False, the task not run, when none started.
inline bool start_thread(std::function<void()> task) {
  if (const ThreadStarter starter = detail::thread_starter.load(std::memory_order_acquire)) {
    return starter(std::move(task));
  }
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// The helper tasks a caller started and waits for, as it would join threads
// of its own: each one's last act is `ended`.
class HelperTasks {
 public:
  HelperTasks() = default;
  HelperTasks(const HelperTasks&) = delete;
  HelperTasks& operator=(const HelperTasks&) = delete;
  ~HelperTasks() { wait(); }

  // Starts `task` (then `ended`); false when it could not be started.
  template <class Task>
  bool start(Task task) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    if (start_thread([this, task = std::move(task)]() mutable {
          task();
          ended();
        })) {
      return true;
    }
    std::lock_guard lock(mutex_);
    --running_;
    return false;
  }

  // Until every task started has ended.
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void ended() {
    // Woken under the lock: the waiter cannot go (and this with it) before
    // it is let go.
    std::lock_guard lock(mutex_);
    if (--running_ == 0) done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;
};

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
  HelperTasks helpers;
  for (std::size_t i = 1; i < threads; ++i) {
    if (!helpers.start(run)) break;
  }
  run();
  helpers.wait();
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

// Frees what it is given on threads of its own, joined when it goes: a
// finished run's databases are closed (each folding what is left of its log
// into its file) while its owner closes its other files. The parts that hold
// memory alone are freed in the background only once those are closed:
// freed at the same time, their frees would contend with the closes' own
// (each database's page cache) for the allocator, and make the owner wait
// the longer. Without a thread, a part is freed on the calling one.
class FreedOnThreads {
 public:
  FreedOnThreads() = default;
  FreedOnThreads(const FreedOnThreads&) = delete;
  FreedOnThreads& operator=(const FreedOnThreads&) = delete;
  ~FreedOnThreads() { finish(threads_, after_); }

  // Leaves the joining of the threads started so far, and the frees after
  // them, to a background release that nobody waits for but the process's
  // exit, so that this goes at once. For closes whose last work (a log's
  // fold and sync) nothing after the owner needs done: what they close stays
  // readable meanwhile. Without a thread for it, this waits for them as it
  // would have.
  void leave_to_background() {
    std::shared_ptr<Pending> pending;
    try {
      pending = std::make_shared<Pending>();
    } catch (...) {
      return;
    }
    pending->threads = std::move(threads_);
    pending->after = std::move(after_);
    threads_.clear();
    after_.clear();
    if (release_in_background([pending]() noexcept { finish(pending->threads, pending->after); })) {
      return;
    }
    threads_ = std::move(pending->threads);
    after_ = std::move(pending->after);
  }

  // Frees `value` on a thread of its own, joined when this goes.
  template <class T>
  void free(T value) {
    try {
      threads_.reserve(threads_.size() + 1);
      auto owned = std::make_shared<T>(std::move(value));
      threads_.emplace_back([owned = std::move(owned)]() mutable noexcept { owned.reset(); });
    } catch (...) {
      // No thread (or no room for one): the part is freed here.
    }
  }

  // Frees `value` in the background once the parts given to `free` are.
  template <class T>
  void free_after(T value) {
    try {
      after_.push_back(std::make_shared<T>(std::move(value)));
    } catch (...) {
      // No room to keep it: the part is freed here.
    }
  }

 private:
  struct Pending {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<void>> after;
  };

  static void finish(std::vector<std::thread>& threads,
                     std::vector<std::shared_ptr<void>>& after) {
    for (auto& thread : threads) thread.join();
    for (auto& part : after) free_in_background(std::move(part));
  }

  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<void>> after_;
};

}  // namespace quarn_optimizer_platform::parallel
