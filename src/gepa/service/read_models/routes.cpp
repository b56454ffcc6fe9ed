// The read routes: each looks the run up in the service workspace, reads
// what its document needs and projects it; nothing is written but what the
// store's own reads do (returning expired leases to the queue).

#include "gepa/service/read_models.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/run.hpp"
#include "gepa/run/projections.hpp"
#include "gepa/service/handlers.hpp"
#include "gepa/service/read_models/internal.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/events.hpp"
#include "platform/workspace/read_usage.hpp"
#include "platform/workspace/read_views.hpp"
#include "platform/workspace/status.hpp"

namespace quarn_gepa::service {
namespace {

namespace fs = std::filesystem;
namespace workspace = quarn_optimizer_platform::workspace;
namespace detail = read_models_detail;
using quarn_optimizer_platform::system::real_clock;

// Also the answer for a missing candidate, a missing rollout and, on some routes, a run without
// its own workspace; the text names the run in each case.
OptimizerError run_not_found(std::string_view run_id) {
  return OptimizerError::config(std::string("run not found: ") + std::string(run_id));
}

// The store travels with the request so that callers can go on reading the run's configuration
// through the same connection.
struct FoundRun {
  WorkspaceStore store;
  WorkspaceRunRequestStatus request;
};

// Chooses between WorkspaceStore::open and open_existing in find_run; run_events_page is the
// caller that asks for ExistingOnly.
enum class Open { CreatingWhenMissing, ExistingOnly };

// The service store and the run's newest request.
Result<FoundRun> find_run(const std::string& db_path, std::string_view run_id,
                          Open open = Open::CreatingWhenMissing) {
  QUARN_TRY(auto store, open == Open::ExistingOnly ? WorkspaceStore::open_existing(db_path)
                                                   : WorkspaceStore::open(db_path));
  QUARN_TRY(auto request, workspace::run_request_by_run_id(store, run_id));
  // A failed lookup has already returned its own error above; only a lookup that worked and found
  // nothing becomes "run not found".
  if (!request.has_value()) return run_not_found(run_id);
  return FoundRun{std::move(store), std::move(*request)};
}

// A JSON route answered through the common rules; a workspace another
// connection holds is tried again within the read budget first.
HttpResponse answer(const std::function<Result<Json>()>& read) {
  // `read` may run more than once, so it has to start afresh each time and leave nothing half done
  // behind.
  return result_response(retry_while_busy(read, real_clock()));
}

// The state document is read often while a run goes (a dashboard polls it)
// and its cursor's usage ledger and state history grow by an entry a
// rollout or a step: it carries their latest entries and counts, and
// their own routes page through the whole lists.
constexpr std::size_t kStateListTail = 50;

// A run writes a few limit events per rollout: the limits answer carries
// the latest of them, enough to draw a run's recent spending, and the
// events route pages through them all.
constexpr std::size_t kLimitEventsInLimitsAnswer = 500;

// The last `kStateListTail` entries of a list (any other value unchanged).
Json list_tail(const Json& list) {
  // A list of exactly 50 entries is still returned whole.
  if (!list.is_array() || list.size() <= kStateListTail) return list;
  Json tail = Json::array();
  // The size is above the tail length here, so the subtraction cannot wrap: of 120 entries, those
  // at 70 to 119 are kept in their order.
  for (std::size_t index = list.size() - kStateListTail; index < list.size(); ++index) {
    tail.push_back(list[index]);
  }
  return tail;
}

// Taken from the whole list, to stand beside its tail; a value that is no array counts 0.
std::size_t list_count(const Json& list) { return list.is_array() ? list.size() : 0; }

// One page of a list of the run's cursor, with the list's whole count.
Result<Json> cursor_list_page(const std::string& db_path, std::string_view run_id,
                              const QueryMap& query,
                              const std::function<const Json&(const planner::GepaCursor&)>& list_of) {
  // A run that exists but has no workspace or no cursor yet gets an empty page with count 0, where
  // an unknown run gets an error.
  QUARN_TRY(auto found, find_run(db_path, run_id));
  QUARN_TRY(auto run_workspace, run_workspace_store(found.request));
  std::optional<planner::GepaCursor> cursor;
  if (run_workspace.has_value()) {
    QUARN_TRY(cursor, load_gepa_cursor(*run_workspace, run_id));
  }
  // Static, so that `list` has something lasting to refer to when there is no cursor.
  static const Json kEmpty = Json::array();
  // Refers into `cursor`, which lives to the end of this function, so a long list is not copied to
  // answer one page.
  const Json& list = cursor ? list_of(*cursor) : kEmpty;
  const std::size_t count = list_count(list);
  const PageWindow window = page_window(count, query);
  Json items = Json::array();
  // The window never reaches past `count`, which is 0 for a value that is no array, so nothing is
  // indexed then. With 120 entries, cursor 100 and limit 50, this copies 100 to 119 and
  // next_cursor stays null.
  for (std::uint64_t index = window.begin; index < window.end; ++index) items.push_back(list[index]);
  Json page = Json::object();
  page["count"] = count;
  page["items"] = std::move(items);
  page["next_cursor"] = window.next_cursor;
  return page;
}

}  // namespace

// A run the service failed outside the engine (its step failed, its
// service crashed) has no engine summary: its request's error is what says
// why.
Json failed_request_error(const WorkspaceRunRequestStatus& request, const Json& engine_summary) {
  // The engine's own summary comes first, whatever the request's status is.
  if (!engine_summary.is_null()) return engine_summary;
  // The public status is compared, not the stored one, so every stored status that projects to
  // "failed" shows the request's error. Other runs answer null here.
  if (project_request_status(request.status) != "failed") return nullptr;
  return request.error;
}

// Builds one of two shapes. Before the run has a cursor, the request supplies what it knows and
// the rest is zero, null or empty; afterwards the cursor supplies nearly everything.
// active_evaluation, checkpoint_sequence, usage_ledger, usage_ledger_count and pending's
// rollout_task_id appear only in the second shape, so a client must not count on them early.
Result<Json> project_run_state(WorkspaceStore& service_store, const WorkspaceRunRequestStatus& request) {
  // One read of the configuration and one open of the run workspace serve
  // the Run record and the cursor both.
  QUARN_TRY(const auto run_config, workspace::run_request_config(service_store, request.request_id));
  // None until the run has a workspace of its own; project_run_from takes it either way.
  QUARN_TRY(auto run_workspace, run_workspace_store(request));
  QUARN_TRY(auto run, project_run_from(request, run_config, run_workspace));
  std::optional<planner::GepaCursor> cursor;
  if (run_workspace.has_value()) {
    QUARN_TRY(cursor, load_gepa_cursor(*run_workspace, request.run_id));
  }
  using quarn_optimizer_platform::json::finite_or_null;
  using quarn_optimizer_platform::json::optional_number;
  using quarn_optimizer_platform::json::optional_text;

  Json document = Json::object();
  document["run"] = std::move(run);
  document["run_id"] = request.run_id;
  document["status"] = std::string(project_request_status(request.status));
  auto queue = [](Json items) {
    // Counted before the items are moved into the document. A value that is no array counts 0 yet
    // is still shown as it is.
    const std::size_t count = items.is_array() ? items.size() : 0;
    return Json{{"count", count}, {"items", std::move(items)}};
  };
  if (!cursor.has_value()) {
    // The best candidate, the cost and the usage are the figures the request itself carries, so
    // they can be filled in without a cursor.
    document["best_candidate_id"] = optional_text(request.best_candidate_id);
    document["candidate_count"] = 0;
    document["cost_usd"] = optional_number(request.cost_usd);
    document["cursor"] = nullptr;
    // With no engine summary to prefer, a failed run shows its request's error here and other runs
    // show null.
    document["error_summary"] = failed_request_error(request, Json(nullptr));
    document["generation"] = 0;
    document["heldout_candidate_index"] = 0;
    document["metadata"] = nullptr;
    document["pending"] = {{"effect_id", nullptr}, {"job_id", nullptr}, {"reservation_ids", Json::array()}};
    document["phase"] = nullptr;
    document["pipeline"] = nullptr;
    document["proposal_index"] = 0;
    // The same four names as in the shape with a cursor, each with count 0, so a client can read
    // the queues without asking which shape it got.
    document["queues"] = {{"evaluate", queue(Json::array())},
                          {"proposal", queue(Json::array())},
                          {"propose", queue(Json::array())},
                          {"rollout", queue(Json::array())}};
    document["rollout_count"] = 0;
    document["state_history"] = Json::array();
    document["state_history_count"] = 0;
    document["terminal_summary"] = nullptr;
    document["usage"] = request.usage;
    return document;
  }
  const auto& state = *cursor;
  // Turned into JSON once and used twice: lane_queue looks its lists up here, and the whole is
  // then moved into the document. The move has to stay after the queues are built, or they would
  // come out empty.
  Json pipeline = state.pipeline_state.to_json();
  auto lane_queue = [&](const char* key) {
    const auto found = pipeline.find(key);
    // A lane the pipeline state does not name is shown as an empty queue.
    return queue(found == pipeline.end() ? Json::array() : *found);
  };
  document["active_evaluation"] = state.active_evaluation;
  document["best_candidate_id"] = optional_text(state.best_candidate_id);
  document["candidate_count"] = state.candidates.is_array() ? state.candidates.size() : 0;
  document["checkpoint_sequence"] = state.checkpoint_sequence;
  document["cost_usd"] = finite_or_null(state.cost_usd);
  // A separate JSON copy, so shortening its lists below leaves `state` whole for the counts taken
  // later.
  Json cursor_json = state.to_json();
  // The cursor repeats both lists, so they are cut here as well as in the fields of their own;
  // otherwise the document would still grow with the run.
  for (const char* name : {"state_history", "usage_ledger"}) {
    if (const auto found = cursor_json.find(name); found != cursor_json.end()) {
      *found = list_tail(*found);
    }
  }
  document["cursor"] = std::move(cursor_json);
  // The cursor's error_summary wins; the request's error fills in when the cursor holds none and
  // the run has failed.
  document["error_summary"] = failed_request_error(request, state.error_summary);
  document["generation"] = state.generation;
  document["heldout_candidate_index"] = state.heldout_candidate_index;
  document["metadata"] = state.metadata;
  document["pending"] = {{"effect_id", optional_text(state.pending_effect_id)},
                         {"job_id", optional_text(state.pending_job_id)},
                         {"reservation_ids", state.pending_reservation_ids},
                         {"rollout_task_id", optional_text(state.rollout_task_id)}};
  document["phase"] = std::string(planner::as_str(state.phase));
  // The proposal queue is a field of the cursor itself, while the other three are looked up in the
  // pipeline state.
  document["queues"] = {{"evaluate", lane_queue("evaluate_queue")},
                        {"proposal", queue(state.proposal_queue)},
                        {"propose", lane_queue("propose_queue")},
                        {"rollout", lane_queue("rollout_queue")}};
  document["pipeline"] = std::move(pipeline);
  document["proposal_index"] = state.proposal_index;
  document["rollout_count"] = state.rollout_count;
  // The tail goes with the whole count: a history of 300 steps shows the last 50 here and 300 in
  // state_history_count.
  document["state_history"] = list_tail(state.state_history);
  document["state_history_count"] = list_count(state.state_history);
  document["terminal_summary"] = state.terminal_summary;
  document["usage"] = state.usage;
  document["usage_ledger"] = list_tail(state.usage_ledger);
  document["usage_ledger_count"] = list_count(state.usage_ledger);
  return document;
}

namespace {

// The stored statuses that project to a public one: "failed" stands for
// every status but the other five's; a text that is no public status keeps
// nothing.
workspace::RunRequestListing listing_for_status(std::string_view public_status) {
  workspace::RunRequestListing listing;
  // Set before the text is compared, so an unknown status leaves the filter on with an empty list
  // instead of listing every run.
  listing.filter_status = true;
  if (public_status == "queued") {
    listing.statuses = {"queued"};
  } else if (public_status == "running") {
    // A leased request already shows as running to clients, so both stored statuses are asked for.
    listing.statuses = {"leased", "running"};
  } else if (public_status == "paused") {
    listing.statuses = {"paused"};
  } else if (public_status == "succeeded") {
    listing.statuses = {"completed"};
  } else if (public_status == "cancelled") {
    listing.statuses = {"cancelled"};
  } else if (public_status == "failed") {
    // With other_statuses set, the list names what to leave out: a stored "completed" is dropped,
    // and a status not listed here is kept.
    listing.statuses = {"queued", "leased", "running", "paused", "completed", "cancelled"};
    listing.other_statuses = true;
  }
  return listing;
}

}  // namespace

// Expired leases are returned to the queue before the page is read, so the status filter judges
// those runs by the status they now have. One run that cannot be projected fails the whole page.
Result<Json> list_runs(const std::string& db_path, const QueryMap& query) {
  QUARN_TRY(auto store, WorkspaceStore::open(db_path));
  // Points into `query`, or is null when the parameter was not given; the texts are copied into
  // the listing below.
  auto parameter = [&](const char* name) -> const std::string* {
    const auto found = query.find(name);
    return found == query.end() ? nullptr : &found->second;
  };
  workspace::RunRequestListing listing;
  if (const std::string* status = parameter("status")) listing = listing_for_status(*status);
  if (const std::string* since = parameter("since")) listing.since = *since;
  if (const std::string* until = parameter("until")) listing.until = *until;
  // The filters, the order and the page are the index's: only the page's
  // rows are read, and only they are projected (which opens each one's own
  // workspace), so a page costs the same however many runs the workspace
  // holds.
  QUARN_CHECK(workspace::recover_expired_run_requests(store));
  const PageRequest page = page_request(query);
  // One row more than the page is asked for, which saves counting the runs: with limit 50, a 51st
  // row means that another page follows, and 50 rows or fewer mean that this is the last.
  QUARN_TRY(const auto requests,
            workspace::run_request_page(store, listing, page.offset, page.limit + 1));
  std::vector<Json> items;
  items.reserve(requests.size());
  for (std::size_t index = 0; index < requests.size(); ++index) {
    // The row past the page only tells that more follow.
    if (index == page.limit) {
      // A null is enough, since page_from_read looks at the number of items and cuts this one off;
      // projecting the run would open its workspace for nothing.
      items.push_back(nullptr);
      break;
    }
    QUARN_TRY(auto run, project_run(store, requests[index]));
    items.push_back(std::move(run));
  }
  // Gets the same PageRequest the rows were read with, so the next cursor is this page's offset
  // plus its limit.
  return page_from_read(std::move(items), page);
}

Result<Json> run_state_document(const std::string& db_path, std::string_view run_id) {
  QUARN_TRY(auto found, find_run(db_path, run_id));
  return project_run_state(found.store, found.request);
}

// Pages through the whole history, of which the state document shows just the latest entries.
Result<Json> run_state_history_page(const std::string& db_path, std::string_view run_id,
                                    const QueryMap& query) {
  // The return type has to be spelled out: without it the lambda would return a copy, and the
  // reference cursor_list_page holds would refer to a value already gone.
  return cursor_list_page(db_path, run_id, query, [](const planner::GepaCursor& cursor)
                                                      -> const Json& { return cursor.state_history; });
}

// The ledger's counterpart of the history page, with the same cursor and limit rules; a run that
// has no cursor yet gets an empty list.
Result<Json> run_usage_ledger_page(const std::string& db_path, std::string_view run_id,
                                   const QueryMap& query) {
  return cursor_list_page(db_path, run_id, query, [](const planner::GepaCursor& cursor)
                                                      -> const Json& { return cursor.usage_ledger; });
}

// Needs only the request: the service store is opened to find it, and the projection is given
// nothing else.
Result<Json> run_stats_document(const std::string& db_path, std::string_view run_id) {
  QUARN_TRY(auto found, find_run(db_path, run_id));
  return project_run_transition_stats(found.request);
}

// Unlike the history and timing routes, which answer an empty list, a run without its own
// workspace is reported as not found here.
Result<Json> run_limits_document(const std::string& db_path, std::string_view run_id) {
  QUARN_TRY(auto found, find_run(db_path, run_id));
  QUARN_TRY(const auto run_config,
            workspace::run_request_config(found.store, found.request.request_id));
  QUARN_TRY(auto run_workspace, run_workspace_store(found.request));
  if (!run_workspace.has_value()) return run_not_found(run_id);
  // At most the latest 500 events go into this answer; run_limit_events_page serves them all.
  return run_limits_view(*run_workspace, run_config, found.request, kLimitEventsInLimitsAnswer);
}

Result<Json> run_limit_events_page(const std::string& db_path, std::string_view run_id,
                                   const QueryMap& query) {
  QUARN_TRY(auto found, find_run(db_path, run_id));
  QUARN_TRY(const auto run_config,
            workspace::run_request_config(found.store, found.request.request_id));
  QUARN_TRY(auto run_workspace, run_workspace_store(found.request));
  if (!run_workspace.has_value()) return run_not_found(run_id);
  // The snapshot is taken anew for each page, so events added between two requests show up in the
  // later page's count.
  QUARN_TRY(const auto snapshot,
            project_gepa_limit_snapshot_for_config(*run_workspace, run_config, real_clock(),
                                                   load_gepa_cursor_counts_from_workspace));
  const PageWindow window = page_window(snapshot.events.size(), query);
  Json items = Json::array();
  for (std::uint64_t index = window.begin; index < window.end; ++index) {
    // Only the events of the page are turned into JSON, though the snapshot holds every one.
    items.push_back(snapshot.events[index].to_json());
  }
  Json page = Json::object();
  // The count of all events, not of those on this page.
  page["count"] = snapshot.events.size();
  page["items"] = std::move(items);
  page["next_cursor"] = window.next_cursor;
  return page;
}

// Looks the run up with ExistingOnly, so asking for events goes through open_existing and not
// through the opening that creates a store.
Result<Json> run_events_page(const std::string& db_path, std::string_view run_id,
                             const QueryMap& query) {
  QUARN_TRY(auto found, find_run(db_path, run_id, Open::ExistingOnly));
  QUARN_TRY(const auto events, project_run_events(found.request));
  // The events are gathered first; the query goes along to run_events_document, which makes the
  // page from them.
  return run_events_document(run_id, events, query);
}

Result<Json> run_timings(const std::string& db_path, std::string_view run_id) {
  QUARN_TRY(auto found, find_run(db_path, run_id));
  QUARN_TRY(auto run_workspace, run_workspace_store(found.request));
  // Stays empty when the run has no workspace yet, and the caller still gets a timings document,
  // not an error.
  std::vector<quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord> records;
  if (run_workspace.has_value()) {
    QUARN_TRY(records, workspace::WorkspaceView(*run_workspace).run_phase_timing_records(run_id));
  }
  return run_timings_document(run_id, records);
}

namespace {

// Besides the records it hands back the run id as the request holds it, through `request_run_id`,
// which candidate_list_page needs even when there are no records.
Result<std::vector<Json>> stored_candidates(const std::string& db_path, std::string_view run_id,
                                            std::string& request_run_id) {
  QUARN_TRY(auto found, find_run(db_path, run_id));
  // Set before the workspace is opened, so it is filled on the early return for a run without one
  // as well.
  request_run_id = found.request.run_id;
  QUARN_TRY(auto run_workspace, run_workspace_store(found.request));
  if (!run_workspace.has_value()) return std::vector<Json>();
  return workspace::WorkspaceView(*run_workspace).candidate_records(found.request.run_id);
}

// The run id of the run's request and the run's own workspace, none when it
// has no workspace yet.
struct RunWorkspace {
  std::string run_id;
  std::optional<WorkspaceStore> store;
};

// Keeps just the run id and the run's own workspace; the service store is closed with `found` on
// return, so callers cannot read the configuration through the result. A missing workspace is no
// error here, and each caller decides what it means.
Result<RunWorkspace> open_run_workspace(const std::string& db_path, std::string_view run_id) {
  QUARN_TRY(auto found, find_run(db_path, run_id));
  RunWorkspace out;
  out.run_id = found.request.run_id;
  QUARN_TRY(out.store, run_workspace_store(found.request));
  return out;
}

}  // namespace

Result<Json> list_candidates(const std::string& db_path, std::string_view run_id,
                             const QueryMap& query) {
  std::string request_run_id;
  QUARN_TRY(const auto records, stored_candidates(db_path, run_id, request_run_id));
  // `request_run_id` is filled by the call above, so the two lines cannot change places.
  return candidate_list_page(request_run_id, records, query);
}

// Reads the single record by its id instead of going through the run's whole candidate list.
Result<Json> candidate_document(const std::string& db_path, std::string_view run_id,
                                std::string_view candidate_id) {
  QUARN_TRY(auto run, open_run_workspace(db_path, run_id));
  // A missing candidate looks like a missing run to the client.
  if (!run.store.has_value()) return run_not_found(run_id);
  QUARN_TRY(auto record,
            workspace::WorkspaceView(*run.store).candidate_record(run.run_id, candidate_id));
  if (!record.has_value()) return run_not_found(run_id);
  Json candidate = project_candidate(run.run_id, *record);
  // The id in the projected document has to be the one asked for; a projection without a text id
  // reads as empty here and is answered as not found.
  if (detail::text_member(candidate, "candidate_id") != candidate_id) return run_not_found(run_id);
  return candidate;
}

// A run without a workspace gives an empty page, as does a candidate without rollouts or one that
// does not exist; only an unknown run is an error.
Result<Json> list_rollouts(const std::string& db_path, std::string_view run_id,
                           std::string_view candidate_id, const QueryMap& query) {
  QUARN_TRY(auto run, open_run_workspace(db_path, run_id));
  std::vector<quarn_optimizer_platform::rollouts::RolloutRecord> records;
  if (run.store.has_value()) {
    // The candidate's rows come by its index; the page's order is by the
    // task ids their records hold, so it is cut from them here.
    QUARN_TRY(records, workspace::WorkspaceView(*run.store)
                           .candidate_rollout_records(run.run_id, candidate_id));
  }
  // Sorts by task id before cutting, so all the candidate's records are read for every page.
  return rollout_list_page(records, candidate_id, query);
}

Result<Json> rollout_document(const std::string& db_path, std::string_view run_id,
                              std::string_view rollout_id, const QueryMap& query) {
  const auto include = query.find("include");
  // The value must be exactly "trajectory"; anything else leaves the trajectory out without an
  // error.
  const bool with_trajectory = include != query.end() && include->second == "trajectory";
  QUARN_TRY(auto run, open_run_workspace(db_path, run_id));
  if (!run.store.has_value()) return run_not_found(run_id);
  const workspace::WorkspaceView view(*run.store);
  // Kept in a local for the rest of the function, because `record` points into it.
  QUARN_TRY(const auto records, view.rollout_records_with_id(run.run_id, rollout_id));
  const auto* record = find_rollout(records, rollout_id);
  if (record == nullptr) return run_not_found(run_id);
  // None is shown as null, meaning that the trajectory was not asked for. When it was, a rollout
  // without events shows an empty array, so the two can be told apart.
  std::optional<Json> trajectory;
  if (with_trajectory) {
    // The events are read only on request, which keeps the plain rollout answer from loading a
    // whole trajectory.
    QUARN_TRY(const auto events, view.rollout_event_records_for_rollout(run_id, rollout_id));
    trajectory = Json::array();
    for (const auto& event : events) trajectory->push_back(event.to_json());
  }
  return project_rollout(*record, trajectory);
}

// Serves both seed reward routes: without a candidate id it covers the run, and with one
// seed_reward_page is given the id to narrow the rows.
Result<Json> list_candidate_seed_rewards(const std::string& db_path, std::string_view run_id,
                                         const std::optional<std::string>& candidate_id,
                                         const QueryMap& query) {
  QUARN_TRY(auto found, find_run(db_path, run_id));
  QUARN_TRY(auto run_workspace, run_workspace_store(found.request));
  std::vector<Json> rows;
  if (run_workspace.has_value()) {
    // The rows of the whole run are read in either case; the candidate and the page are applied
    // afterwards.
    QUARN_TRY(rows, workspace::WorkspaceView(*run_workspace).candidate_seed_reward_records(run_id));
  }
  return seed_reward_page(std::move(rows), candidate_id, query);
}

Result<Json> campaign_usage_document(const std::string& db_path, std::string_view campaign_id) {
  QUARN_TRY(auto store, WorkspaceStore::open(db_path));
  return workspace::campaign_usage(store.connection(), campaign_id);
}

// Finds the feed in one of two places: through the run's request when the service store has one,
// otherwise through the index under `gepa_home`, which also covers runs the service did not queue.
// Both ways end in the same optimizer_event_page call.
Result<Json> optimizer_events_document(const std::string& db_path, std::string_view run_id,
                                       const QueryMap& query, const fs::path& gepa_home) {
  QUARN_TRY(auto store, WorkspaceStore::open_existing(db_path));
  QUARN_TRY(const auto request, workspace::run_request_by_run_id(store, run_id));
  // The parameters are read before the run is located: a bad value wins
  // over a run that cannot be found.
  QUARN_TRY(const auto after_sequence, strict_query_u64(query, "after_sequence", 0));
  QUARN_TRY(const auto limit, strict_query_u64(query, "limit", kDefaultOptimizerEventLimit));
  fs::path feed_path;
  bool terminal = false;
  // A request in the store takes precedence; the index is not looked at then, even if it names the
  // run too.
  if (request.has_value()) {
    feed_path = quarn_optimizer_platform::events::optimizer_event_feed_path_for(
        event_feed_path_for_request(*request));
    // For a run known to the service the request's status says whether it is over; its manifest is
    // not opened.
    terminal = is_terminal_public_status(project_request_status(request->status));
  } else {
    QUARN_TRY(const auto indexed, find_indexed_run(gepa_home, run_id));
    if (!indexed.has_value()) return run_not_found(run_id);
    feed_path = quarn_optimizer_platform::events::optimizer_event_feed_path_for(indexed->event_feed_path);
    // An indexed run has no request to ask, so its result manifest decides, and one without a
    // manifest counts as still going.
    QUARN_TRY(terminal, indexed_run_is_terminal(indexed->run_dir));
  }
  return optimizer_event_page(feed_path, run_id, after_sequence, limit, terminal);
}

// Tries three sources in turn: the path recorded with the request, a file of that name in the run
// directory, then the artifact references in the run's workspace. Every path goes through
// confine_artifact_path before it is opened. A file not found or too large is no error but is
// marked in the result, with `missing` or `refused_bytes`, and the caller makes the answer from
// that.
Result<ArtifactFile> artifact_file(const std::string& db_path, std::string_view run_id,
                                   std::string_view name, std::uint64_t max_bytes) {
  QUARN_TRY(auto found, find_run(db_path, run_id));
  const fs::path run_dir(found.request.run_dir);
  const auto& file_system = quarn_optimizer_platform::files::real_file_system();

  // The confined path is what gets opened; `recorded` keeps the path as it was written down and
  // serves only to tell the content type.
  std::optional<fs::path> served;
  std::string recorded;
  if (auto well_known = well_known_artifact_path(found.request, name)) {
    auto confined = confine_artifact_path(run_dir, *well_known);
    // A recorded file that is gone is not an error: the references are
    // searched instead.
    if (confined.has_value() && file_system.status(*confined).has_value()) {
      served = std::move(confined);
      recorded = std::move(*well_known);
    }
  }
  // A run that did not succeed records no result paths, yet its run
  // directory holds its manifest and feeds under their own names.
  if (!served.has_value()) {
    if (const auto own_name = well_known_artifact_file_name(name)) {
      const std::string own_path = (run_dir / *own_name).string();
      // The directory is joined with a name from the fixed list, and the result is confined like
      // any other path.
      auto confined = confine_artifact_path(run_dir, own_path);
      if (confined.has_value() && file_system.status(*confined).has_value()) {
        served = std::move(confined);
        recorded = own_path;
      }
    }
  }
  ArtifactFile file;
  if (!served.has_value()) {
    // Opened only when the first two sources gave nothing, so the usual artifact is served without
    // touching the run's workspace.
    QUARN_TRY(auto run_workspace, run_workspace_store(found.request));
    std::optional<std::string> path;
    if (run_workspace.has_value()) {
      QUARN_TRY(const auto refs, workspace::WorkspaceView(*run_workspace).artifact_refs(run_id));
      path = artifact_path_for_name(refs, name);
    }
    // A reference that leads out of the run directory is never served.
    if (path.has_value()) served = confine_artifact_path(run_dir, *path);
    if (!served.has_value()) {
      // Covers a run without a workspace, a name without a reference and a reference that was
      // turned down; the client sees the same answer for all three.
      file.missing = true;
      return file;
    }
    // `path` is certain to hold a value here, because `served` could only have been made from it.
    recorded = std::move(*path);
  }
  QUARN_TRY(const auto size, file_system.size(*served));
  // Refuses by size before reading anything. A file of exactly `max_bytes` is still served, and an
  // unknown size is left to the counting below.
  if (size.has_value() && *size > max_bytes) {
    file.refused_bytes = *size;
    return file;
  }
  // The file may have grown since its size was read: the read stops taking
  // bytes at the bound, and a file found larger is refused all the same.
  std::uint64_t seen = 0;
  QUARN_CHECK(file_system.read_chunks(*served, [&](std::string_view chunk) {
    seen += chunk.size();
    // The total only grows, so once it passes the bound no later chunk is added. With a bound of
    // 10 and two chunks of 6 bytes, the first is kept, the second makes 12 and is not.
    if (seen <= max_bytes) file.bytes.append(chunk);
  }));
  if (seen > max_bytes) {
    // What was collected is only the beginning of the file, so it is dropped and not passed on as
    // if it were whole.
    file.bytes.clear();
    file.refused_bytes = seen;
    return file;
  }
  const std::string final_component = fs::path(recorded).filename().native();
  // The type follows the file's own name, which may differ from the name asked for; the latter is
  // used only when the file name is not valid UTF-8.
  file.content_type = std::string(artifact_content_type(
      quarn_optimizer_platform::text::is_valid_utf8(final_component) ? std::string_view(final_component)
                                                                     : name));
  return file;
}

// Built directly as a 404 because a missing artifact is a normal outcome of artifact_file, not an
// error that result_response could turn into an answer.
HttpResponse artifact_not_found_response(std::string_view run_id, std::string_view name) {
  using quarn_optimizer_platform::text::quoted_literal;
  std::string message =
      fmt::format("run {} has no artifact {}", quoted_literal(run_id), quoted_literal(name));
  // The chart was once also offered under a PNG name; say where it is.
  if (name == "score_chart.png") {
    message += fmt::format("; its score chart is an SVG image, served as {}",
                           quoted_literal(quarn_optimizer_platform::artifacts::kScoreChartFile));
  }
  return error_response(404, "artifact_not_found", message);
}

// Gives both sizes twice, in the message for a reader and as numbers in the details for a program.
HttpResponse artifact_too_large_response(std::string_view name, std::uint64_t bytes,
                                         std::uint64_t max_bytes) {
  return error_response(
      422, "artifact_too_large",
      fmt::format("artifact {} is {} bytes; an artifact answer holds at most {} bytes",
                  quarn_optimizer_platform::text::quoted_literal(name), bytes, max_bytes),
      Json{{"bytes", bytes}, {"max_bytes", max_bytes}});
}

// ---- The handlers of the route table ----

HttpResponse route_list_runs(const RouteRequest& request, GepaServiceRuntime& runtime) {
  // Capturing by reference is fine in these handlers, since answer() calls the lambda and is done
  // with it before it returns.
  return answer([&] { return list_runs(runtime.config.db_path, request.query); });
}

HttpResponse route_campaign_usage(const RouteRequest& request, GepaServiceRuntime& runtime) {
  // No run is looked up: an unknown campaign has an empty usage document.
  auto document = retry_while_busy(
      [&] { return campaign_usage_document(runtime.config.db_path, request.campaign_id); },
      real_clock());
  // Errors go straight to optimizer_error_response here, not through the result_response that the
  // run routes share.
  if (!document.ok()) return optimizer_error_response(document.error());
  return json_response(200, *document);
}

HttpResponse route_run_state(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] { return run_state_document(runtime.config.db_path, request.run_id); });
}

HttpResponse route_run_state_history(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] {
    return run_state_history_page(runtime.config.db_path, request.run_id, request.query);
  });
}

HttpResponse route_run_usage_ledger(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] {
    return run_usage_ledger_page(runtime.config.db_path, request.run_id, request.query);
  });
}

HttpResponse route_run_stats(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] { return run_stats_document(runtime.config.db_path, request.run_id); });
}

HttpResponse route_run_limits(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] { return run_limits_document(runtime.config.db_path, request.run_id); });
}

HttpResponse route_run_limit_events(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] {
    return run_limit_events_page(runtime.config.db_path, request.run_id, request.query);
  });
}

HttpResponse route_run_events(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] { return run_events_page(runtime.config.db_path, request.run_id, request.query); });
}

HttpResponse route_run_timings(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] { return run_timings(runtime.config.db_path, request.run_id); });
}

HttpResponse route_list_candidates(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] { return list_candidates(runtime.config.db_path, request.run_id, request.query); });
}

HttpResponse route_candidate(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] {
    return candidate_document(runtime.config.db_path, request.run_id, request.candidate_id);
  });
}

HttpResponse route_list_rollouts(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] {
    return list_rollouts(runtime.config.db_path, request.run_id, request.candidate_id, request.query);
  });
}

HttpResponse route_rollout(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] {
    return rollout_document(runtime.config.db_path, request.run_id, request.rollout_id, request.query);
  });
}

HttpResponse route_run_seed_rewards(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] {
    // No candidate id, so the rows of all the run's candidates are paged.
    return list_candidate_seed_rewards(runtime.config.db_path, request.run_id, std::nullopt,
                                       request.query);
  });
}

HttpResponse route_candidate_seed_rewards(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] {
    // The candidate id comes from the route, not from the query, which still carries the paging
    // parameters.
    return list_candidate_seed_rewards(runtime.config.db_path, request.run_id, request.candidate_id,
                                       request.query);
  });
}

HttpResponse route_optimizer_events(const RouteRequest& request, GepaServiceRuntime& runtime) {
  return answer([&] {
    // The GEPA home is looked up within the lambda, so each attempt asks for it again.
    return optimizer_events_document(runtime.config.db_path, request.run_id, request.query,
                                     engine::gepa_home_dir());
  });
}

// The one handler here that answers raw bytes, so it cannot use answer(). The file leaves the
// retried lambda through a captured variable, and the lambda's JSON result only says whether the
// read worked.
HttpResponse route_artifact(const RouteRequest& request, GepaServiceRuntime& runtime) {
  std::optional<ArtifactFile> file;
  auto outcome = retry_while_busy(
      [&]() -> Result<Json> {
        // No bound is passed, so artifact_file's default applies; the limit named in the refusal
        // below has to stay equal to it.
        QUARN_TRY(auto read, artifact_file(runtime.config.db_path, request.run_id, request.name));
        // Set only once the whole read has succeeded, so an attempt that found the workspace busy
        // leaves nothing behind.
        file = std::move(read);
        return Json(nullptr);
      },
      real_clock());
  // Past this check `file` is set, because the lambda returns a value only after filling it; the
  // dereferences below depend on that.
  if (!outcome.ok()) return result_response(std::move(outcome));
  if (file->missing) return artifact_not_found_response(request.run_id, request.name);
  if (file->refused_bytes.has_value()) {
    return artifact_too_large_response(request.name, *file->refused_bytes, kMaxArtifactBytes);
  }
  // Reached only when the file was neither missing nor refused, so its type and bytes are complete
  // and can be moved out.
  return HttpResponse{200, std::move(file->content_type), std::move(file->bytes)};
}

}  // namespace quarn_gepa::service
