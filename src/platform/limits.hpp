#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/numbers.hpp"
#include "platform/base/error.hpp"
#include "platform/base/text.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::limits {

// Free facts carried by the budget records; keys are held sorted.
using Metadata = std::map<std::string, Json>;

// The current UTC time as RFC 3339 text ("1970-01-01T00:00:00Z" when it cannot
// be formatted).
using text::now_rfc3339;

using numbers::saturating_add;

struct RunLimitsRecord;

// ---- Runtime-effect budget estimate ----

// The most one runtime effect may spend in each budget dimension.
struct RuntimeEffectBudgetEstimate {
  std::optional<double> max_cost_usd{};
  std::optional<std::uint64_t> max_prompt_tokens{};
  std::optional<std::uint64_t> max_completion_tokens{};
  // When absent, prompt plus completion stands for it in the checks.
  std::optional<std::uint64_t> max_total_tokens{};
  std::optional<std::uint64_t> max_rollouts{};
  std::optional<std::uint64_t> max_wall_seconds{};

  // Demands a positive amount in every dimension for which the run has a
  // maximum; the first dimension missing one fails with a configuration error.
  Status validate_for_limits(std::string_view run_id, std::string_view effect_kind,
                             const RunLimitsRecord& limits) const;

  static const record::RecordSpec<RuntimeEffectBudgetEstimate>& spec();
  Json to_json() const;
};

// ---- Run limits ----

struct RunLimitsInput {
  std::string_view run_id;
  std::optional<std::uint64_t> max_total_rollouts;
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_time_seconds;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  bool hard_limit = false;
  std::string_view stop_policy;
  Metadata metadata;
};

inline constexpr std::string_view kRunLimitsSchemaVersion = "run_limits.v1";

// A run's hard budget maxima; an absent maximum means no limit there.
struct RunLimitsRecord {
  std::string schema_version;
  std::string run_limits_id;
  std::string run_id;
  std::optional<std::uint64_t> max_total_rollouts;
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_time_seconds;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  bool hard_limit = false;
  std::string stop_policy;
  Metadata metadata;
  std::string updated_at;

  static RunLimitsRecord from_input(RunLimitsInput input,
                                    const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<RunLimitsRecord>& spec();
  Json to_json() const;
  static Result<RunLimitsRecord> from_value(const Json& value);
  static Result<RunLimitsRecord> from_json_text(std::string_view text);
};

// The budget settings of the `gepa` configuration section that fill a run's
// limits.
struct GepaBudgetSettings {
  std::uint64_t max_total_rollouts = 0;
  std::optional<std::uint64_t> max_train_rollouts{};
  std::optional<std::uint64_t> max_heldout_rollouts{};
  // 0 or less means no cost limit.
  double max_cost_usd = 0.0;
  std::optional<std::uint64_t> max_time_seconds{};
  std::optional<std::uint64_t> max_prompt_tokens{};
  std::optional<std::uint64_t> max_completion_tokens{};
  std::optional<std::uint64_t> max_total_tokens{};
};

// The limits recorded when a run is opened: hard limits under the
// "graceful_finish_generation" policy, with the algorithm id, the run
// directory and the configured estimates of one proposer call and one rollout
// as metadata.
RunLimitsRecord run_limits_for_run(std::string_view run_id, std::string_view run_dir,
                                   const GepaBudgetSettings& gepa,
                                   const RuntimeEffectBudgetEstimate& proposer_estimate,
                                   const RuntimeEffectBudgetEstimate& rollout_estimate,
                                   const system::Clock& clock = system::real_clock());

// ---- Budget reservation, commit and release ----

struct BudgetReservationInput {
  RuntimeEffectBudgetEstimate estimate;
  std::string_view run_id;
  std::string_view runtime_effect_id;
  std::string_view status;
  Metadata metadata;
};

struct BudgetReservationRecord {
  std::string schema_version;
  std::string budget_reservation_id;
  std::string run_id;
  std::string runtime_effect_id;
  std::string status;
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_rollouts;
  std::optional<std::uint64_t> max_wall_seconds;
  Metadata metadata;
  std::string reserved_at;
  std::string updated_at;

  static BudgetReservationRecord from_input(BudgetReservationInput input,
                                            const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<BudgetReservationRecord>& spec();
  Json to_json() const;
  static Result<BudgetReservationRecord> from_value(const Json& value);
  static Result<BudgetReservationRecord> from_json_text(std::string_view text);
};

struct BudgetCommitInput {
  std::string_view run_id;
  std::string_view runtime_effect_id;
  std::string_view budget_reservation_id;
  std::optional<double> cost_usd;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollout_count = 0;
  std::uint64_t wall_seconds = 0;
  Metadata metadata;
};

struct BudgetCommitRecord {
  std::string schema_version;
  std::string budget_commit_id;
  std::string run_id;
  std::string runtime_effect_id;
  std::string budget_reservation_id;
  // Absent means unknown; a reported value is kept as it is, negative included.
  std::optional<double> cost_usd;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollout_count = 0;
  std::uint64_t wall_seconds = 0;
  Metadata metadata;
  std::string committed_at;

  static BudgetCommitRecord from_input(BudgetCommitInput input,
                                       const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<BudgetCommitRecord>& spec();
  Json to_json() const;
  static Result<BudgetCommitRecord> from_value(const Json& value);
  static Result<BudgetCommitRecord> from_json_text(std::string_view text);
};

struct BudgetReleaseInput {
  std::string_view run_id;
  std::string_view runtime_effect_id;
  std::string_view budget_reservation_id;
  std::string_view release_reason;
  double released_cost_usd = 0.0;
  std::uint64_t released_prompt_tokens = 0;
  std::uint64_t released_completion_tokens = 0;
  std::uint64_t released_total_tokens = 0;
  std::uint64_t released_rollouts = 0;
  std::uint64_t released_wall_seconds = 0;
  Metadata metadata;
};

struct BudgetReleaseRecord {
  std::string schema_version;
  std::string budget_release_id;
  std::string run_id;
  std::string runtime_effect_id;
  std::string budget_reservation_id;
  std::string release_reason;
  double released_cost_usd = 0.0;
  std::uint64_t released_prompt_tokens = 0;
  std::uint64_t released_completion_tokens = 0;
  std::uint64_t released_total_tokens = 0;
  std::uint64_t released_rollouts = 0;
  std::uint64_t released_wall_seconds = 0;
  Metadata metadata;
  std::string released_at;

  static BudgetReleaseRecord from_input(BudgetReleaseInput input,
                                        const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<BudgetReleaseRecord>& spec();
  Json to_json() const;
};

// Statuses under which a reservation still holds budget.
bool is_active_reservation_status(std::string_view status);

// What an ended runtime effect reports against its reservation.
struct EffectBudgetOutcome {
  // "completed", "failed" or "cancelled".
  std::string_view final_status;
  std::optional<double> cost_usd;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollout_count = 0;
  // The whole seconds the effect took, as measured; absent when it was not
  // measured, and the reserved seconds are charged.
  std::optional<std::uint64_t> wall_seconds;
  Metadata metadata;
  // The failure payload, when the effect ended with one.
  std::optional<Json> failure;
};

// The three ledger entries written when an effect that holds a reservation
// ends: the reservation with its final status, the commit and the release.
struct BudgetSettlement {
  BudgetReservationRecord reservation;
  BudgetCommitRecord commit;
  BudgetReleaseRecord release;
};

BudgetSettlement settle_reservation(const BudgetReservationRecord& reservation,
                                    EffectBudgetOutcome outcome,
                                    const system::Clock& clock = system::real_clock());

// ---- Budget ledger snapshot and breach checks ----

// Six summed amounts of one kind: spent, reserved, or those of a request.
struct BudgetLedgerTotals {
  // Absent when the cost is unknown.
  std::optional<double> cost_usd{};
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollouts = 0;
  std::uint64_t wall_seconds = 0;
};

// Which maximum a request or the ledger oversteps, with the two amounts as
// the budget-exceeded error shows them.
struct BudgetLimitBreach {
  std::string limit;
  std::string requested;
  std::string available;

  OptimizerError to_error(std::string run_id) const;
  bool operator==(const BudgetLimitBreach&) const = default;
};

inline constexpr std::string_view kLedgerWithinLimits = "within_limits";
inline constexpr std::string_view kLedgerExhausted = "exhausted";
inline constexpr std::string_view kLedgerUnknownCost = "unknown_cost";

struct BudgetLedgerSnapshot {
  std::string run_id;
  std::optional<double> spent_cost_usd;
  double reserved_cost_usd = 0.0;
  std::uint64_t spent_prompt_tokens = 0;
  std::uint64_t reserved_prompt_tokens = 0;
  std::uint64_t spent_completion_tokens = 0;
  std::uint64_t reserved_completion_tokens = 0;
  std::uint64_t spent_total_tokens = 0;
  std::uint64_t reserved_total_tokens = 0;
  std::uint64_t spent_rollouts = 0;
  std::uint64_t reserved_rollouts = 0;
  std::uint64_t spent_wall_seconds = 0;
  std::uint64_t reserved_wall_seconds = 0;
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_total_rollouts;
  std::optional<std::uint64_t> max_time_seconds;
  std::optional<double> remaining_cost_usd;
  std::optional<std::uint64_t> remaining_prompt_tokens;
  std::optional<std::uint64_t> remaining_completion_tokens;
  std::optional<std::uint64_t> remaining_total_tokens;
  std::optional<std::uint64_t> remaining_rollouts;
  std::optional<std::uint64_t> remaining_wall_seconds;
  bool hard_limit = false;
  std::string status;
  std::string recorded_at;

  static BudgetLedgerSnapshot from_totals(std::string_view run_id, const RunLimitsRecord& limits,
                                          const BudgetLedgerTotals& spent,
                                          const BudgetLedgerTotals& reserved,
                                          const system::Clock& clock = system::real_clock());

  // Is the ledger already beyond a maximum (used strictly greater)?
  std::optional<BudgetLimitBreach> exceeded_limit() const;
  // Would a request for these amounts overstep a maximum?
  std::optional<BudgetLimitBreach> breach_for_request(const BudgetLedgerTotals& request) const;
  // The ledger bounded by its rollout count alone: the room the final
  // held-out evaluation was kept is its own in tokens, cost and time.
  BudgetLedgerSnapshot counting_rollouts_only() const;

  static const record::RecordSpec<BudgetLedgerSnapshot>& spec();
  Json to_json() const;
  static Result<BudgetLedgerSnapshot> from_value(const Json& value);
  static Result<BudgetLedgerSnapshot> from_json_text(std::string_view text);
};

std::optional<BudgetLimitBreach> f64_limit_exceeded(std::optional<double> max_cost_usd,
                                                    std::optional<double> used_cost_usd);
std::optional<BudgetLimitBreach> u64_limit_exceeded(std::string_view limit,
                                                    std::optional<std::uint64_t> maximum,
                                                    std::uint64_t used);
std::optional<BudgetLimitBreach> u64_limit_breach(std::string_view limit,
                                                  std::optional<std::uint64_t> maximum,
                                                  std::uint64_t used, std::uint64_t requested);

// ---- Runtime-effect admission ----

inline constexpr std::string_view kAdmissionAdmitted = "admitted";
inline constexpr std::string_view kAdmissionRejected = "rejected";
inline constexpr std::string_view kRejectionBudgetLimitExceeded = "budget_limit_exceeded";

struct RuntimeEffectAdmissionInput {
  std::string_view run_id;
  std::string_view runtime_effect_id;
  std::string_view effect_kind;
  std::string_view lane;
  std::string_view subject_type;
  std::string_view subject_id;
  std::string_view idempotency_key;
  std::string_view status;
  std::optional<std::string> rejection_reason;
  RuntimeEffectBudgetEstimate estimate;
  BudgetLedgerSnapshot ledger;
  Metadata metadata;
};

struct RuntimeEffectAdmissionRecord {
  std::string schema_version;
  std::string admission_id;
  std::string run_id;
  std::string runtime_effect_id;
  std::string effect_kind;
  std::string lane;
  std::string subject_type;
  std::string subject_id;
  std::string idempotency_key;
  std::string status;
  std::optional<std::string> rejection_reason;
  std::optional<double> max_cost_usd;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_rollouts;
  std::optional<std::uint64_t> max_wall_seconds;
  BudgetLedgerSnapshot ledger;
  Metadata metadata;
  std::string checked_at;

  static RuntimeEffectAdmissionRecord from_input(RuntimeEffectAdmissionInput input,
                                                 const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<RuntimeEffectAdmissionRecord>& spec();
  Json to_json() const;
  static Result<RuntimeEffectAdmissionRecord> from_value(const Json& value);
  static Result<RuntimeEffectAdmissionRecord> from_json_text(std::string_view text);
};

// The metadata of a rejected effect: the planned effect's own, with the
// breach's three texts under "limit", "requested" and "available".
Metadata rejection_metadata(Metadata planned, const BudgetLimitBreach& breach);

}  // namespace quarn_optimizer_platform::limits
