#pragma once

// The JSON-RPC client of one coding-agent app-server child: the transport of
// its session (writing messages, the reader thread and its unbounded
// channel), the standard-error tail, termination, and the start of the child
// over standard streams or a local WebSocket.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/agent_runtime/jsonrpc_session.hpp"
#include "platform/agent_runtime/services.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/process.hpp"
#include "platform/base/system.hpp"
#include "platform/config/proposer.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// The bound on one line, one "Content-Length" body and one WebSocket frame
// from the child: a proposal message is a few hundred KiB at most, and a
// length announced by the peer is checked against it before anything is
// allocated.
inline constexpr std::uint64_t kMaxAppServerMessageBytes = 16u * 1024u * 1024u;

// How many lines of the child's diagnostic output are kept, and how many
// received messages the received tail summarises.
inline constexpr std::size_t kStderrTailLines = 50;
inline constexpr std::size_t kReceivedTailMessages = 8;

// The last lines of a child's diagnostic output, each with its line end,
// shared by the drainer threads and the client.
class StderrTail {
 public:
  void append_line(std::string line);
  std::vector<std::string> lines() const;
  // "; stderr_tail=..." with the lines run together and trimmed; empty when
  // no line is held.
  std::string suffix() const;
  // The lines run together, trimmed.
  std::string joined_trimmed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
};

// The unbounded channel from a reader thread to the client: one sender, one
// receiver. Each item is a message or the reader's final error.
class InboundChannel {
 public:
  using Item = std::variant<Json, OptimizerError>;
  enum class PopState { Item, TimedOut, Closed };
  struct Popped {
    PopState state = PopState::TimedOut;
    std::optional<Item> item;
  };

  // False once the receiver is gone, which ends the reader.
  bool push(Item item);
  // The sender is done; the receiver sees Closed once the queue is empty.
  void close();
  // The receiver is gone.
  void drop_receiver();
  bool receiver_gone() const;

  // Waits until `until` on `clock` for the next item. The real clock waits
  // on the channel's condition; another clock (a test's) is slept to the
  // deadline, so silence is tested without waiting for it.
  Popped pop_until(std::chrono::steady_clock::time_point until, const system::Clock& clock);

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;        // guarded by mutex_
  bool closed_ = false;           // guarded by mutex_
  bool receiver_gone_ = false;    // guarded by mutex_
};

// The child process shared by the client and the hard-deadline watchdog. It
// owns the pid until the child is reaped, so that neither ever signals a
// process id that may have been reused.
// The variable every process of one agent launch carries in its
// environment, whatever session or group it moved to: the processes the
// agent left behind are found by it.
inline constexpr std::string_view kAgentLaunchMarkName = "QUARN_AGENT_LAUNCH";

// Ends (SIGKILL) every process of this user whose environment holds `mark`
// ("NAME=VALUE") as one of its entries, or whose working directory is one of
// `directories` or beneath one (a process that cleared its environment
// still works in the turn's folders), other than this process and the
// members of the process group `spared_group` (0: none spared), in rounds
// until one finds none (a process may fork while the sweep runs; at most
// 16 rounds). A process is signalled through a descriptor opened before its
// environment and working directory are read, so a number given to another
// process meanwhile is never signalled. Gives how many were signalled.
// `directories` are taken as given: absolute and canonical (see
// `turn_sweep_directories`).
std::size_t end_marked_processes(std::string_view mark, int spared_group = 0,
                                 const std::vector<std::filesystem::path>& directories = {});

// The folders of a launch whose processes end with it, from its working
// directory and its generated agent home: each made absolute and canonical,
// and left out when it is the root or holds this process's own working
// directory (sweeping it would end the processes of the host).
std::vector<std::filesystem::path> turn_sweep_directories(
    const std::vector<std::filesystem::path>& candidates);

// How a turn reads the end of the child's output before its end: the
// child died or closed it.
inline constexpr std::string_view kAppServerStdoutClosed = "codex app-server stdout closed";

class AppServerChild {
 public:
  // `launch_mark`: the launch's kAgentLaunchMarkName entry, "NAME=VALUE";
  // empty when the launch has none.
  // `sweep_directories`: the launch's own folders (turn_sweep_directories);
  // a process working in one of them is the launch's too.
  explicit AppServerChild(std::unique_ptr<process::ChildProcess> process,
                          std::string launch_mark = {},
                          std::vector<std::filesystem::path> sweep_directories = {});
  int pid() const { return pid_; }
  // SIGKILL to the child's whole process group while the child is known
  // unreaped, and to every process of the launch that left it (a helper
  // started in a session of its own); nothing afterwards.
  void kill_group_if_unreaped();
  // Ends the processes of the launch outside the child's group, the child
  // living on (between the turns of a pooled session), and those working in
  // `turn_directories` too (the folders of the turn just over, which a
  // pooled session's later turns do not share with its launch).
  void end_detached(const std::vector<std::filesystem::path>& turn_directories = {});
  // Whether the child has exited, without reaping it (so that its group id
  // stays reserved for the group kill of `kill_and_reap`).
  bool exited();
  // SIGKILL to the group and to every other process of the launch, then
  // reaps the child, waiting up to `wait` on `clock`; true when the child
  // was reaped.
  bool kill_and_reap(std::chrono::nanoseconds wait, const system::Clock& clock);
  // The signal the child died of, when a signal the host never sent it
  // ended it (the OOM killer, say); none while it runs, when it exited on
  // its own or after a kill of the host's. Its output closes a moment
  // before its exit shows, so the exit is awaited up to `wait` on `clock`.
  std::optional<int> foreign_death_signal(std::chrono::nanoseconds wait,
                                          const system::Clock& clock);
  process::ChildProcess& process() { return *process_; }

 private:
  std::mutex mutex_;
  std::unique_ptr<process::ChildProcess> process_;
  const int pid_;
  const std::string launch_mark_;
  const std::vector<std::filesystem::path> sweep_directories_;
  bool reaped_ = false;  // guarded by mutex_
  // Set by every kill the host sends the child's group, so that a death
  // of its own making is never taken for a passing failure.
  bool host_signalled_ = false;  // guarded by mutex_
};

// Where the client's messages go: the child's standard input or the
// WebSocket connection to its listener.
class AppServerTransport {
 public:
  virtual ~AppServerTransport() = default;
  // Writes one message's compact JSON text with its framing.
  virtual Status write_message(std::string_view compact_json) = 0;
  // Closes the writing side (end of the child's input, or the socket).
  virtual void close() = 0;
};

// What a start spawns.
struct AppServerLaunchSpec {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  std::string label;
  std::string execution_mode;
  std::optional<std::filesystem::path> auth_home;
  std::optional<std::filesystem::path> chatgpt_auth_source;
  EnvMap env;
};

class CodexAppServerClient final : private JsonRpcTransport {
 public:
  // The parts of a client, for a start and for tests that drive a client
  // over a channel of their own.
  struct Parts {
    std::shared_ptr<AppServerChild> child;  // may be null (tests)
    std::unique_ptr<AppServerTransport> transport;
    std::shared_ptr<InboundChannel> inbound;
    std::shared_ptr<StderrTail> stderr_tail;
    std::optional<std::filesystem::path> auth_home;
    std::optional<std::filesystem::path> auth_source_home;
  };

  CodexAppServerClient(Parts parts, AgentRuntimeServices services = {});
  ~CodexAppServerClient();
  CodexAppServerClient(CodexAppServerClient&&) noexcept;
  CodexAppServerClient& operator=(CodexAppServerClient&&) noexcept;
  CodexAppServerClient(const CodexAppServerClient&) = delete;
  CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

  // A local launch from the proposer configuration: command line, fast-tier
  // overrides, agent home and credentials, native executable and its helper
  // links, then `start_process`. A start that fails after the agent home was
  // generated removes it again (it holds credentials).
  static Result<CodexAppServerClient> start(const config::ProposerConfig& config,
                                            const std::filesystem::path& workspace,
                                            std::string_view model,
                                            const AgentRuntimeServices& services = {});
  // Spawns the child in a process group of its own and connects over its
  // standard streams ("stdio") or its WebSocket listener ("websocket"). A
  // failure after the spawn kills and reaps the child and removes the
  // spec's `auth_home`.
  static Result<CodexAppServerClient> start_process(AppServerLaunchSpec spec,
                                                    const AgentRuntimeServices& services = {});

  Result<std::uint64_t> send_request(std::string_view method, Json params);
  Status send_notification(std::string_view method, Json params);
  // Logs the message, then writes it: a message whose write failed may have
  // reached the child in part.
  Status send(Json message) override;

  Result<Json> read_next(std::chrono::steady_clock::time_point until);
  Result<Json> wait_for_response(std::uint64_t request_id, std::chrono::nanoseconds total,
                                 std::chrono::nanoseconds stall);
  // The start and the end of a turn of `thread_id`: a message of another
  // thread neither starts nor ends it.
  Result<std::string> wait_for_turn_started(std::uint64_t request_id, std::string_view thread_id,
                                            std::chrono::nanoseconds total,
                                            std::chrono::nanoseconds stall,
                                            EarlierMessages earlier = EarlierMessages::Keep);
  Result<Json> wait_for_turn_with_observer(std::string_view thread_id, std::string_view turn_id,
                                           std::chrono::nanoseconds total,
                                           std::chrono::nanoseconds stall,
                                           const MessageObserver* observer = nullptr);
  Result<Json> interrupt_turn(std::string_view thread_id, std::string_view turn_id,
                              std::chrono::nanoseconds total, std::chrono::nanoseconds stall);
  // Puts set-aside messages back ahead of everything pending, in their order.
  void restore_deferred(std::vector<Json> deferred);

  std::string stderr_tail_suffix() const;
  std::string diagnostic_tail_suffix() const;

  // Kills the child's process group when it still runs, reaps the child and
  // removes the launch's agent home; a second call does nothing.
  Status terminate();
  Status cleanup_auth_home();
  // Ends the processes of the launch that left the child's group (a turn's
  // detached helpers), the child living on; also those working in
  // `turn_workspace` when given (the workspace of the turn just over).
  void end_detached_processes(const std::optional<std::filesystem::path>& turn_workspace = {});

  // The child's process id; absent for a client without a child.
  std::optional<int> process_id() const;
  std::shared_ptr<AppServerChild> child() const { return child_; }
  const std::vector<Json>& sent_messages() const { return sent_messages_; }
  const std::vector<Json>& received_messages() const { return received_messages_; }
  const std::optional<std::filesystem::path>& auth_home() const { return auth_home_; }
  const std::optional<std::filesystem::path>& auth_source_home() const {
    return auth_source_home_;
  }
  void set_message_observer(MessageObserver observer);
  const AgentRuntimeServices& services() const { return services_; }

 private:
  // The channel's next message, logged and shown to the message observer.
  Result<Json> next_message(std::chrono::steady_clock::time_point until) override;
  std::string wait_failure_suffix() const override { return diagnostic_tail_suffix(); }

  AgentRuntimeServices services_;
  JsonRpcSession session_;
  std::shared_ptr<AppServerChild> child_;
  std::unique_ptr<AppServerTransport> transport_;
  std::shared_ptr<InboundChannel> inbound_;
  std::shared_ptr<StderrTail> stderr_tail_;
  std::optional<std::filesystem::path> auth_home_;
  std::optional<std::filesystem::path> auth_source_home_;
  std::vector<Json> sent_messages_;
  std::vector<Json> received_messages_;
  std::optional<MessageObserver> message_observer_;
  bool terminated_ = false;
};

// ---- Reading the child's output ----

// The incremental parser of the standard-output stream: JSON lines and
// "Content-Length" header blocks. Bytes go in as they arrive; each call of
// `next` gives one message, "need more", or the error that ends the stream.
class JsonRpcStreamParser {
 public:
  enum class State { Message, NeedMore, Failed };
  struct Step {
    State state = State::NeedMore;
    Json message;
    std::optional<OptimizerError> error;
  };

  void feed(std::string_view bytes);
  // At end of input: a last line without its line end still counts.
  Step next(bool end_of_input = false);

 private:
  enum class Mode { Line, Header, Body };
  Step fail(OptimizerError error);
  Step parse_value(std::string_view text);
  Step end_header_block();
  void header_line(std::string_view line);
  void compact();

  std::string buffer_;
  std::size_t offset_ = 0;  // bytes of buffer_ already consumed
  Mode mode_ = Mode::Line;
  std::optional<std::string> content_length_;  // the header block's last value
  std::uint64_t body_length_ = 0;
  bool failed_ = false;
};

// Reader thread body: parses `stdout_fd` into `channel` until end of input
// or the first error.
void read_stdout(process::UniqueFd stdout_fd, std::shared_ptr<InboundChannel> channel);
// Drainer thread body: appends each line of `fd` to `tail`.
void drain_stderr(process::UniqueFd fd, std::shared_ptr<StderrTail> tail);

std::string message_summary(const Json& message);

// ---- Start helpers ----

bool native_codex_candidate(const std::filesystem::path& path);
// Whether the app-server command runs the coding agent (`codex` or its
// launcher `codex.js`), whose start needs the agent's native binary.
bool is_codex_program(const std::vector<std::string>& argv);
// The native binary of the coding agent that the app-server command `argv`
// runs under `env`, found as its start finds it: the program itself (on
// "PATH" when it has no "/"), else the platform package beside a `codex.js`
// launcher or under "CODEX_MANAGED_PACKAGE_ROOT"; none when none is there.
std::optional<std::filesystem::path> native_codex_for(const std::vector<std::string>& argv,
                                                      const EnvMap& env);
void prepend_path_entry(EnvMap& env, const std::filesystem::path& directory);
// The command line as a bracketed list of quoted strings, for messages.
std::string command_list_text(const std::vector<std::string>& argv);

// ---- WebSocket client ----

// A connected byte stream (a TCP socket, or one end of a socket pair in
// tests). The client writes messages on it and the reader thread pongs on
// it; each frame goes out in one locked write-all, so frames never interleave.
class WebSocketStream {
 public:
  explicit WebSocketStream(process::UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes every byte; the Io error names `what`.
  Status write_all(std::string_view bytes, std::string_view what);
  // Reads exactly `size` bytes: true when done, false at end of stream
  // before the first byte; an Io error naming `what` on a failure or an end
  // of stream after the first byte.
  Result<bool> read_exact(char* data, std::size_t size, std::string_view what);
  // Shuts both directions down, which ends a reader blocked on the stream.
  void shutdown();
  int fd() const { return fd_.get(); }

 private:
  std::mutex write_mutex_;
  process::UniqueFd fd_;
};
Status websocket_handshake(WebSocketStream& stream, std::uint16_t port);
Status write_websocket_frame(WebSocketStream& stream, std::uint8_t opcode,
                             std::string_view payload);
void read_websocket_messages(std::shared_ptr<WebSocketStream> stream,
                             std::shared_ptr<InboundChannel> channel);

}  // namespace quarn_optimizer_platform::agent_runtime
