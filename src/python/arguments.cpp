/*
 * Converts Python call arguments into C++ values through the CPython API, with one converter per
 * target type. Each converter returns true on success and false with a Python exception set, so a
 * caller has to stop at the first false and let the exception propagate. An argument that was not
 * given counts as success and leaves `out` untouched, so whatever the caller put there beforehand
 * serves as the default. `out` is written only once the whole conversion has succeeded.
 */
#include "python/arguments.hpp"

#include "python/objects.hpp"

namespace quarn_radizarari_py {
namespace {

// Returns false in every case, so a converter can raise the TypeError and fail in one return
// statement. It reads the value's type, so the argument must have been given.
bool refuse(const Argument& argument, const char* expected) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", argument.function,
               argument.name, expected, Py_TYPE(argument.value)->tp_name);
  return false;
}

// The UTF-8 buffer belongs to the str object, hence the copy. Taking the size along keeps embedded
// NUL characters; a lone surrogate cannot be encoded and fails here with the exception set.
bool text_of(PyObject* value, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// The value as an exact Python int; floats are refused even though they
// convert, because a fraction would be cut off silently.
PyRef index_of(const Argument& argument) {
  if (PyFloat_Check(argument.value) || !PyIndex_Check(argument.value)) {
    refuse(argument, "int");
    return PyRef();
  }
  // A bool passes as well, being an int subclass: True becomes 1.
  return PyRef::steal(PyNumber_Index(argument.value));
}

}  // namespace

bool convert_text(const Argument& argument, std::string& out) {
  if (!argument.given()) return true;
  if (!PyUnicode_Check(argument.value)) return refuse(argument, "str");
  return text_of(argument.value, out);
}

bool convert_optional_text(const Argument& argument, std::optional<std::string>& out) {
  // None acts like an omitted argument: `out` keeps what it held and is not reset.
  if (!argument.given() || argument.value == Py_None) return true;
  if (!PyUnicode_Check(argument.value)) return refuse(argument, "str or None");
  std::string text;
  if (!text_of(argument.value, text)) return false;
  out = std::move(text);
  return true;
}

bool convert_bool(const Argument& argument, bool& out) {
  if (!argument.given()) return true;
  if (!PyBool_Check(argument.value)) return refuse(argument, "bool");
  out = argument.value == Py_True;
  return true;
}

bool convert_optional_bool(const Argument& argument, std::optional<bool>& out) {
  if (!argument.given() || argument.value == Py_None) return true;
  if (!PyBool_Check(argument.value)) return refuse(argument, "bool or None");
  out = argument.value == Py_True;
  return true;
}

bool convert_uint64(const Argument& argument, std::uint64_t& out) {
  if (!argument.given()) return true;
  const PyRef index = index_of(argument);
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error value is also a valid result: 18446744073709551615 converts to the same bits, so
  // only a pending exception tells them apart. A negative or larger int raises OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::uint64_t>(value);
  return true;
}

bool convert_optional_uint64(const Argument& argument, std::optional<std::uint64_t>& out) {
  if (!argument.given() || argument.value == Py_None) return true;
  std::uint64_t value = 0;
  // A wrong type is reported as "must be int", without "or None", since the plain converter does
  // the refusing.
  if (!convert_uint64(argument, value)) return false;
  out = value;
  return true;
}

bool convert_double(const Argument& argument, double& out) {
  if (!argument.given()) return true;
  // No type check comes first, so ints and objects with `__float__` are accepted too.
  const double value = PyFloat_AsDouble(argument.value);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert_int64(const Argument& argument, std::int64_t& out) {
  if (!argument.given()) return true;
  const PyRef index = index_of(argument);
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = static_cast<std::int64_t>(value);
  return true;
}

bool convert_optional_int64(const Argument& argument, std::optional<std::int64_t>& out) {
  if (!argument.given() || argument.value == Py_None) return true;
  std::int64_t value = 0;
  if (!convert_int64(argument, value)) return false;
  out = value;
  return true;
}

bool convert_text_sequence(const Argument& argument, std::vector<std::string>& out) {
  if (!argument.given()) return true;
  // A str is a sequence of one-character texts, which is never what a caller
  // giving one root meant.
  if (PyUnicode_Check(argument.value) || PyBytes_Check(argument.value) ||
      PyByteArray_Check(argument.value) || !PySequence_Check(argument.value)) {
    return refuse(argument, "a sequence of str");
  }
  // A list or tuple comes back itself and other sequences as a new list; the items read below are
  // borrowed from it, so `items` must outlive the loop.
  const PyRef items = PyRef::steal(PySequence_Fast(argument.value, "a sequence of str"));
  if (!items) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t index = 0; index < count; ++index) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), index);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' item %zd must be str, not %.200s",
                   argument.function, argument.name, index, Py_TYPE(item)->tp_name);
      return false;
    }
    std::string text;
    if (!text_of(item, text)) return false;
    texts.push_back(std::move(text));
  }
  out = std::move(texts);
  return true;
}

}  // namespace quarn_radizarari_py
