#pragma once

// What the task container provides before any handler can plan work: the
// verified contract, the prompt program with its task information, the
// taskset rows of the four task pools and the objective set derived from
// them. Every read but the contract check goes through the request cache.

#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/cache.hpp"
#include "platform/config.hpp"
#include "platform/container_contract.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/prompt_program.hpp"
#include "platform/scores.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa {

struct GepaRunContext;
struct GepaRunState;
struct GepaStepResources;

// ---- Container inputs ----

struct GepaContainerInputs {
  // A container started for this run keeps running while the handle lives.
  std::optional<quarn_optimizer_platform::process::ManagedContainerProcess> managed_container;
  quarn_optimizer_platform::http::ContainerClient container_client;
  quarn_optimizer_platform::prompt_program::PromptProgram program;
  quarn_optimizer_platform::scores::ObjectiveSetRecord objective_set;
  std::vector<quarn_optimizer_platform::Json> train_rows;
  std::vector<quarn_optimizer_platform::Json> minibatch_rows;
  std::vector<quarn_optimizer_platform::Json> reflection_rows;
  std::vector<quarn_optimizer_platform::Json> heldout_rows;
  std::string rollout_task_id;
};

// The doors of a container-input preparation that tests replace: the
// managed start's environment and the client's transport.
struct GepaContainerInputServices {
  quarn_optimizer_platform::process::ManagedContainerEnvironment managed;
  quarn_optimizer_platform::http::ContainerClientServices client;
};

// Gathers every input in its fixed order, records the snapshots, emits one
// event per input, records the objective set and moves the run from
// "initializing" or "restoring" to "ready". Nothing is stored in the
// context: the caller does that.
quarn_optimizer_platform::Result<GepaContainerInputs> ensure_container_inputs(
    GepaRunContext& context, const GepaContainerInputServices& services = {});

// What one container-input preparation read from the request cache: the
// namespaces it answered from it, named by an error their answers cause.
struct GepaCacheReads {
  std::set<std::string> hits;

  // `error` with the context naming the cache when the answer of
  // `namespace_` came from it; unchanged otherwise.
  quarn_optimizer_platform::OptimizerError blame(
      quarn_optimizer_platform::OptimizerError error, std::string_view namespace_,
      const quarn_optimizer_platform::cache::RequestCache& cache) const;
};

// The context an error caused by a cached answer gets: the stored copy is
// what a user must remove, and nothing else points there.
std::string cached_answer_context(std::string_view namespace_, std::string_view cache_path);

// Read-through of one container answer. `fetch` runs only on a miss; its
// answer is checked by `validate` (when given) before anything is stored, so
// a bad answer is never kept. A hit is checked by `validate` too, and its
// failure names the cache. With `reads`, a hit is noted. A fetched answer
// that `keep` (when given) refuses is returned but not stored: the caller
// fails on it later, and a mended container is then read again.
using GepaFetch = std::function<quarn_optimizer_platform::Result<quarn_optimizer_platform::Json>()>;
using GepaCachedAnswerCheck =
    std::function<quarn_optimizer_platform::Status(const quarn_optimizer_platform::Json&)>;
quarn_optimizer_platform::Result<quarn_optimizer_platform::Json> cached_call(
    quarn_optimizer_platform::cache::RequestCache& cache, std::string_view namespace_,
    const quarn_optimizer_platform::Json& request, const GepaFetch& fetch,
    const GepaCachedAnswerCheck& validate = {}, GepaCacheReads* reads = nullptr,
    const std::function<bool(const quarn_optimizer_platform::Json&)>& keep = {});

// ---- Step resources ----

// The step's own copies of the container inputs, gathering them into the
// context first when it holds none yet (the rows stored on the cursor
// replace the loaded ones).
quarn_optimizer_platform::Result<GepaStepResources> ensure_step_resources(
    GepaRunContext& context, const GepaRunState& state);

// ---- Taskset rows, splits and task pools ----

// Always the four names "heldout", "minibatch", "pareto" and "reflection".
std::map<std::string, std::vector<std::string>> effective_gepa_task_pool_ids(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config);

// One row read through the request cache, checked against its request on
// every read (cached answers too). Only a valid answer is stored.
quarn_optimizer_platform::Result<quarn_optimizer_platform::container_contract::TasksetTasksResponse>
load_rows(const quarn_optimizer_platform::http::ContainerClient& client,
          quarn_optimizer_platform::cache::RequestCache& cache, std::string_view cache_namespace,
          std::string_view split, const std::vector<std::string>& task_ids,
          const quarn_optimizer_platform::Json& filters, GepaCacheReads* reads = nullptr);

struct GepaTasksetSnapshotInput {
  std::string_view run_id;
  std::string_view taskset_id;
  std::string_view split;
  const std::vector<std::string>& task_ids;
  const quarn_optimizer_platform::Json& filters;
  const quarn_optimizer_platform::container_contract::TasksetTasksResponse& answer;
  const quarn_optimizer_platform::Json& taskset_metadata;
};
quarn_optimizer_platform::Status record_taskset_snapshot(
    quarn_optimizer_platform::workspace::WorkspaceStore& workspace,
    const GepaTasksetSnapshotInput& input,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock());

// Task ids in row order (or as a sorted set); a row without an identity
// counts as "unknown" (`engine::row_task_id`).
std::vector<std::string> row_task_ids(const std::vector<quarn_optimizer_platform::Json>& rows);
std::set<std::string> row_task_id_set(const std::vector<quarn_optimizer_platform::Json>& rows);
// Example ids in row order (or as a sorted set); the first row without an
// identity ends the collection with its error. One row's id is
// `engine::row_example_id`.
quarn_optimizer_platform::Result<std::vector<std::string>> row_example_ids(
    const std::vector<quarn_optimizer_platform::Json>& rows);
quarn_optimizer_platform::Result<std::set<std::string>> row_example_id_set(
    const std::vector<quarn_optimizer_platform::Json>& rows);
// The program's metadata `task_id` when it is a non-blank text (as stored),
// else the program id.
std::string rollout_task_id(const quarn_optimizer_platform::prompt_program::PromptProgram& program);

}  // namespace quarn_gepa
