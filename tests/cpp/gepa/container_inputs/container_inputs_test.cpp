/*
 * Runs the preparation of a run's inputs against a fake task container and checks what it returns,
 * which requests reach the container, which events are appended and what the workspace database
 * holds. A test opens a context from the fixture's config, calls ensure_container_inputs or
 * ensure_step_resources on it, then reads the three traces back. Contexts opened in one test share
 * the scratch directory and, unless the test changes it, the run id, so a later one meets what an
 * earlier one left in the request cache. Config changes therefore have to come before open(), and
 * the request log has to be cleared before the calls being counted.
 */
#include "gepa/container_inputs.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run.hpp"
#include "platform/base/system.hpp"
#include "support/fake_task_container.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "support/workspace_fixture.hpp"

namespace {

namespace platform = quarn_optimizer_platform;
using platform::ErrorKind;
using platform::Json;
using platform::state_machine::OptimizerRunState;
using quarn_gepa::GepaCursorPhase;
using quarn_gepa::GepaExecutionOptions;
using quarn_gepa::GepaRunContext;
using quarn_gepa::GepaRunState;
using platform::testing::FakeTaskContainer;

class ContainerInputsTest : public ::testing::Test {
 protected:
  // The pareto, minibatch and reflection pools hold the same three ids in the same order. The
  // request counts of several tests rest on that: one train read serves all three pools, and a
  // second read covers heldout.
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(fake_, FakeTaskContainer::start());
    environment_.set("GEPA_HOME", (dir_.path() / "home").string());
    config_ = platform::config::QuarnOptimizerConfig::default_value();
    config_.run.run_id = "run-inputs";
    config_.run.output_dir = (dir_.path() / "out").string();
    config_.container.url = fake_->url();
    config_.taskset.heldout_split = "heldout";
    config_.gepa.task_pools.pareto = {"train-0", "train-1", "train-2"};
    config_.gepa.task_pools.minibatch = {"train-0", "train-1", "train-2"};
    config_.gepa.task_pools.reflection = {"train-0", "train-1", "train-2"};
    config_.gepa.task_pools.heldout = {"heldout-0", "heldout-1"};
    // A plain pointer to a fixture member. It stays valid because contexts are locals of the test
    // bodies and are gone before the fixture is.
    services_.environment = &environment_;
  }

  // Opens the run that config_ describes at this moment; calling it again with the same run id and
  // output directory continues that run. EXPECT is used because a fatal ASSERT cannot stand in a
  // function that returns a value.
  GepaRunContext open() {
    auto opened = quarn_gepa::open_gepa_run_context(config_, GepaExecutionOptions{}, services_);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return std::move(opened).value();
  }

  // Gives each logged request as "METHOD path", for example "GET /metadata", in the order the fake
  // lists them. The log grows over the whole test, so a count means something only relative to the
  // last clear_requests or reset.
  std::vector<std::string> contract_requests() {
    std::vector<std::string> out;
    auto requests = fake_->requests();
    EXPECT_TRUE(requests.ok());
    if (!requests.ok()) return out;
    for (const auto& request : *requests) {
      out.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
    }
    return out;
  }

  // The event types written since `from`.
  static std::vector<std::string> event_types(const GepaRunContext& context, std::size_t from) {
    // Callers take the record count before the call under test and pass it as `from`. If nothing
    // was appended, `from` equals the size and the result is empty.
    std::vector<std::string> out;
    const auto& records = context.events.records();
    for (std::size_t index = from; index < records.size(); ++index) {
      out.push_back(records[index].event_type);
    }
    return out;
  }

  // Searches from the start of the stream and returns the first match, or nullptr. The pointer
  // refers into the context's own records, so use it before anything else is appended to them.
  static const platform::events::EventStreamRecord* find_event(const GepaRunContext& context,
                                                              std::string_view type) {
    for (const auto& record : context.events.records()) {
      if (record.event_type == type) return &record;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the directory outlives the fake container, and
  // environment_ outlives the services_ that point to it. Keep this order when adding members.
  quarn_test::ScratchDir dir_;
  std::unique_ptr<FakeTaskContainer> fake_;
  platform::system::MapEnvironment environment_;
  quarn_gepa::GepaRunServices services_;
  platform::config::QuarnOptimizerConfig config_;
};

TEST_F(ContainerInputsTest, FirstPreparationLoadsEverythingAndMovesTheRunToReady) {
  auto context = open();
  // Taken after open(), so events that are already in the stream at that point stay out of the
  // comparison.
  const std::size_t before = context.events.records().size();
  ASSERT_OK_AND_ASSIGN(auto inputs, quarn_gepa::ensure_container_inputs(context));
  // The exact list also fixes the order: contract first, state transition last. A failure on the
  // way therefore leaves the run short of Ready.
  EXPECT_EQ(event_types(context, before),
            (std::vector<std::string>{"container.contract.verified", "container.task_info.loaded",
                                      "container.program.loaded", "taskset.tasks.loaded",
                                      "objective_set.declared", "optimizer.state.transitioned"}));
  EXPECT_EQ(context.state_machine.state, OptimizerRunState::Ready);
  EXPECT_EQ(inputs.program.program_id, "fake_program");
  // The task information has no field of its own in the inputs; it is folded into the program's
  // metadata under "task_info".
  EXPECT_EQ(inputs.program.metadata["task_info"]["task_id"], "fake_task");
  EXPECT_EQ(inputs.rollout_task_id, "fake_task");
  EXPECT_EQ(inputs.train_rows.size(), 3u);
  EXPECT_EQ(inputs.minibatch_rows, inputs.train_rows);
  EXPECT_EQ(inputs.reflection_rows, inputs.train_rows);
  EXPECT_EQ(inputs.heldout_rows.size(), 2u);
  EXPECT_FALSE(inputs.managed_container.has_value());

  const auto* loaded = find_event(context, "taskset.tasks.loaded");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->fields["pareto_rows"], 3);
  EXPECT_EQ(loaded->fields["heldout_rows"], 2);
  EXPECT_EQ(loaded->fields["task_pools"]["heldout"], Json::parse(R"(["heldout-0","heldout-1"])"));

  auto& db = context.workspace.connection();
  EXPECT_EQ(quarn_writers_test::one(db, "SELECT COUNT(*) FROM container_contract_snapshots"), "1");
  EXPECT_EQ(quarn_writers_test::one(db, "SELECT COUNT(*) FROM prompt_program_snapshots"), "1");
  // Snapshots are per split, not per pool: four configured pools give two rows, one for train and
  // one for heldout.
  EXPECT_EQ(quarn_writers_test::rows(db, "SELECT split || ':' || taskset_id FROM "
                                         "taskset_snapshots ORDER BY split"),
            (std::vector<std::string>{"heldout:fake_taskset", "train:fake_taskset"}));
  // Equal pools are copied: one row request per split.
  EXPECT_EQ(contract_requests(),
            (std::vector<std::string>{"GET /metadata", "GET /program", "GET /task_info",
                                      "GET /taskset", "POST /taskset/tasks",
                                      "POST /taskset/tasks"}));
}

TEST_F(ContainerInputsTest, SecondPreparationInReadwriteModeReachesOnlyTheContract) {
  {
    // This context lives in its own block, so it is closed before the same run is opened again
    // below. Its only purpose is to fill the request cache.
    auto context = open();
    ASSERT_OK(quarn_gepa::ensure_container_inputs(context));
  }
  ASSERT_OK(fake_->clear_requests());
  auto context = open();
  const std::size_t before = context.events.records().size();
  ASSERT_OK(quarn_gepa::ensure_container_inputs(context));
  // Program, task information, taskset and rows now come from the cache. The contract is asked
  // again regardless, so a container that has changed or gone is noticed.
  EXPECT_EQ(contract_requests(), (std::vector<std::string>{"GET /metadata"}));
  // All six events appear again because the first context never passed its events to
  // record_event_stream, so the run has nothing stored to compare with.
  // LaterStepsAnnounceOnlyWhatChanged stores them and sees none repeated.
  EXPECT_EQ(event_types(context, before).size(), 6u);

  // Off: every read goes to the container again.
  config_.cache.mode = platform::config::CacheConfigMode::Off;
  ASSERT_OK(fake_->clear_requests());
  auto uncached = open();
  ASSERT_OK(quarn_gepa::ensure_container_inputs(uncached));
  // Contract, task information, program and taskset make four reads, and the train and heldout
  // rows make two more.
  EXPECT_EQ(contract_requests().size(), 6u);
}

// A run's later steps (the service opens a context per step, each one
// gathering the inputs again) write the inputs' events again only when what
// they say differs from what the run stored; the contract is still asked at
// every step. Each step stores its events as a step's commit does.
TEST_F(ContainerInputsTest, LaterStepsAnnounceOnlyWhatChanged) {
  // With the cache on, a step would get the stored task information back, and the change made
  // further down would never be seen.
  config_.cache.mode = platform::config::CacheConfigMode::Off;
  // One context gathering the inputs again, as each step's does, its feed
  // continued.
  auto context = open();
  // Plays one step: note the stream's length, gather the inputs, store the events, return the
  // types that were added. Storing has to follow gathering, since the next step compares against
  // what was stored.
  const auto step = [&] {
    const std::size_t before = context.events.records().size();
    EXPECT_OK(quarn_gepa::ensure_container_inputs(context));
    // The whole stream is handed over each time, including events that earlier steps already
    // passed.
    std::vector<platform::events::EventStreamRecord> records(
        context.events.records().begin(), context.events.records().end());
    EXPECT_OK(platform::workspace::record_event_stream(context.workspace, context.run_id(),
                                                       records));
    return event_types(context, before);
  };
  EXPECT_EQ(step().size(), 6u);
  ASSERT_OK(fake_->clear_requests());
  // The run is ready already: no transition either.
  EXPECT_TRUE(step().empty());
  // Shows that the quiet step above still did its reads: no events were written, yet the container
  // was asked, with the contract first.
  const auto requests = contract_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "GET /metadata");

  ASSERT_OK(fake_->set_state(
      Json{{"task_info", {{"task_id", "fake_task"}, {"description", "Answer in one word."}}}}));
  // The task information is part of the program, and of its levers.
  EXPECT_EQ(step(), (std::vector<std::string>{"container.task_info.loaded",
                                              "container.program.loaded"}));
  // The changed description was stored by the step before and is now what the next one compares
  // with, so the same answer is silent again.
  EXPECT_TRUE(step().empty());
}

TEST_F(ContainerInputsTest, PoolsAreFetchedOnlyWhenTheirIdsDiffer) {
  // Both ids are also in the train pool, but lists are compared whole, with their order. A subset
  // is not cut out of the rows already loaded; it costs a request of its own.
  config_.gepa.task_pools.minibatch = {"train-1", "train-0"};
  config_.gepa.task_pools.reflection = {"train-0", "train-1", "train-2"};
  auto context = open();
  ASSERT_OK_AND_ASSIGN(auto inputs, quarn_gepa::ensure_container_inputs(context));
  std::size_t row_requests = 0;
  // The comparison adds 0 or 1. The three row requests are the train pool, the differing minibatch
  // pool and heldout; reflection equals train and is copied.
  for (const auto& request : contract_requests()) row_requests += request == "POST /taskset/tasks";
  EXPECT_EQ(row_requests, 3u);
  EXPECT_EQ(inputs.reflection_rows, inputs.train_rows);
  ASSERT_EQ(inputs.minibatch_rows.size(), 2u);
  // Rows follow the order of the requested ids, so "train-1" comes first here although the train
  // pool starts with "train-0".
  EXPECT_EQ(inputs.minibatch_rows[0]["task_id"], "train-1");
}

// A 404 on /task_info does not stop the preparation. The program simply lacks the "task_info"
// metadata, and a missing event carrying the error text stands in for the loaded one.
TEST_F(ContainerInputsTest, MissingTaskInfoRouteOnlyLeavesANotice) {
  ASSERT_OK(fake_->script("GET /task_info",
                          Json{{"status", 404}, {"json", {{"error", "no"}}}, {"sticky", true}}));
  auto context = open();
  ASSERT_OK_AND_ASSIGN(auto inputs, quarn_gepa::ensure_container_inputs(context));
  EXPECT_FALSE(inputs.program.metadata.contains("task_info"));
  const auto* missing = find_event(context, "container.task_info.missing");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->fields["error"].is_string());
  EXPECT_EQ(find_event(context, "container.task_info.loaded"), nullptr);
}

TEST_F(ContainerInputsTest, InvalidProgramStopsBeforeTheTaskset) {
  ASSERT_OK(fake_->script(
      "GET /program",
      Json{{"json", {{"version", "prompt_program.v1"}, {"program_id", "empty"}}}, {"sticky", true}}));
  auto context = open();
  auto prepared = quarn_gepa::ensure_container_inputs(context);
  ASSERT_FALSE(prepared.ok());
  // The program event is written only for a program that passed its checks, while the events of
  // the steps before it stay in the stream.
  EXPECT_EQ(find_event(context, "container.program.loaded"), nullptr);
  EXPECT_NE(find_event(context, "container.contract.verified"), nullptr);
  EXPECT_NE(find_event(context, "container.task_info.loaded"), nullptr);
  for (const auto& request : contract_requests()) EXPECT_NE(request, "GET /taskset");
  // The move to Ready is the last step of a preparation, so a refused program leaves the state
  // where it was.
  EXPECT_EQ(context.state_machine.state, OptimizerRunState::Initializing);
}

// A start that fails on an answer keeps no copy of it: once the container
// is mended, the next start reads it again instead of failing on the
// stored bad one.
TEST_F(ContainerInputsTest, AFailedStartKeepsNoAnswerInTheCache) {
  struct Case {
    const char* name;
    const char* route;
    Json bad_answer;
  };
  // The answers fail at different points: a program that lacks its id, one that has an id but no
  // modules, and an empty task list where three rows were requested. None of them may be stored.
  const Case kCases[] = {
      {"program without program_id", "GET /program",
       Json::parse(R"({"version":"prompt_program.v1","modules":[]})")},
      {"program failing its validation", "GET /program",
       Json{{"version", "prompt_program.v1"}, {"program_id", "empty"}}},
      {"taskset rows missing", "POST /taskset/tasks", Json{{"tasks", Json::array()}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(fake_->reset());
    // Gives each case its own run, so nothing stored for one reaches the next. The first letter of
    // the route and the index in kCases make "run-G0", "run-G1" and "run-P2".
    config_.run.run_id = std::string("run-") + c.route[0] + std::to_string(&c - kCases);
    ASSERT_OK(fake_->script(c.route, Json{{"json", c.bad_answer}, {"sticky", true}}));
    const std::string bad_route = c.route;
    {
      auto context = open();
      ASSERT_FALSE(quarn_gepa::ensure_container_inputs(context).ok());
    }
    // Drops the scripted answer, which stands for the mended container. The run id stays the same,
    // so an answer kept by the failed start would be found by the next one.
    ASSERT_OK(fake_->reset());
    auto context = open();
    ASSERT_OK_AND_ASSIGN(auto inputs, quarn_gepa::ensure_container_inputs(context));
    EXPECT_EQ(inputs.program.program_id, "fake_program");
    EXPECT_EQ(inputs.train_rows.size(), 3u);
    const auto requests = contract_requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), bad_route), requests.end());
  }
}

// An answer served from the cache that the run cannot use names the cache,
// which nothing else would point the user to.
TEST_F(ContainerInputsTest, AnErrorOfACachedAnswerSaysItCameFromTheCache) {
  {
    auto context = open();
    ASSERT_OK(quarn_gepa::ensure_container_inputs(context));
  }
  // The stored program is sound; only the config changes, to a module that the program does not
  // have. The refusal thus concerns an answer that came from the cache.
  config_.candidate.target_modules = {"no_such_module"};
  auto context = open();
  auto prepared = quarn_gepa::ensure_container_inputs(context);
  ASSERT_FALSE(prepared.ok());
  const std::string text = prepared.error().to_string();
  // The message has to give the user enough to act on: the word for the cache, the path of its
  // file and the name of the entry concerned.
  EXPECT_NE(text.find("request cache"), std::string::npos) << text;
  EXPECT_NE(text.find(context.request_cache.path()), std::string::npos) << text;
  EXPECT_NE(text.find("container.program"), std::string::npos) << text;

  // A fresh answer that fails says nothing of a cache.
  config_.run.run_id = "run-fresh";
  // The unknown target module is still configured, but the new run id has no stored answers, so
  // the program is read from the container before it is refused.
  auto fresh = open();
  auto refused = quarn_gepa::ensure_container_inputs(fresh);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().find("request cache"), std::string::npos);
}

TEST_F(ContainerInputsTest, TasksetWithoutIdAndUnsetAddress) {
  ASSERT_OK(fake_->script("GET /taskset",
                          Json{{"json", {{"splits", Json::object()}}}, {"sticky", true}}));
  auto context = open();
  ASSERT_OK(quarn_gepa::ensure_container_inputs(context));
  // DISTINCT folds the train and heldout snapshots together, so a single "container_taskset" shows
  // that both splits got the fallback id.
  EXPECT_EQ(quarn_writers_test::rows(context.workspace.connection(),
                                     "SELECT DISTINCT taskset_id FROM taskset_snapshots"),
            (std::vector<std::string>{"container_taskset"}));

  // Changes the open context's own config, since config_ was only read by open(). The address is
  // required at every call, even after one that succeeded on the same context.
  context.config.container.url.reset();
  auto unset = quarn_gepa::ensure_container_inputs(context);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().kind(), ErrorKind::Config);
  EXPECT_EQ(unset.error().message(), "container.url is required");
}

// ---- Step resources ----

TEST_F(ContainerInputsTest, StepResourcesLoadOnceAndPreferTheCursorCopies) {
  auto context = open();
  GepaRunState state;
  state.cursor = quarn_gepa::GepaCursor::new_cursor("run-inputs");
  // The context is still empty here, so this call goes through the container and leaves the loaded
  // inputs in the context for the calls below.
  ASSERT_OK_AND_ASSIGN(auto first, quarn_gepa::ensure_step_resources(context, state));
  EXPECT_EQ(first.program.program_id, "fake_program");
  EXPECT_EQ(first.train_rows.size(), 3u);
  ASSERT_OK(fake_->clear_requests());

  // The cursor's program and rows win; [] leaves the loaded list.
  auto recorded = first.program;
  recorded.program_id = "recorded_program";
  state.cursor.program = recorded.to_json();
  state.cursor.train_rows = Json::parse(R"([{"task_id":"kept-0"}])");
  state.cursor.minibatch_rows = Json::array();
  state.cursor.rollout_task_id = "recorded_task";
  ASSERT_OK_AND_ASSIGN(auto later, quarn_gepa::ensure_step_resources(context, state));
  // Not even the contract is asked, unlike a repeated ensure_container_inputs: once the context is
  // filled, steps work from it and the cursor alone.
  EXPECT_TRUE(contract_requests().empty());
  EXPECT_EQ(later.program.program_id, "recorded_program");
  EXPECT_EQ(later.train_rows, std::vector<Json>{Json::parse(R"({"task_id":"kept-0"})")});
  EXPECT_EQ(later.minibatch_rows.size(), 3u);
  EXPECT_EQ(later.rollout_task_id, "recorded_task");

  // An empty minibatch list falls back to the train rows.
  context.minibatch_rows = {};
  // The cursor offers no usable list for either pool, so with the context's lists emptied too, the
  // train rows are what remains. These are the cursor's single "kept-0" row, not the three loaded
  // ones.
  context.reflection_rows = {};
  ASSERT_OK_AND_ASSIGN(auto fallback, quarn_gepa::ensure_step_resources(context, state));
  EXPECT_EQ(fallback.minibatch_rows, fallback.train_rows);
  EXPECT_EQ(fallback.reflection_rows, fallback.train_rows);

  // "modules" is a number where a program needs a list. A cursor program that cannot be parsed is
  // an error; the context's valid copy does not quietly replace it.
  state.cursor.program = Json{{"modules", 3}};
  auto broken = quarn_gepa::ensure_step_resources(context, state);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

TEST_F(ContainerInputsTest, StepResourcesNameWhatTheContextLacks) {
  auto context = open();
  GepaRunState state;
  state.cursor = quarn_gepa::GepaCursor::new_cursor("run-inputs");
  // Fills the context once. The cases below each take one piece out of this filled context.
  ASSERT_OK(quarn_gepa::ensure_step_resources(context, state));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*drop)(GepaRunContext&);
    const char* message;
  };
  const Case kCases[] = {
      {"program", [](GepaRunContext& c) { c.program.reset(); },
       "GEPA context missing prompt program"},
      {"objective set", [](GepaRunContext& c) { c.objective_set.reset(); },
       "GEPA context missing objective set"},
      {"rollout task id", [](GepaRunContext& c) { c.rollout_task_id.reset(); },
       "GEPA context missing rollout task id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Copies are put back at the end of each round, so every case lacks exactly one piece and the
    // message can be tied to it.
    auto copy_program = context.program;
    auto copy_objectives = context.objective_set;
    auto copy_task = context.rollout_task_id;
    c.drop(context);
    // A filled context that lost a piece is not loaded again from the container; the call reports
    // a broken invariant and names the piece.
    auto prepared = quarn_gepa::ensure_step_resources(context, state);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().kind(), ErrorKind::Invariant);
    EXPECT_EQ(prepared.error().message(), c.message);
    context.program = copy_program;
    context.objective_set = copy_objectives;
    context.rollout_task_id = copy_task;
  }
}

}  // namespace
