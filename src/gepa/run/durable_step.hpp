#pragma once

// One step of a run made durable with its events: its checkpoints go into
// one synced commit, and the events it emits are kept back, stored in the
// workspace's event stream within that commit, and appended to the feeds
// once it is committed. Appended before, a kill ahead of the commit would
// leave them in the feeds of a step that the resumed run takes again (and
// tells again); committed first, the feeds' next opening appends what a kill
// left out of them.

#include <memory>
#include <optional>
#include <utility>

#include "gepa/run.hpp"
#include "gepa/run/projections.hpp"
#include "platform/events.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/read_state_counts.hpp"

namespace quarn_gepa {

class DurableStep {
 public:
  // Keeps the events back from here on. The step's writes are grouped once
  // `begin` succeeded. Given the run's state, a cursor store held back by
  // the lane operation the step is part of is made within the step.
  explicit DurableStep(GepaRunContext& context, GepaRunState* state = nullptr,
                       const GepaStepResources* resources = nullptr)
      : context_(context),
        state_(state),
        resources_(resources),
        hold_(std::make_unique<quarn_optimizer_platform::events::EventWriter::Hold>(
            context.events)) {}
  DurableStep(const DurableStep&) = delete;
  DurableStep& operator=(const DurableStep&) = delete;
  ~DurableStep() {
    // Left unfinished (an error path): the group rolls back, so what the
    // run remembered of the checkpoints' segments is stored no more; the
    // hold writes what it kept, as the step is failing already.
    if (group_ && !finished_) context_.cursor_segments.reset();
  }

  // A step inside a step that grouped its writes already (a batch consumed
  // within the chunk that ends with it) is part of that one: it opens no
  // group of its own and its events go out with the enclosing step's.
  Status begin() {
    if (context_.workspace.connection().in_transaction()) return {};
    QUARN_TRY(auto group,
              quarn_optimizer_platform::workspace::DurableGroup::begin(context_.workspace));
    group_.emplace(std::move(group));
    return {};
  }

  // Commits the step's writes with its events, then appends their lines.
  Status finish() { return finish_step(true); }

  // For a step whose body may fail part way with what it wrote standing, as
  // when each write was committed on its own: finished either way (a cursor
  // store held back is made only for a body that succeeded), the body's
  // failure first.
  template <class T>
  Result<T> finish_after(Result<T> body) {
    Status finished = finish_step(body.ok());
    if (!body.ok()) return body;
    QUARN_CHECK(std::move(finished));
    return body;
  }

 private:
  Status finish_step(bool succeeded) {
    if (!group_) {
      finished_ = true;
      return hold_->release();
    }
    if (succeeded) QUARN_CHECK(store_held_cursor());
    QUARN_CHECK(hold_->release_after([this]() -> Status {
      const std::size_t stored_events = context_.stored_events;
      Status committed = store_new_kept_events(context_);
      if (committed.ok()) committed = group_->commit();
      if (!committed.ok()) {
        context_.stored_events = stored_events;
        return committed;
      }
      finished_ = true;
      return {};
    }));
    // The rows the step committed are counted for the run's rendered states
    // now, while they are fresh, and while a batch's step is followed by a
    // wait for the next batch's answers: left to the next transition, a
    // stage's end would read every row of its stage inside its own commit.
    // A count that cannot be brought up to date is made whole by the next
    // rendering, as it would have been.
    (void)quarn_optimizer_platform::workspace::refresh_rendered_state_counts(
        context_.workspace.connection(), context_.run_id());
    return {};
  }

  // A lane operation holds its cursor stores back to store the newest once
  // it has succeeded; stored after this step's commit, a kill between the
  // two would have the resumed run take the step again from the cursor
  // before it. The newest is stored now, into the step's group (and its
  // events into the hold); the operation goes on holding what comes after.
  Status store_held_cursor() {
    if (state_ == nullptr || resources_ == nullptr || !context_.held_cursor_store ||
        !context_.held_cursor_store->requested) {
      return {};
    }
    HeldCursorStore held = std::move(*context_.held_cursor_store);
    context_.held_cursor_store.reset();
    Status stored = persist_gepa_run_state(
        context_, *state_, *resources_, held.phase, held.status,
        held.reason ? std::optional<std::string_view>(*held.reason) : std::nullopt,
        std::move(held.metadata));
    context_.held_cursor_store.emplace();
    return stored;
  }

  GepaRunContext& context_;
  GepaRunState* state_ = nullptr;
  const GepaStepResources* resources_ = nullptr;
  std::optional<quarn_optimizer_platform::workspace::DurableGroup> group_;
  std::unique_ptr<quarn_optimizer_platform::events::EventWriter::Hold> hold_;
  bool finished_ = false;
};

}  // namespace quarn_gepa
