/*
 * Checks the record that compares a source count with a projected count and reports whether the
 * projection is fresh. The two factories, exact_count and derived_count, work out the status, lag
 * and id; to_json writes the record, and from_value and from_json_text read it back. Reading takes
 * the stored status and lag as they are, so only the factories tie them to the counts.
 */
#include "platform/projections.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/outcome.hpp"

#include "platform/cache/canonical.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::projections {
namespace {

using quarn_test::outcome;

// Under the equal rule the record is fresh only when both counts match, and the lag is their
// distance in either direction. Under the cover rule a projection that is ahead is also fresh,
// with lag 0. For source 3 and projected 5 the first gives stale with lag 2, the second fresh with
// lag 0.
TEST(ProjectionFreshnessRecord, StatusAndLagUnderBothRules) {
  struct Case {
    bool equal_rule;
    std::uint64_t source;
    std::uint64_t projected;
    const char* status;
    std::uint64_t lag;
  };
  // The extreme rows guard against unsigned wraparound: 0 minus UINT64_MAX would wrap to 1, where
  // the equal rule needs UINT64_MAX and the cover rule needs 0.
  const Case cases[] = {
      {true, 5, 5, "fresh", 0},
      {true, 5, 3, "stale", 2},
      {true, 3, 5, "stale", 2},
      {true, 0, 0, "fresh", 0},
      {true, 0, UINT64_MAX, "stale", UINT64_MAX},
      {true, UINT64_MAX, 0, "stale", UINT64_MAX},
      {false, 5, 5, "fresh", 0},
      {false, 5, 3, "stale", 2},
      {false, 3, 5, "fresh", 0},
      {false, 1, 0, "stale", 1},
      {false, UINT64_MAX, 0, "stale", UINT64_MAX},
      {false, 0, UINT64_MAX, "fresh", 0},
  };
  for (const auto& c : cases) {
    const auto record =
        c.equal_rule ? ProjectionFreshnessRecord::exact_count("r", "p", "src", c.source, "dst",
                                                              c.projected, "t")
                     : ProjectionFreshnessRecord::derived_count("r", "p", "src", c.source, "dst",
                                                                c.projected, "t");
    const std::string label = std::string(c.equal_rule ? "equal " : "cover ") +
                              std::to_string(c.source) + "/" + std::to_string(c.projected);
    EXPECT_EQ(record.status, c.status) << label;
    EXPECT_EQ(record.lag_count, c.lag) << label;
    EXPECT_EQ(record.source_count, c.source) << label;
    EXPECT_EQ(record.projected_count, c.projected) << label;
    EXPECT_EQ(cache::stable_json(record.details),
              c.equal_rule ? R"({"rule":"projected_count_must_equal_source_count"})"
                           : R"({"rule":"projected_count_must_cover_source_count"})")
        << label;
  }
}

TEST(ProjectionFreshnessRecord, IdRestsOnRunAndProjectionName) {
  const auto workspace = ProjectionFreshnessRecord::exact_count(
      "__workspace__", "run_request_submit_operations", "run_requests", 4,
      "operations.submit_run_request", 3, "2025-03-04T05:06:07Z");
  // The literal pins the derivation itself: a change in the hash or its input would give a known
  // projection a different id.
  EXPECT_EQ(workspace.projection_id, "projection_97a2e0adfa2c1001");
  // Rule, tables, counts and time all differ here and the id stays the same, so a later check of
  // the same projection in the same run keeps its identity.
  const auto later = ProjectionFreshnessRecord::derived_count(
      "__workspace__", "run_request_submit_operations", "x", 0, "y", 9, "2026-01-01T00:00:00Z");
  EXPECT_EQ(later.projection_id, workspace.projection_id);
  const auto other_run = ProjectionFreshnessRecord::exact_count(
      "run-1", "run_request_submit_operations", "run_requests", 4,
      "operations.submit_run_request", 3, "2025-03-04T05:06:07Z");
  EXPECT_NE(other_run.projection_id, workspace.projection_id);
  // Ties the literal to stable_id with the run id first and the projection name second.
  EXPECT_EQ(workspace.projection_id,
            stable_id("projection", {"__workspace__", "run_request_submit_operations"}));
}

TEST(ProjectionFreshnessRecord, ColumnTextAndReader) {
  const auto record = ProjectionFreshnessRecord::derived_count(
      "run-1", "resolved_config_from_run_start", "optimization_runs", 1, "resolved_run_configs",
      0, "2025-03-04T05:06:07Z");
  // Source 1 against projected 0 under the cover rule gives the "stale" and lag 1 seen in the
  // text, whose keys are sorted.
  const std::string text = cache::stable_json(record.to_json());
  EXPECT_EQ(text,
            R"({"checked_at":"2025-03-04T05:06:07Z","details":{"rule":)"
            R"("projected_count_must_cover_source_count"},"lag_count":1,"projected_count":0,)"
            R"("projected_table":"resolved_run_configs","projection_id":")" +
                record.projection_id +
                R"(","projection_name":"resolved_config_from_run_start","run_id":"run-1",)"
                R"("schema_version":"projection_freshness.v1","source_count":1,)"
                R"("source_table":"optimization_runs","status":"stale"})");
  const auto back = ProjectionFreshnessRecord::from_json_text(text);
  ASSERT_TRUE(back.ok()) << outcome(back);
  EXPECT_EQ(*back, record);

  Json stored = record.to_json();
  struct Case {
    const char* name;
    void (*change)(Json&);
    const char* outcome;
  };
  // Only details may be missing; a missing lag is refused rather than worked out from the counts.
  // Counts must be unsigned integers, so 1.5 and "0" both fail.
  const Case cases[] = {
      {"no details", [](Json& v) { v.erase("details"); }, "ok"},
      {"unchecked status and lag", [](Json& v) {
         // With counts 1 and 0 the factory gave "stale" and lag 1, yet the reader accepts these
         // values and an unknown key. Code that relies on the status and lag must not assume that
         // reading has checked them.
         v["status"] = "weird";
         v["lag_count"] = 99;
         v["extra"] = true;
       },
       "ok"},
      {"no lag", [](Json& v) { v.erase("lag_count"); }, "json error: missing field `lag_count`"},
      {"fractional count", [](Json& v) { v["source_count"] = 1.5; },
       "json error: invalid type: floating point `1.5`, expected u64"},
      {"count as text", [](Json& v) { v["projected_count"] = "0"; },
       "json error: invalid type: string \"0\", expected u64"},
  };
  for (const auto& c : cases) {
    // Each row edits its own copy, so changes do not add up.
    Json value = stored;
    c.change(value);
    EXPECT_EQ(outcome(ProjectionFreshnessRecord::from_json_text(json::write_compact(value))),
              c.outcome)
        << c.name;
  }
  // Missing details read as null, not as an empty object.
  Json no_details = stored;
  no_details.erase("details");
  EXPECT_TRUE(ProjectionFreshnessRecord::from_value(no_details)->details.is_null());

  // The record can also be read from an array of values in spec order. Leaving out details works
  // only while it is the last field, since skipping an earlier one would shift all that follow.
  Json positional = Json::array();
  for (const auto& field : ProjectionFreshnessRecord::spec().fields) {
    if (field.name != "details") positional.push_back(stored.at(std::string(field.name)));
  }
  const auto from_array = ProjectionFreshnessRecord::from_value(positional);
  ASSERT_TRUE(from_array.ok()) << outcome(from_array);
  EXPECT_TRUE(from_array->details.is_null());
  // With 10 of 12 elements the array now ends before a required field, so the default for details
  // no longer helps.
  positional.erase(positional.size() - 1);
  EXPECT_EQ(outcome(ProjectionFreshnessRecord::from_value(positional)),
            "json error: invalid length 10, expected struct ProjectionFreshnessRecord with 12 "
            "elements");
  EXPECT_EQ(outcome(ProjectionFreshnessRecord::from_json_text(text + " x")),
            "json error: trailing characters");
}

}  // namespace
}  // namespace quarn_optimizer_platform::projections
