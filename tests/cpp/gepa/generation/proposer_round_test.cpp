/*
 * Checks how a proposer round is described, recorded and supplied with evidence. The fixture opens
 * a run context in a scratch directory; its tests build the details of a round's start and read
 * the resulting transitions back from the run's log. The ProposerEvidence tests need no run: they
 * pass hand-made candidate records to the functions that pick out minibatch failures and rollout
 * trace references.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/engine/scoring.hpp"
#include "gepa/generation.hpp"
#include "platform/fsm.hpp"
#include "support/outcome.hpp"
#include "support/projection_run_context.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_gepa {
namespace {

using quarn_optimizer_platform::artifacts::ArtifactRef;
using quarn_optimizer_platform::sensors::SensorFrame;

SensorFrame frame_with_reward(double reward) {
  SensorFrame frame;
  frame.reward = reward;
  return frame;
}

// An empty reward means the candidate was not scored at that stage. All records share the same
// acceptance metadata, which the failure evidence is expected to carry along as "acceptance".
engine::CandidateRecord candidate(std::string id, std::string status,
                                  std::optional<double> minibatch,
                                  std::optional<double> train) {
  engine::CandidateRecord record;
  record.candidate_id = std::move(id);
  record.status = std::move(status);
  record.minibatch_reward = minibatch;
  record.train_reward = train;
  record.acceptance_metadata = Json{{"generation", 1}};
  return record;
}

class ProposerRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = QuarnOptimizerConfig::default_value();
    config.run.run_id = "run-round";
    config.proposer.backend = "codex_app_server";
    config.proposer.model = "gpt-x";
    config.gepa.proposals_per_generation = 3;
    ASSERT_OK_AND_ASSIGN(auto opened,
                         quarn_test::open_projection_run_context(dir_.path(), config, clock_));
    context_.emplace(std::move(opened));
  }

  // Rows are read from the run directory, so a test sees what was actually written. The log is
  // shared with other entity types, hence the filter on type as well as id. The check is an EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value.
  std::vector<quarn_optimizer_platform::fsm::TransitionRow> round_rows(std::string_view id) {
    auto rows = quarn_optimizer_platform::fsm::TransitionLog::read_run_dir(
        context_->artifact_paths.run_dir());
    EXPECT_TRUE(rows.ok());
    std::vector<quarn_optimizer_platform::fsm::TransitionRow> out;
    for (auto& row : rows.value()) {
      if (row.entity_type == "proposer_round" && row.entity_id == id) out.push_back(row);
    }
    return out;
  }

  quarn_test::ScratchDir dir_{"proposer-round"};
  quarn_optimizer_platform::system::ManualClock clock_;
  std::optional<GepaRunContext> context_;
};

TEST_F(ProposerRoundTest, StartedDetailsCountRowsWinsAndLosses) {
  std::vector<engine::CandidateRecord> candidates(2);
  candidates[0].candidate_id = "gepa_seed";
  candidates[0].minibatch_scores = std::vector<engine::RolloutScore>(2);
  candidates[0].train_scores = std::vector<engine::RolloutScore>(3);
  // Four rewards are expected to give two wins and one loss. The NaN belongs to neither, since
  // every ordered comparison with it is false, so wins and losses need not add up to the number of
  // frames.
  candidates[0].sensor_frames = {frame_with_reward(1.0), frame_with_reward(0.25),
                                 frame_with_reward(std::nan("")), frame_with_reward(2.0)};
  candidates[1].candidate_id = "gepa_child";
  candidates[1].train_scores = std::vector<engine::RolloutScore>(1);

  const Json selection = {{"selector", "pareto_weighted"}};
  const Json details = proposer_started_details(*context_, candidates, 7, "gepa_seed", selection,
                                                "/runs/r1");
  // The row count adds minibatch scores, train scores and sensor frames over the candidates: 2 + 3
  // + 4 for the seed and 1 for the child, 10 in all.
  EXPECT_EQ(details, (Json{{"generation", 7},
                           {"backend", "codex_app_server"},
                           {"model", "gpt-x"},
                           {"proposal_count", 3},
                           {"parent_candidate_id", "gepa_seed"},
                           {"frontier_size", engine::frontier_members(candidates).size()},
                           {"candidate_count", 2},
                           {"rollout_row_count", 2 + 3 + 4 + 1},
                           {"loss_count", 1},
                           {"win_count", 2},
                           {"workspace", "/runs/r1/proposer_workspaces/generation_007"},
                           {"parent_selection", selection}}));

  // A config without a model must give an explicit null and not a missing key. The generation in
  // the workspace path is padded to at least three digits and never cut: 7 gives 007, 0 gives 000
  // and 1234 stays as it is.
  context_->config.proposer.model.reset();
  const Json wide = proposer_started_details(*context_, {}, 1234, "p", Json(nullptr), "/runs/r1");
  EXPECT_EQ(wide["workspace"], "/runs/r1/proposer_workspaces/generation_1234");
  EXPECT_TRUE(wide["model"].is_null());
  EXPECT_EQ(wide["rollout_row_count"], 0);
  EXPECT_EQ(proposer_started_details(*context_, {}, 0, "p", Json(nullptr), "/r")["workspace"],
            "/r/proposer_workspaces/generation_000");
}

TEST_F(ProposerRoundTest, RoundStartWritesThreeTransitionsOnce) {
  const Json details = {{"job_id", "job-1"}};
  // The generation is unsigned here but signed in the log row. The largest unsigned value must be
  // clamped to the largest signed one; a plain conversion would turn it into -1.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  ASSERT_OK(record_proposer_round_started(*context_, "job-1", huge, std::string("gepa_seed"),
                                          details));
  auto rows = round_rows("job-1");
  ASSERT_EQ(rows.size(), 3u);
  // Pairs of target state and trigger, in the order the rows must appear. In the last pair the two
  // names differ.
  const char* expected[][2] = {{"requested", "requested"},
                               {"dispatched", "dispatched"},
                               {"generating", "generation_started"}};
  for (std::size_t index = 0; index < rows.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(rows[index].to_state, expected[index][0]);
    EXPECT_EQ(rows[index].trigger, expected[index][1]);
    EXPECT_EQ(rows[index].generation, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(rows[index].parent_id, "gepa_seed");
    EXPECT_EQ(rows[index].metadata, details);
  }

  // The round has moved past "requested": it cannot be started again.
  const auto again = record_proposer_round_started(*context_, "job-1", 1, std::nullopt, details);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), quarn_optimizer_platform::ErrorKind::StateTransition);
  // The refused start must leave no partial trace, so the log still holds the three rows of the
  // first one.
  EXPECT_EQ(round_rows("job-1").size(), 3u);
}

TEST_F(ProposerRoundTest, RequestedRoundRepeatsAsSelfTransition) {
  // Puts the round in "requested" by itself, as its first row, so that the start below finds it
  // there already.
  ASSERT_OK(context_->transitions.transition_entity_at<machines::ProposerRoundEntity>(
      std::nullopt, "job-2", machines::ProposerRoundState::Requested,
      machines::ProposerRoundTrigger::Requested, 1, std::nullopt, Json::object()));
  ASSERT_OK(record_proposer_round_started(*context_, "job-2", 1, std::nullopt, Json::object()));
  const auto rows = round_rows("job-2");
  // One row from the setup and three from the start. The start does not skip its first step: it
  // writes requested to requested, and then goes on through dispatched to generating.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].from_state, "requested");
  EXPECT_EQ(rows[1].to_state, "requested");
  EXPECT_EQ(rows[3].to_state, "generating");
}

TEST(ProposerEvidence, MinibatchFailuresSkipCandidatesSentToFullTrain) {
  // Each record is named after the reason it is kept or left out. "trained" has a poor minibatch
  // reward of 0.5 but went on to full train, so it is no minibatch failure; "unscored" has no
  // minibatch result at all.
  std::vector<engine::CandidateRecord> candidates = {
      candidate("rejected", "rejected_minibatch", 0.2, std::nullopt),
      candidate("accepted", "accepted", 0.9, std::nullopt),
      candidate("full_train", "full_train_evaluated", 0.9, std::nullopt),
      candidate("in_full_train", "candidate_full_train", 0.9, std::nullopt),
      candidate("trained", "rejected_full_train", 0.5, 0.4),
      candidate("unscored", "registered", std::nullopt, std::nullopt),
      candidate("nan", "rejected_minibatch", std::nan(""), std::nullopt),
  };
  // Only this record gets a parent, so the output is checked both with a parent id and with null
  // in its place.
  candidates[0].parent_id = "gepa_seed";
  const auto failures = proposer_minibatch_failures(candidates);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], (Json{{"candidate_id", "rejected"},
                               {"parent_id", "gepa_seed"},
                               {"status", "rejected_minibatch"},
                               {"minibatch_reward", 0.2},
                               {"acceptance", {{"generation", 1}}}}));
  EXPECT_EQ(failures[1]["candidate_id"], "nan");
  // A NaN reward does not drop the candidate from the evidence; just the number is replaced by
  // null.
  EXPECT_TRUE(failures[1]["minibatch_reward"].is_null());
  EXPECT_TRUE(failures[1]["parent_id"].is_null());
}

TEST(ProposerEvidence, TraceRefsKeepEveryRolloutTracePayload) {
  const ArtifactRef trace_a{"a.json", "rollout_trace_payload", "aa", 1, "run_evidence"};
  // This kind is a prefix of the wanted one, so the filter has to compare the full kind.
  const ArtifactRef other{"o.json", "rollout_trace", "oo", 2, "run_evidence"};
  const ArtifactRef trace_b{"b.json", "rollout_trace_payload", "bb", 3, "run_evidence"};
  std::vector<engine::CandidateRecord> candidates(2);
  SensorFrame first;
  first.artifact_refs = {trace_a, other, trace_b};
  SensorFrame second;
  // The same reference appears under a second candidate and must be listed again. The result
  // follows candidate order, then the order within the frame: a, b, a, with no merging of
  // duplicates.
  second.artifact_refs = {trace_a};
  candidates[0].sensor_frames = {first};
  candidates[1].sensor_frames = {second};
  const auto refs = proposer_rollout_trace_artifact_refs(candidates);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0]["path"], "a.json");
  EXPECT_EQ(refs[1]["path"], "b.json");
  EXPECT_EQ(refs[2]["path"], "a.json");
  EXPECT_EQ(refs[1], quarn_optimizer_platform::artifacts::to_json(trace_b));
}

}  // namespace
}  // namespace quarn_gepa
