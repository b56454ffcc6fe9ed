#include "gepa/run.hpp"
#include "platform/container_contract.hpp"

namespace quarn_gepa {

RowIdentityIndex RowIdentityIndex::of(const std::vector<Json>& rows) {
  RowIdentityIndex index;
  index.first_position.reserve(rows.size());
  for (std::size_t position = 0; position < rows.size(); ++position) {
    auto identity = quarn_optimizer_platform::container_contract::task_identity(rows[position]);
    if (!identity.ok()) {
      if (!index.first_unreadable) {
        index.first_unreadable = position;
        index.unreadable_error = identity.error();
      }
      continue;
    }
    index.first_position.try_emplace(std::move(identity).value(), position);
  }
  return index;
}

}  // namespace quarn_gepa
