// One proposer call of a generation, planned as a runtime job: the request
// the agent works from, its cache key, and the effect with its budget.

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "gepa/engine/scoring.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/generation.hpp"
#include "gepa/run/cursor_segments.hpp"
#include "platform/artifacts.hpp"
#include "platform/cache.hpp"
#include "platform/levers.hpp"

namespace quarn_gepa {

namespace artifacts = quarn_optimizer_platform::artifacts;
namespace config = quarn_optimizer_platform::config;

// A candidate's text in the proposer request's cache key, with the key of
// the candidate it was written from: its value in the request is made from
// its fields and the length and end ids of its frame list alone, which the
// key holds (see cursor_segments::CandidateKey).
struct ProposerRequestTexts {
  // A canonical text beside the key it was made from. The two are replaced together, so a matching
  // key is enough to show that the text still stands.
  struct Kept {
    cursor_segments::CandidateKey key;
    std::string text;
  };
  // Indexed by a candidate's position in the run's registry. An empty slot means no text has been
  // written for that position yet.
  std::vector<std::optional<Kept>> candidates;
};

namespace {

// The request's canonical text, as the request cache writes it under the
// proposer's rules, its unchanged candidates' texts taken from the last one:
// a request holds every candidate of the run, and the same candidates come
// again in every generation's.
std::string proposer_request_text(GepaRunContext& context,
                                  const std::vector<engine::CandidateRecord>& candidates,
                                  const Json& request) {
  // Made on first use and held by the context, so the texts outlive this call and serve the next
  // generation's request.
  if (!context.proposer_request_texts) {
    context.proposer_request_texts = std::make_shared<ProposerRequestTexts>();
  }
  auto& kept = context.proposer_request_texts->candidates;
  // Sized before the callback runs, because the callback hands out pointers into these slots and a
  // later resize could move them. New candidates get empty slots, and slots past a shorter
  // registry are dropped.
  kept.resize(candidates.size());
  return quarn_optimizer_platform::cache::proposer_request_text(
      request, [&](std::size_t index, const Json& element) -> const std::string* {
        // A position past the registry has no slot to keep a text in, so none is offered for it.
        if (index >= candidates.size()) return nullptr;
        auto& slot = kept[index];
        // A slot is written when it is empty or when the candidate at that position has changed
        // since. With four kept candidates and a fifth just added, slots 0 to 3 are reused if
        // their keys still match, and slot 4 is written from its element.
        if (!slot || !slot->key.matches(candidates[index])) {
          slot = ProposerRequestTexts::Kept{
              cursor_segments::CandidateKey::of(candidates[index]),
              quarn_optimizer_platform::cache::proposer_candidate_text(element)};
        }
        // Points into the kept slot, so it holds only until that slot is replaced or the list is
        // resized.
        return &slot->text;
      });
}

// Pads to at least three digits and never cuts: 7 gives generation_007 and 1234 gives
// generation_1234. The name serves both as a directory and as the planned effect's subject id, so
// changing it moves both.
std::string generation_name(std::uint64_t generation) {
  return fmt::format("generation_{:03}", generation);
}

// Starts from an explicit array so that no rows give [] and not null.
Json json_rows(const std::vector<Json>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row);
  return out;
}

// Task ids follow row order and repeats are kept, so task_ids[i] belongs to rows[i]. Three rows of
// which two share a task give a row_count of 3 and three ids.
Json pool_value(const std::vector<Json>& rows) {
  Json task_ids = Json::array();
  for (const auto& row : rows) task_ids.push_back(engine::row_task_id(row));
  Json pool = Json::object();
  pool["row_count"] = rows.size();
  pool["task_ids"] = std::move(task_ids);
  pool["rows"] = json_rows(rows);
  return pool;
}

// Collects references to the run's files that exist at this moment, in the order of the table
// below, so the same set of files gives the same order at every generation.
Result<Json> merge_evidence_artifacts(const GepaRunContext& context) {
  const auto& paths = context.artifact_paths;
  struct Evidence {
    const std::filesystem::path* path;
    const char* kind;
  };
  // Holds addresses of the paths and not copies. The database check in the loop compares those
  // addresses, so it relies on the accessor returning the same object each time.
  const Evidence kEvidence[] = {
      {&paths.frontier_path(), "frontier"},
      {&paths.candidate_registry_path(), "candidate_registry"},
      {&paths.normalized_event_feed_path(), "events_normalized_jsonl"},
      {&paths.workspace_db_path(), "workspace_sqlite"},
  };
  Json refs = Json::array();
  for (const auto& evidence : kEvidence) {
    std::error_code error;
    const auto status = std::filesystem::status(*evidence.path, error);
    // A file that is absent or can't be examined is left out of the list and does not fail the
    // plan.
    if (error || !std::filesystem::exists(status)) continue;
    if (evidence.path == &paths.workspace_db_path()) {
      // The database this run is writing: named with its size, not hashed.
      // Its digest is stale by the next write, the request's cache key
      // leaves it out, and hashing it at every generation would cost the
      // whole run's size each time.
      const auto bytes = std::filesystem::file_size(*evidence.path, error);
      // The file can disappear between the status check and the size query; it is then skipped
      // like an absent one.
      if (error) continue;
      artifacts::ArtifactRef ref;
      ref.path = quarn_optimizer_platform::files::path_text(*evidence.path);
      ref.kind = evidence.kind;
      ref.bytes = bytes;
      ref.retention = "run_evidence";
      refs.push_back(artifacts::to_json(ref));
      continue;
    }
    // Unlike the skips above, an error while making this reference ends the planning and is
    // returned to the caller.
    QUARN_TRY(auto ref, paths.artifact_ref(*evidence.path, evidence.kind, "run_evidence"));
    refs.push_back(artifacts::to_json(ref));
  }
  return refs;
}

}  // namespace

// Only composes the path and creates nothing on disk. proposer_started_details builds the same
// path by its own format string, so the two must change together.
std::filesystem::path proposer_workspace_dir(const GepaRunContext& context,
                                             std::uint64_t generation) {
  return context.artifact_paths.run_dir() / "proposer_workspaces" / generation_name(generation);
}

// Builds the whole request, derives the cache key from its canonical text, and records the effect
// as planned; the proposer itself is not called here. Recording is the last step, so an error in
// any earlier step returns before an effect is recorded. The context is mutable because the kept
// candidate texts and the workspace are written.
Result<runtime::PlannedRuntimeEffect> plan_proposer_runtime_job(
    GepaRunContext& context, const GepaStepResources& resources, std::size_t parent_index,
    const GepaRunState& state, const ProposerRequestSources& sources) {
  // Guards the unchecked indexing below: with three candidates, index 3 is refused, and so is any
  // index when the registry is empty.
  if (parent_index >= state.candidates.size()) {
    return OptimizerError::invariant(
        fmt::format("parent index {} is outside candidate registry", parent_index));
  }
  const auto& cfg = context.config;
  const auto& proposer = cfg.proposer;
  const std::uint64_t generation = state.cursor.generation;
  const engine::CandidateRecord& parent = state.candidates[parent_index];
  const std::filesystem::path workspace_dir = proposer_workspace_dir(context, generation);
  const std::string run_dir = context.artifact_paths.run_dir().string();
  const std::string substrate(config::to_text(proposer.runtime_substrate));

  // The snapshot comes from the sources table, so a caller can put its own in; its error is
  // returned as it is.
  QUARN_TRY(Json snapshot, sources.frontier_snapshot_value(context, state, resources));
  Json frontier_summary = Json::object();
  frontier_summary["schema_version"] = "gepa_frontier_summary.v1";
  frontier_summary["frontier"] =
      engine::FrontierMember::list_to_json(engine::frontier_members(state.candidates));
  frontier_summary["snapshot"] = std::move(snapshot);

  Json task_pools = Json::object();
  task_pools["schema_version"] = "gepa_task_pools.v1";
  // The pool called "pareto" carries the train rows, so a reader of the request finds the training
  // set under that name.
  task_pools["pareto"] = pool_value(resources.train_rows);
  task_pools["minibatch"] = pool_value(resources.minibatch_rows);
  task_pools["reflection"] = pool_value(resources.reflection_rows);
  task_pools["heldout"] = pool_value(resources.heldout_rows);

  QUARN_TRY(Json evidence, merge_evidence_artifacts(context));

  Json request = Json::object();
  request["backend"] = proposer.backend;
  request["execution_mode"] = proposer.execution_mode;
  request["runtime_substrate"] = substrate;
  request["model"] = quarn_optimizer_platform::json::optional_text(proposer.model);
  request["generation"] = generation;
  request["parent"] = runtime::proposer_request_candidate_value(parent);
  // Must stay in registry order, since proposer_request_text pairs element i with candidate i when
  // it reuses a kept text. The parent appears here as well as under its own member.
  request["candidates"] = runtime::proposer_request_candidate_values(state.candidates);
  request["program"] = resources.program.to_json();
  request["task_pool_rows"] = std::move(task_pools);
  // Both of these members name the run directory; the proposal directory after them is the one
  // that changes with the generation.
  request["workspace_root"] = run_dir;
  request["run_artifact_dir"] = run_dir;
  request["proposal_artifact_dir"] = workspace_dir.string();
  request["lever_manifest"] =
      quarn_optimizer_platform::levers::LeverManifest::from_prompt_program(resources.program)
          .to_json();
  request["frontier_summary"] = std::move(frontier_summary);
  request["minibatch_failures"] =
      quarn_optimizer_platform::json::array_of(sources.proposer_minibatch_failures(state.candidates));
  request["rollout_trace_artifact_refs"] = quarn_optimizer_platform::json::array_of(
      sources.proposer_rollout_trace_artifact_refs(state.candidates));
  request["merge_evidence_artifacts"] = std::move(evidence);
  request["target_modules"] = quarn_optimizer_platform::json::array_of(cfg.candidate.target_modules);
  request["proposal_count"] = cfg.gepa.proposals_per_generation;

  // A short description of the call, used twice below: copied into the plan's metadata and then
  // moved into the dispatch payload.
  Json cache_metadata = Json::object();
  cache_metadata["backend"] = proposer.backend;
  cache_metadata["runtime_substrate"] = substrate;
  cache_metadata["generation"] = generation;
  cache_metadata["parent_candidate_id"] = parent.candidate_id;
  cache_metadata["proposal_count"] = cfg.gepa.proposals_per_generation;

  // The suffix keeps proposer entries apart from others made under the same base namespace.
  const std::string cache_namespace = context.cache_namespace + ":proposer.codex";
  // Computed while the request is still whole, because the dispatch payload takes it over further
  // down. The same namespace and profile go into that payload, so they must agree with the ones
  // used for this key.
  std::string cache_key = quarn_optimizer_platform::cache::RequestCache::key_of_text(
      cache_namespace, proposer_request_text(context, state.candidates, request),
      runtime::kProposerCacheProfile);

  runtime::RuntimeEffectPlanRequest plan;
  // The estimates are configured ceilings and are not worked out from the size of this request.
  // The wall-clock one is the proposer's own timeout.
  plan.estimate.max_cost_usd = cfg.gepa.proposer_estimated_cost_usd;
  plan.estimate.max_prompt_tokens = cfg.gepa.proposer_estimated_prompt_tokens;
  plan.estimate.max_completion_tokens = cfg.gepa.proposer_estimated_completion_tokens;
  plan.estimate.max_total_tokens = cfg.gepa.proposer_estimated_total_tokens;
  plan.estimate.max_wall_seconds = proposer.timeout_seconds;
  // Copied member by member before the object is moved away. The algorithm id is set after the
  // loop, so it would win over a member of the same name.
  for (auto it = cache_metadata.begin(); it != cache_metadata.end(); ++it) {
    plan.metadata[it.key()] = it.value();
  }
  plan.metadata["algorithm_id"] = "quarn_gepa.v1";
  // Takes over the request and the cache metadata, so any new code that reads either of them
  // belongs above this line.
  plan.dispatch_payload = runtime::RuntimeEffectDispatchPayload::proposer(
      cache_namespace, runtime::kProposerCacheProfile, std::move(cache_metadata),
      std::move(request), generation, parent.candidate_id, workspace_dir.string());
  plan.cache_key = cache_key;
  // Repeats just the short identifying fields; the full request travels in the dispatch payload.
  plan.payload = Json{{"generation", generation},
                      {"parent_candidate_id", parent.candidate_id},
                      {"backend", proposer.backend},
                      {"runtime_substrate", substrate}};
  plan.run_id = context.run_id();
  plan.effect_kind = "candidate_proposal";
  plan.lane = "proposer";
  plan.subject_type = "generation";
  plan.subject_id = generation_name(generation);
  // The cache key doubles as the idempotency key, so planning the same request text again in the
  // same namespace gives the same key. It was copied into cache_key above, and this last use can
  // move it.
  plan.idempotency_key = std::move(cache_key);
  plan.candidate_id = parent.candidate_id;
  plan.job_kind = quarn_optimizer_platform::jobs::OptimizerJobKind::Proposer;
  return runtime::record_runtime_effect_planned(context.workspace, std::move(plan),
                                               *context.services.clock);
}

// The table is built once, on the first call, and lives until the program ends, so the reference
// may be kept. The language makes that first initialisation thread-safe, and the lambdas capture
// nothing, so one table can serve several runs.
const ProposerRequestSources& default_proposer_request_sources() {
  static const ProposerRequestSources sources = [] {
    ProposerRequestSources out;
    // Ignores the context: the snapshot is made from the candidates, the train rows, the best
    // index and the cursor's generation.
    out.frontier_snapshot_value = [](const GepaRunContext&, const GepaRunState& state,
                                     const GepaStepResources& resources) -> Result<Json> {
      return quarn_gepa::frontier_snapshot_value(state.candidates, resources.train_rows,
                                                 state.best_candidate_index,
                                                 state.cursor.generation, "proposer_request",
                                                 std::nullopt, std::nullopt);
    };
    out.proposer_minibatch_failures = [](const std::vector<engine::CandidateRecord>& candidates) {
      return quarn_gepa::proposer_minibatch_failures(candidates);
    };
    out.proposer_rollout_trace_artifact_refs =
        [](const std::vector<engine::CandidateRecord>& candidates) {
          return quarn_gepa::proposer_rollout_trace_artifact_refs(candidates);
        };
    return out;
  }();
  return sources;
}

// The form for ordinary callers, bound to the default sources; the longer overload does the work
// and lets a caller replace them.
Result<runtime::PlannedRuntimeEffect> plan_proposer_runtime_job(GepaRunContext& context,
                                                               const GepaStepResources& resources,
                                                               std::size_t parent_index,
                                                               const GepaRunState& state) {
  return plan_proposer_runtime_job(context, resources, parent_index, state,
                                   default_proposer_request_sources());
}

}  // namespace quarn_gepa
