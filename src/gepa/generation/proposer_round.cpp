/*
 * Describes a proposer round in JSON and writes its opening moves to the transition log. Two
 * functions summarise the run, one for the start of a round and one for its progress against the
 * configured limits. Two collectors walk the candidates for minibatch failures and rollout trace
 * references, and the planning code binds them as its default request sources. Only
 * record_proposer_round_started changes anything; the others read their arguments and return new
 * values.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "gepa/machines/machines.hpp"
#include "gepa/engine/scoring.hpp"
#include "gepa/generation.hpp"
#include "platform/artifacts.hpp"
#include "platform/configured_limits.hpp"

namespace quarn_gepa {

namespace artifacts = quarn_optimizer_platform::artifacts;
using machines::ProposerRoundEntity;
using machines::ProposerRoundState;
using machines::ProposerRoundTrigger;

namespace {

// Values above the signed maximum have no int64 form and would not survive a plain cast, so 2^63
// and beyond all become 2^63 - 1.
std::int64_t clamped_generation(std::uint64_t generation) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(generation > kMax ? kMax : generation);
}

// An absent text becomes null, while a present but empty one stays an empty string.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// The totals run over every candidate passed in and not just the parent, so they describe the run
// so far.
Json proposer_started_details(const GepaRunContext& context,
                              const std::vector<engine::CandidateRecord>& candidates,
                              std::uint64_t generation, std::string_view parent_candidate_id,
                              const Json& parent_selection,
                              const std::filesystem::path& run_directory) {
  std::uint64_t rollout_rows = 0;
  std::uint64_t losses = 0;
  std::uint64_t wins = 0;
  for (const auto& candidate : candidates) {
    // A sum of list lengths with no matching of rows between the lists: 4 minibatch scores, 10
    // train scores and 14 frames add 28.
    rollout_rows += candidate.minibatch_scores.size() + candidate.train_scores.size() +
                    candidate.sensor_frames.size();
    // Wins and losses are counted from frames alone, so they need not add up to the rollout row
    // count. Rewards of 0.5, 1.0 and NaN give one loss and one win.
    for (const auto& frame : candidate.sensor_frames) {
      // A NaN reward is neither a win nor a loss.
      if (frame.reward < 1.0) ++losses;
      if (frame.reward >= 1.0) ++wins;
    }
  }
  const auto& config = context.config;
  // Has to match proposer_workspace_dir, which names the directory the planned job is given.
  const std::filesystem::path workspace =
      run_directory / "proposer_workspaces" / fmt::format("generation_{:03}", generation);
  return Json{
      {"generation", generation},
      {"backend", config.proposer.backend},
      {"model", optional_text(config.proposer.model)},
      {"proposal_count", config.gepa.proposals_per_generation},
      {"parent_candidate_id", parent_candidate_id},
      {"frontier_size", engine::frontier_members(candidates).size()},
      {"candidate_count", candidates.size()},
      {"rollout_row_count", rollout_rows},
      {"loss_count", losses},
      {"win_count", wins},
      {"workspace", workspace.string()},
      {"parent_selection", parent_selection},
  };
}

Json run_standing(const GepaRunContext& context, const GepaRunState& state) {
  const auto& gepa = context.config.gepa;
  Json standing = Json{
      {"completed_generations", state.cursor.generation},
      {"max_generations", gepa.max_generations},
      {"rollout_count", state.rollout_count},
      {"max_rollouts",
       quarn_optimizer_platform::configured_limits::train_loop_rollout_limit(gepa)},
  };
  // The cost members appear only under a configured cost limit, so a reader must allow for their
  // absence.
  if (gepa.max_cost_usd > 0.0) {
    // Null stands for a cost that can't be stated, either because the ledger's costs are not
    // trusted or because the sum is not finite.
    standing["cost_usd"] = state.usage_ledger_costs_trusted()
                               ? quarn_optimizer_platform::json::finite_or_null(state.cost_usd)
                               : Json(nullptr);
    standing["max_cost_usd"] = gepa.max_cost_usd;
  }
  return standing;
}

// Walks the round through its first three states, so it is Generating once this returns without
// error. The first failed move ends the loop and its error is returned.
Status record_proposer_round_started(GepaRunContext& context, std::string_view round_id,
                                     std::uint64_t generation,
                                     std::optional<std::string> parent_candidate_id,
                                     const Json& details) {
  struct Move {
    ProposerRoundState to;
    ProposerRoundTrigger trigger;
  };
  // The order follows the proposer machine: a round with no state may enter only Requested, and
  // there is no move from Requested straight to Generating.
  constexpr Move kMoves[] = {
      {ProposerRoundState::Requested, ProposerRoundTrigger::Requested},
      {ProposerRoundState::Dispatched, ProposerRoundTrigger::Dispatched},
      {ProposerRoundState::Generating, ProposerRoundTrigger::GenerationStarted},
  };
  for (const Move& move : kMoves) {
    // The clock is read again for each move, so every row carries its own time in milliseconds
    // since the clock's epoch.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         context.services.clock->now().time_since_epoch())
                         .count();
    // The parent id is passed without a move because the next turn of the loop needs it again.
    QUARN_CHECK(context.transitions.transition_entity_once_at<ProposerRoundEntity>(
        static_cast<std::int64_t>(now), round_id, move.to, move.trigger,
        clamped_generation(generation), parent_candidate_id, details));
  }
  return {};
}

std::vector<Json> proposer_minibatch_failures(
    const std::vector<engine::CandidateRecord>& candidates) {
  std::vector<Json> failures;
  for (const auto& candidate : candidates) {
    // Keeps candidates that have a minibatch reward and no full-train reward. One with a minibatch
    // reward of 0.4 and status "rejected_minibatch" is listed; once it has a train reward it no
    // longer is.
    if (!candidate.minibatch_reward || candidate.train_reward) continue;
    // Sent on to full-train evaluation (or through it): not a failure.
    if (candidate.status == "accepted" || candidate.status == "full_train_evaluated" ||
        candidate.status == "candidate_full_train") {
      continue;
    }
    // A NaN or infinite reward is written as null, because JSON has no number for it.
    failures.push_back(Json{
        {"candidate_id", candidate.candidate_id},
        {"parent_id", optional_text(candidate.parent_id)},
        {"status", candidate.status},
        {"minibatch_reward", std::isfinite(*candidate.minibatch_reward)
                                 ? Json(*candidate.minibatch_reward)
                                 : Json(nullptr)},
        {"acceptance", candidate.acceptance_metadata},
    });
  }
  return failures;
}

// References come out in candidate, frame and reference order, with repeats kept.
std::vector<Json> proposer_rollout_trace_artifact_refs(
    const std::vector<engine::CandidateRecord>& candidates) {
  std::vector<Json> refs;
  for (const auto& candidate : candidates) {
    for (const auto& frame : candidate.sensor_frames) {
      for (const auto& ref : frame.artifact_refs) {
        if (ref.kind == "rollout_trace_payload") refs.push_back(artifacts::to_json(ref));
      }
    }
  }
  return refs;
}

}  // namespace quarn_gepa
