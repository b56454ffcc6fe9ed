/*
 * Builds one JSON snapshot of the current frontier: what its members solve together, how each
 * compares row by row with the best candidate, and who joined or left since an earlier frontier.
 * The train rows are first reduced to a set of task ids and a set of example ids, against which
 * each member's solved ids are sorted into covered and missing. Those covered ids also feed two
 * unions, from which the frontier-wide counts and percentages come. The small helpers keep the
 * output well formed where a total is zero, a reward is not finite or no best candidate exists.
 */
#include "gepa/finalisation.hpp"

#include <cmath>
#include <map>
#include <utility>

#include "gepa/engine/scoring.hpp"

namespace quarn_gepa {

namespace {

using engine::CandidateRecord;
using engine::RolloutScore;

constexpr std::string_view kCoverageSemantics = "solved_reward_positive";
// Rewards closer than one step of a double at 1.0 count as the same reward.
constexpr double kRewardTieTolerance = 2.220446049250313e-16;

// An empty total answers 0.0, where the division would give NaN. The casts come before the
// division so the fraction survives: 3 of 8 gives 37.5, not 0.
double percent(std::size_t count, std::size_t total) {
  if (total == 0) return 0.0;
  return static_cast<double>(count) / static_cast<double>(total) * 100.0;
}

// JSON has no number for NaN or infinity, so those become null, the same as a reward that was
// never set. A reader of the snapshot cannot tell these cases apart.
Json finite_reward(const std::optional<double>& reward) {
  if (!reward || !std::isfinite(*reward)) return nullptr;
  return *reward;
}

// A set is written in ascending id order, so the same ids give the same text whatever order they
// were found in. An empty one gives an empty array, not null.
Json text_array(const std::set<std::string>& ids) { return Json(ids); }
Json text_array(const std::vector<std::string>& ids) { return Json(ids); }

// Several rollouts of one task count once. The ids come from the scores alone and are not limited
// to the tasks of the train rows.
std::set<std::string> evaluated_task_ids(const std::vector<RolloutScore>& scores) {
  std::set<std::string> ids;
  for (const auto& score : scores) ids.insert(score.task_id);
  return ids;
}

// Counted from the member's side. The three add up to the train examples that both sides have a
// score for, which can be fewer than the train examples there are.
struct RowComparison {
  std::uint64_t wins = 0;
  std::uint64_t losses = 0;
  std::uint64_t ties = 0;
};

// Compares example by example over the train ids. With train ids a, b and c, a member scoring
// a=1.0 and b=0.5, and a best scoring a=0.5, b=0.5 and c=1.0, the result is one win (a), one tie
// (b) and no loss, since c has no member score.
RowComparison compare_with_best(const std::set<std::string>& train_example_ids,
                                const std::map<std::string, double>& member_scored,
                                const std::map<std::string, double>* best_scored) {
  RowComparison comparison;
  // A null best_scored means that there is no best candidate. The result is then all zeros, which
  // looks the same as two candidates that share no scored example.
  if (train_example_ids.empty() || member_scored.empty() || best_scored == nullptr) {
    return comparison;
  }
  for (const auto& example_id : train_example_ids) {
    const auto member = member_scored.find(example_id);
    const auto best = best_scored->find(example_id);
    // An example that either side lacks is left out, not counted as a loss. The check also has to
    // stand before the two iterators are read.
    if (member == member_scored.end() || best == best_scored->end()) continue;
    const double m = member->second;
    const double b = best->second;
    // A NaN on either side fails both comparisons and so ties.
    if (m > b + kRewardTieTolerance) {
      ++comparison.wins;
    } else if (b > m + kRewardTieTolerance) {
      ++comparison.losses;
    } else {
      ++comparison.ties;
    }
  }
  return comparison;
}

}  // namespace

// A row whose example id cannot be read ends the whole snapshot with that error; no partial
// snapshot is returned. Absent optional arguments become null in the output, except that without a
// changed id each member's is_changed is false.
Result<Json> frontier_snapshot_value(const std::vector<CandidateRecord>& candidates,
                                     const std::vector<Json>& train_rows,
                                     std::optional<std::size_t> best_index,
                                     std::optional<std::uint64_t> generation,
                                     std::string_view reason,
                                     std::optional<std::string_view> changed_candidate_id,
                                     const std::optional<std::set<std::string>>& earlier_frontier) {
  const std::vector<engine::FrontierMember> members = engine::frontier_members(candidates);
  const std::set<std::string> member_ids = engine::frontier_member_ids(members);

  std::vector<std::string> added_ids;
  std::vector<std::string> removed_ids;
  // With an earlier frontier of {a, b} and members {b, c}, added is [c] and removed is [a], while
  // the size delta is 0. Without an earlier frontier both lists stay empty, and only the null
  // previous size and null delta tell that apart from an unchanged frontier.
  if (earlier_frontier) {
    for (const auto& id : member_ids) {
      if (!earlier_frontier->contains(id)) added_ids.push_back(id);
    }
    for (const auto& id : *earlier_frontier) {
      if (!member_ids.contains(id)) removed_ids.push_back(id);
    }
  }

  // Rows that share a task id or an example id collapse here, so the percentages are over distinct
  // ids. Only train_row_count keeps the raw number of rows.
  std::set<std::string> train_task_ids;
  for (const auto& row : train_rows) train_task_ids.insert(engine::row_task_id(row));
  std::set<std::string> train_example_ids;
  for (const auto& row : train_rows) {
    QUARN_TRY(auto example_id, engine::row_example_id(row));
    train_example_ids.insert(std::move(example_id));
  }

  // An absent index and one past the end both mean that there is no best candidate. The pointer
  // refers into the caller's list and is not a copy.
  const CandidateRecord* best =
      best_index && *best_index < candidates.size() ? &candidates[*best_index] : nullptr;
  std::map<std::string, double> best_scored;
  std::size_t best_example_count = 0;
  std::size_t best_task_id_count = 0;
  if (best != nullptr) {
    best_scored = engine::scores_by_example(best->train_scores);
    best_example_count = engine::solved_examples(best->train_scores).size();
    best_task_id_count = engine::candidate_solved_task_ids(best->train_scores).size();
  }

  std::set<std::string> covered_task_union;
  std::set<std::string> covered_example_union;
  Json member_values = Json::array();
  if (!members.empty() && !candidates.empty()) {
    for (const auto& member : members) {
      // The first candidate with the member's id is taken, so ids are expected to be unique in the
      // list.
      const CandidateRecord* record = nullptr;
      for (const auto& candidate : candidates) {
        if (candidate.candidate_id == member.candidate_id) {
          record = &candidate;
          break;
        }
      }
      // A member without a matching record gets no entry in "members" and adds nothing to the
      // unions, yet still counts in frontier_size, which is taken from the member list itself.
      if (record == nullptr) continue;

      const auto scored = engine::scores_by_example(record->train_scores);
      const auto solved = engine::solved_examples(record->train_scores);
      const auto solved_task_ids = engine::candidate_solved_task_ids(record->train_scores);
      const auto evaluated_tasks = evaluated_task_ids(record->train_scores);

      std::vector<std::string> covered_task_ids;
      std::vector<std::string> missing_task_ids;
      // Each train task lands in exactly one of the two lists, so their sizes add up to the number
      // of train tasks. Solved tasks outside the train rows appear in neither.
      for (const auto& task_id : train_task_ids) {
        (solved_task_ids.contains(task_id) ? covered_task_ids : missing_task_ids).push_back(task_id);
      }
      std::vector<std::string> covered_examples;
      std::vector<std::string> missing_examples;
      std::size_t evaluated_example_count = 0;
      // A missing example may have been scored without being solved, or not scored at all;
      // evaluated_example_count helps to tell how many were tried.
      for (const auto& example_id : train_example_ids) {
        (solved.contains(example_id) ? covered_examples : missing_examples).push_back(example_id);
        if (scored.contains(example_id)) ++evaluated_example_count;
      }
      // The unions count an id once however many members solve it: members covering {a, b} and {b,
      // c} cover 3 examples together, not 4.
      covered_task_union.insert(covered_task_ids.begin(), covered_task_ids.end());
      covered_example_union.insert(covered_examples.begin(), covered_examples.end());

      const RowComparison comparison =
          compare_with_best(train_example_ids, scored, best != nullptr ? &best_scored : nullptr);

      Json value = Json::object();
      value["candidate_id"] = record->candidate_id;
      value["coverage_semantics"] = kCoverageSemantics;
      value["covered_example_count"] = covered_examples.size();
      value["covered_examples"] = text_array(covered_examples);
      value["covered_task_id_count"] = covered_task_ids.size();
      value["covered_task_ids"] = text_array(covered_task_ids);
      value["evaluated_example_count"] = evaluated_example_count;
      value["evaluated_task_id_count"] = evaluated_tasks.size();
      value["heldout_reward"] = finite_reward(record->heldout_reward);
      value["is_best"] = best != nullptr && best->candidate_id == member.candidate_id;
      value["is_changed"] = changed_candidate_id && *changed_candidate_id == member.candidate_id;
      value["losses_vs_best"] = comparison.losses;
      value["missing_example_count"] = missing_examples.size();
      value["missing_examples"] = text_array(missing_examples);
      value["missing_task_id_count"] = missing_task_ids.size();
      value["missing_task_ids"] = text_array(missing_task_ids);
      value["parent_id"] = quarn_optimizer_platform::json::optional_text(record->parent_id);
      value["source"] = record->source;
      value["status"] = record->status;
      value["ties_vs_best"] = comparison.ties;
      value["train_reward"] = finite_reward(record->train_reward);
      value["wins_vs_best"] = comparison.wins;
      member_values.push_back(std::move(value));
    }
  }

  // Computed once because each percentage is written twice, inside "coverage" and again at the top
  // level, and the two must agree.
  const double best_example_percent = percent(best_example_count, train_example_ids.size());
  const double best_task_percent = percent(best_task_id_count, train_task_ids.size());
  const double covered_example_percent =
      percent(covered_example_union.size(), train_example_ids.size());
  const double covered_task_percent = percent(covered_task_union.size(), train_task_ids.size());

  Json coverage = Json::object();
  coverage["best_candidate_example_count"] = best_example_count;
  coverage["best_candidate_example_coverage_percent"] = best_example_percent;
  coverage["best_candidate_task_id_count"] = best_task_id_count;
  coverage["best_candidate_task_id_coverage_percent"] = best_task_percent;
  coverage["coverage_semantics"] = kCoverageSemantics;
  coverage["covered_train_example_count"] = covered_example_union.size();
  coverage["covered_train_example_percent"] = covered_example_percent;
  coverage["covered_train_task_id_count"] = covered_task_union.size();
  coverage["covered_train_task_id_percent"] = covered_task_percent;
  coverage["train_example_count"] = train_example_ids.size();
  coverage["train_row_count"] = train_rows.size();
  coverage["train_task_id_count"] = train_task_ids.size();

  Json snapshot = Json::object();
  snapshot["best_candidate_example_count"] = best_example_count;
  snapshot["best_candidate_example_coverage_percent"] = best_example_percent;
  snapshot["best_candidate_id"] = best != nullptr ? Json(best->candidate_id) : Json(nullptr);
  snapshot["best_candidate_task_id_coverage_percent"] = best_task_percent;
  snapshot["best_train_reward"] =
      best != nullptr ? finite_reward(best->train_reward) : Json(nullptr);
  snapshot["candidate_count"] = candidates.size();
  snapshot["changed_candidate_id"] =
      changed_candidate_id ? Json(std::string(*changed_candidate_id)) : Json(nullptr);
  snapshot["coverage"] = std::move(coverage);
  snapshot["coverage_semantics"] = kCoverageSemantics;
  snapshot["covered_train_example_count"] = covered_example_union.size();
  snapshot["covered_train_example_percent"] = covered_example_percent;
  snapshot["covered_train_task_id_count"] = covered_task_union.size();
  snapshot["covered_train_task_id_percent"] = covered_task_percent;
  snapshot["covered_train_task_ids"] = text_array(covered_task_union);
  snapshot["frontier"] = engine::FrontierMember::list_to_json(members);
  snapshot["frontier_added_candidate_ids"] = text_array(added_ids);
  snapshot["frontier_added_count"] = added_ids.size();
  snapshot["frontier_removed_candidate_ids"] = text_array(removed_ids);
  snapshot["frontier_removed_count"] = removed_ids.size();
  snapshot["frontier_size"] = members.size();
  // The sizes are made signed before subtracting, because an unsigned difference would wrap: 2
  // members after 3 must give -1, not a huge number.
  snapshot["frontier_size_delta"] =
      earlier_frontier ? Json(static_cast<std::int64_t>(members.size()) -
                              static_cast<std::int64_t>(earlier_frontier->size()))
                       : Json(nullptr);
  snapshot["generation"] = generation ? Json(*generation) : Json(nullptr);
  snapshot["members"] = std::move(member_values);
  snapshot["previous_frontier_size"] =
      earlier_frontier ? Json(earlier_frontier->size()) : Json(nullptr);
  snapshot["reason"] = reason;
  snapshot["train_row_count"] = train_rows.size();
  snapshot["train_task_id_count"] = train_task_ids.size();
  snapshot["train_task_ids"] = text_array(train_task_ids);
  return snapshot;
}

}  // namespace quarn_gepa
