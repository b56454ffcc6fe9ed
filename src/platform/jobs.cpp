/*
 * Translates job kinds and statuses between enum values and their stored texts, maps the retry
 * policy to JSON and makes new jobs. Both name tables are indexed by the enum's numeric value, in
 * both directions.
 */
#include "platform/jobs.hpp"

#include <array>
#include <utility>

namespace quarn_optimizer_platform::jobs {
namespace {

// The order must match OptimizerJobKind: "verification" at index 2 is Verification. An enumerator
// added without a name here would make the name lookup read past the end.
constexpr std::array<std::string_view, 6> kKindNames = {
    "rollout", "annotation", "verification", "subagent", "proposer", "checkpoint"};

// Same rule for OptimizerJobStatus: "expired" at index 8 is Expired.
constexpr std::array<std::string_view, 10> kStatusNames = {
    "pending",   "leased", "running",   "annotating", "verifying",
    "completed", "failed", "cancelled", "expired",    "retry_scheduled"};

}  // namespace

std::string_view optimizer_job_kind_name(OptimizerJobKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<OptimizerJobKind> parse_optimizer_job_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == text) return static_cast<OptimizerJobKind>(i);
  }
  return std::nullopt;
}

std::string_view optimizer_job_status_name(OptimizerJobStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<OptimizerJobStatus> parse_optimizer_job_status(std::string_view text) {
  // Rows written by older workers carry the American spelling.
  if (text == "canceled") return OptimizerJobStatus::Cancelled;
  // The index found becomes the enum value; a text that matches nothing gives nullopt, not a
  // default status.
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == text) return static_cast<OptimizerJobStatus>(i);
  }
  return std::nullopt;
}

const record::RecordSpec<RetryPolicy>& RetryPolicy::spec() {
  // Both numbers are plain fields, while the list of failure types defaults to empty.
  static const record::RecordSpec<RetryPolicy> spec{
      "RetryPolicy",
      record::UnknownFields::Ignore,
      {
          record::field("max_attempts", &RetryPolicy::max_attempts),
          record::field("backoff_seconds", &RetryPolicy::backoff_seconds),
          record::defaulted("retryable_failure_types", &RetryPolicy::retryable_failure_types,
                            std::vector<std::string>{}),
      }};
  return spec;
}

Result<RetryPolicy> RetryPolicy::from_json_text(std::string_view text) {
  return record::read_json_text<RetryPolicy>(text);
}

Json RetryPolicy::to_json() const { return record::write_record(*this); }

OptimizerJob OptimizerJob::create(std::string job_id, std::string run_id, OptimizerJobKind kind) {
  // Fields not set here keep the initializers of the struct.
  OptimizerJob job;
  job.job_id = std::move(job_id);
  job.run_id = std::move(run_id);
  job.kind = kind;
  return job;
}

}  // namespace quarn_optimizer_platform::jobs
