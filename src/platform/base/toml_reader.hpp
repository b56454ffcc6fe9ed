#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::toml_reader {

// A byte range [start, end) of the document text.
using Span = error::TomlDecodeError::Span;

struct Entry;

// One value of a parsed TOML document with the byte range it was written at.
struct Node {
  enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

  Kind kind = Kind::Table;
  // Absent only for the root table.
  std::optional<Span> span;
  // The text of a string, or a date-time written as "1979-05-27T07:32:00Z".
  std::string text;
  std::int64_t integer = 0;
  double floating = 0.0;
  bool boolean = false;
  // A table written as "{ ... }".
  bool inline_table = false;
  std::vector<Node> elements;
  // Table keys in the order in which the document defines them.
  std::vector<Entry> entries;
};

struct Entry {
  std::string key;
  Span key_span;
  Node value;
};

struct Document {
  std::string text;
  Node root;
};

// Parses TOML 1.0 text. Syntax errors (a key defined twice, a table header
// repeated, malformed text) come back as TomlDecode errors positioned where
// the parser stopped.
Result<Document> parse_document(std::string_view text);

// The same value as JSON: strings, integers, floats, booleans, arrays and
// tables by kind; a float that is not finite becomes null and a date-time an
// object whose single key "$__toml_private_datetime" holds its text.
Json to_json(const Node& node);

// Record reading over a parsed document; the document must outlive the
// source. Failures are TomlDecode errors carrying the document text, the byte
// range of the offending key or value and the key path to it.
std::unique_ptr<record::DocumentSource> document_source(const Document& document);

// Parses `text` and reads its root table as a record.
template <class T>
Result<T> read_toml_text(std::string_view text, const record::RecordSpec<T>& spec) {
  QUARN_TRY(const Document document, parse_document(text));
  auto source = document_source(document);
  return record::read_record(*source, spec);
}

template <record::Record T>
Result<T> read_toml_text(std::string_view text) {
  return read_toml_text(text, T::spec());
}

}  // namespace quarn_optimizer_platform::toml_reader
