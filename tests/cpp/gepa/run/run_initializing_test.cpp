/*
 * Exercises advance_initializing, the step that registers a run's seed candidate, moves the cursor
 * on and saves both. A test opens a context on a scratch directory, builds step resources that
 * carry the program's seed, takes the step and then inspects the state, the events and, in the
 * first test, the workspace. The step receives the context and the state and changes them in
 * place, so what is checked afterwards are the same objects that were passed in. The first test
 * gets its state from the workspace; the others build one by hand around a new cursor.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run.hpp"
#include "platform/base/system.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "support/workspace_fixture.hpp"

namespace {

namespace platform = quarn_optimizer_platform;
using platform::ErrorKind;
using platform::Json;
using quarn_gepa::GepaCursorPhase;
using quarn_gepa::GepaExecutionOptions;
using quarn_gepa::GepaRunContext;
using quarn_gepa::GepaRunState;
using quarn_gepa::GepaStepResources;
using quarn_gepa::GepaTickAction;

// GoogleTest builds a new fixture for each test. Contexts are locals of the test bodies, so they
// are gone before the members below are destroyed.
class InitializingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Home and output directory both lie under dir_. The configuration must be complete before
    // open() is called, because open() hands over config_ as it stands at that moment.
    environment_.set("GEPA_HOME", (dir_.path() / "home").string());
    config_ = platform::config::QuarnOptimizerConfig::default_value();
    config_.run.run_id = "run-init";
    config_.run.output_dir = (dir_.path() / "out").string();
    config_.container.url = "http://127.0.0.1:9";
    config_.gepa.max_generations = 3;
    // services_ holds plain pointers to two other members, so the clock and the environment must
    // stay in place while a context is in use.
    services_.clock = &clock_;
    services_.environment = &environment_;
  }

  // May be called more than once in a test: the run id and directories stay the same, so a later
  // call meets what an earlier one stored. The check is an EXPECT because ASSERT macros cannot be
  // used in a function that returns a value.
  GepaRunContext open() {
    auto opened = quarn_gepa::open_gepa_run_context(config_, GepaExecutionOptions{}, services_);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return std::move(opened).value();
  }

  // The resources a first step would hand over, with the program's seed.
  static GepaStepResources resources(std::map<std::string, std::string> program_seed) {
    auto client = platform::http::ContainerClient::for_url("http://127.0.0.1:9");
    EXPECT_TRUE(client.ok());
    platform::prompt_program::PromptProgram program;
    program.program_id = "prog";
    program.seed_candidate.fields = std::move(program_seed);
    // The braces fill the resources by position, so the values have to keep this order. The same
    // single task row is enough for the three row lists, as the tests here look only at the seed.
    return GepaStepResources{std::move(client).value(), program, {}, {Json{{"task_id", "t"}}},
                             {Json{{"task_id", "t"}}}, {Json{{"task_id", "t"}}}, {}, "task"};
  }

  // The returned pointers do not own the records; use them only while the context is alive.
  std::vector<const platform::events::EventStreamRecord*> events_of(const GepaRunContext& context,
                                                                   std::string_view type) {
    std::vector<const platform::events::EventStreamRecord*> out;
    for (const auto& record : context.events.records()) {
      if (record.event_type == type) out.push_back(&record);
    }
    return out;
  }

  quarn_test::ScratchDir dir_;
  platform::system::MapEnvironment environment_;
  platform::system::ManualClock clock_;
  quarn_gepa::GepaRunServices services_;
  platform::config::QuarnOptimizerConfig config_;
};

TEST_F(InitializingTest, SeedIsRegisteredCheckpointedAndTheCursorMovesOn) {
  auto context = open();
  ASSERT_OK_AND_ASSIGN(auto state, quarn_gepa::restore_gepa_run_state(context));
  auto step_resources = resources({{"system_prompt", "Be careful."}});
  ASSERT_OK_AND_ASSIGN(auto outcome,
                       quarn_gepa::advance_initializing(context, state, step_resources));
  EXPECT_EQ(outcome.action, GepaTickAction::seed_registered("run-init"));
  EXPECT_EQ(outcome.message, "seed candidate registered");
  EXPECT_FALSE(outcome.finished);
  EXPECT_FALSE(outcome.result.has_value());

  EXPECT_EQ(state.cursor.phase, GepaCursorPhase::SeedFullTrain);
  EXPECT_EQ(state.cursor.generation, 0u);
  EXPECT_EQ(state.cursor.proposal_index, 0u);
  ASSERT_EQ(state.candidates.size(), 1u);
  const auto& seed = state.candidates.front();
  EXPECT_EQ(seed.source, "seed");
  EXPECT_EQ(seed.status, "registered");
  EXPECT_FALSE(seed.parent_id.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(seed.candidate_id.rfind("gepa_", 0), 0u);
  // 5 characters of "gepa_" plus 12 more make 17.
  EXPECT_EQ(seed.candidate_id.size(), 17u);
  EXPECT_EQ(seed.lever_bundle.bundle_id, seed.candidate_id);
  // Registration alone does not choose a best candidate.
  EXPECT_FALSE(state.best_candidate_index.has_value());

  const auto registered = events_of(context, "candidate.registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]->message, "Seed candidate registered");
  EXPECT_EQ(registered[0]->fields["value"], Json::parse(R"({"system_prompt":"Be careful."})"));
  EXPECT_EQ(registered[0]->fields["source"], "seed");

  // The same step also takes the first stopper snapshot, tagged with the stage run_start.
  ASSERT_EQ(state.stopper_states.size(), 1u);
  EXPECT_EQ(state.stopper_states[0].status, "within_budget");
  EXPECT_EQ(state.stopper_states[0].reason, "run initialized within budget");
  EXPECT_EQ(state.stopper_states[0].evaluation_stage, "run_start");

  // Finding no checkpoint is a success with an empty optional, hence the separate has_value()
  // check before the fields are read.
  ASSERT_OK_AND_ASSIGN(auto checkpoint, platform::workspace::latest_checkpoint(
                                            context.workspace, "run-init", "candidate_registry"));
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(checkpoint->status, "completed");
  EXPECT_EQ(checkpoint->reason, "seed candidate registered");
  EXPECT_EQ(checkpoint->candidate_id, seed.candidate_id);
  EXPECT_EQ(checkpoint->evaluation_stage, "seed_registered");
  EXPECT_EQ(checkpoint->candidate_count, 1u);
  EXPECT_EQ(checkpoint->metadata, Json::parse(R"({"stage":"seed_registered"})"));

  // The cursor itself went to the workspace: a new opening resumes there.
  auto reopened = open();
  ASSERT_OK_AND_ASSIGN(auto restored, quarn_gepa::restore_gepa_run_state(reopened));
  EXPECT_EQ(restored.cursor.phase, GepaCursorPhase::SeedFullTrain);
  EXPECT_EQ(restored.candidates.size(), 1u);
}

// The configured table has priority, and the program's seed is used when the table is empty. In
// the first case both hold system_prompt and "from table" must come out.
TEST_F(InitializingTest, SeedPayloadComesFromTheTableThenTheProgram) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> table;
    std::map<std::string, std::string> program;
    std::map<std::string, std::string> expected;
  };
  const Case kCases[] = {
      {"table wins", {{"system_prompt", "from table"}}, {{"system_prompt", "from program"}},
       {{"system_prompt", "from table"}}},
      {"empty table, program seed", {}, {{"system_prompt", "from program"}},
       {{"system_prompt", "from program"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config_.seed_candidate = c.table;
    auto context = open();
    // The cases share one run id and directory, so the state is built by hand: a restored one
    // could bring along the candidate of the case before, and the size check below would fail.
    GepaRunState state;
    state.cursor = quarn_gepa::GepaCursor::new_cursor("run-init");
    auto step_resources = resources(c.program);
    ASSERT_OK(quarn_gepa::advance_initializing(context, state, step_resources));
    ASSERT_EQ(state.candidates.size(), 1u);
    EXPECT_EQ(state.candidates[0].payload, c.expected);
    // Equal payloads get equal ids, run after run.
    EXPECT_EQ(state.candidates[0].candidate_id, quarn_gepa::candidate_id(c.expected));
  }
}

TEST_F(InitializingTest, NoSeedAnywhereIsAConfigErrorAndNothingMoves) {
  auto context = open();
  GepaRunState state;
  state.cursor = quarn_gepa::GepaCursor::new_cursor("run-init");
  // config_.seed_candidate is left at its default and the program's map is empty, so neither
  // source offers a seed.
  auto step_resources = resources({});
  auto stepped = quarn_gepa::advance_initializing(context, state, step_resources);
  ASSERT_FALSE(stepped.ok());
  EXPECT_EQ(stepped.error().kind(), ErrorKind::Config);
  EXPECT_EQ(stepped.error().message(),
            "seed candidate must be provided by [seed_candidate] or /program.seed_candidate");
  // The failed step must leave the cursor, the candidates and the events as they were, so that it
  // can be taken again once a seed is configured.
  EXPECT_EQ(state.cursor.phase, GepaCursorPhase::Initializing);
  EXPECT_TRUE(state.candidates.empty());
  EXPECT_TRUE(events_of(context, "candidate.registered").empty());
}

// A step repeated after the seed was registered but before the cursor moved
// on (a crash between the two) must not register the seed again.
TEST_F(InitializingTest, RepeatedStepRegistersTheSeedOnce) {
  auto context = open();
  GepaRunState state;
  state.cursor = quarn_gepa::GepaCursor::new_cursor("run-init");
  auto step_resources = resources({{"system_prompt", "Be careful."}});
  ASSERT_OK(quarn_gepa::advance_initializing(context, state, step_resources));
  // Winding the phase back by hand imitates the crash. Generation 4 is a marker: it has to read 0
  // at the end, which shows that the second step sets the cursor anew and does not merely skip its
  // work.
  state.cursor.phase = GepaCursorPhase::Initializing;
  state.cursor.generation = 4;
  ASSERT_OK(quarn_gepa::advance_initializing(context, state, step_resources));
  EXPECT_EQ(state.candidates.size(), 1u);
  EXPECT_EQ(events_of(context, "candidate.registered").size(), 1u);
  // The run_start snapshot is not repeated either.
  EXPECT_EQ(state.stopper_states.size(), 1u);
  EXPECT_EQ(state.cursor.phase, GepaCursorPhase::SeedFullTrain);
  EXPECT_EQ(state.cursor.generation, 0u);
}

}  // namespace
