/*
 * Writes the storage report of a finished run, reduces it to the short summary kept in the
 * registry, and announces it with one event. The summary is returned, so that the caller can put
 * it in its registry entry.
 */
#include "gepa/finalisation.hpp"
#include "gepa/finalisation/terminal_support.hpp"

#include <utility>

#include "platform/storage_maintenance.hpp"

namespace quarn_gepa {

namespace storage = quarn_optimizer_platform::storage_maintenance;

Json storage_registry_summary(const Json& report) {
  // The fallback covers a report that is not an object and a key that is absent. A key that is
  // present with null keeps its null, even where the fallback is 0 or false.
  const auto copied = [&report](std::string_view key, Json fallback) -> Json {
    if (!report.is_object()) return fallback;
    const auto found = report.find(key);
    return found == report.end() ? fallback : *found;
  };
  Json summary = Json::object();
  summary["schema"] = kStorageRegistrySummarySchema;
  summary["bytes"] = copied("bytes", 0);
  summary["reclaimable_bytes"] = copied("reclaimable_bytes", 0);
  summary["terminal"] = copied("terminal", false);
  summary["terminal_status"] = copied("terminal_status", nullptr);
  summary["storage_report_path"] = copied("storage_report_path", nullptr);
  summary["recommendation"] = copied("recommendation", nullptr);
  return summary;
}

Result<Json> record_terminal_storage_snapshot(
    const ArtifactPaths& paths, std::string_view run_id,
    quarn_optimizer_platform::events::EventWriter& events,
    const quarn_optimizer_platform::system::Clock& clock,
    std::optional<std::uint64_t> rollout_trace_bytes, StorageReportSync sync) {
  storage::RunStorageInspectionInput input;
  input.run_dir = paths.run_dir();
  input.run_id = std::string(run_id);
  input.terminal = true;
  input.rollout_trace_bytes = rollout_trace_bytes;
  input.report_synced = sync == StorageReportSync::AsWritten;
  QUARN_TRY(const Json report, storage::write_run_storage_report(input, clock));
  Json summary = storage_registry_summary(report);

  Json fields = Json::object();
  fields["run_id"] = run_id;
  // Copied, not moved, since the summary is also the return value.
  fields["storage"] = summary;
  fields["storage_report_path"] = paths.storage_report_path().string();
  // A finish that is taken again still rewrites the report and returns a fresh summary; only the
  // event is held back.
  if (!finalisation_detail::told_already(events, "storage.snapshot.recorded")) {
    QUARN_CHECK(events.emit("storage.snapshot.recorded",
                            "GEPA terminal storage snapshot recorded", std::move(fields)));
  }
  return summary;
}

}  // namespace quarn_gepa
