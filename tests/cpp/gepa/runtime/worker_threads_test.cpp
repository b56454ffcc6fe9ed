#include "gepa/runtime/worker_threads.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quarn_gepa::runtime {
namespace {

// Far past the moment any thread here ends its task, however loaded the
// machine: a count not reached by then is not coming.
constexpr std::chrono::seconds kCountBound{30};

bool counts_reach(const std::function<bool(const WorkerThreadCounts&)>& reached,
                  const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kCountBound;
  while (!reached(worker_thread_counts())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const WorkerThreadCounts counts = worker_thread_counts();
      ADD_FAILURE() << "waited " << kCountBound.count() << " s for " << what << ", at "
                    << counts.waiting << " waiting of " << counts.started << " started";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

void spin_until_waiting(std::size_t waiting) {
  counts_reach([&](const WorkerThreadCounts& counts) { return counts.waiting == waiting; },
               "the threads waiting");
}

// The threads are the process's: in a program that runs every test (not one
// test a process, as CTest does), those started by the tests before wait
// here too. A test starts once each of them is idle, and keeps them busy
// while it runs, so that its own tasks find only the threads they start.
class OthersKeptBusy {
 public:
  OthersKeptBusy() {
    counts_reach([](const WorkerThreadCounts& counts) { return counts.started == counts.waiting; },
                 "the threads of earlier tests to end their tasks");
    others_ = worker_thread_counts().waiting;
    for (std::size_t i = 0; i < others_; ++i) {
      // Each task holds the state it waits on: it may still be waking up
      // from its wait when this object is gone.
      EXPECT_FALSE(run_on_worker_thread([state = state_] {
        {
          std::lock_guard lock(state->mutex);
          ++state->busy;
        }
        state->changed.notify_all();
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->released; });
      }));
    }
    std::unique_lock lock(state_->mutex);
    EXPECT_TRUE(state_->changed.wait_for(lock, kCountBound, [&] { return state_->busy == others_; }))
        << "the threads of earlier tests never took their tasks";
  }
  ~OthersKeptBusy() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }
  std::size_t others() const { return others_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t busy = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::size_t others_ = 0;
};

TEST(WorkerThreadsTest, ThreadThatEndedItsTaskRunsTheNext) {
  OthersKeptBusy others;
  std::promise<std::thread::id> first;
  ASSERT_FALSE(run_on_worker_thread([&] { first.set_value(std::this_thread::get_id()); }));
  const std::thread::id first_thread = first.get_future().get();
  spin_until_waiting(1);

  std::promise<std::thread::id> second;
  ASSERT_FALSE(run_on_worker_thread([&] { second.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(second.get_future().get(), first_thread);
  spin_until_waiting(1);
  EXPECT_EQ(worker_thread_counts().started, others.others() + 1);
}

TEST(WorkerThreadsTest, TaskHandedOverWhileEveryThreadIsBusyGetsItsOwn) {
  OthersKeptBusy others;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> held;
  ASSERT_FALSE(run_on_worker_thread([&, released] {
    held.set_value(std::this_thread::get_id());
    released.wait();
  }));
  const std::thread::id held_thread = held.get_future().get();

  // Runs, and ends, while the first task is still held.
  std::promise<std::thread::id> second;
  ASSERT_FALSE(run_on_worker_thread([&] { second.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(second.get_future().get(), held_thread);

  release.set_value();
  spin_until_waiting(2);
  EXPECT_EQ(worker_thread_counts().started, others.others() + 2);
}

TEST(WorkerThreadsTest, ThreadsPastTheWaitingBoundEndWithTheirTask) {
  // The threads of earlier tests, idle, take the first tasks.
  counts_reach([](const WorkerThreadCounts& counts) { return counts.started == counts.waiting; },
               "the threads of earlier tests to end their tasks");
  const std::size_t tasks = kMaxWaitingWorkerThreads + 3;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::condition_variable all_in;
  std::size_t running = 0;
  for (std::size_t i = 0; i < tasks; ++i) {
    ASSERT_FALSE(run_on_worker_thread([&, released] {
      {
        std::lock_guard lock(mutex);
        ++running;
      }
      all_in.notify_all();
      released.wait();
    }));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(all_in.wait_for(lock, kCountBound, [&] { return running == tasks; }))
        << running << " of " << tasks << " tasks running";
  }
  EXPECT_EQ(worker_thread_counts().started, tasks);

  release.set_value();
  spin_until_waiting(kMaxWaitingWorkerThreads);
  counts_reach(
      [](const WorkerThreadCounts& counts) { return counts.started == kMaxWaitingWorkerThreads; },
      "the threads past the waiting bound to end");
  EXPECT_EQ(worker_thread_counts().waiting, kMaxWaitingWorkerThreads);
}

TEST(WorkerThreadsTest, GroupWaitReturnsOnceEveryTaskEndedWithWhatItHeld) {
  const auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  WorkerTaskGroup group;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(group.run([held, &ran]() noexcept { ran.fetch_add(1); }));
  }
  group.wait();
  EXPECT_EQ(ran.load(), 3);
  // No task's copy outlives the wait, as none would outlive a join.
  EXPECT_EQ(held.use_count(), 1);
}

// A process forked after its threads went idle (Python's multiprocessing
// forks, for one) has their counts but none of the threads: a task handed
// over there runs on a thread of the child's own.
TEST(WorkerThreadsTest, AForkedChildRunsItsTasksOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
  WorkerTaskGroup warm;
  ASSERT_FALSE(warm.run([]() noexcept {}));
  warm.wait();
  spin_until_waiting(worker_thread_counts().started);
  ASSERT_GT(worker_thread_counts().waiting, 0u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct Ran {
      std::mutex mutex;
      std::condition_variable changed;
      bool ran = false;
    };
    auto ran = std::make_shared<Ran>();
    if (run_on_worker_thread([ran]() noexcept {
          {
            std::lock_guard lock(ran->mutex);
            ran->ran = true;
          }
          ran->changed.notify_all();
        })) {
      ::_exit(2);
    }
    std::unique_lock lock(ran->mutex);
    // 3: the task was queued for a parent's thread the child does not have.
    ::_exit(ran->changed.wait_for(lock, kCountBound, [&] { return ran->ran; }) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the child's task never ran";
}

}  // namespace
}  // namespace quarn_gepa::runtime
