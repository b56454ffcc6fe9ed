// The Pareto frontier of the frontier-eligible candidates and the Pareto
// cells, each held by the one candidate that scores best in it.

#include <algorithm>
#include <cmath>

#include "gepa/engine/scoring.hpp"

namespace quarn_gepa::engine {

namespace {

using quarn_optimizer_platform::sensors::ObjectiveScore;

// Whether `rival` dominates `candidate` on their train scores.
bool dominates(const std::map<std::string, double>& rival,
               const std::map<std::string, double>& candidate) {
  // The loop below insists that the rival has every example the candidate has, so a larger rival
  // covers a strict superset and already counts as better. For instance {a: 0.5, b: 0.1} dominates
  // {a: 0.5}, and a candidate with no scores is dominated by any rival that has some.
  bool strictly_better = rival.size() > candidate.size();
  for (const auto& [example, reward] : candidate) {
    const auto found = rival.find(example);
    // One example the rival was not scored on is enough to rule out dominance, however well it
    // does elsewhere.
    if (found == rival.end()) return false;
    // Differences within kScoreEpsilon are ties in both directions, so rounding noise neither
    // blocks dominance nor creates it.
    if (reward > found->second + kScoreEpsilon) return false;
    if (found->second > reward + kScoreEpsilon) strictly_better = true;
  }
  // Two candidates with equal scores on the same examples do not dominate each other, so both stay
  // on the frontier.
  return strictly_better;
}

std::vector<CandidateParetoCell> cells_in_key_order(const ParetoCellMap& cells) {
  std::vector<CandidateParetoCell> out;
  out.reserve(cells.size());
  for (const auto& [key, cell] : cells) out.push_back(cell);
  return out;
}

// The result points into the frame and lives only as long as it does. With duplicate names the
// first entry wins; null means the frame has no such score.
const ObjectiveScore* first_score_named(const SensorFrame& frame, std::string_view name) {
  for (const auto& score : frame.objective_scores) {
    if (score.objective == name) return &score;
  }
  return nullptr;
}

// Multiplying a score by this sign makes higher better for every objective, so cells can be
// compared with one rule: under "minimize", 0.2 becomes -0.2 and beats 0.5 as -0.5. A name missing
// from the set is treated as maximised.
double direction_sign(const ObjectiveSetRecord& objective_set, std::string_view name) {
  for (const auto& spec : objective_set.objectives) {
    if (spec.name != name) continue;
    return normalize_gepa_objective_direction(spec.direction) == "minimize" ? -1.0 : 1.0;
  }
  return 1.0;
}

}  // namespace

// Compares each eligible candidate with the other eligible ones and keeps those that none
// dominates. The two vectors run in parallel, with rewards[i] belonging to eligible[i], so they
// must always be extended together.
std::vector<FrontierMember> frontier_members(const std::vector<CandidateRecord>& candidates) {
  std::vector<const CandidateRecord*> eligible;
  std::vector<std::map<std::string, double>> rewards;
  for (const auto& candidate : candidates) {
    if (!is_frontier_eligible(candidate)) continue;
    eligible.push_back(&candidate);
    rewards.push_back(scores_by_example(candidate.train_scores));
  }
  std::vector<FrontierMember> members;
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    bool dominated = false;
    for (std::size_t j = 0; j < eligible.size() && !dominated; ++j) {
      // The comparison is by id rather than by position, so two records sharing an id never
      // eliminate each other either.
      if (eligible[j]->candidate_id == eligible[i]->candidate_id) continue;
      dominated = dominates(rewards[j], rewards[i]);
    }
    if (dominated) continue;
    const CandidateRecord& candidate = *eligible[i];
    // Dereferencing train_reward relies on every eligible candidate having one.
    members.push_back(FrontierMember{candidate.candidate_id, candidate.parent_id, candidate.source,
                                     *candidate.train_reward, candidate.heldout_reward});
  }
  // Ordering by id makes the result independent of the order of the candidates, as long as their
  // ids are distinct.
  std::stable_sort(members.begin(), members.end(),
                   [](const FrontierMember& a, const FrontierMember& b) {
                     return a.candidate_id < b.candidate_id;
                   });
  return members;
}

std::set<std::string> frontier_member_ids(const std::vector<FrontierMember>& members) {
  std::set<std::string> ids;
  for (const auto& member : members) ids.insert(member.candidate_id);
  return ids;
}

// Picks one full-train frame per scored example, in the order of train_scores rather than of the
// frames. Scores without a matching frame are skipped. The returned pointers refer to the
// candidate's own frames, so the candidate must outlive them and its frames must not change
// meanwhile.
std::vector<const SensorFrame*> train_sensor_frames(const CandidateRecord& candidate,
                                                    const std::set<std::string>& example_ids) {
  // The first full-train frame of each example, found in one pass.
  std::map<std::string_view, const SensorFrame*> first_train_frame;
  for (const auto& frame : candidate.sensor_frames) {
    if (frame.evaluation_stage != kStageSeedFullTrain &&
        frame.evaluation_stage != kStageCandidateFullTrain) {
      continue;
    }
    // emplace leaves an existing entry alone, which is what makes the first frame win.
    first_train_frame.emplace(frame.example_id, &frame);
  }
  std::vector<const SensorFrame*> frames;
  for (const auto& score : candidate.train_scores) {
    // An empty id set means no filter, not an empty selection.
    if (!example_ids.empty() && !example_ids.contains(score.example_id)) continue;
    const auto found = first_train_frame.find(score.example_id);
    if (found != first_train_frame.end()) frames.push_back(found->second);
  }
  return frames;
}

// Keeps the best cell for a key: a score higher by more than kScoreEpsilon takes it, and a tie
// goes to the smaller candidate id. Ids compare as text, so "c10" wins a tie against "c2". Scores
// must already be signed so that higher is better, and candidate_index must refer to the same
// candidates vector, since at() throws when it is out of range.
void upsert_pareto_cell(ParetoCellMap& cells, const std::string& map_key, CandidateParetoCell cell,
                        const std::vector<CandidateRecord>& candidates) {
  const auto present = cells.find(map_key);
  if (present == cells.end()) {
    cells.emplace(map_key, std::move(cell));
    return;
  }
  const CandidateParetoCell& old = present->second;
  // Not-a-number scores fail both tests, so they never take or lose a cell.
  if (cell.score > old.score + kScoreEpsilon) {
    // The reference old aliases this slot, so nothing may read it as the previous holder after the
    // move.
    present->second = std::move(cell);
    return;
  }
  if (std::fabs(cell.score - old.score) <= kScoreEpsilon &&
      candidates.at(cell.candidate_index).candidate_id <
          candidates.at(old.candidate_index).candidate_id) {
    present->second = std::move(cell);
  }
}

std::vector<CandidateParetoCell> pareto_example_cells(const std::vector<CandidateRecord>& candidates,
                                                      const std::set<std::string>& example_ids,
                                                      const ObjectiveSetRecord& objective_set) {
  const double sign = selection_objective_direction(objective_set);
  ParetoCellMap cells;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (!is_frontier_eligible(candidates[index])) continue;
    for (const SensorFrame* frame : train_sensor_frames(candidates[index], example_ids)) {
      const ObjectiveScore* selection = first_score_named(*frame, objective_set.selection_objective);
      // A frame without the selection objective falls back to its plain reward; the direction sign
      // applies to whichever value is used.
      const double value = selection != nullptr ? selection->value : frame->reward;
      CandidateParetoCell cell{"example:" + frame->example_id, frame->example_id, std::nullopt,
                               index, value * sign};
      upsert_pareto_cell(cells, frame->example_id, std::move(cell), candidates);
    }
  }
  return cells_in_key_order(cells);
}

std::vector<CandidateParetoCell> pareto_objective_cells(
    const std::vector<CandidateRecord>& candidates, const std::set<std::string>& example_ids,
    const ObjectiveSetRecord& objective_set) {
  if (objective_set.objectives.empty()) return {};
  struct Sum {
    double total = 0.0;
    std::uint64_t count = 0;
  };
  // Totals are kept per candidate and objective, because a cell can only be contested once each
  // candidate's mean is known.
  std::map<std::pair<std::size_t, std::string>, Sum> sums;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (!is_frontier_eligible(candidates[index])) continue;
    for (const SensorFrame* frame : train_sensor_frames(candidates[index], example_ids)) {
      for (const auto& spec : objective_set.objectives) {
        const ObjectiveScore* score = first_score_named(*frame, spec.name);
        // A missing score is left out of the mean instead of counting as zero: 0.4 and 0.8 with a
        // third frame unscored give 0.6, not 0.4.
        if (score == nullptr) continue;
        Sum& sum = sums[{index, spec.name}];
        sum.total += score->value;
        ++sum.count;
      }
    }
  }
  ParetoCellMap cells;
  for (const auto& [key, sum] : sums) {
    const auto& [index, name] = key;
    // The count cannot be zero here, since an entry is created only when a score is added to it.
    const double mean = sum.total / static_cast<double>(sum.count);
    CandidateParetoCell cell{"objective:" + name, std::nullopt, name, index,
                             mean * direction_sign(objective_set, name)};
    upsert_pareto_cell(cells, name, std::move(cell), candidates);
  }
  return cells_in_key_order(cells);
}

std::vector<CandidateParetoCell> pareto_example_objective_cells(
    const std::vector<CandidateRecord>& candidates, const std::set<std::string>& example_ids,
    const ObjectiveSetRecord& objective_set) {
  if (objective_set.objectives.empty()) return {};
  ParetoCellMap cells;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (!is_frontier_eligible(candidates[index])) continue;
    for (const SensorFrame* frame : train_sensor_frames(candidates[index], example_ids)) {
      for (const auto& spec : objective_set.objectives) {
        const ObjectiveScore* score = first_score_named(*frame, spec.name);
        if (score == nullptr) continue;
        // Combining both names gives every example and objective pair its own contest, so one
        // candidate may hold an example for one objective and lose it for another.
        const std::string map_key = frame->example_id + "|" + spec.name;
        CandidateParetoCell cell{"example_objective:" + map_key, frame->example_id, spec.name,
                                 index, score->value * direction_sign(objective_set, spec.name)};
        upsert_pareto_cell(cells, map_key, std::move(cell), candidates);
      }
    }
  }
  return cells_in_key_order(cells);
}

// Chooses how finely the cells are cut. Any type other than the two named ones gives per-example
// cells.
std::vector<CandidateParetoCell> pareto_frontier_cells(
    const std::vector<CandidateRecord>& candidates, const std::set<std::string>& example_ids,
    const ObjectiveSetRecord& objective_set, std::string_view frontier_type) {
  std::vector<CandidateParetoCell> cells;
  if (frontier_type == "per_example_objective") {
    cells = pareto_example_objective_cells(candidates, example_ids, objective_set);
  } else if (frontier_type == "per_objective") {
    cells = pareto_objective_cells(candidates, example_ids, objective_set);
  } else {
    return pareto_example_cells(candidates, example_ids, objective_set);
  }
  // The objective-based cuts come back empty when no objectives are configured or no eligible
  // frame carries their scores; per-example cells then stand in, as they can use the plain reward.
  if (cells.empty()) return pareto_example_cells(candidates, example_ids, objective_set);
  return cells;
}

}  // namespace quarn_gepa::engine
