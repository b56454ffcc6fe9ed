/*
 * Turns sensor frames into score vectors and decides from them whether one candidate beats
 * another. A run first fixes its objective set; score_vector_for_candidate then gathers one score
 * payload per requested row, and compare_score_vectors judges two such vectors by Pareto result or
 * by an acceptance criterion. The train pick folds that comparison over the candidate list in
 * order, and BestTrainCandidateMemo does the same fold while keeping the answers of an unchanged
 * prefix between calls. Comparisons need both vectors built on the same rows, which is why
 * rows_scored_by_both runs first in the train pick.
 */
#include "gepa/engine/scoring.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/base/text.hpp"

namespace quarn_gepa::engine {

namespace {

using quarn_optimizer_platform::scores::ObjectiveSpec;
using quarn_optimizer_platform::sensors::ObjectiveScore;
namespace text = quarn_optimizer_platform::text;

std::string trimmed(std::string_view value) { return std::string(text::trim_whitespace(value)); }

// Folds a configured word to the spelling the normalizers compare with: " Per-Objective " becomes
// "per_objective" when dashes are replaced, and "per-objective" when they are not.
std::string canonical_word(std::string_view value, bool dashes_to_underscores) {
  std::string out = text::ascii_lowercase(text::trim_whitespace(value));
  if (dashes_to_underscores) std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// `["a", "b"]`: each item quoted and escaped, for lists inside messages.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quoted_literal(items[i]);
  }
  return out + "]";
}

// An absent value, a NaN and an infinity all become null, because JSON has no number for them.
Json number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

Json json_of(const std::map<std::string, double>& values) {
  Json out = Json::object();
  for (const auto& [key, value] : values) out[key] = number_or_null(value);
  return out;
}

// Accepts 1 to 96 ASCII letters, digits, dots, dashes and underscores. Only names read from task
// rows pass through this check; names from the configuration and the program are just trimmed.
bool valid_row_objective(std::string_view name) {
  if (name.empty() || name.size() > 96) return false;
  for (const char ch : name) {
    // Plain byte ranges keep the answer independent of the locale; a byte of a multi-byte UTF-8
    // character falls outside them and rejects the name.
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                         (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

// ---- Declared objectives ----

std::string normalize_gepa_frontier_type(std::string_view frontier_type) {
  // An unknown or empty type falls back to "per_example" instead of failing.
  std::string canonical = canonical_word(frontier_type, true);
  if (canonical == "per_example_objective" || canonical == "per_objective") return canonical;
  return "per_example";
}

// Words outside the list below, the empty one included, mean "maximize". Dashes are not folded
// here, so only the underscore spelling of the last word matches.
std::string normalize_gepa_objective_direction(std::string_view direction) {
  const std::string canonical = canonical_word(direction, false);
  for (const char* lower : {"min", "down", "lower", "minimize", "lower_is_better"}) {
    if (canonical == lower) return "minimize";
  }
  return "maximize";
}

// The factor that turns a raw difference into "positive is better". When minimizing, a challenger
// at 2.0 against an incumbent at 3.0 gives (2.0 - 3.0) * -1.0 = 1.0, a gain. A selection objective
// that is not in the set counts as maximized.
double selection_objective_direction(const ObjectiveSetRecord& objective_set) {
  for (const auto& spec : objective_set.objectives) {
    if (spec.name != objective_set.selection_objective) continue;
    return normalize_gepa_objective_direction(spec.direction) == "minimize" ? -1.0 : 1.0;
  }
  return 1.0;
}

// Collects objective names from ranked sources: configured keys, then the target modules, then the
// task rows, then a fixed fallback. A later source is read only when the earlier ones gave no
// name, so the sources do not mix, except that a configured selection objective is added at the
// end if it is new.
ObjectiveSetRecord declared_objective_set(const GepaConfig& gepa, const PromptProgram& program,
                                          const std::vector<Json>& train_rows,
                                          const std::vector<Json>& heldout_rows) {
  std::vector<std::pair<std::string, std::string>> declared;
  std::set<std::string> taken;
  // The first declaration of a name wins and keeps its source. The vector holds the order of
  // declaration, which matters because its front may become the selection objective; the set only
  // detects repeats.
  const auto declare = [&](std::string name, std::string_view source) {
    if (taken.insert(name).second) declared.emplace_back(std::move(name), std::string(source));
  };
  for (const auto& key : gepa.objective_keys) {
    std::string name = trimmed(key);
    if (!name.empty()) declare(std::move(name), "gepa.objective_keys");
  }
  if (declared.empty()) {
    for (const auto& module : program.target_modules) {
      std::string name = trimmed(module.objective);
      if (!name.empty()) declare(std::move(name), "program.target_modules");
    }
  }
  if (declared.empty()) {
    // Train rows come before held-out rows, so the first usable train name leads the list. Rows
    // without a string objective, or with a name that fails the check, are passed over without an
    // error.
    for (const auto* rows : {&train_rows, &heldout_rows}) {
      for (const Json& row : *rows) {
        if (!row.is_object()) continue;
        const auto objective = row.find("objective");
        if (objective == row.end() || !objective->is_string()) continue;
        std::string name = trimmed(objective->get_ref<const std::string&>());
        if (valid_row_objective(name)) declare(std::move(name), "tasks.objective");
      }
    }
  }
  // Guarantees at least one declared objective, which the front() call below relies on.
  if (declared.empty()) declare("outcome_reward", "rollout_response.outcome_reward");

  std::string selection;
  if (gepa.selection_objective && !trimmed(*gepa.selection_objective).empty()) {
    selection = trimmed(*gepa.selection_objective);
    // Does nothing when the name is already declared, so that entry keeps its original source. The
    // call takes a copy, and `selection` stays intact for the record built at the end.
    declare(selection, "gepa.selection_objective");
  } else {
    selection = declared.front().first;
  }

  std::vector<ObjectiveSpec> specs;
  for (const auto& [name, source] : declared) {
    ObjectiveScore score;
    score.objective = name;
    score.source = source;
    score.metadata = Json::object();
    ObjectiveSpec spec = ObjectiveSpec::from_objective_score(score);
    // The lookup uses the trimmed objective name and needs an exact key. An objective without an
    // entry is maximized, whatever direction the spec was built with.
    const auto direction = gepa.objective_directions.find(name);
    spec.direction = normalize_gepa_objective_direction(
        direction == gepa.objective_directions.end() ? std::string_view("maximize")
                                                     : std::string_view(direction->second));
    specs.push_back(std::move(spec));
  }
  // The metadata repeats the configured keys and directions as written, before trimming or
  // normalizing, so the record shows the input beside the resolved specs.
  Json keys = Json::array();
  for (const auto& key : gepa.objective_keys) keys.push_back(key);
  Json directions = Json::object();
  for (const auto& [name, direction] : gepa.objective_directions) directions[name] = direction;
  Json metadata = Json::object({
      {"program_id", program.program_id},
      {"source", "gepa.run_start"},
      {"train_rows", train_rows.size()},
      {"heldout_rows", heldout_rows.size()},
      {"frontier_type_source", "gepa.frontier_type"},
      {"objective_keys", std::move(keys)},
      {"objective_directions", std::move(directions)},
  });
  return ObjectiveSetRecord::from_specs(std::move(selection),
                                        normalize_gepa_frontier_type(gepa.frontier_type),
                                        std::move(specs), std::move(metadata));
}

// ---- Score vectors ----

std::string score_record_material_key(const ScoreRecord& score) {
  // Two scores are the same material when objective, source and printed value agree. The zero byte
  // between the parts keeps "ab" with "c" apart from "a" with "bc", and 17 fixed decimals print
  // 0.5 as 0.50000000000000000.
  std::string key = score.objective;
  key.push_back('\0');
  key += score.source;
  key.push_back('\0');
  key += fmt::format("{:.17f}", score.value);
  return key;
}

// Keeps the frame's scores whose objective is declared, in the frame's order. An empty result
// means the frame holds no score for this set, and both callers here treat it as no material.
// `declared` must hold the names of `objective_set`; callers build it once and pass it for many
// frames.
std::vector<ScoreRecord> score_records_for_vector_frame(const ObjectiveSetRecord& objective_set,
                                                        const std::set<std::string>& declared,
                                                        const SensorFrame& frame) {
  std::vector<ScoreRecord> records;
  for (const auto& score : frame.objective_scores) {
    if (!declared.contains(score.objective)) continue;
    for (const auto& spec : objective_set.objectives) {
      if (spec.name != score.objective) continue;
      records.push_back(ScoreRecord::from_sensor_frame(frame, spec, score));
      // At most one record per score, even if two specs shared a name.
      break;
    }
  }
  return records;
}

namespace {

// Whether `frame` counts for a row of `split` under `source_stages` (a
// held-out frame counts for any split asked with the held-out stage).
bool frame_counts_for(const SensorFrame& frame, std::string_view split,
                      const std::vector<std::string>& source_stages) {
  // The stage is a hard condition: the held-out exception below relaxes only the split.
  if (std::find(source_stages.begin(), source_stages.end(), frame.evaluation_stage) ==
      source_stages.end()) {
    return false;
  }
  const bool heldout_frame = frame.split == "heldout" && frame.evaluation_stage == "heldout";
  return frame.split == split || heldout_frame;
}

// The ids are views into the candidate's own frames, so the set must not outlive the candidate or
// a change to its frame list.
std::set<std::string_view> scored_example_ids(const ObjectiveSetRecord& objective_set,
                                              const std::set<std::string>& declared,
                                              const CandidateRecord& candidate,
                                              std::string_view split,
                                              const std::vector<std::string>& source_stages) {
  std::set<std::string_view> scored;
  for (const auto& frame : candidate.sensor_frames) {
    // An example already found is skipped before its scores are built again; one scored frame is
    // enough.
    if (scored.contains(frame.example_id) || !frame_counts_for(frame, split, source_stages)) {
      continue;
    }
    if (!score_records_for_vector_frame(objective_set, declared, frame).empty()) {
      scored.insert(frame.example_id);
    }
  }
  return scored;
}

}  // namespace

// Narrows `rows` to those for which both candidates have a scored frame, in the order given.
// Without it, a row measured for one side only would make score_vector_for_candidate fail for the
// other. An unreadable row id fails the whole call, and repeated rows pass through to be refused
// there.
Result<std::vector<Json>> rows_scored_by_both(const ObjectiveSetRecord& objective_set,
                                              const std::vector<Json>& rows,
                                              std::string_view split,
                                              const CandidateRecord& challenger,
                                              const std::vector<std::string>& challenger_stages,
                                              const CandidateRecord& incumbent,
                                              const std::vector<std::string>& incumbent_stages) {
  std::set<std::string> declared;
  for (const auto& objective : objective_set.objectives) declared.insert(objective.name);
  const auto by_challenger =
      scored_example_ids(objective_set, declared, challenger, split, challenger_stages);
  const auto by_incumbent =
      scored_example_ids(objective_set, declared, incumbent, split, incumbent_stages);
  std::vector<Json> both;
  for (const Json& row : rows) {
    QUARN_TRY(const auto id, row_example_id(row));
    if (by_challenger.contains(id) && by_incumbent.contains(id)) both.push_back(row);
  }
  return both;
}

// Builds the vector only when the material is complete and unambiguous: at least one row, no
// repeated row id, and exactly one distinct payload per row. Each departure is returned as an
// invariant error and not filled in with a default.
Result<ScoreVectorRecord> score_vector_for_candidate(const ObjectiveSetRecord& objective_set,
                                                     const CandidateRecord& candidate,
                                                     const std::vector<Json>& rows,
                                                     std::string_view split,
                                                     const std::vector<std::string>& source_stages,
                                                     std::string_view evaluation_stage) {
  const std::string subject = fmt::format("candidate={} split={} evaluation_stage={}",
                                          candidate.candidate_id, split, evaluation_stage);
  std::vector<std::string> requested;
  for (const Json& row : rows) {
    QUARN_TRY(auto id, row_example_id(row));
    requested.push_back(std::move(id));
  }
  {
    // A repeated row would append its scores twice and weigh double in the vector.
    std::set<std::string> seen;
    for (const auto& id : requested) {
      if (!seen.insert(id).second) {
        return OptimizerError::invariant(
            fmt::format("score vector for {} requested duplicate row {}", subject, id));
      }
    }
  }
  std::set<std::string> declared;
  for (const auto& objective : objective_set.objectives) declared.insert(objective.name);
  const std::string stages = quoted_list(source_stages);
  // Checked apart because the row loop below would not run at all for an empty request and so
  // would report nothing missing.
  if (requested.empty()) {
    return OptimizerError::invariant(
        fmt::format("missing score vector material for {} source_stages={}; no declared objective "
                    "scores matched {} requested rows",
                    subject, stages, 0));
  }
  const auto is_source_stage = [&](const std::string& stage) {
    return std::find(source_stages.begin(), source_stages.end(), stage) != source_stages.end();
  };
  // Frames by example id, in stored order, so each row looks only at its own.
  std::map<std::string_view, std::vector<const SensorFrame*>> frames_by_example;
  // The keys are views into the candidate's frames and the values point at them, so neither is
  // copied; the candidate must stay unchanged while the map is in use.
  for (const auto& frame : candidate.sensor_frames) {
    frames_by_example[frame.example_id].push_back(&frame);
  }
  // A lasting empty list lets `row_frames` bind by reference in both cases, with no copy of the
  // listed frames.
  static const std::vector<const SensorFrame*> kNoFrames;
  std::vector<ScoreRecord> scores;
  std::uint64_t deduped = 0;
  for (const auto& row_id : requested) {
    const auto listed = frames_by_example.find(row_id);
    const auto& row_frames = listed == frames_by_example.end() ? kNoFrames : listed->second;
    // Payloads by material key; the earliest frame of a payload is kept.
    std::map<std::string, std::vector<ScoreRecord>> payloads;
    std::vector<std::string> payload_order;
    std::uint64_t matches = 0;
    for (const SensorFrame* frame_pointer : row_frames) {
      const SensorFrame& frame = *frame_pointer;
      if (!is_source_stage(frame.evaluation_stage)) continue;
      // The same split rule as in frame_counts_for. The two have to agree, or rows_scored_by_both
      // could pass on a row for which this loop finds nothing.
      const bool heldout_frame = frame.split == "heldout" && frame.evaluation_stage == "heldout";
      if (frame.split != split && !heldout_frame) continue;
      // Counted before the scores are looked at, so a matching frame without declared scores still
      // adds to the duplicate count below.
      ++matches;
      auto records = score_records_for_vector_frame(objective_set, declared, frame);
      if (records.empty()) continue;
      std::vector<std::string> keys;
      for (const auto& record : records) keys.push_back(score_record_material_key(record));
      // Sorting makes the frame key independent of score order: a frame listing objectives b, a
      // equals one listing a, b with the same sources and values.
      std::sort(keys.begin(), keys.end());
      std::string frame_key;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // A different separator from the zero byte inside each key, so the borders between records
        // and between fields stay distinct.
        if (i > 0) frame_key.push_back('\x01');
        frame_key += keys[i];
      }
      if (payloads.emplace(frame_key, std::move(records)).second) {
        payload_order.push_back(frame_key);
      }
    }
    // Counts the frames beyond the first: three matching frames for a row add 2.
    if (matches > 1) deduped += matches - 1;
    if (payloads.empty()) {
      return OptimizerError::invariant(
          fmt::format("missing score vector material for {} source_stages={}; no declared "
                      "objective scores matched requested row {}",
                      subject, stages, row_id));
    }
    // Repeated measurements are accepted only if they agree. Frames scoring the same objective and
    // source 0.5 and 0.7 give two payloads, and the call fails instead of choosing one.
    if (payloads.size() > 1) {
      return OptimizerError::invariant(
          fmt::format("conflicting score vector material for {} source_stages={}; requested row "
                      "{} matched {} distinct score payloads",
                      subject, stages, row_id, payloads.size()));
    }
    // Exactly one payload is left after the two checks above, so begin() is the only entry.
    auto& records = payloads.begin()->second;
    scores.insert(scores.end(), records.begin(), records.end());
  }
  Json requested_json = Json::array();
  for (const auto& id : requested) requested_json.push_back(id);
  Json stages_json = Json::array();
  for (const auto& stage : source_stages) stages_json.push_back(stage);
  Json metadata = Json::object({
      {"deduped_duplicate_frame_count", deduped},
      {"requested_example_ids", std::move(requested_json)},
      {"row_count", requested.size()},
      {"source", "gepa.decision_bridge"},
      {"source_stages", std::move(stages_json)},
  });
  ScoreVectorRecord vector =
      ScoreVectorRecord::from_scores(objective_set, candidate.candidate_id, std::string(split),
                                     std::string(evaluation_stage), scores, std::move(metadata));
  {
    // Compares the ids the finished vector reports with those requested. The ordered set makes the
    // message list the missing ids in byte order.
    const std::set<std::string> covered(vector.example_ids.begin(), vector.example_ids.end());
    std::set<std::string> missing;
    for (const auto& id : requested) {
      if (!covered.contains(id)) missing.insert(id);
    }
    if (!missing.empty()) {
      return OptimizerError::invariant(
          fmt::format("score vector for {} is missing requested rows {}", subject,
                      quoted_list(std::vector<std::string>(missing.begin(), missing.end()))));
    }
  }
  if (!vector.missing_objectives.empty()) {
    return OptimizerError::invariant(fmt::format("score vector for {} is missing objectives {}",
                                                 subject,
                                                 quoted_list(vector.missing_objectives)));
  }
  // Callers can rely on a returned vector having a selection score, so two vectors built here do
  // not meet the "needs selection scores" errors further down.
  if (!vector.selection_score) {
    return OptimizerError::invariant(
        fmt::format("score vector for {} has no selection objective {}", subject,
                    text::quoted_literal(objective_set.selection_objective)));
  }
  return vector;
}

// A value that is not an object gives an empty map, and members that are not numbers, null
// included, are dropped instead of read as zero.
std::map<std::string, double> objective_values_as_f64(const Json& values) {
  std::map<std::string, double> out;
  if (!values.is_object()) return out;
  for (const auto& item : values.items()) {
    if (item.value().is_number()) out[item.key()] = item.value().get<double>();
  }
  return out;
}

// When an example id occurs more than once, the last reward in the list stands.
std::map<std::string, double> scores_by_example(const std::vector<RolloutScore>& scores) {
  std::map<std::string, double> out;
  for (const auto& score : scores) out[score.example_id] = score.reward;
  return out;
}

// Solved means a reward strictly above zero, so 0.0 does not count. For one example with rewards
// 0.4 and then 0.0 this keeps 0.4, while scores_by_example ends with 0.0.
std::map<std::string, double> solved_examples(const std::vector<RolloutScore>& scores) {
  std::map<std::string, double> out;
  for (const auto& score : scores) {
    if (score.reward > 0.0) out[score.example_id] = score.reward;
  }
  return out;
}

// Uses the same threshold as solved_examples but collects task ids, so several solved examples of
// one task give one entry.
std::set<std::string> candidate_solved_task_ids(const std::vector<RolloutScore>& scores) {
  std::set<std::string> out;
  for (const auto& score : scores) {
    if (score.reward > 0.0) out.insert(score.task_id);
  }
  return out;
}

// ---- Comparison and acceptance preference ----

namespace {

// The fields shared by both kinds of decision. Each caller adds its own `decision_source` and
// outcome fields afterwards; a missing selection score appears here as null.
Json base_decision_score(const ScoreVectorComparisonRequest& request,
                         const ParetoComparisonRecord& comparison) {
  const auto& set = request.objective_set;
  return Json::object({
      {"schema_version", "gepa_decision_score.v1"},
      {"selection_objective", set.selection_objective},
      {"objective_set_id", set.objective_set_id},
      {"objective_set_hash", set.objective_set_hash},
      {"frontier_type", set.frontier_type},
      {"split", std::string(request.split)},
      {"evaluation_stage", std::string(request.evaluation_stage)},
      {"comparison_result", comparison.result},
      {"comparison", comparison.to_json()},
      {"challenger_score_vector_id", request.challenger.score_vector_id},
      {"incumbent_score_vector_id", request.incumbent.score_vector_id},
      {"challenger_selection_score", number_or_null(request.challenger.selection_score)},
      {"incumbent_selection_score", number_or_null(request.incumbent.selection_score)},
  });
}

}  // namespace

// "Any-Objective-Improved" and "any_objective_improved" name the same criterion. An unknown or
// empty word falls back to "primary_improvement", which looks at the selection objective alone.
std::string normalize_gepa_acceptance_criterion(std::string_view criterion) {
  std::string canonical = canonical_word(criterion, true);
  for (const char* known : {"protected_objective_guard", "any_objective_improved",
                            "improvement_or_equal", "primary_or_objective"}) {
    if (canonical == known) return canonical;
  }
  return "primary_improvement";
}

// Differences turned so that positive is better for each objective: a minimized value going from
// 0.8 to 0.6 gives about 0.2. An objective without a value on either side is left out, not counted
// as zero.
std::map<std::string, double> objective_deltas_for_vectors(const ObjectiveSetRecord& objective_set,
                                                           const ScoreVectorRecord& challenger,
                                                           const ScoreVectorRecord& incumbent) {
  std::map<std::string, double> deltas;
  for (const auto& spec : objective_set.objectives) {
    const auto challenger_value = challenger.objective_value(spec.name);
    const auto incumbent_value = incumbent.objective_value(spec.name);
    if (!challenger_value || !incumbent_value) continue;
    const double sign = normalize_gepa_objective_direction(spec.direction) == "minimize" ? -1.0 : 1.0;
    deltas[spec.name] = (*challenger_value - *incumbent_value) * sign;
  }
  return deltas;
}

// Only a strictly larger delta replaces the best, so among equals the name first in byte order is
// reported: a 0.1, b 0.3, c 0.3 gives b. An empty map gives an empty name and 0.0.
std::pair<std::string, double> best_objective_delta(const std::map<std::string, double>& deltas) {
  if (deltas.empty()) return {std::string(), 0.0};
  auto best = deltas.begin();
  for (auto it = std::next(deltas.begin()); it != deltas.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  return {best->first, best->second};
}

std::vector<std::string> protected_objectives(const GepaObjectiveAcceptanceConfig& settings) {
  std::vector<std::string> out;
  for (const auto& name : settings.protected_objectives) {
    std::string entry = trimmed(name);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// Decides by the named criterion alone; the Pareto comparison is only recorded in the result.
// `selection_delta` must already be turned so that positive is better, as compare_score_vectors
// does.
Result<ScoreVectorPreference> acceptance_preference_from_vectors(
    double selection_delta, const ScoreVectorComparisonRequest& request,
    const ParetoComparisonRecord& comparison, bool both_selection_scores,
    std::string_view criterion_text, const GepaObjectiveAcceptanceConfig& objective_acceptance) {
  const std::string criterion = normalize_gepa_acceptance_criterion(criterion_text);
  // Checked before the criterion is applied, because the caller passes a delta of 0.0 when a score
  // is missing, which would otherwise read as "unchanged".
  if (!both_selection_scores) {
    return OptimizerError::invariant(
        fmt::format("acceptance criterion {} needs selection scores for split={} evaluation_stage={}",
                    criterion, request.split, request.evaluation_stage));
  }
  // A negative or NaN margin becomes zero, so it can neither loosen the strict test nor make the
  // comparisons below false throughout.
  const double margin =
      (std::isnan(request.margin) || request.margin < 0.0) ? 0.0 : request.margin;
  // Defaults for unset values only: some objective must gain at least 0.05, and a guarded one may
  // lose up to 0.1.
  const double min_delta = objective_acceptance.min_objective_delta.value_or(0.05);
  const double tolerance = objective_acceptance.objective_regression_tolerance.value_or(0.1);
  std::map<std::string, double> deltas;
  bool accepted = false;
  std::string reason;
  if (criterion == "primary_improvement") {
    // The margin raises the bar here: with margin 0.02, a gain of exactly 0.02 is refused, since
    // it must also exceed the epsilon.
    accepted = selection_delta > kScoreEpsilon + margin;
    reason = accepted ? "primary_improvement" : "primary_not_improved";
  } else if (criterion == "improvement_or_equal") {
    // Here the margin is an allowance: with margin 0.02, a loss of 0.02 is still accepted.
    accepted = selection_delta >= -kScoreEpsilon - margin;
    reason = accepted ? "primary_improvement_or_equal" : "primary_regressed";
  } else {
    deltas = objective_deltas_for_vectors(request.objective_set, request.challenger,
                                          request.incumbent);
    // A gain in the selection objective settles the matter at once. The other objectives and the
    // guard are weighed only when it did not gain enough.
    if (selection_delta > kScoreEpsilon + margin) {
      accepted = true;
      reason = "primary_improvement";
    } else if (deltas.empty()) {
      reason = "no_objective_scores";
    } else {
      // Example with the default limits and no protected names: deltas of cost -0.15 and style 0.2
      // are refused, since -0.15 is below -0.1. Under "any_objective_improved" the same deltas are
      // accepted with reason "objective_improvement:style".
      const auto [best_name, best] = best_objective_delta(deltas);
      bool regressed = false;
      // The two other criteria that reach this point, "protected_objective_guard" and
      // "primary_or_objective", are handled alike.
      if (criterion != "any_objective_improved") {
        auto guarded = protected_objectives(objective_acceptance);
        // With no usable protected name, each objective that has a delta is guarded, the selection
        // objective included.
        if (guarded.empty()) {
          for (const auto& [name, delta] : deltas) guarded.push_back(name);
        }
        for (const auto& name : guarded) {
          // A protected name without a delta counts as unchanged.
          const auto found = deltas.find(name);
          const double delta = found == deltas.end() ? 0.0 : found->second;
          // A delta that is not a number counts as a regression.
          if (!(delta >= -tolerance)) {
            regressed = true;
            break;
          }
        }
      }
      // The guard is tested before the gain, so a large improvement elsewhere does not make up for
      // a guarded loss.
      if (regressed) {
        reason = "protected_objective_regression";
      } else if (best >= min_delta) {
        accepted = true;
        reason = "objective_improvement:" + best_name;
      } else {
        reason = "objective_delta_below_threshold";
      }
    }
  }
  Json decision = base_decision_score(request, comparison);
  // Reports the names as configured, not the trimmed list or the fallback to the compared
  // objectives that the guard used.
  Json guarded_json = Json::array();
  for (const auto& name : objective_acceptance.protected_objectives) guarded_json.push_back(name);
  decision["decision_source"] = "acceptance_criterion";
  decision["acceptance_criterion"] = criterion;
  decision["acceptance_reason"] = reason;
  decision["accepted"] = accepted;
  decision["selection_delta"] = number_or_null(selection_delta);
  decision["primary_delta"] = number_or_null(selection_delta);
  decision["margin"] = margin;
  // Stays empty for the two criteria that look only at the selection objective, as the deltas are
  // not computed for them.
  decision["objective_deltas"] = json_of(deltas);
  decision["candidate_objectives"] =
      json_of(objective_values_as_f64(request.challenger.objective_values));
  decision["parent_objectives"] = json_of(objective_values_as_f64(request.incumbent.objective_values));
  decision["objective_acceptance"] = Json::object({
      {"min_objective_delta", number_or_null(min_delta)},
      {"objective_regression_tolerance", number_or_null(tolerance)},
      {"protected_objectives", std::move(guarded_json)},
  });
  ScoreVectorPreference out;
  out.accepted = accepted;
  out.reason = reason;
  out.comparison_result = comparison.result;
  out.decision_score = std::move(decision);
  out.metadata = Json::object({{"decision_source", "acceptance_criterion"},
                               {"acceptance_criterion", criterion},
                               {"acceptance_reason", reason},
                               {"comparison_result", comparison.result}});
  return out;
}

// Decides whether the challenger replaces the incumbent. With an acceptance criterion in the
// request, that criterion decides; otherwise the Pareto result does, and the selection score
// settles only mixed or incomparable vectors.
Result<ScoreVectorPreference> compare_score_vectors(const ScoreVectorComparisonRequest& request) {
  const auto& set = request.objective_set;
  const double sign = selection_objective_direction(set);
  const ParetoComparisonRecord comparison = ParetoComparisonRecord::from_vectors(
      set, set.frontier_type, std::string(request.split), std::string(request.evaluation_stage),
      request.challenger, request.incumbent, Json::object({{"source", "gepa.decision_bridge"}}));
  const bool both = request.challenger.selection_score && request.incumbent.selection_score;
  // The 0.0 only fills the slot when a score is missing. The paths that decide by the delta check
  // `both` first, and the decision record writes null instead.
  const double delta =
      both ? (*request.challenger.selection_score - *request.incumbent.selection_score) * sign
           : 0.0;
  if (request.acceptance_criterion) {
    // Stands in for absent settings so that the defaults apply; it lives until the call has
    // returned.
    const GepaObjectiveAcceptanceConfig unset{};
    return acceptance_preference_from_vectors(
        delta, request, comparison, both, *request.acceptance_criterion,
        request.objective_acceptance != nullptr ? *request.objective_acceptance : unset);
  }
  bool accepted = false;
  const std::string& result = comparison.result;
  if (result == "challenger_dominates") {
    accepted = true;
  } else if (result == "incumbent_dominates" || result == "tie") {
    // A tie is not accepted here, but the result name is passed on, so a caller can treat it
    // differently, as the train pick does.
    accepted = false;
  } else if (result == "mixed" || result == "incomparable") {
    if (!both) {
      return OptimizerError::invariant(
          fmt::format("score-vector comparison result={} needs selection scores for split={} "
                      "evaluation_stage={}",
                      result, request.split, request.evaluation_stage));
    }
    // The request's margin plays no part on this path; only the epsilon has to be exceeded.
    accepted = delta > kScoreEpsilon;
  } else {
    // A result name not handled above is an error and not a silent refusal, so a new name needs a
    // branch here.
    return OptimizerError::invariant(
        fmt::format("unknown score-vector comparison result={} for split={} evaluation_stage={}",
                    result, request.split, request.evaluation_stage));
  }
  Json decision = base_decision_score(request, comparison);
  decision["decision_source"] = "score_vector";
  decision["selection_delta"] = both ? number_or_null(delta) : Json(nullptr);
  decision["direction"] = sign < 0 ? "minimize" : "maximize";
  ScoreVectorPreference out;
  out.accepted = accepted;
  out.reason = fmt::format("score-vector comparison result={} selection_objective={}", result,
                           set.selection_objective);
  out.comparison_result = result;
  out.decision_score = std::move(decision);
  out.metadata =
      Json::object({{"decision_source", "score_vector"}, {"comparison_result", result}});
  return out;
}

// A refusal for two candidates with no row in common. It works without vectors, since
// score_vector_for_candidate refuses an empty row list, and so the decision carries only the
// result name and no scores.
ScoreVectorPreference preference_without_shared_rows(const ObjectiveSetRecord& objective_set) {
  ScoreVectorPreference out;
  out.accepted = false;
  out.comparison_result = std::string(kNoSharedRowsResult);
  out.reason = fmt::format("score-vector comparison result={} selection_objective={}",
                           out.comparison_result, objective_set.selection_objective);
  out.decision_score = Json::object({{"comparison_result", out.comparison_result}});
  out.metadata = Json::object(
      {{"decision_source", "score_vector"}, {"comparison_result", out.comparison_result}});
  return out;
}

// ---- Best train candidate ----

bool is_frontier_eligible(const CandidateRecord& candidate) {
  // Needs a train reward and stored train scores as well as standing: the seed qualifies by its
  // source, other candidates by one of the two statuses.
  return candidate.train_reward.has_value() && !candidate.train_scores.empty() &&
         (candidate.source == kSeedSource || candidate.status == kStatusFullTrainEvaluated ||
          candidate.status == kStatusAccepted);
}

namespace {

// Shared by the weighing and by the memo's staleness check, so both agree on which frames matter.
// The static list lets callers hold the reference.
const std::vector<std::string>& train_parent_source_stages() {
  static const std::vector<std::string> kSourceStages = {"seed_full_train",
                                                         "candidate_full_train"};
  return kSourceStages;
}

// The best train candidate once `candidates[index]` is weighed against
// `best`, the best of the candidates before it.
Result<std::optional<std::size_t>> weigh_train_candidate(
    const std::vector<CandidateRecord>& candidates, std::size_t index,
    std::optional<std::size_t> best, const ObjectiveSetRecord& objective_set,
    std::string_view split, const std::vector<Json>& train_rows) {
  const auto& kSourceStages = train_parent_source_stages();
  constexpr std::string_view kStage = "train_parent_selection";
  // An ineligible candidate leaves the best as it is, and its frames are not read. The first
  // eligible one becomes best unopposed, without its vector being built.
  if (!is_frontier_eligible(candidates[index])) return best;
  if (!best) return std::optional<std::size_t>(index);
  // If the challenger has scores for rows 1 to 3 and the best for rows 2 to 4, only rows 2 and 3
  // are compared.
  QUARN_TRY(const auto rows,
            rows_scored_by_both(objective_set, train_rows, split, candidates[index],
                                kSourceStages, candidates[*best], kSourceStages));
  // Nothing measured on both: the earlier candidate keeps its place.
  if (rows.empty() && !train_rows.empty()) return best;
  // An empty train list is not taken as "nothing shared": it goes on to the vector builder, which
  // returns an error for it.
  const auto& compared = train_rows.empty() ? train_rows : rows;
  QUARN_TRY(auto challenger, score_vector_for_candidate(objective_set, candidates[index],
                                                        compared, split, kSourceStages, kStage));
  QUARN_TRY(auto incumbent, score_vector_for_candidate(objective_set, candidates[*best],
                                                       compared, split, kSourceStages, kStage));
  // No criterion, no acceptance settings and a zero margin, so the Pareto result decides.
  const ScoreVectorComparisonRequest request{objective_set, split, kStage, challenger,
                                             incumbent,     std::nullopt, nullptr, 0.0};
  QUARN_TRY(auto preference, compare_score_vectors(request));
  // On a tie the later candidate takes the place, so the order of the list affects the pick.
  if (preference.comparison_result == "tie" || preference.accepted) {
    return std::optional<std::size_t>(index);
  }
  return best;
}

}  // namespace

// One pass in list order, each candidate meeting only the best so far. Pairs may be compared on
// different shared rows, so reordering the candidates can change the answer. The result is empty
// when none is eligible.
Result<std::optional<std::size_t>> select_best_train_candidate(
    const std::vector<CandidateRecord>& candidates, const ObjectiveSetRecord& objective_set,
    std::string_view split, const std::vector<Json>& train_rows) {
  std::optional<std::size_t> best;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    QUARN_TRY(best, weigh_train_candidate(candidates, index, best, objective_set, split,
                                          train_rows));
  }
  return best;
}

// Tells whether a remembered weighing still holds for the candidate now at that position, and on
// success moves the remembered frame marks forward. A changed id or eligibility makes it stale.
bool BestTrainCandidateMemo::still_as_weighed(Weighed& weighed, const CandidateRecord& candidate,
                                              std::string_view split) {
  const bool eligible = is_frontier_eligible(candidate);
  if (candidate.candidate_id != weighed.candidate_id || eligible != weighed.eligible) return false;
  // Weighed without its frames: they are read only once it is eligible.
  if (!eligible) return true;
  const auto& frames = candidate.sensor_frames;
  const std::size_t had = weighed.frame_count;
  // A shorter list, or a different id at either end of the remembered stretch, means the frames
  // are not the ones weighed. Testing `had` first keeps the index had - 1 from wrapping at zero.
  if (frames.size() < had || (had > 0 && (frames.front().sensor_frame_id != weighed.first_frame_id ||
                                          frames[had - 1].sensor_frame_id != weighed.last_frame_id))) {
    return false;
  }
  // A frame never changes once in the list, which only grows at its end: the
  // frames added since count only when the train comparison reads them.
  const auto& stages = train_parent_source_stages();
  for (std::size_t i = had; i < frames.size(); ++i) {
    // A new frame from another stage leaves the entry valid; one from a full-train stage with the
    // same split may change the vector, so the candidate has to be weighed again.
    if (frame_counts_for(frames[i], split, stages)) return false;
  }
  // Moves the marks past the frames just checked, so the next call examines only those added
  // later.
  weighed.frame_count = frames.size();
  if (!frames.empty()) {
    weighed.first_frame_id = frames.front().sensor_frame_id;
    weighed.last_frame_id = frames.back().sensor_frame_id;
  }
  return true;
}

// Gives the pick of select_best_train_candidate without repeating comparisons whose inputs are
// unchanged. Entry i of `weighed_` holds the best after candidates 0 to i.
Result<std::optional<std::size_t>> BestTrainCandidateMemo::select(
    const std::vector<CandidateRecord>& candidates, const ObjectiveSetRecord& objective_set,
    std::string_view split, const std::vector<Json>& train_rows) {
  // The remembered answers depend on the objectives, the split and the row contents, so a change
  // in one of them discards them all.
  if (!objective_set_ || !(*objective_set_ == objective_set) || split_ != split ||
      train_rows_ != train_rows) {
    weighed_.clear();
    objective_set_ = objective_set;
    split_ = std::string(split);
    train_rows_ = train_rows;
  }
  // Only an unbroken prefix can be reused, because each answer builds on the one before it: the
  // first stale entry invalidates those after it.
  std::size_t kept = 0;
  while (kept < weighed_.size() && kept < candidates.size() &&
         still_as_weighed(weighed_[kept], candidates[kept], split)) {
    ++kept;
  }
  // Cut before weighing starts, so an early return on error leaves only valid entries. This also
  // drops entries past the end of a shortened candidate list.
  weighed_.resize(kept);
  // With five candidates and the one at index 2 changed, kept is 2: the fold resumes from the best
  // stored at index 1 and weighs indexes 2, 3 and 4.
  std::optional<std::size_t> best = kept == 0 ? std::nullopt : weighed_[kept - 1].best;
  for (std::size_t index = kept; index < candidates.size(); ++index) {
    // A failed weighing keeps what came before it: the next pick weighs this
    // candidate again.
    QUARN_TRY(best, weigh_train_candidate(candidates, index, best, objective_set, split,
                                          train_rows));
    const CandidateRecord& candidate = candidates[index];
    // Recorded only after a successful weighing, with the id, eligibility and frame marks that
    // still_as_weighed compares later.
    Weighed entry;
    entry.candidate_id = candidate.candidate_id;
    entry.eligible = is_frontier_eligible(candidate);
    entry.frame_count = candidate.sensor_frames.size();
    if (!candidate.sensor_frames.empty()) {
      entry.first_frame_id = candidate.sensor_frames.front().sensor_frame_id;
      entry.last_frame_id = candidate.sensor_frames.back().sensor_frame_id;
    }
    // The running best after this candidate, not a verdict on it: it may well name an earlier
    // index.
    entry.best = best;
    weighed_.push_back(std::move(entry));
  }
  return best;
}

}  // namespace quarn_gepa::engine
