#pragma once

// One blocking HTTP exchange behind a door that tests replace, and the
// libcurl transport every client of the system uses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.hpp"

namespace quarn_optimizer_platform::http {

// ---- Transport: one blocking HTTP exchange ----

// Header names are held lower-cased, one value per name.
using HeaderMap = std::map<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  // Absent: no request body at all (a GET); present and empty: an empty body.
  std::optional<std::string> body;
  // Bounds the whole exchange: connecting, sending and reading the answer.
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  // The most bytes of answer body read into memory (as they arrive, before
  // any decoding). A longer body, whether announced or streamed, stops the
  // transfer and fails with `TransportFailure::BodyTooLarge`. Absent: no
  // limit.
  std::optional<std::uint64_t> max_body_bytes;
  // When given, the exchange is cut once the flag is set, within about a
  // second (libcurl asks at least that often, also while it waits for the
  // peer), and fails with `TransportFailure::Cancelled`.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct HttpResponse {
  std::uint16_t status_code = 0;
  // Lower-cased names; a header sent several times keeps its values joined by ", ".
  HeaderMap headers;
  // The body decoded to UTF-8 by the charset the answer declares (UTF-8 when none).
  std::string body;
};

enum class TransportFailure : std::uint8_t {
  Connect,     // resolving, connecting, TLS handshake
  Timeout,     // the request's time-out passed
  Send,        // writing the request, or the peer closed before a status arrived
  Body,        // the connection failed while the body was read
  Decode,      // the body could not be decoded
  InvalidUrl,  // an address or scheme the client cannot use
  Redirect,    // too many redirects, or a redirect to a refused scheme
  BodyTooLarge,  // the answer's body passed the request's `max_body_bytes`
  Cancelled,     // the request's `cancel` flag was set
  Other,
};

enum class TransportStage : std::uint8_t {
  BeforeStatus,  // no complete status and header block arrived
  ReadingBody,   // the status and headers arrived, the body did not
};

struct TransportError {
  TransportFailure failure = TransportFailure::Other;
  TransportStage stage = TransportStage::BeforeStatus;
  std::optional<std::uint16_t> status_code;  // set when stage is ReadingBody
  std::string message;

  // Connection, time-out, send, body and decode failures may succeed when tried again.
  bool retryable() const;
};

using TransportResult = std::variant<HttpResponse, TransportError>;

// The door to the network. Implementations must allow concurrent `send` calls.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual TransportResult send(const HttpRequest& request) const = 0;
};

// libcurl behind HttpTransport. TLS roots and proxies ("http_proxy",
// "https_proxy", "no_proxy", ...) are libcurl's defaults. Only http and https
// are allowed, also for redirects, so that a configured address can never
// reach a local file or another protocol. Each concurrent call takes its own
// easy handle from an idle pool, which keeps connections alive between calls.
class CurlTransport final : public HttpTransport {
 public:
  CurlTransport();
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  TransportResult send(const HttpRequest& request) const override;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// A transport of its own, or the HTTP error when libcurl cannot start.
Result<std::shared_ptr<const HttpTransport>> new_curl_transport();

// The text of an address for messages, with any "user:password@" part removed.
std::string redact_url(std::string_view url);

// Percent-encodes a text so that it stays one path segment: everything but
// ASCII letters, digits and "-", "_", "~" is encoded, and so is "." when the
// whole segment is "." or "..", which would otherwise be read as a dot segment.
std::string encode_path_segment(std::string_view segment);

// Header names must be RFC 9110 tokens; values printable ASCII, tab or
// bytes of 0x80 and above.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace quarn_optimizer_platform::http
