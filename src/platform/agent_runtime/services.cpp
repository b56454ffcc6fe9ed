/*
 * Settles at each call which environment, HTTP transport and error output a turn uses: an injected
 * one wins, and the process's own serves otherwise.
 */
#include "platform/agent_runtime/services.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/base/text.hpp"

extern char** environ;

namespace quarn_optimizer_platform::agent_runtime {

EnvMap process_environment_snapshot() {
  EnvMap snapshot;
  if (environ == nullptr) return snapshot;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c"; an entry
    // with no sign or an empty name is skipped.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) continue;
    // emplace keeps the first entry when a name occurs twice.
    snapshot.emplace(std::string(name), std::string(value));
  }
  return snapshot;
}

EnvMap AgentRuntimeServices::environment_snapshot() const {
  return environment ? environment() : process_environment_snapshot();
}

std::optional<std::string> AgentRuntimeServices::environment_variable(std::string_view name) const {
  // A fresh snapshot for each lookup, so nothing is cached between calls. A variable set to
  // nothing comes back as an empty string, not as absent.
  const EnvMap snapshot = environment_snapshot();
  const auto found = snapshot.find(std::string(name));
  if (found == snapshot.end()) return std::nullopt;
  return found->second;
}

Result<std::shared_ptr<const http::HttpTransport>> AgentRuntimeServices::http_transport() const {
  if (http_factory) return http_factory();
  if (http) return http;
  // One libcurl transport for the process: it keeps connections alive
  // between the polls of a sandbox turn.
  static std::mutex mutex;
  static std::shared_ptr<const http::HttpTransport> shared;
  std::lock_guard lock(mutex);
  // Tested under the lock, so two first callers cannot both make a transport.
  if (!shared) {
    QUARN_TRY(shared, http::new_curl_transport());
  }
  return shared;
}

void AgentRuntimeServices::write_stderr_line(std::string_view line) const {
  if (stderr_line) {
    stderr_line(line);
    return;
  }
  // The size is passed because a string_view need not end in a null; no line feed is added.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quarn_optimizer_platform::agent_runtime
