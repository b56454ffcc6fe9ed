/*
 * Derives the displayable state of a run from one recorded transition and the run's current rows,
 * and reads stored states and transitions back. Rendering combines live job and effect counts, the
 * best candidate, the frontier size and the budget snapshot with the facts of the transition. The
 * recording functions pass this rendering on as a callback, so history and rendered state are
 * produced from the same facts. Because the counts are read at render time, rendering an old
 * transition later shows the numbers of that later moment.
 */
#include "platform/workspace/read_state.hpp"

#include <utility>

#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/workspace/read_budget.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/read_invariants.hpp"
#include "platform/workspace/read_state_counts.hpp"

namespace quarn_optimizer_platform::workspace {

using runtime_records::RenderedRadizararItateRecord;

namespace {

// Returns a reference to one shared object, so a caller can choose between it and real details
// without making a copy.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

// The order of the tests is the priority. An ended run is never shown as blocked, even with jobs
// left over; a pause hides any waiting; and jobs outrank effects, so 2 live jobs with 3 live
// effects give "waiting_for_jobs".
std::string_view rendered_block_status(std::string_view state, std::uint64_t live_effect_count,
                                       std::uint64_t live_job_count) {
  if (is_terminal_run_state(state)) return "none";
  if (state == "paused") return "operator_pause";
  if (live_job_count > 0) return "waiting_for_jobs";
  if (live_effect_count > 0) return "waiting_for_effects";
  return "none";
}

// Only "completed" is renamed, to "success". A state that is not terminal gives no value, which is
// different from the "none" used for the block status.
std::optional<std::string> rendered_terminal_status(std::string_view state) {
  if (state == "completed") return "success";
  if (state == "failed") return "failed";
  if (state == "cancelled") return "cancelled";
  return std::nullopt;
}

std::optional<std::string> rendered_generation_phase(const Json& details) {
  if (!details.is_object()) return std::nullopt;
  const auto found = details.find("generation");
  if (found == details.end()) return std::nullopt;
  // The value is written as JSON text whatever its type, so a generation of 3 gives
  // "generation_3".
  return "generation_" + json::write_compact(*found);
}

std::optional<std::string> rendered_candidate_phase(const Json& details) {
  if (!details.is_object()) return std::nullopt;
  const auto found = details.find("stage");
  // A stage that is not a string counts as absent; without the type test, get would throw on it.
  if (found == details.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Looks in up to four places: the transition's details, the run row, a sole candidate with the
// best reward, then the tie-break order. An id named in the details wins, but it is returned only
// after the lookups have run, so a database error still fails the call. The result is empty when
// no source has an id.
Result<std::optional<std::string>> best_candidate_id(sqlite::Connection& connection,
                                                     std::string_view run_id,
                                                     const Json* transition_details) {
  std::optional<std::string> chosen;
  if (transition_details != nullptr && transition_details->is_object()) {
    const auto found = transition_details->find("best_candidate_id");
    if (found != transition_details->end() && found->is_string()) {
      chosen = found->get<std::string>();
    }
  }
  std::optional<std::string> stored;
  {
    // Through the index that holds the id: the run row keeps it after the
    // run's whole configuration, which a read of the row walks through.
    auto indexed = prepare_bound(connection,
                                 "SELECT best_candidate_id FROM optimization_runs INDEXED BY "
                                 "idx_optimization_runs_run_best_candidate WHERE run_id = ?1",
                                 {run_id});
    // A file opened without its late indexes answers from the row.
    if (!indexed.ok()) {
      // INDEXED BY makes preparing fail when the named index does not exist. Any other cause of
      // failure also lands here and would normally show up again on this plainer query, whose
      // error is the one returned.
      indexed = prepare_bound(
          connection, "SELECT best_candidate_id FROM optimization_runs WHERE run_id = ?1",
          {run_id});
    }
    QUARN_TRY(auto statement, std::move(indexed));
    QUARN_TRY(const bool has_row, statement.step());
    if (has_row) {
      QUARN_TRY(auto text, statement.column_optional_text(0));
      // A blank id in the run row is treated as unset, so the search moves on to the candidates.
      if (text && !text::trim_whitespace(*text).empty()) stored = std::move(text);
    }
  }
  if (!stored) {
    // The candidates of the best reward, when one alone holds it: its row's
    // update time comes after the whole record, which a read of it walks
    // through, so it is read only to break a tie.
    QUARN_TRY(auto best,
              prepare_bound(connection,
                            "SELECT candidate_id FROM candidates WHERE run_id = ?1 AND "
                            "train_reward = (SELECT MAX(train_reward) FROM candidates WHERE "
                            "run_id = ?1) LIMIT 2",
                            {run_id}));
    QUARN_TRY(const bool has_best, best.step());
    if (has_best) {
      // Read before the next step, which moves the statement off this row.
      QUARN_TRY(auto text, best.column_text(0));
      QUARN_TRY(const bool tied, best.step());
      if (!tied) stored = std::move(text);
    }
  }
  if (!stored) {
    // Ties on reward go to the most recently updated candidate, then to the greatest id.
    QUARN_TRY(auto statement,
              prepare_bound(connection,
                            "SELECT candidate_id FROM candidates WHERE run_id = ?1 AND "
                            "train_reward IS NOT NULL ORDER BY train_reward DESC, updated_at "
                            "DESC, candidate_id DESC LIMIT 1",
                            {run_id}));
    QUARN_TRY(const bool has_row, statement.step());
    if (has_row) {
      QUARN_TRY(auto text, statement.column_text(0));
      stored = std::move(text);
    }
  }
  if (chosen) return chosen;
  return stored;
}

Result<Json> rendered_budget_status(sqlite::Connection& connection, std::string_view run_id,
                                    const system::Clock& clock) {
  QUARN_TRY(const auto snapshot, budget_ledger_snapshot(connection, run_id, clock));
  // Turns a JSON exception into an error result, so callers have one way of seeing failure.
  try {
    return snapshot.to_json();
  } catch (const Json::exception& failure) {
    return OptimizerError::json(failure.what());
  }
}

// Any failed read ends the rendering with that error; no partial record is built. The clock serves
// both the budget snapshot and the creation of the record.
Result<RenderedRadizararItateRecord> rendered_optimizer_state_for_transition(
    sqlite::Connection& connection, std::uint64_t sequence_number,
    const StateTransitionFacts& transition, const system::Clock& clock) {
  const std::string_view run_id = transition.run_id;
  // Details that are not an object are replaced by an empty one, so the lookups below and the
  // stored copy always deal with an object.
  const Json& details = transition.details.is_object() ? transition.details : empty_object();

  QUARN_TRY(auto counts, rendered_state_counts(connection, run_id));
  // Copied out as plain numbers, since parts of counts are moved from further down.
  const std::uint64_t live_effects = counts.live_effects;
  const std::uint64_t live_jobs = counts.live_jobs;

  QUARN_TRY(auto best, best_candidate_id(connection, run_id, &details));
  QUARN_TRY(const auto frontier, frontier_size(connection, run_id));

  Json queue_counts = std::move(counts.queue_counts);
  // The live totals appear both inside queue_counts and as fields of their own; both are set from
  // the same two variables, so they agree.
  queue_counts["active_effect_count"] = live_effects;
  queue_counts["active_job_count"] = live_jobs;

  QUARN_TRY(auto budget_status, rendered_budget_status(connection, run_id, clock));

  Json evidence = std::move(counts.evidence);

  Json transition_details = Json::object();
  // The seven keys of a transition's JSON form, its states and trigger by name.
  transition_details["transition"] =
      Json{{"run_id", transition.run_id},   {"from", transition.from_state},
           {"to", transition.to_state},     {"trigger", transition.trigger},
           {"message", transition.message}, {"at", transition.at},
           {"details", details}};
  // Repeats trigger and message at the top level, beside the full transition, so they can be read
  // without descending into it.
  transition_details["trigger"] = transition.trigger;
  transition_details["message"] = transition.message;

  runtime_records::RenderedRadizararItateInput input;
  input.run_id = run_id;
  input.sequence_number = sequence_number;
  // The rendered phase is the state the transition leads to; the state it came from survives only
  // in the details.
  input.run_phase = transition.to_state;
  input.generation_phase = rendered_generation_phase(details);
  input.candidate_phase = rendered_candidate_phase(details);
  input.block_status = rendered_block_status(transition.to_state, live_effects, live_jobs);
  input.terminal_status = rendered_terminal_status(transition.to_state);
  input.best_candidate_id = std::move(best);
  input.frontier_size = frontier;
  input.active_effect_count = live_effects;
  input.active_job_count = live_jobs;
  input.queue_counts = std::move(queue_counts);
  input.budget_status = std::move(budget_status);
  input.evidence_status = std::move(evidence);
  input.details = std::move(transition_details);
  return RenderedRadizararItateRecord::from_input(std::move(input), clock);
}

// Converts a typed transition into the name-based facts and hands over to the other overload, so
// both forms render by the same code.
Result<RenderedRadizararItateRecord> rendered_optimizer_state_for_transition(
    sqlite::Connection& connection, std::uint64_t sequence_number,
    const state_machine::OptimizerTransition& transition, const system::Clock& clock) {
  StateTransitionFacts facts;
  facts.run_id = transition.run_id;
  facts.from_state = state_machine::as_str(transition.from);
  facts.to_state = state_machine::as_str(transition.to);
  facts.trigger = state_machine::as_str(transition.trigger);
  facts.message = transition.message;
  facts.at = transition.at;
  // Starts as an object so that a transition without details yields an empty object and not null.
  facts.details = Json::object();
  for (const auto& [key, value] : transition.details) facts.details[key] = value;
  return rendered_optimizer_state_for_transition(connection, sequence_number, facts, clock);
}

// Adapts rendering to the callback shape taken from a store. No clock is passed, so the default
// argument of the declaration applies.
Result<RenderedRadizararItateRecord> render_recorded_transition(
    WorkspaceStore& store, std::uint64_t sequence_number, const StateTransitionFacts& transition) {
  return rendered_optimizer_state_for_transition(store.connection(), sequence_number, transition);
}

// Supplies the standard renderer; the overload with a fourth argument does the work and lets a
// caller use another one.
Status record_state_transition(WorkspaceStore& store, std::uint64_t sequence_number,
                               const StateTransitionFacts& transition) {
  return record_state_transition(store, sequence_number, transition,
                                 RenderedStateRenderer(render_recorded_transition));
}

// Same arrangement for a whole list of transitions.
Status persist_state_history(WorkspaceStore& store,
                             const std::vector<StateTransitionFacts>& transitions) {
  return persist_state_history(store, transitions,
                               RenderedStateRenderer(render_recorded_transition));
}

// Latest means the highest sequence number, not the newest timestamp. A run without a rendered
// state gives an empty optional, not an error.
Result<std::optional<RenderedRadizararItateRecord>> latest_rendered_state(
    sqlite::Connection& connection, std::string_view run_id) {
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT record_json FROM rendered_optimizer_states WHERE run_id = ?1 "
                          "ORDER BY sequence_number DESC LIMIT 1",
                          {run_id}));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<RenderedRadizararItateRecord>();
  QUARN_TRY(const auto text, statement.column_text(0));
  QUARN_TRY(auto record, RenderedRadizararItateRecord::from_json_text(text));
  return std::optional<RenderedRadizararItateRecord>(std::move(record));
}

// Both ends of the range are included: 3 to 5 returns at most three rows, in ascending order, and
// missing numbers are skipped without an error.
Result<std::vector<std::pair<std::uint64_t, StateTransitionFacts>>> state_history_rows(
    sqlite::Connection& connection, std::string_view run_id, std::uint64_t first,
    std::uint64_t last) {
  std::vector<std::pair<std::uint64_t, StateTransitionFacts>> rows;
  // An inverted range is answered as empty without a query.
  if (first > last) return rows;
  QUARN_TRY(auto statement,
            connection.prepare("SELECT sequence_number, from_state, to_state, trigger, message, "
                               "transition_at, details_json FROM optimizer_state_history "
                               "WHERE run_id = ?1 AND sequence_number BETWEEN ?2 AND ?3 "
                               "ORDER BY sequence_number"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  // SQLite compares signed 64-bit integers, so both bounds have to fit in that range.
  QUARN_CHECK(statement.bind_int64(2, static_cast<std::int64_t>(first)));
  QUARN_CHECK(statement.bind_int64(3, static_cast<std::int64_t>(last)));
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(const auto sequence_number, statement.column_int64(0));
    StateTransitionFacts facts;
    facts.run_id = std::string(run_id);
    QUARN_TRY(facts.from_state, statement.column_text(1));
    QUARN_TRY(facts.to_state, statement.column_text(2));
    QUARN_TRY(facts.trigger, statement.column_text(3));
    QUARN_TRY(facts.message, statement.column_text(4));
    QUARN_TRY(facts.at, statement.column_text(5));
    QUARN_TRY(const auto details_text, statement.column_text(6));
    // Details that do not parse fail the whole call, so the caller never gets a history with a row
    // silently left out.
    QUARN_TRY(facts.details, json_reader::parse_json(details_text));
    rows.emplace_back(static_cast<std::uint64_t>(sequence_number), std::move(facts));
  }
  return rows;
}

// Reads the row with the highest sequence number, for status display; empty when the run has no
// history.
Result<std::optional<WorkspaceStateTransitionStatus>> latest_transition(
    sqlite::Connection& connection, std::string_view run_id) {
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT sequence_number, from_state, to_state, trigger, message, "
                          "transition_at, details_json FROM optimizer_state_history WHERE run_id "
                          "= ?1 ORDER BY sequence_number DESC LIMIT 1",
                          {run_id}));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<WorkspaceStateTransitionStatus>();
  WorkspaceStateTransitionStatus status;
  QUARN_TRY(status.sequence_number, statement.column_int64(0));
  QUARN_TRY(status.from_state, statement.column_text(1));
  QUARN_TRY(status.to_state, statement.column_text(2));
  QUARN_TRY(status.trigger, statement.column_text(3));
  QUARN_TRY(status.message, statement.column_text(4));
  QUARN_TRY(status.transition_at, statement.column_text(5));
  QUARN_TRY(const auto details_text, statement.column_text(6));
  auto details = json_reader::parse_json(details_text);
  // More lenient than state_history_rows: unparsable details become null, and the states, trigger
  // and message are still returned.
  status.details = details.ok() ? std::move(details).value() : Json(nullptr);
  return std::optional<WorkspaceStateTransitionStatus>(std::move(status));
}

}  // namespace quarn_optimizer_platform::workspace
