/*
 * Tests how a workspace database is opened, created, upgraded and backfilled, using real SQLite
 * files in scratch directories. Small helpers run SQL directly on a connection, which lets the
 * tests plant rows, older layouts and corrupt JSON that the store's own writers would not produce.
 * Most tests prepare a file, close it by leaving a block, open it again through WorkspaceStore and
 * inspect the outcome with queries. Two rows of workspace_metadata steer the reopening:
 * schema_version carries the layout's tag, and schema_marker tells an open that the upgrade and
 * backfill need not run again.
 */
#include "platform/workspace.hpp"

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/sqlite.hpp"
#include "platform/cache.hpp"
#include "platform/sensors.hpp"
#include "platform/workspace/schema.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace sqlite = quarn_optimizer_platform::sqlite;
namespace workspace = quarn_optimizer_platform::workspace;
namespace sensors = quarn_optimizer_platform::sensors;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::ScratchDir;
using workspace::WorkspaceStore;

// Returns the first column of every row as text: NULL becomes "<null>" and floats go through the
// platform's format_float. The checks are EXPECT because googletest's ASSERT macros need a
// function returning void. After a failed prepare the result is empty, and after a failed step it
// holds the rows read so far.
std::vector<std::string> strings(sqlite::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.ok()) << sql << ": " << statement.error().to_string();
  std::vector<std::string> out;
  if (!statement.ok()) return out;
  while (true) {
    auto has_row = statement->step();
    EXPECT_TRUE(has_row.ok());
    if (!has_row.ok() || !*has_row) break;
    switch (statement->column_type(0)) {
      case sqlite::ColumnType::Null: out.push_back("<null>"); break;
      case sqlite::ColumnType::Integer:
        out.push_back(std::to_string(*statement->column_int64(0)));
        break;
      case sqlite::ColumnType::Float:
        out.push_back(quarn_optimizer_platform::json::format_float(*statement->column_double(0)));
        break;
      default: out.push_back(*statement->column_text(0)); break;
    }
  }
  return out;
}

// Returns the value of a query that should give a single row. Any other number of rows becomes
// text such as "<0 rows>", so a comparison fails with a readable message and no missing element is
// touched.
std::string one(sqlite::Connection& connection, const std::string& sql) {
  const auto values = strings(connection, sql);
  return values.size() == 1 ? values.front() : "<" + std::to_string(values.size()) + " rows>";
}

// Names starting with sqlite_ belong to SQLite itself, such as the automatic indexes behind UNIQUE
// and PRIMARY KEY. Leaving them out makes the result comparable with the number of declared tables
// and indexes.
std::vector<std::string> names_of(sqlite::Connection& connection, const char* type) {
  return strings(connection, std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                                 "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// "name|type|notnull|pk" of every column, sorted by name, so two layouts that
// differ only in column order compare equal. Defaults are left out: a migrated
// NOT NULL column needs one that the fresh declaration does not have.
std::vector<std::string> column_shape(sqlite::Connection& connection, const std::string& table) {
  // notnull is quoted because NOTNULL is also an operator keyword in SQLite.
  auto values = strings(connection, "SELECT name || '|' || type || '|' || \"notnull\" || '|' || pk "
                                    "FROM pragma_table_info('" +
                                        table + "')");
  std::sort(values.begin(), values.end());
  return values;
}

// A failed ASSERT leaves only this helper. The calling test is marked as failed but goes on with
// its next statement.
void exec(sqlite::Connection& connection, const std::string& sql) {
  const auto status = connection.exec(sql);
  ASSERT_TRUE(status.ok()) << sql << ": " << status.error().to_string();
}

// Opens the file below the level of WorkspaceStore, so no schema is created and no upgrade runs.
// The tests need that to build an older layout, to look at it before its upgrade, and to hold a
// lock from outside.
sqlite::Connection raw_connection(const std::string& path) {
  auto connection = sqlite::Connection::open(path);
  EXPECT_TRUE(connection.ok());
  return std::move(connection).value();
}

TEST(WorkspaceOpen, FreshOpenCreatesParentsTablesIndexesAndVersionRow) {
  ScratchDir dir;
  // Neither a nor b exists yet, so open has to create both directories before SQLite can create
  // the file.
  const auto path = dir.path() / "a" / "b" / "workspace.sqlite";
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(path));
  EXPECT_EQ(store.path(), path);
  auto& connection = store.connection();
  EXPECT_EQ(names_of(connection, "table").size(), workspace::schema::kTableCount);
  EXPECT_EQ(names_of(connection, "index").size(), workspace::schema::kIndexCount);
  EXPECT_EQ(one(connection, "SELECT value FROM workspace_metadata WHERE key = 'schema_version'"),
            "quarn_radizarari.workspace.v1");
  // SQLite keeps WAL mode in the file, whereas foreign_keys is a setting of the connection and has
  // to be switched on at each open.
  EXPECT_EQ(one(connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(connection, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one(connection, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%_nonnull_cost'"),
            "0");
  // The totals above would not notice an index swapped for another, so these are looked up by
  // name. The first four cover columns that older layouts lacked.
  for (const char* index : {"idx_run_requests_idempotency_key", "idx_rollout_events_run_kind",
                            "idx_optimizer_jobs_run_lease", "idx_optimizer_jobs_run_retry",
                            "idx_usage_ledger_run_source", "idx_budget_commits_run_reservation"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(one(connection, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") +
                                  index + "'"),
              "1");
  }
}

TEST(WorkspaceOpen, TwoConnectionsOpeningANewFileAtOnceBothSucceed) {
  quarn_test::ScratchDir dir;
  // A clash between two openers does not show up on every try, so the race is run 20 times, each
  // time on a file that does not exist yet.
  for (int round = 0; round < 20; ++round) {
    const auto path = dir.path() / ("race-" + std::to_string(round) + ".sqlite");
    std::atomic<int> ready{0};
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. The slots are read after both joins.
    std::vector<std::string> failures(2);
    std::vector<std::thread> openers;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop changes it while the thread may still be starting;
      // the other variables outlive the joins.
      openers.emplace_back([&, i] {
        ++ready;
        // Spins until both threads have arrived, which brings the two opens as close together as
        // possible.
        while (ready.load() < 2) {
        }
        auto opened = WorkspaceStore::open(path);
        if (!opened.ok()) failures[i] = opened.error().to_string();
      });
    }
    for (auto& opener : openers) opener.join();
    EXPECT_EQ(failures, (std::vector<std::string>{"", ""})) << "round " << round;
  }
}

TEST(WorkspaceOpen, OpenExistingRefusesMissingPathAndCreatesNothing) {
  ScratchDir dir;
  const auto path = dir.path() / "missing" / "workspace.sqlite";
  // Unlike open, open_existing must not create the parent directory either, which the last check
  // of this test confirms.
  const auto store = WorkspaceStore::open_existing(path);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), ErrorKind::Config);
  EXPECT_EQ(store.error().to_string(),
            "configuration error: workspace database does not exist: " + path.string());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(WorkspaceOpen, OpenExistingInitializesAnEmptyFile) {
  ScratchDir dir;
  const auto path = dir.path() / "workspace.sqlite";
  // SQLite takes a file of zero bytes as an empty database. The path exists, which is enough for
  // open_existing, and the schema is then created as in a new file.
  quarn_test::write_file(path, "");
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open_existing(path));
  EXPECT_EQ(names_of(store.connection(), "table").size(), workspace::schema::kTableCount);
}

TEST(WorkspaceOpen, ParentThatIsAFileIsAnIoError) {
  ScratchDir dir;
  quarn_test::write_file(dir.path() / "plain", "x");
  // "plain" is a regular file, so no directory can be made there. The failure must come back as an
  // I/O error that names this parent path, not as an error from SQLite.
  const auto store = WorkspaceStore::open(dir.path() / "plain" / "workspace.sqlite");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), ErrorKind::Io);
  EXPECT_NE(store.error().to_string().find((dir.path() / "plain").string()), std::string::npos);
}

TEST(WorkspaceOpen, ReopenKeepsSchemaAndOverwritesAnotherVersionTag) {
  ScratchDir dir;
  const auto path = dir.file("workspace.sqlite");
  std::vector<std::string> schema_before;
  {
    ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(path));
    schema_before = strings(store.connection(), "SELECT sql FROM sqlite_master ORDER BY name");
    // Only the version tag changes and the schema_marker row stays, so a wrong tag by itself must
    // be enough to make the next open write.
    exec(store.connection(),
         "UPDATE workspace_metadata SET value = 'older.v0' WHERE key = 'schema_version'");
  }
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(path));
  // Compares the full text of each declaration, so even a rebuild that ends with the same columns
  // but other wording would show.
  EXPECT_EQ(strings(store.connection(), "SELECT sql FROM sqlite_master ORDER BY name"),
            schema_before);
  EXPECT_EQ(one(store.connection(),
                "SELECT value FROM workspace_metadata WHERE key = 'schema_version'"),
            "quarn_radizarari.workspace.v1");
}

// ---- rows used by several tests ----

void insert_run(sqlite::Connection& connection, const std::string& run_id) {
  // The id is pasted into the statement, so it must not contain a single quote. Per-run rows refer
  // to this table, so a test adds the run before its candidates, frames or effects.
  exec(connection,
       "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
       "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('" +
           run_id + "', 'created', '{}', 'off', '', 'out', 'out/run', 'm.json', "
           "datetime('now'), datetime('now'))");
}

void insert_candidate(sqlite::Connection& connection, const std::string& run_id,
                      const std::string& candidate_id) {
  // The run must already be there, since foreign keys are enforced on a store's connection.
  exec(connection,
       "INSERT INTO candidates (run_id, candidate_id, source, status, payload_json, "
       "lever_bundle_json, record_json, updated_at) VALUES ('" +
           run_id + "', '" + candidate_id + "', 'seed', 'registered', '{}', '{}', '{}', "
           "datetime('now'))");
}

// Builds a frame in which only the id, candidate, task and stage vary. The example id follows from
// the task, so "t1" gives "example-t1"; a test that needs another split sets it afterwards.
sensors::SensorFrame make_frame(const std::string& frame_id, const std::string& candidate_id,
                                const std::string& task_id, const std::string& stage) {
  sensors::SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = frame_id;
  frame.candidate_id = candidate_id;
  frame.example_id = "example-" + task_id;
  frame.task_id = task_id;
  frame.split = "train";
  frame.evaluation_stage = stage;
  frame.reward = 0.5;
  frame.status = "succeeded";
  frame.usage = Json::object();
  return frame;
}

// Takes the stored JSON apart from the frame, so a test can save text that does not match the
// frame or is not JSON at all. It writes to sensor_frames alone and adds no row to
// candidate_seed_rewards, which is what leaves the backfill something to do.
void insert_frame_row(sqlite::Connection& connection, const std::string& run_id,
                      const sensors::SensorFrame& frame, const std::string& frame_json) {
  auto statement = connection.prepare(
      "INSERT INTO sensor_frames (run_id, sensor_frame_id, candidate_id, example_id, task_id, "
      "split, evaluation_stage, reward, status, usage_json, frame_json, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '{}', ?10, datetime('now'))");
  ASSERT_OK(statement);
  ASSERT_OK(statement->bind_text(1, run_id));
  ASSERT_OK(statement->bind_text(2, frame.sensor_frame_id));
  ASSERT_OK(statement->bind_text(3, frame.candidate_id));
  ASSERT_OK(statement->bind_text(4, frame.example_id));
  ASSERT_OK(statement->bind_text(5, frame.task_id));
  ASSERT_OK(statement->bind_text(6, frame.split));
  ASSERT_OK(statement->bind_text(7, frame.evaluation_stage));
  ASSERT_OK(statement->bind_double(8, frame.reward));
  ASSERT_OK(statement->bind_text(9, frame.status));
  ASSERT_OK(statement->bind_text(10, frame_json));
  ASSERT_OK(statement->run());
}

void insert_frame(sqlite::Connection& connection, const std::string& run_id,
                  const sensors::SensorFrame& frame) {
  // The usual case, in which the stored text is the frame's own JSON.
  insert_frame_row(connection, run_id, frame, quarn_optimizer_platform::cache::stable_json(
                                                  frame.to_json()));
}

TEST(WorkspaceSchema, RunDeletionCascadesButQueueRowsStay) {
  ScratchDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(dir.file("w.sqlite")));
  auto& connection = store.connection();
  insert_run(connection, "run-1");
  insert_candidate(connection, "run-1", "cand-1");
  insert_frame(connection, "run-1", make_frame("frame-1", "cand-1", "t1", "train"));
  // The request names run-1 as well, but nothing ties it to the run's row, so it has to outlive
  // the run. priority and manual_step are left out to show that both default to 0.
  exec(connection,
       "INSERT INTO run_requests (request_id, run_id, status, config_path, config_json, "
       "container_url, cache_mode, cache_namespace, output_dir, run_dir, submitted_at, "
       "updated_at) VALUES ('runreq_1', 'run-1', 'queued', '', '{}', '', 'off', '', '', '', "
       "datetime('now'), datetime('now'))");
  EXPECT_EQ(one(connection, "SELECT priority || ',' || manual_step FROM run_requests"), "0,0");
  // One delete on the run must also clear its candidates and frames, which happens only while
  // foreign keys are enforced on this connection.
  exec(connection, "DELETE FROM optimization_runs WHERE run_id = 'run-1'");
  EXPECT_EQ(one(connection, "SELECT count(*) FROM candidates"), "0");
  EXPECT_EQ(one(connection, "SELECT count(*) FROM sensor_frames"), "0");
  EXPECT_EQ(one(connection, "SELECT count(*) FROM run_requests"), "1");
}

TEST(WorkspaceSchema, PerRunRowWithoutItsRunIsRefused) {
  ScratchDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(dir.file("w.sqlite")));
  // No run called 'nobody' exists. The insert itself must fail, so an orphaned job never gets as
  // far as being stored.
  const auto status = store.connection().exec(
      "INSERT INTO optimizer_jobs (run_id, job_id, kind, status, retry_policy_json, "
      "payload_json, updated_at) VALUES ('nobody', 'j', 'rollout', 'pending', '{}', '{}', "
      "datetime('now'))");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Sqlite);
  EXPECT_NE(status.error().to_string().find("FOREIGN KEY"), std::string::npos);
}

// ---- migrations ----

struct Migrated {
  // The table is compared by its text and the column goes into a regular expression as it stands,
  // so both have to be spelled as in the schema.
  const char* table;
  const char* column;
};
// Columns that older layouts lacked.
const Migrated kMigratedColumns[] = {
    {"run_requests", "manual_step"},           {"run_requests", "idempotency_key"},
    {"run_requests", "request_body_sha256"},   {"run_requests", "run_workspace_db_path"},
    {"run_requests", "pause_expires_at"},      {"run_requests", "result_manifest_path"},
    {"run_requests", "best_candidate_id"},     {"run_requests", "cost_usd"},
    {"run_requests", "usage_json"},            {"run_requests", "result_json"},
    {"run_requests", "optimizer_terminal_cursor"}, {"run_requests", "campaign_id"},
    {"run_requests", "supersedes_request_id"}, {"run_requests", "runtime_version"},
    {"run_requests", "runtime_digest"},        {"resolved_run_configs", "resolved_config_digest"},
    {"sensor_frames", "task_id"},              {"budget_commits", "wall_seconds"},
    {"rollout_events", "kind"},                {"rollout_events", "payload_json"},
    {"rollout_events", "trace_ref"},           {"optimizer_jobs", "worker_id"},
    {"optimizer_jobs", "leased_at"},           {"optimizer_jobs", "lease_expires_at"},
    {"optimizer_jobs", "heartbeat_at"},        {"optimizer_jobs", "next_retry_at"},
};

// The declaration of a table as an older layout had it: the migrated columns
// left out and, for the rebuilt tables, cost_usd NOT NULL.
std::string older_definition(const std::string& table) {
  // Starts from the current declaration, so later changes to a table reach the older layout
  // without an edit here.
  std::string sql = *workspace::schema::create_table_statement(table);
  for (const auto& migrated : kMigratedColumns) {
    if (table != migrated.table) continue;
    // Removes the column's whole line with its newline: for kind, a line like "  kind TEXT,"
    // disappears. This relies on one column per line, a two-space indent and a comma at the end; a
    // line in another form would simply stay. The space after the name keeps a longer name with
    // the same beginning from matching.
    sql = std::regex_replace(sql, std::regex(std::string("\n  ") + migrated.column + " [^\n]*,"),
                             "");
  }
  // Adding columns cannot loosen a NOT NULL, so these three tables have to be rebuilt by the
  // upgrade, while the others only gain columns.
  if (table == "budget_commits" || table == "usage_ledger" || table == "manifests") {
    sql = std::regex_replace(sql, std::regex("cost_usd REAL,"), "cost_usd REAL NOT NULL,");
  }
  return sql;
}

// Builds an older-layout workspace: every table of the current list with the
// older column set, the indexes of a fresh database except those over
// migrated columns, and a few rows.
void build_older_workspace(const std::string& path, std::vector<std::string>* older_indexes) {
  std::vector<std::string> tables;
  std::vector<std::string> indexes;
  {
    ScratchDir fresh_dir;
    auto fresh = WorkspaceStore::open(fresh_dir.file("fresh.sqlite"));
    ASSERT_OK(fresh);
    // Table names come from a fresh workspace in the order of creation, so a new table joins the
    // older layout by itself.
    tables = strings(fresh->connection(),
                     "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    // Automatic indexes have no SQL text and come back with their table, so they are skipped. The
    // four named ones cover columns that older_definition takes out, and creating them on the
    // older tables would fail. An index added later over a migrated column has to be listed here
    // too.
    indexes = strings(fresh->connection(),
                      "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                      "AND name NOT IN ('idx_run_requests_idempotency_key', "
                      "'idx_rollout_events_run_kind', 'idx_optimizer_jobs_run_lease', "
                      "'idx_optimizer_jobs_run_retry')");
  }
  auto connection = raw_connection(path);
  // SQLite normally starts a connection with foreign keys off. With them on, the rows below have
  // to go in parent first: run, effect, reservation, then commit.
  exec(connection, "PRAGMA foreign_keys = ON");
  for (const auto& table : tables) exec(connection, older_definition(table));
  for (const auto& index : indexes) exec(connection, index);
  if (older_indexes) *older_indexes = indexes;
  // No schema_marker row is added, so the next open through WorkspaceStore runs the whole upgrade.
  exec(connection, "INSERT INTO workspace_metadata VALUES ('schema_version', 'older')");
  insert_run(connection, "run-1");
  // Priority 7 differs from the default of 0, so the test can tell a value that was kept from one
  // that was filled in again.
  exec(connection,
       "INSERT INTO run_requests (request_id, run_id, status, config_path, config_json, "
       "container_url, cache_mode, cache_namespace, output_dir, run_dir, priority, "
       "submitted_at, updated_at) VALUES ('runreq_1', 'run-1', 'queued', 'c.toml', '{}', "
       "'http://x', 'off', 'ns', 'out', 'out/run', 7, '2024-01-01 00:00:00', "
       "'2024-01-01 00:00:00')");
  exec(connection,
       "INSERT INTO runtime_effects (run_id, runtime_effect_id, effect_kind, lane, status, "
       "subject_type, subject_id, idempotency_key, attempt, payload_json, metadata_json, "
       "record_json, planned_at, updated_at) VALUES ('run-1', 'eff-1', 'rollout', 'rollout', "
       "'planned', 'candidate', 'c', 'k', 1, '{}', '{}', '{}', 't', 't')");
  exec(connection,
       "INSERT INTO budget_reservations (run_id, budget_reservation_id, runtime_effect_id, "
       "status, metadata_json, record_json, reserved_at, updated_at) VALUES ('run-1', 'res-1', "
       "'eff-1', 'reserved', '{}', '{}', 't', 't')");
  // The numbers 10, 20, 30 and 1 are all different, so a copy that shifts columns during the
  // rebuild would be noticed.
  exec(connection,
       "INSERT INTO budget_commits (run_id, budget_commit_id, runtime_effect_id, "
       "budget_reservation_id, cost_usd, prompt_tokens, completion_tokens, total_tokens, "
       "rollout_count, metadata_json, record_json, committed_at) VALUES ('run-1', 'com-1', "
       "'eff-1', 'res-1', 0.25, 10, 20, 30, 1, '{\"m\":1}', '{\"r\":1}', '2024-01-02')");
  exec(connection,
       "INSERT INTO usage_ledger (run_id, usage_ledger_id, boundary, source_type, source_id, "
       "call_count, prompt_tokens, completion_tokens, total_tokens, cost_usd, usage_json, "
       "metadata_json, ledger_json, updated_at) VALUES ('run-1', 'u-1', 'rollout', 'effect', "
       "'eff-1', 1, 3, 4, 7, 0.5, '{}', '{}', '{}', 't')");
  exec(connection,
       "INSERT INTO manifests (run_id, manifest_path, best_candidate_id, cost_usd, usage_json, "
       "manifest_json, updated_at) VALUES ('run-1', 'm.json', 'c', 1.5, '{}', '{}', 't')");
  insert_candidate(connection, "run-1", "cand-1");
  // This layout has no task_id column, so "t-old" exists only inside frame_json. The upgrade has
  // to take it from there to fill the seed-reward row.
  exec(connection,
       "INSERT INTO sensor_frames (run_id, sensor_frame_id, candidate_id, example_id, split, "
       "evaluation_stage, reward, status, usage_json, frame_json, updated_at) VALUES ('run-1', "
       "'f-old', 'cand-1', 'e', 'train', 'train', 1.0, 'succeeded', '{}', "
       "'{\"schema_version\":\"sensor_frame.v1\",\"sensor_frame_id\":\"f-old\","
       "\"candidate_id\":\"cand-1\",\"example_id\":\"e\",\"task_id\":\"t-old\","
       "\"split\":\"train\",\"evaluation_stage\":\"train\",\"reward\":1.0,"
       "\"status\":\"succeeded\"}', 't')");
  // Its task is 't', unlike the frame's "t-old", so the seed id checked later shows that the
  // backfill read the frame and not the rollout.
  exec(connection,
       "INSERT INTO rollouts (run_id, rollout_record_id, candidate_id, sensor_frame_id, "
       "example_id, task_id, split, evaluation_stage, status, reward, event_count, usage_json, "
       "metadata_json, rollout_json, updated_at) VALUES ('run-1', 'r-1', 'cand-1', 'f-old', 'e', "
       "'t', 'train', 'train', 'succeeded', 1.0, 1, '{}', '{}', '{}', 't')");
  exec(connection,
       "INSERT INTO rollout_events (run_id, rollout_event_id, rollout_record_id, candidate_id, "
       "sensor_frame_id, sequence_number, event_type, summary, event_json, event_record_json, "
       "updated_at) VALUES ('run-1', 'ev-1', 'r-1', 'cand-1', 'f-old', 0, 'llm', 's', '{}', "
       "'{}', 't')");
}

TEST(WorkspaceMigrations, OlderLayoutIsUpgradedWithRowsKept) {
  ScratchDir dir;
  const auto path = dir.file("older.sqlite");
  build_older_workspace(path, nullptr);
  {
    auto older = raw_connection(path);
    // Makes sure the file really has the older layout. If the pattern in older_definition no
    // longer matched, the upgrade would have nothing to add for this column and the test would
    // prove little.
    ASSERT_EQ(one(older, "SELECT count(*) FROM pragma_table_info('run_requests') "
                         "WHERE name = 'manual_step'"),
              "0");
  }

  ScratchDir fresh_dir;
  // A fresh workspace serves as the model: after the upgrade the older file must have the same
  // tables, indexes and column shapes.
  ASSERT_OK_AND_ASSIGN(auto fresh, WorkspaceStore::open(fresh_dir.file("fresh.sqlite")));
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(path));
  auto& connection = store.connection();

  EXPECT_EQ(names_of(connection, "table"), names_of(fresh.connection(), "table"));
  EXPECT_EQ(names_of(connection, "index"), names_of(fresh.connection(), "index"));
  for (const auto& table : names_of(fresh.connection(), "table")) {
    SCOPED_TRACE(table);
    EXPECT_EQ(column_shape(connection, table), column_shape(fresh.connection(), table));
  }
  EXPECT_EQ(one(connection, "SELECT value FROM workspace_metadata WHERE key = 'schema_version'"),
            "quarn_radizarari.workspace.v1");

  // Added columns take their defaults in existing rows.
  EXPECT_EQ(one(connection, "SELECT manual_step || ',' || priority || ',' || "
                            "ifnull(idempotency_key, 'null') FROM run_requests"),
            "0,7,null");
  EXPECT_EQ(one(connection, "SELECT kind || '|' || payload_json || '|' || ifnull(trace_ref, 'null') "
                            "FROM rollout_events"),
            "|{}|null");
  // Rebuilt tables keep every value in the right column and accept a NULL cost.
  EXPECT_EQ(one(connection,
                "SELECT budget_commit_id || ',' || runtime_effect_id || ',' || "
                "budget_reservation_id || ',' || cost_usd || ',' || prompt_tokens || ',' || "
                "completion_tokens || ',' || total_tokens || ',' || rollout_count || ',' || "
                "wall_seconds || ',' || metadata_json || ',' || record_json || ',' || "
                "committed_at FROM budget_commits"),
            "com-1,eff-1,res-1,0.25,10,20,30,1,0,{\"m\":1},{\"r\":1},2024-01-02");
  // These tables were rebuilt as well, and their old costs must survive the move.
  EXPECT_EQ(one(connection, "SELECT cost_usd || ',' || total_tokens FROM usage_ledger"), "0.5,7");
  EXPECT_EQ(one(connection, "SELECT cost_usd || ',' || manifest_path FROM manifests"),
            "1.5,m.json");
  // With the older NOT NULL still in force these three updates would fail, so they show that the
  // constraint is gone from each rebuilt table.
  exec(connection, "UPDATE manifests SET cost_usd = NULL");
  exec(connection, "UPDATE usage_ledger SET cost_usd = NULL");
  exec(connection, "UPDATE budget_commits SET cost_usd = NULL");
  EXPECT_EQ(one(connection, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%_nonnull_cost'"),
            "0");
  // The rebuilt table still hangs on its run.
  EXPECT_EQ(one(connection, "PRAGMA foreign_keys"), "1");
  // The commit refers to this effect, so deleting the effect removes the commit only if the
  // rebuilt table kept its reference with the cascade.
  exec(connection, "DELETE FROM runtime_effects");
  EXPECT_EQ(one(connection, "SELECT count(*) FROM budget_commits"), "0");

  // The backfill filled the frame's seed-reward row from its stored JSON.
  EXPECT_EQ(one(connection, "SELECT seed_id FROM candidate_seed_rewards"), "t-old");
}

TEST(WorkspaceMigrations, SecondOpenRebuildsNothing) {
  ScratchDir dir;
  const auto path = dir.file("older.sqlite");
  build_older_workspace(path, nullptr);
  std::vector<std::string> schema_after_first;
  {
    ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(path));
    // Taken after the upgrade and before the extra table exists, which is why that table's text is
    // added to the list by hand below.
    schema_after_first = strings(store.connection(), "SELECT sql FROM sqlite_master ORDER BY name");
    // A table unknown to the schema: the second open must neither drop it nor trip over it.
    exec(store.connection(), "CREATE TABLE budget_commits_marker (x)");
  }
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(path));
  // SQLite keeps the text of a simple CREATE TABLE as it was written, so the same string can be
  // expected back. It lands at the end of the list, and therefore both lists are sorted before
  // they are compared.
  schema_after_first.push_back("CREATE TABLE budget_commits_marker (x)");
  std::sort(schema_after_first.begin(), schema_after_first.end());
  auto schema_after_second =
      strings(store.connection(), "SELECT sql FROM sqlite_master ORDER BY name");
  std::sort(schema_after_second.begin(), schema_after_second.end());
  EXPECT_EQ(schema_after_second, schema_after_first);
}

// A column and the answer expected from column_is_not_null. A column or table that does not exist
// counts as false and not as an error.
struct ColumnCase {
  const char* table;
  const char* column;
  bool not_null;
};

TEST(WorkspaceMigrations, ColumnInspection) {
  ScratchDir dir;
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(dir.file("w.sqlite")));
  const ColumnCase kCases[] = {
      {"manifests", "cost_usd", false},
      {"manifests", "usage_json", true},
      {"run_requests", "manual_step", true},
      {"run_requests", "no_such_column", false},
      {"no_such_table", "cost_usd", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    ASSERT_OK_AND_ASSIGN(const bool not_null, store.column_is_not_null(c.table, c.column));
    EXPECT_EQ(not_null, c.not_null);
  }
  // The column is already there, so the call succeeds and changes nothing: the type stays INTEGER
  // although TEXT is asked for. Only the name decides whether a column is added.
  ASSERT_OK(store.ensure_column("run_requests", "manual_step", "TEXT"));
  EXPECT_EQ(one(store.connection(),
                "SELECT type FROM pragma_table_info('run_requests') WHERE name = 'manual_step'"),
            "INTEGER");
  // SQLite refuses to add a NOT NULL column without a default that is not NULL. The default comes
  // back as SQL text, so the quotes around x are part of the expected value.
  ASSERT_OK(store.ensure_column("manifests", "extra", "TEXT NOT NULL DEFAULT 'x'"));
  EXPECT_EQ(one(store.connection(),
                "SELECT dflt_value FROM pragma_table_info('manifests') WHERE name = 'extra'"),
            "'x'");
}

// ---- seed-reward backfill ----

// What a file written before the schema marker looks like: the next open
// runs the whole upgrade, the backfill included.
void forget_schema_marker(sqlite::Connection& connection) {
  // Only the marker goes; the version tag stays current, so the missing marker alone must set off
  // the upgrade.
  exec(connection, "DELETE FROM workspace_metadata WHERE key = 'schema_marker'");
}

TEST(WorkspaceBackfill, OneRowPerRunCandidateStageAndTask) {
  ScratchDir dir;
  const auto path = dir.file("w.sqlite");
  {
    ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(path));
    auto& connection = store.connection();
    insert_run(connection, "run-1");
    insert_run(connection, "run-2");
    insert_candidate(connection, "run-1", "c1");
    insert_candidate(connection, "run-1", "c2");
    insert_candidate(connection, "run-2", "c1");
    // Differs from f1 only in its id and split, neither of which is part of a seed-reward row's
    // identity.
    auto other_split = make_frame("f2", "c1", "t1", "minibatch");
    other_split.split = "heldout";
    for (const auto& [run, frame] : std::vector<std::pair<std::string, sensors::SensorFrame>>{
             {"run-1", make_frame("f1", "c1", "t1", "minibatch")},
             {"run-1", other_split},  // same run, candidate, stage and task: one row
             {"run-1", make_frame("f3", "c1", "t1", "train")},
             {"run-1", make_frame("f4", "c1", "t2", "train")},
             {"run-1", make_frame("f5", "c2", "t1", "train")},
             {"run-2", make_frame("f6", "c1", "t1", "train")},
         }) {
      insert_frame(connection, run, frame);
    }
    // Frames inserted by plain SQL get no reward rows, so the rows found after the next open can
    // only come from the backfill.
    EXPECT_EQ(one(connection, "SELECT count(*) FROM candidate_seed_rewards"), "0");
    forget_schema_marker(connection);
  }
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open_existing(path));
  // Six frames give five rows: f1 and f2 fall together as run-1/c1/minibatch/t1, and the other
  // four each differ in run, candidate, stage or task.
  EXPECT_EQ(strings(store.connection(),
                    "SELECT run_id || '/' || candidate_id || '/' || evaluation_stage || '/' || "
                    "seed_id FROM candidate_seed_rewards ORDER BY 1"),
            (std::vector<std::string>{"run-1/c1/minibatch/t1", "run-1/c1/train/t1",
                                      "run-1/c1/train/t2", "run-1/c2/train/t1",
                                      "run-2/c1/train/t1"}));
}

TEST(WorkspaceBackfill, CorruptStoredFrameFailsEveryOpen) {
  ScratchDir dir;
  const auto path = dir.file("w.sqlite");
  {
    ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(path));
    insert_run(store.connection(), "run-1");
    insert_candidate(store.connection(), "run-1", "c1");
    // The columns are all valid and only the JSON is broken, so the error has to come from the
    // backfill reading frame_json.
    insert_frame_row(store.connection(), "run-1", make_frame("f1", "c1", "t1", "train"),
                     "{not json");
    forget_schema_marker(store.connection());
  }
  // Tries open first and open_existing second on the same file. The second must fail as well, so a
  // failed upgrade may not leave the marker behind, or the corrupt frame would go unnoticed from
  // then on.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    const auto store = existing ? WorkspaceStore::open_existing(path) : WorkspaceStore::open(path);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind(), ErrorKind::Json);
  }
}

TEST(WorkspaceBackfill, MarkedFileIsOpenedWithoutRewritingAnything) {
  ScratchDir dir;
  const auto path = dir.file("w.sqlite");
  {
    ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(path));
    // The first open of a new file already leaves the marker, so a plain reopen skips the upgrade.
    EXPECT_EQ(one(store.connection(),
                  "SELECT count(*) FROM workspace_metadata WHERE key = 'schema_marker'"),
              "1");
    insert_run(store.connection(), "run-1");
    insert_candidate(store.connection(), "run-1", "c1");
    // A frame without its row, and a corrupt one: a marked file is not
    // gone through again, so neither is looked at.
    insert_frame(store.connection(), "run-1", make_frame("f1", "c1", "t1", "train"));
    insert_frame_row(store.connection(), "run-1", make_frame("f2", "c1", "t2", "train"),
                     "{not json");
  }
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open_existing(path));
  EXPECT_EQ(one(store.connection(), "SELECT count(*) FROM candidate_seed_rewards"), "0");
  // Nothing was written: the open left the file's change counter alone.
  EXPECT_EQ(store.connection().total_changes(), 0);
}

TEST(WorkspaceOpen, OpenOfAMarkedFileTakesNoWriteLock) {
  ScratchDir dir;
  const auto path = dir.file("w.sqlite");
  { ASSERT_OK(WorkspaceStore::open(path)); }
  // Another connection holds the write lock; an open that needed it would
  // wait out its busy time-out and fail.
  auto holder = raw_connection(path);
  // IMMEDIATE takes the write lock at once, before any statement writes. In WAL mode others can
  // still read, so an open that only reads gets through.
  exec(holder, "BEGIN IMMEDIATE");
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open_existing(path));
  // Foreign keys are a setting of the connection, so they must be on even when the open writes
  // nothing to the file.
  EXPECT_EQ(one(store.connection(), "PRAGMA foreign_keys"), "1");
  exec(holder, "ROLLBACK");
}

}  // namespace
