/*
 * Pins down the texts and codes that errors show to the outside, and how errors travel through
 * Result and Status. A table with one error of every kind, in enum order, fixes the index, code
 * and display text; smaller tables do the same for the bare message and the debug rendering. Other
 * tests cover the underlying source, the replacement of bytes that are not UTF-8, and context put
 * in front of the display text. Small helper functions at the end exercise the macros that pass
 * errors up to the caller.
 */
#include "platform/base/error.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::error::IoSource;
using quarn_optimizer_platform::error::kErrorKindCount;
using quarn_optimizer_platform::error::TomlDecodeError;

// The expected kind is written out beside the error, so a factory that builds the wrong kind is
// caught even if its texts look right.
struct KindCase {
  const char* name;
  OptimizerError error;
  ErrorKind kind;
  const char* code;
  const char* display;
};

// Rows must stay in the order of the ErrorKind values, because the test compares each row's
// position with the number of its kind. A new kind needs its row at the matching place.
std::vector<KindCase> kind_cases() {
  return {
      {"config", OptimizerError::config("gepa.budget must be positive"), ErrorKind::Config,
       "quarn_optimizer_config_error", "configuration error: gepa.budget must be positive"},
      {"container", OptimizerError::container("no /program"), ErrorKind::Container,
       "quarn_optimizer_container_error", "container error: no /program"},
      {"container http status", OptimizerError::container_http_status("/rollout", 503, "busy"),
       ErrorKind::ContainerHttpStatus, "quarn_optimizer_container_http_status",
       "container request /rollout failed with status 503: busy"},
      {"proposer", OptimizerError::proposer("empty manifest"), ErrorKind::Proposer,
       "quarn_optimizer_proposer_error", "proposer error: empty manifest"},
      {"cache miss", OptimizerError::cache_miss("ns", "k1"), ErrorKind::CacheMiss,
       "quarn_optimizer_cache_miss", "cache miss namespace=ns key=k1"},
      {"cache full", OptimizerError::cache_full("/c/request_cache.sqlite", 4096, 1024),
       ErrorKind::CacheFull, "quarn_optimizer_cache_full",
       "cache full path=/c/request_cache.sqlite size=4096 max=1024"},
      {"cache corrupt",
       OptimizerError::cache_corrupt("/c/request_cache.sqlite", "select_entry",
                                     "database disk image is malformed"),
       ErrorKind::CacheCorrupt, "quarn_optimizer_cache_corrupt",
       "cache corrupt operation=select_entry path=/c/request_cache.sqlite: database disk image "
       "is malformed"},
      {"budget exceeded", OptimizerError::budget_exceeded("r1", "max_rollouts", "5", "2"),
       ErrorKind::BudgetExceeded, "quarn_optimizer_budget_exceeded",
       "budget exceeded run_id=r1 limit=max_rollouts requested=5 available=2"},
      {"cancelled", OptimizerError::cancelled("req_1"), ErrorKind::Cancelled,
       "quarn_optimizer_cancelled", "optimizer run cancelled request_id=req_1"},
      {"already running",
       OptimizerError::already_running(4242, "http://127.0.0.1:8765", "/w/workspace.sqlite",
                                       "inst_9", {{"host", "h"}}),
       ErrorKind::AlreadyRunning, "already_running",
       "already running pid=4242 service_url=http://127.0.0.1:8765"},
      {"event compare", OptimizerError::event_compare("line 3 differs"), ErrorKind::EventCompare,
       "quarn_optimizer_event_compare_failed", "event feed compare failed: line 3 differs"},
      {"failed", OptimizerError::failed("GEPA run r1 failed"), ErrorKind::Failed,
       "quarn_optimizer_failed", "optimizer run failed: GEPA run r1 failed"},
      {"invariant", OptimizerError::invariant("frontier is empty"), ErrorKind::Invariant,
       "quarn_optimizer_invariant_error", "optimizer invariant violated: frontier is empty"},
      {"state transition", OptimizerError::state_transition("running", "created", "start"),
       ErrorKind::StateTransition, "quarn_optimizer_state_transition_error",
       "invalid optimizer state transition running -> created for trigger start"},
      {"io", OptimizerError::io("/tmp/x.json", IoSource::other("disk on fire")), ErrorKind::Io,
       "quarn_optimizer_io_error", "io error at /tmp/x.json: disk on fire"},
      {"disk budget exceeded",
       OptimizerError::disk_budget_exceeded("/out", 2147483648ULL, 1073741824ULL, "soft"),
       ErrorKind::DiskBudgetExceeded, "quarn_optimizer_disk_budget_exceeded",
       "disk budget soft limit exceeded path=/out used_bytes=2147483648 limit_bytes=1073741824"},
      {"json", OptimizerError::json("expected value"), ErrorKind::Json,
       "quarn_optimizer_json_error", "json error: expected value"},
      {"toml decode",
       OptimizerError::toml_decode({"invalid key", std::nullopt, "", {}}), ErrorKind::TomlDecode,
       "quarn_optimizer_toml_decode_error", "toml decode error: invalid key\n"},
      {"http", OptimizerError::http("connection refused"), ErrorKind::Http,
       "quarn_optimizer_http_error", "http error: connection refused"},
      {"sqlite", OptimizerError::sqlite(5, "database is locked"), ErrorKind::Sqlite,
       "quarn_optimizer_sqlite_error", "sqlite error: database is locked"},
  };
}

TEST(OptimizerError, EveryKindHasItsIndexCodeAndDisplayText) {
  const auto cases = kind_cases();
  // Fatal if a kind has no row, so adding a kind without extending the table fails here.
  ASSERT_EQ(cases.size(), kErrorKindCount);
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto& c = cases[index];
    SCOPED_TRACE(c.name);
    // Ties the enum's numeric values to the table's order, so reordering the enum is noticed.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), index);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.error_code(), c.code);
    // The code can be reached from an error or from a bare kind, and both ways must agree.
    EXPECT_EQ(quarn_optimizer_platform::error::error_code_for(c.kind), c.code);
    EXPECT_EQ(c.error.to_string(), c.display);
  }
}

// The database path, instance id and peer description are carried by the error but must stay out
// of the display text. The debug rendering, tested further down, does show them.
TEST(OptimizerError, AlreadyRunningShowsOnlyPidAndServiceUrl) {
  const auto error = OptimizerError::already_running(
      7, "http://svc", "/some/db.sqlite", "instance-with-long-id",
      {{"pid", 7}, {"notes", {"a", "b"}}});
  EXPECT_EQ(error.to_string(), "already running pid=7 service_url=http://svc");
  EXPECT_EQ(error.error_code(), "already_running");
}

TEST(OptimizerError, SourceIsTheUnderlyingCauseOfLibraryKindsOnly) {
  EXPECT_EQ(OptimizerError::io("/a", IoSource::other("boom")).source(), "boom");
  EXPECT_EQ(OptimizerError::json("bad token", 2, 7).source(), "bad token at line 2 column 7");
  EXPECT_EQ(OptimizerError::http("timed out").source(), "timed out");
  EXPECT_EQ(OptimizerError::sqlite(11, "malformed").source(), "malformed");
  EXPECT_TRUE(OptimizerError::toml_decode({"bad", std::nullopt, "", {}}).source().has_value());

  // These kinds give no source, even where they carry a text. The corrupt cache has the message
  // "malformed" and still reports none.
  EXPECT_EQ(OptimizerError::disk_budget_exceeded("/out", 2, 1, "hard").source(), std::nullopt);
  EXPECT_EQ(OptimizerError::cache_corrupt("/c", "open", "malformed").source(), std::nullopt);
  EXPECT_EQ(OptimizerError::config("x").source(), std::nullopt);
  EXPECT_EQ(OptimizerError::container_http_status("/r", 500, "").source(), std::nullopt);
}

TEST(OptimizerError, IoFromErrnoNamesThePathAndTheSystemReason) {
  const auto error = OptimizerError::io_errno("/missing/file", ENOENT);
  // The system's wording differs between platforms, so the expected text is taken from strerror
  // instead of being written out. The number in the suffix is ENOENT's value, 2.
  const std::string reason = std::strerror(ENOENT);
  EXPECT_EQ(error.kind(), ErrorKind::Io);
  EXPECT_EQ(error.to_string(), "io error at /missing/file: " + reason + " (os error 2)");
  EXPECT_EQ(error.source(), reason + " (os error 2)");
}

TEST(OptimizerError, IoWithAnEmptyPathHasNothingBeforeTheColon) {
  const auto error = OptimizerError::io("", IoSource::other("denied"));
  // The template is filled in as it stands, so the space after "at" remains when the path is
  // empty.
  EXPECT_EQ(error.to_string(), "io error at : denied");
}

TEST(OptimizerError, DisplayReplacesBytesThatAreNotUtf8) {
  const auto error = OptimizerError::io("/out/r\xff\xfe/x.json", IoSource::other("gone"));
  // Each of the two bad bytes becomes its own replacement character, U+FFFD, which is EF BF BD in
  // UTF-8. The next line shows that a valid two-byte character passes through untouched.
  EXPECT_EQ(error.to_string(), "io error at /out/r\xEF\xBF\xBD\xEF\xBF\xBD/x.json: gone");
  EXPECT_EQ(OptimizerError::config("caf\xC3\xA9").to_string(), "configuration error: caf\xC3\xA9");
}

// Callers build their own messages from it ("manifest JSON parse failed:
// {}"), so a kind that carries a text must give it.
TEST(OptimizerError, MessageIsTheKindsOwnText) {
  // The expected text is the bare one, without the "configuration error:" kind of prefix that the
  // display text adds.
  struct Case {
    const char* name;
    OptimizerError error;
    const char* message;
  };
  // Extra details stay out of the message: the line and column of the json row, the keys of the
  // toml row and the status 502 of the http row. Kinds made of fields alone give an empty text,
  // not a summary of their fields.
  const Case kCases[] = {
      {"config", OptimizerError::config("a"), "a"},
      {"container", OptimizerError::container("b"), "b"},
      {"proposer", OptimizerError::proposer("c"), "c"},
      {"cache corrupt", OptimizerError::cache_corrupt("/c.sqlite", "read", "torn page"),
       "torn page"},
      {"event compare", OptimizerError::event_compare("d"), "d"},
      {"failed", OptimizerError::failed("e"), "e"},
      {"invariant", OptimizerError::invariant("f"), "f"},
      {"io", OptimizerError::io("/x", IoSource{2, "No such file or directory"}),
       "No such file or directory"},
      {"json", OptimizerError::json("expected value", 1, 1), "expected value"},
      {"toml", OptimizerError::toml_decode(TomlDecodeError{"bad key", {}, "", {"a"}}), "bad key"},
      {"http", OptimizerError::http("GET http://h/: refused", 502), "GET http://h/: refused"},
      {"sqlite", OptimizerError::sqlite(5, "database is locked"), "database is locked"},
      // Kinds made of fields alone.
      {"cancelled", OptimizerError::cancelled("r"), ""},
      {"cache miss", OptimizerError::cache_miss("ns", "k"), ""},
      {"state transition", OptimizerError::state_transition("a", "b", "t"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    // Context is the display text's, not the kind's.
    EXPECT_EQ(c.error.with_context("outer").message(), c.message);
  }
}

// Text fields are quoted, with inner quotes and newlines escaped, so one error stays on one line.
// Numbers are bare, and the peer is written as compact JSON without quotes around it, as in
// {"k":1}.
TEST(OptimizerError, DebugRenderingNamesTheKindAndItsFieldsInOrder) {
  struct Case {
    OptimizerError error;
    const char* debug;
  };
  const Case cases[] = {
      {OptimizerError::config("bad \"x\""), R"(Config("bad \"x\""))"},
      {OptimizerError::container_http_status("/rollout", 503, "busy"),
       R"(ContainerHttpStatus(path: "/rollout", status_code: 503, body: "busy"))"},
      {OptimizerError::cache_corrupt("/c.sqlite", "insert", "locked"),
       R"(CacheCorrupt(path: "/c.sqlite", operation: "insert", message: "locked"))"},
      {OptimizerError::already_running(3, "http://s", "/db", "i1", {{"k", 1}}),
       R"(AlreadyRunning(pid: 3, service_url: "http://s", db_path: "/db", wrenlock_instance_id: "i1", peer: {"k":1}))"},
      {OptimizerError::state_transition("a", "b", "t"),
       R"(StateTransition(from: "a", to: "b", trigger: "t"))"},
      {OptimizerError::disk_budget_exceeded("/out", 5, 4, "hard"),
       R"(DiskBudgetExceeded(path: "/out", used_bytes: 5, limit_bytes: 4, limit_kind: "hard"))"},
      {OptimizerError::io("/p", IoSource::other("line1\nline2")),
       R"(Io(path: "/p", source: "line1\nline2"))"},
      {OptimizerError::sqlite(5, "busy"), R"(Sqlite(code: 5, message: "busy"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(OptimizerError, DebugRenderingNeverFailsOnBadText) {
  // A peer description holding bytes that are not UTF-8 must not make the
  // diagnostic rendering throw.
  const auto error = OptimizerError::already_running(1, "u", "d", "i", {{"name", "bad\xff"}});
  // The bad byte inside the peer's value turns into U+FFFD and the rest of the rendering is
  // unchanged.
  EXPECT_EQ(error.debug_string(),
            "AlreadyRunning(pid: 1, service_url: \"u\", db_path: \"d\", wrenlock_instance_id: "
            "\"i\", peer: {\"name\":\"bad\xEF\xBF\xBD\"})");
}

// Both returns rely on implicit conversion to Result, from an error and from a plain value. Zero
// is rejected along with negative numbers.
Result<int> parse_positive(int value) {
  if (value <= 0) return OptimizerError::config("value must be positive");
  return value;
}

Result<int> doubled(int value) {
  // On success the macro declares the variable with the unwrapped value; on failure it returns the
  // error from this function. So 4 gives 8, while -1 never reaches the multiplication.
  QUARN_TRY(const int checked, parse_positive(value));
  return checked * 2;
}

// The left value is checked first, and a failure there returns before the right one is looked at.
// An empty Status means success.
Status check_both(int left, int right) {
  QUARN_CHECK(parse_positive(left));
  QUARN_CHECK(parse_positive(right));
  return {};
}

TEST(OptimizerError, ContextComesBeforeTheMessageOutermostFirst) {
  const OptimizerError inner = OptimizerError::io("/r/events.jsonl", IoSource::other("gone"));
  // Called on a named error, this must leave the original as it was, which the check on the inner
  // error's text confirms.
  const OptimizerError once = inner.with_context("resuming the event feed");
  EXPECT_EQ(once.to_string(), "resuming the event feed: io error at /r/events.jsonl: gone");
  EXPECT_EQ(inner.to_string(), "io error at /r/events.jsonl: gone");
  // Here the call is made on a temporary copy, whereas the earlier one used a named object. The
  // newest context goes in front, so the text reads from the outermost step inwards.
  const OptimizerError twice = OptimizerError(once).with_context("run r1");
  EXPECT_EQ(twice.to_string(), "run r1: resuming the event feed: io error at /r/events.jsonl: gone");
  // Context alters nothing but the display text: the kind, code and source still come from the
  // original error, so callers can keep branching on them.
  EXPECT_EQ(twice.kind(), ErrorKind::Io);
  EXPECT_EQ(twice.error_code(), "quarn_optimizer_io_error");
  EXPECT_EQ(twice.source(), inner.source());
  // An empty context adds nothing, not even the ": " separator.
  EXPECT_EQ(OptimizerError::config("x").with_context("").to_string(), "configuration error: x");

  // Result and Status forward the context to the error they hold. When they hold a success, the
  // value passes through and the context is dropped.
  const Result<int> failed = Result<int>(OptimizerError::failed("boom")).with_context("step 3");
  EXPECT_EQ(failed.error().to_string(), "step 3: optimizer run failed: boom");
  EXPECT_EQ(*Result<int>(7).with_context("unused"), 7);
  EXPECT_EQ(Status(OptimizerError::config("k")).with_context("file a.toml").error().to_string(),
            "file a.toml: configuration error: k");
  EXPECT_TRUE(Status().with_context("unused").ok());
}

TEST(OptimizerError, KindTableRowsFollowTheKinds) {
  namespace error = quarn_optimizer_platform::error;
  // The table is indexed by the kind's numeric value, so each row must sit at its own kind's
  // position. A row out of place would give one kind another's code.
  for (std::size_t index = 0; index < kErrorKindCount; ++index) {
    const auto kind = static_cast<ErrorKind>(index);
    EXPECT_EQ(error::error_kind_info(kind).kind, kind);
    EXPECT_EQ(error::error_code_for(kind), error::kErrorKinds[index].code);
    EXPECT_FALSE(error::kErrorKinds[index].python_class.empty());
  }
}

TEST(Result, TryAndCheckPassValuesOnAndErrorsUp) {
  const auto good = doubled(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);

  // The error made in the inner function must arrive with its text unchanged after passing through
  // the macro.
  const auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "configuration error: value must be positive");

  EXPECT_TRUE(check_both(1, 2).ok());
  // The left value passes, so this failure can only come from the second check.
  const auto failed = check_both(1, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Config);
}

}  // namespace
