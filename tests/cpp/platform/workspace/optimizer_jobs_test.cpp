/*
 * Exercises the life of optimizer jobs in a workspace's SQLite store: recording and reading rows,
 * claiming under a lease, marking as running, scheduling retries, and taking jobs back from
 * holders whose lease ended or who are gone. Each test starts on its own database with one run,
 * "run-1", which the job rows refer to. Tests put jobs in place through the store's functions,
 * then often bend single columns with raw SQL to reach states those functions would not write.
 * Results are checked twice where it matters, on the returned job and on the columns left behind.
 * A refused step shows as an empty optional, while real errors come back as a failed result.
 */
#include "platform/workspace.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json_reader.hpp"
#include "platform/base/sqlite.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
namespace jobs = quarn_optimizer_platform::jobs;
namespace failures = quarn_optimizer_platform::failures;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::ScratchDir;
using jobs::OptimizerJob;
using jobs::OptimizerJobKind;
using jobs::OptimizerJobStatus;
using workspace::WorkspaceStore;

// Gives the first column of the first row as text, so that a check can compare it with a literal.
// Errors, missing rows and nulls become marker strings, which fail the comparison visibly.
// Integers are printed in decimal, so a true SQL comparison reads "1".
std::string text_of(WorkspaceStore& store, const std::string& sql) {
  auto statement = store.connection().prepare(sql);
  EXPECT_TRUE(statement.ok()) << statement.error().to_string();
  // The expectation above records the failure but does not stop, and gtest's ASSERT macros cannot
  // be used in a function that returns a value, so the early return is what prevents use of a
  // failed statement.
  if (!statement.ok()) return "<error>";
  auto has_row = statement->step();
  if (!has_row.ok() || !*has_row) return "<no row>";
  // Null is ruled out before the type is looked at, because a null column is not an integer and
  // would otherwise fall through to the text read.
  if (statement->column_is_null(0)) return "<null>";
  if (statement->column_type(0) == quarn_optimizer_platform::sqlite::ColumnType::Integer) {
    return std::to_string(*statement->column_int64(0));
  }
  return *statement->column_text(0);
}

class OptimizerJobsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests can use store() without checking
  // that it was opened. The run row comes first because a job for an unknown run is refused.
  void SetUp() override {
    auto opened = WorkspaceStore::open(dir_.file("w.sqlite"));
    ASSERT_OK(opened);
    store_.emplace(std::move(opened).value());
    exec("INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, "
         "cache_namespace, output_dir, run_dir, manifest_path, started_at, updated_at) VALUES "
         "('run-1', 'created', '{}', 'off', '', 'o', 'o/r', 'm', datetime('now'), "
         "datetime('now'))");
  }

  WorkspaceStore& store() { return *store_; }
  // ASSERT_OK returns from this helper only. If the SQL fails, the test is marked as failed but
  // carries on with its next line.
  void exec(const std::string& sql) { ASSERT_OK(store_->connection().exec(sql)); }
  std::string text(const std::string& sql) { return text_of(*store_, sql); }

  // Writes a job with the defaults of create() and the given status, without any lease. Loops call
  // it again with the same id to reset the row between cases, which relies on recording being an
  // overwrite rather than a plain insert.
  OptimizerJob stored(const std::string& job_id, OptimizerJobStatus status) {
    auto job = OptimizerJob::create(job_id, "run-1", OptimizerJobKind::Rollout);
    job.status = status;
    EXPECT_OK(workspace::record_optimizer_job(store(), job));
    return job;
  }

  // A job held under `lease` whose lease ended long ago.
  void stored_expired(const std::string& job_id, std::uint32_t attempt, jobs::RetryPolicy policy,
                      const char* lease_end = "2000-01-01 00:00:00") {
    // The row is written directly as running instead of being claimed, since a claim would set the
    // attempt and times itself. Times use SQLite's datetime text form, which sorts as text in time
    // order. Passing an end such as 2999 gives a lease that is still live.
    auto job = OptimizerJob::create(job_id, "run-1", OptimizerJobKind::Rollout);
    job.status = OptimizerJobStatus::Running;
    job.attempt = attempt;
    job.lease_id = "lease-old";
    job.worker_id = "worker-old";
    job.leased_at = "1999-12-31 23:00:00";
    job.lease_expires_at = lease_end;
    job.heartbeat_at = "1999-12-31 23:30:00";
    job.retry_policy = std::move(policy);
    ASSERT_OK(workspace::record_optimizer_job(store(), job));
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the database is closed while its directory object still exists.
  ScratchDir dir_;
  // Optional because a store only comes out of open(), which runs in SetUp after the fixture has
  // been constructed.
  std::optional<WorkspaceStore> store_;
};

// Every call builds an equal payload from the same arguments, so a test may pass one to the store
// and compare the stored failure with a second one.
failures::FailurePayload some_failure() {
  return failures::FailurePayload::make(failures::OptimizerFailureType::Internal, "boom",
                                        "it broke", true);
}

TEST_F(OptimizerJobsTest, FreshJobRoundTrips) {
  // The first half checks what an untouched job looks like once stored, the second that a fuller
  // version written under the same id replaces it in all compared fields.
  auto job = OptimizerJob::create("job-1", "run-1", OptimizerJobKind::Proposer);
  ASSERT_OK(workspace::record_optimizer_job(store(), job));
  ASSERT_OK_AND_ASSIGN(auto read, workspace::optimizer_job(store(), "run-1", "job-1"));
  EXPECT_EQ(read, job);
  EXPECT_EQ(read.attempt, 0u);
  EXPECT_EQ(read.status, OptimizerJobStatus::Pending);
  EXPECT_EQ(read.retry_policy, jobs::RetryPolicy::one_attempt());
  // The exact text matters here: compact, with keys in alphabetical order, and with the empty
  // failure list written out instead of being left off.
  EXPECT_EQ(text("SELECT retry_policy_json FROM optimizer_jobs"),
            "{\"backoff_seconds\":0,\"max_attempts\":1,\"retryable_failure_types\":[]}");
  // In SQL, joining text with a null gives null, so ifnull is needed to show the empty payload and
  // the unset frame id in one string.
  EXPECT_EQ(text("SELECT payload_json || ifnull(sensor_frame_id, '/null') FROM optimizer_jobs"),
            "{}/null");

  job.candidate_id = "cand";
  job.failure = some_failure();
  job.payload = Json{{"k", 1}};
  job.retry_policy = jobs::RetryPolicy{3, 5, {"quarn_optimizer_http_error"}};
  job.status = OptimizerJobStatus::Completed;
  ASSERT_OK(workspace::record_optimizer_job(store(), job));
  ASSERT_OK_AND_ASSIGN(read, workspace::optimizer_job(store(), "run-1", "job-1"));
  EXPECT_EQ(read, job);
}

TEST_F(OptimizerJobsTest, MissingJob) {
  // The two lookups differ only in how they report absence: maybe_optimizer_job succeeds with an
  // empty optional, while optimizer_job turns the same absence into a Config error naming the run
  // and the job.
  ASSERT_OK_AND_ASSIGN(const auto maybe, workspace::maybe_optimizer_job(store(), "run-1", "nope"));
  EXPECT_FALSE(maybe.has_value());
  const auto job = workspace::optimizer_job(store(), "run-1", "nope");
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().kind(), ErrorKind::Config);
  EXPECT_EQ(job.error().to_string(),
            "configuration error: optimizer job does not exist run_id=run-1 job_id=nope");
}

TEST_F(OptimizerJobsTest, RecordForAnUnknownRunIsRefused) {
  const auto status = workspace::record_optimizer_job(
      store(), OptimizerJob::create("j", "no-run", OptimizerJobKind::Rollout));
  ASSERT_FALSE(status.ok());
  // The kind is Sqlite and not Config, as it is for a missing job, because here the refusal
  // surfaces from the database layer.
  EXPECT_EQ(status.error().kind(), ErrorKind::Sqlite);
}

// One stored-row variation. An outcome other than "ok" is searched for as a fragment, so a case
// need only give the part of the message that identifies it.
struct RowCase {
  const char* name;
  const char* set;       // SQL assignments applied to the stored row
  const char* outcome;   // "ok" or a part of the error text
};

TEST_F(OptimizerJobsTest, StoredRowConversions) {
  // These values are set through SQL because the normal writer would not produce them. Unknown
  // names are quoted and escaped in the message, so the status done" appears as "done\"". The
  // failure case '{}' is well-formed JSON and still fails, so conversion checks the content too.
  // Columns 13 and 14 tell a bad failure from a bad payload.
  const RowCase kCases[] = {
      {"american spelling", "status = 'canceled'", "ok"},
      {"kind in capitals", "kind = 'Rollout'", "unknown optimizer job kind \"Rollout\""},
      {"unknown status", "status = 'done\"'", "unknown optimizer job status \"done\\\"\""},
      {"policy without failure types", "retry_policy_json = '{\"max_attempts\":2,"
                                       "\"backoff_seconds\":1,\"extra\":true}'", "ok"},
      {"policy without max_attempts", "retry_policy_json = '{\"backoff_seconds\":1}'",
       "missing field `max_attempts`"},
      {"policy with duplicate key",
       "retry_policy_json = '{\"max_attempts\":1,\"max_attempts\":2,\"backoff_seconds\":1}'",
       "duplicate field `max_attempts`"},
      {"policy with wrong type", "retry_policy_json = '{\"max_attempts\":\"1\","
                                 "\"backoff_seconds\":1}'", "invalid type"},
      {"negative attempt", "attempt = -3", "ok"},
      {"payload not an object", "payload_json = '[1]'", "conversion failure at column 14"},
      {"payload malformed", "payload_json = '{'", "conversion failure at column 14"},
      {"failure malformed", "failure_json = '{}'", "conversion failure at column 13"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Rewrites the whole row each round, so a column spoiled by the previous case cannot cause the
    // error seen in this one.
    stored("job-c", OptimizerJobStatus::Pending);
    exec(std::string("UPDATE optimizer_jobs SET ") + c.set + " WHERE job_id = 'job-c'");
    const auto job = workspace::optimizer_job(store(), "run-1", "job-c");
    if (std::string(c.outcome) == "ok") {
      ASSERT_OK(job);
      continue;
    }
    ASSERT_FALSE(job.ok());
    // All conversion errors share the Sqlite kind, even those that start as malformed JSON, so
    // callers cannot tell them apart by kind.
    EXPECT_EQ(job.error().kind(), ErrorKind::Sqlite);
    EXPECT_NE(job.error().to_string().find(c.outcome), std::string::npos)
        << job.error().to_string();
  }
}

TEST_F(OptimizerJobsTest, SpellingAttemptAndPolicyDefaultsAsRead) {
  // The conversion table only shows that these odd values are accepted. This test pins what they
  // turn into: "canceled" becomes Cancelled, an attempt of -3 becomes 0 since the field is
  // unsigned, and a missing failure list becomes an empty one.
  stored("job-c", OptimizerJobStatus::Pending);
  exec("UPDATE optimizer_jobs SET status = 'canceled', attempt = -3, retry_policy_json = "
       "'{\"max_attempts\":2,\"backoff_seconds\":1}'");
  ASSERT_OK_AND_ASSIGN(auto job, workspace::optimizer_job(store(), "run-1", "job-c"));
  EXPECT_EQ(job.status, OptimizerJobStatus::Cancelled);
  EXPECT_EQ(job.attempt, 0u);
  EXPECT_TRUE(job.retry_policy.retryable_failure_types.empty());
  // Writing the job back stores the usual spelling, so a row read with "canceled" ends up as
  // "cancelled" after one read and one write.
  ASSERT_OK(workspace::record_optimizer_job(store(), job));
  EXPECT_EQ(text("SELECT status FROM optimizer_jobs"), "cancelled");
}

// Two writers share one row: the registry save, which takes a description, and the full record,
// which takes a job. The test alternates between them to pin which columns each one overwrites and
// which it leaves as they were.
TEST_F(OptimizerJobsTest, RegistryUpsertAndFullRecordShareTheRow) {
  exec("INSERT INTO candidates (run_id, candidate_id, source, status, payload_json, "
       "lever_bundle_json, record_json, updated_at) VALUES ('run-1', 'c', 's', 'r', '{}', '{}', "
       "'{}', datetime('now'))");
  workspace::OptimizerJobDescription description;
  description.job_id = "job-v";
  description.kind = OptimizerJobKind::Verification;
  description.status = OptimizerJobStatus::Completed;
  description.candidate_id = "c";
  description.sensor_frame_id = "frame-1";
  description.payload = Json{{"verdict", "pass"}};
  {
    // Here the upsert runs inside a transaction opened by the caller, while the later call passes
    // the bare connection. Both uses have to work, so the function cannot rely on being the one
    // that opens or commits.
    ASSERT_OK_AND_ASSIGN(auto transaction,
                         quarn_optimizer_platform::sqlite::Transaction::begin(store().connection()));
    ASSERT_OK(workspace::upsert_optimizer_job_tx(store().connection(), "run-1", description));
    ASSERT_OK(transaction.commit());
  }
  ASSERT_OK_AND_ASSIGN(auto job, workspace::optimizer_job(store(), "run-1", "job-v"));
  // A registry save records the job as having had one attempt although nobody claimed it, unlike a
  // fresh job, which starts at 0.
  EXPECT_EQ(job.attempt, 1u);
  EXPECT_EQ(job.payload, description.payload);

  // A full write keeps the frame id that only the registry save sets.
  job.status = OptimizerJobStatus::Leased;
  job.attempt = 4;
  job.lease_id = "lease";
  job.worker_id = "worker";
  job.leased_at = "2030-01-01 00:00:00";
  job.next_retry_at = "2030-01-01 00:00:01";
  ASSERT_OK(workspace::record_optimizer_job(store(), job));
  EXPECT_EQ(text("SELECT sensor_frame_id FROM optimizer_jobs"), "frame-1");

  // The registry save resets attempt and lease id and keeps the worker and times.
  ASSERT_OK(workspace::upsert_optimizer_job_tx(store().connection(), "run-1", description));
  // Only the lease id is wrapped in ifnull, because it is the one column expected to be null. If
  // any other were cleared, the joined text would be null and the check would fail with "<null>".
  EXPECT_EQ(text("SELECT attempt || '|' || ifnull(lease_id, 'null') || '|' || worker_id || '|' || "
                 "leased_at || '|' || next_retry_at || '|' || status FROM optimizer_jobs"),
            "1|null|worker|2030-01-01 00:00:00|2030-01-01 00:00:01|completed");
}

TEST_F(OptimizerJobsTest, ClaimOnceThenNothing) {
  // A pending job starts at attempt 0, and the claim itself raises it to 1, so the number counts
  // claims and not finished tries.
  stored("job-1", OptimizerJobStatus::Pending);
  ASSERT_OK_AND_ASSIGN(const bool claimable,
                       workspace::optimizer_job_claimable(store(), "run-1", "job-1"));
  EXPECT_TRUE(claimable);
  ASSERT_OK_AND_ASSIGN(auto first, workspace::claim_optimizer_job(store(), "run-1", "job-1",
                                                                  "lease-a", "worker-a", 30));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, OptimizerJobStatus::Leased);
  EXPECT_EQ(first->attempt, 1u);
  EXPECT_EQ(first->lease_id, "lease-a");
  EXPECT_EQ(first->worker_id, "worker-a");
  EXPECT_FALSE(first->next_retry_at.has_value());
  // Checks that all three times are set before two of them are dereferenced below. A lease of 30
  // seconds puts the end strictly after the start.
  ASSERT_TRUE(first->leased_at && first->lease_expires_at && first->heartbeat_at);
  EXPECT_LT(*first->leased_at, *first->lease_expires_at);
  // Losing a claim is no error: the result is ok and empty, both for a job already leased and for
  // an id that does not exist. Callers therefore cannot tell the two apart from this result.
  ASSERT_OK_AND_ASSIGN(auto second, workspace::claim_optimizer_job(store(), "run-1", "job-1",
                                                                   "lease-b", "worker-b", 30));
  EXPECT_FALSE(second.has_value());
  ASSERT_OK_AND_ASSIGN(auto unknown, workspace::claim_optimizer_job(store(), "run-1", "nope",
                                                                    "lease-b", "worker-b", 30));
  EXPECT_FALSE(unknown.has_value());
}

// A read without the payload is the whole read with an empty object for the
// payload, at every step that returns the job.
TEST_F(OptimizerJobsTest, ReadsWithoutThePayloadMatchTheWholeReadsButForIt) {
  auto job = OptimizerJob::create("job-1", "run-1", OptimizerJobKind::Rollout);
  // Candidate, failure and a nested payload are all filled in, so that a light read which dropped
  // more than the payload would show up in the comparison.
  job.candidate_id = "cand";
  job.payload = Json{{"rollouts", Json::array({Json{{"task", {{"task_id", "t"}}}}})},
                     {"runtime_effect_id", "effect_1"}};
  job.failure = some_failure();
  ASSERT_OK(workspace::record_optimizer_job(store(), job));
  // Takes the job by value, so blanking the payload leaves the caller's copy as it was.
  const auto without_payload = [](OptimizerJob whole) {
    whole.payload = Json::object();
    return whole;
  };
  // The job as stored now, read whole, once checked against the light read.
  const auto expect_same_but_payload = [&](const char* step) {
    SCOPED_TRACE(step);
    auto whole = workspace::optimizer_job(store(), "run-1", "job-1");
    auto light = workspace::optimizer_job(store(), "run-1", "job-1",
                                          workspace::JobRead::WithoutPayload);
    // The lambda returns a value, which rules out ASSERT. On failure it hands back a default job,
    // and a comparison made with that then fails as well.
    EXPECT_TRUE(whole.ok() && light.ok());
    if (!whole.ok() || !light.ok()) return OptimizerJob();
    EXPECT_EQ(whole->payload, job.payload);
    EXPECT_EQ(*light, without_payload(*whole));
    return std::move(whole).value();
  };
  expect_same_but_payload("stored");

  ASSERT_OK_AND_ASSIGN(auto claimed,
                       workspace::claim_optimizer_job(store(), "run-1", "job-1", "lease-a",
                                                      "worker-a", 30,
                                                      workspace::JobRead::WithoutPayload));
  ASSERT_TRUE(claimed.has_value());
  // The stored row is read after the claim and not before, since the returned job has to match the
  // state that the claim left, including its lease and attempt.
  EXPECT_EQ(*claimed, without_payload(expect_same_but_payload("claimed")));

  ASSERT_OK_AND_ASSIGN(auto running,
                       workspace::mark_optimizer_job_running(store(), "run-1", "job-1", "lease-a",
                                                             60,
                                                             workspace::JobRead::WithoutPayload));
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(*running, without_payload(expect_same_but_payload("running")));

  ASSERT_OK_AND_ASSIGN(auto missing, workspace::maybe_optimizer_job(
                                         store(), "run-1", "nope",
                                         workspace::JobRead::WithoutPayload));
  EXPECT_FALSE(missing.has_value());
  auto absent = workspace::optimizer_job(store(), "run-1", "nope",
                                         workspace::JobRead::WithoutPayload);
  ASSERT_FALSE(absent.ok());
  // Compared with the message from the whole read instead of a literal, so that the two read modes
  // cannot drift apart in how they report a missing job.
  EXPECT_EQ(absent.error().to_string(),
            workspace::optimizer_job(store(), "run-1", "nope").error().to_string());
}

// Reading a completed job for one payload member against reading it whole:
// the same job with the payload cut down to that member, the same failure
// when the whole read fails, and the whole job while it is not completed.
TEST_F(OptimizerJobsTest, CompletedJobReadForOneMemberMatchesTheWholeRead) {
  // Brackets nested 130 deep, used once beside the wanted member and once inside it. Whether that
  // depth is accepted is left to the whole read; the narrow read has to give the same answer in
  // both places, even for a part it drops.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // The list mixes shapes that a shortcut reader could get wrong: the name nested under another
  // member, given twice, or spelled with an escape, and text broken before or after the member.
  // The payloads are pasted into a quoted SQL string, so none of them may contain a single quote.
  const std::string kCases[] = {
      R"({})",
      R"({"request":{"rows":[1,2,3]}})",
      R"({"request":{"runtime_outcome":"inner"},"lane":"rollout"})",
      R"({"runtime_outcome":{"reward":1e308,"z":-0,"t":0.1,"u":18446744073709551616,)"
      R"("v":-9223372036854775808,"w":1.5E-7},"request":{"big":"x"}})",
      R"({"runtime_outcome":1,"request":2,"runtime_outcome":{"kept":"last"}})",
      R"({"q":"\u00e9\n\"\\","runtime_outcome":"\ud83d\ude00","r":[{"a":null},true,false]})",
      R"( { "runtime_outcome" : [ 1 , 2 ] , "a" : { } } )",
      R"({"runtime\u005foutcome":{"escaped":"name"}})",
      R"({"a":[1,,2],"runtime_outcome":1})",
      R"({"runtime_outcome":1,"a":tru})",
      R"({"runtime_outcome":1} x)",
      R"({"runtime_outcome":1,})",
      R"({"a":"\x","runtime_outcome":1})",
      R"({"runtime_outcome":{"a":1)",
      R"([{"runtime_outcome":1}])",
      R"("runtime_outcome")",
      R"()",
      "{\"a\":" + deep + ",\"runtime_outcome\":1}",
      "{\"runtime_outcome\":" + deep + "}",
  };
  // Builds the expected narrow result from the whole one. A payload without the member becomes an
  // empty object, so {"request":{"rows":[1,2,3]}} is cut down to {}.
  const auto cut_down = [](OptimizerJob job) {
    Json kept = Json::object();
    if (const auto found = job.payload.find("runtime_outcome"); found != job.payload.end()) {
      kept["runtime_outcome"] = *found;
    }
    job.payload = std::move(kept);
    return job;
  };
  // Completed is the one status here for which the payload is cut. Pending and failed jobs must
  // come back whole through the same call.
  for (const auto status : {OptimizerJobStatus::Completed, OptimizerJobStatus::Pending,
                            OptimizerJobStatus::Failed}) {
    for (const auto& payload : kCases) {
      SCOPED_TRACE(std::string(jobs::optimizer_job_status_name(status)) + " " + payload);
      stored("job-c", status);
      // Candidate and attempt get values other than their defaults, so the comparison also covers
      // fields outside the payload.
      exec("UPDATE optimizer_jobs SET payload_json = '" + payload + "', candidate_id = 'cand', "
           "attempt = 2, failure_json = NULL WHERE job_id = 'job-c'");
      const auto whole = workspace::optimizer_job(store(), "run-1", "job-c");
      const auto narrow = workspace::optimizer_job_keeping_completed_member(
          store(), "run-1", "job-c", "runtime_outcome");
      // The message is only built when one read succeeded and the other did not, so it picks the
      // error of whichever failed.
      ASSERT_EQ(whole.ok(), narrow.ok())
          << (whole.ok() ? narrow.error().to_string() : whole.error().to_string());
      if (!whole.ok()) {
        // Broken text must give the same message through both reads, even when the fault lies in a
        // part that the narrow read would have thrown away.
        EXPECT_EQ(narrow.error().to_string(), whole.error().to_string());
        continue;
      }
      EXPECT_EQ(*narrow, status == OptimizerJobStatus::Completed ? cut_down(*whole) : *whole);
    }
  }
  const auto absent = workspace::optimizer_job_keeping_completed_member(store(), "run-1", "nope",
                                                                        "runtime_outcome");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().to_string(),
            workspace::optimizer_job(store(), "run-1", "nope").error().to_string());
}

// The same value with the same number types, floats to the bit.
bool identical(const Json& left, const Json& right) {
  if (left.type() != right.type()) return false;
  if (left.is_number_float()) {
    const double a = left.get<double>();
    const double b = right.get<double>();
    // Compares bytes because == on doubles treats -0.0 and 0.0 as equal, and the sign of zero has
    // to survive storage.
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  if (left.is_array()) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (!identical(left[i], right[i])) return false;
    }
    return true;
  }
  if (left.is_object()) {
    if (left.size() != right.size()) return false;
    // Both objects are walked in step. The size check above is what keeps the second iterator from
    // running past its end, as the loop only tests the first.
    for (auto a = left.begin(), b = right.begin(); a != left.end(); ++a, ++b) {
      if (a.key() != b.key() || !identical(a.value(), b.value())) return false;
    }
    return true;
  }
  return left == right;
}

// A payload kept beside its text reads back as exactly what parsing the
// stored text makes (what a read did before anything was kept), through
// either read of a whole payload, for values the text writes otherwise or
// reads back as other types; one that would not is not kept. A kept payload
// serves one read, and only of the very text it was kept with.
TEST_F(OptimizerJobsTest, KeptPayloadsReadAsTheirStoredText) {
  namespace json_reader = quarn_optimizer_platform::json_reader;
  // Builds a value exactly that many levels deep, starting from one empty array and wrapping it in
  // turn in an object and an array. For 3 the steps are [], then {"d":[]}, then [{"d":[]}].
  // Alternating makes both kinds of nesting count towards the limit.
  const auto nested = [](int levels) {
    Json value = Json::array();
    for (int level = 1; level < levels; ++level) {
      value = level % 2 == 0 ? Json::array({std::move(value)}) : Json{{"d", std::move(value)}};
    }
    return value;
  };
  // Taken from the reader itself, so the two depth cases stay right at the edge if the limit
  // changes. The payload's outer object adds one level: nested(kLimit - 1) gives kLimit in all,
  // and nested(kLimit) goes one over.
  constexpr int kLimit = json_reader::Reader::kMaxDepth;
  struct Case {
    const char* name;
    Json payload;
    // The expected return value of the recording call: whether the payload was held in memory
    // beside its stored text.
    bool kept;
  };
  // JSON text has no form for NaN or infinity, so the row cannot give them back and keeping them
  // would make a kept read differ from a parsed one. The string holding a NUL is built with an
  // explicit length, since a plain literal would be cut off at that byte.
  const Case kCases[] = {
      {"plain", Json{{"a", "x"}, {"b", Json::array({true, nullptr, 1})}}, true},
      {"signed", Json{{"seed", std::int64_t{5}}, {"zero", std::int64_t{0}},
                      {"neg", std::int64_t{-5}},
                      {"min", std::numeric_limits<std::int64_t>::min()},
                      {"max", std::numeric_limits<std::int64_t>::max()}}, true},
      {"unsigned", Json{{"u", std::numeric_limits<std::uint64_t>::max()}, {"z", 0u}}, true},
      {"floats", Json{{"nz", -0.0}, {"z", 0.0}, {"t", 0.1}, {"big", 1e308}, {"w", 1.5e-7},
                      {"int", 3.0}, {"least", std::numeric_limits<double>::min()}}, true},
      {"subnormal", Json{{"s", std::numeric_limits<double>::denorm_min()}}, false},
      {"nan", Json{{"n", std::nan("")}}, false},
      {"infinity", Json{{"i", Json::array({-HUGE_VAL})}}, false},
      {"bad text", Json{{"t", "caf\xe9"}}, false},
      {"bad key", Json{{"k\xff", 1}}, false},
      {"escapes", Json{{"ls", "\xe2\x80\xa8 \xe2\x80\xa9"}, {"nul", std::string("a\0b", 3)},
                       {"ctl", "\x01\t\"\\"}, {"\xc3\xa9", "\xf0\x9f\x98\x80"}}, true},
      {"binary", Json{{"b", Json::binary({1, 2})}}, false},
      {"deepest read", Json{{"d", nested(kLimit - 1)}}, true},
      {"too deep", Json{{"d", nested(kLimit)}}, false},
  };
  // The jobs stay pending, so the narrow call also returns the whole payload. That is why both
  // calls can be held to the same expectation.
  for (const bool narrow : {false, true}) {
    for (const auto& test_case : kCases) {
      SCOPED_TRACE(std::string(test_case.name) + (narrow ? " narrow" : " whole"));
      auto job = OptimizerJob::create("job-k", "run-1", OptimizerJobKind::Rollout);
      job.payload = test_case.payload;
      ASSERT_OK_AND_ASSIGN(const bool kept,
                           workspace::record_optimizer_job_keeping_payload(store(), std::move(job)));
      EXPECT_EQ(kept, test_case.kept);
      const std::string stored_text =
          text("SELECT payload_json FROM optimizer_jobs WHERE job_id = 'job-k'");
      // The row holds the ordinary compact text whether or not the payload was kept, so keeping
      // changes how a later read is served but not what is stored.
      EXPECT_EQ(stored_text, quarn_optimizer_platform::json::write_compact(test_case.payload));
      // Parsing the stored text here gives the expected value independently of the store,
      // including whether reading should succeed at all.
      const auto parsed = json_reader::parse_json(stored_text);
      // Two reads because a kept payload is used up by the first. The second has to come from the
      // row's text, and both must agree with the parsed value.
      for (int read = 0; read < 2; ++read) {
        const auto got = narrow ? workspace::optimizer_job_keeping_completed_member(
                                      store(), "run-1", "job-k", "runtime_outcome")
                                : workspace::optimizer_job(store(), "run-1", "job-k");
        // Where the text cannot be parsed, the read has to fail as well, so a value that was too
        // deep to keep is not quietly served from memory.
        ASSERT_EQ(got.ok(), parsed.ok());
        if (!parsed.ok()) continue;
        EXPECT_TRUE(identical(got->payload, *parsed))
            << quarn_optimizer_platform::json::write_compact(got->payload);
      }
    }
  }
  // Another text in the row since: the row's text is read.
  auto job = OptimizerJob::create("job-k", "run-1", OptimizerJobKind::Rollout);
  job.payload = Json{{"a", 1}};
  ASSERT_OK_AND_ASSIGN(const bool kept,
                       workspace::record_optimizer_job_keeping_payload(store(), std::move(job)));
  ASSERT_TRUE(kept);
  // Raw SQL goes around the recording functions, and no read has happened since the save, so
  // {"a":1} may still be held at this point. The read must notice that the text differs and return
  // {"a":2}.
  exec("UPDATE optimizer_jobs SET payload_json = '{\"a\":2}' WHERE job_id = 'job-k'");
  ASSERT_OK_AND_ASSIGN(const auto changed, workspace::optimizer_job(store(), "run-1", "job-k"));
  EXPECT_EQ(changed.payload, Json({{"a", 2}}));
}

// A completed job's member kept beside the text written reads back, through
// the read of that member alone, as exactly what another connection (which
// has nothing kept) reads from the same row, for member values the text
// writes otherwise or reads back as other types; one that would not read
// back so is not kept, nor is the member of a job that is not completed, and
// a whole read never takes it.
TEST_F(OptimizerJobsTest, KeptMembersReadAsAnotherConnectionReadsThem) {
  // A second store on the same file serves as the reference. It sees the same rows but did none of
  // the writing, so its answers come from the stored text.
  ASSERT_OK_AND_ASSIGN(auto other, WorkspaceStore::open(dir_.file("w.sqlite")));
  const auto nested = [](int levels) {
    Json value = Json::array();
    for (int level = 1; level < levels; ++level) {
      value = level % 2 == 0 ? Json::array({std::move(value)}) : Json{{"d", std::move(value)}};
    }
    return value;
  };
  // The member sits inside the payload object, which adds one level, so nested(kLimit - 1) is the
  // deepest value that can be read back and nested(kLimit) is one too deep.
  constexpr int kLimit = quarn_optimizer_platform::json_reader::Reader::kMaxDepth;
  struct Case {
    const char* name;
    Json value;
    // Holds for a completed job only. The check below combines it with the status, so under Failed
    // no case is expected to be kept.
    bool kept;
  };
  const Case kCases[] = {
      {"plain", Json{{"kind", "rollout_batch"}, {"outcomes", Json::array({Json{{"r", 0.5}}})}},
       true},
      {"numbers", Json{{"seed", std::int64_t{7}}, {"neg", std::int64_t{-1}}, {"nz", -0.0},
                       {"u", std::numeric_limits<std::uint64_t>::max()}, {"f", 1e-300}}, true},
      {"scalar", Json(std::int64_t{3}), true},
      {"nan", Json{{"n", std::nan("")}}, false},
      {"bad text", Json::array({"\xff\xfe"}), false},
      {"escapes", Json{{"ls", "\xe2\x80\xa8"}, {"nul", std::string("\0", 1)}}, true},
      {"deepest read", nested(kLimit - 1), true},
      {"too deep", nested(kLimit), false},
  };
  for (const auto status : {OptimizerJobStatus::Completed, OptimizerJobStatus::Failed}) {
    for (const auto& test_case : kCases) {
      SCOPED_TRACE(std::string(test_case.name) + " " +
                   std::string(jobs::optimizer_job_status_name(status)));
      auto job = OptimizerJob::create("job-m", "run-1", OptimizerJobKind::Rollout);
      job.status = status;
      // The member starts as null between two others, so the given text has to be placed in the
      // middle of the object with "a" and "z" intact around it.
      job.payload = Json{{"a", "before"}, {"runtime_outcome", nullptr}, {"z", 1}};
      const std::string member_text = quarn_optimizer_platform::json::write_compact(test_case.value);
      // A copy is made because the call takes the value by move, while the table entry is still
      // needed for the expected payload and for the second status.
      Json value = test_case.value;
      ASSERT_OK_AND_ASSIGN(const bool kept,
                           workspace::record_optimizer_job_keeping_member(
                               store(), job, "runtime_outcome", member_text, std::move(value)));
      EXPECT_EQ(kept, test_case.kept && status == OptimizerJobStatus::Completed);
      Json whole_payload = job.payload;
      whole_payload["runtime_outcome"] = test_case.value;
      // The text assembled from the ready-made member has to equal, byte for byte, what writing
      // the full payload in one go would give.
      EXPECT_EQ(text("SELECT payload_json FROM optimizer_jobs WHERE job_id = 'job-m'"),
                quarn_optimizer_platform::json::write_compact(whole_payload));
      // A whole read first leaves the member kept for the narrow one.
      for (const bool whole_first : {true, false}) {
        if (whole_first) {
          const auto mine = workspace::optimizer_job(store(), "run-1", "job-m");
          const auto theirs = workspace::optimizer_job(other, "run-1", "job-m");
          ASSERT_EQ(mine.ok(), theirs.ok());
          if (mine.ok()) {
            EXPECT_TRUE(identical(mine->payload, theirs->payload));
          }
        }
        const auto mine = workspace::optimizer_job_keeping_completed_member(
            store(), "run-1", "job-m", "runtime_outcome");
        const auto theirs = workspace::optimizer_job_keeping_completed_member(
            other, "run-1", "job-m", "runtime_outcome");
        ASSERT_EQ(mine.ok(), theirs.ok());
        if (!mine.ok()) {
          // A member nested too deeply is stored but cannot be read back, and then the two
          // connections must fail with the same message.
          EXPECT_EQ(mine.error().to_string(), theirs.error().to_string());
          continue;
        }
        EXPECT_TRUE(identical(mine->payload, theirs->payload))
            << quarn_optimizer_platform::json::write_compact(mine->payload);
        EXPECT_EQ(mine->status, theirs->status);
      }
    }
  }
}

TEST_F(OptimizerJobsTest, ClaimabilityByStatusAndRetryTime) {
  struct Case {
    const char* name;
    const char* status;
    // Pasted into the UPDATE without quotes, so it can be NULL or a datetime call that the
    // database evaluates with its own clock. The status, by contrast, is quoted where the
    // statement is built.
    const char* next_retry_at;  // SQL expression
    bool claimable;
  };
  // SQLite's datetime('now') has whole seconds, so the due case can be checked within the very
  // second it names. A retry time equal to now therefore has to count as due.
  const Case kCases[] = {
      {"pending", "pending", "NULL", true},
      {"retry without time", "retry_scheduled", "NULL", true},
      {"retry due", "retry_scheduled", "datetime('now')", true},
      {"retry in the future", "retry_scheduled", "datetime('now', '+3600 seconds')", false},
      {"leased", "leased", "NULL", false},
      {"failed", "failed", "NULL", false},
      {"completed", "completed", "NULL", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the lease that a successful claim in the previous round left on the row. With a
    // single job in the table, the UPDATE that follows needs no WHERE.
    stored("job-c", OptimizerJobStatus::Pending);
    exec(std::string("UPDATE optimizer_jobs SET status = '") + c.status +
         "', next_retry_at = " + c.next_retry_at);
    // Asked before claiming, because a successful claim changes the row. The question and the
    // claim have to agree for every case.
    ASSERT_OK_AND_ASSIGN(const bool claimable,
                         workspace::optimizer_job_claimable(store(), "run-1", "job-c"));
    EXPECT_EQ(claimable, c.claimable);
    ASSERT_OK_AND_ASSIGN(const auto claimed,
                         workspace::claim_optimizer_job(store(), "run-1", "job-c", "l", "w", 30));
    EXPECT_EQ(claimed.has_value(), c.claimable);
  }
}

TEST_F(OptimizerJobsTest, RunningMarkNeedsTheLease) {
  stored("job-1", OptimizerJobStatus::Pending);
  // A lease of 0 seconds ends at the moment it starts. The holder can still mark the job as
  // running below, and any renewed end is certain to be later than this one, even within the same
  // second.
  ASSERT_OK_AND_ASSIGN(auto claimed, workspace::claim_optimizer_job(store(), "run-1", "job-1",
                                                                    "lease-a", "worker-a", 0));
  ASSERT_TRUE(claimed.has_value());
  ASSERT_OK_AND_ASSIGN(auto wrong, workspace::mark_optimizer_job_running(store(), "run-1",
                                                                         "job-1", "lease-x", 60));
  EXPECT_FALSE(wrong.has_value());
  // A wrong lease id gives an empty result and leaves the row untouched, so a stranger cannot move
  // the job on.
  EXPECT_EQ(text("SELECT status FROM optimizer_jobs"), "leased");
  ASSERT_OK_AND_ASSIGN(auto running, workspace::mark_optimizer_job_running(
                                         store(), "run-1", "job-1", "lease-a", 60));
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->status, OptimizerJobStatus::Running);
  // Marking as running sets a new lease end, here 60 seconds from that call, and does not count as
  // another attempt.
  EXPECT_GT(*running->lease_expires_at, *claimed->lease_expires_at);
  EXPECT_EQ(running->attempt, 1u);
}

TEST_F(OptimizerJobsTest, RetriesClearTheLeaseAndStoreTheFailure) {
  stored("job-1", OptimizerJobStatus::Pending);
  ASSERT_OK(workspace::claim_optimizer_job(store(), "run-1", "job-1", "lease-a", "w", 60));
  ASSERT_OK(workspace::mark_optimizer_job_running(store(), "run-1", "job-1", "lease-a", 60));
  // Only the holder may hand the job back for a retry. With another lease id the call returns
  // nothing, and the job is still running under "lease-a" for the next call.
  ASSERT_OK_AND_ASSIGN(auto wrong_lease,
                       workspace::schedule_optimizer_job_retry(store(), "run-1", "job-1", "x", 5,
                                                               some_failure()));
  EXPECT_FALSE(wrong_lease.has_value());
  ASSERT_OK_AND_ASSIGN(auto retried,
                       workspace::schedule_optimizer_job_retry(store(), "run-1", "job-1",
                                                               "lease-a", 3600, some_failure()));
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->status, OptimizerJobStatus::RetryScheduled);
  // All five lease fields go together. A leftover worker or lease id would make a waiting job look
  // as if someone still held it.
  EXPECT_FALSE(retried->lease_id || retried->worker_id || retried->leased_at ||
               retried->lease_expires_at || retried->heartbeat_at);
  EXPECT_EQ(retried->failure, some_failure());
  // Scheduling a retry leaves the attempt alone; it is the next claim that raises it.
  EXPECT_EQ(retried->attempt, 1u);
  // The delay is 3600 seconds, and checking against 3500 leaves room for time passing between the
  // call and this query. The job is still the only one in the table, so no WHERE is needed.
  EXPECT_EQ(text("SELECT next_retry_at > datetime('now', '+3500 seconds') FROM optimizer_jobs"),
            "1");

  // A finished job must not be pulled back into the queue by a late retry request.
  stored("job-done", OptimizerJobStatus::Completed);
  ASSERT_OK_AND_ASSIGN(auto done, workspace::schedule_optimizer_job_retry(
                                      store(), "run-1", "job-done", "lease-a", 0, some_failure()));
  EXPECT_FALSE(done.has_value());
}

// This variant takes no lease id, as a failed or expired job has no holder to name. Its guard is
// the status alone, so pending, running and completed jobs come back as an empty result.
TEST_F(OptimizerJobsTest, TerminalRetryOnlyFromFailedOrExpired) {
  struct Case {
    OptimizerJobStatus status;
    bool moves;
  };
  const Case kCases[] = {{OptimizerJobStatus::Failed, true},
                         {OptimizerJobStatus::Expired, true},
                         {OptimizerJobStatus::Pending, false},
                         {OptimizerJobStatus::Completed, false},
                         {OptimizerJobStatus::Running, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(jobs::optimizer_job_status_name(c.status));
    stored("job-t", c.status);
    ASSERT_OK_AND_ASSIGN(auto job, workspace::schedule_terminal_optimizer_job_retry(
                                       store(), "run-1", "job-t", 0, some_failure()));
    ASSERT_EQ(job.has_value(), c.moves);
    if (job) {
      EXPECT_EQ(job->status, OptimizerJobStatus::RetryScheduled);
      EXPECT_FALSE(job->lease_id.has_value());
    }
  }
}

TEST_F(OptimizerJobsTest, RecoveryFollowsTheRetryPolicy) {
  // Both jobs have used one attempt. Under a policy of one that was the last, so the job expires;
  // under a policy of three it is scheduled again after a backoff of 2 seconds.
  stored_expired("job-once", 1, jobs::RetryPolicy::one_attempt());
  stored_expired("job-thrice", 1, jobs::RetryPolicy{3, 2, {}});
  ASSERT_OK_AND_ASSIGN(auto recovered, workspace::recover_expired_optimizer_jobs(store(), "run-1"));
  ASSERT_EQ(recovered.size(), 2u);
  // Same lease end: job id order.
  EXPECT_EQ(recovered[0].job_id, "job-once");
  EXPECT_EQ(recovered[0].status, OptimizerJobStatus::Expired);
  EXPECT_FALSE(recovered[0].next_retry_at.has_value());
  // The time the lease began stays on the job as a trace of the last holder, while the fields that
  // mark a current holder are cleared.
  EXPECT_EQ(recovered[0].leased_at, "1999-12-31 23:00:00");
  EXPECT_FALSE(recovered[0].lease_id || recovered[0].worker_id ||
               recovered[0].lease_expires_at || recovered[0].heartbeat_at);
  EXPECT_EQ(recovered[1].job_id, "job-thrice");
  EXPECT_EQ(recovered[1].status, OptimizerJobStatus::RetryScheduled);
  EXPECT_EQ(recovered[1].attempt, 1u);
  // The upper bound holds however slowly the test runs, because the clock in the query can only
  // have moved forward since recovery added its 2 seconds.
  EXPECT_EQ(text("SELECT next_retry_at > datetime('now') AND "
                 "next_retry_at <= datetime('now', '+2 seconds') FROM optimizer_jobs "
                 "WHERE job_id = 'job-thrice'"),
            "1");
  // A second pass finds nothing, since neither expired nor rescheduled jobs count as held any
  // more. Recovery can be repeated without moving a job twice.
  ASSERT_OK_AND_ASSIGN(auto again, workspace::recover_expired_optimizer_jobs(store(), "run-1"));
  EXPECT_TRUE(again.empty());
}

TEST_F(OptimizerJobsTest, RecoveryOrderAndWhatItLeavesAlone) {
  // The jobs are written as b, a, c and by id would come as a, b, c. The expected b, c, a can only
  // come from sorting by lease end first, then by id for the two that end at second 02.
  stored_expired("job-b", 1, jobs::RetryPolicy{2, 0, {}}, "2000-01-01 00:00:02");
  stored_expired("job-a", 1, jobs::RetryPolicy{2, 0, {}}, "2000-01-01 00:00:05");
  stored_expired("job-c", 1, jobs::RetryPolicy{2, 0, {}}, "2000-01-01 00:00:02");
  stored_expired("job-live", 1, jobs::RetryPolicy{2, 0, {}}, "2999-01-01 00:00:00");
  stored_expired("job-open", 1, jobs::RetryPolicy{2, 0, {}});
  // A running job without a lease end has nothing that could expire, so recovery leaves it alone.
  // The helper always fills in an end, hence the separate update.
  exec("UPDATE optimizer_jobs SET lease_expires_at = NULL WHERE job_id = 'job-open'");
  ASSERT_OK_AND_ASSIGN(auto recovered, workspace::recover_expired_optimizer_jobs(store(), "run-1"));
  std::vector<std::string> ids;
  for (const auto& job : recovered) ids.push_back(job.job_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"job-b", "job-c", "job-a"}));
  EXPECT_EQ(text("SELECT group_concat(status) FROM optimizer_jobs WHERE job_id IN "
                 "('job-live', 'job-open')"),
            "running,running");
}

// A holder known to be gone (its process died) gives its jobs back at once,
// whatever their lease says; other holders' jobs and finished jobs stay.
TEST_F(OptimizerJobsTest, ReleasingAWorkersJobsReturnsThemToTheQueueAtOnce) {
  // The leases run until 2999, so expiry cannot be what frees these jobs. The policy allows a
  // single attempt that is already used, and still the jobs return to the queue, whereas recovery
  // of an ended lease would expire them under the same policy.
  stored_expired("job-leased", 1, jobs::RetryPolicy::one_attempt(), "2999-01-01 00:00:00");
  stored_expired("job-running", 1, jobs::RetryPolicy::one_attempt(), "2999-01-01 00:00:00");
  stored_expired("job-other", 1, jobs::RetryPolicy::one_attempt(), "2999-01-01 00:00:00");
  exec("UPDATE optimizer_jobs SET status = 'leased' WHERE job_id = 'job-leased'");
  exec("UPDATE optimizer_jobs SET worker_id = 'gepa_inline_executor' "
       "WHERE job_id IN ('job-leased', 'job-running')");
  exec("UPDATE optimizer_jobs SET worker_id = 'service-slot' WHERE job_id = 'job-other'");
  stored("job-done", OptimizerJobStatus::Completed);
  // The finished job carries the same worker id as the released ones, so its status is the only
  // thing that keeps it out.
  exec("UPDATE optimizer_jobs SET worker_id = 'gepa_inline_executor' WHERE job_id = 'job-done'");

  ASSERT_OK_AND_ASSIGN(auto released, workspace::release_worker_optimizer_jobs(
                                          store(), "run-1", "gepa_inline_executor"));
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].job_id, "job-leased");
  EXPECT_EQ(released[1].job_id, "job-running");
  for (const auto& job : released) {
    SCOPED_TRACE(job.job_id);
    EXPECT_EQ(job.status, OptimizerJobStatus::RetryScheduled);
    // Releasing does not touch the attempt. The next claim of such a job would go on counting from
    // here.
    EXPECT_EQ(job.attempt, 1u);
    // The retry time is left empty as well, and a scheduled retry without a time can be claimed
    // straight away, as the check below confirms.
    EXPECT_FALSE(job.lease_id || job.worker_id || job.lease_expires_at || job.heartbeat_at ||
                 job.next_retry_at);
    ASSERT_OK_AND_ASSIGN(const bool claimable,
                         workspace::optimizer_job_claimable(store(), "run-1", job.job_id));
    EXPECT_TRUE(claimable);
  }
  EXPECT_EQ(text("SELECT status || ':' || worker_id FROM optimizer_jobs WHERE job_id = 'job-other'"),
            "running:service-slot");
  EXPECT_EQ(text("SELECT status FROM optimizer_jobs WHERE job_id = 'job-done'"), "completed");
  // Released jobs no longer name the worker, so calling this again for the same worker finds none
  // and does no harm.
  ASSERT_OK_AND_ASSIGN(auto again, workspace::release_worker_optimizer_jobs(
                                       store(), "run-1", "gepa_inline_executor"));
  EXPECT_TRUE(again.empty());
}

TEST_F(OptimizerJobsTest, MalformedPolicyStopsRecoveryBeforeAnyChange) {
  // The healthy job comes first in recovery order, ahead of the broken one. If rows were changed
  // one by one and kept, it would already have moved by the time the bad policy was met.
  stored_expired("job-a", 1, jobs::RetryPolicy{3, 0, {}});
  stored_expired("job-b", 1, jobs::RetryPolicy{3, 0, {}});
  exec("UPDATE optimizer_jobs SET retry_policy_json = '{\"backoff_seconds\":0}' "
       "WHERE job_id = 'job-b'");
  const auto recovered = workspace::recover_expired_optimizer_jobs(store(), "run-1");
  ASSERT_FALSE(recovered.ok());
  // Recovery reports a bad policy as a Json error, unlike reading the job, which wraps the same
  // problem in a Sqlite error.
  EXPECT_EQ(recovered.error().kind(), ErrorKind::Json);
  EXPECT_EQ(text("SELECT group_concat(status) FROM optimizer_jobs"), "running,running");
}

TEST_F(OptimizerJobsTest, ClaimTakesOverAnExpiredJobWithoutBackoff) {
  // A claim first deals with an ended lease in the way recovery does, then tries to take the job.
  // Without backoff both happen in one call, and the attempt goes from 1 to 2.
  stored_expired("job-a", 1, jobs::RetryPolicy{3, 0, {}});
  stored_expired("job-slow", 1, jobs::RetryPolicy{3, 3600, {}});
  ASSERT_OK_AND_ASSIGN(auto taken, workspace::claim_optimizer_job(store(), "run-1", "job-a",
                                                                  "lease-new", "worker-new", 30));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->attempt, 2u);
  EXPECT_EQ(taken->lease_id, "lease-new");
  ASSERT_OK_AND_ASSIGN(auto slow, workspace::claim_optimizer_job(store(), "run-1", "job-slow",
                                                                 "lease-new", "worker-new", 30));
  // With an hour of backoff the job is rescheduled but not yet due, so the claim returns nothing
  // although it has changed the row. An empty result does not mean that the job is as it was
  // before.
  EXPECT_FALSE(slow.has_value());
  EXPECT_EQ(text("SELECT status FROM optimizer_jobs WHERE job_id = 'job-slow'"),
            "retry_scheduled");
  // The old holder can no longer act on the job.
  ASSERT_OK_AND_ASSIGN(auto stale, workspace::mark_optimizer_job_running(
                                       store(), "run-1", "job-a", "lease-old", 30));
  EXPECT_FALSE(stale.has_value());
}

TEST_F(OptimizerJobsTest, TwoHandlesRacingOneClaimOneWins) {
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) stored("job-" + std::to_string(i), OptimizerJobStatus::Pending);
  const auto path = dir_.file("w.sqlite");
  // One counter per job, so that a double win on one job cannot be hidden by a job that nobody
  // won.
  std::atomic<int> wins[kJobs] = {};
  std::atomic<int> failures_seen{0};
  // Each thread opens its own handle, so the contest is settled in the database file and not by
  // anything shared in memory. Problems are only counted here and checked after the threads have
  // ended.
  auto worker = [&](const std::string& lease) {
    auto handle = WorkspaceStore::open_existing(path);
    if (!handle.ok()) {
      ++failures_seen;
      return;
    }
    for (int i = 0; i < kJobs; ++i) {
      auto claimed = workspace::claim_optimizer_job(*handle, "run-1", "job-" + std::to_string(i),
                                                    lease, lease, 60);
      if (!claimed.ok()) {
        // Losing a race has to show as an empty result. An error, for instance from a locked
        // database, counts as a failure of the test.
        ++failures_seen;
      } else if (claimed->has_value()) {
        ++wins[i];
      }
    }
  };
  // Both threads go through the jobs in the same order, which makes them meet on the same job as
  // often as possible.
  std::thread a(worker, "lease-a");
  std::thread b(worker, "lease-b");
  // Both threads must end before the counters are read, and before the locals they captured by
  // reference go out of scope.
  a.join();
  b.join();
  EXPECT_EQ(failures_seen.load(), 0);
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wins[i].load(), 1);
  }
  // An attempt of 1 on all 20 rows confirms from the database side that no job was claimed a
  // second time.
  EXPECT_EQ(text("SELECT count(*) FROM optimizer_jobs WHERE attempt = 1 AND status = 'leased'"),
            std::to_string(kJobs));
}

}  // namespace
