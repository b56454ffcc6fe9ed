/*
 * Projects a run's limit snapshot step by step, reading what the store has gained since the last
 * call instead of the whole history. Budget commits, effect admissions and checkpoints become
 * observations that are fed in order to a builder; those that depend on the present moment are
 * added after a mark and taken out again by the next call. The method relies on new observations
 * sorting after the ones taken in for good. Where that fails, the state is dropped and rebuilt
 * once from all rows, and a run with a wall-clock limit is projected whole each time. The object
 * is stateful: the snapshot it returns belongs to it and should be used before the next
 * projection.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "gepa/run/projections.hpp"
#include "platform/limits.hpp"
#include "platform/workspace/read_budget.hpp"

namespace quarn_gepa {

namespace {

namespace limit_engine = quarn_optimizer_platform::limit_engine;
namespace limits = quarn_optimizer_platform::limits;
namespace workspace = quarn_optimizer_platform::workspace;
using limit_engine::LimitObservation;

constexpr std::string_view kEstimateUpdatedEvent = kLimitEstimateUpdatedEvent;

bool sorts_before(const LimitObservation& left, const LimitObservation& right) {
  return limit_engine::compare_observations(left, right);
}

bool has_wall_limit(const std::vector<limit_engine::LimitDefinition>& definitions) {
  return std::any_of(definitions.begin(), definitions.end(), [](const auto& definition) {
    return definition.kind.tag() == limit_engine::LimitKind::Tag::WallSeconds;
  });
}

// The compact JSON text serves as a fingerprint: project_subject compares it with the last one to
// see whether the limits' definitions changed.
std::string definitions_text(const std::vector<limit_engine::LimitDefinition>& definitions) {
  Json values = Json::array();
  for (const auto& definition : definitions) values.push_back(definition.to_json());
  return quarn_optimizer_platform::json::write_compact(values);
}

// Drops the rows read before, false when one of them comes back changed.
template <class Frontier, class Row>
bool only_new_rows(const Frontier& frontier, std::vector<Row>& rows) {
  // With last row 7 and rows 6 and 7 remembered, a read of 6, 7 and 8 leaves just 8, provided 6
  // and 7 have the same text as before. An older row that was not remembered also gives false.
  // After false the rows may be partly moved from, so the caller must read them again.
  std::vector<Row> fresh;
  fresh.reserve(rows.size());
  for (auto& row : rows) {
    if (row.row_id > frontier.last_row) {
      fresh.push_back(std::move(row));
      continue;
    }
    const auto found = frontier.at_latest.find(row.row_id);
    if (found == frontier.at_latest.end() || found->second != row.text) return false;
  }
  rows = std::move(fresh);
  return true;
}

// A read transaction on the connection, unless it is inside one already:
// the projection's queries then see one state of the store and take the
// log's read lock once rather than each on its own.
Result<std::optional<quarn_optimizer_platform::sqlite::Transaction>> reading_transaction(
    quarn_optimizer_platform::sqlite::Connection& connection) {
  using quarn_optimizer_platform::sqlite::Transaction;
  // SQLite reports 0 here while a transaction is open, and it cannot begin a second one inside it.
  // The empty result tells the caller that there is nothing of its own to commit.
  if (sqlite3_get_autocommit(connection.handle()) == 0) return std::optional<Transaction>();
  QUARN_TRY(auto transaction, Transaction::begin(connection));
  return std::optional<Transaction>(std::move(transaction));
}

// Remembers the highest row id and the text of the rows that share the newest time. After rows 3,
// 4 and 5 at 10:00, 10:05 and 10:05, rows 4 and 5 are remembered; a later row 6 at 10:02 raises
// only the row id. Times are compared as text.
template <class Frontier, class Row, class TimeOf>
void advance(Frontier& frontier, const std::vector<Row>& rows, TimeOf time_of) {
  for (const auto& row : rows) {
    frontier.last_row = std::max(frontier.last_row, row.row_id);
    const std::string& time = time_of(row.record);
    if (time > frontier.latest) {
      frontier.latest = time;
      frontier.at_latest.clear();
    }
    if (time == frontier.latest) frontier.at_latest[row.row_id] = row.text;
  }
}

}  // namespace

// Forgets what was read from the store and built from it. The setting for kept events and the
// position of the estimate scan stay, as they do not come from those rows.
void GepaLimitProjection::reset() {
  builder_.reset();
  definitions_text_.clear();
  pending_.clear();
  last_read_.reset();
  last_taken_.reset();
  checkpoints_.clear();
  commits_read_ = {};
  admissions_read_ = {};
  rows_watch_.reset();
  last_commit_.reset();
  commit_totals_ = {};
  whole_.reset();
}

Result<GepaLimitProjection::Rows> GepaLimitProjection::read_new_rows(
    workspace::WorkspaceStore& store, std::string_view run_id, bool only_after_rows) const {
  Rows rows;
  QUARN_TRY(rows.commits, workspace::budget_commit_records_since(
                              store.connection(), run_id, commits_read_.last_row,
                              commits_read_.latest, only_after_rows));
  QUARN_TRY(rows.admissions, workspace::runtime_effect_admission_records_since(
                                 store.connection(), run_id, admissions_read_.last_row,
                                 admissions_read_.latest, only_after_rows));
  // The checkpoints of the last sequence read are read again: one stored over
  // them replaces them.
  const std::int64_t first_sequence = checkpoints_.empty()
                                          ? std::numeric_limits<std::int64_t>::min()
                                          : checkpoints_.back().sequence_number;
  QUARN_TRY(rows.checkpoints, workspace::checkpoint_summary_history_from(store,
                                                                         run_id, first_sequence));
  return rows;
}

// Returns false when a row read before came back changed or something new sorts before what was
// taken in. The running totals and other members may have moved on by then, so the caller must
// reset the projection before it tries again.
bool GepaLimitProjection::take_in(Rows rows, const Subject& subject, std::string_view now,
                                  std::vector<LimitObservation> moving) {
  const std::string& run_id = subject.run_id;
  limit_engine::LimitEngineInput input;
  input.run_id = run_id;
  input.definitions = builder_->definitions();

  // Checkpoints: those of the last sequence already read must come back as
  // they were.
  std::size_t kept = checkpoints_.size();
  if (!checkpoints_.empty()) {
    const std::int64_t last_sequence = checkpoints_.back().sequence_number;
    while (kept > 0 && checkpoints_[kept - 1].sequence_number == last_sequence) --kept;
    // With sequences 4, 5, 5 held, the read starts at 5 and its first two entries must equal the
    // two held ones; they are then cut off as known.
    const std::size_t again = checkpoints_.size() - kept;
    if (rows.checkpoints.size() < again ||
        !std::equal(checkpoints_.begin() + static_cast<std::ptrdiff_t>(kept), checkpoints_.end(),
                    rows.checkpoints.begin())) {
      return false;
    }
    rows.checkpoints.erase(rows.checkpoints.begin(),
                           rows.checkpoints.begin() + static_cast<std::ptrdiff_t>(again));
    // A further checkpoint under the last sequence is an addition to a part already taken in, so
    // it calls for a rebuild.
    if (!rows.checkpoints.empty() && rows.checkpoints.front().sequence_number == last_sequence) {
      return false;
    }
  }

  if (!only_new_rows(commits_read_, rows.commits) ||
      !only_new_rows(admissions_read_, rows.admissions)) {
    return false;
  }

  // Commits add to the running sums in commit order.
  std::vector<const limits::BudgetCommitRecord*> commits;
  // These are pointers into `rows.commits`, so that vector must not change until the last commit
  // has been copied below.
  commits.reserve(rows.commits.size());
  for (const auto& row : rows.commits) commits.push_back(&row.record);
  std::stable_sort(commits.begin(), commits.end(), [](const auto* left, const auto* right) {
    return limit_engine::commit_sorts_before(*left, *right);
  });
  // The running sums already include the last commit. A new one that does not sort after it would
  // have changed the sums in between, which cannot be corrected in place.
  if (!commits.empty() && last_commit_ &&
      !limit_engine::commit_sorts_before(*last_commit_, *commits.front())) {
    return false;
  }
  limit_engine::append_ordered_commit_observations(input, commits, commit_totals_);

  std::vector<limits::RuntimeEffectAdmissionRecord> admissions;
  admissions.reserve(rows.admissions.size());
  for (const auto& row : rows.admissions) admissions.push_back(row.record);
  limit_engine::append_admission_observations(input, admissions, {});

  // No cursor is passed here: these observations are kept, while those of the cursor belong to the
  // moment and arrive in `moving`.
  append_gepa_search_limits(input, run_id, subject.gepa, now, rows.checkpoints, std::nullopt);

  auto& read = input.observations;
  std::erase_if(read, [&](const LimitObservation& observation) {
    return !builder_->defines(observation.limit_id);
  });
  std::stable_sort(read.begin(), read.end(), sorts_before);
  // Checked over all sources together, since an admission or checkpoint can sort before an
  // observation already read even when each source is in order by itself.
  if (!read.empty() && last_read_ && !sorts_before(*last_read_, read.front())) return false;

  // Nothing fails from here on: the state moves forward.
  if (!commits.empty()) last_commit_ = *commits.back();
  advance(commits_read_, rows.commits,
          [](const limits::BudgetCommitRecord& commit) -> const std::string& {
            return commit.committed_at;
          });
  advance(admissions_read_, rows.admissions,
          [](const limits::RuntimeEffectAdmissionRecord& admission) -> const std::string& {
            return admission.checked_at;
          });
  checkpoints_.insert(checkpoints_.end(), std::make_move_iterator(rows.checkpoints.begin()),
                      std::make_move_iterator(rows.checkpoints.end()));
  if (!read.empty()) last_read_ = read.back();
  for (auto& observation : read) {
    // The id is computed once and stored, because a pending observation may be added to the
    // builder again on several later calls.
    std::string id = limit_engine::progress_event_id(observation);
    pending_.push_back(Pending{std::move(observation), std::move(id)});
  }

  // The observations of the moment sort somewhere among the pending ones;
  // those before the first of them are taken in for good.
  std::erase_if(moving, [&](const LimitObservation& observation) {
    return !builder_->defines(observation.limit_id);
  });
  std::stable_sort(moving.begin(), moving.end(), sorts_before);
  // Takes out what the previous call added after its mark, both its observations of the moment and
  // the pending ones that followed them.
  builder_->rewind();
  if (!moving.empty() && last_taken_ && !sorts_before(*last_taken_, moving.front())) {
    return false;
  }
  std::size_t taken = 0;
  // With pending observations at 1, 3 and 5 and one of the moment at 4, those at 1 and 3 go in for
  // good; 4 and 5 are added after the mark, and 5 stays pending. With none of the moment, all
  // pending ones are taken.
  while (taken < pending_.size() &&
         (moving.empty() || sorts_before(pending_[taken].observation, moving.front()))) {
    builder_->add(pending_[taken].observation, pending_[taken].event_id);
    ++taken;
  }
  if (taken > 0) {
    last_taken_ = std::move(pending_[taken - 1].observation);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  }

  builder_->mark();
  std::size_t next_pending = 0;
  // Merges the two sorted lists. On a tie the observation of the moment goes first, since a
  // pending one goes ahead only when it sorts strictly before.
  for (const auto& observation : moving) {
    while (next_pending < pending_.size() &&
           sorts_before(pending_[next_pending].observation, observation)) {
      builder_->add(pending_[next_pending].observation, pending_[next_pending].event_id);
      ++next_pending;
    }
    builder_->add(observation);
  }
  for (; next_pending < pending_.size(); ++next_pending) {
    builder_->add(pending_[next_pending].observation, pending_[next_pending].event_id);
  }
  return true;
}

std::uint64_t GepaLimitProjection::events_dropped() const {
  if (whole_) return whole_dropped_;
  return builder_ ? builder_->events_dropped() : 0;
}

Result<const limit_engine::LimitSnapshot*> GepaLimitProjection::project(
    workspace::WorkspaceStore& store, const GepaRunContext& context,
    const GepaCursorLoader& load_cursor) {
  // The subject holds callbacks that capture this call's arguments by reference, so it must not
  // outlive the call. Both overloads differ only in the subject they build.
  const Subject subject{
      context.run_id(), context.config.gepa, *context.services.clock,
      [&]() { return project_gepa_limit_snapshot_with(store, context, load_cursor); },
      [&](limit_engine::LimitSnapshot& snapshot, const std::optional<GepaCursor>& cursor,
          const std::vector<workspace::CheckpointSummaryRecord>& checkpoints,
          std::string_view now) {
        apply_gepa_phase_forecasts(snapshot, context, cursor, checkpoints, now);
      }};
  return project_subject(store, subject, load_cursor);
}

Result<const limit_engine::LimitSnapshot*> GepaLimitProjection::project(
    workspace::WorkspaceStore& store,
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& run_config,
    const quarn_optimizer_platform::system::Clock& clock, const GepaCursorLoader& load_cursor) {
  const Subject subject{
      run_config.run.run_id, run_config.gepa, clock,
      [&]() {
        return project_gepa_limit_snapshot_for_config(store, run_config, clock, load_cursor);
      },
      [&](limit_engine::LimitSnapshot& snapshot, const std::optional<GepaCursor>& cursor,
          const std::vector<workspace::CheckpointSummaryRecord>& checkpoints,
          std::string_view now) {
        apply_gepa_phase_forecasts(snapshot, run_config.run.run_id,
                                   run_config.gepa.max_generations, cursor, checkpoints, now);
      }};
  return project_subject(store, subject, load_cursor);
}

// The result points into the builder or into `whole_`, so a later projection or a reset ends its
// use.
Result<const limit_engine::LimitSnapshot*> GepaLimitProjection::project_subject(
    workspace::WorkspaceStore& store, const Subject& subject,
    const GepaCursorLoader& load_cursor) {
  const auto& clock = subject.clock;
  const std::string& run_id = subject.run_id;
  // Read once, so that all observations and forecasts of this projection share one moment.
  const std::string now = limit_engine::now_rfc3339(clock);

  // Whatever fails below leaves nothing half taken in.
  struct ResetOnFailure {
    GepaLimitProjection* projection;
    bool armed = true;
    ~ResetOnFailure() {
      if (armed) projection->reset();
    }
  } guard{this};

  QUARN_TRY(auto reading, reading_transaction(store.connection()));
  QUARN_TRY(const limits::RunLimitsRecord* const read_limits,
            run_limits_.required(store.connection(), run_id));
  const limits::RunLimitsRecord& limits = *read_limits;
  // Called with empty inputs, as only the definitions are wanted at this stage.
  auto definitions =
      limit_engine::budget_limit_engine_input(run_id, limits, {}, {}, {}, {}, {}, now, clock)
          .definitions;
  if (has_wall_limit(definitions)) {
    // Each admission's wall reading depends on every timing that ended
    // before it, and so on what is stored later.
    QUARN_TRY(auto whole, subject.whole());
    if (reading) QUARN_CHECK(reading->commit());
    reset();
    // The oldest events are cut from the front: of 50 events with 16 to keep, 34 are erased and
    // counted as dropped.
    whole_dropped_ = 0;
    if (kept_events_ && whole.events.size() > *kept_events_) {
      whole_dropped_ = whole.events.size() - *kept_events_;
      whole.events.erase(whole.events.begin(),
                         whole.events.begin() + static_cast<std::ptrdiff_t>(whole_dropped_));
    }
    whole_ = std::move(whole);
    guard.armed = false;
    return &*whole_;
  }
  // Cleared so that events_dropped answers from the builder again and not from an earlier whole
  // projection.
  whole_.reset();

  QUARN_TRY(auto ledger,
            workspace::budget_ledger_snapshot(store.connection(), run_id, limits, clock));
  QUARN_TRY(auto reservations,
            workspace::active_budget_reservation_records(store.connection(), run_id));

  // The observations of the moment: live reservations, the ledger, the cursor.
  auto moment = limit_engine::budget_limit_engine_input(run_id, limits, ledger, reservations, {},
                                                        {}, {}, now, clock);
  {
    limit_engine::LimitEngineInput gepa;
    append_gepa_search_limits(gepa, run_id, subject.gepa, now, {}, std::nullopt);
    definitions.insert(definitions.end(), gepa.definitions.begin(), gepa.definitions.end());
  }
  std::string text = definitions_text(definitions);
  // Observations of limits that were not defined are dropped as they are read, so a changed
  // definition needs all rows again and not just the new ones.
  if (!builder_ || text != definitions_text_) {
    reset();
    builder_.emplace(run_id, std::move(definitions));
    if (kept_events_) builder_->keep_latest_events(*kept_events_);
    definitions_text_ = std::move(text);
  }

  RowsWatch watch;
  watch.connection = store.connection().serial();
  QUARN_TRY(watch.data_version, store.connection().data_version());
  QUARN_TRY(watch.commit_rewrites, store.connection().rewrites("budget_commits"));
  QUARN_TRY(watch.admission_rewrites, store.connection().rewrites("runtime_effect_admissions"));
  // If the connection, its data version and both rewrite counts are as they were after the last
  // good projection, the rows already read need no second look and the read asks only for later
  // ones.
  const bool unchanged = rows_watch_ == watch;
  // Cleared until this projection is complete, so that a watch from before cannot vouch for a
  // state rebuilt since.
  rows_watch_.reset();

  QUARN_TRY(auto rows, read_new_rows(store, run_id, unchanged));
  QUARN_TRY(auto cursor, load_cursor(store, run_id));
  append_gepa_search_limits(moment, run_id, subject.gepa, now, {}, cursor);

  // The observations of the moment are passed as a copy here, because the second attempt below
  // needs them again; that one may move them.
  if (!take_in(std::move(rows), subject, now, moment.observations)) {
    // Something stored since sorts before what was taken in: start over.
    auto kept_definitions = builder_->definitions();
    std::string kept_text = std::move(definitions_text_);
    reset();
    builder_.emplace(run_id, std::move(kept_definitions));
    if (kept_events_) builder_->keep_latest_events(*kept_events_);
    definitions_text_ = std::move(kept_text);
    QUARN_TRY(auto all_rows, read_new_rows(store, run_id, false));
    // Starting from an empty state there is nothing older to conflict with, so a second refusal is
    // reported as an error instead of being tried again.
    if (!take_in(std::move(all_rows), subject, now, std::move(moment.observations))) {
      return OptimizerError::invariant("the limit observations of a run could not be ordered");
    }
  }

  if (reading) QUARN_CHECK(reading->commit());
  rows_watch_ = watch;
  auto& snapshot = builder_->finish(now);
  // The phase forecasts are applied to the finished snapshot and get the full checkpoint history,
  // including the ones just taken in.
  subject.forecast(snapshot, cursor, checkpoints_, now);
  guard.armed = false;
  return &snapshot;
}

const Json* GepaLimitProjection::newest_estimate_fields(
    const std::vector<quarn_optimizer_platform::events::EventStreamRecord>& kept) {
  // A list shorter than what was scanned is not the one seen before, so the scan starts over.
  // Otherwise only the tail is looked at: with 40 scanned and 45 kept, entries 40 to 44.
  if (kept.size() < scanned_events_) {
    scanned_events_ = 0;
    newest_estimate_.reset();
  }
  for (std::size_t i = scanned_events_; i < kept.size(); ++i) {
    if (kept[i].event_type == kEstimateUpdatedEvent) newest_estimate_ = i;
  }
  scanned_events_ = kept.size();
  // The position is stored as an index and the pointer made anew on each call, as the vector may
  // have moved its records in between.
  return newest_estimate_ ? &kept[*newest_estimate_].fields : nullptr;
}

}  // namespace quarn_gepa
