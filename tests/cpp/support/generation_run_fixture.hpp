#pragma once

// A run in the middle of its optimization loop, for tests of the generation
// start, the proposer round, candidate intake and the generation boundary:
// a context over a scratch directory, the seed candidate in the registry,
// step resources with a one-field program and three train rows.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/engine/records.hpp"
#include "gepa/engine/scoring.hpp"
#include "gepa/run.hpp"
#include "platform/http.hpp"
#include "platform/sensors.hpp"
#include "platform/workspace/writers.hpp"
#include "support/outcome.hpp"
#include "support/projection_run_context.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_test {

inline constexpr const char* kSeedSystemText = "You answer arithmetic questions.";

inline quarn_optimizer_platform::Json train_row(const std::string& id, const std::string& question) {
  return quarn_optimizer_platform::Json{{"id", id}, {"task_id", id}, {"question", question}};
}

class GenerationRunFixture : public ::testing::Test {
 protected:
  using Json = quarn_optimizer_platform::Json;

  static quarn_optimizer_platform::config::QuarnOptimizerConfig base_config() {
    auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
    config.run.run_id = "run-generation";
    config.candidate.target_modules = {"system"};
    config.gepa.max_generations = 3;
    config.gepa.max_total_rollouts = 100;
    config.gepa.max_cost_usd = 0.0;
    config.gepa.minibatch_size = 2;
    config.gepa.proposals_per_generation = 2;
    config.gepa.leakage.min_span_chars = 12;
    config.proposer.model = "gpt-test";
    config.proposer.provider = "openai";
    return config;
  }

  // Opens the run in its own folder under the scratch directory, so a table
  // test can open one fresh run per case; tests change `config` first.
  void open_run(const std::string& folder = "run") {
    const auto run_root = dir_.path() / folder;
    std::filesystem::create_directories(run_root);
    ASSERT_OK_AND_ASSIGN(auto opened, open_projection_run_context(run_root, config, clock_));
    context.emplace(std::move(opened));
    // The run's limits, as the run's opening records them; planning and the
    // budget reads refuse a run without them.
    ASSERT_OK(quarn_gepa::record_initial_platform_snapshots(
        context->workspace, context->config, context->cache_mode, "test",
        context->artifact_paths));

    quarn_optimizer_platform::prompt_program::PromptProgram program;
    program.version = "prompt_program.v1";
    program.program_id = "arith";
    quarn_optimizer_platform::prompt_program::PromptModule module;
    module.module_id = "system";
    module.role = "system";
    module.content = kSeedSystemText;
    module.mutable_ = true;
    module.candidate_field = "system";
    program.modules = {module};
    program.seed_candidate.fields = {{"system", kSeedSystemText}};

    const std::vector<Json> rows = {train_row("t1", "What is seven plus five, exactly?"),
                                    train_row("t2", "What is nine minus four, exactly?"),
                                    train_row("t3", "What is six times three, exactly?")};
    ASSERT_OK_AND_ASSIGN(auto client,
                         quarn_optimizer_platform::http::ContainerClient::for_url("http://127.0.0.1:9"));
    resources.emplace(quarn_gepa::GepaStepResources{
        std::move(client), program,
        quarn_gepa::engine::declared_objective_set(config.gepa, program, rows, {rows[0]}), rows,
        rows, {}, {rows[0]}, "task"});

    state.cursor = quarn_gepa::planner::GepaCursor::new_cursor(config.run.run_id);
    state.cursor.phase = quarn_gepa::GepaCursorPhase::GenerationStart;
    state.candidates = {seed_candidate()};
  }

  quarn_gepa::engine::CandidateRecord seed_candidate() const {
    quarn_gepa::engine::CandidateRecord seed;
    seed.payload = {{"system", kSeedSystemText}};
    seed.candidate_id = quarn_gepa::candidate_id(seed.payload);
    seed.source = "seed";
    seed.status = "accepted";
    seed.train_reward = 0.5;
    seed.acceptance_metadata = Json{{"generation", 0}};
    return seed;
  }

  // The parent's measured rewards on the given rows, as a finished parent
  // reference evaluation leaves them.
  void give_parent_reference_frames(std::size_t parent_index, const std::vector<Json>& rows,
                                    double reward) {
    for (const auto& row : rows) {
      quarn_optimizer_platform::sensors::SensorFrame frame;
      frame.candidate_id = state.candidates[parent_index].candidate_id;
      frame.example_id = row["id"].get<std::string>();
      frame.task_id = frame.example_id;
      frame.split = config.taskset.train_split;
      frame.evaluation_stage = "parent_minibatch_reference";
      frame.reward = reward;
      state.candidates[parent_index].sensor_frames.push_back(frame);
    }
  }

  std::vector<Json> event_fields(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& record : context->events.records()) {
      if (record.event_type == type) out.push_back(record.fields);
    }
    return out;
  }

  std::optional<quarn_optimizer_platform::checkpoints::CheckpointRecord> checkpoint(
      std::string_view kind) {
    auto record = quarn_optimizer_platform::workspace::latest_checkpoint(
        context->workspace, config.run.run_id, kind);
    EXPECT_TRUE(record.ok()) << record.error().to_string();
    return record.ok() ? record.value() : std::nullopt;
  }

  std::optional<quarn_gepa::planner::GepaCursor> stored_cursor() {
    auto cursor = quarn_gepa::load_gepa_cursor_from_workspace(context->workspace, config.run.run_id);
    EXPECT_TRUE(cursor.ok()) << cursor.error().to_string();
    return cursor.ok() ? cursor.value() : std::nullopt;
  }

  ScratchDir dir_{"generation-run"};
  quarn_optimizer_platform::system::ManualClock clock_;

 public:
  quarn_optimizer_platform::config::QuarnOptimizerConfig config = base_config();
  std::optional<quarn_gepa::GepaRunContext> context;
  quarn_gepa::GepaRunState state;
  std::optional<quarn_gepa::GepaStepResources> resources;
};

}  // namespace quarn_test
