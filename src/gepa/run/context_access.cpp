#include "gepa/run.hpp"

namespace quarn_gepa {

// The configuration holds the only copy of the run id.
const std::string& GepaRunContext::run_id() const { return config.run.run_id; }

}  // namespace quarn_gepa
