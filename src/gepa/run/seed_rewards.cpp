/*
 * Turns a candidate's sensor frames into reward rows grouped by evaluation stage, plus a row count
 * per group. Two paths give this: `candidate_seed_rewards` builds JSON values, while
 * `append_seed_reward_rows` serialises each frame's row ahead of time and `seed_summary_texts`
 * joins those texts, which `checkpoint_candidate_text` splices into the candidate's record text.
 * Both paths must agree on grouping, on which duplicate wins, on the fallback to scores and on
 * sort order, so a change to one needs the same change in the other.
 */
#include "gepa/run/projections.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/artifacts.hpp"
#include "platform/base/parallel.hpp"
#include "platform/cache.hpp"

namespace quarn_gepa {

namespace {

using quarn_optimizer_platform::cache::stable_json;
using quarn_optimizer_platform::json::finite_or_null;
using quarn_optimizer_platform::sensors::ObjectiveScore;
using quarn_optimizer_platform::sensors::SensorFrame;
namespace parallel = quarn_optimizer_platform::parallel;

// Frames a helper thread builds the rows of, at least: a row takes some
// twenty microseconds, a thread's start some tens.
constexpr std::size_t kSeedRewardRowsPerThread = 64;

// Full-train evaluations of the seed and of a proposed candidate answer the
// same question (the reward on the train split), so they share one group.
std::string seed_reward_group(std::string_view evaluation_stage) {
  // "candidate_minibatch" frames land in "minibatch", the name the score fallback looks for; a
  // stage not named here is its own group.
  if (evaluation_stage == "candidate_minibatch") return "minibatch";
  if (evaluation_stage == "seed_full_train" || evaluation_stage == "candidate_full_train") {
    return "train";
  }
  return std::string(evaluation_stage);
}

// Members are added only when the frame has something for them, so the result can be an empty
// object, and `frame_row` then leaves out "metadata".
Json frame_evidence(const SensorFrame& frame) {
  Json evidence = Json::object();
  if (frame.actionable_side_info.has_value()) {
    evidence["actionable_side_info"] = *frame.actionable_side_info;
  }
  if (!frame.artifact_refs.empty()) {
    Json refs = Json::array();
    for (const auto& ref : frame.artifact_refs) {
      refs.push_back(quarn_optimizer_platform::artifacts::to_json(ref));
    }
    evidence["artifact_refs"] = std::move(refs);
  }
  if (!frame.objective_scores.empty()) {
    evidence["objective_scores"] = ObjectiveScore::list_to_json(frame.objective_scores);
  }
  // The members of the frame's artifact summary drawn from its metadata.
  put_artifact_metadata_projections(evidence, frame);
  if (frame.trace_digest.has_value()) evidence["trace_digest"] = frame.trace_digest->to_json();
  if (!frame.usage.is_null()) evidence["usage"] = frame.usage;
  return evidence;
}

Json frame_row(const SensorFrame& frame) {
  Json row = Json::object();
  row["evaluation_stage"] = frame.evaluation_stage;
  row["example_id"] = frame.example_id;
  Json evidence = frame_evidence(frame);
  if (!evidence.empty()) row["metadata"] = std::move(evidence);
  row["reward"] = finite_or_null(frame.reward);
  row["seed_id"] = frame.task_id;
  row["split"] = frame.split;
  row["status"] = frame.status;
  if (frame.success_status.has_value()) row["success_status"] = *frame.success_status;
  row["task_id"] = frame.task_id;
  return row;
}

// The view points into `row`, so the row must outlive it. A missing or non-string member reads as
// empty text, which sorts before any non-empty one.
std::string_view text_member(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  const auto found = row.find(key);
  if (found == row.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

}  // namespace

// Rows from scores carry no split, status or metadata. `stage` is written as given, and the
// callers here pass the group name, so such a row says "train" where a frame's row says
// "seed_full_train".
std::vector<Json> seed_reward_rows_from_scores(const std::vector<engine::RolloutScore>& scores,
                                               std::string_view stage) {
  std::vector<Json> rows;
  rows.reserve(scores.size());
  for (const auto& score : scores) {
    Json row = Json::object();
    row["evaluation_stage"] = std::string(stage);
    row["example_id"] = score.example_id;
    row["reward"] = finite_or_null(score.reward);
    row["seed_id"] = score.task_id;
    row["task_id"] = score.task_id;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Text is compared by bytes, so task "10" sorts before task "2". Equal means only that these three
// members match; rewards may still differ.
std::strong_ordering seed_reward_row_cmp(const Json& left, const Json& right) {
  for (const char* key : {"task_id", "example_id", "evaluation_stage"}) {
    const int order = text_member(left, key).compare(text_member(right, key));
    if (order != 0) return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return std::strong_ordering::equal;
}

Json candidate_seed_rewards(const engine::CandidateRecord& candidate) {
  std::map<std::string, std::vector<Json>> groups;
  std::set<std::string> seen;
  for (const auto& frame : candidate.sensor_frames) {
    std::string group = seed_reward_group(frame.evaluation_stage);
    // The NUL between the parts keeps task "a" with example "bc" apart from task "ab" with example
    // "c". The key holds the group, not the stage: a "seed_full_train" and a
    // "candidate_full_train" frame of one example share "train", and only the first in frame order
    // is kept.
    std::string key = group;
    key.push_back('\0');
    key += frame.task_id;
    key.push_back('\0');
    key += frame.example_id;
    if (!seen.insert(std::move(key)).second) continue;
    groups[std::move(group)].push_back(frame_row(frame));
  }
  // Score rows stand in only for a group that no frame produced, so a seed is
  // never listed twice in one group.
  const auto fill_from_scores = [&](const char* group,
                                    const std::vector<engine::RolloutScore>& scores) {
    if (groups.contains(group)) return;
    std::vector<Json> rows = seed_reward_rows_from_scores(scores, group);
    // An empty score list makes no group, so it leaves no key with an empty array.
    if (!rows.empty()) groups.emplace(group, std::move(rows));
  };
  fill_from_scores("minibatch", candidate.minibatch_scores);
  fill_from_scores("train", candidate.train_scores);

  Json rewards = Json::object();
  for (auto& [group, rows] : groups) {
    std::stable_sort(rows.begin(), rows.end(), [](const Json& left, const Json& right) {
      return seed_reward_row_cmp(left, right) < 0;
    });
    Json array = Json::array();
    for (auto& row : rows) array.push_back(std::move(row));
    rewards[group] = std::move(array);
  }
  return rewards;
}

Json seed_counts_from_rewards(const Json& seed_rewards) {
  Json counts = Json::object();
  if (!seed_rewards.is_object()) return counts;
  for (const auto& [group, rows] : seed_rewards.items()) {
    // A group whose value is not an array counts as 0 rather than being left out.
    counts[group] = rows.is_array() ? static_cast<std::uint64_t>(rows.size()) : std::uint64_t{0};
  }
  return counts;
}

// The group and sort keys are kept beside the serialised row, so `seed_summary_texts` can order
// and join rows without parsing their text.
SeedRewardRow seed_reward_row(const SensorFrame& frame) {
  return SeedRewardRow{seed_reward_group(frame.evaluation_stage), frame.task_id, frame.example_id,
                       frame.evaluation_stage, stable_json(frame_row(frame))};
}

void append_seed_reward_rows(std::vector<SeedRewardRow>& rows, std::span<const SensorFrame> frames) {
  // A full train's end builds the rows of all its frames at once (a thousand
  // for a thousand train rows), which the run's workers would wait for.
  const std::size_t threads = parallel::threads_for(frames.size(), kSeedRewardRowsPerThread);
  const std::size_t from = rows.size();
  if (threads > 1) {
    // Every slot exists before the threads start, so each index writes only its own element, frame
    // order holds whichever thread finishes first, and no growth can move the vector under another
    // thread.
    rows.resize(from + frames.size());
    std::atomic<bool> failed{false};
    parallel::on_threads(frames.size(), threads, [&](std::size_t index) noexcept {
      if (failed.load(std::memory_order_relaxed)) return;
      // An exception leaving this noexcept lambda would end the process, so it becomes a flag.
      // Once the flag is seen, remaining rows are skipped, as this pass's rows are discarded and
      // rebuilt anyway.
      try {
        rows[from + index] = seed_reward_row(frames[index]);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
    });
    if (!failed.load()) return;
    // Built again here, where a row that cannot be built fails as it would have.
    rows.resize(from);
  }
  rows.reserve(from + frames.size());
  for (const auto& frame : frames) rows.push_back(seed_reward_row(frame));
}

// `rows` must follow the order of the candidate's frames to match the JSON path, as the first of
// two rows with one group, task and example wins. It must also stay unchanged during the call: the
// groups hold views and pointers into it.
SeedSummaryTexts seed_summary_texts(const engine::CandidateRecord& candidate,
                                    const std::vector<SeedRewardRow>& rows) {
  // The groups and rows `candidate_seed_rewards` gives, as texts.
  std::map<std::string_view, std::vector<const SeedRewardRow*>> groups;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    std::string key = row.group;
    key.push_back('\0');
    key += row.task_id;
    key.push_back('\0');
    key += row.example_id;
    if (!seen.insert(std::move(key)).second) continue;
    groups[row.group].push_back(&row);
  }
  // `groups` will point into this vector, so it must live until the texts are joined and must not
  // grow once those pointers are taken.
  std::vector<SeedRewardRow> score_rows;
  const auto fill_from_scores = [&](std::string_view group,
                                    const std::vector<engine::RolloutScore>& scores) {
    if (groups.contains(group) || scores.empty()) return;
    for (const auto& row : seed_reward_rows_from_scores(scores, group)) {
      score_rows.push_back(SeedRewardRow{std::string(group), std::string(text_member(row, "task_id")),
                                         std::string(text_member(row, "example_id")),
                                         std::string(group), stable_json(row)});
    }
    // The score rows are all made before any is pointed to.
    groups[group];
  };
  fill_from_scores("minibatch", candidate.minibatch_scores);
  fill_from_scores("train", candidate.train_scores);
  for (const auto& row : score_rows) groups[row.group].push_back(&row);

  std::string counts = "{";
  std::string rewards = "{";
  for (auto& [group, members] : groups) {
    std::stable_sort(members.begin(), members.end(),
                     [](const SeedRewardRow* left, const SeedRewardRow* right) {
                       if (left->task_id != right->task_id) return left->task_id < right->task_id;
                       if (left->example_id != right->example_id) {
                         return left->example_id < right->example_id;
                       }
                       return left->evaluation_stage < right->evaluation_stage;
                     });
    // Both texts start as "{", so a length above 1 means a group was already written; one test
    // serves both because they gain groups together.
    if (counts.size() > 1) {
      counts += ',';
      rewards += ',';
    }
    // Two minibatch rows and one train row give the counts {"minibatch":2,"train":1}; with no
    // groups both texts are {}.
    quarn_optimizer_platform::json::append_quoted(counts, group);
    counts += ':';
    counts += std::to_string(members.size());
    quarn_optimizer_platform::json::append_quoted(rewards, group);
    rewards += ":[";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) rewards += ',';
      rewards += members[i]->text;
    }
    rewards += ']';
  }
  counts += '}';
  rewards += '}';
  return SeedSummaryTexts{std::move(counts), std::move(rewards)};
}

std::string checkpoint_candidate_text(const engine::CandidateRecord& candidate,
                                      const std::vector<SeedRewardRow>& rows) {
  return checkpoint_candidate_text(candidate, seed_summary_texts(candidate, rows));
}

std::string checkpoint_candidate_text(const engine::CandidateRecord& candidate,
                                      const SeedSummaryTexts& summaries) {
  const auto& [counts, rewards] = summaries;
  // In key order the seed summaries come right after "payload" and before
  // "sensor_frames", which the checkpoint writes empty.
  std::string payload = quarn_optimizer_platform::record::codec_text(
      quarn_optimizer_platform::record::Codec<engine::CandidatePayload>{}, candidate.payload);
  // The text runs on past the payload's own closing brace, so the single "payload" override writes
  // three members. This relies on `record_text` inserting it as it stands, and a record member
  // whose key sorts between "payload" and "sensor_frames" would break the key order.
  payload += ",\"seed_counts\":";
  payload += counts;
  payload += ",\"seed_rewards\":";
  payload += rewards;
  return quarn_optimizer_platform::record::record_text(
      candidate, {{"payload", payload}, {"sensor_frames", "[]"}});
}

void enrich_candidate_value_with_seed_summaries(Json& value,
                                                const engine::CandidateRecord& candidate) {
  if (!value.is_object()) return;
  Json rewards = candidate_seed_rewards(candidate);
  // Counted before the move below empties `rewards`.
  value["seed_counts"] = seed_counts_from_rewards(rewards);
  value["seed_rewards"] = std::move(rewards);
}

}  // namespace quarn_gepa
