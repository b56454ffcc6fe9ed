#include "gepa/service/run_record.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gepa/run.hpp"
#include "gepa/run/projections.hpp"
#include "platform/artifacts.hpp"
#include "platform/base/system.hpp"
#include "platform/base/text.hpp"
#include "platform/checkpoints.hpp"
#include "platform/workspace/read_views.hpp"
#include "platform/workspace/status.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_gepa::service {
namespace {

namespace config = quarn_optimizer_platform::config;
namespace workspace = quarn_optimizer_platform::workspace;
namespace text = quarn_optimizer_platform::text;

// A member of a document that may not be an object: absent then.
const Json* member(const Json& document, std::string_view key) {
  if (!document.is_object()) return nullptr;
  const auto found = document.find(key);
  return found == document.end() ? nullptr : &*found;
}

Json real_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// A JSON number written without fraction or exponent that is not negative.
std::optional<std::uint64_t> usage_token_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t first_token_count(const Json& usage, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (const Json* value = member(usage, key)) {
      if (auto count = usage_token_count(*value)) return *count;
    }
  }
  return 0;
}

std::optional<std::string> text_member(const Json& document, std::string_view key) {
  const Json* value = member(document, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The outcome kind a failure cause names, by the first rule whose text
// occurs in it; "internal" when none does.
struct FailureKindRule {
  std::string_view text;
  std::string_view kind;
};

constexpr FailureKindRule kFailureKindRules[] = {
    {"container", "container_unreachable"},
    {"budget", "budget_exhausted"},
    {"config", "invalid_config"},
    {"proposer", "proposer_failed"},
    // Rollouts failing past the tolerance, or every rollout of the seed.
    {"rollout_failure", "rollouts_failed"},
    {"seed_unscored", "rollouts_failed"},
};

constexpr std::string_view kInternalKind = "internal";

std::string_view failure_kind_of(std::string_view cause) {
  for (const auto& rule : kFailureKindRules) {
    if (cause.find(rule.text) != std::string_view::npos) return rule.kind;
  }
  return kInternalKind;
}

// The kind the engine's own account of a failure names: a failed job's
// summary carries the generic run-failed code, and the cause (a proposer
// turn that failed, a container that failed) only in the failure it nests.
std::string_view engine_failure_kind(const Json& summary) {
  const Json* level = &summary;
  // The terminal summary holds the job's summary, which holds the job's
  // failure: three levels at most.
  for (int depth = 0; depth < 3 && level != nullptr && level->is_object(); ++depth) {
    for (const std::string_view key : {"failure_type", "reason_code", "error_code"}) {
      if (const auto cause = text_member(*level, key)) {
        if (const auto kind = failure_kind_of(*cause); kind != kInternalKind) return kind;
      }
    }
    level = member(*level, "failure");
  }
  return kInternalKind;
}

Json failure_outcome(const Json& error, const Json& engine_summary) {
  const Json* code_value = member(error, "error_code");
  if (code_value == nullptr) code_value = member(error, "kind");
  const std::string code =
      code_value != nullptr && code_value->is_string() ? code_value->get<std::string>() : "";
  std::string_view kind = failure_kind_of(code);
  if (const auto cause = text_member(error, "cause"); cause == "service_crash") {
    // The crash record of a run whose service ended without an orderly stop
    // while it ran, more often than a run is taken up again.
    kind = "service_crash";
  } else if (kind == kInternalKind) {
    kind = engine_failure_kind(engine_summary);
  }
  const Json* message_value = member(error, "message");
  if (message_value == nullptr) message_value = member(error, "error");
  const std::string message = message_value != nullptr && message_value->is_string()
                                  ? message_value->get<std::string>()
                                  : "run failed";
  return Json{{"error", Json{{"kind", std::string(kind)}, {"message", message}}},
              {"result", "failed"}};
}

Json outcome_of(const WorkspaceRunRequestStatus& request, std::string_view public_status,
                const Json& engine_summary) {
  if (public_status == "succeeded") {
    Json stopped_by = Json{{"kind", "max_generations"}};
    if (const Json* recorded = member(request.result, "stopped_by")) stopped_by = *recorded;
    Json best = nullptr;
    if (request.best_candidate_id) {
      Json heldout_score = nullptr;
      if (const Json* candidate = member(request.result, "best_candidate")) {
        if (const Json* reward = member(*candidate, "heldout_reward");
            reward != nullptr && reward->is_number()) {
          heldout_score = real_or_null(reward->get<double>());
        }
      }
      best = Json{{"candidate_id", *request.best_candidate_id}, {"heldout_score", heldout_score}};
    }
    return Json{{"best", best}, {"result", "succeeded"}, {"stopped_by", stopped_by}};
  }
  if (public_status == "failed") return failure_outcome(request.error, engine_summary);
  if (public_status == "cancelled") {
    const auto reason = text_member(request.error, "reason");
    const bool kept = reason == "pause_timeout" || reason == "stopped_before_start";
    return Json{{"reason", kept ? *reason : std::string("cancelled_by_user")},
                {"result", "cancelled"}};
  }
  return nullptr;
}

// The record is sent whole in every read, list item and stream frame, and
// a run writes a few limit events per rollout: it carries the latest events
// and their count, and GET /runs/{id}/limits the whole history.
constexpr std::size_t kLimitEventsInRecord = 10;

// `dropped`: the events that came before those the snapshot holds.
Json bounded_limits_view(Json snapshot, std::uint64_t dropped, std::size_t latest_events) {
  if (!snapshot.is_object()) return snapshot;
  const auto events = snapshot.find("events");
  if (events == snapshot.end() || !events->is_array()) return snapshot;
  const std::size_t count = events->size();
  if (count > latest_events) {
    Json latest = Json::array();
    for (std::size_t index = count - latest_events; index < count; ++index) {
      latest.push_back(std::move((*events)[index]));
    }
    *events = std::move(latest);
  }
  snapshot["event_count"] = dropped + count;
  return snapshot;
}

// The limits view of each run read lately, carried forward from one read to
// the next: a read takes in only the budget rows and checkpoints stored
// since the one before, and keeps the latest limit events only, so that a
// read at a run's end costs what one at its start does and the memory held
// for a run does not grow with its history.
class RunLimitViews {
 public:
  Result<Json> bounded_view(WorkspaceStore& run_workspace,
                            const config::QuarnOptimizerConfig& run_config,
                            const std::filesystem::path& workspace_path,
                            std::size_t latest_events) {
    // Keyed by what the view keeps too: the record's and the limits
    // route's views of one run are two carries.
    const std::string key = std::to_string(latest_events) + '\n' + workspace_path.string() +
                            '\n' + run_config.run.run_id;
    std::shared_ptr<Entry> entry = entry_for(key, latest_events);
    const std::lock_guard<std::mutex> reading(entry->mutex);
    QUARN_TRY(const auto* snapshot,
              entry->projection.project(run_workspace, run_config,
                                        quarn_optimizer_platform::system::real_clock(),
                                        load_gepa_cursor_counts_from_workspace));
    return bounded_limits_view(snapshot->to_json(), entry->projection.events_dropped(),
                               latest_events);
  }

  void forget(std::string_view run_id) {
    const std::lock_guard<std::mutex> guard(mutex_);
    std::erase_if(entries_, [&](const auto& item) {
      const std::string_view key = item.first;
      return key.size() > run_id.size() && key.ends_with(run_id) &&
             key[key.size() - run_id.size() - 1] == '\n';
    });
  }

 private:
  // A handful of runs read at once (the live ones and the few a client
  // looks at); the least recently read beyond them is let go, and built
  // again whole when it is read again.
  static constexpr std::size_t kRunsKept = 8;

  struct Entry {
    std::mutex mutex;  // guards projection
    GepaLimitProjection projection;
    std::uint64_t last_read = 0;
  };

  std::shared_ptr<Entry> entry_for(const std::string& key, std::size_t latest_events) {
    const std::lock_guard<std::mutex> guard(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      if (entries_.size() >= kRunsKept) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& left, const auto& right) {
                                         return left.second->last_read < right.second->last_read;
                                       });
        entries_.erase(oldest);
      }
      auto entry = std::make_shared<Entry>();
      entry->projection.keep_latest_events(latest_events);
      found = entries_.emplace(key, std::move(entry)).first;
    }
    found->second->last_read = ++reads_;
    return found->second;
  }

  std::mutex mutex_;  // guards entries_ and reads_
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  std::uint64_t reads_ = 0;
};

RunLimitViews& run_limit_views() {
  static RunLimitViews views;
  return views;
}

Json optional_text_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The configuration's free policy settings may carry credentials under any
// name; the public view never shows their values.
void redact_config_view(Json& view) {
  if (!view.is_object()) return;
  const auto advanced = view.find("advanced");
  if (advanced == view.end() || !advanced->is_object()) return;
  const auto policy_io = advanced->find("policy_io");
  if (policy_io == advanced->end()) return;
  *policy_io = workspace::redact_credentials(*policy_io);
}

}  // namespace

Result<Json> run_limits_view(WorkspaceStore& run_workspace,
                             const config::QuarnOptimizerConfig& run_config,
                             const WorkspaceRunRequestStatus& request, std::size_t latest_events) {
  return run_limit_views().bounded_view(run_workspace, run_config, run_workspace_path(request),
                                        latest_events);
}

void release_run_read_memos(std::string_view run_id) {
  run_limit_views().forget(run_id);
  // What the run's reads and steps freed stays with the allocator unless it
  // is handed back: a long run would otherwise leave the service as large as
  // it was at the run's peak.
  quarn_optimizer_platform::system::release_free_memory();
}

Json failure_outcome_of_error(const Json& error, const Json& engine_summary) {
  return failure_outcome(error, engine_summary);
}

std::string_view project_request_status(std::string_view status) {
  if (status == "queued") return "queued";
  if (workspace::is_active_status(status)) return "running";
  if (status == "paused") return "paused";
  if (status == "completed") return "succeeded";
  if (status == "cancelled") return "cancelled";
  return "failed";
}

bool is_terminal_public_status(std::string_view public_status) {
  return public_status == "succeeded" || public_status == "failed" ||
         public_status == "cancelled";
}

std::filesystem::path run_workspace_path(const WorkspaceRunRequestStatus& request) {
  if (request.run_workspace_db_path) return *request.run_workspace_db_path;
  return std::filesystem::path(request.run_dir) / "workspace.sqlite";
}

Result<std::optional<WorkspaceStore>> run_workspace_store(const WorkspaceRunRequestStatus& request) {
  const std::filesystem::path path = run_workspace_path(request);
  const auto& file_system = quarn_optimizer_platform::files::real_file_system();
  // Any file-system error reading its metadata counts as no workspace yet.
  if (!file_system.status(path)) return std::optional<WorkspaceStore>();
  QUARN_TRY(auto store, WorkspaceStore::open_existing(path, file_system));
  return std::optional<WorkspaceStore>(std::move(store));
}

Result<std::optional<planner::GepaCursor>> load_gepa_cursor(WorkspaceStore& run_workspace,
                                                            std::string_view run_id) {
  // The newest checkpoint is read with its segments as one state of the
  // file, whatever the run's steps store beside the read.
  return load_gepa_cursor_from_workspace(run_workspace, run_id);
}

std::filesystem::path event_feed_path_for_request(const WorkspaceRunRequestStatus& request) {
  if (auto recorded = text_member(request.result, "event_feed_path")) return *recorded;
  return std::filesystem::path(request.run_dir) / "events.jsonl";
}

Result<WorkspaceStore> ensure_run_workspace(WorkspaceStore& service_store,
                                            const WorkspaceRunRequestStatus& request) {
  QUARN_TRY(auto run_workspace, WorkspaceStore::open(run_workspace_path(request)));
  QUARN_TRY(const auto run_config, workspace::run_request_config(service_store, request.request_id));
  const quarn_optimizer_platform::artifacts::ArtifactPaths paths(run_config.run.output_dir,
                                                                 run_config.run.run_id);
  const std::string cache_namespace =
      run_config.cache.namespace_.value_or("gepa:" + run_config.run.run_id);
  QUARN_CHECK(workspace::record_run_started(
      run_workspace, paths, workspace::RunConfigFacts::from_config(run_config),
      config::to_cache_mode(run_config.cache.mode), cache_namespace));
  QUARN_CHECK(record_initial_platform_snapshots(run_workspace, run_config, run_config.cache.mode,
                                                cache_namespace, paths));
  return run_workspace;
}

Result<Json> project_run(WorkspaceStore& service_store, const WorkspaceRunRequestStatus& request) {
  QUARN_TRY(const auto run_config, workspace::run_request_config(service_store, request.request_id));
  QUARN_TRY(auto run_workspace, run_workspace_store(request));
  return project_run_from(request, run_config, run_workspace);
}

Result<Json> project_run_from(const WorkspaceRunRequestStatus& request,
                              const config::QuarnOptimizerConfig& run_config,
                              std::optional<WorkspaceStore>& run_workspace) {
  std::optional<workspace::RunRowFacts> status_entry;
  std::optional<planner::GepaCursor> cursor;
  if (run_workspace) {
    QUARN_TRY(status_entry, workspace::run_row_facts(*run_workspace, request.run_id));
    // The record reads the cursor's scalars and the number of its
    // candidates: the segments of its large arrays stay unread, so a read
    // of a long run costs what one of a short run does.
    QUARN_TRY(cursor, load_gepa_cursor_counts_from_workspace(*run_workspace, request.run_id));
  }

  // The run's row holds its usage only from its end on; until then the
  // cursor's is the usage so far, so a run being watched shows its spend.
  Json usage_source = nullptr;
  if (!request.usage.is_null()) {
    usage_source = request.usage;
  } else if (status_entry && !status_entry->usage.is_null()) {
    usage_source = status_entry->usage;
  } else if (cursor) {
    usage_source = cursor->usage;
  }
  std::optional<double> cost = request.cost_usd;
  if (!cost && cursor && cursor->cost_usd > 0.0) cost = cursor->cost_usd;

  const std::uint64_t rollouts = status_entry ? status_entry->rollouts
                                              : (cursor ? cursor->rollout_count : 0);
  const std::uint64_t generation = cursor ? cursor->generation : 0;
  const std::uint64_t candidate_count =
      cursor && cursor->candidates.is_array() ? cursor->candidates.size() : 0;
  std::optional<std::string> best_candidate_id = request.best_candidate_id;
  if (!best_candidate_id && cursor) best_candidate_id = cursor->best_candidate_id;

  std::vector<quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord> timings;
  Json limits = nullptr;
  if (run_workspace) {
    const workspace::WorkspaceView view(*run_workspace);
    QUARN_TRY(timings, view.lane_timing_summary_records(request.run_id));
    QUARN_TRY(const bool has_limits, view.has_run_limit_records(request.run_id));
    if (has_limits) {
      QUARN_TRY(limits, run_limit_views().bounded_view(*run_workspace, run_config,
                                                       run_workspace_path(request),
                                                       kLimitEventsInRecord));
    }
  }

  Json usage_cost = nullptr;
  if (cost) {
    usage_cost = real_or_null(*cost);
  } else if (const Json* recorded = member(usage_source, "cost_usd");
             recorded != nullptr && recorded->is_number()) {
    usage_cost = real_or_null(recorded->get<double>());
  }

  const std::string_view public_status = project_request_status(request.status);
  Json config_view = project_run_config(run_config, request.manual_step);
  redact_config_view(config_view);

  Json document = Json::object();
  document["best_candidate_id"] = optional_text_json(best_candidate_id);
  document["candidate_count"] = candidate_count;
  document["checkpoint_sequence"] = cursor ? Json(cursor->checkpoint_sequence) : Json(nullptr);
  document["config"] = std::move(config_view);
  document["correlation"] =
      run_config.run.correlation ? run_config.run.correlation->to_json() : Json(nullptr);
  document["finished_at"] = optional_text_json(request.finished_at);
  document["generation"] = generation;
  document["lease_expires_at"] = optional_text_json(request.lease_expires_at);
  document["limits"] = std::move(limits);
  const Json* terminal_cursor = member(request.result, "optimizer_terminal_cursor");
  document["optimizer_terminal_cursor"] = terminal_cursor ? *terminal_cursor : Json(nullptr);
  document["pause_expires_at"] = optional_text_json(request.pause_expires_at);
  document["outcome"] =
      outcome_of(request, public_status, cursor ? cursor->error_summary : Json(nullptr));
  document["phase"] = cursor ? Json(std::string(planner::as_str(cursor->phase))) : Json(nullptr);
  document["run_id"] = request.run_id;
  document["started_at"] = optional_text_json(request.started_at);
  document["status"] = std::string(public_status);
  document["submitted_at"] = request.submitted_at;
  document["timing_summary"] = timing_summary_from_records(timings);
  // A run that has ended waits for nothing, whatever its request last noted.
  document["waiting_for"] = request.waiting_for && !is_terminal_public_status(public_status)
                                ? workspace::run_request_wait_json(*request.waiting_for)
                                : Json(nullptr);
  document["totals"] = Json{{"generations", generation}, {"rollouts", rollouts}};
  document["usage"] = Json{{"cost_usd", usage_cost},
                           {"input_tokens",
                            first_token_count(usage_source, {"input_tokens", "prompt_tokens",
                                                             "prompt"})},
                           {"output_tokens",
                            first_token_count(usage_source, {"output_tokens", "completion_tokens",
                                                             "completion"})}};
  document["worker_id"] = optional_text_json(request.worker_id);
  return document;
}

}  // namespace quarn_gepa::service
