// The materialization and the evaluation-cache entry of one rollout outcome.

#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_sql.hpp"
#include "platform/base/record.hpp"
#include "platform/cache/canonical.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

using namespace writers_sql;

// Both rows keep the time of their first write in `created_at`.
const UpsertSpec& materialization_spec() {
  // created_at is not among the 24 listed columns and has no bound value: the spec fills it with
  // SQL's datetime('now'). materialization_values must therefore return exactly the 24 listed
  // values.
  static const UpsertSpec spec{
      "materializations",
      {"run_id", "materialization_id", "candidate_id", "example_id", "task_id", "split",
       "evaluation_stage", "evaluator_id", "algorithm_id", "materializer_id", "lever_version",
       "sensor_version", "objective_set_hash", "candidate_hash", "example_hash", "request_hash",
       "cache_key", "platform_cache_key", "status", "request_json", "candidate_payload_json",
       "task_json", "metadata_json", "record_json"},
      {"run_id", "materialization_id"},
      true,
      Conflict::Update,
      {},
      {"created_at"},
      {{"created_at", "datetime('now')"}}};
  return spec;
}

// The key is run_id with cache_key, while a materialization is keyed by its own id. Two
// materializations in one run that share a cache key are thus two rows in that table but one entry
// here, which the later write updates.
const UpsertSpec& evaluation_cache_spec() {
  static const UpsertSpec spec{
      "evaluation_cache",
      {"run_id", "cache_key", "cache_schema_version", "cache_profile", "cache_key_fields_json",
       "candidate_hash", "example_hash", "request_hash", "example_id", "evaluator_id",
       "algorithm_id", "materializer_id", "lever_version", "sensor_version",
       "objective_set_hash", "source_rollout_id", "reward", "objective_scores_json",
       "actionable_side_info_json", "usage_json", "trace_ref", "status", "cache_hit",
       "platform_cache_key", "rollout_payload_json", "metadata_json", "record_json"},
      {"run_id", "cache_key"},
      true,
      Conflict::Update,
      {},
      {"created_at"},
      {{"created_at", "datetime('now')"}}};
  return spec;
}

// Starts from an empty object, so a record without metadata stores an object and not null.
Json cache_metadata_object(const std::map<std::string, Json>& metadata) {
  Json out = Json::object();
  for (const auto& [key, value] : metadata) out[key] = value;
  return out;
}

// The rows' texts of a record's large members: those given (taken from
// them), or written here.
struct MemberTexts {
  // Holds a plain pointer, so the given texts must outlive this object. A null pointer means that
  // each text is serialized here.
  explicit MemberTexts(RolloutEvaluationTexts* given) : given_(given) {}

  // The given text is moved out even though the method is const, since only the pointer is const.
  // Each member may be taken once; a second call would return whatever the move left behind. The
  // given text is used as it stands, even if empty, so it must match the value.
  std::string of(const Json& value, std::string RolloutEvaluationTexts::*member) const {
    return given_ != nullptr ? std::move(given_->*member) : cache::stable_json(value);
  }
  // For a member the caller may leave unset: without a text the value is serialized. The optional
  // still counts as set after its text is moved out, so the rule of taking it once holds here too.
  std::string of(const Json& value,
                 std::optional<std::string> RolloutEvaluationTexts::*member) const {
    if (given_ != nullptr && given_->*member) return std::move(*(given_->*member));
    return cache::stable_json(value);
  }

 private:
  RolloutEvaluationTexts* given_;
};

// The record text is written with the members' texts put in, each written
// once for its column and the record both.
std::vector<SqlValue> materialization_values(std::string_view run_id,
                                            const data_models::MaterializationRecord& record,
                                            RolloutEvaluationTexts* given = nullptr) {
  const MemberTexts texts(given);
  std::string request = texts.of(record.request, &RolloutEvaluationTexts::request);
  std::string candidate_payload =
      texts.of(record.candidate_payload, &RolloutEvaluationTexts::candidate_payload);
  std::string task = texts.of(record.task, &RolloutEvaluationTexts::task);
  // RolloutEvaluationTexts is not asked for metadata, so this text is written here in either case.
  std::string metadata = cache::stable_json(cache_metadata_object(record.metadata));
  // Must run before the return below, which moves these four strings into the column values. After
  // that the record text would be built from emptied strings.
  std::string record_text = record::record_text(record, {{"request", request},
                                                         {"candidate_payload", candidate_payload},
                                                         {"task", task},
                                                         {"metadata", metadata}});
  return {text(run_id), text(record.materialization_id), text(record.candidate_id),
       text(record.example_id), text(record.task_id), text(record.split),
       text(record.evaluation_stage), text(record.evaluator_id), text(record.algorithm_id),
       text(record.materializer_id), text(record.lever_version), text(record.sensor_version),
       text(record.objective_set_hash), text(record.candidate_hash), text(record.example_hash),
       text(record.request_hash), text(record.cache_key), optional_text(record.platform_cache_key),
       text(record.status), std::move(request), std::move(candidate_payload),
       std::move(task), std::move(metadata), std::move(record_text)};
}

// Works like materialization_values but takes other members, objective_scores and rollout_payload,
// so both functions can draw on the same texts object. The key fields, side info and usage are
// never taken from it.
std::vector<SqlValue> evaluation_cache_values(std::string_view run_id,
                                              const data_models::EvaluationCacheRecord& record,
                                              RolloutEvaluationTexts* given = nullptr) {
  const MemberTexts texts(given);
  // Every entry made here carries the same key fields, written once.
  std::string key_fields = record.cache_key_fields == data_models::evaluation_cache_key_fields_value()
                               ? data_models::evaluation_cache_key_fields_text()
                               : cache::stable_json(record.cache_key_fields);
  std::string objective_scores =
      texts.of(record.objective_scores, &RolloutEvaluationTexts::objective_scores);
  std::string side_info = cache::stable_json(record.actionable_side_info);
  std::string usage = cache::stable_json(record.usage);
  std::string rollout_payload =
      texts.of(record.rollout_payload, &RolloutEvaluationTexts::rollout_payload);
  std::string metadata = cache::stable_json(cache_metadata_object(record.metadata));
  // The names in this list have to match the record's member names, and the strings must still be
  // whole here, as the return below moves them away.
  std::string record_text = record::record_text(record, {{"cache_key_fields", key_fields},
                                                         {"objective_scores", objective_scores},
                                                         {"actionable_side_info", side_info},
                                                         {"usage", usage},
                                                         {"rollout_payload", rollout_payload},
                                                         {"metadata", metadata}});
  return {text(run_id), text(record.cache_key), text(record.schema_version),
       text(record.cache_profile), std::move(key_fields),
       text(record.candidate_hash), text(record.example_hash), text(record.request_hash),
       text(record.example_id), text(record.evaluator_id), text(record.algorithm_id),
       text(record.materializer_id), text(record.lever_version), text(record.sensor_version),
       text(record.objective_set_hash), optional_text(record.source_rollout_id),
       real(record.reward), std::move(objective_scores),
       std::move(side_info), std::move(usage),
       optional_text(record.trace_ref), text(record.status), flag(record.cache_hit),
       optional_text(record.platform_cache_key), std::move(rollout_payload),
       std::move(metadata), std::move(record_text)};
}

}  // namespace

// The rows of the rollouts deferred to the store's next checkpoint, as bound
// values in the order they came.
struct DeferredEvaluations {
  // Both rows of one rollout stay together, with their values already made, so writing them later
  // does not need the records again.
  struct Rollout {
    std::vector<SqlValue> materialization;
    std::vector<SqlValue> evaluation_cache;
  };
  // Order matters when a key occurs twice: the entry deferred last is also written last.
  std::vector<Rollout> rollouts;
  // Usage ledger rows by run, in the order they came.
  std::vector<std::pair<std::string, std::vector<usage::UsageLedgerRecord>>> ledger;
};

// The immediate path: no prepared texts are passed, so each large member is serialized here.
Status record_materialization(WorkspaceStore& store, std::string_view run_id,
                              const data_models::MaterializationRecord& record) {
  return upsert_once(store.connection(), materialization_spec(),
                     materialization_values(run_id, record));
}

Status record_evaluation_cache(WorkspaceStore& store, std::string_view run_id,
                               const data_models::EvaluationCacheRecord& record) {
  return upsert_once(store.connection(), evaluation_cache_spec(),
                     evaluation_cache_values(run_id, record));
}

// Sends nothing to the database; the rows wait in the store until
// write_deferred_rollout_evaluations runs. Their values are made now, so later changes to the
// records do not reach them.
void defer_rollout_evaluation(WorkspaceStore& store, std::string_view run_id,
                              const data_models::MaterializationRecord& materialization,
                              const data_models::EvaluationCacheRecord& cache) {
  auto& deferred = store.deferred_evaluations();
  // The queue exists only once something has been deferred, so a null pointer elsewhere means
  // there is nothing to write.
  if (!deferred) deferred = std::make_shared<DeferredEvaluations>();
  deferred->rollouts.push_back({materialization_values(run_id, materialization),
                                evaluation_cache_values(run_id, cache)});
}

// The same as above for a caller that already has the large members as text, which saves
// serializing them again. texts is taken by value because its strings are moved out into the rows.
void defer_rollout_evaluation(WorkspaceStore& store, std::string_view run_id,
                              const data_models::MaterializationRecord& materialization,
                              const data_models::EvaluationCacheRecord& cache,
                              RolloutEvaluationTexts texts) {
  auto& deferred = store.deferred_evaluations();
  if (!deferred) deferred = std::make_shared<DeferredEvaluations>();
  // Both calls take from the one texts object. That works because the first takes request,
  // candidate_payload and task, the second objective_scores and rollout_payload, so neither finds
  // a member already emptied.
  deferred->rollouts.push_back({materialization_values(run_id, materialization, &texts),
                                evaluation_cache_values(run_id, cache, &texts)});
}

// Counts rollouts only. A store with nothing but deferred ledger rows gives 0 here although it
// still has rows to write, so 0 does not mean the queue is empty.
std::size_t deferred_rollout_evaluation_count(const WorkspaceStore& store) {
  const auto& deferred = store.deferred_evaluations();
  return deferred ? deferred->rollouts.size() : 0;
}

// An empty list returns early and does not create a queue. Each other call adds its own entry,
// even for a run already listed, so the ledger rows are later written call by call.
void defer_usage_ledger_rows(WorkspaceStore& store, std::string_view run_id,
                             std::vector<usage::UsageLedgerRecord> rows) {
  if (rows.empty()) return;
  auto& deferred = store.deferred_evaluations();
  if (!deferred) deferred = std::make_shared<DeferredEvaluations>();
  deferred->ledger.emplace_back(std::string(run_id), std::move(rows));
}

namespace {

// Declared ahead because the function below calls it before its definition; both unnamed namespace
// blocks are the same namespace.
Status write_deferred_rollout_rows(WorkspaceStore& store, const DeferredEvaluations& deferred);

}  // namespace

// Writes what is queued but neither opens a transaction nor empties the queue. The caller drops
// the queue with forget_deferred_rollout_evaluations once the rows are stored, so after a failure
// they are still there to write again.
Status write_deferred_rollout_evaluations(WorkspaceStore& store) {
  const auto& deferred = store.deferred_evaluations();
  if (!deferred) return {};
  // Rollout rows go first; if they fail, the ledger rows are not tried.
  QUARN_CHECK(write_deferred_rollout_rows(store, *deferred));
  for (const auto& [run_id, rows] : deferred->ledger) {
    QUARN_CHECK(write_usage_ledger_rows(store, run_id, rows));
  }
  return {};
}

namespace {

// Picks the write by the number of rollouts: none returns at once, as when only ledger rows were
// deferred, one takes two single upserts, and more go through a batch.
Status write_deferred_rollout_rows(WorkspaceStore& store, const DeferredEvaluations& deferred_rows) {
  const DeferredEvaluations* deferred = &deferred_rows;
  if (deferred->rollouts.empty()) return {};
  if (deferred->rollouts.size() == 1) {
    const auto& rollout = deferred->rollouts.front();
    QUARN_CHECK(upsert_once(store.connection(), materialization_spec(), rollout.materialization));
    return upsert_once(store.connection(), evaluation_cache_spec(), rollout.evaluation_cache);
  }
  // The rows of many rollouts (those a durable group kept for its commit)
  // go table by table, many to a statement, each table's in the order they
  // came: the rows writing them one by one gives.
  RowWriter tx(store.connection());
  // The batch is told its tables up front, with room for one row per rollout in each. For 3
  // rollouts that is 3 materializations and 3 cache entries.
  RowBatch batch({materialization_spec().table, evaluation_cache_spec().table},
                 deferred->rollouts.size());
  for (const auto& rollout : deferred->rollouts) {
    // The rows are only collected here, so if one is refused the function returns before any row
    // of the batch has been sent.
    if (!batch.add(materialization_spec(), rollout.materialization) ||
        !batch.add(evaluation_cache_spec(), rollout.evaluation_cache)) {
      return OptimizerError::invariant("a deferred rollout row does not fit its table");
    }
  }
  return batch.flush(tx);
}

}  // namespace

// Drops the deferred ledger rows as well as the rollouts, whether or not they were written, so
// call it only after the write has succeeded or when the rows are to be given up. The next defer
// call starts a new queue.
void forget_deferred_rollout_evaluations(WorkspaceStore& store) {
  store.deferred_evaluations().reset();
}

// Stores both rows at once, without the queue. The shared transaction keeps a cache entry from
// being stored without its materialization, or the other way round.
Status record_rollout_evaluation(WorkspaceStore& store, std::string_view run_id,
                                 const data_models::MaterializationRecord& materialization,
                                 const data_models::EvaluationCacheRecord& cache) {
  return in_transaction(store.connection(), [&]() -> Status {
    QUARN_CHECK(record_materialization(store, run_id, materialization));
    return record_evaluation_cache(store, run_id, cache);
  });
}

}  // namespace quarn_optimizer_platform::workspace
