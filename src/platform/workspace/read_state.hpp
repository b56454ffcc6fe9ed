#pragma once

// The optimizer state derived from a run's rows at each recorded state
// transition, and the reads of the newest transition and rendered state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/system.hpp"
#include "platform/runtime_records.hpp"
#include "platform/state_machine.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_optimizer_platform::workspace {

using json::Json;

// The newest transition of a run as stored.
struct WorkspaceStateTransitionStatus {
  std::int64_t sequence_number = 0;
  std::string from_state;
  std::string to_state;
  std::string trigger;
  std::string message;
  std::string transition_at;
  Json details;

  friend bool operator==(const WorkspaceStateTransitionStatus&,
                         const WorkspaceStateTransitionStatus&) = default;
};

// "none", "waiting_for_jobs", "waiting_for_effects" or "operator_pause".
std::string_view rendered_block_status(std::string_view state, std::uint64_t live_effect_count,
                                       std::uint64_t live_job_count);
// "success", "failed", "cancelled", or absent for a state that has not ended.
std::optional<std::string> rendered_terminal_status(std::string_view state);
// "generation_" and the JSON text of `generation`; absent without the key.
std::optional<std::string> rendered_generation_phase(const Json& details);
// `stage` when it is a text.
std::optional<std::string> rendered_candidate_phase(const Json& details);

// The transition's own choice (a text under `best_candidate_id` in its
// details), else the stored best candidate of the run, else the best-scored
// candidate. The stored and scored reads run in any case.
Result<std::optional<std::string>> best_candidate_id(sqlite::Connection& connection,
                                                     std::string_view run_id,
                                                     const Json* transition_details = nullptr);

// The run's budget ledger snapshot as a JSON value.
Result<Json> rendered_budget_status(sqlite::Connection& connection, std::string_view run_id,
                                    const system::Clock& clock = system::real_clock());

// Derives the state rendered at the transition stored under `sequence_number`;
// writes nothing.
Result<runtime_records::RenderedRadizararItateRecord> rendered_optimizer_state_for_transition(
    sqlite::Connection& connection, std::uint64_t sequence_number,
    const StateTransitionFacts& transition, const system::Clock& clock = system::real_clock());

Result<runtime_records::RenderedRadizararItateRecord> rendered_optimizer_state_for_transition(
    sqlite::Connection& connection, std::uint64_t sequence_number,
    const state_machine::OptimizerTransition& transition,
    const system::Clock& clock = system::real_clock());
// The renderer the transition writer stores with each recorded transition.
Result<runtime_records::RenderedRadizararItateRecord> render_recorded_transition(
    WorkspaceStore& store, std::uint64_t sequence_number, const StateTransitionFacts& transition);

// The transition writers with the derived-state renderer plugged in.
Status record_state_transition(WorkspaceStore& store, std::uint64_t sequence_number,
                               const StateTransitionFacts& transition);
Status persist_state_history(WorkspaceStore& store,
                             const std::vector<StateTransitionFacts>& transitions);

// The run's history rows numbered `first` through `last` (from 1), in order,
// each with its sequence number; a row that is missing is left out.
Result<std::vector<std::pair<std::uint64_t, StateTransitionFacts>>> state_history_rows(
    sqlite::Connection& connection, std::string_view run_id, std::uint64_t first,
    std::uint64_t last);

Result<std::optional<runtime_records::RenderedRadizararItateRecord>> latest_rendered_state(
    sqlite::Connection& connection, std::string_view run_id);
Result<std::optional<WorkspaceStateTransitionStatus>> latest_transition(
    sqlite::Connection& connection, std::string_view run_id);

}  // namespace quarn_optimizer_platform::workspace
