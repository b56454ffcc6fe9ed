#pragma once

// Run admission over HTTP: POST /runs decoded, checked against the container
// and the service's limits, translated, recorded and queued once per
// idempotency key and body, answered with the Run record.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/service/http.hpp"
#include "gepa/service/runtime.hpp"
#include "gepa/service/submission.hpp"
#include "platform/base/system.hpp"
#include "platform/http.hpp"

namespace quarn_gepa::service {

// The settings of what a request may reach, read from the service's
// environment at each submission: comma-separated variable names, comma-
// separated absolute roots, comma-separated proposer base URLs, and one
// directory. Unset, each takes its default (default_submission_limits of the
// GEPA home).
inline constexpr std::string_view kCredentialEnvVarsSetting =
    "QUARN_GEPA_SERVICE_CREDENTIAL_ENV_VARS";
inline constexpr std::string_view kAgentHomeRootsSetting = "QUARN_GEPA_SERVICE_AGENT_HOME_ROOTS";
inline constexpr std::string_view kProposerBaseUrlsSetting =
    "QUARN_GEPA_SERVICE_PROPOSER_BASE_URLS";
inline constexpr std::string_view kRunsRootSetting = "QUARN_GEPA_SERVICE_RUNS_ROOT";

// Where the service keeps what it stores, read from its environment: the
// GEPA home, and the runs root (the runs-root setting, else "runs" in the
// GEPA home), both made absolute. Submission confines a run's output_dir
// under the runs root and the storage routes act only below it, so both take
// these settings from here: two readings of the environment drifted apart
// once, and every deletion and compaction was refused.
struct ServiceStorageSettings {
  std::string gepa_home;
  std::string runs_root;
};

ServiceStorageSettings service_storage_settings(
    const quarn_optimizer_platform::system::Environment& environment);

SubmissionLimits submission_limits_from_environment(
    const quarn_optimizer_platform::system::Environment& environment);

// The doors admission goes through; each left empty is the real one.
struct AdmissionServices {
  // The names of the process environment, for the override check.
  std::function<std::vector<std::string>()> environment_names;
  // Where the limits settings and the GEPA home are read.
  const quarn_optimizer_platform::system::Environment* environment = nullptr;
  // Replaces the settings read from the environment.
  std::optional<SubmissionLimits> limits;
  quarn_optimizer_platform::http::ContainerClientServices container;
  // Called just before the task container is asked for its program (tests
  // hold a submission there).
  std::function<void()> before_container_call;
};

struct AdmissionAnswer {
  // 201 for a new run, 200 for a replay of a known key and body.
  std::uint16_t status = 201;
  Json run;
};

Result<AdmissionAnswer> create_run(const GepaServiceRuntime& runtime, GepaServiceRunRequest request,
                                   const std::optional<std::string>& idempotency_key,
                                   const std::string& body_sha256,
                                   const AdmissionServices& services = {});

// Never fails: every error becomes its error answer.
HttpResponse create_run_response(const GepaServiceRuntime& runtime, const HttpRequest& request,
                                 const AdmissionServices& services = {});

}  // namespace quarn_gepa::service
