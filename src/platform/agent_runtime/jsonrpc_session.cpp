/*
 * Holds a JSON-RPC conversation with an agent over a transport: it numbers requests, waits for
 * their responses, and follows a turn from its start to its end. Messages that arrive while
 * something else is awaited are set aside and put back in the session's queue, which later reads
 * empty before they touch the transport. The free functions at the end decide which thread and
 * turn a message names and whether it ends a turn, and the waits rely on them.
 */
#include "platform/agent_runtime/jsonrpc_session.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "platform/agent_runtime/wire.hpp"

namespace quarn_optimizer_platform::agent_runtime {
namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The first of `pointers` that the message has; the later ones are not
// consulted, so a message never names two turns.
const Json* first_present(const Json& message, std::initializer_list<std::string_view> pointers) {
  // Presence alone counts: a null or a number at an early pointer is returned and hides a proper
  // text at a later one.
  for (const std::string_view pointer : pointers) {
    if (const Json* value = json_at(message, pointer)) return value;
  }
  return nullptr;
}

std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const Json* turn_id_member(const Json& message) {
  return first_present(message, {"/result/turn/id", "/result/turnId", "/params/turn/id",
                                 "/params/turnId", "/turnId"});
}

const Json* thread_id_member(const Json& message) {
  return first_present(message, {"/result/thread/id", "/result/threadId", "/params/thread/id",
                                 "/params/threadId"});
}

// A member that is there names something; only its text names ours.
bool names_other(const Json* member, std::string_view ours) {
  // A missing member names nothing and gives false, while a present one that is not text gives
  // true: the number 7 is "other" even when ours is "7".
  return member != nullptr && !(member->is_string() && member->get_ref<const std::string&>() == ours);
}

// "turn/cancelled" ends a turn under either rule: an agent that sends it
// does no more for the turn, and the turn ends as an interrupted one does.
bool is_turn_end_method(std::string_view method) {
  return method == "turn/completed" || method == "turn/failed" || method == "turn/interrupted" ||
         method == "turn/cancelled";
}

bool is_terminal_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

}  // namespace

Result<std::uint64_t> JsonRpcSession::send_request(JsonRpcTransport& transport,
                                                   std::string_view method, Json params) {
  // The number is used up even if the send fails, so no two requests of a session share an id.
  const std::uint64_t id = next_request_id_++;
  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  QUARN_CHECK(transport.send(std::move(message)));
  return id;
}

Status JsonRpcSession::send_notification(JsonRpcTransport& transport, std::string_view method,
                                         Json params) {
  // Carries no id, which in JSON-RPC means that no response will come and there is nothing to wait
  // for.
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  return transport.send(std::move(message));
}

Result<Json> JsonRpcSession::read_next(JsonRpcTransport& transport, TimePoint until) {
  // Queued messages arrived earlier than anything still in the transport, so they go first;
  // `until` plays no part for them.
  if (!deferred_.empty()) {
    Json message = std::move(deferred_.front());
    deferred_.pop_front();
    return message;
  }
  return transport.next_message(until);
}

void JsonRpcSession::restore_deferred(std::vector<Json> deferred) {
  // Walks backwards because each message goes to the front: with A and B set aside and C still
  // queued, B and then A are pushed, which gives A, B, C.
  for (auto it = deferred.rbegin(); it != deferred.rend(); ++it) {
    deferred_.push_front(std::move(*it));
  }
}

Result<Json> JsonRpcSession::next_in_window(JsonRpcTransport& transport,
                                            const JsonRpcReadWindow& window,
                                            std::string_view description) {
  const TimePoint now = clock_->steady_now();
  // Checked before the queue as well, so a steady stream of unrelated messages cannot keep a wait
  // going past its deadline.
  if (window.expired(now)) {
    return OptimizerError::proposer(label_ + " timed out waiting for response" +
                                    transport.wait_failure_suffix());
  }
  const TimePoint read_deadline = window.per_read_deadline(now);
  auto message = read_next(transport, read_deadline);
  if (message.ok()) return message;
  return window.map_read_error(clock_->steady_now(), label_, description, read_deadline,
                               transport.wait_failure_suffix(), std::move(message).error());
}

Result<Json> JsonRpcSession::wait_for_response(JsonRpcTransport& transport,
                                               std::uint64_t request_id, nanoseconds total,
                                               nanoseconds stall) {
  // One window for the whole loop: unrelated messages restart the stall limit but never move the
  // final deadline.
  const auto window = JsonRpcReadWindow::starting_now(*clock_, total, stall);
  const std::string description = fmt::format("response to request {}", request_id);
  std::vector<Json> set_aside;
  for (;;) {
    QUARN_TRY(Json message, next_in_window(transport, window, description));
    if (!is_response_to(message, request_id)) {
      // Kept in a local list, since putting it straight back in the queue would make the next read
      // return the same message again without end.
      set_aside.push_back(std::move(message));
      continue;
    }
    if (message.contains("error")) {
      return OptimizerError::proposer(fmt::format("{} request {} failed: {}", label_, request_id,
                                                  json::write_compact(message["error"])));
    }
    restore_deferred(std::move(set_aside));
    return message;
  }
}

Result<std::string> JsonRpcSession::wait_for_turn_started(JsonRpcTransport& transport,
                                                          std::uint64_t request_id,
                                                          std::string_view thread_id,
                                                          nanoseconds total, nanoseconds stall,
                                                          EarlierMessages earlier) {
  const auto window = JsonRpcReadWindow::starting_now(*clock_, total, stall);
  std::vector<Json> set_aside;
  const auto started = [&](std::string turn_id) -> Result<std::string> {
    // Drops messages that name no turn, a different turn or a different thread, so that only those
    // of the new turn are replayed to later waits. In the other case everything set aside goes
    // back.
    if (earlier == EarlierMessages::KeepNamingTheTurn) {
      std::erase_if(set_aside, [&](const Json& message) {
        return extract_turn_id(message) != std::optional<std::string>(turn_id) ||
               names_other_thread(message, thread_id);
      });
    }
    restore_deferred(std::move(set_aside));
    return turn_id;
  };
  for (;;) {
    QUARN_TRY(Json message, next_in_window(transport, window, "turn/started"));
    if (!is_response_to(message, request_id)) {
      if (method_of(message) == std::optional<std::string_view>("turn/started") &&
          !names_other_thread(message, thread_id)) {
        // The notification may come before the response and is enough by itself; the response is
        // then still to come and will turn up in a later read. A "turn/started" without a text id
        // is set aside like any other message.
        if (auto turn_id = extract_turn_id(message)) return started(std::move(*turn_id));
      }
      set_aside.push_back(std::move(message));
      continue;
    }
    if (message.contains("error")) {
      return OptimizerError::proposer(label_ + " turn/start request failed: " +
                                      json::write_compact(message["error"]));
    }
    // The matching request id already ties this response to our request, so its thread is not
    // checked.
    if (auto turn_id = extract_turn_id(message)) return started(std::move(*turn_id));
    return OptimizerError::proposer(label_ + " turn/start response missing turn id: " +
                                    json::write_compact(message));
  }
}

Result<Json> JsonRpcSession::wait_for_turn(JsonRpcTransport& transport, std::string_view thread_id,
                                           std::string_view turn_id, nanoseconds total,
                                           nanoseconds stall, const MessageObserver* observer) {
  const auto window = JsonRpcReadWindow::starting_now(*clock_, total, stall);
  for (;;) {
    QUARN_TRY(Json message,
              next_in_window(transport, window, "turn/completed|turn/failed|turn/interrupted"));
    // Sees each message before the end check, including the one that ends the turn and those of
    // other threads. An error from it stops the wait.
    if (observer != nullptr && *observer) QUARN_CHECK((*observer)(message));
    if (ends_turn(message, thread_id, turn_id, rule_)) return message;
  }
}

std::optional<std::string> extract_thread_id(const Json& message) {
  return text_of(thread_id_member(message));
}

std::optional<std::string> extract_turn_id(const Json& message) {
  return text_of(turn_id_member(message));
}

bool names_other_thread(const Json& message, std::string_view thread_id) {
  return names_other(thread_id_member(message), thread_id);
}

bool names_other_turn(const Json& message, std::string_view turn_id) {
  return names_other(turn_id_member(message), turn_id);
}

bool ends_turn(const Json& message, std::string_view thread_id, std::string_view turn_id,
               TurnEndRule rule) {
  // A sub-agent's thread runs turns of its own beside ours.
  if (names_other_thread(message, thread_id)) return false;
  // Three cases matter below: no id at all, our id, and an id that is something else or not text.
  const Json* id = turn_id_member(message);
  const bool names_this_turn = id != nullptr && !names_other(id, turn_id);
  const auto method = method_of(message);
  const bool end_method = method && is_turn_end_method(*method);
  if (rule == TurnEndRule::Notifications) {
    // A turn-end notification without any turn id can only be of the one
    // turn the thread runs; one naming a turn by anything but its text id
    // names no turn of ours.
    return end_method && (id == nullptr || names_this_turn);
  }
  // The relay's rule: only a message naming the turn, and then a status
  // ends it too (a status is a member of many messages).
  if (!names_this_turn) return false;
  // An end method is enough once the turn is named, so the status is looked at only for other
  // messages.
  if (end_method) return true;
  // Only the first status present is judged: a "/params/turn/status" of "running" gives false even
  // if "/status" says "completed".
  const auto status = text_of(first_present(
      message, {"/params/turn/status", "/params/status", "/result/turn/status", "/result/status",
                "/status"}));
  return status && is_terminal_status(*status);
}

Status ensure_turn_completed(const Json& message) {
  if (method_of(message) == std::optional<std::string_view>("turn/completed")) {
    const Json* status = json_at(message, "/params/turn/status");
    // A missing status, or one that is not text, passes as completed, because the method already
    // says so. A "turn/completed" with status "failed" is an error, as is any other method.
    if (status == nullptr || !status->is_string() || status->get<std::string>() == "completed") {
      return ok_status();
    }
  }
  return OptimizerError::proposer("codex app-server turn did not complete: " +
                                  json::write_compact(message));
}

}  // namespace quarn_optimizer_platform::agent_runtime
