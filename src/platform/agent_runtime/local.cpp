/*
 * Starts an app-server child from the request's settings, then moves client and request into the
 * shared turn runner; a failed start returns its error first.
 */
#include "platform/agent_runtime/local.hpp"

namespace quarn_optimizer_platform::agent_runtime {

Result<AgentTurnOutcome> LocalCodexSubstrate::run_codex_turn(CodexTurnRequest request) const {
  QUARN_TRY(CodexAppServerClient client,
            CodexAppServerClient::start(request.proposer_config, request.workspace, request.model,
                                        services_));
  return run_codex_jsonrpc_turn(std::move(client), std::move(request), std::nullopt);
}

}  // namespace quarn_optimizer_platform::agent_runtime
