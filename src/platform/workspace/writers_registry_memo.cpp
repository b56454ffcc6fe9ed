// The registry save's memo: what one connection's saves wrote for each run,
// and from it, which of a frame's rows a save writes again.
//
// A run saves a candidate each time its record changes, and every save
// carries all of the candidate's frames, so the connection remembers what it
// wrote (RegistryMemo) and a save writes only the frames that are new or
// changed and the projections of the scores it wrote. It knows a frame by
// the digests of its text, not by a copy of it: the memo holds a few digests
// per frame, not the run's frames over again. Of a frame
// changed only in its metadata (as the completion's compacted frames are) it
// writes the rows that hold or come from the metadata, bar the events that
// come from its other members and land on the rows they were written to
// before. What it skips is what a full save would have written over rows
// holding the very same values (their updated_at aside).
//
// Skipping a write is sound while all of these hold:
// - An upsert of the values a row holds leaves it as it was but for updated_at.
// - A frame's rows come from the frame its text reads back as (and the entry's candidate) alone.
// - Equal digests mean equal texts; equal rest digests, texts equal but for the metadata.
// - A frame's rows are known only with the entry's candidate too (its plan link names it).
// - Only the frame's sensor frame (and full form), seed reward, rollout and event rows come from
//   its metadata.
// - The observed event, and the trace-digest event at its old place, come from the rest alone.
// - No other connection committed since the last save (PRAGMA data_version, under the lock).
// - Nothing else on this connection writes a row with the keys a frame's rows have.
// - The memo holds committed writes only: a run's memo goes back once its save committed.
// - A shared row is known by its last write; a skipped frame writes it again if another did since.
// - The projections know every stored score's group and the objective set they were built with.
// - Vectors update by group only after that check, with no score moved and the set unchanged.
// - Rows built ahead are taken only if the memo, at their frame's turn, calls for those rows.
//
// Every conflict update of a frame's tables sets a column from the bound
// values or a constant, or keeps it. The data version is read once a
// statement of the save has written, so the connection holds the write lock
// and no other commit can come in before ours; after another's, the run's
// memo is dropped. On this
// connection the runtime's optimizer jobs are "effect:" jobs whose status
// changes never reach a completed registry job, the proposer's evidence
// frames and plan links have ids of their own, and the seed-reward backfill
// runs when the store opens, before any save.

#include <bit>
#include <map>
#include <optional>
#include <set>

#include "platform/base/digest.hpp"
#include "platform/cache/canonical.hpp"
#include "platform/workspace/seed_rewards.hpp"
#include "platform/workspace/writers_registry_internal.hpp"

namespace quarn_optimizer_platform::workspace {

namespace detail {

using namespace writers_sql;

namespace {

// The digests the memo tells texts apart by: they stay in memory.
std::string text_digest(std::string_view text) {
  thread_local digest::Blake2b256 hasher;
  hasher.update(text);
  return hasher.finish();
}

bool shared_row_differs(const RegistryRunMemo& memo, const std::string& key,
                        const std::string& digest) {
  const auto found = memo.shared.find(key);
  return found == memo.shared.end() || found->second != digest;
}

// Stands for the value of a frame's metadata in the text the rest of the
// frame is known by: compact JSON escapes every control character, so the
// mark is found in such a text only where it was put.
constexpr char kMetadataMark = '\x01';

// The text of a JSON element with the value of its metadata member written
// as the mark; the element's text when it has no such member.
std::string element_text_but_metadata(const Json& element) {
  if (!element.is_object() || !element.contains("metadata")) return cache::stable_json(element);
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : element.get_ref<const Json::object_t&>()) {
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, key);
    out.push_back(':');
    if (key == "metadata") {
      out.push_back(kMetadataMark);
    } else {
      json::append_compact(out, value);
    }
  }
  out.push_back('}');
  return out;
}

// `rest` with its one mark replaced by `metadata_text`; nothing when the
// mark is missing or found twice.
std::optional<std::string> put_metadata_text(const std::string& rest,
                                             std::string_view metadata_text) {
  const auto at = rest.find(kMetadataMark);
  if (at == std::string::npos || rest.find(kMetadataMark, at + 1) != std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(rest.size() - 1 + metadata_text.size());
  out.append(rest, 0, at);
  out.append(metadata_text);
  out.append(rest, at + 1, std::string::npos);
  return out;
}

}  // namespace

Status RegistrySave::confirm(RowWriter& tx) {
  if (confirmed) return {};
  QUARN_TRY(sqlite::Statement * statement, tx.statement("PRAGMA data_version"));
  sqlite::ResetOnExit reset(*statement);
  QUARN_TRY(bool row, statement->step());
  if (!row) return OptimizerError::invariant("PRAGMA data_version returned no row");
  QUARN_TRY(std::int64_t version, statement->column_int64(0));
  if (memo.data_version != version) memo = RegistryRunMemo{};
  memo.data_version = version;
  confirmed = true;
  return {};
}

void RegistrySave::wrote_score(RegistryWrittenScore score) {
  if (!memo.projections) return;
  auto& projections = *memo.projections;
  const std::uint32_t group = projections.intern(score.group);
  const auto [found, inserted] = projections.score_groups.try_emplace(score.score_id, group);
  if (!inserted && found->second != group) {
    scores_moved = true;
    found->second = group;
  }
  dirty_groups.insert(score.group);
  written_scores[score.group].push_back(std::move(score));
}

std::string seed_row_key(const sensors::SensorFrame& frame) {
  return "seed\x1f" + frame.candidate_id + '\x1f' + frame.evaluation_stage + '\x1f' +
         frame.task_id;
}

std::string objective_row_key(const scores::ObjectiveSpec& spec) {
  return "objective\x1f" + spec.objective_id;
}

std::string objective_row_digest(const scores::ObjectiveSpec& spec) {
  return text_digest(record::record_text(spec));
}

namespace {

// The text of a given frame with the value of its metadata written as the mark.
std::string frame_text_but_metadata(const sensors::SensorFrame& frame) {
  return record::record_text(frame, {{"metadata", std::string_view(&kMetadataMark, 1)}});
}

void put_compaction(const FrameInput& input, const std::string& rest, FrameTexts& out) {
  auto compacted = std::make_shared<CompactedFrameMetadata>();
  compacted->value = input.compaction(*input.frame);
  compacted->text = cache::stable_json(compacted->value);
  compacted->frame_text = put_metadata_text(rest, compacted->text);
  // As the digest of the frame with that metadata in place of its own
  // (which the rest's text leaves out) is made.
  out.compacted_digest = out.rest_digest + "m" + text_digest(compacted->text);
  out.compacted = std::move(compacted);
  out.compaction = input.compaction;
}

}  // namespace

std::uint64_t frame_fingerprint(const sensors::SensorFrame& frame) {
  // FNV-1a over the members, each text after its length, each optional one
  // after whether it is there.
  std::uint64_t hash = 14695981039346656037ULL;
  const auto bytes = [&](const void* data, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      hash ^= at[i];
      hash *= 1099511628211ULL;
    }
  };
  const auto field = [&](std::string_view text) {
    const std::uint64_t size = text.size();
    bytes(&size, sizeof size);
    bytes(text.data(), text.size());
  };
  const auto number = [&](std::uint64_t value) { bytes(&value, sizeof value); };
  const auto optional_field = [&](const std::optional<std::string>& text) {
    number(text ? 1 : 0);
    if (text) field(*text);
  };
  field(frame.sensor_frame_id);
  field(frame.candidate_id);
  optional_field(frame.rollout_id);
  field(frame.example_id);
  field(frame.task_id);
  field(frame.split);
  field(frame.evaluation_stage);
  number(std::bit_cast<std::uint64_t>(frame.reward));
  field(frame.status);
  optional_field(frame.success_status);
  number(frame.objective_scores.size());
  for (const auto& score : frame.objective_scores) {
    field(score.objective);
    number(std::bit_cast<std::uint64_t>(score.value));
  }
  number(frame.trace_digest ? 1 : 0);
  if (frame.trace_digest) {
    field(frame.trace_digest->sha256);
    number(frame.trace_digest->event_count);
  }
  number(frame.artifact_refs.size());
  number(frame.failure ? 1 : 0);
  number(frame.actionable_side_info ? frame.actionable_side_info->size() + 1 : 0);
  number(frame.usage.size());
  number(frame.metadata.is_object() ? frame.metadata.size() + 1 : 0);
  return hash;
}

std::optional<FrameTexts> stored_frame_texts(const FrameInput& input,
                                             const RegistryRunMemo::FrameRows* known) {
  if (input.frame == nullptr || known == nullptr || !known->text_stored ||
      known->fingerprint != frame_fingerprint(*input.frame)) {
    return std::nullopt;
  }
  FrameTexts out;
  out.digest = known->digest;
  out.rest_digest = known->rest_digest;
  out.stored = true;
  // Written ahead of this save: the text the batch made.
  if (known->ahead != nullptr) out.text = known->ahead->text;
  return out;
}

bool compaction_unused(const RegistryRunMemo::FrameRows* known, const FrameTexts& texts) {
  return known != nullptr && (known->digest == texts.digest || written_compacted(known, texts));
}

void ensure_compacted(const FrameInput& input, FrameTexts& texts) {
  if (input.frame == nullptr || input.compaction == nullptr || texts.compacted) return;
  put_compaction(input, frame_text_but_metadata(*input.frame), texts);
}

FrameTexts frame_texts_of(const FrameInput& input, const RegistryRunMemo::FrameRows* known) {
  FrameTexts out;
  std::string rest;
  std::string second;
  if (input.frame != nullptr) {
    const sensors::SensorFrame& frame = *input.frame;
    rest = frame_text_but_metadata(frame);
    if (frame.metadata.is_object()) {
      std::string metadata_text = cache::stable_json(frame.metadata);
      if (auto text = put_metadata_text(rest, metadata_text)) {
        out.text = std::make_shared<const std::string>(std::move(*text));
        second = "m" + text_digest(metadata_text);
        out.metadata = std::move(metadata_text);
      }
    }
    if (!out.metadata) {
      out.text = std::make_shared<const std::string>(record::record_text(frame));
      second = "w" + text_digest(*out.text);
    }
  } else {
    const Json& element = *input.element;
    out.text = std::make_shared<const std::string>(cache::stable_json(element));
    const auto metadata = element.is_object() ? element.find("metadata") : element.end();
    if (metadata != element.end()) {
      rest = element_text_but_metadata(element);
      second = "m" + text_digest(cache::stable_json(*metadata));
    } else {
      rest = *out.text;
      second = "-";
    }
  }
  out.rest_digest = text_digest(rest);
  out.digest = out.rest_digest + second;
  if (input.frame != nullptr && input.compaction != nullptr && !compaction_unused(known, out)) {
    put_compaction(input, rest, out);
  }
  return out;
}

void note_shared_rows(RegistryRunMemo& memo, const RegistryRunMemo::FrameRows& rows) {
  memo.shared[rows.seed_key] = rows.digest;
  for (const auto& [key, objective_digest] : rows.objectives) memo.shared[key] = objective_digest;
}

void note_frame_rows(RegistrySave& save, const RegistryRunMemo::FrameRows& rows,
                     std::vector<WrittenScore>& written_scores) {
  note_shared_rows(save.memo, rows);
  for (auto& score : written_scores) save.wrote_score(std::move(score));
}

bool seed_row_last_written_by(const RegistryRunMemo& memo, const RegistryRunMemo::FrameRows& rows) {
  return !rows.seed_key.empty() && !shared_row_differs(memo, rows.seed_key, rows.digest);
}

std::set<std::string> stale_objectives(const RegistryRunMemo& memo,
                                       const RegistryRunMemo::FrameRows& rows) {
  std::set<std::string> stale;
  // A frame naming one objective twice leaves the last of its values.
  std::map<std::string, const std::string*> last_digest;
  for (const auto& [key, digest] : rows.objectives) last_digest[key] = &digest;
  for (const auto& [key, digest] : last_digest) {
    if (shared_row_differs(memo, key, *digest)) stale.insert(key);
  }
  return stale;
}

Status rewrite_seed_row(RowWriter& tx, std::string_view run_id, const sensors::SensorFrame& frame,
                        const RegistryRunMemo::FrameRows& rows) {
  // The compacted form itself holds the compacted metadata as its own.
  if (rows.compaction == nullptr || rows.digest == rows.compacted_digest) {
    return upsert_candidate_seed_reward_tx(tx, run_id, frame);
  }
  const std::string compacted_text = cache::stable_json(rows.compaction(frame));
  return upsert_candidate_seed_reward_tx(tx, run_id, frame, &compacted_text);
}

Status rewrite_objectives(RowWriter& tx, std::string_view run_id,
                          const sensors::SensorFrame& frame, const std::set<std::string>& stale,
                          RegistrySave& save) {
  if (stale.empty()) return {};
  const auto scored = scores::SensorScoreRecords::from_sensor_frame(frame);
  for (const auto& objective : scored.objectives) {
    std::string key = objective_row_key(objective);
    if (!stale.contains(key)) continue;
    QUARN_CHECK(upsert_objective_tx(tx, run_id, objective));
    save.memo.shared[std::move(key)] = objective_row_digest(objective);
  }
  return {};
}

namespace {

// A frame written before with the same content: its own rows hold what it
// would write, but a shared row may have been overwritten by another frame
// since; those are written again.
Status rewrite_shared_rows(RowWriter& tx, std::string_view run_id, const FrameInput& input,
                           const RegistryRunMemo::FrameRows& rows, RegistrySave& save) {
  const bool seed_stale = shared_row_differs(save.memo, rows.seed_key, rows.digest);
  const std::set<std::string> stale = stale_objectives(save.memo, rows);
  if (!seed_stale && stale.empty()) return {};

  std::optional<sensors::SensorFrame> holder;
  QUARN_TRY(const sensors::SensorFrame* frame, read_frame(input, holder));
  if (seed_stale) {
    QUARN_CHECK(rewrite_seed_row(tx, run_id, *frame, rows));
    save.memo.shared[rows.seed_key] = rows.digest;
  }
  return rewrite_objectives(tx, run_id, *frame, stale, save);
}

// A frame written before that differs only in its metadata (as the
// completion's compacted frames do): of the rows a whole write gives, those
// that neither hold nor come from the metadata hold what it would write (its
// plan link, rollout job, scores, annotation, evidence, verifier, sub-agent
// and optimizer job rows are derived from the other members alone), so the
// rows of the metadata are written, and the shared rows overwritten since.
Status rewrite_metadata_rows(RowWriter& tx, std::string_view run_id,
                             const sensors::SensorFrame& frame, const std::string* metadata_text,
                             const std::string* frame_text, std::string digest,
                             const CompactedFrameMetadata* compacted,
                             RegistryRunMemo::FrameRows& rows, RegistrySave& save) {
  const std::set<std::string> stale = stale_objectives(save.memo, rows);
  QUARN_CHECK(write_metadata_rows(tx, run_id, frame, metadata_text, frame_text, rows, true,
                                  seed_row_last_written_by(save.memo, rows),
                                  []() -> Status { return {}; }, compacted));
  save.memo.shared[rows.seed_key] = digest;
  QUARN_CHECK(rewrite_objectives(tx, run_id, frame, stale, save));
  rows.digest = std::move(digest);
  return {};
}

}  // namespace

RegistryRunMemo::FrameRows* known_rows(RegistryRunMemo& memo, const std::string& candidate_id,
                                       const FrameInput& input) {
  const std::string* id = frame_id_of(input);
  if (id == nullptr) return nullptr;
  const auto found = memo.frames.find(*id);
  if (found == memo.frames.end() || found->second.candidate_id != candidate_id) return nullptr;
  return &found->second;
}

bool written_whole(const RegistryRunMemo::FrameRows* known, const FrameTexts& texts) {
  return known == nullptr ||
         (known->digest != texts.digest && !written_compacted(known, texts) &&
          (known->ahead != nullptr || known->rest_digest != texts.rest_digest));
}

bool written_in_metadata(const RegistryRunMemo::FrameRows* known, const FrameTexts& texts) {
  return known != nullptr && known->ahead == nullptr && known->digest != texts.digest &&
         known->rest_digest == texts.rest_digest && !written_compacted(known, texts);
}

bool written_compacted(const RegistryRunMemo::FrameRows* known, const FrameTexts& texts) {
  return known != nullptr && !known->compacted_digest.empty() &&
         known->digest != texts.digest && known->compacted_digest == texts.digest;
}

bool keeps_full_form(const RegistryRunMemo::FrameRows* known,
                     const RegistryRunMemo::FrameRows& built) {
  return known == nullptr || !known->frame_row_compacted || built.frame_row_compacted;
}

void note_compacted(RegistryRunMemo::FrameRows& rows, const FrameTexts& texts) {
  rows.compaction = texts.compacted ? texts.compaction : nullptr;
  rows.compacted_digest = texts.compacted ? texts.compacted_digest : std::string();
}

namespace {

// The scores of a frame whose rows were written ahead of this save: its
// projections take them as this save's own.
void take_scores_written_ahead(RegistryRunMemo::FrameRows& rows, RegistrySave& save) {
  if (rows.ahead == nullptr) return;
  const std::shared_ptr<RegistryAheadRows> ahead = std::move(rows.ahead);
  rows.ahead.reset();
  for (auto& score : ahead->scores) save.wrote_score(std::move(score));
}

// The compacted form of a frame whose rows were written with that compaction
// (as the completion saves them): its rollout and seed-reward rows and its
// events hold what it would write, and so does its sensor-frame row when it
// was written compacted too (else it is given its text here). Its shared
// rows are written again where another frame wrote them since.
Status save_compacted_frame(RowWriter& tx, std::string_view run_id, const FrameInput& input,
                            FrameTexts& texts, RegistryRunMemo::FrameRows& known,
                            RegistrySave& save) {
  take_scores_written_ahead(known, save);
  std::optional<sensors::SensorFrame> holder;
  QUARN_TRY(const sensors::SensorFrame* frame, read_frame(input, holder));
  if (!known.frame_row_compacted) {
    const bool as_given = frame == input.frame;
    const std::string* metadata_text = as_given && texts.metadata ? &*texts.metadata : nullptr;
    const std::string* frame_text = as_given && texts.text ? texts.text.get() : nullptr;
    std::string made;
    if (metadata_text == nullptr) {
      made = cache::stable_json(frame->metadata);
      metadata_text = &made;
    }
    QUARN_CHECK(upsert_sensor_frame_tx(tx, run_id, *frame, metadata_text, frame_text, true));
  }
  const std::set<std::string> stale = stale_objectives(save.memo, known);
  if (!seed_row_last_written_by(save.memo, known)) {
    QUARN_CHECK(upsert_candidate_seed_reward_tx(tx, run_id, *frame));
  }
  save.memo.shared[known.seed_key] = texts.digest;
  QUARN_CHECK(rewrite_objectives(tx, run_id, *frame, stale, save));
  known.digest = std::move(texts.digest);
  // Its rows hold the compacted form now, not the frame as the run lists it.
  known.text_stored = false;
  return {};
}

}  // namespace

Status save_frame(RowWriter& tx, std::string_view run_id, const std::string& candidate_id,
                  const FrameInput& input, FrameTexts& texts, RegistrySave& save) {
  std::string& digest = texts.digest;
  RegistryRunMemo::FrameRows* known = known_rows(save.memo, candidate_id, input);
  if (known != nullptr && known->digest == digest) {
    take_scores_written_ahead(*known, save);
    return rewrite_shared_rows(tx, run_id, input, *known, save);
  }
  if (written_compacted(known, texts)) return save_compacted_frame(tx, run_id, input, texts, *known, save);
  // Its texts were built without the compaction where the memo, as it stood
  // then, had rows standing for the frame.
  ensure_compacted(input, texts);
  const bool in_metadata = written_in_metadata(known, texts);
  std::string& rest_digest = texts.rest_digest;
  std::optional<sensors::SensorFrame> holder;
  QUARN_TRY(const sensors::SensorFrame* frame, read_frame(input, holder));
  // The metadata's text is the frame's own only when the frame is taken as
  // it is given.
  const bool as_given = frame == input.frame;
  const std::string* metadata_text = as_given && texts.metadata ? &*texts.metadata : nullptr;
  // So is the frame's text, that of the record the frame's row holds.
  const std::string* frame_text = as_given && texts.text ? texts.text.get() : nullptr;
  if (in_metadata) {
    QUARN_CHECK(rewrite_metadata_rows(tx, run_id, *frame, metadata_text, frame_text,
                                      std::move(digest), texts.compacted.get(), *known, save));
    note_compacted(*known, texts);
    return {};
  }
  RegistryRunMemo::FrameRows rows;
  rows.candidate_id = candidate_id;
  rows.digest = std::move(digest);
  rows.rest_digest = std::move(rest_digest);
  rows.frame_row_compacted = known != nullptr && known->frame_row_compacted;
  std::vector<WrittenScore> written_scores;
  QUARN_CHECK(build_frame_rows(tx, run_id, candidate_id, *frame, metadata_text, frame_text, rows,
                               written_scores, texts.compacted.get()));
  note_compacted(rows, texts);
  note_frame_rows(save, rows, written_scores);
  save.memo.frames.insert_or_assign(frame->sensor_frame_id, std::move(rows));
  return {};
}

}  // namespace detail

std::shared_ptr<void> take_registry_run_memos(WorkspaceStore& store) {
  const auto& memo = store.registry_memo();
  if (!memo || memo->runs.empty()) return nullptr;
  auto runs = std::make_shared<decltype(memo->runs)>(std::move(memo->runs));
  memo->runs.clear();
  return runs;
}

std::shared_ptr<RegistryRunMemo> take_registry_run_memo(WorkspaceStore& store,
                                                        std::string_view run_id) {
  const auto& memo = store.registry_memo();
  if (!memo) return nullptr;
  const auto found = memo->runs.find(run_id);
  if (found == memo->runs.end()) return nullptr;
  auto run = std::make_shared<RegistryRunMemo>(std::move(found->second));
  memo->runs.erase(found);
  // The version was this connection's; another's counts apart.
  run->data_version.reset();
  return run;
}

void adopt_registry_run_memo(WorkspaceStore& store, std::string_view run_id,
                             std::shared_ptr<RegistryRunMemo> memo, std::int64_t data_version) {
  if (!memo) return;
  auto& kept = store.registry_memo();
  if (!kept) kept = std::make_shared<RegistryMemo>();
  memo->data_version = data_version;
  kept->runs.insert_or_assign(std::string(run_id), std::move(*memo));
}

}  // namespace quarn_optimizer_platform::workspace
