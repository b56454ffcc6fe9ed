/*
 * Tests the app-server client layer by layer, from bytes to processes. Parser tests cover the
 * framing of standard output; client tests then replace the process with an in-memory channel, a
 * recording transport and a manual clock, so long waits finish at once and can be measured.
 * WebSocket tests talk over a socket pair and decode the frames by hand. The last tests start real
 * children and check the error text and the clean-up of process and home directory.
 */
#include "platform/agent_runtime/app_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent_runtime_fixture.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"

namespace agent_runtime_test {
namespace {

using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::ok_status;
using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::system::ManualClock;
using quarn_test::outcome;
using namespace std::chrono_literals;

// ---- Framing of the child's standard output ----

// Every message as "msg:<json>" and the final error as "err:<text>".
std::vector<std::string> parse_all(std::vector<std::string> pieces, bool end_of_input = true) {
  // Mimics the client's reading: after each piece the parser is asked until it needs more input,
  // so a message has to appear as soon as its last byte is there. A failure is final; nothing is
  // fed after it, and its text is the last entry.
  ar::JsonRpcStreamParser parser;
  std::vector<std::string> out;
  const auto drain = [&](bool end) {
    for (;;) {
      auto step = parser.next(end);
      if (step.state == ar::JsonRpcStreamParser::State::NeedMore) return true;
      if (step.state == ar::JsonRpcStreamParser::State::Failed) {
        out.push_back("err:" + step.error->to_string());
        return false;
      }
      out.push_back("msg:" + write_compact(step.message));
    }
  };
  for (const auto& piece : pieces) {
    parser.feed(piece);
    if (!drain(false)) return out;
  }
  // Only now may the parser treat the input as ended, which turns an unfinished line into a
  // message and an unfinished body into an error.
  if (end_of_input) drain(true);
  return out;
}

TEST(JsonRpcStreamParser, FramingsAndStrayLines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  };
  const std::string body17 = R"({"id":1,"x":"ab"})";
  // The table writes 17 as a literal length, so a change to the body must fail here rather than as
  // a confusing framing error.
  ASSERT_EQ(body17.size(), 17u);
  // A line that starts like JSON is a message by itself; any other line opens a header block that
  // runs to the next blank line. So `starting up` takes the JSON line after it into its block,
  // which then lacks a length, while a stray line followed by a Content-Length does no harm. Of
  // repeated headers the last counts: with 3 and then 17, 17 bytes are read. A length of 16777217
  // is refused from the header alone, without waiting for the body.
  const Case cases[] = {
      {"two JSON lines around blank lines", {"\n{\"a\":1}\n\n  \n[2]\n"}, {"msg:{\"a\":1}", "msg:[2]"}},
      {"content-length block in any case with blanks",
       {"cOnTeNt-LeNgTh:   17  \r\n\r\n" + body17}, {"msg:" + body17}},
      {"a repeated header counts with its last value",
       {"Content-Length: 3\nContent-Length: 17\n\n" + body17}, {"msg:" + body17}},
      {"a body split over reads", {"Content-Length: 17\n\n{\"id\":1,", "\"x\":\"ab\"}"}, {"msg:" + body17}},
      {"a stray log line swallows the JSON lines after it",
       {"starting up\n{\"a\":1}\n\n{\"b\":2}\n"},
       {"err:proposer error: codex app-server message missing Content-Length"}},
      {"a stray line whose block names a length",
       {"log line\nContent-Length: 2\n\n[]"}, {"msg:[]"}},
      {"a length of 0 is no JSON", {"Content-Length: 0\n\n{\"a\":1}\n"},
       {"err:json error: EOF while parsing a value at line 1 column 0"}},
      {"an unreadable length", {"Content-Length: 1a\n\n"},
       {"err:proposer error: invalid codex app-server Content-Length 1a: invalid digit found in string"}},
      {"an empty length", {"Content-Length:\n\n"},
       {"err:proposer error: invalid codex app-server Content-Length : cannot parse integer from empty string"}},
      {"a length past 64 bits", {"Content-Length: 99999999999999999999\n\n"},
       {"err:proposer error: invalid codex app-server Content-Length 99999999999999999999: number too large to fit in target type"}},
      {"a length past the bound", {"Content-Length: 16777217\n\n"},
       {"err:proposer error: invalid codex app-server Content-Length 16777217: exceeds the limit of 16777216 bytes"}},
      {"end of input inside a body", {"Content-Length: 17\n\n{\"id\""},
       {"err:io error at codex app-server stdout: unexpected end of stream"}},
      {"a last line without its line end", {"{\"a\":1}"}, {"msg:{\"a\":1}"}},
      {"a line that is not JSON after all", {"{oops\n"}, {"err:json error: key must be a string at line 1 column 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_all(c.pieces);
    ASSERT_EQ(got.size(), c.expected.size()) << (got.empty() ? "" : got.back());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // JSON errors are compared by their prefix only, so the parser's exact wording and position
      // in the table are not binding. The other errors must match to the letter.
      if (c.expected[i].rfind("err:json error:", 0) == 0) {
        EXPECT_EQ(got[i].rfind("err:json error:", 0), 0u) << got[i];
      } else {
        EXPECT_EQ(got[i], c.expected[i]);
      }
    }
  }
}

TEST(JsonRpcStreamParser, RefusesAnEndlessLine) {
  ar::JsonRpcStreamParser parser;
  // One byte past the limit and no line feed. The parser has to fail now, since waiting for the
  // end of the line would let the buffer grow without bound.
  parser.feed(std::string(ar::kMaxAppServerMessageBytes + 1, 'x'));
  auto step = parser.next(false);
  ASSERT_EQ(step.state, ar::JsonRpcStreamParser::State::Failed);
  EXPECT_EQ(step.error->to_string(),
            "proposer error: codex app-server stdout line exceeds the limit of 16777216 bytes");
}

TEST(JsonRpcStreamParser, TheLineBoundHoldsWhateverTheSplit) {
  // The bound applies to the line without its line feed. That matters when the line feed comes in
  // a later read: a buffer of exactly 16777216 bytes must still be accepted, although its end has
  // not been seen.
  const std::size_t limit = ar::kMaxAppServerMessageBytes;
  // A JSON line of `size` bytes before its line feed.
  const auto line_of = [](std::size_t size) { return "[\"" + std::string(size - 4, 'x') + "\"]"; };
  const std::string refused =
      "err:proposer error: codex app-server stdout line exceeds the limit of 16777216 bytes";
  struct Case { const char* name; std::size_t size; bool passes; };
  const Case kCases[] = {{"a line at the bound", limit, true}, {"a line one past it", limit + 1, false}};
  for (const Case& c : kCases) {
    const std::string line = line_of(c.size);
    // The line arrives whole, then with its line feed alone in the second read, then with its last
    // byte and line feed together. In the last split the oversized line is still within the bound
    // after the first read, so the check must also run when the line ends.
    const std::vector<std::vector<std::string>> splits = {
        {line + "\n"}, {line, "\n"}, {line.substr(0, c.size - 1), line.substr(c.size - 1) + "\n"}};
    for (std::size_t index = 0; index < splits.size(); ++index) {
      SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(index));
      const auto got = parse_all(splits[index]);
      ASSERT_EQ(got.size(), 1u);
      if (c.passes) {
        // The 4 is the length of the `msg:` prefix; the compact form of this array is as long as
        // its input. Only 80 bytes are printed on failure, because the message is 16 MiB long.
        EXPECT_EQ(got[0].size(), c.size + 4) << got[0].substr(0, 80);
      } else {
        EXPECT_EQ(got[0], refused);
      }
    }
  }
}

// ---- The waits, over a channel of the test's own ----

class RecordingTransport final : public ar::AppServerTransport {
 public:
  // The transport is handed over to the client, so the record is shared: the test keeps its own
  // pointer and can read what was written.
  explicit RecordingTransport(std::shared_ptr<std::vector<std::string>> written, bool fail = false)
      : written_(std::move(written)), fail_(fail) {}
  Status write_message(std::string_view text) override {
    // Fails before recording, so a failed write leaves no trace in `written`, while the client's
    // own log can still show the message.
    if (fail_) return OptimizerError::io_errno("codex app-server stdin", EPIPE);
    written_->emplace_back(text);
    return ok_status();
  }
  void close() override {}

 private:
  std::shared_ptr<std::vector<std::string>> written_;
  bool fail_;
};

// A client with no process behind it. The test pushes inbound messages itself and reads the
// outbound ones from `written`. The client keeps a pointer to the clock, so the clock is declared
// first and is destroyed after the client, and the fixture must stay where it was built.
struct ChannelClient {
  ManualClock clock;
  std::shared_ptr<ar::InboundChannel> inbound = std::make_shared<ar::InboundChannel>();
  std::shared_ptr<ar::StderrTail> tail = std::make_shared<ar::StderrTail>();
  std::shared_ptr<std::vector<std::string>> written = std::make_shared<std::vector<std::string>>();
  std::optional<ar::CodexAppServerClient> client;

  explicit ChannelClient(bool failing_writes = false) {
    ar::CodexAppServerClient::Parts parts;
    parts.transport = std::make_unique<RecordingTransport>(written, failing_writes);
    parts.inbound = inbound;
    parts.stderr_tail = tail;
    ar::AgentRuntimeServices services;
    // With the manual clock, waiting moves the test's time forward instead of blocking, so waits
    // of minutes cost nothing.
    services.clock = &clock;
    client.emplace(std::move(parts), services);
  }
  void push(const char* text) { inbound->push(Json::parse(text)); }
};

// Puts success and failure into one string, so a table can expect either without a separate
// column.
std::string summary_of(const Result<Json>& message) {
  return message.ok() ? write_compact(*message) : message.error().to_string();
}

// Request ids start at 1 and grow by one per request. The notification in between takes no id, so
// the next request gets 2, and its null params are written out rather than dropped.
TEST(CodexAppServerClient, WritesRequestsAndNotificationsWithTheirIds) {
  ChannelClient fixture;
  auto& client = *fixture.client;
  ASSERT_OK_AND_ASSIGN(auto first, client.send_request("initialize", Json{{"a", 1}}));
  ASSERT_OK(client.send_notification("initialized", Json()));
  ASSERT_OK_AND_ASSIGN(auto second, client.send_request("thread/start", Json::object()));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(*fixture.written,
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"a":1}})",
                R"({"jsonrpc":"2.0","method":"initialized","params":null})",
                R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{}})"}));

  ChannelClient failing(true);
  EXPECT_FALSE(failing.client->send_request("initialize", Json()).ok());
  EXPECT_FALSE(failing.client->send_request("initialize", Json()).ok());
  // A message whose write failed is still logged, and its id is used up.
  EXPECT_EQ(failing.client->sent_messages().size(), 2u);
  EXPECT_EQ(failing.client->sent_messages()[1]["id"], 2);
}

// While waiting for response 1, the client must pass over look-alikes: the text id `"1"` is not
// the number 1, and a message with id 1 and a method is a request from the server. What it passes
// over is kept, not lost.
TEST(CodexAppServerClient, ResponseWaitSetsAsideAndRestoresInArrivalOrder) {
  ChannelClient fixture;
  auto& client = *fixture.client;
  int observed = 0;
  client.set_message_observer([&](const Json&) {
    ++observed;
    return ok_status();
  });
  fixture.push(R"({"method":"note/a","params":{}})");
  fixture.push(R"({"id":"1","result":"text id"})");
  fixture.push(R"({"id":1,"method":"server/request","params":{}})");
  fixture.push(R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
  fixture.push(R"({"method":"note/b","params":{}})");
  // This wait reads four messages and keeps three; the fifth, note/b, is still in the channel when
  // it returns.
  auto response = client.wait_for_response(1, 60s, 30s);
  EXPECT_EQ(summary_of(response), R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
  std::vector<std::string> next;
  // The three kept messages must come out before note/b, which is taken from the channel only now.
  // Otherwise later readers would see events out of order.
  for (int i = 0; i < 4; ++i) next.push_back(summary_of(client.read_next(fixture.clock.steady_now() + 1s)));
  EXPECT_EQ(next, (std::vector<std::string>{R"({"method":"note/a","params":{}})",
                                            R"({"id":"1","result":"text id"})",
                                            R"({"id":1,"method":"server/request","params":{}})",
                                            R"({"method":"note/b","params":{}})"}));
  // Set-aside messages are shown to the observer once, when they arrive.
  EXPECT_EQ(observed, 5);
  EXPECT_EQ(client.received_messages().size(), 5u);
}

// Despite the name, some rows succeed: they fix what ends a wait. An `error` member fails the
// request even when it is null. A `turn/started` event is enough to learn the turn id, with no
// response yet. The end of another turn is passed over, but an end without any turn id is taken as
// this turn's.
TEST(CodexAppServerClient, WaitFailures) {
  struct Case {
    const char* name;
    std::vector<const char*> inbound;
    int wait;  // 0 response, 1 turn started, 2 turn
    std::string expected;
  };
  const Case cases[] = {
      {"an error member, even null", {R"({"id":1,"error":null})"}, 0,
       "proposer error: codex app-server request 1 failed: null"},
      {"a turn/start error", {R"({"id":1,"error":{"code":1}})"}, 1,
       R"(proposer error: codex app-server turn/start request failed: {"code":1})"},
      {"a turn/start answer without turn id", {R"({"id":1,"result":{}})"}, 1,
       R"(proposer error: codex app-server turn/start response missing turn id: {"id":1,"result":{}})"},
      {"turn/started before the response", {R"({"method":"turn/started","params":{"turn":{"id":"t9"}}})"}, 1,
       "t9"},
      {"a turn/completed without turn id ends the turn",
       {R"({"method":"turn/completed","params":{"turn":{"id":"other"}}})",
        R"({"method":"turn/completed","params":{}})"},
       2, R"({"method":"turn/completed","params":{}})"},
      {"a turn/failed of the turn", {R"({"method":"turn/failed","params":{"turnId":"t1"}})"}, 2,
       R"({"method":"turn/failed","params":{"turnId":"t1"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelClient fixture;
    for (const char* text : c.inbound) fixture.push(text);
    std::string got;
    if (c.wait == 0) {
      got = summary_of(fixture.client->wait_for_response(1, 60s, 30s));
    } else if (c.wait == 1) {
      auto turn = fixture.client->wait_for_turn_started(1, "thread-1", 60s, 30s);
      got = turn.ok() ? *turn : turn.error().to_string();
    } else {
      // A `turn/failed` message comes back as a normal result: the wait finds the end of the turn
      // and leaves it to the caller to judge it, as `ensure_turn_completed` does.
      got = summary_of(fixture.client->wait_for_turn_with_observer("thread-1", "t1", 60s, 30s));
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The turn id can arrive by event before the response to turn/start does. That response then turns
// up in the middle of the turn, where it must neither end the wait nor count as an error.
TEST(CodexAppServerClient, LateTurnStartResponseIsDiscardedByTheTurnWait) {
  ChannelClient fixture;
  auto& client = *fixture.client;
  fixture.push(R"({"method":"item/started","params":{"turnId":"t1"}})");
  fixture.push(R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})");
  fixture.push(R"({"id":1,"result":{"turn":{"id":"t1"}}})");
  fixture.push(R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"completed"}}})");
  // Returns at `turn/started`, the second message. The item before it is set aside, and the late
  // response is still unread.
  ASSERT_OK_AND_ASSIGN(auto turn_id, client.wait_for_turn_started(1, "thread-1", 60s, 30s));
  EXPECT_EQ(turn_id, "t1");
  std::vector<std::string> seen;
  ar::MessageObserver observer = [&](const Json& message) {
    seen.push_back(ar::message_summary(message));
    return ok_status();
  };
  ASSERT_OK(client.wait_for_turn_with_observer("thread-1", "t1", 60s, 30s, &observer));
  // The observer passed to this wait also sees the item that was set aside earlier. `turn/started`
  // is missing because the previous wait used it up.
  EXPECT_EQ(seen, (std::vector<std::string>{"item/started[turn=t1]", "response#1", "turn/completed[turn=t1]"}));
}

// The first duration bounds the whole wait and the second the silence between messages; the one
// reached first decides the error. With 60 and 120 seconds the wait times out, with 600 and 120 it
// stalls.
TEST(CodexAppServerClient, StallVersusTimeOut) {
  {
    ChannelClient fixture;
    fixture.tail->append_line("warming up\n");
    const auto start = fixture.clock.steady_now();
    auto waited = fixture.client->wait_for_response(1, 60s, 120s);
    EXPECT_EQ(summary_of(waited),
              "proposer error: codex app-server timed out waiting for response; stderr_tail=warming up");
    // The manual clock must have moved by exactly the limit, so the wait may neither overshoot nor
    // give up early.
    EXPECT_EQ(fixture.clock.steady_now() - start, 60s);
  }
  {
    ChannelClient fixture;
    // This message is read at once, so the silence is counted from the start and ends after 120
    // seconds. It is not the awaited response, yet it appears in the received tail to help with
    // diagnosis.
    fixture.push(R"({"method":"turn/started","params":{"turnId":"t0"}})");
    const auto start = fixture.clock.steady_now();
    auto waited = fixture.client->wait_for_response(1, 600s, 120s);
    EXPECT_EQ(summary_of(waited),
              "proposer error: codex app-server stalled: no JSON-RPC progress for 120s while waiting "
              "for response to request 1; received_tail=turn/started[turn=t0]");
    EXPECT_EQ(fixture.clock.steady_now() - start, 120s);
  }
  {
    ChannelClient fixture;
    // A closed channel is reported at once, whatever time is left. With no stderr and no messages,
    // the error has no tail at all.
    fixture.inbound->close();
    EXPECT_EQ(summary_of(fixture.client->wait_for_response(1, 600s, 120s)),
              "proposer error: codex app-server stdout closed");
  }
  {
    ChannelClient fixture;
    // An error put into the channel by a reader comes out of the wait unchanged, without a
    // diagnostic suffix.
    fixture.inbound->push(OptimizerError::json("expected value", 1, 1));
    EXPECT_EQ(summary_of(fixture.client->wait_for_response(1, 600s, 120s)),
              "json error: expected value at line 1 column 1");
  }
}

TEST(CodexAppServerClient, DiagnosticTailKeepsFiftyLinesAndEightSummariesNewestFirst) {
  ChannelClient fixture;
  for (int i = 0; i < 60; ++i) fixture.tail->append_line("line " + std::to_string(i) + "\n");
  for (int i = 0; i < 10; ++i) {
    fixture.inbound->push(Json{{"id", i}});
  }
  for (int i = 0; i < 10; ++i) ASSERT_OK(fixture.client->read_next(fixture.clock.steady_now() + 1s));
  const std::string suffix = fixture.client->diagnostic_tail_suffix();
  EXPECT_EQ(suffix.rfind("; stderr_tail=line 10\nline 11\n", 0), 0u) << suffix;
  EXPECT_NE(suffix.find("line 59; received_tail=response#9 <- response#8"), std::string::npos) << suffix;
  EXPECT_NE(suffix.find("<- response#2"), std::string::npos);
  EXPECT_EQ(suffix.find("response#1 "), std::string::npos);
}

// Ids are looked up in several places, and odd values must not break anything. In the second row
// the thread id is the number 5, which gives no id, and `params.threadId` is not used instead.
// Completion is judged leniently: a missing or non-text status counts as completed, while the
// status `failed` or another method does not.
TEST(AppServerMessages, IdsSummariesAndCompletion) {
  struct Case {
    const char* message;
    const char* thread_id;
    const char* turn_id;
    const char* summary;
    bool completed;
  };
  const Case cases[] = {
      {R"({"result":{"thread":{"id":"th"},"turnId":"tu"}})", "th", "tu", "message", false},
      {R"({"result":{"thread":{"id":5}},"params":{"threadId":"x"}})", "", "", "message", false},
      {R"({"method":"turn/completed","params":{"turn":{"id":"t","status":"completed"}}})", "", "t",
       "turn/completed[turn=t]", true},
      {R"({"method":"turn/completed","params":{"turn":{"status":7}}})", "", "", "turn/completed", true},
      {R"({"method":"turn/completed","params":{"turn":{"status":"failed"}}})", "", "", "turn/completed", false},
      {R"({"method":"turn/interrupted","params":{"turnId":""}})", "", "", "turn/interrupted", false},
      {R"({"id":3,"error":{}})", "", "", "response#3:error", false},
      // Another thread's end of a turn of the same id is shown as that
      // thread's.
      {R"({"method":"turn/completed","params":{"threadId":"thread-sub","turn":{"id":"turn-1","status":"completed"}}})",
       "thread-sub", "turn-1", "turn/completed[turn=turn-1,thread=thread-sub]", true},
      {R"({"method":"turn/completed","params":{"threadId":"thread-sub"}})", "thread-sub", "",
       "turn/completed[thread=thread-sub]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Json message = Json::parse(c.message);
    // An absent id is compared as an empty string, which is why the table can use plain text for
    // both ids.
    EXPECT_EQ(ar::extract_thread_id(message).value_or(""), c.thread_id);
    EXPECT_EQ(ar::extract_turn_id(message).value_or(""), c.turn_id);
    EXPECT_EQ(ar::message_summary(message), c.summary);
    EXPECT_EQ(ar::ensure_turn_completed(message).ok(), c.completed);
  }
  EXPECT_EQ(ar::ensure_turn_completed(Json::parse(R"({"method":"turn/failed"})")).error().to_string(),
            R"(proposer error: codex app-server turn did not complete: {"method":"turn/failed"})");
}

// Separates failures that may pass when the turn is tried again from those that will not. Being
// unreachable, a 429, a 503 or a server error pass; a 401 or a spent quota do not. The decision
// rests on `codexErrorInfo`, not on the message text, so a text that merely says 429 is not
// enough.
TEST(AppServerMessagesTest, AFailedTurnIsPassingOnlyWhenItsModelEndpointWasAwayOrBusy) {
  using Cause = ar::PassingTurnFailure::Cause;
  // Deliberately unfinished JSON: it leaves three objects open, so each row that uses it adds the
  // error value and then three closing braces.
  const std::string failed_turn =
      R"({"method":"turn/completed","params":{"turn":{"id":"t","status":"failed","error":)";
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool passing;
    std::optional<std::uint16_t> status;
  };
  const Case kCases[] = {
      {"a 429 the agent gave up on",
       {failed_turn + R"({"codexErrorInfo":{"responseTooManyFailedAttempts":{"httpStatusCode":429}}}}}})"},
       true, 429},
      {"an endpoint that cannot be reached",
       {failed_turn + R"({"codexErrorInfo":{"httpConnectionFailed":{"httpStatusCode":null}}}}}})"},
       true, std::nullopt},
      {"a 503 named by the error notification",
       {R"({"method":"error","params":{"willRetry":false,"error":{"codexErrorInfo":{"responseStreamDisconnected":{"httpStatusCode":503}}}}})",
        R"({"method":"turn/completed","params":{"turn":{"id":"t","status":"failed"}}})"},
       true, 503},
      {"the server's own error", {failed_turn + R"({"codexErrorInfo":"internalServerError"}}}})"},
       true, std::nullopt},
      {"a refused request",
       {failed_turn + R"({"codexErrorInfo":{"responseStreamConnectionFailed":{"httpStatusCode":401}}}}}})"},
       false, std::nullopt},
      {"a spent quota", {failed_turn + R"({"codexErrorInfo":"usageLimitExceeded"}}}})"}, false,
       std::nullopt},
      {"an error without its kind", {failed_turn + R"({"message":"429 Too Many Requests"}}}})"},
       false, std::nullopt},
      // The agent retried that call itself; the turn then ended otherwise.
      {"an interrupted turn after a retried 503",
       {R"({"method":"error","params":{"willRetry":true,"error":{"codexErrorInfo":{"responseStreamDisconnected":{"httpStatusCode":503}}}}})",
        R"({"method":"turn/interrupted","params":{"turnId":"t"}})"},
       false, std::nullopt},
      {"a completed turn", {R"({"method":"turn/completed","params":{"turn":{"id":"t","status":"completed"}}})"},
       false, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> received;
    for (const std::string& text : c.messages) received.push_back(Json::parse(text));
    // All received messages are passed, not just the last, because the cause may stand in an
    // earlier `error` notification. That counts in the 503 row, where `willRetry` is false, but
    // not in the row where the agent retried and the turn was then interrupted.
    const auto passing = ar::passing_turn_failure(received);
    ASSERT_EQ(passing.has_value(), c.passing);
    // Rows that are not passing have no cause or status to compare, and reading the empty optional
    // would be undefined.
    if (!passing) continue;
    EXPECT_EQ(passing->cause, Cause::ModelUnavailable);
    EXPECT_EQ(passing->status, c.status);
  }
}

// ---- WebSocket frames over a socket pair ----

struct SocketPair {
  // One end belongs to the stream under test, which owns its descriptor; the other is a raw
  // descriptor that the test reads and writes as the server and closes itself.
  std::shared_ptr<ar::WebSocketStream> ours;
  int peer = -1;
  SocketPair() {
    int fds[2];
    // EXPECT is used because a fatal gtest assertion returns from the function and cannot be used
    // in a constructor. SOCK_CLOEXEC keeps both ends out of any child process.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = std::make_shared<ar::WebSocketStream>(quarn_optimizer_platform::files::UniqueFd(fds[0]));
    peer = fds[1];
  }
  ~SocketPair() { ::close(peer); }
  // A stream socket may return fewer bytes than asked for, so the loop goes on until the size is
  // reached. It blocks until then; an end of stream or an error gives a shorter string, which
  // callers notice by its size.
  std::string read_peer(std::size_t size) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got = ::read(peer, out.data() + done, size - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
  }
  void write_peer(std::string_view bytes) { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
};

TEST(WebSocketFrames, LengthFormsAndMasking) {
  struct Case {
    std::size_t length;
    std::string header;
  };
  // The second byte joins the mask bit, 0x80, to the length: 125 gives 0xFD. From 126 on it holds
  // a marker instead, 126 for two length bytes or 127 for eight, so 126 is sent as 0xFE 00 7E. The
  // explicit sizes are needed because the headers contain zero bytes, where a plain C string would
  // end.
  const Case cases[] = {{125, std::string("\x81\xFD", 2)},
                        {126, std::string("\x81\xFE\x00\x7E", 4)},
                        {65536, std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SocketPair pair;
    const std::string payload(c.length, 'p');
    // Written from a second thread, since the largest frame may not fit into the socket buffer;
    // the write would then block until the peer reads.
    std::thread writer([&] { ASSERT_OK(ar::write_websocket_frame(*pair.ours, 1, payload)); });
    const std::string frame = pair.read_peer(c.header.size() + 4 + c.length);
    writer.join();
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
    // The four key bytes follow the length. Applying XOR with the same key a second time restores
    // the payload, byte i with key byte i mod 4.
    const std::string key = frame.substr(c.header.size(), 4);
    std::string unmasked = frame.substr(c.header.size() + 4);
    for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= key[i % 4];
    EXPECT_EQ(unmasked, payload);
  }
}

// A frame as a server sends it, without a mask. The length has to fit the one-byte form, so
// payloads may be at most 125 bytes; longer ones need a header written out by hand.
std::string frame(std::uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  out.push_back(static_cast<char>(payload.size()));
  out += payload;
  return out;
}

std::vector<std::string> reader_items(SocketPair& pair, std::string bytes, bool close_after = true) {
  auto channel = std::make_shared<ar::InboundChannel>();
  // Written before the reader starts and on the same thread, so the bytes must fit into the socket
  // buffer.
  pair.write_peer(bytes);
  // Closes only the sending direction: the reader sees the end of the stream, but its answers can
  // still be read from the peer. Without this, the bytes must contain a close frame, or the reader
  // would wait forever.
  if (close_after) ::shutdown(pair.peer, SHUT_WR);
  ar::read_websocket_messages(pair.ours, channel);
  std::vector<std::string> items;
  for (;;) {
    // The reader has returned by now, so everything is already in the channel. The five seconds
    // only matter if it failed to close the channel; the list then ends in `timeout` instead of
    // hanging the test.
    auto popped = channel->pop_until(std::chrono::steady_clock::now() + 5s,
                                     quarn_optimizer_platform::system::real_clock());
    if (popped.state != ar::InboundChannel::PopState::Item) {
      items.push_back(popped.state == ar::InboundChannel::PopState::Closed ? "closed" : "timeout");
      return items;
    }
    if (auto* error = std::get_if<OptimizerError>(&*popped.item)) {
      items.push_back("err:" + error->to_string());
    } else {
      items.push_back("msg:" + write_compact(std::get<Json>(*popped.item)));
    }
  }
}

TEST(WebSocketFrames, ReaderTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  // Announces 0x01000001 = 16777217 bytes, one more than allowed, and sends none of them, so the
  // refusal has to come from the header alone.
  std::string big_header("\x81\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10);
  // In each row the channel must end closed, after an error too, so that a waiting client is not
  // left hanging. Text after a close frame is never delivered. The UTF-8 errors name the offset of
  // the first bad byte: in `["a` followed by 0xFF it is 3. The literal for the cut payload is
  // split before `ab` because those letters would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"text then close", frame(0x81, R"({"a":1})") + frame(0x88, "") + frame(0x81, "[1]"),
       {R"(msg:{"a":1})", "closed"}},
      {"a pong is ignored", frame(0x8A, "xy") + frame(0x81, "[]"), {"msg:[]", "closed"}},
      {"a binary frame", frame(0x82, "ab"), {"err:proposer error: unsupported codex app-server websocket opcode 2", "closed"}},
      {"an empty text frame", frame(0x81, ""), {"err:json", "closed"}},
      {"end of stream at a frame start", "", {"closed"}},
      {"end of stream inside a payload", std::string("\x81\x05" "ab", 4),
       {"err:io error at codex app-server websocket payload: unexpected end of stream", "closed"}},
      {"a frame past 16 MiB", big_header, {"err:proposer error: codex app-server websocket frame exceeds 16 MiB", "closed"}},
      {"text that is not UTF-8", frame(0x81, "[\"a\xff\"]"),
       {"err:proposer error: codex app-server websocket text was not UTF-8: invalid utf-8 sequence of 1 "
        "bytes from index 3",
        "closed"}},
      {"a surrogate in the text", frame(0x81, "[\"\xed\xa0\x80\"]"),
       {"err:proposer error: codex app-server websocket text was not UTF-8: invalid utf-8 sequence of 1 "
        "bytes from index 2",
        "closed"}},
      {"a text frame cut mid-character", frame(0x81, "[\"\xe2\x82"),
       {"err:proposer error: codex app-server websocket text was not UTF-8: incomplete utf-8 byte "
        "sequence from index 2",
        "closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    auto items = reader_items(pair, c.bytes);
    ASSERT_EQ(items.size(), c.expected.size()) << (items.empty() ? "" : items[0]);
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The bare `err:json` marks a row where any JSON error will do, as its wording comes from
      // the parser.
      if (c.expected[i] == "err:json") {
        EXPECT_EQ(items[i].rfind("err:json error:", 0), 0u) << items[i];
      } else {
        EXPECT_EQ(items[i], c.expected[i]);
      }
    }
  }
}

TEST(WebSocketFrames, PingIsAnsweredWithTheSamePayload) {
  SocketPair pair;
  // The sending side stays open here, so it is the close frame that ends the reader. The ping must
  // not appear as an item.
  auto items = reader_items(pair, frame(0x89, "abc") + frame(0x88, ""), false);
  EXPECT_EQ(items, (std::vector<std::string>{"closed"}));
  // A masked pong is 2 header bytes, 4 key bytes and the 3 payload bytes. In the second byte, 0x83
  // is the mask bit plus the length 3.
  const std::string pong = pair.read_peer(2 + 4 + 3);
  ASSERT_EQ(pong.size(), 9u);
  EXPECT_EQ(static_cast<unsigned char>(pong[0]), 0x8A);
  EXPECT_EQ(static_cast<unsigned char>(pong[1]), 0x83);
  std::string payload = pong.substr(6);
  // The payload is shorter than the key, so the index needs no wrap-around.
  for (std::size_t i = 0; i < 3; ++i) payload[i] ^= pong[2 + i];
  EXPECT_EQ(payload, "abc");
}

TEST(WebSocketFrames, AcceptsAnAnnouncedLengthOfExactly16MiB) {
  SocketPair pair;
  auto channel = std::make_shared<ar::InboundChannel>();
  // The two quotes count towards the limit, hence the 2 taken off: the whole text is exactly
  // 16777216 bytes, as the header below announces.
  std::string text = "\"" + std::string(ar::kMaxAppServerMessageBytes - 2, 'a') + "\"";
  std::string header("\x81\x7F\x00\x00\x00\x00\x01\x00\x00\x00", 10);
  // The text is far larger than a socket buffer, so it has to be sent while the reader runs on
  // this thread.
  std::thread writer([&] {
    pair.write_peer(header);
    pair.write_peer(text);
    ::shutdown(pair.peer, SHUT_WR);
  });
  ar::read_websocket_messages(pair.ours, channel);
  writer.join();
  auto popped = channel->pop_until(std::chrono::steady_clock::now() + 5s,
                                   quarn_optimizer_platform::system::real_clock());
  ASSERT_EQ(popped.state, ar::InboundChannel::PopState::Item);
  // The channel can hold an error instead of a message; without this check a refusal would surface
  // as an exception from `std::get`.
  ASSERT_TRUE(std::holds_alternative<Json>(*popped.item));
  EXPECT_EQ(std::get<Json>(*popped.item).get<std::string>().size(), ar::kMaxAppServerMessageBytes - 2);
}

// ---- Starting the child ----

TEST(CodexAppServerClientStart, RefusesUnknownModesAndEmptyCommands) {
  // The same spec is changed step by step, so that each call has one thing wrong. The unknown mode
  // is quoted with its blanks, as given, and the last error names the label and the whole command
  // along with the system's reason.
  ar::AppServerLaunchSpec spec;
  spec.argv = {"true"};
  spec.execution_mode = " Pipes ";
  EXPECT_EQ(outcome(ar::CodexAppServerClient::start_process(spec)),
            "proposer error: unsupported codex app-server execution mode \" Pipes \"");
  spec.argv.clear();
  spec.execution_mode = "stdio";
  EXPECT_EQ(outcome(ar::CodexAppServerClient::start_process(spec)),
            "proposer error: codex app-server command must not be empty");
  spec.argv = {"/nonexistent/agent", "app-server"};
  spec.label = "codex app-server model=m";
  EXPECT_EQ(outcome(ar::CodexAppServerClient::start_process(spec)),
            "proposer error: failed to start codex app-server model=m command [\"/nonexistent/agent\", "
            "\"app-server\"]: No such file or directory (os error 2)");
}

TEST(CodexAppServerClientStart, TerminateOfAnExitedChildRemovesTheHomeOnce) {
  quarn_test::ScratchDir scratch;
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home / "tmp");
  ar::AppServerLaunchSpec spec;
  // The child writes one line and exits by itself, so `terminate` meets a process that no longer
  // needs killing and must still clean up.
  spec.argv = {"/bin/sh", "-c", "echo bye >&2"};
  spec.cwd = scratch.path();
  spec.execution_mode = "local_process";
  spec.auth_home = home;
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  ASSERT_OK_AND_ASSIGN(auto client, ar::CodexAppServerClient::start_process(spec));
  // Waiting for the closed output first makes the order certain. Only the start of the text is
  // compared, because the child's stderr may follow as a tail.
  EXPECT_EQ(outcome(client.read_next(std::chrono::steady_clock::now() + 10s)).rfind(
                "proposer error: codex app-server stdout closed", 0),
            0u);
  // Removes the home directory with its contents and reaps the child. The second call below must
  // succeed although nothing is left to remove.
  ASSERT_OK(client.terminate());
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(process_alive(*client.process_id()));
  ASSERT_OK(client.terminate());
}

TEST(CodexAppServerClientStart, NotReadyWebSocketChildIsKilledAndItsHomeRemoved) {
  quarn_test::ScratchDir scratch;
  const fs::path home = scratch.path() / ".codex_api_key_home";
  fs::create_directories(home);
  const fs::path record = scratch.path() / "record.jsonl";
  // A short readiness deadline on the real clock: the fake must have come up
  // and answered 503 for the tail and the pid to be there.
  ar::AgentRuntimeServices services;
  services.timings.readiness_deadline = 1500ms;
  ar::AppServerLaunchSpec spec;
  spec.argv = fake_agent_command({"--mode", "ready503", "--record", record.string()});
  spec.cwd = scratch.path();
  // Blanks and capitals in a mode are accepted, so this selects the WebSocket path.
  spec.execution_mode = " WS ";
  spec.auth_home = home;
  spec.env = test_env(scratch.path());
  auto started = ar::CodexAppServerClient::start_process(spec, services);
  ASSERT_FALSE(started.ok());
  const std::string text = started.error().to_string();
  EXPECT_EQ(text.rfind("proposer error: codex app-server websocket listener did not become ready on "
                       "http://127.0.0.1:", 0), 0u) << text;
  // The tail proves that the child was running when the deadline passed, not that it failed to
  // start.
  EXPECT_NE(text.find("/readyz; stderr_tail=fake app-server stderr line"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(home));
  // The caller gets no client back and so has no pid to check; the fake wrote its own pid into the
  // record. The start itself must have killed the child and removed the home, since nobody else
  // could.
  const auto lines = read_json_lines(record);
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(process_alive(lines[0]["value"]["pid"].get<int>()));
}

// The server answers 101 as if the upgrade had worked, but with a wrong accept value. The client
// must refuse on that value and not trust the status line alone.
TEST(CodexAppServerClientStart, WebSocketHandshakeChecksTheAcceptValue) {
  quarn_test::ScratchDir scratch;
  ar::AppServerLaunchSpec spec;
  spec.argv = fake_agent_command({"--mode", "bad-accept"});
  spec.cwd = scratch.path();
  spec.execution_mode = "websocket";
  spec.env = test_env(scratch.path());
  auto started = ar::CodexAppServerClient::start_process(spec);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string().rfind(
                "proposer error: codex app-server websocket handshake has a wrong Sec-WebSocket-Accept: "
                "HTTP/1.1 101 Switching Protocols", 0), 0u)
      << started.error().to_string();
}

// An unset PATH and an empty one are different: unset gives just the directory, empty gives `/h:`
// with the separator kept. A directory with a colon in its name cannot be written as one entry,
// since `/a:b` would read as `/a` and `b`, so PATH is left as it was.
TEST(PrependPathEntry, PutsTheDirectoryFirst) {
  struct Case {
    std::optional<std::string> path;
    std::string directory;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"/usr/bin:/bin", "/h", "/h:/usr/bin:/bin"},
                        {"", "/h", "/h:"},
                        {std::nullopt, "/h", "/h"},
                        {"/bin", "/a:b", "/bin"}};
  for (const Case& c : cases) {
    ar::EnvMap env;
    if (c.path) env["PATH"] = *c.path;
    ar::prepend_path_entry(env, c.directory);
    // The count is checked first because indexing the map would create an empty PATH and hide the
    // difference from an unset one.
    EXPECT_EQ(env.count("PATH") ? std::optional<std::string>(env["PATH"]) : std::nullopt, c.expected);
  }
}

}  // namespace
}  // namespace agent_runtime_test
