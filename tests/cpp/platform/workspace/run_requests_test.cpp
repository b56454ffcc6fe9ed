/*
 * Drives the run request queue through its life on a real SQLite file: submission, claim under a
 * lease, start, heartbeat, recorded result, and the end by completion, failure, cancellation or
 * recovery. The fixture opens a new store for each test and offers short helpers for submitting
 * and claiming. Tests often write rows directly with SQL to reach a state or a time that the
 * functions would take long to produce, call one workspace function, then read the columns back as
 * text. Most also look at the operations and resource lease rows that a call writes beside the
 * request, since these must change together with it.
 */
#include "platform/workspace.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "gepa/engine/version.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/config.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::ScratchDir;
using workspace::WorkspaceRunRequestStatus;
using workspace::WorkspaceStore;

// A null namespace or url leaves its key out of the configuration instead of storing a null, which
// is how the tests reach the values that submission fills in by itself.
Json config_for(const std::string& run_id, const Json& cache_namespace = Json(),
                const Json& url = "http://127.0.0.1:9000") {
  Json cache = {{"mode", "readwrite"}};
  if (!cache_namespace.is_null()) cache["namespace"] = cache_namespace;
  Json container = Json::object();
  if (!url.is_null()) container["url"] = url;
  return Json{{"run", {{"run_id", run_id}, {"output_dir", "/tmp/out"}}},
              {"container", container},
              {"cache", cache},
              {"gepa", {{"zeta", 1}, {"alpha", 2}}}};
}

// Each test gets its own store on its own file. The tests reach past the workspace functions
// through connection(), so the column names and stored texts used here are part of what they pin.
class RunRequestsTest : public ::testing::Test {
 protected:
  // store() dereferences the optional without a check, so it is valid from the point where this
  // has succeeded.
  void SetUp() override {
    auto opened = WorkspaceStore::open(path());
    ASSERT_OK(opened);
    store_.emplace(std::move(opened).value());
  }
  // The database is a file and not held in memory, so that the thread and process tests can open
  // further handles on the same data.
  std::string path() const { return dir_.file("service.sqlite"); }
  WorkspaceStore& store() { return *store_; }
  // Returns void because a fatal assertion returns from the function it stands in. A failure here
  // ends this helper and marks the test failed, but the calling test body goes on.
  void exec(const std::string& sql) { ASSERT_OK(store_->connection().exec(sql)); }
  // Gives the first column of the first row as text. SQL NULL, an empty result and a statement
  // that does not prepare come back as marker texts, so an expected value can tell "<null>" from
  // the JSON text "null". Floats keep their decimal point: a stored 2.0 reads as "2.0".
  std::string text(const std::string& sql) {
    auto statement = store_->connection().prepare(sql);
    EXPECT_TRUE(statement.ok()) << sql;
    if (!statement.ok()) return "<error>";
    auto has_row = statement->step();
    if (!has_row.ok() || !*has_row) return "<no row>";
    switch (statement->column_type(0)) {
      case quarn_optimizer_platform::sqlite::ColumnType::Null: return "<null>";
      case quarn_optimizer_platform::sqlite::ColumnType::Integer:
        return std::to_string(*statement->column_int64(0));
      case quarn_optimizer_platform::sqlite::ColumnType::Float:
        return quarn_optimizer_platform::json::format_float(*statement->column_double(0));
      default: return *statement->column_text(0);
    }
  }

  // Passes no identity, no idempotency key and no body digest, so two calls with the same run id
  // make two separate requests.
  WorkspaceRunRequestStatus submit(const std::string& run_id, const Json& cache_namespace = Json(),
                                   bool manual_step = false, std::int64_t priority = 0,
                                   const Json& url = "http://127.0.0.1:9000") {
    auto submitted = workspace::submit_run_config_with_identity(
        store(), config_for(run_id, cache_namespace, url), "http:gepa-service-v1", priority,
        manual_step, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(submitted.ok()) << submitted.error().to_string();
    return submitted->request;
  }

  // Uses the claim form that also takes manual-step requests. When nothing was claimed it returns
  // an empty record after the failed expectation, so callers can read its fields without first
  // testing an optional. A length of 0 seconds gives a lease that already counts as expired.
  WorkspaceRunRequestStatus claimed(const std::string& lease, std::uint64_t seconds = 60) {
    auto claim = workspace::claim_next_run_request(store(), lease, std::string("worker-1"), seconds);
    EXPECT_TRUE(claim.ok() && claim->has_value());
    return claim.ok() && claim->has_value() ? **claim : WorkspaceRunRequestStatus{};
  }

  // Declared before the store, because members are destroyed in reverse order: the database is
  // closed before the directory object that holds its file goes away.
  ScratchDir dir_;
  std::optional<WorkspaceStore> store_;
};

TEST(RunRequestIds, OperationIdsAndRuntimePin) {
  // The expected ids are written out so that a change in the derivation shows. An operation id
  // depends on the operation type and the request, so repeating an operation on a request gives
  // the same id and not a new one.
  EXPECT_EQ(quarn_optimizer_platform::operations::stable_id("operation",
                                                            {"claim_run_request", "runreq_1"}),
            "operation_a75509d62a53f663");
  EXPECT_EQ(quarn_optimizer_platform::operations::stable_id("operation",
                                                            {"heartbeat_run_request", "runreq_1"}),
            "operation_d5f6cefb430dedbc");
  const auto [version, digest] = workspace::optimizer_runtime_pin();
  EXPECT_EQ(version, quarn_gepa::engine::kVersion);
  // The digest is taken over the service name, a newline and the version. The version is spelled
  // out here, so changing the engine's version means changing this text too.
  EXPECT_EQ(digest, quarn_optimizer_platform::digest::sha256_hex("gepa-service-v1\n0.2.22"));
  EXPECT_EQ(workspace::optimizer_runtime_pin(), workspace::optimizer_runtime_pin());
  // Text that does not parse and text that is absent both come back as JSON null, so a caller
  // cannot tell the two apart by the result.
  EXPECT_EQ(workspace::parse_json_or_null(std::string("{x")), Json());
  EXPECT_EQ(workspace::parse_json_or_null(std::nullopt), Json());
  EXPECT_EQ(workspace::now_rfc3339().back(), 'Z');
}

TEST_F(RunRequestsTest, SubmissionColumnsAndLog) {
  const auto request = submit("run-a");
  // The id is the 7 characters of "runreq_" followed by 32 more.
  EXPECT_EQ(request.request_id.size(), 7u + 32u);
  EXPECT_EQ(request.request_id.rfind("runreq_", 0), 0u);
  EXPECT_EQ(request.status, "queued");
  // No namespace was given, so it is made from the run id: "gepa:" and "run-a". The run directory
  // below is likewise the output directory with the run id appended.
  EXPECT_EQ(request.cache_namespace, "gepa:run-a");
  EXPECT_EQ(request.cache_mode, "readwrite");
  EXPECT_EQ(request.run_dir, "/tmp/out/run-a");
  EXPECT_EQ(request.container_url, "http://127.0.0.1:9000");
  // The lease, its time and the runtime pin belong to a claim, so a freshly submitted request has
  // none of them.
  EXPECT_FALSE(request.lease_id || request.runtime_version || request.leased_at);
  // The stored text is compact with its keys sorted at each level: "alpha" comes before "zeta"
  // although the configuration was built the other way round.
  EXPECT_EQ(text("SELECT config_json FROM run_requests"),
            "{\"cache\":{\"mode\":\"readwrite\"},\"container\":{\"url\":\"http://127.0.0.1:9000\"},"
            "\"gepa\":{\"alpha\":2,\"zeta\":1},\"run\":{\"output_dir\":\"/tmp/out\",\"run_id\":"
            "\"run-a\"}}");
  // Submission logs an operation that is already completed. Without a key from the caller, its
  // idempotency key is put together from "submit", the run id and the source text passed in.
  EXPECT_EQ(text("SELECT operation_type || '|' || idempotency_key || '|' || status || '|' || "
                 "attempt || '|' || metadata_json FROM operations"),
            "submit_run_request|submit:run-a:http:gepa-service-v1|completed|1|{}");
  ASSERT_OK_AND_ASSIGN(auto config,
                       workspace::run_request_config_json(store(), request.request_id));
  EXPECT_EQ(config, config_for("run-a"));

  // The leading space of the namespace survives, so submission does not trim it, and a
  // configuration without a url is stored with an empty one instead of being refused.
  const auto blank = submit("run-b", " ns", true, 0, Json());
  EXPECT_EQ(blank.cache_namespace, " ns");
  EXPECT_EQ(blank.container_url, "");
  EXPECT_TRUE(blank.manual_step);

  // The identity's campaign_id is a number here. The request's field stays empty because a value
  // of the wrong type is not converted, while the operation's metadata below keeps the identity
  // exactly as it was given.
  auto with_identity = workspace::submit_run_config_with_identity(
      store(), config_for("run-c"), "cfg.toml", 3, false,
      Json{{"campaign_id", 7}, {"supersedes_request_id", "runreq_old"}}, std::nullopt,
      std::nullopt);
  ASSERT_OK(with_identity);
  EXPECT_FALSE(with_identity->request.campaign_id.has_value());
  EXPECT_EQ(with_identity->request.supersedes_request_id, "runreq_old");
  EXPECT_EQ(text("SELECT metadata_json FROM operations WHERE run_id = 'run-c'"),
            "{\"campaign_id\":7,\"supersedes_request_id\":\"runreq_old\"}");

  const auto again = submit("run-a");
  EXPECT_NE(again.request_id, request.request_id);
  // Gives both requests the same submission time, which leaves the request id to decide. The
  // larger id wins, so the expectation takes the maximum instead of assuming that the second
  // submission is the newer one.
  exec("UPDATE run_requests SET submitted_at = '2024-01-01 00:00:00' WHERE run_id = 'run-a'");
  ASSERT_OK_AND_ASSIGN(auto newest, workspace::run_request_by_run_id(store(), "run-a"));
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->request_id, std::max(again.request_id, request.request_id));
}

TEST_F(RunRequestsTest, StoredConfigurationDecodesIntoTheRecord) {
  // A complete configuration is needed for the round trip: the record is stored as JSON, decoded
  // again by run_request_config, and both are compared in their JSON form.
  auto admitted = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
  admitted.run.run_id = "run-decoded";
  admitted.run.output_dir = "/tmp/out";
  ASSERT_OK_AND_ASSIGN(auto submitted,
                       workspace::submit_run_config_with_identity(
                           store(), admitted.to_json(), "http:gepa-service-v1", 0, false,
                           std::nullopt, std::nullopt, std::nullopt));
  ASSERT_OK_AND_ASSIGN(auto decoded,
                       workspace::run_request_config(store(), submitted.request.request_id));
  EXPECT_EQ(decoded.to_json(), admitted.to_json());

  // A stored configuration with a key the record does not know (here the
  // partial fixture of the other tests) is a JSON-kind error, not a
  // half-decoded record.
  const auto partial = submit("run-partial");
  const auto refused = workspace::run_request_config(store(), partial.request_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Json);
  // Text that is not JSON at all gives the same error kind as JSON with a key the record does not
  // know, so callers have one kind to handle for both.
  exec("UPDATE run_requests SET config_json = 'not json' WHERE run_id = 'run-decoded'");
  const auto garbled = workspace::run_request_config(store(), submitted.request.request_id);
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().kind(), ErrorKind::Json);
}

TEST_F(RunRequestsTest, OperationEntryForm) {
  const auto request = submit("run-a");
  // The pause has to come first, because resuming a request that is merely queued is refused.
  ASSERT_OK(workspace::mark_run_request_paused(store(), request.request_id, "why", 60));
  ASSERT_OK(workspace::mark_run_request_resumed(store(), request.request_id));
  // The id can be computed again from the operation type and the request, which is how the row is
  // found without the resume call having to return it.
  const std::string id = quarn_optimizer_platform::operations::stable_id(
      "operation", {"resume_run_request", request.request_id});
  // operation_json repeats the row as one document. The missing idempotency key appears in it as a
  // JSON null, while the column itself, read further down, holds SQL NULL.
  EXPECT_EQ(text("SELECT operation_json FROM operations WHERE operation_id = '" + id + "'"),
            "{\"attempt\":1,\"idempotency_key\":null,\"metadata\":{},\"operation_id\":\"" + id +
                "\",\"operation_type\":\"resume_run_request\",\"run_id\":\"run-a\","
                "\"schema_version\":\"operation_record.v1\",\"status\":\"completed\","
                "\"subject_id\":\"" +
                request.request_id + "\",\"subject_type\":\"run_request\"}");
  // In SQL, joining NULL to text gives NULL. Without ifnull the missing key would hide the
  // metadata as well.
  EXPECT_EQ(text("SELECT ifnull(idempotency_key, 'NULL') || ' ' || metadata_json FROM operations "
                 "WHERE operation_id = '" + id + "'"),
            "NULL {}");
}

TEST_F(RunRequestsTest, ReadsOfMissingAndOddRows) {
  // A missing request is answered differently by each reader: run_request gives a configuration
  // error that names the id, run_request_status succeeds with an empty optional, and the two
  // configuration readers give an error of the Sqlite kind. Callers that tell these cases apart
  // depend on the difference.
  const auto missing = workspace::run_request(store(), "runreq_none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "configuration error: run request does not exist: runreq_none");
  ASSERT_OK_AND_ASSIGN(auto status, workspace::run_request_status(store(), "runreq_none"));
  EXPECT_FALSE(status.has_value());
  const auto config = workspace::run_request_config(store(), "runreq_none");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(workspace::run_request_config_json(store(), "runreq_none").error().kind(),
            ErrorKind::Sqlite);

  const auto request = submit("run-a");
  // One damaged column does not make the row unreadable: usage that is not JSON reads as null. A
  // manual_step of 2 reads as true, so the flag is tested for being nonzero and not for being 1.
  exec("UPDATE run_requests SET usage_json = 'not json', manual_step = 2");
  ASSERT_OK_AND_ASSIGN(auto read, workspace::run_request(store(), request.request_id));
  EXPECT_TRUE(read.usage.is_null());
  EXPECT_TRUE(read.result.is_null() && read.error.is_null());
  EXPECT_TRUE(read.manual_step);
}

TEST_F(RunRequestsTest, IdempotentSubmission) {
  // The run id and the configuration stay the same through the whole test, so the key and the body
  // digest alone decide. The same key with the same digest returns the first request with created
  // false, and the same key with another digest is a conflict.
  auto first = workspace::submit_run_config_with_identity(
      store(), config_for("run-a"), "p", 0, false, std::nullopt, std::string("key-1"),
      std::string("digest-a"));
  ASSERT_OK(first);
  EXPECT_TRUE(first->created);
  auto same = workspace::submit_run_config_with_identity(store(), config_for("run-a"), "p", 0,
                                                         false, std::nullopt,
                                                         std::string("key-1"),
                                                         std::string("digest-a"));
  ASSERT_OK(same);
  EXPECT_FALSE(same->created);
  EXPECT_EQ(same->request.request_id, first->request.request_id);
  // The quote character is part of the key, so this is a different key and makes a second request.
  // Together with the first it accounts for the two rows counted below; the repeat and the
  // conflict add none.
  const auto other = workspace::submit_run_config_with_identity(
      store(), config_for("run-a"), "p", 0, false, std::nullopt, std::string("key-1\""),
      std::string("digest-a"));
  ASSERT_OK(other);
  const auto conflict = workspace::submit_run_config_with_identity(
      store(), config_for("run-a"), "p", 0, false, std::nullopt, std::string("key-1"),
      std::string("digest-b"));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().to_string(),
            "configuration error: idempotency_conflict: key \"key-1\" was already used with a "
            "different body");
  EXPECT_EQ(text("SELECT count(*) FROM run_requests"), "2");
  // Looking the key up after the conflict still finds the first digest, so the refused submission
  // did not overwrite it.
  ASSERT_OK_AND_ASSIGN(auto by_key, workspace::run_request_by_idempotency_key(store(), "key-1"));
  ASSERT_TRUE(by_key.has_value());
  EXPECT_EQ(by_key->request_body_sha256, "digest-a");
}

TEST_F(RunRequestsTest, EightThreadsOneKeyOneRequest) {
  std::vector<std::thread> threads;
  // The threads add to these counters at the same time, so they are atomic. The expectations are
  // checked on the main thread after all have been joined.
  std::atomic<int> created{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread opens a handle of its own, so the race is settled by the database and not by
      // sharing one connection.
      auto handle = WorkspaceStore::open_existing(path());
      if (!handle.ok()) {
        ++failed;
        return;
      }
      auto submitted = workspace::submit_run_config_with_identity(
          *handle, config_for("run-a"), "p", 0, false, std::nullopt, std::string("shared-key"),
          std::string("same-body"));
      if (!submitted.ok()) {
        ++failed;
      } else if (submitted->created) {
        ++created;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The seven that lose the race must still succeed: they get the existing request back with
  // created false, not an error about a locked database or a duplicate key.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(text("SELECT count(*) FROM run_requests"), "1");
}

// The requests a claim passes over (those a slot of this process put back in
// the queue, its proposer's needs missing) are asked for under the claim's
// write lock: asked before it, a request another slot named and put back
// meanwhile was claimed again, and shown running for a moment.
TEST_F(RunRequestsTest, TheRequestsPassedOverAreAskedUnderTheClaimsLock) {
  const auto held = submit("run-held");
  submit("run-other");
  // Every request is first set to second 5 and the held one is then moved back to second 1. That
  // puts the held request first in claim order, so getting the other one shows that it was really
  // passed over.
  exec("UPDATE run_requests SET submitted_at = '2024-01-01 00:00:05'");
  exec("UPDATE run_requests SET submitted_at = '2024-01-01 00:00:01' WHERE run_id = 'run-held'");
  bool asked = false;
  bool under_the_lock = false;
  ASSERT_OK_AND_ASSIGN(auto claimed,
                       workspace::claim_next_auto_run_request_passing_over(
                           store(), "lease", std::nullopt, 60, [&] {
                             asked = true;
                             // sqlite3_get_autocommit returns 0 while a transaction is open on the
                             // connection. The callback runs inside the claim, so a 0 here means
                             // the claim's transaction had already begun when the list was asked
                             // for.
                             under_the_lock = sqlite3_get_autocommit(
                                                  store().connection().handle()) == 0;
                             return std::vector<std::string>{held.request_id};
                           }));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->run_id, "run-other");
  EXPECT_TRUE(asked);
  EXPECT_TRUE(under_the_lock)
      << "the requests passed over were asked outside the claim's transaction";
  // Being passed over leaves the request as it was, still queued for a later claim.
  EXPECT_EQ(text("SELECT status FROM run_requests WHERE run_id = 'run-held'"), "queued");
}

TEST_F(RunRequestsTest, ClaimOrderManualStepAndPin) {
  // The four share an empty namespace, which does not block, so the order of the claims depends on
  // priority, submission time and the manual-step flag alone.
  const auto low = submit("run-low", "", false, 0);
  const auto high_late = submit("run-high-late", "", false, 5);
  const auto high_early = submit("run-high-early", "", false, 5);
  const auto manual = submit("run-manual", "", true, 9);
  // After these two updates the requests of priority 5 differ by time: run-high-early has second
  // 1, run-high-late has second 5.
  exec("UPDATE run_requests SET submitted_at = '2024-01-01 00:00:05'");
  exec("UPDATE run_requests SET submitted_at = '2024-01-01 00:00:01' WHERE run_id = "
       "'run-high-early'");
  // Gives one request a runtime pin before it is claimed, to show below that a claim keeps an
  // existing pin instead of replacing it with the current one.
  exec("UPDATE run_requests SET runtime_version = 'old', runtime_digest = 'old-digest' "
       "WHERE run_id = 'run-high-early'");

  auto claim = [&](bool manual_allowed) -> std::string {
    auto result = manual_allowed
                      ? workspace::claim_next_run_request(store(), "lease", std::nullopt, 60)
                      : workspace::claim_next_auto_run_request(store(), "lease", std::nullopt, 60);
    EXPECT_TRUE(result.ok());
    return result.ok() && result->has_value() ? (*result)->run_id : "<none>";
  };
  // Priority comes first and the earlier submission breaks a tie: priority 5 at second 1, priority
  // 5 at second 5, then priority 0. The automatic claim then finds nothing although run-manual
  // still waits with priority 9, the highest of all; the other claim form takes it.
  EXPECT_EQ(claim(false), "run-high-early");
  EXPECT_EQ(text("SELECT runtime_version || '/' || runtime_digest FROM run_requests "
                 "WHERE run_id = 'run-high-early'"),
            "old/old-digest");
  EXPECT_EQ(claim(false), "run-high-late");
  EXPECT_EQ(claim(false), "run-low");
  EXPECT_EQ(claim(false), "<none>");
  EXPECT_EQ(claim(true), "run-manual");
  EXPECT_EQ(claim(true), "<none>");

  ASSERT_OK_AND_ASSIGN(auto pinned, workspace::run_request(store(), low.request_id));
  const auto [version, digest] = workspace::optimizer_runtime_pin();
  // This request had no pin, so the claim wrote the current version and digest into it. No worker
  // was named, so the worker stays empty and the operation's metadata has no worker_id member.
  EXPECT_EQ(pinned.runtime_version, version);
  EXPECT_EQ(pinned.runtime_digest, digest);
  EXPECT_FALSE(pinned.worker_id.has_value());
  EXPECT_FALSE(pinned.pause_expires_at.has_value());
  EXPECT_EQ(text("SELECT metadata_json FROM operations WHERE operation_type = "
                 "'claim_run_request' AND subject_id = '" + low.request_id + "'"),
            "{}");
  // The lease end is counted from leased_at and not from a second reading of the clock, so the two
  // differ by exactly 60 seconds on all four claimed rows.
  EXPECT_EQ(text("SELECT count(*) FROM run_requests WHERE lease_expires_at = "
                 "datetime(leased_at, '+60 seconds')"),
            "4");
  (void)high_late;
  (void)manual;
}

TEST_F(RunRequestsTest, NamespaceBlocking) {
  const auto holder = submit("run-holder", "shared");
  const auto blocked = submit("run-blocked", "shared");
  const auto other = submit("run-other", "elsewhere");
  // The CASE supplies the last digit of the time, giving seconds 1, 2 and 3. The claim order is
  // therefore holder, blocked, other, and any departure from it below comes from the namespace.
  exec("UPDATE run_requests SET submitted_at = '2024-01-01 00:00:0' || "
       "CASE run_id WHEN 'run-holder' THEN '1' WHEN 'run-blocked' THEN '2' ELSE '3' END");
  EXPECT_EQ(claimed("lease-1").run_id, "run-holder");
  // Moves the holder from leased to running with an hour's lease. A running request holds its
  // namespace just as a leased one does.
  ASSERT_OK(workspace::mark_run_request_started_for_lease(store(), holder.request_id, "lease-1",
                                                          3600));
  // The blocked request is skipped for the next in claim order.
  EXPECT_EQ(claimed("lease-2").run_id, "run-other");
  // run-blocked is the one request still queued, and its namespace is held. The claim succeeds
  // with an empty optional, the same answer as for an empty queue.
  ASSERT_OK_AND_ASSIGN(auto none, workspace::claim_next_run_request(store(), "l", std::nullopt, 60));
  EXPECT_FALSE(none.has_value());
  // A paused holder does not block.
  ASSERT_OK(workspace::mark_run_request_paused(store(), holder.request_id, "pause_requested", 600));
  // Pausing gave up the holder's lease, so the namespace "shared" is free although the holder has
  // not finished.
  EXPECT_EQ(claimed("lease-3").run_id, "run-blocked");
  (void)other;

  // An expired lease does not block; empty namespaces never block.
  const auto empty_a = submit("run-empty-a", "");
  const auto empty_b = submit("run-empty-b", "");
  // The far-off lease end makes run-empty-a a live holder beyond doubt. Its namespace is the empty
  // string, the same as that of run-empty-b, which is claimed all the same.
  exec("UPDATE run_requests SET status = 'running', lease_id = 'x', lease_expires_at = "
       "'2999-01-01 00:00:00' WHERE run_id = 'run-empty-a'");
  EXPECT_EQ(claimed("lease-4").run_id, "run-empty-b");
  (void)empty_a;
  (void)empty_b;
}

TEST_F(RunRequestsTest, HolderWithoutLeaseEndBlocksItsNamespace) {
  submit("run-holder", "ns");
  submit("run-waiting", "ns");
  // A lease without an end counts as still running: recovery leaves it alone and the namespace
  // stays blocked, so the claim that follows finds nothing.
  exec("UPDATE run_requests SET status = 'running', lease_id = 'l', lease_expires_at = NULL "
       "WHERE run_id = 'run-holder'");
  ASSERT_OK_AND_ASSIGN(auto none, workspace::claim_next_run_request(store(), "l2", std::nullopt, 60));
  EXPECT_FALSE(none.has_value());
  // With an end in the past the same holder can be recovered. The claim does this itself before it
  // chooses, so no separate recovery call is needed.
  exec("UPDATE run_requests SET lease_expires_at = datetime('now', '-5 seconds') "
       "WHERE run_id = 'run-holder'");
  // Recovery returns the holder to the queue first; the earlier submission wins.
  ASSERT_OK_AND_ASSIGN(auto claimed_after,
                       workspace::claim_next_run_request(store(), "l3", std::nullopt, 60));
  ASSERT_TRUE(claimed_after.has_value());
  // One of the two requests is leased and the other waits, so the namespace has a single holder
  // again after the recovery.
  EXPECT_EQ(text("SELECT count(*) FROM run_requests WHERE status = 'leased'"), "1");
}

TEST_F(RunRequestsTest, ResourceLeasesFollowTheRequest) {
  const auto request = submit("run-a", "ns");
  // A claim writes one resource lease for the container url and one for the cache namespace, in
  // that order. Ordering by rowid below shows the order in which they were inserted.
  const auto leased = claimed("lease-1", 60);
  EXPECT_EQ(text("SELECT group_concat(resource_kind || ':' || resource_id || ':' || status || ':' "
                 "|| subject_type, ',') FROM (SELECT * FROM resource_leases ORDER BY rowid)"),
            "container_url:http://127.0.0.1:9000:active:run_request,"
            "cache_namespace:ns:active:run_request");
  EXPECT_EQ(text("SELECT count(DISTINCT resource_lease_id) FROM resource_leases"), "2");
  EXPECT_EQ(text("SELECT metadata_json FROM resource_leases LIMIT 1"), "{\"worker_id\":\"worker-1\"}");
  // Both rows must carry the same end as the request's own lease. The heartbeat below has to move
  // all three together, and it does so by updating the two rows rather than adding new ones.
  EXPECT_EQ(text("SELECT count(*) FROM resource_leases WHERE lease_expires_at = '" +
                 *leased.lease_expires_at + "'"),
            "2");

  ASSERT_OK_AND_ASSIGN(auto renewed,
                       workspace::heartbeat_run_request(store(), request.request_id, "lease-1", 7200));
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(text("SELECT count(*) FROM resource_leases"), "2");
  EXPECT_EQ(text("SELECT count(*) FROM resource_leases WHERE lease_expires_at = '" +
                 *renewed->lease_expires_at + "'"),
            "2");

  // Lease runs out, recovery expires the rows, a new claim adds two more.
  exec("UPDATE run_requests SET lease_expires_at = datetime('now', '-1 seconds')");
  EXPECT_EQ(claimed("lease-2").request_id, request.request_id);
  EXPECT_EQ(text("SELECT group_concat(lease_id || ':' || status, ',') FROM "
                 "(SELECT * FROM resource_leases ORDER BY lease_id, resource_kind)"),
            "lease-1:expired,lease-1:expired,lease-2:active,lease-2:active");
  // Releasing touches the rows that are still active: those of lease-2 become released, while
  // those of lease-1 keep expired and so still tell how that lease ended.
  ASSERT_OK(workspace::update_resource_leases_for_request(store(), request.request_id, "released"));
  EXPECT_EQ(text("SELECT group_concat(status, ',') FROM "
                 "(SELECT * FROM resource_leases ORDER BY lease_id, resource_kind)"),
            "expired,expired,released,released");
  // The claim operation's id comes from its type and the request, so the second claim took over
  // the row of the first. Its idempotency key is the lease id, now lease-2.
  EXPECT_EQ(text("SELECT idempotency_key || ' ' || metadata_json FROM operations WHERE "
                 "operation_type = 'claim_run_request'"),
            "lease-2 {\"worker_id\":\"worker-1\"}");

  // Blank resources give no row.
  submit("run-blank", "   ", false, 0, "");
  // Clears the rows of run-a so that the count speaks for the next claim alone. That claim takes
  // run-blank, since run-a is still held under lease-2. A namespace of spaces and an empty url
  // both count as blank.
  exec("DELETE FROM resource_leases");
  claimed("lease-3");
  EXPECT_EQ(text("SELECT count(*) FROM resource_leases"), "0");
}

TEST_F(RunRequestsTest, ZeroSecondLeaseIsRecoveredToTheQueue) {
  const auto request = submit("run-a", "ns");
  // The lease ends at the moment it begins, which brings about an expiry without waiting for the
  // clock.
  claimed("lease-1", 0);
  // Lease end equal to now counts as expired: the heartbeat refuses it.
  ASSERT_OK_AND_ASSIGN(auto beat,
                       workspace::heartbeat_run_request(store(), request.request_id, "lease-1", 60));
  EXPECT_FALSE(beat.has_value());
  // Listing the requests does not recover anything, so the expired request still shows as leased.
  // Looking it up by run id does recover it first, and the same row then reads as queued.
  ASSERT_OK_AND_ASSIGN(auto listed, workspace::run_requests(store()));
  EXPECT_EQ(listed.at(0).status, "leased");
  ASSERT_OK_AND_ASSIGN(auto by_run, workspace::run_request_by_run_id(store(), "run-a"));
  ASSERT_TRUE(by_run.has_value());
  EXPECT_EQ(by_run->status, "queued");
  // Recovery clears the lease, the worker and the lease end so that the request can be claimed
  // again, but keeps leased_at as a trace of the earlier claim.
  EXPECT_FALSE(by_run->lease_id || by_run->worker_id || by_run->lease_expires_at);
  EXPECT_TRUE(by_run->leased_at.has_value());
  EXPECT_EQ(text("SELECT error_json FROM run_requests"),
            "{\"reason_code\":\"lease_expired\",\"recovered_from_status\":\"leased\"}");
  EXPECT_EQ(text("SELECT metadata_json FROM operations WHERE operation_type = "
                 "'recover_run_request'"),
            "{\"recovered_from_status\":\"leased\"}");
  // The lookup already returned the request to the queue, so a second recovery finds nothing to
  // do.
  ASSERT_OK_AND_ASSIGN(auto second, workspace::recover_expired_run_requests(store()));
  EXPECT_TRUE(second.empty());

  // Expired while running: the start time goes too.
  claimed("lease-2", 0);
  // Sets the running status and a start time by hand, since the start call made under a lease that
  // has already run out would not reach this state.
  exec("UPDATE run_requests SET status = 'running', started_at = datetime('now')");
  ASSERT_OK_AND_ASSIGN(auto recovered, workspace::recover_expired_run_requests(store()));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_FALSE(recovered[0].started_at.has_value());
  EXPECT_EQ(recovered[0].error,
            (Json{{"reason_code", "lease_expired"}, {"recovered_from_status", "running"}}));

  // Completing after such a recovery clears the error.
  claimed("lease-3", 60);
  ASSERT_OK_AND_ASSIGN(auto done, workspace::mark_run_request_completed_for_lease(
                                      store(), request.request_id, "lease-3"));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->error.is_null());
  // The rows of the first two leases were expired by recovery and those of lease-3 were released
  // by the completion, so none is left active.
  EXPECT_EQ(text("SELECT count(*) FROM resource_leases WHERE status = 'active'"), "0");
}

TEST_F(RunRequestsTest, RecoveryOrderAndWhatItSkips) {
  std::vector<std::string> ids;
  for (const char* run : {"run-1", "run-2", "run-3", "run-4"}) ids.push_back(submit(run).request_id);
  // All four start as leased with an end long past, and the next two updates take two of them out
  // of reach: run-4 has no lease end and run-3 is paused with no pause end. A missing end means no
  // expiry in both cases.
  exec("UPDATE run_requests SET status = 'leased', lease_id = 'l', "
       "lease_expires_at = '2000-01-01 00:00:00'");
  exec("UPDATE run_requests SET lease_expires_at = NULL WHERE run_id = 'run-4'");
  exec("UPDATE run_requests SET status = 'paused', lease_id = NULL, lease_expires_at = NULL, "
       "pause_expires_at = NULL WHERE run_id = 'run-3'");
  ASSERT_OK_AND_ASSIGN(auto recovered, workspace::recover_expired_run_requests(store()));
  ASSERT_EQ(recovered.size(), 2u);
  // The recovered requests come back in order of request id, which need not be the order in which
  // they were submitted.
  EXPECT_LT(recovered[0].request_id, recovered[1].request_id);
  EXPECT_EQ(text("SELECT status FROM run_requests WHERE run_id = 'run-3'"), "paused");
  EXPECT_EQ(text("SELECT status FROM run_requests WHERE run_id = 'run-4'"), "leased");
}

TEST_F(RunRequestsTest, ZeroSecondPauseIsCancelled) {
  const auto request = submit("run-a", "ns");
  claimed("lease-1", 60);
  // A pause of 0 seconds ends at once. It still goes through the paused status first and gives up
  // the lease together with both of its resource rows.
  ASSERT_OK_AND_ASSIGN(auto paused, workspace::mark_run_request_paused(
                                        store(), request.request_id, "pause_requested", 0));
  EXPECT_EQ(paused.status, "paused");
  EXPECT_FALSE(paused.lease_id.has_value());
  EXPECT_EQ(text("SELECT group_concat(status) FROM resource_leases"), "released,released");
  // The worker that held the lease learns of the pause this way: its heartbeat succeeds as a call
  // but returns no request.
  ASSERT_OK_AND_ASSIGN(auto beat,
                       workspace::heartbeat_run_request(store(), request.request_id, "lease-1", 60));
  EXPECT_FALSE(beat.has_value());
  // A pause that runs out ends the request for good as cancelled, unlike an expired lease, which
  // sends the request back to the queue.
  ASSERT_OK_AND_ASSIGN(auto recovered, workspace::recover_expired_run_requests(store()));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].status, "cancelled");
  EXPECT_TRUE(recovered[0].finished_at.has_value());
  EXPECT_FALSE(recovered[0].pause_expires_at.has_value());
  EXPECT_EQ(text("SELECT error_json FROM run_requests"), "{\"reason\":\"pause_timeout\"}");
  // The IS NULL test gives 1 for a missing key, which keeps the joined text from turning into
  // NULL.
  EXPECT_EQ(text("SELECT (idempotency_key IS NULL) || ' ' || metadata_json FROM operations "
                 "WHERE operation_type = 'cancel_run_request'"),
            "1 {\"reason\":\"pause_timeout\"}");
}

TEST_F(RunRequestsTest, OrphansGoBackToTheQueueOnceThenFailWithTheCrashRecord) {
  // With nothing leased or running there are no orphans, and the call leaves no operation behind
  // either.
  ASSERT_OK_AND_ASSIGN(auto none,
                       workspace::recover_orphaned_run_requests(store(), Json::object()));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(text("SELECT count(*) FROM operations"), "0");

  // Two requests share one run id, which shows below as "run-x" listed twice: the list has an
  // entry for each held request, not for each different run.
  const auto a = submit("run-x");
  const auto b = submit("run-x");
  const auto queued = submit("run-y");
  // Puts a request into a held state without a lease end. Recovery by expiry would pass over such
  // a row; recovery of orphans goes by the status. The start time is set even for a leased
  // request, so that its being kept or cleared can be seen.
  const auto hold = [&](const std::string& request_id, const char* status) {
    exec(std::string("UPDATE run_requests SET status = '") + status +
         "', lease_id = 'l', worker_id = 'w', lease_expires_at = NULL, "
         "started_at = datetime('now') WHERE request_id = '" + request_id + "'");
  };
  hold(a.request_id, "running");
  hold(b.request_id, "leased");
  const Json crash{{"pid", 12}, {"cause", "old"}};
  ASSERT_OK_AND_ASSIGN(auto first, workspace::recover_orphaned_run_requests(store(), crash));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_LT(first[0].request_id, first[1].request_id);
  for (const auto& row : first) {
    SCOPED_TRACE(row.request_id);
    // The result is ordered by request id, so a row has to be matched by its id and not by its
    // place.
    const bool was_running = row.request_id == a.request_id;
    EXPECT_EQ(row.status, "queued");
    EXPECT_FALSE(row.lease_id.has_value());
    EXPECT_FALSE(row.finished_at.has_value());
    // A running request begins again when claimed; a leased one never began.
    EXPECT_EQ(row.started_at.has_value(), !was_running);
    // The crash record is merged with the details of each request. Its pid is kept, its own cause
    // "old" is replaced by "service_crash", and the count of 1 belongs to this request alone, not
    // to the two orphaned together.
    EXPECT_EQ(row.error, (Json{{"pid", 12},
                               {"cause", "service_crash"},
                               {"leased_run_ids", Json::array({"run-x", "run-x"})},
                               {"orphaned_count", 1},
                               {"recovered_from_status", was_running ? "running" : "leased"}}));
  }
  EXPECT_EQ(text("SELECT status FROM run_requests WHERE request_id = '" + queued.request_id + "'"),
            "queued");
  // The operation carries a reason_code, which tells this recovery apart from one after an expired
  // lease, whose metadata has the earlier status alone.
  EXPECT_EQ(text("SELECT group_concat(metadata_json) FROM operations "
                 "WHERE operation_type = 'recover_run_request' AND subject_id = '" +
                 a.request_id + "'"),
            R"({"reason_code":"service_crash","recovered_from_status":"running"})");

  // Orphaned again (and one request that was not held the first time): the
  // request orphaned before fails, the other goes back to the queue.
  hold(a.request_id, "running");
  // The two requests are orphaned in the same call but have different histories: the first goes
  // from a count of 1 to 2 and fails, the second from 0 to 1 and is queued again.
  hold(queued.request_id, "running");
  ASSERT_OK_AND_ASSIGN(auto second, workspace::recover_orphaned_run_requests(store(), crash));
  ASSERT_EQ(second.size(), 2u);
  const auto& failed = second[0].request_id == a.request_id ? second[0] : second[1];
  const auto& requeued = second[0].request_id == a.request_id ? second[1] : second[0];
  EXPECT_EQ(failed.status, "failed");
  EXPECT_TRUE(failed.finished_at.has_value());
  EXPECT_EQ(failed.error.at("cause"), "service_crash");
  EXPECT_EQ(failed.error.at("orphaned_count"), 2);
  EXPECT_EQ(failed.error.at("pid"), 12);
  // The message names the number of times the request was orphaned, so its text changes with the
  // count.
  EXPECT_NE(failed.error.at("message").get<std::string>().find("2 times"), std::string::npos);
  EXPECT_EQ(requeued.status, "queued");
  EXPECT_EQ(requeued.error.at("orphaned_count"), 1);
  const auto orphaned_count = [&](const std::string& request_id) {
    return text("SELECT orphaned_count FROM run_requests WHERE request_id = '" + request_id + "'");
  };
  // The count lives in a column of its own and stays with the request through the queue, which is
  // what lets a later recovery recognise a second crash.
  EXPECT_EQ(orphaned_count(a.request_id), "2");
  EXPECT_EQ(orphaned_count(b.request_id), "1");
  EXPECT_EQ(orphaned_count(queued.request_id), "1");

  // A crash record that is not an object is stored as it is.
  hold(b.request_id, "leased");
  // This request was orphaned once before, so it fails now. A record that is a plain string has no
  // members to add to, so neither the cause nor the count goes into the stored error.
  ASSERT_OK_AND_ASSIGN(auto text_record,
                       workspace::recover_orphaned_run_requests(store(), Json("crashed")));
  ASSERT_EQ(text_record.size(), 1u);
  EXPECT_EQ(text_record[0].status, "failed");
  EXPECT_EQ(text("SELECT error_json FROM run_requests WHERE request_id = '" + b.request_id + "'"),
            "\"crashed\"");
}

TEST_F(RunRequestsTest, LeaseFormsAndAdministrativeMarks) {
  const auto request = submit("run-a");
  const std::string& id = request.request_id;
  claimed("lease-1");
  // Starting works from the leased status. A second start with the same lease finds the request
  // already running and returns an empty optional, not an error; a heartbeat with the wrong lease
  // is answered in the same way.
  ASSERT_OK_AND_ASSIGN(auto started,
                       workspace::mark_run_request_started_for_lease(store(), id, "lease-1", 60));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->status, "running");
  ASSERT_OK_AND_ASSIGN(auto twice,
                       workspace::mark_run_request_started_for_lease(store(), id, "lease-1", 60));
  EXPECT_FALSE(twice.has_value());
  ASSERT_OK_AND_ASSIGN(auto wrong_lease,
                       workspace::heartbeat_run_request(store(), id, "lease-x", 60));
  EXPECT_FALSE(wrong_lease.has_value());
  // Repeated heartbeats share one operation id, so a long run adds a single row to the log and not
  // one for each beat.
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK(workspace::heartbeat_run_request(store(), id, "lease-1", 60));
  }
  EXPECT_EQ(text("SELECT count(*) FROM operations WHERE operation_type = "
                 "'heartbeat_run_request'"),
            "1");

  // The result's members go into separate columns: the candidate id is taken from inside
  // best_candidate, and the whole number 3 is stored as the real 3.0. No usage was given, and its
  // column then holds the JSON text "null", not SQL NULL, or the joined text would be NULL.
  ASSERT_OK_AND_ASSIGN(const bool stored, workspace::record_run_request_result_for_lease(
                                              store(), id, "lease-1",
                                              Json{{"workspace_db_path", "/w.sqlite"},
                                                   {"manifest_path", "/m.json"},
                                                   {"best_candidate", {{"candidate_id", "c9"}}},
                                                   {"cost_usd", 3},
                                                   {"optimizer_terminal_cursor", 12}}));
  EXPECT_TRUE(stored);
  EXPECT_EQ(text("SELECT run_workspace_db_path || ' ' || result_manifest_path || ' ' || "
                 "best_candidate_id || ' ' || typeof(cost_usd) || ' ' || cost_usd || ' ' || "
                 "usage_json || ' ' || optimizer_terminal_cursor FROM run_requests"),
            "/w.sqlite /m.json c9 real 3.0 null 12");
  // A second result replaces the first: the workspace path it does not mention becomes NULL. The
  // cursor is the exception, since the negative value is not stored and the earlier 12 stays.
  ASSERT_OK(workspace::record_run_request_result(
      store(), id, Json{{"optimizer_terminal_cursor", -1}, {"usage", {{"t", 1}}}}));
  EXPECT_EQ(text("SELECT ifnull(run_workspace_db_path, 'null') || ' ' || usage_json || ' ' || "
                 "optimizer_terminal_cursor FROM run_requests"),
            "null {\"t\":1} 12");
  // Recording for a request that does not exist succeeds without doing anything. The form that
  // takes a lease reports the same case by returning false.
  ASSERT_OK(workspace::record_run_request_result(store(), "runreq_none", Json::object()));
  ASSERT_OK_AND_ASSIGN(const bool no_row, workspace::record_run_request_result_for_lease(
                                              store(), "runreq_none", "lease-1", Json::object()));
  EXPECT_FALSE(no_row);

  ASSERT_OK_AND_ASSIGN(auto done,
                       workspace::mark_run_request_completed_for_lease(store(), id, "lease-1"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, "completed");

  // The error says that the request does not exist although it does. The pause looks for a request
  // it may still move, and a completed one does not match, just as a wrong id would not.
  const auto paused_completed = workspace::mark_run_request_paused(store(), id, "p", 10);
  ASSERT_FALSE(paused_completed.ok());
  EXPECT_EQ(paused_completed.error().to_string(),
            "configuration error: run request does not exist: " + id);
  // The lease was the right one, but completion has ended it, so the late cancel returns an empty
  // optional and its reason is stored nowhere.
  ASSERT_OK_AND_ASSIGN(auto lease_cancel, workspace::mark_run_request_cancelled_for_lease(
                                              store(), id, "lease-1", "too late"));
  EXPECT_FALSE(lease_cancel.has_value());
  // A completed request keeps its end: the administrative cancel finds no
  // request it may move.
  EXPECT_EQ(quarn_test::outcome(workspace::mark_run_request_cancelled(store(), id,
                                                                      "cancelled_by_user")),
            "configuration error: run request does not exist: " + id);
  EXPECT_EQ(text("SELECT status || ' ' || ifnull(error_json, 'null') FROM run_requests "
                 "WHERE request_id = '" + id + "'"),
            "completed null");

  const auto other = submit("run-b");
  const auto resume_queued = workspace::mark_run_request_resumed(store(), other.request_id);
  ASSERT_FALSE(resume_queued.ok());
  EXPECT_EQ(resume_queued.error().kind(), ErrorKind::Config);
  ASSERT_OK(workspace::mark_run_request_paused(store(), other.request_id, "first", 600));
  // Pausing a paused request is allowed. The second pause rewrites the first one's operation, so
  // the log has one row with the newer reason.
  ASSERT_OK_AND_ASSIGN(auto repaused,
                       workspace::mark_run_request_paused(store(), other.request_id, "second", 900));
  EXPECT_EQ(text("SELECT count(*) || ' ' || metadata_json FROM operations WHERE operation_type = "
                 "'pause_run_request'"),
            "1 {\"reason\":\"second\"}");
  ASSERT_OK_AND_ASSIGN(auto resumed, workspace::mark_run_request_resumed(store(), other.request_id));
  EXPECT_EQ(resumed.status, "queued");
  EXPECT_FALSE(resumed.pause_expires_at.has_value());
  // The administrative form fails a request straight from the queue, with no lease involved. The
  // error may be any JSON value: the string is stored with its quotes, and the operation wraps it
  // in an object.
  ASSERT_OK_AND_ASSIGN(auto failed,
                       workspace::mark_run_request_failed(store(), other.request_id, Json("boom")));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(text("SELECT error_json FROM run_requests WHERE request_id = '" +
                 other.request_id + "'"),
            "\"boom\"");
  EXPECT_EQ(text("SELECT metadata_json FROM operations WHERE operation_type = "
                 "'fail_run_request'"),
            "{\"error\":\"boom\"}");
  // One request is completed and the other failed, so none is counted.
  ASSERT_OK_AND_ASSIGN(const std::int64_t active, workspace::active_run_request_count(store()));
  EXPECT_EQ(active, 0);
  (void)repaused;

  // Deleting a run's request takes its operations along. For a run id without a request the answer
  // is false and not an error.
  ASSERT_OK_AND_ASSIGN(const bool deleted, workspace::delete_run_request_by_run_id(store(), "run-a"));
  EXPECT_TRUE(deleted);
  EXPECT_EQ(text("SELECT count(*) FROM operations WHERE run_id = 'run-a'"), "0");
  ASSERT_OK_AND_ASSIGN(const bool nothing,
                       workspace::delete_run_request_by_run_id(store(), "run-none"));
  EXPECT_FALSE(nothing);
}

// The administrative ends are conditional on an unfinished request, in the
// statement itself: a request that ended first (its worker completed it, its
// pause ran out) keeps its status, finish time, result and error.
TEST_F(RunRequestsTest, AdministrativeEndsLeaveAnEndedRequestAlone) {
  using Mark = std::function<quarn_optimizer_platform::Result<WorkspaceRunRequestStatus>(
      WorkspaceStore&, const std::string&)>;
  // Brings the three administrative ends under one signature, so that each can be tried against
  // each status. They differ in their extra arguments, which the lambdas fill in.
  const std::pair<const char*, Mark> kMarks[] = {
      {"cancel",
       [](WorkspaceStore& s, const std::string& id) {
         return workspace::mark_run_request_cancelled(s, id, "cancelled_by_user");
       }},
      {"complete",
       [](WorkspaceStore& s, const std::string& id) {
         return workspace::mark_run_request_completed(s, id);
       }},
      {"fail",
       [](WorkspaceStore& s, const std::string& id) {
         return workspace::mark_run_request_failed(s, id, Json{{"cause", "late"}});
       }},
  };
  const char* const kEnded[] = {"completed", "failed", "cancelled"};
  // The query stops inside the opened quote; callers append the request id and the closing quote.
  // The two columns that may be NULL are wrapped so that they cannot blank out the rest.
  const std::string kColumns =
      "SELECT status || ' ' || finished_at || ' ' || ifnull(error_json, 'null') || ' ' || "
      "ifnull(result_manifest_path, 'null') FROM run_requests WHERE request_id = '";
  // Runs on through both loops, so run ids do not repeat: 3 statuses with 3 marks take run-1 to
  // run-9, and 4 statuses with 3 marks take run-10 to run-21.
  int index = 0;
  for (const char* ended : kEnded) {
    for (const auto& [name, mark] : kMarks) {
      SCOPED_TRACE(std::string(ended) + " then " + name);
      const auto request = submit("run-" + std::to_string(++index));
      // The finish time, error and manifest path are values that no mark would write by itself, so
      // any rewriting by a mark changes the text compared below.
      exec(std::string("UPDATE run_requests SET status = '") + ended +
           "', finished_at = '2024-01-01 00:00:00', error_json = '{\"kept\":1}', "
           "result_manifest_path = '/kept.json' WHERE request_id = '" + request.request_id + "'");
      const std::string before = text(kColumns + request.request_id + "'");
      EXPECT_EQ(quarn_test::outcome(mark(store(), request.request_id)),
                "configuration error: run request does not exist: " + request.request_id);
      EXPECT_EQ(text(kColumns + request.request_id + "'"), before);
    }
  }
  // From every unfinished status the marks still end the request.
  for (const char* unfinished : {"queued", "leased", "running", "paused"}) {
    for (const auto& [name, mark] : kMarks) {
      SCOPED_TRACE(std::string(unfinished) + " then " + name);
      const auto request = submit("run-" + std::to_string(++index));
      // Changes the status and nothing else, so leased and running requests stand here without a
      // lease. The administrative marks do not ask for one.
      exec(std::string("UPDATE run_requests SET status = '") + unfinished +
           "' WHERE request_id = '" + request.request_id + "'");
      EXPECT_OK(mark(store(), request.request_id));
    }
  }
}

TEST_F(RunRequestsTest, ActiveCountSkipsPausedAndEnded) {
  submit("run-q");
  const auto paused = submit("run-p");
  const auto done = submit("run-d");
  ASSERT_OK(workspace::mark_run_request_paused(store(), paused.request_id, "p", 600));
  ASSERT_OK(workspace::mark_run_request_completed(store(), done.request_id));
  ASSERT_OK_AND_ASSIGN(const std::int64_t active, workspace::active_run_request_count(store()));
  // The request counted is the queued one. This count is therefore wider than the active status
  // set, which has leased and running but not queued.
  EXPECT_EQ(active, 1);
}

// The cost and usage are pasted into the statement as SQL, so "NULL" gives a real NULL and a usage
// text has to bring its own quotes.
void insert_run_with_spend(WorkspaceStore& store, const std::string& run_id, const char* cost,
                           const char* usage) {
  ASSERT_OK(store.connection().exec(
      std::string("INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, "
                  "cache_namespace, output_dir, run_dir, manifest_path, cost_usd, usage_json, "
                  "started_at, updated_at) VALUES ('") +
      run_id + "', 'failed', '{}', 'off', '', 'o', 'o/r', 'm', " + cost + ", " + usage +
      ", datetime('now'), datetime('now'))"));
}

// Uses one number for the prompt, completion and total tokens, so a sum over the entries comes out
// the same for all three. The cost is SQL text, as above, and may be NULL.
void insert_ledger(WorkspaceStore& store, const std::string& run_id, const std::string& id,
                   const char* cost, int tokens) {
  const std::string t = std::to_string(tokens);
  ASSERT_OK(store.connection().exec(
      "INSERT INTO usage_ledger (run_id, usage_ledger_id, boundary, source_type, source_id, "
      "call_count, prompt_tokens, completion_tokens, total_tokens, cost_usd, usage_json, "
      "metadata_json, ledger_json, updated_at) VALUES ('" + run_id + "', '" + id +
      "', 'rollout', 'effect', 'e', 1, " + t + ", " + t + ", " + t + ", " + cost +
      ", '{}', '{}', '{}', 't')"));
}

TEST_F(RunRequestsTest, FailedAttemptSpend) {
  // run_cost and run_usage are SQL literals to insert, while cost and usage are what text() gives
  // back: "<null>" means the column is NULL, "null" means it holds that JSON text.
  struct Case {
    const char* name;
    const char* run_cost;
    const char* run_usage;
    std::vector<std::pair<const char*, int>> ledger;
    const char* cost;
    const char* usage;
  };
  // The run row decides if it has a cost or a readable usage, even when the other is missing; the
  // ledger is summed when it has neither. So 1.5 stands against a ledger entry of 0.25. In the
  // sums, 0.25 and 0.5 give 0.75, and tokens of 3 and -4 give 3, because a negative count adds
  // nothing. One entry without a cost leaves the total cost unknown instead of 0.25, while its
  // tokens still count: 2 and 5 give 7.
  const Case kCases[] = {
      {"run row cost", "1.5", "'{\"total_tokens\":9}'", {{"0.25", 1}}, "1.5",
       "{\"total_tokens\":9}"},
      {"run row cost without usage", "2.0", "NULL", {}, "2.0", "null"},
      {"run row usage without cost", "NULL", "'{\"a\":1}'", {}, "<null>", "{\"a\":1}"},
      {"ledger sums", "NULL", "NULL", {{"0.25", 3}, {"0.5", -4}}, "0.75",
       "{\"completion_tokens\":3,\"prompt_tokens\":3,\"total_tokens\":3}"},
      {"ledger with a missing cost", "NULL", "'not json'", {{"0.25", 2}, {"NULL", 5}}, "<null>",
       "{\"completion_tokens\":7,\"prompt_tokens\":7,\"total_tokens\":7}"},
      {"nothing known", "NULL", "NULL", {}, "<null>", "null"},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string run_id = "run-" + std::to_string(index++);
    insert_run_with_spend(store(), run_id, c.run_cost, c.run_usage);
    // Numbers the ledger entries within a run, so that each has an id of its own.
    int entry = 0;
    for (const auto& [cost, tokens] : c.ledger) {
      insert_ledger(store(), run_id, "u" + std::to_string(entry++), cost, tokens);
    }
    const auto request = submit(run_id);
    // Failing the request is the step that looks up the spend and copies it into the request's
    // row.
    ASSERT_OK(workspace::mark_run_request_failed(store(), request.request_id, Json::object()));
    EXPECT_EQ(text("SELECT cost_usd FROM run_requests WHERE run_id = '" + run_id + "'"), c.cost);
    EXPECT_EQ(text("SELECT usage_json FROM run_requests WHERE run_id = '" + run_id + "'"),
              c.usage);
  }
}

TEST_F(RunRequestsTest, SpendComesFromTheRunsOwnWorkspace) {
  const std::string run_db = dir_.file("run.sqlite");
  {
    // The inner block closes this handle before the service's store reads the file.
    ASSERT_OK_AND_ASSIGN(auto run_store, WorkspaceStore::open(run_db));
    insert_run_with_spend(run_store, "run-a", "NULL", "NULL");
    insert_ledger(run_store, "run-a", "u1", "0.25", 10);
    insert_ledger(run_store, "run-a", "u2", "0.5", 20);
  }
  // The service's own workspace also has a row for the run, with a cost of 9.0. Finding 0.75 below
  // shows that the run's own database was read in preference to it.
  insert_run_with_spend(store(), "run-a", "9.0", "NULL");
  const auto request = submit("run-a");
  claimed("lease-1");
  // The path has to be recorded before the request fails, since it is what leads the spend lookup
  // to the other database.
  ASSERT_OK_AND_ASSIGN(const bool stored,
                       workspace::record_run_request_result_for_lease(
                           store(), request.request_id, "lease-1",
                           Json{{"workspace_db_path", run_db}}));
  ASSERT_TRUE(stored);
  ASSERT_OK_AND_ASSIGN(auto failed, workspace::mark_run_request_failed_for_lease(
                                        store(), request.request_id, "lease-1", Json("x")));
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(failed->cost_usd.has_value());
  // The run row there has neither cost nor usage, so its ledger is summed: 0.25 and 0.5 make 0.75,
  // and 10 and 20 tokens make 30.
  EXPECT_DOUBLE_EQ(*failed->cost_usd, 0.75);
  EXPECT_EQ(failed->usage, (Json{{"completion_tokens", 30}, {"prompt_tokens", 30},
                                 {"total_tokens", 30}}));

  // A path that does not exist falls back to this workspace.
  const auto second = submit("run-a");
  ASSERT_OK(workspace::record_run_request_result(store(), second.request_id,
                                                 Json{{"workspace_db_path", dir_.file("gone")}}));
  ASSERT_OK_AND_ASSIGN(auto fallback,
                       workspace::mark_run_request_failed(store(), second.request_id, Json()));
  EXPECT_EQ(fallback.cost_usd, 9.0);
}

// Workers in separate processes, each on its own handle, race for one queue.
TEST_F(RunRequestsTest, ClaimsRacedFromSeveralProcesses) {
  constexpr int kRequests = 24;
  constexpr int kProcesses = 4;
  // Empty namespaces keep the claims from blocking one another, so all 24 requests can be leased
  // at the same time.
  for (int i = 0; i < kRequests; ++i) submit("run-" + std::to_string(i), "");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The exit code carries the outcome to the parent, because expectations recorded in a child
      // would be lost there: 2 for a store that did not open, 3 for a failed claim, 0 for an
      // emptied queue.
      int code = 0;
      {
        // The child opens its own handle, since an SQLite connection must not be used across a
        // fork. The block around it matters too: leaving it closes the handle and flushes the
        // claims file, which _exit would not do.
        auto handle = WorkspaceStore::open_existing(path());
        std::ofstream out(dir_.file("claims-" + std::to_string(p)));
        if (!handle.ok()) code = 2;
        while (code == 0) {
          auto claim = workspace::claim_next_auto_run_request(
              *handle, "lease-p" + std::to_string(p), "worker-" + std::to_string(p), 600);
          if (!claim.ok()) {
            code = 3;
            break;
          }
          // An empty optional means that nothing is left to claim, and this child is done.
          if (!claim->has_value()) break;
          out << (*claim)->request_id << "\n";
        }
      }
      // Ends the child at once, without the copied fixture's destructors and without going on to
      // run the parent's remaining tests.
      _exit(code);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // The files are read after every child has been waited for, so each is complete by then.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Counts how often each id was claimed across the four files. A size of 24 shows that none was
  // missed, and a count of 1 for each that no two processes were given the same request.
  std::map<std::string, int> claims;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(dir_.file("claims-" + std::to_string(p)));
    for (std::string line; std::getline(in, line);) ++claims[line];
  }
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kRequests));
  for (const auto& [id, count] : claims) {
    SCOPED_TRACE(id);
    EXPECT_EQ(count, 1);
  }
  EXPECT_EQ(text("SELECT count(*) FROM run_requests WHERE status = 'leased'"),
            std::to_string(kRequests));
  EXPECT_EQ(text("SELECT count(*) FROM operations WHERE operation_type = 'claim_run_request'"),
            std::to_string(kRequests));
}

}  // namespace

namespace {

// One row submitted under `output_dir`, then the root moved from "/srv/old"
// to "/data/new".
struct MovedRootCase {
  const char* name;
  const char* output_dir;
  // Equal to output_dir in the cases where nothing may move, which is how the test tells the two
  // kinds apart.
  const char* moved_output_dir;  // what the row and its configuration keep after
};

// A path moves if it is the old root or continues it after a separator: "/srv/old/team-a" does,
// while "/srv/old2" merely begins with the same letters and stays. The trailing separator of
// "/srv/old/" is kept in the new path.
const MovedRootCase kMovedRootCases[] = {
    {"the root itself", "/srv/old", "/data/new"},
    {"a folder under it", "/srv/old/team-a", "/data/new/team-a"},
    {"the root with a trailing separator", "/srv/old/", "/data/new/"},
    {"a sibling sharing its prefix", "/srv/old2", "/srv/old2"},
    {"elsewhere", "/tmp/out", "/tmp/out"},
};

class MovedRunsRootTest : public RunRequestsTest {};

TEST_F(MovedRunsRootTest, PathsUnderTheOldRootMoveAndOthersStay) {
  for (const auto& c : kMovedRootCases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the table is the case's index, which gives each case its own
    // run id in the store they share.
    const std::string run_id = std::string("run-") + std::to_string(&c - kMovedRootCases);
    Json config = config_for(run_id);
    config["run"]["output_dir"] = c.output_dir;
    // Puts the same path into a second place in the configuration, since the move has to rewrite
    // it there as well as under "run".
    config["disk_budget"] = Json{{"path", c.output_dir}};
    auto submitted = workspace::submit_run_config_with_identity(
        store(), config, "http:gepa-service-v1", 0, false, std::nullopt, std::nullopt,
        std::nullopt);
    ASSERT_OK(submitted);
    const std::string before_run_dir = submitted->request.run_dir;
    // Runs once for each case on the same store. Rows moved by an earlier case lie under the new
    // root by then and no longer match the old one.
    ASSERT_OK(workspace::move_run_request_paths(store(), "/srv/old", "/data/new"));
    auto row = workspace::run_request_by_run_id(store(), run_id);
    ASSERT_OK(row);
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->output_dir, c.moved_output_dir);
    const bool moved = std::string(c.output_dir) != c.moved_output_dir;
    if (moved) {
      // Checks the beginning and the end of the path alone, so the case with the trailing
      // separator passes however its middle is joined.
      EXPECT_TRUE((*row)->run_dir.starts_with("/data/new")) << (*row)->run_dir;
      EXPECT_TRUE((*row)->run_dir.ends_with(run_id)) << (*row)->run_dir;
    } else {
      EXPECT_EQ((*row)->run_dir, before_run_dir);
    }
    // The output directory is stored twice, in its own column and inside the configuration text.
    // Both must move, or the row and its configuration would name different places.
    auto stored = workspace::run_request_config_json(store(), (*row)->request_id);
    ASSERT_OK(stored);
    EXPECT_EQ((*stored)["run"]["output_dir"], c.moved_output_dir);
    EXPECT_EQ((*stored)["disk_budget"]["path"], c.moved_output_dir);
    // The other members as they were.
    EXPECT_EQ((*stored)["gepa"], config["gepa"]);
  }
  // Moving the paths also records the new root; no separate call to record_runs_root was made in
  // this test.
  auto recorded = workspace::recorded_runs_root(store());
  ASSERT_OK(recorded);
  EXPECT_EQ(*recorded, std::optional<std::string>("/data/new"));
}

TEST_F(MovedRunsRootTest, AWorkspaceRecordsNoRootUntilToldOne) {
  // A new workspace has no recorded root, and that reads as an empty optional, not as an error or
  // an empty path.
  auto recorded = workspace::recorded_runs_root(store());
  ASSERT_OK(recorded);
  EXPECT_FALSE(recorded->has_value());
  ASSERT_OK(workspace::record_runs_root(store(), "/srv/runs"));
  recorded = workspace::recorded_runs_root(store());
  ASSERT_OK(recorded);
  EXPECT_EQ(*recorded, std::optional<std::string>("/srv/runs"));
}

}  // namespace
