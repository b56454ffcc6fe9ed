#include "platform/base/numbers.hpp"
#include "platform/event_visualization.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::event_visualization {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

const Json& null_json() {
  static const Json value(nullptr);
  return value;
}

const Json* member(const Json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  auto found = fields.find(std::string(key));
  return found == fields.end() ? nullptr : &*found;
}

const Json& member_or_null(const Json& fields, std::string_view key) {
  const Json* value = member(fields, key);
  return value != nullptr ? *value : null_json();
}

std::uint64_t count_or(const Json& fields, std::string_view key, std::uint64_t fallback = 0) {
  return field_count(fields, key).value_or(fallback);
}

std::string text_or(const Json& fields, std::string_view key, std::string_view fallback) {
  auto text = field_str(fields, key);
  return text ? *text : std::string(fallback);
}

std::string short_id_of(const Json& fields, std::string_view key) {
  return short_id(text_or(fields, key, "unknown"));
}

std::string score_of(const Json& fields, std::string_view key) {
  return fmt_score(field_f64(fields, key));
}

// "12.30s", or "-" for a value that is not finite.
std::string seconds_or_dash(double value) {
  return std::isfinite(value) ? fixed(value, 2) + "s" : std::string("-");
}

std::string decimals_or_dash(double value, int decimals) {
  return std::isfinite(value) ? fixed(value, decimals) : std::string("-");
}

std::string wall_text(const Json& fields) {
  return seconds_or_dash(field_f64(fields, "wall_seconds").value_or(0.0));
}

using numbers::saturating_add;

std::string pad_left_aligned(std::string text, std::size_t width) {
  const std::size_t count = text::char_count(text);
  if (count < width) text.append(width - count, ' ');
  return text;
}

std::string pad_right_aligned(std::string text, std::size_t width) {
  const std::size_t count = text::char_count(text);
  if (count < width) text.insert(0, width - count, ' ');
  return text;
}

std::string percent_text(double numerator, double denominator) {
  return fixed(numerator * 100.0 / denominator, 1) + "%";
}

bool is_json_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::string generation_prefix(const Json& fields, std::string_view word) {
  auto generation = field_count(fields, "generation");
  if (!generation) return {};
  return std::string(word) + std::to_string(*generation) + " ";
}

std::string program_loaded_line(const Json& fields) {
  std::string joined;
  bool first = true;
  if (const Json* names = member(fields, "mutable_fields"); names != nullptr && names->is_array()) {
    for (const Json& name : *names) {
      if (!name.is_string()) continue;
      if (!first) joined += ", ";
      first = false;
      joined += name.get_ref<const std::string&>();
    }
  }
  return "  program: " + text_or(fields, "program_id", "unknown") +
         "  mutable=" + (joined.empty() ? std::string("-") : joined);
}

std::string throughput_warning_line(const Json& fields) {
  const auto rate_text = [&](std::string_view key) {
    return decimals_or_dash(field_f64(fields, key).value_or(0.0), 2);
  };
  auto concurrency = field_f64(fields, "estimated_effective_concurrency");
  return "  warning: rollout throughput low stage=" + text_or(fields, "stage", "mixed") +
         " mode=" + text_or(fields, "rollout_submission_mode", "-") +
         " workers=" + std::to_string(count_or(fields, "configured_rollout_workers")) +
         " uncached=" + std::to_string(count_or(fields, "cache_misses")) +
         " wall=" + wall_text(fields) +
         " throughput=" + rate_text("observed_uncached_rollouts_per_second") +
         "/s expected>=" + rate_text("expected_min_uncached_rollouts_per_second") +
         "/s eff_conc=" + (concurrency ? fixed(*concurrency, 1) : std::string("-"));
}

std::optional<std::string> state_transition_line(std::string_view message, const Json& fields) {
  const Json* details_member = member(fields, "details");
  const Json& details = details_member != nullptr ? *details_member : null_json();
  const bool rollouts_started = field_str(fields, "trigger") == std::optional<std::string>("rollouts_started");
  if (message == "Proposer started" || message == "Async proposer started") {
    return terminal_proposer_started_line(details);
  }
  if (message == "Container, program, and taskset ready") return std::string("  container ready");
  if (message == "Heldout rollouts queued" || message == "Heldout rollouts started") {
    if (!rollouts_started) return std::nullopt;
    return "\n  heldout rollouts candidates=" + std::to_string(count_or(details, "candidate_count")) +
           " rows=" + std::to_string(count_or(details, "row_count")) +
           " n=" + std::to_string(count_or(details, "rollout_count"));
  }
  static const std::pair<std::string_view, std::string_view> kRolloutLabels[] = {
      {"Candidate minibatch rollouts started", "minibatch"},
      {"Candidate full-train rollouts queued", "full-train"},
      {"Candidate full-train rollouts started", "full-train"},
      {"Parent minibatch reference rollouts started", "parent-minibatch-reference"},
      {"Seed candidate rollouts started", "seed-full-train"},
  };
  for (const auto& [title, label] : kRolloutLabels) {
    if (message != title) continue;
    if (!rollouts_started) return std::nullopt;
    return terminal_candidate_rollouts_started_line(details, label);
  }
  return std::nullopt;
}

std::mutex& score_chart_mutex() {
  static std::mutex mutex;
  return mutex;
}

ScoreChartLineBuilder& score_chart_builder() {
  static ScoreChartLineBuilder builder;
  return builder;
}

std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// ---- Switches ----

bool terminal_events_enabled(const system::Environment& environment) {
  auto value = environment.get("QUARN_RADIZARARI_TERMINAL");
  if (!value || !text::is_valid_utf8(*value)) return false;
  const std::string switch_text = text::ascii_lowercase(text::trim_whitespace(*value));
  return switch_text == "1" || switch_text == "on" || switch_text == "yes" ||
         switch_text == "true";
}

bool terminal_detail_enabled(std::string_view block, const system::Environment& environment) {
  auto value = environment.get("QUARN_RADIZARARI_TERMINAL_DETAIL");
  if (!value || !text::is_valid_utf8(*value)) return false;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string piece =
        text::ascii_lowercase(text::trim_whitespace(rest.substr(0, comma)));
    if (!piece.empty() &&
        (piece == "debug" || piece == "true" || piece == "1" || piece == block)) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// ---- Member reads ----

std::optional<std::string> field_str(const Json& fields, std::string_view key) {
  const Json* value = member(fields, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<double> field_f64(const Json& fields, std::string_view key) {
  const Json* value = member(fields, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::uint64_t> field_count(const Json& fields, std::string_view key) {
  const Json* value = member(fields, key);
  return value == nullptr ? std::nullopt : json::non_negative_integer(*value);
}

// ---- Formatting helpers ----

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // printf rounds the exact binary value with ties to even, as the lines need.
  // The widest value, 1.8e308 with the few decimals the lines use, fits.
  char buffer[400];
  const int size = std::snprintf(buffer, sizeof buffer, "%.*f", std::min(decimals, 16), value);
  std::string out(buffer, static_cast<std::size_t>(std::clamp(size, 0, 399)));
  return out;
}

std::string millions(std::uint64_t tokens) {
  return fixed(static_cast<double>(tokens) / 1'000'000.0, 3) + "M";
}

std::string ansi(std::string_view code, std::string_view text,
                 const system::Environment& environment) {
  if (environment.get("NO_COLOR").has_value()) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string short_id(std::string_view id) {
  if (text::char_count(id) > 17) return std::string(text::take_chars(id, 17)) + "...";
  return std::string(id);
}

std::string truncate(std::string_view text, std::size_t limit) {
  if (text::char_count(text) <= limit) return std::string(text);
  if (limit == 0) return "...";
  return std::string(text::take_chars(text, limit - 1)) + "...";
}

std::string truncate_inline(std::string_view text) {
  std::string joined;
  std::string piece;
  const auto close_piece = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t start = index;
    const char32_t code_point = text::decode_utf8(text, index);
    if (text::is_unicode_whitespace(code_point)) {
      close_piece();
    } else {
      piece.append(text.substr(start, index - start));
    }
  }
  close_piece();
  return truncate(joined, 180);
}

std::string fmt_score(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "-";
  return fixed(*value, 3);
}

std::string fmt_seconds(double value) { return seconds_or_dash(value); }

std::string terminal_reason(const Json& fields) {
  auto reason = field_str(fields, "reason");
  return reason ? truncate(*reason, 96) : std::string();
}

std::uint64_t tokens_from_runtime_fields(const Json& fields) {
  std::uint64_t partial = 0;
  if (const Json* usage = member(fields, "usage")) {
    const auto first_count = [&](std::initializer_list<std::string_view> keys) {
      for (std::string_view key : keys) {
        if (auto count = field_count(*usage, key)) return count;
      }
      return std::optional<std::uint64_t>();
    };
    const auto input =
        first_count({"prompt_tokens", "input_tokens", "inputTokens", "promptTokens"});
    const auto output = first_count({"completion_tokens", "output_tokens", "outputTokens",
                                     "completionTokens", "reasoning_output_tokens",
                                     "reasoningOutputTokens"});
    const auto total = first_count({"total_tokens", "totalTokens"});
    const std::uint64_t sum = saturating_add(input.value_or(0), output.value_or(0));
    partial = total && *total >= sum ? *total : sum;
  }
  const auto top_level = field_count(fields, "total_tokens");
  return top_level && *top_level > partial ? *top_level : partial;
}

// ---- Frontier summary ----

FrontierSummary frontier_summary(const Json& fields) {
  const std::string best_id = text_or(fields, "best_candidate_id", "unknown");
  const Json* coverage = member(fields, "coverage");
  const auto coverage_count = [&](std::string_view key) {
    if (coverage != nullptr && coverage->is_object()) {
      if (auto count = field_count(*coverage, key)) return *count;
    }
    return count_or(fields, key);
  };
  const std::uint64_t train_seeds = coverage_count("train_seed_count");
  const std::uint64_t covered_seeds = coverage_count("covered_train_seed_count");
  const std::uint64_t train_rows = coverage_count("train_row_count");
  const std::uint64_t covered_examples = coverage_count("covered_train_example_count");

  std::uint64_t best_covered_seeds = 0;
  if (const Json* members = member(fields, "members"); members != nullptr && members->is_array()) {
    for (const Json& entry : *members) {
      if (is_json_true(member(entry, "is_best")) || field_str(entry, "candidate_id") == best_id) {
        best_covered_seeds = count_or(entry, "covered_seed_count");
        break;
      }
    }
  }

  std::vector<std::int64_t> task_ids;
  if (const Json* ids = member(fields, "covered_train_task_ids"); ids != nullptr && ids->is_array()) {
    for (const Json& id : *ids) {
      if (id.is_number_unsigned()) {
        const auto value = id.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          task_ids.push_back(static_cast<std::int64_t>(value));
        }
      } else if (id.is_number_integer()) {
        task_ids.push_back(id.get<std::int64_t>());
      }
    }
  }

  FrontierSummary summary;
  summary.best_short_id = short_id(best_id);
  summary.best_train_reward = score_of(fields, "best_train_reward");
  summary.coverage_counts = std::to_string(covered_examples) + "/" + std::to_string(train_rows) +
                            " rows, " + std::to_string(covered_seeds) + "/" +
                            std::to_string(train_seeds) + " seeds";
  const auto seed_share = [&](std::uint64_t covered) {
    return train_seeds == 0 ? std::string("-")
                            : percent_text(static_cast<double>(covered),
                                           static_cast<double>(train_seeds));
  };
  summary.frontier_seed_coverage = seed_share(covered_seeds);
  summary.best_seed_coverage = seed_share(best_covered_seeds);
  summary.covered_task_ids = compact_i64_list(task_ids);
  summary.frontier_size = count_or(fields, "frontier_size");
  summary.train_seed_count = train_seeds;
  summary.train_row_count = train_rows;
  return summary;
}

std::string compact_i64_list(const std::vector<std::int64_t>& values) {
  const auto join = [](auto begin, auto end) {
    std::string out;
    for (auto it = begin; it != end; ++it) {
      if (it != begin) out += ',';
      out += std::to_string(*it);
    }
    return out;
  };
  if (values.size() <= 8) return "[" + join(values.begin(), values.end()) + "]";
  return "[" + join(values.begin(), values.begin() + 4) + ",...," +
         join(values.end() - 2, values.end()) + "] n=" + std::to_string(values.size());
}

void append_frontier_detail(std::string& out, const Json& fields, const FrontierSummary& summary,
                            const system::Environment& environment) {
  if (!terminal_detail_enabled("frontier", environment)) return;
  const Json* members = member(fields, "members");
  if (members == nullptr || !members->is_array()) return;
  std::size_t shown = 0;
  for (const Json& entry : *members) {
    if (shown == 6) break;
    ++shown;
    std::string mark;
    if (is_json_true(member(entry, "is_best"))) mark += '*';
    if (is_json_true(member(entry, "is_changed"))) mark += '+';
    mark.resize(2, ' ');
    out += "\n    " + mark + " " + short_id_of(entry, "candidate_id") +
           " train=" + score_of(entry, "train_reward") +
           " seeds=" + std::to_string(count_or(entry, "covered_seed_count")) + "/" +
           std::to_string(summary.train_seed_count) +
           " rows=" + std::to_string(count_or(entry, "covered_example_count")) + "/" +
           std::to_string(summary.train_row_count) +
           " W/L/T=" + std::to_string(count_or(entry, "wins_vs_best")) + "/" +
           std::to_string(count_or(entry, "losses_vs_best")) + "/" +
           std::to_string(count_or(entry, "ties_vs_best")) +
           " source=" + text_or(entry, "source", "-");
  }
  if (members->size() > 6) out += "\n      ... " + std::to_string(members->size() - 6) + " more";
}

// ---- Longer lines ----

std::string terminal_proposer_started_line(const Json& fields) {
  std::string line =
      "\n  generation " + std::to_string(count_or(fields, "generation")) + " proposer started";
  const auto text_part = [&](std::string_view label, std::string_view key) {
    if (auto text = field_str(fields, key)) line += " " + std::string(label) + "=" + *text;
  };
  const auto count_part = [&](std::string_view label, std::string_view key) {
    if (auto count = field_count(fields, key)) {
      line += " " + std::string(label) + "=" + std::to_string(*count);
    }
  };
  text_part("backend", "backend");
  text_part("model", "model");
  count_part("target", "proposal_count");
  if (auto parent = field_str(fields, "parent_candidate_id")) line += " parent=" + short_id(*parent);
  count_part("frontier", "frontier_size");
  count_part("candidates", "candidate_count");
  count_part("rollouts", "rollout_row_count");
  count_part("losses", "loss_count");
  count_part("wins", "win_count");
  text_part("workspace", "workspace");
  return line;
}

std::string terminal_frontier_update_line(const Json& fields,
                                          const system::Environment& environment) {
  const FrontierSummary summary = frontier_summary(fields);
  std::optional<std::int64_t> delta;
  if (const Json* value = member(fields, "frontier_size_delta")) {
    if (value->is_number_unsigned()) {
      const auto number = value->get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        delta = static_cast<std::int64_t>(number);
      }
    } else if (value->is_number_integer()) {
      delta = value->get<std::int64_t>();
    }
  }
  const auto added = field_count(fields, "frontier_added_count");
  const auto removed = field_count(fields, "frontier_removed_count");
  const auto delta_form = [&] {
    if (*delta > 0) return " (+" + std::to_string(*delta) + ")";
    if (*delta < 0) return " (" + std::to_string(*delta) + ")";
    return std::string(" (+0)");
  };
  std::string change;
  if (added && removed) {
    if (!delta) {
      change = "";
    } else if (*added != 0 || *removed != 0) {
      change = " (+" + std::to_string(*added) + "/-" + std::to_string(*removed) + " net " +
               (*delta >= 0 ? "+" : "") + std::to_string(*delta) + ")";
    } else {
      change = delta_form();
    }
  } else if (delta) {
    change = delta_form();
  }
  std::string line = "  frontier " + generation_prefix(fields, "gen=") + "+" +
                     short_id_of(fields, "changed_candidate_id") +
                     " size=" + std::to_string(summary.frontier_size) + change +
                     " best=" + summary.best_short_id + " train=" + summary.best_train_reward +
                     " coverage=train " + summary.coverage_counts +
                     " frontier_seeds=" + summary.frontier_seed_coverage +
                     " best_seeds=" + summary.best_seed_coverage + " " + summary.covered_task_ids;
  append_frontier_detail(line, fields, summary, environment);
  return line;
}

std::string terminal_rollout_progress_line(const Json& fields, bool finished,
                                           const system::Environment& environment) {
  if (terminal_detail_enabled("rollout", environment)) {
    const std::string stage = text_or(fields, "stage", "-");
    const std::string chunk = short_id(text_or(fields, "chunk_id", "-"));
    if (finished) {
      return "  rollout chunk finished stage=" + stage +
             " rows=" + std::to_string(count_or(fields, "rows")) +
             " active=" + std::to_string(count_or(fields, "active_rollout_workers")) +
             " wall=" + wall_text(fields) + " rows/s=" +
             decimals_or_dash(field_f64(fields, "rows_per_second").value_or(0.0), 2) +
             " chunk=" + chunk;
    }
    return "  rollout chunk started stage=" + stage +
           " rows=" + std::to_string(count_or(fields, "rows")) +
           " active=" + std::to_string(count_or(fields, "active_rollout_workers")) + "/" +
           std::to_string(count_or(fields, "configured_rollout_workers")) + " chunk=" + chunk;
  }
  const std::uint64_t total = count_or(fields, "total_rows");
  const std::uint64_t completed = std::min(count_or(fields, "completed_rows"), total);
  std::uint64_t filled = 0;
  if (total != 0) {
    const std::uint64_t scaled = completed > kMaxCount / 20 ? kMaxCount : completed * 20;
    filled = std::min<std::uint64_t>(saturating_add(scaled, total / 2) / total, 20);
  }
  const std::string bar = std::string(filled, '#') + std::string(20 - filled, '.');
  const double percent =
      total == 0 ? 0.0 : static_cast<double>(completed) * 100.0 / static_cast<double>(total);
  const auto rate = field_f64(fields, "rows_per_second");
  const bool positive_rate = rate && *rate > 0 && std::isfinite(*rate);
  std::string eta = "-";
  if (finished && completed < total && rate && *rate > 0) {
    eta = seconds_or_dash(static_cast<double>(total - completed) / *rate);
  }
  return "  rollout " + pad_left_aligned(text_or(fields, "stage", "-"), 20) + " [" + bar + "] " +
         pad_right_aligned(std::to_string(completed), 3) + "/" +
         pad_left_aligned(std::to_string(total), 3) + " " +
         pad_right_aligned(fixed(percent, 1), 5) +
         "% active=" + std::to_string(count_or(fields, "active_rollout_workers")) +
         " rate=" + (positive_rate ? fixed(*rate, 2) : std::string("-")) + "/s eta=" + eta +
         (finished ? " done" : " run");
}

std::string terminal_runtime_job_completed_line(const Json& fields,
                                                const system::Environment& environment) {
  const auto kind = field_str(fields, "runtime_kind");
  const std::string wall = wall_text(fields);
  const std::string tokens = millions(tokens_from_runtime_fields(fields));
  if (kind == std::optional<std::string>("proposer")) {
    return "  " + generation_prefix(fields, "generation ") + "proposer runtime wall=" + wall +
           " cache=" + (is_json_true(member(fields, "cache_hit")) ? "hit" : "miss") +
           " proposals=" + std::to_string(count_or(fields, "proposal_count")) +
           " tokens=" + tokens;
  }
  if (kind == std::optional<std::string>("rollout") ||
      kind == std::optional<std::string>("rollout_batch")) {
    const std::uint64_t rollouts = count_or(fields, "rollout_count");
    const std::uint64_t hits = count_or(fields, "cache_hits");
    const std::uint64_t cache_total = saturating_add(hits, count_or(fields, "cache_misses"));
    const std::uint64_t candidates = count_or(fields, "candidate_count", 1);
    const std::string stage = text_or(fields, "stage", "mixed");
    const Json* concurrency = member(fields, "estimated_effective_concurrency");
    const bool has_concurrency = concurrency != nullptr && concurrency->is_number();
    if (terminal_detail_enabled("rollout", environment)) {
      const auto latency = [&](std::string_view key) {
        auto value = field_f64(fields, key);
        return value ? seconds_or_dash(*value) : std::string("-");
      };
      std::string suffix;
      if (has_concurrency) {
        suffix = " eff_conc=" + fixed(concurrency->get<double>(), 1) + " lat[p50/p95/max]=" +
                 latency("uncached_latency_p50_seconds") + "/" +
                 latency("uncached_latency_p95_seconds") + "/" +
                 latency("uncached_latency_max_seconds");
      }
      auto average = field_f64(fields, "avg_wall_seconds_per_rollout");
      return "  rollout runtime stage=" + stage +
             " mode=" + text_or(fields, "rollout_submission_mode", "-") +
             " workers=" + std::to_string(count_or(fields, "configured_rollout_workers")) +
             " candidates=" + std::to_string(candidates) +
             " rollouts=" + std::to_string(rollouts) + " cache=" + std::to_string(hits) + "/" +
             std::to_string(cache_total) + " wall=" + wall +
             " avg=" + (average ? seconds_or_dash(*average) : std::string("-")) +
             " tokens=" + tokens + suffix;
    }
    return "  rollout " + stage + " rows=" + std::to_string(rollouts) +
           " candidates=" + std::to_string(candidates) + " cache=" + std::to_string(hits) + "/" +
           std::to_string(cache_total) + " wall=" + wall + " tokens=" + tokens +
           (has_concurrency ? " eff=" + fixed(concurrency->get<double>(), 1) + "x"
                            : std::string());
  }
  return "  runtime job completed kind=" + (kind ? *kind : std::string("unknown")) +
         " wall=" + wall;
}

std::string terminal_candidate_rollouts_started_line(const Json& fields, std::string_view label) {
  if (auto candidate = field_str(fields, "candidate_id")) {
    const std::uint64_t n =
        field_count(fields, "row_count").value_or(count_or(fields, "rollout_count"));
    return "  candidate " + short_id(*candidate) + " " + std::string(label) +
           " rollouts n=" + std::to_string(n);
  }
  const std::uint64_t n =
      field_count(fields, "rollout_count").value_or(count_or(fields, "row_count"));
  return "  generation " + std::to_string(count_or(fields, "generation")) + " " +
         std::string(label) +
         " rollouts candidates=" + std::to_string(count_or(fields, "candidate_count")) +
         " n=" + std::to_string(n);
}

std::string terminal_run_finished_block(const Json& fields,
                                        const system::Environment& environment) {
  std::string heldout;
  if (is_json_true(member(fields, "heldout_skipped"))) {
    heldout = " heldout=skipped";
  } else if (auto reward = field_f64(fields, "heldout_reward")) {
    heldout = " heldout=" + decimals_or_dash(*reward, 3);
  }
  std::string block = ansi("1", "done", environment) +
                      " best=" + short_id_of(fields, "best_candidate_id") +
                      " rollouts=" + std::to_string(count_or(fields, "rollout_count")) + heldout +
                      " cost=$" + fixed(field_f64(fields, "cost_usd").value_or(0.0), 4) +
                      " tokens=" +
                      millions(count_or(member_or_null(fields, "usage"), "total_tokens"));
  if (const Json* summary = member(fields, "runtime_summary")) {
    append_runtime_summary_line(block, "policy", member(*summary, "policy"));
    append_runtime_summary_line(block, "proposer", member(*summary, "proposer"));
    if (const Json* candidates = member(*summary, "candidates");
        candidates != nullptr && candidates->is_object() && !candidates->empty()) {
      append_candidate_runtime_summary_lines(block, *candidates);
    }
  }
  return block;
}

void append_runtime_summary_line(std::string& out, std::string_view label, const Json* summary) {
  if (summary == nullptr) return;
  const auto model = field_str(*summary, "model");
  const double wall = field_f64(*summary, "wall_seconds").value_or(0.0);
  const std::uint64_t calls = count_or(*summary, "calls");
  std::string throughput;
  if (calls > 0 && wall > 0) {
    throughput = " throughput=" + fixed(static_cast<double>(calls) / wall, 2) + "/s";
  }
  out += "\n  usage " + std::string(label) + ":" + (model ? " model=" + *model : std::string()) +
         " tokens=" + millions(count_or(*summary, "total_tokens")) +
         " cost=$" + fixed(field_f64(*summary, "cost_usd").value_or(0.0), 4) +
         " time=" + seconds_or_dash(wall) + " calls=" + std::to_string(calls) +
         " jobs=" + std::to_string(count_or(*summary, "jobs")) + throughput;
}

void append_candidate_runtime_summary_lines(std::string& out, const Json& candidates) {
  out += "\n  usage candidates:";
  if (!candidates.is_object()) return;
  std::vector<std::pair<std::string, const Json*>> entries;
  for (auto it = candidates.begin(); it != candidates.end(); ++it) {
    entries.emplace_back(it.key(), &it.value());
  }
  std::sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
    const std::uint64_t left_calls = count_or(*left.second, "calls");
    const std::uint64_t right_calls = count_or(*right.second, "calls");
    if (left_calls != right_calls) return left_calls > right_calls;
    const std::uint64_t left_tokens = count_or(*left.second, "total_tokens");
    const std::uint64_t right_tokens = count_or(*right.second, "total_tokens");
    if (left_tokens != right_tokens) return left_tokens > right_tokens;
    return left.first < right.first;
  });
  const std::size_t shown = std::min<std::size_t>(entries.size(), 12);
  for (std::size_t i = 0; i < shown; ++i) {
    const Json& summary = *entries[i].second;
    out += "\n    " + short_id(entries[i].first) +
           " tokens=" + millions(count_or(summary, "total_tokens")) +
           " cost=$" + fixed(field_f64(summary, "cost_usd").value_or(0.0), 4) +
           " time=" + seconds_or_dash(field_f64(summary, "wall_seconds").value_or(0.0)) +
           " rollouts=" + std::to_string(count_or(summary, "calls"));
  }
  if (entries.size() > 12) {
    out += "\n    ... " + std::to_string(entries.size() - 12) + " more candidates";
  }
}

void set_score_chart_line_builder(ScoreChartLineBuilder builder) {
  std::lock_guard<std::mutex> lock(score_chart_mutex());
  score_chart_builder() = std::move(builder);
}

// ---- Event lines ----

std::optional<std::string> terminal_line_for_event(std::string_view event_type,
                                                   std::string_view message, const Json& fields,
                                                   const system::Environment& environment) {
  const std::string type(event_type);
  if (type == "gepa.run.started") {
    return ansi("1", "GEPA run", environment) + " " + text_or(fields, "run_id", "unknown");
  }
  if (type == "gepa.stop") return "  stop: " + std::string(message);
  if (type == "gepa.run.finished") return terminal_run_finished_block(fields, environment);
  if (type == "proposer.started") return terminal_proposer_started_line(fields);
  if (type == "proposer.completed") {
    auto wall = field_f64(fields, "wall_seconds");
    return "  generation " + std::to_string(count_or(fields, "generation")) +
           " proposer finished backend=" + text_or(fields, "backend", "unknown") +
           " wall=" + (wall ? fmt_seconds(*wall) : std::string("-")) +
           " candidates=" + std::to_string(count_or(fields, "proposal_count")) +
           " warnings=" + std::to_string(count_or(fields, "warning_count"));
  }
  if (type == "frontier.updated") return terminal_frontier_update_line(fields, environment);
  if (type == "frontier.snapshot") {
    const FrontierSummary summary = frontier_summary(fields);
    std::string line = "  " + generation_prefix(fields, "generation ") +
                       "frontier summary: best=" + summary.best_short_id +
                       " train=" + summary.best_train_reward +
                       " size=" + std::to_string(summary.frontier_size) +
                       " coverage=train " + summary.coverage_counts +
                       " frontier_seeds=" + summary.frontier_seed_coverage +
                       " best_seeds=" + summary.best_seed_coverage + " " +
                       summary.covered_task_ids;
    append_frontier_detail(line, fields, summary, environment);
    return line;
  }
  if (type == "heldout.skipped") {
    return "  heldout skipped: required=" + std::to_string(count_or(fields, "required_rollouts")) +
           " available=" + std::to_string(count_or(fields, "available_rollouts")) +
           " best=" + short_id_of(fields, "best_candidate_id");
  }
  if (type == "heldout.completed") {
    return "  heldout " + short_id_of(fields, "candidate_id") +
           " train=" + score_of(fields, "train_reward") +
           " heldout=" + score_of(fields, "heldout_reward");
  }
  if (type == "taskset.tasks.loaded") {
    const std::uint64_t train =
        field_count(fields, "train_rows").value_or(count_or(fields, "pareto_rows"));
    return "  taskset: train=" + std::to_string(train) +
           " heldout=" + std::to_string(count_or(fields, "heldout_rows"));
  }
  if (type == "container.program.loaded") return program_loaded_line(fields);
  if (type == "candidate.evaluated") {
    return "  seed " + short_id_of(fields, "candidate_id") +
           " train=" + score_of(fields, "train_reward");
  }
  if (type == "candidate.minibatch_evaluated") {
    return "  candidate " + short_id_of(fields, "candidate_id") +
           " minibatch=" + score_of(fields, "minibatch_reward") +
           " parent=" + score_of(fields, "parent_minibatch_reward");
  }
  if (type == "candidate.full_train_evaluated") {
    return "  candidate " + short_id_of(fields, "candidate_id") +
           " train=" + score_of(fields, "train_reward") +
           " best=" + score_of(fields, "best_train_reward");
  }
  if (type == "candidate.accepted" || type == "candidate.rejected") {
    const bool accepted = type == "candidate.accepted";
    return "  " + ansi(accepted ? "32" : "31", accepted ? "accepted" : "rejected", environment) +
           " " + short_id_of(fields, "candidate_id") + " " + terminal_reason(fields);
  }
  if (type == "candidate.deferred") {
    return "  deferred " + short_id_of(fields, "candidate_id") + " " + terminal_reason(fields);
  }
  if (type == "candidate.duplicate_skipped") {
    return "  generation " + std::to_string(count_or(fields, "generation")) +
           " duplicate skipped " + short_id_of(fields, "candidate_id");
  }
  if (type == "score_chart.written") {
    ScoreChartLineBuilder builder;
    {
      std::lock_guard<std::mutex> lock(score_chart_mutex());
      builder = score_chart_builder();
    }
    if (!builder) return std::nullopt;
    return builder(fields);
  }
  if (type == "rollout.chunk.started") {
    return terminal_rollout_progress_line(fields, false, environment);
  }
  if (type == "rollout.chunk.finished") {
    return terminal_rollout_progress_line(fields, true, environment);
  }
  if (type == "runtime.job.completed") {
    return terminal_runtime_job_completed_line(fields, environment);
  }
  if (type == "rollout.degraded") {
    return "  rollout degraded stage=" + text_or(fields, "stage", "-") +
           " example_id=" + text_or(fields, "example_id", "-") +
           " reward=0.0 failure=" + text_or(fields, "failure_class", "-") +
           " rolling_fail_rate=" + score_of(fields, "rolling_failure_rate") +
           " tolerance=" + score_of(fields, "tolerance");
  }
  if (type == "rollout.circuit_breaker.tripped") {
    return "  run aborted: rollout infra failure rate " + score_of(fields, "rolling_failure_rate") +
           " exceeds tolerance " + score_of(fields, "tolerance") +
           " (window=" + std::to_string(count_or(fields, "sample_count")) + " rollouts)";
  }
  if (type == "rollout.concurrency.adjusted") {
    return "  adaptive rollout concurrency " + text_or(fields, "direction", "-") +
           " old=" + std::to_string(count_or(fields, "old_limit")) +
           " new=" + std::to_string(count_or(fields, "new_limit")) +
           " completed=" + std::to_string(count_or(fields, "completed_rollouts")) +
           " reason=" + text_or(fields, "reason", "-");
  }
  if (type == "runtime.throughput.warning") return throughput_warning_line(fields);
  if (type == "optimizer.state.transitioned") return state_transition_line(message, fields);
  return std::nullopt;
}

void render_terminal_event(std::string_view event_type, std::string_view message,
                           const Json& fields, const system::Environment& environment) {
  auto line = terminal_line_for_event(event_type, message, fields, environment);
  if (!line) return;
  std::lock_guard<std::mutex> lock(stdout_mutex());
  // Output errors are ignored: the event is already durable in its feeds.
  (void)std::fwrite(line->data(), 1, line->size(), stdout);
  (void)std::fputc('\n', stdout);
  (void)std::fflush(stdout);
}

}  // namespace quarn_optimizer_platform::event_visualization
