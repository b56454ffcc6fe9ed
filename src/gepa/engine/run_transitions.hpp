#pragma once

// Run-level bookkeeping shared by the step loop and the runtime-job
// bookkeeping.

#include <string_view>

#include "platform/jobs.hpp"

namespace quarn_gepa::engine {

// The optimizer job status a runtime effect's status stands for; the match
// is exact, and any text it does not know (a capital letter included) means
// the job failed.
quarn_optimizer_platform::jobs::OptimizerJobStatus optimizer_job_status_from_effect_status(
    std::string_view effect_status);

}  // namespace quarn_gepa::engine
