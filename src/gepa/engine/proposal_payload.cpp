// Turning the many shapes in which proposers send candidate text into one
// map of mutable field id to text.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "gepa/engine/records.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::engine {

namespace {

using quarn_optimizer_platform::text::trim_whitespace;

// The order is a priority: when an entry has several of these keys, the first with non-blank text
// wins, so "content" beats "text".
constexpr std::array<std::string_view, 5> kTextKeys = {"content", "value", "prompt",
                                                       "instructions", "text"};

// Keys that describe a proposal and so are not taken as field ids. The text keys are not among
// them, so a bare {"content": "x"} is first read as a field called "content".
constexpr std::array<std::string_view, 12> kStructuralKeys = {
    "role",          "modules",         "mutable",         "metadata",
    "candidate",     "module_id",       "program_id",      "target_modules",
    "seed_candidate", "candidate_field", "proposed_payload", "template_variables"};

using quarn_optimizer_platform::text::is_blank;

bool is_text_key(std::string_view key) {
  for (const auto text_key : kTextKeys) {
    if (key == text_key) return true;
  }
  return false;
}

// A non-blank JSON string, trimmed.
std::optional<std::string> non_blank_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = trim_whitespace(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A blank or non-string value does not end the search: {"content": " ", "text": "a"} gives "a".
// Callers check that the value is an object first.
std::optional<std::string> first_text(const Json& object) {
  for (const auto key : kTextKeys) {
    const auto found = object.find(std::string(key));
    if (found == object.end()) continue;
    if (auto text = non_blank_text(*found)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> first_text(const CandidatePayload& payload) {
  for (const auto key : kTextKeys) {
    const auto found = payload.find(std::string(key));
    if (found == payload.end()) continue;
    const std::string_view trimmed = trim_whitespace(found->second);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Null means the key is absent or the value is no object; a key holding JSON null still gives a
// pointer. The pointer refers into `object` and must not outlive it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// The id of one entry of a module list: "candidate_field" when the entry has
// that key (and then only that key counts), else "module_id".
std::optional<std::string> module_entry_id(const Json& entry) {
  if (const Json* field = member(entry, "candidate_field")) return non_blank_text(*field);
  if (const Json* module_id = member(entry, "module_id")) return non_blank_text(*module_id);
  return std::nullopt;
}

Json sorted_keys(const Json& object) {
  Json keys = Json::array();
  if (object.is_object()) {
    for (const auto& item : object.items()) keys.push_back(item.key());
  }
  return keys;
}

}  // namespace

bool ProposedCandidate::is_structural_payload_key(std::string_view key) {
  for (const auto structural : kStructuralKeys) {
    if (key == structural) return true;
  }
  return false;
}

std::string ProposedCandidate::proposal_type_or_default(std::string_view proposal_type) {
  const std::string_view trimmed = trim_whitespace(proposal_type);
  return trimmed.empty() ? std::string(kDefaultProposalType) : std::string(trimmed);
}

// Blank texts are dropped but kept ones are copied untrimmed, unlike the texts read from JSON.
CandidatePayload ProposedCandidate::payload_from_string_payload(const CandidatePayload& payload) {
  CandidatePayload out;
  for (const auto& [key, text] : payload) {
    if (is_structural_payload_key(key) || is_blank(text)) continue;
    out[key] = text;
  }
  return out;
}

// Tries three shapes in turn: one module with its text, a list of modules, then a flat map of id
// to text. A shape that yields nothing falls through to the next.
CandidatePayload ProposedCandidate::payload_from_proposed_payload_value(const Json& value) {
  if (!value.is_object()) return {};
  if (const Json* module_id = member(value, "module_id")) {
    auto id = non_blank_text(*module_id);
    auto text = first_text(value);
    // Both parts are needed. With a blank id or no text, the reading goes on, and the flat map
    // then skips "module_id" as structural.
    if (id && text) return {{*id, *text}};
  }
  const Json* list = member(value, "modules");
  // "target_modules" is read only when "modules" is absent; a "modules" list without usable
  // entries does not lead to it.
  if (list == nullptr) list = member(value, "target_modules");
  if (list != nullptr && list->is_array()) {
    CandidatePayload out;
    for (const Json& entry : *list) {
      if (!entry.is_object() || entry.empty()) continue;
      auto id = module_entry_id(entry);
      if (!id) continue;
      auto text = first_text(entry);
      if (!text) continue;
      // A later entry with the same id replaces the earlier text.
      out[*id] = std::move(*text);
    }
    if (!out.empty()) return out;
  }
  CandidatePayload out;
  for (const auto& item : value.items()) {
    if (is_structural_payload_key(item.key())) continue;
    if (auto text = non_blank_text(item.value())) out[item.key()] = std::move(*text);
  }
  return out;
}

// Gives the text to `target` only when nothing in the value names a field. Any sign of another
// addressee returns none, so text meant for one field is not put into another.
std::optional<CandidatePayload> ProposedCandidate::single_target_payload_from_unqualified_value(
    const Json& value, std::string_view target) {
  if (!value.is_object()) return std::nullopt;
  // The target is named outright, so the value needs no guess about where its text belongs.
  if (member(value, target) != nullptr) return std::nullopt;
  for (const auto& item : value.items()) {
    const std::string& key = item.key();
    // An unknown key may be a field id: {"content": "a", "tone": "b"} gives none.
    if (!is_text_key(key) && key != "role" && key != "modules" && key != "target_modules") {
      return std::nullopt;
    }
  }
  std::vector<std::string> pieces;
  // Pieces keep a fixed order: the value's own text, then "modules", then "target_modules". Both
  // lists are read here.
  if (auto text = first_text(value)) pieces.push_back(std::move(*text));
  for (const std::string_view list_key : {"modules", "target_modules"}) {
    const Json* list = member(value, list_key);
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& entry : *list) {
      // One entry that is no object rejects the whole value, while an empty object is merely
      // skipped.
      if (!entry.is_object()) return std::nullopt;
      if (entry.empty()) continue;
      for (const auto& item : entry.items()) {
        const std::string& key = item.key();
        if (key == "candidate_field" || key == "module_id") return std::nullopt;
        if (!is_text_key(key) && key != "role") return std::nullopt;
      }
      if (auto text = first_text(entry)) pieces.push_back(std::move(*text));
    }
  }
  std::string joined;
  for (const auto& piece : pieces) {
    if (is_blank(piece)) continue;
    // The blank line goes between pieces only: "A" and "B" become "A", an empty line, "B".
    if (!joined.empty()) joined += "\n\n";
    joined += piece;
  }
  if (is_blank(joined)) return std::nullopt;
  return CandidatePayload{{std::string(target), std::move(joined)}};
}

// Tries the sources in order (string payload, lever bundle, nested objects in `extra`, `extra`
// itself) and returns the first non-empty map. Sources are not merged, so a later one is ignored
// once an earlier one gives a field.
CandidatePayload ProposedCandidate::payload_map() const {
  if (!payload.empty()) {
    const auto module_id = payload.find("module_id");
    if (module_id != payload.end() && !is_blank(module_id->second)) {
      // {"module_id": "m", "content": "t"} becomes {"m": "t"}. Without usable text, the map is
      // read as plain fields instead.
      if (auto text = first_text(payload)) {
        return {{std::string(trim_whitespace(module_id->second)), std::move(*text)}};
      }
    }
    auto out = payload_from_string_payload(payload);
    if (!out.empty()) return out;
  }
  if (lever_bundle) {
    auto out = lever_bundle->to_prompt_payload().fields;
    if (!out.empty()) return out;
  }
  for (const std::string_view key : {"proposed_payload", "candidate"}) {
    if (const Json* value = member(extra, key)) {
      auto out = payload_from_proposed_payload_value(*value);
      if (!out.empty()) return out;
    }
  }
  if (auto out = payload_from_proposed_payload_value(extra); !out.empty()) return out;
  // Last resort: unlike the readings above, this keeps blank strings, so {"system": ""} still
  // shows which field was sent.
  CandidatePayload out;
  if (extra.is_object()) {
    for (const auto& item : extra.items()) {
      if (is_structural_payload_key(item.key()) || !item.value().is_string()) continue;
      out[item.key()] = item.value().get<std::string>();
    }
  }
  return out;
}

CandidatePayload ProposedCandidate::payload_map_for_allowed_fields(
    const std::vector<std::string>& allowed) const {
  CandidatePayload mapped = payload_map();
  for (const auto& [key, text] : mapped) {
    for (const auto& allowed_id : allowed) {
      // One exact match is enough to return the whole map, ids outside `allowed` included.
      if (key == allowed_id) return mapped;
    }
  }
  // Unaddressed text can be assigned only when there is a single field it could belong to.
  if (allowed.size() != 1) return mapped;
  const std::string_view target = trim_whitespace(allowed.front());
  if (target.empty()) return mapped;
  // With "system" allowed and {"proposed_payload": {"content": "x"}} in `extra`, payload_map gives
  // {"content": "x"} and this step turns it into {"system": "x"}. Only `extra` is searched, not
  // `payload`.
  for (const std::string_view key : {"proposed_payload", "candidate"}) {
    if (const Json* value = member(extra, key)) {
      if (auto single = single_target_payload_from_unqualified_value(*value, target)) {
        return *single;
      }
    }
  }
  if (auto single = single_target_payload_from_unqualified_value(extra, target)) return *single;
  return mapped;
}

Json ProposedCandidate::metadata_value() const {
  // Works on a copy; the keys written below replace any of the same name in `metadata`.
  Json out = metadata.is_object() ? metadata : Json::object();
  out["proposal_type"] = proposal_type_or_default(proposal_type);
  Json parents = Json::array();
  for (const auto& parent : parent_candidate_ids) parents.push_back(parent);
  out["parent_candidate_ids"] = std::move(parents);
  if (lever_bundle) out["lever_bundle"] = lever_bundle->to_json();
  out["rationale"] = rationale;
  if (!evidence.is_null()) out["evidence"] = evidence;
  if (extra.is_object() && !extra.empty()) out["raw_extra"] = extra;
  return out;
}

// Reports key names and one flag, without the candidate texts. Absent parts give [], so the five
// keys are there for any proposal.
Json ProposedCandidate::payload_shape_summary() const {
  Json payload_keys = Json::array();
  for (const auto& [key, text] : payload) payload_keys.push_back(key);
  const Json* candidate = member(extra, "candidate");
  const Json* proposed = member(extra, "proposed_payload");
  return Json::object({
      {"candidate_keys", candidate != nullptr ? sorted_keys(*candidate) : Json::array()},
      {"extra_keys", sorted_keys(extra)},
      {"has_lever_bundle", lever_bundle.has_value()},
      {"payload_keys", std::move(payload_keys)},
      {"proposed_payload_keys", proposed != nullptr ? sorted_keys(*proposed) : Json::array()},
  });
}

}  // namespace quarn_gepa::engine
