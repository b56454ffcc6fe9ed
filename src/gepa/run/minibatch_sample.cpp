/*
 * Draws the rows a proposal is measured on and works out how many rollouts that takes. The draw
 * feeds a search over proposals and possible parents for the lowest cost, counting the parent's
 * own missing reference rows, and the full-train evaluation is added on top. Nothing here changes
 * the run state.
 */
#include "gepa/run/minibatch_sample.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "gepa/engine/helpers.hpp"
#include "platform/base/numbers.hpp"
#include "platform/container_contract.hpp"

namespace quarn_gepa {

namespace {

namespace config = quarn_optimizer_platform::config;
using quarn_optimizer_platform::container_contract::task_identity;

}  // namespace

std::vector<Json> minibatch_rows(const std::vector<Json>& rows,
                                 const config::GepaBatchSamplerConfig& sampler,
                                 std::uint64_t minibatch_size, std::uint64_t generation,
                                 std::uint64_t proposal_index,
                                 std::uint64_t proposals_per_generation) {
  if (rows.empty()) return {};
  // A minibatch of 0 still measures one row; an epoch width of 0 is a window
  // of one row.
  config::GepaBatchSamplerConfig settings = sampler;
  // An epoch width that is not set stays unset; only a given 0 is raised to 1.
  if (settings.epoch_width) settings.epoch_width = std::max<std::uint64_t>(*settings.epoch_width, 1);
  config::MinibatchDraw draw;
  draw.minibatch_size = std::max<std::uint64_t>(minibatch_size, 1);
  draw.proposals_per_generation = proposals_per_generation;
  draw.generation = generation;
  draw.proposal_index = proposal_index;
  std::vector<Json> chosen;
  for (const std::size_t position : config::draw_minibatch_positions(settings, draw, rows)) {
    // Positions index the rows directly, so each must be below rows.size(). The rows are copied,
    // and the sample keeps the order of the draw.
    chosen.push_back(rows[position]);
  }
  return chosen;
}

Result<std::vector<Json>> rows_without_parent_reference(
    const std::vector<quarn_optimizer_platform::sensors::SensorFrame>& frames,
    const std::vector<Json>& rows, std::string_view split) {
  // Holds views into the frames' example ids rather than copies, which works because the frames
  // outlive this local set.
  std::unordered_set<std::string_view> measured;
  for (const auto& frame : frames) {
    if (frame.split == split && frame.evaluation_stage == engine::kStageParentMinibatchReference) {
      measured.insert(frame.example_id);
    }
  }
  std::vector<Json> missing;
  for (const auto& row : rows) {
    // A row whose identity cannot be read fails the whole call instead of counting as unmeasured.
    QUARN_TRY(auto id, task_identity(row));
    if (!measured.contains(id)) missing.push_back(row);
  }
  return missing;
}

Result<std::uint64_t> cheapest_minibatch_rollouts(const GepaRunContext& context,
                                                  const GepaRunState& state,
                                                  const std::vector<Json>& pool) {
  const auto& gepa = context.config.gepa;
  // With 0 proposals configured, the sample of proposal index 0 is still examined.
  const std::uint64_t proposals = std::max<std::uint64_t>(gepa.proposals_per_generation, 1);
  std::optional<std::uint64_t> cheapest;
  for (std::uint64_t proposal_index = 0; proposal_index < proposals; ++proposal_index) {
    const std::vector<Json> rows =
        minibatch_rows(pool, gepa.batch_sampler, gepa.minibatch_size, state.cursor.generation,
                       proposal_index, gepa.proposals_per_generation);
    for (const auto& candidate : state.candidates) {
      if (!candidate.train_reward) continue;
      QUARN_TRY(const auto unmeasured,
                rows_without_parent_reference(candidate.sensor_frames, rows,
                                              context.config.taskset.train_split));
      // A sample of 4 rows with 1 lacking a parent reference costs 4 + 1 = 5 rollouts; with no
      // references at all it costs 8.
      const std::uint64_t rollouts = quarn_optimizer_platform::numbers::saturating_add(rows.size(), unmeasured.size());
      if (!cheapest || rollouts < *cheapest) cheapest = rollouts;
    }
  }
  // An empty pool also gives 0, since its samples have no rows.
  return cheapest.value_or(0);
}

Result<std::uint64_t> proposal_acceptance_rollouts(const GepaRunContext& context,
                                                   const GepaRunState& state,
                                                   const std::vector<Json>& pool,
                                                   std::uint64_t train_rows) {
  QUARN_TRY(const std::uint64_t minibatch, cheapest_minibatch_rollouts(context, state, pool));
  // Zero is passed on without the train rows, so it keeps its meaning for the caller. Otherwise a
  // minibatch of 5 and 20 train rows give 25.
  if (minibatch == 0) return std::uint64_t{0};
  return quarn_optimizer_platform::numbers::saturating_add(minibatch, train_rows);
}

}  // namespace quarn_gepa
