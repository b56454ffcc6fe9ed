/*
 * Pins the translation from an effect's status text to an optimizer job status with one table of
 * texts and expected results.
 */
#include <gtest/gtest.h>

#include "gepa/engine/run_transitions.hpp"

namespace {

using quarn_gepa::engine::optimizer_job_status_from_effect_status;
using quarn_optimizer_platform::jobs::OptimizerJobStatus;

TEST(OptimizerJobStatusFromEffectStatus, MapsExactTextsAndFailsTheRest) {
  struct Case {
    const char* effect;
    OptimizerJobStatus job;
  };
  // Matching is exact. Both spellings of cancelled are accepted, while a capital letter, a leading
  // blank or an empty text gives Failed, just as the text failed does.
  const Case kCases[] = {
      {"planned", OptimizerJobStatus::Pending},    {"reserved", OptimizerJobStatus::Pending},
      {"running", OptimizerJobStatus::Running},    {"completed", OptimizerJobStatus::Completed},
      {"cancelled", OptimizerJobStatus::Cancelled}, {"canceled", OptimizerJobStatus::Cancelled},
      {"expired", OptimizerJobStatus::Expired},    {"Completed", OptimizerJobStatus::Failed},
      {"failed", OptimizerJobStatus::Failed},      {"", OptimizerJobStatus::Failed},
      {" running", OptimizerJobStatus::Failed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.effect);
    EXPECT_EQ(optimizer_job_status_from_effect_status(c.effect), c.job);
  }
}

}  // namespace
