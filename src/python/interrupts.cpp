#include "python/interrupts.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace quarn_radizarari_py {
namespace {

// Set by the SIGTERM handler below; a lock-free atomic is safe to store from
// a signal handler.
std::atomic<bool> terminate_received{false};

extern "C" void note_sigterm(int) { terminate_received.store(true); }

// SIGTERM caught for one call, when the program left it at its default
// (which ends the process without any clean-up).
class CaughtSigterm {
 public:
  explicit CaughtSigterm(bool wanted) {
    if (!wanted || PyOS_getsig(SIGTERM) != SIG_DFL) return;
    terminate_received.store(false);
    struct sigaction action {};
    action.sa_handler = note_sigterm;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGTERM, &action, &previous_) == 0;
  }
  ~CaughtSigterm() {
    if (installed_) ::sigaction(SIGTERM, &previous_, nullptr);
  }
  CaughtSigterm(const CaughtSigterm&) = delete;
  CaughtSigterm& operator=(const CaughtSigterm&) = delete;

  bool received() const { return installed_ && terminate_received.load(); }

 private:
  bool installed_ = false;
  struct sigaction previous_ {};
};

// How often the calling thread looks for signals: quick enough for Ctrl-C,
// rare enough to cost nothing.
constexpr std::chrono::milliseconds kSignalPoll{100};

}  // namespace

bool run_interruptibly(const std::function<void(const StopFlag&)>& body, bool catch_sigterm) {
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;  // guarded by mutex
  };
  const auto done = std::make_shared<Done>();
  CaughtSigterm sigterm(catch_sigterm);
  std::thread worker;
  try {
    worker = std::thread([body, stop, done]() noexcept {
      body(stop);
      {
        std::lock_guard lock(done->mutex);
        done->done = true;
      }
      done->changed.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the body runs here, and signals wait for its end.
    Py_BEGIN_ALLOW_THREADS
    body(stop);
    Py_END_ALLOW_THREADS
    return true;
  }
  bool raised = false;
  while (true) {
    bool finished = false;
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock lock(done->mutex);
      finished = done->changed.wait_for(lock, kSignalPoll, [&] { return done->done; });
    }
    Py_END_ALLOW_THREADS
    if (finished) break;
    if (stop->load()) continue;
    if (sigterm.received()) {
      stop->store(true);
    } else if (PyErr_CheckSignals() != 0) {
      // A handler raised (KeyboardInterrupt, or the program's own): the body
      // stops first, then the exception goes up. Later signals wait.
      raised = true;
      stop->store(true);
    }
  }
  Py_BEGIN_ALLOW_THREADS
  worker.join();
  Py_END_ALLOW_THREADS
  return !raised;
}

}  // namespace quarn_radizarari_py
