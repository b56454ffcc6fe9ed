/*
 * Turns facts about a candidate, its parent and its rewards into records that carry a schema
 * version and a derived id. Each from_input takes its input by value, computes ids and derived
 * fields while that input is intact, then moves the larger members into the record. The delta
 * builder walks both payloads for changed paths, then takes lever names from the lever bundle or
 * from those paths. The acceptance builder reads its verdict from metadata or maps it from the
 * status text. Apart from the field tables, each built once and then shared read-only, nothing is
 * kept between calls.
 */
#include "platform/candidates.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/cache.hpp"

namespace quarn_optimizer_platform::candidates {

// Forwards to the cache's function, so ids made through this header and ids made by the cache
// directly agree for the same prefix and parts.
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts) {
  return cache::stable_id(prefix, parts);
}

// Recurses only while both sides are objects, so a changed array is reported at its own path, not
// by index. With path "payload", before {"a":1,"b":{"x":1}} and after {"a":1,"b":{"x":2},"c":3}
// add "payload.b.x" and "payload.c". The set is added to and not cleared, so a fresh diff needs an
// empty one.
void collect_changed_fields(const std::string& path, const Json& before, const Json& after,
                            std::set<std::string>& changed) {
  if (before.is_object() && after.is_object()) {
    // The union of both key sets is walked so that removed members are seen as well as added ones;
    // a key present on both sides is still visited once.
    std::set<std::string> keys;
    for (const auto& member : before.items()) keys.insert(member.key());
    for (const auto& member : after.items()) keys.insert(member.key());
    for (const auto& key : keys) {
      const std::string child = path + "." + key;
      const auto in_before = before.find(key);
      const auto in_after = after.find(key);
      if (in_before != before.end() && in_after != after.end()) {
        collect_changed_fields(child, *in_before, *in_after, changed);
      } else {
        // A key on one side only is recorded at its own path without descending into its value. A
        // member holding null therefore counts as different from an absent member.
        changed.insert(child);
      }
    }
    // Object pairs must stop here. Falling through would also compare them whole and add the
    // enclosing path next to the paths of the members that differ.
    return;
  }
  // An object set against a non-object lands here too and yields just the one path, with none of
  // the object's members listed.
  if (cache::stable_json(before) != cache::stable_json(after)) changed.insert(path);
}

namespace {

// Returns a copy of the member, or null when the value is not an object or lacks the key. Callers
// cannot tell a missing member from a stored null, so they test for the type they need instead.
Json object_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(key));
  return found == value.end() ? Json(nullptr) : *found;
}

// Tries three sources in order and stops at the first that yields a name: the bundle's
// "mutated_lever_ids", the top-level payload keys among the changed paths, then the keys of the
// bundle's "values". The result is sorted and free of duplicates because it is a set, and it is
// empty when all three give nothing.
std::set<std::string> target_levers_of(const Json& lever_bundle,
                                        const std::set<std::string>& changed_fields) {
  std::set<std::string> levers;
  const Json mutated = object_member(lever_bundle, "mutated_lever_ids");
  if (mutated.is_array()) {
    for (const auto& element : mutated) {
      // Elements that are not strings are skipped rather than converted.
      if (element.is_string()) levers.insert(element.get<std::string>());
    }
    // The explicit list wins only if it held at least one string. An empty array, or one of
    // numbers alone, falls through to the changed paths.
    if (!levers.empty()) return levers;
  }
  // Has to match the root path "payload" that the delta builder passes to collect_changed_fields,
  // plus the dot. Changing one without the other would make the loop below skip every path.
  constexpr std::string_view kPayloadPrefix = "payload.";
  for (const auto& field : changed_fields) {
    // The bare path "payload", recorded when the two payloads differ and are not both objects,
    // fails this test and so names no lever.
    if (!text::starts_with(field, kPayloadPrefix)) continue;
    std::string_view rest = std::string_view(field).substr(kPayloadPrefix.size());
    const auto dot = rest.find('.');
    // Keeps the first segment only: "payload.prompt.system" becomes "prompt.system" after the
    // prefix is cut and "prompt" here. Several changes below one key thus give a single lever.
    if (dot != std::string_view::npos) rest = rest.substr(0, dot);
    // An empty top-level key leaves an empty segment, which is dropped. The view points into the
    // field's own string, and emplace builds an owned copy from it.
    if (!rest.empty()) levers.emplace(rest);
  }
  if (levers.empty()) {
    // Reached even when no field changed, so a bundle with "values" still names its levers for an
    // unchanged payload.
    const Json values = object_member(lever_bundle, "values");
    if (values.is_object()) {
      for (const auto& member : values.items()) levers.insert(member.key());
    }
  }
  return levers;
}

// One shape for two uses: the input of the payload hash and the before and after snapshots of a
// delta. Altering the keys here changes both the stored snapshots and what gets hashed.
Json payload_and_levers(const Json& payload, const Json& lever_bundle) {
  Json out = Json::object();
  out["lever_bundle"] = lever_bundle;
  out["payload"] = payload;
  return out;
}

// The trimmed text of a metadata member, when it is a string that is not blank.
std::optional<std::string> usable_text(const Metadata& metadata, std::string_view key) {
  const auto found = metadata.find(std::string(key));
  if (found == metadata.end() || !found->second.is_string()) return std::nullopt;
  // get_ref borrows the string held in the map, so the trimmed view stays valid only while the
  // metadata is unchanged. The return below copies it into an owned string for that reason.
  const std::string_view trimmed = text::trim_whitespace(found->second.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Initialised by position in verdict_for_status, so reordering these four string members would
// compile and silently swap their meanings.
struct Verdict {
  std::string decision;
  std::string stage;
  std::string status;
  std::string reason;
};

// Matches the status text exactly, with no trimming or case folding. The verdict's own status is
// "final" for settled outcomes, "pending" for a registered candidate and "observed" where an
// evaluation exists without a decision.
Verdict verdict_for_status(const std::string& status, bool has_parent) {
  if (status == "accepted") {
    return {"accepted", "full_train", "final", "candidate accepted after full-train evaluation"};
  }
  if (status == "registered") {
    return {"pending", "registered", "pending", "candidate registered and awaiting evaluation"};
  }
  if (status == "deferred_budget") {
    return {"deferred", "budget", "final",
            "candidate deferred because the run budget was exhausted"};
  }
  if (status == "rejected_minibatch") {
    return {"rejected", "minibatch", "final", "candidate rejected at minibatch evaluation"};
  }
  if (status == "rejected_full_train") {
    return {"rejected", "full_train", "final", "candidate rejected at full-train evaluation"};
  }
  if (status == "minibatch_evaluated") {
    return {"evaluated", "minibatch", "observed",
            "candidate has a minibatch evaluation without a terminal acceptance status"};
  }
  if (status == "full_train_evaluated") {
    // The only status whose verdict depends on the parent: without one the candidate is treated as
    // a seed and its evaluation is final, with one it remains merely "observed".
    if (!has_parent) {
      return {"seed", "seed_full_train", "final", "seed candidate evaluated on the full train split"};
    }
    return {"evaluated", "full_train", "observed",
            "candidate has a full-train evaluation without a terminal acceptance status"};
  }
  // Any other text, the empty string included, still gives a verdict, and the reason quotes the
  // status so that it can be traced.
  return {"observed", "unknown", "observed", fmt::format("candidate status {} observed", status)};
}

using MetadataCodec = record::JsonMapCodec;

}  // namespace

// ---- Candidate payload ----

CandidatePayloadRecord CandidatePayloadRecord::from_input(CandidatePayloadInput input) {
  // The id depends on the candidate id alone, while the hash covers payload and lever bundle
  // together. Two versions of one candidate therefore share an id and are told apart by
  // payload_hash. Metadata stays empty because the input carries none.
  CandidatePayloadRecord out;
  out.schema_version = std::string(kCandidatePayloadSchemaVersion);
  out.candidate_payload_id = stable_id("candpayload", {input.candidate_id});
  // Must run before the moves below, which would leave the payload and bundle in an unspecified
  // state.
  out.payload_hash = cache::stable_json_hash(payload_and_levers(input.payload, input.lever_bundle));
  out.candidate_id = std::move(input.candidate_id);
  out.parent_id = std::move(input.parent_id);
  out.source = std::move(input.source);
  out.status = std::move(input.status);
  out.payload = std::move(input.payload);
  out.lever_bundle = std::move(input.lever_bundle);
  return out;
}

const record::RecordSpec<CandidatePayloadRecord>& CandidatePayloadRecord::spec() {
  using R = CandidatePayloadRecord;
  // A function-local static is built on the first call, with thread-safe initialisation, and
  // callers share the reference from then on. Metadata is declared with an empty map as its
  // default; the other fields have none. The tables further down follow the same pattern.
  static const record::RecordSpec<R> spec{
      "CandidatePayloadRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("candidate_payload_id", &R::candidate_payload_id),
          record::field("candidate_id", &R::candidate_id),
          record::field("parent_id", &R::parent_id),
          record::field("source", &R::source),
          record::field("status", &R::status),
          record::field("payload_hash", &R::payload_hash),
          record::field("payload", &R::payload),
          record::field("lever_bundle", &R::lever_bundle),
          record::defaulted("metadata", &R::metadata, MetadataCodec{}, Metadata{}),
      }};
  return spec;
}

Json CandidatePayloadRecord::to_json() const { return record::write_record(*this); }

// ---- Candidate delta ----

CandidateDeltaRecord CandidateDeltaRecord::from_input(CandidateDeltaInput input) {
  CandidateDeltaRecord out;
  out.schema_version = std::string(kCandidateDeltaSchemaVersion);
  // The parent comes first in the id, so the pair is directed, and one candidate derived from two
  // parents gets a separate delta for each.
  out.candidate_delta_id = stable_id("canddelta", {input.parent_candidate_id, input.candidate_id});
  std::set<std::string> changed;
  // Only the payloads are diffed. A change confined to the lever bundles shows in before and after
  // but adds nothing to changed_fields.
  collect_changed_fields("payload", input.parent_payload, input.payload, changed);
  // Needs the finished set of changed paths, since lever names may be taken from it.
  const std::set<std::string> levers = target_levers_of(input.lever_bundle, changed);
  out.target_levers.assign(levers.begin(), levers.end());
  out.changed_fields.assign(changed.begin(), changed.end());
  // The lineage kind requires both lists to be empty; one lever or one changed path is enough for
  // a mutation.
  out.operation_kind = out.target_levers.empty() && out.changed_fields.empty()
                           ? "candidate_lineage_observed"
                           : "lever_bundle_mutation";
  out.rationale = fmt::format("candidate {} derived from parent {}", input.candidate_id,
                              input.parent_candidate_id);
  // The snapshots copy payloads and bundles, and the rationale above reads both ids, so these
  // steps precede the moves of the ids.
  out.before = payload_and_levers(input.parent_payload, input.parent_lever_bundle);
  out.after = payload_and_levers(input.payload, input.lever_bundle);
  out.candidate_id = std::move(input.candidate_id);
  out.parent_candidate_id = std::move(input.parent_candidate_id);
  out.source = std::move(input.source);
  out.status = std::move(input.status);
  return out;
}

const record::RecordSpec<CandidateDeltaRecord>& CandidateDeltaRecord::spec() {
  using R = CandidateDeltaRecord;
  static const record::RecordSpec<R> spec{
      "CandidateDeltaRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("candidate_delta_id", &R::candidate_delta_id),
          record::field("candidate_id", &R::candidate_id),
          record::field("parent_candidate_id", &R::parent_candidate_id),
          record::field("operation_kind", &R::operation_kind),
          record::field("source", &R::source),
          record::field("status", &R::status),
          record::field("target_levers", &R::target_levers),
          record::field("changed_fields", &R::changed_fields),
          record::field("before", &R::before),
          record::field("after", &R::after),
          record::field("rationale", &R::rationale),
          record::defaulted("metadata", &R::metadata, MetadataCodec{}, Metadata{}),
      }};
  return spec;
}

Json CandidateDeltaRecord::to_json() const { return record::write_record(*this); }

// ---- Plan link ----

PlanLinkRecord PlanLinkRecord::from_input(PlanLinkInput input) {
  PlanLinkRecord out;
  out.schema_version = std::string(kPlanLinkSchemaVersion);
  // Both endpoints and the relation make up the id; status, confidence and metadata do not.
  // Recording the same link again with confidence 0.9 instead of 0.5 keeps its id.
  out.plan_link_id = stable_id("planlink", {input.source_type, input.source_id, input.target_type,
                                            input.target_id, input.relation});
  out.source_type = std::move(input.source_type);
  out.source_id = std::move(input.source_id);
  out.target_type = std::move(input.target_type);
  out.target_id = std::move(input.target_id);
  out.relation = std::move(input.relation);
  out.status = std::move(input.status);
  out.confidence = input.confidence;
  out.metadata = std::move(input.metadata);
  return out;
}

const record::RecordSpec<PlanLinkRecord>& PlanLinkRecord::spec() {
  using R = PlanLinkRecord;
  static const record::RecordSpec<R> spec{
      "PlanLinkRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("plan_link_id", &R::plan_link_id),
          record::field("source_type", &R::source_type),
          record::field("source_id", &R::source_id),
          record::field("target_type", &R::target_type),
          record::field("target_id", &R::target_id),
          record::field("relation", &R::relation),
          record::field("status", &R::status),
          record::field("confidence", &R::confidence),
          record::defaulted("metadata", &R::metadata, MetadataCodec{}, Metadata{}),
      }};
  return spec;
}

Json PlanLinkRecord::to_json() const { return record::write_record(*this); }

// ---- Acceptance decision ----

AcceptanceDecisionRecord AcceptanceDecisionRecord::from_input(AcceptanceDecisionInput input) {
  AcceptanceDecisionRecord out;
  out.schema_version = std::string(kAcceptanceDecisionSchemaVersion);
  // The candidate id is the only part, so a candidate keeps one acceptance id as its status moves
  // from "registered" to "accepted".
  out.acceptance_decision_id = stable_id("acceptance", {input.candidate_id});
  // A usable decision in the metadata overrides the status mapping entirely. The stage, status and
  // reason entries are read only in this branch, so a stage supplied without a decision has no
  // effect. A blank entry counts as missing and takes its fallback.
  if (auto decision = usable_text(input.metadata, "platform_acceptance_decision")) {
    out.decision = std::move(*decision);
    out.stage = usable_text(input.metadata, "platform_acceptance_stage").value_or("algorithm");
    out.status = usable_text(input.metadata, "platform_acceptance_status").value_or("observed");
    auto reason = usable_text(input.metadata, "platform_acceptance_reason");
    out.reason = reason ? std::move(*reason)
                        : fmt::format("candidate status {} observed with algorithm-provided "
                                      "acceptance metadata",
                                      input.candidate_status);
  } else {
    Verdict verdict =
        verdict_for_status(input.candidate_status, input.parent_candidate_id.has_value());
    out.decision = std::move(verdict.decision);
    out.stage = std::move(verdict.stage);
    out.status = std::move(verdict.status);
    out.reason = std::move(verdict.reason);
  }
  out.candidate_minibatch_reward = input.candidate_minibatch_reward;
  out.parent_minibatch_reward = input.parent_minibatch_reward;
  out.candidate_train_reward = input.candidate_train_reward;
  out.parent_train_reward = input.parent_train_reward;
  out.heldout_reward = input.heldout_reward;
  // A supplied score is taken as it is, without being checked against or merged with the rewards.
  // Otherwise an object with five fixed keys is built from them, one key for each reward.
  if (input.score) {
    out.score = std::move(*input.score);
  } else {
    out.score = Json::object();
    out.score["candidate_minibatch_reward"] = json::optional_number(input.candidate_minibatch_reward);
    out.score["parent_minibatch_reward"] = json::optional_number(input.parent_minibatch_reward);
    out.score["candidate_train_reward"] = json::optional_number(input.candidate_train_reward);
    out.score["parent_train_reward"] = json::optional_number(input.parent_train_reward);
    out.score["heldout_reward"] = json::optional_number(input.heldout_reward);
  }
  out.candidate_id = std::move(input.candidate_id);
  out.parent_candidate_id = std::move(input.parent_candidate_id);
  // Moved last, because usable_text reads this map earlier in the function.
  out.metadata = std::move(input.metadata);
  return out;
}

const record::RecordSpec<AcceptanceDecisionRecord>& AcceptanceDecisionRecord::spec() {
  using R = AcceptanceDecisionRecord;
  static const record::RecordSpec<R> spec{
      "AcceptanceDecisionRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("acceptance_decision_id", &R::acceptance_decision_id),
          record::field("candidate_id", &R::candidate_id),
          record::field("parent_candidate_id", &R::parent_candidate_id),
          record::field("decision", &R::decision),
          record::field("stage", &R::stage),
          record::field("status", &R::status),
          record::field("reason", &R::reason),
          record::field("candidate_minibatch_reward", &R::candidate_minibatch_reward),
          record::field("parent_minibatch_reward", &R::parent_minibatch_reward),
          record::field("candidate_train_reward", &R::candidate_train_reward),
          record::field("parent_train_reward", &R::parent_train_reward),
          record::field("heldout_reward", &R::heldout_reward),
          record::field("score", &R::score),
          record::defaulted("metadata", &R::metadata, MetadataCodec{}, Metadata{}),
      }};
  return spec;
}

Json AcceptanceDecisionRecord::to_json() const { return record::write_record(*this); }

// ---- Frontier cell ----

FrontierCellRecord FrontierCellRecord::from_input(FrontierCellInput input) {
  FrontierCellRecord out;
  out.schema_version = std::string(kFrontierCellSchemaVersion);
  // Rank, score and status are left out of the id, so a candidate that moves from rank 3 to rank 1
  // keeps its cell. A different split or objective gives a different one.
  out.frontier_cell_id = stable_id(
      "frontier", {input.frontier_name, input.split, input.objective, input.candidate_id});
  out.frontier_name = std::move(input.frontier_name);
  out.candidate_id = std::move(input.candidate_id);
  out.parent_candidate_id = std::move(input.parent_candidate_id);
  out.source = std::move(input.source);
  out.status = std::move(input.status);
  out.split = std::move(input.split);
  out.objective = std::move(input.objective);
  out.rank = input.rank;
  out.score = input.score;
  out.score_vector = std::move(input.score_vector);
  return out;
}

const record::RecordSpec<FrontierCellRecord>& FrontierCellRecord::spec() {
  using R = FrontierCellRecord;
  static const record::RecordSpec<R> spec{
      "FrontierCellRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("frontier_cell_id", &R::frontier_cell_id),
          record::field("frontier_name", &R::frontier_name),
          record::field("candidate_id", &R::candidate_id),
          record::field("parent_candidate_id", &R::parent_candidate_id),
          record::field("source", &R::source),
          record::field("status", &R::status),
          record::field("split", &R::split),
          record::field("objective", &R::objective),
          record::field("rank", &R::rank),
          record::field("score", &R::score),
          record::field("score_vector", &R::score_vector),
          record::defaulted("metadata", &R::metadata, MetadataCodec{}, Metadata{}),
      }};
  return spec;
}

Json FrontierCellRecord::to_json() const { return record::write_record(*this); }

}  // namespace quarn_optimizer_platform::candidates
