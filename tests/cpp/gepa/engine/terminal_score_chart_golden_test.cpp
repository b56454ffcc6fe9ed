/*
 * Compares the terminal score chart byte for byte with stored golden files. Candidates and the
 * index of the best one become event fields, which are rendered once with colour and once without,
 * and each rendering has its own golden file. The environments given to the renderer are built in
 * memory, so the caller's own colour settings do not reach it through them.
 */
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/engine/score_chart.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/event_visualization.hpp"
#include "support/outcome.hpp"
#include "test_paths.hpp"

namespace {

using quarn_gepa::engine::CandidatePayload;
using quarn_gepa::engine::CandidateRecord;
using quarn_gepa::engine::score_chart_value;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::files::real_file_system;
using quarn_optimizer_platform::system::MapEnvironment;
namespace ev = quarn_optimizer_platform::event_visualization;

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

// Golden bytes live in the source tree; QUARN_UPDATE_GOLDEN=1 rewrites them
// when the lines are changed on purpose.
void expect_golden(const std::string& name, const std::string& text) {
  const std::filesystem::path path =
      std::filesystem::path(QUARN_SOURCE_DIR) / "tests/cpp/gepa/golden" / name;
  // The variable's presence is what counts, not its value. After a rewrite the file is read back,
  // so the comparison below then checks the text against what was just written.
  if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
    // A failed assertion returns from this helper alone, so the calling test goes on to its next
    // golden file.
    ASSERT_OK(real_file_system().replace(path, text));
  }
  ASSERT_OK_AND_ASSIGN(const std::string golden, real_file_system().read(path));
  EXPECT_EQ(text, golden);
}

TEST(TerminalScoreChartGolden, SeedOnlyAndThreeCandidatesWithAndWithoutColour) {
  const std::vector<CandidateRecord> seed_only = {
      candidate("seed_candidate_0001", 0.6, 0.65, {{"system", "Answer briefly."}}, "seed")};
  // The three cover a missing held-out score, a payload without the tool entry, and tool texts
  // with a newline and repeated spaces.
  const std::vector<CandidateRecord> three = {
      candidate("seed_candidate_0001", 0.4, 0.5,
                {{"system", "Be brief."}, {"tool", "Call the tool\nonce."}}, "seed"),
      candidate("candidate_gen1_proposal0", 0.55, std::nullopt, {{"system", "Be brief."}}),
      candidate("candidate_gen1_proposal1", 0.7, 0.75,
                {{"system", "Be brief and exact."}, {"tool", "Call the tool   twice."}})};
  struct Case {
    const char* golden;
    // A reference, so both vectors must be declared before the table and outlive it.
    const std::vector<CandidateRecord>& candidates;
    std::size_t best;
  };
  const Case kCases[] = {{"terminal_score_chart_1", seed_only, 0},
                         {"terminal_score_chart_3", three, 2}};
  const MapEnvironment coloured;
  const MapEnvironment plain(std::map<std::string, std::string>{{"NO_COLOR", ""}});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.golden);
    const Json fields =
        score_chart_value(c.candidates, c.best, "/runs/run-1/score_chart.svg");
    const std::string line = *ev::terminal_line_for_event("score_chart.written",
                                                          "Score chart written", fields, coloured);
    // The general event entry point must give exactly what the chart renderer gives, with nothing
    // added around it.
    EXPECT_EQ(line, ev::terminal_score_chart_line(fields, coloured));
    expect_golden(std::string(c.golden) + ".txt", line);
    expect_golden(std::string(c.golden) + "_no_color.txt",
                  *ev::terminal_line_for_event("score_chart.written", "Score chart written",
                                               fields, plain));
  }
}

}  // namespace
