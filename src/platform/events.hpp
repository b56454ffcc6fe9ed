#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk_budget.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/observability.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::events {

inline constexpr std::string_view kEventStreamRecordSchemaVersion = "event_stream_record.v1";
inline constexpr std::string_view kArtifactRootMarker = "{ARTIFACT_ROOT}";

// One event as the writer keeps it and the workspace stores it.
struct EventStreamRecord {
  std::string schema_version;
  std::string event_id;
  std::uint64_t sequence_number = 0;
  std::string event_type;
  std::string message;
  std::string timestamp;
  Json fields;
  Json event;
  // The canonical texts of `event` and `fields` as the writer wrote them in
  // the event feed, so the stream rows need not write them again; empty when
  // unknown (records read back or made elsewhere). Whoever changes `fields`
  // or `event` clears them.
  std::string event_text;
  std::string fields_text;

  // Copies the "fields" member of `event` (null when absent) and derives the id.
  static EventStreamRecord create(std::uint64_t sequence_number, std::string event_type,
                                  std::string message, std::string timestamp, Json event);
  static const record::RecordSpec<EventStreamRecord>& spec();
};

// "event_" and 16 hex digits over the number, type and message only.
std::string event_id_for(std::uint64_t sequence_number, std::string_view event_type,
                         std::string_view message);
// The JSON form with its eight keys in field order.
std::string write_event_stream_record(const EventStreamRecord& record);
Json to_json(const EventStreamRecord& record);
Result<EventStreamRecord> read_event_stream_record(std::string_view text);

// "events.jsonl" -> "events.optimizer.jsonl"; a name without the suffix keeps it whole.
std::filesystem::path optimizer_event_feed_path_for(const std::filesystem::path& path);

// Records of an existing event feed, blank lines skipped.
Result<std::vector<EventStreamRecord>> read_existing_records(const std::filesystem::path& path);

// What has been read back of a feed, handed from one opening of the feed to
// the next (the service's steps of one run), so that the next reads only the
// lines appended since. It stands for the feed's first `offset` bytes, which
// end with a line end; an empty one stands for nothing read.
struct FeedReadBack {
  std::vector<EventStreamRecord> records;
  std::uint64_t offset = 0;
  // The bytes of the last line read, its line end included, and the file they
  // were read from: a feed that no longer holds them just before `offset`
  // was cut back or put in place anew, and is read again from its start.
  std::string last_line;
  files::FileStamp stamp;
  // How many of the records read last were taken from what that reading was
  // handed (0 when it read the whole feed).
  std::size_t continued = 0;
};

// The records of an existing feed as `read_existing_records` gives them, the
// first ones taken from `carried` when the feed still begins with what it
// stands for. `carried` becomes the position after the feed's whole lines,
// without records, and `whole_records` how many of the records those lines
// give (a last line without its line end is read, but not counted as read;
// with `unterminated`, it is left unread and its byte count stored there).
Result<std::vector<EventStreamRecord>> read_records_continuing(
    const std::filesystem::path& path, FeedReadBack& carried, std::size_t& whole_records,
    const files::FileSystem& file_system = files::real_file_system(),
    std::uint64_t* unterminated = nullptr);

// What the writer reaches of the world: time stamps, the terminal switch, files.
struct EventWriterContext {
  const system::Clock* clock = &system::real_clock();
  const system::Environment* environment = &system::real_environment();
  const files::FileSystem* file_system = &files::real_file_system();
};

// The events stored durably elsewhere after the given sequence number, in
// sequence order: those a step committed before it appended their lines.
using CommittedEventsAfter =
    std::function<Result<std::vector<EventStreamRecord>>(std::uint64_t sequence_number)>;

// Appends a run's events to its event feed and optimizer event feed; each
// emitted event is on disk before `emit` returns (and synced, unless its
// syncs are held: SyncsHeld). One thread at a time.
class EventWriter {
 public:
  // A resumed feed is read back from what `carried` stands for on. The
  // events `committed_after` gives past the feed's last one are appended
  // first: a kill after their step committed and before their append left
  // the feeds without them, and the resumed run does not repeat that step.
  static Result<EventWriter> open(const std::filesystem::path& path, bool resume,
                                  std::string run_id,
                                  observability::OptimizerAlgorithm algorithm,
                                  EventWriterContext context = {}, FeedReadBack carried = {},
                                  const CommittedEventsAfter& committed_after = {});
  // A writer of a feed that is not to be touched (a run that has ended is
  // answered without a line added): it opens no file, keeps no records and
  // refuses to emit.
  static EventWriter read_only(const std::filesystem::path& path, std::string run_id,
                               observability::OptimizerAlgorithm algorithm,
                               EventWriterContext context = {});

  EventWriter(EventWriter&&) = default;
  EventWriter& operator=(EventWriter&&) = default;

  EventWriter& with_disk_budget(disk_budget::DiskBudget budget);
  void set_lane(std::string lane);

  Status emit(std::string_view event_type, std::string_view message, Json fields);
  // A terminal line that belongs to no stored event (where the run stands,
  // why it stopped): printed when the terminal echo is on, stored nowhere.
  void echo_terminal_line(const std::string& line) const;
  // One event of a batch: the texts are read, the fields taken.
  struct PendingEvent {
    std::string_view event_type;
    std::string_view message;
    Json fields;
  };
  // Emits the events in turn as `emit` would, their lines written to each
  // feed in one append. Events the disk budget refuses are not written, nor
  // those after them; those before them are.
  Status emit_all(std::vector<PendingEvent>& events);
  // While a hold is open, emitted events are kept back and go out together,
  // as one `emit_all`, when it is released: for the events of one step, which
  // need to be on disk before the step's checkpoint is, not one by one. The
  // caller releases the hold before it commits anything that follows from
  // the events, and gets the write's failure there. A hold left without
  // release (on an error path) still writes what it kept; that write's own
  // failure is dropped, as the step is failing already. Holds nest: only the
  // outermost one writes.
  class Hold {
   public:
    explicit Hold(EventWriter& writer);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Status release();
    // Releases the hold with the kept events' records made (and kept by the
    // writer) but their lines not yet written: `commit`, which stores the
    // records with what follows from them, runs first and the lines are
    // appended once it succeeded. A kill between the two leaves a commit
    // whose events the next opening appends from where they were stored
    // (`committed_after`); appended first, a kill before the commit would
    // leave them in the feeds of a step that is then repeated. When `commit`
    // fails the records are dropped and nothing is written.
    Status release_after(const std::function<Status()>& commit);

   private:
    EventWriter* writer_;
    bool released_ = false;
  };
  // While open, emitted events are written and kept at once as ever, but
  // the feeds are synced once for all of them, by the next `flush` or by the
  // release: for a run of events with nothing committed between them, the
  // last of a run's steps. A killed process loses none of the lines either
  // way; only a power cut could, and nothing that follows from them is
  // stored before the sync. A sync held left without release (on an error
  // path) still syncs; that sync's own failure is dropped, as the step is
  // failing already. They nest: only the outermost release syncs.
  class SyncsHeld {
   public:
    explicit SyncsHeld(EventWriter& writer);
    ~SyncsHeld();
    SyncsHeld(const SyncsHeld&) = delete;
    SyncsHeld& operator=(const SyncsHeld&) = delete;
    Status release();

   private:
    EventWriter* writer_;
    bool released_ = false;
  };
  // Nothing is emitted for an empty text.
  Status emit_proposer_delta(std::uint64_t generation, std::string_view channel,
                             std::string_view text);
  Status flush();

  const std::filesystem::path& path() const { return path_; }
  const std::vector<EventStreamRecord>& records() const { return records_; }
  // The kept records, taken out (the writer keeps none after), for freeing
  // them elsewhere once the writer emits no more.
  std::vector<EventStreamRecord> take_records() {
    std::vector<EventStreamRecord> taken = std::move(records_);
    records_.clear();
    read_back_ = FeedReadBack{};
    read_back_records_ = 0;
    return taken;
  }
  const std::string& lane() const { return lane_; }
  // The kept records from `first` to before `end` are stored elsewhere (the
  // workspace's stream): of those that hold their event feed line, the event
  // tree and the fields' text are let go, as the line stands for both (and
  // the fields stay). A long run's kept records so grow by a line and the
  // fields per event, not by the event twice over.
  void shed_stored(std::size_t first, std::size_t end);
  // An event type whose fields are read after its events are stored, and
  // the members of them read then (none named: all of them).
  struct FieldsReadLater {
    std::string_view event_type;
    std::span<const std::string_view> members;
  };
  // The kept records before `end` are stored for good (their commit is
  // behind): their line is let go too, and the fields of those not of a
  // type in `fields_read_later` (of those of such a type, the members not
  // read later), so what a long run keeps of its history is a few texts per
  // event (its type, number, id, message and time), not the event. The feed
  // and the workspace's stream hold the rest; what reads the records later
  // (the feed's normalization) reads such a line from the feed. Records
  // from `first` on are looked at (those before were shed by an earlier
  // call).
  void shed_committed(std::size_t first, std::size_t end,
                      std::span<const FieldsReadLater> fields_read_later);
  // What this writer read back of its feed when it was opened, for the next
  // opening of the same feed; the kept records go with it, so the writer
  // keeps none after. Empty when the kept records were taken before.
  FeedReadBack take_read_back();
  // How many of the kept records the opening took from what it was handed.
  std::size_t continued_records() const { return read_back_.continued; }

 private:
  EventWriter() = default;

  std::filesystem::path path_;
  std::unique_ptr<files::AppendFile> event_file_;
  std::filesystem::path optimizer_path_;
  std::unique_ptr<files::AppendFile> optimizer_file_;
  std::vector<EventStreamRecord> records_;
  // The next event's number: past every number the feed and the stored
  // stream hold when opened, and past every event emitted since.
  std::uint64_t next_sequence_ = 1;
  std::string run_id_;
  std::string lane_ = "run";
  std::optional<disk_budget::DiskBudget> disk_budget_;
  observability::OptimizerAlgorithm algorithm_ = observability::OptimizerAlgorithm::Gepa;
  EventWriterContext context_;
  // Events kept back by the open holds, with their texts owned.
  struct HeldEvent {
    std::string event_type;
    std::string message;
    Json fields;
  };
  std::vector<HeldEvent> held_;
  int hold_depth_ = 0;
  // The open SyncsHeld, and whether lines were appended since the feeds were
  // last synced.
  int syncs_held_ = 0;
  bool unsynced_ = false;
  // What the opening read back: the first records of `records_` and the
  // position after them.
  FeedReadBack read_back_;
  std::size_t read_back_records_ = 0;
  // One event as `emit` writes it: its record, whose `event_text` is its
  // event feed line without the line end, and its optimizer feed line.
  struct Composed {
    EventStreamRecord record;
    std::string optimizer_text;
  };
  // The events' records and lines, the disk budget checked before each one
  // as if those before it were already written; the refusal that stopped
  // them, if one did.
  std::optional<OptimizerError> compose(std::vector<PendingEvent>& events,
                                        std::vector<Composed>& composed);
  // Every event's lines in one append to each feed.
  Status append_lines(const std::vector<Composed>& composed);
  // The records kept after their lines were written (echoed when asked).
  void keep_written(std::vector<Composed>& composed);
  std::vector<PendingEvent> take_held(std::vector<HeldEvent>& held);
  Status write_held();
  Status append_committed(const CommittedEventsAfter& committed_after);
  // The optimizer feed's lines of the kept records numbered past
  // `sequence_number`, appended to it alone.
  Status append_optimizer_lines_after(std::uint64_t sequence_number);
  std::string optimizer_line_of(const EventStreamRecord& record,
                                std::string_view fields_text) const;
  Status commit_then_write_held(const std::function<Status()>& commit);
};

// ---- Normalization, comparison, replay ----

// Drops "ts" and "at" at every depth, replaces the root text inside text
// values by "{ARTIFACT_ROOT}" and passes every object through the generic
// cache normalization.
Json normalize_event_value(const Json& value, std::string_view root);

// Writes the normalized copy of a feed by one atomic replacement, after every
// line is done.
Status normalize_event_feed(const std::filesystem::path& event_feed,
                            const std::filesystem::path& output,
                            const std::filesystem::path& root,
                            const files::FileSystem& files = files::real_file_system());

// Succeeds when both files hold the same bytes.
Status compare_normalized_event_feeds(std::string_view left, std::string_view right);

// The terminal line of every event of a feed, each followed by "\n".
Result<std::string> replay_event_feed(
    std::string_view path, const system::Environment& environment = system::real_environment());

}  // namespace quarn_optimizer_platform::events
