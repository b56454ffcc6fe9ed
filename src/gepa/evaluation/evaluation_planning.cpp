/*
 * Turns candidates and their rows into rollout requests, and works out how many rollouts a stage
 * may still use. Both batch entry points build their requests through the same helper, so rows
 * read ahead match the rows later planned; the plan adds a cache key, estimates and descriptive
 * payload around them. Capacity is the smallest of the configured stage limit, the ledger's
 * remaining rollouts and what the estimated limits pay for. The remaining functions choose rows
 * and rank held-out candidates from their arguments alone, with no clock or random source, so
 * equal inputs give equal orders.
 */
#include "gepa/evaluation/evaluation_planning.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/base/digest.hpp"
#include "platform/base/record.hpp"
#include "platform/cache.hpp"
#include "platform/configured_limits.hpp"
#include "platform/container_contract.hpp"
#include "platform/workspace/read_budget.hpp"

namespace quarn_gepa {

namespace {

namespace record = quarn_optimizer_platform::record;

// Serves both as "no limit" and as the result of a saturated product. Being the largest value, it
// drops out of every std::min it meets.
constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A missing estimate stays missing instead of becoming 0, which would read as a free rollout.
std::optional<std::uint64_t> optional_product(std::uint64_t n, std::optional<std::uint64_t> each) {
  if (!each) return std::nullopt;
  return saturating_mul(n, *each);
}

}  // namespace

// ---- Request pieces ----

Result<std::string> row_identity(const Json& row) {
  return quarn_optimizer_platform::container_contract::task_identity(row);
}

std::string rollout_submission_mode_for_request(std::string_view mode) {
  // The two ends close in on the text, so a mode that is empty or all blanks ends with them equal
  // and takes the default. " Async\n" becomes "async".
  std::size_t begin = 0;
  std::size_t end = mode.size();
  while (begin < end && is_ascii_blank(mode[begin])) ++begin;
  while (end > begin && is_ascii_blank(mode[end - 1])) --end;
  if (begin == end) return "sync";
  std::string out(mode.substr(begin, end - begin));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string deterministic_child_rollout_id(std::string_view run_id, std::string_view candidate_id,
                                           std::string_view stage, std::string_view example_id) {
  std::string joined;
  joined.reserve(run_id.size() + candidate_id.size() + stage.size() + example_id.size() + 3);
  joined.append(run_id);
  // The zero bytes keep the boundaries between the parts in the hash: without them "ab" followed
  // by "c" and "a" followed by "bc" would give the same id.
  joined.push_back('\0');
  joined.append(candidate_id);
  joined.push_back('\0');
  joined.append(stage);
  joined.push_back('\0');
  joined.append(example_id);
  return "gepa_" + quarn_optimizer_platform::digest::sha256_hex(joined).substr(0, 24);
}

std::int64_t rollout_row_seed(const Json& row) {
  if (!row.is_object()) return 0;
  const auto it = row.find("seed");
  if (it == row.end()) return 0;
  // The JSON type reports unsigned numbers as integers too, so they are excluded here and
  // range-checked below. A seed of -5 returns from this branch, and an unsigned 7 from the next.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  }
  return 0;
}

Json candidate_payload_value(const engine::CandidatePayload& payload) {
  Json out = Json::object();
  for (const auto& [field, text] : payload) out[field] = text;
  return out;
}

Json prompt_assertions_for_candidate(const engine::CandidatePayload& payload,
                                     const config::QuarnOptimizerConfig& configuration) {
  Json expected = Json::object();
  // A target module that the payload lacks gets no assertion. If none is present, the expected
  // prompts stay empty and "required" becomes false.
  for (const auto& field : configuration.candidate.target_modules) {
    const auto it = payload.find(field);
    if (it == payload.end()) continue;
    Json entry = Json::object();
    entry["sha256"] = quarn_optimizer_platform::digest::sha256_hex(it->second);
    entry["bytes"] = static_cast<std::uint64_t>(it->second.size());
    entry["source"] = fmt::format("candidate.{}", field);
    entry["must_reach"] = "policy_llm_system_message";
    expected[field] = std::move(entry);
  }
  Json out = Json::object();
  out["schema_version"] = "prompt_assertions.v1";
  // Has to be read before the expected prompts are moved into the result below.
  out["required"] = !expected.empty();
  out["proxy_mode"] = configuration.policy.proxy_mode;
  out["expected_candidate_prompts"] = std::move(expected);
  return out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // The builtin returns true when the product does not fit, and the wrapped value it stored is
  // then discarded.
  if (__builtin_mul_overflow(a, b, &out)) return kNoBound;
  return out;
}


// ---- Batch planning ----

namespace {

// The dispatch items of a batch, in the order they are sent (row by row
// across the entries), with the candidates (in order of first appearance)
// and stages they cover.
struct BatchItems {
  // Kept as a vector to preserve first appearance, which decides the plan's subject text and its
  // leading candidate. The stages are a sorted set, so their order does not depend on the order of
  // the entries.
  std::vector<std::string> candidate_ids;
  std::set<std::string> stages;
  std::vector<runtime::RuntimeRolloutDispatchItem> items;
};

std::string rollout_cache_namespace(const RolloutPlanningContext& context) {
  return context.cache_namespace + std::string(kRolloutCacheNamespaceSuffix);
}

Result<BatchItems> batch_items(const RolloutPlanningContext& context,
                               const std::vector<RolloutBatchCandidate>& batch) {
  const config::QuarnOptimizerConfig& configuration = *context.configuration;
  const config::GepaConfig& gepa = configuration.gepa;
  BatchItems out;
  std::uint64_t n = 0;
  std::size_t longest = 0;
  // A first pass sizes the batch: entries with 3 and 1 rows give n = 4 items and a longest entry
  // of 3, which bounds the row loop further down.
  for (const auto& entry : batch) {
    const std::string& id = entry.candidate->candidate_id;
    if (std::find(out.candidate_ids.begin(), out.candidate_ids.end(), id) ==
        out.candidate_ids.end()) {
      out.candidate_ids.push_back(id);
    }
    out.stages.insert(entry.stage);
    n += entry.rows.size();
    longest = std::max(longest, entry.rows.size());
  }

  // A disabled policy is sent as an explicit null, so the "policy" field is present in each
  // request either way.
  const Json policy = configuration.policy.enabled ? record::write_record(configuration.policy)
                                                   : Json(nullptr);
  const std::string submission_mode =
      rollout_submission_mode_for_request(gepa.rollout_submission_mode);
  // The payload-derived parts are the same for every row of an entry.
  std::vector<Json> payload_values;
  std::vector<Json> assertions;
  payload_values.reserve(batch.size());
  assertions.reserve(batch.size());
  for (const auto& entry : batch) {
    payload_values.push_back(candidate_payload_value(entry.candidate->payload));
    assertions.push_back(prompt_assertions_for_candidate(entry.candidate->payload, configuration));
  }

  std::vector<runtime::RuntimeRolloutDispatchItem>& items = out.items;
  items.reserve(n);
  // Taking one row from each entry per round spreads the candidates over the batch. With rows A0
  // A1 A2 and B0 the order is A0, B0, A1, A2; an entry that has run out is skipped. The batch key
  // hashes the requests in this order, so changing it changes the key.
  for (std::size_t r = 0; r < longest; ++r) {
    for (std::size_t e = 0; e < batch.size(); ++e) {
      const auto& entry = batch[e];
      if (entry.rows.size() <= r) continue;
      const Json& row = entry.rows[r];
      const std::int64_t seed = rollout_row_seed(row);
      // One row without an identity fails the whole batch, because neither its rollout id nor its
      // example reference could be formed.
      QUARN_TRY(std::string example_id, row_identity(row));
      const std::string& candidate_id = entry.candidate->candidate_id;
      const std::string rollout_id =
          deterministic_child_rollout_id(context.run_id, candidate_id, entry.stage, example_id);

      Json overlay = Json::object();
      // The payload is sent twice, directly as the candidate and again inside the overlay, both
      // copied from the one value prepared for the entry.
      overlay["candidate"] = payload_values[e];
      overlay["metadata"] = Json::object();
      Json metadata = Json::object();
      metadata["candidate_id"] = candidate_id;
      metadata["seed"] = seed;
      metadata["evaluation_arm"] = kPrimaryEvaluationArm;
      Json request = Json::object();
      request["candidate"] = payload_values[e];
      request["candidate_overlay"] = std::move(overlay);
      request["metadata"] = std::move(metadata);
      request["policy"] = policy;
      request["prompt_assertions"] = assertions[e];
      request["rollout_id"] = rollout_id;
      request["submission_mode"] = submission_mode;
      request["task"] = row;
      request["task_id"] = context.rollout_task_id;

      Json cache_metadata = Json::object();
      cache_metadata["candidate_id"] = candidate_id;
      cache_metadata["evaluation_stage"] = entry.stage;
      cache_metadata["example_id"] = example_id;
      cache_metadata["task_id"] = context.rollout_task_id;

      runtime::RuntimeRolloutDispatchItem item;
      item.candidate_id = candidate_id;
      item.stage = entry.stage;
      // The example id can be moved only here, after the rollout id and the cache metadata have
      // used it.
      item.example_id = std::move(example_id);
      item.task_id = context.rollout_task_id;
      item.request = std::move(request);
      item.cache_metadata = std::move(cache_metadata);
      items.push_back(std::move(item));
    }
  }

  return out;
}

}  // namespace

// Computes no batch key or estimate. The namespace, profile and requests are derived exactly as
// for the plan, so rows sent ahead carry the same cache inputs as the planned ones.
Result<runtime::RolloutBatchDispatch> rollout_batch_dispatch(
    const RolloutPlanningContext& context, const std::vector<RolloutBatchCandidate>& batch) {
  QUARN_TRY(BatchItems built, batch_items(context, batch));
  runtime::RolloutBatchDispatch dispatch;
  dispatch.cache_namespace = rollout_cache_namespace(context);
  dispatch.cache_profile = runtime::kRolloutCacheProfile;
  dispatch.rollouts = std::move(built.items);
  return dispatch;
}

Result<runtime::RuntimeEffectPlanRequest> rollout_batch_plan_request(
    const RolloutPlanningContext& context, const std::vector<RolloutBatchCandidate>& batch) {
  const config::GepaConfig& gepa = context.configuration->gepa;
  std::string cache_namespace = rollout_cache_namespace(context);
  QUARN_TRY(BatchItems built, batch_items(context, batch));
  const std::vector<std::string>& candidate_ids = built.candidate_ids;
  const std::set<std::string>& stage_set = built.stages;
  std::vector<runtime::RuntimeRolloutDispatchItem>& items = built.items;
  const std::uint64_t n = items.size();
  // The references repeat the item order, so a reader of the payload can match them to the
  // dispatched rollouts by position.
  Json example_refs = Json::array();
  for (const auto& item : items) {
    example_refs.push_back(
        Json{{"candidate_id", item.candidate_id}, {"example_id", item.example_id}});
  }

  Json ids_value = Json::array();
  for (const auto& id : candidate_ids) ids_value.push_back(id);
  Json stages_value = Json::array();
  for (const auto& stage : stage_set) stages_value.push_back(stage);

  // The batch's key is that of its requests in item order, lent to the key's
  // request for the hashing and taken back.
  Json key_request = Json::object();
  key_request["candidate_ids"] = ids_value;
  key_request["stages"] = stages_value;
  // The field is left out when there is no round, rather than set to null. With a round, the same
  // rows get a different key, so a repeated measurement is not taken for the earlier batch.
  if (context.measurement_round) key_request["measurement_round"] = *context.measurement_round;
  auto& lent = key_request["rollout_batch"];
  lent = Json::array();
  auto& lent_requests = lent.get_ref<Json::array_t&>();
  lent_requests.reserve(items.size());
  // Moving avoids copying every request just to hash it. Until the loop below returns them, the
  // items hold moved-from requests and must not be dispatched.
  for (auto& item : items) lent_requests.push_back(std::move(item.request));
  std::string batch_key = quarn_optimizer_platform::cache::RequestCache::cache_key_with_profile(
      cache_namespace, key_request, runtime::kRolloutCacheProfile);
  // The lent array was filled in item order, so equal positions belong together. This must run
  // before the items move into the dispatch.
  for (std::size_t index = 0; index < items.size(); ++index) {
    items[index].request = std::move(lent_requests[index]);
  }

  runtime::RuntimeEffectPlanRequest plan;
  plan.estimate.max_cost_usd =
      gepa.rollout_estimated_cost_usd
          ? std::optional<double>(static_cast<double>(n) * *gepa.rollout_estimated_cost_usd)
          : std::nullopt;
  // Estimates are per rollout and scale with the batch: 8 rows at 500 prompt tokens give 4000. An
  // overflowing product stays at the largest value instead of wrapping to a small one.
  plan.estimate.max_prompt_tokens = optional_product(n, gepa.rollout_estimated_prompt_tokens);
  plan.estimate.max_completion_tokens =
      optional_product(n, gepa.rollout_estimated_completion_tokens);
  plan.estimate.max_total_tokens = optional_product(n, gepa.rollout_estimated_total_tokens);
  plan.estimate.max_rollouts = n;
  plan.estimate.max_wall_seconds = optional_product(n, gepa.rollout_estimated_wall_seconds);

  runtime::RolloutBatchDispatch dispatch;
  dispatch.cache_namespace = cache_namespace;
  dispatch.cache_profile = runtime::kRolloutCacheProfile;
  dispatch.rollouts = std::move(items);
  plan.dispatch_payload.kind = std::move(dispatch);
  // Copied here because the same key is moved into the idempotency key below; the two must stay
  // equal.
  plan.cache_key = batch_key;

  Json payload = Json::object();
  payload["candidate_ids"] = ids_value;
  payload["example_refs"] = std::move(example_refs);
  payload["rollout_count"] = n;
  payload["stages"] = stages_value;
  payload["task_id"] = context.rollout_task_id;
  plan.payload = std::move(payload);

  plan.run_id = context.run_id;
  plan.effect_kind = kRolloutEffectKind;
  plan.lane = kRolloutLane;
  plan.subject_type = kRolloutSubjectType;
  // Candidates "a" and "b" with 12 rows in all give the subject "a,b:12rollouts".
  std::string subject;
  for (std::size_t i = 0; i < candidate_ids.size(); ++i) {
    if (i > 0) subject.push_back(',');
    subject.append(candidate_ids[i]);
  }
  plan.subject_id = fmt::format("{}:{}rollouts", subject, n);
  plan.idempotency_key = std::move(batch_key);
  // A batch of several candidates is filed under the first one; the metadata carries the full
  // list.
  if (!candidate_ids.empty()) plan.candidate_id = candidate_ids.front();
  plan.metadata["algorithm_id"] = kAlgorithmId;
  // Last use of both JSON lists. They were copied into the key request and the payload before, so
  // these moves must stay after those.
  plan.metadata["candidate_ids"] = std::move(ids_value);
  plan.metadata["evaluation_stages"] = std::move(stages_value);
  plan.metadata["rollout_count"] = n;
  plan.metadata["task_id"] = context.rollout_task_id;
  plan.job_kind = OptimizerJobKind::Rollout;
  // True only when the whole batch belongs to one stage and that stage is the held-out or the
  // seed's full-train one. A batch that mixes stages does not qualify, even if one of them is
  // held-out.
  plan.spends_kept_room =
      stage_set.size() == 1 && (*stage_set.begin() == engine::kStageHeldout ||
                                *stage_set.begin() == engine::kStageSeedFullTrain);
  return plan;
}

std::uint64_t rollout_rows_for_chunk(const config::GepaConfig& gepa) {
  // A configured size is returned as it is, without the clamp below. Zero falls through to the
  // fallback, since a chunk of 0 would leave every batch empty.
  if (gepa.rollout_chunk_size && *gepa.rollout_chunk_size != 0) return *gepa.rollout_chunk_size;
  // The fallback is a concurrency, not a chunk size: held to 1..128 either way.
  const std::uint64_t fallback = gepa.pipeline.adaptive_rollout_concurrency.enabled
                                     ? gepa.pipeline.adaptive_rollout_concurrency.initial
                                     : gepa.pipeline.workers.rollout;
  return std::clamp<std::uint64_t>(fallback, 1, 128);
}

std::uint64_t rollout_rows_read_ahead(const config::GepaConfig& gepa) {
  // Zero workers count as one. With 4 workers and a chunk of 16 the result is 16 + 2 * 4 = 24
  // rows.
  const std::uint64_t workers = std::max<std::uint64_t>(gepa.pipeline.workers.rollout, 1);
  return rollout_rows_for_chunk(gepa) + 2 * workers;
}

std::vector<RolloutBatchCandidate> group_batch_within_chunk(
    std::vector<RolloutBatchCandidate> entries, std::uint64_t chunk) {
  std::vector<RolloutBatchCandidate> batch;
  std::uint64_t left = chunk;
  // With a chunk of 10, entries of 6, 0, 7 and 2 rows yield 6 rows of the first and 4 of the
  // third; the fourth is dropped because nothing is left. Empty entries use up no room.
  for (auto& entry : entries) {
    if (left == 0) break;
    if (entry.rows.empty()) continue;
    if (entry.rows.size() > left) entry.rows.resize(static_cast<std::size_t>(left));
    left -= entry.rows.size();
    batch.push_back(std::move(entry));
  }
  return batch;
}

// ---- Stage rollout capacity ----

namespace {

// Spending is read off the candidates' stored frames, one per held-out rollout, and not off a
// separate counter. Frames of all candidates count, whichever one is being evaluated.
std::uint64_t heldout_rollouts_spent(const std::vector<engine::CandidateRecord>& candidates) {
  std::uint64_t used = 0;
  for (const auto& candidate : candidates) {
    for (const auto& frame : candidate.sensor_frames) {
      if (frame.split == engine::kStageHeldout) ++used;
    }
  }
  return used;
}

std::uint64_t kept_heldout_rollouts_left(const config::GepaConfig& gepa,
                                         const std::vector<engine::CandidateRecord>& candidates) {
  const std::uint64_t kept =
      quarn_optimizer_platform::configured_limits::final_heldout_rollouts(gepa);
  const std::uint64_t used = heldout_rollouts_spent(candidates);
  // The comparison guards the unsigned subtraction, which would wrap to a huge number once more
  // was used than kept.
  return kept > used ? kept - used : 0;
}

}  // namespace

std::uint64_t stage_capacity_from(const config::GepaConfig& gepa,
                                  std::optional<std::uint64_t> ledger_remaining,
                                  const std::vector<engine::CandidateRecord>& candidates,
                                  std::uint64_t rollout_count, std::string_view stage) {
  const std::uint64_t ledger = ledger_remaining.value_or(kNoBound);
  if (stage == engine::kStageHeldout) {
    // With neither a held-out nor a train limit configured there is no separate held-out share,
    // and the ledger is the only bound. With just a train limit, the total limit stands in for the
    // held-out one.
    if (!gepa.max_heldout_rollouts && !gepa.max_train_rollouts) return ledger;
    const std::uint64_t limit = gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts);
    const std::uint64_t used = heldout_rollouts_spent(candidates);
    return std::min(limit > used ? limit - used : 0, ledger);
  }
  // All other stages share one train-loop limit, measured against the run's rollout count instead
  // of the stored frames. A count past the limit gives 0.
  const std::uint64_t limit =
      quarn_optimizer_platform::configured_limits::train_loop_rollout_limit(gepa);
  return std::min(limit > rollout_count ? limit - rollout_count : 0, ledger);
}

Result<std::uint64_t> remaining_rollout_capacity_for_stage(
    WorkspaceStore& store, const config::GepaConfig& gepa, std::string_view run_id,
    const std::vector<engine::CandidateRecord>& candidates, std::uint64_t rollout_count,
    std::string_view stage, const quarn_optimizer_platform::system::Clock& clock) {
  QUARN_TRY(const auto snapshot, quarn_optimizer_platform::workspace::budget_ledger_snapshot(
                                     store.connection(), run_id, clock));
  // The start-up check kept the seed's full train its room at the
  // estimates: a seed row that reported more takes what it reported, and the
  // seed is measured all the same (the stop rules end the search after it).
  std::uint64_t estimated =
      stage == engine::kStageSeedFullTrain
          ? kNoBound
          : rollouts_within_estimated_limits(gepa, snapshot, stage != engine::kStageHeldout);
  // Raises the estimate to the unused part of the reserve, and never lowers it. With 20 rollouts
  // kept and 5 used, an estimate of 8 becomes 15; with 15 used, the 8 stands because only 5 are
  // left.
  if (stage == engine::kStageHeldout &&
      estimated < quarn_optimizer_platform::configured_limits::final_heldout_rollouts(gepa)) {
    // The search kept the final held-out evaluation's rollouts at their
    // estimates; a call that reported more took the search's room, and the
    // held-out evaluation keeps its own.
    estimated = std::max(estimated, kept_heldout_rollouts_left(gepa, candidates));
  }
  // The raised estimate is still held to the stage limit and the ledger's own rollout count.
  return std::min(
      stage_capacity_from(gepa, snapshot.remaining_rollouts, candidates, rollout_count, stage),
      estimated);
}

std::uint64_t rollouts_within_estimated_limits(
    const config::GepaConfig& gepa,
    const quarn_optimizer_platform::limits::BudgetLedgerSnapshot& ledger, bool keep_heldout_room) {
  namespace configured_limits = quarn_optimizer_platform::configured_limits;
  const auto limits = configured_limits::estimated_limits(gepa, 0);
  // Returns before the held-out share is taken off, so "no limit" stays the largest value instead
  // of becoming a slightly smaller finite number.
  if (limits.empty()) return kNoBound;
  const std::uint64_t room = configured_limits::rollouts_within_limits(limits, ledger);
  if (!keep_heldout_room) return room;
  const std::uint64_t kept = configured_limits::final_heldout_rollouts(gepa);
  // A room of 30 with 20 kept leaves the search 10; a room of 15 leaves it 0, not a wrapped
  // difference.
  return room > kept ? room - kept : 0;
}

Result<std::uint64_t> remaining_heldout_rollout_capacity(
    WorkspaceStore& store, const config::GepaConfig& gepa, std::string_view run_id,
    const std::vector<engine::CandidateRecord>& candidates,
    const quarn_optimizer_platform::system::Clock& clock) {
  // The rollout count can be 0 because the held-out branch does not read it; it counts stored
  // frames.
  return remaining_rollout_capacity_for_stage(store, gepa, run_id, candidates, 0, engine::kStageHeldout,
                                              clock);
}

std::uint64_t minimum_terminal_heldout_candidate_count(
    const std::vector<std::uint64_t>& heldout_candidate_indices,
    std::optional<std::uint64_t> best_candidate_index) {
  if (heldout_candidate_indices.empty()) return 0;
  // Index 0 is the seed's place here, so a best candidate at 0 is the seed itself and one
  // evaluation covers both. For indices {0, 3} and best 3 the answer is 2; for {3} alone it is 1.
  if (!best_candidate_index || *best_candidate_index == 0) return 1;
  auto contains = [&](std::uint64_t index) {
    return std::find(heldout_candidate_indices.begin(), heldout_candidate_indices.end(), index) !=
           heldout_candidate_indices.end();
  };
  if (!contains(*best_candidate_index)) return 1;
  return contains(0) ? 2 : 1;
}

// ---- Deterministic orders ----

ShuffleKey deterministic_row_shuffle_key(std::string_view sampler, std::uint64_t generation,
                                         std::uint64_t proposal_index, const Json& row,
                                         std::size_t position) {
  return config::minibatch_shuffle_key(sampler, generation, proposal_index, row, position);
}

std::vector<std::size_t> deterministic_shuffle_indices(const std::vector<Json>& rows,
                                                       std::string_view sampler,
                                                       std::uint64_t generation,
                                                       std::uint64_t proposal_index) {
  return config::minibatch_shuffle_order(rows, sampler, generation, proposal_index);
}

std::uint64_t epoch_window_start(std::uint64_t generation, std::uint64_t proposals_per_generation,
                                 std::uint64_t proposal_index, std::uint64_t width,
                                 std::uint64_t row_count) {
  if (row_count == 0) return 0;
  // Numbers the proposals of the whole run in sequence. The lower bound of 1 makes the slot
  // advance with the generation even when no proposals per generation are configured.
  const std::uint64_t slot = saturating_add(
      saturating_mul(generation, std::max<std::uint64_t>(proposals_per_generation, 1)),
      proposal_index);
  // Each slot starts one window further on. Generation 2, 3 proposals, proposal 1 and width 4 give
  // slot 7 and position 28, which is 8 among 10 rows.
  return saturating_mul(slot, std::max<std::uint64_t>(width, 1)) % row_count;
}

std::vector<Json> epoch_window_rows(const std::vector<Json>& rows,
                                    const std::vector<std::size_t>& order, std::uint64_t start,
                                    std::uint64_t k) {
  std::vector<Json> out;
  const std::uint64_t n = order.size();
  if (n == 0) return out;
  // Reserves at most one pass over the rows, so a very large k does not ask for that much memory
  // up front.
  out.reserve(static_cast<std::size_t>(std::min(k, n)));
  // A k above the row count wraps round and repeats rows. Ten positions, start 8 and k = 4 take
  // positions 8, 9, 0 and 1. Reducing the start first keeps a start near the 64-bit maximum from
  // overflowing in the sum.
  for (std::uint64_t i = 0; i < k; ++i) {
    out.push_back(rows[order[static_cast<std::size_t>((start % n + i) % n)]]);
  }
  return out;
}

Result<std::vector<Json>> unscored_rollout_rows(const std::vector<Json>& rows,
                                                const std::vector<engine::RolloutScore>& scores,
                                                const std::vector<engine::FailedRolloutAttempt>& failed,
                                                std::uint64_t limit) {
  // Failed attempts count as done just like scores, so a failed row is not offered again while its
  // attempt is listed.
  std::unordered_set<std::string> done;
  for (const auto& score : scores) done.insert(score.example_id);
  for (const auto& attempt : failed) done.insert(attempt.example_id);
  std::vector<Json> out;
  for (const auto& row : rows) {
    QUARN_TRY(const std::string identity, row_identity(row));
    // The limit is tested here rather than ending the loop, so rows past it still have their
    // identity checked. Two unscored rows with the same identity are both returned, as the set is
    // not extended.
    if (out.size() < limit && done.count(identity) == 0) out.push_back(row);
  }
  return out;
}

std::vector<std::uint64_t> heldout_eligible_candidate_indices(
    const std::vector<engine::CandidateRecord>& candidates, std::optional<std::uint64_t> best_index) {
  // Stays empty when there is no best index, when it is out of range or when that candidate has no
  // reward; no candidate can then qualify by a tie.
  std::optional<double> best_reward;
  if (best_index && *best_index < candidates.size()) {
    best_reward = candidates[static_cast<std::size_t>(*best_index)].train_reward;
  }
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& candidate = candidates[i];
    // Applies to the best and the seed as well: without a train reward and scores, neither is
    // eligible.
    if (!candidate.train_reward || candidate.train_scores.empty()) continue;
    const bool is_best = best_index && *best_index == i;
    const bool is_seed = candidate.source == engine::kSeedSource;
    // NaN on either side fails the comparison, as it should.
    const bool ties_best = best_reward && candidate.status == "rejected_full_train" &&
                           *candidate.train_reward + 0x1p-52 >= *best_reward;
    // The tie test has a lower bound only, so a candidate rejected after full train with a reward
    // above the best's also passes. The indices come out in registry order.
    if (is_best || is_seed || ties_best) out.push_back(i);
  }
  return out;
}

std::vector<std::uint64_t> already_heldout_candidate_indices(
    const std::vector<engine::CandidateRecord>& candidates, const std::vector<std::uint64_t>& indices) {
  std::vector<std::uint64_t> out;
  // Keeps the order of the given indices and drops those outside the registry.
  for (const auto index : indices) {
    if (index < candidates.size() && candidates[static_cast<std::size_t>(index)].heldout_reward) {
      out.push_back(index);
    }
  }
  return out;
}

std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  // Inverting a negative value's bits makes larger magnitudes sort lower, and setting the top bit
  // lifts the non-negative ones above them all. So -0 gives 0x7FFFFFFFFFFFFFFF and +0 gives
  // 0x8000000000000000, one apart.
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

void sort_by_budgeted_heldout_rank(const std::vector<engine::CandidateRecord>& candidates,
                                   std::vector<std::uint64_t>& indices) {
  // The indices must lie inside the registry, as access here is unchecked. A candidate without a
  // reward ranks level with one whose reward is minus infinity.
  auto key = [&](std::uint64_t index) {
    const auto& reward = candidates[static_cast<std::size_t>(index)].train_reward;
    return total_order_key(reward.value_or(-std::numeric_limits<double>::infinity()));
  };
  std::stable_sort(indices.begin(), indices.end(), [&](std::uint64_t a, std::uint64_t b) {
    const auto ka = key(a);
    const auto kb = key(b);
    // Comparing integer keys keeps the ordering consistent even with NaN rewards, which a plain
    // comparison of doubles would not, and std::stable_sort requires that. A positive NaN sorts
    // ahead of every number.
    if (ka != kb) return ka > kb;
    return candidates[static_cast<std::size_t>(a)].candidate_id <
           candidates[static_cast<std::size_t>(b)].candidate_id;
  });
}

}  // namespace quarn_gepa
