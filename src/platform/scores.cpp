/*
 * Turns the objective scores of sensor frames into records with derived ids, averages them per
 * candidate and compares two candidates objective by objective. A frame yields score records and
 * the objectives they belong to; the objectives are gathered into a sorted, hashed set; scores are
 * averaged into a vector against that set; two vectors are then compared under it. The set has to
 * be built first, because vectors and comparisons copy its id and hash. Averages and comparisons
 * are joined by objective name, not by objective id. Apart from the field tables, built on first
 * use, no state outlives a call.
 */
#include "platform/scores.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/cache/canonical.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::scores {
namespace {

using json::finite_or_null;

using json::optional_number;


// Absolute margin for calling two means equal, the spacing of doubles just above 1.0. It absorbs
// rounding such as 0.1 + 0.2 against 0.3, which differ by about 5.6e-17. It does not scale with
// the values: from 2.0 upward neighbouring doubles are already further apart than this, so there
// only identical means tie.
constexpr double kTolerance = 2.220446049250313e-16;

}  // namespace

std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts) {
  return cache::stable_id(prefix, parts);
}

// Case and surrounding blanks are ignored, so " Minimize " matches. Any other word, the empty
// string included, means higher is better, so a misspelt direction is not reported but read as
// maximize.
bool direction_is_lower_better(std::string_view direction) {
  const std::string word = text::ascii_lowercase(text::trim_whitespace(direction));
  return word == "min" || word == "down" || word == "lower" || word == "minimize" ||
         word == "lower_is_better";
}

// ---- ObjectiveSpec ----

ObjectiveSpec ObjectiveSpec::from_objective_score(const sensors::ObjectiveScore& score) {
  ObjectiveSpec spec;
  spec.schema_version = "objective_spec.v1";
  // Only the objective name and its source feed the id, so the same pair gets the same id from
  // every frame, whatever its metadata. SensorScoreRecords relies on this to recognise an
  // objective it has already listed.
  spec.objective_id = stable_id("objective", {score.objective, score.source});
  spec.name = score.objective;
  // Specs derived from a score are always maximized; a lower-is-better objective can only come
  // from a spec built or read in another way.
  spec.direction = "maximize";
  spec.source = score.source;
  spec.aggregation = "mean";
  spec.split_policy = "per_split_then_overall";
  spec.metadata = score.metadata.is_object() ? score.metadata : Json::object();
  return spec;
}

// The table is a function-local static, built once on the first call. A new member has to be added
// here and in operator==, or it is lost in JSON or ignored in comparisons. Unknown input fields
// are skipped, and absent metadata reads as an empty object.
const record::RecordSpec<ObjectiveSpec>& ObjectiveSpec::spec() {
  static const record::RecordSpec<ObjectiveSpec> spec{
      "ObjectiveSpec",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &ObjectiveSpec::schema_version),
          record::field("objective_id", &ObjectiveSpec::objective_id),
          record::field("name", &ObjectiveSpec::name),
          record::field("direction", &ObjectiveSpec::direction),
          record::field("source", &ObjectiveSpec::source),
          record::field("aggregation", &ObjectiveSpec::aggregation),
          record::field("split_policy", &ObjectiveSpec::split_policy),
          record::defaulted("metadata", &ObjectiveSpec::metadata, record::JsonObjectCodec{},
                            Json::object()),
      }};
  return spec;
}

Result<ObjectiveSpec> ObjectiveSpec::from_value(const Json& value) {
  return record::read_json_value<ObjectiveSpec>(value);
}

Result<ObjectiveSpec> ObjectiveSpec::from_json_text(std::string_view text) {
  return record::read_json_text<ObjectiveSpec>(text);
}

// The root value is a list rather than one record, so the vector codec is driven directly instead
// of going through read_json_value.
Result<std::vector<ObjectiveSpec>> ObjectiveSpec::list_from_value(const Json& value) {
  auto source = record::json_value_source(value);
  return record::Codec<std::vector<ObjectiveSpec>>{}.read(*source);
}

Json ObjectiveSpec::to_json() const { return record::write_record(*this); }

bool operator==(const ObjectiveSpec& a, const ObjectiveSpec& b) {
  return a.schema_version == b.schema_version && a.objective_id == b.objective_id &&
         a.name == b.name && a.direction == b.direction && a.source == b.source &&
         a.aggregation == b.aggregation && a.split_policy == b.split_policy &&
         json::same_value(a.metadata, b.metadata);
}

// ---- ObjectiveSetRecord ----

ObjectiveSetRecord ObjectiveSetRecord::from_specs(std::string selection_objective,
                                                  std::string frontier_type,
                                                  std::vector<ObjectiveSpec> specs,
                                                  Json metadata) {
  // Sorting makes the stored order, and with it the set hash, independent of the order in which
  // frames delivered the objectives. It also puts specs of equal name and source side by side,
  // which the duplicate check below needs since it looks only at the last kept spec.
  std::stable_sort(specs.begin(), specs.end(), [](const ObjectiveSpec& a, const ObjectiveSpec& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.source != b.source) return a.source < b.source;
    return a.objective_id < b.objective_id;
  });
  std::vector<ObjectiveSpec> kept;
  for (auto& spec : specs) {
    // Two specs that agree in name, source and direction collapse into the first, that is the one
    // with the smaller objective_id, or the earlier input if the ids match too; the metadata of
    // the other is dropped. Specs that differ in direction are both kept.
    if (!kept.empty() && kept.back().name == spec.name && kept.back().source == spec.source &&
        kept.back().direction == spec.direction) {
      continue;
    }
    kept.push_back(std::move(spec));
  }
  ObjectiveSetRecord out;
  out.schema_version = "objective_set.v1";
  out.selection_objective = std::move(selection_objective);
  out.frontier_type = std::move(frontier_type);
  out.objectives = std::move(kept);
  out.metadata = metadata.is_object() ? std::move(metadata) : Json::object();
  // The hash input holds the selection objective, the frontier type and the full JSON of each kept
  // spec, but not the metadata of the set itself. Values are read from `out` because the
  // parameters have been moved from by now.
  Json identity = Json::object();
  identity["schema_version"] = "objective_set_identity.v1";
  identity["selection_objective"] = out.selection_objective;
  identity["frontier_type"] = out.frontier_type;
  Json objectives = Json::array();
  for (const auto& spec : out.objectives) objectives.push_back(spec.to_json());
  identity["objectives"] = std::move(objectives);
  out.objective_set_hash = cache::stable_value_hash(identity);
  // The id is a readable prefix plus the first 16 characters of the hash, so it changes exactly
  // when those characters do.
  out.objective_set_id = "objective_set_" + out.objective_set_hash.substr(0, 16);
  return out;
}

// Going through a set returns the names sorted and without repeats: "accuracy" scored by two
// sources is listed once, which keeps the covered and missing lists of a score vector free of
// duplicates.
std::vector<std::string> ObjectiveSetRecord::objective_names() const {
  std::set<std::string> names;
  for (const auto& spec : objectives) names.insert(spec.name);
  return {names.begin(), names.end()};
}

const record::RecordSpec<ObjectiveSetRecord>& ObjectiveSetRecord::spec() {
  static const record::RecordSpec<ObjectiveSetRecord> spec{
      "ObjectiveSetRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &ObjectiveSetRecord::schema_version),
          record::field("objective_set_id", &ObjectiveSetRecord::objective_set_id),
          record::field("objective_set_hash", &ObjectiveSetRecord::objective_set_hash),
          record::field("selection_objective", &ObjectiveSetRecord::selection_objective),
          record::field("frontier_type", &ObjectiveSetRecord::frontier_type),
          record::field("objectives", &ObjectiveSetRecord::objectives),
          record::defaulted("metadata", &ObjectiveSetRecord::metadata, record::JsonObjectCodec{},
                            Json::object()),
      }};
  return spec;
}

Result<ObjectiveSetRecord> ObjectiveSetRecord::from_value(const Json& value) {
  return record::read_json_value<ObjectiveSetRecord>(value);
}

Result<ObjectiveSetRecord> ObjectiveSetRecord::from_json_text(std::string_view text) {
  return record::read_json_text<ObjectiveSetRecord>(text);
}

Json ObjectiveSetRecord::to_json() const { return record::write_record(*this); }

bool operator==(const ObjectiveSetRecord& a, const ObjectiveSetRecord& b) {
  return a.schema_version == b.schema_version && a.objective_set_id == b.objective_set_id &&
         a.objective_set_hash == b.objective_set_hash &&
         a.selection_objective == b.selection_objective && a.frontier_type == b.frontier_type &&
         a.objectives == b.objectives && json::same_value(a.metadata, b.metadata);
}

// ---- ScoreRecord ----

ScoreRecord ScoreRecord::from_frame_view(const ScoredFrameView& frame, const ObjectiveSpec& spec,
                                         const sensors::ObjectiveScore& score) {
  ScoreRecord out;
  out.schema_version = "score_record.v1";
  // The value and rationale are not part of the id, so scoring the same frame again for the same
  // objective and source gives the same id even if the value changed.
  out.score_id =
      stable_id("score", {frame.candidate_id, frame.sensor_frame_id, spec.objective_id, score.source});
  out.objective_id = spec.objective_id;
  out.objective = score.objective;
  out.candidate_id = frame.candidate_id;
  out.sensor_frame_id = frame.sensor_frame_id;
  out.rollout_id = frame.rollout_id;
  out.example_id = frame.example_id;
  out.task_id = frame.task_id;
  out.split = frame.split;
  out.evaluation_stage = frame.evaluation_stage;
  out.source = score.source;
  out.value = score.value;
  out.rationale = score.rationale;
  out.metadata = score.metadata.is_object() ? score.metadata : Json::object();
  return out;
}

const record::RecordSpec<ScoreRecord>& ScoreRecord::spec() {
  static const record::RecordSpec<ScoreRecord> spec{
      "ScoreRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &ScoreRecord::schema_version),
          record::field("score_id", &ScoreRecord::score_id),
          record::field("objective_id", &ScoreRecord::objective_id),
          record::field("objective", &ScoreRecord::objective),
          record::field("candidate_id", &ScoreRecord::candidate_id),
          record::field("sensor_frame_id", &ScoreRecord::sensor_frame_id),
          // Absent in the object form, but a positional array must hold it (null).
          record::field("rollout_id", &ScoreRecord::rollout_id).require_in_array_form(),
          record::field("example_id", &ScoreRecord::example_id),
          record::field("task_id", &ScoreRecord::task_id),
          record::field("split", &ScoreRecord::split),
          record::field("evaluation_stage", &ScoreRecord::evaluation_stage),
          record::field("source", &ScoreRecord::source),
          record::field("value", &ScoreRecord::value),
          record::field("rationale", &ScoreRecord::rationale),
          record::defaulted("metadata", &ScoreRecord::metadata, record::JsonObjectCodec{},
                            Json::object()),
      }};
  return spec;
}

Result<ScoreRecord> ScoreRecord::from_json_text(std::string_view text) {
  return record::read_json_text<ScoreRecord>(text);
}

Json ScoreRecord::to_json() const { return record::write_record(*this); }

SensorScoreRecords SensorScoreRecords::from_frame_view(const ScoredFrameView& frame) {
  std::vector<sensors::ObjectiveScore> scores = frame.objective_scores;
  // A frame without objective scores still yields one score, its plain reward under the name
  // "outcome_reward". ScoreVectorRecord looks up that same name for mean_reward, so the two
  // strings must stay equal.
  if (scores.empty()) {
    sensors::ObjectiveScore fallback;
    fallback.objective = "outcome_reward";
    fallback.source = "sensor_frame.reward";
    fallback.value = frame.reward;
    scores.push_back(std::move(fallback));
  }
  SensorScoreRecords out;
  for (const auto& score : scores) {
    ObjectiveSpec spec = ObjectiveSpec::from_objective_score(score);
    // The score record has to be made before the spec is moved into the list below, since it reads
    // the spec's id.
    out.scores.push_back(ScoreRecord::from_frame_view(frame, spec, score));
    // Objectives are listed once per id, whereas scores are all kept: two scores for one objective
    // and source give two score records and one objective.
    const bool known =
        std::any_of(out.objectives.begin(), out.objectives.end(),
                    [&](const ObjectiveSpec& kept) { return kept.objective_id == spec.objective_id; });
    if (!known) out.objectives.push_back(std::move(spec));
  }
  return out;
}

// ---- ScoreVectorRecord ----

ScoreVectorRecord ScoreVectorRecord::from_scores(const ObjectiveSetRecord& objective_set,
                                                 std::string candidate_id, std::string split,
                                                 std::string evaluation_stage,
                                                 const std::vector<ScoreRecord>& scores,
                                                 Json metadata) {
  std::map<std::string, std::pair<double, std::uint64_t>> sums;
  std::set<std::string> example_ids;
  std::set<std::string> task_ids;
  for (const auto& score : scores) {
    // A new name starts at sum 0.0 and count 0. Since the key is the name alone, scores from
    // different sources share one mean: 1.0 and 0.5 from one source and 0.0 from another give 1.5
    // / 3 = 0.5. An entry exists only once a score was counted, so the division below never has a
    // zero count.
    auto& [sum, count] = sums[score.objective];
    sum += score.value;
    ++count;
    example_ids.insert(score.example_id);
    task_ids.insert(score.task_id);
  }
  ScoreVectorRecord out;
  out.schema_version = "score_vector.v1";
  out.objective_set_id = objective_set.objective_set_id;
  out.objective_set_hash = objective_set.objective_set_hash;
  out.candidate_id = std::move(candidate_id);
  out.split = std::move(split);
  out.evaluation_stage = std::move(evaluation_stage);
  out.selection_objective = objective_set.selection_objective;
  for (const auto& [objective, entry] : sums) {
    out.objective_values[objective] =
        finite_or_null(entry.first / static_cast<double>(entry.second));
  }
  // Coverage asks only whether the name has an entry, so a mean stored as null still counts as
  // covered. Names scored but absent from the set keep their value yet appear in neither list.
  for (const auto& name : objective_set.objective_names()) {
    if (out.objective_values.contains(name)) {
      out.covered_objectives.push_back(name);
    } else {
      out.missing_objectives.push_back(name);
    }
  }
  // Needs objective_values to be filled already. It stays unset when the selection objective has
  // no numeric mean.
  out.selection_score = out.objective_value(out.selection_objective);
  const auto outcome = out.objective_value("outcome_reward");
  // The outcome reward wins when it has a number; otherwise the selection score stands in, and if
  // that is unset too, mean_reward is unset.
  out.mean_reward = outcome ? outcome : out.selection_score;
  // Tested first, because with no scores every objective of the set is missing and the vector
  // would otherwise be called "partial".
  if (scores.empty()) {
    out.status = "empty";
  } else if (!out.missing_objectives.empty()) {
    out.status = "partial";
  } else {
    out.status = "complete";
  }
  out.score_count = scores.size();
  out.example_ids.assign(example_ids.begin(), example_ids.end());
  out.task_ids.assign(task_ids.begin(), task_ids.end());
  // The id names the slot, not its contents: averaging more scores for the same set, candidate,
  // split and stage gives the same id with new values.
  out.score_vector_id = stable_id("scorevector", {out.objective_set_id, out.candidate_id, out.split,
                                                   out.evaluation_stage});
  out.metadata = std::move(metadata);
  return out;
}

// An unknown name and a stored null both come back as no value, so callers need not tell an
// unscored objective from one without a usable mean.
std::optional<double> ScoreVectorRecord::objective_value(std::string_view objective) const {
  const auto found = objective_values.find(std::string(objective));
  if (found == objective_values.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// The object is written field by field instead of through a RecordSpec, so a new member must be
// added here by hand to be stored.
Json ScoreVectorRecord::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["score_vector_id"] = score_vector_id;
  out["objective_set_id"] = objective_set_id;
  out["objective_set_hash"] = objective_set_hash;
  out["candidate_id"] = candidate_id;
  out["split"] = split;
  out["evaluation_stage"] = evaluation_stage;
  out["status"] = status;
  out["selection_objective"] = selection_objective;
  out["selection_score"] = optional_number(selection_score);
  out["mean_reward"] = optional_number(mean_reward);
  out["score_count"] = score_count;
  out["objective_values"] = objective_values;
  out["covered_objectives"] = json::array_of(covered_objectives);
  out["missing_objectives"] = json::array_of(missing_objectives);
  out["example_ids"] = json::array_of(example_ids);
  out["task_ids"] = json::array_of(task_ids);
  out["metadata"] = metadata;
  return out;
}

// ---- ParetoComparisonRecord ----

ParetoComparisonRecord ParetoComparisonRecord::from_vectors(
    const ObjectiveSetRecord& objective_set, std::string frontier_type, std::string split,
    std::string evaluation_stage, const ScoreVectorRecord& challenger,
    const ScoreVectorRecord& incumbent, Json metadata) {
  std::vector<std::string> better, worse, equal, missing;
  // Walks the specs rather than the unique names, because the direction belongs to the spec. A
  // name present under two sources is therefore compared, and listed, twice.
  for (const auto& spec : objective_set.objectives) {
    const auto c = challenger.objective_value(spec.name);
    const auto i = incumbent.objective_value(spec.name);
    // An objective lacking a number on either side is noted and left out of the verdict. A
    // challenger ahead on "accuracy" while "cost" is missing still dominates.
    if (!c || !i) {
      missing.push_back(spec.name);
      continue;
    }
    // The sign flips lower-is-better objectives so that a positive `d` always favours the
    // challenger: for "min", 0.2 against 0.5 gives (0.2 - 0.5) * -1 = 0.3, which is better. A
    // difference of exactly the tolerance counts as equal.
    const double sign = direction_is_lower_better(spec.direction) ? -1.0 : 1.0;
    const double d = (*c - *i) * sign;
    if (d > kTolerance) {
      better.push_back(spec.name);
    } else if (d < -kTolerance) {
      worse.push_back(spec.name);
    } else {
      equal.push_back(spec.name);
    }
  }
  ParetoComparisonRecord out;
  // The mixed case must come first; the branches after it test one list and take for granted that
  // the opposite one is empty. Equal objectives do not prevent dominance, they only decide between
  // "tie" and "incomparable" when nothing is better or worse.
  if (!better.empty() && !worse.empty()) {
    out.result = "mixed";
    out.rationale = "challenger improves some objectives and regresses others";
  } else if (!better.empty()) {
    out.result = "challenger_dominates";
    out.rationale =
        "challenger is at least as good on all comparable objectives and better on at least one";
  } else if (!worse.empty()) {
    out.result = "incumbent_dominates";
    out.rationale =
        "incumbent is at least as good on all comparable objectives and better on at least one";
  } else if (!equal.empty()) {
    out.result = "tie";
    out.rationale = "challenger and incumbent tie on comparable objectives";
  } else {
    out.result = "incomparable";
    out.rationale = "comparison has no comparable objective values";
  }
  out.dominance = Json::object();
  out.dominance["better_objectives"] = json::array_of(better);
  out.dominance["worse_objectives"] = json::array_of(worse);
  out.dominance["equal_objectives"] = json::array_of(equal);
  out.dominance["missing_objectives"] = json::array_of(missing);
  // Selection scores are recorded for the reader only; the result above does not depend on them.
  out.dominance["challenger_selection_score"] = optional_number(challenger.selection_score);
  out.dominance["incumbent_selection_score"] = optional_number(incumbent.selection_score);
  out.schema_version = "pareto_comparison.v1";
  out.objective_set_id = objective_set.objective_set_id;
  out.objective_set_hash = objective_set.objective_set_hash;
  out.frontier_type = std::move(frontier_type);
  out.split = std::move(split);
  out.evaluation_stage = std::move(evaluation_stage);
  out.challenger_candidate_id = challenger.candidate_id;
  out.incumbent_candidate_id = incumbent.candidate_id;
  out.challenger_score_vector_id = challenger.score_vector_id;
  out.incumbent_score_vector_id = incumbent.score_vector_id;
  // Built from `out`, as the string parameters were moved into it. The challenger comes before the
  // incumbent, so the reverse comparison is a different identity, while the result itself is not
  // part of the id.
  out.pareto_comparison_id =
      stable_id("pareto", {out.objective_set_id, out.frontier_type, out.split,
                           out.evaluation_stage, out.challenger_candidate_id,
                           out.incumbent_candidate_id});
  out.metadata = std::move(metadata);
  return out;
}

// Written by hand like the score vector, so `dominance` goes out as the object from_vectors built,
// with its four name lists and two selection scores.
Json ParetoComparisonRecord::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["pareto_comparison_id"] = pareto_comparison_id;
  out["objective_set_id"] = objective_set_id;
  out["objective_set_hash"] = objective_set_hash;
  out["frontier_type"] = frontier_type;
  out["split"] = split;
  out["evaluation_stage"] = evaluation_stage;
  out["challenger_candidate_id"] = challenger_candidate_id;
  out["incumbent_candidate_id"] = incumbent_candidate_id;
  out["challenger_score_vector_id"] = challenger_score_vector_id;
  out["incumbent_score_vector_id"] = incumbent_score_vector_id;
  out["result"] = result;
  out["dominance"] = dominance;
  out["rationale"] = rationale;
  out["metadata"] = metadata;
  return out;
}

}  // namespace quarn_optimizer_platform::scores
