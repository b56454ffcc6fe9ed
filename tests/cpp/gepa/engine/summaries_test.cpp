/*
 * Pins the JSON text reported for why a run stopped, the compacted form of its terminal summary,
 * and the receipts read back from a line-based file. The stop and summary cases pass plain values
 * through one function and compare the compact text, so field names, key order and number form all
 * count. The receipt test replaces one file in a scratch directory between calls, so its steps
 * depend on their order.
 */
#include "gepa/engine/summaries.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_gepa::engine {
namespace {

using quarn_optimizer_platform::files::real_file_system;
using quarn_optimizer_platform::json::write_compact;

CandidateRecord candidate(std::optional<double> train, std::optional<double> heldout) {
  CandidateRecord record;
  record.candidate_id = "c";
  record.train_reward = train;
  record.heldout_reward = heldout;
  return record;
}

// A missing cost stands for an unpriced entry, which the cases keep apart from a price of zero.
UsageLedgerRecord entry(std::optional<double> cost) {
  UsageLedgerRecord record;
  record.cost_usd = cost;
  return record;
}

TEST(StoppedByValue, FirstMatchingRuleNamesTheStop) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    GepaConfig gepa;
    std::vector<CandidateRecord> candidates;
    std::vector<UsageLedgerRecord> ledger;
    std::uint64_t rollouts;
    // Handed to the state as given, not summed from the ledger, so a row has to keep the two
    // consistent itself.
    double cost;
    bool no_improvement;
    const char* expected;
  };
  // Edits a default config, so each row shows just what differs. The expected 2 generations and
  // 256 rollouts come from those defaults.
  const auto config = [](auto edit) {
    GepaConfig gepa;
    edit(gepa);
    return gepa;
  };
  // Equality meets a threshold, as 0.8 against 0.8 shows, and one candidate is enough: 0.4 misses
  // 0.5 but 0.6 reaches it. NaN fails even a threshold of 0.0. Under a cost limit of 1.0, a
  // negative or unpriced entry gives unknown_cost although the spend is below the limit. A train
  // limit of 20 stops at 20 rollouts yet is reported as the total 256, while one of 300 lets 256
  // pass. max_generations is what comes out when no other rule matches.
  const Case kCases[] = {
      {"threshold on the default metric beats the generation limit",
       config([](GepaConfig& g) { g.score_threshold_value = 0.8; g.max_generations = 0; }),
       {candidate(0.1, 0.8)}, {}, 0, 0.0, false,
       R"({"kind":"score_threshold","metric":"heldout_score","value":0.8})"},
      {"threshold on the train metric",
       config([](GepaConfig& g) { g.score_threshold_value = 0.5; g.score_threshold_metric = "train_reward"; }),
       {candidate(0.4, 0.9), candidate(0.6, std::nullopt)}, {}, 0, 0.0, false,
       R"({"kind":"score_threshold","metric":"train_reward","value":0.5})"},
      {"unknown metric never matches",
       config([](GepaConfig& g) { g.score_threshold_value = 0.0; g.score_threshold_metric = "accuracy"; }),
       {candidate(1.0, 1.0)}, {}, 0, 0.0, false, R"({"kind":"max_generations","n":2})"},
      {"NaN score never matches",
       config([](GepaConfig& g) { g.score_threshold_value = 0.0; }),
       {candidate(1.0, nan)}, {}, 0, 0.0, false, R"({"kind":"max_generations","n":2})"},
      {"no improvement with its window",
       config([](GepaConfig& g) { g.no_improvement_generations = 3; }),
       {candidate(0.1, 0.1)}, {}, 0, 0.0, true,
       R"({"generations":3,"kind":"no_improvement","metric":"heldout_score"})"},
      {"no improvement without window",
       config([](GepaConfig& g) { g.no_improvement_metric = "train_score"; }),
       {}, {}, 0, 0.0, true,
       R"({"generations":null,"kind":"no_improvement","metric":"train_score"})"},
      {"cost reached with a priced ledger, zero costs count",
       config([](GepaConfig& g) { g.max_cost_usd = 1.0; }),
       {}, {entry(0.0), entry(-0.0), entry(1.5)}, 0, 1.5, false,
       R"({"kind":"max_cost_usd","value":1.0})"},
      {"cost reached with an empty ledger",
       config([](GepaConfig& g) { g.max_cost_usd = 1.0; }),
       {}, {}, 0, 2.0, false, R"({"kind":"unknown_cost","value":null})"},
      {"cost below the limit with a negative entry",
       config([](GepaConfig& g) { g.max_cost_usd = 1.0; }),
       {}, {entry(0.1), entry(-0.5)}, 0, 0.1, false, R"({"kind":"unknown_cost","value":null})"},
      {"cost below the limit with an unpriced entry",
       config([](GepaConfig& g) { g.max_cost_usd = 1.0; }),
       {}, {entry(std::nullopt)}, 0, 0.0, false, R"({"kind":"unknown_cost","value":null})"},
      {"no cost limit whatever the ledger holds",
       config([](GepaConfig&) {}),
       {}, {entry(std::nullopt)}, 0, 99.0, false, R"({"kind":"max_generations","n":2})"},
      {"train rollout limit reached is named by the total limit",
       config([](GepaConfig& g) { g.max_train_rollouts = 20; }),
       {}, {}, 20, 0.0, false, R"({"kind":"max_rollouts","n":256})"},
      {"train limit replaces the total one",
       config([](GepaConfig& g) { g.max_train_rollouts = 300; }),
       {}, {}, 256, 0.0, false, R"({"kind":"max_generations","n":2})"},
      {"total rollout limit", config([](GepaConfig&) {}), {}, {}, 256, 0.0, false,
       R"({"kind":"max_rollouts","n":256})"},
      {"nothing else matched", config([](GepaConfig& g) { g.max_generations = 7; }), {}, {}, 3,
       0.0, false, R"({"kind":"max_generations","n":7})"},
      {"held-out room kept out of the total", config([](GepaConfig& g) {
         // Room for held-out runs is set aside, so with two ids 252 rollouts already count as
         // reaching the limit, while the reported n stays 256.
         g.task_pools.heldout = {"h1", "h2"};
       }),
       {}, {}, 252, 0.0, false, R"({"kind":"max_rollouts","n":256})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const StopReasonState state{c.candidates, c.ledger, c.rollouts, c.cost, c.no_improvement};
    EXPECT_EQ(write_compact(stopped_by_value(c.gepa, state)), c.expected);
  }
  // Fewer rollouts left than the cheapest minibatch needs stop the loop too.
  const std::vector<CandidateRecord> none;
  const std::vector<UsageLedgerRecord> empty_ledger;
  // With 254 of 256 rollouts used, two are left, so a proposal that needs three stops the loop
  // before the limit itself is reached.
  StopReasonState short_of_a_minibatch{none, empty_ledger, 254, 0.0, false};
  short_of_a_minibatch.proposal_rollouts = 3;
  EXPECT_EQ(write_compact(stopped_by_value(GepaConfig{}, short_of_a_minibatch)),
            R"({"kind":"max_rollouts","n":256})");
  // Two fit exactly, 254 + 2 = 256, so the rollout rule no longer matches.
  short_of_a_minibatch.proposal_rollouts = 2;
  EXPECT_EQ(write_compact(stopped_by_value(GepaConfig{}, short_of_a_minibatch)),
            R"({"kind":"max_generations","n":2})");
}

TEST(CompactTerminalSummary, CopiesOnlyWhatTheManifestHolds) {
  struct Case {
    const char* name;
    Json manifest;
    const char* expected;
  };
  // The best candidate's nested id is lifted to best_candidate_id, while its payload and the
  // run_id are dropped. An absent key is left out, but a key holding null is copied as null, so
  // the two stay distinct.
  const Case kCases[] = {
      {"not an object", Json::array(),
       R"({"schema_version":"quarn_gepa.terminal_summary_ref.v1","storage_compacted":true})"},
      {"full manifest",
       Json{{"manifest_path", "/r/result_manifest.json"},
            {"workspace_db_path", "/w/db"},
            {"best_candidate", {{"candidate_id", "c2"}, {"payload", Json::object()}}},
            {"cost_usd", 0.25},
            {"stopped_by", {{"kind", "max_generations"}, {"n", 0}}},
            {"run_id", "r"}},
       R"({"best_candidate_id":"c2","cost_usd":0.25,"manifest_path":"/r/result_manifest.json",)"
       R"("schema_version":"quarn_gepa.terminal_summary_ref.v1","stopped_by":{"kind":)"
       R"("max_generations","n":0},"storage_compacted":true,"workspace_db_path":"/w/db"})"},
      {"null cost stays, no best candidate", Json{{"cost_usd", nullptr}},
       R"({"cost_usd":null,"schema_version":"quarn_gepa.terminal_summary_ref.v1","storage_compacted":true})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_compact(compact_terminal_summary(c.manifest)), c.expected);
  }
}

TEST(TresslinWorkflowReceipts, ReadsEveryWholeLineAndSkipsTheRest) {
  quarn_test::ScratchDir dir;
  // The directory is still empty: a missing file reads as no receipts, not as a failure.
  EXPECT_TRUE(load_tresslin_workflow_receipts(dir.path()).empty());

  // Six lines give three receipts. The empty and the blank line are skipped, the carriage return
  // does no harm, and the cut-off last line is dropped. The bare 7 stays, so a receipt need not be
  // an object.
  ASSERT_OK(real_file_system().replace(dir.path() / "tresslin_workflow_receipts.jsonl",
                                       "{\"a\":1}\n\n   \n{\"b\":2}\r\n7\n{\"c\":"));
  const auto receipts = load_tresslin_workflow_receipts(dir.path());
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(write_compact(receipts[0]), R"({"a":1})");
  EXPECT_EQ(write_compact(receipts[1]), R"({"b":2})");
  EXPECT_EQ(write_compact(receipts[2]), "7");

  // The byte 0xff cannot occur in UTF-8, so this line is skipped although its JSON structure is
  // complete.
  ASSERT_OK(real_file_system().replace(dir.path() / "tresslin_workflow_receipts.jsonl",
                                       "{\"a\":\"\xff\"}\n"));
  EXPECT_TRUE(load_tresslin_workflow_receipts(dir.path()).empty());
}

}  // namespace
}  // namespace quarn_gepa::engine
