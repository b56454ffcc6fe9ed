/*
 * Turns a run's state into the JSON that describes it at a checkpoint: counters, usage, rollout
 * and cost limits, the frontier and one summary per candidate. snapshot_with_candidates lays out
 * the snapshot for both the tree and the text routes and takes the candidates as an argument.
 * checkpoint_snapshot_value passes them as a JSON tree, while the text routes pass a null
 * placeholder, write the candidates' texts separately and have write_compact_with fill that
 * member. checkpoint_candidate_record is a separate, fuller form: the candidate's own record
 * without its frames.
 */
#include "gepa/run/projections.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "platform/base/numbers.hpp"

namespace quarn_gepa {

namespace {

using quarn_optimizer_platform::json::finite_or_null;
using quarn_optimizer_platform::json::optional_number;
using quarn_optimizer_platform::json::optional_text;

using quarn_optimizer_platform::numbers::saturating_add;

Json array_of_values(std::vector<Json> values) {
  Json array = Json::array();
  for (auto& value : values) array.push_back(std::move(value));
  return array;
}

}  // namespace

std::vector<Json> frontier_checkpoint_summaries(
    const std::vector<engine::FrontierMember>& frontier) {
  std::vector<Json> summaries;
  summaries.reserve(frontier.size());
  for (const auto& member : frontier) {
    Json summary = Json::object();
    summary["candidate_id"] = member.candidate_id;
    summary["parent_id"] = optional_text(member.parent_id);
    summary["source"] = member.source;
    summary["train_reward"] = finite_or_null(member.train_reward);
    summary["heldout_reward"] = optional_number(member.heldout_reward);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

namespace {

// A candidate's summary but for its seed counts and seed rewards.
Json candidate_summary_without_seeds(const engine::CandidateRecord& candidate) {
  Json summary = Json::object();
  summary["candidate_id"] = candidate.candidate_id;
  summary["parent_id"] = optional_text(candidate.parent_id);
  summary["source"] = candidate.source;
  summary["status"] = candidate.status;
  summary["minibatch_reward"] = optional_number(candidate.minibatch_reward);
  summary["train_reward"] = optional_number(candidate.train_reward);
  summary["heldout_reward"] = optional_number(candidate.heldout_reward);
  summary["minibatch_score_count"] = static_cast<std::uint64_t>(candidate.minibatch_scores.size());
  summary["train_score_count"] = static_cast<std::uint64_t>(candidate.train_scores.size());
  summary["sensor_frame_count"] = static_cast<std::uint64_t>(candidate.sensor_frames.size());
  summary["acceptance_score"] = candidate.acceptance_score.value();
  return summary;
}

}  // namespace

std::vector<Json> candidate_checkpoint_summaries(
    const std::vector<engine::CandidateRecord>& candidates) {
  std::vector<Json> summaries;
  summaries.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    Json seed_rewards = candidate_seed_rewards(candidate);
    Json summary = candidate_summary_without_seeds(candidate);
    // The counts are derived from the rewards, so this has to run before the next line moves them
    // away.
    summary["seed_counts"] = seed_counts_from_rewards(seed_rewards);
    summary["seed_rewards"] = std::move(seed_rewards);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

Json checkpoint_candidate_record(const engine::CandidateRecord& candidate) {
  // The frames are stored with each candidate snapshot already; a checkpoint
  // repeating them would grow with every rollout of the run. The seed
  // summaries still come from them.
  Json value = candidate.without_frames().to_json();
  enrich_candidate_value_with_seed_summaries(value, candidate);
  // Set last so that the member is present and empty whatever the steps above wrote; a reader
  // finds an empty list, not a missing field.
  if (value.is_object()) value["sensor_frames"] = Json::array();
  return value;
}

std::vector<Json> checkpoint_candidate_records(
    const std::vector<engine::CandidateRecord>& candidates) {
  std::vector<Json> records;
  records.reserve(candidates.size());
  for (const auto& candidate : candidates) records.push_back(checkpoint_candidate_record(candidate));
  return records;
}

namespace {

// The snapshot with its candidates as `candidates`.
Json snapshot_with_candidates(CheckpointSnapshotState state, Json candidates) {
  // An unset train or held-out limit is shown as the overall one. The total is the train plus
  // held-out limits when a train limit is set, otherwise the overall limit plus any held-out one:
  // overall 100 and held-out 20 give train 100, held-out 20, total 120; adding train 60 gives
  // total 80. saturating_add keeps a huge sum from wrapping to a small limit.
  const auto& gepa = state.config.gepa;
  const std::uint64_t max_train = gepa.max_train_rollouts.value_or(gepa.max_total_rollouts);
  const std::uint64_t max_heldout = gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts);
  const std::uint64_t max_total =
      gepa.max_train_rollouts.has_value()
          ? saturating_add(*gepa.max_train_rollouts, max_heldout)
          : saturating_add(gepa.max_total_rollouts, gepa.max_heldout_rollouts.value_or(0));

  Json best_candidate_id = nullptr;
  // An index past the end is tolerated here: with 3 candidates and best_idx 3 the id is null,
  // while best_idx itself is still written as 3.
  if (state.best_idx.has_value() && *state.best_idx < state.candidates.size()) {
    best_candidate_id = state.candidates[*state.best_idx].candidate_id;
  }

  Json snapshot = Json::object();
  snapshot["run_id"] = state.config.run.run_id;
  snapshot["state"] =
      std::string(quarn_optimizer_platform::state_machine::as_str(state.state_machine.state));
  snapshot["state_history_count"] =
      static_cast<std::uint64_t>(state.state_machine.history.size());
  snapshot["best_idx"] = state.best_idx.has_value()
                             ? Json(static_cast<std::uint64_t>(*state.best_idx))
                             : Json(nullptr);
  snapshot["best_candidate_id"] = std::move(best_candidate_id);
  // Counted from the state, not the argument, so it holds the real number even when `candidates`
  // is a null placeholder.
  snapshot["candidate_count"] = static_cast<std::uint64_t>(state.candidates.size());
  snapshot["candidates"] = std::move(candidates);
  snapshot["frontier"] = array_of_values(frontier_checkpoint_summaries(state.frontier));
  snapshot["rollout_count"] = state.rollout_count;
  snapshot["usage"] = state.usage.to_json();
  snapshot["cost_usd"] = finite_or_null(state.cost_usd);
  snapshot["max_total_rollouts"] = max_total;
  snapshot["max_train_rollouts"] = max_train;
  snapshot["max_heldout_rollouts"] = max_heldout;
  snapshot["max_cost_usd"] = finite_or_null(gepa.max_cost_usd);
  return snapshot;
}

}  // namespace

Json checkpoint_snapshot_value(CheckpointSnapshotState state) {
  Json candidates = array_of_values(candidate_checkpoint_summaries(state.candidates));
  return snapshot_with_candidates(std::move(state), std::move(candidates));
}

namespace {

// The candidates' summaries, the bulk of the snapshot, are written as texts:
// their seed rewards from the frames' row texts, with no tree of their own.
std::string candidate_summary_text(const engine::CandidateRecord& candidate,
                                   const SeedSummaryTexts& seeds) {
  Json summary = candidate_summary_without_seeds(candidate);
  // Nulls reserve the two members; write_compact_with puts the ready-made JSON texts there.
  summary["seed_counts"] = nullptr;
  summary["seed_rewards"] = nullptr;
  return quarn_optimizer_platform::json::write_compact_with(
      summary, {{"seed_counts", seeds.counts}, {"seed_rewards", seeds.rewards}});
}

}  // namespace

std::string checkpoint_snapshot_text(CheckpointSnapshotState state,
                                     const SeedSummariesOf& summaries_of) {
  // Joins the array by hand: a comma goes before each element but the first, so no candidates give
  // `[]` and two give `[a,b]`.
  std::string candidates = "[";
  for (std::size_t i = 0; i < state.candidates.size(); ++i) {
    if (i > 0) candidates += ',';
    candidates += candidate_summary_text(state.candidates[i], summaries_of(i));
  }
  candidates += ']';
  // The loop above reads state.candidates, so the state can be moved away only after it.
  const Json snapshot = snapshot_with_candidates(std::move(state), nullptr);
  return quarn_optimizer_platform::json::write_compact_with(snapshot,
                                                            {{"candidates", candidates}});
}

// Keeps each candidate's text, in candidate order, apart from a snapshot whose list is written
// empty. For three candidates that is three texts and a snapshot with `candidates` as `[]` but
// candidate_count 3, so the count still tells how many texts belong to it.
CheckpointSnapshotParts checkpoint_snapshot_parts(CheckpointSnapshotState state,
                                                  const SeedSummariesOf& summaries_of) {
  CheckpointSnapshotParts parts;
  parts.candidate_texts.reserve(state.candidates.size());
  for (std::size_t i = 0; i < state.candidates.size(); ++i) {
    parts.candidate_texts.push_back(candidate_summary_text(state.candidates[i], summaries_of(i)));
  }
  const Json snapshot = snapshot_with_candidates(std::move(state), nullptr);
  parts.snapshot_text =
      quarn_optimizer_platform::json::write_compact_with(snapshot, {{"candidates", "[]"}});
  return parts;
}

std::string checkpoint_snapshot_text(CheckpointSnapshotState state,
                                     const SeedRewardRowsOf& rows_of) {
  const std::vector<engine::CandidateRecord>& candidates = state.candidates;
  // One buffer serves every candidate, so only one candidate's seed texts are held at a time. The
  // returned reference is overwritten by the next call; the overload called here uses each result
  // up before asking for the next, and a change there must keep to that.
  SeedSummaryTexts made;
  return checkpoint_snapshot_text(std::move(state),
                                  [&](std::size_t index) -> const SeedSummaryTexts& {
                                    made = seed_summary_texts(candidates[index], rows_of(index));
                                    return made;
                                  });
}

}  // namespace quarn_gepa
