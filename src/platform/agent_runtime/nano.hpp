#pragma once

// The nano agent session pool: app-server sessions kept warm between proposer
// turns of one run, role and static context, every live turn recorded (event
// log, static context, receipt) so that a later run can serve it again
// without a model, and that replay.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/agent_runtime/app_server.hpp"
#include "platform/agent_runtime/services.hpp"
#include "platform/agent_runtime/session.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::agent_runtime::nano {

// ---- Records of a turn ----

struct NanoAgentTurnIdentity {
  std::string request_id;
  std::string run_id;
  std::string role;
  std::string round;
  std::string treatment_preset;
  std::string parent_candidate_id;  // may be empty
  std::string workspace_id;

  static const record::RecordSpec<NanoAgentTurnIdentity>& spec();
  friend bool operator==(const NanoAgentTurnIdentity&, const NanoAgentTurnIdentity&) = default;
};

// Whole milliseconds of a monotonic clock.
struct NanoCodexLatency {
  std::uint64_t cold_start_ms = 0;
  std::uint64_t static_context_load_ms = 0;
  std::uint64_t first_token_ms = 0;
  std::uint64_t tool_round_trip_ms = 0;
  std::uint64_t manifest_validation_ms = 0;
  std::uint64_t total_turn_ms = 0;

  static const record::RecordSpec<NanoCodexLatency>& spec();
  friend bool operator==(const NanoCodexLatency&, const NanoCodexLatency&) = default;
};

// What the protocol returned for a turn; the supervisor receipt is not kept.
struct NanoCodexRecordedOutcome {
  std::string thread_id;
  std::string turn_id;
  Json thread_response;
  Json final_turn;
  std::optional<Json> usage;
  std::vector<Json> sent_messages;
  std::vector<Json> received_messages;
  std::optional<std::string> shutdown_warning;

  static NanoCodexRecordedOutcome from_live(const AgentTurnOutcome& outcome);
  // The turn outcome again, without a supervisor receipt.
  AgentTurnOutcome to_outcome() const;

  static const record::RecordSpec<NanoCodexRecordedOutcome>& spec();
  friend bool operator==(const NanoCodexRecordedOutcome&, const NanoCodexRecordedOutcome&) = default;
};

inline constexpr std::string_view kTurnReceiptSchema = "quarn.nano_codex.turn_receipt.v1";

struct NanoCodexTurnReceipt {
  std::string schema_version = std::string(kTurnReceiptSchema);
  std::string mode = "live";
  NanoAgentTurnIdentity identity;
  std::string session_id;
  bool session_reused = false;
  std::string static_context_sha256;
  bool static_context_cache_hit = false;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> observed_tools;
  std::uint64_t event_id_start = 0;
  std::uint64_t event_id_end = 0;
  std::string terminal_reason = "completed";
  std::uint64_t live_model_calls = 0;
  std::uint64_t live_tool_calls = 0;
  std::map<std::string, Json> workspace_artifacts;
  NanoCodexLatency latency;
  NanoCodexRecordedOutcome outcome;

  static const record::RecordSpec<NanoCodexTurnReceipt>& spec();
  // The JSON value form: every object's keys in bytewise order.
  Json to_json() const;
  friend bool operator==(const NanoCodexTurnReceipt&, const NanoCodexTurnReceipt&) = default;
};

struct NanoCodexTurnRequest {
  NanoAgentTurnIdentity identity;
  std::vector<std::string> artifact_paths;  // workspace-relative
  CodexTurnRequest turn;
  Json static_context;
  std::filesystem::path default_record_dir;
  bool cancelled = false;
};

struct NanoCodexExecution {
  NanoCodexTurnReceipt receipt;
  AgentTurnOutcome outcome;
  std::filesystem::path receipt_path;
  // The directory the record files lie beneath, trusted as the caller's:
  // the configured record directory, or the workspace holding the default
  // one.
  std::filesystem::path record_root;
};

// ---- Record files ----

// Pretty text (two-space indentation), then one line feed. A receipt keeps
// its records' field order; any other JSON value is written with sorted keys.
// Creates the missing parent directories.
Status write_json(const std::filesystem::path& path, const Json& value,
                  const files::FileSystem& fs = files::real_file_system());
Status write_json(const std::filesystem::path& path, const NanoCodexTurnReceipt& receipt,
                  const files::FileSystem& fs = files::real_file_system());
std::string receipt_text(const NanoCodexTurnReceipt& receipt);

// One JSON document, blanks allowed after it.
Result<Json> read_json(const std::filesystem::path& path,
                       const files::FileSystem& fs = files::real_file_system());
// Strictly: unknown, repeated or missing keys and wrong types fail.
Result<NanoCodexTurnReceipt> read_receipt(const std::filesystem::path& path,
                                          const files::FileSystem& fs = files::real_file_system());

// Not empty, not absolute, and made of plain name steps only ("a/./b" is
// fine, "./a", "../a" and "a/../b" are not).
bool is_valid_artifact_path(std::string_view path);

// Letters, digits, "-", "." and "_" kept, every other character (a whole
// UTF-8 sequence) one "_".
std::string sanitize_component(std::string_view text);

// Trimmed, ASCII lower-cased, "-" read as "_".
std::string normalize_mode(std::string_view mode);

// ---- Tools ----

// One entry per tool use seen in the messages, in order; forbidden kinds as
// "unsupported:{type}".
std::vector<std::string> observed_tools(const std::vector<Json>& received_messages);
void collect_forbidden_tool_types(const Json& value, std::vector<std::string>& out);
Status validate_observed_tools(const std::vector<std::string>& allowed,
                               const std::vector<std::string>& observed);

// ---- Static context ----

// The digest of the turn's static context, model, client identity and
// proposer settings (less the nano mode and record and replay directories).
Result<std::string> static_context_digest(const NanoCodexTurnRequest& request);

// ---- Replay and the manifest-validation record ----

Result<NanoCodexExecution> replay_turn(const NanoCodexTurnRequest& request,
                                       const std::filesystem::path& replay_dir,
                                       const std::filesystem::path& receipt_path,
                                       std::string_view digest,
                                       const files::FileSystem& fs = files::real_file_system());

// The execution's receipt with the manifest validation's time, written
// again at its path beneath the record root. The receipt is the one kept in
// memory: the pooled agent lives on after its turn and may have put a file
// or a link of its own at the receipt's path since.
Result<NanoCodexTurnReceipt> record_manifest_validation(
    const NanoCodexExecution& execution, std::uint64_t milliseconds,
    const files::FileSystem& fs = files::real_file_system());

// ---- The pool ----

struct NanoCodexSession {
  Json thread_response;
  std::uint64_t cold_start_ms = 0;
  CodexAppServerClient client;
  std::string session_id;
  std::string static_context_sha256;
  std::string thread_id;
  std::uint64_t turns = 0;
  std::uint64_t next_event_id = 1;
};

// The doors of the pool: the agent runtime's (its clock times the turns and
// its timings bound the waits), the record files' and the wall clock of the
// event lines.
struct NanoPoolServices {
  AgentRuntimeServices runtime;
  const files::FileSystem* fs = &files::real_file_system();
};

// Not thread-safe: the caller holds the pool's lock for the whole of `run`.
class NanoCodexSessionPool {
 public:
  explicit NanoCodexSessionPool(NanoPoolServices services = {});
  ~NanoCodexSessionPool();
  NanoCodexSessionPool(const NanoCodexSessionPool&) = delete;
  NanoCodexSessionPool& operator=(const NanoCodexSessionPool&) = delete;

  // One pooled turn, live or replayed.
  Result<NanoCodexExecution> run(NanoCodexTurnRequest request);

  // Pool keys ("{run_id}:{role}:{digest}") of the live sessions.
  std::vector<std::string> session_keys() const;
  const NanoCodexSession* session(std::string_view key) const;

  void set_services(NanoPoolServices services) { services_ = std::move(services); }

 private:
  Result<NanoCodexSession> start_session(const NanoCodexTurnRequest& request,
                                         std::string_view digest, std::string_view pool_key);
  Result<NanoCodexExecution> run_live_turn(NanoCodexSession& session,
                                           const NanoCodexTurnRequest& request,
                                           const std::filesystem::path& receipt_path,
                                           const std::filesystem::path& sessions_dir,
                                           bool cache_hit, std::uint64_t static_context_load_ms,
                                           bool session_reused);
  Status append_event(NanoCodexSession& session, const std::filesystem::path& log_path,
                      const NanoCodexTurnRequest& request, std::string_view kind, Json payload);
  void retire(std::string_view key);

  NanoPoolServices services_;
  std::map<std::string, NanoCodexSession, std::less<>> sessions_;
};

}  // namespace quarn_optimizer_platform::agent_runtime::nano
