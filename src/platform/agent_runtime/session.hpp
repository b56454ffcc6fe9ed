#pragma once

// One agent turn: the request, the outcome, the dispatch by substrate, the
// fixed JSON-RPC sequence (initialize, "initialized", thread/start,
// turn/start, the terminal notification) and the hard-deadline watchdog.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/agent_runtime/app_server.hpp"
#include "platform/agent_runtime/credentials.hpp"
#include "platform/agent_runtime/services.hpp"
#include "platform/agent_runtime/supervisor.hpp"
#include "platform/base/error.hpp"
#include "platform/base/interrupt.hpp"
#include "platform/base/json.hpp"
#include "platform/config/proposer.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// Why a failed turn may pass when it is run again: its model endpoint could
// not be reached or answered as a busy or restarting endpoint does (408,
// 429, 5xx), or the agent process died of a signal the host did not send
// (the OOM killer, a node going down). A turn that failed on its own
// account (a refused request, a time-out, an interrupt, the host's own kill)
// has none: the same turn would fail the same way.
struct PassingTurnFailure {
  enum class Cause : std::uint8_t { ModelUnavailable, AgentDied };
  Cause cause = Cause::ModelUnavailable;
  // The endpoint's answer; none when it could not be reached.
  std::optional<std::uint16_t> status;
  // The signal the agent died of.
  std::optional<int> signal;
};

// Where a turn that fails leaves the usage the agent reported before the
// failure (those model calls were paid for whatever became of the turn),
// and whether the failure may pass.
struct TurnUsageReport {
  std::optional<Json> usage;
  std::optional<PassingTurnFailure> passing;
};

// The passing cause a failed turn's messages name: the error of its
// failed turn-end message, or an error notification the agent did not
// retry itself, naming an unreachable or busy model endpoint.
std::optional<PassingTurnFailure> passing_turn_failure(const std::vector<Json>& received);

struct CodexTurnRequest {
  Json thread_start_params = Json::object();
  // An object without `threadId`; the turn adds it.
  Json turn_start_params = Json::object();
  std::optional<MessageObserver> observer;
  std::string run_id;
  std::filesystem::path workspace;
  std::string model;
  std::string client_name;
  std::string client_title;
  std::string client_version;
  config::ProposerConfig proposer_config;
  std::chrono::seconds turn_timeout{300};
  std::chrono::seconds message_stall_timeout{120};
  // When set, a failed turn stores there the usage reported before it failed
  // (left empty when none was); the caller owns it for the turn.
  TurnUsageReport* failed_turn_usage = nullptr;
  // When set, asking it ends the turn as the hard deadline does (the
  // agent's process group killed); the turn then fails cancelled, its
  // usage reported so far in `failed_turn_usage`.
  std::shared_ptr<interrupt::StepInterrupt> interrupt;
};

struct AgentTurnOutcome {
  std::string thread_id;
  std::string turn_id;
  Json thread_response;
  Json final_turn;
  std::optional<Json> usage;
  std::vector<Json> sent_messages;
  std::vector<Json> received_messages;
  std::optional<SupervisorReceipt> supervisor_receipt;
  std::optional<std::string> shutdown_warning;
};

class AgentRuntimeSubstrate {
 public:
  virtual ~AgentRuntimeSubstrate() = default;
  virtual Result<AgentTurnOutcome> run_codex_turn(CodexTurnRequest request) const = 0;
};


// ---- Credentials out of what is stored ----

// The longest failure text a turn hands on to rows, events and payloads: a
// child's stderr and message tails may run to megabytes, and every stored
// copy of them would.
inline constexpr std::size_t kMaxStoredFailureBytes = 64 * 1024;

// The credential values a turn of `config` hands the agent, with the forms
// they are printed in (`credential_forms`), longest first: the API key and
// the Daytona key read through the services' environment door, the values
// of the `extra_env` variables named as credentials (a name, inside or on
// the host, holding KEY, TOKEN, SECRET, PASS, AUTH, CREDENTIAL, COOKIE,
// PRIVATE, DSN or WEBHOOK, or the word PAT or PWD, in any case), the value of
// any `extra_env` variable that is a URL carrying user-info with that
// user-info's secret (`url_user_info_secret`), and in ChatGPT mode the token
// values of the sign-in copied into the agent's home. Blank values and values under
// kMinRedactedCredentialChars are left out; a key that short is named once
// in a warning line.
std::vector<std::string> turn_credential_values(const config::ProposerConfig& config,
                                                const AgentRuntimeServices& services = {});
// The secret part of a URL's user-info ("scheme://user:password@host"): the
// password, or the user when it stands alone (a token in the user's place);
// none when `value` is no URL or carries no user-info.
std::optional<std::string_view> url_user_info_secret(std::string_view value);
// `redact_credentials` in every id, message and value of the outcome, the
// stream deltas of its received messages redacted across their chunks.
void redact_credentials(AgentTurnOutcome& outcome, const std::vector<std::string>& secrets);
// Where a failed turn whose text is cut keeps the whole text, redacted,
// relative to its workspace.
inline constexpr std::string_view kTurnFailureArtifact = ".agent_artifacts/turn_failure.txt";
// A failed turn's error with its text redacted and held to
// kMaxStoredFailureBytes (its head and its end kept, the cut naming
// `whole_text_at` when that is given); an error without a credential and
// within the bound is handed on as it was.
OptimizerError redact_failure(OptimizerError error, const std::vector<std::string>& secrets,
                              std::string_view whole_text_at = {});
// Runs one turn on the substrate named by `proposer_config.runtime_substrate`;
// its outcome and its failure text carry no credential value of the turn
// (see `redact_credentials`). A failure text past kMaxStoredFailureBytes is
// kept whole, redacted, in the workspace's kTurnFailureArtifact.
Result<AgentTurnOutcome> run_turn(CodexTurnRequest request,
                                  const AgentRuntimeServices& services = {});

// The turn sequence on a started client, under the request's time-outs and
// the hard-deadline watchdog. The client is terminated before it returns.
Result<AgentTurnOutcome> run_codex_jsonrpc_turn(CodexAppServerClient client,
                                                CodexTurnRequest request,
                                                std::optional<SupervisorReceipt> receipt);

Result<Json> turn_start_params_with_thread_id(Json params, std::string_view thread_id);

// ---- Steps of the sequence, for a pooled session that keeps its client ----

// "initialize" with clientInfo, its response, then "initialized".
Status initialize_client(CodexAppServerClient& client, std::string_view name,
                         std::string_view title, std::string_view version,
                         std::chrono::nanoseconds startup_wait, std::chrono::nanoseconds stall);

struct StartedThread {
  std::string thread_id;
  Json thread_response;
};
// "thread/start" and its response. `developerInstructions` is added from
// `instructions` when the params carry only the latter, since the agent
// reads the former.
Result<StartedThread> start_thread(CodexAppServerClient& client, Json thread_start_params,
                                   std::chrono::nanoseconds startup_wait,
                                   std::chrono::nanoseconds stall);

struct FinishedTurn {
  std::string turn_id;
  Json final_turn;
  std::optional<Json> usage;
};
// "turn/start" on `thread_id`, "turn/started", the terminal notification,
// the completion check and the turn's usage.
Result<FinishedTurn> run_turn_on_thread(CodexAppServerClient& client, std::string_view thread_id,
                                        Json turn_start_params, const MessageObserver* observer,
                                        std::chrono::nanoseconds startup_wait,
                                        std::chrono::nanoseconds turn_timeout,
                                        std::chrono::nanoseconds stall);

// ---- Hard-deadline watchdog ----

struct TurnWatchdogFlags {
  std::atomic<bool> turn_done{false};
  std::atomic<bool> hard_deadline_fired{false};

  // Sets `turn_done` and wakes a watchdog sleeping on the real clock, so a
  // finished turn does not wait out the rest of the watchdog's step.
  void finish();

  std::mutex mutex;
  std::condition_variable wake;
};

// A thread named "codex-turn-hard-deadline" (cut to the 15 characters a
// thread name holds) that sleeps in `step`s on `clock` and, at the first step
// at or after `hard_deadline`, kills the child's process group unless the
// turn is done. Absent when the thread cannot start.
std::optional<std::thread> spawn_turn_hard_deadline_watchdog(
    std::shared_ptr<AppServerChild> child, std::string model, std::chrono::seconds hard_deadline,
    std::shared_ptr<TurnWatchdogFlags> flags, const AgentRuntimeServices& services);

std::string hard_deadline_message(std::string_view model, std::chrono::seconds hard_deadline,
                                  int pid);

}  // namespace quarn_optimizer_platform::agent_runtime
