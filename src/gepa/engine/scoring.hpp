#pragma once

// How candidates are scored and weighed: the run's declared objectives,
// per-candidate score vectors, the comparison of two vectors under an
// acceptance preference, the best train candidate, the Pareto frontier and
// its cells, and the choice of the next proposal's parent. Every result is
// deterministic: ordered by text keys, and no random number takes part.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gepa/engine/records.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/config/gepa.hpp"
#include "platform/prompt_program.hpp"
#include "platform/scores.hpp"

namespace quarn_gepa::engine {

using quarn_optimizer_platform::config::GepaCandidateSelectorConfig;
using quarn_optimizer_platform::config::GepaConfig;
using quarn_optimizer_platform::config::GepaObjectiveAcceptanceConfig;
using quarn_optimizer_platform::prompt_program::PromptProgram;
using quarn_optimizer_platform::scores::ObjectiveSetRecord;
using quarn_optimizer_platform::scores::ParetoComparisonRecord;
using quarn_optimizer_platform::scores::ScoreRecord;
using quarn_optimizer_platform::scores::ScoreVectorRecord;

// 2^-52: score differences within it count as equal.
inline constexpr double kScoreEpsilon = 2.220446049250313e-16;

// ---- Declared objectives ----

ObjectiveSetRecord declared_objective_set(const GepaConfig& gepa, const PromptProgram& program,
                                          const std::vector<Json>& train_rows,
                                          const std::vector<Json>& heldout_rows);
std::string normalize_gepa_frontier_type(std::string_view frontier_type);
std::string normalize_gepa_objective_direction(std::string_view direction);
// -1.0 when the selection objective is minimized, else 1.0.
double selection_objective_direction(const ObjectiveSetRecord& objective_set);

// ---- Score vectors ----

Result<ScoreVectorRecord> score_vector_for_candidate(const ObjectiveSetRecord& objective_set,
                                                     const CandidateRecord& candidate,
                                                     const std::vector<Json>& rows,
                                                     std::string_view split,
                                                     const std::vector<std::string>& source_stages,
                                                     std::string_view evaluation_stage);
// The rows of `rows`, in their order, that both candidates hold declared
// scores for under their source stages. A train row that failed every try
// for one candidate has no score there: it is left out of that candidate's
// comparisons, for both sides, so that two candidates are always compared
// on the same rows.
Result<std::vector<Json>> rows_scored_by_both(const ObjectiveSetRecord& objective_set,
                                              const std::vector<Json>& rows,
                                              std::string_view split,
                                              const CandidateRecord& challenger,
                                              const std::vector<std::string>& challenger_stages,
                                              const CandidateRecord& incumbent,
                                              const std::vector<std::string>& incumbent_stages);
std::vector<ScoreRecord> score_records_for_vector_frame(const ObjectiveSetRecord& objective_set,
                                                        const std::set<std::string>& declared,
                                                        const SensorFrame& frame);
std::string score_record_material_key(const ScoreRecord& score);
std::map<std::string, double> objective_values_as_f64(const Json& values);
std::map<std::string, double> scores_by_example(const std::vector<RolloutScore>& scores);
std::map<std::string, double> solved_examples(const std::vector<RolloutScore>& scores);
std::set<std::string> candidate_solved_task_ids(const std::vector<RolloutScore>& scores);

// ---- Comparison and acceptance preference ----

struct ScoreVectorComparisonRequest {
  const ObjectiveSetRecord& objective_set;
  std::string_view split;
  std::string_view evaluation_stage;
  const ScoreVectorRecord& challenger;
  const ScoreVectorRecord& incumbent;
  std::optional<std::string_view> acceptance_criterion;
  const GepaObjectiveAcceptanceConfig* objective_acceptance = nullptr;
  double margin = 0.0;
};

struct ScoreVectorPreference {
  bool accepted = false;
  std::string reason;
  std::string comparison_result;
  Json decision_score = Json::object();
  Json metadata = Json::object();
};

Result<ScoreVectorPreference> compare_score_vectors(const ScoreVectorComparisonRequest& request);
// The comparison's result when no row was scored for both sides (every row
// one of them measured failed for good there): the challenger has shown
// nothing, and is not accepted.
inline constexpr std::string_view kNoSharedRowsResult = "no_shared_rows";
ScoreVectorPreference preference_without_shared_rows(const ObjectiveSetRecord& objective_set);
Result<ScoreVectorPreference> acceptance_preference_from_vectors(
    double selection_delta, const ScoreVectorComparisonRequest& request,
    const ParetoComparisonRecord& comparison, bool both_selection_scores,
    std::string_view criterion, const GepaObjectiveAcceptanceConfig& objective_acceptance);
std::map<std::string, double> objective_deltas_for_vectors(const ObjectiveSetRecord& objective_set,
                                                           const ScoreVectorRecord& challenger,
                                                           const ScoreVectorRecord& incumbent);
std::pair<std::string, double> best_objective_delta(const std::map<std::string, double>& deltas);
std::vector<std::string> protected_objectives(const GepaObjectiveAcceptanceConfig& settings);
std::string normalize_gepa_acceptance_criterion(std::string_view criterion);

// ---- Best train candidate ----

// Seed, or evaluated on the full train rows, with a train reward and scores.
bool is_frontier_eligible(const CandidateRecord& candidate);

Result<std::optional<std::size_t>> select_best_train_candidate(
    const std::vector<CandidateRecord>& candidates, const ObjectiveSetRecord& objective_set,
    std::string_view split, const std::vector<Json>& train_rows);

// The pick of select_best_train_candidate, kept from one pick to the next. It
// walks the candidates in order, each weighed against the best of those
// before it, so while the first candidates stay as they were weighed the walk
// goes on from where they left it, and a generation weighs the candidates it
// added or changed rather than all of them. A candidate stays as weighed
// while it is the same candidate, as eligible, and has gained no frame the
// train comparison reads (a frame never changes once in a candidate's list,
// which only grows at its end).
class BestTrainCandidateMemo {
 public:
  Result<std::optional<std::size_t>> select(const std::vector<CandidateRecord>& candidates,
                                            const ObjectiveSetRecord& objective_set,
                                            std::string_view split,
                                            const std::vector<Json>& train_rows);

 private:
  struct Weighed {
    std::string candidate_id;
    bool eligible = false;
    std::size_t frame_count = 0;
    std::string first_frame_id;
    std::string last_frame_id;
    // The best of the candidates up to this one.
    std::optional<std::size_t> best;
  };
  // Brings `weighed` up to the frames added since, when none of them counts.
  static bool still_as_weighed(Weighed& weighed, const CandidateRecord& candidate,
                               std::string_view split);

  std::optional<ObjectiveSetRecord> objective_set_;
  std::string split_;
  std::vector<Json> train_rows_;
  std::vector<Weighed> weighed_;
};

// ---- Pareto frontier and cells ----

struct CandidateParetoCell {
  std::string frontier_key;
  std::optional<std::string> example_id;
  std::optional<std::string> objective_id;
  std::size_t candidate_index = 0;
  double score = 0.0;
};

using ParetoCellMap = std::map<std::string, CandidateParetoCell>;

std::vector<FrontierMember> frontier_members(const std::vector<CandidateRecord>& candidates);
std::set<std::string> frontier_member_ids(const std::vector<FrontierMember>& members);
std::vector<const SensorFrame*> train_sensor_frames(const CandidateRecord& candidate,
                                                    const std::set<std::string>& example_ids);
void upsert_pareto_cell(ParetoCellMap& cells, const std::string& map_key, CandidateParetoCell cell,
                        const std::vector<CandidateRecord>& candidates);
std::vector<CandidateParetoCell> pareto_example_cells(const std::vector<CandidateRecord>& candidates,
                                                      const std::set<std::string>& example_ids,
                                                      const ObjectiveSetRecord& objective_set);
std::vector<CandidateParetoCell> pareto_objective_cells(
    const std::vector<CandidateRecord>& candidates, const std::set<std::string>& example_ids,
    const ObjectiveSetRecord& objective_set);
std::vector<CandidateParetoCell> pareto_example_objective_cells(
    const std::vector<CandidateRecord>& candidates, const std::set<std::string>& example_ids,
    const ObjectiveSetRecord& objective_set);
std::vector<CandidateParetoCell> pareto_frontier_cells(
    const std::vector<CandidateRecord>& candidates, const std::set<std::string>& example_ids,
    const ObjectiveSetRecord& objective_set, std::string_view frontier_type);

// ---- Selectors and parent selection ----

using WeightedCandidates = std::vector<std::pair<std::size_t, std::uint64_t>>;

std::string normalize_gepa_candidate_selector_name(std::string_view name);
Json candidate_selector_metadata(const GepaCandidateSelectorConfig& selector);
double deterministic_selector_fraction(std::string_view run_id, std::uint64_t generation,
                                       const std::vector<CandidateRecord>& candidates,
                                       std::string_view selector_name);
std::size_t select_weighted_parent(std::string_view run_id, std::uint64_t generation,
                                   const std::vector<CandidateRecord>& candidates,
                                   const WeightedCandidates& weighted, std::size_t fallback_index);

// The working record of one parent selection.
struct CandidateParetoFront {
  std::string frontier_type;
  std::vector<Json> cells;
  std::map<std::size_t, std::uint64_t> win_counts;
};

std::optional<std::size_t> select_best_frontier_parent(
    const std::vector<CandidateRecord>& candidates,
    const std::map<std::size_t, std::uint64_t>& win_counts);

struct ProposerParentSelection {
  std::size_t index = 0;
  Json metadata = Json::object();
};

Result<ProposerParentSelection> select_proposer_parent_candidate(
    const std::vector<CandidateRecord>& candidates, const std::vector<Json>& train_rows,
    const ObjectiveSetRecord& objective_set, const GepaCandidateSelectorConfig& selector,
    std::uint64_t generation, std::string_view run_id,
    std::optional<std::size_t> best_train_candidate);

}  // namespace quarn_gepa::engine
