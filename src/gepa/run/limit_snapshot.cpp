/*
 * Projects where a GEPA run stands against its limits. Budget limits, ledger, reservations,
 * commits, admissions and phase timings are read from the workspace store into one limit-engine
 * input. The generation and candidate limits are appended to it, with checkpoints and the current
 * cursor as evidence of what was spent. The engine turns the input into a snapshot, which then
 * receives phase forecasts. Both public projections end in the same helper and differ in where run
 * id, configuration and clock come from. A failed read returns its error instead of a partial
 * snapshot.
 */
#include "gepa/run/projections.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/limits.hpp"
#include "platform/workspace/read_budget.hpp"
#include "platform/workspace/read_views.hpp"

namespace quarn_gepa {

namespace {

namespace limit_engine = quarn_optimizer_platform::limit_engine;
namespace workspace = quarn_optimizer_platform::workspace;
namespace config = quarn_optimizer_platform::config;
namespace system = quarn_optimizer_platform::system;
using limit_engine::LimitKind;
using limit_engine::LimitObservation;

constexpr std::string_view kGepaSearchStopPolicy = "gepa_search_plan";
constexpr std::string_view kGepaConfigSource = "gepa_config";
constexpr std::string_view kCheckpointObservationSource = "checkpoint";
constexpr std::string_view kCursorObservationSource = "gepa_cursor";

// The seed is the one candidate of a run that no generation proposes.
double candidates_maximum(std::uint64_t max_generations, std::uint64_t proposals_per_generation) {
  // Zero proposals per generation counts as one, so 5 generations with 0 proposals give 5 * 1 + 1
  // = 6 candidates.
  const std::uint64_t per_generation = proposals_per_generation == 0 ? 1 : proposals_per_generation;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division before multiplying, because the unsigned product would wrap silently. The
  // zero test keeps the division itself defined.
  if (max_generations != 0 && per_generation > kMax / max_generations) {
    return static_cast<double>(kMax);
  }
  const std::uint64_t proposed = max_generations * per_generation;
  // 10 generations of 3 proposals give 30 + 1 = 31. A product already at the maximum stays there,
  // since adding the seed would wrap it to 0.
  return static_cast<double>(proposed == kMax ? kMax : proposed + 1);
}

LimitObservation observation(std::string_view run_id, std::string limit_id, std::string timestamp,
                             std::string_view source_kind, std::string source_id, double spent) {
  LimitObservation observed;
  observed.run_id = std::string(run_id);
  observed.limit_id = std::move(limit_id);
  observed.timestamp = std::move(timestamp);
  observed.source_kind = std::string(source_kind);
  observed.source_id = std::move(source_id);
  observed.spent = spent;
  // Checkpoints and cursors report only what is already spent, so these observations hold nothing
  // in reserve.
  observed.reserved = 0.0;
  return observed;
}

std::vector<limit_engine::RunPhaseTimingView> timing_views(
    const std::vector<quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord>& timings) {
  std::vector<limit_engine::RunPhaseTimingView> views;
  views.reserve(timings.size());
  for (const auto& timing : timings) {
    // The braces fill the view by position, so this order has to follow the field order of
    // RunPhaseTimingView.
    views.push_back(limit_engine::RunPhaseTimingView{timing.timing_id, timing.started_at,
                                                     timing.finished_at, timing.recorded_at,
                                                     timing.wall_seconds});
  }
  return views;
}

}  // namespace

// Joins run id and kind name with a colon. Definitions and observations both take their id from
// here, which is what ties an observation to its limit.
std::string gepa_limit_id(std::string_view run_id, const LimitKind& kind) {
  std::string id(run_id);
  id.push_back(':');
  id += kind.name();
  return id;
}

// The definition's source is the fixed configuration label, while the JSON under metadata "source"
// tells which settings the maximum came from. The caller's configuration value is moved into it.
limit_engine::LimitDefinition gepa_search_limit_definition(std::string_view run_id,
                                                           const LimitKind& kind, bool hard,
                                                           Json configuration, double maximum) {
  limit_engine::LimitDefinition definition;
  definition.schema_version = std::string(limit_engine::kLimitEngineSchemaVersion);
  definition.limit_id = gepa_limit_id(run_id, kind);
  definition.run_id = std::string(run_id);
  definition.kind = kind;
  definition.scope = "run";
  definition.max_value = maximum;
  definition.hard = hard;
  definition.stop_policy = std::string(kGepaSearchStopPolicy);
  definition.source = std::string(kGepaConfigSource);
  definition.metadata["algorithm"] = "gepa";
  definition.metadata["source"] = std::move(configuration);
  return definition;
}

void append_gepa_search_limits(limit_engine::LimitEngineInput& input,
                               const GepaRunContext& context, std::string_view now,
                               const std::vector<workspace::CheckpointSummaryRecord>& checkpoints,
                               const std::optional<GepaCursor>& cursor) {
  append_gepa_search_limits(input, context.run_id(), context.config.gepa, now, checkpoints,
                            cursor);
}

// Adds to the input without clearing or checking what it holds, so a second call on the same input
// would repeat both definitions and their observations. The definitions are added even when there
// is neither checkpoint nor cursor.
void append_gepa_search_limits(limit_engine::LimitEngineInput& input, const std::string& run_id,
                               const config::GepaConfig& gepa, std::string_view now,
                               const std::vector<workspace::CheckpointSummaryRecord>& checkpoints,
                               const std::optional<GepaCursor>& cursor) {

  Json generations_source = Json::object();
  generations_source["configured_by"] = "gepa.max_generations";
  // The generation limit is hard, the candidate limit below is not. A configured 0 becomes a
  // maximum of 1.
  input.definitions.push_back(gepa_search_limit_definition(
      run_id, LimitKind::Tag::Generations, true, std::move(generations_source),
      static_cast<double>(gepa.max_generations == 0 ? 1 : gepa.max_generations)));

  Json candidates_source = Json::object();
  candidates_source["configured_by"] = "gepa.max_generations * gepa.proposals_per_generation + seed";
  // The metadata keeps the settings as configured, so a 0 shows here even where the maximum
  // counted it as 1.
  candidates_source["max_generations"] = gepa.max_generations;
  candidates_source["proposals_per_generation"] = gepa.proposals_per_generation;
  candidates_source["seed_candidates"] = 1;
  input.definitions.push_back(gepa_search_limit_definition(
      run_id, LimitKind::Tag::Candidates, false, std::move(candidates_source),
      candidates_maximum(gepa.max_generations, gepa.proposals_per_generation)));

  const std::string generations_id = gepa_limit_id(run_id, LimitKind::Tag::Generations);
  const std::string candidates_id = gepa_limit_id(run_id, LimitKind::Tag::Candidates);
  for (const auto& checkpoint : checkpoints) {
    // A checkpoint without a generation adds nothing to the generation limit but still reports its
    // candidates below.
    if (checkpoint.generation.has_value()) {
      input.observations.push_back(observation(
          run_id, generations_id, checkpoint.created_at, kCheckpointObservationSource,
          checkpoint.checkpoint_id, static_cast<double>(*checkpoint.generation)));
    }
    // Spent is the checkpoint's whole candidate count, not the growth since the one before:
    // checkpoints with 4 and then 7 candidates report 4 and 7.
    input.observations.push_back(observation(
        run_id, candidates_id, checkpoint.created_at, kCheckpointObservationSource,
        checkpoint.checkpoint_id, static_cast<double>(checkpoint.candidate_count)));
  }
  if (cursor.has_value()) {
    // The cursor observations have no checkpoint id to name, so they get a built one, such as
    // "cursor:r1:current:generation" for run r1, and carry the projection's time.
    const std::string cursor_prefix = "cursor:" + run_id + ":current:";
    input.observations.push_back(observation(run_id, generations_id, std::string(now),
                                             kCursorObservationSource,
                                             cursor_prefix + "generation",
                                             static_cast<double>(cursor->generation)));
    // Only the size of an array is a number of candidates. Any other JSON value reports 0.
    const double candidate_count =
        cursor->candidates.is_array() ? static_cast<double>(cursor->candidates.size()) : 0.0;
    input.observations.push_back(observation(run_id, candidates_id, std::string(now),
                                             kCursorObservationSource,
                                             cursor_prefix + "candidates", candidate_count));
  }
}

namespace {

Result<limit_engine::LimitSnapshot> project_limit_snapshot(
    workspace::WorkspaceStore& store, const std::string& run_id, const config::GepaConfig& gepa,
    const system::Clock& clock, const GepaCursorLoader& load_cursor) {
  // Taken once, so that the engine input, the cursor observations and the forecasts all carry the
  // same time.
  const std::string now = limit_engine::now_rfc3339(clock);

  // The limits come first because both the ledger and the engine input are built from them.
  QUARN_TRY(auto limits, workspace::required_run_limits(store.connection(), run_id));
  QUARN_TRY(auto ledger,
            workspace::budget_ledger_snapshot(store.connection(), run_id, limits, clock));
  const workspace::WorkspaceView view(store);
  QUARN_TRY(auto reservations, view.budget_reservation_records(run_id));
  QUARN_TRY(auto commits, view.budget_commit_records(run_id));
  QUARN_TRY(auto admissions, view.runtime_effect_admission_records(run_id));
  QUARN_TRY(auto timings, view.run_phase_timing_records(run_id));

  auto input = limit_engine::budget_limit_engine_input(run_id, limits, ledger, reservations,
                                                       commits, admissions,
                                                       timing_views(timings), now, clock);
  QUARN_TRY(auto checkpoints, workspace::checkpoint_summary_history(store, run_id));
  // The loader is supplied by the caller. When it yields no cursor, the search limits rest on the
  // checkpoints alone.
  QUARN_TRY(auto cursor, load_cursor(store, run_id));
  append_gepa_search_limits(input, run_id, gepa, now, checkpoints, cursor);

  // The input is moved into the engine, so every definition and observation has to be appended
  // before this point.
  auto snapshot = limit_engine::LimitEngine::snapshot(std::move(input), clock);
  // Forecasts are written into the finished snapshot. They receive max_generations as configured,
  // without the raise from 0 to 1 that the limit definition applies.
  apply_gepa_phase_forecasts(snapshot, run_id, gepa.max_generations, cursor, checkpoints, now);
  return snapshot;
}

}  // namespace

// Takes run id, configuration and clock from an open run context, whose clock pointer must be set
// because it is dereferenced here.
Result<limit_engine::LimitSnapshot> project_gepa_limit_snapshot_with(
    workspace::WorkspaceStore& store, const GepaRunContext& context,
    const GepaCursorLoader& load_cursor) {
  return project_limit_snapshot(store, context.run_id(), context.config.gepa,
                                *context.services.clock, load_cursor);
}

// Serves callers that hold a configuration but no run context: the run id is read from the
// configuration and the clock is passed in.
Result<limit_engine::LimitSnapshot> project_gepa_limit_snapshot_for_config(
    workspace::WorkspaceStore& store, const config::QuarnOptimizerConfig& run_config,
    const system::Clock& clock, const GepaCursorLoader& load_cursor) {
  return project_limit_snapshot(store, run_config.run.run_id, run_config.gepa, clock,
                                load_cursor);
}

}  // namespace quarn_gepa
