/*
 * Checks the result record of an optimizer run, from its small JSON parts and the selection rules
 * up to the complete record and its file references. Data flows one way: candidates with scores
 * and ledger costs go into an authority value, which is copied into the result, written as JSON
 * and read back. The deployment rule has to be applied after the selected and held-out indexes are
 * set, because it chooses between them. Many of the later tests share one sample result and change
 * single keys of its written form to see what the reader accepts.
 */
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/artifacts.hpp"
#include "platform/base/json.hpp"
#include "support/scratch_dir.hpp"

namespace {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using namespace quarn_optimizer_platform::artifacts;
namespace json = quarn_optimizer_platform::json;
namespace fs = std::filesystem;

Json json_of(std::string_view text) { return Json::parse(text); }

std::string compact(const Json& value) { return json::write_compact(value); }

// Success gives a fixed marker, so a case that expects an error message fails on the comparison
// and does not ask a successful result for its error.
template <class T>
std::string error_text(const quarn_optimizer_platform::Result<T>& result) {
  return result.ok() ? std::string("(no error)") : result.error().to_string();
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// ---- Parts ----

TEST(RunResultPartsTest, AbsentScoreIsLeftOutAndNotFiniteScoreIsNull) {
  // Two ways of having no score are told apart here. An absent score in an identity drops the key.
  // A NaN score in a measurement keeps the key with null, since JSON has no NaN, and reads back as
  // no score, so that value does not survive the round trip.
  const GepaCandidateIdentity unscored{"c1", std::nullopt, "train"};
  EXPECT_EQ(compact(to_json(unscored)), R"({"id":"c1","split":"train"})");
  auto back = read_candidate_identity(to_json(unscored));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, unscored);

  const GepaHeldoutMeasurement nan_score{"c2", std::nan("")};
  EXPECT_EQ(compact(to_json(nan_score)), R"({"id":"c2","score":null})");
  auto measured = read_heldout_measurement(to_json(nan_score));
  ASSERT_TRUE(measured.ok());
  EXPECT_EQ(measured->score, std::nullopt);

  const GepaReconciliationStatus status{"aligned", Json{{"run_state", 1}}};
  EXPECT_EQ(compact(to_json(status)), R"({"authorities":{"run_state":1},"status":"aligned"})");
  EXPECT_EQ(compact(to_json(GepaDeploymentCandidate{"c3", "heldout_best"})),
            R"({"id":"c3","rule":"heldout_best"})");
}

TEST(RunResultPartsTest, ReadersAcceptObjectsAndExactArrays) {
  // Keys may come in any order, and the integer 7 is read as the floating-point score 7.0.
  auto integer_score = read_candidate_identity(json_of(R"({"split":"heldout","score":7,"id":"a"})"));
  ASSERT_TRUE(integer_score.ok());
  ASSERT_TRUE(integer_score->score.has_value());
  EXPECT_EQ(*integer_score->score, 7.0);

  auto extra_key = read_candidate_identity(json_of(R"({"id":"a","split":"train","x":[1]})"));
  ASSERT_TRUE(extra_key.ok());

  // The array order is id, score, split. A missing score needs a null in its place, or the split
  // would move into the score's position.
  auto positional = read_candidate_identity(json_of(R"(["a", null, "train"])"));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(*positional, (GepaCandidateIdentity{"a", std::nullopt, "train"}));

  // Null is a valid value for the authorities. Leaving the element or key out is an error, as the
  // failure cases show.
  auto null_authorities = read_reconciliation_status(json_of(R"(["incomplete", null])"));
  ASSERT_TRUE(null_authorities.ok());
  EXPECT_TRUE(null_authorities->authorities.is_null());

  auto measurement = read_heldout_measurement(json_of(R"(["a", 0.5])"));
  ASSERT_TRUE(measurement.ok());
  EXPECT_EQ(measurement->score, 0.5);
}

TEST(RunResultPartsTest, ReaderFailures) {
  // The cases call different readers with different result types, so the table stores the finished
  // error text and not the call.
  struct Case {
    const char* name;
    std::string error;
    const char* part;
  };
  // An array must have exactly as many elements as the struct has fields; too few and too many
  // both fail. The two-element identity ["a", 1] reports length 2 against 3. Values are not
  // converted: the text "1" is no score and the number 1 is no id.
  const Case cases[] = {
      {"identity without split", error_text(read_candidate_identity(json_of(R"({"id":"a"})"))),
       "missing field `split`"},
      {"identity score as text",
       error_text(read_candidate_identity(json_of(R"({"id":"a","split":"train","score":"1"})"))),
       "invalid type"},
      {"identity id as number",
       error_text(read_candidate_identity(json_of(R"({"id":1,"split":"train"})"))), "invalid type"},
      {"identity short array", error_text(read_candidate_identity(json_of(R"(["a", 1])"))),
       "invalid length 2, expected struct GepaCandidateIdentity with 3 elements"},
      {"identity long array",
       error_text(read_candidate_identity(json_of(R"(["a", 1, "train", 2])"))), "invalid length"},
      {"measurement without score in array",
       error_text(read_heldout_measurement(json_of(R"(["a"])"))),
       "invalid length 1, expected struct GepaHeldoutMeasurement with 2 elements"},
      {"deployment short array", error_text(read_deployment_candidate(json_of(R"(["a"])"))),
       "invalid length 1, expected struct GepaDeploymentCandidate with 2 elements"},
      {"deployment without rule", error_text(read_deployment_candidate(json_of(R"({"id":"a"})"))),
       "missing field `rule`"},
      {"reconciliation without authorities",
       error_text(read_reconciliation_status(json_of(R"({"status":"aligned"})"))),
       "missing field `authorities`"},
      {"reconciliation short array",
       error_text(read_reconciliation_status(json_of(R"(["aligned"])"))),
       "invalid length 1, expected struct GepaReconciliationStatus with 2 elements"},
      {"identity as text", error_text(read_candidate_identity(Json("a"))),
       "expected struct GepaCandidateIdentity"},
  };
  for (const auto& c : cases) EXPECT_TRUE(contains(c.error, c.part)) << c.name << ": " << c.error;
}

// ---- Selection ----

SelectionCandidate candidate(std::string id, std::string source, std::optional<double> train,
                             std::optional<double> heldout = std::nullopt) {
  return SelectionCandidate{std::move(id), std::move(source), train, heldout};
}

TEST(SelectionTest, DeploymentRuleChoosesItsCandidateOrFallsBack) {
  struct Case {
    const char* rule;
    std::optional<std::size_t> selected;
    std::optional<std::size_t> heldout;
    std::optional<std::size_t> deployment;
    std::string_view canonical;
  };
  // The rule text is trimmed, case is ignored and a hyphen counts as an underscore, so "
  // Heldout-Best\t" equals "heldout_best"; "heldout" and "heldout-winner" mean the same rule.
  // Anything else, such as "held_out", becomes the optimization rule. If the candidate a rule asks
  // for is absent, the other one is used: the held-out rule with selected 0 and no held-out index
  // deploys 0. The stored rule still names the one asked for.
  const Case cases[] = {
      {" Heldout-Best\t", 0, 1, 1, kRuleHeldoutBest},
      {"  HELDOUT-WINNER ", 0, 1, 1, kRuleHeldoutBest},
      {"heldout", std::nullopt, 1, 1, kRuleHeldoutBest},
      {"heldout_best", 0, std::nullopt, 0, kRuleHeldoutBest},
      {"optimization_selected", 0, 1, 0, kRuleOptimizationSelected},
      {"", std::nullopt, 1, 1, kRuleOptimizationSelected},
      {"held_out", 0, 1, 0, kRuleOptimizationSelected},
      {"heldout_best", std::nullopt, std::nullopt, std::nullopt, kRuleHeldoutBest},
  };
  for (const auto& c : cases) {
    CandidateIdentitySet identities;
    identities.optimization_selected = c.selected;
    identities.heldout_best = c.heldout;
    // A leftover index that matches no case. It proves that the rule overwrites the old value,
    // also in the last case, where the outcome is no candidate at all.
    identities.deployment = 7;
    identities.apply_deployment_rule(c.rule);
    EXPECT_EQ(identities.deployment, c.deployment) << c.rule;
    EXPECT_EQ(identities.deployment_rule, c.canonical) << c.rule;
  }
}

TEST(SelectionTest, ImprovementVerdict) {
  struct Case {
    const char* name;
    std::vector<SelectionCandidate> candidates;
    std::optional<std::size_t> selected;
    std::string_view verdict;
  };
  // The baseline is the train score of the seed, or of the first candidate if no seed has a score.
  // The selection must be strictly better: in the "equal" case 0.5 against the seed's 0.5 is no
  // improvement, and the 0.9 listed before the seed does not matter. If the first candidate is
  // unscored too, the search for a baseline ends there, so a selected 0.8 is inconclusive. An
  // index past the end, such as 4 in a list of one, counts as no selection.
  const Case cases[] = {
      {"only the seed, selected", {candidate("s", "seed", 0.5)}, 0, "no_measured_improvement"},
      {"better than the seed",
       {candidate("s", "seed", 0.5), candidate("c", "proposer", 0.7)},
       1,
       "improvement_demonstrated"},
      {"equal to the seed",
       {candidate("c", "proposer", 0.9), candidate("s", "seed", 0.5),
        candidate("d", "proposer", 0.5)},
       2,
       "no_measured_improvement"},
      {"no seed: the first candidate is the baseline",
       {candidate("a", "proposer", 0.4), candidate("b", "proposer", 0.6)},
       1,
       "improvement_demonstrated"},
      {"unscored seed: the first candidate is the baseline",
       {candidate("a", "proposer", 0.9), candidate("s", "seed", std::nullopt),
        candidate("b", "proposer", 0.8)},
       2,
       "no_measured_improvement"},
      {"no baseline, scored selection",
       {candidate("a", "proposer", std::nullopt), candidate("b", "proposer", 0.8)},
       1,
       "inconclusive"},
      {"no baseline, unscored selection",
       {candidate("a", "proposer", std::nullopt)},
       0,
       "no_measured_improvement"},
      {"baseline, no selection", {candidate("s", "seed", 0.5)}, std::nullopt,
       "no_measured_improvement"},
      {"selection past the end", {candidate("a", "proposer", std::nullopt)}, 4,
       "no_measured_improvement"},
      {"no candidates", {}, std::nullopt, "no_measured_improvement"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(improvement_verdict(c.candidates, c.selected), c.verdict) << c.name;
  }
}

TEST(SelectionTest, LedgerFigures) {
  // An empty ledger has no cost, which is different from a cost of zero.
  const auto empty = ledger_figures({});
  EXPECT_FALSE(empty.non_empty());
  EXPECT_EQ(empty.cost(), std::nullopt);

  // Negative zero is not treated as a negative cost. The sum is 0.25 + 0.5 = 0.75, exact in
  // binary, so it can be compared directly.
  const auto known = ledger_figures({0.25, 0.5, -0.0});
  EXPECT_EQ(known.count, 3u);
  EXPECT_EQ(known.cost(), 0.75);

  // One missing, negative, infinite or NaN entry makes the total unknown; there is no partial sum.
  // The entries are still counted, because the count is later compared with the number of
  // rollouts.
  const std::vector<std::vector<std::optional<double>>> incomplete = {
      {0.25, std::nullopt}, {0.25, -0.01}, {INFINITY}, {std::nan("")}};
  for (const auto& costs : incomplete) {
    const auto figures = ledger_figures(costs);
    EXPECT_EQ(figures.count, costs.size());
    EXPECT_FALSE(figures.complete);
    EXPECT_EQ(figures.cost(), std::nullopt);
  }
}

TEST(SelectionTest, ReconciliationStatus) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> costs;
    std::uint64_t rollouts;
    std::optional<double> run_cost;  // nullopt: the ledger cost
    // Decides which run cost is passed. When false, the ledger's own cost is used, so the two
    // costs agree and the outcome depends on the counts and on whether the cost is known.
    bool run_cost_given;
    std::string_view status;
    const char* authorities;
  };
  // Differing counts outrank an unknown cost: two entries with one negative cost against 3
  // rollouts are divergent, while a missing cost with equal counts is incomplete. An empty ledger
  // is incomplete even with 0 rollouts, and its count is written as null, not 0. Costs may differ
  // slightly: 1e-10 apart is aligned, 1e-8 apart is divergent.
  const Case cases[] = {
      {"empty ledger", {}, 0, std::nullopt, false, "incomplete",
       R"({"run_state":{"cost_usd":null,"rollouts":0},"usage_ledger":{"cost_usd":null,"rollouts":null}})"},
      {"three known entries, three rollouts", {0.25, 0.25, 0.5}, 3, std::nullopt, false,
       "aligned",
       R"({"run_state":{"cost_usd":1.0,"rollouts":3},"usage_ledger":{"cost_usd":1.0,"rollouts":3}})"},
      {"three known entries, four rollouts", {0.25, 0.25, 0.5}, 4, std::nullopt, false,
       "divergent", nullptr},
      {"five entries, four rollouts, costs agree", {0.1, 0.1, 0.1, 0.1, 0.1}, 4, std::nullopt,
       false, "divergent", nullptr},
      {"missing cost, counts agree", {0.25, std::nullopt}, 2, std::nullopt, false, "incomplete",
       R"({"run_state":{"cost_usd":null,"rollouts":2},"usage_ledger":{"cost_usd":null,"rollouts":2}})"},
      {"negative cost, counts differ", {0.25, -1.0}, 3, std::nullopt, false, "divergent",
       nullptr},
      {"costs within tolerance", {0.5}, 1, 0.5 + 1e-10, true, "aligned", nullptr},
      {"costs apart", {0.5}, 1, 0.5 + 1e-8, true, "divergent", nullptr},
      {"run cost known, ledger not", {std::nullopt}, 1, 0.5, true, "incomplete", nullptr},
  };
  for (const auto& c : cases) {
    const auto ledger = ledger_figures(c.costs);
    const auto run_cost = c.run_cost_given ? c.run_cost : ledger.cost();
    const auto status = reconciliation_status(c.rollouts, ledger, run_cost);
    EXPECT_EQ(status.status, c.status) << c.name;
    // A null pointer marks the cases that check the status alone.
    if (c.authorities != nullptr) {
      EXPECT_TRUE(json::same_value(status.authorities, json_of(c.authorities)))
          << c.name << ": " << compact(status.authorities);
    }
  }
}

TEST(SelectionTest, AuthorityValueOfAFinishedRun) {
  // The candidate with the best train score (cand_a, 0.75) and the one with the best held-out
  // score (cand_b, 0.5) differ, so a mix-up of the two roles or of the two scores becomes visible.
  // cand_a has no held-out score.
  const std::vector<SelectionCandidate> candidates = {
      candidate("seed_1", "seed", 0.5, 0.25),
      candidate("cand_a", "proposer", 0.75),
      candidate("cand_b", "proposer", 0.625, 0.5),
  };
  CandidateIdentitySet identities;
  identities.optimization_selected = 1;
  identities.heldout_best = 2;
  // Comes after both indexes are set, since it picks from them. The hyphenated spelling must
  // appear as "heldout_best" in the output.
  identities.apply_deployment_rule("heldout-best");
  const auto ledger = ledger_figures({0.25, 0.5});

  // Three rollouts against two ledger entries give "divergent" although both costs are 0.75. The
  // verdict compares train scores, 0.75 against the seed's 0.5. The measurement list follows the
  // order of the candidates and leaves out cand_a, which was not measured.
  const Json value = selection_authority_value(candidates, identities, 3, ledger, ledger.cost());
  const Json expected = json_of(R"({
    "cost_authority": {"source": "manifest", "value": 0.75},
    "deployment_candidate": {"id": "cand_b", "rule": "heldout_best"},
    "heldout_best_candidate": {"id": "cand_b", "score": 0.5, "split": "heldout"},
    "heldout_measurements_by_candidate": [{"id": "seed_1", "score": 0.25},
                                          {"id": "cand_b", "score": 0.5}],
    "improvement_verdict": "improvement_demonstrated",
    "optimization_selected_candidate": {"id": "cand_a", "score": 0.75, "split": "train"},
    "reconciliation_status": {
      "authorities": {"run_state": {"cost_usd": 0.75, "rollouts": 3},
                      "usage_ledger": {"cost_usd": 0.75, "rollouts": 2}},
      "status": "divergent"},
    "rollout_count_authority": {"source": "run_state", "value": 3}
  })");
  EXPECT_TRUE(json::same_value(value, expected)) << json::write_pretty(value);
}

TEST(SelectionTest, AuthorityValueWithoutCandidatesOrCost) {
  CandidateIdentitySet identities;
  // The rule then copies this index into the deployment as well. Both must give null in the output
  // and must not be used to read from the empty list.
  identities.optimization_selected = 0;  // past the end of an empty list
  identities.apply_deployment_rule("optimization_selected");
  const Json value = selection_authority_value({}, identities, 0, ledger_figures({}), std::nullopt);
  EXPECT_TRUE(value.at("optimization_selected_candidate").is_null());
  EXPECT_TRUE(value.at("heldout_best_candidate").is_null());
  EXPECT_TRUE(value.at("deployment_candidate").is_null());
  EXPECT_EQ(compact(value.at("heldout_measurements_by_candidate")), "[]");
  // Without a cost the source changes from "manifest" to "incomplete", so a reader can tell an
  // unknown cost from a known one.
  EXPECT_EQ(compact(value.at("cost_authority")), R"({"source":"incomplete","value":null})");
  EXPECT_EQ(value.at("reconciliation_status").at("status"), "incomplete");
  // All eight keys are present even when there is nothing to report; absent entries are written as
  // null or as an empty list.
  EXPECT_EQ(value.size(), 8u);
}

// ---- Run result record ----

GepaRunResult sample_result() {
  GepaRunResult result;
  result.best_candidate = Json{{"candidate_id", "cand_b"}, {"source", "proposer"}};
  const ArtifactPaths paths("/out", "r1");
  // Fills the path members from one root and run id. The manifest ends up inside the run
  // directory, while the run registry lies directly under the root.
  set_run_result_paths(result, paths);
  result.artifact_refs = {ArtifactRef{"/out/r1/best_candidate.json", "best_candidate",
                                      std::string(64, '0'), 10, "release_evidence"}};
  result.cost_usd = 0.75;
  result.usage = Json{{"prompt_tokens", 1u}, {"completion_tokens", 2u}};
  result.state_history = Json::array({Json{{"from", "created"}, {"to", "initializing"}}});
  const std::vector<SelectionCandidate> candidates = {candidate("seed_1", "seed", 0.5, 0.25),
                                                      candidate("cand_b", "proposer", 0.625, 0.5)};
  CandidateIdentitySet identities;
  // Both roles point at cand_b, so the train score 0.625 and the held-out score 0.5 belong to the
  // same candidate.
  identities.optimization_selected = 1;
  identities.heldout_best = 1;
  identities.apply_deployment_rule("heldout_best");
  // Two entries that add up to 0.75. Together with the 2 rollouts passed below and the same cost,
  // this makes the sample "aligned"; tests that check the status depend on these numbers agreeing.
  const auto ledger = ledger_figures({0.25, 0.5});
  apply_selection_to_result(result,
                            selection_authority_value(candidates, identities, 2, ledger,
                                                      ledger.cost()),
                            Json{{"mode", "sync"}});
  return result;
}

// The fourteen keys an object must contain. The cost is not among them, although it sits between
// required fields in the array form.
const char* const kRequiredKeys[] = {
    "best_candidate",          "manifest_path",       "event_feed_path",
    "normalized_event_feed_path", "cache_profile_path", "candidate_registry_path",
    "frontier_path",           "score_chart_path",    "storage_report_path",
    "run_registry_path",       "workspace_db_path",   "artifact_refs",
    "usage",                   "state_history"};

// The typed members are checked against the inputs of the sample: the selected identity carries
// the train score 0.625, not the held-out 0.5. The two authority entries and the pipeline are kept
// as plain JSON.
TEST(RunResultTest, SelectionEntriesAreCopiedIntoTheResult) {
  const GepaRunResult result = sample_result();
  ASSERT_TRUE(result.optimization_selected_candidate.has_value());
  EXPECT_EQ(*result.optimization_selected_candidate,
            (GepaCandidateIdentity{"cand_b", 0.625, "train"}));
  ASSERT_TRUE(result.deployment_candidate.has_value());
  EXPECT_EQ(result.deployment_candidate->rule, "heldout_best");
  EXPECT_EQ(result.heldout_measurements_by_candidate.size(), 2u);
  EXPECT_EQ(result.improvement_verdict, "improvement_demonstrated");
  ASSERT_TRUE(result.reconciliation_status.has_value());
  EXPECT_EQ(result.reconciliation_status->status, "aligned");
  EXPECT_EQ(compact(result.rollout_count_authority), R"({"source":"run_state","value":2})");
  EXPECT_EQ(compact(result.cost_authority), R"({"source":"manifest","value":0.75})");
  EXPECT_EQ(compact(result.resolved_pipeline), R"({"mode":"sync"})");
  EXPECT_EQ(result.manifest_path, "/out/r1/result_manifest.json");
  EXPECT_EQ(result.run_registry_path, "/out/run_registry.jsonl");
}

TEST(RunResultTest, UnreadableSelectionEntriesLeaveFieldsAbsent) {
  // Starts from a filled result on purpose: fields that end up absent prove that old values are
  // cleared and not kept when the new entry cannot be read.
  GepaRunResult result = sample_result();
  // Each entry is broken in its own way: a missing split, a short array, a number where text is
  // expected, a list element without an id. The two authority keys are left out altogether and
  // must become null. None of this is reported as an error; the fields just end up empty.
  const Json broken = json_of(R"({
    "optimization_selected_candidate": {"id": "x"},
    "heldout_best_candidate": null,
    "deployment_candidate": ["only-id"],
    "heldout_measurements_by_candidate": [{"id": "ok"}, {"score": 1}],
    "improvement_verdict": 3,
    "reconciliation_status": {"status": 1, "authorities": null}
  })");
  apply_selection_to_result(result, broken, Json());
  EXPECT_FALSE(result.optimization_selected_candidate.has_value());
  EXPECT_FALSE(result.heldout_best_candidate.has_value());
  EXPECT_FALSE(result.deployment_candidate.has_value());
  EXPECT_TRUE(result.heldout_measurements_by_candidate.empty());
  EXPECT_FALSE(result.improvement_verdict.has_value());
  EXPECT_FALSE(result.reconciliation_status.has_value());
  EXPECT_TRUE(result.rollout_count_authority.is_null());
  EXPECT_TRUE(result.cost_authority.is_null());

  // An object in place of the list is treated like an unreadable list and leaves it empty.
  apply_selection_to_result(result, json_of(R"({"heldout_measurements_by_candidate": {}})"), Json());
  EXPECT_TRUE(result.heldout_measurements_by_candidate.empty());
}

TEST(RunResultTest, WriterLeavesOutOnlyAnAbsentCorrelation) {
  GepaRunResult result = sample_result();
  // An infinite cost is written as null, the same as an absent one. The key itself stays, as it
  // does for the held-out candidate reset below.
  result.cost_usd = INFINITY;
  result.heldout_best_candidate.reset();
  const Json written = to_json(result);
  EXPECT_EQ(written.size(), 24u);
  EXPECT_FALSE(written.contains("correlation"));
  EXPECT_TRUE(written.at("cost_usd").is_null());
  EXPECT_TRUE(written.at("heldout_best_candidate").is_null());
  // The object is written in key order, so artifact_refs comes first although best_candidate leads
  // the field order.
  EXPECT_EQ(written.begin().key(), "artifact_refs");

  // With the correlation set, the count rises from 24 to 25. It is the one key whose presence
  // depends on the value.
  result.correlation = Json{{"experiment_id", "e1"}};
  const Json with_correlation = to_json(result);
  EXPECT_EQ(with_correlation.size(), 25u);
  EXPECT_EQ(compact(with_correlation.at("correlation")), R"({"experiment_id":"e1"})");
}

TEST(RunResultTest, ManifestReadsBackWithoutItsExtraKeys) {
  const Json written = to_json(sample_result());
  // Keys that a manifest holds beyond the record itself. Reading must tolerate them, and writing
  // the result again must give exactly the keys from before they were added.
  Json manifest = written;
  manifest["optimizer_terminal_cursor"] = 41u;
  manifest["optimizer_enrichment_cursor"] = 42u;
  manifest["stopped_by"] = Json{{"kind", "max_generations"}};
  manifest["tresslin_workflow"] = Json{{"enabled", false}};

  auto from_value = read_run_result(manifest);
  ASSERT_TRUE(from_value.ok()) << from_value.error().to_string();
  EXPECT_TRUE(json::same_value(to_json(*from_value), written));

  // White space after the value is accepted, but other text after it is refused, as the last check
  // shows.
  auto from_text = read_run_result_text(json::write_pretty(manifest) + "\n  ");
  ASSERT_TRUE(from_text.ok()) << from_text.error().to_string();
  EXPECT_TRUE(json::same_value(to_json(*from_text), written));

  EXPECT_FALSE(read_run_result_text(json::write_pretty(manifest) + " x").ok());
}

TEST(RunResultTest, RequiredKeysOnlyTakeTheDefaults) {
  const Json full = to_json(sample_result());
  Json minimal = Json::object();
  // Copies the required keys with their real values, so a failure points at a key missing from the
  // list and not at a bad value.
  for (const char* key : kRequiredKeys) minimal[key] = full.at(key);

  auto read = read_run_result(minimal);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(read->heldout_measurements_by_candidate.empty());
  EXPECT_FALSE(read->correlation.has_value());
  EXPECT_FALSE(read->cost_usd.has_value());

  const Json back = to_json(*read);
  // The fourteen given keys come back with ten more: the nine nulls checked below and the empty
  // measurement list. The correlation stays out.
  EXPECT_EQ(back.size(), 24u);
  for (const char* key :
       {"cost_usd", "optimization_selected_candidate", "heldout_best_candidate",
        "deployment_candidate", "improvement_verdict", "rollout_count_authority",
        "cost_authority", "reconciliation_status", "resolved_pipeline"}) {
    EXPECT_TRUE(back.at(key).is_null()) << key;
  }
  EXPECT_EQ(compact(back.at("heldout_measurements_by_candidate")), "[]");
}

TEST(RunResultTest, FirstMissingRequiredKeyIsNamedInFieldOrder) {
  const Json full = to_json(sample_result());
  struct Case {
    std::vector<const char*> removed;
    const char* named;
  };
  // When two keys are missing, the earlier one in field order is named, whatever the order of
  // removal. The third case rules out alphabetical order: artifact_refs would come first there,
  // but workspace_db_path is reported.
  const Case cases[] = {
      {{"state_history"}, "state_history"},
      {{"usage", "manifest_path"}, "manifest_path"},
      {{"workspace_db_path", "artifact_refs"}, "workspace_db_path"},
      {{"best_candidate"}, "best_candidate"},
  };
  for (const auto& c : cases) {
    Json value = full;
    for (const char* key : c.removed) value.erase(key);
    auto read = read_run_result(value);
    ASSERT_FALSE(read.ok()) << c.named;
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
    EXPECT_TRUE(contains(read.error().to_string(), std::string("missing field `") + c.named + "`"))
        << read.error().to_string();
  }
}

TEST(RunResultTest, FieldTypes) {
  const Json full = to_json(sample_result());
  struct Case {
    const char* key;
    Json value;
    bool accepted;
  };
  // Required means present, not non-null: best_candidate, usage and state_history hold free JSON
  // and accept null. Paths and lists do not. A deployment candidate without a rule makes the whole
  // read fail here, whereas copying a selection into a result leaves such a field absent.
  const Case cases[] = {
      {"best_candidate", nullptr, true},
      {"usage", nullptr, true},
      {"state_history", nullptr, true},
      {"cost_usd", 3, true},
      {"cost_usd", nullptr, true},
      {"correlation", nullptr, true},
      {"resolved_pipeline", nullptr, true},
      {"manifest_path", nullptr, false},
      {"frontier_path", 5, false},
      {"artifact_refs", nullptr, false},
      {"heldout_measurements_by_candidate", nullptr, false},
      {"cost_usd", "0.5", false},
      {"improvement_verdict", 1, false},
      {"deployment_candidate", Json{{"id", "x"}}, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that a single key differs from a valid record.
    Json value = full;
    value[c.key] = c.value;
    auto read = read_run_result(value);
    EXPECT_EQ(read.ok(), c.accepted) << c.key << " = " << compact(c.value) << ": "
                                     << error_text(read);
  }

  Json integer_cost = full;
  integer_cost["cost_usd"] = 3;
  EXPECT_EQ(read_run_result(integer_cost)->cost_usd, 3.0);

  // A null correlation reads as absent, and the writer then leaves the key out, so null does not
  // come back as null.
  Json null_correlation = full;
  null_correlation["correlation"] = nullptr;
  auto read = read_run_result(null_correlation);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->correlation.has_value());
  EXPECT_FALSE(to_json(*read).contains("correlation"));
}

TEST(RunResultTest, ArrayForm) {
  const Json full = to_json(sample_result());
  const GepaRunResult result = sample_result();
  Json elements = Json::array();
  // The array follows the declared field order, which differs from the key order of the written
  // object. It has 25 elements, not 24, because an absent correlation still needs its place.
  for (const auto& field : GepaRunResult::spec().fields) {
    const Json value = field.write(result);
    elements.push_back(value);
  }
  ASSERT_EQ(elements.size(), 25u);

  auto whole = read_run_result(elements);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_TRUE(json::same_value(to_json(*whole), full));

  // Fifteen elements is the shortest accepted form: the fourteen required fields and the cost,
  // which lies among them. The fields after that take their defaults.
  Json fifteen(elements.begin(), elements.begin() + 15);
  auto shortest = read_run_result(fifteen);
  ASSERT_TRUE(shortest.ok()) << shortest.error().to_string();
  EXPECT_TRUE(shortest->heldout_measurements_by_candidate.empty());
  EXPECT_TRUE(shortest->resolved_pipeline.is_null());
  EXPECT_EQ(shortest->cost_usd, 0.75);

  // One element fewer cuts off a required field. The message gives the length found and the full
  // field count of 25.
  Json fourteen(elements.begin(), elements.begin() + 14);
  EXPECT_TRUE(contains(error_text(read_run_result(fourteen)),
                       "invalid length 14, expected struct GepaRunResult with 25 elements"));

  // One element more than there are fields is refused, even though it is null.
  Json twenty_six = elements;
  twenty_six.push_back(nullptr);
  EXPECT_FALSE(read_run_result(twenty_six).ok());
}

TEST(RunResultTest, InputMustBeAnObjectOrArray) {
  for (const Json& value : {Json("x"), Json(3), Json(nullptr), Json(true)}) {
    auto read = read_run_result(value);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(contains(read.error().to_string(), "invalid type"));
    EXPECT_TRUE(contains(read.error().to_string(), "expected struct GepaRunResult"));
  }
}

TEST(RunResultTest, CompleteResultNeedsBestCandidateAndManifestPath) {
  struct Case {
    const char* value;
    bool complete;
  };
  // The check asks for the two keys in an object and does not look at their values: a null
  // best_candidate passes. A "completed" status does not replace the missing key, and key names
  // inside an array element or a plain text do not count.
  const Case cases[] = {
      {R"({"best_candidate": null, "manifest_path": "/m"})", true},
      {R"({"manifest_path": "/m", "status": "completed"})", false},
      {R"({"best_candidate": {}})", false},
      {R"([{"best_candidate": 1, "manifest_path": 2}])", false},
      {R"("best_candidate manifest_path")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_complete_run_result(json_of(c.value)), c.complete) << c.value;
}

TEST(RunResultTest, EvidenceReferencesInOrder) {
  quarn_test::ScratchDir scratch;
  const ArtifactPaths paths(scratch.path(), "r1");
  ASSERT_TRUE(paths.create().ok());
  // Eight of the nine files that get a reference. The run registry is held back for the failure
  // check below.
  const fs::path files[] = {
      paths.best_candidate_path(),   paths.candidate_registry_path(),
      paths.frontier_path(),         paths.score_chart_path(),
      paths.event_feed_path(),       paths.normalized_event_feed_path(),
      paths.cache_profile_path(),    paths.storage_report_path(),
  };
  // Each file contains its own name, which gives it a known size without extra test data.
  for (const auto& file : files) ASSERT_TRUE(paths.write_text(file, file.filename().string()).ok());

  // A file that does not exist makes the whole call fail with an input/output error; the reference
  // is not silently skipped.
  auto missing_registry = run_result_artifact_refs(paths);
  ASSERT_FALSE(missing_registry.ok());
  EXPECT_EQ(missing_registry.error().kind(), ErrorKind::Io);

  ASSERT_TRUE(paths.write_text(paths.run_registry_path(), "{}\n").ok());
  auto refs = run_result_artifact_refs(paths);
  ASSERT_TRUE(refs.ok()) << refs.error().to_string();
  // The order is part of the expectation. The storage report is the one entry kept as "local_ops";
  // the others are release evidence.
  const std::pair<const char*, const char*> expected[] = {
      {"best_candidate", "release_evidence"},
      {"candidate_registry", "release_evidence"},
      {"frontier", "release_evidence"},
      {"score_chart_svg", "release_evidence"},
      {"events_jsonl", "release_evidence"},
      {"events_normalized_jsonl", "release_evidence"},
      {"cache_profile", "release_evidence"},
      {"storage_report", "local_ops"},
      {"run_registry_jsonl", "release_evidence"},
  };
  // Stops the test on unequal sizes, because the loop indexes the expected table by the number of
  // references.
  ASSERT_EQ(refs->size(), std::size(expected));
  for (std::size_t i = 0; i < refs->size(); ++i) {
    EXPECT_EQ((*refs)[i].kind, expected[i].first);
    EXPECT_EQ((*refs)[i].retention, expected[i].second);
  }
  EXPECT_EQ(refs->back().path, paths.run_registry_path().string());
  // The size is taken from the file: "best_candidate.json" has 19 characters, so 19 bytes were
  // written.
  EXPECT_EQ(refs->front().bytes, std::string("best_candidate.json").size());
}

}  // namespace
