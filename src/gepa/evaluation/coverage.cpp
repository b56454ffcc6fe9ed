/*
 * Turns the running totals of an active evaluation into a finished tally and reports how much of
 * the evaluation is covered. The tally is taken either by copy or by moving the frames out, and
 * the coverage fields are computed from it alone before they go out as an event. Two further
 * helpers count distinct examples.
 */
#include "gepa/evaluation/stage_finalization.hpp"

#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "platform/base/json.hpp"

namespace quarn_gepa {

using engine::CandidateEvaluation;
using engine::GepaActiveEvaluation;

namespace {

// Every member of the tally but its frames.
CandidateEvaluation tally_but_frames(const GepaActiveEvaluation& evaluation) {
  CandidateEvaluation tally;
  tally.failed_attempts = evaluation.failed_attempts;
  tally.scores = evaluation.scores;
  tally.rollout_count = evaluation.rollout_count;
  tally.row_count = evaluation.row_ids.size();
  tally.usage = evaluation.usage;
  tally.cost_usd = evaluation.cost_usd;
  // With no rollouts the mean is 0.0 instead of a division by zero; a sum of 1.5 over 2 rollouts
  // gives 0.75.
  tally.mean_reward = evaluation.rollout_count == 0
                          ? 0.0
                          : evaluation.reward_sum / static_cast<double>(evaluation.rollout_count);
  return tally;
}

}  // namespace

CandidateEvaluation candidate_evaluation_from_active(const GepaActiveEvaluation& evaluation) {
  CandidateEvaluation tally = tally_but_frames(evaluation);
  tally.sensor_frames = evaluation.sensor_frames;
  return tally;
}

// Avoids copying the frames, at the price of leaving the evaluation without them; its scores and
// totals stay. The clear makes the moved-from list definitely empty.
CandidateEvaluation candidate_evaluation_taking_frames(GepaActiveEvaluation& evaluation) {
  CandidateEvaluation tally = tally_but_frames(evaluation);
  tally.sensor_frames = std::move(evaluation.sensor_frames);
  evaluation.sensor_frames.clear();
  return tally;
}

Json evaluation_coverage_fields(const std::optional<std::string>& candidate_id,
                                std::string_view stage, const CandidateEvaluation& tally) {
  const std::uint64_t failed = tally.failed_attempts.size();
  const std::uint64_t scored = tally.rollout_count;
  std::uint64_t required = tally.row_count;
  // An evaluation that never listed its rows counts what it scored, unless a
  // failure shows rows were lost.
  if (required == 0 && scored > 0 && failed == 0) required = scored;
  // Held at the largest value when the sum would wrap round to a small one.
  const std::uint64_t completed =
      scored > std::numeric_limits<std::uint64_t>::max() - failed
          ? std::numeric_limits<std::uint64_t>::max()
          : scored + failed;
  // With 10 required, 7 scored and 1 failed, 2 are pending. More completed than required gives 0,
  // where the unsigned subtraction would wrap.
  const std::uint64_t pending = completed <= required ? required - completed : 0;
  // Any failure rules this out, even with nothing pending, as with 9 scored and 1 failed of 10.
  const bool complete = failed == 0 && scored == required;
  Json fields = Json::object();
  fields["candidate_id"] = quarn_optimizer_platform::json::optional_text(candidate_id);
  fields["stage"] = std::string(stage);
  fields["required"] = required;
  fields["scored"] = scored;
  fields["failed"] = failed;
  fields["pending"] = pending;
  fields["complete"] = complete;
  return fields;
}

Status emit_evaluation_coverage(GepaRunContext& context,
                                const std::optional<std::string>& candidate_id,
                                std::string_view stage, const CandidateEvaluation& tally) {
  return context.events.emit("optimizer.evaluation.coverage.updated",
                             "Evaluation coverage updated",
                             evaluation_coverage_fields(candidate_id, stage, tally));
}

// Counts an example once however often it appears: scores for a and b with failures for b and c
// give 3. The set holds views into both lists, which outlive it.
std::uint64_t completed_example_count(const std::vector<engine::RolloutScore>& scores,
                                      const std::vector<engine::FailedRolloutAttempt>& failed) {
  std::set<std::string_view> done;
  for (const auto& score : scores) done.insert(score.example_id);
  for (const auto& attempt : failed) done.insert(attempt.example_id);
  return done.size();
}

std::uint64_t completed_score_example_count(const std::vector<engine::RolloutScore>& scores) {
  std::set<std::string_view> scored;
  for (const auto& score : scores) scored.insert(score.example_id);
  return scored.size();
}

}  // namespace quarn_gepa
