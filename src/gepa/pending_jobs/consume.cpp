// Applying the stored outcome of a completed runtime job to the run, and the
// provider signal of a failed rollout.

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/run.hpp"
#include "gepa/run/durable_step.hpp"
#include "gepa/run/projections.hpp"
#include "platform/base/parallel.hpp"
#include "platform/usage.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::pending_jobs {

using quarn_optimizer_platform::ErrorKind;

namespace {

// One usage-ledger entry for a failed try that reported spend upstream,
// its tokens and cost added to the run's totals; `try_label` tells the try
// apart from the job's other tries of the same row.
// The row is the failure's (a stored or a fresh one: both name it alike).
template <class Failure>
void charge_failed_try(const GepaRunContext& context, GepaRunState& state,
                       const OptimizerJob& job, const Failure& failure,
                       const engine::SpentWork& spent, std::uint64_t attempt,
                       std::string_view try_label) {
  namespace usage = quarn_optimizer_platform::usage;
  engine::UsageTotals::merge(state.usage, spent.usage);
  state.cost_usd += spent.cost_usd.value_or(0.0);
  usage::UsageLedgerInput input;
  input.boundary = usage::kRolloutBoundary;
  input.source_type = "failed_rollout_attempt";
  input.source_id = fmt::format("{}:{}:{}:{}", job.job_id, failure.candidate_id,
                                failure.example_id, try_label);
  input.candidate_id = failure.candidate_id;
  input.evaluation_stage = failure.stage;
  input.model = context.config.policy.model;
  input.provider = context.config.policy.provider;
  input.call_count = 1;
  input.usage = spent.usage.to_json();
  input.cost_usd = spent.cost_usd;
  input.metadata = {{"example_id", failure.example_id},
                    {"job_id", job.job_id},
                    {"row_attempt", attempt}};
  state.usage_ledger.push_back(usage::UsageLedgerRecord::from_input(std::move(input)));
}

// What a failed try of the batch reported spent upstream is the run's: its
// tokens and cost go to the run's totals and one usage-ledger entry per try,
// stored with the batch's checkpoints, so a batch consumed again after a
// kill is charged once.
void charge_failed_tries(const GepaRunContext& context, GepaRunState& state,
                         const OptimizerJob& job, const runtime::StoredRolloutBatchOutcome& batch) {
  for (const auto* failures : {&batch.retried_failures, &batch.failures}) {
    for (const auto& failure : *failures) {
      const std::optional<engine::SpentWork> spent = runtime::failure_spent_work(failure.failure);
      if (!spent) continue;
      std::uint64_t attempt = job.attempt;
      if (const auto row_attempt = failure.failure.details.find(std::string(runtime::kRowAttemptDetail));
          row_attempt != failure.failure.details.end() && row_attempt->is_number_unsigned()) {
        attempt = row_attempt->get<std::uint64_t>();
      }
      charge_failed_try(context, state, job, failure, *spent, attempt,
                        fmt::format("attempt_{}", attempt));
    }
  }
}

}  // namespace

void charge_held_rollout_tries(const GepaRunContext& context, GepaRunState& state,
                               const OptimizerJob& job,
                               const std::vector<runtime::RuntimeRolloutFailure>& tries) {
  // The job keeps its attempt while it is held, so the checkpoint that
  // charges the tries tells them apart from those of its later holds.
  for (std::size_t index = 0; index < tries.size(); ++index) {
    const auto spent = runtime::failure_spent_work(tries[index].failure);
    if (!spent) continue;
    charge_failed_try(context, state, job, tries[index], *spent, job.attempt + 1,
                      fmt::format("held_{}_{}", state.cursor.checkpoint_sequence, index));
  }
}

namespace {

bool contains(const std::vector<std::uint16_t>& codes, std::uint16_t status) {
  return std::find(codes.begin(), codes.end(), status) != codes.end();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool names_overload(std::string_view message) {
  const std::string lower = ascii_lower(message);
  for (const char* word : {"429", "rate limit", "rate_limit", "overload", "overloaded",
                           "too many requests", "temporarily unavailable"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

RolloutResilienceSampleInput success_sample(const std::string& stage,
                                            const std::string& example_id) {
  RolloutResilienceSampleInput sample;
  sample.stage = stage;
  sample.example_id = example_id;
  return sample;
}

// The evaluation whose frames are written as its batches are recorded: its
// stage's save then finds them written, and they are written while the
// container runs the next batch (read ahead) rather than all at the stage's
// end with the container idle. A candidate's stage that may run as a
// speculative tail waits for its save: a tail found obsolete is dropped,
// its frames with it.
const engine::GepaActiveEvaluation* stage_written_ahead(const GepaRunContext& context,
                                                        const GepaRunState& state) {
  if (!state.active_evaluation || !frames_written_ahead(*state.active_evaluation)) return nullptr;
  const engine::GepaActiveEvaluation& active = *state.active_evaluation;
  const auto& pipeline = context.config.gepa.pipeline;
  if ((active.stage == engine::kStageCandidateMinibatch ||
       active.stage == engine::kStageCandidateFullTrain) &&
      pipeline.mode == quarn_optimizer_platform::config::GepaPipelineMode::FlashEvolve &&
      pipeline.speculative_completion.enabled) {
    return nullptr;
  }
  if (active.is_grouped()) {
    for (const auto& entry : active.candidate_evaluations) {
      if (entry.candidate_index >= state.candidates.size()) return nullptr;
    }
  } else if (*active.candidate_index >= state.candidates.size()) {
    return nullptr;
  }
  return &active;
}

// The frames the stage written ahead held before a batch: the evaluation's,
// or each of its group's entries', with the group's leading entry.
struct FramesBefore {
  std::size_t frames = 0;
  std::vector<std::size_t> entry_frames;
  std::size_t leading = 0;
};

// A group's frames are written ahead in the order its stage's save writes
// them, candidate by candidate: an entry's only once every entry before it
// is complete (its batches come before theirs, bar its rows tried again),
// so the leading entry is the first that is not (or the last).
std::size_t leading_entry(const engine::GepaActiveEvaluation& active) {
  const auto& entries = active.candidate_evaluations;
  std::size_t index = 0;
  while (index + 1 < entries.size() && rollout_entry_complete(entries[index])) ++index;
  return index;
}

std::optional<FramesBefore> frames_before_batch(const GepaRunContext& context,
                                               const GepaRunState& state) {
  const engine::GepaActiveEvaluation* active = stage_written_ahead(context, state);
  if (active == nullptr) return std::nullopt;
  FramesBefore before;
  if (!active->is_grouped()) {
    before.frames = active->sensor_frames.size();
    return before;
  }
  before.entry_frames.reserve(active->candidate_evaluations.size());
  for (const auto& entry : active->candidate_evaluations) {
    before.entry_frames.push_back(entry.sensor_frames.size());
  }
  before.leading = leading_entry(*active);
  return before;
}

Status write_frames_ahead_of(GepaRunContext& context, const std::string& candidate_id,
                             const std::vector<quarn_optimizer_platform::sensors::SensorFrame>& all,
                             std::size_t from) {
  if (all.size() <= from) return {};
  const std::span<const quarn_optimizer_platform::sensors::SensorFrame> frames(all);
  return quarn_optimizer_platform::workspace::write_candidate_frames_ahead(
      context.workspace, context.run_id(), candidate_id, frames.subspan(from),
      &artifact_sensor_frame_metadata);
}

// Writes the frames the batch added to the stage written ahead, `before`
// being what it held: of a group, those of its entries up to the leading
// one, every frame of an entry that the batch made one of them.
Status write_batch_frames_ahead(GepaRunContext& context, const GepaRunState& state,
                                const std::optional<FramesBefore>& before) {
  const engine::GepaActiveEvaluation* active = stage_written_ahead(context, state);
  if (!before || active == nullptr) return {};
  if (!active->is_grouped()) {
    return write_frames_ahead_of(context,
                                 state.candidates[*active->candidate_index].candidate_id,
                                 active->sensor_frames, before->frames);
  }
  const auto& entries = active->candidate_evaluations;
  if (entries.size() != before->entry_frames.size()) return {};
  const std::size_t leading = leading_entry(*active);
  for (std::size_t index = 0; index <= leading; ++index) {
    const std::size_t from = index <= before->leading ? before->entry_frames[index] : 0;
    QUARN_CHECK(write_frames_ahead_of(
        context, state.candidates[entries[index].candidate_index].candidate_id,
        entries[index].sensor_frames, from));
  }
  return {};
}

Status checkpoint(GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
                  const RuntimeJobConsumers& consumers, std::string_view status,
                  std::string_view reason) {
  return consumers.persist_run_state(context, state, resources, state.cursor.phase, status,
                                     reason);
}

}  // namespace

engine::ProviderSignal provider_signal_from_error(const std::vector<std::uint16_t>& overload_codes,
                                                  const OptimizerError& error) {
  using quarn_optimizer_platform::error::ContainerHttpStatusKind;
  using quarn_optimizer_platform::error::HttpKind;
  engine::ProviderSignal signal;
  const std::string message = error.to_string();
  if (const auto* http_status = error.get_if<ContainerHttpStatusKind>()) {
    signal.status_code = http_status->status_code;
  } else if (const auto* http = error.get_if<HttpKind>()) {
    // A connection or decoding failure has no status, whatever its text says.
    signal.status_code = http->error.status_code;
  } else {
    signal.status_code = engine::http_status_from_error_text(message);
  }
  signal.overload = (signal.status_code && contains(overload_codes, *signal.status_code)) ||
                    names_overload(message);
  switch (error.kind()) {
    case ErrorKind::Container:
    case ErrorKind::Failed:
    case ErrorKind::Json:
    case ErrorKind::Http:
      signal.retryable = true;
      break;
    case ErrorKind::ContainerHttpStatus: {
      const std::uint16_t status = *signal.status_code;
      signal.retryable = status == 408 || status == 409 || status == 425 || status == 429 ||
                         (status >= 500 && status <= 599);
      break;
    }
    default:
      signal.retryable = false;
  }
  return signal;
}

engine::ProviderSignal provider_signal_from_failure(
    const std::vector<std::uint16_t>& overload_codes, const FailurePayload& failure) {
  engine::ProviderSignal signal;
  if (failure.details.is_object()) {
    if (auto status = failure.details.find("status"); status != failure.details.end()) {
      if (status->is_number_unsigned() && status->get<std::uint64_t>() < 65536) {
        signal.status_code = static_cast<std::uint16_t>(status->get<std::uint64_t>());
      } else if (status->is_number_integer() && status->get<std::int64_t>() >= 0 &&
                 status->get<std::int64_t>() < 65536) {
        signal.status_code = static_cast<std::uint16_t>(status->get<std::int64_t>());
      }
    }
  }
  if (!signal.status_code) signal.status_code = engine::http_status_from_error_text(failure.message);
  signal.overload = signal.status_code && contains(overload_codes, *signal.status_code);
  signal.provider_error_code = failure.reason_code;
  signal.retryable = failure.retryable;
  return signal;
}

Result<GepaAdvanceOutcome> consume_completed_runtime_job(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         GepaStepResources& resources,
                                                         OptimizerJob job,
                                                         const RuntimeJobConsumers& consumers) {
  // The job is this step's own: its outcome's responses are moved out, not copied.
  QUARN_TRY(auto stored, runtime::take_stored_runtime_outcome_of_job(job));
  if (!stored) {
    return OptimizerError::invariant(fmt::format(
        "completed GEPA runtime job {} has no runtime_outcome payload", job.job_id));
  }
  const auto& overload_codes =
      context.config.gepa.pipeline.adaptive_rollout_concurrency.overload_status_codes;
  // A batch's consumption is one durable step (within the chunk's, when the
  // chunk that ends with it is one). Declared before the step's inputs: left
  // unfinished on an error path, it undoes the checkpoints and writes the
  // events it kept back.
  std::optional<DurableStep> batch_step;

  if (const auto* rollout = std::get_if<engine::StoredRolloutOutcome>(&stored->kind)) {
    const auto input = RolloutOutcomeInput::of_stored(*rollout, false);
    // The outcome's events and its failure-rate sample go out in one append.
    quarn_optimizer_platform::events::EventWriter::Hold hold(context.events);
    QUARN_CHECK(consumers.consume_rollout_outcome(context, state, resources, input));
    QUARN_CHECK(consumers.record_rollout_resilience_sample(
        context, state, success_sample(rollout->stage, rollout->example_id)));
    QUARN_CHECK(hold.release());
  } else if (const auto* batch = std::get_if<runtime::StoredRolloutBatchOutcome>(&stored->kind)) {
    // Each item is checkpointed as it is applied, and the whole batch is one
    // durable step: every item's events go out in one append, then its
    // checkpoints in one synced commit. A consumption cut short stores
    // nothing and is repeated from the first item.
    batch_step.emplace(context, &state, &resources);
    QUARN_CHECK(batch_step->begin());
    charge_failed_tries(context, state, job, *batch);
    std::vector<RolloutOutcomeInput> inputs;
    inputs.reserve(batch->outcomes.size());
    for (const auto& outcome : batch->outcomes) {
      auto input = RolloutOutcomeInput::of_stored(outcome, true);
      input.read_ahead_index = inputs.size();
      inputs.push_back(std::move(input));
    }
    const std::optional<FramesBefore> frames_before = frames_before_batch(context, state);
    // Read while the items before them are consumed; joined before the
    // outcomes they read go.
    std::shared_ptr<RolloutOutcomesReadAhead> ahead;
    if (consumers.read_rollout_outcomes_ahead && inputs.size() > 1) {
      ahead = consumers.read_rollout_outcomes_ahead(context, state, resources, inputs);
    }
    for (auto& input : inputs) {
      input.read_ahead = ahead.get();
      quarn_optimizer_platform::events::EventWriter::Hold hold(context.events);
      QUARN_CHECK(consumers.consume_rollout_outcome(context, state, resources, input));
      QUARN_CHECK(consumers.record_rollout_resilience_sample(
          context, state, success_sample(input.stage, input.example_id)));
      QUARN_CHECK(hold.release());
      QUARN_CHECK(checkpoint(context, state, resources, consumers, "running",
                             kPersistedChildOutcomeReason));
    }
    for (const auto& failure : batch->failures) {
      FailedRolloutAttemptInput attempt;
      attempt.candidate_id = failure.candidate_id;
      attempt.stage = failure.stage;
      attempt.example_id = failure.example_id;
      attempt.job = &job;
      attempt.failure = failure.failure;
      attempt.signal = provider_signal_from_failure(overload_codes, failure.failure);
      quarn_optimizer_platform::events::EventWriter::Hold hold(context.events);
      QUARN_CHECK(consumers.consume_failed_rollout_attempt(context, state, attempt));
      RolloutResilienceSampleInput sample;
      sample.stage = failure.stage;
      sample.example_id = failure.example_id;
      sample.signal = attempt.signal;
      sample.failure = failure.failure;
      sample.infra_failed = true;
      QUARN_CHECK(consumers.record_rollout_resilience_sample(context, state, sample));
      QUARN_CHECK(hold.release());
      QUARN_CHECK(checkpoint(context, state, resources, consumers, "running",
                             kPersistedFailedChildOutcomeReason));
    }
    QUARN_CHECK(write_batch_frames_ahead(context, state, frames_before));
  } else {
    const auto& proposer = std::get<runtime::StoredProposerOutcome>(stored->kind);
    ProposerOutcomeInput input;
    input.job_id = job.job_id;
    input.response = &proposer.response;
    input.proposals = &proposer.proposals;
    input.usage = proposer.usage;
    input.cost_usd = proposer.cost_usd;
    input.backend = proposer.backend;
    input.workspace = proposer.workspace;
    QUARN_CHECK(consumers.consume_proposer_outcome(context, state, input));
  }

  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
  if (state.active_evaluation) {
    state.active_evaluation->planned_job_id.reset();
    state.active_evaluation->effect_id.reset();
    state.active_evaluation->reservation_id.reset();
  }
  QUARN_CHECK(checkpoint(context, state, resources, consumers, "completed", kConsumedReason));
  if (batch_step) QUARN_CHECK(batch_step->finish());
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::runtime_outcome_consumed(context.run_id(), job.job_id);
  outcome.message = std::string(kConsumedReason);
  // The batch's responses, and what is left of the job's stored outcome once
  // they are out (an object per item), are freed while the run goes on.
  quarn_optimizer_platform::parallel::free_in_background(
      std::make_pair(std::move(*stored), std::move(job)));
  return outcome;
}

}  // namespace quarn_gepa::pending_jobs
