#pragma once

// The phase of a run's cursor: where a resumable run stands, with its text
// form. A header of its own, so that a file that asks only for the phase
// does not take in the cursor and the pipeline records it carries.

#include <optional>
#include <string_view>

#include "platform/base/record.hpp"

namespace quarn_gepa::planner {

namespace record = quarn_optimizer_platform::record;

enum class GepaCursorPhase {
  Initializing,
  SeedFullTrain,
  GenerationStart,
  ProposerWaiting,
  CandidateMinibatch,
  CandidateFullTrain,
  Heldout,
  Finalizing,
  Paused,
  Completed,
  Failed,
  Cancelled,
};

std::string_view as_str(GepaCursorPhase phase);
std::optional<GepaCursorPhase> parse_gepa_cursor_phase(std::string_view text);
bool is_terminal_phase(GepaCursorPhase phase);
const record::EnumCodec<GepaCursorPhase>& gepa_cursor_phase_codec();

}  // namespace quarn_gepa::planner
