/*
 * Checks how a candidate's sensor frames and scores become seed reward rows, grouped, freed of
 * duplicates, sorted and counted. One part feeds hand-made CandidateRecords to
 * candidate_seed_rewards and compares the grouped rows and their counts with fixed texts. Another
 * part holds a second route to the same data against the plain one: rows appended in bulk against
 * rows built one at a time, cached summaries against fresh ones, and checkpoint text joined from
 * rows against the canonical text of the whole record. The frames come from one helper, so a test
 * sets just the fields it is about.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run.hpp"
#include "gepa/run/cursor_segments.hpp"
#include "gepa/run/projections.hpp"
#include "platform/cache.hpp"
#include "platform/base/json.hpp"

namespace {

using quarn_gepa::candidate_seed_rewards;
using quarn_gepa::enrich_candidate_value_with_seed_summaries;
using quarn_gepa::seed_counts_from_rewards;
using quarn_gepa::seed_reward_row_cmp;
using quarn_gepa::engine::CandidateRecord;
using quarn_gepa::engine::RolloutScore;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::sensors::SensorFrame;

// Fields not set here keep their defaults, among them side information, metadata and artifact
// references, so a frame from this helper has no evidence until a test adds some.
SensorFrame stage_frame(std::string stage, std::string task_id, std::string example_id,
                        double reward = 0.5, std::string split = "train") {
  SensorFrame f;
  f.schema_version = "sensor_frame.v1";
  f.candidate_id = "cand";
  f.example_id = std::move(example_id);
  f.task_id = std::move(task_id);
  f.split = std::move(split);
  f.evaluation_stage = std::move(stage);
  f.reward = reward;
  f.status = "ok";
  // With a null usage and nothing else added, the row of a frame has no metadata member; the bare
  // row in the evidence test depends on this.
  f.usage = nullptr;
  return f;
}

// The groups with their rows as "task/example/stage" texts, for tables.
std::string layout(const Json& rewards) {
  std::string out;
  for (const auto& [group, rows] : rewards.items()) {
    out += group + ":";
    for (const auto& row : rows) {
      // A missing member shows as a question mark, which keeps it apart from an empty one: an
      // empty task id gives /y/heldout.
      out += " " + row.value("task_id", std::string("?")) + "/" +
             row.value("example_id", std::string("?")) + "/" +
             row.value("evaluation_stage", std::string("?"));
    }
    out += ";";
  }
  return out;
}

TEST(CandidateSeedRewards, GroupsDeduplicatesAndFallsBackToScores) {
  struct Case {
    const char* name;
    std::vector<SensorFrame> frames;
    std::vector<RolloutScore> minibatch_scores;
    std::vector<RolloutScore> train_scores;
    const char* layout;
    const char* counts;
  };
  // Train scores given as t2 then t1 come out as t1 then t2, since rows are sorted within their
  // group. Three frames for t1/e1 collapse into the first although stage or split differs, so
  // within the train group neither tells duplicates apart. The fallback to scores is decided per
  // group: the t9 frame displaces both minibatch scores, while the t3 train score still makes a
  // row.
  const Case kCases[] = {
      {"nothing", {}, {}, {}, "", "{}"},
      {"scores only",
       {},
       {{"e1", "t1", 0.1}},
       {{"e2", "t2", 0.2}, {"e1", "t1", 0.3}},
       "minibatch: t1/e1/minibatch;train: t1/e1/train t2/e2/train;",
       R"({"minibatch":1,"train":2})"},
      {"both full-train stages share one train row, the first one",
       {stage_frame("candidate_full_train", "t1", "e1"),
        stage_frame("seed_full_train", "t1", "e1"),
        stage_frame("seed_full_train", "t1", "e1", 0.5, "other split")},
       {},
       {},
       "train: t1/e1/candidate_full_train;",
       R"({"train":1})"},
      {"a minibatch frame shuts out minibatch scores, not train scores",
       {stage_frame("candidate_minibatch", "t9", "e9")},
       {{"e1", "t1", 0.1}, {"e2", "t2", 0.2}},
       {{"e3", "t3", 0.3}},
       "minibatch: t9/e9/candidate_minibatch;train: t3/e3/train;",
       R"({"minibatch":1,"train":1})"},
      {"other stages keep their own names, ordered by task id first",
       {stage_frame("heldout", "b", "a"), stage_frame("heldout", "a", "z"),
        stage_frame("heldout", "", "y"), stage_frame("parent_minibatch_reference", "t1", "e1")},
       {},
       {},
       "heldout: /y/heldout a/z/heldout b/a/heldout;parent_minibatch_reference: "
       "t1/e1/parent_minibatch_reference;",
       R"({"heldout":3,"parent_minibatch_reference":1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CandidateRecord candidate;
    candidate.candidate_id = "cand";
    candidate.sensor_frames = c.frames;
    candidate.minibatch_scores = c.minibatch_scores;
    candidate.train_scores = c.train_scores;
    const Json rewards = candidate_seed_rewards(candidate);
    EXPECT_EQ(layout(rewards), c.layout);
    // The counts are taken from the grouped rewards and not from the candidate, so duplicates are
    // gone by then: three frames for t1/e1 count as 1.
    EXPECT_EQ(write_compact(seed_counts_from_rewards(rewards)), c.counts);
  }
}

TEST(CandidateSeedRewards, FrameRowCarriesEvidenceOnlyWhenThereIsSome) {
  CandidateRecord candidate;
  // JSON has no infinity, so this reward is expected as null, and the row is kept all the same.
  SensorFrame bare = stage_frame("heldout", "t1", "e1", std::numeric_limits<double>::infinity());
  SensorFrame rich = stage_frame("heldout", "t2", "e2", 0.25);
  rich.success_status = "success";
  // A null assigned here still counts as side information and is listed in the metadata, whereas
  // the bare frame, which leaves the field alone, has no metadata at all.
  rich.actionable_side_info = Json(nullptr);
  rich.usage = Json::parse(R"({"prompt_tokens":3})");
  // Of this metadata the row keeps the reward in the summary; noise and the transcript are
  // dropped.
  rich.metadata = Json::parse(R"({"summary":{"reward":0.25,"noise":1},"transcript":"long"})");
  // The fields are path, kind, sha256, bytes and retention. A reference of this kind is expected
  // twice, among the artifact references and again under rollout_trace_artifact_refs.
  rich.artifact_refs.push_back({"traces/t2.json", "rollout_trace_payload", "abc", 10, "keep"});
  candidate.sensor_frames = {bare, rich};

  const Json rows = candidate_seed_rewards(candidate)["heldout"];
  // Stops the test if a row is absent, as the lines below index both. The bare row comes first
  // because t1 sorts before t2.
  ASSERT_EQ(rows.size(), 2u);
  // The seed_id repeats the task id, and the candidate id is not part of the row.
  EXPECT_EQ(write_compact(rows[0]),
            R"({"evaluation_stage":"heldout","example_id":"e1","reward":null,"seed_id":"t1",)"
            R"("split":"train","status":"ok","task_id":"t1"})");
  EXPECT_EQ(
      write_compact(rows[1]["metadata"]),
      R"({"actionable_side_info":null,"artifact_refs":[{"bytes":10,"kind":"rollout_trace_payload",)"
      R"("path":"traces/t2.json","retention":"keep","sha256":"abc"}],)"
      R"("rollout_trace_artifact_refs":[{"bytes":10,"kind":"rollout_trace_payload",)"
      R"("path":"traces/t2.json","retention":"keep","sha256":"abc"}],)"
      R"("summary":{"reward":0.25},"usage":{"prompt_tokens":3}})");
  // The success status belongs to the row itself and not to its metadata.
  EXPECT_EQ(rows[1]["success_status"], "success");
}

TEST(CandidateSeedRewards, AppendedRowsAreThoseOfEachFrameInFrameOrder) {
  // Enough frames for the rows to be built on helper threads, and too few.
  struct Case {
    const char* name;
    std::size_t rows_before;
    std::size_t frames;
  };
  // Short and long frame lists are both tried with and without rows already present, because the
  // appended rows must start after those, whichever way they are built.
  const Case kCases[] = {{"no frame", 2, 0},
                         {"one frame", 0, 1},
                         {"a few frames after rows", 2, 5},
                         {"a full train's frames", 0, 300},
                         {"a full train's frames after rows", 3, 257}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<SensorFrame> frames;
    for (std::size_t i = 0; i < c.frames; ++i) {
      // Ids and rewards differ by index, so a row that lands in the wrong place or twice shows up.
      // From i = 0 the groups run heldout, train, train, heldout.
      SensorFrame one =
          stage_frame(i % 3 == 0 ? "heldout" : "seed_full_train", "t" + std::to_string(i),
                      "e" + std::to_string(i), static_cast<double>(i) / 1000.0);
      // Even-numbered frames get metadata, so rows with and without evidence alternate in the
      // list.
      if (i % 2 == 0) one.metadata = Json::parse(R"({"summary":{"reward":1,"noise":2}})");
      frames.push_back(std::move(one));
    }
    std::vector<quarn_gepa::SeedRewardRow> rows;
    for (std::size_t i = 0; i < c.rows_before; ++i) {
      rows.push_back(
          quarn_gepa::seed_reward_row(stage_frame("heldout", "before", std::to_string(i))));
    }
    // A copy, because the append works on rows itself; the rows that were there must come out
    // unchanged.
    const std::vector<quarn_gepa::SeedRewardRow> before = rows;

    quarn_gepa::append_seed_reward_rows(rows, frames);

    ASSERT_EQ(rows.size(), c.rows_before + c.frames);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // With 3 rows before and 257 frames, rows[3] belongs to frames[0] and rows[259] to
      // frames[256].
      const quarn_gepa::SeedRewardRow expected =
          i < c.rows_before ? before[i] : quarn_gepa::seed_reward_row(frames[i - c.rows_before]);
      EXPECT_EQ(rows[i].group, expected.group) << "row " << i;
      EXPECT_EQ(rows[i].task_id, expected.task_id) << "row " << i;
      EXPECT_EQ(rows[i].example_id, expected.example_id) << "row " << i;
      EXPECT_EQ(rows[i].evaluation_stage, expected.evaluation_stage) << "row " << i;
      EXPECT_EQ(rows[i].text, expected.text) << "row " << i;
    }
  }
}

TEST(CandidateSeedRewards, SummariesKeptWithTheRowsFollowTheCandidate) {
  // Gives the frames distinct ids, which stage_frame does not set, so a replaced frame differs
  // from the old ones by id as well as by content.
  const auto with_id = [](SensorFrame f, std::string id) {
    f.sensor_frame_id = std::move(id);
    return f;
  };
  // Each case changes the candidate between two readings of its summaries.
  struct Case {
    const char* name;
    std::function<void(CandidateRecord&)> change;
  };
  // The cases cover a longer frame list, a shorter one with other ids, and the same frames with
  // other scores. Watching the number of frames alone would therefore not be enough to notice that
  // kept summaries are out of date.
  const std::vector<Case> kCases = {
      {"nothing changed", [](CandidateRecord&) {}},
      {"a frame appended",
       [&](CandidateRecord& c) {
         c.sensor_frames.push_back(with_id(stage_frame("heldout", "t9", "e9", 0.9), "f9"));
       }},
      {"the frames replaced",
       [&](CandidateRecord& c) {
         c.sensor_frames = {with_id(stage_frame("heldout", "t7", "e7", 0.7), "f7")};
       }},
      {"the train scores replaced",
       [](CandidateRecord& c) { c.train_scores = {RolloutScore{"e5", "t5", 0.5}}; }},
      {"the minibatch scores replaced",
       [](CandidateRecord& c) { c.minibatch_scores = {RolloutScore{"e6", "t6", 0.6}}; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<CandidateRecord> candidates(1);
    candidates[0].sensor_frames = {with_id(stage_frame("heldout", "t1", "e1", 0.1), "f1"),
                                   with_id(stage_frame("heldout", "t2", "e2", 0.2), "f2")};
    candidates[0].train_scores = {RolloutScore{"e3", "t3", 0.3}};
    // The cache is new for each case. Its first reading, whose result is dropped, lets it take in
    // the state before the change.
    quarn_gepa::cursor_segments::CursorSegmentCache cache;
    (void)cache.seed_summaries(candidates, 0);

    c.change(candidates[0]);

    // Built from the changed candidate without the cache, so nothing remembered from the first
    // reading can slip into the expected texts.
    std::vector<quarn_gepa::SeedRewardRow> rows;
    quarn_gepa::append_seed_reward_rows(rows, candidates[0].sensor_frames);
    const auto expected = quarn_gepa::seed_summary_texts(candidates[0], rows);
    const auto& kept = cache.seed_summaries(candidates, 0);
    EXPECT_EQ(kept.counts, expected.counts);
    EXPECT_EQ(kept.rewards, expected.rewards);
  }
}

TEST(CandidateSeedRewards, RowOrderTreatsMissingTextAsEmpty) {
  const Json no_task = Json::parse(R"({"example_id":"z"})");
  const Json task_a = Json::parse(R"({"task_id":"a","example_id":"a"})");
  const Json numeric_task = Json::parse(R"({"task_id":7,"example_id":"z"})");
  // An absent task id compares as empty text, which sorts before a. The task id decides first, so
  // the example ids z and a do not turn the order round.
  EXPECT_TRUE(seed_reward_row_cmp(no_task, task_a) < 0);
  // A number in place of text counts as missing too: 7 is read as empty, and with both example ids
  // z the rows compare equal.
  EXPECT_TRUE(seed_reward_row_cmp(numeric_task, no_task) == 0);
  EXPECT_TRUE(seed_reward_row_cmp(task_a, task_a) == 0);
}

TEST(CandidateSeedRewards, EnrichReplacesObjectsAndLeavesOtherValues) {
  CandidateRecord candidate;
  candidate.train_scores = {{"e1", "t1", 0.5}};
  // The group named old must disappear, as the counts are replaced as a whole and not merged into
  // what is there.
  Json object = Json::parse(R"({"candidate_id":"cand","seed_counts":{"old":9}})");
  enrich_candidate_value_with_seed_summaries(object, candidate);
  EXPECT_EQ(write_compact(object["seed_counts"]), R"({"train":1})");
  EXPECT_EQ(object["seed_rewards"]["train"][0]["reward"], 0.5);

  // Taken by value, since the elements of a braced list are const and the call needs a value it
  // could change.
  for (Json other : {Json::array({1}), Json("text")}) {
    const Json before = other;
    enrich_candidate_value_with_seed_summaries(other, candidate);
    EXPECT_EQ(other, before);
  }
  // A value that is not an object has no groups, while a group whose value is not an array is
  // still listed, with a count of 0.
  EXPECT_EQ(write_compact(seed_counts_from_rewards(Json("x"))), "{}");
  EXPECT_EQ(write_compact(seed_counts_from_rewards(Json::parse(R"({"g":"x"})"))), R"({"g":0})");
}

// The checkpoint text put together from the frames' rows is the canonical
// text of the checkpoint record, whatever groups, duplicates, score rows and
// fields the candidate has.
TEST(CandidateSeedRewards, CheckpointTextIsTheCanonicalTextOfTheCheckpointRecord) {
  // The quote needs an escape in JSON and the accented letter lies outside ASCII, so both routes
  // must write special characters alike.
  SensorFrame rich = stage_frame("heldout", "t2", "e\"2\u00e9", 0.25);
  rich.success_status = "success";
  rich.actionable_side_info = Json::parse(R"({"hint":"shorter"})");
  rich.usage = Json::parse(R"({"prompt_tokens":3})");
  rich.metadata = Json::parse(
      R"({"summary":{"reward":0.25,"noise":1},"reward_details":{"backend":"x"},)"
      R"("rollout_trace":{"rollout_id":"r1","summary":{"turn_count":2}},"transcript":"long"})");
  rich.artifact_refs.push_back({"traces/t2.json", "rollout_trace_payload", "abc", 10, "keep"});
  struct Case {
    const char* name;
    std::vector<SensorFrame> frames;
    std::vector<RolloutScore> minibatch_scores;
    std::vector<RolloutScore> train_scores;
  };
  // A NaN score and an infinite reward have no number form in JSON, so both routes must settle on
  // the same text for them. The duplicate frames show whether both keep the same one.
  const Case kCases[] = {
      {"nothing", {}, {}, {}},
      {"scores only", {}, {{"e1", "t1", 0.1}}, {{"e2", "t2", 0.2}, {"e1", "t1", 0.3}}},
      {"duplicates, a minibatch frame shutting out minibatch scores, stages in order",
       {stage_frame("candidate_full_train", "t1", "e1"), stage_frame("seed_full_train", "t1", "e1"),
        stage_frame("candidate_minibatch", "t9", "e9"), stage_frame("heldout", "b", "a"),
        stage_frame("heldout", "", "y"), stage_frame("parent_minibatch_reference", "t1", "e1")},
       {{"e1", "t1", 0.1}},
       {{"e3", "t3", std::numeric_limits<double>::quiet_NaN()}}},
      {"evidence and a reward that is not finite",
       {rich, stage_frame("heldout", "t1", "e1", std::numeric_limits<double>::infinity())},
       {},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CandidateRecord candidate;
    candidate.candidate_id = "cand";
    // The payload brings in quotes, a line break, a key outside ASCII and an empty value.
    candidate.payload = {{"system", "Be \"brief\".\n"}, {"z\u00fc", ""}};
    candidate.parent_id = "parent";
    candidate.source = "proposer";
    candidate.status = "full_train_evaluated";
    candidate.train_reward = 0.5;
    candidate.acceptance_score = 0.75;
    candidate.acceptance_metadata = Json::parse(R"({"rule":"mean"})");
    candidate.sensor_frames = c.frames;
    candidate.minibatch_scores = c.minibatch_scores;
    candidate.train_scores = c.train_scores;
    // One row per frame in frame order, duplicates included: grouping, sorting and the fallback to
    // scores are left to checkpoint_candidate_text.
    std::vector<quarn_gepa::SeedRewardRow> rows;
    for (const auto& f : candidate.sensor_frames) rows.push_back(quarn_gepa::seed_reward_row(f));
    EXPECT_EQ(quarn_gepa::checkpoint_candidate_text(candidate, rows),
              quarn_optimizer_platform::cache::stable_json(
                  quarn_gepa::checkpoint_candidate_record(candidate)));
  }
}

}  // namespace
