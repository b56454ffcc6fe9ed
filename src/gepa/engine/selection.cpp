// Choosing the parent of the next proposal by the configured selector. The
// choices that look random are drawn from SHA-256 digests of the run id, the
// generation and the candidates, so a run repeats them exactly.

#include <algorithm>
#include <cmath>
#include <limits>

#include "gepa/engine/scoring.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/numbers.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::engine {

using quarn_optimizer_platform::numbers::saturating_add;

namespace {

namespace text = quarn_optimizer_platform::text;


// Least significant byte first whatever the host's byte order, so the digest input is the same on
// every machine. The value 258 becomes the bytes 02 01 followed by six zero bytes.
void append_u64_le(std::string& bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Expects 0-9 or lowercase a-f. There is no check: an uppercase A would come out as -22.
int hex_value(char digit) {
  return digit <= '9' ? digit - '0' : digit - 'a' + 10;
}

// The first 8 digest bytes as a little-endian unsigned 64-bit number.
std::uint64_t digest_number(std::string_view bytes) {
  const std::string hex = quarn_optimizer_platform::digest::sha256_hex(bytes);
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) {
    // Two hex digits make one byte, so "a3" is 10 * 16 + 3 = 163. Byte i then lands at bit 8 * i,
    // which makes the first digest byte the lowest.
    const auto byte = static_cast<std::uint64_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
    number |= byte << (8 * i);
  }
  return number;
}

// The sum stays at the largest 64-bit value instead of wrapping, so a huge total can't turn into a
// small one. An empty list gives 0.
std::uint64_t total_weight(const WeightedCandidates& weighted) {
  std::uint64_t total = 0;
  for (const auto& [index, weight] : weighted) total = saturating_add(total, weight);
  return total;
}

// Returns nothing for an index that isn't listed, which keeps that case apart from a listed weight
// of zero. The callers below fill it in differently: 1 for the chosen parent, 0 for a frontier
// member that was not drawn from.
std::optional<std::uint64_t> weight_of(const WeightedCandidates& weighted, std::size_t index) {
  for (const auto& [listed, weight] : weighted) {
    if (listed == index) return weight;
  }
  return std::nullopt;
}

std::uint64_t win_count_of(const std::map<std::size_t, std::uint64_t>& win_counts,
                           std::size_t index) {
  const auto found = win_counts.find(index);
  return found == win_counts.end() ? 0 : found->second;
}

// JSON has no NaN or infinity, so a score that isn't finite is written as null. The candidate
// index must be valid for `candidates`; `at` throws otherwise.
Json cell_description(const CandidateParetoCell& cell,
                      const std::vector<CandidateRecord>& candidates) {
  return Json::object({
      {"frontier_key", cell.frontier_key},
      {"candidate_id", candidates.at(cell.candidate_index).candidate_id},
      {"score", std::isfinite(cell.score) ? Json(cell.score) : Json(nullptr)},
      {"example_id", cell.example_id ? Json(*cell.example_id) : Json(nullptr)},
      {"objective_id", cell.objective_id ? Json(*cell.objective_id) : Json(nullptr)},
  });
}

}  // namespace

// Case, outer whitespace and dashes don't matter: " Top-K-Pareto " becomes "top_k_pareto". An
// unknown or empty name becomes "pareto_weighted" without an error, which is why the last branch
// of the parent selection needs no name test.
std::string normalize_gepa_candidate_selector_name(std::string_view name) {
  std::string canonical = text::ascii_lowercase(text::trim_whitespace(name));
  std::replace(canonical.begin(), canonical.end(), '-', '_');
  for (const char* known :
       {"pareto_weighted", "uniform_pareto", "top_k_pareto", "current_best", "random",
        "epsilon_greedy"}) {
    if (canonical == known) return canonical;
  }
  return "pareto_weighted";
}

// Keeps the name as configured beside the normalized one, so a name that fell back to the default
// can be seen in the record. Unset `epsilon` and `k` are shown as null, not as the defaults the
// selection applies.
Json candidate_selector_metadata(const GepaCandidateSelectorConfig& selector) {
  return Json::object({
      {"name", normalize_gepa_candidate_selector_name(selector.name)},
      {"configured_name", selector.name},
      {"epsilon", selector.epsilon ? Json(*selector.epsilon) : Json(nullptr)},
      {"k", selector.k ? Json(*selector.k) : Json(nullptr)},
  });
}

// Hashes the run id, selector name, generation and every candidate id in list order. Adding or
// reordering candidates therefore changes the fraction, while a repeat with the same input gives
// the same one.
double deterministic_selector_fraction(std::string_view run_id, std::uint64_t generation,
                                       const std::vector<CandidateRecord>& candidates,
                                       std::string_view selector_name) {
  std::string bytes(run_id);
  bytes += ":selector:";
  bytes += selector_name;
  bytes += ":";
  append_u64_le(bytes, generation);
  for (const auto& candidate : candidates) {
    bytes += candidate.candidate_id;
    bytes += ";";
  }
  // Scales the 64-bit number by 2^-64 into the range from 0 to 1; 2^63 gives 0.5.
  return std::ldexp(static_cast<double>(digest_number(bytes)), -64);
}

// Draws one index with a chance proportional to its weight by walking the running sum until it
// passes the target. With weights 3, 1, 2 the total is 6; a target of 3 does not pass the first
// sum of 3 but does pass 4, so the second entry is chosen. An entry of weight zero never raises
// the sum and is never drawn. An empty list, or one with only zero weights, yields the fallback.
std::size_t select_weighted_parent(std::string_view run_id, std::uint64_t generation,
                                   const std::vector<CandidateRecord>& candidates,
                                   const WeightedCandidates& weighted, std::size_t fallback_index) {
  if (weighted.empty()) return fallback_index;
  const std::uint64_t total = total_weight(weighted);
  std::uint64_t target = 0;
  // Guards the modulo below against a zero divisor. With a zero total the target stays 0, no
  // running sum exceeds it, and the loop ends at the fallback.
  if (total != 0) {
    std::string bytes(run_id);
    bytes += ":parent:";
    append_u64_le(bytes, generation);
    // The order of the entries is part of the hashed text and also sets their place in the running
    // sum, so callers must pass the list in a repeatable order.
    for (const auto& [index, weight] : weighted) {
      bytes += candidates.at(index).candidate_id;
      bytes += "=";
      append_u64_le(bytes, weight);
      bytes += ";";
    }
    target = digest_number(bytes) % total;
  }
  std::uint64_t running = 0;
  for (const auto& [index, weight] : weighted) {
    running = saturating_add(running, weight);
    if (target < running) return index;
  }
  return fallback_index;
}

// Highest win count first, then the smaller candidate id: with counts of 2 for both "b" and "a",
// "a" is chosen. An empty map gives nothing, and the caller supplies its own fallback.
std::optional<std::size_t> select_best_frontier_parent(
    const std::vector<CandidateRecord>& candidates,
    const std::map<std::size_t, std::uint64_t>& win_counts) {
  std::optional<std::size_t> best;
  for (const auto& [index, count] : win_counts) {
    if (!best) {
      best = index;
      continue;
    }
    const std::uint64_t best_count = win_counts.at(*best);
    const std::string& id = candidates.at(index).candidate_id;
    const std::string& best_id = candidates.at(*best).candidate_id;
    // Indices ascend, so an equal count and id moves the choice to the higher index.
    if (count > best_count || (count == best_count && id <= best_id)) best = index;
  }
  return best;
}

Result<ProposerParentSelection> select_proposer_parent_candidate(
    const std::vector<CandidateRecord>& candidates, const std::vector<Json>& train_rows,
    const ObjectiveSetRecord& objective_set, const GepaCandidateSelectorConfig& selector,
    std::uint64_t generation, std::string_view run_id,
    std::optional<std::size_t> best_train_candidate) {
  if (candidates.empty()) {
    return OptimizerError::invariant("GEPA has no candidate to select as proposer parent");
  }
  // The fallback is the given best train candidate if it is in range and eligible, else the latest
  // eligible candidate, else index 0, which exists because the list is not empty.
  std::size_t fallback = 0;
  if (best_train_candidate && *best_train_candidate < candidates.size() &&
      is_frontier_eligible(candidates[*best_train_candidate])) {
    fallback = *best_train_candidate;
  } else {
    // The test compares before it decrements, so the unsigned index runs from the last candidate
    // down to 0 without wrapping.
    for (std::size_t index = candidates.size(); index-- > 0;) {
      if (is_frontier_eligible(candidates[index])) {
        fallback = index;
        break;
      }
    }
  }
  CandidateParetoFront front;
  front.frontier_type = normalize_gepa_frontier_type(objective_set.frontier_type);
  // A set, so rows that repeat an example id count once. A row whose id can't be read ends the
  // selection with that error.
  std::set<std::string> example_ids;
  for (const Json& row : train_rows) {
    QUARN_TRY(auto id, row_example_id(row));
    example_ids.insert(std::move(id));
  }
  const auto cells =
      pareto_frontier_cells(candidates, example_ids, objective_set, front.frontier_type);
  for (const auto& cell : cells) {
    // Each cell held is one win: a candidate holding three cells has a count of 3.
    ++front.win_counts[cell.candidate_index];
    front.cells.push_back(cell_description(cell, candidates));
  }
  const std::string strategy = normalize_gepa_candidate_selector_name(selector.name);
  const Json selector_json = candidate_selector_metadata(selector);

  // Only "random" can go on without cells, since it draws from the eligible candidates and not
  // from the frontier.
  if (cells.empty() && strategy != "random") {
    ProposerParentSelection out;
    out.index = fallback;
    out.metadata = Json::object({
        {"strategy", strategy},
        {"selector", selector_json},
        {"reason", "fallback_no_train_frontier_cells"},
        {"frontier_type", front.frontier_type},
        {"candidate_id", candidates[fallback].candidate_id},
        {"win_count", 0},
        {"weight", 1.0},
    });
    return out;
  }

  std::vector<std::size_t> eligible;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (is_frontier_eligible(candidates[index])) eligible.push_back(index);
  }
  std::vector<std::size_t> frontier;
  for (const std::size_t index : eligible) {
    if (front.win_counts.contains(index)) frontier.push_back(index);
  }
  // Ordering by id makes the draw depend on the candidates' ids rather than on their positions in
  // the list.
  std::stable_sort(frontier.begin(), frontier.end(), [&](std::size_t a, std::size_t b) {
    return candidates[a].candidate_id < candidates[b].candidate_id;
  });
  // Comes after the frontier is built, so the fallback can be drawn by the uniform choices over
  // eligible candidates without appearing as a frontier member.
  if (eligible.empty()) eligible.push_back(fallback);

  const auto uniform = [](const std::vector<std::size_t>& indices) {
    WeightedCandidates weighted;
    for (const std::size_t index : indices) weighted.emplace_back(index, 1);
    return weighted;
  };
  const auto pick = [&](const WeightedCandidates& weighted) {
    return select_weighted_parent(run_id, generation, candidates, weighted, fallback);
  };
  // Replaces the whole list with one entry, so the total equals the raw weight and the metadata
  // reports a weight of 1.0. The floor of 1 covers a fallback that holds no cell.
  const auto exploit = [&](WeightedCandidates& weighted) {
    const std::size_t best =
        select_best_frontier_parent(candidates, front.win_counts).value_or(fallback);
    weighted = {{best, std::max<std::uint64_t>(win_count_of(front.win_counts, best), 1)}};
    return best;
  };

  WeightedCandidates weighted;
  std::size_t chosen = fallback;
  std::string reason;
  if (strategy == "uniform_pareto") {
    weighted = uniform(frontier);
    chosen = pick(weighted);
    reason = "uniform_pareto";
  } else if (strategy == "top_k_pareto") {
    const std::uint64_t k = selector.k.value_or(3);
    std::vector<std::size_t> ranked = frontier;
    // Most wins first, with the id deciding ties, so the cut at `k` is repeatable.
    std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
      const auto wins_a = win_count_of(front.win_counts, a);
      const auto wins_b = win_count_of(front.win_counts, b);
      if (wins_a != wins_b) return wins_a > wins_b;
      return candidates[a].candidate_id < candidates[b].candidate_id;
    });
    if (ranked.size() > k) ranked.resize(static_cast<std::size_t>(k));
    // Back to id order after the cut, so that rank affects who is in the draw but not the draw
    // itself. A `k` of 0 leaves the list empty and the pick returns the fallback.
    std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
      return candidates[a].candidate_id < candidates[b].candidate_id;
    });
    weighted = uniform(ranked);
    chosen = pick(weighted);
    reason = "top_" + std::to_string(k) + "_pareto";
  } else if (strategy == "current_best") {
    chosen = exploit(weighted);
    reason = "current_best";
  } else if (strategy == "random") {
    weighted = uniform(eligible);
    chosen = pick(weighted);
    reason = "uniform_all_candidates";
  } else if (strategy == "epsilon_greedy") {
    const double epsilon = selector.epsilon.value_or(0.1);
    const double fraction =
        deterministic_selector_fraction(run_id, generation, candidates, "epsilon_greedy");
    // With the default of 0.1, a fraction of 0.05 explores and one of 0.1 exploits. An epsilon of
    // 0 never explores.
    if (fraction < epsilon) {
      weighted = uniform(eligible);
      chosen = pick(weighted);
      reason = "epsilon_explore";
    } else {
      chosen = exploit(weighted);
      reason = "epsilon_exploit";
    }
  } else {
    // Wins are the weights: members with 3 wins and 1 win are drawn with chances of 3 in 4 and 1
    // in 4.
    for (const std::size_t index : frontier) {
      weighted.emplace_back(index, std::max<std::uint64_t>(win_count_of(front.win_counts, index), 1));
    }
    chosen = pick(weighted);
    reason = "pareto_weighted_frontier";
  }

  // The chosen index may be a fallback that was never listed, hence the raw weight of 1. A zero
  // total means nothing was drawn from, and the share is then reported as 1.0 instead of dividing
  // by zero.
  const std::uint64_t total = total_weight(weighted);
  const std::uint64_t raw = weight_of(weighted, chosen).value_or(1);
  Json frontier_json = Json::array();
  // Lists the whole frontier, including members the strategy left out, which show a selection
  // weight of 0.
  for (const std::size_t index : frontier) {
    frontier_json.push_back(Json::object({
        {"candidate_id", candidates[index].candidate_id},
        {"win_count", win_count_of(front.win_counts, index)},
        {"selection_weight", weight_of(weighted, index).value_or(0)},
    }));
  }
  Json cells_json = Json::array();
  for (auto& cell : front.cells) cells_json.push_back(std::move(cell));
  ProposerParentSelection out;
  out.index = chosen;
  out.metadata = Json::object({
      {"strategy", strategy},
      {"selector", selector_json},
      {"reason", reason},
      {"frontier_type", front.frontier_type},
      {"candidate_id", candidates.at(chosen).candidate_id},
      {"win_count", win_count_of(front.win_counts, chosen)},
      {"weight", total == 0 ? 1.0 : static_cast<double>(raw) / static_cast<double>(total)},
      {"raw_weight", raw},
      {"total_weight", total},
      {"frontier_size", frontier.size()},
      {"frontier", std::move(frontier_json)},
      {"cells", std::move(cells_json)},
  });
  return out;
}

}  // namespace quarn_gepa::engine
