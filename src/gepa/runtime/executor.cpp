#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "gepa/runtime/runtime_jobs.hpp"
#include "gepa/engine/helpers.hpp"
#include "gepa/runtime.hpp"
#include "gepa/runtime/lent_request.hpp"
#include "gepa/runtime/worker_threads.hpp"
#include "platform/base/parallel.hpp"
#include "platform/base/text.hpp"
#include "platform/prompt_program.hpp"

namespace quarn_gepa::runtime {

namespace text = quarn_optimizer_platform::text;
namespace system = quarn_optimizer_platform::system;
namespace workspace = quarn_optimizer_platform::workspace;
namespace jobs = quarn_optimizer_platform::jobs;
namespace runtime_records = quarn_optimizer_platform::runtime_records;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::cache::RequestCache;
using quarn_optimizer_platform::http::ContainerClient;

GepaRuntimeExecutor::GepaRuntimeExecutor(
    workspace::WorkspaceStore& store, RequestCache& cache,
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
    const ContainerClient& container, GepaRuntimeExecutorServices services,
    std::string worker_id, std::uint64_t lease_seconds)
    : store_(store),
      cache_(cache),
      config_(config),
      container_(container),
      services_(std::move(services)),
      worker_id_(std::move(worker_id)),
      lease_seconds_(lease_seconds) {}

const system::Clock& GepaRuntimeExecutor::clock() const {
  return services_.clock != nullptr ? *services_.clock : system::real_clock();
}

std::string GepaRuntimeExecutor::lease_id(std::string_view job_id) const {
  const auto since_epoch = clock().now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return fmt::format("lease_{}_{}_{}", worker_id_, job_id, millis < 0 ? 0 : millis);
}

namespace {

double seconds_between(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// ---- Proposer answers ----

template <class T>
Result<T> required_request_value(const Json& request, const char* key,
                                 Result<T> (*decode)(const Json&)) {
  if (!request.is_object() || !request.contains(key)) {
    return OptimizerError::invariant(fmt::format("GEPA runtime proposer request missing {}", key));
  }
  auto decoded = decode(request.at(key));
  if (!decoded.ok()) {
    return OptimizerError::invariant(
        fmt::format("GEPA runtime proposer request field {} has invalid payload: {}", key,
                    decoded.error().to_string()));
  }
  return std::move(decoded).value();
}

using quarn_optimizer_platform::json::non_negative_integer;

}  // namespace

engine::SpentWork proposer_spending_from_answer(
    const Json& answer, const quarn_optimizer_platform::config::QuarnOptimizerConfig& config) {
  static const Json kEmptyObject = Json::object();
  engine::SpentWork spent;
  const Json& usage = answer.is_object() && answer.contains("usage") && answer["usage"].is_object()
                          ? answer["usage"]
                          : kEmptyObject;
  spent.usage.prompt_tokens = engine::usage_prompt_tokens(usage);
  spent.usage.completion_tokens = engine::usage_completion_tokens(usage);
  const std::uint64_t prompt = spent.usage.prompt_tokens;
  const std::uint64_t completion = spent.usage.completion_tokens;
  const std::uint64_t sum = prompt > std::numeric_limits<std::uint64_t>::max() - completion
                                ? std::numeric_limits<std::uint64_t>::max()
                                : prompt + completion;
  spent.usage.total_tokens = sum;
  for (const char* key : {"total_tokens", "totalTokens"}) {
    if (!usage.contains(key)) continue;
    if (auto total = non_negative_integer(usage[key])) {
      spent.usage.total_tokens = std::max(*total, sum);
      break;
    }
  }
  spent.usage.proposer_calls = 1;
  const Json* reported = nullptr;
  if (usage.contains("cost_usd")) {
    reported = &usage["cost_usd"];
  } else if (answer.is_object() && answer.contains("cost_usd")) {
    reported = &answer["cost_usd"];
  }
  if (reported != nullptr && reported->is_number() && std::isfinite(reported->get<double>()) &&
      reported->get<double>() >= 0.0) {
    spent.cost_usd = reported->get<double>();
  } else {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      if (answer.is_object() && answer.contains(key) && answer[key].is_string()) {
        return answer[key].get<std::string>();
      }
      return std::nullopt;
    };
    const std::string provider = text::ascii_lowercase(
        text::trim_whitespace(text_of("provider").value_or(config.proposer.provider)));
    const std::string model = text::ascii_lowercase(
        text::trim_whitespace(text_of("model").value_or(config.proposer.model.value_or(""))));
    if ((provider == "deepseek" || model.find("deepseek") != std::string::npos) &&
        (prompt != 0 || completion != 0)) {
      spent.cost_usd = static_cast<double>(prompt) * 0.27 / 1'000'000.0 +
                       static_cast<double>(completion) * 1.10 / 1'000'000.0;
    }
  }
  return spent;
}

quarn_optimizer_platform::usage::UsageLedgerRecord proposer_spend_ledger_row(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
    std::string_view source_type, std::string_view source_id, const engine::SpentWork& spent,
    quarn_optimizer_platform::usage::Metadata metadata) {
  namespace usage = quarn_optimizer_platform::usage;
  metadata["cost_source"] = spent.cost_usd ? "provider_reported" : "configured_reservation_ceiling";
  usage::UsageLedgerInput input;
  input.boundary = usage::kProposerBoundary;
  input.source_type = source_type;
  input.source_id = source_id;
  input.evaluation_stage = "proposal";
  if (config.proposer.model) input.model = *config.proposer.model;
  input.provider = config.proposer.provider;
  input.call_count = std::max<std::uint64_t>(spent.usage.proposer_calls, 1);
  input.usage = spent.usage.to_json();
  input.cost_usd = spent.cost_usd ? spent.cost_usd : config.gepa.proposer_estimated_cost_usd;
  input.metadata = std::move(metadata);
  return usage::UsageLedgerRecord::from_input(std::move(input));
}

quarn_optimizer_platform::usage::UsageLedgerRecord failed_proposer_job_ledger_row(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config, const OptimizerJob& job,
    const engine::SpentWork& spent) {
  const std::string source_id = engine::json_str(job.payload, "subject_id").value_or(job.job_id);
  return proposer_spend_ledger_row(config, quarn_optimizer_platform::usage::kProposerGenerationSource,
                                   source_id, spent, {{"failed_job_id", job.job_id}});
}

namespace {

// A hit answers with what another rollout was sent and paid for (the same
// request of another candidate or stage, or of another run sharing the
// cache): it costs this one nothing. The row's own answer, stored as it came
// in but never recorded (a kill cut its batch first), is charged as it was
// reported when it is read back: it was paid once, and is charged once. The
// stored request does not tell them apart (the cache's key leaves the
// rollout id out), so an entry is stored with the run that sent it, beside
// the row it answered.
constexpr std::string_view kSentByRunKey = "sent_by_run_id";

Json cache_metadata_of_run(const Json& row_metadata, std::string_view run_id) {
  Json metadata = row_metadata.is_object() ? row_metadata : Json::object();
  metadata[std::string(kSentByRunKey)] = std::string(run_id);
  return metadata;
}

bool answered_for_another_rollout(const Json& stored_metadata, const Json& row_metadata,
                                  std::string_view run_id) {
  if (!stored_metadata.is_object() || !row_metadata.is_object()) return true;
  const auto sent_by = stored_metadata.find(std::string(kSentByRunKey));
  if (sent_by == stored_metadata.end() || !sent_by->is_string() ||
      sent_by->get_ref<const std::string&>() != run_id) {
    return true;
  }
  for (const char* key : {"candidate_id", "evaluation_stage", "example_id"}) {
    const auto stored = stored_metadata.find(key);
    const auto own = row_metadata.find(key);
    if (stored == stored_metadata.end() || own == row_metadata.end() || *stored != *own) {
      return true;
    }
  }
  return false;
}

// No call is counted and nothing is charged; the response keeps what the
// container reported when it was sent.
void charge_nothing_for_hit(RuntimeRolloutOutcome& outcome) {
  outcome.usage = engine::UsageTotals{};
  outcome.reported_cost_usd = 0.0;
  outcome.cost_usd = 0.0;
}

Result<RuntimeProposerOutcome> proposer_outcome_from_answer(
    Json answer, const ProposerDispatch& dispatch,
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config, std::string cache_key,
    bool cache_hit) {
  if (answer.is_object()) answer["workspace"] = dispatch.proposer_workspace_dir;
  RuntimeProposerOutcome outcome;
  const Json manifest_evidence =
      answer.is_object() && answer.contains("manifest") && answer["manifest"].is_object() &&
              answer["manifest"].contains("evidence")
          ? answer["manifest"]["evidence"]
          : Json();
  if (answer.is_object() && answer.contains("proposals") && answer["proposals"].is_array()) {
    const Json& proposals = answer["proposals"];
    for (std::size_t index = 0; index < proposals.size(); ++index) {
      const Json& element = proposals[index];
      auto decoded = element.is_object()
                         ? ProposedCandidate::deserialize(element)
                         : Result<ProposedCandidate>(OptimizerError::json(
                               "invalid type: expected struct ProposedCandidate"));
      if (!decoded.ok()) {
        return OptimizerError::proposer(
            fmt::format("runtime proposer proposal index={} is not a valid proposal object: {}",
                        index, decoded.error().to_string()));
      }
      ProposedCandidate proposal = std::move(decoded).value();
      if (proposal.evidence.is_null()) proposal.evidence = manifest_evidence;
      if (proposal.payload_map().empty()) {
        return OptimizerError::proposer(fmt::format(
            "runtime proposer proposal index={} returned no mutable payload; shape={}", index,
            quarn_optimizer_platform::json::write_compact(proposal.payload_shape_summary())));
      }
      outcome.proposals.push_back(std::move(proposal));
    }
  }
  engine::SpentWork spending = proposer_spending_from_answer(answer, config);
  outcome.usage = spending.usage;
  outcome.reported_cost_usd = spending.cost_usd;
  outcome.cost_usd = outcome.reported_cost_usd.value_or(0.0);
  auto text_or = [&](const char* key, std::string fallback) {
    if (answer.is_object() && answer.contains(key) && answer[key].is_string()) {
      return answer[key].get<std::string>();
    }
    return fallback;
  };
  outcome.backend = text_or("backend", config.proposer.backend);
  outcome.runtime_substrate = text_or(
      "runtime_substrate",
      std::string(quarn_optimizer_platform::config::to_text(config.proposer.runtime_substrate)));
  if (answer.is_object() && answer.contains("workspace") && answer["workspace"].is_string()) {
    outcome.workspace = answer["workspace"].get<std::string>();
  }
  if (answer.is_object() && answer.contains("evidence_warnings") &&
      answer["evidence_warnings"].is_array()) {
    for (const auto& warning : answer["evidence_warnings"]) {
      if (warning.is_string()) outcome.evidence_warnings.push_back(warning.get<std::string>());
    }
  }
  outcome.response = std::move(answer);
  outcome.cache_key = std::move(cache_key);
  outcome.cache_hit = cache_hit;
  return outcome;
}

}  // namespace

std::optional<std::chrono::seconds> passing_proposer_retry_wait(
    const OptimizerError& error,
    const std::optional<codex_app_server::PassingProposerFailure>& passing,
    std::uint32_t attempt, std::chrono::seconds first_wait) {
  // Only a proposer error that the call itself marked passing: a cancel or
  // an interrupted turn (whatever its error) carries no mark and is never
  // run again, nor is a refused answer or a time-out.
  if (!passing || passing->tried || error.kind() != ErrorKind::Proposer) return std::nullopt;
  if (attempt >= kProposerCallAttempts) return std::nullopt;
  // Grown at most a few times (three turns make two waits): no overflow.
  std::chrono::seconds wait = first_wait;
  for (std::uint32_t grown = 1; grown < attempt; ++grown) wait *= kProposerRetryWaitGrowth;
  if (passing->retry_after) {
    wait = std::max(wait, std::min(*passing->retry_after, kLongestProposerRetryAfter));
  }
  return wait;
}
namespace {

// Keeps what the agent has reported so far of a proposer turn in the job's
// in-flight ledger row, replaced at each report, so that a crash in the
// middle of the turn leaves the calls it paid for. The turn reports on the
// thread that runs the job, between the job's own writes.
class TurnUsageReports {
 public:
  TurnUsageReports(workspace::WorkspaceStore& store, std::string run_id, std::string job_id,
                   const quarn_optimizer_platform::config::QuarnOptimizerConfig& config)
      : store_(store), run_id_(std::move(run_id)), job_id_(std::move(job_id)), config_(config) {}

  // A report that cannot be written is left for the next one: the turn goes
  // on whatever becomes of its bookkeeping.
  void record(const Json& usage) {
    const auto row = proposer_spend_ledger_row(
        config_, quarn_optimizer_platform::usage::kProposerTurnInFlightSource, job_id_,
        proposer_spending_from_answer(Json{{"usage", usage}}, config_), {{"job_id", job_id_}});
    if (workspace::record_usage_ledger(store_, run_id_, {row}).ok()) written_ = true;
  }
  bool written() const { return written_; }

 private:
  workspace::WorkspaceStore& store_;
  std::string run_id_;
  std::string job_id_;
  const quarn_optimizer_platform::config::QuarnOptimizerConfig& config_;
  bool written_ = false;
};

}  // namespace

Result<RuntimeProposerOutcome> GepaRuntimeExecutor::execute_proposer(
    const ProposerDispatch& dispatch) {
  // A miss leaves its key and hashes in the digest, and the answer's write
  // takes them from there rather than walking the request twice more.
  quarn_optimizer_platform::cache::RequestDigest digest;
  QUARN_TRY(auto hit, cache_.find_equivalent(dispatch.cache_namespace, dispatch.request,
                                             dispatch.cache_profile, digest));
  if (hit) {
    return proposer_outcome_from_answer(hit->response, dispatch, config_, hit->cache_key, true);
  }
  const std::string key = digest.cache_key;
  QUARN_TRY(auto program,
            required_request_value(dispatch.request, "program",
                                   &quarn_optimizer_platform::prompt_program::PromptProgram::from_value));
  QUARN_TRY(auto parent, required_request_value(dispatch.request, "parent",
                                                &engine::CandidateRecord::from_value));
  QUARN_TRY(auto candidates, required_request_value(dispatch.request, "candidates",
                                                    &engine::CandidateRecord::list_from_value));
  // The run's candidates serve in place of the request's while nothing
  // changed since it was planned: their frames are not copied for the call.
  const Json& values = dispatch.request["candidates"];
  const std::vector<engine::CandidateRecord>* held =
      held_candidates_as_named(values, candidates, services_.run_candidates);
  {
    // The request names its candidates' frames; the proposer reads them.
    std::vector<std::pair<const Json*, engine::CandidateRecord*>> named;
    named.reserve(held != nullptr ? 1 : candidates.size() + 1);
    named.emplace_back(&dispatch.request["parent"], &parent);
    for (std::size_t i = 0; held == nullptr && i < candidates.size() && i < values.size(); ++i) {
      named.emplace_back(&values[i], &candidates[i]);
    }
    QUARN_CHECK(attach_named_sensor_frames(store_, config_.run.run_id, services_.run_candidates,
                                           named));
  }
  codex_app_server::ProposerCall call;
  call.config = &config_;
  call.program = &program;
  call.parent = &parent;
  call.candidates = held != nullptr ? held : &candidates;
  call.generation = dispatch.generation;
  call.task_pool_rows = dispatch.request.contains("task_pool_rows")
                            ? dispatch.request["task_pool_rows"]
                            : Json::object();
  call.workspace_dir = dispatch.proposer_workspace_dir;
  call.environment = services_.environment;
  call.interrupt = services_.interrupt;
  // What the failed turns before the last one reported: paid for, whatever
  // the last turn brings.
  std::vector<Json> failed_usages;
  if (held_proposer_usage_) failed_usages.push_back(*held_proposer_usage_);
  std::optional<TurnUsageReports> reports;
  if (running_job_ != nullptr) {
    reports.emplace(store_, running_job_->run_id, running_job_->job_id, config_);
  }
  Result<Json> called = OptimizerError::invariant("proposer call not made");
  for (std::uint32_t attempt = 1;; ++attempt) {
    codex_app_server::SpentUsage spent;
    call.spent = &spent;
    if (reports) {
      // The in-flight row holds the failed turns of this call too, so a
      // crash in a later turn leaves all that the call paid for.
      spent.on_report = [&](const Json& usage) {
        if (failed_usages.empty()) return reports->record(usage);
        std::vector<Json> so_far = failed_usages;
        so_far.push_back(usage);
        reports->record(codex_app_server::sum_proposer_usage(so_far));
      };
    }
    called = services_.run_proposer ? services_.run_proposer(call)
                                    : codex_app_server::run_proposer(call);
    if (reports && reports->written()) turn_reported_ = true;
    if (called.ok()) break;
    if (spent.usage) failed_usages.push_back(*spent.usage);
    const std::optional<std::chrono::seconds> wait =
        passing_proposer_retry_wait(called.error(), spent.passing, attempt,
                                    services_.proposer_first_retry_wait);
    // A cancel, a pause or a stop that came while the last turn failed ends
    // the call here rather than after another turn.
    if (!wait || interrupted()) {
      if (!failed_usages.empty()) {
        held_proposer_usage_ = codex_app_server::sum_proposer_usage(failed_usages);
        failed_work_ = proposer_spending_from_answer(Json{{"usage", *held_proposer_usage_}},
                                                     config_);
      }
      if (spent.passing && called.error().kind() == ErrorKind::Proposer) {
        unreachable_proposer_ = spent.passing;
      }
      return std::move(called).error();
    }
    clock().sleep_for(*wait);
    if (interrupted()) {
      if (!failed_usages.empty()) {
        failed_work_ = proposer_spending_from_answer(
            Json{{"usage", codex_app_server::sum_proposer_usage(failed_usages)}}, config_);
      }
      return OptimizerError::cancelled(services_.interrupt->reason().value_or("interrupted"));
    }
  }
  Json answer = std::move(called).value();
  // The call was made and paid for: an answer refused here, or one the
  // cache cannot keep, is charged what it reported, as a call that failed
  // on its own is.
  const auto paid_but_failed = [&](OptimizerError error) -> Result<RuntimeProposerOutcome> {
    failed_work_ = proposer_spending_from_answer(answer, config_);
    return error;
  };
  // Checked before it is cached: a bad answer stored once would be replayed
  // from the cache on every later attempt.
  auto outcome = proposer_outcome_from_answer(answer, dispatch, config_, key, false);
  if (!outcome.ok()) return paid_but_failed(std::move(outcome).error());
  Status cached =
      cache_.put_with_metadata(dispatch.cache_namespace, key, dispatch.request, answer,
                               dispatch.cache_profile, dispatch.cache_metadata, digest);
  if (!cached.ok()) return paid_but_failed(std::move(cached).error());
  if (failed_usages.empty()) return outcome;
  // The cache keeps the answer as its turn gave it, so a replay is charged
  // that turn alone; this call is charged its failed turns too.
  Json usage = answer.is_object() && answer.contains("usage") ? answer["usage"] : Json::object();
  failed_usages.insert(failed_usages.begin(), std::move(usage));
  answer["usage"] = codex_app_server::sum_proposer_usage(failed_usages);
  return proposer_outcome_from_answer(std::move(answer), dispatch, config_, key, false);
}

Result<RuntimeRolloutOutcome> GepaRuntimeExecutor::execute_rollout(
    const RolloutDispatch& dispatch) {
  const Json cache_request = rollout_cache_request(dispatch.request);
  const RolloutDispatchPolicy policy = RolloutDispatchPolicy::from_config(config_);
  const auto started = clock().steady_now();
  // A miss leaves its key and hashes in the digest for the write.
  quarn_optimizer_platform::cache::RequestDigest digest;
  QUARN_TRY(auto hit, cache_.find_equivalent(dispatch.cache_namespace, cache_request,
                                             dispatch.cache_profile, digest));
  Json answer;
  std::string key;
  const bool cache_hit = hit.has_value();
  const bool paid_elsewhere =
      hit && answered_for_another_rollout(hit->metadata, dispatch.cache_metadata,
                                          config_.run.run_id);
  if (hit) {
    answer = std::move(hit->response);
    key = std::move(hit->cache_key);
  } else {
    key = digest.cache_key;
    QUARN_TRY(answer, dispatch_rollout_with_retries(container_, dispatch.request, policy, clock()));
    QUARN_CHECK(cache_.put_with_metadata(
        dispatch.cache_namespace, key, cache_request, answer, dispatch.cache_profile,
        cache_metadata_of_run(dispatch.cache_metadata, config_.run.run_id), digest));
  }
  QUARN_TRY(auto outcome,
            rollout_outcome_from_value(dispatch.candidate_id, std::move(answer), key, cache_hit,
                                       dispatch.stage, dispatch.example_id,
                                       config_.policy.provider, config_.policy.model));
  if (!cache_hit) outcome.dispatch_wall_seconds = seconds_between(started, clock().steady_now());
  if (paid_elsewhere) charge_nothing_for_hit(outcome);
  return outcome;
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_dispatch(
    const RuntimeEffectDispatchPayload& payload) {
  if (const auto* proposer = std::get_if<ProposerDispatch>(&payload.kind)) {
    QUARN_TRY(auto outcome, execute_proposer(*proposer));
    return RuntimeEffectOutcome(std::move(outcome));
  }
  if (const auto* rollout = std::get_if<RolloutDispatch>(&payload.kind)) {
    QUARN_TRY(auto outcome, execute_rollout(*rollout));
    return RuntimeEffectOutcome(std::move(outcome));
  }
  const auto& batch = std::get<RolloutBatchDispatch>(payload.kind);
  QUARN_TRY(auto outcome,
            execute_rollout_batch_dispatch(batch.cache_namespace, batch.cache_profile,
                                           batch.rollouts));
  return RuntimeEffectOutcome(std::move(outcome));
}

// ---- Rollout batch ----

// Named rather than anonymous: the run's read-ahead keeps these.
namespace rollout_batch {

struct PreparedRolloutMiss {
  RuntimeRolloutDispatchItem item;
  std::string cache_key;
  std::size_t index = 0;
  // What the missed lookup learned of the request, for its write.
  quarn_optimizer_platform::cache::RequestDigest digest;
};

// What a batch's answers are read with, copied for the workers: an abandoned
// worker may outlive the executor and its configuration.
struct AnswerReading {
  std::string policy_provider;
  std::string policy_model;
  // Whether the cache writes the answers, so that their digests are wanted.
  bool digest_responses = false;
};

struct WorkerResult {
  PreparedRolloutMiss miss;
  std::optional<Json> response;
  std::optional<OptimizerError> error;
  // Set with `error` when the container itself reported the rollout failed.
  bool reported_by_container = false;
  double wall_seconds = 0.0;
  // The answer read as the calling thread would read it, and its digest for
  // the cache's write, worked out where the answer arrived; absent when that
  // threw, and the calling thread then reads the answer itself.
  std::optional<Result<RuntimeRolloutOutcome>> outcome;
  std::optional<quarn_optimizer_platform::cache::ResponseDigest> response_digest;
  // Set with `error` when the failed answer reported what it spent.
  std::optional<Json> reported_usage;
};

// The queue of misses and the result channel of one batch, shared by the
// workers and the calling thread; it lives as long as its last user, so a
// batch that ends early leaves its workers a valid place to drop results.
struct BatchShared {
  std::mutex queue_mutex;
  std::deque<PreparedRolloutMiss> queue;
  bool queue_poisoned = false;

  std::mutex channel_mutex;
  std::condition_variable channel_ready;
  std::deque<WorkerResult> results;
  std::size_t live_senders = 0;
  bool receiver_gone = false;

  AnswerReading reading;

  // The run's read-ahead, when it has one, and the reading ahead of the next
  // batch's rows: worked out by the calling thread while the workers send,
  // and started once they have taken every row of this batch.
  std::shared_ptr<RolloutReadAhead::Shared> ahead;
  std::mutex next_mutex;
  bool rows_taken = false;
  std::function<void()> read_next;

  // The last row is taken.
  void start_reading_next() {
    std::function<void()> run;
    {
      std::lock_guard lock(next_mutex);
      rows_taken = true;
      run = std::exchange(read_next, nullptr);
    }
    if (run) run();
  }
  void read_next_when_taken(std::function<void()> run) {
    {
      std::lock_guard lock(next_mutex);
      if (!rows_taken) {
        read_next = std::move(run);
        return;
      }
    }
    run();
  }
};


// Sends one miss and times it; the same for a worker and for the calling
// thread.
WorkerResult dispatch_miss(const ContainerClient& client, const RolloutDispatchPolicy& policy,
                           const system::Clock& clock, const AnswerReading& reading,
                           PreparedRolloutMiss miss) {
  const auto started = clock.steady_now();
  bool reported = false;
  std::optional<Json> reported_usage;
  auto answer = dispatch_rollout_with_retries(client, miss.item.request, policy, clock, &reported,
                                              &reported_usage);
  WorkerResult result{std::move(miss), std::nullopt, std::nullopt, reported, 0.0, std::nullopt,
                      std::nullopt, std::nullopt};
  if (!answer.ok()) {
    result.error = std::move(answer).error();
    result.reported_usage = std::move(reported_usage);
    return result;
  }
  result.response = std::move(answer).value();
  result.wall_seconds = seconds_between(started, clock.steady_now());
  try {
    const auto& item = result.miss.item;
    result.outcome = rollout_outcome_from_value(
        item.candidate_id, *result.response, result.miss.cache_key, false, item.stage,
        item.example_id, reading.policy_provider, reading.policy_model);
    if (result.outcome->ok()) {
      RuntimeRolloutOutcome& read = result.outcome->value();
      read.response_text = quarn_optimizer_platform::json::write_compact(read.response_value);
    }
    if (reading.digest_responses && result.outcome->ok()) {
      result.response_digest = quarn_optimizer_platform::cache::response_digest(*result.response);
    }
  } catch (...) {
    result.outcome.reset();
    result.response_digest.reset();
  }
  return result;
}

}  // namespace rollout_batch

using namespace rollout_batch;

struct RolloutReadAhead::Shared {
  // A row read ahead. Held by pointer: a batch worker waiting for its
  // answer keeps it while the row leaves the map.
  struct Entry {
    explicit Entry(PreparedRolloutMiss read)
        : miss(std::move(read)),
          identity{miss.item.candidate_id, miss.item.stage, miss.item.example_id} {}
    PreparedRolloutMiss miss;
    // Kept past the send, which takes `miss`.
    const RolloutRowIdentity identity;
    bool sending = false;
    // Left by the send; the entry is taken once it is in.
    std::optional<WorkerResult> result;
    // Off the map: its answer will not come, the batch sends the row itself.
    bool gone = false;
    // A batch's row waits for the answer, no longer expected on the slots.
    bool awaited = false;
    // The answer is in, or the entry is gone.
    std::condition_variable settled;
  };

  explicit Shared(std::size_t workers) : slots(std::max<std::size_t>(1, workers)) {}

  // Each waiter has a condition of its own, woken only when what it waits
  // for may have come: a wave of answers wakes each batch worker once, for
  // its own row, and a slot a sender keeps for its next row wakes no one.
  // One condition for all of them woke every waiting thread at every answer,
  // and the threads woken fought for the lock the next send needed.
  std::mutex mutex;
  // The read-ahead's senders: a slot they may take, the queue emptied, a stop.
  std::condition_variable senders;
  // The batch's own sends waiting for a slot.
  std::condition_variable batch_slots;
  // The last sender has ended.
  std::condition_variable threads_ended;
  // Sends that may still start, among this run's rollout workers.
  std::size_t slots;
  const std::size_t slots_total = slots;
  std::map<std::string, std::shared_ptr<Entry>> entries;
  std::deque<std::string> queue;
  std::size_t live_threads = 0;
  std::size_t batch_waiting = 0;
  bool stopping = false;
  std::size_t sent = 0;
  std::size_t taken = 0;
  std::function<void()> waiting_hook;
  // Set when the read-ahead ends: its sends in flight are cut, their answers
  // no one would take (the run stops, pauses, fails or ends), and a resumed
  // run sends those rows again as its own.
  const std::shared_ptr<std::atomic<bool>> cut = std::make_shared<std::atomic<bool>>(false);

  // Under the lock: the senders waiting for a slot may take one.
  void wake_senders_if_free() {
    if (batch_waiting == 0 && slots > 0 && !queue.empty()) senders.notify_all();
  }
  // Under the lock: a slot was given back; the batch's sends go first.
  void slot_returned() {
    if (batch_waiting > 0) {
      batch_slots.notify_one();
    } else if (!queue.empty()) {
      senders.notify_one();
    }
  }
  // Under the lock: `entry` leaves the map, its waiter (if any) told. The
  // waiter's row is expected again, before any sender can take the slot
  // its own send is about to ask for.
  void drop(std::map<std::string, std::shared_ptr<Entry>>::iterator found) {
    if (found->second->awaited) ++batch_waiting;
    found->second->gone = true;
    found->second->settled.notify_all();
    entries.erase(found);
  }
  // Under the lock: the queue lost rows; senders with none left end.
  void queue_shrunk() {
    if (queue.empty()) senders.notify_all();
  }

  // A row of a batch's own is taken off its queue: from here until its send
  // holds a slot (or it takes the answer read ahead for it), no send read
  // ahead takes a slot. Counted before the row leaves the batch's queue, so
  // that the read-ahead the batch's last row starts never takes the slot
  // that row's own send, or another row's taken just before it, is about to.
  void expect() {
    std::lock_guard lock(mutex);
    ++batch_waiting;
  }
  // A slot for a send of a batch's own (its row expected): it goes before
  // every send read ahead, which waits while a batch's send does.
  void acquire() {
    std::unique_lock lock(mutex);
    batch_slots.wait(lock, [&] { return slots > 0; });
    --batch_waiting;
    --slots;
    // The sends read ahead that waited for this one may take the slots left:
    // no release may come to wake them (the batch's sends all held).
    wake_senders_if_free();
  }
  void release() {
    std::lock_guard lock(mutex);
    ++slots;
    slot_returned();
  }
  // A row expected that will not be sent after all (its batch ended early).
  void unexpect() {
    std::lock_guard lock(mutex);
    --batch_waiting;
    wake_senders_if_free();
  }

  // The answer read ahead for `cache_key` (a row expected), waited for while
  // it is in flight; none when nothing is read ahead for it. One still
  // queued is taken off the queue: the batch sends it itself, its row still
  // expected. One in flight needs no slot of its own: the row is no longer
  // expected once its answer is waited for, and is again if that send fails
  // and the batch sends the row itself.
  std::optional<WorkerResult> take(const std::string& cache_key) {
    std::unique_lock lock(mutex);
    auto found = entries.find(cache_key);
    if (found == entries.end()) return std::nullopt;
    if (!found->second->sending) {
      std::erase(queue, cache_key);
      drop(found);
      queue_shrunk();
      return std::nullopt;
    }
    const std::shared_ptr<Entry> entry = found->second;
    --batch_waiting;
    entry->awaited = true;
    wake_senders_if_free();
    if (waiting_hook && !entry->result) waiting_hook();
    entry->settled.wait(lock, [&] { return entry->gone || entry->result.has_value(); });
    if (entry->gone) return std::nullopt;
    std::optional<WorkerResult> result = std::move(entry->result);
    entry->gone = true;
    entries.erase(cache_key);
    ++taken;
    return result;
  }

  // The rows held now (queued, in flight or answered), each with its key.
  std::map<RolloutRowIdentity, std::string> held() {
    std::lock_guard lock(mutex);
    std::map<RolloutRowIdentity, std::string> rows;
    for (const auto& [key, entry] : entries) rows.emplace(entry->identity, key);
    return rows;
  }

  // Only the rows of `keys` stay queued, and answers for other rows are
  // dropped; a send in flight for another row is left to end, its answer
  // dropped by the next batch that does not keep it.
  void keep_only(const std::set<std::string>& keys) {
    std::lock_guard lock(mutex);
    std::erase_if(queue, [&](const std::string& key) { return !keys.contains(key); });
    for (auto it = entries.begin(); it != entries.end();) {
      const Entry& entry = *it->second;
      const bool in_flight = entry.sending && !entry.result;
      if (!keys.contains(it->first) && !in_flight) {
        drop(it++);
      } else {
        ++it;
      }
    }
    queue_shrunk();
  }

  void read_ahead(std::shared_ptr<Shared> self, std::vector<PreparedRolloutMiss> misses,
                  const ContainerClient& client, const RolloutDispatchPolicy& policy,
                  const system::Clock* clock, const AnswerReading& reading) {
    // The senders still running take rows queued now too: only as many more
    // start as keep one per slot the queue can fill.
    std::size_t threads = 0;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      for (auto& miss : misses) {
        std::string key = miss.cache_key;
        if (entries.contains(key)) continue;
        entries.emplace(key, std::make_shared<Entry>(std::move(miss)));
        queue.push_back(std::move(key));
      }
      const std::size_t wanted = std::min(queue.size(), slots_total);
      threads = wanted > live_threads ? wanted - live_threads : 0;
      wake_senders_if_free();
    }
    for (std::size_t started = 0; started < threads; ++started) {
      {
        std::lock_guard lock(mutex);
        ++live_threads;
      }
      const bool running =
          !run_on_worker_thread([self, client = client.cancelled_by(cut), policy, clock,
                                 reading]() noexcept {
            send_queued(self, client, policy, clock, reading);
          }).has_value();
      if (!running) {
        // What no thread sends, the batch that asks for it sends.
        std::lock_guard lock(mutex);
        --live_threads;
        if (live_threads == 0) threads_ended.notify_all();
        break;
      }
    }
  }

  static void send_queued(std::shared_ptr<Shared> self, ContainerClient client,
                          RolloutDispatchPolicy policy, const system::Clock* clock,
                          AnswerReading reading) {
    Shared& shared = *self;
    std::unique_lock lock(shared.mutex);
    while (true) {
      shared.senders.wait(lock, [&] {
        return shared.stopping || shared.queue.empty() ||
               (shared.slots > 0 && shared.batch_waiting == 0);
      });
      if (shared.stopping || shared.queue.empty()) break;
      const std::string key = std::move(shared.queue.front());
      shared.queue.pop_front();
      shared.queue_shrunk();
      auto found = shared.entries.find(key);
      if (found == shared.entries.end()) continue;
      const std::shared_ptr<Entry> entry = found->second;
      entry->sending = true;
      --shared.slots;
      ++shared.sent;
      // The batch that takes the answer gives it its own row, and one that
      // finds the send failed sends its own: the entry's row is no longer
      // needed.
      PreparedRolloutMiss miss = std::move(entry->miss);
      lock.unlock();
      std::optional<WorkerResult> result;
      try {
        result = dispatch_miss(client, policy, *clock, reading, std::move(miss));
      } catch (...) {
        result.reset();
      }
      lock.lock();
      ++shared.slots;
      if (!entry->gone) {
        if (result) {
          entry->result = std::move(result);
          entry->settled.notify_all();
        } else {
          // Sent again by the batch that asks for it.
          shared.drop(shared.entries.find(key));
        }
      }
      // The slot goes to a batch's send that waits for one; else this
      // sender keeps it for the next row, and no one needs waking.
      if (shared.batch_waiting > 0) shared.batch_slots.notify_one();
    }
    --shared.live_threads;
    if (shared.live_threads == 0) shared.threads_ended.notify_all();
  }
};

RolloutReadAhead::RolloutReadAhead(std::size_t workers)
    : shared_(std::make_shared<Shared>(workers)) {}

RolloutReadAhead::~RolloutReadAhead() {
  shared_->cut->store(true);
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->queue.clear();
  shared_->senders.notify_all();
  shared_->threads_ended.wait(lock, [&] { return shared_->live_threads == 0; });
}

std::size_t RolloutReadAhead::sent() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sent;
}

std::size_t RolloutReadAhead::taken() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->taken;
}

std::size_t RolloutReadAhead::rows_expected() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->batch_waiting;
}

void RolloutReadAhead::set_waiting_hook(std::function<void()> hook) {
  std::lock_guard lock(shared_->mutex);
  shared_->waiting_hook = std::move(hook);
}

namespace {

// The rows of the next batch to read ahead: those the cache cannot answer,
// each under the key its lookup will give. The rows are taken from `next`:
// that batch is only ever read ahead, and planned again from the run's state
// when its turn comes. A row given without a request is one of `held`, kept
// as it is: its key goes to `kept`.
Result<std::vector<PreparedRolloutMiss>> read_ahead_misses(
    RequestCache& cache, RolloutBatchDispatch& next,
    const std::map<RolloutRowIdentity, std::string>& held, std::set<std::string>& kept) {
  std::vector<PreparedRolloutMiss> misses;
  misses.reserve(next.rollouts.size());
  for (auto& item : next.rollouts) {
    if (item.request.is_null()) {
      const auto found =
          held.find(RolloutRowIdentity{item.candidate_id, item.stage, item.example_id});
      if (found != held.end()) kept.insert(found->second);
      continue;
    }
    std::string key;
    {
      const LentCacheRequest cache_request(item.request);
      QUARN_TRY(const bool answered, cache.may_answer(next.cache_namespace, cache_request.value(),
                                                      next.cache_profile, &key));
      if (answered) continue;
    }
    PreparedRolloutMiss miss;
    miss.item = std::move(item);
    miss.cache_key = std::move(key);
    misses.push_back(std::move(miss));
  }
  return misses;
}

// Sends a batch's miss, or takes the answer read ahead for it: what a batch
// worker does with each miss it takes (expected on the read-ahead when there
// is one: see RolloutReadAhead::Shared::expect). `before_release` runs once
// the send is over and before its slot is given back: the worker takes its
// next row there, so that the slot goes to that row rather than to a send
// read ahead in the moment between.
WorkerResult send_or_take(RolloutReadAhead::Shared* ahead, const ContainerClient& client,
                          const RolloutDispatchPolicy& policy, const system::Clock& clock,
                          const AnswerReading& reading, PreparedRolloutMiss miss,
                          const std::function<void()>& before_release) {
  if (ahead == nullptr) return dispatch_miss(client, policy, clock, reading, std::move(miss));
  // A miss's key is the one its request's text gives, as those read ahead.
  if (auto taken = ahead->take(miss.cache_key)) {
    WorkerResult result = std::move(*taken);
    result.miss = std::move(miss);
    return result;
  }
  ahead->acquire();
  struct Released {
    RolloutReadAhead::Shared* ahead;
    const std::function<void()>& before;
    ~Released() {
      before();
      ahead->release();
    }
  } released{ahead, before_release};
  return dispatch_miss(client, policy, clock, reading, std::move(miss));
}

// The batch's next miss, expected on the read-ahead; none once the queue is
// empty or poisoned. `last`: the queue is empty after it.
struct NextMiss {
  std::optional<PreparedRolloutMiss> miss;
  bool last = false;
  bool poisoned = false;
};
NextMiss take_next_miss(BatchShared& shared) noexcept {
  std::lock_guard lock(shared.queue_mutex);
  NextMiss next;
  if (shared.queue_poisoned) {
    next.poisoned = true;
    return next;
  }
  if (shared.queue.empty()) return next;
  next.miss = std::move(shared.queue.front());
  shared.queue.pop_front();
  next.last = shared.queue.empty();
  if (shared.ahead) shared.ahead->expect();
  return next;
}

// A worker that panics poisons the batch's queue.
void run_worker(std::shared_ptr<BatchShared> shared, ContainerClient client,
                RolloutDispatchPolicy policy, const system::Clock* clock) {
  auto close_sender = [&] {
    std::lock_guard lock(shared->channel_mutex);
    --shared->live_senders;
    shared->channel_ready.notify_all();
  };
  // Taken while the last send still held its slot.
  std::optional<NextMiss> taken_early;
  const std::function<void()> take_early = [&] { taken_early = take_next_miss(*shared); };
  // A row taken early and never sent is no longer expected.
  auto drop_taken_early = [&] {
    if (taken_early && taken_early->miss && shared->ahead) shared->ahead->unexpect();
    taken_early.reset();
  };
  try {
    while (true) {
      NextMiss next = taken_early ? std::move(*taken_early) : take_next_miss(*shared);
      taken_early.reset();
      if (next.poisoned) throw std::runtime_error("rollout queue mutex poisoned");
      if (!next.miss) break;
      // The next batch's rows wait for the slots this batch's last sends
      // leave.
      if (next.last) shared->start_reading_next();
      WorkerResult result = send_or_take(shared->ahead.get(), client, policy, *clock,
                                         shared->reading, std::move(*next.miss), take_early);
      std::lock_guard lock(shared->channel_mutex);
      if (shared->receiver_gone) break;
      shared->results.push_back(std::move(result));
      shared->channel_ready.notify_all();
    }
  } catch (...) {
    {
      std::lock_guard lock(shared->queue_mutex);
      shared->queue_poisoned = true;
    }
  }
  drop_taken_early();
  close_sender();
}

RolloutQueueCounts counts_after(std::size_t misses, std::size_t received, std::size_t workers) {
  const std::size_t remaining = misses > received ? misses - received : 0;
  const std::size_t active = std::min(workers, remaining);
  return {active, workers, remaining - active};
}

// Ends a batch early: the workers finish their current dispatch, find the
// receiver gone and stop; nobody waits for them.
void abandon(BatchShared& shared) {
  std::lock_guard lock(shared.channel_mutex);
  shared.receiver_gone = true;
}

}  // namespace

Result<RuntimeRolloutBatchOutcome> GepaRuntimeExecutor::execute_rollout_batch_dispatch(
    const std::string& cache_namespace, const std::string& cache_profile,
    std::vector<RuntimeRolloutDispatchItem> rollouts) {
  std::vector<std::optional<RuntimeRolloutOutcome>> slots(rollouts.size());
  RuntimeRolloutBatchOutcome batch;
  std::vector<PreparedRolloutMiss> misses;
  for (std::size_t index = 0; index < rollouts.size(); ++index) {
    auto& item = rollouts[index];
    quarn_optimizer_platform::cache::RequestDigest digest;
    std::optional<quarn_optimizer_platform::cache::CacheEntry> hit;
    {
      const LentCacheRequest cache_request(item.request);
      QUARN_TRY(hit, cache_.find_equivalent(cache_namespace, cache_request.value(), cache_profile,
                                            digest));
    }
    if (hit) {
      const bool paid_elsewhere =
          answered_for_another_rollout(hit->metadata, item.cache_metadata, config_.run.run_id) &&
          !held_answer_keys_.contains(hit->cache_key);
      auto outcome = rollout_outcome_from_value(item.candidate_id, std::move(hit->response),
                                                hit->cache_key, true, item.stage, item.example_id,
                                                config_.policy.provider, config_.policy.model);
      if (outcome.ok()) {
        if (paid_elsewhere) charge_nothing_for_hit(outcome.value());
        slots[index] = std::move(outcome).value();
      } else {
        batch.failures.push_back({item.candidate_id, item.stage, item.example_id,
                                  FailurePayload::from_optimizer_error(outcome.error())});
      }
      continue;
    }
    std::string key = digest.cache_key;
    misses.push_back({std::move(item), std::move(key), index, std::move(digest)});
  }

  const RolloutDispatchPolicy policy = RolloutDispatchPolicy::from_config(config_);
  const std::size_t configured =
      std::max<std::uint64_t>(1, config_.gepa.pipeline.workers.rollout);
  const std::size_t miss_count = misses.size();
  const std::size_t worker_count = std::min(miss_count, configured);
  auto shared = std::make_shared<BatchShared>();
  shared->reading.policy_provider = config_.policy.provider;
  shared->reading.policy_model = config_.policy.model;
  shared->reading.digest_responses =
      cache_.mode() == quarn_optimizer_platform::cache::CacheMode::ReadWrite && cache_.has_store();
  std::optional<RolloutBatchDispatch> ahead_of;
  // The keys of this batch's rows, which the read-ahead keeps.
  std::set<std::string> batch_keys;
  if (services_.read_ahead != nullptr) {
    shared->ahead = services_.read_ahead->shared_;
    ahead_of = std::exchange(read_ahead_of_, std::nullopt);
    if (!retrying_rows_) {
      for (const auto& miss : misses) batch_keys.insert(miss.cache_key);
      // With rows to read ahead, what else to keep is known once their
      // keys are.
      if (!ahead_of) shared->ahead->keep_only(batch_keys);
    }
  }
  // The rows after this batch's, worked out while its rows are sent, and
  // those of them the cache cannot answer handed to the read-ahead: besides
  // this batch's, they are all it keeps, and those it holds already (read
  // ahead for an earlier batch) are not sent again.
  auto read_next = [&]() -> Status {
    if (!ahead_of) return {};
    const std::map<RolloutRowIdentity, std::string> held = shared->ahead->held();
    std::set<RolloutRowIdentity> held_rows;
    for (const auto& [identity, key] : held) held_rows.insert(identity);
    QUARN_TRY(auto following, services_.next_batch(*ahead_of, held_rows));
    ahead_of.reset();
    std::set<std::string> kept = std::move(batch_keys);
    std::vector<PreparedRolloutMiss> next;
    if (following) {
      QUARN_TRY(next, read_ahead_misses(cache_, *following, held, kept));
    }
    for (const auto& miss : next) kept.insert(miss.cache_key);
    shared->ahead->keep_only(kept);
    if (next.empty()) return {};
    shared->read_next_when_taken([ahead = shared->ahead, next = std::move(next),
                                  client = container_, policy, steady = &clock(),
                                  reading = shared->reading]() mutable {
      ahead->read_ahead(ahead, std::move(next), client, policy, steady, reading);
    });
    return {};
  };
  for (auto& miss : misses) shared->queue.push_back(std::move(miss));
  misses.clear();
  if (shared->queue.empty()) {
    shared->start_reading_next();
    QUARN_CHECK(read_next());
  }

  const bool observed = services_.progress_observer || services_.progress_batch_observer;
  // Reports lent their items, outcomes and failures for the call.
  std::vector<RuntimeRolloutProgress> reports;
  auto report = [&]() -> Status {
    if (reports.empty()) return {};
    if (services_.progress_batch_observer) return services_.progress_batch_observer(reports);
    if (!services_.progress_observer) return {};
    for (const auto& progress : reports) QUARN_CHECK(services_.progress_observer(progress));
    return {};
  };
  if (observed) {
    RuntimeRolloutProgress queued;
    queued.counts = {worker_count, worker_count, miss_count - worker_count};
    reports.push_back(std::move(queued));
    QUARN_CHECK(report());
    reports.clear();
  }
  WorkerTaskGroup workers;
  const system::Clock* worker_clock = &clock();
  if (miss_count == 1) {
    // A lone miss is sent from here: a worker could overlap nothing with it,
    // and starting one costs more than the send. Its result is received as
    // a worker's would be.
    PreparedRolloutMiss miss = std::move(shared->queue.front());
    shared->queue.pop_front();
    QUARN_CHECK(read_next());
    if (shared->ahead) shared->ahead->expect();
    shared->start_reading_next();
    try {
      shared->results.push_back(send_or_take(shared->ahead.get(), container_, policy,
                                             *worker_clock, shared->reading, std::move(miss),
                                             [] {}));
    } catch (...) {
      return OptimizerError::invariant("rollout worker pool stopped early");
    }
  }
  const std::size_t worker_threads = miss_count == 1 ? 0 : worker_count;
  shared->live_senders = worker_threads;
  for (std::size_t started = 0; started < worker_threads; ++started) {
    auto not_started = workers.run([shared, client = container_, policy, worker_clock]() noexcept {
      run_worker(shared, client, policy, worker_clock);
    });
    if (not_started) {
      {
        std::lock_guard lock(shared->channel_mutex);
        shared->live_senders -= worker_threads - started;
      }
      abandon(*shared);
      return OptimizerError::invariant(
          fmt::format("rollout worker thread could not start: {}", *not_started));
    }
  }
  // Worked out while the workers send.
  if (Status read = read_next(); !read.ok()) {
    abandon(*shared);
    return std::move(read).error();
  }

  // The results that are in when one is taken are taken with it, and their
  // reports made in one call: an observer that writes them writes them
  // together.
  std::vector<WorkerResult> ready;
  // Where each report's outcome goes back to (unused for a failure).
  std::vector<std::size_t> report_slots;
  // Where the report of each result written in the wake-up's group is.
  std::vector<std::size_t> written_reports;
  // What the results and reports taken hold once they are handed on (each
  // rollout's request and response): freed once the batch is in, while the
  // run goes on.
  std::vector<WorkerResult> spent_results;
  std::vector<RuntimeRolloutProgress> spent_reports;
  spent_results.reserve(miss_count);
  spent_reports.reserve(miss_count);
  std::size_t received = 0;
  while (received < miss_count) {
    std::move(ready.begin(), ready.end(), std::back_inserter(spent_results));
    ready.clear();
    {
      std::unique_lock lock(shared->channel_mutex);
      shared->channel_ready.wait(
          lock, [&] { return !shared->results.empty() || shared->live_senders == 0; });
      if (shared->results.empty()) {
        lock.unlock();
        abandon(*shared);
        return OptimizerError::invariant("rollout worker pool stopped early");
      }
      while (!shared->results.empty()) {
        ready.push_back(std::move(shared->results.front()));
        shared->results.pop_front();
      }
    }
    std::move(reports.begin(), reports.end(), std::back_inserter(spent_reports));
    reports.clear();
    report_slots.clear();
    written_reports.clear();
    Status step;
    // The results taken together are written in one transaction; a result
    // taken alone is written as it always was.
    std::optional<quarn_optimizer_platform::cache::RequestCache::WriteGroup> written;
    if (ready.size() > 1) written.emplace(cache_.write_group());
    for (auto& result : ready) {
      ++received;
      const RolloutQueueCounts counts = counts_after(miss_count, received, worker_count);
      const auto& item = result.miss.item;
      auto fail_item = [&](FailurePayload failure) {
        RuntimeRolloutProgress progress;
        progress.kind = RuntimeRolloutProgress::Kind::Failed;
        if (row_attempt_) {
          progress.attempt = *row_attempt_;
          progress.attempt->retried =
              failure.retryable && row_attempt_->attempt < row_attempt_->max_attempts;
        }
        progress.failure = RuntimeRolloutFailure{item.candidate_id, item.stage, item.example_id,
                                                 std::move(failure)};
        progress.item = std::move(result.miss.item);
        progress.counts = counts;
        reports.push_back(std::move(progress));
        report_slots.push_back(result.miss.index);
      };
      if (result.error) {
        if (services_.hold_unreachable_container && !unreachable_container_ &&
            is_unreachable_container_error(*result.error)) {
          unreachable_container_ = *result.error;
        }
        FailurePayload failure = rollout_failure_payload(*result.error, result.reported_by_container);
        if (const auto spent = failed_rollout_spending(
                result.reported_usage, config_.policy.provider, config_.policy.model)) {
          failure.with_detail(std::string(kSpentWorkDetail), spent->to_json());
        }
        fail_item(std::move(failure));
        continue;
      }
      auto outcome = result.outcome
                         ? std::move(*result.outcome)
                         : rollout_outcome_from_value(item.candidate_id, *result.response,
                                                      result.miss.cache_key, false, item.stage,
                                                      item.example_id, config_.policy.provider,
                                                      config_.policy.model);
      if (!outcome.ok()) {
        fail_item(FailurePayload::from_optimizer_error(outcome.error()));
        continue;
      }
      {
        const LentCacheRequest cache_request(result.miss.item.request);
        step = cache_.put_with_metadata(
            cache_namespace, result.miss.cache_key, cache_request.value(), *result.response,
            cache_profile, cache_metadata_of_run(item.cache_metadata, config_.run.run_id),
            result.miss.digest,
            result.response_digest ? &*result.response_digest : nullptr);
      }
      // The results taken before a failed write are still reported.
      if (!step.ok()) break;
      written_reports.push_back(reports.size());
      RuntimeRolloutOutcome value = std::move(outcome).value();
      value.dispatch_wall_seconds = result.wall_seconds;
      value.dispatch_chunk_index = received - 1;
      value.dispatch_chunk_size = worker_count;
      RuntimeRolloutProgress progress;
      progress.kind = RuntimeRolloutProgress::Kind::Completed;
      progress.item = std::move(result.miss.item);
      progress.outcome = std::move(value);
      progress.counts = counts;
      reports.push_back(std::move(progress));
      report_slots.push_back(result.miss.index);
    }
    if (Status stored = written ? written->commit() : Status(); !stored.ok()) {
      // The writes that do not stand are failed writes: neither they nor
      // the results after them are reported.
      if (written->accepted() < written_reports.size()) {
        const std::size_t kept = written_reports[written->accepted()];
        reports.erase(reports.begin() + static_cast<std::ptrdiff_t>(kept), reports.end());
        report_slots.resize(kept);
      }
      if (step.ok()) step = std::move(stored);
    }
    const Status seen = report();
    for (std::size_t index = 0; index < reports.size(); ++index) {
      auto& progress = reports[index];
      if (progress.kind == RuntimeRolloutProgress::Kind::Completed) {
        slots[report_slots[index]] = std::move(*progress.outcome);
      } else {
        batch.failures.push_back(std::move(*progress.failure));
      }
    }
    if (step.ok() && !seen.ok()) step = seen;
    if (!step.ok()) {
      abandon(*shared);
      return std::move(step).error();
    }
  }

  std::move(ready.begin(), ready.end(), std::back_inserter(spent_results));
  std::move(reports.begin(), reports.end(), std::back_inserter(spent_reports));
  quarn_optimizer_platform::parallel::free_in_background(
      std::pair(std::move(spent_results), std::move(spent_reports)));
  workers.wait();
  {
    std::lock_guard lock(shared->queue_mutex);
    if (shared->queue_poisoned) return OptimizerError::invariant("rollout worker thread panicked");
  }
  for (auto& slot : slots) {
    if (slot) batch.outcomes.push_back(std::move(*slot));
  }
  return batch;
}

// ---- Rows tried again ----

namespace {

using RowKey = std::tuple<std::string, std::string, std::string>;

RowKey row_key_of(const RuntimeRolloutFailure& failure) {
  return {failure.candidate_id, failure.stage, failure.example_id};
}

RowKey row_key_of(const RuntimeRolloutDispatchItem& item) {
  return {item.candidate_id, item.stage, item.example_id};
}

// The wait before the try after `attempt`: the backoff, doubled for each
// try already made, and at least a second.
std::uint64_t retry_delay_seconds(std::uint64_t backoff, std::uint32_t attempt) {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt > 0 ? attempt - 1 : 0, 8);
  const std::uint64_t multiplier = std::uint64_t{1} << exponent;
  const std::uint64_t delay = backoff > std::numeric_limits<std::uint64_t>::max() / multiplier
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : backoff * multiplier;
  return std::max<std::uint64_t>(delay, 1);
}

}  // namespace

// A row whose rollout failed in a way another try may not repeat (a blip the
// container reported, a busy or broken upstream) is sent again, after the
// job's backoff, while the job's attempts last: a batch job completes with
// its failed rows, so the job's own retry never reaches them, and one blip
// would otherwise close its row for good. The rows are sent again as a batch
// of their own, taken from the stored payload (only when a retry is due, so
// the first round's items are not copied).
Result<RuntimeRolloutBatchOutcome> GepaRuntimeExecutor::execute_rollout_batch_retrying_rows(
    const OptimizerJob& job, const OptimizerJob& running_job, RolloutBatchDispatch& batch) {
  const std::uint32_t max_attempts = running_job.retry_policy.max_attempts;
  const std::uint32_t first_attempt = std::max<std::uint32_t>(running_job.attempt, 1);
  row_attempt_ = RolloutRowAttempt{job.job_id, first_attempt, max_attempts, false};
  struct Reset {
    std::optional<RolloutRowAttempt>& attempt;
    ~Reset() { attempt.reset(); }
  } reset{row_attempt_};
  if (services_.read_ahead != nullptr && services_.next_batch) {
    // What the rows after the batch's are is worked out while they are
    // sent, from what identifies them: their requests go to the workers.
    RolloutBatchDispatch identities;
    identities.cache_namespace = batch.cache_namespace;
    identities.cache_profile = batch.cache_profile;
    identities.rollouts.reserve(batch.rollouts.size());
    for (const auto& item : batch.rollouts) {
      RuntimeRolloutDispatchItem identity;
      identity.candidate_id = item.candidate_id;
      identity.stage = item.stage;
      identity.example_id = item.example_id;
      identity.task_id = item.task_id;
      identities.rollouts.push_back(std::move(identity));
    }
    read_ahead_of_ = std::move(identities);
  }
  QUARN_TRY(auto outcome, execute_rollout_batch_dispatch(batch.cache_namespace,
                                                         batch.cache_profile,
                                                         std::move(batch.rollouts)));
  // A row that met the container away ends the job's execution: its rows'
  // attempts are not spent on the outage. What the tries reported spent is
  // kept for the caller to charge.
  const auto met_outage = [&]() -> std::optional<OptimizerError> {
    if (!unreachable_container_) return std::nullopt;
    for (const auto& answered : outcome.outcomes) {
      if (!answered.cache_hit) held_answer_keys_.insert(answered.cache_key);
    }
    for (auto* failures : {&outcome.retried_failures, &outcome.failures}) {
      for (auto& failure : *failures) {
        if (failure_spent_work(failure.failure)) held_failed_tries_.push_back(std::move(failure));
      }
    }
    return *unreachable_container_;
  };
  if (auto outage = met_outage()) return std::move(*outage);
  std::uint32_t attempt = first_attempt;
  const auto mark_attempt = [&](std::vector<RuntimeRolloutFailure>& failures, std::size_t from) {
    if (attempt == running_job.attempt) return;
    for (std::size_t index = from; index < failures.size(); ++index) {
      failures[index].failure.with_detail(std::string(kRowAttemptDetail), attempt);
    }
  };
  mark_attempt(outcome.failures, 0);
  while (attempt < max_attempts) {
    std::set<RowKey> retried;
    for (const auto& failure : outcome.failures) {
      if (failure.failure.retryable) retried.insert(row_key_of(failure));
    }
    if (retried.empty()) break;
    QUARN_TRY(auto decoded, RuntimeEffectDispatchPayload::from_job(job));
    auto* stored = std::get_if<RolloutBatchDispatch>(&decoded.kind);
    if (stored == nullptr) {
      return OptimizerError::invariant(fmt::format(
          "optimizer job {} no longer holds the rollout batch it ran", job.job_id));
    }
    std::vector<RuntimeRolloutDispatchItem> again;
    std::set<RowKey> sent;
    for (auto& item : stored->rollouts) {
      RowKey key = row_key_of(item);
      if (!retried.contains(key) || sent.contains(key)) continue;
      sent.insert(std::move(key));
      again.push_back(std::move(item));
    }
    if (again.empty()) break;
    // A failure stays unless its row is sent again.
    std::vector<RuntimeRolloutFailure> kept;
    for (auto& failure : outcome.failures) {
      if (!sent.contains(row_key_of(failure))) {
        kept.push_back(std::move(failure));
      } else if (failure_spent_work(failure.failure)) {
        outcome.retried_failures.push_back(std::move(failure));
      }
    }
    clock().sleep_for(std::chrono::seconds(
        retry_delay_seconds(running_job.retry_policy.backoff_seconds, attempt)));
    ++attempt;
    row_attempt_->attempt = attempt;
    // The rows read ahead for the next job stay: this round sends some of
    // the job's own rows again.
    retrying_rows_ = true;
    auto sent_again = execute_rollout_batch_dispatch(batch.cache_namespace, batch.cache_profile,
                                                std::move(again));
    retrying_rows_ = false;
    QUARN_TRY(auto round, std::move(sent_again));
    outcome.failures = std::move(kept);
    const std::size_t fresh = outcome.failures.size();
    for (auto& failure : round.failures) outcome.failures.push_back(std::move(failure));
    mark_attempt(outcome.failures, fresh);
    for (auto& done : round.outcomes) outcome.outcomes.push_back(std::move(done));
    if (auto outage = met_outage()) return std::move(*outage);
  }
  return outcome;
}

// ---- Job execution ----

Result<std::string> required_job_string(const OptimizerJob& job, std::string_view key) {
  if (job.payload.is_object()) {
    auto found = job.payload.find(std::string(key));
    if (found != job.payload.end() && found->is_string() &&
        !text::trim_whitespace(found->get_ref<const std::string&>()).empty()) {
      return found->get<std::string>();
    }
  }
  return OptimizerError::invariant(fmt::format(
      "optimizer job {} missing required GEPA runtime payload field {}", job.job_id, key));
}

bool is_retryable_runtime_error(jobs::OptimizerJobKind kind, const OptimizerError& error) {
  switch (kind) {
    case jobs::OptimizerJobKind::Rollout:
      switch (error.kind()) {
        case ErrorKind::Container:
          // The failure record's own rule: an answer that breaks the
          // contract (or fails validation) is the same answer next time.
          return FailurePayload::from_optimizer_error(error).retryable;
        case ErrorKind::Failed:
        case ErrorKind::Json:
        case ErrorKind::Http:
          return true;
        case ErrorKind::ContainerHttpStatus: {
          const auto status =
              error.get_if<quarn_optimizer_platform::error::ContainerHttpStatusKind>()->status_code;
          return status == 408 || status == 409 || status == 425 || status == 429 ||
                 (status >= 500 && status <= 599);
        }
        default:
          return false;
      }
    case jobs::OptimizerJobKind::Proposer:
      return error.kind() == ErrorKind::Proposer;
    default:
      return false;
  }
}

Result<std::optional<ScheduledRetry>> schedule_runtime_retry_if_allowed(
    workspace::WorkspaceStore& store, const OptimizerJob& running_job, std::string_view lease_id,
    const OptimizerError& error) {
  if (!is_retryable_runtime_error(running_job.kind, error)) return std::optional<ScheduledRetry>();
  if (running_job.attempt >= running_job.retry_policy.max_attempts) {
    return std::optional<ScheduledRetry>();
  }
  FailurePayload failure = FailurePayload::from_optimizer_error(error);
  const std::uint64_t delay =
      retry_delay_seconds(running_job.retry_policy.backoff_seconds, running_job.attempt);
  QUARN_TRY(auto updated,
            workspace::schedule_optimizer_job_retry(store, running_job.run_id, running_job.job_id,
                                                    lease_id, delay, failure));
  if (!updated) return std::optional<ScheduledRetry>();
  const std::uint32_t next_attempt = updated->attempt == std::numeric_limits<std::uint32_t>::max()
                                         ? updated->attempt
                                         : updated->attempt + 1;
  OptimizerError report = OptimizerError::failed(fmt::format(
      "retryable runtime failure scheduled for retry job_id={} kind={} attempt={}/{} "
      "next_retry_at={}",
      updated->job_id, jobs::optimizer_job_kind_name(updated->kind), next_attempt,
      updated->retry_policy.max_attempts, updated->next_retry_at.value_or("now")));
  return std::optional<ScheduledRetry>(ScheduledRetry{std::move(report), std::move(failure)});
}

namespace {

// `value`: the stored form of the outcome; `outcome_text`, when given, holds
// its compact text already.
Status persist_runtime_outcome(workspace::WorkspaceStore& store, std::string_view run_id,
                               std::string_view job_id, Json* held_payload, Json value,
                               std::string* outcome_text) {
  QUARN_TRY(auto job, workspace::optimizer_job(store, run_id, job_id,
                                               held_payload != nullptr
                                                   ? workspace::JobRead::WithoutPayload
                                                   : workspace::JobRead::Whole));
  // The held payload is lent to the job for the write, not copied.
  if (held_payload != nullptr) std::swap(job.payload, *held_payload);
  if (!job.payload.is_object()) job.payload = Json::object();
  job.payload[std::string(runtime::kRuntimeOutcomeKey)] = std::move(value);
  // With its text given, the outcome is not written again for the row.
  Status recorded =
      outcome_text == nullptr
          ? workspace::record_optimizer_job(store, job)
          : workspace::record_optimizer_job(
                store, job,
                quarn_optimizer_platform::json::write_compact_with(
                    job.payload, {{runtime::kRuntimeOutcomeKey, *outcome_text}}));
  if (held_payload != nullptr) std::swap(job.payload, *held_payload);
  return recorded;
}

}  // namespace

Status persist_runtime_outcome_before_completion(workspace::WorkspaceStore& store,
                                                 std::string_view run_id, std::string_view job_id,
                                                 const RuntimeEffectOutcome& outcome) {
  QUARN_TRY(Json value, runtime::stored_runtime_outcome_value(outcome));
  return persist_runtime_outcome(store, run_id, job_id, nullptr, std::move(value), nullptr);
}

Status persist_runtime_outcome_into_payload(workspace::WorkspaceStore& store,
                                            std::string_view run_id, std::string_view job_id,
                                            Json& payload, const RuntimeEffectOutcome& outcome,
                                            std::string* outcome_text) {
  QUARN_TRY(Json value, runtime::stored_runtime_outcome_value(outcome, outcome_text));
  return persist_runtime_outcome(store, run_id, job_id, &payload, std::move(value), outcome_text);
}

Status persist_runtime_outcome_taking_responses(workspace::WorkspaceStore& store,
                                                std::string_view run_id, std::string_view job_id,
                                                Json& payload, RuntimeEffectOutcome& outcome,
                                                std::string* outcome_text) {
  QUARN_TRY(Json value, runtime::take_stored_runtime_outcome_value(outcome, outcome_text));
  return persist_runtime_outcome(store, run_id, job_id, &payload, std::move(value), outcome_text);
}

Status ensure_job_lease(workspace::WorkspaceStore& store, std::string_view run_id,
                        std::string_view job_id, std::string_view lease_id) {
  QUARN_TRY(auto job,
            workspace::optimizer_job(store, run_id, job_id, workspace::JobRead::WithoutPayload));
  if (job.lease_id != std::optional<std::string>(std::string(lease_id)) ||
      job.status != jobs::OptimizerJobStatus::Completed) {
    return OptimizerError::invariant(fmt::format(
        "GEPA runtime executor lost optimizer job lease before terminal state run_id={} "
        "job_id={} lease_id={}",
        run_id, job_id, lease_id));
  }
  return {};
}

namespace {

Result<runtime_records::RuntimeEffectRecord> record_runtime_effect_running(
    workspace::WorkspaceStore& store, const runtime_records::RuntimeEffectRecord& loaded,
    const BudgetReservationRecord& reservation, std::string_view job_id,
    const system::Clock& clock) {
  runtime_records::RuntimeEffectInput input;
  input.run_id = loaded.run_id;
  input.effect_kind = loaded.effect_kind;
  input.lane = loaded.lane;
  input.status = "running";
  input.subject_type = loaded.subject_type;
  input.subject_id = loaded.subject_id;
  input.idempotency_key = loaded.idempotency_key;
  input.cache_key = loaded.cache_key;
  input.job_id = std::string(job_id);
  input.budget_reservation_id = reservation.budget_reservation_id;
  input.payload = loaded.payload;
  input.metadata = loaded.metadata;
  input.metadata["runtime_executor"] = "gepa";
  input.metadata["algorithm_id"] = "quarn_gepa.v1";
  input.attempt = loaded.attempt;
  auto running = runtime_records::RuntimeEffectRecord::from_input(std::move(input), clock);
  // The effect was planned when it was first written; the phase timing of the
  // completion measures from then. The store keeps that time in its column
  // but reads the record back as written, so the record must carry it too.
  running.planned_at = loaded.planned_at;
  QUARN_CHECK(workspace::record_runtime_effect(store, running));
  return workspace::runtime_effect(store.connection(), running.run_id, running.runtime_effect_id);
}

}  // namespace

bool GepaRuntimeExecutor::interrupted() const {
  return services_.interrupt && services_.interrupt->interrupted();
}

Status GepaRuntimeExecutor::record_failed_turn_spend(const OptimizerJob& job,
                                                     const OptimizerJob& running_job,
                                                     const OptimizerError& error) {
  if (!failed_work_ && !turn_reported_) return {};
  // Stored before the job's failure: a crash in between leaves the attempt
  // counted and the job running, to be run again.
  return workspace::write_in_one_commit(store_, [&]() -> Status {
    if (failed_work_) {
      const bool tried_again = is_retryable_runtime_error(running_job.kind, error) &&
                               running_job.attempt < running_job.retry_policy.max_attempts;
      // The last attempt's row is the one the run's end folds in when the
      // run ends on the failure (the same source, so the same row).
      const auto row =
          tried_again
              ? proposer_spend_ledger_row(
                    config_, quarn_optimizer_platform::usage::kFailedProposerAttemptSource,
                    fmt::format("{}:attempt_{}", job.job_id, running_job.attempt), *failed_work_,
                    {{"attempt", running_job.attempt}, {"failed_job_id", job.job_id}})
              : failed_proposer_job_ledger_row(config_, job, *failed_work_);
      QUARN_CHECK(workspace::record_usage_ledger(store_, job.run_id, {row}));
    }
    return workspace::forget_turn_usage_report(store_, job.run_id, job.job_id);
  });
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_one_pending_optimizer_job(
    std::string_view run_id, std::string_view job_id) {
  last_scheduled_retry_.reset();
  QUARN_TRY(auto job, workspace::optimizer_job(store_, run_id, job_id));
  return execute_loaded_pending_optimizer_job(job);
}

Result<RuntimeEffectOutcome> GepaRuntimeExecutor::execute_loaded_pending_optimizer_job(
    OptimizerJob& job) {
  last_scheduled_retry_.reset();
  failed_work_.reset();
  unreachable_proposer_.reset();
  held_unreachable_proposer_ = false;
  held_proposer_usage_.reset();
  unreachable_container_.reset();
  held_unreachable_container_ = false;
  held_failed_tries_.clear();
  held_answer_keys_.clear();
  if (job.kind == jobs::OptimizerJobKind::Rollout && job.failure &&
      job.failure->details.is_object()) {
    if (const auto held = job.failure->details.find(std::string(kHeldAnswerKeysDetail));
        held != job.failure->details.end() && held->is_array()) {
      for (const auto& key : *held) {
        if (key.is_string()) held_answer_keys_.insert(key.get<std::string>());
      }
    }
  }
  if (job.kind == jobs::OptimizerJobKind::Proposer && job.failure &&
      job.failure->details.is_object()) {
    if (const auto held = job.failure->details.find(std::string(kHeldProposerUsageDetail));
        held != job.failure->details.end() && held->is_object()) {
      held_proposer_usage_ = *held;
    }
  }
  turn_reported_ = false;
  const std::string_view run_id = job.run_id;
  const std::string_view job_id = job.job_id;
  QUARN_TRY(std::string effect_id, required_job_string(job, "runtime_effect_id"));
  QUARN_TRY(std::string reservation_id, required_job_string(job, "budget_reservation_id"));
  QUARN_TRY(auto effect, workspace::runtime_effect(store_.connection(), run_id, effect_id));
  QUARN_TRY(auto reservation,
            workspace::budget_reservation(store_.connection(), run_id, reservation_id));
  const std::string lease = lease_id(job_id);
  // Neither change touches the payload, which is the loaded job's.
  QUARN_TRY(auto claimed,
            workspace::claim_optimizer_job(store_, run_id, job_id, lease, worker_id_,
                                           lease_seconds_, workspace::JobRead::WithoutPayload));
  if (!claimed) {
    return OptimizerError::invariant(fmt::format(
        "GEPA runtime executor could not claim pending optimizer job run_id={} job_id={}", run_id,
        job_id));
  }
  QUARN_TRY(auto running_job,
            workspace::mark_optimizer_job_running(store_, run_id, job_id, lease, lease_seconds_,
                                                  workspace::JobRead::WithoutPayload));
  if (!running_job) {
    return OptimizerError::invariant(fmt::format(
        "GEPA runtime executor lost optimizer job lease before running run_id={} job_id={} "
        "lease_id={}",
        run_id, job_id, lease));
  }
  QUARN_TRY(auto running_effect,
            record_runtime_effect_running(store_, effect, reservation, job_id, clock()));
  auto payload = RuntimeEffectDispatchPayload::from_job(job);
  if (!payload.ok()) {
    return runtime::fail_runtime_effect_and_return(store_, running_effect, reservation,
                                                  payload.error(), "dispatch_payload_decode");
  }
  const auto started = clock().steady_now();
  // A batch's items are taken from the decoded payload, not copied again.
  auto outcome = [&]() -> Result<RuntimeEffectOutcome> {
    auto* batch = std::get_if<RolloutBatchDispatch>(&payload->kind);
    if (batch == nullptr) {
      running_job_ = &*running_job;
      auto done = execute_dispatch(*payload);
      running_job_ = nullptr;
      return done;
    }
    QUARN_TRY(auto done, execute_rollout_batch_retrying_rows(job, *running_job, *batch));
    return RuntimeEffectOutcome(std::move(done));
  }();
  if (!outcome.ok() && interrupted()) {
    // Left running under this executor's lease, as a crash leaves it: the
    // slot that takes the run up again releases it, and it runs anew.
    return std::move(outcome).error();
  }
  if (!outcome.ok() && services_.hold_unreachable_container &&
      job.kind == jobs::OptimizerJobKind::Rollout &&
      is_unreachable_container_error(outcome.error())) {
    FailurePayload failure = FailurePayload::from_optimizer_error(outcome.error());
    failure.with_detail(std::string(kHeldAnswerKeysDetail),
                        Json(std::vector<std::string>(held_answer_keys_.begin(),
                                                      held_answer_keys_.end())));
    QUARN_TRY(held_unreachable_container_, workspace::put_back_optimizer_job_unspent(
                                               store_, run_id, job_id, lease, failure));
    if (held_unreachable_container_) return std::move(outcome).error();
  }
  if (!outcome.ok()) {
    const OptimizerError& error = outcome.error();
    QUARN_CHECK(record_failed_turn_spend(job, *running_job, error));
    QUARN_TRY(auto retry, schedule_runtime_retry_if_allowed(store_, *running_job, lease, error));
    if (retry) {
      OptimizerError report = retry->report;
      last_scheduled_retry_ = std::move(retry);
      return report;
    }
    if (services_.hold_unreachable_proposer && unreachable_proposer_ &&
        unreachable_proposer_->cause ==
            codex_app_server::PassingProposerFailure::Cause::ModelUnavailable) {
      FailurePayload failure = FailurePayload::from_optimizer_error(error);
      if (held_proposer_usage_) {
        failure.with_detail(std::string(kHeldProposerUsageDetail), *held_proposer_usage_);
      }
      QUARN_TRY(auto held, workspace::schedule_optimizer_job_retry(store_, run_id, job_id, lease,
                                                                   0, failure));
      held_unreachable_proposer_ = held.has_value();
      if (held_unreachable_proposer_) return error;
    }
    return runtime::fail_runtime_effect_and_return(
        store_, running_effect, reservation, error, "runtime_dispatch_execute",
        failed_work_ ? &*failed_work_ : nullptr, seconds_between(started, clock().steady_now()));
  }
  const double wall = seconds_between(started, clock().steady_now());
  TerminalSummary summary = terminal_metadata(outcome.value());
  Json& metadata = summary.metadata;
  metadata["wall_seconds"] = quarn_optimizer_platform::json::finite_or_null(wall);
  if (auto serial = metadata.find("estimated_serial_wall_seconds");
      serial != metadata.end() && serial->is_number() && wall > 0.0) {
    metadata["estimated_effective_concurrency"] =
        quarn_optimizer_platform::json::finite_or_null(serial->get<double>() / wall);
  }
  if (summary.rollout_count != 0) {
    metadata["avg_wall_seconds_per_rollout"] = quarn_optimizer_platform::json::finite_or_null(
        wall / static_cast<double>(summary.rollout_count));
    metadata["rollout_concurrency"] =
        std::max<std::uint64_t>(1, config_.gepa.pipeline.workers.rollout);
    metadata["rollout_submission_mode"] = config_.gepa.rollout_submission_mode;
  }
  std::string outcome_text;
  if (services_.outcome_keeps_responses) {
    QUARN_CHECK(persist_runtime_outcome_into_payload(store_, run_id, job_id, job.payload,
                                                     outcome.value(), &outcome_text));
  } else {
    QUARN_CHECK(persist_runtime_outcome_taking_responses(store_, run_id, job_id, job.payload,
                                                         outcome.value(), &outcome_text));
  }
  runtime::RuntimeEffectCompletion completion;
  completion.job_payload = &job.payload;
  completion.job_outcome_text = &outcome_text;
  // The outcome's value goes to the store for the read that applies it; the
  // payload keeps a null in its place.
  if (auto stored = job.payload.find(std::string(runtime::kRuntimeOutcomeKey));
      stored != job.payload.end()) {
    completion.job_outcome_value = &*stored;
  }
  completion.cost_usd = summary.reported_cost_usd;
  completion.effect = &running_effect;
  completion.reservation = &reservation;
  completion.status = "completed";
  completion.usage = summary.usage;
  completion.rollout_count = summary.rollout_count;
  completion.metadata = std::move(metadata);
  const auto* proposer = std::get_if<ProposerDispatch>(&payload->kind);
  const auto* proposed = std::get_if<RuntimeProposerOutcome>(&outcome.value());
  std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord> paid;
  bool paid_call = false;
  if (proposer != nullptr && proposed != nullptr && (!proposed->cache_hit || turn_reported_)) {
    // The paid call's ledger row goes in with the job's end (the row its
    // consumption writes again, with what the run makes of the answer), and
    // the turn's in-flight row goes: a run that ends before the outcome is
    // consumed still counts the call, and no crash counts it twice.
    if (!proposed->cache_hit) {
      engine::SpentWork spent{proposed->usage, proposed->reported_cost_usd};
      auto row = proposer_spend_ledger_row(
          config_, quarn_optimizer_platform::usage::kProposerGenerationSource,
          fmt::format("generation_{:03}", proposer->generation), spent, {{"job_id", job.job_id}});
      row.candidate_id = proposer->parent_candidate_id;
      paid.push_back(std::move(row));
    }
    paid_call = true;
  }
  const auto complete = [&]() -> Status {
    QUARN_CHECK(runtime::record_runtime_effect_completed(store_, completion, clock()));
    if (!paid_call) return {};
    QUARN_CHECK(workspace::record_usage_ledger(store_, run_id, paid));
    return workspace::forget_turn_usage_report(store_, run_id, job_id);
  };
  if (services_.complete_job) {
    QUARN_CHECK(services_.complete_job(outcome.value(), complete));
  } else if (paid_call) {
    QUARN_CHECK(workspace::write_in_one_commit(store_, complete));
  } else {
    QUARN_CHECK(complete());
  }
  QUARN_CHECK(ensure_job_lease(store_, run_id, job_id, lease));
  return std::move(outcome).value();
}

}  // namespace quarn_gepa::runtime
