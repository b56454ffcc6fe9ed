#pragma once

// The service's read side: every document a GET route answers about a run,
// computed afresh from the service workspace, the run's own workspace, its
// transition log and its feeds. Nothing here writes a record of its own.
//
// The projections are plain functions over what was read (records, rows,
// lines), so each is tested without a service; the route handlers that read
// and answer stand beside them.

#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/service/http.hpp"
#include "platform/artifacts.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/config/run_config.hpp"
#include "platform/fsm.hpp"
#include "platform/rollouts.hpp"
#include "platform/runtime_records.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_gepa::service {

// ---- Paging and text order ----

// One optional leading "+", then one or more ASCII digits, within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// The page document {items, next_cursor} of an ordered list: `limit`
// (default 50, 0 read as 1, at most 200) and `cursor` (an offset, default 0).
Json paginate(std::vector<Json> items, const QueryMap& query);
// The same rule as positions in a list of `count` items: the page holds
// [begin, end); `next_cursor` is the next offset as text, or null. For a list
// whose items are costly to build, only the page's are then built.
struct PageWindow {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  Json next_cursor;
};
PageWindow page_window(std::uint64_t count, const QueryMap& query);
// The same rule for a list read page by page from the store: the offset and
// limit the query asks for, and the page document of the items read from
// that offset, at most limit + 1 of them (one past the limit only tells that
// more follow).
struct PageRequest {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};
PageRequest page_request(const QueryMap& query);
Json page_from_read(std::vector<Json> items, const PageRequest& page);

// ---- Run configuration document ----

// {env_var, resolver: "env"}; "OPENAI_API_KEY" when no name is given. Names
// the variable only: the environment is never read.
Json credential_projection(const std::optional<std::string>& env_var);

// The public view of a stored run configuration, shaped like a run request.
Json project_run_config(const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
                        bool manual_step);

// ---- Timings ----

Json project_timing_record(const quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord& record);
// The nine-key summary of proposer rounds and rollout batches.
Json timing_summary_from_records(
    const std::vector<quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord>& records);
// {run_id, summary, timings}.
Json run_timings_document(
    std::string_view run_id,
    const std::vector<quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord>& records);

// ---- Duration statistics and the transition statistics document ----

// Nearest-rank percentile over the IEEE total order (the median at 0.5);
// none for an empty list.
std::optional<double> percentile(const std::vector<double>& values, double q);
// {count, max, min, p50, p95, total}.
Json duration_summary(const std::vector<double>& values);
// Seconds between a row entering `start_state` and the next row of the same
// entity entering one of `end_states`, entities in bytewise id order.
std::vector<double> state_spans(const std::vector<quarn_optimizer_platform::fsm::TransitionRow>& rows,
                                std::string_view entity_type, std::string_view start_state,
                                const std::vector<std::string_view>& end_states,
                                bool parented_only);

// The statistics document of a run from the rows of its transition log;
// `log_exists` says whether the log file was there.
Json transition_stats_document(const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request,
                               const std::vector<quarn_optimizer_platform::fsm::TransitionRow>& rows,
                               bool log_exists);
// Reads "transitions.sqlite" of the request's run directory (none is no error).
Result<Json> project_run_transition_stats(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// ---- Run events ----

struct ProjectedRunEvent {
  std::uint64_t seq = 0;
  std::string ts;
  std::string kind;
  Json payload;
  std::string lane;

  // {kind, lane, payload, seq, ts}.
  Json to_json() const;
  friend bool operator==(const ProjectedRunEvent&, const ProjectedRunEvent&) = default;
};

// The most events one projection keeps: the newest ones.
inline constexpr std::size_t kMaxProjectedRunEvents = 50'000;

// The value with every member whose normalized key names a path or a
// directory removed, at every depth.
Json scrub_event_payload(const Json& value);
// The public kind of a feed line's normalized type (and `fields`); none when
// the line is not shown.
std::optional<std::string_view> public_event_kind(std::string_view normalized_type,
                                                  const Json& fields);
// The projection of a feed's text. A last line without its line end that
// does not parse is one the engine is still writing: it is left for a later
// read instead of failing this one.
Result<std::vector<ProjectedRunEvent>> project_run_event_text(std::string_view text,
                                                              const std::filesystem::path& feed_path);
// The run's event feed projected; a feed that is not there gives no events.
Result<std::vector<ProjectedRunEvent>> project_run_events(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);
// Reads what was appended to the run's feed into the projection kept of it,
// when one is kept (nothing is read otherwise), so that the next reader (a
// new stream) takes in only what came after: called after each step of the
// run, whose lines are few.
void read_on_kept_run_events(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);
// How many of the events the kept projections hold carry their payload:
// none, the payloads stay in the feeds (see project_kept_feed).
std::size_t kept_run_events_with_payloads();
// The whole feed lines the kept projections have read in this process: a
// reader that reads on from what is kept adds the lines appended since, one
// that reads a feed whole adds all of its lines.
std::uint64_t kept_run_feed_lines_read();
// Lets go of the projection kept of the run's feed: its next reader reads
// the feed whole again. (A run's end keeps it: its last readers read on.)
void forget_kept_run_events(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// Follows one run's event feed for a reader that comes back to it (a
// WebSocket stream, the manual step): each call answers what a projection of
// the whole feed gives at that moment, reading only the lines appended since
// the last call while the feed still holds the lines read before (the same
// file, not cut back) and none of them can be answered again. One thread at
// a time.
class RunEventFollower {
 public:
  // The events the reader asks for; every event when empty.
  using Watched = std::function<bool(const ProjectedRunEvent&)>;
  explicit RunEventFollower(Watched watched = {}) : watched_(std::move(watched)) {}

  struct Answer {
    // The watched events of the feed's projection whose seq is above
    // `after`, in feed order.
    std::vector<ProjectedRunEvent> events;
    // The seq of the projection's first and last event; none when it is empty.
    std::optional<std::uint64_t> first_seq;
    std::optional<std::uint64_t> last_seq;
  };
  Result<Answer> events_after(const std::filesystem::path& feed_path, std::uint64_t after);
  // The same answer for a follower that has read nothing yet, taken from
  // the projection this process keeps of the feed (read on from where its
  // last reader left it) instead of a reading of the whole feed: a new
  // reader of a long run's feed costs what one of a short run's does. The
  // follower then goes on from where that projection ends.
  Result<Answer> first_events_after(const std::filesystem::path& feed_path, std::uint64_t after);
  // Whether the follower has read no whole line of a feed yet.
  bool fresh() const { return offset_ == 0; }

 private:
  bool watches(const ProjectedRunEvent& event) const { return !watched_ || watched_(event); }

  Watched watched_;
  // What the whole lines read so far stand for: where they end, the last of
  // them (its line end included), the file, how many events they gave, the
  // seqs of the newest of those (as many as a projection keeps) and the
  // highest seq of a watched one.
  std::uint64_t offset_ = 0;
  std::string last_line_;
  // The feed's first bytes as read (a few KiB of whole lines):
  // a feed cut back and written again in place, ending in the same line at
  // the same offset, differs here.
  std::string head_;
  quarn_optimizer_platform::files::FileStamp stamp_;
  std::uint64_t kept_ = 0;
  std::deque<std::uint64_t> newest_seqs_;
  std::optional<std::uint64_t> highest_watched_seq_;
};

// The follower the last reader of the feed kept in this process, taken out
// for one reader at a time; a new one when none is kept.
RunEventFollower take_run_event_follower(const std::filesystem::path& feed_path);
void keep_run_event_follower(const std::filesystem::path& feed_path, RunEventFollower follower);

// {events, run_id}: the events of `lane` when the query names one, unpaged.
Json run_events_document(std::string_view run_id, const std::vector<ProjectedRunEvent>& events,
                         const QueryMap& query);

// ---- Candidates and seed rewards ----

// Rows of score entries ({task_id, example_id, reward}) for one group.
std::vector<Json> seed_reward_rows_from_score_values(const Json& entries, std::string_view group);
// The record's per-seed rows grouped by stage group, from its sensor frames,
// else its score lists.
Json candidate_seed_rewards_from_value(const Json& record);
// The public candidate document of one stored candidate record.
Json project_candidate(std::string_view run_id, const Json& record);

struct CandidateSort {
  enum class Key { CandidateId, Generation, TrainScore, HeldoutScore };
  Key key = Key::CandidateId;
  bool descending = false;
};
// The query's `sort` ("candidate_id" when absent); an unknown key is the
// configuration error naming the whole value.
Result<CandidateSort> candidate_sort_from_query(const QueryMap& query);
// Stable: candidates that compare equal keep their order.
void sort_candidates(std::vector<Json>& candidates, const CandidateSort& sort);
// The filtered, sorted page of a run's candidate records (`accepted`,
// `generation`, `sort`, then `limit` and `cursor`).
Result<Json> candidate_list_page(std::string_view run_id, const std::vector<Json>& records,
                                 const QueryMap& query);
// Every candidate sorted by id, unfiltered and unpaged, for the lookup of one.
std::vector<Json> candidates_by_id(std::string_view run_id, const std::vector<Json>& records);

// The page of stored seed-reward rows of a run (or of one candidate), with
// the `split`, `evaluation_stage`/`stage` and `seed_id`/`task_id` filters.
Json seed_reward_page(std::vector<Json> rows, const std::optional<std::string>& candidate_id,
                      const QueryMap& query);

// ---- Rollouts ----

Json project_rollout(const quarn_optimizer_platform::rollouts::RolloutRecord& record,
                     const std::optional<Json>& trajectory);
// One candidate's rollouts by task id, then stored order, paged.
Json rollout_list_page(const std::vector<quarn_optimizer_platform::rollouts::RolloutRecord>& records,
                       std::string_view candidate_id, const QueryMap& query);
// The record whose record id, or else rollout id, is `rollout_id`.
const quarn_optimizer_platform::rollouts::RolloutRecord* find_rollout(
    const std::vector<quarn_optimizer_platform::rollouts::RolloutRecord>& records,
    std::string_view rollout_id);

// ---- Artifacts ----

// By the name's suffix, case-sensitive: ".json", ".jsonl", ".svg", ".png",
// anything else "application/octet-stream".
std::string_view artifact_content_type(std::string_view file_name);
// The recorded path of a well-known artifact name ("manifest.json",
// "events.jsonl", ...), when the request's row or result records one.
std::optional<std::string> well_known_artifact_path(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request,
    std::string_view name);
// The file a well-known artifact name stands for in the run directory
// ("manifest.json" is "result_manifest.json"); none for another name.
std::optional<std::string_view> well_known_artifact_file_name(std::string_view name);
// The path of the first reference whose final component is `name`.
std::optional<std::string> artifact_path_for_name(
    const std::vector<quarn_optimizer_platform::artifacts::ArtifactRef>& refs,
    std::string_view name);
// Where a recorded artifact path may be read: a relative one resolves
// against the run directory, and a path that leaves the run directory (a
// ".." step, a link pointing out) is refused with none.
std::optional<std::filesystem::path> confine_artifact_path(const std::filesystem::path& run_dir,
                                                           std::string_view recorded_path);

// ---- Optimizer events ----

inline constexpr std::uint64_t kDefaultOptimizerEventLimit = 500;
inline constexpr std::uint64_t kMaxOptimizerEventLimit = 2000;

struct IndexedRun {
  std::string event_feed_path;
  std::string run_dir;
};
// The last entry of the run in a global run index text.
std::optional<IndexedRun> indexed_run_in_text(std::string_view index_text, std::string_view run_id);
// The same, read from "index.jsonl" in the GEPA home (none when not a file).
Result<std::optional<IndexedRun>> find_indexed_run(const std::filesystem::path& gepa_home,
                                                   std::string_view run_id);
// Whether the run directory's result manifest shows a finished run.
Result<bool> indexed_run_is_terminal(const std::filesystem::path& run_dir);
// One page of an optimizer event feed after `after_sequence` (exclusive);
// every line is checked, also past the page. A feed that is not there gives
// an empty page.
Result<Json> optimizer_event_page(const std::filesystem::path& feed_path, std::string_view run_id,
                                  std::uint64_t after_sequence, std::uint64_t limit,
                                  bool terminal);

// ---- Run state ----

// The Run record with the raw cursor and the parts clients watch: pending
// work and the pipeline queues (25 members with a cursor, 21 without). The
// cursor's usage ledger and state history, in the document and in its
// cursor, are their latest entries, with their counts beside them.
Result<Json> project_run_state(quarn_optimizer_platform::workspace::WorkspaceStore& service_store,
                               const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request);

// ---- Route bodies ----
// Each returns the route's document, or an error; a Config error "run not
// found: {id}" when the run has no request (answered 404 by
// `result_response`). The handlers in handlers.hpp answer them.

Result<Json> list_runs(const std::string& db_path, const QueryMap& query);
Result<Json> run_state_document(const std::string& db_path, std::string_view run_id);
Result<Json> run_stats_document(const std::string& db_path, std::string_view run_id);
// Pages (`cursor`, `limit`) of the run cursor's whole state history and
// usage ledger: {count, items, next_cursor}.
Result<Json> run_state_history_page(const std::string& db_path, std::string_view run_id,
                                    const QueryMap& query);
Result<Json> run_usage_ledger_page(const std::string& db_path, std::string_view run_id,
                                   const QueryMap& query);
// The limit snapshot with its latest 500 events and `event_count`.
Result<Json> run_limits_document(const std::string& db_path, std::string_view run_id);
// A page (`cursor`, `limit`) of all the run's limit events: {count, items,
// next_cursor}.
Result<Json> run_limit_events_page(const std::string& db_path, std::string_view run_id,
                                   const QueryMap& query);
Result<Json> run_events_page(const std::string& db_path, std::string_view run_id,
                             const QueryMap& query);
Result<Json> run_timings(const std::string& db_path, std::string_view run_id);
Result<Json> list_candidates(const std::string& db_path, std::string_view run_id,
                             const QueryMap& query);
Result<Json> candidate_document(const std::string& db_path, std::string_view run_id,
                                std::string_view candidate_id);
Result<Json> list_rollouts(const std::string& db_path, std::string_view run_id,
                           std::string_view candidate_id, const QueryMap& query);
Result<Json> rollout_document(const std::string& db_path, std::string_view run_id,
                              std::string_view rollout_id, const QueryMap& query);
Result<Json> list_candidate_seed_rewards(const std::string& db_path, std::string_view run_id,
                                         const std::optional<std::string>& candidate_id,
                                         const QueryMap& query);
Result<Json> campaign_usage_document(const std::string& db_path, std::string_view campaign_id);
// Runs unknown to the service are looked up in the run index of `gepa_home`.
Result<Json> optimizer_events_document(const std::string& db_path, std::string_view run_id,
                                       const QueryMap& query, const std::filesystem::path& gepa_home);

// An artifact answer is held whole in memory by its connection thread, so
// its size is bounded: a run's largest files (its event feed, a score chart)
// stay far below this, and a file that does not is refused by name and size
// rather than read.
inline constexpr std::uint64_t kMaxArtifactBytes = 128ull * 1024 * 1024;

// An artifact's bytes and the content type it is served with; or, for a
// file larger than an answer may hold, its size and no bytes.
struct ArtifactFile {
  std::string content_type;
  std::string bytes;
  std::optional<std::uint64_t> refused_bytes;
  // The run exists but has no artifact of that name.
  bool missing = false;
};
Result<ArtifactFile> artifact_file(const std::string& db_path, std::string_view run_id,
                                   std::string_view name,
                                   std::uint64_t max_bytes = kMaxArtifactBytes);
// 404 "artifact_not_found", naming the run and the artifact.
HttpResponse artifact_not_found_response(std::string_view run_id, std::string_view name);
// 422 "artifact_too_large", naming the artifact, its size and the bound.
HttpResponse artifact_too_large_response(std::string_view name, std::uint64_t bytes,
                                         std::uint64_t max_bytes);

// ---- Busy workspaces ----

// How long a read keeps retrying a database that a writer holds, beyond the
// connection's own busy wait.
inline constexpr std::chrono::milliseconds kBusyReadBudget{10'000};

// True for the SQLite errors that mean "another connection holds the lock".
bool is_busy_error(const OptimizerError& error);

// Runs `read` until it returns anything but a busy error or the budget is
// spent (then its last error is returned), pausing between tries.
Result<Json> retry_while_busy(const std::function<Result<Json>()>& read,
                              const quarn_optimizer_platform::system::Clock& clock,
                              std::chrono::milliseconds budget = kBusyReadBudget);

}  // namespace quarn_gepa::service
