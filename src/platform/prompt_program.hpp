#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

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

// ---- Reading records that exist only in object form ----

// Reads like `record::read_record`, but refuses the positional array form:
// these records are only ever JSON objects, and anything else is an
// invalid-type error naming the record.
template <class T>
Result<T> read_object_record(record::ValueSource& source, const record::RecordSpec<T>& spec);

template <record::Record T>
Result<T> read_object_value(const Json& value) {
  auto source = record::json_value_source(value);
  auto read = read_object_record(*source, T::spec());
  if (!read.ok()) return read;
  QUARN_CHECK(source->finish());
  return read;
}

template <record::Record T>
Result<T> read_object_text(std::string_view text) {
  auto source = record::json_text_source(text);
  auto read = read_object_record(*source, T::spec());
  if (!read.ok()) return read;
  QUARN_CHECK(source->finish());
  return read;
}

// The codec of a nested object-only record.
template <record::Record T>
struct ObjectRecordCodec {
  std::string_view expected() const { return T::spec().name; }
  Result<T> read(record::ValueSource& source) const {
    return read_object_record(source, T::spec());
  }
  Json write(const T& value) const { return record::write_record(value); }
};

namespace detail {

// Forwards every read to `inner`, except that a record is read as a map.
class ObjectOnlySource final : public record::ValueSource {
 public:
  explicit ObjectOnlySource(record::ValueSource& inner) : inner_(inner) {}

  Result<bool> read_bool(std::string_view expected) override {
    return inner_.read_bool(expected);
  }
  Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max) override {
    return inner_.read_unsigned(expected, max);
  }
  Result<std::int64_t> read_signed(std::string_view expected, std::int64_t min,
                                   std::int64_t max) override {
    return inner_.read_signed(expected, min, max);
  }
  Result<double> read_float(std::string_view expected) override {
    return inner_.read_float(expected);
  }
  Result<std::string> read_string(std::string_view expected) override {
    return inner_.read_string(expected);
  }
  Result<Json> read_json() override { return inner_.read_json(); }
  Result<bool> take_null() override { return inner_.take_null(); }
  Status skip() override { return inner_.skip(); }
  Result<std::unique_ptr<record::MapAccess>> read_map(std::string_view expected) override {
    return inner_.read_map(expected);
  }
  Result<std::unique_ptr<record::SeqAccess>> read_seq(std::string_view expected) override {
    return inner_.read_seq(expected);
  }
  Result<RecordAccess> read_record(std::string_view record_name,
                                   std::string_view key_list) override {
    (void)key_list;
    QUARN_TRY(auto map, inner_.read_map(record_name));
    RecordAccess access;
    access.map = std::move(map);
    return access;
  }
  Result<std::string> read_variant(std::string_view enum_name,
                                   const std::vector<std::string_view>& members) override {
    return inner_.read_variant(enum_name, members);
  }
  OptimizerError error_here(std::string message) override {
    return inner_.error_here(std::move(message));
  }

 private:
  record::ValueSource& inner_;
};

}  // namespace detail

template <class T>
Result<T> read_object_record(record::ValueSource& source, const record::RecordSpec<T>& spec) {
  detail::ObjectOnlySource objects(source);
  return record::read_record(objects, spec);
}

}  // namespace quarn_optimizer_platform::prompt_program
