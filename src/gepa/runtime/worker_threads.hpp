#pragma once

// The threads that send a run's rollouts: a batch's workers and the sends read
// ahead. A run starts a dozen of them for every batch; a thread started and
// ended that often costs more than its sends (its stack is mapped, advised
// away and unmapped, and every unmapping stops each core the process runs on
// to flush its address cache), so a thread that ends its task waits for the
// next one instead.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn_gepa::runtime {

// Runs `task` on a thread left waiting by an earlier task, or on a new one
// when none waits. Gives why, when no thread could be started: `task` is then
// not run. `task` must not throw.
std::optional<std::string> run_on_worker_thread(std::function<void()> task);

// Tasks run on worker threads that their caller waits for, as it would join
// threads of its own: a task counts as ended once what it held is gone. A
// caller that gives up on its tasks does not wait, and they end on their own.
class WorkerTaskGroup {
 public:
  WorkerTaskGroup();

  // Runs `task` on a worker thread; gives why, when no thread could be
  // started, and `task` is then not run. `task` must not throw.
  std::optional<std::string> run(std::function<void()> task);
  // Until every task run in the group has ended.
  void wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The threads waiting for a task, and those that run one.
struct WorkerThreadCounts {
  std::size_t waiting = 0;
  std::size_t started = 0;
};
WorkerThreadCounts worker_thread_counts();

// At most this many threads wait at once; a thread that ends its task when
// as many wait ends too.
inline constexpr std::size_t kMaxWaitingWorkerThreads = 64;

}  // namespace quarn_gepa::runtime
