#pragma once

// The JSON-RPC session of one agent turn, whatever carries its messages: the
// request ids, the three waits with their set-aside queue, and the rules that
// tie a message to a turn and end it. The local child and the Daytona sandbox
// each give it a transport.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/agent_runtime/jsonrpc_read_window.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::agent_runtime {

// Called with every freshly received message; its error ends the read.
using MessageObserver = std::function<Status(const Json&)>;

// What a session talks over.
class JsonRpcTransport {
 public:
  virtual ~JsonRpcTransport() = default;
  // Sends one message as one line (or frame) of compact JSON.
  virtual Status send(Json message) = 0;
  // The next message from the peer, waiting until `until` at most.
  virtual Result<Json> next_message(std::chrono::steady_clock::time_point until) = 0;
  // What a failed wait appends to its error: the peer's diagnostic tail as
  // it stands when the wait fails.
  virtual std::string wait_failure_suffix() const = 0;
};

// Which messages end a turn. The local child ends its turns by the turn-end
// notifications; the sandbox's relay may drop them and end a turn by a
// message of the turn with a terminal status as well.
enum class TurnEndRule { Notifications, NotificationsOrStatus };

// What a start wait does with the messages read before the start: a lone
// turn keeps them for its turn wait; a pooled session's later turn keeps only
// those naming the new turn, since the rest trail the thread's last turn.
enum class EarlierMessages { Keep, KeepNamingTheTurn };

class JsonRpcSession {
 public:
  // `label` opens every error of the waits ("codex app-server").
  JsonRpcSession(std::string label, const system::Clock* clock, TurnEndRule rule)
      : label_(std::move(label)), clock_(clock), rule_(rule) {}

  // The id is used up even when the write fails.
  Result<std::uint64_t> send_request(JsonRpcTransport& transport, std::string_view method,
                                     Json params);
  Status send_notification(JsonRpcTransport& transport, std::string_view method, Json params);

  // A set-aside message first (without waiting), else the transport's next.
  Result<Json> read_next(JsonRpcTransport& transport,
                         std::chrono::steady_clock::time_point until);

  // Each wait ends at now + `total`, and no single read waits past `stall`.
  // The first two set aside what they do not take and put it back when
  // they succeed; a failed wait drops it.
  Result<Json> wait_for_response(JsonRpcTransport& transport, std::uint64_t request_id,
                                 std::chrono::nanoseconds total, std::chrono::nanoseconds stall);
  // The turn id of the "turn/start" response or of a "turn/started"
  // notification of `thread_id`, whichever comes first; a "turn/started" of
  // another thread (a sub-agent's) is set aside like any other message.
  Result<std::string> wait_for_turn_started(JsonRpcTransport& transport,
                                            std::uint64_t request_id,
                                            std::string_view thread_id,
                                            std::chrono::nanoseconds total,
                                            std::chrono::nanoseconds stall,
                                            EarlierMessages earlier = EarlierMessages::Keep);
  // The message that ends the turn (`ends_turn` under the session's rule);
  // every message is shown to `observer` first, and the others are dropped.
  Result<Json> wait_for_turn(JsonRpcTransport& transport, std::string_view thread_id,
                             std::string_view turn_id, std::chrono::nanoseconds total,
                             std::chrono::nanoseconds stall,
                             const MessageObserver* observer = nullptr);

  // Puts set-aside messages back ahead of everything pending, in their order.
  void restore_deferred(std::vector<Json> deferred);

 private:
  Result<Json> next_in_window(JsonRpcTransport& transport, const JsonRpcReadWindow& window,
                              std::string_view description);

  std::string label_;
  const system::Clock* clock_;
  TurnEndRule rule_;
  std::deque<Json> deferred_;
  std::uint64_t next_request_id_ = 1;
};

// The first of "/result/thread/id", "/result/threadId", "/params/thread/id"
// and "/params/threadId" that the message has decides; it must be text.
std::optional<std::string> extract_thread_id(const Json& message);
// The first of "/result/turn/id", "/result/turnId", "/params/turn/id",
// "/params/turnId" and the top-level "turnId" that the message has decides;
// it must be text.
std::optional<std::string> extract_turn_id(const Json& message);

// Whether `message` names a thread other than `thread_id`: its thread
// member (as `extract_thread_id` finds it) is there and is not that text. A
// message that names no thread is taken as the session's own.
bool names_other_thread(const Json& message, std::string_view thread_id);
// Whether `message` names a turn other than `turn_id` (`extract_turn_id`'s
// member there and not that text).
bool names_other_turn(const Json& message, std::string_view turn_id);

// Whether `message` ends the turn `turn_id` of `thread_id`. A message of
// another thread never does. Under `Notifications`: a "turn/completed",
// "turn/failed", "turn/interrupted" or "turn/cancelled" that names no turn
// or names this one as text. Under `NotificationsOrStatus`: a message that names this turn as
// text and is a "turn/completed", "turn/failed", "turn/interrupted" or
// "turn/cancelled", or whose status is "completed", "failed" or "cancelled".
bool ends_turn(const Json& message, std::string_view thread_id, std::string_view turn_id,
               TurnEndRule rule);

// Passes only a "turn/completed" whose "/params/turn/status" is absent, not
// text, or "completed".
Status ensure_turn_completed(const Json& message);

}  // namespace quarn_optimizer_platform::agent_runtime
