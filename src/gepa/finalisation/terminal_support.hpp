#pragma once

// What the completed and the failed terminal paths both compute: the last
// event sequence, the named candidate, the cache profile and the resolved
// pipeline. Internal to the finalisation module.

#include <cstdint>
#include <optional>
#include <string>

#include "gepa/run.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa::finalisation_detail {

// The sequence number of the last event the writer holds, 0 for none.
std::uint64_t last_event_sequence(const quarn_optimizer_platform::events::EventWriter& events);

// The candidate id at the index when it lies inside the list.
std::optional<std::string> candidate_id_at(const std::vector<engine::CandidateRecord>& candidates,
                                           std::optional<std::size_t> index);

// Reads the cache's profile, writes "cache_profile.json" and returns the
// profile's record; the accesses are stored with it by the caller.
struct CacheProfileFacts {
  quarn_optimizer_platform::cache::CacheProfileRecord record;
  Json value;
};
Result<CacheProfileFacts> read_cache_profile(GepaRunContext& context);

// The run's resolved pipeline settings as results and manifests carry them.
Json resolved_pipeline_of(const GepaRunContext& context);

}  // namespace quarn_gepa::finalisation_detail
