/*
 * Maps each readable row's task identity to its position and carries on past unreadable rows,
 * keeping only the first one's position and error.
 */
#include "gepa/run.hpp"
#include "platform/container_contract.hpp"

namespace quarn_gepa {

RowIdentityIndex RowIdentityIndex::of(const std::vector<Json>& rows) {
  RowIdentityIndex index;
  index.first_position.reserve(rows.size());
  index.identities.resize(rows.size());
  for (std::size_t position = 0; position < rows.size(); ++position) {
    auto identity = quarn_optimizer_platform::container_contract::task_identity(rows[position]);
    if (!identity.ok()) {
      if (!index.first_unreadable) {
        index.first_unreadable = position;
        index.unreadable_error = identity.error();
      }
      continue;
    }
    index.identities[position] = std::move(identity).value();
    // A repeated identity keeps its first position: equal identities at 2 and 5 map to 2.
    index.first_position.try_emplace(index.identities[position], position);
  }
  return index;
}

}  // namespace quarn_gepa
