/*
 * Parses TOML text with toml++ into a tree of nodes that carry byte spans, then serves that tree
 * to record readers through the record::DocumentSource interface. parse_document maps the parser's
 * line and column positions to offsets and copies the toml++ tree into the document's own nodes. A
 * NodeSource reads one node at a time; for a table or array it hands out a TableMap or ArraySeq,
 * which steps through the children by pointing one inner NodeSource at the next child. These
 * readers hold references into the Document, so it must outlive them and stay in place. Failures
 * go through decode_error with a span where one is known, and collect their key path on the way
 * out through in_key.
 */
#include "platform/base/toml_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::toml_reader {
namespace {

// The key under which a date-time stands when it is read as a table.
constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

// Turns the parser's positions (line from 1, column in characters from 1, a
// byte order mark not counted) into byte offsets of the text. The byte offset
// of every character is tabled once, so a position costs the same on a line
// of any length (a 300 KB line of array elements would otherwise be walked
// again from its start for every element).
class PositionIndex {
 public:
  // Builds both tables in one pass. For "a\nbc" character_offsets_ becomes 0, 1, 2, 3, 4 and
  // line_first_ becomes 0, 2, the entries 1 and 4 being the line ends.
  explicit PositionIndex(std::string_view text) {
    // Offsets still count from the first byte of the text, so a leading mark is stepped over but
    // its 3 bytes stay in every offset.
    std::size_t index = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    line_first_.push_back(0);
    for (;;) {
      while (index < text.size() && text[index] != '\n') {
        character_offsets_.push_back(index);
        text::decode_utf8(text, index);
      }
      // Each line's last entry is where it ends, for columns past its end.
      character_offsets_.push_back(index);
      // The check comes after the end entry is stored, so even an empty text or an empty last line
      // has one entry, which offset() relies on.
      if (index >= text.size()) break;
      ++index;
      line_first_.push_back(character_offsets_.size());
    }
  }

  std::size_t offset(const toml::source_position& position) const {
    if (position.line == 0) return 0;
    const std::size_t line = std::min<std::size_t>(position.line, line_first_.size()) - 1;
    const std::size_t first = line_first_[line];
    // The entry just before the next line's first one is this line's end; the last line has no
    // successor and uses the table's last entry.
    const std::size_t end =
        (line + 1 < line_first_.size() ? line_first_[line + 1] : character_offsets_.size()) - 1;
    const std::size_t column = position.column == 0 ? 0 : position.column - 1;
    return character_offsets_[first + std::min(column, end - first)];
  }

  // The end is raised to the start when it would lie before it, so the length of a span cannot be
  // negative.
  Span span(const toml::source_region& region) const {
    const std::size_t start = offset(region.begin);
    return Span{start, std::max(start, offset(region.end))};
  }

 private:
  // Index into character_offsets_ of each line's first character.
  std::vector<std::size_t> line_first_;
  std::vector<std::size_t> character_offsets_;
};

std::string date_text(const toml::date& date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year),
                     static_cast<int>(date.month), static_cast<int>(date.day));
}

// Seconds are written even when zero, the fraction only when it is not. 500000000 ns gives ".5"
// and 1000 ns gives ".000001".
std::string time_text(const toml::time& time) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", static_cast<int>(time.hour),
                                static_cast<int>(time.minute), static_cast<int>(time.second));
  if (time.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros that carry the value. The stripping loop ends
    // because a nonzero number has a digit other than 0.
    std::string fraction = fmt::format("{:09}", time.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

// "Z" when the document wrote the offset so; toml++ keeps only the minutes.
std::string offset_text(const toml::time_offset& offset, bool written_as_z) {
  if (written_as_z) return "Z";
  // The sign is written separately, so hours and minutes are taken from the absolute value: -330
  // gives "-05:30".
  const int minutes = std::abs(static_cast<int>(offset.minutes));
  return fmt::format("{}{:02}:{:02}", offset.minutes < 0 ? '-' : '+', minutes / 60,
                     minutes % 60);
}

// Tables and arrays may nest this many levels below the root, as in JSON
// documents; dotted keys of thousands of segments would otherwise nest as
// deep and exhaust the stack of every recursive walk over the tree.
constexpr std::size_t kMaxDepth = 127;

// Where nesting first went past kMaxDepth. Once set, it stops every build_node call still running,
// and parse_document reports it in place of the partial tree.
struct TooDeep {
  Span span;
};

// Copies one toml++ value and all below it. The root has depth 0, so depth 127 is still accepted
// and 128 refused. The text is needed only to see how a date-time's offset was written.
Node build_node(const toml::node& value, const PositionIndex& index, std::string_view text,
                std::size_t depth, std::optional<TooDeep>& too_deep) {
  Node node;
  node.span = index.span(value.source());
  if (too_deep) return node;
  // Reached for arrays and tables inside arrays, which have no key to point at; members of tables
  // are caught in the loop below, at their key.
  if ((value.is_table() || value.is_array()) && depth > kMaxDepth) {
    too_deep = TooDeep{*node.span};
    return node;
  }
  switch (value.type()) {
    case toml::node_type::table: {
      const toml::table& table = *value.as_table();
      node.kind = Node::Kind::Table;
      node.inline_table = table.is_inline();
      bool implicit = false;
      for (const auto& [key, member] : table) {
        // A table that only a deeper header such as [a.b] brings into being
        // shares that header's region; it stands nowhere of its own, so its
        // failures are placed at its key.
        if (!node.inline_table && member.is_table() && !member.as_table()->is_inline() &&
            index.span(member.source()).start == node.span->start) {
          implicit = true;
        }
        if (too_deep) break;
        const Span key_span = index.span(key.source());
        // Checked before recursing so that the failure is placed at the key instead of the
        // member's own region.
        if (depth + 1 > kMaxDepth && (member.is_table() || member.is_array())) {
          too_deep = TooDeep{key_span};
          break;
        }
        node.entries.push_back(Entry{std::string(key.str()), key_span,
                                     build_node(member, index, text, depth + 1, too_deep)});
      }
      // Cleared only after the loop, because the comparison with each member's start needs this
      // table's span. NodeSource then falls back to the key's span.
      if (implicit) node.span.reset();
      // toml++ keeps keys sorted; the document's order is where they were written.
      std::stable_sort(node.entries.begin(), node.entries.end(),
                       [](const Entry& left, const Entry& right) {
                         return left.key_span.start < right.key_span.start;
                       });
      break;
    }
    case toml::node_type::array:
      node.kind = Node::Kind::Array;
      for (const toml::node& element : *value.as_array()) {
        // Leaves the remaining elements unbuilt once the limit is hit, since the whole tree is
        // dropped anyway.
        if (too_deep) break;
        node.elements.push_back(build_node(element, index, text, depth + 1, too_deep));
      }
      break;
    case toml::node_type::string:
      node.kind = Node::Kind::String;
      node.text = value.as_string()->get();
      break;
    case toml::node_type::integer:
      node.kind = Node::Kind::Integer;
      node.integer = value.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      node.kind = Node::Kind::Float;
      node.floating = value.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      node.kind = Node::Kind::Boolean;
      node.boolean = value.as_boolean()->get();
      break;
    case toml::node_type::date:
      node.kind = Node::Kind::DateTime;
      node.text = date_text(value.as_date()->get());
      break;
    case toml::node_type::time:
      node.kind = Node::Kind::DateTime;
      node.text = time_text(value.as_time()->get());
      break;
    case toml::node_type::date_time: {
      const toml::date_time& date_time = value.as_date_time()->get();
      node.kind = Node::Kind::DateTime;
      node.text = date_text(date_time.date) + "T" + time_text(date_time.time);
      if (date_time.offset) {
        // Looks at the last byte of the value in the text. The test for a non-empty span keeps end
        // - 1 from wrapping when the end is 0.
        const bool written_as_z = node.span->end > node.span->start &&
                                  (text[node.span->end - 1] == 'Z' || text[node.span->end - 1] == 'z');
        node.text += offset_text(*date_time.offset, written_as_z);
      }
      break;
    }
    case toml::node_type::none:
      break;
  }
  return node;
}

// Common exit for failures in this reader. The error takes the document's text along with the
// span, and the key path starts empty for TableMap::in_key to fill.
OptimizerError decode_error(const Document& document, std::string message,
                            std::optional<Span> span) {
  return OptimizerError::toml_decode(
      error::TomlDecodeError{std::move(message), span, document.text, {}});
}

// The found value of "invalid type" and "invalid value" messages.
std::string describe(const Node& node) {
  // Floats are handled here and not through to_json, which would turn nan and infinities into
  // null. A date-time counts as a map because read_map presents it as a table with one key.
  switch (node.kind) {
    case Node::Kind::Float:
      return "floating point `" + json::display_float(node.floating) + "`";
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Table:
    case Node::Kind::DateTime: return "map";
    default: break;
  }
  return record::describe_json(to_json(node));
}

// The kind of a value in the enumeration form's messages.
std::string_view type_name(const Node& node) {
  switch (node.kind) {
    case Node::Kind::String: return "string";
    case Node::Kind::Integer: return "integer";
    case Node::Kind::Float: return "float";
    case Node::Kind::Boolean: return "boolean";
    case Node::Kind::DateTime: return "datetime";
    case Node::Kind::Array: return "array";
    case Node::Kind::Table: break;
  }
  // A table in braces and one under a header have the same kind, so only the inline flag tells
  // them apart.
  return node.inline_table ? "inline table" : "table";
}

// Reads a single node without consuming it, so moving on is the task of the TableMap or ArraySeq
// that owns the source. It does not own the document or the node.
class NodeSource final : public record::DocumentSource {
 public:
  // `fallback` positions failures of a value that has no span of its own.
  NodeSource(const Document& document, const Node* node, std::optional<Span> fallback)
      : document_(document), node_(node), fallback_(fallback) {}

  // Lets a map or sequence reuse one source for all its children. A reference obtained earlier
  // from value() or element() therefore reads the new node after this call.
  void reset(const Node* node, std::optional<Span> fallback) {
    node_ = node;
    fallback_ = fallback;
  }

  Result<bool> read_bool(std::string_view expected) override {
    if (node_->kind == Node::Kind::Boolean) return node_->boolean;
    return invalid_type(expected);
  }

  Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max) override {
    if (node_->kind != Node::Kind::Integer) return invalid_type(expected);
    // The sign is tested before the cast: -1 would become 18446744073709551615 and pass when max
    // is the largest 64-bit value. Both ends of the range are accepted.
    if (node_->integer < 0 || static_cast<std::uint64_t>(node_->integer) > max) {
      return invalid_value(expected);
    }
    return static_cast<std::uint64_t>(node_->integer);
  }

  Result<std::int64_t> read_signed(std::string_view expected, std::int64_t min,
                                   std::int64_t max) override {
    if (node_->kind != Node::Kind::Integer) return invalid_type(expected);
    if (node_->integer < min || node_->integer > max) return invalid_value(expected);
    return node_->integer;
  }

  Result<double> read_float(std::string_view expected) override {
    if (node_->kind == Node::Kind::Float) return node_->floating;
    // An integer is accepted where a float is wanted, so "3" reads as 3.0; magnitudes above 2^53
    // may be rounded.
    if (node_->kind == Node::Kind::Integer) return static_cast<double>(node_->integer);
    return invalid_type(expected);
  }

  Result<std::string> read_string(std::string_view expected) override {
    // Tests the kind and not just the text, because date-times also keep their written form in
    // text but are not accepted as strings.
    if (node_->kind == Node::Kind::String) return node_->text;
    return invalid_type(expected);
  }

  Result<Json> read_json() override { return to_json(*node_); }

  // TOML has no null: an optional value is absent only by its key being absent.
  Result<bool> take_null() override { return false; }

  // Nothing has to be consumed to pass over a value, as the tree is already built and the owner
  // advances by index.
  Status skip() override { return ok_status(); }

  // These three are defined further down because they create TableMap and ArraySeq, which hold a
  // NodeSource by value and so need this class to be complete first.
  Result<std::unique_ptr<record::MapAccess>> read_map(std::string_view expected) override;
  Result<std::unique_ptr<record::SeqAccess>> read_seq(std::string_view expected) override;
  Result<RecordAccess> read_record(std::string_view record_name,
                                   std::string_view key_list) override;

  // A string, or a table whose one key is the member name and whose value is
  // an empty table or array.
  // The name is judged before the value under it, at the name's own position.
  Result<std::string> read_variant(std::string_view enum_name,
                                   const std::vector<std::string_view>& members) override {
    (void)enum_name;
    // Names are compared exactly, including case. With members "fast" and "slow", both "fast" and
    // { fast = {} } return "fast".
    const auto is_member = [&](const std::string& name) {
      return std::find(members.begin(), members.end(), name) != members.end();
    };
    if (node_->kind == Node::Kind::String) {
      if (!is_member(node_->text)) {
        return error_here(record::unknown_variant_message(node_->text, members));
      }
      return node_->text;
    }
    if (node_->kind != Node::Kind::Table) return error_here("wanted string or table");
    if (node_->entries.empty()) return error_here("wanted exactly 1 element, found 0 elements");
    if (node_->entries.size() > 1) {
      return error_here("wanted exactly 1 element, more than 1 element");
    }
    // Exactly one entry is left at this point, so front() is valid.
    const Entry& member = node_->entries.front();
    if (!is_member(member.key)) {
      return decode_error(document_, record::unknown_variant_message(member.key, members),
                          member.key_span);
    }
    // The value under the name must be empty, since only the name is returned and any content
    // would be lost without notice.
    const Node& unit = member.value;
    if (unit.kind == Node::Kind::Table) {
      if (!unit.entries.empty()) return decode_error(document_, "expected empty table", unit.span);
    } else if (unit.kind == Node::Kind::Array) {
      if (!unit.elements.empty()) return decode_error(document_, "expected empty array", unit.span);
    } else {
      return decode_error(document_, fmt::format("expected table, found {}", type_name(unit)),
                          unit.span);
    }
    return member.key;
  }

  OptimizerError error_here(std::string message) override {
    return decode_error(document_, std::move(message), position());
  }

  // There is no trailing input to check: toml::parse has either read the whole text or thrown.
  Status finish() override { return ok_status(); }

 private:
  // A table that exists only through a deeper header has no span, so the fallback, usually its
  // key, is used. For the root both are absent and the failure has no position.
  std::optional<Span> position() const { return node_->span ? node_->span : fallback_; }

  OptimizerError invalid_type(std::string_view expected) {
    return error_here(record::invalid_type_message(describe(*node_), expected));
  }
  OptimizerError invalid_value(std::string_view expected) {
    return error_here(record::invalid_value_message(describe(*node_), expected));
  }

  const Document& document_;
  const Node* node_;
  std::optional<Span> fallback_;
};

// Walks the entries in the order of the node's vector, which build_node sorted by place in the
// document. next_key() must return a key before value() is read, because the inner source starts
// with a null node.
class TableMap final : public record::MapAccess {
 public:
  // `position` is where the table stands: its own span, else its key's.
  TableMap(const Document& document, const std::vector<Entry>& entries,
           std::optional<Span> position)
      : document_(document), entries_(&entries), position_(position),
        value_(document, nullptr, std::nullopt) {}

  // A date-time read as a table: one key whose value is the date-time's text.
  TableMap(const Document& document, const Node& date_time)
      : document_(document),
        entries_(&own_entries_),
        position_(date_time.span),
        value_(document, nullptr, std::nullopt) {
    // Built as an ordinary string node carrying the date-time's span, so next_key() and value()
    // need no special case for it.
    Node text;
    text.kind = Node::Kind::String;
    text.span = date_time.span;
    text.text = date_time.text;
    // The span can be dereferenced because build_node gives every node one and clears it only for
    // tables.
    own_entries_.push_back(Entry{std::string(kDateTimeKey), *date_time.span, std::move(text)});
  }

  Result<std::optional<std::string>> next_key() override {
    if (next_ == entries_->size()) {
      // With no current key, a later error_here, such as one for a missing key, points at the
      // table instead of the last key read.
      current_ = nullptr;
      return std::optional<std::string>();
    }
    current_ = &(*entries_)[next_++];
    // The key's span becomes the fallback, so a value without a span of its own is reported at its
    // key.
    value_.reset(&current_->value, current_->key_span);
    return std::optional<std::string>(current_->key);
  }

  record::ValueSource& value() override { return value_; }

  OptimizerError error_here(std::string message) override {
    return decode_error(document_, std::move(message),
                        current_ ? std::optional<Span>(current_->key_span) : position_);
  }

  // Inserts at the front, so a failure passed outward from inner to outer map ends with the path
  // in document order: "port" first, then "server", gives server, port. Failures of another kind
  // pass through unchanged.
  OptimizerError in_key(OptimizerError failure, std::string_view key) override {
    const auto* decode = failure.get_if<error::TomlDecodeKind>();
    if (decode == nullptr) return failure;
    error::TomlDecodeError error = decode->error;
    error.key_path.insert(error.key_path.begin(), std::string(key));
    return OptimizerError::toml_decode(std::move(error));
  }

 private:
  const Document& document_;
  // Filled only for a date-time, when entries_ points at this member. A copied TableMap would
  // still point at the original's vector, so an instance must stay where it was created.
  std::vector<Entry> own_entries_;
  const std::vector<Entry>* entries_;
  std::optional<Span> position_;
  std::size_t next_ = 0;
  const Entry* current_ = nullptr;
  NodeSource value_;
};

// Steps through an array's elements in order. next() must return true before element() is read, as
// the inner source has no node until then.
class ArraySeq final : public record::SeqAccess {
 public:
  ArraySeq(const Document& document, const Node& array)
      : document_(document), array_(array), element_(document, nullptr, std::nullopt) {}

  Result<bool> next() override {
    if (next_ == array_.elements.size()) return false;
    const Node& element = array_.elements[next_++];
    // An element without a span of its own is reported at the whole array.
    element_.reset(&element, array_.span);
    return true;
  }

  record::ValueSource& element() override { return element_; }

  // Elements beyond the record's keys are not read.
  Status finish_record(std::size_t fields_read) override {
    (void)fields_read;
    return ok_status();
  }

  OptimizerError error_here(std::string message) override {
    return decode_error(document_, std::move(message), array_.span);
  }

 private:
  const Document& document_;
  const Node& array_;
  std::size_t next_ = 0;
  NodeSource element_;
};

// Passes position() on, so that a table without a span keeps the fallback this source was given.
Result<std::unique_ptr<record::MapAccess>> NodeSource::read_map(std::string_view expected) {
  if (node_->kind == Node::Kind::Table) {
    return std::unique_ptr<record::MapAccess>(
        std::make_unique<TableMap>(document_, node_->entries, position()));
  }
  if (node_->kind == Node::Kind::DateTime) {
    return std::unique_ptr<record::MapAccess>(std::make_unique<TableMap>(document_, *node_));
  }
  return invalid_type(expected);
}

Result<std::unique_ptr<record::SeqAccess>> NodeSource::read_seq(std::string_view expected) {
  if (node_->kind != Node::Kind::Array) return invalid_type(expected);
  return std::unique_ptr<record::SeqAccess>(std::make_unique<ArraySeq>(document_, *node_));
}

// A record may be written as an array, its fields then taken by position, or as a table read by
// key. Any other kind fails in read_map, with the record's name as the expected text.
Result<record::ValueSource::RecordAccess> NodeSource::read_record(std::string_view record_name,
                                                                  std::string_view key_list) {
  (void)key_list;
  RecordAccess access;
  if (node_->kind == Node::Kind::Array) {
    access.seq = std::make_unique<ArraySeq>(document_, *node_);
    return access;
  }
  QUARN_TRY(access.map, read_map(record_name));
  return access;
}

}  // namespace

// Parses the document's own copy of the text, so every span refers to the text that is kept and
// shown in errors. A syntax failure or too deep nesting yields an error, not a partial document.
Result<Document> parse_document(std::string_view text) {
  Document document;
  document.text = std::string(text);
  const PositionIndex index(document.text);
  try {
    // The toml++ tree lives only inside this block; build_node has copied what is needed into
    // nodes by the time it is destroyed.
    const toml::table root = toml::parse(std::string_view(document.text));
    std::optional<TooDeep> too_deep;
    document.root = build_node(root, index, document.text, 0, too_deep);
    if (too_deep) {
      document.root = Node();
      return decode_error(document, "recursion limit exceeded", too_deep->span);
    }
  } catch (const toml::parse_error& failure) {
    const std::size_t start = index.offset(failure.source().begin);
    // Marks a single byte at the failure. At the end of the text the clamp leaves an empty span:
    // start 10 in a 10-byte text gives 10 to 10.
    const Span span{start, std::min(start + 1, document.text.size())};
    return decode_error(document, std::string(failure.description()), span);
  }
  // The root table stands nowhere: its failures are shown with the key path.
  document.root.span.reset();
  return document;
}

// Recurses through the tree, with the depth bounded by kMaxDepth when the node comes from
// parse_document.
Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::String: return node.text;
    case Node::Kind::Integer:
      // Non-negative values are passed as unsigned and only negative ones as signed; the cast
      // cannot change a value here.
      if (node.integer >= 0) return static_cast<std::uint64_t>(node.integer);
      return node.integer;
    case Node::Kind::Float:
      // JSON has no number for nan or the infinities, so they become null.
      if (!std::isfinite(node.floating)) return nullptr;
      return node.floating;
    case Node::Kind::Boolean: return node.boolean;
    // Gives the same one-key shape that read_map shows for a date-time, so both ways of reading
    // agree.
    case Node::Kind::DateTime: {
      Json out = Json::object();
      out[std::string(kDateTimeKey)] = node.text;
      return out;
    }
    case Node::Kind::Array: {
      Json out = Json::array();
      for (const Node& element : node.elements) out.push_back(to_json(element));
      return out;
    }
    case Node::Kind::Table: break;
  }
  Json out = Json::object();
  for (const Entry& entry : node.entries) out[entry.key] = to_json(entry.value);
  return out;
}

// The source refers to the given document without copying it, so the document must neither be
// destroyed nor moved while the source is in use. The root gets no fallback, as no key stands
// above it.
std::unique_ptr<record::DocumentSource> document_source(const Document& document) {
  return std::make_unique<NodeSource>(document, &document.root, std::nullopt);
}

}  // namespace quarn_optimizer_platform::toml_reader
