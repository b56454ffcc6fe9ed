/*
 * Pins how an OptimizerError becomes a FailurePayload and how that payload is written to and read
 * from JSON. The conversion tests run tables of errors through from_optimizer_error and check
 * type, reason code, message, retry flag and details; for container and proposer errors the type
 * is picked from the message text, for HTTP answers from the status code. The JSON tests then
 * cover serialize and its two readers: from_value takes a parsed value, while from_json_text also
 * applies rules for the whole text, such as refusing duplicate fields and trailing characters.
 */
#include "platform/failures.hpp"

#include <gtest/gtest.h>

namespace quarn_optimizer_platform::failures {
namespace {

using Type = OptimizerFailureType;

// The name is only printed when a check fails, to show which row it was.
struct ConversionCase {
  const char* name;
  OptimizerError error;
  Type type;
  const char* reason;
  bool retryable;
};

// Covers the choice of type where several rules could match; the messages and details are checked
// in the tests that follow.
TEST(FailureConversion, MapsErrorsToFixedTypesReasonsAndRetry) {
  // Message matching ignores case for "TIMED OUT", and the order of the rules shows where a text
  // fits more than one: "failed to apply patch" is a container failure, and "task cancelled:
  // schema mismatch" is a cancellation. A proposer's "Deadline exceeded" stays a proposer error,
  // as it says neither "timed out" nor "timeout". Among HTTP statuses 500 to 599 are upstream
  // errors and retryable, while 600 falls back to plain http and is not.
  const ConversionCase cases[] = {
      {"container timed out", OptimizerError::container("Rollout TIMED OUT after 30s"),
       Type::Timeout, "timeout", true},
      {"container signal", OptimizerError::container("container killed by signal 9"),
       Type::ContainerTerminated, "container_terminated", true},
      {"container non-zero", OptimizerError::container("process exited with non-zero status"),
       Type::ContainerFailed, "container_failed", true},
      {"failed before patch", OptimizerError::container("failed to apply patch"),
       Type::ContainerFailed, "container_failed", true},
      {"overlay invalid", OptimizerError::container("invalid prompt overlay"), Type::PromptOverlay,
       "prompt_overlay", false},
      {"cancelled schema", OptimizerError::container("task cancelled: schema mismatch"),
       Type::ContainerCancelled, "container_cancelled", false},
      {"empty container", OptimizerError::container(""), Type::ContainerError, "container_error",
       true},
      {"proposer timed out", OptimizerError::proposer("request timed out"), Type::Timeout,
       "timeout", true},
      {"proposer Deadline", OptimizerError::proposer("Deadline exceeded"), Type::Proposer,
       "proposer", true},
      {"http 404", OptimizerError::container_http_status("/rollout", 404, "x"), Type::Http, "http",
       false},
      {"http 425", OptimizerError::container_http_status("/rollout", 425, "x"),
       Type::Backpressure, "backpressure", true},
      {"http 500", OptimizerError::container_http_status("/rollout", 500, "x"), Type::Upstream,
       "upstream", true},
      {"http 599", OptimizerError::container_http_status("/rollout", 599, "x"), Type::Upstream,
       "upstream", true},
      {"http 600", OptimizerError::container_http_status("/rollout", 600, "x"), Type::Http, "http",
       false},
      {"http 403", OptimizerError::container_http_status("/rollout", 403, "x"), Type::Auth, "auth",
       false},
      {"http 402", OptimizerError::container_http_status("/rollout", 402, "x"), Type::Quota,
       "quota", false},
      {"http 408", OptimizerError::container_http_status("/rollout", 408, "x"), Type::Timeout,
       "timeout", true},
      {"config", OptimizerError::config("bad"), Type::Validation, "config_error", false},
      {"budget", OptimizerError::budget_exceeded("r", "l", "1", "0"), Type::Budget,
       "budget_exceeded", false},
      {"failed", OptimizerError::failed("x"), Type::Internal, "run_failed", false},
      {"io", OptimizerError::io_errno("/tmp/x", 2), Type::Io, "io_error", true},
      {"sqlite", OptimizerError::sqlite(5, "database is locked"), Type::Sqlite, "sqlite_error",
       true},
      {"json", OptimizerError::json("bad", 1, 2), Type::Json, "json_error", false},
  };
  for (const auto& c : cases) {
    const auto payload = FailurePayload::from_optimizer_error(c.error);
    EXPECT_EQ(payload.failure_type, c.type) << c.name;
    EXPECT_EQ(payload.reason_code, c.reason) << c.name;
    EXPECT_EQ(payload.retryable, c.retryable) << c.name;
    // Conversion leaves mutated false for every row; code that knows a change was made has to set
    // it afterwards.
    EXPECT_FALSE(payload.mutated) << c.name;
    // Compares two functions with each other, so a wrong name in both would pass; the next table
    // pins the names as text.
    EXPECT_EQ(payload.failure_class(), failure_type_name(payload.failure_type)) << c.name;
  }
}

TEST(FailureConversion, CarriesMessagesAndDetails) {
  auto http = FailurePayload::from_optimizer_error(
      OptimizerError::container_http_status("/rollout", 503, "busy"));
  // The message repeats path, status and body for a reader, while the details hold them as
  // separate values, with status as a number.
  EXPECT_EQ(http.message, "container request /rollout failed with status 503: busy");
  EXPECT_EQ(json::write_compact(http.details), R"({"body":"busy","path":"/rollout","status":503})");

  // Error number 2 is ENOENT, whose system text becomes the message. The path is not part of the
  // message, so the details are the only place that keeps it.
  auto io = FailurePayload::from_optimizer_error(OptimizerError::io_errno("/tmp/x", 2));
  EXPECT_EQ(io.message, "No such file or directory (os error 2)");
  EXPECT_EQ(json::write_compact(io.details), R"({"path":"/tmp/x"})");

  auto config = FailurePayload::from_optimizer_error(OptimizerError::config("gepa.x must be set"));
  EXPECT_EQ(config.message, "gepa.x must be set");

  // Without a status the key is still written, as null, so a reader can rely on its being there.
  auto http_error = FailurePayload::from_optimizer_error(OptimizerError::http("refused"));
  EXPECT_EQ(json::write_compact(http_error.details), R"({"status":null})");
  EXPECT_TRUE(http_error.retryable);
  auto http_status = FailurePayload::from_optimizer_error(OptimizerError::http("503", 503));
  EXPECT_EQ(json::write_compact(http_status.details), R"({"status":503})");

  // The peer may be any JSON value and must be kept in its own shape, not turned into a string or
  // dropped when null. Each element is a Json so that the braced list has a single element type.
  for (const Json& peer : {Json(nullptr), Json::array({1, "a"}), Json("x")}) {
    auto running = FailurePayload::from_optimizer_error(
        OptimizerError::already_running(7, "http://h", "/db", "i", peer));
    EXPECT_TRUE(json::same_value(running.details["peer"], peer));
    EXPECT_EQ(running.details["pid"], 7);
    // The message names just the pid and service URL; the database path, instance id and peer are
    // found in the details.
    EXPECT_EQ(running.message, "already running pid=7 service_url=http://h");
  }

  auto corrupt = FailurePayload::from_optimizer_error(
      OptimizerError::cache_corrupt("/c.sqlite", "lookup", "disk I/O error"));
  // The message is the underlying error text alone, so the operation and path have to be looked up
  // in the details.
  EXPECT_EQ(corrupt.message, "disk I/O error");
  EXPECT_EQ(json::write_compact(corrupt.details), R"({"operation":"lookup","path":"/c.sqlite"})");
}

// Every kind: its type, reason, message source, retry flag and details.
TEST(FailureConversion, EveryKindHasFixedFields) {
  // The type is compared by its written name and the details by their compact text, so a renamed
  // type or key shows up here. Keys in the details text have to be in sorted order, as the writer
  // puts them.
  struct Case {
    OptimizerError error;
    const char* type;
    const char* reason;
    const char* message;
    bool retryable;
    const char* details;
  };
  // Type and reason may differ, as with "conflict" and "already_running", so neither can stand in
  // for the other. A 503 from http() stays "http", while container_http_status turns its 5xx
  // answers into "upstream". Budget errors keep their numbers only in the message and leave the
  // details empty. In the io row the byte ff is not valid UTF-8, so the path must hold the
  // replacement character, bytes ef bf bd, instead.
  const Case cases[] = {
      {OptimizerError::config("bad"), "validation", "config_error", "bad", false, "{}"},
      {OptimizerError::container("Boom"), "container_error", "container_error", "Boom", true, "{}"},
      {OptimizerError::container_http_status("/r", 401, "no"), "auth", "auth",
       "container request /r failed with status 401: no", false,
       R"({"body":"no","path":"/r","status":401})"},
      {OptimizerError::container_http_status("/r", 409, ""), "backpressure", "backpressure",
       "container request /r failed with status 409: ", true,
       R"({"body":"","path":"/r","status":409})"},
      {OptimizerError::container_http_status("/r", 429, "b"), "backpressure", "backpressure",
       "container request /r failed with status 429: b", true,
       R"({"body":"b","path":"/r","status":429})"},
      {OptimizerError::container_http_status("/r", 499, "b"), "http", "http",
       "container request /r failed with status 499: b", false,
       R"({"body":"b","path":"/r","status":499})"},
      {OptimizerError::container_http_status("/r", 302, "b"), "http", "http",
       "container request /r failed with status 302: b", false,
       R"({"body":"b","path":"/r","status":302})"},
      {OptimizerError::proposer("slow timeout"), "timeout", "timeout", "slow timeout", true, "{}"},
      {OptimizerError::proposer("no model"), "proposer", "proposer", "no model", true, "{}"},
      {OptimizerError::cache_miss("ns", "k1"), "cache_miss", "cache_miss",
       "cache miss namespace=ns key=k1", false, R"({"cache_key":"k1","namespace":"ns"})"},
      {OptimizerError::cache_full("/c", 10, 5), "cache_full", "cache_full",
       "cache full path=/c size=10 max=5", false,
       R"({"max_bytes":5,"path":"/c","size_bytes":10})"},
      {OptimizerError::cache_corrupt("/c", "put", "torn"), "cache_corrupt", "cache_corrupt", "torn",
       false, R"({"operation":"put","path":"/c"})"},
      {OptimizerError::budget_exceeded("r", "l", "2", "1"), "budget", "budget_exceeded",
       "budget exceeded run_id=r limit=l requested=2 available=1", false, "{}"},
      {OptimizerError::cancelled("q"), "cancelled", "cancelled",
       "optimizer run cancelled request_id=q", false, R"({"request_id":"q"})"},
      {OptimizerError::already_running(3, "u", "/db", "w", Json{{"a", 1}}), "conflict",
       "already_running", "already running pid=3 service_url=u", false,
       R"({"db_path":"/db","peer":{"a":1},"pid":3,"service_url":"u","wrenlock_instance_id":"w"})"},
      {OptimizerError::event_compare("diff"), "validation", "event_compare_failed", "diff", false,
       "{}"},
      {OptimizerError::failed("gone"), "internal", "run_failed", "gone", false, "{}"},
      {OptimizerError::invariant("broken"), "invariant", "invariant_violation", "broken", false,
       "{}"},
      {OptimizerError::state_transition("a", "b", "t"), "state_transition",
       "invalid_state_transition", "invalid optimizer state transition a -> b for trigger t", false,
       R"({"from":"a","to":"b","trigger":"t"})"},
      {OptimizerError::io("/d/\xff", error::IoSource::other("denied")), "io", "io_error", "denied",
       true, "{\"path\":\"/d/\xef\xbf\xbd\"}"},
      {OptimizerError::disk_budget_exceeded("/w", 9, 8, "hard"), "disk_budget",
       "disk_budget_exceeded", "disk budget hard limit exceeded path=/w used_bytes=9 limit_bytes=8",
       false, R"({"limit_bytes":8,"limit_kind":"hard","path":"/w","used_bytes":9})"},
      {OptimizerError::json("bad", 1, 2), "json", "json_error",
       "bad at line 1 column 2", false, "{}"},
      {OptimizerError::toml_decode(error::TomlDecodeError{"bad toml", {}, "", {}}), "toml",
       "toml_decode_error", "bad toml\n", false, "{}"},
      {OptimizerError::http("reset", 503), "http", "http_error", "reset", true,
       R"({"status":503})"},
      // A status line that arrived before the body broke off is not an error answer.
      {OptimizerError::http("body cut short", 200), "http", "http_error", "body cut short", true,
       R"({"status":null})"},
      {OptimizerError::sqlite(5, "locked"), "sqlite", "sqlite_error",
       "locked", true, "{}"},
  };
  for (const auto& c : cases) {
    const auto payload = FailurePayload::from_optimizer_error(c.error);
    // Rows have no name, so the error's own debug text identifies the one that failed.
    const std::string label = c.error.debug_string();
    EXPECT_EQ(payload.failure_class(), c.type) << label;
    EXPECT_EQ(payload.reason_code, c.reason) << label;
    EXPECT_EQ(payload.message, c.message) << label;
    EXPECT_EQ(payload.retryable, c.retryable) << label;
    EXPECT_FALSE(payload.mutated) << label;
    EXPECT_EQ(json::write_compact(payload.details), c.details) << label;
    // Held as valid text, not only written as such.
    EXPECT_TRUE(json::same_value(payload.details, Json::parse(c.details))) << label;
  }
}

TEST(FailurePayloadJson, WritesAllSixKeysSorted) {
  // Setting "status" twice keeps the last value, "error", and leaves one key. "path" is added
  // after "status" but written before it, because the output is sorted.
  auto payload = FailurePayload::make(Type::Container, "rollout_not_completed", "m", false)
                     .with_detail("status", "failed")
                     .with_detail("path", "/p")
                     .with_detail("status", "error");
  EXPECT_EQ(json::write_compact(payload.serialize()),
            R"({"details":{"path":"/p","status":"error"},"failure_type":"container",)"
            R"("message":"m","mutated":false,"reason_code":"rollout_not_completed","retryable":false})");
  // Empty details are written as an empty object, not left out, so the output has six keys either
  // way.
  EXPECT_EQ(json::write_compact(FailurePayload::make(Type::Io, "r", "m", true).serialize()),
            R"({"details":{},"failure_type":"io","message":"m","mutated":false,"reason_code":"r","retryable":true})");
}

TEST(FailurePayloadJson, ReadsAndRefuses) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Unknown keys are ignored, and details may be missing but not null. Type names must match
  // exactly, so a capital letter or a trailing space is refused, and neither "true" nor 1 passes
  // for a boolean. When retryable and mutated are both missing, the error names retryable. The
  // array form goes by position: five elements read, as only the details are left out, but four
  // are refused with a message that speaks of the full six.
  const Case cases[] = {
      {R"({"failure_type":"timeout","reason_code":"r","message":"m","retryable":true,"mutated":true})",
       nullptr},
      {R"({"failure_type":"timeout","reason_code":"r","message":"m","retryable":true,"mutated":false,"other":[1,{}]})",
       nullptr},
      {R"({"failure_type":"timeout","reason_code":"r","message":"m"})", "missing field `retryable`"},
      {R"({"failure_type":"Timeout","reason_code":"r","message":"m","retryable":true,"mutated":false})",
       "unknown variant `Timeout`, expected one of `validation`, `auth`"},
      {R"({"failure_type":"timeout ","reason_code":"r","message":"m","retryable":true,"mutated":false})",
       "unknown variant `timeout `"},
      {R"({"failure_type":"timeout","reason_code":"r","message":"m","retryable":"true","mutated":false})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"failure_type":"timeout","reason_code":"r","message":"m","retryable":1,"mutated":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"failure_type":"timeout","reason_code":"r","message":"m","retryable":true,"mutated":false,"details":null})",
       "invalid type: null, expected a map"},
      {R"(["io","r","m",true,false])", nullptr},
      {R"(["io","r","m",true])", "invalid length 4, expected struct FailurePayload with 6 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct FailurePayload"},
  };
  for (const auto& c : cases) {
    auto payload = FailurePayload::from_value(Json::parse(c.text));
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // payload that was read successfully.
      EXPECT_TRUE(payload.ok()) << c.text << ": " << payload.error().to_string();
      if (payload.ok()) {
        // Writing and reading again must give an equal payload, which also covers the array form
        // and the row without details, since both come back as a full object.
        auto again = FailurePayload::from_value(payload->serialize());
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(*again == *payload);
      }
    } else {
      ASSERT_FALSE(payload.ok()) << c.text;
      // Looks for a part of the message, so a row can give just the start of the long list of
      // known type names.
      EXPECT_NE(payload.error().to_string().find(c.error), std::string::npos)
          << payload.error().to_string();
    }
  }
}

TEST(FailurePayloadJson, ReadsFromTextWithWholeDocumentRules) {
  // The closing brace is left off so that each case can add further fields or trailing text before
  // or after it.
  const std::string body =
      R"({"failure_type":"timeout","reason_code":"r","message":"m","retryable":true,"mutated":true)";
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  // Whitespace after the object is accepted, but a second value or stray text is not. A repeated
  // field is refused even when both values agree. In the last row several fields are missing and
  // the first, failure_type, is named; column 19 is the closing brace, since the text is 19
  // characters long.
  const Case cases[] = {
      {body + "}", nullptr},
      {body + "} \n\t\r\n", nullptr},
      {body + R"(,"details":{}})", nullptr},
      {body + "} {}", "json error: trailing characters at line 1 column"},
      {body + "} x", "json error: trailing characters at line 1 column"},
      {body + R"(,"mutated":true})", "json error: duplicate field `mutated` at line 1 column"},
      {body + R"(,"details":null})", "json error: invalid type: null, expected a map"},
      {R"({"reason_code":"r"})", "json error: missing field `failure_type` at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto payload = FailurePayload::from_json_text(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(payload.ok()) << c.text << ": " << payload.error().to_string();
      // True here can only come from the text, which shows that the flag is read and not reset to
      // false.
      EXPECT_TRUE(payload->mutated);
      EXPECT_EQ(json::write_compact(payload->details), "{}");
    } else {
      ASSERT_FALSE(payload.ok()) << c.text;
      // Compares only the beginning, so most rows can stop at "column" without fixing the number.
      // substr shortens the length itself when the message is shorter than expected.
      EXPECT_EQ(payload.error().to_string().substr(0, std::string(c.error).size()), c.error)
          << payload.error().to_string();
    }
  }

  // Mixes a non-ASCII message, a fraction, a null inside an array and an empty object, values that
  // could be changed or lost on the way through text.
  auto full = FailurePayload::make(Type::CacheCorrupt, "c", "m\u00e9", true)
                  .with_detail("n", 1.5)
                  .with_detail("list", Json::array({nullptr, "x", Json::object()}));
  // Set by hand because make takes no argument for it. With the default false, a reader that
  // ignored the field could still pass the comparison below.
  full.mutated = true;
  // The indented form also makes the reader cope with whitespace between tokens, not just after
  // the closing brace.
  auto back = FailurePayload::from_json_text(json::write_pretty(full.serialize()));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(*back == full);
}

}  // namespace
}  // namespace quarn_optimizer_platform::failures
