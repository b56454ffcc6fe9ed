/*
 * Drives rollout outcomes through the evaluation code against a workspace database and a run
 * directory, and checks what each one leaves behind: scores and sensor frames in the active
 * evaluation, trace files, events, and rows in two tables. Most tests open an evaluation over rows
 * t0 to t2, consume outcomes, and commit a checkpoint before looking for table rows, because the
 * rows are not there until then. Several tests send the same input down two roads, such as copied
 * and stored or kept and fresh, and require equal results. The last tests need no fixture and
 * check request texts and objective alignment on plain values.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "gepa/evaluation.hpp"
#include "platform/artifact_store.hpp"
#include "platform/artifacts.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/cache.hpp"
#include "platform/checkpoints.hpp"
#include "platform/container_contract.hpp"
#include "platform/data_models.hpp"
#include "platform/failures.hpp"
#include "platform/sensors.hpp"
#include "support/evaluation_run.hpp"

namespace {

using namespace quarn_evaluation_test;
using quarn_gepa::RolloutOutcomeInput;

// Gives every test the same three training rows and two candidates. Positions matter: seed is at
// index 0 and cand-b at index 1, start_single opens index 0 unless told otherwise, and the grouped
// tests look for cand-b in slot 1.
class ConsumptionTest : public EvaluationRunFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, so that nothing it puts into the resources or state can replace
    // the rows and candidates set here.
    EvaluationRunFixture::SetUp();
    resources().train_rows = task_rows("t", 3);
    state().candidates = {candidate_record("seed", "seed"), candidate_record("cand-b", "reflector:x")};
  }

  // Replaces whatever evaluation is active, so a test that runs several cases calls this again to
  // begin each one with no scores. The stage given here is the one an outcome must name to be
  // accepted; both default to seed_full_train.
  void start_single(const std::string& stage = "seed_full_train", std::uint64_t index = 0) {
    auto evaluation = engine::new_rollout_evaluation(stage, index, resources().train_rows, 0, 0);
    ASSERT_OK(evaluation);
    state().active_evaluation = std::move(evaluation).value();
  }

  // Opens one entry per candidate, each over the same three rows. Entries are added in candidate
  // order, so slot 0 is seed and slot 1 is cand-b. Outcomes for a group must name their candidate,
  // since an example id alone fits both entries.
  void start_group() {
    std::vector<engine::GepaActiveCandidateEvaluation> entries;
    for (std::uint64_t index : {0, 1}) {
      auto entry = engine::new_active_candidate_evaluation(
          state().candidates[index].candidate_id, index, resources().train_rows, 0, 0, std::nullopt);
      ASSERT_OK(entry);
      entries.push_back(std::move(entry).value());
    }
    state().active_evaluation =
        engine::new_rollout_group_evaluation("candidate_full_train", std::move(entries), 0);
  }

  // Builds an outcome whose ids all follow from the example: "t1" gives rollout id "roll-t1" and
  // cache key "key-t1". Two outcomes for one example therefore share both ids even when their
  // rewards differ, which is how the duplicate tests are made. The candidate is left unset for
  // single evaluations.
  static RolloutOutcomeInput outcome(const std::string& example, double reward,
                                     const std::string& stage = "seed_full_train",
                                     std::optional<std::string> candidate = std::nullopt) {
    RolloutOutcomeInput input;
    input.candidate_id = std::move(candidate);
    input.response = rollout_response("roll-" + example, reward);
    // The reward is held twice, here and inside the response above, and both come from the same
    // argument so that they agree.
    input.reward = reward;
    input.cost_usd = 0.25;
    input.usage.prompt_tokens = 10;
    input.usage.rollout_calls = 1;
    input.cache_key = "key-" + example;
    input.stage = stage;
    input.example_id = example;
    return input;
  }

  // Hands back the status unchecked, because many tests expect a refusal and go on to read its
  // message.
  quarn_optimizer_platform::Status consume(const RolloutOutcomeInput& input) {
    return quarn_gepa::consume_rollout_outcome(context(), state(), resources(), input);
  }

  // The step's checkpoint, whose commit stores the rollout rows kept for it.
  void commit_checkpoint() {
    namespace checkpoints = quarn_optimizer_platform::checkpoints;
    checkpoints::CheckpointInput input;
    input.checkpoint_kind = "consumption_test";
    input.status = "running";
    input.run_state = "running";
    // Counting up before use makes the first checkpoint number 1 and gives each later one a new
    // number; some tests commit dozens of times within one run.
    input.sequence_number = ++checkpoint_sequence_;
    input.snapshot = Json::object();
    input.usage = Json::object();
    input.metadata = Json::object();
    ASSERT_OK(quarn_optimizer_platform::workspace::record_checkpoint(
        context().workspace, context().run_id(),
        checkpoints::CheckpointRecord::from_input(std::move(input), *context().services.clock)));
  }

  // Number of the last checkpoint recorded. gtest builds a new fixture object for each test, so
  // every test starts again from zero.
  std::uint64_t checkpoint_sequence_ = 0;
};

// Consumes t1 before t0 on purpose. In row order the number of scores and the next open row would
// be equal, and a mix-up of the two would go unseen.
TEST_F(ConsumptionTest, OutcomeBecomesScoreFrameAndProvenance) {
  // Taken before the evaluation is opened, so the exact list checked further down also shows that
  // opening it adds no event of its own.
  const std::size_t opened_events = events().size();
  start_single();
  ASSERT_OK(consume(outcome("t1", 0.75)));
  const auto& active = *state().active_evaluation;
  ASSERT_EQ(active.scores.size(), 1U);
  EXPECT_EQ(active.scores[0].example_id, "t1");
  EXPECT_EQ(active.scores[0].task_id, "t1");
  // Rewards and costs such as 0.75, 0.5 and 0.25 are exact in binary, so they and their sums can
  // be compared for equality without a tolerance.
  EXPECT_EQ(active.scores[0].reward, 0.75);
  EXPECT_EQ(active.rollout_count, 1U);
  EXPECT_EQ(active.reward_sum, 0.75);
  EXPECT_EQ(active.cost_usd, 0.25);
  EXPECT_EQ(active.usage.prompt_tokens, 10U);
  EXPECT_EQ(active.next_row_index, 0U);  // t0 is still open
  ASSERT_EQ(active.sensor_frames.size(), 1U);
  const auto& frame = active.sensor_frames[0];
  // The trace is written beside the frame and referenced from it.
  ASSERT_EQ(frame.artifact_refs.size(), 1U);
  EXPECT_EQ(frame.artifact_refs[0].kind, "rollout_trace_payload");
  EXPECT_EQ(frame.artifact_refs[0].retention, "debug");
  EXPECT_TRUE(std::filesystem::exists(context().artifact_paths.run_dir() / "rollout_traces" /
                                      (frame.sensor_frame_id + ".json")));
  EXPECT_TRUE(frame.metadata.contains("rollout_trace"));
  // The whole list is compared, so both the order and the absence of further events are part of
  // what is checked.
  EXPECT_EQ(event_types_since(opened_events),
            (std::vector<std::string>{"optimizer.candidate_evaluation.allocated",
                                      "optimizer.child_rollout.attached",
                                      "optimizer.evaluation_result.received"}));
  const auto received = events("optimizer.evaluation_result.received");
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].fields["rollout_id"], "roll-t1");
  EXPECT_EQ(received[0].fields["reward"], 0.75);
  // The rows wait for the step's checkpoint and are stored with it.
  EXPECT_EQ(row_count("materializations"), "0");
  // Both counts are taken before and after the checkpoint. Zero here and one afterwards shows that
  // the commit stores the rows, and not the consumption itself.
  EXPECT_EQ(row_count("evaluation_cache"), "0");
  commit_checkpoint();
  EXPECT_EQ(row_count("materializations"), "1");
  EXPECT_EQ(row_count("evaluation_cache"), "1");

  ASSERT_OK(consume(outcome("t0", 0.5)));
  ASSERT_OK(consume(outcome("t2", 0.25)));
  // The order of arrival was t1, t0, t2. Once t0 is in, the open row moves past the already scored
  // t1 to 2, and t2 moves it to 3. That is one past the last row, and it goes together with
  // completion.
  EXPECT_EQ(state().active_evaluation->next_row_index, 3U);
  EXPECT_TRUE(quarn_gepa::rollout_evaluation_complete(*state().active_evaluation));
}

TEST_F(ConsumptionTest, SecondOutcomeForAScoredRowIsIgnored) {
  start_single();
  ASSERT_OK(consume(outcome("t1", 0.75)));
  // A snapshot of the whole evaluation, so the later comparison also catches a cost, usage or
  // rollout count that was added twice. The second outcome carries reward 0.1 instead of 0.75, so
  // an overwritten score would show as well.
  const auto before = state().active_evaluation->to_json();
  ASSERT_OK(consume(outcome("t1", 0.1)));
  EXPECT_EQ(state().active_evaluation->to_json(), before);
  const auto duplicates = events("rollout.outcome.duplicate_ignored");
  ASSERT_EQ(duplicates.size(), 1U);
  EXPECT_EQ(duplicates[0].message, "Duplicate rollout outcome ignored");
  // The outcome itself names no candidate. The event still says seed, which is the candidate at
  // the index the evaluation was opened with.
  EXPECT_EQ(duplicates[0].fields["candidate_id"], "seed");
  EXPECT_EQ(events("optimizer.evaluation_result.received").size(), 1U);
  commit_checkpoint();
  EXPECT_EQ(row_count("materializations"), "1");
  EXPECT_EQ(row_count("evaluation_cache"), "1");
}

// An outcome read in place from its stored job leaves the same rows, trace
// file, frame and events as one handed over as a copy.
TEST_F(ConsumptionTest, StoredOutcomeReadInPlaceWritesWhatACopyWrites) {
  struct Written {
    std::vector<std::string> rows;
    std::string trace;
    Json frame;
    std::vector<Json> event_fields;
  };
  // Runs one outcome from a clean start and collects all it wrote. The tables and the trace
  // directory are emptied first, so that nothing written by an earlier run can be taken for this
  // run's output. The checks here are the EXPECT kind, since gtest's fatal ones need a function
  // that returns void.
  const auto consume_and_capture = [&](const RolloutOutcomeInput& input) {
    auto& db = context().workspace.connection();
    EXPECT_OK(db.exec("DELETE FROM materializations"));
    EXPECT_OK(db.exec("DELETE FROM evaluation_cache"));
    std::filesystem::remove_all(context().artifact_paths.run_dir() / "rollout_traces");
    // Events are not cleared between runs, unlike the tables and files, so this run's share is
    // found by its starting position.
    const std::size_t opened = events().size();
    start_single();
    EXPECT_OK(consume(input));
    commit_checkpoint();
    Written written;
    // Joins the chosen JSON columns of a row into one text. Columns left out of the query are not
    // compared, so a difference in them would not fail this test.
    written.rows = quarn_writers_test::rows(
        db, "SELECT record_json || request_json || task_json || metadata_json FROM materializations");
    for (auto& row : quarn_writers_test::rows(
             db, "SELECT record_json || rollout_payload_json || usage_json FROM evaluation_cache")) {
      written.rows.push_back(std::move(row));
    }
    // The evaluation was opened anew for this run, so its first frame belongs to the outcome just
    // consumed. The checked at() throws if there is no frame, instead of reading past the end.
    const auto& frame = state().active_evaluation->sensor_frames.at(0);
    written.trace = quarn_test::read_file(context().artifact_paths.run_dir() / "rollout_traces" /
                                          (frame.sensor_frame_id + ".json"));
    written.frame = frame.to_json();
    const auto records = events();
    for (std::size_t i = opened; i < records.size(); ++i) {
      written.event_fields.push_back(records[i].fields);
    }
    return written;
  };
  const RolloutOutcomeInput copied = outcome("t1", 0.75);
  RolloutOutcomeInput in_place = copied;
  // Has to outlive both runs, because the input made below holds only a pointer to it.
  const Json stored = copied.response;
  // The response held by value is emptied, so the consumer can get the answer only through the
  // pointer. Were it left filled, the test would pass even if the pointer were ignored.
  in_place.response = Json(nullptr);
  in_place.stored_response = &stored;

  const Written first = consume_and_capture(copied);
  const Written second = consume_and_capture(in_place);
  // One row comes from materializations and one from evaluation_cache. Fixing the counts here and
  // for the events keeps the equality checks from passing on two empty results.
  ASSERT_EQ(first.rows.size(), 2U);
  EXPECT_EQ(second.rows, first.rows);
  EXPECT_FALSE(first.trace.empty());
  EXPECT_EQ(second.trace, first.trace);
  EXPECT_EQ(second.frame, first.frame);
  ASSERT_EQ(first.event_fields.size(), 3U);
  EXPECT_EQ(second.event_fields, first.event_fields);
}

// A batch's outcomes read ahead on other threads leave the same evaluation,
// frames, trace files, rows and events as outcomes read where they are
// consumed, in a single and in a grouped evaluation; a duplicate is still
// ignored, and an outcome that cannot be read fails where and as it did.
TEST_F(ConsumptionTest, OutcomesReadAheadWriteWhatOutcomesReadInPlaceWrite) {
  struct Written {
    Json evaluation;
    std::vector<std::string> rows;
    std::vector<std::string> traces;
    std::vector<Json> event_fields;
    // Message of the first refused outcome, or empty when the whole batch went through.
    std::string error;
  };
  // Consumes a batch from a clean start, with or without reading ahead, and returns all that can
  // be compared. Apart from that choice both ways take the same steps, so a difference in the
  // result comes from the reading ahead.
  const auto consume_batch = [&](bool grouped, const std::vector<RolloutOutcomeInput>& inputs,
                                 bool ahead) {
    auto& db = context().workspace.connection();
    EXPECT_OK(db.exec("DELETE FROM materializations"));
    EXPECT_OK(db.exec("DELETE FROM evaluation_cache"));
    const auto traces = context().artifact_paths.run_dir() / "rollout_traces";
    std::filesystem::remove_all(traces);
    const std::size_t opened = events().size();
    if (grouped) {
      start_group();
    } else {
      start_single();
    }
    // Read in place from the stored job, as a batch's items are.
    std::vector<Json> stored;
    // Filled completely before any address is taken. Growing a vector can move its elements, which
    // would leave the pointers set in the next loop dangling.
    for (const auto& input : inputs) stored.push_back(input.response);
    std::vector<RolloutOutcomeInput> batch = inputs;
    std::vector<const RolloutOutcomeInput*> listed;
    for (std::size_t index = 0; index < batch.size(); ++index) {
      batch[index].response = Json(nullptr);
      batch[index].stored_response = &stored[index];
      // Ties each input to its place in the list handed to the reader; consumption later asks for
      // the reading by this number. The batch is not resized after this, so the listed pointers
      // stay valid.
      batch[index].read_ahead_index = index;
      listed.push_back(&batch[index]);
    }
    std::unique_ptr<quarn_gepa::RolloutOutcomesReadAhead> reading;
    if (ahead) {
      // Started only after the evaluation is open, since an outcome is read ahead only if it has a
      // place in the active one. Each case has at least one such outcome, so null here would be a
      // failure.
      reading = quarn_gepa::RolloutOutcomesReadAhead::start(context(), state(), resources(),
                                                            listed);
      EXPECT_NE(reading, nullptr);
    }
    Written written;
    for (auto& input : batch) {
      // Null when nothing was read ahead, and the outcome is then read where it is consumed.
      input.read_ahead = reading.get();
      const auto consumed = consume(input);
      if (!consumed.ok()) {
        written.error = consumed.error().message();
        // Stops at the first refusal, so later outcomes are not consumed and no checkpoint follows
        // the refused one. Anything still waiting for a checkpoint is therefore missing from the
        // tables when they are read below.
        break;
      }
      commit_checkpoint();
    }
    // Released before the results are collected, while the inputs and stored responses it was
    // given still exist.
    reading.reset();
    written.evaluation = state().active_evaluation->to_json();
    written.rows = quarn_writers_test::rows(
        db, "SELECT record_json || request_json || task_json || metadata_json FROM "
            "materializations ORDER BY materialization_id");
    // The answer's text, written where it was read ahead.
    for (auto& row : quarn_writers_test::rows(
             db, "SELECT rollout_payload_json || record_json FROM evaluation_cache "
                 "ORDER BY cache_key")) {
      written.rows.push_back(std::move(row));
    }
    std::vector<std::filesystem::path> files;
    // Iterating over a directory that does not exist throws, so a batch that left no trace files
    // has to be caught here.
    if (std::filesystem::exists(traces)) {
      for (const auto& entry : std::filesystem::directory_iterator(traces)) {
        files.push_back(entry.path());
      }
    }
    // A directory is listed in no particular order. Sorting makes the two runs comparable item by
    // item, and the std::includes check for failing batches needs sorted ranges.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // The file name is put before the contents, so the same bytes stored under another name
      // count as a difference.
      written.traces.push_back(file.filename().string() + quarn_test::read_file(file));
    }
    const auto records = events();
    for (std::size_t i = opened; i < records.size(); ++i) {
      written.event_fields.push_back(records[i].fields);
    }
    return written;
  };

  auto unreadable = outcome("t2", 0.25);
  unreadable.response["rollout_id"] = " ";
  // This one is for row 0 and sits second in its batch: t1 is consumed, t0 fails on its blank
  // rollout id, and t2 is not reached. It covers a failure whose row comes before rows already
  // scored or still waiting.
  auto unreadable_first = outcome("t0", 0.5);
  unreadable_first.response["rollout_id"] = " ";
  struct Case {
    const char* name;
    bool grouped;
    std::vector<RolloutOutcomeInput> inputs;
    bool fails;
  };
  // In the first case four inputs give three scores, since the second t1 is dropped. The grouped
  // case sends t0 for both candidates, so a reading has to be matched by candidate as well as by
  // row, and it leaves the group unfinished.
  const Case kCases[] = {
      {"single, with a duplicate", false,
       {outcome("t1", 0.75), outcome("t0", 0.5), outcome("t1", 0.1), outcome("t2", 0.25)}, false},
      {"single, an unreadable response", false,
       {outcome("t1", 0.75), outcome("t0", 0.5), unreadable, outcome("t2", 0.25)}, true},
      {"single, an unreadable response before rows not consumed yet", false,
       {outcome("t1", 0.75), unreadable_first, outcome("t2", 0.25)}, true},
      {"grouped", true,
       {outcome("t0", 0.5, "candidate_full_train", "cand-b"),
        outcome("t0", 0.25, "candidate_full_train", "seed"),
        outcome("t2", 1.0, "candidate_full_train", "cand-b")},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Written in_place = consume_batch(c.grouped, c.inputs, false);
    const Written ahead = consume_batch(c.grouped, c.inputs, true);
    // The error is empty exactly when the case should succeed. The next check then asks for the
    // same message from both ways, so no wording is fixed here.
    EXPECT_EQ(in_place.error.empty(), !c.fails);
    EXPECT_EQ(ahead.error, in_place.error);
    EXPECT_EQ(ahead.evaluation, in_place.evaluation);
    // Guards the comparison after it against two empty lists. It holds for the failing cases too,
    // because each of them consumes and commits t1 before the bad outcome.
    EXPECT_FALSE(in_place.rows.empty());
    EXPECT_EQ(ahead.rows, in_place.rows);
    EXPECT_FALSE(in_place.traces.empty());
    if (!c.fails) {
      EXPECT_EQ(ahead.traces, in_place.traces);
    } else {
      // Trace files written ahead of a failure may be there beside those of
      // the outcomes consumed before it, which are the same.
      EXPECT_TRUE(std::includes(ahead.traces.begin(), ahead.traces.end(),
                                in_place.traces.begin(), in_place.traces.end()));
    }
    EXPECT_EQ(ahead.event_fields, in_place.event_fields);
  }
}

// A reading is given once, and only for the candidate, row, stage and
// response it was made for; outcomes that cannot be placed are not read.
TEST_F(ConsumptionTest, ReadAheadOutcomeIsGivenOnlyForWhatItWasReadFor) {
  start_single();
  // Only the first of these has a place: zz is not among the rows, and heldout is not the active
  // stage. One placed outcome is enough for the reader to be made.
  std::vector<RolloutOutcomeInput> inputs = {outcome("t1", 0.75), outcome("zz", 0.5),
                                             outcome("t0", 0.5, "heldout")};
  std::vector<const RolloutOutcomeInput*> listed;
  for (const auto& input : inputs) listed.push_back(&input);
  auto reading =
      quarn_gepa::RolloutOutcomesReadAhead::start(context(), state(), resources(), listed);
  ASSERT_NE(reading, nullptr);
  const auto& rows = resources().train_rows.list();
  const Json& response = inputs[0].response;
  // Equal in content to the listed response, but a separate object. The refusal it gets below
  // shows that a reading is tied to the very response it was made from and not to an equal one.
  const Json other = inputs[0].response;
  // Each of these four calls changes a single argument: candidate, row, stage or response. They
  // come before the matching call, which still succeeds, so a refused request does not use the
  // reading up.
  EXPECT_FALSE(reading->take(0, "cand-b", rows[1], "seed_full_train", response));
  EXPECT_FALSE(reading->take(0, "seed", rows[0], "seed_full_train", response));
  EXPECT_FALSE(reading->take(0, "seed", rows[1], "heldout", response));
  EXPECT_FALSE(reading->take(0, "seed", rows[1], "seed_full_train", other));
  const auto read = reading->take(0, "seed", rows[1], "seed_full_train", response);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frame.candidate_id, "seed");
  EXPECT_EQ(read->frame.example_id, "t1");
  // The trace file's bytes come with it, as the trace's write makes them.
  ASSERT_TRUE(read->trace_bytes);
  EXPECT_EQ(*read->trace_bytes, quarn_optimizer_platform::artifact_store::pretty_json_bytes(
                                    read->frame.metadata.at("rollout_trace")));
  // And the file is written, its reference in the frame.
  EXPECT_TRUE(read->trace_attached);
  // The answer's text, for its rows.
  EXPECT_EQ(read->response_text, quarn_optimizer_platform::json::write_compact(response));
  ASSERT_EQ(read->frame.artifact_refs.size(), 1u);
  EXPECT_EQ(quarn_test::read_file(read->frame.artifact_refs[0].path), *read->trace_bytes);
  // The same arguments that worked a moment ago now give nothing, because the reading was handed
  // over by the first matching call.
  EXPECT_FALSE(reading->take(0, "seed", rows[1], "seed_full_train", response));
  // An example outside the rows and a stage that is not the active one.
  EXPECT_FALSE(reading->take(1, "seed", rows[1], "seed_full_train", inputs[1].response));
  EXPECT_FALSE(reading->take(2, "seed", rows[0], "heldout", inputs[2].response));
  // Index 3 is one past the three listed outcomes. It gives an empty result like any other miss.
  EXPECT_FALSE(reading->take(3, "seed", rows[0], "seed_full_train", response));

  // Nothing to read when no outcome has a place.
  const std::vector<const RolloutOutcomeInput*> unplaced = {&inputs[1], &inputs[2]};
  EXPECT_EQ(quarn_gepa::RolloutOutcomesReadAhead::start(context(), state(), resources(), unplaced),
            nullptr);
}

// A refused outcome and a round trip through the stored form (a resume)
// leave the next row and the completion as a fresh scan finds them.
TEST_F(ConsumptionTest, NextRowSurvivesARefusalAndAResume) {
  start_single();
  // A function and not a plain reference, so that each use looks up the evaluation the state holds
  // at that time; the test swaps in a restored one halfway through.
  const auto& active = [&]() -> const engine::GepaActiveEvaluation& {
    return *state().active_evaluation;
  };
  // Works out the next row from nothing but the row ids, scores and failed attempts. It is the
  // yardstick for the stored index, which is carried along from outcome to outcome.
  const auto scanned = [&] {
    return quarn_gepa::next_unscored_row_index(active().row_ids, active().scores,
                                               active().failed_attempts);
  };
  ASSERT_OK(consume(outcome("t0", 0.5)));
  EXPECT_EQ(active().next_row_index, 1U);
  // A reward that is not a number is refused, and the row stays open. The same row t1 is accepted
  // later with a proper reward.
  EXPECT_FALSE(consume(outcome("t1", std::numeric_limits<double>::quiet_NaN())).ok());
  EXPECT_EQ(active().next_row_index, 1U);
  EXPECT_EQ(active().next_row_index, scanned());

  // Goes through the JSON form and back, so whatever that form failed to carry would be lost here.
  // The repeated t0 that follows checks that the restored evaluation still knows which rows are
  // scored.
  auto restored = engine::GepaActiveEvaluation::from_value(active().to_json());
  ASSERT_OK(restored);
  state().active_evaluation = std::move(restored).value();
  ASSERT_OK(consume(outcome("t0", 0.1)));  // already scored before the resume
  EXPECT_EQ(active().scores.size(), 1U);
  ASSERT_OK(consume(outcome("t2", 0.25)));
  // Scores for t0 and t2 leave a gap at t1, so the index stays at 1 although two of three rows are
  // done. Filling the gap then moves it from 1 straight to 3, past the t2 that is already scored.
  EXPECT_EQ(active().next_row_index, 1U);
  EXPECT_FALSE(quarn_gepa::rollout_evaluation_complete(active()));
  ASSERT_OK(consume(outcome("t1", 1.0)));
  EXPECT_EQ(active().next_row_index, 3U);
  EXPECT_EQ(active().next_row_index, scanned());
  EXPECT_TRUE(quarn_gepa::rollout_evaluation_complete(active()));
}

TEST_F(ConsumptionTest, MaterializationRecordedTwiceKeepsOneRowEach) {
  start_single();
  const auto input = outcome("t2", 1.0);
  auto response = quarn_optimizer_platform::container_contract::RolloutResponse::from_value(input.response);
  ASSERT_OK(response);
  auto frame = quarn_optimizer_platform::sensors::SensorFrame::from_rollout_response(
      "seed", resources().train_rows[2], "seed_full_train", input.response);
  ASSERT_OK(frame);
  // Records the same rollout twice under one cache key, with the last argument false and then
  // true, before a single checkpoint. Calling the recording function directly is needed here,
  // because consume would drop the second outcome as a duplicate.
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK(quarn_gepa::record_rollout_materialization_from_outcome(
        context(), resources(), state().candidates[0], resources().train_rows[2], "seed_full_train",
        input.response, *response, *frame, "key-t2", i == 1));
  }
  commit_checkpoint();
  EXPECT_EQ(row_count("materializations"), "1");
  EXPECT_EQ(row_count("evaluation_cache"), "1");
  auto& db = context().workspace.connection();
  EXPECT_EQ(quarn_writers_test::one(db, "SELECT materializer_id FROM materializations"),
            "prompt_overlay:program-1");
  EXPECT_EQ(quarn_writers_test::one(db, "SELECT status FROM materializations"), "materialized");
}

// Only cand-b's slot may change. Sending the identical outcome again is then reported in the
// grouped wording, which differs from the message for a single evaluation.
TEST_F(ConsumptionTest, GroupedOutcomesGoToTheirCandidate) {
  start_group();
  ASSERT_OK(consume(outcome("t0", 0.5, "candidate_full_train", "cand-b")));
  const auto& group = *state().active_evaluation;
  EXPECT_TRUE(group.candidate_evaluations[0].scores.empty());
  ASSERT_EQ(group.candidate_evaluations[1].scores.size(), 1U);
  EXPECT_EQ(group.candidate_evaluations[1].sensor_frames[0].candidate_id, "cand-b");
  ASSERT_OK(consume(outcome("t0", 0.5, "candidate_full_train", "cand-b")));
  EXPECT_EQ(events("rollout.outcome.duplicate_ignored").at(0).message,
            "Duplicate grouped rollout outcome ignored");
}

// Each case is refused with its exact message and must leave the evaluation's JSON form as it was.
// The table covers where an outcome belongs, the stream descriptor, and the reward.
TEST_F(ConsumptionTest, RefusedOutcomesLeaveTheEvaluationUnchanged) {
  struct Case {
    const char* name;
    bool grouped;
    RolloutOutcomeInput input;
    const char* message;
  };
  auto no_stream = outcome("t0", 0.5);
  no_stream.response.erase("stream");
  auto blank_id = outcome("t0", 0.5);
  // A blank id is refused even though the dotted key beside it holds a usable text. The dotted key
  // counts when "id" is absent, as StreamIdMayComeFromTheDottedKey shows, but does not stand in
  // for a blank one.
  blank_id.response["stream"]["id"] = "  ";
  blank_id.response["stream"]["stream.id"] = "usable";
  auto no_url = outcome("t0", 0.5);
  no_url.response["stream"]["reward"] = Json::object();
  auto not_finite = outcome("t0", std::numeric_limits<double>::infinity());
  const Case kCases[] = {
      {"grouped without candidate", true, outcome("t0", 0.5, "candidate_full_train"),
       "rollout batch outcome for grouped evaluation has no candidate_id"},
      {"grouped unknown candidate", true, outcome("t0", 0.5, "candidate_full_train", "zz"),
       "rollout batch outcome candidate_id zz is not active"},
      {"stage mismatch", false, outcome("t0", 0.5, "heldout"),
       "rollout outcome stage heldout does not match active stage seed_full_train"},
      {"row outside the stage", false, outcome("zz", 0.5),
       "rollout outcome example_id zz is not part of active seed_full_train rows"},
      {"no stream descriptor", false, no_stream,
       "child rollout roll-t0 omitted its declared stream descriptor; the answer breaks the rollout contract"},
      {"blank stream id", false, blank_id, "child rollout roll-t0 stream descriptor omitted stream.id; the answer breaks the rollout contract"},
      {"no reward url", false, no_url, "child rollout roll-t0 stream descriptor omitted reward.url; the answer breaks the rollout contract"},
      {"non-finite reward", false, not_finite,
       "rollout outcome reward for example_id t0 is not finite"},
  };
  // A new evaluation is opened for each case, so no case depends on what the refusal before it
  // left.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.grouped) {
      start_group();
    } else {
      start_single();
    }
    const auto before = state().active_evaluation->to_json();
    const auto result = consume(c.input);
    // Has to be the fatal kind, since the lines after it read the error, which exists only on a
    // failed result.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    // A broken answer comes back the same when the task is sent again.
    if (std::string_view(c.message).find("stream") != std::string_view::npos) {
      EXPECT_FALSE(
          quarn_optimizer_platform::failures::FailurePayload::from_optimizer_error(result.error())
              .retryable);
    }
    EXPECT_EQ(state().active_evaluation->to_json(), before);
  }
  // With no evaluation open at all, an outcome gets an error of its own and does not reach the
  // checks of stage or row.
  state().active_evaluation.reset();
  EXPECT_EQ(consume(outcome("t0", 0.5)).error().message(), "rollout outcome has no active evaluation");
}

// Shows where the stream check falls in the order of work: the trace directory and the
// materialization are made before it, the allocation event after it. A refusal can thus leave the
// evaluation unchanged and still leave a file and a row.
TEST_F(ConsumptionTest, MissingStreamFailsAfterTraceAndMaterialization) {
  start_single();
  auto input = outcome("t0", 0.5);
  input.response.erase("stream");
  EXPECT_FALSE(consume(input).ok());
  // The checkpoint is committed after the refusal, and the row kept before the failure is stored
  // by it.
  commit_checkpoint();
  EXPECT_EQ(row_count("materializations"), "1");
  EXPECT_TRUE(std::filesystem::exists(context().artifact_paths.run_dir() / "rollout_traces"));
  EXPECT_TRUE(events("optimizer.candidate_evaluation.allocated").empty());
}

TEST_F(ConsumptionTest, StreamIdMayComeFromTheDottedKey) {
  auto response = rollout_response("r9", 1.0);
  response["stream"].erase("id");
  response["stream"]["stream.id"] = "dotted";
  auto parsed = quarn_optimizer_platform::container_contract::RolloutResponse::from_value(response);
  ASSERT_OK(parsed);
  EXPECT_OK(quarn_gepa::child_evaluation_resource_ref(*parsed));
  // The stream descriptor is still good at this point, so the error can only come from the missing
  // rollout id.
  parsed->rollout_id.reset();
  EXPECT_EQ(quarn_gepa::child_evaluation_resource_ref(*parsed).error().message(),
            "child rollout_id is required");
}

TEST_F(ConsumptionTest, MaterializationIdentityAndRequest) {
  start_single();
  const Json row = resources().train_rows[0];
  struct Case {
    const char* name;
    const char* lever_kind;
    bool policy_enabled;
    bool trace_digest;
    bool response_rollout_id;
    const char* materializer;
  };
  // The first case switches every optional part on and the second switches them all off, so both
  // outcomes of each check below are seen. The lever kind alone accounts for the expected prefix:
  // one lever that is not a prompt turns prompt_overlay into lever_bundle.
  const Case kCases[] = {
      {"prompt levers only", "system_prompt", true, true, true, "prompt_overlay:program-1"},
      {"one tool policy lever", "tool_policy", false, false, false, "lever_bundle:program-1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    quarn_optimizer_platform::prompt_program::PromptModule module;
    module.module_id = "system_prompt";
    module.role = "system";
    module.metadata = Json{{"lever_kind", c.lever_kind}};
    resources().program.modules = {module};
    context().config.policy.enabled = c.policy_enabled;
    const Json payload = rollout_response("roll-x", 0.5);
    auto response = quarn_optimizer_platform::container_contract::RolloutResponse::from_value(payload);
    ASSERT_OK(response);
    // Cleared after parsing, because the payload is shared by both cases and always carries
    // roll-x. The frame's own rollout id is cleared separately below, so that in the second case
    // neither source has one.
    if (!c.response_rollout_id) response->rollout_id.reset();
    auto frame = quarn_optimizer_platform::sensors::SensorFrame::from_rollout_response(
        "seed", row, "seed_full_train", payload);
    ASSERT_OK(frame);
    if (!c.trace_digest) {
      frame->trace_digest.reset();
      frame->rollout_id.reset();
    } else {
      frame->trace_digest = quarn_optimizer_platform::sensors::TraceDigest{};
      frame->trace_digest->sha256 = "abc";
    }
    ASSERT_OK(quarn_gepa::record_rollout_materialization_from_outcome(
        context(), resources(), state().candidates[0], row, "seed_full_train", payload, *response,
        *frame, "platform-key", false));
    commit_checkpoint();
    auto& db = context().workspace.connection();
    // The tables are not emptied between cases, so each case finds its rows by materializer id,
    // which differs between the two.
    const std::string where = std::string(" WHERE materializer_id = '") + c.materializer + "'";
    auto request = Json::parse(quarn_writers_test::one(db, "SELECT request_json FROM materializations" + where));
    EXPECT_EQ(request["metadata"].dump(),
              R"({"candidate_id":"seed","evaluation_arm":"primary","task_id":"t0"})");
    // The request's own task id is the run's task, while the row's id, t0, appears only in the
    // metadata checked above.
    EXPECT_EQ(request["task_id"], "task-main");
    EXPECT_EQ(request["policy"].is_null(), !c.policy_enabled);
    // The request carries an id derived from run, candidate, stage and example, and not the roll-x
    // of the answer. It is therefore the same for both cases, whether or not the answer has an id.
    EXPECT_EQ(request["rollout_id"],
              quarn_gepa::deterministic_child_rollout_id(kRunId, "seed", "seed_full_train", "t0"));
    const auto metadata = Json::parse(
        quarn_writers_test::one(db, "SELECT metadata_json FROM materializations" + where));
    EXPECT_EQ(metadata["rollout_id"].is_null(), !c.trace_digest);
    // COALESCE turns a database null into a visible text, so a missing reference can be compared
    // as a string. With digest "abc" the stored reference is "trace_sha256:abc".
    EXPECT_EQ(quarn_writers_test::one(db, "SELECT COALESCE(trace_ref, '<none>') FROM evaluation_cache" + where),
              c.trace_digest ? "trace_sha256:abc" : "<none>");
    EXPECT_EQ(quarn_writers_test::one(db, "SELECT COALESCE(source_rollout_id, '<none>') FROM evaluation_cache" + where),
              c.response_rollout_id || c.trace_digest ? "roll-x" : "<none>");
  }
}

// The parts a candidate's rollouts share are kept from one rollout to the
// next: whatever came before, each rollout leaves the rows a context that
// consumed nothing before it writes.
TEST_F(ConsumptionTest, KeptCandidatePartsWriteWhatAFreshContextWrites) {
  start_single();
  const Json payload = rollout_response("roll-x", 0.5);
  auto response =
      quarn_optimizer_platform::container_contract::RolloutResponse::from_value(payload);
  ASSERT_OK(response);
  // The two rows of one rollout of `candidate` on `row`, as stored.
  const auto rows_of = [&](const engine::CandidateRecord& candidate, const Json& row) {
    auto& db = context().workspace.connection();
    EXPECT_OK(db.exec("DELETE FROM materializations"));
    EXPECT_OK(db.exec("DELETE FROM evaluation_cache"));
    auto frame = quarn_optimizer_platform::sensors::SensorFrame::from_rollout_response(
        candidate.candidate_id, row, "seed_full_train", payload);
    EXPECT_OK(frame);
    // The frame is used just below, which needs a value. The empty list returned here then trips
    // the caller's check for two rows.
    if (!frame.ok()) return std::vector<std::string>();
    EXPECT_OK(quarn_gepa::record_rollout_materialization_from_outcome(
        context(), resources(), candidate, row, "seed_full_train", payload, *response, *frame,
        "platform-key", false));
    commit_checkpoint();
    auto written = quarn_writers_test::rows(db, "SELECT * FROM materializations");
    for (auto& line : quarn_writers_test::rows(db, "SELECT * FROM evaluation_cache")) {
      written.push_back(std::move(line));
    }
    // The rows' times are the wall clock's: the two writes may fall in
    // different seconds.
    static const std::regex kTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (auto& line : written) line = std::regex_replace(line, kTime, "<time>");
    return written;
  };
  // Swaps only the payload of an otherwise ordinary candidate. A step can thus keep the id and
  // change the prompt, or the other way round.
  const auto with_payload = [](std::string id, engine::CandidatePayload payload) {
    auto candidate = candidate_record(id, "reflector:x");
    candidate.payload = std::move(payload);
    return candidate;
  };
  using Change = std::function<void()>;
  // One rollout in the sequence. The change runs just before it and is not undone, so settings
  // pile up: the proxy mode step still has the policy model set by the step before.
  struct Step {
    const char* name;
    engine::CandidateRecord candidate;
    Change change;
  };
  auto& config = context().config;
  // Each step alters one thing that kept parts might wrongly be reused across: the prompt under
  // one id, the id over one prompt, the set of fields, the target modules, the policy. Repeating
  // seed at once covers the case where reuse is right.
  std::vector<Step> steps = {
      {"seed", candidate_record("seed", "seed"), [] {}},
      {"seed again", candidate_record("seed", "seed"), [] {}},
      {"same id, prompt edited",
       with_payload("seed", {{"system_prompt", "be helpful: seed."}}), [] {}},
      {"another id, same payload",
       with_payload("cand-b", {{"system_prompt", "be helpful: seed."}}), [] {}},
      {"awkward texts",
       with_payload("cand-c", {{"system_prompt", "\xC3\xA9 \"q\" \\ \n\t\x01 \xF0\x9F\x98\x80"},
                               {"user_prompt", ""}}),
       [] {}},
      {"a field added", with_payload("cand-c", {{"system_prompt", "x"}, {"z", "y"}}), [] {}},
      {"target modules changed", candidate_record("seed", "seed"),
       [&] { config.candidate.target_modules = {"system_prompt", "user_prompt"}; }},
      {"target modules emptied", candidate_record("seed", "seed"),
       [&] { config.candidate.target_modules.clear(); }},
      {"policy model changed", candidate_record("seed", "seed"),
       [&] { config.policy.model = "other-model"; }},
      {"proxy mode changed", candidate_record("seed", "seed"),
       [&] { config.policy.proxy_mode = "other-proxy"; }},
      {"policy disabled", candidate_record("seed", "seed"), [&] { config.policy.enabled = false; }},
      {"policy enabled again", candidate_record("seed", "seed"),
       [&] { config.policy.enabled = true; }},
  };
  // More candidates than are kept, each seen twice, the first pushed out.
  for (int round = 0; round < 2; ++round) {
    // Two rounds of ten give twenty steps, and each candidate comes back only after nine others
    // have been seen.
    for (int i = 0; i < 10; ++i) {
      const std::string id = "many-" + std::to_string(i);
      steps.push_back({"many", with_payload(id, {{"system_prompt", "prompt " + id}}), [] {}});
    }
  }
  steps.push_back({"seed after many", candidate_record("seed", "seed"), [] {}});
  const auto rows = task_rows("t", 3);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::string(steps[i].name) + " #" + std::to_string(i));
    steps[i].change();
    // The row moves on with every step. many-0 is step 12 and then step 22, which gives rows 0 and
    // 1, so a candidate that returns is paired with another row and row data held over from its
    // first visit would show.
    const Json& row = rows[i % rows.size()];
    const auto kept = rows_of(steps[i].candidate, row);
    ASSERT_EQ(kept.size(), 2U);
    // The first rollout of a context makes every part afresh.
    const auto carried = std::move(context().rollout_materialization);
    const auto fresh = rows_of(steps[i].candidate, row);
    // Puts the earlier history back for the next step. Without this each step would follow a
    // context that had seen one rollout, and the long sequence would test nothing more than its
    // last pair.
    context().rollout_materialization = carried;
    EXPECT_EQ(kept, fresh);
  }
}

// A frame with no trace in its metadata is a success and not an error. Not even the directory is
// created for it.
TEST_F(ConsumptionTest, FrameWithoutTraceGetsNoFile) {
  quarn_optimizer_platform::sensors::SensorFrame frame;
  frame.sensor_frame_id = "sensor_x";
  ASSERT_OK(quarn_gepa::attach_rollout_trace_artifact(frame, context().artifact_paths));
  EXPECT_TRUE(frame.artifact_refs.empty());
  EXPECT_FALSE(std::filesystem::exists(context().artifact_paths.run_dir() / "rollout_traces"));
}

// Writes through a local store and notes which road each write took.
class NotingStore final : public quarn_optimizer_platform::artifact_store::RunArtifactStore {
 public:
  explicit NotingStore(std::filesystem::path root) : local(std::move(root)) {}
  quarn_optimizer_platform::artifact_store::LocalDevStore local;
  // Mutable because the write functions of the store are const and still have to add to this list.
  // Each entry is a label for the kind of write followed by the key.
  mutable std::vector<std::string> roads;

  quarn_optimizer_platform::Result<quarn_optimizer_platform::artifact_store::StoredArtifact>
  write_json(std::string_view key, const Json& value) const override {
    roads.push_back("json " + std::string(key));
    return local.write_json(key, value);
  }
  quarn_optimizer_platform::Result<quarn_optimizer_platform::artifact_store::StoredArtifact>
  write_bytes(std::string_view key, std::string_view bytes) const override {
    roads.push_back("synced " + std::string(key));
    return local.write_bytes(key, bytes);
  }
  quarn_optimizer_platform::Result<quarn_optimizer_platform::artifact_store::StoredArtifact>
  write_bytes_unsynced(std::string_view key, std::string_view bytes) const override {
    roads.push_back("unsynced " + std::string(key));
    // The real write still takes place through the local store, so a test can read the file back
    // as well as see which function was called.
    return local.write_bytes_unsynced(key, bytes);
  }
  quarn_optimizer_platform::Result<std::filesystem::path> open_sqlite_staging(
      std::string_view key) const override {
    return local.open_sqlite_staging(key);
  }
  std::string describe() const override { return "NotingStore"; }
};

// The trace file is written at every rollout: whole, as pretty JSON, but
// without syncs; its reference hashes the bytes on disk.
TEST_F(ConsumptionTest, TraceFileIsWrittenWholeWithoutSyncs) {
  const auto run_dir = context().artifact_paths.run_dir();
  auto store = std::make_shared<NotingStore>(run_dir);
  // Built from the run directory's parent and name so that these paths lead to the same directory
  // the noting store writes into.
  const auto paths = quarn_optimizer_platform::artifacts::ArtifactPaths::with_artifact_store(
      run_dir.parent_path(), run_dir.filename().string(), store);
  quarn_optimizer_platform::sensors::SensorFrame frame;
  frame.sensor_frame_id = "sensor_t";
  const Json trace = {{"b", {1, 2}}, {"a", "text"}};
  frame.metadata = Json{{"rollout_trace", trace}};
  ASSERT_OK(quarn_gepa::attach_rollout_trace_artifact(frame, paths));
  // Comparing the whole list shows that there was one write and that neither of the other two
  // kinds was used.
  EXPECT_EQ(store->roads, std::vector<std::string>{"unsynced rollout_traces/sensor_t.json"});
  const auto file = run_dir / "rollout_traces" / "sensor_t.json";
  const std::string expected =
      quarn_optimizer_platform::artifact_store::pretty_json_bytes(trace);
  EXPECT_EQ(quarn_test::read_file(file), expected);
  ASSERT_EQ(frame.artifact_refs.size(), 1U);
  EXPECT_EQ(frame.artifact_refs[0].sha256, quarn_optimizer_platform::digest::sha256_hex(expected));
  EXPECT_EQ(frame.artifact_refs[0].bytes, expected.size());
}

// The request's texts written from its members' texts are those of the
// request object built whole, whatever the members hold: keys the
// normalization drops or redacts at any depth, texts needing escapes,
// non-object values.
TEST(RolloutRequestTexts, MembersTextsWriteWhatTheWholeRequestWrites) {
  using quarn_gepa::RolloutRequestMemberTexts;
  // Besides odd keys and nesting, the table has number edges that a text writer can get wrong:
  // negative zero, a very large double, and integers near the signed and at the unsigned 64-bit
  // limits.
  const Json kValues[] = {
      Json::object(),
      Json(nullptr),
      Json::array(),
      Json::parse(R"({"fields": {"system_prompt": "Be \"brief\"\n\tand\\ kind \u00e9\u4e2d"}})"),
      Json::parse(R"({"rollout_id": "inner", "submission_mode": "x", "run_id": "r", "kept": 1})"),
      Json::parse(R"({"api_key": "k", "Authorization": "b", "nested": [{"password": 1, "ts": 2}]})"),
      Json::parse(R"({"usage": {"a": 1}, "output_dir": "/x", "work_path": "p", "context": {}})"),
      Json::parse(R"([{"kind": "platform_cache_hit"}, {"type": "evaluation_cache_hit"}, 3])"),
      Json::parse(R"({"n": -0.0, "big": 1e300, "i": -9223372036854775807, "u": 18446744073709551615})"),
      Json("a plain text"),
      Json(2.5),
  };
  const char* kTexts[] = {"", "roll-1", "quote \" and \\ and \n", "\u00fcnicode \u4e2d"};
  const std::size_t n = std::size(kValues);
  // There are eleven values, and each of the six members starts one place further on, so over
  // eleven passes every member takes every value. On the last pass, i = 10, the candidate is 2.5
  // and the overlay wraps round to the empty object.
  for (std::size_t i = 0; i < n; ++i) {
    // Each member takes a different value of the table on each pass.
    const Json& candidate = kValues[i];
    const Json& overlay = kValues[(i + 1) % n];
    const Json& metadata = kValues[(i + 2) % n];
    const Json& policy = kValues[(i + 3) % n];
    const Json& assertions = kValues[(i + 4) % n];
    const Json& task = kValues[(i + 5) % n];
    const std::string rollout_id = kTexts[i % std::size(kTexts)];
    const std::string mode = kTexts[(i + 1) % std::size(kTexts)];
    const std::string task_id = kTexts[(i + 2) % std::size(kTexts)];
    SCOPED_TRACE(i);

    // The plain way of building the request, used as the reference for both texts.
    Json request = Json::object();
    request["candidate"] = candidate;
    request["candidate_overlay"] = overlay;
    request["metadata"] = metadata;
    request["policy"] = policy;
    request["prompt_assertions"] = assertions;
    request["rollout_id"] = rollout_id;
    request["submission_mode"] = mode;
    request["task"] = task;
    request["task_id"] = task_id;

    // The arguments are told apart only by position. Members next to each other hold different
    // values on each pass, so two that were swapped would give a different text.
    const auto texts = quarn_gepa::rollout_request_texts(
        RolloutRequestMemberTexts::of(candidate), RolloutRequestMemberTexts::of(overlay),
        RolloutRequestMemberTexts::of(metadata), RolloutRequestMemberTexts::of(policy),
        RolloutRequestMemberTexts::of(assertions), rollout_id, mode,
        RolloutRequestMemberTexts::of(task), task_id);
    EXPECT_EQ(texts.compact, quarn_optimizer_platform::json::write_compact(request));
    EXPECT_EQ(texts.normalized,
              quarn_optimizer_platform::cache::normalized_cache_text(
                  request, quarn_optimizer_platform::data_models::kCacheProfileName));
  }
}

// The metadata member's texts are written directly; they are those of the
// object they stand for, whatever its texts hold.
TEST(RolloutRequestTexts, MetadataTextsMatchTheObject) {
  using quarn_gepa::RolloutRequestMemberTexts;
  // Includes bytes that are not valid UTF-8, control characters and a zero byte, which both ways
  // have to write alike. The last text gives its length because construction from a plain literal
  // would stop at the zero; nine also takes in the literal's closing zero.
  const std::string kTexts[] = {"",
                                "cand-1",
                                "quote \" and \\ and \n\t\x01",
                                "\u00fcnicode \u4e2d",
                                "broken \xC3 \xFF end",
                                "<redacted>",
                                std::string("nul \0 in", 9)};
  const std::size_t n = std::size(kTexts);
  for (std::size_t i = 0; i < n; ++i) {
    // Seven texts shifted by one place per argument, so over the loop each of the three fields
    // takes each text once, and the three always differ from one another.
    const std::string& candidate_id = kTexts[i];
    const std::string& task_id = kTexts[(i + 1) % n];
    const std::string& arm = kTexts[(i + 2) % n];
    SCOPED_TRACE(i);
    const auto direct = RolloutRequestMemberTexts::of_metadata(candidate_id, task_id, arm);
    const auto whole = RolloutRequestMemberTexts::of(
        Json{{"candidate_id", candidate_id}, {"task_id", task_id}, {"evaluation_arm", arm}});
    EXPECT_EQ(direct.compact, whole.compact);
    EXPECT_EQ(direct.normalized, whole.normalized);
  }
}

TEST(EvaluationAlignment, SelectionObjectiveIsAlignedOnce) {
  quarn_optimizer_platform::scores::ObjectiveSetRecord objectives;
  objectives.objective_set_id = "set-1";
  // The spaces are deliberate: the aligned score below must carry the trimmed name, while its
  // value is the reward passed in, here 0.5.
  objectives.selection_objective = " accuracy ";
  quarn_optimizer_platform::sensors::SensorFrame frame;
  quarn_gepa::align_sensor_frame_objectives(frame, objectives, 0.5);
  ASSERT_EQ(frame.objective_scores.size(), 1U);
  const auto& aligned = frame.objective_scores[0];
  EXPECT_EQ(aligned.objective, "accuracy");
  EXPECT_EQ(aligned.value, 0.5);
  EXPECT_EQ(aligned.source, "objective_set.selection_reward");
  EXPECT_EQ(aligned.metadata.dump(),
            R"({"mapped_from_outcome_reward":true,"objective_set_id":"set-1","original_objectives":[]})");
  // The frame now has a score for this objective, so a further call with another reward adds no
  // second one.
  quarn_gepa::align_sensor_frame_objectives(frame, objectives, 0.9);
  EXPECT_EQ(frame.objective_scores.size(), 1U);

  quarn_optimizer_platform::sensors::SensorFrame other;
  // Scores for other objectives do not count as the selection objective. They keep their places,
  // the new score goes after them at index 2, and its metadata lists their names in order.
  other.objective_scores.resize(2);
  other.objective_scores[0].objective = "latency";
  other.objective_scores[1].objective = "cost";
  quarn_gepa::align_sensor_frame_objectives(other, objectives, 0.5);
  ASSERT_EQ(other.objective_scores.size(), 3U);
  EXPECT_EQ(other.objective_scores[2].metadata["original_objectives"].dump(), R"(["latency","cost"])");

  // Nothing is left of this name after trimming, so there is no objective to align to and the
  // frame gets no score.
  objectives.selection_objective = "   ";
  quarn_optimizer_platform::sensors::SensorFrame blank;
  quarn_gepa::align_sensor_frame_objectives(blank, objectives, 0.5);
  EXPECT_TRUE(blank.objective_scores.empty());
}

}  // namespace
