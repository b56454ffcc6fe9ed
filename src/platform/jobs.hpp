#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/failures.hpp"

namespace quarn_optimizer_platform::jobs {

enum class OptimizerJobKind : std::uint8_t {
  Rollout,
  Annotation,
  Verification,
  Subagent,
  Proposer,
  Checkpoint,
};

enum class OptimizerJobStatus : std::uint8_t {
  Pending,
  Leased,
  Running,
  Annotating,
  Verifying,
  Completed,
  Failed,
  Cancelled,
  Expired,
  RetryScheduled,
};

std::string_view optimizer_job_kind_name(OptimizerJobKind kind);
// Exact text only: no trimming, no case folding.
std::optional<OptimizerJobKind> parse_optimizer_job_kind(std::string_view text);

std::string_view optimizer_job_status_name(OptimizerJobStatus status);
// Exact text; "canceled" also reads as Cancelled, which is always written
// back as "cancelled".
std::optional<OptimizerJobStatus> parse_optimizer_job_status(std::string_view text);

struct RetryPolicy {
  // After this many attempts an expired lease ends the job instead of retrying it.
  std::uint32_t max_attempts = 1;
  // Whole seconds before a job whose lease expired may be claimed again.
  std::uint64_t backoff_seconds = 0;
  // Kept for the job's creator; the store never interprets them.
  std::vector<std::string> retryable_failure_types;

  // One attempt, no delay, nothing retryable.
  static RetryPolicy one_attempt() { return RetryPolicy{}; }

  static const record::RecordSpec<RetryPolicy>& spec();
  static Result<RetryPolicy> from_json_text(std::string_view text);
  Json to_json() const;
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// One queued unit of runtime work of a run, as stored in optimizer_jobs. The
// times are SQLite datetime texts computed by the statements; nothing here
// parses them.
struct OptimizerJob {
  std::string job_id;
  std::string run_id;
  OptimizerJobKind kind = OptimizerJobKind::Rollout;
  OptimizerJobStatus status = OptimizerJobStatus::Pending;
  std::optional<std::string> candidate_id;
  // How many times the job has been claimed.
  std::uint32_t attempt = 0;
  std::optional<std::string> lease_id;
  std::optional<std::string> worker_id;
  std::optional<std::string> leased_at;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> heartbeat_at;
  std::optional<std::string> next_retry_at;
  RetryPolicy retry_policy;
  std::optional<failures::FailurePayload> failure;
  Json payload = Json::object();

  // A pending job with attempt 0, the one-attempt policy and an empty payload.
  static OptimizerJob create(std::string job_id, std::string run_id, OptimizerJobKind kind);

  friend bool operator==(const OptimizerJob&, const OptimizerJob&) = default;
};

}  // namespace quarn_optimizer_platform::jobs
