#pragma once

// The records of the asynchronous pipeline state that travel inside the run
// cursor (lane work items and leases, candidate partials and their rollout
// chunks, the adaptive limits, speculative releases and staleness reviews),
// with the ids and derived values read from them. Plain values with a JSON
// form; the logic that fills the fields belongs to the pipeline scheduler.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/planner/rollout_resilience.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_gepa::planner {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
namespace record = quarn_optimizer_platform::record;

// ---- Adaptive concurrency and stage workers ----

// The adjustment logs keep the most recent entries only.
inline constexpr std::size_t kAdaptiveAdjustmentHistory = 32;

struct GepaAdaptiveRolloutConcurrencyAdjustment {
  std::string direction;
  std::uint64_t old_limit = 0;
  std::uint64_t new_limit = 0;
  std::string reason;
  std::uint64_t completed_rollouts = 0;

  static const record::RecordSpec<GepaAdaptiveRolloutConcurrencyAdjustment>& spec();
};

struct GepaAdaptiveRolloutConcurrencyState {
  bool initialized = false;
  std::uint64_t current_limit = 0;
  std::uint64_t successes_since_adjustment = 0;
  std::uint64_t completed_rollouts = 0;
  std::uint64_t overload_count = 0;
  std::optional<GepaAdaptiveRolloutConcurrencyAdjustment> last_adjustment;
  std::vector<GepaAdaptiveRolloutConcurrencyAdjustment> adjustments;

  static const record::RecordSpec<GepaAdaptiveRolloutConcurrencyState>& spec();
  Json to_json() const;
  static Result<GepaAdaptiveRolloutConcurrencyState> from_value(const Json& value);
  // Sets the last adjustment and appends it, keeping the latest 32.
  void record_adjustment(GepaAdaptiveRolloutConcurrencyAdjustment adjustment);
};

struct GepaAdaptiveStageWorkersAdjustment {
  std::string lane;
  std::string direction;
  std::uint64_t old_limit = 0;
  std::uint64_t new_limit = 0;
  std::string reason;

  static const record::RecordSpec<GepaAdaptiveStageWorkersAdjustment>& spec();
};

struct GepaAdaptiveStageWorkersState {
  bool initialized = false;
  std::uint64_t propose_limit = 0;
  std::uint64_t rollout_limit = 0;
  std::uint64_t evaluate_limit = 0;
  std::optional<GepaAdaptiveStageWorkersAdjustment> last_adjustment;
  std::vector<GepaAdaptiveStageWorkersAdjustment> adjustments;

  static const record::RecordSpec<GepaAdaptiveStageWorkersState>& spec();
  Json to_json() const;
  static Result<GepaAdaptiveStageWorkersState> from_value(const Json& value);
  void record_adjustment(GepaAdaptiveStageWorkersAdjustment adjustment);
};

// ---- Lane work items and leases ----

// "async:{stage}:generation_{generation, at least three digits}".
std::string async_partial_id(std::string_view stage, std::uint64_t generation);

struct GepaAsyncLaneWorkItem {
  std::string item_id;
  std::string lane;
  std::string stage;
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
  std::optional<std::string> parent_candidate_id;
  std::uint64_t parent_pool_version = 0;
  std::optional<std::uint64_t> current_pool_version;
  std::optional<std::uint64_t> stale_gap;
  std::vector<std::string> candidate_ids;
  std::optional<std::string> partial_id;
  std::optional<std::string> job_id;
  std::optional<std::string> effect_id;
  std::vector<std::string> reservation_ids;
  std::string status;
  Json metadata;
  // Staleness reviews of this item that failed; stored only once one has.
  std::uint64_t failed_reviews = 0;

  static const record::RecordSpec<GepaAsyncLaneWorkItem>& spec();
  Json to_json() const;
  static Result<GepaAsyncLaneWorkItem> from_value(const Json& value);
};

struct GepaAsyncLaneLease {
  std::string lease_id;
  std::string lane;
  std::string stage;
  std::uint64_t generation = 0;
  std::uint64_t parent_pool_version = 0;
  std::optional<std::string> partial_id;
  std::optional<std::string> job_id;
  std::optional<std::string> effect_id;
  std::vector<std::string> reservation_ids;
  std::string status;
  Json metadata;

  static const record::RecordSpec<GepaAsyncLaneLease>& spec();
  Json to_json() const;
  static Result<GepaAsyncLaneLease> from_value(const Json& value);
};

// Leases keyed by runtime job id, in ascending byte order of the key.
using GepaAsyncLaneLeaseMap = std::map<std::string, GepaAsyncLaneLease>;

Result<GepaAsyncLaneLeaseMap> lane_leases_from_value(const Json& value);
// The job ids (effect ids) of the leases that have one, in key order.
std::vector<std::string> lease_job_ids(const GepaAsyncLaneLeaseMap& leases);
std::vector<std::string> lease_effect_ids(const GepaAsyncLaneLeaseMap& leases);
std::size_t rollout_lease_count(const GepaAsyncLaneLeaseMap& leases);
bool has_lease_for_job(const GepaAsyncLaneLeaseMap& leases, std::string_view job_id);

// ---- Candidate partials and rollout chunks ----

struct GepaRolloutChunkPartial {
  std::string chunk_id;
  std::string stage;
  std::uint64_t generation = 0;
  std::vector<std::string> candidate_ids;
  std::vector<std::string> row_ids;
  std::uint64_t first_row_index = 0;
  std::uint64_t row_count = 0;
  std::optional<std::string> job_id;
  std::optional<std::string> effect_id;
  std::vector<std::string> reservation_ids;
  std::string status;
  bool folded = false;
  std::uint32_t attempt = 0;
  Json metadata;

  static const record::RecordSpec<GepaRolloutChunkPartial>& spec();
  Json to_json() const;
  static Result<GepaRolloutChunkPartial> from_value(const Json& value);
  // Folded by its flag or by its status text.
  bool is_folded() const { return folded || status == "folded"; }
};

// A partial's parked evaluation: the record a lane parked, kept as it is
// between ticks so that restoring and parking it again costs what the tick
// changed rather than a decode and an encode of every row it holds; or the
// JSON form a stored cursor held, decoded only when the partial is restored.
// Both write the same JSON form.
class GepaParkedEvaluation {
 public:
  GepaParkedEvaluation() = default;
  GepaParkedEvaluation(Json value) : value_(std::move(value)) {}
  GepaParkedEvaluation(engine::GepaActiveEvaluation evaluation)
      : evaluation_(std::make_unique<engine::GepaActiveEvaluation>(std::move(evaluation))) {}
  GepaParkedEvaluation(const GepaParkedEvaluation& other);
  GepaParkedEvaluation& operator=(const GepaParkedEvaluation& other);
  GepaParkedEvaluation(GepaParkedEvaluation&&) noexcept = default;
  GepaParkedEvaluation& operator=(GepaParkedEvaluation&&) noexcept = default;

  bool is_null() const { return !evaluation_ && value_.is_null(); }
  // The record, when a lane parked it (not read from a stored cursor).
  const engine::GepaActiveEvaluation* record() const { return evaluation_.get(); }
  engine::GepaActiveEvaluation* record() { return evaluation_.get(); }
  Json to_json() const;
  void append_text(std::string& out) const;
  // The rows the evaluation measures (a group's: every candidate's), read
  // without decoding a stored form.
  std::uint64_t row_count() const;
  // The evaluation, decoded when it is still in its stored form; the parked
  // one is moved out, leaving null behind.
  Result<std::optional<engine::GepaActiveEvaluation>> take();

 private:
  Json value_;
  std::unique_ptr<engine::GepaActiveEvaluation> evaluation_;
};

struct GepaAsyncCandidatePartial {
  std::string partial_id;
  std::string lane;
  std::string stage;
  std::uint64_t generation = 0;
  std::uint64_t parent_pool_version = 0;
  std::optional<std::string> parent_candidate_id;
  std::vector<std::string> candidate_ids;
  std::optional<GepaParkedEvaluation> active_evaluation;
  Json proposal_queue;
  std::map<std::string, GepaRolloutChunkPartial> rollout_chunks;
  Json metadata;

  static const record::RecordSpec<GepaAsyncCandidatePartial>& spec();
  Json to_json() const;
  static Result<GepaAsyncCandidatePartial> from_value(const Json& value);
};

using GepaAsyncCandidatePartialMap = std::map<std::string, GepaAsyncCandidatePartial>;

// True when every chunk of every partial is folded (also when there are none).
bool async_rollout_chunks_folded(const GepaAsyncCandidatePartialMap& partials);

// ---- Speculative releases and staleness reviews ----

struct GepaSpeculativeReleaseRecord {
  std::string release_id;
  std::string source_partial_id;
  std::string evaluate_partial_id;
  std::string stage;
  std::uint64_t generation = 0;
  std::vector<std::string> candidate_ids;
  std::uint64_t completed_rows = 0;
  std::uint64_t total_rows = 0;
  double alpha = 0.0;

  static const record::RecordSpec<GepaSpeculativeReleaseRecord>& spec();
  Json to_json() const;
  static Result<GepaSpeculativeReleaseRecord> from_value(const Json& value);
};

struct GepaStalenessReviewRecord {
  std::string review_id;
  std::string item_id;
  std::string stage;
  std::uint64_t generation = 0;
  std::vector<std::string> candidate_ids;
  std::string verdict;
  std::string reason;
  std::uint64_t stale_gap = 0;
  std::uint64_t parent_pool_version = 0;
  std::uint64_t current_pool_version = 0;
  std::optional<std::string> reviewer_workspace;

  static const record::RecordSpec<GepaStalenessReviewRecord>& spec();
  Json to_json() const;
  static Result<GepaStalenessReviewRecord> from_value(const Json& value);
};

// ---- Asynchronous pipeline state ----

struct GepaAsyncPipelineCursorState {
  std::uint64_t pool_version = 0;
  std::optional<std::uint64_t> parent_pool_version;
  std::optional<std::string> parent_candidate_id;
  std::uint64_t in_flight_candidate_count = 0;
  std::vector<GepaAsyncLaneWorkItem> propose_queue;
  std::vector<GepaAsyncLaneWorkItem> rollout_queue;
  std::vector<GepaAsyncLaneWorkItem> evaluate_queue;
  GepaAsyncLaneLeaseMap lane_leases;
  std::vector<std::string> pending_job_ids;
  std::vector<std::string> pending_effect_ids;
  GepaAsyncCandidatePartialMap candidate_partials;
  GepaAdaptiveRolloutConcurrencyState adaptive_rollout_concurrency;
  GepaAdaptiveStageWorkersState adaptive_stage_workers;
  std::vector<GepaSpeculativeReleaseRecord> speculative_releases;
  std::vector<GepaStalenessReviewRecord> staleness_reviews;
  GepaRolloutResilienceState rollout_resilience;
  Json terminal_readiness;

  static const record::RecordSpec<GepaAsyncPipelineCursorState>& spec();
  Json to_json() const;
  static Result<GepaAsyncPipelineCursorState> from_value(const Json& value);
};

// Distinct candidate ids of the partials, the rollout and evaluate queues and
// the "candidate_ids" texts of the leases' metadata (propose items excluded).
std::uint64_t count_in_flight_candidates(const GepaAsyncPipelineCursorState& state);
// Pool version minus the item's parent pool version, never below 0.
std::uint64_t stale_gap(std::uint64_t pool_version, const GepaAsyncLaneWorkItem& item);

// ---- Pipeline ids and derived values ----

// prefix, "_" and 16 hex digits of SHA-256 over the prefix and the parts,
// each part preceded by one zero byte.
std::string stable_gepa_id(std::string_view prefix, const std::vector<std::string>& parts);
// The candidates an evaluation measures: its entries' ids, else its own id.
std::vector<std::string> candidate_ids_for_active(const engine::GepaActiveEvaluation& active);
// "gepa_chunk_" and 16 hex digits over the stage, generation, proposal
// index, first row index, candidate ids and row ids.
std::string async_rollout_chunk_id(const engine::GepaActiveEvaluation& active,
                                   std::uint64_t first_row_index,
                                   const std::vector<std::string>& row_ids);
std::string speculative_release_id(std::string_view source_partial_id,
                                   std::uint64_t completed_rows, std::uint64_t total_rows);
// The number of candidates in the parent pool (frontier-eligible ones).
std::uint64_t async_pool_version(const std::vector<engine::CandidateRecord>& candidates);

// A reviewer's verdict in the form a staleness review record keeps.
struct StalenessVerdict {
  std::string verdict;  // "accept", "discard" or "patch"
  std::string reason;
  std::string review_id;
};

// Reads the reviewer's response object (its `verdict` object); refuses a
// response without a verdict and a verdict word outside the six known ones.
Result<StalenessVerdict> normalize_staleness_verdict(const Json& response);

// The reviewer's verdict as the evaluate lane applies it and the staleness
// metadata of an accepted item records it.
struct ReflectiveStalenessVerdict {
  std::string review_id;
  std::string verdict;  // "accept", "discard" or "patch"
  std::string reason;
  // Read (and checked) whatever the verdict.
  std::optional<engine::CandidatePayload> patched_payload;
  std::optional<std::string> reviewer_workspace;
  // The reviewer's response, kept with a patched candidate.
  Json run_record;
};

}  // namespace quarn_gepa::planner
