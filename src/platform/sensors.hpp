#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

namespace quarn_optimizer_platform::sensors {

// One objective's value as reported for one rollout.
struct ObjectiveScore {
  std::string objective;
  double value = 0.0;
  std::string source;
  std::optional<std::string> rationale;
  Json metadata = Json::object();

  static const record::RecordSpec<ObjectiveScore>& spec();
  static Result<ObjectiveScore> from_value(const Json& value);
  static Result<std::vector<ObjectiveScore>> list_from_value(const Json& value);
  Json to_json() const;
  static Json list_to_json(const std::vector<ObjectiveScore>& scores);
};

}  // namespace quarn_optimizer_platform::sensors
