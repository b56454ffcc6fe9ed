// What the slots make of held runs that cannot be stepped for now: which
// failures mean that the task container, or the model endpoint behind the
// proposer, cannot be reached (so that the run waits at its checkpoint
// instead of failing at once), how the wait of such a run grows under the
// outage window counted from its stored wait, and the runs whose proposer
// needs a variable this process lacks.

#include <algorithm>
#include <utility>

#include "gepa/runtime.hpp"
#include "gepa/service/workers.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::service {

namespace platform = quarn_optimizer_platform;
namespace workspace = platform::workspace;

std::optional<UnreachablePeer> unreachable_peer(const OptimizerError& error) {
  // A step's own HTTP calls are the task container's: the proposer's calls
  // run inside its runtime jobs, whose failures reach the slot as the
  // proposer's own (see the overload below).
  if (runtime::is_unreachable_container_error(error)) return UnreachablePeer::Container;
  return std::nullopt;
}

std::optional<UnreachablePeer> unreachable_peer(const OptimizerError& error,
                                                const ProposerOutageHold& proposer) {
  if (proposer.held) return UnreachablePeer::ProposerEndpoint;
  return unreachable_peer(error);
}

bool is_peer_wait(const workspace::RunRequestWait& wait) {
  return wait.reason == kContainerWaitReason || wait.reason == kProposerEndpointWaitReason;
}

namespace {

std::chrono::system_clock::time_point wait_since(const workspace::RunRequestWait& wait,
                                                 std::chrono::system_clock::time_point now) {
  // A since that does not read (a hand-edited row) starts the window now
  // rather than failing the run or waiting for ever.
  const auto parsed = platform::text::parse_rfc3339(wait.since);
  if (!parsed) return now;
  return parsed->time;
}

}  // namespace

PeerWaitStep next_peer_wait(const std::optional<workspace::RunRequestWait>& stored,
                            std::string_view reason, std::string_view detail,
                            std::chrono::system_clock::time_point now,
                            const PeerOutageTimings& timings) {
  PeerWaitStep step;
  step.wait = workspace::continued_run_request_wait(stored, reason, detail,
                                                    platform::text::format_rfc3339(now));
  const auto window_end = wait_since(step.wait, now) + timings.window;
  if (now >= window_end) {
    step.wait.next_try_at.reset();
    step.window_over = true;
    return step;
  }
  // Doubled per try without overflowing: the doubling stops once the wait
  // has reached the longest one.
  std::chrono::milliseconds wait = std::max(timings.first_wait, std::chrono::milliseconds(1));
  for (std::uint64_t doubled = 1; doubled < step.wait.tries && wait < timings.longest_wait;
       ++doubled) {
    wait *= 2;
  }
  wait = std::min(wait, timings.longest_wait);
  // The last try falls on the window's end, so the run is failed only after
  // the peer was given the whole window.
  const auto next = std::min<std::chrono::system_clock::time_point>(now + wait, window_end);
  step.wait.next_try_at = platform::text::format_rfc3339(next);
  return step;
}

bool peer_window_over(const std::optional<workspace::RunRequestWait>& stored,
                      std::chrono::system_clock::time_point now,
                      const PeerOutageTimings& timings) {
  if (!stored || !is_peer_wait(*stored)) return false;
  return now >= wait_since(*stored, now) + timings.window;
}

bool RunsWaitingForVariables::hold_back(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  return request_ids_.emplace(request_id).second;
}

std::vector<std::string> RunsWaitingForVariables::held_back() const {
  std::lock_guard lock(mutex_);
  return {request_ids_.begin(), request_ids_.end()};
}

RunsWaitingForVariables& process_runs_waiting_for_variables() {
  static RunsWaitingForVariables waiting;
  return waiting;
}

}  // namespace quarn_gepa::service
