#pragma once

// The minibatch a proposal is measured on, drawn from the configuration and
// the run's rows alone, and the rollouts the cheapest one would take: the
// generation start, the pipelined tick and the completed run's stop reason
// all ask how much room a minibatch needs before they ask the proposer.

#include <cstdint>
#include <string_view>
#include <vector>

#include "gepa/run.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/config.hpp"
#include "platform/sensors.hpp"

namespace quarn_gepa {

// The deterministic minibatch sample: a pure function of the rows, the
// sampler settings, the generation and the proposal index.
std::vector<Json> minibatch_rows(const std::vector<Json>& rows,
                                 const quarn_optimizer_platform::config::GepaBatchSamplerConfig& sampler,
                                 std::uint64_t minibatch_size, std::uint64_t generation,
                                 std::uint64_t proposal_index,
                                 std::uint64_t proposals_per_generation);

// The rows of `rows` on which the parent has no "parent_minibatch_reference"
// frame of `split`, in order: the rows a reference measure still has to run.
Result<std::vector<Json>> rows_without_parent_reference(
    const std::vector<quarn_optimizer_platform::sensors::SensorFrame>& frames,
    const std::vector<Json>& rows, std::string_view split);

// Rollouts the cheapest candidate minibatch of the cursor's generation would
// take: the candidate's sampled rows and the rows of them its parent still
// has to be measured on, the parent being any candidate with a train reward
// and the sample any of the generation's proposals'. 0 when no candidate has
// a train reward; `pool` holds the rows the samples are drawn from. With
// fewer rollouts left, a proposal could not be measured: the proposer is not
// asked.
Result<std::uint64_t> cheapest_minibatch_rollouts(const GepaRunContext& context,
                                                  const GepaRunState& state,
                                                  const std::vector<Json>& pool);

// Rollouts a proposal takes up to its acceptance: the cheapest minibatch and
// the full-train evaluation (`train_rows` rows) an accepted candidate is
// measured by. With fewer left, a proposal that beats its parent would be
// paid for and then deferred, so the proposer is not asked. 0 when no
// candidate has a train reward.
Result<std::uint64_t> proposal_acceptance_rollouts(const GepaRunContext& context,
                                                   const GepaRunState& state,
                                                   const std::vector<Json>& pool,
                                                   std::uint64_t train_rows);

}  // namespace quarn_gepa
