/*
 * Tests the record that says whether a run's budget is used up. Most tests build an input with a
 * small helper, turn it into a record, and check the derived fields: rollouts left, whether a cost
 * limit applies, whether the budget is exhausted, and the id. The rest send records through JSON
 * and back. The reader takes stored flags as they are instead of deriving them again, and several
 * tests depend on that difference between building and reading.
 */
#include "platform/stopper.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/base/digest.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::stopper {
namespace {

// This is 2026-01-01T10:00:00Z in seconds since the epoch; the id test expects that text in
// checked_at, so the two must change together.
const std::chrono::system_clock::time_point kStart{std::chrono::seconds(1'767'261'600)};

// The defaults leave cost out of play, because a cost maximum of zero means no limit, just as a
// rollout maximum of zero does.
StopperStateInput input_with(std::string_view status, std::uint64_t count, std::uint64_t max_count,
                             double cost = 0.0, double max_cost = 0.0) {
  StopperStateInput input;
  input.status = status;
  input.sequence_number = 1;
  input.rollout_count = count;
  input.max_total_rollouts = max_count;
  input.cost_usd = cost;
  input.max_cost_usd = max_cost;
  return input;
}

// Exhaustion has three independent causes: no rollouts left, an enabled cost limit that is
// reached, or one of certain status words. Each case isolates one cause or a near miss.
TEST(StopperStateRecord, DerivesRemainingAndExhaustion) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    StopperStateInput input;
    // No value means there is no rollout limit, while 0 means the limit is used up; the two lead
    // to opposite verdicts.
    std::optional<std::uint64_t> remaining;
    bool cost_enabled;
    bool exhausted;
  };
  // A count of 120 against 100 must give 0 left, not an unsigned wraparound. Cost equal to its
  // maximum, 2.5 of 2.5, already exhausts. A NaN maximum does not enable the limit, and a NaN cost
  // under a valid maximum enables it without reaching it. Status words match exactly, so a capital
  // letter or a "train_" prefix does not count.
  const Case cases[] = {
      {"no rollout maximum", input_with("within_budget", 500, 0), std::nullopt, false, false},
      {"rollouts used up", input_with("within_budget", 100, 100), 0, false, true},
      {"one rollout left", input_with("within_budget", 99, 100), 1, false, false},
      {"count above maximum", input_with("within_budget", 120, 100), 0, false, true},
      {"no cost maximum", input_with("within_budget", 0, 0, 1'000'000.0, 0.0), std::nullopt,
       false, false},
      {"negative cost maximum", input_with("within_budget", 0, 0, 5.0, -1.0), std::nullopt, false,
       false},
      {"cost reached", input_with("within_budget", 0, 0, 2.5, 2.5), std::nullopt, true, true},
      {"nan cost", input_with("within_budget", 0, 0, kNaN, 2.5), std::nullopt, true, false},
      {"nan cost maximum", input_with("within_budget", 0, 0, 9.0, kNaN), std::nullopt, false,
       false},
      {"rollout status word", input_with("rollout_budget_reached", 1, 100), 99, false, true},
      {"cost status word", input_with("cost_budget_reached", 0, 0), std::nullopt, false, true},
      {"deferred status word", input_with("deferred_budget", 0, 0), std::nullopt, false, true},
      {"train rollout word", input_with("train_rollout_budget_reached", 1, 100), 99, false, false},
      {"capitalized word", input_with("Rollout_budget_reached", 1, 100), 99, false, false},
      {"completed limit word", input_with("completed_limit_reached", 1, 100), 99, false, false},
      {"empty status", input_with("", 0, 0), std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const auto record = StopperStateRecord::from_input(c.input);
    EXPECT_EQ(record.remaining_rollouts, c.remaining) << c.name;
    EXPECT_EQ(record.cost_budget_enabled, c.cost_enabled) << c.name;
    EXPECT_EQ(record.budget_exhausted, c.exhausted) << c.name;
  }
}

TEST(StopperStateRecord, IdHashesSequenceNumberAndStatus) {
  auto input = input_with("within_budget", 0, 0);
  input.sequence_number = 7;
  const system::ManualClock clock(kStart);
  const auto record = StopperStateRecord::from_input(input, clock);
  // The length is given because the bytes contain NULs, at which a plain C string would end: 7 + 1
  // + 1 + 1 + 13 = 23. The literal is split after the first "\0" because a following 7 would
  // otherwise be read as part of the octal escape.
  const std::string bytes("stopper\0" "7\0" "within_budget", 7 + 1 + 1 + 1 + 13);
  EXPECT_EQ(record.stopper_state_id, "stopper_" + digest::sha256_hex(bytes).substr(0, 16));
  EXPECT_EQ(record.checked_at, "2026-01-01T10:00:00Z");

  // Five minutes later the time differs but the id must not, since the id is built from the
  // sequence number and status alone.
  system::ManualClock later(kStart + std::chrono::minutes(5));
  const auto again = StopperStateRecord::from_input(input, later);
  EXPECT_EQ(again.stopper_state_id, record.stopper_state_id);
  EXPECT_NE(again.checked_at, record.checked_at);
  input.status = "completed";
  EXPECT_NE(StopperStateRecord::from_input(input).stopper_state_id, record.stopper_state_id);
}

TEST(StopperStateRecord, WritesAllKeysAndReadsThemBack) {
  auto input = input_with("candidate_minibatch_done", 12, 40, 0.75, 2.0);
  input.sequence_number = 3;
  input.generation = 2;
  input.reason = "candidate minibatch evaluation completed";
  input.candidate_id = "cand-2";
  input.evaluation_stage = "candidate_minibatch";
  input.metadata["stage_rows"] = 4;
  const auto record = StopperStateRecord::from_input(std::move(input));
  const Json written = record.to_json();
  // A fixed count makes an added or dropped key fail here, even if reader and writer agree on it.
  EXPECT_EQ(written.size(), 17u);
  EXPECT_EQ(written["schema_version"], "stopper_state_record.v1");
  // 40 allowed minus 12 used leaves 28.
  EXPECT_EQ(written["remaining_rollouts"], 28);
  auto read = StopperStateRecord::from_json_text(json::write_compact(written));
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(json::same_value(read->to_json(), written));

  // Unset optional fields are still written, as null, so a record has the same keys whatever is
  // set.
  const auto bare = StopperStateRecord::from_input(input_with("within_budget", 0, 0)).to_json();
  for (const char* key : {"reason", "generation", "candidate_id", "evaluation_stage",
                          "remaining_rollouts"}) {
    EXPECT_TRUE(bare[key].is_null()) << key;
  }
}

TEST(StopperStateRecord, ReaderDefaultsOptionalsAndTakesStoredFlags) {
  // With 5 of 10 rollouts used the derived flag is false, so the true stored below can survive
  // only if the reader does not work it out again.
  Json value = StopperStateRecord::from_input(input_with("within_budget", 5, 10)).to_json();
  value.erase("metadata");
  value.erase("reason");
  value["budget_exhausted"] = true;  // taken as stored, not re-derived
  // An unknown key is ignored, not refused.
  value["note"] = "extra";
  auto read = StopperStateRecord::from_value(value);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(read->metadata.empty());
  EXPECT_FALSE(read->reason.has_value());
  EXPECT_TRUE(read->budget_exhausted);

  struct Case {
    const char* name;
    void (*mutate)(Json&);
    const char* message;
  };
  // With two fields missing, the error names rollout_count, so the order in which the reader looks
  // at fields is part of what is checked. A missing cost is refused, although a null cost is
  // readable, as the non-finite test shows.
  const Case failures[] = {
      {"no checked_at", [](Json& v) { v.erase("checked_at"); }, "missing field `checked_at`"},
      {"first missing in order", [](Json& v) {
         v.erase("checked_at");
         v.erase("rollout_count");
       }, "missing field `rollout_count`"},
      {"missing cost", [](Json& v) { v.erase("cost_usd"); }, "missing field `cost_usd`"},
      {"negative count", [](Json& v) { v["rollout_count"] = -1; }, "invalid"},
      {"fractional count", [](Json& v) { v["sequence_number"] = 1.5; }, "invalid"},
      {"text cost", [](Json& v) { v["cost_usd"] = "1.0"; }, "invalid type"},
  };
  for (const auto& c : failures) {
    // Each case breaks its own copy, so the damage from one does not carry over to the next.
    Json broken = value;
    c.mutate(broken);
    auto result = StopperStateRecord::from_value(broken);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_NE(result.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << result.error().to_string();
  }
}

TEST(StopperStateRecord, RefusesARepeatedMetadataKey) {
  // The repeat has to be spliced into the text, because a Json object holds one value for a key
  // and could not carry both.
  std::string text =
      json::write_compact(StopperStateRecord::from_input(input_with("within_budget", 0, 0)).to_json());
  const std::string empty = "\"metadata\":{}";
  const auto at = text.find(empty);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, empty.size(), "\"metadata\":{\"a\":1,\"a\":2}");
  auto read = StopperStateRecord::from_json_text(text);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().to_string().find("duplicate field `a`"), std::string::npos)
      << read.error().to_string();
}

TEST(StopperStateRecord, NonFiniteCostIsWrittenAsNullAndStaysReadable) {
  // An infinite maximum is greater than zero, so the cost limit counts as enabled here.
  const auto record = StopperStateRecord::from_input(input_with(
      "within_budget", 0, 0, std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(record.cost_budget_enabled);
  const Json written = record.to_json();
  // JSON has no number for NaN or infinity, so both are written as null.
  EXPECT_TRUE(written["cost_usd"].is_null());
  EXPECT_TRUE(written["max_cost_usd"].is_null());
  auto read = StopperStateRecord::from_json_text(json::write_compact(written));
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_TRUE(std::isnan(read->cost_usd));
  // Infinity does not survive the trip: null reads back as NaN for either field.
  EXPECT_TRUE(std::isnan(read->max_cost_usd));
  // This holds because the flag is taken as stored. Derived again from a NaN maximum it would be
  // false.
  EXPECT_TRUE(read->cost_budget_enabled);
}

TEST(StopperStates, ListRoundTripsInOrder) {
  std::vector<StopperStateRecord> records;
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    // The last record alone has a different status, so finding it at index 2 after reading shows
    // that the order was kept.
    auto input = input_with(sequence == 3 ? "completed" : "within_budget", sequence, 10);
    input.sequence_number = sequence;
    records.push_back(StopperStateRecord::from_input(std::move(input)));
  }
  const Json written = stopper_states_to_json(records);
  ASSERT_TRUE(written.is_array());
  auto read = stopper_states_from_value(written);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[2].status, "completed");
  EXPECT_EQ((*read)[0].stopper_state_id, records[0].stopper_state_id);
  // An empty object is refused rather than taken as an empty list.
  EXPECT_FALSE(stopper_states_from_value(Json::object()).ok());
}

}  // namespace
}  // namespace quarn_optimizer_platform::stopper
