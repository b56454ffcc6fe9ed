#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/finalisation.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/run.hpp"
#include "gepa/run/cursor_segments.hpp"
#include "gepa/run/projections.hpp"
#include "platform/cache.hpp"
#include "platform/workspace/read_history.hpp"
#include "support/gepa_run_fixture.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"
#include "support/workspace_rows.hpp"

namespace {

using quarn_gepa::GepaCursorPhase;
using quarn_gepa::GepaRunContext;
using quarn_gepa::GepaRunState;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::GepaRunFixture;
namespace checkpoints = quarn_optimizer_platform::checkpoints;
namespace workspace = quarn_optimizer_platform::workspace;
namespace state_machine = quarn_optimizer_platform::state_machine;

// Row lists are shared and fixed: a changed list is a new one.
void add_row(quarn_gepa::SharedRows& rows, Json row) {
  std::vector<Json> list = rows.list();
  list.push_back(std::move(row));
  rows = std::move(list);
}

// The segment ids one array's entry of a stored segment map names, in
// order, and the pages it names them by, read from the workspace.
struct MappedIds {
  std::vector<std::string> segments;
  std::vector<std::string> pages;
};

MappedIds mapped_ids(quarn_optimizer_platform::sqlite::Connection& db, const Json& entry) {
  MappedIds out;
  if (entry.is_array()) {
    for (const auto& id : entry) out.segments.push_back(id.get<std::string>());
    return out;
  }
  const auto read_page = [&](const auto& self, const std::string& page, std::size_t height) -> void {
    out.pages.push_back(page);
    const Json listed = Json::parse(quarn_writers_test::one(
        db, "SELECT segment_json FROM checkpoint_segments WHERE segment_id = '" + page + "'"));
    for (const auto& id : listed) {
      if (height == 1) {
        out.segments.push_back(id.get<std::string>());
      } else {
        self(self, id.get<std::string>(), height - 1);
      }
    }
  };
  const Json& heights = entry.at("pages");
  for (std::size_t i = 0; i < heights.size(); ++i) {
    for (const auto& page : heights[i]) read_page(read_page, page.get<std::string>(), heights.size() - i);
  }
  for (const auto& id : entry.at("ids")) out.segments.push_back(id.get<std::string>());
  return out;
}

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = run_.open();
    ASSERT_OK(opened);
    context_.emplace(std::move(opened).value());
  }

  GepaRunContext& context() { return *context_; }

  quarn_optimizer_platform::Status persist(GepaRunState& state, GepaCursorPhase phase,
                                           Json metadata = Json::object()) {
    return quarn_gepa::persist_gepa_run_state(context(), state, resources_, phase, "completed",
                                              "test step", std::move(metadata));
  }

  std::vector<checkpoints::CheckpointRecord> cursor_checkpoints() {
    auto history = workspace::checkpoint_history(context().workspace.connection(),
                                                 context().run_id(), std::string("gepa_cursor"));
    EXPECT_TRUE(history.ok()) << history.error().to_string();
    return history.ok() ? *history : std::vector<checkpoints::CheckpointRecord>{};
  }

  checkpoints::CheckpointRecord latest_cursor_checkpoint() {
    auto latest = workspace::latest_checkpoint(context().workspace, context().run_id(),
                                               checkpoints::kGepaCursorKind);
    EXPECT_TRUE(latest.ok() && latest->has_value());
    return latest.ok() && latest->has_value() ? **latest : checkpoints::CheckpointRecord{};
  }

  GepaRunFixture run_;
  std::optional<GepaRunContext> context_;
  quarn_gepa::GepaStepResources resources_ = quarn_test::empty_step_resources("task-7");
};

GepaRunState state_with_seed() {
  GepaRunState state;
  state.cursor = quarn_gepa::GepaCursor::new_cursor("run-test");
  auto seed = quarn_test::test_candidate({{"system", "Be brief."}});
  seed.sensor_frames.push_back(quarn_writers_test::frame_for(seed.candidate_id, "f1", "seed_full_train", 0.5));
  state.candidates.push_back(std::move(seed));
  return state;
}

TEST_F(RunStateTest, PersistWritesTheCursorFromTheStateResourcesAndContext) {
  GepaRunState state = state_with_seed();
  state.best_candidate_index = 0;
  state.rollout_count = 3;
  state.cost_usd = 0.25;
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));

  EXPECT_EQ(state.checkpoint_sequence, 1u);
  const auto checkpoint = latest_cursor_checkpoint();
  EXPECT_EQ(checkpoint.sequence_number, 1u);
  EXPECT_EQ(checkpoint.status, "completed");
  EXPECT_EQ(checkpoint.reason, "test step");
  EXPECT_EQ(checkpoint.run_state, "seed_full_train");
  EXPECT_EQ(checkpoint.evaluation_stage, "seed_full_train");
  EXPECT_EQ(checkpoint.generation, 0u);
  EXPECT_EQ(checkpoint.candidate_id, state.candidates[0].candidate_id);
  EXPECT_EQ(checkpoint.best_candidate_id, state.candidates[0].candidate_id);
  EXPECT_EQ(checkpoint.candidate_count, 1u);
  EXPECT_EQ(checkpoint.rollout_count, 3u);
  EXPECT_EQ(checkpoint.cost_usd, 0.25);

  const Json& snapshot = checkpoint.snapshot;
  EXPECT_EQ(snapshot["schema_version"], "gepa_cursor.v1");
  EXPECT_EQ(snapshot["run_id"], "run-test");
  EXPECT_EQ(snapshot["phase"], "seed_full_train");
  EXPECT_EQ(snapshot["rollout_task_id"], "task-7");
  EXPECT_EQ(snapshot["deployment_rule"], "optimization_selected");
  EXPECT_EQ(snapshot["checkpoint_sequence"], 1);
  EXPECT_TRUE(snapshot["active_evaluation"].is_null());
  EXPECT_EQ(snapshot["train_rows"], Json::array());
  // The opening's move to "initializing" is the context's history.
  ASSERT_EQ(snapshot["state_history"].size(), 1u);
  EXPECT_EQ(snapshot["state_history"][0]["to"], "initializing");
  // Frames stay in memory but never in the cursor.
  ASSERT_EQ(snapshot["candidates"].size(), 1u);
  EXPECT_EQ(snapshot["candidates"][0]["sensor_frames"], Json::array());
  // The seed summaries are taken from the frames before they are dropped.
  EXPECT_TRUE(snapshot["candidates"][0].contains("seed_counts"));
  EXPECT_TRUE(snapshot["candidates"][0].contains("seed_rewards"));
  EXPECT_EQ(state.candidates[0].sensor_frames.size(), 1u);
  // In "sync_serial" the caller's metadata is stored unchanged.
  EXPECT_EQ(snapshot["metadata"], Json::object());
  EXPECT_EQ(checkpoint.metadata, Json::object());
}

TEST_F(RunStateTest, IndicesOutsideTheRegistryAreWrittenAsAbsentIds) {
  GepaRunState state = state_with_seed();
  state.best_candidate_index = 5;
  state.heldout_best_candidate_index = 1;
  state.deployment_candidate_index = 0;
  ASSERT_OK(persist(state, GepaCursorPhase::GenerationStart));
  const auto checkpoint = latest_cursor_checkpoint();
  EXPECT_FALSE(checkpoint.best_candidate_id.has_value());
  EXPECT_FALSE(checkpoint.candidate_id.has_value());
  EXPECT_TRUE(checkpoint.snapshot["best_candidate_id"].is_null());
  EXPECT_TRUE(checkpoint.snapshot["heldout_best_candidate_id"].is_null());
  EXPECT_EQ(checkpoint.snapshot["deployment_candidate_id"], state.candidates[0].candidate_id);
}

TEST_F(RunStateTest, OnlyTheNewestCursorCheckpointKeepsItsSnapshot) {
  GepaRunState state = state_with_seed();
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  const auto stored = cursor_checkpoints();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].sequence_number, 1u);
  EXPECT_EQ(stored[1].sequence_number, 2u);
  EXPECT_TRUE(stored[0].is_compacted());
  EXPECT_FALSE(stored[1].is_compacted());
  EXPECT_EQ(stored[1].snapshot["phase"], "seed_full_train");
}

// The cursor a checkpoint of this state must read back as: every large
// array whole, as if it had been stored in one piece.
// The run's whole ledger: the entries the state holds slim read back.
Json whole_ledger(GepaRunContext& context, const GepaRunState& state) {
  auto whole = quarn_gepa::whole_usage_ledger(context, state);
  EXPECT_TRUE(whole.ok()) << whole.error().to_string();
  return whole.ok() ? quarn_optimizer_platform::usage::UsageLedgerRecord::list_to_json(*whole)
                    : Json(nullptr);
}

// The run's whole state history, read back as the ledger.
Json whole_history(GepaRunContext& context) {
  auto whole = quarn_gepa::whole_state_history(context);
  EXPECT_TRUE(whole.ok()) << whole.error().to_string();
  return whole.ok() ? state_machine::transitions_to_json(*whole) : Json(nullptr);
}

void expect_whole_cursor(const Json& snapshot, const GepaRunState& state,
                         const quarn_gepa::GepaStepResources& resources, GepaRunContext& context) {
  EXPECT_EQ(snapshot["candidates"], Json(quarn_gepa::checkpoint_candidate_records(state.candidates)));
  EXPECT_EQ(snapshot["usage_ledger"], whole_ledger(context, state));
  EXPECT_EQ(snapshot["active_evaluation"],
            state.active_evaluation ? state.active_evaluation->to_json() : Json(nullptr));
  EXPECT_EQ(snapshot["train_rows"], Json(resources.train_rows));
  EXPECT_EQ(snapshot["heldout_rows"], Json(resources.heldout_rows));
}

TEST_F(RunStateTest, GrowingArraysAreStoredOnceAndReadBackWhole) {
  using quarn_optimizer_platform::usage::UsageLedgerRecord;
  GepaRunState state = state_with_seed();
  const std::string seed_id = state.candidates[0].candidate_id;
  for (int i = 0; i < 300; ++i) {
    add_row(resources_.train_rows, Json{{"task_id", "t" + std::to_string(i)}, {"split", "train"}});
  }
  resources_.heldout_rows = {Json{{"task_id", "h0"}, {"split", "test"}}};
  quarn_gepa::engine::GepaActiveEvaluation active;
  active.stage = "seed_full_train";
  active.candidate_id = seed_id;
  active.candidate_index = 0;
  for (int i = 0; i < 200; ++i) active.row_ids.push_back("row" + std::to_string(i));
  state.active_evaluation = active;

  auto& db = context().workspace.connection();
  const auto count = [&](const char* sql) {
    return quarn_writers_test::one(db, sql);
  };
  std::string first_segments;
  for (int i = 0; i < 200; ++i) {
    auto frame = quarn_writers_test::frame_for(seed_id, "row" + std::to_string(i),
                                               "seed_full_train", 0.25 * (i % 4));
    state.usage_ledger.push_back(UsageLedgerRecord::from_sensor_frame(frame));
    state.active_evaluation->sensor_frames.push_back(std::move(frame));
    state.active_evaluation->scores.push_back(
        {"row" + std::to_string(i), "t" + std::to_string(i), 0.25 * (i % 4)});
    if (i % 50 == 0) {
      // The machine's history grows between checkpoints now and then.
      state_machine::OptimizerTransition transition;
      transition.run_id = context().run_id();
      transition.from = state_machine::OptimizerRunState::Proposing;
      transition.to = state_machine::OptimizerRunState::Proposing;
      transition.message = "step " + std::to_string(i);
      transition.at = "2026-01-01T00:00:00Z";
      context().state_machine.history.push_back(transition);
    }
    ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
    if (i == 0) first_segments = count("SELECT group_concat(segment_id) FROM checkpoint_segments");
  }
  expect_whole_cursor(latest_cursor_checkpoint().snapshot, state, resources_, context());
  EXPECT_EQ(latest_cursor_checkpoint().snapshot["state_history"],
            state_machine::transitions_to_json(context().state_machine.history));
  // One segment map, for the newest checkpoint; no segment kept that it does
  // not use (the superseded last segments of the growing arrays are gone).
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoint_segment_maps"), "1");
  const Json map = Json::parse(count("SELECT segments_json FROM checkpoint_segment_maps"));
  std::set<std::string> used;
  for (const auto& [pointer, entry] : map.items()) {
    const auto mapped = mapped_ids(db, entry);
    used.insert(mapped.segments.begin(), mapped.segments.end());
    used.insert(mapped.pages.begin(), mapped.pages.end());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoint_segments"), std::to_string(used.size()));
  for (const char* pointer : {"/active_evaluation/sensor_frames", "/active_evaluation/scores",
                              "/active_evaluation/row_ids", "/usage_ledger", "/train_rows",
                              "/state_history"}) {
    EXPECT_TRUE(map.contains(pointer)) << pointer;
  }
  EXPECT_GT(mapped_ids(db, map["/active_evaluation/sensor_frames"]).segments.size(), 1u);
  // The rows never changed: their segments are the first checkpoint's.
  for (const auto& id : mapped_ids(db, map["/train_rows"]).segments) {
    EXPECT_NE(first_segments.find(id), std::string::npos);
  }
  // The stored text is the skeleton only.
  EXPECT_LT(std::stoul(count("SELECT MAX(length(snapshot_json)) FROM checkpoints WHERE "
                             "json_extract(metadata_json, '$.storage_compacted') IS NULL")),
            8000u);

  // A field of a candidate changes without a new frame: its segment follows.
  state.candidates[0].status = "full_train_evaluated";
  state.candidates[0].train_reward = 0.375;
  state.active_evaluation.reset();
  ASSERT_OK(persist(state, GepaCursorPhase::GenerationStart));
  const auto checkpoint = latest_cursor_checkpoint();
  EXPECT_EQ(checkpoint.snapshot["candidates"][0]["status"], "full_train_evaluated");
  expect_whole_cursor(checkpoint.snapshot, state, resources_, context());

  // Restore reads the whole state back; history readers see it whole too.
  ASSERT_OK_AND_ASSIGN(auto restored, quarn_gepa::restore_gepa_run_state(context()));
  EXPECT_EQ(UsageLedgerRecord::list_to_json(restored.usage_ledger), whole_ledger(context(), state));
  EXPECT_EQ(restored.cursor.state_history, whole_history(context()));
  const auto history = cursor_checkpoints();
  ASSERT_FALSE(history.empty());
  expect_whole_cursor(history.back().snapshot, state, resources_, context());
  ASSERT_OK_AND_ASSIGN(auto texts, workspace::checkpoint_json_history(
                                       db, context().run_id(), std::string("gepa_cursor")));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), quarn_optimizer_platform::cache::stable_json(checkpoint.to_json()));

  // The history replaced by another of the same length: one whose first and
  // last transitions were made at another time, or carry other details, is
  // stored anew. (The restore above started a new cache: one checkpoint
  // first fills it.)
  ASSERT_OK(persist(state, GepaCursorPhase::GenerationStart));
  auto& machine_history = context().state_machine.history;
  for (const auto& replace : {std::function<void()>([&] {
                                for (auto& transition : machine_history) {
                                  transition.at = "2026-02-02T00:00:00Z";
                                }
                              }),
                              std::function<void()>([&] {
                                machine_history.front().details["replaced"] = Json(true);
                                machine_history.back().details["replaced"] = Json(true);
                              })}) {
    replace();
    ASSERT_OK(persist(state, GepaCursorPhase::GenerationStart));
    EXPECT_EQ(latest_cursor_checkpoint().snapshot["state_history"],
              state_machine::transitions_to_json(machine_history));
  }

  // The limit projection counts the candidates without reading the segments.
  ASSERT_OK_AND_ASSIGN(auto counted, quarn_gepa::load_gepa_cursor_counts_from_workspace(
                                         context().workspace, context().run_id()));
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->candidates.size(), 1u);
}

TEST_F(RunStateTest, AFailedCheckpointLeavesTheStoredOneWholeAndTheNextOneWritesWhatItNeeds) {
  GepaRunState state = state_with_seed();
  for (int i = 0; i < 50; ++i) {
    add_row(resources_.train_rows, Json{{"task_id", "t" + std::to_string(i)}});
  }
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  const auto stored = latest_cursor_checkpoint();
  auto& db = context().workspace.connection();
  quarn_test::exec_sql(db, "CREATE TEMP TRIGGER refuse BEFORE INSERT ON checkpoint_segment_maps "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  state.candidates[0].status = "full_train_evaluated";
  add_row(resources_.train_rows, Json{{"task_id", "late"}});
  EXPECT_FALSE(persist(state, GepaCursorPhase::SeedFullTrain).ok());
  EXPECT_EQ(latest_cursor_checkpoint().snapshot, stored.snapshot);
  quarn_test::exec_sql(db, "DROP TRIGGER refuse");
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  expect_whole_cursor(latest_cursor_checkpoint().snapshot, state, resources_, context());

  // Segments lost behind the writer's back leave the newest checkpoint
  // unreadable, but the next checkpoint still supersedes it.
  quarn_test::exec_sql(db, "DELETE FROM checkpoint_segments");
  context().workspace.checkpoint_memo().reset();
  context().cursor_segments.reset();
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  expect_whole_cursor(latest_cursor_checkpoint().snapshot, state, resources_, context());
}

// Everything the checkpoints of a run leave stored: rows, segments (by id
// and text) and segment maps.
std::vector<std::string> stored_checkpoint_rows(GepaRunContext& context) {
  auto& db = context.workspace.connection();
  std::vector<std::string> out = quarn_writers_test::rows(
      db, "SELECT * FROM checkpoints ORDER BY checkpoint_id", {"updated_at"});
  for (auto& line : quarn_writers_test::rows(
           db, "SELECT segment_id, segment_json FROM checkpoint_segments ORDER BY segment_id")) {
    out.push_back("segment " + line);
  }
  for (auto& line : quarn_writers_test::rows(
           db, "SELECT checkpoint_id, segments_json FROM checkpoint_segment_maps "
               "ORDER BY checkpoint_id")) {
    out.push_back("map " + line);
  }
  return out;
}

// The same steps of one run through the writer's memo and the segment cache,
// and through a run that forgets both before every checkpoint: each
// checkpoint leaves the same rows in both, also across a failed write, a
// forgotten memo or cache (another connection, a reopened run) and a whole
// checkpoint of the kind written in between.
TEST_F(RunStateTest, EachCheckpointStoresWhatOneWrittenFromScratchStores) {
  using quarn_optimizer_platform::usage::UsageLedgerRecord;
  GepaRunFixture scratch_run;
  ASSERT_OK_AND_ASSIGN(GepaRunContext scratch, scratch_run.open());
  GepaRunState state = state_with_seed();
  const std::string seed_id = state.candidates[0].candidate_id;
  for (int i = 0; i < 80; ++i) {
    add_row(resources_.train_rows, Json{{"task_id", "t" + std::to_string(i)}});
  }
  quarn_gepa::engine::GepaActiveEvaluation active;
  active.stage = "minibatch";
  active.candidate_id = seed_id;
  for (int g = 0; g < 3; ++g) {
    quarn_gepa::engine::GepaActiveCandidateEvaluation group;
    group.candidate_id = "candidate-" + std::to_string(g);
    for (int r = 0; r < 70; ++r) group.row_ids.push_back("row" + std::to_string(r));
    active.candidate_evaluations.push_back(std::move(group));
  }
  state.active_evaluation = active;
  // Enough candidates that the first ones fill stored segments no candidate
  // joins any more; one inside such a segment changes below.
  for (int i = 0; i < 40; ++i) {
    state.candidates.push_back(
        quarn_test::test_candidate({{"system", "Early " + std::to_string(i)}}, "proposer"));
  }

  enum class Event {
    None,
    FailedWrite,
    ForgetMemo,
    ForgetCache,
    Reopen,
    WholeCheckpoint,
    ReplacedHistory
  };
  const auto event_at = [](int step) {
    switch (step) {
      case 23: return Event::FailedWrite;
      case 41: return Event::ForgetMemo;
      case 57: return Event::ForgetCache;
      case 73: return Event::Reopen;
      case 80: return Event::ReplacedHistory;
      case 88: return Event::WholeCheckpoint;
      default: return Event::None;
    }
  };
  const auto persist_in = [&](GepaRunContext& run, bool from_scratch) {
    if (from_scratch) {
      run.workspace.checkpoint_memo().reset();
      run.cursor_segments.reset();
    }
    return quarn_gepa::persist_gepa_run_state(run, state, resources_,
                                              GepaCursorPhase::CandidateFullTrain, "completed",
                                              "test step", Json::object());
  };
  for (int step = 0; step < 110; ++step) {
    auto frame = quarn_writers_test::frame_for(seed_id, "row" + std::to_string(step),
                                               "minibatch", 0.25 * (step % 4));
    state.usage_ledger.push_back(UsageLedgerRecord::from_sensor_frame(frame));
    auto& groups = state.active_evaluation->candidate_evaluations;
    if (!groups.empty()) {
      auto& group = groups[step % groups.size()];
      group.scores.push_back({"row" + std::to_string(step), "t" + std::to_string(step), 0.5});
      group.sensor_frames.push_back(frame);
    }
    state.active_evaluation->sensor_frames.push_back(std::move(frame));
    // A candidate in the middle changes; the groups shrink, then go.
    if (step == 30) state.candidates[0].status = "full_train_evaluated";
    if (step == 64) state.candidates[7].status = "full_train_evaluated";
    if (step % 10 == 5) {
      state.candidates.push_back(quarn_test::test_candidate(
          {{"system", "Variant " + std::to_string(step)}}, "proposer"));
    }
    if (step == 50) groups.pop_back();
    if (step == 95) groups.clear();
    // The history grows in both runs alike, each transition with its row as
    // a transition of the run writes it. Some carry a proposer turn's large
    // details, which close segments that their entries' details leave once
    // stored (a run that forgets its cache reads them back every time).
    if (step % 7 == 0) {
      for (GepaRunContext* run : {&context(), &scratch}) {
        state_machine::OptimizerTransition transition;
        transition.run_id = run->run_id();
        transition.from = state_machine::OptimizerRunState::Ready;
        transition.to = state_machine::OptimizerRunState::Proposing;
        transition.trigger = state_machine::OptimizerTransitionTrigger::ProposerStarted;
        transition.message = "Proposer started";
        transition.at = "2026-01-01T00:00:" + std::to_string(10 + step / 7) + "Z";
        transition.details["step"] = step;
        if (step % 3 == 0) {
          transition.details["parent_selection"] =
              Json{{"scores", std::string(9 * 1024, static_cast<char>('a' + step % 26))},
                   {"reward", 0.1 * step}};
        }
        auto& history = run->state_machine.history;
        history.push_back(std::move(transition));
        ASSERT_OK(workspace::record_state_transition(
            run->workspace, history.size(), workspace::transition_facts(history.back())));
      }
    }

    const Event event = event_at(step);
    const auto refuse = [](GepaRunContext& run) {
      quarn_test::exec_sql(run.workspace.connection(),
                           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON checkpoint_segment_maps "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    };
    if (event == Event::FailedWrite) {
      refuse(context());
      refuse(scratch);
      GepaRunState scratch_state = state;
      EXPECT_FALSE(persist_in(context(), false).ok());
      std::swap(state, scratch_state);
      EXPECT_FALSE(persist_in(scratch, true).ok());
      std::swap(state, scratch_state);
      quarn_test::exec_sql(context().workspace.connection(), "DROP TRIGGER refuse");
      quarn_test::exec_sql(scratch.workspace.connection(), "DROP TRIGGER refuse");
    } else if (event == Event::ForgetMemo) {
      context().workspace.checkpoint_memo().reset();
    } else if (event == Event::ForgetCache) {
      context().cursor_segments.reset();
    } else if (event == Event::Reopen) {
      context().workspace.checkpoint_memo().reset();
      context().cursor_segments.reset();
    } else if (event == Event::ReplacedHistory) {
      // Another history than the one stored, as a restore puts one in place
      // (whole): an early transition differs in its details alone (its
      // header is the same), and the last one too.
      for (GepaRunContext* run : {&context(), &scratch}) {
        ASSERT_OK_AND_ASSIGN(auto history, quarn_gepa::whole_state_history(*run));
        ASSERT_GE(history.size(), 3u);
        history[history.size() - 3].details["step"] = -1;
        history.back().at = "2026-01-02T00:00:00Z";
        for (std::size_t i : {history.size() - 3, history.size() - 1}) {
          ASSERT_OK(workspace::record_state_transition(run->workspace, i + 1,
                                                       workspace::transition_facts(history[i])));
        }
        run->state_machine.history = std::move(history);
        run->state_machine.details_shed = 0;
        run->state_machine.shed_digests.clear();
      }
    } else if (event == Event::WholeCheckpoint) {
      for (GepaRunContext* run : {&context(), &scratch}) {
        checkpoints::CheckpointInput whole;
        whole.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
        whole.status = "completed";
        whole.run_state = "initializing";
        whole.sequence_number = state.checkpoint_sequence + 1;
        whole.snapshot = Json{{"schema_version", "gepa_cursor.v1"}};
        ASSERT_OK(workspace::record_checkpoint(
            run->workspace, run->run_id(),
            checkpoints::CheckpointRecord::from_input(whole, *run->services.clock)));
      }
      ++state.checkpoint_sequence;
    }
    GepaRunState scratch_state = state;
    ASSERT_OK(persist_in(context(), false));
    std::swap(state, scratch_state);
    ASSERT_OK(persist_in(scratch, true));
    std::swap(state, scratch_state);
    ASSERT_EQ(state.checkpoint_sequence, scratch_state.checkpoint_sequence);
    ASSERT_EQ(stored_checkpoint_rows(context()), stored_checkpoint_rows(scratch)) << "step " << step;
  }
  expect_whole_cursor(latest_cursor_checkpoint().snapshot, state, resources_, context());
  // The history and the ledger shed what they stored, and read back whole
  // as the cursor holds them.
  EXPECT_GT(context().state_machine.details_shed, 0u);
  EXPECT_GT(state.usage_ledger_shed, 0u);
  ASSERT_OK_AND_ASSIGN(const auto whole, quarn_gepa::whole_state_history(context()));
  EXPECT_EQ(state_machine::transitions_to_json(whole),
            latest_cursor_checkpoint().snapshot["state_history"]);
}

// Candidates too large to share a segment, one segment each, so that their
// ids fill pages of the segment map: growing past one page and two, a change
// in the first page that opens every page after it, a shrink, a forgotten
// memo and a forgotten cache each leave the rows a run that forgets both
// before every checkpoint leaves, and the map names pages rather than every
// id.
TEST_F(RunStateTest, CandidateIdsThatFillPagesStoreWhatOneWrittenFromScratchStores) {
  GepaRunFixture scratch_run;
  ASSERT_OK_AND_ASSIGN(GepaRunContext scratch, scratch_run.open());
  GepaRunState state = state_with_seed();
  const std::string long_text(17 * 1024, 'w');
  const auto persist_in = [&](GepaRunContext& run, GepaRunState& persisted, bool from_scratch) {
    if (from_scratch) {
      run.workspace.checkpoint_memo().reset();
      run.cursor_segments.reset();
    }
    return quarn_gepa::persist_gepa_run_state(run, persisted, resources_,
                                              GepaCursorPhase::CandidateFullTrain, "completed",
                                              "test step", Json::object());
  };
  for (int step = 0; step < 44; ++step) {
    state.candidates.push_back(quarn_test::test_candidate(
        {{"system", long_text + std::to_string(step)}}, "proposer"));
    if (step == 20) state.candidates[3].status = "full_train_evaluated";
    if (step == 30) state.candidates.resize(14);
    if (step == 34) context().workspace.checkpoint_memo().reset();
    if (step == 38) context().cursor_segments.reset();
    GepaRunState scratch_state = state;
    ASSERT_OK(persist_in(context(), state, false));
    ASSERT_OK(persist_in(scratch, scratch_state, true));
    state.checkpoint_sequence = scratch_state.checkpoint_sequence;
    ASSERT_EQ(stored_checkpoint_rows(context()), stored_checkpoint_rows(scratch)) << "step " << step;
  }
  expect_whole_cursor(latest_cursor_checkpoint().snapshot, state, resources_, context());
  const Json map = Json::parse(quarn_writers_test::one(context().workspace.connection(),
                                                       "SELECT segments_json FROM checkpoint_segment_maps"));
  ASSERT_TRUE(map["/candidates"].is_object()) << map.dump();
  ASSERT_EQ(map["/candidates"]["pages"].size(), 1u);
  EXPECT_GE(map["/candidates"]["pages"][0].size(), 2u);
  EXPECT_LT(map["/candidates"]["ids"].size(), workspace::SegmentIdPages::kPageIds);
}

// The cache takes an evaluation's lists, the ledger and the history to have
// only grown at their end while they are the same lists, a candidate's frame
// list by its length and end frames, and the frontier count from the last
// one while no candidate changed. Lists that grow, lists of another
// evaluation of the same length that differ only inside, shifted groups,
// shorter row ids, candidates that gain frames or change a score inside,
// and a restored run each leave the rows a run that forgets the cache before
// every checkpoint leaves.
TEST_F(RunStateTest, ChangesTheCacheTakesWithoutComparingStoreWhatOneWrittenFromScratchStores) {
  using quarn_gepa::engine::GepaActiveCandidateEvaluation;
  using quarn_gepa::engine::GepaActiveEvaluation;
  using quarn_gepa::engine::RolloutScore;
  using quarn_optimizer_platform::usage::UsageLedgerRecord;
  GepaRunFixture scratch_run;
  ASSERT_OK_AND_ASSIGN(GepaRunContext scratch, scratch_run.open());
  GepaRunState state = state_with_seed();
  state.candidates.push_back(quarn_test::test_candidate({{"system", "Other."}}, "proposer"));
  const std::string seed_id = state.candidates[0].candidate_id;
  int made = 0;
  const auto frame = [&](const std::string& stage) {
    ++made;
    return quarn_writers_test::frame_for(seed_id, "f" + std::to_string(made), stage,
                                         0.25 * (made % 4));
  };
  const auto score = [&](int i, double reward) {
    return RolloutScore{"row" + std::to_string(i), "t" + std::to_string(i), reward};
  };
  // A score list is replaced whole: a copy with `edit` applied to each score.
  const auto changed = [](const std::vector<RolloutScore>& scores, const auto& edit) {
    std::vector<RolloutScore> out = scores;
    for (auto& entry : out) edit(entry);
    return out;
  };
  const auto grow = [&](auto& evaluation, const std::string& stage) {
    evaluation.sensor_frames.push_back(frame(stage));
    evaluation.scores.push_back(score(static_cast<int>(evaluation.scores.size()), 0.5));
    evaluation.row_ids.push_back("row" + std::to_string(evaluation.row_ids.size()));
  };
  GepaActiveEvaluation first;
  first.stage = "seed_full_train";
  first.candidate_id = seed_id;
  first.candidate_index = 0;
  state.active_evaluation = first;
  const auto transition = [&](const std::string& message) {
    for (GepaRunContext* run : {&context(), &scratch}) {
      state_machine::OptimizerTransition step;
      step.run_id = run->run_id();
      step.from = state_machine::OptimizerRunState::Proposing;
      step.to = state_machine::OptimizerRunState::Proposing;
      step.message = message;
      step.at = "2026-01-01T00:00:00Z";
      run->state_machine.history.push_back(step);
    }
  };
  const auto counted_frontier = [&](GepaRunContext& run) {
    return quarn_writers_test::one(
        run.workspace.connection(),
        "SELECT frontier_count FROM checkpoints ORDER BY sequence_number DESC LIMIT 1");
  };

  for (int step = 0; step < 90; ++step) {
    auto& active = *state.active_evaluation;
    if (active.is_grouped()) {
      grow(active.candidate_evaluations[step % active.candidate_evaluations.size()], active.stage);
    } else {
      grow(active, active.stage);
    }
    state.usage_ledger.push_back(UsageLedgerRecord::from_sensor_frame(frame(active.stage)));
    if (step % 7 == 3) transition("step " + std::to_string(step));

    auto& seed = state.candidates[0];
    auto& other = state.candidates[1];
    switch (step) {
      case 10:  // The seed is scored: on the frontier.
        seed.train_scores = [&] {
          std::vector<RolloutScore> scores;
          for (int i = 0; i < 20; ++i) scores.push_back(score(i, 0.5));
          return scores;
        }();
        seed.train_reward = 0.5;
        seed.sensor_frames.push_back(frame("seed_full_train"));
        break;
      case 14:  // A frame more, nothing else.
        seed.sensor_frames.push_back(frame("seed_full_train"));
        break;
      case 18:  // Another candidate better on one example, worse on one: both on
                // the frontier.
        other.train_scores = changed(seed.train_scores, [](RolloutScore& entry) {
          if (entry.example_id == "row7") entry.reward = 1.0;
          if (entry.example_id == "row8") entry.reward = 0.0;
        });
        other.train_reward = 0.525;
        other.status = "full_train_evaluated";
        break;
      case 22:  // ... then better on every one: the seed drops off.
        other.train_scores =
            changed(other.train_scores, [](RolloutScore& entry) { entry.reward = 1.0; });
        break;
      case 26:  // A score inside changes.
        seed.train_scores = changed(seed.train_scores, [](RolloutScore& entry) {
          if (entry.example_id == "row9") entry.reward = 0.75;
        });
        break;
      case 30: {  // Another evaluation whose lists differ from these only inside.
        GepaActiveEvaluation next = active;
        next.stage = "candidate_full_train";
        next.candidate_index = 1;
        const std::size_t middle = next.sensor_frames.size() / 2;
        next.sensor_frames[middle] = frame(next.stage);
        next.scores[middle].reward = 0.125;
        next.row_ids[middle] = "row-other";
        state.active_evaluation = std::move(next);
        break;
      }
      case 40: {  // Groups; the first one goes and the others move up.
        GepaActiveEvaluation grouped;
        grouped.stage = "candidate_minibatch";
        grouped.candidate_id = seed_id;
        for (int g = 0; g < 3; ++g) {
          GepaActiveCandidateEvaluation entry;
          entry.candidate_id = "candidate-" + std::to_string(g);
          entry.candidate_index = static_cast<std::uint64_t>(g % 2);
          for (int r = 0; r < 9; ++r) grow(entry, grouped.stage);
          grouped.row_ids.insert(grouped.row_ids.end(), entry.row_ids.begin(),
                                 entry.row_ids.end());
          grouped.candidate_evaluations.push_back(std::move(entry));
        }
        // The middle group differs from the last only inside.
        auto& groups = grouped.candidate_evaluations;
        groups[1].sensor_frames.front() = groups[2].sensor_frames.front();
        groups[1].sensor_frames.back() = groups[2].sensor_frames.back();
        state.active_evaluation = std::move(grouped);
        break;
      }
      case 52: {
        auto& groups = active.candidate_evaluations;
        groups.erase(groups.begin());
        break;
      }
      case 58: {  // The unfinished group is deferred: fewer row ids.
        auto& groups = active.candidate_evaluations;
        groups.pop_back();
        active.row_ids.clear();
        for (const auto& entry : groups) {
          active.row_ids.insert(active.row_ids.end(), entry.row_ids.begin(), entry.row_ids.end());
        }
        break;
      }
      case 64: {  // A run restored from the newest checkpoint starts a new cache.
        ASSERT_TRUE(context().cursor_segments != nullptr);
        ASSERT_OK(quarn_gepa::restore_gepa_run_state(context()));
        EXPECT_EQ(context().cursor_segments, nullptr);
        break;
      }
      case 70: {  // A failed checkpoint.
        for (GepaRunContext* run : {&context(), &scratch}) {
          quarn_test::exec_sql(run->workspace.connection(),
                               "CREATE TEMP TRIGGER refuse BEFORE INSERT ON checkpoint_segment_maps "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
          GepaRunState tried = state;
          EXPECT_FALSE(quarn_gepa::persist_gepa_run_state(*run, tried, resources_,
                                                          GepaCursorPhase::CandidateFullTrain,
                                                          "completed", "test step", Json::object())
                           .ok());
          quarn_test::exec_sql(run->workspace.connection(), "DROP TRIGGER refuse");
        }
        ++state.checkpoint_sequence;
        break;
      }
      case 76:  // The evaluation ends; a new one starts.
        first.stage = "seed_full_train";
        state.active_evaluation = first;
        break;
      default:
        break;
    }

    GepaRunState scratch_state = state;
    ASSERT_OK(quarn_gepa::persist_gepa_run_state(context(), state, resources_,
                                     GepaCursorPhase::CandidateFullTrain, "completed", "test step",
                                     Json::object()));
    scratch.workspace.checkpoint_memo().reset();
    scratch.cursor_segments.reset();
    ASSERT_OK(quarn_gepa::persist_gepa_run_state(scratch, scratch_state, resources_,
                                     GepaCursorPhase::CandidateFullTrain, "completed", "test step",
                                     Json::object()));
    ASSERT_EQ(stored_checkpoint_rows(context()), stored_checkpoint_rows(scratch)) << "step " << step;
    // The snapshot text, written straight from the cursor, is the canonical
    // text of the cursor's value.
    ASSERT_EQ(quarn_writers_test::one(context().workspace.connection(),
                                      "SELECT snapshot_json FROM checkpoints ORDER BY "
                                      "sequence_number DESC LIMIT 1"),
              quarn_optimizer_platform::cache::stable_json(state.cursor.to_json()))
        << "step " << step;
    // Each array's segments joined are the canonical text of its list.
    const auto joined = [&](const std::string& pointer) {
      auto& db = context().workspace.connection();
      const Json map = Json::parse(quarn_writers_test::one(
          db, "SELECT segments_json FROM checkpoint_segment_maps"));
      std::string out = "[";
      for (const auto& id : mapped_ids(db, map.value(pointer, Json::array())).segments) {
        const std::string text = quarn_writers_test::one(
            db, "SELECT segment_json FROM checkpoint_segments WHERE segment_id = '" + id + "'");
        if (out.size() > 1) out += ',';
        out += text.substr(1, text.size() - 2);
      }
      return out + "]";
    };
    const auto canonical = [](const Json& value) {
      return quarn_optimizer_platform::cache::stable_json(value);
    };
    const auto& evaluation = *state.active_evaluation;
    const std::string lists = evaluation.is_grouped() ? "/active_evaluation/candidate_evaluations/0"
                                                      : "/active_evaluation";
    const auto& frames = evaluation.is_grouped() ? evaluation.candidate_evaluations[0].sensor_frames
                                                 : evaluation.sensor_frames;
    const auto& scores =
        evaluation.is_grouped() ? evaluation.candidate_evaluations[0].scores : evaluation.scores;
    const auto& row_ids =
        evaluation.is_grouped() ? evaluation.candidate_evaluations[0].row_ids : evaluation.row_ids;
    ASSERT_EQ(joined("/usage_ledger"), canonical(whole_ledger(context(), state)));
    ASSERT_EQ(joined("/state_history"), canonical(whole_history(context())));
    Json frame_values = Json::array();
    for (const auto& entry : frames) frame_values.push_back(entry.to_json());
    ASSERT_EQ(joined(lists + "/sensor_frames"), canonical(frame_values));
    ASSERT_EQ(joined(lists + "/scores"), canonical(RolloutScore::list_to_json(scores)));
    ASSERT_EQ(joined(lists + "/row_ids"), canonical(Json(row_ids)));
    const std::map<int, std::string> frontier_at{{9, "0"}, {10, "1"}, {18, "2"}, {22, "1"}};
    if (const auto found = frontier_at.find(step); found != frontier_at.end()) {
      EXPECT_EQ(counted_frontier(context()), found->second) << "step " << step;
    }
  }
  expect_whole_cursor(latest_cursor_checkpoint().snapshot, state, resources_, context());
}

// A checkpoint's key of a candidate shares its score lists and its
// acceptance score, so an unchanged candidate matches without a look at
// them; one replaced by another is compared whole, and a change anywhere in
// it is seen.
TEST(CandidateKey, SharesTheScoreListsAndSeesAChangeAnywhereInThem) {
  using quarn_gepa::cursor_segments::CandidateKey;
  using quarn_gepa::engine::CandidateRecord;
  using quarn_gepa::engine::RolloutScore;
  std::vector<RolloutScore> scores;
  for (int i = 0; i < 9; ++i) {
    scores.push_back({"e" + std::to_string(i), "t" + std::to_string(i), 0.125 * i});
  }
  CandidateRecord candidate;
  candidate.candidate_id = "c1";
  candidate.train_scores = scores;
  candidate.minibatch_scores = std::vector<RolloutScore>(scores.begin(), scores.begin() + 5);
  const Json decision = Json::parse(
      R"({"accepted":true,"comparison":{"dominance":{"better_objectives":["reward"],)"
      R"("worse_objectives":[]},"result":"challenger_dominates"},"margin":0.0})");
  candidate.acceptance_score = decision;
  const CandidateKey key = CandidateKey::of(candidate);
  EXPECT_TRUE(key.fields.train_scores.shares_with(candidate.train_scores));
  EXPECT_TRUE(key.fields.minibatch_scores.shares_with(candidate.minibatch_scores));
  EXPECT_TRUE(key.fields.acceptance_score.shares_with(candidate.acceptance_score));
  const CandidateRecord copied = candidate;
  EXPECT_TRUE(copied.train_scores.shares_with(candidate.train_scores));
  EXPECT_TRUE(copied.acceptance_score.shares_with(candidate.acceptance_score));
  // Read back, it holds what was written, and a missing one reads as null.
  auto read = CandidateRecord::from_value(candidate.to_json());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().acceptance_score.value(), decision);
  Json without = candidate.to_json();
  without.erase("acceptance_score");
  auto read_without = CandidateRecord::from_value(without);
  ASSERT_TRUE(read_without.ok());
  EXPECT_TRUE(read_without.value().acceptance_score.is_null());

  const auto edited = [](const std::vector<RolloutScore>& list, std::size_t i, auto edit) {
    std::vector<RolloutScore> out = list;
    edit(out[i]);
    return out;
  };
  const struct {
    const char* name;
    std::function<void(CandidateRecord&)> change;
    bool matches;
  } cases[] = {
      {"unchanged", [](CandidateRecord&) {}, true},
      {"train list replaced by an equal one",
       [&](CandidateRecord& c) { c.train_scores = scores; }, true},
      {"middle train reward",
       [&](CandidateRecord& c) {
         c.train_scores = edited(scores, 4, [](RolloutScore& s) { s.reward = 0.875; });
       },
       false},
      {"middle train example id",
       [&](CandidateRecord& c) {
         c.train_scores = edited(scores, 4, [](RolloutScore& s) { s.example_id = "other"; });
       },
       false},
      {"middle train task id",
       [&](CandidateRecord& c) {
         c.train_scores = edited(scores, 4, [](RolloutScore& s) { s.task_id = "other"; });
       },
       false},
      {"middle minibatch reward",
       [&](CandidateRecord& c) {
         c.minibatch_scores =
             edited(c.minibatch_scores, 2, [](RolloutScore& s) { s.reward = 1.0; });
       },
       false},
      {"train list one longer",
       [&](CandidateRecord& c) {
         std::vector<RolloutScore> longer = scores;
         longer.push_back({"e9", "t9", 0.0});
         c.train_scores = std::move(longer);
       },
       false},
      {"train list cleared", [](CandidateRecord& c) { c.train_scores.clear(); }, false},
      {"acceptance score replaced by an equal one",
       [&](CandidateRecord& c) { c.acceptance_score = decision; }, true},
      {"acceptance score changed deep inside",
       [&](CandidateRecord& c) {
         Json changed = decision;
         changed["comparison"]["dominance"]["worse_objectives"].push_back("cost");
         c.acceptance_score = std::move(changed);
       },
       false},
      {"acceptance score cleared", [](CandidateRecord& c) { c.acceptance_score = nullptr; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateRecord now = candidate;
    c.change(now);
    EXPECT_EQ(key.matches(now), c.matches);
  }
}

// The cursor members that seldom change (the proposal queue, the evaluation
// without its lists, the usage, the program and the objective set) keep the
// value they hold while their sources write the same text, and the stopper
// states, kept in segments, are stored again when one is written otherwise.
// A change of each, a value equal to the one before but written otherwise
// (-0.0, 1.0 for 1), a change back, a failed checkpoint, a restored run, a
// terminal cursor and another state persisted through the same context each
// leave the rows and the cursor that a run forgetting its caches before every
// checkpoint leaves.
TEST_F(RunStateTest, KeptCursorMembersStoreAndHoldWhatTheirSourcesWrite) {
  namespace stopper = quarn_optimizer_platform::stopper;
  GepaRunFixture scratch_run;
  ASSERT_OK_AND_ASSIGN(GepaRunContext scratch, scratch_run.open());
  GepaRunState state = state_with_seed();
  quarn_gepa::engine::GepaActiveEvaluation active;
  active.stage = "seed_full_train";
  active.candidate_id = state.candidates[0].candidate_id;
  active.candidate_index = 0;
  active.row_ids = {"row0", "row1"};
  state.active_evaluation = active;
  const auto stopper_state = [](std::uint64_t sequence, std::string status) {
    stopper::StopperStateRecord record;
    record.schema_version = "stopper_state.v1";
    record.stopper_state_id = "stopper-" + std::to_string(sequence);
    record.sequence_number = sequence;
    record.status = std::move(status);
    record.checked_at = "2026-01-01T00:00:00Z";
    return record;
  };
  const auto refuse = [](GepaRunContext& run) {
    quarn_test::exec_sql(run.workspace.connection(),
                         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON checkpoint_segment_maps "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  };
  const auto allow = [](GepaRunContext& run) {
    quarn_test::exec_sql(run.workspace.connection(), "DROP TRIGGER refuse");
  };
  const auto persist_in = [&](GepaRunContext& run, GepaRunState& persisted, bool from_scratch) {
    if (from_scratch) {
      run.workspace.checkpoint_memo().reset();
      run.cursor_segments.reset();
    }
    return quarn_gepa::persist_gepa_run_state(run, persisted, resources_,
                                              GepaCursorPhase::SeedFullTrain, "completed",
                                              "test step", Json::object());
  };
  const auto newest_snapshot = [](GepaRunContext& run) {
    return quarn_writers_test::one(
        run.workspace.connection(),
        "SELECT snapshot_json FROM checkpoints ORDER BY sequence_number DESC LIMIT 1");
  };
  const auto canonical = [](const quarn_gepa::GepaCursor& cursor) {
    return quarn_optimizer_platform::cache::stable_json(cursor.to_json());
  };

  enum class Event { None, FailedWrite, Restore, OtherState };
  struct Step {
    const char* what;
    std::function<void()> change;
    Event event = Event::None;
  };
  const std::vector<Step> steps{
      {"first", [] {}},
      {"nothing changed", [] {}},
      {"program", [&] { resources_.program.program_id = "program-2"; }},
      {"objective set", [&] { resources_.objective_set.objective_set_id = "objectives-2"; }},
      {"usage", [&] { state.usage.prompt_tokens += 5; }},
      {"stopper state added", [&] { state.stopper_states.push_back(stopper_state(1, "running")); }},
      {"stopper state changed in place", [&] { state.stopper_states[0].status = "exhausted"; }},
      {"equal cost written otherwise", [&] { state.stopper_states[0].cost_usd = -0.0; }},
      {"stopper metadata", [&] { state.stopper_states[0].metadata["rollout_delta"] = 1; }},
      {"equal metadata written otherwise",
       [&] { state.stopper_states[0].metadata["rollout_delta"] = 1.0; }},
      {"stopper states appended", [&] {
         state.stopper_states.push_back(stopper_state(2, "running"));
         state.stopper_states.push_back(stopper_state(3, "running"));
       }},
      {"last stopper state changed in place",
       [&] { state.stopper_states.back().status = "exhausted"; }},
      {"first stopper state written otherwise",
       [&] { state.stopper_states.front().cost_usd = 0.0; }},
      {"stopper list replaced by a longer one",
       [&] {
         state.stopper_states = {stopper_state(7, "running"), stopper_state(8, "running"),
                                 stopper_state(9, "running"), stopper_state(10, "running")};
       }},
      {"proposal queued",
       [&] {
         quarn_gepa::engine::ProposedCandidate proposal;
         proposal.proposal_type = "reflection";
         proposal.rationale = "shorter";
         state.proposal_queue.push_back(std::move(proposal));
       }},
      {"evaluation advanced", [&] { state.active_evaluation->next_row_index = 3; }},
      {"evaluation ended", [&] { state.active_evaluation.reset(); }},
      {"evaluation back", [&] { state.active_evaluation = active; }},
      {"program back", [&] { resources_.program.program_id.clear(); }},
      {"failed checkpoint of a changed program",
       [&] { resources_.program.program_id = "program-3"; }, Event::FailedWrite},
      {"after the failure", [] {}},
      {"restored run", [] {}, Event::Restore},
      {"usage after the restore", [&] { state.usage.completion_tokens += 2; }},
      {"another state", [] {}, Event::OtherState},
      {"the state again", [&] { state.usage.total_tokens += 7; }},
  };
  for (const auto& step : steps) {
    step.change();
    if (step.event == Event::FailedWrite) {
      refuse(context());
      EXPECT_FALSE(persist_in(context(), state, false).ok()) << step.what;
      allow(context());
    } else if (step.event == Event::Restore) {
      ASSERT_OK_AND_ASSIGN(state, quarn_gepa::restore_gepa_run_state(context()));
    }
    GepaRunState other = state;
    GepaRunState& persisted = step.event == Event::OtherState ? other : state;
    if (step.event == Event::OtherState) {
      other.cursor = quarn_gepa::GepaCursor::new_cursor(context().run_id());
    }
    GepaRunState scratch_state = persisted;
    SCOPED_TRACE(step.what);
    ASSERT_OK(persist_in(context(), persisted, false));
    ASSERT_OK(persist_in(scratch, scratch_state, true));
    ASSERT_EQ(persisted.checkpoint_sequence, scratch_state.checkpoint_sequence) << step.what;
    ASSERT_EQ(stored_checkpoint_rows(context()), stored_checkpoint_rows(scratch)) << step.what;
    // The cursor held is the one stored, and the one written from scratch.
    ASSERT_EQ(newest_snapshot(context()), canonical(persisted.cursor)) << step.what;
    ASSERT_EQ(canonical(persisted.cursor), canonical(scratch_state.cursor)) << step.what;
  }

  // A terminal cursor writes the members itself (the evaluation with its
  // lists); a checkpoint after it writes them again.
  ASSERT_OK(quarn_gepa::terminalize_gepa_run_state(context(), state, GepaCursorPhase::Failed,
                                                   "failed", "test failure", Json::object()));
  ASSERT_OK(persist_in(context(), state, false));
  EXPECT_EQ(newest_snapshot(context()), canonical(state.cursor));
}

// Appends `count` new frames to a candidate, each with an id of `prefix` and
// a running number, and the stage `stage_of` gives that number.
std::function<void(quarn_gepa::engine::CandidateRecord&, int)> frame_adder(
    std::string prefix, std::function<const char*(int)> stage_of) {
  auto made = std::make_shared<int>(0);
  return [made, prefix = std::move(prefix), stage_of = std::move(stage_of)](
             quarn_gepa::engine::CandidateRecord& candidate, int count) {
    for (int i = 0; i < count; ++i) {
      const int number = ++*made;
      candidate.sensor_frames.push_back(quarn_writers_test::frame_for(
          candidate.candidate_id, prefix + std::to_string(number), stage_of(number),
          0.125 * (number % 8)));
    }
  };
}

struct FrameListChange {
  const char* what;
  std::function<void()> change;
};

// The ways a run changes the frame lists of a state's first two candidates,
// in order: `add_frames(candidate, count)` appends new frames, and the first
// list grows by `growth` frames at the second step.
std::vector<FrameListChange> frame_list_changes(
    GepaRunState& state,
    const std::function<void(quarn_gepa::engine::CandidateRecord&, int)>& add_frames,
    int growth) {
  return {
      {"frames on both", [&state, add_frames] { add_frames(state.candidates[1], 3); }},
      {"the first grows", [&state, add_frames, growth] { add_frames(state.candidates[0], growth); }},
      {"the two swap places", [&state] { std::swap(state.candidates[0], state.candidates[1]); }},
      {"another list of the same length and more",
       [&state, add_frames] {
         auto& frames = state.candidates[0].sensor_frames;
         frames.front() = quarn_writers_test::frame_for(state.candidates[0].candidate_id, "other",
                                                        "heldout", 1.0);
         add_frames(state.candidates[0], 1);
       }},
      {"the list gets shorter", [&state] { state.candidates[0].sensor_frames.pop_back(); }},
      {"the list is emptied", [&state] { state.candidates[1].sensor_frames.clear(); }},
  };
}

// A candidate's seed reward rows are kept by position while its frame list
// only grows (a frame in a list never changes); a list that grew, candidates
// that swapped places, another list longer than the one kept, and a list that
// got shorter each leave the rows a run that forgets the cache before every
// checkpoint leaves.
TEST_F(RunStateTest, KeptCandidateRowsFollowTheFramesAtTheirPosition) {
  GepaRunFixture scratch_run;
  ASSERT_OK_AND_ASSIGN(GepaRunContext scratch, scratch_run.open());
  GepaRunState state = state_with_seed();
  state.candidates.push_back(quarn_test::test_candidate({{"system", "Other."}}, "proposer"));
  const auto steps = frame_list_changes(
      state, frame_adder("f", [](int n) { return n % 2 == 0 ? "seed_full_train" : "heldout"; }), 2);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // A field changes too, so that every candidate is written again.
    for (auto& candidate : state.candidates) candidate.status = step.what;
    GepaRunState scratch_state = state;
    ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
    scratch.workspace.checkpoint_memo().reset();
    scratch.cursor_segments.reset();
    ASSERT_OK(quarn_gepa::persist_gepa_run_state(scratch, scratch_state, resources_,
                                                 GepaCursorPhase::SeedFullTrain, "completed",
                                                 "test step", Json::object()));
    ASSERT_EQ(stored_checkpoint_rows(context()), stored_checkpoint_rows(scratch));
  }
  expect_whole_cursor(latest_cursor_checkpoint().snapshot, state, resources_, context());
}

// An array stored as one segment up to its end, as workspaces written
// before open segments were kept in pieces hold it, reads back whole, and
// the next checkpoint stores it its own way and drops what it no longer uses.
TEST_F(RunStateTest, AnArrayStoredInOneOpenSegmentReadsBackAndIsSuperseded) {
  using quarn_optimizer_platform::usage::UsageLedgerRecord;
  GepaRunState state = state_with_seed();
  for (int i = 0; i < 7; ++i) {
    state.usage_ledger.push_back(UsageLedgerRecord::from_sensor_frame(quarn_writers_test::frame_for(
        state.candidates[0].candidate_id, "row" + std::to_string(i), "seed_full_train", 0.5)));
  }
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  auto& db = context().workspace.connection();
  const auto quoted = [](std::string text) {
    for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) {
      text.insert(at, 1, '\'');
    }
    return "'" + text + "'";
  };
  Json map = Json::parse(quarn_writers_test::one(db, "SELECT segments_json FROM checkpoint_segment_maps"));
  ASSERT_EQ(map["/usage_ledger"].size(), 3u);  // 4 + 2 + 1 elements
  const std::string whole =
      quarn_optimizer_platform::cache::stable_json(UsageLedgerRecord::list_to_json(state.usage_ledger));
  const std::string whole_id = workspace::checkpoint_segment_id(whole);
  for (const auto& id : map["/usage_ledger"]) {
    quarn_test::exec_sql(db, "DELETE FROM checkpoint_segments WHERE segment_id = " +
                                 quoted(id.get<std::string>()));
  }
  map["/usage_ledger"] = Json::array({whole_id});
  quarn_test::exec_sql(db, "INSERT INTO checkpoint_segments VALUES ('run-test', " + quoted(whole_id) +
                               ", " + quoted(whole) + ", datetime('now'))");
  quarn_test::exec_sql(db, "UPDATE checkpoint_segment_maps SET segments_json = " +
                               quoted(map.dump()));
  context().workspace.checkpoint_memo().reset();
  context().cursor_segments.reset();
  expect_whole_cursor(latest_cursor_checkpoint().snapshot, state, resources_, context());

  state.usage_ledger.push_back(UsageLedgerRecord::from_sensor_frame(quarn_writers_test::frame_for(
      state.candidates[0].candidate_id, "row7", "seed_full_train", 0.5)));
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  expect_whole_cursor(latest_cursor_checkpoint().snapshot, state, resources_, context());
  map = Json::parse(quarn_writers_test::one(db, "SELECT segments_json FROM checkpoint_segment_maps"));
  EXPECT_EQ(map["/usage_ledger"].size(), 1u);  // 8 elements: one piece
  std::set<std::string> used;
  for (const auto& [pointer, ids] : map.items()) {
    for (const auto& id : ids) used.insert(id.get<std::string>());
  }
  EXPECT_EQ(quarn_writers_test::one(db, "SELECT COUNT(*) FROM checkpoint_segments"),
            std::to_string(used.size()));
  EXPECT_EQ(quarn_writers_test::one(db, "SELECT COUNT(*) FROM checkpoint_segments WHERE "
                                        "segment_id = " + quoted(whole_id)),
            "0");
}

// The limit projection's newest cursor, taken from the checkpoint just
// stored, is the one read back: while that checkpoint is the newest, and
// after another writer stored a newer one.
TEST_F(RunStateTest, TheNewestCursorCountsAreThoseReadBack) {
  const auto expect_read_back = [&](const char* when) -> std::optional<quarn_gepa::GepaCursor> {
    SCOPED_TRACE(when);
    EXPECT_TRUE(context().cursor_segments != nullptr);
    if (!context().cursor_segments) return std::nullopt;
    auto kept = context().cursor_segments->newest_cursor_counts(context().workspace,
                                                                context().run_id());
    auto read = quarn_gepa::load_gepa_cursor_counts_from_workspace(context().workspace,
                                                                   context().run_id());
    EXPECT_OK(kept);
    EXPECT_OK(read);
    if (!kept.ok() || !read.ok()) return std::nullopt;
    EXPECT_EQ(kept->has_value(), read->has_value());
    if (!kept->has_value() || !read->has_value()) return std::nullopt;
    EXPECT_EQ((*kept)->generation, (*read)->generation);
    EXPECT_EQ((*kept)->candidates, (*read)->candidates);
    return **read;
  };

  GepaRunState state = state_with_seed();
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  auto read = expect_read_back("the seed");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->candidates, Json::array({nullptr}));

  state.cursor.generation = 3;
  state.candidates.push_back(quarn_test::test_candidate({{"system", "Be long."}}));
  ASSERT_OK(persist(state, GepaCursorPhase::GenerationStart));
  read = expect_read_back("two candidates, generation 3");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->generation, 3u);
  EXPECT_EQ(read->candidates.size(), 2u);

  // A newer cursor row from elsewhere: its counts, not those kept.
  auto newest = latest_cursor_checkpoint();
  checkpoints::CheckpointInput newer;
  newer.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
  newer.status = "running";
  newer.run_state = "generation_start";
  newer.sequence_number = state.checkpoint_sequence + 1;
  newer.candidate_count = 1;
  newer.snapshot = newest.snapshot;
  newer.snapshot["generation"] = 7;
  newer.snapshot["candidates"] = Json::array({newer.snapshot["candidates"][0]});
  ASSERT_OK(workspace::record_checkpoint(
      context().workspace, context().run_id(),
      checkpoints::CheckpointRecord::from_input(std::move(newer), *context().services.clock)));
  read = expect_read_back("a newer row stored elsewhere");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->generation, 7u);
  EXPECT_EQ(read->candidates.size(), 1u);
}

TEST_F(RunStateTest, NamedCheckpointsShareTheSequence) {
  GepaRunState state = state_with_seed();
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  checkpoints::CheckpointInput named;
  named.checkpoint_kind = "evaluation_boundary";
  named.status = "completed";
  named.snapshot = Json::object();
  ASSERT_OK(quarn_gepa::record_checkpoint_snapshot(context().workspace, context().run_id(),
                                                   state.checkpoint_sequence,
                                                   context().state_machine.state, named,
                                                   *context().services.clock));
  ASSERT_OK(persist(state, GepaCursorPhase::GenerationStart));

  const auto stored = cursor_checkpoints();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].sequence_number - stored[0].sequence_number, 2u);
  auto all = workspace::checkpoint_history(context().workspace.connection(), context().run_id());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].checkpoint_kind, "evaluation_boundary");
  EXPECT_EQ((*all)[1].sequence_number, 2u);
  EXPECT_EQ((*all)[1].run_state, "initializing");
  // A named checkpoint is stored whole: no compaction touches it.
  EXPECT_FALSE((*all)[1].is_compacted());
}

TEST_F(RunStateTest, PipelinedModesStoreThePlanAndASummaryOfThePipelineState) {
  context().config.gepa.pipeline.mode = quarn_optimizer_platform::config::GepaPipelineMode::AsyncPipelined;
  GepaRunState state = state_with_seed();
  ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  EXPECT_EQ(state.cursor.metadata["pipeline"]["mode"], "async_pipelined");
  EXPECT_EQ(state.cursor.metadata["pipeline_state"]["lane_lease_count"], 0);
  EXPECT_EQ(state.cursor.metadata["pipeline_state"].size(), 15u);
  // The derived fields are refreshed before the cursor is stored.
  EXPECT_EQ(state.cursor.pipeline_state.terminal_readiness["phase"], "seed_full_train");
  EXPECT_EQ(cursor_checkpoints().size(), 1u);
}

// A pipelined run parks its evaluations in candidate partials, parked again
// at every lane operation while the evaluation grows a chunk of rows at a
// time. Each checkpoint stores what changed: the snapshot text stays the
// same size however many rows the parked evaluations hold, and the segments
// written over the run add up to a few times what the evaluations hold (a
// partial written whole at every checkpoint adds up to the square of it).
// The checkpoint and the restored cursor read back the pipeline state whole.
TEST_F(RunStateTest, ParkedEvaluationsAndTheirChunksAreStoredOnceAndReadBackWhole) {
  namespace planner = quarn_gepa::planner;
  namespace engine = quarn_gepa::engine;
  context().config.gepa.pipeline.mode =
      quarn_optimizer_platform::config::GepaPipelineMode::AsyncPipelined;
  GepaRunState state = state_with_seed();
  const std::string seed_id = state.candidates[0].candidate_id;
  auto& partials = state.cursor.pipeline_state.candidate_partials;

  constexpr int kRows = 240;
  constexpr int kChunk = 8;
  engine::GepaActiveEvaluation single;
  single.stage = "seed_full_train";
  single.candidate_id = seed_id;
  single.candidate_index = 0;
  for (int i = 0; i < kRows; ++i) single.row_ids.push_back("row" + std::to_string(i));
  engine::GepaActiveEvaluation group;
  group.stage = "candidate_minibatch";
  group.generation = 1;
  for (int g = 0; g < 2; ++g) {
    engine::GepaActiveCandidateEvaluation entry;
    entry.candidate_id = "candidate-" + std::to_string(g);
    for (int i = 0; i < kRows / 2; ++i) entry.row_ids.push_back("row" + std::to_string(i));
    group.candidate_evaluations.push_back(std::move(entry));
  }
  // Ids with the characters a JSON pointer escapes.
  const std::string single_id = "async:seed_full_train:generation_000";
  const std::string group_id = "async:reflective_patch:candidate_minibatch:generation_001:a/b~c";
  state.active_evaluation = single;
  ASSERT_OK(quarn_gepa::pipeline::park_async_partial_from_active(state, single_id, "rollout", 0));
  state.active_evaluation = group;
  ASSERT_OK(quarn_gepa::pipeline::park_async_partial_from_active(state, group_id, "rollout", 0));
  // A partial as a cursor stored before kept it (its evaluation's JSON form,
  // decoded only when it is restored) is written as it was read.
  engine::GepaActiveEvaluation stored = single;
  stored.stage = "heldout";
  stored.sensor_frames.push_back(
      quarn_writers_test::frame_for(seed_id, "held-0", "heldout", 0.5));
  partials["async:heldout:generation_000"].partial_id = "async:heldout:generation_000";
  partials["async:heldout:generation_000"].active_evaluation = stored.to_json();

  auto& db = context().workspace.connection();
  quarn_test::exec_sql(db, R"sql(
    CREATE TEMP TABLE segment_bytes (bytes INTEGER);
    CREATE TEMP TRIGGER segment_written AFTER INSERT ON main.checkpoint_segments BEGIN
      INSERT INTO segment_bytes VALUES (length(NEW.segment_json));
    END;)sql");
  const auto snapshot_bytes = [&] {
    return std::stoul(quarn_writers_test::one(
        db, "SELECT length(snapshot_json) FROM checkpoints WHERE checkpoint_kind = 'gepa_cursor' "
            "ORDER BY sequence_number DESC LIMIT 1"));
  };
  std::vector<std::size_t> snapshots;
  for (int i = 0; i < kRows; ++i) {
    const std::string row = "row" + std::to_string(i);
    auto* parked = partials.at(single_id).active_evaluation->record();
    ASSERT_NE(parked, nullptr);
    parked->sensor_frames.push_back(
        quarn_writers_test::frame_for(seed_id, row, "seed_full_train", 0.25 * (i % 4)));
    parked->scores.push_back({row, "t" + std::to_string(i), 0.25 * (i % 4)});
    auto& entry = partials.at(group_id).active_evaluation->record()->candidate_evaluations[i % 2];
    entry.sensor_frames.push_back(
        quarn_writers_test::frame_for(entry.candidate_id, row, "candidate_minibatch", 0.5));
    if (i % kChunk == 0) {
      // The chunk in flight is folded and the next one leased.
      for (auto& [id, chunk] : partials.at(single_id).rollout_chunks) {
        chunk.status = "folded";
        chunk.folded = true;
      }
      planner::GepaRolloutChunkPartial chunk;
      chunk.chunk_id = planner::stable_gepa_id("gepa_chunk", {row});
      chunk.stage = "seed_full_train";
      chunk.first_row_index = static_cast<std::uint64_t>(i);
      for (int r = i; r < i + kChunk; ++r) chunk.row_ids.push_back("row" + std::to_string(r));
      chunk.row_count = kChunk;
      chunk.job_id = "job-" + row;
      chunk.status = "leased";
      chunk.metadata = Json{{"chunk_size", kChunk}};
      partials.at(single_id).rollout_chunks[chunk.chunk_id] = std::move(chunk);
    }
    ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
    snapshots.push_back(snapshot_bytes());
  }
  EXPECT_LT(snapshots.back(), snapshots[kChunk] + 200) << snapshots[kChunk];
  const Json whole = state.cursor.pipeline_state.to_json();
  const std::size_t parked_bytes = quarn_optimizer_platform::cache::stable_json(whole).size();
  const std::size_t written =
      std::stoul(quarn_writers_test::one(db, "SELECT SUM(bytes) FROM segment_bytes"));
  EXPECT_LT(written, 4 * parked_bytes) << parked_bytes;

  EXPECT_EQ(latest_cursor_checkpoint().snapshot["pipeline_state"], whole);
  ASSERT_OK_AND_ASSIGN(auto restored, quarn_gepa::restore_gepa_run_state(context()));
  EXPECT_EQ(restored.cursor.pipeline_state.to_json(), whole);
  // The restored partial reads back as the evaluation parked.
  const engine::GepaActiveEvaluation parked = *partials.at(single_id).active_evaluation->record();
  ASSERT_OK(quarn_gepa::pipeline::restore_async_partial_as_active(restored, single_id));
  ASSERT_TRUE(restored.active_evaluation);
  EXPECT_EQ(restored.active_evaluation->to_json(), parked.to_json());
  // Parked again and stored by a run that starts with the restored state.
  ASSERT_OK(quarn_gepa::pipeline::park_async_partial_from_active(restored, single_id, "rollout", 0));
  ASSERT_OK(persist(restored, GepaCursorPhase::SeedFullTrain));
  EXPECT_EQ(latest_cursor_checkpoint().snapshot["pipeline_state"]["candidate_partials"],
            whole["candidate_partials"]);
}

// A long run holds what it stored of its history and ledger slim: the
// entries in stored segments no later entry joins give up their details
// (the history) or all but their id, source and cost (the ledger), and read
// back whole from their rows, or from the newest cursor for a row that holds
// something else since; an entry neither holds as it was is refused, named,
// rather than read back as the run's.
TEST_F(RunStateTest, StoredHistoryAndLedgerAreHeldSlimAndReadBackWhole) {
  using quarn_optimizer_platform::usage::UsageLedgerRecord;
  GepaRunState state = state_with_seed();
  const std::string seed_id = state.candidates[0].candidate_id;
  std::vector<UsageLedgerRecord> ledger;
  std::vector<state_machine::OptimizerTransition> history = context().state_machine.history;
  for (int step = 0; step < 90; ++step) {
    auto frame = quarn_writers_test::frame_for(seed_id, "row" + std::to_string(step), "minibatch",
                                               0.5);
    frame.usage = Json{{"total_tokens", 5 + step}, {"cost_usd", 0.01 * step}};
    ledger.push_back(UsageLedgerRecord::from_sensor_frame(frame));
    state.usage_ledger.push_back(ledger.back());
    if (step % 10 == 0) {
      state_machine::OptimizerTransition transition;
      transition.run_id = context().run_id();
      transition.from = state_machine::OptimizerRunState::Ready;
      transition.to = state_machine::OptimizerRunState::Proposing;
      transition.trigger = state_machine::OptimizerTransitionTrigger::ProposerStarted;
      transition.message = "Proposer started";
      transition.at = "2026-01-01T00:01:" + std::to_string(10 + step / 10) + "Z";
      transition.details["parent_selection"] = std::string(20 * 1024, 'p');
      transition.details["reward"] = 0.1 * step;
      history.push_back(transition);
      auto& machine = context().state_machine;
      machine.history.push_back(std::move(transition));
      ASSERT_OK(workspace::record_state_transition(
          context().workspace, machine.history.size(),
          workspace::transition_facts(machine.history.back())));
    }
    ASSERT_OK(persist(state, GepaCursorPhase::CandidateMinibatch));
  }

  // Held slim: the ledger's entries in closed segments (the last ones are
  // not), every history entry (each one fills a segment of its own).
  ASSERT_GT(state.usage_ledger_shed, 0u);
  ASSERT_LT(state.usage_ledger_shed, ledger.size());
  const auto& slim = state.usage_ledger.front();
  EXPECT_EQ(slim.usage_ledger_id, ledger.front().usage_ledger_id);
  EXPECT_EQ(slim.source_id, ledger.front().source_id);
  EXPECT_EQ(slim.cost_usd, ledger.front().cost_usd);
  EXPECT_TRUE(slim.usage.is_null());
  EXPECT_TRUE(slim.metadata.empty());
  EXPECT_EQ(state.usage_ledger[state.usage_ledger_shed], ledger[state.usage_ledger_shed]);
  const auto& machine = context().state_machine;
  EXPECT_EQ(machine.details_shed, history.size());
  EXPECT_TRUE(machine.history[1].details.empty());
  EXPECT_EQ(machine.history.back().at, history.back().at);

  ASSERT_OK_AND_ASSIGN(const auto whole_ledger_entries,
                       quarn_gepa::whole_usage_ledger(context(), state));
  EXPECT_EQ(whole_ledger_entries, ledger);
  ASSERT_OK_AND_ASSIGN(const auto whole_history_entries,
                       quarn_gepa::whole_state_history(context()));
  EXPECT_EQ(whole_history_entries, history);
  const auto cursor = latest_cursor_checkpoint().snapshot;
  EXPECT_EQ(cursor["usage_ledger"], UsageLedgerRecord::list_to_json(ledger));
  EXPECT_EQ(cursor["state_history"], state_machine::transitions_to_json(history));

  // A row that holds something else since (rolled back, written again) is
  // read from the newest cursor instead; with neither holding the entry as
  // it was, the read back is refused, naming the entry.
  auto& db = context().workspace.connection();
  quarn_test::exec_sql(db, "UPDATE usage_ledger SET ledger_json = replace(ledger_json, "
                           "'\"total_tokens\":5', '\"total_tokens\":6') WHERE usage_ledger_id = '" +
                               ledger.front().usage_ledger_id + "'");
  quarn_test::exec_sql(db, "UPDATE optimizer_state_history SET details_json = "
                           "replace(details_json, 'pp', 'pq') WHERE sequence_number = 3");
  quarn_test::exec_sql(db, "DELETE FROM optimizer_state_history WHERE sequence_number = 4");
  ASSERT_OK_AND_ASSIGN(const auto ledger_from_cursor,
                       quarn_gepa::whole_usage_ledger(context(), state));
  EXPECT_EQ(ledger_from_cursor, ledger);
  ASSERT_OK_AND_ASSIGN(const auto history_from_cursor,
                       quarn_gepa::whole_state_history(context()));
  EXPECT_EQ(history_from_cursor, history);

  checkpoints::CheckpointInput whole;
  whole.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
  whole.status = "completed";
  whole.run_state = "initializing";
  whole.sequence_number = state.checkpoint_sequence + 1;
  whole.snapshot = quarn_gepa::GepaCursor::new_cursor(context().run_id()).to_json();
  ASSERT_OK(workspace::record_checkpoint(
      context().workspace, context().run_id(),
      checkpoints::CheckpointRecord::from_input(whole, *context().services.clock)));
  const auto refused_ledger = quarn_gepa::whole_usage_ledger(context(), state);
  ASSERT_FALSE(refused_ledger.ok());
  EXPECT_NE(refused_ledger.error().to_string().find(ledger.front().usage_ledger_id),
            std::string::npos)
      << refused_ledger.error().to_string();
  const auto refused_history = quarn_gepa::whole_state_history(context());
  ASSERT_FALSE(refused_history.ok());
  EXPECT_NE(refused_history.error().to_string().find("transition 3"), std::string::npos)
      << refused_history.error().to_string();
}

// The ledger is asked about its costs several times a tick; the answer
// looks at the entries appended since the last one, and at the whole ledger
// again when it is found shorter.
TEST_F(RunStateTest, LedgerCostTrustFollowsTheEntriesAppended) {
  using quarn_optimizer_platform::usage::UsageLedgerRecord;
  struct Step {
    const char* name;
    bool restart;  // the ledger is emptied first
    std::vector<std::optional<double>> appended;
    bool trusted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Step kSteps[] = {
      {"empty", false, {}, true},
      {"priced", false, {0.5, 0.0}, true},
      {"more priced", false, {1.25}, true},
      {"one unpriced", false, {0.25, std::nullopt}, false},
      {"priced after it", false, {0.5}, false},
      {"a new ledger", true, {0.5, 0.75}, true},
      {"not a number", false, {nan}, false},
      {"again", true, {2.0}, true},
      {"negative", false, {-0.01}, false},
      {"infinite after a new ledger", true, {std::numeric_limits<double>::infinity()}, false},
  };
  GepaRunState state;
  int next = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    if (step.restart) state.usage_ledger.clear();
    for (const auto& cost : step.appended) {
      UsageLedgerRecord entry;
      entry.usage_ledger_id = "entry-" + std::to_string(next++);
      entry.cost_usd = cost;
      state.usage_ledger.push_back(std::move(entry));
    }
    EXPECT_EQ(state.usage_ledger_costs_trusted(), step.trusted);
    EXPECT_EQ(state.usage_ledger_costs_trusted(), step.trusted);
  }
}

TEST_F(RunStateTest, CandidateSnapshotStoresTheCandidateAndItsFrames) {
  GepaRunState state = state_with_seed();
  ASSERT_OK(quarn_gepa::persist_candidate_snapshot(context().workspace, context().run_id(),
                                                   state.candidates[0]));
  auto& db = context().workspace.connection();
  EXPECT_EQ(quarn_writers_test::row_count(db, "sensor_frames"), "1");
  ASSERT_OK_AND_ASSIGN(auto frames,
                       workspace::WorkspaceView(context().workspace).sensor_frames("run-test"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].candidate_id, state.candidates[0].candidate_id);
}

// A candidate of the state saved with the seed reward rows the cursor
// segment cache keeps (and the checkpoints in between take from it) stores
// the record a save making them from its frames stores, while the frame
// lists change as a run changes them.
TEST_F(RunStateTest, CandidateSnapshotWithKeptRowsStoresWhatOneMadeFromItsFramesStores) {
  GepaRunFixture scratch_run;
  ASSERT_OK_AND_ASSIGN(GepaRunContext scratch, scratch_run.open());
  GepaRunState state = state_with_seed();
  state.candidates.push_back(quarn_test::test_candidate({{"system", "Other."}}, "proposer"));
  const auto steps = frame_list_changes(
      state, frame_adder("k", [](int n) { return n % 3 == 0 ? "heldout" : "seed_full_train"; }), 4);
  const auto record_of = [](GepaRunContext& run, const std::string& candidate_id) {
    return quarn_writers_test::one(run.workspace.connection(),
                                   "SELECT record_json FROM candidates WHERE candidate_id = '" +
                                       candidate_id + "'");
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (std::size_t index = 0; index < state.candidates.size(); ++index) {
      const auto& candidate = state.candidates[index];
      ASSERT_OK(quarn_gepa::persist_candidate_snapshot(context(), state.candidates, index));
      ASSERT_OK(quarn_gepa::persist_candidate_snapshot(scratch.workspace, scratch.run_id(),
                                                       candidate));
      EXPECT_EQ(record_of(context(), candidate.candidate_id),
                record_of(scratch, candidate.candidate_id));
    }
    ASSERT_OK(persist(state, GepaCursorPhase::SeedFullTrain));
  }
}

// The stored record is the candidate's whole JSON form, frames and seed
// summaries included, though the frames are handed over as they are and the
// summaries as their texts.
TEST_F(RunStateTest, CandidateSnapshotRecordIsTheWholeEnrichedForm) {
  using quarn_writers_test::frame_for;
  // Each case its own candidate, its frames' ids its own.
  std::size_t made = 0;
  const auto with = [&](std::vector<quarn_optimizer_platform::sensors::SensorFrame> frames) {
    const std::string prefix = std::to_string(made++) + "-";
    auto candidate = quarn_test::test_candidate({{"system", "Be brief " + prefix}});
    for (auto& frame : frames) {
      frame.candidate_id = candidate.candidate_id;
      frame.sensor_frame_id = prefix + frame.sensor_frame_id;
    }
    candidate.sensor_frames = std::move(frames);
    return candidate;
  };
  auto odd_ids = frame_for("", "\xc3\xa9\"q\"", "heldout", -0.0);
  odd_ids.task_id = "t\u2028\x01\xff";
  odd_ids.example_id = "";
  auto tiny = frame_for("", "tiny", "seed_full_train", std::numeric_limits<double>::denorm_min());
  auto huge = frame_for("", "huge", "seed_full_train", -std::numeric_limits<double>::max());
  auto other_split = frame_for("", "split", "candidate_minibatch", 1e21);
  other_split.split = "test";
  auto same_keys = frame_for("", "f2", "seed_full_train", 0.25);
  same_keys.task_id = "task-f1";
  same_keys.example_id = "example-f1";
  const std::vector<std::pair<std::string, quarn_gepa::engine::CandidateRecord>> cases{
      {"one frame", with({frame_for("", "f1", "seed_full_train", 0.5)})},
      {"no frames", with({})},
      {"awkward ids and rewards", with({odd_ids, tiny, huge, other_split})},
      {"rows sharing their keys, out of order",
       with({frame_for("", "z", "seed_full_train", 0.1), same_keys,
             frame_for("", "f1", "seed_full_train", 0.5), frame_for("", "a", "heldout", 0.9)})},
  };
  auto& db = context().workspace.connection();
  for (const auto& [name, candidate] : cases) {
    SCOPED_TRACE(name);
    ASSERT_OK(quarn_gepa::persist_candidate_snapshot(context().workspace, context().run_id(),
                                                     candidate));
    Json whole = candidate.to_json();
    quarn_gepa::enrich_candidate_value_with_seed_summaries(whole, candidate);
    EXPECT_EQ(quarn_writers_test::one(
                  db, "SELECT record_json FROM candidates WHERE candidate_id = '" +
                          candidate.candidate_id + "'"),
              quarn_optimizer_platform::cache::stable_json(whole));
  }
}

// ---- Restore ----

// Stores `snapshot` as the run's newest cursor checkpoint.
void store_cursor(GepaRunContext& context, const Json& snapshot, std::uint64_t sequence = 1) {
  checkpoints::CheckpointInput input;
  input.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
  input.status = "completed";
  input.run_state = "initializing";
  input.sequence_number = sequence;
  input.snapshot = snapshot;
  ASSERT_OK(workspace::record_checkpoint(context.workspace, context.run_id(),
                                         checkpoints::CheckpointRecord::from_input(input)));
}

Json cursor_value(std::string_view phase) {
  Json cursor = quarn_gepa::GepaCursor::new_cursor("run-test").to_json();
  cursor["phase"] = std::string(phase);
  return cursor;
}

TEST_F(RunStateTest, RestoreWithoutACheckpointStartsAFreshRun) {
  ASSERT_OK_AND_ASSIGN(auto state, quarn_gepa::restore_gepa_run_state(context()));
  EXPECT_EQ(state.cursor.phase, GepaCursorPhase::Initializing);
  EXPECT_EQ(state.cursor.run_id, "run-test");
  EXPECT_TRUE(state.candidates.empty());
  EXPECT_EQ(state.checkpoint_sequence, 0u);
  EXPECT_EQ(state.rollout_count, 0u);
  EXPECT_EQ(state.deployment_rule, "optimization_selected");
  ASSERT_OK_AND_ASSIGN(auto cursor, quarn_gepa::load_gepa_cursor_from_workspace(
                                        context().workspace, context().run_id()));
  EXPECT_FALSE(cursor.has_value());
}

TEST_F(RunStateTest, RestoreReadsBackWhatPersistWroteWithFramesFromTheWorkspace) {
  GepaRunState state = state_with_seed();
  auto child = quarn_test::test_candidate({{"system", "Be very brief."}}, "reflector:test");
  child.parent_id = state.candidates[0].candidate_id;
  state.candidates.push_back(child);
  state.best_candidate_index = 1;
  state.rollout_count = 4;
  state.cost_usd = 1.5;
  state.stopper_sequence = 2;
  state.usage.total_tokens = 40;
  state.heldout_candidate_index = 1;
  state.deployment_rule = "heldout_best";
  state.cursor.generation = 2;
  state.cursor.pending_job_id = "job-1";
  ASSERT_OK(quarn_gepa::persist_candidate_snapshot(context().workspace, context().run_id(),
                                                   state.candidates[0]));
  ASSERT_OK(persist(state, GepaCursorPhase::GenerationStart));

  ASSERT_OK_AND_ASSIGN(auto restored, quarn_gepa::restore_gepa_run_state(context()));
  EXPECT_EQ(restored.cursor.phase, GepaCursorPhase::GenerationStart);
  EXPECT_EQ(restored.cursor.generation, 2u);
  EXPECT_EQ(restored.cursor.pending_job_id, "job-1");
  ASSERT_EQ(restored.candidates.size(), 2u);
  EXPECT_EQ(restored.candidates[0].sensor_frames.size(), 1u);
  EXPECT_TRUE(restored.candidates[1].sensor_frames.empty());
  EXPECT_EQ(restored.candidates[1].parent_id, state.candidates[0].candidate_id);
  EXPECT_EQ(restored.best_candidate_index, 1u);
  EXPECT_FALSE(restored.optimization_selected_candidate_index.has_value());
  EXPECT_EQ(restored.rollout_count, 4u);
  EXPECT_EQ(restored.cost_usd, 1.5);
  EXPECT_EQ(restored.stopper_sequence, 2u);
  EXPECT_EQ(restored.checkpoint_sequence, 1u);
  EXPECT_EQ(restored.heldout_candidate_index, 1u);
  EXPECT_EQ(restored.usage.total_tokens, 40u);
  EXPECT_EQ(restored.deployment_rule, "heldout_best");
  // The usage ledger was empty, so it is rebuilt from the re-attached frames.
  EXPECT_EQ(restored.usage_ledger.size(), 1u);

  ASSERT_OK_AND_ASSIGN(auto cursor, quarn_gepa::load_gepa_cursor_from_workspace(
                                        context().workspace, context().run_id()));
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->phase, GepaCursorPhase::GenerationStart);
}

TEST_F(RunStateTest, RestoreKeepsFramesACandidateAlreadyCarries) {
  GepaRunState state = state_with_seed();
  ASSERT_OK(quarn_gepa::persist_candidate_snapshot(context().workspace, context().run_id(),
                                                   state.candidates[0]));
  Json cursor = cursor_value("generation_start");
  Json candidate = state.candidates[0].to_json();
  auto own = quarn_writers_test::frame_for(state.candidates[0].candidate_id, "own-1", "heldout", 0.9);
  auto other = quarn_writers_test::frame_for(state.candidates[0].candidate_id, "own-2", "heldout", 0.8);
  candidate["sensor_frames"] = Json::array({own.to_json(), other.to_json()});
  cursor["candidates"] = Json::array({candidate});
  store_cursor(context(), cursor);
  ASSERT_OK_AND_ASSIGN(auto restored, quarn_gepa::restore_gepa_run_state(context()));
  ASSERT_EQ(restored.candidates[0].sensor_frames.size(), 2u);
  EXPECT_EQ(restored.candidates[0].sensor_frames[0].sensor_frame_id, "own-1");
}

TEST_F(RunStateTest, RestoreResolvesIndicesAndDefaultsByPhase) {
  const auto seed = quarn_test::test_candidate({{"system", "Seed."}});
  struct Case {
    const char* name;
    const char* phase;
    std::optional<std::string> best_id;
    std::optional<std::size_t> best;
    std::optional<std::size_t> selected;
  };
  const Case kCases[] = {
      {"completed falls back to the best", "completed", seed.candidate_id, 0, 0},
      {"failed falls back to the best", "failed", seed.candidate_id, 0, 0},
      {"generation start leaves it unset", "generation_start", seed.candidate_id, 0, std::nullopt},
      {"unknown best id", "completed", std::string("gepa_missing"), std::nullopt, std::nullopt},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json cursor = cursor_value(c.phase);
    cursor["candidates"] = Json::array({seed.to_json()});
    cursor["best_candidate_id"] = c.best_id ? Json(*c.best_id) : Json(nullptr);
    cursor.erase("deployment_rule");
    store_cursor(context(), cursor, ++sequence);
    ASSERT_OK_AND_ASSIGN(auto restored, quarn_gepa::restore_gepa_run_state(context()));
    EXPECT_EQ(restored.best_candidate_index, c.best);
    EXPECT_EQ(restored.optimization_selected_candidate_index, c.selected);
    EXPECT_EQ(restored.deployment_rule, "optimization_selected");
  }
}

TEST_F(RunStateTest, RestoreHandsTheStoredStateHistoryToTheContext) {
  const auto stored_history = context().state_machine.history;
  ASSERT_EQ(stored_history.size(), 1u);

  Json cursor = cursor_value("generation_start");
  cursor["state_history"] = Json::array();
  store_cursor(context(), cursor, 1);
  ASSERT_OK(quarn_gepa::restore_gepa_run_state(context()));
  EXPECT_EQ(context().state_machine.history, stored_history);

  auto ready = stored_history.front();
  ready.from = state_machine::OptimizerRunState::Initializing;
  ready.to = state_machine::OptimizerRunState::Ready;
  ready.trigger = state_machine::OptimizerTransitionTrigger::ContainerReady;
  cursor["state_history"] = state_machine::transitions_to_json({stored_history.front(), ready});
  store_cursor(context(), cursor, 2);
  ASSERT_OK(quarn_gepa::restore_gepa_run_state(context()));
  EXPECT_EQ(context().state_machine.history.size(), 2u);
  EXPECT_EQ(context().state_machine.state, state_machine::OptimizerRunState::Ready);
}

TEST_F(RunStateTest, RestoreRefusesUndecodableParts) {
  struct Case {
    const char* name;
    const char* key;
    Json value;
  };
  const Case kCases[] = {
      {"state history as text", "state_history", Json("initializing")},
      {"candidate that is a number", "candidates", Json::array({42})},
      {"active evaluation of the wrong shape", "active_evaluation", Json("seed_full_train")},
      {"stopper entry of the wrong shape", "stopper_states", Json::array({"x"})},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json cursor = cursor_value("generation_start");
    cursor[c.key] = c.value;
    store_cursor(context(), cursor, ++sequence);
    const auto restored = quarn_gepa::restore_gepa_run_state(context());
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().kind(), ErrorKind::Json) << restored.error().to_string();
  }
}

TEST_F(RunStateTest, RestoreReadsListsOfTheWrongTypeAsEmpty) {
  Json cursor = cursor_value("generation_start");
  cursor["candidates"] = "none";
  cursor["proposal_queue"] = Json::object();
  cursor["usage_ledger"] = 7;
  cursor["stopper_states"] = nullptr;
  cursor["run_id"] = "";
  store_cursor(context(), cursor);
  ASSERT_OK_AND_ASSIGN(auto restored, quarn_gepa::restore_gepa_run_state(context()));
  EXPECT_TRUE(restored.candidates.empty());
  EXPECT_TRUE(restored.proposal_queue.empty());
  EXPECT_TRUE(restored.usage_ledger.empty());
  EXPECT_TRUE(restored.stopper_states.empty());
  EXPECT_EQ(restored.cursor.run_id, "run-test");
}

}  // namespace
