/*
 * Checks when a checkpoint's limit estimate becomes an event. Two gates decide: a throttle on
 * seconds and checkpoint sequence settles whether a snapshot is projected at all, and a comparison
 * with the last estimate settles whether the new one is emitted. A test sets next_, advances the
 * clock and calls checkpoint(), then reads projections_ for the first gate and estimate_events()
 * for the second. Further tests cover what stays in memory once events are stored, resuming from a
 * feed, a failed projection and the JSON summary.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run/projections.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/events.hpp"
#include "platform/workspace/read_history.hpp"
#include "support/outcome.hpp"
#include "support/projection_run_context.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace limit_engine = quarn_optimizer_platform::limit_engine;
using limit_engine::ForecastConfidence;
using limit_engine::LimitKind;
using limit_engine::LimitSnapshot;
using limit_engine::LimitStatus;
using quarn_gepa::GepaRunContext;
using quarn_gepa::emit_limit_estimate_update_if_major_with;
using quarn_gepa::kLimitEstimateUpdatedEvent;
using quarn_gepa::limit_status_summary;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::json::write_compact;

// utilization is a separate argument, not worked out from the fixed 5 spent of 10, so a test can
// change one input of the comparison at a time. No seconds means the limit has no time estimate.
LimitStatus status(std::string limit_id, LimitKind kind, std::optional<double> seconds,
                   double utilization = 0.5,
                   ForecastConfidence confidence = ForecastConfidence::Medium) {
  LimitStatus s;
  s.definition.schema_version = "limit_engine.v1";
  s.definition.limit_id = std::move(limit_id);
  s.definition.run_id = "run-1";
  s.definition.kind = kind;
  s.definition.source = "gepa_config";
  s.definition.hard = true;
  s.definition.max_value = 10.0;
  s.spent = 5.0;
  s.remaining = 5.0;
  s.utilization = utilization;
  s.forecast.limit_id = s.definition.limit_id;
  s.forecast.model = "linear";
  s.forecast.seconds_to_limit = seconds;
  s.forecast.confidence = confidence;
  s.forecast.sample_count = 2;
  s.forecast.updated_at = "2026-01-01T00:00:00Z";
  return s;
}

// A snapshot whose nearest limit is the first status with seconds.
LimitSnapshot snapshot_of(std::vector<LimitStatus> statuses) {
  LimitSnapshot snapshot;
  snapshot.schema_version = "limit_engine.v1";
  snapshot.run_id = "run-1";
  snapshot.generated_at = "2026-01-01T00:00:00Z";
  // List order picks the nearest limit, not the smallest number of seconds; with no seconds
  // anywhere, nearest_limit is left as it was. The loop must run before statuses is moved into the
  // snapshot.
  for (const auto& s : statuses) {
    if (s.forecast.seconds_to_limit.has_value()) {
      snapshot.nearest_limit = s.forecast;
      break;
    }
  }
  snapshot.limits = std::move(statuses);
  return snapshot;
}

class LimitEstimateUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_context(); }

  // A new context (no throttle state, no kept events) in a new directory.
  void fresh_context() {
    // The old context goes before its directory, and both before the new directory is made.
    // clock_, next_ and projections_ carry over.
    context_.reset();
    dir_.reset();
    dir_.emplace();
    quarn_optimizer_platform::config::QuarnOptimizerConfig config;
    config.run.run_id = "run-1";
    auto opened = quarn_test::open_projection_run_context(dir_->path(), std::move(config), clock_);
    ASSERT_OK(opened);
    context_.emplace(std::move(opened).value());
  }

  // Runs one checkpoint's estimate check against `next_`.
  void checkpoint(std::uint64_t sequence) {
    ASSERT_OK(emit_limit_estimate_update_if_major_with(
        *context_, sequence, [this](GepaRunContext&) -> Result<LimitSnapshot> {
          // A throttled checkpoint does not call this and leaves the count alone, while one that
          // projects but finds no major change still raises it.
          ++projections_;
          return next_;
        }));
  }

  // Counts the kept records, including those taken over from a resumed feed.
  std::size_t estimate_events() const {
    std::size_t count = 0;
    for (const auto& record : context_->events.records()) {
      count += record.event_type == kLimitEstimateUpdatedEvent ? 1 : 0;
    }
    return count;
  }

  quarn_optimizer_platform::system::ManualClock clock_;
  std::optional<quarn_test::ScratchDir> dir_;
  std::optional<GepaRunContext> context_;
  LimitSnapshot next_ = snapshot_of({status("run-1:generations", LimitKind::Tag::Generations, 1000.0)});
  int projections_ = 0;
};

TEST_F(LimitEstimateUpdatesTest, FirstProjectionEmitsAndIsStored) {
  // The cost limit comes first but has no seconds, so generations must become the nearest, while
  // both limits still show in the event.
  next_ = snapshot_of({status("run-1:cost_usd", LimitKind::Tag::CostUsd, std::nullopt),
                       status("run-1:generations", LimitKind::Tag::Generations, 1000.0)});
  checkpoint(1);
  ASSERT_EQ(estimate_events(), 1u);
  const auto& event = context_->events.records().back();
  EXPECT_EQ(event.message, "Limit ETA estimate updated");
  EXPECT_EQ(event.fields["run_id"], "run-1");
  EXPECT_EQ(event.fields["generated_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(event.fields["nearest"]["limit_id"], "run-1:generations");
  EXPECT_EQ(event.fields["limits"].size(), 2u);
  EXPECT_EQ(event.fields["limits"][0]["kind"], "cost_usd");

  // The event must also have reached the workspace's table by the time the call returns.
  auto statement = context_->workspace.connection().prepare(
      "SELECT COUNT(*) FROM event_stream_events WHERE event_type = 'optimizer.limit.estimate_updated'");
  ASSERT_OK(statement);
  ASSERT_OK(statement->step());
  EXPECT_EQ(*statement->column_int64(0), 1);
}

TEST_F(LimitEstimateUpdatesTest, ThrottlesBySecondsAndCheckpoints) {
  checkpoint(2);
  ASSERT_EQ(projections_, 1);
  struct Step {
    const char* name;
    std::chrono::seconds advance;
    std::uint64_t sequence;
    int projections_after;
  };
  // The throttle state moves only when a projection runs.
  const Step kSteps[] = {
      {"5 s later, next checkpoint", std::chrono::seconds(5), 3, 1},
      {"ninth checkpoint after the check", std::chrono::seconds(5), 11, 1},
      {"tenth checkpoint after the check", std::chrono::seconds(5), 12, 2},
      {"59 s after the check", std::chrono::seconds(59), 13, 2},
      {"60 s after the check", std::chrono::seconds(1), 13, 3},
      {"a lower sequence counts as no advance", std::chrono::seconds(1), 0, 3},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    clock_.advance(step.advance);
    checkpoint(step.sequence);
    EXPECT_EQ(projections_, step.projections_after);
  }
}

TEST_F(LimitEstimateUpdatesTest, ProjectsEveryTimeUntilAnEstimateEventExists) {
  // Without seconds there is no nearest limit, so nothing is emitted. The second checkpoint is one
  // sequence on with no time passed, which would be throttled if an estimate event existed.
  next_ = snapshot_of({status("run-1:generations", LimitKind::Tag::Generations, std::nullopt)});
  checkpoint(1);
  checkpoint(2);
  EXPECT_EQ(projections_, 2);
  EXPECT_EQ(estimate_events(), 0u);
}

TEST_F(LimitEstimateUpdatesTest, EmitsOnlyMajorChanges) {
  struct Case {
    const char* name;
    LimitStatus before;
    LimitStatus after;
    bool emits;
  };
  const auto gen = [](std::optional<double> seconds, double utilization = 0.5,
                      ForecastConfidence confidence = ForecastConfidence::Medium) {
    return status("run-1:generations", LimitKind::Tag::Generations, seconds, utilization,
                  confidence);
  };
  // A change in seconds has to reach both a tenth and a minute: 1000 to 1090 moves 90 s but only 9
  // percent, 30 to 80 moves only 50 s, and 100 to 200 passes both. Dropping to 0 emits although 30
  // s is under a minute. A utilization change of 0.05, a new confidence or another nearest limit
  // is enough with the seconds unchanged.
  const Case kCases[] = {
      {"1000 to 1090 s is under a tenth", gen(1000.0), gen(1090.0), false},
      {"100 to 200 s", gen(100.0), gen(200.0), true},
      {"30 to 0 s", gen(30.0), gen(0.0), true},
      {"30 to 80 s is under a minute", gen(30.0), gen(80.0), false},
      {"utilization by 0.05", gen(1000.0, 0.5), gen(1000.0, 0.55), true},
      {"utilization by 0.04", gen(1000.0, 0.5), gen(1000.0, 0.54), false},
      {"confidence", gen(1000.0), gen(1000.0, 0.5, ForecastConfidence::High), true},
      {"nearest limit changes", gen(1000.0),
       status("run-1:cost_usd", LimitKind::Tag::CostUsd, 1000.0), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own baseline; otherwise the previous case's estimate would be compared
    // with this one's first.
    fresh_context();
    next_ = snapshot_of({c.before});
    checkpoint(1);
    ASSERT_EQ(estimate_events(), 1u);
    // The sequence moves on by only one, so it is the 61 s that get past the throttle. The event
    // count then depends on the comparison alone.
    clock_.advance(std::chrono::seconds(61));
    next_ = snapshot_of({c.after});
    checkpoint(2);
    EXPECT_EQ(estimate_events(), c.emits ? 2u : 1u);
  }
}

TEST_F(LimitEstimateUpdatesTest, StoredStreamHoldsEveryKeptEventAfterEachEstimate) {
  namespace workspace = quarn_optimizer_platform::workspace;
  namespace events = quarn_optimizer_platform::events;
  // Compares three copies of the same events: the workspace's table, the feed file and the kept
  // records. The first two must be equal and serve as the measure of what a kept record may drop.
  const auto stored_matches_kept = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_OK_AND_ASSIGN(const auto stored, workspace::event_stream_history(
                                                context_->workspace.connection(), "run-1"));
    const auto& kept = context_->events.records();
    ASSERT_OK_AND_ASSIGN(const auto feed, events::read_existing_records(context_->events.path()));
    ASSERT_EQ(stored.size(), kept.size());
    ASSERT_EQ(feed.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // The stream holds every event as the feed does.
      EXPECT_EQ(events::write_event_stream_record(stored[i]),
                events::write_event_stream_record(feed[i]))
          << i;
      // Once stored, a kept record holds its event as its feed line only,
      // and once a later write found it stored for good, its few texts
      // alone (with the fields of the events whose fields are read later).
      EXPECT_TRUE(kept[i].event.is_null()) << i;
      EXPECT_EQ(kept[i].event_type, stored[i].event_type) << i;
      EXPECT_EQ(kept[i].sequence_number, stored[i].sequence_number) << i;
      EXPECT_EQ(kept[i].event_id, stored[i].event_id) << i;
      if (!kept[i].event_text.empty()) {
        // While the text is still held, parsing it back into event must give the whole stored
        // record again.
        events::EventStreamRecord whole = kept[i];
        whole.event = Json::parse(kept[i].event_text);
        EXPECT_EQ(events::write_event_stream_record(stored[i]),
                  events::write_event_stream_record(whole));
      } else if (kept[i].event_type == "optimizer.limit.estimate_updated") {
        EXPECT_EQ(kept[i].fields, stored[i].fields) << i;
      } else if (kept[i].event_type == "optimizer.state.transitioned") {
        // The state it went to, which the finish asks about; not its details.
        EXPECT_EQ(kept[i].fields, (Json{{"to", stored[i].fields["to"]}})) << i;
      } else if (kept[i].event_type == "runtime.job.completed") {
        // A name the stored event lacks is left out here, since a null under it would make the
        // comparison fail.
        Json read = Json::object();
        for (const auto name : quarn_gepa::kRuntimeUsageFieldsRead) {
          if (stored[i].fields.contains(name)) read[std::string(name)] = stored[i].fields[name];
        }
        EXPECT_EQ(kept[i].fields, read) << i;
      } else {
        EXPECT_TRUE(kept[i].fields.is_null()) << i;
      }
    }
    // What the run's usage summary reads of the kept records is all there.
    EXPECT_EQ(quarn_gepa::runtime_usage_summary_from_events(kept).to_json(),
              quarn_gepa::runtime_usage_summary_from_events(feed).to_json());
  };
  ASSERT_OK(context_->events.emit("gepa.before", "before", Json::object()));
  // A long list that goes under the transition's details, which a trimmed record must drop while
  // it keeps "to".
  Json rows = Json::array();
  for (int i = 0; i < 300; ++i) rows.push_back("train-" + std::to_string(i));
  ASSERT_OK(context_->events.emit(
      "optimizer.state.transitioned", "Run moved",
      Json{{"from", "ready"}, {"to", "proposing"}, {"details", Json{{"train_ids", rows}}}}));
  for (const char* kind : {"proposer", "rollout_batch"}) {
    ASSERT_OK(context_->events.emit(
        "runtime.job.completed", "Runtime job completed",
        Json{{"runtime_kind", kind},
             {"model", std::string(kind) + "-model"},
             {"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 3}}},
             {"total_tokens", 20},
             {"cost_usd", 0.25},
             {"wall_seconds", 1.5},
             {"rollout_count", 4},
             {"candidate_usage", Json{{"c1", Json{{"calls", 4}, {"prompt_tokens", 9}}}}},
             {"failed_example_ids", rows},
             {"job_id", "job-1"}}));
  }
  // The first estimate's write also stores the events emitted before it, so the table already
  // matches the feed at this point.
  checkpoint(1);
  stored_matches_kept("first estimate");
  // Each round must emit: 61 s passes the throttle, and the estimate goes from 1000 to 2000, 3000
  // and 4000 s, so even the smallest change is a third. With the first estimate that makes 4
  // events.
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK(context_->events.emit("gepa.between", "between", Json{{"i", i}}));
    clock_.advance(std::chrono::seconds(61));
    next_ = snapshot_of(
        {status("run-1:generations", LimitKind::Tag::Generations, 1000.0 * (i + 2))});
    checkpoint(2 + static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(estimate_events(), 4u);
  stored_matches_kept("after three more");
  // The events the first estimate's write stored were found stored by the
  // writes after: they keep their few texts, not their line and fields (the
  // estimate its fields).
  const auto& kept = context_->events.records();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front().event_type, "gepa.before");
  EXPECT_TRUE(kept.front().event_text.empty());
  EXPECT_TRUE(kept.front().fields.is_null());
  // The first estimate is checked, not the newest, because only a record followed by a later write
  // is sure to have given up its text.
  const auto first_estimate = std::find_if(kept.begin(), kept.end(), [](const auto& record) {
    return record.event_type == "optimizer.limit.estimate_updated";
  });
  ASSERT_NE(first_estimate, kept.end());
  EXPECT_TRUE(first_estimate->event_text.empty());
  EXPECT_TRUE(first_estimate->fields.is_object());
  const auto transition = std::find_if(kept.begin(), kept.end(), [](const auto& record) {
    return record.event_type == "optimizer.state.transitioned";
  });
  ASSERT_NE(transition, kept.end());
  EXPECT_EQ(transition->fields, (Json{{"to", "proposing"}}));
}

TEST_F(LimitEstimateUpdatesTest, PreviousEstimateComesFromAResumedFeed) {
  namespace events = quarn_optimizer_platform::events;
  checkpoint(1);
  ASSERT_EQ(estimate_events(), 1u);
  // Acts out a restart: the new writer takes up the feed at the same path, and the projection and
  // check time held in the context are cleared, so the last estimate has to come from the feed.
  const auto reopen = [&] {
    events::EventWriterContext writer_context;
    writer_context.clock = &clock_;
    auto resumed = events::EventWriter::open(
        context_->events.path(), true, "run-1",
        quarn_optimizer_platform::observability::OptimizerAlgorithm::Gepa, writer_context);
    ASSERT_OK(resumed);
    context_->events = std::move(resumed).value();
    context_->limit_projection.reset();
    context_->limit_estimate_checked_at.reset();
  };
  reopen();
  // No time has passed, but with the check time cleared the projection runs. It gives the same
  // 1000 s as before; had the feed been ignored, this would count as a first estimate and emit.
  checkpoint(2);
  EXPECT_EQ(projections_, 2);
  EXPECT_EQ(estimate_events(), 1u) << "the same estimate as the resumed feed's";
  reopen();
  next_ = snapshot_of({status("run-1:generations", LimitKind::Tag::Generations, 5000.0)});
  checkpoint(3);
  EXPECT_EQ(estimate_events(), 2u);
}

TEST_F(LimitEstimateUpdatesTest, ProjectionFailureIsReturned) {
  // An error from the projection must reach the caller, not pass as a checkpoint that had nothing
  // to emit.
  const auto failed = emit_limit_estimate_update_if_major_with(
      *context_, 1, [](GepaRunContext&) -> Result<LimitSnapshot> {
        return quarn_optimizer_platform::OptimizerError::invariant("no limits");
      });
  EXPECT_FALSE(failed.ok());
}

TEST(LimitStatusSummary, WritesEveryKeyAndNonFiniteAsNull) {
  LimitStatus s = status("run-1:cost_usd", LimitKind::Tag::CostUsd, 12.5);
  // JSON has no NaN or infinity, so both become null, just like an unset optional such as
  // seconds_to_limit_high. The key is written in either case.
  s.utilization = std::numeric_limits<double>::quiet_NaN();
  s.forecast.seconds_to_limit_low = std::numeric_limits<double>::infinity();
  s.forecast.predicted_crossing_at = "2026-01-01T00:00:13Z";
  EXPECT_EQ(write_compact(limit_status_summary(s)),
            R"({"forecast":{"confidence":"medium","model":"linear",)"
            R"("predicted_crossing_at":"2026-01-01T00:00:13Z","predicted_crossing_at_high":null,)"
            R"("predicted_crossing_at_low":null,"rate_per_second":null,"sample_count":2,)"
            R"("seconds_to_limit":12.5,"seconds_to_limit_high":null,"seconds_to_limit_low":null,)"
            R"("updated_at":"2026-01-01T00:00:00Z"},"hard":true,"kind":"cost_usd",)"
            R"("limit_id":"run-1:cost_usd","max_value":10.0,"remaining":5.0,"reserved":0.0,)"
            R"("source":"gepa_config","spent":5.0,"utilization":null})");
}

}  // namespace
