#pragma once

// The service's storage routes: the disk usage and storage health of the
// workspace's runs, the prune and compaction of its finished runs, and the
// storage, compaction, deletion and artifact removal of one run.
//
// They act only on run directories that the workspace's requests name, and
// only inside the service's runs root: a request row pointing elsewhere (a
// damaged or foreign row) is never measured for removal, compacted or
// deleted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/run/run_index.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/storage_maintenance.hpp"
#include "platform/workspace/run_requests.hpp"

namespace quarn_gepa::service {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus;

struct StorageRouteSettings {
  std::filesystem::path db_path;
  // Where the service's run directories live; none confines nothing (tests
  // of the measures only).
  std::optional<std::filesystem::path> runs_root;
  const quarn_optimizer_platform::files::FileSystem* file_system =
      &quarn_optimizer_platform::files::real_file_system();
  // Names the GEPA home, where the per-run step locks live.
  const quarn_optimizer_platform::system::Environment* environment =
      &quarn_optimizer_platform::system::real_environment();
};

// The run's step lock, taken without waiting, held while the run's storage is
// removed or compacted; none while a step of the run is in flight (a worker
// finishing a run that a stop or cancel has already ended, the terminalizer
// ending a cancelled one), which is writing in the run's directory.
Result<std::optional<quarn_gepa::DirectRunLock>> try_lock_run_storage(
    const StorageRouteSettings& settings, std::string_view run_id);

// A Config error unless `run_dir` lies strictly below the settings' runs root
// (links resolved where they exist).
Status check_run_dir_confined(const StorageRouteSettings& settings, std::string_view run_dir);

// ---- Usage and storage health ----

// Bytes of the files below `path`; links are not followed and count 0
// (so is `path` itself when it is a link), as does a path that cannot be
// examined; an Io error for a directory that cannot be listed or an entry
// that is neither file, directory nor link.
Result<std::uint64_t> directory_bytes(const std::filesystem::path& path,
                                      const quarn_optimizer_platform::files::FileSystem& files =
                                          quarn_optimizer_platform::files::real_file_system());

Result<Json> workspace_usage(const StorageRouteSettings& settings);
// The parents of the requests' run directories, in list order, each once.
std::vector<std::filesystem::path> workspace_storage_roots(
    const std::vector<WorkspaceRunRequestStatus>& requests);
Result<Json> workspace_storage(const StorageRouteSettings& settings);

// ---- Prune and compaction ----

inline constexpr std::string_view kWorkspaceCompactionSchema = "quarn.gepa.workspace_compaction.v1";

std::string_view default_compact_profile();

struct StorageMaintenanceRequest {
  bool dry_run = true;
  std::string profile = std::string(default_compact_profile());
  std::optional<std::vector<std::string>> status;
};

// Zero bytes give the defaults; anything else is decoded strictly (Json
// errors).
Result<StorageMaintenanceRequest> storage_maintenance_request_from_body(std::string_view body);

Result<Json> compact_run_request_storage(
    const WorkspaceRunRequestStatus& request,
    quarn_optimizer_platform::storage_maintenance::StorageMaintenanceProfile profile,
    bool dry_run);

Result<Json> prune_workspace(const StorageRouteSettings& settings, std::string_view body);
Result<Json> compact_workspace(const StorageRouteSettings& settings, std::string_view body);

// ---- One run ----

// The eight artifact kinds whose files DELETE /runs/{run_id}/artifacts removes.
bool is_droppable_artifact_kind(std::string_view kind);

}  // namespace quarn_gepa::service
