/*
 * Turns a run's configured limits, and the estimated and reported use of its runtime effects, into
 * time-stamped budget records, and decides whether spent plus reserved amounts still leave room.
 * An effect's estimate is checked against the run limits and copied into an admission and a
 * reservation; settling that reservation later yields a commit for what was used and a release for
 * what was not. A ledger snapshot joins totals, which arrive already summed, with the limits, and
 * its checks answer with a breach that can become an error or rejection metadata. Throughout, an
 * absent maximum means no limit, while an absent spent cost means unknown, not free.
 */
#include "platform/limits.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/cache/canonical.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::limits {
namespace {

// Costs count only above 0; 0, negative amounts and NaN mean "none".
std::optional<double> positive_cost(std::optional<double> cost) {
  // An absent cost and one that is not above 0 come out the same, so a cost ceiling of 0 means no
  // ceiling at all. Counts get no such treatment: a token ceiling of 0 stays a ceiling of 0.
  if (cost && *cost > 0.0) return cost;
  return std::nullopt;
}

// Used for messages and breach texts only; comparisons work on the doubles. Six decimals are kept,
// so 0.5 reads "0.500000" and two costs that differ by less than that can print alike.
std::string cost_text(double cost) { return fmt::format("{:.6f}", cost); }

}  // namespace



// ---- Runtime-effect budget estimate ----

Status RuntimeEffectBudgetEstimate::validate_for_limits(std::string_view run_id,
                                                        std::string_view effect_kind,
                                                        const RunLimitsRecord& limits) const {
  // An estimate of 0 is as useless as an absent one here: it would let an effect start under a
  // limit without setting anything aside for it.
  const auto positive_count = [](const std::optional<std::uint64_t>& amount) {
    return amount.has_value() && *amount != 0;
  };
  // An explicit total wins, even when it is 0 and therefore fails the test below. Otherwise the
  // total is derived only when both halves are known: 1000 prompt and 500 completion tokens give
  // 1500, while 1000 prompt tokens alone leave it absent.
  std::optional<std::uint64_t> effective_total = max_total_tokens;
  if (!effective_total && max_prompt_tokens && max_completion_tokens) {
    effective_total = saturating_add(*max_prompt_tokens, *max_completion_tokens);
  }
  // Each test applies only where the run has that limit, and the chain stops at the first gap, so
  // a caller who fills one in may be told of another next time. The rollout test concerns only
  // effects of kind "container_rollout"; other kinds may leave their rollouts unestimated.
  std::string_view missing;
  // NaN passes the cost test on purpose: only "at most 0" counts as no estimate.
  if (limits.max_cost_usd && !(max_cost_usd && !(*max_cost_usd <= 0.0))) {
    missing = "max_cost_usd";
  } else if (limits.max_prompt_tokens && !positive_count(max_prompt_tokens)) {
    missing = "max_prompt_tokens";
  } else if (limits.max_completion_tokens && !positive_count(max_completion_tokens)) {
    missing = "max_completion_tokens";
  } else if (limits.max_total_tokens && !positive_count(effective_total)) {
    missing = "max_total_tokens";
  } else if (limits.max_total_rollouts && effect_kind == "container_rollout" &&
             !positive_count(max_rollouts)) {
    // The name reported is that of the run limit, not of the estimate's own field, which is
    // max_rollouts. The time limit below is paired with max_wall_seconds in the same way.
    missing = "max_total_rollouts";
  } else if (limits.max_time_seconds && !positive_count(max_wall_seconds)) {
    missing = "max_time_seconds";
  }
  // An estimate passes when each limit the run sets is covered; a run without limits accepts an
  // empty estimate.
  if (missing.empty()) return ok_status();
  return OptimizerError::config(fmt::format(
      "run_id={} effect_kind={} requires positive budget estimate for {}", run_id, effect_kind,
      missing));
}

const record::RecordSpec<RuntimeEffectBudgetEstimate>& RuntimeEffectBudgetEstimate::spec() {
  using E = RuntimeEffectBudgetEstimate;
  // Built once, on the first call, and shared by reference afterwards; the language makes that
  // first call safe under concurrent callers. The other specs below work the same way. The strings
  // are the JSON keys, so renaming one breaks the match with JSON written under the old name.
  static const record::RecordSpec<E> spec{
      "RuntimeEffectBudgetEstimate",
      record::UnknownFields::Ignore,
      {
          record::field("max_cost_usd", &E::max_cost_usd),
          record::field("max_prompt_tokens", &E::max_prompt_tokens),
          record::field("max_completion_tokens", &E::max_completion_tokens),
          record::field("max_total_tokens", &E::max_total_tokens),
          record::field("max_rollouts", &E::max_rollouts),
          record::field("max_wall_seconds", &E::max_wall_seconds),
      }};
  return spec;
}

Json RuntimeEffectBudgetEstimate::to_json() const { return record::write_record(*this); }

// ---- Run limits ----

RunLimitsRecord RunLimitsRecord::from_input(RunLimitsInput input, const system::Clock& clock) {
  RunLimitsRecord record;
  record.schema_version = std::string(kRunLimitsSchemaVersion);
  // The id follows from the run id alone, so building the limits of a run again gives a record
  // with the same id and a newer updated_at.
  record.run_limits_id = "run_limits_" + std::string(input.run_id);
  record.run_id = std::string(input.run_id);
  record.max_total_rollouts = input.max_total_rollouts;
  // A configured cost of 0 or less turns into no cost limit here. The counts around it are copied
  // as they are, so a max_total_tokens of 0 remains a limit, and the ledger reports it as
  // exhausted before anything is spent.
  record.max_cost_usd = positive_cost(input.max_cost_usd);
  record.max_time_seconds = input.max_time_seconds;
  record.max_prompt_tokens = input.max_prompt_tokens;
  record.max_completion_tokens = input.max_completion_tokens;
  record.max_total_tokens = input.max_total_tokens;
  record.hard_limit = input.hard_limit;
  record.stop_policy = std::string(input.stop_policy);
  // The metadata is moved out of the input, which this function owns because it takes it by value;
  // nothing may read input.metadata after this.
  record.metadata = std::move(input.metadata);
  record.updated_at = now_rfc3339(clock);
  return record;
}

const record::RecordSpec<RunLimitsRecord>& RunLimitsRecord::spec() {
  using R = RunLimitsRecord;
  // Only metadata is registered with a default, an empty map; the other fields are registered
  // plainly, including the optional maxima.
  static const record::RecordSpec<R> spec{
      "RunLimitsRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("run_limits_id", &R::run_limits_id),
          record::field("run_id", &R::run_id),
          record::field("max_total_rollouts", &R::max_total_rollouts),
          record::field("max_cost_usd", &R::max_cost_usd),
          record::field("max_time_seconds", &R::max_time_seconds),
          record::field("max_prompt_tokens", &R::max_prompt_tokens),
          record::field("max_completion_tokens", &R::max_completion_tokens),
          record::field("max_total_tokens", &R::max_total_tokens),
          record::field("hard_limit", &R::hard_limit),
          record::field("stop_policy", &R::stop_policy),
          record::defaulted("metadata", &R::metadata, record::JsonMapCodec{}, Metadata{}),
          record::field("updated_at", &R::updated_at),
      }};
  return spec;
}

Json RunLimitsRecord::to_json() const { return record::write_record(*this); }

// Reading goes through the spec above, and a value that cannot be read comes back as the error
// side of the Result instead of a record.
Result<RunLimitsRecord> RunLimitsRecord::from_value(const Json& value) {
  return record::read_json_value<RunLimitsRecord>(value);
}

Result<RunLimitsRecord> RunLimitsRecord::from_json_text(std::string_view text) {
  return record::read_json_text<RunLimitsRecord>(text);
}

RunLimitsRecord run_limits_for_run(std::string_view run_id, std::string_view run_dir,
                                   const GepaBudgetSettings& gepa,
                                   const RuntimeEffectBudgetEstimate& proposer_estimate,
                                   const RuntimeEffectBudgetEstimate& rollout_estimate,
                                   const system::Clock& clock) {
  // Gathers the settings into an input and leaves the building to from_input, so the cost rule,
  // the id and the time stamp are applied in one place.
  RunLimitsInput input;
  input.run_id = run_id;
  input.max_total_rollouts = gepa.max_total_rollouts;
  // Separate train or heldout limits replace the overall one by their sum, and a side that is not
  // set counts with max_total_rollouts. With a total of 50, train 30 and heldout 20 give 50, while
  // train 30 alone gives 30 + 50 = 80. With neither set, the limit stays 50.
  if (gepa.max_train_rollouts || gepa.max_heldout_rollouts) {
    input.max_total_rollouts =
        saturating_add(gepa.max_train_rollouts.value_or(gepa.max_total_rollouts),
                       gepa.max_heldout_rollouts.value_or(gepa.max_total_rollouts));
  }
  input.max_cost_usd = gepa.max_cost_usd;
  input.max_time_seconds = gepa.max_time_seconds;
  input.max_prompt_tokens = gepa.max_prompt_tokens;
  input.max_completion_tokens = gepa.max_completion_tokens;
  input.max_total_tokens = gepa.max_total_tokens;
  // The hard limit and the stop policy are fixed for runs built here; they are not read from the
  // settings.
  input.hard_limit = true;
  input.stop_policy = "graceful_finish_generation";
  // The estimates are kept in the metadata as a record of what was assumed; none of the limits
  // above is computed from them.
  Json estimates = Json::object();
  estimates["proposer"] = proposer_estimate.to_json();
  estimates["rollout"] = rollout_estimate.to_json();
  input.metadata["algorithm_id"] = "quarn_gepa.v1";
  input.metadata["run_dir"] = std::string(run_dir);
  input.metadata["budget_estimates"] = std::move(estimates);
  return RunLimitsRecord::from_input(std::move(input), clock);
}

// ---- Budget reservation, commit and release ----

namespace {

// What makes a reservation unique: one run and one runtime effect. Whatever is added here changes
// the ids of reservations, and of commits and releases too, since their identity is built on this
// one.
Json effect_identity(std::string_view run_id, std::string_view runtime_effect_id) {
  Json identity = Json::object();
  identity["run_id"] = std::string(run_id);
  identity["runtime_effect_id"] = std::string(runtime_effect_id);
  return identity;
}

Json reservation_identity(std::string_view run_id, std::string_view runtime_effect_id,
                          std::string_view budget_reservation_id) {
  // Extends the effect's identity with the reservation, so commits and releases are tied to the
  // reservation they settle and not just to the effect.
  Json identity = effect_identity(run_id, runtime_effect_id);
  identity["budget_reservation_id"] = std::string(budget_reservation_id);
  return identity;
}

}  // namespace

BudgetReservationRecord BudgetReservationRecord::from_input(BudgetReservationInput input,
                                                            const system::Clock& clock) {
  BudgetReservationRecord record;
  record.schema_version = "budget_reservation.v1";
  // The id depends on the run and the effect only. Status, estimate and time stay out of it, so
  // reserving again for the same effect with a larger estimate yields the same id, and the id can
  // be worked out again without storing it.
  record.budget_reservation_id = cache::prefixed_hash_id(
      "budget_reservation", effect_identity(input.run_id, input.runtime_effect_id));
  record.run_id = std::string(input.run_id);
  record.runtime_effect_id = std::string(input.runtime_effect_id);
  // The status is taken as given. Whether it counts as holding budget is decided by
  // is_active_reservation_status, which compares exact strings.
  record.status = std::string(input.status);
  // The cost follows the same rule as the run limits: only an amount above 0 is kept. An estimated
  // count of 0 is stored as 0 and stays distinct from an absent one.
  record.max_cost_usd = positive_cost(input.estimate.max_cost_usd);
  record.max_prompt_tokens = input.estimate.max_prompt_tokens;
  record.max_completion_tokens = input.estimate.max_completion_tokens;
  record.max_total_tokens = input.estimate.max_total_tokens;
  record.max_rollouts = input.estimate.max_rollouts;
  record.max_wall_seconds = input.estimate.max_wall_seconds;
  record.metadata = std::move(input.metadata);
  record.reserved_at = now_rfc3339(clock);
  // Copied from reserved_at instead of reading the clock again, so a new reservation has two equal
  // times.
  record.updated_at = record.reserved_at;
  return record;
}

const record::RecordSpec<BudgetReservationRecord>& BudgetReservationRecord::spec() {
  using R = BudgetReservationRecord;
  static const record::RecordSpec<R> spec{
      "BudgetReservationRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("budget_reservation_id", &R::budget_reservation_id),
          record::field("run_id", &R::run_id),
          record::field("runtime_effect_id", &R::runtime_effect_id),
          record::field("status", &R::status),
          record::field("max_cost_usd", &R::max_cost_usd),
          record::field("max_prompt_tokens", &R::max_prompt_tokens),
          record::field("max_completion_tokens", &R::max_completion_tokens),
          record::field("max_total_tokens", &R::max_total_tokens),
          record::field("max_rollouts", &R::max_rollouts),
          record::field("max_wall_seconds", &R::max_wall_seconds),
          record::defaulted("metadata", &R::metadata, record::JsonMapCodec{}, Metadata{}),
          record::field("reserved_at", &R::reserved_at),
          record::field("updated_at", &R::updated_at),
      }};
  return spec;
}

Json BudgetReservationRecord::to_json() const { return record::write_record(*this); }

Result<BudgetReservationRecord> BudgetReservationRecord::from_value(const Json& value) {
  return record::read_json_value<BudgetReservationRecord>(value);
}

Result<BudgetReservationRecord> BudgetReservationRecord::from_json_text(std::string_view text) {
  return record::read_json_text<BudgetReservationRecord>(text);
}

BudgetCommitRecord BudgetCommitRecord::from_input(BudgetCommitInput input,
                                                  const system::Clock& clock) {
  BudgetCommitRecord record;
  record.schema_version = "budget_commit.v1";
  // Settling the same reservation twice gives the same commit id, whatever amounts were reported,
  // because only the three ids go into it.
  record.budget_commit_id = cache::prefixed_hash_id(
      "budget_commit",
      reservation_identity(input.run_id, input.runtime_effect_id, input.budget_reservation_id));
  record.run_id = std::string(input.run_id);
  record.runtime_effect_id = std::string(input.runtime_effect_id);
  record.budget_reservation_id = std::string(input.budget_reservation_id);
  // Not filtered like the ceilings: a cost of 0 means the effect was free, and an absent cost
  // means nobody knows. Folding the two together would hide unknown spending.
  record.cost_usd = input.cost_usd;
  record.prompt_tokens = input.prompt_tokens;
  record.completion_tokens = input.completion_tokens;
  record.total_tokens = input.total_tokens;
  record.rollout_count = input.rollout_count;
  record.wall_seconds = input.wall_seconds;
  record.metadata = std::move(input.metadata);
  // This time, followed by the commit id on a tie, is what commits are sorted by when limit
  // observations are made from them.
  record.committed_at = now_rfc3339(clock);
  return record;
}

const record::RecordSpec<BudgetCommitRecord>& BudgetCommitRecord::spec() {
  using R = BudgetCommitRecord;
  static const record::RecordSpec<R> spec{
      "BudgetCommitRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("budget_commit_id", &R::budget_commit_id),
          record::field("run_id", &R::run_id),
          record::field("runtime_effect_id", &R::runtime_effect_id),
          record::field("budget_reservation_id", &R::budget_reservation_id),
          record::field("cost_usd", &R::cost_usd),
          record::field("prompt_tokens", &R::prompt_tokens),
          record::field("completion_tokens", &R::completion_tokens),
          record::field("total_tokens", &R::total_tokens),
          record::field("rollout_count", &R::rollout_count),
          record::field("wall_seconds", &R::wall_seconds),
          record::defaulted("metadata", &R::metadata, record::JsonMapCodec{}, Metadata{}),
          record::field("committed_at", &R::committed_at),
      }};
  return spec;
}

Json BudgetCommitRecord::to_json() const { return record::write_record(*this); }

Result<BudgetCommitRecord> BudgetCommitRecord::from_value(const Json& value) {
  return record::read_json_value<BudgetCommitRecord>(value);
}

Result<BudgetCommitRecord> BudgetCommitRecord::from_json_text(std::string_view text) {
  return record::read_json_text<BudgetCommitRecord>(text);
}

BudgetReleaseRecord BudgetReleaseRecord::from_input(BudgetReleaseInput input,
                                                    const system::Clock& clock) {
  BudgetReleaseRecord record;
  record.schema_version = "budget_release.v1";
  // Built on the same three ids as the commit but under its own prefix, so a commit and a release
  // of one reservation can be matched through their budget_reservation_id.
  record.budget_release_id = cache::prefixed_hash_id(
      "budget_release",
      reservation_identity(input.run_id, input.runtime_effect_id, input.budget_reservation_id));
  record.run_id = std::string(input.run_id);
  record.runtime_effect_id = std::string(input.runtime_effect_id);
  record.budget_reservation_id = std::string(input.budget_reservation_id);
  record.release_reason = std::string(input.release_reason);
  // Unlike a commit's cost, a released cost is a plain number with no unknown state. Negative
  // amounts and NaN become 0, so a release cannot take budget away.
  record.released_cost_usd = input.released_cost_usd > 0.0 ? input.released_cost_usd : 0.0;
  record.released_prompt_tokens = input.released_prompt_tokens;
  record.released_completion_tokens = input.released_completion_tokens;
  record.released_total_tokens = input.released_total_tokens;
  record.released_rollouts = input.released_rollouts;
  record.released_wall_seconds = input.released_wall_seconds;
  record.metadata = std::move(input.metadata);
  record.released_at = now_rfc3339(clock);
  return record;
}

const record::RecordSpec<BudgetReleaseRecord>& BudgetReleaseRecord::spec() {
  using R = BudgetReleaseRecord;
  static const record::RecordSpec<R> spec{
      "BudgetReleaseRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("budget_release_id", &R::budget_release_id),
          record::field("run_id", &R::run_id),
          record::field("runtime_effect_id", &R::runtime_effect_id),
          record::field("budget_reservation_id", &R::budget_reservation_id),
          record::field("release_reason", &R::release_reason),
          record::field("released_cost_usd", &R::released_cost_usd),
          record::field("released_prompt_tokens", &R::released_prompt_tokens),
          record::field("released_completion_tokens", &R::released_completion_tokens),
          record::field("released_total_tokens", &R::released_total_tokens),
          record::field("released_rollouts", &R::released_rollouts),
          record::field("released_wall_seconds", &R::released_wall_seconds),
          record::defaulted("metadata", &R::metadata, record::JsonMapCodec{}, Metadata{}),
          record::field("released_at", &R::released_at),
      }};
  return spec;
}

Json BudgetReleaseRecord::to_json() const { return record::write_record(*this); }

bool is_active_reservation_status(std::string_view status) {
  // The statuses under which a reservation still holds budget. The match is exact and
  // case-sensitive; other text counts as inactive, including "committed", which settle_reservation
  // writes for a completed effect.
  return status == "reserved" || status == "planned" || status == "active" ||
         status == "leased" || status == "running";
}

BudgetSettlement settle_reservation(const BudgetReservationRecord& reservation,
                                    EffectBudgetOutcome outcome, const system::Clock& clock) {
  // Only the exact status "completed" counts as success. It decides the settled status, the
  // release reason and whether a missing cost may be replaced by the reserved ceiling.
  const bool completed = outcome.final_status == "completed";
  const std::string final_status(outcome.final_status);

  // Collected once and used for both records, so the commit and the release carry the same failure
  // and cost notes. A "failure" entry already in the outcome's metadata is overwritten when the
  // outcome has a failure of its own.
  Metadata metadata = std::move(outcome.metadata);
  if (outcome.failure) metadata["failure"] = *outcome.failure;
  std::optional<double> committed_cost = outcome.cost_usd;
  if (!committed_cost && completed && reservation.max_cost_usd) {
    // A provider that reports no cost is charged the whole reserved ceiling,
    // so a missing report never makes spending look cheaper than it was.
    committed_cost = reservation.max_cost_usd;
    // Marks the cost as an assumption, so that a reader can tell it from a reported one. An effect
    // that did not complete gets no such substitute: without a reported cost its commit keeps an
    // absent cost.
    metadata["cost_source"] = "reserved_ceiling_on_missing_provider_cost";
  }
  // Time falls back to the reserved ceiling whether or not the effect completed, and to 0 when
  // nothing was reserved. With 600 seconds reserved and none reported, 600 are committed and 0
  // released; with 45 reported, 45 are committed and 555 released.
  const std::uint64_t committed_wall_seconds =
      outcome.wall_seconds.value_or(reservation.max_wall_seconds.value_or(0));

  BudgetReservationRecord settled = reservation;
  // An effect that did not complete passes its own final status on to the reservation, so that
  // status decides whether the reservation still counts as active.
  settled.status = completed ? "committed" : final_status;

  BudgetCommitInput commit_input;
  commit_input.run_id = reservation.run_id;
  commit_input.runtime_effect_id = reservation.runtime_effect_id;
  commit_input.budget_reservation_id = reservation.budget_reservation_id;
  commit_input.cost_usd = committed_cost;
  // Tokens and rollouts are taken as reported. They have no fallback to the reserved ceiling,
  // unlike cost and time.
  commit_input.prompt_tokens = outcome.prompt_tokens;
  commit_input.completion_tokens = outcome.completion_tokens;
  commit_input.total_tokens = outcome.total_tokens;
  commit_input.rollout_count = outcome.rollout_count;
  commit_input.wall_seconds = committed_wall_seconds;
  // A copy on purpose: the release below still needs the metadata, and it is the release that
  // moves it.
  commit_input.metadata = metadata;
  BudgetCommitRecord commit = BudgetCommitRecord::from_input(std::move(commit_input), clock);

  // The amounts are unsigned, so a plain subtraction would wrap to a huge release when an effect
  // used more than it reserved. 100 reserved and 130 used release 0; 100 reserved and 30 used
  // release 70.
  const auto unused = [](std::uint64_t reserved, std::uint64_t committed) {
    return reserved > committed ? reserved - committed : 0;
  };
  const std::uint64_t reserved_prompt = reservation.max_prompt_tokens.value_or(0);
  const std::uint64_t reserved_completion = reservation.max_completion_tokens.value_or(0);
  // A reservation without a total is taken to have reserved the sum of its halves, with an absent
  // half as 0. With 1000 prompt and 500 completion tokens reserved and 900 used in all, 600 are
  // released.
  const std::uint64_t reserved_total = reservation.max_total_tokens.value_or(
      saturating_add(reserved_prompt, reserved_completion));
  // Stays 0 when the committed cost is unknown, because nobody can say how much of the reservation
  // was left. With 0.50 reserved, a cost of 0.25 releases 0.25, and a cost above 0.50 releases 0.
  // The substituted ceiling releases 0 as well.
  double released_cost = 0.0;
  if (committed_cost) {
    released_cost = std::max(reservation.max_cost_usd.value_or(0.0) - *committed_cost, 0.0);
  }

  BudgetReleaseInput release_input;
  release_input.run_id = reservation.run_id;
  release_input.runtime_effect_id = reservation.runtime_effect_id;
  release_input.budget_reservation_id = reservation.budget_reservation_id;
  // A completed effect gives back what it did not need; otherwise the reason is the final status
  // itself, the same text the settled reservation carries.
  release_input.release_reason = completed ? std::string_view("committed_unused_budget")
                                           : std::string_view(final_status);
  release_input.released_cost_usd = released_cost;
  release_input.released_prompt_tokens = unused(reserved_prompt, outcome.prompt_tokens);
  release_input.released_completion_tokens =
      unused(reserved_completion, outcome.completion_tokens);
  release_input.released_total_tokens = unused(reserved_total, outcome.total_tokens);
  release_input.released_rollouts =
      unused(reservation.max_rollouts.value_or(0), outcome.rollout_count);
  release_input.released_wall_seconds =
      unused(reservation.max_wall_seconds.value_or(0), committed_wall_seconds);
  release_input.metadata = std::move(metadata);
  BudgetReleaseRecord release = BudgetReleaseRecord::from_input(std::move(release_input), clock);

  // All three records are only built here, and the reservation passed in is left unchanged; the
  // caller has to store them together, or the ledger would count the effect twice or not at all.
  return BudgetSettlement{std::move(settled), std::move(commit), std::move(release)};
}

// ---- Budget ledger snapshot and breach checks ----

OptimizerError BudgetLimitBreach::to_error(std::string run_id) const {
  // The requested and available amounts travel as text, because a breach over cost may have to say
  // "unknown" where a number would stand.
  return OptimizerError::budget_exceeded(std::move(run_id), limit, requested, available);
}

namespace {

std::optional<std::uint64_t> remaining_count(std::optional<std::uint64_t> maximum,
                                             std::uint64_t spent, std::uint64_t reserved) {
  // No maximum gives no remainder, which is different from 0: absent means unlimited, and 0 means
  // used up.
  if (!maximum) return std::nullopt;
  // Reserved amounts count as used. The sum saturates so that very large counts cannot wrap round
  // and look like little use. With a maximum of 100, 60 spent and 50 reserved make 110, and 0
  // remains instead of a wrapped difference.
  const std::uint64_t used = saturating_add(spent, reserved);
  return used >= *maximum ? 0 : *maximum - used;
}

bool count_used_up(std::optional<std::uint64_t> maximum, std::uint64_t spent,
                   std::uint64_t reserved) {
  // Reaching the maximum is enough, so for a given limit this is true exactly when remaining_count
  // gives 0. Without a maximum it is false.
  return maximum && saturating_add(spent, reserved) >= *maximum;
}

}  // namespace

BudgetLedgerSnapshot BudgetLedgerSnapshot::from_totals(std::string_view run_id,
                                                       const RunLimitsRecord& limits,
                                                       const BudgetLedgerTotals& spent,
                                                       const BudgetLedgerTotals& reserved,
                                                       const system::Clock& clock) {
  BudgetLedgerSnapshot snapshot;
  snapshot.run_id = std::string(run_id);
  // The spent cost keeps its unknown state in the snapshot, since the checks below refuse on it.
  snapshot.spent_cost_usd = spent.cost_usd;
  // An unknown reserved cost is stored as 0. The field no longer shows the difference, which is
  // why cost_known further down looks at the totals and not at the snapshot.
  snapshot.reserved_cost_usd = reserved.cost_usd.value_or(0.0);
  snapshot.spent_prompt_tokens = spent.prompt_tokens;
  snapshot.reserved_prompt_tokens = reserved.prompt_tokens;
  snapshot.spent_completion_tokens = spent.completion_tokens;
  snapshot.reserved_completion_tokens = reserved.completion_tokens;
  snapshot.spent_total_tokens = spent.total_tokens;
  snapshot.reserved_total_tokens = reserved.total_tokens;
  snapshot.spent_rollouts = spent.rollouts;
  snapshot.reserved_rollouts = reserved.rollouts;
  snapshot.spent_wall_seconds = spent.wall_seconds;
  snapshot.reserved_wall_seconds = reserved.wall_seconds;

  // The maxima are copied in so that the snapshot can be checked later without the run limits at
  // hand.
  snapshot.max_cost_usd = limits.max_cost_usd;
  snapshot.max_prompt_tokens = limits.max_prompt_tokens;
  snapshot.max_completion_tokens = limits.max_completion_tokens;
  snapshot.max_total_tokens = limits.max_total_tokens;
  snapshot.max_total_rollouts = limits.max_total_rollouts;
  snapshot.max_time_seconds = limits.max_time_seconds;
  snapshot.hard_limit = limits.hard_limit;

  snapshot.remaining_prompt_tokens =
      remaining_count(limits.max_prompt_tokens, spent.prompt_tokens, reserved.prompt_tokens);
  snapshot.remaining_completion_tokens = remaining_count(
      limits.max_completion_tokens, spent.completion_tokens, reserved.completion_tokens);
  snapshot.remaining_total_tokens =
      remaining_count(limits.max_total_tokens, spent.total_tokens, reserved.total_tokens);
  snapshot.remaining_rollouts =
      remaining_count(limits.max_total_rollouts, spent.rollouts, reserved.rollouts);
  snapshot.remaining_wall_seconds =
      remaining_count(limits.max_time_seconds, spent.wall_seconds, reserved.wall_seconds);

  // The remaining cost needs both amounts. If either is unknown it stays absent, which therefore
  // does not prove that the run has no cost limit.
  const bool cost_known = spent.cost_usd.has_value() && reserved.cost_usd.has_value();
  if (limits.max_cost_usd && cost_known) {
    // Clamped at 0 once spent and reserved pass the limit: a limit of 1.00 with 0.75 spent and
    // 0.50 reserved leaves 0, not -0.25.
    const double remaining = *limits.max_cost_usd - *spent.cost_usd - *reserved.cost_usd;
    snapshot.remaining_cost_usd = remaining > 0.0 ? remaining : 0.0;
  }

  // An unknown spent cost matters only under a cost limit, and there it outranks the rest: the
  // status says so even when a count is also used up.
  if (limits.max_cost_usd && !spent.cost_usd) {
    snapshot.status = std::string(kLedgerUnknownCost);
  } else {
    const bool cost_used_up = limits.max_cost_usd && cost_known &&
                              *spent.cost_usd + *reserved.cost_usd >= *limits.max_cost_usd;
    // One used-up limit is enough, and equality counts: a maximum of 10 rollouts with 7 spent and
    // 3 reserved is exhausted. The same ledger passes exceeded_limit, which asks for more than the
    // maximum.
    const bool exhausted =
        cost_used_up ||
        count_used_up(limits.max_prompt_tokens, spent.prompt_tokens, reserved.prompt_tokens) ||
        count_used_up(limits.max_completion_tokens, spent.completion_tokens,
                      reserved.completion_tokens) ||
        count_used_up(limits.max_total_tokens, spent.total_tokens, reserved.total_tokens) ||
        count_used_up(limits.max_total_rollouts, spent.rollouts, reserved.rollouts) ||
        count_used_up(limits.max_time_seconds, spent.wall_seconds, reserved.wall_seconds);
    snapshot.status = std::string(exhausted ? kLedgerExhausted : kLedgerWithinLimits);
  }
  snapshot.recorded_at = now_rfc3339(clock);
  return snapshot;
}

std::optional<BudgetLimitBreach> f64_limit_exceeded(std::optional<double> max_cost_usd,
                                                    std::optional<double> used_cost_usd) {
  if (!max_cost_usd) return std::nullopt;
  // Under a cost limit, an unknown cost is a breach in itself, since staying below the limit
  // cannot be shown. The last text is the limit, not a remainder.
  if (!used_cost_usd) return BudgetLimitBreach{"unknown_cost", "unknown", cost_text(*max_cost_usd)};
  // Strictly above: spending exactly the limit is allowed.
  if (*used_cost_usd > *max_cost_usd) {
    return BudgetLimitBreach{"max_cost_usd", cost_text(*used_cost_usd), cost_text(*max_cost_usd)};
  }
  return std::nullopt;
}

std::optional<BudgetLimitBreach> u64_limit_exceeded(std::string_view limit,
                                                    std::optional<std::uint64_t> maximum,
                                                    std::uint64_t used) {
  // Meant for use that has already happened, so reaching the maximum is fine: 100 of 100 passes
  // and 101 does not. The breach gives the amount used as requested and the maximum as available,
  // where u64_limit_breach gives the request and the remainder.
  if (!maximum || used <= *maximum) return std::nullopt;
  return BudgetLimitBreach{std::string(limit), std::to_string(used), std::to_string(*maximum)};
}

std::optional<BudgetLimitBreach> u64_limit_breach(std::string_view limit,
                                                  std::optional<std::uint64_t> maximum,
                                                  std::uint64_t used, std::uint64_t requested) {
  if (!maximum) return std::nullopt;
  // Computed behind the comparison because the counts are unsigned; subtracting first would wrap
  // once the use is above the maximum.
  const std::uint64_t remaining = used >= *maximum ? 0 : *maximum - used;
  // Stricter than u64_limit_exceeded: a limit that is exactly reached refuses even a request for
  // 0. With a maximum of 100 and 90 used, a request for 10 passes, and one for 11 is a breach with
  // 10 available.
  if (used >= *maximum || requested > remaining) {
    return BudgetLimitBreach{std::string(limit), std::to_string(requested),
                             std::to_string(remaining)};
  }
  return std::nullopt;
}

std::optional<BudgetLimitBreach> BudgetLedgerSnapshot::exceeded_limit() const {
  std::optional<double> used_cost;
  // The sum is made only when the spent cost is known. Otherwise used_cost stays empty, and the
  // check reports "unknown_cost" if there is a cost limit.
  if (spent_cost_usd) used_cost = *spent_cost_usd + reserved_cost_usd;
  if (auto breach = f64_limit_exceeded(max_cost_usd, used_cost)) return breach;
  // The order of this table is the order of reporting: cost comes first, then these counts, and
  // only the first breach is returned. The names match those in breach_for_request, so both checks
  // speak of a limit in the same words.
  const struct {
    std::string_view limit;
    std::optional<std::uint64_t> maximum;
    std::uint64_t spent;
    std::uint64_t reserved;
  } counters[] = {
      {"max_prompt_tokens", max_prompt_tokens, spent_prompt_tokens, reserved_prompt_tokens},
      {"max_completion_tokens", max_completion_tokens, spent_completion_tokens,
       reserved_completion_tokens},
      {"max_total_tokens", max_total_tokens, spent_total_tokens, reserved_total_tokens},
      {"max_total_rollouts", max_total_rollouts, spent_rollouts, reserved_rollouts},
      {"max_time_seconds", max_time_seconds, spent_wall_seconds, reserved_wall_seconds},
  };
  for (const auto& counter : counters) {
    if (auto breach = u64_limit_exceeded(counter.limit, counter.maximum,
                                         saturating_add(counter.spent, counter.reserved))) {
      return breach;
    }
  }
  return std::nullopt;
}

BudgetLedgerSnapshot BudgetLedgerSnapshot::counting_rollouts_only() const {
  // Both checks skip a limit whose maximum is absent, so clearing the other maxima leaves rollouts
  // as the only limit that can be breached. The amounts, the remainders and the status are copied
  // unchanged, and the status may thus still reflect a limit cleared here.
  BudgetLedgerSnapshot counted = *this;
  counted.max_cost_usd.reset();
  counted.max_prompt_tokens.reset();
  counted.max_completion_tokens.reset();
  counted.max_total_tokens.reset();
  counted.max_time_seconds.reset();
  return counted;
}

std::optional<BudgetLimitBreach> BudgetLedgerSnapshot::breach_for_request(
    const BudgetLedgerTotals& request) const {
  if (max_cost_usd) {
    // With a cost limit and an unknown spent cost, no request passes, not even one that states its
    // own cost, because the room left cannot be worked out.
    if (!spent_cost_usd) {
      return BudgetLimitBreach{"unknown_cost",
                               request.cost_usd ? cost_text(*request.cost_usd) : "unknown",
                               "unknown"};
    }
    // A request without a cost skips the cost test and is judged by its counts alone.
    if (request.cost_usd) {
      const double used = *spent_cost_usd + reserved_cost_usd;
      double remaining = *max_cost_usd - used;
      // Written as a negated comparison so that NaN also becomes 0, along with negative
      // remainders.
      if (!(remaining > 0.0)) remaining = 0.0;
      // Reserved cost counts against the request. With a limit of 1.00, 0.50 spent and 0.25
      // reserved, a request for 0.50 is refused with "0.250000" available, while one for 0.25 just
      // fits. Once the limit is reached, a cost of 0 is refused too.
      if (used >= *max_cost_usd || *request.cost_usd > remaining) {
        return BudgetLimitBreach{"max_cost_usd", cost_text(*request.cost_usd),
                                 cost_text(remaining)};
      }
    }
  }
  // The same limits in the same order as in exceeded_limit, with the requested amount added; a new
  // counter belongs in both tables, or the two checks would disagree about it.
  const struct {
    std::string_view limit;
    std::optional<std::uint64_t> maximum;
    std::uint64_t spent;
    std::uint64_t reserved;
    std::uint64_t requested;
  } counters[] = {
      {"max_prompt_tokens", max_prompt_tokens, spent_prompt_tokens, reserved_prompt_tokens,
       request.prompt_tokens},
      {"max_completion_tokens", max_completion_tokens, spent_completion_tokens,
       reserved_completion_tokens, request.completion_tokens},
      {"max_total_tokens", max_total_tokens, spent_total_tokens, reserved_total_tokens,
       request.total_tokens},
      {"max_total_rollouts", max_total_rollouts, spent_rollouts, reserved_rollouts,
       request.rollouts},
      {"max_time_seconds", max_time_seconds, spent_wall_seconds, reserved_wall_seconds,
       request.wall_seconds},
  };
  // Each limit is tested even when the request asks for none of it. With a maximum of 20 rollouts,
  // 15 spent and 5 reserved, a request for 0 rollouts is still a breach; counting_rollouts_only
  // and the absent maxima are the ways to leave a limit out.
  for (const auto& counter : counters) {
    if (auto breach = u64_limit_breach(counter.limit, counter.maximum,
                                       saturating_add(counter.spent, counter.reserved),
                                       counter.requested)) {
      return breach;
    }
  }
  return std::nullopt;
}

const record::RecordSpec<BudgetLedgerSnapshot>& BudgetLedgerSnapshot::spec() {
  using S = BudgetLedgerSnapshot;
  // No field has a default here, not even the optional ones; the remainders and the status are
  // stored as computed and are not worked out again on reading.
  static const record::RecordSpec<S> spec{
      "BudgetLedgerSnapshot",
      record::UnknownFields::Ignore,
      {
          record::field("run_id", &S::run_id),
          record::field("spent_cost_usd", &S::spent_cost_usd),
          record::field("reserved_cost_usd", &S::reserved_cost_usd),
          record::field("spent_prompt_tokens", &S::spent_prompt_tokens),
          record::field("reserved_prompt_tokens", &S::reserved_prompt_tokens),
          record::field("spent_completion_tokens", &S::spent_completion_tokens),
          record::field("reserved_completion_tokens", &S::reserved_completion_tokens),
          record::field("spent_total_tokens", &S::spent_total_tokens),
          record::field("reserved_total_tokens", &S::reserved_total_tokens),
          record::field("spent_rollouts", &S::spent_rollouts),
          record::field("reserved_rollouts", &S::reserved_rollouts),
          record::field("spent_wall_seconds", &S::spent_wall_seconds),
          record::field("reserved_wall_seconds", &S::reserved_wall_seconds),
          record::field("max_cost_usd", &S::max_cost_usd),
          record::field("max_prompt_tokens", &S::max_prompt_tokens),
          record::field("max_completion_tokens", &S::max_completion_tokens),
          record::field("max_total_tokens", &S::max_total_tokens),
          record::field("max_total_rollouts", &S::max_total_rollouts),
          record::field("max_time_seconds", &S::max_time_seconds),
          record::field("remaining_cost_usd", &S::remaining_cost_usd),
          record::field("remaining_prompt_tokens", &S::remaining_prompt_tokens),
          record::field("remaining_completion_tokens", &S::remaining_completion_tokens),
          record::field("remaining_total_tokens", &S::remaining_total_tokens),
          record::field("remaining_rollouts", &S::remaining_rollouts),
          record::field("remaining_wall_seconds", &S::remaining_wall_seconds),
          record::field("hard_limit", &S::hard_limit),
          record::field("status", &S::status),
          record::field("recorded_at", &S::recorded_at),
      }};
  return spec;
}

Json BudgetLedgerSnapshot::to_json() const { return record::write_record(*this); }

Result<BudgetLedgerSnapshot> BudgetLedgerSnapshot::from_value(const Json& value) {
  return record::read_json_value<BudgetLedgerSnapshot>(value);
}

Result<BudgetLedgerSnapshot> BudgetLedgerSnapshot::from_json_text(std::string_view text) {
  return record::read_json_text<BudgetLedgerSnapshot>(text);
}

// ---- Runtime-effect admission ----

RuntimeEffectAdmissionRecord RuntimeEffectAdmissionRecord::from_input(
    RuntimeEffectAdmissionInput input, const system::Clock& clock) {
  // Status and idempotency key are part of the identity, unlike in a reservation: an effect first
  // refused and later admitted gets two admission ids. A repeated check with the same outcome and
  // key gets the same id, even if the estimate, the ledger or the time has changed.
  Json identity = Json::object();
  identity["schema_version"] = "runtime_effect_admission.v1";
  identity["run_id"] = std::string(input.run_id);
  identity["runtime_effect_id"] = std::string(input.runtime_effect_id);
  identity["status"] = std::string(input.status);
  identity["idempotency_key"] = std::string(input.idempotency_key);

  RuntimeEffectAdmissionRecord record;
  record.schema_version = "runtime_effect_admission.v1";
  record.admission_id = cache::prefixed_hash_id("effect_admission", identity);
  record.run_id = std::string(input.run_id);
  record.runtime_effect_id = std::string(input.runtime_effect_id);
  record.effect_kind = std::string(input.effect_kind);
  record.lane = std::string(input.lane);
  record.subject_type = std::string(input.subject_type);
  record.subject_id = std::string(input.subject_id);
  record.idempotency_key = std::string(input.idempotency_key);
  record.status = std::string(input.status);
  record.rejection_reason = std::move(input.rejection_reason);
  // The estimate is copied by the same rules as in a reservation, so for one estimate the two
  // records agree on the ceilings.
  record.max_cost_usd = positive_cost(input.estimate.max_cost_usd);
  record.max_prompt_tokens = input.estimate.max_prompt_tokens;
  record.max_completion_tokens = input.estimate.max_completion_tokens;
  record.max_total_tokens = input.estimate.max_total_tokens;
  record.max_rollouts = input.estimate.max_rollouts;
  record.max_wall_seconds = input.estimate.max_wall_seconds;
  // The ledger is kept inside the record, so the amounts the record was made with stay readable
  // after the run's totals move on. Limit observations are also drawn from it.
  record.ledger = std::move(input.ledger);
  record.metadata = std::move(input.metadata);
  // The time of the check, up to which finished phase timings count when the spent wall seconds of
  // this admission are observed.
  record.checked_at = now_rfc3339(clock);
  return record;
}

const record::RecordSpec<RuntimeEffectAdmissionRecord>& RuntimeEffectAdmissionRecord::spec() {
  using R = RuntimeEffectAdmissionRecord;
  static const record::RecordSpec<R> spec{
      "RuntimeEffectAdmissionRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("admission_id", &R::admission_id),
          record::field("run_id", &R::run_id),
          record::field("runtime_effect_id", &R::runtime_effect_id),
          record::field("effect_kind", &R::effect_kind),
          record::field("lane", &R::lane),
          record::field("subject_type", &R::subject_type),
          record::field("subject_id", &R::subject_id),
          record::field("idempotency_key", &R::idempotency_key),
          record::field("status", &R::status),
          record::field("rejection_reason", &R::rejection_reason),
          record::field("max_cost_usd", &R::max_cost_usd),
          record::field("max_prompt_tokens", &R::max_prompt_tokens),
          record::field("max_completion_tokens", &R::max_completion_tokens),
          record::field("max_total_tokens", &R::max_total_tokens),
          record::field("max_rollouts", &R::max_rollouts),
          record::field("max_wall_seconds", &R::max_wall_seconds),
          record::field("ledger", &R::ledger),
          record::defaulted("metadata", &R::metadata, record::JsonMapCodec{}, Metadata{}),
          record::field("checked_at", &R::checked_at),
      }};
  return spec;
}

Json RuntimeEffectAdmissionRecord::to_json() const { return record::write_record(*this); }

Result<RuntimeEffectAdmissionRecord> RuntimeEffectAdmissionRecord::from_value(const Json& value) {
  return record::read_json_value<RuntimeEffectAdmissionRecord>(value);
}

Result<RuntimeEffectAdmissionRecord> RuntimeEffectAdmissionRecord::from_json_text(std::string_view text) {
  return record::read_json_text<RuntimeEffectAdmissionRecord>(text);
}

Metadata rejection_metadata(Metadata planned, const BudgetLimitBreach& breach) {
  // Existing entries under these three keys are overwritten, and the rest of the planned metadata
  // is kept. The map is taken by value, so a caller that passes a copy keeps its own unchanged.
  // The amounts stay text, as in the breach.
  planned["limit"] = breach.limit;
  planned["requested"] = breach.requested;
  planned["available"] = breach.available;
  return planned;
}

}  // namespace quarn_optimizer_platform::limits
