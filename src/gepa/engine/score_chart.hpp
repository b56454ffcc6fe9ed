#pragma once

// The score chart of a finished run: a JSON value that becomes the fields of
// "score_chart.written", and "score_chart.svg", a fixed-size line chart of the
// train and held-out rewards in evaluation order. Nothing here does I/O.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/helpers.hpp"
#include "gepa/engine/records.hpp"
#include "platform/base/json.hpp"

namespace quarn_gepa::engine {


// The modules whose text differs between two candidates, as objects with
// `after`, `before` and `module`, module ids in ascending byte order. Empty
// when either is absent or both carry the same candidate id.
Json prompt_payload_diff(const CandidateRecord* first, const CandidateRecord* second);

// The chart value of the candidate list; the seed is the first candidate and
// `best_index` names the final one (outside the list: no best candidate).
Json score_chart_value(const std::vector<CandidateRecord>& candidates, std::size_t best_index,
                       const std::filesystem::path& chart_path);

// The SVG text of a chart value. Reads only what a value holds, so a value
// read back from an event renders as well.
std::string render_score_chart_svg(std::string_view run_id, const Json& chart_value);

}  // namespace quarn_gepa::engine
