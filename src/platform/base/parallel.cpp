#include "platform/base/parallel.hpp"

#include <condition_variable>
#include <mutex>

#include <unistd.h>

namespace quarn_optimizer_platform::parallel {

namespace {

// The release threads still running. Joined when the process exits, so that
// none is cut off while it frees; a finished one is joined by the next
// release started.
class BackgroundReleases {
 public:
  ~BackgroundReleases() { wait(); }

  bool start(std::function<void()> release) {
    std::lock_guard lock(mutex_);
    drop_inherited();
    join_finished();
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back({std::thread([this, release = std::move(release), done]() noexcept {
                            release();
                            std::lock_guard ended(mutex_);
                            done->store(true);
                            finished_.notify_all();
                          }),
                          done, ::getpid()});
    } catch (...) {
      return false;
    }
    return true;
  }

  void wait() {
    std::unique_lock lock(mutex_);
    drop_inherited();
    finished_.wait(lock, [this] {
      for (const auto& running : threads_) {
        if (!running.done->load()) return false;
      }
      return true;
    });
    join_finished();
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    pid_t started_in;
  };

  // Called with the lock held. A forked child has none of its parent's
  // threads, only their handles: nothing to wait for or join there, so they
  // are left as they are (a handle still joinable may not be destroyed). The
  // threads the child started itself are its own, waited for and joined.
  void drop_inherited() {
    const pid_t self = ::getpid();
    std::vector<Running>* inherited = nullptr;
    std::erase_if(threads_, [&](Running& running) {
      if (running.started_in == self) return false;
      if (inherited == nullptr) inherited = new std::vector<Running>();
      inherited->push_back(std::move(running));
      return true;
    });
  }

  // Called with the lock held: a finished thread only has its exit left.
  void join_finished() {
    std::erase_if(threads_, [](Running& running) {
      if (!running.done->load()) return false;
      running.thread.join();
      return true;
    });
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<Running> threads_;
};

BackgroundReleases& background_releases() {
  static BackgroundReleases releases;
  return releases;
}

}  // namespace

bool release_in_background(std::function<void()> release) {
  return background_releases().start(std::move(release));
}

void wait_for_background_releases() { background_releases().wait(); }

}  // namespace quarn_optimizer_platform::parallel
