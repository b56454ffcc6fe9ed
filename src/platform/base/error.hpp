#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_optimizer_platform::error {

// Underlying causes carried by the library-backed kinds. Each owns its texts so
// an error stays valid after the failed operation's resources are gone.

// An operating-system IO failure: errno (0 when the failure has no OS code)
// and its text.
struct IoSource {
  int os_code = 0;
  std::string message;

  static IoSource from_errno(int code);
  static IoSource other(std::string message);
  std::string to_string() const;
};

// A JSON reader or writer failure. `line` and `column` are where the reader
// stood (1-based; 0 when the failure did not come from reading text).
// `path` names the members and elements the reading went through to the
// failing value, outermost first: a member by its key, an element as "[2]".
// The texts leave it out; a caller that reports to whoever wrote a nested
// document names it (`path_text`).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<std::string> path;

  std::string to_string() const;
  // "policy.credentials", "stop_conditions[0]"; empty at the root.
  std::string path_text() const;
};

// A TOML decode failure: message, offending byte range in the document (when
// known), the document text and the key path, outermost first.
struct TomlDecodeError {
  struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
  };
  std::string message;
  std::optional<Span> span;
  std::string document;
  std::vector<std::string> key_path;

  // The five-line layout when a position is known, else the message and the
  // "in `a.b`" line.
  std::string to_string() const;
};

// An HTTP client failure; `status_code` is set when a status line arrived.
struct HttpError {
  std::string message;
  std::optional<std::uint16_t> status_code;

  std::string to_string() const;
};

struct SqliteError {
  int code = 0;
  std::string message;
  // The operating system's errno behind an open or IO failure of the
  // library (0 when there is none): it tells descriptors running out for a
  // moment from a file that cannot be opened at all.
  int os_code = 0;

  std::string to_string() const;
};

// One struct per kind, in declaration order: the variant index is the kind.
struct ConfigKind { std::string message; };
struct ContainerKind { std::string message; };
struct ContainerHttpStatusKind {
  std::string path;
  std::uint16_t status_code = 0;
  std::string body;
};
struct ProposerKind { std::string message; };
struct CacheMissKind {
  std::string namespace_;
  std::string cache_key;
};
struct CacheFullKind {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t max_bytes = 0;
};
struct CacheCorruptKind {
  std::string path;
  std::string operation;
  std::string message;
};
struct BudgetExceededKind {
  std::string run_id;
  std::string limit;
  std::string requested;
  std::string available;
};
struct CancelledKind { std::string request_id; };
struct AlreadyRunningKind {
  std::uint32_t pid = 0;
  std::string service_url;
  std::string db_path;
  std::string wrenlock_instance_id;
  nlohmann::json peer;
};
struct EventCompareKind { std::string message; };
struct FailedKind { std::string message; };
struct InvariantKind { std::string message; };
struct StateTransitionKind {
  std::string from;
  std::string to;
  std::string trigger;
};
struct IoKind {
  std::string path;
  IoSource source;
};
struct DiskBudgetExceededKind {
  std::string path;
  std::uint64_t used_bytes = 0;
  std::uint64_t limit_bytes = 0;
  std::string limit_kind;  // "soft" or "hard"
};
struct JsonKind { JsonError error; };
struct TomlDecodeKind { TomlDecodeError error; };
struct HttpKind { HttpError error; };
struct SqliteKind { SqliteError error; };

enum class ErrorKind : std::uint8_t {
  Config = 0,
  Container,
  ContainerHttpStatus,
  Proposer,
  CacheMiss,
  CacheFull,
  CacheCorrupt,
  BudgetExceeded,
  Cancelled,
  AlreadyRunning,
  EventCompare,
  Failed,
  Invariant,
  StateTransition,
  Io,
  DiskBudgetExceeded,
  Json,
  TomlDecode,
  Http,
  Sqlite,
};

// One row per kind, in the order of ErrorKind and of the payload variant: the
// kind's display name, its error code, and the Python exception class that
// the module raises for it (two kinds share the class of a related kind).
struct ErrorKindInfo {
  ErrorKind kind;
  std::string_view name;
  std::string_view code;
  std::string_view python_class;
};

inline constexpr ErrorKindInfo kErrorKinds[] = {
    {ErrorKind::Config, "Config", "quarn_optimizer_config_error", "ConfigError"},
    {ErrorKind::Container, "Container", "quarn_optimizer_container_error",
     "ContainerContractError"},
    {ErrorKind::ContainerHttpStatus, "ContainerHttpStatus",
     "quarn_optimizer_container_http_status", "ContainerContractError"},
    {ErrorKind::Proposer, "Proposer", "quarn_optimizer_proposer_error", "ProposerError"},
    {ErrorKind::CacheMiss, "CacheMiss", "quarn_optimizer_cache_miss", "CacheMissError"},
    {ErrorKind::CacheFull, "CacheFull", "quarn_optimizer_cache_full", "CacheFullError"},
    {ErrorKind::CacheCorrupt, "CacheCorrupt", "quarn_optimizer_cache_corrupt",
     "CacheCorruptError"},
    {ErrorKind::BudgetExceeded, "BudgetExceeded", "quarn_optimizer_budget_exceeded",
     "BudgetExceededError"},
    {ErrorKind::Cancelled, "Cancelled", "quarn_optimizer_cancelled", "CancelledError"},
    {ErrorKind::AlreadyRunning, "AlreadyRunning", "already_running", "ConfigError"},
    {ErrorKind::EventCompare, "EventCompare", "quarn_optimizer_event_compare_failed",
     "EventCompareError"},
    {ErrorKind::Failed, "Failed", "quarn_optimizer_failed", "RunFailedError"},
    {ErrorKind::Invariant, "Invariant", "quarn_optimizer_invariant_error", "InvariantError"},
    {ErrorKind::StateTransition, "StateTransition", "quarn_optimizer_state_transition_error",
     "StateTransitionError"},
    {ErrorKind::Io, "Io", "quarn_optimizer_io_error", "OptimizerIoError"},
    {ErrorKind::DiskBudgetExceeded, "DiskBudgetExceeded", "quarn_optimizer_disk_budget_exceeded",
     "OptimizerDiskBudgetError"},
    {ErrorKind::Json, "Json", "quarn_optimizer_json_error", "OptimizerJsonError"},
    {ErrorKind::TomlDecode, "TomlDecode", "quarn_optimizer_toml_decode_error",
     "OptimizerTomlDecodeError"},
    {ErrorKind::Http, "Http", "quarn_optimizer_http_error", "OptimizerHttpError"},
    {ErrorKind::Sqlite, "Sqlite", "quarn_optimizer_sqlite_error", "RadizararIqliteError"},
};

inline constexpr std::size_t kErrorKindCount = std::size(kErrorKinds);

constexpr bool error_kinds_in_order() {
  for (std::size_t index = 0; index < kErrorKindCount; ++index) {
    if (static_cast<std::size_t>(kErrorKinds[index].kind) != index) return false;
  }
  return true;
}
static_assert(error_kinds_in_order(), "kErrorKinds must list every ErrorKind in order");
static_assert(static_cast<std::size_t>(ErrorKind::Sqlite) + 1 == kErrorKindCount,
              "every ErrorKind needs its row in kErrorKinds");

inline constexpr const ErrorKindInfo& error_kind_info(ErrorKind kind) {
  return kErrorKinds[static_cast<std::size_t>(kind)];
}

class OptimizerError {
 public:
  using Payload =
      std::variant<ConfigKind, ContainerKind, ContainerHttpStatusKind, ProposerKind, CacheMissKind,
                   CacheFullKind, CacheCorruptKind, BudgetExceededKind, CancelledKind,
                   AlreadyRunningKind, EventCompareKind, FailedKind, InvariantKind,
                   StateTransitionKind, IoKind, DiskBudgetExceededKind, JsonKind, TomlDecodeKind,
                   HttpKind, SqliteKind>;

  static_assert(std::variant_size_v<Payload> == kErrorKindCount,
                "one payload per ErrorKind, in the same order");

  // Defined in error.cpp, as are copy, move and destruction: inline, the
  // twenty-way construction, copy, move and destruction of the payload would
  // be compiled into every error path of every file (and, through the
  // precompiled header, instantiated again in every file that includes it).
  explicit OptimizerError(Payload payload);
  OptimizerError(const OptimizerError& other);
  OptimizerError(OptimizerError&& other) noexcept;
  OptimizerError& operator=(const OptimizerError& other);
  OptimizerError& operator=(OptimizerError&& other) noexcept;
  ~OptimizerError();

  static OptimizerError config(std::string message);
  static OptimizerError container(std::string message);
  static OptimizerError container_http_status(std::string path, std::uint16_t status_code,
                                              std::string body);
  static OptimizerError proposer(std::string message);
  static OptimizerError cache_miss(std::string namespace_, std::string cache_key);
  static OptimizerError cache_full(std::string path, std::uint64_t size_bytes,
                                   std::uint64_t max_bytes);
  static OptimizerError cache_corrupt(std::string path, std::string operation,
                                      std::string message);
  static OptimizerError budget_exceeded(std::string run_id, std::string limit,
                                        std::string requested, std::string available);
  static OptimizerError cancelled(std::string request_id);
  static OptimizerError already_running(std::uint32_t pid, std::string service_url,
                                        std::string db_path, std::string wrenlock_instance_id,
                                        nlohmann::json peer);
  static OptimizerError event_compare(std::string message);
  static OptimizerError failed(std::string message);
  static OptimizerError invariant(std::string message);
  static OptimizerError state_transition(std::string from, std::string to, std::string trigger);
  static OptimizerError io(std::string_view path, IoSource source);
  // Shorthand for the current errno.
  static OptimizerError io_errno(std::string_view path, int os_code);
  static OptimizerError disk_budget_exceeded(std::string path, std::uint64_t used_bytes,
                                             std::uint64_t limit_bytes, std::string limit_kind);
  static OptimizerError json(JsonError error);
  static OptimizerError json(std::string message, std::size_t line = 0, std::size_t column = 0);
  static OptimizerError toml_decode(TomlDecodeError error);
  static OptimizerError http(HttpError error);
  static OptimizerError http(std::string message, std::optional<std::uint16_t> status = {});
  static OptimizerError sqlite(SqliteError error);
  static OptimizerError sqlite(int code, std::string message);

  ErrorKind kind() const { return static_cast<ErrorKind>(payload_.index()); }
  std::string_view error_code() const;
  // The display message, after any context added by `with_context`.
  std::string to_string() const;

  // The same error with "<context>: " put before its display message; the
  // kind, code and fields stay as they were. Context added later comes first,
  // so a message reads from the outermost step inwards.
  OptimizerError with_context(std::string_view context) &&;
  OptimizerError with_context(std::string_view context) const&;
  const std::string& context() const { return context_; }
  // Display text of the underlying cause, for the kinds that carry one.
  std::optional<std::string> source() const;
  // Kind name and fields in declared order, for diagnostics.
  std::string debug_string() const;

  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }
  // The message text of the kinds that carry a single message; empty otherwise.
  std::string_view message() const;

 private:
  std::string display_text() const;

  Payload payload_;
  // "outer: inner" without the final ": "; empty when none was added.
  std::string context_;
};

std::string_view error_code_for(ErrorKind kind);

// True for a failure that passes by itself once other work lets go of what
// it holds: descriptors or kernel memory running out (EMFILE, ENFILE,
// ENOBUFS, ENOMEM), whether met by a file or socket call (an io error) or
// by the database library opening a file (its errno). Work that meets one
// is tried again later; it says nothing about the data it touched.
bool is_passing_resource_failure(const OptimizerError& error);

}  // namespace quarn_optimizer_platform::error

namespace quarn_optimizer_platform {

using error::ErrorKind;
using error::is_passing_resource_failure;
using error::OptimizerError;

// Either a value or an OptimizerError. Every fallible operation returns one.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, OptimizerError> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(OptimizerError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const OptimizerError& error() const& { return std::get<1>(state_); }
  OptimizerError&& error() && { return std::get<1>(std::move(state_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds context to a failure; a value passes unchanged.
  Result with_context(std::string_view context) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().with_context(context);
  }

 private:
  std::variant<T, OptimizerError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(OptimizerError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const OptimizerError& error() const& { return *error_; }
  OptimizerError&& error() && { return std::move(*error_); }

  Result with_context(std::string_view context) && {
    if (ok()) return {};
    return std::move(*error_).with_context(context);
  }

 private:
  std::optional<OptimizerError> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace quarn_optimizer_platform

#define QUARN_CONCAT_INNER(a, b) a##b
#define QUARN_CONCAT(a, b) QUARN_CONCAT_INNER(a, b)

// QUARN_TRY(auto value, expression): binds the value or returns the error upward.
#define QUARN_TRY(declaration, expression) \
  QUARN_TRY_IMPL(QUARN_CONCAT(quarn_try_result_, __COUNTER__), declaration, expression)
#define QUARN_TRY_IMPL(tmp, declaration, expression) \
  auto tmp = (expression);                           \
  if (!tmp.ok()) return std::move(tmp).error();      \
  declaration = std::move(tmp).value()

// QUARN_CHECK(expression): returns the error upward from a Result<void> or any Result.
#define QUARN_CHECK(expression) \
  QUARN_CHECK_IMPL(QUARN_CONCAT(quarn_check_result_, __COUNTER__), expression)
#define QUARN_CHECK_IMPL(tmp, expression) \
  do {                                    \
    auto tmp = (expression);              \
    if (!tmp.ok()) return std::move(tmp).error(); \
  } while (false)
