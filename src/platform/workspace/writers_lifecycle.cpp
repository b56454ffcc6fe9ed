// The life of a run: its row from start to terminal state, its state history
// with a rendered picture at each transition, its result rows and the
// snapshots of what it ran with.

#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json_reader.hpp"
#include "platform/base/record.hpp"
#include "platform/base/text.hpp"
#include "platform/cache.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

using namespace writers_sql;
using runtime_records::runtime_record_json;

// The path's bytes may not be valid UTF-8, so they are repaired before they go into a text column.
// The repaired form is for storing and showing: where a byte had to be replaced, it no longer
// names the same file.
std::string display_text(const std::filesystem::path& path) {
  return text::to_valid_utf8(path.string());
}

// Starting from an empty object matters for an empty map: it is stored as {} and not as null, so
// readers of the column find an object either way.
Json run_metadata_object(const std::map<std::string, Json>& metadata) {
  Json out = Json::object();
  for (const auto& [key, value] : metadata) out[key] = value;
  return out;
}

// Opening a run again refreshes where it lives and what it runs with, but
// never moves its state back or clears what its end wrote: a run that has
// ended keeps the configuration it ended with, which is what its stored
// result came from.
const UpsertSpec& run_started_spec() {
  // The spec is built once, on the first call, and the returned reference stays good for the rest
  // of the process. In the CASE, a bare column name means the row already stored and `excluded`
  // the row being written. A run with `completed_at` null therefore takes the new configuration,
  // and a run with a date there keeps its own.
  static const UpsertSpec spec{
      "optimization_runs",
      {"run_id", "state", "config_json", "cache_mode", "cache_namespace", "output_dir", "run_dir",
       "manifest_path"},
      {"run_id"},
      true,
      Conflict::Update,
      {{"config_json",
        "CASE WHEN completed_at IS NULL THEN excluded.config_json ELSE config_json END"}},
      {"state", "started_at"},
      {{"started_at", "datetime('now')"}}};
  return spec;
}

// The key is the transition's position in the run's history, not its content. Writing a different
// transition under the same number thus addresses the same row, which `persist_state_history`
// relies on when a resumed run's history has changed.
const UpsertSpec& state_history_spec() {
  static const UpsertSpec spec{"optimizer_state_history",
                               {"run_id", "sequence_number", "from_state", "to_state", "trigger",
                                "message", "transition_at", "details_json"},
                               {"run_id", "sequence_number"},
                               false};
  return spec;
}

// With DoNothing, a second write under the same rendered id leaves the stored picture as it was
// and is no error. `record_state_transition` looks for the row beforehand only to spare the work
// of rendering.
const UpsertSpec& rendered_state_spec() {
  static const UpsertSpec spec{
      "rendered_optimizer_states",
      {"run_id", "rendered_state_id", "sequence_number", "run_phase", "generation_phase",
       "candidate_phase", "block_status", "terminal_status", "best_candidate_id", "frontier_size",
       "active_effect_count", "active_job_count", "queue_counts_json", "budget_status_json",
       "evidence_status_json", "details_json", "record_json", "rendered_at"},
      {"run_id", "rendered_state_id"},
      true,
      Conflict::DoNothing};
  return spec;
}

const UpsertSpec& manifest_spec() {
  static const UpsertSpec spec{"manifests",
                               {"run_id", "manifest_path", "best_candidate_id", "cost_usd",
                                "usage_json", "manifest_json"},
                               {"run_id"}};
  return spec;
}

// A path names one artifact of a run, so two refs with the same path in one list address the same
// row, not two.
const UpsertSpec& artifact_ref_spec() {
  static const UpsertSpec spec{"artifact_refs",
                               {"run_id", "path", "kind", "sha256", "bytes", "retention"},
                               {"run_id", "path"},
                               false};
  return spec;
}

// The key is the event's id and not its sequence number, so an event sent twice addresses the row
// it already has. The values bound in `record_event_stream_from` must keep this column order.
const UpsertSpec& event_stream_spec() {
  static const UpsertSpec spec{
      "event_stream_events",
      {"run_id", "event_id", "sequence_number", "event_type", "message", "timestamp",
       "fields_json", "event_json", "event_record_json"},
      {"run_id", "event_id"}};
  return spec;
}

const UpsertSpec& resolved_config_spec() {
  static const UpsertSpec spec{
      "resolved_run_configs",
      {"run_id", "resolved_config_id", "algorithm_id", "config_hash", "resolved_config_digest",
       "cache_mode", "cache_namespace", "output_dir", "config_json", "metadata_json",
       "record_json", "recorded_at"},
      {"run_id", "resolved_config_id"}};
  return spec;
}

const UpsertSpec& contract_snapshot_spec() {
  static const UpsertSpec spec{
      "container_contract_snapshots",
      {"run_id", "contract_snapshot_id", "container_url", "contract_kind", "contract_version",
       "validation_status", "capability_hash", "metadata_response_json", "health_response_json",
       "metadata_json", "record_json", "recorded_at"},
      {"run_id", "contract_snapshot_id"}};
  return spec;
}

const UpsertSpec& program_snapshot_spec() {
  static const UpsertSpec spec{
      "prompt_program_snapshots",
      {"run_id", "program_snapshot_id", "program_id", "program_hash", "target_modules_json",
       "mutable_field_ids_json", "validation_status", "program_json", "metadata_json",
       "record_json", "recorded_at"},
      {"run_id", "program_snapshot_id"}};
  return spec;
}

const UpsertSpec& taskset_snapshot_spec() {
  static const UpsertSpec spec{
      "taskset_snapshots",
      {"run_id", "taskset_snapshot_id", "taskset_id", "split", "task_count", "task_id_count",
       "task_ids_json", "filters_json", "tasks_hash", "tasks_json", "taskset_metadata_json",
       "tasks_metadata_json", "metadata_json", "record_json", "recorded_at"},
      {"run_id", "taskset_snapshot_id"}};
  return spec;
}

// One guarded UPDATE: only a run without `completed_at` takes its end.
Status record_terminal(WorkspaceStore& store, std::string_view run_id, std::string_view state,
                       const std::optional<std::string>& best_candidate_id, bool keep_stored_best,
                       std::optional<double> cost_usd, const Json& usage) {
  // The text varies only in how the best candidate is set; run values are bound, never joined into
  // it. With a stored best of "c3" and none given, COALESCE leaves "c3", while the plain form
  // would write null. Cost and usage are replaced in both forms. A run that already has its end
  // matches no row, so the first end recorded stands and a later call changes nothing.
  const std::string sql = std::string("UPDATE optimization_runs SET state = ?2, best_candidate_id = ") +
                          (keep_stored_best ? "COALESCE(?3, best_candidate_id)" : "?3") +
                          ", cost_usd = ?4, usage_json = ?5, completed_at = datetime('now'), "
                          "updated_at = datetime('now') WHERE run_id = ?1 AND completed_at IS NULL";
  QUARN_TRY(auto statement, store.connection().prepare(sql));
  QUARN_CHECK(bind_all(statement, {text(run_id), text(state), optional_text(best_candidate_id),
                                   optional_real(cost_usd), json_text(usage)}));
  return statement.run();
}

// The member at `path` when every step is an object holding it.
Json* find_member(Json& value, std::initializer_list<std::string_view> path) {
  // The pointer leads into the caller's own tree, so what is written through it changes that tree.
  // It stays good only as long as the objects on the way are not restructured.
  Json* at = &value;
  for (const auto key : path) {
    // The type is checked before the lookup because a configuration may hold null or a plain value
    // where an object is expected. Such a value ends the search with null, just as a missing key
    // does.
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// Takes the result of `find_member` directly, so null and non-objects are accepted and left alone.
// The keys stay and only the values are replaced, so a stored row still shows which headers or
// variables were set.
void redact_values(Json* object) {
  if (object == nullptr || !object->is_object()) return;
  for (auto& [key, value] : object->items()) {
    (void)key;
    // The whole value is replaced whatever its type, so nothing nested below it survives either.
    value = std::string(cache::kRedacted);
  }
}

// Works on a copy: the caller's configuration keeps its real values, which the run still needs.
// Two passes are needed, because the first goes by key name through the whole tree, and the other
// two go by place and catch values whose keys give no hint.
Json redact_config_secrets(const Json& config) {
  // Container header values and sandbox variable values are secrets whatever
  // their names; a run reads them from the file or request it runs from,
  // never back from these rows.
  Json out = redact_credentials(config);
  redact_values(find_member(out, {"container", "headers"}));
  redact_values(find_member(out, {"proposer", "daytona", "env"}));
  return out;
}

}  // namespace

// Rebuilds the tree from the top and decides by key alone. Array elements have no key, so they are
// only searched for objects inside them.
Json redact_credentials(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(redact_credentials(element));
    return out;
  }
  // A plain value reached here has been kept by its key, or has none. Its content is not looked
  // at.
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    // A credential key hides its whole member, even an object or array, and the recursion does not
    // go below it. Other members are searched further, so a credential key is found at any depth.
    out[key] = cache::is_credential_key(key) ? Json(std::string(cache::kRedacted))
                                             : redact_credentials(member);
  }
  return out;
}

// Turns the state machine's enum values into their names, so that a transition just made and one
// read back from storage can be written and compared through the same plain type.
StateTransitionFacts transition_facts(const state_machine::OptimizerTransition& transition) {
  StateTransitionFacts out;
  out.run_id = transition.run_id;
  out.from_state = std::string(state_machine::as_str(transition.from));
  out.to_state = std::string(state_machine::as_str(transition.to));
  out.trigger = std::string(state_machine::as_str(transition.trigger));
  out.message = transition.message;
  out.at = transition.at;
  out.details = run_metadata_object(transition.details);
  return out;
}

Status record_optimization_run_started(WorkspaceStore& store, std::string_view run_id,
                                       std::string_view state, const Json& config,
                                       std::string_view cache_mode,
                                       std::string_view cache_namespace,
                                       std::string_view output_dir, std::string_view run_dir,
                                       std::string_view manifest_path) {
  // Redaction happens here, so callers hand over the configuration as they run with it. The values
  // are matched to the spec's columns by position: a column added to `run_started_spec` needs its
  // value at the same place in this list.
  return upsert_once(store.connection(), run_started_spec(),
                     {text(run_id), text(state), json_text(redact_config_secrets(config)),
                      text(cache_mode),
                      text(cache_namespace), text(output_dir), text(run_dir),
                      text(manifest_path)});
}

namespace {

// The dotted names under which two configurations differ, in key order.
void differing_keys(const Json& stored, const Json& current, const std::string& prefix,
                    std::vector<std::string>& out) {
  // Only a pair of objects is descended into. With {"run": {"seed": 1}} stored and {"run":
  // {"seed": 2, "tag": "a"}} current, the result is "run.seed" and "run.tag".
  if (stored.is_object() && current.is_object()) {
    // The union of both key sets is needed to report keys that were removed as well as keys that
    // were added. The set also sorts them, so the result does not depend on which side a key came
    // from.
    std::set<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.insert(key);
    for (const auto& [key, value] : current.items()) keys.insert(key);
    for (const auto& key : keys) {
      const auto left = stored.find(key);
      const auto right = current.find(key);
      const std::string name = prefix.empty() ? key : prefix + "." + key;
      if (left == stored.end() || right == current.end()) {
        // A key held by one side only is named once, without listing what lies below it. A key
        // that holds null still counts as present, so null against missing is a difference.
        out.push_back(name);
      } else {
        differing_keys(*left, *right, name, out);
      }
    }
    return;
  }
  // Arrays and plain values are compared whole: one changed element reports the array's name,
  // without an index. The prefix is empty only at the top, when the two configurations are not
  // both objects, and "(whole)" then stands in for a name.
  if (!json::same_value(stored, current)) out.push_back(prefix.empty() ? "(whole)" : prefix);
}

}  // namespace

namespace {

// The run's row of `optimization_runs` chosen by `where` (the run id bound
// as ?1): its first column's text and the keys in which `current_config`
// differs from its stored configuration; absent without a row.
Result<std::optional<std::pair<std::string, std::vector<std::string>>>> run_row_changes(
    WorkspaceStore& store, std::string_view first_column, std::string_view where,
    std::string_view run_id, const Json& current_config) {
  using Answer = std::optional<std::pair<std::string, std::vector<std::string>>>;
  // The column and the condition become part of the SQL text, so they must be fixed fragments
  // written in code, as both callers pass them. The run id is bound and must be ?1 in the
  // condition.
  QUARN_TRY(auto statement,
            prepare_bound(store.connection(),
                          fmt::format("SELECT {}, config_json FROM optimization_runs WHERE {}",
                                      first_column, where),
                          {run_id}));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return Answer();
  std::pair<std::string, std::vector<std::string>> row;
  QUARN_TRY(row.first, statement.column_text(0));
  QUARN_TRY(const auto config_text, statement.column_text(1));
  // A stored configuration that cannot be parsed is returned as an error. It is not taken for "no
  // row" or "no differences", which would let a caller go on as if the two had been compared.
  QUARN_TRY(const Json stored, json_reader::parse_json(config_text));
  // The stored side was redacted when it was written, so the current side must be redacted in the
  // same way, or each hidden value would read as a change. It follows that a new value under the
  // same header name is not reported, while an added or removed header name is.
  differing_keys(stored, redact_config_secrets(current_config), "", row.second);
  return Answer(std::move(row));
}

}  // namespace

Result<std::optional<EndedRunFacts>> ended_run_facts(WorkspaceStore& store,
                                                     std::string_view run_id,
                                                     const Json& current_config) {
  // The condition leaves `completed_at` non-null, so the first column can be read as plain text.
  // It is also the exact opposite of the one in `unfinished_run_facts`: a stored run answers to
  // one of the two, and an unknown run id to neither.
  QUARN_TRY(auto row, run_row_changes(store, "completed_at",
                                      "run_id = ?1 AND completed_at IS NOT NULL", run_id,
                                      current_config));
  if (!row) return std::optional<EndedRunFacts>();
  return std::optional<EndedRunFacts>(
      EndedRunFacts{std::move(row->first), std::move(row->second)});
}

Result<std::optional<UnfinishedRunFacts>> unfinished_run_facts(WorkspaceStore& store,
                                                               std::string_view run_id,
                                                               const Json& current_config) {
  // Reads the state in place of the end time, since a run without an end has none to give. An
  // empty answer means that the run has ended or was never recorded; the caller needs
  // `ended_run_facts` to tell these apart.
  QUARN_TRY(auto row, run_row_changes(store, "state", "run_id = ?1 AND completed_at IS NULL",
                                      run_id, current_config));
  if (!row) return std::optional<UnfinishedRunFacts>();
  return std::optional<UnfinishedRunFacts>(
      UnfinishedRunFacts{std::move(row->first), std::move(row->second)});
}

RunConfigFacts RunConfigFacts::from_config(const config::QuarnOptimizerConfig& config) {
  RunConfigFacts facts;
  facts.run_id = config.run.run_id;
  facts.output_dir = config.run.output_dir;
  facts.cache_mode = config::to_cache_mode(config.cache.mode);
  facts.cache_namespace = config.cache.namespace_;
  // This is the full configuration with its secrets still in it. They are hidden only when a
  // writer stores it, so these facts should not be written elsewhere as they are.
  facts.config = config.to_json();
  return facts;
}

Status record_run_started(WorkspaceStore& store, const artifacts::ArtifactPaths& paths,
                          const RunConfigFacts& config, cache::CacheMode cache_mode,
                          std::string_view cache_namespace) {
  // The cache mode and namespace come from the arguments and not from `config`, which carries its
  // own. On a run already stored, "created" does not replace the state it has reached.
  return record_optimization_run_started(
      store, config.run_id, "created", config.config, cache::cache_mode_name(cache_mode),
      cache_namespace, display_text(config.output_dir), display_text(paths.run_dir()),
      display_text(paths.manifest_path()));
}

// Writes the run's row first and its resolved configuration second, as two separate writes. If the
// first fails, the second is not tried; if the second fails, the run's row is already there.
// Calling again is fine, as both are upserts on the run's keys.
Result<std::string> record_admitted_run_config(WorkspaceStore& store,
                                               const RunConfigFacts& config,
                                               std::string_view algorithm_id,
                                               const runtime_records::Metadata& metadata) {
  const artifacts::ArtifactPaths paths(config.output_dir, config.run_id);
  // Without a namespace of its own a run gets one made from its id: run "r1" uses "gepa:r1", so it
  // shares no cache entries by default with runs of another id.
  const std::string cache_namespace = config.cache_namespace.value_or("gepa:" + config.run_id);
  const std::string_view cache_mode = cache::cache_mode_name(config.cache_mode);
  const std::string output_dir = display_text(config.output_dir);
  QUARN_CHECK(record_optimization_run_started(store, config.run_id, "created", config.config,
                                              cache_mode, cache_namespace, output_dir,
                                              display_text(paths.run_dir()),
                                              display_text(paths.manifest_path())));
  runtime_records::ResolvedRunConfigInput input;
  input.run_id = config.run_id;
  input.algorithm_id = algorithm_id;
  input.cache_mode = cache_mode;
  input.cache_namespace = cache_namespace;
  input.output_dir = output_dir;
  // The input refers to the caller's configuration and does not own it. That holds because the
  // record is built from it below, while `config` is still alive.
  input.config = std::cref(config.config);
  input.metadata = metadata;
  const auto record = runtime_records::ResolvedRunConfigRecord::from_input(std::move(input));
  QUARN_CHECK(record_resolved_run_config(store, record));
  // The digest comes from the record built with the unredacted configuration, and it is the same
  // value the stored row carries, so a caller can use it to match the two.
  return record.resolved_config_digest;
}

Status record_run_finished(WorkspaceStore& store, std::string_view run_id,
                           std::string_view best_candidate_id, std::optional<double> cost_usd,
                           const Json& usage) {
  // A completed run names its best candidate itself, so the given id replaces whatever the row
  // held. It is passed as a present value even when the string is empty, so an empty id is not
  // read as "none given".
  return record_terminal(store, run_id, "completed", std::string(best_candidate_id), false,
                         cost_usd, usage);
}

Status record_run_failed(WorkspaceStore& store, std::string_view run_id,
                         const std::optional<std::string>& best_candidate_id,
                         std::optional<double> cost_usd, const Json& usage) {
  // A run may fail before its caller knows of a best candidate. Passing true keeps the one already
  // stored when none is given, while a given one still replaces it.
  return record_terminal(store, run_id, "failed", best_candidate_id, true, cost_usd, usage);
}

Status record_run_cancelled_result(WorkspaceStore& store, std::string_view run_id,
                                   const std::optional<std::string>& best_candidate_id,
                                   std::optional<double> cost_usd, const Json& usage) {
  // Stored like a failure, with a best candidate found so far kept, and differing only in the
  // state's name. If the run had ended before the cancel arrived, its row stays as that end left
  // it.
  return record_terminal(store, run_id, "cancelled", best_candidate_id, true, cost_usd, usage);
}

Status record_manifest(WorkspaceStore& store, std::string_view run_id,
                       const std::filesystem::path& manifest_path,
                       std::string_view best_candidate_id, std::optional<double> cost_usd,
                       const Json& usage, const Json& manifest) {
  // Serializes to the stable form first, so the same manifest always gives the same text. A caller
  // that already holds the text goes straight to `record_manifest_text`.
  return record_manifest_text(store, run_id, manifest_path, best_candidate_id, cost_usd, usage,
                              cache::stable_json(manifest));
}

Status record_manifest_text(WorkspaceStore& store, std::string_view run_id,
                            const std::filesystem::path& manifest_path,
                            std::string_view best_candidate_id, std::optional<double> cost_usd,
                            const Json& usage, std::string manifest_text) {
  // The manifest's text is stored as given, with no parsing or checking here. The best candidate,
  // cost and usage columns come from the arguments, so the caller must see that they agree with
  // the text.
  return upsert_once(store.connection(), manifest_spec(),
                     {text(run_id), text(display_text(manifest_path)), text(best_candidate_id),
                      optional_real(cost_usd), json_text(usage), std::move(manifest_text)});
}

Status record_artifact_refs(WorkspaceStore& store, std::string_view run_id,
                            const std::vector<artifacts::ArtifactRef>& refs) {
  RowWriter tx(store.connection());
  // The refs share one transaction, so a long list costs one commit and not one for each row. The
  // first row that fails ends the loop, and its error becomes the result. An empty list succeeds
  // without writing a row.
  return in_transaction(store.connection(), [&]() -> Status {
    for (const auto& ref : refs) {
      QUARN_CHECK(upsert(tx, artifact_ref_spec(),
                         {text(run_id), text(ref.path), text(ref.kind), text(ref.sha256),
                          count(ref.bytes), text(ref.retention)}));
    }
    return {};
  });
}

Status record_event_stream(WorkspaceStore& store, std::string_view run_id,
                           const std::vector<events::EventStreamRecord>& records) {
  return record_event_stream_from(store, run_id, records, 0);
}

namespace {

// Whether two trees are the same to the byte once written: nlohmann's ==
// holds 1 and 1.0, or 0.0 and -0.0, equal, which canonical texts do not.
bool same_tree(const Json& left, const Json& right) {
  // Whole numbers are written alike whether held signed or unsigned.
  if ((left.is_number_integer() && right.is_number_integer()) &&
      left.type() != right.type()) {
    return left == right;
  }
  // Reached with two integers only if they are held alike, so what stops here is a real difference
  // of kind, such as 1 against 1.0 or null against an empty object.
  if (left.type() != right.type()) return false;
  switch (left.type()) {
    case Json::value_t::object: {
      if (left.size() != right.size()) return false;
      // The two objects are walked side by side, so the sizes must be equal before the loop: only
      // `l` is tested against its end. The keys are compared at each step, since equal sizes do
      // not mean equal names.
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        if (l.key() != r.key() || !same_tree(l.value(), r.value())) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!same_tree(left[i], right[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float: {
      const double l = left.get<double>();
      const double r = right.get<double>();
      // The sign is compared apart because 0.0 == -0.0 holds, though they are written differently.
      // NaN equals nothing, itself included, so a tree holding one never counts as the same.
      return l == r && std::signbit(l) == std::signbit(r);
    }
    default:
      return left == right;
  }
}

// Whether the record's fields are its event's "fields" member (null when
// it has none), as they are for every record the event writer makes: the
// row then leaves `fields_json` empty, and readers take them from the event.
bool fields_are_the_events(const events::EventStreamRecord& record) {
  // A record the event writer has shed keeps its event as the feed line.
  std::optional<Json> read;
  // Only a null event with a kept text is parsed. If that text cannot be read, the answer is
  // false, which costs space but loses nothing: the fields are then written to their own column.
  if (record.event.is_null() && !record.event_text.empty()) {
    auto parsed = json_reader::parse_json(record.event_text);
    if (!parsed.ok()) return false;
    read = std::move(parsed).value();
  }
  // `read` lives to the end of the function because `event`, and later `member`, may point into
  // it.
  const Json& event = read ? *read : record.event;
  static const Json none = nullptr;
  const Json* member = &none;
  // An event that is no object, or has no "fields", is compared as null. The record then matches
  // only if its own fields are null too; an empty object does not match.
  if (event.is_object()) {
    if (const auto found = event.find("fields"); found != event.end()) member = &*found;
  }
  return same_tree(record.fields, *member);
}

// The record as a row stores it: its schema version only, as every other
// member is in a column of its own, and read back from there.
std::string stored_record_text(const events::EventStreamRecord& record) {
  // The version has no column of its own, so this small object is where it is kept. A member added
  // to the record needs a column or a place here, or it will not be stored.
  return cache::stable_json(Json{{"schema_version", record.schema_version}});
}

}  // namespace

Status record_event_stream_from(WorkspaceStore& store, std::string_view run_id,
                                const std::vector<events::EventStreamRecord>& records,
                                std::size_t first) {
  return record_event_stream_from(store, run_id, records, first, {});
}

Status record_event_stream_from(WorkspaceStore& store, std::string_view run_id,
                                const std::vector<events::EventStreamRecord>& records,
                                std::size_t first, const std::function<Status()>& before_commit) {
  // With nothing left to write, the hook still runs, so work tied to it is not skipped. It then
  // runs outside any transaction opened here and must not count on one. A `first` beyond the end
  // is treated the same way.
  if (first >= records.size()) return before_commit ? before_commit() : Status{};
  RowWriter tx(store.connection());
  return in_transaction(store.connection(), [&]() -> Status {
    for (std::size_t i = first; i < records.size(); ++i) {
      const auto& record = records[i];
      // The texts the event writer kept are those of the trees; they and the
      // record's members are bound as they are, not copied.
      std::string fields_written;
      // These strings own the text that the views below point to, and the bound values borrow from
      // the views. They must therefore outlive the upsert, which is why they are declared for the
      // whole turn of the loop and not inside the branches that fill them.
      std::string event_written;
      const bool fields_in_event = fields_are_the_events(record);
      // Serializing is skipped when the text is at hand or will not be stored at all. The same
      // test chooses the view below, and the two must agree, or an empty column would be written
      // for fields that are not in the event.
      if (record.fields_text.empty() && !fields_in_event) {
        fields_written = cache::stable_json(record.fields);
      }
      if (record.event_text.empty()) event_written = cache::stable_json(record.event);
      // Being in the event comes first, even when a fields text was kept: the column is then empty
      // and the fields are stored once, inside the event. Next comes the kept text, and last the
      // text written just now.
      const std::string_view fields =
          fields_in_event ? std::string_view("")
          : record.fields_text.empty() ? std::string_view(fields_written)
                                       : std::string_view(record.fields_text);
      const std::string_view event =
          record.event_text.empty() ? std::string_view(event_written) : record.event_text;
      QUARN_CHECK(upsert(tx, event_stream_spec(),
                         {borrowed(run_id), borrowed(record.event_id),
                          count(record.sequence_number), borrowed(record.event_type),
                          borrowed(record.message), borrowed(record.timestamp), borrowed(fields),
                          borrowed(event), stored_record_text(record)}));
    }
    // The hook runs after the last row and before the commit, so what it writes on the same
    // connection belongs to the same transaction as the events. Its error becomes the
    // transaction's result.
    return before_commit ? before_commit() : Status{};
  });
}

namespace {

Status set_run_state(WorkspaceStore& store, const StateTransitionFacts& transition) {
  // Unlike `record_terminal`, this matches by run id alone and does not ask whether the run has
  // ended. It touches only the state and `updated_at`, so the end time, cost and usage stay as
  // they are.
  QUARN_TRY(auto statement,
            store.connection().prepare("UPDATE optimization_runs SET state = ?2, "
                                       "updated_at = datetime('now') WHERE run_id = ?1"));
  QUARN_CHECK(bind_all(statement, {text(transition.run_id), text(transition.to_state)}));
  return statement.run();
}

// Whether the run's history row `sequence_number` stands with `transition`'s
// values, as its writing would leave it.
Result<bool> stands_as(WorkspaceStore& store, std::uint64_t sequence_number,
                       const StateTransitionFacts& transition) {
  QUARN_TRY(auto statement,
            store.connection().prepare(
                "SELECT from_state, to_state, trigger, message, transition_at, details_json "
                "FROM optimizer_state_history WHERE run_id = ?1 AND sequence_number = ?2"));
  QUARN_CHECK(bind_all(statement, {text(transition.run_id), count(sequence_number)}));
  QUARN_TRY(const bool has_row, statement.step());
  // A missing row counts as not standing, so the caller writes it. This is the ordinary case for a
  // transition that was never stored.
  if (!has_row) return false;
  const std::string_view expected[] = {transition.from_state, transition.to_state,
                                       transition.trigger, transition.message, transition.at};
  // The columns are compared in the order of the SELECT list, which `expected` must follow. A null
  // column is a mismatch even against an empty string, because a write from here would leave text
  // there.
  for (int column = 0; column < 5; ++column) {
    QUARN_TRY(const auto stored, statement.column_optional_text(column));
    if (!stored || *stored != expected[column]) return false;
  }
  QUARN_TRY(const auto details, statement.column_optional_text(5));
  // Details that are no object are compared as {}, the same replacement `record_state_transition`
  // makes when it stores them. If the two fell out of step, such a row would look changed each
  // time and be written again.
  return details &&
         *details == cache::stable_json(transition.details.is_object() ? transition.details
                                                                       : Json::object());
}

}  // namespace

Status record_state_transition(WorkspaceStore& store, std::uint64_t sequence_number,
                               const StateTransitionFacts& transition,
                               const RenderedStateRenderer& render) {
  // The history row goes first, then the run's state, then the picture, each as a write of its
  // own. A failure part way leaves the earlier ones in place, and calling again with the same
  // number completes the rest.
  QUARN_CHECK(upsert_once(store.connection(), state_history_spec(),
                          {text(transition.run_id), count(sequence_number),
                           text(transition.from_state), text(transition.to_state),
                           text(transition.trigger), text(transition.message),
                           text(transition.at),
                           json_text(transition.details.is_object() ? transition.details
                                                                    : Json::object())}));
  // This must come before the check for a stored picture, which can return early. A transition
  // rewritten over an old one then still moves the run's state.
  QUARN_CHECK(set_run_state(store, transition));
  // A rendered state is stored once and never changed, so one already stored
  // (a history written again at the end of a run) is not derived again: that
  // reads counts across the run's tables.
  {
    // The inner block ends the statement's life before rendering starts, so no open read is left
    // on the connection while `render` reads and the picture is written.
    QUARN_TRY(auto statement,
              store.connection().prepare("SELECT 1 FROM rendered_optimizer_states WHERE "
                                         "run_id = ?1 AND rendered_state_id = ?2"));
    // The id is made from the run and the number only. A different transition written later under
    // the same number finds the earlier picture stored and leaves it there.
    const std::string id = runtime_records::RenderedRadizararItateRecord::rendered_state_id_for(
        transition.run_id, sequence_number);
    QUARN_CHECK(bind_all(statement, {text(transition.run_id), text(id)}));
    QUARN_TRY(const bool stored, statement.step());
    if (stored) return {};
  }
  // By now the history row and the new state are stored, so a renderer that reads them through
  // `store` sees this transition included.
  QUARN_TRY(auto rendered, render(store, sequence_number, transition));
  return record_rendered_optimizer_state(store, rendered);
}

Status persist_state_history(WorkspaceStore& store,
                             const std::vector<StateTransitionFacts>& transitions,
                             const RenderedStateRenderer& render) {
  // Each transition was written as it was made, so a history written again
  // at a run's end mostly finds its rows as they are, and writes only those
  // that stand otherwise: rows of a resumed run's restored history that a
  // step repeated after the kill wrote anew. The run's state is then the
  // last row's, as after writing them all. Left alone, the rewrites would
  // be commits of their own, each behind the last large one's fold of the
  // log.
  bool wrote = false;
  // Holds whether the latest transition looked at was written, not whether any was; `wrote`
  // answers that. Both are needed after the loop to tell whether the run's state is still right.
  bool last_written = false;
  std::uint64_t sequence_number = 0;
  for (const auto& transition : transitions) {
    // Numbers start at 1 and follow the position in the list, so `transitions` must be the run's
    // whole history from its first step. A list starting later would be compared with, and written
    // over, the wrong rows.
    ++sequence_number;
    QUARN_TRY(const bool standing, stands_as(store, sequence_number, transition));
    last_written = !standing;
    if (standing) continue;
    QUARN_CHECK(record_state_transition(store, sequence_number, transition, render));
    wrote = true;
  }
  // Each rewrite sets the run's state to its own target. Of four transitions, if only the second
  // is written, the run is left in the second's state and must be put back to the fourth's. If the
  // fourth was written too, the state is already right; if none was, it was never touched. `wrote`
  // also means the list is not empty, so `back()` has an element.
  if (wrote && !last_written) return set_run_state(store, transitions.back());
  return {};
}

Status record_rendered_optimizer_state(
    WorkspaceStore& store, const runtime_records::RenderedRadizararItateRecord& record) {
  // The record is stored twice over: member by member in columns that queries can use, and whole
  // in `record_json`. Both come from the same record in one write, so they agree. Phases that do
  // not apply stay absent and are not stored as empty text.
  return upsert_once(
      store.connection(), rendered_state_spec(),
      {text(record.run_id), text(record.rendered_state_id), count(record.sequence_number),
       text(record.run_phase), optional_text(record.generation_phase),
       optional_text(record.candidate_phase), text(record.block_status),
       optional_text(record.terminal_status), optional_text(record.best_candidate_id),
       count(record.frontier_size), count(record.active_effect_count),
       count(record.active_job_count), json_text(record.queue_counts),
       json_text(record.budget_status), json_text(record.evidence_status),
       json_text(record.details), text(runtime_record_json(record)), text(record.rendered_at)});
}

Status record_resolved_run_config(WorkspaceStore& store,
                                  const runtime_records::ResolvedRunConfigRecord& record) {
  // The copy is redacted before anything is serialized, because the configuration goes into two
  // columns, `config_json` and, within the whole record, `record_json`. The hash and digest are
  // carried over as given and not computed again, so they do not describe the redacted text that
  // is stored beside them.
  runtime_records::ResolvedRunConfigRecord stored = record;
  stored.config = redact_config_secrets(record.config);
  return upsert_once(
      store.connection(), resolved_config_spec(),
      {text(stored.run_id), text(stored.resolved_config_id), text(stored.algorithm_id),
       text(stored.config_hash), text(stored.resolved_config_digest), text(stored.cache_mode),
       text(stored.cache_namespace), text(stored.output_dir), json_text(stored.config),
       json_text(run_metadata_object(stored.metadata)), text(runtime_record_json(stored)),
       text(stored.recorded_at)});
}

Status record_container_contract_snapshot(
    WorkspaceStore& store, const runtime_records::ContainerContractSnapshotRecord& record) {
  // The health response may be absent and has its own optional binding, which keeps "no response"
  // apart from a response that was empty. The metadata response is expected in each record.
  return upsert_once(
      store.connection(), contract_snapshot_spec(),
      {text(record.run_id), text(record.contract_snapshot_id), text(record.container_url),
       text(record.contract_kind), text(record.contract_version), text(record.validation_status),
       text(record.capability_hash), json_text(record.metadata_response),
       optional_json_text(record.health_response), json_text(run_metadata_object(record.metadata)),
       text(runtime_record_json(record)), text(record.recorded_at)});
}

Status record_prompt_program_snapshot(
    WorkspaceStore& store, const runtime_records::PromptProgramSnapshotRecord& record) {
  // The module and field lists are stored as JSON arrays in their given order. The program's hash
  // is taken from the record and not computed from `program` here, so the record must arrive with
  // the two in agreement.
  return upsert_once(
      store.connection(), program_snapshot_spec(),
      {text(record.run_id), text(record.program_snapshot_id), text(record.program_id),
       text(record.program_hash), json_text(json::array_of(record.target_modules)),
       json_text(json::array_of(record.mutable_field_ids)), text(record.validation_status),
       json_text(record.program), json_text(run_metadata_object(record.metadata)),
       text(runtime_record_json(record)), text(record.recorded_at)});
}

Status record_taskset_snapshot(WorkspaceStore& store,
                               const runtime_records::TasksetSnapshotRecord& record) {
  // Both counts are stored as the record gives them and are not derived from the lists beside
  // them. As with the other snapshots, the id is part of the key, so one run can hold several
  // tasksets, such as one for each split.
  return upsert_once(
      store.connection(), taskset_snapshot_spec(),
      {text(record.run_id), text(record.taskset_snapshot_id), text(record.taskset_id),
       text(record.split), count(record.task_count), count(record.task_id_count),
       json_text(json::array_of(record.task_ids)), json_text(record.filters),
       text(record.tasks_hash), json_text(record.tasks), json_text(record.taskset_metadata),
       json_text(record.tasks_metadata), json_text(run_metadata_object(record.metadata)),
       text(runtime_record_json(record)), text(record.recorded_at)});
}

}  // namespace quarn_optimizer_platform::workspace
