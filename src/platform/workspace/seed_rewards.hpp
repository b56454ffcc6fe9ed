#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/sensors.hpp"

namespace quarn_optimizer_platform::workspace {

class RowWriter;

inline constexpr std::string_view kCandidateSeedRewardSchemaVersion = "candidate_seed_reward.v1";

// The seed-reward record of one sensor frame: the frame's reward on its task
// (the seed) at its evaluation stage. No I/O.
Result<Json> candidate_seed_reward_record(std::string_view run_id,
                                          const sensors::SensorFrame& frame);

// Upserts the frame's row of candidate_seed_rewards on whatever connection it
// is given, taking part in the caller's transaction when there is one. Frames
// of one run, candidate, stage and task share a row: the last one written wins.
Status upsert_candidate_seed_reward_conn(sqlite::Connection& connection, std::string_view run_id,
                                         const sensors::SensorFrame& frame);
// The same through the writer of the caller's transaction; `metadata_text`,
// when given, is the compact text of the frame's metadata. With
// `only_metadata`, a row already stored takes only the columns that hold the
// metadata: for a row last written from a frame whose other members equal
// this one's.
Status upsert_candidate_seed_reward_tx(RowWriter& tx, std::string_view run_id,
                                       const sensors::SensorFrame& frame,
                                       const std::string* metadata_text = nullptr,
                                       bool only_metadata = false);

}  // namespace quarn_optimizer_platform::workspace
