#include "platform/agent_runtime/credentials.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>

#include "platform/base/digest.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::agent_runtime {
namespace {

using Span = std::pair<std::size_t, std::size_t>;

bool unreserved(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

std::string percent_encoded(std::string_view value, bool every_byte, bool lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!every_byte && unreserved(byte)) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Every occurrence [i, j) of each secret in `text`, as the span
// [start_at(i), end_at(j)) of the text the caller derived `text` from.
template <typename StartAt, typename EndAt>
void add_occurrences(std::string_view text, const std::vector<std::string>& secrets,
                     StartAt start_at, EndAt end_at, std::vector<Span>& spans) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t position = text.find(secret); position != std::string_view::npos;
         position = text.find(secret, position + 1)) {
      spans.emplace_back(start_at(position), end_at(position + secret.size()));
    }
  }
}

std::size_t same_place(std::size_t at) { return at; }

// Where the bytes of a text derived from another (escapes decoded, line
// breaks dropped) lie in that other: an index plus the bytes dropped before
// it, kept only where that count changes, so the map costs what the drops do.
class DerivedPlaces {
 public:
  explicit DerivedPlaces(std::size_t origin) : origin_(origin) {}
  // From `derived` on, `dropped` more source bytes lie before each byte.
  void drop(std::size_t derived, std::size_t dropped) {
    total_ += dropped;
    steps_.emplace_back(derived, total_);
  }
  std::size_t at(std::size_t derived) const {
    const auto after = std::upper_bound(steps_.begin(), steps_.end(), std::make_pair(derived, SIZE_MAX));
    return origin_ + derived + (after == steps_.begin() ? 0 : std::prev(after)->second);
  }
  bool empty() const { return steps_.empty(); }

 private:
  std::size_t origin_;
  std::size_t total_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> steps_;
};

// The percent-encoded keys: each run of non-blank text that holds an escape
// is decoded and searched, and a key found there is taken out of the run
// where its bytes were, whichever of its characters an encoder left raw
// (a "/" or "+" a URL keeps, a ":" or "=" a form keeps).
void add_percent_runs(std::string_view text, const std::vector<std::string>& secrets,
                      std::vector<Span>& spans) {
  std::string decoded;
  std::size_t index = 0;
  while (index < text.size()) {
    if (is_blank_byte(text[index])) {
      ++index;
      continue;
    }
    decoded.clear();
    DerivedPlaces places(index);
    while (index < text.size() && !is_blank_byte(text[index])) {
      if (text[index] == '%' && index + 2 < text.size() && hex_value(text[index + 1]) >= 0 &&
          hex_value(text[index + 2]) >= 0) {
        decoded.push_back(static_cast<char>(hex_value(text[index + 1]) * 16 + hex_value(text[index + 2])));
        places.drop(decoded.size(), 2);
        index += 3;
        continue;
      }
      decoded.push_back(text[index]);
      ++index;
    }
    if (places.empty()) continue;
    const auto at = [&places](std::size_t derived) { return places.at(derived); };
    add_occurrences(decoded, secrets, at, at, spans);
  }
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// The blank at `index` as a file holds it, or as JSON text escapes it; its
// width, 0 when there is none.
std::size_t blank_at(std::string_view text, std::size_t index) {
  if (is_blank_byte(text[index])) return 1;
  if (text[index] == '\\' && index + 1 < text.size() &&
      (text[index + 1] == 'n' || text[index + 1] == 'r' || text[index + 1] == 't')) {
    return 2;
  }
  return 0;
}

// The width of an `xxd` offset at `index` ("00000010: "), 0 when there is
// none: four to sixteen hex digits, a colon and a space.
std::size_t dump_offset_at(std::string_view text, std::size_t index) {
  std::size_t end = index;
  while (end < text.size() && end - index <= 16 && is_hex_digit(text[end])) ++end;
  const std::size_t digits = end - index;
  if (digits < 4 || digits > 16 || end + 1 >= text.size() || text[end] != ':' || text[end + 1] != ' ') {
    return 0;
  }
  return digits + 2;
}

// Whether the ':' at `index` stands between two hex pairs ("73:6b").
bool is_hex_pair_colon(std::string_view text, std::size_t index) {
  return index >= 2 && index + 2 < text.size() && is_hex_digit(text[index - 1]) &&
         is_hex_digit(text[index - 2]) && is_hex_digit(text[index + 1]) &&
         is_hex_digit(text[index + 2]);
}

// The keys printed with blanks in them: wrapped over lines (base64 as
// "base64" prints it, a key a code block or YAML carries on to an indented
// line), split by spaces, and hex printed as a dump (`od -An -tx1` bytes,
// `xxd` groups with their offsets and text column, colon pairs). The text is
// searched again with its blanks, the colons between hex pairs and the
// offsets and text columns of `xxd` lines left out. One pass builds it.
void add_compacted(std::string_view text, const std::vector<std::string>& secrets,
                   std::vector<Span>& spans) {
  std::string compact;
  compact.reserve(text.size());
  DerivedPlaces places(0);
  // The text columns of `xxd` lines: where the compact text resumes after
  // each, and where the column begins and ends in `text`. A key whose last
  // bytes are on a line is shown in that line's column as well.
  struct Column {
    std::size_t compact_at;
    std::size_t from;
    std::size_t to;
  };
  std::vector<Column> columns;
  // A listing may begin within a line ("see 00000000: 736b ...", or after
  // the quote of a JSON text); its offset ends the text before it.
  bool dump_line = false;
  for (std::size_t index = 0; index < text.size();) {
    if (!dump_line && (index == 0 || !is_hex_digit(text[index - 1]))) {
      if (const std::size_t offset = dump_offset_at(text, index); offset > 0) {
        dump_line = true;
        places.drop(compact.size(), offset);
        index += offset;
        continue;
      }
    }
    if (text[index] == '\n' || text[index] == '\r' ||
        (text[index] == '\\' && index + 1 < text.size() && (text[index + 1] == 'n' || text[index + 1] == 'r'))) {
      const std::size_t width = text[index] == '\\' ? 2 : 1;
      places.drop(compact.size(), width);
      index += width;
      dump_line = false;
      continue;
    }
    if (dump_line && text[index] == ' ' && index + 1 < text.size() && text[index + 1] == ' ') {
      // Two spaces end the hex groups: the rest of the line is its column.
      std::size_t end = index;
      while (end < text.size() && text[end] != '\n' && text[end] != '\r' &&
             !(text[end] == '\\' && end + 1 < text.size() && (text[end + 1] == 'n' || text[end + 1] == 'r'))) {
        ++end;
      }
      places.drop(compact.size(), end - index);
      columns.push_back(Column{compact.size(), index, end});
      index = end;
      continue;
    }
    if (const std::size_t width = blank_at(text, index); width > 0) {
      places.drop(compact.size(), width);
      index += width;
      continue;
    }
    if (text[index] == ':' && is_hex_pair_colon(text, index)) {
      places.drop(compact.size(), 1);
      ++index;
      continue;
    }
    compact.push_back(text[index]);
    ++index;
  }
  if (places.empty()) return;
  // A match ends right after its last byte, not after the blanks that
  // follow, unless a dump line's column does.
  const auto end_at = [&](std::size_t at) {
    const std::size_t end = places.at(at - 1) + 1;
    const auto column = std::lower_bound(
        columns.begin(), columns.end(), at,
        [](const Column& left, std::size_t right) { return left.compact_at < right; });
    if (column == columns.end() || column->from < end) return end;
    // Only the column of the line the match ends on.
    const std::string_view between = text.substr(end, column->from - end);
    if (between.find_first_of("\n\r") != std::string_view::npos ||
        between.find("\\n") != std::string_view::npos) {
      return end;
    }
    return column->to;
  };
  add_occurrences(compact, secrets, [&places](std::size_t at) { return places.at(at); }, end_at, spans);
}

std::vector<Span> merged(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> out;
  for (const Span& span : spans) {
    if (!out.empty() && span.first <= out.back().second) {
      out.back().second = std::max(out.back().second, span.second);
    } else {
      out.push_back(span);
    }
  }
  return out;
}

// The part [from, to) of `text` with the parts that `spans` cover replaced,
// one "<redacted>" for each span that meets it; `first` is the first span
// that may (none before it ends after `from`).
std::string redacted_range(std::string_view text, std::size_t from, std::size_t to,
                           const std::vector<Span>& spans, std::size_t first = 0) {
  std::string out;
  std::size_t position = from;
  for (std::size_t index = first; index < spans.size() && spans[index].first < to; ++index) {
    const Span& span = spans[index];
    if (span.second <= from) continue;
    const std::size_t start = std::max(span.first, from);
    out.append(text.substr(position, start - position));
    out.append(kRedactedText);
    position = std::min(span.second, to);
  }
  out.append(text.substr(position, to - position));
  return out;
}

// The text member of a delta notification, when it is one.
Json* delta_text(Json& message, std::string& stream) {
  if (!message.is_object()) return nullptr;
  const auto method = message.find("method");
  const auto params = message.find("params");
  if (method == message.end() || !method->is_string() || params == message.end() ||
      !params->is_object()) {
    return nullptr;
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (text::ascii_lowercase(name).find("delta") == std::string::npos) return nullptr;
  Json* text = nullptr;
  if (const auto delta = params->find("delta"); delta != params->end()) {
    if (delta->is_string()) {
      text = &*delta;
    } else if (delta->is_object()) {
      if (const auto inner = delta->find("text"); inner != delta->end() && inner->is_string()) {
        text = &*inner;
      }
    }
  } else if (const auto plain = params->find("text"); plain != params->end() && plain->is_string()) {
    text = &*plain;
  }
  if (text == nullptr) return nullptr;
  stream = name;
  stream.push_back('\n');
  for (const char* id : {"itemId", "item_id"}) {
    if (const auto item = params->find(id); item != params->end() && item->is_string()) {
      stream += item->get_ref<const std::string&>();
      break;
    }
  }
  return text;
}

}  // namespace

std::vector<std::string> credential_forms(std::string_view value) {
  std::vector<std::string> forms{std::string(value)};
  const auto add = [&forms](std::string form) {
    if (form.size() >= kMinRedactedCredentialChars &&
        std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  // After a prefix of r bytes (r = 0, 1, 2 modulo 3), the value's bytes from
  // the first whole group of three on are encoded alike whatever the prefix
  // was; the last partial group depends on what follows. What is left out
  // is at most four of the value's bytes, too few to use.
  for (std::size_t prefix = 0; prefix < 3; ++prefix) {
    const std::size_t start = (3 - prefix) % 3;
    if (value.size() <= start) continue;
    const std::size_t whole = (value.size() - start) / 3 * 3;
    if (whole == 0) continue;
    std::string encoded = digest::base64_encode(value.substr(start, whole));
    std::string url_safe = encoded;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    add(std::move(encoded));
    add(std::move(url_safe));
  }
  for (const bool every_byte : {false, true}) {
    for (const bool lower : {false, true}) add(percent_encoded(value, every_byte, lower));
  }
  for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
    std::string hex;
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      hex.push_back(digits[byte >> 4]);
      hex.push_back(digits[byte & 0x0F]);
    }
    add(std::move(hex));
  }
  return forms;
}

std::vector<Span> credential_spans(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<Span> spans;
  add_occurrences(text, secrets, same_place, same_place, spans);
  add_compacted(text, secrets, spans);
  if (text.find('%') != std::string_view::npos) add_percent_runs(text, secrets, spans);
  return merged(std::move(spans));
}

std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets) {
  const std::vector<Span> spans = credential_spans(text, secrets);
  if (spans.empty()) return std::string(text);
  return redacted_range(text, 0, text.size(), spans);
}

void redact_credentials(Json& value, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const std::vector<Span> spans = credential_spans(text, secrets);
    if (!spans.empty()) value = redacted_range(text, 0, text.size(), spans);
    return;
  }
  if (value.is_array() || value.is_object()) {
    for (Json& member : value) redact_credentials(member, secrets);
  }
}

bool holds_credential(const Json& value, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return false;
  if (value.is_string()) return !credential_spans(value.get_ref<const std::string&>(), secrets).empty();
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!credential_spans(key, secrets).empty() || holds_credential(member, secrets)) return true;
    }
  }
  if (value.is_array()) {
    for (const Json& member : value) {
      if (holds_credential(member, secrets)) return true;
    }
  }
  return false;
}

void redact_stream_deltas(std::vector<Json>& messages, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  std::map<std::string, std::vector<Json*>> streams;
  for (Json& message : messages) {
    std::string stream;
    if (Json* text = delta_text(message, stream)) streams[stream].push_back(text);
  }
  for (auto& [stream, chunks] : streams) {
    std::string joined;
    std::vector<std::size_t> starts;
    for (const Json* chunk : chunks) {
      starts.push_back(joined.size());
      joined += chunk->get_ref<const std::string&>();
    }
    const std::vector<Span> spans = credential_spans(joined, secrets);
    if (spans.empty()) continue;
    // Chunks and spans both run in order: each is passed once.
    std::size_t first = 0;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      const std::size_t from = starts[index];
      const std::size_t to = index + 1 < starts.size() ? starts[index + 1] : joined.size();
      while (first < spans.size() && spans[first].second <= from) ++first;
      if (first == spans.size() || spans[first].first >= to || from == to) continue;
      *chunks[index] = text::to_valid_utf8(redacted_range(joined, from, to, spans, first));
    }
  }
}

}  // namespace quarn_optimizer_platform::agent_runtime
