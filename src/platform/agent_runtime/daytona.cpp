/*
 * Runs one agent turn in a remote Daytona sandbox. The workspace is first copied to a host staging
 * directory; the control client then creates a sandbox and waits for it, and the toolbox client
 * uploads the staged files and starts the app-server as an asynchronous session command. The
 * app-server client posts JSON-RPC lines to that command's input and polls its log, which it cuts
 * back into messages. Refreshed login data and output files must be read before the sandbox is
 * deleted. The staging directory outlives the sandbox, since the copy back to the workspace is
 * made from it.
 */
#include "platform/agent_runtime/daytona.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/agent_runtime/app_server.hpp"
#include "platform/agent_runtime/docker.hpp"
#include "platform/agent_runtime/wire.hpp"
#include "platform/agent_runtime/usage.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Relative to the HOME of the host environment; stage_workspace makes one directory per turn under
// it.
constexpr std::string_view kDaytonaStagingRoot = ".cache/quarn-gepa-daytona-workspaces";
// Name of the file in a staging directory that holds the run id and a line feed. It is also in
// kDaytonaNeverCopied, which is handed to the copy in both directions.
constexpr std::string_view kRunIdMarker = ".quarn_optimizer_run_id";
// Files sent in one bulk-upload request. 130 files make three requests, of 64, 64 and 2 files.
constexpr std::size_t kUploadBatch = 64;
// Applies to every toolbox route except /process/execute, so log polls, uploads and session calls
// each have this long.
constexpr std::chrono::seconds kToolboxRequestTimeout{30};
// A one-shot command may run for its whole 600 seconds; the request waits
// for it a little longer rather than ending it at the toolbox's 30 seconds.
constexpr std::chrono::seconds kExecuteRequestTimeout{630};
// Sent to the toolbox as the command's own time limit. It must stay below kExecuteRequestTimeout,
// so that the toolbox can end a slow command and still answer before the host gives up on the
// request.
constexpr std::uint64_t kOneShotCommandSeconds = 600;
// Output and files read back from a sandbox: a proposal manifest or a login
// file is small, and a larger answer is refused rather than held.
constexpr std::size_t kMaxSandboxReadBytes = kMaxAppServerMessageBytes;
// No answer of the Daytona API or toolbox is held past 16 MiB: a sandbox
// that streams without end must not grow the host's memory with it.
constexpr std::uint64_t kMaxDaytonaResponseBytes = 16ull << 20;
// A log poll answers the command's whole log so far (the toolbox has no
// offset to read from), so its bound is what one turn may write in all:
// the agent's notifications of a long turn run to tens of MiB.
constexpr std::uint64_t kMaxDaytonaLogBytes = 64ull << 20;
// Names passed to copy_dir_contents both when staging the workspace and when syncing it back. The
// second use matters for the login homes: they are prepared inside the staging directory and must
// not end up in the user's workspace.
const std::vector<std::string_view> kDaytonaNeverCopied = {
    kApiKeyHomeName, kChatgptHomeName, kDockerEntrypointName, kRunIdMarker};
// Paths relative to the workspace root. The same list drives the download from the sandbox into
// staging and the copy from staging into the workspace, so a new output file needs to be added
// only here. A turn need not produce each of them; an absent one is skipped.
constexpr const char* kOutputFiles[] = {"proposal/manifest.json", "review/verdict.json"};

OptimizerError sandbox_failure(std::string message) { return OptimizerError::proposer(std::move(message)); }

}  // namespace

// Every code of the HTTP status registry has its phrase; a code outside it
// (a peer's private 599, say) is named as unknown rather than guessed.
std::string_view daytona_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

namespace {

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Both clients send through here. A transport failure becomes an error, but an HTTP answer of any
// status is returned as a success, so each caller has to check the status itself.
Result<http::HttpResponse> send_request(const http::HttpTransport& transport,
                                        http::HttpRequest request) {
  // A cap set by the caller is kept, as for the 64 MiB log poll. It has to be filled in before
  // sending, because the error text below dereferences it.
  if (!request.max_body_bytes) request.max_body_bytes = kMaxDaytonaResponseBytes;
  const http::TransportResult answer = transport.send(request);
  if (const auto* failure = std::get_if<http::TransportError>(&answer)) {
    if (failure->failure == http::TransportFailure::BodyTooLarge) {
      return sandbox_failure(fmt::format("daytona response to {} {} exceeds the limit of {} bytes",
                                  request.method, request.url, *request.max_body_bytes));
    }
    return OptimizerError::http(failure->message, failure->status_code);
  }
  return std::get<http::HttpResponse>(answer);
}

// A value that is no object, a missing member and a member of another type, JSON null included,
// all give nothing. Callers can therefore pass the null that json_response makes of an empty body.
std::optional<std::string> text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Reads signed and unsigned numbers alike. An unsigned value above the int64 maximum, such as
// 9223372036854775808, gives nothing instead of wrapping to a negative number, and a fraction such
// as 1.0 is not accepted as an integer.
std::optional<std::int64_t> integer_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto number = found->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", text::quoted_literal(*value)) : std::string("None");
}

// Appends the regular files below `directory`, depth first. stat follows symbolic links, so a
// linked file is listed like a plain one, while a dangling link fails the whole walk. Sockets,
// pipes and devices are passed over, and an empty directory leaves no entry, so an upload does not
// recreate it.
Status collect_files(const fs::path& directory, std::vector<fs::path>& files_out) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return io_at(directory, error.value());
  for (const fs::directory_entry& entry : entries) {
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0) return io_at(entry.path(), errno);
    if (S_ISREG(info.st_mode)) {
      files_out.push_back(entry.path());
    } else if (S_ISDIR(info.st_mode)) {
      QUARN_CHECK(collect_files(entry.path(), files_out));
    }
  }
  return ok_status();
}

// Replaces any marker already there, so it can be called again for the same directory, as
// stage_workspace does.
Status write_marker(const fs::path& staging, std::string_view run_id) {
  return files::real_file_system().replace(staging / std::string(kRunIdMarker),
                                           std::string(run_id) + "\n");
}

Status write_text_file(const fs::path& path, std::string_view text) {
  QUARN_CHECK(files::real_file_system().create_directories(path.parent_path()));
  return files::real_file_system().replace(path, text);
}

// Copies the known output files from staging to the workspace, used when the whole tree is not
// synced back. A file that cannot be examined is treated as not produced and skipped; a failure to
// copy one that exists stops the loop.
Status sync_workspace_output_files(const fs::path& staging, const fs::path& workspace) {
  for (const char* relative : kOutputFiles) {
    const fs::path source = staging / relative;
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) continue;
    const fs::path target = workspace / relative;
    const files::FileSystem& file_system = files::real_file_system();
    QUARN_CHECK(file_system.create_directories(target.parent_path()));
    // The mask keeps the read, write and execute bits and drops the file type and the set-id bits
    // that st_mode also carries.
    const Status copied = file_system.copy_file(source, target, info.st_mode & 0777);
    if (!copied.ok()) {
      // The error is rebuilt to name both paths while keeping the system error code. EIO is used
      // when the copy failed with an error that is not of the I/O kind and so has no code to pass
      // on.
      const auto* io = copied.error().get_if<error::IoKind>();
      return OptimizerError::io(fmt::format("copy daytona output {} to {}", files::path_text(source),
                                            files::path_text(target)),
                                error::IoSource::from_errno(io != nullptr ? io->source.os_code : EIO));
    }
  }
  return ok_status();
}

// In a log that carries both streams, these three bytes open a section: what follows belongs to
// the named stream until the next marker. take_log removes them, so they do not reach the message
// framing.
constexpr std::string_view kStdoutMarker("\x01\x01\x01", 3);
constexpr std::string_view kStderrMarker("\x02\x02\x02", 3);

// How many bytes at the end of `text` begin a stream marker whose rest is
// still to come in a later poll: a trailing run of one marker byte that is
// not a whole number of markers.
std::size_t partial_marker_at_end(std::string_view text) {
  // With "abc" and two marker bytes at the end the run is 2 and 2 bytes are held back. A run of 3
  // is a complete marker and gives 0; a run of 4 gives 1, a complete marker and the start of
  // another.
  if (text.empty() || (text.back() != '\x01' && text.back() != '\x02')) return 0;
  std::size_t run = 0;
  while (run < text.size() && text[text.size() - 1 - run] == text.back()) ++run;
  return run % 3;
}

// The token of a "Name: value" header line, or nothing.
std::optional<std::string> header_name(std::string_view line) {
  // Only the shape is checked, so a log line such as "INFO: started" also counts as a header,
  // while "could not open: x" does not because of the blanks in its name. frame_line copes with
  // the false matches by holding such lines until the block ends.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trim_whitespace(line.substr(0, colon));
  if (name.empty()) return std::nullopt;
  for (const char c : name) {
    // The two bounds together reject blanks, control bytes and every non-ASCII byte, whether char
    // is signed (such a byte is negative) or unsigned (it is 0x80 or more).
    if (c <= ' ' || c >= 0x7F) return std::nullopt;
  }
  return text::ascii_lowercase(name);
}

std::string strip_trailing_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// ---- Helpers ----

Result<DaytonaSandbox> DaytonaSandbox::from_value(Json value) {
  // Only the id is required, since every later call addresses the sandbox by it. The other members
  // stay empty when absent or not text, and wait_for_started reads an empty state as not started
  // yet.
  DaytonaSandbox sandbox;
  auto id = text_member(value, "id");
  // The sandbox value carries its env, credentials included: the error names
  // the missing field, never the value.
  if (!id) return sandbox_failure("daytona sandbox response missing id");
  sandbox.id = std::move(*id);
  sandbox.name = text_member(value, "name");
  sandbox.state = text_member(value, "state");
  sandbox.target = text_member(value, "target");
  // The camel-case member wins by being present, not by being usable: when it is there but null,
  // the snake-case one is not consulted and the reason stays empty.
  if (value.is_object() && value.contains("errorReason")) {
    sandbox.error_reason = text_member(value, "errorReason");
  } else {
    sandbox.error_reason = text_member(value, "error_reason");
  }
  return sandbox;
}

// Checks the headers and lowercases their names, which gives "Authorization" and "authorization"
// one entry; of two such headers the later one wins. The error for a bad value names only the
// header, because the value may be the bearer token.
Result<http::HeaderMap> header_map(const OrderedHeaders& headers) {
  http::HeaderMap out;
  for (const auto& [name, value] : headers) {
    if (!http::is_valid_header_name(name)) {
      return sandbox_failure(fmt::format("invalid Daytona header name {}: invalid HTTP header name",
                                  text::quoted_literal(name)));
    }
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      // A carriage return or line feed in a value would end the header line and begin another, so
      // control bytes are refused. Tab is the exception, and bytes from 0x80 up pass. The unsigned
      // cast matters here: as negative chars those bytes would fall below 0x20.
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        return sandbox_failure(fmt::format("invalid Daytona header value for {}: failed to parse header value",
                                    name));
      }
    }
    out[text::ascii_lowercase(name)] = value;
  }
  return out;
}

// A 404 gives "<label> failed status=404 Not Found: <body>". The peer's body is included as it
// came, since it usually holds the only explanation.
OptimizerError daytona_response_error(std::string_view label, const http::HttpResponse& response) {
  return sandbox_failure(fmt::format("{} failed status={} {}: {}", label, response.status_code,
                              daytona_reason_phrase(response.status_code), response.body));
}

// Turns a non-2xx status into an error and parses the rest. An empty or blank body gives JSON
// null, not a parse error, which suits calls where the status is the whole answer; a caller that
// needs a member finds it missing.
Result<Json> json_response(std::string_view label, const http::HttpResponse& response) {
  if (!success(response.status_code)) {
    return daytona_response_error(fmt::format("daytona request {}", label), response);
  }
  if (text::trim_whitespace(response.body).empty()) return Json();
  return json_reader::parse_json(response.body);
}

// Builds the variables the sandbox is created with. Plain configured values go in first, then
// those looked up in the host environment, so `extra_env` wins when both set a name. An unset and
// a blank host variable are both refused, and the errors give names, not values.
Result<EnvMap> sandbox_env(const config::ProposerDaytonaConfig& config,
                           const AgentRuntimeServices& services) {
  EnvMap env(config.env.begin(), config.env.end());
  for (const auto& [key, host_name] : config.extra_env) {
    const auto value = services.environment_variable(host_name);
    if (!value) {
      return OptimizerError::config(fmt::format(
          "proposer.daytona.extra_env maps {} to host env {}, but it is unavailable: {}", key,
          host_name, "environment variable not found"));
    }
    if (text::trim_whitespace(*value).empty()) {
      return OptimizerError::config(fmt::format(
          "proposer.daytona.extra_env maps {} to host env {}, but it is empty", key, host_name));
    }
    env[key] = *value;
  }
  return env;
}

// A word made only of the listed characters stays as it is, which keeps paths and KEY=value words
// readable. One other character, such as a blank, "$", "~" or ";", puts the whole word in single
// quotes, where the shell expands nothing.
std::string shell_quote(std::string_view text) {
  if (text.empty()) return {};
  bool plain = true;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '_';
    plain = plain && allowed;
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Quotes word by word before joining, so a blank inside a word does not split it: bash, -c and "a
// b" become bash -c 'a b'. Text that is already a shell script must be passed as one word, as
// bootstrap_command does.
std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t index = 0; index < words.size(); ++index) {
    if (index != 0) out.push_back(' ');
    out += shell_quote(words[index]);
  }
  return out;
}

// Builds the path with "/" from the components of `relative`: "/work" and "proposal/manifest.json"
// give "/work/proposal/manifest.json". The root of an absolute path and the empty component of a
// trailing slash are dropped, so neither doubles a slash nor moves the result out from under the
// base. A ".." is kept as it is.
std::string remote_join(std::string_view base, const fs::path& relative) {
  std::string out = trim_trailing_slashes(base);
  for (const fs::path& component : relative) {
    const std::string text = files::path_text(component);
    if (text.empty() || text == "/") continue;
    if (text == "." && component != *relative.begin()) continue;
    out += "/" + text;
  }
  return out;
}

// Encodes one path segment, not a whole path: "/" is encoded as well, so "a/b" becomes "a%2Fb" and
// an id cannot add a segment or a query to the URL. Bytes are encoded one at a time, which is
// right for UTF-8 text.
std::string url_fragment(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// ---- Control client ----

Result<DaytonaControlClient> DaytonaControlClient::create(const config::ProposerDaytonaConfig& config,
                                                          std::string api_key,
                                                          const AgentRuntimeServices& services) {
  // Each control request gets the whole startup timeout as its own limit. It is raised to at least
  // one second, so a configured 0 does not leave requests without time; wait_for_started uses the
  // configured value unchanged.
  DaytonaControlClient client;
  client.base_url_ = trim_trailing_slashes(config.api_url);
  client.api_key_ = std::move(api_key);
  client.config_ = config;
  QUARN_TRY(client.transport_, services.http_transport());
  client.request_timeout_ = std::chrono::seconds(std::max<std::uint64_t>(config.startup_timeout_seconds, 1));
  client.services_ = services;
  return client;
}

// Also handed to the toolbox client, which authenticates with the same headers. The result holds
// the key in plain text, so it must not be logged.
OrderedHeaders DaytonaControlClient::auth_headers() const {
  return {{"Authorization", "Bearer " + api_key_}, {"X-Daytona-Source", std::string(kDaytonaSourceTag)}};
}

// Lays the request's own headers over the authentication headers, so a request could replace one
// of them by using the same lowercase name. A timeout already set on the request is overwritten.
Result<http::HttpResponse> DaytonaControlClient::send(http::HttpRequest request) const {
  QUARN_TRY(http::HeaderMap headers, header_map(auth_headers()));
  for (auto& [name, value] : request.headers) headers[name] = value;
  request.headers = std::move(headers);
  request.timeout = request_timeout_;
  return send_request(*transport_, std::move(request));
}

// `path` is appended to the base URL unchanged, so it must start with "/" and have its ids encoded
// with url_fragment by the caller. It also serves as the label in error texts.
Result<Json> DaytonaControlClient::api_get(std::string_view path) const {
  http::HttpRequest request;
  request.method = "GET";
  request.url = base_url_ + std::string(path);
  QUARN_TRY(http::HttpResponse response, send(std::move(request)));
  return json_response(path, response);
}

// Builds the JSON for a new sandbox. `env` may hold credentials, so neither this value nor its
// text belongs in a log or an error message.
Json DaytonaControlClient::creation_body(std::string_view run_id, std::string_view name,
                                         const EnvMap& env) const {
  Json body = Json::object();
  body["autoStopInterval"] = config_.auto_stop_interval_minutes;
  // A setting of nothing but blanks counts as unset, so it does not block the next choice below.
  const auto trimmed = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    const std::string_view text = text::trim_whitespace(*value);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  };
  // At most one source is sent, in the order Dockerfile text, image, snapshot. An image is
  // expressed as a one-line Dockerfile: "ubuntu:24.04" becomes "FROM ubuntu:24.04" and a line
  // feed. With none set, neither member is sent and the choice is left to the service.
  if (auto dockerfile = trimmed(config_.dockerfile_content)) {
    body["buildInfo"] = Json{{"dockerfileContent", *dockerfile}};
  } else if (auto image = trimmed(config_.image)) {
    body["buildInfo"] = Json{{"dockerfileContent", "FROM " + *image + "\n"}};
  } else if (auto snapshot = trimmed(config_.snapshot)) {
    body["snapshot"] = *snapshot;
  }
  Json env_object = Json::object();
  for (const auto& [key, value] : env) env_object[key] = value;
  body["env"] = std::move(env_object);
  body["labels"] = Json{{"quarn.run_id", std::string(run_id)},
                        {"quarn.runtime", "optimizer-proposer"},
                        {"quarn.substrate", "daytona"}};
  body["name"] = std::string(name);
  body["public"] = config_.public_;
  body["target"] = json::optional_text(config_.target);
  return body;
}

// The name ends in eight characters of a fresh UUID, so a second attempt under the same run id
// does not ask for the same name. The exact run id travels in the labels. The call returns as soon
// as the service answers; wait_for_started has to follow before the toolbox is used.
Result<DaytonaSandbox> DaytonaControlClient::create_sandbox(std::string_view run_id,
                                                            const EnvMap& env) const {
  const std::string name = fmt::format("{}-{}-{}", safe_fragment(config_.sandbox_name_prefix),
                                       safe_fragment(run_id), text::uuid_v4_simple().substr(0, 8));
  http::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/sandbox";
  request.headers["content-type"] = "application/json";
  request.body = json::write_compact(creation_body(run_id, name, env));
  QUARN_TRY(http::HttpResponse response, send(std::move(request)));
  QUARN_TRY(Json value, json_response("/sandbox", response));
  return DaytonaSandbox::from_value(std::move(value));
}

// Polls the sandbox until it is started, has failed or is out of time. The state is looked at
// before the deadline, so there is one query even with a timeout of 0, and a sandbox found started
// in a late poll is still accepted. States not named here mean keep waiting; a failed request ends
// the wait at once.
Status DaytonaControlClient::wait_for_started(std::string_view sandbox_id) const {
  const system::Clock& clock = *services_.clock;
  const auto deadline = clock.steady_now() + std::chrono::seconds(config_.startup_timeout_seconds);
  const auto pause = std::chrono::milliseconds(config_.poll_interval_ms);
  for (;;) {
    QUARN_TRY(Json value, api_get("/sandbox/" + url_fragment(sandbox_id)));
    QUARN_TRY(DaytonaSandbox sandbox, DaytonaSandbox::from_value(std::move(value)));
    if (sandbox.state == "started") return ok_status();
    if (sandbox.state == "error" || sandbox.state == "build_failed") {
      return sandbox_failure(fmt::format("daytona sandbox {} failed to start: state={} error_reason={}",
                                  sandbox_id, optional_debug(sandbox.state),
                                  optional_debug(sandbox.error_reason)));
    }
    if (clock.steady_now() >= deadline) {
      return sandbox_failure(fmt::format("daytona sandbox {} did not reach started before timeout", sandbox_id));
    }
    clock.sleep_for(pause);
  }
}

Result<std::string> DaytonaControlClient::toolbox_url(std::string_view sandbox_id) const {
  QUARN_TRY(Json value, api_get("/sandbox/" + url_fragment(sandbox_id) + "/toolbox-proxy-url"));
  // A blank url is treated like a missing one, because the toolbox client would otherwise build
  // requests without a host.
  if (auto url = text_member(value, "url"); url && !text::trim_whitespace(*url).empty()) {
    return std::string(text::trim_whitespace(*url));
  }
  return sandbox_failure(fmt::format("daytona sandbox {} toolbox proxy response missing url: {}", sandbox_id,
                              json::write_compact(value)));
}

// Any 2xx counts as deleted. Unlike terminate, a 404 is passed on as an error.
Status DaytonaControlClient::delete_sandbox(std::string_view sandbox_id) const {
  http::HttpRequest request;
  request.method = "DELETE";
  request.url = base_url_ + "/sandbox/" + url_fragment(sandbox_id);
  QUARN_TRY(http::HttpResponse response, send(std::move(request)));
  if (success(response.status_code)) return ok_status();
  return daytona_response_error("daytona sandbox delete", response);
}

// ---- Toolbox client ----

DaytonaToolboxClient::DaytonaToolboxClient(std::string toolbox_url, std::string sandbox_id,
                                           OrderedHeaders headers,
                                           std::shared_ptr<const http::HttpTransport> transport)
    : toolbox_url_(trim_trailing_slashes(toolbox_url)),
      sandbox_id_(std::move(sandbox_id)),
      headers_(std::move(headers)),
      transport_(std::move(transport)) {}

// Gives "<toolbox url>/<sandbox id><route>". The route must bring its own leading slash and
// encoded ids, since it is appended unchanged together with any query it has.
std::string DaytonaToolboxClient::toolbox_path(std::string_view route) const {
  return fmt::format("{}/{}{}", toolbox_url_, url_fragment(sandbox_id_), route);
}

// Every toolbox call goes through here. An answer of any status is returned, so callers that need
// success must test for it or use post_json. A max_body_bytes of 0 means no special limit and lets
// send_request fill in its default of 16 MiB.
Result<http::HttpResponse> DaytonaToolboxClient::request(std::string_view method,
                                                         std::string_view route,
                                                         std::optional<std::string> body,
                                                         std::string_view content_type,
                                                         std::uint64_t max_body_bytes) const {
  QUARN_TRY(http::HeaderMap headers, header_map(headers_));
  http::HttpRequest request;
  request.method = std::string(method);
  request.url = toolbox_path(route);
  request.headers = std::move(headers);
  if (body) request.headers["content-type"] = std::string(content_type);
  request.body = std::move(body);
  // The longer limit is tied to this exact route text, the one exec_shell posts to. Session
  // commands do not need it, because they are started asynchronously and answer at once.
  request.timeout = route == "/process/execute" ? kExecuteRequestTimeout : kToolboxRequestTimeout;
  if (max_body_bytes != 0) request.max_body_bytes = max_body_bytes;
  return send_request(*transport_, std::move(request));
}

Result<Json> DaytonaToolboxClient::post_json(std::string_view route, const Json& body) const {
  QUARN_TRY(http::HttpResponse response, request("POST", route, json::write_compact(body)));
  return json_response(route, response);
}

// Quotes the command as a single word, so its pipes, variables and conditions are interpreted by
// the inner `sh -lc`. A command that exits non-zero is not an error here: the exit code is in the
// returned JSON and the caller has to look at it.
Result<Json> DaytonaToolboxClient::exec_shell(std::string_view command) const {
  Json body = Json::object();
  body["command"] = "sh -lc " + shell_quote(command);
  body["timeout"] = kOneShotCommandSeconds;
  return post_json("/process/execute", body);
}

// The caller picks the id and uses it in every later session route. Of the answer only success or
// failure matters; its content is dropped.
Status DaytonaToolboxClient::create_session(std::string_view session_id) const {
  QUARN_CHECK(post_json("/process/session", Json{{"sessionId", std::string(session_id)}}));
  return ok_status();
}

Result<std::string> DaytonaToolboxClient::execute_session_command(std::string_view session_id,
                                                                  std::string_view command) const {
  Json body = Json::object();
  body["command"] = std::string(command);
  // The app-server runs for the whole turn, so the call must not wait for it to end. The toolbox
  // answers with a command id instead, and that id is what the input, log and status routes are
  // built from.
  body["runAsync"] = true;
  QUARN_TRY(Json value, post_json("/process/session/" + url_fragment(session_id) + "/exec", body));
  if (auto id = text_member(value, "cmdId"); id && !text::trim_whitespace(*id).empty()) {
    return std::string(text::trim_whitespace(*id));
  }
  return sandbox_failure("daytona session execute response missing cmdId: " + json::write_compact(value));
}

// Sends the files below `local_root` as multipart forms, one batch after another. An empty tree
// sends nothing. A failure stops at that batch and leaves the earlier ones in the sandbox, so the
// caller gives the whole sandbox up.
Status DaytonaToolboxClient::upload_workspace(const fs::path& local_root,
                                              std::string_view remote_root) const {
  std::vector<fs::path> files_found;
  QUARN_CHECK(collect_files(local_root, files_found));
  for (std::size_t start = 0; start < files_found.size(); start += kUploadBatch) {
    // A new random boundary for each batch: file contents go in unescaped, so the boundary must be
    // text that does not occur in them.
    const std::string boundary = "quarn-" + text::uuid_v4_simple();
    std::string body;
    const std::size_t end = std::min(files_found.size(), start + kUploadBatch);
    for (std::size_t index = start; index < end; ++index) {
      const fs::path& file = files_found[index];
      const fs::path relative = file.lexically_relative(local_root);
      // A path that is not below the root would be placed outside the remote workspace, so it is
      // refused instead of being uploaded.
      if (relative.empty() || *relative.begin() == "..") {
        return sandbox_failure(fmt::format("cannot compute relative workspace path for {}: prefix not found",
                                    text::quoted_literal(files::path_text(file))));
      }
      const std::string remote = remote_join(remote_root, relative);
      QUARN_TRY(const std::string bytes, files::real_file_system().read(file));
      // Numbering starts again in each request: the file at index 64 is files[0] of the second
      // batch. The shared number is what ties a file's path part to its content part.
      const std::size_t field = index - start;
      body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"files[{}].path\"\r\n\r\n{}\r\n",
                          boundary, field, remote);
      body += fmt::format(
          "--{}\r\nContent-Disposition: form-data; name=\"files[{}].file\"; filename=\"{}\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n",
          boundary, field, remote);
      body += bytes;
      body += "\r\n";
    }
    body += fmt::format("--{}--\r\n", boundary);
    QUARN_TRY(http::HttpResponse response,
              request("POST", "/files/bulk-upload", std::move(body),
                      "multipart/form-data; boundary=" + boundary));
    if (!success(response.status_code)) {
      return daytona_response_error("daytona workspace upload", response);
    }
  }
  return ok_status();
}

// Reads a file by printing it between two markers, which lets anything a login shell prints around
// it be cut away. A third marker stands in for a file that is not there, so a missing file gives
// nothing while an empty file gives an empty string.
Result<std::optional<std::string>> DaytonaToolboxClient::read_text_file_if_exists(
    std::string_view remote_path) const {
  const std::string quoted = shell_quote(remote_path);
  const std::string command = fmt::format(
      "printf {}; if [ -f {} ]; then cat {}; else printf {}; fi; printf {}", shell_quote(kDaytonaFileBegin),
      quoted, quoted, shell_quote(kDaytonaFileMissing), shell_quote(kDaytonaFileEnd));
  QUARN_TRY(Json value, exec_shell(command));
  // Only a reported non-zero code is a failure. When the answer has no exit code, the markers
  // decide whether the command ran to its end.
  if (const auto code = integer_member(value, "exitCode"); code && *code != 0) {
    return sandbox_failure(fmt::format("daytona file read command failed for {}: {}", remote_path,
                                json::write_compact(value)));
  }
  const std::string result = text_member(value, "result").value_or("");
  if (result.size() > kMaxSandboxReadBytes + kDaytonaFileBegin.size() + kDaytonaFileEnd.size()) {
    return sandbox_failure(fmt::format("daytona file read output for {} exceeds the limit of {} bytes",
                                remote_path, kMaxSandboxReadBytes));
  }
  const std::size_t begin = result.find(kDaytonaFileBegin);
  if (begin == std::string::npos) {
    return sandbox_failure(fmt::format("daytona file read output missing begin marker for {}: {}", remote_path, result));
  }
  const std::size_t content = begin + kDaytonaFileBegin.size();
  // The search starts behind the begin marker, so `end - content` cannot be negative.
  const std::size_t end = result.find(kDaytonaFileEnd, content);
  if (end == std::string::npos) {
    return sandbox_failure(fmt::format("daytona file read output missing end marker for {}: {}", remote_path, result));
  }
  std::string text = result.substr(content, end - content);
  if (text == kDaytonaFileMissing) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

// ---- App-server client over a session command ----

DaytonaAppServerClient::DaytonaAppServerClient(DaytonaToolboxClient toolbox, std::string session_id,
                                               std::string command_id, nanoseconds poll_interval,
                                               const AgentRuntimeServices& services)
    : toolbox_(std::move(toolbox)),
      session_id_(std::move(session_id)),
      command_id_(std::move(command_id)),
      poll_interval_(poll_interval),
      services_(services),
      session_("daytona codex app-server", services_.clock, TurnEndRule::NotificationsOrStatus) {}

// An empty suffix addresses the command itself, whose answer carries the exit code; "/input" and
// "/logs?follow=false" address its streams. The suffix is not encoded because its slash and query
// are part of the route.
std::string DaytonaAppServerClient::route(std::string_view suffix) const {
  return fmt::format("/process/session/{}/command/{}{}", url_fragment(session_id_),
                     url_fragment(command_id_), suffix);
}

// The line feed ends the message for the app-server, which reads one JSON value per line. The
// message is recorded only once the toolbox has accepted it, so sent_messages_ does not list one
// whose post failed.
Status DaytonaAppServerClient::send(Json message) {
  const std::string data = json::write_compact(message) + "\n";
  QUARN_CHECK(toolbox_.post_json(route("/input"), Json{{"data", data}}));
  sent_messages_.push_back(std::move(message));
  return ok_status();
}

Result<std::uint64_t> DaytonaAppServerClient::send_request(std::string_view method, Json params) {
  return session_.send_request(*this, method, std::move(params));
}

// Takes no method because there is just one notification to send, the "initialized" that follows
// the answer to "initialize".
Status DaytonaAppServerClient::send_notification(Json params) {
  return session_.send_notification(*this, "initialized", std::move(params));
}

// Holds the last kStderrTailLines lines for error texts and drops the oldest first. Besides
// standard error it also receives standard output lines that turned out not to be messages.
void DaytonaAppServerClient::push_tail(std::string entry) {
  stderr_tail_.push_back(std::move(entry));
  while (stderr_tail_.size() > kStderrTailLines) stderr_tail_.pop_front();
}

// Works on a copy and leaves stderr_partial_ alone: the last words of a crashing process often
// lack a line feed and belong in the error, yet a later poll may still complete the line. The
// added line counts towards the cap, so it may push out the oldest.
std::deque<std::string> DaytonaAppServerClient::tail_with_partial_line() const {
  std::deque<std::string> tail = stderr_tail_;
  const std::string partial = text::to_valid_utf8(stderr_partial_);
  const std::string_view trimmed = text::trim_whitespace(partial);
  if (!trimmed.empty()) {
    tail.emplace_back(trimmed);
    while (tail.size() > kStderrTailLines) tail.pop_front();
  }
  return tail;
}

// Joins with a backslash and the letter n, not a real line feed, so the lines "a" and "b" appear
// as a\nb and do not break the error text apart.
std::string DaytonaAppServerClient::tail_joined_escaped() const {
  const std::deque<std::string> tail = tail_with_partial_line();
  std::string out;
  for (std::size_t index = 0; index < tail.size(); ++index) {
    if (index != 0) out += "\\n";
    out += tail[index];
  }
  return out;
}

// Only a JSON object is a message. Broken JSON, or an array, which frame_line also passes on, goes
// to the tail as log output. A message is stored twice: received_messages_ keeps the full record
// for usage and the outcome, while framed_ is the queue next_message empties.
void DaytonaAppServerClient::emit_stdout_line(std::string_view line) {
  const std::string_view trimmed = text::trim_whitespace(line);
  if (trimmed.empty()) return;
  auto parsed = json_reader::parse_json(trimmed);
  if (parsed.ok() && parsed->is_object()) {
    received_messages_.push_back(*parsed);
    framed_.push_back(std::move(parsed).value());
    return;
  }
  push_tail(std::string(line));
}

// Gives up on a supposed header block: its lines were held back until now and go to the tail in
// their original order. The length is cleared too, or it would be applied to the next block.
void DaytonaAppServerClient::flush_header_block() {
  for (std::string& line : header_lines_) push_tail(std::move(line));
  header_lines_.clear();
  content_length_.reset();
  frame_mode_ = FrameMode::Line;
}

// Called at the blank line that ends a block. With "Content-Length: 42" the next 42 bytes are
// taken as one body, line feeds included; without a length the block was ordinary log output. The
// length stays text until here so that the error can quote what was sent.
Status DaytonaAppServerClient::end_header_block() {
  if (!content_length_) {
    flush_header_block();
    return ok_status();
  }
  std::string reason;
  const auto length = parse_unsigned_decimal(*content_length_, reason);
  if (!length) {
    return sandbox_failure(fmt::format("invalid daytona codex app-server Content-Length {}: {}",
                                *content_length_, reason));
  }
  // Checked before any of the body is awaited, because frame_stdout would otherwise keep
  // collecting output until the announced size was reached.
  if (*length > kMaxAppServerMessageBytes) {
    return sandbox_failure(fmt::format(
        "invalid daytona codex app-server Content-Length {}: exceeds the limit of {} bytes",
        *content_length_, kMaxAppServerMessageBytes));
  }
  header_lines_.clear();
  content_length_.reset();
  body_length_ = *length;
  frame_mode_ = FrameMode::Body;
  return ok_status();
}

// Sorts one standard output line. "Content-Length: 42" opens a header block and a blank line then
// ends it. "INFO: started" opens one as well, but when a line starting with "{" follows, the held
// line is moved to the tail and the JSON line is handled as a message, so a log line does not
// swallow the message after it.
Status DaytonaAppServerClient::frame_line(std::string_view line) {
  const std::string_view trimmed = text::trim_whitespace(line);
  const bool json_like = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
  if (frame_mode_ == FrameMode::Header) {
    if (trimmed.empty()) return end_header_block();
    if (!json_like) {
      if (auto name = header_name(trimmed)) {
        // The first Content-Length of a block counts; a repeated one is only kept among the held
        // lines.
        if (*name == "content-length" && !content_length_) {
          content_length_ = std::string(text::trim_whitespace(trimmed.substr(trimmed.find(':') + 1)));
        }
        header_lines_.emplace_back(line);
        return ok_status();
      }
    }
    // A line that is no header: the block was log output after all.
    flush_header_block();
  }
  if (trimmed.empty()) return ok_status();
  if (json_like) {
    emit_stdout_line(line);
    return ok_status();
  }
  if (header_name(trimmed)) {
    // The mode is switched first, so the repeated call takes the header branch, stores the line
    // and returns. It goes no deeper, because the line has already passed the same two tests.
    frame_mode_ = FrameMode::Header;
    return frame_line(line);
  }
  push_tail(std::string(line));
  return ok_status();
}

// Frames the standard output as one byte stream: only whole lines (ended by
// their line feed) and whole bodies are looked at, and bytes are decoded a
// message at a time, so how the polls cut the output changes nothing.
Status DaytonaAppServerClient::frame_stdout() {
  for (;;) {
    const std::string_view rest = std::string_view(stdout_buffer_).substr(stdout_offset_);
    if (frame_mode_ == FrameMode::Body) {
      // The body is not complete yet. Mode and length are kept, and the next poll resumes here
      // with more bytes in the buffer.
      if (rest.size() < body_length_) break;
      QUARN_TRY(Json value, json_reader::parse_json(text::to_valid_utf8(rest.substr(0, body_length_))));
      stdout_offset_ += body_length_;
      frame_mode_ = FrameMode::Line;
      received_messages_.push_back(value);
      framed_.push_back(std::move(value));
      continue;
    }
    const std::size_t newline = rest.find('\n');
    // find gives the largest size_t when there is no line feed, so the minimum is then the length
    // of the unfinished line. That way a line that never ends is limited as well as a finished
    // one.
    if (std::min(newline, rest.size()) > kMaxAppServerMessageBytes) {
      return sandbox_failure(fmt::format("daytona codex app-server output line exceeds the limit of {} bytes",
                                  kMaxAppServerMessageBytes));
    }
    if (newline == std::string_view::npos) break;
    const std::string line = strip_trailing_cr(text::to_valid_utf8(rest.substr(0, newline)));
    // Moved before the line is handled, since frame_line may switch to body mode and the body
    // starts right behind this line feed.
    stdout_offset_ += newline + 1;
    QUARN_CHECK(frame_line(line));
  }
  // What was framed is dropped once it is the larger part, so a turn's many
  // small messages cost no more than copying each once.
  if (stdout_offset_ > 0 && stdout_offset_ * 2 >= stdout_buffer_.size()) {
    stdout_buffer_.erase(0, stdout_offset_);
    stdout_offset_ = 0;
  }
  return ok_status();
}

// Adds new standard error bytes and moves each finished line to the tail. What follows the last
// line feed stays in stderr_partial_ for the next poll. Decoding happens on whole lines, so a
// character cut between two polls is put together first. Blank lines are dropped.
void DaytonaAppServerClient::take_stderr(std::string_view bytes) {
  stderr_partial_ += bytes;
  std::size_t position = 0;
  for (;;) {
    const std::size_t end = stderr_partial_.find('\n', position);
    if (end == std::string::npos) break;
    const std::string line = text::to_valid_utf8(
        strip_trailing_cr(std::string_view(stderr_partial_).substr(position, end - position)));
    const std::string_view trimmed = text::trim_whitespace(line);
    if (!trimmed.empty()) push_tail(std::string(trimmed));
    position = end + 1;
  }
  stderr_partial_.erase(0, position);
}

// `log` is the whole log from its beginning, not just the news. It is split into the two streams
// again on each poll, and the consumed counts tell how much of each was already handled: after 100
// bytes of output, a poll showing 150 adds the last 50. This relies on the log only ever growing.
Status DaytonaAppServerClient::take_log(std::string_view log) {
  if (log_layout_ == LogLayout::Undecided) {
    // A marker that is not found gives the largest size_t, so the minimum is the first one
    // present, and the comparison below also holds when there is no line feed. With neither in
    // sight nothing is consumed, and the next poll brings the same bytes again. Once made, the
    // decision stands for this client.
    const std::size_t marker = std::min(log.find(kStdoutMarker), log.find(kStderrMarker));
    const std::size_t newline = log.find('\n');
    if (marker != std::string_view::npos && marker < newline) {
      log_layout_ = LogLayout::Multiplexed;
    } else if (newline != std::string_view::npos) {
      // A whole line before any marker: the log is the standard output alone.
      log_layout_ = LogLayout::Plain;
    } else {
      return ok_status();
    }
  }
  std::string out;
  std::string err;
  if (log_layout_ == LogLayout::Plain) {
    out = std::string(log);
  } else {
    // A marker cut by the poll is left for the next one.
    log.remove_suffix(partial_marker_at_end(log));
    // Bytes before the first marker belong to neither stream and are left out.
    std::string* section = nullptr;
    std::size_t index = 0;
    while (index < log.size()) {
      if (log.compare(index, 3, kStdoutMarker) == 0) {
        section = &out;
        index += 3;
      } else if (log.compare(index, 3, kStderrMarker) == 0) {
        section = &err;
        index += 3;
      } else {
        // Searching from index + 1 guarantees progress: a single marker byte inside ordinary
        // output does not match a full marker, so it is taken as content along with the text after
        // it.
        const std::size_t next = std::min({log.find('\x01', index + 1), log.find('\x02', index + 1), log.size()});
        if (section != nullptr) section->append(log.substr(index, next - index));
        index = next;
      }
    }
  }
  // The poll does not say how the two streams interleaved; the standard
  // error goes first, so its lines precede the stray output lines framed
  // from the same poll.
  if (err.size() > stderr_consumed_) {
    // The count is only moved forward after the new part was handed over, and it counts bytes of
    // the separated stream, not of the log with its markers.
    take_stderr(std::string_view(err).substr(stderr_consumed_));
    stderr_consumed_ = err.size();
  }
  if (out.size() > stdout_consumed_) {
    stdout_buffer_.append(out, stdout_consumed_);
    stdout_consumed_ = out.size();
    QUARN_CHECK(frame_stdout());
  }
  return ok_status();
}

Result<Json> DaytonaAppServerClient::read_next(TimePoint until) {
  return session_.read_next(*this, until);
}

// Hands out queued messages first and polls the toolbox only when there are none. One poll is made
// even if `until` has passed, because the deadline is looked at last. Before each sleep it checks
// for a message, a framing error, an exit and the deadline, in that order.
Result<Json> DaytonaAppServerClient::next_message(TimePoint until) {
  const system::Clock& clock = *services_.clock;
  if (!framed_.empty()) {
    Json message = std::move(framed_.front());
    framed_.pop_front();
    return message;
  }
  // Returned as a copy, so every later call fails the same way. The framing state is not usable
  // after such an error, which is also why take_log is not called again.
  if (framing_error_) return *framing_error_;
  for (;;) {
    const std::string logs_route = route("/logs?follow=false");
    QUARN_TRY(http::HttpResponse logs, toolbox_.request("GET", logs_route, std::nullopt,
                                                        "application/json", kMaxDaytonaLogBytes));
    if (!success(logs.status_code)) {
      return daytona_response_error("daytona toolbox GET " + logs_route, logs);
    }
    // Messages framed before a framing error are handed on before it.
    if (!framing_error_) {
      // The error is stored, not returned, because take_log may have queued messages before it hit
      // the bad bytes.
      if (Status taken = take_log(logs.body); !taken.ok()) framing_error_ = std::move(taken).error();
    }
    if (!framed_.empty()) {
      Json message = std::move(framed_.front());
      framed_.pop_front();
      return message;
    }
    if (framing_error_) return *framing_error_;
    const std::string state_route = route("");
    // Asked only after the log gave no message, so messages already in that log are delivered even
    // when the command has exited.
    QUARN_TRY(http::HttpResponse state_response, toolbox_.request("GET", state_route, std::nullopt));
    QUARN_TRY(Json state, json_response(state_route, state_response));
    // A missing or null exit code means the command is still running. Any number ends the wait, 0
    // included, since a server that has exited will send nothing more.
    if (const auto code = integer_member(state, "exitCode")) {
      return sandbox_failure(fmt::format(
          "daytona codex app-server exited before next JSON-RPC message; exit_code={}; stderr_tail={}",
          *code, tail_joined_escaped()));
    }
    if (clock.steady_now() >= until) {
      return sandbox_failure("timed out waiting for daytona codex app-server message; stderr_tail=" +
                      tail_joined_escaped());
    }
    clock.sleep_for(poll_interval_);
  }
}

// Empty when there is no tail, so it can be appended to an error text without a check.
std::string DaytonaAppServerClient::stderr_tail_suffix() const {
  const std::deque<std::string> tail = tail_with_partial_line();
  if (tail.empty()) return {};
  std::string joined;
  for (const auto& entry : tail) joined += entry;
  return "; stderr_tail=" + std::string(text::trim_whitespace(joined));
}

void DaytonaAppServerClient::restore_deferred(std::vector<Json> deferred) {
  session_.restore_deferred(std::move(deferred));
}

Result<Json> DaytonaAppServerClient::wait_for_response(std::uint64_t request_id, nanoseconds total,
                                                       nanoseconds stall) {
  return session_.wait_for_response(*this, request_id, total, stall);
}

Result<std::string> DaytonaAppServerClient::wait_for_turn_started(std::uint64_t request_id,
                                                                  std::string_view thread_id,
                                                                  nanoseconds stall) {
  // The wait for the turn to start gets a fixed 60 seconds; only the stall limit comes from the
  // caller.
  return session_.wait_for_turn_started(*this, request_id, thread_id, std::chrono::seconds(60),
                                        stall);
}

Result<Json> DaytonaAppServerClient::wait_for_turn(std::string_view thread_id,
                                                   std::string_view turn_id, nanoseconds total,
                                                   nanoseconds stall) {
  return session_.wait_for_turn(*this, thread_id, turn_id, total, stall);
}

// Downloads into `local_dir`, which is the staging directory in run_codex_turn; a later step takes
// the files from there to the workspace. It has to run while the sandbox still exists, because
// each file is read with a command inside it.
Status DaytonaAppServerClient::sync_output_files(std::string_view remote_dir, const fs::path& local_dir) {
  for (const char* relative : kOutputFiles) {
    QUARN_TRY(auto text, toolbox_.read_text_file_if_exists(remote_join(remote_dir, relative)));
    if (!text) continue;
    QUARN_CHECK(write_text_file(local_dir / relative, *text));
  }
  return ok_status();
}

// The agent may renew its login during the turn, and the new tokens then exist only in the
// sandbox, so they are written back to the host's login source. Returns false when there is
// nothing to carry back: no such login was used, or the file is absent. Must run before the
// sandbox is deleted.
Result<bool> DaytonaAppServerClient::sync_refreshed_codex_auth(std::string_view remote_dir,
                                                               const ProposerCodexLaunch& launch) {
  if (!launch.chatgpt_auth_source || !launch.workspace_relative_codex_home) return false;
  QUARN_TRY(auto text, toolbox_.read_text_file_if_exists(
                           remote_join(remote_dir, fs::path(*launch.workspace_relative_codex_home) / "auth.json")));
  if (!text) return false;
  QUARN_CHECK(persist_refreshed_chatgpt_codex_auth_bytes(*launch.chatgpt_auth_source, *text,
                                                         *services_.fs));
  return true;
}

Status DaytonaAppServerClient::terminate() {
  const std::string session_route = "/process/session/" + url_fragment(session_id_);
  QUARN_TRY(http::HttpResponse response, toolbox_.request("DELETE", session_route, std::nullopt));
  // A 404 means the session is already gone, which is the state asked for, so it counts as
  // success.
  if (success(response.status_code) || response.status_code == 404) return ok_status();
  return daytona_response_error("daytona toolbox DELETE " + session_route, response);
}

Result<Json> daytona_turn_start_params_with_thread_id(Json params, std::string_view thread_id) {
  if (!params.is_object()) {
    return sandbox_failure("turn/start params must be an object: " + json::write_compact(params));
  }
  // The id is known only after the answer to thread/start, so the prepared parameters cannot hold
  // it yet. A threadId already in them is replaced.
  params["threadId"] = std::string(thread_id);
  return params;
}

// ---- Substrate ----

Result<EnvMap> remote_codex_env(std::string_view remote_workspace, const ProposerCodexLaunch& launch,
                                const EnvMap& /*combined_env*/) {
  // Values are paths as seen inside the sandbox: the login home is given relative to the workspace
  // and is joined to the remote root, because its host path in staging means nothing there.
  // Without a relative home there is no login the agent could find, so that is an error.
  EnvMap env;
  env["QUARN_WORKSPACE"] = std::string(remote_workspace);
  if (!launch.workspace_relative_codex_home) {
    return sandbox_failure("daytona proposer auth preparation did not produce a workspace-relative CODEX_HOME");
  }
  env["CODEX_HOME"] = remote_join(remote_workspace, *launch.workspace_relative_codex_home);
  // The API key is not put here: this map becomes part of the session's
  // command text, which the sandbox stores and shows. The key reaches the
  // agent through the sandbox's own environment instead.
  return env;
}

// Gives one command line of the form env KEY=value ... bash -c '<script>'. The script changes to
// the workspace, prepares helper links when the command is codex, and ends with exec, so the
// app-server takes the shell's place and its input, output and exit code are those of the session
// command.
std::string bootstrap_command(std::string_view remote_workspace, const config::ProposerConfig& config,
                              const EnvMap& remote_env) {
  std::vector<std::string> command = config.command;
  if (command.empty()) command = {"codex", "app-server"};
  std::string script = "cd " + shell_quote(remote_workspace);
  const std::string name = files::path_text(fs::path(command.front()).filename());
  // Matched on the file name, so "/opt/bin/codex" gets the helpers too. Any other configured
  // command is started directly.
  if (name == "codex" || name == "codex.js") {
    const std::string q = shell_quote(command.front());
    script += " && ";
    script += "command_name=" + q + "; command_name=\"${command_name##*/}\"; ";
    // This message goes to standard error and the script exits with 1, so the refusal reaches the
    // host through next_message as an exit code with its stderr tail.
    script += "if [ \"$command_name\" = \"codex.js\" ]; then echo \"codex.js app-server command cannot "
              "provide native unified-exec helpers in daytona substrate\" >&2; exit 1; fi; ";
    // A lookup that fails leaves codex_bin empty instead of failing. The next step then accepts
    // the given path if it is executable, and only when both give nothing does the script stop.
    script += "codex_bin=\"$(command -v " + q + " 2>/dev/null || true)\"; ";
    script += "if [ -z \"$codex_bin\" ] && [ -x " + q + " ]; then codex_bin=" + q + "; fi; ";
    script += "if [ -z \"$codex_bin\" ]; then echo \"could not resolve Codex binary for app-server "
              "command: " + q + "\" >&2; exit 1; fi; ";
    // $$ is the process id of the shell, which gives each start its own directory. The ":?" form
    // ends the script with a message if CODEX_HOME is unset or empty, so the links are not created
    // under "/tmp" by accident.
    script += "helper_dir=\"${CODEX_HOME:?CODEX_HOME missing}/tmp/arg0/codex-arg0-$$\"; ";
    script += "mkdir -p \"$helper_dir\"; ";
    script += "ln -sf \"$codex_bin\" \"$helper_dir/codex-execve-wrapper\"; ";
    script += "ln -sf \"$codex_bin\" \"$helper_dir/apply_patch\"; ";
    script += "ln -sf \"$codex_bin\" \"$helper_dir/applypatch\"; ";
    // The helper directory goes in front, so these links are found before programs of the same
    // names elsewhere on the path.
    script += "export PATH=\"$helper_dir:${PATH:-}\"";
  }
  script += " && exec " + shell_join(command);
  std::vector<std::string> words = {"env"};
  for (const auto& [key, value] : remote_env) words.push_back(key + "=" + value);
  words.insert(words.end(), {"bash", "-c", script});
  // The script goes in as one word and is quoted as a whole here; single quotes that shell_quote
  // put inside it are escaped a second time, and the session's shell undoes just this outer layer.
  return shell_join(words);
}

namespace {

// Each step needs the one before it: "initialize" must be answered before "initialized" is sent,
// the thread id comes from the thread/start answer, and the turn id tells which turn to wait for.
// The first error returns at once; cleaning up is left to the caller.
Result<AgentTurnOutcome> daytona_turn_sequence(DaytonaAppServerClient& client,
                                               const CodexTurnRequest& request,
                                               SupervisorReceipt receipt,
                                               const AgentRuntimeServices& services) {
  const nanoseconds stall = request.message_stall_timeout;
  const nanoseconds startup = services.timings.startup_wait;
  QUARN_TRY(const std::uint64_t init_id,
            client.send_request("initialize", initialize_params(request.client_name, request.client_title,
                                                                request.client_version)));
  QUARN_CHECK(client.wait_for_response(init_id, startup, stall));
  QUARN_CHECK(client.send_notification(Json()));
  QUARN_TRY(const std::uint64_t thread_request,
            client.send_request("thread/start", with_developer_instructions(request.thread_start_params)));
  QUARN_TRY(Json thread_response, client.wait_for_response(thread_request, startup, stall));
  auto thread_id = extract_thread_id(thread_response);
  if (!thread_id) {
    return sandbox_failure("daytona codex app-server thread/start response missing thread id: " +
                    json::write_compact(thread_response));
  }
  QUARN_TRY(Json turn_params, daytona_turn_start_params_with_thread_id(request.turn_start_params, *thread_id));
  QUARN_TRY(const std::uint64_t turn_request, client.send_request("turn/start", std::move(turn_params)));
  QUARN_TRY(std::string turn_id, client.wait_for_turn_started(turn_request, *thread_id, stall));
  QUARN_TRY(Json final_turn, client.wait_for_turn(*thread_id, turn_id, request.turn_timeout, stall));
  QUARN_CHECK(ensure_turn_completed(final_turn));
  // Usage is looked for first in the messages of this turn and, failing that, in the final turn
  // value. With neither, the outcome carries no usage, and the turn still succeeds.
  std::optional<Json> usage = usage_from_messages(client.received_messages(), turn_id);
  if (!usage) usage = usage_from_message(final_turn);
  AgentTurnOutcome outcome;
  outcome.thread_id = std::move(*thread_id);
  outcome.turn_id = std::move(turn_id);
  outcome.thread_response = std::move(thread_response);
  outcome.final_turn = std::move(final_turn);
  outcome.usage = std::move(usage);
  outcome.sent_messages = client.sent_messages();
  outcome.received_messages = client.received_messages();
  outcome.supervisor_receipt = std::move(receipt);
  return outcome;
}

}  // namespace

Result<AgentTurnOutcome> run_daytona_jsonrpc_turn(DaytonaAppServerClient& client,
                                                  const CodexTurnRequest& request,
                                                  SupervisorReceipt receipt,
                                                  const AgentRuntimeServices& services) {
  auto turn = daytona_turn_sequence(client, request, std::move(receipt), services);
  // A failed turn has already spent tokens, and its outcome is lost with the error. The usage
  // reported up to then is therefore passed out through the request, if the caller gave a place
  // for it.
  if (!turn.ok() && request.failed_turn_usage != nullptr) {
    request.failed_turn_usage->usage = usage_reported_so_far(client.received_messages());
  }
  return turn;
}

namespace {

// Copies the workspace into a new directory under HOME, so that login files can be prepared there
// without touching the user's own tree. The UUID keeps two turns of one run id apart. HOME is
// taken from the passed environment, not from the process.
Result<fs::path> stage_workspace(const fs::path& workspace, std::string_view run_id, const EnvMap& env) {
  const auto home = env.find("HOME");
  if (home == env.end()) {
    return sandbox_failure("daytona proposer staging requires HOME for ~/.cache/quarn-gepa-daytona-workspaces");
  }
  const fs::path root = fs::path(home->second) / std::string(kDaytonaStagingRoot);
  QUARN_CHECK(files::real_file_system().create_directories(root));
  const fs::path staging = root / (safe_fragment(run_id) + "-" + text::uuid_v4_simple());
  QUARN_CHECK(files::real_file_system().create_directories(staging));
  // Written before the copy so that the directory names its run from the start, and again after
  // it, also when the copy fails, so that the marker holds whatever the copy did in the directory.
  QUARN_CHECK(write_marker(staging, run_id));
  if (auto copied = copy_dir_contents(workspace, staging, true, kDaytonaNeverCopied); !copied.ok()) {
    (void)write_marker(staging, run_id);
    return std::move(copied).error();
  }
  QUARN_CHECK(write_marker(staging, run_id));
  return staging;
}

}  // namespace

// Runs in two layers. The inner function owns the sandbox and may return at any step; the code
// after it syncs the workspace and removes the staging directory for every result, success or
// error. A new early return between staging and that code would leave the directory behind.
Result<AgentTurnOutcome> DaytonaCodexSubstrate::run_codex_turn(CodexTurnRequest request) const {
  const config::ProposerConfig& config = request.proposer_config;
  if (!config.daytona) {
    return OptimizerError::config("proposer.runtime_substrate = \"daytona\" requires [proposer.daytona]");
  }
  const config::ProposerDaytonaConfig daytona = *config.daytona;
  std::error_code error;
  const fs::path workspace = fs::canonical(request.workspace, error);
  if (error) return io_at(request.workspace, error.value());
  const EnvMap host_env = services_.environment_snapshot();
  QUARN_TRY(const fs::path staging, stage_workspace(workspace, request.run_id, host_env));
  const std::string remote = daytona.remote_workspace_dir;

  SupervisorReceipt receipt;
  receipt.substrate = "daytona";
  receipt.image = daytona.image;
  receipt.staging_dir = files::path_text(staging);
  receipt.workspace_mount_path = remote;
  // Stays "pending" until the very end, where it becomes "cleaned" or "sandbox_kept", unless
  // deleting the sandbox failed.
  receipt.cleanup_status = "pending";

  const auto write_line = [&](std::string line) { services_.write_stderr_line(line + "\n"); };
  auto inner = [&]() -> Result<AgentTurnOutcome> {
    // Checked before any request is made, so a missing key fails without a sandbox having been
    // created.
    const auto key = services_.environment_variable(daytona.api_key_env);
    if (!key || text::trim_whitespace(*key).empty()) {
      return OptimizerError::config(fmt::format(
          "proposer.runtime_substrate = \"daytona\" requires non-empty {}", daytona.api_key_env));
    }
    QUARN_TRY(ProposerCodexLaunch launch,
              prepare_proposer_codex_launch(config, staging, request.model, host_env, services_));
    QUARN_TRY(DaytonaControlClient control, DaytonaControlClient::create(daytona, *key, services_));
    QUARN_TRY(EnvMap env, sandbox_env(daytona, services_));
    // The agent's key goes into the sandbox's own environment and replaces an OPENAI_API_KEY that
    // came from the configuration.
    if (const auto api_key = launch.env.find("OPENAI_API_KEY"); api_key != launch.env.end()) {
      env["OPENAI_API_KEY"] = api_key->second;
    }
    QUARN_TRY(DaytonaSandbox sandbox, control.create_sandbox(request.run_id, env));
    receipt.sandbox_id = sandbox.id;
    receipt.sandbox_name = sandbox.name;
    receipt.daytona_target = sandbox.target ? sandbox.target : daytona.target;

    // From here on a sandbox exists: a failure before the turn still ends
    // what was started, so nothing is left running and billed.
    std::optional<DaytonaToolboxClient> toolbox;
    bool session_created = false;
    const std::string session_id = "codex-app-server-" + safe_fragment(request.run_id);
    // Used for failures between the creation of the sandbox and the start of the turn. It returns
    // the failure it was given: problems while cleaning up are only logged or ignored, so they do
    // not hide the real cause. With keep_sandbox set, nothing is ended.
    const auto abandon = [&](OptimizerError failure) -> Result<AgentTurnOutcome> {
      if (daytona.keep_sandbox) {
        write_line(fmt::format("[gepa-proposer] daytona sandbox kept run_id={} sandbox={} command={}",
                               request.run_id, sandbox.id, receipt.command_id.value_or("")));
        return failure;
      }
      if (toolbox && session_created) {
        (void)toolbox->request("DELETE", "/process/session/" + url_fragment(session_id), std::nullopt);
      }
      const Status deleted = control.delete_sandbox(sandbox.id);
      if (deleted.ok()) {
        write_line(fmt::format("[gepa-proposer] daytona sandbox cleaned run_id={} sandbox={} command={}",
                               request.run_id, sandbox.id, receipt.command_id.value_or("")));
      } else {
        write_line(fmt::format(
            "[gepa-proposer] daytona sandbox cleanup failed run_id={} sandbox={} command={} error={}",
            request.run_id, sandbox.id, receipt.command_id.value_or(""), deleted.error().to_string()));
      }
      return failure;
    };
    if (auto started = control.wait_for_started(sandbox.id); !started.ok()) return abandon(std::move(started).error());
    auto url = control.toolbox_url(sandbox.id);
    if (!url.ok()) return abandon(std::move(url).error());
    receipt.toolbox_url = *url;
    auto transport = services_.http_transport();
    if (!transport.ok()) return abandon(std::move(transport).error());
    toolbox.emplace(*url, sandbox.id, control.auth_headers(), *transport);
    (void)toolbox->exec_shell(fmt::format("rm -rf {} && mkdir -p {}", shell_quote(remote), shell_quote(remote)));
    if (auto uploaded = toolbox->upload_workspace(staging, remote); !uploaded.ok()) {
      return abandon(std::move(uploaded).error());
    }
    if (auto created = toolbox->create_session(session_id); !created.ok()) return abandon(std::move(created).error());
    // Set only after the session exists, so that `abandon` does not try to end one that was never
    // made.
    session_created = true;
    auto remote_env = remote_codex_env(remote, launch, launch.env);
    if (!remote_env.ok()) return abandon(std::move(remote_env).error());
    auto command_id = toolbox->execute_session_command(session_id, bootstrap_command(remote, config, *remote_env));
    if (!command_id.ok()) return abandon(std::move(command_id).error());
    receipt.command_id = *command_id;
    write_line(fmt::format("[gepa-proposer] daytona substrate started run_id={} sandbox={} command={} workspace={}",
                           request.run_id, sandbox.id, *command_id, remote));
    DaytonaAppServerClient client(*toolbox, session_id, *command_id,
                                  std::chrono::milliseconds(daytona.poll_interval_ms), services_);
    // The turn gets a copy of the receipt, so it must be filled in by now. Later changes have to
    // go to the copy inside the outcome, as the status updates further down do.
    auto turn = run_daytona_jsonrpc_turn(client, request, receipt, services_);
    Status synced_auth;
    Status synced_outputs;
    // Both reads need a live sandbox, so they come before terminate and delete_sandbox. Their
    // errors are kept for later and not returned here, because returning would skip the deletion.
    if (turn.ok()) {
      auto auth = client.sync_refreshed_codex_auth(remote, launch);
      if (!auth.ok()) synced_auth = std::move(auth).error();
      synced_outputs = client.sync_output_files(remote, staging);
    }
    Status ended;
    Status deleted;
    if (daytona.keep_sandbox) {
      write_line(fmt::format("[gepa-proposer] daytona sandbox kept run_id={} sandbox={} command={}",
                             request.run_id, sandbox.id, *command_id));
    } else {
      ended = client.terminate();
      deleted = control.delete_sandbox(sandbox.id);
      if (deleted.ok()) {
        write_line(fmt::format("[gepa-proposer] daytona sandbox cleaned run_id={} sandbox={} command={}",
                               request.run_id, sandbox.id, *command_id));
      } else {
        write_line(fmt::format(
            "[gepa-proposer] daytona sandbox cleanup failed run_id={} sandbox={} command={} error={}",
            request.run_id, sandbox.id, *command_id, deleted.error().to_string()));
      }
    }
    // Results are judged only after the sandbox was dealt with. The turn's own error comes first,
    // then the login, then the output files.
    if (!turn.ok()) return turn;
    if (!synced_auth.ok()) return std::move(synced_auth).error();
    if (!synced_outputs.ok()) return std::move(synced_outputs).error();
    // The turn's results are already on the host, so a failed shutdown is a warning and not an
    // error. If ending the session and deleting the sandbox both fail, the two texts are joined
    // with "; ".
    if (!ended.ok()) turn->shutdown_warning = ended.error().to_string();
    if (!deleted.ok()) {
      const std::string failure = "daytona sandbox delete failed: " + deleted.error().to_string();
      turn->shutdown_warning =
          turn->shutdown_warning ? *turn->shutdown_warning + "; " + failure : failure;
      if (turn->supervisor_receipt) turn->supervisor_receipt->cleanup_status = "sandbox_delete_failed";
    }
    return turn;
  };
  Result<AgentTurnOutcome> result = inner();

  Status synced;
  // With sync_workspace_back the whole staging tree is copied back even after a failed turn.
  // Otherwise only the known output files are copied, and only after a successful one.
  if (daytona.sync_workspace_back) {
    synced = copy_dir_contents(staging, workspace, false, kDaytonaNeverCopied, *services_.fs);
  } else if (result.ok()) {
    synced = sync_workspace_output_files(staging, workspace);
  }
  // Must follow the sync, which reads from this directory. It runs even when the sync failed, so
  // staging directories do not pile up.
  const Status cleaned = remove_tree_if_present(staging, *services_.fs);
  if (synced.ok() && cleaned.ok()) {
    // A failed deletion recorded earlier is kept, since "cleaned" would hide a sandbox that may
    // still be running.
    if (result.ok() && result->supervisor_receipt &&
        result->supervisor_receipt->cleanup_status != "sandbox_delete_failed") {
      result->supervisor_receipt->cleanup_status = daytona.keep_sandbox ? "sandbox_kept" : "cleaned";
    }
    return result;
  }
  // Reached when the sync or the removal failed. This replaces even a successful turn's result,
  // because the workspace may lack its files, so the text carries the status of all three steps.
  return sandbox_failure(fmt::format(
      "daytona proposer workspace cleanup failed: run_result={}; sync_result={}; cleanup_result={}",
      result_status(result), result_status(synced), result_status(cleaned)));
}

}  // namespace quarn_optimizer_platform::agent_runtime
