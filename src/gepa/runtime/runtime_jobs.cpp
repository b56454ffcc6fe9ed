/*
 * Stores what runtime effects plan, spend and return: their outcomes as JSON, their jobs as
 * payloads or compact summaries, and their budget records. Planning writes the effect, its
 * admission, a reservation and a queued job in one transaction, or else a rejection. Completion
 * writes the finished effect, its timing, the ended reservation, a commit, a release and the job
 * in another. Both write the job through record_runtime_effect_job, which lays the effect's
 * members over the payload and cuts a completed job down to a summary. That summary keeps the
 * stored outcome, which can later be read back from the job.
 */
#include "gepa/runtime/runtime_jobs.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/record.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/text.hpp"
#include "platform/base/numbers.hpp"

namespace quarn_gepa::runtime {

namespace workspace = quarn_optimizer_platform::workspace;
namespace limits = quarn_optimizer_platform::limits;
namespace runtime_records = quarn_optimizer_platform::runtime_records;
namespace jobs = quarn_optimizer_platform::jobs;
namespace sqlite = quarn_optimizer_platform::sqlite;
namespace text = quarn_optimizer_platform::text;
namespace json_reader = quarn_optimizer_platform::json_reader;
namespace record = quarn_optimizer_platform::record;
namespace system = quarn_optimizer_platform::system;
using engine::optimizer_job_status_from_effect_status;
using quarn_optimizer_platform::json::finite_or_null;
using quarn_optimizer_platform::json::optional_number;
using quarn_optimizer_platform::json::optional_text;

namespace {

using quarn_optimizer_platform::numbers::saturating_add;

// Stops at 0 where plain unsigned subtraction would wrap: 100 tokens reserved and 130 used release
// 0, not a huge number.
std::uint64_t saturating_sub(std::uint64_t left, std::uint64_t right) {
  return left > right ? left - right : 0;
}

// An absent number becomes null, so the key is still written.
Json optional_unsigned(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json();
}

using quarn_optimizer_platform::json::non_negative_integer;

// Whether the value holds no more than `levels` arrays and objects one
// inside the other (the value itself counted).
bool nests_within(const Json& value, int levels) {
  if (!value.is_array() && !value.is_object()) return true;
  // A container needs a level of its own: [[1]] fits in 2 levels, but with 1 the inner array is
  // reached with 0 left and fails. The same test bounds the recursion, however deep the value
  // goes.
  if (levels <= 0) return false;
  if (value.is_array()) {
    for (const auto& element : value.get_ref<const Json::array_t&>()) {
      if (!nests_within(element, levels - 1)) return false;
    }
    return true;
  }
  for (const auto& member : value.get_ref<const Json::object_t&>()) {
    if (!nests_within(member.second, levels - 1)) return false;
  }
  return true;
}

// A value that is not an object gives empty metadata rather than an error.
limits::Metadata metadata_of(const Json& object) {
  limits::Metadata out;
  if (object.is_object()) {
    for (auto it = object.begin(); it != object.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

// Runs `body` in one BEGIN IMMEDIATE transaction that is committed whenever
// the body wrote what it meant to write, also when it then reports an error
// (a rejection, an exceeded budget); a storage failure rolls everything back.
template <class T, class Body>
Result<T> in_settling_transaction(WorkspaceStore& store, Body&& body) {
  // SQLite takes the write lock at the start of an immediate transaction, so no other writer can
  // change the budget between the body's reads and its writes.
  QUARN_TRY(auto transaction,
            sqlite::Transaction::begin(store.connection(), sqlite::TransactionKind::Immediate));
  std::optional<OptimizerError> reported;
  auto result = body(reported);
  // An error returned by the body leaves before the commit and so drops the writes. One placed in
  // `reported` is returned after the commit, with the writes kept.
  if (!result.ok()) return result;
  QUARN_CHECK(transaction.commit());
  if (reported) return std::move(*reported);
  return result;
}

}  // namespace

// ---- Stored runtime outcome ----

std::string_view StoredRuntimeOutcome::kind_name() const {
  // Goes by position in the variant, so the order proposer, rollout, batch must hold. from_value
  // chooses its reader by this name.
  switch (kind.index()) {
    case 0: return "proposer";
    case 1: return "rollout";
    default: return "rollout_batch";
  }
}

// Writes the form that from_value reads. A single rollout is written without its candidate id.
// Costs and rewards go through finite_or_null, because JSON has no form for NaN or infinity.
Result<Json> StoredRuntimeOutcome::serialize() const {
  Json out = Json::object();
  out["kind"] = std::string(kind_name());
  if (const auto* proposer = std::get_if<StoredProposerOutcome>(&kind)) {
    out["response"] = proposer->response;
    out["proposals"] = ProposedCandidate::list_to_json(proposer->proposals);
    out["usage"] = proposer->usage.to_json();
    out["cost_usd"] = finite_or_null(proposer->cost_usd);
    out["backend"] = proposer->backend;
    out["workspace"] = optional_text(proposer->workspace);
  } else if (const auto* rollout = std::get_if<StoredRolloutOutcome>(&kind)) {
    out["response"] = rollout->response;
    out["reward"] = finite_or_null(rollout->reward);
    out["usage"] = rollout->usage.to_json();
    out["cost_usd"] = finite_or_null(rollout->cost_usd);
    out["cache_key"] = rollout->cache_key;
    out["cache_hit"] = rollout->cache_hit;
    out["stage"] = rollout->stage;
    out["example_id"] = rollout->example_id;
    out["dispatch_wall_seconds"] = optional_number(rollout->dispatch_wall_seconds);
    out["dispatch_chunk_index"] = optional_unsigned(rollout->dispatch_chunk_index);
    out["dispatch_chunk_size"] = optional_unsigned(rollout->dispatch_chunk_size);
  } else {
    const auto& batch = std::get<StoredRolloutBatchOutcome>(kind);
    out["outcomes"] = StoredRolloutOutcome::list_to_json(batch.outcomes);
    out["failures"] = StoredRolloutFailure::list_to_json(batch.failures);
    // The key is left out when nothing was retried, and from_value reads its absence as an empty
    // list.
    if (!batch.retried_failures.empty()) {
      out["retried_failures"] = StoredRolloutFailure::list_to_json(batch.retried_failures);
    }
  }
  return out;
}

namespace {

// Proposals and usage stay plain JSON at first. The record read thus reports a missing field
// before the contents of either are looked at.
struct ProposerFields {
  Json response;
  Json proposals;
  Json usage;
  double cost_usd = 0.0;
  std::string backend;
  std::optional<std::string> workspace;
};

// A missing response reads as null, while proposals, usage and the others are plain fields without
// a default given here.
const record::RecordSpec<ProposerFields>& proposer_fields_spec() {
  using R = ProposerFields;
  static const record::RecordSpec<R> spec{
      "Proposer",
      record::UnknownFields::Ignore,
      {
          record::defaulted("response", &R::response, Json()),
          record::field("proposals", &R::proposals),
          record::field("usage", &R::usage),
          record::field("cost_usd", &R::cost_usd),
          record::field("backend", &R::backend),
          record::field("workspace", &R::workspace),
      },
  };
  return spec;
}

// Reads a field's value as any JSON value, keeping nothing: the usage of a
// "rollout" outcome is read from the outcome's own value once every field
// has been read, so that a missing or mistyped field is reported before a
// usage that is not one.
struct UsageLeftForLater {
  std::string_view expected() const { return "any valid JSON value"; }
  Result<UsageTotals> read(record::ValueSource& source) const {
    QUARN_TRY(auto value, source.read_json());
    (void)value;
    // Only a placeholder: from_value replaces it with the usage read from the outcome's value.
    return UsageTotals{};
  }
  Json write(const UsageTotals& usage) const { return usage.to_json(); }
};

// The fields of a "rollout" outcome: a batch item's without its candidate.
const record::RecordSpec<StoredRolloutOutcome>& single_rollout_spec() {
  using R = StoredRolloutOutcome;
  static const record::RecordSpec<R> spec{
      "Rollout",
      record::UnknownFields::Ignore,
      {
          record::field("response", &R::response),
          record::field("reward", &R::reward),
          record::field("usage", &R::usage, UsageLeftForLater{}),
          record::field("cost_usd", &R::cost_usd),
          record::field("cache_key", &R::cache_key),
          record::field("cache_hit", &R::cache_hit),
          record::field("stage", &R::stage),
          record::field("example_id", &R::example_id),
          record::field("dispatch_wall_seconds", &R::dispatch_wall_seconds),
          record::field("dispatch_chunk_index", &R::dispatch_chunk_index),
          record::field("dispatch_chunk_size", &R::dispatch_chunk_size),
      },
  };
  return spec;
}

// Used just to obtain the error for a batch without its "outcomes"; from_value reads the lists
// themselves directly.
struct BatchFields {
  Json outcomes;
  Json failures;
};

const record::RecordSpec<BatchFields>& batch_fields_spec() {
  using R = BatchFields;
  static const record::RecordSpec<R> spec{
      "RolloutBatch",
      record::UnknownFields::Ignore,
      {
          record::field("outcomes", &R::outcomes),
          record::defaulted("failures", &R::failures, Json::array()),
      },
  };
  return spec;
}

}  // namespace

// Looks at the "kind" tag first and reads the rest by it. The tag must be a string and match
// exactly; a value of another shape, a missing tag and an unknown tag each give their own JSON
// error.
Result<StoredRuntimeOutcome> StoredRuntimeOutcome::from_value(const Json& value) {
  if (!value.is_object()) {
    return OptimizerError::json(record::invalid_type_message(
        record::describe_json(value), "internally tagged enum StoredRuntimeOutcome"));
  }
  auto kind_it = value.find("kind");
  if (kind_it == value.end()) return OptimizerError::json("missing field `kind`");
  if (!kind_it->is_string()) {
    return OptimizerError::json(
        record::invalid_type_message(record::describe_json(*kind_it), "variant identifier"));
  }
  const std::string tag = kind_it->get<std::string>();
  StoredRuntimeOutcome out;
  if (tag == "proposer") {
    QUARN_TRY(auto fields, record::read_json_value(value, proposer_fields_spec()));
    StoredProposerOutcome proposer;
    proposer.response = std::move(fields.response);
    // Proposals are read before usage, so when both are malformed the error is about the
    // proposals.
    QUARN_TRY(proposer.proposals, ProposedCandidate::list_from_value(fields.proposals));
    QUARN_TRY(proposer.usage, UsageTotals::from_value(fields.usage));
    proposer.cost_usd = fields.cost_usd;
    proposer.backend = std::move(fields.backend);
    proposer.workspace = std::move(fields.workspace);
    out.kind = std::move(proposer);
  } else if (tag == "rollout") {
    QUARN_TRY(auto rollout, record::read_json_value(value, single_rollout_spec()));
    // at() finds the key, because the record read above has already required "usage".
    QUARN_TRY(rollout.usage, UsageTotals::from_value(value.at("usage")));
    out.kind = std::move(rollout);
  } else if (tag == "rollout_batch") {
    // The lists are read where they stand, not copied out first: the fields
    // hold any value, so the record read can only report a missing list.
    const auto outcomes = value.find("outcomes");
    // The record read runs here just for its error on the missing list. The return after it covers
    // the case that the read should succeed.
    if (outcomes == value.end()) {
      QUARN_TRY(auto fields, record::read_json_value(value, batch_fields_spec()));
      (void)fields;
      return OptimizerError::json("missing field `outcomes`");
    }
    StoredRolloutBatchOutcome batch;
    QUARN_TRY(batch.outcomes, StoredRolloutOutcome::list_from_value(*outcomes));
    // Both failure lists may be absent and then stay empty, but one that is present must be
    // readable.
    if (const auto failures = value.find("failures"); failures != value.end()) {
      QUARN_TRY(batch.failures, StoredRolloutFailure::list_from_value(*failures));
    }
    if (const auto retried = value.find("retried_failures"); retried != value.end()) {
      QUARN_TRY(batch.retried_failures, StoredRolloutFailure::list_from_value(*retried));
    }
    out.kind = std::move(batch);
  } else {
    return OptimizerError::json(
        record::unknown_variant_message(tag, {"proposer", "rollout", "rollout_batch"}));
  }
  return out;
}

namespace {

// Without `with_response` the response stays null and is not copied, which matters to callers that
// put it in later by another way.
StoredRolloutOutcome stored_rollout(const runtime::RuntimeRolloutOutcome& outcome,
                                    bool with_response = true) {
  StoredRolloutOutcome stored;
  stored.candidate_id = outcome.candidate_id;
  if (with_response) stored.response = outcome.response_value;
  stored.reward = outcome.reward;
  stored.usage = outcome.usage;
  stored.cost_usd = outcome.cost_usd;
  stored.cache_key = outcome.cache_key;
  stored.cache_hit = outcome.cache_hit;
  stored.stage = outcome.stage;
  stored.example_id = outcome.example_id;
  stored.dispatch_wall_seconds = outcome.dispatch_wall_seconds;
  stored.dispatch_chunk_index = outcome.dispatch_chunk_index;
  stored.dispatch_chunk_size = outcome.dispatch_chunk_size;
  return stored;
}

}  // namespace

// The input points at the response inside `stored` instead of copying it, so `stored` must outlive
// the input. With `names_candidate` false the candidate id is left unset, as for a single rollout,
// whose stored form has none.
RolloutOutcomeInput RolloutOutcomeInput::of_stored(const StoredRolloutOutcome& stored,
                                                   bool names_candidate) {
  RolloutOutcomeInput input;
  if (names_candidate) input.candidate_id = stored.candidate_id;
  input.stored_response = &stored.response;
  input.reward = stored.reward;
  input.cost_usd = stored.cost_usd;
  input.usage = stored.usage;
  input.cache_key = stored.cache_key;
  input.cache_hit = stored.cache_hit;
  input.stage = stored.stage;
  input.example_id = stored.example_id;
  return input;
}

namespace {

// Keeps the outcomes of a batch in their order. The code that later puts responses and their texts
// into place matches them by index.
StoredRuntimeOutcome stored_runtime_outcome_with(const runtime::RuntimeEffectOutcome& outcome,
                                                 bool with_responses) {
  StoredRuntimeOutcome out;
  if (const auto* proposer = std::get_if<runtime::RuntimeProposerOutcome>(&outcome)) {
    out.kind = StoredProposerOutcome{proposer->response, proposer->proposals, proposer->usage,
                                     proposer->cost_usd, proposer->backend, proposer->workspace};
  } else if (const auto* rollout = std::get_if<runtime::RuntimeRolloutOutcome>(&outcome)) {
    StoredRolloutOutcome stored = stored_rollout(*rollout, with_responses);
    // The stored form of a single rollout does not write a candidate, so the id is cleared here to
    // make the record equal to one read back.
    stored.candidate_id.clear();
    out.kind = std::move(stored);
  } else {
    const auto& batch = std::get<runtime::RuntimeRolloutBatchOutcome>(outcome);
    StoredRolloutBatchOutcome stored;
    stored.outcomes.reserve(batch.outcomes.size());
    for (const auto& item : batch.outcomes) {
      stored.outcomes.push_back(stored_rollout(item, with_responses));
    }
    for (const auto& failure : batch.failures) {
      stored.failures.push_back(
          {failure.candidate_id, failure.stage, failure.example_id, failure.failure});
    }
    for (const auto& failure : batch.retried_failures) {
      stored.retried_failures.push_back(
          {failure.candidate_id, failure.stage, failure.example_id, failure.failure});
    }
    out.kind = std::move(stored);
  }
  return out;
}

}  // namespace

// Copies the responses too and leaves `outcome` as it was. The JSON functions below start from the
// form without responses instead.
StoredRuntimeOutcome stored_runtime_outcome(const runtime::RuntimeEffectOutcome& outcome) {
  return stored_runtime_outcome_with(outcome, true);
}

namespace {

// The compact text of the stored value once its responses are in, put
// together from `value` (the record with null responses) and the texts the
// rollouts' responses were written as where they arrived; none unless every
// response has its text.
std::optional<std::string> text_with_response_texts(const Json& value,
                                                    const runtime::RuntimeEffectOutcome& outcome) {
  using quarn_optimizer_platform::json::write_compact_with;
  if (const auto* rollout = std::get_if<runtime::RuntimeRolloutOutcome>(&outcome)) {
    if (!rollout->response_text) return std::nullopt;
    // The given text stands in for the null response, so a large response need not be written out
    // from its tree again.
    return write_compact_with(value, {{"response", *rollout->response_text}});
  }
  const auto* batch = std::get_if<runtime::RuntimeRolloutBatchOutcome>(&outcome);
  // A proposer outcome ends here without a text, and the caller writes out the whole value.
  if (batch == nullptr) return std::nullopt;
  const auto outcomes = value.find("outcomes");
  if (outcomes == value.end() || !outcomes->is_array() ||
      outcomes->size() != batch->outcomes.size()) {
    return std::nullopt;
  }
  // An estimate for the reservation: 2 for the brackets, each text with its comma, and 512 for the
  // other members of an item. Two responses of 100 and 200 bytes give 2 + 101 + 201 + 1024 = 1328.
  // A poor estimate costs a reallocation, not a wrong text.
  std::size_t length = 2;
  for (const auto& item : batch->outcomes) {
    if (!item.response_text) return std::nullopt;
    length += item.response_text->size() + 1;
  }
  std::string items;
  items.reserve(length + 512 * batch->outcomes.size());
  items.push_back('[');
  for (std::size_t index = 0; index < batch->outcomes.size(); ++index) {
    if (index > 0) items.push_back(',');
    // Record and response text belong together by index; the sizes were compared above, so both
    // lists reach equally far.
    items += write_compact_with((*outcomes)[index],
                                {{"response", *batch->outcomes[index].response_text}});
  }
  items.push_back(']');
  // The finished array text then goes in as one member of the outer value, so the items are not
  // written a second time.
  return write_compact_with(value, {{"outcomes", items}});
}

// The record is written with null responses (the key is always written),
// then each response goes into its place, copied or moved by `place`: no
// copy of it in between. With `text`, the value's compact text goes there,
// put together from the responses' texts when each has its own.
template <class Outcome, class Place>
Result<Json> stored_runtime_outcome_value_with(Outcome& outcome, const Place& place,
                                               std::string* text) {
  QUARN_TRY(Json value, stored_runtime_outcome_with(outcome, false).serialize());
  std::optional<std::string> assembled;
  // Must run before the responses are placed: `place` may move a response out and clear its text,
  // and the assembly needs that text.
  if (text != nullptr) assembled = text_with_response_texts(value, outcome);
  if (auto* rollout = std::get_if<runtime::RuntimeRolloutOutcome>(&outcome)) {
    // `value["response"]` replaces the null written by serialize. A proposer outcome passes both
    // branches untouched, since its response was already in the record.
    place(value["response"], rollout->response_value, rollout->response_text);
  } else if (auto* batch = std::get_if<runtime::RuntimeRolloutBatchOutcome>(&outcome)) {
    Json& outcomes = value["outcomes"];
    for (std::size_t index = 0; index < batch->outcomes.size(); ++index) {
      auto& item = batch->outcomes[index];
      place(outcomes[index]["response"], item.response_value, item.response_text);
    }
  }
  // Comes after the responses are in place, because the fallback writes out `value` itself and
  // would otherwise write null responses.
  if (text != nullptr) {
    *text = assembled ? std::move(*assembled) : quarn_optimizer_platform::json::write_compact(value);
  }
  return value;
}

}  // namespace

// Copies each rollout response, so `outcome` can still be used in full afterwards. `text` may be
// null when the caller does not need the written form.
Result<Json> stored_runtime_outcome_value(const runtime::RuntimeEffectOutcome& outcome,
                                          std::string* text) {
  return stored_runtime_outcome_value_with(
      outcome,
      [](Json& to, const Json& response, const std::optional<std::string>&) { to = response; },
      text);
}

// Moves the rollout responses out to spare a copy. Afterwards they are null in `outcome` and their
// texts are gone, while rewards, usage and the other members remain.
Result<Json> take_stored_runtime_outcome_value(runtime::RuntimeEffectOutcome& outcome,
                                               std::string* text) {
  return stored_runtime_outcome_value_with(
      outcome,
      [](Json& to, Json& response, std::optional<std::string>& response_text) {
        to = std::move(response);
        response = nullptr;
        // The text goes with the response; left behind, it would describe a value that is now
        // null.
        response_text.reset();
      },
      text);
}

// Tells a job without an outcome, which gives an empty optional, from one whose outcome cannot be
// read, which gives the error. The job is not changed.
Result<std::optional<StoredRuntimeOutcome>> stored_runtime_outcome_of_job(const OptimizerJob& job) {
  if (!job.payload.is_object() || !job.payload.contains(kRuntimeOutcomeKey)) {
    return std::optional<StoredRuntimeOutcome>();
  }
  QUARN_TRY(auto stored, StoredRuntimeOutcome::from_value(job.payload.at(
                             std::string(kRuntimeOutcomeKey))));
  return std::optional<StoredRuntimeOutcome>(std::move(stored));
}

namespace {

// The "response" members of a stored rollout outcome, or of the items of a
// stored rollout batch in item order, each swapped for an empty object (which
// reads as any response does) until they are given back.
struct TakenResponses {
  bool single = false;
  // Each response with the index of its outcome. Items without a response are skipped, so a batch
  // of three may hold the indexes 0 and 2.
  std::vector<std::pair<std::size_t, Json>> responses;

  // Leaves a value of unexpected shape as it is and reports nothing: from_value reads the same
  // value next and gives the error.
  static TakenResponses take(Json& value) {
    TakenResponses taken;
    if (!value.is_object()) return taken;
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return taken;
    if (*kind == "rollout") {
      taken.single = true;
      taken.take_from(value, 0);
    } else if (*kind == "rollout_batch") {
      const auto outcomes = value.find("outcomes");
      if (outcomes == value.end() || !outcomes->is_array()) return taken;
      for (std::size_t index = 0; index < outcomes->size(); ++index) {
        taken.take_from((*outcomes)[index], index);
      }
    }
    return taken;
  }

  // Undoes `take` on the same value, which must not have changed shape in between. The list is
  // emptied afterwards, so a second call does nothing.
  void give_back(Json& value) {
    for (auto& [index, response] : responses) {
      Json& outcome = single ? value : value["outcomes"][index];
      std::swap(outcome["response"], response);
    }
    responses.clear();
  }

 private:
  void take_from(Json& outcome, std::size_t index) {
    if (!outcome.is_object()) return;
    const auto response = outcome.find("response");
    if (response == outcome.end()) return;
    // The empty object enters the list first and is then swapped with the response, which puts it
    // in the response's place without a copy.
    responses.emplace_back(index, Json::object());
    std::swap(responses.back().second, *response);
  }
};

}  // namespace

// Reads the outcome without copying its responses. After success they live in the result, and the
// job's payload keeps empty objects in their places, so it must not be stored again as the full
// outcome. After an error the payload is as it was.
Result<std::optional<StoredRuntimeOutcome>> take_stored_runtime_outcome_of_job(OptimizerJob& job) {
  if (!job.payload.is_object()) return std::optional<StoredRuntimeOutcome>();
  const auto found = job.payload.find(std::string(kRuntimeOutcomeKey));
  if (found == job.payload.end()) return std::optional<StoredRuntimeOutcome>();
  // The responses are set aside first, so that from_value copies empty objects instead of whole
  // response trees.
  TakenResponses taken = TakenResponses::take(*found);
  auto read = StoredRuntimeOutcome::from_value(*found);
  if (!read.ok()) {
    // The caller keeps the job after an error, so its responses go back before the error is
    // returned.
    taken.give_back(*found);
    return std::move(read).error();
  }
  StoredRuntimeOutcome stored = std::move(read).value();
  if (auto* rollout = std::get_if<StoredRolloutOutcome>(&stored.kind)) {
    if (!taken.responses.empty()) rollout->response = std::move(taken.responses.front().second);
  } else if (auto* batch = std::get_if<StoredRolloutBatchOutcome>(&stored.kind)) {
    for (auto& [index, response] : taken.responses) {
      // Items are read in order, so the index taken from the JSON list also fits the list that was
      // read.
      if (index < batch->outcomes.size()) batch->outcomes[index].response = std::move(response);
    }
  }
  return std::optional<StoredRuntimeOutcome>(std::move(stored));
}

// ---- Runtime job records ----

OptimizerJobKind runtime_effect_job_kind(std::string_view effect_kind) {
  if (effect_kind == "container_rollout") return OptimizerJobKind::Rollout;
  if (effect_kind == "candidate_proposal") return OptimizerJobKind::Proposer;
  // Effect kinds other than the two above are filed as checkpoint jobs rather than refused.
  return OptimizerJobKind::Checkpoint;
}

// The parent's id is looked up just when "candidate_id" is absent. If that key is there but holds
// no string, the result is none, without falling back to the parent.
std::optional<std::string> runtime_effect_candidate_id(const RuntimeEffectRecord& effect) {
  if (!effect.payload.is_object()) return std::nullopt;
  const char* key = effect.payload.contains("candidate_id") ? "candidate_id"
                                                            : "parent_candidate_id";
  auto found = effect.payload.find(key);
  if (found == effect.payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

namespace {

// Keys that `source` lacks stay absent from `out`, while a null that is present is copied. A
// source that is no object changes nothing.
void copy_present(Json& out, const Json& source, std::initializer_list<const char*> keys) {
  if (!source.is_object()) return;
  for (const char* key : keys) {
    auto found = source.find(key);
    if (found != source.end()) out[key] = *found;
  }
}

}  // namespace

// Keeps the identifying members, scores, usage and references of a frame; members outside the list
// are dropped.
Json compact_sensor_frame_value_summary(const Json& frame) {
  Json out = Json::object();
  copy_present(out, frame,
               {"sensor_frame_id", "candidate_id", "rollout_id", "example_id", "task_id", "split",
                "evaluation_stage", "reward", "status", "success_status", "objective_scores",
                "usage", "trace_digest", "failure", "artifact_refs"});
  return out;
}

// Lists of scores and frames are replaced by their lengths, so a summary does not grow with the
// number of evaluations. A candidate that is no object gives an empty summary.
Json compact_candidate_value_summary(const Json& candidate, bool with_frames) {
  Json out = Json::object();
  if (!candidate.is_object()) return out;
  copy_present(out, candidate,
               {"candidate_id", "parent_id", "source", "status", "minibatch_reward",
                "train_reward", "heldout_reward", "acceptance_score", "payload"});
  if (candidate.contains("minibatch_scores") && candidate["minibatch_scores"].is_array()) {
    out["minibatch_score_count"] = candidate["minibatch_scores"].size();
  }
  if (candidate.contains("train_scores") && candidate["train_scores"].is_array()) {
    out["train_score_count"] = candidate["train_scores"].size();
  }
  if (candidate.contains("sensor_frames") && candidate["sensor_frames"].is_array()) {
    const Json& frames = candidate["sensor_frames"];
    out["sensor_frame_count"] = frames.size();
    // A proposer request names its candidates' frames instead of carrying
    // them: the count is theirs.
    const std::string named_key(kStoredSensorFramesKey);
    // The named count is used just when the list is empty: an empty "sensor_frames" beside a
    // stored count of 12 gives 12, while a list with frames keeps its own length.
    if (frames.empty() && candidate.contains(named_key) && candidate[named_key].is_object() &&
        candidate[named_key].contains("count")) {
      out["sensor_frame_count"] = candidate[named_key]["count"];
    }
    if (with_frames) {
      Json summaries = Json::array();
      for (const auto& frame : frames) summaries.push_back(compact_sensor_frame_value_summary(frame));
      out["sensor_frames"] = std::move(summaries);
    }
  }
  return out;
}

// Keeps the ids of one rollout and a shortened request. Members that are absent stay absent, and a
// rollout that is no object gives an empty summary.
Json compact_runtime_rollout_dispatch_summary(const Json& rollout) {
  Json out = Json::object();
  if (!rollout.is_object()) return out;
  copy_present(out, rollout, {"candidate_id", "stage", "example_id", "task_id"});
  if (rollout.contains("request")) {
    const Json& request = rollout["request"];
    Json summary = Json::object();
    copy_present(summary, request, {"task_id", "candidate_id", "policy", "candidate"});
    // The task is cut to five members, so whatever else it holds does not reach the job's summary.
    if (request.is_object() && request.contains("task")) {
      Json task = Json::object();
      copy_present(task, request["task"],
                   {"task_id", "task_instance_id", "split", "seed", "objective"});
      summary["task"] = std::move(task);
    }
    out["request_summary"] = std::move(summary);
  }
  return out;
}

Json compact_runtime_request_summary(const Json& request) {
  Json out = Json::object();
  out["schema"] = "quarn_gepa.runtime_request_summary.v1";
  // The two marks are set before the type check, so even a request that is no object gives a
  // summary recognisable as one.
  out["storage_compacted"] = true;
  if (!request.is_object()) return out;
  copy_present(out, request,
               {"backend", "execution_mode", "runtime_substrate", "model", "generation",
                "proposal_count", "target_modules", "parent_candidate_id", "workspace_root",
                "run_artifact_dir", "proposal_artifact_dir"});
  // A proposer's request holds every candidate with every frame it was
  // evaluated on; the frames are stored once in the workspace's own table,
  // and a stored summary repeating them would make each proposer job of a
  // long run as large as the run's whole history. Their counts stay.
  if (request.contains("parent")) {
    out["parent"] = compact_candidate_value_summary(request["parent"], /*with_frames=*/false);
  }
  // A "candidates" member that is not an array leaves out both the count and the summaries.
  if (request.contains("candidates") && request["candidates"].is_array()) {
    const Json& candidates = request["candidates"];
    out["candidate_count"] = candidates.size();
    Json summaries = Json::array();
    for (const auto& candidate : candidates) {
      summaries.push_back(compact_candidate_value_summary(candidate, /*with_frames=*/false));
    }
    out["candidates"] = std::move(summaries);
  }
  // Each pool shrinks to its row count and task ids; the rows themselves are dropped.
  // "schema_version" stands among the pools in the same object and is copied as it is.
  if (request.contains("task_pool_rows")) {
    const Json& pools = request["task_pool_rows"];
    Json summary = Json::object();
    if (pools.is_object()) {
      for (auto it = pools.begin(); it != pools.end(); ++it) {
        if (it.key() == "schema_version") {
          summary["schema_version"] = it.value();
          continue;
        }
        const Json& pool = it.value();
        std::uint64_t row_count = 0;
        // A stated row_count goes before the length of "rows": a pool stating 40 while carrying 10
        // rows gives 40. If the stated count is not usable the rows are counted, and with neither
        // the result is 0.
        if (pool.is_object() && pool.contains("row_count") &&
            non_negative_integer(pool["row_count"])) {
          row_count = *non_negative_integer(pool["row_count"]);
        } else if (pool.is_object() && pool.contains("rows") && pool["rows"].is_array()) {
          row_count = pool["rows"].size();
        }
        Json entry = Json::object();
        entry["row_count"] = row_count;
        if (pool.is_object() && pool.contains("task_ids")) entry["task_ids"] = pool["task_ids"];
        summary[it.key()] = std::move(entry);
      }
    }
    out["task_pool_rows"] = std::move(summary);
  }
  copy_present(out, request, {"frontier_summary", "minibatch_failures", "merge_evidence_artifacts"});
  if (request.contains("rollout_trace_artifact_refs")) {
    const Json& refs = request["rollout_trace_artifact_refs"];
    // The references are replaced by their number; a member that is no array counts as 0.
    out["rollout_trace_artifact_ref_count"] = refs.is_array() ? refs.size() : 0;
  }
  return out;
}

namespace {

// The summary of `payload` with the members of `own` (when given) standing in
// for its members of the same names. The members kept whole are moved out of
// `own`, and out of `payload` unless it is const. With `outcome_given`, a
// runtime_outcome member is kept as a null stand-in, for a caller writing its
// text as given.
template <class Payload>
Json job_summary(Payload& payload, Json* own = nullptr, bool outcome_given = false) {
  Json out = Json::object();
  out["schema_version"] = "quarn_gepa.runtime_job_summary.v1";
  out["storage_compacted"] = true;
  const bool is_object = payload.is_object();
  // With `own` given the work goes on even when the payload is no object, so the members from the
  // effect still reach the summary.
  if (!is_object && own == nullptr) return out;
  // The summary has a schema_version of its own, so the payload's version is kept under another
  // name.
  if (is_object && payload.contains("schema_version")) {
    out["original_schema_version"] = payload["schema_version"];
  }
  // Of the payload's members just these survive whole. A member newly added to `own` in
  // record_runtime_effect_job must be listed here as well, or a completed job would lose it.
  for (const char* key :
       {"dispatch_kind", "runtime_effect_id", "effect_kind", "lane", "subject_type", "subject_id",
        "idempotency_key", "cache_key", "budget_reservation_id", "queue_state", "generation",
        "parent_candidate_id", "candidate_id", "stage", "example_id", "task_id",
        "proposer_workspace_dir", "effect_payload", "runtime_outcome"}) {
    if (own != nullptr) {
      // The effect's own member goes before the payload's: "queue_state" becomes "completed"
      // although the stored payload may still say "queued".
      auto mine = own->find(key);
      if (mine != own->end()) {
        out[key] = std::move(*mine);
        continue;
      }
    }
    if (!is_object) continue;
    auto found = payload.find(key);
    if (found == payload.end()) continue;
    if (outcome_given && key == kRuntimeOutcomeKey) {
      out[key] = nullptr;
      continue;
    }
    // A const payload belongs to a caller that goes on using it, so its members are copied;
    // otherwise they are moved.
    if constexpr (std::is_const_v<Payload>) {
      out[key] = *found;
    } else {
      out[key] = std::move(*found);
    }
  }
  if (!is_object) return out;
  // "request" and "rollouts" are not among the keys above, so they are still whole here even when
  // the payload is being moved from.
  if (payload.contains("request")) {
    out["request_summary"] = compact_runtime_request_summary(payload["request"]);
  }
  if (payload.contains("rollouts") && payload["rollouts"].is_array()) {
    const Json& rollouts = payload["rollouts"];
    out["rollout_count"] = rollouts.size();
    Json summaries = Json::array();
    for (const auto& rollout : rollouts) {
      summaries.push_back(compact_runtime_rollout_dispatch_summary(rollout));
    }
    out["rollouts"] = std::move(summaries);
  }
  return out;
}

}  // namespace

// Copies what it keeps, because the argument is const and the template takes its const branch.
Json runtime_job_summary(const Json& payload) { return job_summary(payload); }

// Inside the function `payload` is a plain lvalue, so the template takes its non-const branch and
// moves members out. The argument must not be used as a payload afterwards.
Json runtime_job_summary(Json&& payload) { return job_summary(payload); }

// Builds the job anew from the request, carries over the state of a stored job unless the new one
// is pending, lays the effect's members over the payload and writes it. Planning calls it with a
// dispatch payload and status Pending; completion calls it without one, so the payload comes from
// the stored job or from the caller's copy of it.
Status record_runtime_effect_job(WorkspaceStore& store, const RuntimeEffectJobRequest& request) {
  OptimizerJob job = OptimizerJob::create(request.job_id, request.run_id, request.kind);
  job.status = request.status;
  job.candidate_id = request.candidate_id;
  // Rollout jobs start with up to 3 attempts and a backoff of 2 seconds for the failure types
  // listed; other kinds get one attempt. A stored job's own policy replaces this below.
  if (request.kind == OptimizerJobKind::Rollout) {
    job.retry_policy.max_attempts = 3;
    job.retry_policy.backoff_seconds = 2;
    job.retry_policy.retryable_failure_types = {"quarn_optimizer_http_error",
                                                "quarn_optimizer_container_error",
                                                "quarn_optimizer_failed"};
  } else {
    job.retry_policy = jobs::RetryPolicy::one_attempt();
  }
  // The stored job's payload, when the caller holds it and there is a stored job.
  const Json* held = nullptr;
  if (request.status == OptimizerJobStatus::Pending) {
    // A planned job has not started its attempt yet: effect attempt 1 is stored as job attempt 0.
    // An effect attempt of 0 stays 0 instead of going below it.
    job.attempt = request.effect.attempt > 0 ? request.effect.attempt - 1 : 0;
  } else {
    job.attempt = request.effect.attempt;
    // When the caller holds the stored payload it is not read a second time, as it may be large.
    QUARN_TRY(auto existing,
              workspace::maybe_optimizer_job(store, request.run_id, request.job_id,
                                             request.stored_payload != nullptr
                                                 ? workspace::JobRead::WithoutPayload
                                                 : workspace::JobRead::Whole));
    if (existing) {
      // `job` was created fresh, so lease, heartbeat, attempt and retry state come from the stored
      // job; without this the write would carry blank ones.
      job.lease_id = existing->lease_id;
      job.worker_id = existing->worker_id;
      job.leased_at = existing->leased_at;
      job.lease_expires_at = existing->lease_expires_at;
      job.heartbeat_at = existing->heartbeat_at;
      job.next_retry_at = existing->next_retry_at;
      job.attempt = existing->attempt;
      job.retry_policy = existing->retry_policy;
      job.payload = std::move(existing->payload);
      // Set just when a job was found, so a payload lent by the caller is not used for a job that
      // has no stored record.
      held = request.stored_payload;
      // A batch effect names its candidates in a list, so its completion
      // finds no single candidate id; the planned job's id stays.
      if (!job.candidate_id) job.candidate_id = existing->candidate_id;
    }
  }
  // The members the job's payload takes from its effect, over those it had.
  const RuntimeEffectRecord& effect = request.effect;
  Json own = Json::object();
  own["runtime_effect_id"] = effect.runtime_effect_id;
  own["effect_kind"] = effect.effect_kind;
  own["lane"] = effect.lane;
  own["subject_type"] = effect.subject_type;
  own["subject_id"] = effect.subject_id;
  own["idempotency_key"] = effect.idempotency_key;
  // The key is left out when the effect has none, so a cache_key already in the payload remains.
  if (effect.cache_key) own["cache_key"] = *effect.cache_key;
  if (request.reservation) own["budget_reservation_id"] = request.reservation->budget_reservation_id;
  own["effect_payload"] = effect.payload;
  own["queue_state"] = request.queue_state;
  job.failure = request.failure;
  const bool summarized = request.status == OptimizerJobStatus::Completed;
  // The short way for a completed job whose payload the caller holds: the summary is built from it
  // directly. A new dispatch payload would replace the held one, so that case takes the longer way
  // below.
  if (held != nullptr && summarized && !request.dispatch_payload) {
    // The summary reads the held payload in place rather than a copy of it,
    // and takes its outcome's text as given rather than copying the tree.
    const std::string* outcome_text = request.stored_outcome_text;
    job.payload = job_summary(*held, &own, outcome_text != nullptr);
    // With both text and value of the outcome at hand, the text is what gets written and the value
    // is handed on with it. `stored_outcome_value` must therefore be one the caller can give up.
    if (outcome_text != nullptr && job.payload.contains(kRuntimeOutcomeKey) &&
        request.stored_outcome_value != nullptr) {
      QUARN_TRY(const bool kept, workspace::record_optimizer_job_keeping_member(
                                     store, job, kRuntimeOutcomeKey, *outcome_text,
                                     std::move(*request.stored_outcome_value)));
      (void)kept;
      return {};
    }
    // Here `job.payload` holds null for the outcome, so the text to store is put together with the
    // given outcome text in that place. Writing the tree alone would store the null.
    if (outcome_text != nullptr && job.payload.contains(kRuntimeOutcomeKey)) {
      return workspace::record_optimizer_job(
          store, job,
          quarn_optimizer_platform::json::write_compact_with(
              job.payload, {{kRuntimeOutcomeKey, *outcome_text}}));
    }
    return workspace::record_optimizer_job(store, job);
  }
  // A copy, because the lines below change the payload and the held one belongs to the caller.
  if (held != nullptr) job.payload = *held;
  if (request.dispatch_payload) {
    // The dispatch payload replaces the earlier payload as a whole; the effect's members are added
    // to it afterwards.
    Json serialized = request.dispatch_payload->to_json();
    if (!serialized.is_object()) {
      return OptimizerError::invariant("GEPA runtime dispatch payload is not an object");
    }
    job.payload = std::move(serialized);
  }
  if (!job.payload.is_object()) job.payload = Json::object();
  // The effect's members are laid over those of the same name. This comes before the summary,
  // which therefore shows the new queue_state and reservation.
  for (auto member : own.items()) job.payload[member.key()] = std::move(member.value());
  if (summarized) job.payload = runtime_job_summary(std::move(job.payload));
  // Measured on the payload as it will be stored, after the merge and the summary. The planner
  // uses the answer to decide whether the job may be read back without its payload.
  if (request.payload_within_reader_depth != nullptr) {
    *request.payload_within_reader_depth =
        nests_within(job.payload, json_reader::Reader::kMaxDepth);
  }
  // A planned job is read next to be run: its payload is kept for that read.
  if (request.status == OptimizerJobStatus::Pending) {
    QUARN_TRY(const bool kept,
              workspace::record_optimizer_job_keeping_payload(store, std::move(job)));
    (void)kept;
    return {};
  }
  return workspace::record_optimizer_job(store, job);
}

// ---- Planning ----

Result<PlannedRuntimeEffect> record_runtime_effect_planned(WorkspaceStore& store,
                                                           RuntimeEffectPlanRequest request,
                                                           const system::Clock& clock) {
  // Plans one effect. An effect whose job already exists is returned as stored; otherwise its
  // estimate is held against the budget, and it is either rejected with an error or admitted with
  // a reservation and a queued job.
  return in_settling_transaction<PlannedRuntimeEffect>(
      store, [&](std::optional<OptimizerError>& reported) -> Result<PlannedRuntimeEffect> {
        // The limits are read inside the transaction, so the estimate is checked against those in
        // force when the effect is written.
        QUARN_TRY(auto run_limits, workspace::required_run_limits(store.connection(), request.run_id));
        QUARN_CHECK(request.estimate.validate_for_limits(request.run_id, request.effect_kind,
                                                         run_limits));
        runtime_records::RuntimeEffectInput input;
        input.run_id = request.run_id;
        input.effect_kind = request.effect_kind;
        input.lane = request.lane;
        input.status = "planned";
        input.subject_type = request.subject_type;
        input.subject_id = request.subject_id;
        input.idempotency_key = request.idempotency_key;
        input.cache_key = request.cache_key;
        input.payload = request.payload;
        input.metadata = request.metadata;
        input.attempt = 1;
        RuntimeEffectRecord planned = RuntimeEffectRecord::from_input(input, clock);
        // The job id is derived from the effect id, so a plan that yields an effect id already in
        // use finds its job just below.
        const std::string job_id = "effect:" + planned.runtime_effect_id;

        QUARN_TRY(auto existing, workspace::maybe_optimizer_job(store, request.run_id, job_id));
        // Planning the same effect again returns the stored reservation, effect and job. Nothing
        // new is reserved, so a resumed run does not hold its budget twice.
        if (existing) {
          // The effect id in the job's payload goes before the computed one, which serves when the
          // payload has none.
          std::string effect_id = planned.runtime_effect_id;
          if (existing->payload.is_object() && existing->payload.contains("runtime_effect_id") &&
              existing->payload["runtime_effect_id"].is_string()) {
            effect_id = existing->payload["runtime_effect_id"].get<std::string>();
          }
          QUARN_TRY(auto effect,
                    workspace::runtime_effect(store.connection(), request.run_id, effect_id));
          // Without this id the reservation cannot be found, and completing the effect needs it,
          // so the plan fails rather than reserving again.
          if (!existing->payload.is_object() ||
              !existing->payload.contains("budget_reservation_id") ||
              !existing->payload["budget_reservation_id"].is_string()) {
            return OptimizerError::invariant(
                fmt::format("existing GEPA runtime job {} has no budget_reservation_id", job_id));
          }
          QUARN_TRY(auto reservation,
                    workspace::budget_reservation(
                        store.connection(), request.run_id,
                        existing->payload["budget_reservation_id"].get<std::string>()));
          return PlannedRuntimeEffect{std::move(reservation), std::move(effect),
                                      std::move(*existing), std::move(request.dispatch_payload)};
        }

        const auto& estimate = request.estimate;
        // What the effect asks of the budget. A bound missing from the estimate counts as 0,
        // except the total tokens, which then are the sum of both kinds: 1000 prompt and 500
        // completion tokens ask for 1500.
        limits::BudgetLedgerTotals ask;
        ask.cost_usd = estimate.max_cost_usd.value_or(0.0);
        ask.prompt_tokens = estimate.max_prompt_tokens.value_or(0);
        ask.completion_tokens = estimate.max_completion_tokens.value_or(0);
        ask.total_tokens = estimate.max_total_tokens.value_or(
            saturating_add(ask.prompt_tokens, ask.completion_tokens));
        ask.rollouts = estimate.max_rollouts.value_or(0);
        ask.wall_seconds = estimate.max_wall_seconds.value_or(0);

        // The effect is on record before the budget is judged, so a rejected one leaves a trace
        // too, written again below with status "rejected".
        QUARN_CHECK(workspace::record_runtime_effect(store, planned));
        QUARN_TRY(auto ledger, workspace::budget_ledger_snapshot(store.connection(),
                                                                 request.run_id, clock));
        // Admitted and rejected effects share this builder. Both store the ledger snapshot the
        // decision was made on, taken before this effect's own reservation.
        auto admission_input = [&](std::string_view status, limits::Metadata metadata) {
          limits::RuntimeEffectAdmissionInput admission;
          admission.run_id = request.run_id;
          admission.runtime_effect_id = planned.runtime_effect_id;
          admission.effect_kind = request.effect_kind;
          admission.lane = request.lane;
          admission.subject_type = request.subject_type;
          admission.subject_id = request.subject_id;
          admission.idempotency_key = request.idempotency_key;
          admission.status = status;
          admission.estimate = estimate;
          admission.ledger = ledger;
          admission.metadata = std::move(metadata);
          return admission;
        };
        // With `spends_kept_room` the request is judged against a ledger that counts rollouts
        // only, so spending of the other kinds does not stop it.
        const auto breach = request.spends_kept_room
                                ? ledger.counting_rollouts_only().breach_for_request(ask)
                                : ledger.breach_for_request(ask);
        if (breach) {
          limits::Metadata metadata = limits::rejection_metadata(request.metadata, *breach);
          auto admission = admission_input(limits::kAdmissionRejected, metadata);
          admission.rejection_reason = std::string(limits::kRejectionBudgetLimitExceeded);
          QUARN_CHECK(workspace::record_runtime_effect_admission(
              store, limits::RuntimeEffectAdmissionRecord::from_input(admission, clock)));
          runtime_records::RuntimeEffectInput rejected = input;
          rejected.status = "rejected";
          rejected.failure_class = "budget_exceeded";
          rejected.metadata = metadata;
          QUARN_CHECK(workspace::record_runtime_effect(
              store, RuntimeEffectRecord::from_input(rejected, clock)));
          // Goes into `reported` rather than being returned as an error, so that the rejected
          // admission and effect are committed first. The empty plan below does not reach the
          // caller, which gets this error instead.
          reported = breach->to_error(request.run_id);
          return PlannedRuntimeEffect{};
        }
        QUARN_CHECK(workspace::record_runtime_effect_admission(
            store, limits::RuntimeEffectAdmissionRecord::from_input(
                       admission_input(limits::kAdmissionAdmitted, request.metadata), clock)));
        limits::BudgetReservationInput reservation_input;
        reservation_input.estimate = estimate;
        reservation_input.run_id = request.run_id;
        reservation_input.runtime_effect_id = planned.runtime_effect_id;
        reservation_input.status = "reserved";
        reservation_input.metadata = request.metadata;
        // The reservation holds the whole estimate until completion, which commits what was used
        // and releases the rest.
        auto reservation = BudgetReservationRecord::from_input(reservation_input, clock);
        QUARN_CHECK(workspace::record_budget_reservation(store, reservation));

        RuntimeEffectJobRequest job_request;
        job_request.candidate_id = request.candidate_id;
        job_request.job_id = job_id;
        job_request.run_id = request.run_id;
        job_request.queue_state = "queued";
        job_request.reservation = reservation;
        // Lent to the job's write, which only reads it, and taken back.
        job_request.dispatch_payload = std::move(request.dispatch_payload);
        job_request.effect = planned;
        job_request.status = OptimizerJobStatus::Pending;
        job_request.kind = request.job_kind;
        bool payload_within_reader_depth = false;
        job_request.payload_within_reader_depth = &payload_within_reader_depth;
        // The status is checked after the next line, so the lent dispatch payload is back in
        // `request` before this function can return.
        const Status job_recorded = record_runtime_effect_job(store, job_request);
        request.dispatch_payload = std::move(*job_request.dispatch_payload);
        QUARN_CHECK(job_recorded);

        // Writes the effect once more, now with the ids of its job and reservation, which did not
        // exist at the first write.
        runtime_records::RuntimeEffectInput linked = input;
        linked.job_id = job_id;
        linked.budget_reservation_id = reservation.budget_reservation_id;
        QUARN_CHECK(workspace::record_runtime_effect(
            store, RuntimeEffectRecord::from_input(linked, clock)));
        // The caller gets the effect as it is stored, after the second write, and not the
        // `planned` record, which lacks both ids.
        QUARN_TRY(auto effect, workspace::runtime_effect(store.connection(), request.run_id,
                                                         planned.runtime_effect_id));
        // The stored job is read back without the payload just written, which
        // no caller reads from here, unless reading it could fail.
        QUARN_TRY(auto job, workspace::optimizer_job(store, request.run_id, job_id,
                                                     payload_within_reader_depth
                                                         ? workspace::JobRead::WithoutPayload
                                                         : workspace::JobRead::Whole));
        return PlannedRuntimeEffect{std::move(reservation), std::move(effect), std::move(job),
                                    std::move(request.dispatch_payload)};
      });
}

// ---- Completion ----

namespace {

// "generation_12" and "generation_+12" give 12. from_chars takes no plus sign, so a single one is
// removed first. "generation_", "generation_12a" and a number too large for 64 bits give none.
std::optional<std::uint64_t> generation_from_subject(std::string_view subject_id) {
  constexpr std::string_view kPrefix = "generation_";
  if (subject_id.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = subject_id.substr(kPrefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Gives a value just when the array holds exactly one string. An effect covering two stages or two
// candidates has no single one to name, so its timing leaves the field empty.
std::optional<std::string> single_string_of_array(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const Json& value = object[key];
  if (!value.is_array() || value.size() != 1 || !value[0].is_string()) return std::nullopt;
  return value[0].get<std::string>();
}

// The result is negative when `end` lies before `start`; the caller drops such a value. A text
// that is no RFC 3339 time gives none.
std::optional<double> seconds_between_texts(std::string_view start, std::string_view end) {
  auto started = text::parse_rfc3339(start);
  auto finished = text::parse_rfc3339(end);
  if (!started || !finished) return std::nullopt;
  const double seconds = std::chrono::duration<double>(finished->time - started->time).count();
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

}  // namespace

// Closes an effect, finished or failed, and settles its budget. Payload, cost and metadata are
// worked out first, then the records are written in one transaction, so a storage failure leaves
// none of them behind. `effect` and `reservation` of the completion must not be null.
Status record_runtime_effect_completed(WorkspaceStore& store,
                                       const RuntimeEffectCompletion& completion,
                                       const system::Clock& clock) {
  const RuntimeEffectRecord& effect = *completion.effect;
  const BudgetReservationRecord& reservation = *completion.reservation;
  const std::string& status = completion.status;
  const UsageTotals usage = completion.usage.value_or(UsageTotals{});
  const bool completed = status == "completed";

  // A copy, so that `effect` keeps its planned payload. The effect record gets this extended one,
  // while the job below is given the effect as it was.
  Json payload = effect.payload;
  std::optional<Json> failure_json;
  if (completion.failure) failure_json = completion.failure->serialize();
  if (payload.is_object()) {
    payload["completion_status"] = status;
    if (failure_json) payload["failure"] = *failure_json;
  }
  Json metadata = completion.metadata.is_object() ? completion.metadata : Json::object();
  std::optional<double> cost = completion.cost_usd;
  // A cost that is NaN or infinite is treated as not reported, so it cannot enter the budget sums.
  if (cost && !std::isfinite(*cost)) cost.reset();
  // A failed call that was paid (a proposer turn whose answers were refused)
  // is charged as a completed one: its cost limit must see it, as the run's
  // usage ledger does.
  const bool paid =
      completed || (completion.usage && completion.usage->proposer_calls != 0);
  // A paid call without a known cost is charged its whole reservation: with 0.50 reserved, 0.50 is
  // committed and nothing released. The note in the metadata tells such a charge from a reported
  // one. An unpaid failure keeps its cost unset.
  if (!cost && paid && reservation.max_cost_usd) {
    cost = reservation.max_cost_usd;
    metadata["cost_source"] = "reserved_ceiling_on_missing_provider_cost";
  }
  if (failure_json) metadata["failure"] = *failure_json;
  // Taken after the cost source and the failure were added, so the effect, timing, commit and
  // release records all carry them.
  const limits::Metadata metadata_map = metadata_of(metadata);

  auto written = in_settling_transaction<bool>(
      store, [&](std::optional<OptimizerError>&) -> Result<bool> {
        // The identifying fields repeat those of the planned effect, together with its attempt;
        // status, failure class, payload and metadata are the new ones.
        runtime_records::RuntimeEffectInput input;
        input.run_id = effect.run_id;
        input.effect_kind = effect.effect_kind;
        input.lane = effect.lane;
        input.status = status;
        input.subject_type = effect.subject_type;
        input.subject_id = effect.subject_id;
        input.idempotency_key = effect.idempotency_key;
        input.cache_key = effect.cache_key;
        input.job_id = effect.job_id;
        input.budget_reservation_id = reservation.budget_reservation_id;
        if (completion.failure) input.failure_class = std::string(completion.failure->failure_class());
        input.payload = payload;
        input.metadata = metadata_map;
        input.attempt = effect.attempt;
        RuntimeEffectRecord finished = RuntimeEffectRecord::from_input(input, clock);
        // Completing does not re-plan: the record keeps the planning time.
        finished.planned_at = effect.planned_at;
        QUARN_CHECK(workspace::record_runtime_effect(store, finished));

        // Timing is kept for these two lanes alone; effects of other lanes still settle their
        // budget below.
        if (effect.lane == "rollout" || effect.lane == "proposer") {
          runtime_records::RunPhaseTimingInput timing;
          timing.run_id = effect.run_id;
          timing.lane = effect.lane;
          timing.kind = effect.effect_kind;
          timing.subject_type = effect.subject_type;
          timing.subject_id = effect.subject_id;
          timing.status = status;
          // The planned time stored before this completion, not the fresh
          // stamp of the completing record, which would make it zero-length.
          timing.started_at = effect.planned_at;
          timing.source_effect_id = effect.runtime_effect_id;
          // The stage is taken from the payload's "stages" array when it has one entry, otherwise
          // from a "stages" object in the effect's metadata with a single key.
          timing.stage = single_string_of_array(effect.payload, "stages");
          if (!timing.stage) {
            auto stages = effect.metadata.find("stages");
            if (stages != effect.metadata.end() && stages->second.is_object() &&
                stages->second.size() == 1) {
              timing.stage = stages->second.begin().key();
            }
          }
          if (effect.payload.is_object() && effect.payload.contains("generation")) {
            timing.generation = non_negative_integer(effect.payload["generation"]);
          }
          // The subject id is the second source for the generation, for a payload that names none:
          // "generation_4" gives 4.
          if (!timing.generation) timing.generation = generation_from_subject(effect.subject_id);
          timing.candidate_id = single_string_of_array(effect.payload, "candidate_ids");
          if (!timing.candidate_id && effect.payload.is_object() &&
              effect.payload.contains("parent_candidate_id") &&
              effect.payload["parent_candidate_id"].is_string()) {
            timing.candidate_id = effect.payload["parent_candidate_id"].get<std::string>();
          }
          timing.finished_at = finished.terminal_at;
          std::optional<double> wall;
          // The span between the two stored times goes first; the metadata's wall_seconds serves
          // when one of them is absent or unreadable.
          if (timing.finished_at) wall = seconds_between_texts(effect.planned_at, *timing.finished_at);
          if (!wall && metadata.contains("wall_seconds") && metadata["wall_seconds"].is_number()) {
            wall = metadata["wall_seconds"].get<double>();
          }
          // A clock set back between planning and finishing gives a negative span; the timing then
          // has no duration rather than a wrong one.
          if (wall && (!std::isfinite(*wall) || *wall < 0.0)) wall.reset();
          timing.wall_seconds = wall;
          auto count_of = [](const Json& object, const char* key) -> std::optional<std::uint64_t> {
            if (!object.is_object() || !object.contains(key)) return std::nullopt;
            return non_negative_integer(object[key]);
          };
          if (effect.lane == "proposer") {
            // For proposals the completion's metadata goes first, since it can tell how many came
            // back, and the planned payload second. Rollouts take the planned count first, then
            // the metadata, then a completion count other than 0.
            timing.item_count = count_of(metadata, "proposal_count");
            if (!timing.item_count) timing.item_count = count_of(effect.payload, "proposal_count");
          } else {
            timing.item_count = count_of(effect.payload, "rollout_count");
            if (!timing.item_count) timing.item_count = count_of(metadata, "rollout_count");
            if (!timing.item_count && completion.rollout_count != 0) {
              timing.item_count = completion.rollout_count;
            }
          }
          timing.cost_usd = cost;
          timing.prompt_tokens = usage.prompt_tokens;
          timing.completion_tokens = usage.completion_tokens;
          timing.total_tokens = usage.total_tokens;
          timing.metadata = metadata_map;
          QUARN_CHECK(workspace::record_run_phase_timing(
              store, runtime_records::RunPhaseTimingRecord::from_input(timing, clock)));
        }

        // The same reservation is written again with its final status: "committed" after success,
        // otherwise the status of the effect, such as "failed".
        BudgetReservationRecord ended = reservation;
        ended.status = completed ? "committed" : status;
        QUARN_CHECK(workspace::record_budget_reservation(store, ended));

        // The commit is written for failed effects as well, with whatever tokens, rollouts and
        // time they used.
        limits::BudgetCommitInput commit;
        commit.run_id = effect.run_id;
        commit.runtime_effect_id = effect.runtime_effect_id;
        commit.budget_reservation_id = reservation.budget_reservation_id;
        commit.cost_usd = cost;
        commit.prompt_tokens = usage.prompt_tokens;
        commit.completion_tokens = usage.completion_tokens;
        commit.total_tokens = usage.total_tokens;
        commit.rollout_count = completion.rollout_count;
        // Time is charged as it was spent: a proposer call reserves its whole
        // time-out and mostly takes a fraction of it.
        std::optional<double> measured = completion.wall_seconds;
        if (!measured && metadata.contains("wall_seconds") && metadata["wall_seconds"].is_number()) {
          measured = metadata["wall_seconds"].get<double>();
        }
        // The commit holds whole seconds, rounded up. If nothing was measured, the full reserved
        // time is charged.
        commit.wall_seconds = charged_wall_seconds(measured, reservation);
        commit.metadata = metadata_map;
        QUARN_CHECK(workspace::record_budget_commit(
            store, limits::BudgetCommitRecord::from_input(commit, clock)));

        // The release returns what the commit did not use. Each amount stops at 0 when more was
        // used than reserved.
        limits::BudgetReleaseInput release;
        release.run_id = reservation.run_id;
        release.runtime_effect_id = reservation.runtime_effect_id;
        release.budget_reservation_id = reservation.budget_reservation_id;
        release.release_reason = completed ? std::string_view("committed_unused_budget")
                                           : std::string_view(status);
        // With 0.50 reserved and a cost of 0.12, 0.38 is released. When the cost is unknown
        // nothing is released, as the unused part cannot be told.
        release.released_cost_usd =
            cost ? std::max(0.0, reservation.max_cost_usd.value_or(0.0) - *cost) : 0.0;
        release.released_prompt_tokens =
            saturating_sub(reservation.max_prompt_tokens.value_or(0), usage.prompt_tokens);
        release.released_completion_tokens =
            saturating_sub(reservation.max_completion_tokens.value_or(0), usage.completion_tokens);
        // A reservation without a total stands for the sum of its prompt and completion tokens,
        // the same rule by which planning asked for it.
        const std::uint64_t reserved_total = reservation.max_total_tokens.value_or(saturating_add(
            reservation.max_prompt_tokens.value_or(0), reservation.max_completion_tokens.value_or(0)));
        release.released_total_tokens = saturating_sub(reserved_total, usage.total_tokens);
        release.released_rollouts =
            saturating_sub(reservation.max_rollouts.value_or(0), completion.rollout_count);
        // Subtracts the charged seconds, not the measured ones, so that commit and release add up:
        // with 600 reserved and 41.2 measured, 42 are charged and 558 released.
        release.released_wall_seconds =
            saturating_sub(reservation.max_wall_seconds.value_or(0), commit.wall_seconds);
        release.metadata = metadata_map;
        QUARN_CHECK(workspace::record_budget_release(
            store, limits::BudgetReleaseRecord::from_input(release, clock)));

        // An effect without a job id has no job to update; its other records are complete by now.
        if (effect.job_id) {
          RuntimeEffectJobRequest job_request;
          job_request.candidate_id = runtime_effect_candidate_id(effect);
          job_request.job_id = *effect.job_id;
          job_request.run_id = effect.run_id;
          // The effect's status text becomes the queue state, while the job's own status is mapped
          // from it two fields further down.
          job_request.queue_state = status;
          job_request.reservation = reservation;
          job_request.failure = completion.failure;
          job_request.effect = effect;
          job_request.status = optimizer_job_status_from_effect_status(status);
          job_request.kind = runtime_effect_job_kind(effect.effect_kind);
          // These three are lent by the completion and may be null. With them a completed job is
          // written without reading or copying its large payload and outcome again.
          job_request.stored_payload = completion.job_payload;
          job_request.stored_outcome_text = completion.job_outcome_text;
          job_request.stored_outcome_value = completion.job_outcome_value;
          QUARN_CHECK(record_runtime_effect_job(store, job_request));
        }

        return true;
      });
  // The `true` inside `written` says nothing more, so just an error is passed on.
  if (!written.ok()) return std::move(written).error();
  return {};
}

// Without a usable measurement, meaning none, NaN, infinite or negative, the whole reserved time
// is charged. Otherwise started seconds count in full: 0.2 is charged as 1 and 0 as 0.
std::uint64_t charged_wall_seconds(std::optional<double> measured,
                                   const BudgetReservationRecord& reservation) {
  if (!measured || !std::isfinite(*measured) || *measured < 0.0) {
    return reservation.max_wall_seconds.value_or(0);
  }
  const double whole = std::ceil(*measured);
  // The bound lies a little below 2^64, about 1.845e19, where converting a double to 64 bits
  // unsigned would be undefined. Values from 1.8e19 on are charged as the largest number instead.
  if (whole >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(whole);
}

// Records the effect as failed and returns `error`, so a caller can write "return" in front of the
// call. If the recording itself fails, that error is returned instead of the original one.
OptimizerError fail_runtime_effect_and_return(WorkspaceStore& store,
                                              const RuntimeEffectRecord& effect,
                                              const BudgetReservationRecord& reservation,
                                              const OptimizerError& error,
                                              std::string_view failure_phase,
                                              const SpentWork* spent,
                                              std::optional<double> wall_seconds) {
  RuntimeEffectCompletion completion;
  completion.wall_seconds = wall_seconds;
  // The completion points at the caller's effect and reservation, which is enough because it is
  // used up before this function returns.
  completion.effect = &effect;
  completion.reservation = &reservation;
  completion.status = "failed";
  completion.failure = FailurePayload::from_optimizer_error(error);
  // The commit's id is the effect's own, so a failed turn whose job is run
  // again after a resume replaces its commit instead of adding a second.
  if (spent != nullptr) {
    // With proposer calls in the usage the failed effect counts as paid, so an unknown cost is
    // charged at the reserved ceiling. Without `spent` the usage is zero and no cost is set.
    completion.usage = spent->usage;
    completion.cost_usd = spent->cost_usd;
    // The spent work is added to the failure as a detail, so it is stored wherever the failure is.
    // The failure was set above, so the optional holds a value here.
    completion.failure->with_detail(std::string(kSpentWorkDetail), spent->to_json());
  }
  completion.metadata = Json{{"failure_phase", std::string(failure_phase)},
                             {"error_code", std::string(error.error_code())}};
  Status recorded = record_runtime_effect_completed(store, completion);
  if (!recorded.ok()) return std::move(recorded).error();
  return error;
}

}  // namespace quarn_gepa::runtime
