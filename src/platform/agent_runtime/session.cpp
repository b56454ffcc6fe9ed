#include "platform/agent_runtime/session.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/agent_runtime/codex_home.hpp"
#include "platform/agent_runtime/daytona.hpp"
#include "platform/agent_runtime/docker.hpp"
#include "platform/agent_runtime/local.hpp"
#include "platform/agent_runtime/usage.hpp"
#include "platform/agent_runtime/wire.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::agent_runtime {
namespace {

using std::chrono::nanoseconds;

// How long after its output closed a dead agent's exit is awaited: the
// kernel closes a killed process's pipes just before it reports the exit.
constexpr std::chrono::seconds kAgentExitShowsWithin{2};

}  // namespace

void TurnWatchdogFlags::finish() {
  {
    std::lock_guard lock(mutex);
    turn_done.exchange(true);
  }
  wake.notify_all();
}

namespace {

Result<AgentTurnOutcome> run_turn_on_substrate(CodexTurnRequest request,
                                               const AgentRuntimeServices& services) {
  switch (request.proposer_config.runtime_substrate) {
    case config::ExecutionSubstrate::Local:
      return LocalCodexSubstrate(services).run_codex_turn(std::move(request));
    case config::ExecutionSubstrate::Docker:
      return run_docker_codex_turn(std::move(request), services);
    case config::ExecutionSubstrate::Daytona:
      return DaytonaCodexSubstrate(services).run_codex_turn(std::move(request));
  }
  return OptimizerError::invariant("unknown proposer runtime substrate");
}

// The failure handed on is held to the stored bound; a longer one (the
// stderr and received tails of a child that wrote megabytes) is kept whole
// in the workspace, where the turn's other artifacts are, for whoever looks
// into the failure. The workspace may hold links the agent planted.
OptimizerError kept_failure(OptimizerError error, const std::vector<std::string>& secrets,
                            const std::filesystem::path& workspace,
                            const AgentRuntimeServices& services) {
  const std::string whole = error.to_string();
  if (whole.size() <= kMaxStoredFailureBytes || workspace.empty()) {
    return redact_failure(std::move(error), secrets);
  }
  std::string kept = redact_credentials(whole, secrets);
  kept.push_back('\n');
  if (!services.fs->replace_beneath(workspace, kTurnFailureArtifact, kept).ok()) {
    return redact_failure(std::move(error), secrets);
  }
  return redact_failure(std::move(error), secrets, kTurnFailureArtifact);
}

}  // namespace

Result<AgentTurnOutcome> run_turn(CodexTurnRequest request, const AgentRuntimeServices& services) {
  // The agent sees its credentials and may print them (an `env` in its shell
  // tool): nothing it sent back is stored before they are taken out.
  const std::vector<std::string> secrets =
      turn_credential_values(request.proposer_config, services);
  const std::filesystem::path workspace = request.workspace;
  Result<AgentTurnOutcome> outcome = run_turn_on_substrate(std::move(request), services);
  if (!outcome.ok()) return kept_failure(std::move(outcome).error(), secrets, workspace, services);
  redact_credentials(*outcome, secrets);
  return outcome;
}

// ---- Credentials out of what is stored ----

namespace {

// The most of a ChatGPT sign-in read for its token values: a few KiB.
constexpr std::uint64_t kMaxSignInBytes = std::uint64_t{16} << 20;

// Names the key too short to be taken out of stored texts, once per
// variable for the process's life, so that a run of many turns says it once.
void warn_short_credential(const std::string& name, std::size_t size,
                           const AgentRuntimeServices& services) {
  static std::mutex mutex;
  static std::set<std::string> warned;  // guarded by mutex
  {
    std::lock_guard lock(mutex);
    if (!warned.insert(name).second) return;
  }
  services.write_stderr_line(fmt::format(
      "[codex.turn] WARNING {} holds a value of {} characters, shorter than the {} a credential "
      "must have to be taken out of stored texts; it is stored as the agent prints it\n",
      name, size, kMinRedactedCredentialChars));
}

void collect_strings(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array() || value.is_object()) {
    for (const Json& member : value) collect_strings(member, out);
  }
}

// The token values of the ChatGPT sign-in a turn copies into the agent's
// home: the agent reads them there and may print them.
std::vector<std::string> chatgpt_token_values(const config::ProposerConfig& config,
                                              bool api_key_available,
                                              const AgentRuntimeServices& services) {
  const auto mode = config::resolve_proposer_auth_launch_mode(config, api_key_available);
  if (!mode.ok() || *mode != config::ProposerAuthLaunchMode::ChatGpt) return {};
  const auto source = config::resolve_chatgpt_codex_home_source(config);
  if (!source.ok()) return {};
  const auto bytes = services.fs->read_beneath(*source, "auth.json", kMaxSignInBytes);
  if (!bytes.ok()) return {};
  const auto parsed = json_reader::parse_json(*bytes);
  if (!parsed.ok() || !parsed->is_object()) return {};
  std::vector<std::string> values;
  if (const auto tokens = parsed->find("tokens"); tokens != parsed->end()) {
    collect_strings(*tokens, values);
  }
  if (const auto openai = parsed->find("openai"); openai != parsed->end()) {
    collect_strings(*openai, values);
  }
  if (const auto key = parsed->find("OPENAI_API_KEY"); key != parsed->end()) {
    collect_strings(*key, values);
  }
  return values;
}

// Whether an `extra_env` variable holds a credential, judged by its names
// inside and on the host: the other variables carry settings (a model, a
// language, a folder) that prompts name as well, and redacting them would
// rewrite those prompts. "PAT" and "PWD" count only as words of a name (split
// at anything but letters and digits): as parts of words they are in PATH,
// PATTERN and OLDPWD. A variable named just "PWD" is the shell's folder.
bool names_credential(std::string_view inside, std::string_view host) {
  static constexpr std::string_view kMarks[] = {"KEY",    "TOKEN",      "SECRET", "PASS",
                                                "AUTH",   "CREDENTIAL", "COOKIE", "PRIVATE",
                                                "DSN",    "WEBHOOK"};
  static constexpr std::string_view kWordMarks[] = {"PAT", "PWD"};
  for (const std::string_view name : {inside, host}) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string_view mark : kMarks) {
      if (upper.find(mark) != std::string::npos) return true;
    }
    if (upper == "PWD") continue;
    std::size_t start = 0;
    while (start < upper.size()) {
      std::size_t end = start;
      while (end < upper.size() && std::isalnum(static_cast<unsigned char>(upper[end]))) ++end;
      const std::string_view word = std::string_view(upper).substr(start, end - start);
      for (const std::string_view mark : kWordMarks) {
        if (word == mark) return true;
      }
      start = end + 1;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> url_user_info_secret(std::string_view value) {
  const std::size_t scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const auto scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(value[0]))) return std::nullopt;
  for (std::size_t at = 0; at < scheme_end; ++at) {
    if (!scheme_char(value[at])) return std::nullopt;
  }
  const std::string_view rest = value.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at_sign = authority.rfind('@');
  if (at_sign == std::string_view::npos || at_sign == 0) return std::nullopt;
  const std::string_view user_info = authority.substr(0, at_sign);
  const std::size_t colon = user_info.find(':');
  // "user:password", or a token alone in the user's place.
  if (colon == std::string_view::npos) return user_info;
  if (colon + 1 == user_info.size()) return std::nullopt;
  return user_info.substr(colon + 1);
}

namespace {

}  // namespace

std::vector<std::string> turn_credential_values(const config::ProposerConfig& config,
                                                const AgentRuntimeServices& services) {
  // The keys proper are named when they are too short; an `extra_env`
  // value under the floor is a setting, not a secret.
  std::vector<std::pair<std::string, bool>> names;
  const bool named = config.api_key_env && !text::trim_whitespace(*config.api_key_env).empty();
  names.emplace_back(named ? std::string(text::trim_whitespace(*config.api_key_env))
                           : std::string("OPENAI_API_KEY"),
                     true);
  // A variable of any name whose value is a URL carrying user-info (a
  // DATABASE_URL with its password) is a secret too, and so is the password
  // alone: the agent may print just that.
  std::vector<std::string> extra_names;
  const auto add_credentials = [&names, &extra_names](const auto& extra_env) {
    for (const auto& [inside, host_name] : extra_env) {
      if (names_credential(inside, host_name)) names.emplace_back(host_name, false);
      extra_names.push_back(host_name);
    }
  };
  if (config.docker) add_credentials(config.docker->extra_env);
  if (config.daytona) {
    names.emplace_back(config.daytona->api_key_env, true);
    add_credentials(config.daytona->extra_env);
  }
  std::vector<std::string> values;
  bool api_key_available = false;
  for (std::size_t index = 0; index < names.size(); ++index) {
    const auto& [name, is_key] = names[index];
    const std::optional<std::string> value = services.environment_variable(name);
    if (!value || text::trim_whitespace(*value).empty()) continue;
    if (index == 0) api_key_available = true;
    if (value->size() < kMinRedactedCredentialChars) {
      if (is_key) warn_short_credential(name, value->size(), services);
      continue;
    }
    values.push_back(*value);
  }
  for (const std::string& name : extra_names) {
    const std::optional<std::string> value = services.environment_variable(name);
    if (!value) continue;
    const std::optional<std::string_view> user_info = url_user_info_secret(*value);
    if (!user_info) continue;
    if (value->size() >= kMinRedactedCredentialChars) values.push_back(*value);
    if (user_info->size() >= kMinRedactedCredentialChars) values.emplace_back(*user_info);
  }
  for (std::string& token : chatgpt_token_values(config, api_key_available, services)) {
    if (token.size() >= kMinRedactedCredentialChars) values.push_back(std::move(token));
  }
  std::vector<std::string> forms;
  for (const std::string& value : values) {
    for (std::string& form : credential_forms(value)) {
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
  }
  // The longest first, so that a key holding another is replaced whole.
  std::stable_sort(forms.begin(), forms.end(), [](const std::string& left, const std::string& right) {
    return left.size() > right.size();
  });
  return forms;
}

void redact_credentials(AgentTurnOutcome& outcome, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  // An agent names its own thread and turns: an id is agent text like any.
  outcome.thread_id = redact_credentials(outcome.thread_id, secrets);
  outcome.turn_id = redact_credentials(outcome.turn_id, secrets);
  redact_credentials(outcome.final_turn, secrets);
  redact_credentials(outcome.thread_response, secrets);
  if (outcome.usage) redact_credentials(*outcome.usage, secrets);
  redact_stream_deltas(outcome.received_messages, secrets);
  for (Json& message : outcome.sent_messages) redact_credentials(message, secrets);
  for (Json& message : outcome.received_messages) redact_credentials(message, secrets);
  if (outcome.shutdown_warning) {
    outcome.shutdown_warning = redact_credentials(*outcome.shutdown_warning, secrets);
  }
}

OptimizerError redact_failure(OptimizerError error, const std::vector<std::string>& secrets,
                              std::string_view whole_text_at) {
  const std::string shown = error.to_string();
  if (shown.size() <= kMaxStoredFailureBytes && credential_spans(shown, secrets).empty()) {
    return error;
  }
  std::string message = redact_credentials(
      error.kind() == ErrorKind::Proposer ? std::string_view(error.get_if<error::ProposerKind>()->message)
                                          : std::string_view(shown),
      secrets);
  if (message.size() > kMaxStoredFailureBytes) {
    // The head says what failed, the end holds the newest lines of the tails.
    // Room is left for the cut's note and the kind's prefix, so the shown
    // text stays within the bound.
    const std::size_t kept = (kMaxStoredFailureBytes - 512) / 2;
    const std::size_t cut = message.size() - 2 * kept;
    const std::string note = whole_text_at.empty()
                                 ? fmt::format(" ...[{} bytes cut]... ", cut)
                                 : fmt::format(" ...[{} bytes cut; the whole text is in {}]... ",
                                               cut, whole_text_at);
    message = text::to_valid_utf8(message.substr(0, kept)) + note +
              text::to_valid_utf8(message.substr(message.size() - kept));
  }
  return OptimizerError::proposer(std::move(message));
}

Result<Json> turn_start_params_with_thread_id(Json params, std::string_view thread_id) {
  if (!params.is_object()) {
    return OptimizerError::proposer("codex turn/start params must be an object; got " +
                                    json::write_compact(params));
  }
  if (params.contains("threadId")) {
    return OptimizerError::proposer(
        "codex turn/start params must not set threadId before platform runtime binding");
  }
  params["threadId"] = std::string(thread_id);
  return params;
}

Status initialize_client(CodexAppServerClient& client, std::string_view name,
                         std::string_view title, std::string_view version,
                         nanoseconds startup_wait, nanoseconds stall) {
  QUARN_TRY(const std::uint64_t id,
            client.send_request("initialize", initialize_params(name, title, version)));
  QUARN_CHECK(client.wait_for_response(id, startup_wait, stall));
  return client.send_notification("initialized", Json());
}

Result<StartedThread> start_thread(CodexAppServerClient& client, Json thread_start_params,
                                   nanoseconds startup_wait, nanoseconds stall) {
  QUARN_TRY(const std::uint64_t id,
            client.send_request("thread/start", with_developer_instructions(std::move(thread_start_params))));
  QUARN_TRY(Json response, client.wait_for_response(id, startup_wait, stall));
  auto thread_id = extract_thread_id(response);
  if (!thread_id) {
    return OptimizerError::proposer("codex app-server thread/start response missing thread id: " +
                                    json::write_compact(response));
  }
  return StartedThread{std::move(*thread_id), std::move(response)};
}

Result<FinishedTurn> run_turn_on_thread(CodexAppServerClient& client, std::string_view thread_id,
                                        Json turn_start_params, const MessageObserver* observer,
                                        nanoseconds startup_wait, nanoseconds turn_timeout,
                                        nanoseconds stall) {
  QUARN_TRY(Json params, turn_start_params_with_thread_id(std::move(turn_start_params), thread_id));
  QUARN_TRY(const std::uint64_t id, client.send_request("turn/start", std::move(params)));
  QUARN_TRY(std::string turn_id, client.wait_for_turn_started(id, thread_id, startup_wait, stall));
  QUARN_TRY(Json final_turn,
            client.wait_for_turn_with_observer(thread_id, turn_id, turn_timeout, stall, observer));
  QUARN_CHECK(ensure_turn_completed(final_turn));
  std::optional<Json> usage = usage_from_messages(client.received_messages(), turn_id);
  if (!usage) usage = usage_from_message(final_turn);
  return FinishedTurn{std::move(turn_id), std::move(final_turn), std::move(usage)};
}

std::string hard_deadline_message(std::string_view model, std::chrono::seconds hard_deadline,
                                  int pid) {
  return fmt::format(
      "codex app-server turn for model {} exceeded the hard deadline of {}s; the app-server "
      "child (pid {}) was SIGKILLed to unblock the wedged turn (in-doubt: callee terminated, not "
      "just abandoned). The per-turn read timeout did not bound this \u2014 the wedge was in "
      "spawn/auth or post-turn auth-persist/terminate.",
      model, hard_deadline.count(), pid);
}

std::optional<std::thread> spawn_turn_hard_deadline_watchdog(
    std::shared_ptr<AppServerChild> child, std::string model, std::chrono::seconds hard_deadline,
    std::shared_ptr<TurnWatchdogFlags> flags, const AgentRuntimeServices& services) {
  const system::Clock* clock = services.watchdog_clock;
  const std::chrono::seconds step = std::max(services.timings.watchdog_step, std::chrono::seconds(1));
  auto write_line = services.stderr_line;
  try {
    std::thread watchdog([child = std::move(child), model = std::move(model), hard_deadline,
                          flags = std::move(flags), clock, step, write_line]() {
      std::chrono::seconds elapsed{0};
      while (elapsed < hard_deadline) {
        if (clock == &system::real_clock()) {
          std::unique_lock lock(flags->mutex);
          flags->wake.wait_for(lock, step, [&] { return flags->turn_done.load(); });
        } else {
          clock->sleep_for(step);
        }
        if (flags->turn_done.load()) return;
        elapsed += step;
      }
      if (flags->turn_done.load()) return;
      flags->hard_deadline_fired.exchange(true);
      const std::string line = fmt::format(
          "[codex.turn] HARD DEADLINE model={} pid={} exceeded {}s; sending SIGKILL to unblock "
          "the wedged codex turn (in-doubt)\n",
          model, child->pid(), hard_deadline.count());
      if (write_line) {
        write_line(line);
      } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      }
      child->kill_group_if_unreaped();
    });
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(watchdog.native_handle(), "codex-turn-hard");
    return watchdog;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

namespace {

// Statuses of an endpoint that is restarting, overloaded or behind a proxy
// that lost it: the same call is expected to pass later.
bool is_passing_model_status(std::uint64_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// The agent's account of a failed model call: `codexErrorInfo` names the
// kind, and for HTTP failures the status it met (null when there was no
// answer). Kinds that the same call would meet again (a refused request,
// a context too long, a spent quota, a sandbox refusal) are not passing.
std::optional<PassingTurnFailure> passing_agent_error(const Json& error) {
  if (!error.is_object()) return std::nullopt;
  const auto info = error.find("codexErrorInfo");
  if (info == error.end()) return std::nullopt;
  PassingTurnFailure failure;
  if (info->is_string()) {
    const std::string& kind = info->get_ref<const std::string&>();
    if (kind == "internalServerError" || kind == "serverOverloaded") return failure;
    return std::nullopt;
  }
  if (!info->is_object() || info->size() != 1) return std::nullopt;
  const std::string& kind = info->begin().key();
  if (kind != "httpConnectionFailed" && kind != "responseStreamConnectionFailed" &&
      kind != "responseStreamDisconnected" && kind != "responseTooManyFailedAttempts") {
    return std::nullopt;
  }
  const Json& detail = info->begin().value();
  const Json* status = detail.is_object() ? json_at(detail, "/httpStatusCode") : nullptr;
  if (status == nullptr || status->is_null()) return failure;
  if (!status->is_number_unsigned() || !is_passing_model_status(status->get<std::uint64_t>())) {
    return std::nullopt;
  }
  failure.status = static_cast<std::uint16_t>(status->get<std::uint64_t>());
  return failure;
}

bool is_failed_turn_end(const Json& message) {
  const auto method = method_of(message);
  if (method == std::optional<std::string_view>("turn/failed")) return true;
  if (method != std::optional<std::string_view>("turn/completed")) return false;
  const Json* status = json_at(message, "/params/turn/status");
  return status != nullptr && status->is_string() && status->get<std::string>() == "failed";
}

}  // namespace

std::optional<PassingTurnFailure> passing_turn_failure(const std::vector<Json>& received) {
  // Only a turn the agent ended as failed: one that ended otherwise (an
  // interrupt, a time-out of ours) failed on its own account, whatever
  // error the agent reported and retried on the way.
  const auto end = std::find_if(received.rbegin(), received.rend(), is_failed_turn_end);
  if (end == received.rend()) return std::nullopt;
  for (const char* pointer : {"/params/turn/error", "/params/error"}) {
    if (const Json* error = json_at(*end, pointer)) {
      if (auto passing = passing_agent_error(*error)) return passing;
    }
  }
  for (auto message = end; message != received.rend(); ++message) {
    if (method_of(*message) != std::optional<std::string_view>("error")) continue;
    const Json* retried = json_at(*message, "/params/willRetry");
    if (retried != nullptr && retried->is_boolean() && retried->get<bool>()) continue;
    if (const Json* error = json_at(*message, "/params/error")) {
      if (auto passing = passing_agent_error(*error)) return passing;
    }
  }
  return std::nullopt;
}

Result<AgentTurnOutcome> run_codex_jsonrpc_turn(CodexAppServerClient client,
                                                CodexTurnRequest request,
                                                std::optional<SupervisorReceipt> receipt) {
  const AgentRuntimeServices services = client.services();
  const TurnTimings& timings = services.timings;
  const int pid = client.process_id().value_or(0);
  const std::chrono::seconds hard_deadline = request.turn_timeout + timings.hard_deadline_margin;
  auto flags = std::make_shared<TurnWatchdogFlags>();
  std::optional<std::thread> watchdog;
  if (auto child = client.child()) {
    watchdog = spawn_turn_hard_deadline_watchdog(child, request.model, hard_deadline, flags, services);
    // An interrupt ends the turn as the hard deadline does: the reads see
    // the child's streams close at once, whatever read time-out they wait
    // in. A turn interrupted before it began is ended here, at its start.
    if (request.interrupt) {
      request.interrupt->set_ender([child] { child->kill_group_if_unreaped(); });
    }
  }

  const nanoseconds stall = request.message_stall_timeout;
  auto turn = [&]() -> Result<AgentTurnOutcome> {
    QUARN_CHECK(initialize_client(client, request.client_name, request.client_title,
                                  request.client_version, timings.startup_wait, stall));
    QUARN_TRY(StartedThread thread,
              start_thread(client, request.thread_start_params, timings.startup_wait, stall));
    const MessageObserver* observer = request.observer ? &*request.observer : nullptr;
    QUARN_TRY(FinishedTurn finished,
              run_turn_on_thread(client, thread.thread_id, request.turn_start_params, observer,
                                 timings.startup_wait, request.turn_timeout, stall));
    AgentTurnOutcome outcome;
    outcome.thread_id = std::move(thread.thread_id);
    outcome.turn_id = std::move(finished.turn_id);
    outcome.thread_response = std::move(thread.thread_response);
    outcome.final_turn = std::move(finished.final_turn);
    outcome.usage = std::move(finished.usage);
    outcome.sent_messages = client.sent_messages();
    outcome.received_messages = client.received_messages();
    outcome.supervisor_receipt = std::move(receipt);
    return outcome;
  }();

  if (!turn.ok() && request.failed_turn_usage != nullptr) {
    request.failed_turn_usage->usage = usage_reported_so_far(client.received_messages());
    request.failed_turn_usage->passing = passing_turn_failure(client.received_messages());
    const auto child = client.child();
    if (!request.failed_turn_usage->passing && child != nullptr &&
        turn.error().message().starts_with(kAppServerStdoutClosed)) {
      if (const auto signal = child->foreign_death_signal(kAgentExitShowsWithin, *services.clock)) {
        PassingTurnFailure died;
        died.cause = PassingTurnFailure::Cause::AgentDied;
        died.signal = *signal;
        request.failed_turn_usage->passing = died;
      }
    }
  }
  Status persisted;
  if (turn.ok() && client.auth_home() && client.auth_source_home()) {
    auto written = persist_refreshed_chatgpt_codex_auth(*client.auth_home(), *client.auth_source_home(),
                                                        *services.fs);
    if (!written.ok()) persisted = std::move(written).error();
  }
  Status terminated = client.terminate();
  if (request.interrupt) request.interrupt->clear_ender();
  flags->finish();
  if (watchdog && watchdog->joinable()) watchdog->join();

  if (request.interrupt && request.interrupt->interrupted()) {
    if (request.failed_turn_usage != nullptr) {
      request.failed_turn_usage->usage = usage_reported_so_far(client.received_messages());
    }
    // Even a turn that finished as the interrupt came is given up: the step
    // it belongs to no longer holds its run.
    return OptimizerError::cancelled(request.run_id);
  }

  if (flags->hard_deadline_fired.load()) {
    if (request.failed_turn_usage != nullptr) {
      request.failed_turn_usage->usage = usage_reported_so_far(client.received_messages());
      request.failed_turn_usage->passing.reset();
    }
    return OptimizerError::proposer(hard_deadline_message(request.model, hard_deadline, pid));
  }
  if (!turn.ok()) return std::move(turn).error();
  if (!persisted.ok()) return std::move(persisted).error();
  if (!terminated.ok()) turn->shutdown_warning = terminated.error().to_string();
  return turn;
}

}  // namespace quarn_optimizer_platform::agent_runtime
