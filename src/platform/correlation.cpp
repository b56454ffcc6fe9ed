/*
 * Reads, checks and writes the JSON form of the correlation envelope and of the subject nested in
 * it. Reading goes through one record spec per type and stops at the shape; the value rules run
 * only when a caller invokes validate on the envelope it got. Writing has two routes, a Json value
 * filled from the spec and a compact text appended by hand, so a new member has to go into the
 * spec and into write_compact alike. The byte readers view their input as text and hand it to the
 * text readers.
 */
#include "platform/correlation.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::correlation {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr std::size_t kDigestHexDigits = 64;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool non_empty_after_trimming(std::string_view value) {
  return !text::trim_whitespace(value).empty();
}

// The view shares the caller's bytes without copying them, so it must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// `"key":` followed by the quoted text.
void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  // No comma is written here; the callers place the separators between members.
  json::append_quoted(out, key);
  out.push_back(':');
  json::append_quoted(out, value);
}

}  // namespace

std::string default_schema_version() { return std::string(kCorrelationSchemaVersion); }

bool is_digest_form(std::string_view text) {
  // 7 prefix characters and 64 digits make 71. With the length settled first, both substr calls
  // start inside the text and the digit loop needs no count of its own.
  if (text.size() != kDigestPrefix.size() + kDigestHexDigits) return false;
  if (text.substr(0, kDigestPrefix.size()) != kDigestPrefix) return false;
  for (const char c : text.substr(kDigestPrefix.size())) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// ---- SubjectRef ----

const record::RecordSpec<SubjectRef>& SubjectRef::spec() {
  using S = SubjectRef;
  // Built on the first call and shared afterwards. With Refuse, a misspelt key is an error instead
  // of being dropped.
  static const record::RecordSpec<S> spec{
      "SubjectRef",
      record::UnknownFields::Refuse,
      {
          record::field("subject_kind", &S::subject_kind),
          record::field("subject_id", &S::subject_id),
          record::field("subject_content_digest", &S::subject_content_digest),
          record::field("parent_subject_id", &S::parent_subject_id),
      }};
  return spec;
}

Json SubjectRef::to_json() const {
  Json out = record::write_record(*this, spec());
  // The general record writer keeps a member for the absent parent, so it is taken out afterwards.
  if (!parent_subject_id) out.erase("parent_subject_id");
  return out;
}

void SubjectRef::write_compact(std::string& out) const {
  out.push_back('{');
  append_text_member(out, "subject_kind", subject_kind);
  out.push_back(',');
  append_text_member(out, "subject_id", subject_id);
  out.push_back(',');
  append_text_member(out, "subject_content_digest", subject_content_digest);
  if (parent_subject_id) {
    out.push_back(',');
    append_text_member(out, "parent_subject_id", *parent_subject_id);
  }
  out.push_back('}');
}

Result<SubjectRef> SubjectRef::from_json_text(std::string_view text) {
  return record::read_json_text(text, spec());
}

// ---- CorrelationEnvelope ----

Status CorrelationEnvelope::validate() const {
  // An envelope read without a tag already carries this one from the spec's default, while one
  // built in code starts with an empty tag and fails here unless it is set.
  if (schema_version != kCorrelationSchemaVersion) {
    return OptimizerError::config(fmt::format("correlation.schema_version must be {}, got {}",
                                              kCorrelationSchemaVersion,
                                              text::quoted_literal(schema_version)));
  }
  // Pointers spare copying the texts. Checking stops at the first failure, so the order here
  // decides which field the error names.
  const std::pair<std::string_view, const std::string*> identifiers[] = {
      {"experiment_id", &experiment_id},
      {"arm_id", &arm_id},
      {"block_id", &block_id},
      {"trial_id", &trial_id},
      {"subject.subject_kind", &subject.subject_kind},
      {"subject.subject_id", &subject.subject_id},
  };
  for (const auto& [name, value] : identifiers) {
    if (!non_empty_after_trimming(*value)) {
      return OptimizerError::config(fmt::format("correlation.{} must be a non-empty string", name));
    }
  }
  // These names carry their full path because the message below adds no prefix, unlike the one for
  // the identifiers.
  const std::pair<std::string_view, const std::string*> digests[] = {
      {"correlation.plan_digest", &plan_digest},
      {"correlation.subject.subject_content_digest", &subject.subject_content_digest},
  };
  for (const auto& [name, value] : digests) {
    if (!is_digest_form(*value)) {
      return OptimizerError::config(fmt::format("{} must be a sha256:<64 hex> digest, got {}",
                                                name, text::quoted_literal(*value)));
    }
  }
  return ok_status();
}

const record::RecordSpec<CorrelationEnvelope>& CorrelationEnvelope::spec() {
  using E = CorrelationEnvelope;
  // Only the schema version is given a default here. The subject is read and written through its
  // own Codec, which applies SubjectRef's spec.
  static const record::RecordSpec<E> spec{
      "CorrelationEnvelope",
      record::UnknownFields::Refuse,
      {
          record::defaulted("schema_version", &E::schema_version, default_schema_version()),
          record::field("experiment_id", &E::experiment_id),
          record::field("arm_id", &E::arm_id),
          record::field("block_id", &E::block_id),
          record::field("replicate", &E::replicate),
          record::field("trial_id", &E::trial_id),
          record::field("plan_digest", &E::plan_digest),
          record::field("subject", &E::subject),
          record::field("candidate_id", &E::candidate_id),
      }};
  return spec;
}

Json CorrelationEnvelope::to_json() const {
  Json out = record::write_record(*this, spec());
  if (!candidate_id) out.erase("candidate_id");
  return out;
}

void CorrelationEnvelope::write_compact(std::string& out) const {
  out.push_back('{');
  append_text_member(out, "schema_version", schema_version);
  out.push_back(',');
  append_text_member(out, "experiment_id", experiment_id);
  out.push_back(',');
  append_text_member(out, "arm_id", arm_id);
  out.push_back(',');
  append_text_member(out, "block_id", block_id);
  // The number goes in unquoted and brings the commas on both sides, as in
  // "block_id":"b","replicate":3,"trial_id":"t".
  out += fmt::format(",\"replicate\":{},", replicate);
  append_text_member(out, "trial_id", trial_id);
  out.push_back(',');
  append_text_member(out, "plan_digest", plan_digest);
  out += ",\"subject\":";
  subject.write_compact(out);
  if (candidate_id) {
    out.push_back(',');
    append_text_member(out, "candidate_id", *candidate_id);
  }
  out.push_back('}');
}

std::string CorrelationEnvelope::to_compact_text() const {
  std::string out;
  write_compact(out);
  return out;
}

Result<CorrelationEnvelope> CorrelationEnvelope::from_json_text(std::string_view text) {
  return record::read_json_text(text, spec());
}

Result<CorrelationEnvelope> CorrelationEnvelope::from_json_bytes(
    std::span<const std::uint8_t> bytes) {
  return from_json_text(as_text(bytes));
}

Result<std::optional<CorrelationEnvelope>> CorrelationEnvelope::optional_from_json_text(
    std::string_view text) {
  // The result has two layers: a failed read is an error, while a JSON null is a success holding
  // no envelope. Callers have to test both.
  auto source = record::json_text_source(text);
  return record::read_document(*source, record::Codec<std::optional<CorrelationEnvelope>>{});
}

Result<std::optional<CorrelationEnvelope>> CorrelationEnvelope::optional_from_json_bytes(
    std::span<const std::uint8_t> bytes) {
  return optional_from_json_text(as_text(bytes));
}

}  // namespace quarn_optimizer_platform::correlation
