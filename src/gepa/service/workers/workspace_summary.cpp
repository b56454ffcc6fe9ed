// The workspace summary with its scheduler, run status, lease and worker-slot
// projections. Everything here reads rows already read (and each leased or
// running run's newest event); nothing writes but the return of expired
// leases to the queue.

#include "gepa/service/workspace_summary.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gepa/service/handlers.hpp"
#include "gepa/service/run_record.hpp"
#include "gepa/service/runtime.hpp"
#include "platform/base/numbers.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/schema.hpp"

namespace quarn_gepa::service {

namespace platform = quarn_optimizer_platform;
namespace workspace = platform::workspace;

namespace {

using platform::numbers::kMaxI64;
using platform::numbers::kMinI64;
using platform::numbers::saturating_add_i64;
using platform::numbers::saturating_mul_i64;
using platform::numbers::saturating_sub_i64;

// An optional sign, then one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> parse_signed_piece(std::string_view piece) {
  bool negative = false;
  // One sign at most is taken off. A lone "-" then leaves nothing to read, and "--5" fails at its
  // second sign in the loop.
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  // Accumulated negatively so that the smallest value fits.
  std::int64_t value = 0;
  // For "42" the value goes 0, -4, -42, and the return at the end turns it into 42.
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    // The multiplication runs first and its overflow ends the parse before the subtraction, so a
    // wrapped value is not returned.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  // "9223372036854775808" without a minus sign accumulates to the smallest 64-bit value, which has
  // no positive counterpart; negating it would overflow.
  if (value == kMinI64) return std::nullopt;
  return -value;
}

// The first three pieces between `separator`s that parse as numbers.
std::optional<std::array<std::int64_t, 3>> three_numbers(std::string_view text, char separator) {
  // The zeros are placeholders and do not reach a caller: the array is returned once three numbers
  // have been stored.
  std::array<std::int64_t, 3> numbers{};
  std::size_t found = 0;
  std::size_t start = 0;
  // Stops at the third number, so whatever follows the separator after it is not looked at:
  // "12:30:45:99" gives 12, 30, 45.
  while (found < numbers.size()) {
    const std::size_t end = text.find(separator, start);
    const auto piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // A piece that does not parse is skipped without taking a place, so "x:1:2:3" gives 1, 2, 3,
    // while "12:30:45.5" finds two numbers and fails.
    if (const auto number = parse_signed_piece(piece)) numbers[found++] = *number;
    // The check comes after the parse because the last piece has no separator behind it and would
    // otherwise be lost.
    if (end == std::string_view::npos) break;
    // After a trailing separator, start equals the text's length; substr accepts that position and
    // yields an empty piece, which does not parse.
    start = end + 1;
  }
  if (found < numbers.size()) return std::nullopt;
  return numbers;
}

// An absent value becomes JSON null, so the key stays in the row instead of disappearing.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json optional_i64(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(); }

bool is_active(const WorkspaceRunRequestStatus& request) {
  return workspace::is_active_status(request.status);
}

// What the projections derive alike from the request list.
struct SchedulerView {
  // Already clamped by effective_worker_count, so it can differ from the number the caller
  // configured.
  std::size_t worker_count = 0;
  // These lists, the slot holders and the slot steps point into the caller's vectors, which must
  // outlive the view and not be resized while it is in use.
  std::vector<const WorkspaceRunRequestStatus*> active;
  std::vector<const WorkspaceRunRequestStatus*> queued;
  std::size_t active_workers = 0;
  // The three slot lists are indexed by slot number and grow together in the constructor's loop,
  // one entry per slot, with null for no holder or no step.
  std::vector<std::string> slot_ids;
  std::vector<const WorkspaceRunRequestStatus*> slot_holders;
  // The step a slot without a held request still runs.
  std::vector<const SlotStep*> slot_steps;

  // Leaving out the steps is safe for the stored pointers: the default list is empty, so no
  // pointer to it is kept.
  SchedulerView(std::string_view base_worker_id, std::size_t workers,
                const std::vector<WorkspaceRunRequestStatus>& requests,
                const std::vector<SlotStep>& steps = {})
      : worker_count(effective_worker_count(workers)) {
    for (const auto& request : requests) {
      if (is_active(request)) active.push_back(&request);
      if (request.status == "queued") queued.push_back(&request);
    }
    std::size_t stepping_unheld = 0;
    for (std::size_t slot = 0; slot < worker_count; ++slot) {
      slot_ids.push_back(slot_worker_id(base_worker_id, slot));
      const WorkspaceRunRequestStatus* holder = nullptr;
      // The first active request carrying the slot's worker id becomes its holder. Another one
      // with the same id stays in the active list but is shown on no slot.
      for (const auto* request : active) {
        if (request->worker_id && *request->worker_id == slot_ids.back()) {
          holder = request;
          break;
        }
      }
      slot_holders.push_back(holder);
      const SlotStep* stepping = nullptr;
      // Steps are looked up just for slots without a holder; a slot that holds a request and steps
      // it would otherwise be counted twice in the sum below.
      if (holder == nullptr) {
        for (const auto& step : steps) {
          if (step.worker_id == slot_ids.back()) {
            stepping = &step;
            ++stepping_unheld;
            break;
          }
        }
      }
      slot_steps.push_back(stepping);
    }
    // Active requests count even if their worker id matches no slot here, so the sum can exceed
    // the slots: with 3 slots, 2 active requests and 2 unheld steps it is 4, held at 3. The cap
    // also keeps the unsigned subtraction that gives the idle workers from wrapping.
    active_workers = std::min(active.size() + stepping_unheld, worker_count);
  }
};

// The slot row of a slot that holds no request but still runs a step of
// one: busy, with no lease to show.
Json stepping_slot_row(std::size_t slot, std::string_view slot_id, const SlotStep& step) {
  // No lease keys are included. The run status summary uses the row as it stands, while the
  // scheduler summary sets the keys it lacks to null.
  return Json{{"slot", slot},
              {"worker_id", std::string(slot_id)},
              {"state", "active"},
              {"run_id", step.run_id},
              {"request_id", step.request_id},
              {"heartbeat_state", "ending_step"},
              {"heartbeat_detail", "the slot is ending a step of a run it no longer holds"},
              {"stale", false}};
}

// Declared ahead because the constructor of QueuedRows calls both functions before their
// definitions.
std::string_view why_not_running(const std::optional<SchedulerBlockReason>& reason);
Json block_reason_fields(const std::optional<SchedulerBlockReason>& reason);

// One row per queued request, in list order, with the counts of runnable and
// blocked ones; the run status summary's rows also say why each one waits.
struct QueuedRows {
  Json rows = Json::array();
  std::uint64_t runnable = 0;
  std::uint64_t blocked = 0;

  QueuedRows(const SchedulerView& view, bool with_explanation) {
    for (const auto* request : view.queued) {
      // Each request is judged alone against the same active set, and a runnable one reserves
      // nothing. With one idle worker and three unblocked requests, runnable is 3, so the count
      // says how many could go next, not how many will start together.
      const auto reason =
          scheduler_block_reason(*request, view.active, view.active_workers, view.worker_count);
      (reason ? blocked : runnable) += 1;
      // The reason fields form the base of the row; the identifying fields are added to that same
      // object.
      Json row = block_reason_fields(reason);
      row["run_id"] = request->run_id;
      row["request_id"] = request->request_id;
      row["submitted_at"] = request->submitted_at;
      if (with_explanation) row["why_not_running"] = std::string(why_not_running(reason));
      rows.push_back(std::move(row));
    }
  }
};

// The three keys are present for a runnable request too, with null values, so readers can tell
// "not blocked" by a null reason.
Json block_reason_fields(const std::optional<SchedulerBlockReason>& reason) {
  Json fields = Json::object();
  fields["reason"] = reason ? Json(reason->reason) : Json();
  fields["blocked_by_run_id"] = reason ? optional_text(reason->blocked_by_run_id) : Json();
  fields["blocked_by_request_id"] = reason ? optional_text(reason->blocked_by_request_id) : Json();
  return fields;
}

// Matches the reason strings set in scheduler_block_reason; a renamed or new reason falls through
// to the idle-worker text, which is meant for "worker_capacity".
std::string_view why_not_running(const std::optional<SchedulerBlockReason>& reason) {
  if (!reason) return "runnable; waiting for worker tick";
  if (reason->reason == "manual_step") return "manual step required";
  if (reason->reason == "cache_namespace_conflict") {
    return "waiting for active run using same cache namespace";
  }
  return "waiting for an idle service worker";
}

}  // namespace

// ---- Time texts ----

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month,
                                            std::int64_t day) {
  // The day is checked against 31, not against the month's length, so a day past the month's end
  // runs on: 30 February 2023 gives the number of 2 March 2023.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // 128 bits, so that a year near the 64-bit limits cannot overflow on the
  // way; the day number itself is held at the 64-bit limits.
  const __int128 y = month <= 2 ? static_cast<__int128>(year) - 1 : year;
  // Division truncates toward zero, so negative years are shifted to round down: y = -1 gives era
  // -1 and yoe 399. Without the shift, yoe would be -1 and the sums below would be off.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  // The year is counted from March (March 0, January 10, February 11), which puts the leap day at
  // its end, where it moves no other month. That is why y is one lower for January and February.
  const __int128 mp = month > 2 ? month - 3 : month + 9;
  // The fraction gives the days before the month: 0 for March, 31 for April, 61 for May.
  const __int128 doy = (153 * mp + 2) / 5 + day - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Days are counted from 1970-01-01. For that date y is 1969, era 4, yoe 369, doy 306 and doe
  // 135080, so 584388 + 135080 - 719468 gives 0.
  const __int128 days = era * 146097 + doe - 719468;
  if (days > kMaxI64) return kMaxI64;
  if (days < kMinI64) return kMinI64;
  return static_cast<std::int64_t>(days);
}

std::optional<std::int64_t> sqlite_timestamp_seconds(std::string_view text) {
  // Date and time are split at the first space, so a text joined by "T" is refused.
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto date = three_numbers(text.substr(0, space), '-');
  const auto time = three_numbers(text.substr(space + 1), ':');
  // Both halves need three numbers; a date alone or a time without seconds gives no result.
  if (!date || !time) return std::nullopt;
  const auto days = days_from_civil((*date)[0], (*date)[1], (*date)[2]);
  if (!days) return std::nullopt;
  // "1970-01-02 01:00:05" gives 86400 + 3600 + 5 = 90005. No zone offset is applied, so the text
  // must be in UTC to be comparable with unix_seconds_now. Hours, minutes and seconds are not
  // range-checked: hour 25 runs into the next day. Extreme years stop at the 64-bit limits instead
  // of overflowing.
  std::int64_t seconds = saturating_mul_i64(*days, 86400);
  seconds = saturating_add_i64(seconds, saturating_mul_i64((*time)[0], 3600));
  seconds = saturating_add_i64(seconds, saturating_mul_i64((*time)[1], 60));
  return saturating_add_i64(seconds, (*time)[2]);
}

std::optional<std::int64_t> unix_seconds_now(const platform::system::Clock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  // A clock set before 1970 counts as no known time. Callers then report an active lease's
  // heartbeat as unknown and leave the oldest queued age null.
  if (since_epoch.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// ---- Projections ----

std::size_t effective_worker_count(std::size_t workers) {
  // A setting of 0 is raised to kMinWorkers if that is higher, and a large one is cut to
  // kMaxWorkers.
  return std::clamp(workers, kMinWorkers, kMaxWorkers);
}

// An empty result means runnable. The order of the checks decides which reason is shown when
// several apply: manual step, then cache namespace, then capacity. A request in conflict while the
// workers are busy is therefore reported as a conflict.
std::optional<SchedulerBlockReason> scheduler_block_reason(
    const WorkspaceRunRequestStatus& queued,
    const std::vector<const WorkspaceRunRequestStatus*>& active, std::size_t active_workers,
    std::size_t worker_count) {
  if (queued.manual_step) return SchedulerBlockReason{"manual_step", std::nullopt, std::nullopt};
  // An empty namespace takes part in no conflict; without this check, two requests that name none
  // would block each other.
  if (!queued.cache_namespace.empty()) {
    for (const auto* holder : active) {
      // The first active request in list order with the same namespace is named as the blocker,
      // even if others share it.
      if (holder->cache_namespace == queued.cache_namespace) {
        return SchedulerBlockReason{"cache_namespace_conflict", holder->run_id,
                                    holder->request_id};
      }
    }
  }
  if (active_workers < worker_count) return std::nullopt;
  return SchedulerBlockReason{"worker_capacity", std::nullopt, std::nullopt};
}

// The state is derived from the lease expiry and the given time alone; no event or progress time
// enters into it.
HeartbeatProjection heartbeat_projection(const WorkspaceRunRequestStatus& request,
                                         std::optional<std::int64_t> now) {
  if (!is_active(request)) {
    return {std::nullopt, "inactive", "request is not leased or running", false, std::nullopt};
  }
  // An active request without an expiry is flagged stale although its state is "unknown", so it
  // counts among the stale leases.
  if (!request.lease_expires_at) {
    return {std::nullopt, "unknown", "active request has no lease expiry", true,
            "missing_lease_expiry"};
  }
  const auto expiry = sqlite_timestamp_seconds(*request.lease_expires_at);
  // A missing current time ends up here as well, with the same reason as an unreadable expiry,
  // because the time left cannot be computed in either case.
  if (!expiry || !now) {
    return {std::nullopt, "unknown", "lease expiry timestamp could not be parsed", true,
            "invalid_lease_expiry"};
  }
  const std::int64_t left = saturating_sub_i64(*expiry, *now);
  // The lease is over at the very second it expires: expiry 100 at time 100 leaves 0 and is stale,
  // while at time 99 it leaves 1 and is heartbeating.
  if (left <= 0) return {left, "stale", "active lease expired", true, "lease_expired"};
  return {left, "heartbeating", "active lease has not expired", false, std::nullopt};
}

Result<std::optional<std::string>> latest_run_event_at(const WorkspaceRunRequestStatus& request) {
  using Timestamp = std::optional<std::string>;
  QUARN_TRY(auto run_store, run_workspace_store(request));
  // No store for the run and a store without events both give an empty result; a failed read is
  // passed on as an error instead.
  if (!run_store) return Timestamp();
  QUARN_TRY(auto latest,
            workspace::latest_event_stream_record(run_store->connection(), request.run_id));
  if (!latest) return Timestamp();
  return Timestamp(std::move(latest->timestamp));
}

Result<Json> project_active_lease(const WorkspaceRunRequestStatus& request,
                                  std::optional<std::int64_t> now) {
  // Taken from the request row, while the next step goes to the run's own workspace store, which
  // makes this projection costlier than the scheduler's and able to fail.
  const auto heartbeat = heartbeat_projection(request, now);
  QUARN_TRY(const auto last_event, latest_run_event_at(request));
  Json row = Json::object();
  row["run_id"] = request.run_id;
  row["request_id"] = request.request_id;
  row["worker_id"] = optional_text(request.worker_id);
  row["request_status"] = request.status;
  row["lease_id"] = optional_text(request.lease_id);
  row["leased_at"] = optional_text(request.leased_at);
  row["lease_expires_at"] = optional_text(request.lease_expires_at);
  row["seconds_until_lease_expiry"] = optional_i64(heartbeat.seconds_until_lease_expiry);
  // This is the time the request row was last updated, not that of a run event, which has its own
  // field below.
  row["last_worker_progress_at"] = request.updated_at;
  row["last_run_event_at"] = optional_text(last_event);
  row["heartbeat_state"] = heartbeat.heartbeat_state;
  row["heartbeat_detail"] = heartbeat.heartbeat_detail;
  row["stale"] = heartbeat.stale;
  row["stale_reason"] = optional_text(heartbeat.stale_reason);
  return row;
}

Result<Json> project_worker_slot(std::size_t slot, std::string_view slot_id,
                                 const WorkspaceRunRequestStatus* holder,
                                 std::optional<std::int64_t> now) {
  // An idle row carries these five keys alone, unlike the scheduler summary, whose idle entries
  // list the remaining keys as null.
  if (holder == nullptr) {
    return Json{{"slot", slot},
                {"worker_id", std::string(slot_id)},
                {"state", "idle"},
                {"heartbeat_state", "idle"},
                {"stale", false}};
  }
  QUARN_TRY(Json row, project_active_lease(*holder, now));
  // The summary passes a holder matched on this same id, so the value does not change; if the
  // object keeps insertion order, erasing first moves the key behind "slot".
  row.erase("worker_id");
  row["slot"] = slot;
  row["worker_id"] = std::string(slot_id);
  row["state"] = "active";
  row["last_progress_at"] = holder->updated_at;
  return row;
}

Json project_scheduler_summary(std::string_view base_worker_id, std::size_t workers,
                               const std::vector<WorkspaceRunRequestStatus>& requests,
                               std::optional<std::int64_t> now,
                               const std::vector<SlotStep>& steps) {
  // The view and the heartbeats need nothing beyond the arguments, so this summary, unlike the run
  // status one, opens no run store and returns no error.
  const SchedulerView view(base_worker_id, workers, requests, steps);
  QueuedRows queued(view, false);
  Json slots = Json::array();
  for (std::size_t slot = 0; slot < view.worker_count; ++slot) {
    const auto* holder = view.slot_holders[slot];
    Json entry = Json::object();
    entry["slot"] = slot;
    entry["worker_id"] = view.slot_ids[slot];
    // Provisional for a slot that is ending a step: it has no holder and is marked idle here, then
    // the stepping row below overwrites the state with "active".
    entry["state"] = holder ? "active" : "idle";
    if (const SlotStep* stepping = view.slot_steps[slot]) {
      // These are the keys stepping_slot_row does not set. With them, the three branches give an
      // entry the same set of keys; a key added to one branch belongs in the others too.
      for (const char* key : {"request_status", "lease_expires_at", "seconds_until_lease_expiry",
                              "last_heartbeat_at", "last_worker_progress_at", "last_progress_at",
                              "stale_reason"}) {
        entry[key] = nullptr;
      }
      const Json row = stepping_slot_row(slot, view.slot_ids[slot], *stepping);
      for (const auto& [key, value] : row.items()) entry[key] = value;
    } else if (holder == nullptr) {
      // The same keys as in the branch for a held slot, so an idle entry differs in its values and
      // not in its shape.
      for (const char* key : {"run_id", "request_id", "request_status", "lease_expires_at",
                              "seconds_until_lease_expiry", "last_heartbeat_at",
                              "last_worker_progress_at", "last_progress_at", "heartbeat_state",
                              "heartbeat_detail", "stale", "stale_reason"}) {
        entry[key] = nullptr;
      }
    } else {
      const auto heartbeat = heartbeat_projection(*holder, now);
      entry["run_id"] = holder->run_id;
      entry["request_id"] = holder->request_id;
      entry["request_status"] = holder->status;
      entry["lease_expires_at"] = optional_text(holder->lease_expires_at);
      entry["seconds_until_lease_expiry"] = optional_i64(heartbeat.seconds_until_lease_expiry);
      entry["last_heartbeat_at"] = optional_text(holder->lease_expires_at);
      entry["last_worker_progress_at"] = holder->updated_at;
      entry["last_progress_at"] = holder->updated_at;
      entry["heartbeat_state"] = heartbeat.heartbeat_state;
      entry["heartbeat_detail"] = heartbeat.heartbeat_detail;
      entry["stale"] = heartbeat.stale;
      entry["stale_reason"] = optional_text(heartbeat.stale_reason);
    }
    slots.push_back(std::move(entry));
  }
  return Json{{"worker_count", view.worker_count},
              {"active_workers", view.active_workers},
              {"idle_workers", view.worker_count - view.active_workers},
              {"queued_runnable", queued.runnable},
              {"queued_blocked", queued.blocked},
              {"queued", std::move(queued.rows)},
              {"workers", std::move(slots)}};
}

std::map<std::string, std::uint64_t> project_status_counts(
    const std::map<std::string, std::uint64_t>& raw_counts) {
  std::map<std::string, std::uint64_t> projected;
  for (const auto& [status, count] : raw_counts) {
    // Several raw statuses may project to one public status, so counts are added, not assigned:
    // raw counts of 2 and 3 that share a public status give 5. A new key starts at 0.
    projected[std::string(project_request_status(status))] += count;
  }
  return projected;
}

Result<Json> project_run_status_summary(std::string_view base_worker_id, std::size_t workers,
                                        const std::vector<WorkspaceRunRequestStatus>& requests,
                                        std::optional<std::int64_t> now) {
  std::map<std::string, std::uint64_t> raw_counts;
  // The counts come from the list itself, so this overload gives true totals only for a list
  // holding every request, ended ones included. It passes no steps in flight.
  for (const auto& request : requests) ++raw_counts[request.status];
  return project_run_status_summary(base_worker_id, workers, requests, raw_counts, now);
}

Result<Json> project_run_status_summary(std::string_view base_worker_id, std::size_t workers,
                                        const std::vector<WorkspaceRunRequestStatus>& live_requests,
                                        const std::map<std::string, std::uint64_t>& raw_counts,
                                        std::optional<std::int64_t> now,
                                        const std::vector<SlotStep>& steps) {
  // Rows and slot states come from the live requests, totals from raw_counts; the two arguments
  // should stem from one snapshot or the numbers will disagree.
  const SchedulerView view(base_worker_id, workers, live_requests, steps);
  QueuedRows queued(view, true);
  Json active_leases = Json::array();
  std::uint64_t stale_leases = 0;
  for (const auto* request : view.active) {
    // Reads the run's newest event, and a failure ends the whole summary. A request held by a slot
    // is projected a second time for its slot row below.
    QUARN_TRY(Json row, project_active_lease(*request, now));
    // Counts by the flag and not by the state, so leases with a missing or unreadable expiry are
    // included along with expired ones.
    if (row["stale"] == true) ++stale_leases;
    active_leases.push_back(std::move(row));
  }
  Json worker_slots = Json::array();
  for (std::size_t slot = 0; slot < view.worker_count; ++slot) {
    // Must come before project_worker_slot: such a slot has no holder and would be reported as
    // idle there.
    if (const SlotStep* stepping = view.slot_steps[slot]) {
      worker_slots.push_back(stepping_slot_row(slot, view.slot_ids[slot], *stepping));
      continue;
    }
    QUARN_TRY(Json row, project_worker_slot(slot, view.slot_ids[slot], view.slot_holders[slot], now));
    worker_slots.push_back(std::move(row));
  }
  std::uint64_t total = 0;
  std::uint64_t terminal = 0;
  for (const auto& [status, count] : raw_counts) {
    total += count;
    // Terminal is decided on the public status, since that is what is_terminal_public_status
    // takes, while the count is that of the raw one.
    if (is_terminal_public_status(project_request_status(status))) terminal += count;
  }
  const auto projected = project_status_counts(raw_counts);
  // A status without requests has no entry in the map; it is reported as 0 without adding a key.
  const auto count_of = [](const std::map<std::string, std::uint64_t>& counts,
                           const std::string& key) -> std::uint64_t {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
  };
  // Queued, leased, running and paused are read from the raw counts, where leased and running are
  // separate keys; the three outcomes are read from the projected counts, which gather the raw
  // statuses behind each.
  Json counts = {{"total", total},
                 {"queued", count_of(raw_counts, "queued")},
                 {"leased", count_of(raw_counts, "leased")},
                 {"running", count_of(raw_counts, "running")},
                 {"paused", count_of(raw_counts, "paused")},
                 {"terminal", terminal},
                 {"succeeded", count_of(projected, "succeeded")},
                 {"failed", count_of(projected, "failed")},
                 {"cancelled", count_of(projected, "cancelled")},
                 {"active_workers", view.active_workers},
                 {"idle_workers", view.worker_count - view.active_workers},
                 {"worker_count", view.worker_count},
                 {"queued_runnable", queued.runnable},
                 {"queued_blocked", queued.blocked},
                 {"stale_leases", stale_leases}};
  return Json{{"raw_status_counts", raw_counts},
              {"projected_status_counts", projected},
              {"counts", std::move(counts)},
              {"active_leases", std::move(active_leases)},
              {"queued_reasons", std::move(queued.rows)},
              {"worker_slots", std::move(worker_slots)}};
}

Result<Json> workspace_summary(const WorkspaceSummarySettings& settings) {
  QUARN_TRY(auto store, workspace::WorkspaceStore::open(settings.db_path));
  // One snapshot feeds both summaries and the liveness figures, so they describe the same moment
  // of the queue.
  QUARN_TRY(const auto queue, workspace::run_request_queue_snapshot(store));
  // Read once and shared, so a lease cannot appear live in one part of the report and expired in
  // another. The clock pointer is dereferenced unchecked and must be set.
  const auto now = unix_seconds_now(*settings.clock);
  const Json scheduler = project_scheduler_summary(settings.worker_id, settings.workers,
                                                   queue.live, now, settings.steps_in_flight);
  QUARN_TRY(Json run_status,
            project_run_status_summary(settings.worker_id, settings.workers, queue.live,
                                       queue.raw_counts, now, settings.steps_in_flight));
  std::uint64_t running = 0;
  std::optional<std::int64_t> oldest_queued_age;
  for (const auto& request : queue.live) {
    // Counted before the time is checked, so the running count holds even when the current time is
    // unknown.
    if (is_active(request)) ++running;
    if (request.status != "queued" || !now) continue;
    const auto submitted = sqlite_timestamp_seconds(request.submitted_at);
    // A request with an unreadable submission time is left out of the age but still appears in the
    // queue rows and totals.
    if (!submitted) continue;
    // A submission time ahead of the clock gives age 0 instead of a negative one.
    const std::int64_t age = std::max<std::int64_t>(0, saturating_sub_i64(*now, *submitted));
    // Ages of 30 and 90 leave 90. The value stays empty until a queued request yields an age, so
    // null means none could be measured and 0 means one was just submitted.
    oldest_queued_age = std::max(oldest_queued_age.value_or(0), age);
  }
  // Here "running_count" covers the requests is_active accepts, so it can differ from the
  // "running" count in the run status, which is that one raw status.
  return Json{{"schema_version", queue.schema_version},
              {"runs",
               {{"total", queue.total}, {"by_status", project_status_counts(queue.raw_counts)}}},
              {"liveness",
               {{"running_count", running},
                {"oldest_queued_age_seconds", optional_i64(oldest_queued_age)},
                {"last_progress_at", optional_text(queue.last_progress_at)}}},
              {"scheduler", scheduler},
              {"run_status", std::move(run_status)}};
}

}  // namespace quarn_gepa::service
