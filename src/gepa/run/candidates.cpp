/*
 * Derives a candidate's id from its payload and records candidate state changes through the run
 * context's transitions, clamping generations to the signed type they are recorded in.
 */
#include <limits>

#include "gepa/run.hpp"
#include "platform/cache/canonical.hpp"

namespace quarn_gepa {

namespace canonical = quarn_optimizer_platform::cache;

namespace {

// Fixed by the candidate id format.
constexpr std::size_t kCandidateIdDigits = 12;

// A plain cast of a value above the signed maximum would turn negative: 2^63 is recorded as 2^63 -
// 1 instead, while 7 stays 7.
std::int64_t clamped_generation(std::uint64_t generation) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(generation > kMax ? kMax : generation);
}

}  // namespace

// The id depends on the payload alone, so equal payloads get the same id whatever their parent or
// generation. It is `gepa_` and the first 12 characters of the hash text, 17 characters in all.
std::string candidate_id(const engine::CandidatePayload& payload) {
  Json object = Json::object();
  for (const auto& [field_id, text] : payload) object[field_id] = text;
  return "gepa_" +
         canonical::sha256_text(canonical::stable_json(object)).substr(0, kCandidateIdDigits);
}

Status record_candidate_registered(GepaRunContext& context,
                                   const engine::CandidateRecord& candidate,
                                   std::optional<std::uint64_t> generation, Json metadata) {
  std::optional<std::int64_t> recorded_generation;
  // Without a generation none is recorded; it is not turned into 0.
  if (generation) recorded_generation = clamped_generation(*generation);
  return context.transitions.transition_entity_once_at<machines::CandidateEntity>(
      std::nullopt, candidate.candidate_id, machines::CandidateState::Registered,
      machines::CandidateTrigger::Registered, recorded_generation, candidate.parent_id,
      std::move(metadata));
}

Status record_candidate_transition(GepaRunContext& context, std::string_view candidate_id,
                                   std::optional<std::string_view> parent_id,
                                   std::uint64_t generation, machines::CandidateState target,
                                   machines::CandidateTrigger trigger, Json metadata) {
  std::optional<std::string> recorded_parent;
  if (parent_id) recorded_parent = std::string(*parent_id);
  return context.transitions.transition_entity_once_at<machines::CandidateEntity>(
      std::nullopt, candidate_id, target, trigger, clamped_generation(generation),
      std::move(recorded_parent), std::move(metadata));
}

}  // namespace quarn_gepa
