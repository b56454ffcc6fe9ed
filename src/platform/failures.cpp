/*
 * Turns an OptimizerError into a FailurePayload: a type, a reason code, a message, a retryable
 * flag and JSON details. The main path is from_optimizer_error, which switches on the error kind;
 * container errors are sorted further by words in their text, and container HTTP errors by status
 * code. One name table serves both failure_type_name and the codec used by the record spec, so
 * names are the same in memory and in JSON. The payload is then written, read and compared through
 * the shared record and JSON helpers.
 */
#include "platform/failures.hpp"

#include <array>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::failures {
namespace {

using Type = OptimizerFailureType;

// Indexed by the numeric value of OptimizerFailureType, so the order must match the enum exactly:
// ContainerFailed has value 9 and kTypeNames[9] is "container_failed". A new enumerator needs its
// name at the same position and a larger array size; with a size too large for the list, the tail
// would be empty names.
constexpr std::array<std::string_view, 31> kTypeNames = {
    "validation",      "auth",          "conflict",
    "quota",           "dependency",    "timeout",
    "backpressure",    "upstream",      "container",
    "container_failed", "container_error", "container_terminated",
    "container_cancelled", "prompt_overlay", "cache",
    "cache_miss",      "cache_full",    "cache_corrupt",
    "budget",          "cancelled",     "proposer",
    "verifier",        "state_transition", "invariant",
    "io",              "disk_budget",   "json",
    "toml",            "http",          "sqlite",
    "internal",
};

// Plain substring search, not whole words, so "signal" also matches "signalled". An empty word
// list gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The first matching group wins, so the order of the tests is part of the result. For example
// "container failed: timed out" holds words of two groups and becomes Timeout, because the timeout
// test runs before the failed one. Text that matches no group ends as ContainerError. The words
// are lower case, so the argument must be too.
Type container_type(std::string_view lowered) {
  if (contains_any(lowered, {"timeout", "timed out", "deadline"})) return Type::Timeout;
  if (contains_any(lowered, {"cancelled", "canceled"})) return Type::ContainerCancelled;
  if (contains_any(lowered, {"terminated", "killed", "signal"})) return Type::ContainerTerminated;
  if (contains_any(lowered, {"failed", "non-zero", "nonzero"})) return Type::ContainerFailed;
  if (contains_any(lowered, {"overlay", "patch", "template"})) return Type::PromptOverlay;
  return Type::ContainerError;
}

struct StatusRule {
  Type type;
  bool retryable;
};

// Specific codes are tested before the 5xx range, and what is left falls to Http without retry. So
// 429 gives Backpressure with retry, 503 gives Upstream with retry, and 404 gives Http without.
StatusRule status_rule(std::uint16_t status) {
  if (status == 401 || status == 403) return {Type::Auth, false};
  if (status == 402) return {Type::Quota, false};
  if (status == 408) return {Type::Timeout, true};
  if (status == 409 || status == 425 || status == 429) return {Type::Backpressure, true};
  if (status >= 500 && status <= 599) return {Type::Upstream, true};
  return {Type::Http, false};
}

// File names may hold bytes that are not UTF-8; the payload carries them as
// valid text so that every writer and comparer sees the same value.
Json path_text(const std::string& path) { return text::to_valid_utf8(path); }

// A status line that arrived before a later failure (a body cut short after a
// 200) is not an error answer, so only error statuses are reported.
Json http_error_status(const error::HttpError& error) {
  if (error.status_code && *error.status_code >= 400) {
    return static_cast<std::uint64_t>(*error.status_code);
  }
  // Null keeps the "status" key present in the details even when there is no error status to
  // report.
  return nullptr;
}

}  // namespace

std::string_view failure_type_name(OptimizerFailureType type) {
  // The index is not checked, so the value must be one of the declared enumerators.
  return kTypeNames[static_cast<std::size_t>(type)];
}

// Built on first use and then shared, with initialisation that C++ makes thread-safe. Filling it
// from kTypeNames means a new type needs no second list here.
const record::EnumCodec<OptimizerFailureType>& failure_type_codec() {
  static const record::EnumCodec<OptimizerFailureType> codec = [] {
    record::EnumCodec<OptimizerFailureType> out{"enum OptimizerFailureType", {}};
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
      out.members.emplace_back(kTypeNames[i], static_cast<OptimizerFailureType>(i));
    }
    return out;
  }();
  return codec;
}

// The spec drives writing and reading alike, so renaming a field here changes the stored form.
// Only details has a default, an empty object, for input that lacks it.
const record::RecordSpec<FailurePayload>& FailurePayload::spec() {
  static const record::RecordSpec<FailurePayload> spec{
      "FailurePayload",
      record::UnknownFields::Ignore,
      {
          record::field("failure_type", &FailurePayload::failure_type, failure_type_codec()),
          record::field("reason_code", &FailurePayload::reason_code),
          record::field("message", &FailurePayload::message),
          record::field("retryable", &FailurePayload::retryable),
          record::field("mutated", &FailurePayload::mutated),
          record::defaulted("details", &FailurePayload::details,
                            record::JsonObjectCodec{}, Json::object()),
      }};
  return spec;
}

// Leaves mutated false and details an empty object; callers add details by chaining with_detail.
FailurePayload FailurePayload::make(OptimizerFailureType failure_type, std::string reason_code,
                                    std::string message, bool retryable) {
  FailurePayload payload;
  payload.failure_type = failure_type;
  payload.reason_code = std::move(reason_code);
  payload.message = std::move(message);
  payload.retryable = retryable;
  return payload;
}

// Chosen for temporaries, as in make(...).with_detail(...). It returns by value, so the end of a
// chain can be returned or stored without a reference to a temporary that has gone.
FailurePayload FailurePayload::with_detail(std::string key, Json value) && {
  details[std::move(key)] = std::move(value);
  // Inside the method *this is an lvalue even for a temporary, so without the move the whole
  // payload would be copied at each link of the chain.
  return std::move(*this);
}

FailurePayload& FailurePayload::with_detail(std::string key, Json value) & {
  details[std::move(key)] = std::move(value);
  return *this;
}

Json FailurePayload::serialize() const { return record::write_record(*this); }

Result<FailurePayload> FailurePayload::from_value(const Json& value) {
  return record::read_json_value<FailurePayload>(value);
}

Result<FailurePayload> FailurePayload::from_json_text(std::string_view text) {
  return record::read_json_text<FailurePayload>(text);
}

bool operator==(const FailurePayload& a, const FailurePayload& b) {
  return a.failure_type == b.failure_type && a.reason_code == b.reason_code &&
         a.message == b.message && a.retryable == b.retryable && a.mutated == b.mutated &&
         json::same_value(a.details, b.details);
}

// The message comes from one of three texts, depending on the kind: the full display text, the
// error's own message, or its underlying source. Only container, container HTTP, proposer, I/O,
// HTTP and SQLite errors can come out as retryable; the other kinds are fixed at false.
FailurePayload FailurePayload::from_optimizer_error(const OptimizerError& error) {
  using namespace error;
  const std::string display = error.to_string();
  // With no source this is an empty string, and the kinds that use source as their message then
  // carry an empty message.
  const std::string source = error.source().value_or(std::string());
  switch (error.kind()) {
    case ErrorKind::Config:
      return make(Type::Validation, "config_error", std::string(error.message()), false);
    case ErrorKind::Container: {
      const std::string own(error.message());
      // The lowered copy serves only for matching; the message keeps its original case.
      const std::string lowered = text::ascii_lowercase(own);
      const Type type = container_type(lowered);
      // Decided apart from the type. "schema validation failed" is ContainerFailed but not
      // retryable because of "schema", while "container timed out" is Timeout and retryable.
      const bool retryable =
          !contains_any(lowered, {"validation", "invalid", "schema", "contract", "unsupported"});
      return make(type, std::string(failure_type_name(type)), own, retryable);
    }
    case ErrorKind::ContainerHttpStatus: {
      // get_if is dereferenced without a check because the switch on kind() has already settled
      // which payload the error holds. The other cases with a payload rely on the same pairing.
      const auto& e = *error.get_if<ContainerHttpStatusKind>();
      const StatusRule rule = status_rule(e.status_code);
      return make(rule.type, std::string(failure_type_name(rule.type)), display, rule.retryable)
          .with_detail("path", e.path)
          .with_detail("status", static_cast<std::uint64_t>(e.status_code))
          .with_detail("body", e.body);
    }
    case ErrorKind::Proposer: {
      const std::string own(error.message());
      const bool timeout = contains_any(own, {"timeout", "timed out", "deadline"});
      // The timeout words change the type and the reason code together; both outcomes stay
      // retryable.
      return make(timeout ? Type::Timeout : Type::Proposer, timeout ? "timeout" : "proposer", own,
                  true);
    }
    case ErrorKind::CacheMiss: {
      const auto& e = *error.get_if<CacheMissKind>();
      return make(Type::CacheMiss, "cache_miss", display, false)
          .with_detail("namespace", e.namespace_)
          .with_detail("cache_key", e.cache_key);
    }
    case ErrorKind::CacheFull: {
      const auto& e = *error.get_if<CacheFullKind>();
      return make(Type::CacheFull, "cache_full", display, false)
          .with_detail("path", path_text(e.path))
          .with_detail("size_bytes", e.size_bytes)
          .with_detail("max_bytes", e.max_bytes);
    }
    case ErrorKind::CacheCorrupt: {
      const auto& e = *error.get_if<CacheCorruptKind>();
      // Uses the bare message instead of the display text; the path and operation travel as
      // details.
      return make(Type::CacheCorrupt, "cache_corrupt", e.message, false)
          .with_detail("path", path_text(e.path))
          .with_detail("operation", e.operation);
    }
    case ErrorKind::BudgetExceeded:
      return make(Type::Budget, "budget_exceeded", display, false);
    case ErrorKind::Cancelled: {
      const auto& e = *error.get_if<CancelledKind>();
      return make(Type::Cancelled, "cancelled", display, false)
          .with_detail("request_id", e.request_id);
    }
    case ErrorKind::AlreadyRunning: {
      const auto& e = *error.get_if<AlreadyRunningKind>();
      return make(Type::Conflict, "already_running", display, false)
          .with_detail("pid", static_cast<std::uint64_t>(e.pid))
          .with_detail("service_url", e.service_url)
          .with_detail("db_path", e.db_path)
          .with_detail("wrenlock_instance_id", e.wrenlock_instance_id)
          .with_detail("peer", e.peer);
    }
    case ErrorKind::EventCompare:
      return make(Type::Validation, "event_compare_failed", std::string(error.message()), false);
    case ErrorKind::Failed:
      return make(Type::Internal, "run_failed", std::string(error.message()), false);
    case ErrorKind::Invariant:
      return make(Type::Invariant, "invariant_violation", std::string(error.message()), false);
    case ErrorKind::StateTransition: {
      const auto& e = *error.get_if<StateTransitionKind>();
      return make(Type::StateTransition, "invalid_state_transition", display, false)
          .with_detail("from", e.from)
          .with_detail("to", e.to)
          .with_detail("trigger", e.trigger);
    }
    case ErrorKind::Io: {
      const auto& e = *error.get_if<IoKind>();
      // The message is only the underlying cause, so the path has to be added as a detail to show
      // which file was involved.
      return make(Type::Io, "io_error", source, true).with_detail("path", path_text(e.path));
    }
    case ErrorKind::DiskBudgetExceeded: {
      const auto& e = *error.get_if<DiskBudgetExceededKind>();
      return make(Type::DiskBudget, "disk_budget_exceeded", display, false)
          .with_detail("path", path_text(e.path))
          .with_detail("used_bytes", e.used_bytes)
          .with_detail("limit_bytes", e.limit_bytes)
          .with_detail("limit_kind", e.limit_kind);
    }
    case ErrorKind::Json:
      return make(Type::Json, "json_error", source, false);
    case ErrorKind::TomlDecode:
      return make(Type::Toml, "toml_decode_error", source, false);
    case ErrorKind::Http: {
      const auto& e = *error.get_if<HttpKind>();
      return make(Type::Http, "http_error", source, true)
          .with_detail("status", http_error_status(e.error));
    }
    case ErrorKind::Sqlite:
      return make(Type::Sqlite, "sqlite_error", source, true);
  }
  // Reached by a kind that no case handles. The switch has no default label, which lets compilers
  // that check enum switches warn when a new kind is added.
  return make(Type::Internal, "internal", display, false);
}

}  // namespace quarn_optimizer_platform::failures
