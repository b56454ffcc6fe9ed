// The candidates of a proposer request, their frames named rather than
// carried, and the frames put back when the request is run.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/runtime.hpp"
#include "platform/workspace/read_views.hpp"

namespace quarn_gepa::runtime {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::sensors::SensorFrame;

namespace {

// Stands for a stretch of a candidate's frames by its length and the ids at both ends; the ids in
// between are not kept.
struct NamedFrames {
  std::uint64_t count = 0;
  std::string first;
  std::string last;
};

// Has three results: nothing when the value is no object or lacks the key, an error when the key
// is there but malformed, and otherwise the names. A count of 0 is malformed, since
// proposer_request_candidate_value writes the key just for candidates that have frames.
Result<std::optional<NamedFrames>> named_frames(const Json& value) {
  if (!value.is_object()) return std::optional<NamedFrames>();
  const auto found = value.find(std::string(kStoredSensorFramesKey));
  if (found == value.end()) return std::optional<NamedFrames>();
  const Json& named = *found;
  const auto text_at = [&](const char* key) -> const Json* {
    const auto member = named.find(key);
    return member != named.end() && member->is_string() ? &*member : nullptr;
  };
  const Json* first = named.is_object() ? text_at("first_sensor_frame_id") : nullptr;
  const Json* last = named.is_object() ? text_at("last_sensor_frame_id") : nullptr;
  const auto count = named.is_object() ? named.find("count") : named.end();
  // A count of 3 passes, while 0, -3 and 3.0 are refused. The null checks come first, so a `named`
  // that is no object is settled before `count` is dereferenced.
  if (first == nullptr || last == nullptr || count == named.end() ||
      !count->is_number_unsigned() || count->get<std::uint64_t>() == 0) {
    return OptimizerError::invariant(
        fmt::format("proposer request names the frames of a candidate in a malformed `{}`",
                    kStoredSensorFramesKey));
  }
  return std::optional<NamedFrames>(
      NamedFrames{count->get<std::uint64_t>(), first->get<std::string>(), last->get<std::string>()});
}

// Compares the start of `frames` with the names, so frames added later do no harm: for a count of
// 3, elements 0 and 2 must carry the two ids. It needs a count above 0, which named_frames
// ensures; with 0, count - 1 would wrap.
bool names(const std::vector<SensorFrame>& frames, const NamedFrames& named) {
  return frames.size() >= named.count && frames.front().sensor_frame_id == named.first &&
         frames[named.count - 1].sensor_frame_id == named.last;
}

}  // namespace

Json proposer_request_candidate_value(const engine::CandidateRecord& candidate) {
  Json value = candidate.without_frames().to_json();
  const auto& frames = candidate.sensor_frames;
  if (!frames.empty()) {
    value[std::string(kStoredSensorFramesKey)] =
        Json{{"count", frames.size()},
             {"first_sensor_frame_id", frames.front().sensor_frame_id},
             {"last_sensor_frame_id", frames.back().sensor_frame_id}};
  }
  return value;
}

Json proposer_request_candidate_values(const std::vector<engine::CandidateRecord>& candidates) {
  Json values = Json::array();
  for (const auto& candidate : candidates) values.push_back(proposer_request_candidate_value(candidate));
  return values;
}

// Returns `held` itself when it can stand in for every candidate read, otherwise null; there is no
// partial answer. The three lists are matched by position.
const std::vector<engine::CandidateRecord>* held_candidates_as_named(
    const Json& values, const std::vector<engine::CandidateRecord>& read,
    const std::vector<engine::CandidateRecord>* held) {
  if (held == nullptr || !values.is_array() || values.size() != read.size() ||
      held->size() != read.size()) {
    return nullptr;
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    const engine::CandidateRecord& own = (*held)[i];
    if (!read[i].same_fields_but_frames(own)) return nullptr;
    auto frames = named_frames(values[i]);
    if (!frames.ok()) return nullptr;
    if (!*frames) {
      // A value that carried its frames, or had none.
      if (!read[i].sensor_frames.empty() || !own.sensor_frames.empty()) return nullptr;
      continue;
    }
    // Only every frame the run holds, named as it holds them, stands in.
    if (own.sensor_frames.size() != (*frames)->count || !names(own.sensor_frames, **frames)) {
      return nullptr;
    }
  }
  return held;
}

// Fills in the named frames of candidates that have none, first from the run's held records, then
// from the workspace. The pointers in `named` must not be null. On an error, candidates handled
// earlier keep the frames they were given.
Status attach_named_sensor_frames(
    workspace::WorkspaceStore& store, std::string_view run_id,
    const std::vector<engine::CandidateRecord>* held,
    const std::vector<std::pair<const Json*, engine::CandidateRecord*>>& named) {
  std::unordered_map<std::string, const engine::CandidateRecord*> held_by_id;
  if (held != nullptr) {
    // The map points into `held`, which is left unchanged while it is used. emplace keeps the
    // first record of a repeated id.
    for (const auto& candidate : *held) held_by_id.emplace(candidate.candidate_id, &candidate);
  }
  // Read from the workspace once, and only when the run's own do not serve.
  std::optional<std::map<std::string, std::vector<SensorFrame>>> stored;
  for (const auto& [value, candidate] : named) {
    QUARN_TRY(const auto frames, named_frames(*value));
    if (!frames || !candidate->sensor_frames.empty()) continue;
    if (const auto found = held_by_id.find(candidate->candidate_id);
        found != held_by_id.end() && names(found->second->sensor_frames, *frames)) {
      const auto& own = found->second->sensor_frames;
      // Takes the first `count` frames and leaves out those the candidate gained after the request
      // was made.
      candidate->sensor_frames.assign(own.begin(), own.begin() + frames->count);
      continue;
    }
    if (!stored) {
      QUARN_TRY(auto all, workspace::WorkspaceView(store).sensor_frames_as_recorded(run_id));
      stored.emplace();
      // Appending keeps the recorded order within each candidate, on which the comparison of first
      // and last id depends.
      for (auto& frame : all) (*stored)[frame.candidate_id].push_back(std::move(frame));
    }
    const auto found = stored->find(candidate->candidate_id);
    if (found == stored->end() || !names(found->second, *frames)) {
      return OptimizerError::invariant(fmt::format(
          "proposer request names {} frames of candidate {} (from {} to {}) that the workspace "
          "does not hold",
          frames->count, candidate->candidate_id, frames->first, frames->last));
    }
    candidate->sensor_frames.assign(found->second.begin(), found->second.begin() + frames->count);
  }
  return {};
}

}  // namespace quarn_gepa::runtime
