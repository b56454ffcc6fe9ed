/*
 * Checks how candidates and task rows become one rollout dispatch plan, and the rules that decide
 * which rows and candidates get that far. The planning tests share a fixture that supplies
 * configuration and run identifiers; each builds entries of candidate, rows and stage, calls the
 * planner, and reads ids, requests, keys and estimates back from the plan. The remaining tests
 * call the surrounding helpers directly: chunk sizing and grouping, stage capacity, shuffle order
 * and epoch windows, filtering of finished rows, and heldout eligibility and ranking. Digests and
 * keys are rebuilt by hand, so a change in the bytes that are hashed fails here.
 */
#include "gepa/evaluation/evaluation_planning.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/digest.hpp"
#include "platform/base/json.hpp"
#include "platform/cache.hpp"
#include "support/outcome.hpp"

namespace quarn_gepa::engine {
namespace {

using quarn_optimizer_platform::json::write_compact;

// Serves both as an input that makes arithmetic overflow and as the expected answer for a capacity
// without a bound.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The id is the part that varies, so two calls with the same id give equal rows. Expectations rely
// on this when they compare a planned or returned row with a freshly built one.
Json row(std::string id) { return Json{{"task_id", std::move(id)}, {"prompt", "p"}}; }

// The default payload has a single module, "system", whose text the prompt assertions are checked
// against.
CandidateRecord candidate(std::string id, CandidatePayload payload = {{"system", "be brief"}}) {
  CandidateRecord record;
  record.candidate_id = std::move(id);
  record.payload = std::move(payload);
  record.source = "reflector:x";
  return record;
}

// The context holds a pointer to the fixture's own configuration, so a test can change a setting
// after construction and the next planning call sees it. "missing" is a target module that the
// default candidate payload does not contain.
struct PlanningFixture : ::testing::Test {
  PlanningFixture() {
    configuration.candidate.target_modules = {"system", "missing"};
    context.configuration = &configuration;
    context.run_id = "run-1";
    context.cache_namespace = "gepa:run-1";
    context.rollout_task_id = "task-xyz";
  }
  config::QuarnOptimizerConfig configuration = config::QuarnOptimizerConfig::default_value();
  RolloutPlanningContext context;
};

// Returns a reference into the plan, so the plan must outlive it. std::get throws if the dispatch
// holds another kind, which fails the test instead of reading a wrong alternative.
const std::vector<runtime::RuntimeRolloutDispatchItem>& items_of(const runtime::RuntimeEffectPlanRequest& plan) {
  return std::get<runtime::RolloutBatchDispatch>(plan.dispatch_payload.kind).rollouts;
}

TEST_F(PlanningFixture, OneCandidateThreeRows) {
  // Entries carry the candidate's address, so the candidate is a named local that lives through
  // the planning call.
  const auto a = candidate("gepa_a");
  ASSERT_OK_AND_ASSIGN(const auto plan,
                       rollout_batch_plan_request(context, {{&a, {row("r0"), row("r1"), row("r2")},
                                                             std::string(kStageCandidateMinibatch)}}));
  const auto& items = items_of(plan);
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0].example_id, "r0");
  EXPECT_EQ(items[2].example_id, "r2");
  EXPECT_EQ(plan.subject_id, "gepa_a:3rollouts");
  EXPECT_EQ(plan.estimate.max_rollouts, 3U);
  // With the default configuration the token and cost estimates are absent, not zero, while the
  // rollout count is known from the rows: three rows give 3.
  EXPECT_FALSE(plan.estimate.max_prompt_tokens.has_value());
  EXPECT_FALSE(plan.estimate.max_cost_usd.has_value());
  EXPECT_EQ(write_compact(plan.payload["stages"]), R"(["candidate_minibatch"])");
  EXPECT_EQ(plan.effect_kind, "container_rollout");
  EXPECT_EQ(plan.lane, "rollout");
  EXPECT_EQ(plan.subject_type, "candidate_examples");
  EXPECT_EQ(plan.candidate_id, "gepa_a");
  EXPECT_EQ(plan.cache_key, plan.idempotency_key);
  // The context's namespace "gepa:run-1" is extended with ":container.rollout" for the batch.
  EXPECT_EQ(std::get<runtime::RolloutBatchDispatch>(plan.dispatch_payload.kind).cache_namespace,
            "gepa:run-1:container.rollout");

  const Json& request = items[1].request;
  // The id depends on run, candidate, stage and example, so it can be recomputed from those four
  // texts.
  EXPECT_EQ(request["rollout_id"],
            deterministic_child_rollout_id("run-1", "gepa_a", "candidate_minibatch", "r1"));
  // Comparing the compact text pins the whole object: an added key would fail as surely as a
  // changed one. The seed is 0 because the row has none.
  EXPECT_EQ(write_compact(request["metadata"]),
            R"({"candidate_id":"gepa_a","evaluation_arm":"primary","seed":0})");
  EXPECT_EQ(write_compact(request["candidate_overlay"]),
            R"({"candidate":{"system":"be brief"},"metadata":{}})");
  EXPECT_EQ(request["task_id"], "task-xyz");
  EXPECT_EQ(request["task"], row("r1"));
  EXPECT_TRUE(request["policy"].is_object());
  EXPECT_EQ(request["submission_mode"], "async");
  EXPECT_EQ(write_compact(items[1].cache_metadata),
            R"({"candidate_id":"gepa_a","evaluation_stage":"candidate_minibatch","example_id":"r1","task_id":"task-xyz"})");
  const Json& assertions = request["prompt_assertions"];
  EXPECT_EQ(assertions["schema_version"], "prompt_assertions.v1");
  EXPECT_EQ(assertions["required"], true);
  // The configuration targets "system" and "missing", but the payload has text for "system" alone,
  // so one prompt is asserted and the absent module is passed over without an error.
  ASSERT_EQ(assertions["expected_candidate_prompts"].size(), 1U);
  // "be brief" is 8 bytes long.
  EXPECT_EQ(assertions["expected_candidate_prompts"]["system"]["bytes"], 8U);
  EXPECT_EQ(assertions["expected_candidate_prompts"]["system"]["sha256"],
            quarn_optimizer_platform::digest::sha256_hex("be brief"));
  EXPECT_EQ(assertions["expected_candidate_prompts"]["system"]["source"], "candidate.system");
}

TEST_F(PlanningFixture, InterleavesEntriesAndListsCandidatesAndStagesOnce) {
  const auto a = candidate("gepa_a");
  const auto b = candidate("gepa_b");
  ASSERT_OK_AND_ASSIGN(
      const auto plan,
      rollout_batch_plan_request(context, {{&a, {row("a0"), row("a1"), row("a2")}, "heldout"},
                                           {&b, {row("b0")}, "candidate_full_train"},
                                           {&a, {row("c0")}, "heldout"}}));
  // Items are taken one row per entry in turn. The first round gives a0, b0 and c0; the other two
  // entries are then used up, so a1 and a2 follow from the first.
  std::vector<std::string> order;
  for (const auto& item : items_of(plan)) order.push_back(item.candidate_id + "/" + item.example_id);
  EXPECT_EQ(order, (std::vector<std::string>{"gepa_a/a0", "gepa_b/b0", "gepa_a/c0", "gepa_a/a1",
                                             "gepa_a/a2"}));
  EXPECT_EQ(plan.subject_id, "gepa_a,gepa_b:5rollouts");
  // Stages come out sorted and without repeats: "heldout" is in the first and third entries, yet
  // it is listed once and after "candidate_full_train".
  EXPECT_EQ(write_compact(plan.payload["stages"]), R"(["candidate_full_train","heldout"])");
  EXPECT_EQ(write_compact(plan.payload["candidate_ids"]), R"(["gepa_a","gepa_b"])");
  // The example refs follow the interleaved item order, so index 1 is b0 and not the first entry's
  // second row.
  EXPECT_EQ(plan.payload["example_refs"][1], (Json{{"candidate_id", "gepa_b"}, {"example_id", "b0"}}));
  EXPECT_EQ(plan.metadata.at("algorithm_id"), "quarn_gepa.v1");
  EXPECT_EQ(plan.metadata.at("rollout_count"), 5U);
}

// The batch's key is made from its requests lent to the key's request; it
// must be the key of a request holding copies of them in item order, made
// the way keys are made from values, and the items must keep their requests.
TEST_F(PlanningFixture, BatchKeyIsTheKeyOfCopiesOfItsRequests) {
  // Non-ASCII bytes and quotes make the key depend on how strings are escaped, so both ways of
  // making it must escape alike.
  const auto a = candidate("gepa_a", {{"system", "caf\xc3\xa9 \"q\""}, {"other", "x"}});
  const auto b = candidate("gepa_b");
  Json awkward = row("b1");
  // These fields give the cache profile's normalization names and a negative zero to deal with.
  // Whatever it does with them, the lent requests and the copies must end up with the same key.
  awkward["run_id"] = "volatile";
  awkward["api_key"] = "secret";
  awkward["weight"] = -0.0;
  awkward["trace_path"] = "/t";
  ASSERT_OK_AND_ASSIGN(
      const auto plan,
      rollout_batch_plan_request(context, {{&a, {row("a0"), row("a1")}, "heldout"},
                                           {&b, {row("b0"), awkward}, "candidate_full_train"}}));
  const auto& items = items_of(plan);
  ASSERT_EQ(items.size(), 4U);
  Json copies = Json::array();
  for (const auto& item : items) {
    // A request that was lent to the key and not given back would no longer be an object with its
    // fields.
    ASSERT_TRUE(item.request.is_object());
    EXPECT_EQ(item.request["submission_mode"], "async");
    copies.push_back(item.request);
  }
  // Interleaving gives a0, b0, a1, b1, so the awkward row is item 3. It must still have all its
  // fields: normalization applies to the key, not to the request that is dispatched.
  EXPECT_EQ(items[3].request["task"], awkward);
  Json key_request = Json::object();
  key_request["candidate_ids"] = plan.payload["candidate_ids"];
  key_request["rollout_batch"] = std::move(copies);
  key_request["stages"] = plan.payload["stages"];
  Json identity = Json::object();
  identity["schema_version"] = quarn_optimizer_platform::cache::kRequestCacheSchemaVersion;
  identity["namespace"] = "gepa:run-1:container.rollout";
  identity["profile"] = "rollout_request";
  // Normalization covers just the request part; schema version, namespace and profile enter the
  // hash as they are.
  identity["request"] =
      quarn_optimizer_platform::cache::normalize_for_cache_profile(key_request, "rollout_request");
  EXPECT_EQ(plan.cache_key, quarn_optimizer_platform::cache::stable_json_hash(identity));
}

TEST_F(PlanningFixture, SeedsFromRows) {
  struct Case {
    const char* name;
    Json seed;
    std::int64_t expected;
  };
  // A seed counts when it is an integer that fits a signed 64-bit value; a float, a text or a
  // missing seed gives 0. The "too large" case is 2^63, one past the largest such value, and gives
  // 0 instead of wrapping to a negative number.
  const Case kCases[] = {
      {"positive", Json(7), 7},
      {"negative", Json(-3), -3},
      {"float", Json(2.5), 0},
      {"text", Json("7"), 0},
      {"missing", Json(), 0},
      {"too large", Json(std::uint64_t{1} << 63), 0},
      {"largest", Json(std::numeric_limits<std::int64_t>::max()),
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json r = row("r");
    // A null seed in the table means that the row has no "seed" key at all.
    if (!c.seed.is_null()) r["seed"] = c.seed;
    EXPECT_EQ(rollout_row_seed(r), c.expected);
    const auto a = candidate("gepa_a");
    ASSERT_OK_AND_ASSIGN(const auto plan, rollout_batch_plan_request(context, {{&a, {r}, "heldout"}}));
    EXPECT_EQ(items_of(plan)[0].request["metadata"]["seed"], c.expected);
  }
}

TEST_F(PlanningFixture, PolicyNullWhenDisabled) {
  configuration.policy.enabled = false;
  const auto a = candidate("gepa_a");
  ASSERT_OK_AND_ASSIGN(const auto plan,
                       rollout_batch_plan_request(context, {{&a, {row("r")}, "heldout"}}));
  // The policy is sent as null here, where the default configuration gives an object.
  EXPECT_TRUE(items_of(plan)[0].request["policy"].is_null());
}

TEST(RolloutSubmissionMode, Normalizes) {
  // Surrounding spaces and tabs are trimmed and letters lowered; a blank text becomes "sync".
  // Other words pass through, as "sync-mode" shows, so the result is not limited to a fixed set.
  EXPECT_EQ(rollout_submission_mode_for_request("  ASYNC \t"), "async");
  EXPECT_EQ(rollout_submission_mode_for_request(""), "sync");
  EXPECT_EQ(rollout_submission_mode_for_request("   "), "sync");
  EXPECT_EQ(rollout_submission_mode_for_request("Sync-Mode"), "sync-mode");
}

TEST_F(PlanningFixture, EstimatesSaturate) {
  // Estimates are per rollout and multiplied by the row count. Two rows at 2^63 tokens make 2^64,
  // one more than fits, so the result stays at the maximum; a wrapped product would be 0 and look
  // like no cost.
  configuration.gepa.rollout_estimated_prompt_tokens = std::uint64_t{1} << 63;
  configuration.gepa.rollout_estimated_completion_tokens = 10;
  configuration.gepa.rollout_estimated_wall_seconds = kMax;
  configuration.gepa.rollout_estimated_cost_usd = 0.25;
  const auto a = candidate("gepa_a");
  ASSERT_OK_AND_ASSIGN(const auto plan, rollout_batch_plan_request(
                                            context, {{&a, {row("r0"), row("r1")}, "heldout"}}));
  EXPECT_EQ(plan.estimate.max_prompt_tokens, kMax);
  EXPECT_EQ(plan.estimate.max_completion_tokens, 20U);
  // The total is left absent and not derived from the prompt and completion estimates.
  EXPECT_FALSE(plan.estimate.max_total_tokens.has_value());
  EXPECT_EQ(plan.estimate.max_wall_seconds, kMax);
  // 0.25 and 0.5 are exact in binary, so plain equality holds.
  EXPECT_EQ(plan.estimate.max_cost_usd, 0.5);
}

TEST_F(PlanningFixture, RowWithoutIdentityFailsAndReplanIsIdempotent) {
  const auto a = candidate("gepa_a");
  // One row without an identity fails the whole plan, even though r0 before it is valid.
  const auto failed = rollout_batch_plan_request(
      context, {{&a, {row("r0"), Json{{"prompt", "no id"}}}, "heldout"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("task must include stable task_id"), std::string::npos);

  ASSERT_OK_AND_ASSIGN(const auto first, rollout_batch_plan_request(context, {{&a, {row("r0")}, "heldout"}}));
  ASSERT_OK_AND_ASSIGN(const auto second, rollout_batch_plan_request(context, {{&a, {row("r0")}, "heldout"}}));
  // Equal inputs must give equal keys across separate calls, and a different row must change the
  // key.
  EXPECT_EQ(first.idempotency_key, second.idempotency_key);
  ASSERT_OK_AND_ASSIGN(const auto third, rollout_batch_plan_request(context, {{&a, {row("r1")}, "heldout"}}));
  EXPECT_NE(first.idempotency_key, third.idempotency_key);
}

TEST(ChildRolloutId, IsTheDigestOfTheJoinedTexts) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL separators; a plain literal would end at the first one,
  // leaving "run". The id keeps the first 24 hex digits of the digest after its prefix.
  const std::string joined = "run\0cand\0heldout\0ex"s;
  EXPECT_EQ(deterministic_child_rollout_id("run", "cand", "heldout", "ex"),
            "gepa_" + quarn_optimizer_platform::digest::sha256_hex(joined).substr(0, 24));
  EXPECT_NE(deterministic_child_rollout_id("run", "cand", "heldout", "ex"),
            deterministic_child_rollout_id("run", "cand", "candidate_full_train", "ex"));
}

TEST(ChunkRows, FallsBackInOrder) {
  config::GepaConfig gepa;
  gepa.rollout_chunk_size = 7;
  EXPECT_EQ(rollout_rows_for_chunk(gepa), 7U);
  // Zero means that no chunk size is set, so the adaptive initial value of 33 is used while that
  // feature is enabled. Once it is disabled, its value is ignored and the worker count decides.
  gepa.rollout_chunk_size = 0;
  gepa.pipeline.adaptive_rollout_concurrency.enabled = true;
  gepa.pipeline.adaptive_rollout_concurrency.initial = 33;
  EXPECT_EQ(rollout_rows_for_chunk(gepa), 33U);
  gepa.pipeline.adaptive_rollout_concurrency.enabled = false;
  gepa.pipeline.workers.rollout = 500;
  // The worker count is capped at 128, and below a count of 0 is raised to 1, so a chunk has room
  // for at least one row.
  EXPECT_EQ(rollout_rows_for_chunk(gepa), 128U);
  gepa.pipeline.workers.rollout = 0;
  EXPECT_EQ(rollout_rows_for_chunk(gepa), 1U);
}

TEST(GroupBatch, SharesOneChunk) {
  const auto a = candidate("a");
  const auto b = candidate("b");
  const auto c = candidate("c");
  // Entries share the limit of 3 rows in order. "a" takes 2, "b" has no rows and is dropped, and
  // "c" gets the 1 place left, so its other two rows are not in this batch.
  const auto batch = group_batch_within_chunk(
      {{&a, {row("1"), row("2")}, "candidate_minibatch"},
       {&b, {}, "candidate_minibatch"},
       {&c, {row("3"), row("4"), row("5")}, "candidate_minibatch"}},
      3);
  ASSERT_EQ(batch.size(), 2U);
  EXPECT_EQ(batch[0].candidate->candidate_id, "a");
  EXPECT_EQ(batch[0].rows.size(), 2U);
  EXPECT_EQ(batch[1].candidate->candidate_id, "c");
  EXPECT_EQ(batch[1].rows.size(), 1U);
}

// ---- Capacity ----

TEST(StageCapacity, Table) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> max_train;
    std::optional<std::uint64_t> max_heldout;
    std::uint64_t max_total;
    std::optional<std::uint64_t> ledger;
    std::uint64_t rollout_count;
    const char* stage;
    std::uint64_t expected;
  };
  // Training stages get the smallest room left: 256 - 250 = 6, or 3 when the ledger allows less,
  // and 0 when 120 rollouts already exceed a limit of 100. Heldout counts its own frames: 20 - 7 =
  // 13. Without a heldout limit, the total applies if a train limit is set, 50 - 7 = 43; otherwise
  // the ledger alone can bound it.
  const Case kCases[] = {
      {"total room", std::nullopt, std::nullopt, 256, std::nullopt, 250, "candidate_minibatch", 6},
      {"train exhausted", 100, std::nullopt, 256, 1000, 120, "candidate_minibatch", 0},
      {"ledger bound", std::nullopt, std::nullopt, 256, 3, 206, "seed_full_train", 3},
      {"heldout unbounded", std::nullopt, std::nullopt, 256, std::nullopt, 0, "heldout", kMax},
      {"heldout ledger", std::nullopt, std::nullopt, 256, 9, 0, "heldout", 9},
      {"heldout limit minus frames", std::nullopt, 20, 256, std::nullopt, 0, "heldout", 13},
      {"heldout against total", 10, std::nullopt, 50, std::nullopt, 0, "heldout", 43},
      {"other case is training", std::nullopt, 20, 30, std::nullopt, 25, "Heldout", 5},
  };
  // Seven heldout frames are spread over two candidates, four and three, so the count has to sum
  // over candidates.
  std::vector<CandidateRecord> candidates(2);
  for (int i = 0; i < 7; ++i) {
    SensorFrame frame;
    frame.split = "heldout";
    candidates[i % 2].sensor_frames.push_back(frame);
  }
  // The split must match "heldout" exactly. Were these three frames counted, the room under a
  // limit of 20 would be 10, not 13.
  for (const char* other : {"train", "Heldout", "heldout "}) {
    SensorFrame frame;
    frame.split = other;
    candidates[0].sensor_frames.push_back(frame);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::GepaConfig gepa;
    gepa.max_train_rollouts = c.max_train;
    gepa.max_heldout_rollouts = c.max_heldout;
    gepa.max_total_rollouts = c.max_total;
    EXPECT_EQ(stage_capacity_from(gepa, c.ledger, candidates, c.rollout_count, c.stage),
              c.expected);
  }
}

TEST(MinimumHeldoutCount, Table) {
  struct Case {
    std::vector<std::uint64_t> indices;
    std::optional<std::uint64_t> best;
    std::uint64_t expected;
  };
  // The count is two where the list holds index 0 and a different best index, as with {0, 3} and
  // 3. A best that is absent, not listed or itself index 0 leaves one, and an empty list gives
  // zero.
  const Case kCases[] = {
      {{0, 3}, 3, 2}, {{3}, 3, 1}, {{0, 3}, 0, 1}, {{0, 3}, std::nullopt, 1}, {{}, 3, 0}, {{0, 3}, 5, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.indices));
    EXPECT_EQ(minimum_terminal_heldout_candidate_count(c.indices, c.best), c.expected);
  }
}

// ---- Orders ----

TEST(ShuffleOrder, IsDeterministicAndKeyedAsDocumented) {
  std::vector<Json> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(row("r" + std::to_string(i)));
  const auto order = deterministic_shuffle_indices(rows, "seeded_shuffle", 1, 0);
  EXPECT_EQ(order, deterministic_shuffle_indices(rows, "seeded_shuffle", 1, 0));
  EXPECT_NE(order, deterministic_shuffle_indices(rows, "seeded_shuffle", 1, 1));

  using namespace std::string_literals;
  // The hashed bytes are the mode, the two numbers as 8-byte little-endian values, and the row's
  // identity, joined by colons. The raw bytes contain NULs, hence the s suffix. Position 3 does
  // not appear, because the row has an id.
  const std::string bytes =
      "gepa:minibatch:seeded_shuffle:\x01\0\0\0\0\0\0\0:\0\0\0\0\0\0\0\0:r3"s;
  const auto key = deterministic_row_shuffle_key("seeded_shuffle", 1, 0, rows[3], 3);
  EXPECT_EQ(quarn_optimizer_platform::digest::to_hex(key.data(), key.size()),
            quarn_optimizer_platform::digest::sha256_hex(bytes));

  // A row without an identity is keyed by its position instead, here "row:5".
  const std::string anonymous = "gepa:minibatch:stratified:\0\0\0\0\0\0\0\0:\0\0\0\0\0\0\0\0:row:5"s;
  const auto anonymous_key = deterministic_row_shuffle_key("stratified", 0, 0, Json{{"x", 1}}, 5);
  EXPECT_EQ(quarn_optimizer_platform::digest::to_hex(anonymous_key.data(), anonymous_key.size()),
            quarn_optimizer_platform::digest::sha256_hex(anonymous));
}

TEST(ShuffleOrder, EqualIdentitiesKeepPositionOrder) {
  const std::vector<Json> rows = {row("same"), row("x"), row("same"), row("y"), row("same")};
  // Equal identities give equal shuffle keys, so the tie has to be settled by position. The rows
  // "x" and "y" may land anywhere between them.
  std::vector<std::size_t> same;
  for (const auto position : deterministic_shuffle_indices(rows, "seeded_shuffle", 0, 0)) {
    if (rows[position]["task_id"] == "same") same.push_back(position);
  }
  EXPECT_EQ(same, (std::vector<std::size_t>{0, 2, 4}));
}

TEST(EpochWindow, WrapsAndSaturates) {
  const std::vector<Json> rows = {row("a"), row("b"), row("c"), row("d"), row("e")};
  const std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  // Starting at 4 of 5 rows, a window of 3 takes position 4 and wraps to 0 and 1.
  const auto window = epoch_window_rows(rows, order, 4, 3);
  ASSERT_EQ(window.size(), 3U);
  EXPECT_EQ(window[0], rows[4]);
  EXPECT_EQ(window[1], rows[0]);
  EXPECT_EQ(window[2], rows[1]);
  // The start is (2 * 3 + 1) * 2 = 14, and 14 % 5 = 4.
  EXPECT_EQ(epoch_window_start(2, 3, 1, 2, 5), (2 * 3 + 1) * 2 % 5);
  // Zero for the second or fourth argument acts as 1; taken literally it would make the start 0
  // instead of 1.
  EXPECT_EQ(epoch_window_start(1, 0, 0, 0, 5), 1U);
  EXPECT_EQ(epoch_window_start(kMax, 2, 1, 1, 7), kMax % 7);
}

TEST(UnscoredRows, SkipsScoredAndFailedExactly) {
  const std::vector<Json> rows = {row("a"), row("b"), row("c")};
  RolloutScore score;
  score.example_id = "b";
  FailedRolloutAttempt attempt;
  attempt.example_id = "c";
  ASSERT_OK_AND_ASSIGN(const auto left, unscored_rollout_rows(rows, {score}, {attempt}));
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0], rows[0]);
  ASSERT_OK_AND_ASSIGN(const auto all, unscored_rollout_rows(rows, {}, {}));
  EXPECT_EQ(all, rows);
  // Ids are compared with case, so a score for "A" does not cover row "a" and all three rows
  // remain.
  score.example_id = "A";
  ASSERT_OK_AND_ASSIGN(const auto case_differs, unscored_rollout_rows(rows, {score}, {}));
  EXPECT_EQ(case_differs.size(), 3U);
  EXPECT_FALSE(unscored_rollout_rows({row("a"), Json::array()}, {}, {}).ok());

  // A limit keeps the first unscored rows; a row without identity past it
  // still fails the call.
  score.example_id = "b";
  const std::vector<Json> five = {row("a"), row("b"), row("c"), row("d"), row("e")};
  struct Case {
    std::uint64_t limit;
    std::vector<Json> expected;
  };
  // The limit applies after filtering: "b" is scored and "c" has failed, so a limit of 2 gives a
  // and d, not a alone. A limit beyond the three remaining rows returns them all.
  const Case kCases[] = {{0, {}},
                         {1, {row("a")}},
                         {2, {row("a"), row("d")}},
                         {3, {row("a"), row("d"), row("e")}},
                         {9, {row("a"), row("d"), row("e")}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    ASSERT_OK_AND_ASSIGN(const auto first, unscored_rollout_rows(five, {score}, {attempt}, c.limit));
    EXPECT_EQ(first, c.expected);
  }
  EXPECT_FALSE(unscored_rollout_rows({row("a"), row("b"), Json::array()}, {score}, {}, 1).ok());
}

TEST(HeldoutEligibility, Table) {
  // Train scores are filled in just when there is a reward, so a candidate without one lacks both.
  auto scored = [](std::string id, std::optional<double> reward, std::string status,
                   std::string source = "reflector:x") {
    CandidateRecord record = candidate(std::move(id));
    record.train_reward = reward;
    record.status = std::move(status);
    record.source = std::move(source);
    if (reward) record.train_scores = {RolloutScore{"e", "t", *reward}};
    return record;
  };
  struct Case {
    const char* name;
    double best_reward;
    std::optional<std::uint64_t> best;
    std::vector<std::uint64_t> expected;
  };
  // Index 1 was rejected but qualifies when its 0.8 matches the best reward. The comparison has a
  // tolerance: 0x1p-53 is one step between doubles near 0.8 and still counts as equal, while 0.81
  // does not. A NaN best reward matches nothing, yet the best candidate itself stays in.
  const Case kCases[] = {
      {"equal to best", 0.8, 2, {0, 1, 2}},
      {"within one ulp-ish", 0.8 + 0x1p-53, 2, {0, 1, 2}},
      {"below best", 0.81, 2, {0, 2}},
      {"no best", 0.8, std::nullopt, {0}},
      {"nan best", std::nan(""), 2, {0, 2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<CandidateRecord> candidates = {
        scored("seed", 0.1, "accepted", "seed"),
        scored("rejected", 0.8, "rejected_full_train"),
        scored("best", c.best_reward, "accepted"),
        scored("unscored", std::nullopt, "rejected_full_train"),
    };
    EXPECT_EQ(heldout_eligible_candidate_indices(candidates, c.best), c.expected);
  }
  // A train reward without train scores is never eligible, not even the seed.
  std::vector<CandidateRecord> bare = {scored("seed", 0.5, "accepted", "seed")};
  bare[0].train_scores.clear();
  EXPECT_TRUE(heldout_eligible_candidate_indices(bare, 0).empty());

  bare[0].heldout_reward = 0.3;
  // A heldout reward is enough to be listed here, even though the same candidate has no train
  // scores and is not eligible above.
  EXPECT_EQ(already_heldout_candidate_indices(bare, {0}), (std::vector<std::uint64_t>{0}));
}

TEST(BudgetedHeldoutRanking, DescendingRewardThenIdAscending) {
  std::vector<CandidateRecord> candidates = {candidate("gepa_b"), candidate("gepa_c"),
                                             candidate("gepa_a"), candidate("gepa_0")};
  candidates[0].train_reward = 0.5;
  candidates[1].train_reward = 0.7;
  candidates[2].train_reward = 0.5;
  std::vector<std::uint64_t> indices = {0, 1, 2, 3};
  sort_by_budgeted_heldout_rank(candidates, indices);
  // Index 1 leads with 0.7. Indices 2 and 0 tie at 0.5, so "gepa_a" goes before "gepa_b". Index 3
  // has no reward and comes last, although its id sorts first.
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{1, 2, 0, 3}));

  // Total order: NaN above +inf, -0 below +0.
  EXPECT_GT(total_order_key(std::nan("")), total_order_key(std::numeric_limits<double>::infinity()));
  // The < operator treats both zeros as equal and is false for any comparison with NaN. The key
  // orders these values too, which gives a sort the consistent ordering it needs.
  EXPECT_LT(total_order_key(-0.0), total_order_key(0.0));
  EXPECT_LT(total_order_key(-std::numeric_limits<double>::infinity()), total_order_key(-1.0));
}

}  // namespace
}  // namespace quarn_gepa::engine
