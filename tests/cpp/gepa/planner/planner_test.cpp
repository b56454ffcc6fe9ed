/*
 * Checks the persisted state of a GEPA run: how its records read from JSON, how they write back,
 * and the small rules computed over them. The record tests follow one path: text goes through
 * parse, then a type's from_value, and the result is compared with to_json output or reduced by
 * outcome to "ok" or an error text. populated_pipeline_state builds a new filled state on each
 * call, so the tests that use it share no mutable data. Error wording, compact output and
 * positional array lengths are asserted exactly, so changing a record's field type, order or count
 * needs matching edits here. Further tests cover the tick action variants, derived ids, verdict
 * normalization and the pool version count.
 */
#include "gepa/planner/cursor.hpp"
#include "gepa/planner/tick_action.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "support/outcome.hpp"

namespace quarn_gepa::planner {
namespace {

using quarn_optimizer_platform::json::write_compact;
using quarn_test::outcome;

// Text that does not parse records a test failure and yields a default Json, so the caller runs on
// instead of aborting. A later mismatch in the same test may then be just a consequence of this
// first failure.
Json parse(std::string_view text) {
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : Json();
}

// Keeps the object's own iteration order, which lets a caller check key order as well as the set
// of keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// One input and the result expected from a reader. The outcome member holds "ok" for an accepted
// input, otherwise the full error text, so a reworded message fails the case.
struct ReadCase {
  const char* name;
  std::string text;
  const char* outcome;
};

// Takes the reader as a callable, so one loop serves each type's static from_value. The text
// passes through parse first, so a case must be valid JSON even when its content is meant to be
// refused by the reader.
template <class Read>
void run_read_cases(const std::vector<ReadCase>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read(parse(c.text))), c.outcome);
  }
}

// Builds a positional record whose values are all null. It is used one element over the limit, to
// show which of the two refusals, wrong type or wrong length, is reported first.
Json array_of_nulls(std::size_t count) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back(nullptr);
  return out;
}

// ---- Run cursor ----

TEST(GepaCursor, FreshCursorWritesEveryKeySorted) {
  // A cursor from new_cursor is not the same as one read from an empty object: here the list-like
  // members are written as empty arrays, while the next test finds several of them null after
  // reading "{}".
  const GepaCursor fresh = GepaCursor::new_cursor("run-1");
  const Json written = fresh.to_json();
  const auto keys = keys_of(written);
  // Both the names and their sorted order are compared. A new cursor field has to be inserted here
  // at its alphabetical place, and it also moves the array length limit checked in ValueRules.
  const std::vector<std::string> documented = {
      "active_evaluation", "best_candidate_id", "candidates", "checkpoint_sequence", "cost_usd",
      "deployment_candidate_id", "deployment_rule", "error_summary", "generation",
      "heldout_best_candidate_id", "heldout_candidate_index", "heldout_rows", "metadata",
      "minibatch_rows", "objective_set", "optimization_selected_candidate_id", "pending_effect_id",
      "pending_job_id", "pending_reservation_ids", "phase", "pipeline_state", "program",
      "proposal_index", "proposal_queue", "reflection_rows", "rollout_count", "rollout_task_id",
      "run_id", "schema_version", "state_history", "stopper_sequence", "stopper_states",
      "terminal_summary", "train_rows", "usage", "usage_ledger"};
  EXPECT_EQ(keys, documented);
  EXPECT_EQ(written["schema_version"], "gepa_cursor.v1");
  EXPECT_EQ(written["run_id"], "run-1");
  EXPECT_EQ(written["phase"], "initializing");
  for (const char* key : {"proposal_queue", "candidates", "usage_ledger", "stopper_states",
                          "train_rows", "minibatch_rows", "reflection_rows", "heldout_rows",
                          "state_history", "pending_reservation_ids"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(written[key], Json::array());
  }
  // Unset members are still written, as null, instead of being left out, so the key set does not
  // depend on how far a run has come.
  for (const char* key : {"usage", "program", "objective_set", "active_evaluation",
                          "pending_job_id", "best_candidate_id", "deployment_rule",
                          "terminal_summary", "error_summary", "metadata"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(written[key].is_null());
  }
  EXPECT_EQ(written["pipeline_state"], GepaAsyncPipelineCursorState{}.to_json());
  // Reading back what was written and writing it again must give the same JSON, so the null and
  // empty array forms both survive a round trip.
  ASSERT_OK_AND_ASSIGN(auto back, GepaCursor::from_value(written));
  EXPECT_EQ(back.to_json(), written);
  EXPECT_EQ(default_gepa_cursor_schema_version(), "gepa_cursor.v1");
}

// A record may be given as an object or as a positional array, and the empty form of either one
// leaves each member at its default. Nothing is required, not even the schema version, which falls
// back to "gepa_cursor.v1".
TEST(GepaCursor, EmptyFormsReadAsTheMissingDefaults) {
  for (const char* text : {"{}", "[]"}) {
    SCOPED_TRACE(text);
    ASSERT_OK_AND_ASSIGN(auto cursor, GepaCursor::from_value(parse(text)));
    EXPECT_EQ(cursor.schema_version, "gepa_cursor.v1");
    EXPECT_EQ(cursor.run_id, "");
    EXPECT_EQ(cursor.phase, GepaCursorPhase::Initializing);
    EXPECT_EQ(cursor.generation, 0u);
    EXPECT_EQ(cursor.cost_usd, 0.0);
    EXPECT_TRUE(cursor.pending_reservation_ids.empty());
    // The raw JSON members stay null when absent; the reader does not turn them into the empty
    // arrays that new_cursor supplies. Code that iterates over them has to cope with both forms.
    EXPECT_TRUE(cursor.candidates.is_null());
    EXPECT_TRUE(cursor.proposal_queue.is_null());
    EXPECT_TRUE(cursor.train_rows.is_null());
    EXPECT_TRUE(cursor.heldout_rows.is_null());
    EXPECT_FALSE(cursor.best_candidate_id.has_value());
    EXPECT_EQ(cursor.pipeline_state.to_json(), GepaAsyncPipelineCursorState{}.to_json());
  }
}

// Covers the reading rules by value. Unknown keys are ignored, an integer is accepted for a
// floating point member, and null passes for an optional member such as best_candidate_id but is
// refused for a string, number or sequence member.
TEST(GepaCursor, ValueRules) {
  std::vector<ReadCase> cases = {
      {"unknown key", R"({"future_field":[1,2]})", "ok"},
      {"phase case differs", R"({"phase":"Paused"})",
       "json error: unknown variant `Paused`, expected one of `initializing`, `seed_full_train`, "
       "`generation_start`, `proposer_waiting`, `candidate_minibatch`, `candidate_full_train`, "
       "`heldout`, `finalizing`, `paused`, `completed`, `failed`, `cancelled`"},
      {"phase object", R"({"phase":{"paused":null}})", "ok"},
      {"phase number", R"({"phase":3})",
       "json error: invalid type: integer `3`, expected string or map"},
      {"negative generation", R"({"generation":-1})",
       "json error: invalid value: integer `-1`, expected usize"},
      {"fractional generation", R"({"generation":1.5})",
       "json error: invalid type: floating point `1.5`, expected usize"},
      {"integer cost", R"({"cost_usd":3})", "ok"},
      {"null cost", R"({"cost_usd":null})", "json error: invalid type: null, expected f64"},
      {"null run id", R"({"run_id":null})", "json error: invalid type: null, expected a string"},
      {"null best", R"({"best_candidate_id":null})", "ok"},
      {"null reservations", R"({"pending_reservation_ids":null})",
       "json error: invalid type: null, expected a sequence"},
      {"number reservation", R"({"pending_reservation_ids":[1]})",
       "json error: invalid type: integer `1`, expected a string"},
      {"null pipeline", R"({"pipeline_state":null})",
       "json error: invalid type: null, expected struct GepaAsyncPipelineCursorState"},
      {"three elements", R"(["x","run","paused"])", "ok"},
      {"number", "5", "json error: invalid type: integer `5`, expected struct GepaCursor"},
  };
  // With 37 nulls the array is also one element too long, yet the error names the first member's
  // type. Elements are read in order, and the length is judged after the known members have been
  // read.
  run_read_cases(cases, GepaCursor::from_value);
  EXPECT_EQ(outcome(GepaCursor::from_value(array_of_nulls(37))),
            "json error: invalid type: null, expected a string");

  // Writes a default cursor member by member in the order of the spec, which gives the longest
  // positional array the reader accepts: 36 elements. One more element makes 37 and is refused.
  // The array grows with the spec by itself, but the 37 in the message must be edited by hand.
  ASSERT_OK_AND_ASSIGN(auto fresh, GepaCursor::from_value(Json::object()));
  Json long_array = Json::array();
  for (const auto& member : GepaCursor::spec().fields) long_array.push_back(member.write(fresh));
  ASSERT_OK(GepaCursor::from_value(long_array));
  long_array.push_back(nullptr);
  EXPECT_EQ(outcome(GepaCursor::from_value(long_array)),
            "json error: invalid length 37, expected fewer elements in array");

  // The phase can be a plain string or an object with the phase name as its single key and null as
  // the value; both forms give the same enumerator.
  ASSERT_OK_AND_ASSIGN(auto paused, GepaCursor::from_value(parse(R"({"phase":{"paused":null}})")));
  EXPECT_EQ(paused.phase, GepaCursorPhase::Paused);
  // A short positional array fills the leading members, here schema_version, run_id and phase, and
  // leaves the rest at their defaults. The version "x" is kept and written back, so reading does
  // not check it against the known one.
  ASSERT_OK_AND_ASSIGN(auto short_form, GepaCursor::from_value(parse(R"(["x","run","paused"])")));
  EXPECT_EQ(short_form.schema_version, "x");
  EXPECT_EQ(short_form.run_id, "run");
  EXPECT_EQ(short_form.phase, GepaCursorPhase::Paused);
  EXPECT_EQ(short_form.to_json()["schema_version"], "x");
  ASSERT_OK_AND_ASSIGN(auto cost, GepaCursor::from_value(parse(R"({"cost_usd":3})")));
  EXPECT_EQ(cost.cost_usd, 3.0);

  // Goes through from_json_text because a Json object holds a key once; a repeated key can be
  // noticed only while the text itself is being read.
  EXPECT_EQ(outcome(GepaCursor::from_json_text(R"({"run_id":"a","run_id":"b"})")),
            "json error: duplicate field `run_id`");
}

TEST(GepaCursor, PhasesInEnumerationOrder) {
  // The position in this list is the enumerator's numeric value, so inserting or reordering a
  // phase shifts the names and the terminal boundary tested below.
  const char* names[] = {"initializing", "seed_full_train",     "generation_start",
                         "proposer_waiting", "candidate_minibatch", "candidate_full_train",
                         "heldout",      "finalizing",          "paused",
                         "completed",    "failed",              "cancelled"};
  for (int i = 0; i < 12; ++i) {
    const auto phase = static_cast<GepaCursorPhase>(i);
    EXPECT_EQ(as_str(phase), names[i]);
    EXPECT_EQ(parse_gepa_cursor_phase(names[i]), phase);
    // Indexes 9, 10 and 11 are completed, failed and cancelled. Paused is index 8 and is not
    // terminal, so the three terminal phases must stay together at the end for this comparison to
    // hold.
    EXPECT_EQ(is_terminal_phase(phase), i >= 9);
  }
  // Only the underscore spelling is recognized. An unknown name gives an empty optional here,
  // whereas the cursor reader turns it into an error that lists the variants.
  EXPECT_FALSE(parse_gepa_cursor_phase("seed-full-train").has_value());
}

// A pipeline state with one of every nested record, so the cursor holding it
// exercises every writer and reader.
GepaAsyncPipelineCursorState populated_pipeline_state() {
  GepaAsyncPipelineCursorState state;
  state.pool_version = 4;
  // Zero is chosen on purpose over leaving the member unset: the round trip must keep a present 0
  // apart from null, and the cursor test checks this value after reading.
  state.parent_pool_version = 0;
  state.parent_candidate_id = "c0";
  state.in_flight_candidate_count = 2;

  GepaAsyncLaneWorkItem propose;
  propose.item_id = async_partial_id("proposer", 3);
  propose.lane = "propose";
  propose.stage = "proposer";
  propose.generation = 3;
  // The item's own id doubles as its partial id, "async:proposer:generation_003" for generation 3,
  // so the optional member is written as a string and not as null.
  propose.partial_id = propose.item_id;
  propose.job_id = "job-p";
  propose.reservation_ids = {"r1"};
  propose.status = "leased";
  propose.metadata = Json::object({{"parent_candidate_id", nullptr}});
  state.propose_queue.push_back(propose);
  // Copies the propose item, so the id, stage, job and reservation stay the same and just the
  // lane, candidates and version members differ. This item carries candidate ids while the propose
  // item has none, which the in-flight count relies on.
  GepaAsyncLaneWorkItem rollout = propose;
  rollout.lane = "rollout";
  rollout.candidate_ids = {"c1", "c2"};
  // Both members are optional and written as null when unset. A gap of 0 must therefore come back
  // as a number, not as a missing value.
  rollout.current_pool_version = 4;
  rollout.stale_gap = 0;
  state.rollout_queue.push_back(rollout);

  GepaAsyncLaneLease lease;
  lease.lease_id = "async:rollout:job-r";
  lease.lane = "rollout";
  lease.stage = "candidate_minibatch";
  lease.job_id = "job-r";
  lease.effect_id = "effect-r";
  lease.status = "pending";
  // A lease names its candidates inside its metadata, under "candidate_ids", and not in a member
  // of its own. The in-flight count looks there.
  lease.metadata = Json::object({{"candidate_ids", Json::array({"c1"})}, {"chunk_rows", 2}});
  // The map key repeats the lease's job id here, but the lookup helpers go by the job_id member,
  // as the lease test shows with keys that differ.
  state.lane_leases["job-r"] = lease;
  state.pending_job_ids = {"job-r"};
  state.pending_effect_ids = {"effect-r"};

  GepaRolloutChunkPartial chunk;
  chunk.chunk_id = "gepa_chunk_0123456789abcdef";
  chunk.stage = "candidate_minibatch";
  chunk.row_ids = {"t1", "t2"};
  chunk.row_count = 2;
  chunk.job_id = "job-r";
  chunk.status = "leased";
  chunk.attempt = 0;
  chunk.metadata = Json::object({{"chunk_size", 2}});
  GepaAsyncCandidatePartial partial;
  partial.partial_id = async_partial_id("candidate_minibatch", 3);
  partial.lane = "rollout";
  partial.stage = "candidate_minibatch";
  partial.candidate_ids = {"c1", "c2"};
  partial.active_evaluation = Json::object({{"stage", "candidate_minibatch"}});
  // Chunks are keyed by their own chunk_id within the partial, and the partial is keyed by its
  // partial_id below. The partial is copied into the state, so it has to be filled completely
  // before that assignment.
  partial.rollout_chunks[chunk.chunk_id] = chunk;
  partial.metadata = Json::object({{"is_group", true}, {"proposal_index", 0}});
  state.candidate_partials[partial.partial_id] = partial;

  state.adaptive_rollout_concurrency.initialized = true;
  state.adaptive_rollout_concurrency.current_limit = 4;
  // The two adjustment records are brace-initialized in different member orders: this one starts
  // with the direction, the stage worker one starts with the lane. Swapping two neighbouring
  // strings would still compile.
  state.adaptive_rollout_concurrency.record_adjustment({"up", 2, 4, "x", 10});
  state.adaptive_stage_workers.record_adjustment({"rollout", "up", 1, 2, "rollout_queue_backlog"});
  // The last value agrees with the two row counts before it: 10 / 16 = 0.625. That fraction is
  // exact in binary, so it prints and reads back without rounding.
  state.speculative_releases.push_back(
      {"gepa_spec_0", partial.partial_id, "p:speculative:gepa_spec_0", "candidate_minibatch", 3,
       {"c1"}, 10, 16, 0.625});
  state.staleness_reviews.push_back({"gepa_review_0", "item", "candidate_minibatch", 3, {"c2"},
                                     "patch", "why", 2, 2, 4, std::nullopt});
  // One failed and one scored sample cover both shapes of the record: failure class and status
  // code present, and both absent.
  state.rollout_resilience.record_sample({true, "heldout", "t1", "timeout", 503}, 0.5);
  state.rollout_resilience.record_sample({false, "heldout", "t2", std::nullopt, std::nullopt},
                                         0.5);
  state.terminal_readiness = Json::object({{"phase", "heldout"}, {"leases_empty", false}});
  return state;
}

// Sends a filled cursor through text and back. Comparing the two compact strings also catches
// differences in key order or number format that a value comparison could let pass.
TEST(GepaCursor, CarriesEveryPipelineRecordThroughTheRoundTrip) {
  GepaCursor cursor = GepaCursor::new_cursor("run-2");
  cursor.phase = GepaCursorPhase::CandidateMinibatch;
  cursor.pending_job_id = "job-r";
  // 0.125 is exact in binary floating point, so the text comparison does not hinge on how a longer
  // decimal is rounded.
  cursor.cost_usd = 0.125;
  cursor.metadata = Json::object({{"paused", false}});
  cursor.pipeline_state = populated_pipeline_state();
  const std::string written = write_compact(cursor.to_json());
  ASSERT_OK_AND_ASSIGN(auto back, GepaCursor::from_json_text(written));
  EXPECT_EQ(write_compact(back.to_json()), written);
  // Checks the deepest nesting directly: cursor, pipeline state, partial, chunk. If the writer and
  // the reader both dropped the chunks, the two strings would still match, and this line would be
  // the one to fail.
  EXPECT_EQ(back.pipeline_state.candidate_partials.begin()->second.rollout_chunks.size(), 1u);
  EXPECT_EQ(back.pipeline_state.parent_pool_version, 0u);
}

// ---- Pipeline state ----

TEST(GepaAsyncPipelineCursorState, ReadsFreshAndRefusesNestedNulls) {
  const Json fresh = GepaAsyncPipelineCursorState{}.to_json();
  EXPECT_EQ(keys_of(fresh).size(), 17u);
  EXPECT_TRUE(fresh["parent_pool_version"].is_null());
  EXPECT_TRUE(fresh["parent_candidate_id"].is_null());
  EXPECT_TRUE(fresh["terminal_readiness"].is_null());
  EXPECT_EQ(fresh["lane_leases"], Json::object());
  EXPECT_EQ(fresh["candidate_partials"], Json::object());
  // Null is accepted for the queues and the lease map and reads as empty, so it writes back the
  // same as a fresh state. The nested structs below are stricter.
  for (const char* text : {"{}", "[]", R"({"propose_queue":null,"lane_leases":null})"}) {
    SCOPED_TRACE(text);
    ASSERT_OK_AND_ASSIGN(auto state, GepaAsyncPipelineCursorState::from_value(parse(text)));
    EXPECT_EQ(state.to_json(), fresh);
  }
  // The first positional element is pool_version, so a one-element array sets just that member.
  ASSERT_OK_AND_ASSIGN(auto seven, GepaAsyncPipelineCursorState::from_value(parse("[7]")));
  EXPECT_EQ(seven.pool_version, 7u);
  ASSERT_OK_AND_ASSIGN(auto three, GepaAsyncPipelineCursorState::from_value(
                                       parse(R"({"pool_version":3,"later":{}})")));
  EXPECT_EQ(three.pool_version, 3u);

  // Null is refused where a nested struct or a plain number is expected, although the queues
  // accept it. An optional string may be null but not some other type, as the numeric parent
  // shows.
  std::vector<ReadCase> cases = {
      {"null workers", R"({"adaptive_stage_workers":null})",
       "json error: invalid type: null, expected struct GepaAdaptiveStageWorkersState"},
      {"null pool version", R"({"pool_version":null})",
       "json error: invalid type: null, expected u64"},
      {"numeric parent", R"({"parent_candidate_id":3})",
       "json error: invalid type: integer `3`, expected a string"},
      {"text queue", R"({"rollout_queue":"x"})",
       "json error: invalid type: string \"x\", expected a sequence"},
      {"string", R"("s")",
       "json error: invalid type: string \"s\", expected struct GepaAsyncPipelineCursorState"},
  };
  run_read_cases(cases, GepaAsyncPipelineCursorState::from_value);

  // Built to 17 elements, one for each key: 4 + 7 + 2 + 2 + 1 + 1. Objects stand at the places of
  // nested structs, since null is refused for one such as adaptive_stage_workers. The push after
  // the first read makes it 18 and triggers the length error.
  Json eighteen = Json::array({0, nullptr, nullptr, 0});
  for (int i = 0; i < 7; ++i) eighteen.push_back(nullptr);
  for (int i = 0; i < 2; ++i) eighteen.push_back(Json::object());
  for (int i = 0; i < 2; ++i) eighteen.push_back(nullptr);
  eighteen.push_back(Json::object());
  eighteen.push_back(nullptr);
  ASSERT_OK(GepaAsyncPipelineCursorState::from_value(eighteen));
  eighteen.push_back(nullptr);
  EXPECT_EQ(outcome(GepaAsyncPipelineCursorState::from_value(eighteen)),
            "json error: invalid length 18, expected fewer elements in array");

  // Compares JSON values instead of the structs themselves, so a member lost by the writer would
  // go unnoticed here unless another assertion looks at it.
  const auto populated = populated_pipeline_state();
  ASSERT_OK_AND_ASSIGN(auto back, GepaAsyncPipelineCursorState::from_value(populated.to_json()));
  EXPECT_EQ(back.to_json(), populated.to_json());
}

TEST(GepaAsyncPipelineCursorState, InFlightCandidatesCountOnce) {
  GepaAsyncPipelineCursorState state = populated_pipeline_state();
  // c1 is in the partial, the rollout item and the lease; c2 in the first two.
  EXPECT_EQ(count_in_flight_candidates(state), 2u);
  // Candidates in the propose queue are left out of the count: c9 appears there and the result
  // stays at 2.
  GepaAsyncLaneWorkItem propose;
  propose.candidate_ids = {"c9"};
  state.propose_queue.push_back(propose);
  EXPECT_EQ(count_in_flight_candidates(state), 2u);
  // Indexing creates the lease under a new key. Its metadata adds c3 to c1 and c2, giving 3, while
  // the number and the null in the list are skipped without an error.
  state.lane_leases["job-x"].metadata =
      Json::object({{"candidate_ids", Json::array({"c3", 5, nullptr})}});
  EXPECT_EQ(count_in_flight_candidates(state), 3u);
  GepaAsyncLaneWorkItem item;
  // The gap is the given pool version minus the item's parent version, held at zero when the
  // parent is ahead. So 4 against 6 gives 0, where a plain unsigned subtraction would wrap to a
  // huge number, and 4 against 1 gives 3.
  item.parent_pool_version = 6;
  EXPECT_EQ(stale_gap(4, item), 0u);
  item.parent_pool_version = 1;
  EXPECT_EQ(stale_gap(4, item), 3u);
}

// ---- Adaptive states ----

TEST(AdaptiveStates, ReadDefaultsAndKeepTheLatestAdjustments) {
  // Null adjustments read as an empty list, and the compact text pins the complete default form,
  // including counters at 0 and a null last_adjustment.
  ASSERT_OK_AND_ASSIGN(auto rollout, GepaAdaptiveRolloutConcurrencyState::from_value(
                                         parse(R"({"adjustments":null})")));
  EXPECT_EQ(write_compact(rollout.to_json()),
            R"({"adjustments":[],"completed_rollouts":0,"current_limit":0,"initialized":false,)"
            R"("last_adjustment":null,"overload_count":0,"successes_since_adjustment":0})");
  ASSERT_OK_AND_ASSIGN(auto workers, GepaAdaptiveStageWorkersState::from_value(Json::object()));
  EXPECT_EQ(write_compact(workers.to_json()),
            R"({"adjustments":[],"evaluate_limit":0,"initialized":false,"last_adjustment":null,)"
            R"("propose_limit":0,"rollout_limit":0})");
  EXPECT_EQ(outcome(GepaAdaptiveStageWorkersState::from_value(parse(R"({"adjustments":"x"})"))),
            "json error: invalid type: string \"x\", expected a sequence");
  // An empty object is a present adjustment with default members, not a missing one. Only null or
  // an absent key leaves last_adjustment unset.
  ASSERT_OK_AND_ASSIGN(auto from_empty, GepaAdaptiveStageWorkersState::from_value(
                                            parse(R"({"last_adjustment":{}})")));
  ASSERT_TRUE(from_empty.last_adjustment.has_value());
  EXPECT_EQ(from_empty.last_adjustment->lane, "");
  EXPECT_EQ(from_empty.last_adjustment->new_limit, 0u);

  // The history keeps the latest 32 entries. After 40 calls numbered 0 to 39 the oldest 8 are
  // gone, so the front has old_limit 8 and the back 39.
  for (std::uint64_t i = 0; i < 40; ++i) {
    rollout.record_adjustment({"up", i, i + 1, "r", i});
  }
  ASSERT_EQ(rollout.adjustments.size(), 32u);
  EXPECT_EQ(rollout.adjustments.front().old_limit, 8u);
  EXPECT_EQ(rollout.adjustments.back().old_limit, 39u);
  // last_adjustment must mirror the newest history entry. The records are compared in their
  // written form, which covers each written member at once.
  EXPECT_EQ(record::write_record(*rollout.last_adjustment),
            record::write_record(rollout.adjustments.back()));
  ASSERT_OK_AND_ASSIGN(auto back, GepaAdaptiveRolloutConcurrencyState::from_value(rollout.to_json()));
  EXPECT_EQ(back.to_json(), rollout.to_json());
}

// ---- Work items, leases, partials, chunks ----

TEST(GepaAsyncLaneWorkItem, ReadsDefaultsAndRefusals) {
  for (const char* text : {"{}", "[]"}) {
    ASSERT_OK_AND_ASSIGN(auto item, GepaAsyncLaneWorkItem::from_value(parse(text)));
    EXPECT_EQ(write_compact(item.to_json()),
              R"({"candidate_ids":[],"current_pool_version":null,"effect_id":null,)"
              R"("generation":0,"item_id":"","job_id":null,"lane":"","metadata":null,)"
              R"("parent_candidate_id":null,"parent_pool_version":0,"partial_id":null,)"
              R"("proposal_index":0,"reservation_ids":[],"stage":"","stale_gap":null,"status":""})");
  }
  // Similar rules to the cursor, but the generation here is reported as u64 where the cursor says
  // usize. The expected type is part of the message, so the two sets of texts are not
  // interchangeable.
  std::vector<ReadCase> cases = {
      {"unknown key", R"({"later":1})", "ok"},
      {"null status", R"({"status":null})", "json error: invalid type: null, expected a string"},
      {"null job", R"({"job_id":null})", "ok"},
      {"negative generation", R"({"generation":-1})",
       "json error: invalid value: integer `-1`, expected u64"},
      {"fractional generation", R"({"generation":1.5})",
       "json error: invalid type: floating point `1.5`, expected u64"},
      {"null ids", R"({"candidate_ids":null})",
       "json error: invalid type: null, expected a sequence"},
      {"three strings", R"(["i","rollout","heldout"])", "ok"},
      {"text", R"("x")", "json error: invalid type: string \"x\", expected struct GepaAsyncLaneWorkItem"},
      {"number", "1", "json error: invalid type: integer `1`, expected struct GepaAsyncLaneWorkItem"},
  };
  run_read_cases(cases, GepaAsyncLaneWorkItem::from_value);
  Json long_form = Json::array({"i", "l", "s", 0, 0, nullptr, 0, nullptr, nullptr, Json::array(),
                                nullptr, nullptr, nullptr, Json::array(), "", nullptr, 0});
  ASSERT_OK(GepaAsyncLaneWorkItem::from_value(long_form));
  long_form.push_back(1);
  EXPECT_EQ(outcome(GepaAsyncLaneWorkItem::from_value(long_form)),
            "json error: invalid length 18, expected fewer elements in array");
  // Uses the rollout item because it has its optional version members and candidate ids filled in,
  // which a default item would leave untested.
  const auto item = populated_pipeline_state().rollout_queue.front();
  ASSERT_OK_AND_ASSIGN(auto back, GepaAsyncLaneWorkItem::from_value(item.to_json()));
  EXPECT_EQ(back.to_json(), item.to_json());

  // The generation is padded to at least three digits and never cut: 12 becomes 012 while 1000
  // keeps its four digits. As a result, these ids sort as text in generation order only up to 999.
  EXPECT_EQ(async_partial_id("candidate_full_train", 12), "async:candidate_full_train:generation_012");
  EXPECT_EQ(async_partial_id("candidate_full_train", 1000),
            "async:candidate_full_train:generation_1000");
  EXPECT_EQ(async_partial_id("seed_full_train", 0), "async:seed_full_train:generation_000");
}

// Covers a single lease first and then the map of leases with its helper functions.
TEST(GepaAsyncLaneLease, RecordAndMap) {
  ASSERT_OK_AND_ASSIGN(auto empty, GepaAsyncLaneLease::from_value(Json::array()));
  EXPECT_EQ(write_compact(empty.to_json()),
            R"({"effect_id":null,"generation":0,"job_id":null,"lane":"","lease_id":"",)"
            R"("metadata":null,"parent_pool_version":0,"partial_id":null,"reservation_ids":[],)"
            R"("stage":"","status":""})");
  // The last case has 12 elements for a record of 11 members. The first 11 have valid types, so
  // the length is what gets reported.
  std::vector<ReadCase> cases = {
      {"null lane", R"({"lane":null})", "json error: invalid type: null, expected a string"},
      {"null effect", R"({"effect_id":null})", "ok"},
      {"unknown key", R"({"later":null})", "ok"},
      {"twelve", R"(["","","",0,0,null,null,null,[],"",null,1])",
       "json error: invalid length 12, expected fewer elements in array"},
  };
  run_read_cases(cases, GepaAsyncLaneLease::from_value);

  // The input is deliberately out of key order, and the job ids sort differently from the keys.
  // This separates results that follow the map from results that follow the job ids.
  ASSERT_OK_AND_ASSIGN(auto leases, lane_leases_from_value(parse(
                                        R"({"key-b":{"job_id":"b","lane":"rollout"},)"
                                        R"("key-a":{"job_id":"z","effect_id":"e","lane":"rollout"},)"
                                        R"("key-c":{"lane":"propose"}})")));
  EXPECT_EQ(leases.begin()->first, "key-a");
  // Ids come out in map key order, so key-a's "z" precedes key-b's "b". The lease under key-c has
  // no job id and adds nothing to the list.
  EXPECT_EQ(lease_job_ids(leases), (std::vector<std::string>{"z", "b"}));
  EXPECT_EQ(lease_effect_ids(leases), (std::vector<std::string>{"e"}));
  EXPECT_EQ(rollout_lease_count(leases), 2u);
  // The lookup compares the lease's job_id member, not the map key: "b" is found and "key-b" is
  // not.
  EXPECT_TRUE(has_lease_for_job(leases, "b"));
  EXPECT_FALSE(has_lease_for_job(leases, "key-b"));
  // Overwriting with a default lease keeps the entry but clears its lane, so the map still holds 3
  // leases while the rollout count drops from 2 to 1.
  leases["key-b"] = GepaAsyncLaneLease{};
  EXPECT_EQ(leases.size(), 3u);
  EXPECT_EQ(rollout_lease_count(leases), 1u);
  // Unlike a record, a map has no positional form, so even an empty array is refused.
  EXPECT_EQ(outcome(lane_leases_from_value(parse("[]"))),
            "json error: invalid type: sequence, expected a map");
}

TEST(GepaAsyncCandidatePartial, ReadsDefaultsAndRefusals) {
  ASSERT_OK_AND_ASSIGN(auto empty, GepaAsyncCandidatePartial::from_value(Json::object()));
  EXPECT_EQ(write_compact(empty.to_json()),
            R"({"active_evaluation":null,"candidate_ids":[],"generation":0,"lane":"",)"
            R"("metadata":null,"parent_candidate_id":null,"parent_pool_version":0,)"
            R"("partial_id":"","proposal_queue":null,"rollout_chunks":{},"stage":""})");
  // Null chunks read as an empty map, but an array is refused. active_evaluation is kept as raw
  // JSON, so a bare number passes here and any check of its shape is left to whoever uses it.
  std::vector<ReadCase> cases = {
      {"null chunks", R"({"rollout_chunks":null})", "ok"},
      {"array chunks", R"({"rollout_chunks":[]})",
       "json error: invalid type: sequence, expected a map"},
      {"null ids", R"({"candidate_ids":null})",
       "json error: invalid type: null, expected a sequence"},
      {"null lane", R"({"lane":null})", "json error: invalid type: null, expected a string"},
      {"negative generation", R"({"generation":-1})",
       "json error: invalid value: integer `-1`, expected u64"},
      {"fractional generation", R"({"generation":1.5})",
       "json error: invalid type: floating point `1.5`, expected u64"},
      {"numeric evaluation", R"({"active_evaluation":5})", "ok"},
      {"null partial id first", "[null]",
       "json error: invalid type: null, expected a string"},
  };
  run_read_cases(cases, GepaAsyncCandidatePartial::from_value);

  // A chunk counts as folded through its status text alone, without the boolean flag being set in
  // the input.
  ASSERT_OK_AND_ASSIGN(auto chunk, GepaRolloutChunkPartial::from_value(parse(R"({"status":"folded"})")));
  EXPECT_TRUE(chunk.is_folded());
  // 4294967296 is 2^32, one more than a 32-bit unsigned integer can hold, so the reader reports
  // the range instead of wrapping the value to 0.
  EXPECT_EQ(outcome(GepaRolloutChunkPartial::from_value(parse(R"({"attempt":4294967296})"))),
            "json error: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(outcome(GepaRolloutChunkPartial::from_value(parse(R"({"folded":null})"))),
            "json error: invalid type: null, expected a boolean");
  EXPECT_EQ(outcome(GepaRolloutChunkPartial::from_value(array_of_nulls(15))),
            "json error: invalid type: null, expected a string");

  // With no partials there is nothing left to fold and the answer is true. Either the flag or the
  // status marks a chunk as folded, and a single leased chunk in another partial is enough to make
  // the whole answer false.
  GepaAsyncCandidatePartialMap partials;
  EXPECT_TRUE(async_rollout_chunks_folded(partials));
  partials["p"].rollout_chunks["a"].folded = true;
  partials["p"].rollout_chunks["b"].status = "folded";
  EXPECT_TRUE(async_rollout_chunks_folded(partials));
  partials["q"].rollout_chunks["c"].status = "leased";
  EXPECT_FALSE(async_rollout_chunks_folded(partials));
}

TEST(GepaRolloutChunkPartial, TooLongArrayIsRefused) {
  // Fourteen values of the right types are accepted and the fifteenth is refused for length. The
  // types matter: fifteen nulls fail earlier, on the first string member, as the previous test
  // shows.
  Json value = Json::array({"c", "s", 0, Json::array(), Json::array(), 0, 0, nullptr, nullptr,
                            Json::array(), "leased", false, 0, nullptr});
  ASSERT_OK(GepaRolloutChunkPartial::from_value(value));
  value.push_back(nullptr);
  EXPECT_EQ(outcome(GepaRolloutChunkPartial::from_value(value)),
            "json error: invalid length 15, expected fewer elements in array");
}

// ---- Releases and reviews ----

TEST(ReleaseAndReviewRecords, ReadsDefaultsAndRefusals) {
  for (const char* text : {"{}", "[]"}) {
    ASSERT_OK_AND_ASSIGN(auto release, GepaSpeculativeReleaseRecord::from_value(parse(text)));
    EXPECT_EQ(release.alpha, 0.0);
    ASSERT_OK_AND_ASSIGN(auto review, GepaStalenessReviewRecord::from_value(parse(text)));
    EXPECT_TRUE(review.to_json()["reviewer_workspace"].is_null());
  }
  ASSERT_OK_AND_ASSIGN(auto release, GepaSpeculativeReleaseRecord::from_value(parse(R"({"alpha":1})")));
  EXPECT_EQ(release.alpha, 1.0);
  // The leading two elements are the release id and its source partial id; the members after them
  // keep their defaults.
  ASSERT_OK_AND_ASSIGN(auto two, GepaSpeculativeReleaseRecord::from_value(parse(R"(["r","s"])")));
  EXPECT_EQ(two.release_id, "r");
  EXPECT_EQ(two.source_partial_id, "s");
  EXPECT_EQ(two.total_rows, 0u);
  // The record has nine positional members, so ten well-typed values are refused for length.
  std::vector<ReadCase> cases = {
      {"null alpha", R"({"alpha":null})", "json error: invalid type: null, expected f64"},
      {"negative generation", R"({"generation":-1})",
       "json error: invalid value: integer `-1`, expected u64"},
      {"ten values", R"(["","","","",0,[],0,0,0,1])",
       "json error: invalid length 10, expected fewer elements in array"},
      {"unknown key", R"({"later":1})", "ok"},
  };
  run_read_cases(cases, GepaSpeculativeReleaseRecord::from_value);
  // An unknown key is tolerated on reading but not stored, so it disappears when the record is
  // written again.
  ASSERT_OK_AND_ASSIGN(auto review, GepaStalenessReviewRecord::from_value(
                                        parse(R"({"reviewer_workspace":null,"later":1})")));
  EXPECT_FALSE(review.to_json().contains("later"));
}

// ---- Rollout resilience ----

GepaRolloutFailureSample sample(bool infra_failed) {
  // The failure class is set for failed samples only, and the provider status is left unset, so
  // tests can vary the one flag that feeds the failure rate.
  GepaRolloutFailureSample out;
  out.infra_failed = infra_failed;
  out.stage = "heldout";
  out.example_id = "t";
  if (infra_failed) out.failure_class = "timeout";
  return out;
}

TEST(GepaRolloutResilienceState, ReadsFreshForms) {
  for (const char* text : {"{}", "[]", R"({"rolling_samples":null})"}) {
    ASSERT_OK_AND_ASSIGN(auto state, GepaRolloutResilienceState::from_value(parse(text)));
    EXPECT_EQ(write_compact(state.to_json()),
              R"({"degraded_rollouts":0,"last_circuit_breaker":null,"last_failure_rate":0.0,)"
              R"("rolling_samples":[],"scored_rollouts":0})");
  }
  // A status code must fit in 16 bits, at most 65535, so 70000 is refused. An error inside a
  // nested sample comes back with the same wording as a top-level one, without a path to the
  // sample.
  std::vector<ReadCase> cases = {
      {"status too large", R"({"rolling_samples":[{"provider_status_code":70000}]})",
       "json error: invalid value: integer `70000`, expected u16"},
      {"flag as text", R"({"rolling_samples":[{"infra_failed":"yes"}]})",
       "json error: invalid type: string \"yes\", expected a boolean"},
      {"null class and status",
       R"({"rolling_samples":[{"failure_class":null,"provider_status_code":null}]})", "ok"},
      {"breaker without reason", R"({"last_circuit_breaker":{"rolling_rate":1}})", "ok"},
      {"six values", "[[],0,0,0,null,1]",
       "json error: invalid length 6, expected fewer elements in array"},
  };
  run_read_cases(cases, GepaRolloutResilienceState::from_value);
}

// Walks through the breaker rules: a minimum number of samples, a strict comparison with the
// tolerance, and a window of bounded size.
TEST(GepaRolloutResilienceState, TripsOnlyOnAFullEnoughWindow) {
  GepaRolloutResilienceState state;
  // Seven failures give a rate of 1.0, well above 0.5, but do not trip because the window is still
  // too small. The eighth sample reaches the minimum and trips the breaker with a sample count of
  // 8.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(state.record_sample(sample(true), 0.5));
  EXPECT_EQ(state.last_failure_rate, 1.0);
  EXPECT_FALSE(state.last_circuit_breaker.has_value());
  EXPECT_TRUE(state.record_sample(sample(true), 0.5));
  ASSERT_TRUE(state.last_circuit_breaker.has_value());
  EXPECT_EQ(state.last_circuit_breaker->sample_count, 8u);
  EXPECT_EQ(state.last_circuit_breaker->reason, "rolling_failure_rate_exceeded");

  GepaRolloutResilienceState at_tolerance;
  // Two failures in eight samples give exactly 0.25. The rate has to exceed the tolerance, so
  // equality does not trip.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(at_tolerance.record_sample(sample(i < 2), 0.25));
  EXPECT_EQ(at_tolerance.last_failure_rate, 0.25);

  GepaRolloutResilienceState over;
  bool tripped = false;
  // The failures come last: the rate is 1/8 at the eighth sample and 2/9, about 0.22, at the
  // ninth, both under 0.25. The tenth brings 3/10 and trips, which gives the 0.30 and the window
  // of 10 in the message.
  for (int i = 0; i < 10; ++i) tripped = over.record_sample(sample(i >= 7), 0.25);
  EXPECT_TRUE(tripped);
  EXPECT_EQ(rollout_circuit_breaker_message(*over.last_circuit_breaker),
            "rollout infra failure rate 0.30 exceeds tolerance 0.25 (window=10 rollouts)");

  GepaRolloutResilienceState scored_trip;
  // A tolerance of 1.0 cannot be exceeded, so the window fills with 20 failures in 32 samples
  // without tripping. The next sample is a scored one and pushes out the oldest failure, leaving
  // 19/32, about 0.59. That is over 0.25, so a successful rollout can trip the breaker too.
  for (int i = 0; i < 32; ++i) scored_trip.record_sample(sample(i < 20), 1.0);
  EXPECT_TRUE(scored_trip.record_sample(sample(false), 0.25));

  GepaRolloutResilienceState long_run;
  // Numbers the samples to show which ones the window keeps: the last 32 of 40, starting at t8.
  // The degraded and scored totals are not windowed and still add up to 40.
  for (int i = 0; i < 40; ++i) {
    auto next = sample(i % 4 == 0);
    next.example_id = "t" + std::to_string(i);
    long_run.record_sample(next, 1.0);
  }
  ASSERT_EQ(long_run.rolling_samples.size(), 32u);
  EXPECT_EQ(long_run.rolling_samples.front().example_id, "t8");
  EXPECT_EQ(long_run.degraded_rollouts + long_run.scored_rollouts, 40u);
  ASSERT_OK_AND_ASSIGN(auto back, GepaRolloutResilienceState::from_value(long_run.to_json()));
  EXPECT_EQ(back.to_json(), long_run.to_json());
}

// ---- Step result ----

TEST(GepaTickAction, VariantsCarryTheirTexts) {
  // Pairs each factory function with its reported name and the number of texts it carries, from
  // none for waiting to two for most step results.
  struct Case {
    GepaTickAction action;
    const char* name;
    std::size_t payload;
  };
  const Case cases[] = {
      {GepaTickAction::waiting(), "Waiting", 0},
      {GepaTickAction::run_request_claimed("q", "r"), "RunRequestClaimed", 2},
      {GepaTickAction::run_request_started("q", "r"), "RunRequestStarted", 2},
      {GepaTickAction::runtime_job_planned("r", "j"), "RuntimeJobPlanned", 2},
      {GepaTickAction::runtime_job_executed("r", "j"), "RuntimeJobExecuted", 2},
      {GepaTickAction::runtime_outcome_consumed("r", "j"), "RuntimeOutcomeConsumed", 2},
      {GepaTickAction::seed_registered("r"), "SeedRegistered", 1},
      {GepaTickAction::stage_entered("r", "paused"), "StageEntered", 2},
      {GepaTickAction::terminal("r", "completed"), "Terminal", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.action.kind_name(), c.name);
    EXPECT_EQ(c.action.payload_size(), c.payload);
  }
  // Equality includes the payload: two terminal actions for the same run differ when their final
  // phase differs.
  EXPECT_EQ(GepaTickAction::terminal("r", "failed").second, "failed");
  EXPECT_NE(GepaTickAction::terminal("r", "failed"), GepaTickAction::terminal("r", "cancelled"));
}

}  // namespace
}  // namespace quarn_gepa::planner

namespace quarn_gepa::planner {
namespace {

TEST(PipelineIds, StableIdsAndCandidateLists) {
  engine::GepaActiveEvaluation single;
  single.stage = "candidate_full_train";
  single.generation = 2;
  single.candidate_id = "c1";
  EXPECT_EQ(candidate_ids_for_active(single), (std::vector<std::string>{"c1"}));
  // The group copy still has candidate_id "c1", yet the list comes from candidate_evaluations. A
  // non-empty group therefore takes precedence over the single id, and with neither one set the
  // list is empty.
  engine::GepaActiveEvaluation group = single;
  group.candidate_evaluations.resize(2);
  group.candidate_evaluations[0].candidate_id = "a";
  group.candidate_evaluations[1].candidate_id = "b";
  EXPECT_EQ(candidate_ids_for_active(group), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(candidate_ids_for_active(engine::GepaActiveEvaluation{}).empty());

  // The id is derived from the stage, the generation, the chunk's numbers and the joined candidate
  // and row ids, so equal input gives the same id again and a change from 4 to 5 gives another.
  // The suffix after the prefix is 16 characters long.
  const std::string chunk = async_rollout_chunk_id(group, 4, {"t1", "t2"});
  EXPECT_EQ(chunk, stable_gepa_id("gepa_chunk", {"candidate_full_train", "2", "0", "4", "a,b", "t1,t2"}));
  EXPECT_EQ(chunk.size(), std::string("gepa_chunk_").size() + 16);
  EXPECT_EQ(async_rollout_chunk_id(group, 4, {"t1", "t2"}), chunk);
  EXPECT_NE(async_rollout_chunk_id(group, 5, {"t1", "t2"}), chunk);
  EXPECT_EQ(speculative_release_id("p", 10, 16), stable_gepa_id("gepa_spec", {"p", "10", "16"}));
  EXPECT_EQ(speculative_release_id("p", 10, 16).rfind("gepa_spec_", 0), 0u);
}

TEST(PipelineIds, StalenessVerdictsAreNormalized) {
  struct Case {
    const char* name;
    const char* response;
    const char* outcome;
    const char* verdict;
  };
  // The word is trimmed and lowercased, then mapped: accept_as_is to accept, repair to patch, drop
  // to discard. Without any word the verdict is accept. A verdict that is not a string also ends
  // as accept and does not fall back to decision, while an unknown word is an error quoting the
  // normalized form.
  const Case cases[] = {
      {"accept as is", R"({"verdict":{"verdict":"  Accept_As_Is ","reason":"r"}})", "ok", "accept"},
      {"repair", R"({"verdict":{"decision":"REPAIR"}})", "ok", "patch"},
      {"drop", R"({"verdict":{"verdict":"drop"}})", "ok", "discard"},
      {"no word", R"({"verdict":{}})", "ok", "accept"},
      {"number word", R"({"verdict":{"verdict":5,"decision":"drop"}})", "ok", "accept"},
      {"unsupported", R"({"verdict":{"verdict":" Maybe "}})",
       "proposer error: reflective staleness reviewer returned unsupported verdict \"maybe\"", ""},
      {"missing", R"({"workspace":"w"})",
       "proposer error: reflective staleness reviewer response missing verdict", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = normalize_staleness_verdict(parse(c.response));
    EXPECT_EQ(outcome(verdict), c.outcome);
    // The verdict can be read only from a successful result; for the refused cases the error text
    // compared above is the whole check.
    if (verdict.ok()) {
      EXPECT_EQ(verdict->verdict, c.verdict);
    }
  }
  // Differences in case and surrounding spaces must not change the derived id. It is built from
  // the reason and the normalized word before mapping, "accept_as_is" and not "accept", so two
  // spellings that map to the same verdict can still get different ids.
  ASSERT_OK_AND_ASSIGN(auto first, normalize_staleness_verdict(parse(R"({"verdict":{"verdict":"accept_as_is"}})")));
  ASSERT_OK_AND_ASSIGN(auto second, normalize_staleness_verdict(parse(R"({"verdict":{"verdict":" ACCEPT_AS_IS"}})")));
  EXPECT_EQ(first.review_id, second.review_id);
  EXPECT_EQ(first.reason, "reflective reviewer did not provide a reason");
  EXPECT_EQ(first.review_id,
            stable_gepa_id("gepa_review", {"reflective reviewer did not provide a reason", "accept_as_is"}));
  // A review id supplied in the response is used as given instead of being derived.
  ASSERT_OK_AND_ASSIGN(auto given, normalize_staleness_verdict(
                                       parse(R"({"verdict":{"review_id":"rv","reason":""}})")));
  EXPECT_EQ(given.review_id, "rv");
  EXPECT_EQ(given.reason, "");
}

TEST(PipelineIds, PoolVersionCountsFrontierEligibleCandidates) {
  // The four records differ by one property at a time. The seed counts while merely registered, a
  // reflector candidate with that status does not, and an accepted one does. The last has an
  // accepted status and a reward but no per-example scores, so it is left out, which makes 2.
  engine::CandidateRecord seed;
  seed.source = "seed";
  seed.status = "registered";
  seed.train_reward = 0.5;
  seed.train_scores = {{"a", "t", 0.5}};
  engine::CandidateRecord pending = seed;
  pending.source = "reflector:x";
  engine::CandidateRecord accepted = pending;
  accepted.status = "accepted";
  engine::CandidateRecord unscored = accepted;
  unscored.train_scores.clear();
  EXPECT_EQ(async_pool_version({seed, pending, accepted, unscored}), 2u);
}

}  // namespace
}  // namespace quarn_gepa::planner
