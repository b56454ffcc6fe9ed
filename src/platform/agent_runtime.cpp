/*
 * Reduces an execution mode text to one of two transport names, or to none. Validation asks the
 * same mapping and discards the name, so a text is accepted there exactly when it can be
 * normalized.
 */
#include "platform/agent_runtime.hpp"

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::agent_runtime::substrate {

std::optional<std::string> normalize_execution_mode(std::string_view mode) {
  const std::string_view trimmed = text::trim_whitespace(mode);
  // Blank text names no transport either, so validation refuses it like an unknown word.
  if (trimmed.empty()) return std::nullopt;
  // "-" is kept: "local-process" names no transport.
  const std::string lowered = text::ascii_lowercase(trimmed);
  if (lowered == "stdio" || lowered == "local_process") return std::string("stdio");
  if (lowered == "websocket" || lowered == "ws") return std::string("websocket");
  return std::nullopt;
}

Status validate_execution_mode_compat(std::string_view mode) {
  if (normalize_execution_mode(mode)) return ok_status();
  return OptimizerError::config("unsupported proposer.execution_mode " +
                                text::quoted_literal(mode) +
                                "; expected stdio/local_process or websocket/ws");
}

}  // namespace quarn_optimizer_platform::agent_runtime::substrate
