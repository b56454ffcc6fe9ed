/*
 * Turns stored rollout records into the JSON the rollout routes answer. rollout_list_page picks
 * one candidate's records, orders them, projects each and has paginate cut the page; for a single
 * rollout, find_rollout picks the record and project_rollout shows it, with its trajectory when
 * one is passed. The records come in already read, and nothing here opens a store.
 */
#include "gepa/service/read_models.hpp"

#include <algorithm>
#include <utility>

namespace quarn_gepa::service {
namespace {

using quarn_optimizer_platform::json::non_negative_integer;
using quarn_optimizer_platform::rollouts::RolloutRecord;

Json rollout_tokens(const Json& usage) {
  if (usage.is_object()) {
    // A count stored under an input name stands for the total when no total
    // was recorded.
    for (const char* key : {"total_tokens", "tokens", "input_tokens", "prompt_tokens"}) {
      const auto found = usage.find(key);
      if (found == usage.end()) continue;
      // A value that is no count is passed over for the next name: {"total_tokens": null,
      // "tokens": 12} answers 12.
      if (const auto count = non_negative_integer(*found)) return *count;
    }
  }
  return std::uint64_t{0};
}

// Null, not 0, when no usable latency was recorded.
Json latency_ms(const Json& metadata) {
  if (!metadata.is_object()) return nullptr;
  const auto found = metadata.find("latency_ms");
  if (found == metadata.end()) return nullptr;
  const auto value = non_negative_integer(*found);
  return value.has_value() ? Json(*value) : Json(nullptr);
}

}  // namespace

Json project_rollout(const RolloutRecord& record, const std::optional<Json>& trajectory) {
  Json document = Json::object();
  document["candidate_id"] = record.candidate_id;
  document["latency_ms"] = latency_ms(record.metadata);
  // The record's own id stands in for a missing rollout id; find_rollout accepts both.
  document["rollout_id"] = record.rollout_id.value_or(record.rollout_record_id);
  document["score"] = quarn_optimizer_platform::json::finite_or_null(record.reward);
  document["task_id"] = record.task_id;
  document["tokens"] = rollout_tokens(record.usage);
  document["trajectory"] = trajectory.has_value() ? *trajectory : Json(nullptr);
  return document;
}

Json rollout_list_page(const std::vector<RolloutRecord>& records, std::string_view candidate_id,
                       const QueryMap& query) {
  std::vector<const RolloutRecord*> kept;
  for (const auto& record : records) {
    if (record.candidate_id == candidate_id) kept.push_back(&record);
  }
  // Stable, so rollouts of one task keep the order of the records given.
  std::stable_sort(kept.begin(), kept.end(), [](const RolloutRecord* left, const RolloutRecord* right) {
    if (left->candidate_id != right->candidate_id) return left->candidate_id < right->candidate_id;
    return left->task_id < right->task_id;
  });
  std::vector<Json> items;
  items.reserve(kept.size());
  for (const RolloutRecord* record : kept) items.push_back(project_rollout(*record, std::nullopt));
  return paginate(std::move(items), query);
}

// Points into `records`, so the vector must outlive the result; the first record matching by
// either id wins.
const RolloutRecord* find_rollout(const std::vector<RolloutRecord>& records,
                                  std::string_view rollout_id) {
  for (const auto& record : records) {
    if (record.rollout_record_id == rollout_id ||
        (record.rollout_id.has_value() && *record.rollout_id == rollout_id)) {
      return &record;
    }
  }
  return nullptr;
}

}  // namespace quarn_gepa::service
