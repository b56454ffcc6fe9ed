/*
 * Turns queued proposals into registered candidates and starts at most one evaluation per step.
 * advance_proposer_waiting walks the queue from the cursor's index: each proposal is merged over
 * its parent's payload, identified by the merged result, checked for duplicates and copied
 * training text, registered, and passed to prepare_minibatch, which queues it, defers it or has
 * the parent measured first. An IntakeStep carries the ids, queued entries and promised rollouts
 * through one pass. When the parent goes first the cursor index stays put, so the next pass meets
 * the same proposals again and must recognise their candidates as registered but not evaluated.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "gepa/evaluation.hpp"
#include "gepa/generation.hpp"
#include "gepa/engine/plan.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "gepa/evaluation/stage_finalization.hpp"
#include "platform/base/text.hpp"
#include "platform/configured_limits.hpp"
#include "platform/container_contract.hpp"
#include "platform/cache/canonical.hpp"
#include "platform/base/numbers.hpp"
#include "platform/levers.hpp"

namespace quarn_gepa {

namespace text = quarn_optimizer_platform::text;

namespace {

namespace leakage = codex_app_server::leakage;

constexpr std::string_view kParentReferenceStarted = "parent minibatch reference evaluation started";
constexpr std::string_view kMinibatchStarted = "candidate minibatch evaluation started";
constexpr std::string_view kNothingQueued = "no new candidate minibatches queued";

using quarn_optimizer_platform::numbers::saturating_add;

using quarn_optimizer_platform::text::is_blank;

// A limit of zero or below means no cost limit; the negated comparison sends NaN the same way.
// Reaching the limit exactly counts as spent: with a limit of 10.0, a cost of 10.0 returns true.
bool cost_budget_spent(const QuarnOptimizerConfig& config, const GepaRunState& state) {
  const double limit = config.gepa.max_cost_usd;
  if (!(limit > 0.0)) return false;
  if (state.cost_usd >= limit) return true;
  // An entry without a usable cost makes the spent total untrustworthy.
  return !state.usage_ledger_costs_trusted();
}

// Returns a position and not a pointer, because registering a candidate appends to the vector and
// may move its elements, while positions stay valid.
std::optional<std::size_t> candidate_index_by_id(const std::vector<engine::CandidateRecord>& candidates,
                                                 std::string_view candidate_id) {
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (candidates[index].candidate_id == candidate_id) return index;
  }
  return std::nullopt;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether a candidate is on the pipeline's lanes: its evaluation has not
// ended yet, but it is under way, so a proposal equal to it is a duplicate.
bool on_the_lanes(const planner::GepaAsyncPipelineCursorState& pipeline, const std::string& id) {
  // A candidate under way may sit in a partial result or in either of the two queues, so all three
  // places are searched before it is called absent.
  for (const auto& [partial_id, partial] : pipeline.candidate_partials) {
    if (contains(partial.candidate_ids, id)) return true;
  }
  for (const auto* queue : {&pipeline.rollout_queue, &pipeline.evaluate_queue}) {
    for (const auto& item : *queue) {
      if (contains(item.candidate_ids, id)) return true;
    }
  }
  return false;
}

// Tries the parent the round was planned with, then the best candidate, then the first one
// registered. A parent id that is not in the registry or a best index out of range falls through
// to the next choice, so only an empty registry is an error.
Result<std::size_t> default_parent_index(const GepaRunState& state) {
  if (const auto& parent_id = state.cursor.pipeline_state.parent_candidate_id) {
    if (auto index = candidate_index_by_id(state.candidates, *parent_id)) return *index;
  }
  if (state.best_candidate_index && *state.best_candidate_index < state.candidates.size()) {
    return *state.best_candidate_index;
  }
  if (!state.candidates.empty()) return std::size_t{0};
  return OptimizerError::invariant("GEPA has no candidate to use as proposal parent");
}

// A proposal that names one allowed field in "module_id" and carries its
// text under one of the usual keys changes that field alone.
void apply_module_id_form(engine::CandidatePayload& proposed,
                          const std::vector<std::string>& allowed) {
  if (allowed.empty()) return;
  // A payload that already has an allowed field among its keys is taken as it stands, and its
  // "module_id", if it has one, is not interpreted.
  for (const auto& [key, value] : proposed) {
    if (contains(allowed, key)) return;
  }
  const auto module = proposed.find("module_id");
  if (module == proposed.end() || !contains(allowed, module->second)) return;
  // The order sets the precedence: non-blank "content" wins over "text", and a blank entry is
  // passed over for the next key. If none holds text the payload stays unchanged, and
  // merged_payload then refuses its keys as unknown fields.
  constexpr std::array<std::string_view, 5> kTextKeys = {"content", "value", "prompt",
                                                         "instructions", "text"};
  for (const std::string_view key : kTextKeys) {
    const auto it = proposed.find(std::string(key));
    if (it == proposed.end() || is_blank(it->second)) continue;
    // With "system" allowed, {"module_id": "system", "content": "Be brief"} becomes {"system": "Be
    // brief"}. The new map is built first because its key and text are copied out of the map it
    // replaces.
    engine::CandidatePayload single = {{module->second, it->second}};
    proposed = std::move(single);
    return;
  }
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    if (index > 0) out += ", ";
    out += ids[index];
  }
  return out;
}

Json payload_object(const engine::CandidatePayload& payload) {
  Json values = Json::object();
  for (const auto& [field, value] : payload) values[field] = value;
  return values;
}

// The proposal's payload restricted to the program's fields and merged over
// the parent's payload.
Result<engine::CandidatePayload> merged_payload(const GepaRunContext& context,
                                                const GepaStepResources& resources,
                                                const engine::ProposedCandidate& proposal,
                                                const engine::CandidateRecord& parent,
                                                std::uint64_t generation,
                                                std::uint64_t proposal_index) {
  std::vector<std::string> allowed = resources.program.mutable_field_ids();
  // The program's own mutable fields take precedence; the configured target modules stand in only
  // when the program lists none.
  if (allowed.empty()) allowed = context.config.candidate.target_modules;

  engine::CandidatePayload proposed = proposal.payload_map_for_allowed_fields(allowed);
  // An empty payload is an error here, since merging it would only reproduce the parent.
  if (proposed.empty()) {
    return OptimizerError::proposer(fmt::format(
        "proposer proposal generation={} index={} returned no mutable payload; shape={}",
        generation, proposal_index,
        quarn_optimizer_platform::cache::stable_json(proposal.payload_shape_summary())));
  }
  // Must run before the field check below, which would otherwise refuse "module_id" as an unknown
  // field.
  apply_module_id_form(proposed, allowed);

  // Fields the proposal leaves out keep the parent's text: a parent {a: "x", b: "y"} and a
  // proposal {b: "z"} give {a: "x", b: "z"}.
  engine::CandidatePayload merged = parent.payload;
  for (const auto& [field, value] : proposed) {
    if (!contains(allowed, field)) {
      return OptimizerError::proposer(
          fmt::format("proposer returned unknown candidate field {}; allowed fields: {}",
                      text::quoted_literal(field), joined(allowed)));
    }
    merged[field] = value;
  }
  // Checked on the merged payload, so a required field may come from the parent, while a proposal
  // that blanks one is refused.
  for (const auto& required : context.config.candidate.target_modules) {
    const auto it = merged.find(required);
    if (it == merged.end() || is_blank(it->second)) {
      return OptimizerError::proposer(fmt::format("candidate field {} is required and must be non-empty",
                                                  text::quoted_literal(required)));
    }
  }
  return merged;
}

engine::CandidateRecord new_candidate_record(std::string candidate_id,
                                             engine::CandidatePayload payload,
                                             const engine::ProposedCandidate& proposal,
                                             const engine::CandidateRecord& parent,
                                             std::uint64_t generation) {
  engine::CandidateRecord record;
  record.candidate_id = std::move(candidate_id);
  record.payload = std::move(payload);
  if (proposal.lever_bundle) {
    record.lever_bundle = *proposal.lever_bundle;
  } else {
    // Reads the id and payload from the record because the parameters were moved into it above.
    record.lever_bundle = quarn_optimizer_platform::levers::LeverBundle::from_prompt_payload(
        record.candidate_id, parent.candidate_id,
        quarn_optimizer_platform::prompt_program::PromptCandidatePayload{record.payload});
  }
  record.parent_id = parent.candidate_id;
  record.source = std::string(engine::kReflectorSourcePrefix) +
                  engine::ProposedCandidate::proposal_type_or_default(proposal.proposal_type);
  record.status = std::string(engine::kStatusRegistered);
  record.acceptance_score = nullptr;
  // The proposal's metadata is nested under "proposal", which leaves the top-level "leakage" key
  // to apply_leakage_evidence.
  record.acceptance_metadata =
      Json{{"generation", generation}, {"proposal", proposal.metadata_value()}};
  return record;
}

Json registration_details(const engine::CandidateRecord& record, std::uint64_t generation,
                          std::uint64_t proposal_index) {
  return Json{{"source", record.source},
              {"parent_id", record.parent_id ? Json(*record.parent_id) : Json(nullptr)},
              {"generation", generation},
              {"proposal_index", proposal_index}};
}

// What one step of the phase has taken up so far.
struct IntakeStep {
  // Catches a repeat within one pass. A candidate queued a moment ago is still registered,
  // unscored and not yet on the lanes, so the registry test alone would take it up a second time.
  std::set<std::string> taken_ids;
  std::vector<engine::GepaActiveCandidateEvaluation> queued;
  // Rollouts promised to the queued entries but not run yet. They are subtracted from the capacity
  // so that two candidates of one pass do not count on the same rollouts.
  std::uint64_t planned_rollouts = 0;
  // Stays 0 when the budget is spent, so a proposal that needs at least one rollout is registered
  // and then deferred.
  std::uint64_t capacity = 0;
  // Empty means no limit on the queued entries; 0 means the lanes are full and this pass takes no
  // proposal.
  std::optional<std::size_t> cap;
  // Set once a candidate of this step has been deferred: a parent reference
  // started after it would bring the next pass back to the deferred proposal.
  bool deferred = false;
};

// How the minibatch preparation of one candidate ends the pass: on to the
// next proposal, leaving this one to the next pass (which starts at it), or
// with the parent's reference evaluation started.
enum class Preparation { NextProposal, NextPass, ParentReference };

Status defer_candidate(GepaRunContext& context, GepaRunState& state, std::size_t candidate_index,
                       std::uint64_t generation, Json budget_fields) {
  auto& candidate = state.candidates[candidate_index];
  // With this status the candidate no longer passes the never_evaluated test in
  // advance_proposer_waiting, so a later proposal with the same id is skipped as a duplicate.
  candidate.status = "deferred_budget";
  QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), candidate));
  Json fields = {{"candidate_id", candidate.candidate_id},
                 {"generation", generation},
                 {"stage", engine::kStageCandidateMinibatch}};
  // The added fields tell why: a rollout shortfall gives the required and available rollouts, a
  // budget breach gives the limit with the requested and available amounts.
  fields.update(budget_fields);
  return context.events.emit("candidate.deferred", "Candidate deferred before minibatch",
                             std::move(fields));
}

// Whether every row already has a parent reference frame, whatever its split.
bool parent_has_reference_rows(
    const std::vector<quarn_optimizer_platform::sensors::SensorFrame>& frames,
    const std::vector<Json>& rows) {
  // With no rows the loop would find nothing missing and answer true, which the caller turns into
  // an error.
  if (rows.empty()) return false;
  for (const auto& row : rows) {
    auto id = quarn_optimizer_platform::container_contract::task_identity(row);
    // A row whose identity cannot be read counts as not measured.
    if (!id.ok()) return false;
    const bool found = std::any_of(frames.begin(), frames.end(), [&](const auto& frame) {
      return frame.evaluation_stage == engine::kStageParentMinibatchReference &&
             frame.example_id == id.value();
    });
    if (!found) return false;
  }
  return true;
}

Result<Preparation> prepare_minibatch(GepaRunContext& context, GepaRunState& state,
                                      const GepaStepResources& resources, IntakeStep& step,
                                      std::size_t candidate_index, std::size_t parent_index,
                                      std::uint64_t proposal_index) {
  const auto& gepa = context.config.gepa;
  const std::uint64_t generation = state.cursor.generation;
  // The generation and the proposal index go into the choice of rows. A proposal therefore keeps
  // its index across passes, so that the parent scores measured in one pass are looked up for the
  // same proposal in the next.
  std::vector<Json> rows = minibatch_rows(resources.minibatch_rows, gepa.batch_sampler,
                                          gepa.minibatch_size, generation, proposal_index,
                                          gepa.proposals_per_generation);
  const std::uint64_t row_count = rows.size();
  QUARN_TRY(const auto parent_reward,
            parent_minibatch_reward_for_rows(state.candidates[parent_index].sensor_frames, rows,
                                             context.config.taskset.train_split));
  // The comparison keeps the unsigned subtraction from wrapping: capacity 10 with 8 planned leaves
  // 2, and with 10 or more planned the answer is 0.
  const std::uint64_t available =
      step.capacity > step.planned_rollouts ? step.capacity - step.planned_rollouts : 0;
  // A candidate the budget cannot measure is deferred, so that a proposal
  // paid for never stays registered and unevaluated.
  const auto defer = [&](Json budget_fields) -> Result<Preparation> {
    step.deferred = true;
    QUARN_CHECK(defer_candidate(context, state, candidate_index, generation,
                                std::move(budget_fields)));
    // A deferral does not end the pass, because a later proposal may need less. With 4 rollouts
    // left and 3 rows each, one that needs a full parent reference (6) is deferred, while one
    // whose parent is already scored (3) can still be queued.
    return Preparation::NextProposal;
  };
  const auto shortfall = [&](std::uint64_t required) {
    return Json{{"required_rollouts", required}, {"available_rollouts", available}};
  };
  const auto breach_fields = [](const auto& breach) {
    return Json{{"limit", breach.limit}, {"requested", breach.requested},
                {"available", breach.available}};
  };

  // With the parent's scores at hand only the candidate's own rows have to be paid for. The
  // candidate is queued here and not started, so several can share one group evaluation.
  if (parent_reward) {
    if (available < row_count) return defer(shortfall(row_count));
    QUARN_TRY(const auto breach, next_rollout_budget_breach(context.workspace, context));
    if (breach) return defer(breach_fields(*breach));
    const auto& candidate = state.candidates[candidate_index];
    QUARN_TRY(auto entry, engine::new_active_candidate_evaluation(
                              candidate.candidate_id, candidate_index, rows, generation,
                              proposal_index, std::nullopt));
    // Taken from the candidate's record: one registered in an earlier pass keeps the parent it was
    // registered with.
    entry.parent_id = candidate.parent_id;
    step.queued.push_back(std::move(entry));
    // Saturates so that an overflowing sum stays at the maximum; wrapped to a small number, it
    // would make spent capacity look free.
    step.planned_rollouts = saturating_add(step.planned_rollouts, row_count);
    return Preparation::NextProposal;
  }

  // Without the parent's own scores on these rows there is nothing to compare
  // the candidate with: measure the parent first. When the parent already
  // holds reference frames for every row, but under another split (task rows
  // that do not say which split they come from), measuring it again could
  // never help and would spend the budget one reference at a time: fail
  // instead.
  if (parent_has_reference_rows(state.candidates[parent_index].sensor_frames, rows)) {
    return OptimizerError::invariant(fmt::format(
        "parent candidate {} is missing minibatch reference scores for generation {}",
        state.candidates[parent_index].candidate_id, generation));
  }
  // Rows the parent was measured on for an earlier proposal keep that
  // measure: measured again, they would be answered from the stored outcome
  // or the request cache and count as rollouts that were never run.
  QUARN_TRY(const std::vector<Json> unmeasured,
            rows_without_parent_reference(state.candidates[parent_index].sensor_frames, rows,
                                          context.config.taskset.train_split));
  // The reference is worth its rollouts only when the candidate's own
  // minibatch can follow it.
  const std::uint64_t required = saturating_add(unmeasured.size(), row_count);
  // With 3 rows of which the parent has 1 measured, required is 2 + 3 = 5: 4 available rollouts
  // defer the candidate, 5 are enough to go on.
  if (available < required) return defer(shortfall(required));
  // If proposal 0 was deferred and proposal 1 needs a reference, the pass ends here and the cursor
  // is saved at 1. The next pass then starts at proposal 1 and can begin the reference without
  // meeting proposal 0 again.
  if (step.deferred) return Preparation::NextPass;
  QUARN_TRY(const auto breach, next_rollout_budget_breach(context.workspace, context));
  if (breach) return defer(breach_fields(*breach));
  QUARN_TRY(auto reference,
            engine::new_rollout_evaluation(engine::kStageParentMinibatchReference, parent_index,
                                           unmeasured, generation, proposal_index));
  reference.candidate_id = state.candidates[parent_index].candidate_id;
  // Entries already in step.queued are dropped with the step. Since the cursor index does not
  // move, the next pass finds their candidates registered and unevaluated and prepares them again.
  state.active_evaluation = std::move(reference);
  return Preparation::ParentReference;
}

}  // namespace

Result<GepaAdvanceOutcome> advance_proposer_waiting(GepaRunContext& context, GepaRunState& state,
                                                    GepaStepResources& resources) {
  const auto& config = context.config;
  const auto& gepa = config.gepa;
  const std::uint64_t queue_size = state.proposal_queue.size();
  const std::uint64_t generation = state.cursor.generation;
  std::uint64_t index = state.cursor.proposal_index;

  // Reached when the whole queue has been taken up, and also at once for an empty queue, where
  // index and size are both 0.
  if (index >= queue_size) return complete_generation_boundary(context, state, resources);
  const std::uint64_t rollout_limit =
      quarn_optimizer_platform::configured_limits::train_loop_rollout_limit(gepa);
  // A spent budget still takes up the proposals it paid for: each is
  // registered and deferred, none is left behind unevaluated.
  const bool budget_spent =
      state.rollout_count >= rollout_limit || cost_budget_spent(config, state);
  // Resolved once for the whole pass; the loop only appends to the registry, so the index keeps
  // pointing at the same candidate.
  QUARN_TRY(const std::size_t default_parent, default_parent_index(state));

  IntakeStep step;
  if (!budget_spent) {
    QUARN_TRY(step.capacity,
              remaining_train_rollout_capacity(context.workspace, context, state.rollout_count));
  }
  // A plan that cannot be built leaves the step uncapped; the driver reports
  // that error where the plan is needed.
  // The candidates already on the lanes take their share of the limit.
  if (auto plan = engine::GepaPipelineRuntimePlan::from_config(config); plan.ok()) {
    if (const auto* async_plan = plan.value().async_plan()) {
      // A configured limit of 0 is read as 1, so that an idle pipeline can still take one
      // candidate.
      const std::uint64_t limit = std::max<std::uint64_t>(async_plan->max_in_flight_candidates, 1);
      const std::uint64_t in_flight =
          planner::count_in_flight_candidates(state.cursor.pipeline_state);
      // A limit of 4 with 3 in flight leaves a cap of 1; with 4 or more in flight the cap is 0 and
      // the loop stops before its first proposal.
      step.cap = static_cast<std::size_t>(limit > in_flight ? limit - in_flight : 0);
    }
  }

  while (index < queue_size) {
    // The cap counts queued evaluations and not proposals, so duplicates, leakage rejections and
    // deferrals use up none of it.
    if (step.cap && step.queued.size() >= *step.cap) break;
    const engine::ProposedCandidate& proposal = state.proposal_queue[index];

    // The first named parent found in the registry wins. Unknown names are passed over, and when
    // none is known the default parent is used.
    std::optional<std::size_t> named_parent;
    for (const auto& parent_id : proposal.parent_candidate_ids) {
      named_parent = candidate_index_by_id(state.candidates, parent_id);
      if (named_parent) break;
    }
    const std::size_t parent_index = named_parent.value_or(default_parent);
    if (parent_index >= state.candidates.size()) {
      return OptimizerError::invariant(
          fmt::format("proposal parent index {} is outside candidate registry", parent_index));
    }

    QUARN_TRY(auto merged, merged_payload(context, resources, proposal,
                                          state.candidates[parent_index], generation, index));
    // The id is computed from the merged payload alone, so proposals that arrive at the same texts
    // count as one candidate even when their parents differ.
    std::string id = candidate_id(merged);

    if (step.taken_ids.count(id) > 0) {
      QUARN_CHECK(context.events.emit("candidate.duplicate_skipped", "Duplicate candidate skipped",
                                      Json{{"candidate_id", id}, {"generation", generation}}));
      ++index;
      continue;
    }

    std::size_t candidate_index = 0;
    if (const auto existing = candidate_index_by_id(state.candidates, id)) {
      const auto& known = state.candidates[*existing];
      // Tells a candidate still waiting for its first evaluation from a real duplicate. The
      // rewards rule out one that has been scored, the status one that was deferred or rejected,
      // and the lanes one whose evaluation is under way.
      const bool never_evaluated = known.status == engine::kStatusRegistered &&
                                   !known.minibatch_reward && !known.train_reward &&
                                   !on_the_lanes(state.cursor.pipeline_state, id);
      if (!never_evaluated) {
        QUARN_CHECK(context.events.emit("candidate.duplicate_skipped",
                                        "Duplicate candidate skipped",
                                        Json{{"candidate_id", id}, {"generation", generation}}));
        // Only fills an empty best index; a choice already made is not replaced by a duplicate.
        if (!state.best_candidate_index) state.best_candidate_index = *existing;
        ++index;
        continue;
      }
      // Registered by an earlier pass (one that measured the parent first)
      // and never evaluated: take it up without registering it again.
      step.taken_ids.insert(id);
      candidate_index = *existing;
    } else {
      // Noted before the leakage check, so a second copy of a rejected proposal in the same pass
      // is skipped without being scanned again.
      step.taken_ids.insert(id);
      engine::CandidateRecord record =
          new_candidate_record(id, std::move(merged), proposal, state.candidates[parent_index],
                               generation);
      Json details = registration_details(record, generation, index);

      // Kept in a named variable because the view passed below points into its string.
      const auto hint = producer_leakage_hint(proposal.metadata);
      const auto finding = leakage_match_for_payload(
          config, record.payload, resources.train_rows,
          hint ? std::optional<std::string_view>(*hint) : std::nullopt);
      // A finding is recorded in the metadata and as an event under whatever policy is in force.
      // Only the forbid policy stops the candidate; otherwise it goes on to registration with the
      // evidence attached.
      if (finding) {
        apply_leakage_evidence(record.acceptance_metadata, *finding);
        QUARN_CHECK(context.events.emit(
            "candidate.leakage_detected", "Candidate leaked labeled training text",
            Json{{"candidate_id", record.candidate_id},
                 {"example_id", finding->first.example_id},
                 {"span", finding->first.span},
                 {"chars", finding->first.chars},
                 {"policy", finding->second.as_str()}}));
        if (finding->second == leakage::LeakagePolicy::forbid()) {
          // The rejected candidate still joins the registry, so the same payload proposed later is
          // recognised as a duplicate. It moves on without a minibatch.
          record.status = "rejected_leakage";
          details["status"] = "rejected_leakage";
          QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), record));
          QUARN_CHECK(record_candidate_registered(context, record, generation, details));
          state.candidates.push_back(std::move(record));
          ++index;
          continue;
        }
      }

      // Both records are written before the candidate joins the registry in memory, so a failure
      // in either returns with the registry unchanged by this proposal.
      QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), record));
      QUARN_CHECK(record_candidate_registered(context, record, generation, details));
      QUARN_CHECK(context.events.emit(
          "candidate.registered", "Proposed candidate registered",
          Json{{"candidate_id", record.candidate_id},
               {"parent_id", details["parent_id"]},
               {"source", record.source},
               {"status", record.status},
               {"generation", generation},
               {"proposal_index", index},
               {"values", payload_object(record.payload)}}));
      state.candidates.push_back(std::move(record));
      candidate_index = state.candidates.size() - 1;
    }

    QUARN_TRY(const Preparation next, prepare_minibatch(context, state, resources, step,
                                                        candidate_index, parent_index, index));
    // Covers a queued candidate as well as a deferred one: in both cases this proposal is dealt
    // with and the index may pass it.
    if (next == Preparation::NextProposal) {
      ++index;
      continue;
    }
    // Leaves the index at this proposal, so the cursor saved after the loop makes it the first of
    // the next pass.
    if (next == Preparation::NextPass) break;
    // The proposal index stays where the step found it: the next pass takes
    // the same proposals again and finds their candidates registered.
    QUARN_CHECK(persist_gepa_run_state(context, state, resources,
                                       GepaCursorPhase::CandidateMinibatch, "planned",
                                       kParentReferenceStarted));
    return GepaAdvanceOutcome{
        GepaTickAction::stage_entered(context.run_id(),
                                      std::string(engine::kStageParentMinibatchReference)),
        std::nullopt, std::string(kParentReferenceStarted), false};
  }

  // Stored only once the loop has ended, not when a parent reference starts. With 4 proposals, a
  // cap of 2 and no skips, 0 and 1 are queued and the next pass begins at 2.
  state.cursor.proposal_index = index;
  // Nothing is left to run when the proposals were skipped, rejected or deferred, or when the cap
  // was 0. If the index has reached the queue's end, the next step in this phase closes the
  // generation.
  if (step.queued.empty()) {
    return move_to_proposer_waiting(context, state, resources, kNothingQueued);
  }
  // The queued entries become one active evaluation, set before the persist call so that the state
  // saved under CandidateMinibatch holds the work of that phase.
  state.active_evaluation = engine::new_rollout_group_evaluation(
      engine::kStageCandidateMinibatch, std::move(step.queued), generation);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources,
                                     GepaCursorPhase::CandidateMinibatch, "planned",
                                     kMinibatchStarted));
  return GepaAdvanceOutcome{
      GepaTickAction::stage_entered(context.run_id(), std::string(engine::kStageCandidateMinibatch)),
      std::nullopt, std::string(kMinibatchStarted), false};
}

}  // namespace quarn_gepa
