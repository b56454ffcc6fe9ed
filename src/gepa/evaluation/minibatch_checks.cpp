/*
 * Works on rows by the task identity that the container contract reads from each. One function
 * averages the parent's recorded rewards over a set of rows; the other requires a minibatch to lie
 * within the reflection rows and returns both id lists as JSON. An identity that cannot be read
 * ends either call with that error.
 */
#include "gepa/evaluation/stage_finalization.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "platform/container_contract.hpp"

namespace quarn_gepa {

namespace {

namespace container_contract = quarn_optimizer_platform::container_contract;

Result<std::set<std::string>> row_identity_set(const std::vector<Json>& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) {
    QUARN_TRY(auto id, container_contract::task_identity(row));
    ids.insert(std::move(id));
  }
  return ids;
}

Json id_array(const std::set<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

}  // namespace

// Each row takes the first frame that has its id, the given split and the parent-reference stage;
// later duplicates are ignored. Two rows with rewards 1.0 and 0.5 give 0.75.
Result<std::optional<double>> parent_minibatch_reward_for_rows(
    const std::vector<quarn_optimizer_platform::sensors::SensorFrame>& frames,
    const std::vector<Json>& rows, std::string_view split) {
  // Without this the division below would be 0/0, which is NaN.
  if (rows.empty()) return std::optional<double>(0.0);
  double sum = 0.0;
  for (const auto& row : rows) {
    QUARN_TRY(auto id, container_contract::task_identity(row));
    const auto frame = std::find_if(frames.begin(), frames.end(), [&](const auto& candidate) {
      return candidate.split == split &&
             candidate.evaluation_stage == engine::kStageParentMinibatchReference &&
             candidate.example_id == id;
    });
    // One row without a frame leaves the whole mean unknown. The empty optional is a success, not
    // an error, so a caller must keep it apart from a reward of 0.0.
    if (frame == frames.end()) return std::optional<double>();
    sum += frame->reward;
  }
  return std::optional<double>(sum / static_cast<double>(rows.size()));
}

// Only membership is compared: repeated rows collapse in the sets, and both id lists come out
// sorted rather than in row order.
Result<Json> minibatch_reflection_alignment(const std::vector<Json>& minibatch_rows,
                                            const std::vector<Json>& reflection_rows) {
  QUARN_TRY(auto minibatch_ids, row_identity_set(minibatch_rows));
  QUARN_TRY(auto reflection_ids, row_identity_set(reflection_rows));
  const auto missing = engine::ids_missing_from(minibatch_ids, reflection_ids);
  if (!missing.empty()) {
    return OptimizerError::invariant(fmt::format(
        "minibatch rows must be a subset of reflection rows; missing_from_reflection={}",
        engine::quoted_id_list(missing)));
  }
  Json alignment = Json::object();
  alignment["minibatch_subset_of_reflection"] = true;
  alignment["minibatch_task_ids"] = id_array(minibatch_ids);
  alignment["reflection_task_ids"] = id_array(reflection_ids);
  return alignment;
}

}  // namespace quarn_gepa
