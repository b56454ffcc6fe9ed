#pragma once

// A GEPA run in a private temporary home: its configuration, the doors the
// run uses (a manual clock and an environment whose GEPA_HOME points inside
// the scratch directory) and small builders for step resources and
// candidates. Opening the context needs no task container.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gepa/run.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/system.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_test {

class GepaRunFixture {
 public:
  explicit GepaRunFixture(std::string run_id = "run-test") : scratch_("gepa-run") {
    config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
    config.run.run_id = std::move(run_id);
    config.run.output_dir = (scratch_.path() / "out").string();
    config.disk_budget.enabled = false;
    environment.set("GEPA_HOME", home().string());
  }

  std::filesystem::path home() const { return scratch_.path() / "home"; }
  std::filesystem::path output_dir() const { return scratch_.path() / "out"; }
  std::filesystem::path run_dir() const { return output_dir() / config.run.run_id; }
  const std::filesystem::path& scratch() const { return scratch_.path(); }

  quarn_gepa::GepaRunServices services() const { return {&clock, &environment, {}}; }

  quarn_optimizer_platform::Result<quarn_gepa::GepaRunContext> open(
      const quarn_gepa::GepaExecutionOptions& options = {}) const {
    return quarn_gepa::open_gepa_run_context(config, options, services());
  }

  quarn_optimizer_platform::config::QuarnOptimizerConfig config;
  quarn_optimizer_platform::system::ManualClock clock;
  quarn_optimizer_platform::system::MapEnvironment environment;

 private:
  ScratchDir scratch_;
};

// Step resources that never reach a container: the client points at a
// closed local port and the program and objective set are empty.
inline quarn_gepa::GepaStepResources empty_step_resources(std::string rollout_task_id = "task-1") {
  auto client = quarn_optimizer_platform::http::ContainerClient::for_url("http://127.0.0.1:9");
  return quarn_gepa::GepaStepResources{
      .container_client = std::move(client).value(),
      .program = {},
      .objective_set = {},
      .train_rows = {},
      .minibatch_rows = {},
      .reflection_rows = {},
      .heldout_rows = {},
      .rollout_task_id = std::move(rollout_task_id),
  };
}

// A registered candidate of the given payload, with the id the engine gives it.
inline quarn_gepa::engine::CandidateRecord test_candidate(
    quarn_gepa::engine::CandidatePayload payload, std::string source = "seed") {
  quarn_gepa::engine::CandidateRecord candidate;
  candidate.candidate_id = quarn_gepa::candidate_id(payload);
  candidate.payload = std::move(payload);
  candidate.source = std::move(source);
  candidate.status = "registered";
  return candidate;
}

// The JSON lines of a file, blank lines skipped.
inline std::vector<quarn_optimizer_platform::Json> json_lines(const std::filesystem::path& path) {
  std::vector<quarn_optimizer_platform::Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto parsed = quarn_optimizer_platform::json_reader::parse_json(line);
    if (parsed.ok()) out.push_back(std::move(parsed).value());
  }
  return out;
}

}  // namespace quarn_test
