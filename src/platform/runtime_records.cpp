/*
 * Builds the records kept about a run, such as effects, phase timings, start snapshots and
 * rendered state, and turns them into JSON and, for some, back again. Each from_input copies or
 * moves the caller's input into a record, derives the record's id by hashing a small identity
 * object, and stamps the time from the clock passed in. A start snapshot first hashes its main
 * content, because the identity carries that hash in place of the content. Each spec describes the
 * fields of one record, and the JSON methods leave the conversion itself to the record library.
 */
#include "platform/runtime_records.hpp"

#include <array>
#include <utility>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::runtime_records {
namespace {

// A field the positional form must hold even though the object form may
// leave it out.
template <class T, class V>
record::Field<T> positional(std::string_view name, V T::*member) {
  // The field is marked only after record::field has built it, so the object form keeps that
  // function's usual rules and just the array form becomes stricter. An array names nothing, so a
  // dropped value would leave those after it in the wrong place.
  auto out = record::field(name, member);
  out.require_in_array_form();
  return out;
}

// V is deduced from both the member and the fallback, so the two types must match exactly: for a
// Json member the caller writes Json(nullptr), since a bare nullptr would not compile. The
// fallback serves an object without the key; the array form must still hold a value.
template <class T, class V>
record::Field<T> positional_defaulted(std::string_view name, V T::*member, V fallback) {
  auto out = record::defaulted(name, member, std::move(fallback));
  out.require_in_array_form();
  return out;
}


}  // namespace


const Json& null_json() {
  // A function-local static is built once, on the first call, even when threads race for it, and
  // later calls return the same object. Callers may keep the reference instead of copying the
  // null; it stays valid until statics are destroyed at exit.
  static const Json null_value(nullptr);
  return null_value;
}

// ---- Runtime effect ----

bool is_terminal_effect_status(std::string_view status) {
  // The comparison is exact and case-sensitive, so "completed" matches while "Completed" does not.
  // Cancelled is listed in both spellings, so either one ends an effect. A new final status must
  // be added here, with the array size raised to fit, or from_input will not set terminal_at for
  // it.
  static constexpr std::array<std::string_view, 6> kTerminal = {
      "completed", "failed", "rejected", "cancelled", "canceled", "expired"};
  for (const auto terminal : kTerminal) {
    if (status == terminal) return true;
  }
  // Any other text, the empty string included, counts as not ended.
  return false;
}

// Identifies an effect by what it is, not by how it stands. Lane, status, payload and metadata are
// left out, so an effect that moves from one status to another keeps its id, while the attempt
// number is part of the identity. Adding, dropping or renaming a key changes what is hashed, so
// new ids would no longer match those already stored.
Json RuntimeEffectRecord::identity(std::string_view run_id, std::string_view effect_kind,
                                   std::string_view subject_type, std::string_view subject_id,
                                   std::string_view idempotency_key, std::uint32_t attempt) {
  Json identity = Json::object();
  identity["run_id"] = run_id;
  identity["effect_kind"] = effect_kind;
  identity["subject_type"] = subject_type;
  identity["subject_id"] = subject_id;
  identity["idempotency_key"] = idempotency_key;
  identity["attempt"] = attempt;
  return identity;
}

// The input is taken by value, so the moves below empty this function's own copy. The texts are
// copied into strings that the record owns, so they no longer depend on the caller's buffers once
// this returns.
RuntimeEffectRecord RuntimeEffectRecord::from_input(RuntimeEffectInput input,
                                                    const system::Clock& clock) {
  const Json identity_object =
      identity(input.run_id, input.effect_kind, input.subject_type, input.subject_id,
               input.idempotency_key, input.attempt);
  // The clock is read once and the text reused, so planned_at, updated_at and, for an ended
  // effect, terminal_at are identical. Separate reads could make a new record look as if it had
  // been updated after it was planned.
  const std::string now = now_rfc3339(clock);
  RuntimeEffectRecord record;
  record.schema_version = std::string(kRuntimeEffectSchemaVersion);
  record.runtime_effect_id = prefixed_hash_id("effect", identity_object);
  record.run_id = std::string(input.run_id);
  record.effect_kind = std::string(input.effect_kind);
  record.lane = std::string(input.lane);
  record.status = std::string(input.status);
  record.subject_type = std::string(input.subject_type);
  record.subject_id = std::string(input.subject_id);
  record.idempotency_key = std::string(input.idempotency_key);
  record.cache_key = std::move(input.cache_key);
  record.job_id = std::move(input.job_id);
  record.budget_reservation_id = std::move(input.budget_reservation_id);
  record.attempt = input.attempt;
  record.failure_class = std::move(input.failure_class);
  record.payload = std::move(input.payload);
  record.metadata = std::move(input.metadata);
  record.planned_at = now;
  record.updated_at = now;
  // An effect may be recorded when it is already over: status "failed" gives it a terminal_at
  // equal to planned_at, while a status such as "running" leaves the field as the record was
  // constructed.
  if (is_terminal_effect_status(record.status)) record.terminal_at = now;
  return record;
}

const record::RecordSpec<RuntimeEffectRecord>& RuntimeEffectRecord::spec() {
  using R = RuntimeEffectRecord;
  // Entries made with positional may be absent from an object but not from an array. A value in an
  // array is known by its place, so inserting or reordering entries would shift the meaning of
  // arrays already written; treat the order as part of the stored format. Unknown keys in an
  // object are ignored, not rejected.
  static const record::RecordSpec<R> spec{
      "RuntimeEffectRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("runtime_effect_id", &R::runtime_effect_id),
          record::field("run_id", &R::run_id),
          record::field("effect_kind", &R::effect_kind),
          record::field("lane", &R::lane),
          record::field("status", &R::status),
          record::field("subject_type", &R::subject_type),
          record::field("subject_id", &R::subject_id),
          record::field("idempotency_key", &R::idempotency_key),
          positional("cache_key", &R::cache_key),
          positional("job_id", &R::job_id),
          positional("budget_reservation_id", &R::budget_reservation_id),
          record::field("attempt", &R::attempt),
          positional("failure_class", &R::failure_class),
          positional_defaulted("payload", &R::payload, Json(nullptr)),
          positional_defaulted("metadata", &R::metadata, Metadata{}),
          record::field("planned_at", &R::planned_at),
          record::field("updated_at", &R::updated_at),
          positional("terminal_at", &R::terminal_at),
      }};
  return spec;
}

Json RuntimeEffectRecord::to_json() const { return record::write_record(*this); }

// Reads a value that is already parsed, while from_json_text starts from raw text. Both return a
// Result, so the caller must check for failure before using the record.
Result<RuntimeEffectRecord> RuntimeEffectRecord::from_value(const Json& value) {
  return record::read_json_value<RuntimeEffectRecord>(value);
}

Result<RuntimeEffectRecord> RuntimeEffectRecord::from_json_text(std::string_view text) {
  return record::read_json_text<RuntimeEffectRecord>(text);
}

// ---- Run phase timing ----

RunPhaseTimingRecord RunPhaseTimingRecord::from_input(RunPhaseTimingInput input,
                                                      const system::Clock& clock) {
  // The id rests on run, source effect, lane, kind and status alone. Two timings that agree on
  // these get the same id even if one took 1.5 seconds and the other 2.0, whereas a new status
  // makes a new identity. Stage, generation and candidate do not count either.
  Json identity = Json::object();
  identity["run_id"] = input.run_id;
  identity["source_effect_id"] = input.source_effect_id;
  identity["lane"] = input.lane;
  identity["kind"] = input.kind;
  identity["status"] = input.status;
  RunPhaseTimingRecord record;
  record.schema_version = std::string(kRunPhaseTimingSchemaVersion);
  record.timing_id = prefixed_hash_id("timing", identity);
  record.run_id = std::string(input.run_id);
  record.lane = std::string(input.lane);
  record.kind = std::string(input.kind);
  record.stage = std::move(input.stage);
  record.generation = input.generation;
  record.candidate_id = std::move(input.candidate_id);
  record.subject_type = std::string(input.subject_type);
  record.subject_id = std::string(input.subject_id);
  record.status = std::string(input.status);
  record.started_at = std::string(input.started_at);
  record.finished_at = std::move(input.finished_at);
  // The duration is taken as given and not worked out from started_at and finished_at, so the
  // caller must keep the three consistent.
  record.wall_seconds = input.wall_seconds;
  record.item_count = input.item_count;
  record.prompt_tokens = input.prompt_tokens;
  record.completion_tokens = input.completion_tokens;
  record.total_tokens = input.total_tokens;
  record.cost_usd = input.cost_usd;
  record.source_effect_id = std::string(input.source_effect_id);
  record.metadata = std::move(input.metadata);
  // This is the time of recording, not of the phase. The phase's own start and finish come from
  // the caller, so a phase can be recorded well after it ended without its span changing.
  record.recorded_at = now_rfc3339(clock);
  return record;
}

const record::RecordSpec<RunPhaseTimingRecord>& RunPhaseTimingRecord::spec() {
  using R = RunPhaseTimingRecord;
  // Measures that may be unknown, such as wall_seconds and cost_usd, are positional: a timing
  // without a cost still needs a slot for it in an array, or source_effect_id after it would be
  // read from the wrong place. The token counts are plain fields.
  static const record::RecordSpec<R> spec{
      "RunPhaseTimingRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("timing_id", &R::timing_id),
          record::field("run_id", &R::run_id),
          record::field("lane", &R::lane),
          record::field("kind", &R::kind),
          positional("stage", &R::stage),
          positional("generation", &R::generation),
          positional("candidate_id", &R::candidate_id),
          record::field("subject_type", &R::subject_type),
          record::field("subject_id", &R::subject_id),
          record::field("status", &R::status),
          record::field("started_at", &R::started_at),
          positional("finished_at", &R::finished_at),
          positional("wall_seconds", &R::wall_seconds),
          positional("item_count", &R::item_count),
          record::field("prompt_tokens", &R::prompt_tokens),
          record::field("completion_tokens", &R::completion_tokens),
          record::field("total_tokens", &R::total_tokens),
          positional("cost_usd", &R::cost_usd),
          record::field("source_effect_id", &R::source_effect_id),
          positional_defaulted("metadata", &R::metadata, Metadata{}),
          record::field("recorded_at", &R::recorded_at),
      }};
  return spec;
}

Json RunPhaseTimingRecord::to_json() const { return record::write_record(*this); }

Result<RunPhaseTimingRecord> RunPhaseTimingRecord::from_value(const Json& value) {
  return record::read_json_value<RunPhaseTimingRecord>(value);
}

Result<RunPhaseTimingRecord> RunPhaseTimingRecord::from_json_text(std::string_view text) {
  return record::read_json_text<RunPhaseTimingRecord>(text);
}

// ---- Run start snapshots ----

ResolvedRunConfigRecord ResolvedRunConfigRecord::from_input(ResolvedRunConfigInput input,
                                                            const system::Clock& clock) {
  // The input only refers to the config, so the caller's object must stay alive until this
  // returns. It is hashed here and later copied into the record, which leaves the caller's object
  // untouched.
  const Json& config = input.config.get();
  ResolvedRunConfigRecord record;
  record.schema_version = "resolved_run_config.v1";
  // This has to come before the identity is filled: the digest and the id see the config only
  // through this hash.
  record.config_hash = cache::stable_value_hash(config);
  // Cache mode, cache namespace, output directory and metadata are stored but kept out of the
  // identity. Using the same config with another output directory leaves the digest and the id as
  // they were, unless the config itself names that directory.
  Json identity = Json::object();
  identity["run_id"] = input.run_id;
  identity["algorithm_id"] = input.algorithm_id;
  identity["config_hash"] = record.config_hash;
  // The digest hashes the identity as it stands, run id included; the id
  // goes through the normalization, which drops it.
  record.resolved_config_digest = "sha256:" + cache::stable_json_hash(identity);
  record.resolved_config_id = prefixed_hash_id("resolved_config", identity);
  record.run_id = std::string(input.run_id);
  record.algorithm_id = std::string(input.algorithm_id);
  record.cache_mode = std::string(input.cache_mode);
  record.cache_namespace = std::string(input.cache_namespace);
  record.output_dir = std::string(input.output_dir);
  record.config = config;
  record.metadata = std::move(input.metadata);
  record.recorded_at = now_rfc3339(clock);
  return record;
}

const record::RecordSpec<ResolvedRunConfigRecord>& ResolvedRunConfigRecord::spec() {
  using R = ResolvedRunConfigRecord;
  // A member added to the record needs an entry here as well, since to_json writes through the
  // record library and not member by member. No entry in this list is given a fallback.
  static const record::RecordSpec<R> spec{
      "ResolvedRunConfigRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("resolved_config_id", &R::resolved_config_id),
          record::field("run_id", &R::run_id),
          record::field("algorithm_id", &R::algorithm_id),
          record::field("config_hash", &R::config_hash),
          record::field("resolved_config_digest", &R::resolved_config_digest),
          record::field("cache_mode", &R::cache_mode),
          record::field("cache_namespace", &R::cache_namespace),
          record::field("output_dir", &R::output_dir),
          record::field("config", &R::config),
          record::field("metadata", &R::metadata),
          record::field("recorded_at", &R::recorded_at),
      }};
  return spec;
}

Json ResolvedRunConfigRecord::to_json() const { return record::write_record(*this); }

PromptProgramSnapshotRecord PromptProgramSnapshotRecord::from_input(
    PromptProgramSnapshotInput input, const system::Clock& clock) {
  const Json& program = input.program.get();
  PromptProgramSnapshotRecord record;
  record.schema_version = "prompt_program_snapshot.v1";
  record.program_hash = cache::stable_value_hash(program);
  // The target modules are part of the identity, so the same program aimed at other modules is a
  // separate snapshot. Mutable field ids and the validation status are not, so validating the same
  // program again with another outcome leaves the id unchanged.
  Json identity = Json::object();
  identity["run_id"] = input.run_id;
  identity["program_id"] = input.program_id;
  identity["program_hash"] = record.program_hash;
  identity["target_modules"] = json::array_of(input.target_modules);
  record.program_snapshot_id = prefixed_hash_id("program", identity);
  record.run_id = std::string(input.run_id);
  record.program_id = std::string(input.program_id);
  // The modules are needed twice, first for the identity and then here, so the record takes its
  // own copy of the list.
  record.target_modules.assign(input.target_modules.begin(), input.target_modules.end());
  record.mutable_field_ids = std::move(input.mutable_field_ids);
  record.validation_status = std::string(input.validation_status);
  record.program = program;
  record.metadata = std::move(input.metadata);
  record.recorded_at = now_rfc3339(clock);
  return record;
}

const record::RecordSpec<PromptProgramSnapshotRecord>& PromptProgramSnapshotRecord::spec() {
  using R = PromptProgramSnapshotRecord;
  static const record::RecordSpec<R> spec{
      "PromptProgramSnapshotRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("program_snapshot_id", &R::program_snapshot_id),
          record::field("run_id", &R::run_id),
          record::field("program_id", &R::program_id),
          record::field("program_hash", &R::program_hash),
          record::field("target_modules", &R::target_modules),
          record::field("mutable_field_ids", &R::mutable_field_ids),
          record::field("validation_status", &R::validation_status),
          record::field("program", &R::program),
          record::field("metadata", &R::metadata),
          record::field("recorded_at", &R::recorded_at),
      }};
  return spec;
}

Json PromptProgramSnapshotRecord::to_json() const { return record::write_record(*this); }

TasksetSnapshotRecord TasksetSnapshotRecord::from_input(TasksetSnapshotInput input,
                                                        const system::Clock& clock) {
  const Json& filters = input.filters.get();
  TasksetSnapshotRecord record;
  record.schema_version = "taskset_snapshot.v1";
  // Set to an array explicitly so that an empty task list is stored and hashed as [], because the
  // loop below would then add nothing to give the value its type.
  record.tasks = Json::array();
  for (const auto& task : input.tasks) record.tasks.push_back(task);
  // Hashed only after the loop has copied in the tasks, so the hash covers the whole list. The
  // identity then carries this one hash instead of the tasks.
  record.tasks_hash = cache::stable_value_hash(record.tasks);
  Json identity = Json::object();
  identity["run_id"] = input.run_id;
  identity["taskset_id"] = input.taskset_id;
  identity["split"] = input.split;
  identity["task_ids"] = json::array_of(input.task_ids);
  // The filters enter the identity as their full value, not as a hash. Together with the split
  // they keep selections apart: the "train" and "test" splits of one taskset have different
  // identities even when their tasks are equal.
  identity["filters"] = filters;
  identity["tasks_hash"] = record.tasks_hash;
  record.taskset_snapshot_id = prefixed_hash_id("taskset", identity);
  record.run_id = std::string(input.run_id);
  record.taskset_id = std::string(input.taskset_id);
  record.split = std::string(input.split);
  // The two counts come from separate lists and are not compared here: 3 tasks given with 2 ids
  // are stored as task_count 3 and task_id_count 2, so neither can stand in for the other.
  record.task_count = input.tasks.size();
  record.task_id_count = input.task_ids.size();
  record.task_ids.assign(input.task_ids.begin(), input.task_ids.end());
  record.filters = filters;
  // None of the three metadata values goes into the identity, so new notes on the same tasks leave
  // the snapshot id alone.
  record.taskset_metadata = std::move(input.taskset_metadata);
  record.tasks_metadata = std::move(input.tasks_metadata);
  record.metadata = std::move(input.metadata);
  record.recorded_at = now_rfc3339(clock);
  return record;
}

// The tasks are stored next to their hash, so a reader can run cache::stable_value_hash over tasks
// and compare the result with tasks_hash.
const record::RecordSpec<TasksetSnapshotRecord>& TasksetSnapshotRecord::spec() {
  using R = TasksetSnapshotRecord;
  static const record::RecordSpec<R> spec{
      "TasksetSnapshotRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("taskset_snapshot_id", &R::taskset_snapshot_id),
          record::field("run_id", &R::run_id),
          record::field("taskset_id", &R::taskset_id),
          record::field("split", &R::split),
          record::field("task_count", &R::task_count),
          record::field("task_id_count", &R::task_id_count),
          record::field("task_ids", &R::task_ids),
          record::field("filters", &R::filters),
          record::field("tasks_hash", &R::tasks_hash),
          record::field("tasks", &R::tasks),
          record::field("taskset_metadata", &R::taskset_metadata),
          record::field("tasks_metadata", &R::tasks_metadata),
          record::field("metadata", &R::metadata),
          record::field("recorded_at", &R::recorded_at),
      }};
  return spec;
}

Json TasksetSnapshotRecord::to_json() const { return record::write_record(*this); }

ContainerContractSnapshotRecord ContainerContractSnapshotRecord::from_input(
    ContainerContractSnapshotInput input, const system::Clock& clock) {
  const Json& metadata_response = input.metadata_response.get();
  ContainerContractSnapshotRecord record;
  record.schema_version = "container_contract_snapshot.v1";
  // The hash covers the metadata response only. The health response is stored but not hashed, so a
  // container whose health answer changes while its metadata does not keeps both its capability
  // hash and its snapshot id.
  record.capability_hash = cache::stable_value_hash(metadata_response);
  // The address, contract kind and contract version stand beside the hash, so the same response
  // from another address or under another version has its own identity. The validation status is
  // left out, as it tells how the contract was judged and not what it is.
  Json identity = Json::object();
  identity["run_id"] = input.run_id;
  identity["container_url"] = input.container_url;
  identity["contract_kind"] = input.contract_kind;
  identity["contract_version"] = input.contract_version;
  identity["capability_hash"] = record.capability_hash;
  record.contract_snapshot_id = prefixed_hash_id("contract", identity);
  record.run_id = std::string(input.run_id);
  record.container_url = std::string(input.container_url);
  record.contract_kind = std::string(input.contract_kind);
  record.contract_version = std::string(input.contract_version);
  record.validation_status = std::string(input.validation_status);
  // Copied, not moved, because the input only refers to the caller's response.
  record.metadata_response = metadata_response;
  record.health_response = std::move(input.health_response);
  record.metadata = std::move(input.metadata);
  record.recorded_at = now_rfc3339(clock);
  return record;
}

const record::RecordSpec<ContainerContractSnapshotRecord>&
ContainerContractSnapshotRecord::spec() {
  using R = ContainerContractSnapshotRecord;
  static const record::RecordSpec<R> spec{
      "ContainerContractSnapshotRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("contract_snapshot_id", &R::contract_snapshot_id),
          record::field("run_id", &R::run_id),
          record::field("container_url", &R::container_url),
          record::field("contract_kind", &R::contract_kind),
          record::field("contract_version", &R::contract_version),
          record::field("validation_status", &R::validation_status),
          record::field("capability_hash", &R::capability_hash),
          record::field("metadata_response", &R::metadata_response),
          record::field("health_response", &R::health_response),
          record::field("metadata", &R::metadata),
          record::field("recorded_at", &R::recorded_at),
      }};
  return spec;
}

Json ContainerContractSnapshotRecord::to_json() const { return record::write_record(*this); }

// ---- Rendered optimizer state ----

std::string RenderedRadizararItateRecord::rendered_state_id_for(std::string_view run_id,
                                                                std::uint64_t sequence_number) {
  // The id depends on the place in the run and not on what is rendered: rendering number 7 twice
  // gives the same id, whatever phases, counts or details changed in between. The schema version
  // is hashed too, so a new version changes the identity of the same step. No record is needed to
  // work out an id.
  Json identity = Json::object();
  identity["schema_version"] = kRenderedOptimizerStateSchemaVersion;
  identity["run_id"] = run_id;
  identity["sequence_number"] = sequence_number;
  return prefixed_hash_id("rendered_state", identity);
}

RenderedRadizararItateRecord RenderedRadizararItateRecord::from_input(
    RenderedRadizararItateInput input, const system::Clock& clock) {
  RenderedRadizararItateRecord record;
  record.schema_version = std::string(kRenderedOptimizerStateSchemaVersion);
  // Sharing rendered_state_id_for keeps the stored id equal to the one a caller works out from the
  // run id and sequence number; building the identity separately here could let the two drift
  // apart.
  record.rendered_state_id = rendered_state_id_for(input.run_id, input.sequence_number);
  record.run_id = std::string(input.run_id);
  record.sequence_number = input.sequence_number;
  record.run_phase = std::string(input.run_phase);
  record.generation_phase = std::move(input.generation_phase);
  record.candidate_phase = std::move(input.candidate_phase);
  record.block_status = std::string(input.block_status);
  record.terminal_status = std::move(input.terminal_status);
  record.best_candidate_id = std::move(input.best_candidate_id);
  record.frontier_size = input.frontier_size;
  record.active_effect_count = input.active_effect_count;
  record.active_job_count = input.active_job_count;
  // The counts and statuses are the caller's view at one moment. Nothing here checks queue_counts
  // against active_job_count or the other totals.
  record.queue_counts = std::move(input.queue_counts);
  record.budget_status = std::move(input.budget_status);
  record.evidence_status = std::move(input.evidence_status);
  record.details = std::move(input.details);
  record.rendered_at = now_rfc3339(clock);
  return record;
}

const record::RecordSpec<RenderedRadizararItateRecord>& RenderedRadizararItateRecord::spec() {
  using R = RenderedRadizararItateRecord;
  // The four Json fields fall back to null when an object leaves them out, which a reader can tell
  // apart from an empty object. An array must hold them even when they are null, so that
  // rendered_at after them stays in its place.
  static const record::RecordSpec<R> spec{
      "RenderedRadizararItateRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("rendered_state_id", &R::rendered_state_id),
          record::field("run_id", &R::run_id),
          record::field("sequence_number", &R::sequence_number),
          record::field("run_phase", &R::run_phase),
          positional("generation_phase", &R::generation_phase),
          positional("candidate_phase", &R::candidate_phase),
          record::field("block_status", &R::block_status),
          positional("terminal_status", &R::terminal_status),
          positional("best_candidate_id", &R::best_candidate_id),
          record::field("frontier_size", &R::frontier_size),
          record::field("active_effect_count", &R::active_effect_count),
          record::field("active_job_count", &R::active_job_count),
          positional_defaulted("queue_counts", &R::queue_counts, Json(nullptr)),
          positional_defaulted("budget_status", &R::budget_status, Json(nullptr)),
          positional_defaulted("evidence_status", &R::evidence_status, Json(nullptr)),
          positional_defaulted("details", &R::details, Json(nullptr)),
          record::field("rendered_at", &R::rendered_at),
      }};
  return spec;
}

// Writing uses the same field list that from_value and from_json_text read by, so a change to the
// spec takes effect in both directions.
Json RenderedRadizararItateRecord::to_json() const { return record::write_record(*this); }

Result<RenderedRadizararItateRecord> RenderedRadizararItateRecord::from_value(const Json& value) {
  return record::read_json_value<RenderedRadizararItateRecord>(value);
}

Result<RenderedRadizararItateRecord> RenderedRadizararItateRecord::from_json_text(
    std::string_view text) {
  return record::read_json_text<RenderedRadizararItateRecord>(text);
}

}  // namespace quarn_optimizer_platform::runtime_records
