/*
 * Guards the comparison of a candidate's minibatch scores with its parent's: the two score vectors
 * must cover the same tasks and the same examples. Task ids are compared first and a mismatch
 * returns at once, so vectors that differ in both are reported for task_id alone.
 */
#include "gepa/evaluation.hpp"

#include <set>
#include <string>
#include <vector>

#include "gepa/engine/helpers.hpp"

namespace quarn_gepa {

using quarn_optimizer_platform::scores::ScoreVectorRecord;

// Ids are compared as sets, so order and repeats do not count: [a, b, b] matches [b, a]. Success
// therefore does not prove that the vectors have equal lengths or line up by position.
Status ensure_matching_minibatch_ids(std::string_view kind,
                                     const std::vector<std::string>& candidate_ids,
                                     const std::vector<std::string>& parent_ids,
                                     const ScoreVectorRecord& candidate,
                                     const ScoreVectorRecord& parent) {
  const std::set<std::string> candidate_set(candidate_ids.begin(), candidate_ids.end());
  const std::set<std::string> parent_set(parent_ids.begin(), parent_ids.end());
  if (candidate_set == parent_set) return quarn_optimizer_platform::ok_status();
  // Both differences are listed because one of them can be empty: candidate {a, b} against parent
  // {a} has b missing from the parent and nothing missing from the candidate.
  return OptimizerError::invariant(
      "paired minibatch score vectors must have identical " + std::string(kind) +
      " sets: candidate=" + candidate.candidate_id + " parent=" + parent.candidate_id +
      " candidate_stage=" + candidate.evaluation_stage +
      " parent_stage=" + parent.evaluation_stage +
      " missing_from_parent=" +
      engine::quoted_id_list(engine::ids_missing_from(candidate_set, parent_set)) +
      " missing_from_candidate=" +
      engine::quoted_id_list(engine::ids_missing_from(parent_set, candidate_set)));
}

Status ensure_paired_minibatch_score_vectors(const ScoreVectorRecord& candidate,
                                             const ScoreVectorRecord& parent) {
  QUARN_CHECK(ensure_matching_minibatch_ids("task_id", candidate.task_ids, parent.task_ids,
                                                 candidate, parent));
  return ensure_matching_minibatch_ids("example_id", candidate.example_ids, parent.example_ids,
                                       candidate, parent);
}

}  // namespace quarn_gepa
