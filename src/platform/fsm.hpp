#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/system.hpp"
#include "platform/state_machine.hpp"

namespace quarn_optimizer_platform::fsm {

inline constexpr std::string_view kTransitionLogFileName = "transitions.sqlite";

// One row of a run's transition log.
struct TransitionRow {
  std::int64_t seq = 0;
  std::int64_t ts_unix_ms = 0;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> from_state;
  std::string to_state;
  std::string trigger;
  std::optional<std::int64_t> generation;
  std::optional<std::string> parent_id;
  Json metadata;

  friend bool operator==(const TransitionRow&, const TransitionRow&) = default;
};

// What `record` writes; an absent time means now.
struct TransitionRecord {
  std::optional<std::int64_t> ts_unix_ms;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> from_state;
  std::string to_state;
  std::string trigger;
  std::optional<std::int64_t> generation;
  std::optional<std::string> parent_id;
  Json metadata = Json::object();
};

// The "run" row of an accepted run transition: the details with "message"
// and "at" set, and the generation when the details carry an integer one.
TransitionRecord run_transition_record(const state_machine::OptimizerTransition& transition);

// An entity machine: a constant entity type, its state and trigger names and
// its transition rule.
template <class E>
concept StateMachineEntity = requires(std::string_view text, std::optional<typename E::State> from,
                                      typename E::State state, typename E::Trigger trigger) {
  { E::kEntityType } -> std::convertible_to<std::string_view>;
  { E::state_from_name(text) } -> std::same_as<std::optional<typename E::State>>;
  { E::can_transition(from, state, trigger) } -> std::same_as<bool>;
  { E::state_name(state) } -> std::same_as<std::string_view>;
  { E::trigger_name(trigger) } -> std::same_as<std::string_view>;
};

namespace detail {

// The connection shared by a log and its sinks. `broken` is set when an
// operation leaves its critical section abnormally, after which the
// connection's state is unknown and every operation refuses to run.
struct SharedConnection {
  std::mutex mutex;
  bool broken = false;
  sqlite::Connection connection;
  const system::Clock* clock = nullptr;
};

OptimizerError unknown_stored_state(std::string_view entity_type, std::string_view text,
                                    std::string_view entity_id);

// The checked move shared by a sink and a batch: `Log` gives latest_state,
// has_transition and record.
template <StateMachineEntity E, class Log>
Result<TransitionRow> transition_entity_at(const Log& log, std::optional<std::int64_t> at,
                                           std::string_view entity_id, typename E::State to,
                                           typename E::Trigger trigger,
                                           std::optional<std::int64_t> generation,
                                           std::optional<std::string> parent_id, Json metadata) {
  QUARN_TRY(const auto stored, log.latest_state(E::kEntityType, entity_id));
  std::optional<typename E::State> current;
  if (stored) {
    current = E::state_from_name(*stored);
    if (!current) return unknown_stored_state(E::kEntityType, *stored, entity_id);
  }
  if (!E::can_transition(current, to, trigger)) {
    return OptimizerError::state_transition(
        current ? std::string(E::state_name(*current)) : std::string("<missing>"),
        std::string(E::state_name(to)), std::string(E::trigger_name(trigger)));
  }
  TransitionRecord row;
  row.ts_unix_ms = at;
  row.entity_type = std::string(E::kEntityType);
  row.entity_id = std::string(entity_id);
  if (current) row.from_state = std::string(E::state_name(*current));
  row.to_state = std::string(E::state_name(to));
  row.trigger = std::string(E::trigger_name(trigger));
  row.generation = generation;
  row.parent_id = std::move(parent_id);
  row.metadata = std::move(metadata);
  return log.record(std::move(row));
}

template <StateMachineEntity E, class Log>
Status transition_entity_once_at(const Log& log, std::optional<std::int64_t> at,
                                 std::string_view entity_id, typename E::State to,
                                 typename E::Trigger trigger,
                                 std::optional<std::int64_t> generation,
                                 std::optional<std::string> parent_id, Json metadata) {
  auto moved = transition_entity_at<E>(log, at, entity_id, to, trigger, generation,
                                       std::move(parent_id), std::move(metadata));
  if (moved.ok()) return {};
  if (moved.error().kind() != ErrorKind::StateTransition) return std::move(moved).error();
  QUARN_TRY(const bool logged, log.has_transition(E::kEntityType, entity_id, E::state_name(to),
                                                  E::trigger_name(trigger), generation));
  if (logged) return {};
  return std::move(moved).error();
}

}  // namespace detail

class TransitionBatch;

// One move of an entity: its target, its trigger and its time (absent: now).
template <StateMachineEntity E>
struct EntityMove {
  std::optional<std::int64_t> at;
  typename E::State to;
  typename E::Trigger trigger;
};

class TransitionSink {
 public:
  // The newest row's to_state, or nothing when the entity has no row.
  Result<std::optional<std::string>> latest_state(std::string_view entity_type,
                                                  std::string_view entity_id) const;

  // Appends a row without any check against stored states.
  Result<TransitionRow> record(TransitionRecord record) const;

  // Whether the entity already has a row moving it to `to_state` by
  // `trigger` in that generation (both absent, or equal).
  Result<bool> has_transition(std::string_view entity_type, std::string_view entity_id,
                              std::string_view to_state, std::string_view trigger,
                              std::optional<std::int64_t> generation) const;

  // Checks the move against the entity's newest stored state with machine E,
  // then appends it. The check and the append take the lock one after the
  // other: one entity's transitions must come from one thread at a time.
  template <StateMachineEntity E>
  Result<TransitionRow> transition_entity_at(std::optional<std::int64_t> at,
                                             std::string_view entity_id, typename E::State to,
                                             typename E::Trigger trigger,
                                             std::optional<std::int64_t> generation,
                                             std::optional<std::string> parent_id,
                                             Json metadata) const {
    return detail::transition_entity_at<E>(*this, at, entity_id, to, trigger, generation,
                                           std::move(parent_id), std::move(metadata));
  }

  // The same for a step that is repeated from its start after a crash between
  // this log's commit and the run's checkpoint: a move the log already holds
  // (same target, trigger and generation) is taken as done, not refused.
  template <StateMachineEntity E>
  Status transition_entity_once_at(std::optional<std::int64_t> at, std::string_view entity_id,
                                   typename E::State to, typename E::Trigger trigger,
                                   std::optional<std::int64_t> generation,
                                   std::optional<std::string> parent_id, Json metadata) const {
    return detail::transition_entity_once_at<E>(*this, at, entity_id, to, trigger, generation,
                                                std::move(parent_id), std::move(metadata));
  }

  // Opens one transaction of the log, which holds the log's lock until the
  // batch is dropped.
  Result<TransitionBatch> begin_batch() const;

  // Whether this sink can serve a later opening of the log as the one a new
  // opening makes would: it is the log's only holder, on the same clock, its
  // connection open, unbroken, outside a transaction, and its file still the
  // one at its path.
  bool can_serve_another_opening(const system::Clock& clock) const;

 private:
  friend class TransitionLog;
  explicit TransitionSink(std::shared_ptr<detail::SharedConnection> shared)
      : shared_(std::move(shared)) {}
  std::shared_ptr<detail::SharedConnection> shared_;
};

// Moves written in one transaction of the log: `commit` stores them all, and
// a batch dropped uncommitted (a move refused half-way, a failed commit)
// leaves none of them. Reads through the batch see its own rows. While it
// lives it holds the log's lock, so the sink must not be used from the same
// thread until it is dropped.
class TransitionBatch {
 public:
  TransitionBatch(TransitionBatch&& other) noexcept;
  TransitionBatch& operator=(TransitionBatch&&) = delete;
  TransitionBatch(const TransitionBatch&) = delete;
  TransitionBatch& operator=(const TransitionBatch&) = delete;
  ~TransitionBatch();

  Result<std::optional<std::string>> latest_state(std::string_view entity_type,
                                                  std::string_view entity_id) const;
  Result<TransitionRow> record(TransitionRecord record) const;
  Result<bool> has_transition(std::string_view entity_type, std::string_view entity_id,
                              std::string_view to_state, std::string_view trigger,
                              std::optional<std::int64_t> generation) const;

  template <StateMachineEntity E>
  Result<TransitionRow> transition_entity_at(std::optional<std::int64_t> at,
                                             std::string_view entity_id, typename E::State to,
                                             typename E::Trigger trigger,
                                             std::optional<std::int64_t> generation,
                                             std::optional<std::string> parent_id,
                                             Json metadata) const {
    return detail::transition_entity_at<E>(*this, at, entity_id, to, trigger, generation,
                                           std::move(parent_id), std::move(metadata));
  }

  template <StateMachineEntity E>
  Status transition_entity_once_at(std::optional<std::int64_t> at, std::string_view entity_id,
                                   typename E::State to, typename E::Trigger trigger,
                                   std::optional<std::int64_t> generation,
                                   std::optional<std::string> parent_id, Json metadata) const {
    return detail::transition_entity_once_at<E>(*this, at, entity_id, to, trigger, generation,
                                                std::move(parent_id), std::move(metadata));
  }

  // The moves in turn, each as transition_entity_once_at makes it, with one
  // generation, parent and metadata (given as its compact text) for all. The
  // entity's newest state is read once, then followed from the moves
  // written: nothing else writes to the log while the batch holds it.
  // With `ended`, the moves are the whole of the entity's life, up to an end
  // state (those `ended` names): an entity the log already holds in one had
  // its life written by a step that is now repeated after a kill (between
  // this log's commit and the run's), and is left as it is, whatever end
  // the repeated step gives it.
  template <StateMachineEntity E>
  Status transition_entity_once_each_at(std::string_view entity_id,
                                        std::span<const EntityMove<E>> moves,
                                        std::optional<std::int64_t> generation,
                                        std::optional<std::string_view> parent_id,
                                        std::string_view metadata_text,
                                        bool (*ended)(typename E::State) = nullptr) const {
    if (moves.empty()) return {};
    QUARN_TRY(const auto stored, latest_state(E::kEntityType, entity_id));
    std::optional<typename E::State> current;
    if (stored) {
      current = E::state_from_name(*stored);
      if (!current) return detail::unknown_stored_state(E::kEntityType, *stored, entity_id);
      if (ended != nullptr && ended(*current)) return {};
    }
    for (const EntityMove<E>& move : moves) {
      if (!E::can_transition(current, move.to, move.trigger)) {
        QUARN_TRY(const bool logged,
                  has_transition(E::kEntityType, entity_id, E::state_name(move.to),
                                 E::trigger_name(move.trigger), generation));
        if (logged) continue;
        return OptimizerError::state_transition(
            current ? std::string(E::state_name(*current)) : std::string("<missing>"),
            std::string(E::state_name(move.to)), std::string(E::trigger_name(move.trigger)));
      }
      std::optional<std::string_view> from_state;
      if (current) from_state = E::state_name(*current);
      QUARN_CHECK(insert_row(move.at, E::kEntityType, entity_id, from_state,
                             E::state_name(move.to), E::trigger_name(move.trigger), generation,
                             parent_id, metadata_text));
      current = move.to;
    }
    return {};
  }

  // Stores every move of the batch; after it the batch takes no more.
  Status commit();

 private:
  // Appends a row as `record` does, from texts the caller keeps.
  Status insert_row(std::optional<std::int64_t> at, std::string_view entity_type,
                    std::string_view entity_id, std::optional<std::string_view> from_state,
                    std::string_view to_state, std::string_view trigger,
                    std::optional<std::int64_t> generation,
                    std::optional<std::string_view> parent_id,
                    std::string_view metadata_text) const;

  friend class TransitionSink;
  TransitionBatch(std::shared_ptr<detail::SharedConnection> shared,
                  std::unique_lock<std::mutex> lock, sqlite::Transaction transaction);
  Status usable() const;

  std::shared_ptr<detail::SharedConnection> shared_;
  std::unique_lock<std::mutex> lock_;
  std::optional<sqlite::Transaction> transaction_;
  int exceptions_ = 0;
};

// The file "transitions.sqlite" of one run directory.
class TransitionLog {
 public:
  // Creates the directory and the file when missing; an existing log is kept.
  static Result<TransitionLog> open(
      const std::filesystem::path& run_dir, const system::Clock& clock = system::real_clock(),
      const files::FileSystem& file_system = files::real_file_system());

  // Every row of a run's log in seq order; a run without a log has none.
  static Result<std::vector<TransitionRow>> read_run_dir(
      const std::filesystem::path& run_dir,
      const files::FileSystem& file_system = files::real_file_system());
  static Result<std::vector<TransitionRow>> read_path(
      const std::filesystem::path& path,
      const files::FileSystem& file_system = files::real_file_system());

  TransitionSink sink() const { return TransitionSink(shared_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  TransitionLog(std::filesystem::path path, std::shared_ptr<detail::SharedConnection> shared)
      : path_(std::move(path)), shared_(std::move(shared)) {}

  std::filesystem::path path_;
  std::shared_ptr<detail::SharedConnection> shared_;
};

}  // namespace quarn_optimizer_platform::fsm
