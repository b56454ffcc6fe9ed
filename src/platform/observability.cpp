/*
 * Turns optimizer events into JSON text and back, and pulls the proposer's streamed text out of
 * protocol messages and stored responses. A stream record becomes an event either through
 * from_gepa_stream and then write_optimizer_event, or straight to text through
 * write_gepa_stream_optimizer_event, which pastes in field text that is already serialized; the
 * two routes must keep the same key order and the same rule for adding the message. Reading goes
 * the other way through a looser wire record, whose required keys and two algorithm names are
 * settled once the whole object has been read. The chunk functions look for text along fixed lists
 * of paths and take the first that yields some. The only shared state is a set of codecs and
 * record specs, each built on first use and kept for the life of the process.
 */
#include "platform/observability.hpp"

#include <charconv>
#include <iterator>
#include <initializer_list>
#include <utility>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::observability {
namespace {

// The value at a JSON pointer given as its segments: object keys, or array
// indices written in decimal. Null when any step is missing.
const Json* at_path(const Json& root, std::initializer_list<std::string_view> segments) {
  // The walk copies nothing, so the result points into root and lasts only as long as root does
  // and is not changed. An empty segment list gives root itself.
  const Json* current = &root;
  for (std::string_view segment : segments) {
    if (current->is_object()) {
      auto found = current->find(std::string(segment));
      if (found == current->end()) return nullptr;
      current = &*found;
    } else if (current->is_array()) {
      std::size_t index = 0;
      const auto [end, error] =
          std::from_chars(segment.data(), segment.data() + segment.size(), index);
      // The whole segment must be digits and in range: "1x" parses as 1 but stops before the end,
      // so it counts as missing, as does index 2 in an array of two.
      if (error != std::errc() || end != segment.data() + segment.size() ||
          index >= current->size()) {
        return nullptr;
      }
      current = &(*current)[index];
    } else {
      // A string, number, boolean or null has no members, so a path that goes on past one is a
      // missing path. The chunk search relies on this when "delta" is a plain string.
      return nullptr;
    }
  }
  return current;
}

// A value of another type counts as missing and is not converted: the number 5 gives null, not
// "5". The pointer refers into root.
const std::string* text_at(const Json& root, std::initializer_list<std::string_view> segments) {
  const Json* value = at_path(root, segments);
  if (value == nullptr || !value->is_string()) return nullptr;
  return value->get_ptr<const std::string*>();
}

// Treats an empty string as missing, so a search over several paths moves on to the next one
// instead of stopping at a blank.
const std::string* non_empty_text_at(const Json& root,
                                     std::initializer_list<std::string_view> segments) {
  const std::string* text = text_at(root, segments);
  return text != nullptr && !text->empty() ? text : nullptr;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

using json::non_negative_integer;


// An absent id or status becomes an explicit null, so all four keys are present in the result. Key
// order is that of the Json object; item_text is the one that keeps field order.
Json item_to_json(const OptimizerItem& item) {
  Json out = Json::object();
  out["type"] = std::string(to_string(item.type));
  out["id"] = item.id ? Json(*item.id) : Json(nullptr);
  out["status"] = item.status ? Json(*item.status) : Json(nullptr);
  out["raw"] = item.raw;
  return out;
}

// Must carry the same members as item_to_json. It differs only in order, writing type, id, status
// and raw as listed, which a Json object with sorted keys would not keep.
std::string item_text(const OptimizerItem& item) {
  return json::write_compact_ordered({{"type", std::string(to_string(item.type))},
                              {"id", item.id ? Json(*item.id) : Json(nullptr)},
                              {"status", item.status ? Json(*item.status) : Json(nullptr)},
                              {"raw", item.raw}});
}

// Type errors of the shared reader say what was found, not where; the
// feed's readers want the key named too.
template <class T>
void name_keys_in_errors(std::vector<record::Field<T>>& fields) {
  // Call this after the field list is filled, since a field added later keeps its bare reader.
  // Each reader is moved into the wrapper that replaces it, so a second call would put the key
  // name in front of the message twice.
  for (auto& field : fields) {
    field.read = [name = field.name, read = std::move(field.read)](record::ValueSource& source,
                                                                   T& target) -> Status {
      Status status = read(source, target);
      if (status.ok()) return status;
      const auto* json_error = status.error().template get_if<error::JsonKind>();
      // Only JSON errors carry a message to extend; an error of another kind goes back unchanged.
      if (json_error == nullptr) return status;
      error::JsonError named = json_error->error;
      named.message = "field `" + std::string(name) + "`: " + named.message;
      return OptimizerError::json(std::move(named));
    };
  }
}

// The line as read, before the required keys and the two names of the
// algorithm are settled.
struct OptimizerEventWire {
  std::string schema_version;
  std::string type;
  std::optional<std::uint64_t> sequence_number;
  std::string run_id;
  std::optional<OptimizerAlgorithm> algorithm_id;
  std::optional<OptimizerAlgorithm> algorithm;
  std::string slot;
  std::optional<std::string> created_at;
  std::optional<OptimizerItem> item;
  Json delta = Json::object();
  std::optional<Json> error;
  Json raw;
};

// A member that must hold a value when given (null is refused) but whose
// absence is judged after the whole object has been read.
template <class V, class C>
record::Field<OptimizerEventWire> late_required(std::string_view name,
                                                std::optional<V> OptimizerEventWire::*member,
                                                C codec) {
  // Built by hand so that absence leaves an empty optional instead of failing at once.
  // read_optimizer_event then decides, which lets either algorithm name satisfy the requirement.
  record::Field<OptimizerEventWire> out;
  out.name = name;
  out.read = [member, codec](record::ValueSource& source, OptimizerEventWire& wire) -> Status {
    QUARN_TRY(auto value, codec.read(source));
    wire.*member = std::move(value);
    return {};
  };
  // Events are written from OptimizerEvent, not from the wire record, so this writer only fills
  // the slot and carries no value.
  out.write = [](const OptimizerEventWire&) { return Json(nullptr); };
  out.set_default = [member](OptimizerEventWire& wire) { wire.*member = std::nullopt; };
  return out;
}

const record::RecordSpec<OptimizerEventWire>& wire_spec() {
  // Allocated once and deliberately never freed, so the reference stays valid even while other
  // static objects are being destroyed. The language makes the first initialization safe across
  // threads.
  static const auto* spec = [] {
    using W = OptimizerEventWire;
    auto* s = new record::RecordSpec<W>();
    s->name = "OptimizerEvent";
    s->unknown = record::UnknownFields::Ignore;
    s->map_only = true;
    s->fields = {
        record::field("schema_version", &W::schema_version),
        record::field("type", &W::type),
        record::field("sequence_number", &W::sequence_number),
        record::field("run_id", &W::run_id),
        late_required("algorithm_id", &W::algorithm_id, optimizer_algorithm_codec()),
        late_required("algorithm", &W::algorithm, optimizer_algorithm_codec()),
        record::defaulted("slot", &W::slot, std::string(default_optimizer_event_slot())),
        late_required("created_at", &W::created_at, record::Codec<std::string>{}),
        record::field("item", &W::item),
        record::defaulted("delta", &W::delta, record::JsonObjectCodec{}, Json::object()),
        record::field("error", &W::error),
        record::defaulted("raw", &W::raw, Json(nullptr)),
    };
    name_keys_in_errors(s->fields);
    return s;
  }();
  return *spec;
}

}  // namespace

// One table serves both to_string and the readers, so a new enumerator needs its text here, and
// changing a text changes what older lines must contain to be read.
const record::EnumCodec<OptimizerItemType>& optimizer_item_type_codec() {
  static const record::EnumCodec<OptimizerItemType> codec{
      "enum OptimizerItemType",
      {{"run", OptimizerItemType::Run},
       {"cursor", OptimizerItemType::Cursor},
       {"candidate", OptimizerItemType::Candidate},
       {"frontier_cell", OptimizerItemType::FrontierCell},
       {"rollout", OptimizerItemType::Rollout},
       {"model_call", OptimizerItemType::ModelCall},
       {"log", OptimizerItemType::Log}}};
  return codec;
}

// The text for GoEx is "go-ex" with a hyphen. Both the "algorithm_id" and "algorithm" keys are
// read through this table.
const record::EnumCodec<OptimizerAlgorithm>& optimizer_algorithm_codec() {
  static const record::EnumCodec<OptimizerAlgorithm> codec{
      "enum OptimizerAlgorithm",
      {{"gepa", OptimizerAlgorithm::Gepa}, {"go-ex", OptimizerAlgorithm::GoEx}}};
  return codec;
}

std::string_view to_string(OptimizerItemType type) {
  return optimizer_item_type_codec().to_text(type);
}

std::string_view to_string(OptimizerAlgorithm algorithm) {
  return optimizer_algorithm_codec().to_text(algorithm);
}

const record::RecordSpec<OptimizerItem>& OptimizerItem::spec() {
  static const auto* spec = [] {
    auto* s = new record::RecordSpec<OptimizerItem>();
    s->name = "OptimizerItem";
    s->unknown = record::UnknownFields::Ignore;
    s->map_only = true;
    s->fields = {
        record::field("type", &OptimizerItem::type, optimizer_item_type_codec()),
        record::field("id", &OptimizerItem::id),
        record::field("status", &OptimizerItem::status),
        record::defaulted("raw", &OptimizerItem::raw, Json(nullptr)),
    };
    // Has to follow the assignment above, because it wraps the readers that are in the list at
    // that moment.
    name_keys_in_errors(s->fields);
    return s;
  }();
  return *spec;
}

// Used both when stream events are made and as the default for a line without a slot, so a change
// here also changes how such lines are read.
std::string_view default_optimizer_event_slot() { return "optimizer_run"; }

// Builds an event from one stream record, keeping a reduced view in delta and the record as
// received in raw. It sets neither item nor error, which is why the direct writer can put null for
// both.
OptimizerEvent OptimizerEvent::from_gepa_stream(std::uint64_t sequence_number,
                                                std::string event_type, std::string message,
                                                std::string created_at, Json fields,
                                                std::string run_id,
                                                OptimizerAlgorithm algorithm) {
  OptimizerEvent event;
  event.schema_version = std::string(kOptimizerEventSchemaVersion);
  event.sequence_number = sequence_number;
  event.run_id = std::move(run_id);
  event.algorithm_id = algorithm;
  event.slot = std::string(default_optimizer_event_slot());
  event.created_at = std::move(created_at);
  // A proposer delta keeps only channel, generation and text. Its message is not copied into delta
  // and is found in raw alone.
  if (event_type == kProposerDeltaEventType) {
    event.delta = proposer_delta_fields_from_value(fields);
  } else {
    // Fields that are not an object cannot serve as delta, so they leave it empty but still reach
    // raw. With fields {"a":1} and message "hi", delta becomes {"a":1,"message":"hi"}; a "message"
    // already in the fields wins.
    event.delta = fields.is_object() ? fields : Json::object();
    if (!message.empty() && !event.delta.contains("message")) event.delta["message"] = message;
  }
  // The moves start only here, after delta has taken its copies of fields and message. event_type
  // is moved last of all, because both the comparison above and raw still need it.
  Json raw = Json::object();
  raw["event_type"] = event_type;
  raw["fields"] = std::move(fields);
  raw["message"] = std::move(message);
  raw["schema_version"] = "event_stream_record.v1";
  event.raw = std::move(raw);
  event.type = std::move(event_type);
  return event;
}

// Writes the event on one line in a fixed key order, without a newline at the end. An absent
// sequence number drops its key, while an absent item or error is written as null.
std::string write_optimizer_event(const OptimizerEvent& event) {
  std::vector<std::pair<std::string_view, Json>> members;
  members.emplace_back("schema_version", event.schema_version);
  members.emplace_back("type", event.type);
  if (event.sequence_number) members.emplace_back("sequence_number", *event.sequence_number);
  members.emplace_back("run_id", event.run_id);
  members.emplace_back("algorithm_id", std::string(to_string(event.algorithm_id)));
  members.emplace_back("slot", event.slot);
  members.emplace_back("created_at", event.created_at);
  std::string text = json::write_compact_ordered(members);
  // The item is itself written in field order, so it is spliced in as text.
  text.pop_back();
  text += ",\"item\":";
  text += event.item ? item_text(*event.item) : "null";
  text += ",\"delta\":";
  // A delta that is not an object is written as {}, because the reader takes this key through an
  // object codec.
  text += json::write_compact(event.delta.is_object() ? event.delta : Json::object());
  text += ",\"error\":";
  text += event.error ? json::write_compact(*event.error) : "null";
  text += ",\"raw\":";
  text += json::write_compact(event.raw);
  text += '}';
  return text;
}

namespace {

// Where the member at `index` starts in the compact text of an object (just
// after the "{" or the "," before it); at the closing "}" when `index` is
// the member count. Commas inside strings and nested values are skipped.
std::size_t member_start(std::string_view object_text, std::size_t index) {
  // Also right for "{}", where offset 1 is the closing brace. For {"a":1,"z":[2,3]}, index 1 gives
  // 7, the quote before z, and index 2 gives 16, the final brace.
  if (index == 0) return 1;
  std::size_t seen = 0;
  int depth = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < object_text.size(); ++at) {
    const char c = object_text[at];
    if (in_string) {
      // Skips the escaped character as well, so that an escaped quote does not end the string and
      // expose the commas after it.
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        if (depth == 0) return at;
        break;
      case ',':
        // Depth 1 is the object itself, so the comma within [2,3] is not counted. The depth test
        // comes first, which keeps seen from advancing on nested commas.
        if (depth == 1 && ++seen == index) return at + 1;
        break;
      default:
        break;
    }
  }
  // Reached only when the text ends before its outer bracket closes, or is empty.
  return object_text.size();
}

// The delta text from_gepa_stream gives the fields: the fields when they are
// an object, with the message added under "message" when it is not empty and
// the fields have none.
void append_stream_delta(std::string& out, std::string_view message, const Json& fields,
                         std::string_view fields_text) {
  // Gives the same result as the delta branch in from_gepa_stream: {} without a message, otherwise
  // an object holding the message alone.
  if (!fields.is_object()) {
    if (message.empty()) {
      out += "{}";
    } else {
      out += "{\"message\":";
      json::append_quoted(out, message);
      out += '}';
    }
    return;
  }
  const auto& members = fields.get_ref<const Json::object_t&>();
  // The presence of the key decides, not its value, so even a null "message" in the fields is left
  // as it is.
  if (message.empty() || members.find("message") != members.end()) {
    out += fields_text;
    return;
  }
  // Finds the place where the key belongs in sorted order, so the spliced text matches what
  // serializing the extended object would give. This holds only if fields_text is the compact text
  // of these same fields in the same key order.
  const auto after = members.lower_bound("message");
  const auto index = static_cast<std::size_t>(std::distance(members.begin(), after));
  const std::size_t split = member_start(fields_text, index);
  out.append(fields_text.substr(0, split));
  // The commas depend on the place. In {"a":1} the message goes last and needs one before it,
  // giving {"a":1,"message":"hi"}. In {"a":1,"z":2} the split falls just after the existing comma,
  // so one is needed after the message instead. An empty object needs neither.
  if (index == members.size() && index > 0) out += ',';
  out += "\"message\":";
  json::append_quoted(out, message);
  if (index < members.size()) out += ',';
  out.append(fields_text.substr(split));
}

}  // namespace

// Writes a stream event without building an event or serializing the fields again. The caller must
// pass fields_text as the compact JSON of fields, since it is copied in as it stands. The keys
// repeat the order in write_optimizer_event, so a change to one must be made in the other.
std::string write_gepa_stream_optimizer_event(std::uint64_t sequence_number,
                                              std::string_view event_type,
                                              std::string_view message,
                                              std::string_view created_at, const Json& fields,
                                              std::string_view fields_text,
                                              std::string_view run_id,
                                              OptimizerAlgorithm algorithm) {
  if (event_type == kProposerDeltaEventType) {
    // Its delta is rebuilt from the fields rather than taken as they are.
    return write_optimizer_event(OptimizerEvent::from_gepa_stream(
        sequence_number, std::string(event_type), std::string(message), std::string(created_at),
        fields, std::string(run_id), algorithm));
  }
  std::string text;
  // The field text can appear twice, in delta and in raw, hence the factor of two. The figure is
  // only a starting capacity; the string still grows when escaping or long ids need more.
  text.reserve(2 * fields_text.size() + message.size() + 256);
  text += "{\"schema_version\":";
  json::append_quoted(text, kOptimizerEventSchemaVersion);
  text += ",\"type\":";
  json::append_quoted(text, event_type);
  text += ",\"sequence_number\":";
  text += std::to_string(sequence_number);
  text += ",\"run_id\":";
  json::append_quoted(text, run_id);
  text += ",\"algorithm_id\":";
  json::append_quoted(text, to_string(algorithm));
  text += ",\"slot\":";
  json::append_quoted(text, default_optimizer_event_slot());
  text += ",\"created_at\":";
  json::append_quoted(text, created_at);
  text += ",\"item\":null,\"delta\":";
  append_stream_delta(text, message, fields, fields_text);
  // The members of raw are spelled out in sorted key order, which is how from_gepa_stream's raw
  // object is serialized.
  text += ",\"error\":null,\"raw\":{\"event_type\":";
  json::append_quoted(text, event_type);
  text += ",\"fields\":";
  text += fields_text;
  text += ",\"message\":";
  json::append_quoted(text, message);
  text += ",\"schema_version\":\"event_stream_record.v1\"}}";
  return text;
}

// Follows the same rules for absent values as write_optimizer_event, but gives a Json value, whose
// keys come in sorted order instead of field order.
Json to_json(const OptimizerEvent& event) {
  Json out = Json::object();
  out["schema_version"] = event.schema_version;
  out["type"] = event.type;
  if (event.sequence_number) out["sequence_number"] = *event.sequence_number;
  out["run_id"] = event.run_id;
  out["algorithm_id"] = std::string(to_string(event.algorithm_id));
  out["slot"] = event.slot;
  out["created_at"] = event.created_at;
  out["item"] = event.item ? item_to_json(*event.item) : Json(nullptr);
  out["delta"] = event.delta.is_object() ? event.delta : Json::object();
  out["error"] = event.error ? *event.error : Json(nullptr);
  out["raw"] = event.raw;
  return out;
}

// Errors come in a set order: a member that cannot be read fails first, then the algorithm names
// are checked, then created_at.
Result<OptimizerEvent> read_optimizer_event(std::string_view text) {
  QUARN_TRY(auto wire, record::read_json_text(text, wire_spec()));
  // The two keys are alternative names for one member, so giving both is refused even when their
  // values agree.
  if (wire.algorithm_id && wire.algorithm) {
    return OptimizerError::json("duplicate field `algorithm_id`");
  }
  if (!wire.algorithm_id && !wire.algorithm) {
    return OptimizerError::json("missing field `algorithm_id`");
  }
  if (!wire.created_at) return OptimizerError::json("missing field `created_at`");
  OptimizerEvent event;
  event.schema_version = std::move(wire.schema_version);
  event.type = std::move(wire.type);
  event.sequence_number = wire.sequence_number;
  event.run_id = std::move(wire.run_id);
  // Exactly one of the two is set at this point, so the second dereference cannot meet an empty
  // optional.
  event.algorithm_id = wire.algorithm_id ? *wire.algorithm_id : *wire.algorithm;
  event.slot = std::move(wire.slot);
  event.created_at = std::move(*wire.created_at);
  event.item = std::move(wire.item);
  event.delta = std::move(wire.delta);
  event.error = std::move(wire.error);
  event.raw = std::move(wire.raw);
  return event;
}

// ---- Proposer delta chunks ----

std::optional<ProposerDeltaChunk> proposer_delta_chunk_from_protocol_message(const Json& message) {
  std::string method;
  if (const std::string* text = text_at(message, {"method"})) method = text::ascii_lowercase(*text);
  // A message without "params" is searched from its own top level, so bare event objects work with
  // the same paths as wrapped ones.
  const Json* params_ptr = &message;
  if (message.is_object()) {
    auto found = message.find("params");
    if (found != message.end()) params_ptr = &*found;
  }
  const Json& params = *params_ptr;

  std::string item_type;
  // The first path that exists decides, even if its value is not a string; in that case the type
  // stays empty and only the method can classify the message.
  const Json* type_value = at_path(params, {"item", "type"});
  if (type_value == nullptr) type_value = at_path(params, {"msg", "type"});
  if (type_value == nullptr) type_value = at_path(params, {"type"});
  if (type_value != nullptr && type_value->is_string()) {
    item_type = text::ascii_lowercase(type_value->get_ref<const std::string&>());
  }

  // The space keeps a word from matching across the end of the method and the start of the type.
  const std::string marker = method + " " + item_type;
  std::string channel;
  // Tested before the content words because a reasoning message often says "delta" too:
  // "item/reasoning/delta" must go to reasoning.
  if (contains(marker, "reasoning") || contains(marker, "think")) {
    channel = "reasoning";
  } else if (contains(marker, "delta") || contains(marker, "agent_message") ||
             contains(marker, "agentmessage") || contains(marker, "output_text") ||
             contains(marker, "outputtext")) {
    channel = "content";
  } else {
    return std::nullopt;
  }

  const std::string* text = nullptr;
  // Order matters, as the first non-empty string wins. The "delta", "text" path misses when delta
  // is itself a string, and the later "delta" path then picks it up; an object {"text":"ab"} is
  // caught by the first path.
  for (auto path : {std::initializer_list<std::string_view>{"delta", "text"},
                    std::initializer_list<std::string_view>{"item", "delta", "text"},
                    std::initializer_list<std::string_view>{"msg", "delta", "text"},
                    std::initializer_list<std::string_view>{"delta"},
                    std::initializer_list<std::string_view>{"text"},
                    std::initializer_list<std::string_view>{"item", "text"},
                    std::initializer_list<std::string_view>{"msg", "delta"},
                    std::initializer_list<std::string_view>{"item", "delta"}}) {
    text = non_empty_text_at(params, path);
    if (text != nullptr) break;
  }
  // A message of the right kind without text, such as a start or end marker, yields no chunk.
  if (text == nullptr) return std::nullopt;
  return ProposerDeltaChunk{std::move(channel), *text};
}

// Gives at most one chunk per message, in message order; neighbouring chunks of one channel are
// not joined.
std::vector<ProposerDeltaChunk> proposer_delta_chunks_from_protocol(
    const std::vector<Json>& messages) {
  std::vector<ProposerDeltaChunk> chunks;
  for (const Json& message : messages) {
    auto chunk = proposer_delta_chunk_from_protocol_message(message);
    if (chunk && !chunk->text.empty()) chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

// Text is required, but a missing or non-string channel falls back to "content". An empty channel
// string is kept here; proposer_delta_fields is where blank ones are replaced.
std::optional<ProposerDeltaChunk> proposer_delta_chunk_from_value(const Json& value) {
  const std::string* text = non_empty_text_at(value, {"text"});
  if (text == nullptr) return std::nullopt;
  const std::string* channel = text_at(value, {"channel"});
  return ProposerDeltaChunk{channel != nullptr ? *channel : std::string("content"), *text};
}

// Tries three sources from most to least detailed: stored chunks, then protocol messages, then the
// final message as one chunk. A source that yields nothing falls through to the next, and sources
// are never mixed, which would repeat the same text.
std::vector<ProposerDeltaChunk> proposer_delta_chunks_from_response(const Json& response) {
  if (const Json* stored = at_path(response, {"proposer_stream_chunks"});
      stored != nullptr && stored->is_array()) {
    std::vector<ProposerDeltaChunk> chunks;
    for (const Json& element : *stored) {
      if (auto chunk = proposer_delta_chunk_from_value(element)) chunks.push_back(*chunk);
    }
    if (!chunks.empty()) return chunks;
  }
  const Json* messages = at_path(response, {"received_messages"});
  // Only a missing or non-array "received_messages" leads to the second place. An empty array
  // there is accepted, and the search then goes on to the final message.
  if (messages == nullptr || !messages->is_array()) messages = at_path(response, {"protocol", "received"});
  if (messages != nullptr && messages->is_array()) {
    auto chunks = proposer_delta_chunks_from_protocol(messages->get<std::vector<Json>>());
    if (!chunks.empty()) return chunks;
  }
  if (const std::string* content = text_at(response, {"choices", "0", "message", "content"})) {
    // Trimming applies to the whole message only. Streamed chunks keep their spaces, because those
    // separate words once the pieces are put together.
    const std::string_view trimmed = text::trim_whitespace(*content);
    if (!trimmed.empty()) return {ProposerDeltaChunk{"content", std::string(trimmed)}};
  }
  return {};
}

// Refers to the child rollout by id, with its stream and reward address as attributes. The
// arguments are copied as given, empty ones included.
Json container_child_eval_ref(std::string_view child_rollout_id, std::string_view stream_id,
                              std::string_view reward_url) {
  Json attributes = Json::object();
  attributes["reward_url"] = std::string(reward_url);
  attributes["stream_id"] = std::string(stream_id);
  Json out = Json::object();
  out["attributes"] = std::move(attributes);
  out["id"] = std::string(child_rollout_id);
  out["kind"] = "container_rollout";
  out["role"] = "candidate_evaluation";
  out["schema"] = "quarn.resource-ref.v1";
  return out;
}

Json proposer_delta_fields(std::uint64_t generation, std::string_view channel,
                           std::string_view text) {
  Json out = Json::object();
  // Trimming only tests for a blank channel; a non-blank one is stored with its surrounding spaces
  // intact.
  out["channel"] =
      text::trim_whitespace(channel).empty() ? std::string("content") : std::string(channel);
  out["generation"] = generation;
  out["text"] = std::string(text);
  return out;
}

// Reduces a value to the three delta keys and drops the others. Missing or non-string text becomes
// an empty string, so the result has "channel" and "text" even when value is not an object.
Json proposer_delta_fields_from_value(const Json& value) {
  std::optional<std::uint64_t> generation;
  if (const Json* given = at_path(value, {"generation"})) generation = non_negative_integer(*given);
  const std::string* channel = text_at(value, {"channel"});
  const std::string* text = text_at(value, {"text"});
  Json out = proposer_delta_fields(generation.value_or(0),
                                   channel != nullptr ? *channel : std::string_view("content"),
                                   text != nullptr ? *text : std::string_view());
  // The 0 passed above only fills the parameter. Removing the key keeps an unknown generation
  // distinct from a real generation 0.
  if (!generation) out.erase("generation");
  return out;
}

}  // namespace quarn_optimizer_platform::observability
