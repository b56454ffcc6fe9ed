#pragma once

#include <string_view>

#include <fmt/format.h>

#include "platform/base/error.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_optimizer_platform::workspace::detail {

inline OptimizerError missing_request(std::string_view request_id) {
  return OptimizerError::config(fmt::format("run request does not exist: {}", request_id));
}

// Runs `body` in a BEGIN IMMEDIATE transaction on the store's connection and
// commits when it succeeds; a failure rolls everything back. `body` must not
// open a transaction of its own.
template <class Body>
auto in_immediate_transaction(WorkspaceStore& store, Body&& body) -> decltype(body()) {
  QUARN_TRY(auto transaction,
            sqlite::Transaction::begin(store.connection(), sqlite::TransactionKind::Immediate));
  auto result = body();
  if (!result.ok()) return result;
  QUARN_CHECK(transaction.commit());
  return result;
}

}  // namespace quarn_optimizer_platform::workspace::detail
