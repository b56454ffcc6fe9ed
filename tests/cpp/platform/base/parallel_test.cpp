// Copies spread over helper threads: every element in its place, and a copy
// that fails on a helper fails the call as a plain copy would, rather than
// leaving a hole in the result or ending the process. Values freed in the
// background: the caller goes on while they are freed, and every one is freed;
// those given to be freed after the parts freed on threads wait for them.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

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

// The helpers run on the threads of the process's starter when it has one;
// what it cannot start, the calling thread does.
std::atomic<int> g_started{0};
std::atomic<int> g_refused{0};

bool counting_starter(std::function<void()> task) {
  ++g_started;
  std::thread(std::move(task)).detach();
  return true;
}

bool refusing_starter(std::function<void()>) {
  ++g_refused;
  return false;
}

TEST(ParallelWork, HelpersRunOnTheThreadsOfTheProcesssStarter) {
  struct Case {
    const char* name;
    parallel::ThreadStarter starter;
    int started;
    int refused;
  };
  for (const Case c : {Case{"a starter that starts them", &counting_starter, 3, 0},
                       Case{"a starter that starts none", &refusing_starter, 0, 1}}) {
    SCOPED_TRACE(c.name);
    g_started = 0;
    g_refused = 0;
    const parallel::ThreadStarter before = parallel::set_thread_starter(c.starter);
    std::vector<int> done(500, 0);
    parallel::on_threads(done.size(), 4, [&](std::size_t index) noexcept { ++done[index]; });
    parallel::set_thread_starter(before);
    EXPECT_EQ(done, std::vector<int>(500, 1));
    EXPECT_EQ(g_started.load(), c.started);
    EXPECT_EQ(g_refused.load(), c.refused);
  }
}

TEST(ParallelCopy, AFailedElementCopyFailsTheCall) {
  std::vector<Fragile> source;
  for (int i = 0; i < 200; ++i) source.emplace_back("frame-" + std::to_string(i), i == 137);
  EXPECT_THROW(parallel::copy_on_threads(source, 4), std::runtime_error);
}

// A value whose destruction waits at a door the test opens, and says on
// which thread it ran.
struct HeldAtItsEnd {
  std::shared_future<void> door;
  std::atomic<int>* freed = nullptr;
  std::thread::id* freed_on = nullptr;
  HeldAtItsEnd(std::shared_future<void> opened, std::atomic<int>& count, std::thread::id& where)
      : door(std::move(opened)), freed(&count), freed_on(&where) {}
  HeldAtItsEnd(HeldAtItsEnd&& other) noexcept
      : door(std::move(other.door)), freed(std::exchange(other.freed, nullptr)),
        freed_on(other.freed_on) {}
  HeldAtItsEnd(const HeldAtItsEnd&) = delete;
  ~HeldAtItsEnd() {
    if (freed == nullptr) return;
    door.wait();
    *freed_on = std::this_thread::get_id();
    freed->fetch_add(1);
  }
};

TEST(BackgroundFree, TheCallerGoesOnWhileTheValueIsFreed) {
  std::promise<void> opening;
  const std::shared_future<void> door = opening.get_future().share();
  std::atomic<int> freed{0};
  std::thread::id freed_on;
  // Were the value freed on the calling thread, this call would never return.
  parallel::free_in_background(HeldAtItsEnd(door, freed, freed_on));
  EXPECT_EQ(freed.load(), 0);
  opening.set_value();
  parallel::wait_for_background_releases();
  EXPECT_EQ(freed.load(), 1);
  EXPECT_NE(freed_on, std::this_thread::get_id());
}

TEST(BackgroundFree, EveryValueIsFreed) {
  std::promise<void> opening;
  opening.set_value();
  const std::shared_future<void> door = opening.get_future().share();
  std::atomic<int> freed{0};
  std::vector<std::thread::id> where(50);
  for (auto& place : where) {
    parallel::free_in_background(HeldAtItsEnd(door, freed, place));
  }
  parallel::wait_for_background_releases();
  EXPECT_EQ(freed.load(), 50);
}

// A part freed after the parts freed on threads: whether those were all freed
// when it was.
struct FreedAfter {
  const std::atomic<int>* before = nullptr;
  std::atomic<int>* freed = nullptr;
  std::atomic<int>* before_seen = nullptr;
  FreedAfter(const std::atomic<int>& held, std::atomic<int>& count, std::atomic<int>& seen)
      : before(&held), freed(&count), before_seen(&seen) {}
  FreedAfter(FreedAfter&& other) noexcept
      : before(other.before), freed(std::exchange(other.freed, nullptr)),
        before_seen(other.before_seen) {}
  FreedAfter(const FreedAfter&) = delete;
  ~FreedAfter() {
    if (freed == nullptr) return;
    before_seen->store(before->load());
    freed->fetch_add(1);
  }
};

TEST(FreedOnThreads, ThePartsFreedAfterWaitForThePartsFreedOnThreads) {
  std::promise<void> opening;
  const std::shared_future<void> door = opening.get_future().share();
  std::promise<void> handing;
  std::atomic<int> held_freed{0};
  std::atomic<int> after_freed{0};
  std::atomic<int> held_seen{-1};
  std::thread::id held_on;
  std::thread owner([&] {
    parallel::FreedOnThreads freed;
    freed.free(HeldAtItsEnd(door, held_freed, held_on));
    freed.free_after(FreedAfter(held_freed, after_freed, held_seen));
    handing.set_value();
    // Leaving waits for the held part.
  });
  handing.get_future().wait();
  // A part freed in the background as soon as it was given would be freed
  // by now, while the other is held.
  parallel::wait_for_background_releases();
  EXPECT_EQ(after_freed.load(), 0);
  opening.set_value();
  owner.join();
  parallel::wait_for_background_releases();
  EXPECT_EQ(held_freed.load(), 1);
  EXPECT_EQ(after_freed.load(), 1);
  EXPECT_EQ(held_seen.load(), 1);
  EXPECT_NE(held_on, std::this_thread::get_id());
}

// Left to the background, the owner goes while a part given to `free` is
// still held, and the parts freed after it still wait for it.
TEST(FreedOnThreads, LeftToTheBackgroundTheOwnerGoesWhileAPartIsHeld) {
  std::promise<void> opening;
  const std::shared_future<void> door = opening.get_future().share();
  std::promise<void> leaving;
  std::future<void> left = leaving.get_future();
  std::atomic<int> held_freed{0};
  std::atomic<int> after_freed{0};
  std::atomic<int> held_seen{-1};
  std::thread::id held_on;
  std::thread owner([&] {
    {
      parallel::FreedOnThreads freed;
      freed.free(HeldAtItsEnd(door, held_freed, held_on));
      freed.free_after(FreedAfter(held_freed, after_freed, held_seen));
      freed.leave_to_background();
    }
    leaving.set_value();
  });
  EXPECT_EQ(left.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the owner's leaving, with a part it freed held";
  EXPECT_EQ(held_freed.load(), 0);
  EXPECT_EQ(after_freed.load(), 0);
  opening.set_value();
  owner.join();
  parallel::wait_for_background_releases();
  EXPECT_EQ(held_freed.load(), 1);
  EXPECT_EQ(after_freed.load(), 1);
  EXPECT_EQ(held_seen.load(), 1);
}

// A forked child (a kill test's writer) waits for the releases it started
// itself, and for none of its parent's, whose threads it does not have: the
// parent's release is still held while the child waits.
TEST(BackgroundFree, AForkedChildWaitsForItsOwnReleasesAlone) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a fork";
#endif
  int parents_door[2];
  int childs_door[2];
  int entered[2];
  ASSERT_EQ(::pipe(parents_door), 0);
  ASSERT_EQ(::pipe(childs_door), 0);
  ASSERT_EQ(::pipe(entered), 0);
  const auto read_one = [](int fd) {
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
  };
  ASSERT_TRUE(parallel::release_in_background([&] { read_one(parents_door[0]); }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> released{false};
    const bool started = parallel::release_in_background([&] {
      read_one(childs_door[0]);
      released.store(true);
    });
    const bool told = ::write(entered[1], "w", 1) == 1;
    parallel::wait_for_background_releases();
    ::_exit(started && told && released.load() ? 0 : 1);
  }
  // The child alone holds the write end now: a child that died before it
  // told reads here as the end of the pipe, not as a wait for ever.
  ::close(entered[1]);
  entered[1] = -1;
  // The child's own release goes on only once the child is about to wait.
  const bool child_entered = read_one(entered[0]);
  EXPECT_TRUE(child_entered) << "the child ended before its release started";
  if (child_entered) {
    EXPECT_EQ(::write(childs_door[1], "c", 1), 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Let go whatever happened above: the process's exit waits for the release.
  ASSERT_EQ(::write(parents_door[1], "p", 1), 1);
  parallel::wait_for_background_releases();
  for (int fd : {parents_door[0], parents_door[1], childs_door[0], childs_door[1], entered[0],
                 entered[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
