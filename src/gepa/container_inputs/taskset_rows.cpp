/*
 * Fetches task rows from the container through the request cache, records them in the workspace
 * and derives ids from rows. load_rows builds the request and gives cached_call one closure that
 * asks the container and one that checks an answer against the request, so stored and fresh
 * answers pass the same check. Namespaces answered from the cache gather in the caller's
 * GepaCacheReads, which blame consults when a later error may stem from such an answer.
 */
#include "gepa/container_inputs.hpp"

#include <utility>

#include <fmt/format.h>

#include "gepa/engine/records.hpp"
#include "platform/base/text.hpp"
#include "platform/runtime_records.hpp"

namespace quarn_gepa {

namespace platform = quarn_optimizer_platform;
namespace contract = quarn_optimizer_platform::container_contract;
using platform::Json;
using platform::OptimizerError;
using platform::Result;
using platform::Status;

std::string cached_answer_context(std::string_view namespace_, std::string_view cache_path) {
  return fmt::format(
      "the answer of {} came from the request cache {} (stored by an earlier start; remove that "
      "file or set cache.mode = \"off\" to ask the container again)",
      namespace_, cache_path);
}

// Adds the cache hint only if cached_call recorded a hit under this namespace; an error about a
// freshly fetched answer comes back unchanged. The namespace must be the full text given to
// cached_call, since the lookup is by exact match.
OptimizerError GepaCacheReads::blame(OptimizerError error, std::string_view namespace_,
                                     const platform::cache::RequestCache& cache) const {
  if (!hits.contains(std::string(namespace_))) return error;
  return std::move(error).with_context(cached_answer_context(namespace_, cache.path()));
}

// Looks the request up first and calls fetch only on a miss. A failed fetch or check returns
// before the put, so it leaves no entry. validate, reads and keep may each be empty or null:
// without keep every response that gets this far is stored, and when keep says false the response
// is returned unstored, so the next call fetches again.
Result<Json> cached_call(platform::cache::RequestCache& cache, std::string_view namespace_,
                         const Json& request, const GepaFetch& fetch,
                         const GepaCachedAnswerCheck& validate, GepaCacheReads* reads,
                         const std::function<bool(const Json&)>& keep) {
  const std::string key = platform::cache::RequestCache::cache_key(namespace_, request);
  QUARN_TRY(auto stored, cache.get_or_miss(namespace_, key));
  if (stored) {
    // Recorded before the check, so the hit is known even when the stored answer is refused.
    if (reads) reads->hits.insert(std::string(namespace_));
    if (validate) {
      auto checked = validate(*stored);
      // A refused stored answer is neither removed nor fetched again; the error names the cache
      // file so that the user can clear it.
      if (!checked.ok()) {
        return std::move(checked).error().with_context(
            cached_answer_context(namespace_, cache.path()));
      }
    }
    return std::move(*stored);
  }
  QUARN_TRY(auto response, fetch());
  // A bad answer kept in the cache would fail every later read of the same
  // request until someone removed the entry, so only a checked one is stored.
  if (validate) QUARN_CHECK(validate(response));
  if (!keep || keep(response)) QUARN_CHECK(cache.put(namespace_, key, request, response));
  return response;
}

// All four names are present even when a pool's list is empty.
std::map<std::string, std::vector<std::string>> effective_gepa_task_pool_ids(
    const platform::config::QuarnOptimizerConfig& config) {
  const auto& pools = config.gepa.task_pools;
  return {{"heldout", pools.heldout},
          {"minibatch", pools.minibatch},
          {"pareto", pools.pareto},
          {"reflection", pools.reflection}};
}

namespace {

// The stored or fetched value as an answer that fits its request.
Result<contract::TasksetTasksResponse> checked_rows_answer(
    const Json& value, const contract::TasksetTasksRequest& request) {
  if (!value.is_object()) {
    return OptimizerError::json(platform::record::invalid_type_message(
        platform::record::describe_json(value), "a JSON object"));
  }
  QUARN_TRY(auto answer, contract::read_taskset_tasks_response(value));
  // An answer can parse well and still not fit what was asked, so it is also held against the
  // request.
  QUARN_CHECK(answer.validate_for_request(request));
  return answer;
}

}  // namespace

Result<contract::TasksetTasksResponse> load_rows(const platform::http::ContainerClient& client,
                                                 platform::cache::RequestCache& cache,
                                                 std::string_view cache_namespace,
                                                 std::string_view split,
                                                 const std::vector<std::string>& task_ids,
                                                 const Json& filters,
                                                 GepaCacheReads* reads) {
  const auto request = contract::TasksetTasksRequest::make(split, task_ids, filters);
  // This JSON goes into the cache key, so another split, id list or filter is looked up as a
  // separate entry.
  const Json request_value = contract::write_taskset_tasks_request(request);
  // A cache_namespace of "run" gives "run:container.taskset_tasks", the text that blame needs for
  // these rows.
  const std::string namespace_ = fmt::format("{}:container.taskset_tasks", cache_namespace);
  QUARN_TRY(const Json value,
            cached_call(
                cache, namespace_, request_value,
                [&]() -> Result<Json> {
                  QUARN_TRY(const auto answer, client.taskset_tasks_typed(request));
                  // The typed answer is written back to JSON because the cache stores JSON, and
                  // checked_rows_answer reads that same form on a hit.
                  return contract::write_taskset_tasks_response(answer);
                },
                [&](const Json& answer) -> Status {
                  QUARN_CHECK(checked_rows_answer(answer, request));
                  return platform::ok_status();
                },
                reads));
  // A cached answer was checked again by the read: the check may have
  // tightened since it was stored.
  return checked_rows_answer(value, request);
}

Status record_taskset_snapshot(platform::workspace::WorkspaceStore& workspace,
                               const GepaTasksetSnapshotInput& input,
                               const platform::system::Clock& clock) {
  platform::runtime_records::TasksetSnapshotInput snapshot;
  snapshot.run_id = input.run_id;
  snapshot.taskset_id = input.taskset_id;
  snapshot.split = input.split;
  snapshot.task_ids = input.task_ids;
  snapshot.filters = input.filters;
  snapshot.tasks = input.answer.tasks;
  snapshot.taskset_metadata = input.taskset_metadata;
  // Metadata that is not an object, null included, is recorded as an empty object.
  snapshot.tasks_metadata =
      input.answer.metadata.is_object() ? input.answer.metadata : Json::object();
  snapshot.metadata = {{"source", Json("container.taskset_tasks")}};
  const auto record =
      platform::runtime_records::TasksetSnapshotRecord::from_input(std::move(snapshot), clock);
  return platform::workspace::record_taskset_snapshot(workspace, record);
}

// Keeps row order and duplicates, so the id at index i belongs to row i.
std::vector<std::string> row_task_ids(const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(engine::row_task_id(row));
  return ids;
}

// Duplicates collapse here: rows with ids a, b, a give two entries, where row_task_ids gives
// three.
std::set<std::string> row_task_id_set(const std::vector<Json>& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(engine::row_task_id(row));
  return ids;
}

// The first row whose identity cannot be read fails the whole call; no partial list is returned.
Result<std::vector<std::string>> row_example_ids(const std::vector<Json>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    QUARN_TRY(auto id, contract::task_identity(row));
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::set<std::string>> row_example_id_set(const std::vector<Json>& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) {
    QUARN_TRY(auto id, contract::task_identity(row));
    ids.insert(std::move(id));
  }
  return ids;
}

// Prefers a metadata task_id that is a string with more than whitespace in it, and otherwise falls
// back to program_id. Trimming serves only the test: " t1 " is returned with its spaces, while "
// " gives program_id.
std::string rollout_task_id(const platform::prompt_program::PromptProgram& program) {
  if (program.metadata.is_object()) {
    const auto found = program.metadata.find("task_id");
    if (found != program.metadata.end() && found->is_string()) {
      const auto& text = found->get_ref<const std::string&>();
      if (!platform::text::trim_whitespace(text).empty()) return text;
    }
  }
  return program.program_id;
}

}  // namespace quarn_gepa
