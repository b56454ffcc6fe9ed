#pragma once

#include <string>

#include "platform/base/error.hpp"

namespace quarn_test {

// "ok", or the error's text without the reader's " at line L column C" suffix,
// for tables that pin messages but leave positions to the reader's own tests.
template <class T>
std::string outcome(const quarn_optimizer_platform::Result<T>& result) {
  if (result.ok()) return "ok";
  std::string text = result.error().to_string();
  const auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace quarn_test
