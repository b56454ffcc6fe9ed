#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/exceptions.hpp"
#include "platform/base/json.hpp"

namespace quarn_radizarari_py {

struct ExceptionClassSpec {
  std::string_view name;        // short name, the module attribute
  std::string_view qualified;   // "quarn_radizarari_py." + name
  std::string_view error_code;  // class attribute
};

// In the order the module adds them; index 0 is the base class.
extern const std::array<ExceptionClassSpec, 19> kExceptionClasses;

// Index into kExceptionClasses of the class raised for an error kind.
std::size_t exception_class_index(quarn_optimizer_platform::ErrorKind kind);

// The exception message: the error's own code, ": ", its display message.
std::string exception_message(const quarn_optimizer_platform::OptimizerError& error);

// The process-wide class object, created on first use (GIL held). Returns a
// borrowed reference, or null with a Python exception set.
PyObject* exception_class(std::size_t index);

// Sets the Python exception for an optimizer error; returns null for `return py_error(...)`.
PyObject* py_error(const quarn_optimizer_platform::OptimizerError& error);

// Runs the body of a module function or method (interpreter lock held) and
// raises the exception of the error that a C++ exception escaping it stands
// for: none may unwind into the interpreter. Work done with the lock
// released catches its own (`without_exceptions`), since the lock must be
// taken back before anything is raised.
template <class Body>
PyObject* py_guarded(std::string_view where, Body&& body) {
  try {
    return body();
  } catch (...) {
    return py_error(quarn_optimizer_platform::error_from_exception(where, std::current_exception()));
  }
}

// New reference to the Python form of a JSON value, or null with an exception set.
PyObject* value_to_py(const quarn_optimizer_platform::Json& value);

}  // namespace quarn_radizarari_py
