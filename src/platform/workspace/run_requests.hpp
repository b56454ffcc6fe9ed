#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/text.hpp"
#include "platform/operations.hpp"
#include "platform/workspace/run_request_status.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_optimizer_platform::config {
struct QuarnOptimizerConfig;
}

// The service's run-request queue: rows, submission, claims, resource leases,
// the operation log, state changes and recovery.
//
// Every operation that changes several rows (the request, its read-back, its
// operation-log entry and resource leases) runs in one BEGIN IMMEDIATE
// transaction, so a failure halfway leaves nothing behind: no request leased
// to a caller that got an error, no queued request behind an error answer.
// They must therefore not be called inside a transaction of the caller's.
namespace quarn_optimizer_platform::workspace {

// What a run request waits for while it cannot go on (a variable or an agent
// its service lacks, a peer that is away, the disk, its run's lock). It is
// kept with the request, so that a re-claim, a restart or another slot goes
// on counting from the same `since` instead of starting the wait anew.
struct RunRequestWait {
  // "environment_variable", "agent", "container", "proposer_endpoint",
  // "disk" or "run_lock".
  std::string reason;
  // What it waits on, for its owner: the variable's name (never its value),
  // the agent command, the peer's address (no key), the runs root and its
  // limit, the lock's holder.
  std::string detail;
  // RFC 3339 UTC: when the wait began, and when the run is tried next (none
  // when it waits for a change it cannot try, such as a variable).
  std::string since;
  std::optional<std::string> next_try_at;
  // How often the run met the same wait in a row.
  std::uint64_t tries = 0;

  friend bool operator==(const RunRequestWait&, const RunRequestWait&) = default;
};

// The wait as a member of the Run record: "reason", "detail", "since" and
// "next_try_at" (the tries are the service's own bookkeeping).
Json run_request_wait_json(const RunRequestWait& wait);
// The stored form back; none for null or anything that is not a wait.
std::optional<RunRequestWait> read_run_request_wait(const Json& stored);
// The wait `reason` and `detail` continue when the request already waits
// for them (same `since`, one try more); else a new one from `now`.
RunRequestWait continued_run_request_wait(const std::optional<RunRequestWait>& stored,
                                          std::string_view reason, std::string_view detail,
                                          std::string_view now);

// One row of run_requests as read back.
struct WorkspaceRunRequestStatus {
  std::string request_id;
  std::string run_id;
  std::string status;
  std::string config_path;
  std::string container_url;
  std::string cache_mode;
  std::string cache_namespace;
  std::string output_dir;
  std::string run_dir;
  std::int64_t priority = 0;
  bool manual_step = false;
  std::string submitted_at;
  std::optional<std::string> leased_at;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> pause_expires_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::string updated_at;
  std::optional<std::string> lease_id;
  std::optional<std::string> worker_id;
  std::optional<std::string> run_workspace_db_path;
  std::optional<std::string> result_manifest_path;
  std::optional<std::string> best_candidate_id;
  std::optional<double> cost_usd;
  Json usage;
  Json result;
  Json error;
  std::optional<std::string> campaign_id;
  std::optional<std::string> supersedes_request_id;
  std::optional<std::string> runtime_version;
  std::optional<std::string> runtime_digest;
  // None while the run waits for nothing.
  std::optional<RunRequestWait> waiting_for;
  // A queued request is not claimed before this time (RFC 3339 UTC): a run
  // waiting out a peer's outage frees its slot until its next try.
  std::optional<std::string> not_before;

  friend bool operator==(const WorkspaceRunRequestStatus&,
                         const WorkspaceRunRequestStatus&) = default;
};

// The 33 columns of WorkspaceRunRequestStatus in field order.
extern const std::string_view kRunRequestColumns;

// Reads a row of kRunRequestColumns; a JSON column never fails the read.
Result<WorkspaceRunRequestStatus> run_request_from_row(const sqlite::Statement& row);

// Absent text, or text that does not parse, gives null.
Json parse_json_or_null(const std::optional<std::string>& text);

// RFC 3339 UTC, fraction only when not whole.
using text::now_rfc3339;

// The runtime version and digest that a first claim pins on a request.
std::pair<std::string, std::string> optimizer_runtime_pin();

// ---- Reads ----

// "run request does not exist: {}" when there is no row.
Result<WorkspaceRunRequestStatus> run_request(WorkspaceStore& store, std::string_view request_id);
// Oldest submission first.
Result<std::vector<WorkspaceRunRequestStatus>> run_requests(WorkspaceStore& store);
// Which requests a page of the run list takes: the status test is on the
// stored status, kept when it is one of `statuses`, or with
// `other_statuses` when it is none of them; `since` and `until` bound the
// stored submission text (bytewise, both ends included).
struct RunRequestListing {
  bool filter_status = false;
  std::vector<std::string> statuses;
  bool other_statuses = false;
  std::optional<std::string> since;
  std::optional<std::string> until;
};
// At most `count` of the requests the listing keeps, from position `offset`
// of their order by submission text, then run id, then request id.
Result<std::vector<WorkspaceRunRequestStatus>> run_request_page(WorkspaceStore& store,
                                                                const RunRequestListing& listing,
                                                                std::uint64_t offset,
                                                                std::uint64_t count);
// The configuration stored with the request at admission, decoded; text that
// is not a configuration is a Json-kind error. (Callers include
// "platform/config.hpp" for the record.)
Result<config::QuarnOptimizerConfig> run_request_config(WorkspaceStore& store,
                                                        std::string_view request_id);
// The same column as stored, parsed as JSON only.
Result<Json> run_request_config_json(WorkspaceStore& store, std::string_view request_id);
Result<std::optional<std::string>> run_request_status(WorkspaceStore& store,
                                                      std::string_view request_id);
// What a run's step polls of its request: the status, and whether a stop was
// asked of the run while it has not ended (a stop record stored as the
// result of an unfinished request). None when the request does not exist.
struct RunRequestControls {
  std::string status;
  bool stop_requested = false;
};
Result<std::optional<RunRequestControls>> run_request_controls(WorkspaceStore& store,
                                                               std::string_view request_id);
// Whether a stored result is a stop record ("stopped_by" of kind
// "external_signal").
bool is_stop_record(const Json& result);
// Both recover expired requests first.
Result<std::optional<WorkspaceRunRequestStatus>> run_request_by_run_id(WorkspaceStore& store,
                                                                       std::string_view run_id);
struct RunRequestWithBodyDigest {
  WorkspaceRunRequestStatus request;
  std::optional<std::string> request_body_sha256;
};
Result<std::optional<RunRequestWithBodyDigest>> run_request_by_idempotency_key(
    WorkspaceStore& store, std::string_view idempotency_key);
// Requests that are "queued", "leased" or "running".
Result<std::int64_t> active_run_request_count(WorkspaceStore& store);

// ---- Queue reads of the service's workers ----

// The requests a worker holds ("leased" or "running"), by request id.
Result<std::vector<WorkspaceRunRequestStatus>> held_run_requests(WorkspaceStore& store);
// The ones `worker_id` holds, by submission time, then request id.
Result<std::vector<WorkspaceRunRequestStatus>> held_run_requests_of_worker(
    WorkspaceStore& store, std::string_view worker_id);
// The first of those; none when the worker holds nothing.
Result<std::optional<WorkspaceRunRequestStatus>> first_held_run_request_of_worker(
    WorkspaceStore& store, std::string_view worker_id);
// Whether the request is still held under `lease_id`.
Result<bool> run_request_held_under_lease(WorkspaceStore& store, std::string_view request_id,
                                          std::string_view lease_id);
// The held requests, and the "queued" or "paused" ones a worker held before
// (a claim stamps `leased_at`, and nothing clears it), by submission time,
// then request id.
Result<std::vector<WorkspaceRunRequestStatus>> run_requests_held_now_or_before(
    WorkspaceStore& store);
// What the service's summary reads of the queue. The projections need every
// request that is queued, leased or running (each is a row of the document),
// and of the others only their number per status and the latest progress;
// those come from the status index and one aggregate, so a GET costs the same
// however many finished runs the workspace holds, and writes nothing but the
// return of expired leases (which only writes when there is one).
struct RunRequestQueueSnapshot {
  std::string schema_version = "unknown";
  // "queued", "leased" and "running", by submission time, then request id.
  std::vector<WorkspaceRunRequestStatus> live;
  std::map<std::string, std::uint64_t> raw_counts;
  std::uint64_t total = 0;
  std::optional<std::string> last_progress_at;
};
// Returns expired leases first, then reads in one transaction, so the rows
// and the counts are of the same moment.
Result<RunRequestQueueSnapshot> run_request_queue_snapshot(WorkspaceStore& store);
// The "cancelled" requests whose run workspace is not settled yet, by
// submission time, then request id, leaving out those `skip` names.
Result<std::vector<WorkspaceRunRequestStatus>> unsettled_cancelled_run_requests(
    WorkspaceStore& store, const std::function<bool(std::string_view request_id)>& skip);

// ---- Submission ----

struct RunRequestSubmission {
  WorkspaceRunRequestStatus request;
  // False when the idempotency key named an earlier request with the same body.
  bool created = true;
};

// Queues a run from the configuration's JSON form (the sections "run",
// "container" and "cache" supply the row's columns). With an idempotency key,
// the key lookup and the insert share one transaction: a key already used
// with the same body digest answers that request, one used with another (or
// no) digest is "idempotency_conflict: key {} was already used with a
// different body".
Result<RunRequestSubmission> submit_run_config_with_identity(
    WorkspaceStore& store, const Json& config, std::string_view config_path,
    std::int64_t priority, bool manual_step, const std::optional<Json>& request_identity,
    const std::optional<std::string>& idempotency_key,
    const std::optional<std::string>& request_body_sha256);

// ---- Claims ----

Result<std::optional<WorkspaceRunRequestStatus>> claim_next_run_request_matching(
    WorkspaceStore& store, std::string_view lease_id, const std::optional<std::string>& worker_id,
    std::uint64_t lease_seconds, bool allow_manual_step);
// May take manual-step requests.
Result<std::optional<WorkspaceRunRequestStatus>> claim_next_run_request(
    WorkspaceStore& store, std::string_view lease_id, const std::optional<std::string>& worker_id,
    std::uint64_t lease_seconds);
// Never takes manual-step requests.
Result<std::optional<WorkspaceRunRequestStatus>> claim_next_auto_run_request(
    WorkspaceStore& store, std::string_view lease_id, const std::optional<std::string>& worker_id,
    std::uint64_t lease_seconds);
// The same, passing over the queued requests `passed_over` names (they stay
// queued for another claimer) and, given `now` (RFC 3339), those whose next
// try is later. `passed_over` is asked inside the claim's transaction: a
// request another claimer names and then puts back in the queue is passed
// over here however the two claims interleave.
Result<std::optional<WorkspaceRunRequestStatus>> claim_next_auto_run_request_passing_over(
    WorkspaceStore& store, std::string_view lease_id, const std::optional<std::string>& worker_id,
    std::uint64_t lease_seconds, const std::function<std::vector<std::string>()>& passed_over,
    const std::optional<std::string>& now = std::nullopt);
// The same rules for one named request (manual-step ones included): none when
// it is not queued or its cache namespace is held.
Result<std::optional<WorkspaceRunRequestStatus>> claim_run_request(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    const std::optional<std::string>& worker_id, std::uint64_t lease_seconds);

// ---- Resource leases and the operation log ----

// Upserts an "active" lease of the request's container address and cache
// namespace (each when not blank) under the request's lease id.
Status record_resource_leases_for_request(WorkspaceStore& store,
                                          const WorkspaceRunRequestStatus& request);
// Moves the request's "active" leases to `status`.
Status update_resource_leases_for_request(WorkspaceStore& store, std::string_view request_id,
                                          std::string_view status);

Status record_run_request_operation(WorkspaceStore& store, std::string_view operation_type,
                                    const WorkspaceRunRequestStatus& request,
                                    std::optional<std::string> idempotency_key,
                                    operations::Metadata metadata);

// ---- State changes by the lease holder: none (false) when the request is
// no longer held under `lease_id` ----

Result<std::optional<WorkspaceRunRequestStatus>> heartbeat_run_request(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    std::uint64_t lease_seconds);
Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_started_for_lease(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    std::uint64_t lease_seconds);
Result<bool> record_run_request_result_for_lease(WorkspaceStore& store,
                                                 std::string_view request_id,
                                                 std::string_view lease_id, const Json& result);
Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_completed_for_lease(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id);
// Stores the run's result and completes the request in one statement, so a
// stored result is never left on a request that is still held.
Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_completed_with_result_for_lease(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    const Json& result);
// The holder lets its request go as paused for `pause_seconds` (its run's
// cursor is paused, so stepping it again would only answer "paused").
Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_paused_for_lease(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    std::string_view reason, std::uint64_t pause_seconds);
Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_cancelled_for_lease(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    std::string_view reason);
Result<std::optional<WorkspaceRunRequestStatus>> mark_run_request_failed_for_lease(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    const Json& error);

// ---- Administrative changes: "run request does not exist: {}" when no row
// matches. The ends (cancelled, completed, failed) move only a request that
// has not ended: one that ended first keeps its end ----

Result<WorkspaceRunRequestStatus> mark_run_request_paused(WorkspaceStore& store,
                                                          std::string_view request_id,
                                                          std::string_view reason,
                                                          std::uint64_t pause_seconds);
Result<WorkspaceRunRequestStatus> mark_run_request_resumed(WorkspaceStore& store,
                                                           std::string_view request_id);
Result<WorkspaceRunRequestStatus> mark_run_request_cancelled(WorkspaceStore& store,
                                                             std::string_view request_id,
                                                             std::string_view reason);
Result<WorkspaceRunRequestStatus> mark_run_request_completed(WorkspaceStore& store,
                                                             std::string_view request_id);
// The completion with the run's result stored in the same statement (a stop).
Result<WorkspaceRunRequestStatus> mark_run_request_completed_with_result(
    WorkspaceStore& store, std::string_view request_id, const Json& result);
Result<WorkspaceRunRequestStatus> mark_run_request_failed(WorkspaceStore& store,
                                                          std::string_view request_id,
                                                          const Json& error);
// A stop asked of an unfinished ("queued", "leased" or "running") request:
// the stop record becomes its result while its status stays, so the run's
// next steps see it and take the run to its end with what it found.
Result<WorkspaceRunRequestStatus> mark_run_request_stop_requested(WorkspaceStore& store,
                                                                  std::string_view request_id,
                                                                  const Json& stop_record);
// No error when the request does not exist.
Status record_run_request_result(WorkspaceStore& store, std::string_view request_id,
                                 const Json& result);
// Notes that the cancelled request's run holds its terminal cursor in its own
// workspace, so the terminalizer need not look at it again. Leaves the row's
// status and updated_at as they are; no error when the request is gone or no
// longer cancelled.
Status mark_cancelled_run_request_settled(WorkspaceStore& store, std::string_view request_id);
// Deletes the run's resource leases, operations and requests; true when a
// request row was deleted.
Result<bool> delete_run_request_by_run_id(WorkspaceStore& store, std::string_view run_id);
// Gives the pages that deleted rows left free back to the file system, so
// the file shrinks after a prune: an incremental vacuum, after a one-time
// full one that switches a database made without it to incremental mode.
// Not inside a transaction.
Status give_back_free_pages(WorkspaceStore& store);

// ---- The runs root ----

// The runs root the rows' paths were last written under ("service_runs_root"
// in workspace_metadata); none in a workspace that never recorded one.
Result<std::optional<std::string>> recorded_runs_root(WorkspaceStore& store);
// Moves every path the rows keep under `old_root` (their output and run
// directories, run workspace and result manifest, the configuration's
// `run.output_dir`, `disk_budget.path` and `cache.path`) to the same place
// under `new_root`, and records `new_root`, in one transaction: a service
// folder moved or restored elsewhere goes on with its runs where they are
// now. Paths elsewhere are left as they are. The number of rows moved.
Result<std::size_t> move_run_request_paths(WorkspaceStore& store, std::string_view old_root,
                                           std::string_view new_root);
// Records `root` as the runs root of the rows, moving nothing.
Status record_runs_root(WorkspaceStore& store, std::string_view root);

// ---- What a run waits for ----

// Stores what the request waits for (none: it waits for nothing). No error
// when the request is gone.
Status store_run_request_wait(WorkspaceStore& store, std::string_view request_id,
                              const std::optional<RunRequestWait>& wait);

// ---- Recovery ----

// Held requests whose lease ended go back to "queued"; paused requests whose
// pause ended are cancelled with "pause_timeout".
Result<std::vector<WorkspaceRunRequestStatus>> recover_expired_run_requests(WorkspaceStore& store);
// An orderly stop's hand-back: the request held under `lease_id` goes back
// to "queued" with its lease cleared (a running one keeps its run's
// checkpoints and resumes from them when claimed again); none when the
// request is no longer held under that lease. A reason, when given, goes
// into the operation log with the release.
Result<std::optional<WorkspaceRunRequestStatus>> release_run_request_lease(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    std::string_view reason = {});
// The same hand-back by a holder whose run cannot go on for now: `wait` is
// stored with the request, and a wait with a next try keeps the slots'
// claims off it until then, so a run waiting out an outage holds no slot.
Result<std::optional<WorkspaceRunRequestStatus>> release_run_request_to_wait(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    const RunRequestWait& wait, std::string_view reason = {});
// How many times a request may be left held by a service that ended without
// an orderly stop before the next start fails it instead of continuing it.
inline constexpr std::int64_t kOrphaningsBeforeFailure = 2;
// The requests a crashed previous owner held, each counted as orphaned once
// more: one orphaned for the first time goes back to "queued" (its run
// continues from its last checkpoint), one orphaned before fails with the
// crash record. A run that got further (more rollouts or candidates in its
// newest cursor checkpoint) since it was last orphaned is counted afresh,
// as orphaned for the first time. In both, the stored error is the crash record with "cause"
// "service_crash", "leased_run_ids" (every held request's run id) and
// "orphaned_count". The rows changed, in request-id order.
Result<std::vector<WorkspaceRunRequestStatus>> recover_orphaned_run_requests(
    WorkspaceStore& store, const Json& crash_record);

// ---- Spend ----

// Copies the run's cost and usage onto the failed request's row, from the
// run's own workspace when it names one that exists.
Status persist_failed_attempt_spend(WorkspaceStore& store,
                                    const WorkspaceRunRequestStatus& request);

struct RunUsageTotals {
  std::optional<double> cost_usd;
  Json usage;
};
// The run's optimization_runs row when it has a cost or usage, else the sums
// of its usage-ledger rows.
Result<RunUsageTotals> usage_totals_for_run(WorkspaceStore& store, std::string_view run_id);

}  // namespace quarn_optimizer_platform::workspace
