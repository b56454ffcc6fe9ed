#pragma once

// The agent in a Daytona sandbox: the control and toolbox REST clients, the
// JSON-RPC client over a session command's input and polled logs, and the
// substrate turn with staging, bootstrap, sync and clean-up.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/agent_runtime/codex_home.hpp"
#include "platform/agent_runtime/jsonrpc_session.hpp"
#include "platform/agent_runtime/services.hpp"
#include "platform/agent_runtime/session.hpp"
#include "platform/base/error.hpp"
#include "platform/base/http.hpp"
#include "platform/base/json.hpp"
#include "platform/config/proposer.hpp"

namespace quarn_optimizer_platform::agent_runtime {

using OrderedHeaders = std::map<std::string, std::string>;

inline constexpr std::string_view kDaytonaSourceTag = "quarn-optimizer-proposer";
inline constexpr std::string_view kDaytonaFileBegin = "__QUARN_DAYTONA_FILE_BEGIN__";
inline constexpr std::string_view kDaytonaFileMissing = "__QUARN_DAYTONA_FILE_MISSING__";
inline constexpr std::string_view kDaytonaFileEnd = "__QUARN_DAYTONA_FILE_END__";

struct DaytonaSandbox {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> state;
  std::optional<std::string> target;
  std::optional<std::string> error_reason;

  static Result<DaytonaSandbox> from_value(Json value);
};

Result<http::HeaderMap> header_map(const OrderedHeaders& headers);
Result<Json> json_response(std::string_view label, const http::HttpResponse& response);
// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view daytona_reason_phrase(std::uint16_t status);
OptimizerError daytona_response_error(std::string_view label, const http::HttpResponse& response);
Result<EnvMap> sandbox_env(const config::ProposerDaytonaConfig& config,
                           const AgentRuntimeServices& services = {});
std::string shell_quote(std::string_view text);
std::string shell_join(const std::vector<std::string>& words);
std::string remote_join(std::string_view base, const std::filesystem::path& relative);
std::string url_fragment(std::string_view text);

class DaytonaControlClient {
 public:
  static Result<DaytonaControlClient> create(const config::ProposerDaytonaConfig& config,
                                             std::string api_key,
                                             const AgentRuntimeServices& services = {});
  OrderedHeaders auth_headers() const;
  Result<Json> api_get(std::string_view path) const;
  Result<DaytonaSandbox> create_sandbox(std::string_view run_id, const EnvMap& env) const;
  Status wait_for_started(std::string_view sandbox_id) const;
  Result<std::string> toolbox_url(std::string_view sandbox_id) const;
  Status delete_sandbox(std::string_view sandbox_id) const;
  // The creation object of a sandbox named `name`.
  Json creation_body(std::string_view run_id, std::string_view name, const EnvMap& env) const;

 private:
  DaytonaControlClient() = default;
  Result<http::HttpResponse> send(http::HttpRequest request) const;

  std::string base_url_;
  std::string api_key_;
  config::ProposerDaytonaConfig config_;
  std::shared_ptr<const http::HttpTransport> transport_;
  std::chrono::nanoseconds request_timeout_{std::chrono::seconds(1)};
  AgentRuntimeServices services_;
};

class DaytonaToolboxClient {
 public:
  DaytonaToolboxClient(std::string toolbox_url, std::string sandbox_id, OrderedHeaders headers,
                       std::shared_ptr<const http::HttpTransport> transport);
  std::string toolbox_path(std::string_view route) const;
  // `max_body_bytes` 0: the 16 MiB every Daytona answer is held to.
  Result<http::HttpResponse> request(std::string_view method, std::string_view route,
                                     std::optional<std::string> body,
                                     std::string_view content_type = "application/json",
                                     std::uint64_t max_body_bytes = 0) const;
  Result<Json> post_json(std::string_view route, const Json& body) const;
  Result<Json> exec_shell(std::string_view command) const;
  Status create_session(std::string_view session_id) const;
  Result<std::string> execute_session_command(std::string_view session_id,
                                              std::string_view command) const;
  Status upload_workspace(const std::filesystem::path& local_root,
                          std::string_view remote_root) const;
  Result<std::optional<std::string>> read_text_file_if_exists(std::string_view remote_path) const;

 private:
  std::string toolbox_url_;
  std::string sandbox_id_;
  OrderedHeaders headers_;
  std::shared_ptr<const http::HttpTransport> transport_;
};

// The transport of the sandbox's session: messages go to the session
// command's input and come from its polled log.
class DaytonaAppServerClient final : private JsonRpcTransport {
 public:
  DaytonaAppServerClient(DaytonaToolboxClient toolbox, std::string session_id,
                         std::string command_id, std::chrono::nanoseconds poll_interval,
                         const AgentRuntimeServices& services = {});

  Result<std::uint64_t> send_request(std::string_view method, Json params);
  Status send_notification(Json params);
  // Logs the message once the sandbox took it.
  Status send(Json message) override;
  Result<Json> read_next(std::chrono::steady_clock::time_point until);
  void emit_stdout_line(std::string_view line);
  Result<Json> wait_for_response(std::uint64_t request_id, std::chrono::nanoseconds total,
                                 std::chrono::nanoseconds stall);
  Result<std::string> wait_for_turn_started(std::uint64_t request_id, std::string_view thread_id,
                                            std::chrono::nanoseconds stall);
  Result<Json> wait_for_turn(std::string_view thread_id, std::string_view turn_id,
                             std::chrono::nanoseconds total, std::chrono::nanoseconds stall);
  void restore_deferred(std::vector<Json> deferred);
  std::string stderr_tail_suffix() const;
  Status sync_output_files(std::string_view remote_dir, const std::filesystem::path& local_dir);
  Result<bool> sync_refreshed_codex_auth(std::string_view remote_dir,
                                         const ProposerCodexLaunch& launch);
  Status terminate();

  const std::vector<Json>& sent_messages() const { return sent_messages_; }
  const std::vector<Json>& received_messages() const { return received_messages_; }
  const std::string& command_id() const { return command_id_; }

 private:
  // The next framed message, polling the log until `until`.
  Result<Json> next_message(std::chrono::steady_clock::time_point until) override;
  std::string wait_failure_suffix() const override { return stderr_tail_suffix(); }
  // The polled log (the whole log each time) into its two streams: the
  // bytes past what earlier polls gave each stream are framed or tailed.
  Status take_log(std::string_view log);
  Status frame_stdout();
  Status frame_line(std::string_view line);
  Status end_header_block();
  void flush_header_block();
  void take_stderr(std::string_view bytes);
  void push_tail(std::string entry);
  // The tail with the standard error's unfinished last line, if any.
  std::deque<std::string> tail_with_partial_line() const;
  std::string tail_joined_escaped() const;
  std::string route(std::string_view suffix) const;

  // Undecided until the log shows a stream marker (multiplexed) or a whole
  // line before any marker (plain standard output).
  enum class LogLayout { Undecided, Plain, Multiplexed };
  enum class FrameMode { Line, Header, Body };

  DaytonaToolboxClient toolbox_;
  std::string session_id_;
  std::string command_id_;
  std::vector<Json> sent_messages_;
  std::vector<Json> received_messages_;
  // Messages framed from the log and not read yet.
  std::deque<Json> framed_;
  LogLayout log_layout_ = LogLayout::Undecided;
  // Raw standard-output bytes; those before stdout_offset_ are framed.
  std::string stdout_buffer_;
  std::size_t stdout_offset_ = 0;
  FrameMode frame_mode_ = FrameMode::Line;
  std::vector<std::string> header_lines_;
  std::optional<std::string> content_length_;
  std::uint64_t body_length_ = 0;
  // The error that ended the framing, given once the messages before it are.
  std::optional<OptimizerError> framing_error_;
  // Standard-error bytes after its last line feed.
  std::string stderr_partial_;
  std::deque<std::string> stderr_tail_;
  std::chrono::nanoseconds poll_interval_;
  std::size_t stdout_consumed_ = 0;
  std::size_t stderr_consumed_ = 0;
  AgentRuntimeServices services_;
  JsonRpcSession session_;
};

// Replaces a `threadId` already present.
Result<Json> daytona_turn_start_params_with_thread_id(Json params, std::string_view thread_id);

Result<EnvMap> remote_codex_env(std::string_view remote_workspace,
                                const ProposerCodexLaunch& launch, const EnvMap& combined_env);
std::string bootstrap_command(std::string_view remote_workspace,
                              const config::ProposerConfig& config, const EnvMap& remote_env);
Result<AgentTurnOutcome> run_daytona_jsonrpc_turn(DaytonaAppServerClient& client,
                                                  const CodexTurnRequest& request,
                                                  SupervisorReceipt receipt,
                                                  const AgentRuntimeServices& services);

class DaytonaCodexSubstrate final : public AgentRuntimeSubstrate {
 public:
  explicit DaytonaCodexSubstrate(AgentRuntimeServices services = {})
      : services_(std::move(services)) {}
  Result<AgentTurnOutcome> run_codex_turn(CodexTurnRequest request) const override;

 private:
  AgentRuntimeServices services_;
};

}  // namespace quarn_optimizer_platform::agent_runtime
