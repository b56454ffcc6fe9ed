#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::observability {

inline constexpr std::string_view kOptimizerEventSchemaVersion = "optimizer_event.v1";
inline constexpr std::string_view kProposerDeltaEventType = "proposer.delta";

enum class OptimizerItemType { Run, Cursor, Candidate, FrontierCell, Rollout, ModelCall, Log };
enum class OptimizerAlgorithm { Gepa, GoEx };

const record::EnumCodec<OptimizerItemType>& optimizer_item_type_codec();
const record::EnumCodec<OptimizerAlgorithm>& optimizer_algorithm_codec();
std::string_view to_string(OptimizerItemType type);
std::string_view to_string(OptimizerAlgorithm algorithm);

struct OptimizerItem {
  OptimizerItemType type = OptimizerItemType::Run;
  std::optional<std::string> id;
  std::optional<std::string> status;
  Json raw;

  static const record::RecordSpec<OptimizerItem>& spec();
};

// One event of a run's optimizer event feed.
struct OptimizerEvent {
  std::string schema_version;
  std::string type;
  std::optional<std::uint64_t> sequence_number;
  std::string run_id;
  OptimizerAlgorithm algorithm_id = OptimizerAlgorithm::Gepa;
  std::string slot;
  std::string created_at;
  std::optional<OptimizerItem> item;
  Json delta = Json::object();  // always an object
  std::optional<Json> error;
  Json raw;

  static OptimizerEvent from_gepa_stream(std::uint64_t sequence_number, std::string event_type,
                                         std::string message, std::string created_at,
                                         Json fields, std::string run_id,
                                         OptimizerAlgorithm algorithm);
};

std::string_view default_optimizer_event_slot();

// One compact JSON object, keys in field order, `sequence_number` left out
// when absent; no line end.
std::string write_optimizer_event(const OptimizerEvent& event);
// The line write_optimizer_event gives the event from_gepa_stream makes of
// these arguments, put together from `fields_text`, the compact text of
// `fields`, instead of from copies of the fields.
std::string write_gepa_stream_optimizer_event(std::uint64_t sequence_number,
                                              std::string_view event_type,
                                              std::string_view message,
                                              std::string_view created_at, const Json& fields,
                                              std::string_view fields_text,
                                              std::string_view run_id,
                                              OptimizerAlgorithm algorithm);
// The same keys and values as a JSON value (keys sorted).
Json to_json(const OptimizerEvent& event);
// One line of an optimizer event feed.
Result<OptimizerEvent> read_optimizer_event(std::string_view text);

// ---- Proposer delta chunks ----

struct ProposerDeltaChunk {
  std::string channel;
  std::string text;

  friend bool operator==(const ProposerDeltaChunk&, const ProposerDeltaChunk&) = default;
};

std::optional<ProposerDeltaChunk> proposer_delta_chunk_from_protocol_message(const Json& message);
std::vector<ProposerDeltaChunk> proposer_delta_chunks_from_protocol(
    const std::vector<Json>& messages);
std::optional<ProposerDeltaChunk> proposer_delta_chunk_from_value(const Json& value);
std::vector<ProposerDeltaChunk> proposer_delta_chunks_from_response(const Json& response);

// The resource reference of a container child evaluation.
Json container_child_eval_ref(std::string_view child_rollout_id, std::string_view stream_id,
                              std::string_view reward_url);

// The fields of a "proposer.delta" event: "channel", "generation", "text".
Json proposer_delta_fields(std::uint64_t generation, std::string_view channel,
                           std::string_view text);
// The same map rebuilt from stored fields; "generation" only when given.
Json proposer_delta_fields_from_value(const Json& value);

}  // namespace quarn_optimizer_platform::observability
