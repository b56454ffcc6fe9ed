/*
 * Opens GEPA runs against a scratch directory and checks what an opening leaves on disk and in the
 * returned context: event feed, run index, registry, databases and stored configuration. Direct
 * runs and service runs are compared, since reopening treats them differently. The service tests
 * pass a carry from one opening to the next, so that feed positions and disk measurements are
 * reused until the files or the clock say otherwise. Further tests make an opening fail and check
 * that neither the run directory nor the index appears.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/fsm.hpp"
#include "platform/workspace/read_views.hpp"
#include "support/gepa_run_fixture.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"

namespace {

using quarn_gepa::GepaExecutionOptions;
using quarn_gepa::GepaServiceBinding;
using quarn_optimizer_platform::Json;
using quarn_test::GepaRunFixture;
using quarn_test::json_lines;
namespace fsm = quarn_optimizer_platform::fsm;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace workspace = quarn_optimizer_platform::workspace;

// Keeps the feed's order. A line without a type counts as having an empty one and so matches no
// named type.
std::vector<Json> events_of_type(const std::vector<Json>& lines, const std::string& type) {
  std::vector<Json> out;
  for (const auto& line : lines) {
    if (line.value("type", "") == type) out.push_back(line);
  }
  return out;
}

// Counts the transitions of the run itself; the log also tells rows by entity type, and other
// types are left out.
std::size_t run_rows(const std::filesystem::path& run_dir) {
  auto rows = fsm::TransitionLog::read_run_dir(run_dir);
  EXPECT_TRUE(rows.ok());
  std::size_t count = 0;
  for (const auto& row : *rows) count += row.entity_type == "run" ? 1 : 0;
  return count;
}

// Leaves a cursor checkpoint behind, as the first step of a run does.
void persist_once(quarn_gepa::GepaRunContext& context) {
  // The saved cursor is what makes a later direct opening resume the run; without one the feed is
  // started afresh. A failed ASSERT_OK here returns from this helper alone, not from the calling
  // test.
  auto state = quarn_gepa::restore_gepa_run_state(context);
  ASSERT_OK(state);
  const auto resources = quarn_test::empty_step_resources();
  ASSERT_OK(quarn_gepa::persist_gepa_run_state(context, *state, resources,
                                               quarn_gepa::GepaCursorPhase::Initializing,
                                               "completed", std::nullopt));
}

// A first opening writes exactly two feed events in this order: the move from created to
// initializing, then the start of the run. The workspace database must agree with the state held
// in the context.
TEST(RunContextTest, OpensEverythingAndMovesTheRunToInitializing) {
  GepaRunFixture run;
  ASSERT_OK_AND_ASSIGN(auto context, run.open());

  EXPECT_EQ(context.run_id(), "run-test");
  EXPECT_EQ(context.state_machine.state, state_machine::OptimizerRunState::Initializing);
  EXPECT_EQ(context.artifact_paths.run_dir(), run.run_dir());
  EXPECT_TRUE(std::filesystem::exists(run.run_dir() / "workspace.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(run.run_dir() / "transitions.sqlite"));
  // Neither a cache path nor a namespace configured.
  EXPECT_TRUE(std::filesystem::exists(run.run_dir() / "request_cache.sqlite"));
  // The default namespace is derived from the run id, so runs with different ids do not share one
  // by default.
  EXPECT_EQ(context.cache_namespace, "gepa:run-test");

  const auto lines = json_lines(run.run_dir() / "events.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["type"], "optimizer.state.transitioned");
  EXPECT_EQ(lines[0]["message"], "GEPA run initializing");
  EXPECT_EQ(lines[0]["fields"]["from"], "created");
  EXPECT_EQ(lines[0]["fields"]["to"], "initializing");
  EXPECT_EQ(lines[0]["fields"]["details"]["train_split"], "train");
  EXPECT_EQ(lines[1]["type"], "gepa.run.started");
  EXPECT_EQ(lines[1]["message"], "GEPA run started");
  EXPECT_EQ(lines[1]["fields"]["state"], "initializing");
  EXPECT_EQ(lines[1]["fields"]["run_id"], "run-test");
  // With no container configured, the field is still present and holds null.
  EXPECT_TRUE(lines[1]["fields"]["container_url"].is_null());

  const auto index = json_lines(run.home() / "index.jsonl");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["run_id"], "run-test");
  EXPECT_TRUE(index[0]["owning_service_url"].is_null());
  EXPECT_EQ(index[0]["schema"], "quarn.gepa_run_index.v1");

  // The history has a single state to read because the run has made just one transition.
  EXPECT_EQ(quarn_writers_test::one(context.workspace.connection(),
                                    "SELECT to_state FROM optimizer_state_history"),
            "initializing");
  EXPECT_EQ(quarn_writers_test::one(context.workspace.connection(),
                                    "SELECT state FROM optimization_runs"),
            "initializing");
}

TEST(RunContextTest, EventsWithoutARunIdAreWrittenForTheRealRun) {
  GepaRunFixture run;
  ASSERT_OK_AND_ASSIGN(auto context, run.open());
  // The payload is an empty object, so the run id checked below can come only from the event
  // writer. The line is read from events.optimizer.jsonl, a different file from the feed used
  // above.
  ASSERT_OK(context.events.emit("test.event", "no run id here", Json::object()));
  const auto lines = json_lines(run.run_dir() / "events.optimizer.jsonl");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["run_id"], "run-test") << lines.back().dump();
}

TEST(RunContextTest, OpeningTwiceAddsEventsAndTransitionsButNoIndexOrRegistryLine) {
  GepaRunFixture run;
  {
    ASSERT_OK_AND_ASSIGN(auto context, run.open());
    // Without this cursor the second opening would start the feed afresh, and only one start event
    // would remain. The inner scope closes the first context before the run is opened again.
    persist_once(context);
  }
  ASSERT_OK_AND_ASSIGN(auto context, run.open());

  EXPECT_EQ(json_lines(run.home() / "index.jsonl").size(), 1u);
  const auto registry = json_lines(run.output_dir() / "run_registry.jsonl");
  ASSERT_EQ(registry.size(), 1u);
  // The registry keeps the line of the first opening; resuming adds no second one.
  EXPECT_EQ(registry[0]["status"], "started");

  const auto lines = json_lines(run.run_dir() / "events.jsonl");
  const auto started = events_of_type(lines, "gepa.run.started");
  ASSERT_EQ(started.size(), 2u);
  // The resumed feed continues the numbering of the first opening.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["sequence_number"], i + 1);
  // One transition row per opening, so the move to initializing is recorded again on resume.
  EXPECT_EQ(run_rows(run.run_dir()), 2u);
}

TEST(RunContextTest, AFirstDirectRunStartsTheFeedAfreshAServiceRunAppends) {
  struct Case {
    const char* name;
    bool service;
    // Both cases expect 1 for different reasons: the second direct opening replaces the feed and
    // writes a new start event, while the second service opening keeps the feed and adds none.
    std::size_t started_events;
  };
  // A service run is opened once per step, and started by the first alone.
  const Case kCases[] = {{"direct run without a cursor", false, 1}, {"service run", true, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaRunFixture run;
    GepaExecutionOptions options;
    // An empty binding is enough to make the opening count as a service run.
    if (c.service) options.service = GepaServiceBinding{};
    { ASSERT_OK(run.open(options)); }
    ASSERT_OK(run.open(options));
    const auto lines = json_lines(run.run_dir() / "events.jsonl");
    EXPECT_EQ(events_of_type(lines, "gepa.run.started").size(), c.started_events);
  }
}

// A service step hands what it read of the run on to the next step; what
// the next opening then reads is what a whole opening would, even after the
// feed's last line was cut back and another written in its place, and a run
// index put in place anew is read again.
TEST(RunContextTest, ACarriedOpeningReadsWhatAWholeOpeningReads) {
  namespace events = quarn_optimizer_platform::events;
  GepaRunFixture run;
  GepaExecutionOptions options;
  options.service = GepaServiceBinding{};
  // Lives outside the loop so that the second opening gets what the first one read back.
  quarn_gepa::GepaStepCarry carry;
  // The first opening finds no feed to read back; the second reads it whole.
  for (int opening = 0; opening < 2; ++opening) {
    ASSERT_OK_AND_ASSIGN(auto context, quarn_gepa::open_gepa_run_context_carried(
                                           run.config, options, run.services(), carry));
    // Saves a cursor once, on the first opening, so that the later openings continue a run that
    // has state.
    if (opening == 0) persist_once(context);
    // Taken while the context is still alive, since it ends with this iteration.
    carry.event_feed = context.events.take_read_back();
  }
  // A zero offset would mean nothing was carried, and the comparison below would then prove
  // nothing about a carried opening.
  ASSERT_GT(carry.event_feed.offset, 0u);
  const auto feed = run.run_dir() / "events.jsonl";
  const std::string last = R"({"fields":{},"lane":"run","message":"","sequence_number":3,"ts":"2026-01-01T00:00:00Z","type":"x"})";
  // Cuts off just the final newline. The write below puts it back and adds one more line, so the
  // feed was shortened and then grew past the carried offset, while its earlier bytes read as
  // before.
  std::filesystem::resize_file(feed, std::filesystem::file_size(feed) - 1);
  {
    std::ofstream out(feed, std::ios::binary | std::ios::app);
    out << "\n" << last << "\n";
  }
  // Forces the next opening to notice that the index is gone; the run must then be listed again,
  // once.
  std::filesystem::remove(run.home() / "index.jsonl");
  // Records a step stored in the event stream are not stored again while the
  // feed still reads as it did.
  carry.stored_events = 2;

  // Read before the carried opening, so it holds the feed as that opening finds it.
  ASSERT_OK_AND_ASSIGN(const auto whole, events::read_existing_records(feed));
  ASSERT_OK_AND_ASSIGN(auto context, quarn_gepa::open_gepa_run_context_carried(
                                         run.config, options, run.services(), carry));
  const auto& records = context.events.records();
  // Guards the loop, which indexes the context's records by the position in the whole reading.
  ASSERT_GE(records.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(events::write_event_stream_record(records[i]),
              events::write_event_stream_record(whole[i]));
  }
  EXPECT_EQ(records.size(), whole.size()) << "a step that continues the run starts it again";
  EXPECT_EQ(json_lines(run.home() / "index.jsonl").size(), 1u);
  EXPECT_EQ(context.stored_events, 2u);

  // A feed put in place anew is read whole, and none of it counts as stored.
  carry.event_feed = context.events.take_read_back();
  // Set to 2 again so that the 0 expected below must come from the opening itself.
  carry.stored_events = 2;
  const auto copy = run.run_dir() / "events.copy";
  std::filesystem::copy_file(feed, copy);
  // The renamed copy has the same bytes but is a different file. Equal content is therefore not
  // enough to keep the carried position or the count of stored events.
  std::filesystem::rename(copy, feed);
  ASSERT_OK_AND_ASSIGN(auto reread, quarn_gepa::open_gepa_run_context_carried(
                                        run.config, options, run.services(), carry));
  EXPECT_EQ(reread.stored_events, 0u);
}

// Opens the run once, then sets a disk guard whose soft limit lies 1 MiB
// above what the output directory holds.
void guard_one_mib_above_the_run(GepaRunFixture& run, const GepaExecutionOptions& options) {
  namespace disk_budget = quarn_optimizer_platform::disk_budget;
  { ASSERT_OK(run.open(options)); }
  // Measured after the first opening, so the run's own files are already counted and only what is
  // added later uses up the 1 MiB.
  ASSERT_OK_AND_ASSIGN(const auto used, disk_budget::directory_size_bytes(run.output_dir()));
  run.config.disk_budget.enabled = true;
  // The limit is given in units of 2^30 bytes, so the byte sum is divided by that. The 4 MiB
  // ballast of the tests exceeds this soft limit but stays far below the hard limit of 1.
  run.config.disk_budget.soft_limit_gb = static_cast<double>(used + (1u << 20)) / (1u << 30);
  run.config.disk_budget.hard_limit_gb = 1.0;
}

// The disk guard a step hands on keeps its measurement, walked again at most
// every 10 seconds; in between, what the run appends is added to it.
TEST(RunContextTest, ACarriedDiskGuardIsWalkedAgainOnlyEveryTenSeconds) {
  GepaRunFixture run;
  GepaExecutionOptions options;
  options.service = GepaServiceBinding{};
  // A fatal failure inside the helper would only leave the helper; this macro makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(guard_one_mib_above_the_run(run, options));

  quarn_gepa::GepaStepCarry carry;
  // Captures the carry by reference, so each call continues from the feed position the last
  // successful one left. Errors come back as text, to be compared directly.
  const auto open_carried = [&] {
    auto context =
        quarn_gepa::open_gepa_run_context_carried(run.config, options, run.services(), carry);
    if (context.ok()) carry.event_feed = context->events.take_read_back();
    return context.ok() ? std::string("ok") : context.error().to_string();
  };
  ASSERT_EQ(open_carried(), "ok");
  // Written past the run, so the guard does not add it to its measurement. The next opening still
  // passes on the old figure, although the directory is already 3 MiB over the soft limit.
  quarn_test::write_file(run.output_dir() / "ballast.bin", std::string(4u << 20, 'x'));
  EXPECT_EQ(open_carried(), "ok");
  // Eleven seconds is just past the 10 second interval, so the next opening walks the directory
  // and finds the ballast.
  run.clock.advance(std::chrono::seconds(11));
  EXPECT_NE(open_carried().find("disk budget soft limit exceeded"), std::string::npos);
  // The guard of the root that every service run under it shares is the one
  // just walked.
  EXPECT_NE(quarn_test::outcome(run.open(options)), "ok");
}

// Service runs under one root share its disk guard within the process: a
// run's opening takes the measurement of the runs before it (walked again
// at most every 10 seconds) rather than walking the whole output directory,
// where a direct run's opening walks it.
TEST(RunContextTest, ServiceRunsUnderOneRootShareItsDiskGuard) {
  GepaRunFixture run;
  GepaExecutionOptions service;
  service.service = GepaServiceBinding{};
  ASSERT_NO_FATAL_FAILURE(guard_one_mib_above_the_run(run, service));
  const auto open_run = [&](const std::string& run_id, const GepaExecutionOptions& options) {
    auto config = run.config;
    config.run.run_id = run_id;
    // A fresh carry for each run: a measurement shared between these runs cannot have travelled
    // through it and must come from the process.
    quarn_gepa::GepaStepCarry carry;
    auto context =
        quarn_gepa::open_gepa_run_context_carried(config, options, run.services(), carry);
    return context.ok() ? std::string("ok") : context.error().to_string();
  };
  // Takes the measurement before the ballast exists, which the second service run then reuses.
  ASSERT_EQ(open_run("first", service), "ok");
  quarn_test::write_file(run.output_dir() / "ballast.bin", std::string(4u << 20, 'x'));
  EXPECT_EQ(open_run("second", service), "ok");
  // Default options make this a direct run. It walks the directory itself and is refused at the
  // same clock time at which the second service run was let through.
  EXPECT_NE(open_run("direct", {}).find("disk budget soft limit exceeded"), std::string::npos);
  run.clock.advance(std::chrono::seconds(11));
  EXPECT_NE(open_run("third", service).find("disk budget soft limit exceeded"),
            std::string::npos);
}

TEST(RunContextTest, IndexRecordsTheOwningServiceAndTheGepaHomeComesFromTheEnvironment) {
  GepaRunFixture run;
  GepaExecutionOptions options;
  // Set without a service binding: the index records the URL even for a run opened directly.
  options.owning_service_url = "http://127.0.0.1:8123";
  ASSERT_OK(run.open(options));
  const auto index = json_lines(run.home() / "index.jsonl");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["owning_service_url"], "http://127.0.0.1:8123");
  EXPECT_EQ(index[0]["run_dir"], run.run_dir().string());
}

TEST(RunContextTest, ConfiguredCacheFileAndNamespaceAreUsed) {
  GepaRunFixture run;
  run.config.cache.path = (run.scratch() / "shared_cache.sqlite").string();
  run.config.cache.namespace_ = "team-cache";
  ASSERT_OK_AND_ASSIGN(auto context, run.open());
  EXPECT_EQ(context.cache_namespace, "team-cache");
  EXPECT_TRUE(std::filesystem::exists(run.scratch() / "shared_cache.sqlite"));
  // The configured path replaces the default file in the run directory rather than adding to it.
  EXPECT_FALSE(std::filesystem::exists(run.run_dir() / "request_cache.sqlite"));
}

TEST(RunContextTest, DiskGuardAtItsSoftLimitStopsTheOpeningBeforeAnythingIsWritten) {
  GepaRunFixture run;
  // No opening has run yet, so the test has to make the output directory itself before it can put
  // ballast there.
  std::filesystem::create_directories(run.output_dir());
  quarn_test::write_file(run.output_dir() / "ballast.bin", std::string(4096, 'x'));
  run.config.disk_budget.enabled = true;
  // About one byte, so the 4096 bytes of ballast are well over it, while the hard limit of 1 is
  // not reached.
  run.config.disk_budget.soft_limit_gb = 1e-9;
  run.config.disk_budget.hard_limit_gb = 1.0;
  const auto context = run.open();
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().kind(), quarn_optimizer_platform::ErrorKind::DiskBudgetExceeded)
      << context.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(run.run_dir()));
  EXPECT_FALSE(std::filesystem::exists(run.home() / "index.jsonl"));
}

// The run stores its configuration as JSON: a path setting made absolute
// against a directory whose name is not valid UTF-8 cannot be written, and
// the writer says so instead of storing replacement characters.
TEST(RunContextTest, APathSettingThatIsNotUtf8StopsTheOpeningBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*set)(quarn_optimizer_platform::config::QuarnOptimizerConfig&);
  };
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so each path is invalid whatever
  // surrounds them.
  const Case kCases[] = {
      {"best practices path",
       [](auto& config) { config.proposer.prompt.best_practices_path = "/runs/\xff/guide.md"; }},
      {"nano record directory",
       [](auto& config) { config.proposer.nano_codex.record_dir = "/runs/\xfe/records"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaRunFixture run;
    c.set(run.config);
    const auto written = run.config.to_json_checked();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().to_string(), "json error: path contains invalid UTF-8 characters");
    const auto context = run.open();
    ASSERT_FALSE(context.ok());
    // The opening passes on the very error the checked writer gives, before it creates the run
    // directory or the index.
    EXPECT_EQ(context.error().to_string(), "json error: path contains invalid UTF-8 characters");
    EXPECT_FALSE(std::filesystem::exists(run.run_dir()));
    EXPECT_FALSE(std::filesystem::exists(run.home() / "index.jsonl"));
  }
  GepaRunFixture valid;
  // The two bytes c3 a9 encode one accented letter, which shows that the check rejects invalid
  // UTF-8 and not every byte above ASCII.
  valid.config.proposer.prompt.best_practices_path = "/runs/caf\xc3\xa9/guide.md";
  EXPECT_OK(valid.config.to_json_checked());
}

TEST(RunContextTest, InitialSnapshotsRecordTheRunLimitsAndResolvedConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> train;
    std::optional<std::uint64_t> heldout;
    double max_cost_usd;
    std::uint64_t total;
    std::optional<double> cost;
  };
  // The total is the sum of the split caps when one is set, and a missing heldout cap counts as
  // the overall 256: 100 + 256 = 356. With both caps set the overall value plays no part, 10 + 20
  // = 30, and with neither it is the total. A cost limit of 0 is stored as no limit.
  const Case kCases[] = {
      {"train cap only", 100, std::nullopt, 0.0, 356, std::nullopt},
      {"no split caps", std::nullopt, std::nullopt, 2.5, 256, 2.5},
      {"both caps", 10, 20, 0.0, 30, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaRunFixture run;
    run.config.gepa.max_total_rollouts = 256;
    run.config.gepa.max_train_rollouts = c.train;
    run.config.gepa.max_heldout_rollouts = c.heldout;
    run.config.gepa.max_cost_usd = c.max_cost_usd;
    ASSERT_OK_AND_ASSIGN(auto context, run.open());
    ASSERT_OK_AND_ASSIGN(auto limits, workspace::WorkspaceView(context.workspace)
                                          .run_limit_records(context.run_id()));
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].max_total_rollouts, c.total);
    EXPECT_EQ(limits[0].max_cost_usd, c.cost);
    EXPECT_EQ(limits[0].metadata.at("algorithm_id"), "quarn_gepa.v1");
    EXPECT_EQ(limits[0].metadata.at("run_dir"), run.run_dir().string());
  }

  // A run with the fixture's own configuration, which names no pipeline mode: the resolved mode is
  // recorded together with the fact that it was not specified.
  GepaRunFixture run;
  ASSERT_OK_AND_ASSIGN(auto context, run.open());
  const std::string metadata_text = quarn_writers_test::one(
      context.workspace.connection(), "SELECT metadata_json FROM resolved_run_configs");
  ASSERT_OK_AND_ASSIGN(const Json metadata,
                       quarn_optimizer_platform::json_reader::parse_json(metadata_text));
  EXPECT_EQ(metadata["source"], "gepa_toml_resolved");
  EXPECT_EQ(metadata["deployment_rule"], "optimization_selected");
  EXPECT_EQ(metadata["resolved_pipeline"]["mode"], "sync_serial");
  EXPECT_EQ(metadata["resolved_pipeline"]["mode_specified"], false);
}

}  // namespace
