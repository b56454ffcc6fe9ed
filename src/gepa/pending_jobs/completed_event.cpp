// The report of one runtime job executed inline: its completion fields, the
// proposer round or rollout transitions it leaves in the transition log, and
// the throughput warning that follows a slow rollout job.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gepa/machines/machines.hpp"
#include "gepa/pending_jobs.hpp"
#include "platform/base/numbers.hpp"

namespace quarn_gepa::pending_jobs {

namespace json = quarn_optimizer_platform::json;
using machines::ProposerRoundEntity;
using machines::ProposerRoundState;
using machines::ProposerRoundTrigger;
using machines::RolloutEntity;
using machines::RolloutState;
using machines::RolloutTrigger;

namespace {

// Ceiling for unsigned values and times that must fit a signed 64-bit integer.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// A generation above the signed range is held at its top instead of turning negative. A missing
// generation stays missing.
std::optional<std::int64_t> clamped_generation(std::optional<std::uint64_t> generation) {
  if (!generation) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*generation, kMaxI64));
}

using quarn_optimizer_platform::numbers::saturating_add;

// Folds an absent key, a value that is not a string and a payload that is not an object into one
// null. The common fields then leave the key out, while the proposer metadata writes the null.
Json text_or_null(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(std::string(key));
  if (found == payload.end() || !found->is_string()) return nullptr;
  return *found;
}

// Per-candidate usage of one job, as "candidate_usage" reports it.
struct UsageBucket {
  // Empty means the cost is not known, which is reported differently from a cost of zero.
  std::optional<double> cost_usd;
  std::optional<std::string> model;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t calls = 0;
  std::uint64_t jobs = 0;
  double wall_seconds = 0.0;

  Json to_json() const {
    Json out = Json::object();
    out["model"] = json::optional_text(model);
    out["prompt_tokens"] = prompt_tokens;
    out["completion_tokens"] = completion_tokens;
    out["total_tokens"] = total_tokens;
    out["calls"] = calls;
    out["jobs"] = jobs;
    out["cost_usd"] = json::optional_number(cost_usd);
    out["wall_seconds"] = json::finite_or_null(wall_seconds);
    return out;
  }
};

// Runs before the fields of the job's own kind are added. The throughput warning later reads
// "wall_seconds" and "configured_rollout_workers" from this object by name, so renaming either key
// here means changing it there too.
void insert_common_fields(const GepaRunContext& context, const GepaRunState& state,
                          std::string_view job_id, const Json& job_payload, double wall_seconds,
                          Json& fields) {
  const auto& gepa = context.config.gepa;
  const auto& adaptive_config = gepa.pipeline.adaptive_rollout_concurrency;
  const auto& adaptive_state = state.cursor.pipeline_state.adaptive_rollout_concurrency;
  fields["job_id"] = std::string(job_id);
  for (const char* key : {"runtime_effect_id", "effect_kind", "lane"}) {
    Json value = text_or_null(job_payload, key);
    if (!value.is_null()) fields[key] = std::move(value);
  }
  std::uint64_t workers = gepa.pipeline.workers.rollout;
  if (adaptive_config.enabled) {
    // The upper bound is raised to at least the minimum because std::clamp is undefined when its
    // bounds are reversed. With min 4, max 2 and a current limit of 9, the bounds become 4 and 4
    // and the result is 4.
    workers = std::clamp(adaptive_state.current_limit, adaptive_config.min,
                         std::max(adaptive_config.min, adaptive_config.max));
  }
  // The warning scales its expected rate by this number, so it is kept at 1 or more.
  workers = std::max<std::uint64_t>(workers, 1);
  // This is the limit in force after the adaptive choice and the clamp; the next field keeps the
  // plain configured number. With 8 configured and an adaptive limit of 3 within its bounds, they
  // read 3 and 8.
  fields["configured_rollout_workers"] = workers;
  fields["static_rollout_workers"] = gepa.pipeline.workers.rollout;
  Json adaptive = Json::object();
  adaptive["enabled"] = adaptive_config.enabled;
  // Reports the clamped limit, which can differ from the one held in the pipeline state.
  adaptive["current_limit"] = workers;
  adaptive["initial"] = adaptive_config.initial;
  adaptive["min"] = adaptive_config.min;
  adaptive["max"] = adaptive_config.max;
  adaptive["increase_step"] = adaptive_config.increase_step;
  adaptive["decrease_step"] = adaptive_config.decrease_step;
  adaptive["increase_after_successes"] = adaptive_config.increase_after_successes;
  adaptive["successes_since_adjustment"] = adaptive_state.successes_since_adjustment;
  adaptive["completed_rollouts"] = adaptive_state.completed_rollouts;
  adaptive["overload_count"] = adaptive_state.overload_count;
  adaptive["last_adjustment"] =
      adaptive_state.last_adjustment
          ? quarn_optimizer_platform::record::write_record(*adaptive_state.last_adjustment)
          : Json(nullptr);
  fields["adaptive_rollout_concurrency"] = std::move(adaptive);
  fields["rollout_submission_mode"] = gepa.rollout_submission_mode;
  // These keys are absent, not null, when no evaluation is active.
  if (state.active_evaluation) {
    fields["generation"] = state.active_evaluation->generation;
    fields["active_stage"] = state.active_evaluation->stage;
    fields["proposal_index"] = state.active_evaluation->proposal_index;
  }
  fields["wall_seconds"] = json::finite_or_null(wall_seconds);
}

// Writes the round's path into the transition log: requested, dispatched, generating, returned,
// parsed or failed, closed. The order of the moves is the order of the states, and each carries
// the same metadata, generation and parent.
Status record_proposer_round(GepaRunContext& context, const GepaRunState& state,
                             std::string_view job_id, const Json& job_payload,
                             double wall_seconds, const runtime::RuntimeProposerOutcome& outcome) {
  const auto& proposer = context.config.proposer;
  Json metadata = Json::object();
  metadata["job_id"] = std::string(job_id);
  metadata["runtime_effect_id"] = text_or_null(job_payload, "runtime_effect_id");
  metadata["runtime_kind"] = "proposer";
  metadata["model"] = json::optional_text(proposer.model);
  metadata["provider"] = proposer.provider;
  metadata["backend"] = outcome.backend;
  metadata["proposal_count"] = outcome.proposals.size();
  metadata["wall_seconds"] = json::finite_or_null(wall_seconds);
  metadata["cost_usd"] = json::optional_number(outcome.reported_cost_usd);
  metadata["usage"] = outcome.usage.to_json();

  std::optional<std::int64_t> generation;
  std::optional<std::string> parent_id;
  if (state.active_evaluation) {
    generation = clamped_generation(state.active_evaluation->generation);
    parent_id = state.active_evaluation->candidate_id;
  }
  // The job id serves as the round's entity id, so one job has one round. The lambda holds
  // references to the locals above, which must be complete before the first move.
  const auto move = [&](ProposerRoundState to, ProposerRoundTrigger trigger) -> Status {
    return context.transitions.transition_entity_once_at<ProposerRoundEntity>(
        std::nullopt, job_id, to, trigger, generation, parent_id, metadata);
  };
  // A round the log already knows has had its opening recorded, so only the closing moves follow.
  // For an unknown one the three opening moves are filled in first, so that the return does not
  // stand without a beginning.
  QUARN_TRY(auto latest, context.transitions.latest_state(ProposerRoundEntity::kEntityType, job_id));
  if (!latest) {
    QUARN_CHECK(move(ProposerRoundState::Requested, ProposerRoundTrigger::Requested));
    QUARN_CHECK(move(ProposerRoundState::Dispatched, ProposerRoundTrigger::Dispatched));
    QUARN_CHECK(move(ProposerRoundState::Generating, ProposerRoundTrigger::GenerationStarted));
  }
  QUARN_CHECK(move(ProposerRoundState::Returned, ProposerRoundTrigger::GenerationReturned));
  // A parse counts as good when it left at least one proposal. An empty list is logged as a failed
  // parse, and the round is closed either way.
  if (!outcome.proposals.empty()) {
    QUARN_CHECK(move(ProposerRoundState::ParsedOk, ProposerRoundTrigger::Parsed));
  } else {
    QUARN_CHECK(move(ProposerRoundState::ParseFailed, ProposerRoundTrigger::ParseFailed));
  }
  return move(ProposerRoundState::Closed, ProposerRoundTrigger::Closed);
}

void insert_proposer_fields(const GepaRunContext& context, double wall_seconds,
                            const runtime::RuntimeProposerOutcome& outcome, Json& fields) {
  const auto& proposer = context.config.proposer;
  fields["runtime_kind"] = "proposer";
  fields["model"] = json::optional_text(proposer.model);
  fields["provider"] = proposer.provider;
  fields["proposal_count"] = outcome.proposals.size();
  fields["backend"] = outcome.backend;
  fields["cache_hit"] = outcome.cache_hit;
  std::optional<double> cost = outcome.reported_cost_usd;
  // Without a reported cost the configured estimate is used, so "cost_usd" here can be a figure
  // nobody was billed. The transition metadata keeps only the reported cost.
  if (!cost) cost = context.config.gepa.proposer_estimated_cost_usd;
  fields["cost_usd"] = json::optional_number(cost);
  std::string cost_source = outcome.reported_cost_usd ? "provider_reported"
                                                      : "configured_reservation_ceiling";
  // A text "cost_source" inside the response's usage replaces the label chosen above but leaves
  // the amount alone. With no reported cost and such a text present, the event shows the
  // configured estimate under the response's label.
  if (outcome.response.is_object()) {
    const Json* reported = nullptr;
    if (auto usage = outcome.response.find("usage");
        usage != outcome.response.end() && usage->is_object()) {
      if (auto source = usage->find("cost_source"); source != usage->end()) reported = &*source;
    }
    if (reported != nullptr && reported->is_string()) cost_source = reported->get<std::string>();
  }
  fields["cost_source"] = cost_source;
  fields["usage"] = outcome.usage.to_json();
  fields["total_tokens"] = outcome.usage.total_tokens;
  insert_token_throughput_fields(fields, outcome.usage.total_tokens, wall_seconds);
}

// Taken from the evaluation active when the job completes, not from the job's payload.
std::optional<std::uint64_t> active_generation(const GepaRunState& state) {
  if (!state.active_evaluation) return std::nullopt;
  return state.active_evaluation->generation;
}

// Maps one rollout outcome to a span. Every rollout of a job gets the same end time, and its start
// is worked out backwards from its dispatch time. When no dispatch time was measured the whole
// job's wall time is used, so a 12 second job gives a 12 second span.
Status record_span(const quarn_optimizer_platform::fsm::TransitionBatch& batch,
                   const GepaRunContext& context, const GepaRunState& state,
                   std::string_view job_id, const Json& job_payload, double wall_seconds,
                   const runtime::RuntimeRolloutOutcome& rollout, std::uint64_t index,
                   std::int64_t now_unix_ms) {
  RolloutSpanInput span;
  // Only a pointer is kept, which is enough because the span is used up before this call returns.
  span.job_payload = &job_payload;
  span.index = index;
  span.candidate_id = rollout.candidate_id;
  span.stage = rollout.stage;
  span.example_id = rollout.example_id;
  span.cache_hit = rollout.cache_hit;
  span.usage = rollout.usage.to_json();
  span.end_unix_ms = now_unix_ms;
  return record_rollout_transition_span(batch, context.config.policy.model,
                                        active_generation(state), job_id,
                                        rollout.dispatch_wall_seconds.value_or(wall_seconds),
                                        wall_seconds, rollout.reported_cost_usd, span);
}

// Commits the rollout's span first and then fills the fields, so a refused span stops the
// completion event too. The usage bucket has the same shape as in a batch, with one call and one
// job.
Status insert_rollout_fields(GepaRunContext& context, const GepaRunState& state,
                             std::string_view job_id, const Json& job_payload,
                             double wall_seconds, const runtime::RuntimeRolloutOutcome& rollout,
                             std::int64_t now_unix_ms, Json& fields) {
  {
    QUARN_TRY(auto batch, context.transitions.begin_batch());
    QUARN_CHECK(record_span(batch, context, state, job_id, job_payload, wall_seconds, rollout, 0,
                            now_unix_ms));
    QUARN_CHECK(batch.commit());
  }
  const std::string& model = context.config.policy.model;
  UsageBucket bucket;
  bucket.cost_usd = rollout.reported_cost_usd;
  bucket.model = model;
  bucket.prompt_tokens = rollout.usage.prompt_tokens;
  bucket.completion_tokens = rollout.usage.completion_tokens;
  bucket.total_tokens = rollout.usage.total_tokens;
  bucket.calls = 1;
  bucket.jobs = 1;
  bucket.wall_seconds = rollout.dispatch_wall_seconds.value_or(wall_seconds);

  const std::uint64_t hits = rollout.cache_hit ? 1 : 0;
  fields["runtime_kind"] = "rollout";
  fields["model"] = model;
  fields["stage"] = rollout.stage;
  fields["candidate_id"] = rollout.candidate_id;
  fields["example_id"] = rollout.example_id;
  fields["rollout_count"] = 1;
  fields["cache_hits"] = hits;
  fields["cache_misses"] = 1 - hits;
  // With a single rollout the average is simply the job's wall time.
  fields["avg_wall_seconds_per_rollout"] = json::finite_or_null(wall_seconds);
  fields["cost_usd"] = json::optional_number(rollout.reported_cost_usd);
  fields["usage"] = rollout.usage.to_json();
  fields["total_tokens"] = rollout.usage.total_tokens;
  insert_token_throughput_fields(fields, rollout.usage.total_tokens, wall_seconds);
  Json usage_by_candidate = Json::object();
  usage_by_candidate[rollout.candidate_id] = bucket.to_json();
  fields["candidate_usage"] = std::move(usage_by_candidate);
  // Depends on a dispatch time being present, not on the cache flag. One rollout on its own has a
  // concurrency of 1 by definition.
  if (rollout.dispatch_wall_seconds) {
    const double dispatch = *rollout.dispatch_wall_seconds;
    fields["uncached_dispatch_wall_seconds"] = json::finite_or_null(dispatch);
    fields["uncached_latency_max_seconds"] = json::finite_or_null(dispatch);
    fields["estimated_effective_concurrency"] = 1.0;
  }
  return {};
}

// Position round((n - 1) q), halves away from zero, within the list.
double percentile(const std::vector<double>& sorted, double q) {
  // Picks an element without interpolating. For 10 values, q 0.5 gives round(4.5) = 5, the sixth
  // value, and q 0.95 gives round(8.55) = 9, the last. The list must be sorted and not empty,
  // since the size less one would wrap at zero; the caller tests for that.
  const double position = std::round(static_cast<double>(sorted.size() - 1) * q);
  std::size_t index = 0;
  if (position > 0.0) {
    // Converting a double beyond the range of size_t is undefined, so it is capped before the
    // cast. The later min brings the index back within the list.
    index = position >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                ? std::numeric_limits<std::size_t>::max()
                : static_cast<std::size_t>(position);
  }
  return sorted[std::min(index, sorted.size() - 1)];
}

// Logs the spans, then gathers totals in one pass over the outcomes, then writes the fields.
// Failed rollouts appear only by count, by example id and in the unknown cost; the other totals
// cover the outcomes alone.
Status insert_rollout_batch_fields(GepaRunContext& context, const GepaRunState& state,
                                   std::string_view job_id, const Json& job_payload,
                                   double wall_seconds,
                                   const runtime::RuntimeRolloutBatchOutcome& batch,
                                   std::int64_t now_unix_ms, Json& fields) {
  // The spans of every rollout of the job go into the log in one
  // transaction: all of them or, when one is refused, none.
  {
    QUARN_TRY(auto spans, context.transitions.begin_batch());
    for (std::size_t index = 0; index < batch.outcomes.size(); ++index) {
      // A rollout's position in the outcomes names its span, so their order decides which rollout
      // meets which logged span when a job runs again.
      QUARN_CHECK(record_span(spans, context, state, job_id, job_payload, wall_seconds,
                              batch.outcomes[index], index, now_unix_ms));
    }
    QUARN_CHECK(spans.commit());
  }
  const std::string& model = context.config.policy.model;
  engine::UsageTotals usage;
  // Starts with one empty cost for each failure, and the outcomes' costs are added behind them. A
  // single failure therefore makes the batch's cost unknown, since what the failed call cost was
  // not reported.
  std::vector<std::optional<double>> costs(batch.failures.size());
  std::uint64_t hits = 0;
  std::vector<double> uncached;
  std::set<std::string> candidate_ids;
  std::map<std::string, UsageBucket> buckets;
  std::map<std::string, std::uint64_t> stages;
  std::optional<std::uint64_t> max_chunk_index;
  std::uint64_t max_chunk_size = 0;
  for (const auto& outcome : batch.outcomes) {
    engine::UsageTotals::merge(usage, outcome.usage);
    costs.push_back(outcome.reported_cost_usd);
    // A miss without a dispatch time counts as a miss but adds nothing to the latencies, so there
    // can be fewer latencies than misses.
    if (outcome.cache_hit) {
      ++hits;
    } else if (outcome.dispatch_wall_seconds) {
      uncached.push_back(*outcome.dispatch_wall_seconds);
    }
    candidate_ids.insert(outcome.candidate_id);
    UsageBucket& bucket = buckets[outcome.candidate_id];
    if (!bucket.model) bucket.model = model;
    bucket.prompt_tokens += outcome.usage.prompt_tokens;
    bucket.completion_tokens += outcome.usage.completion_tokens;
    bucket.total_tokens += outcome.usage.total_tokens;
    // Read before the count goes up, because an empty cost is ambiguous: it may mean nothing added
    // yet or already unknown. Costs of 0.02, none and 0.03 leave the bucket unknown: the second
    // clears it, and the third cannot start it again.
    const bool first_call = bucket.calls == 0;
    bucket.calls = saturating_add(bucket.calls, 1);
    if (first_call) {
      bucket.cost_usd = outcome.reported_cost_usd;
    } else if (bucket.cost_usd && outcome.reported_cost_usd) {
      bucket.cost_usd = *bucket.cost_usd + *outcome.reported_cost_usd;
    } else {
      bucket.cost_usd.reset();
    }
    // A missing dispatch time adds nothing here, unlike the single rollout, which falls back to
    // the job's wall time. Using that for each rollout would count the same seconds many times.
    bucket.wall_seconds += outcome.dispatch_wall_seconds.value_or(0.0);
    ++stages[outcome.stage];
    if (outcome.dispatch_chunk_index) {
      max_chunk_index = std::max(max_chunk_index.value_or(0), *outcome.dispatch_chunk_index);
    }
    if (outcome.dispatch_chunk_size) {
      max_chunk_size = std::max(max_chunk_size, *outcome.dispatch_chunk_size);
    }
  }
  // The whole batch is one job, so each candidate in it gets one job however many calls it made.
  for (auto& [id, bucket] : buckets) bucket.jobs = saturating_add(bucket.jobs, 1);
  const std::uint64_t rollout_count = batch.outcomes.size();
  // Guards the unsigned subtraction against wrapping below zero.
  const std::uint64_t misses = rollout_count > hits ? rollout_count - hits : 0;
  // Values that do not compare count as equal, so NaN stays where it was.
  std::stable_sort(uncached.begin(), uncached.end(),
                   [](double a, double b) { return a < b; });

  fields["runtime_kind"] = "rollout_batch";
  fields["failed_rollout_count"] = batch.failures.size();
  Json failed_examples = Json::array();
  for (const auto& failure : batch.failures) failed_examples.push_back(failure.example_id);
  fields["failed_example_ids"] = std::move(failed_examples);
  fields["model"] = model;
  fields["rollout_count"] = rollout_count;
  fields["candidate_count"] = candidate_ids.size();
  fields["candidate_ids"] = json::array_of(candidate_ids);
  // Written only when the whole batch shares one stage. For a mixed batch the counts under
  // "stages" tell them apart.
  if (stages.size() == 1) fields["stage"] = stages.begin()->first;
  Json stage_counts = Json::object();
  for (const auto& [stage, count] : stages) stage_counts[stage] = count;
  fields["stages"] = std::move(stage_counts);
  fields["cache_hits"] = hits;
  fields["cache_misses"] = misses;
  if (rollout_count > 0) {
    fields["avg_wall_seconds_per_rollout"] =
        json::finite_or_null(wall_seconds / static_cast<double>(rollout_count));
  }
  // The total is given only when each cost is present, finite and not negative; otherwise it is
  // null rather than a partial sum. Two outcomes at 0.01 and 0.02 give 0.03, but one failure
  // beside them gives null. An empty batch has no known cost either.
  bool every_cost_known = !costs.empty();
  double cost_sum = 0.0;
  for (const auto& cost : costs) {
    if (!cost || !std::isfinite(*cost) || *cost < 0.0) {
      every_cost_known = false;
      break;
    }
    cost_sum += *cost;
  }
  fields["cost_usd"] = every_cost_known ? json::finite_or_null(cost_sum) : Json(nullptr);
  fields["usage"] = usage.to_json();
  fields["total_tokens"] = usage.total_tokens;
  insert_token_throughput_fields(fields, usage.total_tokens, wall_seconds);
  Json usage_by_candidate = Json::object();
  for (const auto& [id, bucket] : buckets) usage_by_candidate[id] = bucket.to_json();
  fields["candidate_usage"] = std::move(usage_by_candidate);

  // When no dispatch was timed, as when the cache answered everything, the latency, concurrency
  // and chunk fields are all left out.
  if (!uncached.empty()) {
    double serial = 0.0;
    for (double value : uncached) serial += value;
    fields["uncached_latency_p50_seconds"] = json::finite_or_null(percentile(uncached, 0.5));
    fields["uncached_latency_p95_seconds"] = json::finite_or_null(percentile(uncached, 0.95));
    // The last element is the maximum because the list was sorted above.
    fields["uncached_latency_max_seconds"] = json::finite_or_null(uncached.back());
    fields["estimated_serial_wall_seconds"] = json::finite_or_null(serial);
    // Dispatch time added up over elapsed time estimates how many rollouts ran at once: eight of 5
    // seconds each in a 10 second job give 40 / 10 = 4.
    fields["estimated_effective_concurrency"] =
        wall_seconds > 0.0 ? json::finite_or_null(serial / wall_seconds) : Json(0.0);
    fields["max_dispatch_chunk_size"] = max_chunk_size;
    // The count is taken as the highest chunk index plus one, which relies on indexes starting at
    // 0: a highest index of 3 gives 4 chunks.
    if (max_chunk_index) fields["dispatch_chunk_count"] = saturating_add(*max_chunk_index, 1);
  }
  return {};
}

// The unsigned form is tried first so that a value above the signed range is read whole. Negative
// numbers, floating values such as 3.0 and null all give nothing.
std::optional<std::uint64_t> non_negative_integer(const Json& fields, std::string_view key) {
  const auto found = fields.find(std::string(key));
  if (found == fields.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// Takes integers and floating values alike. A null, as written for a figure that is not finite,
// reads as missing.
std::optional<double> number_member(const Json& fields, std::string_view key) {
  const auto found = fields.find(std::string(key));
  if (found == fields.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

}  // namespace

// Drops anything below a millisecond: 1.234567 seconds gives 1 * 1000 + 234 = 1234. A time before
// the epoch becomes 0.
std::int64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  // Keeps the multiplication by 1000 from wrapping. At exactly this many seconds the added
  // milliseconds can still pass the signed limit, which the min below catches.
  if (whole > static_cast<std::uint64_t>(kMaxI64 / 1000)) return kMaxI64;
  const std::uint64_t millis = whole * 1000 + static_cast<std::uint64_t>(nanos / 1'000'000);
  return static_cast<std::int64_t>(std::min<std::uint64_t>(millis, kMaxI64));
}

// Leaves both keys out when there are no tokens or no usable duration, so a reader never sees a
// rate of zero or infinity from a bad division. For 3000 tokens in 20 seconds it writes 150 a
// second and 9000 a minute.
void insert_token_throughput_fields(Json& fields, std::uint64_t tokens, double seconds) {
  if (tokens == 0 || !std::isfinite(seconds) || seconds <= 0.0) return;
  const double per_second = static_cast<double>(tokens) / seconds;
  fields["tokens_per_second"] = json::finite_or_null(per_second);
  fields["tokens_per_minute"] = json::finite_or_null(per_second * 60.0);
}

// Building the fields also writes to the transition log, so this is not a plain read. The common
// fields go in first and the branch for the kind of outcome adds its own; an error while logging
// returns without any fields.
Result<Json> runtime_job_completed_fields(GepaRunContext& context, const GepaRunState& state,
                                          std::string_view job_id, const Json& job_payload,
                                          double wall_seconds,
                                          const runtime::RuntimeEffectOutcome& outcome,
                                          std::int64_t now_unix_ms) {
  Json fields = Json::object();
  insert_common_fields(context, state, job_id, job_payload, wall_seconds, fields);
  if (const auto* proposer = std::get_if<runtime::RuntimeProposerOutcome>(&outcome)) {
    QUARN_CHECK(record_proposer_round(context, state, job_id, job_payload, wall_seconds, *proposer));
    insert_proposer_fields(context, wall_seconds, *proposer, fields);
  } else if (const auto* rollout = std::get_if<runtime::RuntimeRolloutOutcome>(&outcome)) {
    QUARN_CHECK(insert_rollout_fields(context, state, job_id, job_payload, wall_seconds, *rollout,
                                      now_unix_ms, fields));
  } else {
    // The last branch takes for granted that the outcome is a batch. If the variant held some
    // further kind, std::get would throw, so a new kind needs its own branch above.
    QUARN_CHECK(insert_rollout_batch_fields(
        context, state, job_id, job_payload, wall_seconds,
        std::get<runtime::RuntimeRolloutBatchOutcome>(outcome), now_unix_ms, fields));
  }
  return fields;
}

// Logs the transitions, emits the completion event and then the warning if there is one. The order
// matters to a reader of the events: a warning follows the completion it speaks of.
Status emit_runtime_job_completed_event(GepaRunContext& context, const GepaRunState& state,
                                        std::string_view job_id, const Json& job_payload,
                                        double wall_seconds,
                                        const runtime::RuntimeEffectOutcome& outcome) {
  // The clock is read once, so all the spans of the job end at the same millisecond.
  const std::int64_t now = unix_millis(context.services.clock->now());
  QUARN_TRY(Json fields, runtime_job_completed_fields(context, state, job_id, job_payload,
                                                      wall_seconds, outcome, now));
  // Must be worked out before the emit below, which moves the fields away.
  std::optional<Json> warning = runtime_throughput_warning_fields(fields);
  QUARN_CHECK(context.events.emit("runtime.job.completed", "Runtime job completed",
                                  std::move(fields)));
  if (warning) {
    QUARN_CHECK(context.events.emit("runtime.throughput.warning",
                                    "Runtime throughput lower than expected", std::move(*warning)));
  }
  return {};
}

// ---- Rollout transition spans ----

std::int64_t rollout_span_duration_ms(double dispatch_seconds) {
  // An unknown or zero duration still gets one millisecond, so a span's start lies before its end.
  // The same floor applies after rounding: 0.0004 seconds rounds to 0 and becomes 1, while 2.5
  // seconds gives 2500.
  if (!std::isfinite(dispatch_seconds) || dispatch_seconds <= 0.0) return 1;
  const double millis = std::round(dispatch_seconds * 1000.0);
  // The literal is 2 to the power 63, the first double past the signed range. Casting it or
  // anything larger would be undefined, so the limit is returned instead.
  if (millis >= 9.2233720368547758e18) return kMaxI64;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(millis));
}

// Job "j" with index 3 gives "j:rollout:0003". The padding is only a minimum width, so an index of
// 10000 or more stays distinct but no longer sorts as text in number order.
std::string rollout_span_entity_id(std::string_view job_id, std::uint64_t index) {
  return fmt::format("{}:rollout:{:04}", job_id, index);
}

std::string rollout_span_metadata_text(std::string_view model, std::string_view job_id,
                                       double dispatch_seconds, double job_wall_seconds,
                                       std::optional<double> cost_usd,
                                       const RolloutSpanInput& rollout) {
  // The members in key order, as the compact text of the object has them.
  std::string out;
  // An estimate that spares most regrowth; longer text still fits because the string grows as
  // needed.
  out.reserve(256 + job_id.size() + rollout.candidate_id.size() + rollout.example_id.size());
  out += "{\"cache_hit\":";
  out += rollout.cache_hit ? "true" : "false";
  out += ",\"candidate_id\":";
  // Ids, names and stages go through quoting so that a quote or backslash in them cannot break the
  // hand-built text. Only the fixed keys are written raw.
  json::append_quoted(out, rollout.candidate_id);
  out += ",\"cost_usd\":";
  json::append_compact(out, json::optional_number(cost_usd));
  out += ",\"dispatch_wall_seconds\":";
  json::append_compact(out, json::finite_or_null(dispatch_seconds));
  out += ",\"example_id\":";
  json::append_quoted(out, rollout.example_id);
  out += ",\"job_id\":";
  json::append_quoted(out, job_id);
  out += ",\"job_wall_seconds\":";
  json::append_compact(out, json::finite_or_null(job_wall_seconds));
  out += ",\"model\":";
  json::append_quoted(out, model);
  out += ",\"runtime_effect_id\":";
  // Stays null unless the payload is an object holding the id as text, and then the literal null
  // is written, so the key is there in either case.
  const Json* effect_id = nullptr;
  if (rollout.job_payload != nullptr && rollout.job_payload->is_object()) {
    const auto found = rollout.job_payload->find("runtime_effect_id");
    if (found != rollout.job_payload->end() && found->is_string()) effect_id = &*found;
  }
  if (effect_id != nullptr) {
    json::append_quoted(out, effect_id->get_ref<const std::string&>());
  } else {
    out += "null";
  }
  out += ",\"stage\":";
  json::append_quoted(out, rollout.stage);
  out += ",\"usage\":";
  json::append_compact(out, rollout.usage);
  out += '}';
  return out;
}

// Adds the moves to a batch the caller owns and does not commit it. That lets a job of many
// rollouts put all its spans into one transaction.
Status record_rollout_transition_span(const quarn_optimizer_platform::fsm::TransitionBatch& batch,
                                      std::string_view model,
                                      std::optional<std::uint64_t> generation,
                                      std::string_view job_id, double dispatch_seconds,
                                      double job_wall_seconds, std::optional<double> cost_usd,
                                      const RolloutSpanInput& rollout) {
  // Only the dispatch time sets the span's length. The job's wall time goes into the metadata
  // alone.
  const std::int64_t duration = rollout_span_duration_ms(dispatch_seconds);
  // Saturates rather than wrapping for an end time near the bottom of the range.
  const std::int64_t start = rollout.end_unix_ms < std::numeric_limits<std::int64_t>::min() + duration
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : rollout.end_unix_ms - duration;
  const std::string entity_id = rollout_span_entity_id(job_id, rollout.index);
  const auto row_generation = clamped_generation(generation);
  // The span's rows share their metadata, written once for all of them.
  const std::string metadata_text = rollout_span_metadata_text(
      model, job_id, dispatch_seconds, job_wall_seconds, cost_usd, rollout);
  using Move = quarn_optimizer_platform::fsm::EntityMove<RolloutEntity>;
  // A cached rollout goes from queued straight to cached; the third move is an empty filler for
  // the array's fixed size and is cut off by the length of 2 passed below. Otherwise queued and
  // running share the start time, since no separate waiting time is given. A span ending at 10000
  // that took 2500 ms is queued and running at 7500 and completed at 10000.
  const std::array<Move, 3> moves =
      rollout.cache_hit
          ? std::array<Move, 3>{Move{start, RolloutState::Queued, RolloutTrigger::Scheduled},
                                Move{rollout.end_unix_ms, RolloutState::Cached,
                                     RolloutTrigger::CacheHit},
                                Move{}}
          : std::array<Move, 3>{Move{start, RolloutState::Queued, RolloutTrigger::Scheduled},
                                Move{start, RolloutState::Running, RolloutTrigger::Started},
                                Move{rollout.end_unix_ms, RolloutState::Completed,
                                     RolloutTrigger::Succeeded}};
  // A span the log holds to its end was written by a job that runs again
  // after a kill cut its completion's commit, its rows now read back from
  // the request cache: the end the answer was paid for stands.
  return batch.transition_entity_once_each_at<RolloutEntity>(
      entity_id, std::span<const Move>(moves.data(), rollout.cache_hit ? 2 : 3), row_generation,
      rollout.candidate_id, metadata_text, &RolloutEntity::ended);
}

// For a single span outside any batch: opens its own transaction, takes the model from the
// configuration and commits. An error on the way returns before the commit.
Status record_rollout_transition_span(GepaRunContext& context,
                                      std::optional<std::uint64_t> generation,
                                      std::string_view job_id, double dispatch_seconds,
                                      double job_wall_seconds, std::optional<double> cost_usd,
                                      const RolloutSpanInput& rollout) {
  QUARN_TRY(auto batch, context.transitions.begin_batch());
  QUARN_CHECK(record_rollout_transition_span(batch, context.config.policy.model, generation,
                                             job_id, dispatch_seconds, job_wall_seconds,
                                             cost_usd, rollout));
  return batch.commit();
}

// ---- Runtime throughput warning ----

std::string rollout_throughput_diagnostic(std::optional<double> effective_concurrency,
                                          double workers) {
  // No estimate means no dispatch was timed, so the message names only general causes.
  if (!effective_concurrency) {
    return "rollout throughput is low for the configured worker count; check container "
           "semaphore, provider throttling, or synchronous container bottlenecks";
  }
  // Below a quarter of the workers, the slots were not being filled, and the message points at
  // what holds rollouts back. With 16 workers the line is 4.0: an estimate of 3.9 is put down to
  // low concurrency, and 4.0 falls through to the message about slow calls.
  if (*effective_concurrency < workers * 0.25) {
    return fmt::format(
        "rollout throughput is low and estimated effective concurrency is {:.1f} vs configured "
        "workers {}; check container semaphore, provider throttling, synchronous container "
        "bottlenecks, or rollout chunking",
        *effective_concurrency, workers);
  }
  return fmt::format(
      "rollout throughput is low despite estimated effective concurrency {:.1f} vs configured "
      "workers {}; likely high per-rollout provider latency or provider throttling",
      *effective_concurrency, workers);
}

// Works from the finished completion fields alone, so the key names here must match the ones the
// functions above insert. Proposer jobs and fields without a runtime kind give no warning.
std::optional<Json> runtime_throughput_warning_fields(const Json& completion_fields) {
  if (!completion_fields.is_object()) return std::nullopt;
  const auto kind = completion_fields.find("runtime_kind");
  if (kind == completion_fields.end() || !kind->is_string()) return std::nullopt;
  if (*kind != "rollout" && *kind != "rollout_batch") return std::nullopt;
  // Cached rollouts say nothing about how fast the workers are, so only misses are counted. A
  // missing count reads as 0, which ends in no warning.
  const std::uint64_t misses = non_negative_integer(completion_fields, "cache_misses").value_or(0);
  const double wall = number_member(completion_fields, "wall_seconds").value_or(0.0);
  const std::uint64_t workers = std::max<std::uint64_t>(
      1, non_negative_integer(completion_fields, "configured_rollout_workers").value_or(1));
  // Written as a negated comparison so that NaN is turned away along with short jobs. Fewer misses
  // than workers could not have kept all of them busy, so a low rate would prove nothing.
  if (!(wall > 10.0) || misses < workers) return std::nullopt;
  const double observed = static_cast<double>(misses) / wall;
  // The floor is 0.05 uncached rollouts a second for each worker, or one every 20 seconds. With 16
  // workers that is 0.8 a second: 40 misses in 100 seconds give 0.4 and a warning, while 90 give
  // 0.9 and none.
  const double expected_min = static_cast<double>(workers) * 0.05;
  if (observed >= expected_min) return std::nullopt;

  Json warning = Json::object();
  for (const char* key :
       {"runtime_kind", "stage", "rollout_count", "cache_hits", "cache_misses", "wall_seconds",
        "configured_rollout_workers", "rollout_submission_mode", "job_id", "generation",
        "uncached_latency_p50_seconds", "uncached_latency_p95_seconds",
        "uncached_latency_max_seconds", "estimated_serial_wall_seconds",
        "estimated_effective_concurrency", "dispatch_chunk_count", "max_dispatch_chunk_size"}) {
    // Keys the job did not have are left out rather than set to null. A single rollout, for
    // instance, has no percentiles or chunk counts to copy.
    if (auto found = completion_fields.find(key); found != completion_fields.end()) {
      warning[key] = *found;
    }
  }
  warning["observed_uncached_rollouts_per_second"] = json::finite_or_null(observed);
  warning["expected_min_uncached_rollouts_per_second"] = json::finite_or_null(expected_min);
  // The estimate is read back from the fields, so a job without one gets the general message.
  warning["diagnostic"] = rollout_throughput_diagnostic(
      number_member(completion_fields, "estimated_effective_concurrency"),
      static_cast<double>(workers));
  return warning;
}

}  // namespace quarn_gepa::pending_jobs
