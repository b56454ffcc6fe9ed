/*
 * Turns the modules of a prompt program into a manifest of levers, and converts candidate payloads
 * to lever bundles and back. Two tables drive the kind names: one gives the single name written
 * for a kind, the other the looser texts accepted from module metadata. from_prompt_program() ties
 * the parts together: it picks an id and a kind for each module, resolves the targets with the
 * same id rule, and wraps a non-empty seed candidate in a bundle. The spec() tables hold the JSON
 * keys used by the record functions.
 */
#include "platform/levers.hpp"

#include <array>
#include <utility>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::levers {
namespace {

using prompt_program::PromptCandidatePayload;
using prompt_program::PromptProgram;

// Rows must stay in enum order, because lever_kind_name() uses the enum value as the index:
// ToolPolicy is 6 and finds "tool_policy" in row 6. A new kind needs a row at its own position and
// a larger array size.
constexpr std::array<std::pair<LeverKind, std::string_view>, 11> kKindNames = {{
    {LeverKind::TextPrompt, "text_prompt"},
    {LeverKind::SystemPrompt, "system_prompt"},
    {LeverKind::UserPrompt, "user_prompt"},
    {LeverKind::AgentsMd, "agents_md"},
    {LeverKind::SkillMd, "skill_md"},
    {LeverKind::WorkspaceFile, "workspace_file"},
    {LeverKind::ToolPolicy, "tool_policy"},
    {LeverKind::ConfigAppend, "config_append"},
    {LeverKind::VerifierRubric, "verifier_rubric"},
    {LeverKind::ActionPolicy, "action_policy"},
    {LeverKind::Other, "other"},
}};

// Keys must be trimmed and lower-case, since parse_lever_kind() normalizes its input before
// comparing and a key such as "Tools" would never match. Each name in kKindNames is repeated here,
// so a written name also parses back to its kind.
constexpr std::array<std::pair<std::string_view, LeverKind>, 23> kAcceptedTexts = {{
    {"text_prompt", LeverKind::TextPrompt},
    {"text", LeverKind::TextPrompt},
    {"system_prompt", LeverKind::SystemPrompt},
    {"system", LeverKind::SystemPrompt},
    {"user_prompt", LeverKind::UserPrompt},
    {"user", LeverKind::UserPrompt},
    {"agents_md", LeverKind::AgentsMd},
    {"agents.md", LeverKind::AgentsMd},
    {"agents", LeverKind::AgentsMd},
    {"skill_md", LeverKind::SkillMd},
    {"skill.md", LeverKind::SkillMd},
    {"skill", LeverKind::SkillMd},
    {"workspace_file", LeverKind::WorkspaceFile},
    {"file", LeverKind::WorkspaceFile},
    {"tool_policy", LeverKind::ToolPolicy},
    {"tools", LeverKind::ToolPolicy},
    {"config_append", LeverKind::ConfigAppend},
    {"config", LeverKind::ConfigAppend},
    {"verifier_rubric", LeverKind::VerifierRubric},
    {"rubric", LeverKind::VerifierRubric},
    {"action_policy", LeverKind::ActionPolicy},
    {"policy", LeverKind::ActionPolicy},
    {"other", LeverKind::Other},
}};

// Stricter than parse_lever_kind(): reading compares with the names in kKindNames exactly, so
// "tool_policy" is accepted but the short form "tools" is not.
struct LeverKindCodec {
  std::string_view expected() const { return "enum LeverKind"; }
  Result<LeverKind> read(record::ValueSource& source) const {
    std::vector<std::string_view> names;
    for (const auto& entry : kKindNames) names.push_back(entry.second);
    QUARN_TRY(auto name, source.read_variant(expected(), names));
    for (const auto& [kind, kind_name] : kKindNames) {
      if (kind_name == name) return kind;
    }
    return source.error_here(record::unknown_variant_message(name, names));
  }
  Json write(LeverKind kind) const { return lever_kind_to_json(kind); }
};

// A module's metadata decides its kind: "lever_kind" when that key is there
// (even when it does not parse), "kind" only when it is not; else the role.
LeverKind module_lever_kind(const prompt_program::PromptModule& module) {
  const Json& metadata = module.metadata;
  const Json* entry = nullptr;
  if (metadata.is_object()) {
    // With {"lever_kind": "bogus", "kind": "policy"} and the role "system" the result is
    // SystemPrompt: the unusable "lever_kind" still hides "kind", and the role decides.
    if (const auto found = metadata.find("lever_kind"); found != metadata.end()) {
      entry = &*found;
    } else if (const auto kind = metadata.find("kind"); kind != metadata.end()) {
      entry = &*kind;
    }
  }
  // The string check must come before get_ref, which throws on any other JSON type. A number or
  // null under the key therefore falls through to the role.
  if (entry != nullptr && entry->is_string()) {
    if (auto kind = parse_lever_kind(entry->get_ref<const std::string&>())) return *kind;
  }
  return prompt_role_to_lever_kind(module.role);
}

}  // namespace

// `kind` must be one of the declared enumerators, as the value is used as an index with no range
// check.
std::string_view lever_kind_name(LeverKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)].second;
}

Json lever_kind_to_json(LeverKind kind) { return std::string(lever_kind_name(kind)); }

// Relies on the three prompt kinds holding the values 0 to 2. A kind inserted before UserPrompt
// would count as a prompt kind.
bool is_prompt_kind(LeverKind kind) { return kind <= LeverKind::UserPrompt; }

// " Agents.MD " becomes "agents.md" and gives AgentsMd. Blank or unknown text gives nullopt, not
// Other, so the caller can choose its own fallback; Other comes only from the text "other".
std::optional<LeverKind> parse_lever_kind(std::string_view text) {
  const std::string normalized = text::ascii_lowercase(text::trim_whitespace(text));
  if (normalized.empty()) return std::nullopt;
  for (const auto& [accepted, kind] : kAcceptedTexts) {
    if (accepted == normalized) return kind;
  }
  return std::nullopt;
}

// Knows only the bare role words: "system_prompt" gives TextPrompt here, although
// parse_lever_kind() maps it to SystemPrompt.
LeverKind prompt_role_to_lever_kind(std::string_view role) {
  const std::string normalized = text::ascii_lowercase(text::trim_whitespace(role));
  if (normalized == "system") return LeverKind::SystemPrompt;
  if (normalized == "user") return LeverKind::UserPrompt;
  return LeverKind::TextPrompt;
}

std::string lever_id_for(std::string_view module_id, std::string_view candidate_field) {
  // Trimming serves only the blank test. A field " a " is returned with its spaces, while "  "
  // yields the module id.
  if (!text::trim_whitespace(candidate_field).empty()) return std::string(candidate_field);
  return std::string(module_id);
}

// ---- LeverBundle ----

const record::RecordSpec<LeverBundle>& LeverBundle::spec() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The version and id are plain fields; the other four carry an empty array or object as
  // default.
  static const record::RecordSpec<LeverBundle> spec{
      "LeverBundle",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &LeverBundle::schema_version),
          record::field("bundle_id", &LeverBundle::bundle_id),
          record::defaulted("parent_ids", &LeverBundle::parent_ids, std::vector<std::string>()),
          record::defaulted("values", &LeverBundle::values, record::JsonObjectCodec{},
                            Json::object()),
          record::defaulted("mutated_lever_ids", &LeverBundle::mutated_lever_ids,
                            std::vector<std::string>()),
          record::defaulted("metadata", &LeverBundle::metadata, record::JsonObjectCodec{},
                            Json::object()),
      },
      /*extra=*/nullptr,
      /*map_only=*/true};
  return spec;
}

Result<LeverBundle> LeverBundle::from_value(const Json& value) {
  return record::read_json_value<LeverBundle>(value);
}

Result<LeverBundle> LeverBundle::from_json_text(std::string_view text) {
  return record::read_json_text<LeverBundle>(text);
}

Json LeverBundle::to_json() const { return record::write_record(*this); }

LeverBundle LeverBundle::from_prompt_payload(std::string_view bundle_id,
                                             std::optional<std::string> parent_id,
                                             const PromptCandidatePayload& payload) {
  LeverBundle bundle;
  bundle.schema_version = std::string(kLeverBundleSchemaVersion);
  bundle.bundle_id = std::string(bundle_id);
  if (parent_id) bundle.parent_ids.push_back(std::move(*parent_id));
  // Both members are filled from the same names, so each value set here is also listed as mutated,
  // whether or not it differs from the parent's.
  for (const auto& [name, text] : payload.fields) {
    bundle.values[name] = text;
    bundle.mutated_lever_ids.push_back(name);
  }
  return bundle;
}

PromptCandidatePayload LeverBundle::to_prompt_payload() const {
  PromptCandidatePayload payload;
  // `values` is a public Json and may hold something else. Without this test an array ["x"] would
  // be iterated by index and produce a field named "0".
  if (!values.is_object()) return payload;
  for (const auto& [name, value] : values.items()) {
    if (value.is_string()) payload.fields[name] = value.get<std::string>();
  }
  return payload;
}

// Order counts in the two id lists: parents ["a", "b"] and ["b", "a"] make bundles unequal.
bool operator==(const LeverBundle& a, const LeverBundle& b) {
  return a.schema_version == b.schema_version && a.bundle_id == b.bundle_id &&
         a.parent_ids == b.parent_ids && json::same_value(a.values, b.values) &&
         a.mutated_lever_ids == b.mutated_lever_ids && json::same_value(a.metadata, b.metadata);
}

// ---- LeverSpec and LeverManifest ----

const record::RecordSpec<LeverSpec>& LeverSpec::spec() {
  static const record::RecordSpec<LeverSpec> spec{
      "LeverSpec",
      record::UnknownFields::Ignore,
      {
          record::field("lever_id", &LeverSpec::lever_id),
          record::field("kind", &LeverSpec::kind, LeverKindCodec{}),
          record::field("mutable", &LeverSpec::mutable_),
          record::field("required", &LeverSpec::required),
          record::field("candidate_field", &LeverSpec::candidate_field),
          record::field("module_id", &LeverSpec::module_id),
          record::field("template_variables", &LeverSpec::template_variables),
          record::field("constraints", &LeverSpec::constraints, record::JsonObjectCodec{}),
          record::field("metadata", &LeverSpec::metadata, record::JsonObjectCodec{}),
      }};
  return spec;
}

Json LeverSpec::to_json() const { return record::write_record(*this); }

const record::RecordSpec<LeverManifest>& LeverManifest::spec() {
  static const record::RecordSpec<LeverManifest> spec{
      "LeverManifest",
      record::UnknownFields::Ignore,
      {
          record::field("version", &LeverManifest::version),
          record::field("program_id", &LeverManifest::program_id),
          record::field("levers", &LeverManifest::levers),
          record::field("target_levers", &LeverManifest::target_levers),
          record::field("seed_bundle", &LeverManifest::seed_bundle),
          record::field("metadata", &LeverManifest::metadata, record::JsonObjectCodec{}),
      }};
  return spec;
}

LeverManifest LeverManifest::from_prompt_program(const PromptProgram& program) {
  LeverManifest manifest;
  manifest.version = std::string(kLeverManifestVersion);
  manifest.program_id = program.program_id;
  for (const auto& module : program.modules) {
    LeverSpec lever;
    lever.lever_id = lever_id_for(module.module_id, module.candidate_field);
    lever.kind = module_lever_kind(module);
    lever.mutable_ = module.mutable_;
    lever.required = module.mutable_;
    // Takes the resolved id, not the module's own field, so it is set even when that field is
    // blank: module "m1" with field "" gets "m1" as lever id, candidate field and module id.
    lever.candidate_field = lever.lever_id;
    lever.module_id = module.module_id;
    lever.template_variables = module.template_variables;
    const Json& metadata = module.metadata;
    if (metadata.is_object()) {
      const auto constraints = metadata.find("constraints");
      // Constraints that are not an object leave the default {} in place. Either way the original
      // entry also remains in the metadata copied below.
      if (constraints != metadata.end() && constraints->is_object()) lever.constraints = *constraints;
      lever.metadata = metadata;
    }
    manifest.levers.push_back(std::move(lever));
  }
  for (const auto& target : program.target_modules) {
    // Uses the same rule as the lever ids above, so a target matches its lever as long as both
    // carry the same module id and candidate field.
    manifest.target_levers.push_back(lever_id_for(target.module_id, target.candidate_field));
  }
  // An empty seed candidate leaves seed_bundle unset instead of storing a bundle without values. A
  // seed bundle has no parent, so its parent_ids stay empty.
  if (!program.seed_candidate.empty()) {
    manifest.seed_bundle =
        LeverBundle::from_prompt_payload(kSeedBundleId, std::nullopt, program.seed_candidate);
  }
  // Metadata of any other JSON type, null included, is replaced by {}, which keeps this member an
  // object for JsonObjectCodec.
  manifest.metadata = program.metadata.is_object() ? program.metadata : Json::object();
  return manifest;
}

Json LeverManifest::to_json() const { return record::write_record(*this); }

}  // namespace quarn_optimizer_platform::levers
