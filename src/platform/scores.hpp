/*
 * Declares the records that carry objective scores from one evaluated rollout to a comparison of
 * two candidates. A sensor frame is first narrowed to a ScoredFrameView, from which
 * SensorScoreRecords yields objective specs and score records. ScoreVectorRecord::from_scores
 * takes score records together with an ObjectiveSetRecord, and
 * ParetoComparisonRecord::from_vectors takes that set and two vectors. The records name each other
 * by id strings, not pointers, so none of them depends on the lifetime of another.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/sensors.hpp"

namespace quarn_optimizer_platform::scores {

// prefix + "_" + 16 hex digits over the prefix and NUL-separated parts.
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts);

// True for "min", "down", "lower", "minimize", "lower_is_better" after trimming
// and ASCII lower-casing; every other direction text means higher is better.
bool direction_is_lower_better(std::string_view direction);

// The direction is held as free text, not as an enum. Under direction_is_lower_better, " Lower "
// means lower is better, while an unlisted word such as "descending" means higher is better
// without any error.
struct ObjectiveSpec {
  std::string schema_version;
  std::string objective_id;
  std::string name;
  std::string direction;
  std::string source;
  std::string aggregation;
  std::string split_policy;
  // Starts as {} because a default-constructed Json is null, and code that looks up keys expects
  // an object.
  Json metadata = Json::object();

  static ObjectiveSpec from_objective_score(const sensors::ObjectiveScore& score);
  static const record::RecordSpec<ObjectiveSpec>& spec();
  static Result<ObjectiveSpec> from_value(const Json& value);
  static Result<ObjectiveSpec> from_json_text(std::string_view text);
  static Result<std::vector<ObjectiveSpec>> list_from_value(const Json& value);
  Json to_json() const;
  friend bool operator==(const ObjectiveSpec& a, const ObjectiveSpec& b);
};

struct ObjectiveSetRecord {
  std::string schema_version;
  std::string objective_set_id;
  std::string objective_set_hash;
  std::string selection_objective;
  std::string frontier_type;
  std::vector<ObjectiveSpec> objectives;
  Json metadata = Json::object();

  // The strings, specs and metadata are taken by value, so a caller that no longer needs them can
  // move them in.
  static ObjectiveSetRecord from_specs(std::string selection_objective, std::string frontier_type,
                                       std::vector<ObjectiveSpec> specs, Json metadata);
  // Distinct objective names, ascending bytewise.
  std::vector<std::string> objective_names() const;

  static const record::RecordSpec<ObjectiveSetRecord>& spec();
  static Result<ObjectiveSetRecord> from_value(const Json& value);
  static Result<ObjectiveSetRecord> from_json_text(std::string_view text);
  Json to_json() const;
  friend bool operator==(const ObjectiveSetRecord& a, const ObjectiveSetRecord& b);
};

// The fields of a sensor frame that score records read.
struct ScoredFrameView {
  std::string candidate_id;
  std::string sensor_frame_id;
  std::optional<std::string> rollout_id;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  double reward = 0.0;
  std::vector<sensors::ObjectiveScore> objective_scores;
};

// Works for any type that has these nine members. The initialiser is positional and must follow
// the declaration order of ScoredFrameView: most fields are strings, so two swapped entries would
// still compile. Despite the name, the result owns copies and may outlive the frame.
template <class Frame>
ScoredFrameView scored_frame_view(const Frame& frame) {
  return ScoredFrameView{frame.candidate_id, frame.sensor_frame_id, frame.rollout_id,
                         frame.example_id,   frame.task_id,         frame.split,
                         frame.evaluation_stage, frame.reward,      frame.objective_scores};
}

struct ScoreRecord {
  std::string schema_version;
  std::string score_id;
  std::string objective_id;
  std::string objective;
  std::string candidate_id;
  std::string sensor_frame_id;
  std::optional<std::string> rollout_id;
  std::string example_id;
  std::string task_id;
  std::string split;
  std::string evaluation_stage;
  std::string source;
  double value = 0.0;
  std::optional<std::string> rationale;
  Json metadata = Json::object();

  static ScoreRecord from_frame_view(const ScoredFrameView& frame, const ObjectiveSpec& spec,
                                     const sensors::ObjectiveScore& score);
  // Only the field copying depends on the Frame type; the building of the record stays in the
  // non-template from_frame_view.
  template <class Frame>
  static ScoreRecord from_sensor_frame(const Frame& frame, const ObjectiveSpec& spec,
                                       const sensors::ObjectiveScore& score) {
    return from_frame_view(scored_frame_view(frame), spec, score);
  }

  static const record::RecordSpec<ScoreRecord>& spec();
  static Result<ScoreRecord> from_json_text(std::string_view text);
  Json to_json() const;
};

struct SensorScoreRecords {
  std::vector<ObjectiveSpec> objectives;
  std::vector<ScoreRecord> scores;

  static SensorScoreRecords from_frame_view(const ScoredFrameView& frame);
  template <class Frame>
  static SensorScoreRecords from_sensor_frame(const Frame& frame) {
    return from_frame_view(scored_frame_view(frame));
  }
};

struct ScoreVectorRecord {
  std::string schema_version;
  std::string score_vector_id;
  std::string objective_set_id;
  std::string objective_set_hash;
  std::string candidate_id;
  std::string split;
  std::string evaluation_stage;
  std::string status;  // "empty", "complete", "partial"
  std::string selection_objective;
  // Optional, so that a missing score stays distinct from a real score of 0.0.
  std::optional<double> selection_score;
  std::optional<double> mean_reward;
  std::uint64_t score_count = 0;
  // Keyed by objective name. An entry need not be a number, which is why objective_value returns
  // an optional: with {"a": 0.8, "b": null}, "a" gives 0.8 and "b" gives nothing.
  Json objective_values = Json::object();
  std::vector<std::string> covered_objectives;
  std::vector<std::string> missing_objectives;
  std::vector<std::string> example_ids;
  std::vector<std::string> task_ids;
  Json metadata = Json::object();

  // Candidate, split and stage are passed in rather than left to the scores, so they are known
  // even when the list is empty. They are neighbouring strings, and the compiler won't notice a
  // swap.
  static ScoreVectorRecord from_scores(const ObjectiveSetRecord& objective_set,
                                       std::string candidate_id, std::string split,
                                       std::string evaluation_stage,
                                       const std::vector<ScoreRecord>& scores, Json metadata);
  // The entry under `objective` when it is a number.
  std::optional<double> objective_value(std::string_view objective) const;
  Json to_json() const;
};

struct ParetoComparisonRecord {
  std::string schema_version;
  std::string pareto_comparison_id;
  std::string objective_set_id;
  std::string objective_set_hash;
  std::string frontier_type;
  std::string split;
  std::string evaluation_stage;
  std::string challenger_candidate_id;
  std::string incumbent_candidate_id;
  std::string challenger_score_vector_id;
  std::string incumbent_score_vector_id;
  std::string result;
  Json dominance = Json::object();
  std::string rationale;
  Json metadata = Json::object();

  // The two vectors have the same type but different roles: the challenger comes first, the
  // incumbent second. Swapping them compiles and reverses who is being compared with whom.
  static ParetoComparisonRecord from_vectors(const ObjectiveSetRecord& objective_set,
                                             std::string frontier_type, std::string split,
                                             std::string evaluation_stage,
                                             const ScoreVectorRecord& challenger,
                                             const ScoreVectorRecord& incumbent, Json metadata);
  Json to_json() const;
};

}  // namespace quarn_optimizer_platform::scores
