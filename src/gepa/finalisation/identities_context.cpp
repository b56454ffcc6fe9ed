/*
 * Lets callers that hold a run context use the selection helpers without working out the resolved
 * pipeline themselves. One function returns the selection authority as an overlay to merge into a
 * document, the other writes the same choices into a run result.
 */
#include "gepa/finalisation.hpp"

#include "gepa/finalisation/terminal_support.hpp"

namespace quarn_gepa {

Json selection_authority_overlay(
    const std::vector<engine::CandidateRecord>& candidates,
    const identities::CandidateIdentitySet& identity_set, std::uint64_t rollout_count,
    const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>& ledger,
    std::optional<double> cost_usd, const GepaRunContext& context) {
  return identities::selection_authority_overlay_value(
      candidates, identity_set, rollout_count, ledger, cost_usd,
      finalisation_detail::resolved_pipeline_of(context));
}

void apply_identities_to_run_result(
    GepaRunResult& result, const std::vector<engine::CandidateRecord>& candidates,
    const identities::CandidateIdentitySet& identity_set, std::uint64_t rollout_count,
    const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>& ledger,
    std::optional<double> cost_usd, const GepaRunContext& context) {
  // Built without the "resolved_pipeline" key that the overlay carries, because the call below
  // takes the pipeline as an argument of its own.
  const Json authority = quarn_optimizer_platform::artifacts::selection_authority_value(
      identities::selection_candidates(candidates), identity_set, rollout_count,
      identities::usage_ledger_figures(ledger), cost_usd);
  quarn_optimizer_platform::artifacts::apply_selection_to_result(
      result, authority, finalisation_detail::resolved_pipeline_of(context));
}

}  // namespace quarn_gepa
