#pragma once

// Credential values out of every text a turn stores: the forms an agent
// prints a key in (whole, base64 as a basic-auth header carries it, with
// blanks in it, percent-encoded, hex, a hex dump), a key cut across two
// chunks of one stream, and the floor under which a value is too short to
// be told from ordinary text.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// What replaces a credential value wherever a turn's texts are stored.
inline constexpr std::string_view kRedactedText = "<redacted>";
// A value shorter than this is not taken out of stored texts: a key of a few
// characters ("e", "1") occurs in every word and number, and replacing it
// there would break the stored texts and the ids read back from them. Such a
// value is not a real key; it is named in one warning.
inline constexpr std::size_t kMinRedactedCredentialChars = 8;

// `value` and the forms it is printed in: the base64 of the value after a
// prefix of any length (a `user:` or `:` of basic auth), without the
// characters that depend on the prefix or on what follows, the value
// percent-encoded (the reserved characters or every byte, either case) and
// its hex (either case).
std::vector<std::string> credential_forms(std::string_view value);

// The spans of `text` to take out: every occurrence of each of `secrets`,
// also one with blanks in it (or their JSON escapes) or printed as a hex dump
// (colon pairs, `xxd` offsets and text column), and, in every non-blank run
// holding a percent escape, the bytes whose decoding is one. Sorted and
// merged; the cost is linear in the text for a fixed set of secrets.
std::vector<std::pair<std::size_t, std::size_t>> credential_spans(
    std::string_view text, const std::vector<std::string>& secrets);

// `text` with every span of `credential_spans` replaced by "<redacted>".
std::string redact_credentials(std::string_view text, const std::vector<std::string>& secrets);
// The same, in every string value of `value`; object keys are kept as they
// are (a key names a member, and a short value would break every name).
void redact_credentials(Json& value, const std::vector<std::string>& secrets);

// Whether any text of `value`, a string or an object key at any depth, holds
// a credential of `secrets` (`credential_spans`). A value the host must take
// as it is (a proposed prompt) is refused when it does, never rewritten.
bool holds_credential(const Json& value, const std::vector<std::string>& secrets);

// The text deltas of each stream among `messages` (the notifications whose
// method names a delta, one stream per method and item), redacted as the
// one text they join to: a key cut across two chunks is taken out of both,
// so that no stored chunk holds a part of it.
void redact_stream_deltas(std::vector<Json>& messages, const std::vector<std::string>& secrets);

}  // namespace quarn_optimizer_platform::agent_runtime
