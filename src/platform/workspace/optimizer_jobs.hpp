#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/failures.hpp"
#include "platform/jobs.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_optimizer_platform::workspace {

class RowWriter;

// ---- Whole-job storage ----

// Writes the whole record (lease columns included) over any stored copy; a
// stored sensor_frame_id is kept. One statement, no transaction of its own.
Status record_optimizer_job(WorkspaceStore& store, const jobs::OptimizerJob& job);
// The same with `payload_text`, the compact text of the job's payload, written
// in its place (`job.payload` is not read).
Status record_optimizer_job(WorkspaceStore& store, const jobs::OptimizerJob& job,
                            std::string_view payload_text);
// Writes the job as `record_optimizer_job` does, then keeps its payload
// (moved out of the job) beside the text written: the next read of the whole
// payload of this job on this connection that finds that very text takes the
// kept payload instead of parsing the text. A payload whose text would not
// read back as exactly the same value (a float that is not finite, text that
// is not UTF-8, nesting past the reader's limit) is not kept. Returns whether
// it was kept.
Result<bool> record_optimizer_job_keeping_payload(WorkspaceStore& store, jobs::OptimizerJob&& job);
// Writes the job with the text of its payload with `member_text` as the text
// of its top-level member `member` (`json::write_compact_with`), where
// `member_text` is `json::write_compact(member_value)`. For a completed job
// whose payload has that member, the member's value is then kept as above,
// for the next read of this job's member alone
// (`optimizer_job_keeping_completed_member`) that finds that very text.
// Returns whether it was kept.
Result<bool> record_optimizer_job_keeping_member(WorkspaceStore& store,
                                                 const jobs::OptimizerJob& job,
                                                 std::string_view member,
                                                 std::string_view member_text,
                                                 Json&& member_value);

// A job row written by the candidate registry save.
struct OptimizerJobDescription {
  std::string job_id;
  jobs::OptimizerJobKind kind = jobs::OptimizerJobKind::Annotation;
  jobs::OptimizerJobStatus status = jobs::OptimizerJobStatus::Completed;
  std::optional<std::string> candidate_id;
  std::optional<std::string> sensor_frame_id;
  std::optional<failures::FailurePayload> failure;
  Json payload = Json::object();
  // When set, the compact text of the payload, written in its place (and
  // `payload` is not read).
  std::optional<std::string> payload_text;
};

// Upserts one job row on a connection inside the caller's open transaction:
// attempt 1, no lease id, the one-attempt policy; the worker and time columns
// of a stored row are kept.
Status upsert_optimizer_job_tx(sqlite::Connection& transaction_connection, std::string_view run_id,
                               const OptimizerJobDescription& description);
// The same through the writer of the caller's transaction.
Status upsert_optimizer_job_tx(RowWriter& tx, std::string_view run_id,
                               const OptimizerJobDescription& description);

// The columns every job read selects, in the order optimizer_job_from_row reads.
inline constexpr std::string_view kOptimizerJobColumns =
    "job_id, run_id, kind, status, candidate_id, attempt, lease_id, worker_id, leased_at, "
    "lease_expires_at, heartbeat_at, next_retry_at, retry_policy_json, failure_json, "
    "payload_json";

// A row of kOptimizerJobColumns; every failure is of the SQLite kind.
Result<jobs::OptimizerJob> optimizer_job_from_row(const sqlite::Statement& row);

// How much of a job a read returns: all of it, or all but the payload (an
// empty object in its place), for a caller that holds the payload already or
// needs none; a job's payload is the one column worth reading only when used.
enum class JobRead { Whole, WithoutPayload };

Result<std::optional<jobs::OptimizerJob>> maybe_optimizer_job(WorkspaceStore& store,
                                                              std::string_view run_id,
                                                              std::string_view job_id,
                                                              JobRead read = JobRead::Whole);
// "optimizer job does not exist run_id={} job_id={}" when there is no row.
Result<jobs::OptimizerJob> optimizer_job(WorkspaceStore& store, std::string_view run_id,
                                         std::string_view job_id,
                                         JobRead read = JobRead::Whole);

// The job as `optimizer_job` reads it whole, except that the payload of a
// completed job holds only its top-level member `member` (nothing when it has
// none): what applying a completed job's outcome reads, without building the
// rest of a payload that may run to many kilobytes. A payload that is not a
// well-formed object is read whole, and fails as it does there.
Result<jobs::OptimizerJob> optimizer_job_keeping_completed_member(WorkspaceStore& store,
                                                                  std::string_view run_id,
                                                                  std::string_view job_id,
                                                                  std::string_view member);

// ---- Claims, retries and recovery ----
//
// Every change is one guarded UPDATE restating the status it expects (and the
// lease id for a holder's own change); a guard that matches no row returns
// nothing. Times are computed by SQLite in the statement.

// "pending", or "retry_scheduled" whose next_retry_at is NULL or due.
Result<bool> optimizer_job_claimable(WorkspaceStore& store, std::string_view run_id,
                                     std::string_view job_id);

// Recovers the run's expired jobs first, so an expired job with no backoff is
// taken over in the same call. `read_back`: how much of the changed job is
// returned (the change leaves the payload as it was).
Result<std::optional<jobs::OptimizerJob>> claim_optimizer_job(
    WorkspaceStore& store, std::string_view run_id, std::string_view job_id,
    std::string_view lease_id, std::string_view worker_id, std::uint64_t lease_seconds,
    JobRead read_back = JobRead::Whole);

// Held under `lease_id` to "running", moving the lease end. The lease end is
// not tested: a holder whose lease ran out may renew until recovery runs.
Result<std::optional<jobs::OptimizerJob>> mark_optimizer_job_running(
    WorkspaceStore& store, std::string_view run_id, std::string_view job_id,
    std::string_view lease_id, std::uint64_t lease_seconds, JobRead read_back = JobRead::Whole);

// "leased" or "running" under `lease_id` to "retry_scheduled", lease cleared.
Result<std::optional<jobs::OptimizerJob>> schedule_optimizer_job_retry(
    WorkspaceStore& store, std::string_view run_id, std::string_view job_id,
    std::string_view lease_id, std::uint64_t delay_seconds, const failures::FailurePayload& failure);

// "leased" or "running" under `lease_id` back to "retry_scheduled", due at
// once, with the attempt its claim counted taken back and `failure` stored:
// the execution met its peer away and did not try the job's work, so it must
// not spend one of the job's attempts. False when the job is no longer held
// under the lease.
Result<bool> put_back_optimizer_job_unspent(WorkspaceStore& store, std::string_view run_id,
                                            std::string_view job_id, std::string_view lease_id,
                                            const failures::FailurePayload& failure);

// "failed" or "expired" to "retry_scheduled".
Result<std::optional<jobs::OptimizerJob>> schedule_terminal_optimizer_job_retry(
    WorkspaceStore& store, std::string_view run_id, std::string_view job_id,
    std::uint64_t delay_seconds, const failures::FailurePayload& failure);

// Held jobs whose lease ended go to "retry_scheduled" (attempt below the
// policy's max_attempts, due after its backoff) or "expired". Returns the jobs
// this call changed, in lease-end then job-id order.
Result<std::vector<jobs::OptimizerJob>> recover_expired_optimizer_jobs(WorkspaceStore& store,
                                                                       std::string_view run_id);

// The run's jobs held by `worker_id` ("leased" or "running"), whose holder
// is known to be gone, go back to the queue at once: "retry_scheduled" due
// now, lease cleared, attempt kept. Returns the jobs changed, in job-id order.
Result<std::vector<jobs::OptimizerJob>> release_worker_optimizer_jobs(WorkspaceStore& store,
                                                                      std::string_view run_id,
                                                                      std::string_view worker_id);

// "+N seconds": the datetime('now', ?) modifier of a deadline N seconds ahead.
std::string seconds_ahead_modifier(std::uint64_t seconds);

}  // namespace quarn_optimizer_platform::workspace
