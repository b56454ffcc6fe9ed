#include "gepa/runtime/worker_threads.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/parallel.hpp"

namespace quarn_gepa::runtime {

namespace {

struct WorkerThreads {
  std::mutex mutex;
  std::condition_variable wake;
  // Handed to the waiting threads, each taken by one.
  std::deque<std::function<void()>> tasks;
  std::size_t waiting = 0;
  // Every thread that has not ended, waiting or not.
  std::size_t live = 0;
  // The process whose threads these are.
  pid_t process = ::getpid();
};

// The threads of this process. Never destroyed: a thread still waiting when
// the process exits uses them until the end. A forked child has none of its
// parent's threads, only their counts (and a lock one of them may have held
// at the fork): it starts threads of its own, and leaves the parent's as they
// are.
WorkerThreads& worker_threads() {
  static std::atomic<WorkerThreads*> current{new WorkerThreads()};
  WorkerThreads* threads = current.load(std::memory_order_acquire);
  const pid_t self = ::getpid();
  while (threads->process != self) {
    auto* own = new WorkerThreads();
    if (current.compare_exchange_strong(threads, own, std::memory_order_acq_rel)) return *own;
    delete own;
  }
  return *threads;
}

void serve(WorkerThreads& threads, std::function<void()> task) noexcept {
  while (true) {
    task();
    // What the task holds goes before the thread waits: its owner may be
    // waiting for that.
    task = nullptr;
    std::unique_lock lock(threads.mutex);
    if (threads.waiting >= kMaxWaitingWorkerThreads) {
      --threads.live;
      return;
    }
    ++threads.waiting;
    threads.wake.wait(lock, [&] { return !threads.tasks.empty(); });
    --threads.waiting;
    task = std::move(threads.tasks.front());
    threads.tasks.pop_front();
  }
}

bool start_on_worker_thread(std::function<void()> task) {
  return !run_on_worker_thread(std::move(task)).has_value();
}

// The platform's work spread over helper threads (a registry save's frames
// and scores) runs on these threads too.
[[maybe_unused]] const bool g_platform_helpers_here = [] {
  quarn_optimizer_platform::parallel::set_thread_starter(&start_on_worker_thread);
  return true;
}();

}  // namespace

std::optional<std::string> run_on_worker_thread(std::function<void()> task) {
  WorkerThreads& threads = worker_threads();
  {
    std::unique_lock lock(threads.mutex);
    // A waiting thread not yet woken for a task handed over before is free.
    if (threads.waiting > threads.tasks.size()) {
      threads.tasks.push_back(std::move(task));
      lock.unlock();
      threads.wake.notify_one();
      return std::nullopt;
    }
    ++threads.live;
  }
  try {
    std::thread([&threads, task = std::move(task)]() mutable noexcept {
      serve(threads, std::move(task));
    }).detach();
  } catch (const std::system_error& failure) {
    std::lock_guard lock(threads.mutex);
    --threads.live;
    return std::string(failure.what());
  }
  return std::nullopt;
}

struct WorkerTaskGroup::State {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;

  void end() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    ended.notify_all();
  }
};

WorkerTaskGroup::WorkerTaskGroup() : state_(std::make_shared<State>()) {}

std::optional<std::string> WorkerTaskGroup::run(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  auto not_started =
      run_on_worker_thread([state = state_, task = std::move(task)]() mutable noexcept {
        task();
        task = nullptr;
        state->end();
      });
  if (not_started) state_->end();
  return not_started;
}

void WorkerTaskGroup::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->running == 0; });
}

WorkerThreadCounts worker_thread_counts() {
  WorkerThreads& threads = worker_threads();
  std::lock_guard lock(threads.mutex);
  return {threads.waiting, threads.live};
}

}  // namespace quarn_gepa::runtime
