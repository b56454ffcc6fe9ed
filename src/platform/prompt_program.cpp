/*
 * Converts prompt programs, with their modules, targets and seed texts, between JSON and C++
 * values, and checks that a program is fit for optimization. Reading is lenient, since most
 * members have defaults, so a program that was read without error may still be incomplete;
 * validate_for_gepa is the step that rejects it. That check first gathers the candidate fields of
 * the mutable modules into a set, then tests the targets, the configured target list, the seed and
 * the overlay schema against it. It stops at the first fault, so the order of the checks decides
 * which message a caller sees.
 */
#include "platform/prompt_program.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::prompt_program {
namespace {

using quarn_optimizer_platform::text::is_blank;

// Used for values quoted in error messages, where blanks at the edges of a rejected name would
// otherwise be easy to miss.
std::string as_debug(std::string_view text) { return text::quoted_literal(text); }

// The payload's flat object: every member a text.
struct PayloadCodec {
  std::string_view expected() const { return "struct PromptCandidatePayload"; }
  // Takes one key and then its value per turn until next_key yields no key. An empty object gives
  // an empty payload, which is not an error here.
  Result<PromptCandidatePayload> read(record::ValueSource& source) const {
    QUARN_TRY(auto map, source.read_map(expected()));
    PromptCandidatePayload payload;
    for (;;) {
      QUARN_TRY(auto key, map->next_key());
      if (!key) break;
      auto text = map->value().read_string("a string");
      // The key goes along with the error so that the failure can be traced to the member that was
      // not a string.
      if (!text.ok()) return map->in_key(std::move(text).error(), *key);
      // Assigning through the key means that if a key comes twice, the later text replaces the
      // earlier one.
      payload.fields[*key] = std::move(text).value();
    }
    return payload;
  }
  Json write(const PromptCandidatePayload& payload) const { return payload.to_value(); }
};

}  // namespace

// ---- PromptCandidatePayload ----

Result<PromptCandidatePayload> PromptCandidatePayload::from_value(const Json& value) {
  auto source = record::json_value_source(value);
  QUARN_TRY(auto payload, PayloadCodec{}.read(*source));
  // Runs after the payload has been read, and a failure here discards it even though all its
  // members were good.
  QUARN_CHECK(source->finish());
  return payload;
}

Json PromptCandidatePayload::to_value() const {
  // Starting from an object makes a payload without fields come out as an empty object, not as
  // null.
  Json out = Json::object();
  for (const auto& [name, text] : fields) out[name] = text;
  return out;
}

// ---- PromptModule and TargetModule ----

const record::RecordSpec<PromptModule>& PromptModule::spec() {
  // Only module_id has no default. A module that leaves out "mutable" counts as fixed, so its
  // candidate_field does not become one that targets or seeds may name. The member has a trailing
  // underscore because mutable is a C++ keyword.
  static const record::RecordSpec<PromptModule> spec{
      "PromptModule",
      record::UnknownFields::Ignore,
      {
          record::field("module_id", &PromptModule::module_id),
          record::defaulted("role", &PromptModule::role, std::string()),
          record::defaulted("content", &PromptModule::content, std::string()),
          record::defaulted("mutable", &PromptModule::mutable_, false),
          record::defaulted("candidate_field", &PromptModule::candidate_field, std::string()),
          record::defaulted("template_variables", &PromptModule::template_variables,
                            std::vector<std::string>()),
          record::defaulted("metadata", &PromptModule::metadata, record::JsonObjectCodec{},
                            Json::object()),
      },
      /*extra=*/nullptr,
      /*map_only=*/true};
  return spec;
}

Result<PromptModule> PromptModule::from_value(const Json& value) {
  return record::read_json_value<PromptModule>(value);
}

Json PromptModule::to_json() const { return record::write_record(*this); }

// Written out by hand because metadata is compared with json::same_value instead of the == used
// for the other members. A new member must be added here too, or two modules that differ in it
// would compare equal.
bool operator==(const PromptModule& a, const PromptModule& b) {
  return a.module_id == b.module_id && a.role == b.role && a.content == b.content &&
         a.mutable_ == b.mutable_ && a.candidate_field == b.candidate_field &&
         a.template_variables == b.template_variables && json::same_value(a.metadata, b.metadata);
}

const record::RecordSpec<TargetModule>& TargetModule::spec() {
  // A target without candidate_field still reads, with an empty text there; validate_for_gepa is
  // what refuses it.
  static const record::RecordSpec<TargetModule> spec{
      "TargetModule",
      record::UnknownFields::Ignore,
      {
          record::field("module_id", &TargetModule::module_id),
          record::defaulted("candidate_field", &TargetModule::candidate_field, std::string()),
          record::defaulted("objective", &TargetModule::objective, std::string()),
          record::defaulted("metadata", &TargetModule::metadata, record::JsonObjectCodec{},
                            Json::object()),
      },
      /*extra=*/nullptr,
      /*map_only=*/true};
  return spec;
}

Result<TargetModule> TargetModule::from_value(const Json& value) {
  return record::read_json_value<TargetModule>(value);
}

Json TargetModule::to_json() const { return record::write_record(*this); }

bool operator==(const TargetModule& a, const TargetModule& b) {
  return a.module_id == b.module_id && a.candidate_field == b.candidate_field &&
         a.objective == b.objective && json::same_value(a.metadata, b.metadata);
}

// ---- PromptProgram ----

const record::RecordSpec<PromptProgram>& PromptProgram::spec() {
  using ModulesCodec = record::VectorCodec<PromptModule, record::Codec<PromptModule>>;
  using TargetsCodec = record::VectorCodec<TargetModule, record::Codec<TargetModule>>;
  // All members have defaults, so an empty object reads as an empty program, which
  // validate_for_gepa then rejects at its version check. The seed goes through PayloadCodec, so a
  // seed value that is not a string already fails the read.
  static const record::RecordSpec<PromptProgram> spec{
      "PromptProgram",
      record::UnknownFields::Ignore,
      {
          record::defaulted("version", &PromptProgram::version, std::string()),
          record::defaulted("program_id", &PromptProgram::program_id, std::string()),
          record::defaulted("modules", &PromptProgram::modules, ModulesCodec{},
                            std::vector<PromptModule>()),
          record::defaulted("target_modules", &PromptProgram::target_modules, TargetsCodec{},
                            std::vector<TargetModule>()),
          record::defaulted("seed_candidate", &PromptProgram::seed_candidate, PayloadCodec{},
                            PromptCandidatePayload()),
          record::defaulted("rollout_overlay_schema", &PromptProgram::rollout_overlay_schema,
                            record::JsonObjectCodec{}, Json::object()),
          record::defaulted("metadata", &PromptProgram::metadata, record::JsonObjectCodec{},
                            Json::object()),
      },
      /*extra=*/nullptr,
      /*map_only=*/true};
  return spec;
}

Result<PromptProgram> PromptProgram::from_value(const Json& value) {
  return record::read_json_value<PromptProgram>(value);
}

Json PromptProgram::to_json() const { return record::write_record(*this); }

// Modules and targets are compared as sequences: the same modules in another order make a
// different program.
bool operator==(const PromptProgram& a, const PromptProgram& b) {
  return a.version == b.version && a.program_id == b.program_id && a.modules == b.modules &&
         a.target_modules == b.target_modules && a.seed_candidate == b.seed_candidate &&
         json::same_value(a.rollout_overlay_schema, b.rollout_overlay_schema) &&
         json::same_value(a.metadata, b.metadata);
}

// Keeps module order and repeats: two mutable modules that share the field "system" yield it
// twice. A mutable module with a blank field is skipped here, while validate_for_gepa reports it
// as an error.
std::vector<std::string> PromptProgram::mutable_field_ids() const {
  std::vector<std::string> ids;
  for (const auto& module : modules) {
    if (module.mutable_ && !is_blank(module.candidate_field)) ids.push_back(module.candidate_field);
  }
  return ids;
}

// Faults in the program's own structure come back as container errors; faults in the target list
// or the seed come back as config errors, even when the seed is the program's own.
Status PromptProgram::validate_for_gepa(
    const std::vector<std::string>& candidate_target_modules,
    const std::map<std::string, std::string>& seed_candidate) const {
  // Blanks around the version are tolerated, but the message shows the version as it was stored.
  if (text::trim_whitespace(version) != kPromptProgramVersion) {
    return OptimizerError::container(fmt::format("/program.version must be {}, got {}",
                                                 as_debug(kPromptProgramVersion), as_debug(version)));
  }
  if (is_blank(program_id)) return OptimizerError::container("/program.program_id is required");
  if (modules.empty()) {
    return OptimizerError::container("/program.modules must contain at least one module");
  }
  if (target_modules.empty()) {
    return OptimizerError::container("/program.target_modules must contain at least one target");
  }

  // Fields as stored: a stray blank makes a different field.
  std::set<std::string> mutable_fields;
  for (const auto& module : modules) {
    if (is_blank(module.module_id)) {
      return OptimizerError::container("/program.modules[].module_id is required");
    }
    // A fixed module needs a module_id but no candidate_field, and a field it does name stays out
    // of the set.
    if (!module.mutable_) continue;
    if (is_blank(module.candidate_field)) {
      return OptimizerError::container(fmt::format(
          "/program module {} is mutable but has no candidate_field", as_debug(module.module_id)));
    }
    mutable_fields.insert(module.candidate_field);
  }
  // Reached with an empty set only when no module is mutable, since a mutable one with a blank
  // field has already returned above.
  if (mutable_fields.empty()) {
    return OptimizerError::container(
        "/program must declare at least one mutable module with candidate_field");
  }

  for (const auto& target : target_modules) {
    if (is_blank(target.module_id)) {
      return OptimizerError::container("/program.target_modules[].module_id is required");
    }
    if (is_blank(target.candidate_field)) {
      return OptimizerError::container(fmt::format("/program target module {} has no candidate_field",
                                                   as_debug(target.module_id)));
    }
    // The link from target to module runs through candidate_field, so a target whose field belongs
    // only to fixed modules fails here.
    if (mutable_fields.count(target.candidate_field) == 0) {
      return OptimizerError::container(fmt::format(
          "/program target field {} is not declared as a mutable module candidate_field",
          as_debug(target.candidate_field)));
    }
  }

  // An empty list passes, as there is then no name to look up.
  for (const auto& field : candidate_target_modules) {
    if (mutable_fields.count(field) == 0) {
      return OptimizerError::config(fmt::format(
          "candidate.target_modules contains {}, but /program does not declare it as mutable",
          as_debug(field)));
    }
  }

  // The configured seed replaces the program's whole; the two never merge.
  const std::map<std::string, std::string>& seed =
      seed_candidate.empty() ? this->seed_candidate.fields : seed_candidate;
  // Fails only when both seeds are empty, because an empty configured seed falls back to the
  // program's.
  if (seed.empty()) {
    return OptimizerError::config(
        "seed candidate must be provided by [seed_candidate] or /program.seed_candidate");
  }
  // Checks the chosen seed alone: with a configured seed for "a", a program seed for "b" is not
  // looked at. The seed may leave out mutable fields, but those it names must be mutable and have
  // text that is not blank.
  for (const auto& [name, text] : seed) {
    if (mutable_fields.count(name) == 0) {
      return OptimizerError::config(fmt::format(
          "seed candidate field {} is not declared as mutable by /program", as_debug(name)));
    }
    if (is_blank(text)) {
      return OptimizerError::config(
          fmt::format("seed candidate field {} must be non-empty", as_debug(name)));
    }
  }

  const auto overlay_fields = rollout_overlay_schema.find("candidate_fields");
  // The list is optional: the names are checked only when candidate_fields is present and is an
  // array, and an empty array passes.
  if (overlay_fields != rollout_overlay_schema.end() && overlay_fields->is_array()) {
    for (const auto& element : *overlay_fields) {
      if (!element.is_string()) {
        return OptimizerError::container(
            "/program.rollout_overlay_schema.candidate_fields must be strings");
      }
      // Taking a string reference relies on the is_string test above; the reference avoids copying
      // the name.
      const auto& name = element.get_ref<const std::string&>();
      if (mutable_fields.count(name) == 0) {
        return OptimizerError::container(fmt::format(
            "/program.rollout_overlay_schema candidate field {} is not mutable", as_debug(name)));
      }
    }
  }
  return {};
}

// ---- CandidateOverlay ----

Json CandidateOverlay::to_json() const {
  Json out = Json::object();
  out["candidate"] = candidate.to_value();
  // Metadata that is not an object, such as null, is written as an empty object, so the output has
  // an object under this key in either case.
  out["metadata"] = metadata.is_object() ? metadata : Json::object();
  return out;
}

}  // namespace quarn_optimizer_platform::prompt_program
