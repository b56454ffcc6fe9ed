// Whether two sensor frames are equal for certain, member for member: a
// save given a frame equal to the one its rows were last written from takes
// that frame's texts instead of serialising it again.

#include <bit>
#include <cstdint>

#include "platform/workspace/writers_registry_internal.hpp"

namespace quarn_optimizer_platform::workspace::detail {

namespace {

// Whether two values have the same canonical text for certain: the same
// types (an integer and a float of equal value are written apart), floats of
// the same bits (0.0 and -0.0 are too) and members in the same order.
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same_json(i->second, j->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_json(x[i], y[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_optional_json(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_json(*a, *b);
}

bool same_scores(const std::vector<sensors::ObjectiveScore>& a,
                 const std::vector<sensors::ObjectiveScore>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].objective != b[i].objective || !same_bits(a[i].value, b[i].value) ||
        a[i].source != b[i].source || a[i].rationale != b[i].rationale ||
        !same_json(a[i].metadata, b[i].metadata)) {
      return false;
    }
  }
  return true;
}

bool same_failure(const std::optional<failures::FailurePayload>& a,
                  const std::optional<failures::FailurePayload>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->failure_type == b->failure_type && a->reason_code == b->reason_code &&
         a->message == b->message && a->retryable == b->retryable &&
         a->mutated == b->mutated && same_json(a->details, b->details);
}

// Each member is compared below: a member added to the frame must be too.
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(sensors::SensorFrame) == 640 && sizeof(sensors::ObjectiveScore) == 128 &&
                  sizeof(failures::FailurePayload) == 96,
              "compare every member in same_frame");
#endif

}  // namespace

bool same_frame(const sensors::SensorFrame& a, const sensors::SensorFrame& b) {
  return a.sensor_frame_id == b.sensor_frame_id && a.candidate_id == b.candidate_id &&
         a.schema_version == b.schema_version && a.rollout_id == b.rollout_id &&
         a.example_id == b.example_id && a.task_id == b.task_id && a.split == b.split &&
         a.evaluation_stage == b.evaluation_stage && same_bits(a.reward, b.reward) &&
         a.status == b.status && a.success_status == b.success_status &&
         a.trace_digest == b.trace_digest && a.artifact_refs == b.artifact_refs &&
         same_scores(a.objective_scores, b.objective_scores) && same_json(a.usage, b.usage) &&
         same_optional_json(a.actionable_side_info, b.actionable_side_info) &&
         same_failure(a.failure, b.failure) && same_json(a.metadata, b.metadata);
}

}  // namespace quarn_optimizer_platform::workspace::detail
