/*
 * Feeds runtime events to the terminal renderer one after another and compares the printed lines.
 * Completed rollout jobs gather into a section for their stage and into usage totals for the whole
 * run. A job of another stage, or an event such as candidate.accepted or gepa.stop, closes the
 * section and puts its summary before the event's own line. Since this state outlives a single
 * call, the order of calls within a test decides what is expected. The standing and stop-reason
 * lines are tested apart, as they depend on the fields passed in alone.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/event_visualization.hpp"

namespace {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::system::MapEnvironment;
namespace ev = quarn_optimizer_platform::event_visualization;

// The summaries are process-wide; every test starts from a run start.
class TerminalSummariesTest : public ::testing::Test {
 protected:
  void SetUp() override { lines("gepa.run.started", Json{{"run_id", "run-1"}}); }

  // Every call moves the shared section and totals on, so calling it again with the same event can
  // give other lines.
  std::vector<std::string> lines(const std::string& type, const Json& fields) {
    return ev::terminal_lines_for_event(type, "message", fields, environment_);
  }

  // Gives 1500 tokens, $0.50 and one cache hit in four lookups per job, the figures the expected
  // sums are built from. The usage holds no total_tokens, so the total has to come from prompt
  // plus completion.
  static Json rollout_job(Json stage, Json rollouts, double wall = 2.0) {
    Json fields = {{"runtime_kind", "rollout_batch"},
                   {"wall_seconds", wall},
                   {"cache_hits", 1},
                   {"cache_misses", 3},
                   {"cost_usd", 0.5},
                   {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 500}}}};
    // A null argument leaves the member out instead of writing a null, because the defaults test
    // needs the key to be absent.
    if (!stage.is_null()) fields["stage"] = stage;
    if (!rollouts.is_null()) fields["rollout_count"] = rollouts;
    return fields;
  }

  // NO_COLOR keeps the output plain, so the expected texts need no colour codes.
  MapEnvironment environment_{std::map<std::string, std::string>{{"NO_COLOR", "1"}}};
};

TEST_F(TerminalSummariesTest, StageChangeClosesTheSection) {
  // The usage line adds up over the run: by the third job it stands at 4500 tokens, 12 rollouts
  // and $1.50.
  for (int i = 0; i < 3; ++i) {
    const auto printed = lines("runtime.job.completed", rollout_job("minibatch", 4));
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[1], "  usage total=" + ev::millions(1500 * (i + 1)) + "  policy=" +
                              ev::millions(1500 * (i + 1)) + " (" + std::to_string(4 * (i + 1)) +
                              " rollouts)  proposer=0.000M (0 jobs)  cost=$" +
                              ev::fixed(0.5 * (i + 1), 2));
  }
  // The usage line as it stood is the one just printed: it is not repeated.
  const auto printed = lines("runtime.job.completed", rollout_job("heldout", 4));
  // Three lines come back, in this order: the closed minibatch section, the heldout job's own line
  // and the new totals. The section sums three jobs: 12 rollouts in 6 s give 2.00/s, and 3 hits
  // among 3 * (1 + 3) lookups give 3/12.
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0],
            "  rollout section done stage=minibatch rollouts=12 wall=6.00s throughput=2.00/s "
            "cache=3/12 tokens=0.004M jobs=3");
  EXPECT_EQ(printed[1], ev::terminal_line_for_event("runtime.job.completed", "message",
                                                    rollout_job("heldout", 4), environment_));
  // The totals run on across the stage change: 4 jobs make 6000 tokens, 16 rollouts and $2.00.
  EXPECT_EQ(printed[2],
            "  usage total=0.006M  policy=0.006M (16 rollouts)  proposer=0.000M (0 jobs)  cost=$2.00");

  const auto accepted = lines("candidate.accepted", Json{{"candidate_id", "c1"}});
  ASSERT_EQ(accepted.size(), 2u);
  // The first 45 characters end right after the word "rollouts", so the stage is compared and the
  // figures are not.
  EXPECT_EQ(accepted[0].substr(0, 45), "  rollout section done stage=heldout rollouts");
  EXPECT_EQ(accepted[1], "  accepted c1 ");
}

TEST_F(TerminalSummariesTest, BoundaryWithoutASectionPrintsOnlyItsLine) {
  EXPECT_EQ(lines("candidate.accepted", Json{{"candidate_id", "c1"}}),
            (std::vector<std::string>{"  accepted c1 "}));
  // An event can also print nothing, which is an empty list and not a list with an empty line.
  EXPECT_EQ(lines("workspace.persisted", Json::object()), std::vector<std::string>{});
}

TEST_F(TerminalSummariesTest, DefaultsSingularsAndZeroWall) {
  // Without a rollout count the usage line counts the job as 1 rollout, while the section summary
  // further down shows rollouts=0. The missing stage shows there as "mixed", and a wall time of
  // zero gives a throughput of 0.00 instead of a division by zero.
  const auto first = lines("runtime.job.completed", rollout_job(nullptr, nullptr, 0.0));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1],
            "  usage total=0.002M  policy=0.002M (1 rollout)  proposer=0.000M (0 jobs)  cost=$0.50");
  // A missing cost_usd leaves the cost at $0.50; only a null one makes it unknown, as the next
  // test shows. The total is 2000000 + 1500 tokens, shown as 2.002M.
  const auto proposer = lines("runtime.job.completed",
                              Json{{"runtime_kind", "proposer"}, {"total_tokens", 2000000}});
  ASSERT_EQ(proposer.size(), 2u);
  EXPECT_EQ(proposer[1],
            "  usage total=2.002M  policy=0.002M (1 rollout)  proposer=2.000M (1 job)  cost=$0.50");
  // The proposer job neither closed the section nor joined it: jobs=1 and 0.002M tokens are the
  // rollout job's alone.
  const auto closing = lines("gepa.stop", Json::object());
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(closing[0],
            "  rollout section done stage=mixed rollouts=0 wall=0.00s throughput=0.00/s "
            "cache=1/4 tokens=0.002M jobs=1");
  EXPECT_EQ(closing[1], "  stop: message");
}

// A cost nobody knew (a null cost member) is shown as unknown, in the running
// usage line from that job on and in the run-finished block; a usage line
// whose totals did not change since it was printed is not printed again.
TEST_F(TerminalSummariesTest, UnknownCostAndUnchangedUsage) {
  const Json priced = rollout_job("minibatch", 2);
  Json unpriced = priced;
  unpriced["cost_usd"] = nullptr;
  Json evaluated = Json::object();
  evaluated["candidate_id"] = "seed";
  evaluated["train_reward"] = 0.5;
  Json finished = Json::object();
  finished["best_candidate_id"] = "b";
  finished["rollout_count"] = 4;
  finished["cost_usd"] = nullptr;
  // Gives the job's own line without touching the expected totals. An event with no line becomes
  // an empty text, which would then fail the comparison.
  const auto job_line = [&](const Json& fields) {
    return ev::terminal_line_for_event("runtime.job.completed", "m", fields, environment_)
        .value_or("");
  };
  struct Case {
    std::string type;
    Json fields;
    std::vector<std::string> expected;
  };
  // The cases run in order on one state, so each expects what the earlier ones left behind. The
  // last shows tokens=0.000M although 3000 were counted, because that block reads the finish
  // event's fields and not the running totals.
  const std::vector<Case> cases = {
      Case{"runtime.job.completed", priced,
           {job_line(priced),
            "  usage total=0.002M  policy=0.002M (2 rollouts)  proposer=0.000M (0 jobs)  "
            "cost=$0.50"}},
      Case{"runtime.job.completed", unpriced,
           {job_line(unpriced),
            "  usage total=0.003M  policy=0.003M (4 rollouts)  proposer=0.000M (0 jobs)  "
            "cost=unknown"}},
      // The section closes; the usage totals are those just printed.
      Case{"candidate.evaluated", evaluated,
           {"  rollout section done stage=minibatch rollouts=4 wall=4.00s throughput=1.00/s "
            "cache=2/8 tokens=0.003M jobs=2",
            "  seed seed train=0.500"}},
      Case{"gepa.run.finished", finished, {"done best=b rollouts=4 cost=unknown tokens=0.000M"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.type, c.fields), c.expected) << c.type;
}

// Where the run stands as a generation starts, against the limits it has, and
// the reason it stopped.
TEST(TerminalStandingLines, GenerationStandingAndStopReason) {
  // One completed generation means the second is starting, hence "generation 2 of 4". The cost
  // part appears only when the cost fields are there, with four decimals.
  Json standing = Json::object();
  standing["completed_generations"] = 1;
  standing["max_generations"] = 4;
  standing["rollout_count"] = 92;
  standing["max_rollouts"] = 300;
  Json priced = standing;
  priced["cost_usd"] = 0.125;
  priced["max_cost_usd"] = 1.0;
  Json unpriced = priced;
  unpriced["cost_usd"] = nullptr;
  const std::string head = "  standing: generation 2 of 4, rollouts 92 of 300";
  const std::vector<std::pair<Json, std::string>> standings = {
      {standing, head},
      {priced, head + ", cost $0.1250 of $1.0000"},
      {unpriced, head + ", cost unknown of $1.0000"},
  };
  for (const auto& [fields, expected] : standings) {
    EXPECT_EQ(ev::terminal_standing_line(fields), expected);
  }
  // The limit's figure is printed under the key it came with, value or n, and left out when there
  // is none. A null reason reads as unknown.
  Json cost_limit = Json::object();
  cost_limit["kind"] = "max_cost_usd";
  cost_limit["value"] = 1.0;
  Json generation_limit = Json::object();
  generation_limit["kind"] = "max_generations";
  generation_limit["n"] = 4;
  Json no_improvement = Json::object();
  no_improvement["kind"] = "no_improvement";
  const std::vector<std::pair<Json, std::string>> stops = {
      {cost_limit, "  stopped by max_cost_usd (value=1.0)"},
      {generation_limit, "  stopped by max_generations (n=4)"},
      {no_improvement, "  stopped by no_improvement"},
      {Json(nullptr), "  stopped by unknown"},
  };
  for (const auto& [fields, expected] : stops) {
    EXPECT_EQ(ev::terminal_stop_reason_line(fields), expected);
  }
}

TEST_F(TerminalSummariesTest, OtherKindsAndRunStart) {
  // A job that is neither rollout nor proposer prints its own line and starts no usage line.
  const Json other = {{"runtime_kind", "annotation"}};
  const auto printed = lines("runtime.job.completed", other);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_FALSE(ev::current_running_usage_line().has_value());

  lines("runtime.job.completed", rollout_job("minibatch", 2));
  EXPECT_TRUE(ev::current_running_usage_line().has_value());
  lines("gepa.run.started", Json::object());
  EXPECT_FALSE(ev::current_running_usage_line().has_value());
  // The run start also emptied the section: a boundary closes nothing.
  EXPECT_EQ(lines("gepa.stop", Json::object()).size(), 1u);
}

}  // namespace
