#pragma once

// GET /workspace: the queue's counters, the worker slots, the leases with
// their heartbeat state and why each queued request is not running, built
// afresh for every request from the queue's live rows and its counts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/workspace/run_requests.hpp"

namespace quarn_gepa::service {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus;

// ---- Time texts ----

// Day number of a civil date (0 is 1970-01-01); none for a month outside
// 1..12 or a day outside 1..31.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month,
                                            std::int64_t day);
// Seconds since the epoch of an SQLite datetime text ("YYYY-MM-DD HH:MM:SS",
// read leniently); none when it does not parse.
std::optional<std::int64_t> sqlite_timestamp_seconds(std::string_view text);
// The clock in whole seconds; none before 1970.
std::optional<std::int64_t> unix_seconds_now(const quarn_optimizer_platform::system::Clock& clock);

// ---- What the projections read of the service ----

// A step a worker slot runs right now. A control may have taken its request
// (a cancel while the step ends): the slot is busy all the same, and its
// next claim waits for it.
struct SlotStep {
  std::string worker_id;
  std::string request_id;
  std::string run_id;
};

struct WorkspaceSummarySettings {
  std::filesystem::path db_path;
  std::string worker_id;
  std::size_t workers = 10;
  const quarn_optimizer_platform::system::Clock* clock =
      &quarn_optimizer_platform::system::real_clock();
  std::vector<SlotStep> steps_in_flight;
};

// `workers` held between 2 and 10.
std::size_t effective_worker_count(std::size_t workers);

struct SchedulerBlockReason {
  std::string reason;
  std::optional<std::string> blocked_by_run_id;
  std::optional<std::string> blocked_by_request_id;
};

struct HeartbeatProjection {
  std::optional<std::int64_t> seconds_until_lease_expiry;
  std::string heartbeat_state;
  std::string heartbeat_detail;
  bool stale = false;
  std::optional<std::string> stale_reason;
};

// None: runnable. `active` are the leased or running requests in list order,
// `active_workers` A = min(|active|, W).
std::optional<SchedulerBlockReason> scheduler_block_reason(
    const WorkspaceRunRequestStatus& queued,
    const std::vector<const WorkspaceRunRequestStatus*>& active, std::size_t active_workers,
    std::size_t worker_count);
// `now`: the clock in whole seconds, none when it reads before 1970.
HeartbeatProjection heartbeat_projection(const WorkspaceRunRequestStatus& request,
                                         std::optional<std::int64_t> now);
// The timestamp of the run's newest stored event; none without a run
// workspace or events.
Result<std::optional<std::string>> latest_run_event_at(const WorkspaceRunRequestStatus& request);
Result<Json> project_active_lease(const WorkspaceRunRequestStatus& request,
                                  std::optional<std::int64_t> now);
Result<Json> project_worker_slot(std::size_t slot, std::string_view slot_id,
                                 const WorkspaceRunRequestStatus* holder,
                                 std::optional<std::int64_t> now);
// `steps`: the steps the slots run now; a slot that holds no request but
// still runs a step of one is shown active with that step's run.
Json project_scheduler_summary(std::string_view base_worker_id, std::size_t workers,
                               const std::vector<WorkspaceRunRequestStatus>& requests,
                               std::optional<std::int64_t> now,
                               const std::vector<SlotStep>& steps = {});

// Counts per public status of counts per raw status.
std::map<std::string, std::uint64_t> project_status_counts(
    const std::map<std::string, std::uint64_t>& raw_counts);
Result<Json> project_run_status_summary(std::string_view base_worker_id, std::size_t workers,
                                        const std::vector<WorkspaceRunRequestStatus>& requests,
                                        std::optional<std::int64_t> now);
// The same from the queued, leased and running requests alone and the count
// of every request per raw status (finished ones count, and need no row).
Result<Json> project_run_status_summary(std::string_view base_worker_id, std::size_t workers,
                                        const std::vector<WorkspaceRunRequestStatus>& live_requests,
                                        const std::map<std::string, std::uint64_t>& raw_counts,
                                        std::optional<std::int64_t> now,
                                        const std::vector<SlotStep>& steps = {});

// The GET /workspace document.
Result<Json> workspace_summary(const WorkspaceSummarySettings& settings);

}  // namespace quarn_gepa::service
