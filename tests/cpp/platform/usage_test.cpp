/*
 * Tests how usage ledger rows are built, priced, written and read back. A row comes either from an
 * input struct or from a sensor frame; its id is hashed from where it came from, and its token
 * counts are picked out of a free-form usage JSON. Costs of several rows are folded into one total
 * that exists only if every entry is valid. The reader takes objects as well as positional arrays,
 * and its error texts are part of what is tested.
 */
#include "platform/usage.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/outcome.hpp"

#include "platform/cache/canonical.hpp"
#include "platform/base/json.hpp"
#include "platform/sensors.hpp"

namespace quarn_optimizer_platform::usage {
namespace {

// JSON has no number for NaN or infinity, so these reach rows and cost lists from C++ values and
// not from parsed text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using quarn_test::outcome;

// Only the usage varies, so any difference in the counts comes from it.
UsageLedgerRecord row_with_usage(Json usage) {
  UsageLedgerInput input;
  input.boundary = kProposerBoundary;
  input.source_type = kProposerGenerationSource;
  input.source_id = "generation_1";
  input.call_count = 1;
  input.usage = std::move(usage);
  return UsageLedgerRecord::from_input(std::move(input));
}

// Leaves rollout_id unset, so that a test can see the metadata with and without it.
sensors::SensorFrame frame_with_usage(Json usage) {
  sensors::SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = "sensor_0123456789ab";
  frame.candidate_id = "gepa_abc";
  frame.example_id = "ex1";
  frame.task_id = "t1";
  frame.split = "train";
  frame.evaluation_stage = "minibatch";
  frame.status = "completed";
  frame.usage = std::move(usage);
  return frame;
}

TEST(UsageLedgerRecord, IdFollowsTheStableIdRule) {
  UsageLedgerInput input;
  input.boundary = "a";
  input.source_type = "b";
  input.source_id = "c";
  const auto row = UsageLedgerRecord::from_input(std::move(input));
  // The literal pins the id itself; the next check spells out the rule. An id that changed would
  // no longer match rows already stored.
  EXPECT_EQ(row.usage_ledger_id, "usage_fc71a2484fef24b0");
  // The parts are joined by zero bytes, so the length must be given: 5 + 1 + 1 + 1 + 1 + 1 + 1 =
  // 11. Without it the string would end at the first zero, after "usage".
  EXPECT_EQ(row.usage_ledger_id, "usage_" + cache::sha256_text(std::string("usage\0a\0b\0c", 11))
                                                .substr(0, 16));
  EXPECT_EQ(row.schema_version, "usage_ledger_record.v1");
}

TEST(UsageLedgerRecord, TokenCountsComeFromGivenIntegersOnly) {
  struct Case {
    const char* usage;
    std::uint64_t prompt;
    std::uint64_t completion;
    std::uint64_t total;
  };
  // The prompt_tokens and completion_tokens names win over input_tokens and output_tokens, but
  // only with a usable value: "5" as text or -2 falls through to the other name. A number written
  // with a point or exponent is no integer here, so 5.0 counts as 0. The total is never summed up:
  // 1 and 2 leave it at 0.
  const Case cases[] = {
      {R"({"input_tokens":7,"output_tokens":3})", 7, 3, 0},
      {R"({"prompt_tokens":5,"input_tokens":7})", 5, 0, 0},
      {R"({"prompt_tokens":"5","input_tokens":7})", 7, 0, 0},
      {R"({"prompt_tokens":5.0})", 0, 0, 0},
      {R"({"prompt_tokens":5e0})", 0, 0, 0},
      {R"({"prompt_tokens":null,"input_tokens":true})", 0, 0, 0},
      {R"({"completion_tokens":-2,"output_tokens":4})", 0, 4, 0},
      {R"({"total_tokens":-1})", 0, 0, 0},
      {R"({"prompt_tokens":1,"completion_tokens":2})", 1, 2, 0},
      {R"({"total_tokens":18446744073709551615})", 0, 0, UINT64_MAX},
      {R"({"total_tokens":[1],"prompt_tokens":{"n":1}})", 0, 0, 0},
      {"null", 0, 0, 0},
      {"[1,2]", 0, 0, 0},
      {R"("text")", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Parsing from text keeps the difference between 5 and 5.0, which the cases depend on.
    const Json usage = Json::parse(c.usage);
    const auto row = row_with_usage(usage);
    EXPECT_EQ(row.prompt_tokens, c.prompt) << c.usage;
    EXPECT_EQ(row.completion_tokens, c.completion) << c.usage;
    EXPECT_EQ(row.total_tokens, c.total) << c.usage;
    // The usage is kept as it was given, even where no count can be read from it, as with [1,2].
    EXPECT_TRUE(json::same_value(row.usage, usage)) << c.usage;
  }
}

TEST(UsageLedgerRecord, FromSensorFrameCostAndMetadata) {
  struct Case {
    const char* usage;
    std::optional<double> cost;
  };
  // An integer cost is widened to a double and a negative one is kept as reported; it is the fold
  // over several rows that refuses negatives. Text, null and a missing cost all mean that no cost
  // is known.
  const Case cases[] = {
      {R"({"cost_usd":3})", 3.0},
      {R"({"cost_usd":0.25})", 0.25},
      {R"({"cost_usd":-0.5})", -0.5},
      {R"({"cost_usd":-2})", -2.0},
      {R"({"cost_usd":"0.1"})", std::nullopt},
      {R"({"cost_usd":null})", std::nullopt},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto row = UsageLedgerRecord::from_sensor_frame(frame_with_usage(Json::parse(c.usage)));
    EXPECT_EQ(row.cost_usd, c.cost) << c.usage;
  }

  // The two counts find their names independently, so a usage that mixes both naming styles fills
  // both.
  auto frame = frame_with_usage(Json::parse(R"({"prompt_tokens":11,"output_tokens":4})"));
  const auto row = UsageLedgerRecord::from_sensor_frame(frame);
  EXPECT_EQ(row.boundary, "container.rollout");
  EXPECT_EQ(row.source_type, "sensor_frame");
  EXPECT_EQ(row.source_id, "sensor_0123456789ab");
  EXPECT_EQ(row.candidate_id, "gepa_abc");
  EXPECT_EQ(row.evaluation_stage, "minibatch");
  EXPECT_FALSE(row.model.has_value());
  EXPECT_FALSE(row.provider.has_value());
  EXPECT_EQ(row.call_count, 1u);
  EXPECT_EQ(row.prompt_tokens, 11u);
  EXPECT_EQ(row.completion_tokens, 4u);
  EXPECT_EQ(row.total_tokens, 0u);
  // A rollout id that is not set leaves no key behind, instead of a null.
  EXPECT_EQ(cache::stable_json(row.to_json().at("metadata")),
            R"({"example_id":"ex1","split":"train","status":"completed","task_id":"t1"})");

  frame.rollout_id = "roll-1";
  EXPECT_EQ(UsageLedgerRecord::from_sensor_frame(frame).metadata.at("rollout_id"), "roll-1");

  // The id depends on the sensor frame's id and not on candidate or usage, so the same frame
  // reported again gets the same ledger id.
  auto other = frame_with_usage(Json{{"prompt_tokens", 999}});
  other.candidate_id = "gepa_other";
  EXPECT_EQ(UsageLedgerRecord::from_sensor_frame(other).usage_ledger_id, row.usage_ledger_id);
  other.sensor_frame_id = "sensor_ffffffffffff";
  EXPECT_NE(UsageLedgerRecord::from_sensor_frame(other).usage_ledger_id, row.usage_ledger_id);
}

TEST(FoldReportedCost, TotalOnlyWhenEveryEntryIsValid) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> costs;
    std::optional<double> total;
  };
  // One absent, negative or non-finite cost voids the whole total, because a partial sum would
  // pass for the full price. An empty list has no total either, unlike {0.0}, which totals 0.
  // Negative zero passes, as it does not compare less than zero. The sums are exact in binary, so
  // plain equality works.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"two", {0.5, 0.25}, 0.75},
      {"one absent", {0.5, std::nullopt}, std::nullopt},
      {"negative zero", {1.0, -0.0}, 1.0},
      {"negative", {1.0, -0.01}, std::nullopt},
      {"nan", {kNaN}, std::nullopt},
      {"infinity", {kInf}, std::nullopt},
      {"negative infinity", {2.0, -kInf}, std::nullopt},
      {"zero", {0.0}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fold_reported_cost(c.costs), c.total) << c.name;
    // The fold is called with a temporary too, on a copy because the case's own list should not be
    // given away.
    auto consumed = c.costs;
    EXPECT_EQ(fold_reported_cost(std::move(consumed)), c.total) << c.name;
  }
  EXPECT_EQ(fold_reported_cost({0.5, 0.25}), 0.75);
  // A range of rows, as the workspace totals read them.
  const std::vector<UsageLedgerRecord> rows = {
      UsageLedgerRecord::from_sensor_frame(frame_with_usage(Json{{"cost_usd", 0.5}})),
      UsageLedgerRecord::from_sensor_frame(frame_with_usage(Json{{"cost_usd", 1}}))};
  // Reads the costs through a lazy view without copying them into a vector: 0.5 + 1 = 1.5.
  EXPECT_EQ(fold_reported_cost(rows | std::views::transform(&UsageLedgerRecord::cost_usd)), 1.5);
}

TEST(UsageLedgerRecord, WriterAndObjectReader) {
  UsageLedgerInput input;
  input.boundary = kProposerBoundary;
  input.source_type = kProposerGenerationSource;
  input.source_id = "generation_2";
  input.candidate_id = "gepa_abc";
  input.evaluation_stage = "proposal";
  input.model = "m";
  input.provider = "p";
  input.call_count = 2;
  input.usage = Json{{"prompt_tokens", 3}, {"cost_usd", 0.5}};
  input.cost_usd = 0.5;
  input.metadata["cost_source"] = "provider_reported";
  const auto row = UsageLedgerRecord::from_input(std::move(input));
  // Every optional member was set above, so the round trip would reveal any field that the writer
  // or the reader drops.
  const Json written = row.to_json();
  EXPECT_EQ(written.size(), 16u);
  const auto back = UsageLedgerRecord::from_json_text(cache::stable_json(written));
  ASSERT_TRUE(back.ok()) << outcome(back);
  EXPECT_EQ(*back, row);

  // NaN is written as null, so it comes back as a missing cost and the row that is read no longer
  // equals the one written.
  auto nan_row = row;
  nan_row.cost_usd = kNaN;
  const Json nan_written = nan_row.to_json();
  EXPECT_TRUE(nan_written.at("cost_usd").is_null());
  const auto nan_back = UsageLedgerRecord::from_value(nan_written);
  ASSERT_TRUE(nan_back.ok());
  EXPECT_FALSE(nan_back->cost_usd.has_value());

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Json&);
    const char* outcome;
  };
  // Only usage and metadata may be missing, yet a metadata that is present must be a map, so null
  // is refused. Unknown keys are skipped without a look at their value, and names match by exact
  // case. A cost may be written as an integer, but a token count may not be written as 1.0.
  const Case cases[] = {
      {"no id", [](Json& v) { v.erase("usage_ledger_id"); },
       "json error: missing field `usage_ledger_id`"},
      {"no usage and metadata", [](Json& v) {
         v.erase("usage");
         v.erase("metadata");
       },
       "ok"},
      {"case-different key skipped", [](Json& v) { v["Usage_Ledger_Id"] = 5; }, "ok"},
      {"metadata null", [](Json& v) { v["metadata"] = nullptr; },
       "json error: invalid type: null, expected a map"},
      {"cost integer", [](Json& v) { v["cost_usd"] = -3; }, "ok"},
      {"cost text", [](Json& v) { v["cost_usd"] = "1"; },
       "json error: invalid type: string \"1\", expected f64"},
      {"tokens fractional", [](Json& v) { v["total_tokens"] = 1.0; },
       "json error: invalid type: floating point `1.0`, expected u64"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so the changes do not pile up.
    Json value = written;
    c.change(value);
    EXPECT_EQ(outcome(UsageLedgerRecord::from_value(value)), c.outcome) << c.name;
  }
  Json bare = written;
  bare.erase("usage");
  bare.erase("metadata");
  const auto read = UsageLedgerRecord::from_value(bare);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->usage.is_null());
  EXPECT_TRUE(read->metadata.empty());
}

TEST(UsageLedgerRecord, PositionalFormAndLists) {
  const auto row = UsageLedgerRecord::from_sensor_frame(frame_with_usage(Json{{"cost_usd", 1}}));
  const Json written = row.to_json();
  // The array form has no names, so the order of the fields in the spec is its format. Taking the
  // order from the spec keeps this test in step with it.
  Json positional = Json::array();
  for (const auto& field : UsageLedgerRecord::spec().fields) {
    positional.push_back(written.at(std::string(field.name)));
  }
  ASSERT_EQ(positional.size(), 16u);
  const auto full = UsageLedgerRecord::from_value(positional);
  ASSERT_TRUE(full.ok()) << outcome(full);
  EXPECT_EQ(*full, row);

  // The last two fields, usage and metadata, may be cut off the end, matching the object form,
  // where they may be missing. With 14 elements the row reads; with 13 a required field is gone.
  Json fourteen = positional;
  fourteen.erase(fourteen.begin() + 14, fourteen.end());
  const auto short_read = UsageLedgerRecord::from_value(fourteen);
  ASSERT_TRUE(short_read.ok()) << outcome(short_read);
  EXPECT_TRUE(short_read->usage.is_null());
  EXPECT_TRUE(short_read->metadata.empty());

  Json thirteen = positional;
  thirteen.erase(thirteen.begin() + 13, thirteen.end());
  EXPECT_EQ(outcome(UsageLedgerRecord::from_value(thirteen)),
            "json error: invalid length 13, expected struct UsageLedgerRecord with 16 elements");
  // One element too many is an error in both readers, but the text differs: the value reader
  // reports the length and the text reader reports trailing characters.
  Json seventeen = positional;
  seventeen.push_back(0);
  EXPECT_EQ(outcome(UsageLedgerRecord::from_value(seventeen)),
            "json error: invalid length 17, expected fewer elements in array");
  EXPECT_EQ(outcome(UsageLedgerRecord::from_json_text(json::write_compact(seventeen))),
            "json error: trailing characters");
  EXPECT_EQ(outcome(UsageLedgerRecord::from_value(Json(3))),
            "json error: invalid type: integer `3`, expected struct UsageLedgerRecord");

  // The second row has the defaulted usage and metadata, so the list also carries a row of that
  // kind through the round trip.
  const std::vector<UsageLedgerRecord> rows = {row, *short_read};
  const Json list = UsageLedgerRecord::list_to_json(rows);
  ASSERT_TRUE(list.is_array());
  const auto back = UsageLedgerRecord::list_from_value(list);
  ASSERT_TRUE(back.ok()) << outcome(back);
  EXPECT_EQ(*back, rows);

  // One bad entry fails the whole list, even after two good ones. An empty object reports
  // schema_version, the first field found missing.
  Json broken = list;
  broken.push_back(Json::object());
  EXPECT_EQ(outcome(UsageLedgerRecord::list_from_value(broken)),
            "json error: missing field `schema_version`");
  EXPECT_TRUE(UsageLedgerRecord::list_from_value(Json::array())->empty());
}

}  // namespace
}  // namespace quarn_optimizer_platform::usage
