/*
 * Defines the failure record in which errors are stored and passed on as JSON. A payload is made
 * directly or from an OptimizerError, extended with details, and then serialized; reading goes the
 * other way and returns a Result, since the input may not fit the spec.
 */
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::failures {

// The enumerators carry no explicit values, and their positions index the name table in the source
// file. Insert, remove or reorder them only together with that table.
enum class OptimizerFailureType {
  Validation,
  Auth,
  Conflict,
  Quota,
  Dependency,
  Timeout,
  Backpressure,
  Upstream,
  Container,
  ContainerFailed,
  ContainerError,
  ContainerTerminated,
  ContainerCancelled,
  PromptOverlay,
  Cache,
  CacheMiss,
  CacheFull,
  CacheCorrupt,
  Budget,
  Cancelled,
  Proposer,
  Verifier,
  StateTransition,
  Invariant,
  Io,
  DiskBudget,
  Json,
  Toml,
  Http,
  Sqlite,
  Internal,
};

// The JSON name of a failure type ("container_failed").
std::string_view failure_type_name(OptimizerFailureType type);
const record::EnumCodec<OptimizerFailureType>& failure_type_codec();

struct FailurePayload {
  OptimizerFailureType failure_type = OptimizerFailureType::Internal;
  std::string reason_code;
  std::string message;
  bool retryable = false;
  // Neither make nor from_optimizer_error sets this, so a caller that needs true must assign it.
  bool mutated = false;
  Json details = Json::object();

  static FailurePayload make(OptimizerFailureType failure_type, std::string reason_code,
                             std::string message, bool retryable);
  // Sets (or replaces) one detail; chains.
  FailurePayload with_detail(std::string key, Json value) &&;
  // For a named payload: changes it in place and returns a reference to it, so nothing is copied.
  FailurePayload& with_detail(std::string key, Json value) &;
  std::string_view failure_class() const { return failure_type_name(failure_type); }

  // Every error maps to a fixed type, reason code and retryable flag.
  static FailurePayload from_optimizer_error(const OptimizerError& error);

  Json serialize() const;
  static Result<FailurePayload> from_value(const Json& value);
  static Result<FailurePayload> from_json_text(std::string_view text);

  static const record::RecordSpec<FailurePayload>& spec();

  friend bool operator==(const FailurePayload& a, const FailurePayload& b);
};

}  // namespace quarn_optimizer_platform::failures
