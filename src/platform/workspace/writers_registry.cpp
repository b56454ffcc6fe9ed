// The candidate registry save: candidates with their payloads, deltas,
// acceptance decisions and plan links, every row derived from their sensor
// frames, and the score-vector, comparison and frontier projections, all in
// one transaction. Which of a frame's rows a save writes again is the memo's
// to say (writers_registry_memo.cpp); the rows of an entry's many frames are
// built ahead on helper threads (writers_registry_threads.cpp).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "platform/base/json_reader.hpp"
#include "platform/base/parallel.hpp"
#include "platform/base/text.hpp"
#include "platform/cache/canonical.hpp"
#include "platform/workspace/optimizer_jobs.hpp"
#include "platform/workspace/seed_rewards.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_registry_internal.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {

namespace detail {

using namespace writers_sql;

namespace {

constexpr std::string_view kTrainFrontier = "train_reward_best";

std::string map_text(const std::map<std::string, Json>& values) {
  return record::codec_text(record::JsonMapCodec{}, values);
}

const UpsertSpec& candidate_spec() {
  static const UpsertSpec spec{
      "candidates",
      {"run_id", "candidate_id", "parent_id", "source", "status", "payload_json",
       "lever_bundle_json", "minibatch_reward", "train_reward", "heldout_reward", "record_json"},
      {"run_id", "candidate_id"}};
  return spec;
}

const UpsertSpec& candidate_payload_spec() {
  static const UpsertSpec spec{
      "candidate_payloads",
      {"run_id", "candidate_payload_id", "candidate_id", "parent_id", "source", "status",
       "payload_hash", "payload_json", "lever_bundle_json", "metadata_json",
       "payload_record_json"},
      {"run_id", "candidate_payload_id"}};
  return spec;
}

const UpsertSpec& candidate_delta_spec() {
  static const UpsertSpec spec{
      "candidate_deltas",
      {"run_id", "candidate_delta_id", "candidate_id", "parent_candidate_id", "operation_kind",
       "source", "status", "target_levers_json", "changed_fields_json", "before_json",
       "after_json", "rationale", "metadata_json", "delta_json"},
      {"run_id", "candidate_delta_id"}};
  return spec;
}

const UpsertSpec& acceptance_decision_spec() {
  static const UpsertSpec spec{
      "acceptance_decisions",
      {"run_id", "acceptance_decision_id", "candidate_id", "parent_candidate_id", "decision",
       "stage", "status", "reason", "candidate_minibatch_reward", "parent_minibatch_reward",
       "candidate_train_reward", "parent_train_reward", "heldout_reward", "score_json",
       "metadata_json", "decision_json"},
      {"run_id", "acceptance_decision_id"}};
  return spec;
}

const UpsertSpec& verifier_job_spec() {
  static const UpsertSpec spec{
      "verifier_jobs",
      {"run_id", "verifier_job_id", "verifier_id", "candidate_id", "sensor_frame_id",
       "target_type", "target_id", "status", "score", "severity", "summary", "result_json",
       "failure_json", "evidence_frame_ids_json", "job_json"},
      {"run_id", "verifier_job_id"}};
  return spec;
}

const UpsertSpec& subagent_invocation_spec() {
  static const UpsertSpec spec{
      "subagent_invocations",
      {"run_id", "invocation_id", "role", "backend", "trigger", "candidate_id", "sensor_frame_id",
       "target_type", "target_id", "status", "input_json", "result_json", "usage_json",
       "cost_usd", "failure_json", "invocation_json"},
      {"run_id", "invocation_id"}};
  return spec;
}

const UpsertSpec& frontier_cell_spec() {
  static const UpsertSpec spec{
      "frontier_cells",
      {"run_id", "frontier_cell_id", "frontier_name", "candidate_id", "parent_candidate_id",
       "source", "status", "split", "objective", "rank", "score", "score_vector_json",
       "metadata_json", "cell_json"},
      {"run_id", "frontier_cell_id"}};
  return spec;
}

SqlValue failure_json(const std::optional<failures::FailurePayload>& failure) {
  if (!failure) return std::monostate{};
  return json_text(failure->serialize());
}

Status upsert_registry_job(RowWriter& tx, std::string_view run_id, jobs::OptimizerJobKind kind,
                           std::string job_id, const sensors::SensorFrame& frame,
                           const std::optional<failures::FailurePayload>& failure,
                           std::string payload_text) {
  OptimizerJobDescription description;
  description.job_id = std::move(job_id);
  description.kind = kind;
  description.status = jobs::OptimizerJobStatus::Completed;
  description.candidate_id = frame.candidate_id;
  description.sensor_frame_id = frame.sensor_frame_id;
  description.failure = failure;
  description.payload_text = std::move(payload_text);
  return upsert_optimizer_job_tx(tx, run_id, description);
}

Status upsert_link(RowWriter& tx, std::string_view run_id, std::string_view source_type,
                   std::string_view source_id, std::string_view target_type,
                   std::string_view target_id, std::string_view relation) {
  const auto link = candidates::PlanLinkRecord::from_input(
      {std::string(source_type), std::string(source_id), std::string(target_type),
       std::string(target_id), std::string(relation), "active", 1.0, {}});
  return upsert_plan_link_tx(tx, run_id, link);
}

// ---- Reading a registry entry ----

struct RegistryEntry {
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  std::string status;
  Json payload;
  Json lever_bundle;
  std::optional<double> minibatch_reward;
  std::optional<double> train_reward;
  std::optional<double> heldout_reward;
  std::optional<Json> acceptance_score;
  candidates::Metadata acceptance_metadata;
  const Json* sensor_frames = nullptr;
};

const Json* member(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  const auto found = entry.find(std::string(key));
  return found == entry.end() ? nullptr : &*found;
}

std::string text_or_empty(const Json& entry, std::string_view key) {
  const Json* value = member(entry, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<double> reward_of(const Json& entry, std::string_view key) {
  const Json* value = member(entry, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

Result<RegistryEntry> read_entry(const Json& entry) {
  RegistryEntry out;
  const Json* id = member(entry, "candidate_id");
  if (id == nullptr || !id->is_string() ||
      text::trim_whitespace(id->get_ref<const std::string&>()).empty()) {
    return OptimizerError::config("candidate record missing candidate_id");
  }
  out.candidate_id = id->get<std::string>();
  if (const Json* parent = member(entry, "parent_id"); parent != nullptr && parent->is_string()) {
    out.parent_id = parent->get<std::string>();
  }
  out.source = text_or_empty(entry, "source");
  out.status = text_or_empty(entry, "status");
  const Json* payload = member(entry, "payload");
  out.payload = payload != nullptr ? *payload : Json(nullptr);
  const Json* levers = member(entry, "lever_bundle");
  out.lever_bundle = levers != nullptr ? *levers : Json(nullptr);
  out.minibatch_reward = reward_of(entry, "minibatch_reward");
  out.train_reward = reward_of(entry, "train_reward");
  out.heldout_reward = reward_of(entry, "heldout_reward");
  if (const Json* score = member(entry, "acceptance_score"); score != nullptr && !score->is_null()) {
    out.acceptance_score = *score;
  }
  if (const Json* metadata = member(entry, "acceptance_metadata");
      metadata != nullptr && metadata->is_object()) {
    for (const auto& item : metadata->items()) out.acceptance_metadata[item.key()] = item.value();
  }
  if (const Json* frames = member(entry, "sensor_frames"); frames != nullptr && frames->is_array()) {
    out.sensor_frames = frames;
  }
  return out;
}

struct CandidateSnapshot {
  std::optional<double> minibatch_reward;
  std::optional<double> train_reward;
  Json payload;
  Json lever_bundle;
};

Json parse_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = json_reader::parse_json(*text);
  return parsed.ok() ? std::move(parsed).value() : Json(nullptr);
}

Result<std::optional<CandidateSnapshot>> read_parent(RowWriter& tx, std::string_view run_id,
                                                     const std::string& parent_id) {
  static const std::string kSql =
      "SELECT payload_json, lever_bundle_json, minibatch_reward, train_reward FROM candidates "
      "WHERE run_id = ?1 AND candidate_id = ?2";
  QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(statement->bind_text(1, run_id));
  QUARN_CHECK(statement->bind_text(2, parent_id));
  QUARN_TRY(bool found, statement->step());
  if (!found) return std::optional<CandidateSnapshot>();
  CandidateSnapshot snapshot;
  QUARN_TRY(auto payload, statement->column_optional_text(0));
  QUARN_TRY(auto levers, statement->column_optional_text(1));
  QUARN_TRY(snapshot.minibatch_reward, statement->column_optional_double(2));
  QUARN_TRY(snapshot.train_reward, statement->column_optional_double(3));
  snapshot.payload = parse_or_null(payload);
  snapshot.lever_bundle = parse_or_null(levers);
  return std::optional<CandidateSnapshot>(std::move(snapshot));
}

// ---- The frames of one entry ----

// Whether the frame's JSON form reads back as the very same frame. It does
// but where the form loses something: a float that is not finite is written
// null (which does not read back as a float), a free object that is not an
// object is written {}, and side info that is null reads back as none.
bool reads_back_as_itself(const sensors::SensorFrame& frame) {
  if (!std::isfinite(frame.reward) || !frame.metadata.is_object()) return false;
  if (frame.actionable_side_info && frame.actionable_side_info->is_null()) return false;
  if (frame.failure && !frame.failure->details.is_object()) return false;
  for (const auto& score : frame.objective_scores) {
    if (!std::isfinite(score.value) || !score.metadata.is_object()) return false;
  }
  return true;
}

}  // namespace

Result<const sensors::SensorFrame*> read_frame(const FrameInput& input,
                                               std::optional<sensors::SensorFrame>& holder) {
  if (input.frame != nullptr && reads_back_as_itself(*input.frame)) return input.frame;
  QUARN_TRY(auto frame, input.frame != nullptr
                            ? sensors::SensorFrame::from_value(input.frame->to_json())
                            : sensors::SensorFrame::from_value(*input.element));
  holder = std::move(frame);
  return &*holder;
}

const std::string* frame_id_of(const FrameInput& input) {
  if (input.frame != nullptr) return &input.frame->sensor_frame_id;
  const Json* id = member(*input.element, "sensor_frame_id");
  return id != nullptr && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

// ---- Rows of one sensor frame ----

namespace {

// The events whose rows come from the frame's other members alone (not from
// its metadata): the observed event, always the first, and the trace-digest
// event, whose id names its place in the list.
bool event_of_the_rest(const rollouts::RolloutEventText& event) {
  return event.record.event_type == "rollout_observed" ||
         event.record.event_type == "trace_digest_observed";
}

}  // namespace

Status write_metadata_rows(RowWriter& tx, std::string_view run_id,
                           const sensors::SensorFrame& frame, const std::string* given,
                           const std::string* frame_text, RegistryRunMemo::FrameRows& rows,
                           bool rest_written, bool seed_rest_written,
                           const std::function<Status()>& between,
                           const CompactedFrameMetadata* compacted) {
  std::string made;
  if (given == nullptr) made = cache::stable_json(frame.metadata);
  const std::string& metadata_text = given != nullptr ? *given : made;
  if (compacted != nullptr && compacted->frame_text && frame_text != nullptr) {
    // Written compacted at once, as the completion leaves it: the frame as
    // the run holds it, which a resumed run reads back, is kept beside.
    QUARN_CHECK(upsert_sensor_frame_tx(tx, run_id, frame, &compacted->text,
                                       &*compacted->frame_text, rest_written));
    QUARN_CHECK(upsert_full_sensor_frame_tx(tx, run_id, frame.sensor_frame_id, *frame_text));
    rows.frame_row_compacted = true;
  } else {
    QUARN_CHECK(
        upsert_sensor_frame_tx(tx, run_id, frame, &metadata_text, frame_text, rest_written));
    if (rows.frame_row_compacted) {
      // The full form kept before is the frame's row now: the same text,
      // so that a reader of either reads this frame.
      std::string own;
      if (frame_text == nullptr) own = record::record_text(frame);
      QUARN_CHECK(upsert_full_sensor_frame_tx(tx, run_id, frame.sensor_frame_id,
                                              frame_text != nullptr ? *frame_text : own));
      rows.frame_row_compacted = false;
    }
  }
  rows.text_stored = frame_text != nullptr;
  rows.fingerprint = rows.text_stored ? frame_fingerprint(frame) : 0;
  // The rows that hold the metadata again hold its compacted form when
  // there is one, as the completion leaves them.
  const std::string& stored_text = compacted != nullptr ? compacted->text : metadata_text;
  QUARN_CHECK(upsert_candidate_seed_reward_tx(tx, run_id, frame, &stored_text,
                                              rest_written && seed_rest_written));
  rows.seed_key = seed_row_key(frame);
  QUARN_CHECK(between());

  // The rollout record holds the frame's metadata when that is an object: it
  // is written from the text at hand.
  const auto rollout = rollouts::RolloutRecord::from_sensor_frame_but_metadata(frame);
  auto events = rollouts::RolloutEventText::from_sensor_frame(frame, rollout);
  if (compacted != nullptr) {
    // The compacted form's events: in place of the frame's own of the same
    // id (the same place in the list, of the same kind), the others after.
    auto compacted_events =
        rollouts::RolloutEventText::from_sensor_frame(frame, rollout, compacted->value);
    std::unordered_map<std::string, std::size_t> by_id;
    for (std::size_t i = 0; i < events.size(); ++i) by_id.emplace(events[i].record.rollout_event_id, i);
    std::vector<rollouts::RolloutEventText> added;
    for (auto& event : compacted_events) {
      const auto found = by_id.find(event.record.rollout_event_id);
      if (found == by_id.end()) {
        added.push_back(std::move(event));
      } else {
        events[found->second] = std::move(event);
      }
    }
    for (auto& event : added) events.push_back(std::move(event));
  }
  QUARN_CHECK(upsert_rollout_record_tx(
      tx, run_id, rollout,
      compacted != nullptr ? &compacted->text
                           : (frame.metadata.is_object() ? &metadata_text : nullptr),
      rest_written));
  std::uint64_t digest_event_sequence = 0;
  for (const auto& event : events) {
    const bool of_digest = event.record.event_type == "trace_digest_observed";
    if (of_digest) digest_event_sequence = event.record.sequence_number;
    if (rest_written && event_of_the_rest(event) &&
        (!of_digest || event.record.sequence_number == rows.digest_event_sequence)) {
      continue;
    }
    QUARN_CHECK(upsert_rollout_event_tx(tx, run_id, event));
  }
  rows.digest_event_sequence = digest_event_sequence;
  return {};
}

Status build_frame_rows(RowWriter& tx, std::string_view run_id, const std::string& candidate_id,
                        const sensors::SensorFrame& frame, const std::string* metadata_text,
                        const std::string* frame_text, RegistryRunMemo::FrameRows& rows,
                        std::vector<WrittenScore>& written_scores,
                        const CompactedFrameMetadata* compacted) {
  QUARN_CHECK(write_metadata_rows(tx, run_id, frame, metadata_text, frame_text, rows, false, false,
                                  [&]() -> Status {
    QUARN_CHECK(upsert_link(tx, run_id, "candidate", candidate_id, "sensor_frame",
                            frame.sensor_frame_id, "rollout_observation"));
    return upsert_rollout_job_tx(tx, run_id, frame);
  }, compacted));

  const auto scored = scores::SensorScoreRecords::from_sensor_frame(frame);
  for (const auto& objective : scored.objectives) {
    QUARN_CHECK(upsert_objective_tx(tx, run_id, objective));
    rows.objectives.emplace_back(objective_row_key(objective), objective_row_digest(objective));
  }
  for (const auto& score : scored.scores) {
    QUARN_CHECK(upsert_score_tx(tx, run_id, score));
    written_scores.push_back({score.score_id,
                              GroupKey{score.candidate_id, score.split, score.evaluation_stage},
                              score.example_id, score.objective, score.task_id, score.value});
  }

  const auto derived = evidence::SensorDerivedRecords::from_sensor_frame(frame);
  QUARN_CHECK(upsert_trace_annotation_tx(tx, run_id, derived.trace_annotation));
  for (const auto& evidence_frame : derived.evidence_frames) {
    QUARN_CHECK(upsert_evidence_frame_tx(tx, run_id, evidence_frame));
  }

  const auto& verifier = derived.verifier_job;
  const std::string verifier_text = record::record_text(verifier);
  QUARN_CHECK(upsert(
      tx, verifier_job_spec(),
      {text(run_id), text(verifier.verifier_job_id), text(verifier.verifier_id),
       text(verifier.candidate_id), text(verifier.sensor_frame_id), text(verifier.target_type),
       text(verifier.target_id), text(verifier.status), optional_real(verifier.score),
       text(verifier.severity), text(verifier.summary), json_text(verifier.result),
       failure_json(verifier.failure), json_text(json::array_of(verifier.evidence_frame_ids)),
       borrowed(verifier_text)}));

  const auto& invocation = derived.subagent_invocation;
  const std::string invocation_text = record::record_text(invocation);
  QUARN_CHECK(upsert(
      tx, subagent_invocation_spec(),
      {text(run_id), text(invocation.invocation_id), text(invocation.role),
       text(invocation.backend), text(invocation.trigger), text(invocation.candidate_id),
       text(invocation.sensor_frame_id), text(invocation.target_type),
       text(invocation.target_id), text(invocation.status), json_text(invocation.input),
       record::record_text(invocation.result), json_text(invocation.usage),
       real(invocation.cost_usd), failure_json(invocation.failure), borrowed(invocation_text)}));

  const auto& annotation = derived.trace_annotation;
  Json annotation_payload = Json::object();
  annotation_payload["annotation_id"] = annotation.annotation_id;
  annotation_payload["status"] = annotation.status;
  QUARN_CHECK(upsert_registry_job(tx, run_id, jobs::OptimizerJobKind::Annotation, "annotation:" + annotation.annotation_id,
                                  frame, std::nullopt, cache::stable_json(annotation_payload)));
  QUARN_CHECK(upsert_registry_job(tx, run_id, jobs::OptimizerJobKind::Verification, verifier.verifier_job_id, frame,
                                  verifier.failure, verifier_text));
  return upsert_registry_job(tx, run_id, jobs::OptimizerJobKind::Subagent, "subagent:" + invocation.invocation_id,
                             frame, invocation.failure, invocation_text);
}

namespace {

// ---- One registry entry ----

// The texts of an entry's first frames, as one run taken from the record the
// last save of its candidate wrote (they have no text of their own then).
struct LeadingFrames {
  std::shared_ptr<const std::string> record;
  std::string_view text;
  std::size_t count = 0;
};

// Where the frames' texts landed in the entry's text, past the '[' and up to the ']'.
struct FramesAt {
  std::size_t begin = 0;
  std::size_t end = 0;
};

void append_frames(std::string& out, const std::vector<FrameTexts>& frame_texts,
                   const LeadingFrames& leading, FramesAt& at) {
  out.push_back('[');
  at.begin = out.size();
  out.append(leading.text);
  for (std::size_t i = leading.count; i < frame_texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(*frame_texts[i].text);
  }
  at.end = out.size();
  out.push_back(']');
}

// Members given as their compact texts.
using MemberTexts = std::vector<std::pair<std::string, std::string>>;

// The compact text of the object `value` with "sensor_frames" set to the
// frames whose texts are given, in order, and the members of `given` set to
// their texts (its members in key order, as a JSON object holds them).
std::string entry_text_with_frames(const Json& value, const std::vector<FrameTexts>& frame_texts,
                                   const MemberTexts& given = {},
                                   const LeadingFrames& leading = {}, FramesAt* frames_at = nullptr) {
  FramesAt at;
  static const std::string kKey = "sensor_frames";
  // The members put in from outside the value, in key order; the frames have
  // no text of their own here.
  std::vector<std::pair<std::string_view, const std::string*>> placed;
  placed.reserve(given.size() + 1);
  placed.emplace_back(kKey, nullptr);
  std::size_t given_size = 0;
  for (const auto& [key, member_text] : given) {
    placed.emplace_back(key, &member_text);
    given_size += key.size() + member_text.size() + 4;
  }
  std::sort(placed.begin(), placed.end(),
            [](const auto& left, const auto& right) { return left.first < right.first; });
  // Reserved near its final size: the frames are most of it.
  std::size_t frames_size = leading.text.size() + 1;
  for (std::size_t i = leading.count; i < frame_texts.size(); ++i) {
    frames_size += frame_texts[i].text->size() + 1;
  }
  std::string out;
  out.reserve(frames_size + given_size + 4096);
  out.push_back('{');
  bool first = true;
  const auto put = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, key);
    out.push_back(':');
  };
  std::size_t next = 0;
  const auto put_placed = [&]() {
    const auto& [key, member_text] = placed[next++];
    put(key);
    if (member_text == nullptr) {
      append_frames(out, frame_texts, leading, at);
    } else {
      out.append(*member_text);
    }
  };
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    while (next < placed.size() && placed[next].first < key) put_placed();
    if (next < placed.size() && placed[next].first == key) {
      put_placed();
      continue;
    }
    put(key);
    json::append_compact(out, member);
  }
  while (next < placed.size()) put_placed();
  out.push_back('}');
  if (frames_at != nullptr) *frames_at = at;
  return out;
}

// The compact text of the entry whose frames (its "sensor_frames" array) have
// the texts given, in order.
std::string entry_text(const Json& value, const Json* sensor_frames,
                       const std::vector<FrameTexts>& frame_texts) {
  if (sensor_frames == nullptr || !value.is_object()) return cache::stable_json(value);
  return entry_text_with_frames(value, frame_texts);
}

}  // namespace

const std::vector<std::string_view>& frame_table_order() {
  static const std::vector<std::string_view> order{
      "sensor_frames",  "full_sensor_frames",     "candidate_seed_rewards", "plan_links",
      "rollout_jobs",
      "rollouts",       "rollout_events",         "objectives",          "scores",
      "trace_annotations", "evidence_frames",     "verifier_jobs",       "subagent_invocations",
      "optimizer_jobs"};
  return order;
}

namespace {

// Rows a batch holds before it is written: some two hundred frames' worth.
constexpr std::size_t kFrameBatchRows = 4096;

// Saves the entry's frames in order, their rows written table by table some
// two hundred frames at a time. The rows queued before a frame that fails are
// written all the same (their failure, met first, is the one returned), as
// they would have been row by row.
Status save_frames(RowWriter& tx, std::string_view run_id, const std::string& candidate_id,
                   const std::vector<FrameInput>& inputs, std::vector<FrameTexts>& frame_texts,
                   FramesAhead& ahead, RegistrySave& save) {
  RowBatch batch(frame_table_order());
  tx.set_row_batch(&batch);
  Status saved;
  for (std::size_t index = 0; index < inputs.size() && saved.ok(); ++index) {
    PreparedFrame* prepared = ahead.take(index);
    if (auto taken = take_prepared(tx, run_id, batch, candidate_id, inputs[index],
                                   frame_texts[index], prepared, save)) {
      saved = std::move(*taken);
    } else {
      saved = save_frame(tx, run_id, candidate_id, inputs[index], frame_texts[index], save);
    }
    if (prepared != nullptr) {
      prepared->batch = RowBatch(frame_table_order(), 1);
      prepared->rows = {};
    }
    if (saved.ok() && batch.size() >= kFrameBatchRows) saved = batch.flush(tx);
  }
  Status written = batch.flush(tx);
  tx.set_row_batch(nullptr);
  QUARN_CHECK(written);
  return saved;
}

}  // namespace

Status write_frames_ahead(RowWriter& tx, std::string_view run_id, const std::string& candidate_id,
                          std::span<const sensors::SensorFrame> frames,
                          FrameMetadataCompaction compaction, RegistrySave& save) {
  std::vector<FrameInput> inputs;
  inputs.reserve(frames.size());
  for (const auto& frame : frames) inputs.push_back(FrameInput{nullptr, &frame, compaction});
  std::vector<FrameTexts> frame_texts;
  FramesAhead built_ahead;
  prepare_frames(run_id, candidate_id, inputs, save, frame_texts, built_ahead, true);
  RowBatch batch(frame_table_order());
  tx.set_row_batch(&batch);
  Status saved;
  for (std::size_t index = 0; index < inputs.size() && saved.ok(); ++index) {
    const FrameInput& input = inputs[index];
    const FrameTexts& texts = frame_texts[index];
    PreparedFrame* prepared = built_ahead.take(index);
    const RegistryRunMemo::FrameRows* known = known_rows(save.memo, candidate_id, input);
    if (known != nullptr && known->digest == texts.digest) continue;
    // A frame of the candidate's record written again: the record no longer
    // holds its text as its rows do.
    if (known != nullptr && save.memo.last_record &&
        save.memo.last_record->candidate_id == candidate_id) {
      save.memo.last_record.reset();
    }
    RegistryRunMemo::FrameRows rows;
    auto ahead = std::make_shared<RegistryAheadRows>();
    std::vector<WrittenScore> written_scores;
    std::string frame_id;
    if (prepared != nullptr && prepared->kind == PreparedFrame::Kind::Whole &&
        keeps_full_form(known, prepared->rows)) {
      batch.append(std::move(prepared->batch));
      rows = std::move(prepared->rows);
      written_scores = std::move(prepared->written_scores);
      frame_id = std::move(prepared->frame_id);
    } else {
      std::optional<sensors::SensorFrame> holder;
      auto read = read_frame(input, holder);
      if (!read.ok()) {
        saved = std::move(read).error();
        break;
      }
      const sensors::SensorFrame& frame = **read;
      ensure_compacted(input, frame_texts[index]);
      const bool as_given = &frame == input.frame;
      const std::string* metadata_text = as_given && texts.metadata ? &*texts.metadata : nullptr;
      const std::string* frame_text = as_given && texts.text ? texts.text.get() : nullptr;
      rows.candidate_id = candidate_id;
      rows.digest = texts.digest;
      rows.rest_digest = texts.rest_digest;
      rows.frame_row_compacted = known != nullptr && known->frame_row_compacted;
      saved = build_frame_rows(tx, run_id, candidate_id, frame, metadata_text, frame_text, rows,
                               written_scores, texts.compacted.get());
      if (!saved.ok()) break;
      note_compacted(rows, texts);
      frame_id = frame.sensor_frame_id;
    }
    note_shared_rows(save.memo, rows);
    ahead->scores = std::move(written_scores);
    if (rows.text_stored) ahead->text = texts.text;
    rows.ahead = std::move(ahead);
    save.memo.frames.insert_or_assign(std::move(frame_id), std::move(rows));
    if (batch.size() >= kFrameBatchRows) saved = batch.flush(tx);
  }
  Status written = batch.flush(tx);
  tx.set_row_batch(nullptr);
  QUARN_CHECK(written);
  return saved;
}

namespace {

// The texts of the entry's first frames as the record the last save of its
// candidate wrote holds them, where that save wrote them all as their rows
// hold them: the frames are the same while the list holds as many or more and
// its first and last of them are the same (a list only grows).
LeadingFrames leading_frames(const std::string& candidate_id,
                             const std::vector<FrameInput>& inputs, const RegistrySave& save) {
  const auto& kept = save.memo.last_record;
  if (!kept || kept->candidate_id != candidate_id || kept->count == 0 ||
      kept->count > inputs.size() || *frame_id_of(inputs.front()) != kept->first_id ||
      *frame_id_of(inputs[kept->count - 1]) != kept->last_id) {
    return {};
  }
  return {kept->record, std::string_view(*kept->record).substr(kept->begin, kept->end - kept->begin),
          kept->count};
}

// Keeps the record just written, with where it holds its frames' texts, when
// each of them is the text its rows hold as given; forgets the one kept of
// the candidate otherwise.
void note_record_frames(RegistrySave& save, const std::string& candidate_id,
                        const std::vector<FrameInput>& inputs,
                        std::shared_ptr<const std::string> record,
                        const std::optional<FramesAt>& at) {
  bool all_stored = record != nullptr && at.has_value() && !inputs.empty();
  for (std::size_t i = 0; all_stored && i < inputs.size(); ++i) {
    const RegistryRunMemo::FrameRows* known = known_rows(save.memo, candidate_id, inputs[i]);
    all_stored = known != nullptr && known->text_stored;
  }
  auto& kept = save.memo.last_record;
  if (!all_stored) {
    if (kept && kept->candidate_id == candidate_id) kept.reset();
    return;
  }
  kept = RegistryRunMemo::RecordFrames{candidate_id,           std::move(record),
                                       at->begin,              at->end,
                                       inputs.size(),          *frame_id_of(inputs.front()),
                                       *frame_id_of(inputs.back())};
}

// Saves one entry: `value` as the JSON save reads it, or, with `frames`, the
// record of the entry whose frames are these. With `frames_fixed`, a frame
// once in the entry's list never changes (as a run's candidates hold them):
// one the memo knows stored as it is given is taken so, by its id, with the
// text its batch made or the last record of the candidate holds.
Status write_entry(RowWriter& tx, std::string_view run_id, const Json& value,
                   const std::vector<sensors::SensorFrame>* frames, RegistrySave& save,
                   const MemberTexts& member_texts = {},
                   FrameMetadataCompaction compaction = nullptr, bool frames_fixed = false) {
  QUARN_TRY(auto entry, read_entry(value));
  std::vector<FrameInput> inputs;
  if (frames != nullptr) {
    inputs.reserve(frames->size());
    for (const auto& frame : *frames) inputs.push_back(FrameInput{nullptr, &frame, compaction});
  } else if (entry.sensor_frames != nullptr) {
    inputs.reserve(entry.sensor_frames->size());
    for (const auto& element : *entry.sensor_frames) inputs.push_back(FrameInput{&element, nullptr});
  }
  // The memo is taken as it stands only where the connection holds the write
  // lock already (a durable group takes it at its start): confirmed first, no
  // other connection can change the rows it knows before the save is done.
  const bool take_stored =
      frames != nullptr && frames_fixed && tx.connection().in_enclosing_transaction();
  if (take_stored) QUARN_CHECK(save.confirm(tx));
  LeadingFrames leading;
  if (take_stored) leading = leading_frames(entry.candidate_id, inputs, save);
  // Each frame is serialised once: for its digests and within the entry's text.
  // A frame equal to the one its rows were written from has its texts.
  std::vector<FrameTexts> frame_texts;
  FramesAhead ahead;
  prepare_frames(run_id, entry.candidate_id, inputs, save, frame_texts, ahead, false, take_stored,
                 leading.count);
  // The leading frames are taken from the kept record only where each of
  // them is taken as stored; a frame that is not has its text made here.
  const std::size_t from_record = leading.count;
  bool all_taken = true;
  for (std::size_t index = 0; index < from_record && all_taken; ++index) {
    all_taken = frame_texts[index].stored;
  }
  if (!all_taken) {
    leading = {};
    for (std::size_t index = 0; index < from_record; ++index) {
      if (frame_texts[index].text) continue;
      frame_texts[index] =
          frame_texts_of(inputs[index], known_rows(save.memo, entry.candidate_id, inputs[index]));
    }
  }
  std::optional<FramesAt> frames_at;
  if (take_stored) frames_at.emplace();
  auto record_text = std::make_shared<std::string>(
      frames != nullptr ? entry_text_with_frames(value, frame_texts, member_texts, leading,
                                                 frames_at ? &*frames_at : nullptr)
                        : entry_text(value, entry.sensor_frames, frame_texts));
  leading = {};
  // Bound as it is, not moved: kept after the write as the candidate's record.
  QUARN_CHECK(upsert(tx, candidate_spec(),
                     {text(run_id), text(entry.candidate_id), optional_text(entry.parent_id),
                      text(entry.source), text(entry.status), json_text(entry.payload),
                      json_text(entry.lever_bundle), optional_real(entry.minibatch_reward),
                      optional_real(entry.train_reward), optional_real(entry.heldout_reward),
                      borrowed(*record_text)}));
  QUARN_CHECK(save.confirm(tx));

  const auto payload = candidates::CandidatePayloadRecord::from_input(
      {entry.parent_id, entry.candidate_id, entry.source, entry.status, entry.payload,
       entry.lever_bundle});
  QUARN_CHECK(upsert(tx, candidate_payload_spec(),
                     {text(run_id), text(payload.candidate_payload_id), text(payload.candidate_id),
                      optional_text(payload.parent_id), text(payload.source),
                      text(payload.status), text(payload.payload_hash), json_text(payload.payload),
                      json_text(payload.lever_bundle), map_text(payload.metadata),
                      record::record_text(payload)}));
  QUARN_CHECK(upsert_link(tx, run_id, "candidate", entry.candidate_id, "candidate_payload",
                          payload.candidate_payload_id, "candidate_payload"));

  std::optional<CandidateSnapshot> parent;
  if (entry.parent_id) {
    QUARN_TRY(parent, read_parent(tx, run_id, *entry.parent_id));
    const auto delta = candidates::CandidateDeltaRecord::from_input(
        {entry.candidate_id, *entry.parent_id, entry.source, entry.status,
         parent ? parent->payload : Json(nullptr), parent ? parent->lever_bundle : Json(nullptr),
         entry.payload, entry.lever_bundle});
    QUARN_CHECK(upsert(
        tx, candidate_delta_spec(),
        {text(run_id), text(delta.candidate_delta_id), text(delta.candidate_id),
         text(delta.parent_candidate_id), text(delta.operation_kind), text(delta.source),
         text(delta.status), json_text(json::array_of(delta.target_levers)),
         json_text(json::array_of(delta.changed_fields)), json_text(delta.before),
         json_text(delta.after), text(delta.rationale), map_text(delta.metadata),
         record::record_text(delta)}));
    QUARN_CHECK(upsert_link(tx, run_id, "candidate", *entry.parent_id, "candidate",
                            entry.candidate_id, "candidate_lineage"));
    QUARN_CHECK(upsert_link(tx, run_id, "candidate_delta", delta.candidate_delta_id, "candidate",
                            entry.candidate_id, "candidate_delta"));
  }

  candidates::AcceptanceDecisionInput decision_input;
  decision_input.candidate_minibatch_reward = entry.minibatch_reward;
  decision_input.parent_minibatch_reward =
      parent ? parent->minibatch_reward : std::optional<double>();
  decision_input.candidate_train_reward = entry.train_reward;
  decision_input.parent_train_reward = parent ? parent->train_reward : std::optional<double>();
  decision_input.heldout_reward = entry.heldout_reward;
  decision_input.parent_candidate_id = entry.parent_id;
  decision_input.score = entry.acceptance_score;
  decision_input.candidate_id = entry.candidate_id;
  decision_input.candidate_status = entry.status;
  decision_input.metadata = entry.acceptance_metadata;
  const auto decision = candidates::AcceptanceDecisionRecord::from_input(std::move(decision_input));
  QUARN_CHECK(upsert(
      tx, acceptance_decision_spec(),
      {text(run_id), text(decision.acceptance_decision_id), text(decision.candidate_id),
       optional_text(decision.parent_candidate_id), text(decision.decision), text(decision.stage),
       text(decision.status), text(decision.reason),
       optional_real(decision.candidate_minibatch_reward),
       optional_real(decision.parent_minibatch_reward),
       optional_real(decision.candidate_train_reward), optional_real(decision.parent_train_reward),
       optional_real(decision.heldout_reward), json_text(decision.score),
       map_text(decision.metadata), record::record_text(decision)}));
  QUARN_CHECK(upsert_link(tx, run_id, "acceptance_decision", decision.acceptance_decision_id,
                          "candidate", entry.candidate_id, "acceptance_decision"));

  QUARN_CHECK(save_frames(tx, run_id, entry.candidate_id, inputs, frame_texts, ahead, save));
  note_record_frames(save, entry.candidate_id, inputs,
                     take_stored ? std::shared_ptr<const std::string>(std::move(record_text))
                                 : nullptr,
                     frames_at);
  return {};
}

// ---- Projections of the stored scores ----

Status run_delete(RowWriter& tx, const std::string& sql, std::string_view run_id) {
  QUARN_TRY(sqlite::Statement * statement, tx.statement(sql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(statement->bind_text(1, run_id));
  return statement->run();
}

struct StoredObjectiveSet {
  scores::ObjectiveSetRecord record;
  std::string text;
};

Result<std::optional<StoredObjectiveSet>> latest_objective_set(RowWriter& tx,
                                                               std::string_view run_id) {
  static const std::string kSql =
      "SELECT objective_set_json FROM objective_sets WHERE run_id = ?1 "
      "ORDER BY updated_at DESC, objective_set_id DESC LIMIT 1";
  QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(statement->bind_text(1, run_id));
  QUARN_TRY(bool found, statement->step());
  if (!found) return std::optional<StoredObjectiveSet>();
  QUARN_TRY(auto text_value, statement->column_text(0));
  QUARN_TRY(auto record, scores::ObjectiveSetRecord::from_json_text(text_value));
  return std::optional<StoredObjectiveSet>(StoredObjectiveSet{std::move(record), std::move(text_value)});
}

// Stored scores a thread reads for every so many.
constexpr std::size_t kScoresPerThread = 256;

// The scores whose texts the statement gives, in its order: the texts are
// read first, then read as records on a few threads when there are many
// (a stage's group holds a score for every objective of every row). What
// fails is what reading them one after another meets first: a text that does
// not read, or else the step that failed after it.
Result<std::vector<scores::ScoreRecord>> read_scores(sqlite::Statement& statement) {
  std::vector<std::string> texts;
  Status stepped;
  while (true) {
    auto row = statement.step();
    if (!row.ok()) {
      stepped = std::move(row).error();
      break;
    }
    if (!*row) break;
    auto text_value = statement.column_text(0);
    if (!text_value.ok()) {
      stepped = std::move(text_value).error();
      break;
    }
    texts.push_back(std::move(text_value).value());
  }
  std::vector<std::optional<Result<scores::ScoreRecord>>> read(texts.size());
  parallel::on_threads(texts.size(), parallel::threads_for(texts.size(), kScoresPerThread),
                       [&](std::size_t index) noexcept {
                         try {
                           read[index].emplace(scores::ScoreRecord::from_json_text(texts[index]));
                         } catch (...) {
                           // Read again below, where it throws as it would have.
                         }
                       });
  std::vector<scores::ScoreRecord> out;
  out.reserve(texts.size());
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (!read[index]) read[index].emplace(scores::ScoreRecord::from_json_text(texts[index]));
    if (!read[index]->ok()) return std::move(*read[index]).error();
    out.push_back(std::move(*read[index]).value());
  }
  if (!stepped.ok()) return std::move(stepped).error();
  return out;
}

Result<std::map<GroupKey, std::vector<scores::ScoreRecord>>> score_groups(RowWriter& tx,
                                                                          std::string_view run_id) {
  static const std::string kSql =
      "SELECT score_json FROM scores WHERE run_id = ?1 "
      "ORDER BY candidate_id, split, evaluation_stage, example_id, objective, score_id";
  QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(statement->bind_text(1, run_id));
  QUARN_TRY(auto read, read_scores(*statement));
  std::map<GroupKey, std::vector<scores::ScoreRecord>> groups;
  for (auto& score : read) {
    GroupKey key{score.candidate_id, score.split, score.evaluation_stage};
    groups[std::move(key)].push_back(std::move(score));
  }
  return groups;
}

// Binds a statement's run and group key, its first four parameters.
Status bind_group(sqlite::Statement& statement, std::string_view run_id, const GroupKey& key) {
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, std::get<0>(key)));
  QUARN_CHECK(statement.bind_text(3, std::get<1>(key)));
  return statement.bind_text(4, std::get<2>(key));
}

// The scores of one group, in the order score_groups gives them.
Result<std::vector<scores::ScoreRecord>> group_scores(RowWriter& tx, std::string_view run_id,
                                                      const GroupKey& key) {
  static const std::string kSql =
      "SELECT score_json FROM scores WHERE run_id = ?1 AND candidate_id = ?2 AND split = ?3 "
      "AND evaluation_stage = ?4 ORDER BY example_id, objective, score_id";
  QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(bind_group(*statement, run_id, key));
  return read_scores(*statement);
}

Result<std::uint64_t> group_score_count(RowWriter& tx, std::string_view run_id,
                                        const GroupKey& key) {
  static const std::string kSql =
      "SELECT COUNT(*) FROM scores WHERE run_id = ?1 AND candidate_id = ?2 AND split = ?3 "
      "AND evaluation_stage = ?4";
  QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(bind_group(*statement, run_id, key));
  QUARN_TRY(bool row, statement->step());
  if (!row) return OptimizerError::invariant("COUNT(*) of a score group returned no row");
  QUARN_TRY(std::int64_t counted, statement->column_int64(0));
  return static_cast<std::uint64_t>(counted);
}

// The scores of a group the save wrote, as group_scores reads them back:
// once each (its last write standing), in its order, with what the group's
// vector reads of them. Nothing when they are not every stored score of the
// group (some were written before this save), or when a value would not
// read back as written (a text holds a non-finite one as null).
Result<std::optional<std::vector<scores::ScoreRecord>>> written_group_scores(
    RowWriter& tx, std::string_view run_id, const GroupKey& key,
    const std::vector<WrittenScore>& written) {
  using Scores = std::optional<std::vector<scores::ScoreRecord>>;
  std::unordered_map<std::string_view, const WrittenScore*> last;
  last.reserve(written.size());
  for (const auto& score : written) {
    if (!std::isfinite(score.value)) return Scores();
    last.insert_or_assign(score.score_id, &score);
  }
  QUARN_TRY(const std::uint64_t stored, group_score_count(tx, run_id, key));
  if (stored != last.size()) return Scores();
  std::vector<const WrittenScore*> ordered;
  ordered.reserve(last.size());
  for (const auto& [score_id, score] : last) ordered.push_back(score);
  std::sort(ordered.begin(), ordered.end(), [](const WrittenScore* left, const WrittenScore* right) {
    return std::tie(left->example_id, left->objective, left->score_id) <
           std::tie(right->example_id, right->objective, right->score_id);
  });
  std::vector<scores::ScoreRecord> out(ordered.size());
  for (std::size_t index = 0; index < ordered.size(); ++index) {
    const WrittenScore& score = *ordered[index];
    scores::ScoreRecord& record = out[index];
    record.score_id = score.score_id;
    std::tie(record.candidate_id, record.split, record.evaluation_stage) = key;
    record.example_id = score.example_id;
    record.objective = score.objective;
    record.task_id = score.task_id;
    record.value = score.value;
  }
  return Scores(std::move(out));
}

Json text_metadata(std::string_view source, std::string_view projection) {
  Json out = Json::object();
  out["source"] = std::string(source);
  out["projection"] = std::string(projection);
  return out;
}

// The vector of a group, written with its plan link.
Result<scores::ScoreVectorRecord> write_score_vector(RowWriter& tx, std::string_view run_id,
                                                     const scores::ObjectiveSetRecord& objective_set,
                                                     const GroupKey& key,
                                                     const std::vector<scores::ScoreRecord>& scores) {
  const auto& [candidate_id, split, stage] = key;
  auto vector = scores::ScoreVectorRecord::from_scores(
      objective_set, candidate_id, split, stage, scores,
      text_metadata("workspace.scores", "score_vectors_from_scores"));
  QUARN_CHECK(upsert_score_vector_tx(tx, run_id, vector));
  QUARN_CHECK(upsert_link(tx, run_id, "candidate", candidate_id, "score_vector",
                          vector.score_vector_id, "score_vector"));
  return vector;
}

Status write_comparison(RowWriter& tx, std::string_view run_id,
                        const scores::ObjectiveSetRecord& objective_set,
                        const scores::ScoreVectorRecord& challenger,
                        const scores::ScoreVectorRecord& incumbent) {
  static const Json kMetadata =
      text_metadata("workspace.score_vectors", "pareto_comparisons_from_score_vectors");
  const auto comparison = scores::ParetoComparisonRecord::from_vectors(
      objective_set, objective_set.frontier_type, "train", "full_train", challenger, incumbent,
      kMetadata);
  return upsert_pareto_comparison_tx(tx, run_id, comparison);
}

// Deletes and rebuilds the vectors and comparisons from every stored score;
// returns what the memo keeps of them.
Result<RegistryRunMemo::Projections> rebuild_vectors(
    RowWriter& tx, std::string_view run_id, const std::optional<StoredObjectiveSet>& objective_set) {
  QUARN_CHECK(run_delete(tx, "DELETE FROM pareto_comparisons WHERE run_id = ?1", run_id));
  QUARN_CHECK(run_delete(tx, "DELETE FROM score_vectors WHERE run_id = ?1", run_id));
  QUARN_CHECK(run_delete(
      tx, "DELETE FROM plan_links WHERE run_id = ?1 AND relation = 'score_vector'", run_id));

  RegistryRunMemo::Projections built;
  if (!objective_set) return built;
  built.objective_set = objective_set->text;
  QUARN_TRY(auto groups, score_groups(tx, run_id));
  std::vector<scores::ScoreVectorRecord> eligible;
  for (const auto& [key, group] : groups) {
    const std::uint32_t index = built.intern(key);
    for (const auto& score : group) built.score_groups.insert_or_assign(score.score_id, index);
    QUARN_TRY(auto vector, write_score_vector(tx, run_id, objective_set->record, key, group));
    if (is_frontier_eligible(vector)) {
      built.eligible.emplace(key, vector);
      eligible.push_back(std::move(vector));
    }
  }
  for (const auto& [challenger, incumbent] : pareto_comparison_pairs(eligible)) {
    QUARN_CHECK(write_comparison(tx, run_id, objective_set->record, eligible[challenger],
                                 eligible[incumbent]));
  }
  return built;
}

// A comparison's id names the two candidates, so of a candidate with several
// eligible vectors the rebuild's last write, its last vector, stands.
std::map<std::string, const scores::ScoreVectorRecord*> last_eligible(
    const std::map<GroupKey, scores::ScoreVectorRecord>& eligible) {
  std::map<std::string, const scores::ScoreVectorRecord*> out;
  for (const auto& [key, vector] : eligible) out[std::get<0>(key)] = &vector;
  return out;
}

// Recomputes the vectors of the groups whose scores this save wrote, and the
// comparisons of the candidates whose compared vector they change. A group
// whose every stored score this save wrote (as a stage's save notes those its
// batches wrote ahead) is projected from them as written, not read back.
Status update_vectors(RowWriter& tx, std::string_view run_id,
                      const scores::ObjectiveSetRecord& objective_set,
                      RegistryRunMemo::Projections& projections, const std::set<GroupKey>& dirty,
                      const std::map<GroupKey, std::vector<WrittenScore>>& written) {
  std::set<std::string> compared_before;
  for (const auto& [candidate_id, vector] : last_eligible(projections.eligible)) {
    compared_before.insert(candidate_id);
  }
  std::set<std::string> changed;
  for (const auto& key : dirty) {
    std::optional<std::vector<scores::ScoreRecord>> from_written;
    if (const auto found = written.find(key); found != written.end()) {
      QUARN_TRY(from_written, written_group_scores(tx, run_id, key, found->second));
    }
    std::vector<scores::ScoreRecord> group;
    if (from_written) {
      group = std::move(*from_written);
    } else {
      QUARN_TRY(group, group_scores(tx, run_id, key));
    }
    QUARN_TRY(auto vector, write_score_vector(tx, run_id, objective_set, key, group));
    const bool was_eligible = projections.eligible.contains(key);
    if (is_frontier_eligible(vector)) {
      projections.eligible.insert_or_assign(key, std::move(vector));
      changed.insert(std::get<0>(key));
    } else if (was_eligible) {
      projections.eligible.erase(key);
      changed.insert(std::get<0>(key));
    }
  }
  if (changed.empty()) return {};

  const auto compared = last_eligible(projections.eligible);
  for (const auto& candidate_id : changed) {
    const auto found = compared.find(candidate_id);
    if (found == compared.end()) {
      if (!compared_before.contains(candidate_id)) continue;
      static const std::string kSql =
          "DELETE FROM pareto_comparisons WHERE run_id = ?1 AND "
          "(challenger_candidate_id = ?2 OR incumbent_candidate_id = ?2)";
      QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
      sqlite::ResetOnExit reset(*statement);
      QUARN_CHECK(statement->bind_text(1, run_id));
      QUARN_CHECK(statement->bind_text(2, candidate_id));
      QUARN_CHECK(statement->run());
      continue;
    }
    for (const auto& [other_id, other] : compared) {
      if (other_id == candidate_id) continue;
      QUARN_CHECK(write_comparison(tx, run_id, objective_set, *found->second, *other));
      // A pair of two changed candidates is written from both sides once each.
      if (!changed.contains(other_id)) {
        QUARN_CHECK(write_comparison(tx, run_id, objective_set, *other, *found->second));
      }
    }
  }
  return {};
}

struct FrontierCandidate {
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  double selection_score = 0.0;
  std::string selection_objective;
  Json score_vector;
};

Result<std::vector<FrontierCandidate>> frontier_members(RowWriter& tx, std::string_view run_id) {
  static const std::string kSql =
      "SELECT c.candidate_id, c.parent_id, c.source, v.selection_score, v.selection_objective, "
      "v.score_vector_json FROM score_vectors v JOIN candidates c "
      "ON c.run_id = v.run_id AND c.candidate_id = v.candidate_id "
      "WHERE v.run_id = ?1 AND v.split = 'train' "
      "AND v.evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
      "AND v.selection_score IS NOT NULL "
      "AND v.selection_score = (SELECT MAX(m.selection_score) FROM score_vectors m "
      "WHERE m.run_id = ?1 AND m.split = 'train' "
      "AND m.evaluation_stage IN ('seed_full_train', 'candidate_full_train') "
      "AND m.selection_score IS NOT NULL) "
      "ORDER BY c.candidate_id";
  QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(statement->bind_text(1, run_id));
  std::vector<FrontierCandidate> members;
  while (true) {
    QUARN_TRY(bool row, statement->step());
    if (!row) break;
    FrontierCandidate member;
    QUARN_TRY(member.candidate_id, statement->column_text(0));
    QUARN_TRY(member.parent_id, statement->column_optional_text(1));
    QUARN_TRY(member.source, statement->column_text(2));
    QUARN_TRY(member.selection_score, statement->column_double(3));
    QUARN_TRY(member.selection_objective, statement->column_text(4));
    QUARN_TRY(auto vector_text, statement->column_text(5));
    QUARN_TRY(member.score_vector, json_reader::parse_json(vector_text));
    members.push_back(std::move(member));
  }
  return members;
}

// The frontier reads the stored vectors and the candidates' rows, which every
// save writes: it is rebuilt each time (a handful of rows).
Status rebuild_frontier(RowWriter& tx, std::string_view run_id) {
  QUARN_CHECK(run_delete(
      tx, "DELETE FROM frontier_cells WHERE run_id = ?1 AND frontier_name = 'train_reward_best'",
      run_id));
  QUARN_CHECK(run_delete(
      tx, "DELETE FROM plan_links WHERE run_id = ?1 AND relation = 'frontier_membership'", run_id));
  QUARN_TRY(auto members, frontier_members(tx, run_id));
  std::uint64_t rank = 0;
  for (auto& member : members) {
    ++rank;
    const auto cell = candidates::FrontierCellRecord::from_input(
        {std::string(kTrainFrontier), member.candidate_id, member.parent_id, member.source,
         "active", "train", member.selection_objective, rank, member.selection_score,
         std::move(member.score_vector)});
    QUARN_CHECK(upsert(tx, frontier_cell_spec(),
                       {text(run_id), text(cell.frontier_cell_id), text(cell.frontier_name),
                        text(cell.candidate_id), optional_text(cell.parent_candidate_id),
                        text(cell.source), text(cell.status), text(cell.split),
                        text(cell.objective), count(cell.rank), real(cell.score),
                        json_text(cell.score_vector), map_text(cell.metadata),
                        record::record_text(cell)}));
    QUARN_CHECK(upsert_link(tx, run_id, "candidate", cell.candidate_id, "frontier_cell",
                            cell.frontier_cell_id, "frontier_membership"));
  }
  return {};
}

// The vectors are updated group by group while the memo knows every stored
// score's group, no score changed group and the objective set is the one
// they were built with; otherwise they are rebuilt from every stored score.
Status write_projections(RowWriter& tx, std::string_view run_id, RegistrySave& save) {
  QUARN_TRY(auto objective_set, latest_objective_set(tx, run_id));
  auto& projections = save.memo.projections;
  const std::optional<std::string> set_text =
      objective_set ? std::optional<std::string>(objective_set->text) : std::nullopt;
  if (save.confirmed && projections && !save.scores_moved &&
      projections->objective_set == set_text) {
    if (objective_set) {
      QUARN_CHECK(update_vectors(tx, run_id, objective_set->record, *projections,
                                 save.dirty_groups, save.written_scores));
    }
  } else {
    QUARN_TRY(auto built, rebuild_vectors(tx, run_id, objective_set));
    // With no entry saved, the rebuild's deletes are the save's first writes.
    QUARN_CHECK(save.confirm(tx));
    projections = std::move(built);
  }
  return rebuild_frontier(tx, run_id);
}

// Runs `body` on the run's memo in one transaction.
template <class Body>
Status with_run_memo(WorkspaceStore& store, std::string_view run_id, Body&& body) {
  auto& memo = store.registry_memo();
  if (!memo) memo = std::make_shared<RegistryMemo>();
  // The run's memo is taken out for the save and put back only once the
  // transaction has committed: after a failure (rolled back, or a rollback
  // that failed too) the next save starts from nothing and writes everything.
  RegistryRunMemo run_memo;
  if (const auto found = memo->runs.find(run_id); found != memo->runs.end()) {
    run_memo = std::move(found->second);
    memo->runs.erase(found);
  }
  RegistrySave save(run_memo);
  if (memo->statements_of != store.connection().handle()) {
    memo->statements.clear();
    memo->statements_of = store.connection().handle();
  }
  RowWriter tx(store.connection(), memo->statements);
  QUARN_CHECK(in_transaction(store.connection(), [&]() -> Status { return body(tx, save); }));
  memo->runs.insert_or_assign(std::string(run_id), std::move(run_memo));
  return {};
}

// Runs one save: `write_entries` writes the entries, then the projections
// follow, all in one transaction.
template <class WriteEntries>
Status run_registry_save(WorkspaceStore& store, std::string_view run_id,
                         WriteEntries&& write_entries) {
  return with_run_memo(store, run_id, [&](RowWriter& tx, RegistrySave& save) -> Status {
    QUARN_CHECK(write_entries(tx, save));
    return write_projections(tx, run_id, save);
  });
}

std::atomic<bool> g_frames_written_ahead{true};

}  // namespace

}  // namespace detail

bool is_frontier_eligible(const scores::ScoreVectorRecord& vector) {
  return vector.split == "train" &&
         (vector.evaluation_stage == "seed_full_train" ||
          vector.evaluation_stage == "candidate_full_train") &&
         vector.selection_score.has_value();
}

std::vector<std::pair<std::size_t, std::size_t>> pareto_comparison_pairs(
    const std::vector<scores::ScoreVectorRecord>& eligible) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t challenger = 0; challenger < eligible.size(); ++challenger) {
    for (std::size_t incumbent = 0; incumbent < eligible.size(); ++incumbent) {
      if (eligible[challenger].candidate_id == eligible[incumbent].candidate_id) continue;
      pairs.emplace_back(challenger, incumbent);
    }
  }
  return pairs;
}

Status persist_candidate_registry(WorkspaceStore& store, std::string_view run_id,
                                  const std::vector<Json>& registry) {
  using namespace detail;
  return run_registry_save(store, run_id, [&](RowWriter& tx, RegistrySave& save) -> Status {
    for (const auto& entry : registry) QUARN_CHECK(write_entry(tx, run_id, entry, nullptr, save));
    return {};
  });
}

namespace detail {
namespace {

Status write_entries(RowWriter& tx, std::string_view run_id,
                     const std::vector<CandidateRegistryEntry>& entries, RegistrySave& save) {
  for (const auto& entry : entries) {
    if (entry.sensor_frames == nullptr && !entry.member_texts.empty()) {
      return OptimizerError::invariant("registry entry members given as text without its frames");
    }
    QUARN_CHECK(write_entry(tx, run_id, entry.record, entry.sensor_frames, save,
                            entry.member_texts, entry.compaction, entry.frames_fixed));
  }
  return {};
}

}  // namespace
}  // namespace detail

Status persist_candidate_registry_entries(WorkspaceStore& store, std::string_view run_id,
                                          const std::vector<CandidateRegistryEntry>& entries) {
  using namespace detail;
  return run_registry_save(store, run_id, [&](RowWriter& tx, RegistrySave& save) -> Status {
    return write_entries(tx, run_id, entries, save);
  });
}

Status persist_completed_candidate_registry_entries(
    WorkspaceStore& store, std::string_view run_id,
    const std::vector<CandidateRegistryEntry>& entries) {
  using namespace detail;
  return run_registry_save(store, run_id, [&](RowWriter& tx, RegistrySave& save) -> Status {
    QUARN_CHECK(write_entries(tx, run_id, entries, save));
    // One statement for the run, not one per frame: the sensor-frame rows
    // (compacted, or written as given above) hold the frames as they end.
    QUARN_CHECK(run_delete(tx, "DELETE FROM full_sensor_frames WHERE run_id = ?1", run_id));
    for (auto& [id, rows] : save.memo.frames) {
      rows.frame_row_compacted = false;
      rows.text_stored = false;
    }
    return {};
  });
}

Status restore_full_sensor_frames(WorkspaceStore& store, std::string_view run_id) {
  using namespace detail;
  // Its memo takes the rows for compacted ones: the next save writes them whole.
  if (const auto& memo = store.registry_memo(); memo) {
    if (const auto found = memo->runs.find(run_id); found != memo->runs.end()) {
      memo->runs.erase(found);
    }
  }
  return in_transaction(store.connection(), [&]() -> Status {
    RowWriter tx(store.connection());
    QUARN_CHECK(run_delete(
        tx,
        "UPDATE sensor_frames SET frame_json = (SELECT full.frame_json FROM full_sensor_frames "
        "AS full WHERE full.run_id = sensor_frames.run_id AND full.sensor_frame_id = "
        "sensor_frames.sensor_frame_id) WHERE run_id = ?1 AND sensor_frame_id IN (SELECT "
        "sensor_frame_id FROM full_sensor_frames WHERE run_id = ?1)",
        run_id));
    return run_delete(tx, "DELETE FROM full_sensor_frames WHERE run_id = ?1", run_id);
  });
}

Status write_candidate_frames_ahead(WorkspaceStore& store, std::string_view run_id,
                                   const std::string& candidate_id,
                                   std::span<const sensors::SensorFrame> frames,
                                   FrameMetadataCompaction compaction) {
  using namespace detail;
  if (frames.empty() || !g_frames_written_ahead.load(std::memory_order_relaxed)) return {};
  // Only a durable group holds the write lock from its start, which the memo
  // is confirmed under before it is read; elsewhere the save writes the
  // frames in its turn.
  if (!store.connection().in_enclosing_transaction()) return {};
  return with_run_memo(store, run_id, [&](RowWriter& tx, RegistrySave& save) -> Status {
    // The frames' rows stand on their candidate's: before it was ever saved,
    // its save writes them after it.
    static const std::string kSql =
        "SELECT 1 FROM candidates WHERE run_id = ?1 AND candidate_id = ?2";
    QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
    sqlite::ResetOnExit reset(*statement);
    QUARN_CHECK(statement->bind_text(1, run_id));
    QUARN_CHECK(statement->bind_text(2, candidate_id));
    QUARN_TRY(const bool saved_before, statement->step());
    if (!saved_before) return {};
    QUARN_CHECK(save.confirm(tx));
    return write_frames_ahead(tx, run_id, candidate_id, frames, compaction, save);
  });
}

void set_frames_written_ahead(bool written_ahead) {
  detail::g_frames_written_ahead.store(written_ahead, std::memory_order_relaxed);
}

}  // namespace quarn_optimizer_platform::workspace
