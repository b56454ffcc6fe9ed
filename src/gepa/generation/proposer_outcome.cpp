/*
 * Turns the result of one proposer job into run state, accounting and evidence. The main function
 * claims the active evaluation, resolves the parent candidate, books usage and cost, and then
 * records workspace files, an evidence frame, plan links and events. Only after those writes
 * succeed does it hand the proposals to the queue and move the run on to rollout queueing. The
 * helpers above it read optional parts of the response without failing and pick out which
 * workspace files may be recorded. A second overload feeds a stored outcome through the same path.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/generation.hpp"
#include "platform/artifacts.hpp"
#include "platform/base/files.hpp"
#include "platform/candidates.hpp"
#include "platform/evidence.hpp"
#include "platform/observability.hpp"
#include "platform/usage.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_gepa {

namespace artifacts = quarn_optimizer_platform::artifacts;
namespace candidates_ns = quarn_optimizer_platform::candidates;
namespace evidence = quarn_optimizer_platform::evidence;
namespace files = quarn_optimizer_platform::files;
namespace observability = quarn_optimizer_platform::observability;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace usage_ns = quarn_optimizer_platform::usage;
namespace workspace_ns = quarn_optimizer_platform::workspace;
using state_machine::OptimizerRunState;
using state_machine::OptimizerTransitionTrigger;

// Returns one id per proposal in input order with duplicates kept, so position i still refers to
// proposal i.
std::vector<std::string> proposal_ids_for_workspace_evidence(
    const std::vector<engine::ProposedCandidate>& proposals) {
  std::vector<std::string> ids;
  ids.reserve(proposals.size());
  // The proposal's own map: not restricted to the mutable fields nor merged
  // with the parent, so it can differ from the id the candidate registers under.
  for (const auto& proposal : proposals) ids.push_back(candidate_id(proposal.payload_map()));
  return ids;
}

namespace {

// Both views point at string literals in the table below, so they stay valid for the whole run.
// The kind ends up in the artifact reference and from there in the plan link metadata.
struct WorkspaceArtifact {
  std::string_view relative_path;
  std::string_view kind;
};

// The table order is also the order of the collected references and their plan links. The array
// size must be changed along with the entries.
constexpr std::array<WorkspaceArtifact, 6> kWorkspaceArtifacts = {{
    {"proposal/manifest.json", "proposal_manifest"},
    {"state/workspace_pack_manifest.json", "workspace_pack_manifest"},
    {".agent_artifacts/opencode_session.json", "agent_session"},
    {".agent_artifacts/opencode_messages.json", "agent_messages"},
    {".agent_artifacts/opencode_response.json", "agent_response"},
    {".agent_artifacts/opencode_sse_events.jsonl", "agent_events"},
}};

// The workspace is written by the proposer agent, so any entry in it may be a
// link planted to make the run hash (and record as its evidence) a file
// outside the workspace. Every component below the workspace is examined
// without following links: each directory must be a real directory and the
// file a regular file.
bool regular_file_inside(const files::FileSystem& file_system, const std::filesystem::path& root,
                         std::string_view relative_path) {
  std::filesystem::path current = root;
  const std::filesystem::path relative{std::string(relative_path)};
  auto component = relative.begin();
  while (component != relative.end()) {
    current /= *component;
    const bool last = std::next(component) == relative.end();
    const auto entry = file_system.entry_status(current);
    // A missing entry ends up here too, so an absent optional file is reported as false and not as
    // an error.
    if (!entry.ok()) return false;
    // For "proposal/manifest.json", "proposal" has to be a directory and "manifest.json" a regular
    // file; a link at either step matches neither type.
    const auto expected = last ? files::EntryType::RegularFile : files::EntryType::Directory;
    if (entry.value().type != expected) return false;
    ++component;
  }
  return true;
}

Result<std::vector<artifacts::ArtifactRef>> collect_workspace_artifacts(
    const GepaRunContext& context, const std::filesystem::path& workspace) {
  const auto& file_system = files::real_file_system();
  std::vector<artifacts::ArtifactRef> refs;
  for (const auto& artifact : kWorkspaceArtifacts) {
    // Files that are absent or of the wrong type are skipped silently, whereas a failure to build
    // a reference for an accepted file aborts the whole collection.
    if (!regular_file_inside(file_system, workspace, artifact.relative_path)) continue;
    QUARN_TRY(auto ref, context.artifact_paths.artifact_ref(
                            workspace / std::string(artifact.relative_path), artifact.kind,
                            "run_evidence"));
    refs.push_back(std::move(ref));
  }
  return refs;
}

// Keeps the key present with an explicit null, so readers of the evidence and events can tell "no
// value" from a missing field.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The text entries of "evidence_warnings" in order; empty texts are kept.
std::vector<std::string> evidence_warnings(const Json& response) {
  std::vector<std::string> warnings;
  if (!response.is_object()) return warnings;
  const auto it = response.find("evidence_warnings");
  if (it == response.end() || !it->is_array()) return warnings;
  for (const auto& entry : *it) {
    if (entry.is_string()) warnings.push_back(entry.get<std::string>());
  }
  return warnings;
}

// Accepts any JSON value, so lookups can be chained: a response without "manifest" gives null, and
// asking that null for "evidence" gives null again.
Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? Json(nullptr) : *it;
}

}  // namespace

// Usage, cost and the ledger entry are booked before the first workspace write, so the spending is
// counted even if a later write returns an error. The proposal queue and cursor are left as they
// were until those writes have succeeded.
Status consume_proposer_outcome(GepaRunContext& context, GepaRunState& state,
                                std::string_view job_id, const Json& response, double cost_usd,
                                std::vector<engine::ProposedCandidate> proposals,
                                const engine::UsageTotals& usage, std::string_view backend,
                                std::optional<std::string> workspace) {
  if (!state.active_evaluation) {
    return OptimizerError::invariant("proposer outcome has no active evaluation");
  }
  // Moving out of an optional leaves it engaged, hence the explicit reset. The evaluation is
  // consumed once: a second call without a new active evaluation stops at the check above, and
  // this holds even when the parent lookup below fails.
  const engine::GepaActiveEvaluation round = std::move(*state.active_evaluation);
  state.active_evaluation.reset();

  std::size_t parent_index = 0;
  // An explicit index takes precedence and the id is then not compared. The search by id runs only
  // without an index and takes the first match.
  if (round.candidate_index) {
    parent_index = static_cast<std::size_t>(*round.candidate_index);
  } else {
    bool found = false;
    if (round.candidate_id) {
      for (std::size_t index = 0; index < state.candidates.size(); ++index) {
        if (state.candidates[index].candidate_id == *round.candidate_id) {
          parent_index = index;
          found = true;
          break;
        }
      }
    }
    if (!found) return OptimizerError::invariant("proposer outcome has no selected parent candidate");
  }
  // Guards the explicit index, which comes from the stored evaluation; an index found by the
  // search is already in range. With 4 candidates, index 3 passes and index 4 is an error.
  if (parent_index >= state.candidates.size()) {
    return OptimizerError::invariant(
        fmt::format("selected parent index {} is outside candidate registry", parent_index));
  }
  const std::string parent_id = state.candidates[parent_index].candidate_id;
  const std::uint64_t generation = round.generation;
  const auto& config = context.config;

  const std::optional<double> reported_cost =
      engine::json_f64(member_or_null(response, "usage"), "cost_usd");
  // The choice depends on presence, not on the amount, so a reported 0.0 still beats the
  // configured estimate. With 0.42 reported and 1.0 configured the ledger gets 0.42; with nothing
  // reported it gets 1.0; with neither the cost stays empty.
  const std::optional<double> ledger_cost =
      reported_cost ? reported_cost : config.gepa.proposer_estimated_cost_usd;
  const std::string_view cost_source =
      reported_cost ? "provider_reported" : "configured_reservation_ceiling";
  // What the response says it ran on wins over the configured substrate.
  const std::string runtime_substrate =
      engine::json_str(response, "runtime_substrate")
          .value_or(std::string(quarn_optimizer_platform::config::to_text(
              config.proposer.runtime_substrate)));
  const std::vector<std::string> warnings = evidence_warnings(response);
  const Json manifest = member_or_null(response, "manifest");
  const Json manifest_evidence = member_or_null(manifest, "evidence");
  // The count and the ids are taken now because the proposals are moved into the queue near the
  // end, after which this vector must not be read.
  const std::uint64_t proposal_count = proposals.size();
  const std::vector<std::string> proposed_ids = proposal_ids_for_workspace_evidence(proposals);

  engine::UsageTotals::merge(state.usage, usage);
  // The running total adds the cost passed by the caller, while the ledger entry uses ledger_cost,
  // so the two figures can differ. This has to precede budget_status below, which reads the total.
  state.cost_usd += cost_usd;

  // Pads to at least three digits: generation 7 becomes "generation_007" and 1234 becomes
  // "generation_1234".
  const std::string source_id = fmt::format("generation_{:03}", generation);
  usage_ns::Metadata ledger_metadata = {
      {"cost_source", cost_source},
      {"generation", generation},
      {"proposal_count", proposal_count},
      {"backend", backend},
      {"provider", config.proposer.provider},
      {"runtime_substrate", runtime_substrate},
      {"warning_count", warnings.size()},
      {"warnings", warnings},
  };
  // Here the key is left out when there is no workspace, unlike the evidence and event payloads,
  // which carry null.
  if (workspace) ledger_metadata.emplace("workspace", *workspace);
  usage_ns::UsageLedgerInput ledger_input;
  ledger_input.boundary = "proposer.codex";
  ledger_input.source_type = "proposer_generation";
  ledger_input.source_id = source_id;
  ledger_input.candidate_id = parent_id;
  ledger_input.evaluation_stage = "proposal";
  if (config.proposer.model) ledger_input.model = *config.proposer.model;
  ledger_input.provider = config.proposer.provider;
  // Usage that reports zero calls is still booked as one, since an outcome is being consumed.
  ledger_input.call_count = std::max<std::uint64_t>(usage.proposer_calls, 1);
  ledger_input.usage = usage.to_json();
  ledger_input.cost_usd = ledger_cost;
  ledger_input.metadata = std::move(ledger_metadata);
  state.usage_ledger.push_back(usage_ns::UsageLedgerRecord::from_input(std::move(ledger_input)));

  std::vector<artifacts::ArtifactRef> artifact_refs;
  if (workspace) {
    QUARN_TRY(artifact_refs, collect_workspace_artifacts(context, *workspace));
    if (!artifact_refs.empty()) {
      QUARN_CHECK(workspace_ns::record_artifact_refs(context.workspace, context.run_id(),
                                                     artifact_refs));
    }
  }

  // record_proposer_workspace_evidence: one frame with its plan links.
  const std::string frame_id = fmt::format("evidence:gepa_proposer_output:{}", job_id);
  Json artifact_ref_values = Json::array();
  for (const auto& ref : artifact_refs) artifact_ref_values.push_back(artifacts::to_json(ref));
  evidence::EvidenceFrame frame;
  frame.schema_version = "evidence_frame.v1";
  frame.evidence_frame_id = frame_id;
  frame.subject_type = "proposer_job";
  frame.subject_id = std::string(job_id);
  frame.candidate_id = parent_id;
  frame.kind = "gepa_proposer_output";
  frame.source = "codex_app_server";
  frame.summary = fmt::format("GEPA proposer job {} returned {} proposals for generation {}",
                              job_id, proposal_count, generation);
  frame.severity = "info";
  frame.evidence = Json{
      {"schema_version", "gepa_proposer_output_evidence.v1"},
      {"generation", generation},
      {"parent_candidate_id", parent_id},
      {"proposal_count", proposal_count},
      {"proposed_candidate_ids", proposed_ids},
      {"workspace", optional_text(workspace)},
      {"manifest", manifest},
      {"manifest_evidence", manifest_evidence},
      {"artifact_refs", artifact_ref_values},
  };
  frame.metadata = Json{{"generation", generation},
                        {"parent_candidate_id", parent_id},
                        {"proposal_count", proposal_count},
                        {"artifact_count", artifact_refs.size()}};
  if (workspace) frame.metadata["workspace"] = *workspace;

  std::vector<candidates_ns::PlanLinkRecord> links;
  // One link per artifact plus the link from the frame to the job, so three artifacts give four
  // links and none gives one.
  links.reserve(artifact_refs.size() + 1);
  for (const auto& ref : artifact_refs) {
    links.push_back(candidates_ns::PlanLinkRecord::from_input(candidates_ns::PlanLinkInput{
        "proposer_job", std::string(job_id), "artifact", ref.path, "subagent_artifact", "active",
        1.0,
        {{"artifact_kind", ref.kind}, {"artifact_sha256", ref.sha256}, {"generation", generation}}}));
  }
  // Artifact links run from job to artifact and this one from frame to job, so following them
  // leads from the evidence through the job to its files.
  links.push_back(candidates_ns::PlanLinkRecord::from_input(candidates_ns::PlanLinkInput{
      "evidence_frame", frame_id, "proposer_job", std::string(job_id), "evidence_source", "active",
      1.0, {{"evidence_kind", "gepa_proposer_output"}, {"generation", generation}}}));
  QUARN_CHECK(workspace_ns::record_evidence_frames_and_plan_links(context.workspace,
                                                                  context.run_id(), {frame}, links));

  // The deltas go out before "proposer.completed", so a listener has the proposer's text by the
  // time it sees the completion event.
  for (const auto& chunk : observability::proposer_delta_chunks_from_response(response)) {
    QUARN_CHECK(context.events.emit_proposer_delta(generation, chunk.channel, chunk.text));
  }

  // The status is only recorded in the snapshot here; whatever it says, this function goes on to
  // queue the proposals.
  const std::string status = budget_status(config.gepa, state.rollout_count, state.cost_usd);
  quarn_optimizer_platform::stopper::StopperStateInput stopper;
  stopper.generation = generation;
  stopper.status = status;
  stopper.reason = "proposer completed";
  stopper.candidate_id = parent_id;
  stopper.evaluation_stage = "proposer";
  stopper.rollout_count = state.rollout_count;
  stopper.cost_usd = state.cost_usd;
  stopper.metadata = {
      {"stage", "proposer"},
      {"generation", generation},
      {"proposal_count", proposal_count},
      {"backend", backend},
      {"provider", config.proposer.provider},
      {"runtime_substrate", runtime_substrate},
      {"warning_count", warnings.size()},
  };
  push_stopper_snapshot(state.stopper_states, state.stopper_sequence, config, std::move(stopper),
                        *context.services.clock);

  // JSON has no form for NaN or infinity, so a cost that is not finite is sent as null.
  QUARN_CHECK(context.events.emit(
      "proposer.completed", "Proposer returned candidates",
      Json{{"generation", generation},
           {"proposal_count", proposal_count},
           {"model", optional_text(config.proposer.model)},
           {"provider", config.proposer.provider},
           {"backend", backend},
           {"cost_usd", std::isfinite(cost_usd) ? Json(cost_usd) : Json(nullptr)},
           {"runtime_substrate", runtime_substrate},
           {"workspace", optional_text(workspace)},
           {"warning_count", warnings.size()},
           {"warnings", warnings}}));

  // The index restarts at 0 together with the new queue, because a position kept from the previous
  // generation would skip proposals or point past the end.
  state.proposal_queue = std::move(proposals);
  state.cursor.proposal_index = 0;
  state.cursor.pipeline_state.parent_candidate_id = parent_id;
  state.cursor.phase = GepaCursorPhase::ProposerWaiting;

  // The count is read from the queue because the proposals argument has been moved from. An empty
  // proposal list takes the same transition with a count of 0.
  QUARN_CHECK(transition_run_from(context, OptimizerRunState::Proposing,
                                  OptimizerRunState::RolloutQueueing,
                                  OptimizerTransitionTrigger::ProposerFinished,
                                  "Proposer returned candidates; rollout queue ready",
                                  Json{{"generation", generation},
                                       {"proposal_count", state.proposal_queue.size()}}));
  return {};
}

// The stored outcome is const, so its proposals are copied into the by-value parameter and the
// record itself stays intact.
Status consume_proposer_outcome(GepaRunContext& context, GepaRunState& state,
                                std::string_view job_id,
                                const runtime::StoredProposerOutcome& outcome) {
  return consume_proposer_outcome(context, state, job_id, outcome.response, outcome.cost_usd,
                                  outcome.proposals, outcome.usage, outcome.backend,
                                  outcome.workspace);
}

}  // namespace quarn_gepa
