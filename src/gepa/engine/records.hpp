#pragma once

// The engine's run-state records and their JSON forms. Every one of them is
// written into the run cursor, a stored runtime outcome or the workspace and
// read back from there, so each reads what its writer wrote.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/failures.hpp"
#include "platform/levers.hpp"
#include "platform/sensors.hpp"

namespace quarn_gepa::engine {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
namespace record = quarn_optimizer_platform::record;
using quarn_optimizer_platform::failures::FailurePayload;
using quarn_optimizer_platform::levers::LeverBundle;
using quarn_optimizer_platform::sensors::SensorFrame;

// A candidate's text per mutable field id, keys in ascending byte order.
using CandidatePayload = std::map<std::string, std::string>;

// ---- Candidate record and rollout scores ----

// The reward one candidate obtained on one taskset row.
struct RolloutScore {
  std::string example_id;
  std::string task_id;
  double reward = 0.0;

  static const record::RecordSpec<RolloutScore>& spec();
  Json to_json() const;
  static Result<RolloutScore> from_value(const Json& value);
  static Json list_to_json(const std::vector<RolloutScore>& scores);
  static Result<std::vector<RolloutScore>> list_from_value(const Json& value);

  friend bool operator==(const RolloutScore&, const RolloutScore&) = default;
};

// A candidate's list of rollout scores, one per evaluated example. A copy
// shares the list it was copied from, and the list is never changed in place:
// it is only replaced whole, by assigning another list. Two lists that share
// are therefore equal without a look at their elements, which keeps a
// comparison with a copy taken earlier (a checkpoint's key of the candidate)
// from growing with the list while the list stays the same.
class ScoreList {
 public:
  using value_type = RolloutScore;
  using const_iterator = std::vector<RolloutScore>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  ScoreList() = default;
  ScoreList(std::vector<RolloutScore> scores) { assign(std::move(scores)); }  // NOLINT
  ScoreList(std::initializer_list<RolloutScore> scores)
      : ScoreList(std::vector<RolloutScore>(scores)) {}
  ScoreList& operator=(std::vector<RolloutScore> scores) {
    assign(std::move(scores));
    return *this;
  }
  ScoreList& operator=(std::initializer_list<RolloutScore> scores) {
    return *this = std::vector<RolloutScore>(scores);
  }

  void clear() { list_.reset(); }

  const std::vector<RolloutScore>& vector() const { return list_ ? *list_ : empty_list(); }
  operator const std::vector<RolloutScore>&() const { return vector(); }  // NOLINT

  std::size_t size() const { return vector().size(); }
  bool empty() const { return vector().empty(); }
  const_iterator begin() const { return vector().begin(); }
  const_iterator end() const { return vector().end(); }
  const RolloutScore& operator[](std::size_t i) const { return vector()[i]; }
  const RolloutScore& at(std::size_t i) const { return vector().at(i); }
  const RolloutScore& front() const { return vector().front(); }
  const RolloutScore& back() const { return vector().back(); }

  // Both hold the very same list (two empty lists that never held an
  // element share too).
  bool shares_with(const ScoreList& other) const { return list_ == other.list_; }

  friend bool operator==(const ScoreList& a, const ScoreList& b) {
    return a.shares_with(b) || a.vector() == b.vector();
  }
  friend bool operator==(const ScoreList& a, const std::vector<RolloutScore>& b) {
    return a.vector() == b;
  }

 private:
  void assign(std::vector<RolloutScore> scores) {
    // A new list every time, so that no copy taken before sees the change.
    list_ = std::make_shared<const std::vector<RolloutScore>>(std::move(scores));
  }
  static const std::vector<RolloutScore>& empty_list();

  std::shared_ptr<const std::vector<RolloutScore>> list_;
};

// A JSON value held shared and never changed in place: it is only replaced
// whole, by assigning another value (as a ScoreList is). Two that share are
// equal without a walk over the value, which keeps a comparison with a copy
// taken earlier (a checkpoint's key of the candidate) from growing with the
// value while it stays the same: a candidate's acceptance score holds its
// whole decision, some sixty members, and every checkpoint compares each
// candidate with its key.
class SharedJson {
 public:
  SharedJson() = default;
  template <class T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, SharedJson> &&
                                          std::is_constructible_v<Json, T&&>,
                                      int> = 0>
  SharedJson(T&& value)  // NOLINT: assigned from any value a Json takes
      : value_(std::make_shared<const Json>(std::forward<T>(value))) {}

  // Null until a value is assigned.
  const Json& value() const { return value_ ? *value_ : null_value(); }
  bool is_null() const { return value().is_null(); }
  bool shares_with(const SharedJson& other) const { return value_ == other.value_; }

  friend bool operator==(const SharedJson& a, const SharedJson& b) {
    return a.shares_with(b) || a.value() == b.value();
  }

 private:
  static const Json& null_value();

  std::shared_ptr<const Json> value_;
};

// One entry of a run's candidate registry.
struct CandidateRecord {
  std::string candidate_id;
  CandidatePayload payload;
  LeverBundle lever_bundle;
  std::optional<std::string> parent_id;
  std::string source;
  std::string status;
  std::optional<double> minibatch_reward;
  std::optional<double> train_reward;
  std::optional<double> heldout_reward;
  ScoreList minibatch_scores;
  ScoreList train_scores;
  std::vector<SensorFrame> sensor_frames;
  SharedJson acceptance_score;
  Json acceptance_metadata = Json::object();

  static const record::RecordSpec<CandidateRecord>& spec();
  Json to_json() const;
  static Result<CandidateRecord> from_value(const Json& value);
  static Json list_to_json(const std::vector<CandidateRecord>& candidates);
  static Result<std::vector<CandidateRecord>> list_from_value(const Json& value);

  // Equal in every field but the frames. A field added above joins this.
  bool same_fields_but_frames(const CandidateRecord& other) const;
  // A copy with every field but the frames (left empty); the score lists are
  // shared, not copied. A field added above joins this too.
  CandidateRecord without_frames() const;

  // Puts a stage's acceptance metadata in place of the current one. The
  // generation the candidate was proposed in stays: it is the only record of
  // it, and the candidate views and the no-improvement rule read it there.
  void replace_acceptance_metadata(Json metadata);
};

inline constexpr std::string_view kSeedSource = "seed";
inline constexpr std::string_view kReflectorSourcePrefix = "reflector:";
inline constexpr std::string_view kStalenessPatchSource = "reflective_staleness_patch";
inline constexpr std::string_view kStatusRegistered = "registered";
inline constexpr std::string_view kStatusFullTrainEvaluated = "full_train_evaluated";
inline constexpr std::string_view kStatusAccepted = "accepted";

// ---- Acceptance decisions and frontier members ----

struct AcceptanceDecision {
  std::string candidate_id;
  std::string parent_id;
  bool accepted_minibatch = false;
  bool accepted_full_train = false;
  std::string reason;
  double candidate_minibatch_reward = 0.0;
  double parent_minibatch_reward = 0.0;
  std::optional<double> candidate_train_reward;
  // Minus infinity when the best candidate had no train reward; written as
  // null, and null reads back as minus infinity.
  double best_train_reward = 0.0;
  std::string comparison_result;
  Json score;

  static const record::RecordSpec<AcceptanceDecision>& spec();
  Json to_json() const;
  static Result<AcceptanceDecision> from_value(const Json& value);
};

// One candidate on the Pareto frontier; written only.
struct FrontierMember {
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  double train_reward = 0.0;
  std::optional<double> heldout_reward;

  Json to_json() const;
  static Json list_to_json(const std::vector<FrontierMember>& members);
};

// ---- Proposed candidate and its payload normalization ----

struct ProposedCandidate {
  CandidatePayload payload;
  std::optional<LeverBundle> lever_bundle;
  std::string proposal_type;
  std::vector<std::string> parent_candidate_ids;
  std::string rationale;
  Json evidence;
  Json metadata = Json::object();
  // Every other key of the proposal object, kept with its value.
  Json extra = Json::object();

  static const record::RecordSpec<ProposedCandidate>& spec();
  Json serialize() const;
  static Result<ProposedCandidate> deserialize(const Json& value);
  static Json list_to_json(const std::vector<ProposedCandidate>& proposals);
  static Result<std::vector<ProposedCandidate>> list_from_value(const Json& value);

  // The proposal as a map of field id to text; possibly empty.
  CandidatePayload payload_map() const;
  CandidatePayload payload_map_for_allowed_fields(const std::vector<std::string>& allowed) const;
  Json metadata_value() const;
  Json payload_shape_summary() const;
  static std::string proposal_type_or_default(std::string_view proposal_type);
  static bool is_structural_payload_key(std::string_view key);

  static CandidatePayload payload_from_string_payload(const CandidatePayload& payload);
  static CandidatePayload payload_from_proposed_payload_value(const Json& value);
  static std::optional<CandidatePayload> single_target_payload_from_unqualified_value(
      const Json& value, std::string_view target);
};

inline constexpr std::string_view kDefaultProposalType = "frontier_variation";

// ---- Rollout failures and provider signals ----

struct ProviderSignal {
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> provider_error_code;
  bool overload = false;
  bool retryable = false;

  static const record::RecordSpec<ProviderSignal>& spec();
  Json to_json() const;
  static Result<ProviderSignal> from_value(const Json& value);
};

struct FailedRolloutAttempt {
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  std::string job_id;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  FailurePayload failure;
  ProviderSignal provider_signal;

  static const record::RecordSpec<FailedRolloutAttempt>& spec();
  Json to_json() const;
  static Result<FailedRolloutAttempt> from_value(const Json& value);
  static Json list_to_json(const std::vector<FailedRolloutAttempt>& attempts);
  static Result<std::vector<FailedRolloutAttempt>> list_from_value(const Json& value);
};

// Read only as part of a stored runtime outcome, whose too-long array form
// reports "4 elements in sequence".
struct StoredRolloutFailure {
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  FailurePayload failure;

  static const record::RecordSpec<StoredRolloutFailure>& spec();
  Json to_json() const;
  static Result<StoredRolloutFailure> from_value(const Json& value);
  static Json list_to_json(const std::vector<StoredRolloutFailure>& failures);
  static Result<std::vector<StoredRolloutFailure>> list_from_value(const Json& value);
};

// ---- Stored rollout outcomes and usage totals ----

struct UsageTotals {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollout_calls = 0;
  std::uint64_t proposer_calls = 0;

  static const record::RecordSpec<UsageTotals>& spec();
  Json to_json() const;
  static Result<UsageTotals> from_value(const Json& value);
  // Plain unsigned 64-bit addition of each count; nothing is recomputed.
  static void merge(UsageTotals& totals, const UsageTotals& other);

  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

// What a job that failed had already spent: the usage its proposer turn
// reported before the failure, and the cost when one is known.
struct SpentWork {
  UsageTotals usage;
  std::optional<double> cost_usd;

  Json to_json() const;
  // Nothing for a value that is not a spent-work object.
  static std::optional<SpentWork> from_value(const Json& value);
};

// The prompt and completion token counts of a provider's usage object.
std::uint64_t usage_prompt_tokens(const Json& usage);
std::uint64_t usage_completion_tokens(const Json& usage);

struct StoredRolloutOutcome {
  std::string candidate_id;
  Json response;
  double reward = 0.0;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::string cache_key;
  bool cache_hit = false;
  std::string stage;
  std::string example_id;
  std::optional<double> dispatch_wall_seconds;
  std::optional<std::uint64_t> dispatch_chunk_index;
  std::optional<std::uint64_t> dispatch_chunk_size;

  static const record::RecordSpec<StoredRolloutOutcome>& spec();
  Json to_json() const;
  static Result<StoredRolloutOutcome> from_value(const Json& value);
  static Json list_to_json(const std::vector<StoredRolloutOutcome>& outcomes);
  static Result<std::vector<StoredRolloutOutcome>> list_from_value(const Json& value);
};

// ---- Active evaluations ----

inline constexpr std::string_view kStageSeedFullTrain = "seed_full_train";
inline constexpr std::string_view kStageParentMinibatchReference = "parent_minibatch_reference";
inline constexpr std::string_view kStageCandidateMinibatch = "candidate_minibatch";
inline constexpr std::string_view kStageCandidateFullTrain = "candidate_full_train";
inline constexpr std::string_view kStageHeldout = "heldout";

// Which example ids of an evaluation are done (scored or failed), kept
// beside its lists and never stored. Each use first takes in the scores and
// failed attempts appended since the last one. Lists that shrank, or whose
// first or last entry taken in changed (a reassigned, cleared or edited
// evaluation), are read again from the start; a copy or a restored
// evaluation starts empty. Between two uses the lists are only appended to
// or replaced, which keeps the answers those of a full scan.
class DoneExampleIds {
 public:
  DoneExampleIds() = default;
  // A copy starts empty and reads its lists on first use.
  DoneExampleIds(const DoneExampleIds&) {}
  DoneExampleIds& operator=(const DoneExampleIds& other) {
    if (this != &other) *this = DoneExampleIds();
    return *this;
  }
  DoneExampleIds(DoneExampleIds&&) noexcept = default;
  DoneExampleIds& operator=(DoneExampleIds&&) noexcept = default;

  // The first row id neither scored nor failed; the count when all are
  // done; 0 when nothing is done yet.
  std::uint64_t next_unscored(const std::vector<std::string>& row_ids,
                              const std::vector<RolloutScore>& scores,
                              const std::vector<FailedRolloutAttempt>& failed);
  // Non-empty row ids and at least as many distinct done ids.
  bool complete(const std::vector<std::string>& row_ids, const std::vector<RolloutScore>& scores,
                const std::vector<FailedRolloutAttempt>& failed);
  bool scored(std::string_view example_id, const std::vector<std::string>& row_ids,
              const std::vector<RolloutScore>& scores,
              const std::vector<FailedRolloutAttempt>& failed);
  // The number of distinct done example ids.
  std::size_t done_count(const std::vector<std::string>& row_ids,
                         const std::vector<RolloutScore>& scores,
                         const std::vector<FailedRolloutAttempt>& failed);
  // The positions of the first `limit` of `identities` (a stage's row
  // identities, in row order) that are neither scored nor failed, in order.
  // `list` names the identities' list, a number no other list shares; a walk
  // over another list starts from its first row. Every row before the walk's
  // cursor is done and stays so, so each call costs the rows it returns and
  // those done out of order past the cursor, not the rows done before.
  std::vector<std::size_t> unscored_positions(std::uint64_t list,
                                              const std::vector<std::string>& identities,
                                              const std::vector<std::string>& row_ids,
                                              const std::vector<RolloutScore>& scores,
                                              const std::vector<FailedRolloutAttempt>& failed,
                                              std::uint64_t limit);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  static constexpr unsigned char kScored = 1;
  static constexpr unsigned char kFailed = 2;

  void catch_up(const std::vector<std::string>& row_ids, const std::vector<RolloutScore>& scores,
                const std::vector<FailedRolloutAttempt>& failed);

  std::unordered_map<std::string, unsigned char, Hash, std::equal_to<>> done_;
  std::size_t scores_seen_ = 0;
  std::size_t failed_seen_ = 0;
  // The example ids of the first and last score and failure taken in.
  std::string first_score_id_;
  std::string last_score_id_;
  std::string first_failed_id_;
  std::string last_failed_id_;
  // The row ids the cursor walks, known by their count and their ends.
  std::size_t row_count_ = 0;
  std::string first_row_id_;
  std::string last_row_id_;
  // Every row id before it is done.
  std::size_t cursor_ = 0;
  // The list `unscored_positions` last walked (0 for none) and the position
  // in it before which every identity is done.
  std::uint64_t walked_list_ = 0;
  std::size_t walk_cursor_ = 0;
};

// One candidate's part of a grouped evaluation.
struct GepaActiveCandidateEvaluation {
  std::string candidate_id;
  std::uint64_t candidate_index = 0;
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
  std::vector<std::string> row_ids;
  std::uint64_t next_row_index = 0;
  std::optional<std::uint64_t> heldout_candidate_index;
  std::optional<std::string> parent_id;
  std::vector<RolloutScore> scores;
  std::vector<FailedRolloutAttempt> failed_attempts;
  std::vector<SensorFrame> sensor_frames;
  double reward_sum = 0.0;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::uint64_t rollout_count = 0;
  std::optional<double> parent_minibatch_reward;
  std::optional<AcceptanceDecision> decision;
  // Derived from the lists above; not part of the stored form.
  mutable DoneExampleIds done_ids;

  static const record::RecordSpec<GepaActiveCandidateEvaluation>& spec();
  Json to_json() const;
  static Result<GepaActiveCandidateEvaluation> from_value(const Json& value);
};

// The one evaluation stage in progress in a run.
struct GepaActiveEvaluation {
  std::string stage;
  std::optional<std::string> candidate_id;
  std::optional<std::uint64_t> candidate_index;
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
  std::vector<std::string> row_ids;
  std::uint64_t next_row_index = 0;
  std::optional<std::string> planned_job_id;
  std::optional<std::string> effect_id;
  std::optional<std::string> reservation_id;
  std::optional<std::uint64_t> heldout_candidate_index;
  std::optional<std::string> parent_id;
  std::vector<RolloutScore> scores;
  std::vector<FailedRolloutAttempt> failed_attempts;
  std::vector<SensorFrame> sensor_frames;
  double reward_sum = 0.0;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::uint64_t rollout_count = 0;
  std::optional<double> parent_minibatch_reward;
  std::optional<AcceptanceDecision> decision;
  std::vector<GepaActiveCandidateEvaluation> candidate_evaluations;
  // How often rows that failed for good were opened again to be measured
  // anew (absent: never). It is part of the planned batches' identity, so
  // that a batch asking for the same rows again is sent again rather than
  // answered with the failures already consumed.
  std::optional<std::uint64_t> measurement_round;
  // Derived from the lists above; not part of the stored form.
  mutable DoneExampleIds done_ids;

  static const record::RecordSpec<GepaActiveEvaluation>& spec();
  Json to_json() const;
  static Result<GepaActiveEvaluation> from_value(const Json& value);

  bool is_grouped() const { return !candidate_evaluations.empty(); }
  // Exactly one of the five stage words, byte for byte.
  static bool is_rollout_stage(std::string_view stage);
};

// The per-candidate result of a finished or set-aside stage; never stored.
struct CandidateEvaluation {
  std::vector<FailedRolloutAttempt> failed_attempts;
  std::vector<RolloutScore> scores;
  std::vector<SensorFrame> sensor_frames;
  double mean_reward = 0.0;
  std::uint64_t rollout_count = 0;
  std::uint64_t row_count = 0;
  UsageTotals usage;
  double cost_usd = 0.0;
};

// The stable identity of a taskset row (the shared task identity rule).
Result<std::string> row_example_id(const Json& row);
// The row's task identity, or "unknown" for a row without one.
std::string row_task_id(const Json& row);

Result<GepaActiveEvaluation> new_rollout_evaluation(std::string_view stage,
                                                    std::uint64_t candidate_index,
                                                    const std::vector<Json>& rows,
                                                    std::uint64_t generation,
                                                    std::uint64_t proposal_index);
GepaActiveEvaluation new_rollout_group_evaluation(
    std::string_view stage, std::vector<GepaActiveCandidateEvaluation> entries,
    std::uint64_t generation);
Result<GepaActiveCandidateEvaluation> new_active_candidate_evaluation(
    std::string candidate_id, std::uint64_t candidate_index, const std::vector<Json>& rows,
    std::uint64_t generation, std::uint64_t proposal_index,
    std::optional<std::uint64_t> heldout_candidate_index);
CandidateEvaluation evaluation_from_active_candidate(const GepaActiveCandidateEvaluation& entry);

}  // namespace quarn_gepa::engine
