// The registry save's thread fan-out: the texts of an entry's many frames,
// and the rows of the frames it writes whole or in their metadata, built on
// helper threads while the calling thread writes (every write stays on it).

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/parallel.hpp"
#include "platform/workspace/writers_registry_internal.hpp"

namespace quarn_optimizer_platform::workspace {

namespace detail {

using namespace writers_sql;

namespace {

// The frames of an entry whose rows are worth building on several threads.
constexpr std::size_t kPreparedFramesAtLeast = 32;
// A thread for every so many frames: the frames a batch writes ahead (some
// fifty) are built on a dozen threads, so that the thread writing them
// seldom waits for the next one to be built.
constexpr std::size_t kFramesPerThread = 4;
// The threads that build at most, the writing one among them.
constexpr std::size_t kMostPreparingThreads = 16;

// As set_registry_save_threads set them.
std::atomic<std::size_t> g_save_threads{0};
std::atomic<std::size_t> g_prepared_from{kPreparedFramesAtLeast};

std::size_t preparing_threads(std::size_t frames) {
  if (frames == 0 || frames < g_prepared_from.load(std::memory_order_relaxed)) return 1;
  std::size_t threads = g_save_threads.load(std::memory_order_relaxed);
  if (threads == 0) {
    threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                     kMostPreparingThreads);
  }
  if (threads <= 1) return 1;
  return std::min(threads, std::max<std::size_t>(2, frames / kFramesPerThread));
}

// Builds the rows of a frame that save_frame would write as `plan` says;
// `out.kind` tells whether it did.
void prepare_frame(std::string_view run_id, const std::string& candidate_id,
                   const FrameInput& input, const FrameTexts& texts, const FramePlan& plan,
                   PreparedFrame& out) {
  if (plan.kind == PreparedFrame::Kind::None) return;
  // Texts built without the compaction their rows need are left to the
  // calling thread, which builds it.
  if (input.frame != nullptr && input.compaction != nullptr && !texts.compacted) return;
  std::optional<sensors::SensorFrame> holder;
  auto frame = read_frame(input, holder);
  if (!frame.ok()) return;
  const sensors::SensorFrame& read = **frame;
  const bool as_given = &read == input.frame;
  const std::string* metadata_text = as_given && texts.metadata ? &*texts.metadata : nullptr;
  const std::string* frame_text = as_given && texts.text ? texts.text.get() : nullptr;
  RowWriter detached{RowWriter::Detached{}};
  detached.set_row_batch(&out.batch);
  if (plan.kind == PreparedFrame::Kind::Metadata) {
    out.built_on_sequence = plan.sequence;
    out.rows.digest_event_sequence = plan.sequence;
    // Built as for a seed-reward row last written from this frame: taken
    // only when it was (take_prepared).
    if (!write_metadata_rows(detached, run_id, read, metadata_text, frame_text, out.rows, true,
                             true, []() -> Status { return {}; }, texts.compacted.get())
             .ok()) {
      return;
    }
    out.kind = PreparedFrame::Kind::Metadata;
    return;
  }
  out.rows.candidate_id = candidate_id;
  out.rows.digest = texts.digest;
  out.rows.rest_digest = texts.rest_digest;
  const Status built = build_frame_rows(detached, run_id, candidate_id, read, metadata_text,
                                        frame_text, out.rows, out.written_scores,
                                        texts.compacted.get());
  if (!built.ok()) return;
  note_compacted(out.rows, texts);
  out.frame_id = read.sensor_frame_id;
  out.kind = PreparedFrame::Kind::Whole;
}

}  // namespace

std::optional<Status> take_prepared(RowWriter& tx, std::string_view run_id, RowBatch& batch,
                                    const std::string& candidate_id, const FrameInput& input,
                                    const FrameTexts& texts, PreparedFrame* prepared,
                                    RegistrySave& save) {
  if (prepared == nullptr || prepared->kind == PreparedFrame::Kind::None) return std::nullopt;
  RegistryRunMemo::FrameRows* known = known_rows(save.memo, candidate_id, input);
  // Rows built without the memo leave a full form kept before as it was:
  // they are taken only where none was, or where they keep it anew.
  if (!keeps_full_form(known, prepared->rows)) return std::nullopt;
  if (prepared->kind == PreparedFrame::Kind::Whole) {
    if (!written_whole(known, texts)) return std::nullopt;
    note_frame_rows(save, prepared->rows, prepared->written_scores);
    batch.append(std::move(prepared->batch));
    save.memo.frames.insert_or_assign(std::move(prepared->frame_id), std::move(prepared->rows));
    return Status{};
  }
  if (!written_in_metadata(known, texts) ||
      known->digest_event_sequence != prepared->built_on_sequence ||
      !seed_row_last_written_by(save.memo, *known)) {
    return std::nullopt;
  }
  // As rewrite_metadata_rows.
  const std::set<std::string> stale = stale_objectives(save.memo, *known);
  batch.append(std::move(prepared->batch));
  known->seed_key = std::move(prepared->rows.seed_key);
  known->digest_event_sequence = prepared->rows.digest_event_sequence;
  known->frame_row_compacted = prepared->rows.frame_row_compacted;
  known->text_stored = prepared->rows.text_stored;
  known->fingerprint = prepared->rows.fingerprint;
  save.memo.shared[known->seed_key] = texts.digest;
  if (!stale.empty()) {
    std::optional<sensors::SensorFrame> holder;
    QUARN_TRY(const sensors::SensorFrame* frame, read_frame(input, holder));
    QUARN_CHECK(rewrite_objectives(tx, run_id, *frame, stale, save));
  }
  known->digest = texts.digest;
  note_compacted(*known, texts);
  return Status{};
}

FramesAhead::~FramesAhead() { stop(); }

void FramesAhead::start(std::string_view run_id, const std::string& candidate_id,
                        const std::vector<FrameInput>& inputs,
                        const std::vector<FrameTexts>& texts, std::vector<FramePlan> plans,
                        std::size_t threads) {
  run_id_ = run_id;
  candidate_id_ = &candidate_id;
  inputs_ = &inputs;
  texts_ = &texts;
  plans_ = std::move(plans);
  count_ = inputs.size();
  prepared_.resize(count_);
  done_ = std::make_unique<std::atomic<bool>[]>(count_);
  // Fewer helpers than asked for may start; with none, nothing is built ahead.
  std::size_t started = 0;
  while (started < threads && helpers_.start([this] { run(); })) ++started;
  if (started == 0) prepared_.clear();
}

PreparedFrame* FramesAhead::take(std::size_t index) {
  if (index >= prepared_.size()) return nullptr;
  if (!done_[index].load(std::memory_order_acquire)) {
    std::unique_lock lock(mutex_);
    built_.wait(lock, [&] { return done_[index].load(std::memory_order_acquire); });
  }
  return &prepared_[index];
}

void FramesAhead::stop() {
  next_.store(count_);
  helpers_.wait();
}

void FramesAhead::run() noexcept {
  for (std::size_t index = next_.fetch_add(1); index < count_; index = next_.fetch_add(1)) {
    try {
      prepare_frame(run_id_, *candidate_id_, (*inputs_)[index], (*texts_)[index], plans_[index],
                    prepared_[index]);
    } catch (...) {
      prepared_[index].kind = PreparedFrame::Kind::None;  // saved as though not prepared
    }
    {
      std::lock_guard lock(mutex_);
      done_[index].store(true, std::memory_order_release);
    }
    built_.notify_all();
  }
}

void prepare_frames(std::string_view run_id, const std::string& candidate_id,
                    const std::vector<FrameInput>& inputs, RegistrySave& save,
                    std::vector<FrameTexts>& frame_texts, FramesAhead& ahead,
                    bool written_ahead, bool take_stored, std::size_t texts_from) {
  // The memo is only read meanwhile, on every thread.
  const auto texts_of = [&](std::size_t index) {
    const FrameInput& input = inputs[index];
    const RegistryRunMemo::FrameRows* known = known_rows(save.memo, candidate_id, input);
    if (take_stored) {
      auto stored = stored_frame_texts(input, known);
      // Its text at hand: made by the batch that wrote it, or in the run of
      // texts the caller has for the first frames.
      if (stored && (stored->text || index < texts_from)) return std::move(*stored);
    }
    return frame_texts_of(input, known);
  };
  const std::size_t threads = preparing_threads(inputs.size());
  frame_texts.assign(inputs.size(), FrameTexts{});
  if (threads == 1) {
    for (std::size_t index = 0; index < inputs.size(); ++index) {
      frame_texts[index] = texts_of(index);
    }
    return;
  }
  // A frame whose texts could not be built there (out of memory) is built
  // again here, and fails here as it would have.
  std::vector<char> failed(inputs.size(), 0);
  parallel::on_threads(inputs.size(), threads, [&](std::size_t index) {
    try {
      frame_texts[index] = texts_of(index);
    } catch (...) {
      failed[index] = 1;
    }
  });
  std::vector<FramePlan> plans(inputs.size());
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    if (failed[index] != 0) {
      frame_texts[index] = texts_of(index);
      continue;  // built as it is saved
    }
    const RegistryRunMemo::FrameRows* known = known_rows(save.memo, candidate_id, inputs[index]);
    if (written_ahead) {
      if (known == nullptr || known->digest != frame_texts[index].digest) {
        plans[index].kind = PreparedFrame::Kind::Whole;
      }
    } else if (written_whole(known, frame_texts[index])) {
      plans[index].kind = PreparedFrame::Kind::Whole;
    } else if (written_in_metadata(known, frame_texts[index])) {
      plans[index] = {PreparedFrame::Kind::Metadata, known->digest_event_sequence};
    }
  }
  // The calling thread writes meanwhile: one thread fewer builds.
  ahead.start(run_id, candidate_id, inputs, frame_texts, std::move(plans),
              std::max<std::size_t>(1, threads - 1));
}

}  // namespace detail

void set_registry_save_threads(std::size_t threads, std::size_t from_frames) {
  detail::g_save_threads.store(threads, std::memory_order_relaxed);
  detail::g_prepared_from.store(from_frames, std::memory_order_relaxed);
}

}  // namespace quarn_optimizer_platform::workspace
