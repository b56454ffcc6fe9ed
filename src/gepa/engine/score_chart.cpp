/*
 * Builds a JSON summary of scored candidates and draws that JSON as an SVG chart of train and
 * held-out rewards. score_chart_value takes the first candidate as the seed, makes rows for the
 * candidates with a train reward and adds the prompt differences. render_score_chart_svg works
 * from the run id and the JSON alone, so the keys chart_row writes must match the ones it reads.
 * It checks types as it reads and passes over scores it cannot draw. The picture grows in one
 * string from back to front: background, headings, grid, lines, dots with labels, then legend.
 */
#include "gepa/engine/score_chart.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"

namespace quarn_gepa::engine {
namespace {

using quarn_optimizer_platform::json::optional_number;

constexpr double kWidth = 920.0;
constexpr double kHeight = 520.0;
constexpr double kLeft = 76.0;
constexpr double kTop = 76.0;
constexpr double kPlotWidth = 802.0;
constexpr double kPlotHeight = 326.0;
// The right edge is 76 + 802 = 878 and the bottom edge 76 + 326 = 402. The single-row midpoint,
// the candidate labels and the legend use literal coordinates, so a change of plot size must be
// carried over to them by hand.
constexpr double kRight = kLeft + kPlotWidth;
constexpr double kBottom = kTop + kPlotHeight;
constexpr std::string_view kFont = "Inter, ui-sans-serif, system-ui, sans-serif";
constexpr std::string_view kTrainColour = "#2563eb";
constexpr std::string_view kHeldoutColour = "#d97706";

std::string n0(double value) { return fmt::format("{:.0f}", value); }
std::string n1(double value) { return fmt::format("{:.1f}", value); }
std::string n3(double value) { return fmt::format("{:.3f}", value); }

// Null when either score is missing, so that an unmeasured candidate does not read as one with no
// gain. A score of 0.75 against a seed at 0.5 gives 0.25.
Json lift_vs_seed(const std::optional<double>& heldout, const std::optional<double>& seed_heldout) {
  if (!heldout || !seed_heldout) return nullptr;
  return optional_number(*heldout - *seed_heldout);
}

Json chart_row(const CandidateRecord& candidate, std::size_t index, std::size_t best_index,
               const std::optional<double>& seed_heldout) {
  Json row = Json::object();
  row["candidate_id"] = candidate.candidate_id;
  row["heldout_reward"] = optional_number(candidate.heldout_reward);
  // The place in the full candidate list, not among the rows. If candidate 1 has no train reward,
  // the rows carry 0 and 2, and the chart prints those as labels.
  row["index"] = index;
  row["is_best"] = index == best_index;
  row["is_seed"] = index == 0;
  row["lift_vs_seed"] = lift_vs_seed(candidate.heldout_reward, seed_heldout);
  row["source"] = candidate.source;
  row["status"] = candidate.status;
  row["train_reward"] = optional_number(candidate.train_reward);
  return row;
}

Json diff_entry(const CandidateRecord& candidate, std::size_t index, Json diff) {
  Json entry = Json::object();
  entry["candidate_id"] = candidate.candidate_id;
  entry["diff"] = std::move(diff);
  entry["heldout_reward"] = optional_number(candidate.heldout_reward);
  entry["index"] = index;
  entry["source"] = candidate.source;
  entry["status"] = candidate.status;
  entry["train_reward"] = optional_number(candidate.train_reward);
  return entry;
}

// Infinite values are refused because a single one would stretch the vertical scale without limit
// and spoil the other points' coordinates.
std::optional<double> finite_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// A dash stands for a missing or non-text id. An empty string is returned as it is, so a chart
// value built from no candidates shows blank ids in the heading.
std::string id_or_dash(const Json& chart_value, const char* key) {
  if (!chart_value.is_object()) return "-";
  const auto found = chart_value.find(key);
  if (found == chart_value.end() || !found->is_string()) return "-";
  return found->get<std::string>();
}

bool is_true(const Json& row, const char* key) {
  const auto found = row.find(key);
  return found != row.end() && found->is_boolean() && found->get<bool>();
}

// The numbers a row draws at; a value that is no finite number is not drawn.
std::optional<double> row_value(const Json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end()) return std::nullopt;
  return finite_number(*found);
}

// Falls back to the row's position when the index is absent or is neither text nor a whole number;
// an index held as a float also takes this path.
std::string label_text(const Json& row, std::size_t position) {
  const auto found = row.is_object() ? row.find("index") : row.end();
  if (found != row.end()) {
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number_unsigned()) return fmt::format("{}", found->get<std::uint64_t>());
    if (found->is_number_integer()) return fmt::format("{}", found->get<std::int64_t>());
  }
  return fmt::format("{}", position);
}

void line_element(std::string& out, double x1, double y1, double x2, double y2,
                  std::string_view stroke, std::string_view stroke_width) {
  out += fmt::format(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="{}"/>)",
                     n1(x1), n1(y1), n1(x2), n1(y2), stroke, stroke_width);
  out += '\n';
}

// Points are appended with a trailing space, which is cut here. Text of blanks alone becomes
// empty, which polyline takes to mean that there is nothing to draw.
void trim_into(std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  text = text.substr(first, last - first + 1);
}

}  // namespace

// Lists the modules whose text differs, with both texts. A null candidate or the same id on both
// sides gives an empty array without looking at the payloads.
Json prompt_payload_diff(const CandidateRecord* first, const CandidateRecord* second) {
  Json items = Json::array();
  if (first == nullptr || second == nullptr) return items;
  if (first->candidate_id == second->candidate_id) return items;
  // The set joins the module names of both payloads, so that added and removed modules are found
  // too, each once and in sorted order.
  std::set<std::string> modules;
  for (const auto& [module, text] : first->payload) modules.insert(module);
  for (const auto& [module, text] : second->payload) modules.insert(module);
  for (const auto& module : modules) {
    const auto before = first->payload.find(module);
    const auto after = second->payload.find(module);
    // A module absent from one side counts as empty text, so one that is absent before and empty
    // after yields no item.
    const std::string before_text = before == first->payload.end() ? "" : before->second;
    const std::string after_text = after == second->payload.end() ? "" : after->second;
    if (before_text == after_text) continue;
    Json item = Json::object();
    item["after"] = after_text;
    item["before"] = before_text;
    item["module"] = module;
    items.push_back(std::move(item));
  }
  return items;
}

Json score_chart_value(const std::vector<CandidateRecord>& candidates, std::size_t best_index,
                       const std::filesystem::path& chart_path) {
  const CandidateRecord* seed = candidates.empty() ? nullptr : &candidates.front();
  // An index past the end leaves best null, which gives an empty diff, an empty best id and no row
  // marked as best.
  const CandidateRecord* best = best_index < candidates.size() ? &candidates[best_index] : nullptr;
  // Assigned rather than built from `?:` with std::nullopt, after which GCC 12
  // at -O2 reports a false -Wmaybe-uninitialized once the function is inlined.
  std::optional<double> seed_heldout;
  if (seed != nullptr) seed_heldout = seed->heldout_reward;

  Json rows = Json::array();
  Json train_values = Json::array();
  Json heldout_values = Json::array();
  Json prompt_diffs = Json::array();
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const CandidateRecord& candidate = candidates[index];
    // Skipping here also keeps the candidate's held-out reward and diff out of their lists, though
    // it can still be the seed or best named below.
    if (!candidate.train_reward) continue;
    train_values.push_back(optional_number(candidate.train_reward));
    // Missing scores are not padded, so heldout_values can be shorter than train_values and the
    // two must not be paired by position.
    if (candidate.heldout_reward) heldout_values.push_back(optional_number(candidate.heldout_reward));
    rows.push_back(chart_row(candidate, index, best_index, seed_heldout));
    if (index == 0) continue;
    Json diff = prompt_payload_diff(seed, &candidate);
    if (!diff.empty()) prompt_diffs.push_back(diff_entry(candidate, index, std::move(diff)));
  }

  Json value = Json::object();
  value["baseline_to_best_diff"] = prompt_payload_diff(seed, best);
  value["best_candidate_id"] = best == nullptr ? std::string() : best->candidate_id;
  value["candidate_prompt_diffs"] = std::move(prompt_diffs);
  value["candidates"] = std::move(rows);
  value["chart_path"] = quarn_optimizer_platform::files::path_text(chart_path);
  value["heldout_values"] = std::move(heldout_values);
  value["seed_candidate_id"] = seed == nullptr ? std::string() : seed->candidate_id;
  value["train_values"] = std::move(train_values);
  return value;
}

std::string render_score_chart_svg(std::string_view run_id, const Json& chart_value) {
  static const Json kNoRows = Json::array();
  const Json* rows = &kNoRows;
  if (chart_value.is_object()) {
    const auto found = chart_value.find("candidates");
    if (found != chart_value.end() && found->is_array()) rows = &*found;
  }

  // The scale starts as 0 to 1 and only widens. Scores of 1.5 and -0.5 give a span of 2, and a
  // score of 0.5 then lands at 76 + 1.0 / 2 * 326 = 239.
  double y_max = 1.0;
  double y_min = 0.0;
  for (const Json& row : *rows) {
    if (!row.is_object()) continue;
    for (const char* key : {"train_reward", "heldout_reward"}) {
      if (const auto value = row_value(row, key)) {
        y_max = std::max(y_max, *value);
        y_min = std::min(y_min, *value);
      }
    }
  }
  const double span = std::max(1.0, y_max - y_min);
  const auto y_of = [&](double value) { return kTop + (y_max - value) / span * kPlotHeight; };
  const std::size_t row_count = rows->size();
  const auto x_of = [&](std::size_t position) {
    // One row would divide by zero below, so it goes to the middle, 76 + 401 = 477. Three rows
    // land at 76, 477 and 878.
    if (row_count == 1) return kLeft + 401.0;
    return kLeft + static_cast<double>(position) * kPlotWidth / static_cast<double>(row_count - 1);
  };

  std::string out;
  out += fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" viewBox="0 0 {} {}" role="img" aria-label="GEPA train and heldout score chart">)",
      n0(kWidth), n0(kHeight), n0(kWidth), n0(kHeight));
  out += '\n';
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#fbfaf7\"/>\n";
  out += fmt::format(
      R"(<text x="{}" y="34" font-family="{}" font-size="20" font-weight="700" fill="#1d2327">GEPA train/heldout score chart</text>)",
      n0(kLeft), kFont);
  out += '\n';
  out += fmt::format(
      R"(<text x="{}" y="56" font-family="{}" font-size="12" fill="#5e666d">run={}  seed={}  best={}</text>)",
      n0(kLeft), kFont, xml_escape(run_id), xml_escape(id_or_dash(chart_value, "seed_candidate_id")),
      xml_escape(id_or_dash(chart_value, "best_candidate_id")));
  out += '\n';

  // Five grid lines a quarter of the span apart. For scores from -0.5 to 1.5 they read -0.500,
  // 0.000, 0.500, 1.000 and 1.500.
  for (int level = 0; level <= 4; ++level) {
    const double value = y_min + level * span * 0.25;
    const double y = y_of(value);
    line_element(out, kLeft, y, kRight, y, "#e1ded8", "1");
    out += fmt::format(
        R"(<text x="{}" y="{}" text-anchor="end" font-family="{}" font-size="11" fill="#626a70">{}</text>)",
        n1(64.0), n1(y + 4.0), kFont, n3(value));
    out += '\n';
  }
  line_element(out, kLeft, kBottom, kRight, kBottom, "#9aa0a6", "1.2");
  line_element(out, kLeft, kTop, kLeft, kBottom, "#9aa0a6", "1.2");

  const auto polyline = [&](std::string& points, std::string_view colour) {
    trim_into(points);
    if (!points.empty()) {
      out += fmt::format(R"(<polyline fill="none" stroke="{}" stroke-width="2.5" points="{}"/>)",
                         colour, points);
      out += '\n';
    }
    points.clear();
  };
  // Every candidate with a train row has its train score. Held-out scores
  // are measured for a few candidates only: their line joins measured
  // neighbours and stops at a candidate without one, so that it never reads
  // as a score that candidate did not get.
  std::string train_points;
  // A row without a usable train score is passed over without ending the line, so its neighbours
  // are joined across the gap, unlike in the held-out loop below.
  for (std::size_t position = 0; position < row_count; ++position) {
    const Json& row = (*rows)[position];
    if (!row.is_object()) continue;
    const auto value = row_value(row, "train_reward");
    if (!value) continue;
    train_points += n1(x_of(position)) + "," + n1(y_of(*value)) + " ";
  }
  polyline(train_points, kTrainColour);
  std::string heldout_points;
  std::size_t run_length = 0;
  // Runs one step past the last row, where the value is empty, so that a run reaching the end is
  // drawn as well. With scores at positions 0, 1 and 3, the first two form a line at position 2,
  // and the third is dropped at position 4.
  for (std::size_t position = 0; position <= row_count; ++position) {
    const Json* row = position < row_count ? &(*rows)[position] : nullptr;
    const auto value = row != nullptr && row->is_object() ? row_value(*row, "heldout_reward")
                                                          : std::nullopt;
    if (value) {
      heldout_points += n1(x_of(position)) + "," + n1(y_of(*value)) + " ";
      ++run_length;
      continue;
    }
    // A lone measured point is drawn by its dot alone.
    if (run_length < 2) heldout_points.clear();
    polyline(heldout_points, kHeldoutColour);
    run_length = 0;
  }

  // Dots follow the lines because SVG paints later elements on top. Within a row the held-out dot
  // comes second and covers the train dot where the scores are equal.
  for (std::size_t position = 0; position < row_count; ++position) {
    const Json& row = (*rows)[position];
    const double x = x_of(position);
    const bool best = row.is_object() && is_true(row, "is_best");
    const bool seed = row.is_object() && is_true(row, "is_seed");
    if (row.is_object()) {
      if (const auto train = row_value(row, "train_reward")) {
        out += fmt::format(
            R"(<circle cx="{}" cy="{}" r="{}" fill="{}" stroke="#ffffff" stroke-width="1.5"/>)",
            n1(x), n1(y_of(*train)), n1(best ? 5.4 : 4.0), kTrainColour);
        out += '\n';
      }
      if (const auto heldout = row_value(row, "heldout_reward")) {
        // Best is tested before seed, so a seed that is also the best gets the larger radius of
        // 6.2 and the dark outline.
        out += fmt::format(
            R"(<circle cx="{}" cy="{}" r="{}" fill="{}" stroke="{}" stroke-width="1.7"/>)", n1(x),
            n1(y_of(*heldout)), n1(best ? 6.2 : (seed ? 5.0 : 4.4)), kHeldoutColour,
            best ? "#111827" : "#ffffff");
        out += '\n';
      }
    }
    // The label is written even for an element with no drawable score, so the horizontal places
    // stay accounted for.
    out += fmt::format(
        R"(<text x="{}" y="{}" text-anchor="middle" font-family="{}" font-size="11" fill="#626a70">{}</text>)",
        n1(x), n1(424.0), kFont, xml_escape(label_text(row, position)));
    out += '\n';
  }

  line_element(out, 76.0, 462.0, 100.0, 462.0, kTrainColour, "3");
  out += fmt::format(
      R"(<text x="{}" y="{}" font-family="{}" font-size="13" fill="#1f2937">train</text>)",
      n1(108.0), n1(466.0), kFont);
  out += '\n';
  line_element(out, 170.0, 462.0, 194.0, 462.0, kHeldoutColour, "3");
  out += fmt::format(
      R"(<text x="{}" y="{}" font-family="{}" font-size="13" fill="#1f2937">heldout</text>)",
      n1(202.0), n1(466.0), kFont);
  out += '\n';
  out += fmt::format(
      R"(<text x="{}" y="{}" font-family="{}" font-size="12" fill="#5e666d">Candidate order follows evaluation order. Larger heldout score selects the final best candidate.</text>)",
      n1(76.0), n1(492.0), kFont);
  out += '\n';
  out += "</svg>\n";
  return out;
}

}  // namespace quarn_gepa::engine
