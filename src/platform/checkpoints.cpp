/*
 * Builds checkpoint records, converts them to and from JSON, and shrinks them for storage.
 * Construction takes the caller's input, derives the id from three of its values and stamps the
 * current time from the given clock. Writing and both ways of reading go through the one field
 * table in spec(), so a member missing there is neither saved nor restored. Compaction overwrites
 * the snapshot with a small summary object and sets a marker in both snapshot and metadata, and
 * is_compacted later looks for either marker.
 */
#include "platform/checkpoints.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/cache.hpp"

namespace quarn_optimizer_platform::checkpoints {

std::string fixed_width_rfc3339(const system::Clock& clock) {
  const auto now = clock.now();
  // Flooring, unlike truncation, keeps the remainder between 0 and 999999999 nanoseconds even
  // before 1970: -0.25 s becomes second -1 plus 750000000.
  const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - whole_seconds).count();
  std::string text = text::format_rfc3339(whole_seconds);
  // The fraction is spliced in before a final "Z", so text of any other shape is answered with the
  // fixed placeholder instead of a malformed time.
  if (text == text::kUnformattableTime || text.empty() || text.back() != 'Z') {
    return std::string(text::kUnformattableTime);
  }
  text.pop_back();
  // Zero padding to nine digits keeps the width constant: 5000 ns is written as ".000005000Z".
  return text + fmt::format(".{:09}Z", nanos);
}

std::string CheckpointRecord::checkpoint_id_for(std::uint64_t sequence_number,
                                                std::string_view kind, std::string_view status) {
  return cache::stable_id("checkpoint",
                          {std::to_string(sequence_number), std::string(kind), std::string(status)});
}

CheckpointRecord CheckpointRecord::from_input(CheckpointInput input, const system::Clock& clock) {
  CheckpointRecord out;
  out.schema_version = std::string(kCheckpointSchemaVersion);
  // This must run before the moves below, since checkpoint_kind and status are left unspecified in
  // the input once moved from.
  out.checkpoint_id =
      checkpoint_id_for(input.sequence_number, input.checkpoint_kind, input.status);
  out.sequence_number = input.sequence_number;
  out.checkpoint_kind = std::move(input.checkpoint_kind);
  out.status = std::move(input.status);
  out.run_state = std::move(input.run_state);
  out.reason = std::move(input.reason);
  out.generation = input.generation;
  out.candidate_id = std::move(input.candidate_id);
  out.evaluation_stage = std::move(input.evaluation_stage);
  out.best_candidate_id = std::move(input.best_candidate_id);
  out.candidate_count = input.candidate_count;
  out.frontier_count = input.frontier_count;
  out.rollout_count = input.rollout_count;
  out.cost_usd = input.cost_usd;
  out.usage = std::move(input.usage);
  out.snapshot = std::move(input.snapshot);
  // Metadata of any other JSON type is dropped for an empty object, so a record built here has an
  // object to which compaction can add its marker keys.
  out.metadata = input.metadata.is_object() ? std::move(input.metadata) : Json::object();
  out.created_at = fixed_width_rfc3339(clock);
  return out;
}

Json CheckpointRecord::summary() const {
  Json out = Json::object();
  out["checkpoint_kind"] = checkpoint_kind;
  out["status"] = status;
  out["run_state"] = run_state;
  out["reason"] = json::optional_text(reason);
  out["candidate_id"] = json::optional_text(candidate_id);
  out["evaluation_stage"] = json::optional_text(evaluation_stage);
  out["best_candidate_id"] = json::optional_text(best_candidate_id);
  // An unset generation is written as an explicit null, so the key is present in each summary.
  out["generation"] = generation ? Json(*generation) : Json(nullptr);
  out["candidate_count"] = candidate_count;
  out["frontier_count"] = frontier_count;
  out["rollout_count"] = rollout_count;
  out["cost_usd"] = json::finite_or_null(cost_usd);
  return out;
}

namespace {

// Names the format of a snapshot, or gives null when it states none. A "schema" key decides alone
// once present: {"schema": 3, "schema_version": "v1"} gives null, because the fallback is
// consulted only when "schema" is absent.
Json original_snapshot_kind(const Json& snapshot) {
  if (!snapshot.is_object()) return nullptr;
  const auto schema = snapshot.find("schema");
  if (schema != snapshot.end()) return schema->is_string() ? *schema : Json(nullptr);
  const auto version = snapshot.find("schema_version");
  if (version != snapshot.end() && version->is_string()) return *version;
  return nullptr;
}

// Strict on type: the number 1 or the text "true" does not count, and a value that is no object
// gives false.
bool member_is_true(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto found = value.find(std::string(key));
  return found != value.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

// Works on its own copy of the record. The old snapshot's kind must be read before the snapshot is
// overwritten, and its size comes from the caller because it is not measured here. It expects a
// record not yet compacted: a second pass would report the summary schema as the original kind.
CheckpointRecord CheckpointRecord::storage_compacted_summary(
    CheckpointRecord record, std::uint64_t original_snapshot_bytes) {
  Json compacted = Json::object();
  compacted["schema"] = std::string(kCheckpointSummarySchema);
  compacted["compacted"] = true;
  compacted["original_checkpoint_id"] = record.checkpoint_id;
  compacted["original_snapshot_kind"] = original_snapshot_kind(record.snapshot);
  compacted["original_snapshot_bytes"] = original_snapshot_bytes;
  compacted["summary"] = record.summary();
  record.snapshot = std::move(compacted);
  // Records can also be filled without from_input, so the object form is ensured before string
  // keys are written.
  if (!record.metadata.is_object()) record.metadata = Json::object();
  record.metadata["storage_compacted"] = true;
  record.metadata["storage_compaction_schema"] = std::string(kCheckpointSummarySchema);
  return record;
}

bool CheckpointRecord::is_compacted() const {
  return member_is_true(snapshot, "compacted") || member_is_true(metadata, "storage_compacted");
}

const record::RecordSpec<CheckpointRecord>& CheckpointRecord::spec() {
  using R = CheckpointRecord;
  // Built once, on the first call, and shared afterwards. The key texts are the stored format, so
  // renaming one cuts off existing records. Unknown keys are ignored, and usage, snapshot and
  // metadata have fallbacks for records that lack them.
  static const record::RecordSpec<R> spec{
      "CheckpointRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("checkpoint_id", &R::checkpoint_id),
          record::field("sequence_number", &R::sequence_number),
          record::field("checkpoint_kind", &R::checkpoint_kind),
          record::field("status", &R::status),
          record::field("run_state", &R::run_state),
          record::field("reason", &R::reason),
          record::field("generation", &R::generation),
          record::field("candidate_id", &R::candidate_id),
          record::field("evaluation_stage", &R::evaluation_stage),
          record::field("best_candidate_id", &R::best_candidate_id),
          record::field("candidate_count", &R::candidate_count),
          record::field("frontier_count", &R::frontier_count),
          record::field("rollout_count", &R::rollout_count),
          record::field("cost_usd", &R::cost_usd),
          record::defaulted("usage", &R::usage, Json(nullptr)),
          record::defaulted("snapshot", &R::snapshot, Json(nullptr)),
          record::defaulted("metadata", &R::metadata, record::JsonObjectCodec{}, Json::object()),
          record::field("created_at", &R::created_at),
      }};
  return spec;
}

Json CheckpointRecord::to_json() const { return record::write_record(*this); }

Result<CheckpointRecord> CheckpointRecord::from_value(const Json& value) {
  return record::read_json_value<CheckpointRecord>(value);
}

Result<CheckpointRecord> CheckpointRecord::from_json_text(std::string_view text) {
  return record::read_json_text<CheckpointRecord>(text);
}

}  // namespace quarn_optimizer_platform::checkpoints
