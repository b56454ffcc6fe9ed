/*
 * Applies one rollout outcome at a time to the active evaluation. An outcome is first matched to
 * its evaluation entry and its row; then its response is parsed into a sensor frame, the trace is
 * stored, the rollout is recorded and events go out, and after all that the totals grow. Parsing,
 * rendering and some trace writes can be done ahead on up to two threads, which share a list of
 * items with the consumer under a mutex. Consumption takes a prepared result by index and does the
 * same work itself when there is none, so reading ahead changes timing but not which errors
 * surface.
 */
#include "gepa/evaluation.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "platform/artifact_store.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/container_contract.hpp"
#include "platform/observability.hpp"

namespace quarn_gepa {

namespace {

namespace text = quarn_optimizer_platform::text;
namespace sensors = quarn_optimizer_platform::sensors;
using quarn_optimizer_platform::container_contract::RolloutResponse;
using quarn_optimizer_platform::container_contract::task_identity;

constexpr std::string_view kRolloutTraceDirectory = "rollout_traces";

// The bookkeeping fields an outcome changes, shared by a grouped
// evaluation's entry and a single evaluation.
struct OutcomeTarget {
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
  // The pointers here borrow from the active evaluation inside the run state, so a target is valid
  // only while that evaluation, and the entry in its list, stay in place.
  const std::vector<std::string>* row_ids = nullptr;
  std::vector<engine::RolloutScore>* scores = nullptr;
  const std::vector<engine::FailedRolloutAttempt>* failed_attempts = nullptr;
  std::vector<sensors::SensorFrame>* sensor_frames = nullptr;
  double* reward_sum = nullptr;
  engine::UsageTotals* usage = nullptr;
  double* cost_usd = nullptr;
  std::uint64_t* rollout_count = nullptr;
  std::uint64_t* next_row_index = nullptr;
  engine::DoneExampleIds* done_ids = nullptr;
  std::size_t candidate_index = 0;
};

// Works for the active evaluation and for a grouped entry alike, because both use the same member
// names. The candidate index comes in separately since it is optional in the first and plain in
// the second.
template <class Evaluation>
OutcomeTarget target_of(Evaluation& evaluation, std::size_t candidate_index) {
  OutcomeTarget target;
  target.generation = evaluation.generation;
  target.proposal_index = evaluation.proposal_index;
  target.row_ids = &evaluation.row_ids;
  target.scores = &evaluation.scores;
  target.failed_attempts = &evaluation.failed_attempts;
  target.sensor_frames = &evaluation.sensor_frames;
  target.reward_sum = &evaluation.reward_sum;
  target.usage = &evaluation.usage;
  target.cost_usd = &evaluation.cost_usd;
  target.rollout_count = &evaluation.rollout_count;
  target.next_row_index = &evaluation.next_row_index;
  target.done_ids = &evaluation.done_ids;
  target.candidate_index = candidate_index;
  return target;
}

OptimizerError outcome_candidate_index_outside(std::uint64_t index) {
  return OptimizerError::invariant("rollout outcome candidate index " + std::to_string(index) +
                                   " is outside candidate registry");
}

Result<OutcomeTarget> outcome_target(GepaRunState& state, const RolloutOutcomeInput& outcome) {
  if (!state.active_evaluation) {
    return OptimizerError::invariant("rollout outcome has no active evaluation");
  }
  auto& active = *state.active_evaluation;
  const auto stage_mismatch = [&] {
    return OptimizerError::invariant("rollout outcome stage " + outcome.stage +
                                     " does not match active stage " + active.stage);
  };
  if (active.is_grouped()) {
    // Entries of a group differ by candidate, so the id is needed to choose one. It is tested
    // before the stage, and an outcome with both faults reports the missing id.
    if (!outcome.candidate_id) {
      return OptimizerError::invariant(
          "rollout batch outcome for grouped evaluation has no candidate_id");
    }
    if (outcome.stage != active.stage) return stage_mismatch();
    for (auto& entry : active.candidate_evaluations) {
      // The first entry with the id wins. With entries A and B, an outcome for B passes over A,
      // and one for C falls out of the loop into the error below.
      if (entry.candidate_id != *outcome.candidate_id) continue;
      if (entry.candidate_index >= state.candidates.size()) {
        return outcome_candidate_index_outside(entry.candidate_index);
      }
      return target_of(entry, static_cast<std::size_t>(entry.candidate_index));
    }
    return OptimizerError::invariant("rollout batch outcome candidate_id " +
                                     *outcome.candidate_id + " is not active");
  }
  if (outcome.stage != active.stage) return stage_mismatch();
  // A single evaluation names its own candidate; the outcome's candidate_id is not consulted on
  // this path.
  if (!active.candidate_index) {
    return OptimizerError::invariant("rollout outcome active evaluation has no candidate_index");
  }
  if (*active.candidate_index >= state.candidates.size()) {
    return outcome_candidate_index_outside(*active.candidate_index);
  }
  return target_of(active, static_cast<std::size_t>(*active.candidate_index));
}

// A non-empty name of letters, digits, '_' and '-' only: with ".json" after
// it, a plain file name.
bool is_plain_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // The dot and the slash fall outside these ranges, so "a.b" and "a/b" are refused while
    // "sensor_0f" passes.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// A member that is a text not blank after trimming, as found.
std::optional<std::string> usable_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const auto& value = found->get_ref<const std::string&>();
  // Trimming only decides whether the text counts. A value of " ab " is returned with its spaces,
  // and one of only spaces gives nothing.
  if (text::trim_whitespace(value).empty()) return std::nullopt;
  return value;
}

// The row of the example: looked up in the identity index of the step's
// train or held-out list, scanned in a minibatch sample.
Result<std::size_t> outcome_row_index(const GepaStepResources& resources,
                                      const std::vector<Json>& rows, std::string_view stage,
                                      std::string_view example_id) {
  for (const SharedRows* shared : {&resources.train_rows, &resources.heldout_rows}) {
    // Compares addresses, not contents: only the very list held by the resources has an index to
    // use. An equal copy, such as a sample, goes to the scan below.
    if (&shared->list() == &rows) {
      return rollout_row_index_by_example_id(*shared, stage, example_id);
    }
  }
  return rollout_row_index_by_example_id(rows, stage, example_id);
}

}  // namespace

// Makes sure the frame has a score under the selection objective. If the frame has only "accuracy"
// and the selection is "quality" with a reward of 0.5, a score "quality" of 0.5 is appended and
// "accuracy" stays. A frame that already names the selection keeps its own value, even where that
// differs from the reward.
void align_sensor_frame_objectives(sensors::SensorFrame& frame,
                                   const quarn_optimizer_platform::scores::ObjectiveSetRecord& objective_set,
                                   double reward) {
  const std::string selection(text::trim_whitespace(objective_set.selection_objective));
  if (selection.empty()) return;
  const auto names = sensor_frame_objective_names(frame);
  for (const auto& name : names) {
    if (name == selection) return;
  }
  sensors::ObjectiveScore aligned;
  aligned.objective = selection;
  aligned.value = reward;
  aligned.source = "objective_set.selection_reward";
  aligned.rationale = "container outcome reward mapped to the declared selection objective";
  // Taken from the names gathered before the new score is appended, so the list shows only what
  // the frame held on arrival.
  Json original = Json::array();
  for (const auto& name : names) original.push_back(name);
  aligned.metadata = Json{{"objective_set_id", objective_set.objective_set_id},
                          {"mapped_from_outcome_reward", true},
                          {"original_objectives", std::move(original)}};
  frame.objective_scores.push_back(std::move(aligned));
}

// Writes the trace found in the frame's metadata to a file and appends a reference to it. A frame
// without a trace is left alone and counts as success. The bytes, when given, must be the rendered
// form of that same trace; null means it is rendered here. A failed write adds no reference, so
// the call can be repeated on the same frame.
Status attach_rollout_trace_artifact(sensors::SensorFrame& frame, const ArtifactPaths& paths,
                                     const std::string* bytes) {
  if (!frame.metadata.is_object()) return quarn_optimizer_platform::ok_status();
  const auto found = frame.metadata.find("rollout_trace");
  if (found == frame.metadata.end()) return quarn_optimizer_platform::ok_status();
  const Json& trace = *found;
  // Two syncs at every rollout for a debug file would outweigh the rollout's
  // own bookkeeping; the file is still replaced whole, so a crash of the
  // process never leaves half a trace.
  constexpr std::string_view kKind = "rollout_trace_payload";
  constexpr std::string_view kRetention = "debug";
  const std::string& id = frame.sensor_frame_id;
  if (is_plain_file_name(id)) {
    // A frame id (always "sensor_" and hex digits) is a key as it stands.
    std::string key;
    // The 6 covers the slash and ".json". With the 14 characters of the directory and an id of 20,
    // the key takes 40, so appending needs no further allocation.
    key.reserve(kRolloutTraceDirectory.size() + id.size() + 6);
    key.append(kRolloutTraceDirectory).append("/").append(id).append(".json");
    QUARN_TRY(auto ref, bytes != nullptr ? paths.write_bytes_unsynced_with_ref_at(
                                               key, *bytes, kKind, kRetention)
                                         : paths.write_json_unsynced_with_ref_at(
                                               key, trace, kKind, kRetention));
    frame.artifact_refs.push_back(std::move(ref));
    return quarn_optimizer_platform::ok_status();
  }
  // An id with other characters does not go in as a ready key; the path is composed from the run
  // directory and the trace is rendered from its JSON.
  const auto path = paths.run_dir() / kRolloutTraceDirectory / (id + ".json");
  QUARN_TRY(auto ref, paths.write_json_unsynced_with_ref(path, trace, kKind, kRetention));
  frame.artifact_refs.push_back(std::move(ref));
  return quarn_optimizer_platform::ok_status();
}

// Builds the reference from three parts that must all be present: the rollout id, the stream id
// and the reward url. It writes and emits nothing, so callers can use it as a check before they
// act.
Result<Json> child_evaluation_resource_ref(const RolloutResponse& response) {
  if (!response.rollout_id) return OptimizerError::container("child rollout_id is required");
  const std::string& rollout_id = *response.rollout_id;
  // An answer without the stream its container declares breaks the rollout
  // contract: sending the task again gets the same answer, and the word
  // "contract" marks the failure as one that no retry mends.
  const auto contract_error = [&](std::string_view what) {
    return OptimizerError::container("child rollout " + rollout_id + " " + std::string(what) +
                                     "; the answer breaks the rollout contract");
  };
  // Stays null when the extra data is not an object, when "stream" is missing and when it is not
  // an object; all three end in the same error.
  const Json* stream = nullptr;
  if (response.extra.is_object()) {
    const auto found = response.extra.find("stream");
    if (found != response.extra.end() && found->is_object()) stream = &*found;
  }
  if (stream == nullptr) {
    return contract_error("omitted its declared stream descriptor");
  }
  // A present "id" decides, usable or not; "stream.id" only stands in for a
  // missing one.
  std::optional<std::string> stream_id;
  if (stream->contains("id")) {
    stream_id = usable_text(*stream, "id");
  } else {
    // The dot is part of a single literal key here, not a path into a nested object.
    stream_id = usable_text(*stream, "stream.id");
  }
  if (!stream_id) {
    return contract_error("stream descriptor omitted stream.id");
  }
  std::optional<std::string> reward_url;
  const auto reward = stream->find("reward");
  // A missing reward, one that is not an object and a blank url all leave reward_url empty and
  // share one error.
  if (reward != stream->end() && reward->is_object()) reward_url = usable_text(*reward, "url");
  if (!reward_url) {
    return contract_error("stream descriptor omitted reward.url");
  }
  return quarn_optimizer_platform::observability::container_child_eval_ref(rollout_id, *stream_id,
                                                                           *reward_url);
}

Status emit_child_evaluation_lifecycle(GepaRunContext& context, std::string_view candidate_id,
                                       std::string_view stage, std::string_view example_id,
                                       double reward, double cost_usd,
                                       const RolloutResponse& response,
                                       const engine::UsageTotals& usage) {
  // Built before any event is queued, so a response with an unusable stream emits none of the
  // three.
  QUARN_TRY(Json child_ref, child_evaluation_resource_ref(response));
  Json fields{{"candidate_id", candidate_id},
              {"stage", stage},
              {"example_id", example_id},
              {"child_resource_ref", std::move(child_ref)}};
  Json received = fields;
  // Can be dereferenced without a test because child_evaluation_resource_ref has already refused a
  // response with no rollout id.
  received["rollout_id"] = *response.rollout_id;
  // JSON has no form for NaN or infinity, so the reward and the cost both go through
  // finite_or_null.
  received["reward"] = quarn_optimizer_platform::json::finite_or_null(reward);
  received["usage"] = usage.to_json();
  received["cost_usd"] = quarn_optimizer_platform::json::finite_or_null(cost_usd);
  // The three go out together, in one append to each feed.
  std::vector<quarn_optimizer_platform::events::EventWriter::PendingEvent> events;
  events.reserve(3);
  events.push_back({"optimizer.candidate_evaluation.allocated",
                    "Candidate evaluation allocated to a child rollout", fields});
  // The last use of the shared fields, hence the move. The copy into received and the copy in the
  // first event must come before it, or they would be taken from an emptied object.
  events.push_back({"optimizer.child_rollout.attached",
                    "Child rollout resource reference attached", std::move(fields)});
  events.push_back({"optimizer.evaluation_result.received", "Candidate evaluation result received",
                    std::move(received)});
  return context.events.emit_all(events);
}

namespace {

// The frame of a checked response, aligned; consumption's own reading of an
// outcome and the reading ahead of it.
Result<ReadRolloutOutcome> read_rollout_outcome(
    std::string_view candidate_id, const Json& row, std::string_view stage,
    const Json& response_value, const quarn_optimizer_platform::scores::ObjectiveSetRecord& objectives,
    double reward) {
  QUARN_TRY(RolloutResponse response, RolloutResponse::from_value(response_value));
  // The frame is built only from a response that passed this check.
  QUARN_CHECK(response.validate_for_gepa());
  QUARN_TRY(sensors::SensorFrame frame,
            sensors::SensorFrame::from_rollout_response(candidate_id, row, stage, response_value,
                                                        response));
  align_sensor_frame_objectives(frame, objectives, reward);
  // Nothing is rendered or written at this point. The response text, the trace bytes and the
  // attached flag start out unset, and the reading ahead fills them in afterwards.
  return ReadRolloutOutcome{std::move(response), std::move(frame), std::nullopt, false, std::nullopt};
}

// A frame whose answer another rollout paid for (a hit that counted no
// call) spent nothing: its usage, the source of its usage-ledger row, says
// so, a hit with no tokens and no cost, while what the container once
// reported stays in the stored response.
void mark_cache_hit(sensors::SensorFrame& frame) {
  frame.usage = Json{{"cache_hit", true}, {"cost_usd", 0.0}};
  frame.metadata["cache_hit"] = true;
}

}  // namespace

// Held jointly by the reader threads and the owning object. The items are laid out before any
// thread starts; from then on only their read and done members change, under the mutex, so the
// other members can be compared without it.
struct RolloutOutcomesReadAhead::Shared {
  struct Item {
    std::string candidate_id;
    // Borrowed, like the response. Both must outlive the readers, and their addresses also let
    // take recognise the outcome it is asked for.
    const Json* row = nullptr;
    std::string stage;
    const Json* response = nullptr;
    double reward = 0.0;
    // The frame's trace file is written ahead too: the outcome is the first
    // of its row in the batch, and the row was not scored when the reading
    // started. A frame's id names only its candidate, stage and task, so a
    // second outcome for a row must not write over the file of the first.
    bool write_trace = false;
    // Set by the thread that read it, under `mutex`.
    bool done = false;
    // Empty while done is set means that the reading failed or that the result was already taken.
    std::optional<ReadRolloutOutcome> read;
  };
  // One per outcome; those not read ahead have no row.
  std::vector<Item> items;
  quarn_optimizer_platform::scores::ObjectiveSetRecord objectives;
  const ArtifactPaths* paths = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable read_one;

  void read_items() {
    // Looked at between items only, so a reading in progress is finished first. Relaxed order is
    // enough because the flag guards no other data.
    while (!stopping.load(std::memory_order_relaxed)) {
      // Gives each index to exactly one thread. With three items and two threads, the threads
      // claim 0 and 1, the first to finish claims 2, and the later claims of 3 and 4 end the
      // loops.
      const std::size_t index = next.fetch_add(1);
      if (index >= items.size()) return;
      Item& item = items[index];
      if (item.row == nullptr) continue;
      std::optional<ReadRolloutOutcome> read;
      try {
        auto result = read_rollout_outcome(item.candidate_id, *item.row, item.stage,
                                           *item.response, objectives, item.reward);
        // An error is not kept. The empty result makes the consumer read the response again and
        // meet the error in its proper place.
        if (result.ok()) {
          read = std::move(result).value();
          read->response_text = quarn_optimizer_platform::json::write_compact(*item.response);
          const Json& metadata = read->frame.metadata;
          if (metadata.is_object()) {
            const auto trace = metadata.find("rollout_trace");
            if (trace != metadata.end()) {
              // Kept even when the file is not written here, so that the consumer can write it
              // without rendering the trace again.
              read->trace_bytes = quarn_optimizer_platform::artifact_store::pretty_json_bytes(*trace);
              // A write that fails here is made again where the outcome is
              // consumed, which meets the failure itself.
              read->trace_attached =
                  item.write_trace &&
                  attach_rollout_trace_artifact(read->frame, *paths, &*read->trace_bytes).ok();
            }
          }
        }
      } catch (...) {
        // No exception may leave the noexcept thread body. The item is still marked done below;
        // otherwise take would wait for it without end.
        read.reset();
      }
      {
        std::lock_guard lock(mutex);
        item.read = std::move(read);
        item.done = true;
      }
      // Called after the lock is released, so a woken consumer can get the mutex at once.
      read_one.notify_all();
    }
  }
};

// Prepares one item per outcome at the same position, which is the index take expects back.
// Returns null when no outcome qualifies or no thread starts; the outcomes are then read as they
// are consumed.
std::unique_ptr<RolloutOutcomesReadAhead> RolloutOutcomesReadAhead::start(
    const GepaRunContext& context, GepaRunState& state, const GepaStepResources& resources,
    const std::vector<const RolloutOutcomeInput*>& outcomes) {
  auto shared = std::make_shared<Shared>();
  shared->items.resize(outcomes.size());
  std::size_t placed = 0;
  std::vector<Json> sampled;
  // The rows of the batch's outcomes met so far, by candidate and stage.
  std::set<std::tuple<std::size_t, std::string_view, std::string_view>> met;
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    const RolloutOutcomeInput& outcome = *outcomes[index];
    auto target = outcome_target(state, outcome);
    // Outcomes that cannot be placed are passed over without an error here, because consumption
    // runs the same lookup and reports it.
    if (!target.ok()) continue;
    // Recorded before the tests below, so a first outcome that is then skipped still counts as
    // first. For two outcomes of candidate 0, same stage and example, the values are true and
    // false, and the second leaves its trace to consumption.
    const bool first_of_row =
        met.emplace(target->candidate_index, outcome.stage, outcome.example_id).second;
    if (!std::isfinite(outcome.reward)) continue;
    const std::vector<Json>& rows =
        rows_for_rollout_stage(context, resources, outcome.stage, target->generation,
                               target->proposal_index, sampled);
    // A sample is the consumption's own copy: its rows are not the ones
    // read here.
    if (&rows == &sampled) continue;
    auto row_index = outcome_row_index(resources, rows, outcome.stage, outcome.example_id);
    if (!row_index.ok() || *row_index >= rows.size()) continue;
    Shared::Item& item = shared->items[index];
    // All that is needed from the run state is copied or resolved on the calling thread, so the
    // readers do not touch an evaluation that consumption is changing.
    item.candidate_id = state.candidates[target->candidate_index].candidate_id;
    item.row = &rows[*row_index];
    item.stage = outcome.stage;
    item.response = &outcome.response_value();
    item.reward = outcome.reward;
    item.write_trace =
        first_of_row && !target->done_ids->scored(outcome.example_id, *target->row_ids,
                                                  *target->scores, *target->failed_attempts);
    ++placed;
  }
  if (placed == 0) return nullptr;
  shared->objectives = resources.objective_set;
  shared->paths = &context.artifact_paths;
  std::unique_ptr<RolloutOutcomesReadAhead> ahead(new RolloutOutcomesReadAhead());
  ahead->shared_ = shared;
  // Two threads stay well ahead of a consumption that writes and
  // checkpoints every outcome.
  const std::size_t threads = std::min<std::size_t>(2, placed);
  std::size_t started = 0;
  for (; started < threads; ++started) {
    // Whatever is not read ahead is read where it is consumed.
    if (ahead->readers_.run([shared]() noexcept { shared->read_items(); })) break;
  }
  if (started == 0) return nullptr;
  return ahead;
}

// The wait keeps readers from using rows, outcomes and paths after their owners are gone. Setting
// the flag first limits it to the items already being read.
RolloutOutcomesReadAhead::~RolloutOutcomesReadAhead() {
  shared_->stopping.store(true, std::memory_order_relaxed);
  readers_.wait();
}

// Hands over the result for one outcome, blocking until its reading is done. A mismatch, a failed
// reading or a second call for the same index gives nothing, and the caller then reads the
// response itself.
std::optional<ReadRolloutOutcome> RolloutOutcomesReadAhead::take(std::size_t index,
                                                                 std::string_view candidate_id,
                                                                 const Json& row,
                                                                 std::string_view stage,
                                                                 const Json& response) {
  if (index >= shared_->items.size()) return std::nullopt;
  Shared::Item& item = shared_->items[index];
  // This test also turns away items that were never placed, whose row is null. No thread marks
  // those done, so waiting for one would not end.
  if (item.row != &row || item.response != &response || item.stage != stage ||
      item.candidate_id != candidate_id) {
    return std::nullopt;
  }
  std::unique_lock lock(shared_->mutex);
  shared_->read_one.wait(lock, [&] { return item.done; });
  std::optional<ReadRolloutOutcome> read = std::move(item.read);
  // Moving from an optional leaves it engaged with a hollow value; the reset makes a later take
  // see it as empty.
  item.read.reset();
  return read;
}

// The totals change only after the last step that can fail, so an error leaves the outcome
// unscored. Trace files, records and events written before the error remain.
Status consume_rollout_outcome(GepaRunContext& context, GepaRunState& state,
                               const GepaStepResources& resources,
                               const RolloutOutcomeInput& outcome) {
  QUARN_TRY(OutcomeTarget target, outcome_target(state, outcome));
  const bool grouped = state.active_evaluation->is_grouped();
  const engine::CandidateRecord& candidate = state.candidates[target.candidate_index];
  std::vector<Json> sampled_rows;
  const std::vector<Json>& rows =
      rows_for_rollout_stage(context, resources, outcome.stage, target.generation,
                             target.proposal_index, sampled_rows);
  QUARN_TRY(const std::size_t row_index,
            outcome_row_index(resources, rows, outcome.stage, outcome.example_id));

  // Precedes the reward test, so a repeated outcome is reported and dropped even when its reward
  // is not finite. The totals stay as they were.
  if (target.done_ids->scored(outcome.example_id, *target.row_ids, *target.scores,
                              *target.failed_attempts)) {
    return context.events.emit(
        "rollout.outcome.duplicate_ignored",
        grouped ? "Duplicate grouped rollout outcome ignored" : "Duplicate rollout outcome ignored",
        Json{{"candidate_id", candidate.candidate_id},
             {"stage", outcome.stage},
             {"generation", target.generation},
             {"proposal_index", target.proposal_index},
             {"example_id", outcome.example_id}});
  }
  if (row_index >= rows.size()) {
    return OptimizerError::invariant("rollout outcome row index " + std::to_string(row_index) +
                                     " is outside " + std::to_string(rows.size()) + " rows");
  }
  // Extraction turns a non-finite reward into a failed rollout; one that
  // still arrives here must not become a score.
  if (!std::isfinite(outcome.reward)) {
    return OptimizerError::invariant("rollout outcome reward for example_id " +
                                     outcome.example_id + " is not finite");
  }
  const Json& row = rows[row_index];

  const Json& response_value = outcome.response_value();
  std::optional<ReadRolloutOutcome> read;
  if (outcome.read_ahead != nullptr) {
    read = outcome.read_ahead->take(outcome.read_ahead_index, candidate.candidate_id, row,
                                    outcome.stage, response_value);
  }
  // Covers an outcome that was not read ahead, one that take refused and one whose reading failed;
  // an error in the response surfaces from this call.
  if (!read) {
    QUARN_TRY(read, read_rollout_outcome(candidate.candidate_id, row, outcome.stage,
                                         response_value, resources.objective_set,
                                         outcome.reward));
  }
  const RolloutResponse& response = read->response;
  sensors::SensorFrame& frame = read->frame;
  // A hit that still counted a rollout call keeps its reported usage. The mark is set before the
  // frame is recorded below, so the record is made from the corrected usage.
  if (outcome.cache_hit && outcome.usage.rollout_calls == 0) mark_cache_hit(frame);
  // A trace attached ahead already has its reference in the frame, and attaching it again would
  // add a second.
  if (!read->trace_attached) {
    QUARN_CHECK(attach_rollout_trace_artifact(
        frame, context.artifact_paths, read->trace_bytes ? &*read->trace_bytes : nullptr));
  }
  // Follows the attachment, so the frame passed on already carries the trace reference.
  QUARN_CHECK(record_rollout_materialization_from_outcome(
      context, resources, candidate, row, outcome.stage, response_value, response, frame,
      outcome.cache_key, outcome.cache_hit,
      read->response_text ? &*read->response_text : nullptr));
  // The last step that can return an error; below it the sum, count, usage, cost, score and frame
  // all grow together.
  QUARN_CHECK(emit_child_evaluation_lifecycle(context, candidate.candidate_id, outcome.stage,
                                              outcome.example_id, outcome.reward, outcome.cost_usd,
                                              response, outcome.usage));

  *target.reward_sum += outcome.reward;
  *target.rollout_count += 1;
  engine::UsageTotals::merge(*target.usage, outcome.usage);
  *target.cost_usd += outcome.cost_usd;
  // A row without a usable identity still counts: its score is filed under "unknown" and the
  // reward is kept.
  auto task_id = task_identity(row);
  // Pushed before next_unscored runs, since that search reads this list to tell which rows are
  // done.
  target.scores->push_back(engine::RolloutScore{
      outcome.example_id, task_id.ok() ? std::move(task_id).value() : std::string("unknown"),
      outcome.reward});
  target.sensor_frames->push_back(std::move(frame));
  *target.next_row_index =
      target.done_ids->next_unscored(*target.row_ids, *target.scores, *target.failed_attempts);
  return quarn_optimizer_platform::ok_status();
}

}  // namespace quarn_gepa
