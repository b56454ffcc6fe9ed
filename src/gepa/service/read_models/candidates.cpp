/*
 * Turns stored candidate records into the JSON documents and pages that a reader asks for.
 * project_candidate maps one record to one document and rebuilds the seed rewards from sensor
 * frames or score lists when the record has none of its own. candidate_list_page projects first,
 * so its filters and sort keys act on the projected fields, and passes the sorted rows to
 * paginate. seed_reward_page filters, sorts and pages reward rows handed in by the caller. The
 * sorts are stable, so rows that tie keep their incoming order.
 */
#include "gepa/service/read_models.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <utility>

#include "gepa/run/projections.hpp"
#include "gepa/service/read_models/internal.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::service {
namespace {

namespace detail = read_models_detail;
using quarn_optimizer_platform::json::non_negative_integer;

bool is_non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

using detail::member;
using detail::member_or_null;

// Integers are widened to double, so a stored 1 comes out as 1.0. A missing or non-numeric value
// becomes null rather than 0, which would read as a real score.
Json number_or_null(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found != nullptr && found->is_number() ? Json(found->get<double>()) : Json(nullptr);
}

// The group of a frame by its evaluation stage: the full-train evaluations
// of the seed and of a proposal answer one question and share "train".
std::string seed_reward_group(const Json& frame) {
  const Json* stage = member(frame, "evaluation_stage");
  // A frame without a textual stage is still kept, under "unknown", so it is not lost from the
  // rewards.
  if (stage == nullptr || !stage->is_string()) return "unknown";
  const auto& text = stage->get_ref<const std::string&>();
  if (text == "seed_full_train" || text == "candidate_full_train") return "train";
  if (text == "candidate_minibatch") return "minibatch";
  // Any other stage names its own group.
  return text;
}

// Copies a fixed choice of keys, so whatever else a frame holds stays out of the row. The task id
// is written as seed_id too, which the later filters and sorts rely on.
Json frame_row(const Json& frame) {
  Json row = Json::object();
  row["seed_id"] = std::string(detail::text_member(frame, "task_id"));
  // These keys are copied whenever they are present, even with a null value; the optional details
  // in the next loop are dropped when null.
  for (const char* key : {"task_id", "example_id", "split", "evaluation_stage", "reward", "status",
                          "success_status", "sensor_frame_id", "rollout_id"}) {
    if (const Json* value = member(frame, key)) row[key] = *value;
  }
  for (const char* key :
       {"actionable_side_info", "objective_scores", "usage", "trace_digest", "artifact_refs"}) {
    const Json* value = member(frame, key);
    if (value != nullptr && !value->is_null()) row[key] = *value;
  }
  const Json* frame_metadata = member(frame, "metadata");
  if (frame_metadata != nullptr && frame_metadata->is_object()) {
    Json metadata = Json::object();
    for (const char* key : {"summary", "reward_details", "rollout_trace", "rollout_trace_artifact_refs"}) {
      if (const Json* value = member(*frame_metadata, key)) metadata[key] = *value;
    }
    // Metadata with none of the four keys adds no member, rather than an empty object.
    if (!metadata.empty()) row["metadata"] = std::move(metadata);
  }
  return row;
}

// Picks one readable text for the program: the first of the three keys that the payload holds,
// else the whole payload as compact JSON.
std::string program_text(const Json& record) {
  const Json* payload = member(record, "payload");
  if (payload == nullptr || payload->is_null()) return "";
  if (is_non_empty_object(*payload)) {
    for (const char* key : {"instructions", "prompt", "system"}) {
      const Json* value = member(*payload, key);
      if (value == nullptr) continue;
      if (value->is_string()) return value->get<std::string>();
      // The first key present decides, even when it is not a string. With {"instructions": ["a"],
      // "prompt": "b"} the prompt is not tried and the whole payload is written out.
      break;
    }
  }
  return quarn_optimizer_platform::json::write_compact(*payload);
}

// The record's own generation wins over the one in its acceptance metadata. A value that is not a
// non-negative integer counts as absent, so the search goes on and ends at 0.
std::uint64_t candidate_generation(const Json& record) {
  if (const Json* generation = member(record, "generation")) {
    if (const auto value = non_negative_integer(*generation)) return *value;
  }
  if (const Json* metadata = member(record, "acceptance_metadata")) {
    if (const Json* generation = member(*metadata, "generation")) {
      if (const auto value = non_negative_integer(*generation)) return *value;
    }
  }
  return 0;
}

std::int64_t generation_key(const Json& document) {
  const Json* value = member(document, "generation");
  if (value == nullptr) return 0;
  // The unsigned test has to come first, because is_number_integer also holds for unsigned numbers
  // and would send a value above the int64 maximum into a signed read. Such a value, 2^63 for
  // instance, sorts as 0, just like a missing one.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

// Negative infinity puts candidates without a score first in ascending order and last in
// descending order.
double score_key(const Json& document, std::string_view key) {
  const Json* value = member(document, key);
  if (value == nullptr || !value->is_number()) return -std::numeric_limits<double>::infinity();
  return value->get<double>();
}

// Ids and generations compare directly. Scores are doubles, whose comparison gives a partial
// ordering, so that result is mapped by hand to the weak ordering returned here.
std::weak_ordering compare_candidates(const Json& left, const Json& right, CandidateSort::Key key) {
  switch (key) {
    case CandidateSort::Key::CandidateId:
      return detail::text_member(left, "candidate_id") <=> detail::text_member(right, "candidate_id");
    case CandidateSort::Key::Generation:
      return generation_key(left) <=> generation_key(right);
    case CandidateSort::Key::TrainScore:
    case CandidateSort::Key::HeldoutScore: {
      const char* name = key == CandidateSort::Key::TrainScore ? "train_score" : "heldout_score";
      const auto order = score_key(left, name) <=> score_key(right, name);
      if (order == std::partial_ordering::less) return std::weak_ordering::less;
      if (order == std::partial_ordering::greater) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;  // equal, or not comparable
    }
  }
  return std::weak_ordering::equivalent;
}

// Has three outcomes: keep accepted, keep not accepted, or no filter. An unrecognised value means
// no filter and raises no error, unlike an unknown sort.
std::optional<bool> accepted_filter(const QueryMap& query) {
  const auto found = query.find("accepted");
  if (found == query.end()) return std::nullopt;
  const std::string value = normalize_key(found->second);
  if (value == "1" || value == "yes" || value == "true") return true;
  if (value == "0" || value == "no" || value == "false") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> generation_filter(const QueryMap& query) {
  const auto found = query.find("generation");
  if (found == query.end()) return std::nullopt;
  return parse_unsigned_decimal(found->second);
}

// Null means the parameter is absent, which differs from present but empty. The pointer refers
// into the map, so it must not outlive the query.
const std::string* query_value(const QueryMap& query, const char* name) {
  const auto found = query.find(name);
  return found == query.end() ? nullptr : &found->second;
}

// A missing or non-string member equals nothing, not even an empty value, so a filter drops the
// rows that lack its key.
bool text_equals(const Json& row, const char* key, std::string_view value) {
  const Json* found = member(row, key);
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == value;
}

}  // namespace

// Gives score entries the basic shape of a frame row, so both sources can share a group. The stage
// member holds the group's name, such as "train", because a score entry's own stage is not
// consulted.
std::vector<Json> seed_reward_rows_from_score_values(const Json& entries, std::string_view group) {
  std::vector<Json> rows;
  if (!entries.is_array()) return rows;
  for (const auto& entry : entries) {
    const std::string task_id(detail::text_member(entry, "task_id"));
    Json row = Json::object();
    row["seed_id"] = task_id;
    row["task_id"] = task_id;
    row["example_id"] = member_or_null(entry, "example_id");
    row["evaluation_stage"] = std::string(group);
    row["reward"] = member_or_null(entry, "reward");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Groups the frames by stage, then fills gaps from the score lists. If all frames are from
// "candidate_minibatch" and both lists exist, "minibatch" comes from the frames and "train" from
// train_scores.
Json candidate_seed_rewards_from_value(const Json& record) {
  std::map<std::string, std::vector<Json>> groups;
  if (const Json* frames = member(record, "sensor_frames"); frames != nullptr && frames->is_array()) {
    for (const auto& frame : *frames) groups[seed_reward_group(frame)].push_back(frame_row(frame));
  }
  // Score lists stand in for a group only when no frame fell into it.
  for (const auto& [group, key] : {std::pair{"minibatch", "minibatch_scores"}, std::pair{"train", "train_scores"}}) {
    if (groups.count(group) != 0) continue;
    const Json* scores = member(record, key);
    if (scores == nullptr || !scores->is_array()) continue;
    auto rows = seed_reward_rows_from_score_values(*scores, group);
    // An empty list creates no group, so the result has no key for it.
    if (!rows.empty()) groups[group] = std::move(rows);
  }
  Json rewards = Json::object();
  for (auto& [group, rows] : groups) {
    std::stable_sort(rows.begin(), rows.end(), [](const Json& left, const Json& right) {
      return seed_reward_row_cmp(left, right) < 0;
    });
    rewards[group] = Json(std::move(rows));
  }
  return rewards;
}

// The engine keeps a rejected candidate's reason in its acceptance
// metadata ("primary_not_improved"); a record that names its own reason
// keeps it.
Json rejection_reason_of(const Json& record, std::string_view status) {
  // A reason of any type is passed on unchanged, whatever the status; only null counts as absent.
  if (const Json* own = member(record, "rejection_reason"); own != nullptr && !own->is_null()) {
    return *own;
  }
  if (!status.starts_with("rejected")) return nullptr;
  if (const Json* metadata = member(record, "acceptance_metadata")) {
    if (const Json* reason = member(*metadata, "acceptance_reason");
        reason != nullptr && reason->is_string()) {
      return *reason;
    }
  }
  // With no recorded reason the status itself is the answer, so a rejected candidate does not end
  // up with null.
  return std::string(status);
}

Json project_candidate(std::string_view run_id, const Json& record) {
  const std::string_view status = detail::text_member(record, "status");
  Json seed_rewards = member_or_null(record, "seed_rewards");
  // An empty object is treated like a missing one, so the rewards are rebuilt from the record.
  if (!is_non_empty_object(seed_rewards)) seed_rewards = candidate_seed_rewards_from_value(record);
  Json seed_counts = member_or_null(record, "seed_counts");
  // Counts are derived from the final rewards, so this must follow the step above and come before
  // seed_rewards is moved into the document.
  if (!is_non_empty_object(seed_counts)) seed_counts = seed_counts_from_rewards(seed_rewards);
  const Json* own_run_id = member(record, "run_id");

  Json document = Json::object();
  document["accepted"] = status == "accepted" || status == "best" || status == "frontier";
  document["candidate_id"] = std::string(detail::text_member(record, "candidate_id"));
  document["generation"] = candidate_generation(record);
  document["heldout_score"] = number_or_null(record, "heldout_reward");
  document["parent_id"] = member_or_null(record, "parent_id");
  document["program"] = program_text(record);
  document["rejection_reason"] = rejection_reason_of(record, status);
  // The caller's run id is used only when the record has no textual run id of its own.
  document["run_id"] = own_run_id != nullptr && own_run_id->is_string() ? *own_run_id : Json(std::string(run_id));
  document["seed_counts"] = std::move(seed_counts);
  document["seed_rewards"] = std::move(seed_rewards);
  document["train_score"] = number_or_null(record, "train_reward");
  return document;
}

// Without a sort parameter the order is by candidate_id. One leading "-" asks for descending
// order: "-train_score" becomes the TrainScore key with descending set, while "--train_score" is
// refused because only one dash is removed.
Result<CandidateSort> candidate_sort_from_query(const QueryMap& query) {
  const std::string* raw = query_value(query, "sort");
  std::string_view value = raw == nullptr ? std::string_view("candidate_id") : std::string_view(*raw);
  CandidateSort sort;
  if (!value.empty() && value.front() == '-') {
    sort.descending = true;
    value.remove_prefix(1);
  }
  if (value == "candidate_id") {
    sort.key = CandidateSort::Key::CandidateId;
  } else if (value == "generation") {
    sort.key = CandidateSort::Key::Generation;
  } else if (value == "train_score") {
    sort.key = CandidateSort::Key::TrainScore;
  } else if (value == "heldout_score") {
    sort.key = CandidateSort::Key::HeldoutScore;
  } else {
    // Reading raw is valid here: when it is null, value is "candidate_id" and the first branch has
    // already matched. An empty parameter or a lone "-" does end up here.
    return OptimizerError::config(
        "candidate sort must be candidate_id, generation, train_score, or heldout_score; got " +
        quarn_optimizer_platform::text::quoted_literal(*raw));
  }
  return sort;
}

void sort_candidates(std::vector<Json>& candidates, const CandidateSort& sort) {
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Json& left, const Json& right) {
    const auto order = compare_candidates(left, right, sort.key);
    // Descending flips the comparison instead of reversing the sorted list, so ties keep their
    // incoming order in both directions.
    return sort.descending ? order > 0 : order < 0;
  });
}

Result<Json> candidate_list_page(std::string_view run_id, const std::vector<Json>& records,
                                 const QueryMap& query) {
  const auto accepted = accepted_filter(query);
  const auto generation = generation_filter(query);
  std::vector<Json> candidates;
  for (const auto& record : records) {
    Json document = project_candidate(run_id, record);
    if (accepted.has_value() && document["accepted"].get<bool>() != *accepted) continue;
    // The projected generation is compared, so a filter of 0 also finds records that carry no
    // usable generation.
    if (generation.has_value() && document["generation"].get<std::uint64_t>() != *generation) continue;
    candidates.push_back(std::move(document));
  }
  // The sort is checked even when no candidate is left, so a bad sort parameter fails for an empty
  // list too.
  QUARN_TRY(auto sort, candidate_sort_from_query(query));
  sort_candidates(candidates, sort);
  return paginate(std::move(candidates), query);
}

// Projects every record, with no filter and no paging. The order rests on the defaults of
// CandidateSort, so changing those changes this list.
std::vector<Json> candidates_by_id(std::string_view run_id, const std::vector<Json>& records) {
  std::vector<Json> candidates;
  candidates.reserve(records.size());
  for (const auto& record : records) candidates.push_back(project_candidate(run_id, record));
  sort_candidates(candidates, CandidateSort{});
  return candidates;
}

// A row must pass all the given filters. The rows are taken by value so that the kept ones can be
// moved out.
Json seed_reward_page(std::vector<Json> rows, const std::optional<std::string>& candidate_id,
                      const QueryMap& query) {
  const std::string* split = query_value(query, "split");
  const std::string* stage = query_value(query, "evaluation_stage");
  // The shorter name is only a fallback: when both are given, "stage" is ignored. The same holds
  // for "task_id" after "seed_id".
  if (stage == nullptr) stage = query_value(query, "stage");
  const std::string* seed = query_value(query, "seed_id");
  if (seed == nullptr) seed = query_value(query, "task_id");

  std::vector<Json> kept;
  for (auto& row : rows) {
    if (candidate_id.has_value() && !text_equals(row, "candidate_id", *candidate_id)) continue;
    if (split != nullptr && !text_equals(row, "split", *split)) continue;
    if (stage != nullptr && !text_equals(row, "evaluation_stage", *stage)) continue;
    // The seed value may match either member, whichever parameter name it came from.
    if (seed != nullptr && !text_equals(row, "seed_id", *seed) && !text_equals(row, "task_id", *seed)) {
      continue;
    }
    kept.push_back(std::move(row));
  }
  // Compares key by key and stops at the first difference, so rows are ordered by candidate, then
  // split, stage and seed.
  std::stable_sort(kept.begin(), kept.end(), [](const Json& left, const Json& right) {
    for (const char* key : {"candidate_id", "split", "evaluation_stage", "seed_id"}) {
      const auto order = detail::text_member(left, key) <=> detail::text_member(right, key);
      if (order != 0) return order < 0;
    }
    return false;
  });
  return paginate(std::move(kept), query);
}

}  // namespace quarn_gepa::service
