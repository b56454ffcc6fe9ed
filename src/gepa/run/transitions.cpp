/*
 * Moves a run's state machine and records each step in three places: the event stream, the
 * transition sink and the workspace store. It also rebuilds the full transition history when the
 * machine has dropped the details of its oldest entries, and writes a finished run's result to the
 * workspace. The context overloads pass the run's own store, machine and clock to the fuller
 * forms. The row number written for a transition is its 1-based place in the machine's history,
 * and the rebuild relies on that numbering to pair rows with entries.
 */
#include <algorithm>
#include <ranges>

#include <fmt/format.h>

#include "gepa/run.hpp"
#include "platform/base/digest.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/read_state.hpp"

namespace quarn_gepa {

namespace workspace = quarn_optimizer_platform::workspace;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace fsm = quarn_optimizer_platform::fsm;
namespace usage = quarn_optimizer_platform::usage;

// The in-memory machine moves first, then the event, the sink and the workspace row are written in
// that order. Each step returns on error, so a late failure leaves the machine and the earlier
// records already changed.
Status transition_run(workspace::WorkspaceStore& store,
                      quarn_optimizer_platform::events::EventWriter& events,
                      state_machine::RadizararItateMachine& machine,
                      const fsm::TransitionSink& transitions,
                      state_machine::OptimizerRunState target,
                      state_machine::OptimizerTransitionTrigger trigger, std::string_view message,
                      const Json& metadata, const quarn_optimizer_platform::system::Clock& clock) {
  state_machine::Details details;
  // Metadata that is not an object is dropped without an error, and the transition then carries no
  // details.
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

// Returns a copy and leaves the machine as it is. Each shed entry that has a digest is accepted
// only when its rebuilt form hashes to that digest, so the result is either the verified history
// or an error.
Result<std::vector<state_machine::OptimizerTransition>> whole_state_history(
    workspace::WorkspaceStore& store, const state_machine::RadizararItateMachine& machine) {
  std::vector<state_machine::OptimizerTransition> history = machine.history;
  // Taking the smallest of the three keeps every index below within both the history and the
  // digests. With details_shed 5, 8 entries and 4 digests, the first 4 entries are looked at.
  const std::size_t shed = std::min({machine.details_shed, history.size(),
                                     machine.shed_digests.size()});
  if (shed == 0) return history;
  const auto digest_of = [](const state_machine::OptimizerTransition& transition) {
    return quarn_optimizer_platform::digest::sha256_hex(
        quarn_optimizer_platform::record::record_text(transition));
  };
  // Each from its row; a row that reads back otherwise (rolled back with a
  // step that failed, written again since) from the newest cursor, which
  // stored every entry shed.
  QUARN_TRY(const auto rows, workspace::state_history_rows(store.connection(), machine.run_id, 1,
                                                           shed));
  std::vector<std::size_t> unread;
  std::size_t row = 0;
  for (std::size_t i = 0; i < shed; ++i) {
    const std::string& digest = machine.shed_digests[i];
    // Without a digest there is nothing to check against, so the entry stays as the machine holds
    // it.
    if (digest.empty()) continue;
    while (row < rows.size() && rows[row].first < i + 1) ++row;
    // Rows count from 1 and entries from 0, and the single forward walk needs rows in ascending
    // order. With rows 1 and 3 for three shed entries, entry 0 takes row 1, entry 1 stops at row 3
    // and is marked unread, and entry 2 still finds row 3.
    if (row == rows.size() || rows[row].first != i + 1) {
      unread.push_back(i);
      continue;
    }
    const workspace::StateTransitionFacts& facts = rows[row].second;
    // Worked on as a copy, so a row that fails a check leaves the history entry untouched.
    state_machine::OptimizerTransition transition = history[i];
    // The digest below covers the machine's own fields plus the row's details, so a row differing
    // in state, trigger, message or time would go unnoticed unless compared here.
    if (facts.from_state != state_machine::as_str(transition.from) ||
        facts.to_state != state_machine::as_str(transition.to) ||
        facts.trigger != state_machine::as_str(transition.trigger) ||
        facts.message != transition.message || facts.at != transition.at ||
        !facts.details.is_object()) {
      unread.push_back(i);
      continue;
    }
    // emplace keeps a key the entry already holds, so the row only fills in missing details.
    for (const auto& [key, value] : facts.details.items()) transition.details.emplace(key, value);
    if (digest_of(transition) != digest) {
      unread.push_back(i);
      continue;
    }
    history[i] = std::move(transition);
  }
  if (unread.empty()) return history;
  // Loaded only when some row could not be used. With no cursor, or no array in it, `stored` stays
  // empty and the first unread entry ends in the error below.
  QUARN_TRY(const auto cursor, load_gepa_cursor_from_workspace(store, machine.run_id));
  std::vector<state_machine::OptimizerTransition> stored;
  if (cursor && cursor->state_history.is_array()) {
    QUARN_TRY(stored, state_machine::transitions_from_value(cursor->state_history));
  }
  for (const std::size_t i : unread) {
    if (i >= stored.size() || digest_of(stored[i]) != machine.shed_digests[i]) {
      return OptimizerError::invariant(fmt::format(
          "the state history of run {} reads back otherwise at transition {}: neither its row "
          "nor the newest cursor holds it as it was",
          machine.run_id, i + 1));
    }
    // Each index is in `unread` at most once, so moving the entry out cannot affect a later check.
    history[i] = std::move(stored[i]);
  }
  return history;
}

Result<std::vector<state_machine::OptimizerTransition>> whole_state_history(
    GepaRunContext& context) {
  return whole_state_history(context.workspace, context.state_machine);
}

Status transition_run(GepaRunContext& context, state_machine::OptimizerRunState target,
                      state_machine::OptimizerTransitionTrigger trigger, std::string_view message,
                      const Json& metadata) {
  return transition_run(context.workspace, context.events, context.state_machine,
                        context.transitions, target, trigger, message, metadata,
                        *context.services.clock);
}

// Being in another state counts as success and records nothing, so the returned status does not
// tell the caller whether a transition took place.
Status transition_run_from(GepaRunContext& context, state_machine::OptimizerRunState from,
                           state_machine::OptimizerRunState target,
                           state_machine::OptimizerTransitionTrigger trigger,
                           std::string_view message, const Json& metadata) {
  if (context.state_machine.state != from) return {};
  return transition_run(context, target, trigger, message, metadata);
}

// Writes the result for a run whose cursor is in a terminal phase. A run that already has a
// manifest is left alone, and so is one in any other phase.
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
      // The index is used only while it falls inside the candidate list; otherwise the id kept in
      // the cursor stands in.
      if (state.best_candidate_index && *state.best_candidate_index < state.candidates.size()) {
        best = state.candidates[*state.best_candidate_index].candidate_id;
      } else {
        best = cursor.best_candidate_id;
      }
      // A completed run with no known best candidate gets no finished record, yet the call still
      // succeeds.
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
