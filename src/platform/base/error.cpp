/*
 * Builds the optimizer's error values and turns them into text. An OptimizerError holds one
 * payload struct in a variant, which decides its kind, and a context string that callers extend on
 * the way up. The static factories fill the payload; display_text, source, message and
 * debug_string each visit it with a set of lambdas. The IO, JSON, TOML, HTTP and SQLite kinds wrap
 * a cause struct that renders itself, and the visitors embed that text. A separate check at the
 * end tells from the OS code whether a failure is a shortage that may pass.
 */
#include "platform/base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::error {
namespace {

// Merges several lambdas into one callable, so that std::visit picks the lambda by payload type. A
// visitor without a generic lambda stops compiling when the variant gains a kind it does not
// handle.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string debug_quoted(std::string_view text) { return text::quoted_literal(text); }

}  // namespace

IoSource IoSource::from_errno(int code) {
  // strerror may share one buffer between threads; errors are built on worker threads.
  char buffer[256];
  // The GNU form of strerror_r returns the address of the text, which need not be buffer, so the
  // returned pointer is used and buffer is not read directly.
  return IoSource{code, ::strerror_r(code, buffer, sizeof buffer)};
}

// Code 0 marks a failure that has no OS code: to_string then prints the message alone, and
// is_passing_resource_failure answers false.
IoSource IoSource::other(std::string message) { return IoSource{0, std::move(message)}; }

std::string IoSource::to_string() const {
  if (os_code == 0) return message;
  // Code 2 gives "No such file or directory (os error 2)" on Linux.
  return fmt::format("{} (os error {})", message, os_code);
}

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::path_text() const {
  std::string out;
  for (const auto& segment : path) {
    // Array elements arrive with their bracket and attach without a dot: "items", "[2]", "name"
    // become "items[2].name". The empty check must come first, since front() on an empty string is
    // undefined.
    const bool element = !segment.empty() && segment.front() == '[';
    if (!out.empty() && !element) out.push_back('.');
    out += segment;
  }
  return out;
}

std::string TomlDecodeError::to_string() const {
  if (!span) {
    std::string out = message + "\n";
    if (!key_path.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < key_path.size(); ++i) {
        if (i) joined.push_back('.');
        joined += key_path[i];
      }
      out += fmt::format("in `{}`\n", joined);
    }
    return out;
  }
  // The span is forced into the document, and end is never below start, so the subtractions
  // further down cannot wrap around. In a 10-byte document a span of 12 to 15 becomes 10 to 10.
  const std::size_t start = std::min(span->start, document.size());
  const std::size_t end = std::max(start, std::min(span->end, document.size()));
  // The search begins one byte before start, so an error located on a newline belongs to the line
  // which that newline ends, not to the next one.
  std::size_t line_start = document.rfind('\n', start == 0 ? std::string::npos : start - 1);
  // For start 0 the search above ran from the end of the document and may have found its last
  // newline, so that result is dropped. Otherwise the line begins just after the newline found, or
  // at 0 when there is none.
  line_start = (start == 0 || line_start == std::string::npos) ? 0 : line_start + 1;
  if (start == 0) line_start = 0;
  std::size_t line_number = 1;
  // Counting the newlines ahead of the line gives its number, from 1. This reads the document up
  // to that line, which is acceptable because it happens only when the error is printed.
  for (std::size_t i = 0; i < line_start; ++i) {
    if (document[i] == '\n') ++line_number;
  }
  std::size_t line_end = document.find('\n', line_start);
  if (line_end == std::string::npos) line_end = document.size();
  std::string_view line_text(document.data() + line_start, line_end - line_start);
  // A CRLF line would otherwise put a carriage return into the middle of the report.
  if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  // When start lies on the '\n' of a CRLF line it is one past the shortened text, and the count
  // stops at the end of that text.
  const std::size_t chars_before = text::char_count(line_text.substr(0, std::min(start - line_start, line_text.size())));
  const std::size_t column = chars_before + 1;
  const std::string gutter(fmt::formatted_size("{}", line_number) + 1, ' ');
  std::size_t carets = end - start;
  // Carets stop where the line does, even if the span goes on to later lines. In an ASCII line of
  // 8 characters with the error at column 6, five characters come before it and room is 3, so a
  // 20-byte span gets three carets.
  const std::size_t room = line_text.size() > chars_before ? line_text.size() - chars_before : 0;
  carets = std::min(carets, room);
  // An empty span, or one at the end of the line, still gets a caret to show the place.
  if (carets == 0) carets = 1;
  std::string out;
  out += fmt::format("TOML parse error at line {}, column {}\n", line_number, column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", line_number, line_text);
  // Pads by column and not column - 1, because the source line above has a space after its bar.
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += message + "\n";
  return out;
}

// The HTTP status is not in this text; code that needs it must read it from the payload.
std::string HttpError::to_string() const { return message; }

// The SQLite code is left out here and in the display text, but debug_string prints it.
std::string SqliteError::to_string() const { return message; }

OptimizerError::OptimizerError(Payload payload) : payload_(std::move(payload)) {}
OptimizerError::OptimizerError(const OptimizerError& other) = default;
// Being noexcept lets containers such as std::vector move errors when they grow instead of copying
// their strings.
OptimizerError::OptimizerError(OptimizerError&& other) noexcept = default;
OptimizerError& OptimizerError::operator=(const OptimizerError& other) = default;
OptimizerError& OptimizerError::operator=(OptimizerError&& other) noexcept = default;
OptimizerError::~OptimizerError() = default;

// Like the factories below, it takes its strings by value and moves them into the payload, so a
// caller passing a temporary pays for no copy. The payload type chosen here is what fixes the
// error's kind.
OptimizerError OptimizerError::config(std::string message) {
  return OptimizerError(ConfigKind{std::move(message)});
}
OptimizerError OptimizerError::container(std::string message) {
  return OptimizerError(ContainerKind{std::move(message)});
}
// The response body is kept whole and appears whole in the display text, so a caller who wants a
// short message must cut it beforehand.
OptimizerError OptimizerError::container_http_status(std::string path, std::uint16_t status_code,
                                                     std::string body) {
  return OptimizerError(ContainerHttpStatusKind{std::move(path), status_code, std::move(body)});
}
OptimizerError OptimizerError::proposer(std::string message) {
  return OptimizerError(ProposerKind{std::move(message)});
}
OptimizerError OptimizerError::cache_miss(std::string namespace_, std::string cache_key) {
  return OptimizerError(CacheMissKind{std::move(namespace_), std::move(cache_key)});
}
OptimizerError OptimizerError::cache_full(std::string path, std::uint64_t size_bytes,
                                          std::uint64_t max_bytes) {
  return OptimizerError(CacheFullKind{std::move(path), size_bytes, max_bytes});
}
OptimizerError OptimizerError::cache_corrupt(std::string path, std::string operation,
                                             std::string message) {
  return OptimizerError(CacheCorruptKind{std::move(path), std::move(operation), std::move(message)});
}
// The four arguments are all strings, so the compiler will not notice a swapped pair. The amounts
// come already formatted and are printed as given.
OptimizerError OptimizerError::budget_exceeded(std::string run_id, std::string limit,
                                               std::string requested, std::string available) {
  return OptimizerError(BudgetExceededKind{std::move(run_id), std::move(limit),
                                           std::move(requested), std::move(available)});
}
OptimizerError OptimizerError::cancelled(std::string request_id) {
  return OptimizerError(CancelledKind{std::move(request_id)});
}
// The display text names just the pid and the service URL; the database path, instance id and peer
// appear only in debug_string.
OptimizerError OptimizerError::already_running(std::uint32_t pid, std::string service_url,
                                               std::string db_path,
                                               std::string wrenlock_instance_id,
                                               nlohmann::json peer) {
  return OptimizerError(AlreadyRunningKind{pid, std::move(service_url), std::move(db_path),
                                           std::move(wrenlock_instance_id), std::move(peer)});
}
OptimizerError OptimizerError::event_compare(std::string message) {
  return OptimizerError(EventCompareKind{std::move(message)});
}
OptimizerError OptimizerError::failed(std::string message) {
  return OptimizerError(FailedKind{std::move(message)});
}
OptimizerError OptimizerError::invariant(std::string message) {
  return OptimizerError(InvariantKind{std::move(message)});
}
// The order is old state, new state, trigger. All are strings, so a mix-up compiles and merely
// produces a misleading message.
OptimizerError OptimizerError::state_transition(std::string from, std::string to,
                                                std::string trigger) {
  return OptimizerError(StateTransitionKind{std::move(from), std::move(to), std::move(trigger)});
}
OptimizerError OptimizerError::io(std::string_view path, IoSource source) {
  return OptimizerError(IoKind{std::string(path), std::move(source)});
}
// The code is a parameter because errno can be overwritten by calls made after the failing one;
// save it at once and pass it here.
OptimizerError OptimizerError::io_errno(std::string_view path, int os_code) {
  return io(path, IoSource::from_errno(os_code));
}
OptimizerError OptimizerError::disk_budget_exceeded(std::string path, std::uint64_t used_bytes,
                                                    std::uint64_t limit_bytes,
                                                    std::string limit_kind) {
  return OptimizerError(
      DiskBudgetExceededKind{std::move(path), used_bytes, limit_bytes, std::move(limit_kind)});
}
OptimizerError OptimizerError::json(JsonError error) {
  return OptimizerError(JsonKind{std::move(error)});
}
OptimizerError OptimizerError::json(std::string message, std::size_t line, std::size_t column) {
  return json(JsonError{std::move(message), line, column, {}});
}
OptimizerError OptimizerError::toml_decode(TomlDecodeError error) {
  return OptimizerError(TomlDecodeKind{std::move(error)});
}
OptimizerError OptimizerError::http(HttpError error) {
  return OptimizerError(HttpKind{std::move(error)});
}
OptimizerError OptimizerError::http(std::string message, std::optional<std::uint16_t> status) {
  return http(HttpError{std::move(message), status});
}
OptimizerError OptimizerError::sqlite(SqliteError error) {
  return OptimizerError(SqliteKind{std::move(error)});
}
OptimizerError OptimizerError::sqlite(int code, std::string message) {
  // os_code is not set on this route. An error that should be recognised by
  // is_passing_resource_failure has to go through the SqliteError overload with os_code filled in.
  return sqlite(SqliteError{code, std::move(message)});
}

std::string_view error_code_for(ErrorKind kind) {
  // The code comes from the same per-kind record as the name that debug_string prints.
  return error_kind_info(kind).code;
}

std::string_view OptimizerError::error_code() const { return error_code_for(kind()); }

std::string OptimizerError::to_string() const {
  // Paths and messages may hold bytes that are not UTF-8 (file names, child
  // output); the display text is always valid UTF-8.
  if (context_.empty()) return text::to_valid_utf8(display_text());
  // Cleaning is done on the joined text, so bad bytes in the context are covered too. debug_string
  // does not pass through this step.
  return text::to_valid_utf8(context_ + ": " + display_text());
}

// The newest context goes in front, so the text reads from the outermost step inwards: adding
// "load config" and then "start run" gives "start run: load config: " before the display text. An
// empty context changes nothing, which avoids a stray colon.
OptimizerError OptimizerError::with_context(std::string_view context) && {
  if (!context.empty()) {
    context_ = context_.empty() ? std::string(context)
                                : std::string(context) + ": " + context_;
  }
  // *this is an lvalue even in this overload, so without the move the returned error would be a
  // copy.
  return std::move(*this);
}

OptimizerError OptimizerError::with_context(std::string_view context) const& {
  OptimizerError copy = *this;
  // The move selects the overload for temporaries, which does the work. Without it this function
  // would call itself without end.
  return std::move(copy).with_context(context);
}

// Gives the kind's prefix and details without the context, and without the UTF-8 cleaning that
// to_string adds. There is no generic lambda, so a new kind must be given its wording here before
// the code compiles.
std::string OptimizerError::display_text() const {
  return std::visit(
      Overloaded{
          [](const ConfigKind& e) { return fmt::format("configuration error: {}", e.message); },
          [](const ContainerKind& e) { return fmt::format("container error: {}", e.message); },
          [](const ContainerHttpStatusKind& e) {
            return fmt::format("container request {} failed with status {}: {}", e.path,
                               e.status_code, e.body);
          },
          [](const ProposerKind& e) { return fmt::format("proposer error: {}", e.message); },
          [](const CacheMissKind& e) {
            return fmt::format("cache miss namespace={} key={}", e.namespace_, e.cache_key);
          },
          [](const CacheFullKind& e) {
            return fmt::format("cache full path={} size={} max={}", e.path, e.size_bytes,
                               e.max_bytes);
          },
          [](const CacheCorruptKind& e) {
            return fmt::format("cache corrupt operation={} path={}: {}", e.operation, e.path,
                               e.message);
          },
          [](const BudgetExceededKind& e) {
            return fmt::format("budget exceeded run_id={} limit={} requested={} available={}",
                               e.run_id, e.limit, e.requested, e.available);
          },
          [](const CancelledKind& e) {
            return fmt::format("optimizer run cancelled request_id={}", e.request_id);
          },
          [](const AlreadyRunningKind& e) {
            return fmt::format("already running pid={} service_url={}", e.pid, e.service_url);
          },
          [](const EventCompareKind& e) {
            return fmt::format("event feed compare failed: {}", e.message);
          },
          [](const FailedKind& e) { return fmt::format("optimizer run failed: {}", e.message); },
          [](const InvariantKind& e) {
            return fmt::format("optimizer invariant violated: {}", e.message);
          },
          [](const StateTransitionKind& e) {
            return fmt::format("invalid optimizer state transition {} -> {} for trigger {}",
                               e.from, e.to, e.trigger);
          },
          [](const IoKind& e) {
            return fmt::format("io error at {}: {}", e.path, e.source.to_string());
          },
          [](const DiskBudgetExceededKind& e) {
            return fmt::format("disk budget {} limit exceeded path={} used_bytes={} limit_bytes={}",
                               e.limit_kind, e.path, e.used_bytes, e.limit_bytes);
          },
          [](const JsonKind& e) { return fmt::format("json error: {}", e.error.to_string()); },
          [](const TomlDecodeKind& e) {
            // This text spans several lines and ends in a newline, unlike the fixed wording of the
            // other kinds.
            return fmt::format("toml decode error: {}", e.error.to_string());
          },
          [](const HttpKind& e) { return fmt::format("http error: {}", e.error.to_string()); },
          [](const SqliteKind& e) { return fmt::format("sqlite error: {}", e.error.to_string()); },
      },
      payload_);
}

std::optional<std::string> OptimizerError::source() const {
  // The typed lambdas win over the generic one, as a non-template is preferred when both match
  // equally well. A new kind that wraps a cause would fall silently into the generic lambda, so
  // add it here by hand.
  return std::visit(Overloaded{
                        [](const IoKind& e) -> std::optional<std::string> {
                          // The cause stands alone, without the path: code 13 gives "Permission
                          // denied (os error 13)" on Linux.
                          return e.source.to_string();
                        },
                        [](const JsonKind& e) -> std::optional<std::string> {
                          return e.error.to_string();
                        },
                        [](const TomlDecodeKind& e) -> std::optional<std::string> {
                          return e.error.to_string();
                        },
                        [](const HttpKind& e) -> std::optional<std::string> {
                          return e.error.to_string();
                        },
                        [](const SqliteKind& e) -> std::optional<std::string> {
                          return e.error.to_string();
                        },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    payload_);
}

// The kind's own text, without the kind's prefix or the added context: the
// message of the kinds built from one, the cause's message of the IO, JSON,
// TOML, HTTP and SQLite kinds (a JSON reader's position is left out; it is
// in `source`). Callers build their own messages from it.
std::string_view OptimizerError::message() const {
  // The view points into this error's payload, so it must not outlive the error or be used after
  // the error is assigned to or moved from. The spelled-out return types matter: a plain lambda
  // would return a copy of the string, and the view would be left pointing at a destroyed
  // temporary.
  return std::visit(Overloaded{
                        [](const ConfigKind& e) -> std::string_view { return e.message; },
                        [](const ContainerKind& e) -> std::string_view { return e.message; },
                        [](const ProposerKind& e) -> std::string_view { return e.message; },
                        [](const CacheCorruptKind& e) -> std::string_view { return e.message; },
                        [](const EventCompareKind& e) -> std::string_view { return e.message; },
                        [](const FailedKind& e) -> std::string_view { return e.message; },
                        [](const InvariantKind& e) -> std::string_view { return e.message; },
                        [](const IoKind& e) -> std::string_view { return e.source.message; },
                        [](const JsonKind& e) -> std::string_view { return e.error.message; },
                        [](const TomlDecodeKind& e) -> std::string_view { return e.error.message; },
                        [](const HttpKind& e) -> std::string_view { return e.error.message; },
                        [](const SqliteKind& e) -> std::string_view { return e.error.message; },
                        // The other kinds carry fields rather than a text of their own.
                        [](const auto&) -> std::string_view { return {}; },
                    },
                    payload_);
}

// Writes the kind's name and its fields in parentheses, for logs and debugging rather than for
// users. Kinds with a single message show just that text; the others label their fields. Strings
// go through debug_quoted and numbers are printed bare. The added context is not included.
std::string OptimizerError::debug_string() const {
  const std::string_view name = error_kind_info(kind()).name;
  const std::string fields = std::visit(
      Overloaded{
          [](const ConfigKind& e) { return debug_quoted(e.message); },
          [](const ContainerKind& e) { return debug_quoted(e.message); },
          [](const ContainerHttpStatusKind& e) {
            return fmt::format("path: {}, status_code: {}, body: {}", debug_quoted(e.path),
                               e.status_code, debug_quoted(e.body));
          },
          [](const ProposerKind& e) { return debug_quoted(e.message); },
          [](const CacheMissKind& e) {
            return fmt::format("namespace: {}, cache_key: {}", debug_quoted(e.namespace_),
                               debug_quoted(e.cache_key));
          },
          [](const CacheFullKind& e) {
            return fmt::format("path: {}, size_bytes: {}, max_bytes: {}", debug_quoted(e.path),
                               e.size_bytes, e.max_bytes);
          },
          [](const CacheCorruptKind& e) {
            return fmt::format("path: {}, operation: {}, message: {}", debug_quoted(e.path),
                               debug_quoted(e.operation), debug_quoted(e.message));
          },
          [](const BudgetExceededKind& e) {
            return fmt::format("run_id: {}, limit: {}, requested: {}, available: {}",
                               debug_quoted(e.run_id), debug_quoted(e.limit), debug_quoted(e.requested),
                               debug_quoted(e.available));
          },
          [](const CancelledKind& e) { return fmt::format("request_id: {}", debug_quoted(e.request_id)); },
          [](const AlreadyRunningKind& e) {
            // peer is already JSON, so it is written compactly as it is and not quoted again as a
            // string.
            return fmt::format(
                "pid: {}, service_url: {}, db_path: {}, wrenlock_instance_id: {}, peer: {}", e.pid,
                debug_quoted(e.service_url), debug_quoted(e.db_path), debug_quoted(e.wrenlock_instance_id),
                json::write_compact(e.peer));
          },
          [](const EventCompareKind& e) { return debug_quoted(e.message); },
          [](const FailedKind& e) { return debug_quoted(e.message); },
          [](const InvariantKind& e) { return debug_quoted(e.message); },
          [](const StateTransitionKind& e) {
            return fmt::format("from: {}, to: {}, trigger: {}", debug_quoted(e.from), debug_quoted(e.to),
                               debug_quoted(e.trigger));
          },
          [](const IoKind& e) {
            // The rendered cause is quoted as one string, so any OS code appears inside the quotes
            // and not as a field of its own.
            return fmt::format("path: {}, source: {}", debug_quoted(e.path),
                               debug_quoted(e.source.to_string()));
          },
          [](const DiskBudgetExceededKind& e) {
            return fmt::format("path: {}, used_bytes: {}, limit_bytes: {}, limit_kind: {}",
                               debug_quoted(e.path), e.used_bytes, e.limit_bytes, debug_quoted(e.limit_kind));
          },
          [](const JsonKind& e) { return debug_quoted(e.error.to_string()); },
          [](const TomlDecodeKind& e) { return debug_quoted(e.error.to_string()); },
          [](const HttpKind& e) { return debug_quoted(e.error.to_string()); },
          [](const SqliteKind& e) {
            return fmt::format("code: {}, message: {}", e.error.code, debug_quoted(e.error.message));
          },
      },
      payload_);
  return fmt::format("{}({})", name, fields);
}

namespace {

// These codes mean that file descriptors, buffers or memory ran out, which can clear up once
// something is released. A full disk (ENOSPC) is not among them and counts as lasting.
bool is_passing_os_code(int os_code) {
  return os_code == EMFILE || os_code == ENFILE || os_code == ENOBUFS || os_code == ENOMEM;
}

}  // namespace

// Decides from the payload's OS code and not from the message. For SQLite errors that is os_code,
// not SQLite's own code. The remaining kinds give false, even when a shortage lay behind them, so
// such a cause must be kept as an IO or SQLite error to be recognised.
bool is_passing_resource_failure(const OptimizerError& error) {
  if (const auto* io = error.get_if<IoKind>()) return is_passing_os_code(io->source.os_code);
  if (const auto* sqlite = error.get_if<SqliteKind>()) {
    return is_passing_os_code(sqlite->error.os_code);
  }
  return false;
}

}  // namespace quarn_optimizer_platform::error
