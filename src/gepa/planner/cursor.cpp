/*
 * Defines how a planner run's cursor, with its nested asynchronous pipeline state, is turned into
 * JSON and back, together with the small calculations made on that state. Record types describe
 * their stored keys in a spec() table, and both writing and reading go through it, so the table is
 * the storage format. GepaCursor is the root: reading one also reads its pipeline state with the
 * queues, leases, partials and counters below it. An evaluation inside a partial is the exception
 * and stays undecoded until take() is called. The free functions derive ids, counts and verdicts
 * from these records, and no locking is done around the methods that change state.
 */
#include "gepa/planner/cursor.hpp"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "gepa/engine/scoring.hpp"
#include "platform/base/text.hpp"
#include "platform/cache/canonical.hpp"

namespace quarn_gepa::planner {

namespace {

using record::defaulted;
using record::field;
using U64 = std::uint64_t;
using Texts = std::vector<std::string>;

// Lists, maps and logs of the pipeline records read null as empty, so a
// hand-edited or older checkpoint with null there still restores.
template <class V, class C = record::Codec<V>>
struct NullAsEmpty {
  // Does the real work for anything but null. It is default constructed, so only codecs that need
  // no arguments fit here without being passed in.
  C inner{};
  std::string_view expected() const { return inner.expected(); }
  Result<V> read(record::ValueSource& source) const {
    // The null test comes first because the inner codec reads from the same source and would
    // otherwise be handed the null itself.
    QUARN_TRY(bool is_null, source.take_null());
    if (is_null) return V{};
    return inner.read(source);
  }
  Json write(const V& value) const { return inner.write(value); }
  // Writing goes straight to the inner codec, so an empty container is written in that codec's own
  // form and not turned back into null.
  void write_text(std::string& out, const V& value) const { record::append_text(out, inner, value); }
};

template <class T>
Result<T> read_value(const Json& value) {
  return record::read_json_value<T>(value);
}

// A parked evaluation is read as the JSON value it is stored as.
struct ParkedEvaluationCodec {
  std::string_view expected() const { return "any valid JSON value"; }
  Result<GepaParkedEvaluation> read(record::ValueSource& source) const {
    // Any JSON is accepted and kept as it is. An evaluation with a bad shape therefore does not
    // stop a checkpoint from loading; its error appears later, when take() decodes it.
    QUARN_TRY(Json value, source.read_json());
    return GepaParkedEvaluation(std::move(value));
  }
  Json write(const GepaParkedEvaluation& value) const { return value.to_json(); }
  void write_text(std::string& out, const GepaParkedEvaluation& value) const {
    value.append_text(out);
  }
};

}  // namespace

// ---- Parked evaluations ----

GepaParkedEvaluation::GepaParkedEvaluation(const GepaParkedEvaluation& other)
    : value_(other.value_),
      evaluation_(other.evaluation_
                      ? std::make_unique<engine::GepaActiveEvaluation>(*other.evaluation_)
                      : nullptr) {}

// Builds a full copy first and then move-assigns it, so a copy that throws leaves this object
// unchanged. The line depends on the type having a separate move assignment; without one it would
// call this operator again without end.
GepaParkedEvaluation& GepaParkedEvaluation::operator=(const GepaParkedEvaluation& other) {
  if (this != &other) *this = GepaParkedEvaluation(other);
  return *this;
}

// The decoded evaluation wins over the stored JSON whenever both could answer. row_count,
// append_text and take use the same precedence, which keeps them in agreement about what is
// parked.
Json GepaParkedEvaluation::to_json() const {
  return evaluation_ ? evaluation_->to_json() : value_;
}

// Makes the same choice as to_json but appends text to out. Keep the two in step, or the saved
// text and the JSON value will describe different evaluations.
void GepaParkedEvaluation::append_text(std::string& out) const {
  if (evaluation_) {
    record::append_text(out, record::Codec<engine::GepaActiveEvaluation>{}, *evaluation_);
  } else {
    quarn_optimizer_platform::json::append_compact(out, value_);
  }
}

// Counts rows without decoding, so it works on a parked value that take() would reject. A stored
// {"row_ids": ["a", "b"]} gives 2, while a value that is not an object, lacks row_ids, or holds
// something other than an array there gives 0.
std::uint64_t GepaParkedEvaluation::row_count() const {
  if (evaluation_) return evaluation_->row_ids.size();
  if (!value_.is_object()) return 0;
  const auto rows = value_.find("row_ids");
  return rows != value_.end() && rows->is_array() ? rows->size() : 0;
}

// Hands the evaluation to the caller and leaves nothing parked, so a second call returns an empty
// optional. The decoded form is moved out; the JSON form is decoded here for the first time, which
// is why this call can fail.
Result<std::optional<engine::GepaActiveEvaluation>> GepaParkedEvaluation::take() {
  if (evaluation_) {
    std::optional<engine::GepaActiveEvaluation> out(std::move(*evaluation_));
    // The moved-from evaluation has to go, since to_json and row_count would otherwise still read
    // from it.
    evaluation_.reset();
    value_ = nullptr;
    return out;
  }
  // Null means nothing is parked. That is a success with an empty optional, not an error.
  if (value_.is_null()) return std::optional<engine::GepaActiveEvaluation>();
  // A decoding error returns from here before value_ is cleared, so the stored JSON is kept and
  // can still be saved again.
  QUARN_TRY(auto decoded, engine::GepaActiveEvaluation::from_value(value_));
  value_ = nullptr;
  return std::optional<engine::GepaActiveEvaluation>(std::move(decoded));
}

// ---- Adaptive concurrency and stage workers ----

const record::RecordSpec<GepaAdaptiveRolloutConcurrencyAdjustment>&
GepaAdaptiveRolloutConcurrencyAdjustment::spec() {
  using R = GepaAdaptiveRolloutConcurrencyAdjustment;
  // A function-local static is built once, on the first call, and C++ makes that first build
  // thread-safe. The other spec() functions use the same form. The quoted strings are the stored
  // keys, so renaming one means data saved under the old key is no longer matched to the member.
  static const record::RecordSpec<R> spec{
      "GepaAdaptiveRolloutConcurrencyAdjustment",
      record::UnknownFields::Ignore,
      {
          defaulted("direction", &R::direction, std::string()),
          defaulted("old_limit", &R::old_limit, U64{0}),
          defaulted("new_limit", &R::new_limit, U64{0}),
          defaulted("reason", &R::reason, std::string()),
          defaulted("completed_rollouts", &R::completed_rollouts, U64{0}),
      },
  };
  return spec;
}

const record::RecordSpec<GepaAdaptiveRolloutConcurrencyState>&
GepaAdaptiveRolloutConcurrencyState::spec() {
  using R = GepaAdaptiveRolloutConcurrencyState;
  using Adjustments = std::vector<GepaAdaptiveRolloutConcurrencyAdjustment>;
  // last_adjustment is optional and so is listed with no fallback value. The adjustments list goes
  // through NullAsEmpty, so a stored null becomes an empty log.
  static const record::RecordSpec<R> spec{
      "GepaAdaptiveRolloutConcurrencyState",
      record::UnknownFields::Ignore,
      {
          defaulted("initialized", &R::initialized, false),
          defaulted("current_limit", &R::current_limit, U64{0}),
          defaulted("successes_since_adjustment", &R::successes_since_adjustment, U64{0}),
          defaulted("completed_rollouts", &R::completed_rollouts, U64{0}),
          defaulted("overload_count", &R::overload_count, U64{0}),
          field("last_adjustment", &R::last_adjustment),
          defaulted("adjustments", &R::adjustments, NullAsEmpty<Adjustments>{}, Adjustments{}),
      },
  };
  return spec;
}

Json GepaAdaptiveRolloutConcurrencyState::to_json() const { return record::write_record(*this); }
Result<GepaAdaptiveRolloutConcurrencyState> GepaAdaptiveRolloutConcurrencyState::from_value(
    const Json& value) {
  return read_value<GepaAdaptiveRolloutConcurrencyState>(value);
}

namespace {

// Shared by both adaptive states: keeps the newest adjustment in last and a bounded history,
// oldest first, in log.
template <class Adjustment>
void push_adjustment(std::optional<Adjustment>& last, std::vector<Adjustment>& log,
                     Adjustment adjustment) {
  // The copy must be taken before the next line moves the adjustment into the log.
  last = adjustment;
  log.push_back(std::move(adjustment));
  // Removes the whole excess from the front, not just one entry. If a restored log already held
  // three entries above the limit, this push makes it four, and the four oldest are dropped.
  if (log.size() > kAdaptiveAdjustmentHistory) {
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() -
                                                                     kAdaptiveAdjustmentHistory));
  }
}

}  // namespace

// Only records the change. current_limit and successes_since_adjustment are left alone, so the
// caller has to update them itself.
void GepaAdaptiveRolloutConcurrencyState::record_adjustment(
    GepaAdaptiveRolloutConcurrencyAdjustment adjustment) {
  push_adjustment(last_adjustment, adjustments, std::move(adjustment));
}

const record::RecordSpec<GepaAdaptiveStageWorkersAdjustment>&
GepaAdaptiveStageWorkersAdjustment::spec() {
  using R = GepaAdaptiveStageWorkersAdjustment;
  static const record::RecordSpec<R> spec{
      "GepaAdaptiveStageWorkersAdjustment",
      record::UnknownFields::Ignore,
      {
          defaulted("lane", &R::lane, std::string()),
          defaulted("direction", &R::direction, std::string()),
          defaulted("old_limit", &R::old_limit, U64{0}),
          defaulted("new_limit", &R::new_limit, U64{0}),
          defaulted("reason", &R::reason, std::string()),
      },
  };
  return spec;
}

const record::RecordSpec<GepaAdaptiveStageWorkersState>& GepaAdaptiveStageWorkersState::spec() {
  using R = GepaAdaptiveStageWorkersState;
  using Adjustments = std::vector<GepaAdaptiveStageWorkersAdjustment>;
  // Three limits are kept side by side, one per lane, while all lanes share a single adjustment
  // log; the lane member of each adjustment tells them apart.
  static const record::RecordSpec<R> spec{
      "GepaAdaptiveStageWorkersState",
      record::UnknownFields::Ignore,
      {
          defaulted("initialized", &R::initialized, false),
          defaulted("propose_limit", &R::propose_limit, U64{0}),
          defaulted("rollout_limit", &R::rollout_limit, U64{0}),
          defaulted("evaluate_limit", &R::evaluate_limit, U64{0}),
          field("last_adjustment", &R::last_adjustment),
          defaulted("adjustments", &R::adjustments, NullAsEmpty<Adjustments>{}, Adjustments{}),
      },
  };
  return spec;
}

Json GepaAdaptiveStageWorkersState::to_json() const { return record::write_record(*this); }
Result<GepaAdaptiveStageWorkersState> GepaAdaptiveStageWorkersState::from_value(
    const Json& value) {
  return read_value<GepaAdaptiveStageWorkersState>(value);
}

// As with rollout concurrency, this writes history only. The propose, rollout and evaluate limits
// must be set separately by the caller.
void GepaAdaptiveStageWorkersState::record_adjustment(
    GepaAdaptiveStageWorkersAdjustment adjustment) {
  push_adjustment(last_adjustment, adjustments, std::move(adjustment));
}

// ---- Lane work items and leases ----

std::string async_partial_id(std::string_view stage, std::uint64_t generation) {
  // The generation is padded to at least three digits, so stage "rollout" with generation 7 gives
  // "async:rollout:generation_007". Larger numbers are not cut: 1234 gives "generation_1234", so
  // text order matches numeric order only up to 999.
  return fmt::format("async:{}:generation_{:03}", stage, generation);
}

const record::RecordSpec<GepaAsyncLaneWorkItem>& GepaAsyncLaneWorkItem::spec() {
  using R = GepaAsyncLaneWorkItem;
  // failed_reviews is left out of the output when it is zero and falls back to zero when read, so
  // the value survives a round trip while items without failed reviews carry no extra key.
  static const record::RecordSpec<R> spec{
      "GepaAsyncLaneWorkItem",
      record::UnknownFields::Ignore,
      {
          defaulted("item_id", &R::item_id, std::string()),
          defaulted("lane", &R::lane, std::string()),
          defaulted("stage", &R::stage, std::string()),
          defaulted("generation", &R::generation, U64{0}),
          defaulted("proposal_index", &R::proposal_index, U64{0}),
          field("parent_candidate_id", &R::parent_candidate_id),
          defaulted("parent_pool_version", &R::parent_pool_version, U64{0}),
          field("current_pool_version", &R::current_pool_version),
          field("stale_gap", &R::stale_gap),
          defaulted("candidate_ids", &R::candidate_ids, Texts{}),
          field("partial_id", &R::partial_id),
          field("job_id", &R::job_id),
          field("effect_id", &R::effect_id),
          defaulted("reservation_ids", &R::reservation_ids, Texts{}),
          defaulted("status", &R::status, std::string()),
          defaulted("metadata", &R::metadata, Json(nullptr)),
          defaulted("failed_reviews", &R::failed_reviews, U64{0})
              .left_out_when([](const R& item) { return item.failed_reviews == 0; }),
      },
  };
  return spec;
}

Json GepaAsyncLaneWorkItem::to_json() const { return record::write_record(*this); }
Result<GepaAsyncLaneWorkItem> GepaAsyncLaneWorkItem::from_value(const Json& value) {
  return read_value<GepaAsyncLaneWorkItem>(value);
}

const record::RecordSpec<GepaAsyncLaneLease>& GepaAsyncLaneLease::spec() {
  using R = GepaAsyncLaneLease;
  // A lease has no candidate_ids member. count_in_flight_candidates looks for them under the
  // "candidate_ids" key of metadata, so whatever fills metadata must keep that key and store an
  // array of strings there.
  static const record::RecordSpec<R> spec{
      "GepaAsyncLaneLease",
      record::UnknownFields::Ignore,
      {
          defaulted("lease_id", &R::lease_id, std::string()),
          defaulted("lane", &R::lane, std::string()),
          defaulted("stage", &R::stage, std::string()),
          defaulted("generation", &R::generation, U64{0}),
          defaulted("parent_pool_version", &R::parent_pool_version, U64{0}),
          field("partial_id", &R::partial_id),
          field("job_id", &R::job_id),
          field("effect_id", &R::effect_id),
          defaulted("reservation_ids", &R::reservation_ids, Texts{}),
          defaulted("status", &R::status, std::string()),
          defaulted("metadata", &R::metadata, Json(nullptr)),
      },
  };
  return spec;
}

Json GepaAsyncLaneLease::to_json() const { return record::write_record(*this); }
Result<GepaAsyncLaneLease> GepaAsyncLaneLease::from_value(const Json& value) {
  return read_value<GepaAsyncLaneLease>(value);
}

// Reads a bare lease map, which is not a record with a spec, so it names the map codec directly.
// NullAsEmpty is not applied on this path, unlike the lane_leases key of the pipeline state.
Result<GepaAsyncLaneLeaseMap> lane_leases_from_value(const Json& value) {
  auto source = record::json_value_source(value);
  return record::read_document(*source, record::Codec<GepaAsyncLaneLeaseMap>{});
}

// Returns ids in the map's iteration order. Leases without a job are skipped and repeated ids are
// kept.
std::vector<std::string> lease_job_ids(const GepaAsyncLaneLeaseMap& leases) {
  std::vector<std::string> ids;
  for (const auto& [key, lease] : leases) {
    if (lease.job_id) ids.push_back(*lease.job_id);
  }
  return ids;
}

// Skips leases without an effect. Since lease_job_ids skips on a different member, the two results
// can differ in length, and equal positions need not belong to the same lease.
std::vector<std::string> lease_effect_ids(const GepaAsyncLaneLeaseMap& leases) {
  std::vector<std::string> ids;
  for (const auto& [key, lease] : leases) {
    if (lease.effect_id) ids.push_back(*lease.effect_id);
  }
  return ids;
}

// Matches the lane name exactly and ignores status, so a lease counts for as long as it stays in
// the map.
std::size_t rollout_lease_count(const GepaAsyncLaneLeaseMap& leases) {
  std::size_t count = 0;
  for (const auto& [key, lease] : leases) {
    if (lease.lane == "rollout") ++count;
  }
  return count;
}

// Searches the job_id member of each lease, not the map key. A lease without a job never matches,
// not even when an empty job_id is passed.
bool has_lease_for_job(const GepaAsyncLaneLeaseMap& leases, std::string_view job_id) {
  for (const auto& [key, lease] : leases) {
    if (lease.job_id && *lease.job_id == job_id) return true;
  }
  return false;
}

// ---- Candidate partials and rollout chunks ----

const record::RecordSpec<GepaRolloutChunkPartial>& GepaRolloutChunkPartial::spec() {
  using R = GepaRolloutChunkPartial;
  // first_row_index and row_count are stored next to row_ids and nothing in the table checks them
  // against each other, so code that changes the rows must update all three.
  static const record::RecordSpec<R> spec{
      "GepaRolloutChunkPartial",
      record::UnknownFields::Ignore,
      {
          defaulted("chunk_id", &R::chunk_id, std::string()),
          defaulted("stage", &R::stage, std::string()),
          defaulted("generation", &R::generation, U64{0}),
          defaulted("candidate_ids", &R::candidate_ids, Texts{}),
          defaulted("row_ids", &R::row_ids, Texts{}),
          defaulted("first_row_index", &R::first_row_index, U64{0}),
          defaulted("row_count", &R::row_count, U64{0}),
          field("job_id", &R::job_id),
          field("effect_id", &R::effect_id),
          defaulted("reservation_ids", &R::reservation_ids, Texts{}),
          defaulted("status", &R::status, std::string()),
          defaulted("folded", &R::folded, false),
          defaulted("attempt", &R::attempt, std::uint32_t{0}),
          defaulted("metadata", &R::metadata, Json(nullptr)),
      },
  };
  return spec;
}

Json GepaRolloutChunkPartial::to_json() const { return record::write_record(*this); }
Result<GepaRolloutChunkPartial> GepaRolloutChunkPartial::from_value(const Json& value) {
  return read_value<GepaRolloutChunkPartial>(value);
}

const record::RecordSpec<GepaAsyncCandidatePartial>& GepaAsyncCandidatePartial::spec() {
  using R = GepaAsyncCandidatePartial;
  using Chunks = std::map<std::string, GepaRolloutChunkPartial>;
  // active_evaluation uses the parked codec, so reading a partial only stores the JSON. Both a
  // missing rollout_chunks key and a null one end up as an empty map.
  static const record::RecordSpec<R> spec{
      "GepaAsyncCandidatePartial",
      record::UnknownFields::Ignore,
      {
          defaulted("partial_id", &R::partial_id, std::string()),
          defaulted("lane", &R::lane, std::string()),
          defaulted("stage", &R::stage, std::string()),
          defaulted("generation", &R::generation, U64{0}),
          defaulted("parent_pool_version", &R::parent_pool_version, U64{0}),
          field("parent_candidate_id", &R::parent_candidate_id),
          defaulted("candidate_ids", &R::candidate_ids, Texts{}),
          field("active_evaluation", &R::active_evaluation,
                record::OptionalCodec<GepaParkedEvaluation, ParkedEvaluationCodec>{}),
          defaulted("proposal_queue", &R::proposal_queue, Json(nullptr)),
          defaulted("rollout_chunks", &R::rollout_chunks, NullAsEmpty<Chunks>{}, Chunks{}),
          defaulted("metadata", &R::metadata, Json(nullptr)),
      },
  };
  return spec;
}

Json GepaAsyncCandidatePartial::to_json() const { return record::write_record(*this); }
Result<GepaAsyncCandidatePartial> GepaAsyncCandidatePartial::from_value(const Json& value) {
  return read_value<GepaAsyncCandidatePartial>(value);
}

// True when no unfolded chunk is found, which includes having no partials, or partials without
// chunks. A caller that needs to know whether rollouts took place has to check that separately.
bool async_rollout_chunks_folded(const GepaAsyncCandidatePartialMap& partials) {
  for (const auto& [partial_id, partial] : partials) {
    for (const auto& [chunk_id, chunk] : partial.rollout_chunks) {
      if (!chunk.is_folded()) return false;
    }
  }
  return true;
}

// ---- Speculative releases and staleness reviews ----

const record::RecordSpec<GepaSpeculativeReleaseRecord>& GepaSpeculativeReleaseRecord::spec() {
  using R = GepaSpeculativeReleaseRecord;
  // alpha and the two row counts are saved with the release, so the record shows how far the
  // source partial had come without needing the partial itself.
  static const record::RecordSpec<R> spec{
      "GepaSpeculativeReleaseRecord",
      record::UnknownFields::Ignore,
      {
          defaulted("release_id", &R::release_id, std::string()),
          defaulted("source_partial_id", &R::source_partial_id, std::string()),
          defaulted("evaluate_partial_id", &R::evaluate_partial_id, std::string()),
          defaulted("stage", &R::stage, std::string()),
          defaulted("generation", &R::generation, U64{0}),
          defaulted("candidate_ids", &R::candidate_ids, Texts{}),
          defaulted("completed_rows", &R::completed_rows, U64{0}),
          defaulted("total_rows", &R::total_rows, U64{0}),
          defaulted("alpha", &R::alpha, 0.0),
      },
  };
  return spec;
}

Json GepaSpeculativeReleaseRecord::to_json() const { return record::write_record(*this); }
Result<GepaSpeculativeReleaseRecord> GepaSpeculativeReleaseRecord::from_value(
    const Json& value) {
  return read_value<GepaSpeculativeReleaseRecord>(value);
}

const record::RecordSpec<GepaStalenessReviewRecord>& GepaStalenessReviewRecord::spec() {
  using R = GepaStalenessReviewRecord;
  // The verdict is stored as plain text and is not checked on reading. Values produced by
  // normalize_staleness_verdict are limited to "accept", "discard" and "patch".
  static const record::RecordSpec<R> spec{
      "GepaStalenessReviewRecord",
      record::UnknownFields::Ignore,
      {
          defaulted("review_id", &R::review_id, std::string()),
          defaulted("item_id", &R::item_id, std::string()),
          defaulted("stage", &R::stage, std::string()),
          defaulted("generation", &R::generation, U64{0}),
          defaulted("candidate_ids", &R::candidate_ids, Texts{}),
          defaulted("verdict", &R::verdict, std::string()),
          defaulted("reason", &R::reason, std::string()),
          defaulted("stale_gap", &R::stale_gap, U64{0}),
          defaulted("parent_pool_version", &R::parent_pool_version, U64{0}),
          defaulted("current_pool_version", &R::current_pool_version, U64{0}),
          field("reviewer_workspace", &R::reviewer_workspace),
      },
  };
  return spec;
}

Json GepaStalenessReviewRecord::to_json() const { return record::write_record(*this); }
Result<GepaStalenessReviewRecord> GepaStalenessReviewRecord::from_value(const Json& value) {
  return read_value<GepaStalenessReviewRecord>(value);
}

// ---- Rollout resilience ----

const record::RecordSpec<GepaRolloutFailureSample>& GepaRolloutFailureSample::spec() {
  using R = GepaRolloutFailureSample;
  // record_sample bases its rate on infra_failed alone; the other members are kept as detail about
  // the sample.
  static const record::RecordSpec<R> spec{
      "GepaRolloutFailureSample",
      record::UnknownFields::Ignore,
      {
          defaulted("infra_failed", &R::infra_failed, false),
          defaulted("stage", &R::stage, std::string()),
          defaulted("example_id", &R::example_id, std::string()),
          field("failure_class", &R::failure_class),
          field("provider_status_code", &R::provider_status_code),
      },
  };
  return spec;
}

const record::RecordSpec<GepaRolloutCircuitBreaker>& GepaRolloutCircuitBreaker::spec() {
  using R = GepaRolloutCircuitBreaker;
  // The order of the members matters beyond this table, because record_sample fills the struct by
  // position.
  static const record::RecordSpec<R> spec{
      "GepaRolloutCircuitBreaker",
      record::UnknownFields::Ignore,
      {
          defaulted("rolling_rate", &R::rolling_rate, 0.0),
          defaulted("tolerance", &R::tolerance, 0.0),
          defaulted("sample_count", &R::sample_count, U64{0}),
          defaulted("reason", &R::reason, std::string()),
      },
  };
  return spec;
}

const record::RecordSpec<GepaRolloutResilienceState>& GepaRolloutResilienceState::spec() {
  using R = GepaRolloutResilienceState;
  using Samples = std::vector<GepaRolloutFailureSample>;
  // The sample window is saved with the totals, so a restored run goes on with the failure rate it
  // had and does not start again from an empty window.
  static const record::RecordSpec<R> spec{
      "GepaRolloutResilienceState",
      record::UnknownFields::Ignore,
      {
          defaulted("rolling_samples", &R::rolling_samples, NullAsEmpty<Samples>{}, Samples{}),
          defaulted("degraded_rollouts", &R::degraded_rollouts, U64{0}),
          defaulted("scored_rollouts", &R::scored_rollouts, U64{0}),
          defaulted("last_failure_rate", &R::last_failure_rate, 0.0),
          field("last_circuit_breaker", &R::last_circuit_breaker),
      },
  };
  return spec;
}

Json GepaRolloutResilienceState::to_json() const { return record::write_record(*this); }
Result<GepaRolloutResilienceState> GepaRolloutResilienceState::from_value(const Json& value) {
  return read_value<GepaRolloutResilienceState>(value);
}

// Adds one rollout result and returns true when the failure rate over the recent window is too
// high. The window is updated first, then the totals and the rate, so the new sample already
// counts in the decision. Totals and rate are updated whether or not the breaker trips.
bool GepaRolloutResilienceState::record_sample(GepaRolloutFailureSample sample,
                                               double tolerance) {
  // Read before the sample is moved into the window, as it should not be used afterwards.
  const bool infra_failed = sample.infra_failed;
  // Tested before the push, so one sample leaves for each one that enters a full window. A window
  // restored with more entries than the limit keeps its length and does not shrink.
  const bool window_full = rolling_samples.size() >= kRolloutResilienceWindow;
  rolling_samples.push_back(std::move(sample));
  if (window_full) rolling_samples.erase(rolling_samples.begin());
  // These totals cover the whole run and, unlike the rate, do not forget samples that leave the
  // window. They stop at the largest value, where another increment would wrap to zero.
  std::uint64_t& counter = infra_failed ? degraded_rollouts : scored_rollouts;
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  // Recounted on every call, so no running count has to be kept in step with evicted or restored
  // samples.
  std::size_t failed = 0;
  for (const auto& entry : rolling_samples) {
    if (entry.infra_failed) ++failed;
  }
  // The guard avoids dividing zero by zero. After the push above, the list can be empty only if
  // the window limit is zero.
  last_failure_rate = rolling_samples.empty() ? 0.0
                                              : static_cast<double>(failed) /
                                                    static_cast<double>(rolling_samples.size());
  // The rate must be strictly above the tolerance: with enough samples and a tolerance of 0.3, 3
  // failures in 10 do not trip it and 4 in 10 do. Writing the test as a negation also means a NaN
  // tolerance never trips. Returning here leaves an earlier last_circuit_breaker in place, so use
  // the return value to learn about this sample.
  if (rolling_samples.size() < kRolloutResilienceMinSamples || !(last_failure_rate > tolerance)) {
    return false;
  }
  // Filled by position as rate, tolerance, sample count and reason. Reordering the struct's
  // members would swap the two doubles without a compile error.
  last_circuit_breaker = GepaRolloutCircuitBreaker{
      last_failure_rate, tolerance, rolling_samples.size(), "rolling_failure_rate_exceeded"};
  return true;
}

std::string rollout_circuit_breaker_message(const GepaRolloutCircuitBreaker& breaker) {
  // A rate of 0.4, tolerance 0.25 and 20 samples read "rollout infra failure rate 0.40 exceeds
  // tolerance 0.25 (window=20 rollouts)". Two decimals can hide a narrow excess: 0.254 against
  // 0.25 prints as the same number twice.
  return fmt::format("rollout infra failure rate {:.2f} exceeds tolerance {:.2f} (window={} rollouts)",
                     breaker.rolling_rate, breaker.tolerance, breaker.sample_count);
}

// ---- Asynchronous pipeline state ----

const record::RecordSpec<GepaAsyncPipelineCursorState>& GepaAsyncPipelineCursorState::spec() {
  using R = GepaAsyncPipelineCursorState;
  using Items = std::vector<GepaAsyncLaneWorkItem>;
  using Releases = std::vector<GepaSpeculativeReleaseRecord>;
  using Reviews = std::vector<GepaStalenessReviewRecord>;
  // The queues, id lists, leases, partials, releases and reviews accept null as empty, but the
  // three nested state records do not go through that wrapper. in_flight_candidate_count is read
  // as stored and not recomputed, so it can differ from what count_in_flight_candidates returns.
  static const record::RecordSpec<R> spec{
      "GepaAsyncPipelineCursorState",
      record::UnknownFields::Ignore,
      {
          defaulted("pool_version", &R::pool_version, U64{0}),
          field("parent_pool_version", &R::parent_pool_version),
          field("parent_candidate_id", &R::parent_candidate_id),
          defaulted("in_flight_candidate_count", &R::in_flight_candidate_count, U64{0}),
          defaulted("propose_queue", &R::propose_queue, NullAsEmpty<Items>{}, Items{}),
          defaulted("rollout_queue", &R::rollout_queue, NullAsEmpty<Items>{}, Items{}),
          defaulted("evaluate_queue", &R::evaluate_queue, NullAsEmpty<Items>{}, Items{}),
          defaulted("lane_leases", &R::lane_leases, NullAsEmpty<GepaAsyncLaneLeaseMap>{},
                    GepaAsyncLaneLeaseMap{}),
          defaulted("pending_job_ids", &R::pending_job_ids, NullAsEmpty<Texts>{}, Texts{}),
          defaulted("pending_effect_ids", &R::pending_effect_ids, NullAsEmpty<Texts>{}, Texts{}),
          defaulted("candidate_partials", &R::candidate_partials,
                    NullAsEmpty<GepaAsyncCandidatePartialMap>{}, GepaAsyncCandidatePartialMap{}),
          defaulted("adaptive_rollout_concurrency", &R::adaptive_rollout_concurrency,
                    GepaAdaptiveRolloutConcurrencyState{}),
          defaulted("adaptive_stage_workers", &R::adaptive_stage_workers,
                    GepaAdaptiveStageWorkersState{}),
          defaulted("speculative_releases", &R::speculative_releases, NullAsEmpty<Releases>{},
                    Releases{}),
          defaulted("staleness_reviews", &R::staleness_reviews, NullAsEmpty<Reviews>{},
                    Reviews{}),
          defaulted("rollout_resilience", &R::rollout_resilience, GepaRolloutResilienceState{}),
          defaulted("terminal_readiness", &R::terminal_readiness, Json(nullptr)),
      },
  };
  return spec;
}

Json GepaAsyncPipelineCursorState::to_json() const { return record::write_record(*this); }
Result<GepaAsyncPipelineCursorState> GepaAsyncPipelineCursorState::from_value(
    const Json& value) {
  return read_value<GepaAsyncPipelineCursorState>(value);
}

// Counts distinct candidates over partials, two queues and leases. The set is needed because one
// candidate can appear in several places: c1 in a partial and in the rollout queue, plus c2 in a
// lease, gives 2. The stored in_flight_candidate_count is neither read nor updated.
std::uint64_t count_in_flight_candidates(const GepaAsyncPipelineCursorState& state) {
  std::set<std::string> ids;
  for (const auto& [partial_id, partial] : state.candidate_partials) {
    ids.insert(partial.candidate_ids.begin(), partial.candidate_ids.end());
  }
  // propose_queue is not part of the count. Pointers are used so the loop does not copy the
  // queues.
  for (const auto* queue : {&state.rollout_queue, &state.evaluate_queue}) {
    for (const auto& item : *queue) ids.insert(item.candidate_ids.begin(), item.candidate_ids.end());
  }
  for (const auto& [job_id, lease] : state.lane_leases) {
    // Metadata is free-form JSON, so a lease with another shape adds nothing and is not an error.
    // Entries in the list that are not strings are passed over in the same way.
    if (!lease.metadata.is_object()) continue;
    const auto listed = lease.metadata.find("candidate_ids");
    if (listed == lease.metadata.end() || !listed->is_array()) continue;
    for (const auto& id : *listed) {
      if (id.is_string()) ids.insert(id.get<std::string>());
    }
  }
  return ids.size();
}

std::uint64_t stale_gap(std::uint64_t pool_version, const GepaAsyncLaneWorkItem& item) {
  // The comparison protects the unsigned subtraction from wrapping. Pool version 7 with a parent
  // at 4 gives 3, while a pool version below the parent's gives 0. The item's own stored stale_gap
  // is not consulted.
  return pool_version > item.parent_pool_version ? pool_version - item.parent_pool_version : 0;
}

// ---- Pipeline ids and derived values ----

std::string stable_gepa_id(std::string_view prefix, const std::vector<std::string>& parts) {
  return quarn_optimizer_platform::cache::stable_id(prefix, parts);
}

// Lists candidates in evaluation order and keeps repeats. The order matters to
// async_rollout_chunk_id, which builds it into the id.
std::vector<std::string> candidate_ids_for_active(const engine::GepaActiveEvaluation& active) {
  std::vector<std::string> ids;
  for (const auto& entry : active.candidate_evaluations) ids.push_back(entry.candidate_id);
  // The single candidate_id is used only when no per-candidate entries exist. With neither present
  // the result is empty.
  if (ids.empty() && active.candidate_id) ids.push_back(*active.candidate_id);
  return ids;
}

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes between parts only, so "a" and "b" give "a,b" and an empty list gives an
    // empty string.
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

// The id depends only on the evaluation's stage, generation, proposal index and candidates and on
// the chunk's rows, so building it again from the same input gives the same id. The attempt number
// is not included, so a retry of the same rows keeps its id. Row and candidate order do count.
std::string async_rollout_chunk_id(const engine::GepaActiveEvaluation& active,
                                   std::uint64_t first_row_index,
                                   const std::vector<std::string>& row_ids) {
  return stable_gepa_id("gepa_chunk", {active.stage, std::to_string(active.generation),
                                       std::to_string(active.proposal_index),
                                       std::to_string(first_row_index),
                                       joined(candidate_ids_for_active(active), ","),
                                       joined(row_ids, ",")});
}

// The row counts are part of the input, so releases from one partial at 40 of 100 rows and at 60
// of 100 are named from different values, while repeating the call at the same progress gives the
// same id.
std::string speculative_release_id(std::string_view source_partial_id,
                                   std::uint64_t completed_rows, std::uint64_t total_rows) {
  return stable_gepa_id("gepa_spec", {std::string(source_partial_id), std::to_string(completed_rows),
                                      std::to_string(total_rows)});
}

// The version is a count of eligible candidates, not a stored counter. It can fall if a candidate
// stops being eligible, and stale_gap covers that case by returning 0.
std::uint64_t async_pool_version(const std::vector<engine::CandidateRecord>& candidates) {
  std::uint64_t count = 0;
  for (const auto& candidate : candidates) {
    if (engine::is_frontier_eligible(candidate)) ++count;
  }
  return count;
}

// Turns a reviewer's JSON answer into one of three verdict words plus a reason and a review id. A
// missing verdict or an unknown word is an error; a missing reason or review id is filled in.
Result<StalenessVerdict> normalize_staleness_verdict(const Json& response) {
  namespace text = quarn_optimizer_platform::text;
  // Returns a pointer into the response, valid only while that response lives, or null when the
  // key is absent or the value is not an object.
  const auto member = [](const Json& object, const char* key) -> const Json* {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  };
  const Json* verdict = member(response, "verdict");
  if (verdict == nullptr || verdict->is_null()) {
    return OptimizerError::proposer("reflective staleness reviewer response missing verdict");
  }
  const Json* word_value = member(*verdict, "verdict");
  // The "decision" key is tried only when the inner object has no "verdict" key.
  if (word_value == nullptr) word_value = member(*verdict, "decision");
  // Case and outer spaces do not matter: " Drop " becomes "drop". An object that carries no text
  // for the word counts as "accept".
  const std::string word =
      word_value != nullptr && word_value->is_string()
          ? text::ascii_lowercase(text::trim_whitespace(word_value->get_ref<const std::string&>()))
          : std::string("accept");
  StalenessVerdict out;
  // Several spellings map to one stored word, for example "drop" to "discard" and "repair" to
  // "patch", so later code has three values to handle.
  if (word == "accept" || word == "accept_as_is") {
    out.verdict = "accept";
  } else if (word == "drop" || word == "discard") {
    out.verdict = "discard";
  } else if (word == "patch" || word == "repair") {
    out.verdict = "patch";
  } else {
    // An unknown word, including an empty one, is refused and does not fall back to accepting. The
    // error quotes the trimmed, lowercase form.
    return OptimizerError::proposer("reflective staleness reviewer returned unsupported verdict " +
                                    text::quoted_literal(word));
  }
  const Json* reason = member(*verdict, "reason");
  out.reason = reason != nullptr && reason->is_string()
                   ? reason->get<std::string>()
                   : std::string("reflective reviewer did not provide a reason");
  const Json* review_id = member(*verdict, "review_id");
  // The fallback id is built from the reason, so the reason must be settled first. It uses the
  // reviewer's word and not the mapped one, so "drop" and "discard" with the same reason are
  // different inputs. Two answers with equal word and reason get the same id.
  out.review_id = review_id != nullptr && review_id->is_string()
                      ? review_id->get<std::string>()
                      : stable_gepa_id("gepa_review", {out.reason, word});
  return out;
}

// ---- Run cursor ----

const record::EnumCodec<GepaCursorPhase>& gepa_cursor_phase_codec() {
  using P = GepaCursorPhase;
  // One table serves both directions, as_str and parse_gepa_cursor_phase, and also the cursor's
  // phase key. The strings are stored in checkpoints, so changing one affects reading of saved
  // runs, and a new phase needs an entry here.
  static const record::EnumCodec<P> codec{
      "enum GepaCursorPhase",
      {
          {"initializing", P::Initializing},
          {"seed_full_train", P::SeedFullTrain},
          {"generation_start", P::GenerationStart},
          {"proposer_waiting", P::ProposerWaiting},
          {"candidate_minibatch", P::CandidateMinibatch},
          {"candidate_full_train", P::CandidateFullTrain},
          {"heldout", P::Heldout},
          {"finalizing", P::Finalizing},
          {"paused", P::Paused},
          {"completed", P::Completed},
          {"failed", P::Failed},
          {"cancelled", P::Cancelled},
      },
  };
  return codec;
}

std::string_view as_str(GepaCursorPhase phase) { return gepa_cursor_phase_codec().to_text(phase); }

std::optional<GepaCursorPhase> parse_gepa_cursor_phase(std::string_view text) {
  return gepa_cursor_phase_codec().parse(text);
}

// Paused and Finalizing are not terminal, so code that tests for a finished run goes on treating
// such runs as open.
bool is_terminal_phase(GepaCursorPhase phase) {
  return phase == GepaCursorPhase::Completed || phase == GepaCursorPhase::Failed ||
         phase == GepaCursorPhase::Cancelled;
}

// Used to stamp new cursors and also as the fallback for records without a schema_version.
// Changing it would relabel those unversioned records as well.
std::string_view default_gepa_cursor_schema_version() { return "gepa_cursor.v1"; }

// Starts a cursor with its list-like JSON members set to empty arrays. The table in spec() falls
// back to null for the same keys, so code that reads them has to accept both an empty array and
// null. Members not set here keep their initial values from the type.
GepaCursor GepaCursor::new_cursor(std::string run_id) {
  GepaCursor cursor;
  cursor.schema_version = std::string(default_gepa_cursor_schema_version());
  cursor.run_id = std::move(run_id);
  cursor.proposal_queue = Json::array();
  cursor.candidates = Json::array();
  cursor.usage_ledger = Json::array();
  cursor.stopper_states = Json::array();
  cursor.train_rows = Json::array();
  cursor.minibatch_rows = Json::array();
  cursor.reflection_rows = Json::array();
  cursor.heldout_rows = Json::array();
  cursor.state_history = Json::array();
  return cursor;
}

const record::RecordSpec<GepaCursor>& GepaCursor::spec() {
  using R = GepaCursor;
  // This codec is given to generation, proposal_index, heldout_candidate_index and rollout_count;
  // the two sequence numbers use the ordinary one for their type.
  const record::UsizeCodec usize{};
  const Json null_value(nullptr);
  // Many members are raw JSON that passes through without a check of its shape, including
  // active_evaluation. pipeline_state is typed, so an error inside it makes reading the whole
  // cursor fail.
  static const record::RecordSpec<R> spec{
      "GepaCursor",
      record::UnknownFields::Ignore,
      {
          defaulted("schema_version", &R::schema_version,
                    std::string(default_gepa_cursor_schema_version())),
          defaulted("run_id", &R::run_id, std::string()),
          defaulted("phase", &R::phase, gepa_cursor_phase_codec(), GepaCursorPhase::Initializing),
          defaulted("generation", &R::generation, usize, U64{0}),
          defaulted("proposal_index", &R::proposal_index, usize, U64{0}),
          defaulted("proposal_queue", &R::proposal_queue, null_value),
          defaulted("heldout_candidate_index", &R::heldout_candidate_index, usize, U64{0}),
          field("pending_job_id", &R::pending_job_id),
          field("pending_effect_id", &R::pending_effect_id),
          defaulted("pending_reservation_ids", &R::pending_reservation_ids, Texts{}),
          defaulted("active_evaluation", &R::active_evaluation, null_value),
          defaulted("candidates", &R::candidates, null_value),
          field("best_candidate_id", &R::best_candidate_id),
          field("optimization_selected_candidate_id", &R::optimization_selected_candidate_id),
          field("heldout_best_candidate_id", &R::heldout_best_candidate_id),
          field("deployment_candidate_id", &R::deployment_candidate_id),
          field("deployment_rule", &R::deployment_rule),
          field("rollout_task_id", &R::rollout_task_id),
          defaulted("rollout_count", &R::rollout_count, usize, U64{0}),
          defaulted("cost_usd", &R::cost_usd, 0.0),
          defaulted("usage", &R::usage, null_value),
          defaulted("usage_ledger", &R::usage_ledger, null_value),
          defaulted("stopper_states", &R::stopper_states, null_value),
          defaulted("stopper_sequence", &R::stopper_sequence, U64{0}),
          defaulted("checkpoint_sequence", &R::checkpoint_sequence, U64{0}),
          defaulted("train_rows", &R::train_rows, null_value),
          defaulted("minibatch_rows", &R::minibatch_rows, null_value),
          defaulted("reflection_rows", &R::reflection_rows, null_value),
          defaulted("heldout_rows", &R::heldout_rows, null_value),
          defaulted("program", &R::program, null_value),
          defaulted("objective_set", &R::objective_set, null_value),
          defaulted("state_history", &R::state_history, null_value),
          defaulted("pipeline_state", &R::pipeline_state, GepaAsyncPipelineCursorState{}),
          defaulted("terminal_summary", &R::terminal_summary, null_value),
          defaulted("error_summary", &R::error_summary, null_value),
          defaulted("metadata", &R::metadata, null_value),
      },
  };
  return spec;
}

Json GepaCursor::to_json() const { return record::write_record(*this); }
Result<GepaCursor> GepaCursor::from_value(const Json& value) {
  return read_value<GepaCursor>(value);
}
// Starts from checkpoint text instead of a parsed value and fills the same record type as
// from_value.
Result<GepaCursor> GepaCursor::from_json_text(std::string_view text) {
  return record::read_json_text<GepaCursor>(text);
}

}  // namespace quarn_gepa::planner
