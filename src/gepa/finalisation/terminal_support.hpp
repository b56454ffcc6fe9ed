#pragma once

// What the completed and the failed terminal paths both compute: the last
// event sequence, the named candidate, the cache profile and the resolved
// pipeline. Internal to the finalisation module.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "gepa/run.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa::finalisation_detail {

// The sequence number of the last event the writer holds, 0 for none.
std::uint64_t last_event_sequence(const quarn_optimizer_platform::events::EventWriter& events);

// Whether the run told an event of this type already: the finish's own
// events are told once in a run, and a finish taken again after a kill finds
// those the first one told in the feed it continues.
bool told_already(const quarn_optimizer_platform::events::EventWriter& events,
                  std::string_view event_type);
// The same for the run's state transition to `to_state` (a stored transition
// keeps the state it went to, which is all this reads of it).
bool told_transition_to(const quarn_optimizer_platform::events::EventWriter& events,
                        std::string_view to_state);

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

// Work run on a thread of its own while the caller goes on (in the
// constructor, when no thread can be started). `wait` joins it and answers
// what the work threw as an error naming `what`: the completion takes
// failures as values, and an exception thrown again from the join would
// leave the step, and the Python call, unwinding. The destructor joins it.
// An owner that keeps it as a member declares it last, so that what the work
// touches is there before it starts and still there until it ends.
class WorkAside {
 public:
  // `what` names the work in an error ("the event feed's normalization");
  // it must outlive this.
  WorkAside(std::string_view what, std::function<void()> work);
  ~WorkAside();
  WorkAside(const WorkAside&) = delete;
  WorkAside& operator=(const WorkAside&) = delete;

  // Joins the work: its exception, if it threw one, as an error. Asked
  // again, the same answer.
  Status wait();
  // Joins the work: whether it threw nothing.
  bool succeeded();

 private:
  void run() noexcept;
  void join();

  std::string_view what_;
  std::function<void()> work_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace quarn_gepa::finalisation_detail
