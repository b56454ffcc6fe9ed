/*
 * Follows a checkpoint record from input to JSON and back: building, summarising, compacting,
 * writing and reading. A helper supplies a filled-in input, which a test alters before it builds
 * the record and looks at the id, the timestamp or the JSON members. The id depends on few fields,
 * so a record keeps it through compaction. Tables of cases pin which compaction markers count and
 * the exact error texts of the reader.
 */
#include "platform/checkpoints.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/cache.hpp"
#include "support/outcome.hpp"

namespace quarn_optimizer_platform::checkpoints {
namespace {

// Only the sequence number and the status vary, and both enter the id. Inputs made with equal
// arguments therefore share an id whatever else a test changes, as long as the kind stays.
CheckpointInput cursor_input(std::uint64_t sequence, std::string status = "active") {
  CheckpointInput input;
  input.checkpoint_kind = "gepa_cursor";
  input.status = std::move(status);
  input.run_state = "running";
  input.sequence_number = sequence;
  input.candidate_count = 3;
  input.cost_usd = 0.25;
  input.usage = Json::parse(R"({"total_tokens":10})");
  input.snapshot = Json::parse(R"({"schema_version":"gepa_cursor.v1","phase":"x"})");
  input.metadata = Json::parse(R"({"writer":"engine"})");
  return input;
}

TEST(CheckpointRecord, IdHashesSequenceKindAndStatusOnly) {
  // The sequence number enters the hash as plain decimal text, 10 as "10", with the parts in this
  // order. Changing either would give existing checkpoints new ids.
  EXPECT_EQ(CheckpointRecord::checkpoint_id_for(0, "gepa_cursor", "active"),
            cache::stable_id("checkpoint", {"0", "gepa_cursor", "active"}));
  EXPECT_EQ(CheckpointRecord::checkpoint_id_for(10, "k", "s"),
            cache::stable_id("checkpoint", {"10", "k", "s"}));
  // Both inputs share 4, the kind and "active". The run state, reason and snapshot that differ
  // must leave the id alone.
  auto a = cursor_input(4);
  auto b = cursor_input(4);
  b.run_state = "paused";
  b.reason = "why";
  b.snapshot = Json::array();
  EXPECT_EQ(CheckpointRecord::from_input(a).checkpoint_id,
            CheckpointRecord::from_input(b).checkpoint_id);
  EXPECT_NE(CheckpointRecord::from_input(a).checkpoint_id,
            CheckpointRecord::from_input(cursor_input(4, "final")).checkpoint_id);
  EXPECT_EQ(CheckpointRecord::from_input(a).checkpoint_id.rfind("checkpoint_", 0), 0u);
}

TEST(CheckpointRecord, CreatedAtHasFixedWidthFraction) {
  system::ManualClock clock;
  EXPECT_EQ(CheckpointRecord::from_input(cursor_input(1), clock).created_at,
            "2023-11-14T22:13:20.000000000Z");
  clock.advance(std::chrono::milliseconds(50));
  const std::string later = CheckpointRecord::from_input(cursor_input(1), clock).created_at;
  EXPECT_EQ(later, "2023-11-14T22:13:20.050000000Z");
  clock.advance(std::chrono::nanoseconds(7));
  const std::string latest = CheckpointRecord::from_input(cursor_input(1), clock).created_at;
  // With trimmed fractions "...20.05Z" would sort after "...20.050000007Z".
  EXPECT_LT(later, latest);
  // Both have nine fraction digits, 050000000 and 050000007, so comparing the texts compares the
  // times.
  EXPECT_EQ(latest.size(), later.size());
}

TEST(CheckpointRecord, SummaryHasTwelveMembers) {
  CheckpointInput input;
  input.checkpoint_kind = "k";
  input.status = "s";
  input.run_state = "r";
  // JSON has no infinity, so this cost shows up as null beside the optional fields left unset.
  // They stay in the summary as null members, which keeps the count at twelve.
  input.cost_usd = std::numeric_limits<double>::infinity();
  const Json summary = CheckpointRecord::from_input(input).summary();
  EXPECT_EQ(summary.size(), 12u);
  for (const char* key : {"reason", "generation", "candidate_id", "evaluation_stage",
                          "best_candidate_id", "cost_usd"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(summary.at(key).is_null());
  }
  EXPECT_EQ(summary.at("candidate_count"), 0);
}

TEST(CheckpointRecord, CompactionKeepsIdentityAndMarksMetadata) {
  struct Case {
    const char* name;
    const char* snapshot;
    Json kind;
  };
  // `schema` decides whenever it is present: 7 is not text, so the kind becomes null even though
  // `schema_version` holds "b". The array and null snapshots have no kind either.
  const Case kCases[] = {
      {"schema_version", R"({"schema_version":"gepa_cursor.v1"})", "gepa_cursor.v1"},
      {"schema wins", R"({"schema":"a","schema_version":"b"})", "a"},
      {"schema not text hides schema_version", R"({"schema":7,"schema_version":"b"})", nullptr},
      {"array", "[1]", nullptr},
      {"null", "null", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto input = cursor_input(2);
    input.snapshot = Json::parse(c.snapshot);
    const auto record = CheckpointRecord::from_input(input);
    EXPECT_FALSE(record.is_compacted());
    // The byte count comes from the caller and is stored as given: 123 is recorded even for the
    // snapshot "[1]".
    const auto compacted = CheckpointRecord::storage_compacted_summary(record, 123);
    EXPECT_TRUE(compacted.is_compacted());
    EXPECT_EQ(compacted.snapshot["original_snapshot_kind"], c.kind);
    EXPECT_EQ(compacted.snapshot["original_snapshot_bytes"], 123);
    EXPECT_EQ(compacted.snapshot["original_checkpoint_id"], record.checkpoint_id);
    EXPECT_EQ(compacted.snapshot["schema"], "quarn.optimizer.checkpoint_summary.v1");
    EXPECT_EQ(compacted.snapshot["summary"], record.summary());
    EXPECT_EQ(compacted.checkpoint_id, record.checkpoint_id);
    EXPECT_EQ(compacted.created_at, record.created_at);
    EXPECT_EQ(compacted.usage, record.usage);
    // The compaction marks are added to the metadata already there, so the writer's own entry
    // survives.
    EXPECT_EQ(compacted.metadata["writer"], "engine");
    EXPECT_EQ(compacted.metadata["storage_compacted"], true);
    EXPECT_EQ(compacted.metadata["storage_compaction_schema"],
              "quarn.optimizer.checkpoint_summary.v1");
  }
}

TEST(CheckpointRecord, CompactionMarkersMustBeBooleanTrue) {
  struct Case {
    const char* name;
    const char* snapshot;
    const char* metadata;
    bool compacted;
  };
  // One marker is enough, in either the snapshot or the metadata. The text "true" and the number 1
  // do not count, as nothing is converted to a boolean.
  const Case kCases[] = {
      {"snapshot marker", R"({"compacted":true})", "{}", true},
      {"metadata marker", "{}", R"({"storage_compacted":true})", true},
      {"false", R"({"compacted":false})", R"({"storage_compacted":false})", false},
      {"text true", R"({"compacted":"true"})", R"({"storage_compacted":"true"})", false},
      {"number", R"({"compacted":1})", "{}", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto input = cursor_input(1);
    input.snapshot = Json::parse(c.snapshot);
    input.metadata = Json::parse(c.metadata);
    EXPECT_EQ(CheckpointRecord::from_input(input).is_compacted(), c.compacted);
  }
}

TEST(CheckpointRecord, ReadsBackItsCanonicalText) {
  const auto record = CheckpointRecord::from_input(cursor_input(5));
  const std::string text = cache::stable_json(record.to_json());
  ASSERT_OK_AND_ASSIGN(auto back, CheckpointRecord::from_json_text(text));
  EXPECT_EQ(cache::stable_json(back.to_json()), text);
  EXPECT_EQ(record.to_json().size(), 19u);
}

TEST(CheckpointRecord, ReadingRules) {
  // Braces and `created_at` are left out so that a case can add or omit them. `cost_usd` must stay
  // last: the null case cuts the text at the final comma to replace that member without causing a
  // duplicate field.
  const std::string base =
      R"("schema_version":"x","checkpoint_id":"checkpoint_1","sequence_number":1,)"
      R"("checkpoint_kind":"k","status":"s","run_state":"r","candidate_count":0,)"
      R"("frontier_count":0,"rollout_count":0,"cost_usd":0.5)";
  struct Case {
    const char* name;
    std::string text;
    const char* outcome;
  };
  const Case kCases[] = {
      {"defaults", "{" + base + R"(,"created_at":"t"})", "ok"},
      {"missing created_at", "{" + base + "}", "json error: missing field `created_at`"},
      {"cost null", "{" + std::string(R"("cost_usd":null,)") + base.substr(0, base.rfind(',')) +
                        R"(,"created_at":"t"})",
       "json error: invalid type: null, expected f64"},
      {"duplicate", "{" + base + R"(,"created_at":"t","status":"again"})",
       "json error: duplicate field `status`"},
      {"trailing text", "{" + base + R"(,"created_at":"t"} x)", "json error: trailing characters"},
      {"not an object", "7", "json error: invalid type: integer `7`, expected struct CheckpointRecord"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = CheckpointRecord::from_json_text(c.text);
    EXPECT_EQ(quarn_test::outcome(read), c.outcome);
    if (read.ok()) {
      // Absent usage and snapshot read as null, but absent metadata reads as an empty object.
      EXPECT_TRUE(read->usage.is_null());
      EXPECT_TRUE(read->snapshot.is_null());
      EXPECT_EQ(read->metadata, Json::object());
      EXPECT_FALSE(read->reason.has_value());
    }
  }
}

TEST(CheckpointRecord, InfiniteCostIsWrittenAsNullAndCannotBeRead) {
  auto input = cursor_input(1);
  input.cost_usd = std::numeric_limits<double>::infinity();
  const auto record = CheckpointRecord::from_input(input);
  EXPECT_TRUE(record.to_json()["cost_usd"].is_null());
  // The reader wants a number for the cost, so the null written for infinity is refused and such a
  // record does not survive a round trip.
  EXPECT_FALSE(CheckpointRecord::from_json_text(cache::stable_json(record.to_json())).ok());
}

}  // namespace
}  // namespace quarn_optimizer_platform::checkpoints
