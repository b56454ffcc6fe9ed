#pragma once

// The experiment correlation envelope: which trial of an outside experiment a
// run is, carried by the run configuration, the service's run request, the
// run result and the run registry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::correlation {

inline constexpr std::string_view kCorrelationSchemaVersion = "quarn.correlation.v1";

// A new text holding "quarn.correlation.v1", the tag of an envelope read
// without `schema_version`.
std::string default_schema_version();

// "sha256:" in lower case followed by exactly 64 hex digits of either case.
bool is_digest_form(std::string_view text);

struct SubjectRef {
  std::string subject_kind;
  std::string subject_id;
  std::string subject_content_digest;
  std::optional<std::string> parent_subject_id;

  static const record::RecordSpec<SubjectRef>& spec();
  // An absent parent is left out, never written as null.
  Json to_json() const;
  void write_compact(std::string& out) const;
  static Result<SubjectRef> from_json_text(std::string_view text);
  friend bool operator==(const SubjectRef&, const SubjectRef&) = default;
};

struct CorrelationEnvelope {
  std::string schema_version;
  std::string experiment_id;
  std::string arm_id;
  std::string block_id;
  std::uint32_t replicate = 0;
  std::string trial_id;
  std::string plan_digest;
  SubjectRef subject;
  std::optional<std::string> candidate_id;

  // The value rules, checked only where an envelope is submitted; reading
  // never applies them. Fails with a configuration error.
  Status validate() const;

  // Keys and their reading rules, shared by the JSON and TOML readers.
  static const record::RecordSpec<CorrelationEnvelope>& spec();

  // Value form: keys in bytewise order; an absent candidate is left out.
  Json to_json() const;
  // Compact form appended to `out`: keys in declaration order, no blanks.
  void write_compact(std::string& out) const;
  std::string to_compact_text() const;

  static Result<CorrelationEnvelope> from_json_text(std::string_view text);
  static Result<CorrelationEnvelope> from_json_bytes(std::span<const std::uint8_t> bytes);
  // JSON null (blanks before it allowed) reads as no envelope.
  static Result<std::optional<CorrelationEnvelope>> optional_from_json_text(std::string_view text);
  static Result<std::optional<CorrelationEnvelope>> optional_from_json_bytes(
      std::span<const std::uint8_t> bytes);

  friend bool operator==(const CorrelationEnvelope&, const CorrelationEnvelope&) = default;
};

}  // namespace quarn_optimizer_platform::correlation

namespace quarn_optimizer_platform::record {

// The envelope and its subject leave absent optional ids out of their JSON
// value, unlike other records; containing records pick these writers up
// through their codecs.
template <>
struct Codec<correlation::SubjectRef> {
  std::string_view expected() const { return "SubjectRef"; }
  Result<correlation::SubjectRef> read(ValueSource& source) const {
    return read_record(source, correlation::SubjectRef::spec());
  }
  Json write(const correlation::SubjectRef& value) const { return value.to_json(); }
};

template <>
struct Codec<correlation::CorrelationEnvelope> {
  std::string_view expected() const { return "CorrelationEnvelope"; }
  Result<correlation::CorrelationEnvelope> read(ValueSource& source) const {
    return read_record(source, correlation::CorrelationEnvelope::spec());
  }
  Json write(const correlation::CorrelationEnvelope& value) const { return value.to_json(); }
};

}  // namespace quarn_optimizer_platform::record
