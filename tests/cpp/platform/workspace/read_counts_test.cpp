/*
 * Checks the small counting reads of the workspace: rows per run, counts grouped by a column,
 * single numbers from a query, the size of the frontier and the manifest of a run. Each test
 * stores a few rows for one or two runs and compares the result with a number that can be counted
 * by hand. The failing cases matter as much, since a null key, a wrong number of parameters or a
 * missing row must end in an error and not in a plausible count.
 */
#include "platform/workspace.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/outcome.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::insert_row;
using workspace::CountMap;

// Two runs exist in each test, so that rows or lookups of one can be told from those of the other.
// The base fixture has to be set up before runs can be added.
class ReadCountsTest : public quarn_test::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    add_run("run_a");
    add_run("run_b");
  }
};

TEST_F(ReadCountsTest, CountsOnlyTheRunsRows) {
  insert_row(db(), "candidates", {{"run_id", "run_a"}, {"candidate_id", "c1"}, {"status", "x"}});
  insert_row(db(), "candidates", {{"run_id", "run_a"}, {"candidate_id", "c2"}, {"status", "x"}});
  insert_row(db(), "candidates", {{"run_id", "run_b"}, {"candidate_id", "c1"}, {"status", "x"}});
  ASSERT_OK_AND_ASSIGN(const auto a, workspace::count_where(db(), "candidates", "run_a"));
  ASSERT_OK_AND_ASSIGN(const auto none, workspace::count_where(db(), "checkpoints", "run_a"));
  // The run id is compared as one whole value, so this text matches no run and the count is 0, not
  // 3.
  ASSERT_OK_AND_ASSIGN(const auto quoted,
                       workspace::count_where(db(), "candidates", "run_a' OR '1'='1"));
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(quoted, 0u);
}

TEST_F(ReadCountsTest, GroupedCountsComeInBytewiseKeyOrder) {
  for (const auto* status : {"running", "failed", "completed", "failed"}) {
    // The number lives on across the loop, which gives the four candidates the ids c1 to c4
    // although two share a status.
    static int next = 0;
    insert_row(db(), "candidates", {{"run_id", "run_a"},
                                    {"candidate_id", "c" + std::to_string(++next)},
                                    {"status", status}});
  }
  ASSERT_OK_AND_ASSIGN(
      const auto counts,
      workspace::group_counts(
          db(), "SELECT status, COUNT(*) FROM candidates WHERE run_id = ?1 GROUP BY status",
          "run_a"));
  EXPECT_EQ(counts, (CountMap{{"completed", 1}, {"failed", 2}, {"running", 1}}));
  // A run without rows gives an empty map and not an error.
  ASSERT_OK_AND_ASSIGN(
      const auto empty,
      workspace::group_counts(
          db(), "SELECT status, COUNT(*) FROM candidates WHERE run_id = ?1 GROUP BY status",
          "run_b"));
  EXPECT_TRUE(empty.empty());
}

// A group without a key has no place in the map, and dropping it would make the counts fall short
// without notice. So one null key fails the read, and a query over such a column has to filter
// nulls itself, as the second one does.
TEST_F(ReadCountsTest, ANullGroupKeyFailsTheWholeRead) {
  insert_row(db(), "runtime_effects",
             {{"run_id", "run_a"}, {"runtime_effect_id", "e1"}, {"failure_class", nullptr}});
  insert_row(db(), "runtime_effects",
             {{"run_id", "run_a"}, {"runtime_effect_id", "e2"}, {"failure_class", "timeout"}});
  const auto all = workspace::group_counts(
      db(), "SELECT failure_class, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY "
            "failure_class",
      "run_a");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind(), ErrorKind::Sqlite);
  ASSERT_OK_AND_ASSIGN(const auto classes,
                       workspace::group_counts(db(),
                                               "SELECT failure_class, COUNT(*) FROM "
                                               "runtime_effects WHERE run_id = ?1 AND "
                                               "failure_class IS NOT NULL GROUP BY failure_class",
                                               "run_a"));
  EXPECT_EQ(classes, (CountMap{{"timeout", 1}}));
}

TEST_F(ReadCountsTest, ParameterCountMustMatchAndACountNeedsARow) {
  // The query has no parameter while a run id is passed for it, and this mismatch is an error.
  const auto extra = workspace::count_run_query(db(), "SELECT COUNT(*) FROM candidates", "run_a");
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().kind(), ErrorKind::Sqlite);
  // COUNT gives a row even over nothing, but this query selects plain rows and finds none, which
  // must not be read as 0.
  const auto no_row = workspace::scalar_count(db(), "SELECT 1 FROM candidates WHERE 0");
  ASSERT_FALSE(no_row.ok());
  EXPECT_EQ(no_row.error().kind(), ErrorKind::Sqlite);
  // Counts are unsigned, so a negative number is raised to 0 and does not wrap to a huge one.
  ASSERT_OK_AND_ASSIGN(const auto clamped, workspace::scalar_count(db(), "SELECT -4"));
  EXPECT_EQ(clamped, 0u);
}

TEST_F(ReadCountsTest, FrontierSizePrefersLiveCellsOverScoredCandidates) {
  ASSERT_OK_AND_ASSIGN(const auto empty, workspace::frontier_size(db(), "run_a"));
  EXPECT_EQ(empty, 0u);
  insert_row(db(), "candidates", {{"run_id", "run_a"}, {"candidate_id", "c1"}, {"train_reward", 0.5}});
  insert_row(db(), "candidates", {{"run_id", "run_a"}, {"candidate_id", "c2"}, {"train_reward", 0.7}});
  insert_row(db(), "candidates", {{"run_id", "run_a"}, {"candidate_id", "c3"}, {"train_reward", nullptr}});
  // A removed cell is not live, so the size still falls back to the candidates with a train
  // reward: c1 and c2, but not c3.
  insert_row(db(), "frontier_cells", {{"run_id", "run_a"}, {"status", "removed"}});
  ASSERT_OK_AND_ASSIGN(const auto scored, workspace::frontier_size(db(), "run_a"));
  EXPECT_EQ(scored, 2u);
  // One live cell is enough to switch the source: the answer drops from 2 to 1.
  insert_row(db(), "frontier_cells", {{"run_id", "run_a"}, {"status", "active"}});
  ASSERT_OK_AND_ASSIGN(const auto cells, workspace::frontier_size(db(), "run_a"));
  EXPECT_EQ(cells, 1u);
}

TEST_F(ReadCountsTest, ManifestLookups) {
  ASSERT_OK_AND_ASSIGN(const auto before, workspace::has_manifest(db(), "run_a"));
  ASSERT_OK_AND_ASSIGN(const auto absent, workspace::run_manifest(db(), "run_a"));
  EXPECT_FALSE(before);
  EXPECT_FALSE(absent.has_value());
  insert_row(db(), "manifests", {{"run_id", "run_a"}, {"manifest_json", "{\"best\":\"c1\"}"}});
  // The broken manifest belongs to run_b, so run_a still reads well, and reading run_b gives a
  // JSON error and not an empty result.
  insert_row(db(), "manifests", {{"run_id", "run_b"}, {"manifest_json", "{"}});
  ASSERT_OK_AND_ASSIGN(const auto after, workspace::has_manifest(db(), "run_a"));
  ASSERT_OK_AND_ASSIGN(const auto manifest, workspace::run_manifest(db(), "run_a"));
  EXPECT_TRUE(after);
  EXPECT_EQ(manifest, Json::parse(R"({"best":"c1"})"));
  const auto broken = workspace::run_manifest(db(), "run_b");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

}  // namespace
