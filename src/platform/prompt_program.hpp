#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::prompt_program {

inline constexpr std::string_view kPromptProgramVersion = "prompt_program.v1";

// A candidate's prompt texts: candidate field name to text, sorted by name.
// Its JSON form is the flat object itself.
struct PromptCandidatePayload {
  std::map<std::string, std::string> fields;

  bool empty() const { return fields.empty(); }
  static Result<PromptCandidatePayload> from_value(const Json& value);
  Json to_value() const;
  friend bool operator==(const PromptCandidatePayload&, const PromptCandidatePayload&) = default;
};

struct PromptModule {
  std::string module_id;
  std::string role;
  std::string content;
  bool mutable_ = false;  // JSON key "mutable"
  std::string candidate_field;
  std::vector<std::string> template_variables;
  Json metadata = Json::object();

  static const record::RecordSpec<PromptModule>& spec();
  static Result<PromptModule> from_value(const Json& value);
  Json to_json() const;
  friend bool operator==(const PromptModule& a, const PromptModule& b);
};

struct TargetModule {
  std::string module_id;
  std::string candidate_field;
  std::string objective;
  Json metadata = Json::object();

  static const record::RecordSpec<TargetModule>& spec();
  static Result<TargetModule> from_value(const Json& value);
  Json to_json() const;
  friend bool operator==(const TargetModule& a, const TargetModule& b);
};

// The prompt program a task container publishes on "/program".
struct PromptProgram {
  std::string version;
  std::string program_id;
  std::vector<PromptModule> modules;
  std::vector<TargetModule> target_modules;
  PromptCandidatePayload seed_candidate;
  Json rollout_overlay_schema = Json::object();
  Json metadata = Json::object();

  static const record::RecordSpec<PromptProgram>& spec();
  // Every key is optional but a module's or target's `module_id`; unknown
  // keys are dropped; null is refused everywhere. Failures are Json errors.
  static Result<PromptProgram> from_value(const Json& value);
  Json to_json() const;

  // Candidate fields of the mutable modules, in module order, blanks left
  // out and duplicates kept.
  std::vector<std::string> mutable_field_ids() const;

  // Checks the program and the run's candidate settings before a GEPA run
  // uses them: program defects are Container errors, conflicts with the
  // configuration are Config errors; the first failed check is given.
  Status validate_for_gepa(const std::vector<std::string>& candidate_target_modules,
                           const std::map<std::string, std::string>& seed_candidate) const;

  friend bool operator==(const PromptProgram& a, const PromptProgram& b);
};

// Sent with every rollout request of a candidate; written, never read.
struct CandidateOverlay {
  PromptCandidatePayload candidate;
  Json metadata = Json::object();

  Json to_json() const;
};

}  // namespace quarn_optimizer_platform::prompt_program
