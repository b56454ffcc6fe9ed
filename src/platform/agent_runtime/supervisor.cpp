/*
 * Renders one agent run's receipt as a flat JSON object, copying the plain strings as they are and
 * turning optional fields that hold nothing into null.
 */
#include "platform/agent_runtime/supervisor.hpp"

namespace quarn_optimizer_platform::agent_runtime {

Json SupervisorReceipt::to_json() const {
  Json out = Json::object();
  out["substrate"] = substrate;
  // A process id of 0 is still written as a number, since the test is whether the optional holds a
  // value.
  out["process_id"] = process_id ? Json(*process_id) : Json();
  out["container_name"] = json::optional_text(container_name);
  out["image"] = json::optional_text(image);
  out["staging_dir"] = json::optional_text(staging_dir);
  out["workspace_mount_path"] = json::optional_text(workspace_mount_path);
  out["cleanup_status"] = cleanup_status;
  out["sandbox_id"] = json::optional_text(sandbox_id);
  out["sandbox_name"] = json::optional_text(sandbox_name);
  out["daytona_target"] = json::optional_text(daytona_target);
  out["command_id"] = json::optional_text(command_id);
  out["toolbox_url"] = json::optional_text(toolbox_url);
  return out;
}

}  // namespace quarn_optimizer_platform::agent_runtime
