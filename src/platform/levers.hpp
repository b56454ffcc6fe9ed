#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/prompt_program.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::levers {

// The order is part of the contract: every kind after `UserPrompt` is a
// non-prompt kind.
enum class LeverKind : std::uint8_t {
  TextPrompt,
  SystemPrompt,
  UserPrompt,
  AgentsMd,
  SkillMd,
  WorkspaceFile,
  ToolPolicy,
  ConfigAppend,
  VerifierRubric,
  ActionPolicy,
  Other,
};

std::string_view lever_kind_name(LeverKind kind);
Json lever_kind_to_json(LeverKind kind);
bool is_prompt_kind(LeverKind kind);

// Trimmed, ASCII-lower-cased kind names and their few short forms.
std::optional<LeverKind> parse_lever_kind(std::string_view text);
// "system" and "user" (trimmed, any ASCII case) name their prompt kinds;
// every other role is a text prompt.
LeverKind prompt_role_to_lever_kind(std::string_view role);

// A module's candidate field when it is not blank (as stored), else its id.
std::string lever_id_for(std::string_view module_id, std::string_view candidate_field);

// The lever values of one candidate with its lineage.
struct LeverBundle {
  std::string schema_version;
  std::string bundle_id;
  std::vector<std::string> parent_ids;
  Json values = Json::object();
  std::vector<std::string> mutated_lever_ids;
  Json metadata = Json::object();

  static const record::RecordSpec<LeverBundle>& spec();
  static Result<LeverBundle> from_value(const Json& value);
  static Result<LeverBundle> from_json_text(std::string_view text);
  Json to_json() const;

  // Every payload field becomes a text value and counts as set.
  static LeverBundle from_prompt_payload(std::string_view bundle_id,
                                         std::optional<std::string> parent_id,
                                         const prompt_program::PromptCandidatePayload& payload);
  // The text values; values of any other JSON type are dropped.
  prompt_program::PromptCandidatePayload to_prompt_payload() const;

  friend bool operator==(const LeverBundle& a, const LeverBundle& b);
};

// One lever of a manifest; written, never read.
struct LeverSpec {
  std::string lever_id;
  LeverKind kind = LeverKind::TextPrompt;
  bool mutable_ = false;  // JSON key "mutable"
  bool required = false;
  std::optional<std::string> candidate_field;
  std::optional<std::string> module_id;
  std::vector<std::string> template_variables;
  Json constraints = Json::object();
  Json metadata = Json::object();

  static const record::RecordSpec<LeverSpec>& spec();
  Json to_json() const;
};

// The levers of one prompt program; written, never read.
struct LeverManifest {
  std::string version;
  std::string program_id;
  std::vector<LeverSpec> levers;
  std::vector<std::string> target_levers;
  std::optional<LeverBundle> seed_bundle;
  Json metadata = Json::object();

  static const record::RecordSpec<LeverManifest>& spec();
  // Checks nothing: callers pass a program that passed its GEPA validation.
  static LeverManifest from_prompt_program(const prompt_program::PromptProgram& program);
  Json to_json() const;
};

inline constexpr std::string_view kLeverManifestVersion = "lever_manifest.v1";
inline constexpr std::string_view kLeverBundleSchemaVersion = "lever_bundle.v1";
inline constexpr std::string_view kSeedBundleId = "seed";

}  // namespace quarn_optimizer_platform::levers
