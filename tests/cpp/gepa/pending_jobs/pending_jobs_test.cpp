/*
 * Exercises how a GEPA runtime job is planned, executed, consumed, retried or ended, and what it
 * leaves in the workspace database, the transition log and the event feeds. The first tests call
 * pure helpers with tables of inputs; the later ones share a fixture holding a run context on
 * scratch files, a run state and recording consumers. An advance reads the job's stored status: a
 * first call on a planned job runs it and stores its outcome, and a second hands that outcome to
 * the consumers item by item and clears the pending ids. Some tests fork a child that dies at a
 * chosen write, then resume from the files it left. The last groups cover proposer planning,
 * restored state, and the rules for merging, selecting and discarding asynchronous work.
 */
#include "gepa/pending_jobs.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/runtime/runtime_jobs.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/generation.hpp"
#include "gepa/run.hpp"
#include "gepa/runtime.hpp"
#include "platform/base/interrupt.hpp"
#include "platform/base/parallel.hpp"
#include "platform/base/system.hpp"
#include "platform/cache.hpp"
#include "platform/config.hpp"
#include "platform/events.hpp"
#include "platform/fsm.hpp"
#include "platform/http.hpp"
#include "platform/limits.hpp"
#include "platform/workspace.hpp"
#include "support/fake_task_container.hpp"
#include "support/killing_feed.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "support/workspace_fixture.hpp"

namespace {

namespace pending = quarn_gepa::pending_jobs;
namespace runtime = quarn_gepa::runtime;
namespace engine = quarn_gepa::engine;
namespace planner = quarn_gepa::planner;
namespace limits = quarn_optimizer_platform::limits;
namespace jobs = quarn_optimizer_platform::jobs;
namespace cache = quarn_optimizer_platform::cache;
namespace http = quarn_optimizer_platform::http;
namespace events = quarn_optimizer_platform::events;
namespace fsm = quarn_optimizer_platform::fsm;
namespace workspace = quarn_optimizer_platform::workspace;
namespace failures = quarn_optimizer_platform::failures;
using quarn_gepa::GepaAdvanceOutcome;
using quarn_gepa::GepaCursorPhase;
using quarn_gepa::GepaRunContext;
using quarn_gepa::GepaRunState;
using quarn_gepa::GepaStepResources;
using quarn_gepa::GepaTickAction;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::testing::FakeTaskContainer;
using quarn_optimizer_platform::testing::KillingFeed;
using quarn_writers_test::one;

// Non-finite inputs for the tables below. A NaN makes every ordered comparison false, so a rule
// written as "x < limit" and one written as "!(x >= limit)" part ways on it; the expected values
// pin which way each helper goes.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---- Throughput warning ----

TEST(RuntimeThroughputWarning, Thresholds) {
  // One set of completion fields and whether they should produce a warning. The fields are raw
  // JSON, so a case can leave a key out or give it the wrong type.
  struct Case {
    const char* name;
    Json fields;
    bool warns;
  };
  // The rate compared is cache misses per wall second, against a floor that grows with the
  // workers: 0.4 per second for 8, so 0.05 for each. One miss in 25 s gives 0.04, below 0.05, and
  // warns; one in 10.5 s gives about 0.095 and does not. Eight misses in 20 s give exactly 0.4 for
  // 8 workers, and a rate equal to the floor is fast enough. Two misses for four workers stay
  // silent however long they take, since they could not have kept the workers busy.
  const Case kCases[] = {
      {"wall exactly 10 never warns",
       {{"runtime_kind", "rollout_batch"}, {"cache_misses", 8}, {"wall_seconds", 10.0},
        {"configured_rollout_workers", 8}},
       false},
      {"wall 10.5 can warn",
       {{"runtime_kind", "rollout_batch"}, {"cache_misses", 1}, {"wall_seconds", 10.5},
        {"configured_rollout_workers", 1}},
       false},
      {"wall 25 with one miss and one worker",
       {{"runtime_kind", "rollout"}, {"cache_misses", 1}, {"wall_seconds", 25},
        {"configured_rollout_workers", 1}},
       true},
      {"every rollout cached",
       {{"runtime_kind", "rollout_batch"}, {"cache_misses", 0}, {"wall_seconds", 500.0},
        {"configured_rollout_workers", 1}},
       false},
      {"fewer misses than workers",
       {{"runtime_kind", "rollout_batch"}, {"cache_misses", 2}, {"wall_seconds", 5000.0},
        {"configured_rollout_workers", 4}},
       false},
      {"proposer never warns",
       {{"runtime_kind", "proposer"}, {"cache_misses", 8}, {"wall_seconds", 5000.0},
        {"configured_rollout_workers", 1}},
       false},
      {"missing workers default to one",
       {{"runtime_kind", "rollout"}, {"cache_misses", 1}, {"wall_seconds", 100.0}},
       true},
      {"mistyped misses count as none",
       {{"runtime_kind", "rollout"}, {"cache_misses", "1"}, {"wall_seconds", 100.0}},
       false},
      {"zero workers are raised to one",
       {{"runtime_kind", "rollout"}, {"cache_misses", 1}, {"wall_seconds", 100.0},
        {"configured_rollout_workers", 0}},
       true},
      {"fast enough",
       {{"runtime_kind", "rollout_batch"}, {"cache_misses", 8}, {"wall_seconds", 20.0},
        {"configured_rollout_workers", 8}},
       false},
  };
  // The presence of a value is the whole answer here; the test after this one checks what the
  // value holds.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pending::runtime_throughput_warning_fields(c.fields).has_value(), c.warns);
  }
}

// Checks both halves of a warning: the fields it computes or copies from the completion fields,
// and the sentence chosen from concurrency and worker count.
TEST(RuntimeThroughputWarning, FieldsAndDiagnostics) {
  // Eight misses in 200 s make 0.04 rollouts per second, a tenth of the 0.4 expected of 8 workers,
  // so this input is sure to warn. The model is present to show that unlisted fields are left
  // behind.
  const Json batch = {{"runtime_kind", "rollout_batch"},
                      {"cache_misses", 8},
                      {"cache_hits", 0},
                      {"wall_seconds", 200.0},
                      {"configured_rollout_workers", 8},
                      {"estimated_effective_concurrency", 1.5},
                      {"job_id", "effect:effect_1"},
                      {"model", "not copied"},
                      {"uncached_latency_p50_seconds", 30.0}};
  const auto warning = pending::runtime_throughput_warning_fields(batch);
  ASSERT_TRUE(warning.has_value());
  EXPECT_DOUBLE_EQ((*warning)["observed_uncached_rollouts_per_second"].get<double>(), 0.04);
  EXPECT_DOUBLE_EQ((*warning)["expected_min_uncached_rollouts_per_second"].get<double>(), 0.4);
  EXPECT_EQ((*warning)["diagnostic"],
            "rollout throughput is low and estimated effective concurrency is 1.5 vs configured "
            "workers 8; check container semaphore, provider throttling, synchronous container "
            "bottlenecks, or rollout chunking");
  // Fields are copied by name and not wholesale: the job id and the p50 latency come across, the
  // model does not. The p95 latency is missing from the input, and it stays missing in the warning
  // instead of turning into null.
  EXPECT_FALSE(warning->contains("model"));
  EXPECT_EQ((*warning)["job_id"], "effect:effect_1");
  EXPECT_EQ((*warning)["uncached_latency_p50_seconds"], 30.0);
  EXPECT_FALSE(warning->contains("uncached_latency_p95_seconds"));

  // Inputs of the sentence alone, called directly so that an absent or non-finite concurrency can
  // be tried without building fields that reach it.
  struct Case {
    std::optional<double> concurrency;
    double workers;
    const char* text;
  };
  // Without a concurrency the sentence names no figure. 1.5 against 8 workers, above, blames the
  // container side, while 1.0 or 0.25 against a single worker blames the provider. NaN lands in
  // the provider sentence as well. The text is matched exactly, including the rounding to one
  // decimal that prints 0.25 as 0.2, and workers printed without decimals.
  const Case kCases[] = {
      {std::nullopt, 4.0,
       "rollout throughput is low for the configured worker count; check container semaphore, "
       "provider throttling, or synchronous container bottlenecks"},
      {1.0, 1.0,
       "rollout throughput is low despite estimated effective concurrency 1.0 vs configured "
       "workers 1; likely high per-rollout provider latency or provider throttling"},
      {kNaN, 8.0,
       "rollout throughput is low despite estimated effective concurrency nan vs configured "
       "workers 8; likely high per-rollout provider latency or provider throttling"},
      {0.25, 1.0,
       "rollout throughput is low despite estimated effective concurrency 0.2 vs configured "
       "workers 1; likely high per-rollout provider latency or provider throttling"},
  };
  // The expected sentence doubles as the trace, so a failing case prints the text it wanted.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pending::rollout_throughput_diagnostic(c.concurrency, c.workers), c.text);
  }
}

// ---- Rollout spans: pure rules ----

TEST(RolloutTransitionSpans, DurationAndEntityId) {
  // A duration in seconds and the whole milliseconds a span should last.
  struct Case {
    double seconds;
    std::int64_t millis;
  };
  // Seconds are rounded to the nearest millisecond and never fall below 1: 0.0004 s is 0.4 ms and
  // becomes 1, 0.0015 s is 1.5 ms and becomes 2. Zero, negative and non-finite values become 1
  // too, so infinity does not turn into a huge span. A finite value too large for the type, such
  // as 1e30, is held at the largest 64-bit integer.
  const Case kCases[] = {{0.0004, 1}, {0.0015, 2}, {2.5, 2500}, {0.0, 1},   {-3.0, 1},
                         {kInf, 1},   {kNaN, 1},   {1e30, std::numeric_limits<std::int64_t>::max()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(pending::rollout_span_duration_ms(c.seconds), c.millis);
  }
  // The index is padded to at least four digits but never cut, so 7 reads 0007 and 12345 stays
  // whole. Ids with up to four digits therefore sort in index order as text.
  EXPECT_EQ(pending::rollout_span_entity_id("effect:x", 7), "effect:x:rollout:0007");
  EXPECT_EQ(pending::rollout_span_entity_id("effect:x", 12345), "effect:x:rollout:12345");
}

// The span's metadata text is written member by member: it must be the
// compact text of the object those members make.
TEST(RolloutTransitionSpans, MetadataTextIsTheCompactTextOfItsObject) {
  namespace json = quarn_optimizer_platform::json;
  // Four payload shapes around one key: text that needs escaping, a value that is not text, an
  // array that merely contains the key's name, and an object without the key. Just the first
  // should put an effect id into the metadata.
  const Json effect = {{"runtime_effect_id", "effect \"1\"\n"}};
  const Json numeric_effect = {{"runtime_effect_id", 7}};
  const Json list_payload = Json::array({"runtime_effect_id"});
  const Json no_effect = {{"lane", "rollout"}};
  // One span with the job figures passed beside it. The payload is a pointer because a job may
  // come without one, which is a different input from an empty object.
  struct Case {
    const char* name;
    const Json* payload;
    std::string text;  // ids, stage, model and job id
    bool cache_hit;
    Json usage;
    double dispatch_seconds;
    double job_seconds;
    std::optional<double> cost;
  };
  // The usage value is nested and holds an integer, a fraction and a null, so the text written for
  // it has to match the library's for each of those kinds and not just for flat counters.
  const Json usage = {{"prompt_tokens", 3}, {"completion_tokens", 0}, {"total_tokens", 3},
                      {"nested", {{"b", {1, 2.5, nullptr}}, {"a", "x"}}}};
  // Each row joins one payload shape with awkward numbers: negative zero, 1e300, 1e-7, a sum with
  // a long decimal tail, NaN and the infinities. The last row's text has a multi-byte letter, a
  // quote, a backslash, a control character and a byte that is not valid UTF-8, since hand-written
  // output must escape or replace them just as the JSON writer does.
  const std::vector<Case> cases = {
      {"plain", &effect, "seed", false, usage, 2.5, 4.0, 0.001},
      {"cached, nothing known", nullptr, "", true, Json(nullptr), 0.0, 0.0, std::nullopt},
      {"effect id not text", &numeric_effect, "c", false, Json::object(), -1.0, 1e300, -2.0},
      {"payload not an object", &list_payload, "c", true, Json::array(), kNaN, kInf, kNaN},
      {"payload without the id", &no_effect, "c", false, usage, -0.0, -kInf, kInf},
      {"awkward text", &effect, "caf\xC3\xA9 \"q\" \\ \x01 \xFF bad", false, usage, 1e-7, 0.1,
       0.1 + 0.2},
  };
  // The span is filled with distinct suffixes on one base text, so two fields written in each
  // other's place would change the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pending::RolloutSpanInput span;
    span.job_payload = c.payload;
    span.index = 3;
    span.candidate_id = c.text + "-candidate";
    span.stage = c.text + "-stage";
    span.example_id = c.text + "-example";
    span.cache_hit = c.cache_hit;
    span.usage = c.usage;
    const std::string model = c.text + "-model";
    const std::string job_id = c.text + "-job";

    // The reference object is built through the JSON library from the same inputs. Comparing its
    // compact text, and not a parsed value, means that a difference in member order, escaping or
    // number format fails the test.
    Json metadata = Json::object();
    metadata["job_id"] = job_id;
    // The effect id starts as null and is replaced when the payload is an object whose member is
    // text. The number 7, the array and the missing key therefore all leave null, and the member
    // itself is present in every case.
    metadata["runtime_effect_id"] = nullptr;
    if (c.payload != nullptr && c.payload->is_object()) {
      const auto found = c.payload->find("runtime_effect_id");
      if (found != c.payload->end() && found->is_string()) metadata["runtime_effect_id"] = *found;
    }
    metadata["candidate_id"] = span.candidate_id;
    metadata["stage"] = span.stage;
    metadata["example_id"] = span.example_id;
    metadata["cache_hit"] = span.cache_hit;
    // Times that are not finite have no number form in JSON, so they pass through a helper that
    // can give null. The cost goes through its own helper because it may also be absent.
    metadata["dispatch_wall_seconds"] = json::finite_or_null(c.dispatch_seconds);
    metadata["job_wall_seconds"] = json::finite_or_null(c.job_seconds);
    metadata["cost_usd"] = json::optional_number(c.cost);
    metadata["usage"] = span.usage;
    metadata["model"] = model;
    EXPECT_EQ(pending::rollout_span_metadata_text(model, job_id, c.dispatch_seconds,
                                                  c.job_seconds, c.cost, span),
              json::write_compact(metadata));
  }
}

// Token rates need tokens and a positive, finite time. When either is missing both fields are left
// out together, which spares readers a zero or infinite rate.
TEST(TokenThroughputFields, OnlyForTokensOverPositiveTime) {
  struct Case {
    std::uint64_t tokens;
    double seconds;
    bool present;
  };
  // Ten tokens over 2 s are the one accepted case, giving 5 per second and 300 per minute. Zero
  // seconds would divide by zero, and infinite seconds would report a rate of zero as if it had
  // been measured.
  const Case kCases[] = {{0, 2.0, false}, {10, 0.0, false}, {10, -1.0, false},
                         {10, kInf, false}, {10, kNaN, false}, {10, 2.0, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    // Starts from an empty object each time, because the helper adds to the object it is given and
    // a field left by an earlier case would hide a missing one.
    Json fields = Json::object();
    pending::insert_token_throughput_fields(fields, c.tokens, c.seconds);
    EXPECT_EQ(fields.contains("tokens_per_second"), c.present);
    EXPECT_EQ(fields.contains("tokens_per_minute"), c.present);
    if (c.present) {
      EXPECT_DOUBLE_EQ(fields["tokens_per_second"].get<double>(), 5.0);
      EXPECT_DOUBLE_EQ(fields["tokens_per_minute"].get<double>(), 300.0);
    }
  }
}

// ---- Provider signals ----

failures::FailurePayload failure_with(Json details, std::string message, bool retryable = true) {
  // Builds a stored failure with a fixed reason code, which the signal tests expect back as the
  // provider error code. The details are assigned afterwards as the factory call takes none; they
  // are where a numeric HTTP status can sit. Failures are retryable unless the caller says
  // otherwise.
  auto failure = failures::FailurePayload::make(failures::OptimizerFailureType::Internal,
                                                "container_http_status", std::move(message),
                                                retryable);
  failure.details = std::move(details);
  return failure;
}

// A signal read from a failure already stored with a job. The status comes from the details first
// and from the message text second, and overload is decided by that status being in the configured
// list.
TEST(ProviderSignal, FromStoredFailure) {
  const std::vector<std::uint16_t> codes = {429, 503};
  struct Case {
    const char* name;
    Json details;
    const char* message;
    std::optional<std::uint16_t> status;
    bool overload;
  };
  // A status given as text is not taken as a number, so the message's 502 is used, which is not in
  // the list and is no overload. 70000 does not fit 16 bits and is passed over in the same way,
  // leaving the message's 429. In the last case the words about rate limits count for nothing: a
  // stored failure without a status is never an overload here.
  const Case kCases[] = {
      {"details status", {{"status", 503}}, "boom", 503, true},
      {"string status falls back to the message", {{"status", "503"}}, "http status 502", 502,
       false},
      {"too large falls back to the message", {{"status", 70000}}, "status 429 returned", 429,
       true},
      {"no status anywhere, overload words ignored", Json::object(), "rate limit overloaded",
       std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto signal = pending::provider_signal_from_failure(codes, failure_with(c.details, c.message));
    EXPECT_EQ(signal.status_code, c.status);
    EXPECT_EQ(signal.overload, c.overload);
    // The failure's own reason code and retryable flag come through unchanged, whichever source
    // the status was read from.
    EXPECT_EQ(signal.provider_error_code, std::optional<std::string>("container_http_status"));
    EXPECT_TRUE(signal.retryable);
  }
}

// A signal read from a live error differs from one read from a stored failure: here the words of
// the message can mark an overload without any status.
TEST(ProviderSignal, FromError) {
  struct Case {
    const char* name;
    OptimizerError error;
    std::vector<std::uint16_t> codes;
    std::optional<std::uint16_t> status;
    bool overload;
    bool retryable;
  };
  // Overload and retryable are separate answers. A container 503 outside the configured list is
  // retryable but no overload, while a configuration error that says RATE LIMIT, in capitals, is
  // an overload but not retryable. An HTTP connection failure gets no status even though its text
  // names 503, whereas a container error's text is searched and yields 500. With an empty list,
  // "Too Many Requests" still marks an overload.
  const Case kCases[] = {
      {"container 503 not in codes", OptimizerError::container_http_status("/rollout", 503, ""),
       {429}, 503, false, true},
      {"container 503 in codes", OptimizerError::container_http_status("/rollout", 503, ""),
       {503}, 503, true, true},
      {"container 404", OptimizerError::container_http_status("/rollout", 404, ""), {429}, 404,
       false, false},
      {"configuration RATE LIMIT", OptimizerError::config("RATE LIMIT reached"), {429},
       std::nullopt, true, false},
      {"http connection failure names a status", OptimizerError::http("connect failed status 503"),
       {503}, std::nullopt, false, true},
      {"http error status", OptimizerError::http("bad gateway", 502), {502}, 502, true, true},
      {"container text status", OptimizerError::container("upstream http status 500"), {},
       500, false, true},
      {"proposer too many requests", OptimizerError::proposer("Too Many Requests"), {},
       std::nullopt, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto signal = pending::provider_signal_from_error(c.codes, c.error);
    EXPECT_EQ(signal.status_code, c.status);
    EXPECT_EQ(signal.overload, c.overload);
    EXPECT_EQ(signal.retryable, c.retryable);
    // A live error carries no stored reason code, so the provider error code stays empty, unlike a
    // signal made from a failure payload.
    EXPECT_FALSE(signal.provider_error_code.has_value());
  }
}

// ---- Failed-job rules ----

TEST(FailedRuntimeRetry, DelayTable) {
  // Configured backoff in seconds, the attempt that failed, and the delay before the next one.
  struct Case {
    std::uint64_t backoff;
    std::uint32_t attempt;
    std::uint64_t delay;
  };
  // The delay doubles with each attempt after the first: a backoff of 2 gives 2, then 4. Attempt 0
  // counts like attempt 1, so 3 stays 3. The doubling stops at 256 times, so attempts 9 and 40
  // both wait 256 s for a backoff of 1. A zero backoff still waits one second, and a product too
  // large for 64 bits is held at the maximum instead of wrapping round to a short delay.
  const Case kCases[] = {{2, 1, 2},  {2, 2, 4},    {0, 5, 1},   {3, 0, 3},
                         {1, 9, 256}, {1, 40, 256}, {std::numeric_limits<std::uint64_t>::max() / 2, 3,
                                                     std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(pending::failed_runtime_retry_delay_seconds(c.backoff, c.attempt), c.delay);
  }
}

// Four places can explain a dead job, and they are tried in a fixed order: an error in the
// payload, the first failure in the stored outcome, the job's own failure, and last the bare
// status.
TEST(FailedRuntimeJob, ErrorSummarySources) {
  auto job = jobs::OptimizerJob::create("effect:e1", "run-1", jobs::OptimizerJobKind::Rollout);
  job.status = jobs::OptimizerJobStatus::Failed;
  // A stored batch outcome with no successes and one failure. It is used in two cases, once hidden
  // behind a payload error and once as the source of the summary.
  const Json stored_failures = {{"kind", "rollout_batch"},
                                {"outcomes", Json::array()},
                                {"failures",
                                 {{{"candidate_id", "c"},
                                   {"stage", "s"},
                                   {"example_id", "e"},
                                   {"failure", {{"reason_code", "timeout"}, {"message", "slow"}}}}}}};
  // One combination of sources. The expected value is plain JSON because a payload error is passed
  // on as it stands, here a string and not an object.
  struct Case {
    const char* name;
    Json payload;
    std::optional<failures::FailurePayload> failure;
    jobs::OptimizerJobStatus status;
    Json expected;
  };
  const auto stored = failure_with(Json::object(), "boom", false);
  // The first case fills all three sources and expects the payload's string, which fixes the
  // order. The second summary names the job id and status beside the failure, since the failure
  // belongs to one rollout inside the job. The last has neither payload nor failure, so the
  // message is made from the status alone.
  const Case kCases[] = {
      {"payload error wins", {{"error", "plain"}, {"runtime_outcome", stored_failures}}, stored,
       jobs::OptimizerJobStatus::Failed, "plain"},
      {"first stored failure",
       {{"runtime_outcome", stored_failures}},
       std::nullopt,
       jobs::OptimizerJobStatus::Failed,
       {{"error_code", "timeout"},
        {"message", "slow"},
        {"failure", {{"reason_code", "timeout"}, {"message", "slow"}}},
        {"runtime_job_id", "effect:e1"},
        {"runtime_job_status", "failed"}}},
      {"job failure",
       Json::object(),
       stored,
       jobs::OptimizerJobStatus::Failed,
       {{"error_code", "quarn_optimizer_failed"},
        {"message", "GEPA runtime job effect:e1 failed: boom"},
        {"failure", stored.serialize()}}},
      {"nothing: expired",
       Json::object(),
       std::nullopt,
       jobs::OptimizerJobStatus::Expired,
       {{"error_code", "quarn_optimizer_failed"}, {"message", "GEPA runtime job effect:e1 expired"}}},
  };
  // One job object serves all cases, so payload, failure and status are each set again; a value
  // left from the case before could answer for this one.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    job.payload = c.payload;
    job.failure = c.failure;
    job.status = c.status;
    EXPECT_EQ(pending::runtime_job_error_summary(job), c.expected);
  }
}

// ---- Against a workspace, a transition log, an event feed and the fake container ----

struct Checkpoint {
  // What a test remembers of one persisted run state: the phase as text, and the status and reason
  // it was written with. The defaulted comparison lets whole checkpoint sequences be compared in
  // order.
  std::string phase;
  std::string status;
  std::string reason;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Lets GoogleTest print a checkpoint as phase/status/reason when two sequences differ, in place of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Checkpoint& c) {
  return out << c.phase << "/" << c.status << "/" << c.reason;
}

// A run context built on real files in a scratch directory: workspace database, event feed,
// transition log and request cache. The consumers are doubles that append to calls_ and
// checkpoints_, so a test can read both what was handed on and in what order. Tests change
// settings through context().config, since the context is what the functions under test receive.
class PendingJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four workers, synchronous submission and adaptive concurrency switched off are what the
    // expected worker counts, submission mode and warning results below rest on.
    config_.run.run_id = "run-1";
    config_.policy.model = "policy-model";
    config_.gepa.rollout_submission_mode = "sync";
    config_.gepa.pipeline.workers.rollout = 4;
    config_.gepa.pipeline.adaptive_rollout_concurrency.enabled = false;
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open(dir_.file("workspace.sqlite")));
    ASSERT_OK(workspace::record_optimization_run_started(
        store, "run-1", "created", Json::parse(R"({"run":{"run_id":"run-1"}})"), "off",
        "gepa:run-1", "out", "out/run-1", "out/run-1/result_manifest.json"));
    // The run gets a limit of 100 rollouts, far above what the tests plan, so limits do not stop a
    // job here.
    limits::RunLimitsInput input;
    input.run_id = "run-1";
    input.max_total_rollouts = 100;
    input.stop_policy = "stop";
    ASSERT_OK(workspace::record_run_limits(store, limits::RunLimitsRecord::from_input(input)));
    ASSERT_OK_AND_ASSIGN(auto writer,
                         events::EventWriter::open(dir_.file("events.jsonl"), false, "run-1",
                                                   quarn_optimizer_platform::observability::
                                                       OptimizerAlgorithm::Gepa));
    // The log is stored in its member before the context is built, because the context takes the
    // sink from it.
    ASSERT_OK_AND_ASSIGN(auto log, fsm::TransitionLog::open(dir_.file("run")));
    log_.emplace(std::move(log));
    ASSERT_OK_AND_ASSIGN(auto request_cache,
                         cache::RequestCache::open_with_max_bytes(
                             dir_.file("cache.sqlite"), cache::CacheMode::ReadWrite, 1 << 26));
    // The context holds move-only parts such as the store, the writer and the cache, so it is
    // built in one expression from the local values and kept behind a pointer. The fields naming
    // container, program and rows stay empty; an advance receives those through its step resources
    // instead.
    context_.reset(new GepaRunContext{
        .artifact_paths = quarn_optimizer_platform::artifacts::ArtifactPaths(dir_.file("out"),
                                                                             "run-1"),
        .workspace = std::move(store),
        .run_registry_path = dir_.file("runs.jsonl"),
        .events = std::move(writer),
        .state_machine = quarn_optimizer_platform::state_machine::RadizararItateMachine("run-1"),
        .transitions = log_->sink(),
        .request_cache = std::move(request_cache),
        .config = config_,
        .cache_namespace = "gepa:run-1",
        .cache_mode = quarn_optimizer_platform::config::CacheConfigMode::Readwrite,
        .managed_container = std::nullopt,
        .container_client = std::nullopt,
        .program = std::nullopt,
        .objective_set = std::nullopt,
        .train_rows = {},
        .minibatch_rows = {},
        .reflection_rows = {},
        .heldout_rows = {},
        .rollout_task_id = std::nullopt,
        .services = {},
        .limit_estimate_checked_at = std::nullopt,
        .limit_estimate_checked_sequence = 0,
        .cursor_segments = nullptr,
        .rollout_read_ahead = nullptr,
        .rollout_materialization = nullptr,
        .limit_projection = nullptr,
        .best_train_candidate = nullptr,
        .proposer_request_texts = nullptr,
        .stored_events = 0,
        .held_cursor_store = std::nullopt,
        .opening_recorded = {},
    });
    // The context keeps a pointer to the fixture's clock, so the clock has to outlive it. It
    // stands still unless a test moves it.
    context_->services.clock = &clock_;
    state_.cursor = planner::GepaCursor::new_cursor("run-1");
    // A cursor phase chosen by hand. It is what the expected checkpoints show as seed_full_train,
    // because the advance persists the phase the cursor is in.
    state_.cursor.phase = GepaCursorPhase::SeedFullTrain;
    consumers_ = recording_consumers();
  }

  GepaRunContext& context() { return *context_; }
  workspace::WorkspaceStore& store() { return context_->workspace; }
  quarn_optimizer_platform::sqlite::Connection& db() { return store().connection(); }

  // Doubles that record what the advance hands on.
  pending::RuntimeJobConsumers recording_consumers() {
    // Each lambda captures the fixture, so the returned consumers must not be used after the test
    // ends. Apart from changing phase they leave the run state alone: nothing is scored, charged
    // or written to the workspace, which keeps the advance's own writes apart from those of the
    // real consumers.
    pending::RuntimeJobConsumers c;
    c.consume_rollout_outcome = [this](GepaRunContext&, GepaRunState& state, GepaStepResources&,
                                       const pending::RolloutOutcomeInput& input) -> Status {
      // The call is recorded before it can fail, so a refused outcome also shows in calls_. The
      // refusal compares the total length of calls_, samples included: with three successful rows
      // the entries run outcome, sample, outcome, so 3 refuses the second row.
      calls_.push_back("outcome " + input.candidate_id.value_or("<active>") + " " +
                       input.example_id);
      if (fail_outcome_at_ && calls_.size() == *fail_outcome_at_) {
        return OptimizerError::invariant("outcome refused");
      }
      // Outcomes without an active evaluation are refused, which is why tests that consume a
      // stored rollout batch must set one first, even an empty one.
      if (!state.active_evaluation) {
        return OptimizerError::invariant("rollout outcome has no active evaluation");
      }
      return {};
    };
    c.consume_failed_rollout_attempt = [this](GepaRunContext&, GepaRunState&,
                                              const pending::FailedRolloutAttemptInput& input)
        -> Status {
      // The status is part of the recorded text, so a test can tell whether the signal was read
      // from the stored failure's details or found none.
      calls_.push_back("failed " + input.candidate_id + " " + input.example_id + " status=" +
                       (input.signal.status_code ? std::to_string(*input.signal.status_code)
                                                 : std::string("none")));
      return {};
    };
    c.record_rollout_resilience_sample =
        [this](GepaRunContext&, GepaRunState&,
               const pending::RolloutResilienceSampleInput& sample) -> Status {
      // "infra" marks a sample from a failed rollout and "ok" one from an answered rollout; the
      // advance sends one sample after each item it hands on.
      calls_.push_back(std::string("sample ") + (sample.infra_failed ? "infra " : "ok ") +
                       sample.example_id);
      return {};
    };
    c.consume_failed_rollout_job_as_degraded = [this](GepaRunContext&, GepaRunState&,
                                                      const jobs::OptimizerJob& job) -> Result<bool> {
      // The answer comes from degrade_, so a test decides whether a job that cannot be retried is
      // absorbed as degraded or goes on to end the run.
      calls_.push_back("degrade " + job.job_id);
      return degrade_;
    };
    c.consume_proposer_outcome = [this](GepaRunContext&, GepaRunState&,
                                        const pending::ProposerOutcomeInput& input) -> Status {
      calls_.push_back("proposer " + input.job_id + " " + input.backend);
      return {};
    };
    c.terminalize_aborted_gepa_run = [this](GepaRunContext& context, GepaRunState& state,
                                            const OptimizerError& error,
                                            std::string_view reason) -> Result<GepaAdvanceOutcome> {
      // The path for an error that stops the advance itself, kept apart from the one for a job
      // that failed. It returns a finished outcome, as the advance hands back what this consumer
      // gives it.
      calls_.push_back("abort " + std::string(reason) + ": " + error.to_string());
      state.cursor.phase = GepaCursorPhase::Failed;
      GepaAdvanceOutcome outcome;
      outcome.action = GepaTickAction::terminal(context.run_id(), "aborted");
      outcome.finished = true;
      return outcome;
    };
    c.terminalize_gepa_run_state = [this](GepaRunContext&, GepaRunState& state,
                                          GepaCursorPhase phase, std::string_view status,
                                          std::string_view reason, Json summary) -> Status {
      // Stores the summary and moves the phase without closing anything in the workspace. A later
      // case must therefore set the phase again before it uses the same state.
      calls_.push_back("terminal " + std::string(status) + " " + std::string(reason));
      terminal_summary_ = std::move(summary);
      state.cursor.phase = phase;
      return {};
    };
    c.persist_run_state = [this](GepaRunContext&, GepaRunState& state, const GepaStepResources&,
                                 GepaCursorPhase phase, std::string_view status,
                                 std::string_view reason) -> Status {
      // Remembers the checkpoint and writes none. Tests that need a checkpoint on disk replace
      // this consumer with one that calls the real persist function.
      state.cursor.phase = phase;
      checkpoints_.push_back({std::string(quarn_gepa::planner::as_str(phase)), std::string(status),
                              std::string(reason)});
      return {};
    };
    // Gives each child evaluation a small reference made from the response's rollout id, with
    // empty text when there is none, so that a response without an id does not fail the job.
    c.child_evaluation_resource_ref =
        [](const quarn_optimizer_platform::container_contract::RolloutResponse& response)
        -> Result<Json> {
      return Json{{"rollout_id", response.rollout_id.value_or("")}};
    };
    return c;
  }

  // Reads the feed back from disk and not from the writer, so a returned event is one that reached
  // the file. The result is the "fields" part of each event of the given type, in file order.
  std::vector<Json> events_of(std::string_view type) {
    std::vector<Json> out;
    std::ifstream in(context().events.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      Json event = Json::parse(line);
      if (event["type"] == type) out.push_back(event["fields"]);
    }
    return out;
  }

  // Renders each logged transition as "id from>to trigger g=generation t=milliseconds", with "-"
  // for a missing start state or generation. A span's first move has no start state and so reads
  // "->queued", which is the dash for the state followed by the arrow.
  std::vector<std::string> transitions(std::string_view entity_type) {
    auto rows = fsm::TransitionLog::read_path(log_->path());
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    // A log that cannot be read has already failed the check above; returning the empty list keeps
    // the helper from touching a missing value.
    if (!rows.ok()) return out;
    for (const auto& row : rows.value()) {
      if (row.entity_type != entity_type) continue;
      out.push_back(row.entity_id + " " + row.from_state.value_or("-") + ">" + row.to_state + " " +
                    row.trigger + " g=" +
                    (row.generation ? std::to_string(*row.generation) : std::string("-")) +
                    " t=" + std::to_string(row.ts_unix_ms));
    }
    return out;
  }

  quarn_test::ScratchDir dir_;
  quarn_optimizer_platform::config::QuarnOptimizerConfig config_;
  // A fixed starting time makes what is read from this clock repeatable. The completion calls that
  // check span times pass their own end time in milliseconds instead.
  quarn_optimizer_platform::system::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};
  // Declared before the context on purpose: members are destroyed in reverse order, so the
  // context, which holds the log's sink and a pointer to the clock, goes first.
  std::optional<fsm::TransitionLog> log_;
  std::unique_ptr<GepaRunContext> context_;
  GepaRunState state_;
  pending::RuntimeJobConsumers consumers_;
  std::vector<std::string> calls_;
  std::vector<Checkpoint> checkpoints_;
  // The length of calls_ at which an outcome is refused, not the number of the outcome. Empty
  // means that none is refused.
  std::optional<std::size_t> fail_outcome_at_;
  bool degrade_ = false;
  // The summary given to the last terminal call. It keeps the value of the most recent case when a
  // test runs several.
  Json terminal_summary_;
};

runtime::RuntimeRolloutOutcome rollout(std::string candidate, std::string example,
                                       std::optional<double> dispatch, bool hit,
                                       std::optional<double> cost) {
  // Builds one answered rollout with 10 tokens, 6 of them prompt and 4 completion. A missing cost
  // leaves the reported price empty while cost_usd becomes 0, which is how a test tells "price
  // unknown" from "free".
  runtime::RuntimeRolloutOutcome out;
  out.candidate_id = std::move(candidate);
  out.example_id = std::move(example);
  out.stage = "seed_full_train";
  out.dispatch_wall_seconds = dispatch;
  out.cache_hit = hit;
  out.reported_cost_usd = cost;
  out.cost_usd = cost.value_or(0.0);
  out.usage.total_tokens = 10;
  out.usage.prompt_tokens = 6;
  out.usage.completion_tokens = 4;
  out.usage.rollout_calls = 1;
  return out;
}

// Checks the summary fields of a whole batch. Every case goes through the same call and then
// through its own check, since the cases differ mostly in which fields must be absent.
TEST_F(PendingJobsTest, BatchCompletionFieldsTable) {
  // The effect kind is a number on purpose: text members of the payload are copied into the
  // fields, and this one must be dropped and not copied as a number.
  const Json payload = {{"runtime_effect_id", "effect_1"}, {"lane", "rollout"}, {"effect_kind", 7}};
  // A batch, the job's wall time and the check for that case's fields.
  struct Case {
    const char* name;
    runtime::RuntimeRolloutBatchOutcome batch;
    double wall;
    std::function<void(const Json&)> check;
  };
  // A batch with two failures and no success, where averages and percentiles have nothing to
  // divide by or choose from.
  runtime::RuntimeRolloutBatchOutcome all_failed;
  all_failed.failures.push_back({"c", "seed_full_train", "e1", {}});
  all_failed.failures.push_back({"c", "seed_full_train", "e2", {}});
  runtime::RuntimeRolloutBatchOutcome all_cached;
  for (int i = 0; i < 2; ++i) {
    // These rows carry dispatch times and chunk numbers although they came from the cache. The
    // check expects none of them to count, since nothing was dispatched for them in this job.
    auto hit = rollout("c", "e" + std::to_string(i), 0.5, true, 0.01);
    hit.dispatch_chunk_index = 3;
    hit.dispatch_chunk_size = 2;
    all_cached.outcomes.push_back(hit);
  }
  runtime::RuntimeRolloutBatchOutcome priced;
  // Two dispatched rows of 1 s and 3 s and one cached row without a dispatch time. Candidate b
  // comes first so that the sorted candidate list differs from the batch order, and the second
  // chunk has an index but no size.
  priced.outcomes = {rollout("b", "e1", 1.0, false, 0.01), rollout("a", "e2", 3.0, false, 0.02),
                     rollout("a", "e3", std::nullopt, true, 0.0)};
  priced.outcomes[0].dispatch_chunk_index = 0;
  priced.outcomes[0].dispatch_chunk_size = 2;
  priced.outcomes[1].dispatch_chunk_index = 1;
  // Copied after the chunk numbers were set, so these two variants differ from the priced batch in
  // exactly one respect each.
  runtime::RuntimeRolloutBatchOutcome one_failure = priced;
  one_failure.failures.push_back({"a", "seed_full_train", "e9", {}});
  runtime::RuntimeRolloutBatchOutcome negative = priced;
  negative.outcomes[2].reported_cost_usd = -1.0;

  const Case kCases[] = {
      {"all failed", all_failed, 2.0,
       [](const Json& f) {
         EXPECT_EQ(f["rollout_count"], 0);
         EXPECT_EQ(f["cache_hits"], 0);
         EXPECT_EQ(f["cache_misses"], 0);
         EXPECT_FALSE(f.contains("avg_wall_seconds_per_rollout"));
         // Unknown cost is null and not 0: failed rollouts may have cost something that was never
         // reported.
         EXPECT_TRUE(f["cost_usd"].is_null());
         EXPECT_EQ(f["candidate_count"], 0);
         EXPECT_EQ(f["candidate_ids"], Json::array());
         // With no success there is no stage to count, so the map is empty and the single "stage"
         // field is left out. That field appears in the priced case, where all rows share one
         // stage.
         EXPECT_EQ(f["stages"], Json::object());
         EXPECT_FALSE(f.contains("stage"));
         EXPECT_EQ(f["candidate_usage"], Json::object());
         EXPECT_FALSE(f.contains("uncached_latency_p50_seconds"));
         EXPECT_EQ(f["failed_example_ids"], Json::array({"e1", "e2"}));
         EXPECT_EQ(f["failed_rollout_count"], 2);
       }},
      {"all cached", all_cached, 2.0,
       [](const Json& f) {
         EXPECT_EQ(f["cache_hits"], 2);
         EXPECT_EQ(f["cache_misses"], 0);
         // Latency, serial time, concurrency and chunk fields describe dispatched rollouts. With
         // none of those they are absent, so a reader cannot mistake a zero for a measured value.
         for (const char* key : {"uncached_latency_p50_seconds", "uncached_latency_p95_seconds",
                                 "uncached_latency_max_seconds", "estimated_serial_wall_seconds",
                                 "estimated_effective_concurrency", "max_dispatch_chunk_size",
                                 "dispatch_chunk_count"}) {
           EXPECT_FALSE(f.contains(key)) << key;
         }
         // Cached rows still add their reported price, 0.01 twice. The comparison allows a tiny
         // difference because decimal fractions are summed in binary.
         EXPECT_NEAR(f["cost_usd"].get<double>(), 0.02, 1e-12);
       }},
      {"priced", priced, 2.0,
       [](const Json& f) {
         // 0.01, 0.02 and the cached row's 0.0 add up to 0.03; a reported zero is a known price
         // and does not make the total unknown.
         EXPECT_NEAR(f["cost_usd"].get<double>(), 0.03, 1e-12);
         // The uncached latencies are 1 and 3 s. With two values the median is the upper one, 3,
         // and not the average of 2.
         EXPECT_EQ(f["uncached_latency_p50_seconds"], 3.0);
         EXPECT_EQ(f["uncached_latency_p95_seconds"], 3.0);
         EXPECT_EQ(f["uncached_latency_max_seconds"], 3.0);
         // One second and three make 4 s of serial work; over a wall time of 2 s that is an
         // effective concurrency of 2.
         EXPECT_EQ(f["estimated_serial_wall_seconds"], 4.0);
         EXPECT_EQ(f["estimated_effective_concurrency"], 2.0);
         // The largest chunk comes from the one row that states a size, and the chunk count is the
         // number of distinct indexes among dispatched rows, 0 and 1.
         EXPECT_EQ(f["max_dispatch_chunk_size"], 2);
         EXPECT_EQ(f["dispatch_chunk_count"], 2);
         EXPECT_EQ(f["candidate_ids"], Json::array({"a", "b"}));
         EXPECT_EQ(f["stage"], "seed_full_train");
         EXPECT_EQ(f["stages"], Json({{"seed_full_train", 3}}));
         EXPECT_EQ(f["cache_misses"], 2);
         // Tokens are summed over all three rows, the cached one included: 30 over 2 s is 15 per
         // second. The average time likewise divides the 2 s of wall time by three rollouts.
         EXPECT_EQ(f["total_tokens"], 30);
         EXPECT_DOUBLE_EQ(f["tokens_per_second"].get<double>(), 15.0);
         EXPECT_DOUBLE_EQ(f["avg_wall_seconds_per_rollout"].get<double>(), 2.0 / 3.0);
         // Candidate a has a dispatched row and a cached one: two calls in one job, 0.02 in cost,
         // and 3 s of wall time from the row that has a dispatch time.
         const Json& a = f["candidate_usage"]["a"];
         EXPECT_EQ(a["calls"], 2);
         EXPECT_EQ(a["jobs"], 1);
         EXPECT_EQ(a["model"], "policy-model");
         EXPECT_NEAR(a["cost_usd"].get<double>(), 0.02, 1e-12);
         EXPECT_EQ(a["wall_seconds"], 3.0);
         EXPECT_EQ(f["runtime_effect_id"], "effect_1");
         EXPECT_EQ(f["lane"], "rollout");
         EXPECT_FALSE(f.contains("effect_kind"));
         EXPECT_EQ(f["configured_rollout_workers"], 4);
         EXPECT_EQ(f["static_rollout_workers"], 4);
         // With adaptive concurrency off, the current limit shows the static worker count and no
         // adjustment.
         EXPECT_EQ(f["adaptive_rollout_concurrency"]["current_limit"], 4);
         EXPECT_TRUE(f["adaptive_rollout_concurrency"]["last_adjustment"].is_null());
         EXPECT_EQ(f["rollout_submission_mode"], "sync");
         // No evaluation is active in this test, so there is no generation to report; the field is
         // absent and not 0.
         EXPECT_FALSE(f.contains("generation"));
       }},
      {"one failure makes the cost unknown", one_failure, 2.0,
       [](const Json& f) { EXPECT_TRUE(f["cost_usd"].is_null()); }},
      {"a negative price makes the cost unknown", negative, 2.0,
       [](const Json& f) { EXPECT_TRUE(f["cost_usd"].is_null()); }},
      {"wall not finite", priced, kInf,
       [](const Json& f) {
         // JSON has no infinity, so the wall time becomes null, and the rates that would divide by
         // it are left out.
         EXPECT_TRUE(f["wall_seconds"].is_null());
         EXPECT_FALSE(f.contains("tokens_per_second"));
       }},
  };
  // Each case has its own job id. The cases share one transition log, and rollout spans are
  // identified there by job id and index.
  int job = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string job_id = "effect:job" + std::to_string(job++);
    ASSERT_OK_AND_ASSIGN(Json fields, pending::runtime_job_completed_fields(
                                          context(), state_, job_id, payload, c.wall, c.batch,
                                          1'000'000));
    EXPECT_EQ(fields["runtime_kind"], "rollout_batch");
    EXPECT_EQ(fields["job_id"], job_id);
    c.check(fields);
  }
}

// With adaptive concurrency on, the stored limit is used after it has been brought into the
// configured range.
TEST_F(PendingJobsTest, WorkerCountUnderAdaptiveConcurrency) {
  auto& adaptive = context().config.gepa.pipeline.adaptive_rollout_concurrency;
  adaptive.enabled = true;
  adaptive.min = 3;
  adaptive.max = 9;
  struct Case {
    std::uint64_t stored;
    std::uint64_t workers;
  };
  // With a range of 3 to 9, a stored 0 or 2 is raised to 3, 5 is kept, and 50 is lowered to 9. The
  // static count of 4 is reported beside it unchanged, so a reader can see both.
  const Case kCases[] = {{0, 3}, {2, 3}, {5, 5}, {50, 9}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    state_.cursor.pipeline_state.adaptive_rollout_concurrency.current_limit = c.stored;
    ASSERT_OK_AND_ASSIGN(Json fields, pending::runtime_job_completed_fields(
                                          context(), state_, "effect:w" + std::to_string(c.stored),
                                          Json::object(), 1.0,
                                          runtime::RuntimeRolloutBatchOutcome{}, 1000));
    EXPECT_EQ(fields["configured_rollout_workers"], c.workers);
    EXPECT_EQ(fields["adaptive_rollout_concurrency"]["current_limit"], c.workers);
    EXPECT_EQ(fields["static_rollout_workers"], 4);
  }
}

// A job holding one rollout, first dispatched with an evaluation active and then read from the
// cache with none, to show how times, generation and span states differ.
TEST_F(PendingJobsTest, SingleRolloutFieldsAndSpans) {
  engine::GepaActiveEvaluation active;
  active.stage = "seed_full_train";
  active.generation = 3;
  active.candidate_id = "seed";
  state_.active_evaluation = active;
  const Json payload = {{"runtime_effect_id", "effect_1"}};
  // The job took 4 s and the dispatch 2.5 s, ending at 10,000 ms. Latency, candidate wall time and
  // span start all follow the 2.5 s, so the span begins at 7,500.
  ASSERT_OK_AND_ASSIGN(
      Json uncached, pending::runtime_job_completed_fields(
                         context(), state_, "effect:a", payload, 4.0,
                         rollout("seed", "e1", 2.5, false, std::nullopt), 10'000));
  EXPECT_EQ(uncached["runtime_kind"], "rollout");
  EXPECT_EQ(uncached["cache_misses"], 1);
  EXPECT_EQ(uncached["uncached_dispatch_wall_seconds"], 2.5);
  EXPECT_EQ(uncached["uncached_latency_max_seconds"], 2.5);
  // A single dispatched rollout counts as a concurrency of 1, not as 2.5 divided by the 4 s of
  // wall time.
  EXPECT_EQ(uncached["estimated_effective_concurrency"], 1.0);
  EXPECT_TRUE(uncached["cost_usd"].is_null());
  EXPECT_EQ(uncached["generation"], 3);
  EXPECT_EQ(uncached["active_stage"], "seed_full_train");
  EXPECT_EQ(uncached["candidate_usage"]["seed"]["wall_seconds"], 2.5);

  // Clearing the evaluation makes the second job's spans carry no generation, which shows as "g=-"
  // in the list below.
  state_.active_evaluation.reset();
  // A cached rollout without a dispatch time falls back on the job's 4 s, both for the candidate's
  // wall time and for the span: 20,000 less 4,000 gives 16,000.
  ASSERT_OK_AND_ASSIGN(Json cached, pending::runtime_job_completed_fields(
                                        context(), state_, "effect:b", Json::object(), 4.0,
                                        rollout("seed", "e1", std::nullopt, true, 0.0), 20'000));
  EXPECT_EQ(cached["cache_hits"], 1);
  EXPECT_EQ(cached["cache_misses"], 0);
  EXPECT_FALSE(cached.contains("uncached_latency_max_seconds"));
  EXPECT_EQ(cached["candidate_usage"]["seed"]["wall_seconds"], 4.0);

  // A dispatched rollout moves through queued, running and completed, with the first two at the
  // start time and the last at the job's end. A cached one goes from queued straight to cached,
  // since it never ran.
  EXPECT_EQ(transitions("rollout"),
            (std::vector<std::string>{
                "effect:a:rollout:0000 ->queued scheduled g=3 t=7500",
                "effect:a:rollout:0000 queued>running started g=3 t=7500",
                "effect:a:rollout:0000 running>completed succeeded g=3 t=10000",
                "effect:b:rollout:0000 ->queued scheduled g=- t=16000",
                "effect:b:rollout:0000 queued>cached cache_hit g=- t=20000",
            }));
  auto rows = fsm::TransitionLog::read_path(log_->path());
  ASSERT_TRUE(rows.ok());
  // The first row's metadata belongs to the dispatched job, whose payload names an effect; the
  // last belongs to the cached job, whose payload is empty and so gives null.
  const Json& first = rows.value().front().metadata;
  EXPECT_EQ(first["runtime_effect_id"], "effect_1");
  EXPECT_EQ(first["model"], "policy-model");
  EXPECT_EQ(first["dispatch_wall_seconds"], 2.5);
  EXPECT_EQ(first["job_wall_seconds"], 4.0);
  EXPECT_EQ(rows.value().front().parent_id, std::optional<std::string>("seed"));
  EXPECT_TRUE(rows.value().back().metadata["runtime_effect_id"].is_null());
}

// A failed row takes no span number: e1 and e3 become 0000 and 0001 with no gap for e2, so a
// span's index is a position among the successes and not in the planned batch.
TEST_F(PendingJobsTest, BatchSpansNumberSuccessesOnlyAndShareTheEnd) {
  runtime::RuntimeRolloutBatchOutcome batch;
  batch.outcomes = {rollout("c", "e1", 0.0015, false, 0.0), rollout("c", "e3", 1.0, false, 0.0)};
  batch.failures.push_back({"c", "seed_full_train", "e2", {}});
  ASSERT_OK(pending::runtime_job_completed_fields(context(), state_, "effect:s", Json::object(),
                                                  2.0, batch, 5000)
                .ok()
                ? Status()
                : OptimizerError::invariant("fields"));
  // Both spans end at the job's 5,000 ms and differ in their start. 0.0015 s rounds to 2 ms and
  // gives 4,998, while 1 s gives 4,000. Rows are logged in batch order, not by start time.
  EXPECT_EQ(transitions("rollout"),
            (std::vector<std::string>{
                "effect:s:rollout:0000 ->queued scheduled g=- t=4998",
                "effect:s:rollout:0000 queued>running started g=- t=4998",
                "effect:s:rollout:0000 running>completed succeeded g=- t=5000",
                "effect:s:rollout:0001 ->queued scheduled g=- t=4000",
                "effect:s:rollout:0001 queued>running started g=- t=4000",
                "effect:s:rollout:0001 running>completed succeeded g=- t=5000",
            }));
}

// A job's end told again for the same rows, as when the job runs again
// after a kill that came between the transition log's commit and the
// workspace's: each rollout the log holds to its end keeps the span it was
// first given, whether the row is now read back from the cache or answered
// again, and nothing is added.
TEST_F(PendingJobsTest, SpansToldAgainForRolloutsTheLogEndedAddNothing) {
  // Whether the rows were cache hits in the first report and in the second.
  struct Case {
    const char* name;
    bool first_hit;
    bool again_hit;
  };
  const Case kCases[] = {
      {"answered, then read back from the cache", false, true},
      {"answered, then answered again", false, false},
      {"read from the cache, then answered", true, false},
  };
  int job = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh job id per case keeps one case's finished spans from answering for the next.
    const std::string job_id = "effect:again" + std::to_string(job++);
    runtime::RuntimeRolloutBatchOutcome first;
    first.outcomes = {rollout("c", "e1", 0.5, c.first_hit, 0.0),
                      rollout("c", "e2", 0.5, c.first_hit, 0.0)};
    // The first report ends at 5,000 ms and the second at 9,000. If the second rewrote or added a
    // span, its times would differ, so comparing the full rendered list catches both.
    ASSERT_OK(pending::runtime_job_completed_fields(context(), state_, job_id, Json::object(),
                                                    1.0, first, 5000));
    // Taken after the first report and compared whole at the end. The list grows with each case,
    // so it covers the spans of earlier cases too.
    const auto logged = transitions("rollout");
    runtime::RuntimeRolloutBatchOutcome again;
    again.outcomes = {rollout("c", "e1", 0.5, c.again_hit, 0.0),
                      rollout("c", "e2", 0.5, c.again_hit, 0.0)};
    EXPECT_OK(pending::runtime_job_completed_fields(context(), state_, job_id, Json::object(),
                                                    1.0, again, 9000));
    EXPECT_EQ(transitions("rollout"), logged);
  }
}

runtime::RuntimeProposerOutcome proposer_outcome(std::size_t proposals, std::optional<double> cost) {
  // A proposer answer of 100 tokens with the given number of default-made proposals. Only their
  // count matters to the transitions: none means the round ends as a parse failure.
  runtime::RuntimeProposerOutcome out;
  out.proposals.resize(proposals);
  out.reported_cost_usd = cost;
  out.backend = "codex";
  out.usage.total_tokens = 100;
  out.response = Json::object();
  return out;
}

TEST_F(PendingJobsTest, ProposerRoundTransitionsAndFields) {
  // The configured estimate stands in as the cost when the proposer reports none, and the cost
  // source then says that the figure is a ceiling and not a measurement.
  context().config.gepa.proposer_estimated_cost_usd = 0.25;
  context().config.proposer.provider = "openai";
  // No proposals and no price: the cost is the configured 0.25. A hundred tokens over 2 s make 50
  // per second, hence 3,000 per minute.
  ASSERT_OK_AND_ASSIGN(Json none, pending::runtime_job_completed_fields(
                                      context(), state_, "effect:p0", Json::object(), 2.0,
                                      proposer_outcome(0, std::nullopt), 1000));
  EXPECT_EQ(none["runtime_kind"], "proposer");
  EXPECT_EQ(none["cost_usd"], 0.25);
  EXPECT_EQ(none["cost_source"], "configured_reservation_ceiling");
  EXPECT_TRUE(none["model"].is_null());
  EXPECT_EQ(none["provider"], "openai");
  EXPECT_EQ(none["proposal_count"], 0);
  EXPECT_EQ(none["tokens_per_minute"], 3000.0);

  // A reported price wins over the estimate, and its source is read from the usage part of the
  // proposer's response.
  auto reported = proposer_outcome(2, 0.1);
  reported.response = Json{{"usage", {{"cost_source", "codex_usage_ledger"}}}};
  ASSERT_OK_AND_ASSIGN(Json some, pending::runtime_job_completed_fields(
                                      context(), state_, "effect:p1", Json::object(), 2.0,
                                      reported, 1000));
  EXPECT_EQ(some["cost_usd"], 0.1);
  EXPECT_EQ(some["cost_source"], "codex_usage_ledger");

  // Picks the transitions of one round and cuts off generation and time. The space after the id in
  // the prefix test keeps one id from matching a longer one that begins with it.
  auto names = [&](std::string_view id) {
    std::vector<std::string> out;
    for (const auto& line : transitions("proposer_round")) {
      if (line.rfind(std::string(id) + " ", 0) == 0) out.push_back(line.substr(0, line.find(" g=")));
    }
    return out;
  };
  // A round without proposals passes through parse_failed and is then closed. The fifth move is
  // where the two rounds part, which is why the next check looks at index 4 alone.
  EXPECT_EQ(names("effect:p0"),
            (std::vector<std::string>{"effect:p0 ->requested requested",
                                      "effect:p0 requested>dispatched dispatched",
                                      "effect:p0 dispatched>generating generation_started",
                                      "effect:p0 generating>returned generation_returned",
                                      "effect:p0 returned>parse_failed parse_failed",
                                      "effect:p0 parse_failed>closed closed"}));
  EXPECT_EQ(names("effect:p1").at(4), "effect:p1 returned>parsed_ok parsed");

  // The same report again, as when the step is repeated after a crash before
  // its checkpoint: the logged moves are taken as done and nothing is added.
  const auto logged = transitions("proposer_round").size();
  // Reported through the event function this time, which goes over the same transitions as the
  // fields function did for this id. An unchanged count shows that the repeat is accepted without
  // a second set of moves.
  ASSERT_OK(pending::emit_runtime_job_completed_event(context(), state_, "effect:p1",
                                                      Json::object(), 2.0, reported));
  EXPECT_EQ(transitions("proposer_round").size(), logged);
  // A round closed otherwise (parse_failed) still refuses a parsed report.
  auto other = pending::emit_runtime_job_completed_event(context(), state_, "effect:p0",
                                                         Json::object(), 2.0, reported);
  // The log says this round failed to parse, and a report with two proposals would contradict it.
  // The call returns a state transition error and does not rewrite history.
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().error_code(), "quarn_optimizer_state_transition_error");
}

// The fields decide whether a warning follows the completion event, and the worker count is read
// from the configuration at the time of each call.
TEST_F(PendingJobsTest, CompletionEventThenWarning) {
  runtime::RuntimeRolloutOutcome slow = rollout("c", "e1", 25.0, false, 0.0);
  ASSERT_OK(pending::emit_runtime_job_completed_event(context(), state_, "effect:slow",
                                                      Json::object(), 25.0, slow));
  ASSERT_OK(pending::emit_runtime_job_completed_event(context(), state_, "effect:fast",
                                                      Json::object(), 1.0, slow));
  const auto completed = events_of("runtime.job.completed");
  // Both jobs give a completion event, whether or not a warning applies.
  ASSERT_EQ(completed.size(), 2u);
  // One miss never keeps four workers busy: no warning.
  EXPECT_TRUE(events_of("runtime.throughput.warning").empty());
  // With one worker the same rollout now counts as a full load: 1 miss in 25 s is 0.04 per second,
  // under the 0.05 expected of one worker, so exactly this job warns.
  context().config.gepa.pipeline.workers.rollout = 1;
  ASSERT_OK(pending::emit_runtime_job_completed_event(context(), state_, "effect:slow1",
                                                      Json::object(), 25.0, slow));
  const auto more = events_of("runtime.throughput.warning");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0]["job_id"], "effect:slow1");
  EXPECT_EQ(more[0]["diagnostic"],
            "rollout throughput is low despite estimated effective concurrency 1.0 vs configured "
            "workers 1; likely high per-rollout provider latency or provider throttling");
}

}  // namespace

namespace {

// ---- The advance ----

class PendingJobAdvanceTest : public PendingJobsTest {
 protected:
  // Adds what an advance needs beyond the context: a fake task container that answers rollout
  // requests, and step resources whose client points at it. The base set-up comes first, since it
  // makes the context, the state and the consumers that these tests then use.
  void SetUp() override {
    PendingJobsTest::SetUp();
    ASSERT_OK_AND_ASSIGN(fake_, FakeTaskContainer::start());
    ASSERT_OK_AND_ASSIGN(auto client, http::ContainerClient::for_url(fake_->url()));
    resources_.reset(new GepaStepResources{.container_client = std::move(client),
                                           .program = {},
                                           .objective_set = {},
                                           .train_rows = {},
                                           .minibatch_rows = {},
                                           .reflection_rows = {},
                                           .heldout_rows = {},
                                           .rollout_task_id = "rollout"});
  }

  // The seed's full-train batch over `rows` train rows, planned as the
  // evaluation stage plans it and left pending in the cursor.
  std::string plan_seed_batch(int rows) {
    // One dispatch item per row, with ids counted from 0, so three rows are train-0 to train-2.
    // Example id and task id are the same text, and each request has its own child rollout id.
    std::vector<runtime::RuntimeRolloutDispatchItem> items;
    for (int index = 0; index < rows; ++index) {
      runtime::RuntimeRolloutDispatchItem item;
      item.example_id = "train-" + std::to_string(index);
      item.task_id = item.example_id;
      item.candidate_id = "seed";
      item.stage = "seed_full_train";
      item.request = Json{{"task", {{"task_id", item.example_id}}},
                          {"candidate", {{"prompt", "p"}}},
                          {"rollout_id", "child-" + std::to_string(index)}};
      items.push_back(std::move(item));
    }
    runtime::RuntimeEffectPlanRequest request;
    // The reservation is asked for as many rollouts as there are rows, so the planned budget
    // matches the work in the dispatch payload.
    request.estimate.max_rollouts = static_cast<std::uint64_t>(rows);
    request.dispatch_payload =
        runtime::RuntimeEffectDispatchPayload::rollout_batch("gepa:run-1", "rollout_request", items);
    request.payload = Json{{"candidate_ids", {"seed"}},
                           {"rollout_count", rows},
                           {"stages", {"seed_full_train"}}};
    request.run_id = "run-1";
    request.effect_kind = "container_rollout";
    request.lane = "rollout";
    request.subject_type = "candidate_examples";
    request.subject_id = "seed";
    request.idempotency_key = "seed_full_train";
    request.candidate_id = "seed";
    // Writes the effect, its job and its budget reservation to the workspace. The request is moved
    // in and must not be read afterwards.
    auto planned = runtime::record_runtime_effect_planned(store(), std::move(request));
    EXPECT_TRUE(planned.ok()) << planned.error().to_string();
    // An empty id tells the caller that planning failed; going on would read a value that is not
    // there.
    if (!planned.ok()) return "";
    // The ids go into both the cursor and the active evaluation. The cursor says what is pending
    // for the run and the evaluation which effect and reservation it waits for; consumption has to
    // clear both.
    state_.cursor.pending_job_id = planned->job.job_id;
    state_.cursor.pending_effect_id = planned->effect.runtime_effect_id;
    state_.cursor.pending_reservation_ids = {planned->reservation.budget_reservation_id};
    engine::GepaActiveEvaluation active;
    active.stage = "seed_full_train";
    active.candidate_id = "seed";
    active.candidate_index = 0;
    active.effect_id = planned->effect.runtime_effect_id;
    active.reservation_id = planned->reservation.budget_reservation_id;
    state_.active_evaluation = active;
    return planned->job.job_id;
  }

  Result<GepaAdvanceOutcome> advance(const std::string& job_id) {
    // Advances without asynchronous hooks, the null argument, using the fixture's recording
    // consumers. Each call takes the job one step, so a planned job needs two to be executed and
    // consumed.
    return pending::advance_pending_runtime_job(context(), state_, *resources_, job_id, nullptr,
                                                consumers_);
  }

  // A job written straight into the queue in the given state.
  std::string put_job(jobs::OptimizerJobKind kind, jobs::OptimizerJobStatus status,
                      std::optional<failures::FailurePayload> failure, std::uint32_t attempt,
                      std::uint32_t max_attempts, Json payload = Json::object()) {
    // Skips planning, so a test can start from a status that would otherwise take several steps to
    // reach. The cursor is given an effect and a reservation id for which no row is written here.
    // The new job replaces the pending one in the cursor.
    const std::string job_id = "effect:put" + std::to_string(next_job_++);
    auto job = jobs::OptimizerJob::create(job_id, "run-1", kind);
    job.status = status;
    job.failure = std::move(failure);
    job.attempt = attempt;
    job.retry_policy.max_attempts = max_attempts;
    // Two seconds of backoff, so that a retry scheduled from this job lies in the future and is
    // not due at once.
    job.retry_policy.backoff_seconds = 2;
    job.payload = std::move(payload);
    EXPECT_OK(workspace::record_optimizer_job(store(), job));
    state_.cursor.pending_job_id = job_id;
    state_.cursor.pending_effect_id = "effect_x";
    state_.cursor.pending_reservation_ids = {"budget_reservation_x"};
    return job_id;
  }

  std::unique_ptr<FakeTaskContainer> fake_;
  std::unique_ptr<GepaStepResources> resources_;
  int next_job_ = 0;
};

// Follows a batch of three through both steps. The first advance runs the job and stores the
// outcome; the second hands it to the consumers. Between the two, everything needed to go on lies
// in the workspace and the cursor.
TEST_F(PendingJobAdvanceTest, SeedFullTrainJobGoesPlanExecuteConsume) {
  const std::string job_id = plan_seed_batch(3);
  ASSERT_FALSE(job_id.empty());

  ASSERT_OK_AND_ASSIGN(auto executed, advance(job_id));
  EXPECT_EQ(executed.action, GepaTickAction::runtime_job_executed("run-1", job_id));
  EXPECT_EQ(executed.message, "executed GEPA runtime job");
  EXPECT_FALSE(executed.finished);
  EXPECT_EQ(checkpoints_, (std::vector<Checkpoint>{
                              {"seed_full_train", "running", "executed GEPA runtime job"}}));
  // Execution leaves the job pending and notes its id on the active evaluation. Clearing it here
  // would lose the stored outcome, since nothing has consumed it yet.
  EXPECT_EQ(state_.cursor.pending_job_id, std::optional<std::string>(job_id));
  EXPECT_EQ(state_.active_evaluation->planned_job_id, std::optional<std::string>(job_id));
  ASSERT_OK_AND_ASSIGN(auto job, workspace::optimizer_job(store(), "run-1", job_id));
  EXPECT_EQ(job.status, jobs::OptimizerJobStatus::Completed);
  // The outcome is stored in the job's own payload, from where the second advance reads it.
  EXPECT_EQ(job.payload["runtime_outcome"]["kind"], "rollout_batch");

  const auto completed = events_of("runtime.job.completed");
  ASSERT_EQ(completed.size(), 1u);
  const Json& fields = completed[0];
  EXPECT_EQ(fields["job_id"], job_id);
  EXPECT_EQ(fields["runtime_kind"], "rollout_batch");
  EXPECT_EQ(fields["rollout_count"], 3);
  EXPECT_EQ(fields["cache_misses"], 3);
  EXPECT_EQ(fields["stage"], "seed_full_train");
  EXPECT_EQ(fields["lane"], "rollout");
  EXPECT_EQ(fields["effect_kind"], "container_rollout");
  // The active evaluation keeps its default generation of 0, which is reported because an
  // evaluation is active; the table test above, which has none, expects the field to be missing.
  EXPECT_EQ(fields["generation"], 0);
  EXPECT_EQ(fields["active_stage"], "seed_full_train");
  EXPECT_EQ(fields["candidate_ids"], Json::array({"seed"}));
  EXPECT_TRUE(events_of("runtime.throughput.warning").empty());
  const auto received = events_of("optimizer.evaluation_result.received");
  ASSERT_EQ(received.size(), 3u);
  // One event per finished rollout, marked partial because the batch as a whole has not been
  // consumed yet. The evaluation id joins candidate, stage and example, which keeps the three
  // apart.
  for (const auto& event : received) {
    EXPECT_EQ(event["partial"], true);
    EXPECT_EQ(event["candidate_id"], "seed");
    EXPECT_EQ(event["evaluation_id"],
              "seed:seed_full_train:" + event["example_id"].get<std::string>());
    EXPECT_TRUE(event.contains("queued_rollouts"));
  }
  // Three rollouts with three moves each: queued, running and completed.
  EXPECT_EQ(transitions("rollout").size(), 9u);

  ASSERT_OK_AND_ASSIGN(auto consumed, advance(job_id));
  EXPECT_EQ(consumed.action, GepaTickAction::runtime_outcome_consumed("run-1", job_id));
  EXPECT_EQ(consumed.message, "consumed GEPA runtime outcome");
  // Each child outcome gets a checkpoint of its own before the last one, which carries the status
  // "completed". A run stopped in between therefore knows which items were already stored.
  EXPECT_EQ(checkpoints_,
            (std::vector<Checkpoint>{
                {"seed_full_train", "running", "executed GEPA runtime job"},
                {"seed_full_train", "running", "persisted child rollout outcome"},
                {"seed_full_train", "running", "persisted child rollout outcome"},
                {"seed_full_train", "running", "persisted child rollout outcome"},
                {"seed_full_train", "completed", "consumed GEPA runtime outcome"}}));
  // Outcomes are handed on in batch order, each followed by its resilience sample.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "outcome seed train-0", "sample ok train-0", "outcome seed train-1",
                        "sample ok train-1", "outcome seed train-2", "sample ok train-2"}));
  // With the last item consumed, the pending ids are cleared in the cursor and in the evaluation
  // alike. An id left in either would point a later advance at finished work.
  EXPECT_FALSE(state_.cursor.pending_job_id.has_value());
  EXPECT_FALSE(state_.cursor.pending_effect_id.has_value());
  EXPECT_TRUE(state_.cursor.pending_reservation_ids.empty());
  EXPECT_FALSE(state_.active_evaluation->planned_job_id.has_value());
  EXPECT_FALSE(state_.active_evaluation->effect_id.has_value());
  EXPECT_FALSE(state_.active_evaluation->reservation_id.has_value());
}

// An error from a consumer stops the batch but leaves the job pending, so the next advance starts
// again at the first item. A consumer can thus be given the same item twice and has to cope with
// that.
TEST_F(PendingJobAdvanceTest, ConsumptionStoppedHalfWayIsRepeatedFromTheFirstItem) {
  const std::string job_id = plan_seed_batch(3);
  ASSERT_OK(advance(job_id).ok() ? Status() : OptimizerError::invariant("execute"));
  checkpoints_.clear();
  calls_.clear();
  // The count is over calls_: outcome train-0, sample train-0, outcome train-1 makes three, so the
  // refusal falls on train-1 after train-0 has its checkpoint.
  fail_outcome_at_ = 3;  // the second outcome
  auto stopped = advance(job_id);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "optimizer invariant violated: outcome refused");
  // One checkpoint, that of train-0. The refused item gets none, and the pending id is kept so
  // that the job can be found again.
  EXPECT_EQ(checkpoints_.size(), 1u);
  EXPECT_EQ(state_.cursor.pending_job_id, std::optional<std::string>(job_id));
  // The stored job is untouched by the failed attempt, so lifting the refusal is all the second
  // attempt needs.
  fail_outcome_at_.reset();
  calls_.clear();
  ASSERT_OK_AND_ASSIGN(auto consumed, advance(job_id));
  EXPECT_EQ(calls_.front(), "outcome seed train-0");
  EXPECT_EQ(consumed.message, "consumed GEPA runtime outcome");
}

TEST_F(PendingJobAdvanceTest, StoredBatchWithFailuresCheckpointsEveryItem) {
  // A finished batch with one success for candidate a and a failure each for a and b. The first
  // failure has a 503 in its details, and the second has no status anywhere, so its signal must
  // say so.
  const Json stored = {
      {"kind", "rollout_batch"},
      {"outcomes",
       Json::array({Json{{"candidate_id", "a"}, {"response", Json::object()}, {"reward", 1.0},
                         {"usage", engine::UsageTotals{}.to_json()}, {"cost_usd", 0.0},
                         {"cache_key", "k"}, {"cache_hit", false}, {"stage", "candidate_minibatch"},
                         {"example_id", "e1"}}})},
      {"failures",
       Json::array({Json{{"candidate_id", "a"}, {"stage", "candidate_minibatch"}, {"example_id", "e2"},
                         {"failure", failure_with({{"status", 503}}, "boom").serialize()}},
                    Json{{"candidate_id", "b"}, {"stage", "candidate_minibatch"}, {"example_id", "e3"},
                         {"failure", failure_with(Json::object(), "plain").serialize()}}})}};
  const std::string job_id = put_job(jobs::OptimizerJobKind::Rollout,
                                     jobs::OptimizerJobStatus::Completed, std::nullopt, 1, 3,
                                     Json{{"runtime_outcome", stored}});
  // An empty evaluation is enough: the recording consumer merely asks that one exists.
  state_.active_evaluation = engine::GepaActiveEvaluation{};
  ASSERT_OK_AND_ASSIGN(auto consumed, advance(job_id));
  EXPECT_EQ(consumed.message, "consumed GEPA runtime outcome");
  // Successes come first and failures after them, each in stored order. A failure is handed on as
  // a failed attempt and then as a sample marked as an infrastructure fault.
  EXPECT_EQ(calls_, (std::vector<std::string>{"outcome a e1", "sample ok e1",
                                              "failed a e2 status=503", "sample infra e2",
                                              "failed b e3 status=none", "sample infra e3"}));
  // The phase is left out of this comparison, as the point is the reason given for each item and
  // the single closing "completed".
  std::vector<std::string> reasons;
  for (const auto& c : checkpoints_) reasons.push_back(c.status + " " + c.reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"running persisted child rollout outcome",
                                               "running persisted failed child rollout outcome",
                                               "running persisted failed child rollout outcome",
                                               "completed consumed GEPA runtime outcome"}));
}

// A process killed while it consumes a batch, at each of the batch's feed
// writes, and the consumption resumed as a run resumes: the batch is
// consumed again unless its durable step committed, and every feed and the
// stored event stream hold each of its events once.
TEST_F(PendingJobsTest, AKillAtABatchsFeedWritesLeavesEachEventInEachFeedOnce) {
  // Where the child is killed: which of the two feeds the kill is tied to, and whether it comes
  // after or before the write.
  struct Case {
    const char* name;
    bool optimizer_feed;
    bool after;
  };
  // The event feed is written before the optimizer feed. A kill after the optimizer feed's write
  // thus finds the lines in both, a kill before the event feed's write finds them in neither, and
  // a kill after the event feed's write leaves the two unequal.
  const Case kCases[] = {
      {"after the lines are in both feeds", true, true},
      {"before any line is written", false, false},
      {"after the event feed's lines, before the optimizer feed's", false, true},
  };
  const std::filesystem::path feed = context().events.path();
  const std::filesystem::path optimizer_feed = events::optimizer_event_feed_path_for(feed);
  Json outcomes = Json::array();
  for (const char* example : {"e1", "e2", "e3"}) {
    outcomes.push_back(Json{{"candidate_id", "a"}, {"response", Json::object()}, {"reward", 1.0},
                            {"usage", engine::UsageTotals{}.to_json()}, {"cost_usd", 0.0},
                            {"cache_key", std::string("k-") + example}, {"cache_hit", false},
                            {"stage", "candidate_minibatch"}, {"example_id", example}});
  }
  const Json stored = {{"kind", "rollout_batch"}, {"outcomes", outcomes},
                       {"failures", Json::array()}};
  // Each item's event, and the consumption's mark in the durable group.
  pending::RuntimeJobConsumers consumers = consumers_;
  // Unlike the recording double, this consumer emits an event, so that each item leaves a line to
  // be counted in the feeds and in the stored stream.
  consumers.consume_rollout_outcome = [](GepaRunContext& context, GepaRunState&,
                                         GepaStepResources&,
                                         const pending::RolloutOutcomeInput& input) -> Status {
    return context.events.emit("test.batch.item", "item consumed",
                               Json{{"example_id", input.example_id}});
  };
  // The closing persist writes a marker job into the workspace. Because it belongs to the same
  // durable step as the consumption, finding it after the kill tells that the step was committed;
  // a missing marker tells that it was not.
  consumers.persist_run_state = [](GepaRunContext& context, GepaRunState&,
                                   const GepaStepResources&, GepaCursorPhase,
                                   std::string_view status, std::string_view) -> Status {
    if (status != "completed") return {};
    return workspace::record_optimizer_job(
        context.workspace, jobs::OptimizerJob::create("consumed-mark", "run-1",
                                                      jobs::OptimizerJobKind::Rollout));
  };
  ASSERT_OK_AND_ASSIGN(auto client, http::ContainerClient::for_url("http://127.0.0.1:9"));
  GepaStepResources resources{.container_client = std::move(client),
                              .program = {},
                              .objective_set = {},
                              .train_rows = {},
                              .minibatch_rows = {},
                              .reflection_rows = {},
                              .heldout_rows = {},
                              .rollout_task_id = "rollout"};
  // Opens the writer on the existing feed and gives it a way to read the workspace's stored events
  // after a sequence number. If the batch was committed before the kill, the consumption is not
  // run again, so events missing from a feed can come only from there.
  const auto resume_writer = [&](events::EventWriterContext writer_context) {
    return events::EventWriter::open(
        feed, true, "run-1", quarn_optimizer_platform::observability::OptimizerAlgorithm::Gepa,
        writer_context, {}, [this](std::uint64_t sequence_number) {
          return workspace::event_stream_after(db(), "run-1", sequence_number);
        });
  };
  const auto lines_of = [](const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  };

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new feed, no stored events and no jobs, and the context's count of
    // stored events goes back to 0. Otherwise the sequence numbers, which the checks expect to run
    // from 1, would go on from the previous case.
    ASSERT_OK(events::EventWriter::open(feed, false, "run-1",
                                        quarn_optimizer_platform::observability::
                                            OptimizerAlgorithm::Gepa));
    ASSERT_OK(db().exec("DELETE FROM event_stream_events; DELETE FROM optimizer_jobs"));
    auto job = jobs::OptimizerJob::create("effect:batch", "run-1", jobs::OptimizerJobKind::Rollout);
    job.status = jobs::OptimizerJobStatus::Completed;
    job.payload = Json{{"runtime_outcome", stored}};
    ASSERT_OK(workspace::record_optimizer_job(store(), job));
    // An evaluation and the pending id are set by hand, as the job is written already completed
    // and never planned.
    state_.active_evaluation = engine::GepaActiveEvaluation{};
    state_.cursor.pending_job_id = job.job_id;
    context().stored_events = 0;

    // The child goes on working: no release of this process may be freeing

    // (and so hold the allocator) at the fork.
    quarn_optimizer_platform::parallel::wait_for_background_releases();
    // The child gets a copy of the fixture's memory, so what it does to the state is gone with it.
    // What reaches the parent is what the child wrote to the files and the database.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The file system double ends the process at the first matching write. It is a local that
      // the writer points to, and it stays valid because the child ends with _exit, which runs no
      // destructors.
      const KillingFeed door(c.optimizer_feed ? optimizer_feed : feed, "test.batch.item", c.after);
      events::EventWriterContext writer_context;
      writer_context.file_system = &door;
      auto writer = resume_writer(writer_context);
      // The child must not use the test macros or return: it would then carry on running the
      // remaining tests as a second process. It reports by exit code, here that the writer could
      // not be opened.
      if (!writer.ok()) _exit(2);
      context().events = std::move(*writer);
      (void)pending::consume_completed_runtime_job(context(), state_, resources, job, consumers);
      _exit(3);  // the kill point was never reached
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    // Death by SIGKILL proves that the chosen write was reached. A normal exit means it was not,
    // and the streamed status then shows which code the child ended with.
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) << wait_status;

    // Reopening comes before anything else is emitted, so that the writer can settle the feeds
    // against the stored events and continue with the next sequence number.
    ASSERT_OK_AND_ASSIGN(auto resumed, resume_writer({}));
    context().events = std::move(resumed);
    ASSERT_OK_AND_ASSIGN(auto mark, workspace::maybe_optimizer_job(store(), "run-1",
                                                                   "consumed-mark"));
    // Consuming again after a commit would emit the three item events a second time; skipping it
    // without a commit would lose them. The marker decides between the two.
    if (!mark) {
      ASSERT_OK(pending::consume_completed_runtime_job(context(), state_, resources, job,
                                                       consumers));
    }

    const auto event_lines = lines_of(feed);
    const auto optimizer_lines = lines_of(optimizer_feed);
    // The two feeds must hold equally many lines, and in each the sequence numbers must run 1, 2,
    // 3 and on. That rules out gaps, repeats and a half-written tail in one go, while the item
    // list shows that the order is kept.
    EXPECT_EQ(optimizer_lines.size(), event_lines.size());
    std::vector<std::string> items;
    for (std::size_t index = 0; index < event_lines.size(); ++index) {
      const Json event = Json::parse(event_lines[index]);
      EXPECT_EQ(event["sequence_number"], index + 1);
      if (event["type"] == "test.batch.item") {
        items.push_back(event["fields"]["example_id"].get<std::string>());
      }
    }
    EXPECT_EQ(items, (std::vector<std::string>{"e1", "e2", "e3"}));
    // The optimizer feed is checked line by line on its own: equal length alone would not show a
    // repeated event that hides a missing one.
    std::size_t optimizer_items = 0;
    for (std::size_t index = 0; index < optimizer_lines.size(); ++index) {
      const Json event = Json::parse(optimizer_lines[index]);
      EXPECT_EQ(event["sequence_number"], index + 1);
      if (event["type"] == "test.batch.item") ++optimizer_items;
    }
    EXPECT_EQ(optimizer_items, 3u);
    // The stored stream is the third copy and must agree with both feeds.
    EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM event_stream_events WHERE event_type = "
                        "'test.batch.item'"),
              "3");
  }
}

// A completed job without an outcome is an error, while one with an empty batch is ordinary work
// that happens to have no items.
TEST_F(PendingJobAdvanceTest, CompletedJobsWithoutOrWithEmptyOutcomes) {
  const std::string bare = put_job(jobs::OptimizerJobKind::Rollout,
                                   jobs::OptimizerJobStatus::Completed, std::nullopt, 1, 3);
  auto missing = advance(bare);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "optimizer invariant violated: completed GEPA runtime job " + bare +
                " has no runtime_outcome payload");
  // The error is found before anything is written: no checkpoint, and the pending id stays, so the
  // broken job can still be seen.
  EXPECT_TRUE(checkpoints_.empty());
  EXPECT_EQ(state_.cursor.pending_job_id, std::optional<std::string>(bare));

  const std::string empty = put_job(
      jobs::OptimizerJobKind::Rollout, jobs::OptimizerJobStatus::Completed, std::nullopt, 1, 3,
      Json{{"runtime_outcome",
            {{"kind", "rollout_batch"}, {"outcomes", Json::array()}, {"failures", Json::array()}}}});
  ASSERT_OK_AND_ASSIGN(auto consumed, advance(empty));
  EXPECT_EQ(consumed.action, GepaTickAction::runtime_outcome_consumed("run-1", empty));
  // No item means no item checkpoints, but the closing one is still written and clears the way for
  // the next job.
  EXPECT_EQ(checkpoints_, (std::vector<Checkpoint>{
                              {"seed_full_train", "completed", "consumed GEPA runtime outcome"}}));

  const std::string proposer = put_job(
      jobs::OptimizerJobKind::Proposer, jobs::OptimizerJobStatus::Completed, std::nullopt, 1, 1,
      Json{{"runtime_outcome", {{"kind", "proposer"}, {"proposals", Json::array()},
                                {"usage", engine::UsageTotals{}.to_json()}, {"cost_usd", 0.0},
                                {"backend", "codex"}}}});
  calls_.clear();
  ASSERT_OK(advance(proposer).ok() ? Status() : OptimizerError::invariant("proposer"));
  // A proposer outcome goes to its own consumer as a whole, not item by item, and sends no rollout
  // sample.
  EXPECT_EQ(calls_, (std::vector<std::string>{"proposer " + proposer + " codex"}));
}

// A job that is not yet due, or that another worker holds, makes the advance return a waiting
// action. Such calls may be repeated many times, so they must leave no checkpoint behind.
TEST_F(PendingJobAdvanceTest, WaitingStatusesWriteNothing) {
  const std::string later = put_job(jobs::OptimizerJobKind::Rollout,
                                    jobs::OptimizerJobStatus::RetryScheduled, std::nullopt, 1, 3);
  // The retry time is set from SQLite's own clock, an hour ahead, because the fixture's clock
  // stands still and is not related to it.
  ASSERT_OK(db().exec("UPDATE optimizer_jobs SET next_retry_at = datetime('now', '+1 hour') "
                      "WHERE job_id = '" + later + "'"));
  ASSERT_OK_AND_ASSIGN(auto not_ready, advance(later));
  EXPECT_EQ(not_ready.action, GepaTickAction::waiting());
  EXPECT_EQ(not_ready.message, "GEPA runtime job retry not ready: " + later);

  const std::string held = put_job(jobs::OptimizerJobKind::Rollout,
                                   jobs::OptimizerJobStatus::Running, std::nullopt, 1, 3);
  // A running job counts as held while its lease lasts, so the row gets a lease id, a worker and
  // an expiry an hour ahead.
  ASSERT_OK(db().exec("UPDATE optimizer_jobs SET lease_id = 'l', worker_id = 'w', "
                      "lease_expires_at = datetime('now', '+1 hour') WHERE job_id = '" + held + "'"));
  ASSERT_OK_AND_ASSIGN(auto running, advance(held));
  EXPECT_EQ(running.action, GepaTickAction::waiting());
  EXPECT_EQ(running.message, "runtime job " + held + " is already running");
  EXPECT_TRUE(checkpoints_.empty());
}

TEST_F(PendingJobAdvanceTest, HeldJobWhoseLeaseRanOutIsRecovered) {
  // A direct run whose previous process died holding the job.
  const std::string held = put_job(jobs::OptimizerJobKind::Rollout,
                                   jobs::OptimizerJobStatus::Leased, std::nullopt, 3, 3);
  // The lease ended a minute ago by the database's clock. The job is on attempt 3 of 3, so
  // recovery has no further attempt to give it.
  ASSERT_OK(db().exec("UPDATE optimizer_jobs SET lease_id = 'l', worker_id = 'w', "
                      "lease_expires_at = datetime('now', '-1 minute') WHERE job_id = '" + held +
                      "'"));
  ASSERT_OK_AND_ASSIGN(auto outcome, advance(held));
  // Attempts used up: the lease recovery expires it and the failed-job rule ends the run.
  EXPECT_EQ(outcome.message, "GEPA runtime job failed: " + held);
  EXPECT_TRUE(outcome.finished);
}

TEST_F(PendingJobAdvanceTest, ScheduledRetryReadsTheOverloadFromTheDispatchFailure) {
  // The planned batch as one rollout under a job id that names "429": its
  // 409 (retryable, not an overload code) fails the dispatch as a whole.
  ASSERT_OK_AND_ASSIGN(auto job, workspace::optimizer_job(store(), "run-1", plan_seed_batch(1)));
  runtime::RolloutDispatch single;
  single.cache_namespace = "gepa:run-1";
  single.cache_profile = "rollout_request";
  single.request = Json{{"task", {{"task_id", "train-0"}}}};
  single.candidate_id = "seed";
  single.stage = "seed_full_train";
  single.example_id = "train-0";
  single.task_id = "train-0";
  // An empty batch payload is made for its envelope, and its kind is then replaced by the single
  // rollout.
  auto dispatch = runtime::RuntimeEffectDispatchPayload::rollout_batch("gepa:run-1", "rollout_request", {});
  dispatch.kind = single;
  const Json single_json = dispatch.to_json();
  // Members of the single dispatch overwrite those of the batch, while the rest of the payload is
  // kept. The batch's own "rollouts" list has no counterpart in the new form and is removed, so
  // that two forms do not sit side by side.
  for (auto it = single_json.begin(); it != single_json.end(); ++it) job.payload[it.key()] = it.value();
  job.payload.erase("rollouts");
  // The digits 429 in the id are the bait: a search of an error text that quotes the job id would
  // find them and take them for an overload status.
  job.job_id = "effect:job429";
  ASSERT_OK(workspace::record_optimizer_job(store(), job));
  state_.cursor.pending_job_id = job.job_id;
  ASSERT_OK(fake_->script("POST /rollout", Json{{"status", 409}, {"json", {{"error", "conflict"}}}}));

  std::vector<engine::ProviderSignal> signals;
  // The hook stands where the adaptive concurrency control would be and keeps the signal it is
  // given.
  pending::AsyncPipelineHooks hooks;
  hooks.record_adaptive_rollout_overload = [&](GepaRunContext&, GepaRunState&,
                                               const engine::ProviderSignal& signal) {
    signals.push_back(signal);
    return Status();
  };
  ASSERT_OK_AND_ASSIGN(auto advanced, pending::advance_pending_runtime_job(
                                          context(), state_, *resources_, job.job_id, &hooks,
                                          consumers_));
  EXPECT_EQ(advanced.message, "scheduled GEPA runtime job retry: effect:job429");
  // One signal, with the 409 of the actual answer. It is retryable but no overload, so the
  // concurrency control is not told to slow down because of a job's name.
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].status_code, std::optional<std::uint16_t>(409));
  EXPECT_FALSE(signals[0].overload);
  EXPECT_TRUE(signals[0].retryable);
  // What the report's own text would have said.
  const auto& codes = context().config.gepa.pipeline.adaptive_rollout_concurrency.overload_status_codes;
  // The counterpart: the same helper given the report's sentence, with the id inside, does answer
  // overload. This is why the signal must be taken from the dispatch failure and not from the
  // wrapped text.
  EXPECT_TRUE(pending::provider_signal_from_error(
                  codes, OptimizerError::failed("retryable runtime failure scheduled for retry "
                                                "job_id=effect:job429 kind=rollout"))
                  .overload);
}

// A dead job is first tried for a retry, then offered for degradation, and ends the run when
// neither applies. The table fixes which kinds, statuses and attempt counts reach each step.
TEST_F(PendingJobAdvanceTest, FailedJobRules) {
  const auto retryable = failure_with(Json::object(), "container unreachable", true);
  const auto fatal = failure_with(Json::object(), "bad request", false);
  // A job as stored, the answer of the degrade consumer, and what the advance should report and
  // record.
  struct Case {
    const char* name;
    jobs::OptimizerJobKind kind;
    jobs::OptimizerJobStatus status;
    std::optional<failures::FailurePayload> failure;
    std::uint32_t attempt;
    std::uint32_t max_attempts;
    bool degrade;
    // "{id}" stands for the job id.
    const char* message;
    GepaTickAction::Kind action;
    const char* checkpoint;  // status of the one checkpoint, "" for none
    const char* terminal_call;
  };
  // Attempt 1 of 3 with a retryable failure is scheduled as 2/3, and attempt 3 of 3 is not. A
  // cancelled job is not retried even with a retryable failure and attempts left. An expired
  // proposer without a failure has nothing that says a retry would help. The checkpoint job is
  // retryable, has attempts left and would be degraded if asked, and still ends the run.
  const Case kCases[] = {
      {"retryable rollout, first attempt", jobs::OptimizerJobKind::Rollout,
       jobs::OptimizerJobStatus::Failed, retryable, 1, 3, false,
       "scheduled GEPA failed runtime job retry: {} kind=rollout attempt=2/3",
       GepaTickAction::Kind::Waiting, "retry_scheduled", ""},
      {"retryable rollout, attempts used up, degraded", jobs::OptimizerJobKind::Rollout,
       jobs::OptimizerJobStatus::Failed, retryable, 3, 3, true,
       "degraded failed rollout runtime job", GepaTickAction::Kind::RuntimeOutcomeConsumed,
       "completed", ""},
      {"fatal rollout not degraded", jobs::OptimizerJobKind::Rollout,
       jobs::OptimizerJobStatus::Failed, fatal, 1, 3, false, "GEPA runtime job failed: {}",
       GepaTickAction::Kind::Terminal, "", "terminal failed GEPA runtime job failed"},
      {"cancelled rollout", jobs::OptimizerJobKind::Rollout, jobs::OptimizerJobStatus::Cancelled,
       retryable, 1, 3, false, "GEPA runtime job cancelled: {}", GepaTickAction::Kind::Terminal,
       "", "terminal cancelled GEPA runtime job cancelled"},
      {"fatal proposer", jobs::OptimizerJobKind::Proposer, jobs::OptimizerJobStatus::Failed, fatal,
       1, 1, false, "GEPA runtime job failed: {}", GepaTickAction::Kind::Terminal, "",
       "terminal failed GEPA runtime job failed"},
      {"expired proposer without failure", jobs::OptimizerJobKind::Proposer,
       jobs::OptimizerJobStatus::Expired, std::nullopt, 0, 2, false,
       "GEPA runtime job failed: {}", GepaTickAction::Kind::Terminal, "",
       "terminal failed GEPA runtime job failed"},
      {"checkpoint job is never retried", jobs::OptimizerJobKind::Checkpoint,
       jobs::OptimizerJobStatus::Failed, retryable, 0, 3, true, "GEPA runtime job failed: {}",
       GepaTickAction::Kind::Terminal, "", "terminal failed GEPA runtime job failed"},
  };
  // The state is shared by the cases, so the phase is put back each time; a terminal case leaves
  // it at failed or cancelled. The pending ids are set anew when the job is written.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    checkpoints_.clear();
    calls_.clear();
    degrade_ = c.degrade;
    state_.cursor.phase = GepaCursorPhase::SeedFullTrain;
    const std::string job_id = put_job(c.kind, c.status, c.failure, c.attempt, c.max_attempts);
    ASSERT_OK_AND_ASSIGN(auto outcome, advance(job_id));
    std::string message = c.message;
    // The braces give way to the generated job id. The degraded message has none and is compared
    // as it stands.
    if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, job_id);
    EXPECT_EQ(outcome.message, message);
    EXPECT_EQ(outcome.action.kind, c.action);
    // An empty text in the table means that no checkpoint may be written at all. Terminal cases do
    // not go through the persist consumer; they are closed by the terminal one.
    if (std::string(c.checkpoint).empty()) {
      EXPECT_TRUE(checkpoints_.empty());
    } else {
      ASSERT_EQ(checkpoints_.size(), 1u);
      EXPECT_EQ(checkpoints_[0].status, c.checkpoint);
    }
    if (std::string(c.terminal_call).empty()) {
      EXPECT_FALSE(outcome.finished);
    } else {
      // The terminal call must be the last, after a possible question about degradation, and the
      // pending id is cleared so that a finished run points at no job.
      EXPECT_TRUE(outcome.finished);
      EXPECT_EQ(calls_.back(), c.terminal_call);
      EXPECT_FALSE(state_.cursor.pending_job_id.has_value());
    }
  }
  // Job numbers count from 0, so put6 is the seventh case, the checkpoint job. The summary left
  // over is its own, with the message built from the job's stored failure.
  EXPECT_EQ(terminal_summary_["message"], "GEPA runtime job effect:put6 failed: container unreachable");
}

// Neither an error nor a failure is stored with this job, so the summary falls back on the status,
// matching the last case of the summary table above.
TEST_F(PendingJobAdvanceTest, ExpiredJobSummaryNamesTheStatus) {
  const std::string job_id = put_job(jobs::OptimizerJobKind::Proposer,
                                     jobs::OptimizerJobStatus::Expired, std::nullopt, 1, 1);
  ASSERT_OK(advance(job_id).ok() ? Status() : OptimizerError::invariant("advance"));
  EXPECT_EQ(terminal_summary_, Json({{"error_code", "quarn_optimizer_failed"},
                                     {"message", "GEPA runtime job " + job_id + " expired"}}));
}

// A payload that cannot be decoded counts as the job's failure and not as an error of the advance:
// the call succeeds, and its outcome ends the run.
TEST_F(PendingJobAdvanceTest, UndecodableDispatchFailsTheJobAndEndsTheRun) {
  const std::string job_id = plan_seed_batch(1);
  ASSERT_OK_AND_ASSIGN(auto job, workspace::optimizer_job(store(), "run-1", job_id));
  // Only the kind is changed, so everything else about the planned job and its effect remains
  // valid.
  job.payload["dispatch_kind"] = "bogus";
  ASSERT_OK(workspace::record_optimizer_job(store(), job));
  ASSERT_OK_AND_ASSIGN(auto outcome, advance(job_id));
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.message, "GEPA runtime job failed: " + job_id);
  // The failure is written to the job and to its effect, where the phase tells a maintainer that
  // nothing was dispatched. No completion event is emitted either.
  EXPECT_EQ(one(db(), "SELECT status FROM optimizer_jobs WHERE job_id = '" + job_id + "'"),
            "failed");
  EXPECT_EQ(one(db(), "SELECT json_extract(metadata_json, '$.failure_phase') FROM runtime_effects"),
            "dispatch_payload_decode");
  EXPECT_TRUE(events_of("runtime.job.completed").empty());
}

// An executor that cannot claim its job is an error of the run and not a failed job, so it goes
// through the abort consumer. It says nothing about whether the job itself could succeed.
TEST_F(PendingJobAdvanceTest, JobTheExecutorCannotClaimAbortsTheRun) {
  const std::string job_id = plan_seed_batch(1);
  // Another worker wins the claim between the status check and the
  // executor's own: the inline executor's claim changes no row.
  ASSERT_OK(db().exec("CREATE TRIGGER steal BEFORE UPDATE ON optimizer_jobs "
                      "WHEN NEW.worker_id = 'gepa_inline_executor' "
                      "BEGIN SELECT RAISE(IGNORE); END"));
  // The trigger drops the claiming update without raising an error, so the executor can notice
  // only by the number of changed rows.
  ASSERT_OK_AND_ASSIGN(auto outcome, advance(job_id));
  EXPECT_TRUE(outcome.finished);
  ASSERT_FALSE(calls_.empty());
  // The reason and the full error text are both handed to the abort consumer, and no checkpoint is
  // written on the way.
  EXPECT_EQ(calls_.back(),
            "abort GEPA runtime job failed: optimizer invariant violated: GEPA runtime executor "
            "could not claim pending optimizer job run_id=run-1 job_id=" + job_id);
  EXPECT_TRUE(checkpoints_.empty());
}

}  // namespace

namespace {

// ---- Proposer job planning ----

quarn_gepa::ProposerRequestSources fixed_sources() {
  // Fixed answers for the parts of a proposer request that come from elsewhere: an empty frontier,
  // one failed candidate and no trace references. They ignore their arguments, so a difference
  // between two requests comes from the state and the resources.
  quarn_gepa::ProposerRequestSources sources;
  sources.frontier_snapshot_value = [](const GepaRunContext&, const GepaRunState&,
                                       const GepaStepResources&) -> Result<Json> {
    return Json{{"members", Json::array()}};
  };
  sources.proposer_minibatch_failures = [](const std::vector<engine::CandidateRecord>&) {
    return std::vector<Json>{Json{{"candidate_id", "failed"}}};
  };
  sources.proposer_rollout_trace_artifact_refs = [](const std::vector<engine::CandidateRecord>&) {
    return std::vector<Json>{};
  };
  return sources;
}

// Checks both what a planned proposer job asks for and how it is named, since the names decide
// whether planning again finds the same job.
TEST_F(PendingJobAdvanceTest, ProposerPlanningRequestAndEffect) {
  engine::CandidateRecord seed;
  seed.candidate_id = "gepa_seed";
  seed.source = "seed";
  seed.status = "accepted";
  state_.candidates = {seed};
  state_.cursor.generation = 3;
  resources_->train_rows = {Json{{"task_id", "t1"}}};
  ASSERT_OK(context().artifact_paths.create());
  // The frontier file has to exist for the request to list it as evidence. It is the one entry
  // expected further down, as the trace references are empty.
  ASSERT_OK(context().artifact_paths.write_json(context().artifact_paths.frontier_path(),
                                                Json::object()));

  // One candidate is registered, so index 1 is just past the end; the call must refuse it and not
  // read beyond the list.
  auto outside = quarn_gepa::plan_proposer_runtime_job(context(), *resources_, 1, state_,
                                                    fixed_sources());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().to_string(),
            "optimizer invariant violated: parent index 1 is outside candidate registry");

  ASSERT_OK_AND_ASSIGN(auto planned, quarn_gepa::plan_proposer_runtime_job(
                                         context(), *resources_, 0, state_, fixed_sources()));
  // Generation 3 is padded to three digits in the subject and in the workspace directory alike.
  EXPECT_EQ(planned.effect.subject_id, "generation_003");
  EXPECT_EQ(planned.effect.effect_kind, "candidate_proposal");
  EXPECT_EQ(planned.effect.lane, "proposer");
  EXPECT_EQ(planned.job.kind, jobs::OptimizerJobKind::Proposer);
  EXPECT_EQ(planned.job.candidate_id, std::optional<std::string>("gepa_seed"));
  const auto& dispatch = std::get<runtime::ProposerDispatch>(planned.dispatch_payload.kind);
  // The proposer's answers are cached under the run's namespace with the backend added, which
  // keeps them apart from the rollout answers.
  EXPECT_EQ(dispatch.cache_namespace, "gepa:run-1:proposer.codex");
  EXPECT_EQ(dispatch.cache_profile, "gepa_proposer");
  EXPECT_EQ(dispatch.generation, 3u);
  EXPECT_EQ(dispatch.proposer_workspace_dir,
            (context().artifact_paths.run_dir() / "proposer_workspaces" / "generation_003").string());
  const Json& request = dispatch.request;
  EXPECT_TRUE(request["model"].is_null());
  EXPECT_EQ(request["generation"], 3);
  EXPECT_EQ(request["parent"]["candidate_id"], "gepa_seed");
  // A row count of 1 comes from the single train row given to the resources, not from the
  // candidates.
  EXPECT_EQ(request["task_pool_rows"]["pareto"]["row_count"], 1);
  EXPECT_EQ(request["task_pool_rows"]["schema_version"], "gepa_task_pools.v1");
  EXPECT_EQ(request["frontier_summary"]["schema_version"], "gepa_frontier_summary.v1");
  EXPECT_EQ(request["minibatch_failures"], Json::array({Json{{"candidate_id", "failed"}}}));
  ASSERT_EQ(request["merge_evidence_artifacts"].size(), 1u);
  EXPECT_EQ(request["merge_evidence_artifacts"][0]["kind"], "frontier");
  EXPECT_EQ(request["merge_evidence_artifacts"][0]["retention"], "run_evidence");
  EXPECT_EQ(dispatch.cache_metadata,
            Json({{"backend", context().config.proposer.backend},
                  {"runtime_substrate", "local"},
                  {"generation", 3},
                  {"parent_candidate_id", "gepa_seed"},
                  {"proposal_count", context().config.gepa.proposals_per_generation}}));
  // The idempotency key is the cache key of the whole request. Two plans are therefore the same
  // work exactly when namespace, request and profile agree.
  EXPECT_EQ(planned.effect.idempotency_key,
            quarn_optimizer_platform::cache::RequestCache::cache_key_with_profile(
                "gepa:run-1:proposer.codex", request, "gepa_proposer"));

  // Nothing changed in between, so planning again gives the same job id. This is what lets a
  // resumed run find its earlier job and not start a second one.
  ASSERT_OK_AND_ASSIGN(auto again, quarn_gepa::plan_proposer_runtime_job(
                                       context(), *resources_, 0, state_, fixed_sources()));
  EXPECT_EQ(again.job.job_id, planned.job.job_id);
  // The padding is a minimum width: 1234 is written in full.
  EXPECT_EQ(quarn_gepa::proposer_workspace_dir(context(), 1234).filename(), "generation_1234");
}

// The proposer job's cache key, written from the texts its unchanged
// candidates had in the request before, is the key of the whole request
// written afresh, whatever changed in between: a candidate changed in place
// in any field, its frames grown, candidates added, swapped, replaced by
// another of the same id, or dropped.
TEST_F(PendingJobAdvanceTest, TheProposerKeyIsTheWholeRequestsKeyWhateverChangedSince) {
  // Candidates differ in id and prompt alone, so a text remembered for one and used for another
  // would show up in the key.
  const auto candidate = [](std::string id, std::string prompt) {
    engine::CandidateRecord out;
    out.candidate_id = std::move(id);
    out.source = "seed";
    out.status = "registered";
    out.payload = {{"system", std::move(prompt)}};
    return out;
  };
  state_.candidates = {candidate("gepa_seed", "Be brief."), candidate("gepa_b", "Be kind.")};
  state_.cursor.generation = 3;
  resources_->train_rows = {Json{{"task_id", "t1"}}};
  ASSERT_OK(context().artifact_paths.create());
  ASSERT_OK(context().artifact_paths.write_json(context().artifact_paths.frontier_path(),
                                                Json::object()));
  // The reference is to the vector itself, and the steps index it afresh each time. Holding on to
  // an element would fail once a candidate is added and the vector moves its storage.
  auto& candidates = state_.candidates;
  // The steps build on each other. After the addition the list is seed, b, c; after the swap seed,
  // c, b; so index 2 is gepa_b when it is replaced by a new record of the same id that has no
  // frames. A text remembered by id alone would then be out of date.
  const struct {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"first", [] {}},
      {"nothing changed", [] {}},
      {"acceptance score", [&] { candidates[1].acceptance_score = Json{{"margin", 0.25}}; }},
      {"status in place", [&] { candidates[1].status = "accepted"; }},
      {"acceptance metadata in place",
       [&] { candidates[0].acceptance_metadata["staleness"] = Json{{"gap", 2}}; }},
      {"train scores", [&] { candidates[1].train_scores = {{"e1", "t1", 0.5}}; }},
      {"payload in place", [&] { candidates[0].payload["system"] = "Be briefer."; }},
      {"a frame", [&] {
         // Frames are appended in two steps, so the second finds a candidate whose text was
         // already written once with one frame.
         candidates[1].sensor_frames.push_back(
             quarn_writers_test::frame_for("gepa_b", "f1", "candidate_full_train", 0.5));
       }},
      {"another frame", [&] {
         candidates[1].sensor_frames.push_back(
             quarn_writers_test::frame_for("gepa_b", "f2", "candidate_full_train", 0.75));
       }},
      {"a candidate added", [&] { candidates.push_back(candidate("gepa_c", "Be exact.")); }},
      {"two swapped", [&] { std::swap(candidates[1], candidates[2]); }},
      {"one replaced under its id", [&] { candidates[2] = candidate("gepa_b", "Be kind."); }},
      {"one dropped", [&] { candidates.pop_back(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // A new generation each time makes every request a new one, also in the step where no
    // candidate changed. The remembered texts are thus used inside a request that differs around
    // them.
    ++state_.cursor.generation;
    ASSERT_OK_AND_ASSIGN(auto planned, quarn_gepa::plan_proposer_runtime_job(
                                           context(), *resources_, 0, state_, fixed_sources()));
    const auto& dispatch = std::get<runtime::ProposerDispatch>(planned.dispatch_payload.kind);
    // The expected key is computed from the complete request in the dispatch, without the
    // shortcut, so a stale remembered text makes the two differ.
    EXPECT_EQ(planned.effect.idempotency_key,
              quarn_optimizer_platform::cache::RequestCache::cache_key_with_profile(
                  "gepa:run-1:proposer.codex", dispatch.request, "gepa_proposer"));
  }
}

// A candidate restored from the workspace carries its frames in the order
// the live run held them (the order of its evaluations, not of the stages'
// names) and as it held them (their full metadata, though their rows hold it
// compacted), so the proposer request planned from it is the live one and
// the job planned before a kill is the one a resumed run plans again.
TEST_F(PendingJobAdvanceTest, ARestoredCandidateGivesTheLiveProposerRequest) {
  // The test compares three plans' worth of state: the live one, one restored from the compacted
  // rows, and one restored from rows that hold the frames in full.
  engine::CandidateRecord seed;
  seed.payload = {{"system", "Be brief."}};
  seed.candidate_id = "gepa_seed";
  seed.source = "seed";
  seed.status = "accepted";
  // Evaluated as the stages run: a minibatch, then the full train rows, each
  // in the order its rows were scored.
  for (const auto& [frame_id, stage] : std::vector<std::pair<std::string, std::string>>{
           {"m2", "candidate_minibatch"}, {"m1", "candidate_minibatch"},
           {"f2", "candidate_full_train"}, {"f1", "candidate_full_train"}}) {
    // The ids m2, m1, f2, f1 are in neither id order nor stage-name order, so a restore that sorts
    // by either would be caught.
    seed.sensor_frames.push_back(quarn_writers_test::frame_for(seed.candidate_id, frame_id, stage, 0.5));
    // The metadata has a long part, the transcript, beside a summary. Losing the transcript in the
    // rows must not change the restored frame.
    seed.sensor_frames.back().metadata =
        Json{{"transcript", "turns of " + frame_id}, {"summary", {{"turn_count", 3}}}};
  }
  state_.candidates = {seed};
  state_.cursor.generation = 1;
  resources_->train_rows = {Json{{"task_id", "t1"}}};
  ASSERT_OK(context().artifact_paths.create());
  // The snapshot writes the candidate and its frames, and the run state writes the cursor. Both
  // have to be there before the restore below reads them back.
  ASSERT_OK(quarn_gepa::persist_candidate_snapshot(context().workspace, context().run_id(),
                                                   state_.candidates[0]));
  ASSERT_OK(quarn_gepa::persist_gepa_run_state(context(), state_, *resources_,
                                               GepaCursorPhase::GenerationStart, "completed",
                                               "test step", Json::object()));
  // Planned from memory after the state was saved; its key and job id are the reference for the
  // restored state.
  ASSERT_OK_AND_ASSIGN(auto live, quarn_gepa::plan_proposer_runtime_job(context(), *resources_, 0,
                                                                     state_, fixed_sources()));

  ASSERT_OK_AND_ASSIGN(auto restored, quarn_gepa::restore_gepa_run_state(context()));
  ASSERT_EQ(restored.candidates.size(), 1u);
  // The order is compared separately from the content, so a failure tells whether frames were
  // shuffled or altered.
  std::vector<std::string> order;
  for (const auto& frame : restored.candidates[0].sensor_frames) order.push_back(frame.sensor_frame_id);
  EXPECT_EQ(order, (std::vector<std::string>{"m2", "m1", "f2", "f1"}));
  for (std::size_t i = 0; i < seed.sensor_frames.size(); ++i) {
    EXPECT_EQ(restored.candidates[0].sensor_frames[i].to_json(), seed.sensor_frames[i].to_json());
  }
  // Planned from the restored state with the same sources and resources. An equal key means an
  // equal request, and an equal job id means that a resumed run takes up the planned job.
  ASSERT_OK_AND_ASSIGN(auto again, quarn_gepa::plan_proposer_runtime_job(context(), *resources_, 0,
                                                                      restored, fixed_sources()));
  EXPECT_EQ(again.effect.idempotency_key, live.effect.idempotency_key);
  EXPECT_EQ(again.job.job_id, live.job.job_id);

  // A workspace an earlier build wrote holds the frames whole in their rows,
  // with no full form beside: they are read from there.
  ASSERT_OK(quarn_optimizer_platform::workspace::restore_full_sensor_frames(context().workspace,
                                                                          context().run_id()));
  // Restored a second time, now from the full rows. Count and content must match the original
  // frames as before.
  ASSERT_OK_AND_ASSIGN(auto older, quarn_gepa::restore_gepa_run_state(context()));
  ASSERT_EQ(older.candidates.size(), 1u);
  ASSERT_EQ(older.candidates[0].sensor_frames.size(), seed.sensor_frames.size());
  for (std::size_t i = 0; i < seed.sensor_frames.size(); ++i) {
    EXPECT_EQ(older.candidates[0].sensor_frames[i].to_json(), seed.sensor_frames[i].to_json());
  }
}

// A run that completes settles the work still open then (planned before a
// kill and never taken up again): the effect and its job are cancelled and
// the reservation settled with them, as the aborted path does.
TEST_F(PendingJobAdvanceTest, ACompletedRunSettlesWorkLeftOpen) {
  // Planning without taking the job up leaves an effect, a job and a reservation open, which is
  // the situation this test needs.
  engine::CandidateRecord seed;
  seed.candidate_id = "gepa_seed";
  seed.source = "seed";
  seed.status = "accepted";
  state_.candidates = {seed};
  resources_->train_rows = {Json{{"task_id", "t1"}}};
  ASSERT_OK(context().artifact_paths.create());
  ASSERT_OK_AND_ASSIGN(auto planned, quarn_gepa::plan_proposer_runtime_job(context(), *resources_, 0,
                                                                        state_, fixed_sources()));
  auto& db = context().workspace.connection();
  // The queries are built once, as each is asked before and after the settlement.
  const std::string effect = "SELECT status FROM runtime_effects WHERE runtime_effect_id = '" +
                             planned.effect.runtime_effect_id + "'";
  const std::string job = "SELECT status FROM optimizer_jobs WHERE job_id = '" + planned.job.job_id + "'";
  const std::string reservation = "SELECT status FROM budget_reservations WHERE budget_reservation_id = '" +
                                  planned.reservation.budget_reservation_id + "'";
  // The starting statuses are checked first, so that "cancelled" below is known to be the
  // settlement's work.
  EXPECT_EQ(one(db, effect), "planned");
  EXPECT_EQ(one(db, job), "pending");
  EXPECT_EQ(one(db, reservation), "reserved");

  // All three rows change together. A reservation left behind would go on holding budget for work
  // that nobody will do.
  ASSERT_OK(quarn_gepa::settle_open_runtime_effects_of_completed_run(context()));
  EXPECT_EQ(one(db, effect), "cancelled");
  EXPECT_EQ(one(db, job), "cancelled");
  EXPECT_EQ(one(db, reservation), "cancelled");
  // Settled work is left as it is.
  ASSERT_OK(quarn_gepa::settle_open_runtime_effects_of_completed_run(context()));
  EXPECT_EQ(one(db, effect), "cancelled");
}

// A stop cuts a proposer turn that has reported what it spent: the advance
// charges the turn to the run and ends its in-flight report. A process
// killed right after the charge's checkpoint, and the run taken up as a
// resumed run takes it (the cut turns' reports kept, the state restored),
// counts the turn once, as one that is not killed does; so does one whose
// advance is part of a lane operation that holds its cursor stores back.
TEST_F(PendingJobAdvanceTest, ACutTurnIsChargedOnceWhereverAKillComes) {
  namespace usage = quarn_optimizer_platform::usage;
  // What the turn says it spent: 60 prompt and 21 completion tokens, 81 in all. A turn counted
  // twice would show as 120, 42 and 162.
  const Json kReported =
      Json::parse(R"({"prompt_tokens":60,"completion_tokens":21,"total_tokens":81})");
  // Whether the child is killed after the charge, and whether its cursor stores are held back as
  // within a lane operation. The two are independent, so all four combinations are run.
  struct Case {
    const char* name;
    bool killed_after_checkpoint;
    bool lane_holds_cursor;
  };
  const Case kCases[] = {
      {"killed once the charge's checkpoint is written", true, false},
      {"not killed", false, false},
      {"killed within a lane operation", true, true},
      {"not killed, within a lane operation", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no usage, jobs, effects, reservations or checkpoints of the case
    // before, as the ledger rows counted at the end must come from this case alone.
    ASSERT_OK(db().exec("DELETE FROM usage_ledger; DELETE FROM optimizer_jobs; "
                        "DELETE FROM runtime_effects; DELETE FROM budget_reservations; "
                        "DELETE FROM checkpoints; DELETE FROM checkpoint_segments; "
                        "DELETE FROM checkpoint_segment_maps"));
    // Nothing remembered of the case before.
    ASSERT_OK_AND_ASSIGN(auto fresh, workspace::WorkspaceStore::open(dir_.file("workspace.sqlite")));
    context().workspace = std::move(fresh);
    engine::CandidateRecord seed;
    seed.candidate_id = "gepa_seed";
    seed.source = "seed";
    seed.status = "accepted";
    state_ = GepaRunState{};
    state_.cursor = planner::GepaCursor::new_cursor("run-1");
    state_.candidates = {seed};
    state_.cursor.generation = 1;
    // The remembered cursor segments describe checkpoints that were just deleted; keeping them
    // could make the next store rely on rows that are gone.
    context().cursor_segments.reset();
    resources_->train_rows = {Json{{"task_id", "t1"}}};
    ASSERT_OK(context().artifact_paths.create());
    ASSERT_OK(context().artifact_paths.write_json(context().artifact_paths.frontier_path(),
                                                  Json::object()));
    ASSERT_OK(quarn_gepa::persist_candidate_snapshot(context().workspace, context().run_id(),
                                                     state_.candidates[0]));
    ASSERT_OK_AND_ASSIGN(auto planned, quarn_gepa::plan_proposer_runtime_job(
                                           context(), *resources_, 0, state_, fixed_sources()));
    // The pending ids are set before the state is persisted, so the resumed run would find the
    // proposer job in its cursor.
    state_.cursor.pending_job_id = planned.job.job_id;
    state_.cursor.pending_effect_id = planned.effect.runtime_effect_id;
    state_.cursor.pending_reservation_ids = {planned.reservation.budget_reservation_id};
    ASSERT_OK(quarn_gepa::persist_gepa_run_state(context(), state_, *resources_,
                                                 GepaCursorPhase::ProposerWaiting, "running",
                                                 "proposer planned", Json::object()));

    // The child goes on working: no release of this process may be freeing

    // (and so hold the allocator) at the fork.
    quarn_optimizer_platform::parallel::wait_for_background_releases();
    // The turn is cut in a child process, so that the kill is a real one and the parent can resume
    // from the files alone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto interrupt = std::make_shared<quarn_optimizer_platform::interrupt::StepInterrupt>();
      context().services.step_interrupt = interrupt;
      // An empty holder is enough to put the context into the mode where cursor stores are held
      // back.
      if (c.lane_holds_cursor) context().held_cursor_store.emplace();
      pending::RuntimeJobConsumers consumers = consumers_;
      // The turn reports its calls, then the stop cuts it.
      consumers.run_proposer =
          [&](const quarn_gepa::codex_app_server::ProposerCall& call) -> Result<Json> {
        // The report is made while the turn still runs, then the usage is set, and the interrupt
        // comes before the cancelled error is returned. The advance thus sees a stopped step with
        // a known cost and not an ordinary failure.
        call.spent->on_report(kReported);
        call.spent->usage = kReported;
        interrupt->interrupt("the service is stopping");
        return OptimizerError::cancelled("the service is stopping");
      };
      consumers.persist_run_state = [&](GepaRunContext& context, GepaRunState& state,
                                        const GepaStepResources& resources,
                                        GepaCursorPhase phase, std::string_view status,
                                        std::string_view reason) -> Status {
        // Persists for real, because the fixture's double would leave nothing on disk to resume
        // from. The kill comes after this has returned and only for the interrupted reason, so it
        // falls just behind the checkpoint that carries the charge.
        QUARN_CHECK(quarn_gepa::persist_gepa_run_state(context, state, resources, phase, status,
                                                       reason, Json::object()));
        if (c.killed_after_checkpoint && reason == pending::kInterruptedReason) {
          ::raise(SIGKILL);
        }
        return {};
      };
      auto advanced = pending::advance_pending_runtime_job(context(), state_, *resources_,
                                                           planned.job.job_id, nullptr, consumers);
      // Cut, the advance fails with the stop's error. What the step left to
      // free on a thread is let go first, as a process's exit would.
      quarn_optimizer_platform::parallel::wait_for_background_releases();
      // Exit code 0 stands for the expected end, an advance that failed as cancelled; 3 covers any
      // other result. In the killed cases this line must not be reached.
      _exit(!advanced.ok() && advanced.error().kind() == quarn_optimizer_platform::ErrorKind::Cancelled
                ? 0
                : 3);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    // The two kinds of end are checked apart, as a child that should have died but exited with 0
    // would mean that the interrupted checkpoint was never written.
    if (c.killed_after_checkpoint) {
      ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) << wait_status;
    } else {
      ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
    }

    // Taken up again by a fresh process: a new connection, nothing
    // remembered of the writes before.
    ASSERT_OK_AND_ASSIGN(auto reopened,
                         workspace::WorkspaceStore::open(dir_.file("workspace.sqlite")));
    context().workspace = std::move(reopened);
    context().cursor_segments.reset();
    // The order matters: reports of cut turns are turned into lasting rows first, and the restore
    // then reads the ledger with those rows in it.
    ASSERT_OK(workspace::keep_cut_turn_usage_reports(context().workspace, "run-1"));
    ASSERT_OK_AND_ASSIGN(auto resumed, quarn_gepa::restore_gepa_run_state(context()));
    // The totals are those of one turn whichever way the child ended, so the charge and the
    // leftover report cannot both have been counted.
    EXPECT_EQ(resumed.usage.prompt_tokens, 60u);
    EXPECT_EQ(resumed.usage.completion_tokens, 21u);
    EXPECT_EQ(resumed.usage.total_tokens, 81u);
    // A turn may be charged under either source, by the advance itself or by keeping its report.
    // The test accepts both but wants a single row with the full amount.
    std::size_t charged_rows = 0;
    for (const auto& row : resumed.usage_ledger) {
      if (row.source_type == usage::kFailedProposerAttemptSource ||
          row.source_type == usage::kCutProposerTurnSource) {
        ++charged_rows;
        EXPECT_EQ(row.prompt_tokens, 60u) << row.source_type;
      }
    }
    EXPECT_EQ(charged_rows, 1u);
    // The in-flight row must be gone in all cases. Left behind, it could be taken for another cut
    // turn at the next resume.
    EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM usage_ledger WHERE source_type = "
                        "'proposer_turn_in_flight'"),
              "0");
  }
}

// ---- Asynchronous consumption helpers ----

TEST(AsyncConsumptionHelpers, MergeAndIds) {
  // The merge is shallow: the patch's "a" replaces the whole old object, so "x" is gone, while
  // "keep" survives because the patch does not name it. A base that is not an object gives way to
  // the patch, and a patch that is not an object changes nothing.
  EXPECT_EQ(pending::merge_json_object(Json{{"a", {{"x", 1}}}, {"keep", 1}},
                                       Json{{"a", {{"y", 2}}}, {"b", 3}}),
            Json({{"a", {{"y", 2}}}, {"b", 3}, {"keep", 1}}));
  EXPECT_EQ(pending::merge_json_object(Json::array({1}), Json{{"b", 3}}), Json({{"b", 3}}));
  EXPECT_EQ(pending::merge_json_object(Json{{"a", 1}}, Json::array({1})), Json({{"a", 1}}));
  // The generation is padded to three digits and not cut, as in the workspace directory names.
  EXPECT_EQ(pending::reflective_patch_partial_id(7, "gepa_review_1"),
            "async:reflective_patch:candidate_minibatch:generation_007:gepa_review_1");
  EXPECT_EQ(pending::reflective_patch_partial_id(1234, "r"),
            "async:reflective_patch:candidate_minibatch:generation_1234:r");
  // The id is the prefix, an underscore and 16 characters, and equal parts give an equal id. That
  // lets a repeated step arrive at the id it used before.
  const std::string id = planner::stable_gepa_id("gepa_review", {"a", "b"});
  EXPECT_EQ(id.rfind("gepa_review_", 0), 0u);
  EXPECT_EQ(id.size(), std::string("gepa_review_").size() + 16);
  EXPECT_EQ(id, planner::stable_gepa_id("gepa_review", {"a", "b"}));
}

TEST(AsyncConsumptionHelpers, CompletedRows) {
  // Eight rows, five of them scored, e0 to e4. Failed attempts count as done too, but a row counts
  // once: e5 and e6 add two, and e0 adds none, which gives 7 of 8.
  engine::GepaActiveEvaluation active;
  for (int i = 0; i < 8; ++i) active.row_ids.push_back("e" + std::to_string(i));
  for (int i = 0; i < 5; ++i) active.scores.push_back({"e" + std::to_string(i), "t", 1.0});
  engine::FailedRolloutAttempt attempt;
  attempt.example_id = "e5";
  active.failed_attempts.push_back(attempt);
  attempt.example_id = "e6";
  active.failed_attempts.push_back(attempt);
  attempt.example_id = "e0";  // already scored: adds nothing
  active.failed_attempts.push_back(attempt);
  EXPECT_EQ(pending::active_rollout_completed_rows(active), 7u);
  EXPECT_FALSE(pending::active_rollout_evaluation_complete(active));
  // The missing row completes the evaluation with a score of 0.0, since it is the presence of a
  // score that counts and not its value.
  active.scores.push_back({"e7", "t", 0.0});
  EXPECT_TRUE(pending::active_rollout_evaluation_complete(active));

  // A grouped evaluation keeps its rows per candidate. The first has all four done, but the second
  // has no rows at all, and such a candidate keeps the whole from being complete.
  engine::GepaActiveEvaluation grouped;
  engine::GepaActiveCandidateEvaluation full;
  full.row_ids = {"a", "b", "c", "d"};
  for (const char* row : {"a", "b", "c", "d"}) full.scores.push_back({row, "t", 1.0});
  engine::GepaActiveCandidateEvaluation empty;
  grouped.candidate_evaluations = {full, empty};
  EXPECT_EQ(pending::active_rollout_completed_rows(grouped), 4u);
  EXPECT_FALSE(pending::active_rollout_evaluation_complete(grouped));
  // An evaluation without any rows is not complete either, although nothing is missing from it.
  // Otherwise one that was never filled would pass as finished.
  EXPECT_FALSE(pending::active_rollout_evaluation_complete(engine::GepaActiveEvaluation{}));
}

TEST(AsyncConsumptionHelpers, CandidateSelections) {
  // The scored flag sets both the train reward and one score, so an unscored candidate lacks the
  // two together.
  auto candidate = [](std::string id, std::string source, std::string status, bool scored) {
    engine::CandidateRecord out;
    out.candidate_id = std::move(id);
    out.source = std::move(source);
    out.status = std::move(status);
    if (scored) {
      out.train_reward = 0.5;
      out.train_scores = {{"e", "t", 0.5}};
    }
    return out;
  };
  // Later entries come first in the pool, so d stands before a. Candidate b is left out as
  // rejected, and c because it has no scores although its status matches that of d.
  const std::vector<engine::CandidateRecord> registry = {
      candidate("seed", "seed", "registered", true),
      candidate("a", "reflector:x", "accepted", true),
      candidate("b", "reflector:x", "rejected_minibatch", true),
      candidate("c", "reflector:x", "full_train_evaluated", false),
      candidate("d", "reflector:x", "full_train_evaluated", true),
  };
  std::vector<std::string> pool;
  for (const auto& c : pending::reflective_pool_candidates(registry, 2)) pool.push_back(c.candidate_id);
  EXPECT_EQ(pool, (std::vector<std::string>{"d", "a"}));
  // A limit of 0 is raised to 1, so a pool is not emptied by the setting alone.
  EXPECT_EQ(pending::reflective_pool_candidates(registry, 0).size(), 1u);
  std::vector<std::string> reviewed;
  // The result follows the order of the ids asked for, b before seed, and not the registry's. An
  // unknown id is passed over without an error.
  for (const auto& c : pending::reviewed_candidates(registry, {"b", "missing", "seed"})) {
    reviewed.push_back(c.candidate_id);
  }
  EXPECT_EQ(reviewed, (std::vector<std::string>{"b", "seed"}));
}

TEST_F(PendingJobAdvanceTest, StaleItemDiscardAndAcceptance) {
  auto candidate = [](std::string id, std::string status) {
    engine::CandidateRecord out;
    out.candidate_id = std::move(id);
    out.source = "reflector:x";
    out.status = std::move(status);
    return out;
  };
  // One candidate already accepted and one merely registered, both in the same item. The discard
  // must touch the second and leave the first, whose acceptance does not depend on this item.
  state_.candidates = {candidate("keep", "accepted"), candidate("stale", "registered")};
  planner::GepaAsyncLaneWorkItem item;
  item.item_id = "item-1";
  item.stage = "candidate_minibatch";
  item.generation = 2;
  // The item was made from pool version 1. With the pool now at 4 the gap is 3, above the 2 that
  // the reason in the decision names.
  item.parent_pool_version = 1;
  item.candidate_ids = {"keep", "stale"};
  item.partial_id = "async:candidate_minibatch:generation_002";
  // A partial result stored under the item's id. The discard has to remove it, as an entry left
  // behind would stand for work that is not coming back.
  state_.cursor.pipeline_state.candidate_partials[*item.partial_id] = {};
  engine::GepaStaleItemDecision discard{engine::GepaStaleItemDisposition::Discard,
                                        "stale gap 3 exceeds guarded delta_max 2", 4, 3};
  ASSERT_OK(pending::discard_stale_evaluate_item(context(), state_, item, discard));
  // The accepted candidate keeps its status and gets no staleness note, while the registered one
  // is marked and told why.
  EXPECT_EQ(state_.candidates[0].status, "accepted");
  EXPECT_FALSE(state_.candidates[0].acceptance_metadata.contains("staleness"));
  EXPECT_EQ(state_.candidates[1].status, "discarded_stale");
  EXPECT_EQ(state_.candidates[1].acceptance_metadata["staleness"]["disposition"], "discard");
  EXPECT_EQ(state_.candidates[1].acceptance_metadata["staleness"]["stale_gap"], 3);
  EXPECT_TRUE(state_.cursor.pipeline_state.candidate_partials.empty());
  const auto discarded = events_of("pipeline.stale_item.discarded");
  ASSERT_EQ(discarded.size(), 1u);
  // The event names the item's candidates as planned, both of them, although the status of just
  // one changed.
  EXPECT_EQ(discarded[0]["candidate_ids"], Json::array({"keep", "stale"}));
  EXPECT_EQ(discarded[0]["policy"], "full");
  EXPECT_EQ(discarded[0]["mode"], "sync_serial");

  // A current item accepted without a review writes nothing.
  engine::GepaStaleItemDecision current{engine::GepaStaleItemDisposition::Accept,
                                        "item is current", 4, 0};
  // The null pointer is the missing review. Gap 0 without a review needs no note, which keeps
  // ordinary items free of staleness metadata.
  ASSERT_OK(pending::attach_staleness_acceptance_metadata(context(), state_.candidates, item,
                                                          current, nullptr));
  EXPECT_FALSE(state_.candidates[0].acceptance_metadata.contains("staleness"));

  planner::ReflectiveStalenessVerdict review;
  review.review_id = "gepa_review_1";
  review.reason = "still useful";
  // The same decision with a review is recorded. The reason stored is the review's and not the
  // decision's, and a review without a workspace gives null there. The status is left as it was,
  // since this call attaches metadata and does not accept anyone.
  ASSERT_OK(pending::attach_staleness_acceptance_metadata(context(), state_.candidates, item,
                                                          current, &review));
  const Json& accepted = state_.candidates[0].acceptance_metadata["staleness"];
  EXPECT_EQ(accepted["disposition"], "accept");
  EXPECT_EQ(accepted["reason"], "still useful");
  EXPECT_EQ(accepted["review_id"], "gepa_review_1");
  EXPECT_TRUE(accepted["reviewer_workspace"].is_null());
  EXPECT_EQ(state_.candidates[0].status, "accepted");
  const auto reviewed = events_of("pipeline.stale_item.reviewed");
  // The review leaves one event, and the call without a review before it left none.
  ASSERT_EQ(reviewed.size(), 1u);
  EXPECT_EQ(reviewed[0]["verdict"], "accept");
}

}  // namespace
