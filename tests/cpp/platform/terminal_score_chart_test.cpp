/*
 * Pins the exact terminal text of the score chart and the prompt diffs, down to padding, rounding
 * and row limits. Most score chart tests build candidates with `row`, render them without colour
 * through `no_color`, and cut one part out of the block with `section`, which relies on
 * `chart_lines` to split the text. The trajectory, scatter and diff helpers are also called
 * directly. Those with an output string append to it, so the tests hand them an empty one.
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

// The `NO_COLOR` entry yields headings without escape codes, so expected lines can be written as
// plain text. The static object is built once and outlives each test, which keeps the returned
// reference valid.
const MapEnvironment& no_color() {
  static const MapEnvironment environment(std::map<std::string, std::string>{{"NO_COLOR", ""}});
  return environment;
}

// Empty lines are kept, and a text that ends in a newline yields a final empty element: "a\n"
// gives "a" and "". Line counts and indexes in the diff tests depend on this.
std::vector<std::string> chart_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // On the last line `end` is npos, so the count is larger than what remains and `substr` stops
    // at the end of the text. A `start` equal to the text's size is still valid and gives an empty
    // string.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The text between the first line starting with `from` and the next empty line.
std::vector<std::string> section(const std::string& text, const std::string& from) {
  // The matching line itself is included. If no line starts with `from`, the result stays empty.
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : chart_lines(text)) {
    if (!inside && line.rfind(from, 0) == 0) inside = true;
    if (!inside) continue;
    if (line.empty()) break;
    out.push_back(line);
  }
  return out;
}

// The rewards are taken as Json rather than double so that a test can pass null or a string as
// well as a number. The key is present even when the reward is null.
Json row(std::string id, Json train, Json heldout, bool seed = false, bool best = false) {
  return Json{{"candidate_id", id},   {"train_reward", train}, {"heldout_reward", heldout},
              {"is_seed", seed},      {"is_best", best}};
}

TEST(TerminalScoreChart, BlockWithoutCandidates) {
  // A missing list, an empty list and a value that is not an array must all give the same short
  // block. The empty environment has no `NO_COLOR`, hence the bold codes around the heading.
  for (const Json& fields : {Json::object(), Json{{"candidates", Json::array()}},
                             Json{{"candidates", "x"}}}) {
    EXPECT_EQ(ev::terminal_score_chart_line(fields, MapEnvironment()),
              "\n    \x1b[1mGEPA visual summary\x1b[0m\n      chart: -");
  }
  EXPECT_EQ(ev::terminal_score_chart_line(Json{{"chart_path", "out/score_chart.svg"}}, no_color()),
            "\n    GEPA visual summary\n      chart: out/score_chart.svg");
}

TEST(TerminalScoreChart, SeedAndBestWithScatter) {
  const Json fields = {{"seed_candidate_id", "seed"},
                       {"best_candidate_id", "best"},
                       {"candidates", Json::array({row("seed", 0.5, 0.6, true),
                                                   row("best", 0.8, 0.75, false, true)})}};
  const std::string block = ev::terminal_score_chart_line(fields, no_color());
  // The trajectory has one character per candidate in input order. The lower of two values is
  // drawn as a space, so " #" is a rise from first to second.
  EXPECT_EQ(section(block, "    GEPA"),
            (std::vector<std::string>{"    GEPA score summary",
                                      "      train     #       0.500 -> 0.800",
                                      "      heldout   #       0.600 -> 0.750"}));
  // Lift is the held-out reward minus the seed's: 0.750 - 0.600 = +0.150. The bar has 14 cells on
  // a scale of 0 to 1 here, so 0.75 * 14 = 10.5 rounds to 11 marks and 0.6 * 14 = 8.4 to 8.
  EXPECT_EQ(section(block, "      role"),
            (std::vector<std::string>{
                "      role      candidate           train heldout     lift  bar",
                "      best      best                0.800   0.750   +0.150  [###########...]",
                "      seed      seed                0.500   0.600   +0.000  [########......]"}));
  const std::string blank(48, ' ');
  // The first candidate lands in column 0 and the last in column 47. Rows are 0.2 apart and a
  // score goes to the nearest one, so 0.75 is drawn at 0.800. The seed is marked `o` and the best
  // `*`.
  EXPECT_EQ(section(block, "      heldout score"),
            (std::vector<std::string>{"      heldout score vs candidate order",
                                      "      1.000 |" + blank,
                                      "      0.800 |" + std::string(47, ' ') + "*",
                                      "      0.600 |o" + std::string(47, ' '),
                                      "      0.400 |" + blank, "      0.200 |" + blank,
                                      "      0.000 |" + blank,
                                      "            +" + std::string(48, '-')}));
}

TEST(TerminalScoreChart, TiesRolesAndMissingRewards) {
  struct Case {
    const char* name;
    Json fields;
    std::vector<std::string> summary;
    std::vector<std::string> table;
  };
  // When held-out scores do not vary, the summary gains a tie line and candidates that are not the
  // seed read "tied" instead of a rank. A string such as "0.9" counts as a missing reward. In the
  // last case the top score 3.0 sets the bar scale, so 1.5 fills 7 of 14 cells and -0.5 none. Its
  // trajectory spans -0.5 to 3.0: 1.5 is (2.0 / 3.5) * 7 = 4, the glyph `=`. The figure after the
  // arrow is not the last value, which is 1.5.
  const Case kCases[] = {
      {"one candidate",
       {{"candidates", Json::array({row("c", nullptr, 0.7)})}},
       {"    GEPA score summary", "      train    flat     - -> -",
        "      heldout  flat     0.700 -> 0.700", "      heldout tie: 1 candidates at 0.700"},
       {"      role      candidate           train heldout     lift  bar",
        "      tied      c                       -   0.700        -  [##########....]"}},
      {"no held-out rewards",
       {{"seed_candidate_id", "s"},
        {"candidates", Json::array({row("s", 0.2, nullptr, true), row("c", 0.4, "0.9")})}},
       {"    GEPA score summary", "      train     #       0.200 -> 0.400",
        "      heldout  flat     - -> -", "      heldout tie: 0 candidates at -"},
       {"      role      candidate           train heldout     lift  bar",
        "      seed      s                   0.200       -        -  [..............]",
        "      tied      c                   0.400       -        -  [..............]"}},
      {"a candidate without a held-out score beside a measured seed",
       {{"seed_candidate_id", "s"},
        {"candidates", Json::array({row("s", 0.2, 0.6, true), row("c", 0.4, nullptr)})}},
       {"    GEPA score summary", "      train     #       0.200 -> 0.400",
        "      heldout  flat     0.600 -> 0.600", "      heldout tie: 1 candidates at 0.600"},
       {"      role      candidate           train heldout     lift  bar",
        "      seed      s                   0.200   0.600   +0.000  [########......]",
        "      tied      c                   0.400       -        -  [..............]"}},
      {"best and seed at once, scale above one, negative heldout",
       {{"seed_candidate_id", "a"},
        {"best_candidate_id", "a"},
        {"candidates", Json::array({row("a", 1, 3.0, true, true), row("b", 1, 1.5),
                                    row("c", 1, -0.5), row(std::string(18, 'x'), 1, 1.5)})}},
       {"    GEPA score summary", "      train    flat     1.000 -> 1.000",
        "      heldout  #= =     3.000 -> 3.000"},
       {"      role      candidate           train heldout     lift  bar",
        "      best+seed a                   1.000   3.000   +0.000  [##############]",
        "      #2        b                   1.000   1.500   -1.500  [#######.......]",
        "      #3        xxxxxxxxxxxxxxxxx...   1.000   1.500   -1.500  [#######.......]",
        "      #4        c                   1.000  -0.500   -3.500  [..............]"}},
  };
  for (const auto& c : kCases) {
    // The expectations do not stop the loop, so the trace tells which case a failure belongs to.
    SCOPED_TRACE(c.name);
    const std::string block = ev::terminal_score_chart_line(c.fields, no_color());
    // Whole sections are compared, so a tie line that appears where none is expected also fails.
    EXPECT_EQ(section(block, "    GEPA"), c.summary);
    EXPECT_EQ(section(block, "      role"), c.table);
  }
}

TEST(TerminalScoreChart, RankingKeysAndRowLimit) {
  Json rows = Json::array();
  // Held-out rewards rise from 0.00 to 0.11, so the input order is the reverse of the ranking and
  // c11 must come first.
  for (int i = 0; i < 12; ++i) rows.push_back(row("c" + std::to_string(i), i, i / 100.0));
  const std::string block =
      ev::terminal_score_chart_line(Json{{"candidates", rows}}, no_color());
  const auto table = section(block, "      role");
  // The 12 lines are the header, ten candidates and the line that counts the two left out. This is
  // an ASSERT because the table is indexed next.
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(table[1].substr(0, 18), "      #1        c1");
  EXPECT_NE(block.find("      ... 2 more candidates\n"), std::string::npos);

  // Equal held-out rewards: best first, then seed, then the higher train reward.
  const Json tied = Json::array({row("plain", 0.9, 0.5), row("seeded", 0.1, 0.5, true),
                                 row("flagged", 0.1, 0.5, false, true), row("none", 0.1, 0.5)});
  // No seed or best id is given here, so the order has to come from the flags and rewards in the
  // rows themselves.
  const auto ranked = section(ev::terminal_score_chart_line(Json{{"candidates", tied}}, no_color()),
                              "      role");
  ASSERT_EQ(ranked.size(), 5u);
  EXPECT_NE(ranked[1].find("flagged"), std::string::npos);
  EXPECT_NE(ranked[2].find("seeded"), std::string::npos);
  EXPECT_NE(ranked[3].find("plain"), std::string::npos);
  EXPECT_NE(ranked[4].find("none"), std::string::npos);
}

TEST(TerminalScoreChart, Trajectories) {
  EXPECT_EQ(ev::ascii_trajectory({}), "flat");
  EXPECT_EQ(ev::ascii_trajectory({0.3}), "flat");
  // A spread as small as 1e-10 counts as flat, so rounding noise is not stretched over the full
  // range of glyphs.
  EXPECT_EQ(ev::ascii_trajectory({0.3, 0.3 + 1e-10}), "flat");
  // Eight evenly spaced values hit each of the eight glyphs once, from a space for the lowest to
  // `#` for the highest.
  EXPECT_EQ(ev::ascii_trajectory({0, 1, 2, 3, 4, 5, 6, 7}), " .:-=+*#");
  std::vector<double> thirty;
  // Alternating 0 and 1 avoids the "flat" result, so the size shows that 30 values still get one
  // character each.
  for (int i = 0; i < 30; ++i) thirty.push_back(i % 2);
  EXPECT_EQ(ev::ascii_trajectory(thirty).size(), 30u);
}

TEST(TerminalScoreChart, ScatterColumnsAndSharedCells) {
  std::string out;
  // The score 0.5 lies halfway between two rows: 0.5 * 5 = 2.5 rounds up to 3, which is the 0.600
  // row. No row has the id "seed", so no `o` appears.
  ev::append_score_scatter(out,
                           Json::array({row("best", 0, 0.5), row("x", 0, 0.5), row("y", 0, 0.5)}),
                           "seed", "best");
  // Three rows spread over columns 0, 24 (23.5 rounded away from zero) and 47.
  EXPECT_NE(out.find("      0.600 |*" + std::string(23, ' ') + "." + std::string(22, ' ') + ".\n"),
            std::string::npos)
      << out;

  // Positions 0 and 1 of 100 rows share column 0: the later point is shown,
  // even over the best candidate's mark.
  Json many = Json::array({row("best", 0, 0.5), row("x", 0, 0.5)});
  // The null rewards draw nothing but still count as positions. With 100 rows, position 1 falls at
  // 47 / 99 = 0.47 and rounds to column 0; with two rows it would be in column 47.
  for (int i = 2; i < 100; ++i) many.push_back(row("r" + std::to_string(i), 0, nullptr));
  std::string shared;
  ev::append_score_scatter(shared, many, "seed", "best");
  EXPECT_NE(shared.find("      0.600 |." + std::string(47, ' ') + "\n"), std::string::npos)
      << shared;

  std::string none;
  // Without a single held-out score not even the axis is appended.
  ev::append_score_scatter(none, Json::array({row("a", 0, nullptr)}), "s", "b");
  EXPECT_EQ(none, "");
}

TEST(TerminalPromptDiffs, BaselineSection) {
  struct Case {
    const char* name;
    Json fields;
    const char* text;
  };
  // With no diff entries, the wording depends on the ids: differing ids mean the payloads match,
  // while absent ids read as the best still being the seed. An empty object and the non-object 7
  // both fall back to the name "module" with empty texts.
  const Case kCases[] = {
      {"no ids", Json::object(), "\n      baseline -> best diff\n      none (best is still the seed)\n"},
      {"different ids", {{"seed_candidate_id", "s"}, {"best_candidate_id", "b"}},
       "\n      baseline -> best diff\n      none (best prompt payload matches the seed)\n"},
      {"entry without texts", {{"baseline_to_best_diff", Json::array({Json::object(), 7})}},
       "\n      baseline -> best diff\n      module\n        - \n        + \n"
       "      module\n        - \n        + \n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ev::append_baseline_diff(out, c.fields);
    EXPECT_EQ(out, c.text);
  }

  Json nine = Json::array();
  std::string before;
  // The text is 500 characters long and full of newlines, so it tests both the cut and that an
  // entry stays on one line per text.
  for (int i = 0; i < 50; ++i) before += "word\nline ";
  for (int i = 0; i < 9; ++i) {
    nine.push_back(Json{{"module", "m" + std::to_string(i)}, {"before", before}, {"after", "x"}});
  }
  std::string out;
  ev::append_baseline_diff(out, Json{{"baseline_to_best_diff", nine}});
  // The leading newline gives an empty line before the heading (2), nine entries take three lines
  // each (27), and the final newline adds one empty element. All nine entries are therefore shown.
  EXPECT_EQ(chart_lines(out).size(), 2u + 27u + 1u);
  // Index 3 is the "before" line of the first entry, after the empty line, the heading and the
  // module name.
  const std::string shown = chart_lines(out)[3];
  // Cut to 179 characters and "...": the truncation rule makes a cut text two
  // characters longer than its limit.
  EXPECT_EQ(shown.size(), std::string("        - ").size() + 182);
  EXPECT_EQ(shown.substr(shown.size() - 3), "...");
}

TEST(TerminalPromptDiffs, CandidateSection) {
  std::string empty;
  ev::append_candidate_prompt_diffs(empty, Json::object());
  EXPECT_EQ(empty, "\n      candidate prompt diffs\n      none\n");

  Json entries = Json::array();
  // This entry has the highest held-out reward but no train reward, so it must rank below the six
  // that are shown.
  entries.push_back(Json{{"candidate_id", "no-train"}, {"heldout_reward", 0.99}});
  for (int i = 0; i < 7; ++i) {
    Json diff = Json::array();
    // Only c0 gets five modules, so the module limit below can be checked on that candidate alone.
    for (int m = 0; m < (i == 0 ? 5 : 1); ++m) {
      diff.push_back(Json{{"module", "mod" + std::to_string(m)}, {"before", "a"}, {"after", "b"}});
    }
    entries.push_back(Json{{"candidate_id", "c" + std::to_string(i)},
                           {"train_reward", i == 1 ? 0.9 : 0.5},
                           {"heldout_reward", i == 2 ? 0.8 : 0.1},
                           {"status", "accepted"},
                           {"diff", diff}});
  }
  std::string out;
  ev::append_candidate_prompt_diffs(out, Json{{"candidate_prompt_diffs", entries}});
  std::vector<std::string> heads;
  for (const auto& line : chart_lines(out)) {
    // Module and text lines are indented further and do not match. The `n` prefix is there so that
    // "no-train" would show up in the list if it were printed.
    if (line.rfind("      c", 0) == 0 || line.rfind("      n", 0) == 0) heads.push_back(line);
  }
  // Order is by train reward, then held-out reward, then input order: c1 leads with 0.9, c2
  // follows with 0.8 held-out, and the equal ones keep their sequence.
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "      candidate prompt diffs",
                       "      c1 train=0.900 heldout=0.100 status=accepted",
                       "      c2 train=0.500 heldout=0.800 status=accepted",
                       "      c0 train=0.500 heldout=0.100 status=accepted",
                       "      c3 train=0.500 heldout=0.100 status=accepted",
                       "      c4 train=0.500 heldout=0.100 status=accepted",
                       "      c5 train=0.500 heldout=0.100 status=accepted",
                   }));
  EXPECT_NE(out.find("        mod2\n          - a\n          + b\n        ... 2 more modules\n"),
            std::string::npos);
  // Three modules are printed per candidate, so mod3 and mod4 appear only in the "2 more modules"
  // count.
  EXPECT_EQ(out.find("mod3"), std::string::npos);
  // Eight entries less the six shown leaves two: c6 and "no-train".
  const std::string last = "\n      ... 2 more candidates\n";
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

}  // namespace
