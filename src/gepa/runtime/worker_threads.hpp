#pragma once

// The threads that send a run's rollouts: a batch's workers and the sends read
// ahead. A run starts a dozen of them for every batch; a thread started and
// ended that often costs more than its sends (its stack is mapped, advised
// away and unmapped, and every unmapping stops each core the process runs on
// to flush its address cache), so a thread that ends its task waits for the
// next one instead.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quarn_gepa::runtime {

// Runs `task` on a thread left waiting by an earlier task, or on a new one
// when none waits. Gives why, when no thread could be started: `task` is then
// not run. `task` must not throw.
std::optional<std::string> run_on_worker_thread(std::function<void()> task);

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
