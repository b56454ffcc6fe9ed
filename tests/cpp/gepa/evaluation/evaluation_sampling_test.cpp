/*
 * Checks how rows are drawn into minibatches and how the rows still waiting for a score are found.
 * The sampling tests call minibatch_rows on small generated lists and compare the drawn ids with a
 * shuffle order, a label pattern or windows worked out by hand. The later tests hold two answers
 * to one question against each other: a lookup through SharedRows against a scan, and remembered
 * done ids and open rows against a fresh pass over scores and failures. The last two keep one
 * evaluation alive across many edits, so whatever it remembered from earlier steps is tested too.
 */
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "support/outcome.hpp"

namespace {

using quarn_optimizer_platform::Json;
namespace engine = quarn_gepa::engine;
namespace config = quarn_optimizer_platform::config;
using quarn_gepa::minibatch_rows;

std::vector<Json> rows_with_ids(std::size_t count) {
  std::vector<Json> rows;
  for (std::size_t i = 0; i < count; ++i) rows.push_back(Json{{"task_id", "t" + std::to_string(i)}});
  return rows;
}

// Turns rows into comparable strings in draw order, so a comparison of two results is sensitive to
// order as well as membership.
std::vector<std::string> ids_of(const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    // A row without "task_id" is represented by its JSON text, because indexing a const Json with
    // a missing key is not allowed.
    ids.push_back(row.contains("task_id") ? row["task_id"].get<std::string>() : row.dump());
  }
  return ids;
}

config::GepaBatchSamplerConfig sampler(const std::string& name) {
  config::GepaBatchSamplerConfig settings;
  settings.name = name;
  return settings;
}

TEST(EvaluationSampling, SeededShuffleIsStableAndMovesWithTheProposal) {
  const auto rows = rows_with_ids(20);
  const auto first = minibatch_rows(rows, sampler("seeded_shuffle"), 8, 0, 0, 1);
  ASSERT_EQ(first.size(), 8U);
  // The same arguments must give the same draw, since no generator state is passed in or kept by
  // the test.
  EXPECT_EQ(ids_of(first), ids_of(minibatch_rows(rows, sampler("seeded_shuffle"), 8, 0, 0, 1)));
  // Moving only the proposal from 0 to 1 must change the ordered ids; a different order of the
  // same rows would satisfy this too.
  EXPECT_NE(ids_of(first), ids_of(minibatch_rows(rows, sampler("seeded_shuffle"), 8, 0, 1, 1)));
  // The order is the shuffle order of the mapped sampler name.
  const auto order = quarn_gepa::deterministic_shuffle_indices(rows, "seeded_shuffle", 0, 0);
  // The draw is the first eight entries of the full permutation of 20 indices, taken in
  // permutation order and not sorted back into row order.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], rows[order[i]]);
}

// A pool no larger than the requested size comes back whole and in its original order, whichever
// sampler is named. The shuffle is visible only when there is something to leave out.
TEST(EvaluationSampling, SmallPoolsAndSizes) {
  const auto five = rows_with_ids(5);
  for (const char* name : {"seeded_shuffle", "stratified", "ordered_epoch", "epoch_shuffled"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(minibatch_rows(five, sampler(name), 8, 3, 1, 2), five);
    // The boundary case: five rows for a request of five still keep list order, although
    // generation 3 and proposal 1 would otherwise move the draw.
    EXPECT_EQ(minibatch_rows(five, sampler(name), 5, 3, 1, 2), five);
  }
  // A requested size of 0 is raised to 1, so a non-empty pool still yields a row. The empty pool
  // on the next line yields nothing even for a size of 8.
  EXPECT_EQ(minibatch_rows(rows_with_ids(3), sampler("seeded_shuffle"), 0, 0, 0, 1).size(), 1U);
  EXPECT_TRUE(minibatch_rows({}, sampler("seeded_shuffle"), 8, 0, 0, 1).empty());
}

TEST(EvaluationSampling, SamplerNamesAreNormalized) {
  const auto rows = rows_with_ids(12);
  const auto stratified = minibatch_rows(rows, sampler("stratified"), 4, 1, 0, 1);
  // Padding, capitals and hyphens in the name make no difference, and the longer name is an alias
  // that selects the same sampler as "stratified".
  EXPECT_EQ(minibatch_rows(rows, sampler("  Stratified-By-Field "), 4, 1, 0, 1), stratified);
  // Unknown names draw as "seeded_shuffle", keyed with that name.
  EXPECT_EQ(minibatch_rows(rows, sampler("bogus"), 4, 1, 0, 1),
            minibatch_rows(rows, sampler("seeded_shuffle"), 4, 1, 0, 1));
  // One stratum: the seeded shuffle's picking rule over the stratified keys.
  const auto order = quarn_gepa::deterministic_shuffle_indices(rows, "stratified", 1, 0);
  // These rows carry no "metadata", so they share one stratum and taking turns reduces to the
  // shuffle order. The shuffle here is keyed with "stratified" and generation 1, which is why the
  // order is computed with those arguments.
  for (std::size_t i = 0; i < stratified.size(); ++i) EXPECT_EQ(stratified[i], rows[order[i]]);
}

TEST(EvaluationSampling, StratifiedTakesTurnsAcrossLabels) {
  std::vector<Json> rows;
  for (int i = 0; i < 6; ++i) rows.push_back(Json{{"task_id", "e" + std::to_string(i)}, {"metadata", {{"difficulty", "easy"}}}});
  // The padding matters to the expected pattern: a space sorts before letters, so an untrimmed "
  // hard " would come ahead of "easy" and the turns would start with "h".
  for (int i = 0; i < 2; ++i) rows.push_back(Json{{"task_id", "h" + std::to_string(i)}, {"metadata", {{"difficulty", " hard "}}}});
  const auto picked = minibatch_rows(rows, sampler("stratified"), 4, 0, 0, 1);
  ASSERT_EQ(picked.size(), 4U);
  std::string labels;
  // The first letter of the id stands for the stratum, "e" or "h", so the string shows the turns
  // without fixing which row of a stratum is drawn.
  for (const auto& row : picked) labels += row["task_id"].get<std::string>().substr(0, 1);
  // Four picks over two strata take two from each: the two hard rows are both used, while four of
  // the six easy rows stay out.
  EXPECT_EQ(labels, "eheh");

  // A number is its JSON text, a missing value "default": three strata.
  std::vector<Json> mixed = {Json{{"task_id", "a"}, {"metadata", {{"difficulty", 3}}}},
                             Json{{"task_id", "b"}, {"metadata", {{"difficulty", 3}}}},
                             Json{{"task_id", "c"}},
                             Json{{"task_id", "d"}},
                             Json{{"task_id", "e"}, {"metadata", {{"difficulty", "x"}}}},
                             Json{{"task_id", "f"}, {"metadata", {{"difficulty", "x"}}}}};
  const auto three = minibatch_rows(mixed, sampler("stratified"), 3, 0, 0, 1);
  std::vector<std::string> picked_ids = ids_of(three);
  // "3" < "default" < "x" byte-wise: one of each, in that order.
  ASSERT_EQ(picked_ids.size(), 3U);
  // Within a stratum the shuffle decides, so either of its two rows is accepted; only the order of
  // the strata is fixed.
  EXPECT_TRUE(picked_ids[0] == "a" || picked_ids[0] == "b");
  EXPECT_TRUE(picked_ids[1] == "c" || picked_ids[1] == "d");
  EXPECT_TRUE(picked_ids[2] == "e" || picked_ids[2] == "f");
}

// Windows follow one another through the list without a shuffle. The start is (generation *
// per_generation + proposal) * size, modulo the row count: generation 1, proposal 1 with two
// proposals per generation gives 3 * 4 = 12, and 12 mod 10 starts at t2. A window reaching the end
// continues at t0.
TEST(EvaluationSampling, OrderedEpochWalksWindows) {
  const auto rows = rows_with_ids(10);
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::uint64_t proposal;
    std::uint64_t per_generation;
    std::vector<std::string> ids;
  };
  const Case kCases[] = {
      {"generation 0", 0, 0, 1, {"t0", "t1", "t2", "t3"}},
      {"generation 1", 1, 0, 1, {"t4", "t5", "t6", "t7"}},
      {"generation 2 wraps", 2, 0, 1, {"t8", "t9", "t0", "t1"}},
      {"two proposals per generation", 1, 1, 2, {"t2", "t3", "t4", "t5"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // "sequential-epoch" is used on purpose as the name, so the table also covers an alias for the
    // unshuffled walk.
    EXPECT_EQ(ids_of(minibatch_rows(rows, sampler("sequential-epoch"), 4, c.generation, c.proposal,
                                    c.per_generation)),
              c.ids);
  }
}

TEST(EvaluationSampling, RowsWithoutIdentityAreStillSampled) {
  std::vector<Json> rows = rows_with_ids(5);
  rows.push_back(Json{{"prompt", "no identity"}});
  bool seen = false;
  // One draw of three from six rows may miss the odd row, so up to 20 proposals are tried until it
  // turns up. The draws depend only on their arguments, so the outcome is the same on each run.
  for (std::uint64_t proposal = 0; proposal < 20 && !seen; ++proposal) {
    for (const auto& row : minibatch_rows(rows, sampler("seeded_shuffle"), 3, 0, proposal, 1)) {
      seen = seen || !row.contains("task_id");
    }
  }
  EXPECT_TRUE(seen);
}

TEST(EvaluationSampling, RowLookupByExampleId) {
  const auto rows = rows_with_ids(3);
  auto found = quarn_gepa::rollout_row_index_by_example_id(rows, "heldout", "t2");
  ASSERT_OK(found);
  // The result is a position in the list, counted from 0, so "t2" among t0, t1, t2 is 2.
  EXPECT_EQ(*found, 2U);
  const auto missing = quarn_gepa::rollout_row_index_by_example_id(rows, "heldout", "zz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "rollout outcome example_id zz is not part of active heldout rows");
  std::vector<Json> broken = {Json{{"prompt", "x"}}};
  // A list whose single row has no identity cannot match "t0", and the lookup reports an error
  // instead of an index.
  EXPECT_FALSE(quarn_gepa::rollout_row_index_by_example_id(broken, "heldout", "t0").ok());
}

// Follows one small evaluation from empty to complete. A row is done when its id appears among the
// scores or among the failures, and the next row is the first one in row_ids order that is in
// neither.
TEST(EvaluationSampling, NextUnscoredRowAndCompletion) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  std::vector<engine::RolloutScore> scores;
  std::vector<engine::FailedRolloutAttempt> failed;
  EXPECT_EQ(quarn_gepa::next_unscored_row_index(ids, scores, failed), 0U);
  scores.push_back({"a", "a", 1.0});
  EXPECT_EQ(quarn_gepa::next_unscored_row_index(ids, scores, failed), 1U);
  engine::FailedRolloutAttempt attempt;
  attempt.example_id = "b";
  failed.push_back(attempt);
  EXPECT_EQ(quarn_gepa::next_unscored_row_index(ids, scores, failed), 2U);

  engine::GepaActiveEvaluation evaluation;
  evaluation.row_ids = ids;
  evaluation.scores = scores;
  evaluation.failed_attempts = failed;
  // "a" is scored and "b" failed, which leaves "c" open.
  EXPECT_FALSE(quarn_gepa::rollout_evaluation_complete(evaluation));
  // A row scored and failed counts once.
  evaluation.failed_attempts.back().example_id = "a";
  evaluation.scores.push_back({"c", "c", 0.0});
  // Three entries now exist, but they name only "a" (twice) and "c". Two distinct ids against
  // three rows is not complete.
  EXPECT_FALSE(quarn_gepa::rollout_evaluation_complete(evaluation));
  evaluation.scores.push_back({"b", "b", 0.0});
  EXPECT_TRUE(quarn_gepa::rollout_evaluation_complete(evaluation));
  // With nothing left, the index equals the number of rows, so callers must compare it with the
  // size before using it.
  EXPECT_EQ(quarn_gepa::next_unscored_row_index(ids, evaluation.scores, evaluation.failed_attempts), 3U);

  // An entry without rows is never complete, so neither is its group.
  engine::GepaActiveCandidateEvaluation empty;
  EXPECT_FALSE(quarn_gepa::rollout_entry_complete(empty));
  // Adding the entry turns a finished evaluation into an unfinished one, although its own row_ids,
  // scores and failures are unchanged.
  evaluation.candidate_evaluations.push_back(empty);
  EXPECT_FALSE(quarn_gepa::rollout_evaluation_complete(evaluation));
  EXPECT_FALSE(quarn_gepa::rollout_evaluation_complete(engine::GepaActiveEvaluation{}));
}

// The indexed lookup answers as the scan does, error text included, on
// lists with duplicate identities, padded and numeric ids and rows without
// an identity before, between and after the matches.
TEST(EvaluationSampling, IndexedRowLookupMatchesTheScan) {
  // The generator is used directly with a modulo: the output of std::mt19937 for a given seed is
  // fixed by the standard, unlike that of the library's distributions, so a failing trial can be
  // repeated on another platform.
  std::mt19937 random(7);
  const std::vector<Json> kinds = {
      Json{{"task_id", "a"}},       Json{{"task_id", " b "}},     Json{{"task_id", 3}},
      Json{{"id", "c"}},            Json{{"task_id", ""}, {"id", "a"}},
      Json{{"prompt", "no id"}},    Json("not an object"),        Json{{"example_id", "d"}},
      Json{{"task_id", "b"}}};
  const std::vector<std::string> probes = {"a", "b", " b ", "3", "c", "d", "zz", ""};
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Json> rows;
    // Zero to six rows drawn from nine kinds, so empty lists and repeated rows both occur.
    const std::size_t count = random() % 7;
    for (std::size_t i = 0; i < count; ++i) rows.push_back(kinds[random() % kinds.size()]);
    const quarn_gepa::SharedRows shared(rows);
    for (const auto& probe : probes) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " probe '" + probe + "'");
      const auto scanned = quarn_gepa::rollout_row_index_by_example_id(rows, "heldout", probe);
      const auto indexed = quarn_gepa::rollout_row_index_by_example_id(shared, "heldout", probe);
      // Must be a fatal check: the branch below dereferences both results or reads both errors,
      // which is valid only when they agree.
      ASSERT_EQ(indexed.ok(), scanned.ok());
      if (scanned.ok()) {
        EXPECT_EQ(*indexed, *scanned);
      } else {
        EXPECT_EQ(indexed.error().message(), scanned.error().message());
        EXPECT_EQ(indexed.error().kind(), scanned.error().kind());
      }
    }
  }
}

// The done ids kept in an evaluation answer as the full scan does through a
// random history of scores and failures (repeats, ids outside the rows),
// edits of the last entry, cleared and reassigned lists, copies and a
// round trip through the stored form.
TEST(EvaluationSampling, KeptDoneIdsMatchTheScan) {
  std::mt19937 random(11);
  const std::vector<std::string> pool = {"a", "b", "c", "d", "e", "x"};
  for (int trial = 0; trial < 100; ++trial) {
    engine::GepaActiveEvaluation evaluation;
    evaluation.stage = "seed_full_train";
    evaluation.row_ids = {"a", "b", "c", "d", "e"};
    // Keeps the first zero to five ids, so some trials start without rows, a case in which
    // completion must stay false.
    evaluation.row_ids.resize(random() % 6);
    for (int step = 0; step < 40; ++step) {
      const std::string id = pool[random() % pool.size()];
      switch (random() % 10) {
        case 0:
        case 1:
        case 2:
          evaluation.scores.push_back({id, id, 0.5});
          break;
        case 3:
        case 4: {
          engine::FailedRolloutAttempt attempt;
          attempt.example_id = id;
          evaluation.failed_attempts.push_back(attempt);
          break;
        }
        case 5:
          // Renames an entry without changing the length of the list. Remembered state that
          // compared only sizes would go on answering for the old id.
          if (!evaluation.scores.empty()) evaluation.scores.back().example_id = id;
          break;
        case 6:
          if (random() % 4 == 0) evaluation.scores.clear();
          // The new id may itself be "a" or "b", so row_ids can hold a duplicate from here on.
          if (random() % 4 == 0) evaluation.row_ids = {id, "a", "b"};
          break;
        case 7: {
          // Goes through a named copy so that both copy construction and copy assignment carry the
          // remembered state along.
          const engine::GepaActiveEvaluation copy = evaluation;
          evaluation = copy;
          break;
        }
        case 8: {
          auto restored = engine::GepaActiveEvaluation::from_value(evaluation.to_json());
          ASSERT_OK(restored);
          evaluation = std::move(restored).value();
          break;
        }
        // Leaves the lists untouched, so the same question is asked twice in a row and must get
        // the same answer.
        default:
          break;
      }
      // Rebuilt from scratch after each step; the set removes repeats, so completion is expected
      // from the number of distinct ids and not from the length of the lists.
      std::set<std::string> done;
      for (const auto& score : evaluation.scores) done.insert(score.example_id);
      for (const auto& attempt : evaluation.failed_attempts) done.insert(attempt.example_id);
      SCOPED_TRACE("trial " + std::to_string(trial) + " step " + std::to_string(step));
      // The lists are edited directly and done_ids is not told, so it has to notice changes from
      // the lists passed in here.
      EXPECT_EQ(evaluation.done_ids.next_unscored(evaluation.row_ids, evaluation.scores,
                                                  evaluation.failed_attempts),
                quarn_gepa::next_unscored_row_index(evaluation.row_ids, evaluation.scores,
                                                    evaluation.failed_attempts));
      EXPECT_EQ(quarn_gepa::rollout_evaluation_complete(evaluation),
                !evaluation.row_ids.empty() && done.size() >= evaluation.row_ids.size());
      for (const auto& probe : pool) {
        // Asks about scores alone: an id that appears only among the failures is done for planning
        // but not scored.
        EXPECT_EQ(evaluation.done_ids.scored(probe, evaluation.row_ids, evaluation.scores,
                                             evaluation.failed_attempts),
                  quarn_gepa::rollout_scores_contain_example(evaluation.scores, probe))
            << probe;
      }
    }
  }
}

// The memo's rows against a full scan, step by step over one evaluation and
// one grouped entry whose lists grow, shrink, are edited at their end, copied
// and restored, and over three loaded lists walked in turn.
TEST(UnscoredRowsMemo, GivesTheRowsOfAFullScanAsTheListsChange) {
  const auto row = [](const std::string& id) { return Json{{"task_id", id}, {"prompt", "p"}}; };
  // "a" stands at positions 0 and 4, so a single score or failure for it closes two rows at once.
  const quarn_gepa::SharedRows train{row("a"), row("b"), row("c"), row("d"), row("a"), row("e")};
  const quarn_gepa::SharedRows reversed{row("e"), row("d"), row("c"), row("b"), row("a")};
  const quarn_gepa::SharedRows broken{row("a"), row("b"), Json{{"prompt", "no id"}}};
  using Lists = std::function<void(std::vector<std::string>&, std::vector<engine::RolloutScore>&,
                                   std::vector<engine::FailedRolloutAttempt>&)>;
  // Captures the id by value, because the returned function outlives this call and runs later from
  // the step table.
  const auto score = [](const std::string& id) {
    return Lists([id](auto&, auto& scores, auto&) { scores.push_back({id, id, 0.5}); });
  };
  const auto fail = [](const std::string& id) {
    return Lists([id](auto&, auto&, auto& failed) {
      engine::FailedRolloutAttempt attempt;
      attempt.example_id = id;
      failed.push_back(attempt);
    });
  };
  enum class Whole { Keep, Copy, Restore };
  struct Step {
    const char* what;
    Lists change;
    Whole whole;
    const quarn_gepa::SharedRows* rows;
  };
  const Lists none = [](auto&, auto&, auto&) {};
  // The steps are cumulative and their order matters. After "c", "a" and "b" are done, the first
  // open row of train is "d" at index 3. Scoring "e" and then renaming that score to "d" opens "e"
  // again, so a position that had moved forward must be able to go back.
  const std::vector<Step> steps = {
      {"nothing done", none, Whole::Keep, &train},
      {"a row scored out of order", score("c"), Whole::Keep, &train},
      {"the first row failed", fail("a"), Whole::Keep, &train},
      {"a duplicate score", score("c"), Whole::Keep, &train},
      {"a score of no row", score("zz"), Whole::Keep, &train},
      {"the cursor passes the done rows", score("b"), Whole::Keep, &train},
      {"another list walked", none, Whole::Keep, &reversed},
      {"back to the first list", score("e"), Whole::Keep, &train},
      {"the last score's id edited", [](auto&, auto& scores, auto&) { scores.back().example_id = "d"; },
       Whole::Keep, &train},
      {"scores cleared", [](auto&, auto& scores, auto&) { scores.clear(); }, Whole::Keep, &train},
      {"failures cleared and rescored",
       [](auto&, auto& scores, auto& failed) {
         failed.clear();
         scores = {{"d", "d", 0.1}, {"a", "a", 0.2}};
       },
       Whole::Keep, &train},
      {"copied", score("b"), Whole::Copy, &train},
      {"restored from its stored form", score("c"), Whole::Restore, &train},
      {"a changed evaluation",
       [](auto& row_ids, auto& scores, auto& failed) {
         // "x" is a row id that no loaded row has, so the ids of the evaluation and the rows
         // walked differ here.
         row_ids = {"e", "d", "c", "b", "a", "x"};
         scores = {{"e", "e", 1.0}};
         failed.clear();
       },
       Whole::Keep, &reversed},
      {"all done", score("d"), Whole::Keep, &reversed},
      {"the rest done", [](auto&, auto& scores, auto&) {
         for (const char* id : {"a", "b", "c"}) scores.push_back({id, id, 0.0});
       },
       Whole::Keep, &reversed},
      {"a row without identity", none, Whole::Keep, &broken},
      {"after the unreadable list", score("zz"), Whole::Keep, &train},
  };

  engine::GepaActiveEvaluation active;
  active.stage = "seed_full_train";
  active.row_ids = {"a", "b", "c", "d", "a", "e"};
  engine::GepaActiveCandidateEvaluation entry;
  entry.row_ids = active.row_ids;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(active.row_ids, active.scores, active.failed_attempts);
    // The entry gets the same edits as the evaluation, which lets one plain scan serve as the
    // expected result for both.
    step.change(entry.row_ids, entry.scores, entry.failed_attempts);
    if (step.whole == Whole::Copy) {
      const engine::GepaActiveEvaluation active_copy = active;
      active = active_copy;
      const engine::GepaActiveCandidateEvaluation entry_copy = entry;
      entry = entry_copy;
    } else if (step.whole == Whole::Restore) {
      ASSERT_OK_AND_ASSIGN(active, engine::GepaActiveEvaluation::from_value(active.to_json()));
      ASSERT_OK_AND_ASSIGN(entry,
                           engine::GepaActiveCandidateEvaluation::from_value(entry.to_json()));
    }
    const std::vector<Json>& rows = step.rows->list();
    // Limits rise within a step, so rows found under limit 1 have to be extended for 2 and then
    // for 100, which exceeds the length of the lists. The next step starts again at 1.
    for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{100}}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      // The reference result: this call gets the rows and lists alone, with neither the shared
      // rows nor the evaluation.
      const auto plain = quarn_gepa::unscored_rollout_rows(rows, active.scores, active.failed_attempts,
                                                       limit);
      const auto memo = quarn_gepa::unscored_rows_of_evaluation(rows, step.rows, active, limit);
      const auto entry_memo = quarn_gepa::unscored_rows_of_entry(rows, step.rows, entry, limit);
      ASSERT_EQ(memo.ok(), plain.ok());
      ASSERT_EQ(entry_memo.ok(), plain.ok());
      if (!plain.ok()) {
        EXPECT_EQ(memo.error().to_string(), plain.error().to_string());
        EXPECT_EQ(entry_memo.error().to_string(), plain.error().to_string());
        // There is no value to compare after an error, but the remaining limits are still tried.
        continue;
      }
      EXPECT_EQ(memo.value(), plain.value());
      EXPECT_EQ(entry_memo.value(), plain.value());
    }
  }
}

}  // namespace
