/*
 * Lends the run's state to the engine's no-improvement rule for one call and returns its verdict
 * unchanged.
 */
#include "gepa/engine/generation_stop.hpp"
#include "gepa/generation.hpp"

namespace quarn_gepa {

bool no_improvement_reached(const GepaRunContext& context, const GepaRunState& state) {
  engine::GenerationStopView view;
  view.generation = state.cursor.generation;
  view.rollout_count = state.rollout_count;
  view.cost_usd = state.cost_usd;
  // Lent by address, as the ledger is, so the view must not outlive the state.
  view.candidates = &state.candidates;
  view.usage_ledger = &state.usage_ledger;
  return engine::no_improvement_reached(context.config.gepa, view);
}

}  // namespace quarn_gepa
