/*
 * Describes the engine's run-state records to the shared record reader and writer, and works out
 * how far an evaluation has got. A record with a spec lists its fields once in a static table, and
 * that table drives both directions, with input that does not fit coming back as an error Result.
 * Records of a stored runtime outcome go through a buffered reader, which checks the length of an
 * array form first. New evaluations take their row ids from the identities of taskset rows,
 * DoneExampleIds matches scores and failures by example id, and a candidate's entry is finally
 * reduced to a mean reward and totals.
 */
#include "gepa/engine/records.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/container_contract.hpp"

namespace quarn_gepa::engine {

namespace {

using record::defaulted;
using record::field;

// Null has no other meaning for the best train reward than "no best train
// reward", which the record holds as minus infinity: reading it back that
// way keeps a cursor with such a decision restorable.
struct BestTrainRewardCodec {
  std::string_view expected() const { return record::kF64Name; }
  Result<double> read(record::ValueSource& source) const {
    // The null is looked for first, so that the float reader only sees values that are meant to be
    // numbers. Anything that is neither still fails there, with the usual name of the expected
    // type.
    QUARN_TRY(bool is_null, source.take_null());
    if (is_null) return -std::numeric_limits<double>::infinity();
    return source.read_float(expected());
  }
  Json write(double value) const { return record::Codec<double>{}.write(value); }
};

// Records that are read from the buffered content of a stored runtime
// outcome report a too-long array form as "{n} elements in sequence".
template <class T>
struct BufferedRecordCodec {
  std::string_view expected() const { return T::spec().name; }
  Result<T> read(record::ValueSource& source) const {
    // The whole value is taken into memory before any field is read, because the length of an
    // array form has to be known up front to report it.
    QUARN_TRY(Json value, source.read_json());
    return read_buffered(value);
  }
  Json write(const T& value) const { return record::write_record(value); }

  static Result<T> read_buffered(const Json& value) {
    const std::size_t field_count = T::spec().fields.size();
    // Only an array with more elements than the record has fields is turned away here; a shorter
    // array or an object goes on to the ordinary reader, which has its own errors.
    // StoredRolloutFailure has four fields, so an array of five gives "invalid length 5, expected
    // 4 elements in sequence". The count comes from the spec, so the message follows when a field
    // is added.
    if (value.is_array() && value.size() > field_count) {
      return OptimizerError::json(fmt::format("invalid length {}, expected {} elements in sequence",
                                              value.size(), field_count));
    }
    return record::read_json_value(value, T::spec());
  }
};

// Reads a whole JSON value as a list of records through the plain codec of T. The source is a
// local that has to outlive the read, as read_document works on it by reference.
template <class T>
Result<std::vector<T>> read_list(const Json& value) {
  auto source = record::json_value_source(value);
  return record::read_document(*source, record::Codec<std::vector<T>>{});
}

// Differs from read_list only in the codec of the elements: each one passes through
// BufferedRecordCodec, so a too-long element is reported in the buffered wording. Use it for the
// records whose own from_value calls read_buffered, so that one record and a list of them fail
// alike.
template <class T>
Result<std::vector<T>> read_buffered_list(const Json& value) {
  auto source = record::json_value_source(value);
  return record::read_document(*source, record::VectorCodec<T, BufferedRecordCodec<T>>{});
}

template <class T>
Json write_list(const std::vector<T>& values) {
  return record::Codec<std::vector<T>>{}.write(values);
}

Json optional_double_json(const std::optional<double>& value) {
  return record::Codec<std::optional<double>>{}.write(value);
}

// A score list reads and writes as the sequence of its scores.
struct ScoreListCodec {
  record::VectorCodec<RolloutScore> inner{};
  std::string_view expected() const { return inner.expected(); }
  Result<ScoreList> read(record::ValueSource& source) const {
    QUARN_TRY(auto scores, inner.read(source));
    // The scores read are moved into a newly made shared list, so the result shares with no other
    // list until it is copied.
    return ScoreList(std::move(scores));
  }
  // Going through vector() means that a list never assigned is written as an empty list, not as a
  // missing one.
  Json write(const ScoreList& scores) const { return inner.write(scores.vector()); }
  void write_text(std::string& out, const ScoreList& scores) const {
    inner.write_text(out, scores.vector());
  }
};

// A shared value reads and writes as the value it holds.
struct SharedJsonCodec {
  record::Codec<Json> inner{};
  std::string_view expected() const { return inner.expected(); }
  Result<SharedJson> read(record::ValueSource& source) const {
    QUARN_TRY(auto value, inner.read(source));
    return SharedJson(std::move(value));
  }
  // A value never assigned comes out as null here, since value() falls back to the shared null.
  Json write(const SharedJson& value) const { return value.value(); }
  void write_text(std::string& out, const SharedJson& value) const {
    inner.write_text(out, value.value());
  }
};

}  // namespace

// The null is a function-local static, so the reference value() hands out for an unassigned
// SharedJson stays valid however soon that object is destroyed.
const Json& SharedJson::null_value() {
  static const Json null;
  return null;
}

// ---- RolloutScore ----

const record::RecordSpec<RolloutScore>& RolloutScore::spec() {
  using R = RolloutScore;
  // Built on the first call and kept for the rest of the program; callers hold it by reference.
  // The other specs below follow the same pattern.
  static const record::RecordSpec<R> spec{
      "RolloutScore",
      record::UnknownFields::Ignore,
      {
          field("example_id", &R::example_id),
          field("task_id", &R::task_id),
          field("reward", &R::reward),
      },
  };
  return spec;
}

Json RolloutScore::to_json() const { return record::write_record(*this); }
Result<RolloutScore> RolloutScore::from_value(const Json& value) {
  return record::read_json_value<RolloutScore>(value);
}
Json RolloutScore::list_to_json(const std::vector<RolloutScore>& scores) {
  return write_list(scores);
}
Result<std::vector<RolloutScore>> RolloutScore::list_from_value(const Json& value) {
  return read_list<RolloutScore>(value);
}

// ---- CandidateRecord ----

const std::vector<RolloutScore>& ScoreList::empty_list() {
  // One empty vector stands in for all lists without storage, so iterators and references taken
  // from an unassigned ScoreList point to a real object and begin() equals end().
  static const std::vector<RolloutScore> empty;
  return empty;
}

// The short-circuit order puts the id first, so records of different candidates are told apart
// before payloads or scores are looked at. The score lists and the acceptance score settle at once
// when both sides share them, and are compared by content otherwise. Two records that differ only
// in sensor_frames count as equal.
bool CandidateRecord::same_fields_but_frames(const CandidateRecord& other) const {
  return candidate_id == other.candidate_id && payload == other.payload &&
         lever_bundle == other.lever_bundle && parent_id == other.parent_id &&
         source == other.source && status == other.status &&
         minibatch_reward == other.minibatch_reward && train_reward == other.train_reward &&
         heldout_reward == other.heldout_reward && minibatch_scores == other.minibatch_scores &&
         train_scores == other.train_scores && acceptance_score == other.acceptance_score &&
         acceptance_metadata == other.acceptance_metadata;
}

CandidateRecord CandidateRecord::without_frames() const {
  // Starts from a default record instead of copying everything and clearing the frames, so the
  // frames are never copied at all. The acceptance score is shared like the score lists, while the
  // payload map and the acceptance metadata are real copies that can be changed on their own.
  CandidateRecord copy;
  copy.candidate_id = candidate_id;
  copy.payload = payload;
  copy.lever_bundle = lever_bundle;
  copy.parent_id = parent_id;
  copy.source = source;
  copy.status = status;
  copy.minibatch_reward = minibatch_reward;
  copy.train_reward = train_reward;
  copy.heldout_reward = heldout_reward;
  copy.minibatch_scores = minibatch_scores;
  copy.train_scores = train_scores;
  copy.acceptance_score = acceptance_score;
  copy.acceptance_metadata = acceptance_metadata;
  return copy;
}

void CandidateRecord::replace_acceptance_metadata(Json metadata) {
  // Anything that is not an object, null included, becomes an empty object, because the generation
  // can only be carried over into an object and the field is stored through an object codec.
  if (!metadata.is_object()) metadata = Json::object();
  // A generation in the new metadata wins; the old one is only carried over when the new has none.
  // With {"generation": 3, "a": 1} in place, {"b": 2} becomes {"b": 2, "generation": 3}, and
  // {"generation": 4} stays as it is. The other old keys are dropped.
  if (acceptance_metadata.is_object() && !metadata.contains("generation")) {
    const auto generation = acceptance_metadata.find("generation");
    if (generation != acceptance_metadata.end()) metadata["generation"] = *generation;
  }
  // Has to come last: the generation above is copied out of the old object, which this assignment
  // destroys.
  acceptance_metadata = std::move(metadata);
}

const record::RecordSpec<CandidateRecord>& CandidateRecord::spec() {
  using R = CandidateRecord;
  // The two score lists and the acceptance score are held shared in memory and need their own
  // codecs to look like plain JSON. The defaults of the last three fields match those of a new
  // CandidateRecord: no frames, a null score and an empty metadata object.
  static const record::RecordSpec<R> spec{
      "CandidateRecord",
      record::UnknownFields::Ignore,
      {
          field("candidate_id", &R::candidate_id),
          field("payload", &R::payload),
          field("lever_bundle", &R::lever_bundle),
          field("parent_id", &R::parent_id).require_in_array_form(),
          field("source", &R::source),
          field("status", &R::status),
          field("minibatch_reward", &R::minibatch_reward).require_in_array_form(),
          field("train_reward", &R::train_reward).require_in_array_form(),
          field("heldout_reward", &R::heldout_reward).require_in_array_form(),
          field("minibatch_scores", &R::minibatch_scores, ScoreListCodec{}),
          field("train_scores", &R::train_scores, ScoreListCodec{}),
          defaulted("sensor_frames", &R::sensor_frames, std::vector<SensorFrame>{}),
          defaulted("acceptance_score", &R::acceptance_score, SharedJsonCodec{}, SharedJson()),
          defaulted("acceptance_metadata", &R::acceptance_metadata, record::JsonObjectCodec{},
                    Json::object()),
      },
  };
  return spec;
}

Json CandidateRecord::to_json() const { return record::write_record(*this); }
Result<CandidateRecord> CandidateRecord::from_value(const Json& value) {
  return record::read_json_value<CandidateRecord>(value);
}
Json CandidateRecord::list_to_json(const std::vector<CandidateRecord>& candidates) {
  return write_list(candidates);
}
Result<std::vector<CandidateRecord>> CandidateRecord::list_from_value(const Json& value) {
  return read_list<CandidateRecord>(value);
}

// ---- AcceptanceDecision and FrontierMember ----

const record::RecordSpec<AcceptanceDecision>& AcceptanceDecision::spec() {
  using R = AcceptanceDecision;
  // Only best_train_reward has a codec of its own, because its minus infinity has to survive the
  // trip through null. The optional candidate_train_reward keeps the ordinary codec, where null
  // simply means that there is no reward.
  static const record::RecordSpec<R> spec{
      "AcceptanceDecision",
      record::UnknownFields::Ignore,
      {
          field("candidate_id", &R::candidate_id),
          field("parent_id", &R::parent_id),
          field("accepted_minibatch", &R::accepted_minibatch),
          field("accepted_full_train", &R::accepted_full_train),
          field("reason", &R::reason),
          field("candidate_minibatch_reward", &R::candidate_minibatch_reward),
          field("parent_minibatch_reward", &R::parent_minibatch_reward),
          field("candidate_train_reward", &R::candidate_train_reward).require_in_array_form(),
          field("best_train_reward", &R::best_train_reward, BestTrainRewardCodec{}),
          field("comparison_result", &R::comparison_result),
          defaulted("score", &R::score, Json(nullptr)),
      },
  };
  return spec;
}

Json AcceptanceDecision::to_json() const { return record::write_record(*this); }
Result<AcceptanceDecision> AcceptanceDecision::from_value(const Json& value) {
  return record::read_json_value<AcceptanceDecision>(value);
}

// Builds the object by hand, since a frontier member is never read back and so has no spec. All
// five keys are present whatever the member holds, with null for a missing parent. The rewards
// still go through the record codecs, so their numbers take the same form as in the other records.
Json FrontierMember::to_json() const {
  return Json::object({
      {"candidate_id", candidate_id},
      {"parent_id", parent_id ? Json(*parent_id) : Json(nullptr)},
      {"source", source},
      {"train_reward", record::Codec<double>{}.write(train_reward)},
      {"heldout_reward", optional_double_json(heldout_reward)},
  });
}

Json FrontierMember::list_to_json(const std::vector<FrontierMember>& members) {
  // Starting from an explicit array makes an empty frontier come out as [] and not as null.
  Json out = Json::array();
  for (const auto& member : members) out.push_back(member.to_json());
  return out;
}

// ---- ProposedCandidate ----

const record::RecordSpec<ProposedCandidate>& ProposedCandidate::spec() {
  using R = ProposedCandidate;
  // The one record here that keeps unknown keys: they are collected in `extra` and so are not lost
  // when a proposal is read and written again. It is also the only one limited to the object form,
  // as keys without a field have no place in an array. A key that becomes a field here stops
  // appearing in `extra`.
  static const record::RecordSpec<R> spec{
      "ProposedCandidate",
      record::UnknownFields::Keep,
      {
          defaulted("payload", &R::payload, CandidatePayload{}),
          field("lever_bundle", &R::lever_bundle),
          defaulted("proposal_type", &R::proposal_type, std::string()),
          defaulted("parent_candidate_ids", &R::parent_candidate_ids, std::vector<std::string>{}),
          defaulted("rationale", &R::rationale, std::string()),
          defaulted("evidence", &R::evidence, Json(nullptr)),
          defaulted("metadata", &R::metadata, record::JsonObjectCodec{}, Json::object()),
      },
      &R::extra,
      /*map_only=*/true,
  };
  return spec;
}

Json ProposedCandidate::serialize() const { return record::write_record(*this); }
Result<ProposedCandidate> ProposedCandidate::deserialize(const Json& value) {
  return record::read_json_value<ProposedCandidate>(value);
}
Json ProposedCandidate::list_to_json(const std::vector<ProposedCandidate>& proposals) {
  return write_list(proposals);
}
Result<std::vector<ProposedCandidate>> ProposedCandidate::list_from_value(const Json& value) {
  return read_list<ProposedCandidate>(value);
}

// ---- Rollout failures ----

const record::RecordSpec<ProviderSignal>& ProviderSignal::spec() {
  using R = ProviderSignal;
  // A signal that lacks the two flags reads as neither overload nor retryable.
  static const record::RecordSpec<R> spec{
      "ProviderSignal",
      record::UnknownFields::Ignore,
      {
          field("status_code", &R::status_code),
          field("provider_error_code", &R::provider_error_code),
          defaulted("overload", &R::overload, false),
          defaulted("retryable", &R::retryable, false),
      },
  };
  return spec;
}

Json ProviderSignal::to_json() const { return record::write_record(*this); }
Result<ProviderSignal> ProviderSignal::from_value(const Json& value) {
  return record::read_json_value<ProviderSignal>(value);
}

const record::RecordSpec<FailedRolloutAttempt>& FailedRolloutAttempt::spec() {
  using R = FailedRolloutAttempt;
  // Holds two nested records, the failure payload and the provider signal. No field has a default
  // here, unlike the flags inside the signal.
  static const record::RecordSpec<R> spec{
      "FailedRolloutAttempt",
      record::UnknownFields::Ignore,
      {
          field("candidate_id", &R::candidate_id),
          field("stage", &R::stage),
          field("example_id", &R::example_id),
          field("job_id", &R::job_id),
          field("attempt", &R::attempt),
          field("max_attempts", &R::max_attempts),
          field("failure", &R::failure),
          field("provider_signal", &R::provider_signal),
      },
  };
  return spec;
}

Json FailedRolloutAttempt::to_json() const { return record::write_record(*this); }
Result<FailedRolloutAttempt> FailedRolloutAttempt::from_value(const Json& value) {
  return record::read_json_value<FailedRolloutAttempt>(value);
}
Json FailedRolloutAttempt::list_to_json(const std::vector<FailedRolloutAttempt>& attempts) {
  return write_list(attempts);
}
Result<std::vector<FailedRolloutAttempt>> FailedRolloutAttempt::list_from_value(
    const Json& value) {
  return read_list<FailedRolloutAttempt>(value);
}

const record::RecordSpec<StoredRolloutFailure>& StoredRolloutFailure::spec() {
  using R = StoredRolloutFailure;
  static const record::RecordSpec<R> spec{
      "StoredRolloutFailure",
      record::UnknownFields::Ignore,
      {
          field("candidate_id", &R::candidate_id),
          field("stage", &R::stage),
          field("example_id", &R::example_id),
          field("failure", &R::failure),
      },
  };
  return spec;
}

Json StoredRolloutFailure::to_json() const { return record::write_record(*this); }
Result<StoredRolloutFailure> StoredRolloutFailure::from_value(const Json& value) {
  // Calls the buffered reader directly, so that a failure read on its own and one read inside a
  // list report a too-long array in the same words.
  return BufferedRecordCodec<StoredRolloutFailure>::read_buffered(value);
}
Json StoredRolloutFailure::list_to_json(const std::vector<StoredRolloutFailure>& failures) {
  return write_list(failures);
}
Result<std::vector<StoredRolloutFailure>> StoredRolloutFailure::list_from_value(
    const Json& value) {
  return read_buffered_list<StoredRolloutFailure>(value);
}

// ---- Usage totals and stored outcomes ----

const record::RecordSpec<UsageTotals>& UsageTotals::spec() {
  using R = UsageTotals;
  // Ignoring unknown keys matters beyond this record: SpentWork puts its cost_usd key into this
  // same object and reads the counts back through this spec. Refusing unknown keys would make
  // every spent-work object with a cost unreadable.
  static const record::RecordSpec<R> spec{
      "UsageTotals",
      record::UnknownFields::Ignore,
      {
          field("prompt_tokens", &R::prompt_tokens),
          field("completion_tokens", &R::completion_tokens),
          field("total_tokens", &R::total_tokens),
          field("rollout_calls", &R::rollout_calls),
          field("proposer_calls", &R::proposer_calls),
      },
  };
  return spec;
}

Json UsageTotals::to_json() const { return record::write_record(*this); }
Result<UsageTotals> UsageTotals::from_value(const Json& value) {
  return record::read_json_value<UsageTotals>(value);
}

Json SpentWork::to_json() const {
  // Begins with the object of the usage counts and adds the cost beside them, so the two share one
  // flat object. An unknown cost leaves the key out, and a cost that is not finite is written as
  // null; from_value reads both as no cost.
  Json value = usage.to_json();
  if (cost_usd) value["cost_usd"] = quarn_optimizer_platform::json::finite_or_null(*cost_usd);
  return value;
}

std::optional<SpentWork> SpentWork::from_value(const Json& value) {
  // This check comes before the usage is read because the counts can also be read from an array
  // form, which must not pass for spent work, and because the key lookup below needs an object.
  if (!value.is_object()) return std::nullopt;
  auto usage = UsageTotals::from_value(value);
  // The error is dropped on purpose of the return type: a caller learns only that there is no
  // spent work, not which count was wrong.
  if (!usage.ok()) return std::nullopt;
  SpentWork spent;
  spent.usage = std::move(usage).value();
  // A cost of another type, such as null or a string, does not spoil the record; the counts are
  // kept and the cost stays unset. An integer is accepted too, so 2 is read as 2.0.
  if (auto cost = value.find("cost_usd"); cost != value.end() && cost->is_number()) {
    spent.cost_usd = cost->get<double>();
  }
  return spent;
}

// total_tokens is summed like any other count and not derived from the two before it. Merging
// prompt 3, completion 2, total 0 into 10, 5, 15 gives 13, 7, 15. Being unsigned, a sum past 64
// bits wraps around instead of failing.
void UsageTotals::merge(UsageTotals& totals, const UsageTotals& other) {
  totals.prompt_tokens += other.prompt_tokens;
  totals.completion_tokens += other.completion_tokens;
  totals.total_tokens += other.total_tokens;
  totals.rollout_calls += other.rollout_calls;
  totals.proposer_calls += other.proposer_calls;
}

namespace {

// The first key holding a non-negative integer that fits in 64 bits; values
// under several keys are never added.
std::uint64_t first_token_count(const Json& usage, std::initializer_list<const char*> keys) {
  if (!usage.is_object()) return 0;
  // The order of the keys is their priority, and a key whose value is unusable is passed over for
  // the next. With {"prompt_tokens": -1, "input_tokens": 7} the result is 7, but with 0 in place
  // of -1 it is 0, since zero is a valid count. A number with a fraction part, even 12.0, is
  // passed over as well.
  for (const char* key : keys) {
    const auto found = usage.find(key);
    if (found == usage.end()) continue;
    // Asked before the signed case, because a count above the signed 64-bit maximum would not
    // survive being fetched as a signed integer.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // Reached by values stored as signed integers; the sign is checked before the cast, which
    // would otherwise turn -1 into the largest unsigned value.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
  }
  // A usage object without a usable key gives the same 0 as one that reports zero, so callers
  // cannot tell the two apart.
  return 0;
}

}  // namespace

std::uint64_t usage_prompt_tokens(const Json& usage) {
  return first_token_count(usage, {"prompt_tokens", "input_tokens", "inputTokens", "promptTokens"});
}

std::uint64_t usage_completion_tokens(const Json& usage) {
  // The reasoning counts come last and serve only when no output count is found. With
  // output_tokens 50 and reasoning_output_tokens 20 the result is 50, not 70; with the reasoning
  // count alone it is 20.
  return first_token_count(usage, {"completion_tokens", "output_tokens", "outputTokens",
                                   "completionTokens", "reasoning_output_tokens",
                                   "reasoningOutputTokens"});
}

const record::RecordSpec<StoredRolloutOutcome>& StoredRolloutOutcome::spec() {
  using R = StoredRolloutOutcome;
  // The nested usage gets the buffered codec as well, so a usage array with more than five
  // elements is reported in the same wording as a too-long outcome.
  static const record::RecordSpec<R> spec{
      "StoredRolloutOutcome",
      record::UnknownFields::Ignore,
      {
          field("candidate_id", &R::candidate_id),
          field("response", &R::response),
          field("reward", &R::reward),
          field("usage", &R::usage, BufferedRecordCodec<UsageTotals>{}),
          field("cost_usd", &R::cost_usd),
          field("cache_key", &R::cache_key),
          field("cache_hit", &R::cache_hit),
          field("stage", &R::stage),
          field("example_id", &R::example_id),
          field("dispatch_wall_seconds", &R::dispatch_wall_seconds),
          field("dispatch_chunk_index", &R::dispatch_chunk_index),
          field("dispatch_chunk_size", &R::dispatch_chunk_size),
      },
  };
  return spec;
}

Json StoredRolloutOutcome::to_json() const { return record::write_record(*this); }
Result<StoredRolloutOutcome> StoredRolloutOutcome::from_value(const Json& value) {
  return BufferedRecordCodec<StoredRolloutOutcome>::read_buffered(value);
}
Json StoredRolloutOutcome::list_to_json(const std::vector<StoredRolloutOutcome>& outcomes) {
  return write_list(outcomes);
}
Result<std::vector<StoredRolloutOutcome>> StoredRolloutOutcome::list_from_value(
    const Json& value) {
  return read_buffered_list<StoredRolloutOutcome>(value);
}

// ---- Active evaluations ----

const record::RecordSpec<GepaActiveCandidateEvaluation>& GepaActiveCandidateEvaluation::spec() {
  using R = GepaActiveCandidateEvaluation;
  // done_ids is left out of the fields because it can be rebuilt: a restored entry starts with an
  // empty one, which reads the scores and failed attempts on first use. A field added to the
  // struct is neither stored nor restored until it is listed here.
  static const record::RecordSpec<R> spec{
      "GepaActiveCandidateEvaluation",
      record::UnknownFields::Ignore,
      {
          defaulted("candidate_id", &R::candidate_id, std::string()),
          defaulted("candidate_index", &R::candidate_index, std::uint64_t{0}),
          defaulted("generation", &R::generation, std::uint64_t{0}),
          defaulted("proposal_index", &R::proposal_index, std::uint64_t{0}),
          defaulted("row_ids", &R::row_ids, std::vector<std::string>{}),
          defaulted("next_row_index", &R::next_row_index, std::uint64_t{0}),
          field("heldout_candidate_index", &R::heldout_candidate_index),
          field("parent_id", &R::parent_id),
          defaulted("scores", &R::scores, std::vector<RolloutScore>{}),
          defaulted("failed_attempts", &R::failed_attempts, std::vector<FailedRolloutAttempt>{}),
          defaulted("sensor_frames", &R::sensor_frames, std::vector<SensorFrame>{}),
          defaulted("reward_sum", &R::reward_sum, 0.0),
          defaulted("usage", &R::usage, UsageTotals{}),
          defaulted("cost_usd", &R::cost_usd, 0.0),
          defaulted("rollout_count", &R::rollout_count, std::uint64_t{0}),
          field("parent_minibatch_reward", &R::parent_minibatch_reward),
          field("decision", &R::decision),
      },
  };
  return spec;
}

Json GepaActiveCandidateEvaluation::to_json() const { return record::write_record(*this); }
Result<GepaActiveCandidateEvaluation> GepaActiveCandidateEvaluation::from_value(
    const Json& value) {
  return record::read_json_value<GepaActiveCandidateEvaluation>(value);
}

// ---- Done example ids ----

void DoneExampleIds::catch_up(const std::vector<std::string>& row_ids,
                              const std::vector<RolloutScore>& scores,
                              const std::vector<FailedRolloutAttempt>& failed) {
  // Decides whether the part of the list already taken in still stands, by its length and its
  // first and last ids. After taking in a, b, c, a list a, b, c, d is kept and only d is new,
  // while a, x is too short and forces a fresh start. The length test has to come first, as it is
  // what makes the index scores_seen_ - 1 valid, and the zero test guards front().
  const bool scores_kept = scores.size() >= scores_seen_ &&
                           (scores_seen_ == 0 ||
                            (scores.front().example_id == first_score_id_ &&
                             scores[scores_seen_ - 1].example_id == last_score_id_));
  const bool failed_kept = failed.size() >= failed_seen_ &&
                           (failed_seen_ == 0 ||
                            (failed.front().example_id == first_failed_id_ &&
                             failed[failed_seen_ - 1].example_id == last_failed_id_));
  // Both lists mark the same map, so a change in either one throws everything away and both are
  // read again. This also clears the row marks, both cursors and the walked list, which the steps
  // below then set up anew.
  if (!scores_kept || !failed_kept) *this = DoneExampleIds();
  const bool rows_same = row_ids.size() == row_count_ &&
                         (row_ids.empty() ||
                          (row_ids.front() == first_row_id_ && row_ids.back() == last_row_id_));
  if (!rows_same) {
    row_count_ = row_ids.size();
    first_row_id_ = row_ids.empty() ? std::string() : row_ids.front();
    last_row_id_ = row_ids.empty() ? std::string() : row_ids.back();
    // Other row ids only send the cursor back to the first row. The done ids do not depend on the
    // rows and stay.
    cursor_ = 0;
  }
  for (; scores_seen_ < scores.size(); ++scores_seen_) {
    // The flags are combined with an or, so an id that failed and was later scored has one entry
    // holding both bits (2 | 1 = 3) and counts once in done_.size().
    done_[scores[scores_seen_].example_id] |= kScored;
  }
  for (; failed_seen_ < failed.size(); ++failed_seen_) {
    done_[failed[failed_seen_].example_id] |= kFailed;
  }
  // The marks are taken after the loops, when the seen count equals the size of the list, so the
  // next call compares against the newest entry taken in. With nothing seen they are left alone,
  // since the check above does not look at them then.
  if (scores_seen_ > 0) {
    first_score_id_ = scores.front().example_id;
    last_score_id_ = scores[scores_seen_ - 1].example_id;
  }
  if (failed_seen_ > 0) {
    first_failed_id_ = failed.front().example_id;
    last_failed_id_ = failed[failed_seen_ - 1].example_id;
  }
}

std::uint64_t DoneExampleIds::next_unscored(const std::vector<std::string>& row_ids,
                                            const std::vector<RolloutScore>& scores,
                                            const std::vector<FailedRolloutAttempt>& failed) {
  // Each public method catches up first, so its answer reflects the lists as passed in. For rows
  // a, b, c with a and c done the cursor stops at 1; once b is done too it runs on to 3, the row
  // count. Failed rows are passed over just like scored ones.
  catch_up(row_ids, scores, failed);
  if (done_.empty() || row_ids.empty()) return 0;
  // Done ids only grow, so the first row not done never moves back.
  while (cursor_ < row_ids.size() && done_.contains(row_ids[cursor_])) ++cursor_;
  return cursor_;
}

bool DoneExampleIds::complete(const std::vector<std::string>& row_ids,
                              const std::vector<RolloutScore>& scores,
                              const std::vector<FailedRolloutAttempt>& failed) {
  catch_up(row_ids, scores, failed);
  // Compares numbers, not membership, which spares a walk over the rows. It therefore relies on
  // the row ids being distinct and on the scores and failures naming only rows of this evaluation.
  // An evaluation without rows is never complete.
  return !row_ids.empty() && done_.size() >= row_ids.size();
}

std::size_t DoneExampleIds::done_count(const std::vector<std::string>& row_ids,
                                      const std::vector<RolloutScore>& scores,
                                      const std::vector<FailedRolloutAttempt>& failed) {
  catch_up(row_ids, scores, failed);
  return done_.size();
}

std::vector<std::size_t> DoneExampleIds::unscored_positions(
    std::uint64_t list, const std::vector<std::string>& identities,
    const std::vector<std::string>& row_ids, const std::vector<RolloutScore>& scores,
    const std::vector<FailedRolloutAttempt>& failed, std::uint64_t limit) {
  // Lists read again from the start clear the walk with everything else.
  catch_up(row_ids, scores, failed);
  // Another list number starts the walk over, and so does a list that is now shorter than the
  // position reached, which would otherwise leave the cursor past its end.
  if (walked_list_ != list || walk_cursor_ > identities.size()) {
    walked_list_ = list;
    walk_cursor_ = 0;
  }
  // Done ids only grow, so the first identity not done never moves back.
  while (walk_cursor_ < identities.size() && done_.contains(identities[walk_cursor_])) {
    // This cursor is kept apart from the one next_unscored moves, because the identities walked
    // here may be another list than row_ids.
    ++walk_cursor_;
  }
  std::vector<std::size_t> out;
  // Looks ahead without moving the cursor, since the positions returned are not done yet: asking
  // again before any result arrives gives the same ones. For identities a to e with a and c done
  // and a limit of 2, the cursor rests at 1 and the result is 1 and 3. A limit of 0 gives an empty
  // result.
  for (std::size_t position = walk_cursor_; position < identities.size() && out.size() < limit;
       ++position) {
    if (!done_.contains(identities[position])) out.push_back(position);
  }
  return out;
}

bool DoneExampleIds::scored(std::string_view example_id, const std::vector<std::string>& row_ids,
                            const std::vector<RolloutScore>& scores,
                            const std::vector<FailedRolloutAttempt>& failed) {
  catch_up(row_ids, scores, failed);
  // The map's transparent hash and comparison let the view be looked up without making a string of
  // it.
  const auto found = done_.find(example_id);
  // An id that only failed is in the map and counts as done elsewhere, but its flags lack the
  // scored bit, so the answer is false.
  return found != done_.end() && (found->second & kScored) != 0;
}

const record::RecordSpec<GepaActiveEvaluation>& GepaActiveEvaluation::spec() {
  using R = GepaActiveEvaluation;
  // measurement_round is left out of the written object while unset, so an evaluation whose rows
  // were never opened again carries no trace of the field. As with the candidate entries, done_ids
  // is not stored.
  static const record::RecordSpec<R> spec{
      "GepaActiveEvaluation",
      record::UnknownFields::Ignore,
      {
          defaulted("stage", &R::stage, std::string()),
          field("candidate_id", &R::candidate_id),
          field("candidate_index", &R::candidate_index),
          defaulted("generation", &R::generation, std::uint64_t{0}),
          defaulted("proposal_index", &R::proposal_index, std::uint64_t{0}),
          defaulted("row_ids", &R::row_ids, std::vector<std::string>{}),
          defaulted("next_row_index", &R::next_row_index, std::uint64_t{0}),
          field("planned_job_id", &R::planned_job_id),
          field("effect_id", &R::effect_id),
          field("reservation_id", &R::reservation_id),
          field("heldout_candidate_index", &R::heldout_candidate_index),
          field("parent_id", &R::parent_id),
          defaulted("scores", &R::scores, std::vector<RolloutScore>{}),
          defaulted("failed_attempts", &R::failed_attempts, std::vector<FailedRolloutAttempt>{}),
          defaulted("sensor_frames", &R::sensor_frames, std::vector<SensorFrame>{}),
          defaulted("reward_sum", &R::reward_sum, 0.0),
          defaulted("usage", &R::usage, UsageTotals{}),
          defaulted("cost_usd", &R::cost_usd, 0.0),
          defaulted("rollout_count", &R::rollout_count, std::uint64_t{0}),
          field("parent_minibatch_reward", &R::parent_minibatch_reward),
          field("decision", &R::decision),
          defaulted("candidate_evaluations", &R::candidate_evaluations,
                    std::vector<GepaActiveCandidateEvaluation>{}),
          field("measurement_round", &R::measurement_round).left_out_when_null(),
      },
  };
  return spec;
}

Json GepaActiveEvaluation::to_json() const { return record::write_record(*this); }
Result<GepaActiveEvaluation> GepaActiveEvaluation::from_value(const Json& value) {
  return record::read_json_value<GepaActiveEvaluation>(value);
}

bool GepaActiveEvaluation::is_rollout_stage(std::string_view stage) {
  // A stage word added to the header must be added here as well. The empty stage of a default
  // evaluation is not a rollout stage.
  return stage == kStageSeedFullTrain || stage == kStageParentMinibatchReference ||
         stage == kStageCandidateMinibatch || stage == kStageCandidateFullTrain ||
         stage == kStageHeldout;
}

Result<std::string> row_example_id(const Json& row) {
  return quarn_optimizer_platform::container_contract::task_identity(row);
}

std::string row_task_id(const Json& row) {
  // Swallows the error that row_example_id would report. Rows without an identity all get the same
  // word, so the result can label a row but not tell rows apart.
  auto identity = row_example_id(row);
  return identity.ok() ? std::move(identity).value() : std::string("unknown");
}

namespace {

Result<std::vector<std::string>> row_identities(const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Json& row : rows) {
    // The first row without an identity ends the whole list with its error. No row is skipped, so
    // on success the ids match the rows one for one and in the same order.
    QUARN_TRY(auto id, row_example_id(row));
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

Result<GepaActiveEvaluation> new_rollout_evaluation(std::string_view stage,
                                                    std::uint64_t candidate_index,
                                                    const std::vector<Json>& rows,
                                                    std::uint64_t generation,
                                                    std::uint64_t proposal_index) {
  // The identities come first, so a bad row fails the call before an evaluation exists. The new
  // evaluation names its candidate by index only; candidate_id and the other optional fields stay
  // unset, and the counters start at zero.
  QUARN_TRY(auto ids, row_identities(rows));
  GepaActiveEvaluation out;
  out.stage = std::string(stage);
  out.candidate_index = candidate_index;
  out.generation = generation;
  out.proposal_index = proposal_index;
  out.row_ids = std::move(ids);
  return out;
}

GepaActiveEvaluation new_rollout_group_evaluation(
    std::string_view stage, std::vector<GepaActiveCandidateEvaluation> entries,
    std::uint64_t generation) {
  GepaActiveEvaluation out;
  out.stage = std::string(stage);
  for (const auto& entry : entries) {
    for (const auto& row_id : entry.row_ids) {
      // The candidate id in front keeps the same row apart for different candidates. Entries c1
      // with rows r1 and r2 and c2 with row r1 give c1:r1, c1:r2 and c2:r1, while each entry's own
      // row ids stay without the prefix.
      out.row_ids.push_back(entry.candidate_id + ":" + row_id);
    }
  }
  // Moved only after the loop above has read the entries. With no entries the result has no rows
  // and does not count as grouped.
  out.candidate_evaluations = std::move(entries);
  out.generation = generation;
  return out;
}

Result<GepaActiveCandidateEvaluation> new_active_candidate_evaluation(
    std::string candidate_id, std::uint64_t candidate_index, const std::vector<Json>& rows,
    std::uint64_t generation, std::uint64_t proposal_index,
    std::optional<std::uint64_t> heldout_candidate_index) {
  // Fails on a bad row just as new_rollout_evaluation does, before anything is moved out of the
  // arguments into an entry.
  QUARN_TRY(auto ids, row_identities(rows));
  GepaActiveCandidateEvaluation out;
  out.candidate_id = std::move(candidate_id);
  out.candidate_index = candidate_index;
  out.generation = generation;
  out.proposal_index = proposal_index;
  out.heldout_candidate_index = heldout_candidate_index;
  out.row_ids = std::move(ids);
  return out;
}

CandidateEvaluation evaluation_from_active_candidate(const GepaActiveCandidateEvaluation& entry) {
  CandidateEvaluation out;
  out.failed_attempts = entry.failed_attempts;
  out.scores = entry.scores;
  out.sensor_frames = entry.sensor_frames;
  out.rollout_count = entry.rollout_count;
  // Counts the rows the entry was given, while the mean below divides by the rollouts counted.
  // With 4 rows, 3 rollouts and a reward sum of 2.4, row_count is 4 and the mean is 0.8, not 0.6,
  // so a reader needs both counts to see that a row is missing from the mean.
  out.row_count = entry.row_ids.size();
  out.usage = entry.usage;
  out.cost_usd = entry.cost_usd;
  // An entry without scored rollouts must not yield NaN.
  out.mean_reward = entry.rollout_count == 0
                        ? 0.0
                        : entry.reward_sum / static_cast<double>(entry.rollout_count);
  return out;
}

}  // namespace quarn_gepa::engine
