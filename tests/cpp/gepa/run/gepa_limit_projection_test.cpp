/*
 * Plays a run into a workspace store on a manual clock and checks that a GepaLimitProjection
 * carried from call to call gives the same snapshot as one that reads the whole run again. The
 * fixture's helpers write effects, admissions, reservations, commits and checkpoints, and
 * expect_same compares the projections after a step. A reservation has to be made by start_effect
 * before commit can close it. Beside the projection under test goes bounded_, which keeps few
 * events and is checked at the same points. Two further tests cover a cursor read that fails and
 * the search for the newest limit estimate.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run/projections.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/checkpoints.hpp"
#include "platform/limits.hpp"
#include "platform/runtime_records.hpp"
#include "platform/workspace/read_budget.hpp"
#include "platform/workspace/writers.hpp"
#include "support/outcome.hpp"
#include "support/projection_run_context.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace checkpoints = quarn_optimizer_platform::checkpoints;
namespace limits = quarn_optimizer_platform::limits;
namespace runtime_records = quarn_optimizer_platform::runtime_records;
namespace workspace = quarn_optimizer_platform::workspace;
using quarn_gepa::GepaCursor;
using quarn_gepa::GepaLimitProjection;
using quarn_gepa::GepaRunContext;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::json::write_compact;

// The projection carried from call to call against the one that reads
// everything again, over a run whose rows arrive as a run writes them.
class GepaLimitProjectionTest : public ::testing::Test {
 protected:
  // The context can be opened only once the scratch directory and the config are there, hence the
  // optional. The limits are recorded last, through the store the context holds, so that the first
  // projection has limits to work with.
  void SetUp() override {
    quarn_optimizer_platform::config::QuarnOptimizerConfig config;
    config.run.run_id = "run-1";
    config.gepa.max_generations = 6;
    config.gepa.proposals_per_generation = 2;
    auto opened = quarn_test::open_projection_run_context(dir_.path(), std::move(config), clock_);
    ASSERT_OK(opened);
    context_.emplace(std::move(opened).value());
    set_limits({});
  }

  // Valid once SetUp has filled context_; the store belongs to that context.
  workspace::WorkspaceStore& store() { return context_->workspace; }

  // Empty braces for the first argument mean no wall-time limit. The run id is fixed, so a later
  // call gives the same run other limits.
  void set_limits(std::optional<std::uint64_t> max_time_seconds, std::uint64_t rollouts = 60) {
    limits::RunLimitsInput input;
    input.run_id = "run-1";
    input.max_total_rollouts = rollouts;
    input.max_cost_usd = 2.5;
    input.max_prompt_tokens = 40'000;
    input.max_time_seconds = max_time_seconds;
    input.hard_limit = true;
    input.stop_policy = "stop";
    ASSERT_OK(workspace::record_run_limits(store(),
                                           limits::RunLimitsRecord::from_input(input, clock_)));
  }

  // The helpers stamp their records with clock_, and it moves only when told to, so records
  // written without a call in between share one instant.
  void later(int seconds) { clock_.advance(std::chrono::seconds(seconds)); }

  // A planned rollout effect of candidate c1, stored.
  runtime_records::RuntimeEffectRecord planned_effect() {
    // A new number per effect keeps the idempotency keys apart: key-1, key-2 and so on.
    const std::string key = "key-" + std::to_string(++effects_);
    runtime_records::RuntimeEffectInput input;
    input.run_id = "run-1";
    input.effect_kind = "rollout_batch";
    input.lane = "rollout";
    input.status = "planned";
    input.subject_type = "candidate";
    input.subject_id = "c1";
    input.idempotency_key = key;
    input.payload = Json::object();
    const auto effect = runtime_records::RuntimeEffectRecord::from_input(std::move(input), clock_);
    EXPECT_OK(workspace::record_runtime_effect(store(), effect));
    return effect;
  }

  // A planned effect with its live reservation and no admission.
  void reserve_only() {
    const auto effect = planned_effect();
    // This reservation is not added to reservations_, so commit cannot reach it by index and it
    // stays live until the test ends.
    limits::RuntimeEffectBudgetEstimate estimate;
    estimate.max_cost_usd = 0.04;
    estimate.max_rollouts = 1;
    ASSERT_OK(workspace::record_budget_reservation(
        store(), limits::BudgetReservationRecord::from_input(
                     {estimate, "run-1", effect.runtime_effect_id, "reserved", {}}, clock_)));
  }

  // Writes the effect, its admission and its reservation at one instant of the clock and returns
  // the effect's id. The reservation goes to the end of reservations_, which is how commit finds
  // it afterwards.
  std::string start_effect() {
    const auto effect = planned_effect();

    // Taken before the reservation below is written, so the ledger stored in the admission does
    // not include what this effect reserves.
    auto ledger = workspace::budget_ledger_snapshot(store().connection(), "run-1", clock_);
    EXPECT_OK(ledger);
    limits::RuntimeEffectAdmissionInput admission;
    admission.run_id = "run-1";
    admission.runtime_effect_id = effect.runtime_effect_id;
    admission.effect_kind = "rollout_batch";
    admission.lane = "rollout";
    admission.subject_type = "candidate";
    admission.subject_id = "c1";
    admission.idempotency_key = effect.idempotency_key;
    admission.status = "admitted";
    admission.ledger = *ledger;
    // Kept so that a test can store the same admission again with other contents.
    last_admission_ = limits::RuntimeEffectAdmissionRecord::from_input(std::move(admission), clock_);
    EXPECT_OK(workspace::record_runtime_effect_admission(store(), last_admission_));

    limits::RuntimeEffectBudgetEstimate estimate;
    estimate.max_cost_usd = 0.05;
    estimate.max_prompt_tokens = 500;
    estimate.max_rollouts = 2;
    reservations_.push_back(limits::BudgetReservationRecord::from_input(
        {estimate, "run-1", effect.runtime_effect_id, "reserved", {}}, clock_));
    EXPECT_OK(workspace::record_budget_reservation(store(), reservations_.back()));
    return effect.runtime_effect_id;
  }

  // Commits the reservation of the `index`-th effect and closes it.
  void commit(std::size_t index, double cost, std::uint64_t rollouts) {
    // A reference, so the kept record becomes committed along with the stored one. An index with
    // no reservation makes at() throw.
    auto& reservation = reservations_.at(index);
    limits::BudgetCommitInput input;
    input.run_id = "run-1";
    input.runtime_effect_id = reservation.runtime_effect_id;
    input.budget_reservation_id = reservation.budget_reservation_id;
    input.cost_usd = cost;
    // Tokens follow from the rollouts: 2 rollouts give 240 prompt tokens and 300 in total.
    input.prompt_tokens = 120 * rollouts;
    input.total_tokens = 150 * rollouts;
    input.rollout_count = rollouts;
    ASSERT_OK(workspace::record_budget_commit(
        store(), limits::BudgetCommitRecord::from_input(std::move(input), clock_)));
    // The commit is stored first, then the reservation is closed with the time of the commit.
    // Nothing here stops a second call for the same index, and the tests use that to store a
    // commit over an earlier one.
    reservation.status = "committed";
    reservation.updated_at = quarn_optimizer_platform::limit_engine::now_rfc3339(clock_);
    ASSERT_OK(workspace::record_budget_reservation(store(), reservation));
  }

  // The caller chooses the sequence number. Passing ++sequence_ makes a new checkpoint, while
  // passing sequence_ unchanged writes at the last number again.
  void checkpoint(std::uint64_t sequence, std::string kind, std::string run_state,
                  std::optional<std::uint64_t> generation, std::uint64_t candidates) {
    checkpoints::CheckpointInput input;
    input.checkpoint_kind = std::move(kind);
    input.status = "ok";
    input.run_state = std::move(run_state);
    input.sequence_number = sequence;
    input.generation = generation;
    input.candidate_count = candidates;
    input.usage = Json::object();
    input.snapshot = Json::object();
    ASSERT_OK(workspace::record_checkpoint(store(), "run-1",
                                           checkpoints::CheckpointRecord::from_input(input, clock_)));
  }

  quarn_gepa::GepaCursorLoader cursor_loader() {
    // The loader holds this and looks at the cursor members when it is called, so a loader sees
    // the values of that moment. It must not outlive the fixture.
    return [this](workspace::WorkspaceStore&,
                  std::string_view run_id) -> Result<std::optional<GepaCursor>> {
      // An unset generation means the run has no cursor, which is a normal result and not an
      // error.
      if (!cursor_generation_) return std::optional<GepaCursor>();
      GepaCursor cursor = GepaCursor::new_cursor(std::string(run_id));
      cursor.generation = *cursor_generation_;
      // Plain numbers stand for the candidates, which gives the list its length:
      // cursor_candidates_ of 3 makes [0,1,2].
      cursor.candidates = Json::array();
      for (std::uint64_t i = 0; i < cursor_candidates_; ++i) cursor.candidates.push_back(i);
      return std::optional<GepaCursor>(cursor);
    };
  }

  // The carried snapshot equals the whole projection at the same instant.
  void expect_same(GepaLimitProjection& projection, const std::string& step) {
    SCOPED_TRACE(step);
    // The clock does not move between this call and the next, so readings that depend on the
    // present time are the same in both snapshots.
    ASSERT_OK_AND_ASSIGN(const auto whole, quarn_gepa::project_gepa_limit_snapshot_with(
                                               store(), *context_, cursor_loader()));
    ASSERT_OK_AND_ASSIGN(const auto* carried,
                         projection.project(store(), *context_, cursor_loader()));
    ASSERT_NE(carried, nullptr);
    // Done before the texts are compared, because the function returns early when they agree and
    // the bounded projection has to go through the same steps.
    expect_bounded_agrees(whole);
    const std::string got = write_compact(carried->to_json());
    const std::string want = write_compact(whole.to_json());
    if (got == want) return;
    // The first difference with a little of what comes before it.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // Starts 200 characters before the difference, or at 0 if there are fewer, since an unsigned
    // subtraction would wrap. A difference at 350 shows characters 150 to 549.
    const std::size_t from = at > 200 ? at - 200 : 0;
    ADD_FAILURE() << "carried and whole snapshots differ at " << at << "\n carried: ..."
                  << got.substr(from, 400) << "\n whole:   ..." << want.substr(from, 400);
  }

  // The projection that keeps only its latest events, carried beside the
  // others through every step: its snapshot is the whole one with the
  // earlier events left out, counted, and it holds no more than it keeps
  // and the readings of the moment.
  void expect_bounded_agrees(const quarn_optimizer_platform::limit_engine::LimitSnapshot& whole) {
    ASSERT_OK_AND_ASSIGN(const auto* bounded,
                         bounded_.project(store(), *context_, cursor_loader()));
    ASSERT_NE(bounded, nullptr);
    const std::size_t kept = bounded->events.size();
    // What sorts after the earliest reading of the moment (a live
    // reservation's, the ledger's, the cursor's) is added again at each
    // call and may not be dropped yet.
    std::optional<std::string> earliest_moment;
    // Finds the earliest timestamp among the three kinds of reading. The timestamps are compared
    // as text, which gives time order as long as they are written in one form.
    for (const auto& event : whole.events) {
      if (event.source_kind == "budget_reservation" ||
          event.source_kind == "budget_ledger_snapshot" || event.source_kind == "gepa_cursor") {
        if (!earliest_moment || event.timestamp < *earliest_moment) earliest_moment = event.timestamp;
      }
    }
    // With no such reading the count is 0 and the limit is kBoundedEvents alone. With 4 events at
    // or after the earliest reading, up to 3 + 4 = 7 may be kept.
    const auto from_the_moment = std::count_if(
        whole.events.begin(), whole.events.end(),
        [&](const auto& event) { return earliest_moment && event.timestamp >= *earliest_moment; });
    EXPECT_LE(kept, kBoundedEvents + static_cast<std::size_t>(from_the_moment));
    // Must hold before going on: if more were kept than the whole snapshot has, the erase below
    // would start before the beginning of the list.
    ASSERT_EQ(bounded_.events_dropped() + kept, whole.events.size());
    auto trimmed = whole;
    // Leaves the last kept events. With 10 in the whole snapshot and 4 kept, the first 6 go, and
    // the rest of the snapshot must match as it stands.
    trimmed.events.erase(trimmed.events.begin(),
                         trimmed.events.end() - static_cast<std::ptrdiff_t>(kept));
    EXPECT_EQ(write_compact(bounded->to_json()), write_compact(trimmed.to_json()));
  }

  static constexpr std::size_t kBoundedEvents = 3;

  // One generation of the run: its start, `rounds` admitted, reserved and
  // committed effects with a cursor checkpoint each, and its boundary.
  void generation(std::uint64_t number, int rounds, int seconds_per_round,
                  GepaLimitProjection& projection) {
    // Set before the first checkpoint, so the cursor and the checkpoints name the same generation.
    cursor_generation_ = number;
    checkpoint(++sequence_, "gepa_cursor", "generation_start", number, cursor_candidates_);
    for (int round = 0; round < rounds; ++round) {
      later(seconds_per_round);
      start_effect();
      later(1);
      // Amounts vary by round: costs go 0.01, 0.02, 0.03 and rollouts 1, 2, 1, so a commit that is
      // mixed up with another changes the totals.
      commit(reservations_.size() - 1, 0.01 * (round + 1), 1 + round % 2);
      // Raised before the checkpoint, so the checkpoint and the cursor report the same number of
      // candidates.
      ++cursor_candidates_;
      checkpoint(++sequence_, "gepa_cursor", "evaluating", number, cursor_candidates_);
      expect_same(projection, "generation " + std::to_string(number) + " round " +
                                  std::to_string(round));
    }
    // The boundary is written but not projected here; the caller's next comparison is the one that
    // takes it in.
    later(2);
    checkpoint(++sequence_, "generation_boundary", "generation_boundary", number,
               cursor_candidates_);
  }

  // Members are destroyed in reverse order, so the context goes first, before the clock it was
  // given and the directory its store lies in.
  quarn_test::ScratchDir dir_;
  quarn_optimizer_platform::system::ManualClock clock_;
  std::optional<GepaRunContext> context_;
  // The limit on events is set once, before the first projection, and this one projection then
  // serves the whole test.
  GepaLimitProjection bounded_ = [] {
    GepaLimitProjection projection;
    projection.keep_latest_events(kBoundedEvents);
    return projection;
  }();
  // In the order of the start_effect calls, with the newest last.
  std::vector<limits::BudgetReservationRecord> reservations_;
  limits::RuntimeEffectAdmissionRecord last_admission_;
  int effects_ = 0;
  std::uint64_t sequence_ = 0;
  std::optional<std::uint64_t> cursor_generation_;
  std::uint64_t cursor_candidates_ = 1;
};

TEST_F(GepaLimitProjectionTest, CarriedSnapshotEqualsTheWholeProjectionAsTheRunAdvances) {
  // Lives through the whole test, so what it took in at one step is carried into the next.
  GepaLimitProjection projection;
  expect_same(projection, "nothing but the limits");

  // A live reservation sorts after what follows it in time until it closes.
  later(3);
  start_effect();
  expect_same(projection, "one live reservation");
  later(4);
  checkpoint(++sequence_, "gepa_cursor", "initializing", std::nullopt, 1);
  expect_same(projection, "a checkpoint after the live reservation");
  later(2);
  commit(0, 0.02, 1);
  expect_same(projection, "the reservation committed");

  // Three generations of four rounds, with 6, 7 and 8 seconds before each round's effect, so the
  // spacing of events changes from one generation to the next.
  for (std::uint64_t number = 1; number <= 3; ++number) {
    generation(number, 4, 5 + static_cast<int>(number), projection);
    expect_same(projection, "boundary of generation " + std::to_string(number));
  }

  // A fresh context starts with an empty carry and must agree too.
  GepaLimitProjection resumed;
  expect_same(resumed, "resumed with nothing carried");
  generation(4, 2, 7, resumed);
  // This projection was left out while generation 4 ran, so it has to take in both rounds and the
  // boundary in one call.
  expect_same(projection, "the first projection after the resumed one went on");
}

TEST_F(GepaLimitProjectionTest, RowsThatSortBeforeWhatWasTakenInStartItOver) {
  GepaLimitProjection projection;
  // Gives the cases below something already taken in: three committed effects and a generation
  // boundary.
  generation(1, 3, 4, projection);
  expect_same(projection, "generation 1 with its boundary");

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases run in this order on one store and one projection, so each starts from what the
  // earlier ones left. The wall-time limit must be set before it can go again, and the cursor is
  // removed last because no case brings it back.
  const std::vector<Case> cases = {
      {"the last checkpoint stored over with other counts",
       [&] {
         // Changes the count without a new sequence number, so the stored checkpoint gets other
         // contents while its place in the run stays the same.
         cursor_candidates_ += 3;
         // Same sequence, kind and status: the same checkpoint id.
         checkpoint(sequence_, "generation_boundary", "generation_boundary", 1,
                    cursor_candidates_);
       }},
      {"a second checkpoint at the last sequence",
       [&] { checkpoint(sequence_, "gepa_cursor", "evaluating", 1, cursor_candidates_); }},
      {"the last commit stored over later with other amounts",
       [&] {
         // The reservation at this index is already committed; the second call stores other
         // amounts at a later time.
         later(2);
         commit(reservations_.size() - 1, 0.07, 2);
       }},
      {"the first commit stored over later through another connection",
       [&] {
         later(2);
         // A second store on the same database file, so the change does not pass through the
         // connection the projection reads from.
         ASSERT_OK_AND_ASSIGN(auto other,
                              workspace::WorkspaceStore::open(dir_.path() / "workspace.sqlite"));
         const auto& reservation = reservations_.at(0);
         limits::BudgetCommitInput input;
         input.run_id = "run-1";
         input.runtime_effect_id = reservation.runtime_effect_id;
         input.budget_reservation_id = reservation.budget_reservation_id;
         // The first round committed 0.01 for 1 rollout; this makes it 0.05 for 3, with tokens at
         // the usual rate of 120 and 150 per rollout.
         input.cost_usd = 0.05;
         input.prompt_tokens = 360;
         input.total_tokens = 450;
         input.rollout_count = 3;
         ASSERT_OK(workspace::record_budget_commit(
             other, limits::BudgetCommitRecord::from_input(std::move(input), clock_)));
       }},
      {"the last admission stored over later with another ledger",
       [&] {
         later(2);
         // A copy with the ids of the last admission but a later check time and 5 more spent
         // rollouts in its ledger.
         auto again = last_admission_;
         again.checked_at = quarn_optimizer_platform::limit_engine::now_rfc3339(clock_);
         again.ledger.spent_rollouts += 5;
         ASSERT_OK(workspace::record_runtime_effect_admission(store(), again));
       }},
      {"a live reservation alone dated before what was taken in",
       [&] {
         // Goes back 30 seconds for the reservation and then forward 35, so the clock ends 5
         // seconds later than it was and what follows is dated after it.
         clock_.advance(-std::chrono::seconds(30));
         reserve_only();
         clock_.advance(std::chrono::seconds(35));
       }},
      {"a commit dated before the last one",
       [&] {
         // The effect starts now but its commit is dated 40 seconds earlier, so it sorts before
         // commits already taken in.
         start_effect();
         clock_.advance(-std::chrono::seconds(40));
         commit(reservations_.size() - 1, 0.03, 1);
         clock_.advance(std::chrono::seconds(45));
       }},
      {"a reservation live since before what was taken in",
       [&] {
         // This effect is not committed afterwards, as the round below commits the newest
         // reservation. It stays live, with its early date, through the remaining cases.
         clock_.advance(-std::chrono::seconds(60));
         start_effect();
         clock_.advance(std::chrono::seconds(65));
       }},
      {"other limits", [&] { set_limits({}, 80); }},
      {"a wall-time limit", [&] { set_limits(3600); }},
      {"the wall-time limit gone again", [&] { set_limits({}, 80); }},
      {"no cursor any more", [&] { cursor_generation_.reset(); }},
  };
  // Two comparisons per case: one right after the change, and one after a further ordinary round,
  // which shows that the projection can go on from what it rebuilt.
  for (const auto& c : cases) {
    c.change();
    expect_same(projection, c.name);
    later(3);
    start_effect();
    later(1);
    commit(reservations_.size() - 1, 0.01, 1);
    checkpoint(++sequence_, "gepa_cursor", "evaluating", 1, ++cursor_candidates_);
    expect_same(projection, std::string(c.name) + ", then one more round");
  }
}

TEST_F(GepaLimitProjectionTest, AFailedReadLeavesNothingHalfTakenIn) {
  GepaLimitProjection projection;
  generation(1, 2, 4, projection);
  // Takes the place of the cursor loader and always returns an error, so projecting with it must
  // fail.
  const auto failing = [](workspace::WorkspaceStore&,
                          std::string_view) -> Result<std::optional<GepaCursor>> {
    return quarn_optimizer_platform::OptimizerError::invariant("cursor unreadable");
  };
  // New rows are written first, so the failing projection has something it could take in. If it
  // kept part of them, the comparison at the end would differ.
  later(2);
  start_effect();
  later(1);
  commit(reservations_.size() - 1, 0.01, 1);
  checkpoint(++sequence_, "gepa_cursor", "evaluating", 1, ++cursor_candidates_);
  const auto failed = projection.project(store(), *context_, failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error_code(), "quarn_optimizer_invariant_error");
  // The failed projection's reading ends with it: the store takes writes.
  checkpoint(++sequence_, "gepa_cursor", "evaluating", 1, ++cursor_candidates_);
  expect_same(projection, "after the failed read");
}

TEST_F(GepaLimitProjectionTest, NewestEstimateLooksOnlyAtNewEvents) {
  GepaLimitProjection projection;
  using quarn_optimizer_platform::events::EventStreamRecord;
  std::vector<EventStreamRecord> kept;
  EXPECT_EQ(projection.newest_estimate_fields(kept), nullptr);
  // The marker differs from the sequence number, so the checks below can tell which event the
  // returned fields came from.
  const auto event = [](std::uint64_t sequence, std::string_view type, int marker) {
    Json fields = Json::object();
    fields["marker"] = marker;
    return EventStreamRecord::create(sequence, std::string(type), "m", "2026-01-01T00:00:00Z",
                                     Json{{"fields", fields}});
  };
  // The estimate sits between two events of other types: the search must pass over the later one
  // and return marker 1.
  kept.push_back(event(1, "gepa.run.started", 0));
  kept.push_back(event(2, quarn_gepa::kLimitEstimateUpdatedEvent, 1));
  kept.push_back(event(3, "gepa.other", 2));
  const Json* found = projection.newest_estimate_fields(kept);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["marker"], 1);
  // A newer estimate followed by another event: marker 3 must now replace marker 1, although the
  // estimate is not the last event.
  kept.push_back(event(4, quarn_gepa::kLimitEstimateUpdatedEvent, 3));
  kept.push_back(event(5, "gepa.other", 4));
  found = projection.newest_estimate_fields(kept);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["marker"], 3);
  // A shorter list is another writer's: looked through again from its start.
  kept.resize(3);
  found = projection.newest_estimate_fields(kept);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["marker"], 1);
  // Only the start event is left. The result must be null again and not the estimate found before.
  kept.resize(1);
  EXPECT_EQ(projection.newest_estimate_fields(kept), nullptr);
}

}  // namespace
