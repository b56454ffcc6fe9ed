/*
 * Checks the text shown on a terminal for optimizer events, from the environment switches that
 * turn output on to the finished lines. The tests pass JSON fields and an environment object to
 * the formatting functions and mostly compare exact text, spacing included. Because the
 * environment is a map handed in by the test, colour and detail can be switched without touching
 * the real process environment. The small formatters for scores, ids and tokens are checked first,
 * then the lines by event type, the frontier block and the list of candidates.
 */
#include "platform/event_visualization.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace {

using namespace quarn_optimizer_platform;
using namespace quarn_optimizer_platform::event_visualization;
using Variables = std::map<std::string, std::string>;

Json parse(std::string_view text) { return json_reader::parse_json(text).value(); }

TEST(TerminalSwitches, MainAndDetail) {
  struct Case {
    const char* value;
    bool on;
  };
  // Surrounding spaces and letter case do not matter, but the word must match as a whole: "yes"
  // turns the output on and "y" does not. An unset variable, checked after the loop, means off.
  const Case main_cases[] = {{" Yes ", true}, {"1", true}, {"ON", true}, {"true", true},
                             {"y", false},    {"2", false}, {"", false}};
  for (const auto& c : main_cases) {
    system::MapEnvironment environment(Variables{{"QUARN_RADIZARARI_TERMINAL", c.value}});
    EXPECT_EQ(terminal_events_enabled(environment), c.on) << c.value;
  }
  EXPECT_FALSE(terminal_events_enabled(system::MapEnvironment()));

  struct DetailCase {
    const char* value;
    bool frontier;
    bool rollout;
  };
  // The value is a comma-separated list of names, compared whole and without regard to case, so
  // "frontiers" does not enable "frontier". "1" and "DEBUG" turn on both details, and empty items
  // between commas count for nothing.
  const DetailCase detail_cases[] = {{"Frontier, ROLLOUT", true, true}, {" 1 ", true, true},
                                     {"DEBUG", true, true},             {",,", false, false},
                                     {"rollout", false, true},          {"frontiers", false, false}};
  for (const auto& c : detail_cases) {
    system::MapEnvironment environment(Variables{{"QUARN_RADIZARARI_TERMINAL_DETAIL", c.value}});
    EXPECT_EQ(terminal_detail_enabled("frontier", environment), c.frontier) << c.value;
    EXPECT_EQ(terminal_detail_enabled("rollout", environment), c.rollout) << c.value;
  }
}

TEST(FormattingHelpers, IdsTruncationScoresAndTokens) {
  EXPECT_EQ(short_id("12345678901234567"), "12345678901234567");
  const std::string eighteen = "123456789012345678";
  // Seventeen characters are kept and the dots come on top, so the shortened id is longer than the
  // 18 characters it replaces.
  EXPECT_EQ(short_id(eighteen), "12345678901234567...");
  // Of 97 characters, 95 are kept and three dots follow, which makes 98.
  const std::string reason(97, 'r');
  const std::string shown = terminal_reason(Json{{"reason", reason}});
  EXPECT_EQ(text::char_count(shown), 98u);
  EXPECT_EQ(shown.substr(95), "...");
  EXPECT_EQ(shown.find_first_not_of('r'), 95u);
  // Runs of tabs, spaces and line breaks become one space, so a text with several lines cannot
  // break up a terminal line.
  EXPECT_EQ(truncate_inline(" a \t b\n\nc "), "a b c");
  // 0.25 is exact in binary, so this is a true tie, and it goes to the even digit 2 instead of up
  // to 0.3.
  EXPECT_EQ(fixed(0.25, 1), "0.2");
  EXPECT_EQ(fmt_score(std::nullopt), "-");
  EXPECT_EQ(fmt_score(1.0 / 3.0), "0.333");
  EXPECT_EQ(fmt_seconds(12.3), "12.30s");
  EXPECT_EQ(millions(1'234'567), "1.235M");
  // The sum of input and output, 10 + 5 = 15, wins over the total of 12 given beside them.
  EXPECT_EQ(tokens_from_runtime_fields(
                parse(R"({"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":12}})")),
            15u);
  // A total at the top level wins over everything inside usage.
  EXPECT_EQ(tokens_from_runtime_fields(parse(
                R"({"total_tokens":40,"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":12}})")),
            40u);
  system::MapEnvironment colour;
  // The variable being present is enough to turn colour off, even with an empty value.
  system::MapEnvironment no_colour(Variables{{"NO_COLOR", ""}});
  EXPECT_EQ(ansi("32", "accepted", colour), "\x1b[32maccepted\x1b[0m");
  EXPECT_EQ(ansi("32", "accepted", no_colour), "accepted");
}

TEST(TerminalLineForEvent, LinesByType) {
  system::MapEnvironment environment(Variables{{"NO_COLOR", "1"}});
  struct Case {
    const char* type;
    // For optimizer.state.transitioned the message selects the line, and the rollout message needs
    // the right trigger as well: with "other" it gives no line, with "rollouts_started" it does.
    const char* message;
    // Progress rows draw a bar of 20 cells: 1 of 3 rows is 33.3%, and 6.67 cells round to 7. A
    // total of 0 rows must give an empty bar and 0.0%, not a division by zero.
    const char* fields;
    const char* line;  // nullptr: no line
  };
  // Fields that are missing or unusable fall back to a default instead of suppressing the line:
  // generations of -1 and 2.5 both print as 0, and a failure rate given as the string "0.5" prints
  // as "-".
  const Case cases[] = {
      {"candidate.deferred", "", R"({"candidate_id":"c1"})", "  deferred c1 "},
      {"candidate.duplicate_skipped", "", R"({"generation":-1,"candidate_id":"c"})",
       "  generation 0 duplicate skipped c"},
      {"candidate.duplicate_skipped", "", R"({"generation":2.5})",
       "  generation 0 duplicate skipped unknown"},
      {"rollout.degraded", "", R"({"rolling_failure_rate":"0.5","tolerance":0.25})",
       "  rollout degraded stage=- example_id=- reward=0.0 failure=- rolling_fail_rate=- "
       "tolerance=0.250"},
      {"workspace.persisted", "", "{}", nullptr},
      {"no.such.type", "", "{}", nullptr},
      {"gepa.run.started", "", "{}", "GEPA run unknown"},
      {"taskset.tasks.loaded", "", R"({"pareto_rows":4,"heldout_rows":2})",
       "  taskset: train=4 heldout=2"},
      {"container.program.loaded", "", R"({"program_id":"p","mutable_fields":[1,""]})",
       "  program: p  mutable=-"},
      {"container.program.loaded", "", R"({"mutable_fields":["a","b"]})",
       "  program: unknown  mutable=a, b"},
      {"optimizer.state.transitioned", "Candidate minibatch rollouts started",
       R"({"trigger":"other","details":{"candidate_id":"c"}})", nullptr},
      {"optimizer.state.transitioned", "Candidate minibatch rollouts started",
       R"({"trigger":"rollouts_started","details":{"candidate_id":"c","rollout_count":3}})",
       "  candidate c minibatch rollouts n=3"},
      {"optimizer.state.transitioned", "Container, program, and taskset ready",
       R"({"trigger":"x"})", "  container ready"},
      {"optimizer.state.transitioned", "Heldout rollouts queued",
       R"({"trigger":"rollouts_started","details":{"candidate_count":2,"row_count":5,"rollout_count":10}})",
       "\n  heldout rollouts candidates=2 rows=5 n=10"},
      {"proposer.started", "", "{}", "\n  generation 0 proposer started"},
      {"runtime.job.completed", "", R"({"wall_seconds":1.5})",
       "  runtime job completed kind=unknown wall=1.50s"},
      {"runtime.job.completed", "", R"({"runtime_kind":"rollout","rollout_count":4})",
       "  rollout mixed rows=4 candidates=1 cache=0/0 wall=0.00s tokens=0.000M"},
      {"rollout.chunk.started", "", R"({"stage":"minibatch","total_rows":3,"completed_rows":1})",
       "  rollout minibatch            [#######.............]   1/3    33.3% active=0 rate=-/s "
       "eta=- run"},
      {"rollout.chunk.finished", "", R"({"total_rows":0})",
       "  rollout -                    [....................]   0/0     0.0% active=0 rate=-/s "
       "eta=- done"},
      {"gepa.run.finished", "",
       R"({"best_candidate_id":"b","rollout_count":7,"heldout_skipped":true,"cost_usd":0.5,)"
       R"("usage":{"total_tokens":2000000},"runtime_summary":{"policy":{}}})",
       "done best=b rollouts=7 heldout=skipped cost=$0.5000 tokens=2.000M\n"
       "  usage policy: tokens=0.000M cost=$0.0000 time=0.00s calls=0 jobs=0"},
  };
  for (const auto& c : cases) {
    auto line = terminal_line_for_event(c.type, c.message, parse(c.fields), environment);
    if (c.line == nullptr) {
      EXPECT_FALSE(line.has_value()) << c.type << " " << c.message;
    } else {
      ASSERT_TRUE(line.has_value()) << c.type << " " << c.message;
      // The whole text is compared, so a leading line break, a trailing space after an id and the
      // second line of a finished run are all part of what is expected.
      EXPECT_EQ(*line, c.line) << c.type << " " << c.message;
    }
  }
}

TEST(FrontierLines, ChangePartSummaryAndDetail) {
  system::MapEnvironment plain;
  struct Case {
    const char* fields;
    const char* change;
  };
  // Added and removed counts are shown with the net change when they are not both zero. With both
  // at zero the size change stands alone, with a sign even for 0, and without a size change
  // nothing is shown.
  const Case cases[] = {
      {R"({"frontier_added_count":2,"frontier_removed_count":1,"frontier_size_delta":1})",
       " (+2/-1 net +1)"},
      {R"({"frontier_added_count":0,"frontier_removed_count":0,"frontier_size_delta":0})", " (+0)"},
      {R"({"frontier_added_count":0,"frontier_removed_count":0})", ""},
      {R"({"frontier_size_delta":-3})", " (-3)"},
  };
  for (const auto& c : cases) {
    const std::string line = terminal_frontier_update_line(parse(c.fields), plain);
    EXPECT_EQ(line, std::string("  frontier +unknown size=0") + c.change +
                        " best=unknown train=- coverage=train 0/0 rows, 0/0 seeds "
                        "frontier_seeds=- best_seeds=- []")
        << c.fields;
  }

  const Json fields = parse(R"({
    "best_candidate_id": "b", "coverage": {"train_seed_count": 8, "covered_train_seed_count": 3.0},
    "covered_train_seed_count": 3, "train_row_count": 4,
    "covered_train_task_ids": [1,2,3,4,5,6,7,8,9,4.0,"x"],
    "members": [{"candidate_id":"a","is_changed":true}, {"candidate_id":"b","covered_seed_count":5},
                {}, {}, {}, {}, {}, {}, {}]})");
  const FrontierSummary summary = frontier_summary(fields);
  // 3 covered seeds of 8 make 37.5%, and the best candidate "b" covers 5 of 8, which is 62.5%.
  EXPECT_EQ(summary.frontier_seed_coverage, "37.5%");
  EXPECT_EQ(summary.best_seed_coverage, "62.5%");
  EXPECT_EQ(summary.coverage_counts, "0/4 rows, 3/8 seeds");
  // Nine ids count; 4.0 and "x" do not add to them. Nine is long enough to be shortened to the
  // first four and the last two, while the list of eight below is printed in full.
  EXPECT_EQ(summary.covered_task_ids, "[1,2,3,4,...,8,9] n=9");
  EXPECT_EQ(compact_i64_list({1, 2, 3, 4, 5, 6, 7, 8}), "[1,2,3,4,5,6,7,8]");

  std::string detail;
  append_frontier_detail(detail, fields, summary, plain);
  // Without the detail switch the function must leave the text untouched.
  EXPECT_EQ(detail, "");
  system::MapEnvironment on(Variables{{"QUARN_RADIZARARI_TERMINAL_DETAIL", "frontier"}});
  append_frontier_detail(detail, fields, summary, on);
  EXPECT_EQ(detail.rfind("\n    +  a train=- seeds=0/8 rows=0/4 W/L/T=0/0/0 source=-", 0), 0u)
      << detail;
  // The fields hold nine members, of which six are printed and three are summed up here.
  EXPECT_NE(detail.find("\n      ... 3 more"), std::string::npos);
  std::size_t member_lines = 0;
  // " train=" occurs once in a member line, so counting it counts the lines. Searching on from at
  // + 1 steps past the previous match.
  for (std::size_t at = detail.find(" train="); at != std::string::npos;
       at = detail.find(" train=", at + 1)) {
    ++member_lines;
  }
  EXPECT_EQ(member_lines, 6u);
}

TEST(RunFinishedBlock, ListsTwelveCandidatesInOrder) {
  Json candidates = Json::object();
  for (int i = 0; i < 13; ++i) {
    // Starting at 100 keeps the names equally long, so sorting them as text gives the same order
    // as their numbers. Number 5 alone gets 9 calls.
    candidates["c" + std::to_string(100 + i)] = Json{{"calls", i == 5 ? 9 : 1}};
  }
  std::string out;
  append_candidate_runtime_summary_lines(out, candidates);
  // c105 comes first because it has the most calls.
  EXPECT_EQ(out.rfind("\n  usage candidates:\n    c105 ", 0), 0u) << out;
  EXPECT_NE(out.find("\n    c100 tokens=0.000M"), std::string::npos);
  // The twelve places go to c105 and to c100 through c111, so c112 is the one left over and
  // counted in the closing line.
  EXPECT_EQ(out.find("c112"), std::string::npos);
  EXPECT_NE(out.find("\n    ... 1 more candidates"), std::string::npos);
}

}  // namespace
