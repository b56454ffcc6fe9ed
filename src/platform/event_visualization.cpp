/*
 * Turns run events, given as a type, a message and a JSON object of fields, into lines for the
 * terminal. terminal_lines_for_event drives the work: it puts the closing line of a rollout
 * section before the event's own line, which terminal_line_for_event builds, and the running usage
 * line after it. Two process-wide summaries, each behind its own lock, carry totals from event to
 * event, so events have to arrive in the order they happened. Fields are read leniently: a missing
 * or wrongly typed member becomes a fallback such as 0, "-" or "unknown" and raises no error.
 */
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

// A static object, so that member_or_null can hand out a reference that outlives the call.
const Json& null_json() {
  static const Json value(nullptr);
  return value;
}

// Gives null for an absent key and also when `fields` is no object, so callers can look into
// nested values without checking them first. The pointer refers into `fields` and is valid while
// that stays alive and unchanged.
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

// A member that is there but is no string, such as a numeric id, also reads as the fallback; an
// empty string is kept as it is.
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

// A missing wall_seconds reads as "0.00s"; the dash is left for a number that is not finite.
std::string wall_text(const Json& fields) {
  return seconds_or_dash(field_f64(fields, "wall_seconds").value_or(0.0));
}

using numbers::saturating_add;

// Widths are counted in characters, not bytes, so that text outside ASCII still lines up. Text
// longer than the width is kept whole and pushes the following columns to the right.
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

// 3 of 8 gives "37.5%". The denominator must not be zero; seed_share in frontier_summary tests for
// that before calling.
std::string percent_text(double numerator, double denominator) {
  return fixed(numerator * 100.0 / denominator, 1) + "%";
}

// Takes the pointer that member returns, null included. The number 1 or the text "true" does not
// count as true.
bool is_json_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// The trailing space belongs to the prefix, so an absent generation leaves no gap in the line.
// Generation 0 is a real one and is shown.
std::string generation_prefix(const Json& fields, std::string_view word) {
  auto generation = field_count(fields, "generation");
  if (!generation) return {};
  return std::string(word) + std::to_string(*generation) + " ";
}

std::string program_loaded_line(const Json& fields) {
  std::string joined;
  // Tracks whether a name was already written rather than looking at the joined text, so an empty
  // first name still gets its comma. Names that are no strings are passed over without leaving a
  // separator.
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

// The two missing rates show as "0.00", but a missing concurrency shows as "-": it is kept
// optional up to the point where the line is built.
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

// Recognises a transition by its exact message text, so rewording a message where it is emitted
// silences its line here. The counts come from the nested "details" object, while the trigger is
// read from the top level. An empty result means that nothing is printed.
std::optional<std::string> state_transition_line(std::string_view message, const Json& fields) {
  const Json* details_member = member(fields, "details");
  const Json& details = details_member != nullptr ? *details_member : null_json();
  // The rollout messages print only for this trigger; the same message with a different trigger,
  // or with none, gives no line.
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
  // The queued and the started title of the full-train rollouts share one label, so either prints
  // the same line.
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

// One process-wide accumulator behind its own lock. A step that fails half
// way (an allocation, say) leaves the value unknown, so the accumulator is
// marked unusable and every later step skips it.
template <class T>
class GuardedSummary {
 public:
  // Runs `step` on the value under the lock; false when the accumulator is
  // (or has just become) unusable.
  template <class Step>
  bool with(Step&& step) {
    // The mutex is not recursive, so a step must not call `with` on the same summary again. Steps
    // get the value by reference for this reason and pass it on to helpers.
    std::lock_guard<std::mutex> lock(mutex_);
    if (unusable_) return false;
    try {
      step(value_);
      return true;
    } catch (...) {
      // Nothing clears this mark again, so even the reset at the start of a new run is skipped.
      // The exception stops here: a failing summary costs its lines, not the event being printed.
      unusable_ = true;
      return false;
    }
  }

 private:
  std::mutex mutex_;
  bool unusable_ = false;
  T value_{};
};

// The optional is empty while no rollout section is open. The object is made on first use, which
// C++ guarantees to happen once even when several threads arrive together.
GuardedSummary<std::optional<RolloutSectionSummary>>& rollout_section_summary() {
  static GuardedSummary<std::optional<RolloutSectionSummary>> summary;
  return summary;
}

GuardedSummary<RunningUsageSummary>& running_usage_summary() {
  static GuardedSummary<RunningUsageSummary> summary;
  return summary;
}

// Both kinds feed the same section and the policy side of the usage totals. A missing kind equals
// neither.
bool is_rollout_kind(const std::optional<std::string>& kind) {
  return kind == std::optional<std::string>("rollout") ||
         kind == std::optional<std::string>("rollout_batch");
}

// Milestones close the open rollout section, so its summary stands right
// before the result the rollouts led to.
bool is_section_boundary(std::string_view type) {
  // The match is on the whole type. An event type that should end a section has to be listed here,
  // or its line appears while the section stays open and keeps collecting jobs.
  static const std::string_view kBoundaries[] = {
      "gepa.stop",
      "gepa.run.finished",
      "proposer.started",
      "proposer.completed",
      "frontier.updated",
      "frontier.snapshot",
      "heldout.skipped",
      "heldout.completed",
      "candidate.evaluated",
      "candidate.minibatch_evaluated",
      "candidate.full_train_evaluated",
      "candidate.accepted",
      "candidate.rejected",
      "candidate.deferred",
      "score_chart.written",
  };
  return std::find(std::begin(kBoundaries), std::end(kBoundaries), type) != std::end(kBoundaries);
}

// The usage line when its totals changed since it was last printed: a
// section closing right after a job would otherwise repeat that job's line.
void push_unprinted_usage_line(RunningUsageSummary& usage, std::vector<std::string>& lines) {
  // Without a finished job there is nothing to report, and a line of zeros is held back.
  if (usage.policy_jobs == 0 && usage.proposer_jobs == 0) return;
  std::string line = usage.line();
  // The rendered texts are compared, not the numbers, so a change too small to show after rounding
  // prints no new line. The text is remembered before it is moved into `lines`, since the move
  // leaves it unspecified.
  if (line == usage.printed_line) return;
  usage.printed_line = line;
  lines.push_back(std::move(line));
}

// The closing line of a section taken out, then the usage line as it stands.
std::vector<std::string> closed_section_lines(const std::optional<RolloutSectionSummary>& closed) {
  // Works on a section already taken out of its summary, so the section lock is not held while the
  // usage lock is taken. If the usage summary is unusable, the closing line is returned on its
  // own.
  std::vector<std::string> lines;
  if (!closed) return lines;
  lines.push_back(closed->line());
  running_usage_summary().with(
      [&](RunningUsageSummary& usage) { push_unprinted_usage_line(usage, lines); });
  return lines;
}

// A cost member that is there but holds no number is a cost nobody knew:
// shown as unknown, never as a zero spend. An absent member reads as 0.
bool cost_is_unknown(const Json& fields) {
  // {"cost_usd": null} is unknown, while {} is not and shows as a zero cost.
  const Json* cost = member(fields, "cost_usd");
  return cost != nullptr && !cost->is_number();
}

std::string cost_text(const Json& fields, int places) {
  if (cost_is_unknown(fields)) return "cost=unknown";
  return "cost=$" + fixed(field_f64(fields, "cost_usd").value_or(0.0), places);
}

// ---- Score chart pieces ----

constexpr std::size_t kTableRows = 10;
// heldout_bar clamps to the same number written as 14.0. Change the two together: a larger filled
// part would make the subtraction for the dots go below zero and wrap.
constexpr int kBarWidth = 14;
// append_score_scatter scales scores with the literal 5.0, which is this count less one, so a
// different number of rows needs that changed as well.
constexpr std::size_t kScatterRows = 6;
constexpr std::size_t kScatterColumns = 48;
// Scores whose spread is below this count as equal, both for the held-out tie and for a flat
// trajectory, so floating-point noise does not appear as a difference.
constexpr double kTieEpsilon = 1e-9;
constexpr std::size_t kPromptDiffCandidates = 6;
constexpr std::size_t kPromptDiffModules = 3;

// Gives the first score of the series or its highest. The summary's "a -> b" therefore runs from
// the first measured row to the maximum, not to the last row: 0.5, 0.7, 0.6 gives "0.500 ->
// 0.700".
std::string fixed_or_dash(const std::vector<double>& series, bool largest) {
  if (series.empty()) return "-";
  return fixed(largest ? *std::max_element(series.begin(), series.end()) : series.front(), 3);
}

// Rows without a number are left out, so the series can be shorter than the rows and its indexes
// are not row numbers.
std::vector<double> reward_series(const Json& rows, std::string_view key) {
  std::vector<double> series;
  for (const Json& row : rows) {
    if (auto value = field_f64(row, key)) series.push_back(*value);
  }
  return series;
}

// Fewer than two measured scores count as a tie, since there is nothing to tell apart; the scatter
// plot is then omitted and rows other than seed and best get the role "tied".
bool is_heldout_tie(const std::vector<double>& heldout) {
  if (heldout.size() < 2) return true;
  const auto [low, high] = std::minmax_element(heldout.begin(), heldout.end());
  return *high - *low < kTieEpsilon;
}

// 0 true, 1 false, 2 missing or not a boolean.
int boolean_rank(const Json& row, std::string_view key) {
  // The numbers are made for an ascending sort, which puts rows flagged true first and rows
  // without a usable flag last.
  const Json* value = member(row, key);
  if (value == nullptr || !value->is_boolean()) return 2;
  return value->get<bool>() ? 0 : 1;
}

// Higher first; an absent value after every present one. Negative when
// `left` goes first.
int compare_descending(std::optional<double> left, std::optional<double> right) {
  // For 0.9 against 0.7 the result is -1, so 0.9 goes first. Two absent values are equal, which
  // lets the caller move on to its next criterion.
  if (left.has_value() != right.has_value()) return left.has_value() ? -1 : 1;
  if (!left.has_value() || *left == *right) return 0;
  return *left > *right ? -1 : 1;
}

// A zero difference reads "+0.000" and a rise of 0.05 reads "+0.050". The empty test covers the
// case where `fixed` produced no text, on which front() would be undefined.
std::string signed_fixed(double value, int decimals) {
  std::string text = fixed(value, decimals);
  if (text.empty() || text.front() != '-') text.insert(0, 1, '+');
  return text;
}

std::string heldout_bar(double heldout, double scale) {
  // With a scale of 1, a score of 0.5 fills 7 of the 14 cells. A negative score fills none and a
  // score above the scale is held at full width. The finite test comes before the cast because
  // converting NaN to an integer is undefined.
  const double scaled = std::round(heldout / scale * kBarWidth);
  const int filled = std::isfinite(scaled) ? static_cast<int>(std::clamp(scaled, 0.0, 14.0)) : 0;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "]";
}

// The header row goes through this same function as the data rows, so a change of width moves both
// together. The last column gets no padding, which avoids trailing spaces.
std::string table_line(std::string role, std::string candidate, std::string train,
                       std::string heldout, std::string lift, std::string_view last) {
  return "      " + pad_left_aligned(std::move(role), 9) + " " +
         pad_left_aligned(std::move(candidate), 17) + " " + pad_right_aligned(std::move(train), 7) +
         " " + pad_right_aligned(std::move(heldout), 7) + " " + pad_right_aligned(std::move(lift), 8) +
         "  " + std::string(last) + "\n";
}

// Appends three lines: the module name, the old text and the new text. Both texts pass through
// truncate_inline, so a prompt of many lines still takes one line here.
void append_module_diff(std::string& out, const Json& diff, std::string_view indent) {
  const std::string sign_indent = std::string(indent) + "  ";
  out += std::string(indent) + text_or(diff, "module", "module") + "\n";
  out += sign_indent + "- " + truncate_inline(text_or(diff, "before", "")) + "\n";
  out += sign_indent + "+ " + truncate_inline(text_or(diff, "after", "")) + "\n";
}

// Lets callers loop over a missing or wrongly typed list as if it were empty. The empty array is
// static because a reference to it is returned.
const Json& array_member(const Json& fields, std::string_view key) {
  static const Json empty = Json::array();
  const Json* value = member(fields, key);
  return value != nullptr && value->is_array() ? *value : empty;
}

// One lock for the whole process, so lines of events rendered on different threads do not mix.
std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// ---- Switches ----

bool terminal_events_enabled(const system::Environment& environment) {
  // Terminal output is off unless asked for: an unset variable, text that is not valid UTF-8 or an
  // unlisted word all give false. Blanks around the word and its letter case are ignored, so " ON
  // " switches it on.
  auto value = environment.get("QUARN_RADIZARARI_TERMINAL");
  if (!value || !text::is_valid_utf8(*value)) return false;
  const std::string switch_text = text::ascii_lowercase(text::trim_whitespace(*value));
  return switch_text == "1" || switch_text == "on" || switch_text == "yes" ||
         switch_text == "true";
}

// The variable holds a comma-separated list of blocks, so "rollout, Frontier" turns on both. The
// words debug, true and 1 turn on whatever block is asked about. Pieces are lowercased before the
// comparison but `block` is not, so callers must pass it in lower case.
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
    // The last piece has no comma after it, and the loop has to end here: npos + 1 is 0, so the
    // next line would remove nothing and the same piece would be read for ever.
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

// Integers are accepted as well and converted, so a score written as 1 reads as 1.0. The empty
// result keeps a missing number apart from a measured zero.
std::optional<double> field_f64(const Json& fields, std::string_view key) {
  const Json* value = member(fields, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Absent stays distinct from 0, which matters to callers that try a second key or leave a part of
// the line out.
std::optional<std::uint64_t> field_count(const Json& fields, std::string_view key) {
  const Json* value = member(fields, key);
  return value == nullptr ? std::nullopt : json::non_negative_integer(*value);
}

// ---- Formatting helpers ----

std::string fixed(double value, int decimals) {
  // Fixed spellings are used here because printf's own text for these values differs in case and
  // may differ between platforms.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // printf rounds the exact binary value with ties to even, as the lines need.
  // The widest value, 1.8e308 with the few decimals the lines use, fits.
  char buffer[400];
  // The largest double has 309 integral digits; with a sign, a point and at most 16 decimals that
  // is 327 characters, within the buffer. snprintf reports an error as a negative size, which the
  // clamp below turns into an empty text.
  const int size = std::snprintf(buffer, sizeof buffer, "%.*f", std::min(decimals, 16), value);
  std::string out(buffer, static_cast<std::size_t>(std::clamp(size, 0, 399)));
  return out;
}

// 1234567 tokens give "1.235M", while 499 tokens round down to "0.000M".
std::string millions(std::uint64_t tokens) {
  return fixed(static_cast<double>(tokens) / 1'000'000.0, 3) + "M";
}

std::string ansi(std::string_view code, std::string_view text,
                 const system::Environment& environment) {
  // The presence of the variable decides; its value is not looked at.
  if (environment.get("NO_COLOR").has_value()) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

// An id of up to 17 characters is kept whole; a longer one becomes its first 17 characters and
// three dots, 20 in all. Two long ids with the same beginning therefore look alike on the
// terminal.
std::string short_id(std::string_view id) {
  if (text::char_count(id) > 17) return std::string(text::take_chars(id, 17)) + "...";
  return std::string(id);
}

// Text of exactly `limit` characters is kept. Longer text becomes limit - 1 characters and three
// dots, so with a limit of 96 the result has 98. The zero case is handled first because limit - 1
// would wrap round.
std::string truncate(std::string_view text, std::size_t limit) {
  if (text::char_count(text) <= limit) return std::string(text);
  if (limit == 0) return "...";
  return std::string(text::take_chars(text, limit - 1)) + "...";
}

// Collapses each run of Unicode whitespace to one space and drops it at both ends, so "a \n\n b"
// becomes "a b". This has to come before the cut at 180 characters, so that line breaks and
// indentation do not use up the allowance.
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
    // decode_utf8 moves `index` past the character, and the bytes between `start` and the new
    // index are copied unchanged.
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

// Takes the largest figure the event supports. With 100 input and 50 output tokens the sum is 150;
// a usage total of 120 is below that and is ignored, but a top-level total_tokens of 200 wins and
// gives 200.
std::uint64_t tokens_from_runtime_fields(const Json& fields) {
  std::uint64_t partial = 0;
  if (const Json* usage = member(fields, "usage")) {
    // The names are alternatives for the same figure, tried in order, and the first one holding a
    // count is used. They are not added up: the reasoning names, being last, matter only when no
    // other output name is present.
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
    // A reported total is believed only when it is at least the sum of its parts; otherwise the
    // sum stands.
    partial = total && *total >= sum ? *total : sum;
  }
  const auto top_level = field_count(fields, "total_tokens");
  return top_level && *top_level > partial ? *top_level : partial;
}

// ---- Frontier summary ----

FrontierSummary frontier_summary(const Json& fields) {
  const std::string best_id = text_or(fields, "best_candidate_id", "unknown");
  const Json* coverage = member(fields, "coverage");
  // Each count is looked up in the nested coverage object first and at the top level second. The
  // choice is made key by key, so the two places may each supply some of the counts.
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

  // Taken from the first member that is flagged best or carries the best candidate's id. It
  // remains 0 when the member list is missing or holds no such entry.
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
      // The unsigned test comes first because the JSON library's integer test also accepts
      // unsigned values, and reading one above the signed maximum as signed would turn it
      // negative. Such ids are left out, as are entries that are no integers.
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
    // With no train seeds there is no share to give, and the dash also avoids a division by zero.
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

// Up to eight values are written in full. Nine values 1 to 9 become "[1,2,3,4,...,8,9] n=9": the
// first four, the last two and the count, so the line stays short for any number of tasks.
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

// Adds nothing unless the frontier detail is switched on. The caller passes the summary it has
// already built, whose seed and row totals are the denominators shown for each member.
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
    // The mark is padded to two characters so that the ids line up: "*+" for a best member that
    // has changed, "* " for the best alone and "+ " for a change alone.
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
  // Optional parts go into the line only when their member is there with the right type, label
  // included. A placeholder is not written for them, unlike the generation, which reads as 0 when
  // absent.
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

std::string terminal_standing_line(const Json& standing) {
  // Generations count from 0 in the run's records; the standing names the
  // one starting among those the limit allows ("generation 1 of 1").
  const std::uint64_t starting = saturating_add(count_or(standing, "completed_generations"), 1);
  std::string line = "  standing: generation " + std::to_string(starting) +
                     " of " + std::to_string(count_or(standing, "max_generations")) +
                     ", rollouts " + std::to_string(count_or(standing, "rollout_count")) +
                     " of " + std::to_string(count_or(standing, "max_rollouts"));
  // The cost part appears only when a limit is set. A spend that holds no number is shown as
  // "unknown" and not as zero, since it is set beside the limit.
  if (auto limit = field_f64(standing, "max_cost_usd")) {
    const auto cost = field_f64(standing, "cost_usd");
    line += ", cost " + (cost ? "$" + fixed(*cost, 4) : std::string("unknown")) + " of $" +
            fixed(*limit, 4);
  }
  return line;
}

// Lists whatever members accompany the kind, so a new sort of stop needs no change here. A kind
// "max_rollouts" with limit 50 and used 50 gives "  stopped by max_rollouts (limit=50, used=50)".
// Strings are written without quotes; other values appear as JSON text.
std::string terminal_stop_reason_line(const Json& stopped_by) {
  std::string line = "  stopped by " + text_or(stopped_by, "kind", "unknown");
  std::string details;
  if (stopped_by.is_object()) {
    for (auto it = stopped_by.begin(); it != stopped_by.end(); ++it) {
      if (it.key() == "kind") continue;
      if (!details.empty()) details += ", ";
      details += it.key() + "=" +
                 (it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    }
  }
  if (!details.empty()) line += " (" + details + ")";
  return line;
}

std::string terminal_frontier_update_line(const Json& fields,
                                          const system::Environment& environment) {
  const FrontierSummary summary = frontier_summary(fields);
  // Stays empty when the member is missing, is no integer or exceeds the signed 64-bit maximum.
  // The unsigned test comes first for the same reason as in frontier_summary.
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
  // Reads `delta` without a check, so it must be called only where delta is known to be set, as
  // both uses below make sure.
  const auto delta_form = [&] {
    if (*delta > 0) return " (+" + std::to_string(*delta) + ")";
    if (*delta < 0) return " (" + std::to_string(*delta) + ")";
    return std::string(" (+0)");
  };
  std::string change;
  // With 2 added, 1 removed and a delta of 1 the text is " (+2/-1 net +1)". If both counts are 0
  // the delta stands alone, as it does when either count is missing. Without a delta no change is
  // shown, even if both counts are there.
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
  // The detailed form describes one chunk, with its id and worker counts. The ordinary form below
  // ignores the chunk and draws a bar from the running totals of the stage.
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
  // Capped at the total so that neither the bar nor the percentage can pass 100. A missing total
  // reads as 0 and gives an empty bar and 0.0%.
  const std::uint64_t completed = std::min(count_or(fields, "completed_rows"), total);
  std::uint64_t filled = 0;
  if (total != 0) {
    // Adding half the total before dividing rounds to the nearest of the 20 cells: 3 of 8 rows is
    // (60 + 4) / 8 = 8 cells. The comparison guards the multiplication by 20, which would wrap for
    // huge counts.
    const std::uint64_t scaled = completed > kMaxCount / 20 ? kMaxCount : completed * 20;
    filled = std::min<std::uint64_t>(saturating_add(scaled, total / 2) / total, 20);
  }
  const std::string bar = std::string(filled, '#') + std::string(20 - filled, '.');
  const double percent =
      total == 0 ? 0.0 : static_cast<double>(completed) * 100.0 / static_cast<double>(total);
  const auto rate = field_f64(fields, "rows_per_second");
  const bool positive_rate = rate && *rate > 0 && std::isfinite(*rate);
  std::string eta = "-";
  // The estimate needs a finished chunk, rows still to do and a positive rate; dividing by a zero
  // rate would give infinity. With 30 rows left at 2.5 rows per second it reads "12.00s".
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
  // Proposer jobs and rollout jobs have lines of their own. Other kinds, and jobs without a kind,
  // end in the short line at the bottom with just the kind and the wall time.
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
    // The cache part reads hits over look-ups: 3 hits and 7 misses show as "cache=3/10".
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
      // The latencies are tied to the concurrency: without a numeric concurrency the whole suffix
      // is left out, even if latency members are present.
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

// With a candidate id the line is about that candidate and prefers row_count; without one it
// covers a generation and prefers rollout_count. In both cases the other count stands in when the
// preferred one is absent.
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
  // The skipped flag wins over a reward. With neither of them the heldout part is left out, so the
  // line claims no measurement.
  if (is_json_true(member(fields, "heldout_skipped"))) {
    heldout = " heldout=skipped";
  } else if (auto reward = field_f64(fields, "heldout_reward")) {
    heldout = " heldout=" + decimals_or_dash(*reward, 3);
  }
  std::string block = ansi("1", "done", environment) +
                      " best=" + short_id_of(fields, "best_candidate_id") +
                      " rollouts=" + std::to_string(count_or(fields, "rollout_count")) + heldout +
                      " " + cost_text(fields, 4) + " tokens=" +
                      millions(count_or(member_or_null(fields, "usage"), "total_tokens"));
  // The usage lines are optional. A missing policy or proposer entry arrives as a null pointer,
  // which append_runtime_summary_line accepts and answers by appending nothing.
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
  // Both figures have to be positive, which rules out a division by zero: 120 calls in 60 seconds
  // give "2.00/s".
  if (calls > 0 && wall > 0) {
    throughput = " throughput=" + fixed(static_cast<double>(calls) / wall, 2) + "/s";
  }
  out += "\n  usage " + std::string(label) + ":" + (model ? " model=" + *model : std::string()) +
         " tokens=" + millions(count_or(*summary, "total_tokens")) +
         " " + cost_text(*summary, 4) +
         " time=" + seconds_or_dash(wall) + " calls=" + std::to_string(calls) +
         " jobs=" + std::to_string(count_or(*summary, "jobs")) + throughput;
}

void append_candidate_runtime_summary_lines(std::string& out, const Json& candidates) {
  out += "\n  usage candidates:";
  if (!candidates.is_object()) return;
  // The entries point into `candidates` so that sorting copies no JSON; they are valid only as
  // long as that object is left unchanged.
  std::vector<std::pair<std::string, const Json*>> entries;
  for (auto it = candidates.begin(); it != candidates.end(); ++it) {
    entries.emplace_back(it.key(), &it.value());
  }
  // Busiest first: more calls, then more tokens, then the id in ascending order. Ids are unique
  // keys of the object, so the order is fully determined and the same input prints the same way.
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
           " " + cost_text(summary, 4) +
           " time=" + seconds_or_dash(field_f64(summary, "wall_seconds").value_or(0.0)) +
           " rollouts=" + std::to_string(count_or(summary, "calls"));
  }
  if (entries.size() > 12) {
    out += "\n    ... " + std::to_string(entries.size() - 12) + " more candidates";
  }
}

// ---- Score chart of a finished run ----

std::string ascii_sparkline(const std::vector<double>& values) {
  static constexpr char kLevels[] = {' ', '.', ':', '-', '=', '+', '*', '#'};
  if (values.empty()) return {};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const double minimum = *low;
  const double spread = *high - minimum;
  std::string line;
  line.reserve(values.size());
  for (const double value : values) {
    // The lowest value maps to level 0 and the highest to level 7; std::round takes halves away
    // from zero. The values 0, 0.5 and 1 give levels 0, 4 and 7, drawn as " =#". With no spread
    // the division is avoided and the line is blank.
    const double level = spread > 0.0 ? std::round((value - minimum) / spread * 7.0) : 0.0;
    line += kLevels[static_cast<std::size_t>(std::clamp(level, 0.0, 7.0))];
  }
  return line;
}

// Filters the cases in which ascii_sparkline would draw noise or blanks: fewer than two values, or
// a spread below the tie epsilon.
std::string ascii_trajectory(const std::vector<double>& values) {
  if (values.size() < 2) return "flat";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  if (*high - *low < kTieEpsilon) return "flat";
  return ascii_sparkline(values);
}

void append_score_scatter(std::string& out, const Json& rows, std::string_view seed_id,
                          std::string_view best_id) {
  struct Point {
    std::size_t position;
    std::string id;
    double value;
  };
  std::vector<Point> points;
  const std::size_t row_count = rows.is_array() ? rows.size() : 0;
  // The position counts rows without a score too, so the horizontal axis keeps the order of
  // candidates and a gap remains where one was not measured.
  for (std::size_t position = 0; position < row_count; ++position) {
    const Json& row = rows[position];
    auto id = field_str(row, "candidate_id");
    auto value = field_f64(row, "heldout_reward");
    if (id && value) points.push_back({position, std::move(*id), *value});
  }
  if (points.empty()) return;
  // The scale covers at least 0 to 1 and widens for scores outside it. The span is therefore at
  // least 1 and can be divided by.
  double top = 1.0;
  double bottom = 0.0;
  for (const auto& point : points) {
    top = std::max(top, point.value);
    bottom = std::min(bottom, point.value);
  }
  const double span = top - bottom;
  std::vector<std::string> grid(kScatterRows, std::string(kScatterColumns, ' '));
  // With a single row the divisor would be 0, so 1 is used and the point lands in the first
  // column.
  const double last_position = row_count > 1 ? static_cast<double>(row_count - 1) : 1.0;
  for (const auto& point : points) {
    const double column_at =
        std::round(static_cast<double>(point.position) / last_position * (kScatterColumns - 1));
    const double line_at = 5.0 - std::round((point.value - bottom) / span * 5.0);
    const auto column = static_cast<std::size_t>(
        std::clamp(column_at, 0.0, static_cast<double>(kScatterColumns - 1)));
    const auto line =
        static_cast<std::size_t>(std::clamp(line_at, 0.0, static_cast<double>(kScatterRows - 1)));
    // Best is tested before seed, so a candidate that is both shows as '*'. When two points fall
    // into one cell, the later row's mark replaces the earlier one.
    grid[line][column] = point.id == best_id ? '*' : point.id == seed_id ? 'o' : '.';
  }
  out += "\n      heldout score vs candidate order\n";
  for (std::size_t i = 0; i < kScatterRows; ++i) {
    // Labels fall by a fifth of the span per line; on a 0 to 1 scale they run 1.000, 0.800 and so
    // on down to 0.000.
    out += "      " + fixed(top - static_cast<double>(i) / 5.0 * span, 3) + " |" + grid[i] + "\n";
  }
  out += "            +" + std::string(kScatterColumns, '-') + "\n";
}

void append_baseline_diff(std::string& out, const Json& fields) {
  out += "\n      baseline -> best diff\n";
  const Json& diffs = array_member(fields, "baseline_to_best_diff");
  if (!diffs.empty()) {
    for (const Json& diff : diffs) append_module_diff(out, diff, "      ");
    return;
  }
  // Without diffs the two ids tell the reasons apart: equal ids mean that no candidate replaced
  // the seed, different ids that another candidate won although no difference was listed.
  const bool best_is_seed =
      text_or(fields, "seed_candidate_id", "-") == text_or(fields, "best_candidate_id", "-");
  out += std::string("      none (") +
         (best_is_seed ? "best is still the seed" : "best prompt payload matches the seed") +
         ")\n";
}

void append_candidate_prompt_diffs(std::string& out, const Json& fields) {
  out += "\n      candidate prompt diffs\n";
  const Json& entries = array_member(fields, "candidate_prompt_diffs");
  if (entries.empty()) {
    out += "      none\n";
    return;
  }
  std::vector<const Json*> sorted;
  for (const Json& entry : entries) sorted.push_back(&entry);
  // Best train score first, then best held-out score, with missing scores last. The sort is
  // stable, so candidates equal in both stay in the order of the event.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json* left, const Json* right) {
    const int by_train =
        compare_descending(field_f64(*left, "train_reward"), field_f64(*right, "train_reward"));
    if (by_train != 0) return by_train < 0;
    return compare_descending(field_f64(*left, "heldout_reward"),
                              field_f64(*right, "heldout_reward")) < 0;
  });
  for (std::size_t i = 0; i < sorted.size() && i < kPromptDiffCandidates; ++i) {
    const Json& entry = *sorted[i];
    out += "      " + short_id_of(entry, "candidate_id") + " train=" +
           score_of(entry, "train_reward") + " heldout=" + score_of(entry, "heldout_reward") +
           " status=" + text_or(entry, "status", "-") + "\n";
    const Json& modules = array_member(entry, "diff");
    for (std::size_t m = 0; m < modules.size() && m < kPromptDiffModules; ++m) {
      append_module_diff(out, modules[m], "        ");
    }
    // The limits on modules and on candidates cut the printed text only; what was left out is
    // counted, so a reader can tell that the list is not complete.
    if (modules.size() > kPromptDiffModules) {
      out += "        ... " + std::to_string(modules.size() - kPromptDiffModules) +
             " more modules\n";
    }
  }
  if (sorted.size() > kPromptDiffCandidates) {
    out += "      ... " + std::to_string(sorted.size() - kPromptDiffCandidates) +
           " more candidates\n";
  }
}

// Builds the whole block in one string: trajectories, ranked table, scatter plot and prompt diffs.
// Without candidate rows it falls back to a heading and the path of the chart.
std::string terminal_score_chart_line(const Json& fields, const system::Environment& environment) {
  const Json& rows = array_member(fields, "candidates");
  if (rows.empty()) {
    return "\n    " + ansi("1", "GEPA visual summary", environment) + "\n      chart: " +
           text_or(fields, "chart_path", "-");
  }
  const std::string seed_id = text_or(fields, "seed_candidate_id", "-");
  const std::string best_id = text_or(fields, "best_candidate_id", "-");
  const std::vector<double> train = reward_series(rows, "train_reward");
  const std::vector<double> heldout = reward_series(rows, "heldout_reward");
  // A lift is measured against the seed's held-out score, and only between
  // two measured scores: a missing one is no zero.
  std::optional<double> seed_heldout;
  // The search stops at the first row flagged as seed, even if that row has no held-out score; the
  // lifts then read "-".
  for (const Json& row : rows) {
    if (boolean_rank(row, "is_seed") != 0) continue;
    seed_heldout = field_f64(row, "heldout_reward");
    break;
  }
  // Bars are drawn against at least 1, so scores between 0 and 1 keep their absolute length and a
  // run of low scores is not stretched to look full.
  const double scale =
      heldout.empty() ? 1.0 : std::max(1.0, *std::max_element(heldout.begin(), heldout.end()));
  const bool tie = is_heldout_tie(heldout);

  std::string out = "\n    " + ansi("1", "GEPA score summary", environment) + "\n";
  out += "      train    " + pad_left_aligned(ascii_trajectory(train), 8) + " " +
         fixed_or_dash(train, false) + " -> " + fixed_or_dash(train, true) + "\n";
  out += "      heldout  " + pad_left_aligned(ascii_trajectory(heldout), 8) + " " +
         fixed_or_dash(heldout, false) + " -> " + fixed_or_dash(heldout, true) + "\n";
  if (tie) {
    out += "      heldout tie: " + std::to_string(heldout.size()) + " candidates at " +
           fixed_or_dash(heldout, false) + "\n";
  }
  out += "\n";
  out += table_line("role", "candidate", "train", "heldout", "lift", "bar");

  std::vector<const Json*> ranked;
  for (const Json& row : rows) ranked.push_back(&row);
  // Measured held-out scores lead, highest first. Equal scores put the best candidate before the
  // seed and both before the rest, and the train score settles what remains. Being stable, the
  // sort keeps the event's order for full ties.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Json* left, const Json* right) {
    const int by_heldout = compare_descending(field_f64(*left, "heldout_reward"),
                                              field_f64(*right, "heldout_reward"));
    if (by_heldout != 0) return by_heldout < 0;
    for (const char* key : {"is_best", "is_seed"}) {
      const int left_rank = boolean_rank(*left, key);
      const int right_rank = boolean_rank(*right, key);
      if (left_rank != right_rank) return left_rank < right_rank;
    }
    return compare_descending(field_f64(*left, "train_reward"),
                              field_f64(*right, "train_reward")) < 0;
  });
  for (std::size_t i = 0; i < ranked.size() && i < kTableRows; ++i) {
    const Json& row = *ranked[i];
    const std::string id = text_or(row, "candidate_id", "unknown");
    std::string role;
    // Identity is tested before the tie, so seed and best keep their names even when the scores
    // are equal. The rank counts the rows above it, named ones included: a plain candidate in
    // third place is "#3" behind seed and best.
    if (id == seed_id && id == best_id) {
      role = "best+seed";
    } else if (id == seed_id) {
      role = "seed";
    } else if (id == best_id) {
      role = "best";
    } else if (tie) {
      role = "tied";
    } else {
      role = "#" + std::to_string(i + 1);
    }
    const std::optional<double> row_heldout = field_f64(row, "heldout_reward");
    std::string lift = "-";
    // A held-out score of 0.62 against a seed of 0.55 gives "+0.070", and the seed's own row gives
    // "+0.000".
    if (row_heldout && seed_heldout) lift = signed_fixed(*row_heldout - *seed_heldout, 3);
    out += table_line(std::move(role), short_id(id), score_of(row, "train_reward"),
                      score_of(row, "heldout_reward"), std::move(lift),
                      heldout_bar(row_heldout.value_or(0.0), scale));
  }
  if (ranked.size() > kTableRows) {
    out += "      ... " + std::to_string(ranked.size() - kTableRows) + " more candidates\n";
  }
  // In a tie the plot would show the points on one level, so it is left out; the tie line above
  // already gives the score.
  if (!tie) append_score_scatter(out, rows, seed_id, best_id);
  append_baseline_diff(out, fields);
  append_candidate_prompt_diffs(out, fields);
  return out;
}

// ---- Rollout section and running usage summaries ----

void RolloutSectionSummary::add(const Json& fields) {
  // Counts saturate rather than wrap, so a sum that grows too large stays at the maximum. A member
  // missing from the job adds 0.
  rollouts = saturating_add(rollouts, count_or(fields, "rollout_count"));
  cache_hits = saturating_add(cache_hits, count_or(fields, "cache_hits"));
  cache_misses = saturating_add(cache_misses, count_or(fields, "cache_misses"));
  // This is the sum of the jobs' wall times. Jobs that overlap are counted in full, so it can
  // exceed the time that really passed, and the throughput in line() is relative to this sum.
  wall_seconds += field_f64(fields, "wall_seconds").value_or(0.0);
  tokens = saturating_add(tokens, tokens_from_runtime_fields(fields));
  jobs = saturating_add(jobs, 1);
}

// Without recorded time the throughput is given as 0.00 and the division is skipped. The cache
// part is hits over hits and misses together.
std::string RolloutSectionSummary::line() const {
  const double throughput =
      wall_seconds > 0.0 ? static_cast<double>(rollouts) / wall_seconds : 0.0;
  return "  rollout section done stage=" + stage + " rollouts=" + std::to_string(rollouts) +
         " wall=" + seconds_or_dash(wall_seconds) +
         " throughput=" + decimals_or_dash(throughput, 2) + "/s cache=" +
         std::to_string(cache_hits) + "/" +
         std::to_string(saturating_add(cache_hits, cache_misses)) +
         " tokens=" + millions(tokens) + " jobs=" + std::to_string(jobs);
}

// One job of unknown cost makes the whole sum unknown, because a partial amount would read as the
// full spend. Both sides' costs are added before rounding to two decimals.
std::string RunningUsageSummary::line() const {
  return "  usage total=" + millions(saturating_add(policy_tokens, proposer_tokens)) +
         "  policy=" + millions(policy_tokens) + " (" + std::to_string(policy_rollouts) +
         (policy_rollouts == 1 ? " rollout" : " rollouts") + ")  proposer=" +
         millions(proposer_tokens) + " (" + std::to_string(proposer_jobs) +
         (proposer_jobs == 1 ? " job" : " jobs") + ")  " +
         (cost_unknown ? std::string("cost=unknown")
                       : "cost=$" + fixed(policy_cost_usd + proposer_cost_usd, 2));
}

// Reads the totals without marking the line as printed, so asking for it does not suppress the
// next usage line of the event flow.
std::optional<std::string> current_running_usage_line() {
  std::optional<std::string> line;
  running_usage_summary().with([&](RunningUsageSummary& usage) {
    if (usage.policy_jobs == 0 && usage.proposer_jobs == 0) return;
    line = usage.line();
  });
  return line;
}

// An open section is dropped without its closing line. The two locks are taken one after the other
// and not nested.
void reset_terminal_summaries() {
  running_usage_summary().with([](RunningUsageSummary& usage) { usage = RunningUsageSummary(); });
  rollout_section_summary().with(
      [](std::optional<RolloutSectionSummary>& section) { section.reset(); });
}

// Called before the event's own line is printed. A milestone closes the open section; a finished
// rollout job joins it or opens a new one. For jobs of stages A, A and B, the third call closes A
// with two jobs and starts B. Other events change nothing.
std::vector<std::string> maybe_rollout_section_summary_before_event(std::string_view event_type,
                                                                    const Json& fields) {
  std::optional<RolloutSectionSummary> closed;
  const bool boundary = is_section_boundary(event_type);
  const bool rollout_job =
      event_type == "runtime.job.completed" && is_rollout_kind(field_str(fields, "runtime_kind"));
  if (!boundary && !rollout_job) return {};
  // The section lock is released before the usage line takes its own lock.
  const bool usable =
      rollout_section_summary().with([&](std::optional<RolloutSectionSummary>& section) {
        if (boundary) {
          closed = std::exchange(section, std::nullopt);
          return;
        }
        std::string stage = text_or(fields, "stage", "mixed");
        // A section covers a single stage, so a job of another stage takes the old one out first.
        // The exchange leaves the summary empty, which makes the next test open a fresh section
        // and keeps the old one from being printed twice.
        if (section && section->stage != stage) closed = std::exchange(section, std::nullopt);
        if (!section) {
          section.emplace();
          section->stage = std::move(stage);
        }
        // The job is counted before its own line is printed, so the closing line of the section
        // includes it.
        section->add(fields);
      });
  if (!usable) return {};
  return closed_section_lines(closed);
}

// Called after the event's own line. Finished jobs update the usage totals here and may print the
// usage line, while the section totals were already updated by the call before the event.
std::vector<std::string> rollout_section_summary_after_event(std::string_view event_type,
                                                             const Json& fields) {
  if (event_type == "gepa.run.finished") {
    // gepa.run.finished is also a section boundary, so in terminal_lines_for_event the earlier
    // call has normally closed the section. One is found here only if a rollout job was added in
    // between.
    std::optional<RolloutSectionSummary> closed;
    rollout_section_summary().with([&](std::optional<RolloutSectionSummary>& section) {
      closed = std::exchange(section, std::nullopt);
    });
    return closed_section_lines(closed);
  }
  if (event_type != "runtime.job.completed") return {};
  const auto kind = field_str(fields, "runtime_kind");
  const bool rollout = is_rollout_kind(kind);
  if (!rollout && kind != std::optional<std::string>("proposer")) return {};
  std::vector<std::string> lines;
  running_usage_summary().with([&](RunningUsageSummary& usage) {
    const std::uint64_t tokens = tokens_from_runtime_fields(fields);
    const double cost = field_f64(fields, "cost_usd").value_or(0.0);
    // The flag stays set until the next reset. The unknown cost itself adds 0 to the sum, which
    // the usage line then does not show.
    if (cost_is_unknown(fields)) usage.cost_unknown = true;
    if (rollout) {
      usage.policy_tokens = saturating_add(usage.policy_tokens, tokens);
      usage.policy_rollouts =
          saturating_add(usage.policy_rollouts, count_or(fields, "rollout_count", 1));
      usage.policy_jobs = saturating_add(usage.policy_jobs, 1);
      usage.policy_cost_usd += cost;
    } else {
      usage.proposer_tokens = saturating_add(usage.proposer_tokens, tokens);
      usage.proposer_jobs = saturating_add(usage.proposer_jobs, 1);
      usage.proposer_cost_usd += cost;
    }
    // This runs inside the step, with the usage lock held, so the helper gets the summary by
    // reference and must not lock it again.
    push_unprinted_usage_line(usage, lines);
  });
  return lines;
}

// ---- Event lines ----

std::optional<std::string> terminal_line_for_event(std::string_view event_type,
                                                   std::string_view message, const Json& fields,
                                                   const system::Environment& environment) {
  // Chooses a line by the exact event type and leaves both summaries untouched. A type not handled
  // here gives no line, but terminal_lines_for_event can still print summary lines around it.
  const std::string type(event_type);
  if (type == "gepa.run.started") {
    return ansi("1", "GEPA run", environment) + " " + text_or(fields, "run_id", "unknown");
  }
  if (type == "gepa.stop") return "  stop: " + std::string(message);
  if (type == "gepa.run.finished") return terminal_run_finished_block(fields, environment);
  if (type == "proposer.started") return terminal_proposer_started_line(fields);
  if (type == "proposer.completed") {
    // Kept optional so that a missing time shows as "-"; wall_text would show it as "0.00s".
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
    // The detail is appended with its own line breaks, so what counts as one line to the caller
    // can take several on the terminal.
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
    // train_rows is preferred, and pareto_rows stands in when it is absent. A train_rows of 0 is a
    // count and is shown.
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
    // The codes 32 and 31 are the ANSI colours green and red; with NO_COLOR set, `ansi` returns
    // the bare word.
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
  if (type == "score_chart.written") return terminal_score_chart_line(fields, environment);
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
    // The reward is a fixed text and is not read from the event.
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
  // Most transitions have no line of their own, so the result here is often empty.
  if (type == "optimizer.state.transitioned") return state_transition_line(message, fields);
  return std::nullopt;
}

// For a rollout job of a new stage the order is: closing line of the old section, usage line if it
// changed, the job's own line, then the new usage line.
std::vector<std::string> terminal_lines_for_event(std::string_view event_type,
                                                  std::string_view message, const Json& fields,
                                                  const system::Environment& environment) {
  // Comes first so that totals and an open section left by an earlier run in the same process are
  // not printed or counted in the new one.
  if (event_type == "gepa.run.started") reset_terminal_summaries();
  std::vector<std::string> lines = maybe_rollout_section_summary_before_event(event_type, fields);
  if (auto line = terminal_line_for_event(event_type, message, fields, environment)) {
    lines.push_back(std::move(*line));
  }
  for (auto& line : rollout_section_summary_after_event(event_type, fields)) {
    lines.push_back(std::move(line));
  }
  return lines;
}

// Does not look at the switch of terminal_events_enabled, so a caller that wants it respected has
// to ask before calling.
void render_terminal_event(std::string_view event_type, std::string_view message,
                           const Json& fields, const system::Environment& environment) {
  write_terminal_lines(terminal_lines_for_event(event_type, message, fields, environment));
}

void write_terminal_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // Held for the whole batch, so the lines belonging to one event stay together. The lines are
  // built before this point, which keeps the summary locks and this one from being held at the
  // same time.
  std::lock_guard<std::mutex> lock(stdout_mutex());
  // Output errors are ignored: the event is already durable in its feeds.
  for (const auto& line : lines) {
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fputc('\n', stdout);
  }
  (void)std::fflush(stdout);
}

}  // namespace quarn_optimizer_platform::event_visualization
