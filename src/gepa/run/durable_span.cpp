#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "gepa/run.hpp"

namespace quarn_gepa {

namespace workspace = quarn_optimizer_platform::workspace;
namespace events = quarn_optimizer_platform::events;

struct GepaDurableSpan {
  GepaDurableSpan(workspace::DurableGroup opened, events::EventWriter& writer,
                  std::size_t stored)
      : group(std::move(opened)), syncs(writer), stored_events(stored) {}
  // Declared first, so that a span dropped unended rolls its writes back
  // only after its feed lines are synced.
  workspace::DurableGroup group;
  events::EventWriter::SyncHold syncs;
  // The context's count of stored events when the span began.
  std::size_t stored_events;
};

namespace {

// The span's workspace writes were undone: what the run remembered of its
// checkpoints' segments and of the events it stored is stored no more.
void forget_span_writes(GepaRunContext& context, const GepaDurableSpan& span) {
  context.stored_events = std::min(context.stored_events, span.stored_events);
  context.cursor_segments.reset();
}

// Undoes what the span wrote to the workspace.
void drop_span_writes(GepaRunContext& context, std::shared_ptr<GepaDurableSpan> span) {
  forget_span_writes(context, *span);
  span.reset();
}

}  // namespace

Status begin_durable_span(GepaRunContext& context) {
  if (context.durable_span) return {};
  QUARN_TRY(auto group, workspace::DurableGroup::begin(context.workspace));
  context.durable_span = std::make_shared<GepaDurableSpan>(std::move(group), context.events,
                                                         context.stored_events);
  return {};
}

Status end_durable_span(GepaRunContext& context) {
  if (!context.durable_span) return {};
  std::shared_ptr<GepaDurableSpan> span = std::exchange(context.durable_span, nullptr);
  // The feed's lines are on disk before the commit that stands on them.
  Status synced = span->syncs.release();
  if (!synced.ok()) {
    drop_span_writes(context, std::move(span));
    return synced;
  }
  Status committed = span->group.commit();
  if (!committed.ok()) forget_span_writes(context, *span);
  return committed;
}

void drop_durable_span(GepaRunContext& context) {
  if (!context.durable_span) return;
  std::shared_ptr<GepaDurableSpan> span = std::exchange(context.durable_span, nullptr);
  drop_span_writes(context, std::move(span));
}

}  // namespace quarn_gepa
