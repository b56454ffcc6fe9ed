/*
 * Gathers what a run needs from its task container and hands it back as one bundle. The order is
 * fixed: start or find the container, verify the contract, read the program, add the task
 * information, read the taskset and its rows, derive the objective set, then move a starting run
 * to Ready. Later stages use earlier ones, since the row snapshots need the taskset id and the
 * objectives need the program and the rows. What is learned is recorded in the workspace and
 * announced as an event only when it differs from the last event of its type. A failure ends the
 * preparation, except that the task information may be missing.
 */
#include "gepa/container_inputs.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "gepa/engine/scoring.hpp"
#include "gepa/run.hpp"
#include "platform/levers.hpp"
#include "platform/runtime_records.hpp"

namespace quarn_gepa {

namespace platform = quarn_optimizer_platform;
namespace contract = quarn_optimizer_platform::container_contract;
namespace records = quarn_optimizer_platform::runtime_records;
using platform::Json;
using platform::OptimizerError;
using platform::Result;
using platform::Status;
using platform::state_machine::OptimizerRunState;
using platform::state_machine::OptimizerTransitionTrigger;

namespace {

// Used when the taskset answer carries no id at all; an id that is present is taken as it is, even
// if empty.
constexpr std::string_view kDefaultTasksetId = "container_taskset";

// Only the configured address text and the route: a changed answer of the
// container does not change the key.
Json container_read_request(std::string_view url, std::string_view route) {
  return Json{{"url", std::string(url)}, {"route", std::string(route)}};
}

Json filters_object(const platform::config::TasksetConfig& taskset) {
  // Starting from an object makes a taskset without filters give {} and not null. The result goes
  // into the row requests and the snapshots alike.
  Json filters = Json::object();
  for (const auto& [name, value] : taskset.filters) filters[name] = value;
  return filters;
}

// Whether the run's last stored event of `type` said something else than
// `fields` (or there is none). The service opens a context per step, and every
// one gathers the inputs again: an input that says what the run already
// stored is not announced again, so the feed holds each once per run (a
// resumed run is the same run) and again when it changes, not once per step.
// What a step emits is stored with the step's commit: a step that ends
// before it leaves the next to announce again.
Result<bool> differs_from_stored(GepaRunContext& context, std::string_view type,
                                 const Json& fields) {
  // The events the run's steps emitted since the stream was last stored
  // (a few: they are stored at the step's checkpoints) are newer than any
  // stored one. A context that knows nothing of what is stored (a step with
  // nothing handed on) looks at the last ones alone, not the whole feed: past
  // them the stream tells, and at worst an event is written once more.
  constexpr std::size_t kUnstoredLooked = 256;
  const auto& records = context.events.records();
  // Picks where the search stops. With 1000 records and none known as stored, it is 744, so the
  // newest 256 are looked at; with 990 known as stored, only the last ten are. A stored count
  // above the size is cut to the size, and the loop then does not run.
  const std::size_t stored = std::max(std::min(context.stored_events, records.size()),
                                      records.size() > kUnstoredLooked
                                          ? records.size() - kUnstoredLooked
                                          : std::size_t{0});
  // The index stays one past the record it reads, so the unsigned countdown can end at 0 without
  // wrapping.
  for (std::size_t index = records.size(); index > stored; --index) {
    const auto& record = records[index - 1];
    // The newest event of the type decides alone. If the run said A and then B, a return to A
    // counts as a difference and is announced again.
    if (record.event_type == type) return record.fields != fields;
  }
  // Reached only when none of the records looked at has this type; the stored stream then gives
  // the latest one, if there is one.
  QUARN_TRY(const auto latest, platform::workspace::latest_event_fields(
                                   context.workspace.connection(), context.run_id(), type));
  return !latest || *latest != fields;
}

// Emits the event when `changed`.
Status announce(GepaRunContext& context, bool changed, std::string_view type,
                std::string_view title, Json fields) {
  // The comparison is left to the caller, so that `fields` can first be compared and then moved in
  // here. Calling differs_from_stored after the move would compare an emptied value.
  if (!changed) return platform::ok_status();
  return context.events.emit(std::string(type), std::string(title), std::move(fields));
}

// `train` holds the rows of the pareto pool. It and `heldout` keep the whole answer, because the
// snapshots record it; for the other two pools the rows are enough.
struct PoolRows {
  contract::TasksetTasksResponse train;
  contract::TasksetTasksResponse heldout;
  std::vector<Json> minibatch_rows;
  std::vector<Json> reflection_rows;
};

// Reads the rows of the four pools, records snapshots of the pareto and heldout answers, and
// announces the pool sizes and ids. The minibatch and reflection pools come from the training
// split, like the pareto pool.
Result<PoolRows> load_pool_rows(GepaRunContext& context,
                                const platform::http::ContainerClient& client,
                                std::string_view taskset_id, const Json& taskset_metadata,
                                GepaCacheReads& reads) {
  const auto& config = context.config;
  const auto pools = effective_gepa_task_pool_ids(config);
  // `at` would throw on a missing name; effective_gepa_task_pool_ids promises all four, so no pool
  // is checked for here.
  const auto& pareto_ids = pools.at("pareto");
  const auto& minibatch_ids = pools.at("minibatch");
  const auto& reflection_ids = pools.at("reflection");
  const auto& heldout_ids = pools.at("heldout");
  const Json filters = filters_object(config.taskset);
  const auto& train_split = config.taskset.train_split;
  const auto& heldout_split = config.taskset.heldout_split;

  PoolRows rows;
  QUARN_TRY(rows.train, load_rows(client, context.request_cache, context.cache_namespace,
                                   train_split, pareto_ids, filters, &reads));
  QUARN_TRY(rows.heldout, load_rows(client, context.request_cache, context.cache_namespace,
                                     heldout_split, heldout_ids, filters, &reads));
  // The same ids with the same split and filters would be the same request, so the rows are copied
  // instead. The comparison respects order: ["a", "b"] and ["b", "a"] are read separately, which
  // keeps the rows in the order of their own pool.
  if (minibatch_ids == pareto_ids) {
    rows.minibatch_rows = rows.train.tasks;
  } else {
    QUARN_TRY(auto answer, load_rows(client, context.request_cache, context.cache_namespace,
                                     train_split, minibatch_ids, filters, &reads));
    rows.minibatch_rows = std::move(answer.tasks);
  }
  if (reflection_ids == pareto_ids) {
    rows.reflection_rows = rows.train.tasks;
  } else if (reflection_ids == minibatch_ids) {
    // With pareto [a, b, c] and both other training pools [a, b], the reflection rows are copied
    // from the minibatch, and three reads serve all four pools, heldout included.
    rows.reflection_rows = rows.minibatch_rows;
  } else {
    QUARN_TRY(auto answer, load_rows(client, context.request_cache, context.cache_namespace,
                                     train_split, reflection_ids, filters, &reads));
    rows.reflection_rows = std::move(answer.tasks);
  }

  const auto& clock = *context.services.clock;
  QUARN_CHECK(record_taskset_snapshot(
      context.workspace,
      GepaTasksetSnapshotInput{context.run_id(), taskset_id, train_split, pareto_ids, filters,
                               rows.train, taskset_metadata},
      clock));
  QUARN_CHECK(record_taskset_snapshot(
      context.workspace,
      GepaTasksetSnapshotInput{context.run_id(), taskset_id, heldout_split, heldout_ids, filters,
                               rows.heldout, taskset_metadata},
      clock));

  Json task_pools = Json::object();
  task_pools["pareto"] = pareto_ids;
  task_pools["minibatch"] = minibatch_ids;
  task_pools["reflection"] = reflection_ids;
  task_pools["heldout"] = heldout_ids;
  // Holds counts and ids but no row content, so rows that change under the same ids and number do
  // not cause a new event.
  Json loaded = Json{{"pareto_rows", rows.train.tasks.size()},
                     {"minibatch_rows", rows.minibatch_rows.size()},
                     {"reflection_rows", rows.reflection_rows.size()},
                     {"heldout_rows", rows.heldout.tasks.size()},
                     {"task_pools", std::move(task_pools)}};
  QUARN_TRY(const bool changed, differs_from_stored(context, "taskset.tasks.loaded", loaded));
  QUARN_CHECK(announce(context, changed, "taskset.tasks.loaded", "Taskset tasks loaded",
                       std::move(loaded)));
  return rows;
}

}  // namespace

Result<GepaContainerInputs> ensure_container_inputs(GepaRunContext& context,
                                                    const GepaContainerInputServices& services) {
  const auto& config = context.config;
  const auto& clock = *context.services.clock;
  const std::string& run_id = context.run_id();

  platform::process::ManagedContainerSettings settings;
  settings.command = config.container.command;
  settings.url = config.container.url;
  settings.cwd = config.container.cwd;
  settings.startup_timeout_seconds = config.container.startup_timeout_seconds;
  // The handle lives in this function until the bundle is built. An error return before that
  // destroys it, and with it the hold on a container started here.
  QUARN_TRY(auto managed, platform::process::ManagedContainerProcess::maybe_start(
                              settings, services.managed));

  // The address is optional in the configuration and is dereferenced from here on. `url` refers
  // into the configuration, which must stay in place while it is used.
  if (!config.container.url) return OptimizerError::config("container.url is required");
  const std::string& url = *config.container.url;
  if (!config.container.command.empty()) {
    // Whether the run's own command serves it or a container already there
    // does: a user who edited the command would otherwise not know it ran.
    const auto pid = managed ? managed->child_pid() : std::nullopt;
    const std::string said =
        pid ? fmt::format("run {}: started container.command (pid {}) for {}", run_id, *pid, url)
            : fmt::format("run {}: a container already answers at container.url {}; "
                          "container.command was not started",
                          run_id, url);
    // A host that supplies `notice` gets the bare sentence. Otherwise it goes to stderr with a
    // line feed, written in one call and flushed so that it shows before the slower reads below.
    if (context.services.notice) {
      context.services.notice(said);
    } else {
      const std::string line = said + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }

  QUARN_TRY(auto client, platform::http::ContainerClient::with_headers_bearer_env_and_timeout(
                             url, config.container.headers, config.container.auth_bearer_env,
                             std::nullopt, services.client));

  // Asked of the container itself, before an answer from the cache is used, so a container that no
  // longer answers or breaks the contract stops the step here.
  QUARN_TRY(const auto metadata_answer, client.verify_gepa_contract());
  QUARN_TRY(const auto gepa_contract, metadata_answer.resolved_gepa_contract());
  const Json metadata_json = contract::write_container_metadata_response(metadata_answer);
  {
    records::ContainerContractSnapshotInput snapshot;
    snapshot.run_id = run_id;
    snapshot.container_url = url;
    snapshot.contract_kind = "gepa";
    snapshot.contract_version = gepa_contract.version;
    snapshot.validation_status = "valid";
    snapshot.metadata_response = metadata_json;
    // The snapshot is handed to the workspace on each call; only the event further down depends on
    // whether the answer changed.
    QUARN_CHECK(platform::workspace::record_container_contract_snapshot(
        context.workspace,
        records::ContainerContractSnapshotRecord::from_input(std::move(snapshot), clock)));
  }
  // The contract is asked at every step (the container must still answer);
  // what it answers is announced when it differs from what the run stored.
  QUARN_TRY(const bool contract_changed,
            differs_from_stored(context, "container.contract.verified", metadata_json));
  QUARN_CHECK(announce(context, contract_changed, "container.contract.verified",
                       "Container advertised GEPA contract", metadata_json));

  // Shared by all cached reads of this preparation. A hit is noted under its namespace and `blame`
  // looks it up by the same text, which is why the program and taskset namespaces are kept in
  // variables and not formatted twice.
  GepaCacheReads reads;
  // A program the run cannot use is not kept: the start fails on it below,
  // after the task information, and a mended container is then read again.
  const auto usable_program = [&](const Json& value) {
    // Makes the same two tests as the code below, decoding and validate_for_gepa. If they drift
    // apart, a program that fails the start could stay in the cache and fail every restart.
    auto decoded = platform::prompt_program::PromptProgram::from_value(value);
    return decoded.ok() &&
           decoded->validate_for_gepa(config.candidate.target_modules, config.seed_candidate).ok();
  };
  const std::string program_namespace = fmt::format("{}:container.program", context.cache_namespace);
  QUARN_TRY(const Json program_value,
            cached_call(context.request_cache, program_namespace,
                        container_read_request(url, "/program"), [&]() -> Result<Json> {
                          auto program = client.program_typed();
                          // An answer of the wrong shape is the container's
                          // breach of its contract, named by its route.
                          if (!program.ok() && program.error().kind() == platform::ErrorKind::Json) {
                            // Only errors of kind Json are reworded; others, such as a failed
                            // connection, go on unchanged through the QUARN_TRY below.
                            return OptimizerError::container(fmt::format(
                                "GET /program answered no prompt program (\"prompt_program.v1\": "
                                "modules, target_modules as objects with module_id and "
                                "candidate_field, seed_candidate): {}",
                                program.error().to_string()));
                          }
                          QUARN_TRY(const auto read, std::move(program));
                          // The decoded program is written out again, so the cache keeps the form
                          // to_json produces and not the container's own text.
                          return read.to_json();
                        }, {}, &reads, usable_program));
  // Both a hit and a fresh answer arrive as plain Json and are decoded here. `blame` adds the
  // cache to the error only if the value came from it, so a fresh bad answer points at the
  // container.
  auto decoded = platform::prompt_program::PromptProgram::from_value(program_value);
  if (!decoded.ok()) {
    return reads.blame(std::move(decoded).error(), program_namespace, context.request_cache);
  }
  auto program = std::move(decoded).value();

  // The task information only helps the proposer; a container without the
  // route still runs.
  auto task_info = cached_call(context.request_cache,
                               fmt::format("{}:container.task_info", context.cache_namespace),
                               container_read_request(url, "/task_info"),
                               [&]() -> Result<Json> { return client.task_info(); }, {}, &reads);
  if (task_info.ok()) {
    // Metadata of another type is replaced by an empty object, so that the key can be set. The
    // addition touches only the decoded program: the cached copy stays without task information.
    if (!program.metadata.is_object()) program.metadata = Json::object();
    program.metadata["task_info"] = *task_info;
    QUARN_TRY(const bool changed,
              differs_from_stored(context, "container.task_info.loaded", *task_info));
    QUARN_CHECK(announce(context, changed, "container.task_info.loaded",
                         "Container task info loaded", *task_info));
  } else {
    // The error text is the event's only field, so the same failure is announced once and a
    // different one again.
    const Json missing{{"error", task_info.error().to_string()}};
    QUARN_TRY(const bool changed,
              differs_from_stored(context, "container.task_info.missing", missing));
    QUARN_CHECK(announce(
        context, changed, "container.task_info.missing",
        "Container task info route was unavailable; proposer will infer task from program and "
        "rollouts",
        missing));
  }

  // Runs on fresh and cached programs alike. The `keep` test only decides about storing and does
  // not stop an unusable program, so this is where the run fails on it.
  if (auto valid = program.validate_for_gepa(config.candidate.target_modules, config.seed_candidate);
      !valid.ok()) {
    return reads.blame(std::move(valid).error(), program_namespace, context.request_cache);
  }
  const auto lever_manifest = platform::levers::LeverManifest::from_prompt_program(program);
  // Taken here because `program` is moved into the result at the end, and the snapshot and event
  // below need the mutable fields first.
  std::string task_id = rollout_task_id(program);
  auto mutable_fields = program.mutable_field_ids();

  // Built after the task information was added, so the recorded snapshot contains it in the
  // program's metadata.
  const Json program_json = program.to_json();
  {
    records::PromptProgramSnapshotInput snapshot;
    snapshot.run_id = run_id;
    snapshot.program_id = program.program_id;
    snapshot.validation_status = "valid";
    snapshot.target_modules = config.candidate.target_modules;
    snapshot.program = program_json;
    snapshot.mutable_field_ids = mutable_fields;
    QUARN_CHECK(platform::workspace::record_prompt_program_snapshot(
        context.workspace,
        records::PromptProgramSnapshotRecord::from_input(std::move(snapshot), clock)));
  }
  // Carries the id, the mutable fields and the lever manifest. A change in the program that shows
  // in none of them is recorded in the snapshot but not announced.
  Json program_loaded{{"program_id", program.program_id},
                      {"mutable_fields", mutable_fields},
                      {"lever_manifest", lever_manifest.to_json()}};
  QUARN_TRY(const bool program_changed,
            differs_from_stored(context, "container.program.loaded", program_loaded));
  QUARN_CHECK(announce(context, program_changed, "container.program.loaded",
                       "Prompt program loaded", std::move(program_loaded)));

  const std::string taskset_namespace = fmt::format("{}:container.taskset", context.cache_namespace);
  QUARN_TRY(const Json taskset_value,
            cached_call(context.request_cache, taskset_namespace,
                        container_read_request(url, "/taskset"), [&]() -> Result<Json> {
                          QUARN_TRY(const auto taskset, client.taskset_typed());
                          return contract::write_taskset_response(taskset);
                        }, {}, &reads));
  // Parsed again even after a fresh read, so that hit and miss share one path; an error on a hit
  // names the cache.
  auto taskset_read = contract::read_taskset_response(taskset_value);
  if (!taskset_read.ok()) {
    return reads.blame(std::move(taskset_read).error(), taskset_namespace, context.request_cache);
  }
  const auto taskset = std::move(taskset_read).value();
  const std::string taskset_id = taskset.taskset_id.value_or(std::string(kDefaultTasksetId));
  // Written from the parsed answer, so both taskset snapshots carry the same form whether the
  // taskset was cached or fetched.
  const Json taskset_metadata = contract::write_taskset_response(taskset);

  QUARN_TRY(auto rows, load_pool_rows(context, client, taskset_id, taskset_metadata, reads));

  // Needs the rows of the pareto and heldout pools, so it has to stand after the loading and
  // before the rows are moved into the result.
  auto objective_set = engine::declared_objective_set(config.gepa, program, rows.train.tasks,
                                                      rows.heldout.tasks);
  QUARN_CHECK(platform::workspace::record_objective_set(context.workspace, run_id, objective_set));
  Json objectives = Json::array();
  for (const auto& objective : objective_set.objectives) objectives.push_back(objective.to_json());
  // Only the local JSON list is moved; `objective_set` itself stays whole for the returned bundle.
  Json declared{{"objective_set_id", objective_set.objective_set_id},
                {"objective_set_hash", objective_set.objective_set_hash},
                {"selection_objective", objective_set.selection_objective},
                {"frontier_type", objective_set.frontier_type},
                {"objectives", std::move(objectives)}};
  QUARN_TRY(const bool objectives_changed,
            differs_from_stored(context, "objective_set.declared", declared));
  QUARN_CHECK(announce(context, objectives_changed, "objective_set.declared",
                       "Objective set declared", std::move(declared)));

  const auto run_state = context.state_machine.state;
  // The inputs are gathered again at later steps, when the run has already moved on. Without this
  // test such a step would ask for a move back to Ready.
  if (run_state == OptimizerRunState::Initializing || run_state == OptimizerRunState::Restoring) {
    QUARN_CHECK(transition_run(context, OptimizerRunState::Ready,
                               OptimizerTransitionTrigger::ContainerReady,
                               "Container, program, and taskset ready",
                               Json{{"pareto_rows", rows.train.tasks.size()},
                                    {"minibatch_rows", rows.minibatch_rows.size()},
                                    {"reflection_rows", rows.reflection_rows.size()},
                                    {"heldout_rows", rows.heldout.tasks.size()}}));
  }

  // Filled by position, so the order must follow the members of GepaContainerInputs. The four row
  // lists have the same type, and swapping two of them would still compile. The pareto rows go
  // into `train_rows`, and `rows` is not to be read after this.
  GepaContainerInputs inputs{
      std::move(managed),        std::move(client),
      std::move(program),        std::move(objective_set),
      std::move(rows.train.tasks), std::move(rows.minibatch_rows),
      std::move(rows.reflection_rows), std::move(rows.heldout.tasks),
      std::move(task_id)};
  return inputs;
}

}  // namespace quarn_gepa
