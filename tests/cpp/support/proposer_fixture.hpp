/*
 * Builds the in-memory inputs of a proposer call from fixed values. The constructor fills the
 * config, program, parent and candidate list and replaces three read-model builders with canned
 * answers; the rollouts builder keeps its default. count_evidence_builds can then wrap the
 * builders in place, and input hands out a value that points into the fixture, so the fixture has
 * to outlive each input taken from it.
 */
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gepa/codex_app_server.hpp"
#include "gepa/engine/records.hpp"
#include "platform/config/run_config.hpp"
#include "platform/prompt_program.hpp"

namespace quarn_test {

// One small run: a program with one mutable module "system", a seed parent
// and two scored candidates, and read models that echo what they were given.
struct ProposerFixture {
  quarn_optimizer_platform::config::QuarnOptimizerConfig config =
      quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
  quarn_optimizer_platform::prompt_program::PromptProgram program;
  quarn_gepa::engine::CandidateRecord parent;
  std::vector<quarn_gepa::engine::CandidateRecord> candidates;
  quarn_gepa::codex_app_server::ProposerReadModels read_models =
      quarn_gepa::codex_app_server::default_proposer_read_models();

  // The metadata goes into the program's JSON only; the canned read models do not vary with it.
  explicit ProposerFixture(const quarn_optimizer_platform::Json& metadata =
                               quarn_optimizer_platform::Json::object()) {
    using quarn_optimizer_platform::Json;
    config.run.run_id = "run-1";
    // The name "system" is also the module id, the candidate field and the payload key below;
    // change them together.
    config.candidate.target_modules = {"system"};
    config.gepa.proposals_per_generation = 2;
    config.gepa.minibatch_size = 4;
    program = quarn_optimizer_platform::prompt_program::PromptProgram::from_value(
                  Json{{"version", "prompt_program.v1"},
                       {"program_id", "prog-1"},
                       {"modules", Json::array({Json{{"module_id", "system"},
                                                     {"role", "system"},
                                                     {"content", "Classify."},
                                                     {"mutable", true},
                                                     {"candidate_field", "system"}}})},
                       {"metadata", metadata}})
                  .value();
    // A literal id, not one computed from the payload, so editing the payload leaves it as it is.
    parent.candidate_id = "seed";
    parent.source = "seed";
    parent.status = "accepted";
    // Differs from the module's own content, "Classify.", so the two texts can be told apart.
    parent.payload = {{"system", "Classify the ticket."}};
    // A copy: later changes to parent do not reach this list.
    candidates = {parent};
    // One miss and one hit. The counts in the two builders below are literals that match these
    // rows, so edit them together.
    read_models.examples = [](const quarn_gepa::codex_app_server::CodexProposerInput&) {
      return Json::array({
          Json{{"example_id", "ex-1"}, {"reward", 0.0}, {"text", "my printer is on fire again"},
               {"expected", "hardware"}, {"prediction", "billing"}},
          Json{{"example_id", "ex-2"}, {"reward", 1.0}, {"text", "refund please"},
               {"expected", "billing"}, {"prediction", "billing"}},
      });
    };
    read_models.failure_summary = [](const quarn_gepa::codex_app_server::CodexProposerInput&,
                                     const Json& examples) {
      // Only examples_seen is computed: it is 2 for the rows above, while loss_count stays 1
      // whatever is passed in.
      return Json{{"schema_version", "gepa_proposer_failure_summary.v1"},
                  {"loss_count", 1},
                  {"examples_seen", examples.size()},
                  {"label_confusions", Json::array({Json{{"key", "hardware -> billing"},
                                                         {"count", 1}}})}};
    };
    read_models.metadata = [](const quarn_gepa::codex_app_server::CodexProposerInput&, const Json&,
                              const Json&, const Json&) {
      return Json{{"schema_version", "gepa_proposer_metadata.v1"},
                  {"proposer", Json{{"model", "deepseek-v4-flash"}}},
                  {"policy", Json{{"model", "gpt-4.1-mini"}}},
                  {"candidate_count", 1},
                  {"rollout_row_count", 2},
                  {"loss_count", 1},
                  {"win_count", 1},
                  {"top_failures", Json::array({Json{{"key", "hardware -> billing"}, {"count", 1}}})},
                  {"heldout_rows", 5}};
    };
  }

  // Wraps the rollouts, examples, failure summary and metadata builders so
  // that each call of one is counted in `built`, by the builder's name.
  void count_evidence_builds(std::map<std::string, int>& built) {
    using quarn_gepa::codex_app_server::CodexProposerInput;
    using quarn_optimizer_platform::Json;
    // The capture copies the present builder before the assignment replaces it, so the wrapper
    // calls the old one and not itself. The map is held by reference and must outlive the
    // wrappers. A second call would nest them and count each build twice.
    read_models.rollouts = [&built, rollouts = read_models.rollouts](const CodexProposerInput& input) {
      ++built["rollouts"];
      return rollouts ? rollouts(input) : Json();
    };
    read_models.examples = [&built, examples = read_models.examples](const CodexProposerInput& input) {
      ++built["examples"];
      // A missing builder is still counted, and yields an empty array here where the other three
      // yield null.
      return examples ? examples(input) : Json::array();
    };
    read_models.failure_summary = [&built, summary = read_models.failure_summary](
                                      const CodexProposerInput& input, const Json& examples) {
      ++built["failure_summary"];
      return summary ? summary(input, examples) : Json();
    };
    read_models.metadata = [&built, metadata = read_models.metadata](
                               const CodexProposerInput& input, const Json& rollouts,
                               const Json& examples, const Json& summary) {
      ++built["metadata"];
      return metadata ? metadata(input, rollouts, examples, summary) : Json();
    };
  }

  // Later edits to config, program, parent or candidates show through an input already taken,
  // since it holds their addresses. The workspace directory is not created here.
  quarn_gepa::codex_app_server::CodexProposerInput input(const std::filesystem::path& workspace) const {
    quarn_gepa::codex_app_server::CodexProposerInput value;
    value.workspace_dir = workspace;
    value.config = &config;
    value.program = &program;
    value.parent = &parent;
    value.candidates = &candidates;
    value.generation = 3;
    value.read_models = &read_models;
    return value;
  }
};

}  // namespace quarn_test
