/*
 * Defines the root record of the run configuration and the ways in and out of it. One field table
 * drives the TOML and JSON readers and the JSON writer, with small codecs adapting the sections
 * that do not fit the generic record form. The text and JSON readers only decode, whereas loading
 * a file also settles the run id, resolves paths and the pool address, and validates, in that
 * order.
 */
#include "platform/config/run_config.hpp"

#include <utility>

#include "platform/base/toml_reader.hpp"

namespace quarn_optimizer_platform::config {
namespace {

using Root = QuarnOptimizerConfig;

// The gepa and proposer sections have readers of their own (their nested
// tables accept more forms than a plain record), used here as codecs.
struct GepaSectionCodec {
  std::string_view expected() const { return GepaConfig::spec().name; }
  Result<GepaConfig> read(record::ValueSource& source) const { return read_gepa_config(source); }
  Json write(const GepaConfig& value) const { return config::to_json(value); }
};

struct ProposerSectionCodec {
  std::string_view expected() const { return ProposerConfig::spec().name; }
  Result<ProposerConfig> read(record::ValueSource& source) const {
    return read_proposer_config(source);
  }
  Json write(const ProposerConfig& value) const { return config::to_json(value); }
};

// The workflow record has a key named `spec`, so its field table goes by
// another name than the one the generic record codec looks for.
struct TresslinWorkflowCodec {
  std::string_view expected() const { return TresslinWorkflowConfig::record_spec().name; }
  Result<TresslinWorkflowConfig> read(record::ValueSource& source) const {
    return record::read_record(source, TresslinWorkflowConfig::record_spec());
  }
  Json write(const TresslinWorkflowConfig& value) const {
    return record::write_record(value, TresslinWorkflowConfig::record_spec());
  }
};

}  // namespace

// The run section is set explicitly because a plain RunConfig has an empty run id and output
// directory; the other sections carry their defaults in their member initializers.
QuarnOptimizerConfig QuarnOptimizerConfig::default_value() {
  Root config;
  config.run = RunConfig::default_value();
  return config;
}

// The table is built once, on first use, and shared by all readers and the writer, so a new
// section needs its entry here to be read and written at all. Top-level keys without an entry are
// refused.
const record::RecordSpec<QuarnOptimizerConfig>& QuarnOptimizerConfig::spec() {
  using record::field;
  // A missing section takes the value of its missing table, which is not
  // always what an empty table gives (the container's start-up time-out).
  static const record::RecordSpec<Root> spec{
      "QuarnOptimizerConfig",
      record::UnknownFields::Refuse,
      {
          field("run", &Root::run).with_default([](Root& config) {
            // Must stay a callback: the table is static, so a stored default value would hold a
            // single drawn id and hand it to every configuration without a `run` table.
            config.run = RunConfig::default_value();
          }),
          record::defaulted("container", &Root::container, ContainerConfig{}),
          record::defaulted("taskset", &Root::taskset, TasksetConfig{}),
          record::defaulted("candidate", &Root::candidate, CandidateConfig{}),
          record::defaulted("seed_candidate", &Root::seed_candidate,
                            std::map<std::string, std::string>{}),
          record::defaulted("policy", &Root::policy, PolicyConfig{}),
          record::defaulted("proposer", &Root::proposer, ProposerSectionCodec{}, ProposerConfig{}),
          record::defaulted("gepa", &Root::gepa, GepaSectionCodec{}, GepaConfig{}),
          record::defaulted("tresslin_workflow", &Root::tresslin_workflow,
                            TresslinWorkflowCodec{}, TresslinWorkflowConfig{}),
          record::defaulted("cache", &Root::cache, CacheConfig{}),
          record::defaulted("disk_budget", &Root::disk_budget, disk_budget::DiskBudgetConfig{}),
      }};
  return spec;
}

Result<QuarnOptimizerConfig> QuarnOptimizerConfig::from_toml_text(std::string_view text) {
  return toml_reader::read_toml_text(text, spec());
}

Result<QuarnOptimizerConfig> QuarnOptimizerConfig::from_json_text(std::string_view text) {
  return record::read_json_text(text, spec());
}

Result<QuarnOptimizerConfig> QuarnOptimizerConfig::from_json(const Json& value) {
  return record::read_json_value(value, spec());
}

Json QuarnOptimizerConfig::to_json() const { return record::write_record(*this, spec()); }

Result<Json> QuarnOptimizerConfig::to_json_checked() const {
  QUARN_CHECK(check_path_settings_writable(proposer));
  return to_json();
}

// The slot starts empty and is dropped afterwards, so each load through this overload of a file
// without a run id gets a new one.
Result<QuarnOptimizerConfig> QuarnOptimizerConfig::from_toml_file(
    const std::string& path, const ConfigFiles& files, const system::Environment& environment,
    const HomeFileSystem& home) {
  std::optional<std::string> drawn_run_id;
  return from_toml_file(path, drawn_run_id, files, environment, home);
}

namespace {

// Looks at the parsed document, not the decoded record, because decoding has already filled in a
// drawn id and the record no longer shows whether the file named one.
bool names_run_id(const toml_reader::Node& root) {
  for (const auto& entry : root.entries) {
    if (entry.key != "run" || entry.value.kind != toml_reader::Node::Kind::Table) continue;
    for (const auto& member : entry.value.entries) {
      if (member.key == "run_id") return true;
    }
  }
  return false;
}

}  // namespace

Result<QuarnOptimizerConfig> QuarnOptimizerConfig::from_toml_file(
    const std::string& path, std::optional<std::string>& drawn_run_id, const ConfigFiles& files,
    const system::Environment& environment, const HomeFileSystem& home) {
  QUARN_TRY(const std::string text, files.read_text(path));
  QUARN_TRY(const toml_reader::Document document, toml_reader::parse_document(text));
  auto source = toml_reader::document_source(document);
  QUARN_TRY(Root config, record::read_record(*source, spec()));
  if (!names_run_id(document.root)) {
    // With an empty slot the first load draws, say, id A and stores it; the next load decodes with
    // a fresh id B, which is replaced by A. An id written in the file is neither overwritten nor
    // stored.
    if (drawn_run_id) {
      config.run.run_id = *drawn_run_id;
    } else {
      // Stored before the steps below that can fail, so a load refused by validation still fixes
      // the id that the next attempt will use.
      drawn_run_id = config.run.run_id;
    }
  }
  // With working directory "/w", the file "conf/run.toml" turns output directory "out" into
  // "/w/conf/out". A bare "run.toml" has an empty parent, which resolves to the working directory
  // itself.
  config.resolve_relative_paths(parent_path(path).value_or("."), files);
  QUARN_CHECK(config.resolve_runtime_targets(environment));
  // Runs last so that the checks see the absolute paths and the pool's final URL, not the texts
  // from the file.
  QUARN_CHECK(config.validate(home));
  return config;
}

}  // namespace quarn_optimizer_platform::config
