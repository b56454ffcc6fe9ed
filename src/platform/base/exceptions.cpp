/*
 * Rethrows a captured exception so that ordered catch clauses can sort it by type into an
 * `OptimizerError` value.
 */
#include "platform/base/exceptions.hpp"

#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarn_optimizer_platform {

OptimizerError error_from_exception(std::string_view where, std::exception_ptr failure) {
  try {
    // Rethrowing a null pointer is undefined behaviour, so a null `failure` falls through to the
    // next return.
    if (failure) std::rethrow_exception(failure);
    return OptimizerError::invariant(fmt::format("{} failed without an exception", where));
  } catch (const nlohmann::json::exception& caught) {
    // Caught before `std::exception`, its base class, which would otherwise take it and yield the
    // invariant kind.
    return OptimizerError::json(fmt::format("{}: {}", where, caught.what()));
  } catch (const std::bad_alloc&) {
    return OptimizerError::invariant(fmt::format("{} ran out of memory", where));
  } catch (const std::exception& caught) {
    return OptimizerError::invariant(
        fmt::format("{} failed with an unexpected exception: {}", where, caught.what()));
  } catch (...) {
    return OptimizerError::invariant(
        fmt::format("{} failed with an unexpected exception of unknown type", where));
  }
}

}  // namespace quarn_optimizer_platform
