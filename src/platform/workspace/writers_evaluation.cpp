// One writer per evaluation table: each upserts one record into one row on a
// connection that is already inside the caller's transaction.

#include "platform/cache.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

using namespace writers_sql;

// An absent failure gives std::monostate, the SqlValue alternative with no value, so a row without
// a failure never holds JSON text in its failure_json column.
SqlValue failure_json(const std::optional<failures::FailurePayload>& failure) {
  if (!failure) return std::monostate{};
  return json_text(failure->serialize());
}

// Builds the JSON array for the id and objective list columns; an empty vector still gives an
// array, not a missing value.
Json strings_json(const std::vector<std::string>& values) { return json::array_of(values); }

// The text of the value when it is an object, else of an empty one.
std::string object_text(const Json& value) {
  // An array, string, number or JSON null all end up as "{}", so metadata of [1,2] is stored as
  // "{}" and readers of the column can count on an object.
  return value.is_object() ? cache::stable_json(value) : std::string("{}");
}

// For records written whole, with no field text already at hand; writers that have serialised a
// field for its own column call record_text with that text instead.
template <record::Record T>
SqlValue record_json(const T& value) {
  return record::record_text(value);
}

// Values are matched to columns by position: upsert_rollout_job_tx passes eleven values in exactly
// this order, so both lists must change together. The last list names the key columns. The static
// is built on first use and lives to the end of the program, so the reference stays valid.
const UpsertSpec& rollout_job_spec() {
  static const UpsertSpec spec{
      "rollout_jobs",
      {"run_id", "job_id", "candidate_id", "sensor_frame_id", "example_id", "task_id", "split",
       "evaluation_stage", "status", "reward", "failure_json"},
      {"run_id", "job_id"}};
  return spec;
}

// Reward stands before status here, while rollout_jobs and rollouts have status first. A value
// list copied from one of those writers would put both values in the wrong columns.
const UpsertSpec& sensor_frame_spec() {
  static const UpsertSpec spec{
      "sensor_frames",
      {"run_id", "sensor_frame_id", "candidate_id", "rollout_id", "example_id", "task_id", "split",
       "evaluation_stage", "reward", "status", "trace_digest_json", "usage_json", "failure_json",
       "frame_json"},
      {"run_id", "sensor_frame_id"}};
  return spec;
}

// Holds just the key and the frame text, apart from the sensor_frames row with the same key.
const UpsertSpec& full_sensor_frame_spec() {
  static const UpsertSpec spec{
      "full_sensor_frames", {"run_id", "sensor_frame_id", "frame_json"}, {"run_id", "sensor_frame_id"}};
  return spec;
}

// The key is rollout_record_id, not rollout_id: the latter is optional in the record and so cannot
// identify a row.
const UpsertSpec& rollout_spec() {
  static const UpsertSpec spec{
      "rollouts",
      {"run_id", "rollout_record_id", "rollout_id", "candidate_id", "sensor_frame_id",
       "example_id", "task_id", "split", "evaluation_stage", "status", "reward", "trace_sha256",
       "event_count", "usage_json", "failure_json", "metadata_json", "rollout_json"},
      {"run_id", "rollout_record_id"}};
  return spec;
}

// Derived from the full spec, because upsert_sensor_frame_tx hands one value list to whichever
// spec it picks; both must keep the same columns in the same order. The frame's metadata has no
// column of its own, so frame_json is the one column named.
const UpsertSpec& sensor_frame_metadata_spec() {
  static const UpsertSpec spec = sensor_frame_spec().setting_only({"frame_json"});
  return spec;
}

// Metadata is stored twice, in metadata_json and inside rollout_json. Both columns are named,
// since setting just one would leave the row disagreeing with itself.
const UpsertSpec& rollout_metadata_spec() {
  static const UpsertSpec spec = rollout_spec().setting_only({"metadata_json", "rollout_json"});
  return spec;
}

// Shared by both upsert_rollout_event_tx overloads, so a change of columns needs the same change
// in two value lists. event_json holds the event alone, event_record_json the whole record with
// payload and event inside it.
const UpsertSpec& rollout_event_spec() {
  static const UpsertSpec spec{
      "rollout_events",
      {"run_id", "rollout_event_id", "rollout_record_id", "candidate_id", "sensor_frame_id",
       "sequence_number", "event_type", "kind", "summary", "payload_json", "trace_ref",
       "event_json", "event_record_json"},
      {"run_id", "rollout_event_id"}};
  return spec;
}

// An objective has no separate metadata column; anything beyond the plain text columns is found in
// objective_json.
const UpsertSpec& objective_spec() {
  static const UpsertSpec spec{"objectives",
                               {"run_id", "objective_id", "name", "direction", "source",
                                "aggregation", "split_policy", "objective_json"},
                               {"run_id", "objective_id"}};
  return spec;
}

// objective_id and objective are neighbouring text columns, as are several ids after them.
// Swapping two in the value list would still compile, so check the order by hand.
const UpsertSpec& score_spec() {
  static const UpsertSpec spec{
      "scores",
      {"run_id", "score_id", "objective_id", "objective", "candidate_id", "sensor_frame_id",
       "rollout_id", "example_id", "task_id", "split", "evaluation_stage", "source", "value",
       "rationale", "metadata_json", "score_json"},
      {"run_id", "score_id"}};
  return spec;
}

// The five list and map columns repeat parts of score_vector_json, which holds the whole record;
// one writer call fills them all from the same record.
const UpsertSpec& score_vector_spec() {
  static const UpsertSpec spec{
      "score_vectors",
      {"run_id", "score_vector_id", "objective_set_id", "objective_set_hash", "candidate_id",
       "split", "evaluation_stage", "status", "selection_objective", "selection_score",
       "mean_reward", "score_count", "objective_values_json", "covered_objectives_json",
       "missing_objectives_json", "example_ids_json", "task_ids_json", "metadata_json",
       "score_vector_json"},
      {"run_id", "score_vector_id"}};
  return spec;
}

// Challenger comes before incumbent in both the candidate pair and the score vector pair. All four
// are text, so a swap would go unnoticed by the compiler and turn the meaning of result around.
const UpsertSpec& pareto_comparison_spec() {
  static const UpsertSpec spec{
      "pareto_comparisons",
      {"run_id", "pareto_comparison_id", "objective_set_id", "objective_set_hash",
       "frontier_type", "split", "evaluation_stage", "challenger_candidate_id",
       "incumbent_candidate_id", "challenger_score_vector_id", "incumbent_score_vector_id",
       "result", "dominance_json", "rationale", "metadata_json", "comparison_json"},
      {"run_id", "pareto_comparison_id"}};
  return spec;
}

// Unlike the other tables keyed to a sensor frame and example, this one has no task_id or split
// column, so its value list goes from example_id straight to evaluation_stage.
const UpsertSpec& trace_annotation_spec() {
  static const UpsertSpec spec{
      "trace_annotations",
      {"run_id", "annotation_id", "sensor_frame_id", "candidate_id", "rollout_id", "example_id",
       "evaluation_stage", "backend", "status", "summary", "trace_sha256", "event_count",
       "llm_request_count", "tool_call_count", "call_site_ids_json", "support_count",
       "confidence", "annotation_json"},
      {"run_id", "annotation_id"}};
  return spec;
}

// The subject is named by a type and an id; candidate and sensor frame are extra links that may be
// absent.
const UpsertSpec& evidence_frame_spec() {
  static const UpsertSpec spec{
      "evidence_frames",
      {"run_id", "evidence_frame_id", "subject_type", "subject_id", "candidate_id",
       "sensor_frame_id", "kind", "source", "summary", "score", "severity", "evidence_json",
       "frame_json"},
      {"run_id", "evidence_frame_id"}};
  return spec;
}

// Each end of a link is a type and id pair, source first, so one table can join records of
// different kinds.
const UpsertSpec& plan_link_spec() {
  static const UpsertSpec spec{
      "plan_links",
      {"run_id", "plan_link_id", "source_type", "source_id", "target_type", "target_id",
       "relation", "status", "confidence", "metadata_json", "link_json"},
      {"run_id", "plan_link_id"}};
  return spec;
}

}  // namespace

// The status column comes from whether the frame carries a failure, not from frame.status, which
// goes to the sensor_frames row. The two tables can therefore hold different status words for one
// frame.
Status upsert_rollout_job_tx(RowWriter& tx, std::string_view run_id,
                             const sensors::SensorFrame& frame) {
  // The id is built from the frame alone: candidate c1, stage s1 and frame f7 give
  // "rollout:c1:s1:f7". Writing the same frame again therefore meets the same row instead of
  // adding one. A change to this format would make old rows unreachable by new writes.
  const std::string job_id =
      "rollout:" + frame.candidate_id + ":" + frame.evaluation_stage + ":" + frame.sensor_frame_id;
  return upsert(tx, rollout_job_spec(),
                {borrowed(run_id), borrowed(job_id), borrowed(frame.candidate_id),
                 borrowed(frame.sensor_frame_id), borrowed(frame.example_id),
                 borrowed(frame.task_id), borrowed(frame.split), borrowed(frame.evaluation_stage),
                 borrowed(frame.failure ? "failed" : "completed"), real(frame.reward),
                 failure_json(frame.failure)});
}

// The record text has three sources, tried in order: frame_text as given, then the frame with
// metadata_text put in, then the frame serialised with its own metadata. Both pointers may be
// null. When frame_text is present, metadata_text is ignored.
Status upsert_sensor_frame_tx(RowWriter& tx, std::string_view run_id,
                              const sensors::SensorFrame& frame,
                              const std::string* metadata_text,
                              const std::string* frame_text, bool only_metadata) {
  // The digest and the usage have columns of their own: each is serialised
  // once, for its column and for the record. The record's metadata is
  // written as an object (an empty one for another value).
  const std::string digest =
      frame.trace_digest ? record::record_text(*frame.trace_digest) : std::string("null");
  const std::string usage = cache::stable_json(frame.usage);
  SqlValue record_text;
  if (frame_text != nullptr) {
    // The caller must see that this text belongs to the same frame: the other columns are still
    // filled from frame, and nothing here compares the two.
    record_text = borrowed(*frame_text);
  } else if (metadata_text != nullptr && frame.metadata.is_object()) {
    // metadata_text is used only when frame.metadata is an object, so a text for some other kind
    // of value cannot get into the record.
    record_text = record::record_text(
        frame, {{"metadata", *metadata_text}, {"trace_digest", digest}, {"usage", usage}});
  } else {
    record_text = record::record_text(frame, {{"trace_digest", digest}, {"usage", usage}});
  }
  // A missing digest is written in two ways: the word null inside a record built here, but no
  // value at all in the trace_digest_json column. digest and usage are borrowed by the value list,
  // so they must live until upsert returns.
  return upsert(
      tx, only_metadata ? sensor_frame_metadata_spec() : sensor_frame_spec(),
      {borrowed(run_id), borrowed(frame.sensor_frame_id), borrowed(frame.candidate_id),
       optional_borrowed(frame.rollout_id), borrowed(frame.example_id), borrowed(frame.task_id),
       borrowed(frame.split), borrowed(frame.evaluation_stage), real(frame.reward),
       borrowed(frame.status), frame.trace_digest ? borrowed(digest) : SqlValue(std::monostate{}),
       borrowed(usage), failure_json(frame.failure), std::move(record_text)});
}

// Stores the text exactly as handed over; the caller answers for its being the frame that
// sensor_frame_id names.
Status upsert_full_sensor_frame_tx(RowWriter& tx, std::string_view run_id,
                                   std::string_view sensor_frame_id,
                                   std::string_view frame_text) {
  return upsert(tx, full_sensor_frame_spec(),
                {borrowed(run_id), borrowed(sensor_frame_id), borrowed(frame_text)});
}

// Metadata goes through one text for both its column and the record. With metadata [1],
// metadata_text is passed over, object_text gives "{}", and both places store "{}".
Status upsert_rollout_record_tx(RowWriter& tx, std::string_view run_id,
                                const rollouts::RolloutRecord& record,
                                const std::string* metadata_text, bool only_metadata) {
  // The record holds the metadata and the usage again: their texts are put
  // in, not rewritten.
  const bool given = metadata_text != nullptr && record.metadata.is_object();
  // Declared outside the condition because the metadata view below may point into it until upsert
  // returns. It stays empty when the caller's text is used.
  std::string own_metadata;
  if (!given) own_metadata = object_text(record.metadata);
  const std::string_view metadata = given ? std::string_view(*metadata_text) : own_metadata;
  const std::string usage = cache::stable_json(record.usage);
  std::string record_text =
      record::record_text(record, {{"metadata", metadata}, {"usage", usage}});
  return upsert(
      tx, only_metadata ? rollout_metadata_spec() : rollout_spec(),
      {borrowed(run_id), borrowed(record.rollout_record_id), optional_borrowed(record.rollout_id),
       borrowed(record.candidate_id), borrowed(record.sensor_frame_id),
       borrowed(record.example_id), borrowed(record.task_id), borrowed(record.split),
       borrowed(record.evaluation_stage), borrowed(record.status), real(record.reward),
       optional_borrowed(record.trace_sha256), count(record.event_count), borrowed(usage),
       failure_json(record.failure), borrowed(metadata), std::move(record_text)});
}

// Payload and event are serialised whatever their JSON kind, with no fallback to an empty object
// as for metadata. The record text must be built before the value list, which moves both strings
// away.
Status upsert_rollout_event_tx(RowWriter& tx, std::string_view run_id,
                               const rollouts::RolloutEventRecord& record) {
  std::string payload = cache::stable_json(record.payload);
  std::string event = cache::stable_json(record.event);
  // The record holds both again: their texts are put in, not rewritten.
  std::string record_text =
      record::record_text(record, {{"payload", payload}, {"event", event}});
  return upsert(tx, rollout_event_spec(),
                {borrowed(run_id), borrowed(record.rollout_event_id),
                 borrowed(record.rollout_record_id), borrowed(record.candidate_id),
                 borrowed(record.sensor_frame_id), count(record.sequence_number),
                 borrowed(record.event_type), borrowed(record.kind), borrowed(record.summary),
                 std::move(payload), optional_borrowed(record.trace_ref), std::move(event),
                 std::move(record_text)});
}

// For events whose payload and event are already text. Those two texts fill both the columns and
// the record, so each must be valid JSON; the remaining columns come from event.record.
Status upsert_rollout_event_tx(RowWriter& tx, std::string_view run_id,
                               const rollouts::RolloutEventText& event) {
  const auto& record = event.record;
  std::string record_text =
      record::record_text(record, {{"payload", event.payload}, {"event", event.event}});
  return upsert(tx, rollout_event_spec(),
                {borrowed(run_id), borrowed(record.rollout_event_id),
                 borrowed(record.rollout_record_id), borrowed(record.candidate_id),
                 borrowed(record.sensor_frame_id), count(record.sequence_number),
                 borrowed(record.event_type), borrowed(record.kind), borrowed(record.summary),
                 borrowed(event.payload), optional_borrowed(record.trace_ref),
                 borrowed(event.event), std::move(record_text)});
}

Status upsert_objective_tx(RowWriter& tx, std::string_view run_id,
                           const scores::ObjectiveSpec& spec) {
  return upsert(tx, objective_spec(),
                {borrowed(run_id), borrowed(spec.objective_id), borrowed(spec.name),
                 borrowed(spec.direction), borrowed(spec.source), borrowed(spec.aggregation),
                 borrowed(spec.split_policy), record_json(spec)});
}

Status upsert_score_tx(RowWriter& tx, std::string_view run_id, const scores::ScoreRecord& record) {
  // An object metadata is serialised once, for its column and the record.
  std::string metadata = object_text(record.metadata);
  // Only object metadata is put in as text. For any other kind the column gets "{}", and the
  // record is left to its own serialiser.
  std::string record_text = record.metadata.is_object()
                                ? record::record_text(record, {{"metadata", metadata}})
                                : record::record_text(record);
  // metadata is moved here, after record_text has taken what it needs from it; moving it earlier
  // would put an empty text in the record.
  return upsert(
      tx, score_spec(),
      {borrowed(run_id), borrowed(record.score_id), borrowed(record.objective_id),
       borrowed(record.objective), borrowed(record.candidate_id), borrowed(record.sensor_frame_id),
       optional_borrowed(record.rollout_id), borrowed(record.example_id), borrowed(record.task_id),
       borrowed(record.split), borrowed(record.evaluation_stage), borrowed(record.source),
       real(record.value), optional_borrowed(record.rationale), std::move(metadata),
       std::move(record_text)});
}

// Selection score and mean reward may be absent and are passed as optionals, not as 0. The whole
// record comes from to_json, so its lists are serialised once for their columns and again inside
// it.
Status upsert_score_vector_tx(RowWriter& tx, std::string_view run_id,
                              const scores::ScoreVectorRecord& record) {
  return upsert(
      tx, score_vector_spec(),
      {borrowed(run_id), borrowed(record.score_vector_id), borrowed(record.objective_set_id),
       borrowed(record.objective_set_hash), borrowed(record.candidate_id), borrowed(record.split),
       borrowed(record.evaluation_stage), borrowed(record.status),
       borrowed(record.selection_objective), optional_real(record.selection_score),
       optional_real(record.mean_reward), count(record.score_count),
       object_text(record.objective_values), json_text(strings_json(record.covered_objectives)),
       json_text(strings_json(record.missing_objectives)),
       json_text(strings_json(record.example_ids)), json_text(strings_json(record.task_ids)),
       object_text(record.metadata), json_text(record.to_json())});
}

// dominance is stored as it is, whatever its JSON kind, while metadata that is not an object
// becomes "{}".
Status upsert_pareto_comparison_tx(RowWriter& tx, std::string_view run_id,
                                   const scores::ParetoComparisonRecord& record) {
  return upsert(
      tx, pareto_comparison_spec(),
      {borrowed(run_id), borrowed(record.pareto_comparison_id), borrowed(record.objective_set_id),
       borrowed(record.objective_set_hash), borrowed(record.frontier_type), borrowed(record.split),
       borrowed(record.evaluation_stage), borrowed(record.challenger_candidate_id),
       borrowed(record.incumbent_candidate_id), borrowed(record.challenger_score_vector_id),
       borrowed(record.incumbent_score_vector_id), borrowed(record.result),
       json_text(record.dominance), borrowed(record.rationale), object_text(record.metadata),
       json_text(record.to_json())});
}

// The call site list is serialised once, put into the record, and only then moved into its column,
// so the two copies agree.
Status upsert_trace_annotation_tx(RowWriter& tx, std::string_view run_id,
                                  const evidence::TraceAnnotation& record) {
  std::string call_sites = cache::stable_json(strings_json(record.call_site_ids));
  std::string record_text = record::record_text(record, {{"call_site_ids", call_sites}});
  return upsert(
      tx, trace_annotation_spec(),
      {borrowed(run_id), borrowed(record.annotation_id), borrowed(record.sensor_frame_id),
       borrowed(record.candidate_id), optional_borrowed(record.rollout_id),
       borrowed(record.example_id), borrowed(record.evaluation_stage), borrowed(record.backend),
       borrowed(record.status), borrowed(record.summary), optional_borrowed(record.trace_sha256),
       count(record.event_count), count(record.llm_request_count), count(record.tool_call_count),
       std::move(call_sites), count(record.support_count), real(record.confidence),
       std::move(record_text)});
}

// The evidence value keeps its JSON kind, so an array stays an array in both evidence_json and
// frame_json. A missing score is passed as absent, which keeps it apart from a real score of 0.
Status upsert_evidence_frame_tx(RowWriter& tx, std::string_view run_id,
                                const evidence::EvidenceFrame& record) {
  std::string evidence = cache::stable_json(record.evidence);
  std::string record_text = record::record_text(record, {{"evidence", evidence}});
  return upsert(
      tx, evidence_frame_spec(),
      {borrowed(run_id), borrowed(record.evidence_frame_id), borrowed(record.subject_type),
       borrowed(record.subject_id), optional_borrowed(record.candidate_id),
       optional_borrowed(record.sensor_frame_id), borrowed(record.kind), borrowed(record.source),
       borrowed(record.summary), optional_real(record.score), borrowed(record.severity),
       std::move(evidence), std::move(record_text)});
}

// Metadata goes through the map codec here, not object_text, since it is held as a map and not as
// a free JSON value. The record is then serialised whole, metadata included.
Status upsert_plan_link_tx(RowWriter& tx, std::string_view run_id,
                           const candidates::PlanLinkRecord& record) {
  return upsert(tx, plan_link_spec(),
                {borrowed(run_id), borrowed(record.plan_link_id), borrowed(record.source_type),
                 borrowed(record.source_id), borrowed(record.target_type),
                 borrowed(record.target_id), borrowed(record.relation), borrowed(record.status),
                 real(record.confidence),
                 record::codec_text(record::JsonMapCodec{}, record.metadata), record_json(record)});
}

// Starts its own transaction on the store's connection, where the writers above rely on the
// caller's. Two empty vectors still open one and return success.
Status record_evidence_frames_and_plan_links(
    WorkspaceStore& store, std::string_view run_id,
    const std::vector<evidence::EvidenceFrame>& evidence_frames,
    const std::vector<candidates::PlanLinkRecord>& plan_links) {
  // Made before the transaction and captured by reference, so one writer serves every row and
  // outlives the lambda.
  RowWriter tx(store.connection());
  return in_transaction(store.connection(), [&]() -> Status {
    // The first failed write ends the lambda with its Status, so no later frame or link is tried.
    // Two frames with the same id in one call reach the same row, the later one last.
    for (const auto& frame : evidence_frames) QUARN_CHECK(upsert_evidence_frame_tx(tx, run_id, frame));
    for (const auto& link : plan_links) QUARN_CHECK(upsert_plan_link_tx(tx, run_id, link));
    return {};
  });
}

}  // namespace quarn_optimizer_platform::workspace
