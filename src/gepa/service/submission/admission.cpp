// Run admission: POST /runs from the HTTP request to the queued run request.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/service/admission.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/text.hpp"
#include "platform/http.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/writers.hpp"

extern char** environ;

namespace quarn_gepa::service {
namespace {

namespace workspace = quarn_optimizer_platform::workspace;
namespace text = quarn_optimizer_platform::text;
namespace system = quarn_optimizer_platform::system;

constexpr std::string_view kForbiddenPrefixes[] = {"QUARN_RADIZARARI_", "GEPA_PLATFORM_"};
constexpr std::string_view kAdmissionSource = "gepa_service_admission";
constexpr std::string_view kWireContract = "gepa-service-v1";
constexpr std::string_view kAlgorithmId = "quarn_gepa.v1";
constexpr std::string_view kConfigPathLabel = "http:gepa-service-v1";
constexpr std::int64_t kPriority = 0;
// A turn covers two reads and two writes of the workspace (its busy time-out
// is 5 s): a wait this long means the holder is stuck, and the client is
// told to try again rather than held.
constexpr std::chrono::milliseconds kKeyTurnPatience{30'000};

// Submissions that share an idempotency key take turns at the key's lookup
// and again from a second lookup to the insert of its request, so racing
// submissions of one body admit one run (and record one admission) instead
// of each passing the lookup. The task container is called between the two
// turns, so no submission waits on another's call to an address its client
// chose; a turn is waited for at most kKeyTurnPatience. One entry per key
// in use, dropped by its last holder.
class IdempotencyKeyLocks {
 public:
  class Held {
   public:
    Held(IdempotencyKeyLocks& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    IdempotencyKeyLocks* owner_;
    std::string key_;
  };

  // None when the turn did not come within `patience`.
  std::optional<Held> acquire_within(std::string key, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    auto& entry = entries_[key];
    ++entry.waiting;
    const bool free = changed_.wait_for(lock, patience, [&] { return !entry.held; });
    --entry.waiting;
    if (!free) return std::nullopt;
    entry.held = true;
    return std::optional<Held>(std::in_place, *this, std::move(key));
  }

 private:
  struct Entry {
    bool held = false;
    std::size_t waiting = 0;
  };

  void release(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      const auto found = entries_.find(key);
      if (found == entries_.end()) return;
      found->second.held = false;
      if (found->second.waiting == 0) entries_.erase(found);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

IdempotencyKeyLocks& key_locks() {
  // Never destroyed: connection threads are detached and may still hold a
  // turn while the process exits.
  static IdempotencyKeyLocks* locks = new IdempotencyKeyLocks();
  return *locks;
}

std::vector<std::string> split_setting(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const auto item = text::trim_whitespace(value.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> process_environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    names.emplace_back(variable.substr(0, variable.find('=')));
  }
  return names;
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The container must answer the optimizer contract; its program gives the
// candidate's fields. The client is dropped once the program is read.
Result<quarn_optimizer_platform::prompt_program::PromptProgram> fetch_program(
    const std::string& container_url, const AdmissionServices& services) {
  QUARN_TRY(const auto client,
            quarn_optimizer_platform::http::ContainerClient::with_headers_bearer_env_and_timeout(
                container_url, {}, std::nullopt, std::nullopt, services.container));
  QUARN_CHECK(client.verify_gepa_contract());
  return client.program_typed();
}

}  // namespace

std::vector<std::string> forbidden_runtime_env_vars_in(const std::vector<std::string>& names) {
  std::set<std::string> found;
  for (const auto& name : names) {
    for (const auto prefix : kForbiddenPrefixes) {
      if (name.size() >= prefix.size() && std::string_view(name).substr(0, prefix.size()) == prefix) {
        found.insert(name);
      }
    }
  }
  return {found.begin(), found.end()};
}

ServiceStorageSettings service_storage_settings(const system::Environment& environment) {
  ServiceStorageSettings settings;
  settings.gepa_home = engine::absolute_path(engine::gepa_home_dir(environment)).string();
  if (auto value = environment.get(kRunsRootSetting); value && !text::trim_whitespace(*value).empty()) {
    settings.runs_root = engine::absolute_path(std::string(text::trim_whitespace(*value))).string();
  } else {
    settings.runs_root = default_submission_limits(settings.gepa_home).runs_root;
  }
  return settings;
}

SubmissionLimits submission_limits_from_environment(const system::Environment& environment) {
  const ServiceStorageSettings storage = service_storage_settings(environment);
  SubmissionLimits limits = default_submission_limits(storage.gepa_home);
  if (auto value = environment.get(kCredentialEnvVarsSetting)) {
    limits.credential_env_vars = split_setting(*value);
  }
  if (auto value = environment.get(kAgentHomeRootsSetting)) {
    limits.agent_home_roots = split_setting(*value);
  }
  if (auto value = environment.get(kProposerBaseUrlsSetting)) {
    limits.proposer_base_urls = split_setting(*value);
  }
  limits.runs_root = storage.runs_root;
  return limits;
}

Result<AdmissionAnswer> create_run(const GepaServiceRuntime& runtime, GepaServiceRunRequest request,
                                   const std::optional<std::string>& idempotency_key,
                                   const std::string& body_sha256,
                                   const AdmissionServices& services) {
  const auto names = services.environment_names ? services.environment_names()
                                                 : process_environment_names();
  if (const auto overrides = forbidden_runtime_env_vars_in(names); !overrides.empty()) {
    std::string joined;
    for (const auto& name : overrides) {
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
    return OptimizerError::config(fmt::format(
        "invalid_config: the service environment carries run-config overrides ({}); a run's "
        "config is sealed at admission. Unset them and restart the service.",
        joined));
  }

  // A root at or past its soft limit takes no new run: it would be held as
  // soon as it started. Said before anything is judged or called.
  if (runtime.disk && runtime.disk->enabled()) {
    QUARN_CHECK(runtime.disk->require_below_soft());
  }

  QUARN_TRY(auto store, WorkspaceStore::open(runtime.config.db_path));

  std::optional<IdempotencyKeyLocks::Held> key_turn;
  // The answer to a key already admitted: its run again for the same body,
  // a conflict for another; none while the key is unused.
  const auto known_key_answer = [&]() -> Result<std::optional<AdmissionAnswer>> {
    using Answer = std::optional<AdmissionAnswer>;
    auto turn = key_locks().acquire_within(runtime.config.db_path + '\n' + *idempotency_key,
                                           kKeyTurnPatience);
    if (!turn) {
      return OptimizerError::config(
          fmt::format("idempotency_conflict: key {} is being admitted by another submission; "
                      "try again",
                      text::quoted_literal(*idempotency_key)));
    }
    key_turn.emplace(std::move(*turn));
    QUARN_TRY(const auto known, workspace::run_request_by_idempotency_key(store, *idempotency_key));
    if (!known) return Answer();
    if (known->request_body_sha256 && *known->request_body_sha256 == body_sha256) {
      QUARN_TRY(Json run, project_run(store, known->request));
      return Answer(AdmissionAnswer{200, std::move(run)});
    }
    return OptimizerError::config(
        fmt::format("idempotency_conflict: key {} was already used with a different body",
                    text::quoted_literal(*idempotency_key)));
  };
  if (idempotency_key) {
    QUARN_TRY(auto known, known_key_answer());
    if (known) return std::move(*known);
    key_turn.reset();
  }

  // Everything that needs no network is judged before the container is
  // called: a refused request must not make the service reach an address
  // its client chose, nor hold this thread for that call's time-outs.
  if (request.correlation) QUARN_CHECK(request.correlation->validate());
  QUARN_CHECK(validate_submission(request));
  const system::Environment& environment =
      services.environment != nullptr ? *services.environment : system::real_environment();
  const SubmissionLimits limits =
      services.limits ? *services.limits : submission_limits_from_environment(environment);
  QUARN_TRY(auto run_config, run_request_to_base_config(request, limits.runs_root));
  // After translation, so a request refused for what it is (a reserved
  // resolver, a bad stop condition) hears that first.
  QUARN_CHECK(validate_submission_limits(request, limits));
  QUARN_CHECK(check_proposer_key_is_set(run_config, environment));
  QUARN_CHECK(validate_submission_limit_room(run_config));
  QUARN_CHECK(check_proposer_agent_can_start(run_config, environment));

  if (services.before_container_call) services.before_container_call();
  QUARN_TRY(const auto program, fetch_program(request.container_url, services));
  apply_candidate_from_program(run_config, program);
  QUARN_CHECK(run_config.validate());
  if (idempotency_key) {
    // Another submission of the key may have been admitted meanwhile.
    QUARN_TRY(auto known, known_key_answer());
    if (known) return std::move(*known);
  }

  Json admission = Json::object();
  admission["forbidden_env_overrides"] = Json::array();
  admission["source"] = std::string(kAdmissionSource);
  admission["wire_contract"] = std::string(kWireContract);
  quarn_optimizer_platform::runtime_records::Metadata admission_metadata;
  for (const auto& [key, value] : admission.items()) admission_metadata[key] = value;
  QUARN_TRY(const std::string digest,
            workspace::record_admitted_run_config(
                store, workspace::RunConfigFacts::from_config(run_config), kAlgorithmId,
                admission_metadata));

  Json submission = Json::object();
  submission["campaign_id"] = optional_json(request.campaign_id);
  submission["container_url"] = request.container_url;
  submission["correlation"] = request.correlation ? request.correlation->to_json() : Json(nullptr);
  submission["idempotency_key"] = optional_json(idempotency_key);
  submission["manual_step"] = request.manual_step;
  submission["resolved_config_digest"] = digest;
  submission["supersedes_request_id"] = optional_json(request.supersedes_request_id);
  submission["wire_contract"] = std::string(kWireContract);
  QUARN_TRY(const auto queued,
            workspace::submit_run_config_with_identity(
                store, run_config.to_json(), kConfigPathLabel, kPriority, request.manual_step,
                submission, idempotency_key, body_sha256));
  key_turn.reset();

  if (queued.created && !queued.request.manual_step && runtime.scheduler) {
    runtime.scheduler->notify();
  }
  QUARN_TRY(Json run, project_run(store, queued.request));
  return AdmissionAnswer{static_cast<std::uint16_t>(queued.created ? 201 : 200), std::move(run)};
}

}  // namespace quarn_gepa::service
