/*
 * Checks the score chart in its two stages: score_chart_value turns a candidate list and a best
 * index into a JSON value, and render_score_chart_svg turns that value into SVG text. Some tests
 * run both stages and look at the text, some look at the JSON alone, and one feeds the renderer a
 * value written by hand. Whole charts are compared with stored bytes, so a changed coordinate or
 * attribute shows up there first. The payload diff and the XML escaping are also checked on their
 * own.
 */
#include "gepa/engine/score_chart.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "support/outcome.hpp"
#include "test_paths.hpp"

namespace quarn_gepa::engine {
namespace {

using quarn_optimizer_platform::files::real_file_system;
using quarn_optimizer_platform::json::write_compact;

// Either reward may be absent, which is different from a reward of 0. The status is the same for
// each candidate built here, so differences between cases come from the rewards, the payload and
// the source.
CandidateRecord candidate(std::string id, std::optional<double> train,
                          std::optional<double> heldout, CandidatePayload payload,
                          std::string source = "reflector:x") {
  CandidateRecord record;
  record.candidate_id = std::move(id);
  record.train_reward = train;
  record.heldout_reward = heldout;
  record.payload = std::move(payload);
  record.source = std::move(source);
  record.status = "full_train_evaluated";
  return record;
}

// c1 lacks a held-out reward and repeats the seed's payload, while c2 changes one module and adds
// another. The & and < in c2's texts are characters that need escaping in markup.
std::vector<CandidateRecord> three_candidates() {
  return {candidate("seed", 0.4, 0.5, {{"system", "Be brief."}}, "seed"),
          candidate("c1", 0.55, std::nullopt, {{"system", "Be brief."}}),
          candidate("c2", 0.7, 0.75, {{"system", "Be brief & exact."}, {"tool", "<x>"}})};
}

// Golden bytes live in the source tree; QUARN_UPDATE_GOLDEN=1 rewrites them
// when the chart is changed on purpose.
void expect_golden(const std::string& name, const std::string& text) {
  const std::filesystem::path path =
      std::filesystem::path(QUARN_SOURCE_DIR) / "tests/cpp/gepa/golden" / name;
  // Being set is enough: an empty value or 0 also rewrites the golden file. The text is then read
  // back and compared as in a normal run, so an update run checks the file it has just written.
  if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
    ASSERT_OK(real_file_system().replace(path, text));
  }
  ASSERT_OK_AND_ASSIGN(const std::string golden, real_file_system().read(path));
  EXPECT_EQ(text, golden);
}

TEST(ScoreChartSvg, GoldenBytesForZeroOneAndThreeCandidates) {
  struct Case {
    const char* golden;
    std::vector<CandidateRecord> candidates;
    std::size_t best;
  };
  // The empty list is paired with best index 0, which points at nothing, and must still give a
  // chart.
  const Case kCases[] = {
      {"score_chart_0.svg", {}, 0},
      {"score_chart_1.svg", {candidate("seed", 0.6, 0.65, {{"system", "a"}}, "seed")}, 0},
      {"score_chart_3.svg", three_candidates(), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.golden);
    const Json value = score_chart_value(c.candidates, c.best, "/runs/r1/score_chart.svg");
    expect_golden(c.golden, render_score_chart_svg("run-1", value));
  }
}

// The held-out line joins neighbours that were both measured; a candidate
// without a held-out score breaks it, and a lone measured point is a dot.
TEST(ScoreChartSvg, HeldoutLineRunsOnlyBetweenMeasuredNeighbours) {
  // c1 has no held-out score, so the seed stands alone on one side of the gap and c2 and c3 form a
  // pair on the other. That leaves one line to draw.
  const std::vector<CandidateRecord> candidates = {
      candidate("seed", 0.4, 0.5, {{"m", "a"}}, "seed"), candidate("c1", 0.5, std::nullopt, {}),
      candidate("c2", 0.6, 0.7, {}), candidate("c3", 0.7, 0.8, {})};
  const std::string svg =
      render_score_chart_svg("r", score_chart_value(candidates, 3, "score_chart.svg"));
  std::vector<std::string> heldout_lines;
  for (std::size_t at = svg.find("<polyline"); at != std::string::npos;
       at = svg.find("<polyline", at + 1)) {
    // Each element is cut at the end of its text line, so this filter needs a polyline and its
    // colour to be written on the same line. The train line has to use another colour than the one
    // looked for here.
    const std::string line = svg.substr(at, svg.find('\n', at) - at);
    if (line.find("#d97706") != std::string::npos) heldout_lines.push_back(line);
  }
  // The points can be checked by hand. With four candidates spread from 76 to 878, the third
  // stands at 76 + 2/3 * 802 = 610.7. Going from 0.7 to 0.8 moves the point up by 32.6, which fits
  // a unit range 326 high whose zero is at 402: 402 - 0.7 * 326 = 173.8.
  ASSERT_EQ(heldout_lines.size(), 1u);
  // c2 and c3 stand at the last two of four positions.
  EXPECT_NE(heldout_lines[0].find("points=\"610.7,173.8 878.0,141.2\""), std::string::npos)
      << heldout_lines[0];
}

TEST(ScoreChartSvg, NoTrainRewardsGiveTheUnitGridAndNothingDrawn) {
  const std::vector<CandidateRecord> candidates = {
      candidate("seed", std::nullopt, 0.5, {{"m", "a"}}, "seed"),
      candidate("c1", std::nullopt, std::nullopt, {{"m", "b"}})};
  // A candidate without a train reward gets no row, and its other data goes with it: the seed's
  // held-out 0.5 and the differing payloads a and b leave no trace in the lists.
  const Json value = score_chart_value(candidates, 1, "score_chart.svg");
  EXPECT_TRUE(value["candidates"].empty());
  EXPECT_TRUE(value["train_values"].empty());
  EXPECT_TRUE(value["heldout_values"].empty());
  EXPECT_TRUE(value["candidate_prompt_diffs"].empty());
  const std::string svg = render_score_chart_svg("r", value);
  // npos stands for no label seen yet, so the first label has nothing to be compared with.
  std::size_t previous = std::string::npos;
  for (const char* label : {"1.000", "0.750", "0.500", "0.250", "0.000"}) {
    SCOPED_TRACE(label);
    // The label is searched together with its closing tag, so the match must be the end of a text
    // element and not digits inside some attribute.
    const auto at = svg.find(std::string(">") + label + "</text>");
    ASSERT_NE(at, std::string::npos);
    // Written from the bottom up, so the top label comes last.
    if (previous != std::string::npos) {
      EXPECT_LT(at, previous);
    }
    previous = at;
  }
  EXPECT_EQ(svg.find("<polyline"), std::string::npos);
  EXPECT_EQ(svg.find("<circle"), std::string::npos);
  EXPECT_EQ(svg.find("text-anchor=\"middle\""), std::string::npos);
}

TEST(ScoreChartSvg, RangeWidensForRewardsOutsideTheUnitInterval) {
  struct Case {
    const char* name;
    double train;
    const char* top_label;
    const char* bottom_label;
  };
  // The unit interval is the smallest range, and a reward outside it moves just the side it
  // crosses. With 1.7 the top rises and the bottom stays 0.000; with -0.2 the bottom falls and the
  // top stays 1.000.
  const Case kCases[] = {
      {"inside", 0.5, ">1.000<", ">0.000<"},
      {"above", 1.7, ">1.700<", ">0.000<"},
      {"below", -0.2, ">1.000<", ">-0.200<"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json value =
        score_chart_value({candidate("seed", c.train, std::nullopt, {}, "seed")}, 0, "s.svg");
    const std::string svg = render_score_chart_svg("r", value);
    EXPECT_NE(svg.find(c.top_label), std::string::npos);
    EXPECT_NE(svg.find(c.bottom_label), std::string::npos);
    // A lone candidate stands halfway between 76 and 878 whatever its reward is. Dividing by the
    // number of gaps would fail here, as there are none.
    EXPECT_NE(svg.find("cx=\"477.0\""), std::string::npos);
  }
}

TEST(ScoreChartSvg, EscapesIdsAndReadsHandWrittenValues) {
  // Index 0 is both seed and best, so the escaped id must appear twice in the heading.
  Json value = score_chart_value({candidate("a&b", 0.5, std::nullopt, {}, "seed")}, 0, "s.svg");
  std::string svg = render_score_chart_svg("r<1", value);
  EXPECT_NE(svg.find("run=r&lt;1  seed=a&amp;b  best=a&amp;b</text>"), std::string::npos);

  // Missing ids become "-"; a text index is its own label, a negative one is
  // written with its sign, anything else falls back to the row's position.
  value = Json::object();
  // The third row has the fractional index 1.5 and stands at position 2 counted from zero, hence
  // the label 2 expected below.
  value["candidates"] = Json::array({Json{{"index", "x"}, {"train_reward", 0.5}},
                                     Json{{"index", -3}, {"train_reward", 0.5}},
                                     Json{{"index", 1.5}, {"is_best", 1}, {"train_reward", 0.5}}});
  svg = render_score_chart_svg("r", value);
  EXPECT_NE(svg.find("seed=-  best=-</text>"), std::string::npos);
  EXPECT_NE(svg.find(">x</text>"), std::string::npos);
  EXPECT_NE(svg.find(">-3</text>"), std::string::npos);
  EXPECT_NE(svg.find(">2</text>"), std::string::npos);
  // `is_best` is true only as the JSON value true.
  EXPECT_EQ(svg.find("r=\"5.4\""), std::string::npos);
}

TEST(ScoreChartValue, RowsDiffsAndLiftFollowTheCandidateList) {
  const Json value = score_chart_value(three_candidates(), 2, "/runs/r1/score_chart.svg");
  EXPECT_EQ(value["seed_candidate_id"], "seed");
  EXPECT_EQ(value["best_candidate_id"], "c2");
  EXPECT_EQ(value["chart_path"], "/runs/r1/score_chart.svg");
  // The two lists may differ in length. c1 has no held-out score and is skipped, so an entry's
  // place in heldout_values does not tell which candidate it belongs to.
  EXPECT_EQ(write_compact(value["train_values"]), "[0.4,0.55,0.7]");
  EXPECT_EQ(write_compact(value["heldout_values"]), "[0.5,0.75]");
  ASSERT_EQ(value["candidates"].size(), 3u);
  // Lift is taken from the held-out scores: 0.75 - 0.5 = 0.25. The train rewards would have given
  // 0.7 - 0.4 = 0.3.
  const Json& best = value["candidates"][2];
  EXPECT_EQ(write_compact(best),
            R"({"candidate_id":"c2","heldout_reward":0.75,"index":2,"is_best":true,"is_seed":false,)"
            R"("lift_vs_seed":0.25,"source":"reflector:x","status":"full_train_evaluated","train_reward":0.7})");
  EXPECT_TRUE(value["candidates"][1]["lift_vs_seed"].is_null());
  // c1 has the seed's payload: no diff entry.
  ASSERT_EQ(value["candidate_prompt_diffs"].size(), 1u);
  EXPECT_EQ(value["candidate_prompt_diffs"][0]["candidate_id"], "c2");
  // A module that the seed does not have is reported with an empty before text, as tool is here.
  EXPECT_EQ(write_compact(value["baseline_to_best_diff"]),
            R"([{"after":"Be brief & exact.","before":"Be brief.","module":"system"},)"
            R"({"after":"<x>","before":"","module":"tool"}])");
}

TEST(ScoreChartValue, SeedWithoutTrainRewardStillAnchorsLift) {
  const std::vector<CandidateRecord> candidates = {
      candidate("seed", std::nullopt, 0.5, {{"m", "a"}}, "seed"),
      candidate("c1", 0.6, 0.7, {{"m", "b"}})};
  // The seed gets no row for lack of a train reward, yet its held-out 0.5 is still the baseline,
  // so c1's lift is 0.7 - 0.5. c1 keeps index 1 from the full list although it is the first row.
  // Best index 5 is out of range and gives an empty id and an empty diff, not an error.
  const Json value = score_chart_value(candidates, 5, "s.svg");
  ASSERT_EQ(value["candidates"].size(), 1u);
  EXPECT_EQ(value["candidates"][0]["index"], 1);
  EXPECT_EQ(value["candidates"][0]["is_seed"], false);
  EXPECT_EQ(value["candidates"][0]["is_best"], false);
  // 0.7 - 0.5 is not exactly 0.2 in binary floating point, hence the tolerance.
  EXPECT_NEAR(value["candidates"][0]["lift_vs_seed"].get<double>(), 0.2, 1e-12);
  EXPECT_EQ(value["best_candidate_id"], "");
  EXPECT_TRUE(value["baseline_to_best_diff"].empty());

  const std::vector<CandidateRecord> no_seed_heldout = {
      candidate("seed", 0.5, std::nullopt, {{"m", "a"}}, "seed"), candidate("c1", 0.6, 0.7, {})};
  // Without a held-out baseline the lift is null even for c1, which has a held-out score of its
  // own.
  const Json other = score_chart_value(no_seed_heldout, 1, "s.svg");
  for (const Json& row : other["candidates"]) EXPECT_TRUE(row["lift_vs_seed"].is_null());
}

TEST(PromptPayloadDiff, SameIdOrMissingCandidateGivesNothing) {
  const CandidateRecord first = candidate("a", 0.1, std::nullopt, {{"m", "x"}});
  // The payloads differ, so the empty diff can only come from the equal ids.
  CandidateRecord same_id = candidate("a", 0.1, std::nullopt, {{"m", "y"}});
  EXPECT_TRUE(prompt_payload_diff(&first, &same_id).empty());
  EXPECT_TRUE(prompt_payload_diff(nullptr, &first).empty());
  EXPECT_TRUE(prompt_payload_diff(&first, nullptr).empty());
  // A module missing from the second payload is reported with an empty after text, the mirror of
  // an added one.
  const CandidateRecord dropped = candidate("b", 0.1, std::nullopt, {});
  EXPECT_EQ(write_compact(prompt_payload_diff(&first, &dropped)),
            R"([{"after":"","before":"x","module":"m"}])");
}

TEST(XmlEscape, EscapesTheFiveMarkupCharacters) {
  // The input is taken as plain text, so an entity already in it is escaped again: &amp; becomes
  // &amp;amp;. Escaping a text twice therefore changes it twice.
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f&amp;)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
}

}  // namespace
}  // namespace quarn_gepa::engine
