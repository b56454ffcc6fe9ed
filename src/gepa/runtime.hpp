#pragma once

// The runtime executor of a GEPA run: one queued optimizer job (a proposer
// call, a rollout or a batch of rollouts) claimed under a lease, carried out
// through the run's request cache and the task container, its outcome stored
// on the job before its runtime effect and the job are completed.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gepa/codex_app_server.hpp"
#include "gepa/engine/records.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/cache.hpp"
#include "platform/config.hpp"
#include "platform/container_contract.hpp"
#include "platform/failures.hpp"
#include "platform/http.hpp"
#include "platform/jobs.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::runtime {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::failures::FailurePayload;
using quarn_optimizer_platform::jobs::OptimizerJob;
using engine::ProposedCandidate;
using engine::UsageTotals;

inline constexpr std::string_view kRuntimeJobSchemaVersion = "gepa_runtime_job.v1";
inline constexpr std::string_view kInlineExecutorWorkerId = "gepa_inline_executor";
inline constexpr std::uint64_t kInlineExecutorLeaseSeconds = 3600;
inline constexpr std::string_view kRolloutCacheProfile = "rollout_request";
inline constexpr std::string_view kProposerCacheProfile = "gepa_proposer";

// ---- Runtime job payload ----

struct RuntimeRolloutDispatchItem {
  Json cache_metadata = Json::object();
  Json request;
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  std::string task_id;

  Json to_json() const;
  friend bool operator==(const RuntimeRolloutDispatchItem&,
                         const RuntimeRolloutDispatchItem&) = default;
};

struct ProposerDispatch {
  std::string cache_namespace;
  std::string cache_profile;
  Json cache_metadata = Json::object();
  Json request;
  std::uint64_t generation = 0;
  std::string parent_candidate_id;
  std::string proposer_workspace_dir;
  friend bool operator==(const ProposerDispatch&, const ProposerDispatch&) = default;
};

struct RolloutDispatch {
  std::string cache_namespace;
  std::string cache_profile;
  Json cache_metadata = Json::object();
  Json request;
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  std::string task_id;
  friend bool operator==(const RolloutDispatch&, const RolloutDispatch&) = default;
};

struct RolloutBatchDispatch {
  std::string cache_namespace;
  std::string cache_profile;
  std::vector<RuntimeRolloutDispatchItem> rollouts;
  friend bool operator==(const RolloutBatchDispatch&, const RolloutBatchDispatch&) = default;
};

using RuntimeEffectDispatchKind = std::variant<ProposerDispatch, RolloutDispatch,
                                               RolloutBatchDispatch>;

struct RuntimeEffectDispatchPayload {
  std::string schema_version{kRuntimeJobSchemaVersion};
  RuntimeEffectDispatchKind kind;

  static RuntimeEffectDispatchPayload proposer(std::string cache_namespace,
                                               std::string_view cache_profile,
                                               Json cache_metadata, Json request,
                                               std::uint64_t generation,
                                               std::string parent_candidate_id,
                                               std::string proposer_workspace_dir);
  static RuntimeEffectDispatchPayload rollout_batch(
      std::string cache_namespace, std::string_view cache_profile,
      std::vector<RuntimeRolloutDispatchItem> rollouts);

  // "proposer", "rollout" or "rollout_batch".
  std::string_view dispatch_kind() const;
  // One flat object: schema_version, dispatch_kind and the kind's fields.
  Json to_json() const;
  // Decodes the job's payload object and validates it for the job.
  static Result<RuntimeEffectDispatchPayload> from_job(const OptimizerJob& job);
  Status validate_for_job(std::string_view job_id) const;

  friend bool operator==(const RuntimeEffectDispatchPayload&,
                         const RuntimeEffectDispatchPayload&) = default;
};

// ---- Candidates of a proposer request ----

// A proposer's request names each candidate's frames rather than carrying
// them: the workspace stores every frame once, and a request repeating them
// all would grow with the run's whole history at every generation (built,
// hashed, stored with its job and cached). The candidate's value has every
// field but its frames (an empty list) and, when it has frames, this member:
// their count and the ids of the first and the last of them. A candidate's
// frames only grow at their end, so the first `count` frames held under its
// id are the ones named while those two ids match.
inline constexpr std::string_view kStoredSensorFramesKey = "stored_sensor_frames";

Json proposer_request_candidate_value(const engine::CandidateRecord& candidate);
Json proposer_request_candidate_values(const std::vector<engine::CandidateRecord>& candidates);

// `held` (the run's candidates in memory) when the request's candidates,
// `values` as stored and `read` as read from them, are those very ones: the
// same fields in the same order, each naming all the frames held for it.
// Null when anything differs, and the request's own are to be put together.
const std::vector<engine::CandidateRecord>* held_candidates_as_named(
    const Json& values, const std::vector<engine::CandidateRecord>& read,
    const std::vector<engine::CandidateRecord>* held);

// The frames each candidate read from a request names, put back in place:
// taken from `held` (the run's candidates in memory, when given) while they
// are still the ones named, else from the workspace's frames of the run in
// the order they were recorded. A value without the member keeps the frames
// it carried (a request stored by an earlier build carries them all). A
// candidate whose named frames are in neither place fails the read.
Status attach_named_sensor_frames(
    quarn_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id,
    const std::vector<engine::CandidateRecord>* held,
    const std::vector<std::pair<const Json*, engine::CandidateRecord*>>& named);

// "optimizer job {} has empty GEPA runtime payload field {}" for a value that
// is blank after trimming Unicode whitespace.
Status require_non_empty(std::string_view job_id, std::string_view field, std::string_view value);

// ---- Rollout submission, polling and retries ----

struct RolloutDispatchPolicy {
  std::string submission_mode;
  std::chrono::milliseconds poll_interval{1};
  std::chrono::seconds async_timeout{1};
  std::chrono::milliseconds retry_delay{200};
  std::uint32_t retries = 2;

  static RolloutDispatchPolicy from_config(
      const quarn_optimizer_platform::config::QuarnOptimizerConfig& config);
};

std::string rollout_status(const Json& answer);
std::string rollout_status_detail(const Json& answer);
bool is_terminal_rollout_success(const Json& answer);
bool is_terminal_rollout_failure(const Json& answer);
Status ensure_active_rollout_status(const Json& answer, std::string_view label);
Result<std::string> rollout_id_from_payload(const Json& answer);
// The request without its top-level "submission_mode", so the mode never
// changes a rollout's cache key.
Json rollout_cache_request(const Json& request);

// Sleeps and deadlines go through `clock`, so time-outs are tested without
// waiting. `reported_by_container`, when given, tells of a failure whether
// the container itself said the rollout ended without a result (a failure
// status, or no end before the time-out).
Result<Json> dispatch_rollout_with_retries(
    const quarn_optimizer_platform::http::ContainerClient& client, const Json& request,
    const RolloutDispatchPolicy& policy,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock(),
    bool* reported_by_container = nullptr, std::optional<Json>* reported_usage = nullptr);

// Whether a send's error says the task container cannot be reached for now:
// the connection refused, dropped or timed out, or an answer of 408, 429 or
// 5xx (a restart, an overload, a proxy that lost it). The same send is
// expected to pass later; every other error is the container's answer.
bool is_unreachable_container_error(const OptimizerError& error);

// The failure record of a failed rollout. A rollout the container reported as
// ended without a result is worth another attempt whatever words its detail
// holds (a blip's "invalid upstream answer; try again" is still a blip); only
// an answer that breaks the contract is the same answer next time.
FailurePayload rollout_failure_payload(const OptimizerError& error, bool reported_by_container);

// The failure detail under which a failed job's, or a failed try's, spent
// work is kept.
inline constexpr std::string_view kSpentWorkDetail = "spent_usage";

// The tokens and cost a failed rollout's answer reported it spent upstream,
// priced as a finished rollout's usage is; none when it reported nothing.
std::optional<engine::SpentWork> failed_rollout_spending(const std::optional<Json>& usage,
                                                         std::string_view policy_provider,
                                                         std::string_view policy_model);

// What a failed try kept as spent (its `kSpentWorkDetail`), if anything.
std::optional<engine::SpentWork> failure_spent_work(const FailurePayload& failure);

// ---- Outcomes ----

struct RuntimeRolloutOutcome {
  std::optional<double> reported_cost_usd;
  std::optional<double> dispatch_wall_seconds;
  std::optional<std::uint64_t> dispatch_chunk_index;
  std::optional<std::uint64_t> dispatch_chunk_size;
  quarn_optimizer_platform::container_contract::RolloutResponse response;
  std::string candidate_id;
  std::string cache_key;
  std::string stage;
  std::string example_id;
  Json response_value;
  // The compact text of `response_value`, when it was written where the
  // answer arrived (on the batch worker that sent the rollout): the stored
  // outcome takes it rather than writing the response again on the thread
  // that stores it. Dropped with the value.
  std::optional<std::string> response_text;
  double reward = 0.0;
  UsageTotals usage;
  double cost_usd = 0.0;
  bool cache_hit = false;
};

struct RuntimeRolloutFailure {
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  FailurePayload failure;
};

// The tokens and cost of a proposer answer, or of any agent response with
// the same `usage` object (the staleness review's): the cost it reports, else
// the DeepSeek list price of its tokens, else none.
engine::SpentWork proposer_spending_from_answer(
    const Json& answer, const quarn_optimizer_platform::config::QuarnOptimizerConfig& config);
// The ledger row of what a failed proposer job spent, as the run's end
// folds it in when the run ends on the failure.
quarn_optimizer_platform::usage::UsageLedgerRecord failed_proposer_job_ledger_row(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config, const OptimizerJob& job,
    const engine::SpentWork& spent);
// The usage ledger row of what a proposer turn spent, kept under the source
// given: its cost the one reported, else the configured estimate of a call,
// and `metadata` with the cost's source added.
quarn_optimizer_platform::usage::UsageLedgerRecord proposer_spend_ledger_row(
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
    std::string_view source_type, std::string_view source_id, const engine::SpentWork& spent,
    quarn_optimizer_platform::usage::Metadata metadata);

struct RuntimeProposerOutcome {
  std::vector<ProposedCandidate> proposals;
  UsageTotals usage;
  std::optional<double> reported_cost_usd;
  double cost_usd = 0.0;
  std::string backend;
  std::string runtime_substrate;
  std::optional<std::string> workspace;
  std::vector<std::string> evidence_warnings;
  Json response;
  std::string cache_key;
  bool cache_hit = false;
};

struct RuntimeRolloutBatchOutcome {
  std::vector<RuntimeRolloutOutcome> outcomes;
  std::vector<RuntimeRolloutFailure> failures;
  // The failed tries of rows that were sent again, kept for what they
  // reported spent: it is charged as every try's is.
  std::vector<RuntimeRolloutFailure> retried_failures;
};

using RuntimeEffectOutcome =
    std::variant<RuntimeProposerOutcome, RuntimeRolloutOutcome, RuntimeRolloutBatchOutcome>;

// A container answer as a validated outcome; a non-finite reward is refused
// (the row then counts as a failed attempt) and a non-finite cost is unknown.
Result<RuntimeRolloutOutcome> rollout_outcome_from_value(
    std::string candidate_id, Json answer, std::string cache_key, bool cache_hit,
    std::string stage, std::string example_id, std::string_view policy_provider,
    std::string_view policy_model);

// ---- Batch progress ----

struct RolloutQueueCounts {
  std::uint64_t active_workers = 0;
  std::uint64_t semaphore_size = 0;
  std::uint64_t queued_rollouts = 0;
  friend bool operator==(const RolloutQueueCounts&, const RolloutQueueCounts&) = default;
};

// Which try of its row a failed rollout of a job's batch was.
struct RolloutRowAttempt {
  std::string job_id;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  // Whether the row is sent again: its failure is retryable and the job's
  // attempts are not used up.
  bool retried = false;
};

struct RuntimeRolloutProgress {
  enum class Kind : std::uint8_t { Queued, Completed, Failed };
  Kind kind = Kind::Queued;
  // Set for Completed and Failed: the batch item the result belongs to, so
  // the rollout id of the request is always at hand.
  std::optional<RuntimeRolloutDispatchItem> item;
  std::optional<RuntimeRolloutOutcome> outcome;   // Completed
  std::optional<RuntimeRolloutFailure> failure;   // Failed
  std::optional<RolloutRowAttempt> attempt;       // Failed, in a job's batch
  RolloutQueueCounts counts;
};

using RolloutProgressObserver = std::function<Status(const RuntimeRolloutProgress&)>;
// Reports made together: the results of a batch that were in at the same
// time, in the order they were received.
using RolloutProgressBatchObserver =
    std::function<Status(const std::vector<RuntimeRolloutProgress>&)>;

// ---- Terminal metadata ----

struct TerminalSummary {
  std::optional<double> reported_cost_usd;
  UsageTotals usage;
  double cost_usd = 0.0;
  std::uint64_t rollout_count = 0;
  Json metadata = Json::object();
};

TerminalSummary terminal_metadata(const RuntimeEffectOutcome& outcome);

// ---- Executor ----

// A job-level retry that was scheduled: the run-failed report and the
// failure payload of the dispatch error that caused it.
struct ScheduledRetry {
  OptimizerError report;
  FailurePayload dispatch_failure;
};

// The proposer backend call; the engine passes codex_app_server::run_proposer.
using ProposerRunner =
    std::function<Result<Json>(const codex_app_server::ProposerCall& call)>;

// ---- Reading ahead ----

// A rollout row by what identifies it within a run.
struct RolloutRowIdentity {
  std::string candidate_id;
  std::string stage;
  std::string example_id;
  friend auto operator<=>(const RolloutRowIdentity&, const RolloutRowIdentity&) = default;
  friend bool operator==(const RolloutRowIdentity&, const RolloutRowIdentity&) = default;
};

// Sends the rows of a run's next rollout batch while the batch before it is
// still being recorded, so that the task container is not left idle between
// the two. The answers are kept here, in memory, until the batch that asks
// for them takes them (one that never comes drops them, and the end of the
// read-ahead cuts the sends still in flight): nothing is stored,
// reserved or charged for them before their own job runs, and a kill loses
// no more than the rows read ahead, which that job then sends itself. The
// sends made here and a batch's own share the run's rollout workers: no
// more rollouts are in flight at once than there are workers.
class RolloutReadAhead {
 public:
  explicit RolloutReadAhead(std::size_t workers);
  // Drops what is not sent yet, cuts the sends in flight and waits for
  // them to end (within about a second of the cut).
  ~RolloutReadAhead();
  RolloutReadAhead(const RolloutReadAhead&) = delete;
  RolloutReadAhead& operator=(const RolloutReadAhead&) = delete;

  // How many sends were made here, and how many of their answers a batch took.
  std::size_t sent() const;
  std::size_t taken() const;
  // The rows of a batch not yet sent nor waiting for an answer read ahead,
  // which keep the read-ahead off the slots: none between two batches.
  std::size_t rows_expected() const;
  // For tests: called, under the read-ahead's lock, as a batch's row starts
  // waiting for the answer read ahead for it while that is in flight.
  void set_waiting_hook(std::function<void()> hook);

  struct Shared;

 private:
  friend class GepaRuntimeExecutor;
  std::shared_ptr<Shared> shared_;
};

// A proposer call whose turn failed in a way another turn may not repeat
// (its model endpoint unreachable or answering 408, 429 or 5xx, the agent
// killed) is made again in a new turn, up to this many turns in all, after
// a first wait and then waits each four times the one before (2 s, 8 s by
// default), or the endpoint's `Retry-After` when it asks for longer, up to
// the longest below (an agent's turn carries none). A 429 or a restart of
// the endpoint is over within seconds; one that lasts longer is the
// service's outage rule's to wait out.
inline constexpr std::uint32_t kProposerCallAttempts = 3;
inline constexpr std::chrono::seconds kProposerFirstRetryWait{2};
inline constexpr std::uint32_t kProposerRetryWaitGrowth = 4;
inline constexpr std::chrono::seconds kLongestProposerRetryAfter{30};

// The wait before the turn after `attempt` (counted from 1), the first one
// `first_wait`; none when the call is not made again.
std::optional<std::chrono::seconds> passing_proposer_retry_wait(
    const OptimizerError& error,
    const std::optional<codex_app_server::PassingProposerFailure>& passing,
    std::uint32_t attempt, std::chrono::seconds first_wait = kProposerFirstRetryWait);

struct GepaRuntimeExecutorServices {
  ProposerRunner run_proposer;
  RolloutProgressObserver progress_observer;
  // When set, takes the reports in place of `progress_observer`.
  RolloutProgressBatchObserver progress_batch_observer;
  // When set, a batch takes the answers read ahead for it, and once all the
  // rows of a job's batch are sent, the rows `next_batch` gives for the rows
  // after it (those the cache cannot answer) are read ahead. `next_batch` is
  // called while the batch's rows are sent, with their identities only
  // (candidate, stage, example and task, no requests), and with the rows
  // the read-ahead holds already (read ahead for an earlier batch): of
  // those, it gives the ones still to be kept as items without a request,
  // which are kept as they are rather than built and looked up again.
  RolloutReadAhead* read_ahead = nullptr;
  std::function<Result<std::optional<RolloutBatchDispatch>>(
      const RolloutBatchDispatch& current, const std::set<RolloutRowIdentity>& held)>
      next_batch;
  const quarn_optimizer_platform::system::Clock* clock = nullptr;  // none: the real clock
  // The run's candidates as the run holds them: a proposer request's named
  // frames are taken from here while they are still the ones named, else
  // read from the workspace.
  const std::vector<engine::CandidateRecord>* run_candidates = nullptr;
  // The run's environment, handed to the proposer call; none: the process's.
  const quarn_optimizer_platform::system::Environment* environment = nullptr;
  // A proposer job whose turns all failed because its model endpoint could
  // not be reached (or was busy) is put back, due at once, with what it
  // spent, instead of failed: the caller steps it again when the endpoint
  // may be back.
  bool hold_unreachable_proposer = false;
  // The first wait between two turns of a proposer call.
  std::chrono::seconds proposer_first_retry_wait = kProposerFirstRetryWait;
  // A rollout job whose sends met the task container away (refused, timed
  // out, answered 408, 429 or 5xx) is put back, due at once and with its
  // attempt given back, instead of spending its rows' attempts on the
  // outage: the answers already in stay in the request cache, so the job
  // sent again asks only the rows still missing, and the caller waits the
  // outage out.
  bool hold_unreachable_container = false;
  // Handed to the proposer call. A job whose call it ended is neither failed
  // nor retried: it stays claimed, as a crash leaves it, and runs again once
  // the run is taken up again; what the call spent is `failed_work()`.
  std::shared_ptr<quarn_optimizer_platform::interrupt::StepInterrupt> interrupt;
  // Whether the outcome a job's execution returns keeps its rollouts'
  // responses. A caller that reads them from the job, where they are stored,
  // leaves this off: they are then moved into the job rather than copied.
  bool outcome_keeps_responses = true;
  // When set, the job's completion is written through it: `complete` makes
  // the completion's writes (the job completed with its outcome, and a paid
  // call's ledger row), which the hook commits as one with what it adds to
  // them. A report of the job's end stored in that commit is neither lost
  // to a kill right after it nor told again by the run taken up after one
  // right before it.
  std::function<Status(const RuntimeEffectOutcome& outcome,
                       const std::function<Status()>& complete)>
      complete_job;
};

// The detail of a put-back proposer job's failure that keeps the usage its
// failed turns reported, so that the turn that finally answers is charged
// them too.
inline constexpr std::string_view kHeldProposerUsageDetail = "held_proposer_usage";
// The failure detail under which a rollout job put back while its container
// was away keeps the cache keys of the rows answered (and paid) before: read
// back as hits when the job runs again, they are charged then, once.
inline constexpr std::string_view kHeldAnswerKeysDetail = "held_answer_keys";

class GepaRuntimeExecutor {
 public:
  GepaRuntimeExecutor(quarn_optimizer_platform::workspace::WorkspaceStore& store,
                      quarn_optimizer_platform::cache::RequestCache& cache,
                      const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
                      const quarn_optimizer_platform::http::ContainerClient& container,
                      GepaRuntimeExecutorServices services = {},
                      std::string worker_id = std::string(kInlineExecutorWorkerId),
                      std::uint64_t lease_seconds = kInlineExecutorLeaseSeconds);

  // Claims, runs and completes (or fails, or reschedules) one job.
  Result<RuntimeEffectOutcome> execute_one_pending_optimizer_job(std::string_view run_id,
                                                                 std::string_view job_id);
  // The same for a job the caller has just read whole: its payload is not
  // read again (no step of the execution changes it before the outcome), and
  // is kept as the stored job's: the outcome is added once it is stored.
  Result<RuntimeEffectOutcome> execute_loaded_pending_optimizer_job(OptimizerJob& job);
  Result<RuntimeEffectOutcome> execute_dispatch(const RuntimeEffectDispatchPayload& payload);
  Result<RuntimeRolloutBatchOutcome> execute_rollout_batch_dispatch(
      const std::string& cache_namespace, const std::string& cache_profile,
      std::vector<RuntimeRolloutDispatchItem> rollouts);

  const std::string& worker_id() const { return worker_id_; }
  std::uint64_t lease_seconds() const { return lease_seconds_; }
  std::string lease_id(std::string_view job_id) const;
  // The retry scheduled by the last call, with the dispatch error's own
  // failure payload; empty when that call scheduled none.
  const std::optional<ScheduledRetry>& last_scheduled_retry() const {
    return last_scheduled_retry_;
  }
  // Whether the last job was a proposer job put back under
  // `hold_unreachable_proposer`.
  bool held_unreachable_proposer() const { return held_unreachable_proposer_; }
  // Whether the last job was a rollout job put back under
  // `hold_unreachable_container`, and the tries it made that reported spend
  // (charged by the caller, since the job's own outcome will not hold them).
  bool held_unreachable_container() const { return held_unreachable_container_; }
  const std::vector<RuntimeRolloutFailure>& held_failed_tries() const { return held_failed_tries_; }
  // Why the proposer call of the last job failed on every turn, when its
  // cause was a passing one; empty otherwise.
  const std::optional<codex_app_server::PassingProposerFailure>& last_unreachable_proposer() const {
    return unreachable_proposer_;
  }
  // What the last call's job spent before it failed or was interrupted.
  const std::optional<engine::SpentWork>& failed_work() const { return failed_work_; }
  // Whether the last call's job was ended by the services' interrupt.
  bool interrupted() const;

 private:
  const quarn_optimizer_platform::system::Clock& clock() const;
  Result<RuntimeProposerOutcome> execute_proposer(const ProposerDispatch& dispatch);
  // What the failed job's turn spent goes to the ledger, and its in-flight
  // row goes, in one commit.
  Status record_failed_turn_spend(const OptimizerJob& job, const OptimizerJob& running_job,
                                  const OptimizerError& error);
  Result<RuntimeRolloutOutcome> execute_rollout(const RolloutDispatch& dispatch);
  Result<RuntimeRolloutBatchOutcome> execute_rollout_batch_retrying_rows(
      const OptimizerJob& job, const OptimizerJob& running_job, RolloutBatchDispatch& batch);

  quarn_optimizer_platform::workspace::WorkspaceStore& store_;
  quarn_optimizer_platform::cache::RequestCache& cache_;
  const quarn_optimizer_platform::config::QuarnOptimizerConfig& config_;
  const quarn_optimizer_platform::http::ContainerClient& container_;
  GepaRuntimeExecutorServices services_;
  std::string worker_id_;
  std::uint64_t lease_seconds_;
  std::optional<ScheduledRetry> last_scheduled_retry_;
  // What the job being executed spent before it failed (a proposer turn's
  // reported usage); charged by the failed effect's commit.
  std::optional<engine::SpentWork> failed_work_;
  // Set when the last proposer call failed on every turn for a passing
  // cause.
  std::optional<codex_app_server::PassingProposerFailure> unreachable_proposer_;
  bool held_unreachable_proposer_ = false;
  // The first send of the job that met the container away, under
  // `hold_unreachable_container`.
  std::optional<quarn_optimizer_platform::OptimizerError> unreachable_container_;
  bool held_unreachable_container_ = false;
  std::vector<RuntimeRolloutFailure> held_failed_tries_;
  // The cache keys of the rows the job's held executions were answered for,
  // earlier ones (as the job is read) and this one's.
  std::set<std::string> held_answer_keys_;
  // The usage the job's failed turns reported: of its earlier, put-back
  // calls as the job is read, then of this call's too once it has failed.
  std::optional<Json> held_proposer_usage_;
  // The job whose dispatch runs now (none for a dispatch without a job), and
  // whether its proposer turn wrote an in-flight usage row.
  const OptimizerJob* running_job_ = nullptr;
  bool turn_reported_ = false;
  // The try of its rows the batch being run is, while a job's batch runs.
  std::optional<RolloutRowAttempt> row_attempt_;
  // The rows of the job's batch by what identifies them (no requests): the
  // rows after them are read ahead once the job's first pass sends them.
  std::optional<RolloutBatchDispatch> read_ahead_of_;
  // Set while a job's failed rows are sent again.
  bool retrying_rows_ = false;
};

// The detail of a failed batch row's failure that names which try of the
// row it was, when that was not the job's own attempt.
inline constexpr std::string_view kRowAttemptDetail = "row_attempt";

// "optimizer job {} missing required GEPA runtime payload field {}" unless the
// key holds a string that is not blank; the untrimmed text is returned.
Result<std::string> required_job_string(const OptimizerJob& job, std::string_view key);

// The job-level retry. Returns std::nullopt for no retry, or the run-failed
// report of a scheduled retry. The report keeps the dispatch error's failure
// payload, so callers judge overload from the original error, not from the
// report's text.
Result<std::optional<ScheduledRetry>> schedule_runtime_retry_if_allowed(
    quarn_optimizer_platform::workspace::WorkspaceStore& store, const OptimizerJob& running_job,
    std::string_view lease_id, const OptimizerError& error);
// Whether the rule above would retry this error for this job kind at all.
bool is_retryable_runtime_error(quarn_optimizer_platform::jobs::OptimizerJobKind kind,
                                const OptimizerError& error);

Status persist_runtime_outcome_before_completion(
    quarn_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id,
    std::string_view job_id, const RuntimeEffectOutcome& outcome);
// The same for a caller holding the job's stored payload: the job is read
// without it, and the outcome is added to `payload` (the one written). When
// `outcome_text` is given, it is set to the compact text of the outcome as
// written in the payload (for RuntimeEffectCompletion::job_outcome_text).
Status persist_runtime_outcome_into_payload(
    quarn_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id,
    std::string_view job_id, Json& payload, const RuntimeEffectOutcome& outcome,
    std::string* outcome_text = nullptr);
// The same, the rollouts' responses moved from `outcome` into the payload:
// the outcome is left without them.
Status persist_runtime_outcome_taking_responses(
    quarn_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id,
    std::string_view job_id, Json& payload, RuntimeEffectOutcome& outcome,
    std::string* outcome_text = nullptr);
Status ensure_job_lease(quarn_optimizer_platform::workspace::WorkspaceStore& store,
                        std::string_view run_id, std::string_view job_id,
                        std::string_view lease_id);

}  // namespace quarn_gepa::runtime
