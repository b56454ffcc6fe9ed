// The coding-agent side of the proposer: the turn requests it builds, the
// response and artifacts made from a turn's outcome, the staleness review's
// workspace and verdict intake. Kept out of the module's public header so
// that its users do not all compile the agent runtime's declarations.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/codex_app_server.hpp"
#include "platform/agent_runtime/session.hpp"
#include "platform/agent_runtime/nano.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa::codex_app_server {

namespace agent_runtime = quarn_optimizer_platform::agent_runtime;

inline constexpr std::string_view kDefaultAgentModel = "gpt-5.4-mini";
inline constexpr std::string_view kAgentClientName = "quarn-optimizers-gepa";
inline constexpr std::string_view kAgentClientVersion = "0.2.22";

// The doors of an agent call: the turn itself (the agent runtime's
// `run_turn`), the file door and the clock the manifest validation is timed
// with. Tests replace the turn with one that writes the agent's files.
struct AgentProposerServices {
  std::function<Result<agent_runtime::AgentTurnOutcome>(agent_runtime::CodexTurnRequest)> run_turn;
  const files::FileSystem* fs = &files::real_file_system();
  const system::Clock* clock = &system::real_clock();
};

// `run_turn` bound to the agent runtime's own.
AgentProposerServices default_agent_proposer_services();

// The process's one pool of agent sessions (`NANO_CODEX_SESSIONS`), created
// empty on first use and never cleared. A pooled turn holds `mutex` for the
// whole turn, so pooled turns of one process run one at a time.
struct NanoCodexSessions {
  std::mutex mutex;
  // Set while a turn runs; still set afterwards only when a turn left
  // abnormally, after which the pool is never used again.
  bool poisoned = false;                           // guarded by mutex
  agent_runtime::nano::NanoCodexSessionPool pool;  // guarded by mutex
};
NanoCodexSessions& nano_codex_sessions();

// ---- Turn parameters ----

// The texts joined by ", " (target module lists in prompts and guides).
std::string comma_joined(const std::vector<std::string>& values);

// `proposer.model` as configured, else "gpt-5.4-mini".
std::string agent_model(const config::ProposerConfig& proposer);
// The setting trimmed, or none when unset or blank.
std::optional<std::string> trimmed_setting(const std::optional<std::string>& setting);
// A configured number of seconds, 0 read as 1.
std::chrono::seconds at_least_one_second(std::uint64_t seconds);

// "thread/start" and "turn/start" parameters with the optional members the
// proposer settings give.
Json agent_thread_start_params(const config::ProposerConfig& proposer, std::string_view model,
                               std::string_view instructions);
Json agent_turn_start_params(const config::ProposerConfig& proposer, std::string_view model,
                             std::string_view prompt);

// A turn request of this system's client ("quarn-optimizers-gepa", version
// "0.2.22", under `client_title`) in `workspace` for the run, with the
// proposer's time-outs (0 read as 1 second).
agent_runtime::CodexTurnRequest agent_turn_request(const config::QuarnOptimizerConfig& config,
                                                   const std::filesystem::path& workspace,
                                                   std::string_view model,
                                                   std::string_view client_title,
                                                   Json thread_start_params,
                                                   Json turn_start_params);

// ---- Proposer run ----

std::string agent_proposer_prompt(const CodexProposerInput& input, std::string_view guide);
agent_runtime::CodexTurnRequest agent_proposer_turn_request(const CodexProposerInput& input,
                                                            std::string_view guide);
// The pooled form of the turn: the identity of the generation's request, the
// manifest as the one artifact, the static context read back from the
// materialized workspace and ".nano_codex" there as the record directory.
Result<agent_runtime::nano::NanoCodexTurnRequest> nano_proposer_turn_request(
    const CodexProposerInput& input, agent_runtime::CodexTurnRequest turn,
    const files::FileSystem& fs = files::real_file_system());
Result<Json> run_codex_app_server_proposer(CodexProposerInput input,
                                           const AgentProposerServices& services);

// ---- Response and artifacts ----

Json proposer_stream_chunks_from_messages(const std::vector<Json>& messages);

// The session object of a proposer turn (schema
// "gepa_codex_app_server_session.v1").
Status write_agent_artifacts(const CodexProposerInput& input, std::string_view model,
                             const agent_runtime::AgentTurnOutcome& outcome, const Json& response,
                             const files::FileSystem& fs = files::real_file_system());

Result<Json> build_response_from_outcome(const CodexProposerInput& input, std::string_view model,
                                         agent_runtime::AgentTurnOutcome outcome,
                                         const std::optional<agent_runtime::nano::NanoCodexExecution>& pooled_turn,
                                         const AgentProposerServices& services);

// The four files of ".agent_artifacts": the session object, the messages
// (under `messages_schema`), the response and the received messages as JSON
// lines. Shared by the proposer and the staleness reviewer.
Status write_turn_artifacts(const std::filesystem::path& root, const Json& session,
                            std::string_view messages_schema, const Json& response,
                            const agent_runtime::AgentTurnOutcome& outcome,
                            const files::FileSystem& fs);

// ---- Staleness review ----

std::string staleness_review_readme(const std::vector<std::string>& target_modules);
std::string staleness_verdict_schema(const std::vector<std::string>& target_modules);
std::string staleness_review_prompt(const std::vector<std::string>& target_modules);
Json seeded_staleness_verdict();
Json staleness_review_request(const CodexStalenessReviewerInput& input);

// The value of the verdict file "review/verdict.json" below the review
// workspace `root` (read as `read_agent_file` reads): one JSON value, or the
// last of several written one after the other.
Result<Json> read_staleness_verdict_file(const std::filesystem::path& root,
                                         const files::FileSystem& fs,
                                         const std::vector<std::string>& secrets = {});
Result<Json> build_staleness_review_response(const CodexStalenessReviewerInput& input,
                                             std::string_view model,
                                             const agent_runtime::AgentTurnOutcome& outcome,
                                             const files::FileSystem& fs);
Result<Json> run_codex_staleness_reviewer(CodexStalenessReviewerInput input,
                                          const AgentProposerServices& services);

}  // namespace quarn_gepa::codex_app_server
