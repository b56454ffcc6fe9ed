#include <ranges>

#include "gepa/run.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/read_state.hpp"

namespace quarn_gepa {

namespace workspace = quarn_optimizer_platform::workspace;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace fsm = quarn_optimizer_platform::fsm;
namespace usage = quarn_optimizer_platform::usage;

Status transition_run(workspace::WorkspaceStore& store,
                      quarn_optimizer_platform::events::EventWriter& events,
                      state_machine::RadizararItateMachine& machine,
                      const fsm::TransitionSink& transitions,
                      state_machine::OptimizerRunState target,
                      state_machine::OptimizerTransitionTrigger trigger, std::string_view message,
                      const Json& metadata, const quarn_optimizer_platform::system::Clock& clock) {
  state_machine::Details details;
  if (metadata.is_object()) {
    for (const auto& [key, value] : metadata.items()) details.emplace(key, value);
  }
  QUARN_TRY(const auto transition, machine.transition(target, trigger, message, details, clock));
  QUARN_CHECK(events.emit("optimizer.state.transitioned", transition.message, transition.to_json()));
  QUARN_CHECK(transitions.record(fsm::run_transition_record(transition)));
  // The history length is the transition's place in this machine's history,
  // which a restore has made the run's whole history.
  return workspace::record_state_transition(store, machine.history.size(),
                                            workspace::transition_facts(transition));
}

Status transition_run(GepaRunContext& context, state_machine::OptimizerRunState target,
                      state_machine::OptimizerTransitionTrigger trigger, std::string_view message,
                      const Json& metadata) {
  return transition_run(context.workspace, context.events, context.state_machine,
                        context.transitions, target, trigger, message, metadata,
                        *context.services.clock);
}

Status transition_run_from(GepaRunContext& context, state_machine::OptimizerRunState from,
                           state_machine::OptimizerRunState target,
                           state_machine::OptimizerTransitionTrigger trigger,
                           std::string_view message, const Json& metadata) {
  if (context.state_machine.state != from) return {};
  return transition_run(context, target, trigger, message, metadata);
}

Status refresh_terminal_run_projection(GepaRunContext& context, const GepaRunState& state) {
  QUARN_TRY(const bool has_manifest,
            workspace::has_manifest(context.workspace.connection(), context.run_id()));
  if (has_manifest) return {};
  const Json usage_value = state.usage.to_json();
  const std::optional<double> cost = usage::fold_reported_cost(
      state.usage_ledger |
      std::views::transform([](const usage::UsageLedgerRecord& entry) { return entry.cost_usd; }));
  const auto& cursor = state.cursor;
  switch (cursor.phase) {
    case GepaCursorPhase::Completed: {
      std::optional<std::string> best;
      if (state.best_candidate_index && *state.best_candidate_index < state.candidates.size()) {
        best = state.candidates[*state.best_candidate_index].candidate_id;
      } else {
        best = cursor.best_candidate_id;
      }
      if (!best) return {};
      return workspace::record_run_finished(context.workspace, context.run_id(), *best, cost,
                                            usage_value);
    }
    case GepaCursorPhase::Failed:
      return workspace::record_run_failed(context.workspace, context.run_id(),
                                          cursor.best_candidate_id, cost, usage_value);
    case GepaCursorPhase::Cancelled:
      return workspace::record_run_cancelled_result(context.workspace, context.run_id(),
                                                    cursor.best_candidate_id, cost, usage_value);
    default:
      return {};
  }
}

}  // namespace quarn_gepa
