/*
 * Checks the workspace's writers of run lifecycle rows against a SQLite database: how a run starts
 * and ends, its state history and rendered states, event streams, artifact references, admitted
 * configuration, contract snapshots and manifests. The tests call a writer on the fixture's store
 * and then read the columns back with plain SQL, so they check what is stored and not just the
 * returned status. They rely on the fixture having already stored a run row for "run-1"; tests
 * that compare two ways of writing the same events start "run-2" beside it. State history tests
 * pass a renderer into the writer, and the text it captures shows in which order the writer works.
 */
#include <gtest/gtest.h>

#include "platform/artifacts.hpp"
#include "platform/cache.hpp"
#include "platform/events.hpp"
#include "platform/runtime_records.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/writers_sql.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"

namespace {

using namespace quarn_writers_test;
namespace runtime_records = quarn_optimizer_platform::runtime_records;
namespace artifacts = quarn_optimizer_platform::artifacts;
namespace events = quarn_optimizer_platform::events;
namespace cache = quarn_optimizer_platform::cache;
using quarn_optimizer_platform::Result;

// The run id matches the fixture's row, so the state update has a row to hit. Time and message are
// the same in each result, so two calls with equal arguments give equal facts, which the tests
// about rewriting a history depend on.
workspace::StateTransitionFacts transition(std::string from, std::string to, std::string trigger) {
  workspace::StateTransitionFacts out;
  out.run_id = "run-1";
  out.from_state = std::move(from);
  out.to_state = std::move(to);
  out.trigger = std::move(trigger);
  out.message = "moved";
  out.at = "2026-01-01T00:00:00Z";
  return out;
}

// Renders what the run row says at the moment of the call, so a test can see
// that the history row and the state update came first.
Result<runtime_records::RenderedRadizararItateRecord> render_from_run_row(
    workspace::WorkspaceStore& store, std::uint64_t sequence_number,
    const workspace::StateTransitionFacts& facts) {
  // The query runs on the store's own connection, so it sees rows the writer has changed there
  // even if they are not yet committed. A separate connection could show an older state.
  QUARN_TRY(auto statement,
            store.connection().prepare("SELECT state FROM optimization_runs WHERE run_id = ?1"));
  QUARN_CHECK(statement.bind_text(1, facts.run_id));
  QUARN_TRY(bool found, statement.step());
  // Without a run row the record is still built, with "missing" as its phase, so a test would fail
  // on a readable value and not on an error from here.
  std::string state = "missing";
  if (found) {
    QUARN_TRY(state, statement.column_text(0));
  }
  runtime_records::RenderedRadizararItateInput input;
  input.run_id = facts.run_id;
  input.sequence_number = sequence_number;
  // The phase is where the captured state ends up. Tests read it back from the run_phase column.
  input.run_phase = state;
  input.block_status = "unblocked";
  input.queue_counts = Json::object();
  input.budget_status = Json::object();
  input.evidence_status = Json::object();
  input.details = Json::object();
  return runtime_records::RenderedRadizararItateRecord::from_input(std::move(input));
}

class LifecycleWriterTest : public WorkspaceFixture {};

TEST_F(LifecycleWriterTest, StartingAgainRefreshesPathsButKeepsStateAndEnd) {
  // The run is ended first so that the second start meets a row with a final state, a best
  // candidate, a cost and usage to lose.
  ASSERT_OK(workspace::record_run_failed(store(), "run-1", std::string("best"), 1.5,
                                         Json::parse(R"({"total_tokens":3})")));
  // In SQL, joining text with NULL gives NULL, so a single lost column would spoil the whole
  // string. The end time is compared only as set or not set, because its value differs from one
  // test run to the next.
  const std::string end_columns =
      "SELECT state || ' ' || best_candidate_id || ' ' || cost_usd || ' ' || usage_json || ' ' || "
      "(completed_at IS NOT NULL) FROM optimization_runs";
  const std::string ended = one(db(), end_columns);
  EXPECT_EQ(ended, R"(failed best 1.5 {"total_tokens":3} 1)");
  const std::string started_at = one(db(), "SELECT started_at FROM optimization_runs");
  // This start passes "created" as the state, yet the row must go on saying "failed". Cache mode,
  // namespace and run directory are the values that do get replaced.
  ASSERT_OK(workspace::record_optimization_run_started(store(), "run-1", "created",
                                                       Json::object(), "readwrite", "ns", "o2",
                                                       "o2/run-1", "o2/run-1/m.json"));
  EXPECT_EQ(one(db(), end_columns), ended);
  EXPECT_EQ(one(db(), "SELECT started_at FROM optimization_runs"), started_at);
  EXPECT_EQ(one(db(), "SELECT cache_mode || ' ' || cache_namespace || ' ' || run_dir FROM "
                      "optimization_runs"),
            "readwrite ns o2/run-1");
}

TEST_F(LifecycleWriterTest, TheFirstTerminalWriteWins) {
  // An empty Json is a JSON null and is stored as the text null, while the absent candidate and
  // cost become SQL NULL. The expected string below tells them apart by case: "failed NULL NULL
  // null".
  ASSERT_OK(workspace::record_run_failed(store(), "run-1", std::nullopt, std::nullopt, Json()));
  // Both later writes report success although they change nothing, so a caller can't tell from the
  // status that the run had already ended. Their candidates, costs and usage must not leak into
  // the row either.
  ASSERT_OK(workspace::record_run_finished(store(), "run-1", "c9", 2.0, Json::object()));
  ASSERT_OK(workspace::record_run_cancelled_result(store(), "run-1", std::string("c8"), 3.0,
                                                   Json::object()));
  EXPECT_EQ(one(db(), "SELECT state || ' ' || coalesce(best_candidate_id, 'NULL') || ' ' || "
                      "coalesce(cost_usd, 'NULL') || ' ' || usage_json FROM optimization_runs"),
            "failed NULL NULL null");
  // A run that has no row is no failure.
  EXPECT_OK(workspace::record_run_finished(store(), "nobody", "c1", 1.0, Json::object()));
}

TEST_F(LifecycleWriterTest, FailedKeepsTheStoredBestCandidateWhenNoneIsGiven) {
  // The candidate is set by direct SQL because the run must still be open when the terminal write
  // comes; ending it through a writer would make that write a no-op.
  ASSERT_OK(db().exec("UPDATE optimization_runs SET best_candidate_id = 'stored'"));
  // The check goes through the cancelled writer. With no candidate given, the stored one stays,
  // and with no cost given, the cost column is NULL.
  ASSERT_OK(workspace::record_run_cancelled_result(store(), "run-1", std::nullopt, std::nullopt,
                                                   Json::object()));
  EXPECT_EQ(one(db(), "SELECT state || ' ' || best_candidate_id || ' ' || "
                      "coalesce(cost_usd, 'NULL') FROM optimization_runs"),
            "cancelled stored NULL");
}

TEST_F(LifecycleWriterTest, StateHistoryIsNumberedFromOneAndRewrittenInPlace) {
  // Sequence numbers come from the position in this list, counted from one: the entry at index 0
  // becomes row 1 and the entry at index 2 becomes row 3.
  const std::vector<workspace::StateTransitionFacts> history = {
      transition("created", "initializing", "run_started"),
      transition("initializing", "ready", "initialized"),
      transition("ready", "proposing", "proposal_requested")};
  // The same history is written twice. Were the second call to append, the query below would
  // return six rows, not three.
  ASSERT_OK(workspace::persist_state_history(store(), history, render_from_run_row));
  ASSERT_OK(workspace::persist_state_history(store(), history, render_from_run_row));
  EXPECT_EQ(rows(db(), "SELECT sequence_number || ' ' || from_state || '>' || to_state || ' ' || "
                       "trigger FROM optimizer_state_history ORDER BY sequence_number"),
            (std::vector<std::string>{"1 created>initializing run_started",
                                      "2 initializing>ready initialized",
                                      "3 ready>proposing proposal_requested"}));
  EXPECT_EQ(one(db(), "SELECT state FROM optimization_runs"), "proposing");
  // Each rendered state saw the run row after its own transition.
  EXPECT_EQ(rows(db(), "SELECT sequence_number || ' ' || run_phase FROM rendered_optimizer_states "
                       "ORDER BY sequence_number"),
            (std::vector<std::string>{"1 initializing", "2 ready", "3 proposing"}));
}

TEST_F(LifecycleWriterTest, MachineTransitionsAreWrittenByTheirNames) {
  namespace state_machine = quarn_optimizer_platform::state_machine;
  // This test starts from the state machine's enum values, and transition_facts has to turn them
  // into the same strings that the other tests write by hand, such as RunStarted into run_started.
  state_machine::OptimizerTransition accepted;
  accepted.run_id = "run-1";
  accepted.from = state_machine::OptimizerRunState::Created;
  accepted.to = state_machine::OptimizerRunState::Initializing;
  accepted.trigger = state_machine::OptimizerTransitionTrigger::RunStarted;
  accepted.at = "2026-01-01T00:00:00Z";
  // The keys are given as b, then a, and are expected back as a, then b, because the details are
  // stored in canonical text with sorted keys.
  accepted.details = {{"b", 1}, {"a", 2}};
  ASSERT_OK(workspace::record_state_transition(store(), 1, workspace::transition_facts(accepted),
                                               render_from_run_row));
  EXPECT_EQ(one(db(), "SELECT from_state || ' ' || to_state || ' ' || trigger || ' ' || "
                      "details_json FROM optimizer_state_history"),
            R"(created initializing run_started {"a":2,"b":1})");
}

TEST_F(LifecycleWriterTest, ARenderFailureKeepsTheHistoryRowAndTheStateUpdate) {
  // The renderer runs last, after the history row and the run's state, so failing here shows what
  // remains of the earlier steps.
  const workspace::RenderedStateRenderer failing =
      [](workspace::WorkspaceStore&, std::uint64_t, const workspace::StateTransitionFacts&)
      -> Result<runtime_records::RenderedRadizararItateRecord> {
    return quarn_optimizer_platform::OptimizerError::sqlite(1, "no such table: elsewhere");
  };
  // The renderer's error reaches the caller of the writer, even though part of the work stays in
  // the database.
  EXPECT_EQ(quarn_test::outcome(workspace::record_state_transition(
                store(), 1, transition("created", "initializing", "run_started"), failing)),
            "sqlite error: no such table: elsewhere");
  // The transition survives its failed rendering: one history row, the run moved on to
  // "initializing", and no rendered state. A caller that gets this error must not assume that
  // nothing was written.
  EXPECT_EQ(row_count(db(), "optimizer_state_history"), "1");
  EXPECT_EQ(one(db(), "SELECT state FROM optimization_runs"), "initializing");
  EXPECT_EQ(row_count(db(), "rendered_optimizer_states"), "0");
}

TEST_F(LifecycleWriterTest, AHistoryWrittenAgainRendersOnlyTheTransitionsNotYetStored) {
  std::vector<std::uint64_t> rendered;
  // Wraps the ordinary renderer and notes each sequence number it is asked for. It holds a
  // reference to the vector, which therefore has to outlive it.
  const workspace::RenderedStateRenderer counting =
      [&rendered](workspace::WorkspaceStore& store, std::uint64_t sequence_number,
                  const workspace::StateTransitionFacts& facts) {
        rendered.push_back(sequence_number);
        return render_from_run_row(store, sequence_number, facts);
      };
  std::vector<workspace::StateTransitionFacts> history = {
      transition("created", "initializing", "run_started"),
      transition("initializing", "ready", "initialized")};
  ASSERT_OK(workspace::persist_state_history(store(), history, counting));
  history.push_back(transition("ready", "proposing", "proposal_requested"));
  ASSERT_OK(workspace::persist_state_history(store(), history, counting));
  // The first call renders 1 and 2. The second is given all three transitions but renders 3 alone;
  // rendering the stored ones again would give 1, 2, 1, 2, 3.
  EXPECT_EQ(rendered, (std::vector<std::uint64_t>{1, 2, 3}));
  // The stored states are those of the first writes; the run row still
  // follows the whole history.
  EXPECT_EQ(rows(db(), "SELECT sequence_number || ' ' || run_phase FROM rendered_optimizer_states "
                       "ORDER BY sequence_number"),
            (std::vector<std::string>{"1 initializing", "2 ready", "3 proposing"}));
  EXPECT_EQ(one(db(), "SELECT state FROM optimization_runs"), "proposing");
  EXPECT_EQ(row_count(db(), "rendered_optimizer_states"), "3");
}

// A history written again whole (at a run's end, every transition having
// been written as it was made) writes only the rows that stand otherwise, as
// a resumed run's first row does once the resumed process wrote its own
// start there, and leaves the run in the last row's state.
TEST_F(LifecycleWriterTest, AHistoryWrittenAgainWritesOnlyTheRowsThatStandOtherwise) {
  const std::vector<workspace::StateTransitionFacts> history = {
      transition("created", "initializing", "run_started"),
      transition("initializing", "ready", "initialized"),
      transition("ready", "proposing", "proposal_requested")};
  // Copies one transition and changes its time alone, so the stored row differs from the history
  // in a single column.
  const auto changed_at = [&](std::size_t index) {
    auto facts = history[index];
    facts.at = "2026-01-02T00:00:00Z";
    return facts;
  };
  // Details and message are varied one at a time, so a comparison that overlooked either column
  // would leave a changed row standing and fail its case.
  auto changed_details = history[1];
  changed_details.details = Json{{"generation", 2}};
  auto changed_message = history[2];
  changed_message.message = "moved again";
  // One way for a stored row to differ from the history: the row number and the facts put there
  // before the history is written again.
  struct Case {
    const char* name;
    std::uint64_t sequence_number;  // 0: every row stands
    workspace::StateTransitionFacts written;
  };
  const std::vector<Case> cases = {
      {"every row standing", 0, {}},
      {"the first row written anew by a resumed start", 1, changed_at(0)},
      {"a row of other details", 2, changed_details},
      {"the last row of another message", 3, changed_message},
  };
  const std::string stored =
      "SELECT sequence_number || ' ' || to_state || ' ' || message || ' ' || transition_at || ' ' "
      "|| details_json FROM optimizer_state_history ORDER BY sequence_number";
  // This first write sets the baseline. Each case has to bring the table back to it, which is also
  // what lets the cases share one database.
  ASSERT_OK(workspace::persist_state_history(store(), history, render_from_run_row));
  const std::vector<std::string> whole = rows(db(), stored);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sequence_number != 0) {
      // Besides the history row, this sets the run to that row's target state. After the case at
      // row 1 the run says "initializing", so the rewrite has to bring it back to "proposing".
      ASSERT_OK(workspace::record_state_transition(store(), c.sequence_number, c.written,
                                                   render_from_run_row));
    }
    // The counter keeps running over the life of the connection, so only the difference across the
    // second write means anything.
    const std::int64_t before = db().total_changes();
    ASSERT_OK(workspace::persist_state_history(store(), history, render_from_run_row));
    EXPECT_EQ(rows(db(), stored), whole);
    EXPECT_EQ(one(db(), "SELECT state FROM optimization_runs"), "proposing");
    // A standing row is not written again; one that stood otherwise is, and
    // the run row with it.
    std::int64_t expected = 0;
    // Two changes when the last row differed: the history row and the run row. Three when an
    // earlier one did: the history row, the run row set to that row's state, and the run row again
    // to reach "proposing". Zero when all rows stand, so not even the run row is touched.
    if (c.sequence_number == history.size()) expected = 2;
    else if (c.sequence_number != 0) expected = 3;
    EXPECT_EQ(db().total_changes() - before, expected);
  }
}

TEST_F(LifecycleWriterTest, ARenderedStateIsStoredOnce) {
  // The renderer reads the run row and not the transition's states, so the phase is "created" here
  // although the transition goes from "a" to "b".
  ASSERT_OK_AND_ASSIGN(auto first, render_from_run_row(store(), 4, transition("a", "b", "c")));
  ASSERT_OK(workspace::record_rendered_optimizer_state(store(), first));
  // The copy keeps the run id and the sequence number 4, which makes it a second write of the same
  // state. It succeeds, but the first phase and the frontier size of 0 stay.
  auto changed = first;
  changed.run_phase = "other";
  changed.frontier_size = 9;
  ASSERT_OK(workspace::record_rendered_optimizer_state(store(), changed));
  EXPECT_EQ(one(db(), "SELECT run_phase || ' ' || frontier_size FROM rendered_optimizer_states"),
            "created 0");
}

TEST_F(LifecycleWriterTest, AStoredEventRowHoldsTheCanonicalTextsOfItsParts) {
  // The row holds each part once, as its canonical text: the event in
  // `event_json`, the record's schema version alone in `event_record_json`,
  // and no fields of its own, the event's being the record's. Read back,
  // the record is whole again.
  const std::vector<Json> events = {
      Json{{"fields", Json{{"n", 1}, {"nested", Json{{"b", Json::array({1.5, -0.0, "x"})}}}}}},
      Json{{"type", "no fields"}, {"quote", "a \"b\" \\ c\n\u00e9"}},
      Json{{"fields", nullptr}, {"other", Json::object()}},
      Json{{"fields", Json{{"fields", Json{{"event", "fields"}}}}}, {"event", 7}},
  };
  std::vector<events::EventStreamRecord> kept;
  for (const auto& event : events) {
    // Numbers follow the position in the list, from 1 to 4, and the queries below find each row by
    // that number.
    kept.push_back(events::EventStreamRecord::create(kept.size() + 1, "gepa.step", "m \"q\"",
                                                     "2026-01-01T00:00:00Z", event));
  }
  ASSERT_OK(workspace::record_event_stream(store(), "run-1", kept));
  for (const auto& record : kept) {
    const std::string where = " FROM event_stream_events WHERE run_id = 'run-1' AND "
                              "sequence_number = " + std::to_string(record.sequence_number);
    EXPECT_EQ(one(db(), "SELECT event_record_json" + where),
              R"({"schema_version":"event_stream_record.v1"})")
        << record.sequence_number;
    EXPECT_EQ(one(db(), "SELECT fields_json" + where), "");
    EXPECT_EQ(one(db(), "SELECT event_json" + where), cache::stable_json(record.event));
  }
  ASSERT_OK_AND_ASSIGN(const auto history, workspace::event_stream_history(db(), "run-1"));
  // The sizes are asserted before the loop, since it indexes the history by positions in the other
  // list.
  ASSERT_EQ(history.size(), kept.size());
  // Records are compared as canonical text, so the order of keys can't cause a mismatch, while a
  // changed value or a missing member does.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(cache::stable_json(events::to_json(history[i])),
              cache::stable_json(events::to_json(kept[i])))
        << kept[i].sequence_number;
  }
}

TEST_F(LifecycleWriterTest, StoredEventRowsFromKeptTextsAreThoseFromTheTrees) {
  // Records with the texts an event writer keeps store exactly the rows of
  // the same records without them (as read back from a feed), including a
  // message or fields spelling a marker.
  namespace sql = quarn_optimizer_platform::workspace::writers_sql;
  // Taken from the writers' own helper and not spelled out here, so the case still hits a real
  // marker if its form changes.
  const std::string marker = sql::text_marker(0).value;
  struct Case {
    std::string message;
    Json fields;
  };
  const std::vector<Case> cases = {
      {"plain", Json{{"n", 1}, {"nested", Json{{"b", Json::array({1.5, -0.0, "x"})}}}}},
      {"null fields", nullptr},
      {"m \"q\" \u00e9", Json{{"event", Json{{"fields", "x"}}}}},
      {marker, Json{{"k", 2}}},
      {"fields spelling a marker", Json{{"k", sql::text_marker(1).value}}},
  };
  std::vector<events::EventStreamRecord> kept;
  for (const auto& c : cases) {
    Json event = Json{{"fields", c.fields}, {"lane", "run"}, {"message", c.message}};
    auto record = events::EventStreamRecord::create(kept.size() + 1, "gepa.step", c.message,
                                                    "2026-01-01T00:00:00Z", event);
    // Both texts must be the canonical form of the very values in the record. They are stored in
    // place of a fresh rendering, so a text that differed would end up in the row.
    record.event_text = cache::stable_json(event);
    record.fields_text = cache::stable_json(c.fields);
    kept.push_back(std::move(record));
  }
  // The copy is made once the texts are filled in, then loses just those two, so the lists differ
  // in nothing else.
  auto bare = kept;
  for (auto& record : bare) {
    record.event_text.clear();
    record.fields_text.clear();
  }
  ASSERT_OK(workspace::record_optimization_run_started(
      store(), "run-2", "created", Json::object(), "off", "gepa:run-2", "out", "out/run-2",
      "out/run-2/result_manifest.json"));
  ASSERT_OK(workspace::record_event_stream(store(), "run-1", kept));
  ASSERT_OK(workspace::record_event_stream(store(), "run-2", bare));
  // Joins the three JSON columns of a run's rows into one string. The inner query does the
  // sorting, so that both runs are joined in sequence order.
  const auto rows = [&](const std::string& run_id) {
    return one(db(), "SELECT group_concat(fields_json || ' ' || event_json || ' ' || "
                     "event_record_json, '|') FROM (SELECT * FROM event_stream_events WHERE "
                     "run_id = '" + run_id + "' ORDER BY sequence_number)");
  };
  EXPECT_EQ(rows("run-1"), rows("run-2"));
  // Reads back the rows stored from the kept texts and compares them with the records that had
  // none, so the shortcut must not show on reading either.
  ASSERT_OK_AND_ASSIGN(const auto history, workspace::event_stream_history(db(), "run-1"));
  ASSERT_EQ(history.size(), bare.size());
  for (std::size_t i = 0; i < bare.size(); ++i) {
    EXPECT_EQ(cache::stable_json(events::to_json(history[i])),
              cache::stable_json(events::to_json(bare[i])))
        << bare[i].sequence_number;
  }
}

TEST(MemberTextsTest, ARecordWithItsMembersTextsPutInReadsAsTheWholeRecord) {
  namespace sql = quarn_optimizer_platform::workspace::writers_sql;
  const std::string marker = sql::text_marker(1).value;
  // A record and the two members whose texts are supplied separately. The splice below takes the
  // first and second name, so each case has to list two.
  struct Case {
    const char* name;
    Json record;
    std::vector<std::string> members;
  };
  const std::vector<Case> cases = {
      {"two members", Json{{"a", 1}, {"payload", Json{{"z", Json::array({1, 2.5})}}},
                           {"event", "text \"quoted\""}, {"zz", nullptr}},
       {"payload", "event"}},
      {"members that are null, empty or numbers",
       Json{{"payload", nullptr}, {"event", Json::object()}, {"n", -0.0}}, {"payload", "event"}},
      {"a member left out of the record", Json{{"event", 1}}, {"payload", "event"}},
      {"a value spelling a marker", Json{{"payload", marker}, {"event", Json{{"k", marker}}}},
       {"payload", "event"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (const auto& name : c.members) {
      // A member the record lacks still gets a text, "null", which must not turn up in the result:
      // {"event":1} has to stay as it is and not gain a payload.
      texts.push_back(c.record.contains(name) ? cache::stable_json(c.record[name]) : "null");
    }
    // The result must equal the canonical text of the whole record. In the last case the payload
    // is itself the marker's text and the event contains it, so the splice must not take inserted
    // text for a place to fill.
    const std::string spliced = sql::canonical_with_member_texts(
        c.record, {{c.members[0], texts[0]}, {c.members[1], texts[1]}});
    EXPECT_EQ(spliced, cache::stable_json(c.record)) << c.name;
  }
}

TEST_F(LifecycleWriterTest, AnEventStreamTailStoresTheRowsOfAWholeRewrite) {
  ASSERT_OK(workspace::record_optimization_run_started(
      store(), "run-2", "created", Json::object(), "off", "gepa:run-2", "out", "out/run-2",
      "out/run-2/result_manifest.json"));
  std::vector<events::EventStreamRecord> kept;
  // Appends events that carry on the numbering: with two kept, the next is number 3. The number
  // also goes into message and fields, so a row stored under the wrong number shows up.
  const auto emit = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const auto sequence = static_cast<std::uint64_t>(kept.size() + 1);
      kept.push_back(events::EventStreamRecord::create(
          sequence, "gepa.step", "step " + std::to_string(sequence), "2026-01-01T00:00:00Z",
          Json{{"fields", Json{{"n", sequence}}}}));
    }
  };
  const auto stored_rows = [&](const std::string& run_id) {
    return one(db(), "SELECT group_concat(event_id || ' ' || sequence_number || ' ' || "
                     "event_type || ' ' || message || ' ' || timestamp || ' ' || fields_json || "
                     "' ' || event_json || ' ' || event_record_json, '|') FROM (SELECT * FROM "
                     "event_stream_events WHERE run_id = '" + run_id +
                     "' ORDER BY sequence_number)");
  };
  // How many events run-2 already holds, which is also the index of the first one still to be
  // written.
  std::size_t stored = 0;
  // The list grows to 2, 2, 5 and 6 events, and the tail starts at index 0, 2, 2 and 5. The step
  // of 0 covers a tail with nothing in it.
  for (const int count : {2, 0, 3, 1}) {
    emit(count);
    ASSERT_OK(workspace::record_event_stream(store(), "run-1", kept));
    ASSERT_OK(workspace::record_event_stream_from(store(), "run-2", kept, stored));
    stored = kept.size();
    EXPECT_EQ(stored_rows("run-2"), stored_rows("run-1")) << kept.size() << " events";
  }
  // Six events for each of the two runs, so the repeated whole writes of run-1 added no
  // duplicates.
  EXPECT_EQ(row_count(db(), "event_stream_events"), "12");
  // The rows before the tail are left as they are.
  ASSERT_OK(db().exec("UPDATE event_stream_events SET message = 'kept' WHERE "
                      "run_id = 'run-2' AND sequence_number = 1"));
  // Index 1 is the second event, so rows 2 to 6 are written again and row 1 keeps its altered
  // message. Starting at 0 would put "step 1" back.
  ASSERT_OK(workspace::record_event_stream_from(store(), "run-2", kept, 1));
  EXPECT_EQ(one(db(), "SELECT message FROM event_stream_events WHERE run_id = 'run-2' AND "
                      "sequence_number = 1"),
            "kept");
  // A start beyond the end, here index 9 in a list of six, counts as nothing to write and not as
  // an error.
  EXPECT_OK(workspace::record_event_stream_from(store(), "run-2", kept, kept.size() + 3));
}

TEST_F(LifecycleWriterTest, AnEventStreamTailIsCommittedOnlyWhenTheStepBeforeTheCommitSucceeds) {
  ASSERT_OK(workspace::record_optimization_run_started(
      store(), "run-2", "created", Json::object(), "off", "gepa:run-2", "out", "out/run-2",
      "out/run-2/result_manifest.json"));
  std::vector<events::EventStreamRecord> kept;
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    kept.push_back(events::EventStreamRecord::create(
        sequence, "gepa.step", "step " + std::to_string(sequence), "2026-01-01T00:00:00Z",
        Json{{"fields", Json{{"n", sequence}}}}));
  }
  // The count comes before the joined records, so a run without rows gives "0:" and not NULL.
  const auto rows = [&](const std::string& run_id) {
    return one(db(), "SELECT count(*) || ':' || coalesce(group_concat(event_record_json, '|'), "
                     "'') FROM (SELECT * FROM event_stream_events WHERE run_id = '" + run_id +
                     "' ORDER BY sequence_number)");
  };
  // Fills run-1 with events 2 and 3 and no extra step. This has to come before the cases are
  // built, since the first of them reads these rows as its expected result.
  ASSERT_OK(workspace::record_event_stream_from(store(), "run-1", kept, 1));
  struct Case {
    std::string name;
    // Index of the first event to write. With three events, 1 leaves two rows to store and 3
    // leaves none.
    std::size_t first;
    bool fails;
    std::string outcome;
    std::string rows;  // of run-2 afterwards
  };
  const std::string failure = "optimizer invariant violated: the step before the commit failed";
  const std::vector<Case> cases{
      {"rows and a step that succeeds", 1, false, "ok", rows("run-1")},
      {"rows and a step that fails", 1, true, failure, "0:"},
      {"no rows and a step that succeeds", 3, false, "ok", "0:"},
      {"no rows and a step that fails", 3, true, failure, "0:"},
  };
  for (const auto& c : cases) {
    // Each case starts with run-2 empty, so rows from the successful first case can't hide a
    // missing rollback in the next.
    ASSERT_OK(db().exec("DELETE FROM event_stream_events WHERE run_id = 'run-2'"));
    int calls = 0;
    // The step runs after the rows are written and before they are committed. Its error becomes
    // the writer's result and the rows are dropped with it.
    const auto status = workspace::record_event_stream_from(
        store(), "run-2", kept, c.first, [&]() -> quarn_optimizer_platform::Status {
          ++calls;
          if (c.fails) {
            return quarn_optimizer_platform::OptimizerError::invariant(
                "the step before the commit failed");
          }
          return {};
        });
    EXPECT_EQ(quarn_test::outcome(status), c.outcome) << c.name;
    // The step is called once in each case, also when there is no row to store, so a caller may
    // put work there that has to happen regardless.
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(rows("run-2"), c.rows) << c.name;
  }
}

TEST_F(LifecycleWriterTest, ListWritersStoreAllRowsOrNone) {
  EXPECT_OK(workspace::record_event_stream(store(), "run-1", {}));
  EXPECT_EQ(row_count(db(), "event_stream_events"), "0");
  const auto event = events::EventStreamRecord::create(1, "run_started", "started",
                                                       "2026-01-01T00:00:00Z", Json::object());
  // The same event twice in one list has one sequence number, so it ends as one row without an
  // error.
  ASSERT_OK(workspace::record_event_stream(store(), "run-1", {event, event}));
  EXPECT_EQ(row_count(db(), "event_stream_events"), "1");

  // The run "nobody" has no row, so the foreign key refuses the reference and the writer hands on
  // SQLite's message.
  const artifacts::ArtifactRef ref{"a.json", "manifest", "00", 3, "keep"};
  EXPECT_EQ(quarn_test::outcome(workspace::record_artifact_refs(store(), "nobody", {ref})),
            "sqlite error: FOREIGN KEY constraint failed");
  // The trigger refuses just the path "bad", so the first reference is inserted before the second
  // fails. ABORT undoes only the failing statement; the count of 0 therefore shows that the writer
  // itself rolls back the earlier insert.
  ASSERT_OK(db().exec("CREATE TEMP TRIGGER refuse_ref BEFORE INSERT ON artifact_refs "
                      "WHEN NEW.path = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto bad = ref;
  bad.path = "bad";
  EXPECT_FALSE(workspace::record_artifact_refs(store(), "run-1", {ref, bad}).ok());
  EXPECT_EQ(row_count(db(), "artifact_refs"), "0");
}

TEST_F(LifecycleWriterTest, AdmissionStoresTheDefaultNamespaceAndARedactedConfiguration) {
  // No cache namespace is set, so the writer has to form one from the run id, giving "gepa:run-2".
  // The run directory and manifest path are likewise built from the output directory and the run
  // id.
  workspace::RunConfigFacts facts;
  facts.run_id = "run-2";
  facts.output_dir = "runs";
  facts.cache_mode = cache::CacheMode::ReadWrite;
  // One secret sits directly under the proposer and another in an object inside a list, so
  // redaction has to go down through both objects and arrays.
  facts.config = Json::parse(R"({"run":{"run_id":"run-2"},"proposer":{"api_key":"sk-secret",)"
                             R"("nested":[{"password":"p"}]}})");
  ASSERT_OK_AND_ASSIGN(auto digest,
                       workspace::record_admitted_run_config(store(), facts, "quarn_gepa.v1", {}));
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(digest.rfind("sha256:", 0), 0u);
  EXPECT_EQ(one(db(), "SELECT cache_namespace || ' ' || cache_mode || ' ' || run_dir || ' ' || "
                      "manifest_path FROM optimization_runs WHERE run_id = 'run-2'"),
            "gepa:run-2 readwrite runs/run-2 runs/run-2/result_manifest.json");
  EXPECT_EQ(one(db(), "SELECT cache_namespace || ' ' || resolved_config_digest FROM "
                      "resolved_run_configs"),
            "gepa:run-2 " + digest);
  // No row a run never reads back keeps a secret in clear.
  EXPECT_EQ(one(db(), "SELECT json_extract(config_json, '$.proposer.api_key') FROM "
                      "optimization_runs WHERE run_id = 'run-2'"),
            "<redacted>");
  const std::string stored = one(db(), "SELECT config_json FROM resolved_run_configs");
  EXPECT_EQ(stored, R"({"proposer":{"api_key":"<redacted>","nested":[{"password":"<redacted>"}]},)"
                    R"("run":{"run_id":"run-2"}})");
  // The record's own JSON repeats the configuration's data in another column, so it is searched
  // for the secret as well.
  EXPECT_EQ(one(db(), "SELECT record_json FROM resolved_run_configs").find("sk-secret"),
            std::string::npos);
  // The stored hash equals that of the configuration as it was passed in, secrets included.
  EXPECT_EQ(one(db(), "SELECT config_hash FROM resolved_run_configs"),
            cache::stable_value_hash(facts.config));
  // The redacted text gives the same hash as the clear one, so the secrets' values don't enter
  // into it and the stored configuration can still be checked against config_hash.
  EXPECT_EQ(cache::stable_value_hash(Json::parse(stored)), cache::stable_value_hash(facts.config));
}

TEST_F(LifecycleWriterTest, AContractSnapshotWithoutHealthStoresNull) {
  // The health response is left unset. It must be stored as SQL NULL, which coalesce shows as
  // "NULL"; a JSON null stored as text would read "null" and fail.
  runtime_records::ContainerContractSnapshotInput input;
  input.run_id = "run-1";
  input.container_url = "http://127.0.0.1:1";
  input.contract_kind = "task_container";
  input.contract_version = "v1";
  input.validation_status = "valid";
  const auto record = runtime_records::ContainerContractSnapshotRecord::from_input(input);
  ASSERT_OK(workspace::record_container_contract_snapshot(store(), record));
  EXPECT_EQ(one(db(), "SELECT coalesce(health_response_json, 'NULL') FROM "
                      "container_contract_snapshots"),
            "NULL");
}

TEST_F(LifecycleWriterTest, TheManifestRowIsRewrittenWhole) {
  ASSERT_OK(workspace::record_manifest(store(), "run-1", "out/run-1/result_manifest.json", "c1",
                                       std::nullopt, Json::object(), Json::parse(R"({"b":1,"a":2})")));
  // The second write for the same run changes the candidate, the cost and the manifest. The
  // manifest ends as {} and not as a merge with the earlier keys, and the single row read back
  // carries the new cost where there was none.
  ASSERT_OK(workspace::record_manifest(store(), "run-1", "out/run-1/result_manifest.json", "c2",
                                       0.5, Json::object(), Json::object()));
  EXPECT_EQ(one(db(), "SELECT best_candidate_id || ' ' || cost_usd || ' ' || manifest_json FROM "
                      "manifests"),
            "c2 0.5 {}");
}

}  // namespace
