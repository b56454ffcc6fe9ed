#pragma once

// The trace-annotation workflow of a generation: exporting the worst
// rollouts, running the annotation command with a time-out, and
// materializing its themes into the proposer's evidence workspace.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"
#include "platform/config/run_config.hpp"
#include "platform/base/process.hpp"

namespace quarn_gepa::codex_app_server::tresslin_workflow {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
namespace config = quarn_optimizer_platform::config;
namespace process = quarn_optimizer_platform::process;
namespace record = quarn_optimizer_platform::record;
namespace system = quarn_optimizer_platform::system;

inline constexpr std::size_t kExportedRolloutCap = 6;
inline constexpr std::size_t kErrorTextBytes = 2000;

struct TresslinWorkflowReceipt {
  bool enabled = true;
  std::string run_id;
  std::uint64_t generation = 0;
  std::string manifest_path;
  std::uint64_t theme_count = 0;
  std::uint64_t annotated = 0;
  std::uint64_t blockers = 0;
  std::string command;
  std::string actor;
  std::optional<std::string> model;
  std::string trace_dir;
  std::uint64_t elapsed_ms = 0;

  static const record::RecordSpec<TresslinWorkflowReceipt>& spec();
  static Result<TresslinWorkflowReceipt> from_value(const Json& value);
  // The fields in declared order, as the receipt file and log show them.
  std::string to_compact_text() const;
  std::string to_pretty_text() const;
  friend bool operator==(const TresslinWorkflowReceipt&, const TresslinWorkflowReceipt&) = default;
};

// The doors of one workflow run.
struct TresslinServices {
  const process::ProcessLauncher* launcher = &process::real_launcher();
  const system::Clock* clock = &system::real_clock();
  std::ostream* error_stream = nullptr;  // none: standard error
};

// Writes up to six trace documents of the worst rollouts; the number written.
Result<std::size_t> export_gepa_rollouts_to_v4(const Json& rollouts,
                                               const std::filesystem::path& trace_dir);

struct CommandResult {
  process::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs the command in its own process group; at the time-out the whole group
// is killed. The standard-error reader is joined with a bounded wait so that
// a descendant holding the pipe open cannot hang the run.
Result<CommandResult> run_command_with_timeout(const process::SpawnOptions& command,
                                               std::uint64_t timeout_seconds,
                                               std::string_view display_name,
                                               const TresslinServices& services = {});

std::string resolve_tresslin_command(std::string_view command);
std::string truncate_for_error(std::string_view text);

// (theme count, annotated count, blocker count)
using AnnotationCounts = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
Result<AnnotationCounts> materialize_tresslin_artifacts_from_manifest(
    const std::filesystem::path& manifest_path, const std::filesystem::path& state_dir);
Status write_theme_artifacts(const std::filesystem::path& state_dir, const Json& registry,
                             std::uint64_t generation);

Status write_receipt(const std::filesystem::path& workspace_root, const TresslinWorkflowReceipt& receipt);
Status append_run_receipt(const std::filesystem::path& workspace_root,
                          const TresslinWorkflowReceipt& receipt);

Result<std::optional<TresslinWorkflowReceipt>> prepare_tresslin_workflow_for_generation(
    const config::QuarnOptimizerConfig& config, const Json& rollouts,
    const std::filesystem::path& workspace_root, std::uint64_t generation,
    const TresslinServices& services = {});

}  // namespace quarn_gepa::codex_app_server::tresslin_workflow
