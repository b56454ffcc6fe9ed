#pragma once

// The result of one step as the driver and the service's workers report it:
// what the step did (the action), and the service worker pass that carries it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_gepa::planner {

// ---- Step result ----

struct GepaTickAction {
  enum class Kind {
    Waiting,
    RunRequestClaimed,
    RunRequestStarted,
    RuntimeJobPlanned,
    RuntimeJobExecuted,
    RuntimeOutcomeConsumed,
    SeedRegistered,
    StageEntered,
    Terminal,
  };

  Kind kind = Kind::Waiting;
  // The payload texts in order; the first of every engine action is the run id.
  std::string first;
  std::string second;

  static GepaTickAction waiting() { return {Kind::Waiting, {}, {}}; }
  static GepaTickAction run_request_claimed(std::string request_id, std::string run_id) {
    return {Kind::RunRequestClaimed, std::move(request_id), std::move(run_id)};
  }
  static GepaTickAction run_request_started(std::string request_id, std::string run_id) {
    return {Kind::RunRequestStarted, std::move(request_id), std::move(run_id)};
  }
  static GepaTickAction runtime_job_planned(std::string run_id, std::string job_id) {
    return {Kind::RuntimeJobPlanned, std::move(run_id), std::move(job_id)};
  }
  static GepaTickAction runtime_job_executed(std::string run_id, std::string job_id) {
    return {Kind::RuntimeJobExecuted, std::move(run_id), std::move(job_id)};
  }
  static GepaTickAction runtime_outcome_consumed(std::string run_id, std::string job_id) {
    return {Kind::RuntimeOutcomeConsumed, std::move(run_id), std::move(job_id)};
  }
  static GepaTickAction seed_registered(std::string run_id) {
    return {Kind::SeedRegistered, std::move(run_id), {}};
  }
  static GepaTickAction stage_entered(std::string run_id, std::string stage) {
    return {Kind::StageEntered, std::move(run_id), std::move(stage)};
  }
  static GepaTickAction terminal(std::string run_id, std::string phase) {
    return {Kind::Terminal, std::move(run_id), std::move(phase)};
  }

  // How many payload texts the variant carries (0, 1 or 2).
  std::size_t payload_size() const;
  std::string_view kind_name() const;

  friend bool operator==(const GepaTickAction&, const GepaTickAction&) = default;
};

// The result of one service worker pass. The run request's status record
// belongs to the workspace, which plugs its type in here.
template <class RunRequestStatus, class RunResult>
struct BasicGepaTickOutcome {
  std::optional<RunRequestStatus> run_request;
  std::optional<RunResult> result;
  GepaTickAction action;
  std::string message;
  bool terminal = false;
};

}  // namespace quarn_gepa::planner
