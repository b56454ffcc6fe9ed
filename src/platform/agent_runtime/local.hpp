#pragma once

#include "platform/agent_runtime/services.hpp"
#include "platform/agent_runtime/session.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// The app-server as a child of this process, in the workspace.
class LocalCodexSubstrate final : public AgentRuntimeSubstrate {
 public:
  explicit LocalCodexSubstrate(AgentRuntimeServices services = {})
      : services_(std::move(services)) {}
  Result<AgentTurnOutcome> run_codex_turn(CodexTurnRequest request) const override;

 private:
  AgentRuntimeServices services_;
};

}  // namespace quarn_optimizer_platform::agent_runtime
