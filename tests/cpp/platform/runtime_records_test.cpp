/*
 * Checks how runtime records are built, given ids, written as column text and read back. A test
 * fills an input struct and moves it into `from_input`, which derives the id and, for some
 * records, stamps times from a clock. The record then goes through `to_json` or
 * `runtime_record_json`, and the reader `from_json_text` or `from_value` must give back an equal
 * record or an exact error text. Helper functions return a fresh input on each call, so a test can
 * alter one field and compare ids without affecting another test. `ManualClock` fixes the instant
 * where a test compares time text.
 */
#include "platform/runtime_records.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/outcome.hpp"

#include "platform/cache/canonical.hpp"
#include "platform/base/json.hpp"
#include "platform/limits.hpp"
#include "platform/base/system.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::runtime_records {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2025-03-04T05:06:07Z
const system_clock::time_point kInstant{seconds(1'741'064'767)};

using quarn_test::outcome;

// Accepts the prefix, one underscore and 16 lowercase hex digits, which is why the length must be
// the prefix plus 17: "effect" (6) gives 23. Uppercase hex is refused.
bool is_hex16_id(const std::string& id, std::string_view prefix) {
  // The length test has to come first. It is what guarantees that `id[prefix.size()]` and the
  // later `substr` stay inside the string.
  if (id.size() != prefix.size() + 17 || id.substr(0, prefix.size()) != prefix ||
      id[prefix.size()] != '_') {
    return false;
  }
  for (const char c : id.substr(prefix.size() + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Column text, clock text and ids ----

TEST(NowRfc3339, FractionOnlyWhenNotZeroAndTrailingZerosRemoved) {
  struct Case {
    const char* name;
    nanoseconds offset;
    const char* text;
  };
  // The fraction is nine digits of nanoseconds with trailing zeros cut: 120 ms is 120000000, which
  // leaves ".12". Leading zeros carry value and stay, so 1 ns needs all nine digits. A zero
  // fraction drops the dot as well.
  const Case cases[] = {
      {"whole second", nanoseconds(0), "2025-03-04T05:06:07Z"},
      {"half second", nanoseconds(500'000'000), "2025-03-04T05:06:07.5Z"},
      {"one nanosecond", nanoseconds(1), "2025-03-04T05:06:07.000000001Z"},
      {"120 ms", nanoseconds(120'000'000), "2025-03-04T05:06:07.12Z"},
      {"all nine digits", nanoseconds(123'456'789), "2025-03-04T05:06:07.123456789Z"},
  };
  for (const auto& c : cases) {
    const system::ManualClock clock(kInstant + c.offset);
    EXPECT_EQ(now_rfc3339(clock), c.text) << c.name;
  }
}

TEST(NowRfc3339, BeforeTheEpochAndBeforeYearZero) {
  // The instant is half a second before the epoch. The seconds must round down to -1 with
  // 500000000 ns left over; rounding toward zero would give second 0 and a negative fraction.
  const system::ManualClock before_epoch(system_clock::time_point(seconds(-1)) +
                                         nanoseconds(500'000'000));
  EXPECT_EQ(now_rfc3339(before_epoch), "1969-12-31T23:59:59.5Z");
  const system::ManualClock in_1900(system_clock::time_point(seconds(-2'208'988'800)));
  EXPECT_EQ(now_rfc3339(in_1900), "1900-01-01T00:00:00Z");
  // The clock type cannot stand before the year 0; the formatter it uses
  // gives the fallback text for such an instant.
  EXPECT_EQ(text::format_rfc3339_unix(-62'167'219'201, 0), "1970-01-01T00:00:00Z");
  // This is the first second of year 0 and the lowest value shown to format normally. One second
  // less, as above, gives the epoch text, so that text can also stand for an instant out of range.
  EXPECT_EQ(text::format_rfc3339_unix(-62'167'219'200, 0), "0000-01-01T00:00:00Z");
}

// The id is the prefix plus the first 16 characters of the stable value hash. `run_id` may stay in
// the identity object because the hash passes over it. The same work in two runs therefore shares
// one id, and an id alone does not tell which run a row belongs to.
TEST(PrefixedHashId, RunIdDoesNotCountAndOtherKeysDo) {
  const Json base = RuntimeEffectRecord::identity("run-a", "container_rollout",
                                                  "candidate_examples", "c1", "key-1", 1);
  const std::string id = prefixed_hash_id("effect", base);
  EXPECT_EQ(id.size(), 23u);
  EXPECT_TRUE(is_hex16_id(id, "effect")) << id;
  EXPECT_EQ(id, "effect_" + cache::stable_value_hash(base).substr(0, 16));

  Json other_run = base;
  other_run["run_id"] = "run-b";
  EXPECT_EQ(prefixed_hash_id("effect", other_run), id);

  for (const char* key : {"effect_kind", "subject_type", "subject_id", "idempotency_key"}) {
    Json changed = base;
    changed[key] = "other";
    EXPECT_NE(prefixed_hash_id("effect", changed), id) << key;
  }
  // The attempt number is part of the identity, so a second try of the same work gets its own id
  // instead of landing on that of the first.
  Json next_attempt = base;
  next_attempt["attempt"] = 2;
  EXPECT_NE(prefixed_hash_id("effect", next_attempt), id);
}

// Volatile keys are dropped at depth too, not just at the top level: changing `filters.created_at`
// from "x" to "y" keeps the id, while changing `filters.split` beside it gives a new one.
TEST(PrefixedHashId, VolatileKeysInsideNestedFiltersDoNotCount) {
  Json identity = {{"run_id", "r"}, {"filters", {{"split", "train"}, {"created_at", "x"}}}};
  const std::string id = prefixed_hash_id("taskset", identity);
  identity["filters"]["created_at"] = "y";
  EXPECT_EQ(prefixed_hash_id("taskset", identity), id);
  identity["filters"]["split"] = "heldout";
  EXPECT_NE(prefixed_hash_id("taskset", identity), id);
}

// ---- Runtime effect ----

RuntimeEffectInput planned_effect() {
  // Baseline with the optional ids left unset and an empty object as payload. Several tests rely
  // on "planned" not being a terminal status and on attempt being 1.
  RuntimeEffectInput input;
  input.run_id = "run-1";
  input.effect_kind = "container_rollout";
  input.lane = "rollout";
  input.status = "planned";
  input.subject_type = "candidate_examples";
  input.subject_id = "gepa_abc:minibatch";
  input.idempotency_key = "rollout:gepa_abc:1";
  input.attempt = 1;
  input.payload = Json::object();
  return input;
}

TEST(RuntimeEffectRecord, TerminalStatusesStampTerminalAt) {
  struct Case {
    const char* status;
    bool terminal;
  };
  // Statuses are matched exactly. Both spellings of cancelled count as terminal, but a capital
  // letter, a trailing space or a shortened word does not, and such a status is accepted as not
  // terminal instead of being refused.
  const Case cases[] = {
      {"completed", true},  {"failed", true},     {"rejected", true},   {"cancelled", true},
      {"canceled", true},   {"expired", true},    {"planned", false},   {"running", false},
      {"Completed", false}, {"complete", false},  {"failed ", false},   {"", false},
  };
  const system::ManualClock clock(kInstant + nanoseconds(250'000'000));
  for (const auto& c : cases) {
    auto input = planned_effect();
    input.status = c.status;
    // `planned_at`, `updated_at` and, for a terminal status, `terminal_at` must hold the same
    // text. An effect that is created already finished thus shows no gap between plan and end.
    const auto record = RuntimeEffectRecord::from_input(std::move(input), clock);
    EXPECT_EQ(record.planned_at, "2025-03-04T05:06:07.25Z") << c.status;
    EXPECT_EQ(record.updated_at, record.planned_at) << c.status;
    if (c.terminal) {
      EXPECT_EQ(record.terminal_at, record.planned_at) << c.status;
    } else {
      EXPECT_FALSE(record.terminal_at.has_value()) << c.status;
      EXPECT_TRUE(record.to_json().at("terminal_at").is_null()) << c.status;
    }
    EXPECT_EQ(record.is_terminal(), c.terminal) << c.status;
  }
}

TEST(RuntimeEffectRecord, IdIgnoresLaneStatusPayloadMetadataAndOptionalIds) {
  const std::string id = RuntimeEffectRecord::from_input(planned_effect()).runtime_effect_id;
  EXPECT_TRUE(is_hex16_id(id, "effect")) << id;

  // These fields can change while an effect moves through its life. If one of them entered the
  // identity, an update would produce a new id and no longer match the planned row.
  auto running = planned_effect();
  running.lane = "proposer";
  running.status = "running";
  running.payload = Json{{"rows", 3}};
  running.metadata["runtime_executor"] = "gepa";
  running.job_id = "job-1";
  running.budget_reservation_id = "res-1";
  running.cache_key = "ck";
  running.failure_class = "http";
  EXPECT_EQ(RuntimeEffectRecord::from_input(std::move(running)).runtime_effect_id, id);

  auto other_run = planned_effect();
  other_run.run_id = "run-2";
  EXPECT_EQ(RuntimeEffectRecord::from_input(std::move(other_run)).runtime_effect_id, id);

  auto retry = planned_effect();
  retry.attempt = 2;
  EXPECT_NE(RuntimeEffectRecord::from_input(std::move(retry)).runtime_effect_id, id);
}

TEST(RuntimeEffectRecord, ColumnTextSortsKeysAndWritesAbsentAsNull) {
  auto input = planned_effect();
  // Inserted as b then a on purpose, so that the expected text below shows the keys sorted inside
  // nested objects as well as at the top level.
  input.metadata["b"] = 2;
  input.metadata["a"] = 1;
  input.budget_reservation_id = "res-1";
  const system::ManualClock clock(kInstant);
  const auto record = RuntimeEffectRecord::from_input(std::move(input), clock);
  const std::string text = runtime_record_json(record);
  // The whole text is compared, so an added, renamed or reordered column fails here. Only the id
  // is spliced in from the record, because it is a hash. Absent optionals such as `job_id` still
  // appear, as null.
  EXPECT_EQ(text,
            "{\"attempt\":1,\"budget_reservation_id\":\"res-1\",\"cache_key\":null,"
            "\"effect_kind\":\"container_rollout\",\"failure_class\":null,"
            "\"idempotency_key\":\"rollout:gepa_abc:1\",\"job_id\":null,\"lane\":\"rollout\","
            "\"metadata\":{\"a\":1,\"b\":2},\"payload\":{},"
            "\"planned_at\":\"2025-03-04T05:06:07Z\",\"run_id\":\"run-1\","
            "\"runtime_effect_id\":\"" +
                record.runtime_effect_id +
                "\",\"schema_version\":\"runtime_effect.v1\",\"status\":\"planned\","
                "\"subject_id\":\"gepa_abc:minibatch\",\"subject_type\":\"candidate_examples\","
                "\"terminal_at\":null,\"updated_at\":\"2025-03-04T05:06:07Z\"}");
  const auto read = RuntimeEffectRecord::from_json_text(text);
  ASSERT_TRUE(read.ok()) << outcome(read);
  EXPECT_EQ(*read, record);
}

TEST(RuntimeEffectRecord, ReaderDefaultsAndRefusals) {
  // The braces and `attempt` are left out so that each case can add its own ending. The values
  // "effect_0", "p" and "u" also show that the reader checks for text here, not for the form of an
  // id or a timestamp.
  const std::string minimal =
      R"("schema_version":"runtime_effect.v1","runtime_effect_id":"effect_0","run_id":"r",)"
      R"("effect_kind":"k","lane":"l","status":"planned","subject_type":"t","subject_id":"s",)"
      R"("idempotency_key":"i","planned_at":"p","updated_at":"u")";
  struct Case {
    const char* name;
    std::string text;
    const char* outcome;
  };
  // 4294967296 is 2^32, one more than a u32 can hold, and it is refused instead of wrapping to 0.
  // Metadata may be missing but not null. A repeated key is refused even when both values agree,
  // and text after the closing brace is an error.
  const Case cases[] = {
      {"minimal", "{" + minimal + R"(,"attempt":1})", "ok"},
      {"extra key", "{" + minimal + R"(,"attempt":1,"novel":[1,2]})", "ok"},
      {"no attempt", "{" + minimal + "}", "json error: missing field `attempt`"},
      {"attempt too large", "{" + minimal + R"(,"attempt":4294967296})",
       "json error: invalid value: integer `4294967296`, expected u32"},
      {"attempt negative", "{" + minimal + R"(,"attempt":-1})",
       "json error: invalid value: integer `-1`, expected u32"},
      {"metadata null", "{" + minimal + R"(,"attempt":1,"metadata":null})",
       "json error: invalid type: null, expected a map"},
      {"duplicate", "{" + minimal + R"(,"attempt":1,"attempt":1})",
       "json error: duplicate field `attempt`"},
      {"trailing", "{" + minimal + R"(,"attempt":1} x)",
       "json error: trailing characters"},
  };
  for (const auto& c : cases) {
    const auto read = RuntimeEffectRecord::from_json_text(c.text);
    EXPECT_EQ(outcome(read), c.outcome) << c.name;
  }
  // The defaults differ by field: missing metadata becomes an empty map, a missing payload becomes
  // null, and a missing `terminal_at` stays absent. Writing the record again then spells the null
  // payload out.
  const auto read = RuntimeEffectRecord::from_json_text("{" + minimal + R"(,"attempt":1})");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->metadata.empty());
  EXPECT_TRUE(read->payload.is_null());
  EXPECT_FALSE(read->terminal_at.has_value());
  const std::string written = runtime_record_json(*read);
  EXPECT_NE(written.find("\"payload\":null"), std::string::npos);
  EXPECT_EQ(written.find("novel"), std::string::npos);
}

// ---- Run phase timing ----

RunPhaseTimingInput completed_timing() {
  // Baseline with just the fields a timing needs here; stage, generation, finish time, cost and
  // the other measurements stay unset, and the null checks below depend on that.
  RunPhaseTimingInput input;
  input.run_id = "run-1";
  input.lane = "rollout";
  input.kind = "container_rollout";
  input.subject_type = "candidate_examples";
  input.subject_id = "gepa_abc:minibatch";
  input.status = "completed";
  input.started_at = "2025-03-04T05:06:07Z";
  input.source_effect_id = "effect_0123456789abcdef";
  return input;
}

// A changed status gives a new timing id. A changed start time, duration, token count or metadata
// does not, so recording the same phase again with better measurements yields the same id.
TEST(RunPhaseTimingRecord, IdFollowsEffectAndStatusOnly) {
  const std::string id = RunPhaseTimingRecord::from_input(completed_timing()).timing_id;
  EXPECT_TRUE(is_hex16_id(id, "timing")) << id;

  auto failed = completed_timing();
  failed.status = "failed";
  EXPECT_NE(RunPhaseTimingRecord::from_input(std::move(failed)).timing_id, id);

  auto measured = completed_timing();
  measured.started_at = "2025-03-04T05:00:00Z";
  measured.wall_seconds = 12.5;
  measured.prompt_tokens = 10;
  measured.completion_tokens = 20;
  measured.total_tokens = 30;
  measured.metadata["note"] = "x";
  EXPECT_EQ(RunPhaseTimingRecord::from_input(std::move(measured)).timing_id, id);
}

TEST(RunPhaseTimingRecord, AbsentAndNotFiniteValuesAreWrittenAsNull) {
  const auto bare = RunPhaseTimingRecord::from_input(completed_timing()).to_json();
  for (const char* key : {"finished_at", "wall_seconds", "item_count", "cost_usd", "stage",
                          "generation", "candidate_id"}) {
    ASSERT_TRUE(bare.contains(key)) << key;
    EXPECT_TRUE(bare.at(key).is_null()) << key;
  }
  // Absent values keep their keys, so the object has 22 keys however few fields were set. A new
  // field on the record means this count must change too.
  EXPECT_EQ(bare.size(), 22u);

  // JSON has no form for NaN or infinity, so such a number is written as null and read back as
  // absent. The value is lost in the round trip but the row stays readable.
  for (const double bad : {kNaN, kInf, -kInf}) {
    auto input = completed_timing();
    input.wall_seconds = bad;
    input.cost_usd = bad;
    const std::string text =
        runtime_record_json(RunPhaseTimingRecord::from_input(std::move(input)));
    EXPECT_NE(text.find("\"cost_usd\":null"), std::string::npos) << text;
    const auto read = RunPhaseTimingRecord::from_json_text(text);
    ASSERT_TRUE(read.ok()) << outcome(read);
    EXPECT_FALSE(read->wall_seconds.has_value());
    EXPECT_FALSE(read->cost_usd.has_value());
  }
}

TEST(RunPhaseTimingRecord, WrittenRecordReadsBackEqual) {
  auto input = completed_timing();
  input.stage = "minibatch";
  input.generation = 3;
  input.candidate_id = "gepa_abc";
  input.finished_at = "2025-03-04T05:06:09Z";
  // 2.0 and 0.125 are exact in binary, so the equality check at the end does not hang on how
  // decimals are rounded when written and parsed.
  input.wall_seconds = 2.0;
  input.item_count = 8;
  input.cost_usd = 0.125;
  input.prompt_tokens = 1;
  input.completion_tokens = 2;
  input.total_tokens = 3;
  input.metadata["k"] = Json::array({1, 2});
  const auto record = RunPhaseTimingRecord::from_input(std::move(input));
  const auto read = RunPhaseTimingRecord::from_json_text(runtime_record_json(record));
  ASSERT_TRUE(read.ok()) << outcome(read);
  EXPECT_EQ(*read, record);
}

TEST(RunPhaseTimingRecord, ReaderOptionalsAndTokenCounts) {
  Json stored = RunPhaseTimingRecord::from_input(completed_timing()).to_json();
  struct Case {
    const char* name;
    void (*change)(Json&);
    const char* outcome;
  };
  // Generation may be null or missing with the same result, while `prompt_tokens` has no default
  // and must be there. A fractional count is refused, not cut down to 1, and a negative one does
  // not wrap into a large unsigned number.
  const Case cases[] = {
      {"generation null", [](Json& v) { v["generation"] = nullptr; }, "ok"},
      {"generation missing", [](Json& v) { v.erase("generation"); }, "ok"},
      {"metadata missing", [](Json& v) { v.erase("metadata"); }, "ok"},
      {"prompt tokens missing", [](Json& v) { v.erase("prompt_tokens"); },
       "json error: missing field `prompt_tokens`"},
      {"prompt tokens fractional", [](Json& v) { v["prompt_tokens"] = 1.5; },
       "json error: invalid type: floating point `1.5`, expected u64"},
      {"prompt tokens negative", [](Json& v) { v["prompt_tokens"] = -1; },
       "json error: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy. Erasing or overwriting a key in `stored` would carry over into
    // the cases after it.
    Json value = stored;
    c.change(value);
    const auto read = RunPhaseTimingRecord::from_value(value);
    EXPECT_EQ(outcome(read), c.outcome) << c.name;
    if (read.ok()) {
      EXPECT_FALSE(read->generation.has_value()) << c.name;
    }
  }
}

// ---- Run start snapshots ----

TEST(ResolvedRunConfigRecord, HashIgnoresVolatileKeysAndDigestFollowsTheRun) {
  // a and b differ only in `output_dir`, which does not count toward the hash; a and c differ in
  // `name`, which does. Moving a run to another directory therefore keeps its config hash.
  const Json config_a = {{"run", {{"output_dir", "/tmp/a"}, {"name", "x"}}}};
  const Json config_b = {{"run", {{"output_dir", "/tmp/b"}, {"name", "x"}}}};
  const Json config_c = {{"run", {{"output_dir", "/tmp/a"}, {"name", "y"}}}};
  const auto build = [](std::string_view run_id, const Json& config) {
    ResolvedRunConfigInput input;
    input.run_id = run_id;
    input.algorithm_id = "quarn_gepa.v1";
    input.cache_mode = "readwrite";
    input.cache_namespace = "ns";
    input.output_dir = "/tmp/a";
    input.config = config;
    return ResolvedRunConfigRecord::from_input(std::move(input));
  };
  const auto a = build("run-1", config_a);
  const auto b = build("run-1", config_b);
  EXPECT_EQ(a.config_hash, b.config_hash);
  EXPECT_EQ(a.resolved_config_id, b.resolved_config_id);
  EXPECT_EQ(a.resolved_config_digest, b.resolved_config_digest);
  EXPECT_NE(build("run-1", config_c).config_hash, a.config_hash);

  // The id is shared by both runs while the digest is not. Use the digest where a value must be
  // tied to one run.
  const auto other_run = build("run-2", config_a);
  EXPECT_EQ(other_run.resolved_config_id, a.resolved_config_id);
  EXPECT_NE(other_run.resolved_config_digest, a.resolved_config_digest);

  EXPECT_EQ(a.config_hash, cache::stable_value_hash(config_a));
  // The digest uses `stable_json_hash`, not `stable_value_hash`. The latter passes over `run_id`,
  // so with it run-1 and run-2 would get the same digest.
  const Json identity = {{"run_id", "run-1"},
                         {"algorithm_id", "quarn_gepa.v1"},
                         {"config_hash", a.config_hash}};
  EXPECT_EQ(a.resolved_config_digest, "sha256:" + cache::stable_json_hash(identity));
  EXPECT_TRUE(is_hex16_id(a.resolved_config_id, "resolved_config")) << a.resolved_config_id;
  // Volatile keys are left out of the hash only; the stored config still holds them, `output_dir`
  // included.
  EXPECT_EQ(a.config, config_a);
  EXPECT_EQ(a.schema_version, "resolved_run_config.v1");
}

TasksetSnapshotRecord taskset_snapshot(std::string_view split, const std::vector<Json>& tasks,
                                       const std::vector<std::string>& ids) {
  // The filters say "train" whatever `split` is passed. When the heldout snapshot gets another id,
  // the cause is therefore the split field and not the filters.
  const Json filters = {{"split", "train"}};
  TasksetSnapshotInput input;
  input.run_id = "run-1";
  input.taskset_id = "ts";
  input.split = split;
  input.task_ids = ids;
  input.filters = filters;
  input.tasks = tasks;
  input.metadata["source"] = "container.taskset_tasks";
  return TasksetSnapshotRecord::from_input(std::move(input));
}

// Rows are hashed in order, so the same two tasks reversed give a new `tasks_hash` and a new id,
// although `task_ids` is unchanged. The split leaves `tasks_hash` alone and enters only the id.
TEST(TasksetSnapshotRecord, RowOrderAndSplitChangeTheId) {
  const std::vector<Json> rows = {{{"task_id", "t1"}}, {{"task_id", "t2"}}};
  const std::vector<Json> reversed = {rows[1], rows[0]};
  const std::vector<std::string> ids = {"t1", "t2"};
  const auto base = taskset_snapshot("train", rows, ids);
  const auto swapped = taskset_snapshot("train", reversed, ids);
  EXPECT_NE(swapped.tasks_hash, base.tasks_hash);
  EXPECT_NE(swapped.taskset_snapshot_id, base.taskset_snapshot_id);
  const auto heldout = taskset_snapshot("heldout", rows, ids);
  EXPECT_EQ(heldout.tasks_hash, base.tasks_hash);
  EXPECT_NE(heldout.taskset_snapshot_id, base.taskset_snapshot_id);
  EXPECT_EQ(base.task_count, 2u);
  EXPECT_EQ(base.task_id_count, 2u);
  EXPECT_TRUE(is_hex16_id(base.taskset_snapshot_id, "taskset")) << base.taskset_snapshot_id;

  // The two counts are independent: three ids with no rows give a `task_count` of 0 and a
  // `task_id_count` of 3. No rows is written and hashed as an empty array, not as null.
  const auto empty = taskset_snapshot("train", {}, {"t1", "t2", "t3"});
  EXPECT_EQ(empty.task_count, 0u);
  EXPECT_EQ(empty.task_id_count, 3u);
  EXPECT_EQ(empty.tasks, Json::array());
  EXPECT_EQ(empty.tasks_hash, cache::stable_value_hash(Json::array()));
  EXPECT_NE(runtime_record_json(empty).find("\"tasks\":[]"), std::string::npos);
}

TEST(PromptProgramSnapshotRecord, ModuleOrderCountsAndProgramKeyOrderDoesNot) {
  const auto build = [](std::vector<std::string> modules, const Json& program) {
    PromptProgramSnapshotInput input;
    input.run_id = "run-1";
    input.program_id = "prog";
    input.validation_status = "valid";
    input.target_modules = modules;
    input.program = program;
    input.mutable_field_ids = {"m1.instructions"};
    return PromptProgramSnapshotRecord::from_input(std::move(input));
  };
  // Both texts hold the same program with the top-level keys swapped. Key order must not reach the
  // hash, whereas the order of target modules, being a list, gives a new snapshot id.
  const Json program = Json::parse(R"({"modules":[{"id":"m1"}],"name":"p"})");
  const Json reordered = Json::parse(R"({"name":"p","modules":[{"id":"m1"}]})");
  const auto base = build({"m1", "m2"}, program);
  const auto same = build({"m1", "m2"}, reordered);
  EXPECT_EQ(same.program_hash, base.program_hash);
  EXPECT_EQ(same.program_snapshot_id, base.program_snapshot_id);
  EXPECT_NE(build({"m2", "m1"}, program).program_snapshot_id, base.program_snapshot_id);
  EXPECT_TRUE(is_hex16_id(base.program_snapshot_id, "program")) << base.program_snapshot_id;
  EXPECT_EQ(base.target_modules, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(base.mutable_field_ids, (std::vector<std::string>{"m1.instructions"}));
}

// The capability hash is taken over the metadata response as passed in. With no health response
// set, the key is still written, as null, so the object keeps its 12 keys.
TEST(ContainerContractSnapshotRecord, AbsentHealthIsWrittenAsNull) {
  const Json metadata = {{"metadata", {{"optimizer_contracts", {{"gepa", {{"version", "v2"}}}}}}}};
  ContainerContractSnapshotInput input;
  input.run_id = "run-1";
  input.container_url = "http://127.0.0.1:9000";
  input.contract_kind = "gepa";
  input.contract_version = "quarn_radizarari.gepa.v2";
  input.validation_status = "valid";
  input.metadata_response = metadata;
  const auto record = ContainerContractSnapshotRecord::from_input(std::move(input));
  EXPECT_EQ(record.capability_hash, cache::stable_value_hash(metadata));
  EXPECT_TRUE(is_hex16_id(record.contract_snapshot_id, "contract")) << record.contract_snapshot_id;
  const Json written = record.to_json();
  ASSERT_TRUE(written.contains("health_response"));
  EXPECT_TRUE(written.at("health_response").is_null());
  EXPECT_EQ(written.size(), 12u);
}

// ---- Budget records share the column text ----

TEST(RuntimeRecordJson, BudgetRecordsAreCanonicalText) {
  limits::RunLimitsInput input;
  input.run_id = "run-1";
  input.stop_policy = "graceful_finish_generation";
  input.max_cost_usd = 2.5;
  input.metadata["z"] = 1;
  input.metadata["a"] = 2;
  // A record from the limits namespace goes through the same writer. The text must equal the
  // stable JSON of `to_json`, with z and a sorted although z was inserted first.
  const auto record = limits::RunLimitsRecord::from_input(std::move(input));
  EXPECT_EQ(runtime_record_json(record), cache::stable_json(record.to_json()));
  EXPECT_NE(runtime_record_json(record).find("\"metadata\":{\"a\":2,\"z\":1}"), std::string::npos);
}

// ---- Rendered optimizer state ----

RenderedRadizararItateInput rendered_input(std::string_view run_id, std::uint64_t sequence) {
  // Leaves the generation phase, candidate phase, terminal status and best candidate unset, so a
  // test can check them first as null and then filled.
  RenderedRadizararItateInput input;
  input.run_id = run_id;
  input.sequence_number = sequence;
  input.run_phase = "paused";
  input.block_status = "operator_pause";
  input.frontier_size = 2;
  input.active_effect_count = 1;
  input.active_job_count = 1;
  input.queue_counts = Json{{"queued", 1}};
  input.budget_status = Json::object();
  input.evidence_status = Json::object();
  input.details = Json{{"trigger", "pause"}, {"message", "m"}, {"transition", Json::object()}};
  return input;
}

// Sequence 5 of run-a and sequence 5 of run-b share one id, so a row must be looked up by run and
// id together.
TEST(RenderedRadizararItateRecord, IdDependsOnSequenceNumberOnly) {
  const auto one = RenderedRadizararItateRecord::from_input(rendered_input("run-a", 1));
  // The literal pins the hash input and method. The comparisons below would still pass if a change
  // shifted the ids of both sides, but ids already stored would no longer match.
  EXPECT_EQ(one.rendered_state_id, "rendered_state_fd23f315695df2b0");
  const auto five_a = RenderedRadizararItateRecord::from_input(rendered_input("run-a", 5));
  const auto five_b = RenderedRadizararItateRecord::from_input(rendered_input("run-b", 5));
  const auto six_a = RenderedRadizararItateRecord::from_input(rendered_input("run-a", 6));
  EXPECT_EQ(five_a.rendered_state_id, five_b.rendered_state_id);
  EXPECT_NE(five_a.run_id, five_b.run_id);
  EXPECT_NE(five_a.rendered_state_id, six_a.rendered_state_id);
  EXPECT_EQ(five_a.schema_version, "rendered_optimizer_state.v1");
}

TEST(RenderedRadizararItateRecord, AbsentOptionalsRoundTrip) {
  const system::ManualClock clock(kInstant);
  const auto record = RenderedRadizararItateRecord::from_input(rendered_input("run-a", 3), clock);
  const Json written = record.to_json();
  EXPECT_EQ(written.size(), 18u);
  for (const char* key :
       {"generation_phase", "candidate_phase", "terminal_status", "best_candidate_id"}) {
    EXPECT_TRUE(written.at(key).is_null()) << key;
  }
  EXPECT_EQ(written.at("rendered_at"), "2025-03-04T05:06:07Z");
  const auto read = RenderedRadizararItateRecord::from_json_text(runtime_record_json(record));
  ASSERT_TRUE(read.ok()) << outcome(read);
  EXPECT_EQ(*read, record);

  auto full = rendered_input("run-a", 4);
  full.generation_phase = "generation_2";
  full.candidate_phase = "minibatch";
  full.terminal_status = "success";
  full.best_candidate_id = "gepa_abc";
  const auto full_record = RenderedRadizararItateRecord::from_input(std::move(full), clock);
  const auto full_read =
      RenderedRadizararItateRecord::from_json_text(runtime_record_json(full_record));
  ASSERT_TRUE(full_read.ok()) << outcome(full_read);
  EXPECT_EQ(*full_read, full_record);
}

TEST(RenderedRadizararItateRecord, ReaderDefaultsExtraKeysAndShapes) {
  const auto record = RenderedRadizararItateRecord::from_input(rendered_input("run-a", 3));
  Json stored = record.to_json();

  // Missing queue counts and details are read as null. An unknown key is accepted but not kept, so
  // reading a row and writing it again drops it.
  Json without = stored;
  without.erase("queue_counts");
  without.erase("details");
  without["unknown_key"] = "kept out";
  const auto read = RenderedRadizararItateRecord::from_json_text(json::write_compact(without));
  ASSERT_TRUE(read.ok()) << outcome(read);
  EXPECT_TRUE(read->queue_counts.is_null());
  EXPECT_TRUE(read->details.is_null());
  EXPECT_FALSE(read->to_json().contains("unknown_key"));

  // The render time has no default. A row without it is refused instead of being given the current
  // time.
  Json no_time = stored;
  no_time.erase("rendered_at");
  EXPECT_EQ(outcome(RenderedRadizararItateRecord::from_value(no_time)),
            "json error: missing field `rendered_at`");

  // The reader also takes an array holding the values in the order of `spec().fields`. Reordering
  // the fields there changes what each position means, even though the sorted object text stays
  // the same.
  Json positional = Json::array();
  for (const auto& field : RenderedRadizararItateRecord::spec().fields) {
    positional.push_back(stored.at(std::string(field.name)));
  }
  const auto from_array = RenderedRadizararItateRecord::from_value(positional);
  ASSERT_TRUE(from_array.ok()) << outcome(from_array);
  EXPECT_EQ(*from_array, record);

  Json short_array = positional;
  short_array.erase(short_array.size() - 1);
  EXPECT_EQ(outcome(RenderedRadizararItateRecord::from_value(short_array)),
            "json error: invalid length 17, expected struct RenderedRadizararItateRecord with 18 "
            "elements");
  // The first five values alone are refused, as 17 are above. The array form has no names to show
  // which value is missing, so it gets none of the defaults the object form has.
  Json no_optionals = positional;
  no_optionals.erase(no_optionals.begin() + 5, no_optionals.end());
  EXPECT_EQ(outcome(RenderedRadizararItateRecord::from_value(no_optionals)),
            "json error: invalid length 5, expected struct RenderedRadizararItateRecord with 18 "
            "elements");
  // With 19 elements the array is refused from text and from a parsed value alike; the extra value
  // is not ignored the way an unknown object key is.
  Json long_array = positional;
  long_array.push_back(1);
  EXPECT_FALSE(RenderedRadizararItateRecord::from_json_text(json::write_compact(long_array)).ok());
  EXPECT_FALSE(RenderedRadizararItateRecord::from_value(long_array).ok());

  EXPECT_EQ(outcome(RenderedRadizararItateRecord::from_value(Json("x"))),
            "json error: invalid type: string \"x\", expected struct RenderedRadizararItateRecord");
  // Spaces, tabs and line ends after the closing brace are allowed, unlike other trailing
  // characters.
  EXPECT_EQ(outcome(RenderedRadizararItateRecord::from_json_text(
                json::write_compact(stored) + " \t\r\n")),
            "ok");
}

}  // namespace
}  // namespace quarn_optimizer_platform::runtime_records
