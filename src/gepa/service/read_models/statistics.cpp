/*
 * Turns a run's state transition rows into one JSON statistics document covering durations,
 * counts, rates, cost and token usage. The last function loads the rows from the run directory and
 * passes them to transition_stats_document, which does no file reading itself and derives each
 * figure by rescanning the same vector. Spans between states come from state_spans and are
 * condensed by duration_summary, which relies on percentile; counts are mostly of distinct entity
 * ids. The helpers walk rows in the order given, so "first", "last" and "latest" mean position in
 * the vector unless timestamps are compared explicitly. Figures that cannot be computed become
 * JSON null instead of zero.
 */
#include "gepa/service/read_models.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "gepa/service/read_models/internal.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/files.hpp"
#include "platform/base/numbers.hpp"

namespace quarn_gepa::service {
namespace {

using quarn_optimizer_platform::fsm::TransitionRow;
using quarn_optimizer_platform::json::finite_or_null;
using quarn_optimizer_platform::numbers::saturating_add_i64;
using quarn_optimizer_platform::numbers::saturating_sub_i64;
namespace detail = read_models_detail;

// Key of the IEEE 754 total order: negative NaN, -inf ... -0, +0 ... +inf,
// positive NaN, as signed integers.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative value the arithmetic shift gives all ones and the unsigned shift clears the top
  // bit, so the xor flips everything except the sign. Larger negative magnitudes then sort lower.
  // For example, -0.0 becomes -1, directly below +0.0, which stays 0. Positive values get a zero
  // mask and are unchanged.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

// max(0, end - start) in seconds.
double span_seconds(std::int64_t start_ms, std::int64_t end_ms) {
  // An end earlier than its start gives 0 instead of a negative span, and the subtraction
  // saturates so extreme timestamps cannot overflow. From 1500 to 4000 the result is 2.5.
  const std::int64_t span = std::max<std::int64_t>(0, saturating_sub_i64(end_ms, start_ms));
  return static_cast<double>(span) / 1000.0;
}

bool in(std::string_view state, const std::vector<std::string_view>& states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// Negative zero is the exact identity for floating-point addition: starting from +0.0 would turn a
// sum of only -0.0 values into +0.0. An empty list therefore sums to -0.0, which rate() treats as
// no time at all.
double sum_from_negative_zero(const std::vector<double>& values) {
  double total = -0.0;
  for (const double value : values) total += value;
  return total;
}

const std::vector<std::string_view> kRolloutEndStates = {"completed", "failed", "cached",
                                                         "cancelled"};
// Leaves out "cached", so a cached row adds no -1 event to the concurrency sweep. A cached rollout
// with no earlier "running" row would otherwise pull the running count down.
const std::vector<std::string_view> kRolloutSweepEndStates = {"failed", "completed", "cancelled"};
// "accepted_minibatch" is absent because passing the minibatch does not end a candidate: one that
// has only got that far is not counted as terminal.
const std::vector<std::string_view> kCandidateEndStates = {
    "accepted", "rejected_minibatch", "rejected_full_train", "deferred_budget", "heldout_scored",
    "archived"};
const std::vector<std::string_view> kMinibatchDecisionStates = {"accepted_minibatch",
                                                                "rejected_minibatch"};
const std::vector<std::string_view> kRunEndStates = {"failed", "completed", "cancelled"};
const std::vector<std::string_view> kProposerLifecycleEndStates = {"closed", "parse_failed"};

// The parent test applies to the very row that carries the matching state, not to the entity's
// other rows. An entity that reaches several of the states, or one of them repeatedly, counts
// once. The set holds views into rows, which must stay unchanged during the scan.
std::uint64_t distinct_entity_count_any(const std::vector<TransitionRow>& rows,
                                        std::string_view entity_type,
                                        const std::vector<std::string_view>& states,
                                        bool parent_required) {
  std::set<std::string_view> ids;
  for (const auto& row : rows) {
    if (row.entity_type != entity_type || !in(row.to_state, states)) continue;
    if (parent_required && !row.parent_id.has_value()) continue;
    ids.insert(row.entity_id);
  }
  return ids.size();
}

std::uint64_t distinct_entity_type_count(const std::vector<TransitionRow>& rows,
                                         std::string_view entity_type) {
  std::set<std::string_view> ids;
  for (const auto& row : rows) {
    if (row.entity_type == entity_type) ids.insert(row.entity_id);
  }
  return ids.size();
}

// Only "registered" rows with a parent_id count, so a candidate registered without a parent is
// excluded here, matching the parent filter used for the other candidate figures.
std::uint64_t distinct_generated_candidate_count(const std::vector<TransitionRow>& rows) {
  std::set<std::string_view> ids;
  for (const auto& row : rows) {
    if (row.entity_type == "candidate" && row.trigger == "registered" && row.parent_id.has_value()) {
      ids.insert(row.entity_id);
    }
  }
  return ids.size();
}

// Measures from the first run row to the first one in an end state, or to the last run row if none
// has ended. Run rows after that end are ignored. The end pointer is set whenever the start
// pointer is, because the first run row sets both; a single row gives 0, and no run rows gives no
// value.
std::optional<double> run_duration_seconds(const std::vector<TransitionRow>& rows) {
  const TransitionRow* start = nullptr;
  const TransitionRow* end = nullptr;
  bool ended = false;
  for (const auto& row : rows) {
    if (row.entity_type != "run") continue;
    if (start == nullptr) start = &row;
    if (ended) continue;
    end = &row;
    if (in(row.to_state, kRunEndStates)) ended = true;
  }
  if (start == nullptr) return std::nullopt;
  return span_seconds(start->ts_unix_ms, end->ts_unix_ms);
}

// Sweeps over +1 and -1 events in time order and keeps the highest running total. A start at 100,
// then an end and another start both at 200, sorts the second start ahead of the end and gives a
// peak of 2. The peak begins at 0 and only rises, so the final cast to unsigned never sees a
// negative number.
std::uint64_t max_concurrent_rollouts(const std::vector<TransitionRow>& rows) {
  std::vector<std::pair<std::int64_t, int>> events;
  for (const auto& row : rows) {
    if (row.entity_type != "rollout") continue;
    if (row.to_state == "running") {
      events.emplace_back(row.ts_unix_ms, 1);
    } else if (in(row.to_state, kRolloutSweepEndStates)) {
      events.emplace_back(row.ts_unix_ms, -1);
    }
  }
  // A start at the same millisecond as an end counts as overlapping it.
  std::stable_sort(events.begin(), events.end(), [](const auto& left, const auto& right) {
    if (left.first != right.first) return left.first < right.first;
    return left.second > right.second;
  });
  std::int64_t running = 0;
  std::int64_t most = 0;
  for (const auto& [ts, delta] : events) {
    running = saturating_add_i64(running, delta);
    most = std::max(most, running);
  }
  return static_cast<std::uint64_t>(most);
}

bool shows_429(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>() == "429";
  const auto number = quarn_optimizer_platform::json::non_negative_integer(value);
  return number.has_value() && *number == 429;
}

bool member_shows_429(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && shows_429(*found);
}

// Looks at the top level first, then inside a nested "failure" object. The answer is a single yes
// or no, so metadata that shows the code in several places still adds one to the caller's tally.
bool metadata_shows_429(const Json& metadata) {
  if (!metadata.is_object()) return false;
  if (member_shows_429(metadata, "status_code") || member_shows_429(metadata, "http_status")) {
    return true;
  }
  const auto failure = metadata.find("failure");
  if (failure == metadata.end() || !failure->is_object()) return false;
  return member_shows_429(*failure, "status_code") || member_shows_429(*failure, "http_status");
}

// Accepts a JSON number or a numeric string. Negative and non-finite results can be returned; the
// caller filters them out.
std::optional<double> cost_of(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const auto found = metadata.find("cost_usd");
  if (found == metadata.end()) return std::nullopt;
  if (found->is_number()) return found->get<double>();
  if (!found->is_string()) return std::nullopt;
  std::string_view text = found->get_ref<const std::string&>();
  // std::from_chars does not accept a leading plus sign, so one is removed first and "+0.25" reads
  // as 0.25.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must reach the end of the text, so a string with a numeric prefix such as
  // "0.12 USD" is refused instead of being read as 0.12.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> token_count(const Json& value) {
  if (value.is_string()) return parse_unsigned_decimal(value.get_ref<const std::string&>());
  return quarn_optimizer_platform::json::non_negative_integer(value);
}

std::optional<std::uint64_t> tokens_of(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const auto usage = metadata.find("usage");
  if (usage == metadata.end() || !usage->is_object()) return std::nullopt;
  for (const char* key : {"total_tokens", "totalTokens"}) {
    const auto found = usage->find(key);
    if (found == usage->end()) continue;
    // A key whose value is not a usable count does not end the search: with total_tokens null and
    // totalTokens "120", the result is 120.
    if (const auto count = token_count(*found)) return count;
  }
  return std::nullopt;
}

Json rate(double count, double minutes) {
  // Written as a negated comparison so that NaN is caught along with zero, negative zero and
  // negative minutes.
  if (!(minutes > 0.0)) return nullptr;
  return finite_or_null(count / minutes);
}

Json ratio(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) return nullptr;
  return finite_or_null(static_cast<double>(numerator) / static_cast<double>(denominator));
}

}  // namespace

// The median averages the two middle values when the count is even, so 1, 2, 3, 4 gives 2.5. Other
// quantiles pick one existing element at the rounded position q * (count - 1): with 10 values,
// 0.95 gives 8.55, which rounds to index 9, the largest.
std::optional<double> percentile(const std::vector<double>& values, double q) {
  if (values.empty()) return std::nullopt;
  std::vector<double> sorted = values;
  // Plain less-than is not a valid sort ordering once NaN is present, so the comparison uses the
  // total order key, which ranks every bit pattern.
  std::stable_sort(sorted.begin(), sorted.end(), [](double left, double right) {
    return total_order_key(left) < total_order_key(right);
  });
  const std::size_t count = sorted.size();
  if (std::fabs(q - 0.5) < std::numeric_limits<double>::epsilon()) {
    if (count % 2 == 1) return sorted[count / 2];
    return (sorted[count / 2 - 1] + sorted[count / 2]) * 0.5;
  }
  const double position = std::round(q * static_cast<double>(count - 1));
  std::size_t index = 0;
  if (position > 0.0) {  // a NaN or negative position stays at 0
    // The bound is checked while the position is still a double, because converting an
    // out-of-range double to an integer is undefined.
    index = position >= static_cast<double>(count - 1) ? count - 1 : static_cast<std::size_t>(position);
  }
  return sorted[index];
}

// NaN values are skipped for min and max but still count towards "count", the percentiles and the
// total. With no values, min, max and both percentiles have nothing to report.
Json duration_summary(const std::vector<double>& values) {
  std::optional<double> least;
  std::optional<double> most;
  for (const double value : values) {
    if (std::isnan(value)) continue;
    if (!least.has_value() || value < *least) least = value;
    if (!most.has_value() || value > *most) most = value;
  }
  using quarn_optimizer_platform::json::optional_number;
  Json summary = Json::object();
  summary["count"] = values.size();
  summary["max"] = optional_number(most);
  summary["min"] = optional_number(least);
  summary["p50"] = optional_number(percentile(values, 0.5));
  summary["p95"] = optional_number(percentile(values, 0.95));
  summary["total"] = finite_or_null(sum_from_negative_zero(values));
  return summary;
}

// Groups rows by entity, then pairs each start state with the next end state of the same entity.
// One entity can yield several spans, and a start with no end yields none. Results come out in
// entity id order, not in time order.
std::vector<double> state_spans(const std::vector<TransitionRow>& rows, std::string_view entity_type,
                                std::string_view start_state,
                                const std::vector<std::string_view>& end_states,
                                bool parented_only) {
  std::map<std::string_view, std::vector<const TransitionRow*>> by_entity;
  for (const auto& row : rows) {
    if (row.entity_type == entity_type) by_entity[row.entity_id].push_back(&row);
  }
  std::vector<double> spans;
  for (const auto& [entity_id, entity_rows] : by_entity) {
    std::optional<std::int64_t> open_since;
    for (const TransitionRow* row : entity_rows) {
      // Rows without a parent are skipped one by one, so under this flag they can neither open nor
      // close a span.
      if (parented_only && !row->parent_id.has_value()) continue;
      if (row->to_state == start_state) {
        // A repeated start replaces the open one: running at 1000, running at 3000 and completed
        // at 4500 yields 1.5 seconds, not 3.5.
        open_since = row->ts_unix_ms;
      } else if (open_since.has_value() && in(row->to_state, end_states)) {
        spans.push_back(span_seconds(*open_since, row->ts_unix_ms));
        // Closing the span means a second end state, such as "heldout_scored" after "accepted",
        // adds nothing unless the start state occurs again.
        open_since.reset();
      }
    }
  }
  return spans;
}

Json transition_stats_document(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request,
    const std::vector<TransitionRow>& rows, bool log_exists) {
  const auto log_path = std::filesystem::path(request.run_dir) /
                        std::string(quarn_optimizer_platform::fsm::kTransitionLogFileName);

  Json entity_counts = Json::object();
  // Each later row overwrites the entity's entry, so the last row in the vector decides its state,
  // whatever the timestamps say. The views point into rows.
  std::map<std::pair<std::string_view, std::string_view>, std::string_view> latest_states;
  std::optional<std::int64_t> earliest_ms;
  std::optional<std::int64_t> latest_ms;
  for (const auto& row : rows) {
    auto& count = entity_counts[row.entity_type];
    // Indexing a JSON object with a new key creates a null member, which is read as zero before
    // the increment.
    count = (count.is_null() ? 0 : count.get<std::uint64_t>()) + 1;
    latest_states[{row.entity_type, row.entity_id}] = row.to_state;
    // The wall span uses the smallest and largest timestamps over all entity types, so unlike the
    // latest states it does not depend on row order.
    earliest_ms = std::min(earliest_ms.value_or(row.ts_unix_ms), row.ts_unix_ms);
    latest_ms = std::max(latest_ms.value_or(row.ts_unix_ms), row.ts_unix_ms);
  }
  Json latest_state_counts = Json::object();
  for (const auto& [entity, state] : latest_states) {
    auto& count = latest_state_counts[std::string(entity.first)][std::string(state)];
    count = (count.is_null() ? 0 : count.get<std::uint64_t>()) + 1;
  }

  std::optional<double> wall_seconds;
  if (earliest_ms.has_value()) wall_seconds = span_seconds(*earliest_ms, *latest_ms);
  const double wall_minutes = wall_seconds.value_or(0.0) / 60.0;

  const auto rollout_runtime = state_spans(rows, "rollout", "running", kRolloutEndStates, false);
  const auto proposer_generation =
      state_spans(rows, "proposer_round", "generating", {"returned"}, false);
  const auto proposer_lifecycle =
      state_spans(rows, "proposer_round", "requested", kProposerLifecycleEndStates, false);
  const auto candidate_lifecycle =
      state_spans(rows, "candidate", "registered", kCandidateEndStates, true);
  const auto minibatch_decision =
      state_spans(rows, "candidate", "minibatch_evaluating", kMinibatchDecisionStates, true);
  // These minutes add up the spans of all entities, so overlapping work counts in full: two
  // rollouts running side by side for 60 seconds make 2 rollout minutes but only 1 wall minute.
  const double proposer_minutes = sum_from_negative_zero(proposer_generation) / 60.0;
  const double rollout_minutes = sum_from_negative_zero(rollout_runtime) / 60.0;

  const std::uint64_t rollout_count =
      distinct_entity_count_any(rows, "rollout", kRolloutEndStates, false);
  const std::uint64_t candidate_count = distinct_generated_candidate_count(rows);
  const std::uint64_t terminal_count =
      distinct_entity_count_any(rows, "candidate", kCandidateEndStates, true);
  const std::uint64_t passed = distinct_entity_count_any(rows, "candidate", {"accepted_minibatch"}, true);
  const std::uint64_t rejected =
      distinct_entity_count_any(rows, "candidate", {"rejected_minibatch"}, true);
  const std::uint64_t accepted = distinct_entity_count_any(rows, "candidate", {"accepted"}, true);

  std::uint64_t upstream_429 = 0;
  std::uint64_t total_tokens = 0;
  double cost_total = 0.0;
  bool every_cost_usable = true;
  bool any_settled = false;
  for (const auto& row : rows) {
    const bool rollout_end = row.entity_type == "rollout" && in(row.to_state, kRolloutEndStates);
    if (rollout_end && metadata_shows_429(row.metadata)) ++upstream_429;
    // Cost and tokens are read only from rows that finish a rollout or close a proposer round;
    // "parse_failed" rounds do not count as settled.
    const bool settled =
        rollout_end || (row.entity_type == "proposer_round" && row.to_state == "closed");
    if (!settled) continue;
    any_settled = true;
    const auto cost = cost_of(row.metadata);
    if (cost.has_value() && std::isfinite(*cost) && *cost >= 0.0) {
      cost_total += *cost;
    } else {
      // One settled row with a missing, negative or non-finite cost makes the whole cost null,
      // since a partial sum would pass for a full one. Missing token counts, by contrast, are just
      // left out of their sum.
      every_cost_usable = false;
    }
    if (const auto tokens = tokens_of(row.metadata)) {
      // Tests the remaining headroom before adding, so the sum stops at the maximum instead of
      // wrapping.
      total_tokens = *tokens > std::numeric_limits<std::uint64_t>::max() - total_tokens
                         ? std::numeric_limits<std::uint64_t>::max()
                         : total_tokens + *tokens;
    }
  }

  using quarn_optimizer_platform::json::optional_number;
  using quarn_optimizer_platform::json::optional_text;
  Json document = Json::object();
  // Registered and terminal candidates are counted from different rows, so the terminal count can
  // be the larger one. The comparison keeps active_count at 0 then, where unsigned subtraction
  // would wrap.
  document["candidate"] = {
      {"active_count", candidate_count > terminal_count ? candidate_count - terminal_count : 0},
      {"count", candidate_count},
      {"duration_seconds", duration_summary(candidate_lifecycle)},
      {"minibatch_decision_seconds", duration_summary(minibatch_decision)},
      {"terminal_count", terminal_count}};
  document["entity_counts"] = std::move(entity_counts);
  document["latest_state_counts"] = std::move(latest_state_counts);
  // The rate covers decided candidates only: 3 passed and 1 rejected gives 0.75, and no decisions
  // gives null.
  document["minibatch"] = {{"pass_rate", ratio(passed, passed + rejected)},
                           {"passed", passed},
                           {"rejected", rejected}};
  document["proposer"] = {{"lifecycle_seconds", duration_summary(proposer_lifecycle)},
                          {"llm_duration_seconds", duration_summary(proposer_generation)},
                          {"round_count", distinct_entity_type_count(rows, "proposer_round")}};
  document["rollout"] = {{"count", rollout_count},
                         {"duration_seconds", duration_summary(rollout_runtime)},
                         {"max_concurrent", max_concurrent_rollouts(rows)},
                         {"upstream_429_count", upstream_429},
                         {"upstream_429_rate", ratio(upstream_429, rollout_count)}};
  document["run"] = {{"duration_seconds", optional_number(run_duration_seconds(rows))},
                     {"finished_at", optional_text(request.finished_at)},
                     {"started_at", optional_text(request.started_at)},
                     {"status", std::string(project_request_status(request.status))},
                     {"wall_seconds", optional_number(wall_seconds)}};
  document["run_id"] = request.run_id;
  document["schema_version"] = "gepa_run_transition_stats.v1";
  document["source"] = {{"exists", log_exists},
                        {"kind", "transitions.sqlite"},
                        {"path", quarn_optimizer_platform::files::path_text(log_path)}};
  // Each rate is null when its minutes are zero, for example when no proposer round has gone from
  // "generating" to "returned".
  document["throughput"] = {
      {"candidates_per_proposer_minute", rate(static_cast<double>(candidate_count), proposer_minutes)},
      {"passing_candidates_per_proposer_minute", rate(static_cast<double>(passed), proposer_minutes)},
      {"pareto_delta_per_proposer_minute", rate(static_cast<double>(accepted), proposer_minutes)},
      {"rollouts_per_rollout_runtime_minute", rate(static_cast<double>(rollout_count), rollout_minutes)},
      {"rollouts_per_wall_minute", rate(static_cast<double>(rollout_count), wall_minutes)}};
  document["transition_count"] = rows.size();
  // Without any settled row the cost is null, not 0, while total_tokens is reported as 0.
  document["usage"] = {
      {"cost_usd", any_settled && every_cost_usable ? finite_or_null(cost_total) : Json(nullptr)},
      {"total_tokens", total_tokens}};
  return document;
}

Result<Json> project_run_transition_stats(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request) {
  const std::filesystem::path run_dir(request.run_dir);
  const auto& file_system = quarn_optimizer_platform::files::real_file_system();
  // The check only fills the document's "exists" field; the read below is attempted whatever it
  // finds.
  const bool exists =
      file_system.status(run_dir / std::string(quarn_optimizer_platform::fsm::kTransitionLogFileName))
          .has_value();
  QUARN_TRY(auto rows, quarn_optimizer_platform::fsm::TransitionLog::read_run_dir(run_dir, file_system));
  return transition_stats_document(request, rows, exists);
}

}  // namespace quarn_gepa::service
