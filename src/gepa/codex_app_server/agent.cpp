// The coding-agent proposer: one turn in the materialized workspace, direct
// or on a pooled nano session, and the result built from what it left there.

#include "gepa/codex_app_server/agent.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/agent_runtime/codex_home.hpp"
#include "platform/agent_runtime/nano.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/observability.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

namespace fs = std::filesystem;
namespace text = quarn_optimizer_platform::text;
namespace nano = quarn_optimizer_platform::agent_runtime::nano;
namespace record = quarn_optimizer_platform::record;

// Sent with the thread start, where it frames the whole session; the task itself travels
// separately as the turn's text input (`agent_proposer_prompt`).
constexpr std::string_view kProposerInstructions =
    "You are the GEPA workspace proposer. Work only inside this workspace.";
constexpr std::string_view kProposerClientTitle = "quarn-optimizers GEPA";
// Added to the response's `evidence_warnings` when the turn reported no usage. It is what tells a
// reader that zero token counts mean "not reported" rather than "nothing spent".
constexpr std::string_view kUsageMissingWarning =
    "proposer usage missing from codex turn payload; token counts may be incomplete";

std::string substrate_name(const config::QuarnOptimizerConfig& config) {
  return std::string(config::to_text(config.proposer.runtime_substrate));
}

// Stands in for usage the agent did not report, so that normalization and the response keep one
// shape whether or not counts arrived.
Json zero_usage() {
  return Json{{"completion_tokens", 0}, {"prompt_tokens", 0}, {"total_tokens", 0}};
}

// Keeps an unset setting as an explicit null in the session artifact. The text is recorded
// untrimmed, so a blank setting shows there as written even though `trimmed_setting` leaves it out
// of the turn's parameters.
Json optional_setting(const std::optional<std::string>& setting) {
  return setting ? Json(*setting) : Json(nullptr);
}

Result<Json> read_workspace_json(const fs::path& path, const files::FileSystem& fs) {
  QUARN_TRY(std::string content, fs.read(path));
  return quarn_optimizer_platform::json_reader::parse_json(content);
}

// The pooled turn's fixed task: what every turn of one session shares. The
// program is the one the workspace holds, already scrubbed of selection
// terms, so the agent never reads what "state/program.json" left out.
Result<Json> nano_static_context(const CodexProposerInput& input, const files::FileSystem& fs) {
  // Both documents are read back from disk, so `materialize_workspace` must have run on this
  // workspace first. A missing or unparsable file fails the request before a pooled turn is
  // started.
  const fs::path state = input.workspace_dir / "state";
  QUARN_TRY(Json task_info, read_workspace_json(state / "task_info.json", fs));
  QUARN_TRY(Json program, read_workspace_json(state / "program.json", fs));
  const config::QuarnOptimizerConfig& config = input.run_config();
  return Json{
      {"program", std::move(program)},
      {"proposer_prompt", record::write_record(config.proposer.prompt)},
      {"schema_version", "gepa.nano_codex.static_context.v1"},
      {"target_modules", quarn_optimizer_platform::json::array_of(config.candidate.target_modules)},
      {"task_info", std::move(task_info)},
  };
}

// Names the turn for the session pool. With run id "demo" and generation 7, the request id is
// "demo-generation-007" and the workspace id "generation_7"; the padding is a minimum, so
// generation 1234 prints in full. `input.parent` must be set, since it is dereferenced here.
nano::NanoAgentTurnIdentity nano_identity(const CodexProposerInput& input) {
  const std::string& run_id = input.run_config().run.run_id;
  nano::NanoAgentTurnIdentity identity;
  identity.request_id = fmt::format("{}-generation-{:03}", run_id, input.generation);
  identity.run_id = run_id;
  identity.role = "gepa_proposer";
  identity.round = std::to_string(input.generation);
  identity.treatment_preset = "prompt";
  identity.parent_candidate_id = input.parent->candidate_id;
  identity.workspace_id = fmt::format("generation_{}", input.generation);
  return identity;
}

// Runs a turn on the process-wide pool. The lock is held until the turn has ended, so pooled turns
// run one after another, and a second caller blocks for as long as the first turn lasts.
Result<nano::NanoCodexExecution> run_pooled_turn(nano::NanoCodexTurnRequest request) {
  NanoCodexSessions& sessions = nano_codex_sessions();
  std::lock_guard<std::mutex> lock(sessions.mutex);
  // Tested under the lock, because the flag is shared by every caller of the pool. Once an
  // exception has left it set, nothing in this function clears it, and later pooled turns are
  // refused here.
  if (sessions.poisoned) {
    return OptimizerError::invariant("nano-Codex session pool mutex poisoned");
  }
  // Stays set only when the turn leaves by an exception, so later turns
  // never use sessions a half-finished turn may have left inconsistent.
  sessions.poisoned = true;
  Result<nano::NanoCodexExecution> result = sessions.pool.run(std::move(request));
  // Reached for a failed result as well as a good one: an error handed back as a value does not
  // poison the pool, only an exception thrown out of `run` does.
  sessions.poisoned = false;
  return result;
}

}  // namespace

// A function-local static: built on the first call, thread-safely, and shared by the whole
// process. Callers must take its mutex before touching the pool or the flag, as `run_pooled_turn`
// does.
NanoCodexSessions& nano_codex_sessions() {
  static NanoCodexSessions sessions;
  return sessions;
}

// `run_turn` is used for direct turns only; with `nano_codex.enabled` the proposer goes through
// `run_pooled_turn`, so replacing this function does not affect pooled runs.
AgentProposerServices default_agent_proposer_services() {
  AgentProposerServices services;
  services.run_turn = [](agent_runtime::CodexTurnRequest request) {
    return agent_runtime::run_turn(std::move(request));
  };
  return services;
}

// ---- Turn parameters ----

std::string comma_joined(const std::vector<std::string>& values) {
  // {"a", "b"} gives "a, b", and an empty list gives an empty text. The separator depends on the
  // text built so far, not on the position, so a leading empty value adds nothing.
  std::string out;
  for (const std::string& value : values) {
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

// Only an unset model falls back to the default; a model set to an empty text is passed on as it
// is.
std::string agent_model(const config::ProposerConfig& proposer) {
  return proposer.model ? *proposer.model : std::string(kDefaultAgentModel);
}

// Unset, empty and whitespace-only settings all become nothing, so callers omit the parameter
// instead of sending a blank one. For example, "  high " gives "high" and "   " gives nothing.
std::optional<std::string> trimmed_setting(const std::optional<std::string>& setting) {
  if (!setting) return std::nullopt;
  const std::string_view trimmed = text::trim_whitespace(*setting);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Raises zero to one second and leaves other values alone: 0 gives 1 s, 90 gives 90 s. The runtime
// therefore does not receive a zero limit from a zero setting.
std::chrono::seconds at_least_one_second(std::uint64_t seconds) {
  return std::chrono::seconds(seconds == 0 ? 1 : static_cast<std::int64_t>(seconds));
}

// Parameters that open the thread. The sandbox goes in as the plain mode name here, whereas
// `agent_turn_start_params` sends the policy object built from the same mode; a change to sandbox
// handling has to cover both.
Json agent_thread_start_params(const config::ProposerConfig& proposer, std::string_view model,
                               std::string_view instructions) {
  Json params = Json{{"instructions", std::string(instructions)}, {"model", std::string(model)}};
  if (auto approval = trimmed_setting(proposer.approval_policy)) {
    params["approvalPolicy"] = std::move(*approval);
  }
  if (auto sandbox = trimmed_setting(proposer.sandbox_mode)) params["sandbox"] = std::move(*sandbox);
  return params;
}

// Parameters of the one turn. Model and approval policy repeat what the thread was opened with,
// while effort and service tier are sent with the turn only. Each optional key is absent, not
// null, when its setting is blank.
Json agent_turn_start_params(const config::ProposerConfig& proposer, std::string_view model,
                             std::string_view prompt) {
  Json input = Json::array();
  // The whole prompt is a single text item, and `textElements` is sent as an explicit empty array.
  input.push_back(
      Json{{"text", std::string(prompt)}, {"textElements", Json::array()}, {"type", "text"}});
  Json params = Json{{"input", std::move(input)}, {"model", std::string(model)}};
  if (auto effort = trimmed_setting(proposer.reasoning_effort)) params["effort"] = std::move(*effort);
  if (auto tier = trimmed_setting(proposer.service_tier)) params["serviceTier"] = std::move(*tier);
  if (auto approval = trimmed_setting(proposer.approval_policy)) {
    params["approvalPolicy"] = std::move(*approval);
  }
  if (auto sandbox = trimmed_setting(proposer.sandbox_mode)) {
    params["sandboxPolicy"] = sandbox_policy_for_mode(*sandbox);
  }
  return params;
}

// ---- Proposer run ----

std::string agent_proposer_prompt(const CodexProposerInput& input, std::string_view guide) {
  // Builds the prompt from the evidence context, the guide and fixed instructions. It dereferences
  // the input's config and program, and it names files by path, so the workspace must already hold
  // them when the agent reads the text.
  const config::QuarnOptimizerConfig& config = input.run_config();
  const std::vector<std::string> lines = {
      proposer_prompt_context(input),
      "",
      "Prompting best practices:",
      std::string(text::trim_whitespace(guide)),
      "",
      "Read README.md, prompting_best_practices.md, proposal/PROPOSAL_SCHEMA.md, and the "
      "allow-listed state files named there.",
      "Start with state/proposer_metadata.json, state/proposer_failure_summary.json, "
      "state/proposer_repair_hints.json, and state/proposer_examples.json.",
      "Use shell/Python/JQ tools to inspect reflection wins/losses and the parent payload before "
      "editing proposal/manifest.json.",
      fmt::format("Propose exactly {} prompt candidates for generation {}.",
                  config.gepa.proposals_per_generation, input.generation),
      fmt::format("Use only these target modules: {}.", comma_joined(config.candidate.target_modules)),
      "Follow the Python GEPA workspace proposer style: diagnose the missing instruction type, "
      "reflect over wins and losses, then propose substantive prompt changes.",
      proposer_policy_text(*input.program),
      "At most one proposal may be conservative. The others must be very ambitious, "
      "task-specific updates that target named top failure clusters and are intended to "
      "substantially outperform the parent.",
      "Shoot for large task-performance wins, not mild prompt polish. A safe clarification is "
      "only acceptable as the single conservative control.",
      "Do not spend candidates on generic output-contract polish or parent paraphrases unless "
      "the dominant failures are output-format failures.",
      "Across the requested proposals, explore genuinely different strategies (structural "
      "rewrite, few-shot examples, terse contract, label-table, role priming) rather than "
      "paraphrasing the seed or each other.",
      "Write strict JSON to proposal/manifest.json using schema_version "
      "gepa_workspace_proposal_v3.",
      "Include the required evidence block with reviewed files, parent/evidence summary, failure "
      "patterns, winning patterns, and example ids.",
      "Do not print pseudo-tool calls. Use real file inspection and file editing.",
  };
  std::string prompt;
  // Joins by index, so a line feed stands between entries and none follows the last. The empty
  // entries in the list thus come out as blank lines separating the sections.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) prompt.push_back('\n');
    prompt += lines[i];
  }
  return prompt;
}

// Fills the parts of a turn request that come from the configuration and the caller's parameters.
// Interrupt, observer and the failed-turn usage report are not set here; a caller that needs them
// must add them before running the turn.
agent_runtime::CodexTurnRequest agent_turn_request(const config::QuarnOptimizerConfig& config,
                                                   const fs::path& workspace,
                                                   std::string_view model,
                                                   std::string_view client_title,
                                                   Json thread_start_params,
                                                   Json turn_start_params) {
  const config::ProposerConfig& proposer = config.proposer;
  agent_runtime::CodexTurnRequest request;
  request.thread_start_params = std::move(thread_start_params);
  request.turn_start_params = std::move(turn_start_params);
  request.run_id = config.run.run_id;
  request.proposer_config = proposer;
  request.workspace = workspace;
  request.model = std::string(model);
  request.client_name = std::string(kAgentClientName);
  request.client_title = std::string(client_title);
  request.client_version = std::string(kAgentClientVersion);
  request.turn_timeout = at_least_one_second(proposer.timeout_seconds);
  request.message_stall_timeout = at_least_one_second(proposer.message_stall_timeout_seconds);
  return request;
}

agent_runtime::CodexTurnRequest agent_proposer_turn_request(const CodexProposerInput& input,
                                                            std::string_view guide) {
  const config::QuarnOptimizerConfig& config = input.run_config();
  const std::string model = agent_model(config.proposer);
  // The same `model` goes to the thread, the turn and the request itself, so the three cannot
  // disagree when the default model is used.
  auto request = agent_turn_request(
      config, input.workspace_dir, model, kProposerClientTitle,
      agent_thread_start_params(config.proposer, model, kProposerInstructions),
      agent_turn_start_params(config.proposer, model, agent_proposer_prompt(input, guide)));
  // Set after the shared builder has run, because the interrupt belongs to this call's input and
  // the builder sees only the configuration.
  request.interrupt = input.interrupt;
  return request;
}

// Wraps a direct turn request for the pool. The turn is moved in with its observer and usage
// pointer, so whatever the caller attached to it has to be attached before this call.
Result<nano::NanoCodexTurnRequest> nano_proposer_turn_request(const CodexProposerInput& input,
                                                              agent_runtime::CodexTurnRequest turn,
                                                              const files::FileSystem& fs) {
  QUARN_TRY(Json static_context, nano_static_context(input, fs));
  nano::NanoCodexTurnRequest pooled;
  pooled.identity = nano_identity(input);
  // The same file that `read_manifest` takes in once the turn has ended; the two paths must stay
  // in step.
  pooled.artifact_paths = {"proposal/manifest.json"};
  pooled.turn = std::move(turn);
  pooled.static_context = std::move(static_context);
  pooled.default_record_dir = input.workspace_dir / ".nano_codex";
  pooled.cancelled = false;
  return pooled;
}

Result<Json> run_codex_app_server_proposer(CodexProposerInput input) {
  return run_codex_app_server_proposer(std::move(input), default_agent_proposer_services());
}

// Prepares the workspace, runs the turn, cleans up, then builds the response. Errors before the
// turn are returned plainly, since no model call has been made; from the turn onward they go
// through `spent`, so that the caller learns what was paid.
Result<Json> run_codex_app_server_proposer(CodexProposerInput input,
                                           const AgentProposerServices& services) {
  const files::FileSystem& fs = *services.fs;
  // Must come before materialization: the documents built there are then reused by the prompt
  // context and the manifest warnings. `input` is held by value, so the caller's own copy is not
  // given the cache.
  if (input.evidence == nullptr) input.evidence = std::make_shared<ProposerEvidence>();
  QUARN_CHECK(materialize_workspace(input, fs));
  // What the host wrote; of the rest, the run keeps only what it reads back.
  QUARN_TRY(const std::set<std::string> host_files, workspace_file_paths(input.workspace_dir, fs));
  const config::QuarnOptimizerConfig& config = input.run_config();
  const std::string model = agent_model(config.proposer);
  QUARN_TRY(std::string guide, resolved_prompting_best_practices(config, fs));
  agent_runtime::CodexTurnRequest request = agent_proposer_turn_request(input, guide);
  // The request keeps a pointer to this local, and the error paths below read it once the turn is
  // over, so it has to stay in scope until then.
  agent_runtime::TurnUsageReport failed_turn;
  request.failed_turn_usage = &failed_turn;
  request.observer = usage_report_observer(input.spent, config, model);
  // The usage of a turn that failed, or of one whose answer is refused after
  // it, goes to the caller as spent.
  const auto spent = [&](OptimizerError error, const std::optional<Json>& usage) -> Result<Json> {
    return report_spent_usage(input.spent, config, model, usage, std::move(error));
  };

  // The agent may have written anything anywhere in its workspace: every
  // byte the run keeps of it, names included, is the host's or redacted. A
  // cleanup that fails still leaves the turn paid for, and its text may name
  // a file the agent named with a key.
  const std::vector<std::string> secrets = agent_runtime::turn_credential_values(config.proposer);
  // An empty name tells the cleanup that the runtime made no agent home at the top of the
  // workspace, so none is spared.
  const std::string_view host_home = agent_runtime::agent_home_name(config.proposer).value_or("");
  // The flag is true only after a turn that succeeded. The manifest then stays unredacted for
  // `read_manifest`, which stores the redacted form itself; after a failed turn nobody reads it,
  // so the cleanup redacts it like the other kept files.
  const auto keep_host_files = [&](bool manifest_read_next) -> Status {
    const std::set<std::string> read_next =
        manifest_read_next ? std::set<std::string>{"proposal/manifest.json"} : std::set<std::string>{};
    Status kept = keep_host_workspace_files(input.workspace_dir, host_files, secrets, read_next,
                                            host_home, fs);
    if (kept.ok()) return kept;
    return agent_runtime::redact_failure(std::move(kept).error(), secrets);
  };
  // A turn that failed in a way another turn may not repeat says so to the
  // caller, which may run the turn again.
  const auto turn_failed = [&](OptimizerError error) -> Result<Json> {
    // Both a caller that collects spending and a cause reported by the runtime are needed;
    // otherwise `spent->passing` is left alone. Only cause and status are copied, so `retry_after`
    // stays empty and `tried` stays false.
    if (input.spent != nullptr && failed_turn.passing) {
      PassingProposerFailure passing;
      // The runtime and the proposer have separate enums, matched by hand here. Any cause other
      // than `AgentDied` becomes `ModelUnavailable`, which would include one added to the
      // runtime's enum later.
      passing.cause = failed_turn.passing->cause == agent_runtime::PassingTurnFailure::Cause::AgentDied
                          ? PassingProposerFailure::Cause::AgentDied
                          : PassingProposerFailure::Cause::ModelUnavailable;
      passing.status = failed_turn.passing->status;
      input.spent->passing = passing;
    }
    return spent(std::move(error), failed_turn.usage);
  };
  std::optional<agent_runtime::AgentTurnOutcome> outcome;
  std::optional<nano::NanoCodexExecution> pooled_turn;
  if (!config.proposer.nano_codex.enabled) {
    auto ran = services.run_turn(std::move(request));
    // Cleanup runs before the turn's result is examined, because a failed turn leaves files behind
    // too. When both fail, the turn's error is the one returned and the cleanup's is dropped.
    Status kept = keep_host_files(ran.ok());
    if (!ran.ok()) return turn_failed(std::move(ran).error());
    if (!kept.ok()) return spent(std::move(kept).error(), ran->usage);
    outcome = std::move(ran).value();
  } else {
    // A failure here returns before the agent has run, so there is neither usage to report nor
    // agent output to clean up.
    QUARN_TRY(nano::NanoCodexTurnRequest pooled,
              nano_proposer_turn_request(input, std::move(request), fs));
    auto ran = run_pooled_turn(std::move(pooled));
    Status kept = keep_host_files(ran.ok());
    // `failed_turn` can be filled on this path as well, since its address travelled inside the
    // request that was moved into the pooled one.
    if (!ran.ok()) return spent(std::move(ran).error(), failed_turn.usage);
    if (!kept.ok()) return spent(std::move(kept).error(), ran->outcome.usage);
    // The outcome is moved out first and the rest of the execution after it, so
    // `pooled_turn->outcome` is left moved-from. Later code should read the turn's result from
    // `outcome` and use `pooled_turn` only for its receipt data.
    outcome = std::move(ran->outcome);
    pooled_turn = std::move(ran).value();
  }
  // Copied before the outcome is moved into the next call, so that a refused answer can still be
  // reported with what the turn cost.
  const std::optional<Json> usage = outcome->usage;
  auto response = build_response_from_outcome(input, model, std::move(*outcome), pooled_turn,
                                              services);
  // A refusal may quote the manifest: agent text, redacted as its messages
  // are.
  if (!response.ok()) {
    return spent(agent_runtime::redact_failure(std::move(response).error(), secrets), usage);
  }
  return response;
}

// ---- Response and artifacts ----

Json proposer_stream_chunks_from_messages(const std::vector<Json>& messages) {
  // Reduces the protocol messages to channel and text pairs, in the order the observability helper
  // returns them.
  Json chunks = Json::array();
  for (auto& chunk : quarn_optimizer_platform::observability::proposer_delta_chunks_from_protocol(messages)) {
    chunks.push_back(Json{{"channel", std::move(chunk.channel)}, {"text", std::move(chunk.text)}});
  }
  return chunks;
}

Status write_turn_artifacts(const fs::path& root, const Json& session,
                            std::string_view messages_schema, const Json& response,
                            const agent_runtime::AgentTurnOutcome& outcome,
                            const files::FileSystem& fs) {
  // The agent had the workspace to itself: a link it left at
  // ".agent_artifacts" (or at one of the files) is replaced, not followed.
  const fs::path dir = ".agent_artifacts";
  // The directory is made through the link-refusing door before any file is written. Each later
  // write returns at the first failure, so an error can leave the earlier artifacts in place
  // without the later ones.
  QUARN_CHECK(fs.create_directories_beneath(root, dir));
  QUARN_CHECK(write_json_beneath(root, dir / "opencode_session.json", session, fs));
  const Json messages = Json{{"received", quarn_optimizer_platform::json::array_of(outcome.received_messages)},
                             {"schema_version", std::string(messages_schema)},
                             {"sent", quarn_optimizer_platform::json::array_of(outcome.sent_messages)}};
  QUARN_CHECK(write_json_beneath(root, dir / "opencode_messages.json", messages, fs));
  QUARN_CHECK(write_json_beneath(root, dir / "opencode_response.json", response, fs));
  // One compact JSON message per line, received messages only. What the host sent is found in
  // "opencode_messages.json".
  std::string events;
  for (const Json& message : outcome.received_messages) {
    quarn_optimizer_platform::json::append_compact(events, message);
    events.push_back('\n');
  }
  return write_text_beneath(root, dir / "opencode_sse_events.jsonl", events, fs);
}

namespace {

// Null means the turn had no receipt. The session artifact stores that null, while the responses
// leave the key out.
Json receipt_json(const agent_runtime::AgentTurnOutcome& outcome) {
  return outcome.supervisor_receipt ? outcome.supervisor_receipt->to_json() : Json(nullptr);
}

}  // namespace

// Describes the session from the settings and the outcome, then writes it with the messages and
// `response`. It runs twice per successful turn, with the interim and then the final response, and
// the second run replaces the first run's files.
Status write_agent_artifacts(const CodexProposerInput& input, std::string_view model,
                             const agent_runtime::AgentTurnOutcome& outcome, const Json& response,
                             const files::FileSystem& fs) {
  const config::ProposerConfig& proposer = input.run_config().proposer;
  Json receipt = receipt_json(outcome);
  const Json session = Json{
      {"approval_policy", optional_setting(proposer.approval_policy)},
      {"auth_mode", proposer.auth_mode},
      {"backend", "codex_app_server"},
      {"final_turn", outcome.final_turn},
      {"model", std::string(model)},
      {"runtime_substrate", substrate_name(input.run_config())},
      {"sandbox_mode", optional_setting(proposer.sandbox_mode)},
      {"schema_version", "gepa_codex_app_server_session.v1"},
      {"supervisor_receipt", std::move(receipt)},
      {"thread_id", outcome.thread_id},
      {"thread_response", outcome.thread_response},
      {"turn_id", outcome.turn_id},
      {"workspace", files::path_text(input.workspace_dir)},
  };
  return write_turn_artifacts(input.workspace_dir, session, "gepa_codex_app_server_messages.v1",
                              response, outcome, fs);
}

// Turns a finished turn into the result object, leaving artifacts on disk at two points. The
// workspace must already have been cleaned with the manifest left for reading, as the run function
// above does.
Result<Json> build_response_from_outcome(const CodexProposerInput& input, std::string_view model,
                                         agent_runtime::AgentTurnOutcome outcome,
                                         const std::optional<nano::NanoCodexExecution>& pooled_turn,
                                         const AgentProposerServices& services) {
  const files::FileSystem& fs = *services.fs;
  const config::QuarnOptimizerConfig& config = input.run_config();
  // Remembered separately because the normalized usage looks alike for reported and substituted
  // counts; the warning further down depends on the difference.
  const bool usage_reported = outcome.usage.has_value();
  Json usage = normalize_proposer_usage(config, model, usage_reported ? *outcome.usage : zero_usage());
  Json receipt = receipt_json(outcome);
  const std::string workspace = files::path_text(input.workspace_dir);

  // Written before the manifest is read, so a manifest that is missing or refused still leaves the
  // session, messages and usage on disk, marked "pending".
  Json interim = Json{
      {"backend", "codex_app_server"},
      {"manifest_validation", "pending"},
      {"runtime_substrate", substrate_name(config)},
      {"usage", usage},
      {"workspace", workspace},
  };
  if (outcome.shutdown_warning) interim["shutdown_warning"] = *outcome.shutdown_warning;
  if (!receipt.is_null()) interim["supervisor_receipt"] = receipt;
  QUARN_CHECK(write_agent_artifacts(input, model, outcome, interim, fs));

  // The measured span covers reading the manifest, extracting the proposals and redacting, but not
  // the evidence warnings. A steady clock keeps it unaffected by changes to the system time. The
  // figure is used only for a pooled turn's receipt.
  const auto validation_started = services.clock->steady_now();
  const std::vector<std::string> secrets = agent_runtime::turn_credential_values(config.proposer);
  QUARN_TRY(Json manifest, read_manifest(input.workspace_dir, fs, secrets));
  // Must run on the manifest before it is redacted: a payload holding a credential is then
  // refused. With the two steps swapped, the credential would already be gone and an altered
  // prompt would be accepted.
  QUARN_TRY(Json proposals, proposals_from_manifest(manifest, secrets));
  // The proposals hold no credential; the rest of the manifest is agent text
  // like its messages, and is kept redacted.
  agent_runtime::redact_credentials(manifest, secrets);
  const auto validation_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(services.clock->steady_now() -
                                                            validation_started)
          .count());

  Json warnings = Json::array();
  // Needs both `manifest` and `proposals`, so it has to stay ahead of the response below, which
  // moves them away. The manifest it sees is already redacted.
  for (std::string& warning : manifest_evidence_warnings(input, manifest, proposals)) {
    warnings.push_back(std::move(warning));
  }
  if (!usage_reported) warnings.push_back(std::string(kUsageMissingWarning));

  Json response = Json{
      {"backend", "codex_app_server"},
      {"evidence_warnings", std::move(warnings)},
      {"manifest", std::move(manifest)},
      {"proposals", std::move(proposals)},
      {"proposer_stream_chunks", proposer_stream_chunks_from_messages(outcome.received_messages)},
      {"received_messages", quarn_optimizer_platform::json::array_of(outcome.received_messages)},
      {"runtime_substrate", substrate_name(config)},
      {"usage", std::move(usage)},
      {"workspace", workspace},
  };
  if (!receipt.is_null()) response["supervisor_receipt"] = receipt;
  if (outcome.shutdown_warning) response["shutdown_warning"] = *outcome.shutdown_warning;
  if (pooled_turn) {
    // Adds the validation time to the pooled turn's receipt. If that fails the whole call fails,
    // although the proposals were accepted, and the artifacts on disk remain the interim ones.
    QUARN_TRY(nano::NanoCodexTurnReceipt updated,
              nano::record_manifest_validation(*pooled_turn, validation_ms, fs));
    response["nano_codex"] = Json{{"receipt", updated.to_json()},
                                  {"receipt_path", files::path_text(pooled_turn->receipt_path)}};
  }
  // Replaces the interim artifacts with the complete response. The pack manifest comes last so
  // that it describes the workspace with these final files in it.
  QUARN_CHECK(write_agent_artifacts(input, model, outcome, response, fs));
  QUARN_CHECK(write_workspace_pack_manifest(input.workspace_dir, fs));
  return response;
}

}  // namespace quarn_gepa::codex_app_server
