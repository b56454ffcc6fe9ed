// A held run request handed back to the queue by a service that stops in
// order, so that the next service on the workspace claims and continues it
// at once instead of waiting out its lease or failing it as a crash.

#include <utility>

#include <fmt/format.h>

#include "platform/base/sqlite.hpp"
#include "platform/workspace/run_request_status.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/run_requests_internal.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

// `wait`: what the run waits for, stored with it; a next try keeps every
// claim off the request until then.
Result<std::optional<WorkspaceRunRequestStatus>> release_lease(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    std::string_view reason, const std::optional<RunRequestWait>& wait) {
  using Released = std::optional<WorkspaceRunRequestStatus>;
  return detail::in_immediate_transaction(store, [&]() -> Result<Released> {
    QUARN_TRY(auto update,
              store.connection().prepare(fmt::format(
                  "UPDATE run_requests SET status = 'queued', lease_id = NULL, "
                  "worker_id = NULL, lease_expires_at = NULL, "
                  "started_at = CASE WHEN status = 'running' THEN NULL ELSE started_at END, "
                  "not_before = ?3, updated_at = datetime('now') "
                  "WHERE request_id = ?1 AND lease_id = ?2 AND status IN {}",
                  active_status_set_sql())));
    QUARN_CHECK(update.bind_text(1, request_id));
    QUARN_CHECK(update.bind_text(2, lease_id));
    QUARN_CHECK(update.bind_optional_text(3, wait ? wait->next_try_at : std::nullopt));
    QUARN_CHECK(update.run());
    if (store.connection().changes() == 0) return Released();
    if (wait) QUARN_CHECK(store_run_request_wait(store, request_id, wait));
    QUARN_TRY(auto row, run_request(store, request_id));
    QUARN_CHECK(update_resource_leases_for_request(store, request_id, "released"));
    operations::Metadata metadata;
    if (!reason.empty()) metadata.emplace("reason", std::string(reason));
    QUARN_CHECK(record_run_request_operation(store, "release_run_request", row, std::nullopt,
                                             std::move(metadata)));
    return Released(std::move(row));
  });
}

}  // namespace

Result<std::optional<WorkspaceRunRequestStatus>> release_run_request_lease(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    std::string_view reason) {
  return release_lease(store, request_id, lease_id, reason, std::nullopt);
}

Result<std::optional<WorkspaceRunRequestStatus>> release_run_request_to_wait(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    const RunRequestWait& wait, std::string_view reason) {
  return release_lease(store, request_id, lease_id, reason, wait);
}

}  // namespace quarn_optimizer_platform::workspace
