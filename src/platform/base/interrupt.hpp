#pragma once

// An end asked of work in flight by another thread: a cancel, a pause or a
// stop of the service reaching a step that waits on a peer (an agent's turn
// that may run for minutes). The work that can be cut registers how it is
// cut (the agent's process group killed) while it runs; the one who asks
// need not know what is in flight.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_optimizer_platform::interrupt {

class StepInterrupt {
 public:
  // Keeps the first reason and runs the registered ender once, on the
  // calling thread; true for that first call. Later calls change nothing.
  bool interrupt(std::string_view reason);
  // What an ask did: whether it was the first, and whether it ended work
  // in flight then (an ender was registered). A step asked between its
  // waits has nothing to cut.
  struct Asked {
    bool first = false;
    bool cut = false;
  };
  Asked ask(std::string_view reason);
  bool interrupted() const;
  std::optional<std::string> reason() const;

  // What ends the work in flight; run at once when the interrupt was asked
  // already. One at a time: a second registration replaces the first.
  void set_ender(std::function<void()> ender);
  // The work is over; an interrupt asked from now on runs nothing. Waits
  // for an ender already running, so nothing it touches is freed under it.
  void clear_ender();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;  // guarded by mutex_
  std::function<void()> ender_;        // guarded by mutex_
};

}  // namespace quarn_optimizer_platform::interrupt
