#pragma once

// A run context opened on a scratch directory without a task container, the
// in-memory run state and step resources beside it, and reads of the event
// feed and the workspace rows the evaluation writes. For the tests of the
// evaluation stages and their consumers.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/engine/records.hpp"
#include "gepa/run.hpp"
#include "platform/base/json.hpp"
#include "platform/cache.hpp"
#include "platform/events.hpp"
#include "platform/fsm.hpp"
#include "platform/http.hpp"
#include "platform/observability.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/writers.hpp"
#include "support/outcome.hpp"
#include "support/gepa_run_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/workspace_fixture.hpp"

namespace quarn_evaluation_test {

using quarn_optimizer_platform::Json;
namespace engine = quarn_gepa::engine;

inline constexpr const char* kRunId = "run-eval";

// A taskset row with its identity and split.
inline Json task_row(const std::string& id, const std::string& split = "train") {
  return Json{{"task_id", id}, {"split", split}, {"prompt", "solve " + id}};
}

inline std::vector<Json> task_rows(const std::string& prefix, std::size_t count,
                                   const std::string& split = "train") {
  std::vector<Json> rows;
  for (std::size_t i = 0; i < count; ++i) rows.push_back(task_row(prefix + std::to_string(i), split));
  return rows;
}

// A container response that GEPA accepts, with its declared stream.
inline Json rollout_response(const std::string& rollout_id, double reward) {
  return Json{{"rollout_id", rollout_id},
              {"status", "completed"},
              {"reward_info", {{"outcome_reward", reward}}},
              {"stream", {{"id", "stream-" + rollout_id}, {"reward", {{"url", "http://127.0.0.1/r"}}}}}};
}

inline engine::CandidateRecord candidate_record(const std::string& id, const std::string& source,
                                                const std::string& status = "registered") {
  engine::CandidateRecord candidate;
  candidate.candidate_id = id;
  candidate.payload = {{"system_prompt", "be helpful: " + id}};
  candidate.lever_bundle.schema_version = "lever_bundle.v1";
  candidate.source = source;
  candidate.status = status;
  return candidate;
}

class EvaluationRunFixture : public ::testing::Test {
 protected:
  void SetUp() override { open_context(); }

  void open_context() {
    run_.emplace(kRunId);
    configure(run_->config);
    auto opened = run_->open();
    ASSERT_OK(opened);
    context_.emplace(std::move(opened).value());
    feed_path_ = context_->artifact_paths.event_feed_path();
    resources_.emplace(quarn_test::empty_step_resources("task-main"));
    resources_->program.program_id = "program-1";
    resources_->objective_set.objective_set_id = "objectives-1";
    resources_->objective_set.objective_set_hash = "hash-1";
    resources_->objective_set.selection_objective = "outcome_reward";
    state_.cursor = quarn_gepa::GepaCursor::new_cursor(kRunId);
  }

  // Tests change the configuration here before the context is opened.
  virtual void configure(quarn_optimizer_platform::config::QuarnOptimizerConfig&) {}

  quarn_gepa::GepaRunContext& context() { return *context_; }
  quarn_gepa::GepaStepResources& resources() { return *resources_; }
  quarn_gepa::GepaRunState& state() { return state_; }

  // Event types of the feed, in order, optionally only those of one type.
  std::vector<quarn_optimizer_platform::events::EventStreamRecord> events(
      const std::string& type = "") const {
    auto records = quarn_optimizer_platform::events::read_existing_records(feed_path_);
    EXPECT_TRUE(records.ok()) << records.error().to_string();
    std::vector<quarn_optimizer_platform::events::EventStreamRecord> out;
    if (!records.ok()) return out;
    for (auto& record : *records) {
      if (type.empty() || record.event_type == type) out.push_back(std::move(record));
    }
    return out;
  }
  std::vector<std::string> event_types(const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const auto& record : events()) {
      if (record.event_type.rfind(prefix, 0) == 0) out.push_back(record.event_type);
    }
    return out;
  }

  // The types of the events written after the first `skip` ones.
  std::vector<std::string> event_types_since(std::size_t skip) const {
    std::vector<std::string> out;
    const auto records = events();
    for (std::size_t i = skip; i < records.size(); ++i) out.push_back(records[i].event_type);
    return out;
  }

  std::string row_count(const std::string& table) {
    return quarn_writers_test::row_count(context_->workspace.connection(), table);
  }

  std::optional<quarn_test::GepaRunFixture> run_;
  std::filesystem::path feed_path_;
  std::optional<quarn_gepa::GepaRunContext> context_;
  std::optional<quarn_gepa::GepaStepResources> resources_;
  quarn_gepa::GepaRunState state_;
};

}  // namespace quarn_evaluation_test
