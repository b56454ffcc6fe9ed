#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::event_visualization {

// ---- Switches (read from the environment at every call) ----

bool terminal_events_enabled(const system::Environment& environment = system::real_environment());
bool terminal_detail_enabled(std::string_view block,
                             const system::Environment& environment = system::real_environment());

// ---- Lenient member reads: a member of another kind is absent ----

std::optional<std::string> field_str(const Json& fields, std::string_view key);
std::optional<double> field_f64(const Json& fields, std::string_view key);
// A JSON integer in 0..2^64-1.
std::optional<std::uint64_t> field_count(const Json& fields, std::string_view key);

// ---- Formatting helpers ----

// Fixed notation with `decimals` digits, "NaN", "inf", "-inf".
std::string fixed(double value, int decimals);
// Tokens in millions with three decimals and "M".
std::string millions(std::uint64_t tokens);
std::string ansi(std::string_view code, std::string_view text,
                 const system::Environment& environment = system::real_environment());
std::string short_id(std::string_view id);
std::string truncate(std::string_view text, std::size_t limit);
std::string truncate_inline(std::string_view text);
std::string fmt_score(std::optional<double> value);
std::string fmt_seconds(double value);
std::string terminal_reason(const Json& fields);
std::uint64_t tokens_from_runtime_fields(const Json& fields);

// ---- Frontier summary ----

struct FrontierSummary {
  std::string best_short_id;
  std::string best_train_reward;
  std::string coverage_counts;
  std::string frontier_seed_coverage;
  std::string best_seed_coverage;
  std::string covered_task_ids;
  std::uint64_t frontier_size = 0;
  std::uint64_t train_seed_count = 0;
  std::uint64_t train_row_count = 0;
};

FrontierSummary frontier_summary(const Json& fields);
std::string compact_i64_list(const std::vector<std::int64_t>& values);
void append_frontier_detail(std::string& out, const Json& fields, const FrontierSummary& summary,
                            const system::Environment& environment = system::real_environment());

// ---- Longer lines ----

// Where the run stands against its limits ("standing: generation 2 of 4, ...").
std::string terminal_standing_line(const Json& standing);
// The run's stop reason, from its "stopped_by" value.
std::string terminal_stop_reason_line(const Json& stopped_by);
std::string terminal_proposer_started_line(const Json& fields);
std::string terminal_frontier_update_line(
    const Json& fields, const system::Environment& environment = system::real_environment());
std::string terminal_rollout_progress_line(
    const Json& fields, bool finished,
    const system::Environment& environment = system::real_environment());
std::string terminal_runtime_job_completed_line(
    const Json& fields, const system::Environment& environment = system::real_environment());
std::string terminal_candidate_rollouts_started_line(const Json& fields, std::string_view label);
std::string terminal_run_finished_block(
    const Json& fields, const system::Environment& environment = system::real_environment());
void append_runtime_summary_line(std::string& out, std::string_view label, const Json* summary);
void append_candidate_runtime_summary_lines(std::string& out, const Json& candidates);

// ---- Score chart of a finished run ----

// The block of a "score_chart.written" event: score summary with
// trajectories, ranked candidate table, held-out scatter and prompt diffs.
std::string terminal_score_chart_line(
    const Json& fields, const system::Environment& environment = system::real_environment());
// "flat" for fewer than two values or no spread, else one character per value.
std::string ascii_trajectory(const std::vector<double>& values);
std::string ascii_sparkline(const std::vector<double>& values);
void append_score_scatter(std::string& out, const Json& rows, std::string_view seed_id,
                          std::string_view best_id);
void append_baseline_diff(std::string& out, const Json& fields);
void append_candidate_prompt_diffs(std::string& out, const Json& fields);

// ---- Process-wide rollout section and running usage summaries ----

// Consecutive rollout job completions of one stage.
struct RolloutSectionSummary {
  std::string stage;
  std::uint64_t rollouts = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  double wall_seconds = 0.0;
  std::uint64_t tokens = 0;
  std::uint64_t jobs = 0;

  void add(const Json& fields);
  std::string line() const;
};

// The current run's usage, split into policy (rollout) and proposer jobs.
struct RunningUsageSummary {
  std::uint64_t policy_tokens = 0;
  std::uint64_t policy_rollouts = 0;
  std::uint64_t policy_jobs = 0;
  double policy_cost_usd = 0.0;
  std::uint64_t proposer_tokens = 0;
  std::uint64_t proposer_jobs = 0;
  double proposer_cost_usd = 0.0;
  // A counted job that did not know its cost leaves the total unknown.
  bool cost_unknown = false;
  // The usage line last printed, so unchanged totals are not printed again.
  std::string printed_line;

  std::string line() const;
};

// The usage line, once at least one job has been counted.
std::optional<std::string> current_running_usage_line();
// Empties the open section and zeroes the usage totals (at every run start).
void reset_terminal_summaries();
// The lines printed before an event's own line: the closing line of the open
// section, and the usage line, when the event ends the section.
std::vector<std::string> maybe_rollout_section_summary_before_event(std::string_view event_type,
                                                                    const Json& fields);
// The lines printed after it: the usage line after every rollout or proposer job.
std::vector<std::string> rollout_section_summary_after_event(std::string_view event_type,
                                                             const Json& fields);

// ---- Event lines ----

// The terminal text of one event (it may hold several lines), or none.
std::optional<std::string> terminal_line_for_event(
    std::string_view event_type, std::string_view message, const Json& fields,
    const system::Environment& environment = system::real_environment());

// Every line one event prints, summaries included, in order; moves the
// process-wide summaries.
std::vector<std::string> terminal_lines_for_event(
    std::string_view event_type, std::string_view message, const Json& fields,
    const system::Environment& environment = system::real_environment());

// Writes the event's lines to standard output under one lock; output errors
// are ignored.
// Writes lines to standard output together, under the lock that keeps the
// lines of one event from interleaving with another's; output errors are ignored.
void write_terminal_lines(const std::vector<std::string>& lines);
void render_terminal_event(std::string_view event_type, std::string_view message,
                           const Json& fields,
                           const system::Environment& environment = system::real_environment());

}  // namespace quarn_optimizer_platform::event_visualization
