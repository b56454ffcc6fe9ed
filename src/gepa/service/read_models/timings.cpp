/*
 * Turns a run's phase timing records into the JSON that reports them. One pass sorts the records
 * by lane into two accumulators, and the summary is read from them afterwards. Records of other
 * lanes leave the summary untouched but still appear in the document's full list, which keeps the
 * input order.
 */
#include "gepa/service/read_models.hpp"

#include <utility>

namespace quarn_gepa::service {
namespace {

using quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord;

// Counts and totals of one lane and its latest finished record.
struct LaneSummary {
  std::uint64_t records = 0;
  std::uint64_t items = 0;
  double seconds = 0.0;
  // Points into the caller's vector, so the summary must not outlive the records. When set, its
  // finished_at holds a value, which the dereferences below rely on.
  const RunPhaseTimingRecord* latest = nullptr;

  void add(const RunPhaseTimingRecord& record) {
    ++records;
    // A record without a count still counts as a record: item counts of 4, none and 6 give 3
    // records and 10 items.
    items += record.item_count.value_or(0);
    seconds += record.wall_seconds.value_or(0.0);
    // Only a strictly later finish replaces the latest, so the first read of
    // equal finishes stays.
    if (record.finished_at.has_value() &&
        (latest == nullptr || *record.finished_at > *latest->finished_at)) {
      latest = &record;
    }
  }
  Json latest_finished_at() const {
    return latest == nullptr ? Json(nullptr) : Json(*latest->finished_at);
  }
  Json latest_seconds() const {
    return latest == nullptr ? Json(nullptr)
                             : quarn_optimizer_platform::json::optional_number(latest->wall_seconds);
  }
};

}  // namespace

Json project_timing_record(const RunPhaseTimingRecord& record) { return record.to_json(); }

Json timing_summary_from_records(const std::vector<RunPhaseTimingRecord>& records) {
  LaneSummary proposer;
  LaneSummary rollout;
  for (const auto& record : records) {
    if (record.lane == "rollout") {
      rollout.add(record);
    } else if (record.lane == "proposer") {
      proposer.add(record);
    }
  }
  Json summary = Json::object();
  summary["latest_proposer_finished_at"] = proposer.latest_finished_at();
  summary["latest_proposer_seconds"] = proposer.latest_seconds();
  summary["latest_rollout_finished_at"] = rollout.latest_finished_at();
  summary["latest_rollout_seconds"] = rollout.latest_seconds();
  summary["proposer_round_count"] = proposer.records;
  // The sum of doubles can leave the finite range, which a JSON number cannot express.
  summary["proposer_total_seconds"] = quarn_optimizer_platform::json::finite_or_null(proposer.seconds);
  summary["rollout_batch_count"] = rollout.records;
  summary["rollout_count"] = rollout.items;
  summary["rollout_total_seconds"] = quarn_optimizer_platform::json::finite_or_null(rollout.seconds);
  return summary;
}

// Takes the records as belonging to run_id; nothing here filters them.
Json run_timings_document(std::string_view run_id, const std::vector<RunPhaseTimingRecord>& records) {
  Json timings = Json::array();
  for (const auto& record : records) timings.push_back(project_timing_record(record));
  Json document = Json::object();
  document["run_id"] = std::string(run_id);
  document["summary"] = timing_summary_from_records(records);
  document["timings"] = std::move(timings);
  return document;
}

}  // namespace quarn_gepa::service
