/*
 * Reads records from structured values and writes them back, driven by a table of field views
 * instead of code per record type. read_record_into pulls the fields from a ValueSource in map or
 * array form and fills gaps with defaults. On the way out, write_record_value builds a Json
 * object, while append_record_text_of writes text directly from a stored TextLayout and falls back
 * to the Json object where direct writing could differ. JsonValueSource, with its map and sequence
 * helpers, is the source for values already in memory. An error from a nested value gains its path
 * on the way up, as the levels it passes put their key or index in front.
 */
#include "platform/base/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::record {

// One name stands alone, two give "a or b", and three give "one of a, b, c", with the names in
// backquotes. An empty list gives an empty text, which is why the callers below handle that case
// first.
std::string name_list(const std::vector<std::string_view>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, name_list(keys));
}

std::string unknown_variant_message(std::string_view name,
                                    const std::vector<std::string_view>& members) {
  if (members.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(members));
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// Used where the kind is right but the value is not, such as a number out of range; a wrong kind
// goes to invalid_type_message.
std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

// Gives the "found" half of the messages above. Scalars show their value, while arrays and objects
// are named by kind only, so a large value does not flood the message.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::display_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + text::quoted_literal(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  // Reached only for a kind outside the listed ones; it keeps the function from ending without a
  // value.
  return "null";
}

Json Codec<double>::write(double value) const {
  // JSON has no form for infinities or NaN, so they are written as null.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

void append_float_text(std::string& out, double value) {
  // The text write_compact gives the value of Codec<double>::write.
  out += json::format_float(value);
}

void append_unsigned_text(std::string& out, std::uint64_t value) {
  // The largest unsigned 64-bit number has 20 digits, so the conversion cannot run out of room and
  // its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void append_signed_text(std::string& out, std::int64_t value) {
  // The longest case is the smallest signed 64-bit number, 19 digits and a sign, which also fits.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

namespace {

// Puts one segment in front of the path of a JSON error; failures of another kind pass through
// unchanged. A fault in element 2 of "items" first gets "[2]" and then "items" before it, so the
// path reads from the outside in.
OptimizerError json_read_through(OptimizerError failure, std::string segment) {
  const auto* json = failure.get_if<error::JsonKind>();
  if (json == nullptr) return failure;
  // A copy, because the error is reached through a pointer to const inside the failure.
  error::JsonError error = json->error;
  error.path.insert(error.path.begin(), std::move(segment));
  return OptimizerError::json(std::move(error));
}

}  // namespace

OptimizerError MapAccess::in_key(OptimizerError error, std::string_view key) {
  return json_read_through(std::move(error), std::string(key));
}

// The index counts from zero, and read_record_into passes the field's position in the table.
OptimizerError SeqAccess::in_element(OptimizerError error, std::size_t index) {
  return json_read_through(std::move(error), fmt::format("[{}]", index));
}

// ---- Records ----

namespace {

// The type-free entries of a field's closures (see FieldFunction): every
// reference argument is passed as a pointer.
Status read_field(const FieldView& field, ValueSource& source, void* record) {
  // The template arguments spell out the closure's signature with its references as pointers. The
  // types are erased, so the compiler cannot notice a record that does not belong to the view.
  return field.read->invoke<Status, void*, void*>(&source, record);
}

Json write_field(const FieldView& field, const void* record) {
  return field.write->invoke<Json, const void*>(record);
}

void set_field_default(const FieldView& field, void* record) {
  field.set_default->invoke<void, void*>(record);
}

bool left_out(const FieldView& field, const void* record) {
  // The closure is optional: a field without one is written whatever its value.
  return *field.leave_out && field.leave_out->invoke<bool, const void*>(record);
}

void write_field_text(const FieldView& field, std::string& out, const void* record) {
  field.write_text->invoke<void, void*, const void*>(&out, record);
}

// Works out once what does not depend on a record's values: the order of the keys, their quoted
// text and whether direct writing is possible at all.
std::unique_ptr<TextLayout> make_text_layout(const RecordView& view) {
  auto made = std::make_unique<TextLayout>();
  made->extra = view.extra != nullptr;
  made->names.reserve(view.field_count);
  for (std::size_t i = 0; i < view.field_count; ++i) {
    made->names.emplace_back(view.field_at(view.table, i).name);
  }
  const auto& names = made->names;
  // Holds field indices sorted by name, while names and keys stay in table order. Fields b and a,
  // in that order, give the order 1, 0.
  made->order.resize(view.field_count);
  for (std::size_t i = 0; i < view.field_count; ++i) made->order[i] = i;
  std::sort(made->order.begin(), made->order.end(),
            [&names](std::size_t left, std::size_t right) { return names[left] < names[right]; });
  // After sorting, equal names are neighbours, so one pass finds them. Writing directly would
  // print such a key twice, whereas in a Json object the later field replaces the earlier.
  for (std::size_t i = 1; i < made->order.size(); ++i) {
    if (names[made->order[i - 1]] == names[made->order[i]]) made->through_value = true;
  }
  // The extra member's keys differ from record to record and must be merged with the fields, which
  // a fixed layout cannot do.
  if (view.extra != nullptr) made->through_value = true;
  made->keys.reserve(view.field_count);
  // The keys are stored already quoted and with their colon, so writing a record just appends
  // them.
  for (const auto& name : names) {
    std::string key;
    json::append_quoted(key, name);
    key.push_back(':');
    made->keys.push_back(std::move(key));
  }
  return made;
}

// Compares the field count, the names in table order and the presence of an extra member, which
// together decide what make_text_layout produces.
bool laid_out_by(const RecordView& view, const TextLayout& made) {
  if (made.names.size() != view.field_count || made.extra != (view.extra != nullptr)) return false;
  for (std::size_t i = 0; i < view.field_count; ++i) {
    if (made.names[i] != view.field_at(view.table, i).name) return false;
  }
  return true;
}

}  // namespace

std::string RecordView::struct_name() const { return "struct " + std::string(name); }

// Gives views in table order and not copies, so the names must outlive the list.
std::vector<std::string_view> RecordView::keys() const {
  std::vector<std::string_view> out;
  out.reserve(field_count);
  for (std::size_t i = 0; i < field_count; ++i) out.push_back(field_at(table, i).name);
  return out;
}

// Returns field_count when the key is unknown, so callers must test for that before using the
// index. With equal names the first field wins.
std::size_t RecordView::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < field_count; ++i) {
    if (field_at(table, i).name == key) return i;
  }
  return field_count;
}

// Builds the layout on first use and keeps it. A kept layout that does not fit this view is left
// in place and a fresh one goes into scratch, so the returned reference may be valid only as long
// as the caller's scratch.
const TextLayout& RecordView::text_layout(std::unique_ptr<TextLayout>& scratch) const {
  const TextLayout* kept = layout->get();
  if (kept == nullptr) kept = layout->keep(make_text_layout(*this));
  if (laid_out_by(*this, *kept)) return *kept;
  scratch = make_text_layout(*this);
  return *scratch;
}

// Fills the record in place. After an error, fields read before it keep their new values, so the
// record must not be used as if it were complete.
Status read_record_into(ValueSource& source, const RecordView& view, void* record) {
  const std::string struct_name = view.struct_name();
  const auto keys = view.keys();
  ValueSource::RecordAccess access;
  // Such a record is asked for as a map, so a source holding an array refuses it; otherwise the
  // source chooses between the map and the array form.
  if (view.map_only) {
    QUARN_TRY(access.map, source.read_map(struct_name));
  } else {
    QUARN_TRY(access, source.read_record(struct_name, name_list(keys)));
  }
  Json* extra = view.extra != nullptr ? view.extra(view.table, record) : nullptr;
  // Starts from an empty object, so members left from earlier use of the record do not survive.
  if (extra != nullptr) *extra = Json::object();
  if (access.map) {
    MapAccess& map = *access.map;
    // One flag per field serves both to catch a repeated key and to find the fields that still
    // need a default.
    std::vector<bool> seen(view.field_count, false);
    while (true) {
      QUARN_TRY(auto key, map.next_key());
      if (!key) break;
      const std::size_t index = view.index_of(*key);
      if (index == view.field_count) {
        switch (view.unknown) {
          case UnknownFields::Refuse:
            return map.error_here(unknown_field_message(*key, keys));
          case UnknownFields::Ignore: {
            // The value of an ignored key is still stepped over, and a fault found while doing so
            // fails the whole read.
            auto skipped = map.value().skip();
            if (!skipped.ok()) return map.in_key(std::move(skipped).error(), *key);
            continue;
          }
          case UnknownFields::Keep: {
            // This mode needs a view with an extra member, since the value is stored through that
            // pointer. If an unknown key comes twice, the later value replaces the earlier, unlike
            // a repeated known key.
            auto value = map.value().read_json();
            if (!value.ok()) return map.in_key(std::move(value).error(), *key);
            (*extra)[*key] = std::move(value).value();
            continue;
          }
        }
      }
      // Checked before the value is read, so the first value is not overwritten.
      if (seen[index]) return map.error_here("duplicate field `" + *key + "`");
      seen[index] = true;
      auto status = read_field(view.field_at(view.table, index), map.value(), record);
      if (!status.ok()) return map.in_key(std::move(status).error(), *key);
    }
    // Defaults have to wait until the last key has been seen, because map keys may come in any
    // order. The first missing field in table order that has no default is the one reported.
    for (std::size_t i = 0; i < view.field_count; ++i) {
      if (seen[i]) continue;
      const FieldView field = view.field_at(view.table, i);
      if (!*field.set_default) {
        return map.error_here("missing field `" + std::string(field.name) + "`");
      }
      set_field_default(field, record);
    }
    return {};
  }
  // In array form the position alone decides which field an element belongs to, so changing the
  // order of the table changes what such documents mean.
  SeqAccess& seq = *access.seq;
  std::size_t read_count = 0;
  for (; read_count < view.field_count; ++read_count) {
    QUARN_TRY(bool more, seq.next());
    if (!more) break;
    auto status = read_field(view.field_at(view.table, read_count), seq.element(), record);
    if (!status.ok()) return seq.in_element(std::move(status).error(), read_count);
  }
  if (read_count < view.field_count) {
    // With four fields, one element and a default on field 1 only, field 1 gets its default and
    // the error then reports length 2.
    for (std::size_t i = read_count; i < view.field_count; ++i) {
      const FieldView field = view.field_at(view.table, i);
      // A field can have a default in map form and still be demanded in array form.
      if (!*field.set_default || field.array_form_required) {
        // Like the positional readers it mirrors, the length reported is the
        // position of the first required field that is missing.
        return seq.error_here(fmt::format("invalid length {}, expected {} with {} elements", i,
                                          struct_name, view.field_count));
      }
      set_field_default(field, record);
    }
    return {};
  }
  // The table has been filled, so what remains is for the source to refuse surplus elements. The
  // short case above has already seen the end and does not need this.
  return seq.finish_record(read_count);
}

// Lays down the extra members first and the fields over them, so a field wins over an extra member
// of the same name.
Json write_record_value(const void* record, const RecordView& view) {
  Json out = Json::object();
  if (view.extra != nullptr) {
    // The accessor takes a record it may change, hence the cast; here the result is only read.
    const Json& extra = *view.extra(view.table, const_cast<void*>(record));
    if (extra.is_object()) {
      for (const auto& [key, value] : extra.items()) out[key] = value;
    }
  }
  for (std::size_t i = 0; i < view.field_count; ++i) {
    const FieldView field = view.field_at(view.table, i);
    if (left_out(field, record)) {
      // Without this, an extra member with the name of a left-out field would show up in its
      // place.
      out.erase(std::string(field.name));
      continue;
    }
    out[std::string(field.name)] = write_field(field, record);
  }
  return out;
}

// Writes the members in name order without spaces: a record with b = 2 and a = 1 gives
// {"a":1,"b":2}.
void append_record_text_of(std::string& out, const void* record, const RecordView& view,
                           std::initializer_list<MemberText> member_texts) {
  // Must live until the end of the function, because the layout may be a reference into it.
  std::unique_ptr<TextLayout> scratch;
  const TextLayout& layout = view.text_layout(scratch);
  const auto given = [&member_texts](std::string_view name) -> const MemberText* {
    for (const auto& member : member_texts) {
      if (member.name == name) return &member;
    }
    return nullptr;
  };
  if (layout.through_value) {
    // The given texts are those of the members' values: the same text.
    json::append_compact(out, write_record_value(record, view));
    return;
  }
  out.push_back('{');
  // A flag and not the index decides about the comma, because the first fields in order may be
  // left out.
  bool first = true;
  for (const std::size_t index : layout.order) {
    const FieldView field = view.field_at(view.table, index);
    if (left_out(field, record)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(layout.keys[index]);
    // The cheapest source of text comes first: a text the caller already has, then the field's own
    // text writer, and last a Json value built and printed. The given text is appended as it
    // stands, so it must be valid JSON.
    if (const MemberText* member = given(field.name)) {
      out.append(member->text);
    } else if (*field.write_text) {
      write_field_text(field, out, record);
    } else {
      json::append_compact(out, write_field(field, record));
    }
  }
  out.push_back('}');
}

namespace {

// Reading from an in-memory value: the value's own kinds decide, and errors
// carry no position.
class JsonValueSource final : public DocumentSource {
 public:
  // Keeps a pointer and not a copy, so the value must outlive the source.
  explicit JsonValueSource(const Json* value) : value_(value) {}

  // Lets the map and sequence helpers below use one source for their members in turn.
  void reset(const Json* value) { value_ = value; }

  Result<bool> read_bool(std::string_view expected) override {
    if (value_->is_boolean()) return value_->get<bool>();
    return invalid_type(expected);
  }

  // With a maximum of 255, 200 passes, 256 and -1 are invalid values, and a string is an invalid
  // type.
  Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max) override {
    if (value_->is_number_unsigned()) {
      const auto number = value_->get<std::uint64_t>();
      if (number > max) return error_here(invalid_value_message(describe_json(*value_), expected));
      return number;
    }
    if (value_->is_number_integer()) {
      // Values built in memory hold small literals as signed integers.
      const auto number = value_->get<std::int64_t>();
      // The sign is tested before the cast, because -1 would otherwise turn into a huge unsigned
      // number.
      if (number >= 0 && static_cast<std::uint64_t>(number) <= max) {
        return static_cast<std::uint64_t>(number);
      }
      return error_here(invalid_value_message(describe_json(*value_), expected));
    }
    return invalid_type(expected);
  }

  Result<std::int64_t> read_signed(std::string_view expected, std::int64_t min,
                                   std::int64_t max) override {
    if (value_->is_number_unsigned()) {
      const auto number = value_->get<std::uint64_t>();
      // Compared as unsigned, before the cast: with the largest signed maximum, 2^63 is refused
      // here instead of turning negative.
      if (number > static_cast<std::uint64_t>(max)) {
        return error_here(invalid_value_message(describe_json(*value_), expected));
      }
      return static_cast<std::int64_t>(number);
    }
    if (value_->is_number_integer()) {
      const auto number = value_->get<std::int64_t>();
      if (number < min || number > max) {
        return error_here(invalid_value_message(describe_json(*value_), expected));
      }
      return number;
    }
    return invalid_type(expected);
  }

  Result<double> read_float(std::string_view expected) override {
    // Integers are accepted too, so 3 reads as 3.0; above 2^53 an integer may be rounded to the
    // nearest double.
    if (value_->is_number()) return value_->get<double>();
    return invalid_type(expected);
  }

  Result<std::string> read_string(std::string_view expected) override {
    if (value_->is_string()) return value_->get<std::string>();
    return invalid_type(expected);
  }

  Result<Json> read_json() override { return *value_; }

  // Only reports whether the value is null; in memory there is no input to move past.
  Result<bool> take_null() override { return value_->is_null(); }

  // Nothing to do, because the map helper has already moved on to the next member by itself.
  Status skip() override { return {}; }

  Result<std::unique_ptr<MapAccess>> read_map(std::string_view expected) override;
  Result<std::unique_ptr<SeqAccess>> read_seq(std::string_view expected) override;
  Result<RecordAccess> read_record(std::string_view record_name,
                                   std::string_view key_list) override;

  // Accepts a member name as a plain string or as an object with that name as its single key and
  // null as its value, so "fast" and {"fast": null} both give fast.
  Result<std::string> read_variant(std::string_view enum_name,
                                   const std::vector<std::string_view>& members) override {
    (void)enum_name;
    const auto checked = [&](const std::string& name) -> Result<std::string> {
      for (const std::string_view member : members) {
        if (member == name) return name;
      }
      return error_here(unknown_variant_message(name, members));
    };
    if (value_->is_string()) return checked(value_->get<std::string>());
    if (value_->is_object()) {
      // Checked before the first member is looked at, so an empty object is refused and not
      // dereferenced.
      if (value_->size() != 1) {
        return error_here(invalid_value_message("map", "map with a single key"));
      }
      const auto member = value_->begin();
      QUARN_TRY(std::string name, checked(member.key()));
      if (!member->is_null()) {
        return error_here(invalid_type_message(describe_json(*member), "unit"));
      }
      return name;
    }
    return invalid_type("string or map");
  }

  OptimizerError error_here(std::string message) override {
    return OptimizerError::json(std::move(message));
  }

  // A value in memory has no text after it that would have to be checked.
  Status finish() override { return {}; }

 private:
  OptimizerError invalid_type(std::string_view expected) {
    return error_here(invalid_type_message(describe_json(*value_), expected));
  }

  const Json* value_;
};

class JsonValueMap final : public MapAccess {
 public:
  // The source starts without a value, so value() may be read from only after next_key has given a
  // key.
  explicit JsonValueMap(const Json& object)
      : object_(object), next_(object.begin()), current_(nullptr) {}

  Result<std::optional<std::string>> next_key() override {
    if (next_ == object_.end()) return std::optional<std::string>();
    // Points at the member inside the object and not at the iterator, so advancing the iterator
    // below leaves it valid. The next call redirects the same source, so a member has to be read
    // before that.
    current_.reset(&next_.value());
    std::string key = next_.key();
    ++next_;
    return std::optional<std::string>(std::move(key));
  }
  ValueSource& value() override { return current_; }
  OptimizerError error_here(std::string message) override {
    return OptimizerError::json(std::move(message));
  }

 private:
  const Json& object_;
  Json::const_iterator next_;
  JsonValueSource current_;
};

class JsonValueSeq final : public SeqAccess {
 public:
  explicit JsonValueSeq(const Json& array) : array_(array), current_(nullptr) {}

  Result<bool> next() override {
    if (index_ >= array_.size()) return false;
    // As with the map, the one source is redirected here, so an element has to be read before the
    // next call.
    current_.reset(&array_[index_]);
    ++index_;
    return true;
  }
  ValueSource& element() override { return current_; }
  // An array of 3 for a record of 2 fields is refused, and the message reports the full length, 3.
  Status finish_record(std::size_t fields_read) override {
    if (array_.size() > fields_read) {
      return error_here(fmt::format("invalid length {}, expected fewer elements in array",
                                    array_.size()));
    }
    return {};
  }
  OptimizerError error_here(std::string message) override {
    return OptimizerError::json(std::move(message));
  }

 private:
  const Json& array_;
  std::size_t index_ = 0;
  JsonValueSource current_;
};

Result<std::unique_ptr<MapAccess>> JsonValueSource::read_map(std::string_view expected) {
  if (!value_->is_object()) return invalid_type(expected);
  // The helper refers to the Json object and not to this source, so resetting the source later
  // does not disturb it.
  return std::unique_ptr<MapAccess>(std::make_unique<JsonValueMap>(*value_));
}

Result<std::unique_ptr<SeqAccess>> JsonValueSource::read_seq(std::string_view expected) {
  if (!value_->is_array()) return invalid_type(expected);
  return std::unique_ptr<SeqAccess>(std::make_unique<JsonValueSeq>(*value_));
}

// Sets either the map or the sequence, and read_record_into relies on having one of the two. The
// key list is not needed, because the error names just the record.
Result<ValueSource::RecordAccess> JsonValueSource::read_record(std::string_view record_name,
                                                               std::string_view key_list) {
  (void)key_list;
  RecordAccess access;
  if (value_->is_object()) {
    access.map = std::make_unique<JsonValueMap>(*value_);
  } else if (value_->is_array()) {
    access.seq = std::make_unique<JsonValueSeq>(*value_);
  } else {
    return invalid_type(record_name);
  }
  return access;
}

}  // namespace

// Stores the address of the value, so the caller must keep it alive and must not pass a temporary
// that ends before the reading does.
std::unique_ptr<DocumentSource> json_value_source(const Json& value) {
  return std::make_unique<JsonValueSource>(&value);
}

}  // namespace quarn_optimizer_platform::record
