/*
 * Folds completed runtime job events into usage totals per role and per candidate. Each such event
 * goes by its `runtime_kind` to the proposer or the policy bucket, and other kinds are skipped; a
 * rollout event's `candidate_usage` entries also go to candidate buckets, a second view of the
 * same event rather than spend to add on top. Token, call and job counters saturate instead of
 * wrapping. Within a bucket the cost must be added before the job count, since a count of zero
 * marks the first contribution.
 */
#include "gepa/run/projections.hpp"

#include <limits>
#include <optional>
#include <string>

#include "platform/base/numbers.hpp"

namespace quarn_gepa {

namespace {

using quarn_optimizer_platform::json::finite_or_null;

constexpr std::string_view kRuntimeJobCompletedEvent = "runtime.job.completed";

using quarn_optimizer_platform::numbers::saturating_add;

// The pointer leads into `object`, which must outlive it. A key present with a JSON null still
// gives a pointer, not nullptr, so callers check the type themselves.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A JSON integer from 0 to 2^64 - 1.
std::optional<std::uint64_t> whole_number(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return quarn_optimizer_platform::json::non_negative_integer(*value);
}

std::optional<double> number(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// p + c, or the larger reported total: `total_tokens`, else `totalTokens`.
std::uint64_t usage_total(const Json& usage, std::uint64_t counted) {
  // With 100 prompt and 20 completion tokens counted, a reported 150 gives 150 and a reported 90
  // gives 120. The second spelling is read only when the first is missing or not a whole number.
  std::optional<std::uint64_t> reported = whole_number(usage, "total_tokens");
  if (!reported.has_value()) reported = whole_number(usage, "totalTokens");
  return reported.has_value() && *reported > counted ? *reported : counted;
}

void take_model(RuntimeUsageBucket& bucket, const Json& source) {
  if (bucket.model.has_value()) return;
  const Json* model = member(source, "model");
  if (model != nullptr && model->is_string()) bucket.model = model->get<std::string>();
}

// One unusable contribution leaves the cost unknown for good: a sum that
// silently skipped a job would understate what the run cost.
void add_cost(RuntimeUsageBucket& bucket, std::optional<double> contribution) {
  // NaN fails the comparison, so it counts as unusable like a missing or negative cost.
  const bool usable = contribution.has_value() && *contribution >= 0.0;
  // The first contribution is stored, not added. For three job records costing 0.02, nothing
  // stated and 0.03, the cost goes 0.02, unknown, unknown: the last branch also catches a usable
  // value that follows an unknown one.
  if (bucket.jobs == 0) {
    bucket.cost_usd = usable ? contribution : std::nullopt;
  } else if (bucket.cost_usd.has_value() && usable) {
    *bucket.cost_usd += *contribution;
  } else {
    bucket.cost_usd = std::nullopt;
  }
}

}  // namespace

void RuntimeUsageBucket::add_record(const Json& fields) {
  take_model(*this, fields);
  const Json* usage_member = member(fields, "usage");
  const Json usage = usage_member != nullptr ? *usage_member : Json(nullptr);
  const std::uint64_t prompt = engine::usage_prompt_tokens(usage);
  const std::uint64_t completion = engine::usage_completion_tokens(usage);
  prompt_tokens = saturating_add(prompt_tokens, prompt);
  completion_tokens = saturating_add(completion_tokens, completion);
  std::uint64_t total = usage_total(usage, saturating_add(prompt, completion));
  // The record's own total can only raise the figure, so it stays at least prompt plus completion.
  if (const auto own_total = whole_number(fields, "total_tokens");
      own_total.has_value() && *own_total > total) {
    total = *own_total;
  }
  total_tokens = saturating_add(total_tokens, total);
  add_cost(*this, number(fields, "cost_usd"));
  // A missing time adds nothing, unlike a missing cost, which makes the sum unknown.
  if (const auto wall = number(fields, "wall_seconds"); wall.has_value()) wall_seconds += *wall;
  jobs = saturating_add(jobs, 1);
}

// Token counts sit directly on the entry here, not under "usage", and one entry can stand for
// several jobs and calls, so both counts are read from it.
void RuntimeUsageBucket::add_candidate_entry(const Json& entry) {
  take_model(*this, entry);
  const std::uint64_t prompt = engine::usage_prompt_tokens(entry);
  const std::uint64_t completion = engine::usage_completion_tokens(entry);
  prompt_tokens = saturating_add(prompt_tokens, prompt);
  completion_tokens = saturating_add(completion_tokens, completion);
  total_tokens = saturating_add(total_tokens, usage_total(entry, saturating_add(prompt, completion)));
  if (const auto entry_calls = whole_number(entry, "calls"); entry_calls.has_value()) {
    calls = saturating_add(calls, *entry_calls);
  }
  add_cost(*this, number(entry, "cost_usd"));
  jobs = saturating_add(jobs, whole_number(entry, "jobs").value_or(0));
  if (const auto wall = number(entry, "wall_seconds"); wall.has_value()) wall_seconds += *wall;
}

Json RuntimeUsageBucket::to_json() const {
  Json value = Json::object();
  if (model.has_value()) value["model"] = *model;
  value["prompt_tokens"] = prompt_tokens;
  value["completion_tokens"] = completion_tokens;
  value["total_tokens"] = total_tokens;
  value["calls"] = calls;
  value["jobs"] = jobs;
  // Null means the cost is unknown, which a reader must not take for zero.
  value["cost_usd"] = cost_usd.has_value() ? finite_or_null(*cost_usd) : Json(nullptr);
  value["wall_seconds"] = finite_or_null(wall_seconds);
  return value;
}

Json RuntimeUsageSummary::to_json() const {
  Json candidate_buckets = Json::object();
  for (const auto& [candidate_id, bucket] : candidates) {
    candidate_buckets[candidate_id] = bucket.to_json();
  }
  Json value = Json::object();
  value["policy"] = policy.to_json();
  value["proposer"] = proposer.to_json();
  value["candidates"] = std::move(candidate_buckets);
  return value;
}

RuntimeUsageSummary runtime_usage_summary_from_events(
    const std::vector<quarn_optimizer_platform::events::EventStreamRecord>& events) {
  RuntimeUsageSummary summary;
  for (const auto& event : events) {
    if (event.event_type != kRuntimeJobCompletedEvent) continue;
    const Json* kind = member(event.fields, "runtime_kind");
    if (kind == nullptr || !kind->is_string()) continue;
    const auto& runtime_kind = kind->get_ref<const std::string&>();
    if (runtime_kind == "proposer") {
      summary.proposer.add_record(event.fields);
      summary.proposer.calls = saturating_add(summary.proposer.calls, 1);
    } else if (runtime_kind == "rollout" || runtime_kind == "rollout_batch") {
      summary.policy.add_record(event.fields);
      // A batch event reporting 8 rollouts adds 8 calls but one job; without a usable count it
      // adds one call.
      summary.policy.calls = saturating_add(
          summary.policy.calls, whole_number(event.fields, "rollout_count").value_or(1));
      const Json* candidate_usage = member(event.fields, "candidate_usage");
      if (candidate_usage != nullptr && candidate_usage->is_object()) {
        for (const auto& [candidate_id, entry] : candidate_usage->items()) {
          summary.candidates[candidate_id].add_candidate_entry(entry);
        }
      }
    }
  }
  return summary;
}

}  // namespace quarn_gepa
