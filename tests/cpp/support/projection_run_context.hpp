#pragma once

// A run context over a scratch directory for tests of code that reads or
// writes through one: a fresh workspace holding the run's row, an event
// writer on the run's feed, a transition log and a request cache that is off.
// The clock is the caller's, shared by the context and its event writer.

#include <filesystem>
#include <string>
#include <utility>

#include "gepa/run.hpp"
#include "platform/artifacts.hpp"
#include "platform/cache.hpp"
#include "platform/events.hpp"
#include "platform/fsm.hpp"
#include "platform/observability.hpp"
#include "platform/workspace.hpp"

namespace quarn_test {

inline quarn_optimizer_platform::Result<quarn_gepa::GepaRunContext> open_projection_run_context(
    const std::filesystem::path& dir, quarn_optimizer_platform::config::QuarnOptimizerConfig config,
    const quarn_optimizer_platform::system::Clock& clock) {
  namespace platform = quarn_optimizer_platform;
  const std::string run_id = config.run.run_id;
  const std::filesystem::path run_dir = dir / "out" / run_id;
  QUARN_TRY(auto store, platform::workspace::WorkspaceStore::open(dir / "workspace.sqlite"));
  QUARN_CHECK(platform::workspace::record_optimization_run_started(
      store, run_id, "created", platform::Json::object(), "off", "gepa:" + run_id,
      (dir / "out").string(), run_dir.string(), (run_dir / "result_manifest.json").string()));
  platform::events::EventWriterContext writer_context;
  writer_context.clock = &clock;
  QUARN_TRY(auto events,
            platform::events::EventWriter::open(run_dir / "events.jsonl", false, run_id,
                                                platform::observability::OptimizerAlgorithm::Gepa,
                                                writer_context));
  QUARN_TRY(auto log, platform::fsm::TransitionLog::open(run_dir, clock));
  QUARN_TRY(auto cache, platform::cache::RequestCache::open_with_max_bytes(
                            (dir / "cache.sqlite").string(), platform::cache::CacheMode::Off,
                            1 << 20));
  // The context has no constructor; the members left out keep their defaults,
  // and the list is not repeated here so that a new member needs no edit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  quarn_gepa::GepaRunContext context{
      .artifact_paths = platform::artifacts::ArtifactPaths(dir / "out", run_id),
      .workspace = std::move(store),
      .run_registry_path = dir / "runs.jsonl",
      .events = std::move(events),
      .state_machine = platform::state_machine::RadizararItateMachine(run_id),
      .transitions = log.sink(),
      .request_cache = std::move(cache),
      .config = std::move(config),
  };
#pragma GCC diagnostic pop
  context.services.clock = &clock;
  return context;
}

}  // namespace quarn_test
