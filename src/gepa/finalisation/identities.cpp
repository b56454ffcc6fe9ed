/*
 * Carries a run's candidate choices between the run state and the artifact builders shared across
 * the platform. identity_set_of and store_identity_set mirror each other over the same four
 * fields, so a caller can read the set, change it and write it back. The other functions reduce
 * candidates and ledger entries to the smaller forms that the selection authority is built from.
 */
#include "gepa/finalisation.hpp"

#include <utility>

namespace quarn_gepa::identities {

namespace artifacts = quarn_optimizer_platform::artifacts;
using quarn_optimizer_platform::usage::UsageLedgerRecord;

CandidateIdentitySet identity_set_of(const GepaRunState& state) {
  CandidateIdentitySet identities;
  identities.optimization_selected = state.optimization_selected_candidate_index;
  identities.heldout_best = state.heldout_best_candidate_index;
  identities.deployment = state.deployment_candidate_index;
  identities.deployment_rule = state.deployment_rule;
  return identities;
}

// Empty members are written too, so an index cleared in the set is also cleared in the state. A
// field added to one of these two functions has to be added to the other.
void store_identity_set(GepaRunState& state, const CandidateIdentitySet& identities) {
  state.optimization_selected_candidate_index = identities.optimization_selected;
  state.heldout_best_candidate_index = identities.heldout_best;
  state.deployment_candidate_index = identities.deployment;
  state.deployment_rule = identities.deployment_rule;
}

// Keeps one entry per candidate in the same order, so that the indices in an identity set name the
// same candidate in both lists.
std::vector<SelectionCandidate> selection_candidates(
    const std::vector<engine::CandidateRecord>& candidates) {
  std::vector<SelectionCandidate> out;
  out.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    out.push_back(SelectionCandidate{candidate.candidate_id, candidate.source,
                                     candidate.train_reward, candidate.heldout_reward});
  }
  return out;
}

LedgerFigures usage_ledger_figures(const std::vector<UsageLedgerRecord>& ledger) {
  std::vector<std::optional<double>> costs;
  costs.reserve(ledger.size());
  // Costs travel as optionals, so an entry without a cost is not turned into 0 here.
  for (const auto& entry : ledger) costs.push_back(entry.cost_usd);
  return artifacts::ledger_figures(costs);
}

std::optional<double> ledger_cost(const std::vector<UsageLedgerRecord>& ledger) {
  return usage_ledger_figures(ledger).cost();
}

Json selection_authority_overlay_value(const std::vector<engine::CandidateRecord>& candidates,
                                       const CandidateIdentitySet& identities,
                                       std::uint64_t rollout_count,
                                       const std::vector<UsageLedgerRecord>& ledger,
                                       std::optional<double> cost_usd, Json resolved_pipeline) {
  Json overlay = artifacts::selection_authority_value(
      selection_candidates(candidates), identities, rollout_count, usage_ledger_figures(ledger),
      cost_usd);
  // Set after the authority is built, so it replaces any value already under that key.
  overlay["resolved_pipeline"] = std::move(resolved_pipeline);
  return overlay;
}

}  // namespace quarn_gepa::identities
