// The candidate registry save: candidates with their payloads, deltas,
// acceptance decisions and plan links, every row derived from their sensor
// frames, and the rebuild of the score-vector, comparison and frontier
// projections, all in one transaction.

#include <map>
#include <tuple>

#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/workspace/optimizer_jobs.hpp"
#include "platform/workspace/seed_rewards.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

using namespace writers_sql;

constexpr std::string_view kTrainFrontier = "train_reward_best";

Json map_json(const std::map<std::string, Json>& values) {
  Json out = Json::object();
  for (const auto& [key, value] : values) out[key] = value;
  return out;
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
                           const std::optional<failures::FailurePayload>& failure, Json payload) {
  OptimizerJobDescription description;
  description.job_id = std::move(job_id);
  description.kind = kind;
  description.status = jobs::OptimizerJobStatus::Completed;
  description.candidate_id = frame.candidate_id;
  description.sensor_frame_id = frame.sensor_frame_id;
  description.failure = failure;
  description.payload = std::move(payload);
  return upsert_optimizer_job_tx(tx.connection(), run_id, description);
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

// ---- Rows of one sensor frame ----

Status write_frame_rows(RowWriter& tx, std::string_view run_id, const std::string& candidate_id,
                        const Json& element) {
  QUARN_TRY(auto frame, sensors::SensorFrame::from_value(element));
  QUARN_CHECK(upsert_sensor_frame_tx(tx, run_id, frame));
  QUARN_CHECK(upsert_candidate_seed_reward_conn(tx.connection(), run_id, frame));
  QUARN_CHECK(upsert_link(tx, run_id, "candidate", candidate_id, "sensor_frame",
                          frame.sensor_frame_id, "rollout_observation"));
  QUARN_CHECK(upsert_rollout_job_tx(tx, run_id, frame));

  const auto rollout = rollouts::RolloutRecord::from_sensor_frame(frame);
  const auto events = rollouts::RolloutEventRecord::from_sensor_frame(frame, rollout);
  QUARN_CHECK(upsert_rollout_record_tx(tx, run_id, rollout));
  for (const auto& event : events) QUARN_CHECK(upsert_rollout_event_tx(tx, run_id, event));

  const auto scored = scores::SensorScoreRecords::from_sensor_frame(frame);
  for (const auto& objective : scored.objectives) QUARN_CHECK(upsert_objective_tx(tx, run_id, objective));
  for (const auto& score : scored.scores) QUARN_CHECK(upsert_score_tx(tx, run_id, score));

  const auto derived = evidence::SensorDerivedRecords::from_sensor_frame(frame);
  QUARN_CHECK(upsert_trace_annotation_tx(tx, run_id, derived.trace_annotation));
  for (const auto& evidence_frame : derived.evidence_frames) {
    QUARN_CHECK(upsert_evidence_frame_tx(tx, run_id, evidence_frame));
  }

  const auto& verifier = derived.verifier_job;
  QUARN_CHECK(upsert(
      tx, verifier_job_spec(),
      {text(run_id), text(verifier.verifier_job_id), text(verifier.verifier_id),
       text(verifier.candidate_id), text(verifier.sensor_frame_id), text(verifier.target_type),
       text(verifier.target_id), text(verifier.status), optional_real(verifier.score),
       text(verifier.severity), text(verifier.summary), json_text(verifier.result),
       failure_json(verifier.failure), json_text(json::array_of(verifier.evidence_frame_ids)),
       json_text(verifier.to_json())}));

  const auto& invocation = derived.subagent_invocation;
  QUARN_CHECK(upsert(
      tx, subagent_invocation_spec(),
      {text(run_id), text(invocation.invocation_id), text(invocation.role),
       text(invocation.backend), text(invocation.trigger), text(invocation.candidate_id),
       text(invocation.sensor_frame_id), text(invocation.target_type),
       text(invocation.target_id), text(invocation.status), json_text(invocation.input),
       json_text(invocation.result.to_json()), json_text(invocation.usage),
       real(invocation.cost_usd), failure_json(invocation.failure),
       json_text(invocation.to_json())}));

  const auto& annotation = derived.trace_annotation;
  Json annotation_payload = Json::object();
  annotation_payload["annotation_id"] = annotation.annotation_id;
  annotation_payload["status"] = annotation.status;
  QUARN_CHECK(upsert_registry_job(tx, run_id, jobs::OptimizerJobKind::Annotation, "annotation:" + annotation.annotation_id,
                                  frame, std::nullopt, annotation_payload));
  QUARN_CHECK(upsert_registry_job(tx, run_id, jobs::OptimizerJobKind::Verification, verifier.verifier_job_id, frame,
                                  verifier.failure, verifier.to_json()));
  return upsert_registry_job(tx, run_id, jobs::OptimizerJobKind::Subagent, "subagent:" + invocation.invocation_id,
                             frame, invocation.failure, invocation.to_json());
}

// ---- One registry entry ----

Status write_entry(RowWriter& tx, std::string_view run_id, const Json& value) {
  QUARN_TRY(auto entry, read_entry(value));
  QUARN_CHECK(upsert(tx, candidate_spec(),
                     {text(run_id), text(entry.candidate_id), optional_text(entry.parent_id),
                      text(entry.source), text(entry.status), json_text(entry.payload),
                      json_text(entry.lever_bundle), optional_real(entry.minibatch_reward),
                      optional_real(entry.train_reward), optional_real(entry.heldout_reward),
                      json_text(value)}));

  const auto payload = candidates::CandidatePayloadRecord::from_input(
      {entry.parent_id, entry.candidate_id, entry.source, entry.status, entry.payload,
       entry.lever_bundle});
  QUARN_CHECK(upsert(tx, candidate_payload_spec(),
                     {text(run_id), text(payload.candidate_payload_id), text(payload.candidate_id),
                      optional_text(payload.parent_id), text(payload.source),
                      text(payload.status), text(payload.payload_hash), json_text(payload.payload),
                      json_text(payload.lever_bundle), json_text(map_json(payload.metadata)),
                      json_text(payload.to_json())}));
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
         json_text(delta.after), text(delta.rationale), json_text(map_json(delta.metadata)),
         json_text(delta.to_json())}));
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
       json_text(map_json(decision.metadata)), json_text(decision.to_json())}));
  QUARN_CHECK(upsert_link(tx, run_id, "acceptance_decision", decision.acceptance_decision_id,
                          "candidate", entry.candidate_id, "acceptance_decision"));

  if (entry.sensor_frames != nullptr) {
    for (const auto& element : *entry.sensor_frames) {
      QUARN_CHECK(write_frame_rows(tx, run_id, entry.candidate_id, element));
    }
  }
  return {};
}

// ---- Projections rebuilt from the stored scores ----

Status run_delete(RowWriter& tx, const std::string& sql, std::string_view run_id) {
  QUARN_TRY(sqlite::Statement * statement, tx.statement(sql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(statement->bind_text(1, run_id));
  return statement->run();
}

Result<std::optional<scores::ObjectiveSetRecord>> latest_objective_set(RowWriter& tx,
                                                                       std::string_view run_id) {
  static const std::string kSql =
      "SELECT objective_set_json FROM objective_sets WHERE run_id = ?1 "
      "ORDER BY updated_at DESC, objective_set_id DESC LIMIT 1";
  QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(statement->bind_text(1, run_id));
  QUARN_TRY(bool found, statement->step());
  if (!found) return std::optional<scores::ObjectiveSetRecord>();
  QUARN_TRY(auto text_value, statement->column_text(0));
  QUARN_TRY(auto record, scores::ObjectiveSetRecord::from_json_text(text_value));
  return std::optional<scores::ObjectiveSetRecord>(std::move(record));
}

using GroupKey = std::tuple<std::string, std::string, std::string>;

Result<std::map<GroupKey, std::vector<scores::ScoreRecord>>> score_groups(RowWriter& tx,
                                                                          std::string_view run_id) {
  static const std::string kSql =
      "SELECT score_json FROM scores WHERE run_id = ?1 "
      "ORDER BY candidate_id, split, evaluation_stage, example_id, objective, score_id";
  QUARN_TRY(sqlite::Statement * statement, tx.statement(kSql));
  sqlite::ResetOnExit reset(*statement);
  QUARN_CHECK(statement->bind_text(1, run_id));
  std::map<GroupKey, std::vector<scores::ScoreRecord>> groups;
  while (true) {
    QUARN_TRY(bool row, statement->step());
    if (!row) break;
    QUARN_TRY(auto text_value, statement->column_text(0));
    QUARN_TRY(auto score, scores::ScoreRecord::from_json_text(text_value));
    GroupKey key{score.candidate_id, score.split, score.evaluation_stage};
    groups[std::move(key)].push_back(std::move(score));
  }
  return groups;
}

Json text_metadata(std::string_view source, std::string_view projection) {
  Json out = Json::object();
  out["source"] = std::string(source);
  out["projection"] = std::string(projection);
  return out;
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

Status rebuild_projections(RowWriter& tx, std::string_view run_id) {
  QUARN_CHECK(run_delete(tx, "DELETE FROM pareto_comparisons WHERE run_id = ?1", run_id));
  QUARN_CHECK(run_delete(tx, "DELETE FROM score_vectors WHERE run_id = ?1", run_id));
  QUARN_CHECK(run_delete(
      tx, "DELETE FROM plan_links WHERE run_id = ?1 AND relation = 'score_vector'", run_id));

  QUARN_TRY(auto objective_set, latest_objective_set(tx, run_id));
  if (objective_set) {
    QUARN_TRY(auto groups, score_groups(tx, run_id));
    std::vector<scores::ScoreVectorRecord> eligible;
    for (const auto& [key, group_scores] : groups) {
      const auto& [candidate_id, split, stage] = key;
      auto vector = scores::ScoreVectorRecord::from_scores(
          *objective_set, candidate_id, split, stage, group_scores,
          text_metadata("workspace.scores", "score_vectors_from_scores"));
      QUARN_CHECK(upsert_score_vector_tx(tx, run_id, vector));
      QUARN_CHECK(upsert_link(tx, run_id, "candidate", candidate_id, "score_vector",
                              vector.score_vector_id, "score_vector"));
      if (is_frontier_eligible(vector)) eligible.push_back(std::move(vector));
    }
    const Json comparison_metadata =
        text_metadata("workspace.score_vectors", "pareto_comparisons_from_score_vectors");
    for (const auto& [challenger, incumbent] : pareto_comparison_pairs(eligible)) {
      const auto comparison = scores::ParetoComparisonRecord::from_vectors(
          *objective_set, objective_set->frontier_type, "train", "full_train",
          eligible[challenger], eligible[incumbent], comparison_metadata);
      QUARN_CHECK(upsert_pareto_comparison_tx(tx, run_id, comparison));
    }
  }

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
                        json_text(cell.score_vector), json_text(map_json(cell.metadata)),
                        json_text(cell.to_json())}));
    QUARN_CHECK(upsert_link(tx, run_id, "candidate", cell.candidate_id, "frontier_cell",
                            cell.frontier_cell_id, "frontier_membership"));
  }
  return {};
}

}  // namespace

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
  RowWriter tx(store.connection());
  return in_transaction(store.connection(), [&]() -> Status {
    for (const auto& entry : registry) QUARN_CHECK(write_entry(tx, run_id, entry));
    return rebuild_projections(tx, run_id);
  });
}

}  // namespace quarn_optimizer_platform::workspace
