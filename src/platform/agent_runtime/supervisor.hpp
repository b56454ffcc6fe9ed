#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// Where and how a Docker or Daytona agent ran, and what became of its
// resources. Local turns carry none.
struct SupervisorReceipt {
  std::string substrate;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> container_name;
  std::optional<std::string> image;
  std::optional<std::string> staging_dir;
  std::optional<std::string> workspace_mount_path;
  std::string cleanup_status = "pending";
  std::optional<std::string> sandbox_id;
  std::optional<std::string> sandbox_name;
  std::optional<std::string> daytona_target;
  std::optional<std::string> command_id;
  std::optional<std::string> toolbox_url;

  // All twelve keys, always; an absent field is null.
  Json to_json() const;
  friend bool operator==(const SupervisorReceipt&, const SupervisorReceipt&) = default;
};

}  // namespace quarn_optimizer_platform::agent_runtime
