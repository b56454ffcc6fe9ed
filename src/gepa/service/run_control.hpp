#pragma once

// Run control (stop, cancel, pause, resume) and the manual step of the
// service: what the POST routes of a run and the WebSocket control frames
// call. Control changes the run's newest request in the service's queue
// (and, for pause and resume, the cursor in the run's own workspace); it
// never runs an engine step and never waits for a slot.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gepa/planner/cursor_phase.hpp"
#include "gepa/service/workers.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa::service {

inline constexpr std::uint64_t kDefaultPauseSeconds = 1800;
inline constexpr std::uint64_t kMaxPauseSeconds = 14400;

// What run control needs of the service: its workspace database and the
// wake-up of the worker slots (after a cancel or a resume).
struct RunControlSettings {
  std::filesystem::path db_path;
  std::function<void()> notify_workers;
  // The GEPA home of the per-run step locks and the clock of the brief wait
  // for one: pause and resume rewrite the run's cursor only under its step
  // lock (below).
  GepaServiceWorkerServices services;
  // Called once the request has been read and found unfinished, before its
  // status is changed: a test holds the control there while a worker ends
  // the run.
  std::function<void()> before_change;
};

// The Run record after the action; none when the service has no request for
// the run id. The pause time-out is read by "pause" only (1800 s when
// absent). Errors of the configuration kind are refusals of the transition,
// among them every control of a run that has ended.
Result<std::optional<Json>> control_run(const RunControlSettings& settings,
                                        std::string_view run_id, std::string_view action,
                                        std::optional<std::uint64_t> pause_seconds = {});

// The pause body: empty gives 1800; otherwise an object whose optional
// "timeout_seconds" is an integer from 1 to 14400.
Result<std::uint64_t> pause_seconds_from_body(std::string_view body);

Status persist_paused_cursor(const WorkspaceRunRequestStatus& request,
                             const quarn_optimizer_platform::system::Clock& clock =
                                 quarn_optimizer_platform::system::real_clock());
Status restore_paused_cursor(const WorkspaceRunRequestStatus& request,
                             const quarn_optimizer_platform::system::Clock& clock =
                                 quarn_optimizer_platform::system::real_clock());

// The base's members (when an object) with the patch's set over them; one
// level only.
Json merge_json_object(const Json& base, const Json& patch);
std::optional<GepaCursorPhase> gepa_cursor_phase_from_str(std::string_view text);

// ---- Manual step ----

// How long a step call waits for a run that another holder is stepping
// before it answers that the run is busy.
inline constexpr std::chrono::milliseconds kManualStepLockPatience{2000};

// Prefix of the configuration error of a step refused because the run is
// being stepped elsewhere (answered 409).
inline constexpr std::string_view kRunStepBusyPrefix = "run step busy: ";

// The newest stored cursor's phase name; none without a run workspace or
// cursor.
Result<std::optional<std::string>> latest_cursor_phase(const WorkspaceRunRequestStatus& request);

// The step answer {cursor_phase, events, run_id, terminal}. `slot` carries the
// service's database, its base worker id and lease length (no service URL).
Result<Json> step_run(const GepaServiceSlotSettings& slot, std::string_view run_id,
                      const GepaServiceWorkerServices& services = {});

}  // namespace quarn_gepa::service
