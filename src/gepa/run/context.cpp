#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>

#include "gepa/engine/helpers.hpp"
#include "gepa/run/run_index.hpp"
#include "gepa/engine/plan.hpp"
#include "gepa/run.hpp"
#include "platform/configured_limits.hpp"
#include "platform/disk_budget.hpp"
#include "platform/limits.hpp"
#include "platform/registry.hpp"
#include "platform/runtime_records.hpp"

namespace quarn_gepa {

namespace workspace = quarn_optimizer_platform::workspace;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace fsm = quarn_optimizer_platform::fsm;
namespace events = quarn_optimizer_platform::events;
namespace cache = quarn_optimizer_platform::cache;
namespace config = quarn_optimizer_platform::config;
namespace files = quarn_optimizer_platform::files;
namespace registry = quarn_optimizer_platform::registry;
namespace runtime_records = quarn_optimizer_platform::runtime_records;
namespace limits = quarn_optimizer_platform::limits;
namespace configured_limits = quarn_optimizer_platform::configured_limits;
namespace disk_budget = quarn_optimizer_platform::disk_budget;

namespace {

constexpr std::string_view kAlgorithmId = "quarn_gepa.v1";
// Bounds the cache file together with its write-ahead and shared-memory files.
constexpr std::uint64_t kRequestCacheMaxBytes = 4ULL * 1024 * 1024 * 1024;

Json optional_text_value(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json text_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

Json initializing_metadata(const QuarnOptimizerConfig& run_config) {
  Json metadata = Json::object();
  metadata["run_id"] = run_config.run.run_id;
  metadata["proposer_model"] = optional_text_value(run_config.proposer.model);
  metadata["policy_model"] = run_config.policy.model;
  metadata["policy_provider"] = run_config.policy.provider;
  metadata["train_split"] = run_config.taskset.train_split;
  metadata["heldout_split"] = run_config.taskset.heldout_split;
  metadata["train_ids"] = text_list(run_config.taskset.train_ids);
  metadata["heldout_ids"] = text_list(run_config.taskset.heldout_ids);
  return metadata;
}

}  // namespace

Status append_global_gepa_run_index(const ArtifactPaths& paths, const QuarnOptimizerConfig& config,
                                    const std::optional<std::string>& owning_service_url,
                                    const GepaRunServices& services) {
  GlobalRunIndexEntry entry;
  entry.run_id = config.run.run_id;
  entry.run_dir = paths.run_dir();
  entry.event_feed_path = paths.event_feed_path();
  entry.run_registry_path = paths.run_registry_path();
  entry.owning_service_url = owning_service_url;
  entry.pid = static_cast<long>(::getpid());
  entry.started_at = engine::rfc3339_now(*services.clock);
  return append_global_gepa_run_index_entry(engine::gepa_home_dir(*services.environment),
                                                    entry);
}

Status record_initial_platform_snapshots(workspace::WorkspaceStore& store,
                                         const QuarnOptimizerConfig& run_config,
                                         config::CacheConfigMode mode,
                                         std::string_view cache_namespace,
                                         const ArtifactPaths& paths) {
  const std::string& run_id = run_config.run.run_id;
  QUARN_TRY(const Json config_value, run_config.to_json_checked());
  runtime_records::ResolvedRunConfigInput resolved;
  resolved.run_id = run_id;
  resolved.algorithm_id = kAlgorithmId;
  resolved.cache_mode = config::cache_config_mode_name(mode);
  resolved.cache_namespace = cache_namespace;
  resolved.output_dir = run_config.run.output_dir;
  resolved.config = std::cref(config_value);
  resolved.metadata["source"] = "gepa_toml_resolved";
  resolved.metadata["resolved_pipeline"] = engine::resolved_pipeline_value(run_config);
  resolved.metadata["deployment_rule"] = run_config.gepa.deployment_rule;
  QUARN_CHECK(workspace::record_resolved_run_config(
      store, runtime_records::ResolvedRunConfigRecord::from_input(std::move(resolved))));

  // The estimates are the ones every runtime effect of the run is budgeted
  // with, so the recorded limits show what admission compares against.
  const auto estimates = configured_limits::GepaRuntimeEffectBudgetEstimates::from_config(
      run_config.gepa, run_config.proposer.timeout_seconds);
  const auto run_limits = limits::run_limits_for_run(
      run_id, files::path_text(paths.run_dir()),
      configured_limits::gepa_budget_settings(run_config.gepa), estimates.proposer,
      estimates.rollout);
  return workspace::record_run_limits(store, run_limits);
}

Result<GepaRunContext> open_gepa_run_context(QuarnOptimizerConfig run_config,
                                             const GepaExecutionOptions& options,
                                             GepaRunServices services) {
  GepaStepCarry carry;
  return open_gepa_run_context_carried(std::move(run_config), options, services, carry);
}

namespace {

bool same_guard(const disk_budget::DiskBudget& kept,
                const quarn_optimizer_platform::system::Clock* kept_clock,
                const disk_budget::DiskBudget& fresh,
                const quarn_optimizer_platform::system::Clock& clock) {
  return kept_clock == &clock && kept.root() == fresh.root() && kept.config() == fresh.config();
}

// Service runs share one guard per root within the process (with its
// settings and clock): its measurement, walked again at most every 10
// seconds, has what every run's writers note added in between, so a run's
// opening does not walk the whole output directory, which grows with every
// run before it. A few roots are kept, the oldest left behind first.
constexpr std::size_t kSharedDiskGuards = 32;

struct SharedGuard {
  disk_budget::DiskBudget guard;
  const quarn_optimizer_platform::system::Clock* clock;
};

std::mutex& shared_guards_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by shared_guards_mutex(); the most recently used last.
std::list<SharedGuard>& shared_guards() {
  static auto* guards = new std::list<SharedGuard>();
  return *guards;
}

disk_budget::DiskBudget shared_guard(disk_budget::DiskBudget fresh,
                                     const quarn_optimizer_platform::system::Clock& clock) {
  const std::lock_guard lock(shared_guards_mutex());
  auto& guards = shared_guards();
  for (auto it = guards.begin(); it != guards.end(); ++it) {
    if (!same_guard(it->guard, it->clock, fresh, clock)) continue;
    guards.splice(guards.end(), guards, it);
    return guards.back().guard;
  }
  guards.push_back(SharedGuard{fresh, &clock});
  while (guards.size() > kSharedDiskGuards) guards.pop_front();
  return fresh;
}

// The carried guard when it guards the same root with the same settings on
// the same clock, so that its measurement goes on; else the root's shared
// one for a service run, the fresh one for a direct run.
disk_budget::DiskBudget guard_continuing(disk_budget::DiskBudget fresh, GepaStepCarry& carry,
                                         const quarn_optimizer_platform::system::Clock& clock,
                                         bool service_run) {
  if (carry.disk_budget.has_value() &&
      same_guard(*carry.disk_budget, carry.disk_budget_clock, fresh, clock)) {
    return *carry.disk_budget;
  }
  if (service_run) fresh = shared_guard(std::move(fresh), clock);
  carry.disk_budget = fresh;
  carry.disk_budget_clock = &clock;
  return fresh;
}

// What an opening records the run's start and initial snapshots from, as
// one text: the configuration, the cache's mode and namespace and the run's
// paths.
std::string opening_facts(const Json& config_value, const ArtifactPaths& paths,
                          config::CacheConfigMode mode, std::string_view cache_namespace) {
  Json facts = Json::object();
  facts["cache_mode"] = std::string(config::cache_config_mode_name(mode));
  facts["cache_namespace"] = std::string(cache_namespace);
  facts["config"] = config_value;
  facts["manifest_path"] = files::path_text(paths.manifest_path());
  facts["run_dir"] = files::path_text(paths.run_dir());
  return quarn_optimizer_platform::json::write_compact(facts);
}

// Whether the rows an opening records are there: the run's unfinished row,
// its resolved configuration and its limits.
Result<bool> opening_rows_stored(workspace::WorkspaceStore& store, std::string_view run_id) {
  QUARN_TRY(auto statement,
            store.connection().prepare(
                "SELECT EXISTS (SELECT 1 FROM optimization_runs WHERE run_id = ?1 AND "
                "completed_at IS NULL) AND EXISTS (SELECT 1 FROM resolved_run_configs WHERE "
                "run_id = ?1) AND EXISTS (SELECT 1 FROM run_limits WHERE run_id = ?1)"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_TRY(const bool row, statement.step());
  if (!row) return false;
  QUARN_TRY(const std::int64_t stored, statement.column_int64(0));
  return stored != 0;
}

bool is_ended(GepaCursorPhase phase) {
  return phase == GepaCursorPhase::Completed || phase == GepaCursorPhase::Failed ||
         phase == GepaCursorPhase::Cancelled;
}

}  // namespace

Result<GepaRunContext> open_gepa_run_context_carried(QuarnOptimizerConfig run_config,
                                                     const GepaExecutionOptions& options,
                                                     GepaRunServices services,
                                                     GepaStepCarry& carry) {
  const std::string run_id = run_config.run.run_id;
  const std::filesystem::path output_dir = run_config.run.output_dir;
  // The run stores its configuration as JSON text, which holds UTF-8 only: a
  // path it could not write is refused before anything of the run is.
  QUARN_TRY(const Json config_value, run_config.to_json_checked());

  QUARN_TRY(auto fresh_guard,
            disk_budget::DiskBudget::create(run_config.disk_budget, output_dir, *services.clock));
  const auto guard = guard_continuing(std::move(fresh_guard), carry, *services.clock,
                                      options.service.has_value());
  QUARN_CHECK(guard.require_below_soft());

  ArtifactPaths paths = options.artifact_store
                            ? ArtifactPaths::with_artifact_store(output_dir, run_id,
                                                                 options.artifact_store)
                            : ArtifactPaths(output_dir, run_id);
  QUARN_CHECK(paths.create());

  // The connections the run's last step here kept open, when they still
  // serve: else the files are opened anew, as a first step opens them.
  const std::shared_ptr<GepaRunConnections> kept =
      carry.open_run ? take_gepa_run_connections(*carry.open_run, paths, *services.clock)
                     : nullptr;
  auto opened_sink = [&]() -> Result<fsm::TransitionSink> {
    if (kept) return std::move(*kept->transitions);
    QUARN_TRY(auto transition_log, fsm::TransitionLog::open(paths.run_dir(), *services.clock));
    return transition_log.sink();
  };
  QUARN_TRY(const fsm::TransitionSink sink, opened_sink());

  const std::filesystem::path cache_path =
      run_config.cache.path ? std::filesystem::path(*run_config.cache.path)
                            : paths.run_dir() / std::string(quarn_optimizer_platform::artifacts::kRequestCacheFile);
  const std::string cache_namespace = run_config.cache.namespace_.value_or("gepa:" + run_id);
  const config::CacheConfigMode cache_config_mode = run_config.cache.mode;
  const cache::CacheMode cache_mode = config::to_cache_mode(cache_config_mode);

  auto opened_store = [&]() -> Result<workspace::WorkspaceStore> {
    if (kept) return std::move(*kept->workspace);
    return workspace::WorkspaceStore::open(paths.workspace_db_path());
  };
  QUARN_TRY(auto store, opened_store());
  // Only whether there is one counts here, and whether the run it holds has
  // ended: a service step resumes whatever the answer, and the cursor itself
  // is read by the restore.
  std::optional<std::string> cursor_checkpoint;
  bool ended = false;
  if (!options.service.has_value()) {
    QUARN_TRY(cursor_checkpoint,
              workspace::latest_checkpoint_id(
                  store, run_id, quarn_optimizer_platform::checkpoints::kGepaCursorKind));
    if (cursor_checkpoint.has_value()) {
      QUARN_TRY(const auto cursor, load_gepa_cursor_counts_from_workspace(store, run_id));
      ended = cursor.has_value() && is_ended(cursor->phase);
    }
  }
  // A run that has ended is answered from what it stored, and nothing is
  // written to it: no start is recorded, no registry or index line added,
  // no transition made and no event written, so its rows and feeds read as
  // the run left them (a feed ending in "started" would read as a run that
  // is starting).
  std::string opening_recorded;
  if (!ended) {
    opening_recorded = opening_facts(config_value, paths, cache_config_mode, cache_namespace);
    // A service step on the connections of the run's step before, whose
    // opening recorded these rows from the same facts, finds them as it
    // wrote them (no other writer stored a cursor since, or the connections
    // would not have been taken up): it writes them again only when one of
    // them is missing. Each write rebuilt and redacted the configuration
    // and its digests for rows that came out the same.
    bool recorded = false;
    if (kept && kept->opening_recorded == opening_recorded) {
      QUARN_TRY(recorded, opening_rows_stored(store, run_id));
    }
    if (!recorded) {
      QUARN_CHECK(workspace::record_run_started(store, paths,
                                                workspace::RunConfigFacts::from_config(run_config),
                                                cache_mode, cache_namespace));
      QUARN_CHECK(record_initial_platform_snapshots(store, run_config, cache_config_mode,
                                                    cache_namespace, paths));
    }
  }

  const registry::RunRegistry run_registry(paths.run_registry_path());
  if (!ended) {
    QUARN_CHECK(run_registry.append(registry::RunRegistryEntry::started(
        paths, registry::RunRegistryConfig::from_config(run_config), cache_mode, cache_namespace,
        *services.clock)));
  }
  // Every opening asks the index, which reads only what it has not read of
  // the file while the file is as it last saw it.
  if (!ended) {
    QUARN_CHECK(append_global_gepa_run_index(paths, run_config, options.owning_service_url,
                                             services));
  }

  // Only a direct run's first opening starts the feed afresh; a resume or a
  // service tick continues the sequence numbers already on disk. The writer
  // carries the real run id from the start, so events whose fields name no
  // run are still written for this run.
  const bool resume = cursor_checkpoint.has_value() || options.service.has_value();
  events::EventWriterContext writer_context;
  writer_context.clock = services.clock;
  writer_context.environment = services.environment;
  const auto algorithm = quarn_optimizer_platform::observability::OptimizerAlgorithm::Gepa;
  std::optional<events::EventWriter> opened;
  if (ended) {
    opened = events::EventWriter::read_only(paths.event_feed_path(), run_id, algorithm,
                                            writer_context);
  } else {
    // The workspace's event stream holds a batch's events from its commit
    // on, before their lines are appended.
    const events::CommittedEventsAfter committed_after =
        [&store, &run_id](std::uint64_t sequence_number) {
          return workspace::event_stream_after(store.connection(), run_id, sequence_number);
        };
    QUARN_TRY(opened, events::EventWriter::open(paths.event_feed_path(), resume, run_id, algorithm,
                                                writer_context, std::exchange(carry.event_feed, {}),
                                                committed_after));
  }
  events::EventWriter writer = std::move(*opened);
  writer.with_disk_budget(guard);
  // The records stored by earlier steps are stored as they still read.
  const std::size_t stored_events = std::min(carry.stored_events, writer.continued_records());

  // The service opens a run once per step: only the step that finds the
  // feed empty starts it. The later ones continue it, their state machine
  // taken from the cursor's history, and a feed that announced the start at
  // every step would read as a run started again and again.
  const bool continued_by_service = options.service.has_value() && !writer.records().empty();
  state_machine::RadizararItateMachine machine(run_id);
  if (!ended && continued_by_service) {
    // Held in memory alone, for a cursor whose history is still empty (a
    // run paused before its first step); the restore puts the stored
    // history in its place.
    QUARN_CHECK(machine.transition(state_machine::OptimizerRunState::Initializing,
                                   state_machine::OptimizerTransitionTrigger::RunStarted,
                                   "GEPA run initializing", {}, *services.clock));
  } else if (!ended) {
    QUARN_CHECK(transition_run(store, writer, machine, sink,
                               state_machine::OptimizerRunState::Initializing,
                               state_machine::OptimizerTransitionTrigger::RunStarted,
                               "GEPA run initializing", initializing_metadata(run_config),
                               *services.clock));

    Json started = Json::object();
    started["run_id"] = run_id;
    started["container_url"] = optional_text_value(run_config.container.url);
    started["run_registry_path"] = files::path_text(paths.run_registry_path());
    started["state"] = std::string(state_machine::as_str(machine.state));
    QUARN_CHECK(writer.emit("gepa.run.started", "GEPA run started", std::move(started)));
  }

  cache::RequestCacheOptions cache_options;
  cache_options.clock = services.clock;
  const std::string cache_file = files::path_text(cache_path);
  auto opened_cache = [&]() -> Result<cache::RequestCache> {
    if (kept && kept->request_cache &&
        kept->request_cache->can_reopen_as(cache_file, cache_mode, kRequestCacheMaxBytes,
                                           cache_options)) {
      return std::move(*kept->request_cache).reopened();
    }
    return cache::RequestCache::open_with_max_bytes(cache_file, cache_mode, kRequestCacheMaxBytes,
                                                    cache_options);
  };
  QUARN_TRY(auto request_cache, opened_cache());

  return GepaRunContext{
      .artifact_paths = std::move(paths),
      .workspace = std::move(store),
      .run_registry_path = run_registry.path(),
      .events = std::move(writer),
      .state_machine = std::move(machine),
      .transitions = sink,
      .request_cache = std::move(request_cache),
      .config = std::move(run_config),
      .cache_namespace = cache_namespace,
      .cache_mode = cache_config_mode,
      .managed_container = std::nullopt,
      .container_client = std::nullopt,
      .program = std::nullopt,
      .objective_set = std::nullopt,
      .train_rows = {},
      .minibatch_rows = {},
      .reflection_rows = {},
      .heldout_rows = {},
      .rollout_task_id = std::nullopt,
      .services = services,
      .limit_estimate_checked_at = std::nullopt,
      .limit_estimate_checked_sequence = 0,
      .cursor_segments = nullptr,
      .rollout_read_ahead = std::exchange(carry.rollout_read_ahead, nullptr),
      .rollout_materialization = nullptr,
      .limit_projection = nullptr,
      .best_train_candidate = nullptr,
      .proposer_request_texts = nullptr,
      .stored_events = stored_events,
      .held_cursor_store = std::nullopt,
      .opening_recorded = std::move(opening_recorded),
  };
}

namespace {

// A step's carry is as large as the run's kept events; a pool of slots
// steps at most ten runs at once, so a few more than that are kept.
constexpr std::size_t kKeptStepCarries = 16;

struct KeptCarry {
  std::string key;
  GepaStepCarry carry;
};

std::mutex& carries_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by carries_mutex(); the most recently kept last.
std::list<KeptCarry>& kept_carries() {
  static auto* kept = new std::list<KeptCarry>();
  return *kept;
}

std::string carry_key(const std::filesystem::path& output_dir, std::string_view run_id) {
  std::string key = files::path_text(output_dir);
  key += '\0';
  key += run_id;
  return key;
}

}  // namespace

GepaStepCarry take_gepa_step_carry(const std::filesystem::path& output_dir,
                                   std::string_view run_id) {
  const std::string key = carry_key(output_dir, run_id);
  const std::lock_guard lock(carries_mutex());
  auto& kept = kept_carries();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->key != key) continue;
    GepaStepCarry carry = std::move(it->carry);
    kept.erase(it);
    return carry;
  }
  return {};
}

bool has_gepa_step_carry(const std::filesystem::path& output_dir, std::string_view run_id) {
  const std::string key = carry_key(output_dir, run_id);
  const std::lock_guard lock(carries_mutex());
  const auto& kept = kept_carries();
  return std::any_of(kept.begin(), kept.end(),
                     [&](const KeptCarry& carried) { return carried.key == key; });
}

void keep_gepa_step_carry(const std::filesystem::path& output_dir, std::string_view run_id,
                          GepaStepCarry carry) {
  std::string key = carry_key(output_dir, run_id);
  std::list<KeptCarry> left;
  {
    const std::lock_guard lock(carries_mutex());
    auto& kept = kept_carries();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->key == key) {
        left.splice(left.end(), kept, it);
        break;
      }
    }
    kept.push_back(KeptCarry{std::move(key), std::move(carry)});
    while (kept.size() > kKeptStepCarries) left.splice(left.end(), kept, kept.begin());
  }
  // Freed outside the lock: a run's records can take a while.
}

void forget_gepa_step_carries(std::string_view run_id) {
  std::list<KeptCarry> left;
  {
    const std::lock_guard lock(carries_mutex());
    auto& kept = kept_carries();
    for (auto it = kept.begin(); it != kept.end();) {
      const auto next = std::next(it);
      // The key ends with the run id after a NUL that no path holds.
      const std::string_view key = it->key;
      if (key.size() > run_id.size() && key.ends_with(run_id) &&
          key[key.size() - run_id.size() - 1] == '\0') {
        left.splice(left.end(), kept, it);
      }
      it = next;
    }
  }
  // Freed outside the lock, as above.
}

}  // namespace quarn_gepa
