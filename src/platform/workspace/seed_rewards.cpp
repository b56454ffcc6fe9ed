/*
 * Turns one sensor frame into its row of candidate_seed_rewards and into the JSON record that the
 * row repeats in reward_json. The record has two forms: a Json value for callers, and a text that
 * seed_reward_values assembles directly for the upserts. Both list the same nineteen members, so a
 * member added to one belongs in the other too. The upserts match values to the columns of a spec
 * by position, and some values borrow from the frame, so it must outlive the write.
 */
#include "platform/workspace/seed_rewards.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/record.hpp"
#include "platform/cache.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {

Result<Json> candidate_seed_reward_record(std::string_view run_id,
                                          const sensors::SensorFrame& frame) {
  Json record = Json::object();
  record["schema_version"] = std::string(kCandidateSeedRewardSchemaVersion);
  record["run_id"] = std::string(run_id);
  record["candidate_id"] = frame.candidate_id;
  record["seed_id"] = frame.task_id;
  record["task_id"] = frame.task_id;
  record["example_id"] = frame.example_id;
  record["split"] = frame.split;
  record["evaluation_stage"] = frame.evaluation_stage;
  record["status"] = frame.status;
  record["success_status"] = json::optional_text(frame.success_status);
  record["reward"] = json::finite_or_null(frame.reward);
  record["sensor_frame_id"] = frame.sensor_frame_id;
  record["rollout_id"] = json::optional_text(frame.rollout_id);
  record["objective_scores"] = sensors::ObjectiveScore::list_to_json(frame.objective_scores);
  // An absent side info, trace digest or failure stays in the record as a null member, so the set
  // of keys does not depend on the frame.
  record["actionable_side_info"] = frame.actionable_side_info.value_or(Json());
  record["usage"] = frame.usage;
  record["trace_digest"] = frame.trace_digest ? frame.trace_digest->to_json() : Json();
  record["failure"] = frame.failure ? frame.failure->serialize() : Json();
  record["metadata"] = frame.metadata;
  return record;
}

namespace {

// The column order is the order of the array that seed_reward_values returns; a column added,
// dropped or moved needs the same change there. The last list is the key that decides whether the
// row exists already. success_status and schema_version have no column of their own and are kept
// only inside reward_json.
const writers_sql::UpsertSpec& seed_reward_spec() {
  static const writers_sql::UpsertSpec spec{
      "candidate_seed_rewards",
      {"run_id", "candidate_id", "seed_id", "task_id", "example_id", "split", "evaluation_stage",
       "status", "reward", "sensor_frame_id", "rollout_id", "objective_scores_json",
       "actionable_side_info_json", "usage_json", "trace_digest_json", "failure_json",
       "metadata_json", "reward_json"},
      {"run_id", "candidate_id", "evaluation_stage", "seed_id"}};
  return spec;
}

// reward_json is set along with metadata_json because the record text embeds the metadata; with
// one updated alone, the row would hold two versions of it.
const writers_sql::UpsertSpec& seed_reward_metadata_spec() {
  static const writers_sql::UpsertSpec spec =
      seed_reward_spec().setting_only({"metadata_json", "reward_json"});
  return spec;
}

// An unset value gives the bare word null, while a set but empty one gives a quoted empty string,
// so the two stay distinct.
std::string optional_text_json(const std::optional<std::string>& value) {
  if (!value) return "null";
  std::string out;
  json::append_quoted(out, *value);
  return out;
}

// The compact text of candidate_seed_reward_record's value, written from the
// texts of its members (in ascending key order, as the value holds them).
std::string seed_reward_text(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // Nothing is sorted and no member text is escaped here, so each must already be valid JSON. For
  // example, key a with 1 and key b with null give {"a":1,"b":null}; an empty list gives {}.
  std::string out = "{";
  bool first = true;
  for (const auto& [key, member_text] : members) {
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, key);
    out.push_back(':');
    out.append(member_text);
  }
  out.push_back('}');
  return out;
}

// The values point at the frame's texts (and at `metadata_text`): they are
// upserted while those live.
Result<std::array<writers_sql::SqlValue, 18>> seed_reward_values(
    std::string_view run_id, const sensors::SensorFrame& frame,
    const std::string* metadata_text = nullptr) {
  using namespace writers_sql;
  static const std::string kNull = "null";
  std::string objective_scores =
      record::codec_text(record::Codec<std::vector<sensors::ObjectiveScore>>{},
                         frame.objective_scores);
  // Absent side info is stored as the JSON text null, whereas an absent trace digest or failure
  // becomes an SQL NULL in its column.
  std::string side_info = frame.actionable_side_info
                              ? cache::stable_json(*frame.actionable_side_info)
                              : kNull;
  std::string usage = cache::stable_json(frame.usage);
  std::optional<std::string> trace_digest;
  if (frame.trace_digest) trace_digest = record::record_text(*frame.trace_digest);
  std::optional<std::string> failure;
  if (frame.failure) failure = cache::stable_json(frame.failure->serialize());
  std::string own_metadata;
  if (metadata_text == nullptr) own_metadata = cache::stable_json(frame.metadata);
  // The view refers to the caller's text or to own_metadata, so own_metadata may be moved away
  // only after the record text is built.
  const std::string_view metadata = metadata_text != nullptr ? *metadata_text : own_metadata;
  std::string reward_text;
  record::append_float_text(reward_text, frame.reward);
  const std::string candidate_id = json::quoted(frame.candidate_id);
  const std::string task_id = json::quoted(frame.task_id);
  // The quoted temporaries live until the end of this full statement, by which time
  // seed_reward_text has copied them into its result.
  std::string record_text = seed_reward_text({
      {"actionable_side_info", side_info},
      {"candidate_id", candidate_id},
      {"evaluation_stage", json::quoted(frame.evaluation_stage)},
      {"example_id", json::quoted(frame.example_id)},
      {"failure", failure ? std::string_view(*failure) : std::string_view(kNull)},
      {"metadata", metadata},
      {"objective_scores", objective_scores},
      {"reward", reward_text},
      {"rollout_id", optional_text_json(frame.rollout_id)},
      {"run_id", json::quoted(run_id)},
      {"schema_version", json::quoted(kCandidateSeedRewardSchemaVersion)},
      {"seed_id", task_id},
      {"sensor_frame_id", json::quoted(frame.sensor_frame_id)},
      {"split", json::quoted(frame.split)},
      {"status", json::quoted(frame.status)},
      {"success_status", optional_text_json(frame.success_status)},
      {"task_id", task_id},
      {"trace_digest", trace_digest ? std::string_view(*trace_digest) : std::string_view(kNull)},
      {"usage", usage},
  });
  // Texts built here are moved into the array because they would die with this function; run_id
  // and the frame's own strings are only borrowed.
  return std::array<SqlValue, 18>{
      borrowed(run_id),
      borrowed(frame.candidate_id),
      borrowed(frame.task_id),
      borrowed(frame.task_id),
      borrowed(frame.example_id),
      borrowed(frame.split),
      borrowed(frame.evaluation_stage),
      borrowed(frame.status),
      real(frame.reward),
      borrowed(frame.sensor_frame_id),
      optional_borrowed(frame.rollout_id),
      std::move(objective_scores),
      std::move(side_info),
      std::move(usage),
      trace_digest ? SqlValue(std::move(*trace_digest)) : SqlValue(std::monostate{}),
      failure ? SqlValue(std::move(*failure)) : SqlValue(std::monostate{}),
      metadata_text != nullptr ? borrowed(*metadata_text) : SqlValue(std::move(own_metadata)),
      std::move(record_text)};
}

}  // namespace

Status upsert_candidate_seed_reward_conn(sqlite::Connection& connection, std::string_view run_id,
                                         const sensors::SensorFrame& frame) {
  QUARN_TRY(auto values, seed_reward_values(run_id, frame));
  return writers_sql::upsert_once(connection, seed_reward_spec(), values);
}

Status upsert_candidate_seed_reward_tx(RowWriter& tx, std::string_view run_id,
                                       const sensors::SensorFrame& frame,
                                       const std::string* metadata_text, bool only_metadata) {
  // A given metadata_text goes unchecked into both metadata_json and reward_json, so it must match
  // what cache::stable_json writes for frame.metadata. Either spec gets the same 18 values.
  QUARN_TRY(auto values, seed_reward_values(run_id, frame, metadata_text));
  return writers_sql::upsert(tx, only_metadata ? seed_reward_metadata_spec() : seed_reward_spec(),
                             values);
}

}  // namespace quarn_optimizer_platform::workspace
