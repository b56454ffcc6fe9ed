// What a run request waits for, kept with the request: its stored form, the
// Run record's member and the continuation of a wait met again.

#include <utility>

#include "platform/base/sqlite.hpp"
#include "platform/cache/canonical.hpp"
#include "platform/workspace/run_requests.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

// A missing key and a value that is no string give the same none.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Leaves out `tries`, which store_run_request_wait adds to the stored form itself.
Json run_request_wait_json(const RunRequestWait& wait) {
  return Json{{"detail", wait.detail},
              {"next_try_at", wait.next_try_at ? Json(*wait.next_try_at) : Json(nullptr)},
              {"reason", wait.reason},
              {"since", wait.since}};
}

// Reason and since are required, and without either the whole wait reads as none. A missing detail
// becomes empty text and a missing next try stays none.
std::optional<RunRequestWait> read_run_request_wait(const Json& stored) {
  if (!stored.is_object()) return std::nullopt;
  auto reason = text_at(stored, "reason");
  auto since = text_at(stored, "since");
  if (!reason || !since) return std::nullopt;
  RunRequestWait wait;
  wait.reason = std::move(*reason);
  wait.since = std::move(*since);
  wait.detail = text_at(stored, "detail").value_or("");
  wait.next_try_at = text_at(stored, "next_try_at");
  const auto tries = stored.find("tries");
  // A negative or fractional count is passed over, and the member keeps its initial value.
  if (tries != stored.end() && tries->is_number_unsigned()) {
    wait.tries = tries->get<std::uint64_t>();
  }
  return wait;
}

// The same reason and detail mean the same wait: a stored one with 2 tries goes on with 3 and
// keeps its since and next try time. If either differs, a new wait starts at `now` with 1 try.
RunRequestWait continued_run_request_wait(const std::optional<RunRequestWait>& stored,
                                          std::string_view reason, std::string_view detail,
                                          std::string_view now) {
  if (stored && stored->reason == reason && stored->detail == detail) {
    RunRequestWait continued = *stored;
    ++continued.tries;
    return continued;
  }
  RunRequestWait fresh;
  fresh.reason = std::string(reason);
  fresh.detail = std::string(detail);
  fresh.since = std::string(now);
  fresh.tries = 1;
  return fresh;
}

Status store_run_request_wait(WorkspaceStore& store, std::string_view request_id,
                              const std::optional<RunRequestWait>& wait) {
  QUARN_TRY(auto update, store.connection().prepare(
                             "UPDATE run_requests SET waiting_for_json = ?2 WHERE request_id = ?1"));
  QUARN_CHECK(update.bind_text(1, request_id));
  // None clears the column to NULL, which run_request_from_row reads back as no wait.
  if (wait) {
    Json stored = run_request_wait_json(*wait);
    stored["tries"] = wait->tries;
    QUARN_CHECK(update.bind_text(2, cache::stable_json(stored)));
  } else {
    QUARN_CHECK(update.bind_null(2));
  }
  return update.run();
}

}  // namespace quarn_optimizer_platform::workspace
