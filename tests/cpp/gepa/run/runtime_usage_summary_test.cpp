/*
 * Checks how completed runtime job events are folded into usage totals, split into a policy
 * bucket, a proposer bucket and one bucket per candidate id. The table test builds events from
 * JSON text, runs the whole summary and compares each section as compact JSON. The second test
 * feeds single buckets directly, because there the order of contributions decides whether a cost
 * survives.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run/projections.hpp"
#include "platform/base/json.hpp"

namespace {

using quarn_gepa::RuntimeUsageBucket;
using quarn_gepa::runtime_usage_summary_from_events;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::events::EventStreamRecord;
using quarn_optimizer_platform::json::write_compact;

// The default type is the one the summary counts, so a case passes a type only when it wants the
// event skipped.
EventStreamRecord event(const char* fields, std::string type = "runtime.job.completed") {
  EventStreamRecord record;
  record.event_type = std::move(type);
  record.fields = Json::parse(fields);
  return record;
}

// Comparison is by exact text, so key order and number form matter: `wall_seconds` prints as 0.0,
// and `model` is absent until one is seen. The cost starts as null, not zero.
constexpr const char* kNewBucket =
    R"({"calls":0,"completion_tokens":0,"cost_usd":null,"jobs":0,"prompt_tokens":0,)"
    R"("total_tokens":0,"wall_seconds":0.0})";

TEST(RuntimeUsageSummary, BucketsByKind) {
  struct Case {
    const char* name;
    std::vector<EventStreamRecord> events;
    // Expected bucket for `rollout` and `rollout_batch` events.
    const char* policy;
    const char* proposer;
    // Expected object keyed by candidate id; it stays `{}` when `candidate_usage` is an array or
    // empty.
    const char* candidates;
  };
  // Kinds match exactly, so a capital letter, a trailing space or a number excludes the event. In
  // the rollout case, calls are 5 from `rollout_count` plus 1 by default, while jobs are 2. Its
  // total of 35 is 15 + 20: the stated 12 is less than 10 + 5, so the sum is used, while the
  // stated 20 exceeds 15 and stands. For `c1`, the total is 9 + 1 = 10, as the second entry gives
  // only one prompt token.
  const Case kCases[] = {
      {"no events", {}, kNewBucket, kNewBucket, "{}"},
      {"other types and kinds are skipped",
       {event(R"({"runtime_kind":"rollout"})", "runtime.job.failed"),
        event(R"({"runtime_kind":"Rollout"})"), event(R"({"runtime_kind":"rollout "})"),
        event(R"({"runtime_kind":7})")},
       kNewBucket, kNewBucket, "{}"},
      {"proposer costs add up",
       {event(R"({"runtime_kind":"proposer","cost_usd":0.5,"wall_seconds":2})"),
        event(R"({"runtime_kind":"proposer","cost_usd":0.25,"wall_seconds":1.5})")},
       kNewBucket,
       R"({"calls":2,"completion_tokens":0,"cost_usd":0.75,"jobs":2,"prompt_tokens":0,)"
       R"("total_tokens":0,"wall_seconds":3.5})",
       "{}"},
      {"one unusable cost makes the cost unknown for good",
       {event(R"({"runtime_kind":"proposer","cost_usd":0.5})"),
        event(R"({"runtime_kind":"proposer","cost_usd":-1})"),
        event(R"({"runtime_kind":"proposer","cost_usd":0.25})")},
       kNewBucket,
       R"({"calls":3,"completion_tokens":0,"cost_usd":null,"jobs":3,"prompt_tokens":0,)"
       R"("total_tokens":0,"wall_seconds":0.0})",
       "{}"},
      {"rollout counts and totals",
       {event(R"({"runtime_kind":"rollout_batch","rollout_count":5,"cost_usd":0,)"
              R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":12}})"),
        event(R"({"runtime_kind":"rollout","cost_usd":1,"total_tokens":20,)"
              R"("usage":{"inputTokens":10,"outputTokens":5}})")},
       R"({"calls":6,"completion_tokens":10,"cost_usd":1.0,"jobs":2,"prompt_tokens":20,)"
       R"("total_tokens":35,"wall_seconds":0.0})",
       kNewBucket, "{}"},
      {"first model wins",
       {event(R"({"runtime_kind":"proposer"})"),
        event(R"({"runtime_kind":"proposer","model":"a"})"),
        event(R"({"runtime_kind":"proposer","model":"b"})")},
       kNewBucket,
       R"({"calls":3,"completion_tokens":0,"cost_usd":null,"jobs":3,"model":"a",)"
       R"("prompt_tokens":0,"total_tokens":0,"wall_seconds":0.0})",
       "{}"},
      {"candidate usage accumulates",
       {event(R"({"runtime_kind":"rollout","candidate_usage":{"c1":{"calls":2,"jobs":1,)"
              R"("prompt_tokens":4,"completion_tokens":1,"totalTokens":9,"cost_usd":0.5,)"
              R"("wall_seconds":1,"model":"m"}}})"),
        event(R"({"runtime_kind":"rollout","candidate_usage":{"c1":{"calls":1,"jobs":2,)"
              R"("prompt_tokens":1,"cost_usd":0.25}}})"),
        event(R"({"runtime_kind":"rollout","candidate_usage":[1]})"),
        event(R"({"runtime_kind":"rollout","candidate_usage":{}})")},
       R"({"calls":4,"completion_tokens":0,"cost_usd":null,"jobs":4,"prompt_tokens":0,)"
       R"("total_tokens":0,"wall_seconds":0.0})",
       kNewBucket,
       R"({"c1":{"calls":3,"completion_tokens":1,"cost_usd":0.75,"jobs":3,"model":"m",)"
       R"("prompt_tokens":5,"total_tokens":10,"wall_seconds":1.0}})"},
  };
  for (const auto& c : kCases) {
    // Names the failing case, since all cases share the same three expectations.
    SCOPED_TRACE(c.name);
    const Json summary = runtime_usage_summary_from_events(c.events).to_json();
    EXPECT_EQ(write_compact(summary["policy"]), c.policy);
    EXPECT_EQ(write_compact(summary["proposer"]), c.proposer);
    EXPECT_EQ(write_compact(summary["candidates"]), c.candidates);
  }
}

TEST(RuntimeUsageSummary, FirstContributionDecidesTheCost) {
  RuntimeUsageBucket bucket;
  // A string is not a usable cost, yet the record still counts as the first contribution.
  bucket.add_record(Json::parse(R"({"cost_usd":"1"})"));
  EXPECT_FALSE(bucket.cost_usd.has_value());
  // A valid cost cannot revive an unknown one, otherwise the sum would pass for complete while
  // leaving out the first record.
  bucket.add_record(Json::parse(R"({"cost_usd":1})"));
  EXPECT_FALSE(bucket.cost_usd.has_value());

  RuntimeUsageBucket candidate;
  candidate.add_candidate_entry(Json::parse(R"({"cost_usd":0.5})"));
  // The first entry named no `jobs`, so this one is again a first
  // contribution, and its missing cost clears the cost.
  candidate.add_candidate_entry(Json::parse(R"({"jobs":1})"));
  EXPECT_FALSE(candidate.cost_usd.has_value());
  // `jobs` is now 1, so this entry is no longer a first contribution and its 0.25 cannot replace
  // the cleared cost.
  candidate.add_candidate_entry(Json::parse(R"({"cost_usd":0.25})"));
  EXPECT_FALSE(candidate.cost_usd.has_value());
}

}  // namespace
