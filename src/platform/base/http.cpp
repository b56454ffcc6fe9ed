#include "platform/base/http.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::http {
namespace {

// ---- Text helpers ----

// windows-1252 code points of the bytes 0x80 to 0x9F; the other bytes map to
// themselves. Answers labelled "iso-8859-1" or "us-ascii" decode the same way,
// as browsers and most HTTP clients do.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string windows1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 && byte <= 0x9F) {
      text::append_utf8(out, kWindows1252High[byte - 0x80]);
    } else {
      text::append_utf8(out, byte);
    }
  }
  return out;
}

std::string charset_of(std::string_view content_type) {
  const std::string lowered = text::ascii_lowercase(content_type);
  const std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lowered).substr(at + 8);
  const std::size_t end = value.find(';');
  if (end != std::string_view::npos) value = value.substr(0, end);
  value = text::trim_whitespace(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// No byte of 0x80 or above: every charset this client reads takes such
// bytes as themselves. Written without an early exit so that it compiles to
// a few wide loads per block.
bool is_ascii(std::string_view bytes) {
  unsigned char seen = 0;
  for (const char c : bytes) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

std::string decode_body(std::string&& body, std::string_view content_type) {
  // Most answers are ASCII; they are kept as they came, without a copy.
  if (is_ascii(body)) return std::move(body);
  std::string_view bytes = body;
  const std::string charset = charset_of(content_type);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
      charset == "ascii" || charset == "windows-1252" || charset == "cp1252") {
    return windows1252_to_utf8(bytes);
  }
  // UTF-8, also for labels this client does not know.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return text::to_valid_utf8(bytes);
}

bool is_header_token_char(unsigned char c) {
  if (std::isalnum(c) != 0 && c < 0x80) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}


// ---- JSON text ----

// ---- curl ----

std::once_flag curl_init_once;
CURLcode curl_init_code = CURLE_OK;

CURLcode ensure_curl_initialized() {
  std::call_once(curl_init_once, [] { curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_init_code;
}

struct Exchange {
  std::string body;
  HeaderMap headers;
  long status = 0;
  // The status and header block of the final answer arrived.
  bool headers_done = false;
  std::optional<std::uint64_t> max_body_bytes;
  // The body passed `max_body_bytes`; the transfer was stopped there.
  bool body_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (exchange->max_body_bytes && bytes > *exchange->max_body_bytes - exchange->body.size()) {
    // Taking less than it was given makes libcurl end the transfer at once.
    exchange->body_too_large = true;
    return 0;
  }
  exchange->body.append(data, bytes);
  return bytes;
}

// Nonzero ends the transfer: the request's cancel flag is set.
int on_progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (text::starts_with(line, "HTTP/")) {
    // A new status line: an interim answer or a redirect came before.
    exchange->headers.clear();
    exchange->headers_done = false;
    exchange->status = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      long status = 0;
      for (const char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      exchange->status = status;
    }
  } else if (line.empty()) {
    if (exchange->status >= 200) exchange->headers_done = true;
  } else {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = text::ascii_lowercase(text::trim_whitespace(line.substr(0, colon)));
      const std::string_view value = text::trim_whitespace(line.substr(colon + 1));
      auto [slot, inserted] = exchange->headers.try_emplace(std::move(name), value);
      if (!inserted) {
        slot->second += ", ";
        slot->second += value;
      }
    }
  }
  return size * count;
}

TransportFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_PROXY:
      return TransportFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportFailure::Send;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return TransportFailure::Body;
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportFailure::Decode;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return TransportFailure::InvalidUrl;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportFailure::Redirect;
    case CURLE_FILESIZE_EXCEEDED:
      return TransportFailure::BodyTooLarge;
    default:
      return TransportFailure::Other;
  }
}

long timeout_millis(std::chrono::nanoseconds timeout) {
  // libcurl reads 0 as "no time-out", so any positive time-out waits at least 1 ms.
  const auto count = timeout.count();
  if (count <= 0) return 1;
  const long long millis = count / 1'000'000 + (count % 1'000'000 != 0 ? 1 : 0);
  return static_cast<long>(std::clamp<long long>(millis, 1, LONG_MAX));
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append_header(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_header_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x08 || (byte >= 0x0A && byte <= 0x1F) || byte == 0x7F;
  });
}


// ---- Transport ----

bool TransportError::retryable() const {
  switch (failure) {
    case TransportFailure::Connect:
    case TransportFailure::Timeout:
    case TransportFailure::Send:
    case TransportFailure::Body:
    case TransportFailure::Decode:
      return true;
    default:
      return false;
  }
}

struct CurlTransport::Pool {
  // Idle handles beyond this many are closed rather than kept. The idle list
  // never holds more handles than were once in use at the same time, so the
  // cap only matters after a burst; it is set above any usual count of
  // rollout workers, so that each batch of such a burst finds the
  // connections of the one before alive instead of connecting again.
  static constexpr std::size_t kMaxIdle = 256;
  std::mutex mutex;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  ~Pool() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }
};

CurlTransport::CurlTransport() : pool_(std::make_unique<Pool>()) { ensure_curl_initialized(); }

CurlTransport::~CurlTransport() = default;

TransportResult CurlTransport::send(const HttpRequest& request) const {
  const auto fail = [&](TransportFailure failure, std::string_view reason) {
    TransportError error;
    error.failure = failure;
    error.message = fmt::format("{} {}: {}", request.method, redact_url(request.url), reason);
    return TransportResult(std::move(error));
  };
  if (const CURLcode init = ensure_curl_initialized(); init != CURLE_OK) {
    return fail(TransportFailure::Other, curl_easy_strerror(init));
  }
  CURL* handle = pool_->take();
  if (handle == nullptr) return fail(TransportFailure::Other, "cannot create a curl handle");
  struct Return {
    Pool& pool;
    CURL* handle;
    ~Return() { pool.give_back(handle); }
  } give_back{*pool_, handle};
  // Keeps the handle's live connections and caches, clears every option.
  curl_easy_reset(handle);

  Exchange exchange;
  exchange.max_body_bytes = request.max_body_bytes;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  Slist header_list;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name == "content-type") has_content_type = true;
    // "name;" is libcurl's way of sending a header with an empty value.
    append_header(header_list, value.empty() ? name + ";" : name + ": " + value);
  }
  // A large body would otherwise wait for "100 Continue", which many servers never send.
  append_header(header_list, "Expect:");
  if (request.body && !has_content_type) append_header(header_list, "Content-Type:");

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_millis(request.timeout));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  if (request.cancel) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, request.cancel.get());
  }
  if (request.max_body_bytes) {
    // An announced length beyond the limit is refused before any of the body
    // is read; a body without one is counted as it arrives (on_body).
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(
                         *request.max_body_bytes,
                         static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
  }
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body || request.method == "POST") {
      static const std::string kNoBody;
      const std::string& body = request.body ? *request.body : kNoBody;
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }
  }

  if (request.cancel && request.cancel->load()) return fail(TransportFailure::Cancelled, "cancelled");
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK && request.cancel && request.cancel->load()) {
    return fail(TransportFailure::Cancelled, "cancelled");
  }
  if (code != CURLE_OK) {
    const bool too_large = exchange.body_too_large || code == CURLE_FILESIZE_EXCEEDED;
    const std::string limit_reason =
        too_large ? fmt::format("response body exceeds the limit of {} bytes",
                                request.max_body_bytes.value_or(0))
                  : std::string();
    const std::string_view reason =
        too_large ? std::string_view(limit_reason)
        : error_text[0] != '\0' ? std::string_view(error_text.data())
                                : std::string_view(curl_easy_strerror(code));
    TransportResult result =
        fail(too_large ? TransportFailure::BodyTooLarge : failure_of(code), reason);
    auto& error = std::get<TransportError>(result);
    if (too_large && exchange.status > 0) {
      // An announced length is refused once the status and headers are in,
      // possibly before their end reached on_header.
      error.stage = TransportStage::ReadingBody;
      error.status_code = static_cast<std::uint16_t>(std::clamp<long>(exchange.status, 0, 65535));
    } else if (exchange.headers_done && error.failure != TransportFailure::Connect) {
      error.stage = TransportStage::ReadingBody;
      error.status_code = static_cast<std::uint16_t>(exchange.status);
      if (error.failure == TransportFailure::Send) error.failure = TransportFailure::Body;
    }
    return result;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status_code = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  const auto content_type = exchange.headers.find("content-type");
  response.body = decode_body(std::move(exchange.body),
                              content_type == exchange.headers.end() ? "" : content_type->second);
  response.headers = std::move(exchange.headers);
  return response;
}

Result<std::shared_ptr<const HttpTransport>> new_curl_transport() {
  if (const CURLcode init = ensure_curl_initialized(); init != CURLE_OK) {
    return OptimizerError::http(
        fmt::format("cannot initialise the HTTP client: {}", curl_easy_strerror(init)));
  }
  return std::shared_ptr<const HttpTransport>(std::make_shared<CurlTransport>());
}

std::string redact_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t authority_start = scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  return fmt::format("{}{}", url.substr(0, authority_start), url.substr(at + 1));
}

std::string encode_path_segment(std::string_view segment) {
  const bool dot_segment = segment == "." || segment == "..";
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte < 0x80 && std::isalnum(byte) != 0) || c == '-' || c == '_' ||
                            c == '~' || (c == '.' && !dot_segment);
    if (unreserved) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}
}  // namespace quarn_optimizer_platform::http
