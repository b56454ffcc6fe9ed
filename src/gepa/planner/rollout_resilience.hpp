#pragma once

// The rollout resilience of a pipelined run: the rolling window of rollout
// failures and the circuit breaker that trips on their rate. Travels inside
// the pipeline state of the cursor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_gepa::planner {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
namespace record = quarn_optimizer_platform::record;

// ---- Rollout resilience ----

inline constexpr std::size_t kRolloutResilienceWindow = 32;
// The breaker never trips on fewer samples than this.
inline constexpr std::size_t kRolloutResilienceMinSamples = 8;

struct GepaRolloutFailureSample {
  bool infra_failed = false;
  std::string stage;
  std::string example_id;
  std::optional<std::string> failure_class;
  std::optional<std::uint16_t> provider_status_code;

  static const record::RecordSpec<GepaRolloutFailureSample>& spec();
};

struct GepaRolloutCircuitBreaker {
  double rolling_rate = 0.0;
  double tolerance = 0.0;
  std::uint64_t sample_count = 0;
  std::string reason;

  static const record::RecordSpec<GepaRolloutCircuitBreaker>& spec();
};

struct GepaRolloutResilienceState {
  std::vector<GepaRolloutFailureSample> rolling_samples;
  std::uint64_t degraded_rollouts = 0;
  std::uint64_t scored_rollouts = 0;
  double last_failure_rate = 0.0;
  std::optional<GepaRolloutCircuitBreaker> last_circuit_breaker;

  static const record::RecordSpec<GepaRolloutResilienceState>& spec();
  Json to_json() const;
  static Result<GepaRolloutResilienceState> from_value(const Json& value);

  // Adds one sample to the window and the counters and refreshes the rate;
  // answers true when the breaker tripped (then stored as the last trip).
  bool record_sample(GepaRolloutFailureSample sample, double tolerance);
};

// "rollout infra failure rate 0.30 exceeds tolerance 0.25 (window=10 rollouts)".
std::string rollout_circuit_breaker_message(const GepaRolloutCircuitBreaker& breaker);

}  // namespace quarn_gepa::planner
