// The read models' projections over fixture records, rows and lines: no
// service and no database.

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/service/read_models.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/system.hpp"
#include "platform/observability.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace service = quarn_gepa::service;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::fsm::TransitionRow;
using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord;
using quarn_optimizer_platform::rollouts::RolloutRecord;
using quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus;

// Text that does not parse is recorded as a failure and gives a null value, so the caller goes on
// without reading a failed result. EXPECT is used because ASSERT cannot leave a function that
// returns a value.
Json parse(std::string_view text) {
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

// Binary mode writes the bytes as given, which matters to tests that compare positions or feed
// bytes that are not valid text. An existing file is replaced.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---- Paging ----

TEST(ReadModelsPaging, LimitAndCursorFallBackAndClamp) {
  std::vector<Json> items;
  // The value of an item equals its index, so the first item of a page shows directly where the
  // page began.
  for (int i = 0; i < 250; ++i) items.push_back(i);
  struct Case {
    const char* name;
    service::QueryMap query;
    std::size_t count;
    std::size_t first;
    Json next;
  };
  // Numbers out of range are clamped to 1 to 200, so 0 gives 1 and 500 gives 200. What does not
  // read as an unsigned 64-bit number falls back to the default of 50 instead, and that includes
  // "-1", a leading blank and 2^64. The last page has no next cursor: from 240 there are 10 items
  // left of 250, and 200 + 50 ends exactly at the end.
  const Case kCases[] = {
      {"defaults", {}, 50, 0, "50"},
      {"zero is one", {{"limit", "0"}}, 1, 0, "1"},
      {"above the cap", {{"limit", "500"}}, 200, 0, "200"},
      {"the cap", {{"limit", "200"}}, 200, 0, "200"},
      {"plus sign", {{"limit", "+7"}}, 7, 0, "7"},
      {"negative", {{"limit", "-1"}}, 50, 0, "50"},
      {"letters", {{"limit", "abc"}}, 50, 0, "50"},
      {"empty", {{"limit", ""}}, 50, 0, "50"},
      {"lone plus", {{"limit", "+"}}, 50, 0, "50"},
      {"fraction", {{"limit", "1.5"}}, 50, 0, "50"},
      {"2^64", {{"limit", "18446744073709551616"}}, 50, 0, "50"},
      {"blank before", {{"limit", " 5"}}, 50, 0, "50"},
      {"cursor", {{"cursor", "240"}}, 10, 240, nullptr},
      {"cursor to the end", {{"cursor", "200"}, {"limit", "50"}}, 50, 200, nullptr},
      {"cursor at the end", {{"cursor", "250"}}, 0, 0, nullptr},
      {"largest cursor", {{"cursor", "18446744073709551615"}}, 0, 0, nullptr},
      {"bad cursor", {{"cursor", "-3"}}, 50, 0, "50"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json page = service::paginate(items, c.query);
    ASSERT_EQ(page["items"].size(), c.count);
    // An empty page has no first item to look at; `first` means nothing in those rows of the
    // table.
    if (c.count > 0) {
      EXPECT_EQ(page["items"][0], Json(c.first));
    }
    EXPECT_EQ(page["next_cursor"], c.next);
    EXPECT_EQ(page.size(), 2u);
  }
}

TEST(ReadModelsPaging, PagesWalkTheWholeList) {
  std::vector<Json> items;
  // 120 items make pages of 50, 50 and 20, and the cursor handed to each later page is the
  // next_cursor of the one before.
  for (int i = 0; i < 120; ++i) items.push_back(i);
  const Json first = service::paginate(items, {{"limit", "50"}});
  const Json second = service::paginate(items, {{"limit", "50"}, {"cursor", "50"}});
  const Json third = service::paginate(items, {{"limit", "50"}, {"cursor", "100"}});
  EXPECT_EQ(first["next_cursor"], "50");
  EXPECT_EQ(second["items"][0], 50);
  EXPECT_EQ(second["next_cursor"], "100");
  EXPECT_EQ(third["items"].size(), 20u);
  EXPECT_EQ(third["next_cursor"], nullptr);
  // With exactly 100 items the second page is full and is also the last one. It must give no
  // cursor, or a client would fetch an empty third page.
  items.resize(100);
  EXPECT_EQ(service::paginate(items, {{"limit", "50"}, {"cursor", "50"}})["next_cursor"], nullptr);
}

// ---- Configuration document ----

quarn_optimizer_platform::config::QuarnOptimizerConfig base_config() {
  // The defaults with a rollout limit and a few task ids. The train ids are given out of order on
  // purpose of the later check that the projection keeps them as they were given.
  auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
  config.gepa.max_total_rollouts = 100;
  config.taskset.train_ids = {"t2", "t1"};
  config.taskset.heldout_ids = {"h1"};
  return config;
}

// The variable named for the policy comes from three places, the strongest last: the default, then
// api_key_env, then a text credential_env_var in the policy's own config. The three parts of this
// test add them in that order.
TEST(ReadModelsConfig, CredentialsNameVariablesOnly) {
  auto config = base_config();
  Json document = service::project_run_config(config, false);
  EXPECT_EQ(document["policy"]["credentials"], parse(R"({"env_var":"OPENAI_API_KEY","resolver":"env"})"));
  EXPECT_EQ(document["proposer"]["credentials"]["env_var"], "OPENAI_API_KEY");

  config.policy.api_key_env = "POLICY_KEY";
  config.proposer.api_key_env = "PROPOSER_KEY";
  config.policy.config["credential_env_var"] = 5;  // not text: ignored
  // The second argument comes back as the document's manual_step member.
  document = service::project_run_config(config, true);
  EXPECT_EQ(document["policy"]["credentials"]["env_var"], "POLICY_KEY");
  EXPECT_EQ(document["proposer"]["credentials"]["env_var"], "PROPOSER_KEY");
  EXPECT_EQ(document["manual_step"], true);

  config.policy.config["credential_env_var"] = "SUBMITTED_KEY";
  document = service::project_run_config(config, false);
  EXPECT_EQ(document["policy"]["credentials"]["env_var"], "SUBMITTED_KEY");
  // How the proposer signs in and where it is called are shown; the key is
  // only ever named by its variable.
  EXPECT_EQ(document["proposer"]["auth_mode"], config.proposer.auth_mode);
  EXPECT_EQ(document["proposer"]["base_url"], config.proposer.base_url ? Json(*config.proposer.base_url) : Json());
  // Searching the written text of the policy section also finds the word in a nested member, which
  // a look at the top level would miss.
  EXPECT_EQ(write_compact(document["policy"]).find("auth_mode"), std::string::npos);
}

TEST(ReadModelsConfig, StopConditionsAndBudgetsFollowTheSplit) {
  auto config = base_config();
  Json document = service::project_run_config(config, false);
  // Without a train limit the total stands alone as n = 100, and the budgets of both splits are
  // null.
  EXPECT_EQ(document["stop_conditions"],
            parse(R"([{"kind":"max_rollouts","n":100},{"kind":"max_generations","n":2}])"));
  EXPECT_EQ(document["advanced"]["budgets"],
            parse(R"({"max_heldout_rollouts":null,"max_train_rollouts":null})"));

  // Once a train limit is set, the total limit becomes the held-out share: held-out 100 and train
  // 40 give n = 140. The other settings each add one stop condition, which makes six in all with
  // the generation limit from the defaults.
  config.gepa.max_train_rollouts = 40;
  config.gepa.max_time_seconds = 60;
  config.gepa.max_cost_usd = 1.5;
  config.gepa.no_improvement_generations = 3;
  config.gepa.score_threshold_value = 0.9;
  config.gepa.score_threshold_metric = "train_score";
  document = service::project_run_config(config, false);
  // Compared as text, which fixes the order of the conditions as well as their content.
  EXPECT_EQ(write_compact(document["stop_conditions"]),
            R"([{"heldout":100,"kind":"max_rollouts","n":140,"train":40},)"
            R"({"kind":"max_generations","n":2},{"kind":"max_wall_seconds","n":60},)"
            R"({"kind":"max_cost_usd","value":1.5},)"
            R"({"generations":3,"kind":"no_improvement","metric":"heldout_score"},)"
            R"({"kind":"score_threshold","metric":"train_score","value":0.9}])");
  EXPECT_EQ(document["advanced"]["budgets"],
            parse(R"({"max_heldout_rollouts":100,"max_train_rollouts":40})"));

  // Adding the held-out 100 to the largest 64-bit number would wrap round to 99 and stop the run
  // almost at once. The sum stays at the largest number instead.
  config.gepa.max_train_rollouts = std::numeric_limits<std::uint64_t>::max();
  config.gepa.max_cost_usd = 0.0;
  document = service::project_run_config(config, false);
  EXPECT_EQ(document["stop_conditions"][0]["n"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(document["stop_conditions"].size(), 5u);  // no cost stop at 0
}

TEST(ReadModelsConfig, PipelineModeAndPolicyEntries) {
  auto config = base_config();
  Json document = service::project_run_config(config, false);
  // This reference points into `document`, so it must not be used after the document is assigned
  // again below; the later checks look the pipeline up anew.
  const Json& pipeline = document["advanced"]["pipeline"];
  EXPECT_EQ(pipeline["mode"], "sync_serial");
  EXPECT_EQ(pipeline["mode_specified"], false);
  EXPECT_EQ(pipeline["staleness_policy"], "full");
  // Checks the type and not the value, so that the number is written with a fraction even when it
  // is whole.
  EXPECT_TRUE(pipeline["speculative_completion"]["alpha"].is_number_float());
  EXPECT_EQ(document["advanced"]["policy_io"], nullptr);
  EXPECT_EQ(document["advanced"]["timeouts"],
            parse(R"({"container_http_seconds":null,"rollout_http_retries":null,"rollout_seconds":600})"));
  EXPECT_EQ(document["taskset"], parse(R"({"heldout_ids":["h1"],"train_ids":["t2","t1"]})"));

  // Names the same mode that the default already gave. The mode shown does not change, but
  // mode_specified does, which tells a chosen mode from an inherited one.
  config.gepa.pipeline.mode = quarn_optimizer_platform::config::GepaPipelineMode::SyncSerial;
  config.policy.config["policy_io"] = parse(R"({"stream":true})");
  // A timeout given as text is shown as that text and not turned into a number.
  config.policy.config["container_http_seconds"] = "30";
  document = service::project_run_config(config, false);
  EXPECT_EQ(document["advanced"]["pipeline"]["mode_specified"], true);
  EXPECT_EQ(document["advanced"]["policy_io"], parse(R"({"stream":true})"));
  EXPECT_EQ(document["advanced"]["timeouts"]["container_http_seconds"], "30");
  // Looks through the whole written document, so a hidden name is found at whatever depth it
  // appears.
  for (const char* hidden : {"output_dir", "task_pools", "campaign_id", "supersedes_request_id"}) {
    EXPECT_EQ(write_compact(document).find(hidden), std::string::npos) << hidden;
  }
}

// ---- Timings ----

RunPhaseTimingRecord timing(std::string lane, std::string started_at,
                            std::optional<std::string> finished_at, std::optional<double> seconds,
                            std::optional<std::uint64_t> items = std::nullopt) {
  RunPhaseTimingRecord record;
  record.schema_version = "run_phase_timing.v1";
  // The id is put together before lane and started_at are moved from; after the moves below both
  // strings could be empty.
  record.timing_id = lane + "-" + started_at;
  // Differs from the id the document test asks for, which shows that the document takes its run_id
  // from the argument and not from the records.
  record.run_id = "other-run";
  record.lane = std::move(lane);
  record.started_at = std::move(started_at);
  record.finished_at = std::move(finished_at);
  record.wall_seconds = seconds;
  record.item_count = items;
  return record;
}

TEST(ReadModelsTimings, SummaryOfLanes) {
  // Without records the totals are 0.0 and the counts 0, while the latest values are null, since
  // there is no round or batch they could come from.
  EXPECT_EQ(write_compact(service::timing_summary_from_records({})),
            R"({"latest_proposer_finished_at":null,"latest_proposer_seconds":null,)"
            R"("latest_rollout_finished_at":null,"latest_rollout_seconds":null,)"
            R"("proposer_round_count":0,"proposer_total_seconds":0.0,"rollout_batch_count":0,)"
            R"("rollout_count":0,"rollout_total_seconds":0.0})");

  const std::vector<RunPhaseTimingRecord> records = {
      timing("proposer", "a", "2026-01-01T00:00:05Z", 2.0),
      timing("proposer", "b", "2026-01-01T00:00:05Z", 3.0),  // same finish: the first stays
      timing("rollout", "c", "2026-01-01T00:00:09Z", std::nullopt, 4),
      timing("rollout", "d", "2026-01-01T00:00:03Z", 1.5),  // no item count
      timing("Rollout", "e", "2026-01-01T00:00:10Z", 9.0, 9),  // another lane
  };
  // The proposer total is 2.0 + 3.0 = 5.0. For rollouts, one batch has 4 items and no time and the
  // other 1.5 seconds and no item count, so both count as batches and the sums are 4 and 1.5. The
  // latest batch is the one that finished at 00:00:09, and as it has no time its seconds are null;
  // the earlier 1.5 is not put in its place.
  const Json summary = service::timing_summary_from_records(records);
  EXPECT_EQ(summary["proposer_round_count"], 2);
  EXPECT_EQ(summary["proposer_total_seconds"], 5.0);
  EXPECT_EQ(summary["latest_proposer_seconds"], 2.0);
  EXPECT_EQ(summary["rollout_batch_count"], 2);
  EXPECT_EQ(summary["rollout_count"], 4);
  EXPECT_EQ(summary["rollout_total_seconds"], 1.5);
  EXPECT_EQ(summary["latest_rollout_finished_at"], "2026-01-01T00:00:09Z");
  EXPECT_EQ(summary["latest_rollout_seconds"], nullptr);

  const Json document = service::run_timings_document("path-run", records);
  // The document lists the records as they are, so the "Rollout" lane that the summary leaves out
  // is still its fifth entry.
  EXPECT_EQ(document["run_id"], "path-run");
  EXPECT_EQ(document["timings"].size(), 5u);
  EXPECT_EQ(document["timings"][4]["lane"], "Rollout");
}

// ---- Duration statistics ----

TEST(ReadModelsStatistics, Percentile) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double q;
    double expected;
  };
  std::vector<double> eleven;
  // Both lists are filled from the largest value down, so an answer that relied on sorted input
  // would come out wrong.
  for (int i = 0; i < 11; ++i) eleven.push_back(10 - i);
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  // An even median is the mean of the two middle values, (2 + 3) / 2 = 2.5. The p95 rows expect a
  // value from the list and nothing in between: for eleven values 0.95 * 11 = 10.45 rounds up to
  // the 11th, which is 10, and for twenty it is the 19th. A q outside 0 to 1 is brought back to
  // the nearer end.
  const Case kCases[] = {
      {"odd median", {3, 1, 2}, 0.5, 2},
      {"even median", {4, 1, 3, 2}, 0.5, 2.5},
      {"p95 of eleven", eleven, 0.95, 10},
      {"p95 of twenty", twenty, 0.95, 19},
      {"p95 of two", {1, 2}, 0.95, 2},
      {"one value", {7}, 0.95, 7},
      {"q below zero", {1, 2, 3}, -1, 1},
      {"q above one", {1, 2, 3}, 2, 3},
      {"negative zero first", {0.0, -0.0, 1.0}, 0.0, -0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto value = service::percentile(c.values, c.q);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.expected);
    // 0.0 and -0.0 compare as equal, so the sign is checked by itself: the negative zero has to
    // sort before the positive one.
    EXPECT_EQ(std::signbit(*value), std::signbit(c.expected));
  }
  // No values means no percentile, which is different from a percentile of 0. A q that is not a
  // number gives the smallest value, as a q of 0 does.
  EXPECT_FALSE(service::percentile({}, 0.5).has_value());
  EXPECT_EQ(service::percentile({1, 2, 3}, std::nan("")).value(), 1);
}

TEST(ReadModelsStatistics, DurationSummary) {
  // The total of no durations is written as -0.0. Comparing the text makes the sign visible, where
  // comparing numbers would accept 0.0 too.
  EXPECT_EQ(write_compact(service::duration_summary({})),
            R"({"count":0,"max":null,"min":null,"p50":null,"p95":null,"total":-0.0})");
  EXPECT_EQ(write_compact(service::duration_summary({2.0, 0.5, 1.0})),
            R"({"count":3,"max":2.0,"min":0.5,"p50":1.0,"p95":2.0,"total":3.5})");
  // One value that is not a number makes the total null, since JSON cannot hold it, but does not
  // spoil the minimum.
  const Json with_nan = service::duration_summary({std::nan(""), 1.0});
  EXPECT_EQ(with_nan["min"], 1.0);
  EXPECT_EQ(with_nan["total"], nullptr);
}

TransitionRow transition(std::string type, std::string id, std::string to, std::int64_t ts,
                         std::optional<std::string> parent = std::nullopt, std::string trigger = "",
                         Json metadata = nullptr) {
  // The counter is shared by all tests in the process, so no expected value may depend on a
  // particular seq. Within one braced list the calls run from left to right, so the rows are
  // numbered in the order they are written.
  static std::int64_t seq = 0;
  TransitionRow row;
  row.seq = ++seq;
  row.ts_unix_ms = ts;
  row.entity_type = std::move(type);
  row.entity_id = std::move(id);
  row.to_state = std::move(to);
  row.parent_id = std::move(parent);
  row.trigger = std::move(trigger);
  row.metadata = std::move(metadata);
  return row;
}

TEST(ReadModelsStatistics, StateSpans) {
  // Rollout b yields 0.5, because its second start at 4000 replaces the one at 1000 and it ends at
  // 4500. Rollout a ends before it starts and is counted as 0.0, not as a negative time. The
  // candidate row shares the id a but has another type and is ignored. The answer lists 0.0 first
  // although b closes earlier in the log.
  const std::vector<TransitionRow> rows = {
      transition("rollout", "b", "completed", 100),  // an end before any start
      transition("rollout", "b", "running", 1000),
      transition("rollout", "b", "running", 4000),  // restarts the span
      transition("rollout", "b", "completed", 4500),
      transition("rollout", "b", "completed", 4800),  // no open span
      transition("candidate", "a", "running", 0),
      transition("rollout", "a", "running", 5000),
      transition("rollout", "a", "failed", 4000),  // backwards: 0
      transition("rollout", "c", "running", 1),  // never closed
  };
  EXPECT_EQ(service::state_spans(rows, "rollout", "running", {"completed", "failed"}, false),
            (std::vector<double>{0.0, 0.5}));

  // With the last argument true a row needs a parent to take part. Candidate x has none and gives
  // no span, and y runs from 0 to the accepting row that names "seed", which makes 3.0.
  const std::vector<TransitionRow> parented = {
      transition("candidate", "x", "registered", 0),
      transition("candidate", "x", "accepted", 1000),
      transition("candidate", "y", "registered", 0, "seed"),
      transition("candidate", "y", "accepted", 2000),  // no parent: neither closes
      transition("candidate", "y", "accepted", 3000, "seed"),
  };
  EXPECT_EQ(service::state_spans(parented, "candidate", "registered", {"accepted"}, true),
            (std::vector<double>{3.0}));
  // The difference between these two times does not fit in 64 signed bits. The span stops at the
  // largest value, then is divided by 1000 to give seconds.
  EXPECT_EQ(service::state_spans({transition("r", "z", "s", std::numeric_limits<std::int64_t>::min()),
                                  transition("r", "z", "e", std::numeric_limits<std::int64_t>::max())},
                                 "r", "s", {"e"}, false)
                .front(),
            static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1000.0);
}

WorkspaceRunRequestStatus request_row(std::string run_id, std::string status, std::string run_dir) {
  WorkspaceRunRequestStatus request;
  // Has to come before run_id is moved into the record two lines on.
  request.request_id = "req-" + run_id;
  request.run_id = std::move(run_id);
  request.status = std::move(status);
  request.run_dir = std::move(run_dir);
  request.submitted_at = "2026-01-01 10:00:00";
  return request;
}

TEST(ReadModelsStatistics, EmptyLogDocument) {
  // The last argument says whether the log exists and comes back as source.exists. The path is
  // made from the run directory, so it is filled in even when there is no log.
  const Json document =
      service::transition_stats_document(request_row("r1", "queued", "/runs/r1"), {}, false);
  // The whole text is compared, so a member added, renamed or dropped in some section shows up
  // here. With nothing to count, sums are zero and rates are null, because a rate would divide by
  // zero.
  EXPECT_EQ(write_compact(document),
            R"({"candidate":{"active_count":0,"count":0,"duration_seconds":{"count":0,"max":null,"min":null,"p50":null,"p95":null,"total":-0.0},)"
            R"("minibatch_decision_seconds":{"count":0,"max":null,"min":null,"p50":null,"p95":null,"total":-0.0},"terminal_count":0},)"
            R"("entity_counts":{},"latest_state_counts":{},"minibatch":{"pass_rate":null,"passed":0,"rejected":0},)"
            R"("proposer":{"lifecycle_seconds":{"count":0,"max":null,"min":null,"p50":null,"p95":null,"total":-0.0},)"
            R"("llm_duration_seconds":{"count":0,"max":null,"min":null,"p50":null,"p95":null,"total":-0.0},"round_count":0},)"
            R"("rollout":{"count":0,"duration_seconds":{"count":0,"max":null,"min":null,"p50":null,"p95":null,"total":-0.0},)"
            R"("max_concurrent":0,"upstream_429_count":0,"upstream_429_rate":null},)"
            R"("run":{"duration_seconds":null,"finished_at":null,"started_at":null,"status":"queued","wall_seconds":null},)"
            R"("run_id":"r1","schema_version":"gepa_run_transition_stats.v1",)"
            R"("source":{"exists":false,"kind":"transitions.sqlite","path":"/runs/r1/transitions.sqlite"},)"
            R"("throughput":{"candidates_per_proposer_minute":null,"pareto_delta_per_proposer_minute":null,)"
            R"("passing_candidates_per_proposer_minute":null,"rollouts_per_rollout_runtime_minute":null,"rollouts_per_wall_minute":null},)"
            R"("transition_count":0,"usage":{"cost_usd":null,"total_tokens":0}})");
}

TEST(ReadModelsStatistics, TransitionDocumentCounts) {
  // Status, cost and token count are given as text here: numbers written as text are read too,
  // "+7" included.
  const Json failed_429 = parse(R"({"failure":{"http_status":"429"},"cost_usd":"0.25","usage":{"total_tokens":"+7"}})");
  // One small run with known answers, worked out in the checks below. The rows are in order for
  // each entity but not by time overall: the proposer closes at 31000, later than the last run row
  // at 9000.
  const std::vector<TransitionRow> rows = {
      transition("run", "r1", "running", 0),
      transition("candidate", "seed", "registered", 0, std::nullopt, "registered"),
      transition("candidate", "c1", "registered", 100, "seed", "registered"),
      transition("candidate", "c1", "minibatch_evaluating", 200, "seed"),
      transition("candidate", "c1", "accepted_minibatch", 1200, "seed"),
      transition("candidate", "c1", "accepted", 2100, "seed"),
      transition("candidate", "c2", "rejected_minibatch", 2200, "seed"),  // never registered
      transition("proposer_round", "p1", "requested", 0),
      transition("proposer_round", "p1", "generating", 0),
      transition("proposer_round", "p1", "returned", 30000),
      transition("proposer_round", "p1", "closed", 31000, std::nullopt, "",
                 parse(R"({"cost_usd":0.5,"usage":{"total_tokens":-1,"totalTokens":5}})")),
      transition("rollout", "ro1", "running", 1000),
      transition("rollout", "ro1", "failed", 2000, std::nullopt, "", failed_429),
      transition("rollout", "ro2", "running", 2000),
      transition("rollout", "ro2", "running", 2500, std::nullopt, "", failed_429),  // not an end
      transition("rollout", "ro2", "completed", 3000, std::nullopt, "",
                 parse(R"({"status_code":429.0,"cost_usd":0.25})")),
      transition("run", "r1", "completed", 5000),
      transition("run", "r1", "running", 9000),
  };
  const Json document =
      service::transition_stats_document(request_row("r1", "completed", "runs/r1"), rows, true);
  EXPECT_EQ(document["transition_count"], rows.size());
  // Counts rows and not rollouts: two for ro1 and three for ro2.
  EXPECT_EQ(document["entity_counts"]["rollout"], 5);
  // The newest row of the run says running, so that is its latest state, even though an earlier
  // row completed it.
  EXPECT_EQ(document["latest_state_counts"]["run"], parse(R"({"running":1})"));
  EXPECT_EQ(document["latest_state_counts"]["candidate"],
            parse(R"({"accepted":1,"registered":1,"rejected_minibatch":1})"));
  // Measured from the first start to the completion at 5000; the restart at 9000 opens no finished
  // span. The wall time reaches from the smallest to the largest time in the whole log, 0 to
  // 31000, and so takes in the proposer.
  EXPECT_EQ(document["run"]["duration_seconds"], 5.0);
  EXPECT_EQ(document["run"]["wall_seconds"], 31.0);
  // Comes from the request, whose stored "completed" is shown as "succeeded", and not from the
  // log, where the run is running again.
  EXPECT_EQ(document["run"]["status"], "succeeded");
  // One candidate counts, c1: the seed has no parent and c2 was never registered. c2 still counts
  // as ended, so the ended ones outnumber the registered ones, and the active count is 0 where 1 -
  // 2 would give -1.
  EXPECT_EQ(document["candidate"]["count"], 1);
  EXPECT_EQ(document["candidate"]["terminal_count"], 2);
  EXPECT_EQ(document["candidate"]["active_count"], 0);
  // c1 goes from registered at 100 to accepted at 2100, and its minibatch from 200 to 1200.
  EXPECT_EQ(document["candidate"]["duration_seconds"]["total"], 2.0);
  EXPECT_EQ(document["candidate"]["minibatch_decision_seconds"]["total"], 1.0);
  EXPECT_EQ(document["minibatch"], parse(R"({"pass_rate":0.5,"passed":1,"rejected":1})"));
  EXPECT_EQ(document["proposer"]["round_count"], 1);
  // The model's time runs from generating to returned, 30 seconds; the lifecycle runs from
  // requested to closed, 31 seconds.
  EXPECT_EQ(document["proposer"]["llm_duration_seconds"]["total"], 30.0);
  EXPECT_EQ(document["proposer"]["lifecycle_seconds"]["total"], 31.0);
  EXPECT_EQ(document["rollout"]["count"], 2);
  // ro2 starts at 2000, the very moment ro1 ends, and the two count as overlapping.
  EXPECT_EQ(document["rollout"]["max_concurrent"], 2);
  // Three rows carry a 429 in some form but one is counted, so with two rollouts the rate is 0.5.
  EXPECT_EQ(document["rollout"]["upstream_429_count"], 1);
  EXPECT_EQ(document["rollout"]["upstream_429_rate"], 0.5);
  // ro1 took 1.0 second. ro2 started again at 2500 and ended at 3000, which adds 0.5.
  EXPECT_EQ(document["rollout"]["duration_seconds"]["total"], 1.5);
  // The cost is 0.5 for the proposer and 0.25 for the end of each rollout; the price on ro2's
  // running row is left out. For tokens, the proposer's total_tokens of -1 is unusable, so
  // totalTokens gives 5, and ro1 adds 7.
  EXPECT_EQ(document["usage"], parse(R"({"cost_usd":1.0,"total_tokens":12})"));
  // One candidate in 30 seconds of model time is 2 per minute. The lifecycle of 31 seconds would
  // give a little less, so this also shows which time is used. Two rollouts in 1.5 seconds of
  // rollout time make 80 per minute.
  EXPECT_EQ(document["throughput"]["candidates_per_proposer_minute"], 2.0);
  EXPECT_EQ(document["throughput"]["pareto_delta_per_proposer_minute"], 2.0);
  EXPECT_EQ(document["throughput"]["rollouts_per_rollout_runtime_minute"], 80.0);
  EXPECT_EQ(document["source"]["exists"], true);
}

TEST(ReadModelsStatistics, ConcurrencySweepAndCosts) {
  struct Case {
    const char* name;
    std::vector<TransitionRow> rows;
    std::uint64_t max_concurrent;
    Json cost;
  };
  // At equal times starts are counted before ends, so a rollout that begins as another ends makes
  // two. A cached row does not lower the running count, and an end without a start takes it below
  // zero, so the start after it only reaches 0. The cost is null unless all settled rows have a
  // usable price: in the cached case the 0.5 of b is not given, because a has no price.
  const Case kCases[] = {
      {"back to back overlap",
       {transition("rollout", "a", "running", 0), transition("rollout", "a", "completed", 1000),
        transition("rollout", "b", "running", 1000), transition("rollout", "b", "completed", 2000)},
       2, nullptr},
      {"cached never ends the sweep",
       {transition("rollout", "a", "running", 0), transition("rollout", "a", "cached", 10),
        transition("rollout", "b", "running", 20), transition("rollout", "b", "completed", 30, std::nullopt, "",
                                                              parse(R"({"cost_usd":0.5})"))},
       2, nullptr},
      {"an end before a start", {transition("rollout", "a", "failed", 0), transition("rollout", "b", "running", 1)},
       0, nullptr},
      {"every settled row priced",
       {transition("rollout", "a", "completed", 0, std::nullopt, "", parse(R"({"cost_usd":"0.25"})")),
        transition("rollout", "b", "completed", 0, std::nullopt, "", parse(R"({"cost_usd":0.5})"))},
       0, 0.75},
      {"a negative cost",
       {transition("rollout", "a", "completed", 0, std::nullopt, "", parse(R"({"cost_usd":-1})"))}, 0,
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json document =
        service::transition_stats_document(request_row("r", "running", "/r"), c.rows, true);
    EXPECT_EQ(document["rollout"]["max_concurrent"], c.max_concurrent);
    EXPECT_EQ(document["usage"]["cost_usd"], c.cost);
  }
  // A log of one row spans no time, so the wall time is 0.0 and the rate over it is null instead
  // of a division by zero.
  const Json single = service::transition_stats_document(
      request_row("r", "running", "/r"), {transition("run", "r", "running", 5)}, true);
  EXPECT_EQ(single["run"]["wall_seconds"], 0.0);
  EXPECT_EQ(single["throughput"]["rollouts_per_wall_minute"], nullptr);
}

TEST(ReadModelsStatistics, MissingLogIsNoError) {
  // Neither the log nor the run directory exists in the new scratch directory.
  quarn_test::ScratchDir scratch;
  ASSERT_OK_AND_ASSIGN(const Json document, service::project_run_transition_stats(
                                                request_row("r", "queued", scratch.file("run"))));
  EXPECT_EQ(document["source"]["exists"], false);
  // Opening a SQLite database can create the file. Reading the statistics must leave none behind,
  // or the next reading would find a log that the run never wrote.
  EXPECT_FALSE(fs::exists(scratch.path() / "run" / "transitions.sqlite"));
}

// ---- Run events ----

std::vector<service::ProjectedRunEvent> project(std::string_view feed) {
  // On failure this records the error and returns no events, so a test fails at its size check and
  // does not read a failed result. The error text is built only when the expectation fails.
  auto events = service::project_run_event_text(feed, "events.jsonl");
  EXPECT_TRUE(events.ok()) << events.error().to_string();
  return events.ok() ? *events : std::vector<service::ProjectedRunEvent>{};
}

TEST(ReadModelsEvents, KindRules) {
  struct Case {
    const char* type;
    const char* fields;
    const char* kind;  // "" when dropped
  };
  // Several names fit more than one rule, and the table fixes which one wins: a checkpoint is a
  // status change even when it names an accepted candidate, and "start" is seen before
  // "completed". An unknown type is still a usage tick if its fields have a usage member, even a
  // null one; otherwise it is dropped.
  const Case kCases[] = {
      {"gepa.run.started", "null", "run.status_changed"},
      {"GEPA.Run-Finished", "null", "run.terminal"},
      {"candidate.registered", "null", ""},
      {"checkpoint.candidate_accepted", "null", "run.status_changed"},
      {"heldout.start.completed", "null", "heldout.started"},
      {"heldout_completed", "null", "heldout.completed"},
      {"generation_started", "null", "generation.started"},
      {"proposal_generated", "null", "proposer.completed"},
      {"candidate_accepted", "null", "candidate.accepted"},
      {"candidate_rejected", "null", "candidate.rejected"},
      {"candidate_scored", "null", "candidate.scored"},
      {"anything", R"({"usage":null})", "usage.tick"},
      {"anything", R"({"other":1})", ""},
      {"frontier_updated", "null", "frontier.updated"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    // public_event_kind is given a type already in lower case, with '-' and '.' turned into '_',
    // so the test does that itself: "GEPA.Run-Finished" goes in as "gepa_run_finished".
    const auto kind = service::public_event_kind(
        [&] {
          std::string normalized;
          for (char ch : std::string(c.type)) {
            // tolower is undefined for negative values, and a plain char may be negative, hence
            // the cast to unsigned char.
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            normalized.push_back(ch == '-' || ch == '.' ? '_' : ch);
          }
          return normalized;
        }(),
        parse(c.fields));
    EXPECT_EQ(kind.value_or(""), c.kind);
  }
}

TEST(ReadModelsEvents, ProjectionOfLines) {
  // Six lines give four events: candidate.registered has no public kind and the blank line is
  // skipped. The dropped line still takes a place in the numbering and the blank one does not,
  // which the fallback numbers further down depend on.
  const auto events = project(
      R"({"type":"gepa.run.started","fields":{"run_dir":"/x","result_manifest_path":"/y","nested":{"registry_path":1,"x":2},"Workspace-DB":3,"dir":4},"message":"m","sequence_number":0,"ts":"t0","lane":"run"})"
      "\n"
      R"({"type":"candidate.registered","fields":{}})"
      "\n   \n"
      R"({"type":"usage_tick","seq":9})"
      "\n"
      R"({"type":"usage_tick","sequence_number":"4","seq":5,"fields":[1],"lane":"rollout  "})"
      "\n"
      R"({"type":"frontier_updated","sequence_number":3.0,"fields":{"source_event_type":"x","message":"kept"},"ts":""})"
      "\n");
  ASSERT_EQ(events.size(), 4u);
  // Members that hold paths or name the workspace database are removed, also inside nested objects
  // and whatever the type of their value. The plain "dir" stays. A seq of 0 is a real number and
  // is kept.
  EXPECT_EQ(write_compact(events[0].to_json()),
            R"({"kind":"run.status_changed","lane":"run","payload":{"dir":4,"message":"m","nested":{"x":2},)"
            R"("source_event_type":"gepa.run.started"},"seq":0,"ts":"t0"})");
  // This line has no sequence_number, so `seq` gives the 9. A lane, time or message that is absent
  // gets a default, and absent fields appear as a null value.
  EXPECT_EQ(write_compact(events[1].to_json()),
            R"({"kind":"usage.tick","lane":"run","payload":{"message":"","source_event_type":"usage_tick","value":null},)"
            R"("seq":9,"ts":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(events[2].seq, 3u);  // the text number is not used, nor `seq` beside it
  EXPECT_EQ(events[2].lane, "rollout  ");
  // Fields that are not an object are put under "value", so a payload is an object here too.
  EXPECT_EQ(events[2].payload["value"], parse("[1]"));
  // 3.0 is not a whole number by type, so the event takes its place instead: it is the fifth line
  // that is not blank, counted from 0.
  EXPECT_EQ(events[3].seq, 4u);
  // An empty time stays empty; the default is for a line that has no time at all.
  EXPECT_EQ(events[3].ts, "");
  // The message inside the fields is kept, but the source_event_type there is replaced by the
  // line's real type.
  EXPECT_EQ(events[3].payload,
            parse(R"({"message":"kept","source_event_type":"frontier_updated"})"));
}

TEST(ReadModelsEvents, BadLinesAndPartLines) {
  // One complete line that is not JSON fails the whole reading, including the good line before it.
  const auto bad = service::project_run_event_text("{\"type\":\"usage\"}\nnot json\n{}\n", "f.jsonl");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), quarn_optimizer_platform::ErrorKind::Json);

  // The engine is still writing the last line: it is left for a later read.
  EXPECT_EQ(project("{\"type\":\"usage\"}\n{\"type\":\"usa").size(), 1u);
  // A whole last line without its line end is read.
  EXPECT_EQ(project("{\"type\":\"usage\"}\n{\"type\":\"usage\"}").size(), 2u);

  // Bytes that are not UTF-8 are an Io error that names the file, while text that is valid but not
  // JSON is a Json error.
  const auto not_utf8 = service::project_run_event_text("{\"type\":\"usage\xff\"}\n", "f.jsonl");
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().kind(), quarn_optimizer_platform::ErrorKind::Io);
  EXPECT_NE(not_utf8.error().to_string().find("f.jsonl"), std::string::npos);
}

TEST(ReadModelsEvents, KeepsTheNewestEvents) {
  std::string feed;
  // The `<=` writes one event more than the cap. Numbers start at 100, so after the oldest is
  // dropped the first one left is 101.
  for (std::size_t i = 0; i <= service::kMaxProjectedRunEvents; ++i) {
    feed += "{\"type\":\"usage\",\"sequence_number\":" + std::to_string(i + 100) + "}\n";
  }
  const auto events = project(feed);
  ASSERT_EQ(events.size(), service::kMaxProjectedRunEvents);
  EXPECT_EQ(events.front().seq, 101u);
}

TEST(ReadModelsEvents, LaneFilterAndFeedFile) {
  quarn_test::ScratchDir scratch;
  auto request = request_row("r1", "running", scratch.file("run"));
  // The run directory does not exist yet, which gives an empty list and no error.
  ASSERT_OK_AND_ASSIGN(auto none, service::project_run_events(request));
  EXPECT_TRUE(none.empty());

  write_file(scratch.path() / "elsewhere.jsonl",
             "{\"type\":\"usage\",\"lane\":\"run\"}\n{\"type\":\"usage\",\"lane\":\"Run\"}\n"
             "{\"type\":\"usage\",\"lane\":\"\"}\n");
  // A feed path recorded in the result takes the place of the events.jsonl in the run directory.
  request.result = {{"event_feed_path", scratch.file("elsewhere.jsonl")}};
  ASSERT_OK_AND_ASSIGN(auto events, service::project_run_events(request));
  ASSERT_EQ(events.size(), 3u);
  // Lanes are compared exactly, so "run" does not match "Run". An empty lane in the query is a
  // filter of its own that finds the event with an empty lane; it does not mean all lanes.
  EXPECT_EQ(service::run_events_document("r1", events, {{"lane", "run"}})["events"].size(), 1u);
  EXPECT_EQ(service::run_events_document("r1", events, {{"lane", ""}})["events"].size(), 1u);
  EXPECT_EQ(service::run_events_document("r1", events, {{"lane", "none"}})["events"].size(), 0u);
  // The limit and the sequence in the query change nothing here: the document is the same as
  // without them.
  EXPECT_EQ(service::run_events_document("r1", events, {{"limit", "1"}, {"after_sequence", "5"}}),
            service::run_events_document("r1", events, {}));
}

namespace follower_edits {

// One change to the feed, then one read of it after the seq `after`.
struct Step {
  // CutBack shortens the file and then appends `text`, PutInPlace swaps in another file under the
  // same name, and Remove accepts a file that is not there.
  enum class Kind { Append, CutBack, PutInPlace, Remove };
  Kind kind;
  std::string text;     // appended (after the cut), or the whole new file
  std::size_t cut = 0;  // bytes taken off the end
  // The follower is asked for events with a seq above this one. Steps may also lower it again, so
  // a follower cannot rely on it rising.
  std::uint64_t after = 0;
};

void apply(const fs::path& feed, const Step& step) {
  switch (step.kind) {
    // The stream is a temporary that closes at the end of its statement, so the text is in the
    // file before the reader looks. Opening it creates the feed even when the text is empty.
    case Step::Kind::Append: {
      fs::create_directories(feed.parent_path());
      std::ofstream(feed, std::ios::binary | std::ios::app) << step.text;
      break;
    }
    // The cut must not be larger than the file: the subtraction is unsigned and would turn into a
    // huge size.
    case Step::Kind::CutBack: {
      // A cut back, and what is written after it before the next read.
      fs::resize_file(feed, fs::file_size(feed) - step.cut);
      std::ofstream(feed, std::ios::binary | std::ios::app) << step.text;
      break;
    }
    // The new file is written beside the feed and renamed over it, so the name leads to another
    // file at once, even when its bytes are the same as before.
    case Step::Kind::PutInPlace: {
      const fs::path fresh = fs::path(feed).concat(".new");
      write_file(fresh, step.text);
      fs::rename(fresh, feed);
      break;
    }
    case Step::Kind::Remove:
      fs::remove(feed);
      break;
  }
}

// The same arguments give the same bytes, which the cases use to work out how much to cut: line(2,
// "usage").size() is exactly the length of that line in the feed, its end included.
std::string line(std::uint64_t seq, const std::string& type) {
  return Json{{"fields", Json{{"n", seq}}}, {"lane", "run"}, {"message", type},
              {"sequence_number", seq}, {"ts", "2026-01-01T00:00:00Z"}, {"type", type}}
             .dump() +
         "\n";
}

// What the follower answers, or what the whole projection gives filtered
// the same way, as one text.
std::string answer_text(const Result<service::RunEventFollower::Answer>& answer) {
  // An error becomes text as well, so when both sides fail they have to fail with the same
  // message.
  if (!answer.ok()) return "error: " + answer.error().to_string();
  // The first and last seq describe the whole feed and not the events listed below them, so they
  // are compared even when no event passes the filter.
  std::string out = "first " + (answer->first_seq ? std::to_string(*answer->first_seq) : "-") +
                    " last " + (answer->last_seq ? std::to_string(*answer->last_seq) : "-") + "\n";
  for (const auto& event : answer->events) out += event.to_json().dump() + "\n";
  return out;
}

// The projection of the feed as a first reading of it gives: the whole file
// projected at once, nothing kept from an earlier reading.
Result<std::vector<service::ProjectedRunEvent>> first_reading(const fs::path& feed) {
  // A feed that is not there reads as no events, the same as the service answers for it.
  if (!fs::exists(feed)) return std::vector<service::ProjectedRunEvent>();
  const std::string text = quarn_test::read_file(feed);
  return service::project_run_event_text(text, feed);
}

std::string events_text(const Result<std::vector<service::ProjectedRunEvent>>& events) {
  if (!events.ok()) return "error: " + events.error().to_string();
  std::string out;
  for (const auto& event : *events) out += event.to_json().dump() + "\n";
  return out;
}

Result<service::RunEventFollower::Answer> whole_projection(
    const fs::path& feed, std::uint64_t after,
    const service::RunEventFollower::Watched& watched) {
  QUARN_TRY(auto events, first_reading(feed));
  service::RunEventFollower::Answer answer;
  // Taken before the filter below, so that both ends of the feed are reported even if `after` or
  // `watched` removes all events.
  if (!events.empty()) {
    answer.first_seq = events.front().seq;
    answer.last_seq = events.back().seq;
  }
  for (auto& event : events) {
    // Strictly above `after`, which is the last seq the reader already has. An empty `watched`
    // lets all kinds through.
    if (event.seq > after && (!watched || watched(event))) answer.events.push_back(event);
  }
  return answer;
}


// The steps of one case are applied in order to the same feed, with a read after each.
struct EditCase {
  const char* name;
  std::vector<Step> steps;
};

// Changes a feed goes through between two readings of it.
std::vector<EditCase> edit_cases() {
  using Kind = Step::Kind;
  // Some cases are built so that a simple check would miss the change. In the one cut back and
  // refilled before the next read, the feed ends up longer than before, so growth alone does not
  // mean that lines were appended. In the last case the length and the final line are both
  // unchanged, and only the first line differs, with seq 9 in place of 1. The cut of 9 bytes is
  // "not json" and its line end.
  return {
      {"appends read after the last seq",
       {{Kind::Append, line(1, "usage"), 0, 0},
        {Kind::Append, line(2, "gepa.run.started") + line(3, "candidate.registered"), 0, 1},
        {Kind::Append, "", 0, 2},
        {Kind::Append, "\n  \n" + line(4, "frontier_updated") + line(5, "usage"), 0, 2}}},
      {"a last line without its end, then its end",
       {{Kind::Append, line(1, "usage"), 0, 0},
        {Kind::Append, R"({"type":"usage","sequence_number":2})", 0, 1},
        {Kind::Append, "\n" + line(3, "usage"), 0, 1}}},
      {"a last line being written, then finished",
       {{Kind::Append, line(1, "usage"), 0, 0},
        {Kind::Append, R"({"type":"usage","seq)", 0, 1},
        {Kind::Append, R"(uence_number":2})" "\n", 0, 1}}},
      {"a read line cut back and another written in its place",
       {{Kind::Append, line(1, "usage") + line(2, "usage"), 0, 0},
        {Kind::CutBack, "", line(2, "usage").size(), 2},
        {Kind::Append, line(2, "heldout.started") + line(3, "usage"), 0, 1}}},
      {"a read line cut back and others written in its place before the next read",
       {{Kind::Append, line(1, "usage") + line(2, "usage"), 0, 0},
        {Kind::CutBack, line(2, "heldout.started") + line(3, "usage"), line(2, "usage").size(), 1}}},
      {"a read line cut back, nothing written after it",
       {{Kind::Append, line(1, "usage") + line(2, "usage"), 0, 0},
        {Kind::CutBack, "", line(2, "usage").size(), 0}}},
      {"a feed put in place anew, then removed",
       {{Kind::Append, line(1, "usage") + line(2, "usage"), 0, 0},
        {Kind::PutInPlace, line(1, "usage") + line(2, "usage"), 0, 0},
        {Kind::PutInPlace, line(7, "usage"), 0, 2},
        {Kind::Remove, "", 0, 0},
        {Kind::Append, line(1, "usage"), 0, 0}}},
      {"an event read before with a seq above the next after",
       {{Kind::Append, line(10, "usage") + line(3, "usage"), 0, 0},
        {Kind::Append, line(4, "usage"), 0, 3},
        {Kind::Append, line(11, "usage"), 0, 10}}},
      {"lines without numbers are numbered by their place",
       {{Kind::Append, R"({"type":"usage"})" "\n" R"({"type":"other"})" "\n", 0, 0},
        {Kind::Append, R"({"type":"usage"})" "\r\n", 0, 1},
        {Kind::Append, R"({"type":"usage"})", 0, 1}}},
      {"a line that is not JSON, then cut back",
       {{Kind::Append, line(1, "usage"), 0, 0},
        {Kind::Append, "not json\n", 0, 1},
        {Kind::CutBack, "", 9, 1},
        {Kind::Append, line(2, "usage"), 0, 1}}},
      {"a feed that is not there yet", {{Kind::Remove, "", 0, 0}, {Kind::Append, line(1, "usage"), 0, 0}}},
      {"a feed cut back whole and written again in place, ending as before",
       {{Kind::Append, line(1, "usage") + line(2, "usage"), 0, 0},
        {Kind::CutBack, line(9, "usage") + line(2, "usage"),
         (line(1, "usage") + line(2, "usage")).size(), 2}}},
  };
}

}  // namespace follower_edits

// A follower that reads only what was appended answers what the whole
// projection answers, whatever happened to the feed between two reads.
TEST(ReadModelsEvents, FollowerAnswersTheWholeProjection) {
  // The filter drops the status and held-out events of the cases, so the follower is also tried
  // where it has read lines that it does not answer.
  const service::RunEventFollower::Watched only_usage = [](const service::ProjectedRunEvent& e) {
    return e.kind == "usage.tick";
  };
  for (const auto& watched : {service::RunEventFollower::Watched(), only_usage}) {
    for (const auto& c : follower_edits::edit_cases()) {
      // The trace names the case and the filter, since the same steps are run once for each
      // filter.
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(watched ? "usage only" : "every kind");
      quarn_test::ScratchDir scratch;
      const fs::path feed = scratch.path() / "run" / "events.jsonl";
      // One follower lives through all the steps of a case, so what it remembers from earlier
      // reads is put to the test. The other side of the comparison reads the whole file again each
      // time.
      service::RunEventFollower follower(watched);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(i);
        follower_edits::apply(feed, c.steps[i]);
        const auto after = c.steps[i].after;
        EXPECT_EQ(follower_edits::answer_text(follower.events_after(feed, after)),
                  follower_edits::answer_text(follower_edits::whole_projection(feed, after, watched)));
      }
    }
  }
}

// A new follower that starts from the projection another reader left of the
// feed answers what the whole projection answers, and so does each of its
// later reads, wherever in the feed's history it starts.
TEST(ReadModelsEvents, FollowerStartingFromTheKeptProjectionAnswersTheWholeProjection) {
  const service::RunEventFollower::Watched only_usage = [](const service::ProjectedRunEvent& e) {
    return e.kind == "usage.tick";
  };
  for (const auto& watched : {service::RunEventFollower::Watched(), only_usage}) {
    for (const auto& c : follower_edits::edit_cases()) {
      // Starts a new follower at each step in turn. The steps before it are read by someone else
      // only, which leaves different kept states behind.
      for (std::size_t start = 0; start < c.steps.size(); ++start) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(watched ? "usage only" : "every kind");
        SCOPED_TRACE("starts at step " + std::to_string(start));
        // A new directory for each start gives the feed a path of its own, so nothing kept from
        // another round can be found under it.
        quarn_test::ScratchDir scratch;
        const auto request = request_row("r1", "running", scratch.file("run"));
        const fs::path feed = scratch.path() / "run" / "events.jsonl";
        for (std::size_t i = 0; i < start; ++i) {
          follower_edits::apply(feed, c.steps[i]);
          // The other reader's answer (an error for a line that is not
          // JSON) is not what is tested: what it leaves is. Every other
          // step the worker's read after a step goes on from it instead
          // (reading nothing while nothing is kept), and now and then
          // what is kept is let go.
          if (i % 2 == 0) {
            (void)service::project_run_events(request);
          } else {
            service::read_on_kept_run_events(request);
          }
          // Dropping what is kept after the third step makes later starts begin with nothing, or
          // with what one later read left.
          if (i % 3 == 2) service::forget_kept_run_events(request);
        }
        // With an even start the step before has already been read on, so this reads again with no
        // change in the feed, which must leave the kept state as good as it was.
        if (start > 0 && start % 2 == 0) service::read_on_kept_run_events(request);
        service::RunEventFollower follower(watched);
        for (std::size_t i = start; i < c.steps.size(); ++i) {
          SCOPED_TRACE(i);
          follower_edits::apply(feed, c.steps[i]);
          const auto after = c.steps[i].after;
          // The first read may begin from the kept projection and has its own call. The later ones
          // go on from what this follower itself has read.
          const auto answer = i == start ? follower.first_events_after(feed, after)
                                         : follower.events_after(feed, after);
          EXPECT_EQ(follower_edits::answer_text(answer),
                    follower_edits::answer_text(
                        follower_edits::whole_projection(feed, after, watched)));
        }
      }
    }
  }
}

TEST(ReadModelsEvents, FollowerKeepsTheNewestEventsLikeTheProjection) {
  quarn_test::ScratchDir scratch;
  const fs::path feed = scratch.path() / "run" / "events.jsonl";
  std::string text;
  // One event short of the cap, numbered from 100.
  for (std::size_t i = 0; i < service::kMaxProjectedRunEvents - 1; ++i) {
    text += "{\"type\":\"usage\",\"sequence_number\":" + std::to_string(i + 100) + "}\n";
  }
  write_file(feed, text);
  service::RunEventFollower follower;
  // Each round reads first and appends one event afterwards, so the four reads see a feed one
  // below the cap, at it, one above and two above. The first seq answered should therefore go 100,
  // 100, 101, 102. The event appended in the last round is not read.
  for (const std::uint64_t after : {0ull, 50'098ull, 50'099ull, 50'102ull}) {
    SCOPED_TRACE(after);
    EXPECT_EQ(follower_edits::answer_text(follower.events_after(feed, after)),
              follower_edits::answer_text(follower_edits::whole_projection(feed, after, {})));
    std::ofstream(feed, std::ios::binary | std::ios::app)
        << "{\"type\":\"usage\",\"sequence_number\":" << after + 50'000 << "}\n";
  }
}

// A projection of a feed read before reads only what was appended since, and
// answers what a first reading of the feed gives, whatever happened to the
// feed in between.
TEST(ReadModelsEvents, ProjectionOfAFeedReadBeforeIsThatOfAFirstReading) {
  for (const auto& c : follower_edits::edit_cases()) {
    SCOPED_TRACE(c.name);
    quarn_test::ScratchDir scratch;
    const auto request = request_row("r1", "running", scratch.file("run"));
    // The request's result names no feed, so the service reads events.jsonl in the run directory;
    // the steps have to write to that same path.
    const fs::path feed = scratch.path() / "run" / "events.jsonl";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      follower_edits::apply(feed, c.steps[i]);
      EXPECT_EQ(follower_edits::events_text(service::project_run_events(request)),
                follower_edits::events_text(follower_edits::first_reading(feed)));
    }
  }
}

// What the service keeps of a followed run's feed holds no payloads, which
// would grow with the run's whole history: each answer reads its events'
// payloads back from the feed, and answers them whole.
TEST(ReadModelsEvents, TheKeptProjectionLeavesThePayloadsInTheFeed) {
  quarn_test::ScratchDir scratch;
  const auto request = request_row("r1", "running", scratch.file("run"));
  const fs::path feed = scratch.path() / "run" / "events.jsonl";
  std::string text;
  // Tokens are seven times the number and the note repeats it, so a payload read back from the
  // wrong place in the feed would show.
  for (int i = 1; i <= 40; ++i) {
    text += R"({"type":"usage","sequence_number":)" + std::to_string(i) +
            R"(,"fields":{"tokens":)" + std::to_string(i * 7) + R"(,"note":"n)" +
            std::to_string(i) + R"("}})" + "\n";
    // Lines the projection leaves out sit between those it keeps.
    text += R"({"type":"optimizer.rollout_queue.updated","fields":{"depth":3}})" "\n";
  }
  write_file(feed, text);
  // The second round reads the feed after event 41 was appended at the end of the first, so it
  // goes on from what is kept instead of starting anew.
  for (int reading = 0; reading < 2; ++reading) {
    SCOPED_TRACE(reading);
    const auto read = service::project_run_events(request);
    ASSERT_OK(read);
    EXPECT_EQ(follower_edits::events_text(read),
              follower_edits::events_text(follower_edits::first_reading(feed)));
    // 40 events in the first round and 41 in the second.
    ASSERT_EQ(read->size(), 40u + reading);
    EXPECT_EQ(read->front().payload["tokens"], 7);
    // Answering put the payloads into the returned events; this checks that none of them stayed
    // with what the service keeps.
    EXPECT_EQ(service::kept_run_events_with_payloads(), 0u);
    // A new stream starting from what is kept answers the payloads too.
    service::RunEventFollower fresh([](const service::ProjectedRunEvent& event) {
      // Of the events above 30 the even ones are 32, 34, 36, 38 and 40, which makes five. The
      // appended 41 is odd, so the second round expects the same five.
      return event.seq % 2 == 0;
    });
    ASSERT_OK_AND_ASSIGN(const auto answer, fresh.first_events_after(feed, 30));
    ASSERT_EQ(answer.events.size(), 5u);
    EXPECT_EQ(answer.events.front().payload["note"], "n32");
    EXPECT_EQ(service::kept_run_events_with_payloads(), 0u);
    std::ofstream(feed, std::ios::binary | std::ios::app)
        << R"({"type":"usage","sequence_number":41,"fields":{"tokens":1}})" << "\n";
  }
  // The kept projections belong to the process and not to the test, so this one is let go before
  // the next test runs.
  service::forget_kept_run_events(request);
}

// At the cap the oldest events go first, those of the lines read before as
// those of a last line still being written.
TEST(ReadModelsEvents, ProjectionOfAFeedReadBeforeKeepsTheNewestEvents) {
  quarn_test::ScratchDir scratch;
  const auto request = request_row("r1", "running", scratch.file("run"));
  const fs::path feed = scratch.path() / "run" / "events.jsonl";
  std::string text;
  // One event short of the cap, numbered from 1, so that the appended pieces reach the cap and
  // then pass it.
  for (std::size_t i = 0; i < service::kMaxProjectedRunEvents - 1; ++i) {
    text += "{\"type\":\"usage\",\"sequence_number\":" + std::to_string(i + 1) + "}\n";
  }
  write_file(feed, text);
  // The first reading adds nothing, and the second brings the feed to the cap. The third adds a
  // line without its end, which already pushes out the oldest event. The last piece ends that
  // line, adds one without a number that is numbered by its place, and begins a line that is not
  // read yet.
  const char* kAppended[] = {"", R"({"type":"usage","sequence_number":50000})" "\n",
                             R"({"type":"usage","sequence_number":50001})",
                             "\n" R"({"type":"usage"})" "\n" R"({"type":"usage","seq)"};
  for (const char* appended : kAppended) {
    SCOPED_TRACE(appended);
    std::ofstream(feed, std::ios::binary | std::ios::app) << appended;
    const auto read_again = service::project_run_events(request);
    const auto first = follower_edits::first_reading(feed);
    ASSERT_OK(read_again);
    ASSERT_OK(first);
    // Compared by their ends and as a whole: a printed difference of two
    // texts of 50,000 lines would take the test's time.
    ASSERT_EQ(read_again->size(), first->size());
    EXPECT_EQ(read_again->front(), first->front());
    EXPECT_EQ(read_again->back(), first->back());
    EXPECT_TRUE(*read_again == *first);
    // A new follower starting from what that reading kept answers the same.
    service::RunEventFollower fresh;
    // Asking for events after 49,990 keeps the printed answer to about the last ten, so this
    // comparison can show a readable difference.
    EXPECT_EQ(follower_edits::answer_text(fresh.first_events_after(feed, 49'990)),
              follower_edits::answer_text(follower_edits::whole_projection(feed, 49'990, {})));
  }
}

// ---- Candidates ----

TEST(ReadModelsCandidates, ProjectionFallbacks) {
  // Unusable values fall back: the generation of -1 gives way to the 3 in acceptance_metadata, and
  // a held-out reward of "x" becomes null. `instructions` is there but is not text, so the whole
  // payload is written out as JSON; the text in `prompt` is not used instead. The parent id is
  // passed on as it is, even as an object.
  const Json document = service::project_candidate(
      "run-1", parse(R"({"candidate_id":"c1","status":"best","payload":{"instructions":5,"prompt":"p"},
                        "acceptance_metadata":{"generation":3},"generation":-1,"train_reward":1,
                        "heldout_reward":"x","parent_id":{"a":1}})"));
  EXPECT_EQ(write_compact(document),
            R"({"accepted":true,"candidate_id":"c1","generation":3,"heldout_score":null,"parent_id":{"a":1},)"
            R"("program":"{\"instructions\":5,\"prompt\":\"p\"}","rejection_reason":null,"run_id":"run-1",)"
            R"("seed_counts":{},"seed_rewards":{},"train_score":1.0})");
  struct Case {
    const char* name;
    const char* record;
    const char* program;
    bool accepted;
  };
  // A payload that is absent or null gives an empty program, but an empty object gives "{}" and a
  // plain text is written with its JSON quotes. Accepted are the statuses accepted, best and
  // frontier; a record without a status is not accepted.
  const Case kCases[] = {
      {"prompt text", R"({"payload":{"prompt":"hello","system":"s"},"status":"frontier"})", "hello", true},
      {"no payload", R"({"status":"rejected"})", "", false},
      {"null payload", R"({"payload":null})", "", false},
      {"empty object", R"({"payload":{}})", "{}", false},
      {"text payload", R"({"payload":"raw"})", "\"raw\"", false},
      {"no known member", R"({"payload":{"b":1,"a":2},"status":"accepted"})", R"({"a":2,"b":1})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json projected = service::project_candidate("r", parse(c.record));
    EXPECT_EQ(projected["program"], c.program);
    EXPECT_EQ(projected["accepted"], c.accepted);
    EXPECT_EQ(projected["candidate_id"], "");
  }
}

TEST(ReadModelsCandidates, SeedRewardGroups) {
  // The stage of a frame decides its group, and a frame without one goes to "unknown". The frames
  // are used in preference to the score lists, which is why the task "ignored" must not appear.
  const Json record = parse(R"({
    "sensor_frames":[
      {"task_id":"t2","example_id":"e","evaluation_stage":"candidate_minibatch","reward":0.5,"usage":null,
       "trace_digest":"d","metadata":{"summary":"s","other":1}},
      {"task_id":"t1","example_id":"e","evaluation_stage":"candidate_minibatch","split":"train"},
      {"task_id":7,"evaluation_stage":"seed_full_train"},
      {"task_id":"t1"},
      {"task_id":"t1","evaluation_stage":"heldout","metadata":{"other":1}}],
    "minibatch_scores":[{"task_id":"ignored","reward":1}],
    "train_scores":[]})");
  const Json groups = service::candidate_seed_rewards_from_value(record);
  // Rows are ordered within their group, so t1 comes before t2 although it was recorded later.
  // Absent and null members are left out, and of the metadata just the summary is kept. A task id
  // that is a number stays as it is, but gives an empty seed_id.
  EXPECT_EQ(write_compact(groups),
            R"({"heldout":[{"evaluation_stage":"heldout","seed_id":"t1","task_id":"t1"}],)"
            R"("minibatch":[{"evaluation_stage":"candidate_minibatch","example_id":"e","seed_id":"t1","split":"train","task_id":"t1"},)"
            R"({"evaluation_stage":"candidate_minibatch","example_id":"e","metadata":{"summary":"s"},"reward":0.5,)"
            R"("seed_id":"t2","task_id":"t2","trace_digest":"d"}],)"
            R"("train":[{"evaluation_stage":"seed_full_train","seed_id":"","task_id":7}],)"
            R"("unknown":[{"seed_id":"t1","task_id":"t1"}]})");

  // Without frames the rows come from the score lists. An entry that is not an object still gives
  // a row, with empty ids that sort first, and an empty list makes no group.
  const Json from_scores = service::candidate_seed_rewards_from_value(
      parse(R"({"minibatch_scores":[{"task_id":"b","example_id":"1","reward":0.5},"junk"],"train_scores":[]})"));
  EXPECT_EQ(write_compact(from_scores),
            R"({"minibatch":[{"evaluation_stage":"minibatch","example_id":null,"reward":null,"seed_id":"","task_id":""},)"
            R"({"evaluation_stage":"minibatch","example_id":"1","reward":0.5,"seed_id":"b","task_id":"b"}]})");

  // Seed rewards stored in the record win over its frames and are passed on unchanged. The count
  // is the length of a list, and 0 for anything else.
  const Json stored = service::project_candidate(
      "r", parse(R"({"seed_rewards":{"b":[1,2],"a":"x"},"sensor_frames":[{"task_id":"t"}]})"));
  EXPECT_EQ(stored["seed_rewards"], parse(R"({"b":[1,2],"a":"x"})"));
  EXPECT_EQ(stored["seed_counts"], parse(R"({"a":0,"b":2})"));
}

std::vector<Json> candidate_records() {
  // Stored in the order c3, c1, c2, c0, which matches none of the id orders, so a test can tell a
  // sort by id from ties left in stored order. c0 has neither a status nor a score.
  return {
      parse(R"({"candidate_id":"c3","status":"accepted","generation":1,"heldout_reward":0.5,"train_reward":0.1})"),
      parse(R"({"candidate_id":"c1","status":"rejected","generation":2,"train_reward":0.9})"),
      parse(R"({"candidate_id":"c2","status":"best","generation":1,"heldout_reward":0.7})"),
      parse(R"({"candidate_id":"c0","generation":3})"),
  };
}

std::string ids(const Json& page) {
  // A blank follows each id, the last one included, so the expected texts end in a blank.
  std::string out;
  for (const auto& item : page["items"]) out += item["candidate_id"].get<std::string>() + " ";
  return out;
}

TEST(ReadModelsCandidates, FiltersAndOrders) {
  struct Case {
    const char* name;
    service::QueryMap query;
    const char* ids;
  };
  // A filter that cannot be read is ignored and lists everything, as "maybe" and " 1" show;
  // `accepted` allows blanks and capitals and `generation` does not. A descending sort turns the
  // values round but not the ties: c3 stays before c2 in both directions of generation. Candidates
  // without a score come last when the highest is first, and first otherwise.
  const Case kCases[] = {
      {"by id", {}, "c0 c1 c2 c3 "},
      {"accepted TRUE", {{"accepted", " TRUE "}}, "c2 c3 "},
      {"accepted 0", {{"accepted", "0"}}, "c0 c1 "},
      {"accepted maybe", {{"accepted", "maybe"}}, "c0 c1 c2 c3 "},
      {"generation +1", {{"generation", "+1"}}, "c2 c3 "},
      {"generation -1", {{"generation", "-1"}}, "c0 c1 c2 c3 "},
      {"generation with a blank", {{"generation", " 1"}}, "c0 c1 c2 c3 "},
      {"highest held-out first", {{"sort", "-heldout_score"}}, "c2 c3 c1 c0 "},
      {"unscored first", {{"sort", "heldout_score"}}, "c1 c0 c3 c2 "},
      {"generation keeps stored order", {{"sort", "generation"}}, "c3 c2 c1 c0 "},
      {"descending generation too", {{"sort", "-generation"}}, "c0 c1 c3 c2 "},
      {"train score", {{"sort", "-train_score"}, {"limit", "2"}}, "c1 c3 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(const Json page, service::candidate_list_page("r", candidate_records(), c.query));
    EXPECT_EQ(ids(page), c.ids);
  }
}

TEST(ReadModelsCandidates, UnknownSortKeys) {
  struct Case {
    const char* sort;
    const char* message;
  };
  // An empty sort is an error and not the default order. The message quotes the key as it was
  // sent, with quotes and line ends escaped, so it stays on one line.
  const Case kCases[] = {
      {"Heldout_score", R"(got "Heldout_score")"},
      {"+generation", R"(got "+generation")"},
      {"", R"(got "")"},
      {"-", R"(got "-")"},
      {"-train", R"(got "-train")"},
      {" generation", R"(got " generation")"},
      {"a\"b\n", R"(got "a\"b\n")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sort);
    // The list is empty, which shows that the key is checked even when there is nothing to sort.
    const auto page = service::candidate_list_page("r", {}, {{"sort", c.sort}});
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().kind(), quarn_optimizer_platform::ErrorKind::Config);
    EXPECT_EQ(page.error().to_string(),
              std::string("configuration error: candidate sort must be candidate_id, generation, "
                          "train_score, or heldout_score; ") +
                  c.message);
  }
}

TEST(ReadModelsCandidates, SeedRewardRowFilters) {
  // The third row has no split and the fourth an empty one, which the order and the split filter
  // have to tell apart. Its task_id "s2" is also the seed_id of the second row.
  const std::vector<Json> rows = {
      parse(R"({"candidate_id":"b","split":"train","evaluation_stage":"train","seed_id":"s1","task_id":"t1"})"),
      parse(R"({"candidate_id":"a","split":"heldout","evaluation_stage":"heldout","seed_id":"s2","task_id":"t2"})"),
      parse(R"({"candidate_id":"a","evaluation_stage":"heldout","seed_id":"s3","task_id":"s2"})"),
      parse(R"({"candidate_id":"a","split":"","evaluation_stage":"train","seed_id":"s1","task_id":"t1"})"),
  };
  // Gives each row as candidate/seed, so one text shows both which rows passed and their order.
  // Without a candidate the rows of all candidates are considered.
  auto seeds = [&](const std::optional<std::string>& candidate, const service::QueryMap& query) {
    std::string out;
    const Json page = service::seed_reward_page(rows, candidate, query);
    for (const auto& row : page["items"]) {
      out += row["candidate_id"].get<std::string>() + "/" + row["seed_id"].get<std::string>() + " ";
    }
    return out;
  };
  EXPECT_EQ(seeds(std::nullopt, {}), "a/s3 a/s1 a/s2 b/s1 ");  // missing split first
  EXPECT_EQ(seeds("a", {}), "a/s3 a/s1 a/s2 ");
  EXPECT_EQ(seeds("none", {}), "");
  // When both names for the stage are given, evaluation_stage is used and `stage` is ignored.
  EXPECT_EQ(seeds(std::nullopt, {{"evaluation_stage", "heldout"}, {"stage", "train"}}), "a/s3 a/s2 ");
  EXPECT_EQ(seeds(std::nullopt, {{"stage", "train"}}), "a/s1 b/s1 ");
  // The task filter matches either id of a row: a/s3 by its task_id and a/s2 by its seed_id. In
  // the next check a seed_id given beside it decides alone.
  EXPECT_EQ(seeds(std::nullopt, {{"task_id", "s2"}}), "a/s3 a/s2 ");
  EXPECT_EQ(seeds(std::nullopt, {{"task_id", "s2"}, {"seed_id", "s1"}}), "a/s1 b/s1 ");
  // An empty split finds the row whose split is empty, not the one that has no split.
  EXPECT_EQ(seeds(std::nullopt, {{"split", ""}}), "a/s1 ");
}

// ---- Rollouts ----

RolloutRecord rollout(std::string record_id, std::optional<std::string> rollout_id,
                      std::string candidate, std::string task, Json usage = nullptr,
                      Json metadata = Json::object()) {
  // The reward is the same for all records and comes out as the score. A record without a
  // rollout_id is known by its record id instead.
  RolloutRecord record;
  record.rollout_record_id = std::move(record_id);
  record.rollout_id = std::move(rollout_id);
  record.candidate_id = std::move(candidate);
  record.task_id = std::move(task);
  record.reward = 0.25;
  record.usage = std::move(usage);
  record.metadata = std::move(metadata);
  return record;
}

TEST(ReadModelsRollouts, ProjectionAndList) {
  // The stored order is neither by task nor by id, and the usage of each record is in a different
  // state: prompt tokens alone, a total with a fraction, none at all, and a negative total beside
  // a usable `tokens`.
  const std::vector<RolloutRecord> records = {
      rollout("rec-b", std::nullopt, "c1", "t2", parse(R"({"prompt_tokens":120})"),
              parse(R"({"latency_ms":15})")),
      rollout("rec-a", "ro-a", "c1", "t1", parse(R"({"total_tokens":1.5})")),
      rollout("rec-c", "ro-c", "c2", "t0"),
      rollout("rec-d", "ro-d", "c1", "t1", parse(R"({"total_tokens":-2,"tokens":9})")),
  };
  // With no total to use, the 120 prompt tokens are the count. No trajectory gives null, while the
  // empty list passed in the checks below stays an empty list.
  EXPECT_EQ(write_compact(service::project_rollout(records[0], std::nullopt)),
            R"({"candidate_id":"c1","latency_ms":15,"rollout_id":"rec-b","score":0.25,"task_id":"t2",)"
            R"("tokens":120,"trajectory":null})");
  // 1.5 is no token count and nothing else is given, so the result is 0. For rec-d the negative
  // total is passed over and `tokens` gives 9.
  EXPECT_EQ(service::project_rollout(records[1], Json::array())["tokens"], 0);
  EXPECT_EQ(service::project_rollout(records[1], Json::array())["trajectory"], Json::array());
  EXPECT_EQ(service::project_rollout(records[3], std::nullopt)["tokens"], 9);

  const Json page = service::rollout_list_page(records, "c1", {});
  ASSERT_EQ(page["items"].size(), 3u);
  // Listed by task first, so the two rollouts of t1 come before that of t2, which was stored
  // first.
  EXPECT_EQ(page["items"][0]["rollout_id"], "ro-a");
  EXPECT_EQ(page["items"][1]["rollout_id"], "ro-d");
  EXPECT_EQ(page["items"][2]["rollout_id"], "rec-b");
  EXPECT_EQ(service::rollout_list_page(records, "none", {})["items"].size(), 0u);

  // The result points into `records`, so it holds only as long as that vector is neither changed
  // nor destroyed.
  EXPECT_EQ(service::find_rollout(records, "rec-b"), &records[0]);
  EXPECT_EQ(service::find_rollout(records, "ro-c"), &records[2]);
  EXPECT_EQ(service::find_rollout(records, "missing"), nullptr);
}

// ---- Artifacts ----

TEST(ReadModelsArtifacts, ContentTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  // The end of the name decides, with its dot and in lower case: ".png" alone is an image, while
  // "png" and "chart.PNG" are plain bytes. "events.jsonl" must not be taken for JSON.
  const Case kCases[] = {
      {"frontier.json", "application/json"},  {"events.jsonl", "application/x-ndjson"},
      {"score_chart.svg", "image/svg+xml"},    {"chart.png", "image/png"},
      {"chart.PNG", "application/octet-stream"}, {"notes.txt", "application/octet-stream"},
      {".json", "application/json"},          {".png", "image/png"},
      {"png", "application/octet-stream"},     {"", "application/octet-stream"},
  };
  for (const auto& c : kCases) EXPECT_EQ(service::artifact_content_type(c.name), c.type) << c.name;
}

TEST(ReadModelsArtifacts, NamesResolveOnlyToRecordedPaths) {
  auto request = request_row("r", "completed", "/runs/r");
  request.result = parse(R"({"manifest_path":"/runs/r/m.json","event_feed_path":"/runs/r/events.jsonl",
                            "score_chart_path":"/runs/r/score_chart.svg","frontier_path":7})");
  // At first the result's manifest_path answers for this name. Once the request has a
  // result_manifest_path of its own, that one wins.
  EXPECT_EQ(service::well_known_artifact_path(request, "manifest.json").value_or(""), "/runs/r/m.json");
  request.result_manifest_path = "/runs/r/result_manifest.json";
  EXPECT_EQ(service::well_known_artifact_path(request, "manifest.json").value_or(""),
            "/runs/r/result_manifest.json");
  EXPECT_EQ(service::well_known_artifact_path(request, "result_manifest.json").value_or(""),
            "/runs/r/result_manifest.json");
  EXPECT_EQ(service::well_known_artifact_path(request, "score_chart.svg").value_or(""),
            "/runs/r/score_chart.svg");
  // The chart is an SVG: no PNG name leads to it.
  EXPECT_FALSE(service::well_known_artifact_path(request, "score_chart.png").has_value());
  // The recorded frontier_path is a number and not a path, so the name leads nowhere.
  EXPECT_FALSE(service::well_known_artifact_path(request, "frontier.json").has_value());
  EXPECT_FALSE(service::well_known_artifact_path(request, "Events.jsonl").has_value());

  // A name is compared with the last part of each path and the first match wins, so "trace.json"
  // gives the one in rollout_traces, although a later entry has exactly that path. Names with a
  // directory in them, "..", and bytes that are not UTF-8 find nothing, even where a path ends in
  // them.
  std::vector<quarn_optimizer_platform::artifacts::ArtifactRef> refs(4);
  refs[0].path = "rollout_traces/trace.json";
  refs[1].path = "trace.json";
  refs[2].path = "dir/..";
  refs[3].path = "bad\xff";
  EXPECT_EQ(service::artifact_path_for_name(refs, "trace.json").value_or(""), "rollout_traces/trace.json");
  EXPECT_FALSE(service::artifact_path_for_name(refs, "..").has_value());
  EXPECT_FALSE(service::artifact_path_for_name(refs, "rollout_traces/trace.json").has_value());
  EXPECT_FALSE(service::artifact_path_for_name(refs, "bad\xff").has_value());
}

TEST(ReadModelsArtifacts, PathsStayInsideTheRunDirectory) {
  quarn_test::ScratchDir scratch;
  const fs::path run_dir = scratch.path() / "run";
  write_file(run_dir / "traces" / "a.json", "{}");
  write_file(scratch.path() / "secret.txt", "secret");
  // One link leads out of the run directory and the other to a file within it. What counts is
  // where a link ends, not that it is a link.
  fs::create_symlink(scratch.path() / "secret.txt", run_dir / "link.txt");
  fs::create_symlink(run_dir / "traces" / "a.json", run_dir / "inside.json");

  // The answer is the resolved path. The scratch directory may itself lie behind a link, so the
  // expected path is resolved in the same way before comparing.
  EXPECT_EQ(service::confine_artifact_path(run_dir, "traces/a.json"),
            fs::weakly_canonical(run_dir / "traces" / "a.json"));
  EXPECT_EQ(service::confine_artifact_path(run_dir, (run_dir / "traces" / "a.json").string()),
            fs::weakly_canonical(run_dir / "traces" / "a.json"));
  EXPECT_TRUE(service::confine_artifact_path(run_dir, "inside.json").has_value());
  EXPECT_FALSE(service::confine_artifact_path(run_dir, "link.txt").has_value());
  EXPECT_FALSE(service::confine_artifact_path(run_dir, "../secret.txt").has_value());
  // Begins with a directory that does lie inside, so a check of the beginning alone would let it
  // through.
  EXPECT_FALSE(service::confine_artifact_path(run_dir, "traces/../../secret.txt").has_value());
  EXPECT_FALSE(service::confine_artifact_path(run_dir, (scratch.path() / "secret.txt").string()).has_value());
  EXPECT_FALSE(service::confine_artifact_path(run_dir, "").has_value());
  // The run directory itself is no artifact; the path has to name something below it.
  EXPECT_FALSE(service::confine_artifact_path(run_dir, run_dir.string()).has_value());
}

// ---- Optimizer events ----

std::string optimizer_line(std::string run_id, std::optional<std::uint64_t> sequence) {
  namespace observability = quarn_optimizer_platform::observability;
  // from_gepa_stream needs a number, so 1 is passed when there is none, and the line after it puts
  // the caller's value in place. That is how a line without a sequence_number is made. The line
  // end is left to the caller.
  auto event = observability::OptimizerEvent::from_gepa_stream(
      sequence.value_or(1), "gepa.event", "message", "2026-01-01T00:00:00Z", Json::object(),
      std::move(run_id), observability::OptimizerAlgorithm::Gepa);
  event.sequence_number = sequence;
  return observability::write_optimizer_event(event);
}

Result<Json> page_of(const std::string& feed, std::uint64_t after, std::uint64_t limit,
                     const fs::path& dir) {
  // The feed is replaced under the same name on each call, so a page must follow from the present
  // contents and not from an earlier reading.
  write_file(dir / "events.optimizer.jsonl", feed);
  return service::optimizer_event_page(dir / "events.optimizer.jsonl", "r1", after, limit, false);
}

TEST(ReadModelsOptimizerEvents, Pages) {
  quarn_test::ScratchDir scratch;
  std::string feed;
  // The numbers are 2, 4, 6, 8 and 10, so asking for events after 3 falls between two of them.
  for (std::uint64_t i = 1; i <= 5; ++i) feed += optimizer_line("r1", i * 2) + "\n";
  ASSERT_OK_AND_ASSIGN(Json page, page_of(feed, 3, 2, scratch.path()));
  EXPECT_EQ(page["events"].size(), 2u);
  EXPECT_EQ(page["events"][0]["sequence_number"], 4);
  // The last number on the page, which the reader passes as `after` to get the next page.
  EXPECT_EQ(page["next_sequence"], 6);
  EXPECT_EQ(page["after_sequence"], 3);
  EXPECT_EQ(page["log_id"], "optimizer_event.v1:r1");
  EXPECT_EQ(page["schema_version"], "optimizer_event_page.v1");
  // A limit of 0 is raised to 1, or a reader would get empty pages and never move on.
  ASSERT_OK_AND_ASSIGN(page, page_of(feed, 0, 0, scratch.path()));
  EXPECT_EQ(page["events"].size(), 1u);
  ASSERT_OK_AND_ASSIGN(page, page_of(feed, 10, 5000, scratch.path()));
  EXPECT_EQ(page["events"].size(), 0u);
  // With nothing new the number stays where the reader was, so it can ask again from there. A feed
  // that is absent behaves the same way below.
  EXPECT_EQ(page["next_sequence"], 10);

  ASSERT_OK_AND_ASSIGN(page, service::optimizer_event_page(scratch.path() / "missing.jsonl", "r1", 7,
                                                           10, true));
  EXPECT_EQ(page["next_sequence"], 7);
  EXPECT_EQ(page["terminal"], true);
}

TEST(ReadModelsOptimizerEvents, EveryLineIsChecked) {
  quarn_test::ScratchDir scratch;
  const std::string path = (scratch.path() / "events.optimizer.jsonl").string();
  struct Case {
    const char* name;
    std::string feed;
    std::string message;
  };
  const std::vector<Case> kCases = {
      {"repeated sequence",
       optimizer_line("r1", 1) + "\n" + optimizer_line("r1", 2) + "\n" + optimizer_line("r1", 2) + "\n",
       "optimizer invariant violated: optimizer event sequence must be positive and strictly increasing at " +
           path + ":3"},
      {"zero first", optimizer_line("r1", 0) + "\n",
       "optimizer invariant violated: optimizer event sequence must be positive and strictly increasing at " +
           path + ":1"},
      {"blank lines count", optimizer_line("r1", 1) + "\n\n  \n" + optimizer_line("r1", std::nullopt) + "\n",
       "optimizer invariant violated: optimizer event at " + path + ":4 has no sequence_number"},
      {"another run", optimizer_line("r\"2", 1) + "\n",
       "optimizer invariant violated: optimizer event for run \"r\\\"2\" appeared in spool for run \"r1\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto page = page_of(c.feed, 0, 1, scratch.path());
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().to_string(), c.message);
  }
  const auto bad = page_of("{nope}\n", 0, 1, scratch.path());
  ASSERT_FALSE(bad.ok());
  // Just the beginning is compared, since the JSON reader's own words follow it. rfind with
  // position 0 finds the text only at the start.
  EXPECT_EQ(bad.error().to_string().rfind("optimizer invariant violated: invalid optimizer event at " + path + ":1: ", 0), 0u)
      << bad.error().to_string();
  // A last line still being appended is not read yet.
  ASSERT_OK_AND_ASSIGN(Json page, page_of(optimizer_line("r1", 1) + "\n{\"sche", 0, 10, scratch.path()));
  EXPECT_EQ(page["events"].size(), 1u);
}

// A page read again after the feed changed answers what a first reading of
// the feed as it is now answers (a copy of it under a name never read).
TEST(ReadModelsOptimizerEvents, PagesOfAGrowingFeedAreThoseOfAFirstReading) {
  // The cut is made before the append, so one step can replace the end of the feed. `after` and
  // `limit` are then the page asked for.
  struct Step {
    std::string appended;
    std::size_t cut = 0;
    std::uint64_t after = 0;
    std::uint64_t limit = 500;
  };
  std::string many;
  for (std::uint64_t i = 1; i <= 300; ++i) many += optimizer_line("r1", i) + "\n";
  // Kept by name because its length is also the size of the cuts that take it off again.
  const std::string next = optimizer_line("r1", 301) + "\n";
  // The first step fills the feed with 300 events, and the next ones ask for pages at its end and
  // in its middle without a change. The line of r2 is as long as the one it replaces, so the size
  // of the file does not show the change; that step gives an error, and the cut after it must
  // bring the good answer back. The second 306 is refused in the same way and then cut off with
  // its line end.
  const std::vector<Step> steps = {
      {many, 0, 0, 10},
      {"", 0, 300, 500},
      {"", 0, 150, 20},
      {"", 0, 64, 3},
      {next, 0, 300, 500},
      {"", next.size(), 300, 500},             // the last line cut back
      {next, 0, 300, 500},
      // ... and one of another run, as long, written in its place.
      {optimizer_line("r2", 301) + "\n", next.size(), 300, 500},
      {"", next.size(), 300, 500},
      {optimizer_line("r1", 305) + "\n", 0, 299, 5},
      {"\n  \n" + optimizer_line("r1", 306), 0, 300, 500},  // a last line without its end
      {"\n", 0, 305, 500},
      {optimizer_line("r1", 306) + "\n", 0, 0, 1},  // not increasing
      {"", optimizer_line("r1", 306).size() + 1, 0, 2000},
      {"{\"sche", 0, 300, 500},  // being written
  };
  quarn_test::ScratchDir scratch;
  const fs::path feed = scratch.path() / "events.optimizer.jsonl";
  write_file(feed, "");
  int copies = 0;
  // Error messages contain the path, which differs between the feed and its copy, so it is
  // replaced by one word before the two answers are compared.
  const auto answer = [&](const fs::path& path, const Step& step) {
    auto page = service::optimizer_event_page(path, "r1", step.after, step.limit, false);
    if (page.ok()) return page->dump();
    std::string text = page.error().to_string();
    const std::string name = path.string();
    const auto at = text.find(name);
    if (at != std::string::npos) text.replace(at, name.size(), "FEED");
    return text;
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    if (step.cut > 0) fs::resize_file(feed, fs::file_size(feed) - step.cut);
    std::ofstream(feed, std::ios::binary | std::ios::app) << step.appended;
    // Each step copies to a new name, so nothing remembered from an earlier step can answer for
    // the copy.
    const fs::path copy = scratch.path() / ("copy-" + std::to_string(++copies) + ".jsonl");
    fs::copy_file(feed, copy);
    EXPECT_EQ(answer(feed, step), answer(copy, step));
  }
}

TEST(ReadModelsOptimizerEvents, IndexAndManifest) {
  // Lines that are not JSON, have another schema or lack a usable feed path are skipped. Of the
  // ones that fit the last wins, so the run that was indexed twice is found at /b: neither /a nor
  // the unusable /c is taken.
  const std::string index =
      "not json\n"
      R"({"schema":"quarn.gepa_run_index.v1","run_id":"r1","event_feed_path":"/a/events.jsonl","run_dir":"/a"})" "\n"
      R"({"schema":"other","run_id":"r1","event_feed_path":"/x","run_dir":"/x"})" "\n"
      R"({"schema":"quarn.gepa_run_index.v1","run_id":"r1","event_feed_path":"/b/events.jsonl","run_dir":"/b"})" "\n"
      R"({"schema":"quarn.gepa_run_index.v1","run_id":"r1","event_feed_path":5,"run_dir":"/c"})" "\n";
  const auto found = service::indexed_run_in_text(index, "r1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->event_feed_path, "/b/events.jsonl");
  EXPECT_FALSE(service::indexed_run_in_text(index, "r2").has_value());

  quarn_test::ScratchDir scratch;
  write_file(scratch.path() / "index.jsonl", index);
  // The directory is given and index.jsonl is looked for in it. A directory without an index, or
  // none at all, means the run is not found and is no error.
  ASSERT_OK_AND_ASSIGN(auto from_file, service::find_indexed_run(scratch.path(), "r1"));
  EXPECT_EQ(from_file->run_dir, "/b");
  ASSERT_OK_AND_ASSIGN(auto no_index, service::find_indexed_run(scratch.path() / "none", "r1"));
  EXPECT_FALSE(no_index.has_value());

  struct Case {
    const char* manifest;
    bool terminal;
  };
  // A manifest counts as ended unless it gives a status that says otherwise: no status, a null or
  // a number all mean ended. A `status` that is present hides final_status even when it is not
  // text, so the row with 5 and "running" has ended. Capitals and surrounding blanks do not
  // matter.
  const Case kCases[] = {
      {R"({"status":"Completed"})", true},   {R"({"status":"running"})", false},
      {R"({"status":5,"final_status":"running"})", true}, {R"({"status":null})", true},
      {R"({"other":1})", true},              {R"({"run_status":" Succeeded "})", true},
      {R"({"final_status":"paused"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.manifest);
    write_file(scratch.path() / "run" / "result_manifest.json", c.manifest);
    ASSERT_OK_AND_ASSIGN(const bool terminal, service::indexed_run_is_terminal(scratch.path() / "run"));
    EXPECT_EQ(terminal, c.terminal);
  }
  // Without a manifest the run is taken as still going.
  ASSERT_OK_AND_ASSIGN(const bool no_manifest, service::indexed_run_is_terminal(scratch.path() / "none"));
  EXPECT_FALSE(no_manifest);
  // A manifest that cannot be parsed is an error; neither answer is guessed from it.
  write_file(scratch.path() / "run" / "result_manifest.json", "{");
  const auto broken = service::indexed_run_is_terminal(scratch.path() / "run");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), quarn_optimizer_platform::ErrorKind::Json);
}

// ---- Busy workspaces ----

TEST(ReadModelsBusy, RetriesWithinTheBudget) {
  // Time on this clock passes without real waiting, so a budget of a whole second costs the test
  // nothing.
  quarn_optimizer_platform::system::ManualClock clock;
  int calls = 0;
  const auto busy = OptimizerError::sqlite(5 /* SQLITE_BUSY */, "database is locked");
  auto outcome = service::retry_while_busy(
      [&]() -> Result<Json> {
        // The first two calls find the database busy and the third succeeds, so exactly three
        // calls are expected.
        if (++calls < 3) return busy;
        return Json("read");
      },
      clock, std::chrono::milliseconds(1000));
  ASSERT_OK(outcome);
  EXPECT_EQ(calls, 3);

  calls = 0;
  // The waits above have already moved the clock, so the time is measured from here and not from
  // zero.
  const auto start = clock.steady_now();
  outcome = service::retry_while_busy(
      [&]() -> Result<Json> {
        ++calls;
        return busy;
      },
      clock, std::chrono::milliseconds(1000));
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(service::is_busy_error(outcome.error()));
  // The waits add up to exactly the budget: the last one may not run past it. The error handed
  // back is the busy error itself, so the caller can still tell why it failed.
  EXPECT_EQ(clock.steady_now() - start, std::chrono::milliseconds(1000));
  EXPECT_GT(calls, 2);

  calls = 0;
  outcome = service::retry_while_busy(
      [&]() -> Result<Json> {
        ++calls;
        // An error other than busy would not go away by waiting, so it is returned after a single
        // call.
        return OptimizerError::sqlite(1, "other failure");
      },
      clock, std::chrono::milliseconds(1000));
  EXPECT_EQ(calls, 1);
}

}  // namespace
