/*
 * Feeds one table of scripted JSON-RPC messages to two clients, the local app-server client and
 * the Daytona one, and checks what ends each wait. ScriptedPeer gives both the same interface, and
 * each peer loads its whole script in its constructor, into a channel or into a command log served
 * over fake HTTP. The test runs the wait a case asks for, turns the result or error into text and
 * compares it with the expected text. Some cases then read on from the same client, to see which
 * messages the wait put back. Time comes from a ManualClock owned by the peer.
 */
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime_fixture.hpp"
#include "platform/agent_runtime/app_server.hpp"
#include "platform/agent_runtime/daytona.hpp"
#include "platform/base/http.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"

namespace agent_runtime_test {
namespace jsonrpc_session_table {
namespace {

using quarn_optimizer_platform::ok_status;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::system::ManualClock;
using namespace std::chrono_literals;
namespace http = quarn_optimizer_platform::http;

// One side of the table: a client over its own transport, with the peer's
// messages scripted before the wait.
class ScriptedPeer {
 public:
  virtual ~ScriptedPeer() = default;
  // The name the client puts in its error messages; it replaces `{L}` in the expected texts.
  virtual std::string label() const = 0;
  virtual Result<Json> wait_for_response(std::chrono::nanoseconds total,
                                         std::chrono::nanoseconds stall) = 0;
  // Has no total because the Daytona client's wait takes none; LocalPeer passes a fixed 60s.
  virtual Result<std::string> wait_for_turn_started(std::chrono::nanoseconds stall) = 0;
  virtual Result<Json> wait_for_turn(std::chrono::nanoseconds total, std::chrono::nanoseconds stall) = 0;
  virtual Result<Json> read_next() = 0;
};

// Whatever the client writes is accepted and dropped, so the scripted inbound messages alone
// decide how a wait ends.
class NullWrites final : public ar::AppServerTransport {
 public:
  Status write_message(std::string_view) override { return ok_status(); }
  void close() override {}
};

// The local child's transport: messages come through the reader thread's
// channel.
class LocalPeer final : public ScriptedPeer {
 public:
  // The client and the peer share the channel, so messages pushed after the client is built still
  // reach it. All of them are queued before a wait begins, and no reader thread is involved.
  explicit LocalPeer(const std::vector<std::string>& messages) {
    ar::CodexAppServerClient::Parts parts;
    parts.transport = std::make_unique<NullWrites>();
    parts.inbound = inbound_;
    ar::AgentRuntimeServices services;
    services.clock = &clock_;
    client_.emplace(std::move(parts), services);
    for (const std::string& text : messages) inbound_->push(Json::parse(text));
  }
  std::string label() const override { return "codex app-server"; }
  Result<Json> wait_for_response(std::chrono::nanoseconds total, std::chrono::nanoseconds stall) override {
    // The scripts answer request id 1, and the turn waits likewise use the fixed names thread-1
    // and t1.
    return client_->wait_for_response(1, total, stall);
  }
  Result<std::string> wait_for_turn_started(std::chrono::nanoseconds stall) override {
    return client_->wait_for_turn_started(1, "thread-1", 60s, stall);
  }
  Result<Json> wait_for_turn(std::chrono::nanoseconds total, std::chrono::nanoseconds stall) override {
    return client_->wait_for_turn_with_observer("thread-1", "t1", total, stall);
  }
  // The deadline lies one second past wherever the preceding wait left the peer's clock, so time
  // spent in that wait does not count against this read.
  Result<Json> read_next() override { return client_->read_next(clock_.steady_now() + 1s); }

 private:
  // The client's services hold a pointer to this clock. Members are destroyed in reverse order, so
  // declaring it before client_ keeps it alive for as long as the client.
  ManualClock clock_;
  std::shared_ptr<ar::InboundChannel> inbound_ = std::make_shared<ar::InboundChannel>();
  std::optional<ar::CodexAppServerClient> client_;
};

// A toolbox whose command log holds the scripted messages from the first
// poll on, and whose command never ends.
class LogToolbox final : public http::HttpTransport {
 public:
  // Keeps no state between requests: each poll gets the whole log from the start, not just what is
  // new since the last one.
  explicit LogToolbox(std::string log) : log_(std::move(log)) {}
  http::TransportResult send(const http::HttpRequest& request) const override {
    http::HttpResponse response;
    response.status_code = 200;
    // Checked before the method, so that a GET for the log is answered with the log and not with
    // the command's state.
    if (request.url.find("/logs?follow=false") != std::string::npos) {
      response.body = log_;
    } else if (request.method == "GET") {
      // A null exit code says the command is still running, so a wait cannot end because the
      // process did.
      response.body = R"({"exitCode":null})";
    } else {
      response.body = "{}";
    }
    return response;
  }

 private:
  std::string log_;
};

// The sandbox's transport: messages come from the polled command log.
class DaytonaPeer final : public ScriptedPeer {
 public:
  // An empty script still gives a log, holding only the three leading bytes. That is what the
  // deadline and stall cases poll.
  explicit DaytonaPeer(const std::vector<std::string>& messages) {
    std::string log("\x01\x01\x01", 3);
    // The newline separates one message from the next in the log.
    for (const std::string& text : messages) log += text + "\n";
    ar::AgentRuntimeServices services;
    services.clock = &clock_;
    client_.emplace(ar::DaytonaToolboxClient("http://tb/", "sb", {}, std::make_shared<LogToolbox>(log)),
                    "sess", "cmd", 250ms, services);
  }
  std::string label() const override { return "daytona codex app-server"; }
  Result<Json> wait_for_response(std::chrono::nanoseconds total, std::chrono::nanoseconds stall) override {
    return client_->wait_for_response(1, total, stall);
  }
  Result<std::string> wait_for_turn_started(std::chrono::nanoseconds stall) override {
    return client_->wait_for_turn_started(1, "thread-1", stall);
  }
  Result<Json> wait_for_turn(std::chrono::nanoseconds total, std::chrono::nanoseconds stall) override {
    return client_->wait_for_turn("thread-1", "t1", total, stall);
  }
  Result<Json> read_next() override { return client_->read_next(clock_.steady_now() + 1s); }

 private:
  // Stands before client_ for the same reason as in LocalPeer: the client keeps a pointer to it.
  ManualClock clock_;
  std::optional<ar::DaytonaAppServerClient> client_;
};

// Messages are compared as text, so an expected message in the table has to be written as
// write_compact prints it, with no spaces between tokens and the same key order. Messages that are
// only sent are free of this rule.
std::string text_of(const Result<Json>& message) {
  return message.ok() ? write_compact(*message) : message.error().to_string();
}

std::string text_of(const Result<std::string>& turn_id) {
  return turn_id.ok() ? *turn_id : turn_id.error().to_string();
}

// Turns `{L} timed out` into `codex app-server timed out`, for example. Text without the mark,
// such as a plain JSON message, comes back unchanged.
std::string with_label(std::string text, const std::string& label) {
  const std::string mark = "{L}";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), label);
    // Continues after the inserted label, so the search does not look at replaced text again and
    // cannot loop on it.
    at += label.size();
  }
  return text;
}

// Picks the ScriptedPeer method a case calls. Response and Turn use both time limits of the case,
// TurnStarted only the stall.
enum class Wait { Response, TurnStarted, Turn };

struct Case {
  const char* name;
  std::vector<std::string> peer;  // the peer's messages, in the order sent
  Wait wait;
  std::string expected;            // "{L}" stands for the client's label
  // Read from the same client once the wait is over. With note/a, the response and note/b sent,
  // the wait returns the response and the reads then give note/a and note/b, in the order sent.
  std::vector<std::string> then = {};  // what the next reads give after the wait
  // By default the total is shorter than the stall, so a silent peer runs into the deadline. The
  // stall case raises the total to 600s, which lets the 120s stall come first.
  std::chrono::seconds total = 60s;
  std::chrono::seconds stall = 120s;
  // Where the sandbox's relay keeps a rule of its own: what its wait gives.
  std::optional<std::string> over_daytona = std::nullopt;
};

// Ends turn t1 over either transport. Many cases send it last, after a message that may or may not
// end the turn. If the wait returns this text, the earlier message was passed over; if it returns
// the earlier one, that message ended the turn.
const char* const kTurnEnd = R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"completed"}}})";

// Both clients get the same script and are held to the same result, unless the case gives
// over_daytona. A change to one client's turn-end rule therefore shows up as a mismatch for that
// peer only, and the trace names the case and the transport.
TEST(JsonRpcSessionTable, EachTransportEndsWaitsByItsOwnRule) {
  // As an example, take the script with an interrupted status for t1, then a failed status for t1,
  // then kTurnEnd. The local client passes over both item/updated messages and returns kTurnEnd.
  // The Daytona client passes over the interrupted one but returns the failed one, which is why
  // that case sets over_daytona. An id-less turn/failed works the other way round: it ends the
  // local wait, while the Daytona wait goes on to kTurnEnd.
  const Case kCases[] = {
      // The ordinary turn.
      {"the turn/start response gives the turn id",
       {R"({"id":1,"result":{"turn":{"id":"t1","status":"inProgress"}}})"}, Wait::TurnStarted, "t1"},
      {"the turn's notifications run up to its turn/completed",
       {R"({"method":"item/started","params":{"turnId":"t1","item":{"type":"agentMessage"}}})",
        R"({"id":1,"result":{"turn":{"id":"t1","status":"inProgress"}}})", kTurnEnd},
       Wait::Turn, kTurnEnd},
      {"a notification before the response is set aside and restored",
       {R"({"method":"note/a","params":{}})", R"({"id":1,"result":{"ok":true}})",
        R"({"method":"note/b","params":{}})"},
       Wait::Response, R"({"id":1,"result":{"ok":true}})",
       {R"({"method":"note/a","params":{}})", R"({"method":"note/b","params":{}})"}},
      {"a notification before turn/started is restored, turn/started is consumed",
       {R"({"method":"item/x","params":{}})", R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})",
        R"({"id":1,"result":{"turn":{"id":"t1"}}})"},
       Wait::TurnStarted, "t1",
       {R"({"method":"item/x","params":{}})", R"({"id":1,"result":{"turn":{"id":"t1"}}})"}},
      {"an error response", {R"({"id":1,"error":{"code":-32600,"message":"bad"}})"}, Wait::Response,
       R"(proposer error: {L} request 1 failed: {"code":-32600,"message":"bad"})"},
      {"a turn/start error", {R"({"id":1,"error":{"code":1}})"}, Wait::TurnStarted,
       R"(proposer error: {L} turn/start request failed: {"code":1})"},
      {"a turn/start response without turn id", {R"({"id":1,"result":{}})"}, Wait::TurnStarted,
       R"(proposer error: {L} turn/start response missing turn id: {"id":1,"result":{}})"},
      {"the deadline", {}, Wait::Response, "proposer error: {L} timed out waiting for response"},
      {"a stall before the deadline", {}, Wait::Response,
       "proposer error: {L} stalled: no JSON-RPC progress for 120s while waiting for response to request 1",
       {}, 600s, 120s},
      // Where each transport keeps its own turn-end rule: the local child
      // ends a turn by its turn-end notifications alone, the relay only by
      // a message naming the turn, a terminal status included.
      {"turn/cancelled ends the turn over either transport",
       {R"({"method":"turn/cancelled","params":{"turnId":"t1"}})", kTurnEnd}, Wait::Turn,
       R"({"method":"turn/cancelled","params":{"turnId":"t1"}})"},
      {"an id-less turn/cancelled of our thread ends the local turn",
       {R"({"method":"turn/cancelled","params":{"threadId":"thread-1"}})", kTurnEnd}, Wait::Turn,
       R"({"method":"turn/cancelled","params":{"threadId":"thread-1"}})", {}, 60s, 120s, kTurnEnd},
      {"a turn/cancelled of another thread does not end the turn",
       {R"({"method":"turn/cancelled","params":{"threadId":"thread-sub","turnId":"t1"}})", kTurnEnd},
       Wait::Turn, kTurnEnd},
      {"a terminal status in a message of the turn ends only the sandbox's turn, an interrupted one neither",
       {R"({"method":"item/updated","params":{"turnId":"t1","status":"interrupted"}})",
        R"({"method":"item/updated","params":{"turn":{"id":"t1","status":"failed"}}})", kTurnEnd},
       Wait::Turn, kTurnEnd, {}, 60s, 120s,
       R"({"method":"item/updated","params":{"turn":{"id":"t1","status":"failed"}}})"},
      {"a second response naming the turn with a terminal status ends only the sandbox's turn",
       {R"({"id":1,"result":{"status":"cancelled","turnId":"t1"}})", kTurnEnd}, Wait::Turn, kTurnEnd,
       {}, 60s, 120s, R"({"id":1,"result":{"status":"cancelled","turnId":"t1"}})"},
      {"a terminal status without the turn's id does not end it",
       {R"({"method":"item/updated","params":{"status":"completed"}})", kTurnEnd}, Wait::Turn, kTurnEnd},
      {"a turn-end method without any turn id ends only the local turn",
       {R"({"method":"turn/completed","params":{"turnId":"other"}})", R"({"method":"turn/failed","params":{}})",
        kTurnEnd},
       Wait::Turn, R"({"method":"turn/failed","params":{}})", {}, 60s, 120s, kTurnEnd},
      // A sub-agent's thread runs turns beside ours: its messages neither
      // start nor end our turn.
      {"turn/started of another thread before the response does not start the turn",
       {R"({"method":"turn/started","params":{"threadId":"thread-sub","turn":{"id":"sub-turn-1"}}})",
        R"({"id":1,"result":{"turn":{"id":"t1"}}})"},
       Wait::TurnStarted, "t1",
       {R"({"method":"turn/started","params":{"threadId":"thread-sub","turn":{"id":"sub-turn-1"}}})"}},
      {"turn/started of our thread before the response starts it",
       {R"({"method":"turn/started","params":{"threadId":"thread-1","turn":{"id":"t1"}}})"},
       Wait::TurnStarted, "t1"},
      {"an id-less turn end of another thread does not end the turn",
       {R"({"method":"turn/completed","params":{"threadId":"thread-sub"}})", kTurnEnd}, Wait::Turn, kTurnEnd},
      {"a turn end of another thread naming our turn's id does not end it",
       {R"({"method":"turn/completed","params":{"threadId":"thread-sub","turn":{"id":"t1"}}})", kTurnEnd},
       Wait::Turn, kTurnEnd},
      {"a thread named by a number is no thread of ours",
       {R"({"method":"turn/completed","params":{"threadId":1,"turn":{"id":"t1"}}})", kTurnEnd}, Wait::Turn,
       kTurnEnd},
      {"an id-less turn end of our thread ends the local turn",
       {R"({"method":"turn/completed","params":{"threadId":"thread-1"}})", kTurnEnd}, Wait::Turn,
       R"({"method":"turn/completed","params":{"threadId":"thread-1"}})", {}, 60s, 120s, kTurnEnd},
      {"a turn-end naming its turn by a number does not end it",
       {R"({"method":"turn/completed","params":{"turn":{"id":7}}})", kTurnEnd}, Wait::Turn, kTurnEnd},
      {"a top-level turnId names the turn of turn/started", {R"({"method":"turn/started","turnId":"t7"})"},
       Wait::TurnStarted, "t7"},
      {"a top-level turnId of another turn does not end it",
       {R"({"method":"turn/completed","turnId":"other"})", kTurnEnd}, Wait::Turn, kTurnEnd},
  };
  for (const Case& c : kCases) {
    // Both peers are built anew for each case, so no message or clock time carries over from the
    // case before.
    LocalPeer local(c.peer);
    DaytonaPeer daytona(c.peer);
    // The casts give both list elements one type; a braced list of two different pointer types
    // would not compile in a range-for.
    for (ScriptedPeer* peer : {static_cast<ScriptedPeer*>(&local), static_cast<ScriptedPeer*>(&daytona)}) {
      SCOPED_TRACE(std::string(c.name) + " over " + peer->label());
      std::string got;
      switch (c.wait) {
        case Wait::Response: got = text_of(peer->wait_for_response(c.total, c.stall)); break;
        case Wait::TurnStarted: got = text_of(peer->wait_for_turn_started(c.stall)); break;
        case Wait::Turn: got = text_of(peer->wait_for_turn(c.total, c.stall)); break;
      }
      // The override applies to the Daytona peer alone and only if the case has one. Both branches
      // are strings inside the case, so the reference stays valid.
      const std::string& expected = peer == &daytona && c.over_daytona ? *c.over_daytona : c.expected;
      EXPECT_EQ(got, with_label(expected, peer->label()));
      // Checks only the listed messages, in order. An empty list reads nothing, and messages left
      // beyond the list are not looked at.
      for (const std::string& next : c.then) EXPECT_EQ(text_of(peer->read_next()), next);
    }
  }
}

}  // namespace
}  // namespace jsonrpc_session_table
}  // namespace agent_runtime_test
