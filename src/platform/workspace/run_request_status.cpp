/*
 * Maps run-request statuses between the enum, their stored text and the SQL lists used in queries.
 * One table of names, indexed by enum value, feeds all three, and the two predicates on the enum
 * decide which names enter the SQL lists. A change to a predicate therefore changes the queries
 * built from it as well.
 */
#include "platform/workspace/run_request_status.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace quarn_optimizer_platform::workspace {
namespace {

using S = RunRequestStatus;

// The order must follow the enum's declaration, because as_str indexes by enum value and the codec
// casts the index back.
constexpr std::array<std::string_view, 7> kStatusNames = {
    "queued", "leased", "running", "paused", "completed", "failed", "cancelled",
};

// "('a', 'b')" of the statuses `keep` takes, in declaration order.
template <typename Keep>
std::string status_set_sql(Keep keep) {
  std::string out = "(";
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (!keep(static_cast<S>(i))) continue;
    // A size above 1 means a name already follows the bracket: 'leased' is added without a comma,
    // then 'running' with one.
    if (out.size() > 1) out += ", ";
    out += '\'';
    out += kStatusNames[i];
    out += '\'';
  }
  out += ')';
  return out;
}

}  // namespace

std::string_view as_str(RunRequestStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<RunRequestStatus> run_request_status_from_text(std::string_view text) {
  return run_request_status_codec().parse(text);
}

const record::EnumCodec<RunRequestStatus>& run_request_status_codec() {
  static const record::EnumCodec<RunRequestStatus> codec = [] {
    record::EnumCodec<RunRequestStatus> out{"enum RunRequestStatus", {}};
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
      out.members.emplace_back(kStatusNames[i], static_cast<RunRequestStatus>(i));
    }
    return out;
  }();
  return codec;
}

bool is_active(RunRequestStatus status) { return status == S::Leased || status == S::Running; }

bool is_terminal(RunRequestStatus status) {
  return status == S::Completed || status == S::Failed || status == S::Cancelled;
}

bool is_active_status(std::string_view text) {
  const auto status = run_request_status_from_text(text);
  // Unknown text gives none and so false.
  return status && is_active(*status);
}

bool is_terminal_status(std::string_view text) {
  const auto status = run_request_status_from_text(text);
  return status && is_terminal(*status);
}

std::string_view active_status_set_sql() {
  // The static string outlives the call, which keeps the returned view valid.
  static const std::string sql = status_set_sql([](S status) { return is_active(status); });
  return sql;
}

std::string_view terminal_status_set_sql() {
  static const std::string sql = status_set_sql([](S status) { return is_terminal(status); });
  return sql;
}

}  // namespace quarn_optimizer_platform::workspace
