// What the slots of a process remember of held runs that cannot be stepped
// for now: runs whose steps meet a task container, or a model endpoint
// behind the proposer, that cannot be reached (and which failures count as
// such an outage), so that the run waits at
// its checkpoint instead of failing at once; and runs whose proposer needs a
// variable this process lacks.

#include <algorithm>
#include <utility>

#include "gepa/service/workers.hpp"

namespace quarn_gepa::service {

namespace platform = quarn_optimizer_platform;

namespace {

// Statuses a peer answers while it is restarting, overloaded or behind a
// proxy that has lost it; the same request is expected to pass later.
bool is_passing_status(std::uint16_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

std::optional<UnreachablePeer> unreachable_peer(const OptimizerError& error) {
  // A step's own HTTP calls are the task container's: the proposer's calls
  // run inside its runtime jobs, whose failures reach the slot as the
  // proposer's own (see the overload below).
  if (const auto* http = error.get_if<platform::error::HttpKind>()) {
    if (!http->error.status_code || is_passing_status(*http->error.status_code)) {
      return UnreachablePeer::Container;
    }
    return std::nullopt;
  }
  if (const auto* status = error.get_if<platform::error::ContainerHttpStatusKind>()) {
    if (is_passing_status(status->status_code)) return UnreachablePeer::Container;
  }
  return std::nullopt;
}

std::optional<UnreachablePeer> unreachable_peer(const OptimizerError& error,
                                                const ProposerOutageHold& proposer) {
  if (proposer.held) return UnreachablePeer::ProposerEndpoint;
  return unreachable_peer(error);
}

std::optional<PeerOutages::Outage> PeerOutages::current(std::string_view request_id,
                                                        std::string_view lease_id) const {
  std::lock_guard lock(mutex_);
  const auto found = outages_.find(request_id);
  if (found == outages_.end() || found->second.lease_id != lease_id) return std::nullopt;
  return found->second;
}

std::optional<std::chrono::steady_clock::time_point> PeerOutages::deferred_until(
    std::string_view request_id, std::string_view lease_id,
    std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto found = outages_.find(request_id);
  if (found == outages_.end() || found->second.lease_id != lease_id) return std::nullopt;
  if (found->second.next_try <= now) return std::nullopt;
  return found->second.next_try;
}

PeerOutages::Outage PeerOutages::record_failure(std::string_view request_id,
                                                std::string_view lease_id,
                                                const platform::system::Clock& clock,
                                                const PeerOutageTimings& timings) {
  const auto now = clock.steady_now();
  const auto wall_now = clock.now();
  std::lock_guard lock(mutex_);
  auto found = outages_.find(request_id);
  if (found == outages_.end() || found->second.lease_id != lease_id) {
    Outage fresh;
    fresh.lease_id = std::string(lease_id);
    fresh.first_failed = now;
    fresh.first_failed_at = wall_now;
    if (found == outages_.end()) {
      found = outages_.emplace(std::string(request_id), std::move(fresh)).first;
    } else {
      found->second = std::move(fresh);
    }
  }
  Outage& outage = found->second;
  ++outage.tries;
  outage.last_tried_at = wall_now;
  const auto window_end = outage.first_failed + timings.window;
  if (now >= window_end) {
    outage.next_try = outage.first_failed;
    return outage;
  }
  // Doubled per try without overflowing: the shift stops once the wait has
  // reached the longest one.
  std::chrono::milliseconds wait = std::max(timings.first_wait, std::chrono::milliseconds(1));
  for (std::size_t doubled = 1; doubled < outage.tries && wait < timings.longest_wait; ++doubled) {
    wait *= 2;
  }
  wait = std::min(wait, timings.longest_wait);
  // The last try falls on the window's end, so the run is failed only after
  // the container was given the whole window.
  outage.next_try = std::min<std::chrono::steady_clock::time_point>(now + wait, window_end);
  return outage;
}

void PeerOutages::forget(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto found = outages_.find(request_id);
  if (found != outages_.end()) outages_.erase(found);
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

PeerOutages& process_peer_outages() {
  static PeerOutages outages;
  return outages;
}

}  // namespace quarn_gepa::service
