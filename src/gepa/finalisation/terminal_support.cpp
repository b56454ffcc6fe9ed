/*
 * Holds the small lookups and the background-work wrapper used when a run ends. The lookups scan
 * the events the writer keeps or turn an index into a candidate id. WorkAside runs a function on
 * its own thread, keeps what it threw, and hands that over only after joining.
 */
#include "gepa/finalisation/terminal_support.hpp"

#include <utility>

#include "gepa/engine/plan.hpp"
#include "platform/base/exceptions.hpp"

namespace quarn_gepa::finalisation_detail {

namespace cache = quarn_optimizer_platform::cache;

std::uint64_t last_event_sequence(const quarn_optimizer_platform::events::EventWriter& events) {
  const auto& records = events.records();
  return records.empty() ? 0 : records.back().sequence_number;
}

bool told_already(const quarn_optimizer_platform::events::EventWriter& events,
                  std::string_view event_type) {
  // Once per finish, over the run's kept events: no cost per rollout.
  for (const auto& record : events.records()) {
    if (record.event_type == event_type) return true;
  }
  return false;
}

bool told_transition_to(const quarn_optimizer_platform::events::EventWriter& events,
                        std::string_view to_state) {
  for (const auto& record : events.records()) {
    if (record.event_type != "optimizer.state.transitioned" || !record.fields.is_object()) {
      continue;
    }
    // The type is checked before get_ref, which throws when the value is not a string.
    const auto to = record.fields.find("to");
    if (to != record.fields.end() && to->is_string() &&
        to->get_ref<const std::string&>() == to_state) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> candidate_id_at(const std::vector<engine::CandidateRecord>& candidates,
                                           std::optional<std::size_t> index) {
  if (!index || *index >= candidates.size()) return std::nullopt;
  return candidates[*index].candidate_id;
}

Result<CacheProfileFacts> read_cache_profile(GepaRunContext& context) {
  QUARN_TRY(const cache::CacheProfile profile, context.request_cache.profile());
  CacheProfileFacts facts{cache::CacheProfileRecord::from_profile(profile), profile.to_json()};
  return facts;
}

Json resolved_pipeline_of(const GepaRunContext& context) {
  return engine::resolved_pipeline_value(context.config);
}

WorkAside::WorkAside(std::string_view what, std::function<void()> work)
    : what_(what), work_(std::move(work)) {
  try {
    // Started in the body, not the initialiser list, so that every member run() touches is already
    // constructed.
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // Reached when the thread could not be started; the work then finishes before the constructor
    // returns, and later joins have nothing to wait for.
    run();
  }
}

WorkAside::~WorkAside() { join(); }

Status WorkAside::wait() {
  join();
  if (failure_ == nullptr) return {};
  return quarn_optimizer_platform::error_from_exception(what_, failure_);
}

bool WorkAside::succeeded() {
  join();
  return failure_ == nullptr;
}

void WorkAside::run() noexcept {
  try {
    work_();
  } catch (...) {
    // An exception leaving a thread's function would end the process, so it is kept here. No lock
    // is needed, because failure_ is read only after the join.
    failure_ = std::current_exception();
  }
}

void WorkAside::join() {
  // After the first join the thread is no longer joinable, which lets wait, succeeded and the
  // destructor follow each other in any order.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quarn_gepa::finalisation_detail
