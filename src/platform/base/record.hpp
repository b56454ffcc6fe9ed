#pragma once

// Declarative record reading and writing.
//
// A record is a plain struct plus one field table (`RecordSpec<T>`). The table
// drives the reader for every source (JSON text, an in-memory JSON value, a
// TOML table), in object form and in positional array form, and the writer
// to a JSON value. Sources differ only in how they find values and where
// their errors stand; the rules of reading (unknown, repeated and missing
// keys, defaults, null for optional values) live here once.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::record {

class MapAccess;
class SeqAccess;

// One value at the source's current position. Every read consumes the value,
// also when it fails; errors are positioned by the source (JSON text: where
// the reader stands; TOML: the value's span; in-memory values: no position).
class ValueSource {
 public:
  virtual ~ValueSource() = default;

  // `expected` names what the caller takes ("a string", "u64", "struct X"),
  // for "invalid type: {}, expected {}" and "invalid value: {}, expected {}".
  virtual Result<bool> read_bool(std::string_view expected) = 0;
  // Integers out of the range [min, max] fail with "invalid value".
  virtual Result<std::uint64_t> read_unsigned(std::string_view expected,
                                              std::uint64_t max = UINT64_MAX) = 0;
  virtual Result<std::int64_t> read_signed(std::string_view expected,
                                           std::int64_t min = INT64_MIN,
                                           std::int64_t max = INT64_MAX) = 0;
  // Any number; an integer becomes the nearest float.
  virtual Result<double> read_float(std::string_view expected) = 0;
  virtual Result<std::string> read_string(std::string_view expected) = 0;
  // A free JSON value (extra keys, metadata).
  virtual Result<Json> read_json() = 0;
  // Consumes a null and answers true, or leaves any other value unread.
  virtual Result<bool> take_null() = 0;
  virtual Status skip() = 0;

  virtual Result<std::unique_ptr<MapAccess>> read_map(std::string_view expected) = 0;
  virtual Result<std::unique_ptr<SeqAccess>> read_seq(std::string_view expected) = 0;

  // A record value: an object (map form) or an array (positional form); the
  // source refuses every other kind as "invalid type: …, expected {record_name}".
  struct RecordAccess {
    std::unique_ptr<MapAccess> map;
    std::unique_ptr<SeqAccess> seq;
  };
  virtual Result<RecordAccess> read_record(std::string_view record_name,
                                           std::string_view key_list) = 0;

  // The member name of an enumeration value (a string, or the source's
  // one-key table form). A name outside `members` fails with "unknown
  // variant" as soon as the name is read, before the rest of the value.
  virtual Result<std::string> read_variant(std::string_view enum_name,
                                           const std::vector<std::string_view>& members) = 0;

  // An error whose position is the value just read (or being read).
  virtual OptimizerError error_here(std::string message) = 0;
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next key, or none after the closing of the map.
  virtual Result<std::optional<std::string>> next_key() = 0;
  // The value of the key just returned; read or skip it exactly once.
  virtual ValueSource& value() = 0;
  // Positioned at the current key, or at the map once it has ended.
  virtual OptimizerError error_here(std::string message) = 0;
  // Lets a failure from inside a member's value record the member's key:
  // a JSON failure puts it in front of its path (TOML sources keep their
  // key paths their own way).
  virtual OptimizerError in_key(OptimizerError error, std::string_view key);
};

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // True when another element follows (then read it through element()).
  virtual Result<bool> next() = 0;
  virtual ValueSource& element() = 0;
  // After the elements a positional record reads: JSON text must close the
  // array here; other sources may ignore further elements.
  virtual Status finish_record(std::size_t fields_read) = 0;
  virtual OptimizerError error_here(std::string message) = 0;
  // Lets a failure from inside element `index` (from 0) record it: a JSON
  // failure puts "[index]" in front of its path; a TOML key path names
  // tables only.
  virtual OptimizerError in_element(OptimizerError error, std::size_t index);
};

// A whole document: read the root value, then `finish` checks what follows it.
class DocumentSource : public ValueSource {
 public:
  virtual Status finish() = 0;
};

// Source over an in-memory JSON value (no positions, JSON errors). The value
// must outlive the source.
std::unique_ptr<DocumentSource> json_value_source(const Json& value);
// Source over JSON text (positions " at line L column C", JSON errors).
std::unique_ptr<DocumentSource> json_text_source(std::string_view text);

// ---- Messages shared by every source ----

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::vector<std::string_view>& names);
std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& keys);
std::string unknown_variant_message(std::string_view name,
                                    const std::vector<std::string_view>& members);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
// The description of a JSON value in type messages: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json(const Json& value);

// ---- Codecs: how one member type is read and written ----

// A codec is a type with
//   static/member std::string_view expected() const;
//   Result<V> read(ValueSource&) const;
//   Json write(const V&) const;
// and, optionally,
//   void write_text(std::string& out, const V&) const;
// which appends the compact text of write's value without building it.
template <class V, class Enable = void>
struct Codec;

// Appends the compact text of `codec.write(value)`.
template <class C, class V>
void append_text(std::string& out, const C& codec, const V& value) {
  if constexpr (requires { codec.write_text(out, value); }) {
    codec.write_text(out, value);
  } else {
    json::append_compact(out, codec.write(value));
  }
}

void append_float_text(std::string& out, double value);  // null when not finite
void append_unsigned_text(std::string& out, std::uint64_t value);
void append_signed_text(std::string& out, std::int64_t value);

template <>
struct Codec<bool> {
  std::string_view expected() const { return "a boolean"; }
  Result<bool> read(ValueSource& source) const { return source.read_bool(expected()); }
  Json write(bool value) const { return value; }
  void write_text(std::string& out, bool value) const { out += value ? "true" : "false"; }
};

template <>
struct Codec<std::string> {
  std::string_view expected() const { return "a string"; }
  Result<std::string> read(ValueSource& source) const { return source.read_string(expected()); }
  Json write(const std::string& value) const { return value; }
  void write_text(std::string& out, const std::string& value) const {
    json::append_quoted(out, value);
  }
};

template <class I, std::uint64_t Max, const char* Name>
struct UnsignedCodec {
  std::string_view expected() const { return Name; }
  Result<I> read(ValueSource& source) const {
    QUARN_TRY(auto number, source.read_unsigned(expected(), Max));
    return static_cast<I>(number);
  }
  Json write(I value) const { return static_cast<std::uint64_t>(value); }
  void write_text(std::string& out, I value) const {
    append_unsigned_text(out, static_cast<std::uint64_t>(value));
  }
};

template <class I, std::int64_t Min, std::int64_t Max, const char* Name>
struct SignedCodec {
  std::string_view expected() const { return Name; }
  Result<I> read(ValueSource& source) const {
    QUARN_TRY(auto number, source.read_signed(expected(), Min, Max));
    return static_cast<I>(number);
  }
  Json write(I value) const { return static_cast<std::int64_t>(value); }
  void write_text(std::string& out, I value) const {
    append_signed_text(out, static_cast<std::int64_t>(value));
  }
};

inline constexpr char kU8Name[] = "u8";
inline constexpr char kU16Name[] = "u16";
inline constexpr char kU32Name[] = "u32";
inline constexpr char kU64Name[] = "u64";
inline constexpr char kUsizeName[] = "usize";
inline constexpr char kI32Name[] = "i32";
inline constexpr char kI64Name[] = "i64";
inline constexpr char kF64Name[] = "f64";

template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, UINT8_MAX, kU8Name> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, UINT16_MAX, kU16Name> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, UINT32_MAX, kU32Name> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, UINT64_MAX, kU64Name> {};
template <>
struct Codec<std::int32_t> : SignedCodec<std::int32_t, INT32_MIN, INT32_MAX, kI32Name> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t, INT64_MIN, INT64_MAX, kI64Name> {};

// A count held in a machine word: same range as u64 but named "usize" in messages.
using UsizeCodec = UnsignedCodec<std::uint64_t, UINT64_MAX, kUsizeName>;

template <>
struct Codec<double> {
  std::string_view expected() const { return kF64Name; }
  Result<double> read(ValueSource& source) const { return source.read_float(expected()); }
  // Not-finite floats become null.
  Json write(double value) const;
  void write_text(std::string& out, double value) const { append_float_text(out, value); }
};

template <>
struct Codec<Json> {
  std::string_view expected() const { return "any valid JSON value"; }
  Result<Json> read(ValueSource& source) const { return source.read_json(); }
  Json write(const Json& value) const { return value; }
  void write_text(std::string& out, const Json& value) const { json::append_compact(out, value); }
};

// A JSON object of free values (metadata, details); null and other kinds are refused.
struct JsonObjectCodec {
  std::string_view expected() const { return "a map"; }
  // A key repeated in the text is refused like anywhere else, instead of
  // silently replacing the first value.
  Result<Json> read(ValueSource& source) const {
    QUARN_TRY(auto map, source.read_map(expected()));
    Json out = Json::object();
    while (true) {
      QUARN_TRY(auto key, map->next_key());
      if (!key) break;
      if (out.contains(*key)) return map->error_here("duplicate field `" + *key + "`");
      auto value = map->value().read_json();
      if (!value.ok()) return map->in_key(std::move(value).error(), *key);
      out[*key] = std::move(value).value();
    }
    return out;
  }
  Json write(const Json& value) const { return value.is_object() ? value : Json::object(); }
  void write_text(std::string& out, const Json& value) const {
    if (value.is_object()) {
      json::append_compact(out, value);
    } else {
      out += "{}";
    }
  }
};

// The same free object held as a sorted map of its members; a repeated key
// is refused as above (MapCodec would keep the last value).
struct JsonMapCodec {
  std::string_view expected() const { return "a map"; }
  Result<std::map<std::string, Json>> read(ValueSource& source) const {
    QUARN_TRY(auto value, JsonObjectCodec{}.read(source));
    std::map<std::string, Json> out;
    for (auto& member : value.items()) out.emplace(member.key(), std::move(member.value()));
    return out;
  }
  Json write(const std::map<std::string, Json>& values) const {
    Json out = Json::object();
    for (const auto& [key, value] : values) out[key] = value;
    return out;
  }
  // A JSON object's members are held in the same order as the map's.
  void write_text(std::string& out, const std::map<std::string, Json>& values) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : values) {
      if (!first) out.push_back(',');
      first = false;
      json::append_quoted(out, key);
      out.push_back(':');
      json::append_compact(out, value);
    }
    out.push_back('}');
  }
};

// A path setting: text, named "path string" in messages.
struct PathCodec {
  std::string_view expected() const { return "path string"; }
  Result<std::string> read(ValueSource& source) const { return source.read_string(expected()); }
  Json write(const std::string& value) const { return value; }
  void write_text(std::string& out, const std::string& value) const {
    json::append_quoted(out, value);
  }
};

// Optional values: null (or a missing key) is absent; written as null.
template <class Inner, class InnerCodec = Codec<Inner>>
struct OptionalCodec {
  InnerCodec inner{};
  std::string_view expected() const { return inner.expected(); }
  Result<std::optional<Inner>> read(ValueSource& source) const {
    QUARN_TRY(bool is_null, source.take_null());
    if (is_null) return std::optional<Inner>();
    QUARN_TRY(auto value, inner.read(source));
    return std::optional<Inner>(std::move(value));
  }
  Json write(const std::optional<Inner>& value) const {
    return value ? inner.write(*value) : Json(nullptr);
  }
  void write_text(std::string& out, const std::optional<Inner>& value) const {
    if (value) {
      append_text(out, inner, *value);
    } else {
      out += "null";
    }
  }
};

template <class Inner>
struct Codec<std::optional<Inner>> : OptionalCodec<Inner> {};

template <class Inner, class InnerCodec = Codec<Inner>>
struct VectorCodec {
  InnerCodec inner{};
  std::string_view expected() const { return "a sequence"; }
  Result<std::vector<Inner>> read(ValueSource& source) const {
    QUARN_TRY(auto seq, source.read_seq(expected()));
    std::vector<Inner> out;
    while (true) {
      QUARN_TRY(bool more, seq->next());
      if (!more) break;
      auto element = inner.read(seq->element());
      if (!element.ok()) return seq->in_element(std::move(element).error(), out.size());
      out.push_back(std::move(element).value());
    }
    return out;
  }
  Json write(const std::vector<Inner>& values) const {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(inner.write(value));
    return out;
  }
  void write_text(std::string& out, const std::vector<Inner>& values) const {
    out.push_back('[');
    bool first = true;
    for (const auto& value : values) {
      if (!first) out.push_back(',');
      first = false;
      append_text(out, inner, value);
    }
    out.push_back(']');
  }
};

template <class Inner>
struct Codec<std::vector<Inner>> : VectorCodec<Inner> {};

// Text-keyed maps, kept sorted; a repeated name replaces the earlier value.
template <class Inner, class InnerCodec = Codec<Inner>>
struct MapCodec {
  InnerCodec inner{};
  std::string_view expected() const { return "a map"; }
  Result<std::map<std::string, Inner>> read(ValueSource& source) const {
    QUARN_TRY(auto map, source.read_map(expected()));
    std::map<std::string, Inner> out;
    while (true) {
      QUARN_TRY(auto key, map->next_key());
      if (!key) break;
      auto value = inner.read(map->value());
      if (!value.ok()) return map->in_key(std::move(value).error(), *key);
      out[*key] = std::move(value).value();
    }
    return out;
  }
  Json write(const std::map<std::string, Inner>& values) const {
    Json out = Json::object();
    for (const auto& [key, value] : values) out[key] = inner.write(value);
    return out;
  }
  void write_text(std::string& out, const std::map<std::string, Inner>& values) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : values) {
      if (!first) out.push_back(',');
      first = false;
      json::append_quoted(out, key);
      out.push_back(':');
      append_text(out, inner, value);
    }
    out.push_back('}');
  }
};

template <class Inner>
struct Codec<std::map<std::string, Inner>> : MapCodec<Inner> {};

// Enumerations: a fixed list of member names, matched exactly.
template <class E>
struct EnumCodec {
  std::string_view name;  // "enum CacheConfigMode"
  std::vector<std::pair<std::string_view, E>> members;

  std::string_view expected() const { return name; }
  Result<E> read(ValueSource& source) const {
    QUARN_TRY(auto text, source.read_variant(name, member_names()));
    for (const auto& [member_name, member] : members) {
      if (member_name == text) return member;
    }
    return source.error_here(unknown_variant_message(text, member_names()));
  }
  Json write(const E& value) const {
    for (const auto& [member_name, member] : members) {
      if (member == value) return std::string(member_name);
    }
    return nullptr;
  }
  std::optional<E> parse(std::string_view text) const {
    for (const auto& [member_name, member] : members) {
      if (member_name == text) return member;
    }
    return std::nullopt;
  }
  std::string_view to_text(const E& value) const {
    for (const auto& [member_name, member] : members) {
      if (member == value) return member_name;
    }
    return {};
  }
  std::vector<std::string_view> member_names() const {
    std::vector<std::string_view> names;
    for (const auto& entry : members) names.push_back(entry.first);
    return names;
  }
};

// A codec from two functions, for the odd member that needs its own rule.
template <class V>
struct CustomCodec {
  std::string_view expected_name;
  std::function<Result<V>(ValueSource&)> reader;
  std::function<Json(const V&)> writer;

  std::string_view expected() const { return expected_name; }
  Result<V> read(ValueSource& source) const { return reader(source); }
  Json write(const V& value) const { return writer(value); }
};

// ---- Records ----

enum class UnknownFields {
  Ignore,  // skip keys the record does not know
  Refuse,  // "unknown field `x`, expected …"
  Keep,    // keep them, as JSON values, in the record's extra object
};

// A closure a field holds. A table names hundreds of fields, each with three
// to five closures: as std::function every one would cost a manager and an
// invoker in each file that builds a table, so the closure is held here
// instead: in place when it is trivially copyable (the member pointer and
// empty codec of `field`, which is the common case), else once on the heap,
// shared by the copies (closures are only ever called as const).
class ErasedFunction {
 public:
  ErasedFunction() = default;
  ErasedFunction(const ErasedFunction&) = default;
  ErasedFunction& operator=(const ErasedFunction&) = default;
  // A moved-from function is empty, as a moved-from std::function is.
  ErasedFunction(ErasedFunction&& other) noexcept
      : call_(std::exchange(other.call_, nullptr)), shared_(std::move(other.shared_)) {
    std::memcpy(local_, other.local_, kLocalSize);
  }
  ErasedFunction& operator=(ErasedFunction&& other) noexcept {
    if (this != &other) {
      call_ = std::exchange(other.call_, nullptr);
      std::memcpy(local_, other.local_, kLocalSize);
      shared_ = std::move(other.shared_);
    }
    return *this;
  }

  explicit operator bool() const { return call_ != nullptr; }

  // Calls the closure through its type-free entry, whose reference arguments
  // are passed as pointers; `Erased` must be exactly that entry's parameters.
  template <class R, class... Erased>
  R invoke(Erased... args) const {
    return reinterpret_cast<R (*)(const void*, Erased...)>(call_)(target(), args...);
  }

 protected:
  using AnyCall = void (*)();
  static constexpr std::size_t kLocalSize = 2 * sizeof(void*);

  const void* target() const { return shared_ ? shared_.get() : static_cast<const void*>(local_); }

  AnyCall call_ = nullptr;
  alignas(void*) unsigned char local_[kLocalSize] = {};
  std::shared_ptr<const void> shared_;
};

namespace detail {

template <class A>
struct ErasedArgument {
  using type = A;
};
template <class A>
struct ErasedArgument<A&> {
  using type = std::conditional_t<std::is_const_v<A>, const void*, void*>;
};
template <class A>
using ErasedArg = typename ErasedArgument<A>::type;

template <class A>
ErasedArg<A> erase_argument(A& argument) {
  if constexpr (std::is_reference_v<A>) {
    return &argument;
  } else {
    return argument;
  }
}

template <class A>
A restore_argument(ErasedArg<A> argument) {
  if constexpr (std::is_reference_v<A>) {
    return *static_cast<std::remove_reference_t<A>*>(argument);
  } else {
    return argument;
  }
}

template <class F>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

}  // namespace detail

template <class Signature>
class FieldFunction;

template <class R, class... Args>
class FieldFunction<R(Args...)> : public ErasedFunction {
 public:
  FieldFunction() = default;
  FieldFunction(std::nullptr_t) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FieldFunction> &&
             !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_invocable_r_v<R, const std::decay_t<F>&, Args...>)
  FieldFunction(F&& function) {
    using Closure = std::decay_t<F>;
    if constexpr (std::is_pointer_v<Closure> || detail::IsStdFunction<Closure>::value) {
      // An empty function stays an empty field function.
      if (!function) return;
    }
    if constexpr (std::is_trivially_copyable_v<Closure> && sizeof(Closure) <= kLocalSize &&
                  alignof(Closure) <= alignof(void*)) {
      ::new (static_cast<void*>(local_)) Closure(std::forward<F>(function));
    } else {
      shared_ = std::make_shared<const Closure>(std::forward<F>(function));
    }
    call_ = reinterpret_cast<AnyCall>(&call<Closure>);
  }

  R operator()(Args... args) const {
    return invoke<R, detail::ErasedArg<Args>...>(detail::erase_argument<Args>(args)...);
  }

 private:
  template <class Closure>
  static R call(const void* target, detail::ErasedArg<Args>... args) {
    const Closure& closure = *std::launder(static_cast<const Closure*>(target));
    return closure(detail::restore_argument<Args>(args)...);
  }
};

template <class T>
struct Field {
  std::string_view name;
  FieldFunction<Status(ValueSource&, T&)> read;
  FieldFunction<Json(const T&)> write;
  // Sets the default of a missing key; empty for a required key.
  FieldFunction<void(T&)> set_default;
  // The default serves the object form only: a positional array must still
  // hold the value (null for an optional one).
  bool array_form_required = false;
  // The writer leaves the key out when this answers true.
  FieldFunction<bool(const T&)> leave_out;
  // Appends the compact text of `write`'s value without building it; when
  // empty, that value is built and written. Whoever replaces `write` resets it.
  FieldFunction<void(std::string&, const T&)> write_text;

  Field& with_default(FieldFunction<void(T&)> setter) {
    set_default = std::move(setter);
    return *this;
  }
  Field& required() {
    set_default = nullptr;
    return *this;
  }
  Field& require_in_array_form() {
    array_form_required = true;
    return *this;
  }
  Field& left_out_when(FieldFunction<bool(const T&)> predicate) {
    leave_out = std::move(predicate);
    return *this;
  }
  // An absent optional value (written as null) is left out of the object.
  Field& left_out_when_null() {
    leave_out = [write = write](const T& record) { return write(record).is_null(); };
    return *this;
  }
};

template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

// A field read and written by `codec`. Optional members default to absent;
// every other member is required until `.with_default(...)` or `defaulted`.
template <class T, class V, class C>
Field<T> field(std::string_view name, V T::*member, C codec) {
  Field<T> out;
  out.name = name;
  out.read = [member, codec](ValueSource& source, T& record) -> Status {
    QUARN_TRY(auto value, codec.read(source));
    record.*member = std::move(value);
    return {};
  };
  out.write = [member, codec](const T& record) { return codec.write(record.*member); };
  out.write_text = [member, codec](std::string& text, const T& record) {
    append_text(text, codec, record.*member);
  };
  if constexpr (IsOptional<V>::value) {
    out.set_default = [member](T& record) { record.*member = std::nullopt; };
  }
  return out;
}

template <class T, class V>
Field<T> field(std::string_view name, V T::*member) {
  return field(name, member, Codec<V>{});
}

// A field whose missing key takes `fallback`.
template <class T, class V, class C>
Field<T> defaulted(std::string_view name, V T::*member, C codec, V fallback) {
  Field<T> out = field(name, member, std::move(codec));
  out.set_default = [member, fallback](T& record) { record.*member = fallback; };
  return out;
}

template <class T, class V>
Field<T> defaulted(std::string_view name, V T::*member, V fallback) {
  return defaulted(name, member, Codec<V>{}, std::move(fallback));
}

// How a field table writes its records' texts: the fields in ascending key
// order, each key already quoted. Made once per table, at its first text.
struct TextLayout {
  // The keys of the table it was made for, in field order, and whether that
  // table had an extra object.
  std::vector<std::string> names;
  bool extra = false;
  // An extra object or a key named twice: written through the value.
  bool through_value = false;
  std::vector<std::size_t> order;
  // By field index: the quoted key and its colon.
  std::vector<std::string> keys;
};

// Holds a table's layout. A copied or assigned table starts without one.
class TextLayoutHolder {
 public:
  TextLayoutHolder() = default;
  TextLayoutHolder(const TextLayoutHolder&) {}
  TextLayoutHolder& operator=(const TextLayoutHolder&) {
    delete layout_.exchange(nullptr);
    return *this;
  }
  ~TextLayoutHolder() { delete layout_.load(); }

  const TextLayout* get() const { return layout_.load(std::memory_order_acquire); }
  // Keeps `made` unless another thread kept its own first; returns the kept one.
  const TextLayout* keep(std::unique_ptr<TextLayout> made) const {
    const TextLayout* expected = nullptr;
    if (layout_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
      return made.release();
    }
    return expected;
  }

 private:
  mutable std::atomic<const TextLayout*> layout_{nullptr};
};

// What the reader and writer need of a table, without its record type: they
// are compiled once, in record.cpp, instead of once per record in every file
// that reads or writes one.
struct FieldView {
  std::string_view name;
  const ErasedFunction* read;
  const ErasedFunction* write;
  const ErasedFunction* set_default;
  const ErasedFunction* leave_out;
  const ErasedFunction* write_text;
  bool array_form_required;
};

struct RecordView {
  std::string_view name;
  UnknownFields unknown;
  bool map_only;
  std::size_t field_count;
  // The table itself (a RecordSpec of the record type), passed back to the
  // two functions below.
  const void* table;
  FieldView (*field_at)(const void* table, std::size_t index);
  // Null for a table without an extra object.
  Json* (*extra)(const void* table, void* record);
  const TextLayoutHolder* layout;

  std::string struct_name() const;
  std::vector<std::string_view> keys() const;
  std::size_t index_of(std::string_view key) const;
  // The layout of the table as it stands; made again (and not kept) for a
  // table whose keys changed since its layout was made.
  const TextLayout& text_layout(std::unique_ptr<TextLayout>& scratch) const;
};

template <class T>
struct RecordSpec {
  // Bare record name: "RunConfig"; messages say "struct RunConfig".
  std::string_view name;
  UnknownFields unknown = UnknownFields::Ignore;
  std::vector<Field<T>> fields;
  // Where UnknownFields::Keep puts the keys it does not know.
  Json T::*extra = nullptr;
  // Read from the object form only: an array is refused like any other
  // non-object value ("invalid type: sequence, expected struct X").
  bool map_only = false;

  std::string struct_name() const { return view().struct_name(); }
  std::vector<std::string_view> keys() const { return view().keys(); }
  std::size_t index_of(std::string_view key) const { return view().index_of(key); }

  RecordView view() const {
    return RecordView{name,          unknown,         map_only,
                      fields.size(), this,            &field_at,
                      extra != nullptr ? &extra_of : nullptr, &layout};
  }

  TextLayoutHolder layout = {};

 private:
  static FieldView field_at(const void* table, std::size_t index) {
    const Field<T>& f = static_cast<const RecordSpec*>(table)->fields[index];
    return FieldView{f.name,       &f.read,       &f.write, &f.set_default,
                     &f.leave_out, &f.write_text, f.array_form_required};
  }
  static Json* extra_of(const void* table, void* record) {
    return &(static_cast<T*>(record)->*(static_cast<const RecordSpec*>(table)->extra));
  }
};

// Records name their table through a static member:
//   static const record::RecordSpec<Foo>& spec();
template <class T>
concept Record = requires {
  { T::spec() } -> std::same_as<const RecordSpec<T>&>;
};

// A member whose compact text the caller already holds: the record text is
// written with it in place of the member's own.
struct MemberText {
  std::string_view name;
  std::string_view text;
};

// The type-free reader and writers behind the templates below; `record` is
// the table's record type.
Status read_record_into(ValueSource& source, const RecordView& view, void* record);
Json write_record_value(const void* record, const RecordView& view);
void append_record_text_of(std::string& out, const void* record, const RecordView& view,
                           std::initializer_list<MemberText> member_texts);

template <class T>
Result<T> read_record(ValueSource& source, const RecordSpec<T>& spec) {
  T out{};
  QUARN_CHECK(read_record_into(source, spec.view(), &out));
  return out;
}

template <Record T>
struct Codec<T> {
  std::string_view expected() const { return T::spec().name; }
  Result<T> read(ValueSource& source) const { return read_record(source, T::spec()); }
  Json write(const T& value) const;
  void write_text(std::string& out, const T& value) const;
};

template <class T>
Json write_record(const T& record, const RecordSpec<T>& spec) {
  return write_record_value(&record, spec.view());
}

template <Record T>
Json write_record(const T& record) {
  return write_record(record, T::spec());
}

template <Record T>
Json Codec<T>::write(const T& value) const {
  return write_record(value, T::spec());
}

// Appends the compact text of write_record(record, spec) (with the members
// named in `member_texts` written as the texts given, each the compact text
// of that member's value), without building the JSON value: the fields in ascending key order, as a JSON object holds them.
// A spec with an extra object or a key named twice is written through the
// value.
template <class T>
void append_record_text(std::string& out, const T& record, const RecordSpec<T>& spec,
                        std::initializer_list<MemberText> member_texts = {}) {
  append_record_text_of(out, &record, spec.view(), member_texts);
}

// The compact text of `codec.write(value)`.
template <class C, class V>
std::string codec_text(const C& codec, const V& value) {
  std::string out;
  append_text(out, codec, value);
  return out;
}

// The compact text of write_record(record).
template <Record T>
std::string record_text(const T& record, std::initializer_list<MemberText> member_texts = {}) {
  std::string out;
  append_record_text(out, record, T::spec(), member_texts);
  return out;
}

template <Record T>
void Codec<T>::write_text(std::string& out, const T& value) const {
  append_record_text(out, value, T::spec());
}

// Reads a whole document as one value with `codec`, then checks its end.
template <class C>
auto read_document(DocumentSource& source, const C& codec)
    -> Result<typename decltype(codec.read(source))::value_type> {
  auto value = codec.read(source);
  if (!value.ok()) return std::move(value).error();
  QUARN_CHECK(source.finish());
  return value;
}

template <class T>
Result<T> read_json_value(const Json& value, const RecordSpec<T>& spec) {
  auto source = json_value_source(value);
  auto record = read_record(*source, spec);
  if (!record.ok()) return record;
  QUARN_CHECK(source->finish());
  return record;
}

template <Record T>
Result<T> read_json_value(const Json& value) {
  return read_json_value(value, T::spec());
}

template <class T>
Result<T> read_json_text(std::string_view text, const RecordSpec<T>& spec) {
  auto source = json_text_source(text);
  auto record = read_record(*source, spec);
  if (!record.ok()) return record;
  QUARN_CHECK(source->finish());
  return record;
}

template <Record T>
Result<T> read_json_text(std::string_view text) {
  return read_json_text(text, T::spec());
}

}  // namespace quarn_optimizer_platform::record
