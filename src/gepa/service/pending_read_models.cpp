// Placeholders of the two read-model projections the Run record carries
// (see run_record.hpp), until the read models define them. Whoever lands one
// deletes its group here and defines it in their own file.

#include "gepa/service/run_record.hpp"

namespace quarn_gepa::service {

// placeholder: project_run_config
Json project_run_config(const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
                        bool manual_step) {
  return Json{{"container_url", config.container.url ? Json(*config.container.url) : Json()},
              {"manual_step", manual_step}};
}

// placeholder: timing_summary_from_records
Json timing_summary_from_records(
    const std::vector<quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord>& records) {
  return Json{{"rollout_batch_count", records.size()}};
}

}  // namespace quarn_gepa::service
