#pragma once

// Where the code that may throw (the standard library's allocations, the JSON
// library's typed reads) meets a caller that takes failures as values: a
// module function called from Python, a thread's entry, the join of work run
// on another thread. An exception that passed such a place would end the
// process (a thread) or unwind through the interpreter (a module function);
// here it becomes an `OptimizerError` instead.

#include <exception>
#include <string_view>
#include <type_traits>

#include "platform/base/error.hpp"

namespace quarn_optimizer_platform {

// The error that `failure` stands for, naming `where` it was caught: the JSON
// kind for the JSON library's exceptions, else the invariant kind ("{where}
// ran out of memory", "{where} failed with an unexpected exception: {what}").
OptimizerError error_from_exception(std::string_view where, std::exception_ptr failure);

// Calls `body` (which returns a `Result` or a `Status`) and gives back what it
// returns, or the error of any exception that escaped it.
template <class Body>
auto without_exceptions(std::string_view where, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return error_from_exception(where, std::current_exception());
  }
}

}  // namespace quarn_optimizer_platform
