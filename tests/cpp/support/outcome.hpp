#pragma once

#include <string>

#include <gtest/gtest.h>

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

// A failed Result check prints the error it carried, so a red test says why
// without a rerun.
#define QUARN_TEST_CONCAT_INNER(a, b) a##b
#define QUARN_TEST_CONCAT(a, b) QUARN_TEST_CONCAT_INNER(a, b)

#define ASSERT_OK(expression)                                             \
  do {                                                                    \
    const auto& quarn_assert_result = (expression);                       \
    ASSERT_TRUE(quarn_assert_result.ok())                                 \
        << #expression << ": " << quarn_assert_result.error().to_string(); \
  } while (false)

#define EXPECT_OK(expression)                                             \
  do {                                                                    \
    const auto& quarn_expect_result = (expression);                       \
    EXPECT_TRUE(quarn_expect_result.ok())                                 \
        << #expression << ": " << quarn_expect_result.error().to_string(); \
  } while (false)

#define ASSERT_OK_AND_ASSIGN(declaration, expression) \
  ASSERT_OK_AND_ASSIGN_IMPL(QUARN_TEST_CONCAT(quarn_assign_result_, __LINE__), declaration, expression)

#define ASSERT_OK_AND_ASSIGN_IMPL(result_name, declaration, expression) \
  auto result_name = (expression);                                      \
  ASSERT_TRUE(result_name.ok()) << #expression << ": " << result_name.error().to_string(); \
  declaration = std::move(result_name).value()
