#include "gepa/service/read_models.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "platform/base/sqlite.hpp"

namespace quarn_gepa::service {
namespace {

// Short enough that a read answers soon after the writer lets go, long
// enough not to spin against a writer's long transaction.
constexpr std::chrono::milliseconds kBusyPause{50};

}  // namespace

bool is_busy_error(const OptimizerError& error) {
  if (error.kind() != quarn_optimizer_platform::ErrorKind::Sqlite) return false;
  const int primary = quarn_optimizer_platform::sqlite::sqlite_error_of(error).code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Result<Json> retry_while_busy(const std::function<Result<Json>()>& read,
                              const quarn_optimizer_platform::system::Clock& clock,
                              std::chrono::milliseconds budget) {
  const auto deadline = clock.steady_now() + budget;
  while (true) {
    auto outcome = read();
    if (outcome.ok() || !is_busy_error(outcome.error())) return outcome;
    const auto now = clock.steady_now();
    if (now >= deadline) return outcome;
    clock.sleep_for(std::min<std::chrono::nanoseconds>(kBusyPause, deadline - now));
  }
}

}  // namespace quarn_gepa::service
