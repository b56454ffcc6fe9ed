/*
 * Checks that without_exceptions turns whatever its callable throws into a failed Status, with
 * kind and text chosen by the exception's type. The first test drives a table of throwing bodies
 * through one call. The second covers bodies that return normally, whose value or error must come
 * back as it was.
 */
#include "platform/base/exceptions.hpp"

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::without_exceptions;

TEST(WithoutExceptions, AnEscapingExceptionBecomesAnErrorNamingWhere) {
  struct Case {
    const char* name;
    // Each lambda spells out its Status return, since a body that only throws would deduce void
    // and not convert.
    std::function<Status()> body;
    ErrorKind kind;
    // Compared whole, so new wording in the JSON library's message fails the test too.
    const char* display;
  };
  const Case kCases[] = {
      {"out of memory", []() -> Status { throw std::bad_alloc(); }, ErrorKind::Invariant,
       "optimizer invariant violated: the step ran out of memory"},
      {"JSON type error",
       []() -> Status {
         (void)Json(nullptr).at("key");
         return {};
       },
       ErrorKind::Json,
       "json error: the step: [json.exception.type_error.304] cannot use at() with null"},
      {"standard exception", []() -> Status { throw std::out_of_range("index 3"); },
       ErrorKind::Invariant,
       "optimizer invariant violated: the step failed with an unexpected exception: index 3"},
      {"anything else", []() -> Status { throw 42; }, ErrorKind::Invariant,
       "optimizer invariant violated: the step failed with an unexpected exception of unknown "
       "type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Status status = without_exceptions("the step", c.body);
    // Stops the whole test here, before error() is read from a successful status.
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), c.kind);
    EXPECT_EQ(status.error().to_string(), c.display);
  }
}

TEST(WithoutExceptions, ValuesAndErrorsPassUnchanged) {
  const Result<int> value = without_exceptions("the step", [] { return Result<int>(7); });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  const Status refused = without_exceptions(
      "the step", []() -> Status { return OptimizerError::config("bad"); });
  ASSERT_FALSE(refused.ok());
  // No "the step" here: the label goes only into errors made from exceptions.
  EXPECT_EQ(refused.error().to_string(), "configuration error: bad");
}

}  // namespace
