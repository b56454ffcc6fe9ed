// The storage routes' operations: measures, health, prune and compaction of
// the workspace's finished runs, confined to the service's runs root.

#include "gepa/service/maintenance.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/service/run_record.hpp"
#include "gepa/service/submission.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/numbers.hpp"
#include "platform/base/record.hpp"
#include "platform/base/text.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::service {

namespace platform = quarn_optimizer_platform;
namespace engine = quarn_gepa::engine;
namespace files = platform::files;
namespace storage = platform::storage_maintenance;
namespace workspace = platform::workspace;

namespace {

Result<std::uint64_t> walk_bytes(const std::filesystem::path& path, const files::FileSystem& door) {
  const auto entry = door.entry_status(path);
  // An entry that cannot be examined counts as nothing, as one that is gone.
  if (!entry.ok()) return std::uint64_t{0};
  switch (entry->type) {
    case files::EntryType::Missing:
    case files::EntryType::Symlink:
      return std::uint64_t{0};
    case files::EntryType::RegularFile:
      return entry->size;
    case files::EntryType::Directory:
    case files::EntryType::Other:
      // Listing anything but a directory fails, which refuses the entry.
      break;
  }
  QUARN_TRY(const auto listed, door.list(path));
  if (!listed) return std::uint64_t{0};
  std::uint64_t total = 0;
  for (const auto& child : *listed) {
    QUARN_TRY(const auto bytes, walk_bytes(child, door));
    total = platform::numbers::saturating_add(total, bytes);
  }
  return total;
}

bool is_terminal_request(const WorkspaceRunRequestStatus& request) {
  return is_terminal_public_status(project_request_status(request.status));
}

bool passes_filter(const WorkspaceRunRequestStatus& request,
                   const std::optional<std::vector<std::string>>& filter) {
  if (!filter) return true;
  const auto status = project_request_status(request.status);
  for (const auto& wanted : *filter) {
    if (wanted == status) return true;
  }
  return false;
}

bool confined(const StorageRouteSettings& settings, const WorkspaceRunRequestStatus& request) {
  return check_run_dir_confined(settings, request.run_dir).ok();
}

const platform::record::RecordSpec<StorageMaintenanceRequest>& storage_maintenance_request_spec() {
  using R = StorageMaintenanceRequest;
  static const platform::record::RecordSpec<R> spec{
      "StorageMaintenanceRequest",
      platform::record::UnknownFields::Ignore,
      {
          platform::record::defaulted("dry_run", &R::dry_run, true),
          platform::record::defaulted("profile", &R::profile,
                                      std::string(default_compact_profile())),
          platform::record::field("status", &R::status),
      }};
  return spec;
}

}  // namespace

Result<std::optional<DirectRunLock>> try_lock_run_storage(
    const StorageRouteSettings& settings, std::string_view run_id) {
  return DirectRunLock::try_acquire(engine::gepa_home_dir(*settings.environment), run_id);
}

Status check_run_dir_confined(const StorageRouteSettings& settings, std::string_view run_dir) {
  if (!settings.runs_root) return platform::ok_status();
  if (resolves_inside(*settings.runs_root, std::filesystem::path(run_dir), false,
                      *settings.file_system)) {
    return platform::ok_status();
  }
  return OptimizerError::config(fmt::format(
      "run directory {} is outside the service's runs root {}",
      platform::text::quoted_literal(run_dir),
      platform::text::quoted_literal(files::path_text(*settings.runs_root))));
}

// ---- Usage and storage health ----

// The queue, after the return of expired leases, for the routes that act
// on every run: they need the rows alone, not the status report, whose
// per-run counts and health refresh would make a read write.
namespace {

Result<std::vector<WorkspaceRunRequestStatus>> queue_rows(WorkspaceStore& store) {
  QUARN_CHECK(workspace::recover_expired_run_requests(store));
  return workspace::run_requests(store);
}

}  // namespace

Result<std::uint64_t> directory_bytes(const std::filesystem::path& path,
                                      const files::FileSystem& door) {
  return walk_bytes(path, door);
}

Result<Json> workspace_usage(const StorageRouteSettings& settings) {
  QUARN_TRY(auto store, workspace::WorkspaceStore::open(settings.db_path));
  QUARN_TRY(const auto requests, queue_rows(store));
  std::uint64_t total = 0;
  Json runs = Json::array();
  for (const auto& request : requests) {
    // A run directory outside the runs root (a link to elsewhere, a path
    // that climbs out) is not measured: its run is listed with 0 bytes.
    std::uint64_t bytes = 0;
    if (confined(settings, request)) {
      QUARN_TRY(bytes, directory_bytes(request.run_dir, *settings.file_system));
    }
    total = platform::numbers::saturating_add(total, bytes);
    runs.push_back(Json{{"bytes", bytes}, {"run_id", request.run_id}});
  }
  Json answer{{"runs", std::move(runs)}, {"total_bytes", total}};
  // Named, so that an operator sees which folder the figures are of.
  if (settings.runs_root) answer["runs_root"] = files::path_text(*settings.runs_root);
  return answer;
}

std::vector<std::filesystem::path> workspace_storage_roots(
    const std::vector<WorkspaceRunRequestStatus>& requests) {
  std::vector<std::filesystem::path> roots;
  std::set<std::string> seen;
  for (const auto& request : requests) {
    const std::filesystem::path run_dir(request.run_dir);
    if (!run_dir.has_relative_path()) continue;
    const auto parent = run_dir.parent_path();
    if (seen.insert(files::path_text(parent)).second) roots.push_back(parent);
  }
  return roots;
}

Result<Json> workspace_storage(const StorageRouteSettings& settings) {
  QUARN_TRY(auto store, workspace::WorkspaceStore::open(settings.db_path));
  QUARN_TRY(const auto requests, queue_rows(store));
  storage::WorkspaceStorageHealthInput input;
  input.roots = workspace_storage_roots(requests);
  QUARN_TRY(Json answer, storage::inspect_workspace_storage_health(input));
  if (settings.runs_root && answer.is_object()) {
    answer["runs_root"] = files::path_text(*settings.runs_root);
  }
  return answer;
}

// ---- Prune and compaction ----

std::string_view default_compact_profile() { return "compact"; }

Result<StorageMaintenanceRequest> storage_maintenance_request_from_body(std::string_view body) {
  if (body.empty()) return StorageMaintenanceRequest{};
  return platform::record::read_json_text(body, storage_maintenance_request_spec());
}

Result<Json> compact_run_request_storage(const WorkspaceRunRequestStatus& request,
                                         storage::StorageMaintenanceProfile profile,
                                         bool dry_run) {
  storage::RunStorageCompactionInput input;
  input.run_dir = request.run_dir;
  input.run_id = request.run_id;
  input.dry_run = dry_run;
  input.profile = profile;
  return storage::compact_run_storage(input);
}

namespace {

// The prune's status filter. A prune removes what it selects, so a filter
// that cannot select what it names is refused rather than read as "nothing"
// (a misspelt status) or "everything" (a text where a list belongs).
Result<std::vector<std::string>> prune_status_filter(const Json& value) {
  const auto not_a_list = [](const Json& shown) {
    return OptimizerError::config(
        fmt::format("status must be a list of run statuses, not {}", shown.dump()));
  };
  if (!value.is_array()) return not_a_list(value);
  std::vector<std::string> filter;
  for (const auto& element : value) {
    if (!element.is_string()) return not_a_list(element);
    const auto& status = element.get_ref<const std::string&>();
    if (!is_terminal_public_status(status)) {
      return OptimizerError::config(fmt::format(
          "unknown run status {} in status; a prune selects \"succeeded\", \"failed\" or "
          "\"cancelled\" runs",
          platform::text::quoted_literal(status)));
    }
    filter.push_back(status);
  }
  return filter;
}

}  // namespace

Result<Json> prune_workspace(const StorageRouteSettings& settings, std::string_view body) {
  Json value = Json::object();
  if (!body.empty()) {
    QUARN_TRY(value, platform::json_reader::parse_json(body));
  }
  bool dry_run = true;
  std::optional<std::vector<std::string>> filter;
  if (value.is_object()) {
    if (const auto found = value.find("dry_run"); found != value.end() && found->is_boolean()) {
      dry_run = found->get<bool>();
    }
    if (const auto found = value.find("status"); found != value.end() && !found->is_null()) {
      QUARN_TRY(filter, prune_status_filter(*found));
    }
  }
  QUARN_TRY(auto store, workspace::WorkspaceStore::open(settings.db_path));
  QUARN_TRY(const auto requests, queue_rows(store));
  Json run_ids = Json::array();
  for (const auto& request : requests) {
    if (!is_terminal_request(request) || !passes_filter(request, filter)) continue;
    if (!confined(settings, request)) continue;
    // A run being stepped is passed over, and not listed; a later prune
    // takes it. A dry run removes nothing, so it lists the run all the same.
    std::optional<DirectRunLock> lock;
    if (!dry_run) {
      QUARN_TRY(lock, try_lock_run_storage(settings, request.run_id));
      if (!lock) continue;
    }
    run_ids.push_back(request.run_id);
    if (dry_run) continue;
    // A directory that is already gone is no failure; one that cannot be
    // removed is, and its rows stay so the run is still listed and the
    // prune can be repeated.
    QUARN_CHECK(storage::delete_run_storage(request.run_dir, false));
    QUARN_CHECK(workspace::delete_run_request_by_run_id(store, request.run_id));
  }
  // The runs are gone whether or not the pages come back now (a vacuum kept
  // out by a busy database): a later prune or deletion gives them back.
  if (!dry_run && !run_ids.empty()) (void)workspace::give_back_free_pages(store);
  return Json{{"dry_run", dry_run}, {"run_ids", std::move(run_ids)}};
}

Result<Json> compact_workspace(const StorageRouteSettings& settings, std::string_view body) {
  QUARN_TRY(const auto request_body, storage_maintenance_request_from_body(body));
  QUARN_TRY(const auto profile, storage::StorageMaintenanceProfile::parse(request_body.profile));
  QUARN_TRY(auto store, workspace::WorkspaceStore::open(settings.db_path));
  QUARN_TRY(const auto requests, queue_rows(store));
  Json runs = Json::array();
  for (const auto& request : requests) {
    if (!is_terminal_request(request) || !passes_filter(request, request_body.status)) continue;
    if (!confined(settings, request)) continue;
    std::optional<DirectRunLock> lock;
    if (!request_body.dry_run) {
      QUARN_TRY(lock, try_lock_run_storage(settings, request.run_id));
      if (!lock) continue;
    }
    QUARN_TRY(auto compacted, compact_run_request_storage(request, profile, request_body.dry_run));
    runs.push_back(std::move(compacted));
  }
  return Json{{"dry_run", request_body.dry_run},
              {"profile", std::string(profile.name())},
              {"runs", std::move(runs)},
              {"schema", std::string(kWorkspaceCompactionSchema)}};
}

// ---- One run ----

bool is_droppable_artifact_kind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "manifest",        "frontier",       "score_chart",     "score_chart_svg",
      "events_jsonl",    "events_normalized_jsonl", "result_manifest", "candidate_registry"};
  for (const auto candidate : kKinds) {
    if (candidate == kind) return true;
  }
  return false;
}

}  // namespace quarn_gepa::service
