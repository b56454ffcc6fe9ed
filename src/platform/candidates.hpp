/*
 * Declares the records as plain value types, each paired with an input struct that holds the facts
 * a caller supplies. The static from_input consumes that input and adds the schema version, the id
 * and whatever can be derived. The static spec gives the field table for the type, and to_json
 * hands the record to the shared writer. Members are public and nothing recomputes derived values,
 * so editing a record after it is built can leave its id or hash out of step with its contents.
 */
#pragma once

// The derived records of a run's candidate registry: payload versions,
// parent-to-child deltas, acceptance decisions, frontier cells and the plan
// links between them. Builders are pure and total: the same input always
// gives the same record, id included, so saving the same facts twice
// addresses the same rows.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::candidates {

using Metadata = std::map<std::string, Json>;

// prefix + "_" + 16 hex digits of SHA-256(prefix, then "\0" + part for each part).
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts);

// Adds to `changed` every path under which `before` and `after` differ:
// objects are walked member by member ("path.key", keys not escaped); any
// other pair is compared whole by its canonical text.
void collect_changed_fields(const std::string& path, const Json& before, const Json& after,
                            std::set<std::string>& changed);

// These tags are copied into schema_version by the builders. They are not among the parts passed
// to stable_id, so raising a version leaves the ids as they were.
inline constexpr std::string_view kCandidatePayloadSchemaVersion = "candidate_payload.v1";
inline constexpr std::string_view kCandidateDeltaSchemaVersion = "candidate_delta.v1";
inline constexpr std::string_view kPlanLinkSchemaVersion = "plan_link.v1";
inline constexpr std::string_view kAcceptanceDecisionSchemaVersion = "acceptance_decision.v1";
inline constexpr std::string_view kFrontierCellSchemaVersion = "frontier_cell.v1";

// An absent parent_id is carried over as absent; it affects neither the id nor the hash.
struct CandidatePayloadInput {
  std::optional<std::string> parent_id;
  std::string candidate_id;
  std::string source;
  std::string status;
  Json payload;
  Json lever_bundle;
};

struct CandidatePayloadRecord {
  std::string schema_version;
  std::string candidate_payload_id;
  std::string candidate_id;
  std::optional<std::string> parent_id;
  std::string source;
  std::string status;
  // Covers payload and lever bundle together, so a change in either is reflected even if the
  // candidate id is the same.
  std::string payload_hash;
  Json payload;
  Json lever_bundle;
  Metadata metadata;

  static CandidatePayloadRecord from_input(CandidatePayloadInput input);
  static const record::RecordSpec<CandidatePayloadRecord>& spec();
  Json to_json() const;
};

// Unlike the other inputs that mention a parent, this one requires a parent id, because a delta
// describes a pair.
struct CandidateDeltaInput {
  std::string candidate_id;
  std::string parent_candidate_id;
  std::string source;
  std::string status;
  Json parent_payload;
  Json parent_lever_bundle;
  Json payload;
  Json lever_bundle;
};

struct CandidateDeltaRecord {
  std::string schema_version;
  std::string candidate_delta_id;
  std::string candidate_id;
  std::string parent_candidate_id;
  // Either "candidate_lineage_observed" or "lever_bundle_mutation", chosen by whether any lever or
  // changed path was found.
  std::string operation_kind;
  std::string source;
  std::string status;
  // Both lists are filled from sets, so they come out sorted and without duplicates, whatever
  // order the input used.
  std::vector<std::string> target_levers;
  std::vector<std::string> changed_fields;
  // Each snapshot is an object with the keys "lever_bundle" and "payload", the parent's on this
  // side and the candidate's in after.
  Json before;
  Json after;
  std::string rationale;
  Metadata metadata;

  static CandidateDeltaRecord from_input(CandidateDeltaInput input);
  static const record::RecordSpec<CandidateDeltaRecord>& spec();
  Json to_json() const;
};

struct PlanLinkInput {
  std::string source_type;
  std::string source_id;
  std::string target_type;
  std::string target_id;
  std::string relation;
  std::string status;
  // The initialiser gives a defined value to a caller who sets none; the builder copies the number
  // without checking its range.
  double confidence = 0.0;
  Metadata metadata;
};

struct PlanLinkRecord {
  std::string schema_version;
  std::string plan_link_id;
  std::string source_type;
  std::string source_id;
  std::string target_type;
  std::string target_id;
  std::string relation;
  std::string status;
  double confidence = 0.0;
  Metadata metadata;

  static PlanLinkRecord from_input(PlanLinkInput input);
  static const record::RecordSpec<PlanLinkRecord>& spec();
  Json to_json() const;
};

struct AcceptanceDecisionInput {
  // Rewards are optional so that a missing evaluation stays distinct from a reward of 0.0. The
  // builder does not compare them to reach a decision.
  std::optional<double> candidate_minibatch_reward;
  std::optional<double> parent_minibatch_reward;
  std::optional<double> candidate_train_reward;
  std::optional<double> parent_train_reward;
  std::optional<double> heldout_reward;
  std::optional<std::string> parent_candidate_id;
  // Left unset, it makes the builder assemble a score from the five rewards. An engaged value is
  // used even if it holds JSON null.
  std::optional<Json> score;
  std::string candidate_id;
  // Used for the verdict and in fallback reason text, but not stored as a field of its own; the
  // record's status is that of the verdict.
  std::string candidate_status;
  Metadata metadata;
};

struct AcceptanceDecisionRecord {
  std::string schema_version;
  std::string acceptance_decision_id;
  std::string candidate_id;
  std::optional<std::string> parent_candidate_id;
  std::string decision;
  std::string stage;
  std::string status;
  std::string reason;
  std::optional<double> candidate_minibatch_reward;
  std::optional<double> parent_minibatch_reward;
  std::optional<double> candidate_train_reward;
  std::optional<double> parent_train_reward;
  std::optional<double> heldout_reward;
  Json score;
  Metadata metadata;

  static AcceptanceDecisionRecord from_input(AcceptanceDecisionInput input);
  static const record::RecordSpec<AcceptanceDecisionRecord>& spec();
  Json to_json() const;
};

struct FrontierCellInput {
  std::string frontier_name;
  std::string candidate_id;
  std::optional<std::string> parent_candidate_id;
  std::string source;
  std::string status;
  std::string split;
  std::string objective;
  // Rank and score are copied as given, with no sorting and no check that one agrees with the
  // other.
  std::uint64_t rank = 0;
  double score = 0.0;
  Json score_vector;
};

struct FrontierCellRecord {
  std::string schema_version;
  std::string frontier_cell_id;
  std::string frontier_name;
  std::string candidate_id;
  std::optional<std::string> parent_candidate_id;
  std::string source;
  std::string status;
  std::string split;
  std::string objective;
  std::uint64_t rank = 0;
  double score = 0.0;
  Json score_vector;
  // FrontierCellInput has no counterpart for this member, so from_input leaves it empty.
  Metadata metadata;

  static FrontierCellRecord from_input(FrontierCellInput input);
  static const record::RecordSpec<FrontierCellRecord>& spec();
  Json to_json() const;
};

}  // namespace quarn_optimizer_platform::candidates
