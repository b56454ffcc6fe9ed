/*
 * Chooses the rows a rollout stage runs over, finds a row by its example id, and tells how far an
 * evaluation has got. A stage's rows are either a loaded list held by the step's resources or a
 * minibatch sampled on each call from the generation and proposal index. Progress is judged by
 * example id, and a failed attempt finishes a row just as a score does.
 */
#include "gepa/evaluation.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "gepa/run/minibatch_sample.hpp"
#include "platform/container_contract.hpp"

namespace quarn_gepa {

namespace {

namespace config = quarn_optimizer_platform::config;
using quarn_optimizer_platform::container_contract::task_identity;

// Merges both kinds of outcome, so a row whose rollout failed is not picked again as unscored.
std::unordered_set<std::string> done_example_ids(
    const std::vector<engine::RolloutScore>& scores,
    const std::vector<engine::FailedRolloutAttempt>& failed) {
  std::unordered_set<std::string> done;
  done.reserve(scores.size() + failed.size());
  for (const auto& score : scores) done.insert(score.example_id);
  for (const auto& attempt : failed) done.insert(attempt.example_id);
  return done;
}

OptimizerError example_not_in_rows(std::string_view stage, std::string_view example_id) {
  return OptimizerError::invariant("rollout outcome example_id " + std::string(example_id) +
                                   " is not part of active " + std::string(stage) + " rows");
}

}  // namespace

// Reads identities in order and stops at the first match, so an unreadable row fails the lookup
// only when it comes before the match.
Result<std::size_t> rollout_row_index_by_example_id(const std::vector<Json>& rows,
                                                    std::string_view stage,
                                                    std::string_view example_id) {
  for (std::size_t index = 0; index < rows.size(); ++index) {
    QUARN_TRY(const std::string identity, task_identity(rows[index]));
    if (identity == example_id) return index;
  }
  return example_not_in_rows(stage, example_id);
}

// Answers as the scan above does, but from the identity index the loaded list provides, so rows
// are not read one by one for each lookup.
Result<std::size_t> rollout_row_index_by_example_id(const SharedRows& rows,
                                                    std::string_view stage,
                                                    std::string_view example_id) {
  const RowIdentityIndex& index = rows.identity_index();
  const auto found = index.first_position.find(example_id);
  // The scan stops at the first unreadable row before any match.
  if (index.first_unreadable &&
      (found == index.first_position.end() || *index.first_unreadable < found->second)) {
    // With an unreadable row at position 2, an id first found at position 1 is still returned,
    // while one found at 5, or not at all, gives that row's error.
    return *index.unreadable_error;
  }
  if (found == index.first_position.end()) return example_not_in_rows(stage, example_id);
  return found->second;
}

bool rollout_scores_contain_example(const std::vector<engine::RolloutScore>& scores,
                                    std::string_view example_id) {
  return std::any_of(scores.begin(), scores.end(),
                     [&](const engine::RolloutScore& score) { return score.example_id == example_id; });
}

// The result is a reference whose owner depends on the stage: `resources` for the full-train and
// held-out rows, the caller's `sampled` for the rest. `sampled` must therefore outlive the use of
// the result, and next_rollout_batch_after compares the two addresses to detect sampled rows.
const std::vector<Json>& rows_for_rollout_stage(const GepaRunContext& context,
                                                const GepaStepResources& resources,
                                                std::string_view stage, std::uint64_t generation,
                                                std::uint64_t proposal_index,
                                                std::vector<Json>& sampled) {
  // An unknown stage falls through to the last return, which must then give no rows instead of
  // those left by an earlier call.
  sampled.clear();
  if (stage == engine::kStageSeedFullTrain || stage == engine::kStageCandidateFullTrain) {
    return resources.train_rows;
  }
  if (stage == engine::kStageCandidateMinibatch || stage == engine::kStageParentMinibatchReference) {
    const auto& gepa = context.config.gepa;
    // Candidate and parent reference share this call with the same inputs, since their score
    // vectors are only comparable when they cover the same ids.
    sampled = minibatch_rows(resources.minibatch_rows, gepa.batch_sampler, gepa.minibatch_size,
                             generation, proposal_index, gepa.proposals_per_generation);
    return sampled;
  }
  if (stage == engine::kStageHeldout) return resources.heldout_rows;
  return sampled;
}

// Null for sampled stages, and for unknown ones, as there is no loaded list with an identity index
// behind them; the callers that select unscored rows then scan the rows instead.
const SharedRows* loaded_rows_for_rollout_stage(const GepaStepResources& resources,
                                                std::string_view stage) {
  if (stage == engine::kStageSeedFullTrain || stage == engine::kStageCandidateFullTrain) {
    return &resources.train_rows;
  }
  if (stage == engine::kStageHeldout) return &resources.heldout_rows;
  return nullptr;
}

// Gives the first position with no outcome, or the size of `row_ids` when none is left. It is not
// a count of finished rows: for [a, b, c] with a scored and c failed it gives 1, though two are
// done.
std::uint64_t next_unscored_row_index(const std::vector<std::string>& row_ids,
                                      const std::vector<engine::RolloutScore>& scores,
                                      const std::vector<engine::FailedRolloutAttempt>& failed) {
  const auto done = done_example_ids(scores, failed);
  if (done.empty() || row_ids.empty()) return 0;
  for (std::size_t index = 0; index < row_ids.size(); ++index) {
    if (!done.contains(row_ids[index])) return index;
  }
  return row_ids.size();
}

bool rollout_entry_complete(const engine::GepaActiveCandidateEvaluation& entry) {
  return entry.done_ids.complete(entry.row_ids, entry.scores, entry.failed_attempts);
}

// A grouped evaluation keeps its progress in its entries, so the ids and scores at the top level
// are not consulted and one unfinished entry holds back the whole group.
bool rollout_evaluation_complete(const engine::GepaActiveEvaluation& evaluation) {
  if (evaluation.is_grouped()) {
    return std::all_of(evaluation.candidate_evaluations.begin(),
                       evaluation.candidate_evaluations.end(), rollout_entry_complete);
  }
  return evaluation.done_ids.complete(evaluation.row_ids, evaluation.scores,
                                      evaluation.failed_attempts);
}

}  // namespace quarn_gepa
